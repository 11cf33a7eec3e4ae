// The ELF format's records: what every part of the ELF reader, writer and
// linker shares.
//
// An ELF file is a file header, a table of section headers (each naming a
// piece of the file: code, data, symbols, strings, relocations) and, for
// files that can be loaded, a table of program headers (segments). The
// records here hold those headers in a form that does not depend on the
// file's class (32 or 64 bit) or byte order: every field is as wide as the
// wider class needs. The class-specific code (elfcode.h) converts between
// the file's bytes and these records.
//
// Every ELF descriptor carries a `struct elf_object_data` (its format data)
// and every section of an ELF file a `struct elf_section_data`. Each target
// ends with a `struct elf_backend_data`: the constants and hooks through which
// the generic code reaches the target's own behaviour; its `s` field points
// at the class record (`struct elf_class_info`) with the sizes and
// class-specific routines of the target's ELF class.
//
// Section indices inside the library are 32-bit; the reserved 16-bit
// indices of the file (0xff00 and up) are held as 0xffffff00 and up (see
// elf-defs.h). Counts and indices that do not fit the 16-bit fields of a
// file live in section 0's header and in SHT_SYMTAB_SHNDX sections.
#pragma once

#include "objfile/core/zorv.h"
#include "objfile/elf/elf-defs.h"
#include "objfile/elf/elf-versions.h"

#include <cstddef>
#include <cstdint>

struct elf_link_hash_entry;
struct elf_link_hash_table;
struct elf_reloc_cursor;
struct elf_segment_map_entry;
struct elf_strtab_builder;
struct elf_property_list;
struct elf_obj_attr_node;
struct eh_cie_fde_record;
struct Elf_Internal_Verdef;
struct Elf_Internal_Verneed;

// ---------------------------------------------------------------------------
// In-memory headers

struct Elf_Internal_Ehdr {
  unsigned char e_ident[EI_NIDENT];
  zorv_vma e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint64_t e_version;
  uint64_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum; // the true count, after the extended numbering
  uint32_t e_shentsize;
  uint32_t e_shnum;    // the true count
  uint32_t e_shstrndx; // the true index
};

struct Elf_Internal_Shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  zorv_vma sh_addr;
  file_ptr sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
  asection *owner_section; // the section made from this header, if any
  zorv_byte *contents;     // the section's bytes once loaded (string tables cache them here)
};

struct Elf_Internal_Phdr {
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_offset;
  zorv_vma p_vaddr;
  zorv_vma p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
};

struct Elf_Internal_Sym {
  zorv_vma st_value;
  uint64_t st_size;
  uint64_t st_name;
  unsigned char st_info;
  unsigned char st_other;
  unsigned char st_target_private; // 0 when read; free for a back end
  uint32_t st_shndx;               // in the library's numbering
};

// One entry of a SHT_SYMTAB_SHNDX section: the full section index of the
// symbol of the same number, in the file's byte order.
struct Elf_External_Sym_Shndx {
  unsigned char est_shndx[4];
};

// REL and RELA entries alike; a REL entry reads with addend 0.
struct Elf_Internal_Rela {
  zorv_vma r_offset;
  uint64_t r_info;
  int64_t r_addend;
};

struct Elf_Internal_Dyn {
  int64_t d_tag;
  union {
    uint64_t d_val;
    zorv_vma d_ptr;
  } d_un;
};

struct Elf_Internal_Note {
  uint64_t namesz;
  uint64_t descsz;
  uint64_t type;
  char *namedata; // the name, right after the 12-byte note header
  char *descdata; // the descriptor, at the next multiple of the note alignment
  file_ptr descpos;
};

// ---------------------------------------------------------------------------
// The class record: sizes and routines of one ELF class

struct elf_class_info {
  unsigned char sizeof_ehdr;
  unsigned char sizeof_phdr;
  unsigned char sizeof_shdr;
  unsigned char sizeof_rel;
  unsigned char sizeof_rela;
  unsigned char sizeof_sym;
  unsigned char sizeof_dyn;
  unsigned char sizeof_note; // the note header and one name byte
  unsigned char sizeof_hash_entry;
  unsigned char int_rels_per_ext_rel;
  unsigned char arch_size; // bits
  unsigned char log_file_align;
  unsigned char elfclass;
  unsigned char ev_current;

  int (*write_out_phdrs)(zorv *zfile, const Elf_Internal_Phdr *phdrs, unsigned int count);
  bool (*write_shdrs_and_ehdr)(zorv *zfile);
  bool (*checksum_contents)(zorv *zfile, void (*process)(const void *, size_t, void *), void *arg);
  void (*write_relocs)(zorv *zfile, asection *sec, void *failed);
  bool (*swap_symbol_in)(zorv *zfile, const void *ext, const void *ext_shndx,
                         Elf_Internal_Sym *dst);
  // swap_symbol_in over `count` consecutive records (and index entries, when
  // given); the number converted before the first that fails, `count` when
  // none does.
  size_t (*swap_symbols_in)(zorv *zfile, const void *ext, const void *ext_shndx, size_t count,
                            Elf_Internal_Sym *dst);
  void (*swap_symbol_out)(zorv *zfile, const Elf_Internal_Sym *src, void *ext, void *ext_shndx);
  bool (*slurp_reloc_table)(zorv *zfile, asection *sec, asymbol **symbols, bool dynamic);
  long (*slurp_symbol_table)(zorv *zfile, asymbol **symbols, bool dynamic);
  void (*swap_dyn_in)(zorv *zfile, const void *ext, Elf_Internal_Dyn *dst);
  void (*swap_dyn_out)(zorv *zfile, const Elf_Internal_Dyn *src, void *ext);
  void (*swap_reloc_in)(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst);
  void (*swap_reloc_out)(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext);
  void (*swap_reloca_in)(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst);
  void (*swap_reloca_out)(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext);
};

// ---------------------------------------------------------------------------
// Symbols

// The symbol record of ELF files: the library's symbol first, so that a
// pointer to one is a pointer to the other.
struct elf_symbol {
  asymbol symbol;
  Elf_Internal_Sym internal_elf_sym;
  void *target_data;
  uint16_t version; // raw version index (bit 15 hidden); 0 without version data
};

// ---------------------------------------------------------------------------
// Per-file data

