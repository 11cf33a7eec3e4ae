// Section sizing and address assignment: walks the statement tree giving
// every output section its size and address, repeating while relaxation
// changes sizes.
#pragma once

#include "objfile/core/zorv.h"

// Relaxes the inputs and sizes the sections again until nothing changes;
// `need_layout` forces one more layout even when relaxation is off.
void lang_relax_sections(bool need_layout);
// Removes output sections that received nothing and are not needed.
void strip_excluded_output_sections();
// The output section "." belongs to at the current assignment (the
// evaluator asks, to make a script's absolute symbols section-relative).
asection *section_for_dot();
