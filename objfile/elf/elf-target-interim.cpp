// Interim forms of the services that the target operations of elf-target.cpp
// call and that belong to modules not yet in the library: the DWARF line
// readers, the stabs and .eh_frame editors, the ELF output writer and the
// ELF linker.
//
// Each is safe on any input: a lookup finds nothing, an offset map leaves
// offsets as they are (nothing edits sections yet), a cleanup has nothing to
// free, and what would produce a wrong output refuses with "invalid
// operation". Every definition is weak, so the module that provides the real
// one takes its place without a clash; its author deletes the stand-in here.
#include "objfile/elf/elf-target.h"

#include "objfile/core/linker.h"

#define ZORV_INTERIM __attribute__((weak))

// The standard DWARF section names: {name, name of the compressed form}.
ZORV_INTERIM const dwarf_debug_section dwarf_debug_sections[] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_rnglists", ".zdebug_rnglists"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_str_offsets", ".zdebug_str_offsets"},
    {".debug_addr", ".zdebug_addr"},
    {".debug_line_str", ".zdebug_line_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {nullptr, nullptr},
};

// No DWARF is read: nothing is found, and there is no state to free.
ZORV_INTERIM int _zorv_dwarf2_find_nearest_line_with_alt(zorv *, const char *, asymbol **,
                                                         asymbol *, asection *, zorv_vma,
                                                         const char **, const char **,
                                                         unsigned int *, unsigned int *,
                                                         const dwarf_debug_section *, void **) {
  return 0;
}
ZORV_INTERIM int _zorv_dwarf2_find_nearest_line(zorv *, asymbol **, asymbol *, asection *, zorv_vma,
                                                const char **, const char **, unsigned int *,
                                                unsigned int *, const dwarf_debug_section *,
                                                void **) {
  return 0;
}
ZORV_INTERIM bool _zorv_dwarf2_find_inliner_info(zorv *, const char **, const char **,
                                                 unsigned int *, void **) {
  return false;
}
ZORV_INTERIM void _zorv_dwarf2_cleanup_debug_info(zorv *, void **) {}
ZORV_INTERIM bool _zorv_dwarf1_find_nearest_line(zorv *, asymbol **, asection *, zorv_vma,
                                                 const char **, const char **, unsigned int *) {
  return false;
}
ZORV_INTERIM void _zorv_dwarf1_cleanup(zorv *, void **) {}

// No section is edited yet: offsets stay where they are.
ZORV_INTERIM zorv_vma _zorv_stab_section_offset(asection *, void *, zorv_vma offset) {
  return offset;
}
