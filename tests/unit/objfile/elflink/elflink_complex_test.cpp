// Complex relocations: evaluation of STT_RELC/STT_SRELC expressions against
// a small link (an input's local and global symbols placed in an output
// .text), and insertion of values into addend-described bit fields.
#include "elflink_fixture.h"

#include "objfile/elflink/elflink-complex.h"
#include "objfile/elflink/elflink-final.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace elflink_fixture;

// The output .text starts at 0x1000 and the input's part of it at 0x10, so a symbol at input
// offset 4 ends up at 0x1014. The value for dot lies outside both output sections, which keeps it
// distinct from any symbol's address.
constexpr zorv_vma text_vma = 0x1000;
constexpr zorv_vma input_offset = 0x10;
constexpr zorv_vma text_size = 0x40;
constexpr zorv_vma dot = 0x2000;

// Sets up by hand the part of a final link that the evaluator reads: output sections with
// addresses, the input's .text placed in one of them, the local symbols, and the map from each
// local symbol to its section.
class ComplexTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "clang-19, clang++-19 and llvm-mc-19 are needed";
    // `a' (global) at .text+4, `b' (local) at .text+8.
    input_ = make_input(dir_, "in.o", "in.s",
                        ".text\nnop\n.globl a\na: nop\nb: nop\n.data\nd: .word 0\n");
    ASSERT_NE(input_, nullptr);
    ASSERT_TRUE(link_.add(input_.get()));

    out_text_ = zorv_make_section_with_flags(link_.output.get(), ".text",
                                             SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
    ASSERT_NE(out_text_, nullptr);
    out_text_->vma = text_vma;
    out_text_->size = text_size;
    // Serves the section references only; the input's own .data is not placed in it.
    asection *data = zorv_make_section_with_flags(link_.output.get(), ".data",
                                                  SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
    data->vma = 0x3000;
    data->size = 8;
    in_text_ = zorv_get_section_by_name(input_.get(), ".text");
    ASSERT_NE(in_text_, nullptr);
    // A symbol's final address is the output section's vma plus this offset plus the symbol's
    // value, so both fields must be set before anything is evaluated.
    in_text_->output_section = out_text_;
    in_text_->output_offset = input_offset;

    Elf_Internal_Shdr *symtab = &elf_tdata(input_.get())->symtab_hdr;
    // In an ELF symbol table header, sh_info is one more than the index of the last local symbol.
    // The array read here therefore holds b but not a, which has to be found through the link hash
    // table.
    local_count_ = symtab->sh_info;
    syms_ = zorv_elf_get_elf_syms(input_.get(), symtab, local_count_, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(syms_, nullptr);
    section_map_.assign(local_count_, nullptr);
    // Index 0 is the reserved null symbol. Locals outside .text keep a null section in the map.
    for (size_t i = 1; i < local_count_; ++i)
      if (syms_[i].st_shndx == elf_section_data_of(in_text_)->this_idx) section_map_[i] = in_text_;
    flinfo_.info = &link_.info;
    flinfo_.output = link_.output.get();
    flinfo_.section_map = section_map_.data();
  }
  // The fixture owns the symbol array. If SetUp stopped early the pointer is still null, which
  // free accepts.
  void TearDown() override { free(syms_); }

  // The evaluator advances the pointer it is given, so a copy is passed; end receives the place
  // where it stopped.
  bool eval(const char *text, bool is_signed, zorv_vma *value, const char **end = nullptr) {
    const char *p = text;
    bool ok = elf_link_eval_complex_symbol(value, &p, input_.get(), &flinfo_, dot, syms_,
                                           local_count_, is_signed);
    if (end != nullptr) *end = p;
    return ok;
  }

  temp_dir dir_;
  test_link link_;
  file_handle input_;
  asection *out_text_ = nullptr;
  asection *in_text_ = nullptr;
  Elf_Internal_Sym *syms_ = nullptr;
  size_t local_count_ = 0;
  // flinfo_ holds a pointer into this vector, so it must not be resized after SetUp.
  std::vector<asection *> section_map_;
  elf_final_link_info flinfo_{};
};

TEST_F(ComplexTest, ExpressionsEvaluate) {
  constexpr zorv_vma a = text_vma + input_offset + 4;
  constexpr zorv_vma b = text_vma + input_offset + 8;
  // Operators come before their operands, numbers are hexadecimal, and names carry their length:
  // +:s1:a:#10 is 0x1014 + 0x10 = 0x1024. The prefix 0- negates. Signedness changes shifts,
  // comparisons and division, so -8 shifted right by 1 is -4 only when signed. A shift by #40,
  // which is 64, gives 0, or -1 for a negative signed value. The lowest signed value divided by -1
  // gives itself.
  struct {
    const char *expr;
    bool is_signed;
    zorv_vma value;
  } cases[] = {
      {".", false, dot},
      {"#1f", false, 0x1f},
      {"#", false, 0},
      {"s1:a", false, a},
      {"s1:b", false, b},
      {"+:s1:a:#10", false, a + 16},
      {"-:s1:a:s1:b", false, a - b},
      {"-:s1:b:s1:a", true, 4},
      {"S5:.text", false, text_vma},
      {"S9:.text.end", false, text_vma + text_size},
      {"s5:.data", false, 0x3000},
      {"0-#5", false, zorv_vma(-5)},
      {"0-:#5", false, zorv_vma(-5)},
      {"~#0", false, ~zorv_vma(0)},
      {"!#0", false, 1},
      {"!#7", false, 0},
      {"<<#1:#4", false, 16},
      {"<<#1:#40", false, 0},
      {">>0-#8:#1", true, zorv_vma(-4)},
      {">>0-#8:#1", false, zorv_vma(-8) >> 1},
      {">>0-#8:#40", true, zorv_vma(-1)},
      {">>0-#8:#40", false, 0},
      {">>#8:#40", true, 0},
      {"<=#1:#1", false, 1},
      {">=#1:#2", false, 0},
      {"<0-#1:#1", true, 1},
      {"<0-#1:#1", false, 0},
      {">0-#1:#1", false, 1},
      {"==#3:#3", false, 1},
      {"!=#3:#3", false, 0},
      {"&&#3:#0", false, 0},
      {"||#3:#0", false, 1},
      {"*#3:#5", false, 15},
      {"/0-#9:#2", true, zorv_vma(-4)},
      {"/#9:#2", false, 4},
      {"%0-#9:#2", true, zorv_vma(-1)},
      {"/0-#8000000000000000:0-#1", true, zorv_vma(1) << 63},
      {"^#6:#3", false, 5},
      {"|#6:#3", false, 7},
      {"&#6:#3", false, 2},
      {"-#1:#2", false, zorv_vma(-1)},
      {"+.:#4", false, dot + 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr);
    zorv_vma v = 0;
    const char *end = nullptr;
    ASSERT_TRUE(eval(c.expr, c.is_signed, &v, &end));
    EXPECT_EQ(v, c.value);
    // The whole text must be used up; a correct value with characters left over still fails.
    EXPECT_EQ(*end, '\0');
  }
}

TEST_F(ComplexTest, EvaluationStopsAfterOneOperand) {
  zorv_vma v = 0;
  const char *end = nullptr;
  // The colon is left for the caller, which is how an operator finds the start of its second
  // operand.
  ASSERT_TRUE(eval("#12:rest", false, &v, &end));
  EXPECT_EQ(v, 0x12u);
  EXPECT_STREQ(end, ":rest");
}

TEST_F(ComplexTest, FailuresReportAndSetTheError) {
  // A lone # evaluates to 0, and evaluation stops after one operand, so it is the length of this
  // text that gets it refused.
  std::string long_expr(4097, '#');
  // The stated length runs far past the single character that follows, as s9:ab does on a smaller
  // scale.
  std::string long_name = "s4096:x";
  struct {
    std::string expr;
    zorv_error_type error;
    const char *message; // null: none
  } cases[] = {
      {"", zorv_error_invalid_operation, nullptr},
      {long_expr, zorv_error_invalid_operation, nullptr},
      {long_name, zorv_error_invalid_operation, nullptr},
      {"s9:ab", zorv_error_invalid_operation, nullptr},
      {"s3", zorv_error_invalid_operation, nullptr},
      {"+#1", zorv_error_invalid_operation, nullptr},
      {"s4:nope", zorv_error_bad_value, "undefined symbol reference in complex symbol: nope"},
      {"S4:nope", zorv_error_bad_value, "undefined section reference in complex symbol: nope"},
      {"/#4:#0", zorv_error_bad_value, "division by zero"},
      {"+#1:%#1:#0", zorv_error_bad_value, "division by zero"},
      {"?#1", zorv_error_invalid_operation, "unknown operator '?' in complex symbol"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 20));
    message_capture capture;
    // Cleared for each row, so that an error left by the row before cannot pass for this one's.
    zorv_clear_error();
    zorv_vma v = 0;
    EXPECT_FALSE(eval(c.expr.c_str(), false, &v));
    EXPECT_EQ(zorv_get_error(), c.error);
    if (c.message != nullptr) EXPECT_EQ(capture.messages(), std::vector<std::string>{c.message});
  }
}

