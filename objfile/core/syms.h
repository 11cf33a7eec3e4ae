// Symbols: the generic symbol record's operations, class letters, the
// line-number lookup in stabs debugging sections, and the demangling wrapper.
//
// Every format presents its symbols as asymbol records (zorv.h). The class
// letter is the one-character summary symbol listers print ('T' global code,
// 'U' undefined, ...). Stabs are the older debugging format: a .stab section
// of 12-byte entries naming source files, functions and line numbers, with
// their strings in .stabstr.
#pragma once

#include "objfile/core/zorv.h"

// A new zeroed symbol from the file's arena, owned by the file.
asymbol *_zorv_generic_make_empty_symbol(zorv *zfile);
bool zorv_is_local_label(zorv *zfile, asymbol *sym);
bool zorv_set_symtab(zorv *zfile, asymbol **location, unsigned int count);
void zorv_print_symbol_value_and_flags(zorv *zfile, FILE *stream, asymbol *symbol);
int zorv_symbol_class_letter(asymbol *symbol);
bool zorv_is_undefined_symclass(int symclass);
void zorv_symbol_info(asymbol *symbol, struct zorv_symbol_info *ret);
long _zorv_generic_read_minisymbols(zorv *zfile, bool dynamic, void **minisymsp,
                                    unsigned int *sizep);
asymbol *_zorv_generic_minisymbol_to_symbol(zorv *zfile, bool dynamic, const void *minisym,
                                            asymbol *sym);

// Stabs line lookup. *pinfo keeps the file's index between calls (NULL
// before the first one); _zorv_stab_cleanup frees what it holds.
bool _zorv_stab_find_nearest_line(zorv *zfile, asymbol **symbols, asection *section, zorv_vma offset,
                                  bool *pfound, const char **pfilename, const char **pfnname,
                                  unsigned int *pline, void **pinfo);
void _zorv_stab_cleanup(zorv *zfile, void *info);

// The demangling entry: (mangled name, options) -> new heap text, or NULL
// when the name does not demangle. None is installed at first.
using zorv_demangler_type = char *(*)(const char *name, int options);
// Installs the demangling entry; returns the previous one.
zorv_demangler_type zorv_set_demangler(zorv_demangler_type demangler);
// The demangled name in a new heap block, or NULL.
char *zorv_demangle(zorv *zfile, const char *name, int options);

// The signature symbol of an ELF section group, or NULL.
asymbol *zorv_group_signature_symbol(asection *group, asymbol **isympp);
// The ELF module installs the ELF answer; without it there is none.
extern asymbol *(*_zorv_elf_group_signature_symbol)(asection *group, asymbol **isympp);

// Small accessors.
inline const char *zorv_asymbol_name(const asymbol *sy) {
  return sy->name;
}
inline asection *zorv_asymbol_section(const asymbol *sy) {
  return sy->section;
}
inline zorv_vma zorv_asymbol_value(const asymbol *sy) {
  return sy->section->vma + sy->value;
}
inline zorv *zorv_asymbol_zorv(const asymbol *sy) {
  return sy->owner_file;
}
