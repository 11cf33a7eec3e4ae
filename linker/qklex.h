// The scanner of the linker command language.
//
// Every text in the command language -- script files, the emulation's
// built-in script, INCLUDE files, MRI scripts, version scripts, dynamic
// lists, section-ordering files and the expressions of --defsym -- is cut
// into tokens here. The same characters mean different things in different
// places ("a-b" is one file name in an input list but a subtraction in an
// expression; "dead" is a number in an expression and a name elsewhere), so
// the scanner has nine states and the grammar switches between them as it
// goes. The scanner also keeps the stack of nested inputs (INCLUDE files and
// strings) and the line counter that messages and expression nodes use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "linker/qktokens.h"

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
// Set by the caller before a parse; the scanner's next call returns the
// matching start token (INPUT_SCRIPT ...) and resets it to input_none.
extern parser_input_type parser_input;

// The line number of the current input (1 at the start of a file, as given
// for a string; 0 once the outermost input has ended).
extern unsigned int lineno;

// The scanner's states, in the numbering the grammar and the tests use.
enum qklex_state : int {
  qklex_initial_state = 0,
  qklex_script_state = 1,
  qklex_input_list_state = 2,
  qklex_expression_state = 3,
  qklex_mri_state = 4,
  qklex_wildcard_state = 5,
  qklex_version_start_state = 6,
  qklex_version_script_state = 7,
  qklex_version_node_state = 8,
  qklex_attributes_state = 9,
};

// At most this many states are saved by the enter functions, and at most
// this many inputs (the outermost included) are open at once.
inline constexpr int qklex_state_stack_size = 20;
inline constexpr int qklex_include_stack_size = 10;

// Set by the input loader while it reads a file as a script only because no
// object format recognised it: the first character that starts no token
// then means the file is no script either.
extern bool qklex_assumed_script;

// The next token; its value is left in yylval (qkgram.h). Texts of tokens
// are kept by the scanner for the whole run and are never freed one by one
// (statements, expression nodes and patterns keep them). At the end of the
// outermost input: 0, with lineno 0. At the end of a nested input: END,
// and the input below continues.
int yylex();

// Makes the open file the input (the current one is kept below it): lineno
// becomes 1 and the sysrooted input flag takes `sysrooted` until the file
// ends. An eleventh nested input ends the run.
void qklex_push_include_file(FILE *file, const char *name, bool sysrooted);
// Makes a copy of `text` the input, named `context` in messages, counting
// lines from `first_line`.
void qklex_redirect_to_string(const char *text, const char *context, unsigned int first_line);

// State changes, called from the grammar's actions. Each enter function
// saves the current state first; qklex_pop_state restores the last saved.
void qklex_enter_script();
void qklex_enter_input_list();
void qklex_enter_expression();
void qklex_enter_mri_script();
void qklex_enter_wildcard();
void qklex_enter_version_file(); // the version-start state
void qklex_enter_version_script();
void qklex_enter_attributes(); // a MEMORY region's attribute list
void qklex_pop_state();
// The current state (qklex_state).
int qklex_current_state();

// Puts the text of the token just read back into the input, so that it is
// read again in the state the grammar has just restored.
void qklex_backup();

// The name of the input being scanned, or null when none is open.
const char *qklex_current_file_name();
// The same while an input is open; once the outermost input has ended, the
// name it had, so that a syntax error found at its very end (line 0) can
// still name it. Null before any input.
const char *qklex_last_file_name();

// Drops every input and saved state and returns to the initial state, and
// releases the texts of all tokens handed out so far. The run itself never
// needs it (every parse ends its inputs, and the texts are in use to its
// end); tests and the fuzz target do, once what was parsed is dropped.
void qklex_reset();

// The value of a number token's text in the given base: digits are read
// until the first character that is not a digit of the base; the value
// wraps around at 2 to the power 64.
uint64_t qklex_number_value(const char *text, size_t length, unsigned base);
