// The per-file and per-section ELF data: how it is attached, section
// contents handed out and released, file positions of section headers,
// string tables, and the answers the library core gets from ELF data.
#include "elf_fixture.h"

#include <sys/mman.h>

namespace {

using namespace elf_fixture;

// A descriptor of a target and direction, with nothing behind it.
struct scratch {
  zorv *zfile;
  // The fields set here are what the tested calls go by: the target selects the back end and the
  // direction decides whether an output part is made.
  scratch(const zorv_target *target, zorv_direction direction) : zfile(_zorv_new_descriptor()) {
    zfile->target = target;
    zfile->direction = direction;
    zfile->format = zorv_object;
  }
  // Frees the descriptor directly instead of closing it, since no file was opened.
  ~scratch() { _zorv_delete_descriptor(zfile); }
};

// Only the read direction goes without an output part. Having no direction yet counts as possible
// output, so code that handles output fields has to check the pointer and not assume it from the
// format.
TEST(ElfRecords, PerFileDataAndItsOutputPart) {
  struct row {
    zorv_direction direction;
    bool output_part;
  } rows[] = {
      {read_direction, false},
      {write_direction, true},
      {both_direction, true},
      {no_direction, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(int(r.direction));
    scratch s(&elf32_be_vec, r.direction);
    ASSERT_TRUE(zorv_elf_make_object(s.zfile));
    elf_object_data *tdata = elf_tdata(s.zfile);
    ASSERT_NE(tdata, nullptr);
    EXPECT_EQ(tdata->object_id, unsigned(GENERIC_ELF_DATA));
    EXPECT_EQ(tdata->output_part != nullptr, r.output_part);
    // This field starts as all ones, which cannot be confused with a real size of 0.
    if (r.output_part) EXPECT_EQ(tdata->output_part->program_header_size, ~uint64_t(0));
    EXPECT_EQ(tdata->core, nullptr);
  }

  // Core files get their core data through the target's own object maker.
  scratch core(&elf64_le_vec, read_direction);
  // The core record hangs off the ordinary per-file data, which this call therefore has to create
  // as well.
  ASSERT_TRUE(zorv_elf_make_core_file(core.zfile));
  ASSERT_NE(elf_tdata(core.zfile)->core, nullptr);
  EXPECT_EQ(elf_tdata(core.zfile)->core->pid, 0);
}

std::vector<std::string> &assertions() {
  static std::vector<std::string> a;
  return a;
}
// Keeps just the place of the assertion and returns, so the library carries on after the failed
// check and the test can look at what it did.
void record_assertion(const char *, const char *, const char *file, int line) {
  assertions().push_back(std::string(file) + ":" + std::to_string(line));
}

TEST(ElfRecords, ARecordSmallerThanTheGenericOneIsAnInconsistency) {
  assertions().clear();
  // The handler is global to the library, so the old one is put back right after the call under
  // test.
  zorv_assert_handler_type previous = zorv_set_assert_handler(record_assertion);
  scratch s(&elf64_le_vec, write_direction);
  EXPECT_TRUE(zorv_elf_allocate_object_data(s.zfile, 16));
  zorv_set_assert_handler(previous);
  // The text is the file name and line number that the library passes to the handler. It has to
  // follow when that assertion moves.
  EXPECT_EQ(assertions(), std::vector<std::string>{"elf:230"});
  // The record is still whole.
  elf_tdata(s.zfile)->output_part->flags_init = true;
  // These fields are written to show that the allocation was not limited to the 16 bytes asked
  // for.
  elf_tdata(s.zfile)->is_pie = 1;
  EXPECT_TRUE(elf_tdata(s.zfile)->is_pie);

  // A back end's larger record begins with the generic one.
  scratch big(&elf64_le_vec, read_direction);
  EXPECT_TRUE(zorv_elf_allocate_object_data(big.zfile, sizeof(elf_object_data) + 64));
  auto *bytes = reinterpret_cast<unsigned char *>(elf_tdata(big.zfile));
  // Runs through the 64 extra bytes too, so the part that belongs to the back end is checked for
  // zeroing along with the generic one.
  for (size_t i = 0; i < sizeof(elf_object_data) + 64; ++i)
    ASSERT_EQ(bytes[i] & ~0x3fu, 0u) << i; // zeroed, but for object_id's bits
}

TEST(ElfRecords, PlacingSectionsInTheFile) {
  struct row {
    uint64_t addralign;
    uint32_t type;
    file_ptr offset;
    // True rounds the offset up to the section's own alignment. False caps that alignment at 1 <<
    // log_file_align.
    bool align;
    unsigned char log_file_align;
    // The offset given to the section, and the one returned for whatever follows it. They differ
    // by the size 0x10, except for SHT_NOBITS, which takes no room in the file.
    file_ptr placed, next;
  } rows[] = {
      {0, SHT_PROGBITS, 0x41, true, 3, 0x41, 0x51},
      {1, SHT_PROGBITS, 0x41, true, 3, 0x41, 0x51},
      {16, SHT_PROGBITS, 0x41, true, 3, 0x50, 0x60},
      {24, SHT_PROGBITS, 0x41, true, 3, 0x48, 0x58},  // lowest set bit, 8
      {16, SHT_PROGBITS, 0x41, false, 3, 0x48, 0x58}, // no more than the file alignment
      {4, SHT_PROGBITS, 0x41, false, 3, 0x44, 0x54},
      {16, SHT_PROGBITS, 0x41, false, 0, 0x41, 0x51},
      {16, SHT_NOBITS, 0x41, true, 3, 0x50, 0x50},
      {16, SHT_PROGBITS, INT64_MAX, true, 3, INT64_MIN, INT64_MIN + 0x10},
      {16, SHT_PROGBITS, -3, true, 3, -1, 15}, // rounding overflows: all ones
  };
  // With 0x41, alignment 16 gives 0x50. Alignment 24 counts as 8, its lowest set bit, and gives
  // 0x48. Capped at 1 << 3, 16 also gives 0x48, and capped at 1 << 0 it leaves 0x41. INT64_MAX
  // rounds up to 2^63, which reads as INT64_MIN in the signed type.
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.addralign) + " " + std::to_string(r.offset));
    asection sec{};
    Elf_Internal_Shdr hdr{};
    hdr.sh_addralign = r.addralign;
    hdr.sh_type = r.type;
    hdr.sh_size = 0x10;
    // Through this link the placement also reaches the section, whose filepos has to match the
    // header's offset.
    hdr.owner_section = &sec;
    EXPECT_EQ(_zorv_elf_place_section_in_file(&hdr, r.offset, r.align, r.log_file_align), r.next);
    EXPECT_EQ(hdr.sh_offset, r.placed);
    EXPECT_EQ(sec.filepos, r.placed);
  }
}

