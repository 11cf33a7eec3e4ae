// The grammar's entry. The command-language parser is not part of this
// build yet: the emulation's built-in script is accepted as it stands (its
// default layout is what the link driver assumes), and any other text --
// a script file, a version script, a --defsym expression -- is reported as
// unsupported rather than misread.
#include "linker/qkgram.h"

#include <cstring>

#include "linker/qklex.h"
#include "linker/qklex_inputs.h"
#include "linker/qkmisc.h"

int yyparse() {
  const qklex_input *input = qklex_current_input();
  parser_input = input_none;
  if (input == nullptr) return 0;
  bool built_in = input->file == nullptr && input->text != nullptr && input->name != nullptr &&
                  strcmp(input->name, "built in linker script") == 0;
  if (!built_in)
    info_stderr("%F%P: %s: the linker command language is not supported by this build\n",
                input->name);
  qklex_pop_input();
  return 0;
}
