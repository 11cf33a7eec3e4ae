// Output opening. Not part of this build yet: the output target is the one
// named by OUTPUT_FORMAT or --oformat, else the default target chosen by the
// emulation (or VEMOTARGET); no output file is opened.
#include "linker/qkoutput.h"

#include "linker/qk.h"
#include "linker/qkbuild.h"

bool output_file_opened;

const char *lang_get_output_target() {
  if (output_target_name != nullptr) return output_target_name;
  return command_line.default_target;
}
