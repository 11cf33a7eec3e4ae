// Lookups: the record of a type ID, the type of a C type name, of a
// variable, of an enumerator's enum and of a data-object or function
// symbol, the names and numbers of symbols, and iteration over the typed
// symbols.
//
// A symbol's type lives in one of the two symbol-type sections: either
// indexed (a parallel index section holds each entry's symbol name) or
// padded (one entry per data-object or function symbol of the ELF symbol
// table, in symbol order). Dictionaries being linked answer from the
// symbols the linker reported instead of an ELF symbol table.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf-impl.h"

namespace {

// Keywords the name parser skips, addressed by length + last character - 105.
struct keyword {
  // A null name marks an empty slot, and is_keyword tests for it before comparing text.
  const char *name;
  size_t len;
};
// The position of an entry is its hash, so an entry can't be moved or added without working out
// its slot. For "const", length 5 plus 't' (116) minus 105 gives slot 16; for "static", 6 plus 'c'
// (99) minus 105 gives slot 0.
constexpr keyword name_keywords[21] = {
    {"static", 6},    {},           {},         {},          {"volatile", 8}, {}, {},
    {},               {},           {},         {"auto", 4}, {"extern", 6},   {}, {},
    {},               {},           {"const", 5}, {"register", 8}, {},   {"restrict", 8},
    {"_Restrict", 9},
};

// Hashes the token to one slot and compares it with that slot's single candidate, so a lookup
// costs at most one string comparison. Token p need not be NUL-terminated.
bool is_keyword(const char *p, size_t len) {
  // An empty token has no last character, and p[len - 1] would read before its start.
  if (len == 0) return false;
  long slot = long(len) + static_cast<unsigned char>(p[len - 1]) - 105;
  // The sum can fall outside the table for ordinary names: "int" gives 3 + 116 - 105 = 14, an
  // empty slot, while "x" gives 1 + 120 - 105 = 16, where the length check against "const" rejects
  // it.
  if (slot < 0 || slot >= 21) return false;
  const keyword &k = name_keywords[slot];
  return k.name != nullptr && k.len == len && strncmp(k.name, p, len) == 0;
}

// The whitespace set of is_space plus the star. The star has to be here so that in "const*" the
// keyword token stops before it.
constexpr const char *name_delimiters = " \t\n\r\v\f*";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The pointer to `type`, looking in the child's tables first when the
// lookup is made on behalf of a child.
ctf_id_t pointer_to(ctf_dict *fp, ctf_dict *child, ctf_id_t type) {
  // A child type can be pointed to only from the child's own table, so a miss here ends the search
  // instead of falling through to fp, whose indexes number different types.
  if (child != nullptr && LCTF_TYPE_ISCHILD(child, type)) {
    unsigned long idx = LCTF_TYPE_TO_INDEX(child, type);
    // The tables may be shorter than the type count, so the index is checked against the table
    // length first. An entry of 0 means no pointer type is recorded, as index 0 is no valid type.
    if (idx < child->ctf_pointer_to_len && child->ctf_pointer_to[idx] != 0)
      return LCTF_INDEX_TO_TYPE(child, child->ctf_pointer_to[idx], true);
    return 0;
  }
  unsigned long idx = LCTF_TYPE_TO_INDEX(fp, type);
  // A pointer to a parent type may live in the child. That one wins over the parent's own, and its
  // index is turned into a child ID.
  if (child != nullptr && idx < child->ctf_parent_pointer_to_len &&
      child->ctf_parent_pointer_to[idx] != 0)
    return LCTF_INDEX_TO_TYPE(child, child->ctf_parent_pointer_to[idx], true);
  if (idx < fp->ctf_pointer_to_len && fp->ctf_pointer_to[idx] != 0)
    return LCTF_INDEX_TO_TYPE(fp, fp->ctf_pointer_to[idx], (fp->ctf_flags & LCTF_CHILD) != 0);
  return 0;
}

// Records, for every type the child added since the last scan, a pointer
// to a parent type under the parent type's index.
int refresh_parent_pointer_to(ctf_dict *fp) {
  // Works incrementally: ctf_parent_pointer_to_typemax remembers the last child index scanned, so
  // repeated lookups cost nothing more until types are added. The caller makes sure that a parent
  // exists.
  ctf_dict *pfp = fp->ctf_parent_dict;
  // Slots are addressed by parent type index, which starts at 1, hence one more than the parent's
  // highest index. The parent may have grown since the last call, so this is worked out anew.
  size_t need = pfp->ctf_typemax + 1;
  if (fp->ctf_parent_pointer_to_len < need) {
    auto *grown = static_cast<uint32_t *>(realloc(fp->ctf_parent_pointer_to, need * sizeof(uint32_t)));
    if (grown == nullptr) return ctf_set_errno(fp, ENOMEM);
    // realloc leaves the added tail uninitialised, and pointer_to takes a nonzero entry for a type
    // index.
    memset(grown + fp->ctf_parent_pointer_to_len, 0,
           (need - fp->ctf_parent_pointer_to_len) * sizeof(uint32_t));
    fp->ctf_parent_pointer_to = grown;
    fp->ctf_parent_pointer_to_len = need;
  }
  for (unsigned long i = fp->ctf_parent_pointer_to_typemax + 1; i <= fp->ctf_typemax; i++) {
    ctf_dict *tfp = fp;
    ctf_type_view tv;
    if (ctf_type_view_get(&tfp, LCTF_INDEX_TO_TYPE(fp, i, true), &tv) < 0) continue;
    if (LCTF_INFO_KIND(fp, tv.ctt_info) != CTF_K_POINTER) continue;
    // For a pointer record ctt_size holds the ID of the type pointed to. Pointers to the child's
    // own types are left to the child's ctf_pointer_to table.
    if (!LCTF_TYPE_ISPARENT(fp, tv.ctt_size)) continue;
    unsigned long pidx = LCTF_TYPE_TO_INDEX(fp, tv.ctt_size);
    // If several child pointers refer to one parent type, the one with the highest index stays
    // recorded.
    if (pidx < fp->ctf_parent_pointer_to_len) fp->ctf_parent_pointer_to[pidx] = uint32_t(i);
  }
  fp->ctf_parent_pointer_to_typemax = fp->ctf_typemax;
  // Types that could not be viewed were skipped above, and the error they may have left must not
  // look like a failure of this scan.
  fp->ctf_errcode = 0;
  return 0;
}

// Parses the name from left to right: keywords are skipped, a type name sets `type`, and a star
// replaces it with the pointer to it. For "int *const *" it finds int, then int *, skips const,
// then finds int **. If a step finds nothing, the whole name is parsed again in the parent.
// `child` is the dictionary on whose behalf a parent is searched, null on the first call.
ctf_id_t ctf_lookup_by_name_internal(ctf_dict *fp, ctf_dict *child, const char *name) {
  if (name == nullptr) return ctf_set_typed_errno(fp, EINVAL);
  if (name[0] == '\0') return ctf_set_typed_errno(fp, ECTF_SYNTAX);

  ctf_id_t type = 0;
  const char *p = name;
  for (;;) {
    while (is_space(*p)) p++;
    if (*p == '\0') {
      // Text that holds nothing but keywords, such as "const", reaches the end with type still 0
      // and is a syntax error, not a missing type.
      if (type != 0) return type;
      return ctf_set_typed_errno(fp, ECTF_SYNTAX);
    }
    if (*p == '*') {
      // A star needs a type in front of it, so "* int" is refused here.
      if (type == 0) return ctf_set_typed_errno(fp, ECTF_SYNTAX);
      ctf_id_t ptr = pointer_to(fp, child, type);
      if (ptr == 0) {
        // When no pointer to the type itself is recorded, a pointer to what it resolves to is
        // accepted, so a typedef's pointer can be found through its base type. The child is used
        // for resolving because `type` may be one of its IDs, which a parent can't look up.
        ctf_id_t resolved = ctf_type_resolve_unsliced(child != nullptr ? child : fp, type);
        if (resolved != CTF_ERR) ptr = pointer_to(fp, child, resolved);
      }
      if (ptr == 0) goto notype;
      type = ptr;
      p++;
      continue;
    }
    const char *q = p + strcspn(p, name_delimiters);
    if (is_keyword(p, size_t(q - p))) {
      p = q;
      continue;
    }
    // Picks the name table by the leading token. An entry of length 0 matches whatever the token
    // is, so entries placed after it would not be reached.
    for (const ctf_lookup_t *lp = fp->ctf_name_prefixes; lp->ctl_prefix != nullptr; lp++) {
      if (lp->ctl_len != 0 &&
          (size_t(q - p) != lp->ctl_len || strncmp(p, lp->ctl_prefix, lp->ctl_len) != 0))
        continue;
      p += lp->ctl_len;
      while (is_space(*p)) p++;
      // The name runs up to the next star, with trailing space cut off, so inner spaces belong to
      // it. For "unsigned int *" an entry of length 0 looks up "unsigned int", and parsing goes on
      // at the space before the star.
      const char *end = strchr(p, '*');
      if (end == nullptr) end = p + strlen(p);
      while (end > p && is_space(end[-1])) end--;
      size_t len = size_t(end - p);
      // The table lookup needs a NUL-terminated key, but the name is a slice of the caller's
      // string. The copy goes into a buffer kept in the dictionary, which grows when needed and is
      // reused by later lookups.
      if (len + 1 > fp->ctf_lookup_scratch_len) {
        auto *grown = static_cast<char *>(realloc(fp->ctf_lookup_scratch, len + 1));
        if (grown == nullptr) return ctf_set_typed_errno(fp, ENOMEM);
        fp->ctf_lookup_scratch = grown;
        fp->ctf_lookup_scratch_len = len + 1;
      }
      memcpy(fp->ctf_lookup_scratch, p, len);
      fp->ctf_lookup_scratch[len] = '\0';
      if (lp->ctl_hash == nullptr ||
          (type = ctf_dynhash_lookup_type(lp->ctl_hash, fp->ctf_lookup_scratch)) == 0)
        goto notype;
      p = end;
      break;
    }
  }

notype:
  // The parse restarts from the full name because the base type may be in the parent while the
  // pointer is in the child.
  if (fp->ctf_parent_dict != nullptr) {
    ctf_dict *use_child = child != nullptr ? child : fp;
    // With no child given, fp takes that role, and its table of pointers to parent types must be
    // brought up to date before pointer_to reads it. Then "int *" can find int in the parent and
    // the pointer in fp.
    if (use_child == fp && refresh_parent_pointer_to(fp) < 0) return CTF_ERR;
    ctf_id_t ptype = ctf_lookup_by_name_internal(fp->ctf_parent_dict, use_child, name);
    if (ptype != CTF_ERR) return ptype;
    // Callers read the error from the dictionary they passed in, so the parent's error is copied
    // down.
    return ctf_set_typed_errno(fp, ctf_errno(fp->ctf_parent_dict));
  }
  return ctf_set_typed_errno(fp, ECTF_NOTYPE);
}

} // namespace

