// Target vectors: the sixteen targets of this program, the list that format
// recognition and name lookup search, the configuration triplets, the default
// target, and the default operations that fill what a format does not do.
//
// Each record is built from a constexpr template of its format group (RISC-V
// ELF, generic ELF, PE, the text formats, "binary", "verilog", plugin). A
// format's own operations are installed in its group's template, in one
// place; until a format's module is part of the library its slots hold the
// library's generic operation for the slot where there is one, and otherwise
// a default that fails with the slot's failure value (check_format: wrong
// format; the rest: invalid operation).
#include "objfile/core/zorv.h"

#include "objfile/core/linker.h"
#include "objfile/elf/elf-copy.h"
#include "objfile/elf/elf-target.h"
#include "objfile/elf/elf-versions.h"
#include "objfile/elf/elf-write.h"
#include "objfile/elf/elfcode.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-dynamic.h"
#include "objfile/elflink/elflink-final.h"
#include "objfile/elflink/elflink-gc.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/formats/formats.h"
#include "objfile/formats/pe.h"
#include "objfile/formats/plugin.h"
#include "objfile/riscv/elfnn-riscv-relax.h"
#include "objfile/riscv/elfnn-riscv.h"
#include "objfile/riscv/elfxx-riscv.h"
#include "objfile/riscv/riscv-attrs.h"
#include "utility/fnmatch.h"

#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Small operations that only the slots of some targets hold.

// The archive stubs of the targets that have no archives.
bool no_archive_build_extended_name_table(zorv *, char **tabloc, zorv_size_type *tablen,
                                          const char **name) {
  *tabloc = nullptr;
  *tablen = 0;
  *name = nullptr;
  // Success with a null table and zero length tells the archive writer that there are no long
  // names to store. The three outputs are set first, so a caller that ignores the result still
  // reads defined values.
  return true;
}
// Nothing is copied or shortened: the third argument, the member header's buffer, stays as the
// caller left it.
void no_archive_truncate_member_name(zorv *, const char *, char *) {}
// Reports success without writing a byte, so a caller that asks for a symbol map on such a target
// carries on as if the map were done.
bool no_archive_write_archive_map(zorv *, unsigned int, orl *, unsigned int, int) {
  return true;
}

// "verilog" writes memory dumps and takes no part in a link: its link
// operations refuse, report nothing or succeed vacuously.
int verilog_sizeof_headers(zorv *, zorv_link_info *) {
  // Zero rather than an error: the output has no header whose size a caller would have to reserve.
  return 0;
}
void verilog_link_just_syms(asection *, zorv_link_info *) {}
void verilog_copy_link_hash_symbol_type(zorv *, zorv_link_hash_entry *, zorv_link_hash_entry *) {}
void verilog_link_hide_symbol(zorv *, zorv_link_info *, zorv_link_hash_entry *) {}
// Succeeds without looking at the input, although the same target's link_add_symbols and
// final_link fail. A link is therefore refused at those two steps and not at this one.
bool verilog_link_check_relocs(zorv *, zorv_link_info *) {
  return true;
}

// ---------------------------------------------------------------------------
// Templates

// The nine swappers of one byte order; an unknown order reads and writes
// big-endian.
struct swapper_set {
  // Getters return 64-bit values and putters take them whatever the width of the field, so the 16,
  // 32 and 64-bit slots share one pair of signatures. The signed getters return int64_t, which
  // lets a caller use a negative field without extending it again.
  uint64_t (*get64)(const void *);
  int64_t (*get_signed64)(const void *);
  void (*put64)(uint64_t, void *);
  uint64_t (*get32)(const void *);
  int64_t (*get_signed32)(const void *);
  void (*put32)(uint64_t, void *);
  uint64_t (*get16)(const void *);
  int64_t (*get_signed16)(const void *);
  void (*put16)(uint64_t, void *);
};

// The braces fill swapper_set by position, so the order of the nine names must follow the order of
// the members. The three rows of a set have the same types, and swapping two of them would compile
// and read the wrong width.
constexpr swapper_set swappers_for(zorv_endian order) {
  // ZORV_ENDIAN_UNKNOWN falls through to the big-endian set. The text formats, "binary" and
  // "verilog" are built with that value, so their swapper slots are still callable.
  if (order == ZORV_ENDIAN_LITTLE)
    return {zorv_get_le64, zorv_get_signed_le64, zorv_put_le64,
            zorv_get_le32, zorv_get_signed_le32, zorv_put_le32,
            zorv_get_le16, zorv_get_signed_le16, zorv_put_le16};
  return {zorv_get_be64, zorv_get_signed_be64, zorv_put_be64,
          zorv_get_be32, zorv_get_signed_be32, zorv_put_be32,
          zorv_get_be16, zorv_get_signed_be16, zorv_put_be16};
}

// Data and header orders are separate parameters because a target record has two sets of slots,
// the zorv_h_ ones being for headers. base_template passes the same order twice; a format with
// mixed orders would have to pass two values and set header_byteorder to match.
constexpr void set_swappers(zorv_target &t, zorv_endian data, zorv_endian header) {
  const swapper_set d = swappers_for(data);
  t.zorv_getx64 = d.get64;
  t.zorv_getx_signed_64 = d.get_signed64;
  t.zorv_putx64 = d.put64;
  t.zorv_getx32 = d.get32;
  t.zorv_getx_signed_32 = d.get_signed32;
  t.zorv_putx32 = d.put32;
  t.zorv_getx16 = d.get16;
  t.zorv_getx_signed_16 = d.get_signed16;
  t.zorv_putx16 = d.put16;
  const swapper_set h = swappers_for(header);
  t.zorv_h_getx64 = h.get64;
  t.zorv_h_getx_signed_64 = h.get_signed64;
  t.zorv_h_putx64 = h.put64;
  t.zorv_h_getx32 = h.get32;
  t.zorv_h_getx_signed_32 = h.get_signed32;
  t.zorv_h_putx32 = h.put32;
  t.zorv_h_getx16 = h.get16;
  t.zorv_h_getx_signed_16 = h.get_signed16;
  t.zorv_h_putx16 = h.put16;
}

// The templates fill this with positional braces, so a new member belongs at the end, or every
// brace list has to change with it. Two neighbouring members of integer type can be swapped
// without an error from the compiler.
struct target_properties {
  const char *name;
  zorv_flavour flavour;
  zorv_endian byteorder; // data and headers alike
  flagword object_flags;
  flagword section_flags;
  char ar_pad_char;
  // Longest member name that fits the archive header field: 15 for the targets whose padding is
  // '/', and 16 for those padded with a space. With '/' one of the 16 characters of the field goes
  // to the terminator.
  uint8_t ar_max_namelen;
  // Values in use are 0 for PE, the text formats and "verilog", 1 for RISC-V ELF, 2 for generic
  // ELF and 255 for "binary" and plugin.
  uint8_t match_priority;
};

