// Input files and loading.
//
// Every file named on the command line, in a script (INPUT, GROUP, a file
// named by a wildcard rule) or by a compiler plugin becomes an input-file
// statement of the statement tree. The loader walks the tree in order,
// opens each file through the file search (qkfile.h), decides whether it is
// an object, an archive or a linker script, and adds its symbols to the
// link. Archives are searched for the members that define what is still
// undefined; a group is rescanned until a pass adds no new undefined symbol,
// so archives that reference each other resolve in any order. Every loaded
// file is recorded on the loaded-file chain and in the library's list of
// input descriptors.
#pragma once

#include "linker/qklang.h"

// How an input-file statement came to be.
enum lang_input_file_enum : int {
  lang_input_file_is_l_enum = 0,            // -l: a library to search for
  lang_input_file_is_symbols_only_enum = 1, // -R / --just-symbols
  lang_input_file_is_marker_enum = 2,
  lang_input_file_is_fake_enum = 3,
  lang_input_file_is_search_file_enum = 4, // named by a script: search the directories
  lang_input_file_is_file_enum = 5,        // a plain file
};

// Modes of open_input_files; bits that combine.
enum : unsigned {
  open_input_normal = 0,
  open_input_force = 1,  // inside a group: archives are searched again
  open_input_rescan = 2, // after plugins added files
};

// Makes the statement of an input file; null when remapping removed it.
lang_input_statement_type *lang_add_input_file(const char *name, lang_input_file_enum kind,
                                               const char *target);
// Makes the statement (appended to the current statement list and to
// input_statement_chain); `from_script` names the script that named the
// file, so that the file is also looked for beside it. Null when remapping
// removed the file.
lang_input_statement_type *new_input_statement(const char *name, lang_input_file_enum kind,
                                               const char *target, const char *from_script);

// Opens and loads one statement's file. A file no object format recognises
// is read as a linker script when `place` is given: its statements go to
// `place`. True when the file is loaded (or was already, or is missing and
// has been reported).
bool load_symbols(lang_input_statement_type *entry, lang_statement_list_type *place);
// Appends a loaded object to loaded_file_chain and link_info.input_zorvs and
// lets each of its sections be checked for duplicates.
void lang_add_loaded_file(lang_input_statement_type *entry);
// Per section of a newly loaded file (zorv_map_over_sections); `data` is the
// file's input statement.
void section_already_linked(zorv *zfile, asection *section, void *data);
// Opens and loads the inputs of the list that starts at `s`, in order,
// with `os` as the current output section; `mode` is open_input_* bits.
// Ends the run once the walk is done when any input was missing.
void open_input_files(lang_statement_union_type *s, lang_output_section_statement_type *os,
                      unsigned mode);

// A copy of `text` that lives as long as the statements do (they keep
// names for the whole run and are released all at once).
const char *stat_strdup(const char *text);

// -t: how often; the loader traces each file it opens while above 0.
extern int trace_files;

// --require-defined: as -u (qkentry.h), and the name must be defined at the end.
void lang_add_require_defined(const char *name);
// The --require-defined names, newest first; the driver checks them at the end.
extern zorv_sym_chain *required_symbol_list;