// On success *fpp becomes the dictionary that owns the type, which may be the parent. On failure
// *fpp keeps its value and carries the error. The result points into the image for types that came
// with it, or to the dtd_data of a type added later.
const unsigned char *ctf_lookup_by_id(ctf_dict **fpp, ctf_id_t type) {
  ctf_dict *fp = *fpp;
  if ((fp->ctf_flags & LCTF_CHILD) && LCTF_TYPE_ISPARENT(fp, type)) {
    if (fp->ctf_parent_dict == nullptr) {
      ctf_set_errno(*fpp, ECTF_NOPARENT);
      return nullptr;
    }
    fp = fp->ctf_parent_dict;
  }
  unsigned long idx = LCTF_TYPE_TO_INDEX(fp, type);
  // Valid indexes run from 1 to ctf_typemax. The last test refuses a child's ID in a dictionary
  // that is not a child, where its index alone could match an unrelated type.
  if (idx == 0 || idx > fp->ctf_typemax || type > CTF_MAX_TYPE ||
      (!(fp->ctf_flags & LCTF_CHILD) && type > fp->ctf_parent_max)) {
    ctf_set_errno(*fpp, ECTF_BADID);
    return nullptr;
  }
  // Indexes up to ctf_static_types belong to the image and are found by offset; higher ones are
  // dynamic types found by ID.
  if (idx <= fp->ctf_static_types) {
    *fpp = fp;
    return fp->ctf_buf + fp->ctf_type_offsets[idx];
  }
  ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(fp, type);
  if (dtd == nullptr) {
    ctf_set_errno(*fpp, ECTF_BADID);
    return nullptr;
  }
  *fpp = fp;
  return reinterpret_cast<const unsigned char *>(&dtd->dtd_data);
}