// The slots every target starts from: the library's generic operations where
// every format uses them, and the failing defaults elsewhere.
constexpr zorv_target base_template(const target_properties &p) {
  // Value-initialisation zeroes the whole record, so a slot added to zorv_target and not assigned
  // below is null and would crash when called. Give a new slot a default here before a template
  // relies on it.
  zorv_target t{};
  t.name = p.name;
  t.flavour = p.flavour;
  t.byteorder = p.byteorder;
  t.header_byteorder = p.byteorder;
  t.object_flags = p.object_flags;
  t.section_flags = p.section_flags;
  // No template changes this, so the sixteen targets have no prefix on symbol names.
  // _zorv_generic_is_local_label_name reads it and therefore takes '.' as the local-label prefix
  // for them.
  t.symbol_leading_char = 0;
  t.ar_pad_char = p.ar_pad_char;
  t.ar_max_namelen = p.ar_max_namelen;
  t.match_priority = p.match_priority;
  t.keep_unused_section_symbols = true;
  set_swappers(t, p.byteorder, p.byteorder);

  // Covers each file format index, the unknown one included, so a lookup by format finds a
  // callable function. The templates then overwrite just the object, archive or core entries they
  // support, which is why base_template has to run first.
  for (unsigned f = 0; f < zorv_type_end; ++f) {
    t.check_format[f] = _zorv_wrong_format;
    // The same name goes into slots of different signatures, here one that returns bool and
    // further down ones that return pointers, integers or nothing, so it has to convert to the
    // type of the slot it is assigned to.
    t.set_format[f] = _zorv_invalid_operation_null;
    t.write_contents[f] = _zorv_invalid_operation_null;
  }

  // Generic family.
  t.close_and_cleanup = _zorv_archive_close_and_cleanup;
  t.free_cached_info = _zorv_free_cached_info;
  t.new_section_hook = _zorv_generic_new_section_hook;
  t.get_section_contents = _zorv_generic_get_section_contents;

  // Copy family.
  t.copy_private_file_data = _zorv_generic_copy_private_file_data;
  t.merge_private_file_data = _zorv_generic_merge_private_file_data;
  t.init_private_section_data = _zorv_generic_init_private_section_data;
  t.copy_private_section_data = _zorv_generic_copy_private_section_data;
  t.copy_private_symbol_data = _zorv_generic_copy_private_symbol_data;
  // Header data shares the function for file data: both slots take an input and an output file,
  // and both need just a successful no-op.
  t.copy_private_header_data = _zorv_generic_copy_private_file_data;
  t.set_private_flags = _zorv_generic_set_private_flags;
  t.print_private_file_data = _zorv_generic_print_private_file_data;

  // Core family.
  t.core_file_failing_command = _zorv_no_core_file_failing_command;
  t.core_file_failing_signal = _zorv_no_core_file_failing_signal;
  t.core_file_matches_executable = _zorv_no_core_file_matches_executable;
  t.core_file_pid = _zorv_no_core_file_pid;

  // Archive family.
  t.read_archive_map = _zorv_invalid_operation_null;
  t.read_extended_name_table = _zorv_invalid_operation_null;
  t.build_extended_name_table = _zorv_invalid_operation_null;
  t.truncate_member_name = _zorv_invalid_operation_null;
  t.write_archive_map = _zorv_invalid_operation_null;
  t.read_member_header = _zorv_invalid_operation_null;
  t.write_member_header = _zorv_invalid_operation_null;
  t.open_next_member = _zorv_invalid_operation_null;
  t.member_at_index = _zorv_invalid_operation_null;
  t.stat_member = _zorv_generic_stat_member;
  t.update_map_timestamp = _zorv_generic_update_map_timestamp;

  // Symbol family.
  t.symtab_upper_bound = _zorv_no_dynamic_upper_bound;
  t.canonicalize_symtab = _zorv_no_dynamic_upper_bound;
  t.make_empty_symbol = _zorv_generic_make_empty_symbol;
  t.print_symbol = _zorv_no_symbols_print_symbol;
  t.get_symbol_info = _zorv_no_symbols_get_symbol_info;
  t.get_symbol_version_string = _zorv_invalid_operation_null;
  t.is_local_label_name = _zorv_generic_is_local_label_name;
  t.is_target_special_symbol = _zorv_generic_is_target_special_symbol;
  t.get_lineno = _zorv_invalid_operation_null;
  t.find_nearest_line = _zorv_invalid_operation_null;
  t.find_nearest_line_with_alt = _zorv_invalid_operation_null;
  t.find_line = _zorv_invalid_operation_null;
  t.find_inliner_info = _zorv_invalid_operation_null;
  t.make_debug_symbol = _zorv_invalid_operation_null;
  t.read_minisymbols = _zorv_generic_read_minisymbols;
  t.minisymbol_to_symbol = _zorv_generic_minisymbol_to_symbol;

  // Relocation family.
  t.reloc_upper_bound = _zorv_no_dynamic_upper_bound;
  t.canonicalize_reloc = _zorv_no_dynamic_upper_bound;
  t.set_reloc = _zorv_generic_set_reloc;
  // Looking up a relocation by type or by name fails unless a template installs its own. The
  // RISC-V template sets both slots, the generic ELF one sets the lookup by type.
  t.reloc_type_lookup = _zorv_invalid_operation_null;
  t.reloc_name_lookup = _zorv_invalid_operation_null;

  // Write family.
  t.set_arch_mach = zorv_default_set_arch_mach;
  t.set_section_contents = _zorv_generic_set_section_contents;

  // Link family.
  t.sizeof_headers = _zorv_invalid_operation_null;
  // The link slots start as a mix: operations that make sense for a format without link support
  // get the generic version, while those that would produce output or alter symbols fail until a
  // template chooses a linker.
  t.get_relocated_section_contents = zorv_generic_get_relocated_section_contents;
  t.relax_section = _zorv_generic_relax_section;
  t.link_hash_table_create = _zorv_generic_link_hash_table_create;
  t.link_add_symbols = _zorv_generic_link_add_symbols;
  t.link_just_syms = _zorv_generic_link_just_syms;
  t.copy_link_hash_symbol_type = _zorv_generic_copy_link_hash_symbol_type;
  // A failing final link is the starting point on purpose of the later choice: the templates
  // install either the ELF linker's or the generic one. "verilog" is the one target that ends up
  // with this failing value again.
  t.final_link = _zorv_invalid_operation_false;
  t.link_split_section = _zorv_generic_link_split_section;
  t.link_check_relocs = _zorv_invalid_operation_null;
  t.gc_sections = _zorv_generic_gc_sections;
  t.lookup_section_flags = _zorv_generic_lookup_section_flags;
  t.merge_sections = _zorv_generic_merge_sections;
  t.is_group_section = _zorv_generic_is_group_section;
  t.group_name = _zorv_generic_group_name;
  t.discard_group = _zorv_generic_discard_group;
  // Duplicate-section handling has no default that fits both ELF and the flat formats, so each
  // template group chooses its own function.
  t.section_already_linked = _zorv_invalid_operation_null;
  t.define_common_symbol = _zorv_generic_define_common_symbol;
  t.link_hide_symbol = _zorv_invalid_operation_null;
  t.define_start_stop = _zorv_invalid_operation_null;

  // Dynamic family.
  t.dynamic_symtab_upper_bound = _zorv_no_dynamic_upper_bound;
  // Unlike its neighbours this one returns 0 and stores nothing. The bound slot above it is the
  // one that reports the missing dynamic symbols, so a caller that asks for the size first stops
  // there.
  t.canonicalize_dynamic_symtab = _zorv_no_symbols_canonicalize_symtab;
  t.get_synthetic_symtab = _zorv_no_dynamic_upper_bound;
  t.dynamic_reloc_upper_bound = _zorv_no_dynamic_upper_bound;
  t.canonicalize_dynamic_reloc = _zorv_no_dynamic_upper_bound;

  // Set for the ELF targets alone, by elf_template. A caller that wants the other byte order has
  // to accept null for the remaining formats.
  t.opposite_endian_target = nullptr;
  t.backend_data = nullptr;
  return t;
}

