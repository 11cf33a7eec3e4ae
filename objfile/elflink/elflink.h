// The ELF linker: linking ELF inputs into an ELF output.
//
// Every ELF link keeps its global symbols in one ELF link hash table, the
// generic link hash table extended with what ELF linking needs: per symbol
// its ELF type, visibility, size, version, its places in the output .symtab
// and .dynsym, its GOT and PLT bookkeeping and the dynamic relocations made
// against it; per link the file that owns the linker-made dynamic sections,
// the .dynstr builder, the libraries the link needs, shortcuts to the
// dynamic sections and the state of the mergeable-section, stabs, .eh_frame
// and .sframe editors. A back end (RISC-V) builds a larger table on this one
// and sees only its own additions; everything here sees only the ELF part.
//
// After allocation the front end asks the ELF linker to edit the inputs'
// .stab, .eh_frame and .sframe sections (dropping what belongs to discarded
// code); when that changes sizes, layout must be done again.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/core/merge.h"
#include "objfile/elf/elf.h"

struct elf_reloc_checks_ahead;
struct hashtab;
struct sframe_encoder_ctx;

// Negative on error, positive when something changed (layout must be redone),
// 0 otherwise.
int zorv_elf_discard_info(zorv *output, zorv_link_info *info);

// ---------------------------------------------------------------------------
// Records the link hash table points at

// A needed library, a run path, or a DT_NEEDED entry read from a library.
struct zorv_link_needed_list {
  zorv_link_needed_list *next;
  zorv *by;         // the file that named it
  const char *name; // the string
};

// A shared object whose DT_NEEDED entry was wanted when its symbols were added.
struct elf_link_loaded_list {
  elf_link_loaded_list *next;
  zorv *file;
};

// A local symbol promoted to .dynsym.
struct elf_link_local_dynamic_entry {
  elf_link_local_dynamic_entry *next;
  zorv *input;        // the file whose symbol it is
  int64_t input_indx; // index in that file's symbol table
  int64_t dynindx;    // index in .dynsym, set by renumbering
  // A copy of the symbol: st_name is the .dynstr index, the binding local.
  Elf_Internal_Sym isym;
};

// The dynamic relocations that one input section holds against a symbol.
struct elf_dyn_relocs {
  elf_dyn_relocs *next;
  asection *sec;
  uint64_t count;    // all of them
  uint64_t pc_count; // those that are PC-relative
};

// One staged record of the output .symtab: while staged, st_name is the
// name's index in the .strtab builder (all ones for no name).
struct elf_staged_symbol {
  Elf_Internal_Sym sym;
  int64_t dest_index; // the symbol's index in the output .symtab
};

// The link-wide state of stabs merging.
struct stab_link_info {
  zorv_strtab_hash *strings; // the merged .stabstr; its first string is ""
  zorv_hash_table includes;  // include-file names
  asection *stabstr;         // the output-side .stabstr
};
// Frees the merged strings and include-file table of a link, if any.
void _zorv_stab_link_info_free(stab_link_info *sinfo);

// One row of the .eh_frame_hdr search table.
struct eh_frame_hdr_table_entry {
  zorv_vma code_start;
  zorv_vma code_length;
  zorv_vma fde_address;
};

// The .eh_frame and .eh_frame_hdr state of a link.
struct eh_frame_hdr_info {
  asection *header_section; // the linker-made .eh_frame_hdr input, or null
  uint32_t recorded_count;  // entries recorded in the search array
  bool is_compact;
  // The table form.
  hashtab *cie_table; // kept CIEs; made on first use
  uint32_t kept_fdes;
  bool want_table; // the search table will be written
  eh_frame_hdr_table_entry *search_array;
  // The compact form: the .eh_frame_entry sections, a growing heap array.
  uint32_t entry_capacity;
  asection **entry_sections;
};

// Releases what the .eh_frame editor still holds (the kept-CIE table, the
// search array, the compact entries) when a link ends early.
void _zorv_elf_eh_frame_hdr_info_free(eh_frame_hdr_info *hdr_info);

// The .sframe merge state of a link.
struct elf_sframe_link_info {
  sframe_encoder_ctx *encoder; // made by the first merge
  asection *output_section;    // the output .sframe, looked up by the first merge
};

