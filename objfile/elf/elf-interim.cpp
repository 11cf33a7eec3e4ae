// Interim forms of services that the ELF reader calls and that belong to
// the core-note readers of the ELF format: the readers of the notes in which
// a core file describes the dumped process (registers, process and thread
// status, the auxiliary vector), by the owner that wrote them.
//
// Each is safe on any input: it takes the note as understood and leaves the
// core file as the segments describe it. Every definition is weak, so the
// module that provides the real reader takes its place without a clash; its
// author deletes the stand-in here.
#include "objfile/elf/elf.h"

#define ZORV_INTERIM __attribute__((weak))

ZORV_INTERIM bool _zorv_elfcore_read_note(zorv *, Elf_Internal_Note *) {
  return true;
}
ZORV_INTERIM bool _zorv_elfcore_read_freebsd_note(zorv *, Elf_Internal_Note *) {
  return true;
}
ZORV_INTERIM bool _zorv_elfcore_read_netbsd_note(zorv *, Elf_Internal_Note *) {
  return true;
}
ZORV_INTERIM bool _zorv_elfcore_read_openbsd_note(zorv *, Elf_Internal_Note *) {
  return true;
}
ZORV_INTERIM bool _zorv_elfcore_read_qnx_note(zorv *, Elf_Internal_Note *) {
  return true;
}
ZORV_INTERIM bool _zorv_elfcore_read_spu_note(zorv *, Elf_Internal_Note *) {
  return true;
}
ZORV_INTERIM bool _zorv_elfcore_read_solaris_note(zorv *, Elf_Internal_Note *) {
  return true;
}
