// The link driver. Not part of this build yet: a link runs no phases, so no
// output is opened.
#include "linker/qkdriver.h"

void lang_process() {}