// ---------------------------------------------------------------------------
// Section contents

TEST(ElfRecords, ReleasingSectionContents) {
  scratch s(&elf64_le_vec, read_direction);
  ASSERT_TRUE(zorv_elf_make_object(s.zfile));
  asection *sec = zorv_make_section(s.zfile, ".data");
  ASSERT_NE(sec, nullptr);
  elf_section_data *data = elf_section_data_of(sec);

  // Nothing to release.
  _zorv_elf_munmap_section_contents(sec, nullptr);

  // A mapped section's buffer that is the header's cached contents stays.
  zorv_byte cached[4] = {1, 2, 3, 4};
  // The array is on the stack, so treating it as a mapping or a heap block here would not go
  // unnoticed.
  data->this_hdr.contents = cached;
  sec->mmapped = 1;
  _zorv_elf_munmap_section_contents(sec, cached);
  EXPECT_EQ(sec->mmapped, 1u);
  // Detaches the array so that the steps below do not meet a cached buffer.
  data->this_hdr.contents = nullptr;

  // A mapping is removed and the section forgets it.
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  void *map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The section still has mmapped set from the step before. The recorded address and size are what
  // the release unmaps, and both have to be cleared along with the contents pointer.
  data->mmap_addr = map;
  data->mmap_size = page;
  sec->contents = static_cast<zorv_byte *>(map);
  _zorv_elf_munmap_section_contents(sec, map);
  EXPECT_EQ(sec->mmapped, 0u);
  EXPECT_EQ(sec->contents, nullptr);
  EXPECT_EQ(data->mmap_addr, nullptr);
  EXPECT_EQ(data->mmap_size, 0u);

  // A heap block standing in for a mapping is freed, and not left behind
  // as the section's contents.
  auto *heap = static_cast<zorv_byte *>(malloc(8));
  // The previous step left mmap_addr null, so with mmapped set the release has to see that no
  // mapping is recorded and free the block instead.
  sec->mmapped = 1;
  sec->contents = heap;
  _zorv_elf_munmap_section_contents(sec, heap);
  EXPECT_EQ(sec->contents, nullptr);
  EXPECT_EQ(sec->mmapped, 0u);

  // Anything else is a heap block (the sanitizer checks that it is freed).
  _zorv_elf_munmap_section_contents(sec, malloc(8));
}