// One SHT_SYMTAB_SHNDX section of an input; hdr.sh_link names its symbol table.
struct elf_shndx_list_entry {
  Elf_Internal_Shdr hdr;
  uint32_t ndx;
  elf_shndx_list_entry *next;
};

// One SystemTap "stapsdt" note of an input.
struct elf_sdt_note {
  elf_sdt_note *next;
  uint64_t size;
  zorv_byte data[1]; // `size` bytes of the note's descriptor
};

struct elf_core_data {
  int32_t signal;
  int32_t pid;
  int32_t lwpid;
  char *program;
  char *command;
};

// What only a file being written has.
struct elf_output_data {
  elf_segment_map_entry *segment_map;
  elf_strtab_builder *shstrtab;
  asymbol **section_syms; // by section index
  bool (*build_id_writer)(zorv *zfile);
  const char *build_id_style;
  asection *build_id_section;
  bool (*package_note_writer)(zorv *zfile);
  const char *package_note_text;
  asection *package_note_section;
  uint64_t program_header_size; // all ones: not known yet
  file_ptr next_file_pos;
  zorv_link_info *link_info; // NULL outside a link
  uint32_t num_section_syms;
  uint32_t shstrtab_section;
  uint32_t strtab_section;
  uint32_t stack_flags; // p_flags of PT_GNU_STACK; 0: none asked for
  asection *sframe_section;
  bool flags_init; // e_flags already taken from an input
};

// One object attribute.
struct elf_obj_attr {
  int type; // 1 integer, 2 string, 4 no default, 8 error; 0 unset
  uint32_t value;
  char *string;
};

inline constexpr unsigned elf_obj_attr_vendors = 2;      // processor, "gnu"
inline constexpr unsigned elf_known_obj_attributes = 77; // tags 0 to 76

// GOT data of the local symbols, as the back end keeps it.
union elf_local_got {
  int64_t *refcounts;
  zorv_vma *offsets;
};

// Target identifiers written into every file's object_id.
enum elf_target_id : uint32_t {
  GENERIC_ELF_DATA = 44,
};

// dyn_lib_class bits.
enum : unsigned {
  DYN_AS_NEEDED = 1,
  DYN_DT_NEEDED = 2,
  DYN_NO_ADD_NEEDED = 4,
  DYN_NO_NEEDED = 8,
};

// gnu_osabi_features bits: what makes an output's EI_OSABI the GNU one.
enum : unsigned {
  elf_gnu_osabi_mbind = 1,
  elf_gnu_osabi_ifunc = 2,
  elf_gnu_osabi_unique = 4,
  elf_gnu_osabi_retain = 8,
};

struct elf_object_data {
  Elf_Internal_Ehdr elf_header;
  Elf_Internal_Shdr **section_headers; // by ELF index, num_sections entries
  Elf_Internal_Phdr *program_headers;  // e_phnum entries; NULL when none

  // Copies of the headers the reader and writer keep at hand; the entries
  // of section_headers for these sections point here.
  Elf_Internal_Shdr symtab_hdr;
  Elf_Internal_Shdr shstrtab_hdr;
  Elf_Internal_Shdr strtab_hdr;
  Elf_Internal_Shdr dynsymtab_hdr;
  Elf_Internal_Shdr dynstrtab_hdr;
  Elf_Internal_Shdr dynversym_hdr;
  Elf_Internal_Shdr dynverref_hdr;
  Elf_Internal_Shdr dynverdef_hdr;

  // A file read without section headers: its symbols come from its dynamic
  // segment (a non-zero dt_symtab_count says so).
  Elf_Internal_Sym *dt_symtab;
  zorv_byte *dt_versym;
  zorv_byte *dt_verdef;
  zorv_byte *dt_verneed;
  uint64_t dt_symtab_count;
  uint64_t dt_verdef_count;
  uint64_t dt_verneed_count;
  char *dt_strtab;
  uint64_t dt_strsz;

  elf_shndx_list_entry *symtab_shndx_list;
  zorv_vma gp;
  uint32_t gp_size;
  uint32_t num_sections;                 // entries of section_headers
  unsigned char *section_being_created;  // one byte per index: loop detection
  struct elf_header_links *header_links; // the section reader's index, made when needed

  elf_link_hash_entry **sym_hashes;
  elf_local_got local_got;
  const char *dt_name;
  const char *dt_audit;

  void *line_info;
  void *dwarf1_info;
  void *dwarf2_info;
  void *function_cache;

  uint32_t verdef_count;
  uint32_t verref_count;
  Elf_Internal_Verdef *verdef; // by version index - 1
  Elf_Internal_Verneed *verref;

  asection *eh_frame_section;
  void *symbol_cache;
  elf_property_list *properties;
  elf_obj_attr known_obj_attributes[elf_obj_attr_vendors][elf_known_obj_attributes];
  elf_obj_attr_node *other_obj_attributes[elf_obj_attr_vendors];
  elf_sdt_note *sdt_notes;

  // ELF indices of these sections; 0: none.
  uint32_t symtab_section;
  uint32_t dynsymtab_section;
  uint32_t dynversym_section;
  uint32_t dynverdef_section;
  uint32_t dynverref_section;

  // The flag word.
  unsigned object_id : 6; // the back end's target_id
  unsigned dyn_lib_class : 4;
  unsigned gnu_osabi_features : 4;
  unsigned no_copy_on_protected : 1;
  unsigned indirect_extern_access : 1;
  unsigned bad_symtab : 1; // not locals-first: readers ignore sh_info
  unsigned is_pie : 1;

  elf_core_data *core;          // core files only
  elf_output_data *output_part; // files opened for writing only
};

// Which section headers name which others through sh_link, so that the
// section reader finds them without going through every header each time.
struct elf_header_links {
  uint32_t *first;       // by index: the first header whose sh_link is it; 0 none
  uint32_t *next;        // by index: the next header with the same sh_link; 0 none
  uint32_t first_dynsym; // the first SHT_DYNSYM header; 0 none
};

// ---------------------------------------------------------------------------
// Per-section data

struct elf_section_reloc_data {
  Elf_Internal_Shdr *hdr; // the relocation section's header; NULL when none
  uint32_t count;         // output: relocations assigned so far
  int32_t idx;            // output: the relocation section's ELF index
  elf_link_hash_entry **hashes;
};

