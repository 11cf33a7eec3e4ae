// The records the library shares with the linker that drives it.
//
// A link is described to the library by one link-information record, filled
// by the front end: the link's settings, the output file, the chain of input
// files and the callbacks record through which the library reports what it
// finds (multiple definitions, undefined symbols, relocation overflows, ...)
// and prints messages with the front end's own directives. The library only
// reads these records; the front end decides what is an error.
//
// After layout, each output section is described by a list of link orders:
// copy this input section here, fill these bytes, emit this relocation. The
// final link carries them out in order.
#pragma once

#include "objfile/core/zorv.h"

#include <cstdarg>

struct elf_strtab_builder;
struct Elf_Internal_Sym;

// ---------------------------------------------------------------------------
// Link hash entry types

enum zorv_link_hash_type : uint8_t {
  zorv_link_hash_new = 0,
  zorv_link_hash_undefined = 1,
  zorv_link_hash_undefweak = 2,
  zorv_link_hash_defined = 3,
  zorv_link_hash_defweak = 4,
  zorv_link_hash_common = 5,
  zorv_link_hash_indirect = 6,
  zorv_link_hash_warning = 7,
};

// ---------------------------------------------------------------------------
// The link hash table
//
// The global symbol table of one link: one entry per name, saying whether the
// name is so far unknown, referenced, defined, common, an alias of another
// name or guarded by a warning. It hangs on the output file. Larger entries
// (the generic linker's, the ELF linker's) embed the base entry first.

// Where a common symbol will be allocated; from the table's memory pool.
struct zorv_link_hash_common_entry {
  uint32_t alignment_power; // log2 of the alignment
  asection *section;
};

struct zorv_link_hash_entry {
  zorv_hash_entry root; // bucket link, name, hash
  zorv_link_hash_type type;
  // The flags survive changes of type unless a resolution step clears them.
  uint8_t ref_by_regular : 1; // referenced from a regular (non-IR) object
  uint8_t ref_by_dynamic : 1; // referenced from a shared object
  uint8_t ref_as_real : 1;    // reached through "__real_" + name
  uint8_t is_wrapper : 1;     // the "__wrap_" + name entry of a wrapped name
  uint8_t linker_defined : 1; // a built-in definition of the linker
  uint8_t script_defined : 1; // assigned by a script in an early pass; counts as undefined
  uint8_t relative_from_absolute : 1; // a script made its value relative from an absolute one
  uint8_t : 1;
  // One arm per type. `next` (the undefined list's link) is the first word
  // of every arm, so it survives changes of type.
  union {
    struct { // undefined, undefweak
      zorv_link_hash_entry *next;
      zorv *owner; // where the reference was first seen; null when made by the front end
    } undef;
    struct { // defined, defweak
      zorv_link_hash_entry *next;
      asection *section;
      zorv_vma value; // relative to section
    } def;
    struct { // indirect, warning
      zorv_link_hash_entry *next;
      zorv_link_hash_entry *link; // the entry this one stands for
      const char *warning;        // warning entries: the text, null once given
    } i;
    struct { // common
      zorv_link_hash_entry *next;
      zorv_link_hash_common_entry *p;
      zorv_size_type size; // the largest size seen
    } c;
  } u;
};

enum zorv_link_hash_table_kind : uint32_t {
  zorv_link_generic_hash_table = 0,
  zorv_link_elf_hash_table = 1,
};

struct zorv_link_hash_table {
  zorv_hash_table table;
  // Undefined and common entries in the order they became so, linked through
  // u.undef.next. Entries stay on the list when they become defined.
  zorv_link_hash_entry *undefs;
  zorv_link_hash_entry *undefs_tail;
  void (*hash_table_free)(zorv *output); // called at the output's close
  zorv_link_hash_table_kind hash_table_kind;
  // The entries in the order of the last whole walk, with the bucket of
  // each, good while the table's change count is `walk_changes` (in the
  // table's memory; null when there is none).
  zorv_hash_entry **walk_order;
  uint32_t *walk_buckets;
  uint32_t walk_count;
  uint32_t walk_capacity;
  uint64_t walk_changes;
};