// The final link and the link operations of the targets that link through
// the generic linker and are not ELF.
constexpr void set_generic_final_link(zorv_target &t) {
  // These four are slots that base_template leaves failing. "verilog" puts failing or empty
  // versions back after this has run through flat_template, so the call must come before such
  // overrides.
  t.final_link = _zorv_generic_final_link;
  t.define_start_stop = _zorv_generic_define_start_stop;
  t.link_check_relocs = _zorv_generic_link_check_relocs;
  t.link_hide_symbol = _zorv_generic_link_hide_symbol;
}

// The archive operations of the targets that read and write archives (ELF,
// PE and plugin): System V maps and long names, names kept whole.
constexpr void set_archive_operations(zorv_target &t) {
  // Touches just the archive entry of the three format arrays, so it can run before or after the
  // object and core entries are set. It does have to follow base_template, which would reset them.
  t.check_format[zorv_archive] = _zorv_archive_check_format;
  t.set_format[zorv_archive] = _zorv_archive_set_format;
  t.write_contents[zorv_archive] = _zorv_archive_write_contents;
  t.read_archive_map = _zorv_archive_read_map;
  t.read_extended_name_table = _zorv_archive_read_extended_names;
  t.build_extended_name_table = _zorv_build_sysv_extended_names;
  t.truncate_member_name = zorv_dont_truncate_arname;
  t.write_archive_map = _zorv_write_sysv_map;
  t.read_member_header = _zorv_archive_read_member_header;
  t.write_member_header = _zorv_archive_write_member_header;
  t.open_next_member = _zorv_archive_open_next_member;
  t.member_at_index = _zorv_archive_member_at_index;
}

// The operations every ELF target takes from the generic ELF module: symbols,
// relocations, line numbers, header size, contents, private-data copies and
// cleanup.
constexpr void set_elf_target_operations(zorv_target &t) {
  // The matching check_format and set_format entries are not set here: recognition depends on the
  // word size, and the function that creates the private data depends on the back end.
  t.write_contents[zorv_object] = _zorv_elf_write_object_contents;
  t.write_contents[zorv_core] = _zorv_elf_write_core_contents;
  t.free_cached_info = _zorv_elf_free_cached_info;

  t.copy_private_file_data = _zorv_elf_copy_private_file_data;
  t.init_private_section_data = _zorv_elf_init_private_section_data;
  t.copy_private_section_data = _zorv_elf_copy_private_section_data;
  t.copy_private_symbol_data = _zorv_elf_copy_private_symbol_data;
  t.copy_private_header_data = _zorv_elf_copy_private_header_data;
  t.print_private_file_data = _zorv_elf_print_private_file_data;

  t.symtab_upper_bound = _zorv_elf_symtab_upper_bound;
  t.canonicalize_symtab = _zorv_elf_canonicalize_symtab;
  t.make_empty_symbol = _zorv_elf_make_empty_symbol;
  t.print_symbol = zorv_elf_print_symbol;
  t.get_symbol_info = _zorv_elf_get_symbol_info;
  t.get_symbol_version_string = zorv_elf_symbol_version_string;
  t.is_local_label_name = _zorv_elf_is_local_label_name;
  t.get_lineno = _zorv_elf_get_lineno;
  t.find_nearest_line = _zorv_elf_find_nearest_line;
  t.find_nearest_line_with_alt = _zorv_elf_find_nearest_line_with_alt;
  t.find_line = _zorv_elf_find_line;
  t.find_inliner_info = _zorv_elf_find_inliner_info;

  t.reloc_upper_bound = _zorv_elf_reloc_upper_bound;
  t.canonicalize_reloc = _zorv_elf_canonicalize_reloc;

  t.set_arch_mach = _zorv_elf_set_arch_mach;
  t.set_section_contents = _zorv_elf_set_section_contents;

  t.sizeof_headers = _zorv_elf_sizeof_headers;

  t.dynamic_symtab_upper_bound = _zorv_elf_dynamic_symtab_upper_bound;
  t.canonicalize_dynamic_symtab = _zorv_elf_canonicalize_dynamic_symtab;
  t.get_synthetic_symtab = _zorv_elf_get_synthetic_symtab;
  t.dynamic_reloc_upper_bound = _zorv_elf_dynamic_reloc_upper_bound;
  t.canonicalize_dynamic_reloc = _zorv_elf_canonicalize_dynamic_reloc;

  t.core_file_failing_command = _zorv_elf_core_file_failing_command;
  t.core_file_failing_signal = _zorv_elf_core_file_failing_signal;
  t.core_file_pid = _zorv_elf_core_file_pid;
  t.is_group_section = _zorv_elf_is_group_section;
  t.group_name = zorv_elf_group_name;

  // The RISC-V targets keep this symbol reader. generic_elf_template replaces it afterwards, so
  // this function has to run before that assignment.
  t.link_add_symbols = zorv_elf_link_add_symbols;
  t.link_check_relocs = _zorv_elf_link_check_relocs;
  t.merge_sections = _zorv_elf_merge_sections;
  t.lookup_section_flags = zorv_elf_lookup_section_flags;
  t.section_already_linked = _zorv_elf_section_already_linked;
}

// ELF, both word sizes and byte orders. The generic ELF module fills the
// object, core, symbol, line-number, relocation-reading, write and dynamic
// slots; the ELF linker the link slots it owns; archives come from the
// archive code.
constexpr zorv_target elf_template(const char *name, zorv_endian order, uint8_t priority,
                                   const zorv_target *opposite) {
  // The brace list follows the member order of target_properties: name, flavour, byte order,
  // object flags, section flags, archive padding, longest archive name, priority.
  zorv_target t =
      base_template({name, zorv_target_elf_flavour, order, 0xcec1ff, 0x3c1a13f, '/', 15, priority});
  // Just the address is stored, so two records can name each other although one of them is defined
  // later than the other.
  t.opposite_endian_target = opposite;
  // Replaces the generic version, which reports success without removing anything, for the RISC-V
  // and the generic ELF targets alike.
  t.gc_sections = zorv_elf_gc_sections;
  set_elf_target_operations(t);
  set_archive_operations(t);
  return t;
}

// The ELF reader's operations for one class, with the class's back-end record.
constexpr void set_elf_reader_operations(zorv_target &t, zorv_cleanup (*object_p)(zorv *),
                                         const elf_backend_data *backend) {
  t.check_format[zorv_object] = object_p;
  // The word size is taken from which recogniser was passed, so the object and core functions
  // cannot disagree. With zorv_elf64_object_p the 64-bit core functions are installed; any other
  // pointer selects the 32-bit ones, so a wrapper around the 64-bit recogniser would pick the
  // wrong pair.
  bool elf64 = object_p == zorv_elf64_object_p;
  t.check_format[zorv_core] = elf64 ? zorv_elf64_core_file_p : zorv_elf32_core_file_p;
  t.core_file_matches_executable =
      elf64 ? zorv_elf64_core_file_matches_executable_p : zorv_elf32_core_file_matches_executable_p;
  t.new_section_hook = _zorv_elf_new_section_hook;
  // The recogniser and the back-end record arrive as separate arguments and nothing here compares
  // them. Pass both for the same word size, as the records below do.
  t.backend_data = backend;
}

