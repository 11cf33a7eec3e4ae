// S-records: record types chosen by the highest address, header and end
// records, the symbol block, and the reader's sections, symbols and messages.
#include "formats_fixture.h"

#include <cstring>

using namespace formats_fixture;

namespace {

// Builds one record as text. The count byte covers the address, data and checksum bytes but not
// itself. For srecord(1, 2, 0x100, "ABC") the count is 2 + 3 + 1 = 6, the bytes 06 01 00 41 42 43
// add up to 0xCD, and the checksum is its complement 0x32, giving S106010041424332.
std::string srecord(int type, unsigned addr_bytes, uint64_t addr, const std::string &data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string bytes;
  // The count is a single byte, so address, data and checksum together must stay within 255 bytes
  // or it would wrap.
  bytes.push_back(char(addr_bytes + data.size() + 1));
  // Address bytes go out most significant first; bits above addr_bytes are dropped.
  for (unsigned i = addr_bytes; i-- > 0;)
    bytes.push_back(char(addr >> (8 * i)));
  bytes += data;
  unsigned sum = 0;
  for (char c : bytes)
    sum += static_cast<unsigned char>(c);
  bytes.push_back(char(~sum));
  std::string out = "S";
  out.push_back(char('0' + type));
  for (char c : bytes) {
    // The cast matters where char is signed: a byte of 0x80 or more would shift to a negative
    // index.
    out.push_back(digits[(static_cast<unsigned char>(c) >> 4)]);
    out.push_back(digits[c & 0xf]);
  }
  return out + "\r\n";
}

// Only CR LF ends a line here; a lone LF stays inside its line. Text that ends in CR LF gives no
// empty last line, and an unterminated tail is kept as a line of its own.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The count, address, data and checksum bytes add up to 0xff.
bool checksum_holds(const std::string &line) {
  // The shortest record has ten characters: type (2), count (2), a two-byte address (4) and
  // checksum (2). After the type come whole bytes of two digits each, so the length must be even.
  if (line.size() < 10 || line[0] != 'S' || line.size() % 2 != 0) return false;
  unsigned sum = 0;
  for (size_t i = 2; i < line.size(); i += 2)
    sum += unsigned(std::stoul(line.substr(i, 2), nullptr, 16));
  return (sum & 0xff) == 0xff;
}

// Expected lines are given as prefixes, so a case may leave out the checksum or the data;
// checksum_holds covers the checksum separately.
struct write_case {
  const char *what;
  std::vector<out_section> sections;
  zorv_vma start;
  std::vector<std::string> prefixes; // after the S0 line
};

// The last byte decides, and one type serves the whole file. "AB" at 0xfffe ends at 0xffff and
// fits S1; at 0xffff it ends at 0x10000 and needs S2. In the S3 case even .a at 0x10 gets a
// four-byte address, because .b reaches 0x1000000. The end record is S9, S8 or S7 for two, three
// or four address bytes.
TEST(srec_write, record_type_follows_highest_address) {
  const std::vector<write_case> cases = {
      {"S1 up to 0xffff", {{".d", 0xfffe, "AB"}}, 0, {"S105FFFE4142", "S9030000FC"}},
      {"S2 from 0x10000", {{".d", 0xffff, "AB"}}, 0x1234, {"S20600FFFF4142", "S804001234"}},
      {"S3 from 0x1000000",
       {{".a", 0x10, "A"}, {".b", 0xffffff, "BC"}},
       0x80000000,
       {"S30600000010", "S307", "S70580000000"}},
      {"40 bytes: 16, 16 and 8",
       {{".d", 0, counting_bytes(40)}},
       0,
       {"S113000000", "S113001010", "S10B002020", "S9030000FC"}},
      {"not loadable", {{".debug", 0, "x", SEC_HAS_CONTENTS}}, 0, {"S9030000FC"}},
      // The termination record holds the start address whatever the data
      // records needed.
      {"S1 data, start above 24 bits",
       {{".d", 0x100, "A"}},
       0x1234567,
       {"S1040100", "S70501234567"}},
      {"S1 data, start above 16 bits", {{".d", 0x100, "A"}}, 0x12345, {"S1040100", "S804012345"}},
      {"S2 data, start above 24 bits",
       {{".d", 0x10000, "A"}},
       0x1000000,
       {"S205010000", "S70501000000"}},
      {"S3 data, small start", {{".d", 0x1000000, "A"}}, 0x10, {"S30601000000", "S70500000010"}},
      {"sign-extended 32-bit addresses",
       {{".d", 0xffffffff80000000ull, "A"}},
       0xffffffff80000004ull,
       {"S30680000000", "S70580000004"}},
  };
  temp_dir dir;
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.path("a.out");
    ASSERT_TRUE(write_output("srec", path, c.sections, c.start));
    std::vector<std::string> lines = lines_of(read_file(path));
    // The extra line is the S0 header. Asserting the count first keeps the indexing below in
    // range.
    ASSERT_EQ(lines.size(), c.prefixes.size() + 1);
    for (size_t i = 0; i < c.prefixes.size(); ++i)
      EXPECT_EQ(lines[i + 1].substr(0, c.prefixes[i].size()), c.prefixes[i]) << "line " << i + 1;
    for (const std::string &l : lines)
      EXPECT_TRUE(checksum_holds(l)) << l;
  }
}