// `count` bytes cut out of a section at `offset`.
struct elf_section_cut {
  zorv_vma offset;
  zorv_size_type count;
};
// From `at` on (an offset into a section that relaxation shrank), the
// section as read lies `delta` bytes further.
struct elf_relax_shift {
  zorv_vma at;
  zorv_size_type delta;
};

struct elf_section_data {
  Elf_Internal_Shdr this_hdr;
  flag_info *section_flag_info; // INPUT_SECTION_FLAGS of the script
  elf_section_reloc_data rel;
  elf_section_reloc_data rela;
  uint32_t this_idx; // 0 until known
  int32_t dynindx;   // .dynsym index of the section symbol; 0 none
  asection *linked_to;
  Elf_Internal_Rela *relocs;
  void *local_dynrel;
  asection *sreloc;
  // A group member: the group's signature; the SHT_GROUP section itself:
  // its signature symbol.
  union {
    const char *name;
    asymbol *id;
  } group_name;
  asection *sec_group;
  asection *next_in_group;
  eh_cie_fde_record *fde_list;
  asection *eh_frame_entry;
  void *mmap_addr; // a mapping holding the contents; NULL when not mapped
  size_t mmap_size;
  bool has_secondary_relocs;
  void *sec_info;
  // What relaxation cut, as shifts ascending by `at` (from the file's arena).
  elf_relax_shift *relax_shifts;
  uint32_t relax_shift_count;
  uint32_t relax_shift_room;
};

// ---------------------------------------------------------------------------
// Special section names

// One row of a table that gives a new section its ELF type and flags from
// its name. suffix_length: 0 the name is exactly the prefix; -1 the prefix
// and anything after it (only a "." continuation for a RELA section and a
// SHT_REL row); -2 the prefix alone or followed by "."; n > 0 the name also
// ends with the n characters of `prefix` after prefix_length.
struct elf_section_name_rule {
  const char *prefix;
  int32_t prefix_length;
  int32_t suffix_length;
  uint32_t sh_type;
  uint64_t sh_flags;
};

// ---------------------------------------------------------------------------
// The back-end record

enum elf_target_os : uint32_t {
  is_normal = 0,
};

enum elf_reloc_type_class : int {
  reloc_class_normal = 0,
  reloc_class_relative = 1,
  reloc_class_copy = 2,
  reloc_class_ifunc = 3,
  reloc_class_plt = 4,
};

// The property kinds a property parser answers.
enum elf_property_kind : int {
  property_unknown = 0,
  property_ignored = 1,
  property_corrupt = 2,
  property_remove = 3,
  property_number = 4,
};

// How a symbol is staged for the output .symtab (the final link's routine).
using elf_output_symbol_fn = int (*)(void *flaginfo, const char *name, Elf_Internal_Sym *sym,
                                     asection *input_sec, elf_link_hash_entry *h);

using elf_link_order_error_handler = void (*)(const char *fmt, ...);

struct elf_backend_data {
  uint32_t arch; // zorv_architecture of recognised files
  uint32_t target_id;
  uint32_t target_os;
  uint32_t elf_machine_code; // 0: any on input
  uint32_t elf_osabi;
  uint64_t max_page_size;
  uint64_t min_page_size;
  uint64_t common_page_size;
  uint64_t load_segment_align;
  flagword dynamic_section_flags;

