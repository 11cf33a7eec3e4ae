// Cross references.
//
// The link's notice callback tells this module of every global symbol an
// input file adds. Each name gets one entry with one record per file saying
// whether the file defines the symbol, holds it as common, or refers to it.
// An as-needed shared library adds its symbols before the link knows whether
// it is needed, so the table is copied before it starts and put back when
// the library is dropped.
//
// NOCROSSREFS checking goes the other way round: for each symbol defined in
// a listed output section, the relocations of the files that mention it are
// read back and any that reach it from another listed section is reported.
#include "linker/qkcref.h"

#include <cstdlib>
#include <cstring>

#include "linker/qk.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"
#include "objfile/core/hash.h"
#include "objfile/core/linker.h"
#include "objfile/core/reloc.h"
#include "objfile/core/syms.h"
#include "utility/arena.h"
#include "utility/checked_alloc.h"

lang_nocrossrefs *nocrossref_list;
bool cref_initialized;
size_t cref_symcount;

namespace {

// Column where the file names of the listing start.
constexpr size_t file_column = 50;
// Show parameters and qualifiers.
constexpr int demangle_options = 0x1 | 0x2;

zorv_hash_table cref_table;

// The table as it was before an as-needed library added its symbols: the
// bucket array, then every entry followed by its references, bucket by
// bucket; and a mark in the table's memory.
struct cref_snapshot {
  char *block;
  zorv_hash_entry **table;
  uint32_t size;
  uint32_t count;
  size_t symcount;
  void *mark;
};
cref_snapshot snapshot;

void free_snapshot() {
  free(snapshot.block);
  snapshot = {};
}

// Walks the entries in bucket order, calling `func` for each entry and its
// references; used to save and to restore in the same order.
template <typename F> void for_each_record(zorv_hash_entry **buckets, uint32_t size, F &&func) {
  for (uint32_t i = 0; i < size; ++i)
    for (zorv_hash_entry *p = buckets[i]; p != nullptr;) {
      auto *entry = reinterpret_cast<cref_hash_entry *>(p);
      func(static_cast<void *>(entry), sizeof(cref_hash_entry));
      // The entry's own bytes may just have been put back: read the links now.
      for (cref_ref *ref = entry->refs; ref != nullptr;) {
        func(static_cast<void *>(ref), sizeof(cref_ref));
        ref = ref->next;
      }
      p = entry->root.next;
    }
}

void take_snapshot() {
  size_t bytes = size_t(cref_table.size) * sizeof(zorv_hash_entry *);
  for_each_record(cref_table.table, cref_table.size, [&](void *, size_t n) { bytes += n; });
  snapshot.block = static_cast<char *>(checked_malloc(bytes));
  char *out = snapshot.block;
  memcpy(out, cref_table.table, size_t(cref_table.size) * sizeof(zorv_hash_entry *));
  out += size_t(cref_table.size) * sizeof(zorv_hash_entry *);
  for_each_record(cref_table.table, cref_table.size, [&](void *record, size_t n) {
    memcpy(out, record, n);
    out += n;
  });
  snapshot.table = cref_table.table;
  snapshot.size = cref_table.size;
  snapshot.count = cref_table.count;
  snapshot.symcount = cref_symcount;
  snapshot.mark = zorv_hash_allocate(&cref_table, 1);
}

void restore_snapshot() {
  cref_table.table = snapshot.table;
  cref_table.size = snapshot.size;
  cref_table.count = snapshot.count;
  cref_symcount = snapshot.symcount;
  const char *in = snapshot.block;
  memcpy(cref_table.table, in, size_t(cref_table.size) * sizeof(zorv_hash_entry *));
  in += size_t(cref_table.size) * sizeof(zorv_hash_entry *);
  for_each_record(cref_table.table, cref_table.size, [&](void *record, size_t n) {
    memcpy(record, in, n);
    in += n;
  });
  if (snapshot.mark != nullptr) arena_release_to(cref_table.memory, snapshot.mark);
  free_snapshot();
}

// Frees the demangled names that are texts of their own.
bool free_demangled(zorv_hash_entry *p, void *) {
  auto *entry = reinterpret_cast<cref_hash_entry *>(p);
  if (entry->demangled != nullptr && entry->demangled != entry->root.string)
    free(const_cast<char *>(entry->demangled));
  entry->demangled = nullptr;
  return true;
}

void free_table() {
  zorv_hash_traverse(&cref_table, free_demangled, nullptr);
  zorv_hash_table_free(&cref_table);
  cref_table = {};
  cref_initialized = false;
  cref_symcount = 0;
}

// ---------------------------------------------------------------------------
// The listing

struct fill_state {
  cref_hash_entry **array;
  size_t filled;
};

bool cref_fill_array(zorv_hash_entry *p, void *data) {
  auto *state = static_cast<fill_state *>(data);
  auto *entry = reinterpret_cast<cref_hash_entry *>(p);
  if (entry->demangled != nullptr) QK_INTERNAL_ERROR();
  if (state->filled >= cref_symcount) QK_INTERNAL_ERROR();
  const char *demangled =
      zorv_demangle(link_info.output_zorv, entry->root.string, demangle_options);
  entry->demangled = demangled != nullptr ? demangled : entry->root.string;
  state->array[state->filled++] = entry;
  return true;
}

int cref_sort_array(const void *a, const void *b) {
  const auto *x = *static_cast<cref_hash_entry *const *>(a);
  const auto *y = *static_cast<cref_hash_entry *const *>(b);
  if (command_line.demangling) return strcmp(x->demangled, y->demangled);
  return strcmp(x->root.string, y->root.string);
}

// Pads to the file column and prints the file; the next file goes on a
// line of its own.
void output_one_file(FILE *stream, size_t *column, zorv *zfile) {
  if (*column < file_column) fprintf(stream, "%*s", int(file_column - *column), "");
  info_to_file(stream, "%pB\n", zfile);
  *column = 0;
}

zorv_link_hash_entry *link_symbol(const char *name) {
  if (link_info.hash == nullptr) return nullptr;
  return zorv_link_hash_lookup(link_info.hash, name, false, false, true);
}

void output_one_cref(FILE *stream, cref_hash_entry *entry) {
  zorv_link_hash_entry *h = link_symbol(entry->root.string);
  if (h == nullptr) {
    info_stderr("%P: symbol `%pT' missing from main hash table\n", entry->root.string);
  } else if (h->type == zorv_link_hash_defined) {
    asection *section = h->u.def.section;
    const bool dynamic_owner =
        section->owner != nullptr && (section->owner->flags & FILE_DYNAMIC) != 0;
    // Discarded (thrown away by a script or by garbage collection): a
    // regular file's section that has no place in the output. A
    // --just-symbols section stands in the absolute section without being
    // thrown away: its symbols keep their values and stay listed.
    if (!dynamic_owner && !zorv_is_const_section(section) &&
        section->sec_info_type != SEC_INFO_TYPE_JUST_SYMS &&
        (section->output_section == nullptr ||
         section->output_section->owner != link_info.output_zorv))
      return;
    // Defined by a shared object and seen by shared objects only.
    if (dynamic_owner) {
      bool regular_reference = false;
      for (cref_ref *r = entry->refs; r != nullptr; r = r->next)
        if ((r->zfile->flags & FILE_DYNAMIC) == 0) regular_reference = true;
      if (!regular_reference) return;
    }
  }

  const char *shown = command_line.demangling ? entry->demangled : entry->root.string;
  fprintf(stream, "%s ", shown);
  size_t column = strlen(shown) + 1;

  bool printed = false;
  for (cref_ref *r = entry->refs; r != nullptr; r = r->next)
    if (r->def) {
      output_one_file(stream, &column, r->zfile);
      printed = true;
    }
  for (cref_ref *r = entry->refs; r != nullptr; r = r->next)
    if (r->common) {
      output_one_file(stream, &column, r->zfile);
      printed = true;
    }
  for (cref_ref *r = entry->refs; r != nullptr; r = r->next)
    if (!r->def && !r->common) {
      output_one_file(stream, &column, r->zfile);
      printed = true;
    }
  if (!printed) QK_INTERNAL_ERROR();
}

// ---------------------------------------------------------------------------
// NOCROSSREFS

// What one check looks for: references to `symname` (a global when
// `global`, else a local or, without a name, the section symbol of
// `defsec`) from the sections of a file.
struct check_refs_info {
  const char *symname;
  asection *defsec;
  lang_nocrossrefs *ncrs;
  asymbol **symbols;
  bool global;
};

void read_symbols_or_die(zorv *zfile) {
  if (!zorv_generic_link_read_symbols(zfile))
    info_stderr("%F%P: %pB: could not read symbols: %E\n", zfile);
}

bool name_in_list(const name_list *list, const char *name) {
  for (; list != nullptr; list = list->next)
    if (strcmp(list->name, name) == 0) return true;
  return false;
}

bool reloc_matches(const arelent *rel, const check_refs_info &info) {
  if (rel->sym_ptr_ptr == nullptr || *rel->sym_ptr_ptr == nullptr) return false;
  const asymbol *sym = *rel->sym_ptr_ptr;
  asection *symsec = sym->section;
  bool counts;
  if (info.global)
    counts = (symsec != nullptr && (zorv_is_und_section(symsec) || zorv_is_com_section(symsec) ||
                                    (symsec->flags & SEC_IS_COMMON) != 0)) ||
             (sym->flags & (SYM_GLOBAL | SYM_WEAK)) != 0;
  else
    counts = (sym->flags & (SYM_LOCAL | SYM_SECTION)) != 0 && symsec == info.defsec;
  if (!counts) return false;
  if (info.symname != nullptr) return sym->name != nullptr && strcmp(sym->name, info.symname) == 0;
  return (sym->flags & SYM_SECTION) != 0;
}

void check_reloc_refs(zorv *zfile, asection *sec, const check_refs_info &info) {
  if (sec->output_section == nullptr || info.defsec->output_section == nullptr) return;
  const char *outsecname = zorv_section_name(sec->output_section);
  const char *defsecname = zorv_section_name(info.defsec->output_section);
  // A reference into its own output section is always allowed.
  if (strcmp(outsecname, defsecname) == 0) return;
  if (!name_in_list(info.ncrs->list, outsecname)) return;

  long relsize = zorv_get_reloc_upper_bound(zfile, sec);
  if (relsize < 0) info_stderr("%F%P: %pB: could not read relocs: %E\n", zfile);
  if (relsize <= 0) return;

  auto **relocs = static_cast<arelent **>(checked_malloc(size_t(relsize)));
  long count = zorv_canonicalize_reloc(zfile, sec, relocs, info.symbols);
  if (count < 0) {
    free(relocs);
    info_stderr("%F%P: %pB: could not read relocs: %E\n", zfile);
    return;
  }
  const size_t slots = size_t(relsize) / sizeof(arelent *);
  for (long i = 0; i < count && size_t(i) < slots; ++i) {
    const arelent *rel = relocs[i];
    if (rel == nullptr || !reloc_matches(rel, info)) continue;
    info_stderr("%X%P: %H: prohibited cross reference from %s to `%pT' in %s\n", zfile, sec,
                zorv_vma(rel->address), outsecname, (*rel->sym_ptr_ptr)->name, defsecname);
  }
  free(relocs);
}

// Every section of `zfile` against one definition.
void check_refs(const char *symname, bool global, asection *defsec, lang_nocrossrefs *ncrs,
                zorv *zfile) {
  read_symbols_or_die(zfile);
  check_refs_info info{symname, defsec, ncrs, zfile->outsymbols, global};
  for (asection *s = zfile->sections; s != nullptr; s = s->next)
    check_reloc_refs(zfile, s, info);
}

// Runs `check` for each record naming `outsecname` (the first name only of a
// NOCROSSREFS_TO record).
template <typename F> void for_each_listing(const char *outsecname, F &&check) {
  for (lang_nocrossrefs *ncrs = nocrossref_list; ncrs != nullptr; ncrs = ncrs->next)
    for (name_list *ncr = ncrs->list; ncr != nullptr; ncr = ncr->next) {
      if (strcmp(ncr->name, outsecname) == 0) check(ncrs);
      if (ncrs->onlyfirst) break;
    }
}

bool check_nocrossref(zorv_hash_entry *p, void *) {
  auto *entry = reinterpret_cast<cref_hash_entry *>(p);
  zorv_link_hash_entry *h = link_symbol(entry->root.string);
  if (h == nullptr) {
    info_stderr("%P: symbol `%pT' missing from main hash table\n", entry->root.string);
    return true;
  }
  if (h->type != zorv_link_hash_defined && h->type != zorv_link_hash_defweak) return true;
  asection *defsec = h->u.def.section;
  if (defsec == nullptr || defsec->output_section == nullptr) return true;
  for_each_listing(zorv_section_name(defsec->output_section), [&](lang_nocrossrefs *ncrs) {
    for (cref_ref *ref = entry->refs; ref != nullptr; ref = ref->next)
      check_refs(h->root.string, true, defsec, ncrs, ref->zfile);
  });
  return true;
}

void check_local_sym_xref(lang_input_statement_type *file) {
  zorv *zfile = file->the_zorv;
  if (zfile == nullptr) return;
  read_symbols_or_die(zfile);
  for (uint32_t i = 0; i < zfile->symcount; ++i) {
    asymbol *sym = zfile->outsymbols[i];
    if (sym == nullptr) continue;
    if ((sym->flags & (SYM_WARNING | SYM_INDIRECT | SYM_FILE | SYM_GLOBAL)) != 0) continue;
    if ((sym->flags & (SYM_LOCAL | SYM_SECTION)) == 0) continue;
    asection *sec = sym->section;
    if (sec == nullptr || sec->output_section == nullptr) continue;
    const char *symname = (sym->flags & SYM_SECTION) != 0 ? nullptr : sym->name;
    for_each_listing(zorv_section_name(sec->output_section),
                     [&](lang_nocrossrefs *ncrs) { check_refs(symname, false, sec, ncrs, zfile); });
  }
}

} // namespace