// Addresses beyond 32 bits (other than sign-extended ones) fit neither an
// S-record nor an Intel hex record: the output fails instead of wrapping
// to low memory.
TEST(hex_write, address_beyond_32_bits_fails) {
  // The crossing case starts at 0xfffffff8, and eight of its sixteen bytes still fit; the message
  // names 0x100000000, the first address that does not. 0xffffffff7ffffff0 has bit 31 clear, so it
  // is not the sign extension of a 32-bit address.
  const struct {
    const char *what;
    std::vector<out_section> sections;
    zorv_vma start;
    const char *address;
  } cases[] = {
      {"section at 2**32", {{".d", 0x100000000ull, "A"}}, 0, "0x100000000"},
      {"section crossing 2**32", {{".d", 0xfffffff8ull, counting_bytes(16)}}, 0, "0x100000000"},
      {"section below the sign-extended range",
       {{".d", 0xffffffff7ffffff0ull, "A"}},
       0,
       "0xffffffff7ffffff0"},
      {"start at 2**32", {{".d", 0, "A"}}, 0x100000000ull, "0x100000000"},
  };
  const struct {
    const char *target, *format;
  } writers[] = {{"srec", "S-record"}, {"ihex", "Intel Hex"}};
  temp_dir dir;
  for (const auto &w : writers)
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(w.target) + ": " + c.what);
      message_log log;
      std::string path = dir.path("a.out");
      EXPECT_FALSE(write_output(w.target, path, c.sections, c.start));
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0], path + " 64-bit address " + c.address + " out of range for " +
                                  w.format + " file");
    }
}

// The header's address is zero and its data is the path as passed to the writer, directories
// included, cut to 40 bytes.
TEST(srec_write, header_carries_file_name) {
  temp_dir dir;
  std::string path = dir.path("a.out");
  ASSERT_TRUE(write_output("srec", path, {}));
  std::string name_hex;
  for (char c : path.substr(0, 40)) {
    char buf[3];
    // Without the cast a byte above 0x7f could be sign-extended and print as more than two digits.
    snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
    name_hex += buf;
  }
  std::vector<std::string> lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  size_t n = std::min<size_t>(path.size(), 40);
  char count[3];
  // Two address bytes and the checksum make the 3. A full 40-byte name gives a count of 2B.
  snprintf(count, sizeof count, "%02X", unsigned(n + 3));
  EXPECT_EQ(lines[0].substr(0, 8 + 2 * n), std::string("S0") + count + "0000" + name_hex);
  EXPECT_EQ(lines[0].size(), 10 + 2 * n) << "at most 40 name bytes";
  EXPECT_TRUE(checksum_holds(lines[0]));
}

