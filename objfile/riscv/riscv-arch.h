// RISC-V architecture records, mapping symbols and specification classes.
//
// The library names a processor by an architecture record: "riscv" (the
// family default, 64-bit), "riscv:rv64" and "riscv:rv32". The records
// themselves are declared with the library's other records (targets.h); this
// header adds the RISC-V operations behind them.
//
// Mapping symbols are local symbols that an assembler puts where code and
// data alternate within a section ("$d" before data, "$x" before code, and
// "$x<isa>" before code of another instruction set); they name no object of
// the program, so listings and address lookups pass over them.
//
// Object attributes record which version of the ISA and of the privileged
// architecture a file was built for as numbers; the merge of attributes
// compares versions through the classes below.
#pragma once

#include "objfile/core/zorv.h"

// Specification classes: the ISA specification versions (0-4) and the
// privileged specification versions (5-9). Larger means newer within each
// kind; the "none" class of each kind names no known version.
enum riscv_spec_class : int {
  riscv_isa_spec_none = 0,
  riscv_isa_spec_2p2 = 1,
  riscv_isa_spec_20190608 = 2,
  riscv_isa_spec_20191213 = 3,
  riscv_isa_spec_draft = 4,
  riscv_priv_spec_none = 5,
  riscv_priv_spec_1p9p1 = 6,
  riscv_priv_spec_1p10 = 7,
  riscv_priv_spec_1p11 = 8,
  riscv_priv_spec_1p12 = 9,
};

// Two RISC-V records can be linked together whatever their machines (the
// flag merge checks the word size); `a` when both are RISC-V, else NULL.
const zorv_arch_info *riscv_arch_compatible(const zorv_arch_info *a, const zorv_arch_info *b);
// What the default matching accepts, and for a machine record also any text
// that begins with its printable name ("riscv:rv64gc" names "riscv:rv64").
bool riscv_arch_scan(const zorv_arch_info *info, const char *name);

// "$d", "$x", or a name beginning "$xrv".
bool riscv_elf_is_mapping_symbol(const char *name);

// Stores the class of privileged specification major.minor[.revision] in
// *spec_class when it is a known version; leaves it alone otherwise.
void riscv_priv_spec_class(unsigned major, unsigned minor, unsigned revision,
                           riscv_spec_class *spec_class);
