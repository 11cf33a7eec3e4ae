// Intel hex: records written for each kind of address, the start address
// records, and the reader's sections and messages.
#include "formats_fixture.h"

#include <cstring>

using namespace formats_fixture;

namespace {

// A record with its checksum, for building inputs.
std::string record(unsigned type, unsigned addr, const std::string &data) {
  // Upper case, to match the digits in the expected records.
  static const char digits[] = "0123456789ABCDEF";
  std::string bytes;
  // The length is a single byte, so data can hold at most 255 bytes.
  bytes.push_back(char(data.size()));
  bytes.push_back(char(addr >> 8));
  bytes.push_back(char(addr));
  bytes.push_back(char(type));
  bytes += data;
  unsigned sum = 0;
  for (char c : bytes)
    sum += static_cast<unsigned char>(c);
  // The checksum is the negated sum, cut to a byte. For record(0, 0, "A") the sum is 0x01 + 0x41 =
  // 0x42, the checksum is 0xBE and the line is ":0100000041BE".
  bytes.push_back(char(-sum));
  std::string out = ":";
  for (char c : bytes) {
    // Without the cast, a byte of 0x80 or more could be negative where char is signed, and the
    // shift would give a negative index.
    out.push_back(digits[(static_cast<unsigned char>(c) >> 4)]);
    out.push_back(digits[c & 0xf]);
  }
  return out + "\n";
}

// Splits only at CR LF, so a bare LF stays inside its line and makes the comparisons fail. Text
// after the last CR LF becomes a final line, while a closing CR LF adds no empty one.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// All bytes of a record line sum to 0 modulo 256.
bool checksum_holds(const std::string &line) {
  // The shortest record is a colon and five bytes of two digits: length, two address bytes, type
  // and checksum. That makes 11 characters, and each data byte adds two, so a valid length is odd.
  if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0) return false;
  unsigned sum = 0;
  for (size_t i = 1; i + 1 < line.size(); i += 2)
    sum += unsigned(std::stoul(line.substr(i, 2), nullptr, 16));
  return (sum & 0xff) == 0;
}

// A start of 0 means that no start address record is expected.
struct write_case {
  const char *what;
  std::vector<out_section> sections;
  zorv_vma start;
  // Each written line starts with the corresponding entry.
  std::vector<std::string> prefixes;
};

TEST(ihex_write, records_for_each_address_kind) {
  // A segment base counts in units of 16: 0x12345 is base 0x1000 plus offset 0x2345. A linear base
  // holds the upper 16 bits: 0x123456 is 0x0012 and 0x3456. For data at 0xfff8, 8 of the 20 bytes
  // fit below 0x10000, so the other 12 (0x0C) follow a new base record. Changing from a segment to
  // a linear base first writes a segment base of zero.
  const std::vector<write_case> cases = {
      {"two full records from 0",
       {{".data", 0, counting_bytes(32)}},
       0,
       {":10000000000102030405060708090A0B0C0D0E0F", ":10001000101112131415161718191A1B1C1D1E1F",
        ":00000001FF"}},
      {"segment base below 1 MiB",
       {{".data", 0x12345, "\x41"}},
       0,
       {":020000021000EC", ":0123450041", ":00000001FF"}},
      {"linear base above 1 MiB",
       {{".data", 0x123456, "\x41"}},
       0,
       {":020000040012E8", ":0134560041", ":00000001FF"}},
      {"record cut at 64 KiB",
       {{".data", 0xfff8, counting_bytes(20)}},
       0,
       {":08FFF800", ":020000021000EC", ":0C000000", ":00000001FF"}},
      {"segment base dropped for a linear one",
       {{".a", 0x12345, "\x01"}, {".b", 0x123456, "\x02"}},
       0,
       {":020000021000EC", ":0123450001", ":020000020000FC", ":020000040012E8", ":0134560002",
        ":00000001FF"}},
      {"sections set out of order are written sorted",
       {{".b", 0x20, "\x02"}, {".a", 0x10, "\x01"}},
       0,
       {":0100100001", ":0100200002", ":00000001FF"}},
      {"sign-extended 32-bit address",
       {{".data", 0xffffffff80000000ull, "\x41"}},
       0,
       {":020000048000", ":0100000041", ":00000001FF"}},
      {"start address below 1 MiB", {}, 0x12345, {":0400000310002345", ":00000001FF"}},
      {"start address above 1 MiB", {}, 0x1234567, {":0400000501234567", ":00000001FF"}},
      {"sign-extended start address",
       {},
       0xffffffff80000010ull,
       {":0400000580000010", ":00000001FF"}},
      {"non-loadable section left out",
       {{".comment", 0, "xyz", SEC_HAS_CONTENTS}, {".data", 0x100, "\x41"}},
       0,
       {":0101000041", ":00000001FF"}},
  };
  temp_dir dir;
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.path("out.hex");
    ASSERT_TRUE(write_output("ihex", path, c.sections, c.start));
    std::vector<std::string> lines = lines_of(read_file(path));
    // Must stop the test on a mismatch, because the loop below uses one index for both vectors.
    ASSERT_EQ(lines.size(), c.prefixes.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, c.prefixes[i].size()), c.prefixes[i]) << "line " << i;
      // The prefixes may leave out data and checksum, so the sum is verified separately for each
      // line.
      EXPECT_TRUE(checksum_holds(lines[i])) << lines[i];
    }
    // 13 is the 11 characters of the end record plus CR LF. lines_of would also accept a last line
    // without its CR LF, so the file's ending is checked here.
    EXPECT_EQ(read_file(path).substr(read_file(path).size() - 13), ":00000001FF\r\n");
  }
}