  bool (*rela_to_howto)(zorv *zfile, arelent *reloc, Elf_Internal_Rela *rela);
  bool (*rel_to_howto)(zorv *zfile, arelent *reloc, Elf_Internal_Rela *rela);
  bool (*symbol_is_global)(zorv *zfile, asymbol *sym);
  bool (*object_p_hook)(zorv *zfile);
  void (*symbol_read_hook)(zorv *zfile, asymbol *sym);
  void (*symbol_table_read_hook)(zorv *zfile, elf_symbol *first, unsigned long count);
  int (*symbol_type_hook)(Elf_Internal_Sym *sym, int type);
  zorv_link_hash_entry *(*archive_symbol_lookup)(zorv *zfile, zorv_link_info *info,
                                                 const char *name);
  bool (*named_section_symbols)(zorv *output);
  bool (*header_write_hook)(zorv *output, Elf_Internal_Shdr *hdr);
  bool (*section_from_header)(zorv *zfile, Elf_Internal_Shdr *hdr, const char *name,
                              unsigned int index);
  bool (*section_flags_hook)(const Elf_Internal_Shdr *hdr);
  const elf_section_name_rule *(*special_section_lookup)(zorv *zfile, asection *sec);
  bool (*section_from_program_header)(zorv *zfile, Elf_Internal_Phdr *phdr, int index,
                                      const char *type_name);
  bool (*fake_section_hook)(zorv *output, Elf_Internal_Shdr *hdr, asection *sec);
  bool (*section_index_hook)(zorv *zfile, asection *sec, unsigned int *index);
  bool (*add_symbol_hook)(zorv *input, zorv_link_info *info, Elf_Internal_Sym *sym,
                          const char **name, flagword *flags, asection **sec, zorv_vma *value);
  int (*output_symbol_hook)(zorv_link_info *info, const char *name, Elf_Internal_Sym *sym,
                            asection *input_sec, elf_link_hash_entry *h);
  bool (*create_dynamic_sections)(zorv *dynobj, zorv_link_info *info);
  bool (*omit_section_dynsym)(zorv *output, zorv_link_info *info, asection *sec);
  bool (*relocs_compatible)(const zorv_target *input, const zorv_target *output);
  bool (*check_relocs)(zorv *input, zorv_link_info *info, asection *sec,
                       const Elf_Internal_Rela *relocs);
  bool (*size_relative_relocs)(zorv_link_info *info, bool *changed);
  bool (*finish_relative_relocs)(zorv_link_info *info);
  bool (*check_directives)(zorv *input, zorv_link_info *info);
  bool (*notice_as_needed)(zorv *input, zorv_link_info *info, int action);
  bool (*adjust_dynamic_symbol)(zorv_link_info *info, elf_link_hash_entry *h);
  bool (*early_size_sections)(zorv *output, zorv_link_info *info);
  bool (*late_size_sections)(zorv *output, zorv_link_info *info);
  bool (*strip_zero_sized_dynamic_sections)(zorv_link_info *info);
  void (*init_index_section)(zorv *output, zorv_link_info *info);
  int (*relocate_section)(zorv *output, zorv_link_info *info, zorv *input, asection *sec,
                          zorv_byte *contents, Elf_Internal_Rela *relocs,
                          Elf_Internal_Sym *local_syms, asection **local_sections);
  // Whether relocate_section, given these relocations of `sec` and the
  // input's local symbols, changes nothing but the section's own contents
  // and records, and says what it says through the link's callbacks only:
  // no dynamic relocation, GOT or PLT slot, or other shared state. Asked on
  // the link's thread during a final link, of what is so until it ends.
  // Null: never.
  bool (*relocs_unordered)(zorv_link_info *info, zorv *input, asection *sec,
                           const Elf_Internal_Rela *relocs, const Elf_Internal_Sym *local_syms,
                           asection *const *local_sections);
  bool (*finish_dynamic_symbol)(zorv *output, zorv_link_info *info, elf_link_hash_entry *h,
                                Elf_Internal_Sym *sym);
  bool (*finish_dynamic_sections)(zorv *output, zorv_link_info *info);
  void (*begin_write_hook)(zorv *output, zorv_link_info *info);
  bool (*final_write_processing)(zorv *output);
  int (*additional_program_headers)(zorv *output, zorv_link_info *info);
  bool (*modify_segment_map)(zorv *output, zorv_link_info *info);
  bool (*modify_headers)(zorv *output, zorv_link_info *info);
  bool (*allow_non_load_phdr)(zorv *output, const Elf_Internal_Phdr *phdrs, unsigned int count);
  void (*gc_keep)(zorv_link_info *info);
  bool (*gc_mark_dynamic_ref)(elf_link_hash_entry *h, void *info);
  asection *(*gc_mark_hook)(asection *sec, zorv_link_info *info, Elf_Internal_Rela *rel,
                            elf_link_hash_entry *h, Elf_Internal_Sym *sym);
  bool (*gc_mark_extra_sections)(zorv_link_info *info,
                                 asection *(*mark_hook)(asection *, zorv_link_info *,
                                                        Elf_Internal_Rela *, elf_link_hash_entry *,
                                                        Elf_Internal_Sym *));
  bool (*init_file_header)(zorv *output, zorv_link_info *info);
  const char *(*print_symbol_section_name)(zorv *zfile, void *stream, asymbol *sym);
  bool (*output_arch_local_syms)(zorv *output, zorv_link_info *info, void *flaginfo,
                                 elf_output_symbol_fn func);
  bool (*output_arch_syms)(zorv *output, zorv_link_info *info, void *flaginfo,
                           elf_output_symbol_fn func);
  long (*filter_import_library_symbols)(zorv *zfile, zorv_link_info *info, asymbol **symbols,
                                        long count);
  void (*copy_indirect_symbol)(zorv_link_info *info, elf_link_hash_entry *dir,
                               elf_link_hash_entry *ind);
  void (*hide_symbol)(zorv_link_info *info, elf_link_hash_entry *h, bool force_local);
  bool (*fixup_symbol)(zorv_link_info *info, elf_link_hash_entry *h);
  void (*merge_symbol_attribute)(elf_link_hash_entry *h, unsigned int st_other, bool definition,
                                 bool dynamic);
  const char *(*dynamic_tag_name)(int64_t tag);
  bool (*ignore_undefined_symbol)(elf_link_hash_entry *h);
  bool (*emit_relocs)(zorv *output, asection *input_sec, Elf_Internal_Shdr *rel_hdr,
                      Elf_Internal_Rela *relocs, elf_link_hash_entry **rel_hashes);
  void (*relocs_adjusted_hook)(asection *sec, elf_section_reloc_data *reldata);
  unsigned int (*count_relocs)(zorv_link_info *info, asection *sec);
  unsigned int (*count_additional_relocs)(asection *sec);
  bool (*sort_relocs_p)(asection *sec);
  bool (*grok_prstatus)(zorv *zfile, Elf_Internal_Note *note);
  bool (*grok_psinfo)(zorv *zfile, Elf_Internal_Note *note);
  bool (*grok_freebsd_prstatus)(zorv *zfile, Elf_Internal_Note *note);
  char *(*write_core_note)(zorv *zfile, char *buf, int *bufsiz, int note_type, ...);
  flagword (*lookup_section_flag)(char *name);
  elf_reloc_type_class (*reloc_type_class)(const zorv_link_info *info, const asection *rel_sec,
                                           const Elf_Internal_Rela *rela);
  bool (*discard_info)(zorv *input, elf_reloc_cursor *cookie, zorv_link_info *info);
  bool (*ignore_discarded_relocs)(asection *sec);
  unsigned int (*action_discarded)(asection *sec);
  unsigned int (*eh_frame_address_size)(zorv *zfile, const asection *sec);
  bool (*can_make_relative_eh_frame)(zorv *input, zorv_link_info *info, asection *eh_frame);
  bool (*can_make_lsda_relative_eh_frame)(zorv *input, zorv_link_info *info, asection *eh_frame);
  unsigned char eh_frame_dot_sections;
  unsigned char (*encode_eh_address)(zorv *output, zorv_link_info *info, asection *osec,
                                     zorv_vma offset, asection *loc_sec, zorv_vma loc_offset,
                                     zorv_vma *encoded);
  bool (*write_section)(zorv *output, zorv_link_info *info, asection *sec, zorv_byte *contents);
  bool (*add_libc_version_needs)(zorv *output, zorv_link_info *info);
  bool (*local_syms_are_section_syms)(zorv *output);
  zorv *(*read_from_memory)(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size, zorv_vma *loadbase,
                            zorv_read_memory_fn read_memory);
  bool (*core_find_build_id)(zorv *zfile, zorv_vma offset);
  zorv_vma (*plt_symbol_value)(zorv_vma index, const asection *plt, const arelent *rel);
  bool (*common_definition)(Elf_Internal_Sym *sym);
  unsigned int (*common_section_index)(asection *sec);
  asection *(*common_section)(asection *sec);
  bool (*merge_symbol)(elf_link_hash_entry *h, const Elf_Internal_Sym *sym, asection **psec,
                       bool newdef, bool olddef, zorv *oldfile, const asection *oldsec);
  bool (*hash_symbol)(elf_link_hash_entry *h);
  bool (*record_hash_replacement)(zorv *output, zorv_link_info *info);
  bool (*is_function_type)(unsigned int type);
  zorv_size_type (*function_symbol_extent)(asymbol *sym, asection *sec, zorv_vma *code_offset);
  asection *(*reloc_target_section)(zorv *zfile, const char *name);
  bool (*copy_special_section_fields)(const zorv *ifile, zorv *ofile,
                                      const Elf_Internal_Shdr *isection,
                                      Elf_Internal_Shdr *osection);
  elf_link_order_error_handler link_order_error_handler;
  const char *rel_plt_name;
  uint32_t alt_machine_code_1;
  uint32_t alt_machine_code_2;
  const elf_class_info *s;
  const elf_section_name_rule *special_sections;
  uint64_t got_header_size;
  zorv_vma (*got_entry_size)(zorv *output, zorv_link_info *info, elf_link_hash_entry *h,
                             zorv *input, unsigned long index);
  const char *obj_attrs_vendor;
  const char *obj_attrs_section;
  int (*obj_attrs_arg_type)(int tag);
  uint32_t obj_attrs_section_type;
  int (*obj_attrs_order)(int position);
  bool (*obj_attrs_handle_unknown)(zorv *zfile, int tag);
  elf_property_kind (*parse_gnu_properties)(zorv *zfile, unsigned int type, zorv_byte *data,
                                            unsigned int size);
  bool (*merge_gnu_properties)(zorv_link_info *info, zorv *holder, zorv *input, void *aprop,
                               void *bprop);
  zorv *(*setup_gnu_properties)(zorv_link_info *info);
  void (*fixup_gnu_properties)(zorv_link_info *info, elf_property_list **list);
  int (*compact_eh_encoding)(zorv_link_info *info);
  unsigned int (*cant_unwind_opcode)(zorv_link_info *info);
  unsigned int (*symbol_section_index_hook)(zorv *output, elf_symbol *sym);
  bool (*init_secondary_reloc_section)(zorv *zfile, Elf_Internal_Shdr *hdr, const char *name,
                                       unsigned int index);
  bool (*slurp_secondary_relocs)(zorv *zfile, asection *sec, asymbol **symbols, bool dynamic);
  bool (*write_secondary_relocs)(zorv *output, asection *sec);
  uint32_t static_tls_alignment;
  uint32_t stack_align;
  uint64_t strtab_flags;

