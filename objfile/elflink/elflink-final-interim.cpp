// Interim forms of the writers of edited sections that the ELF final link
// calls, until the stabs merger, the .eh_frame editor and its search table,
// the .sframe merger and the complex-relocation evaluator are part of the
// library.
//
// Nothing marks an input section as edited yet, so a writer that is reached
// writes the contents as they are, which is what the real writers do for a
// section without edit records; the finishing steps have nothing to write.
// Complex-relocation symbols cannot be evaluated: a link that needs one
// fails with "bad value" rather than using a wrong value. Every definition is
// weak, so the module that provides the real one takes its place without a
// clash; its author deletes the stand-in here.
#include "objfile/elflink/elflink-relocate.h"

#define ZORV_INTERIM __attribute__((weak))

namespace {

// The contents unchanged at the section's output offset.
bool write_unedited(zorv *output, asection *sec, const zorv_byte *contents) {
  if ((sec->flags & SEC_EXCLUDE) != 0 || sec->output_section == nullptr) return true;
  file_ptr offset = file_ptr(sec->output_offset * zorv_octets_per_byte(output, sec));
  return zorv_set_section_contents(output, sec->output_section, contents, offset, sec->size);
}

} // namespace

ZORV_INTERIM bool _zorv_write_section_stabs(zorv *output, zorv_link_info *, asection *stabsec,
                                            void **, zorv_byte *contents) {
  return write_unedited(output, stabsec, contents);
}
ZORV_INTERIM bool _zorv_write_stab_strings(zorv *, zorv_link_info *) {
  return true;
}
ZORV_INTERIM bool _zorv_elf_sframe_merge_input(zorv *output, zorv_link_info *, asection *sec,
                                               zorv_byte *contents) {
  return write_unedited(output, sec, contents);
}
ZORV_INTERIM bool _zorv_elf_sframe_write_output(zorv *, zorv_link_info *) {
  return true;
}
ZORV_INTERIM bool elf_link_eval_complex_symbol(zorv_vma *, const char **, zorv *,
                                               elf_final_link_info *, zorv_vma, Elf_Internal_Sym *,
                                               size_t, bool) {
  zorv_set_error(zorv_error_bad_value);
  return false;
}
