/*
 * Compares the character tables with expected values: class bits for chosen bytes, case conversion
 * for all 256 byte values, and hex digits at their edges.
 */
#include "utility/chartab.h"

#include <gtest/gtest.h>

namespace {

// The bits are compared as a whole, so an extra class fails as well as a missing one. Note that
// the null byte has CHAR_NVSPACE without CHAR_SPACE.
TEST(CharTab, ClassesOfRepresentativeBytes) {
  struct {
    int c;
    uint16_t bits;
  } cases[] = {
      {'\0', CHAR_CNTRL | CHAR_NVSPACE},
      {'\t', CHAR_BLANK | CHAR_CNTRL | CHAR_SPACE | CHAR_NVSPACE},
      {'\n', CHAR_CNTRL | CHAR_SPACE | CHAR_VSPACE},
      {'\v', CHAR_CNTRL | CHAR_SPACE | CHAR_NVSPACE},
      {'\r', CHAR_CNTRL | CHAR_SPACE | CHAR_VSPACE},
      {' ', CHAR_BLANK | CHAR_PRINT | CHAR_SPACE | CHAR_NVSPACE},
      {'!', CHAR_PRINT | CHAR_PUNCT},
      {'7', CHAR_DIGIT | CHAR_PRINT | CHAR_XDIGIT},
      {'a', CHAR_LOWER | CHAR_PRINT | CHAR_XDIGIT | CHAR_IDSTART},
      {'g', CHAR_LOWER | CHAR_PRINT | CHAR_IDSTART},
      {'F', CHAR_UPPER | CHAR_PRINT | CHAR_XDIGIT | CHAR_IDSTART},
      {'_', CHAR_PRINT | CHAR_PUNCT | CHAR_IDSTART},
      {'~', CHAR_PRINT | CHAR_PUNCT},
      {127, CHAR_CNTRL},
      {128, 0},
      {255, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(char_class_table[c.c], c.bits) << "byte " << c.c;
}

TEST(CharTab, CaseAndHexTables) {
  for (int c = 0; c < 256; ++c) {
    // ASCII letters differ by 32 between cases: A is 65, a is 97. Everything else maps to itself.
    int lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
    int upper = c >= 'a' && c <= 'z' ? c - 32 : c;
    EXPECT_EQ(char_tolower(c), lower);
    EXPECT_EQ(char_toupper(c), upper);
  }
  EXPECT_EQ(hex_value('0'), 0u);
  EXPECT_EQ(hex_value('9'), 9u);
  EXPECT_EQ(hex_value('a'), 10u);
  EXPECT_EQ(hex_value('F'), 15u);
  EXPECT_EQ(hex_value('g'), 99u);
  // 0xC1 is the letter A with the high bit set; it must not pass for a hex digit.
  EXPECT_EQ(hex_value(0xC1), 99u);
  EXPECT_TRUE(char_is_alnum('z'));
  EXPECT_FALSE(char_is_alnum('-'));
  EXPECT_TRUE(char_is_idnum('5'));
  EXPECT_FALSE(char_is_idstart('5'));
}

} // namespace
