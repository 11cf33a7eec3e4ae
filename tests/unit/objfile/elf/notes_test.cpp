// ELF notes, sections made from segments, core files and images of loaded
// files: build-id and probe notes of objects, the note parser's limits,
// core files described to yaml2obj or made by hand (with more program
// headers than the file header can count, with the executable's headers in
// a segment), damaged cores, and an executable read back from "memory".
#include "elf_fixture.h"

#include "objfile/elf/elf-properties.h"

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

using namespace elf_fixture;

// Gives the build-id as lower-case hex, two digits a byte, so the bytes be ef read "beef". A
// missing build-id gives "", which lets tests compare the absent case like any other value.
std::string build_id_of(const zorv *zfile) {
  if (zfile->build_id == nullptr) return "";
  std::string hex;
  // Room for two hex digits and the terminating NUL.
  char buf[3];
  for (zorv_size_type i = 0; i < zfile->build_id->size; ++i) {
    snprintf(buf, sizeof buf, "%02x", zfile->build_id->data[i]);
    hex += buf;
  }
  return hex;
}

// An object of the given class and byte order with the given extra sections.
std::string object_yaml(int bits, bool big, const std::string &sections) {
  // `sections` is pasted in unchanged after "Sections:", so it must already have the two-space
  // indent of the list items; an empty string adds no section of its own.
  return std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS") + std::to_string(bits) +
         "\n  Data:  ELFDATA2" + (big ? "MSB" : "LSB") +
         "\n  Type:  ET_REL\n  Machine: EM_RISCV\nSections:\n" + sections;
}

// ---------------------------------------------------------------------------
// Notes of objects

TEST(ElfNotes, BuildIdAndProbeNotesOfObjects) {
  // The first two build-id entries are near misses: name GNU with type 1, and type 3 (the value of
  // NT_GNU_BUILD_ID) with name XYZ. Each has one half of the right pair, so a reader that checks
  // just the name or just the type could pick up ffff or eeee. In the same way the stapsdt note of
  // type 1 must not appear among the probes.
  const std::string sections = R"(  - Name: .note.gnu.build-id
    Type: SHT_NOTE
    Flags: [ SHF_ALLOC ]
    AddressAlign: 4
    Notes:
      - Name: GNU
        Type: 1
        Desc: ffff
      - Name: XYZ
        Type: 3
        Desc: eeee
      - Name: GNU
        Type: NT_GNU_BUILD_ID
        Desc: 0123456789abcdef0123
  - Name: .note.stapsdt
    Type: SHT_NOTE
    AddressAlign: 4
    Notes:
      - Name: stapsdt
        Type: 3
        Desc: 0a0b0c
      - Name: stapsdt
        Type: 1
        Desc: 99
      - Name: stapsdt
        Type: 3
        Desc: 0d0e
)";
  temp_dir dir;
  for (int bits : {64, 32})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (big ? " big" : " little"));
      file_handle f =
          open_object(dir.write("n.o", from_yaml(dir, object_yaml(bits, big, sections))));
      ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
      EXPECT_EQ(build_id_of(f.get()), "0123456789abcdef0123");
      // Probes, the last one first.
      std::vector<std::string> probes;
      // Each probe is copied with its explicit size, because the descriptor bytes are binary data
      // and not a C string.
      for (elf_sdt_note *n = elf_tdata(f.get())->sdt_notes; n != nullptr; n = n->next)
        probes.emplace_back(reinterpret_cast<char *>(n->data), size_t(n->size));
      EXPECT_EQ(probes, (std::vector<std::string>{"\x0d\x0e", "\x0a\x0b\x0c"}));
    }
}

// A property note goes to the property reader: the object's list holds it.
TEST(ElfNotes, PropertyNotesOfObjects) {
  temp_dir dir;
  // Read in little-endian words, the descriptor is type 0xb0008000, data size 4, value 1 and four
  // bytes of padding up to the 8-byte alignment. These are the numbers checked on the list entry
  // below.
  const char *sections = R"(  - Name: .note.gnu.property
    Type: SHT_NOTE
    Flags: [ SHF_ALLOC ]
    AddressAlign: 8
    Notes:
      - Name: GNU
        Type: NT_GNU_PROPERTY_TYPE_0
        Desc: 008000b0040000000100000000000000
)";
  file_handle f = open_object(dir.write("p.o", from_yaml(dir, object_yaml(64, false, sections))));
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  const elf_property_list *list = elf_tdata(f.get())->properties;
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->property.pr_type, 0xb0008000u);
  EXPECT_EQ(list->property.number, 1u);
  EXPECT_EQ(list->next, nullptr);
}