TEST(ihex_read, sections_contents_and_start) {
  temp_dir dir;
  // The blank line between the first two records must not split the section, as 0x100 + 4 = 0x104
  // continues it. The type 4 record sets base 0x120000, so "xy" lands at 0x123456. The empty
  // record after the type 2 base must create nothing, and the text after the end record must not
  // be parsed.
  std::string text = record(0, 0x100, "ABCD") + "\r\n" + record(0, 0x104, "EF") +
                     record(4, 0, bytes_of({0x00, 0x12})) + record(0, 0x3456, "xy") +
                     record(2, 0, bytes_of({0x10, 0x00})) + record(0, 0x10, "") +
                     record(5, 0, bytes_of({0x01, 0x23, 0x45, 0x67})) + record(1, 0, "") +
                     "garbage after the end is ignored";
  std::string path = dir.write("in.hex", text);
  file_handle f = open_input(path, "ihex");
  ASSERT_TRUE(f);
  zorv *zfile = f.get();
  ASSERT_EQ(zfile->section_count, 2u) << "adjacent records form one section, empty ones none";
  asection *a = zfile->sections;
  asection *b = a->next;
  EXPECT_STREQ(a->name, ".sec1");
  EXPECT_EQ(a->vma, 0x100u);
  EXPECT_EQ(a->lma, 0x100u);
  EXPECT_EQ(a->flags, flagword(SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS));
  EXPECT_EQ(section_bytes(zfile, a), "ABCDEF");
  EXPECT_STREQ(b->name, ".sec2");
  EXPECT_EQ(b->vma, 0x123456u);
  EXPECT_EQ(section_bytes(zfile, b), "xy");
  EXPECT_EQ(zfile->start_address, 0x1234567u);
  char part[3] = {};
  // Offset 2 and length 3 take "CD" from the first record and "E" from the second, so a partial
  // read has to cross the join.
  ASSERT_TRUE(zorv_get_section_contents(zfile, a, part, 2, 3));
  EXPECT_EQ(std::string(part, 3), "CDE");
}

TEST(ihex_read, start_from_segment_record_and_missing_end) {
  temp_dir dir;
  std::string path =
      dir.write("in.hex", record(3, 0, bytes_of({0x10, 0x00, 0x23, 0x45})) + record(0, 0, "z"));
  file_handle f = open_input(path, "ihex");
  ASSERT_TRUE(f) << "a file without an end record is accepted";
  // Segment 0x1000 times 16 plus offset 0x2345.
  EXPECT_EQ(f->start_address, 0x12345u);
  EXPECT_EQ(section_bytes(f.get(), f->sections), "z");
}

