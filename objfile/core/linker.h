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
  uint8_t : 1;
  uint8_t load_phdrs : 1;
  uint8_t check_relocs_after_open_input : 1;
  uint8_t no_dynamic_linker : 1;
  uint8_t inhibit_common_definition : 1;
  uint8_t map_file_wanted : 1;
  uint8_t non_contiguous_regions : 1;
  // The third flag byte; the emulation's option handling owns bits 1 to 7.
  uint8_t non_contiguous_regions_warnings : 1;
  uint8_t : 7;

  char path_separator;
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
};

inline bool zorv_link_relocatable(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_relocatable;
}
inline bool zorv_link_pic(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_pie || info->output_type == zorv_link_output_shared;
}
