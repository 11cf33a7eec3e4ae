// Interim forms of services that the ELF reader calls and that belong to
// the core-note readers of the ELF format.
// Each keeps the library linking and is safe on any input: it does nothing
// and succeeds where doing nothing leaves a usable file, and refuses with
// "invalid operation" where a result would be wrong. The full readers
// replace these definitions.
#include "objfile/elf/elf.h"
#include "objfile/elf/elfcode.h"

// The notes of core files that describe the dumped process (registers,
// process and thread status) are not interpreted: each counts as ignored.
bool _zorv_elfcore_read_note(zorv *, Elf_Internal_Note *) {
  return true;
}
bool _zorv_elfcore_read_freebsd_note(zorv *, Elf_Internal_Note *) {
  return true;
}
bool _zorv_elfcore_read_netbsd_note(zorv *, Elf_Internal_Note *) {
  return true;
}
bool _zorv_elfcore_read_openbsd_note(zorv *, Elf_Internal_Note *) {
  return true;
}
bool _zorv_elfcore_read_qnx_note(zorv *, Elf_Internal_Note *) {
  return true;
}
bool _zorv_elfcore_read_spu_note(zorv *, Elf_Internal_Note *) {
  return true;
}
bool _zorv_elfcore_read_solaris_note(zorv *, Elf_Internal_Note *) {
  return true;
}
