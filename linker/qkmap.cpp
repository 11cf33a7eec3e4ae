// The link map. Not part of this build yet: the map file stays empty.
#include "linker/qkmap.h"

void lang_map() {}

bool print_one_symbol(zorv_link_hash_entry *, void *) {
  return true;
}