// ---------------------------------------------------------------------------
// The table

zorv_hash_entry *cref_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                   const char *string) {
  if (entry == nullptr)
    entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(cref_hash_entry)));
  if (entry == nullptr) return nullptr;
  entry = zorv_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *ret = reinterpret_cast<cref_hash_entry *>(entry);
    ret->demangled = nullptr;
    ret->refs = nullptr;
    ++cref_symcount;
  }
  return entry;
}

cref_hash_entry *cref_hash_lookup(const char *name, bool create, bool copy) {
  return reinterpret_cast<cref_hash_entry *>(zorv_hash_lookup(&cref_table, name, create, copy));
}

void add_cref(const char *name, zorv *zfile, asection *section, zorv_vma) {
  if (!cref_initialized) {
    if (!zorv_hash_table_init(&cref_table, cref_hash_newfunc, sizeof(cref_hash_entry)))
      info_stderr("%X%P: zorv_hash_table_init of cref table failed: %E\n");
    cref_symcount = 0;
    cref_initialized = true;
  }

  cref_hash_entry *entry = cref_hash_lookup(name, true, false);
  if (entry == nullptr) {
    info_stderr("%X%P: cref_hash_lookup failed: %E\n");
    return;
  }

  cref_ref *ref = entry->refs;
  while (ref != nullptr && ref->zfile != zfile)
    ref = ref->next;
  if (ref == nullptr) {
    ref = static_cast<cref_ref *>(zorv_hash_allocate(&cref_table, sizeof(cref_ref)));
    if (ref == nullptr) {
      info_stderr("%X%P: cref alloc failed: %E\n");
      return;
    }
    *ref = {};
    ref->next = entry->refs;
    ref->zfile = zfile;
    entry->refs = ref;
  }

  if (section == nullptr || zorv_is_und_section(section))
    ref->undef = 1;
  else if (zorv_is_com_section(section) || (section->flags & SEC_IS_COMMON) != 0)
    ref->common = 1;
  else
    ref->def = 1;
}