ctf_id_t ctf_lookup_by_name(ctf_dict *fp, const char *name) {
  return ctf_lookup_by_name_internal(fp, nullptr, name);
}

// Searches this dictionary alone: added variables first, then the image's array by bisection,
// which relies on that array being sorted by name in strcmp order.
ctf_id_t ctf_lookup_variable_here(ctf_dict *fp, const char *name) {
  if (ctf_dyn_var_t *dvd = ctf_dyn_var_lookup(fp, name)) return dvd->dvd_type;
  unsigned long lo = 0, hi = fp->ctf_static_nvars;
  auto *vars = reinterpret_cast<const unsigned char *>(fp->ctf_static_vars);
  while (lo < hi) {
    unsigned long mid = lo + (hi - lo) / 2;
    ctf_variable_t v;
    // Copied out since the record's place in the byte image need not suit the alignment of the
    // struct.
    memcpy(&v, vars + mid * sizeof(ctf_variable_t), sizeof(v));
    int cmp = strcmp(name, ctf_strptr(fp, v.ctv_name));
    if (cmp == 0) return v.ctv_type;
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return ctf_set_typed_errno(fp, ECTF_NOTYPEDAT);
}

ctf_id_t ctf_lookup_variable(ctf_dict *fp, const char *name) {
  ctf_id_t type = ctf_lookup_variable_here(fp, name);
  // The parent is asked only when the name was absent here; another error is returned as it is.
  if (type == CTF_ERR && ctf_errno(fp) == ECTF_NOTYPEDAT && fp->ctf_parent_dict != nullptr) {
    type = ctf_lookup_variable_here(fp->ctf_parent_dict, name);
    if (type == CTF_ERR) return ctf_set_typed_errno(fp, ctf_errno(fp->ctf_parent_dict));
  }
  return type;
}

// Searches fp and then its ancestors, stopping at the first enum found. The error is set on fp
// whichever dictionary caused it, and enum_value may be null when the value is not wanted.
ctf_id_t ctf_lookup_enumerator(ctf_dict *fp, const char *name, int64_t *enum_value) {
  for (ctf_dict *dfp = fp; dfp != nullptr; dfp = dfp->ctf_parent_dict) {
    // Tested before the name table: a name listed as conflicting has no single answer, so the
    // search ends with ECTF_DUPLICATE even if an ancestor has the name too.
    if (dfp->ctf_conflicting_enums != nullptr &&
        ctf_dynset_exists(dfp->ctf_conflicting_enums, name, nullptr))
      return ctf_set_typed_errno(fp, ECTF_DUPLICATE);
    ctf_id_t type = ctf_lookup_by_rawname(dfp, CTF_K_UNKNOWN, name);
    // The raw-name lookup may find a type of another kind under this name, which doesn't count and
    // doesn't stop the walk to the parent.
    if (type == 0 || ctf_type_kind(dfp, type) != CTF_K_ENUM) continue;
    if (enum_value != nullptr) {
      int val;
      if (ctf_enum_value(dfp, type, name, &val) < 0) return ctf_set_typed_errno(fp, ctf_errno(dfp));
      *enum_value = val;
    }
    return type;
  }
  return ctf_set_typed_errno(fp, ECTF_NOENUMNAM);
}

// Returns one enum per call that has an enumerator of this name, looking at fp's own types and not
// the parent's. ctn_n is the type index and ctn_pos the next enumerator within it, so a call
// resumes just behind the previous match. Start with a null *it and go on until CTF_ERR with
// ECTF_NEXT_END, which also frees the iterator.
ctf_id_t ctf_lookup_enumerator_next(ctf_dict *fp, const char *name, ctf_next_t **it,
                                    int64_t *val) {
  const void *self = reinterpret_cast<const void *>(ctf_lookup_enumerator_next);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    if ((i = ctf_next_create()) == nullptr) return ctf_set_typed_errno(fp, ENOMEM);
    i->ctn_iter_fun = self;
    i->ctn_obj = fp;
    i->ctn_n = 1;
    i->ctn_pos = 0;
    *it = i;
  }
  if (i->ctn_iter_fun != self) return ctf_set_typed_errno(fp, ECTF_NEXT_WRONGFUN);
  if (i->ctn_obj != fp) return ctf_set_typed_errno(fp, ECTF_NEXT_WRONGFP);
  const bool child = (fp->ctf_flags & LCTF_CHILD) != 0;
  for (; i->ctn_n <= fp->ctf_typemax; i->ctn_n++, i->ctn_pos = 0) {
    ctf_id_t type = LCTF_INDEX_TO_TYPE(fp, i->ctn_n, child);
    // The view function takes the dictionary by address and may redirect it, so it gets a copy.
    ctf_dict *tfp = fp;
    ctf_type_view tv;
    if (ctf_type_view_get(&tfp, type, &tv) < 0) continue;
    if (LCTF_INFO_KIND(fp, tv.ctt_info) != CTF_K_ENUM) continue;
    uint32_t vlen = LCTF_INFO_VLEN(fp, tv.ctt_info);
    // The second condition keeps the read inside the record's bytes even if vlen claims more
    // enumerators than are there.
    while (i->ctn_pos < vlen && (i->ctn_pos + 1) * sizeof(ctf_enum_t) <= tv.vbytes) {
      ctf_enum_t en;
      memcpy(&en, tv.vlen + i->ctn_pos * sizeof(ctf_enum_t), sizeof(en));
      // Advanced before the comparison; otherwise the next call would return the same match again.
      i->ctn_pos++;
      if (strcmp(ctf_strptr(fp, en.cte_name), name) == 0) {
        if (val != nullptr) *val = en.cte_value;
        // Skipped types may have left an error behind, which would be misleading next to a valid
        // result.
        fp->ctf_errcode = 0;
        return type;
      }
    }
  }
  ctf_next_destroy(i);
  *it = nullptr;
  return ctf_set_typed_errno(fp, ECTF_NEXT_END);
}

