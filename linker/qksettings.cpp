// The link editor's settings: the three global records and their defaults.
//
// Every default lives here, in one place, so that main, the option parser,
// the emulations and the tests agree on what an untouched link looks like.
// Settings that depend on the emulation (relro, separate code, the exec-stack
// and RWX-segment warnings) are left clear: the emulation's before-parse hook
// sets them.
#include "linker/qk.h"

#include <cstdlib>

zorv_link_info link_info;
qk_config_type config;
command_line_type command_line;
lang_input_flags input_flags;

void qk_settings_init(const zorv_link_callbacks *callbacks) {
  link_info = zorv_link_info{};
  config = qk_config_type{};
  command_line = command_line_type{};
  input_flags = lang_input_flags{};

  // The link-information record.
  link_info.strip_discarded = 1;
  link_info.keep_memory = 1;
  link_info.emit_hash = 1;
  link_info.combreloc = 1;
  link_info.allow_undefined_version = 1;
  link_info.path_separator = ':';
  link_info.disable_target_specific_optimizations = -1;
  link_info.callbacks = callbacks;
  link_info.input_zorvs_tail = &link_info.input_zorvs;
  link_info.init_function = "_init";
  link_info.fini_function = "_fini";
  link_info.relax_pass = 1;
  link_info.elf_reserved_1 = -1;
  link_info.dynamic_undefined_weak = -1;
  link_info.elf_reserved_2 = -1;
  link_info.spare_dynamic_tags = 5;
  link_info.elf_reserved_3 = -1;
  link_info.start_stop_visibility = 3; // protected
  link_info.max_cache_size = -1;

  // The configuration record.
  config.magic_demand_paged = true;
  config.make_executable = true;
  config.build_constructors = true;
  config.text_read_only = true;
  config.rpath_separator = ':';
  config.split_by_reloc = 0xffffffffu;
  config.split_by_file = -1;
  config.print_map_discarded = true;

  // The command-line record.
  command_line.warn_mismatch = true;
  command_line.warn_search_mismatch = true;
  command_line.check_section_addresses = -1;
  command_line.demangling = getenv("TROVEL_NO_DEMANGLE") == nullptr;
}