// A note section the parser refuses does not stop the object being read.
TEST(ElfNotes, UnparsableNoteSectionLeavesTheObjectReadable) {
  temp_dir dir;
  // Alignment 16 is what makes the parser refuse this section; the note itself is well formed.
  // Opening must still succeed, with the section present and no build-id recorded.
  const char *sections = R"(  - Name: .note.gnu.build-id
    Type: SHT_NOTE
    AddressAlign: 16
    Notes:
      - Name: GNU
        Type: NT_GNU_BUILD_ID
        Desc: 0123
)";
  file_handle f = open_object(dir.write("n.o", from_yaml(dir, object_yaml(64, false, sections))));
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(f->build_id, nullptr);
  EXPECT_NE(zorv_get_section_by_name(f.get(), ".note.gnu.build-id"), nullptr);
}

// A buffer of notes in little-endian order.
struct note_bytes {
  std::string bytes;
  // Appends the low byte first, whatever the host's byte order: word(4) adds 04 00 00 00. The
  // setters return the object itself so that a note can be built in one chain.
  note_bytes &word(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes += char(v >> (8 * i));
    return *this;
  }
  // Appends exactly the bytes of `s`, with no terminator or padding. A name that needs its NUL
  // must come as a std::string built with a length, as in std::string("GNU", 4); a plain "GNU"
  // adds three bytes.
  note_bytes &raw(const std::string &s) {
    bytes += s;
    return *this;
  }
  // Pads relative to the start of the buffer, not of the current note, and adds nothing when the
  // size is already a multiple. `align` must not be zero.
  note_bytes &pad(size_t align) {
    while (bytes.size() % align != 0)
      bytes += '\0';
    return *this;
  }
};