// The generic linker's entry.
struct zorv_generic_link_hash_entry {
  zorv_link_hash_entry root;
  bool written;    // already in the output symbol table
  asymbol *symbol; // the input symbol that stands for the entry in the output
};

// Whether an entry counts as referenced: on the undefined list, or marked by
// pointing to itself.
inline bool zorv_link_hash_referenced(const zorv_link_hash_table *table,
                                      const zorv_link_hash_entry *entry) {
  return entry->u.undef.next != nullptr || table->undefs_tail == entry;
}

// Entry constructors: the base one and the generic linker's.
zorv_hash_entry *_zorv_link_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                         const char *name);
zorv_hash_entry *_zorv_generic_link_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                                 const char *name);
// Initialises a table and hangs it on `output`.
bool _zorv_link_hash_table_init(zorv_link_hash_table *table, zorv *output,
                                zorv_hash_newfunc_type newfunc, unsigned int entsize);
zorv_link_hash_table *_zorv_generic_link_hash_table_create(zorv *output);
void _zorv_generic_link_hash_table_free(zorv *output);

zorv_link_hash_entry *zorv_link_hash_lookup(zorv_link_hash_table *table, const char *name,
                                            bool create, bool copy, bool follow);
// The lookup with --wrap applied: f -> __wrap_f, __real_f -> f.
zorv_link_hash_entry *zorv_wrapped_link_hash_lookup(zorv *zfile, zorv_link_info *info,
                                                    const char *name, bool create, bool copy,
                                                    bool follow);
// Whether `name` is one that --wrap names (the leading character that
// wrapping skips aside), so that references to it go to __wrap_ + name.
bool zorv_link_name_is_wrapped(const zorv *zfile, zorv_link_info *info, const char *name);
// For an entry named __wrap_f of a wrapped f, the entry of f (or null);
// otherwise the entry itself.
zorv_link_hash_entry *zorv_unwrap_link_hash_entry(zorv_link_info *info, zorv *zfile,
                                                  zorv_link_hash_entry *entry);
// Forgets the table's walk order (whose memory was given back).
void _zorv_link_hash_forget_walk(zorv_link_hash_table *table);
// Visits every entry in bucket order until `func` returns false; a warning
// entry is passed as the entry it guards.
void zorv_link_hash_traverse(zorv_link_hash_table *table,
                             bool (*func)(zorv_link_hash_entry *entry, void *data), void *data);
void zorv_link_add_to_undefs(zorv_link_hash_table *table, zorv_link_hash_entry *entry);
// Drops new and weak undefined entries from the undefined list.
void zorv_link_repair_undef_list(zorv_link_hash_table *table);

// Reads a file's symbol table once (kept in outsymbols/symcount).
bool zorv_generic_link_read_symbols(zorv *zfile);
void _zorv_generic_link_just_syms(asection *section, zorv_link_info *info);
// Generic entries carry no type information: does nothing.
void _zorv_generic_copy_link_hash_symbol_type(zorv *zfile, zorv_link_hash_entry *from,
                                              zorv_link_hash_entry *to);
bool _zorv_generic_link_add_symbols(zorv *zfile, zorv_link_info *info);

// Decides about one archive member for the archive pass: sets *needed and,
// when needed, adds the member.
using zorv_archive_check_fn = bool (*)(zorv *member, zorv_link_info *info,
                                       zorv_link_hash_entry *entry, const char *name, bool *needed);
bool zorv_generic_link_add_archive_symbols(zorv *archive, zorv_link_info *info,
                                           zorv_archive_check_fn check);
bool _zorv_generic_link_check_archive_element(zorv *member, zorv_link_info *info,
                                              zorv_link_hash_entry *entry, const char *name,
                                              bool *needed);

