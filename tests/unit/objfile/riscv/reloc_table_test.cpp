// The RISC-V relocation table: every record against the relocation list,
// the instruction-field masks against what an assembler encodes, the map
// from library codes in both directions, the lookups and their failures, and
// the ADD/SUB and ULEB128 special functions in both byte orders.
#include "objfile/riscv/elfxx-riscv.h"

#include "objfile/core/zorv.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace elf_fixture;

// ---------------------------------------------------------------------------
// The records

enum special_kind { none, generic, add_sub, uleb128 };

// What one record must hold. The size is in bytes and the bitsize in bits. The flags are letters
// so that a row stays on one line, and a missing letter means that the flag must be clear.
struct expected_row {
  unsigned type;
  const char *name;
  unsigned size;
  unsigned bitsize;
  complain_overflow overflow;
  const char *flags; // "p" pc_relative, "o" pcrel_offset, "i" partial_inplace
  uint64_t dst_mask;
  special_kind special;
};

// Short names for the table below. The mask "all" covers the full 64 bits, unlike 0xffffffff in
// the 32-bit rows.
constexpr complain_overflow dont = complain_overflow_dont;
constexpr complain_overflow bitf = complain_overflow_bitfield;
constexpr complain_overflow sign = complain_overflow_signed;
constexpr uint64_t all = ~uint64_t(0);

// Types 0-71 with a name; the unassigned numbers are checked separately.
const expected_row named_rows[] = {
    {0, "R_RISCV_NONE", 0, 0, dont, "", 0, generic},
    {1, "R_RISCV_32", 4, 32, dont, "", 0xffffffff, generic},
    {2, "R_RISCV_64", 8, 64, dont, "", all, generic},
    {3, "R_RISCV_RELATIVE", 4, 32, dont, "", 0xffffffff, generic},
    {4, "R_RISCV_COPY", 0, 0, bitf, "", 0, generic},
    {5, "R_RISCV_JUMP_SLOT", 8, 64, bitf, "", 0, generic},
    {6, "R_RISCV_TLS_DTPMOD32", 4, 32, dont, "", 0xffffffff, generic},
    {7, "R_RISCV_TLS_DTPMOD64", 8, 64, dont, "", all, generic},
    {8, "R_RISCV_TLS_DTPREL32", 4, 32, dont, "i", 0xffffffff, generic},
    {9, "R_RISCV_TLS_DTPREL64", 8, 64, dont, "i", all, generic},
    {10, "R_RISCV_TLS_TPREL32", 4, 32, dont, "", 0xffffffff, generic},
    {11, "R_RISCV_TLS_TPREL64", 8, 64, dont, "", all, generic},
    {12, "R_RISCV_TLSDESC", 0, 0, dont, "", all, generic},
    {16, "R_RISCV_BRANCH", 4, 32, sign, "po", 0xfe000f80, generic},
    {17, "R_RISCV_JAL", 4, 32, dont, "po", 0xfffff000, generic},
    {18, "R_RISCV_CALL", 8, 64, dont, "po", 0xfff00000fffff000, generic},
    {19, "R_RISCV_CALL_PLT", 8, 64, dont, "po", 0xfff00000fffff000, generic},
    {20, "R_RISCV_GOT_HI20", 4, 32, dont, "p", 0xfffff000, generic},
    {21, "R_RISCV_TLS_GOT_HI20", 4, 32, dont, "p", 0xfffff000, generic},
    {22, "R_RISCV_TLS_GD_HI20", 4, 32, dont, "p", 0xfffff000, generic},
    {23, "R_RISCV_PCREL_HI20", 4, 32, dont, "po", 0xfffff000, generic},
    {24, "R_RISCV_PCREL_LO12_I", 4, 32, dont, "", 0xfff00000, generic},
    {25, "R_RISCV_PCREL_LO12_S", 4, 32, dont, "", 0xfe000f80, generic},
    {26, "R_RISCV_HI20", 4, 32, dont, "", 0xfffff000, generic},
    {27, "R_RISCV_LO12_I", 4, 32, dont, "", 0xfff00000, generic},
    {28, "R_RISCV_LO12_S", 4, 32, dont, "", 0xfe000f80, generic},
    {29, "R_RISCV_TPREL_HI20", 4, 32, sign, "i", 0xfffff000, generic},
    {30, "R_RISCV_TPREL_LO12_I", 4, 32, sign, "", 0xfff00000, generic},
    {31, "R_RISCV_TPREL_LO12_S", 4, 32, sign, "", 0xfe000f80, generic},
    {32, "R_RISCV_TPREL_ADD", 0, 0, dont, "", 0, generic},
    {33, "R_RISCV_ADD8", 1, 8, dont, "", 0xff, add_sub},
    {34, "R_RISCV_ADD16", 2, 16, dont, "", 0xffff, add_sub},
    {35, "R_RISCV_ADD32", 4, 32, dont, "", 0xffffffff, add_sub},
    {36, "R_RISCV_ADD64", 8, 64, dont, "", all, add_sub},
    {37, "R_RISCV_SUB8", 1, 8, dont, "", 0xff, add_sub},
    {38, "R_RISCV_SUB16", 2, 16, dont, "", 0xffff, add_sub},
    {39, "R_RISCV_SUB32", 4, 32, dont, "", 0xffffffff, add_sub},
    {40, "R_RISCV_SUB64", 8, 64, dont, "", all, add_sub},
    {43, "R_RISCV_ALIGN", 0, 0, dont, "", 0, generic},
    {44, "R_RISCV_RVC_BRANCH", 2, 16, sign, "po", 0x1c7c, generic},
    {45, "R_RISCV_RVC_JUMP", 2, 16, dont, "po", 0x1ffc, generic},
    {51, "R_RISCV_RELAX", 0, 0, dont, "", 0, generic},
    {52, "R_RISCV_SUB6", 1, 8, dont, "", 0x3f, add_sub},
    {53, "R_RISCV_SET6", 1, 8, dont, "", 0x3f, generic},
    {54, "R_RISCV_SET8", 1, 8, dont, "", 0xff, generic},
    {55, "R_RISCV_SET16", 2, 16, dont, "", 0xffff, generic},
    {56, "R_RISCV_SET32", 4, 32, dont, "", 0xffffffff, generic},
    {57, "R_RISCV_32_PCREL", 4, 32, dont, "p", 0xffffffff, generic},
    {58, "R_RISCV_IRELATIVE", 4, 32, dont, "", 0xffffffff, generic},
    {60, "R_RISCV_SET_ULEB128", 0, 0, dont, "", 0, uleb128},
    {61, "R_RISCV_SUB_ULEB128", 0, 0, dont, "", 0, uleb128},
    {62, "R_RISCV_TLSDESC_HI20", 4, 32, dont, "pi", 0xfffff000, generic},
    {63, "R_RISCV_TLSDESC_LOAD_LO12", 4, 32, dont, "", 0xfff00000, generic},
    {64, "R_RISCV_TLSDESC_ADD_LO12", 4, 32, dont, "", 0xfff00000, generic},
    {65, "R_RISCV_TLSDESC_CALL", 0, 0, dont, "", 0xfff00000, generic},
    {67, "R_RISCV_RVC_LUI", 2, 16, dont, "", 0x107c, generic},
    {68, "R_RISCV_GPREL_I", 4, 32, dont, "", 0xfff00000, generic},
    {69, "R_RISCV_GPREL_S", 4, 32, dont, "", 0xfe000f80, generic},
    {70, "R_RISCV_TPREL_I", 4, 32, sign, "", 0xfff00000, generic},
    {71, "R_RISCV_TPREL_S", 4, 32, sign, "", 0xfe000f80, generic},
};

