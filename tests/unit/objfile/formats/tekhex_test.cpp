// Tektronix extended hex: records of written spans, sections and symbols,
// numbers and names in their variable-length form, and reading them back.
#include "formats_fixture.h"

#include <cstring>

using namespace formats_fixture;

namespace {

// The checksum value of a character, as the format defines it.
unsigned char_value(char c) {
  // Digits and capitals take 0 to 35, the four punctuation marks 36 to 39 and small letters 40 to
  // 65, so "A" counts 10 but "a" counts 40. A character outside these ranges adds nothing to a
  // sum.
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'A' && c <= 'Z') return unsigned(c - 'A' + 10);
  if (c == '$') return 36;
  if (c == '%') return 37;
  if (c == '.') return 38;
  if (c == '_') return 39;
  if (c >= 'a' && c <= 'z') return unsigned(c - 'a' + 40);
  return 0;
}

// Builds one whole record. The length field counts the characters after the percent sign up to the
// newline: two for itself, one for the type, two for the checksum, then the payload. Type 8 with
// payload "10" has length 7 and sum 0+7+8+1+0 = 16, which gives "%0781010". The length has two hex
// digits, so a payload may hold at most 250 characters.
std::string tek(char type, const std::string &payload) {
  char len[3];
  snprintf(len, sizeof len, "%02X", unsigned(payload.size() + 5));
  // The sum takes in the length digits, the type and the payload, but neither the percent sign nor
  // the checksum itself.
  unsigned sum = char_value(len[0]) + char_value(len[1]) + char_value(type);
  for (char c : payload)
    sum += char_value(c);
  char cs[3];
  snprintf(cs, sizeof cs, "%02X", sum & 0xff);
  return std::string("%") + len + type + cs + payload + "\n";
}

bool write_tekhex(const std::string &path, const std::vector<out_section> &sections,
                  const std::vector<sym_spec> &syms) {
  return write_with_symbols("tekhex", path, sections, syms);
}

const std::string end_record = "%0781010\n";

TEST(tekhex_write, spans_sections_and_end) {
  temp_dir dir;
  std::string path = dir.path("out.tek");
  ASSERT_TRUE(
      write_tekhex(path, {{".d", 0x1005, "A"}, {"text", 0x100, std::string(0x20, '\0')}}, {}));
  // The byte at 0x1005 lies in the 32-byte span that starts at 0x1000, so five zero bytes come
  // before the 41 and 26 after it. The section "text" holds only zeros and gets a data record of
  // no kind, just its range from 0x100 to 0x120.
  std::string span = std::string(10, '0') + "41" + std::string(52, '0');
  EXPECT_EQ(read_file(path), tek('6', "41000" + span) + tek('3', "2.d14100541006") +
                                 tek('3', "4text131003120") + end_record);
  EXPECT_EQ(tek('8', "10"), end_record);
}

TEST(tekhex_write, symbols_numbers_and_names) {
  temp_dir dir;
  std::string path = dir.path("out.tek");
  ASSERT_TRUE(
      write_tekhex(path,
                   {{"text", 0x100, "", SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS},
                    {"data", 0x200, "", SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS}},
                   {{"main", 0, 0x10, SYM_GLOBAL},
                    {"helper", 0, 0x4, SYM_LOCAL},
                    {"table", 1, 0, SYM_GLOBAL},
                    {"priv", 1, 8, SYM_LOCAL},
                    {"zero", -1, 0, SYM_GLOBAL},
                    {"big", -1, 0xf000000000000000ull, SYM_LOCAL},
                    {"a_name_of_twenty_chr", -1, 1, SYM_GLOBAL},
                    {"weakling", 0, 0, SYM_WEAK}}));
  // After the section name comes an item digit: 3 and 7 for global and local symbols in code, 4
  // and 8 in data, 2 and 6 for absolute ones. Numbers and names start with a length digit, where 0
  // means sixteen. So "main" is written as 3110, which is 0x100 + 0x10 in three digits, "big"
  // needs all sixteen digits, and the twenty-character name is cut to "a_name_of_twenty".
  EXPECT_EQ(read_file(path), tek('3', "4text131003100") + tek('3', "4data132003200") +
                                 tek('3', "4text34main3110") + tek('3', "4text76helper3104") +
                                 tek('3', "4data45table3200") + tek('3', "4data84priv3208") +
                                 tek('3', "5*ABS*24zero10") +
                                 tek('3', "5*ABS*63big0F000000000000000") +
                                 tek('3', "5*ABS*20a_name_of_twenty11") + end_record)
      << "a weak symbol has no record type and is left out";
}

