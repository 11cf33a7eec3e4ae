// Sizes taken from a file's headers are checked against the file before
// anything is allocated for them: a small object whose header claims a huge
// table gets the library's error for bad input ("file truncated", or the
// reader's own message), never "memory exhausted" from trying to allocate
// the claim (and under the sanitizers never an allocation failure at all).
#include "elf_fixture.h"

#include "objfile/elf/elf-target.h"

namespace {

using namespace elf_fixture;

// A 64-bit little-endian RISC-V object with a small .text and `sections`.
std::string object_yaml(const std::string &sections) {
  return "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data:  ELFDATA2LSB\n"
         "  Type:  ET_REL\n  Machine: EM_RISCV\nSections:\n"
         "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
         "    Content: '13000000'\n" +
         sections;
}

// A section of `type` with a few bytes whose header claims 2^62 of them:
// more than any allocation can give, so a reader that allocates first fails
// with "memory exhausted" instead of the error the tests expect.
std::string huge_section(const std::string &name, const std::string &type = "SHT_PROGBITS") {
  return "  - Name: " + name + "\n    Type: " + type +
         "\n    Content: '0000000000000000'\n    ShSize: 0x4000000000000000\n";
}

bool nearest_line(zorv *zfile) {
  asection *text = zorv_get_section_by_name(zfile, ".text");
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0, discriminator = 0;
  return _zorv_elf_find_nearest_line(zfile, nullptr, text, 0, &file, &function, &line,
                                     &discriminator);
}

bool dwarf1_line(zorv *zfile) {
  asection *text = zorv_get_section_by_name(zfile, ".text");
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  return _zorv_dwarf1_find_nearest_line(zfile, nullptr, text, 0, &file, &function, &line);
}

TEST(HostileSizes, ReadersRefuseSizesTheFileCannotHold) {
  struct reader_case {
    const char *name;
    std::string sections;
    bool (*read)(zorv *);
  };
  const reader_case cases[] = {
      {"DWARF 1 .debug", huge_section(".debug"), dwarf1_line},
      {"DWARF 1 .debug through the ELF lookup", huge_section(".debug"), nearest_line},
      {"DWARF 2 .debug_info", huge_section(".debug_info"), nearest_line},
      {"DWARF 2 .debug_line", huge_section(".debug_line") + huge_section(".debug_info"),
       nearest_line},
      {"stabs .stab", huge_section(".stab") + huge_section(".stabstr", "SHT_STRTAB"),
       nearest_line},
  };
  for (const reader_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    message_capture messages;
    file_handle f = open_object(dir.write("big.o", from_yaml(dir, object_yaml(c.sections))));
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    zorv_clear_error();
    EXPECT_FALSE(c.read(f.get()));
    EXPECT_NE(zorv_get_error(), zorv_error_no_memory);
  }
}

// Reads from a section header that are whole-table reads of their own.
TEST(HostileSizes, NotesAndAttributesStopAtTheFileEnd) {
  temp_dir dir;
  std::string object = from_yaml(dir, object_yaml(""));
  file_handle f = open_object(dir.write("n.o", object));
  ASSERT_NE(f, nullptr);
  // Notes: a huge size, and a size that fits the file but not from where it starts.
  zorv_clear_error();
  EXPECT_FALSE(zorv_elf_read_notes(f.get(), 64, zorv_size_type(1) << 62, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  zorv_clear_error();
  EXPECT_FALSE(zorv_elf_read_notes(f.get(), file_ptr(object.size() - 8), object.size() / 2, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);

  // Attributes whose offset and size each fit the file but together run past it.
  std::string attributes = "  - Name: .riscv.attributes\n    Type: SHT_RISCV_ATTRIBUTES\n"
                           "    Content: '41'\n    ShOffset: 0x200\n    ShSize: 0x800\n";
  std::string bytes = from_yaml(dir, object_yaml(attributes));
  bytes.append(0x900 - std::min<size_t>(bytes.size(), 0x900), '\0');
  message_capture messages;
  file_handle a = open_object(dir.write("a.o", bytes));
  ASSERT_NE(a, nullptr);
  bool reported = false;
  for (const std::string &m : messages.messages())
    reported |= m.find("attribute section '.riscv.attributes' too big: 0x800") != std::string::npos;
  EXPECT_TRUE(reported);
}

} // namespace