TEST(ElfRecords, SectionContentsThroughTheMappingRoutine) {
  temp_dir dir;
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Content: "0102030405060708"
  - Name: .empty
    Type: SHT_PROGBITS
    Size: 0
)";
  file_handle f = open_object(dir.write("c.o", from_yaml(dir, yaml)));
  ASSERT_NE(f, nullptr);
  asection *data = zorv_get_section_by_name(f.get(), ".data");
  // A pointer that is neither null nor usable shows whether the routine really sets its result.
  zorv_byte *contents = reinterpret_cast<zorv_byte *>(1);
  ASSERT_TRUE(_zorv_elf_mmap_section_contents(f.get(), data, &contents));
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), 8), "\1\2\3\4\5\6\7\10");
  // The contents may be mapped or on the heap, so they go back through the matching release
  // routine and not through free.
  _zorv_elf_munmap_section_contents(data, contents);

  asection *empty = zorv_get_section_by_name(f.get(), ".empty");
  contents = reinterpret_cast<zorv_byte *>(1);
  // An empty section counts as success with null contents, so callers cannot take a null pointer
  // as a sign of failure.
  ASSERT_TRUE(_zorv_elf_mmap_section_contents(f.get(), empty, &contents));
  EXPECT_EQ(contents, nullptr);
}

// ---------------------------------------------------------------------------
// String tables

