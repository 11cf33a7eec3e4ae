// Internal interface of the DWARF readers (versions 1 to 5): the relocated
// reading of debug sections they share. The lookups themselves are declared
// with the ELF target operations that call them (objfile/elf/elf-target.h).
#pragma once

#include "objfile/core/zorv.h"

// The contents of `sec` with its relocations applied relative to the file's
// own sections, through a throw-away link of the file against itself. With
// a NULL `buffer` the result is a heap buffer the caller frees. Files that
// are not plain relocatable objects, and sections without relocations, give
// their full (decompressed) contents. NULL on failure.
zorv_byte *zorv_read_relocated_section(zorv *zfile, asection *sec, zorv_byte *buffer,
                                       asymbol **symbols);

// The difference between the DWARF address of a function and the address
// its symbol gives (both of the first function found in both), for files
// whose debug data was made for another load address; 0 when unknown.
zorv_signed_vma _zorv_dwarf2_find_symbol_bias(asymbol **symbols, void **state);
