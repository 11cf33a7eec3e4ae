// Argument vectors and response files.
//
// A command-line argument @name stands for the arguments written in the file
// `name`, split with shell-like quoting (blanks separate arguments; single
// quotes, double quotes and backslashes protect them). expand_at_files
// replaces such arguments in place before any option is looked at, so every
// later stage sees the expanded command line.
//
// A vector is an array of string pointers ended by a null pointer; the array
// and each string are separate checked-malloc blocks. Counts exclude the
// terminator.
#pragma once

#include <cstdio>

// Splits `text` into a new vector; null for a null text. Empty or all-blank
// text gives a vector without arguments.
char **argv_from_string(const char *text);
// A deep copy, or null for a null vector.
char **argv_dup(const char *const *vector);
// Frees every string and the array; nothing for null.
void argv_free(char **vector);
// The number of entries before the terminator; 0 for null.
int argv_count(const char *const *vector);
// Writes one argument per line, quoted so that argv_from_string reads the same
// arguments back. 0 on success, 1 for a null stream or a failed write.
int argv_write(const char *const *vector, FILE *stream);

// Expands every @file argument after argument 0, recursively, in *argc and
// *argv. The caller's array is never modified: the first expansion replaces
// it by a copy. A name that cannot be read stays as it is; a directory, or
// too many @ arguments in one expansion, ends the program with status 1.
void expand_at_files(int *argc, char ***argv);
