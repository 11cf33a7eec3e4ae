// Section garbage collection.
//
// Compilers can put every function and every data object in a section of
// its own (-ffunction-sections -fdata-sections); with --gc-sections the
// link then keeps only the sections the program can reach. Marking starts
// from the roots (the entry point, -u names, KEEP in the script, notes,
// SHF_GNU_RETAIN sections, init/fini code and, for shared objects, the
// exported symbols) and follows relocations, group membership, linked-to
// sections and the .eh_frame entries of the code; whatever stays unmarked is
// excluded before sections are mapped to the output.
//
// Marking uses an explicit work list: a chain of a hundred thousand
// functions each calling the next must not take a stack frame per link.
// With threads, the pool first looks at every input on its own (its roots,
// what its sections' relocations and unwind entries reach, what the extra
// marking asks of it) and the marking thread walks with what it found,
// making the same marks, keeping the same memory and saying the same things
// in the same order as a walk on one thread; the pool also sweeps.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"
#include "objfile/elflink/elf-eh-frame.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink.h"

#include <cstring>

// Whether `string` begins with `prefix`.
inline bool _zorv_startswith(const char *string, const char *prefix) {
  return strncmp(string, prefix, strlen(prefix)) == 0;
}

// The gc_sections target operation of every ELF target. True also when the
// output's back end cannot collect (after a warning).
bool zorv_elf_gc_sections(zorv *output, zorv_link_info *info);

// Marks `section` and everything it reaches.
bool _zorv_elf_gc_mark(zorv_link_info *info, asection *section, elf_gc_mark_hook_fn mark_hook);
// Marks what the cursor's current relocation reaches.
bool _zorv_elf_gc_mark_reloc(zorv_link_info *info, asection *section, elf_gc_mark_hook_fn mark_hook,
                             elf_reloc_cursor *cursor);
// The section the cursor's current relocation keeps alive, or null. With
// `start_stop` given, a reference to an unmarked __start_/__stop_ symbol
// sets it and gives the first section of that name.
asection *_zorv_elf_gc_mark_rsec(zorv_link_info *info, asection *section,
                                 elf_gc_mark_hook_fn mark_hook, elf_reloc_cursor *cursor,
                                 bool *start_stop);

// Back-end defaults.
void _zorv_elf_gc_keep(zorv_link_info *info);
bool _zorv_elf_gc_mark_dynamic_ref_symbol(elf_link_hash_entry *h, void *info);
asection *_zorv_elf_gc_mark_hook(asection *section, zorv_link_info *info, Elf_Internal_Rela *rel,
                                 elf_link_hash_entry *h, Elf_Internal_Sym *sym);
bool _zorv_elf_gc_mark_extra_sections(zorv_link_info *info, elf_gc_mark_hook_fn mark_hook);

// The section of symbol `index` of the cursor's file; with `discarded_only`
// only a discarded one. A global symbol gives its section only when that
// section is discarded.
asection *_zorv_elf_section_for_symbol(elf_reloc_cursor *cursor, unsigned long index,
                                       bool discarded_only);

// Attaches the compact .eh_frame_entry sections of the inputs to their code.
bool zorv_elf_parse_eh_frame_entries(zorv *output, zorv_link_info *info);

// Virtual-table bookkeeping for back ends that see vtable-inherit and
// vtable-entry relocations while they scan relocations.
bool zorv_elf_gc_record_vtinherit(zorv *zfile, asection *section, elf_link_hash_entry *h,
                                  zorv_vma offset);
bool zorv_elf_gc_record_vtentry(zorv *zfile, asection *section, elf_link_hash_entry *h,
                                zorv_vma addend);

// GOT offsets from reference counts, for back ends that count GOT uses and
// let collection lower the counts; then the final link.
bool zorv_elf_gc_common_finalize_got_offsets(zorv *output, zorv_link_info *info);
bool zorv_elf_gc_common_final_link(zorv *output, zorv_link_info *info);
