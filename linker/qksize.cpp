// Section sizing. Not part of this build yet: nothing is sized.
#include "linker/qksize.h"

void lang_relax_sections(bool) {}
void strip_excluded_output_sections() {}

// Without sizing "." belongs to no output section.
asection *section_for_dot() {
  return zorv_abs_section_ptr;
}
