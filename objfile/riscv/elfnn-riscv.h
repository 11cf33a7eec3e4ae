// The RISC-V ELF back end: what the front end hands it before a link.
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

// Settings of the RISC-V emulation that only the back end reads.
struct riscv_link_options {
  uint8_t relax_gp;      // relax accesses relative to the global pointer (--relax-gp)
  uint8_t check_uleb128; // complain about SUB_ULEB128 with a non-zero addend
};

void riscv_elf64_set_link_options(zorv_link_info *info, riscv_link_options *options);
void riscv_elf32_set_link_options(zorv_link_info *info, riscv_link_options *options);
void riscv_elf64_set_data_segment_phase(zorv_link_info *info, const int *phase);
void riscv_elf32_set_data_segment_phase(zorv_link_info *info, const int *phase);
