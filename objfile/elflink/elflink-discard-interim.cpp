// Interim forms of the stabs, .eh_frame and .sframe editors that the ELF
// linker's discard pass and symbol loading call, until their own modules are
// part of the library.
//
// Each is safe on any input: no stabs or .eh_frame information is made, so
// nothing is edited and no size changes; the output's .sframe section is
// only recorded. Every definition is weak, so the module that provides the
// real one takes its place without a clash; its author deletes the stand-in
// here.
#include "objfile/elflink/elflink-discard.h"

#define ZORV_INTERIM __attribute__((weak))

ZORV_INTERIM bool _zorv_link_section_stabs(zorv *, zorv_link_info *, asection *, asection *,
                                           void **, zorv_size_type *) {
  return true;
}
ZORV_INTERIM bool _zorv_discard_section_stabs(zorv *, asection *, void *, elf_deleted_test,
                                              void *) {
  return false;
}
ZORV_INTERIM bool _zorv_elf_sframe_read_input(zorv *, zorv_link_info *, asection *,
                                              elf_reloc_cursor *) {
  return false;
}
ZORV_INTERIM bool _zorv_elf_sframe_mark_discarded(asection *, elf_deleted_test,
                                                  elf_reloc_cursor *) {
  return false;
}
ZORV_INTERIM bool _zorv_elf_sframe_note_output_section(zorv *output, zorv_link_info *) {
  asection *sec = zorv_get_section_by_name(output, ".sframe");
  if (elf_object_data *tdata = elf_tdata(output); tdata != nullptr && tdata->output_part != nullptr)
    tdata->output_part->sframe_section = sec;
  return sec != nullptr;
}
