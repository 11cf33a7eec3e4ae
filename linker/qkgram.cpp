// The parts of the grammar that need none of its tables: the names of the
// outer constructs that syntax errors mention, the syntax-error report, and
// the program-header type names of PHDRS.
#include "linker/qkgram.h"

#include <cstring>

#include "linker/qkexp.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"

bool sort_constructors;

namespace {

const char *error_contexts[parser_error_context_max];
int error_context_depth;

struct phdr_type_name {
  const char *name;
  int64_t type;
};

constexpr phdr_type_name phdr_type_names[] = {
    {"PT_NULL", 0},
    {"PT_LOAD", 1},
    {"PT_DYNAMIC", 2},
    {"PT_INTERP", 3},
    {"PT_NOTE", 4},
    {"PT_SHLIB", 5},
    {"PT_PHDR", 6},
    {"PT_TLS", 7},
    {"PT_GNU_EH_FRAME", 0x6474e550},
    {"PT_GNU_STACK", 0x6474e551},
    {"PT_GNU_RELRO", 0x6474e552},
    {"PT_GNU_PROPERTY", 0x6474e553},
};

} // namespace

void parser_push_error_context(const char *name) {
  // Deeper nesting is only counted: the message then names no context.
  if (error_context_depth < parser_error_context_max) error_contexts[error_context_depth] = name;
  ++error_context_depth;
}

void parser_pop_error_context() {
  if (error_context_depth > 0) --error_context_depth;
}

void parser_clear_error_contexts() {
  error_context_depth = 0;
}

void yyerror(const char *message) {
  if (qklex_assumed_script) {
    const char *name = qklex_last_file_name();
    info_stderr("%P:%s: file format not recognized; treating as linker script\n",
                name != nullptr ? name : "");
  }
  // The scanner's position; at the end of the outermost input that is line 0
  // of the input that just ended.
  exp_node_type here{};
  here.filename = qklex_last_file_name();
  here.lineno = lineno;
  const exp_node_type *position = &here;
  if (error_context_depth > 0 && error_context_depth < parser_error_context_max)
    info_stderr("%F%P:%pS: %s in %s\n", position, message, error_contexts[error_context_depth - 1]);
  else
    info_stderr("%F%P:%pS: %s\n", position, message);
}

int64_t parser_phdr_type_by_name(const char *name) {
  for (const phdr_type_name &t : phdr_type_names)
    if (std::strcmp(t.name, name) == 0) return t.type;
  return -1;
}
