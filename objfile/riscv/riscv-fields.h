// Where a RISC-V relocation's value goes: the immediate fields of the
// instruction formats and the data fields.
//
// A RISC-V instruction never holds an address whole. Its immediate is cut
// into pieces scattered over the instruction word so that the register
// fields stay in the same place in every format: a branch (B) keeps bit 12
// of its offset in bit 31 and bit 11 in bit 7, a jump (J) shuffles 20 bits,
// a lui or auipc (U) holds the upper 20 bits of a 32-bit value and the
// instruction after it (I or S) the lower 12, sign-extended -- which is why
// the upper part is rounded (HI = value + 0x800 with the low 12 bits
// cleared). The compressed forms (CB, CJ, CI) are 16 bits wide and scatter
// their bits even more. Instruction words are little-endian whatever the
// byte order of the file; data fields (addresses, label differences) follow
// the file's byte order.
//
// Each encoder below takes a value and returns its bits at their places in
// the instruction; the masks spell the format's layout field by field.
// `perform_relocation` is the one routine that stores a resolved value into
// a section's contents: it applies the pc-relative adjustment, the addend,
// the range check of the instruction format and the bit placement.
#pragma once

#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Bits

// Bits hi..lo of v, shifted down to bit 0.
constexpr uint64_t riscv_bits(uint64_t v, unsigned hi, unsigned lo) {
  return (v >> lo) & ((uint64_t(2) << (hi - lo)) - 1);
}
constexpr uint64_t riscv_bit(uint64_t v, unsigned n) {
  return (v >> n) & 1;
}
// v sign-extended from bit `bits` - 1.
constexpr int64_t riscv_sign_extend(uint64_t v, unsigned bits) {
  uint64_t sign = uint64_t(1) << (bits - 1);
  uint64_t low = v & ((sign << 1) - 1);
  return int64_t((low ^ sign) - sign);
}

// The upper part that pairs with a sign-extended low 12-bit part.
constexpr uint64_t riscv_const_high_part(uint64_t v) {
  return (v + 0x800) & ~uint64_t(0xfff);
}

// ---------------------------------------------------------------------------
// Immediate fields of the instruction formats

// The bits each format's immediate occupies. The 32-bit formats are grouped
// as funct7 (31:25), rs2 (24:20), rs1 (19:15), funct3 (14:12), rd (11:7) and
// opcode (6:0); the compressed ones as funct3 (15:13), bit 12, the register
// and immediate bits 11:2 as each format splits them, and op (1:0).
inline constexpr uint32_t riscv_itype_imm_mask = 0b1111111'11111'00000'000'00000'0000000;
inline constexpr uint32_t riscv_stype_imm_mask = 0b1111111'00000'00000'000'11111'0000000;
inline constexpr uint32_t riscv_btype_imm_mask = 0b1111111'00000'00000'000'11111'0000000;
inline constexpr uint32_t riscv_utype_imm_mask = 0b1111111'11111'11111'111'00000'0000000;
inline constexpr uint32_t riscv_jtype_imm_mask = 0b1111111'11111'11111'111'00000'0000000;
inline constexpr uint16_t riscv_cbtype_imm_mask = 0b000'1'11'000'11111'00;
inline constexpr uint16_t riscv_cjtype_imm_mask = 0b000'11111111111'00;
inline constexpr uint16_t riscv_citype_imm_mask = 0b000'1'00000'11111'00;
// The other fields an instruction rewrite touches.
inline constexpr uint32_t riscv_rs1_mask = 0b0000000'00000'11111'000'00000'0000000;
inline constexpr uint32_t riscv_opcode_mask = 0b0000000'00000'00000'000'00000'1111111;