// The RISC-V ELF targets: the four differ only in name, byte order and the
// back-end record of their word size. The RISC-V back end supplies the
// per-file data, the special-symbol test, the relocation lookups, the link
// hash table, the merge of attributes and header flags, and relaxation here.
constexpr zorv_target riscv_elf_template(const char *name, zorv_endian order,
                                         const zorv_target *opposite,
                                         zorv_cleanup (*object_p)(zorv *),
                                         const elf_backend_data *backend) {
  // Priority 1, where the generic ELF targets get 2. Both groups use the same recogniser for a
  // word size, so the back-end record and this number have to set them apart when one file is
  // tried against both.
  zorv_target t = elf_template(name, order, 1, opposite);
  set_elf_reader_operations(t, object_p, backend);
  // Objects get RISC-V private data, while core files use the same creator as the generic ELF
  // targets. base_template left both entries failing, and a file could not be opened for output
  // without the object one.
  t.set_format[zorv_object] = riscv_elf_mkobject;
  t.set_format[zorv_core] = zorv_elf_make_core_file;
  t.is_target_special_symbol = riscv_elf_is_target_special_symbol;
  t.reloc_type_lookup = riscv_reloc_type_lookup;
  t.reloc_name_lookup = riscv_reloc_name_lookup;
  t.link_hash_table_create = riscv_elf_link_hash_table_create;
  t.merge_private_file_data = riscv_elf_merge_private_file_data;
  t.relax_section = _zorv_riscv_relax_section;
  // The ELF final link goes together with the hash table installed above and the symbol reader
  // from set_elf_target_operations. Replacing one of the three with a generic function would mix
  // two linkers' data.
  t.final_link = zorv_elf_final_link;
  t.link_hide_symbol = _zorv_elf_link_hide_symbol;
  t.copy_link_hash_symbol_type = _zorv_elf_copy_link_hash_symbol_type;
  // __start_/__stop_ symbols: the C library finds its exit-time stdio flush
  // through them.
  t.define_start_stop = zorv_elf_define_start_stop;
  return t;
}

// The generic ELF targets link through the library's generic linker.
constexpr zorv_target generic_elf_template(const char *name, zorv_endian order,
                                           const zorv_target *opposite,
                                           zorv_cleanup (*object_p)(zorv *),
                                           const elf_backend_data *backend) {
  zorv_target t = elf_template(name, order, 2, opposite);
  set_elf_reader_operations(t, object_p, backend);
  // Here the private data comes from the generic ELF creator instead of a back end's. The name
  // lookup for relocations keeps its failing default, as just the lookup by type is set below.
  t.set_format[zorv_object] = zorv_elf_make_object;
  t.set_format[zorv_core] = zorv_elf_make_core_file;
  t.reloc_type_lookup = zorv_default_reloc_type_lookup;
  // Symbols through the ELF linker, but no input with relocations.
  t.link_add_symbols = _zorv_elf_generic_add_symbols;
  // set_generic_final_link is not used, because it would also replace the ELF link_check_relocs
  // that elf_template installed. Its final_link and define_start_stop are therefore set one by
  // one.
  t.final_link = _zorv_generic_final_link;
  t.define_start_stop = _zorv_generic_define_start_stop;
  return t;
}

// PE images for RISC-V; the PE format fills its own object slots.
constexpr zorv_target pe_template() {
  // The object and section flag masks differ from those of ELF, and the priority is 0. The name
  // has two dashes, which matters to zorv_get_target_info: it cuts the name at them when it looks
  // for an architecture.
  zorv_target t = base_template({"pei-riscv64-little", zorv_target_coff_flavour, ZORV_ENDIAN_LITTLE,
                                 0xc1bf, 0xea13f, '/', 15, 0});
  set_archive_operations(t);
  set_generic_final_link(t);
  // One recogniser serves objects and core files. Creating and writing are installed for objects
  // alone, so set_format and write_contents for a core file still fail.
  t.check_format[zorv_object] = pe_recognise_image;
  t.check_format[zorv_core] = pe_recognise_image;
  t.set_format[zorv_object] = pei_make_private_data;
  t.write_contents[zorv_object] = pei_write_contents;
  t.free_cached_info = coff_free_cached_info;
  t.new_section_hook = pei_new_section;
  t.copy_private_file_data = pei_copy_private_file_data;
  t.copy_private_section_data = pei_copy_private_section_data;
  t.print_private_file_data = pei_print_private_file_data;
  t.symtab_upper_bound = coff_symtab_upper_bound;
  t.canonicalize_symtab = coff_canonicalize_symtab;
  t.make_empty_symbol = coff_make_empty_symbol;
  t.print_symbol = coff_print_symbol;
  t.get_symbol_info = coff_get_symbol_info;
  t.is_local_label_name = coff_is_local_label_name;
  t.get_lineno = coff_get_lineno;
  t.make_debug_symbol = coff_make_debug_symbol;
  t.find_nearest_line = coff_find_nearest_line;
  t.find_inliner_info = coff_find_inliner_info;
  t.find_nearest_line_with_alt = _zorv_invalid_operation_null;
  t.find_line = _zorv_invalid_operation_null;
  t.reloc_upper_bound = coff_reloc_upper_bound;
  t.canonicalize_reloc = coff_canonicalize_reloc;
  t.set_arch_mach = pei_set_arch_mach;
  t.set_section_contents = pei_set_section_contents;
  t.sizeof_headers = pei_sizeof_headers;
  t.link_check_relocs = _zorv_generic_link_check_relocs;
  t.gc_sections = coff_gc_sections;
  t.group_name = coff_group_name;
  t.section_already_linked = coff_section_already_linked;
  t.keep_unused_section_symbols = true;
  // The ELF targets store an elf_backend_data pointer in this slot and PE stores its own record,
  // so code that uses backend_data has to know the target's flavour first.
  t.backend_data = &pei_riscv64_backend;
  return t;
}

// What the text formats ("srec", "symbolsrec", "tekhex", "ihex"), "binary"
// and "verilog" share: no archives, no core files, no relocations, no line
// numbers.
constexpr zorv_target flat_template(const target_properties &p) {
  zorv_target t = base_template(p);
  t.read_member_header = _zorv_no_archive_read_member_header;
  // The generic default reports success. Here the slot fails instead, since these targets have no
  // map whose timestamp could be updated.
  t.update_map_timestamp = _zorv_invalid_operation_null;
  // Writing side and reading side differ: these three succeed while doing nothing, whereas reading
  // a member header fails with an invalid operation.
  t.build_extended_name_table = no_archive_build_extended_name_table;
  t.truncate_member_name = no_archive_truncate_member_name;
  t.write_archive_map = no_archive_write_archive_map;
  // The three relocation slots belong together: the bound gives room for one pointer, the reader
  // stores a null there and returns 0, and the setter ignores what it is given. Replacing just one
  // of them could make the reader write past the caller's array.
  t.reloc_upper_bound = _zorv_no_relocs_upper_bound;
  t.canonicalize_reloc = _zorv_no_relocs_canonicalize;
  t.set_reloc = _zorv_no_relocs_set;
  // The flat formats can be the output of a generic link. verilog_template undoes this afterwards.
  set_generic_final_link(t);
  t.section_already_linked = _zorv_generic_section_already_linked;
  return t;
}

// The unknown byte order selects the big-endian swappers. Padding, name length and priority are
// the same for "srec", "symbolsrec", "tekhex" and "ihex", so they are fixed here and not passed
// in.
constexpr zorv_target text_template(const char *name, zorv_flavour flavour, flagword object_flags,
                                    flagword section_flags) {
  return flat_template(
      {name, flavour, ZORV_ENDIAN_UNKNOWN, object_flags, section_flags, ' ', 16, 0});
}