  // The flag word.
  unsigned collect : 1;
  unsigned type_change_ok : 1;
  unsigned may_use_rel_p : 1;
  unsigned may_use_rela_p : 1;
  unsigned default_use_rela_p : 1;
  unsigned rela_plts_and_copies_p : 1;
  unsigned rela_normal : 1;
  unsigned dtrel_excludes_plt : 1;
  unsigned sign_extend_vma : 1;
  unsigned want_got_plt : 1;
  unsigned plt_readonly : 1;
  unsigned want_plt_sym : 1;
  unsigned plt_not_loaded : 1;
  unsigned plt_alignment : 4; // log2
  unsigned can_gc_sections : 1;
  unsigned can_refcount : 1;
  unsigned want_got_sym : 1;
  unsigned want_dynbss : 1;
  unsigned want_dynrelro : 1;
  unsigned want_p_paddr_set_to_zero : 1;
  unsigned no_page_alias : 1;
  unsigned default_execstack : 1;
  unsigned caches_rawsize : 1;
  unsigned extern_protected_data : 1;
  unsigned always_renumber_dynsyms : 1;
  unsigned linux_prpsinfo32_ugid16 : 1;
  unsigned linux_prpsinfo64_ugid16 : 1;
  unsigned use_mmap : 1;
};

// ---------------------------------------------------------------------------
// Accessors

inline elf_object_data *elf_tdata(const zorv *zfile) {
  return static_cast<elf_object_data *>(zfile->tdata);
}
inline Elf_Internal_Ehdr *elf_elfheader(const zorv *zfile) {
  return &elf_tdata(zfile)->elf_header;
}
inline elf_section_data *elf_section_data_of(const asection *sec) {
  return static_cast<elf_section_data *>(sec->format_data);
}
inline const elf_backend_data *get_elf_backend_data(const zorv *zfile) {
  return static_cast<const elf_backend_data *>(zfile->target->backend_data);
}

// ---------------------------------------------------------------------------
// Per-file data

// Attaches a zeroed per-file record of `size` bytes (at least the generic
// record; a back end may ask for a larger one that begins with it), with the
// back end's target identifier and, unless the file is only read, an output
// part. False when memory runs out.
bool zorv_elf_allocate_object_data(zorv *zfile, size_t size);
// The same with the generic size: the set-format operation of objects.
bool zorv_elf_make_object(zorv *zfile);
// The set-format operation of core files: the object record plus core data.
bool zorv_elf_make_core_file(zorv *zfile);

// Section contents through the mapping routine: *buffer is set to the
// contents (NULL for a section without any). Release with the next call.
bool _zorv_elf_mmap_section_contents(zorv *zfile, asection *sec, zorv_byte **buffer);
void _zorv_elf_munmap_section_contents(asection *sec, void *buffer);
// Maps the contents when the back end allows it, else reads them.
bool elf_mmap_section_contents(zorv *zfile, asection *sec, zorv_byte **buffer);
// The smallest section the contents of which are worth mapping.
inline constexpr zorv_size_type elf_mmap_section_minimum = 4096;

// Gives a section header its file position during layout and returns the
// position after it (after nothing for SHT_NOBITS).
file_ptr _zorv_elf_place_section_in_file(Elf_Internal_Shdr *hdr, file_ptr offset, bool align,
                                         unsigned char log_file_align);

// ---------------------------------------------------------------------------
// Sections from section headers

// Makes what the header of ELF section `index` describes: a library
// section, or the file's symbol, string, version or relocation state.
bool zorv_elf_section_from_header(zorv *zfile, unsigned int index);
// Makes one library section from one header (the default section_from_header).
bool _zorv_elf_make_section_from_shdr(zorv *zfile, Elf_Internal_Shdr *hdr, const char *name,
                                      unsigned int index);
