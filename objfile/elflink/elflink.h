// The ELF linker: linking ELF inputs into an ELF output.
//
// After allocation the front end asks the ELF linker to edit the inputs'
// .stab, .eh_frame and .sframe sections (dropping what belongs to discarded
// code); when that changes sizes, layout must be done again.
#pragma once

#include "objfile/core/linker.h"

// Negative on error, positive when something changed (layout must be redone),
// 0 otherwise.
int zorv_elf_discard_info(zorv *output, zorv_link_info *info);