constexpr zorv_target ihex_template() {
  zorv_target t = text_template("ihex", zorv_target_ihex_flavour, 0, 0x103);
  // The bound is 0 and the reader stores nothing, not even a terminating null, so a caller may
  // pass an array without room. The two minisymbol slots are made to fail rather than run the
  // generic reader on a format without symbols.
  t.symtab_upper_bound = _zorv_no_symbols_upper_bound;
  t.canonicalize_symtab = _zorv_no_symbols_canonicalize_symtab;
  t.is_local_label_name = _zorv_no_symbols_is_local_label_name;
  t.read_minisymbols = _zorv_no_dynamic_upper_bound;
  t.minisymbol_to_symbol = _zorv_invalid_operation_null;
  t.check_format[zorv_object] = ihex_object_p;
  t.set_format[zorv_object] = ihex_mkobject;
  t.write_contents[zorv_object] = ihex_write_object_contents;
  // Contents go through the format's own function because the file holds text records: a section's
  // bytes do not lie in the file as they are and cannot be read by seeking to an offset.
  t.get_section_contents = ihex_get_section_contents;
  t.set_arch_mach = ihex_set_arch_mach;
  t.set_section_contents = ihex_set_section_contents;
  return t;
}

// "srec" and "symbolsrec" share everything but recognition and the symbol
// block their writer puts first.
constexpr zorv_target srec_template(const char *name, flagword object_flags,
                                    zorv_cleanup (*object_p)(zorv *), bool (*write)(zorv *)) {
  // object_p and write are the two slots that vary. object_flags varies as well: 0x2 for "srec"
  // and 0x12 for "symbolsrec", the latter being the value "tekhex" uses too.
  zorv_target t = text_template(name, zorv_target_srec_flavour, object_flags, 0x173);
  t.check_format[zorv_object] = object_p;
  t.set_format[zorv_object] = srec_mkobject;
  t.write_contents[zorv_object] = write;
  t.get_section_contents = srec_get_section_contents;
  t.symtab_upper_bound = srec_symtab_upper_bound;
  t.canonicalize_symtab = srec_canonicalize_symtab;
  t.print_symbol = srec_print_symbol;
  t.get_symbol_info = srec_get_symbol_info;
  t.set_arch_mach = srec_set_arch_mach;
  t.set_section_contents = srec_set_section_contents;
  t.sizeof_headers = srec_sizeof_headers;
  return t;
}

constexpr zorv_target tekhex_template() {
  zorv_target t = text_template("tekhex", zorv_target_tekhex_flavour, 0x12, 0x173);
  t.check_format[zorv_object] = tekhex_object_p;
  t.set_format[zorv_object] = tekhex_mkobject;
  t.write_contents[zorv_object] = tekhex_write_object_contents;
  t.get_section_contents = tekhex_get_section_contents;
  t.symtab_upper_bound = tekhex_symtab_upper_bound;
  t.canonicalize_symtab = tekhex_canonicalize_symtab;
  // One of the slots in which "tekhex" differs from "srec": it allocates symbols through its own
  // function, while "srec" keeps the generic one from base_template.
  t.make_empty_symbol = tekhex_make_empty_symbol;
  t.print_symbol = tekhex_print_symbol;
  t.get_symbol_info = tekhex_get_symbol_info;
  t.set_arch_mach = tekhex_set_arch_mach;
  t.set_section_contents = tekhex_set_section_contents;
  t.sizeof_headers = tekhex_sizeof_headers;
  return t;
}

constexpr zorv_target binary_template() {
  // Calls flat_template directly instead of text_template, because the latter fixes the priority
  // at 0 and this target needs 255.
  zorv_target t = flat_template(
      {"binary", zorv_target_unknown_flavour, ZORV_ENDIAN_UNKNOWN, 0x2, 0x173, ' ', 16, 255});
  t.check_format[zorv_object] = binary_object_p;
  t.set_format[zorv_object] = binary_mkobject;
  // The bytes of a raw binary file are written as the sections are set.
  t.write_contents[zorv_object] = binary_write_object_contents;
  t.get_section_contents = binary_get_section_contents;
  t.symtab_upper_bound = binary_symtab_upper_bound;
  t.canonicalize_symtab = binary_canonicalize_symtab;
  t.get_symbol_info = binary_get_symbol_info;
  // Since the bytes go out through this slot, section positions have to be settled before the
  // first call. set_arch_mach keeps the library default, as the format has nowhere to record an
  // architecture.
  t.set_section_contents = binary_set_section_contents;
  return t;
}

constexpr zorv_target verilog_template() {
  // check_format is not set for objects, so each attempt to recognise a file as "verilog" ends
  // with the wrong-format error. The target can be reached by name, for output.
  zorv_target t = flat_template(
      {"verilog", zorv_target_verilog_flavour, ZORV_ENDIAN_UNKNOWN, 0x2, 0x173, ' ', 16, 0});
  t.symtab_upper_bound = _zorv_no_symbols_upper_bound;
  t.canonicalize_symtab = _zorv_no_symbols_canonicalize_symtab;
  t.is_local_label_name = _zorv_no_symbols_is_local_label_name;
  t.read_minisymbols = _zorv_no_dynamic_upper_bound;
  t.minisymbol_to_symbol = _zorv_invalid_operation_null;
  // From here to define_start_stop the link slots that base_template and flat_template filled are
  // replaced. The assignments have to follow flat_template, which would otherwise put the generic
  // linker back.
  t.get_relocated_section_contents = _zorv_invalid_operation_null;
  t.sizeof_headers = verilog_sizeof_headers;
  t.relax_section = _zorv_invalid_operation_null;
  t.link_hash_table_create = _zorv_invalid_operation_null;
  // The function variant returns false with the invalid-operation error. It fits the slots that
  // take a file and the link information, the same shape as final_link, gc_sections and
  // merge_sections below.
  t.link_add_symbols = _zorv_invalid_operation_false;
  t.link_just_syms = verilog_link_just_syms;
  t.copy_link_hash_symbol_type = verilog_copy_link_hash_symbol_type;
  t.final_link = _zorv_invalid_operation_false;
  t.link_split_section = _zorv_invalid_operation_null;
  t.link_check_relocs = verilog_link_check_relocs;
  t.gc_sections = _zorv_invalid_operation_false;
  t.lookup_section_flags = _zorv_invalid_operation_null;
  t.merge_sections = _zorv_invalid_operation_false;
  t.is_group_section = _zorv_invalid_operation_null;
  t.group_name = _zorv_invalid_operation_null;
  t.discard_group = _zorv_invalid_operation_null;
  t.section_already_linked = _zorv_invalid_operation_null;
  t.define_common_symbol = _zorv_invalid_operation_null;
  t.link_hide_symbol = verilog_link_hide_symbol;
  t.define_start_stop = _zorv_invalid_operation_null;
  t.set_format[zorv_object] = verilog_mkobject;
  t.write_contents[zorv_object] = verilog_write_object_contents;
  t.set_arch_mach = verilog_set_arch_mach;
  t.set_section_contents = verilog_set_section_contents;
  return t;
}

