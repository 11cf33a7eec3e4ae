// Copying ELF data between files and printing it: the dump of program
// headers, dynamic section and version tables against what llvm-objdump-19
// reads from the same files, the per-section and per-symbol copies, the group fix-up, and the
// program headers carried into an output's segment map.
#include "elf_fixture.h"

#include "objfile/core/linker.h"
#include "objfile/elf/elf-copy.h"
#include "objfile/elf/elf-segments.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>

using namespace elf_fixture;

namespace {

// What the print routine writes for a file, and its result.
struct printed {
  // The print routine's own result; damaged input can make it false even though part of the text
  // has already been written.
  bool ok;
  std::string text;
};

// Runs the target's private-data print hook into a memory stream. The stream has to be closed
// before `buf` and `len` are read, because open_memstream only guarantees them after a flush or
// close. The buffer is malloc'ed by the C library and freed here once it has been copied by
// length.
printed print_private(zorv *zfile) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  bool ok = zfile->target->print_private_file_data(zfile, f);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  return {ok, text};
}

// A shared object with every kind of program header the dump names, a
// dynamic section with string and value tags, and both version tables.
const char *const dso_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_DYN
  Machine: EM_RISCV
Sections:
  - Name: .dynsym
    Type: SHT_DYNSYM
    Flags: [ SHF_ALLOC ]
    Address: 0x2000
    Link: .dynstr
  - Name: .dynstr
    Type: SHT_STRTAB
    Flags: [ SHF_ALLOC ]
    Address: 0x2100
  - Name: .gnu.version
    Type: SHT_GNU_versym
    Flags: [ SHF_ALLOC ]
    Address: 0x2200
    Link: .dynsym
    Entries: [ 0, 2, 3 ]
  - Name: .gnu.version_d
    Type: SHT_GNU_verdef
    Flags: [ SHF_ALLOC ]
    Address: 0x2300
    Link: .dynstr
    AddressAlign: 4
    Entries:
      - Version: 1
        Flags: 1
        VersionNdx: 1
        Hash: 0x0a7ee2f1
        Names: [ libt.so.1 ]
      - Version: 1
        Flags: 0
        VersionNdx: 2
        Hash: 0x0001a3f1
        Names: [ T_1.0 ]
      - Version: 1
        Flags: 0
        VersionNdx: 3
        Hash: 0x0001a3f2
        Names: [ T_2.0, T_1.0 ]
  - Name: .gnu.version_r
    Type: SHT_GNU_verneed
    Flags: [ SHF_ALLOC ]
    Address: 0x2400
    Link: .dynstr
    AddressAlign: 4
    Dependencies:
      - Version: 1
        File: libc.so.6
        Entries:
          - Name: GLIBC_2.27
            Hash: 0x069691b7
            Flags: 0
            Other: 4
          - Name: GLIBC_2.34
            Hash: 0x069691b4
            Flags: 2
            Other: 5
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x3000
    AddressAlign: 4
    Size: 0x40
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x4000
    Link: .dynstr
    AddressAlign: 8
    Entries:
      - Tag: DT_NEEDED
        Value: 0x10
      - Tag: DT_SONAME
        Value: 0x25
      - Tag: DT_RUNPATH
        Value: 0x3
      - Tag: DT_HASH
        Value: 0x2500
      - Tag: DT_FLAGS_1
        Value: 0x8000001
      - Tag: DT_RELACOUNT
        Value: 3
      - Tag: 0x6ffffff1
        Value: 0x1234
      - Tag: DT_NULL
        Value: 0
      - Tag: DT_NEEDED
        Value: 1
DynamicSymbols:
  - Name: f
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
  - Name: g
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
ProgramHeaders:
  - Type: PT_PHDR
    Flags: [ PF_R ]
    VAddr: 0x40
    Offset: 0x40
    FileSize: 0x1c0
    MemSize: 0x1c0
    Align: 8
  - Type: PT_LOAD
    Flags: [ PF_R ]
    FirstSec: .dynsym
    LastSec: .gnu.version_r
    VAddr: 0x2000
    Align: 0x1000
  - Type: PT_LOAD
    Flags: [ PF_R, PF_X ]
    FirstSec: .text
    LastSec: .text
    VAddr: 0x3000
    Align: 0x1000
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W ]
    FirstSec: .dynamic
    LastSec: .dynamic
    VAddr: 0x4000
    PAddr: 0x14000
    Align: 0x1000
  - Type: PT_DYNAMIC
    Flags: [ PF_R, PF_W ]
    FirstSec: .dynamic
    LastSec: .dynamic
    VAddr: 0x4000
    Align: 8
  - Type: PT_GNU_STACK
    Flags: [ PF_R, PF_W ]
    Align: 16
  - Type: 0x6474e553
    Flags: [ PF_R ]
    Align: 8
  - Type: 0x70000003
    Flags: [ PF_R, PF_X ]
    Align: 1
)";

// The shared object's bytes; its last program header also gets a flag bit
// that has no letter (yaml2obj only knows the three letters).
std::string make_dso(const temp_dir &dir, const std::string &yaml = dso_yaml) {
  // The offsets are those of the ELF64 file header and program header: e_phoff is the 8-byte field
  // at 0x20, an entry is 56 bytes, and p_flags sits 4 bytes into it. The 7 is the index of the
  // last of the eight entries in `dso_yaml`, so a header added to or removed from that text needs
  // this number changed, and PT_PHDR's 0x1c0 (8 * 56) with it.
  patchable f{from_yaml(dir, yaml)};
  uint64_t phoff = f.get(0x20, 8, false);
  size_t last = size_t(phoff) + 7 * 56;
  // The bit is or'ed into the flags already there, so the letters r and x stay and the dump has
  // both letters and a leftover value to print. The printing test expects that leftover as the
  // word "100000".
  f.put(last + 4, f.get(last + 4, 4, false) | 0x100000, 4, false);
  return f.bytes;
}

// The words of each non-empty line of a dump, without the file-name line
// llvm-objdump-19 starts with.
std::vector<std::vector<std::string>> dump_words(const std::string &text) {
  // Splitting on white space is what makes the comparison blind to column widths. Blank lines
  // vanish too, so a missing separator between blocks is not noticed by the tests that use this;
  // ProgramHeadersAgreeWithObjdump compares the raw text instead.
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\tfile format ") != std::string::npos) continue;
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words),
                               std::istream_iterator<std::string>()};
    if (!w.empty()) lines.push_back(w);
  }
  return lines;
}

