// Cross references. Not part of this build yet: no table is written and no
// NOCROSSREFS command can be read.
#include "linker/qkcref.h"

lang_nocrossrefs *nocrossref_list;

void output_cref(FILE *) {}
void check_nocrossrefs() {}
// Without a table there is nothing to record.
void add_cref(const char *, zorv *, asection *, zorv_vma) {}
bool handle_asneeded_cref(zorv *, int) {
  return true;
}