// The compiler-plugin target reads intermediate-language objects through the
// loaded plugins and archives of them; it writes no objects.
constexpr zorv_target plugin_template() {
  // The byte order is little-endian although intermediate-language files may describe code for
  // another target, so zorv_get_target_info reports this target as not big-endian.
  zorv_target t = base_template(
      {"plugin", zorv_target_unknown_flavour, ZORV_ENDIAN_LITTLE, 0x1ff, 0x177, '/', 15, 255});
  t.core_file_matches_executable = _zorv_generic_core_file_matches_executable;
  set_archive_operations(t);
  // The matching set_format and write_contents entries for objects are left at their failing
  // defaults. Archives can be created and written because set_archive_operations fills its own
  // entries.
  t.check_format[zorv_object] = zorv_plugin_object_p;
  t.copy_private_file_data = zorv_plugin_copy_private_file_data;
  t.copy_private_section_data = zorv_plugin_copy_private_section_data;
  t.copy_private_symbol_data = zorv_plugin_copy_private_symbol_data;
  t.print_private_file_data = zorv_plugin_print_private_file_data;
  t.core_file_failing_command = zorv_plugin_core_file_failing_command;
  t.core_file_failing_signal = zorv_plugin_core_file_failing_signal;
  t.core_file_pid = zorv_plugin_core_file_pid;
  t.symtab_upper_bound = zorv_plugin_get_symtab_upper_bound;
  t.canonicalize_symtab = zorv_plugin_canonicalize_symtab;
  t.make_empty_symbol = zorv_plugin_make_empty_symbol;
  t.get_symbol_info = zorv_plugin_get_symbol_info;
  t.print_symbol = zorv_plugin_print_symbol;
  t.sizeof_headers = zorv_plugin_sizeof_headers;
  t.is_local_label_name = _zorv_no_symbols_is_local_label_name;
  // Intermediate-language objects show an empty relocation list instead of an error, so code that
  // walks the sections of such a file does not stop at this step.
  t.reloc_upper_bound = _zorv_no_relocs_upper_bound;
  t.canonicalize_reloc = _zorv_no_relocs_canonicalize;
  t.set_reloc = _zorv_no_relocs_set;
  set_generic_final_link(t);
  t.section_already_linked = _zorv_generic_section_already_linked;
  return t;
}

} // namespace

// ---------------------------------------------------------------------------
// The records

constinit const zorv_target riscv_elf64_vec =
    riscv_elf_template("elf64-littleriscv", ZORV_ENDIAN_LITTLE, &riscv_elf64_be_vec,
                       zorv_elf64_object_p, &riscv_elf64_backend);
// constinit makes the compiler reject a record that would need run-time initialisation. The
// records are therefore complete before any constructor in the program runs, and a lookup from
// such a constructor sees filled slots.
constinit const zorv_target riscv_elf32_vec =
    riscv_elf_template("elf32-littleriscv", ZORV_ENDIAN_LITTLE, &riscv_elf32_be_vec,
                       zorv_elf32_object_p, &riscv_elf32_backend);
// Opposites have to be mutual and of the same word size: this record names riscv_elf32_vec, which
// names this one. The recogniser and the back-end record are shared by the pair.
constinit const zorv_target riscv_elf32_be_vec = riscv_elf_template(
    "elf32-bigriscv", ZORV_ENDIAN_BIG, &riscv_elf32_vec, zorv_elf32_object_p, &riscv_elf32_backend);
constinit const zorv_target riscv_elf64_be_vec = riscv_elf_template(
    "elf64-bigriscv", ZORV_ENDIAN_BIG, &riscv_elf64_vec, zorv_elf64_object_p, &riscv_elf64_backend);
constinit const zorv_target riscv64_pei_vec = pe_template();
// The generic targets of one word size share a back-end record, so the byte order has to be read
// from the target and not from backend_data.
constinit const zorv_target elf64_le_vec =
    generic_elf_template("elf64-little", ZORV_ENDIAN_LITTLE, &elf64_be_vec,
                         zorv_elf64_object_p, &zorv_elf64_generic_backend);
constinit const zorv_target elf64_be_vec =
    generic_elf_template("elf64-big", ZORV_ENDIAN_BIG, &elf64_le_vec,
                         zorv_elf64_object_p, &zorv_elf64_generic_backend);
constinit const zorv_target elf32_le_vec =
    generic_elf_template("elf32-little", ZORV_ENDIAN_LITTLE, &elf32_be_vec,
                         zorv_elf32_object_p, &zorv_elf32_generic_backend);
constinit const zorv_target elf32_be_vec =
    generic_elf_template("elf32-big", ZORV_ENDIAN_BIG, &elf32_le_vec,
                         zorv_elf32_object_p, &zorv_elf32_generic_backend);
constinit const zorv_target srec_vec =
    srec_template("srec", 0x2, srec_object_p, srec_write_object_contents);
constinit const zorv_target symbolsrec_vec =
    srec_template("symbolsrec", 0x12, symbolsrec_object_p, symbolsrec_write_object_contents);
constinit const zorv_target verilog_vec = verilog_template();
constinit const zorv_target tekhex_vec = tekhex_template();
constinit const zorv_target binary_vec = binary_template();
constinit const zorv_target ihex_vec = ihex_template();
constinit const zorv_target plugin_vec = plugin_template();

// Order matters: the searches below return the first hit, and entry 0 is the fallback when no
// default is set. The bound leaves room for the closing null, so sixteen records need seventeen
// entries. If the count were raised without adding a record, the spare entry would be null and the
// list would still end correctly.
const zorv_target *const _zorv_target_vector[zorv_target_count + 1] = {
    &riscv_elf64_vec, &riscv_elf32_vec, &riscv_elf32_be_vec, &riscv_elf64_be_vec, &riscv64_pei_vec,
    &elf64_le_vec,    &elf64_be_vec,    &elf32_le_vec,       &elf32_be_vec,       &srec_vec,
    &symbolsrec_vec,  &verilog_vec,     &tekhex_vec,         &binary_vec,         &ihex_vec,
    &plugin_vec,      nullptr,
};

// ---------------------------------------------------------------------------
// The list in force and the default target

namespace {

// The pointer can be redirected while the records stay constant. Lookup, iteration and listing go
// through it, so a replaced list takes effect in all three at once. There is no lock around it or
// around default_vector.
const zorv_target *const *target_list = _zorv_target_vector;

// The default-vector list: the default target and the NULL end.
const zorv_target *default_vector[2] = {&riscv_elf64_vec, nullptr};

// An empty list, just the closing null: no further targets are associated with the default one.
const zorv_target *const associated_vector[1] = {nullptr};

// Configuration triplets; an entry without a target takes the next entry's.
struct triplet {
  // A shell-style pattern that is matched against the whole name given by the user, not against
  // target names.
  const char *pattern;
  // Null means that the search moves down the table to the next entry that has a target, so such
  // an entry must not be the last.
  const zorv_target *target;
};
// The first match wins, so the "be" patterns have to precede the wider ones.
// "riscv32be-unknown-elf" also matches "riscv32*-*-*" and would become little-endian if the two
// were swapped. Keep each entry without a target directly above the one it borrows from:
// "riscvbe-*-*" takes riscv_elf32_be_vec and "riscv-*-*" takes riscv_elf32_vec.
constexpr triplet triplets[] = {
    {"riscvbe-*-*", nullptr},
    {"riscv32be*-*-*", &riscv_elf32_be_vec},
    {"riscv-*-*", nullptr},
    {"riscv32*-*-*", &riscv_elf32_vec},
    {"riscv64be*-*-*", &riscv_elf64_be_vec},
    {"riscv64*-*-*", &riscv_elf64_vec},
};

} // namespace

// Gives out the list itself, not a copy: callers walk it to the null and must not free it.
const zorv_target *const *_zorv_target_list() {
  return target_list;
}

// Can be null after the testing setter was given a null default. zorv_find_target copes with that
// by taking the first entry of the list.
const zorv_target *_zorv_default_target() {
  return default_vector[0];
}

const zorv_target *const *_zorv_associated_target_list() {
  return associated_vector;
}

