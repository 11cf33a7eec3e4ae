// The link editor's settings.
//
// Three records carry every setting of a link: the link-information record
// (`struct zorv_link_info`, objfile/core/linker.h), which the object-file
// library reads during the whole link; the configuration record
// (`qk_config_type`), which says how the output is made and reported; and the
// command-line record (`command_line_type`), which keeps what only the front
// end reads. Each has one global instance, given its defaults by
// `qk_settings_init` before the options are parsed and then changed by the
// options, the emulation's hooks and the scripts.
//
// `input_flags` holds the attributes every new input-file statement copies
// (-Bdynamic, --as-needed, --whole-archive ...); --push-state and
// --pop-state save and restore it as a whole.
#pragma once

#include <cstdint>
#include <cstdio>

#include "objfile/core/linker.h"

// How orphan sections are treated (--orphan-handling).
enum orphan_handling_enum : int32_t {
  orphan_handling_place = 0,
  orphan_handling_discard = 1,
  orphan_handling_warn = 2,
  orphan_handling_error = 3,
};

// --sort-common.
enum sort_common_enum : int32_t {
  sort_common_none = 0,
  sort_common_ascending = 1,
  sort_common_descending = 2,
};

// -EB / -EL.
enum endian_enum : int32_t {
  ENDIAN_UNSET = 0,
  ENDIAN_BIG = 1,
  ENDIAN_LITTLE = 2,
};

// --compress-debug-sections; the values are the library's compression codes.
enum qk_compress_debug_enum : int32_t {
  qk_compress_none = 0,
  qk_compress_gnu_zlib = 2,
  qk_compress_gabi_zlib = 4,
  qk_compress_zstd = 8,
};

struct qk_config_type {
  bool magic_demand_paged; // the output is demand-paged
  bool make_executable;    // cleared by every error; false at the end deletes the output
  bool has_shared;         // the emulation supports shared libraries
  bool build_constructors; // build constructor sets and start/stop symbols
  bool warn_constructors;
  bool warn_common;
  bool warn_once;
  int32_t orphan_handling; // orphan_handling_enum
  bool warn_multiple_gp;
  bool warn_section_align;
  bool fatal_warnings;
  bool no_warnings;
  int32_t sort_common; // sort_common_enum
  bool text_read_only;
  bool stats;
  bool unique_orphan_sections;
  bool only_cmd_line_lib_dirs; // SEARCH_DIR in scripts is ignored
  bool sane_expr;
  bool separate_code_flag; // code and other sections never share a segment
  bool no_section_header;
  char rpath_separator;
  const char *map_filename; // "-" is standard output
  FILE *map_file;
  const char *dependency_file;
  uint32_t split_by_reloc; // relocations per output section; all ones is off
  int64_t split_by_file;   // bytes per output section; -1 is off
  uint64_t hash_table_size;
  bool plugin_save_temps; // also keeps the object-only temporary files
  bool emit_object_only;
  bool object_only_pass;
  bool print_map_discarded;
  bool print_map_locals;
  bool ctf_variables;
  bool ctf_share_duplicated;
  int32_t compress_debug; // qk_compress_debug_enum
};

struct command_line_type {
  bool force_common_definition; // allocate commons even in a relocatable link
  bool embedded_relocs;
  bool force_exe_suffix;
  bool cref;
  bool warn_mismatch;
  bool warn_search_mismatch;
  // -1 not given, 0 off, 1 on. Option parsing turns -1 into 0 for a
  // relocatable output; the address checks run while it is not 0.
  int8_t check_section_addresses;
  bool accept_unknown_input_arch;
  const char *out_implib_filename;
  bool print_output_format;
  bool print_memory_usage;
  bool force_group_allocation;
  int32_t endian; // endian_enum

  // The dynamic-section texts of the ELF emulation.
  const char *interpreter;        // --dynamic-linker
  const char *soname;             // -soname
  const char *rpath;              // -rpath, elements joined by rpath_separator
  const char *rpath_link;         // -rpath-link, likewise
  const char *filter_shlib;       // -F
  const char **auxiliary_filters; // -f, a NULL-terminated list of names

  const char *version_exports_section;
  const char *default_script; // -dT
  const char *section_ordering_file;
  bool demangling;
  const char *default_target; // the emulation's target, or VEMOTARGET
  bool verbose;
  bool section_ordering_parsing;
  bool version_printed;
  const char *error_handling_script;
};

// The attributes of an input-file statement; new statements copy those of
// `input_flags`. Bit numbers are fixed: --push-state saves the whole word.
struct lang_input_flags {
  uint16_t maybe_archive : 1;      // a -l name: try the archive forms
  uint16_t full_name_provided : 1; // -l:NAME
  uint16_t search_dirs : 1;        // look in the library search path
  uint16_t sysrooted : 1;          // found (or to be found) under the sysroot
  uint16_t just_syms : 1;          // -R: symbols only
  uint16_t dynamic : 1;            // shared libraries may be used (-Bdynamic)
  uint16_t copy_dt_needed : 1;     // --copy-dt-needed-entries
  uint16_t as_needed : 1;          // --as-needed
  uint16_t whole_archive : 1;      // --whole-archive
  uint16_t loaded : 1;             // symbols have been loaded
  uint16_t real : 1;               // a real input file, not a placeholder
  uint16_t missing_file : 1;       // the file could not be found
  uint16_t reload : 1;             // reloaded for a rescan
  uint16_t claimed : 1;            // claimed by a compiler plugin
  uint16_t claim_archive : 1;      // an archive member of it was claimed
  uint16_t lto_output : 1;         // made by a compiler plugin
};
static_assert(sizeof(lang_input_flags) == 2);

extern zorv_link_info link_info;
extern qk_config_type config;
extern command_line_type command_line;
extern lang_input_flags input_flags;

// Clears the three records and `input_flags` and gives them their defaults.
// `callbacks` becomes link_info.callbacks. `demangling` is on unless the
// environment variable TROVEL_NO_DEMANGLE is set. `default_target` stays NULL:
// main fills it once the emulation is chosen.
void qk_settings_init(const zorv_link_callbacks *callbacks);
