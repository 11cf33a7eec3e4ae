// The scanner's stack of inputs, shared by the scanner and the grammar.
#pragma once

#include <cstdio>

struct qklex_input {
  qklex_input *below; // the input this one interrupts
  FILE *file;         // a file input, or null
  char *text;         // a copy of a string input, or null
  const char *name;   // the file name or the string's context name
  unsigned int saved_lineno;
  bool saved_sysrooted;
};

// The input being read, or null.
const qklex_input *qklex_current_input();
// Ends the current input and returns to the one below it.
void qklex_pop_input();