asection *zorv_elf_index_to_section(zorv *zfile, unsigned int index);
unsigned int _zorv_elf_section_to_index(zorv *zfile, asection *sec);
// The new-section operation of every ELF target.
bool _zorv_elf_new_section_hook(zorv *zfile, asection *sec);
// Records that `pieces` (ascending, disjoint, offsets into the section as it
// is now) were cut out of `sec`, so that its offsets can be mapped back to
// the section as read. False when memory runs out.
bool _zorv_elf_record_section_cuts(zorv *zfile, asection *sec, const elf_section_cut *pieces,
                                   size_t count);
// Offset `offset` into `sec` as it is now, in the section as read: where the
// file's own tables (its debug information) describe that byte.
zorv_vma _zorv_elf_offset_as_read(const asection *sec, zorv_vma offset);
const elf_section_name_rule *_zorv_elf_special_section_lookup(zorv *zfile, asection *sec);
const elf_section_name_rule *_zorv_elf_match_section_name_rule(const char *name,
                                                               const elf_section_name_rule *table,
                                                               unsigned int rela);
// The generic table of special sections, by the name's second letter ('b' to 'z').
extern const elf_section_name_rule *const elf_special_sections_by_letter[25];
// SHT_NOBITS for an allocated or common section without contents, else SHT_PROGBITS.
uint32_t zorv_elf_get_default_section_type(flagword flags);

// ---------------------------------------------------------------------------
// String tables

// The contents of string section `index`, read once and cached in its header.
char *zorv_elf_load_string_section(zorv *zfile, unsigned int index);
// The string at `offset` of string section `index`, or NULL.
const char *zorv_elf_string_from_section(zorv *zfile, unsigned int index, uint32_t offset);
// The header of string section `index` as zorv_elf_string_from_section finds
// it; null when there is none (the lookup then gives no string, silently).
const Elf_Internal_Shdr *zorv_elf_string_section_header(zorv *zfile, unsigned int index);
// Whether zorv_elf_string_from_section in the table `hdr` (as found above)
// at offsets up to `max_offset` can say nothing: there is no table, or it is
// read already (a bad offset in a table that is not terminated gives no
// string, silently). Otherwise the lookup may read the table or report.
inline bool zorv_elf_string_lookup_is_quiet(const Elf_Internal_Shdr *hdr, uint64_t max_offset) {
  if (max_offset == 0 || hdr == nullptr) return true;
  if (hdr->contents == nullptr) return false;
  return hdr->sh_size == 0 || hdr->contents[hdr->sh_size - 1] != '\0' || max_offset < hdr->sh_size;
}

// ---------------------------------------------------------------------------
// Symbol tables

// The name of an ELF symbol of the table `symtab_hdr`: a section symbol
// without a name of its own takes its section's; a name that cannot be read
// is zorv_symbol_error_name, an empty one with `sym_sec` given that section's.
const char *zorv_elf_symbol_name(zorv *zfile, Elf_Internal_Shdr *symtab_hdr,
                                 const Elf_Internal_Sym *isym, asection *sym_sec);
// Reads `count` symbols from symbol `first` of a table, extended section
// indices resolved: into `intsym_buf` when given, else into a new heap array
// the caller frees. The two raw buffers, when given, receive the external
// records and index entries. NULL on failure.
Elf_Internal_Sym *zorv_elf_get_elf_syms(zorv *zfile, Elf_Internal_Shdr *symtab_hdr, size_t count,
                                        size_t first, Elf_Internal_Sym *intsym_buf,
                                        void *extsym_buf, Elf_External_Sym_Shndx *extshndx_buf);
// `count` symbols of the table from symbol `first`, as zorv_elf_get_elf_syms
// gives them into a new heap array, taken only from where the file is mapped
// whole. It changes nothing and reports nothing, so worker threads may read
// many files' tables at once; null when the table is not all in the map or
// anything is amiss, and the caller then reads it the ordinary way, which
// reports what it finds.
Elf_Internal_Sym *_zorv_elf_read_syms_ahead(zorv *zfile, const Elf_Internal_Shdr *symtab_hdr,
                                            size_t count, size_t first = 0);
// The same into out[0 .. count - 1]; false (out[] partly written) where the
// first one would give null.
bool _zorv_elf_read_syms_ahead(zorv *zfile, const Elf_Internal_Shdr *symtab_hdr, size_t count,
                               size_t first, Elf_Internal_Sym *out);
// The same for the symbols i < count whose wanted[i] is set, each into
// out[i]; false (out[] partly written) where the table is not all mapped or
// a wanted symbol cannot be swapped in.
bool _zorv_elf_read_some_syms_ahead(zorv *zfile, const Elf_Internal_Shdr *symtab_hdr, size_t count,
                                    const unsigned char *wanted, Elf_Internal_Sym *out);

// The linker's cache of local symbols of one input: 32 slots by index & 31.
inline constexpr unsigned elf_link_sym_cache_size = 32;
struct elf_link_sym_cache {
  zorv *file;
  unsigned long indices[elf_link_sym_cache_size]; // all ones: empty
  Elf_Internal_Sym syms[elf_link_sym_cache_size];
  // Symbols of ahead_file read ahead: ahead[i] for every i < ahead_count
  // whose ahead_present[i] is set; they answer before the slots do. The
  // arrays belong to whoever set them.
  zorv *ahead_file;
  Elf_Internal_Sym *ahead;
  const unsigned char *ahead_present;
  unsigned long ahead_count;
};
// Symbol `index` of the file's symbol table, through the cache; NULL when it
// cannot be read.
Elf_Internal_Sym *zorv_elf_local_symbol_cached(elf_link_sym_cache *cache, zorv *zfile,
                                               unsigned long index);

// The print-symbol operation of ELF targets (`stream` is a FILE).
void zorv_elf_print_symbol(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how);
// Keeps, in order and ended by NULL, the symbols an import library exports.
long _zorv_elf_filter_import_library_symbols(zorv *zfile, zorv_link_info *info, asymbol **symbols,
                                             long count);
