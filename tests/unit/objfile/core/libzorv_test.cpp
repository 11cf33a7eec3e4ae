/*
 * Checks the library's low-level helpers: heap and arena allocation, fixed and variable width byte
 * order access, LEB128 coding, the base-2 logarithm, and parsing and printing of addresses. Tables
 * of inputs and expected results are run through loops that name or print the failing row. Tests
 * that need a descriptor build a test_file by hand, without opening anything. The library keeps
 * one error value between calls, so a test that reads it clears it first.
 */
#include "objfile/core/zorv.h"

#include "utility/arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A descriptor with just enough to own an arena and name an architecture.
struct test_file {
  // zfile holds pointers to target and arch beside it and owns the arena, so a test_file has to
  // stay where it was built and is not copied.
  zorv_target target{};
  zorv_arch_info arch{};
  zorv zfile{};
  test_file(int bits_per_address = 64) {
    target.name = "test";
    target.flavour = zorv_target_unknown_flavour;
    arch.bits_per_address = bits_per_address;
    arch.bits_per_byte = 8;
    zfile.target = &target;
    zfile.arch_info = &arch;
    zfile.filename = "t.o";
    // zorv_alloc and zorv_zalloc take their blocks from this arena. The tests never free such
    // blocks one by one; the destructor gives them all back.
    zfile.memory = arena_create();
  }
  ~test_file() { arena_destroy(zfile.memory); }
};

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

// The three sizes have their top bit set, so they are negative when read as signed 64-bit numbers:
// -1, the most negative value, and -8. Each has to be refused before the heap is asked for a
// block.
TEST(LibzorvMemory, HeapAllocationFailuresSetTheError) {
  struct {
    const char *what;
    void *(*call)();
  } failing[] = {
      {"malloc negative", [] { return zorv_malloc(~zorv_size_type(0)); }},
      {"zmalloc negative", [] { return zorv_zmalloc(zorv_size_type(1) << 63); }},
      {"realloc of null, negative", [] { return zorv_realloc(nullptr, zorv_size_type(-8)); }},
  };
  // The error is cleared for every row; otherwise the one left by the first row would satisfy the
  // check of the next.
  for (auto &c : failing) {
    zorv_clear_error();
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(zorv_get_error(), zorv_error_no_memory) << c.what;
  }

  // A zero size still gives a usable block; zmalloc zero-fills.
  zorv_clear_error();
  // Blocks from zorv_malloc and zorv_zmalloc are released with plain free().
  void *one = zorv_malloc(0);
  ASSERT_NE(one, nullptr);
  auto *zeros = static_cast<unsigned char *>(zorv_zmalloc(64));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(std::count(zeros, zeros + 64, 0), 64);
  free(one);
  free(zeros);
  EXPECT_EQ(zorv_get_error(), zorv_error_none);
}