// The dynamic section as our dump prints it, read independently: entry
// names and string values as llvm-readobj-19 gives them, numbers from the
// section's own bytes (llvm-readobj decodes some of them), up to DT_NULL.
std::string dynamic_section_as_read(const std::string &path) {
  // Stays all zero when the file has no .dynamic section. The byte string is then empty, and the
  // size test in the loop ends it at the first entry, leaving just the heading.
  elf_fixture::section_header_view dyn{};
  for (const auto &h : read_section_headers(path))
    if (h.name == ".dynamic") dyn = h;
  std::string bytes = read_file(path).substr(dyn.offset, dyn.size);
  command_result r = run("llvm-readobj-19 --dynamic-table '" + path + "' 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  std::istringstream in(r.output);
  std::string line, text = "Dynamic Section:\n";
  // `entry` counts accepted table rows and not lines, because it also indexes the section's bytes:
  // row n of the listing has to pair with the 16-byte entry at 16 * n. Heading lines are skipped
  // before the counter moves, which keeps the two in step.
  for (size_t entry = 0; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, type;
    if (!(words >> tag >> type) || !tag.starts_with("0x") || type == "Type") continue;
    // The size test asks for a whole entry: with 0x17 bytes, entry 0 needs 16 and is read, entry 1
    // needs 32 and ends the loop. Stopping at NULL matters for `dso_yaml`, which has another
    // DT_NEEDED after its DT_NULL that must not show up in a dump.
    if (type == "NULL" || 16 * (entry + 1) > bytes.size()) break;
    uint64_t value = 0;
    // The value is the second 8-byte word of the entry, stored little-endian, so it is put
    // together from the highest byte down. This reader suits little-endian ELF64 files and no
    // others.
    for (int i = 7; i >= 0; --i)
      value = value << 8 | uint8_t(bytes[16 * entry + 8 + i]);
    ++entry;
    // The prefix is 10 characters long, so "<unknown:>0x6ffffff1" becomes "0x6ffffff1", the form
    // our dump uses for a tag without a name.
    if (type.starts_with("<unknown:>")) type = type.substr(10);
    std::string rest;
    std::getline(words, rest);
    // String values are listed in brackets, as in "Shared library: [libc.so.6]", and what is
    // inside is taken as the value. Taking the first '[' and the last ']' keeps a string that
    // contains brackets whole. A row without brackets falls back to the 16-digit number, so 0x2500
    // becomes 0x0000000000002500.
    size_t open = rest.find('['), close = rest.rfind(']');
    char number[32];
    snprintf(number, sizeof number, "0x%016llx", static_cast<unsigned long long>(value));
    text += type + " " +
            (open != std::string::npos && close > open ? rest.substr(open + 1, close - open - 1)
                                                       : std::string(number)) +
            "\n";
  }
  return text;
}

// The "Dynamic Section:" block of a dump, taken out of it.
std::string take_dynamic_section(std::string *text) {
  // The search includes the newline before the heading, so the heading has to start a line and
  // cannot be the first line of the text. An empty result means there was no such block and the
  // text is left as it was.
  size_t start = text->find("\nDynamic Section:\n");
  if (start == std::string::npos) return "";
  size_t end = text->find("\n\n", start + 1);
  if (end == std::string::npos) end = text->size();
  // The block starts one past `start` and has length end - start, so it takes in the newline that
  // ends its last line. The erase covers the newline before the heading instead, which leaves the
  // surrounding blocks separated as before.
  std::string block = text->substr(start + 1, end - start);
  text->erase(start, end - start);
  return block;
}

// Our dump of a file says what llvm-objdump-19 -p reads from it, field for
// field and in the same order; only the spacing differs, and so does the
// type of a program header that we print as a number (objdump names some of
// those, and calls the others "UNKNOWN"). `extra_flags` is the one set of
// program-header flag bits without a letter that the file has, if any.
void expect_objdump_agrees(const std::string &path, const std::string &text,
                           const std::string &extra_flags = "") {
  // The ASSERT macros return from this helper alone, so a caller carries on after a failure here;
  // the failure is still recorded against the running test.
  command_result r = run("llvm-objdump-19 -p '" + path + "' 2>/dev/null");
  ASSERT_EQ(r.status, 0);
  std::vector<std::vector<std::string>> ours = dump_words(text), theirs = dump_words(r.output);
  ASSERT_FALSE(theirs.empty());
  // Runs to the longer of the two dumps and lets an empty word list stand for a missing line. A
  // dump that is cut short or has extra lines at the end therefore fails instead of passing on the
  // common part.
  for (size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
    std::vector<std::string> a = i < ours.size() ? ours[i] : std::vector<std::string>{};
    std::vector<std::string> b = i < theirs.size() ? theirs[i] : std::vector<std::string>{};
    // Our dump printed this header's type as a number, so whatever word objdump has there is
    // overwritten with ours. The rest of the line, with offset, addresses and alignment, is still
    // compared.
    if (a.size() > 1 && b.size() > 1 && a[1] == "off" && a[0].starts_with("0x")) b[0] = a[0];
    // Flag bits without a letter follow the letters in hex; objdump omits them.
    if (!extra_flags.empty() && !b.empty() && b[0] == "filesz" && a.size() == b.size() + 1 &&
        a.back() == extra_flags)
      b.push_back(extra_flags);
    EXPECT_EQ(a, b) << "line " << i << " of\n" << text << "\nllvm-objdump-19:\n" << r.output;
    // Once a line differs, the lines after it may be shifted against each other, so one mismatch
    // is reported and not a long run of follow-on ones.
    if (a != b) break;
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Printing

TEST(ElfCopyPrint, DumpsOfMadeFilesReadAsObjdumpReadsThem) {
  temp_dir dir;
  std::string dso = dir.write("libt.so", make_dso(dir));
  std::string obj = dir.path("plain.o");
  // A relocatable object has no program headers, dynamic section or version tables, so the hook
  // should succeed and write nothing at all.
  ASSERT_EQ(run("clang-19 --target=riscv64-linux-gnu -c -x c - -o " + obj +
                " <<'EOF'\nint x = 1; int f(void) { return x; }\nEOF")
                .status,
            0);

  struct row {
    const char *what;
    std::string path;
    bool prints; // a relocatable object has nothing to print
    const char *extra_flags;
  };
  const row rows[] = {
      {"shared object with every header kind", dso, true, "100000"},
      {"relocatable object: nothing to print", obj, false, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    file_handle f = open_object(r.path);
    ASSERT_NE(f, nullptr);
    printed p = print_private(f.get());
    EXPECT_TRUE(p.ok);
    if (r.prints) {
      // llvm-objdump-19 reads no dynamic section that goes on past DT_NULL,
      // as this one does.
      std::string rest = p.text;
      std::string dynamic = take_dynamic_section(&rest);
      ASSERT_NE(dynamic, "") << p.text;
      // The dynamic block is checked against llvm-readobj and the raw bytes, and the remainder
      // against objdump. Taking the block out first is what lets the remaining lines pair up one
      // to one with objdump's.
      EXPECT_EQ(dump_words(dynamic), dump_words(dynamic_section_as_read(r.path)));
      expect_objdump_agrees(r.path, rest, r.extra_flags);
    } else
      EXPECT_EQ(p.text, "");
  }
}

// A real shared library, whichever build of the cross C library is installed.
TEST(ElfCopyPrint, CrossCLibraryReadsAsObjdumpReadsIt) {
  const char *libc = "/usr/riscv64-linux-gnu/lib/libc.so.6";
  // The library comes from a cross toolchain package, so its absence skips the test and does not
  // fail it. Unlike the made shared object, its dump goes to the objdump comparison whole, dynamic
  // section included.
  if (!std::filesystem::exists(libc)) GTEST_SKIP() << libc << " is not installed";
  file_handle f = open_object(libc);
  ASSERT_NE(f, nullptr);
  printed p = print_private(f.get());
  EXPECT_TRUE(p.ok);
  expect_objdump_agrees(libc, p.text);
}

// Every program header of a named type reads as llvm-objdump prints it:
// same fields, same order, same widths.
TEST(ElfCopyPrint, ProgramHeadersAgreeWithObjdump) {
  temp_dir dir;
  std::string dso = dir.write("libt.so", make_dso(dir));
  file_handle f = open_object(dso);
  ASSERT_NE(f, nullptr);
  printed p = print_private(f.get());
  // This test looks for our text, spaces and all, inside objdump's output. It therefore pins the
  // column layout that the word-by-word comparison ignores.
  command_result r = run("llvm-objdump-19 -p " + dso + " 2>/dev/null");
  ASSERT_EQ(r.status, 0);
  std::istringstream in(p.text);
  std::string line, next;
  int compared = 0;
  while (std::getline(in, line)) {
    // Each program header prints as two lines, the first with the offset and addresses and the
    // second with sizes and flags. This picks out the first of the pair, and the read below takes
    // the second along with it.
    if (line.find(" off    0x") == std::string::npos) continue;
    ASSERT_TRUE(std::getline(in, next));
    // In a first line that begins with a numeric type, the earliest "0x" comes before " off"; in a
    // named one it comes after, in the offset. Skipping the numeric ones also skips the header
    // that make_dso gave the extra flag bit, whose flags line objdump prints differently.
    if (line.find("0x") < line.find(" off")) continue; // a type without a name
    std::string record = line + "\n" + next;
    EXPECT_NE(r.output.find(record), std::string::npos) << record << "\n" << r.output;
    ++compared;
  }
  // Eight headers less the two with numeric types leave six. Without the count, a dump that
  // printed no headers would pass, since the loop would compare nothing.
  EXPECT_EQ(compared, 6);
}

// Header fields of the shared object's .dynstr and .dynamic patched the
// way a damaged file would have them.
TEST(ElfCopyPrint, DamagedDynamicSections) {
  struct row {
    const char *what;
    unsigned header; // 2 .dynstr, 7 .dynamic
    size_t field;    // offset in the ELF64 section header
    uint64_t value;
    int width;
    bool ok;
    const char *last_printed; // the last tag name in the text
  };
  // All three rows overwrite sh_size, the 8-byte field at 0x20 of a section header. A 4-byte
  // string table cannot hold the name at offset 0x10 that the first DT_NEEDED asks for, so
  // printing fails after the tag name is out. A .dynamic of 0x17 bytes has one whole 16-byte entry
  // and 7 bytes over, and one of 0xf bytes has none; both are accepted, and the partial entry is
  // ignored.
  const row rows[] = {
      {"string table too short for the names", 2, 0x20, 4, 8, false, "NEEDED"},
      {"size cut inside the second entry", 7, 0x20, 0x17, 8, true, "NEEDED"},
      {"size of no whole entry", 7, 0x20, 0xf, 8, true, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    patchable f{make_dso(dir)};
    uint64_t shoff = f.get(0x28, 8, false);
    // The section header table's offset is read from e_shoff at 0x28, and its entries are 64
    // bytes, so .dynamic's size lies at shoff + 7 * 64 + 0x20. The indices count the null header
    // at 0 and follow the order of the sections in `dso_yaml`.
    f.put(size_t(shoff) + r.header * 64 + r.field, r.value, r.width, false);
    file_handle zfile = open_object(dir.write("bad.so", f.bytes));
    ASSERT_NE(zfile, nullptr);
    message_capture messages;
    printed p = print_private(zfile.get());
    EXPECT_EQ(p.ok, r.ok);
    size_t dyn = p.text.find("\nDynamic Section:\n");
    // The heading is required in every row, even where no entry can be read, so the heading does
    // not depend on the contents.
    ASSERT_NE(dyn, std::string::npos) << p.text;
    std::string tail = p.text.substr(dyn);
    if (r.last_printed == nullptr) {
      EXPECT_EQ(tail.find("NEEDED"), std::string::npos) << tail;
    } else {
      EXPECT_NE(tail.find(r.last_printed), std::string::npos) << tail;
      EXPECT_EQ(tail.find("SONAME"), std::string::npos) << "nothing after the damage: " << tail;
    }
  }
}

// Samples the tag-to-name lookup at the low generic tags and at the sparse ones near the top of
// the range. Gaps between known tags, such as 31, and a processor-range value must give a null
// pointer and not a neighbour's name. The 0x6ffffff1 tag is also in `dso_yaml`, where the dump is
// expected to show it as a number.
TEST(ElfCopyPrint, DynamicTagNames) {
  struct row {
    int64_t tag;
    const char *name;
  };
  const row rows[] = {
      {1, "NEEDED"},
      {14, "SONAME"},
      {24, "BIND_NOW"},
      {33, "PREINIT_ARRAYSZ"},
      {36, "RELR"},
      {0x6ffffef5, "GNU_HASH"},
      {0x6ffffff9, "RELACOUNT"},
      {0x6fffffff, "VERNEEDNUM"},
      {0x7fffffff, "FILTER"},
      {31, nullptr},
      {0x6ffffff1, nullptr},
      {0x70000001, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.tag);
    const char *got = _zorv_elf_dynamic_tag_name(r.tag);
    if (r.name == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, r.name);
  }
}

// ---------------------------------------------------------------------------
// Copies between files

namespace {

// Outputs here are only looked at, never written: closed without writing.
struct output_closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using output_handle = std::unique_ptr<zorv, output_closer>;

// An output of the RISC-V target, opened for writing.
output_handle make_output(const temp_dir &dir, const char *name = "out.o") {
  // A function that returns a value cannot use the ASSERT macros, so a failed open is recorded and
  // a null handle is returned. The format is set straight away because the ELF data the tests
  // reach into through elf_tdata belongs to an object-format file.
  output_handle out(zorv_openw(dir.path(name).c_str(), "elf64-littleriscv"));
  EXPECT_NE(out, nullptr);
  if (out != nullptr) EXPECT_TRUE(zorv_set_format(out.get(), zorv_object));
  return out;
}

// Gives a reference into the section's own ELF data, so assigning through it changes the header
// that the copy routines read and write. The section must belong to an ELF file.
Elf_Internal_Shdr &hdr_of(asection *sec) {
  return elf_section_data_of(sec)->this_hdr;
}

const char *const sections_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Size: 8
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: s
        Type: R_RISCV_64
  - Name: .note.x
    Type: SHT_NOTE
    Flags: [ SHF_ALLOC ]
    AddressAlign: 4
    Size: 16
  - Name: .init_array
    Type: SHT_INIT_ARRAY
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    AddressAlign: 8
    Size: 8
  - Name: .proc
    Type: SHT_PROGBITS
    ShFlags: 0x70000002
    Size: 4
  - Name: .ordered
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_LINK_ORDER ]
    Link: .text
    Size: 4
Symbols:
  - Name: s
    Section: .text
    Binding: STB_GLOBAL
)";

} // namespace

// The output section's type follows the input's when both have the same section flags; when they
// differ, the type ends as SHT_NULL. A final link does not count a difference in SEC_RELOC, while
// a relocatable link does. A type the layout already chose that is neither plain data nor empty
// space, here SHT_INIT_ARRAY, wins over the input's.
TEST(ElfCopySection, OutputTypeAndFlagsFromTheInputSection) {
  temp_dir dir;
  file_handle in = open_object(dir.write("in.o", from_yaml(dir, sections_yaml)));
  ASSERT_NE(in, nullptr);
  auto secs = sections_by_name(in.get());

  // `none` stands for a plain copy and passes a null link info to the routine; the other two pass
  // a filled one that differs in its output type.
  enum link_kind { none, final_link, relocatable };
  struct row {
    const char *what;
    const char *input;
    flagword flip;     // output flags = input flags ^ flip
    uint32_t out_type; // the layout's type before the call
    link_kind link;
    uint32_t want_type;
    uint64_t want_flags; // of the bits checked below
  };
  const row rows[] = {
      {"note with equal flags", ".note.x", 0, SHT_PROGBITS, none, SHT_NOTE, 0},
      {"note with other flags", ".note.x", SEC_CODE, SHT_PROGBITS, none, SHT_NULL, 0},
      {"final link ignores relocations", ".text", SEC_RELOC, SHT_PROGBITS, final_link, SHT_PROGBITS,
       0},
      {"relocatable link keeps them apart", ".text", SEC_RELOC, SHT_PROGBITS, relocatable, SHT_NULL,
       0},
      {"a special type stays", ".note.x", 0, SHT_INIT_ARRAY, none, SHT_INIT_ARRAY, 0},
      {"init array keeps its type", ".init_array", 0, SHT_NOBITS, none, SHT_INIT_ARRAY, 0},
      {"processor flags", ".proc", 0, SHT_PROGBITS, none, SHT_PROGBITS, 0x70000000},
      {"link order", ".ordered", 0, SHT_PROGBITS, none, SHT_PROGBITS, SHF_LINK_ORDER},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    output_handle out = make_output(dir);
    asection *isec = secs.at(r.input);
    asection *osec = zorv_make_section_with_flags(out.get(), "o", isec->flags ^ r.flip);
    ASSERT_NE(osec, nullptr);
    hdr_of(osec).sh_type = r.out_type;
    // No row wants SHF_WRITE back, so leaving it set beforehand shows that old flags are cleared.
    // The .init_array row shows the other side: its input header does have SHF_WRITE, yet the bit
    // is not expected in the output at this stage.
    hdr_of(osec).sh_flags = SHF_WRITE; // replaced, not merged
    zorv_link_info info{};
    info.output_type =
        r.link == relocatable ? zorv_link_output_relocatable : zorv_link_output_executable;
    info.resolve_section_groups = 1;
    ASSERT_TRUE(_zorv_elf_init_private_section_data(in.get(), isec, out.get(), osec,
                                                    r.link == none ? nullptr : &info));
    EXPECT_EQ(hdr_of(osec).sh_type, r.want_type);
    // The mask 0xfff00000 covers the OS-specific and processor-specific flag bits. For .proc,
    // 0x70000002 in the input must arrive as 0x70000000, with the generic bit 0x2 outside the
    // comparison.
    EXPECT_EQ(hdr_of(osec).sh_flags & (SHF_WRITE | 0xfff00000 | SHF_LINK_ORDER), r.want_flags);
    if (r.want_flags & SHF_LINK_ORDER)
      EXPECT_EQ(elf_section_data_of(osec)->linked_to, secs.at(".text"))
          << "the input's linked-to section, not its output section";
    EXPECT_EQ(osec->use_rela, isec->use_rela);
  }
}

// For a version definition table, sh_info holds the number of definitions and has to travel with
// the contents. For .text the field means nothing to the copy and must be left alone. The preset
// 77 tells the two apart: .gnu.version_d overwrites it, .text keeps it.
TEST(ElfCopySection, CopyTakesEntrySizeAndTableInfo) {
  temp_dir dir;
  file_handle in = open_object(dir.write("libt.so", make_dso(dir)));
  ASSERT_NE(in, nullptr);
  auto secs = sections_by_name(in.get());
  output_handle out = make_output(dir);
  for (const char *name : {".gnu.version_d", ".text"}) {
    SCOPED_TRACE(name);
    asection *isec = secs.at(name);
    asection *osec = zorv_make_section_with_flags(out.get(), name, isec->flags);
    hdr_of(osec).sh_info = 77;
    ASSERT_TRUE(_zorv_elf_copy_private_section_data(in.get(), isec, out.get(), osec, nullptr));
    EXPECT_EQ(hdr_of(osec).sh_entsize, hdr_of(isec).sh_entsize);
    bool table = hdr_of(isec).sh_type == SHT_GNU_verdef;
    EXPECT_EQ(hdr_of(osec).sh_info, table ? hdr_of(isec).sh_info : 77u);
  }
}

// sh_link and sh_info between two files whose header tables the test lays out.
TEST(ElfCopySection, LinkFieldsFollowTheMatchingOutputHeaders) {
  temp_dir dir;
  output_handle in = make_output(dir, "in.o");
  output_handle out = make_output(dir, "out.o");
  // The generic transfer, without a back end that claims the headers first.
  const zorv_target *riscv = out->target;
  test_target plain(*riscv);
  plain.backend.copy_special_section_fields = nullptr;
  // The output now points at a local object that is destroyed before `out` is, since locals go in
  // reverse order. The real target has to be put back before the test ends, as closing the output
  // still works through its target.
  out->target = &plain.target;
  // All headers get the same alignment, so matching has to tell them apart by type, flags, size
  // and the fields set afterwards.
  auto header = [](uint32_t type, uint64_t flags, uint64_t size) {
    Elf_Internal_Shdr h{};
    h.sh_type = type;
    h.sh_flags = flags;
    h.sh_size = size;
    h.sh_addralign = 8;
    return h;
  };
  // Input: 1 .dynstr, 2 .dynsym (link 1), 3 .rela (info 4 with INFO_LINK), 4 .data.
  std::vector<Elf_Internal_Shdr> ih = {
      header(SHT_NULL, 0, 0), header(SHT_STRTAB, SHF_ALLOC, 40), header(SHT_DYNSYM, SHF_ALLOC, 48),
      header(SHT_RELA, SHF_INFO_LINK, 24), header(SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 16)};
  // These are indices into the input's table. The transfer has to find what they point at, look
  // for a matching header in the output's table, and store that header's index.
  ih[2].sh_link = 1;
  ih[3].sh_info = 4;
  // Output: the string table moved to 3, the data to 1.
  std::vector<Elf_Internal_Shdr> oh = {
      header(SHT_NULL, 0, 0), header(SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 16),
      header(SHT_DYNSYM, SHF_ALLOC, 48), header(SHT_STRTAB, SHF_ALLOC, 99)};
  std::vector<Elf_Internal_Shdr *> ip, op;
  for (auto &h : ih)
    ip.push_back(&h);
  for (auto &h : oh)
    op.push_back(&h);
  // The files do not own these tables: they point into vectors of this test, which are destroyed
  // before the two handles. The pointers are cleared at the end so that closing the files does not
  // meet them.
  elf_tdata(in.get())->section_headers = ip.data();
  elf_tdata(in.get())->num_sections = uint32_t(ip.size());
  elf_tdata(out.get())->section_headers = op.data();
  elf_tdata(out.get())->num_sections = uint32_t(op.size());

  message_capture messages;
  Elf_Internal_Shdr dynsym = header(SHT_DYNSYM, SHF_ALLOC, 48);
  // Input link 1 is the string table, which is number 3 in the output, so 1 becomes 3. The sizes
  // there are 40 and 99; a string table is usually rebuilt during a copy, so its size cannot be
  // part of the match.
  EXPECT_TRUE(_zorv_elf_copy_link_fields(in.get(), out.get(), &ih[2], &dynsym, 2));
  EXPECT_EQ(dynsym.sh_link, 3u) << "a string table matches whatever its size";

  Elf_Internal_Shdr rela = header(SHT_RELA, 0, 24);
  // Input sh_info 4 is the writable data section, which is number 1 in the output. The flag that
  // says sh_info is a section index was not set in the output header beforehand and must be added
  // with the translated value.
  EXPECT_TRUE(_zorv_elf_copy_link_fields(in.get(), out.get(), &ih[3], &rela, 5));
  EXPECT_EQ(rela.sh_info, 1u);
  EXPECT_NE(rela.sh_flags & SHF_INFO_LINK, 0u);

  Elf_Internal_Shdr bad = ih[2];
  // The input table has five headers, so 9 is out of range. The call must report it and return
  // false without looking up a header there.
  bad.sh_link = 9;
  EXPECT_FALSE(_zorv_elf_copy_link_fields(in.get(), out.get(), &bad, &dynsym, 2));

  Elf_Internal_Shdr lost = ih[3];
  lost.sh_info = 2; // the output's .dynsym differs in flags from nothing: make it unmatched
  // The entry size is now 24 in the input's .dynsym and 0 in the output's, so the two no longer
  // look the same. With no counterpart for index 2, the sh_info transfer fails, and the message
  // names the output section number passed as the last argument.
  ih[2].sh_entsize = 24;
  Elf_Internal_Shdr rela2 = header(SHT_RELA, 0, 24);
  EXPECT_FALSE(_zorv_elf_copy_link_fields(in.get(), out.get(), &lost, &rela2, 6));

  // For a SHT_NOBITS header the input's values are taken as they are and not translated. sh_info 3
  // is the input's .rela section, which has no counterpart in the output at all, and it still
  // arrives as 3. A field that is already non-zero in the output is not overwritten.
  Elf_Internal_Shdr nobits = header(SHT_NOBITS, SHF_ALLOC, 8);
  nobits.sh_link = 5;
  Elf_Internal_Shdr from = header(SHT_NOBITS, SHF_ALLOC, 8);
  from.sh_link = 1;
  from.sh_info = 3;
  EXPECT_TRUE(_zorv_elf_copy_link_fields(in.get(), out.get(), &from, &nobits, 7));
  EXPECT_EQ(nobits.sh_link, 5u) << "its own non-zero field stays";
  EXPECT_EQ(nobits.sh_info, 3u);

  // The whole list is compared, so this also checks that the successful calls above reported
  // nothing.
  EXPECT_EQ(messages.messages(),
            (std::vector<std::string>{
                dir.path("in.o") + ": invalid sh_link field (9) in section number 2",
                dir.path("out.o") + ": failed to find info section for section 6",
            }));
  // The target's own hook has the first word: it takes every header that is
  // not a secondary relocation section as handled.
  out->target = riscv;
  Elf_Internal_Shdr claimed = header(SHT_DYNSYM, SHF_ALLOC, 48);
  // Same input header as the first call, whose link became 3 there. Here the hook answers first,
  // so the call still returns true but the generic transfer never runs and sh_link keeps its 0.
  EXPECT_TRUE(_zorv_elf_copy_link_fields(in.get(), out.get(), &ih[2], &claimed, 2));
  EXPECT_EQ(claimed.sh_link, 0u);

  elf_tdata(in.get())->section_headers = nullptr;
  elf_tdata(in.get())->num_sections = 0;
  elf_tdata(out.get())->section_headers = nullptr;
  elf_tdata(out.get())->num_sections = 0;
}

// The ELF flags go to the output as long as nobody has set them, which `flags_init` records; the
// OS ABI and the global pointer value are taken in every row. The want of 0x5 is EF_RISCV_RVC
// (0x1) with EF_RISCV_FLOAT_ABI_DOUBLE (0x4).
TEST(ElfCopyFile, HeaderFieldsAndAttributes) {
  temp_dir dir;
  std::string yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  OSABI: ELFOSABI_FREEBSD
  ABIVersion: @ABI@
  Type:  ET_REL
  Machine: EM_RISCV
  Flags: [ EF_RISCV_RVC, EF_RISCV_FLOAT_ABI_DOUBLE ]
)";
  struct row {
    const char *what;
    const char *abi_version;
    bool flags_init;
    uint64_t want_flags;
    unsigned char want_abiversion;
  };
  const row rows[] = {
      {"fresh output takes e_flags", "3", false, 0x5, 3},
      {"e_flags already set stay", "3", true, 0x100, 3},
      {"ABI version 0 is not copied", "0", false, 0x5, 9},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string y = yaml;
    // The placeholder is 5 characters long, which is the count replaced. It is swapped in a fresh
    // copy of the text for each row, so the template stays usable.
    y.replace(y.find("@ABI@"), 5, r.abi_version);
    file_handle in = open_object(dir.write("in.o", from_yaml(dir, y)));
    ASSERT_NE(in, nullptr);
    elf_tdata(in.get())->gp = 0x800;
    output_handle out = make_output(dir);
    elf_object_data *ot = elf_tdata(out.get());
    ot->output_part->flags_init = r.flags_init;
    // The output starts with values the input does not have, 0x100 for the flags and 9 for the ABI
    // version. A field that was copied can then be told from one that was left.
    ot->elf_header.e_flags = 0x100;
    ot->elf_header.e_ident[EI_ABIVERSION] = 9;
    ASSERT_TRUE(_zorv_elf_copy_private_file_data(in.get(), out.get()));
    EXPECT_EQ(ot->elf_header.e_flags, r.want_flags);
    EXPECT_TRUE(ot->output_part->flags_init);
    EXPECT_EQ(ot->elf_header.e_ident[EI_OSABI], 9) << "FreeBSD";
    EXPECT_EQ(ot->elf_header.e_ident[EI_ABIVERSION], r.want_abiversion);
    EXPECT_EQ(ot->gp, 0x800u);
  }
}

namespace {

// The hook below has no argument through which a test could pass its own list, so the log is a
// static that lasts for the whole process. A test has to clear it before use.
std::vector<std::string> &special_calls() {
  static std::vector<std::string> log;
  return log;
}
// A back end that handles no header itself and notes when it is asked about
// an output header no input header matched.
bool note_special(const zorv *, zorv *, const Elf_Internal_Shdr *in, Elf_Internal_Shdr *out) {
  if (in == nullptr) special_calls().push_back("unmatched type " + std::to_string(out->sh_type));
  return false;
}

} // namespace

// The output headers the layout left without sh_link get it from the input
// header that went there, or from one that looks the same.
TEST(ElfCopyFile, SpecialHeadersTakeTheirLinksFromTheInput) {
  temp_dir dir;
  file_handle in = open_object(dir.write("libt.so", make_dso(dir)));
  ASSERT_NE(in, nullptr);
  output_handle out = make_output(dir);
  const zorv_target *riscv = out->target;
  test_target plain(*riscv);
  plain.backend.copy_special_section_fields = note_special;
  out->target = &plain.target;
  special_calls().clear();

  auto secs = sections_by_name(in.get());
  // Output: 1 .dynsym, 2 .gnu.version (placed from the input's), 3 a copy of
  // .gnu.version_d that no input section went to, 4 an unmatched OS type.
  std::vector<asection *> osecs;
  std::vector<Elf_Internal_Shdr *> headers = {nullptr};
  for (const char *name : {".dynsym", ".gnu.version", ".gnu.version_d", ".other"}) {
    asection *o = zorv_make_section_with_flags(out.get(), name, SEC_ALLOC);
    Elf_Internal_Shdr &h = hdr_of(o);
    if (strcmp(name, ".other") == 0) {
      h.sh_type = 0x6fff4700;
      h.sh_size = 8;
    } else {
      // Copying the whole input header makes the output one equal in type, flags, size and entry
      // size, which is what a search by looks goes by. The two link fields are then zeroed, since
      // zero is what marks them as still to be filled.
      h = hdr_of(secs.at(name));
    }
    h.sh_link = 0;
    h.sh_info = 0;
    headers.push_back(&h);
    osecs.push_back(o);
  }
  headers[0] = &hdr_of(osecs[0]); // any header stands at 0; it is skipped
  // Just these two input sections are tied to an output section. .gnu.version can be found through
  // that tie, and its link to .dynsym resolves through the other one. .gnu.version_d has no tie
  // and has to be found by comparing headers.
  secs.at(".gnu.version")->output_section = osecs[1];
  secs.at(".dynsym")->output_section = osecs[0];
  // The table is handed over after the last push_back, because a growing vector may move its
  // storage. It is taken away again below, before the vector is destroyed and the output closed.
  elf_tdata(out.get())->section_headers = headers.data();
  elf_tdata(out.get())->num_sections = uint32_t(headers.size());

  message_capture messages;
  // The call returns true although one link cannot be resolved: that is reported as a message and
  // does not stop the copy.
  ASSERT_TRUE(_zorv_elf_copy_private_file_data(in.get(), out.get()));
  EXPECT_EQ(hdr_of(osecs[1]).sh_link, 1u) << "the output .dynsym";
  // .gnu.version_d links to .dynstr, which the output lacks.
  EXPECT_EQ(hdr_of(osecs[2]).sh_link, 0u);
  // The two fields are handled separately: sh_info still arrives although the link section of the
  // same header was not found.
  EXPECT_EQ(hdr_of(osecs[2]).sh_info, hdr_of(secs.at(".gnu.version_d")).sh_info);
  EXPECT_EQ(special_calls(),
            std::vector<std::string>{"unmatched type " + std::to_string(0x6fff4700)});
  EXPECT_EQ(
      messages.messages(),
      std::vector<std::string>{dir.path("out.o") + ": failed to find link section for section 3"});
  elf_tdata(out.get())->section_headers = nullptr;
  elf_tdata(out.get())->num_sections = 0;
  out->target = riscv;
}

// An absolute symbol whose section index names one of the input's own tables cannot keep that
// number, because the table may have another index in the output. The copy stores a marker for the
// table instead. Other indices pass through unchanged, and an undefined index or a symbol that is
// not absolute leaves the output symbol untouched.
TEST(ElfCopySymbol, TableIndicesBecomeMarkers) {
  temp_dir dir;
  file_handle in = open_object(dir.write("in.o", from_yaml(dir, sections_yaml)));
  ASSERT_NE(in, nullptr);
  output_handle out = make_output(dir);
  elf_object_data *it = elf_tdata(in.get());
  struct row {
    const char *what;
    uint32_t shndx;
    bool absolute;
    uint32_t want;
  };
  const row rows[] = {
      {".symtab", it->symtab_section, true, elf_marker_symtab},
      {"its string table", it->symtab_hdr.sh_link, true, elf_marker_strtab},
      {"section names", it->elf_header.e_shstrndx, true, elf_marker_shstrtab},
      {"another section", 1, true, 1},
      {"no index", SHN_UNDEF, true, 1234},
      {"not absolute", it->symtab_section, false, 1234},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    asymbol *isym = in->target->make_empty_symbol(in.get());
    asymbol *osym = out->target->make_empty_symbol(out.get());
    isym->section = r.absolute ? zorv_abs_section_ptr : in->sections;
    // The cast relies on the symbols coming from an ELF target's make_empty_symbol, where the
    // generic symbol is the start of an elf_symbol. The 1234 preset on the output side is a value
    // no row copies, so finding it afterwards means nothing was written.
    reinterpret_cast<elf_symbol *>(isym)->internal_elf_sym.st_shndx = r.shndx;
    reinterpret_cast<elf_symbol *>(osym)->internal_elf_sym.st_shndx = 1234;
    ASSERT_TRUE(_zorv_elf_copy_private_symbol_data(in.get(), isym, out.get(), osym));
    EXPECT_EQ(reinterpret_cast<elf_symbol *>(osym)->internal_elf_sym.st_shndx, r.want);
  }
}

// ---------------------------------------------------------------------------
// Groups

namespace {

// The group's contents are one 4-byte flag word and one 4-byte index for each of three members, 16
// bytes in all. The sizes expected by the tests below start from that 16.
const char *const group_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .group
    Type: SHT_GROUP
    Info: sig
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .a
      - SectionOrType: .b
      - SectionOrType: .c
  - Name: .a
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_GROUP ]
  - Name: .b
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_GROUP ]
  - Name: .c
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_GROUP ]
Symbols:
  - Name: sig
    Section: .a
)";

} // namespace

