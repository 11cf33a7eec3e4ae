/*
 * Checks the relocation code of the library by building small object files, sections, symbols and
 * relocations in memory and comparing statuses, bytes and messages with hand-worked values. The
 * checks climb from names, overflow rules and field access, through applying one relocation, to
 * relocating a whole section. Three fixtures carry the set-up: one makes a target of a chosen byte
 * order, and the other two embed it and add sections and symbols. Link callbacks and an error
 * handler append text to global vectors, which are emptied before use so that each check sees just
 * its own messages. Link hooks get their relocations through static members, so the contents
 * fixture built last is the one they serve.
 */
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A file of a made-up target with a chosen byte order and address size.
struct test_file {
  // The file below holds pointers to these two members. A test can therefore change the target
  // after construction and the file sees it, but a copy of the whole object would still point into
  // the one it was copied from.
  zorv_target target{};
  zorv_arch_info arch{};
  zorv zfile{};

  // The getters and putters must agree with the byteorder field, since code under test may use
  // either. The default is a 64-bit little-endian object file opened for reading.
  explicit test_file(bool big_endian = false, int address_bits = 64,
                     zorv_flavour flavour = zorv_target_unknown_flavour) {
    target.name = big_endian ? "test-big" : "test-little";
    target.flavour = flavour;
    target.byteorder = big_endian ? ZORV_ENDIAN_BIG : ZORV_ENDIAN_LITTLE;
    target.zorv_getx16 = big_endian ? zorv_get_be16 : zorv_get_le16;
    target.zorv_getx32 = big_endian ? zorv_get_be32 : zorv_get_le32;
    target.zorv_getx64 = big_endian ? zorv_get_be64 : zorv_get_le64;
    target.zorv_putx16 = big_endian ? zorv_put_be16 : zorv_put_le16;
    target.zorv_putx32 = big_endian ? zorv_put_be32 : zorv_put_le32;
    target.zorv_putx64 = big_endian ? zorv_put_be64 : zorv_put_le64;
    arch.bits_per_address = address_bits;
    arch.bits_per_word = address_bits;
    arch.bits_per_byte = 8;
    zfile.filename = "in.o";
    zfile.target = &target;
    zfile.arch_info = &arch;
    zfile.format = zorv_object;
    zfile.direction = read_direction;
  }
};

