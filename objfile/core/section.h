// Sections: creating, finding, renaming, sizing and filling them.
//
// A section is a named, contiguous piece of a file's contents with an
// address, a size, flags and optional relocations. Every descriptor keeps its
// sections in creation order in a list and in a name table whose entries
// embed the section record, so a lookup by name costs one hash lookup and a
// new section one allocation from the descriptor's arena. Four standard
// sections shared by all files stand for absolute values, common symbols,
// undefined symbols and indirect symbols; they belong to no file.
#pragma once

#include "objfile/core/zorv.h"

// An entry of a descriptor's section name table: the hash entry directly
// followed by the section.
struct section_hash_entry {
  zorv_hash_entry root;
  asection section;
};

// The entry constructor of section name tables: allocates entry and section
// together from the table's arena and zeroes the section.
zorv_hash_entry *_zorv_section_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                            const char *string);

// The library-wide counter giving every new section its id; format
// recognition saves it before a try and puts it back after a failed one.
extern uint32_t _zorv_section_id;

// The constant section symbols of the four standard sections.
extern asymbol _zorv_std_section_symbol[4];

// Creating. All refuse once the file's output has begun.
asection *zorv_make_section_with_flags(zorv *zfile, const char *name, flagword flags);
asection *zorv_make_section(zorv *zfile, const char *name);
asection *zorv_make_section_anyway_with_flags(zorv *zfile, const char *name, flagword flags);
asection *zorv_make_section_anyway(zorv *zfile, const char *name);
asection *zorv_get_or_make_section(zorv *zfile, const char *name);
asection *zorv_section_init(zorv *zfile, asection *sec);
bool _zorv_generic_new_section_hook(zorv *zfile, asection *sec);
// `templat` followed by ".N" for the first N from *count (1 without a count)
// that names no section; *count becomes N + 1.
char *zorv_get_unique_section_name(zorv *zfile, const char *templat, int *count);

// Finding.
asection *zorv_get_section_by_name(zorv *zfile, const char *name);
asection *zorv_get_next_section_by_name(zorv *ifile, asection *sec);
asection *zorv_get_linker_section(zorv *zfile, const char *name);
asection *zorv_get_section_by_name_if(zorv *zfile, const char *name,
                                      bool (*func)(zorv *, asection *, void *), void *data);
void zorv_map_over_sections(zorv *zfile, void (*func)(zorv *, asection *, void *), void *data);
asection *zorv_sections_find_if(zorv *zfile, bool (*func)(zorv *, asection *, void *), void *data);

// Changing.
bool zorv_set_section_flags(asection *sec, flagword flags);
void zorv_rename_section(asection *sec, const char *newname);
bool zorv_set_section_size(asection *sec, zorv_size_type val);
void zorv_section_list_clear(zorv *zfile);

// Contents.
bool zorv_set_section_contents(zorv *zfile, asection *sec, const void *location, file_ptr offset,
                               zorv_size_type count);
bool zorv_get_section_contents(zorv *zfile, asection *sec, void *location, file_ptr offset,
                               zorv_size_type count);
// The whole contents in a new heap block (*buf NULL first).
bool zorv_malloc_and_get_section(zorv *zfile, asection *sec, zorv_byte **buf);
bool _zorv_generic_get_section_contents(zorv *zfile, asection *sec, void *location, file_ptr offset,
                                        zorv_size_type count);
bool _zorv_generic_set_section_contents(zorv *zfile, asection *sec, const void *location,
                                        file_ptr offset, zorv_size_type count);
bool _zorv_section_size_implausible(zorv *zfile, asection *sec);

// ELF keeps the base and length of a mapped section's mapping in its own
// section data; the ELF module installs this hook to record them. Without it
// a mapping made by _zorv_generic_get_section_contents is not kept and the
// section's contents are read into a heap block instead.
extern void (*_zorv_elf_record_section_mapping)(asection *sec, void *map_base, size_t map_len);

// Small accessors.
inline const char *zorv_section_name(const asection *sec) {
  return sec->name;
}
inline zorv_size_type zorv_section_size(const asection *sec) {
  return sec->size;
}
inline zorv_vma zorv_section_vma(const asection *sec) {
  return sec->vma;
}
inline zorv_vma zorv_section_lma(const asection *sec) {
  return sec->lma;
}
inline uint32_t zorv_section_alignment(const asection *sec) {
  return sec->alignment_power;
}
inline flagword zorv_section_flags(const asection *sec) {
  return sec->flags;
}
inline zorv *zorv_section_owner(const asection *sec) {
  return sec->owner;
}