// ---------------------------------------------------------------------------
// Symbols

const char *ctf_lookup_symbol_name(ctf_dict *fp, unsigned long symidx) {
  // During a link the symbols reported by the linker take the place of the ELF table, even if one
  // is present. Failure is returned as an empty string with the error set, not as null, after the
  // parent has been tried.
  if (fp->ctf_linker_sym_index != nullptr) {
    if (symidx > fp->ctf_dynsymmax || fp->ctf_linker_sym_index[symidx] == nullptr) goto err_einval;
    return fp->ctf_linker_sym_index[symidx]->st_name;
  }
  if (fp->ctf_ext_symtab.cts_data == nullptr) {
    ctf_set_errno(fp, ECTF_NOSYMTAB);
    goto try_parent;
  }
  if (symidx >= fp->ctf_symtab_map_len) goto err_einval;
  {
    const ctf_sect_t *sp = &fp->ctf_ext_symtab;
    ctf_link_sym_t sym;
    auto *base = static_cast<const unsigned char *>(sp->cts_data);
    // The entry size tells the ELF class: 16 bytes for a 32-bit symbol, 24 for a 64-bit one.
    switch (sp->cts_entsize) {
    case 16:
      ctf_elf32_to_link_sym(fp, &sym, base + symidx * 16, uint32_t(symidx));
      return sym.st_name;
    case 24:
      ctf_elf64_to_link_sym(fp, &sym, base + symidx * 24, uint32_t(symidx));
      return sym.st_name;
    default:
      ctf_set_errno(fp, ECTF_SYMTAB);
      goto try_parent;
    }
  }
err_einval:
  ctf_set_errno(fp, EINVAL);
try_parent:
  if (fp->ctf_parent_dict != nullptr) {
    const char *ret = ctf_lookup_symbol_name(fp->ctf_parent_dict, symidx);
    if (ret == nullptr || ret[0] == '\0') ctf_set_errno(fp, ctf_errno(fp->ctf_parent_dict));
    return ret != nullptr ? ret : "";
  }
  return "";
}

