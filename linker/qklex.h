// The script scanner's interface to the rest of the front end.
//
// Every text in the linker command language -- script files, the emulation's
// built-in script, INCLUDE files, version scripts, dynamic lists and the
// expressions of --defsym -- is read through one scanner. Its caller says
// which kind of text comes next (`parser_input`) and gives it the input (a
// file or a string); the scanner keeps a stack of nested inputs and the line
// counter that messages and expression nodes use.
#pragma once

#include <cstdio>

// What the next parse reads; the scanner's first token tells the grammar.
enum parser_input_type : int {
  input_none = 0,
  input_script = 1,
  input_mri_script = 2,
  input_version_script = 3,
  input_section_ordering_script = 4,
  input_dynamic_list = 5,
  input_defsym = 6,
};
extern parser_input_type parser_input;

// The line number of the current input (1 at the start of a file).
extern unsigned int lineno;

// Makes the open file the scanner's input (the current one is pushed).
void qklex_push_include_file(FILE *file, const char *name, bool sysrooted);
// Makes a copy of `text` the scanner's input, under the context name used
// in messages, counting lines from `first_line`.
void qklex_redirect_to_string(const char *text, const char *context, unsigned int first_line);
// The name of the input being scanned, or null when there is none.
const char *qklex_current_file_name();
