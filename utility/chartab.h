// Locale-independent character classes, case tables and the hexadecimal digit
// table. The linker's scanners and number parsers classify bytes with these,
// never with <cctype>, so a user's locale cannot change how a script or an
// option is read. Bytes 128 to 255 have no class.
#pragma once

#include <array>
#include <cstdint>

enum : uint16_t {
  CHAR_BLANK = 0x1,    // tab, blank
  CHAR_CNTRL = 0x2,    // 0..31, 127
  CHAR_DIGIT = 0x4,    // 0-9
  CHAR_LOWER = 0x8,    // a-z
  CHAR_PRINT = 0x10,   // 32..126
  CHAR_PUNCT = 0x20,   // printable, not blank, letter or digit
  CHAR_SPACE = 0x40,   // \t \n \v \f \r blank
  CHAR_UPPER = 0x80,   // A-Z
  CHAR_XDIGIT = 0x100, // 0-9 A-F a-f
  CHAR_IDSTART = 0x200, // letters and underscore
  CHAR_VSPACE = 0x400,  // \n \r
  CHAR_NVSPACE = 0x800, // NUL \t \v \f blank
};

extern const std::array<uint16_t, 256> char_class_table;
extern const std::array<unsigned char, 256> char_tolower_table;
extern const std::array<unsigned char, 256> char_toupper_table;
// The value 0..15 of a hexadecimal digit, 99 for any other byte.
extern const std::array<unsigned char, 256> hex_value_table;
inline constexpr unsigned char HEX_BAD = 99;

// Kept for the formats that call it before use; the table is constant data.
void hex_table_init();

inline bool char_has(int c, uint16_t bits) {
  return (char_class_table[static_cast<unsigned char>(c)] & bits) != 0;
}
inline bool char_is_alpha(int c) { return char_has(c, CHAR_LOWER | CHAR_UPPER); }
inline bool char_is_alnum(int c) { return char_has(c, CHAR_LOWER | CHAR_UPPER | CHAR_DIGIT); }
inline bool char_is_blank(int c) { return char_has(c, CHAR_BLANK); }
inline bool char_is_cntrl(int c) { return char_has(c, CHAR_CNTRL); }
inline bool char_is_digit(int c) { return char_has(c, CHAR_DIGIT); }
inline bool char_is_lower(int c) { return char_has(c, CHAR_LOWER); }
inline bool char_is_upper(int c) { return char_has(c, CHAR_UPPER); }
inline bool char_is_print(int c) { return char_has(c, CHAR_PRINT); }
inline bool char_is_graph(int c) { return char_has(c, CHAR_PUNCT | CHAR_LOWER | CHAR_UPPER | CHAR_DIGIT); }
inline bool char_is_punct(int c) { return char_has(c, CHAR_PUNCT); }
inline bool char_is_space(int c) { return char_has(c, CHAR_SPACE); }
inline bool char_is_xdigit(int c) { return char_has(c, CHAR_XDIGIT); }
inline bool char_is_idstart(int c) { return char_has(c, CHAR_IDSTART); }
inline bool char_is_idnum(int c) { return char_has(c, CHAR_IDSTART | CHAR_DIGIT); }
inline bool char_is_vspace(int c) { return char_has(c, CHAR_VSPACE); }
inline bool char_is_nvspace(int c) { return char_has(c, CHAR_NVSPACE); }
inline int char_tolower(int c) { return char_tolower_table[static_cast<unsigned char>(c)]; }
inline int char_toupper(int c) { return char_toupper_table[static_cast<unsigned char>(c)]; }
inline unsigned hex_value(int c) { return hex_value_table[static_cast<unsigned char>(c)]; }
