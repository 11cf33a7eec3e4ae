// Script-building operations that the command line shares with the
// scripts: target, address, entry, output-format, group and unique-section
// statements and settings. The grammar adds the rest with the parser.
#include "linker/qkbuild.h"

#include <cstring>

#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "utility/checked_alloc.h"

const char *output_target_name;
unique_sections *unique_section_patterns;
sort_type sort_section;
bool linker_version_enabled;
FILE *previous_script_file;

void lang_add_target(const char *name) {
  auto *s =
      new_stat<lang_target_statement_type>(lang_target_statement_enum, current_statement_list);
  s->target = name;
}

void lang_section_start(const char *name, exp_node_type *address, segment_type *segment) {
  auto *s =
      new_stat<lang_address_statement_type>(lang_address_statement_enum, current_statement_list);
  s->section_name = name;
  s->address = address;
  s->segment = segment;
}

void lang_add_entry(const char *name, bool cmdline) {
  // An entry from the command line wins over every script's.
  if (cmdline || !entry_from_cmdline) {
    entry_symbol_chain.name = name;
    entry_from_cmdline = cmdline;
  }
}

void lang_add_output_format(const char *format, const char *big, const char *little,
                            bool from_script) {
  if (output_target_name != nullptr && from_script) return;
  if (command_line.endian == ENDIAN_BIG && big != nullptr)
    format = big;
  else if (command_line.endian == ENDIAN_LITTLE && little != nullptr)
    format = little;
  output_target_name = format;
}

void lang_enter_group() {
  auto *g = new_stat<lang_group_statement_type>(lang_group_statement_enum, current_statement_list);
  lang_list_init(&g->children);
  push_stat_ptr(&g->children);
}

void lang_leave_group() {
  pop_stat_ptr();
}

void lang_add_unique(const char *pattern) {
  for (unique_sections *u = unique_section_patterns; u != nullptr; u = u->next)
    if (std::strcmp(u->name, pattern) == 0) return;
  auto *u = static_cast<unique_sections *>(checked_malloc(sizeof(unique_sections)));
  u->name = checked_strdup(pattern);
  u->next = unique_section_patterns;
  unique_section_patterns = u;
}
