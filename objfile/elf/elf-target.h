// The operations every ELF target vector holds, the defaults of the ELF
// back-end records, and the generic ELF targets.
//
// A target vector is how the library reaches a format: the ELF targets fill
// their symbol, relocation, line-number, header-size, contents and cleanup
// slots with the routines below, which turn the generic requests ("how many
// bytes for the symbol pointers", "the relocations of this section") into
// calls of the ELF class routines through the back-end record. The back-end
// record of a target keeps the defaults given here wherever the target has
// nothing of its own.
//
// Also here: the values of local symbols in edited (merged, stabs, .eh_frame)
// sections as relocations see them, the synthetic "name@plt" symbols of an
// executable's PLT entries, the secondary relocation sections (a second
// RELA section for one section, type SHT_SECONDARY_RELOC), and the generic
// ELF targets "elf64-little", "elf64-big", "elf32-little" and "elf32-big",
// which read ELF files of any machine but refuse to link relocations they
// cannot apply.
#pragma once

#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

// ---------------------------------------------------------------------------
// Target-vector operations of every ELF target

long _zorv_elf_symtab_upper_bound(zorv *zfile);
// The class's symbol reader; a count >= 0 becomes the file's symbol count.
long _zorv_elf_canonicalize_symtab(zorv *zfile, asymbol **symbols);
long _zorv_elf_dynamic_symtab_upper_bound(zorv *zfile);
long _zorv_elf_canonicalize_dynamic_symtab(zorv *zfile, asymbol **symbols);
long _zorv_elf_reloc_upper_bound(zorv *zfile, asection *sec);
long _zorv_elf_canonicalize_reloc(zorv *zfile, asection *sec, arelent **relocs, asymbol **symbols);
long _zorv_elf_dynamic_reloc_upper_bound(zorv *zfile);
long _zorv_elf_canonicalize_dynamic_reloc(zorv *zfile, arelent **relocs, asymbol **symbols);
// A zeroed `struct elf_symbol` owned by the file; NULL when memory runs out.
asymbol *_zorv_elf_make_empty_symbol(zorv *zfile);
void _zorv_elf_get_symbol_info(zorv *zfile, asymbol *symbol, struct zorv_symbol_info *info);
bool _zorv_elf_is_local_label_name(zorv *zfile, const char *name);
// ELF files have no line-number records: calling this is an internal error.
[[noreturn]] alent *_zorv_elf_get_lineno(zorv *zfile, asymbol *symbol);
bool _zorv_elf_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach);
bool _zorv_elf_find_nearest_line(zorv *zfile, asymbol **symbols, asection *sec, zorv_vma offset,
                                 const char **filename, const char **function, unsigned int *line,
                                 unsigned int *discriminator);
bool _zorv_elf_find_nearest_line_with_alt(zorv *zfile, const char *alt_filename, asymbol **symbols,
                                          asection *sec, zorv_vma offset, const char **filename,
                                          const char **function, unsigned int *line,
                                          unsigned int *discriminator);
bool _zorv_elf_find_line(zorv *zfile, asymbol **symbols, asymbol *symbol, const char **filename,
                         unsigned int *line);
bool _zorv_elf_find_inliner_info(zorv *zfile, const char **filename, const char **function,
                                 unsigned int *line);
int _zorv_elf_sizeof_headers(zorv *zfile, zorv_link_info *info);
bool _zorv_elf_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                                    zorv_size_type count);
bool _zorv_elf_free_cached_info(zorv *zfile);
// The "name@plt" symbols of the PLT entries of an executable or shared
// object, in one heap block (symbols, then their names) that the caller frees.
long _zorv_elf_get_synthetic_symtab(zorv *zfile, long symcount, asymbol **symbols, long dynsymcount,
                                    asymbol **dynsyms, asymbol **ret);

// ---------------------------------------------------------------------------
// Back-end defaults (the others are declared with the record in elf.h)

// The extent of a function symbol of `sec`: its size, with its start in
// *code_offset; 0 for symbols that are not code of that section.
zorv_size_type _zorv_elf_symbol_function_extent(asymbol *symbol, asection *sec,
                                                zorv_vma *code_offset);

// ---------------------------------------------------------------------------
// Functions called directly

// A relocation whose symbol belongs to a file of another target gets this
// target's howto of the same kind and width; false (error "sorry") when
// there is none.
bool _zorv_elf_validate_reloc(zorv *zfile, arelent *reloc);
// The value of a local symbol for a Rela relocation, adjusting the addend of
// a section symbol of a merged section to the merged contents; *psec may
// move to the section that holds the merged data.
zorv_vma _zorv_elf_local_sym_value_rela(zorv *output, Elf_Internal_Sym *sym, asection **psec,
                                        Elf_Internal_Rela *rel);
// The same for a Rel relocation with the addend read from the contents.
zorv_vma _zorv_elf_local_sym_value_rel(zorv *output, Elf_Internal_Sym *sym, asection **psec,
                                       zorv_vma addend);
// Where an input offset of an edited section ends up in the output.
zorv_vma _zorv_elf_map_section_offset(zorv *output, zorv_link_info *info, asection *sec,
                                      zorv_vma offset);