TEST(LibzorvMemory, ReallocKeepsContentsAndReallocOrFreeReleases) {
  auto *p = static_cast<char *>(zorv_realloc(nullptr, 4));
  ASSERT_NE(p, nullptr);
  memcpy(p, "abc", 4);
  // Growing may move the block, so p is replaced at once. The four bytes copied before, terminator
  // included, must come along.
  p = static_cast<char *>(zorv_realloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");

  // Size 0 frees without an error; a failure frees the block too (the
  // sanitizer build would report either leak).
  zorv_clear_error();
  EXPECT_EQ(zorv_realloc_or_free(p, 0), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_none);
  void *q = zorv_malloc(16);
  // q is gone after this call although the size was refused, so no free follows.
  EXPECT_EQ(zorv_realloc_or_free(q, zorv_size_type(-1)), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_no_memory);
}

TEST(LibzorvMemory, ArenaBlocksAreCountedAlignedAndReleased) {
  test_file f;
  auto *a = static_cast<unsigned char *>(zorv_alloc(&f.zfile, 3));
  auto *b = static_cast<unsigned char *>(zorv_zalloc(&f.zfile, 100));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  EXPECT_EQ(b - a, 8) << "3 bytes round up to 8";
  EXPECT_EQ(std::count(b, b + 100, 0), 100);
  // The count is of bytes asked for, 3 + 100 = 103, not of the rounded 8 that the first block
  // takes up.
  EXPECT_EQ(f.zfile.alloc_size, 103u);

  // Releasing to a gives back both; the next block takes a's place.
  zorv_release(&f.zfile, a);
  // From the release on, b is dangling as well. Getting the address of a back shows that the arena
  // was rewound and did not just go on after b.
  EXPECT_EQ(zorv_alloc(&f.zfile, 8), a);

  zorv_clear_error();
  EXPECT_EQ(zorv_alloc(&f.zfile, ~zorv_size_type(0)), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_no_memory);
  EXPECT_EQ(zorv_zalloc(&f.zfile, zorv_size_type(-16)), nullptr);
}

TEST(LibzorvByteOrder, FixedWidthGettersAndPutters) {
  // Both ends have their top bit set, so big and little endian signed reads of the whole array are
  // negative. The bytes between give positive cases: 0x12 0x34 read as signed le16 is 0x3412.
  const uint8_t in[8] = {0xff, 0xfe, 0x12, 0x34, 0x56, 0x78, 0x9a, 0x80};
  struct {
    const char *what;
    uint64_t got;
    uint64_t want;
  } gets[] = {
      {"be16", zorv_get_be16(in), 0xfffe},
      {"le16", zorv_get_le16(in), 0xfeff},
      {"signed be16", uint64_t(zorv_get_signed_be16(in)), uint64_t(-2)},
      {"signed le16", uint64_t(zorv_get_signed_le16(in + 2)), 0x3412},
      {"be24", zorv_get_be24(in + 2), 0x123456},
      {"le24", zorv_get_le24(in + 2), 0x563412},
      {"be32", zorv_get_be32(in), 0xfffe1234},
      {"le32", zorv_get_le32(in + 4), 0x809a7856},
      {"signed be32", uint64_t(zorv_get_signed_be32(in)), 0xfffffffffffe1234},
      {"signed le32", uint64_t(zorv_get_signed_le32(in + 4)), 0xffffffff809a7856},
      {"signed le32 positive", uint64_t(zorv_get_signed_le32(in + 1)), 0x563412fe},
      {"be64", zorv_get_be64(in), 0xfffe123456789a80},
      {"le64", zorv_get_le64(in), 0x809a78563412feff},
      {"signed be64", uint64_t(zorv_get_signed_be64(in)), 0xfffe123456789a80},
      {"signed le64", uint64_t(zorv_get_signed_le64(in)), 0x809a78563412feff},
  };
  for (auto &c : gets)
    EXPECT_EQ(c.got, c.want) << c.what;

  // Unaligned stores write exactly their width, in their order.
  struct {
    // The put functions share one signature and take a 64-bit value; a narrower one stores the low
    // bytes, so 0xa0b0c0d012345678 leaves 0x5678 in a 16-bit field.
    void (*put)(uint64_t, void *);
    int width;
    std::vector<uint8_t> want;
  } puts[] = {
      {zorv_put_be16, 2, bytes({0x56, 0x78})},
      {zorv_put_le16, 2, bytes({0x78, 0x56})},
      {zorv_put_be24, 3, bytes({0x34, 0x56, 0x78})},
      {zorv_put_le24, 3, bytes({0x78, 0x56, 0x34})},
      {zorv_put_be32, 4, bytes({0x12, 0x34, 0x56, 0x78})},
      {zorv_put_le32, 4, bytes({0x78, 0x56, 0x34, 0x12})},
      {zorv_put_be64, 8, bytes({0xa0, 0xb0, 0xc0, 0xd0, 0x12, 0x34, 0x56, 0x78})},
      {zorv_put_le64, 8, bytes({0x78, 0x56, 0x34, 0x12, 0xd0, 0xc0, 0xb0, 0xa0})},
  };
  for (auto &c : puts) {
    // The field starts at index 1, which leaves a 0xee guard byte in front and one behind it. For
    // the widest field, 8 bytes, the rear guard is index 9.
    uint8_t out[11];
    memset(out, 0xee, sizeof out);
    c.put(0xa0b0c0d012345678, out + 1);
    EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 1 + c.width), c.want) << c.width;
    EXPECT_EQ(out[0], 0xee);
    EXPECT_EQ(out[1 + c.width], 0xee) << "wrote past a field of " << c.width;
  }
}