TEST(ElfNotes, ParserLimits) {
  temp_dir dir;
  file_handle f = open_object(dir.write("n.o", from_yaml(dir, object_yaml(64, false, ""))));
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  zorv *zfile = f.get();

  // Makes the first 16 bytes of a build-id note: three words and "GNU" with its NUL, which leaves
  // the descriptor aligned for both 4 and 8. The descriptor's size is recorded but its bytes are
  // left to the caller, so a row can supply fewer than it claims. The chain ends in a reference to
  // a temporary, but the deduced return type is a value, so the result is copied out before the
  // temporary dies.
  auto gnu_build_id = [](const std::string &desc) {
    return note_bytes().word(4).word(uint32_t(desc.size())).word(3).raw(std::string("GNU", 4));
  };
  // `result` and `build_id` are separate expectations, because a failed parse can still leave a
  // build-id behind and a successful one need not find any.
  struct row {
    const char *what;
    std::string bytes;
    size_t align;
    bool result;
    std::string build_id;
  };
  // In the alignment 8 row the name ends at 17, the descriptor sits at 24 and the build-id note
  // starts at 32; reading it with the wrong padding would miss that note. The short tail is 11
  // bytes, one less than the three header words. In the row with a later bad note, the first note
  // takes 20 bytes and sets "77" before the claimed name size of 200 fails the parse, and that
  // build-id stays. A name size of 3 parses, but does not count as the name GNU.
  const row rows[] = {
      {"alignment 2 counts as 4", gnu_build_id("\x12\x34").raw("\x12\x34").pad(4).bytes, 2, true,
       "1234"},
      {"alignment 16", gnu_build_id("\x12\x34").raw("\x12\x34").pad(4).bytes, 16, false, ""},
      // With 8: the descriptor of a 5-byte name starts at 24, not 20.
      {"alignment 8",
       note_bytes()
               .word(5)
               .word(1)
               .word(3)
               .raw(std::string("GNUx", 5))
               .pad(8)
               .raw("\x01")
               .pad(8)
               .bytes +
           gnu_build_id("\xab").raw("\xab").bytes,
       8, true, "ab"},
      {"a short tail is ignored", gnu_build_id("\x56").raw("\x56").pad(4).raw("12345678901").bytes,
       4, true, "56"},
      {"name longer than the buffer", note_bytes().word(100).word(0).word(3).raw("GNU").bytes, 4,
       false, ""},
      {"descriptor longer than the buffer", gnu_build_id("\x01\x02\x03\x04").raw("\x01").bytes, 4,
       false, ""},
      {"empty build-id", gnu_build_id("").bytes, 4, false, ""},
      {"a later bad note after a good one",
       gnu_build_id("\x77").raw("\x77").pad(4).word(200).word(0).word(0).bytes, 4, false, "77"},
      {"name GNU without its NUL",
       note_bytes().word(3).word(1).word(3).raw("GNU").pad(4).raw("\x99").pad(4).bytes, 4, true,
       ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The rows share one open file, so the build-id of the row before must be dropped or it would
    // show up in rows that expect none.
    zfile->build_id = nullptr;
    // The rows are const, so the parser gets a modifiable copy of the bytes.
    std::string copy = r.bytes;
    EXPECT_EQ(zorv_elf_parse_notes(zfile, copy.data(), copy.size(), 0x100, r.align), r.result);
    EXPECT_EQ(build_id_of(zfile), r.build_id);
  }

  // Neither an object nor a core: the first well-formed note ends the parse.
  std::string later_bad = gnu_build_id("\x77").raw("\x77").pad(4).word(200).word(0).word(0).bytes;
  // The same bytes failed above with build-id "77" while the format was object. Here success
  // without a build-id shows that the first note was not recorded and the bad second one was not
  // reached.
  zfile->format = zorv_unknown;
  zfile->build_id = nullptr;
  EXPECT_TRUE(zorv_elf_parse_notes(zfile, later_bad.data(), later_bad.size(), 0, 4));
  EXPECT_EQ(zfile->build_id, nullptr);
  // Put back the format the file was opened with before its handle goes away.
  zfile->format = zorv_object;
}

TEST(ElfNotes, ReadingNotesFromTheFile) {
  temp_dir dir;
  std::string notes =
      note_bytes().word(4).word(2).word(3).raw(std::string("GNU", 4)).raw("\xbe\xef").pad(4).bytes;
  std::string object = from_yaml(dir, object_yaml(64, false, ""));
  // The notes are appended after the finished object, so no section header describes them. Opening
  // the file therefore finds no build-id, and whatever appears later comes from the explicit
  // reads.
  size_t at = object.size();
  file_handle f = open_object(dir.write("n.o", object + notes));
  ASSERT_NE(f, nullptr);
  zorv *zfile = f.get();
  EXPECT_TRUE(zorv_elf_read_notes(zfile, file_ptr(at), 0, 4)); // nothing to read
  // A size with all bits set is accepted as nothing to read, like zero: adding one to it for a
  // terminator would wrap to 0.
  EXPECT_TRUE(zorv_elf_read_notes(zfile, file_ptr(at), ~zorv_size_type(0), 4));
  EXPECT_EQ(zfile->build_id, nullptr);
  zorv_clear_error();
  // One byte more than the whole file holds, so the size is too large from any starting offset.
  EXPECT_FALSE(zorv_elf_read_notes(zfile, file_ptr(at), object.size() + notes.size() + 1, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  // The true size is 20 bytes: 12 of header, 4 of name, 2 of descriptor and 2 of padding.
  EXPECT_TRUE(zorv_elf_read_notes(zfile, file_ptr(at), notes.size(), 4));
  EXPECT_EQ(build_id_of(zfile), "beef");
}

// ---------------------------------------------------------------------------
// Core files

file_handle open_core(const std::string &path) {
  // Gives null both when the file can't be opened and when it is not recognised as a core. The
  // library's error outlives the handle dropped on the second path, and callers read it after a
  // null result.
  file_handle f = open_for_reading(path);
  if (f == nullptr) return f;
  if (!zorv_check_format(f.get(), zorv_core)) return nullptr;
  return f;
}

// There is no section header table, so sections can come only from the six segments, numbered 0 to
// 5. The two notes take 24 bytes each, which makes note0 0x30 bytes long. Other tests patch this
// file by offset and rely on the order here: the PT_NOTE header comes first, at 64, and the first
// PT_LOAD follows at 120.
const char *const core_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_CORE
  Machine: EM_RISCV
  Entry: 0x1234
Sections:
  - Type: SectionHeaderTable
    NoHeaders: true
  - Name: .note
    Type: SHT_NOTE
    AddressAlign: 4
    Notes:
      - Name: GNU
        Type: 3
        Desc: 0102030405060708
      - Name: CORE
        Type: 1
        Desc: 00000000
  - Type: Fill
    Name: data
    Pattern: "aa"
    Size: 0x100
  - Type: Fill
    Name: tls
    Pattern: "bb"
    Size: 0x10
ProgramHeaders:
  - Type: PT_NOTE
    Align: 4
    FirstSec: .note
    LastSec: .note
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W ]
    VAddr: 0x10000
    PAddr: 0x20000
    Align: 0x1000
    MemSize: 0x300
    FirstSec: data
    LastSec: data
  - Type: PT_LOAD
    Flags: [ PF_R, PF_X ]
    VAddr: 0x30008
    Align: 0x1000
    MemSize: 0x1000
  - Type: PT_GNU_STACK
    Flags: [ PF_R, PF_W ]
  - Type: PT_TLS
    Flags: [ PF_R ]
    VAddr: 0x40000
    Align: 8
    FirstSec: tls
    LastSec: tls
  - Type: PT_LOAD
    Flags: [ PF_R ]
    VAddr: 0x50000
    Align: 0x10
    MemSize: 0x20
)";

TEST(ElfCore, SegmentsBecomeSections) {
  temp_dir dir;
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big" : "little");
    std::string yaml = core_yaml;
    if (big) yaml.replace(yaml.find("ELFDATA2LSB"), 11, "ELFDATA2MSB");
    std::string path = dir.write("c.core", from_yaml(dir, yaml));
    file_handle f = open_core(path);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    zorv *zfile = f.get();
    EXPECT_EQ(zfile->format, zorv_core);
    EXPECT_EQ(zfile->start_address, 0x1234u);
    EXPECT_EQ(elf_tdata(zfile)->elf_header.e_phnum, 6u);
    EXPECT_EQ(build_id_of(zfile), "0102030405060708");

    struct expected_section {
      const char *name;
      zorv_vma vma, lma;
      zorv_size_type size;
      flagword flags;
      unsigned align_power;
    };
    // The tool that builds the file chooses where the fill data lands, so the offset is read back
    // from the header of segment 1.
    const uint64_t data_at = elf_tdata(zfile)->program_headers[1].p_offset;
    // A name is a prefix for the segment's type and the segment's index. Segment 1 has 0x100 bytes
    // in the file and 0x300 in memory, so it splits: load1a has the contents, and load1b is the
    // remaining 0x200 with no contents or load flag. Segments 2 and 5 have no file bytes and need
    // no suffix. Alignment is the lower of the segment's own and the address's lowest set bit:
    // 0x10100 gives 2^8 and 0x30008 gives 2^3, while 0x50000 would allow 2^16 but is held to the
    // segment's 0x10.
    const expected_section want[] = {
        {"note0", 0, 0, 0x30, SEC_HAS_CONTENTS | SEC_READONLY, 2},
        {"load1a", 0x10000, 0x20000, 0x100, SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD, 12},
        {"load1b", 0x10100, 0x20100, 0x200, SEC_ALLOC, 8}, // what its address allows
        {"load2", 0x30008, 0x30008, 0x1000, SEC_ALLOC | SEC_CODE | SEC_READONLY, 3},
        {"proc4", 0x40000, 0x40000, 0x10, SEC_HAS_CONTENTS | SEC_READONLY, 3},
        {"load5", 0x50000, 0x50000, 0x20, SEC_ALLOC | SEC_READONLY,
         4}, // no more than the segment's
    };
    std::vector<asection *> got;
    for (asection *s = zfile->sections; s != nullptr; s = s->next)
      got.push_back(s);
    ASSERT_EQ(got.size(), std::size(want)); // nothing for the empty stack segment
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_STREQ(got[i]->name, want[i].name);
      EXPECT_EQ(got[i]->vma, want[i].vma);
      EXPECT_EQ(got[i]->lma, want[i].lma);
      EXPECT_EQ(got[i]->size, want[i].size);
      EXPECT_EQ(got[i]->flags, want[i].flags);
      EXPECT_EQ(got[i]->alignment_power, want[i].align_power);
    }
    EXPECT_EQ(uint64_t(got[1]->filepos), data_at);
    // The part without contents still gets a file position, directly after the 0x100 bytes of the
    // first part.
    EXPECT_EQ(uint64_t(got[2]->filepos), data_at + 0x100);
    zorv_byte byte = 0;
    // Offset 0xff is the last byte of load1a; reading the fill pattern there ties the section's
    // position and size to the real data.
    ASSERT_TRUE(zorv_get_section_contents(zfile, got[1], &byte, 0xff, 1));
    EXPECT_EQ(byte, 0xaa);

    // What the process-status notes would fill stays empty.
    EXPECT_EQ(zorv_core_file_failing_signal(zfile), 0);
    EXPECT_EQ(zorv_core_file_pid(zfile), 0);
    EXPECT_EQ(zorv_core_file_failing_command(zfile), nullptr);
    // The fields are set by hand to show that the accessors report what the core data holds. The
    // cast is needed because `command` points to non-const characters, though the literal is not
    // written to here.
    elf_tdata(zfile)->core->signal = 11;
    elf_tdata(zfile)->core->pid = 42;
    elf_tdata(zfile)->core->command = const_cast<char *>("prog -x");
    EXPECT_EQ(zorv_core_file_failing_signal(zfile), 11);
    EXPECT_EQ(zorv_core_file_pid(zfile), 42);
    EXPECT_STREQ(zorv_core_file_failing_command(zfile), "prog -x");
  }
}