// A group loses 4 bytes for each member that is dropped: 16 with one gone is 12. With all three
// gone just the flag word would be left, and then the size becomes 0 and the section is excluded.
// In a link the dropped members carry the discarded marker and the input group is resized; in a
// copy they have no output section and the output group is resized.
TEST(ElfCopyGroups, RemovedMembersShrinkTheGroup) {
  temp_dir dir;
  struct row {
    const char *what;
    bool link; // with the discarded marker; else a copy
    bool group_kept;
    const char *gone; // member names dropped
    zorv_size_type want_size;
    bool want_excluded;
  };
  const row rows[] = {
      {"link: one member discarded", true, true, "a", 12, false},
      {"link: every member discarded", true, true, "abc", 0, true},
      {"link: nothing discarded", true, true, "", 16, false},
      {"copy: one member left out", false, true, "b", 12, false},
      {"copy: all left out", false, true, "abc", 0, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    file_handle in = open_object(dir.write("g.o", from_yaml(dir, group_yaml)));
    ASSERT_NE(in, nullptr);
    output_handle out = make_output(dir);
    auto secs = sections_by_name(in.get());
    asection *g = secs.at(".group");
    ASSERT_EQ(g->size, 16u);
    asection *marker = r.link ? zorv_abs_section_ptr : nullptr;
    asection *og = zorv_make_section_with_flags(out.get(), ".group", g->flags);
    // The output group needs its full size up front, since in a copy the adjustment shrinks this
    // section and not the input's.
    og->size = g->size;
    g->output_section = og;
    for (const char *m : {"a", "b", "c"}) {
      asection *s = secs.at(std::string(".") + m);
      // `gone` is a set of letters, searched for the member's first letter. The empty string
      // matches none of them, which gives the row where every member stays.
      s->output_section = strchr(r.gone, m[0]) != nullptr
                              ? marker
                              : zorv_make_section_with_flags(out.get(), s->name, s->flags);
    }
    // This has to come after every member has its output section or marker, because those are what
    // tell the routine which members are gone.
    ASSERT_TRUE(_zorv_elf_adjust_group_sections(in.get(), marker));
    asection *sized = r.link ? g : og;
    EXPECT_EQ(sized->size, r.want_size);
    EXPECT_EQ((sized->flags & SEC_EXCLUDE) != 0, r.want_excluded);
    // In a link the input section still has to be read at its original length, so the size before
    // shrinking must be kept in rawsize.
    if (r.link && strlen(r.gone) != 0) EXPECT_EQ(g->rawsize, 16u);
  }
}

// Here the group itself is discarded while .a stays in the output. The output .a must then lose
// both SHF_GROUP and its group name, or it would claim to be in a group that the output does not
// have.
TEST(ElfCopyGroups, KeptMemberOfADiscardedGroupLeavesIt) {
  temp_dir dir;
  file_handle in = open_object(dir.write("g.o", from_yaml(dir, group_yaml)));
  ASSERT_NE(in, nullptr);
  output_handle out = make_output(dir);
  auto secs = sections_by_name(in.get());
  secs.at(".group")->output_section = zorv_abs_section_ptr;
  asection *oa = zorv_make_section_with_flags(out.get(), ".a", secs.at(".a")->flags);
  hdr_of(oa).sh_flags = SHF_ALLOC | SHF_GROUP;
  elf_section_data_of(oa)->group_name.name = "sig";
  secs.at(".a")->output_section = oa;
  secs.at(".b")->output_section = zorv_abs_section_ptr;
  secs.at(".c")->output_section = zorv_abs_section_ptr;
  ASSERT_TRUE(_zorv_elf_adjust_group_sections(in.get(), zorv_abs_section_ptr));
  EXPECT_EQ(hdr_of(oa).sh_flags, SHF_ALLOC);
  EXPECT_EQ(elf_section_data_of(oa)->group_name.name, nullptr);
  EXPECT_EQ(secs.at(".group")->size, 16u) << "a discarded group is not resized";
}

// ---------------------------------------------------------------------------
// Program headers

namespace {

// PADDR is a placeholder that copy_exec replaces. .text and .data lie back to back in one load
// segment, .data is also covered by the relro header, .comment is in no segment, and the stack
// header has a size but no sections.
const char *const exec_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x10000
    AddressAlign: 4
    Size: 0x100
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x10100
    AddressAlign: 8
    Size: 0x40
  - Name: .comment
    Type: SHT_PROGBITS
    Size: 4
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W, PF_X ]
    FirstSec: .text
    LastSec: .data
    VAddr: 0x10000
    PAddr: PADDR
    Align: 0x1000
  - Type: PT_GNU_RELRO
    Flags: [ PF_R ]
    FirstSec: .data
    LastSec: .data
    VAddr: 0x10100
    PAddr: PADDR
  - Type: PT_GNU_STACK
    Flags: [ PF_R, PF_W ]
    VAddr: 0
    MemSize: 0x20000
    Align: 16
)";