// The virtual-table record that garbage collection keeps for a symbol.
struct elf_vtable_record {
  uint64_t size; // bytes of the table covered
  // One flag per table entry, preceded by one at index -1 that marks the
  // parent's entries as merged in.
  bool *used;
  elf_link_hash_entry *parent; // all ones: no parent
};

// ---------------------------------------------------------------------------
// The ELF link hash entry

// A GOT or PLT slot: counted while relocations are scanned, an offset once
// the sections are sized.
union elf_gotplt_union {
  int64_t refcount;
  zorv_vma offset;
};

// Marks in `symtab_index` besides a real index.
inline constexpr int64_t elf_symtab_index_none = -1;
// An output relocation names the symbol: it must be written.
inline constexpr int64_t elf_symtab_index_output_reloc = -2;
// Made undefined because its definition lay in a discarded section of an
// input already loaded: archives must not pull a member for it again.
inline constexpr int64_t elf_symtab_index_discarded = -3;

// Values of `versioned`.
enum elf_symbol_version_kind : unsigned {
  elf_version_unknown = 0,
  elf_unversioned = 1,
  elf_versioned = 2,
  elf_versioned_hidden = 3, // name@version, not the default version
};

struct elf_link_hash_entry {
  zorv_link_hash_entry root;
  int64_t symtab_index; // index in the output .symtab, or one of the marks above
  int64_t dynsym_index; // index in .dynsym; -1 when not dynamic
  elf_gotplt_union got;
  elf_gotplt_union plt;
  uint64_t size; // st_size
  elf_dyn_relocs *dyn_relocs;

  // The flag word.
  uint64_t type : 8;               // STT_*
  uint64_t other : 8;              // st_other; the low two bits are the visibility
  uint64_t target_internal : 8;    // the target-private byte of the symbol
  uint64_t regular_reference : 1;  // referenced by a regular object other than its definer
  uint64_t regular_definition : 1; // defined by a regular object
  uint64_t shared_reference : 1;   // referenced by a shared object
  uint64_t shared_definition : 1;  // defined by a shared object, not overridden
  uint64_t regular_nonweak_reference : 1;
  uint64_t ir_nonweak_reference : 1; // a non-weak reference from a compiler-plugin object
  uint64_t dynamic_adjusted : 1;     // the back end's adjust hook ran
  uint64_t needs_copy : 1;
  uint64_t needs_plt : 1;
  uint64_t non_elf : 1;   // not yet seen in an ELF input
  uint64_t versioned : 2; // elf_symbol_version_kind
  uint64_t forced_local : 1;
  uint64_t forced_dynamic : 1; // by the dynamic list, dynamic data or an assignment
  uint64_t gc_mark : 1;
  uint64_t non_got_reference : 1;      // a relocation other than GOT/PLT ones names it
  uint64_t shared_definition_seen : 1; // a shared object defined it, also when it lost
  uint64_t shared_nonweak_reference : 1;
  uint64_t pointer_equality_needed : 1;
  uint64_t unique_global : 1;
  uint64_t protected_shared_definition : 1; // non-default visibility in a writable section
  uint64_t start_stop : 1;                  // a section start or stop symbol
  uint64_t is_weak_alias : 1;               // aux.alias leads to the strong definition
  uint64_t has_output_reloc : 1;            // an output relocation names it

  uint64_t dynstr_index; // the name in .dynstr; 0 when none

  union {
    elf_link_hash_entry *alias; // a weak alias: the next in its circular list
    uint64_t hash_value;        // the .hash value of the name
  } aux;

  union {
    Elf_Internal_Verdef *verdef; // the defining shared object's version
    elf_version_node *vertree;   // the version-script node that covers it
  } version;

  union {
    elf_vtable_record *vtable;
    asection *start_stop_section; // the section a start or stop symbol marks
  } link_extra;
};

// ---------------------------------------------------------------------------
// The ELF link hash table

// An entry of the first-definition table: the first archive or shared
// object that named a symbol.
struct elf_link_first_hash_entry {
  zorv_hash_entry root;
  zorv *file;
};

struct elf_link_hash_table {
  zorv_link_hash_table root;
  uint32_t target_id; // the back end's; inputs of another id hold no dynamic sections

  bool dynamic_sections_created;
  bool dynamic_relocs; // a DT_REL or DT_RELA entry was added
  bool relocatable_executable;
  bool ifunc_resolvers;
  bool dt_pltgot_required;
  bool dt_jmprel_required;
  bool handling_dt_needed; // libraries named by DT_NEEDED entries are being loaded