TEST_F(ComplexTest, UndefinedGlobalIsNotResolved) {
  // Unlike nope above, u does have an entry in the table. Finding the name is not enough; the
  // entry must also be defined.
  elf_link_hash_entry *h = elf_link_hash_lookup(link_.htab, "u", true, true, false);
  ASSERT_NE(h, nullptr);
  h->root.type = zorv_link_hash_undefined;
  zorv_vma v = 0;
  message_capture capture;
  EXPECT_FALSE(eval("s1:u", false, &v));
}

// The addend of a field insertion.
constexpr int64_t field(unsigned start, unsigned len, unsigned word, unsigned chunk, bool lsb0,
                        bool is_signed, bool trunc) {
  // Start sits in bits 0 to 5, the length from bit 6, the word size from bit 18, the chunk size
  // from bit 22, and the three flags in bits 27 to 29. For example, field(7, 8, 4, 4, true, false,
  // false) is 0x9100207.
  return int64_t(start | len << 6 | word << 18 | chunk << 22 | unsigned(lsb0) << 27 |
                 unsigned(is_signed) << 28 | unsigned(trunc) << 29);
}

TEST_F(ComplexTest, FieldInsertion) {
  // In the first row bits are numbered from the top, so 0xabc replaces the leading 12 bits of
  // 0x11112222. That gives 0xabc12222, stored as the little-endian chunks c1 ab and 22 22. With
  // lsb0 numbering, start 11 names the field's highest bit, and the same value gives 0x11112abc. A
  // value that is too wide is cut and stored even when overflow is reported: 0x1ff leaves 0xff. In
  // the eight-byte row, length 0 from bit 63 covers all 64 bits.
  struct {
    const char *name;
    int64_t addend;
    zorv_vma value;
    std::vector<zorv_byte> before, after;
    zorv_reloc_status_type status;
  } cases[] = {
      // Two little-endian 2-byte chunks, the first the more significant:
      // the container is 0x22221111 read from 11 11 22 22 as 0x1111'2222.
      {"top 12 bits of a word in 2-byte chunks",
       field(0, 12, 4, 2, false, false, false),
       0xabc,
       {0x11, 0x11, 0x22, 0x22},
       {0xc1, 0xab, 0x22, 0x22},
       zorv_reloc_ok},
      {"low 12 bits with lsb0 numbering",
       field(11, 12, 4, 2, true, false, false),
       0xabc,
       {0x11, 0x11, 0x22, 0x22},
       {0x11, 0x11, 0xbc, 0x2a},
       zorv_reloc_ok},
      {"one little-endian word",
       field(7, 8, 4, 4, true, false, false),
       0x5a,
       {0, 0, 0, 0},
       {0x5a, 0, 0, 0},
       zorv_reloc_ok},
      {"byte chunks, most significant first",
       field(0, 8, 2, 1, false, false, false),
       0x7f,
       {0x00, 0x33},
       {0x7f, 0x33},
       zorv_reloc_ok},
      {"unsigned overflow still stored",
       field(7, 8, 2, 1, true, false, false),
       0x1ff,
       {0, 0},
       {0, 0xff},
       zorv_reloc_overflow},
      {"signed field takes -1",
       field(7, 8, 1, 1, true, true, false),
       zorv_vma(-1),
       {0},
       {0xff},
       zorv_reloc_ok},
      {"signed overflow",
       field(7, 8, 2, 1, true, true, false),
       0x80,
       {0, 0},
       {0, 0x80},
       zorv_reloc_overflow},
      {"truncation never overflows",
       field(7, 8, 2, 1, true, false, true),
       0x1ff,
       {0, 0},
       {0, 0xff},
       zorv_reloc_ok},
      {"eight-byte chunk",
       field(63, 0, 8, 8, true, false, true),
       0x0102030405060708,
       {0, 0, 0, 0, 0, 0, 0, 0},
       {8, 7, 6, 5, 4, 3, 2, 1},
       zorv_reloc_ok},
      {"word size 0 writes nothing",
       field(0, 8, 0, 0, true, false, false),
       0x1ff,
       {0x44},
       {0x44},
       zorv_reloc_ok},
  };
  asection sec{};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<zorv_byte> bytes = c.before;
    // The size is the bound the field is checked against, so it has to follow each row's buffer.
    sec.size = bytes.size();
    Elf_Internal_Rela rel{0, 0, c.addend};
    EXPECT_EQ(zorv_elf_perform_complex_relocation(input_.get(), &sec, bytes.data(), &rel, c.value),
              c.status);
    EXPECT_EQ(bytes, c.after);
  }
}

TEST_F(ComplexTest, FieldOutsideTheSectionIsRefused) {
  asection sec{};
  std::vector<zorv_byte> bytes(4, 0x11);
  sec.size = bytes.size();
  struct {
    zorv_vma offset;
    // In a section of 4 bytes, a word of 4 at offset 1 ends one byte too far, and offset 4 is
    // already past the last byte. For the largest offset, adding the word size wraps to 0, so a
    // plain comparison of the sum with the size would let it through.
    unsigned word;
  } cases[] = {{1, 4}, {4, 1}, {~zorv_vma(0), 1}, {zorv_vma(1) << 63, 2}};
  for (const auto &c : cases) {
    // Truncation is on, so a value that does not fit cannot be the cause of a bad status; only the
    // offset can.
    Elf_Internal_Rela rel{c.offset, 0, field(0, 8, c.word, 1, false, false, true)};
    EXPECT_EQ(zorv_elf_perform_complex_relocation(input_.get(), &sec, bytes.data(), &rel, 0xff),
              zorv_reloc_outofrange);
    // A refused field must leave the contents as they were, with no chunk partly written.
    EXPECT_EQ(bytes, std::vector<zorv_byte>(4, 0x11));
  }
}

} // namespace
