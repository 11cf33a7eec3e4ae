// Complex relocations: the value of an STT_RELC/STT_SRELC symbol, whose name
// is an expression in prefix notation, and the insertion of a value into a
// bit field that a self-describing relocation's addend spells out.
#pragma once

#include "objfile/elflink/elflink-relocate.h"

// The address of the output section called `name`, or the end of the first
// one of which `name` is the name followed by ".end...".
bool elf_complex_resolve_section(const char *name, asection *sections, zorv_vma *result,
                                 zorv *zfile);
// The output address of the local symbol (among the first `local_count` of
// `input`) or else the defined global called `name`.
bool elf_complex_resolve_symbol(const char *name, zorv *input, elf_final_link_info *flinfo,
                                zorv_vma *result, Elf_Internal_Sym *local_syms, size_t local_count);

// Inserts `value` into the field described by the relocation's addend at its
// offset of `contents`; the overflow status of the value for that field.
zorv_reloc_status_type zorv_elf_perform_complex_relocation(zorv *input, asection *input_section,
                                                           zorv_byte *contents,
                                                           Elf_Internal_Rela *rel,
                                                           zorv_vma relocation);
