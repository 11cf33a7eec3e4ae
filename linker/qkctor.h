// Constructor sets: tables of addresses that the linker assembles from the
// contributions of the input files, such as the lists of global constructors
// and destructors.
//
// The link callbacks record each contribution (ctor_add_set_entry, in
// qkcallbacks.h). Once all inputs are loaded, ctor_build_sets turns every set
// into script statements in constructor_list: an alignment, the set's symbol,
// a count word, one word per element and a terminating zero word. Where the
// list lands in the output is decided by the CONSTRUCTORS statement.
#pragma once

#include "linker/qkcallbacks.h"

// Emits the statements of every set not already defined by an input; does
// its work once per run.
void ctor_build_sets();

// Orders two elements for SORT(CONSTRUCTORS): a negative value when `a`
// comes first. Elements named like "GLOBAL_.I.<digits>" (any separator used
// twice, I or D, after any leading underscores) carry the number as
// priority; higher priorities first, unnumbered elements last, ties in the
// order `index_a` < `index_b` the elements were added.
int ctor_compare_priority(const constructor_set_element *a, unsigned index_a,
                          const constructor_set_element *b, unsigned index_b);

// Forgets that the sets were built and that the map heading was printed;
// for tests that build several times in one process.
void ctor_reset_state();
