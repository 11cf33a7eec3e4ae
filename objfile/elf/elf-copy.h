// Carrying ELF-specific data from one ELF file to another, and printing it.
//
// The generic section and symbol records hold what every format shares; an
// ELF file has more that must survive a copy or a link: section types and
// flags beyond the generic ones, group membership, linked-to sections, the
// sh_link/sh_info of special sections, the header's e_flags and OS/ABI
// bytes, object attributes, the marker indices of symbols that stand for
// tables not copied as sections, and the program headers. The routines here
// fill the copy family of every ELF target vector, and the linker calls some
// of them directly (the group fix-up after sections were removed, the
// section data of every input section it places).
//
// The print routine lists what a dump of an ELF file shows beyond its
// sections: the program headers, the dynamic section and the version tables.
#pragma once

#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

#include <cstdint>
#include <cstdio>

// Section indices given to symbols of the absolute section that stand for a
// table not copied as a section; the symbol writer maps them back to the
// output's own indices.
inline constexpr uint32_t elf_marker_symtab = 0xffffff40;
inline constexpr uint32_t elf_marker_dynsym = 0xffffff41;
inline constexpr uint32_t elf_marker_strtab = 0xffffff42;
inline constexpr uint32_t elf_marker_shstrtab = 0xffffff43;
inline constexpr uint32_t elf_marker_symtab_shndx = 0xffffff44;

// All of these return true, doing nothing, when either file is not ELF.

// e_flags, gp, the OS/ABI bytes and object attributes; sh_link/sh_info of
// special output sections the layout left without them.
bool _zorv_elf_copy_private_file_data(zorv *ifile, zorv *ofile);
// Type, flags, group, compression and linked-to data of an input section
// placed in `osec`; `info` is NULL outside a link.
bool _zorv_elf_init_private_section_data(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                         zorv_link_info *info);
// The same for a copied section, plus its entry size and, for symbol and
// version tables, sh_info. `info` is not used: the copy is never a link.
bool _zorv_elf_copy_private_section_data(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                         zorv_link_info *info);
// A symbol of the absolute section whose index names a table gets that
// table's marker index.
bool _zorv_elf_copy_private_symbol_data(zorv *ifile, asymbol *isym, zorv *ofile, asymbol *osym);
// The program headers (copied or rewritten into the output's segment map),
// then the group fix-up.
bool _zorv_elf_copy_private_header_data(zorv *ifile, zorv *ofile);
// Removes from every group section of `zfile` the entries of members that
// went away; `discarded` is the marker output section of discarded sections
// in a link, NULL in a copy.
bool _zorv_elf_adjust_group_sections(zorv *zfile, asection *discarded);
// Program headers, dynamic section and version tables, as text; `stream` is
// a FILE.
bool _zorv_elf_print_private_file_data(zorv *zfile, void *stream);

// The pieces of the copies above.

// Transfers sh_link/sh_info from input header `ihdr` to output header `ohdr`
// (number `ohdr_index`): true when either was set.
bool _zorv_elf_copy_link_fields(zorv *ifile, zorv *ofile, const Elf_Internal_Shdr *ihdr,
                                Elf_Internal_Shdr *ohdr, unsigned int ohdr_index);
// The index of the output header that matches `ihdr`, trying `hint` first;
// 0 when none does.
unsigned int _zorv_elf_find_matching_header(zorv *ofile, const Elf_Internal_Shdr *ihdr,
                                            unsigned int hint);
// Builds the output's segment map from the input's program headers: one
// entry per header when every section kept its place, else a new map
// derived from where the sections went.
bool _zorv_elf_copy_program_headers(zorv *ifile, zorv *ofile);
bool _zorv_elf_rewrite_program_headers(zorv *ifile, zorv *ofile, zorv_vma max_page_size);

// The name a dump gives a dynamic tag, without "DT_"; NULL for a tag the
// generic table does not know.
const char *_zorv_elf_dynamic_tag_name(int64_t tag);