void _zorv_set_target_list_for_testing(const zorv_target *const *list,
                                       const zorv_target *default_target) {
  // A null list restores both the built-in list and the built-in default, and default_target is
  // ignored. Tests should end with this call, because the replaced state is global and outlives
  // them.
  if (list == nullptr) {
    target_list = _zorv_target_vector;
    default_vector[0] = &riscv_elf64_vec;
  } else {
    // The array is not copied. It must end with a null and stay alive until the list is replaced
    // again.
    target_list = list;
    default_vector[0] = default_target;
  }
}

// ---------------------------------------------------------------------------
// Selection

const zorv_target *_zorv_lookup_target(const char *name) {
  // Exact target names come before triplets, and the comparison is case-sensitive. name is passed
  // straight to strcmp and so must not be null.
  for (const zorv_target *const *t = target_list; *t != nullptr; ++t)
    if (std::strcmp(name, (*t)->name) == 0) return *t;

  // The triplets refer to the built-in records and not to the list in force, so a triplet can
  // yield a target that a replaced list does not contain.
  constexpr size_t ntriplets = sizeof triplets / sizeof triplets[0];
  for (size_t i = 0; i < ntriplets; ++i) {
    // A result of 0 means that the pattern matched.
    if (util::fnmatch(triplets[i].pattern, name, 0) != 0) continue;
    // Starting at i lets an entry with a target return its own. For "riscv-unknown-elf" the match
    // is at index 2, which has none, and index 3 supplies riscv_elf32_vec.
    for (size_t j = i; j < ntriplets; ++j)
      if (triplets[j].target != nullptr) return triplets[j].target;
    // Reached when no entry from the match to the end has a target. Later patterns are not tried,
    // and the name counts as unknown.
    break;
  }

  zorv_set_error(zorv_error_invalid_target);
  return nullptr;
}

// An explicit name wins over the environment variable, which is read just when name is null. An
// explicit "default" therefore bypasses the variable and selects the default target.
const zorv_target *zorv_find_target(const char *name, zorv *zfile) {
  const char *targname = name != nullptr ? name : std::getenv("VEMOTARGET");

  if (targname != nullptr && std::strcmp(targname, "default") != 0) {
    // Cleared before the lookup, so after an unknown name the file is marked as not defaulted
    // while its old target stays in place. A caller has to check the result before using
    // zfile->target.
    if (zfile != nullptr) zfile->target_defaulted = 0;
    const zorv_target *target = _zorv_lookup_target(targname);
    if (target != nullptr && zfile != nullptr) zfile->target = target;
    return target;
  }

  // The fallback to the first list entry matters when the default was set to null. The result is
  // null if the list is empty too, and this path sets no error.
  const zorv_target *target = default_vector[0] != nullptr ? default_vector[0] : target_list[0];
  if (zfile != nullptr) {
    zfile->target = target;
    // Records that the target was not asked for by name, which lets later code tell a default from
    // an explicit choice.
    zfile->target_defaulted = 1;
  }
  return target;
}

bool zorv_set_default_target(const char *name) {
  // Saves the search when nothing would change, and also accepts the current default when it is
  // not in the list in force. "default" has no special meaning here, unlike in zorv_find_target.
  if (default_vector[0] != nullptr && std::strcmp(name, default_vector[0]->name) == 0) return true;
  const zorv_target *target = _zorv_lookup_target(name);
  // The old default stays in force after a failed lookup, and _zorv_lookup_target has already set
  // the error.
  if (target == nullptr) return false;
  // Just the first entry changes; the null after it must remain as the end of the default-vector
  // list. Triplets work as well, so "riscv64-unknown-elf" makes riscv_elf64_vec the default.
  default_vector[0] = target;
  return true;
}

const char **zorv_target_list() {
  size_t count = 0;
  while (target_list[count] != nullptr)
    ++count;
  // One extra entry holds the closing null, so the built-in list takes seventeen pointers. The
  // caller owns the array but not the strings, which belong to the target records.
  auto names = static_cast<const char **>(zorv_malloc((count + 1) * sizeof(const char *)));
  if (names == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i)
    names[i] = target_list[i]->name;
  names[count] = nullptr;
  return names;
}

// A non-zero result from predicate ends the walk and returns that target. Null means that none was
// accepted, and no error is set for it. arg is handed through untouched.
const zorv_target *zorv_iterate_over_targets(int (*predicate)(const zorv_target *, void *),
                                             void *arg) {
  for (const zorv_target *const *t = target_list; *t != nullptr; ++t)
    if (predicate(*t, arg)) return *t;
  return nullptr;
}

const char *zorv_flavour_name(zorv_flavour flavour) {
  // Indexed by the numeric value of zorv_flavour, so the order here has to follow the enumeration.
  // A flavour inserted in the middle of it needs its name at the same position.
  static constexpr const char *names[] = {
      "unknown file format",
      "a.out",
      "COFF",
      "ECOFF",
      "XCOFF",
      "ELF",
      "Tekhex",
      "Srec",
      "Verilog",
      "Ihex",
      "SOM",
      "MSDOS",
      "Evax",
      "mmo",
      "MACH_O",
      "PEF",
      "PEF_XLIB",
      "SYM",
  };
  // The table has 18 names, so 17 is the last valid index. The check catches a flavour that was
  // added to the enumeration without a name.
  if (flavour >= sizeof names / sizeof names[0]) ZORV_FAIL();
  return names[flavour];
}

namespace {

// Whether `text` (of length `len`) ends the printable name `name` and either
// starts it or follows a ':' in it.
bool printable_name_ends_with(const char *name, const char *text, size_t len) {
  size_t nlen = std::strlen(name);
  // The length test has to come first: with len greater than nlen the start of the comparison
  // would lie before the string.
  if (len > nlen || std::memcmp(name + nlen - len, text, len) != 0) return false;
  // Equal lengths are handled first, since nlen - len - 1 would wrap around for them. For
  // "riscv:rv64" and "rv64" the index is 10 - 4 - 1 = 5, the ':', so the name is accepted; "xrv64"
  // with the same text is not.
  return len == nlen || name[nlen - len - 1] == ':';
}

} // namespace

bool zorv_get_target_info(const char *name, zorv *zfile, bool *is_bigendian, char *leading_char,
                          const char **def_target_arch) {
  // Each output is optional and gets a neutral value before the lookup, so a caller that passes an
  // unknown name does not read stale data.
  if (is_bigendian != nullptr) *is_bigendian = false;
  if (leading_char != nullptr) *leading_char = 0;
  if (def_target_arch != nullptr) *def_target_arch = nullptr;

  // Also updates zfile when one is given: its target and defaulted mark change as in a direct call
  // of zorv_find_target.
  const zorv_target *target = zorv_find_target(name, zfile);
  if (target == nullptr) return false;
  // An unknown byte order gives false, although the swappers of such a target are the big-endian
  // ones.
  if (is_bigendian != nullptr) *is_bigendian = target->byteorder == ZORV_ENDIAN_BIG;
  if (leading_char != nullptr) *leading_char = target->symbol_leading_char;

  if (def_target_arch != nullptr) {
    const char *dash = std::strchr(target->name, '-');
    // Names without a dash, such as "srec" or "binary", carry no architecture, and the output
    // stays null.
    if (dash != nullptr) {
      const char *part = dash + 1;
      // Shortening works by lowering len; the string itself is not changed or copied. For
      // "pei-riscv64-little" the first pass tries "riscv64-little" with length 14, the second
      // "riscv64" with length 7. "elf64-littleriscv" gets a single pass.
      size_t len = std::strlen(part);
      // The whole part after the first '-', then shorter and shorter
      // prefixes of it cut at each '-' from the right.
      while (len > 0 && *def_target_arch == nullptr) {
        // The outer list ends with a null, and each of its entries heads a chain linked through
        // next. The first match in that order is taken, so the order of the architecture records
        // decides between several candidates.
        for (const zorv_arch_info *const *family = _zorv_archures_list; *family != nullptr;
             ++family) {
          for (const zorv_arch_info *a = *family; a != nullptr; a = a->next)
            if (printable_name_ends_with(a->printable_name, part, len)) {
              *def_target_arch = a->printable_name;
              break;
            }
          // The inner break leaves one chain only; this one leaves the list of families. The while
          // condition then ends the search.
          if (*def_target_arch != nullptr) break;
        }
        // Moves back to the last '-' within the current prefix, or to 0 if there is none. For
        // "riscv64-little" len goes from 14 to 8, and dropping the dash makes it 7.
        while (len > 0 && part[len - 1] != '-')
          --len;
        // Without the test a len of 0 would wrap around and the loop would go on reading far
        // outside the string.
        if (len > 0) --len; // drop the '-' itself
      }
    }
  }
  // Finding no architecture is not a failure: the function returns true and def_target_arch stays
  // null, so callers have to test it separately.
  return true;
}