// The resolution state machine: enters one symbol of `file` into the table.
bool _zorv_generic_link_add_one_symbol(zorv_link_info *info, zorv *file, const char *name,
                                       flagword flags, asection *section, zorv_vma value,
                                       const char *string, bool copy, bool collect,
                                       zorv_link_hash_entry **entry_io);

// The add-symbols operation of a file's target.
inline bool zorv_link_add_symbols(zorv *zfile, zorv_link_info *info) {
  return zfile->target->link_add_symbols(zfile, info);
}

// ---------------------------------------------------------------------------
// Link orders

enum zorv_link_order_type : uint32_t {
  zorv_link_order_undefined = 0,
  zorv_link_order_indirect = 1,      // copy an input section
  zorv_link_order_data = 2,          // fill with a pattern
  zorv_link_order_section_reloc = 3, // a relocation against a section
  zorv_link_order_symbol_reloc = 4,  // a relocation against a named symbol
};

// The relocation of a section-reloc or symbol-reloc link order.
struct zorv_link_order_reloc {
  zorv_reloc_code_real_type reloc;
  union {
    asection *section; // section reloc
    const char *name;  // symbol reloc: the symbol's name
  } u;
  zorv_vma addend;
};

// One piece of an output section; the pieces are chained from the section's
// map_head to its map_tail in the order they are processed.
struct zorv_link_order {
  zorv_link_order *next;
  zorv_link_order_type type;
  zorv_vma offset;     // start in the output section, in target bytes
  zorv_size_type size; // length of the piece
  union {
    struct {
      asection *section; // the input section copied here
    } indirect;
    struct {
      uint32_t pattern_size; // 0: the architecture's fill
      zorv_byte *pattern;
    } data;
    struct {
      zorv_link_order_reloc *reloc_data;
    } reloc;
  } u;
};

// ---------------------------------------------------------------------------
// Link callbacks

// How the library reports to the front end. The last five members may be
// null and are tested before each call.
struct zorv_link_callbacks {
  // A selected archive member is about to be added; false refuses it. The
  // callback may store a replacement descriptor in *substitute.
  bool (*add_archive_element)(zorv_link_info *info, zorv *member, const char *name,
                              zorv **substitute);
  void (*multiple_definition)(zorv_link_info *info, zorv_link_hash_entry *entry, zorv *file,
                              asection *section, zorv_vma value);
  // entry is in its old state; type and size are those of the new symbol.
  void (*multiple_common)(zorv_link_info *info, zorv_link_hash_entry *entry, zorv *file,
                          zorv_link_hash_type type, zorv_vma size);
  void (*add_to_set)(zorv_link_info *info, zorv_link_hash_entry *entry,
                     zorv_reloc_code_real_type reloc, zorv *file, asection *section,
                     zorv_vma value);
  void (*constructor_callback)(zorv_link_info *info, bool constructor, const char *name, zorv *file,
                               asection *section, zorv_vma value);
  void (*warning_callback)(zorv_link_info *info, const char *warning, const char *symbol,
                           zorv *file, asection *section, zorv_vma address);
  void (*undefined_symbol)(zorv_link_info *info, const char *name, zorv *file, asection *section,
                           zorv_vma address, bool is_error);
  void (*reloc_overflow)(zorv_link_info *info, zorv_link_hash_entry *entry, const char *name,
                         const char *reloc_name, zorv_vma addend, zorv *file, asection *section,
                         zorv_vma address);
  void (*reloc_dangerous)(zorv_link_info *info, const char *message, zorv *file, asection *section,
                          zorv_vma address);
  void (*unattached_reloc)(zorv_link_info *info, const char *name, zorv *file, asection *section,
                           zorv_vma address);
  // False makes the add fail. Without an entry, flags carries an as-needed action.
  bool (*notice)(zorv_link_info *info, zorv_link_hash_entry *entry,
                 zorv_link_hash_entry *indirect_target, zorv *file, asection *section,
                 zorv_vma value, flagword flags);
  // Printers with the front end's directives: "%F" ends the run, "%X" marks
  // the link as failed and returns.
  void (*error_printf)(const char *format, ...);
  void (*info_printf)(const char *format, ...);
  void (*map_printf)(const char *format, ...);
  // Whether a new segment must start before `current`.
  bool (*override_segment_assignment)(zorv_link_info *info, zorv *output, asection *current,
                                      asection *previous, bool new_segment);
  void (*examine_strtab)(elf_strtab_builder *dynstr);
  void (*ctf_new_symbol)(uint32_t index, Elf_Internal_Sym *symbol);
  void (*ctf_new_dynsym)(uint32_t index, Elf_Internal_Sym *symbol);
  void (*emit_ctf)();
  // The three printers above with their arguments in a va_list, for a
  // callback that stands in front of them (may be null).
  void (*error_vprintf)(const char *format, va_list ap);
  void (*info_vprintf)(const char *format, va_list ap);
  void (*map_vprintf)(const char *format, va_list ap);
};