// The records live in two arrays: types 0 to 65 are indexed directly, and the internal ones from
// 66 on start again at index 0, so type 71 is internal record 5. There is no upper check, so
// callers must pass at most riscv_reloc_type_max.
const reloc_howto_type *record_of(unsigned type) {
  return type < riscv_reloc_howto_count
             ? &riscv_reloc_howtos[type]
             : &riscv_internal_reloc_howtos[type - riscv_reloc_howto_count];
}

// Turns the function pointer into a kind, so a wrong entry shows as a small number and not as an
// address. A function outside the three known ones fails the test without stopping it, and the
// remaining rows are still checked.
special_kind kind_of(zorv_reloc_special_fn fn) {
  if (fn == nullptr) return none;
  if (fn == zorv_elf_generic_reloc) return generic;
  if (fn == riscv_elf_add_sub_reloc) return add_sub;
  if (fn == riscv_elf_uleb128_reloc) return uleb128;
  ADD_FAILURE() << "unexpected special function";
  return none;
}

TEST(RiscvRelocTable, NamedRecords) {
  // Collects the types that have a row, so that the second loop can tell which numbers must be
  // empty records.
  std::set<unsigned> named;
  for (const expected_row &e : named_rows) {
    SCOPED_TRACE(e.name);
    named.insert(e.type);
    const reloc_howto_type *h = record_of(e.type);
    EXPECT_EQ(h->type, e.type);
    EXPECT_STREQ(h->name, e.name);
    EXPECT_EQ(h->size, e.size);
    EXPECT_EQ(h->bitsize, e.bitsize);
    EXPECT_EQ(h->complain_on_overflow, e.overflow);
    std::string flags = e.flags;
    // The three flags are tested in both directions: a letter in the row requires the flag, and
    // its absence requires zero.
    EXPECT_EQ(h->pc_relative, flags.find('p') != std::string::npos);
    EXPECT_EQ(h->pcrel_offset, flags.find('o') != std::string::npos);
    EXPECT_EQ(h->partial_inplace, flags.find('i') != std::string::npos);
    EXPECT_EQ(h->dst_mask, e.dst_mask);
    EXPECT_EQ(kind_of(h->special_function), e.special);
    // These five fields are zero in every named record, so the table has no column for them. A
    // record that needs another value here would need a new column first.
    EXPECT_EQ(h->rightshift, 0u);
    EXPECT_EQ(h->bitpos, 0u);
    EXPECT_EQ(h->src_mask, 0u);
    EXPECT_EQ(h->negate, 0u);
    EXPECT_EQ(h->install_addend, 0u);
  }

  // Every other number up to 71 is an empty record: its own type (0 for the
  // deletion marker 66), size 1, nothing else.
  for (unsigned type = 0; type <= riscv_reloc_type_max; ++type) {
    if (named.count(type) != 0) continue;
    SCOPED_TRACE(type);
    const reloc_howto_type *h = record_of(type);
    // The marker's record carries type 0, so the type read from a record cannot be used to
    // recognise number 66. Compare the number or the record's address instead.
    EXPECT_EQ(h->type, type == R_RISCV_DELETE ? 0u : type);
    EXPECT_EQ(h->name, nullptr);
    EXPECT_EQ(h->size, 1u);
    EXPECT_EQ(h->bitsize, 0u);
    EXPECT_EQ(h->dst_mask, 0u);
    EXPECT_EQ(h->src_mask, 0u);
    EXPECT_EQ(h->special_function, nullptr);
    EXPECT_EQ(h->pc_relative | h->pcrel_offset | h->partial_inplace, 0u);
  }
  // The 60 rows and the 12 gaps must add up to 72. As the set drops duplicates, a row entered
  // twice or left out changes the sum and fails here.
  EXPECT_EQ(named.size() + 12, riscv_reloc_type_max + 1); // 13-15, 41-42, 46-50, 59, 66
}

