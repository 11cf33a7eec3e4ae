// Section matching and mapping.
//
// A script says where input sections go through wildcard rules inside
// output sections: "filespec(sectionspecs)". This module matches every
// input section of every loaded file against those rules, going down the
// trie of the specs' literal prefixes so that a section is only tried
// against the rules its name could match, applies the file specs
// ("archive:member" forms, EXCLUDE_FILE), sorts the matches as a rule asks
// (by name, alignment, init priority, file name) and adds each section to
// its output section, merging the section's flags into the output
// section's. It also makes the output sections that statements need.
#pragma once

#include <cstdint>

#include "linker/qklang.h"

// The output section that the first "COMMON" spec mapped to, or NULL;
// orphan COMMON sections go there too.
extern lang_output_section_statement_type *common_output_section;
// Set once the output sections' map lists hold link orders (the writer
// rebuilds them): lang_add_section then no longer appends to them.
extern bool map_head_is_link_order;

// Fills every wildcard rule's `matching_sections` from every loaded file
// (archive members that have an input statement included).
void lang_match_wildcards();
// Matches the sections of one file against the rules.
void wild_match_file_sections(lang_input_statement_type *file);
// 0 when `name` matches `pattern` (fnmatch rules, with a fast path for
// "literal*"), non-zero otherwise.
int name_match(const char *pattern, const char *name);
// True when an EXCLUDE_FILE list excludes the file.
bool file_in_exclude_list(name_list *exclude_list, lang_input_statement_type *file);
// Empties a wildcard rule's `matching_sections` (a walk callback).
void reset_wild_matches(lang_statement_union_type *s);
// KEEP: gives every section a KEEP rule matched the KEEP flag.
void lang_mark_keep_sections(lang_statement_union_type *s);
// --sort-section: applies the default sort to every section spec.
void update_wild_statements(lang_statement_union_type *s);
// Adds the matched sections to their output sections and makes the output
// sections the statements need. `target` and `output_section_statement`
// may be NULL.
void map_input_to_output_sections(lang_statement_union_type *s, const char *target,
                                  lang_output_section_statement_type *output_section_statement);
// Clears `all_input_readonly` of `os` when any section its rules take is writable.
void check_constraint_inputs(lang_statement_union_type *s, lang_output_section_statement_type *os);
// Adds one input section to an output section; `pattern` is the rule's
// first section spec (or NULL) and `sflag_list` its INPUT_SECTION_FLAGS.
void lang_add_section(lang_statement_list_type *ptr, asection *section, void *pattern,
                      flag_info *sflag_list, lang_output_section_statement_type *output);
// Adds the sections of a rule's sort tree in order and empties the tree.
void add_sorted_sections(lang_wild_statement_type *wild, lang_section_bst_type *tree,
                         lang_output_section_statement_type *os);
// True when the section is not to be added to `os` (already placed, or
// discarded; a discarded one gets the absolute section as output section).
bool skip_input_section(asection *section, lang_output_section_statement_type *os);
// Makes the output section of a statement, with the given flags.
void init_os(lang_output_section_statement_type *s, flagword flags);
// Makes the output sections that ADDR and LOADADDR in the expression name.
void exp_init_os(exp_node_type *exp);
// The init priority in a section name (".init_array.NNNNN", ".ctors.NNNNN"), or -1.
int get_init_priority(const asection *sec);