// ---------------------------------------------------------------------------
// Link information

enum zorv_link_output_type : uint32_t {
  zorv_link_output_executable = 0,
  zorv_link_output_pie = 1,
  zorv_link_output_relocatable = 2,
  zorv_link_output_shared = 3,
};

// A list of symbol names (garbage-collection roots).
struct zorv_sym_chain {
  zorv_sym_chain *next;
  const char *name;
};

// The link's settings and state; one record for the run, filled by the
// front end. Fields are added here in their places as the code that reads
// them is built.
struct zorv_link_info {
  // The flag word.
  uint64_t output_type : 2; // zorv_link_output_type
  uint64_t bind_symbolic : 1;
  uint64_t export_dynamic : 1;
  uint64_t default_symver : 1;
  uint64_t gc_sections : 1;
  uint64_t gc_keep_exported : 1;
  uint64_t notice_all : 1;
  uint64_t lto_plugin_active : 1;
  uint64_t plugin_all_symbols_read : 1;
  uint64_t strip_discarded : 1;
  uint64_t dynamic_list_data : 1;
  uint64_t resolve_section_groups : 1;
  uint64_t big_endian : 1;
  uint64_t strip : 2;   // 0 none, 1 debugging symbols, 2 all but keep_hash, 3 all
  uint64_t discard : 2; // 0 locals of mergeable sections, 1 none, 2 local labels, 3 all locals
  uint64_t elf_stt_common : 2;
  uint64_t : 2;
  uint64_t unresolved_syms_in_objects : 2;
  uint64_t unresolved_syms_in_shared_libs : 2;
  uint64_t warn_unresolved_syms : 1;
  uint64_t : 1;
  uint64_t keep_memory : 1;
  uint64_t emitrelocations : 1;
  uint64_t relro : 1;
  uint64_t pack_relative_relocs : 1;
  uint64_t separate_code : 1;
  uint64_t one_rosegment : 1;
  uint64_t memory_seal : 1;
  uint64_t eh_frame_hdr_type : 2;
  uint64_t textrel_check : 2;
  uint64_t emit_hash : 1;
  uint64_t emit_gnu_hash : 1;
  uint64_t reduce_memory_overheads : 1;
  uint64_t traditional_format : 1;
  uint64_t combreloc : 1;
  uint64_t default_imported_symver : 1;
  uint64_t new_dtags : 1;
  uint64_t : 1;
  uint64_t task_link : 1;
  uint64_t allow_multiple_definition : 1;
  uint64_t prohibit_multiple_definition_absolute : 1;
  uint64_t multiple_definition_is_warning : 1;
  uint64_t allow_undefined_version : 1;
  uint64_t has_dynamic_list : 1;
  uint64_t execstack : 1;
  uint64_t noexecstack : 1;
  uint64_t warn_execstack : 2;
  uint64_t error_execstack : 1;
  uint64_t warn_rwx_segments : 2;
  uint64_t error_rwx_segments : 1;
  uint64_t exec_stack_by_default : 1;
  uint64_t optimize : 1;
  uint64_t print_gc_sections : 1;

