// Common symbol allocation.
//
// A common symbol is a tentative definition (an uninitialised C global
// without "extern"): several files may declare it, and the linker gives it
// one home at the end, sized by the largest declaration. Those left in the
// link hash table after loading are turned into real definitions in a
// common section of their file by the output target's define-common
// operation; this module decides whether that happens, in which order of
// alignment, and writes the "Allocating common symbols" table of the map.
#pragma once

#include "objfile/core/linker.h"

// Allocates every common symbol of the link (unless inhibited).
void lang_common();
// Traversal callback: allocates one common entry. `data` points to the
// alignment power of this pass (an unsigned int), or is null for a pass
// that takes every common. Always true.
bool lang_one_common(zorv_link_hash_entry *entry, void *data);