// Compares addresses, so a copy of the record or another target named "plugin" does not count.
bool zorv_plugin_target_p(const zorv_target *target) {
  return target == &plugin_vec;
}

// ---------------------------------------------------------------------------
// Default operations

void *_zorv_no_archive_read_member_header(zorv *) {
  zorv_set_error(zorv_error_invalid_operation);
  return nullptr;
}

bool _zorv_invalid_operation_false(zorv *, zorv_link_info *) {
  zorv_set_error(zorv_error_invalid_operation);
  return false;
}

// Null means that the file was not recognised. The specific error lets format recognition tell
// "not this format" from a real failure such as a read error.
zorv_cleanup _zorv_wrong_format(zorv *) {
  zorv_set_error(zorv_error_wrong_format);
  return nullptr;
}

bool _zorv_generic_update_map_timestamp(zorv *) {
  return true;
}

// Accepts each input as compatible, since a format without private data has nothing that could
// conflict.
bool _zorv_generic_merge_private_file_data(zorv *, zorv_link_info *) {
  return true;
}

bool _zorv_generic_copy_private_file_data(zorv *, zorv *) {
  return true;
}

// The flags are dropped without a message, so success here does not mean that they reached the
// file.
bool _zorv_generic_set_private_flags(zorv *, flagword) {
  return true;
}

bool _zorv_generic_copy_private_section_data(zorv *, asection *, zorv *, asection *,
                                             zorv_link_info *) {
  return true;
}

bool _zorv_generic_print_private_file_data(zorv *, void *) {
  return true;
}

bool _zorv_generic_copy_private_symbol_data(zorv *, asymbol *, zorv *, asymbol *) {
  return true;
}

bool _zorv_generic_init_private_section_data(zorv *, asection *, zorv *, asection *,
                                             zorv_link_info *) {
  return true;
}

long _zorv_no_symbols_upper_bound(zorv *) {
  return 0;
}

// The array may have no room at all (the bound is 0): nothing is stored.
long _zorv_no_symbols_canonicalize_symtab(zorv *, asymbol **) {
  return 0;
}

void _zorv_no_symbols_print_symbol(zorv *, void *, asymbol *, zorv_print_symbol_type) {}

// The info structure is left untouched, so a caller must initialise it before the call.
void _zorv_no_symbols_get_symbol_info(zorv *, asymbol *, struct zorv_symbol_info *) {}

bool _zorv_no_symbols_is_local_label_name(zorv *, const char *) {
  return false;
}

// Needs zfile->target to be set. With a leading '_' the prefix is 'L', otherwise '.', so ".L1" is
// local and "main" is not. An empty name is not local, because its first character is the
// terminating zero.
bool _zorv_generic_is_local_label_name(zorv *zfile, const char *name) {
  char prefix = zfile->target->symbol_leading_char == '_' ? 'L' : '.';
  return name[0] == prefix;
}

bool _zorv_generic_is_target_special_symbol(zorv *, asymbol *) {
  return false;
}

long _zorv_no_relocs_upper_bound(zorv *, asection *) {
  // Room for one pointer, 8 bytes on a 64-bit host, because _zorv_no_relocs_canonicalize stores a
  // null there. The symbol counterpart returns 0 and stores nothing, so the two conventions must
  // not be mixed.
  return sizeof(arelent *);
}

long _zorv_no_relocs_canonicalize(zorv *, asection *, arelent **relocs, asymbol **) {
  *relocs = nullptr;
  return 0;
}

void _zorv_no_relocs_set(zorv *, asection *, arelent **, unsigned int) {}

char *_zorv_no_core_file_failing_command(zorv *) {
  zorv_set_error(zorv_error_invalid_operation);
  return nullptr;
}

// 0 is not proof that there was no signal: the error that is set tells a caller that the question
// does not apply. The same holds for the process id below.
int _zorv_no_core_file_failing_signal(zorv *) {
  zorv_set_error(zorv_error_invalid_operation);
  return 0;
}

int _zorv_no_core_file_pid(zorv *) {
  zorv_set_error(zorv_error_invalid_operation);
  return 0;
}

bool _zorv_no_core_file_matches_executable(zorv *, zorv *) {
  zorv_set_error(zorv_error_invalid_operation);
  return false;
}

// Does nothing, yet its address is not null. That matters where a null cleanup stands for failure,
// as in _zorv_wrong_format: a successful check with nothing to undo can return this one.
void _zorv_no_cleanup(zorv *) {}

void _zorv_empty_hook(zorv *) {}

// Clearing *again tells the caller that no further relaxation pass is needed, as the section was
// not changed. The options are checked here because a target without relaxation of its own still
// receives the request.
bool _zorv_generic_relax_section(zorv *, asection *, zorv_link_info *info, bool *again) {
  if (zorv_link_relocatable(info))
    info->callbacks->error_printf("%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}

bool _zorv_generic_gc_sections(zorv *, zorv_link_info *) {
  return true;
}

bool _zorv_generic_merge_sections(zorv *, zorv_link_info *) {
  return true;
}

// A null flaginfo means that the linker script asked for no flag filter, and the section is
// accepted. A non-null one cannot be honoured, so it is reported and refused rather than ignored,
// which would let unwanted sections in.
bool _zorv_generic_lookup_section_flags(zorv_link_info *, flag_info *flaginfo, asection *) {
  if (flaginfo != nullptr) {
    _zorv_error_handler("INPUT_SECTION_FLAGS are not supported");
    return false;
  }
  return true;
}

bool _zorv_generic_is_group_section(zorv *, const asection *) {
  return false;
}

// Null stands for "belongs to no group", in line with _zorv_generic_is_group_section, which
// returns false.
const char *_zorv_generic_group_name(zorv *, const asection *) {
  return nullptr;
}

// Reports success because there are no groups to discard; the section is left as it is.
bool _zorv_generic_discard_group(zorv *, asection *) {
  return true;
}

// This and the two functions after it return the same zero in different types, because a slot
// needs a function of its exact signature. No error is set, so the zero counts as an answer.
int _zorv_zero_int(zorv *) {
  return 0;
}

long _zorv_zero_long(zorv *) {
  return 0;
}

uint64_t _zorv_zero_vma(zorv *) {
  return 0;
}

void _zorv_empty_hook2(zorv *, void *) {}