TEST(LibzorvByteOrder, VariableWidthBits) {
  struct {
    int bits;
    bool big;
    std::vector<uint8_t> want;
  } cases[] = {
      {24, true, bytes({0x12, 0x34, 0x56})},
      {24, false, bytes({0x56, 0x34, 0x12})},
      {8, true, bytes({0x56})},
      {40, false, bytes({0x56, 0x34, 0x12, 0x00, 0x00})},
      {64, true, bytes({0, 0, 0, 0, 0, 0x12, 0x34, 0x56})},
  };
  for (auto &c : cases) {
    uint8_t out[8] = {};
    zorv_put_bits(0x123456, out, c.bits, c.big);
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.bits / 8), c.want) << c.bits << c.big;
    // At 8 bits the store kept just 0x56 of 0x123456, so that is what comes back; the wider fields
    // hold the whole value.
    EXPECT_EQ(zorv_get_bits(out, c.bits, c.big), 0x123456u & (c.bits == 8 ? 0xff : ~0u));
  }

  // Fewer than 8 bits: nothing stored, nothing read.
  uint8_t untouched[2] = {0xaa, 0xbb};
  zorv_put_bits(0x1234, untouched, 0, true);
  EXPECT_EQ(untouched[0], 0xaa);
  EXPECT_EQ(zorv_get_bits(untouched, 0, false), 0u);
}

// The calls end the process, so EXPECT_EXIT runs them in a child and matches its error output. A
// width of 7 aborts too, although it is below one byte; a width of 0 is accepted.
TEST(LibzorvByteOrderDeathTest, BitsNotAMultipleOfEight) {
  uint8_t out[8] = {};
  EXPECT_EXIT(zorv_put_bits(1, out, 12, true), testing::ExitedWithCode(1),
              "internal error, aborting at libzorv:");
  EXPECT_EXIT(zorv_get_bits(out, 7, false), testing::ExitedWithCode(1), "Please report this bug");
}

// Seven bits come from each byte, lowest group first: e5 8e 26 gives 0x65 + (0x0e << 7) + (0x26 <<
// 14) = 624485. In the signed form bit 0x40 of the last byte is the sign: c0 bb 78 is 1973696
// unsigned, and less 2^21 it is -123456.
TEST(LibzorvLeb128, UnboundedDecoding) {
  struct {
    std::vector<uint8_t> in;
    uint64_t unsigned_value;
    int64_t signed_value;
    unsigned length;
  } cases[] = {
      {bytes({0xe5, 0x8e, 0x26}), 624485, 624485, 3},
      {bytes({0xc0, 0xbb, 0x78}), 1973696, -123456, 3},
      {bytes({0x7f}), 127, -1, 1},
      {bytes({0x80, 0x7f}), 16256, -128, 2},
      {bytes({0x00}), 0, 0, 1},
      // Ten bytes fill all 64 bits: no sign extension is left to do.
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), ~uint64_t(0), -1, 10},
      // Groups from bit 64 on are dropped, but their bytes are consumed.
      {bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}), 1, 1, 12},
  };
  for (auto &c : cases) {
    unsigned length = 0;
    EXPECT_EQ(zorv_read_uleb128(nullptr, c.in.data(), &length), c.unsigned_value);
    EXPECT_EQ(length, c.length);
    length = 0;
    EXPECT_EQ(zorv_read_sleb128(nullptr, c.in.data(), &length), c.signed_value);
    EXPECT_EQ(length, c.length);
  }
}