// Opens the executable and makes an output of its sections, at the same
// places unless `move` names one that goes to `to`.
struct copied_exec {
  file_handle in;
  output_handle out;
};

// Sets up what a copying program has done by the time it asks for the private header data: each
// input section has an output section with its size, addresses and alignment. Either handle may
// come back null, and then the sections have not been set up, so callers check before going on.
copied_exec copy_exec(const temp_dir &dir, const std::string &paddr, const char *move = nullptr,
                      zorv_vma to = 0, const char *yaml = exec_yaml) {
  std::string y = yaml;
  // Goes round until no placeholder is left, which ends because no replacement text contains PADDR
  // itself. The search is case-sensitive, so the PAddr keys are not touched.
  for (size_t at; (at = y.find("PADDR")) != std::string::npos;)
    y.replace(at, 5, paddr);
  copied_exec c{open_object(dir.write("exec", from_yaml(dir, y))), make_output(dir, "copy")};
  if (c.in == nullptr || c.out == nullptr) return c;
  for (asection *s = c.in->sections; s != nullptr; s = s->next) {
    asection *o = zorv_make_section_with_flags(c.out.get(), s->name, s->flags);
    o->size = s->size;
    o->vma = s->vma;
    o->lma = s->lma;
    o->alignment_power = s->alignment_power;
    // The virtual and load addresses move together, so a moved section no longer fits its old
    // segment by either of them.
    if (move != nullptr && strcmp(s->name, move) == 0) o->vma = o->lma = to;
    s->output_section = o;
  }
  return c;
}