// Fields without a parameter start at zero: no pc_relative, no partial_inplace, no negate and no
// special_function. Tests switch these on afterwards. The size counts bytes and bitsize counts
// bits, so an immediate of 12 bits inside a 4-byte instruction is size 4, bitsize 12.
reloc_howto_type make_howto(unsigned size, unsigned bitsize, complain_overflow complain,
                            zorv_vma src_mask, zorv_vma dst_mask, unsigned rightshift = 0,
                            unsigned bitpos = 0) {
  reloc_howto_type h{};
  h.size = size;
  h.bitsize = bitsize;
  h.rightshift = rightshift;
  h.bitpos = bitpos;
  h.complain_on_overflow = complain;
  h.src_mask = src_mask;
  h.dst_mask = dst_mask;
  h.name = "TEST";
  return h;
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

TEST(RelocCodes, NamesTable) {
  struct {
    int code;
    const char *want;
  } cases[] = {
      {0, "@@uninitialized@@"},
      {1, "ZORV_RELOC_64"},
      {2, "ZORV_RELOC_32"},
      {12, "ZORV_RELOC_12_PCREL"},
      {63, "ZORV_RELOC_RVA"},
      {72, "ZORV_RELOC_NONE"},
      {610, "ZORV_RELOC_CTOR"},
      {1330, "ZORV_RELOC_RISCV_HI20"},
      {1343, "ZORV_RELOC_RISCV_CALL_PLT"},
      {1355, "ZORV_RELOC_RISCV_JMP"},
      {1376, "ZORV_RELOC_RISCV_32_PCREL"},
      {1378, "ZORV_RELOC_RISCV_SUB_ULEB128"},
      {2532, "@@overflow: ZORV_RELOC_UNUSED@@"},
      {2533, nullptr},
      {-1, nullptr},
  };
  // The table has both ends of the range in it: the last code that has a name, 2532, is followed
  // by 2533, and -1 lies below the first. Codes outside the range give null rather than a
  // placeholder string.
  for (auto &c : cases) {
    const char *name = zorv_get_reloc_code_name(zorv_reloc_code_real(c.code));
    if (c.want)
      EXPECT_STREQ(name, c.want) << c.code;
    else
      EXPECT_EQ(name, nullptr) << c.code;
  }

  // Every code has a name of its own.
  std::set<std::string> seen;
  // Code 0 and ZORV_RELOC_UNUSED are left out because they are markers whose names start with
  // "@@", which would fail the prefix check. The set insert fails on a name met before, so a
  // duplicated table row shows up here.
  for (int code = 1; code < ZORV_RELOC_UNUSED; ++code) {
    std::string name = zorv_get_reloc_code_name(zorv_reloc_code_real(code));
    EXPECT_EQ(name.rfind("ZORV_RELOC_", 0), 0u) << code;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

// The rows sit on the edges of each rule. A signed field of 12 bits takes 0x7ff and -0x800 and
// refuses one step beyond either; a bitfield of 8 bits takes both 0xff and -0x80. A bitsize of
// zero accepts the value whatever its width.
TEST(RelocOverflow, CheckOverflow) {
  struct {
    complain_overflow how;
    unsigned bitsize, rightshift, addrsize;
    zorv_vma value;
    zorv_reloc_status_type want;
  } cases[] = {
      {complain_overflow_signed, 12, 0, 64, 0x7ff, zorv_reloc_ok},
      {complain_overflow_signed, 12, 0, 64, 0x800, zorv_reloc_overflow},
      {complain_overflow_signed, 12, 0, 64, 0xfffffffffffff800, zorv_reloc_ok},
      {complain_overflow_signed, 12, 0, 64, 0xfffffffffffff7ff, zorv_reloc_overflow},
      {complain_overflow_bitfield, 8, 0, 32, 0xffffff80, zorv_reloc_ok},
      {complain_overflow_bitfield, 8, 0, 32, 0xff, zorv_reloc_ok},
      {complain_overflow_bitfield, 8, 0, 32, 0x100, zorv_reloc_overflow},
      {complain_overflow_unsigned, 8, 0, 64, 0xff, zorv_reloc_ok},
      {complain_overflow_unsigned, 8, 0, 64, 0x100, zorv_reloc_overflow},
      {complain_overflow_unsigned, 8, 0, 64, uint64_t(-1), zorv_reloc_overflow},
      {complain_overflow_dont, 8, 0, 64, 0x12345, zorv_reloc_ok},
      {complain_overflow_unsigned, 0, 0, 64, 0x12345, zorv_reloc_ok},
      // A 20-bit high part: wrapping within a 32-bit address is fine, within
      // a 64-bit one it is not.
      {complain_overflow_signed, 20, 12, 32, 0x80000000, zorv_reloc_ok},
      {complain_overflow_signed, 20, 12, 64, 0x80000000, zorv_reloc_overflow},
      {complain_overflow_signed, 20, 12, 64, 0x7ffff000, zorv_reloc_ok},
      {complain_overflow_signed, 20, 12, 64, 0xffffffff80000000, zorv_reloc_ok},
      {complain_overflow_signed, 64, 0, 64, 0x8000000000000000, zorv_reloc_ok},
      {complain_overflow_unsigned, 32, 0, 32, 0xffffffff, zorv_reloc_ok},
  };
  // The shift comes before the range test. For the high part, 0x80000000 >> 12 is 0x80000, one
  // more than the largest signed 20-bit number, 0x7ffff. With 32-bit addresses the same bits count
  // as a negative number, so they fit.
  for (auto &c : cases)
    EXPECT_EQ(zorv_check_overflow(c.how, c.bitsize, c.rightshift, c.addrsize, c.value), c.want)
        << c.how << " " << c.bitsize << " " << c.rightshift << " " << c.addrsize << " " << std::hex
        << c.value;
}

TEST(RelocFields, OffsetInRange) {
  test_file f;
  reloc_howto_type word = make_howto(4, 32, complain_overflow_dont, 0, 0xffffffff);
  asection sec{};
  sec.size = 8;
  struct {
    zorv_size_type octet;
    bool want;
  } cases[] = {{0, true},
               {4, true},
               {5, false},
               {6, false},
               {8, false},
               {9, false},
               {~zorv_size_type(0) - 1, false}};
  // A 4-byte field fits in 8 octets up to octet 4, where it ends exactly at the limit. The last
  // row guards against wrap-around: adding 4 to that octet gives 2, which a plain "octet + size <=
  // limit" test would accept.
  for (auto &c : cases)
    EXPECT_EQ(zorv_reloc_offset_in_range(&word, &f.zfile, &sec, c.octet), c.want) << c.octet;

  // An input's limit is its size in the file; an output's its size as output.
  sec.size = 16;
  sec.rawsize = 8;
  // The field would end at octet 10, past the 8 octets in the file but within the 16 of the
  // output. Changing just the direction flips the answer.
  EXPECT_FALSE(zorv_reloc_offset_in_range(&word, &f.zfile, &sec, 6));
  f.zfile.direction = write_direction;
  EXPECT_TRUE(zorv_reloc_offset_in_range(&word, &f.zfile, &sec, 6));
}

TEST(RelocFields, ReadAndWriteEverySizeInBothByteOrders) {
  struct {
    unsigned size;
    uint64_t value;
    std::vector<uint8_t> little, big;
  } cases[] = {
      {1, 0xab, bytes({0xab}), bytes({0xab})},
      {2, 0xabcd, bytes({0xcd, 0xab}), bytes({0xab, 0xcd})},
      {3, 0xabcdef, bytes({0xef, 0xcd, 0xab}), bytes({0xab, 0xcd, 0xef})},
      {4, 0x89abcdef, bytes({0xef, 0xcd, 0xab, 0x89}), bytes({0x89, 0xab, 0xcd, 0xef})},
      {8, 0x0123456789abcdef, bytes({0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}),
       bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef})},
  };
  for (bool big : {false, true}) {
    test_file f(big);
    for (auto &c : cases) {
      reloc_howto_type h = make_howto(c.size, c.size * 8, complain_overflow_dont, 0, 0);
      const std::vector<uint8_t> &want = big ? c.big : c.little;
      // The widest field is 8 bytes, which leaves one guard byte on each side. Both keep the 0x55
      // fill unless a write strays outside its field.
      uint8_t field[10];
      memset(field, 0x55, sizeof field);
      // Fields narrower than 8 bytes get a value with its top byte set to 0xff, to prove that bits
      // above the field are dropped. The comparison yields 0 or 1, so the 8-byte value goes in
      // unchanged.
      write_reloc(&f.zfile, c.value | 0xff00000000000000 * (c.size < 8), field + 1, &h);
      EXPECT_EQ(std::vector<uint8_t>(field + 1, field + 1 + c.size), want) << c.size << big;
      EXPECT_EQ(field[0], 0x55);
      EXPECT_EQ(field[1 + c.size], 0x55) << "wrote past a field of " << c.size;
      EXPECT_EQ(read_reloc(&f.zfile, field + 1, &h), c.value) << c.size << big;
    }
    // A howto of size zero has no field at all: writing must leave memory alone and reading gives
    // 0, not the 0x77 that lies there.
    reloc_howto_type none = make_howto(0, 0, complain_overflow_dont, 0, 0);
    uint8_t untouched[1] = {0x77};
    write_reloc(&f.zfile, 0x12, untouched, &none);
    EXPECT_EQ(untouched[0], 0x77);
    EXPECT_EQ(read_reloc(&f.zfile, untouched, &none), 0u);
  }
}

// A size with no matching access ends the process instead of returning a status. The death-test
// macro runs each call in a child process, so the exit does not stop the remaining checks.
TEST(RelocFieldsDeathTest, UnknownFieldSizes) {
  test_file f;
  uint8_t field[16] = {};
  for (unsigned size : {5u, 7u, 9u, 15u}) {
    reloc_howto_type h = make_howto(size, 8, complain_overflow_dont, 0, 0xff);
    EXPECT_EXIT(read_reloc(&f.zfile, field, &h), testing::ExitedWithCode(1),
                "internal error, aborting at reloc:");
    EXPECT_EXIT(write_reloc(&f.zfile, 1, field, &h), testing::ExitedWithCode(1),
                "internal error, aborting at reloc:");
  }
}

// The value is shifted right by rightshift, then left by bitpos, added to the addend that src_mask
// picks from the field, and stored under dst_mask. In the high-part row 0x12345678 becomes
// 0x12345000, and the low bits 0x537 of the old word stay, giving 0x12345537. The overflow rows
// show that the cut-down result is stored even when the status reports a problem.
TEST(RelocApply, RelocateContents) {
  struct {
    const char *what;
    bool big;
    int address_bits;
    reloc_howto_type howto;
    bool negate;
    std::vector<uint8_t> field;
    zorv_vma value;
    std::vector<uint8_t> want;
    zorv_reloc_status_type status;
  } cases[] = {
      {"plain word", false, 64, make_howto(4, 32, complain_overflow_dont, 0, 0xffffffff), false,
       bytes({1, 2, 3, 4}), 0x12345678, bytes({0x78, 0x56, 0x34, 0x12}), zorv_reloc_ok},
      {"addend in place", false, 64,
       make_howto(4, 32, complain_overflow_bitfield, 0xffffffff, 0xffffffff), false,
       bytes({0x10, 0, 0, 0}), 0x20, bytes({0x30, 0, 0, 0}), zorv_reloc_ok},
      {"negative addend in place", true, 64,
       make_howto(4, 32, complain_overflow_signed, 0xffffffff, 0xffffffff), false,
       bytes({0xff, 0xff, 0xff, 0xf0}), 0x20, bytes({0, 0, 0, 0x10}), zorv_reloc_ok},
      {"I-type immediate fits", false, 64,
       make_howto(4, 12, complain_overflow_signed, 0, 0xfff00000, 0, 20), false,
       bytes({0x13, 0, 0, 0}), 0x7ff, bytes({0x13, 0, 0xf0, 0x7f}), zorv_reloc_ok},
      {"I-type immediate overflows but is written", false, 64,
       make_howto(4, 12, complain_overflow_signed, 0, 0xfff00000, 0, 20), false,
       bytes({0x13, 0, 0, 0}), 0x800, bytes({0x13, 0, 0, 0x80}), zorv_reloc_overflow},
      {"negative I-type immediate", false, 64,
       make_howto(4, 12, complain_overflow_signed, 0, 0xfff00000, 0, 20), false,
       bytes({0x13, 0, 0, 0}), zorv_vma(-1), bytes({0x13, 0, 0xf0, 0xff}), zorv_reloc_ok},
      {"high part shifted into place", false, 32,
       make_howto(4, 20, complain_overflow_signed, 0, 0xfffff000, 12, 12), false,
       bytes({0x37, 0x05, 0, 0}), 0x12345678, bytes({0x37, 0x55, 0x34, 0x12}), zorv_reloc_ok},
      {"unsigned byte fits", false, 64, make_howto(1, 8, complain_overflow_unsigned, 0, 0xff),
       false, bytes({0}), 0xff, bytes({0xff}), zorv_reloc_ok},
      {"unsigned byte overflows", false, 64, make_howto(1, 8, complain_overflow_unsigned, 0, 0xff),
       false, bytes({0}), 0x100, bytes({0}), zorv_reloc_overflow},
      {"bitfield wraps in a 32-bit address", false, 32,
       make_howto(1, 8, complain_overflow_bitfield, 0, 0xff), false, bytes({0}), 0xffffff80,
       bytes({0x80}), zorv_reloc_ok},
      {"signed sum of value and addend overflows", false, 64,
       make_howto(1, 8, complain_overflow_signed, 0xff, 0xff), false, bytes({0x7f}), 1,
       bytes({0x80}), zorv_reloc_overflow},
      {"unsigned sum of value and addend overflows", false, 64,
       make_howto(1, 8, complain_overflow_unsigned, 0xff, 0xff), false, bytes({0xf0}), 0x20,
       bytes({0x10}), zorv_reloc_overflow},
      {"subtraction", false, 64, make_howto(4, 32, complain_overflow_dont, 0xffffffff, 0xffffffff),
       true, bytes({100, 0, 0, 0}), 30, bytes({70, 0, 0, 0}), zorv_reloc_ok},
      {"big-endian halfword", true, 64, make_howto(2, 16, complain_overflow_bitfield, 0, 0xffff),
       false, bytes({0xaa, 0xbb}), 0x1234, bytes({0x12, 0x34}), zorv_reloc_ok},
      {"24-bit field", true, 64, make_howto(3, 24, complain_overflow_unsigned, 0, 0xffffff), false,
       bytes({0, 0, 0}), 0x123456, bytes({0x12, 0x34, 0x56}), zorv_reloc_ok},
      {"bits outside dst_mask kept", false, 64,
       make_howto(4, 8, complain_overflow_dont, 0, 0x0000ff00, 0, 8), false,
       bytes({0x11, 0x22, 0x33, 0x44}), 0xab, bytes({0x11, 0xab, 0x33, 0x44}), zorv_reloc_ok},
  };
  for (auto &c : cases) {
    test_file f(c.big, c.address_bits);
    // This has to be set apart because make_howto takes no such argument. With it the value is
    // subtracted from the addend in place, so the row holding 100 and 30 leaves 70.
    c.howto.negate = c.negate;
    // The work is done on a copy that is exactly as long as the field, so the comparison below
    // covers each byte of it, including those that dst_mask must protect.
    std::vector<uint8_t> field = c.field;
    EXPECT_EQ(_zorv_relocate_contents(&c.howto, &f.zfile, c.value, field.data()), c.status)
        << c.what;
    EXPECT_EQ(field, c.want) << c.what;
  }
}

TEST(RelocApply, FinalLinkRelocateAndClearContents) {
  test_file f;
  asection out{}, sec{};
  out.vma = 0x1000;
  sec.name = ".text";
  sec.size = 12;
  sec.output_section = &out;
  sec.output_offset = 0x10;
  uint8_t contents[12] = {};

  reloc_howto_type pcrel = make_howto(4, 32, complain_overflow_signed, 0, 0xffffffff);
  // The first flag subtracts the place of the input section in the output, 0x1010. The second also
  // subtracts the offset of the field within the section, 4, which makes the result relative to
  // the field itself.
  pcrel.pc_relative = 1;
  pcrel.pcrel_offset = 1;
  // 0x2000 + 8 - (0x1000 + 0x10) - 4
  EXPECT_EQ(_zorv_final_link_relocate(&pcrel, &f.zfile, &sec, contents, 4, 0x2000, 8),
            zorv_reloc_ok);
  EXPECT_EQ(zorv_get_le32(contents + 4), 0xff4u);
  // The section is 12 octets long and a field at octet 9 would end at 13, so the call is refused.
  EXPECT_EQ(_zorv_final_link_relocate(&pcrel, &f.zfile, &sec, contents, 9, 0x2000, 8),
            zorv_reloc_outofrange);

  // Without the pc-relative flags the place of the section has no part in the result, which is
  // just value plus addend.
  reloc_howto_type absolute = make_howto(4, 32, complain_overflow_dont, 0, 0xffffffff);
  EXPECT_EQ(_zorv_final_link_relocate(&absolute, &f.zfile, &sec, contents, 8, 0x2000, 8),
            zorv_reloc_ok);
  EXPECT_EQ(zorv_get_le32(contents + 8), 0x2008u);

  // Clearing: only destination bits go, and a range list keeps its pairs
  // from reading as an end marker.
  struct {
    const char *section;
    reloc_howto_type howto;
    uint64_t want;
  } clears[] = {
      {".debug_ranges", make_howto(8, 64, complain_overflow_dont, 0, ~zorv_vma(0)), 1},
      {".debug_info", make_howto(8, 64, complain_overflow_dont, 0, ~zorv_vma(0)), 0},
      {".debug_ranges", make_howto(8, 64, complain_overflow_dont, 0, 0xffffffff00000000),
       0x55555555},
  };
  // A pair of zeros ends a range list, so a cleared field there becomes 1, while the same field in
  // .debug_info becomes 0. The third mask covers the upper four bytes alone, and the lower four
  // keep their fill. Offset 1 is refused because 8 bytes from there would end at 9.
  for (auto &c : clears) {
    uint8_t data[8];
    memset(data, 0x55, sizeof data);
    asection s{};
    s.name = c.section;
    s.size = 8;
    EXPECT_EQ(_zorv_clear_contents(&c.howto, &f.zfile, &s, data, 0), zorv_reloc_ok);
    EXPECT_EQ(zorv_get_le64(data), c.want) << c.section;
    EXPECT_EQ(_zorv_clear_contents(&c.howto, &f.zfile, &s, data, 1), zorv_reloc_outofrange);
  }
}

// Stands for a howto that takes the work over and gives up. Any status other than
// zorv_reloc_continue is meant as the final answer, so the generic code must leave the field
// untouched.
zorv_reloc_status_type special_not_supported(zorv *, arelent *, asymbol *, void *, asection *,
                                             zorv *, char **) {
  return zorv_reloc_notsupported;
}
int special_calls;
// Hands the relocation back to the generic code, which then goes on as if there were no special
// function. The counter proves that it was asked once; the test resets it first.
zorv_reloc_status_type special_continue(zorv *, arelent *, asymbol *, void *, asection *, zorv *,
                                        char **) {
  ++special_calls;
  return zorv_reloc_continue;
}

// An input section at output offset 0x20 of an output section at 0x4000, and
// a symbol at 0x10 in another input section placed at 0x100 of an output
// section at 0x8000.
struct perform_fixture {
  test_file file;
  zorv output{};
  asection out_text{}, out_data{}, text{}, data{};
  asymbol sym{};
  // The relocation reaches its symbol through a pointer to a pointer, so this member has to exist
  // beside the symbol. As it points into the same object, the fixture is built in place in each
  // block and not copied.
  asymbol *sym_ptr = &sym;
  uint8_t contents[16] = {};
  arelent reloc{};
  reloc_howto_type howto = make_howto(4, 32, complain_overflow_signed, 0, 0xffffffff);

  perform_fixture() {
    out_text.vma = 0x4000;
    out_data.vma = 0x8000;
    text.name = ".text";
    text.size = sizeof contents;
    text.output_section = &out_text;
    text.output_offset = 0x20;
    data.name = ".data";
    data.output_section = &out_data;
    data.output_offset = 0x100;
    sym.name = "s";
    sym.section = &data;
    sym.value = 0x10;
    reloc.sym_ptr_ptr = &sym_ptr;
    reloc.address = 4;
    reloc.addend = 4;
    // The relocation keeps the address of the member, so a test may edit howto, or assign a whole
    // new one to it, and the relocation follows.
    reloc.howto = &howto;
  }
  // A non-null output file is what makes the link relocatable; null asks for a final link. The
  // local variable gives the call somewhere to put a message when the test does not care about it.
  zorv_reloc_status_type perform(bool relocatable, char **message = nullptr) {
    char *ignored = nullptr;
    return zorv_perform_relocation(&file.zfile, &reloc, contents, &text,
                                   relocatable ? &output : nullptr, message ? message : &ignored);
  }
  // Reads at the fixed octet 4 and not at reloc.address, because a relocatable link moves that
  // address to 0x24, beyond the 16 bytes held here.
  uint32_t field() const { return uint32_t(zorv_get_le32(contents + 4)); }
};

TEST(RelocPerform, FinalLink) {
  {
    perform_fixture p;
    EXPECT_EQ(p.perform(false), zorv_reloc_ok);
    EXPECT_EQ(p.field(), 0x8000u + 0x100 + 0x10 + 4);
    EXPECT_EQ(p.reloc.address, 4u) << "a final link leaves the relocation alone";
  }
  {
    perform_fixture p;
    // The symbol and addend make 0x8114. Taking off the place of the section, 0x4020, and the
    // field offset 4 leaves 0x40f0.
    p.howto.pc_relative = 1;
    p.howto.pcrel_offset = 1;
    EXPECT_EQ(p.perform(false), zorv_reloc_ok);
    EXPECT_EQ(p.field(), (0x8000u + 0x100 + 0x10 + 4) - (0x4000 + 0x20) - 4);
  }
  {
    perform_fixture p;
    // The size must not leak into the result, so 0x99 vanishes and the field holds the addend
    // alone.
    p.sym.section = zorv_com_section_ptr; // a common symbol's value is its size
    p.sym.value = 0x99;
    EXPECT_EQ(p.perform(false), zorv_reloc_ok);
    EXPECT_EQ(p.field(), 4u);
  }
  {
    perform_fixture p;
    p.sym.section = zorv_und_section_ptr;
    p.sym.value = 0;
    EXPECT_EQ(p.perform(false), zorv_reloc_undefined);
    EXPECT_EQ(p.field(), 4u) << "the field is still filled";
    // A weak symbol may stay undefined and counts as zero. The same relocation can be run again
    // because the final link before it changed neither its address nor its addend.
    p.sym.flags = SYM_WEAK;
    EXPECT_EQ(p.perform(false), zorv_reloc_ok);
  }
  {
    perform_fixture p;
    // 0x8114 is above 0x7fff, the largest signed 16-bit number, so the status is overflow although
    // the low 16 bits are still written.
    p.howto = make_howto(2, 16, complain_overflow_signed, 0, 0xffff);
    EXPECT_EQ(p.perform(false), zorv_reloc_overflow);
    EXPECT_EQ(zorv_get_le16(p.contents + 4), (0x8000u + 0x100 + 0x10 + 4) & 0xffff);
  }
  {
    perform_fixture p;
    // A 4-byte field at 13 would end at 17 in a section of 16. The address stays bad when the
    // howto is then removed, so the second status shows that a missing howto is noticed before the
    // range is checked.
    p.reloc.address = 13;
    EXPECT_EQ(p.perform(false), zorv_reloc_outofrange);
    p.reloc.howto = nullptr;
    EXPECT_EQ(p.perform(false), zorv_reloc_undefined);
  }
  {
    perform_fixture p;
    p.howto.special_function = special_not_supported;
    EXPECT_EQ(p.perform(false), zorv_reloc_notsupported);
    EXPECT_EQ(p.field(), 0u);
    special_calls = 0;
    p.howto.special_function = special_continue;
    EXPECT_EQ(p.perform(false), zorv_reloc_ok);
    EXPECT_EQ(special_calls, 1);
    EXPECT_EQ(p.field(), 0x8114u);
  }
}

TEST(RelocPerform, RelocatableLink) {
  {
    // The output relocation carries the value; the contents stay.
    perform_fixture p;
    // The address of the output section, 0x8000, is left out because a later link will add it. The
    // addend becomes 0x114, and the address moves by the output offset of the input section, from
    // 4 to 0x24.
    EXPECT_EQ(p.perform(true), zorv_reloc_ok);
    EXPECT_EQ(p.field(), 0u);
    EXPECT_EQ(p.reloc.addend, 0x100u + 0x10 + 4);
    EXPECT_EQ(p.reloc.address, 4u + 0x20);
  }
  {
    // Partial in place: the value goes into the contents and the addend.
    perform_fixture p;
    // In this mode the output section address does count: 0x8000 + 0x100 + 0x10 + 4 is 0x8114, and
    // the same number goes to both places.
    p.howto.partial_inplace = 1;
    p.howto.src_mask = 0xffffffff;
    EXPECT_EQ(p.perform(true), zorv_reloc_ok);
    EXPECT_EQ(p.field(), 0x8114u);
    EXPECT_EQ(p.reloc.addend, 0x8114u);
    EXPECT_EQ(p.reloc.address, 0x24u);
  }
  {
    // COFF keeps no addend beside a partial-in-place field.
    perform_fixture p;
    // The flavour is read from the target of the input file. The addend 4 is taken out of the
    // value, 0x8114 - 4, and the addend of the relocation is cleared.
    p.file.target.flavour = zorv_target_coff_flavour;
    p.howto.partial_inplace = 1;
    EXPECT_EQ(p.perform(true), zorv_reloc_ok);
    EXPECT_EQ(p.field(), 0x8110u);
    EXPECT_EQ(p.reloc.addend, 0u);
  }
  {
    perform_fixture p;
    // An absolute symbol does not move with any section, so the relocation just follows its own
    // section to the new address and the contents stay as they were.
    p.sym.section = zorv_abs_section_ptr;
    EXPECT_EQ(p.perform(true), zorv_reloc_ok);
    EXPECT_EQ(p.reloc.address, 0x24u);
    EXPECT_EQ(p.field(), 0u);
  }
}

TEST(RelocInstall, AssemblerSide) {
  {
    perform_fixture p;
    // With this flag the field receives the addend alone, 4, and the symbol's value 0x10 has no
    // part in it.
    p.howto.install_addend = 1;
    p.howto.partial_inplace = 1;
    char *message = nullptr;
    EXPECT_EQ(zorv_install_relocation(&p.file.zfile, &p.reloc, p.contents, 0, &p.text, &message),
              zorv_reloc_ok);
    EXPECT_EQ(p.field(), 4u);
  }
  {
    perform_fixture p;
    // Installing uses the address of the symbol's own section and ignores where the output section
    // will lie. That gives 0x10 + 0x40 + 4, or 0x54, in the field and in the addend, and not a sum
    // based on 0x8000.
    p.data.vma = 0x40;
    p.howto.partial_inplace = 1;
    char *message = nullptr;
    // Contents held from octet 4 on.
    EXPECT_EQ(zorv_install_relocation(&p.file.zfile, &p.reloc, p.contents + 4, 4, &p.text, &message),
              zorv_reloc_ok);
    EXPECT_EQ(p.field(), 0x10u + 0x40 + 4);
    EXPECT_EQ(p.reloc.addend, 0x54u);
    // Octets 2 to 5 lie inside the section but start before the part that is held, so the call
    // must refuse them rather than write ahead of the buffer.
    p.reloc.address = 2;
    EXPECT_EQ(zorv_install_relocation(&p.file.zfile, &p.reloc, p.contents + 4, 4, &p.text, &message),
              zorv_reloc_outofrange);
  }
  {
    // Without partial_inplace the value is kept in the relocation alone: 0x10 + 4 goes to the
    // addend and the bytes do not change.
    perform_fixture p;
    char *message = nullptr;
    EXPECT_EQ(zorv_install_relocation(&p.file.zfile, &p.reloc, p.contents, 0, &p.text, &message),
              zorv_reloc_ok);
    EXPECT_EQ(p.reloc.addend, 0x14u);
    EXPECT_EQ(p.field(), 0u);
  }
}

TEST(RelocLookup, TargetOperationsAndDefaults) {
  test_file f32(false, 32), f64(false, 64);
  // The default lookup knows just the constructor code, and that with 32-bit addresses. Other
  // codes and wider addresses give null, which callers have to expect.
  EXPECT_EQ(zorv_default_reloc_type_lookup(&f32.zfile, ZORV_RELOC_CTOR), &zorv_ctor32_howto);
  EXPECT_STREQ(zorv_ctor32_howto.name, "VRT32");
  EXPECT_EQ(zorv_ctor32_howto.size, 4u);
  EXPECT_EQ(zorv_default_reloc_type_lookup(&f32.zfile, ZORV_RELOC_32), nullptr);
  EXPECT_EQ(zorv_default_reloc_type_lookup(&f64.zfile, ZORV_RELOC_CTOR), nullptr);

  // The calls above went straight to the default function. The general entry point goes through
  // the target's operation, which starts out null in this fixture, so it has to be filled in
  // first.
  f64.target.reloc_type_lookup = zorv_default_reloc_type_lookup;
  f32.target.reloc_type_lookup = zorv_default_reloc_type_lookup;
  EXPECT_EQ(zorv_reloc_type_lookup(&f32.zfile, ZORV_RELOC_CTOR), &zorv_ctor32_howto);
  EXPECT_EQ(zorv_reloc_type_lookup(&f64.zfile, ZORV_RELOC_CTOR), nullptr);

  asection sec{};
  arelent *relocs[2] = {};
  // The section takes the caller's array itself, so the array must outlive its use there. The
  // SEC_RELOC flag follows the count: set for 2, cleared again for 0.
  _zorv_generic_set_reloc(&f64.zfile, &sec, relocs, 2);
  EXPECT_EQ(sec.orelocation, relocs);
  EXPECT_EQ(sec.reloc_count, 2u);
  EXPECT_TRUE(sec.flags & SEC_RELOC);
  _zorv_generic_set_reloc(&f64.zfile, &sec, nullptr, 0);
  EXPECT_FALSE(sec.flags & SEC_RELOC);

  // Only object files have relocations to read.
  f64.zfile.format = zorv_archive;
  // The error is cleared before each call so that the value left by the first failure cannot make
  // the second check pass.
  zorv_clear_error();
  EXPECT_EQ(zorv_get_reloc_upper_bound(&f64.zfile, &sec), -1);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  zorv_clear_error();
  EXPECT_EQ(zorv_canonicalize_reloc(&f64.zfile, &sec, relocs, nullptr), -1);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  zorv_clear_error();
}

std::vector<std::string> handler_messages;
// Has the shape of fprintf, as the library's printer wants, but the stream it is given is really a
// std::string to which the text is appended.
int string_printf(void *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char text[512];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  *static_cast<std::string *>(stream) += text;
  return n;
}
// The printer may call string_printf several times for one message, so the pieces are joined in a
// local string and stored as a single entry.
void keep_message(const char *fmt, va_list ap) {
  std::string s;
  _zorv_vprint(string_printf, &s, fmt, ap);
  handler_messages.push_back(s);
}

TEST(RelocLookup, UnrecognizedRelocationMessages) {
  test_file f;
  asection sec{};
  sec.name = ".text";
  handler_messages.clear();
  zorv_error_handler_type previous = zorv_set_error_handler(keep_message);
  EXPECT_FALSE(_zorv_unrecognized_reloc(&f.zfile, &sec, 0x3f));
  // The handler is global to the process, so the old one goes back before the results are checked
  // and later tests do not write into this vector.
  zorv_set_error_handler(previous);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  EXPECT_EQ(handler_messages,
            (std::vector<std::string>{"in.o: unrecognized relocation type 0x3f in section `.text'",
                                      std::string("is this version of the linker - ") +
                                          zorv_version_string + " - out of date ?"}));
  zorv_clear_error();
}

// ---------------------------------------------------------------------------
// Relocated section contents

// What the link callbacks were told.
std::vector<std::string> reports;
// The text ends in " entry" when a hash table entry comes with the report. Symbols here are in no
// hash table, so the expected strings lack it.
void note_overflow(zorv_link_info *, zorv_link_hash_entry *entry, const char *name,
                   const char *reloc_name, zorv_vma addend, zorv *, asection *, zorv_vma address) {
  reports.push_back("overflow " + std::string(name) + " " + reloc_name + " +" +
                    std::to_string(addend) + " @" + std::to_string(address) +
                    (entry ? " entry" : ""));
}
void note_undefined(zorv_link_info *, const char *name, zorv *, asection *, zorv_vma address,
                    bool is_error) {
  reports.push_back("undefined " + std::string(name) + " @" + std::to_string(address) +
                    (is_error ? " error" : ""));
}
void note_dangerous(zorv_link_info *, const char *message, zorv *, asection *, zorv_vma address) {
  reports.push_back("dangerous " + std::string(message) + " @" + std::to_string(address));
}
// Keeps the raw format string and ignores the arguments. Expected texts therefore still contain
// conversions such as %pB and %V.
void note_error(const char *fmt, ...) {
  reports.push_back(std::string("error ") + fmt);
}

// A writable array is needed because the message goes back through a char pointer that is not
// const. It is static storage, so it outlives the call.
char danger_text[] = "too far";
zorv_reloc_status_type special_dangerous(zorv *, arelent *, asymbol *, void *, asection *, zorv *,
                                         char **message) {
  *message = danger_text;
  return zorv_reloc_dangerous;
}

// An input file whose .text section holds 16 bytes in memory and whose
// relocations come from a table the test fills.
struct contents_fixture {
  // The target's hooks are plain functions with no argument for test data, so they find the table
  // through this static pointer. A fixture must be run before the next one is built, since the
  // constructor redirects it.
  static inline std::vector<arelent> *current_relocs;
  // Any value but zero is returned as the bound in place of the computed one, which lets a test
  // fake a failure with -1.
  static inline long upper_bound_override;

  test_file input;
  zorv output{};
  zorv_link_callbacks callbacks{};
  zorv_link_info info{};
  asection out_text{}, text{}, data{}, discarded{};
  uint8_t bytes[16];
  asymbol defined{}, undefined{}, gone{};
  // Relocations store the address of a symbol pointer, hence one variable for each symbol. The
  // null pointer below them serves relocations that have no symbol.
  asymbol *defined_ptr = &defined, *undefined_ptr = &undefined, *gone_ptr = &gone;
  asymbol *null_symbol = nullptr;
  reloc_howto_type word = make_howto(4, 32, complain_overflow_dont, 0, 0xffffffff);
  reloc_howto_type byte = make_howto(1, 8, complain_overflow_unsigned, 0, 0xff);
  std::vector<arelent> relocs;
  zorv_link_order order{};

  // The bound is in bytes and includes the closing null: two relocations need room for three
  // pointers.
  static long upper_bound(zorv *, asection *) {
    return upper_bound_override ? upper_bound_override
                                : long((current_relocs->size() + 1) * sizeof(arelent *));
  }
  // Gives out pointers to the vector's own elements, so whatever the library changes in a
  // relocation can be read back from relocs afterwards.
  static long canonicalize(zorv *, asection *, arelent **out, asymbol **) {
    long n = 0;
    for (arelent &r : *current_relocs)
      out[n++] = &r;
    out[n] = nullptr;
    return n;
  }

  contents_fixture() {
    reports.clear();
    current_relocs = &relocs;
    upper_bound_override = 0;
    input.target.reloc_upper_bound = upper_bound;
    input.target.canonicalize_reloc = canonicalize;
    for (int i = 0; i < 16; ++i)
      bytes[i] = uint8_t(0xa0 + i);
    out_text.vma = 0x1000;
    text.name = ".text";
    text.owner = &input.zfile;
    text.size = sizeof bytes;
    // SEC_IN_MEMORY makes the library take the contents from the array below; there is no real
    // file behind this input to read from.
    text.flags = SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_RELOC;
    text.contents = bytes;
    text.output_section = &out_text;
    data.name = ".data";
    data.output_section = &out_text;
    data.output_offset = 0x100;
    discarded.name = ".data.gone";
    // An input section whose output section is the absolute one counts as discarded, so symbols in
    // it have no place in the output.
    discarded.output_section = zorv_abs_section_ptr;
    defined = {&input.zfile, "d", 0x8, SYM_GLOBAL, &data, {}};
    undefined = {&input.zfile, "u", 0, SYM_GLOBAL, zorv_und_section_ptr, {}};
    gone = {&input.zfile, "g", 0x4, SYM_LOCAL, &discarded, {}};
    callbacks.reloc_overflow = note_overflow;
    callbacks.undefined_symbol = note_undefined;
    callbacks.reloc_dangerous = note_dangerous;
    callbacks.error_printf = note_error;
    info.callbacks = &callbacks;
    info.output_zorv = &output;
    info.input_zorvs = &input.zfile;
    order.type = zorv_link_order_indirect;
    order.size = sizeof bytes;
    order.u.indirect.section = &text;
  }
  void add(asymbol **symbol, zorv_size_type address, zorv_vma addend,
           const reloc_howto_type *howto) {
    relocs.push_back(arelent{symbol, address, addend, howto});
  }
  // With a null buffer the library allocates the result and the test has to free it. Otherwise the
  // result is the caller's buffer, or null on failure.
  zorv_byte *run(zorv_byte *buffer, bool relocatable = false) {
    return zorv_generic_get_relocated_section_contents(&output, &info, &order, buffer, relocatable,
                                                       nullptr);
  }
};

TEST(RelocContents, AppliesRelocationsAndReportsProblems) {
  contents_fixture f;
  // The symbol resolves to 0x1000 + 0x100 + 8, or 0x1108, and the addend makes it 0x1109. Neither
  // the undefined symbol nor the overflow stops the run, and the reports come in the order of the
  // relocations.
  f.add(&f.defined_ptr, 0, 1, &f.word);
  f.add(&f.undefined_ptr, 4, 0, &f.word);
  f.add(&f.defined_ptr, 8, 0, &f.byte); // 0x1108 does not fit a byte
  zorv_byte *out = f.run(nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, f.bytes) << "the contents are copied, not changed in place";
  EXPECT_EQ(zorv_get_le32(out), 0x1000u + 0x100 + 8 + 1);
  EXPECT_EQ(zorv_get_le32(out + 4), 0u);
  EXPECT_EQ(out[8], 0x08);
  EXPECT_EQ(out[9], 0xa9) << "bytes outside every field are the section's";
  EXPECT_EQ(f.bytes[0], 0xa0);
  EXPECT_EQ(reports, (std::vector<std::string>{"undefined u @4 error", "overflow d TEST +0 @8"}));
  free(out);
}

TEST(RelocContents, DiscardedTargetsAreCleared) {
  contents_fixture f;
  // The addend is not zero, so a zero field shows that nothing of it was kept. The relocation is
  // also rewritten into one against the absolute section that does nothing, so later users of the
  // table do not act on it.
  f.add(&f.gone_ptr, 0, 0x10, &f.word);
  uint8_t buffer[16];
  zorv_byte *out = f.run(buffer);
  ASSERT_EQ(out, buffer);
  EXPECT_EQ(zorv_get_le32(out), 0u);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(f.relocs[0].howto, &zorv_unused_howto);
  EXPECT_EQ(f.relocs[0].addend, 0u);
  EXPECT_EQ(f.relocs[0].sym_ptr_ptr, zorv_abs_section_ptr->symbol_ptr_ptr);

  // In a throw-away link of a file against itself, an undefined symbol in a
  // debugging section is treated the same way.
  contents_fixture g;
  g.text.flags |= SEC_DEBUGGING;
  // The list of inputs starting with the output file itself is how the library recognises such a
  // link. In an ordinary one this symbol would be reported as undefined.
  g.info.input_zorvs = &g.output;
  g.add(&g.undefined_ptr, 4, 0, &g.word);
  out = g.run(buffer);
  ASSERT_EQ(out, buffer);
  EXPECT_EQ(zorv_get_le32(out + 4), 0u);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(g.relocs[0].howto, &zorv_unused_howto);
}

TEST(RelocContents, FailuresGiveNull) {
  enum kind { no_symbol, out_of_range, not_supported };
  struct {
    kind what;
    const char *report;
  } cases[] = {
      {no_symbol, "error %X%P: %pB(%pA): error: relocation for offset %V has no value\n"},
      {out_of_range, "error %X%P: %pB(%pA): relocation \"%pR\" goes out of range\n"},
      {not_supported, "error %X%P: %pB(%pA): relocation \"%pR\" is not supported\n"},
  };
  for (auto &c : cases) {
    contents_fixture f;
    // The relocation stores the address of this howto, so it has to live until both runs below are
    // over.
    reloc_howto_type odd = f.word;
    odd.special_function = special_not_supported;
    if (c.what == no_symbol)
      f.add(&f.null_symbol, 0, 0, &f.word);
    else if (c.what == out_of_range)
      f.add(&f.defined_ptr, 14, 0, &f.word);
    else
      f.add(&f.defined_ptr, 0, 0, &odd);
    // Both with a buffer of the caller's (not freed) and one made here
    // (freed: the sanitizer build would report a leak).
    uint8_t buffer[16];
    EXPECT_EQ(f.run(buffer), nullptr) << c.what;
    EXPECT_EQ(f.run(nullptr), nullptr) << c.what;
    // The same text is expected twice, once for each run. The out-of-range case places 4 bytes at
    // 14, which would end at 18 in a section of 16.
    EXPECT_EQ(reports, (std::vector<std::string>{c.report, c.report})) << c.what;
  }

  contents_fixture bad_bound;
  // The member is static, so this reaches the hook though it is set through an object. The next
  // fixture's constructor puts it back to zero.
  bad_bound.upper_bound_override = -1;
  EXPECT_EQ(bad_bound.run(nullptr), nullptr);
}

TEST(RelocContents, OtherStatusesAreReportedAndTheLoopGoesOn) {
  contents_fixture f;
  reloc_howto_type dangerous = f.word;
  dangerous.special_function = special_dangerous;
  reloc_howto_type other = f.word;
  // The lambda captures nothing and so converts to the plain function pointer that the howto
  // holds.
  other.special_function = [](zorv *, arelent *, asymbol *, void *, asection *, zorv *, char **) {
    return zorv_reloc_other;
  };
  f.add(&f.defined_ptr, 0, 0, &dangerous);
  f.add(&f.defined_ptr, 4, 0, &other);
  f.add(&f.defined_ptr, 8, 0, &f.word);
  zorv_byte *out = f.run(nullptr);
  ASSERT_NE(out, nullptr);
  // The third relocation is applied in full, which proves that the two odd statuses before it did
  // not end the loop.
  EXPECT_EQ(zorv_get_le32(out + 8), 0x1108u);
  EXPECT_EQ(reports,
            (std::vector<std::string>{"dangerous too far @0",
                                      "error %X%P: %pB(%pA): relocation \"%pR\" returns an "
                                      "unrecognized value %x\n"}));
  free(out);
}

TEST(RelocContents, NoRelocationsAndRelocatableLinks) {
  {
    contents_fixture f;
    zorv_byte *out = f.run(nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(memcmp(out, f.bytes, sizeof f.bytes), 0);
    free(out);
  }
  {
    contents_fixture f;
    arelent *slots[4] = {};
    // The output section must already have an array with room, because the run stores the
    // relocation pointers there and counts them in reloc_count.
    f.out_text.orelocation = slots;
    f.add(&f.defined_ptr, 0, 1, &f.word);
    f.add(&f.defined_ptr, 4, 2, &f.word);
    f.text.output_offset = 0x40;
    uint8_t buffer[16];
    ASSERT_EQ(f.run(buffer, true), buffer);
    EXPECT_EQ(f.out_text.reloc_count, 2u);
    EXPECT_EQ(slots[0], &f.relocs[0]);
    EXPECT_EQ(slots[1], &f.relocs[1]);
    // The address 4 moves by the output offset 0x40. The addend becomes 0x100 + 8 + 2, or 0x10a.
    EXPECT_EQ(f.relocs[1].address, 0x44u);
    EXPECT_EQ(f.relocs[1].addend, 0x100u + 8 + 2) << "relocatable: no section address";
    EXPECT_EQ(zorv_get_le32(buffer + 4), zorv_get_le32(f.bytes + 4));
  }
}

zorv_byte *dispatched_marker(zorv *, zorv_link_info *, zorv_link_order *, zorv_byte *data, bool,
                             asymbol **) {
  // The generic routine would return the buffer itself, so one byte further on is a result that
  // can come from this hook alone. It writes nothing, which is why a 4-byte buffer is enough.
  return data + 1;
}

TEST(RelocContents, DispatchGoesToTheInputsTarget) {
  contents_fixture f;
  f.input.target.get_relocated_section_contents = dispatched_marker;
  zorv_target output_target{};
  f.output.target = &output_target; // no operation: must not be called
  uint8_t buffer[4];
  EXPECT_EQ(
      zorv_get_relocated_section_contents(&f.output, &f.info, &f.order, buffer, false, nullptr),
      buffer + 1);
  // With no owner the section cannot name an input target, so the choice falls back to the
  // output's target, which now needs the operation.
  f.text.owner = nullptr;
  output_target.get_relocated_section_contents = dispatched_marker;
  EXPECT_EQ(
      zorv_get_relocated_section_contents(&f.output, &f.info, &f.order, buffer, false, nullptr),
      buffer + 1);
}

} // namespace
