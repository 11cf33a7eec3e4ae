// The character tables, computed at compile time from their definitions.
#include "utility/chartab.h"

#include <array>

namespace {

// Small constexpr rules are evaluated for the byte values 0 to 255 by make_table, giving four
// constant arrays that the inline functions of the header index directly. The rules compare
// character ranges instead of calling the library, so the compiler can run them and no locale
// takes part. The static_asserts test sample entries during the build, and the exported arrays
// copy the private ones.
constexpr uint16_t classify(int c) {
  uint16_t r = 0;
  bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
  if (c == '\t' || c == ' ')
    r |= CHAR_BLANK;
  if (c < 32 || c == 127)
    r |= CHAR_CNTRL;
  if (digit)
    r |= CHAR_DIGIT;
  if (lower)
    r |= CHAR_LOWER;
  if (c >= 32 && c <= 126)
    r |= CHAR_PRINT;
  if (c > 32 && c <= 126 && !lower && !upper && !digit)
    r |= CHAR_PUNCT;
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ')
    r |= CHAR_SPACE;
  if (upper)
    r |= CHAR_UPPER;
  if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
    r |= CHAR_XDIGIT;
  // The classes overlap: '_' gets this bit on top of CHAR_PRINT and CHAR_PUNCT.
  if (lower || upper || c == '_')
    r |= CHAR_IDSTART;
  if (c == '\n' || c == '\r')
    r |= CHAR_VSPACE;
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ')
    r |= CHAR_NVSPACE;
  return r;
}

template <typename T, typename F> constexpr std::array<T, 256> make_table(F f) {
  std::array<T, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<T>(f(c));
  return t;
}

constexpr auto class_table = make_table<uint16_t>(classify);
constexpr auto lower_table =
    make_table<unsigned char>([](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
constexpr auto upper_table =
    make_table<unsigned char>([](int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
constexpr auto hex_table = make_table<unsigned char>([](int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  // Both cases give the same value: 'b' is 98 - 97 + 10 = 11 and 'B' is 66 - 65 + 10 = 11.
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return int{HEX_BAD};
});

static_assert(class_table[' '] == (CHAR_BLANK | CHAR_PRINT | CHAR_SPACE | CHAR_NVSPACE));
static_assert(class_table[0] == (CHAR_CNTRL | CHAR_NVSPACE));
static_assert(class_table[200] == 0);

} // namespace

// constinit rejects any initializer that would need to run at startup, so static constructors
// elsewhere can already use the tables.
constinit const std::array<uint16_t, 256> char_class_table = class_table;
constinit const std::array<unsigned char, 256> char_tolower_table = lower_table;
constinit const std::array<unsigned char, 256> char_toupper_table = upper_table;
constinit const std::array<unsigned char, 256> hex_value_table = hex_table;

void hex_table_init() {}
