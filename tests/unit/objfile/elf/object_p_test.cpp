// Recognition of ELF object files: real compiler output in both classes and
// both byte orders read the way an independent reader reads it, the header
// checks and the error each gives, the extended counts kept in section 0,
// the once-per-file warnings, program headers, and truncated files.
#include "elf_fixture.h"

#include <functional>

namespace {

using namespace elf_fixture;

// Each declaration feeds a later check: the string literal becomes .rodata.str1.1, the zeroed
// array becomes .bss, and the references to globals in add() give .text its relocations. Dropping
// one of them changes which sections and flags the first test can look for.
const char *const source = R"(
int counter = 3;
static int zeros[16];
const char *greeting = "hello";
int add(int a, int b) { zeros[a & 15] += b; return a + b + counter; }
)";

// The compiler's object for a class, and the same object in the other byte
// order (through yaml2obj, which rewrites every field in the new order).
std::string compile(const temp_dir &dir, int bits, bool big_endian) {
  std::string c = dir.write("t.c", source);
  std::string le = dir.path("t" + std::to_string(bits) + ".o");
  std::string flags =
      bits == 64 ? "--target=riscv64-linux-gnu" : "--target=riscv32-unknown-elf -march=rv32imac";
  // The -g switch is what produces .debug_info, which the first test inspects. Errors are merged
  // into the captured output, so a failed compile shows its diagnostics. The check is an EXPECT
  // because gtest's ASSERT macros return without a value and so can't be used in a function that
  // returns a string.
  command_result r = run("clang-19 " + flags + " -O1 -g -c " + c + " -o " + le + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  if (!big_endian) return le;
  std::string yaml = run("/usr/lib/llvm-19/bin/obj2yaml " + le).output;
  size_t at = yaml.find("ELFDATA2LSB");
  EXPECT_NE(at, std::string::npos);
  // Only the encoding name in the YAML text is changed. Both names are 11 characters long, and
  // yaml2obj then lays out every multi-byte field in the big-endian order.
  yaml.replace(at, 11, "ELFDATA2MSB");
  return dir.write("t" + std::to_string(bits) + "be.o", from_yaml(dir, yaml));
}

// Turns an sh_addralign value into the exponent expected in alignment_power: 16 gives 4, and both
// 0 and 1 give 0. Zero is handled apart because __builtin_ctzll has no defined result for it.
unsigned log2_of(uint64_t align) {
  return align == 0 ? 0 : unsigned(__builtin_ctzll(align));
}

// Builds the object in four variants and compares the library's view with the section headers
// obtained separately. One pass walks the header list and the library's section list side by side,
// a second checks relocation counts, and the last part checks typical flags and the bytes of
// .text.
TEST(ElfRecognition, CompilerObjectsReadAsAnIndependentReaderReadsThem) {
  if (!have_tool("clang-19") || !have_tool("llvm-readobj-19")) GTEST_SKIP();
  temp_dir dir;
  for (int bits : {64, 32})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (big ? " big" : " little"));
      std::string path = compile(dir, bits, big);
      std::vector<section_header_view> headers = read_section_headers(path + " 2>/dev/null");
      ASSERT_GT(headers.size(), 10u);

      file_handle f = open_object(path);
      ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
      zorv *zfile = f.get();
      EXPECT_EQ(zfile->target->flavour, zorv_target_elf_flavour);
      EXPECT_EQ(zorv_header_big_endian(zfile), big);
      EXPECT_EQ(get_elf_backend_data(zfile)->s->arch_size, bits);
      EXPECT_EQ(zorv_get_arch_size(zfile), bits);

      elf_object_data *tdata = elf_tdata(zfile);
      // The count includes the null header at index 0, as the other reader's list does, so an
      // index from one side can be used directly on the other.
      EXPECT_EQ(tdata->num_sections, headers.size());
      EXPECT_EQ(tdata->elf_header.e_machine, EM_RISCV);
      EXPECT_EQ(tdata->elf_header.e_type, ET_REL);
      EXPECT_EQ(tdata->program_headers, nullptr);
      // Four flag bits are masked out and only two are expected, so this also proves that
      // FILE_EXEC and FILE_DYNAMIC are clear for a relocatable file.
      EXPECT_EQ(zfile->flags & (FILE_HAS_RELOCS | FILE_HAS_SYMS | FILE_EXEC | FILE_DYNAMIC),
                FILE_HAS_RELOCS | FILE_HAS_SYMS);
      // Index 0 stands for no symbol table. The check is fatal because the index is used to look
      // up headers right after it.
      ASSERT_NE(tdata->symtab_section, 0u);
      EXPECT_EQ(headers[tdata->symtab_section].type, SHT_SYMTAB);
      EXPECT_EQ(tdata->symtab_hdr.sh_size, headers[tdata->symtab_section].size);
      // This compares addresses, not contents: the table slot must point at the header kept inside
      // the per-file data, so both routes reach one and the same object.
      EXPECT_EQ(tdata->section_headers[tdata->symtab_section], &tdata->symtab_hdr);

      // Every header that is not a table of the file itself becomes a
      // section, in header order, with the header's values.
      asection *sec = zfile->sections;
      // Keyed by the index of the section being relocated, taken from sh_info, not by the index of
      // the relocation section itself. The sums are used only after the whole header list has been
      // walked, so the order of a section and its relocations in the file does not matter.
      std::map<unsigned, uint64_t> relocs_of;
      for (const section_header_view &h : headers) {
        if (h.type == SHT_RELA || h.type == SHT_REL) {
          // Entry count is table size over entry size: an ELF64 SHT_RELA entry takes 24 bytes, so
          // a table of 72 bytes adds 3. Adding instead of assigning lets several tables for one
          // target accumulate.
          relocs_of[unsigned(h.info)] += h.size / h.entsize;
          const elf_section_data *target =
              elf_section_data_of(zorv_elf_index_to_section(zfile, unsigned(h.info)));
          ASSERT_NE(target, nullptr) << h.name;
          // A relocation table does not become a section of its own. Its header hangs off the
          // section it applies to, and the slot in section_headers must be that same object, so
          // sec is not advanced on this path.
          ASSERT_NE(target->rela.hdr, nullptr) << h.name;
          EXPECT_EQ(uint64_t(target->rela.hdr->sh_offset), h.offset);
          EXPECT_EQ(tdata->section_headers[h.index], target->rela.hdr);
          continue;
        }
        if (h.type == SHT_NULL || h.type == SHT_SYMTAB || h.type == SHT_STRTAB) {
          EXPECT_EQ(zorv_elf_index_to_section(zfile, h.index), nullptr) << h.name;
          continue;
        }
        ASSERT_NE(sec, nullptr) << h.name;
        EXPECT_EQ(sec->name, h.name);
        // The two lookups must be inverses of each other: index to section here, and section back
        // to index on the next line.
        EXPECT_EQ(zorv_elf_index_to_section(zfile, h.index), sec);
        EXPECT_EQ(_zorv_elf_section_to_index(zfile, sec), h.index);
        const Elf_Internal_Shdr &own = elf_section_data_of(sec)->this_hdr;
        EXPECT_EQ(own.sh_type, h.type) << h.name;
        EXPECT_EQ(own.sh_flags, h.flags) << h.name;
        EXPECT_EQ(own.sh_link, h.link) << h.name;
        EXPECT_EQ(own.sh_info, h.info) << h.name;
        EXPECT_EQ(own.sh_entsize, h.entsize) << h.name;
        EXPECT_EQ(sec->size, h.size) << h.name;
        EXPECT_EQ(sec->vma, h.address) << h.name;
        EXPECT_EQ(sec->lma, h.address) << h.name;
        EXPECT_EQ(uint64_t(sec->filepos), h.offset) << h.name;
        EXPECT_EQ(sec->alignment_power, log2_of(h.align)) << h.name;
        // Advances only for headers that became sections. If the library dropped, added or
        // reordered one, the next name comparison would fail, or the null check after the loop
        // would.
        sec = sec->next;
      }
      EXPECT_EQ(sec, nullptr);
      for (asection *s = zfile->sections; s != nullptr; s = s->next) {
        unsigned idx = elf_section_data_of(s)->this_idx;
        // The count() test keeps operator[] from adding empty entries for sections without
        // relocations. Those sections must report a count of 0 and have SEC_RELOC clear.
        uint64_t want = relocs_of.count(idx) ? relocs_of[idx] : 0;
        EXPECT_EQ(s->reloc_count, want) << s->name;
        EXPECT_EQ((s->flags & SEC_RELOC) != 0, want != 0) << s->name;
      }

      // What the flags say about a few typical sections.
      std::map<std::string, asection *> by_name = sections_by_name(zfile);
      EXPECT_EQ(by_name[".text"]->flags,
                SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_RELOC);
      // Without SEC_HAS_CONTENTS and SEC_LOAD: .bss takes up memory but has no bytes in the file
      // to read.
      EXPECT_EQ(by_name[".bss"]->flags, SEC_ALLOC);
      EXPECT_EQ(by_name[".rodata.str1.1"]->flags, SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD |
                                                      SEC_READONLY | SEC_DATA | SEC_MERGE |
                                                      SEC_STRINGS);
      EXPECT_EQ(by_name[".rodata.str1.1"]->entsize, 1u);
      EXPECT_EQ(by_name[".debug_info"]->flags,
                SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING | SEC_ELF_OCTETS | SEC_RELOC);
      EXPECT_EQ(by_name[".llvm_addrsig"]->flags, SEC_HAS_CONTENTS | SEC_READONLY | SEC_EXCLUDE);
      EXPECT_NE(by_name.count(".riscv.attributes"), 0u);

      // The contents come from where the header says.
      asection *text = by_name[".text"];
      std::string bytes = read_file(path);
      std::vector<char> got(text->size);
      // Reads .text through the library and compares it with the same range cut from the raw file,
      // which ties filepos and size to real bytes and not just to header values.
      ASSERT_TRUE(zorv_get_section_contents(zfile, text, got.data(), 0, text->size));
      EXPECT_EQ(std::string(got.begin(), got.end()),
                bytes.substr(size_t(text->filepos), text->size));
    }
}