// Follows the linked list from the output's first entry, so the vector has the order in which the
// program headers will be laid out. The entries still belong to the output and are valid while it
// is open.
std::vector<elf_segment_map_entry *> segment_map(zorv *zfile) {
  std::vector<elf_segment_map_entry *> v;
  for (elf_segment_map_entry *m = elf_tdata(zfile)->output_part->segment_map; m != nullptr;
       m = m->next)
    v.push_back(m);
  return v;
}

std::vector<std::string> names(const elf_segment_map_entry *m) {
  std::vector<std::string> v;
  for (unsigned i = 0; i < m->count; ++i)
    v.push_back(m->sections[i]->name);
  return v;
}

} // namespace

TEST(ElfCopyProgramHeaders, UnmovedSectionsKeepEveryHeader) {
  temp_dir dir;
  // The second pass has a physical address of 0 in every header. A file like that is taken as
  // having no physical addresses, so the map must mark p_paddr as not valid there, while the rest
  // comes out the same.
  for (const char *paddr : {"0x10000", "0"}) {
    SCOPED_TRACE(paddr);
    copied_exec c = copy_exec(dir, paddr);
    ASSERT_NE(c.in, nullptr);
    ASSERT_TRUE(_zorv_elf_copy_private_header_data(c.in.get(), c.out.get()));
    auto map = segment_map(c.out.get());
    ASSERT_EQ(map.size(), 3u);
    bool any_paddr = strcmp(paddr, "0") != 0;
    EXPECT_EQ(map[0]->p_type, PT_LOAD);
    EXPECT_EQ(map[0]->p_flags, PF_R | PF_W | PF_X);
    EXPECT_TRUE(map[0]->flags_valid);
    EXPECT_EQ(bool(map[0]->paddr_valid), any_paddr);
    EXPECT_TRUE(map[0]->align_valid);
    EXPECT_EQ(map[0]->p_align, 0x1000u);
    EXPECT_EQ(names(map[0]), (std::vector<std::string>{".text", ".data"}));
    // The offset is the distance from the segment's start to its first section. Both are at
    // 0x10000 here, so it is 0.
    EXPECT_EQ(map[0]->vaddr_offset, 0u);
    EXPECT_EQ(map[1]->p_type, PT_GNU_RELRO);
    EXPECT_TRUE(map[1]->extent_valid);
    EXPECT_EQ(names(map[1]), (std::vector<std::string>{".data"}));
    EXPECT_EQ(map[2]->p_type, PT_GNU_STACK);
    EXPECT_EQ(map[2]->count, 0u);
    // The stack header covers no sections, so its size of 0x20000 cannot be worked out from any
    // and has to be carried as an explicit extent. Without it the requested stack size would be
    // lost in the copy.
    EXPECT_TRUE(map[2]->extent_valid);
    EXPECT_EQ(map[2]->extent, 0x20000u);
    EXPECT_TRUE(map[2]->align_valid);
  }
}

