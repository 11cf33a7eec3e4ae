// Input-file statements.
//
// Every file named on the command line, in a script or by a compiler plugin
// becomes an input-file statement of the statement tree; the loader opens
// them in tree order.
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

// Makes the statement of an input file; null when remapping removed it.
lang_input_statement_type *lang_add_input_file(const char *name, lang_input_file_enum kind,
                                               const char *target);

// -t: how often; the loader traces each file it opens while above 0.
extern int trace_files;

// --require-defined: as -u (qkentry.h), and the name must be defined at the end.
void lang_add_require_defined(const char *name);
// The --require-defined names, newest first; the driver checks them at the end.
extern zorv_sym_chain *required_symbol_list;