// The reverse of ctf_lookup_symbol_name. is_function is 0 for data objects, 1 for functions and
// another value for either. CTF_ERR means failure, since 0 is a possible index.
unsigned long ctf_lookup_symbol_idx(ctf_dict *fp, const char *symname, int try_parent,
                                    int is_function) {
  if (fp->ctf_linker_syms != nullptr) {
    auto *sym = static_cast<ctf_link_sym_t *>(ctf_dynhash_lookup(fp->ctf_linker_syms, symname));
    // The ELF symbol types used here are 1 for a data object and 2 for a function.
    if (sym != nullptr && ((is_function == 0 && sym->st_type == 1) ||
                           (is_function == 1 && sym->st_type == 2) ||
                           (is_function != 0 && is_function != 1)))
      return sym->st_symidx;
    ctf_set_errno(fp, EINVAL);
    goto try_parent;
  }
  if (fp->ctf_ext_symtab.cts_data == nullptr || fp->ctf_symtab_map == nullptr) {
    ctf_set_errno(fp, ECTF_NOSYMTAB);
    goto try_parent;
  }
  {
    const ctf_sect_t *sp = &fp->ctf_ext_symtab;
    if (sp->cts_entsize != 16 && sp->cts_entsize != 24) {
      ctf_set_errno(fp, ECTF_SYMTAB);
      goto try_parent;
    }
    // Both tables are created together or not at all, so testing one of them is enough.
    if (fp->ctf_objt_symhash == nullptr) {
      fp->ctf_objt_symhash =
          ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
      fp->ctf_func_symhash =
          ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
      if (fp->ctf_objt_symhash == nullptr || fp->ctf_func_symhash == nullptr) {
        ctf_dynhash_destroy(fp->ctf_objt_symhash);
        ctf_dynhash_destroy(fp->ctf_func_symhash);
        fp->ctf_objt_symhash = fp->ctf_func_symhash = nullptr;
        ctf_queue_message(fp, 0, ENOMEM, "cannot allocate memory for symbol lookup hashtab");
        ctf_set_errno(fp, ENOMEM);
        return CTF_ERR;
      }
    }
    void *value = nullptr;
    // The value is a symbol index stored as a pointer, and index 0 looks like null. That is why
    // presence is taken from the return value and not from `value`.
    if ((is_function != 1 && ctf_dynhash_lookup_kv(fp->ctf_objt_symhash, symname, nullptr, &value)) ||
        (is_function != 0 && ctf_dynhash_lookup_kv(fp->ctf_func_symhash, symname, nullptr, &value)))
      return reinterpret_cast<uintptr_t>(value);
    auto *base = static_cast<const unsigned char *>(sp->cts_data);
    // The table is hashed lazily: the scan stops at the match, and ctf_symhash_scanned lets the
    // next call go on from there. If symbol 5 matches, the counter becomes 6, and names from 0 to
    // 5 are answered by the hash tables.
    for (; fp->ctf_symhash_scanned < fp->ctf_symtab_map_len; fp->ctf_symhash_scanned++) {
      size_t i = fp->ctf_symhash_scanned;
      ctf_link_sym_t sym;
      if (sp->cts_entsize == 16)
        ctf_elf32_to_link_sym(fp, &sym, base + i * 16, uint32_t(i));
      else
        ctf_elf64_to_link_sym(fp, &sym, base + i * 24, uint32_t(i));
      if (sym.st_name == nullptr || sym.st_name[0] == '\0') continue;
      ctf_dynhash_t *h = sym.st_type == 1   ? fp->ctf_objt_symhash
                         : sym.st_type == 2 ? fp->ctf_func_symhash
                                            : nullptr;
      if (h == nullptr) continue;
      // The first symbol of a given name and kind keeps its entry; later duplicates don't replace
      // it.
      if (!ctf_dynhash_lookup_kv(h, sym.st_name, nullptr, nullptr) &&
          ctf_dynhash_insert(h, const_cast<char *>(sym.st_name),
                             reinterpret_cast<void *>(uintptr_t{i})) < 0) {
        ctf_set_errno(fp, ENOMEM);
        return CTF_ERR;
      }
      if (strcmp(sym.st_name, symname) == 0 &&
          ((is_function == 0 && sym.st_type == 1) || (is_function == 1 && sym.st_type == 2) ||
           (is_function != 0 && is_function != 1))) {
        // The return bypasses the loop's own increment, so the matched symbol is counted as
        // scanned here.
        fp->ctf_symhash_scanned++;
        return i;
      }
    }
    ctf_set_errno(fp, ECTF_NOTYPEDAT);
  }
try_parent:
  if (try_parent && fp->ctf_parent_dict != nullptr) {
    unsigned long ret = ctf_lookup_symbol_idx(fp->ctf_parent_dict, symname, try_parent, is_function);
    if (ret == CTF_ERR) ctf_set_errno(fp, ctf_errno(fp->ctf_parent_dict));
    return ret;
  }
  return CTF_ERR;
}