// ---------------------------------------------------------------------------
// Header checks

// A small relocatable ELF64 little-endian file: sections .text, .rela.text,
// .symtab, .strtab, .shstrtab.
const char *const base_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "0011223344556677"
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: f
        Type: R_X86_64_64
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
)";

// Offsets of the ELF64 file header fields.
enum : size_t {
  // The offsets up to at_machine are the same in both ELF classes. From at_phoff on they hold for
  // ELFCLASS64 only, because there the entry point and the two table offsets are 8 bytes wide. The
  // numbering test therefore picks its own offset for e_shoff in 32-bit files.
  at_class = 4,
  at_data = 5,
  at_version = 6,
  at_osabi = 7,
  at_type = 16,
  at_machine = 18,
  at_phoff = 32,
  at_shoff = 40,
  at_phentsize = 54,
  at_phnum = 56,
  at_shentsize = 58,
  at_shnum = 60,
  at_shstrndx = 62,
};

// One row of the header test. The patch is applied to a fresh copy of the base file, so rows do
// not affect each other. Together, error and allocates show how far checking got: failures in the
// identification bytes or a short header leave no per-file data, while later failures leave it in
// place.
struct header_case {
  const char *what;
  std::function<void(patchable &)> patch;
  zorv_error_type error; // zorv_error_none: recognised
  bool allocates;        // the per-file data exists after the check
};

