// Operations that turn commands of the scripts and the command line into
// statements and settings: targets, section addresses, the entry symbol,
// the output format, groups, unique sections.
#pragma once

#include "linker/qklang.h"

struct exp_node_type;
struct segment_type;

// TARGET / -b: the target for the input files that follow.
void lang_add_target(const char *name);
// An address statement for a section (-Ttext, --section-start, ...);
// `segment` is the segment option record that made it, or null.
void lang_section_start(const char *name, exp_node_type *address, segment_type *segment);
// ENTRY / -e: an entry given on the command line wins over the scripts'.
void lang_add_entry(const char *name, bool cmdline);
// OUTPUT_FORMAT / --oformat: the default, big-endian and little-endian
// target names (the last two may be null).
void lang_add_output_format(const char *format, const char *big, const char *little,
                            bool from_script);
// The output target named so far, or null.
extern const char *output_target_name;
// GROUP / --start-group: new statements go into the group until it is left.
void lang_enter_group();
void lang_leave_group();
// --unique=SECTION: input sections matching the pattern are not merged.
void lang_add_unique(const char *pattern);
struct unique_sections {
  unique_sections *next;
  const char *name;
};
extern unique_sections *unique_section_patterns;

// --sort-section: how input sections are sorted where a script does not say.
extern sort_type sort_section;

// --enable-linker-version: LINKER_VERSION emits the version string.
extern bool linker_version_enabled;
// The script file current before the -T script being read was opened.
extern FILE *previous_script_file;