namespace {

// Context for the sort callback: `names` is the index section, whose 4-byte words are string
// offsets resolved through fp.
struct idx_sort_arg {
  ctf_dict *fp;
  const unsigned char *names;
};

// Compares two positions by the names found there. The index section itself isn't reordered, so a
// position still leads to the matching type entry.
int idx_sort_compare(const void *a, const void *b, void *arg) {
  auto *s = static_cast<idx_sort_arg *>(arg);
  uint32_t ia = *static_cast<const uint32_t *>(a), ib = *static_cast<const uint32_t *>(b);
  return strcmp(ctf_strptr(s->fp, ctf_rd32(s->names + 4 * ia)),
                ctf_strptr(s->fp, ctf_rd32(s->names + 4 * ib)));
}

// The type of a symbol through an index section: its type, 0 when the
// symbol is not there, CTF_ERR on failure.
ctf_id_t ctf_try_lookup_indexed(ctf_dict *fp, unsigned long symidx, const char *symname,
                                int is_function) {
  const ctf_header_t *hp = fp->ctf_header;
  const uint32_t *names = is_function ? fp->ctf_func_index_names : fp->ctf_objt_index_names;
  if (names == nullptr) {
    ctf_debug_printf("%s not found in idx: dict is dynamic\n", symname != nullptr ? symname : "(sym)");
    return 0;
  }
  if (symname == nullptr) symname = ctf_lookup_symbol_name(fp, symidx);
  // An unnamed symbol can't be searched for by name. This is reported as a failure, and the caller
  // then moves on to the parent.
  if (symname == nullptr || symname[0] == '\0') return CTF_ERR;

  uint32_t start = is_function ? hp->cth_funcoff : hp->cth_objtoff;
  // The sections follow one another, so each ends where the next begins: object types, function
  // types, object index, function index, variables.
  uint32_t idxstart = is_function ? hp->cth_funcidxoff : hp->cth_objtidxoff;
  uint32_t idxend = is_function ? hp->cth_varoff : hp->cth_funcidxoff;
  size_t nidx = (idxend - idxstart) / 4;
  uint32_t **mapp = is_function ? &fp->ctf_func_index_map : &fp->ctf_objt_index_map;
  auto *namebytes = reinterpret_cast<const unsigned char *>(names);
  // Built on first use and kept per section: a list of positions in name order. For stored names
  // c, a, b it becomes 1, 2, 0.
  if (*mapp == nullptr) {
    auto *map = static_cast<uint32_t *>(malloc((nidx == 0 ? 1 : nidx) * sizeof(uint32_t)));
    if (map == nullptr) {
      ctf_queue_message(fp, 0, ENOMEM, is_function ? "cannot sort function symidx"
                                                   : "cannot sort object symidx");
      ctf_set_errno(fp, ENOMEM);
      return CTF_ERR;
    }
    for (size_t i = 0; i < nidx; i++) map[i] = uint32_t(i);
    // Each index is sorted on its own: the image's flag says whether it
    // already was.
    if (!(fp->ctf_open_flags & CTF_F_IDXSORTED)) {
      ctf_debug_printf("Index section unsorted: sorting.\n");
      idx_sort_arg arg{fp, namebytes};
      ctf_qsort_r(map, nidx, sizeof(uint32_t), idx_sort_compare, &arg);
      // This marks the header, while the test above reads ctf_open_flags, so sorting one index
      // doesn't cause the other to be taken as sorted.
      fp->ctf_header->cth_preamble.ctp_flags |= CTF_F_IDXSORTED;
    }
    *mapp = map;
  }
  size_t lo = 0, hi = nidx;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint32_t pos = (*mapp)[mid];
    int cmp = strcmp(symname, ctf_strptr(fp, ctf_rd32(namebytes + 4 * size_t{pos})));
    if (cmp == 0) {
      // The position in the index is also the position in the type section. With the names c, a,
      // b, finding b yields position 2 and the type word at start + 8.
      size_t off = size_t{start} + 4 * size_t{pos};
      uint32_t end = is_function ? hp->cth_objtidxoff : hp->cth_funcoff;
      // An index with more entries than its type section would lead to a read beyond that section.
      if (off + 4 > end) {
        ctf_set_errno(fp, ECTF_CORRUPT);
        return CTF_ERR;
      }
      uint32_t type = ctf_rd32(fp->ctf_buf + off);
      ctf_debug_printf("Symbol %lx (%s) is of type %x\n", symidx, symname, type);
      return type;
    }
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  ctf_debug_printf("%s not found in idx\n", symname);
  return 0;
}

// The type word at `offset` of the body, or 0 for none.
ctf_id_t one_to_one_type(ctf_dict *fp, unsigned long symidx) {
  if (symidx >= fp->ctf_symtab_map_len || fp->ctf_symtab_map == nullptr) return 0;
  // The map turns a symbol index into the byte offset of its type word, with UINT32_MAX for a
  // symbol without one. The sum is widened to size_t because 4294967293 + 4 would wrap to 1 in 32
  // bits and pass the check.
  uint32_t off = fp->ctf_symtab_map[symidx];
  if (off == UINT32_MAX || size_t{off} + 4 > fp->ctf_body_size) return 0;
  return ctf_rd32(fp->ctf_buf + off);
}

// Looks through the types added since opening, objects before functions when either kind will do.
// The ID is stored directly as the pointer value; 0 means not found.
ctf_id_t added_symtype(ctf_dict *fp, const char *name, int is_function) {
  void *value = nullptr;
  if (is_function != 1 && ctf_dynhash_lookup_kv(fp->ctf_objt_types, name, nullptr, &value))
    return reinterpret_cast<uintptr_t>(value);
  if (is_function != 0 && ctf_dynhash_lookup_kv(fp->ctf_func_types, name, nullptr, &value))
    return reinterpret_cast<uintptr_t>(value);
  return 0;
}

} // namespace