// With .data moved from 0x10100 to 0x80000, the old segment can no longer hold both sections.
// Three headers go in and three come out, but not the same ones: the load becomes two, the relro
// header goes, and the stack header stays last.
TEST(ElfCopyProgramHeaders, MovedSectionSplitsTheSegment) {
  temp_dir dir;
  copied_exec c = copy_exec(dir, "0x10000", ".data", 0x80000);
  ASSERT_NE(c.in, nullptr);
  ASSERT_TRUE(_zorv_elf_copy_private_header_data(c.in.get(), c.out.get()));
  auto map = segment_map(c.out.get());
  // The relro header is dropped; the load is cut where the data went.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0]->p_type, PT_LOAD);
  EXPECT_EQ(names(map[0]), (std::vector<std::string>{".text"}));
  EXPECT_EQ(map[0]->p_paddr, 0x10000u);
  EXPECT_EQ(map[1]->p_type, PT_LOAD);
  // Both halves keep the flags of the segment they came from, so the one with just .data still has
  // PF_X.
  EXPECT_EQ(map[1]->p_flags, PF_R | PF_W | PF_X);
  EXPECT_EQ(names(map[1]), (std::vector<std::string>{".data"}));
  // The first half keeps the input's physical address, while the new one takes its address from
  // the load address of its first section.
  EXPECT_EQ(map[1]->p_paddr, 0x80000u);
  EXPECT_TRUE(map[1]->paddr_valid);
  EXPECT_EQ(map[2]->p_type, PT_GNU_STACK);
  EXPECT_EQ(map[2]->count, 0u);
}