  zorv *dynobj; // owner of the linker-made dynamic sections

  // What new entries start with; refcounts until sizing, then offsets.
  elf_gotplt_union init_got_refcount;
  elf_gotplt_union init_plt_refcount;
  elf_gotplt_union init_got_offset;
  elf_gotplt_union init_plt_offset;

  uint64_t dynsym_count;       // .dynsym entries, the null one included
  uint64_t local_dynsym_count; // local .dynsym entries, the null one not counted
  elf_strtab_builder *dynstr;  // made on first use

  size_t strtab_size;        // capacity of strtab
  elf_staged_symbol *strtab; // the staged output .symtab
  uint64_t bucket_count;     // .hash buckets; 0: no .hash
  zorv_link_needed_list *needed;

  asection *text_index_section;
  asection *data_index_section;

  elf_link_hash_entry *hgot;     // _GLOBAL_OFFSET_TABLE_
  elf_link_hash_entry *hplt;     // _PROCEDURE_LINKAGE_TABLE_
  elf_link_hash_entry *hdynamic; // _DYNAMIC

  merge_group *merge_info;
  stab_link_info stab_info;
  eh_frame_hdr_info eh_info;
  elf_sframe_link_info sframe_info;

  elf_link_local_dynamic_entry *dynlocal; // newest first
  zorv_link_needed_list *runpath;

  asection *tls_sec;
  zorv_size_type tls_size;
  zorv_vma tlsdesc_plt;
  zorv_vma tlsdesc_got;

  uint32_t target_os;
  elf_link_loaded_list *loaded; // newest first
  elf_link_sym_cache sym_cache;
  // The inputs whose relocations the checks read ahead; made by the first
  // check with several threads, freed with the table.
  elf_reloc_checks_ahead *checks_ahead;

  // Symbol name -> the first archive or shared object that named it; made
  // when the first compiler-plugin object is added.
  zorv_hash_table *first_hash;

  asection *sgot;
  asection *sgotplt;
  asection *srelgot;
  asection *splt;
  asection *srelplt;
  asection *sdynbss;
  asection *srelbss;
  asection *sdynrelro;
  asection *sreldynrelro;
  asection *igotplt;
  asection *iplt;
  asection *irelplt;
  asection *irelifunc;
  asection *dynsym;
  asection *srelrdyn;
  asection *dynamic;
};

// ---------------------------------------------------------------------------
// Accessors

inline bool is_elf_hash_table(const zorv_link_hash_table *table) {
  return table != nullptr && table->hash_table_kind == zorv_link_elf_hash_table;
}
// The link's ELF table; only meaningful when is_elf_hash_table holds.
inline elf_link_hash_table *elf_hash_table(const zorv_link_info *info) {
  return reinterpret_cast<elf_link_hash_table *>(info->hash);
}
inline uint32_t elf_hash_table_id(const elf_link_hash_table *table) {
  return table->target_id;
}
inline elf_link_hash_entry *elf_entry(zorv_link_hash_entry *entry) {
  return reinterpret_cast<elf_link_hash_entry *>(entry);
}
// The entry an indirect or warning entry stands for, followed to the end.
inline elf_link_hash_entry *elf_follow_link(elf_link_hash_entry *h) {
  while (h->root.type == zorv_link_hash_indirect || h->root.type == zorv_link_hash_warning)
    h = elf_entry(h->root.u.i.link);
  return h;
}
inline unsigned elf_entry_visibility(const elf_link_hash_entry *h) {
  return ELF_ST_VISIBILITY(unsigned(h->other));
}

inline elf_link_hash_entry *elf_link_hash_lookup(elf_link_hash_table *table, const char *name,
                                                 bool create, bool copy, bool follow) {
  return elf_entry(zorv_link_hash_lookup(&table->root, name, create, copy, follow));
}
// Visits every entry until `func` returns false.
void elf_link_hash_traverse(elf_link_hash_table *table,
                            bool (*func)(elf_link_hash_entry *h, void *data), void *data);

// Whether `file` is an ELF object (not an archive or core file).
bool _zorv_elf_is_elf_object(const zorv *file);
// Whether `file` is an object that a compiler plugin claimed.
inline bool _zorv_elf_is_plugin_file(const zorv *file) {
  return file != nullptr && (file->flags & FILE_PLUGIN) != 0;
}

