// The ELF linker.
//
// Only the entry the front end calls after allocation exists so far; the
// ELF linker proper fills it in. Until then no input section is edited, so
// nothing changes and layout need not be redone.
#include "objfile/elflink/elflink.h"

int zorv_elf_discard_info(zorv *, zorv_link_info *) {
  return 0;
}
