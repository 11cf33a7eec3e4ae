// The script scanner's inputs and line counter. The scanner proper (tokens,
// start conditions) is not part of this build yet: the inputs are recorded
// so that messages can name them, and yyparse reports what it cannot read.
#include "linker/qklex.h"

#include <cstdlib>

#include "linker/qk.h"
#include "linker/qklex_inputs.h"
#include "utility/checked_alloc.h"

parser_input_type parser_input;
unsigned int lineno;

namespace {
qklex_input *input_stack;
} // namespace

void qklex_push_include_file(FILE *file, const char *name, bool sysrooted) {
  auto *input = static_cast<qklex_input *>(checked_calloc(1, sizeof(qklex_input)));
  input->below = input_stack;
  input->file = file;
  input->name = name;
  input->saved_lineno = lineno;
  input->saved_sysrooted = input_flags.sysrooted;
  input_stack = input;
  lineno = 1;
  input_flags.sysrooted = sysrooted;
}

void qklex_redirect_to_string(const char *text, const char *context, unsigned int first_line) {
  auto *input = static_cast<qklex_input *>(checked_calloc(1, sizeof(qklex_input)));
  input->below = input_stack;
  input->text = checked_strdup(text);
  input->name = context;
  input->saved_lineno = lineno;
  input->saved_sysrooted = input_flags.sysrooted;
  input_stack = input;
  lineno = first_line;
}

const char *qklex_current_file_name() {
  return input_stack != nullptr ? input_stack->name : nullptr;
}

const qklex_input *qklex_current_input() {
  return input_stack;
}

void qklex_pop_input() {
  qklex_input *input = input_stack;
  if (input == nullptr) return;
  input_stack = input->below;
  lineno = input->saved_lineno;
  if (input->file != nullptr) input_flags.sysrooted = input->saved_sysrooted;
  free(input->text);
  free(input);
}