// The bits an instruction's immediate occupies: the encodings of the same
// instruction with an all-zero and an all-one immediate differ in exactly
// those bits. The assembler's encodings are the independent reference for
// the masks of the instruction-field records.
std::string assemble(const temp_dir &dir, const std::string &text, bool compressed) {
  // The same source file is overwritten on each call, so a listing must be taken before the next
  // call. Error output is merged into the listing, which puts the assembler's own message into the
  // failure text. A failed run still returns, and the caller then finds no encodings in it.
  std::string src = dir.write("m.s", text + "\n");
  command_result r = run(std::string("llvm-mc-19 --triple=riscv64 -show-encoding ") +
                         (compressed ? "-mattr=+c " : "-mattr=-c ") + src + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// Reads the byte lists from a listing, one word for each instruction. Bytes are listed in memory
// order, so the first goes into the lowest eight bits: [0x13,0x85,0x05,0x00] becomes 0x00058513. A
// compressed instruction has two bytes and fills only the low 16 bits.
std::vector<uint64_t> encodings(const std::string &listing) {
  std::vector<uint64_t> words;
  std::regex encoding(R"(encoding: \[([^\]]*)\])");
  // A default-constructed iterator marks the end of any search, so the inner loop over the bytes
  // can use the same "end".
  for (std::sregex_iterator it(listing.begin(), listing.end(), encoding), end; it != end; ++it) {
    std::string bytes = (*it)[1];
    uint64_t word = 0;
    int shift = 0;
    std::regex byte(R"(0x([0-9a-f]{2}))");
    for (std::sregex_iterator b(bytes.begin(), bytes.end(), byte); b != end; ++b, shift += 8)
      word |= std::stoull((*b)[1], nullptr, 16) << shift;
    words.push_back(word);
  }
  return words;
}

TEST(RiscvRelocTable, InstructionMasksAreTheImmediateFields) {
  // Without the assembler there is no reference to compare with, so the test is skipped and not
  // failed.
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  temp_dir dir;
  struct field_case {
    const char *form;
    const char *zero; // the instruction(s) with an all-zero immediate
    const char *ones; // and with an all-one immediate
    bool compressed;
    std::vector<unsigned> types;
  } cases[] = {
      {"I",
       "addi a0, a1, 0",
       "addi a0, a1, -1",
       false,
       {R_RISCV_PCREL_LO12_I, R_RISCV_LO12_I, R_RISCV_TPREL_LO12_I, R_RISCV_TLSDESC_LOAD_LO12,
        R_RISCV_TLSDESC_ADD_LO12, R_RISCV_TLSDESC_CALL, R_RISCV_GPREL_I, R_RISCV_TPREL_I}},
      {"S",
       "sw a0, 0(a1)",
       "sw a0, -1(a1)",
       false,
       {R_RISCV_PCREL_LO12_S, R_RISCV_LO12_S, R_RISCV_TPREL_LO12_S, R_RISCV_GPREL_S,
        R_RISCV_TPREL_S}},
      {"B", "beq a0, a1, 0", "beq a0, a1, -2", false, {R_RISCV_BRANCH}},
      {"U",
       "lui a0, 0",
       "lui a0, 0xfffff",
       false,
       {R_RISCV_GOT_HI20, R_RISCV_TLS_GOT_HI20, R_RISCV_TLS_GD_HI20, R_RISCV_PCREL_HI20,
        R_RISCV_HI20, R_RISCV_TPREL_HI20, R_RISCV_TLSDESC_HI20}},
      {"J", "jal zero, 0", "jal zero, -2", false, {R_RISCV_JAL}},
      {"auipc+jalr",
       "auipc ra, 0\njalr ra, 0(ra)",
       "auipc ra, 0xfffff\njalr ra, -1(ra)",
       false,
       {R_RISCV_CALL, R_RISCV_CALL_PLT}},
      {"CB", "c.beqz a0, 0", "c.beqz a0, -2", true, {R_RISCV_RVC_BRANCH}},
      {"CJ", "c.j 0", "c.j -2", true, {R_RISCV_RVC_JUMP}},
      // c.lui has no zero immediate: 0x1f and 0xfffe0 differ in all six bits.
      {"CI (c.lui)", "c.lui a0, 0x1f", "c.lui a0, 0xfffe0", true, {R_RISCV_RVC_LUI}},
  };
  for (const field_case &c : cases) {
    SCOPED_TRACE(c.form);
    std::vector<uint64_t> zero = encodings(assemble(dir, c.zero, c.compressed));
    std::vector<uint64_t> ones = encodings(assemble(dir, c.ones, c.compressed));
    ASSERT_EQ(zero.size(), ones.size());
    // Two listings without encodings would have equal sizes and give a field of 0, so the size
    // comparison alone is not enough.
    ASSERT_FALSE(zero.empty());
    // A pair of instructions is one 64-bit field, the first in the low half.
    uint64_t field = 0;
    // The exclusive or removes the opcode and registers, which are the same on both sides:
    // 0x00058513 against 0xfff58513 leaves 0xfff00000. Going from the last instruction to the
    // first puts the first into the low half, so the auipc and jalr pair gives 0xfff00000fffff000.
    for (size_t i = zero.size(); i-- > 0;)
      field = field << 32 | (zero[i] ^ ones[i]);
    for (unsigned type : c.types)
      EXPECT_EQ(record_of(type)->dst_mask, field) << record_of(type)->name;
  }
}

// ---------------------------------------------------------------------------
// Library codes

struct code_row {
  // One entry of the map from a library code to a relocation type. Several codes may lead to one
  // type, but a code appears once.
  zorv_reloc_code_real_type code;
  unsigned type;
};

// The order matters, because the rows are compared with the library's map index by index. A new
// mapping has to be added at the same position in both. ZORV_RELOC_64 and ZORV_RELOC_CTOR both
// give R_RISCV_64, and ZORV_RELOC_12_PCREL and ZORV_RELOC_RISCV_JMP give types with different
// names, R_RISCV_BRANCH and R_RISCV_JAL.
const code_row code_rows[] = {
    {ZORV_RELOC_NONE, R_RISCV_NONE},
    {ZORV_RELOC_32, R_RISCV_32},
    {ZORV_RELOC_64, R_RISCV_64},
    {ZORV_RELOC_RISCV_ADD8, R_RISCV_ADD8},
    {ZORV_RELOC_RISCV_ADD16, R_RISCV_ADD16},
    {ZORV_RELOC_RISCV_ADD32, R_RISCV_ADD32},
    {ZORV_RELOC_RISCV_ADD64, R_RISCV_ADD64},
    {ZORV_RELOC_RISCV_SUB8, R_RISCV_SUB8},
    {ZORV_RELOC_RISCV_SUB16, R_RISCV_SUB16},
    {ZORV_RELOC_RISCV_SUB32, R_RISCV_SUB32},
    {ZORV_RELOC_RISCV_SUB64, R_RISCV_SUB64},
    {ZORV_RELOC_CTOR, R_RISCV_64},
    {ZORV_RELOC_12_PCREL, R_RISCV_BRANCH},
    {ZORV_RELOC_RISCV_HI20, R_RISCV_HI20},
    {ZORV_RELOC_RISCV_LO12_I, R_RISCV_LO12_I},
    {ZORV_RELOC_RISCV_LO12_S, R_RISCV_LO12_S},
    {ZORV_RELOC_RISCV_PCREL_LO12_I, R_RISCV_PCREL_LO12_I},
    {ZORV_RELOC_RISCV_PCREL_LO12_S, R_RISCV_PCREL_LO12_S},
    {ZORV_RELOC_RISCV_CALL, R_RISCV_CALL},
    {ZORV_RELOC_RISCV_CALL_PLT, R_RISCV_CALL_PLT},
    {ZORV_RELOC_RISCV_PCREL_HI20, R_RISCV_PCREL_HI20},
    {ZORV_RELOC_RISCV_JMP, R_RISCV_JAL},
    {ZORV_RELOC_RISCV_GOT_HI20, R_RISCV_GOT_HI20},
    {ZORV_RELOC_RISCV_TLS_DTPMOD32, R_RISCV_TLS_DTPMOD32},
    {ZORV_RELOC_RISCV_TLS_DTPREL32, R_RISCV_TLS_DTPREL32},
    {ZORV_RELOC_RISCV_TLS_DTPMOD64, R_RISCV_TLS_DTPMOD64},
    {ZORV_RELOC_RISCV_TLS_DTPREL64, R_RISCV_TLS_DTPREL64},
    {ZORV_RELOC_RISCV_TLS_TPREL32, R_RISCV_TLS_TPREL32},
    {ZORV_RELOC_RISCV_TLS_TPREL64, R_RISCV_TLS_TPREL64},
    {ZORV_RELOC_RISCV_TPREL_HI20, R_RISCV_TPREL_HI20},
    {ZORV_RELOC_RISCV_TPREL_ADD, R_RISCV_TPREL_ADD},
    {ZORV_RELOC_RISCV_TPREL_LO12_S, R_RISCV_TPREL_LO12_S},
    {ZORV_RELOC_RISCV_TPREL_LO12_I, R_RISCV_TPREL_LO12_I},
    {ZORV_RELOC_RISCV_TLS_GOT_HI20, R_RISCV_TLS_GOT_HI20},
    {ZORV_RELOC_RISCV_TLS_GD_HI20, R_RISCV_TLS_GD_HI20},
    {ZORV_RELOC_RISCV_TLSDESC_HI20, R_RISCV_TLSDESC_HI20},
    {ZORV_RELOC_RISCV_TLSDESC_LOAD_LO12, R_RISCV_TLSDESC_LOAD_LO12},
    {ZORV_RELOC_RISCV_TLSDESC_ADD_LO12, R_RISCV_TLSDESC_ADD_LO12},
    {ZORV_RELOC_RISCV_TLSDESC_CALL, R_RISCV_TLSDESC_CALL},
    {ZORV_RELOC_RISCV_ALIGN, R_RISCV_ALIGN},
    {ZORV_RELOC_RISCV_RVC_BRANCH, R_RISCV_RVC_BRANCH},
    {ZORV_RELOC_RISCV_RVC_JUMP, R_RISCV_RVC_JUMP},
    {ZORV_RELOC_RISCV_RELAX, R_RISCV_RELAX},
    {ZORV_RELOC_RISCV_SUB6, R_RISCV_SUB6},
    {ZORV_RELOC_RISCV_SET6, R_RISCV_SET6},
    {ZORV_RELOC_RISCV_SET8, R_RISCV_SET8},
    {ZORV_RELOC_RISCV_SET16, R_RISCV_SET16},
    {ZORV_RELOC_RISCV_SET32, R_RISCV_SET32},
    {ZORV_RELOC_RISCV_32_PCREL, R_RISCV_32_PCREL},
    {ZORV_RELOC_RISCV_SET_ULEB128, R_RISCV_SET_ULEB128},
    {ZORV_RELOC_RISCV_SUB_ULEB128, R_RISCV_SUB_ULEB128},
};

TEST(RiscvRelocTable, CodesGiveTheirTypes) {
  // The map in its search order.
  ASSERT_EQ(std::size(code_rows), riscv_reloc_code_map_count);
  // The size check above stops the test on a mismatch, so this loop cannot run past the end of
  // either array.
  for (size_t i = 0; i < riscv_reloc_code_map_count; ++i) {
    EXPECT_EQ(riscv_reloc_code_map[i].code, code_rows[i].code) << i;
    EXPECT_EQ(riscv_reloc_code_map[i].type, code_rows[i].type) << i;
  }

  // Code to record, through the operation of every RISC-V target; the
  // constructor code is the 64-bit word for 32-bit targets too.
  for (const zorv_target *target :
       {&riscv_elf64_vec, &riscv_elf32_vec, &riscv_elf32_be_vec, &riscv_elf64_be_vec}) {
    SCOPED_TRACE(target->name);
    EXPECT_EQ(target->reloc_type_lookup, riscv_reloc_type_lookup);
    EXPECT_EQ(target->reloc_name_lookup, riscv_reloc_name_lookup);
    for (const code_row &r : code_rows) {
      zorv_clear_error();
      // The result is compared by address, so a copy of the record would not pass. The index goes
      // straight into the first array, which holds only types below 66, so no code may map to an
      // internal type.
      EXPECT_EQ(target->reloc_type_lookup(nullptr, r.code), &riscv_reloc_howtos[r.type])
          << zorv_get_reloc_code_name(r.code);
      // The error was cleared before the lookup, so this shows that a successful lookup sets none.
      EXPECT_EQ(zorv_get_error(), zorv_error_none);
    }
  }

  // Every other code of the library has no record.
  std::set<int32_t> mapped;
  for (const code_row &r : code_rows)
    mapped.insert(r.code);
  // Walks the whole range of codes, so a code added to the library must either get a row above or
  // be refused. A refusal has two parts, the null result and the bad-value error.
  for (int32_t code = 0; code < zorv_reloc_code_count; ++code) {
    if (mapped.count(code) != 0) continue;
    zorv_clear_error();
    EXPECT_EQ(riscv_reloc_type_lookup(nullptr, zorv_reloc_code_real_type(code)), nullptr) << code;
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value) << code;
  }
}

TEST(RiscvRelocTable, TypesReachedFromCodes) {
  // The other direction: which records the codes reach. The dynamic
  // relocations, the TLS descriptor word and the internal types are written
  // by the back end itself and have no code.
  std::set<unsigned> reached;
  // Unmapped codes give null here and are passed over. The types are gathered from the records and
  // not from the table of codes, which keeps this check independent of that table.
  for (int32_t code = 0; code < zorv_reloc_code_count; ++code)
    if (const reloc_howto_type *h =
            riscv_reloc_type_lookup(nullptr, zorv_reloc_code_real_type(code)))
      reached.insert(h->type);
  std::set<unsigned> unreached;
  // What remains after removing the reached types from the named ones must be exactly the expected
  // set. A new code for one of those types, or a lost mapping for another, therefore fails the
  // comparison.
  for (const expected_row &e : named_rows)
    if (reached.count(e.type) == 0) unreached.insert(e.type);
  std::set<unsigned> expected = {
      R_RISCV_RELATIVE, R_RISCV_COPY,    R_RISCV_JUMP_SLOT, R_RISCV_IRELATIVE, R_RISCV_TLSDESC,
      R_RISCV_RVC_LUI,  R_RISCV_GPREL_I, R_RISCV_GPREL_S,   R_RISCV_TPREL_I,   R_RISCV_TPREL_S};
  EXPECT_EQ(unreached, expected);
  EXPECT_EQ(reached.count(R_RISCV_DELETE), 0u);
  // The loop above left an error behind from the codes it could not map, so it has to be cleared
  // before this lookup can be judged by its own error.
  zorv_clear_error();
  EXPECT_EQ(riscv_reloc_type_lookup(nullptr, ZORV_RELOC_RISCV_GPREL12_I), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
}

TEST(RiscvRelocTable, NamesIgnoreCaseAndSkipTheInternalTypes) {
  struct name_case {
    const char *name;
    const reloc_howto_type *result;
  } cases[] = {
      {"r_riscv_call_plt", &riscv_reloc_howtos[R_RISCV_CALL_PLT]},
      {"R_RISCV_NONE", &riscv_reloc_howtos[R_RISCV_NONE]},
      {"R_RiscV_TlsDesc_Call", &riscv_reloc_howtos[R_RISCV_TLSDESC_CALL]},
      {"R_RISCV_RVC_LUI", nullptr}, // internal
      {"R_RISCV_TPREL_S", nullptr},
      {"R_RISCV_CALL_PL", nullptr}, // a prefix is not the name
      {"R_RISCV_CALL_PLT2", nullptr},
      {"", nullptr},
  };
  for (const name_case &c : cases) {
    // An unrelated error is planted first, and it must survive both hits and misses. The lookup by
    // name thus reports a failure only through its null result, unlike the lookup by code, which
    // also sets an error.
    zorv_set_error(zorv_error_no_symbols);
    EXPECT_EQ(riscv_reloc_name_lookup(nullptr, c.name), c.result) << c.name;
    EXPECT_EQ(zorv_get_error(), zorv_error_no_symbols) << "no error is set";
  }
  // Every named record is found by its own name.
  for (const expected_row &e : named_rows)
    if (e.type < riscv_reloc_howto_count)
      EXPECT_EQ(riscv_reloc_name_lookup(nullptr, e.name), &riscv_reloc_howtos[e.type]);
}

// ---------------------------------------------------------------------------
// Type numbers of relocation records

struct scratch_file {
  // Owned by this object: the constructor creates the descriptor and the destructor closes it.
  // Copying is deleted, since two owners would close it twice.
  zorv *zfile;
  // The target and format are set by hand, so the functions under test get a usable descriptor
  // without a file being opened. The name "input.o" is there because it begins the messages that
  // the tests compare.
  explicit scratch_file(const zorv_target *target) : zfile(_zorv_new_descriptor()) {
    zfile->target = target;
    zfile->format = zorv_object;
    zorv_set_filename(zfile, "input.o");
  }
  ~scratch_file() { zorv_close_all_done(zfile); }
  scratch_file(const scratch_file &) = delete;
  scratch_file &operator=(const scratch_file &) = delete;
};

TEST(RiscvRelocTable, TypeNumbersToRecords) {
  scratch_file f(&riscv_elf64_vec);
  // Created before the first lookup, so that it holds the messages of the whole test, in order.
  message_capture messages;
  struct type_case {
    unsigned type;
    const reloc_howto_type *result;
  } cases[] = {
      {0, &riscv_reloc_howtos[0]},
      {13, &riscv_reloc_howtos[13]}, // unassigned: its empty record
      {65, &riscv_reloc_howtos[65]},
      {66, &riscv_internal_reloc_howtos[0]},
      {67, &riscv_internal_reloc_howtos[1]},
      {71, &riscv_internal_reloc_howtos[5]},
  };
  for (const type_case &c : cases) {
    zorv_clear_error();
    EXPECT_EQ(riscv_elf_type_to_howto(f.zfile, c.type), c.result) << c.type;
    EXPECT_EQ(zorv_get_error(), zorv_error_none);
  }
  EXPECT_EQ(riscv_elf_type_to_howto(f.zfile, 66)->type, 0u);
  EXPECT_STREQ(riscv_elf_type_to_howto(f.zfile, 71)->name, "R_RISCV_TPREL_S");
  // Checked before the failing lookups, because their messages go to the same capture.
  EXPECT_TRUE(messages.messages().empty());

  // The first number past the table and the largest one possible. The second would reach far
  // outside both arrays if the range were not checked.
  for (unsigned type : {72u, 0xffffffffu}) {
    zorv_clear_error();
    EXPECT_EQ(riscv_elf_type_to_howto(f.zfile, type), nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  }
  EXPECT_EQ(messages.messages(),
            (std::vector<std::string>{"input.o: unsupported relocation type 0x48",
                                      "input.o: unsupported relocation type 0xffffffff"}));
}

TEST(RiscvRelocTable, TypeFieldOfRInfoPerClass) {
  // The class of the target decides how much of r_info is the type. The value 0x134 shows the
  // difference: ELF32 keeps 0x34, which is 52 or R_RISCV_SUB6, while ELF64 takes the whole 0x134,
  // which is 308 and refused. In 0x3300000043 the upper half is ignored and 0x43 is 67, internal
  // record 1.
  struct info_case {
    const zorv_target *target;
    uint64_t r_info;
    const reloc_howto_type *result; // nullptr: refused
  } cases[] = {
      // ELF32: the low 8 bits.
      {&riscv_elf32_vec, 0x1234, &riscv_reloc_howtos[R_RISCV_SUB6]},
      {&riscv_elf32_be_vec, 0x134, &riscv_reloc_howtos[R_RISCV_SUB6]},
      {&riscv_elf32_vec, 0x12347, &riscv_internal_reloc_howtos[R_RISCV_TPREL_S - 66]},
      {&riscv_elf32_vec, 0x1248, nullptr},
      // ELF64: the low 32 bits.
      {&riscv_elf64_vec, 0x100000002, &riscv_reloc_howtos[R_RISCV_64]},
      {&riscv_elf64_be_vec, 0x3300000043, &riscv_internal_reloc_howtos[R_RISCV_RVC_LUI - 66]},
      {&riscv_elf64_vec, 0x134, nullptr},
      {&riscv_elf64_vec, 0x1ffffffff, nullptr},
  };
  for (const info_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.target->name << " r_info " << std::hex << c.r_info);
    // A fresh descriptor and capture for each row, so the target matches the row and a refusal is
    // counted as exactly one message.
    scratch_file f(c.target);
    message_capture messages;
    EXPECT_EQ(static_cast<const elf_backend_data *>(c.target->backend_data)->rela_to_howto,
              riscv_elf_info_to_howto);
    // Starts zeroed, so on a refusal the null howto expected below means that no record was
    // stored.
    arelent reloc{};
    Elf_Internal_Rela rela{};
    rela.r_info = c.r_info;
    zorv_clear_error();
    EXPECT_EQ(riscv_elf_info_to_howto(f.zfile, &reloc, &rela), c.result != nullptr);
    EXPECT_EQ(reloc.howto, c.result);
    if (c.result == nullptr) {
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
      ASSERT_EQ(messages.messages().size(), 1u);
      // A match at position 0 means that the message starts with this text. The number after it
      // differs between the rows and is not compared.
      EXPECT_EQ(messages.messages()[0].rfind("input.o: unsupported relocation type 0x", 0), 0u);
    } else {
      EXPECT_TRUE(messages.messages().empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Special functions

// One section of `size` bytes at output offset 0x100 of an output section at
// 0x10000, and a symbol at 0x20 of another section placed at 0x3000 + 0x40.
struct relocation_setup {
  // The members point at each other, and the descriptor belongs to "file", so the object has to
  // stay where it was built. Since scratch_file cannot be copied, neither can this.
  scratch_file file;
  asection output{};
  asection input{};
  asection symbol_output{};
  asection symbol_section{};
  asymbol symbol{};
  asymbol *symbol_ptr = &symbol;

  relocation_setup(const zorv_target *target, zorv_size_type size) : file(target) {
    output.vma = 0x10000;
    input.size = size;
    // The section's own place, 0x10000 + 0x100, does not enter the ADD and SUB results, which use
    // the symbol's address only. The offset 0x100 matters in relocatable links, where it is added
    // to the record's address.
    input.output_section = &output;
    input.output_offset = 0x100;
    input.owner = file.zfile;
    // Together these give the symbol the address 0x3000 + 0x40 + 0x20 = 0x3060, the number that
    // the expected bytes below are built on.
    symbol_output.vma = 0x3000;
    symbol_section.output_section = &symbol_output;
    symbol_section.output_offset = 0x40;
    symbol.section = &symbol_section;
    symbol.value = 0x20;
    symbol.flags = SYM_GLOBAL;
  }
  arelent reloc(unsigned type, zorv_size_type address, zorv_vma addend) {
    // The record refers to the symbol through symbol_ptr of this object, so it must not outlive
    // the setup.
    return arelent{&symbol_ptr, address, addend, record_of(type)};
  }
};

TEST(RiscvRelocTable, AddAndSubtractInTheDataByteOrder) {
  // The symbol's value is 0x20 + 0x3000 + 0x40 + addend.
  struct add_sub_case {
    // The rows subtract 0x3060 in the addend where they need a small operand: 7 - 0x3060 wraps as
    // an unsigned number and leaves 7 once the symbol's address is added. SUB6 on 0xc5 then takes
    // the low six bits, 5 - 7 = 0x3e modulo 64, and puts the upper bits 0xc0 back, giving 0xfe.
    // ADD8 computes 0xf0 + 0x60 = 0x150 and keeps 0x50.
    const char *what;
    const zorv_target *target;
    unsigned type;
    zorv_vma addend;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
  } cases[] = {
      {"SUB6 keeps the top two bits",
       &riscv_elf64_vec,
       R_RISCV_SUB6,
       zorv_vma(7 - 0x3060),
       {0xc5},
       {0xfe}},
      {"SUB6 wraps in six bits",
       &riscv_elf32_vec,
       R_RISCV_SUB6,
       zorv_vma(1 - 0x3060),
       {0x40},
       {0x7f}},
      {"SUB16 little-endian",
       &riscv_elf64_vec,
       R_RISCV_SUB16,
       zorv_vma(0x20 - 0x3060),
       {0x10, 0x00},
       {0xf0, 0xff}},
      {"SUB16 big-endian",
       &riscv_elf64_be_vec,
       R_RISCV_SUB16,
       zorv_vma(0x20 - 0x3060),
       {0x00, 0x10},
       {0xff, 0xf0}},
      {"ADD8 wraps", &riscv_elf32_vec, R_RISCV_ADD8, 0, {0xf0}, {0x50}},
      {"ADD32 little-endian", &riscv_elf32_vec, R_RISCV_ADD32, 4, {1, 0, 0, 0}, {0x65, 0x30, 0, 0}},
      {"ADD32 big-endian", &riscv_elf32_be_vec, R_RISCV_ADD32, 4, {0, 0, 0, 1}, {0, 0, 0x30, 0x65}},
      {"SUB32", &riscv_elf64_vec, R_RISCV_SUB32, 0, {0x60, 0x30, 0, 0}, {0, 0, 0, 0}},
      {"ADD64",
       &riscv_elf64_vec,
       R_RISCV_ADD64,
       0,
       {1, 0, 0, 0, 0, 0, 0, 0x80},
       {0x61, 0x30, 0, 0, 0, 0, 0, 0x80}},
      {"SUB64 big-endian",
       &riscv_elf64_be_vec,
       R_RISCV_SUB64,
       0,
       {0, 0, 0, 0, 0, 0, 0, 0},
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xcf, 0xa0}},
  };
  for (const add_sub_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The field is placed at offset 2 of a section with a guard byte after it.
    relocation_setup s(c.target, c.before.size() + 3);
    // Two bytes before the field and one after it are filled with 0xaa. Comparing the whole buffer
    // later shows a write that is too wide or at the wrong place.
    std::vector<uint8_t> data(c.before.size() + 3, 0xaa);
    std::copy(c.before.begin(), c.before.end(), data.begin() + 2);
    arelent reloc = s.reloc(c.type, 2, c.addend);
    // The call goes through the record's pointer, so it also shows that the table leads to the
    // right function. The null output descriptor is what makes this a final link.
    EXPECT_EQ(reloc.howto->special_function(s.file.zfile, &reloc, &s.symbol, data.data(), &s.input,
                                            nullptr, nullptr),
              zorv_reloc_ok);
    std::vector<uint8_t> expected(c.before.size() + 3, 0xaa);
    std::copy(c.after.begin(), c.after.end(), expected.begin() + 2);
    EXPECT_EQ(data, expected);
    EXPECT_EQ(reloc.address, 2u); // a final link leaves the record alone
  }
}

TEST(RiscvRelocTable, FieldsOutsideTheSectionAreLeftAlone) {
  // R_RISCV_ADD32 at address 1 needs bytes 1 to 4, but the section ends with byte 3. In the last
  // row, address plus field size wraps round to 0, so a check that compares the plain sum with the
  // section size would let it through.
  struct range_case {
    unsigned type;
    zorv_size_type section_size;
    zorv_size_type address;
  } cases[] = {
      {R_RISCV_ADD32, 4, 1},                 // three bytes short
      {R_RISCV_SUB64, 8, 8},                 // just past the end
      {R_RISCV_ADD8, 4, ~zorv_size_type(0)}, // an address no section reaches
  };
  for (const range_case &c : cases) {
    SCOPED_TRACE(record_of(c.type)->name);
    relocation_setup s(&riscv_elf64_vec, c.section_size);
    std::vector<uint8_t> data(c.section_size, 0x5a);
    arelent reloc = s.reloc(c.type, c.address, 0);
    // The status has to come back before a byte is written, which the unchanged fill of 0x5a
    // confirms.
    EXPECT_EQ(riscv_elf_add_sub_reloc(s.file.zfile, &reloc, &s.symbol, data.data(), &s.input,
                                      nullptr, nullptr),
              zorv_reloc_outofrange);
    EXPECT_EQ(data, std::vector<uint8_t>(c.section_size, 0x5a));
  }
}

TEST(RiscvRelocTable, OtherTypesThroughAddSubWriteTheValue) {
  relocation_setup s(&riscv_elf64_vec, 2);
  std::vector<uint8_t> data = {0x11, 0x22};
  // The table gives R_RISCV_SET16 the generic function, so the ADD and SUB function is called
  // directly. A type that is neither stores the value and ignores the old contents: 0x3060 + 1 =
  // 0x3061, low byte first.
  arelent reloc = s.reloc(R_RISCV_SET16, 0, 1);
  EXPECT_EQ(riscv_elf_add_sub_reloc(s.file.zfile, &reloc, &s.symbol, data.data(), &s.input, nullptr,
                                    nullptr),
            zorv_reloc_ok);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x61, 0x30}));
}

TEST(RiscvRelocTable, RelocatableLinksMoveTheRelocationOnly) {
  // A copy, because no ADD or SUB record in the table is partial_inplace and the shared table must
  // stay as it is.
  reloc_howto_type inplace_add = riscv_reloc_howtos[R_RISCV_ADD32];
  inplace_add.partial_inplace = 1;
  // A finished case returns zorv_reloc_ok and moves the address by the section's output offset, 4
  // + 0x100 = 0x104. Otherwise zorv_reloc_continue comes back and the address stays 4. ADD and SUB
  // continue for a section symbol, or for an in-place record with an addend other than zero. The
  // ULEB128 function finishes in both of its rows, even with a section symbol.
  struct relocatable_case {
    const char *what;
    const reloc_howto_type *howto;
    flagword symbol_flags;
    zorv_vma addend;
    zorv_reloc_status_type status;
    zorv_size_type address_after;
  } cases[] = {
      {"global symbol", record_of(R_RISCV_SUB16), SYM_GLOBAL, 5, zorv_reloc_ok, 0x104},
      {"section symbol", record_of(R_RISCV_ADD32), SYM_SECTION | SYM_LOCAL, 0, zorv_reloc_continue,
       4},
      {"in place with an addend", &inplace_add, SYM_GLOBAL, 1, zorv_reloc_continue, 4},
      {"in place without one", &inplace_add, SYM_GLOBAL, 0, zorv_reloc_ok, 0x104},
      {"SET_ULEB128", record_of(R_RISCV_SET_ULEB128), SYM_SECTION, 3, zorv_reloc_ok, 0x104},
      {"SUB_ULEB128", record_of(R_RISCV_SUB_ULEB128), SYM_GLOBAL, 0, zorv_reloc_ok, 0x104},
  };
  // Passing an output descriptor, and not null as in the other tests, is what selects a
  // relocatable link.
  scratch_file output_file(&riscv_elf64_vec);
  for (const relocatable_case &c : cases) {
    SCOPED_TRACE(c.what);
    relocation_setup s(&riscv_elf64_vec, 8);
    // Replaces the global flag from the setup, since the kind of symbol decides some of the rows.
    s.symbol.flags = c.symbol_flags;
    std::vector<uint8_t> data(8, 0x33);
    arelent reloc{&s.symbol_ptr, 4, c.addend, c.howto};
    EXPECT_EQ(c.howto->special_function(s.file.zfile, &reloc, &s.symbol, data.data(), &s.input,
                                        output_file.zfile, nullptr),
              c.status);
    EXPECT_EQ(reloc.address, c.address_after);
    // The addend and the section's bytes stay the same for either status, so the address is the
    // only thing that moves.
    EXPECT_EQ(reloc.addend, c.addend);
    EXPECT_EQ(data, std::vector<uint8_t>(8, 0x33));
  }
}

TEST(RiscvRelocTable, Uleb128FieldsAreNotTouchedInAFinalLink) {
  for (unsigned type : {R_RISCV_SET_ULEB128, R_RISCV_SUB_ULEB128}) {
    relocation_setup s(&riscv_elf32_vec, 4);
    // A value of 0 padded to four bytes by continuation bits. A changed value or a shortened
    // encoding would both show in the comparison below.
    std::vector<uint8_t> data = {0x80, 0x80, 0x80, 0x00};
    arelent reloc = s.reloc(type, 0, 0x1234);
    // The symbol and addend would give 0x3060 + 0x1234, yet the function reports success and
    // writes nothing.
    EXPECT_EQ(riscv_elf_uleb128_reloc(s.file.zfile, &reloc, &s.symbol, data.data(), &s.input,
                                      nullptr, nullptr),
              zorv_reloc_ok);
    EXPECT_EQ(data, (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x00}));
    EXPECT_EQ(reloc.address, 0u);
  }
}

TEST(RiscvRelocTableDeathTest, AFieldWidthOtherThanABytePowerIsAnInternalError) {
  // The threadsafe style runs the test program again for the child process, so the child does not
  // depend on the state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the bit width of the copy is wrong. The type stays R_RISCV_ADD16 and the two-byte field
  // fits the section, so the range check is not what ends the call.
  reloc_howto_type odd = riscv_reloc_howtos[R_RISCV_ADD16];
  odd.bitsize = 12;
  relocation_setup s(&riscv_elf64_vec, 4);
  std::vector<uint8_t> data(4);
  arelent reloc{&s.symbol_ptr, 0, 0, &odd};
  // The call runs in a child process, which must exit with code 1 and print the message. The
  // pattern accepts any digits after the colon, so edits that move the check within its source do
  // not break the test.
  EXPECT_EXIT(riscv_elf_add_sub_reloc(s.file.zfile, &reloc, &s.symbol, data.data(), &s.input,
                                      nullptr, nullptr),
              testing::ExitedWithCode(1), "internal error, aborting at elfxx-riscv:[0-9]+");
}

} // namespace