// Runs each damaged file three ways: through the ELF check with the file mapped, through the same
// check with the map hidden, and through full format recognition. The first two must agree on the
// result, the specific error and, on success, the section table; the third folds every failure
// into one error.
TEST(ElfRecognition, HeaderChecksInTheirOrder) {
  temp_dir dir;
  patchable base{from_yaml(dir, base_yaml)};
  const uint64_t shoff = base.get(at_shoff, 8, false);
  const uint64_t shnum = base.get(at_shnum, 2, false);
  // Gives the file position of a field in a section header, with 64 bytes per ELF64 header. For
  // example, shdr(2, 44) is shoff + 128 + 44, the sh_info of .rela.text.
  auto shdr = [&](uint64_t index, size_t field) { return size_t(shoff + index * 64 + field); };
  const size_t sh_size = 32, sh_link = 40, sh_info = 44;
  const uint64_t rela_index = 2; // .text is 1

  // Rows run from the identification bytes through the file type and table positions to the counts
  // and links between sections. Where a row uses shnum as an index, it is the first invalid one,
  // since valid indexes run from 0 to shnum - 1.
  std::vector<header_case> cases = {
      {"as made", [](patchable &) {}, zorv_error_none, true},
      {"bad magic", [](patchable &p) { p.bytes[1] = 'e'; }, zorv_error_wrong_format, false},
      {"version 0", [](patchable &p) { p.bytes[at_version] = 0; }, zorv_error_wrong_format, false},
      {"32-bit class", [](patchable &p) { p.bytes[at_class] = ELFCLASS32; },
       zorv_error_wrong_format, false},
      {"big-endian data", [](patchable &p) { p.bytes[at_data] = ELFDATA2MSB; },
       zorv_error_wrong_format, false},
      {"no data encoding", [](patchable &p) { p.bytes[at_data] = 0; }, zorv_error_wrong_format,
       false},
      {"short header", [](patchable &p) { p.bytes.resize(40); }, zorv_error_wrong_format, false},
      {"core file", [](patchable &p) { p.put(at_type, ET_CORE, 2, false); },
       zorv_error_wrong_format, true},
      {"relocatable with e_shoff 40", [](patchable &p) { p.put(at_shoff, 40, 8, false); },
       zorv_error_wrong_format, true},
      {"executable with e_shoff 40",
       [](patchable &p) {
         // Offset 40 falls inside the 64-byte file header, so no section table can start there.
         // The row before this one does the same for a relocatable file; this one shows that
         // executables get no exemption.
         p.put(at_type, ET_EXEC, 2, false);
         p.put(at_shoff, 40, 8, false);
       },
       zorv_error_wrong_format, true},
      {"section header size 40", [](patchable &p) { p.put(at_shentsize, 40, 2, false); },
       zorv_error_wrong_format, true},
      {"section header size 40 without sections",
       [](patchable &p) {
         // With e_shoff 0 there is no table to step through, so the odd entry size is harmless and
         // the file is accepted. The count and the string table index have to be cleared too,
         // because a leftover index is an error by itself, as the next row shows.
         p.put(at_type, ET_EXEC, 2, false);
         p.put(at_shentsize, 40, 2, false);
         p.put(at_shoff, 0, 8, false);
         p.put(at_shnum, 0, 2, false);
         p.put(at_shstrndx, 0, 2, false);
       },
       zorv_error_none, true},
      {"no sections but a string table index",
       [](patchable &p) {
         p.put(at_type, ET_EXEC, 2, false);
         p.put(at_shoff, 0, 8, false);
         p.put(at_shnum, 0, 2, false);
       },
       zorv_error_wrong_format, true},
      {"count in section 0 is 0", [&](patchable &p) { p.put(at_shnum, 0, 2, false); },
       zorv_error_wrong_format, true},
      {"count in section 0 from 0xffffff00",
       [&](patchable &p) {
         // A zero e_shnum with a nonzero e_shoff means that the real count is in sh_size of
         // section 0. The extended-count rows all begin with this step, since otherwise section 0
         // would not be consulted for the count.
         p.put(at_shnum, 0, 2, false);
         p.put(shdr(0, sh_size), 0xffffff00, 8, false);
       },
       zorv_error_wrong_format, true},
      {"count in section 0 past 32 bits",
       [&](patchable &p) {
         p.put(at_shnum, 0, 2, false);
         // The low 32 bits of this value are the correct count. A reader that cut sh_size down to
         // 32 bits would accept the file, so the refusal proves that the full 64-bit value is
         // examined.
         p.put(shdr(0, sh_size), 0x100000000 + shnum, 8, false);
       },
       zorv_error_wrong_format, true},
      {"count in section 0 past the section limit",
       [&](patchable &p) {
         p.put(at_shnum, 0, 2, false);
         // One more than the largest count accepted. The next row uses 53687091 and gets a
         // different error, so the two rows together fix the limit exactly.
         p.put(shdr(0, sh_size), 53687092, 8, false);
       },
       zorv_error_wrong_format, true},
      {"count in section 0 at the limit, table past the end",
       [&](patchable &p) {
         p.put(at_shnum, 0, 2, false);
         // This count passes the limit but needs 53687091 * 64 = 3435973824 bytes of headers, far
         // more than the small file has. The error is therefore file_truncated and not
         // wrong_format.
         p.put(shdr(0, sh_size), 53687091, 8, false);
       },
       zorv_error_file_truncated, true},
      {"count in section 0 as written",
       [&](patchable &p) {
         p.put(at_shnum, 0, 2, false);
         // The extended form is accepted even for a count small enough for e_shnum, so the reader
         // must not demand that the value be large.
         p.put(shdr(0, sh_size), shnum, 8, false);
       },
       zorv_error_none, true},
      {"section table beyond any file",
       [&](patchable &p) { p.put(at_shoff, 0xffffffffffffffc0, 8, false); },
       zorv_error_file_truncated, true},
      {"section table past the end", [&](patchable &p) { p.put(at_shoff, shoff + 4096, 8, false); },
       zorv_error_file_truncated, true},
      {"sh_link past the table", [&](patchable &p) { p.put(shdr(1, sh_link), shnum, 4, false); },
       zorv_error_wrong_format, true},
      {"sh_link SHN_BEFORE on a generic target",
       [&](patchable &p) { p.put(shdr(1, sh_link), SHN_BEFORE, 4, false); },
       zorv_error_wrong_format, true},
      {"relocation sh_info past the table",
       [&](patchable &p) { p.put(shdr(rela_index, sh_info), shnum, 4, false); },
       zorv_error_wrong_format, true},
      {"SHF_INFO_LINK with sh_info past the table",
       [&](patchable &p) {
         // Offset 8 is sh_flags. SHF_INFO_LINK declares that sh_info holds a section index, and
         // that makes the out-of-range value written next an error on a section that is not a
         // relocation table.
         p.put(shdr(1, 8), SHF_ALLOC | SHF_INFO_LINK, 8, false);
         p.put(shdr(1, sh_info), shnum, 4, false);
       },
       zorv_error_wrong_format, true},
      {"more program headers than the file holds",
       [&](patchable &p) {
         // The smallest count that cannot fit, at 56 bytes per ELF64 program header. In a file of
         // 1000 bytes it would be 17 + 1 = 18 headers, needing 1008 bytes. Offset and entry size
         // are filled in as well, so that the count is the only thing wrong.
         p.put(at_phnum, p.bytes.size() / 56 + 1, 2, false);
         p.put(at_phoff, 64, 8, false);
         p.put(at_phentsize, 56, 2, false);
       },
       zorv_error_wrong_format, true},
  };

  for (const header_case &c : cases) {
    SCOPED_TRACE(c.what);
    patchable p = base;
    c.patch(p);
    std::string path = dir.write("case.o", p.bytes);
    file_handle f = open_for_reading(path, "elf64-little");
    ASSERT_NE(f, nullptr);
    bool recognised = check_object(f.get(), &elf64_le_vec);
    EXPECT_EQ(recognised, c.error == zorv_error_none);
    if (!recognised) EXPECT_EQ(zorv_get_error(), c.error) << zorv_error_message(zorv_get_error());
    // Checked for failures as well: a refusal after the identification checks still leaves the
    // per-file data attached to the handle.
    EXPECT_EQ(f->tdata != nullptr, c.allocates);

    // The section table taken where the file is mapped is the one read
    // record by record from a file that is not.
    file_handle r = open_for_reading(path, "elf64-little");
    ASSERT_NE(r, nullptr);
    // The pointer is saved, cleared for the check and put back afterwards, so that the handle is
    // in the state it was opened in when it is closed. Clearing it makes the check read the table
    // through the file.
    const zorv_byte *map = r->read_map;
    r->read_map = nullptr;
    EXPECT_EQ(check_object(r.get(), &elf64_le_vec), recognised);
    if (!recognised) EXPECT_EQ(zorv_get_error(), c.error);
    file_ptr read_at = zorv_tell(r.get());
    r->read_map = map;
    // Tables are compared only on success, since after a refusal they need not be complete.
    if (recognised) {
      const elf_object_data *mapped = elf_tdata(f.get()), *read = elf_tdata(r.get());
      ASSERT_EQ(mapped->num_sections, read->num_sections);
      for (unsigned i = 0; i < read->num_sections; ++i) {
        const Elf_Internal_Shdr *a = mapped->section_headers[i], *b = read->section_headers[i];
        EXPECT_EQ(a->sh_name, b->sh_name) << i;
        EXPECT_EQ(a->sh_type, b->sh_type) << i;
        EXPECT_EQ(a->sh_offset, b->sh_offset) << i;
        EXPECT_EQ(a->sh_size, b->sh_size) << i;
        EXPECT_EQ(a->sh_link, b->sh_link) << i;
        EXPECT_EQ(a->sh_info, b->sh_info) << i;
      }
      EXPECT_EQ(f->flags, r->flags);
      // Both ways of reading must also leave the file position in the same place, so that code
      // running afterwards cannot depend on whether the file was mapped.
      EXPECT_EQ(zorv_tell(f.get()), read_at);
    }

    // Through recognition with every target: one answer for all failures.
    file_handle g = open_for_reading(path);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(zorv_check_format(g.get(), zorv_object), c.error == zorv_error_none);
    if (c.error != zorv_error_none) EXPECT_EQ(zorv_get_error(), zorv_error_file_not_recognized);
  }
}