// A load segment that starts with the file and program headers: when its
// sections move, its start is worked out back from the first one, and one
// more program header moves the table's start down by one entry.
TEST(ElfCopyProgramHeaders, HeadersMoveWithTheSplitSegment) {
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x10100
    Offset: 0x100
    AddressAlign: 4
    Size: 0x100
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x10200
    AddressAlign: 8
    Size: 0x40
ProgramHeaders:
  - Type: PT_PHDR
    Flags: [ PF_R ]
    Offset: 0x40
    VAddr: 0x10040
    PAddr: 0x10040
    FileSize: 0x70
    MemSize: 0x70
    Align: 8
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W, PF_X ]
    Offset: 0
    FirstSec: .text
    LastSec: .data
    VAddr: 0x10000
    PAddr: PADDR
    Align: 0x1000
)";
  temp_dir dir;
  // Moving .data makes one load into two, so the table grows from two entries (0x70 bytes) to
  // three (0xa8 bytes). This is the extra entry that the addresses checked below have to make room
  // for.
  copied_exec c = copy_exec(dir, "0x10000", ".data", 0x80000, yaml);
  ASSERT_NE(c.in, nullptr);
  ASSERT_TRUE(_zorv_elf_copy_private_header_data(c.in.get(), c.out.get()));
  auto map = segment_map(c.out.get());
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0]->p_type, PT_PHDR);
  EXPECT_EQ(map[0]->count, 0u);
  EXPECT_TRUE(map[0]->paddr_valid);
  // Three headers of 56 bytes and the 64-byte file header end where .text
  // starts.
  EXPECT_EQ(map[1]->p_paddr, 0x10100u - 3 * 56 - 64);
  // In numbers, the load starts at 0x10100 - 168 - 64 = 0x10018 and the program header table at
  // 0x10058. The distance of 0x40 is the same as in the input, where they were at 0x10000 and
  // 0x10040, so the table still follows the file header directly.
  EXPECT_EQ(map[0]->p_paddr, 0x10100u - 3 * 56);
  EXPECT_TRUE(map[1]->has_file_header);
  EXPECT_TRUE(map[1]->has_program_headers);
  EXPECT_EQ(names(map[1]), (std::vector<std::string>{".text"}));
  EXPECT_EQ(map[2]->p_paddr, 0x80000u);
  // The file and program headers exist once in the file, so just the first piece of the split
  // segment may claim them.
  EXPECT_FALSE(map[2]->has_file_header);
  EXPECT_EQ(names(map[2]), (std::vector<std::string>{".data"}));
}