// The section a symbol read from the dynamic segment is placed in, chosen by
// its type since the file has no section headers; NULL when it cannot be made.
asection *_zorv_elf_dynamic_symbol_section(zorv *zfile, const Elf_Internal_Sym *isym);
// The file offset of the memory [vma, vma + size) through the PT_LOAD
// segments; size 0 asks for the rest of the segment, returned in *rest.
// False (error "invalid operation") when no segment holds it.
bool _zorv_elf_dynamic_vma_to_offset(zorv *zfile, const Elf_Internal_Phdr *phdrs,
                                     unsigned int phnum, zorv_vma vma, uint64_t size,
                                     file_ptr *offset, uint64_t *rest);
// Reads `number` words of `entsize` (4 or 8) bytes of a hash table at the
// current position, in the file's data byte order, into a new heap array.
// NULL, error "file too big", when the table is larger than the file or the
// file's size is unknown.
uint64_t *_zorv_elf_read_hash_words(zorv *zfile, uint64_t number, unsigned int entsize);

// ---------------------------------------------------------------------------
// Relocations

// The howto special function of generic ELF relocations: in a relocatable
// link a relocation against a symbol that is not a section symbol moves with
// its section; otherwise the caller applies it the standard way.
zorv_reloc_status_type zorv_elf_generic_reloc(zorv *zfile, arelent *reloc, asymbol *symbol,
                                              void *data, asection *input_section,
                                              zorv *output_file, char **error_message);
// The one relocation header of a section: its REL header, else its RELA one.
Elf_Internal_Shdr *_zorv_elf_single_reloc_header(asection *sec);
// The default reloc_target_section: the section a relocation section of
// that name applies to (".plt" relocations go with the GOT of the PLT).
asection *_zorv_elf_plt_reloc_target_section(zorv *zfile, const char *name);

// ---------------------------------------------------------------------------
// Section groups and linked-to sections

// The is_group_section operation: whether the section is a SHT_GROUP section.
bool _zorv_elf_is_group_section(zorv *zfile, const asection *sec);
// The group_name operation: the signature of a member's group, or NULL.
const char *zorv_elf_group_name(zorv *zfile, const asection *sec);
// Writes the contents of one output group section from its member list;
// `failed` points to a bool that is set on failure (and stops the work once
// set), so the routine can be mapped over every section of an output.
void zorv_elf_set_group_contents(zorv *output, asection *sec, void *failed);

// ---------------------------------------------------------------------------
// Notes, segment sections and core files

// Reads `size` bytes of notes at file offset `offset` and parses them.
bool zorv_elf_read_notes(zorv *zfile, file_ptr offset, zorv_size_type size, size_t align);
// Makes the sections that stand for one program header (core files).
bool zorv_elf_section_from_program_header(zorv *zfile, Elf_Internal_Phdr *phdr, int index);
// The default section_from_program_header: sections named after the
// segment's type and index, one for the file image and one for the rest.
bool _zorv_elf_make_section_from_phdr(zorv *zfile, Elf_Internal_Phdr *phdr, int index,
                                      const char *type_name);
// The core-file queries of the ELF targets.
char *_zorv_elf_core_file_failing_command(zorv *zfile);
int _zorv_elf_core_file_failing_signal(zorv *zfile);
int _zorv_elf_core_file_pid(zorv *zfile);
// The reader of "GNU" notes in core files: build-id and properties.
bool _zorv_elf_read_gnu_core_note(zorv *zfile, Elf_Internal_Note *note);

// ---------------------------------------------------------------------------
// Services of other parts of the ELF format that the reader calls

// Rebuilds the dynamic symbol table from the dynamic segment of a file
// without section headers.
bool _zorv_elf_get_dynamic_symbols(zorv *zfile, Elf_Internal_Phdr *dynamic,
                                   Elf_Internal_Phdr *phdrs, size_t filesize);
// Links SHF_LINK_ORDER sections and section groups once all sections exist.
bool _zorv_elf_setup_sections(zorv *zfile);
// Parses a buffer of notes found at file offset `offset`.
bool zorv_elf_parse_notes(zorv *zfile, char *buf, size_t size, file_ptr offset, size_t align);
// Reads the object attributes of an attributes section.
void _zorv_elf_parse_attributes(zorv *zfile, Elf_Internal_Shdr *hdr);
// Reads a NT_GNU_PROPERTY_TYPE_0 note into the file's property list.
bool _zorv_elf_parse_gnu_properties(zorv *zfile, Elf_Internal_Note *note);
// Merges the inputs' property notes: the setup_gnu_properties of every back end.
zorv *_zorv_elf_link_prepare_gnu_properties(zorv_link_info *info);
// The readers of core-file notes, by owner: any owner, "FreeBSD",
// "NetBSD-CORE", "OpenBSD", "QNX", "SPU/" and "CORE".
bool _zorv_elfcore_read_note(zorv *zfile, Elf_Internal_Note *note);
bool _zorv_elfcore_read_freebsd_note(zorv *zfile, Elf_Internal_Note *note);
bool _zorv_elfcore_read_netbsd_note(zorv *zfile, Elf_Internal_Note *note);
bool _zorv_elfcore_read_openbsd_note(zorv *zfile, Elf_Internal_Note *note);
bool _zorv_elfcore_read_qnx_note(zorv *zfile, Elf_Internal_Note *note);
bool _zorv_elfcore_read_spu_note(zorv *zfile, Elf_Internal_Note *note);
bool _zorv_elfcore_read_solaris_note(zorv *zfile, Elf_Internal_Note *note);
// The default of init_secondary_reloc_section: a SHT_RELA header becomes a
// section of type SHT_SECONDARY_RELOC.
bool _zorv_elf_init_secondary_reloc_section(zorv *zfile, Elf_Internal_Shdr *hdr, const char *name,
                                            unsigned int index);
elf_reloc_type_class _zorv_elf_reloc_type_class_normal(const zorv_link_info *info,
                                                       const asection *rel_sec,
                                                       const Elf_Internal_Rela *rela);
bool _zorv_elf_is_function_type(unsigned int type);
// The init_index_section of back ends that need no index sections.
void _zorv_elf_no_index_section(zorv *output, zorv_link_info *info);
// The defaults of the secondary-relocation hooks and of the copying of
// special section fields (elf-target.cpp).
bool _zorv_elf_slurp_secondary_relocs(zorv *zfile, asection *sec, asymbol **symbols, bool dynamic);
bool _zorv_elf_write_secondary_relocs(zorv *output, asection *sec);
bool _zorv_elf_copy_special_section_fields(const zorv *ifile, zorv *ofile,
                                           const Elf_Internal_Shdr *isection,
                                           Elf_Internal_Shdr *osection);