// Opens four files that differ only in class and byte order without naming a target, and expects
// recognition to settle on the matching one. The values of .data then confirm that fields were
// decoded with the right width and order.
TEST(ElfRecognition, ClassAndByteOrderPickTheTarget) {
  temp_dir dir;
  struct row {
    const char *cls;
    const char *data;
    const char *target;
  } rows[] = {
      {"ELFCLASS64", "ELFDATA2LSB", "elf64-little"},
      {"ELFCLASS64", "ELFDATA2MSB", "elf64-big"},
      {"ELFCLASS32", "ELFDATA2LSB", "elf32-little"},
      {"ELFCLASS32", "ELFDATA2MSB", "elf32-big"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.target);
    std::string yaml = std::string("--- !ELF\nFileHeader:\n  Class: ") + r.cls +
                       "\n  Data: " + r.data +
                       "\n  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n"
                       "  - Name: .data\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, "
                       "SHF_WRITE ]\n    Address: 0x1234\n    AddressAlign: 16\n"
                       "    Content: \"0102030405060708\"\n";
    std::string path = dir.write("o.o", from_yaml(dir, yaml));
    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->target->name, r.target);
    asection *data = zorv_get_section_by_name(f.get(), ".data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->vma, 0x1234u);
    EXPECT_EQ(data->size, 8u);
    // Comes from AddressAlign alone: 16 gives 4, although the address 0x1234 is not itself a
    // multiple of 16.
    EXPECT_EQ(data->alignment_power, 4u);
    EXPECT_EQ(data->flags, SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA);
  }
}