// I: imm[11:0] rs1 funct3 rd opcode
constexpr uint32_t riscv_encode_itype_imm(uint64_t v) {
  return uint32_t(riscv_bits(v, 11, 0) << 20);
}
// S: imm[11:5] rs2 rs1 funct3 imm[4:0] opcode
constexpr uint32_t riscv_encode_stype_imm(uint64_t v) {
  return uint32_t(riscv_bits(v, 11, 5) << 25 | riscv_bits(v, 4, 0) << 7);
}
// B: imm[12|10:5] rs2 rs1 funct3 imm[4:1|11] opcode
constexpr uint32_t riscv_encode_btype_imm(uint64_t v) {
  return uint32_t(riscv_bit(v, 12) << 31 | riscv_bits(v, 10, 5) << 25 | riscv_bits(v, 4, 1) << 8 |
                  riscv_bit(v, 11) << 7);
}
// U: imm[31:12] rd opcode
constexpr uint32_t riscv_encode_utype_imm(uint64_t v) {
  return uint32_t(riscv_bits(v, 31, 12) << 12);
}
// J: imm[20|10:1|11|19:12] rd opcode
constexpr uint32_t riscv_encode_jtype_imm(uint64_t v) {
  return uint32_t(riscv_bit(v, 20) << 31 | riscv_bits(v, 10, 1) << 21 | riscv_bit(v, 11) << 20 |
                  riscv_bits(v, 19, 12) << 12);
}
// CB (c.beqz, c.bnez): funct3 imm[8|4:3] rs1' imm[7:6|2:1|5] op
constexpr uint16_t riscv_encode_cbtype_imm(uint64_t v) {
  return uint16_t(riscv_bit(v, 8) << 12 | riscv_bits(v, 4, 3) << 10 | riscv_bits(v, 7, 6) << 5 |
                  riscv_bits(v, 2, 1) << 3 | riscv_bit(v, 5) << 2);
}
// CJ (c.j, c.jal): funct3 imm[11|4|9:8|10|6|7|3:1|5] op
constexpr uint16_t riscv_encode_cjtype_imm(uint64_t v) {
  return uint16_t(riscv_bit(v, 11) << 12 | riscv_bit(v, 4) << 11 | riscv_bits(v, 9, 8) << 9 |
                  riscv_bit(v, 10) << 8 | riscv_bit(v, 6) << 7 | riscv_bit(v, 7) << 6 |
                  riscv_bits(v, 3, 1) << 3 | riscv_bit(v, 5) << 2);
}
// CI as c.lui uses it: funct3 imm[17] rd imm[16:12] op
constexpr uint16_t riscv_encode_citype_lui_imm(uint64_t v) {
  return uint16_t(riscv_bit(v, 17) << 12 | riscv_bits(v, 16, 12) << 2);
}
// The c.lui immediate back from its field: sign-extended from bit 17.
constexpr int64_t riscv_extract_citype_lui_imm(uint16_t insn) {
  return riscv_sign_extend(riscv_bit(insn, 12) << 17 | riscv_bits(insn, 6, 2) << 12, 18);
}

// Every encoder fills exactly its format's immediate bits.
static_assert(riscv_encode_itype_imm(~uint64_t(0)) == riscv_itype_imm_mask);
static_assert(riscv_encode_stype_imm(~uint64_t(0)) == riscv_stype_imm_mask);
static_assert(riscv_encode_btype_imm(~uint64_t(0)) == riscv_btype_imm_mask);
static_assert(riscv_encode_utype_imm(~uint64_t(0)) == riscv_utype_imm_mask);
static_assert(riscv_encode_jtype_imm(~uint64_t(0)) == riscv_jtype_imm_mask);
static_assert(riscv_encode_cbtype_imm(~uint64_t(0)) == riscv_cbtype_imm_mask);
static_assert(riscv_encode_cjtype_imm(~uint64_t(0)) == riscv_cjtype_imm_mask);
static_assert(riscv_encode_citype_lui_imm(~uint64_t(0)) == riscv_citype_imm_mask);

// ---------------------------------------------------------------------------
// Ranges

constexpr bool riscv_valid_btype_imm(uint64_t v) {
  int64_t s = int64_t(v);
  return (v & 1) == 0 && s >= -4096 && s <= 4094;
}
constexpr bool riscv_valid_jtype_imm(uint64_t v) {
  int64_t s = int64_t(v);
  return (v & 1) == 0 && s >= -1048576 && s <= 1048574;
}
constexpr bool riscv_valid_cbtype_imm(uint64_t v) {
  int64_t s = int64_t(v);
  return (v & 1) == 0 && s >= -256 && s <= 254;
}
constexpr bool riscv_valid_cjtype_imm(uint64_t v) {
  int64_t s = int64_t(v);
  return (v & 1) == 0 && s >= -2048 && s <= 2046;
}
// A value whose high part a lui or auipc can hold on RV64: the high part is
// the sign extension of its own low 32 bits.
constexpr bool riscv_valid_utype_imm(uint64_t hi) {
  return int64_t(hi) == riscv_sign_extend(hi, 32);
}
// A c.lui immediate: not zero, and the sign extension of its bits 17..12.
constexpr bool riscv_valid_citype_lui_imm(uint64_t hi) {
  return riscv_encode_citype_lui_imm(hi) != 0 &&
         riscv_extract_citype_lui_imm(riscv_encode_citype_lui_imm(hi)) == int64_t(hi);
}
// Whether a value fits a signed 12-bit immediate.
constexpr bool riscv_valid_12bit_imm(uint64_t v) {
  int64_t s = int64_t(v);
  return s >= -2048 && s <= 2047;
}

// ---------------------------------------------------------------------------
// Whole-instruction rewrites

// The base register (rs1) of a load, store or jalr.
constexpr uint32_t riscv_set_rs1(uint32_t insn, unsigned reg) {
  return (insn & ~riscv_rs1_mask) | (uint32_t(reg & 0x1f) << 15);
}
// The major opcode.
constexpr uint32_t riscv_set_opcode(uint32_t insn, unsigned opcode) {
  return (insn & ~riscv_opcode_mask) | (opcode & riscv_opcode_mask);
}
inline constexpr unsigned riscv_opcode_lui = 0x37;

// c.lui turned into c.li, keeping the register and immediate bits.
inline constexpr uint16_t riscv_match_c_lui = 0x6001;
inline constexpr uint16_t riscv_match_c_li = 0x4001;
constexpr uint16_t riscv_c_lui_to_c_li(uint16_t insn) {
  return uint16_t((insn & ~riscv_match_c_lui) | riscv_match_c_li);
}

