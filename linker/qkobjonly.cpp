// Object-only sections. Not part of this build yet: no second pass runs, so
// there are no temporary files and no section to emit.
#include "linker/qkobjonly.h"

void cmdline_remove_object_only_files() {}
void cmdline_emit_object_only_section() {}
// Nothing is listed while no pass records object-only inputs.
void cmdline_object_only_lists_init() {}