  // The second flag byte.
  uint8_t warn_alternate_machine : 1;
  uint8_t no_interp_section : 1; // an executable gets no .interp
  uint8_t load_phdrs : 1;
  uint8_t check_relocs_after_open_input : 1;
  uint8_t no_dynamic_linker : 1;
  uint8_t inhibit_common_definition : 1;
  uint8_t map_file_wanted : 1;
  uint8_t non_contiguous_regions : 1;
  // The third flag byte; the emulation's option handling owns bits 1 to 7.
  uint8_t non_contiguous_regions_warnings : 1;
  uint8_t unique_local_symbols : 1; // -z unique-symbol
  uint8_t maxpagesize_given : 1;    // -z max-page-size= was given
  uint8_t commonpagesize_given : 1; // -z common-page-size= was given
  uint8_t user_phdrs : 1;     // the script gave PHDRS: the segment map was there
  uint8_t enable_dt_relr : 1; // relative relocations go to .relr.dyn
  uint8_t : 2;

  char path_separator;
  char wrap_char;   // a leading character skipped when wrapped names are matched
  bool auto_import; // the archive pass retries "__imp_" names without the prefix
  int64_t stacksize;
  int32_t disable_target_specific_optimizations;

  const zorv_link_callbacks *callbacks;
  zorv_link_hash_table *hash;
  zorv_hash_table *keep_hash;
  zorv_hash_table *notice_hash;
  zorv_hash_table *wrap_hash;
  zorv_hash_table *ignore_hash;
  zorv *output_zorv;
  zorv *out_implib_zorv;
  zorv *input_zorvs;       // the first input; the others follow through link.next
  zorv **input_zorvs_tail; // where the next input is linked in
  asection *create_object_symbols_section;
  zorv_sym_chain *gc_sym_list;
  void *elf_reserved_pointer; // the front end never writes it

  const char *init_function; // "_init"
  const char *fini_function; // "_fini"
  int32_t relax_pass;        // number of relaxation passes
  int32_t relax_trip;        // current trip of the relaxation loop
  int32_t elf_reserved_1;    // -1; read by the ELF linker
  int32_t dynamic_undefined_weak; // -1 not given
  int32_t elf_reserved_2;         // -1; read by the ELF linker
  int32_t spare_dynamic_tags;     // spare DT_NULL entries
  int32_t elf_reserved_3;         // -1; read by the ELF linker

  // What the ELF emulation's -z handling sets.
  int32_t nocopyreloc;
  // -z indirect-extern-access: -1 follow the inputs' property notes, 0 off, 1 on.
  int32_t indirect_extern_access;
  // Protected data may be referenced from outside: positive yes, 0 no,
  // negative the back end decides.
  int32_t extern_protected_data;
  // Where the merged property note's GNU_PROPERTY_1_NEEDED word lies, so a
  // back end can update it later; set by the property merge.
  zorv_byte *needed_1_location;
  uint64_t dt_flags;    // DT_FLAGS (DF_ORIGIN, DF_BIND_NOW)
  uint64_t flags_1;     // DT_FLAGS_1
  uint8_t gnu_flags_1;  // bit 0: DF_GNU_1_UNIQUE

  int32_t start_stop_gc;
  int32_t start_stop_visibility; // of __start_/__stop_ symbols: 0 default ... 3 protected
  uint64_t maxpagesize;          // 0: the output target's value
  uint64_t commonpagesize;
  zorv_vma relro_start;
  zorv_vma relro_end;
  struct zorv_elf_dynamic_list *dynamic_list; // --dynamic-list patterns
  struct elf_version_node *version_info;      // registered version nodes
  int64_t max_cache_size;                     // --max-cache-size; -1 not given
  uint64_t cache_size; // bytes of input relocations and symbols kept in memory so far
};

