// Laying out an ELF output file before its contents are written.
//
// An ELF file names everything by index and offset: a section header says
// where its bytes lie, a relocation section says through sh_link which
// symbol table it uses and through sh_info which section it applies to.
// None of that can be written piecemeal, so before the first byte of section
// contents goes out the layout is fixed once: every output section gets its
// header and its index (group sections first, then each section followed by
// its REL and RELA sections, then .symtab, .symtab_shndx, .strtab and
// .shstrtab), the links between headers are set, the program headers are
// computed, and every section whose size is already known gets its file
// offset. Sections whose size is only known at the end (compressed debug
// sections, CTF, the relocations and symbol tables of a link, .shstrtab) are
// marked with offset -1 and placed by the writer (elf-write.h).
#pragma once

#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

// The offset that marks a header whose place the writer decides.
inline constexpr file_ptr elf_deferred_offset = -1;
// The sh_name of a header whose name is added once the writer knows whether
// the section ends up compressed.
inline constexpr uint32_t elf_deferred_name = 0xffffffff;

// The argument of the per-section header step: the link information (NULL
// outside a link) and a flag that stops the walk's work once set.
struct elf_output_header_args {
  zorv_link_info *info;
  bool failed;
};

// Lays out an output once: headers, numbering, links, program headers and
// file positions. Returns true at once when the layout was done before.
// `info` is NULL outside a link. False with the library error set (or a
// message printed); the output is then unusable.
bool _zorv_elf_compute_file_layout(zorv *zfile, zorv_link_info *info);

// Fills the ELF header of one output section (and creates its relocation
// headers); `arg` is an elf_output_header_args. For zorv_map_over_sections.
void _zorv_elf_init_output_section_header(zorv *zfile, asection *sec, void *arg);

// Creates the header of one relocation section of `section_name` into `rd`,
// which must have none yet. `defer_name`: the name is added by the writer.
bool _zorv_elf_init_reloc_header(zorv *zfile, elf_section_reloc_data *rd, const char *section_name,
                                 bool use_rela, bool defer_name);

// Numbers the output sections, builds the section header array and sets
// sh_link and sh_info. False on too many sections, a link to a removed or
// discarded section, or a failed allocation.
bool _zorv_elf_number_output_sections(zorv *zfile, zorv_link_info *info);

// The file positions of a relocatable output (no program headers).
void _zorv_elf_place_relocatable_sections(zorv *zfile);

// Whether a header's place is left to the writer: relocation headers without
// a section, sections of a linker output whose name is deferred or that hold
// CTF, and the symbol, extended-index, string and section-name tables.
bool _zorv_elf_is_deferred_header(zorv *zfile, const Elf_Internal_Shdr *hdr);

// ".ctf" alone or followed by a dot and anything.
bool _zorv_elf_is_ctf_section_name(const char *name);

// The back end's `strtab_flags` and the rest of a string table's header:
// type SHT_STRTAB, no address, no links, byte aligned.
void _zorv_elf_init_strtab_header(zorv *zfile, Elf_Internal_Shdr *hdr);
