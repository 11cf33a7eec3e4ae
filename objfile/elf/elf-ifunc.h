// Indirect functions (STT_GNU_IFUNC).
//
// An indirect function's address is chosen at load time by calling its
// resolver: calls go through a PLT entry whose GOT slot is filled by an
// IRELATIVE relocation. A static executable has no normal PLT or GOT, so the
// link makes its own (.iplt, .igot.plt, .rela.iplt); a position-independent
// output puts the IRELATIVE relocations of data references in .rela.ifunc.
#pragma once

#include "objfile/elflink/elflink.h"

// Makes the IFUNC sections in `dynobj` once per link; false when a section
// cannot be made.
bool _zorv_elf_create_ifunc_sections(zorv *dynobj, zorv_link_info *info);
// Sizes the PLT, GOT and dynamic relocations of one indirect function.
bool _zorv_elf_allocate_ifunc_dyn_relocs(zorv_link_info *info, elf_link_hash_entry *h,
                                         elf_dyn_relocs **head, unsigned int plt_entry_size,
                                         unsigned int plt_header_size, unsigned int got_entry_size,
                                         bool avoid_plt);