inline bool zorv_link_relocatable(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_relocatable;
}
inline bool zorv_link_pic(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_pie || info->output_type == zorv_link_output_shared;
}

// ===========================================================================
// Link orders, the generic final link and the smaller linker services
// (linker-final.cpp, linker-services.cpp)

// ---------------------------------------------------------------------------
// The generic final link

// A new, empty link order appended to `section`'s list; null when memory ran out.
zorv_link_order *zorv_new_link_order(zorv *output, asection *section);
// The final link of the targets that link through the generic linker: the
// output symbol table from the inputs and the link hash table, the output
// relocation arrays of a relocatable link, then every link order in turn.
bool _zorv_generic_final_link(zorv *output, zorv_link_info *info);
// Appends the symbols of one input to the output symbol table; `capacity` is
// the room of the output's symbol array.
bool _zorv_generic_link_output_symbols(zorv *output, zorv *input, zorv_link_info *info,
                                       size_t *capacity);
// The three kinds of link order.
bool _zorv_generic_reloc_link_order(zorv *output, zorv_link_info *info, asection *section,
                                    zorv_link_order *link_order);
bool _zorv_generic_indirect_link_order(zorv *output, zorv_link_info *info, asection *section,
                                       zorv_link_order *link_order, bool generic);
// Copies (indirect) or fills (data); for linkers that are not the generic one.
bool _zorv_default_link_order(zorv *output, zorv_link_info *info, asection *section,
                              zorv_link_order *link_order);
// Gives a symbol the state of a link hash entry.
void set_symbol_from_hash(asymbol *symbol, zorv_link_hash_entry *entry);
// The number of relocation link orders in a list.
unsigned int _zorv_count_link_order_relocs(zorv_link_order *list);

// ---------------------------------------------------------------------------
// Duplicate (link-once) sections

// One section recorded under a name; newest first.
struct zorv_already_linked {
  zorv_already_linked *next;
  asection *section;
};

// An entry of the process-wide table of link-once sections, keyed by name.
struct zorv_already_linked_entry {
  zorv_hash_entry root;
  zorv_already_linked *sections;
};

bool zorv_already_linked_table_init();
void zorv_already_linked_table_free();
zorv_hash_entry *zorv_already_linked_table_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                                   const char *name);
// Finds or makes the entry of a section name (the name is not copied).
zorv_already_linked_entry *zorv_already_linked_table_lookup(const char *name);
bool zorv_already_linked_table_insert(zorv_already_linked_entry *entry, asection *section);
void zorv_already_linked_table_traverse(bool (*func)(zorv_already_linked_entry *entry, void *data),
                                        void *data);
// Discards `section` as a duplicate of the one `first` records (true), or
// keeps it after all (false; `first` then records it).
bool _zorv_handle_already_linked(asection *section, zorv_already_linked *first,
                                 zorv_link_info *info);
// True when `section` was discarded as a duplicate of an earlier one.
bool _zorv_generic_section_already_linked(zorv *zfile, asection *section, zorv_link_info *info);

// ---------------------------------------------------------------------------
// Sections removed by layout, common symbols, start and stop symbols

// Whether layout took `section` out of `zfile`'s section list; a removed
// section keeps its own links, so only its neighbours tell.
inline bool _zorv_section_removed_from_list(const zorv *zfile, const asection *section) {
  return section->next != nullptr ? section->next->prev != section
                                  : zfile->section_last != section;
}

// The kept output section that best stands in for `section`, which layout
// removed; the absolute section when there is none.
asection *zorv_nearby_section(zorv *output, asection *section, zorv_vma address);
// Moves defined symbols out of output sections that layout removed.
void _zorv_fix_excluded_sec_syms(zorv *output, zorv_link_info *info);
// Allocates one common symbol at the end of its section.
bool _zorv_generic_define_common_symbol(zorv *output, zorv_link_info *info,
                                        zorv_link_hash_entry *entry);
