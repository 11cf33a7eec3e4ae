// The RISC-V ELF back end: its target records and what the front end hands
// it before a link.
//
// One description serves RV64 and RV32: the 64-bit back-end record serves
// "elf64-littleriscv" and "elf64-bigriscv", the 32-bit record
// "elf32-littleriscv" and "elf32-bigriscv". The records point the generic
// ELF code at the RISC-V relocation table and at the RISC-V hooks, and give
// the constants of the RISC-V ABI: 4 KiB pages, RELA relocations, a separate
// .got.plt, a 16-byte PLT alignment and object attributes in
// ".riscv.attributes".
//
// The RISC-V emulations keep an option record of their own (gp relaxation,
// the ULEB128 addend check) and pass its address to the back end, which keeps
// the pointer in its link hash table; after allocation they also pass the
// address of the expression evaluator's data-segment phase, which relaxation
// reads on every call (it does nothing while RELRO is being adjusted). The
// 64-bit and 32-bit back ends each have their own pair of setters.
#pragma once

#include <cstdint>

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"

// Settings of the RISC-V emulation that only the back end reads.
struct riscv_link_options {
  uint8_t relax_gp;      // relax accesses relative to the global pointer (--relax-gp)
  uint8_t check_uleb128; // complain about SUB_ULEB128 with a non-zero addend
};

void riscv_elf64_set_link_options(zorv_link_info *info, riscv_link_options *options);
void riscv_elf32_set_link_options(zorv_link_info *info, riscv_link_options *options);
void riscv_elf64_set_data_segment_phase(zorv_link_info *info, const int *phase);
void riscv_elf32_set_data_segment_phase(zorv_link_info *info, const int *phase);

// ---------------------------------------------------------------------------
// Target records

// The identity of RISC-V ELF data, written into every RISC-V file's ELF data
// and into the RISC-V link hash table; checked before either is used as
// RISC-V's.
inline constexpr elf_target_id RISCV_ELF_DATA = elf_target_id(32);

// The section type of ".riscv.attributes".
inline constexpr uint32_t SHT_RISCV_ATTRIBUTES = 0x70000003;

extern const elf_backend_data riscv_elf64_backend; // "elf64-littleriscv", "elf64-bigriscv"
extern const elf_backend_data riscv_elf32_backend; // "elf32-littleriscv", "elf32-bigriscv"

struct riscv_relax_symbol_index;
struct riscv_relax_work;

// The per-file data of RISC-V ELF files: the generic ELF data, one TLS access
// kind per local symbol (filled by relocation scanning), and for relaxation
// the file's symbols by section (built on its first cut) and the relocations
// each pass may act on in each section (found on the section's first visit).
struct riscv_elf_object_data {
  elf_object_data root;
  unsigned char *local_tls_kinds;
  riscv_relax_symbol_index *relax_symbols;
  riscv_relax_work *relax_work;
};

inline riscv_elf_object_data *riscv_elf_tdata(const zorv *zfile) {
  return static_cast<riscv_elf_object_data *>(zfile->tdata);
}

// Whether a file carries RISC-V ELF data (an ELF file of a RISC-V target).
bool riscv_elf_has_riscv_data(const zorv *zfile);

// The link_hash_table_create operation of the four RISC-V targets: the
// RISC-V link hash table hung on the output; null when memory runs out.
zorv_link_hash_table *riscv_elf_link_hash_table_create(zorv *output);

// The set_format operation of objects: the RISC-V per-file data.
bool riscv_elf_mkobject(zorv *zfile);
// The object_p_hook: an "elf32-*riscv" file gets machine 132 (riscv:rv32),
// any other machine 164 (riscv:rv64).
bool riscv_elf_object_p(zorv *zfile);
// The is_target_special_symbol operation: symbols that name no object of
// the program (no name, a compiler-local label, a mapping symbol).
bool riscv_elf_is_target_special_symbol(zorv *zfile, asymbol *symbol);
// The function_symbol_extent hook: 0 for a local mapping symbol or local
// label, else the generic extent (the symbol's size from its value).
zorv_size_type riscv_elf_function_symbol_extent(asymbol *symbol, asection *sec,
                                                zorv_vma *code_offset);