// ---------------------------------------------------------------------------
// The table and its entries

zorv_hash_entry *_zorv_elf_link_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                             const char *name);
bool _zorv_elf_link_hash_table_init(elf_link_hash_table *table, zorv *file,
                                    zorv_hash_newfunc_type newfunc, unsigned int entry_size);
zorv_link_hash_table *_zorv_elf_link_hash_table_create(zorv *file);
void _zorv_elf_link_hash_table_free(zorv *output);

// The default copy_indirect_symbol: `ind` now stands for `dir`.
void _zorv_elf_link_hash_copy_indirect(zorv_link_info *info, elf_link_hash_entry *dir,
                                       elf_link_hash_entry *ind);
// The default hide_symbol.
void _zorv_elf_link_hash_hide_symbol(zorv_link_info *info, elf_link_hash_entry *h,
                                     bool force_local);
// The target operation link_hide_symbol.
void _zorv_elf_link_hide_symbol(zorv *output, zorv_link_info *info, zorv_link_hash_entry *entry);
// The target operation copy_link_hash_symbol_type: `dest` takes `src`'s type.
void _zorv_elf_copy_link_hash_symbol_type(zorv *file, zorv_link_hash_entry *src,
                                          zorv_link_hash_entry *dest);

// Front-end accessors of ELF objects; no-ops on other files.
void zorv_elf_set_dt_needed_name(zorv *file, const char *name);
const char *zorv_elf_get_dt_needed_name(zorv *file);
int zorv_elf_get_dyn_lib_class(zorv *file);
void zorv_elf_set_dyn_lib_class(zorv *file, int lib_class);
zorv_link_needed_list *zorv_elf_get_needed_list(zorv *output, zorv_link_info *info);
zorv_link_needed_list *zorv_elf_get_runpath_list(zorv *output, zorv_link_info *info);
// The DT_NEEDED entries of a shared object, last first.
bool zorv_elf_get_zorv_needed_list(zorv *file, zorv_link_needed_list **list);
bool _zorv_elf_match_sections_by_type(zorv *file_a, const asection *sec_a, zorv *file_b,
                                      const asection *sec_b);

// ---------------------------------------------------------------------------
// Symbol merge rules (elflink-merge.cpp)

// Compares a new ELF symbol with the table's entry for its name and tells
// the caller what the generic add-one-symbol machine must do with it.
bool _zorv_elf_merge_symbol(zorv *file, zorv_link_info *info, const char *name,
                            const Elf_Internal_Sym *sym, asection **psec, zorv_vma *pvalue,
                            elf_link_hash_entry **sym_hash, zorv **poldfile, bool *pold_weak,
                            unsigned int *pold_alignment, bool *skip, zorv **override,
                            bool *type_change_ok, bool *size_change_ok, bool *matched);
// Makes the unversioned and one-'@' names point to a default-versioned x@@V.
bool _zorv_elf_add_default_symbol(zorv *file, zorv_link_info *info, elf_link_hash_entry *h,
                                  const char *name, const Elf_Internal_Sym *sym, asection *sec,
                                  zorv_vma value, zorv **poldfile, bool *dynsym);
// Merges st_other (visibility) into an entry.
void elf_link_merge_st_other(zorv *file, elf_link_hash_entry *h, unsigned int st_other,
                             asection *sec, bool definition, bool dynamic);

// Gives an entry a provisional .dynsym index and its name a .dynstr entry,
// unless it has one or must stay local. Part of the dynamic-symbol module.
bool zorv_elf_link_record_dynamic_symbol(zorv_link_info *info, elf_link_hash_entry *h);

// ---------------------------------------------------------------------------
// Archive member selection (elflink-archive.cpp)

// The archive branch of zorv_elf_link_add_symbols.
bool _zorv_elf_link_add_archive_symbols(zorv *archive, zorv_link_info *info);
// The default archive_symbol_lookup; all ones means memory ran out.
zorv_link_hash_entry *_zorv_elf_archive_symbol_lookup(zorv *archive, zorv_link_info *info,
                                                      const char *name);
inline zorv_link_hash_entry *elf_archive_lookup_failed() {
  return reinterpret_cast<zorv_link_hash_entry *>(~uintptr_t(0));
}
zorv_hash_entry *elf_link_first_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                             const char *name);