// An ELF64 little-endian core file made by hand: the file header, then the
// program headers at `phoff`, then whatever the test puts after them.
struct hand_core {
  patchable file;
  // Zero filling means that any field not set later reads as zero; untouched program headers are
  // then PT_NULL entries. `size` must cover every header and segment the test writes.
  explicit hand_core(size_t size) { file.bytes.assign(size, '\0'); }
  // `phnum_field` goes into the 16-bit count as given, so a caller can pass PN_XNUM instead of a
  // real count. A nonzero `shoff` also sets the section count to 1, which makes section 0
  // readable; with zero the file has no section headers.
  void header(uint32_t phnum_field, uint64_t phoff, uint64_t shoff) {
    // After the magic, 2 selects the 64-bit class and the first 1 little-endian data, matching the
    // 8-byte fields and the `false` byte-order argument used below.
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    memcpy(file.bytes.data(), ident, sizeof ident);
    file.put(16, ET_CORE, 2, false);
    file.put(18, EM_RISCV, 2, false);
    file.put(20, 1, 4, false);
    file.put(32, phoff, 8, false);
    file.put(40, shoff, 8, false);
    file.put(52, 64, 2, false);
    file.put(54, 56, 2, false);
    file.put(56, phnum_field, 2, false);
    file.put(58, 64, 2, false);
    file.put(60, shoff != 0 ? 1 : 0, 2, false);
  }
  // Writes entry `index` of a table of 56-byte headers at `phoff`. The physical address is set
  // equal to the virtual one, the segment is readable only and its alignment is 1.
  void phdr(uint64_t phoff, uint32_t index, uint32_t type, uint64_t offset, uint64_t vaddr,
            uint64_t filesz, uint64_t memsz) {
    size_t at = size_t(phoff + 56 * index);
    file.put(at, type, 4, false);
    file.put(at + 4, PF_R, 4, false);
    file.put(at + 8, offset, 8, false);
    file.put(at + 16, vaddr, 8, false);
    file.put(at + 24, vaddr, 8, false);
    file.put(at + 32, filesz, 8, false);
    file.put(at + 40, memsz, 8, false);
    file.put(at + 48, 1, 8, false);
  }
};