// Records that follow on from each other join into one section: "ABC" at 0x100 ends where "DE" at
// 0x103 begins. The S5 record adds no section, and the text after the S9 record raises no error
// because reading ends there.
TEST(srec_read, sections_and_start) {
  temp_dir dir;
  std::string text = srecord(0, 2, 0, "hdr") + srecord(1, 2, 0x100, "ABC") +
                     srecord(1, 2, 0x103, "DE") + srecord(5, 2, 2, "") +
                     srecord(2, 3, 0x123456, "xy") + srecord(3, 4, 0x12345678, "") +
                     srecord(9, 2, 0x100, "") + "ignored";
  std::string path = dir.write("in.srec", text);
  file_handle f = open_input(path, "srec");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->section_count, 3u);
  asection *a = f->sections;
  EXPECT_STREQ(a->name, ".sec1");
  EXPECT_EQ(a->vma, 0x100u);
  EXPECT_EQ(a->flags, flagword(SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS));
  EXPECT_EQ(section_bytes(f.get(), a), "ABCDE");
  EXPECT_EQ(a->next->vma, 0x123456u);
  EXPECT_EQ(section_bytes(f.get(), a->next), "xy");
  EXPECT_EQ(a->next->next->size, 0u) << "a data record without bytes still starts a section";
  EXPECT_EQ(f->start_address, 0x100u);
  char buf[4];
  // Clearing first makes sure the error checked below comes from this call. Three bytes from
  // offset 3 would end at 6, past the five bytes of the section.
  zorv_clear_error();
  EXPECT_FALSE(f->target->get_section_contents(f.get(), a, buf, 3, 3));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST(srec_round_trip, every_record_type) {
  temp_dir dir;
  // The three bases need S1, S2 and S3 data records in turn. The 100 bytes span several records
  // and must come back as one section; the last base has bit 31 set and must return without sign
  // extension.
  for (zorv_vma base : {zorv_vma(0x10), zorv_vma(0x20000), zorv_vma(0x81000000)}) {
    SCOPED_TRACE(base);
    std::string path = dir.path("rt.srec");
    std::string big = counting_bytes(100, 3);
    ASSERT_TRUE(write_output("srec", path, {{".t", base, big}}, base + 4));
    file_handle f = open_input(path, "srec");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->section_count, 1u);
    EXPECT_EQ(f->sections->vma, base);
    EXPECT_EQ(section_bytes(f.get(), f->sections), big);
    EXPECT_EQ(f->start_address, base + 4);
  }
}

// The block accepts several symbols on one line, tabs as separators, hex digits in either case and
// a bare LF as line end.
TEST(symbolsrec_read, symbol_block) {
  temp_dir dir;
  std::string text = "$$ prog\r\n  foo $10\r\n  bar $2a\r\n \tbaz 5 qux\t$FF\n$$ \r\n" +
                     srecord(1, 2, 0, "Z") + srecord(9, 2, 0, "");
  std::string path = dir.write("in.sym", text);
  file_handle f = open_input(path, "symbolsrec");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->flags & FILE_HAS_SYMS);
  long bound = f->target->symtab_upper_bound(f.get());
  // Room for four symbols and the closing null pointer.
  ASSERT_EQ(bound, long(5 * sizeof(asymbol *)));
  std::vector<asymbol *> syms(5);
  ASSERT_EQ(f->target->canonicalize_symtab(f.get(), syms.data()), 4);
  const std::pair<const char *, zorv_vma> expected[] = {
      {"foo", 0x10}, {"bar", 0x2a}, {"baz", 5}, {"qux", 0xff}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(syms[i]->name, expected[i].first);
    EXPECT_EQ(syms[i]->value, expected[i].second);
    EXPECT_EQ(syms[i]->flags, flagword(SYM_GLOBAL));
    EXPECT_EQ(syms[i]->section, zorv_abs_section_ptr);
  }
  EXPECT_EQ(syms[4], nullptr);
  EXPECT_EQ(section_bytes(f.get(), f->sections), "Z");
  // A plain S-record reader does not take a file that starts with the block.
  EXPECT_EQ(raw_error(path, &srec_vec), zorv_error_wrong_format);
  EXPECT_EQ(raw_error(path, &symbolsrec_vec), zorv_error_none);
}