// ---------------------------------------------------------------------------
// Machine and back-end checks

TEST(ElfRecognition, MachineOsAbiAndBackEndVeto) {
  temp_dir dir;
  patchable base{from_yaml(dir, base_yaml)}; // EM_X86_64, EI_OSABI 0
  // The first five numbers and the hook configure the back end, while file_osabi is patched into
  // the file, whose machine stays EM_X86_64. A machine of 0 accepts any file and also skips the OS
  // ABI comparison. Most rows name the RISC-V architecture on purpose, so that the result can be
  // told apart from the file's own machine.
  struct row {
    const char *what;
    uint32_t machine, alt1, alt2, osabi, arch;
    bool (*veto)(zorv *);
    unsigned char file_osabi;
    zorv_error_type error;
  } rows[] = {
      {"any machine", 0, 0, 0, 0, 0, nullptr, 0, zorv_error_none},
      {"other machine", EM_RISCV, 0, 0, 0, zorv_arch_riscv, nullptr, 0, zorv_error_wrong_format},
      {"first alternative", EM_RISCV, EM_X86_64, 0, 0, zorv_arch_riscv, nullptr, 0,
       zorv_error_none},
      {"second alternative", EM_RISCV, 0, EM_X86_64, 0, zorv_arch_riscv, nullptr, 0,
       zorv_error_none},
      {"own machine", EM_X86_64, 0, 0, 0, zorv_arch_riscv, nullptr, 0, zorv_error_none},
      {"own machine, unknown architecture", EM_X86_64, 0, 0, 0, zorv_arch_unknown, nullptr, 0,
       zorv_error_bad_value},
      {"OS ABI wanted, file has none", EM_X86_64, 0, 0, ELFOSABI_GNU, zorv_arch_riscv, nullptr, 0,
       zorv_error_wrong_format},
      {"OS ABI wanted and present", EM_X86_64, 0, 0, ELFOSABI_GNU, zorv_arch_riscv, nullptr,
       ELFOSABI_GNU, zorv_error_none},
      {"OS ABI ignored for any machine", 0, 0, 0, ELFOSABI_GNU, 0, nullptr, 0, zorv_error_none},
      {"back end says no", 0, 0, 0, 0, 0, [](zorv *) { return false; }, 0, zorv_error_wrong_format},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A new target is built for each row, so settings made for one row do not carry over to the
    // next.
    test_target t(elf64_le_vec);
    t.backend.elf_machine_code = r.machine;
    t.backend.alt_machine_code_1 = r.alt1;
    t.backend.alt_machine_code_2 = r.alt2;
    t.backend.elf_osabi = r.osabi;
    t.backend.arch = r.arch;
    t.backend.object_p_hook = r.veto;
    patchable p = base;
    p.bytes[at_osabi] = char(r.file_osabi);
    std::string path = dir.write("m.o", p.bytes);
    file_handle f = open_for_reading(path, "elf64-little");
    bool recognised = check_object(f.get(), &t.target);
    EXPECT_EQ(recognised, r.error == zorv_error_none);
    if (!recognised) EXPECT_EQ(zorv_get_error(), r.error);
    // The file says EM_X86_64, so getting RISC-V back shows that the architecture is taken from
    // the back end and not derived from e_machine.
    if (recognised && r.arch == zorv_arch_riscv) EXPECT_EQ(zorv_get_arch(f.get()), zorv_arch_riscv);
  }
}

// ---------------------------------------------------------------------------
// Extended numbering