// Defines `name` at the start of `section` when it is referenced but not defined.
zorv_link_hash_entry *_zorv_generic_define_start_stop(zorv_link_info *info, const char *name,
                                                      asection *section);

// ---------------------------------------------------------------------------
// INPUT_SECTION_FLAGS of a script wildcard, as the front end builds them

// One flag name written in the script.
struct section_flag_name {
  int32_t kind;            // 0 required, 1 forbidden ("!NAME")
  const char *name;        // without the "!"
  bool valid;              // resolved to a flag value
  section_flag_name *next; // the list is in reverse written order
};

// The requirements of one wildcard; the target's lookup_section_flags
// resolves the names into the two masks on first use.
struct flag_info {
  uint32_t only_with_flags; // all must be set
  uint32_t not_with_flags;  // none may be set
  section_flag_name *flag_list;
  bool initialised;
};
using section_flag_requirements = flag_info;

// ---------------------------------------------------------------------------
// Version scripts, as the front end builds them

struct elf_version_node;

struct elf_version_pattern {
  elf_version_pattern *next;
  const char *pattern;  // the text
  unsigned literal : 1; // an exact name, no wildcards
  unsigned symver : 1;  // names a versioned symbol
  unsigned script : 1;  // a global pattern that matched a symbol
  unsigned mask : 3;    // language: 1 C, 2 C++, 4 Java
};

// A pattern list prepared for matching: literal patterns in a table, the
// wildcard patterns in a list.
struct elf_version_pattern_head {
  elf_version_pattern *list;      // every pattern
  struct hashtab *htab;           // the literal patterns, by text
  elf_version_pattern *remaining; // the wildcard patterns
  unsigned mask;                  // the languages present
};

struct elf_version_dep {
  elf_version_dep *next;
  elf_version_node *version_needed;
};

struct elf_version_node {
  elf_version_node *next;
  const char *name; // empty for the anonymous node
  uint32_t vernum;  // 1, 2, ... in script order; 0 for the anonymous node
  elf_version_pattern_head globals;
  elf_version_pattern_head locals;
  bool used;
  elf_version_dep *deps;
  uint32_t name_indx; // .dynstr index of the name; all ones until written
  // The next pattern of `head` after `previous` (from the start when null)
  // that matches `name`, or null.
  elf_version_pattern *(*match)(elf_version_pattern_head *head, elf_version_pattern *previous,
                                const char *name);
};

// The link's dynamic list: a pattern head and its match function.
struct zorv_elf_dynamic_list {
  elf_version_pattern_head head;
  elf_version_pattern *(*match)(elf_version_pattern_head *head, elf_version_pattern *previous,
                                const char *name);
};

// The node that decides `name`'s version; *hide tells whether the symbol is
// to be made local. Null (hide untouched) when no node matches.
elf_version_node *zorv_find_version_for_symbol(elf_version_node *verdefs, const char *name,
                                               bool *hide);
bool zorv_hide_symbol_by_version(elf_version_node *verdefs, const char *name);

// ---------------------------------------------------------------------------
// Default link operations of the targets that do not link as ELF

// Runs the target's relocation scan of an input.
bool zorv_link_check_relocs(zorv *zfile, zorv_link_info *info);
bool _zorv_generic_link_check_relocs(zorv *zfile, zorv_link_info *info);
void _zorv_generic_link_hide_symbol(zorv *zfile, zorv_link_info *info, zorv_link_hash_entry *entry);
bool _zorv_generic_link_split_section(zorv *zfile, asection *section);
// False with a message when the input's and the output's data byte orders differ.
bool _zorv_generic_verify_endian_match(zorv *input, zorv_link_info *info);