TEST(ihex_round_trip, written_file_reads_back) {
  temp_dir dir;
  std::string path = dir.path("rt.hex");
  // With 300 bytes the values wrap past 255, so every byte value goes through the hex conversion.
  std::string big = counting_bytes(300, 7);
  ASSERT_TRUE(
      write_output("ihex", path, {{".text", 0x8000fff0, big}, {".data", 0x400, "hi"}}, 0x80000000));
  file_handle f = open_input(path, "ihex");
  ASSERT_TRUE(f);
  // The linear base record at 0x80010000 ends the run: a base record always
  // starts a new section.
  ASSERT_EQ(f->section_count, 3u);
  // Sections come back in address order, not in the order they were written: .data at 0x400 is
  // first. The large one splits after 0x80010000 - 0x8000fff0 = 16 bytes, leaving 284 for the
  // third.
  asection *s1 = f->sections, *s2 = s1->next, *s3 = s2->next;
  EXPECT_EQ(s1->vma, 0x400u);
  EXPECT_EQ(section_bytes(f.get(), s1), "hi");
  EXPECT_EQ(s2->vma, 0x8000fff0u);
  EXPECT_EQ(s3->vma, 0x80010000u);
  EXPECT_EQ(section_bytes(f.get(), s2) + section_bytes(f.get(), s3), big);
  EXPECT_EQ(f->start_address, 0x80000000u);
}

struct bad_case {
  const char *what;
  std::string text;
  std::string message; // after "<path>:"
};

TEST(ihex_read, malformed_input_messages) {
  // A good first record puts the error on a later line, which shows that the reader counts lines.
  const std::string ok = record(0, 0, "A");
  const std::vector<bad_case> cases = {
      {"checksum", ok + ":0100010042BD\n",
       "2: bad checksum in Intel Hex file (expected 188, found 189)"},
      {"printable character", ok + "x", "2: unexpected character `x' in Intel Hex file"},
      {"control character", ok + "\n\x01", "3: unexpected character `\\001' in Intel Hex file"},
      {"non-hex digit in data", ok + ":01000000G0BF\n",
       "2: unexpected character `G' in Intel Hex file"},
      {"segment record length", record(2, 0, "\x01"),
       "1: bad extended address record length in Intel Hex file"},
      {"start segment length", record(3, 0, "\x01"),
       "1: bad extended start address length in Intel Hex file"},
      {"linear record length", record(4, 0, "\x01"),
       "1: bad extended linear address record length in Intel Hex file"},
      {"linear start length", record(5, 0, "\x01"),
       "1: bad extended linear start address length in Intel Hex file"},
      {"unknown type", ok + record(6, 0, ""), "2: unrecognized ihex type 6 in Intel Hex file"},
  };
  temp_dir dir;
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Constructed anew for each case, since the constructor empties the shared list of lines.
    message_log log;
    std::string path = dir.write("bad.hex", c.text);
    EXPECT_FALSE(open_input(path, "ihex"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], path + ":" + c.message);
    // Runs the recogniser a second time, which may log again, so it has to come after the check
    // for a single message.
    EXPECT_EQ(raw_error(path, &ihex_vec), zorv_error_bad_value);
  }
}

TEST(ihex_read, not_intel_hex_or_truncated) {
  // The first three fail before a usable record header is found, so the file is taken for another
  // format. The last has a complete header promising 0x10 = 16 data bytes but holds only three, so
  // it counts as truncated Intel hex. None of them may print a message.
  const std::vector<std::pair<std::string, zorv_error_type>> cases = {
      {"hello world\n", zorv_error_wrong_format},
      {":0100", zorv_error_wrong_format},
      {":01000007", zorv_error_wrong_format},
      {":10000000414243", zorv_error_file_truncated},
  };
  temp_dir dir;
  for (const auto &[text, error] : cases) {
    SCOPED_TRACE(text);
    message_log log;
    std::string path = dir.write("x.hex", text);
    EXPECT_FALSE(open_input(path, "ihex"));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(raw_error(path, &ihex_vec), error);
  }
}

} // namespace