// An output of `sections` sections (section 0, sections named ".s" of the
// given type and a section-name table last) and `segments` PT_NULL program
// headers, written through the class's header writers.
std::string write_many(const temp_dir &dir, const zorv_target *target, uint32_t sections,
                       uint32_t segments, uint32_t type = SHT_PROGBITS) {
  std::string path = dir.path("many.o");
  zorv *out = zorv_openw(path.c_str(), target->name);
  EXPECT_NE(out, nullptr);
  EXPECT_TRUE(zorv_set_format(out, zorv_object));
  elf_object_data *tdata = elf_tdata(out);
  const elf_class_info *cls = get_elf_backend_data(out)->s;

  // Offset 0 is the empty name, 1 is ".s" and 4 is ".shstrtab"; the sh_name values below rely on
  // these positions. With the closing null the table is 14 bytes long.
  const char names[] = "\0.s\0.shstrtab";
  uint64_t names_at = cls->sizeof_ehdr;
  uint64_t phoff = names_at + sizeof names;
  // The layout is file header, names, program headers, section headers. In ELF64 with 2 segments
  // the names are at 64, the program headers at 78 and the section headers at 78 + 2 * 56 = 190.
  uint64_t shoff = phoff + uint64_t(segments) * cls->sizeof_phdr;

  Elf_Internal_Ehdr *h = &tdata->elf_header;
  // The literal is split because a hex escape takes in every hex digit that follows it: in one
  // piece, the E of ELF would become part of the escape.
  memcpy(h->e_ident,
         "\x7f"
         "ELF",
         4);
  h->e_ident[EI_CLASS] = cls->elfclass;
  h->e_ident[EI_DATA] = zorv_header_big_endian(out) ? ELFDATA2MSB : ELFDATA2LSB;
  h->e_ident[EI_VERSION] = EV_CURRENT;
  h->e_type = ET_EXEC;
  h->e_machine = EM_X86_64;
  h->e_version = EV_CURRENT;
  h->e_ehsize = cls->sizeof_ehdr;
  h->e_phentsize = cls->sizeof_phdr;
  h->e_shentsize = cls->sizeof_shdr;
  h->e_phoff = segments != 0 ? phoff : 0;
  // The real counts go into the in-memory header, even those too large for the 16-bit fields of
  // the file. The class's writer moves the excess to section 0.
  h->e_phnum = segments;
  h->e_shoff = shoff;
  h->e_shnum = sections;
  h->e_shstrndx = sections - 1;

  std::vector<Elf_Internal_Shdr> shdrs(sections);
  std::vector<Elf_Internal_Shdr *> pointers(sections);
  for (uint32_t i = 0; i < sections; ++i) {
    shdrs[i] = Elf_Internal_Shdr{};
    // Section 0 stays entirely zero, so anything found in it later was put there by the writer.
    // The others keep size 0 and merely share the offset of the name table.
    if (i != 0) {
      shdrs[i].sh_name = 1;
      shdrs[i].sh_type = type;
      shdrs[i].sh_offset = file_ptr(names_at);
    }
    pointers[i] = &shdrs[i];
  }
  Elf_Internal_Shdr &strtab = shdrs[sections - 1];
  strtab.sh_name = 4;
  strtab.sh_type = SHT_STRTAB;
  strtab.sh_offset = file_ptr(names_at);
  strtab.sh_size = sizeof names;
  // The library borrows pointers to local vectors here. They are cleared again before the file is
  // closed, because the vectors die with this function and the library must not use or release
  // them.
  tdata->section_headers = pointers.data();
  tdata->num_sections = sections;

  std::vector<Elf_Internal_Phdr> phdrs(segments);
  // Leaves room for the file header, which is written last. The program headers need no seek of
  // their own, since phoff is exactly where the names end.
  EXPECT_EQ(zorv_seek(out, file_ptr(names_at), SEEK_SET), 0);
  EXPECT_EQ(zorv_write(names, sizeof names, out), sizeof names);
  EXPECT_EQ(cls->write_out_phdrs(out, phdrs.data(), segments), 0);
  EXPECT_TRUE(cls->write_shdrs_and_ehdr(out));
  // What could not be said in the file header is now in section 0.
  EXPECT_EQ(shdrs[0].sh_size, sections >= 0xff00 ? sections : 0);
  // The limits differ: section numbers move to section 0 from 0xff00 on, but the segment count
  // only from 0xffff, the value that itself marks an overflow. With 70000 of each, section 0 holds
  // size 70000, link 69999 and info 70000; with 5 and 2 all three stay 0.
  EXPECT_EQ(shdrs[0].sh_link, sections - 1 >= 0xff00 ? sections - 1 : 0);
  EXPECT_EQ(shdrs[0].sh_info, segments >= 0xffff ? segments : 0);
  tdata->section_headers = nullptr;
  tdata->num_sections = 0;
  // Everything is written: close without the writer of whole files.
  out->flags &= ~FILE_EXEC;
  EXPECT_TRUE(zorv_close_all_done(out));
  return path;
}

TEST(ElfRecognition, ExtendedCountsAreWrittenToAndReadFromSectionZero) {
  temp_dir dir;
  for (const zorv_target *target : {&elf64_le_vec, &elf32_be_vec}) {
    SCOPED_TRACE(target->name);
    // String tables without a symbol table: each is looked for among the
    // headers that name it, which must not mean going through all of them.
    std::string path = write_many(dir, target, 70000, 70000, SHT_STRTAB);
    // When the tool is present, an independent reader confirms what is in the file: e_shnum 0 and
    // the index 65535 are the raw markers, with the real values from section 0 in parentheses.
    if (have_tool("llvm-readelf-19")) {
      std::string header = run("llvm-readelf-19 -h " + path + " 2>&1").output;
      EXPECT_NE(header.find("Number of section headers:         0 (70000)"), std::string::npos)
          << header;
      EXPECT_NE(header.find("Section header string table index: 65535 (69999)"), std::string::npos)
          << header;
      EXPECT_NE(header.find("Number of program headers:         65535"), std::string::npos)
          << header;
    }

    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    elf_object_data *tdata = elf_tdata(f.get());
    EXPECT_EQ(tdata->elf_header.e_shnum, 70000u);
    EXPECT_EQ(tdata->num_sections, 70000u);
    EXPECT_EQ(tdata->elf_header.e_shstrndx, 69999u);
    EXPECT_EQ(tdata->elf_header.e_phnum, 70000u);
    // Of the 70000 headers, section 0 and the section-name table at 69999 do not become sections,
    // so 69998 remain and the last ".s" has index 69998.
    EXPECT_EQ(zorv_count_sections(f.get()), 69998u);
    EXPECT_STREQ(zorv_elf_index_to_section(f.get(), 69998)->name, ".s");
    EXPECT_EQ(tdata->section_headers[69999], &tdata->shstrtab_hdr);

    // PN_XNUM with no count in section 0 stays PN_XNUM.
    patchable p{read_file(path)};
    bool big = zorv_header_big_endian(f.get());
    bool is64 = target == &elf64_le_vec;
    // Position and width of e_shoff depend on the class: 8 bytes at 40 in ELF64, 4 bytes at 32 in
    // ELF32. The sh_info offset on the next line differs for the same reason, 44 against 28.
    uint64_t shoff = p.get(is64 ? 40 : 32, is64 ? 8 : 4, big);
    p.put(size_t(shoff) + (is64 ? 44 : 28), 0, 4, big); // sh_info of section 0
    file_handle g = open_object(dir.write("xnum.o", p.bytes));
    ASSERT_NE(g, nullptr);
    // The marker is then taken as a literal count of 65535. That still fits, because the file
    // really contains 70000 program headers.
    EXPECT_EQ(elf_tdata(g.get())->elf_header.e_phnum, 0xffffu);
  }
}