// Written values are absolute: main is 0x100 + 0x10 = $110 and counter is 0x2000 + 4 = $2004,
// while k, given section index -1, keeps 0xabc. Being local does not exclude a symbol, as counter
// shows.
TEST(symbolsrec_write, symbol_block_before_records) {
  temp_dir dir;
  std::string path = dir.path("out.sym");
  ASSERT_TRUE(write_with_symbols("symbolsrec", path,
                                 {{".text", 0x100, "AB"}, {".data", 0x2000, "C"}},
                                 {{"main", 0, 0x10, SYM_GLOBAL},
                                  {"counter", 1, 4, SYM_LOCAL},
                                  {".Llabel", 0, 2, SYM_LOCAL},
                                  {"dbg", 0, 0, SYM_DEBUGGING},
                                  {"k", -1, 0xabc, SYM_GLOBAL}}));
  std::string text = read_file(path);
  std::string block = "$$ " + path + "\r\n  main $110\r\n  counter $2004\r\n  k $abc\r\n$$ \r\n";
  ASSERT_EQ(text.substr(0, block.size()), block)
      << "local labels, debugging symbols and symbols without an output section are left out";
  std::vector<std::string> lines = lines_of(text.substr(block.size()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 2), "S0");
  EXPECT_EQ(lines[1].substr(0, 12), "S10501004142");
  EXPECT_EQ(lines[2].substr(0, 10), "S104200043");
  EXPECT_EQ(lines[3], "S9030000FC");

  // The block reads back as absolute symbols.
  file_handle f = open_input(path, "symbolsrec");
  ASSERT_TRUE(f);
  std::vector<asymbol *> syms(4);
  ASSERT_EQ(f->target->canonicalize_symtab(f.get(), syms.data()), 3);
  EXPECT_STREQ(syms[1]->name, "counter");
  EXPECT_EQ(syms[1]->value, 0x2004u);
}

// With an empty symbol list even the symbolsrec target starts straight with the S0 header.
TEST(srec_write, without_symbols_no_block) {
  temp_dir dir;
  std::string path = dir.path("out.sym");
  ASSERT_TRUE(write_with_symbols("symbolsrec", path, {{".text", 0x100, "AB"}}, {}));
  EXPECT_EQ(read_file(path).substr(0, 2), "S0");
}

struct bad_case {
  const char *what;
  std::string text;
  std::string message; // after "<path>:"
};

TEST(srec_read, malformed_input_messages) {
  const std::string ok = srecord(1, 2, 0, "A");
  const std::vector<bad_case> cases = {
      {"count below the minimum", "S1020000FD\r\n", "1: byte count 2 too small"},
      {"S2 count below four", ok + "S2030000FC\r\n", "2: byte count 3 too small"},
      {"checksum", ok + "\n" + "S104000041BB\r\n", "3: bad checksum in S-record file"},
      {"stray character", ok + "x\r\n", "2: unexpected character `x' in S-record file"},
      {"control character", ok + "\x7f", "2: unexpected character `\\177' in S-record file"},
      {"bad symbol value end", "$$\n  foo $1g\n" + ok,
       "2: unexpected character `g' in S-record file"},
  };
  temp_dir dir;
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.what);
    message_log log;
    std::string path = dir.write("bad.srec", c.text);
    // Text starting with the symbol block needs the symbolsrec reader; the plain one would answer
    // wrong_format before reaching the bad value.
    const zorv_target *target = c.text[0] == '$' ? &symbolsrec_vec : &srec_vec;
    EXPECT_FALSE(open_input(path, target->name));
    // The log is checked before raw_error turns to the same file, so nothing reported there can
    // change the count.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], path + ":" + c.message);
    EXPECT_EQ(raw_error(path, target), zorv_error_bad_value);
  }
}

// Input that does not begin like a record is wrong_format, which leaves it to other formats. The
// last case does begin like one: its count of 5 promises ten digits but only seven follow, so it
// is truncated instead.
TEST(srec_read, truncated_or_foreign) {
  const std::vector<std::pair<std::string, zorv_error_type>> cases = {
      {"S1", zorv_error_wrong_format},
      {"Sx00", zorv_error_wrong_format},
      {"hello", zorv_error_wrong_format},
      {"S1050000414", zorv_error_file_truncated},
  };
  temp_dir dir;
  for (const auto &[text, error] : cases) {
    SCOPED_TRACE(text);
    std::string path = dir.write("x.srec", text);
    EXPECT_FALSE(open_input(path, "srec"));
    EXPECT_EQ(raw_error(path, &srec_vec), error);
  }
}

} // namespace