TEST(tekhex_write, undefined_and_common_symbols_fail) {
  temp_dir dir;
  for (int section : {-2, -3}) {
    // Clearing inside the loop keeps the error of the first pass from satisfying the check of the
    // second.
    zorv_clear_error();
    EXPECT_FALSE(write_tekhex(dir.path("bad.tek"), {}, {{"ext", section, 0, SYM_NO_FLAGS}}));
    EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
  }
}

TEST(tekhex_write, contents_set_in_pieces_land_at_their_offsets) {
  temp_dir dir;
  std::string path = dir.path("pieces.tek");
  zorv *zfile = zorv_openw(path.c_str(), "tekhex");
  ASSERT_TRUE(zfile && zorv_set_format(zfile, zorv_object));
  asection *sec =
      zorv_make_section_with_flags(zfile, "text", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  sec->vma = sec->lma = 0x40;
  sec->size = 8;
  asection *note = zorv_make_section_with_flags(zfile, "note", SEC_HAS_CONTENTS);
  ASSERT_TRUE(note);
  // With a size of 1 the write below fits the section, so its refusal comes from the missing
  // SEC_ALLOC and SEC_LOAD flags and not from the range.
  note->size = 1;
  ASSERT_TRUE(zorv_set_section_contents(zfile, sec, "abcd", 0, 4));
  ASSERT_TRUE(zorv_set_section_contents(zfile, sec, "efgh", 4, 4));
  std::string back(8, '\0');
  ASSERT_TRUE(zorv_get_section_contents(zfile, sec, back.data(), 0, 8));
  EXPECT_EQ(back, "abcdefgh");
  // The two bytes land at the start of the buffer, not at index 6, which is why only its first two
  // characters are compared.
  ASSERT_TRUE(zorv_get_section_contents(zfile, sec, back.data(), 6, 2));
  EXPECT_EQ(back.substr(0, 2), "gh");
  zorv_clear_error();
  EXPECT_FALSE(zorv_set_section_contents(zfile, note, "x", 0, 1)) << "only memory is stored";
  ASSERT_TRUE(zorv_close(zfile));
  // Only the first record is compared, without its newline. Its length is taken from a payload of
  // the same shape: the address 40 in two digits, then 64 data digits for 32 bytes.
  EXPECT_EQ(read_file(path).substr(0, tek('6', "240" + std::string(64, '0')).size() - 1),
            tek('6', "240" + std::string("6162636465666768") + std::string(48, '0'))
                .substr(0, tek('6', "240" + std::string(64, '0')).size() - 1));
}

TEST(tekhex_read, empty_and_section_ranges) {
  temp_dir dir;
  // The end record alone, even without a newline after it, is a complete file.
  file_handle empty = open_input(dir.write("e.tek", "%0781010"), "tekhex");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->section_count, 0u);
  EXPECT_EQ(empty->symcount, 0u);

  // In "1220210" the item digit 1 announces a range, then 220 is the start 0x20 and 210 the end
  // 0x10.
  file_handle f = open_input(
      dir.write("r.tek", tek('3', "3abc1220210") + tek('3', "5*ABS*1210220") + end_record),
      "tekhex");
  ASSERT_TRUE(f);
  asection *abc = zorv_get_section_by_name(f.get(), "abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->vma, 0x20u);
  EXPECT_EQ(abc->size, 0u) << "an end below the start gives size 0";
  EXPECT_EQ(abc->flags, flagword(SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS));
  EXPECT_EQ(f->section_count, 1u) << "a range on a standard section changes nothing";
}

TEST(tekhex_round_trip, memory_sections_and_symbols) {
  temp_dir dir;
  std::string path = dir.path("rt.tek");
  std::string code = counting_bytes(70, 1);
  // The bytes count up from 1, so this is the only zero in the run. It has to come back as data
  // although an all-zero span is not written at all.
  code[40] = 0;
  ASSERT_TRUE(write_tekhex(
      path,
      {{"text", 0x1ff0, code, SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS},
       {"data", 0x8000, "xyz", SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS}},
      {{"start", 0, 4, SYM_GLOBAL}, {"var", 1, 1, SYM_LOCAL}, {"k", -1, 42, SYM_GLOBAL}}));
  file_handle f = open_input(path, "tekhex");
  ASSERT_TRUE(f);
  asection *text = zorv_get_section_by_name(f.get(), "text");
  asection *data = zorv_get_section_by_name(f.get(), "data");
  ASSERT_TRUE(text && data);
  EXPECT_EQ(text->vma, 0x1ff0u);
  EXPECT_EQ(section_bytes(f.get(), text), code) << "data crossing a chunk boundary";
  EXPECT_EQ(section_bytes(f.get(), data), "xyz");
  // A range record carries no code or data flag. These flags come from the symbols read back:
  // "start" is a code item and "var" a data item.
  EXPECT_TRUE(text->flags & SEC_CODE);
  EXPECT_TRUE(data->flags & SEC_DATA);
  std::vector<asymbol *> syms(size_t(f->target->symtab_upper_bound(f.get())) / sizeof(asymbol *));
  ASSERT_EQ(f->target->canonicalize_symtab(f.get(), syms.data()), 3);
  EXPECT_STREQ(syms[0]->name, "start");
  EXPECT_EQ(syms[0]->section, text);
  // The file stores the address 0x1ff4, and reading subtracts the section's start again.
  EXPECT_EQ(syms[0]->value, 4u);
  EXPECT_EQ(syms[0]->flags, flagword(SYM_GLOBAL));
  EXPECT_STREQ(syms[1]->name, "var");
  EXPECT_EQ(syms[1]->section, data);
  EXPECT_EQ(syms[1]->flags, flagword(SYM_LOCAL));
  EXPECT_STREQ(syms[2]->name, "k");
  EXPECT_EQ(syms[2]->section, zorv_abs_section_ptr);
  EXPECT_EQ(syms[2]->value, 42u);
  EXPECT_TRUE(f->flags & FILE_HAS_SYMS);
}

TEST(tekhex_read, companion_section_for_code_in_data) {
  temp_dir dir;
  // The three records give "mix" the range 0x100 to 0x200, a global data symbol "d" at 0x110 and a
  // global code symbol "c" at 0x120. One section cannot be both kinds, so the code symbol gets a
  // second section of the same name.
  file_handle f =
      open_input(dir.write("c.tek", tek('3', "3mix131003200") + tek('3', "3mix41d3110") +
                                        tek('3', "3mix31c3120") + end_record),
                 "tekhex");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->section_count, 2u);
  asection *first = f->sections;
  asection *second = first->next;
  EXPECT_STREQ(second->name, "mix");
  EXPECT_TRUE(first->flags & SEC_DATA);
  EXPECT_TRUE(second->flags & SEC_CODE);
  EXPECT_FALSE(second->flags & SEC_DATA);
  std::vector<asymbol *> syms(3);
  ASSERT_EQ(f->target->canonicalize_symtab(f.get(), syms.data()), 2);
  EXPECT_EQ(syms[0]->section, first);
  EXPECT_EQ(syms[1]->section, second);
  EXPECT_EQ(syms[1]->value, 0x20u);
  EXPECT_EQ(syms[1]->section->vma + syms[1]->value, 0x120u);
}

TEST(tekhex_read, malformed_records_fail) {
  // Apart from the broken part, the rows made with tek have a correct length and checksum, so the
  // refusal comes from the payload. The last two ranges start at 0 and end at 0x100000010 and at
  // exactly 0x80000000, so a size of 2 GiB is already too large.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"length below five", "%0431000\n"},
      {"unknown item", tek('3', "3abcX") + end_record},
      {"number past the payload", tek('3', "3abc1310") + end_record},
      {"name past the payload", tek('3', "3abc09") + end_record},
      {"non-hex data byte", tek('6', "10G1") + end_record},
      {"short payload", "%FF6001234"},
      // 0 to 0x100000010: a size whose low 32 bits alone look small.
      {"a section range past 2 GiB", tek('3', "3abc1109100000010") + end_record},
      {"a section range of 2 GiB", tek('3', "3abc110880000000") + end_record},
  };
  temp_dir dir;
  for (const auto &[what, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(open_input(dir.write("bad.tek", text), "tekhex"));
  }
  EXPECT_EQ(raw_error(dir.write("no.tek", "hello"), &tekhex_vec), zorv_error_wrong_format);
}

} // namespace