// The counterpart with 5 sections and 2 segments: both counts must come from the file header, with
// the size in section 0 left at 0.
TEST(ElfRecognition, SmallCountsStayInTheFileHeader) {
  temp_dir dir;
  std::string path = write_many(dir, &elf64_be_vec, 5, 2);
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(elf_tdata(f.get())->elf_header.e_shnum, 5u);
  EXPECT_EQ(elf_tdata(f.get())->elf_header.e_phnum, 2u);
  EXPECT_EQ(elf_tdata(f.get())->section_headers[0]->sh_size, 0u);
}

// ---------------------------------------------------------------------------
// Warnings

TEST(ElfRecognition, HeaderWarningsArePrintedOncePerFile) {
  temp_dir dir;
  patchable base{from_yaml(dir, base_yaml)};
  uint64_t shoff = base.get(at_shoff, 8, false);
  auto put_shdr = [&](patchable &p, uint64_t index, size_t field, uint64_t value, int width) {
    p.put(size_t(shoff + index * 64 + field), value, width, false);
  };

  struct row {
    const char *what;
    std::function<void(patchable &)> patch;
    std::vector<std::string> messages; // what follows "warning: <file> "
    bool sections;                     // sections were made
  } rows[] = {
      {"corrupt string table index",
       [&](patchable &p) { p.put(at_shstrndx, 1, 2, false); },
       {"has a corrupt string table index"},
       false},
      {"a section past the end",
       [&](patchable &p) { put_shdr(p, 1, 32, 0x10000, 8); },
       {"has a section extending past end of file"},
       true},
      {"two sections past the end, then a corrupt index",
       [&](patchable &p) {
         // Field 24 is sh_offset and 32 is sh_size, so one section starts past the end and the
         // other runs past it. Three things are wrong, yet one message is expected: the first
         // warning silences both the second section and the corrupt index. The index still takes
         // effect, so no sections are made.
         put_shdr(p, 1, 24, 0x10000, 8);
         put_shdr(p, 2, 32, 0x10000, 8);
         p.put(at_shstrndx, 1, 2, false);
       },
       {"has a section extending past end of file"},
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    patchable p = base;
    r.patch(p);
    std::string path = dir.write("w.o", p.bytes);
    // Set up before the file is opened, so that warnings given during recognition are collected.
    message_capture capture;
    file_handle f = open_for_reading(path);
    bool recognised = check_object(f.get(), &elf64_le_vec);
    EXPECT_TRUE(recognised);
    std::vector<std::string> want;
    for (const std::string &m : r.messages)
      want.push_back("warning: " + path + " " + m);
    // Comparing whole lists checks number, order and text together, so a warning printed twice
    // fails as surely as a missing one.
    EXPECT_EQ(capture.messages(), want);
    EXPECT_EQ(f->sections != nullptr, r.sections);
    // A string table index that names a section of another type is reset to 0. Without names no
    // sections are made, but the file is still recognised.
    if (!r.sections) EXPECT_EQ(elf_tdata(f.get())->elf_header.e_shstrndx, 0u);
    // The headers are still read.
    EXPECT_EQ(elf_tdata(f.get())->num_sections, base.get(at_shnum, 2, false));
  }
}

// ---------------------------------------------------------------------------
// Program headers

const char *const exec_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_X86_64
  Entry: 0x401000
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x401000
    Offset: 0x1000
    AddressAlign: 16
    Content: "00112233445566778899aabbccddeeff"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x402000
    Offset: 0x3000
    AddressAlign: 8
    Content: "0102030405060708"
  - Name: .bss
    Type: SHT_NOBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x402008
    Size: 0x10
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_X ]
    VAddr: 0x401000
    PAddr: PADDR1
    Align: ALIGN1
    FirstSec: .text
    LastSec: .text
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W ]
    VAddr: 0x402000
    PAddr: PADDR2
    Align: 0x1000
    FirstSec: .data
    LastSec: .bss
)";

// Fills the three placeholders in the YAML before conversion. Each is six characters long and
// occurs once, and the replacement may have any length, since the text has not yet been turned
// into a file.
std::string exec_file(const temp_dir &dir, const char *paddr1, const char *paddr2,
                      const char *align1) {
  std::string yaml = exec_yaml;
  yaml.replace(yaml.find("PADDR1"), 6, paddr1);
  yaml.replace(yaml.find("PADDR2"), 6, paddr2);
  yaml.replace(yaml.find("ALIGN1"), 6, align1);
  return dir.write("exec.o", from_yaml(dir, yaml));
}

TEST(ElfRecognition, ProgramHeadersGiveLoadAddressesAndFlags) {
  temp_dir dir;
  // A load address is the segment's physical address plus the section's distance from the
  // segment's start: .bss gets 0x8001000 + (0x402008 - 0x402000) = 0x8001008. When all physical
  // addresses are 0, load addresses equal the virtual ones. The alignment 0x3000 is read back as
  // 0x1000, its lowest set bit, with a warning.
  struct row {
    const char *what;
    const char *paddr1, *paddr2, *align1;
    zorv_vma text_lma, data_lma, bss_lma;
    uint64_t align_read;
    bool warned;
  } rows[] = {
      {"load addresses", "0x8000000", "0x8001000", "0x1000", 0x8000000, 0x8001000, 0x8001008,
       0x1000, false},
      {"no physical addresses", "0", "0", "0x1000", 0x401000, 0x402000, 0x402008, 0x1000, false},
      {"alignment not a power of two", "0", "0", "0x3000", 0x401000, 0x402000, 0x402008, 0x1000,
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string path = exec_file(dir, r.paddr1, r.paddr2, r.align1);
    message_capture capture;
    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->flags & (FILE_EXEC | FILE_DYNAMIC | FILE_D_PAGED), FILE_EXEC | FILE_D_PAGED);
    EXPECT_EQ(f->start_address, 0x401000u);
    std::map<std::string, asection *> s = sections_by_name(f.get());
    EXPECT_EQ(s[".text"]->lma, r.text_lma);
    EXPECT_EQ(s[".data"]->lma, r.data_lma);
    EXPECT_EQ(s[".bss"]->lma, r.bss_lma);
    EXPECT_EQ(elf_tdata(f.get())->program_headers[0].p_align, r.align_read);
    std::vector<std::string> want;
    if (r.warned)
      want.push_back("warning: " + path + " has a program header with invalid alignment");
    EXPECT_EQ(capture.messages(), want);
  }
}

