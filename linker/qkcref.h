// Cross references: which input files define, hold as common, or refer to
// each global symbol. The table feeds the --cref listing and the
// NOCROSSREFS / NOCROSSREFS_TO checks, which report relocations that reach
// from one listed output section into another.
#pragma once

#include <cstdio>

#include "objfile/core/zorv.h"

struct name_list;
struct lang_input_statement_type;

// One NOCROSSREFS or NOCROSSREFS_TO command: the output sections that must
// not refer to each other (or, for the TO form, to the first one).
struct lang_nocrossrefs {
  lang_nocrossrefs *next;
  name_list *list;
  bool onlyfirst; // NOCROSSREFS_TO
};
// The commands of the scripts; null when there are none.
extern lang_nocrossrefs *nocrossref_list;

// One input file's appearance of a symbol; one per file and symbol.
struct cref_ref {
  cref_ref *next;
  zorv *zfile;
  uint8_t def : 1;
  uint8_t common : 1;
  uint8_t undef : 1;
};

// A symbol name of the table.
struct cref_hash_entry {
  zorv_hash_entry root;
  const char *demangled; // set when the listing is made
  cref_ref *refs;        // newest first
};

// Whether the table exists, and the number of entries it holds.
extern bool cref_initialized;
extern size_t cref_symcount;

// Writes the cross-reference table to the stream.
void output_cref(FILE *stream);
// Reports references that NOCROSSREFS forbids.
void check_nocrossrefs();

// Records that `name` appears in `zfile` (defined, common or undefined by
// `section`); the link callbacks call it for every symbol they are told of.
void add_cref(const char *name, zorv *zfile, asection *section, zorv_vma value);
// The as-needed bookkeeping of a shared library's references: 0 before it
// adds its symbols (snapshot), 1 when it is not needed (roll back), 2 when
// it is (keep). False for any other action.
bool handle_asneeded_cref(zorv *zfile, int action);

// The table's entry constructor.
zorv_hash_entry *cref_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                   const char *string);
// The entry of `name` in the table, made when missing and `create`.
cref_hash_entry *cref_hash_lookup(const char *name, bool create, bool copy);

// Frees the table, its snapshot and the demangled names, leaving no table
// (a second link in the same process starts afresh).
void cref_reset();