TEST(ElfCopyProgramHeaders, EmptyLoadableSegmentIsReported) {
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x10000
    AddressAlign: 4
    Size: 0x10
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_X ]
    FirstSec: .text
    LastSec: .text
    VAddr: 0x10000
    PAddr: PADDR
    Align: 0x1000
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W ]
    VAddr: 0x30000
    PAddr: 0x30000
    MemSize: 0
    Align: 0x1000
)";
  temp_dir dir;
  // .text moves, so the headers are rewritten; the second load holds nothing.
  copied_exec c = copy_exec(dir, "0x10000", ".text", 0x10000 + 0x4000, yaml);
  ASSERT_NE(c.in, nullptr);
  message_capture messages;
  ASSERT_TRUE(_zorv_elf_copy_private_header_data(c.in.get(), c.out.get()));
  // An empty load segment is only warned about: the call has returned true, and the segment is
  // still in the map below.
  EXPECT_EQ(messages.messages(),
            std::vector<std::string>{dir.path("exec") +
                                     ": warning: empty loadable segment detected at "
                                     "vaddr=0x30000, is this intentional?"});
  auto map = segment_map(c.out.get());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[1]->count, 0u);
  // With no first section to measure from, the entry keeps the segment's whole address as its
  // offset. That is what lets the empty segment stay at 0x30000 in the output.
  EXPECT_EQ(map[1]->vaddr_offset, 0x30000u);
}

// A map that is already there, for instance one the caller built, takes precedence over the
// input's program headers. The comparison is by pointer, so the map has to hold this very entry
// and nothing added after it, although the input has three headers to offer.
TEST(ElfCopyProgramHeaders, AnExistingMapIsLeftAlone) {
  temp_dir dir;
  copied_exec c = copy_exec(dir, "0x10000");
  ASSERT_NE(c.in, nullptr);
  elf_segment_map_entry *mine = _zorv_elf_new_segment_map_entry(c.out.get(), 0);
  elf_tdata(c.out.get())->output_part->segment_map = mine;
  ASSERT_TRUE(_zorv_elf_copy_private_header_data(c.in.get(), c.out.get()));
  EXPECT_EQ(segment_map(c.out.get()), std::vector<elf_segment_map_entry *>{mine});
}