bool handle_asneeded_cref(zorv *, int action) {
  switch (action) {
  case 0:
    if (!cref_initialized) return true;
    free_snapshot();
    take_snapshot();
    return true;
  case 1:
    if (!cref_initialized) return true;
    // The table was made by the library itself: nothing of it stays.
    if (snapshot.block == nullptr) {
      free_table();
      return true;
    }
    restore_snapshot();
    return true;
  case 2:
    free_snapshot();
    return true;
  default:
    return false;
  }
}

void output_cref(FILE *stream) {
  fputs("\nCross Reference Table\n\n", stream);
  fputs("Symbol", stream);
  fprintf(stream, "%*s", int(file_column - strlen("Symbol")), "");
  fputs("File\n", stream);

  if (!cref_initialized) {
    fputs("No symbols\n", stream);
    return;
  }

  auto **array = static_cast<cref_hash_entry **>(
      checked_malloc((cref_symcount + 1) * sizeof(cref_hash_entry *)));
  fill_state state{array, 0};
  zorv_hash_traverse(&cref_table, cref_fill_array, &state);
  if (state.filled != cref_symcount) QK_INTERNAL_ERROR();
  qsort(array, state.filled, sizeof(cref_hash_entry *), cref_sort_array);
  for (size_t i = 0; i < state.filled; ++i)
    output_one_cref(stream, array[i]);
  free(array);
}

void check_nocrossrefs() {
  if (!cref_initialized) return;
  zorv_hash_traverse(&cref_table, check_nocrossref, nullptr);
  lang_for_each_loaded_file(check_local_sym_xref);
}

void cref_reset() {
  free_snapshot();
  if (cref_initialized) free_table();
}