TEST(ElfRecords, StringTables) {
  temp_dir dir;
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2MSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .names
    Type: SHT_STRTAB
    Content: "00666f6f0062617200"
  - Name: .unterminated
    Type: SHT_STRTAB
    Content: "006162"
  - Name: .empty
    Type: SHT_STRTAB
    Size: 0
  - Name: .data
    Type: SHT_PROGBITS
    Content: "0061"
  - Name: .osdata
    Type: 0x60000001
    Content: "006f7300"
  - Name: .past
    Type: SHT_STRTAB
    ShOffset: 0x100000
    ShSize: 8
)";
  std::string path = dir.write("s.o", from_yaml(dir, yaml));
  message_capture capture;
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr);
  // The section past the end of the file is reported once, at the open. The capture is then
  // cleared so that this warning does not count against the first row.
  ASSERT_EQ(capture.messages(), std::vector<std::string>{"warning: " + path +
                                                         " has a section extending past end of "
                                                         "file"});
  capture.clear();
  zorv *zfile = f.get();
  // Taken from the file header, because the YAML does not place this table itself.
  unsigned shstrndx = elf_tdata(zfile)->elf_header.e_shstrndx;
  struct row {
    unsigned index;
    uint32_t offset;
    const char *want; // NULL: no string
    // What follows the path in the message, or empty when the lookup has to stay silent. It is
    // compared as a prefix.
    std::string message;
  } rows[] = {
      {1, 1, "foo", ""},
      {1, 5, "bar", ""},
      {1, 2, "oo", ""},
      {1, 0, "", ""},
      {1, 9, nullptr, "invalid string offset 9 >= 9 for section `.names'"},
      {2, 1, "a", "string table [2] is corrupt"}, // the last byte becomes NUL
      {2, 2, "", ""},
      {3, 1, nullptr, ""},
      {4, 1, nullptr, "attempt to load strings from a non-string section (number 4)"},
      {5, 1, "os", ""}, // OS-specific types may hold strings
      {6, 1, nullptr, ""},
      {7, 0, "", ""},
      {7, 1, nullptr, "invalid string offset 1 >= 1 for section `.strtab'"},
      {shstrndx, 0xffff, nullptr, "invalid string offset 65535 >= "}, // for `.shstrtab'"
  };
  // The order of the rows matters. The first lookup in section 2 loads the bytes 00 61 62, reports
  // the missing terminator and overwrites the last byte, so "a" is left. The next row uses the
  // loaded table and stays silent, finding the empty string at offset 2.
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.index) + ":" + std::to_string(r.offset));
    capture.clear();
    const char *got = zorv_elf_string_from_section(zfile, r.index, r.offset);
    if (r.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, r.want);
    if (r.message.empty()) {
      EXPECT_TRUE(capture.messages().empty());
    } else {
      ASSERT_EQ(capture.messages().size(), 1u);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The last row needs it, as the size of the section name table is not spelled out.
      EXPECT_EQ(capture.messages()[0].rfind(path + ": " + r.message, 0), 0u)
          << capture.messages()[0];
    }
  }
  // The capture is cleared at the start of each pass, so the message of the last row is still
  // here.
  EXPECT_NE(capture.messages().back().find("for section `.shstrtab'"), std::string::npos);
  // A table that could not be read is not tried again.
  EXPECT_EQ(elf_tdata(zfile)->section_headers[6]->sh_size, 0u);
  // An index beyond the section header table gives null instead of an access outside it.
  EXPECT_EQ(zorv_elf_load_string_section(zfile, 100), nullptr);
}

// ---------------------------------------------------------------------------
// What the core asks of ELF data

TEST(ElfRecords, AnswersForTheLibraryCore) {
  scratch s64(&elf64_be_vec, read_direction);
  scratch s32(&elf32_le_vec, write_direction);
  ASSERT_TRUE(zorv_elf_make_object(s64.zfile));
  ASSERT_TRUE(zorv_elf_make_object(s32.zfile));
  EXPECT_EQ(zorv_get_arch_size(s64.zfile), 64);
  EXPECT_EQ(zorv_get_arch_size(s32.zfile), 32);
  EXPECT_EQ(zorv_target_sign_extends_vma(s64.zfile), 0);
  // Looked up by target name, without any descriptor, unlike the questions above.
  EXPECT_EQ(zorv_target_max_page_size("elf64-big"), 1u);
  EXPECT_EQ(zorv_target_common_page_size("elf32-little"), 1u);

  zorv_set_gp_size(s64.zfile, 8);
  EXPECT_EQ(zorv_get_gp_size(s64.zfile), 8u);
  EXPECT_EQ(elf_tdata(s64.zfile)->gp_size, 8u);
  _zorv_set_gp_value(s64.zfile, 0x800);
  EXPECT_EQ(_zorv_get_gp_value(s64.zfile), 0x800u);

  EXPECT_EQ(_zorv_get_link_info(s64.zfile), nullptr); // no output part
  // Any non-null address will do as link information here: it is stored and compared but not
  // followed.
  auto *info = reinterpret_cast<zorv_link_info *>(&s32);
  elf_tdata(s32.zfile)->output_part->link_info = info;
  EXPECT_EQ(_zorv_get_link_info(s32.zfile), info);

  test_target t(elf32_le_vec);
  t.backend.sign_extend_vma = 1;
  t.backend.max_page_size = 0x1000;
  s32.zfile->target = &t.target;
  EXPECT_EQ(zorv_target_sign_extends_vma(s32.zfile), 1);
  // The modified target is declared after the descriptor and is therefore destroyed before it.
  // Without this line the descriptor would be deleted while pointing at a dead target.
  s32.zfile->target = &elf32_le_vec;
}

} // namespace
