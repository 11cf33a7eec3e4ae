// The link map (-M, -Map): discarded input sections, memory configuration,
// and the script's statements with the addresses and sizes they received,
// each input section followed by the global symbols it defines.
#pragma once

#include "linker/qklang.h"
#include "objfile/core/linker.h"

// Writes the map to the open map file.
void lang_map();
// One input section's line (and its symbols). A discarded section shows its
// real size at the map's current address.
void print_input_section(asection *section, bool is_discarded);
// One statement of any kind, inside output-section statement `os`.
void print_statement(lang_statement_union_type *statement, lang_output_section_statement_type *os);
// Prints one defined symbol of an input section (`data`) in the map; the
// print-symbol hook's default. Always true, so a traversal goes on.
bool print_one_symbol(zorv_link_hash_entry *entry, void *data);
// Traversal callback: files a defined symbol under the input section that
// defines it. Always true.
bool map_collect_defined_symbol(zorv_link_hash_entry *entry, void *data);
// qsort comparison of two symbol-list nodes (pointers to them) by value.
int map_symbol_value_compare(const void *a, const void *b);
// Debugging aid: prints a statement list to standard error; all of it for a
// negative `count`, else at most `count` statements.
void print_statements_debug(lang_statement_union_type *statement, int count);
