// RISC-V object attributes and ELF header flags in a link.
//
// Every RISC-V object says what it needs of the machine in two places: the
// ELF header flags (compressed instructions, the floating-point calling
// convention, the reduced register file RVE, total store ordering) and the
// ".riscv.attributes" section (ISA string, stack alignment, whether it makes
// unaligned accesses, the privileged-architecture version). When inputs are
// checked against the output, each input's flags and attributes are merged
// into the output's: incompatible calling conventions and stack alignments
// are refused, ISA strings are combined into one naming every extension any
// input uses, and an executable gets a PT_RISCV_ATTRIBUTES program header
// that lets a loader find the section.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"

#include <cstdint>

// Attribute tags of vendor "riscv": odd tags hold strings, even tags integers.
inline constexpr unsigned Tag_RISCV_stack_align = 4;
inline constexpr unsigned Tag_RISCV_arch = 5;
inline constexpr unsigned Tag_RISCV_unaligned_access = 6;
inline constexpr unsigned Tag_RISCV_priv_spec = 8;
inline constexpr unsigned Tag_RISCV_priv_spec_minor = 10;
inline constexpr unsigned Tag_RISCV_priv_spec_revision = 12;

// ELF header flags.
inline constexpr uint64_t EF_RISCV_RVC = 0x1;
inline constexpr uint64_t EF_RISCV_FLOAT_ABI = 0x6;
inline constexpr uint64_t EF_RISCV_FLOAT_ABI_SOFT = 0x0;
inline constexpr uint64_t EF_RISCV_FLOAT_ABI_SINGLE = 0x2;
inline constexpr uint64_t EF_RISCV_FLOAT_ABI_DOUBLE = 0x4;
inline constexpr uint64_t EF_RISCV_FLOAT_ABI_QUAD = 0x6;
inline constexpr uint64_t EF_RISCV_RVE = 0x8;
inline constexpr uint64_t EF_RISCV_TSO = 0x10;

// The program header that locates ".riscv.attributes".
inline constexpr uint32_t PT_RISCV_ATTRIBUTES = 0x70000003;

// The merge_private_file_data operation of the RISC-V targets: refuses an
// input of another RISC-V target, merges its attributes and, for an input
// with code, its header flags into the link's output.
bool riscv_elf_merge_private_file_data(zorv *ifile, zorv_link_info *info);

// Merges the ".riscv.attributes" of an input into the output's.
bool riscv_merge_attributes(zorv *ifile, zorv_link_info *info);

// The ISA string naming every extension of either string at the greater of
// their versions, for an output of `xlen` bits, as a heap string the caller
// frees; null after reporting (about `ifile`) why the two cannot be merged.
char *riscv_merge_isa_strings(zorv *ifile, const char *in_arch, const char *out_arch,
                              unsigned xlen);

// Back-end hooks: the value type of a tag, a tag no rule knows (warned
// about and accepted), and the PT_RISCV_ATTRIBUTES program header.
int riscv_elf_obj_attrs_arg_type(int tag);
bool riscv_elf_obj_attrs_handle_unknown(zorv *zfile, int tag);
int riscv_elf_additional_program_headers(zorv *output, zorv_link_info *info);
bool riscv_elf_modify_segment_map(zorv *output, zorv_link_info *info);
