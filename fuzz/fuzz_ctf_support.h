// What the CTF fuzz targets do with a dictionary once it is open: every
// query, lookup, iterator and name printer over every type, variable,
// enumerator and symbol, then a write and a reopen of the result. Nothing
// may crash, hang, leak or read out of bounds.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ctf/ctf-api.h"

namespace ctf_fuzz {

inline int visit_member(const char *, ctf_id_t, unsigned long, int, void *) {
  return 0;
}

// Results are mostly thrown away, since the point is that each query copes with a type of any
// kind: asking a struct for its array info must fail cleanly.
inline void exercise_type(ctf_dict *fp, ctf_id_t type) {
  char buf[64];
  ctf_type_kind(fp, type);
  ctf_type_kind_forwarded(fp, type);
  ctf_type_reference(fp, type);
  ctf_type_pointer(fp, type);
  ctf_type_resolve_unsliced(fp, type);
  ctf_type_size(fp, type);
  ctf_type_align(fp, type);
  ctf_encoding_t en;
  ctf_type_encoding(fp, type, &en);
  ctf_arinfo_t ar;
  ctf_array_info(fp, type, &ar);
  ctf_funcinfo_t fi;
  // Arguments are fetched only once the type has proved to be a function; the limit of 8 matches
  // the array, so a longer list cannot overrun it.
  if (ctf_func_type_info(fp, type, &fi) == 0) {
    ctf_id_t args[8];
    ctf_func_type_args(fp, type, 8, args);
  }
  ctf_type_name(fp, type, buf, sizeof(buf));
  free(ctf_type_aname(fp, type));
  free(ctf_type_aname_raw(fp, type));
  ctf_type_compat(fp, type, fp, type);
  ctf_member_count(fp, type);
  ctf_membinfo_t mi;
  ctf_member_info(fp, type, "a", &mi);
  ctf_next_t *it = nullptr;
  const char *name;
  ctf_id_t membtype;
  int n = 0;
  // The cap ends the walk after 4096 calls, however many nested members the input declares.
  while (ctf_member_next(fp, type, &it, &name, &membtype, CTF_MN_RECURSE) >= 0 && ++n < 4096) {
  }
  // A walk cut short by its cap still owns its iterator, so it is released here; the reset to null
  // lets the next walk start afresh.
  ctf_next_destroy(it);
  it = nullptr;
  int val;
  n = 0;
  while (const char *ename = ctf_enum_next(fp, type, &it, &val)) {
    int64_t v64;
    ctf_lookup_enumerator(fp, ename, &v64);
    if (++n > 64) break;
  }
  ctf_next_destroy(it);
  ctf_enum_name(fp, type, 0);
  ctf_type_visit(fp, type, visit_member, nullptr);
  if (const char *raw = ctf_type_name_raw(fp, type); raw != nullptr && raw[0] != '\0') {
    ctf_lookup_by_name(fp, raw);
    ctf_lookup_variable(fp, raw);
  }
}

// Callers pass `write_back` as false to skip the write and reopen at the end.
inline void exercise(ctf_dict *fp, bool write_back) {
  ctf_next_t *it = nullptr;
  ctf_id_t type;
  int flag;
  int n = 0;
  // The last argument asks for hidden types too.
  while ((type = ctf_type_next(fp, &it, &flag, 1)) != CTF_ERR) {
    exercise_type(fp, type);
    if (++n > 2048) break;
  }
  ctf_next_destroy(it);
  it = nullptr;
  const char *name;
  n = 0;
  while ((type = ctf_variable_next(fp, &it, &name)) != CTF_ERR) {
    ctf_lookup_variable(fp, name);
    if (++n > 256) break;
  }
  ctf_next_destroy(it);
  // The first pass walks data symbols, the second functions.
  for (int functions = 0; functions <= 1; functions++) {
    it = nullptr;
    n = 0;
    while ((type = ctf_symbol_next(fp, &it, &name, functions)) != CTF_ERR) {
      if (name != nullptr) ctf_lookup_by_symbol_name(fp, name);
      if (++n > 256) break;
    }
    ctf_next_destroy(it);
  }
  // Indexes are fixed, not taken from the table: with eight symbols, 8 to 11 lie past the end and
  // must be refused.
  for (unsigned long sym = 0; sym < 12; sym++) {
    ctf_lookup_by_symbol(fp, sym);
    ctf_funcinfo_t fi;
    ctf_func_info(fp, sym, &fi);
  }
  it = nullptr;
  int64_t val;
  while (ctf_lookup_enumerator_next(fp, "a", &it, &val) != CTF_ERR) {
  }
  for (const char *text : {"int", "char *", "struct a", "union a *", "enum a", "const a",
                           "a **", "unsigned long"})
    ctf_lookup_by_name(fp, text);
  ctf_parent_name_get(fp);
  ctf_cu_name_get(fp);

  if (!write_back) return;
  // Threshold 0 compresses whatever the size, the largest value practically never, so both written
  // forms are reopened.
  for (size_t threshold : {size_t(0), size_t(-1)}) {
    size_t size = 0;
    unsigned char *img = ctf_write_mem(fp, &size, threshold);
    if (img == nullptr) continue;
    int err = 0;
    ctf_dict *re = ctf_simple_open(reinterpret_cast<const char *>(img), size, nullptr, 0, 0,
                                   nullptr, 0, &err);
    if (re != nullptr) {
      // Passing false stops the recursion at one level.
      exercise(re, false);
      ctf_dict_close(re);
    }
    // Freed only after `re` is closed, as the dictionary may still refer to the image.
    free(img);
  }
}

// Each text belongs to the caller and is freed here. A null `fp` drains messages tied to no
// dictionary, such as those of a failed open.
inline void drain_all(ctf_dict *fp) {
  ctf_next_t *it = nullptr;
  int err;
  while (char *text = ctf_drain_warnings(fp, &it, nullptr, &err)) free(text);
}

} // namespace ctf_fuzz
