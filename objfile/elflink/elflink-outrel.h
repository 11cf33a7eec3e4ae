// Two finishing passes of an ELF final link over relocations already in the
// output.
//
// Relocations kept in the output (a relocatable link, or emitted relocations
// of an executable) are written while each input is processed, before the
// global symbols have their .symtab indexes: a relocation against a global
// leaves a pointer to the symbol's hash entry beside it. Once .symtab is
// written, elf_link_adjust_relocs puts the final indexes into the
// relocations and sorts each section's relocations by offset (a stable,
// in-place sort that costs little on entries already mostly in order).
//
// With combined relocations, the dynamic relocations (.rela.dyn or .rel.dyn),
// filled piecemeal by the back end, are sorted so that the relative ones come
// first -- the dynamic loader can apply those without any symbol lookup, and
// DT_RELACOUNT tells it how many there are -- and the others are grouped by
// symbol, so that consecutive relocations hit the loader's lookup cache.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"

#include <cstdint>

// One dynamic relocation while they are sorted: the swapped-in relocations,
// so that the comparators never swap.
struct elf_dynamic_reloc_sort_entry {
  // First the symbol mask of r_info (every bit above the type), later the
  // offset of the first relocation of its symbol group.
  uint64_t sym_mask;
  int32_t type;              // an elf_reloc_type_class
  Elf_Internal_Rela rela[1]; // int_rels_per_ext_rel records
};

// Puts the .symtab indexes of global symbols into one relocation record of
// an output section and, when `sort`, sorts its relocations by offset.
bool elf_link_adjust_relocs(zorv *output, asection *sec, elf_section_reloc_data *reldata, bool sort,
                            zorv_link_info *info);

// r_offset of an external relocation of the given class and byte order.
uint64_t elf_reloc_offset_32_little(const zorv_byte *ext);
uint64_t elf_reloc_offset_32_big(const zorv_byte *ext);
uint64_t elf_reloc_offset_64_little(const zorv_byte *ext);
uint64_t elf_reloc_offset_64_big(const zorv_byte *ext);

// Sorts the dynamic relocations of the output; returns the number of relative
// ones (0 when nothing was sorted) and stores the sorted section in *psec.
size_t elf_link_sort_dynamic_relocs(zorv *output, zorv_link_info *info, asection **psec);

// The two qsort orders of the dynamic relocations.
int elf_dynamic_reloc_compare_symbol(const void *a, const void *b);
int elf_dynamic_reloc_compare_class(const void *a, const void *b);

// For back ends: swaps one relocation out at the section's relocation count
// and counts it. The caller has sized the section.
void _zorv_elf_append_rela(zorv *output, asection *sec, const Elf_Internal_Rela *rel);
void _zorv_elf_append_rel(zorv *output, asection *sec, const Elf_Internal_Rela *rel);
