// The link map (-M, -Map): memory configuration, the script's statements
// with the addresses they received, and the symbols of each section.
#pragma once

#include "objfile/core/linker.h"

// Writes the map to the open map file.
void lang_map();
// Prints one defined symbol of an input section (`data`) in the map; the
// print-symbol hook's default. Always true, so a traversal goes on.
bool print_one_symbol(zorv_link_hash_entry *entry, void *data);