// Instruction words in memory: always little-endian.
inline uint32_t riscv_read_insn32(const zorv_byte *p) {
  return uint32_t(zorv_get_le32(p));
}
inline void riscv_write_insn32(zorv_byte *p, uint32_t insn) {
  zorv_put_le32(insn, p);
}

// ---------------------------------------------------------------------------
// Relocation records of the two word sizes

// The type and symbol parts of r_info: ELF64 splits at bit 32, ELF32 at bit 8.
template <unsigned ArchSize> constexpr unsigned riscv_elf_r_type(uint64_t r_info) {
  return ArchSize == 64 ? unsigned(r_info & 0xffffffff) : unsigned(r_info & 0xff);
}
template <unsigned ArchSize> constexpr unsigned long riscv_elf_r_sym(uint64_t r_info) {
  return ArchSize == 64 ? (unsigned long)(r_info >> 32) : (unsigned long)((r_info >> 8) & 0xffffff);
}
template <unsigned ArchSize> constexpr uint64_t riscv_elf_r_info(unsigned long sym, unsigned type) {
  return ArchSize == 64 ? (uint64_t(sym) << 32 | type) : (uint64_t(sym) << 8 | (type & 0xff));
}

// Whether `bytes` bytes at `offset` lie inside the section's contents.
bool riscv_field_in_section(const asection *sec, zorv_vma offset, zorv_size_type bytes);

// Stores `value`, the resolved target of relocation `rel` (without its
// addend), into `contents`, the contents of `input_section`:
//  ok; overflow when the value does not fit the instruction's immediate;
//  out of range when the field does not lie inside the section; not
//  supported for a type without a field; dangerous when a ULEB128 field is
//  too short (reported here; the field is left as zeros of its length).
//  Otherwise only ok changes the contents.
// ArchSize is 64 or 32: the RV64 back end checks that a lui/auipc can reach
// the value, the RV32 back end computes high parts modulo 2^32.
template <unsigned ArchSize>
zorv_reloc_status_type
perform_relocation(const reloc_howto_type *howto, const Elf_Internal_Rela *rel, zorv_vma value,
                   asection *input_section, zorv *input_file, zorv_byte *contents);

extern template zorv_reloc_status_type perform_relocation<64>(const reloc_howto_type *,
                                                              const Elf_Internal_Rela *, zorv_vma,
                                                              asection *, zorv *, zorv_byte *);
extern template zorv_reloc_status_type perform_relocation<32>(const reloc_howto_type *,
                                                              const Elf_Internal_Rela *, zorv_vma,
                                                              asection *, zorv *, zorv_byte *);

// Reads and writes a relocation field of `bitsize` bits: an instruction field
// (wider than a byte, with a mask that leaves some bits alone) little-endian,
// a data field in the file's byte order. Other sizes stop the process.
bool riscv_is_instruction_field(const reloc_howto_type *howto);
uint64_t riscv_read_field(zorv *zfile, const reloc_howto_type *howto, const zorv_byte *location);
void riscv_write_field(zorv *zfile, const reloc_howto_type *howto, zorv_byte *location,
                       uint64_t value);
// A data field of `bitsize` bits in the file's byte order.
uint64_t riscv_read_data(zorv *zfile, unsigned bitsize, const zorv_byte *location);

// The relocate_section hook of the two back ends (ArchSize 64 or 32): stores
// every relocation of one input section into `contents` in a final link,
// filling GOT slots and dynamic relocations on the way. Problems are
// reported through the link callbacks; false only when the section cannot
// be processed at all.
template <unsigned ArchSize>
int riscv_elf_relocate_section(zorv *output, zorv_link_info *info, zorv *input_file,
                               asection *input_section, zorv_byte *contents,
                               Elf_Internal_Rela *relocs, Elf_Internal_Sym *local_syms,
                               asection **local_sections);
extern template int riscv_elf_relocate_section<64>(zorv *, zorv_link_info *, zorv *, asection *,
                                                   zorv_byte *, Elf_Internal_Rela *,
                                                   Elf_Internal_Sym *, asection **);
extern template int riscv_elf_relocate_section<32>(zorv *, zorv_link_info *, zorv *, asection *,
                                                   zorv_byte *, Elf_Internal_Rela *,
                                                   Elf_Internal_Sym *, asection **);
// The relocs_unordered hook of the two back ends.
template <unsigned ArchSize>
bool riscv_elf_relocs_unordered(zorv_link_info *info, zorv *input_file, asection *input_section,
                                const Elf_Internal_Rela *relocs, const Elf_Internal_Sym *local_syms,
                                asection *const *local_sections);
extern template bool riscv_elf_relocs_unordered<64>(zorv_link_info *, zorv *, asection *,
                                                    const Elf_Internal_Rela *,
                                                    const Elf_Internal_Sym *, asection *const *);
extern template bool riscv_elf_relocs_unordered<32>(zorv_link_info *, zorv *, asection *,
                                                    const Elf_Internal_Rela *,
                                                    const Elf_Internal_Sym *, asection *const *);