// More program headers than the file header's 16 bits count: the count is
// in section 0's sh_info.
TEST(ElfCore, ProgramHeaderCountInSectionZero) {
  temp_dir dir;
  // 70000 is above 65535, so it can't be stored in the file header. The single section header
  // fills 64 to 127, the program headers start at 128 and take 3920000 bytes, and the segment's
  // 0x40 bytes come last.
  const uint32_t count = 70000;
  const uint64_t shoff = 64, phoff = 128;
  hand_core core(size_t(phoff + 56ull * count + 0x40));
  core.header(PN_XNUM, phoff, shoff);
  core.file.put(size_t(shoff + 44), count, 4, false); // sh_info
  // Only the last entry is filled in; the 69999 before it stay PT_NULL and make no sections. A
  // section named load69999 therefore proves that the full count was used. Equal file and memory
  // sizes keep it in one piece, without a suffix.
  core.phdr(phoff, count - 1, PT_LOAD, phoff + 56ull * count, 0x5000, 0x40, 0x40);
  file_handle f = open_core(dir.write("many.core", core.file.bytes));
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(elf_tdata(f.get())->elf_header.e_phnum, count);
  ASSERT_NE(f->sections, nullptr);
  EXPECT_STREQ(f->sections->name, "load69999");
  EXPECT_EQ(f->sections->next, nullptr);
}