// The end pointer is one past the last readable byte. A number cut off there yields the groups
// read so far: e5 8e gives 0x65 + (0x0e << 7) = 0x765.
TEST(LibzorvLeb128, BoundedDecodingStopsAtTheEnd) {
  struct {
    std::vector<uint8_t> in;
    size_t end; // bytes the reader may see
    bool is_signed;
    uint64_t value;
    size_t advance;
  } cases[] = {
      {bytes({0x7f}), 1, true, uint64_t(-1), 1},
      {bytes({0x7f}), 1, false, 127, 1},
      {bytes({0x80, 0x80}), 2, false, 0, 2},
      {bytes({0xe5, 0x8e, 0x26}), 2, false, 0x765, 2}, // cut inside the number
      {bytes({0xe5, 0x8e, 0x26, 0x01}), 4, false, 624485, 3},
      {bytes({0xc0, 0xbb, 0x78}), 3, true, uint64_t(-123456), 3},
      {bytes({0x05}), 0, false, 0, 0}, // at the end: nothing read
  };
  for (auto &c : cases) {
    const zorv_byte *p = c.in.data();
    EXPECT_EQ(zorv_safe_read_leb128(nullptr, &p, c.is_signed, c.in.data() + c.end), c.value);
    EXPECT_EQ(size_t(p - c.in.data()), c.advance);
  }

  // The mutable-cursor form moves the same way.
  std::vector<uint8_t> two = bytes({0x81, 0x01, 0x02});
  zorv_byte *q = two.data();
  EXPECT_EQ(zorv_safe_read_leb128(nullptr, &q, false, two.data() + 3), 129u);
  EXPECT_EQ(zorv_safe_read_leb128(nullptr, &q, false, two.data() + 3), 2u);
  EXPECT_EQ(q, two.data() + 3);
  // At the end the result is 0 and the cursor stays put, so a caller tells this from a real zero
  // by the cursor.
  EXPECT_EQ(zorv_safe_read_leb128(nullptr, &q, false, two.data() + 3), 0u);
  EXPECT_EQ(q, two.data() + 3);
}

TEST(LibzorvLeb128, EncodingRespectsTheLastWritableByte) {
  uint8_t b[12];
  memset(b, 0, sizeof b);
  // The second argument is the last byte that may be written, not one past it, so b + 1 allows two
  // bytes. 300 splits into 0x2c, stored as 0xac with the continuation bit, and 2.
  zorv_byte *end = zorv_write_uleb128(b, b + 1, 300);
  EXPECT_EQ(end, b + 2);
  EXPECT_EQ(b[0], 0xac);
  EXPECT_EQ(b[1], 0x02);
  EXPECT_EQ(zorv_write_uleb128(b, b, 300), nullptr) << "two bytes needed, one allowed";
  EXPECT_EQ(zorv_write_uleb128(b, b, 0), b + 1);

  // Round trip of boundary values.
  for (uint64_t v : {uint64_t(0), uint64_t(127), uint64_t(128), uint64_t(16383), uint64_t(1) << 63,
                     ~uint64_t(0)}) {
    // The largest value needs ten bytes, which fit in the twelve of b.
    zorv_byte *stop = zorv_write_uleb128(b, b + sizeof b - 1, v);
    ASSERT_NE(stop, nullptr);
    unsigned length;
    EXPECT_EQ(zorv_read_uleb128(nullptr, b, &length), v);
    EXPECT_EQ(length, unsigned(stop - b));
  }
}

// The logarithm rounds up: 8 gives 3 but 9 gives 4, and 2^63 + 1 gives 64. Zero is taken as 0.
TEST(LibzorvNumbers, Log2ParseAndFormat) {
  struct {
    uint64_t x;
    unsigned want;
  } logs[] = {{0, 0},
              {1, 0},
              {2, 1},
              {3, 2},
              {5, 3},
              {8, 3},
              {9, 4},
              {uint64_t(1) << 63, 63},
              {(uint64_t(1) << 63) + 1, 64}};
  for (auto &c : logs)
    EXPECT_EQ(zorv_log2(c.x), c.want) << c.x;

  const char *end = nullptr;
  // Base 0 lets the 0x prefix choose base 16, and end is left at the first character that is not
  // part of the number.
  EXPECT_EQ(zorv_parse_vma("0x1f rest", &end, 0), 0x1fu);
  EXPECT_STREQ(end, " rest");
  EXPECT_EQ(zorv_parse_vma("777", nullptr, 8), 0777u);
  EXPECT_EQ(zorv_parse_vma("ffffffffffffffff", nullptr, 16), ~zorv_vma(0));

  // Sixteen hex digits and the terminator.
  char text[17];
  test_file f32(32), f64(64);
  // A 32-bit architecture prints eight digits, so the leading 1 of 0x123456789 is dropped.
  zorv_format_vma(&f32.zfile, text, 0x123456789);
  EXPECT_STREQ(text, "23456789");
  zorv_format_vma(&f64.zfile, text, 0x123456789);
  EXPECT_STREQ(text, "0000000123456789");
  zorv_format_vma(&f64.zfile, text, ~zorv_vma(0));
  EXPECT_STREQ(text, "ffffffffffffffff");
}

} // namespace
