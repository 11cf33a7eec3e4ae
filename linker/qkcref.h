// Cross references (--cref) and NOCROSSREFS checks.
#pragma once

#include <cstdio>

#include "objfile/core/zorv.h"

struct name_list;

// One NOCROSSREFS or NOCROSSREFS_TO command: the output sections that must
// not refer to each other (or, for the TO form, to the first one).
struct lang_nocrossrefs {
  lang_nocrossrefs *next;
  name_list *list;
  bool onlyfirst; // NOCROSSREFS_TO
};
// The commands of the scripts, in the order given; null when there are none.
extern lang_nocrossrefs *nocrossref_list;

// Writes the cross-reference table to the stream.
void output_cref(FILE *stream);
// Reports references that NOCROSSREFS forbids.
void check_nocrossrefs();

// Records that `name` appears in `zfile` (defined, common or undefined by
// `section`); the link callbacks call it for every symbol they are told of.
void add_cref(const char *name, zorv *zfile, asection *section, zorv_vma value);
// The as-needed bookkeeping of a shared library's references (`action` 0, 1
// or 2); true.
bool handle_asneeded_cref(zorv *zfile, int action);
