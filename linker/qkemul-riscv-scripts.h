// The built-in linker scripts of the RISC-V emulations.
//
// Each emulation carries 30 scripts in the linker command language, one per
// combination of output kind (executable, position-independent executable,
// shared library, relocatable object) and layout options (combreloc,
// separate code, RELRO with immediate binding, read-only segment). They
// decide where every standard section goes and which symbols the link
// defines.
#pragma once

#include "linker/qkemul-riscv.h"

// The text of one built-in script of the emulation with that word size
// (64 or 32) and byte order, made on first use and kept for the run; null for
// another word size or an unknown variant. Its first line is a comment naming
// the variant ("/* Script for -pie -z combreloc */").
const char *riscv_builtin_script(int elfsize, bool big_endian, riscv_script_variant variant);