TEST(ElfCore, DamagedCores) {
  temp_dir dir;
  std::string good = from_yaml(dir, core_yaml);
  // `error` is compared only when the file is refused. `message` is a format that takes the file's
  // path, and null means that no message may be printed at all.
  struct row {
    const char *what;
    std::function<void(patchable &)> damage;
    bool recognised;
    zorv_error_type error;
    const char *message;
  };
  // Offsets below 64 are in the file header: 16 is the type, 32 the program header offset, 54
  // their entry size and 56 their count. With a count of 1000 the table would end at 64 + 56000 =
  // 56064. 64 + 56 + 32 is the file size of the second program header, the first PT_LOAD. The last
  // row reads the note segment's offset from 64 + 8 and overwrites the first note's name size
  // there with 0x1000, far more than the segment's 0x30 bytes.
  const row rows[] = {
      {"as made", [](patchable &) {}, true, zorv_error_none, nullptr},
      {"program header size", [](patchable &p) { p.put(54, 32, 2, false); }, false,
       zorv_error_file_not_recognized, nullptr},
      {"no program headers offset", [](patchable &p) { p.put(32, 0, 8, false); }, false,
       zorv_error_file_not_recognized, nullptr},
      {"not a core", [](patchable &p) { p.put(16, ET_EXEC, 2, false); }, false,
       zorv_error_file_not_recognized, nullptr},
      // The last header lies past the end of the file.
      {"table cut short", [](patchable &p) { p.put(56, 1000, 2, false); }, false,
       zorv_error_file_not_recognized, nullptr},
      {"a segment past the end", [](patchable &p) { p.put(64 + 56 + 32, 0x100000, 8, false); },
       true, zorv_error_none, "warning: %s has a segment extending past end of file"},
      {"a note that does not fit its segment",
       [](patchable &p) { p.put(size_t(p.get(64 + 8, 8, false)), 0x1000, 4, false); }, false,
       zorv_error_file_not_recognized, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Each row damages a fresh copy, so the changes don't add up.
    patchable p{good};
    r.damage(p);
    std::string path = dir.write("d.core", p.bytes);
    message_capture messages;
    file_handle f = open_core(path);
    EXPECT_EQ(f != nullptr, r.recognised);
    if (!r.recognised) EXPECT_EQ(zorv_get_error(), r.error);
    std::vector<std::string> want;
    if (r.message != nullptr) {
      char text[512];
      snprintf(text, sizeof text, r.message, path.c_str());
      want.push_back(text);
    }
    EXPECT_EQ(messages.messages(), want);
  }
}

// Every prefix of a core file: read, or refused with the library's error.
TEST(ElfCore, EveryPrefixOfACore) {
  temp_dir dir;
  std::string core = from_yaml(dir, core_yaml);
  // Collects the warnings that cut files draw; here they are not compared with anything.
  message_capture messages;
  size_t recognised = 0;
  // Runs from the empty file up to and including the complete core.
  for (size_t n = 0; n <= core.size(); ++n) {
    // Without this an error left by a shorter prefix could pass for the error of the current one.
    zorv_clear_error();
    file_handle f = open_core(dir.write("cut.core", core.substr(0, n)));
    if (f != nullptr)
      ++recognised;
    else
      EXPECT_NE(zorv_get_error(), zorv_error_none) << n;
  }
  // Once the headers and the notes are there, the rest only draws a warning.
  EXPECT_GT(recognised, 0u);
}

// An executable with a build-id note, mapped at 0x10000 from file offset 0.
const char *const exec_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_RISCV
  Entry: 0x100a0
Sections:
  - Name: .note.gnu.build-id
    Type: SHT_NOTE
    Flags: [ SHF_ALLOC ]
    Address: 0x100b0
    AddressAlign: 4
    Notes:
      - Name: GNU
        Type: NT_GNU_BUILD_ID
        Desc: 00112233445566778899aabbccddeeff00112233
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x100d4
    Content: "13000000"
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_X ]
    VAddr: 0x10000
    Align: 0x1000
    Offset: 0
    FirstSec: .note.gnu.build-id
    LastSec: .text
  - Type: PT_NOTE
    Flags: [ PF_R ]
    VAddr: 0x100b0
    FirstSec: .note.gnu.build-id
    LastSec: .note.gnu.build-id
)";