TEST(ElfRecognition, PagingNeedsSectionsAtTheirPageOffsets) {
  temp_dir dir;
  std::string path = exec_file(dir, "0", "0", "0x1000");
  // The flag needs file offset and address to agree modulo the page size. At 0x10000, .text still
  // agrees, with 0x1000 on both sides, but .data has 0x3000 against 0x2000, so .data alone clears
  // the flag. At 0x1000 both sections leave remainder 0.
  for (uint64_t page : {uint64_t(1), uint64_t(0x1000), uint64_t(0x10000)}) {
    SCOPED_TRACE(page);
    test_target t(elf64_le_vec);
    t.backend.min_page_size = page;
    file_handle f = open_for_reading(path);
    ASSERT_TRUE(check_object(f.get(), &t.target));
    // .text is at file offset 0x1000 for 0x401000, .data at 0x3000 for 0x402000.
    EXPECT_EQ((f->flags & FILE_D_PAGED) != 0, page <= 0x1000);
  }
}

TEST(ElfRecognition, FilesWithoutSectionHeaders) {
  temp_dir dir;
  // The sections are described only so that yaml2obj lays out their bytes and the segments around
  // them. The three zero overrides in the file header hide the section table, leaving the program
  // headers as the way into the file.
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_DYN
  Machine: EM_X86_64
  EShOff: 0
  EShNum: 0
  EShStrNdx: 0
Sections:
  - Name: .hash
    Type: SHT_HASH
    Flags: [ SHF_ALLOC ]
    Address: 0x1000
    AddressAlign: 0x10
    Content: "010000000000000000000000"
  - Name: .dynstr
    Type: SHT_STRTAB
    Flags: [ SHF_ALLOC ]
    Address: 0x1010
    AddressAlign: 0x10
    Content: "00"
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x1020
    AddressAlign: 0x10
    Entries:
      - Tag: DT_HASH
        Value: 0x1000
      - Tag: DT_STRTAB
        Value: 0x1010
      - Tag: DT_SYMTAB
        Value: 0x1010
      - Tag: DT_STRSZ
        Value: 1
      - Tag: DT_NULL
        Value: 0
ProgramHeaders:
  - Type: PT_LOAD
    VAddr: 0x1000
    FirstSec: .hash
    LastSec: .dynamic
  - Type: PT_DYNAMIC
    VAddr: 0x1020
    FirstSec: .dynamic
    LastSec: .dynamic
)";
  std::string path = dir.write("dyn.so", from_yaml(dir, yaml));
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(f->flags & (FILE_DYNAMIC | FILE_D_PAGED), FILE_DYNAMIC | FILE_D_PAGED);
  // No header table and no sections are made, yet the file is recognised and its two program
  // headers are counted.
  EXPECT_EQ(elf_tdata(f.get())->section_headers, nullptr);
  EXPECT_EQ(elf_tdata(f.get())->elf_header.e_phnum, 2u);
  EXPECT_EQ(f->sections, nullptr);
}

// ---------------------------------------------------------------------------
// Damaged files

// Every prefix of a real object: recognised or refused with the library's
// error, never read beyond what is there.
TEST(ElfRecognition, TruncatedFilesAreRefusedCleanly) {
  if (!have_tool("clang-19")) GTEST_SKIP();
  temp_dir dir;
  // Collects the warnings that damaged files cause, so they do not clutter the test output.
  message_capture quiet;
  for (int bits : {64, 32}) {
    // The second argument pairs the classes with byte orders: the 64-bit object is little-endian,
    // the 32-bit one big-endian.
    std::string whole = read_file(compile(dir, bits, bits == 32));
    size_t step = 1;
    for (size_t size = 0; size < whole.size(); size += step) {
      // Sizes 0 to 257 are tried one by one, which covers every cut inside the file header. After
      // that the step of 37 keeps the number of files down: 294, 331 and so on. The complete file
      // is not among them.
      if (size > 256) step = 37;
      std::string path = dir.write("cut.o", whole.substr(0, size));
      file_handle f = open_for_reading(path);
      ASSERT_NE(f, nullptr);
      if (!zorv_check_format(f.get(), zorv_object))
        EXPECT_EQ(zorv_get_error(), zorv_error_file_not_recognized) << size;
    }
  }
}

// Bytes of the header and section table changed one at a time to values
// that make sizes and offsets large or odd.
TEST(ElfRecognition, CorruptedHeadersAreRefusedCleanly) {
  temp_dir dir;
  message_capture quiet;
  patchable base{from_yaml(dir, base_yaml)};
  uint64_t shoff = base.get(at_shoff, 8, false);
  uint64_t end = shoff + base.get(at_shnum, 2, false) * 64;
  const uint8_t values[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
  for (size_t at = 16; at < end; ++at) {
    // Offsets 16 to 63 cover the file header after its identification bytes. At 64 the index jumps
    // to the section table, whose first byte is tested in this same pass.
    if (at == 64) at = size_t(shoff); // skip the contents
    for (uint8_t v : values) {
      patchable p = base;
      p.bytes[at] = char(v);
      std::string path = dir.write("bad.o", p.bytes);
      file_handle f = open_for_reading(path);
      ASSERT_NE(f, nullptr);
      // The result is ignored on purpose: some changes leave the file valid, for instance when the
      // new value equals the old byte. What matters is that the check returns at all without
      // reading out of bounds, which a memory checker would report.
      check_object(f.get(), &elf64_le_vec);
    }
  }
}

} // namespace