// Finds a type by name when symname is given, else by symidx. Sources are tried in order: added
// symbols, the index sections, the padded sections, then the parent. `err` holds the error to
// report if none of them answers.
ctf_id_t ctf_lookup_by_sym_or_name(ctf_dict *fp, unsigned long symidx, const char *symname,
                                   int try_parent, int is_function) {
  ctf_id_t type = 0;
  int err = ECTF_NOTYPEDAT;

  // While linking, added symbols are the sole source in this dictionary; the image's sections are
  // skipped.
  if (fp->ctf_linker_sym_index != nullptr) {
    if (symname == nullptr) {
      if (symidx > fp->ctf_dynsymmax || fp->ctf_linker_sym_index[symidx] == nullptr) {
        err = EINVAL;
        goto try_parent;
      }
      const ctf_link_sym_t *sym = fp->ctf_linker_sym_index[symidx];
      // A symbol of a kind not asked for counts as untyped here, and err stays ECTF_NOTYPEDAT.
      if ((sym->st_type != 1 && sym->st_type != 2) ||
          (sym->st_type == 1 && is_function == 1) || (sym->st_type == 2 && is_function == 0))
        goto try_parent;
      // st_name may be used only once the name is no longer given as a string table index.
      if (!ctf_assert(fp, !sym->st_nameidx_set)) return CTF_ERR;
      symname = sym->st_name;
    }
    if ((type = added_symtype(fp, symname, is_function)) != 0) return type;
    goto try_parent;
  }

  if (symname != nullptr) {
    ctf_debug_printf("Looking up type of object with symname %s in writable dict symtypetab\n",
                symname);
    if ((type = added_symtype(fp, symname, is_function)) != 0) return type;
  } else {
    bool have_index =
        (is_function != 0 && fp->ctf_func_index_names != nullptr) ||
        (is_function != 1 && fp->ctf_objt_index_names != nullptr);
    // Turning a number into a type needs a symbol table or an index for a requested kind.
    if (fp->ctf_ext_symtab.cts_data == nullptr && !have_index) {
      err = ECTF_NOSYMTAB;
      goto try_parent;
    }
    if (fp->ctf_ext_symtab.cts_data != nullptr && symidx >= fp->ctf_symtab_map_len) {
      err = EINVAL;
      goto try_parent;
    }
    // Added types are keyed by name, so the number must first be turned into one. That work is
    // skipped when nothing has been added.
    if (ctf_dynhash_elements(fp->ctf_objt_types) + ctf_dynhash_elements(fp->ctf_func_types) > 0) {
      ctf_debug_printf("Looking up type of object with symtab idx %lx in writable dict symtypetab\n",
                  symidx);
      const char *name = ctf_lookup_symbol_name(fp, symidx);
      if (name != nullptr && name[0] != '\0' &&
          (type = added_symtype(fp, name, is_function)) != 0)
        return type;
    }
  }

  // Pass 0 searches the object index and pass 1 the function index, leaving out the kind not asked
  // for. A result of 0 covers both an absent symbol and an absent index, and the search goes on.
  for (int fn = 0; fn <= 1; fn++) {
    if ((fn == 0 && is_function == 1) || (fn == 1 && is_function == 0)) continue;
    type = ctf_try_lookup_indexed(fp, symidx, symname, fn);
    if (type == CTF_ERR) {
      err = ctf_errno(fp);
      if (err == 0) err = ECTF_NOTYPEDAT;
      goto try_parent;
    }
    if (type != 0) return type;
  }

  // Reached with at least one section possibly padded, as a missing index is what tells the two
  // layouts apart.
  if (fp->ctf_objt_index_names == nullptr || fp->ctf_func_index_names == nullptr) {
    unsigned long idx = symidx;
    if (symname != nullptr) {
      // The parent is not consulted for the index, because its symbol numbers would be wrong for
      // this dictionary's map. It gets its own full search below.
      idx = ctf_lookup_symbol_idx(fp, symname, 0, is_function);
      if (idx == CTF_ERR) goto try_parent;
    }
    ctf_debug_printf("Looking up object type %lx in 1:1 dict symtypetab\n", idx);
    type = one_to_one_type(fp, idx);
    if (type != 0) {
      // A nonzero type proves that idx is within the map, so it can be read again. The offset
      // shows which section the entry lies in, and so whether the symbol is of the requested kind.
      uint32_t off = fp->ctf_symtab_map[idx];
      const ctf_header_t *hp = fp->ctf_header;
      bool in_objt = off >= hp->cth_objtoff && off < hp->cth_funcoff;
      if ((in_objt && is_function != 1) || (!in_objt && is_function != 0)) return type;
    }
  }

try_parent:
  if (try_parent && fp->ctf_parent_dict != nullptr) {
    ctf_id_t ret = ctf_lookup_by_sym_or_name(fp->ctf_parent_dict, symidx, symname, try_parent,
                                             is_function);
    if (ret == CTF_ERR) ctf_set_errno(fp, ctf_errno(fp->ctf_parent_dict));
    return ret;
  }
  return ctf_set_typed_errno(fp, err);
}

ctf_id_t ctf_lookup_by_symbol(ctf_dict *fp, unsigned long symidx) {
  // The value -1 is neither 0 nor 1 and so accepts data objects and functions alike.
  return ctf_lookup_by_sym_or_name(fp, symidx, nullptr, 1, -1);
}