// A core whose one segment holds the executable's first page: its build-id
// is found through the headers there.
TEST(ElfCore, BuildIdOfTheExecutableAndMatching) {
  temp_dir dir;
  std::string exec = from_yaml(dir, exec_yaml);
  std::string exec_path = dir.write("prog", exec);
  // The core's own headers end at 64 + 56 = 120, so the copied executable at 0x1000 is well clear
  // of them. The core has no note segment, which leaves the embedded headers as the one source for
  // a build-id.
  const uint64_t at = 0x1000;
  hand_core core(size_t(at + exec.size()));
  core.header(1, 64, 0);
  core.phdr(64, 0, PT_LOAD, at, 0x10000, exec.size(), exec.size());
  memcpy(core.file.bytes.data() + at, exec.data(), exec.size());
  file_handle c = open_core(dir.write("prog.core", core.file.bytes));
  ASSERT_NE(c, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(build_id_of(c.get()), "00112233445566778899aabbccddeeff00112233");

  file_handle e = open_object(exec_path);
  ASSERT_NE(e, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(build_id_of(e.get()), build_id_of(c.get()));

  // Equal build-ids make a match whatever the names say.
  elf_core_data *cd = elf_tdata(c.get())->core;
  // The executable's file is named "prog", so a comparison by name would fail here.
  cd->program = const_cast<char *>("other");
  EXPECT_TRUE(zorv_core_file_matches_executable(c.get(), e.get()));

  // Without them, the program name decides.
  c->build_id = nullptr;
  struct row {
    const char *program;
    bool match;
  };
  // The executable is opened by its full path, yet the bare name "prog" matches. An unknown
  // program name counts as a match, since nothing contradicts it.
  for (row r : {row{"prog", true}, row{"other", false}, row{nullptr, true}}) {
    SCOPED_TRACE(r.program != nullptr ? r.program : "(none)");
    cd->program = const_cast<char *>(r.program);
    EXPECT_EQ(zorv_core_file_matches_executable(c.get(), e.get()), r.match);
  }

  // A file of another target never matches.
  file_handle other = open_object(dir.write("o32", from_yaml(dir, object_yaml(32, false, ""))));
  ASSERT_NE(other, nullptr);
  // The loop left the program name null, which matches by name, so a refusal here must come from
  // the difference in target.
  zorv_clear_error();
  EXPECT_FALSE(zorv_core_file_matches_executable(c.get(), other.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_system_call);
}

TEST(ElfCore, FindingABuildIdAtAnOffset) {
  temp_dir dir;
  std::string exec = from_yaml(dir, exec_yaml);
  hand_core core(size_t(0x1000 + exec.size()));
  core.header(1, 64, 0);
  core.phdr(64, 0, PT_LOAD, 0x1000, 0x10000, exec.size(), exec.size());
  memcpy(core.file.bytes.data() + 0x1000, exec.data(), exec.size());
  file_handle c = open_core(dir.write("c.core", core.file.bytes));
  ASSERT_NE(c, nullptr);
  zorv *zfile = c.get();
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  // Makes sure that the calls through the backend table below reach the ELF64 version of the
  // search.
  ASSERT_EQ(bed->core_find_build_id, zorv_elf64_core_find_build_id);

  struct row {
    const char *what;
    zorv_vma offset;
    bool found;
    zorv_error_type error; // none: not checked
  };
  // 0x800 falls in the zero bytes between the core's headers and the embedded executable. Offset 0
  // does hold a valid ELF header, but its one segment is PT_LOAD, so the search ends without a
  // note to read.
  const row rows[] = {
      {"the executable's headers", 0x1000, true, zorv_error_none},
      {"not an ELF header", 0x800, false, zorv_error_wrong_format},
      {"past the end", 0x100000, false, zorv_error_wrong_format},
      {"the core's own headers (no note segment)", 0, false, zorv_error_none},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Opening the core has already stored the build-id, and so has a successful row; both must be
    // cleared for the check after the call to mean anything.
    zfile->build_id = nullptr;
    zorv_clear_error();
    EXPECT_EQ(bed->core_find_build_id(zfile, r.offset), r.found);
    EXPECT_EQ(zfile->build_id != nullptr, r.found);
    if (r.error != zorv_error_none) EXPECT_EQ(zorv_get_error(), r.error);
  }
}

// ---------------------------------------------------------------------------
// Images of loaded files

// The memory of a pretend process: the executable loaded at `base`.
struct pretend_process {
  // The reader is passed as a plain function pointer with no context argument, so its state has to
  // be static. It carries over from one test to the next, and a test must set all three values
  // before it reads.
  static inline std::string image;
  static inline zorv_vma base = 0;
  static inline int fail_with = 0;
  // Returns 0 or an errno value, and leaves errno itself alone.
  static int read(zorv_vma vma, zorv_byte *buf, zorv_size_type len) {
    if (fail_with != 0) return fail_with;
    // The order keeps the unsigned subtractions from wrapping: `vma - base` is used only once vma
    // is known to be at least base, and `image.size() - (vma - base)` only once the offset is
    // within the image. For a 100-byte image, offset 96 with length 4 is read and length 5 gives
    // EIO.
    if (vma < base || vma - base > image.size() || len > image.size() - (vma - base)) return EIO;
    memcpy(buf, image.data() + (vma - base), len);
    return 0;
  }
};

TEST(ElfMemoryImage, ExecutableReadBackFromMemory) {
  temp_dir dir;
  std::string exec = from_yaml(dir, exec_yaml);
  file_handle templ = open_object(dir.write("prog", exec));
  ASSERT_NE(templ, nullptr) << zorv_error_message(zorv_get_error());

  const zorv_vma bias = 0x7f000000;
  pretend_process::image = exec;
  pretend_process::base = bias + 0x10000; // file offset 0 sits at the segment's address
  pretend_process::fail_with = 0;

  // The section headers lie in the last segment's page: they come along.
  zorv_vma loadbase = 0;
  // A size of 0 means that the file's size is not known, so the extent has to be worked out from
  // the headers in memory. The load base comes out as the header's address less the segment's own:
  // bias + 0x10000 - 0x10000.
  file_handle image(
      zorv_from_remote_memory(templ.get(), bias + 0x10000, 0, &loadbase, pretend_process::read));
  ASSERT_NE(image, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(loadbase, bias);
  EXPECT_STREQ(image->filename, "<in-memory>");
  EXPECT_EQ(image->target, templ->target);
  EXPECT_NE(image->flags & FILE_IN_MEMORY, 0u);
  // The in-memory flag checked just above is what makes this cast of the stream valid.
  auto *bim = static_cast<zorv_in_memory *>(image->stream);
  ASSERT_EQ(bim->size, exec.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bim->buffer), size_t(bim->size)), exec);
  ASSERT_TRUE(zorv_check_format(image.get(), zorv_object)) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(build_id_of(image.get()), build_id_of(templ.get()));
  EXPECT_NE(zorv_get_section_by_name(image.get(), ".text"), nullptr);
}

TEST(ElfMemoryImage, SectionHeadersBeyondTheImageAreDropped) {
  temp_dir dir;
  std::string yaml = exec_yaml;
  // Replacing zero characters inserts the section before the program headers. It is not allocated,
  // so it stays outside the loaded segment, and its 0x3000 bytes push the section header table
  // past the segment's 0x1000 page.
  yaml.replace(yaml.find("ProgramHeaders:"), 0,
               "  - Name: .comment\n    Type: SHT_PROGBITS\n    Size: 0x3000\n");
  std::string exec = from_yaml(dir, yaml);
  file_handle templ = open_object(dir.write("prog", exec));
  ASSERT_NE(templ, nullptr);
  pretend_process::image = exec;
  pretend_process::base = 0x10000;
  pretend_process::fail_with = 0;

  // Calls the backend hook directly and passes null for the load base, which the caller may leave
  // out.
  zorv *raw = get_elf_backend_data(templ.get())
                  ->read_from_memory(templ.get(), 0x10000, 0, nullptr, pretend_process::read);
  file_handle image(raw);
  ASSERT_NE(image, nullptr) << zorv_error_message(zorv_get_error());
  auto *bim = static_cast<zorv_in_memory *>(image->stream);
  EXPECT_EQ(bim->size, elf_tdata(templ.get())->program_headers[0].p_filesz);
  // e_shoff, e_shnum and e_shstrndx cleared; the rest as in the file.
  patchable header{std::string(reinterpret_cast<char *>(bim->buffer), 64)};
  // In a 64-bit header these offsets are e_shoff at 40, e_shnum at 60 and e_shstrndx at 62. If
  // they kept their values they would point to data the image does not have.
  EXPECT_EQ(header.get(40, 8, false), 0u);
  EXPECT_EQ(header.get(60, 2, false), 0u);
  EXPECT_EQ(header.get(62, 2, false), 0u);
  EXPECT_EQ(header.bytes.substr(0, 40), exec.substr(0, 40));
  ASSERT_TRUE(zorv_check_format(image.get(), zorv_object)) << zorv_error_message(zorv_get_error());
  // With the table gone the image is still recognised as an object, just one without sections.
  EXPECT_EQ(image->sections, nullptr);

  // Told how big the file is, the image takes it all.
  file_handle whole(
      get_elf_backend_data(templ.get())
          ->read_from_memory(templ.get(), 0x10000, exec.size(), nullptr, pretend_process::read));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(static_cast<zorv_in_memory *>(whole->stream)->size, exec.size());
}

TEST(ElfMemoryImage, Failures) {
  temp_dir dir;
  std::string exec = from_yaml(dir, exec_yaml);
  file_handle templ = open_object(dir.write("prog", exec));
  ASSERT_NE(templ, nullptr);
  struct row {
    const char *what;
    std::function<void(std::string &)> damage;
    int fail_with;
    zorv_error_type error;
  };
  // Offset 4 is the class byte, where 1 means 32-bit, and 56 and 57 hold the program header count.
  // Offset 64 is the low byte of the first program header's type: 4 turns PT_LOAD into PT_NOTE,
  // and as the other header is a note already, no loaded segment is left.
  const row rows[] = {
      {"the reader fails", [](std::string &) {}, ENOMEM, zorv_error_system_call},
      {"not ELF", [](std::string &s) { s[1] = 'X'; }, 0, zorv_error_wrong_format},
      {"ELF32", [](std::string &s) { s[4] = 1; }, 0, zorv_error_wrong_format},
      {"no program headers", [](std::string &s) { s[56] = s[57] = 0; }, 0, zorv_error_wrong_format},
      {"no loaded segment", [](std::string &s) { s[64] = 4; }, 0, zorv_error_wrong_format},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Damage goes into the pretend memory, refreshed for each row, while the template keeps its
    // good headers. The errors therefore come from what is read back.
    pretend_process::image = exec;
    r.damage(pretend_process::image);
    pretend_process::base = 0x10000;
    pretend_process::fail_with = r.fail_with;
    // The pretend reader returns its code without touching errno, so finding ENOMEM there
    // afterwards shows that the library stored it.
    errno = 0;
    zorv_clear_error();
    zorv *image = zorv_from_remote_memory(templ.get(), 0x10000, 0, nullptr, pretend_process::read);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(zorv_get_error(), r.error);
    if (r.fail_with != 0) EXPECT_EQ(errno, r.fail_with);
  }
  // The state is shared, so a failure code left set would make later reads through it fail.
  pretend_process::fail_with = 0;
}

} // namespace
