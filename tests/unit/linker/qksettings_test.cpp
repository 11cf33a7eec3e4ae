// The settings records: their defaults, and the bit places and field order
// that the object-file library and the option parser rely on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "linker/qk.h"

namespace {

const zorv_link_callbacks test_callbacks{};

struct setting_case {
  const char *name;
  int64_t actual;
  int64_t expected;
  template <typename A, typename E>
  setting_case(const char *n, A a, E e)
      : name(n), actual(static_cast<int64_t>(a)), expected(static_cast<int64_t>(e)) {}
};

// Puts garbage in every record so that a default the init forgets shows.
void scribble_settings() {
  memset(static_cast<void *>(&link_info), 0xa5, sizeof link_info);
  memset(static_cast<void *>(&config), 0xa5, sizeof config);
  memset(static_cast<void *>(&command_line), 0xa5, sizeof command_line);
  memset(static_cast<void *>(&input_flags), 0xa5, sizeof input_flags);
}

TEST(SettingsDefaults, LinkInformation) {
  scribble_settings();
  unsetenv("TROVEL_NO_DEMANGLE");
  qk_settings_init(&test_callbacks);
  const zorv_link_info &l = link_info;
  const setting_case cases[] = {
      {"output_type", l.output_type, 0},
      {"bind_symbolic", l.bind_symbolic, 0},
      {"export_dynamic", l.export_dynamic, 0},
      {"gc_sections", l.gc_sections, 0},
      {"strip_discarded", l.strip_discarded, 1},
      {"resolve_section_groups", l.resolve_section_groups, 0},
      {"strip", l.strip, 0},
      {"discard", l.discard, 0},
      {"unresolved_syms_in_objects", l.unresolved_syms_in_objects, 0},
      {"unresolved_syms_in_shared_libs", l.unresolved_syms_in_shared_libs, 0},
      {"keep_memory", l.keep_memory, 1},
      {"relro", l.relro, 0},
      {"pack_relative_relocs", l.pack_relative_relocs, 0},
      {"textrel_check", l.textrel_check, 0},
      {"emit_hash", l.emit_hash, 1},
      {"emit_gnu_hash", l.emit_gnu_hash, 0},
      {"combreloc", l.combreloc, 1},
      {"new_dtags", l.new_dtags, 0},
      {"allow_multiple_definition", l.allow_multiple_definition, 0},
      {"prohibit_multiple_definition_absolute", l.prohibit_multiple_definition_absolute, 0},
      {"allow_undefined_version", l.allow_undefined_version, 1},
      {"warn_execstack", l.warn_execstack, 0},
      {"warn_rwx_segments", l.warn_rwx_segments, 0},
      {"print_gc_sections", l.print_gc_sections, 0},
      {"check_relocs_after_open_input", l.check_relocs_after_open_input, 0},
      {"no_dynamic_linker", l.no_dynamic_linker, 0},
      {"non_contiguous_regions_warnings", l.non_contiguous_regions_warnings, 0},
      {"maxpagesize_given", l.maxpagesize_given, 0},
      {"path_separator", l.path_separator, ':'},
      {"stacksize", l.stacksize, 0},
      {"disable_target_specific_optimizations", l.disable_target_specific_optimizations, -1},
      {"relax_pass", l.relax_pass, 1},
      {"relax_trip", l.relax_trip, 0},
      {"elf_reserved_1", l.elf_reserved_1, -1},
      {"dynamic_undefined_weak", l.dynamic_undefined_weak, -1},
      {"elf_reserved_2", l.elf_reserved_2, -1},
      {"spare_dynamic_tags", l.spare_dynamic_tags, 5},
      {"elf_reserved_3", l.elf_reserved_3, -1},
      {"nocopyreloc", l.nocopyreloc, 0},
      {"dt_flags", static_cast<int64_t>(l.dt_flags), 0},
      {"flags_1", static_cast<int64_t>(l.flags_1), 0},
      {"gnu_flags_1", l.gnu_flags_1, 0},
      {"start_stop_gc", l.start_stop_gc, 0},
      {"start_stop_visibility", l.start_stop_visibility, 3},
      {"maxpagesize", static_cast<int64_t>(l.maxpagesize), 0},
      {"commonpagesize", static_cast<int64_t>(l.commonpagesize), 0},
      {"relro_start", static_cast<int64_t>(l.relro_start), 0},
      {"relro_end", static_cast<int64_t>(l.relro_end), 0},
      {"max_cache_size", l.max_cache_size, -1},
  };
  for (const setting_case &c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.name;

  EXPECT_EQ(l.callbacks, &test_callbacks);
  EXPECT_EQ(l.input_zorvs, nullptr);
  EXPECT_EQ(l.input_zorvs_tail, &link_info.input_zorvs);
  EXPECT_STREQ(l.init_function, "_init");
  EXPECT_STREQ(l.fini_function, "_fini");
  const void *pointers[] = {l.hash,
                            l.keep_hash,
                            l.notice_hash,
                            l.wrap_hash,
                            l.ignore_hash,
                            l.output_zorv,
                            l.out_implib_zorv,
                            l.create_object_symbols_section,
                            l.gc_sym_list,
                            l.elf_reserved_pointer,
                            l.dynamic_list,
                            l.version_info};
  for (const void *p : pointers)
    EXPECT_EQ(p, nullptr);
}

TEST(SettingsDefaults, ConfigurationAndCommandLine) {
  scribble_settings();
  unsetenv("TROVEL_NO_DEMANGLE");
  qk_settings_init(nullptr);
  const qk_config_type &c = config;
  const command_line_type &k = command_line;
  const setting_case cases[] = {
      {"magic_demand_paged", c.magic_demand_paged, 1},
      {"make_executable", c.make_executable, 1},
      {"has_shared", c.has_shared, 0},
      {"build_constructors", c.build_constructors, 1},
      {"warn_constructors", c.warn_constructors, 0},
      {"warn_common", c.warn_common, 0},
      {"warn_once", c.warn_once, 0},
      {"orphan_handling", c.orphan_handling, orphan_handling_place},
      {"warn_multiple_gp", c.warn_multiple_gp, 0},
      {"warn_section_align", c.warn_section_align, 0},
      {"fatal_warnings", c.fatal_warnings, 0},
      {"no_warnings", c.no_warnings, 0},
      {"sort_common", c.sort_common, sort_common_none},
      {"text_read_only", c.text_read_only, 1},
      {"stats", c.stats, 0},
      {"unique_orphan_sections", c.unique_orphan_sections, 0},
      {"only_cmd_line_lib_dirs", c.only_cmd_line_lib_dirs, 0},
      {"sane_expr", c.sane_expr, 0},
      {"separate_code_flag", c.separate_code_flag, 0},
      {"no_section_header", c.no_section_header, 0},
      {"rpath_separator", c.rpath_separator, ':'},
      {"split_by_reloc", c.split_by_reloc, 0xffffffff},
      {"split_by_file", c.split_by_file, -1},
      {"hash_table_size", static_cast<int64_t>(c.hash_table_size), 0},
      {"plugin_save_temps", c.plugin_save_temps, 0},
      {"emit_object_only", c.emit_object_only, 0},
      {"object_only_pass", c.object_only_pass, 0},
      {"print_map_discarded", c.print_map_discarded, 1},
      {"print_map_locals", c.print_map_locals, 0},
      {"ctf_variables", c.ctf_variables, 0},
      {"ctf_share_duplicated", c.ctf_share_duplicated, 0},
      {"compress_debug", c.compress_debug, 0},
      {"force_common_definition", k.force_common_definition, 0},
      {"embedded_relocs", k.embedded_relocs, 0},
      {"force_exe_suffix", k.force_exe_suffix, 0},
      {"cref", k.cref, 0},
      {"warn_mismatch", k.warn_mismatch, 1},
      {"warn_search_mismatch", k.warn_search_mismatch, 1},
      {"check_section_addresses", k.check_section_addresses, -1},
      {"accept_unknown_input_arch", k.accept_unknown_input_arch, 0},
      {"print_output_format", k.print_output_format, 0},
      {"print_memory_usage", k.print_memory_usage, 0},
      {"force_group_allocation", k.force_group_allocation, 0},
      {"endian", k.endian, ENDIAN_UNSET},
      {"demangling", k.demangling, 1},
      {"verbose", k.verbose, 0},
      {"section_ordering_parsing", k.section_ordering_parsing, 0},
      {"version_printed", k.version_printed, 0},
  };
  for (const setting_case &s : cases)
    EXPECT_EQ(s.actual, s.expected) << s.name;

  const void *pointers[] = {c.map_filename,
                            c.map_file,
                            c.dependency_file,
                            k.out_implib_filename,
                            k.interpreter,
                            k.soname,
                            k.rpath,
                            k.rpath_link,
                            k.filter_shlib,
                            k.auxiliary_filters,
                            k.version_exports_section,
                            k.default_script,
                            k.section_ordering_file,
                            k.default_target,
                            k.error_handling_script};
  for (const void *p : pointers)
    EXPECT_EQ(p, nullptr);

  uint16_t flags;
  memcpy(&flags, &input_flags, sizeof flags);
  EXPECT_EQ(flags, 0);
}

TEST(SettingsDefaults, DemanglingFollowsTheEnvironment) {
  setenv("TROVEL_NO_DEMANGLE", "", 1);
  qk_settings_init(nullptr);
  EXPECT_FALSE(command_line.demangling);
  unsetenv("TROVEL_NO_DEMANGLE");
  qk_settings_init(nullptr);
  EXPECT_TRUE(command_line.demangling);
}

// The library reads the flag word and the two flag bytes by bit; their
// places are fixed.
TEST(SettingsLayout, FlagWordBits) {
  struct bit_case {
    const char *name;
    std::function<void(zorv_link_info &)> set;
    uint64_t word;
  };
  const bit_case cases[] = {
      {"output_type", [](zorv_link_info &l) { l.output_type = 3; }, 0x3ull},
      {"symbolic", [](zorv_link_info &l) { l.bind_symbolic = 1; }, 1ull << 2},
      {"gc_sections", [](zorv_link_info &l) { l.gc_sections = 1; }, 1ull << 5},
      {"lto_all_symbols_read", [](zorv_link_info &l) { l.plugin_all_symbols_read = 1; }, 1ull << 9},
      {"strip_discarded", [](zorv_link_info &l) { l.strip_discarded = 1; }, 1ull << 10},
      {"dynamic_data", [](zorv_link_info &l) { l.dynamic_list_data = 1; }, 1ull << 11},
      {"resolve_section_groups", [](zorv_link_info &l) { l.resolve_section_groups = 1; },
       1ull << 12},
      {"big_endian", [](zorv_link_info &l) { l.big_endian = 1; }, 1ull << 13},
      {"strip", [](zorv_link_info &l) { l.strip = 3; }, 3ull << 14},
      {"discard", [](zorv_link_info &l) { l.discard = 3; }, 3ull << 16},
      {"elf_stt_common", [](zorv_link_info &l) { l.elf_stt_common = 3; }, 3ull << 18},
      {"unresolved_syms_in_objects", [](zorv_link_info &l) { l.unresolved_syms_in_objects = 2; },
       2ull << 22},
      {"unresolved_syms_in_shared_libs",
       [](zorv_link_info &l) { l.unresolved_syms_in_shared_libs = 2; }, 2ull << 24},
      {"warn_unresolved_syms", [](zorv_link_info &l) { l.warn_unresolved_syms = 1; }, 1ull << 26},
      {"keep_memory", [](zorv_link_info &l) { l.keep_memory = 1; }, 1ull << 28},
      {"relro", [](zorv_link_info &l) { l.relro = 1; }, 1ull << 30},
      {"pack_relative_relocs", [](zorv_link_info &l) { l.pack_relative_relocs = 1; }, 1ull << 31},
      {"separate_code", [](zorv_link_info &l) { l.separate_code = 1; }, 1ull << 32},
      {"memory_seal", [](zorv_link_info &l) { l.memory_seal = 1; }, 1ull << 34},
      {"eh_frame_hdr_type", [](zorv_link_info &l) { l.eh_frame_hdr_type = 2; }, 2ull << 35},
      {"textrel_check", [](zorv_link_info &l) { l.textrel_check = 2; }, 2ull << 37},
      {"emit_hash", [](zorv_link_info &l) { l.emit_hash = 1; }, 1ull << 39},
      {"emit_gnu_hash", [](zorv_link_info &l) { l.emit_gnu_hash = 1; }, 1ull << 40},
      {"combreloc", [](zorv_link_info &l) { l.combreloc = 1; }, 1ull << 43},
      {"new_dtags", [](zorv_link_info &l) { l.new_dtags = 1; }, 1ull << 45},
      {"task_link", [](zorv_link_info &l) { l.task_link = 1; }, 1ull << 47},
      {"allow_multiple_definition", [](zorv_link_info &l) { l.allow_multiple_definition = 1; },
       1ull << 48},
      {"multiple_definition_is_warning",
       [](zorv_link_info &l) { l.multiple_definition_is_warning = 1; }, 1ull << 50},
      {"allow_undefined_version", [](zorv_link_info &l) { l.allow_undefined_version = 1; },
       1ull << 51},
      {"dynamic", [](zorv_link_info &l) { l.has_dynamic_list = 1; }, 1ull << 52},
      {"execstack", [](zorv_link_info &l) { l.execstack = 1; }, 1ull << 53},
      {"noexecstack", [](zorv_link_info &l) { l.noexecstack = 1; }, 1ull << 54},
      {"warn_execstack", [](zorv_link_info &l) { l.warn_execstack = 2; }, 2ull << 55},
      {"error_execstack", [](zorv_link_info &l) { l.error_execstack = 1; }, 1ull << 57},
      {"warn_rwx_segments", [](zorv_link_info &l) { l.warn_rwx_segments = 3; }, 3ull << 58},
      {"error_rwx_segments", [](zorv_link_info &l) { l.error_rwx_segments = 1; }, 1ull << 60},
      {"exec_stack_by_default", [](zorv_link_info &l) { l.exec_stack_by_default = 1; }, 1ull << 61},
      {"optimize", [](zorv_link_info &l) { l.optimize = 1; }, 1ull << 62},
      {"print_gc_sections", [](zorv_link_info &l) { l.print_gc_sections = 1; }, 1ull << 63},
  };
  for (const bit_case &c : cases) {
    zorv_link_info info{};
    c.set(info);
    uint64_t word;
    memcpy(&word, &info, sizeof word);
    EXPECT_EQ(word, c.word) << c.name;
  }

  struct byte_case {
    const char *name;
    std::function<void(zorv_link_info &)> set;
    size_t byte;
    uint8_t value;
  };
  const byte_case bytes[] = {
      {"warn_alternate_em", [](zorv_link_info &l) { l.warn_alternate_machine = 1; }, 8, 0x01},
      {"load_phdrs", [](zorv_link_info &l) { l.load_phdrs = 1; }, 8, 0x04},
      {"check_relocs_after_open_input",
       [](zorv_link_info &l) { l.check_relocs_after_open_input = 1; }, 8, 0x08},
      {"no_dynamic_linker", [](zorv_link_info &l) { l.no_dynamic_linker = 1; }, 8, 0x10},
      {"inhibit_common_definition", [](zorv_link_info &l) { l.inhibit_common_definition = 1; }, 8,
       0x20},
      {"has_map_file", [](zorv_link_info &l) { l.map_file_wanted = 1; }, 8, 0x40},
      {"non_contiguous_regions", [](zorv_link_info &l) { l.non_contiguous_regions = 1; }, 8, 0x80},
      {"non_contiguous_regions_warnings",
       [](zorv_link_info &l) { l.non_contiguous_regions_warnings = 1; }, 9, 0x01},
      {"unique_local_symbols", [](zorv_link_info &l) { l.unique_local_symbols = 1; }, 9, 0x02},
      {"maxpagesize_given", [](zorv_link_info &l) { l.maxpagesize_given = 1; }, 9, 0x04},
      {"commonpagesize_given", [](zorv_link_info &l) { l.commonpagesize_given = 1; }, 9, 0x08},
  };
  for (const byte_case &c : bytes) {
    zorv_link_info info{};
    c.set(info);
    uint8_t raw[10];
    memcpy(raw, &info, sizeof raw);
    for (size_t i = 0; i < sizeof raw; ++i)
      EXPECT_EQ(raw[i], i == c.byte ? c.value : 0) << c.name << " byte " << i;
  }
}

TEST(SettingsLayout, InputFlagBits) {
  struct flag_case {
    const char *name;
    std::function<void(lang_input_flags &)> set;
    unsigned bit;
  };
  const flag_case cases[] = {
      {"maybe_archive", [](lang_input_flags &f) { f.maybe_archive = 1; }, 0},
      {"search_dirs", [](lang_input_flags &f) { f.search_dirs = 1; }, 2},
      {"sysrooted", [](lang_input_flags &f) { f.sysrooted = 1; }, 3},
      {"dynamic", [](lang_input_flags &f) { f.dynamic = 1; }, 5},
      {"copy_dt_needed", [](lang_input_flags &f) { f.copy_dt_needed = 1; }, 6},
      {"as_needed", [](lang_input_flags &f) { f.as_needed = 1; }, 7},
      {"whole_archive", [](lang_input_flags &f) { f.whole_archive = 1; }, 8},
      {"real", [](lang_input_flags &f) { f.real = 1; }, 10},
      {"missing_file", [](lang_input_flags &f) { f.missing_file = 1; }, 11},
      {"lto_output", [](lang_input_flags &f) { f.lto_output = 1; }, 15},
  };
  for (const flag_case &c : cases) {
    lang_input_flags f{};
    c.set(f);
    uint16_t raw;
    memcpy(&raw, &f, sizeof raw);
    EXPECT_EQ(raw, 1u << c.bit) << c.name;
  }
}

// The library reads the link information by field; the fields after the
// flag bytes come in a fixed order.
TEST(SettingsLayout, FieldOrder) {
  const std::vector<std::pair<const char *, size_t>> link = {
      {"path_separator", offsetof(zorv_link_info, path_separator)},
      {"stacksize", offsetof(zorv_link_info, stacksize)},
      {"disable_target_specific_optimizations",
       offsetof(zorv_link_info, disable_target_specific_optimizations)},
      {"callbacks", offsetof(zorv_link_info, callbacks)},
      {"hash", offsetof(zorv_link_info, hash)},
      {"keep_hash", offsetof(zorv_link_info, keep_hash)},
      {"notice_hash", offsetof(zorv_link_info, notice_hash)},
      {"wrap_hash", offsetof(zorv_link_info, wrap_hash)},
      {"ignore_hash", offsetof(zorv_link_info, ignore_hash)},
      {"output_zorv", offsetof(zorv_link_info, output_zorv)},
      {"out_implib_zorv", offsetof(zorv_link_info, out_implib_zorv)},
      {"input_zorvs", offsetof(zorv_link_info, input_zorvs)},
      {"input_zorvs_tail", offsetof(zorv_link_info, input_zorvs_tail)},
      {"create_object_symbols_section", offsetof(zorv_link_info, create_object_symbols_section)},
      {"gc_sym_list", offsetof(zorv_link_info, gc_sym_list)},
      {"reserved pointer", offsetof(zorv_link_info, elf_reserved_pointer)},
      {"init_function", offsetof(zorv_link_info, init_function)},
      {"fini_function", offsetof(zorv_link_info, fini_function)},
      {"relax_pass", offsetof(zorv_link_info, relax_pass)},
      {"relax_trip", offsetof(zorv_link_info, relax_trip)},
      {"reserved 1", offsetof(zorv_link_info, elf_reserved_1)},
      {"dynamic_undefined_weak", offsetof(zorv_link_info, dynamic_undefined_weak)},
      {"reserved 2", offsetof(zorv_link_info, elf_reserved_2)},
      {"spare_dynamic_tags", offsetof(zorv_link_info, spare_dynamic_tags)},
      {"reserved 3", offsetof(zorv_link_info, elf_reserved_3)},
      {"nocopyreloc", offsetof(zorv_link_info, nocopyreloc)},
      {"start_stop_gc", offsetof(zorv_link_info, start_stop_gc)},
      {"start_stop_visibility", offsetof(zorv_link_info, start_stop_visibility)},
      {"maxpagesize", offsetof(zorv_link_info, maxpagesize)},
      {"commonpagesize", offsetof(zorv_link_info, commonpagesize)},
      {"relro_start", offsetof(zorv_link_info, relro_start)},
      {"relro_end", offsetof(zorv_link_info, relro_end)},
      {"dynamic_list", offsetof(zorv_link_info, dynamic_list)},
      {"version_info", offsetof(zorv_link_info, version_info)},
      {"max_cache_size", offsetof(zorv_link_info, max_cache_size)},
  };
  for (size_t i = 1; i < link.size(); ++i)
    EXPECT_LT(link[i - 1].second, link[i].second) << link[i - 1].first << " / " << link[i].first;
  EXPECT_EQ(offsetof(zorv_link_info, path_separator), 10u) << "after the word and two bytes";
}

} // namespace