ctf_id_t ctf_lookup_by_symbol_name(ctf_dict *fp, const char *symname) {
  // The 0 is a placeholder: the given name decides the search.
  return ctf_lookup_by_sym_or_name(fp, 0, symname, 1, -1);
}

namespace {

// The function type of a symbol. The symbol is looked up whatever its kind,
// so that a typed data object is refused as "not a function" (1028), not
// as a symbol without type information.
ctf_id_t symbol_function_type(ctf_dict *fp, unsigned long symidx) {
  ctf_id_t type = ctf_lookup_by_sym_or_name(fp, symidx, nullptr, 1, -1);
  if (type == CTF_ERR) return CTF_ERR;
  if (ctf_type_kind(fp, type) != CTF_K_FUNCTION) return ctf_set_typed_errno(fp, ECTF_NOTFUNC);
  return type;
}

} // namespace

int ctf_func_info(ctf_dict *fp, unsigned long symidx, ctf_funcinfo_t *fip) {
  ctf_id_t type = symbol_function_type(fp, symidx);
  // The helper has already set the error on fp.
  if (type == CTF_ERR) return -1;
  return ctf_func_type_info(fp, type, fip);
}

int ctf_func_args(ctf_dict *fp, unsigned long symidx, uint32_t argc, ctf_id_t *argv) {
  ctf_id_t type = symbol_function_type(fp, symidx);
  if (type == CTF_ERR) return -1;
  return ctf_func_type_args(fp, type, argc, argv);
}

// Returns one typed symbol of fp per call, without going to the parent: first the added ones, then
// those of the image. Start with a null *it; at the end the iterator is freed, *it is reset and
// the error is ECTF_NEXT_END.
ctf_id_t ctf_symbol_next(ctf_dict *fp, ctf_next_t **it, const char **name, int functions) {
  const void *self = reinterpret_cast<const void *>(ctf_symbol_next);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    if ((i = ctf_next_create()) == nullptr) return ctf_set_typed_errno(fp, ENOMEM);
    i->ctn_iter_fun = self;
    i->ctn_obj = fp;
    i->ctn_pos = 0; // 0: added symbols, 1: the image's
    i->ctn_n = 0;
    i->ctn_type = uint64_t(functions);
    *it = i;
  }
  if (i->ctn_iter_fun != self) return ctf_set_typed_errno(fp, ECTF_NEXT_WRONGFUN);
  if (i->ctn_obj != fp) return ctf_set_typed_errno(fp, ECTF_NEXT_WRONGFP);
  // The kind was fixed when the iterator was made, so a different argument in a later call has no
  // effect.
  functions = int(i->ctn_type);

  if (i->ctn_pos == 0) {
    ctf_dynhash_t *h = functions ? fp->ctf_func_types : fp->ctf_objt_types;
    void *key = nullptr, *value = nullptr;
    int err = ctf_dynhash_next(h, &i->ctn_next, &key, &value);
    if (err == 0) {
      if (name != nullptr) *name = static_cast<const char *>(key);
      return reinterpret_cast<uintptr_t>(value);
    }
    if (err != ECTF_NEXT_END) {
      ctf_next_destroy(i);
      *it = nullptr;
      return ctf_set_typed_errno(fp, err);
    }
    i->ctn_next = nullptr;
    // The hash table is used up, and later calls go straight to the image, where ctn_n still
    // starts at 0.
    i->ctn_pos = 1;
  }

  const ctf_header_t *hp = fp->ctf_header;
  const uint32_t *names = functions ? fp->ctf_func_index_names : fp->ctf_objt_index_names;
  uint32_t start = functions ? hp->cth_funcoff : hp->cth_objtoff;
  uint32_t end = functions ? hp->cth_objtidxoff : hp->cth_funcoff;
  if (names != nullptr) {
    size_t n = (end - start) / 4;
    while (i->ctn_n < n) {
      // Moved on before the entry is judged, so both skipped and returned entries are behind the
      // iterator at the next call.
      size_t pos = i->ctn_n++;
      uint32_t type = ctf_rd32(fp->ctf_buf + start + 4 * pos);
      if (type == 0 || type == UINT32_MAX) continue;
      if (name != nullptr)
        *name = ctf_strptr(fp, ctf_rd32(reinterpret_cast<const unsigned char *>(names) + 4 * pos));
      return type;
    }
  } else {
    // Without an index the walk goes over symbol numbers, and the name comes from the symbol
    // table.
    while (i->ctn_n < fp->ctf_symtab_map_len && fp->ctf_symtab_map != nullptr) {
      size_t sym = i->ctn_n++;
      uint32_t off = fp->ctf_symtab_map[sym];
      // One map serves both kinds, so offsets outside the requested section belong to symbols of
      // the other kind.
      if (off == UINT32_MAX || off < start || off >= end) continue;
      uint32_t type = ctf_rd32(fp->ctf_buf + off);
      if (type == 0) continue;
      if (name != nullptr) *name = ctf_lookup_symbol_name(fp, sym);
      return type;
    }
  }
  ctf_next_destroy(i);
  *it = nullptr;
  return ctf_set_typed_errno(fp, ECTF_NEXT_END);
}
