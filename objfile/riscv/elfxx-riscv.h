// The RISC-V relocation types and their howto records.
//
// A RISC-V relocation names a field of an instruction or of data and how to
// fill it: HI20/LO12 pairs split an address between a lui or auipc and the
// load, store or addi after it, BRANCH/JAL/CALL reach code pc-relatively,
// the ADD/SUB/SET kinds compute differences of labels (the assembler cannot,
// because relaxation moves code after it is assembled), and ALIGN/RELAX mark
// places the linker may shrink. The table below is the one description of
// every type that the 32- and 64-bit back ends and all four RISC-V targets
// share.
//
// Types 0-65 are those files carry. Types 66-71 never come from a file:
// relaxation writes them into the in-memory relocations of input sections
// (a byte range to delete, and instruction forms that only exist after a
// sequence was shortened).
#pragma once

#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

#include <cstdint>

enum riscv_reloc_type : uint32_t {
  R_RISCV_NONE = 0,
  R_RISCV_32 = 1,
  R_RISCV_64 = 2,
  R_RISCV_RELATIVE = 3,
  R_RISCV_COPY = 4,
  R_RISCV_JUMP_SLOT = 5,
  R_RISCV_TLS_DTPMOD32 = 6,
  R_RISCV_TLS_DTPMOD64 = 7,
  R_RISCV_TLS_DTPREL32 = 8,
  R_RISCV_TLS_DTPREL64 = 9,
  R_RISCV_TLS_TPREL32 = 10,
  R_RISCV_TLS_TPREL64 = 11,
  R_RISCV_TLSDESC = 12,
  R_RISCV_BRANCH = 16,
  R_RISCV_JAL = 17,
  R_RISCV_CALL = 18,
  R_RISCV_CALL_PLT = 19,
  R_RISCV_GOT_HI20 = 20,
  R_RISCV_TLS_GOT_HI20 = 21,
  R_RISCV_TLS_GD_HI20 = 22,
  R_RISCV_PCREL_HI20 = 23,
  R_RISCV_PCREL_LO12_I = 24,
  R_RISCV_PCREL_LO12_S = 25,
  R_RISCV_HI20 = 26,
  R_RISCV_LO12_I = 27,
  R_RISCV_LO12_S = 28,
  R_RISCV_TPREL_HI20 = 29,
  R_RISCV_TPREL_LO12_I = 30,
  R_RISCV_TPREL_LO12_S = 31,
  R_RISCV_TPREL_ADD = 32,
  R_RISCV_ADD8 = 33,
  R_RISCV_ADD16 = 34,
  R_RISCV_ADD32 = 35,
  R_RISCV_ADD64 = 36,
  R_RISCV_SUB8 = 37,
  R_RISCV_SUB16 = 38,
  R_RISCV_SUB32 = 39,
  R_RISCV_SUB64 = 40,
  R_RISCV_ALIGN = 43,
  R_RISCV_RVC_BRANCH = 44,
  R_RISCV_RVC_JUMP = 45,
  R_RISCV_RELAX = 51,
  R_RISCV_SUB6 = 52,
  R_RISCV_SET6 = 53,
  R_RISCV_SET8 = 54,
  R_RISCV_SET16 = 55,
  R_RISCV_SET32 = 56,
  R_RISCV_32_PCREL = 57,
  R_RISCV_IRELATIVE = 58,
  R_RISCV_SET_ULEB128 = 60,
  R_RISCV_SUB_ULEB128 = 61,
  R_RISCV_TLSDESC_HI20 = 62,
  R_RISCV_TLSDESC_LOAD_LO12 = 63,
  R_RISCV_TLSDESC_ADD_LO12 = 64,
  R_RISCV_TLSDESC_CALL = 65,
  // Internal: written by relaxation, never read from a file.
  R_RISCV_DELETE = 66, // delete `addend` bytes at the relocation's offset
  R_RISCV_RVC_LUI = 67,
  R_RISCV_GPREL_I = 68,
  R_RISCV_GPREL_S = 69,
  R_RISCV_TPREL_I = 70,
  R_RISCV_TPREL_S = 71,
};

// The number of types files carry (0-65) and of internal ones (66-71).
inline constexpr unsigned riscv_reloc_howto_count = 66;
inline constexpr unsigned riscv_internal_reloc_howto_count = 6;
// The largest type number there is a record for.
inline constexpr unsigned riscv_reloc_type_max = R_RISCV_TPREL_S;

// Indexed by type; a type the format leaves unassigned has an empty record
// (no name, no masks) whose `type` is its index.
extern const reloc_howto_type riscv_reloc_howtos[riscv_reloc_howto_count];
// Indexed by type - 66.
extern const reloc_howto_type riscv_internal_reloc_howtos[riscv_internal_reloc_howto_count];

// The library's relocation codes and the type each one stands for, in the
// order they are searched.
struct riscv_reloc_map_entry {
  zorv_reloc_code_real_type code;
  riscv_reloc_type type;
};
inline constexpr unsigned riscv_reloc_code_map_count = 51;
extern const riscv_reloc_map_entry riscv_reloc_code_map[riscv_reloc_code_map_count];

// The reloc_type_lookup operation of the RISC-V targets: the record of the
// first map row with `code`; NULL with error bad value when there is none.
const reloc_howto_type *riscv_reloc_type_lookup(zorv *zfile, zorv_reloc_code_real_type code);
// The reloc_name_lookup operation: the record of types 0-65 whose name
// equals `name` ignoring case; NULL (no error) when none does.
const reloc_howto_type *riscv_reloc_name_lookup(zorv *zfile, const char *name);
// The record of a type, internal types included; for a larger number
// "%pB: unsupported relocation type %#x" is reported, error bad value, NULL.
const reloc_howto_type *riscv_elf_type_to_howto(zorv *zfile, unsigned int r_type);
// The rela_to_howto hook of both back ends: the record of the relocation's
// type (the low 32 bits of r_info in ELF64, the low 8 bits in ELF32).
bool riscv_elf_info_to_howto(zorv *zfile, arelent *reloc, Elf_Internal_Rela *rela);

// The special function of the ADD, SUB and SUB6 records: adds the symbol's
// value to, or subtracts it from, what the field holds.
zorv_reloc_status_type riscv_elf_add_sub_reloc(zorv *zfile, arelent *reloc, asymbol *symbol,
                                               void *data, asection *input_section,
                                               zorv *output_file, char **error_message);
// The special function of the two ULEB128 records: the fields are variable
// length, so nothing is written here; only a relocatable link moves the
// relocation with its section.
zorv_reloc_status_type riscv_elf_uleb128_reloc(zorv *zfile, arelent *reloc, asymbol *symbol,
                                               void *data, asection *input_section,
                                               zorv *output_file, char **error_message);
