// zorv-mkexec: writes a small static RISC-V Linux executable through the
// library alone, with no link: the sections are made by hand, given their
// addresses and contents, and the ELF writer lays out the segments and
// headers when the file is closed.
//
// The program prints a message with the write system call and exits with
// the status it reads back from .bss, so running it shows that code,
// constants (.rodata), initialised data (.data) and zeroed memory (.bss)
// all ended up where the code expects them.
//
//   zorv-mkexec [--rv32] [--message TEXT] OUTPUT
#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "objfile/core/targets.h"
#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Instruction encoders, one per format used. Instructions are little-endian.
uint32_t reg(uint32_t r) {
  return r & 0b11111;
}

// U-type: imm[31:12] rd opcode
uint32_t utype(uint32_t opcode, uint32_t rd, uint32_t imm20) {
  return (imm20 & 0xfffff) << 12 | reg(rd) << 7 | opcode;
}

// I-type: imm[11:0] rs1 funct3 rd opcode
uint32_t itype(uint32_t opcode, uint32_t funct3, uint32_t rd, uint32_t rs1, int32_t imm12) {
  return (uint32_t(imm12) & 0xfff) << 20 | reg(rs1) << 15 | funct3 << 12 | reg(rd) << 7 | opcode;
}

// S-type: imm[11:5] rs2 rs1 funct3 imm[4:0] opcode
uint32_t stype(uint32_t opcode, uint32_t funct3, uint32_t rs1, uint32_t rs2, int32_t imm12) {
  uint32_t imm = uint32_t(imm12) & 0xfff;
  return (imm >> 5) << 25 | reg(rs2) << 20 | reg(rs1) << 15 | funct3 << 12 | (imm & 0b11111) << 7 |
         opcode;
}

constexpr uint32_t op_auipc = 0b0010111;
constexpr uint32_t op_imm = 0b0010011;
constexpr uint32_t op_load = 0b0000011;
constexpr uint32_t op_store = 0b0100011;
constexpr uint32_t insn_ecall = 0x00000073;

constexpr uint32_t zero = 0, t0 = 5, t1 = 6, a0 = 10, a1 = 11, a2 = 12, a7 = 17;
constexpr int32_t sys_write = 64, sys_exit = 93;

// The high and low parts of a pc-relative offset for auipc + a 12-bit use.
void split(int64_t offset, uint32_t *hi, int32_t *lo) {
  int64_t high = (offset + 0x800) >> 12;
  *hi = uint32_t(high);
  *lo = int32_t(offset - (high << 12));
}

struct program {
  zorv_vma text, rodata, data, bss;
  std::vector<uint32_t> code;
};

// The instructions, given where everything lies.
void assemble(program &p) {
  auto pc = [&p]() { return p.text + 4 * p.code.size(); };
  uint32_t hi;
  int32_t lo;
  // a1 = the message
  split(int64_t(p.rodata - pc()), &hi, &lo);
  p.code.push_back(utype(op_auipc, a1, hi));
  p.code.push_back(itype(op_imm, 0, a1, a1, lo));
  // a2 = its length, kept in .data
  split(int64_t(p.data - pc()), &hi, &lo);
  p.code.push_back(utype(op_auipc, t0, hi));
  p.code.push_back(itype(op_load, 0b010, a2, t0, lo));
  // write(1, a1, a2)
  p.code.push_back(itype(op_imm, 0, a0, zero, 1));
  p.code.push_back(itype(op_imm, 0, a7, zero, sys_write));
  p.code.push_back(insn_ecall);
  // The word in .bss must read as zero; store what was read back to prove
  // it is writable, and exit with it.
  split(int64_t(p.bss - pc()), &hi, &lo);
  p.code.push_back(utype(op_auipc, t1, hi));
  p.code.push_back(itype(op_load, 0b010, a0, t1, lo));
  p.code.push_back(stype(op_store, 0b010, t1, a0, lo));
  p.code.push_back(itype(op_load, 0b010, a0, t1, lo));
  p.code.push_back(itype(op_imm, 0, a7, zero, sys_exit));
  p.code.push_back(insn_ecall);
}

asection *make(zorv *zfile, const char *name, flagword flags, zorv_vma address, zorv_size_type size,
               unsigned int align_power) {
  asection *s = zorv_make_section_with_flags(zfile, name, flags);
  if (s == nullptr || !zorv_set_section_size(s, size)) return nullptr;
  s->vma = address;
  s->lma = address;
  s->alignment_power = align_power;
  return s;
}

int fail(const char *what) {
  fprintf(stderr, "zorv-mkexec: %s: %s\n", what, zorv_error_message(zorv_get_error()));
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  bool rv32 = false;
  std::string message = "hello from a hand-made executable\n";
  const char *output = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rv32") == 0)
      rv32 = true;
    else if (strcmp(argv[i], "--message") == 0 && i + 1 < argc)
      message = std::string(argv[++i]) + "\n";
    else
      output = argv[i];
  }
  if (output == nullptr) {
    fprintf(stderr, "usage: zorv-mkexec [--rv32] [--message TEXT] OUTPUT\n");
    return 2;
  }
  zorv_init();

  zorv *zfile = zorv_openw(output, rv32 ? "elf32-littleriscv" : "elf64-littleriscv");
  if (zfile == nullptr) return fail("open");
  if (!zorv_set_format(zfile, zorv_object)) return fail("format");
  if (!zfile->target->set_arch_mach(zfile, zorv_arch_riscv, rv32 ? 132 : 164))
    return fail("architecture");
  if (!zorv_set_file_flags(zfile, FILE_EXEC | FILE_D_PAGED)) return fail("flags");

  // Code after room for the headers; constants in the same page; data a
  // page further; .bss two pages after that, so it makes a segment of its own.
  zorv_vma base = 0x10000;
  program p{base + 0x200, base + 0x300, base + 0x2000, base + 0x4000, {}};
  assemble(p);

  constexpr flagword loaded = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS;
  asection *text =
      make(zfile, ".text", loaded | SEC_READONLY | SEC_CODE, p.text, p.code.size() * 4, 2);
  asection *rodata = make(zfile, ".rodata", loaded | SEC_READONLY, p.rodata, message.size(), 0);
  asection *data = make(zfile, ".data", loaded | SEC_DATA, p.data, 4, 2);
  asection *bss = make(zfile, ".bss", SEC_ALLOC, p.bss, 0x100, 4);
  if (text == nullptr || rodata == nullptr || data == nullptr || bss == nullptr)
    return fail("sections");
  if (!zorv_set_start_address(zfile, p.text)) return fail("entry");

  std::vector<zorv_byte> code(p.code.size() * 4);
  for (size_t i = 0; i < p.code.size(); ++i)
    for (int b = 0; b < 4; ++b)
      code[4 * i + b] = zorv_byte(p.code[i] >> (8 * b));
  uint8_t length[4];
  for (int b = 0; b < 4; ++b)
    length[b] = uint8_t(message.size() >> (8 * b));
  if (!zorv_set_section_contents(zfile, text, code.data(), 0, code.size()) ||
      !zorv_set_section_contents(zfile, rodata, message.data(), 0, message.size()) ||
      !zorv_set_section_contents(zfile, data, length, 0, sizeof length))
    return fail("contents");
  if (!zorv_close(zfile)) return fail("close");
  return 0;
}
