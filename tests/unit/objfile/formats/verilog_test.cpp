// Verilog memory dumps: address lines, sixteen bytes to a line, and which
// sections are dumped.
#include "formats_fixture.h"

using namespace formats_fixture;

namespace {

// One dump to write: a label for failure messages, the sections in the order they are created, and
// the complete text of the file.
struct dump_case {
  const char *what;
  std::vector<out_section> sections;
  std::string expected;
};

TEST(verilog_write, dumps) {
  // An address line has eight digits, or sixteen once the address needs more than 32 bits. Lines
  // end in CR LF without a trailing space, and a full line of sixteen bytes is not followed by an
  // empty one.
  const std::vector<dump_case> cases = {
      {"twenty bytes",
       {{".text", 0x80000000, counting_bytes(20)}},
       "@80000000\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n10 11 12 13\r\n"},
      {"adjacent sections are not merged",
       {{".a", 0x0, "\xab"}, {".b", 0x1, "\xcd"}},
       "@00000000\r\nAB\r\n@00000001\r\nCD\r\n"},
      {"sorted by address",
       {{".b", 0x100, "\x02"}, {".a", 0x0, "\x01"}},
       "@00000000\r\n01\r\n@00000100\r\n02\r\n"},
      {"address past 32 bits", {{".far", 0x100000000ull, "\xff"}}, "@0000000100000000\r\nFF\r\n"},
      {"exactly sixteen bytes",
       {{".x", 0x10, counting_bytes(16, 0xf0)}},
       "@00000010\r\nF0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF\r\n"},
      {"non-loadable section",
       {{".debug_info", 0, "abc", SEC_HAS_CONTENTS}, {".bss", 0x40, "\0\0", SEC_ALLOC}},
       ""},
  };
  temp_dir dir;
  for (const dump_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one path, so each write has to replace the previous dump completely.
    std::string path = dir.path("out.v");
    ASSERT_TRUE(write_output("verilog", path, c.sections));
    EXPECT_EQ(read_file(path), c.expected);
  }
}

TEST(verilog_read, never_recognised) {
  temp_dir dir;
  // The input is a well-formed dump, which shows that the format is for writing only.
  std::string path = dir.write("in.v", "@00000000\r\n01 02\r\n");
  EXPECT_FALSE(open_input(path, "verilog"));
  EXPECT_EQ(raw_error(path, &verilog_vec), zorv_error_wrong_format);
}

} // namespace