// The final link's way to the contents of a section (mapped when the back end
// allows it) and back.
bool _zorv_elf_link_mmap_section_contents(zorv *zfile, asection *sec, zorv_byte **buffer);
void _zorv_elf_link_munmap_section_contents(asection *sec);
// Bytes for a copy of the program headers, and the copy itself (the count).
long zorv_elf_phdr_upper_bound(zorv *zfile);
int zorv_elf_get_phdrs(zorv *zfile, void *buffer);
// A howto hook for relocations that must never be converted.
[[noreturn]] bool _zorv_elf_no_info_to_howto(zorv *zfile, arelent *reloc, Elf_Internal_Rela *rela);
// A howto special function that accepts every relocation unchanged.
zorv_reloc_status_type _zorv_elf_reloc_ok(zorv *zfile, arelent *reloc, asymbol *symbol, void *data,
                                          asection *input_section, zorv *output_file,
                                          char **error_message);
// The enclosing function symbol of an offset of `sec` (through the back
// end's function_symbol_extent), with the name of the source file the symbol
// table places it in; NULL when none. Answers from a per-file cache while
// the offset stays inside the last function found.
asymbol *_zorv_elf_find_function(zorv *zfile, asymbol **symbols, asection *sec, zorv_vma offset,
                                 const char **filename, const char **function);

// ---------------------------------------------------------------------------
// The generic ELF targets

// Every relocation read from a file of a generic target gets the class's
// "UNKNOWN" howto (Bits is 64 or 32: each class has its own).
template <unsigned Bits>
inline constexpr reloc_howto_type _zorv_elf_generic_unknown_howto = {
    .type = 0,
    .size = 0,
    .bitsize = 0,
    .rightshift = 0,
    .bitpos = 0,
    .complain_on_overflow = complain_overflow_dont,
    .negate = 0,
    .pc_relative = 0,
    .partial_inplace = 0,
    .pcrel_offset = 0,
    .install_addend = 0,
    .src_mask = 0,
    .dst_mask = 0,
    .special_function = nullptr,
    .name = "UNKNOWN",
};
template <unsigned Bits>
bool _zorv_elf_generic_reloc_to_howto(zorv *zfile, arelent *reloc, Elf_Internal_Rela *rela);
// The link_add_symbols operation: refuses an input with relocations (one
// message per relocated section, error "file in wrong format"), else adds
// its symbols through the ELF linker.
bool _zorv_elf_generic_add_symbols(zorv *input, zorv_link_info *info);
// One section of that check; `failed` is a bool set when the section has
// relocations.
void _zorv_elf_generic_reloc_check(zorv *input, asection *sec, void *failed);

// ---------------------------------------------------------------------------
// Services of other parts of the library that the routines above call. The
// DWARF readers, the stabs and .eh_frame editors, the output writer and the
// ELF linker are separate modules; until each is part of the library, the
// definitions in elf-target-interim.cpp stand in for it.

// The DWARF debugging sections by name: {name, name of the compressed form}.
struct dwarf_debug_section {
  const char *uncompressed_name;
  const char *compressed_name;
};
// The standard table, ending with an empty row.
extern const dwarf_debug_section dwarf_debug_sections[];

// DWARF 2-5 lookup: 0 nothing found, 1 found, 2 only a function name found.
// With `symbol` it is a line lookup for that symbol, else for sec + offset.
int _zorv_dwarf2_find_nearest_line_with_alt(
    zorv *zfile, const char *alt_filename, asymbol **symbols, asymbol *symbol, asection *sec,
    zorv_vma offset, const char **filename, const char **function, unsigned int *line,
    unsigned int *discriminator, const dwarf_debug_section *debug_sections, void **state);
int _zorv_dwarf2_find_nearest_line(zorv *zfile, asymbol **symbols, asymbol *symbol, asection *sec,
                                   zorv_vma offset, const char **filename, const char **function,
                                   unsigned int *line, unsigned int *discriminator,
                                   const dwarf_debug_section *debug_sections, void **state);
bool _zorv_dwarf2_find_inliner_info(zorv *zfile, const char **filename, const char **function,
                                    unsigned int *line, void **state);
void _zorv_dwarf2_cleanup_debug_info(zorv *zfile, void **state);
// DWARF version 1 lookup and its cleanup.
bool _zorv_dwarf1_find_nearest_line(zorv *zfile, asymbol **symbols, asection *sec, zorv_vma offset,
                                    const char **filename, const char **function,
                                    unsigned int *line);
void _zorv_dwarf1_cleanup(zorv *zfile, void **state);

// The new offset of an entry of a merged .stab section; all ones when the
// entry was removed.
zorv_vma _zorv_stab_section_offset(asection *stabsec, void *section_info, zorv_vma offset);
// The output offset of an input offset of an edited .eh_frame section.
zorv_vma _zorv_elf_eh_frame_section_offset(zorv *output, zorv_link_info *info, asection *sec,
                                           zorv_vma offset);

// The output writer: the layout of an output, run once; the estimated size
// of the program headers; the number of entries of a segment map; the
// .symtab index of a symbol of an output relocation (-1 on failure).
bool _zorv_elf_compute_file_layout(zorv *zfile, zorv_link_info *info);
zorv_size_type _zorv_elf_get_program_header_size(zorv *zfile, zorv_link_info *info);
unsigned int _zorv_elf_segment_map_count(const elf_segment_map_entry *map);
int _zorv_elf_symbol_index_of(zorv *zfile, asymbol **sym_ref);

// The ELF linker's link_add_symbols.
bool zorv_elf_link_add_symbols(zorv *zfile, zorv_link_info *info);
