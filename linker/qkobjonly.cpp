// Object-only sections. Not part of this build yet: no second pass runs, so
// there are no temporary files and no section to emit.
#include "linker/qkobjonly.h"

void cmdline_remove_object_only_files() {}
void cmdline_emit_object_only_section() {}
// Nothing is listed while no pass records object-only inputs.
void cmdline_object_only_lists_init() {}
// No second pass runs, so there is nothing to look for.
void cmdline_check_object_only_section(zorv *, bool) {}
// No first pass sets members aside.
bool cmdline_on_object_only_archive_list_p(zorv *) {
  return false;
}