// ---------------------------------------------------------------------------
// Defaults

// What the defaults take from each class (elfcode.h has the rest).
extern const elf_class_info zorv_elf64_class_info;
extern const elf_class_info zorv_elf32_class_info;
zorv *zorv_elf64_read_from_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                                  zorv_vma *loadbase, zorv_read_memory_fn read_memory);
zorv *zorv_elf32_read_from_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                                  zorv_vma *loadbase, zorv_read_memory_fn read_memory);
bool zorv_elf64_core_find_build_id(zorv *zfile, zorv_vma offset);
bool zorv_elf32_core_find_build_id(zorv *zfile, zorv_vma offset);

// The ELF linker's defaults of the symbol hooks (objfile/elflink).
void _zorv_elf_link_hash_copy_indirect(zorv_link_info *info, elf_link_hash_entry *dir,
                                       elf_link_hash_entry *ind);
void _zorv_elf_link_hash_hide_symbol(zorv_link_info *info, elf_link_hash_entry *h,
                                     bool force_local);
zorv_link_hash_entry *_zorv_elf_archive_symbol_lookup(zorv *archive, zorv_link_info *info,
                                                      const char *name);

// The defaults every back-end record starts from, for the class record `s`:
// the generic value of each slot. A back end takes a copy and changes the
// fields that are its own.

// The writer's defaults of the file-header hooks (elf-write.cpp).
bool _zorv_elf_default_init_file_header(zorv *output, zorv_link_info *info);
bool _zorv_elf_default_modify_headers(zorv *output, zorv_link_info *info);
bool _zorv_elf_final_write_processing(zorv *output);

// The .eh_frame editor's defaults (elf-eh-frame.cpp of the ELF linker).
unsigned int _zorv_elf_default_eh_frame_address_size(zorv *zfile, const asection *sec);
bool _zorv_elf_default_can_make_relative(zorv *input, zorv_link_info *info, asection *eh_frame);
unsigned char _zorv_elf_default_encode_eh_address(zorv *output, zorv_link_info *info,
                                                  asection *osec, zorv_vma offset,
                                                  asection *loc_sec, zorv_vma loc_offset,
                                                  zorv_vma *encoded);

// The garbage collector's defaults (elflink-gc.cpp of the ELF linker).
void _zorv_elf_gc_keep(zorv_link_info *info);
bool _zorv_elf_gc_mark_dynamic_ref_symbol(elf_link_hash_entry *h, void *info);
asection *_zorv_elf_gc_mark_hook(asection *sec, zorv_link_info *info, Elf_Internal_Rela *rel,
                                 elf_link_hash_entry *h, Elf_Internal_Sym *sym);
bool _zorv_elf_gc_mark_extra_sections(zorv_link_info *info,
                                      asection *(*mark_hook)(asection *, zorv_link_info *,
                                                             Elf_Internal_Rela *,
                                                             elf_link_hash_entry *,
                                                             Elf_Internal_Sym *));

constexpr elf_backend_data elf_backend_defaults(const elf_class_info *s) {
  elf_backend_data d{};
  d.arch = zorv_arch_unknown;
  d.target_id = GENERIC_ELF_DATA;
  d.target_os = is_normal;
  d.max_page_size = 1;
  d.min_page_size = 1;
  d.common_page_size = 1;
  d.dynamic_section_flags =
      SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED;
  d.section_from_header = _zorv_elf_make_section_from_shdr;
  d.setup_gnu_properties = _zorv_elf_link_prepare_gnu_properties;
  d.special_section_lookup = _zorv_elf_special_section_lookup;
  d.init_index_section = _zorv_elf_no_index_section;
  d.reloc_type_class = _zorv_elf_reloc_type_class_normal;
  d.is_function_type = _zorv_elf_is_function_type;
  d.copy_indirect_symbol = _zorv_elf_link_hash_copy_indirect;
  d.hide_symbol = _zorv_elf_link_hash_hide_symbol;
  d.archive_symbol_lookup = _zorv_elf_archive_symbol_lookup;
  d.eh_frame_address_size = _zorv_elf_default_eh_frame_address_size;
  d.can_make_relative_eh_frame = _zorv_elf_default_can_make_relative;
  d.can_make_lsda_relative_eh_frame = _zorv_elf_default_can_make_relative;
  d.encode_eh_address = _zorv_elf_default_encode_eh_address;
  d.gc_keep = _zorv_elf_gc_keep;
  d.gc_mark_dynamic_ref = _zorv_elf_gc_mark_dynamic_ref_symbol;
  d.gc_mark_hook = _zorv_elf_gc_mark_hook;
  d.gc_mark_extra_sections = _zorv_elf_gc_mark_extra_sections;
  d.init_file_header = _zorv_elf_default_init_file_header;
  d.modify_headers = _zorv_elf_default_modify_headers;
  d.final_write_processing = _zorv_elf_final_write_processing;
  d.link_order_error_handler = _zorv_error_handler;
  d.s = s;
  d.obj_attrs_section_type = SHT_GNU_ATTRIBUTES;
  d.init_secondary_reloc_section = _zorv_elf_init_secondary_reloc_section;
  d.slurp_secondary_relocs = _zorv_elf_slurp_secondary_relocs;
  d.write_secondary_relocs = _zorv_elf_write_secondary_relocs;
  d.copy_special_section_fields = _zorv_elf_copy_special_section_fields;
  d.section_from_program_header = _zorv_elf_make_section_from_phdr;
  d.reloc_target_section = _zorv_elf_plt_reloc_target_section;
  bool elf64 = s == &zorv_elf64_class_info;
  d.read_from_memory = elf64 ? zorv_elf64_read_from_memory : zorv_elf32_read_from_memory;
  d.core_find_build_id = elf64 ? zorv_elf64_core_find_build_id : zorv_elf32_core_find_build_id;
  d.static_tls_alignment = 1;
  d.stack_align = 16;
  d.may_use_rela_p = 1;
  d.default_use_rela_p = 1;
  d.rela_plts_and_copies_p = 1;
  d.plt_alignment = 2;
  d.want_got_sym = 1;
  d.want_dynbss = 1;
  d.default_execstack = 1;
  return d;
}
