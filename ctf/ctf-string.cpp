// CTF string tables.
//
// Every name in an image is a u32 reference into the dictionary's own
// string section, or (bit 31 set) into the ELF string table it is tied to.
// While a dictionary is being changed each distinct string is an atom: new
// strings get provisional offsets past the existing table, and every u32
// that must end up holding a string's final offset (a name of an added
// type, a member name, a header field) is recorded as a reference to its
// atom and patched when the table is written. Strings the linker supplies
// from the output's ELF string table become external references instead of
// copies.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf-impl.h"

namespace {

constexpr int CTF_STR_ADD_REF = 1;
constexpr int CTF_STR_MAKE_PROVISIONAL = 2;
// Has an effect only together with CTF_STR_ADD_REF, since record_ref is the one place that tests
// it.
constexpr int CTF_STR_MOVABLE = 4;

// Turns a u32 into a hash key. The pointer only carries the number and is never dereferenced.
void *as_key(uint32_t v) {
  return reinterpret_cast<void *>(uintptr_t{v});
}

// Empties both reference lists of an atom. Each movable reference is also taken out of the table
// it was entered in, which would otherwise keep a pointer to freed memory. The node carries that
// table itself because ctf_str_free_atom gets no dictionary.
void free_atom_refs(ctf_str_atom *atom) {
  ctf_str_atom_ref *ref, *next;
  for (ref = ctf_list_first<ctf_str_atom_ref>(&atom->csa_refs); ref != nullptr; ref = next) {
    next = ctf_list_next(ref);
    ctf_list_delete(&atom->csa_refs, ref);
    free(ref);
  }
  ctf_str_atom_ref_movable *mref, *mnext;
  for (mref = ctf_list_first<ctf_str_atom_ref_movable>(&atom->csa_movable_refs); mref != nullptr;
       mref = mnext) {
    mnext = ctf_list_next(mref);
    ctf_list_delete(&atom->csa_movable_refs, mref);
    ctf_dynhash_remove(mref->caf_movable_refs, mref->caf_ref);
    free(mref);
  }
}

// Value destructor of ctf_str_atoms, so removing an atom from that table also frees it. A string
// that lies in the mapped image has no CTF_STR_ATOM_FREEABLE flag and is left alone.
void ctf_str_free_atom(void *a) {
  auto *atom = static_cast<ctf_str_atom *>(a);
  free_atom_refs(atom);
  if (atom->csa_flags & CTF_STR_ATOM_FREEABLE) free(atom->csa_str);
  free(atom);
}

bool in_mapped_image(const ctf_dict *fp, const char *str) {
  auto *start = static_cast<const char *>(fp->ctf_mapped_data);
  return start != nullptr && str >= start && str < start + fp->ctf_mapped_size;
}

// A string at `offset` of a table of `len` bytes, when it ends inside it.
const char *string_in_table(const char *strs, size_t len, size_t offset) {
  // An offset equal to len is already outside. The memchr then insists on a NUL before the end: at
  // offset 1, the bytes a, b, c, NUL give "bc", while a, b, c, d give null.
  if (strs == nullptr || offset >= len) return nullptr;
  if (memchr(strs + offset, '\0', len - offset) == nullptr) return nullptr;
  return strs + offset;
}

// Finds the atom for str or creates it; returns null with the dictionary's error set on failure. A
// null str counts as the empty string. A new atom gets an offset only with
// CTF_STR_MAKE_PROVISIONAL, and ref is used only with CTF_STR_ADD_REF, so other callers pass null
// for it.
ctf_str_atom *ctf_str_add_ref_internal(ctf_dict *fp, const char *str, int flags, uint32_t *ref) {
  if (str == nullptr) str = "";
  auto *atom = static_cast<ctf_str_atom *>(ctf_dynhash_lookup(fp->ctf_str_atoms, str));

  // A recorded reference holds the provisional offset meanwhile, so that
  // the string can be read before the table is written.
  auto record_ref = [&](ctf_str_atom *a) -> bool {
    *ref = a->csa_external_offset != 0 ? a->csa_external_offset : a->csa_offset;
    if (flags & CTF_STR_MOVABLE) {
      auto *aref = static_cast<ctf_str_atom_ref_movable *>(
          calloc(1, sizeof(ctf_str_atom_ref_movable)));
      if (aref == nullptr) return false;
      aref->caf_ref = ref;
      aref->caf_movable_refs = fp->ctf_str_movable_refs;
      // The table maps the address of the u32 to its node, which lets ctf_str_move_refs find it.
      // The node joins the atom's list only after this succeeds, so a failure can just free it.
      if (ctf_dynhash_insert(fp->ctf_str_movable_refs, ref, aref) < 0) {
        free(aref);
        return false;
      }
      ctf_list_append(&a->csa_movable_refs, aref);
    } else {
      auto *aref = static_cast<ctf_str_atom_ref *>(calloc(1, sizeof(ctf_str_atom_ref)));
      if (aref == nullptr) return false;
      aref->caf_ref = ref;
      ctf_list_append(&a->csa_refs, aref);
    }
    return true;
  };

  if (atom != nullptr) {
    bool provisional =
        ctf_dynhash_lookup_kv(fp->ctf_provisional_strings, as_key(atom->csa_offset), nullptr,
                              nullptr) != 0;
    // Nothing is recorded in this case: the value goes into the caller's field at once and is not
    // patched later.
    if (!provisional) {
      if (flags & CTF_STR_ADD_REF)
        *ref = atom->csa_external_offset != 0 ? atom->csa_external_offset : atom->csa_offset;
      return atom;
    }
    if ((flags & CTF_STR_ADD_REF) && !record_ref(atom)) {
      ctf_set_errno(fp, ENOMEM);
      return nullptr;
    }
    return atom;
  }

  size_t len = strlen(str);
  // The next free offset may reach 0x7fffffff at most. A 5-character string takes 6 bytes, so the
  // current offset can be at most 0x7ffffff9. Testing len first keeps the subtraction from
  // wrapping.
  if ((flags & CTF_STR_MAKE_PROVISIONAL) &&
      (len >= 0x7fffffffu || fp->ctf_str_prov_offset > 0x7fffffffu - len - 1)) {
    // Past 2^31 a provisional offset would read as an external reference.
    ctf_set_errno(fp, EOVERFLOW);
    return nullptr;
  }

  atom = static_cast<ctf_str_atom *>(calloc(1, sizeof(ctf_str_atom)));
  if (atom == nullptr) {
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  if (in_mapped_image(fp, str)) {
    atom->csa_str = const_cast<char *>(str);
  } else {
    atom->csa_str = strdup(str);
    atom->csa_flags |= CTF_STR_ATOM_FREEABLE;
    if (atom->csa_str == nullptr) {
      free(atom);
      ctf_set_errno(fp, ENOMEM);
      return nullptr;
    }
  }
  atom->csa_snapshot_id = fp->ctf_snapshot_count;
  // The key is the atom's own string, so it lives as long as the atom. Until the insertion
  // succeeds the table owns nothing, which is why the failure path frees both by hand.
  if (ctf_dynhash_insert(fp->ctf_str_atoms, atom->csa_str, atom) < 0) {
    if (atom->csa_flags & CTF_STR_ATOM_FREEABLE) free(atom->csa_str);
    free(atom);
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  if (flags & CTF_STR_MAKE_PROVISIONAL) {
    atom->csa_offset = fp->ctf_str_prov_offset;
    if (ctf_dynhash_insert(fp->ctf_provisional_strings, as_key(atom->csa_offset),
                           atom->csa_str) < 0)
      goto oom;
    fp->ctf_str_prov_offset += uint32_t(len) + 1;
  }
  if ((flags & CTF_STR_ADD_REF) && !record_ref(atom)) goto oom;
  return atom;

oom:
  // The provisional entry goes before the atom, because its value is the atom's string and
  // removing the atom frees that. The comparison leaves alone an entry another string holds under
  // the same offset.
  if (flags & CTF_STR_MAKE_PROVISIONAL) {
    void *present = ctf_dynhash_lookup(fp->ctf_provisional_strings, as_key(atom->csa_offset));
    if (present == atom->csa_str)
      ctf_dynhash_remove(fp->ctf_provisional_strings, as_key(atom->csa_offset));
  }
  ctf_dynhash_remove(fp->ctf_str_atoms, atom->csa_str);
  ctf_set_errno(fp, ENOMEM);
  return nullptr;
}

} // namespace

const char *ctf_strraw_explicit(ctf_dict *fp, uint32_t name, ctf_strs_t *strtab) {
  if (CTF_NAME_STID(name) == CTF_STRTAB_1) {
    // The keys are whole names with bit 31 still set, as ctf_str_add_external enters them. Once
    // the hash exists it is the sole source for external names, and the ELF table is not
    // consulted.
    if (fp->ctf_ext_string_hash != nullptr)
      return static_cast<const char *>(ctf_dynhash_lookup(fp->ctf_ext_string_hash, as_key(name)));
    const ctf_strs_t &ext = fp->ctf_strtabs[CTF_STRTAB_1];
    return string_in_table(ext.cts_strs, ext.cts_len, CTF_NAME_OFFSET(name));
  }
  const ctf_strs_t *ctsp = strtab != nullptr ? strtab : &fp->ctf_strtabs[CTF_STRTAB_0];
  uint32_t offset = CTF_NAME_OFFSET(name);
  // Offsets past the table but below the next provisional one belong to strings not yet written.
  // With a 10-byte table and ctf_str_prov_offset at 15, offset 11 is looked up in the hash, while
  // offset 15 falls through and gives null.
  if (offset >= ctsp->cts_len && offset < fp->ctf_str_prov_offset &&
      fp->ctf_provisional_strings != nullptr)
    return static_cast<const char *>(
        ctf_dynhash_lookup(fp->ctf_provisional_strings, as_key(offset)));
  return string_in_table(ctsp->cts_strs, ctsp->cts_len, offset);
}

const char *ctf_strraw(ctf_dict *fp, uint32_t name) {
  return ctf_strraw_explicit(fp, name, nullptr);
}

const char *ctf_strptr(ctf_dict *fp, uint32_t name) {
  const char *s = ctf_strraw(fp, name);
  return s != nullptr ? s : "(?)";
}

const char *ctf_strptr_validate(ctf_dict *fp, uint32_t name) {
  const char *str = ctf_strraw(fp, name);
  if (str == nullptr) {
    // Tells an external name with no ELF table to read from apart from a name that is simply bad.
    if (CTF_NAME_STID(name) == CTF_STRTAB_1 && fp->ctf_ext_string_hash == nullptr &&
        fp->ctf_strtabs[CTF_STRTAB_1].cts_strs == nullptr) {
      ctf_set_errno(fp, ECTF_STRTAB);
      return nullptr;
    }
    ctf_set_errno(fp, ECTF_BADNAME);
    return nullptr;
  }
  return str;
}

// Builds the tables and enters each non-empty string of the existing table as an atom, so that
// adding it again reuses its offset. Returns 0, or -ENOMEM after freeing what was built.
int ctf_str_create_atoms(ctf_dict *fp) {
  fp->ctf_str_atoms =
      ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, ctf_str_free_atom);
  if (fp->ctf_str_atoms == nullptr) return -ENOMEM;
  if (fp->ctf_provisional_strings == nullptr) {
    fp->ctf_provisional_strings =
        ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
    if (fp->ctf_provisional_strings == nullptr) goto oom;
  }
  fp->ctf_str_movable_refs =
      ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
  if (fp->ctf_str_movable_refs == nullptr) goto oom;

  // Zero can be a real offset as well as the failure value, so the error code has to decide.
  if (ctf_str_add(fp, "") == 0 && fp->ctf_errcode == ENOMEM) goto oom;

  // For the 10-byte table NUL, "int", NUL, "char", NUL the walk gives "int" offset 1 and "char"
  // offset 5, and provisional offsets then start at 11. A repeated string keeps its first offset.
  if (fp->ctf_strtabs[CTF_STRTAB_0].cts_len > 0) {
    const char *strs = fp->ctf_strtabs[CTF_STRTAB_0].cts_strs;
    size_t len = fp->ctf_strtabs[CTF_STRTAB_0].cts_len;
    // The table ends in NUL (checked when opening), so every string does.
    for (size_t p = 0; p < len;) {
      size_t slen = strnlen(strs + p, len - p);
      if (slen > 0) {
        ctf_str_atom *atom = ctf_str_add_ref_internal(fp, strs + p, 0, nullptr);
        if (atom == nullptr) goto oom;
        if (atom->csa_offset == 0 && atom->csa_external_offset == 0) atom->csa_offset = uint32_t(p);
      }
      p += slen + 1;
    }
    fp->ctf_str_prov_offset = uint32_t(len) + 1;
  }
  return 0;

oom:
  ctf_str_free_atoms(fp);
  return -ENOMEM;
}

void ctf_str_free_atoms(ctf_dict *fp) {
  // The atoms' movable references point into the movable-reference table:
  // free the atoms first.
  ctf_dynhash_destroy(fp->ctf_str_atoms);
  ctf_dynhash_destroy(fp->ctf_provisional_strings);
  ctf_dynhash_destroy(fp->ctf_str_movable_refs);
  fp->ctf_str_atoms = nullptr;
  fp->ctf_provisional_strings = nullptr;
  fp->ctf_str_movable_refs = nullptr;
  free(fp->ctf_last_strtab.cts_strs);
  fp->ctf_last_strtab = {};
}

// Returns the atom's own offset, even when the string also has an external one, or 0 on failure.
// No reference is recorded, and ctf_str_write_strtab leaves out a provisional string that nothing
// refers to.
uint32_t ctf_str_add(ctf_dict *fp, const char *str) {
  ctf_str_atom *atom = ctf_str_add_ref_internal(fp, str, CTF_STR_MAKE_PROVISIONAL, nullptr);
  return atom != nullptr ? atom->csa_offset : 0;
}

// The u32 at ref must stay where it is until the table is written or ctf_str_remove_ref is called,
// because writing stores through this address.
uint32_t ctf_str_add_ref(ctf_dict *fp, const char *str, uint32_t *ref) {
  ctf_str_atom *atom =
      ctf_str_add_ref_internal(fp, str, CTF_STR_ADD_REF | CTF_STR_MAKE_PROVISIONAL, ref);
  return atom != nullptr ? atom->csa_offset : 0;
}

// Like ctf_str_add_ref, for a u32 in a buffer that may be reallocated; whoever moves the buffer
// has to call ctf_str_move_refs.
uint32_t ctf_str_add_movable_ref(ctf_dict *fp, const char *str, uint32_t *ref) {
  ctf_str_atom *atom = ctf_str_add_ref_internal(
      fp, str, CTF_STR_ADD_REF | CTF_STR_MAKE_PROVISIONAL | CTF_STR_MOVABLE, ref);
  return atom != nullptr ? atom->csa_offset : 0;
}

// Returns 1 on success and 0 on failure. A string already known as provisional keeps its atom, but
// having an external offset now leaves it out of the written table.
int ctf_str_add_external(ctf_dict *fp, const char *str, uint32_t offset) {
  ctf_str_atom *atom = ctf_str_add_ref_internal(fp, str, 0, nullptr);
  if (atom == nullptr) return 0;
  atom->csa_external_offset = CTF_SET_STID(offset, CTF_STRTAB_1);
  if (fp->ctf_ext_string_hash == nullptr) {
    fp->ctf_ext_string_hash =
        ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
    if (fp->ctf_ext_string_hash == nullptr) {
      ctf_set_errno(fp, ENOMEM);
      return 0;
    }
  }
  if (ctf_dynhash_insert(fp->ctf_ext_string_hash, as_key(atom->csa_external_offset),
                         atom->csa_str) < 0) {
    ctf_set_errno(fp, ENOMEM);
    return 0;
  }
  return 1;
}

// Re-keys the movable references of a buffer that moved from src to dest. src serves only as a
// range of addresses and is not read. A trailing piece shorter than 4 bytes is ignored: len 10
// checks offsets 0 and 4.
int ctf_str_move_refs(ctf_dict *fp, void *src, size_t len, void *dest) {
  if (len == 0) return 0;
  auto *from = static_cast<unsigned char *>(src);
  auto *to = static_cast<unsigned char *>(dest);
  // References are u32 fields of the moved buffer, so aligned like them.
  for (size_t off = 0; off + sizeof(uint32_t) <= len; off += sizeof(uint32_t)) {
    auto *ref = static_cast<ctf_str_atom_ref_movable *>(
        ctf_dynhash_lookup(fp->ctf_str_movable_refs, from + off));
    if (ref == nullptr) continue;
    ctf_dynhash_remove(fp->ctf_str_movable_refs, from + off);
    ref->caf_ref = reinterpret_cast<uint32_t *>(to + off);
    if (!ctf_assert(fp, ctf_dynhash_insert(fp->ctf_str_movable_refs, ref->caf_ref, ref) == 0))
      return -1;
  }
  return 0;
}

// Forgets that ref holds str, so writing no longer stores through that address; needed before the
// memory holding a reference goes away. The u32 itself keeps its value.
void ctf_str_remove_ref(ctf_dict *fp, const char *str, uint32_t *ref) {
  auto *atom = static_cast<ctf_str_atom *>(ctf_dynhash_lookup(fp->ctf_str_atoms, str));
  if (atom == nullptr) return;
  ctf_str_atom_ref *aref, *anext;
  for (aref = ctf_list_first<ctf_str_atom_ref>(&atom->csa_refs); aref != nullptr; aref = anext) {
    anext = ctf_list_next(aref);
    if (aref->caf_ref == ref) {
      ctf_list_delete(&atom->csa_refs, aref);
      free(aref);
    }
  }
  ctf_str_atom_ref_movable *mref, *mnext;
  for (mref = ctf_list_first<ctf_str_atom_ref_movable>(&atom->csa_movable_refs); mref != nullptr;
       mref = mnext) {
    mnext = ctf_list_next(mref);
    if (mref->caf_ref == ref) {
      ctf_list_delete(&atom->csa_movable_refs, mref);
      ctf_dynhash_remove(fp->ctf_str_movable_refs, ref);
      free(mref);
    }
  }
}

// Drops atoms created after the snapshot: with id 3, an atom stamped 3 stays and one stamped 4
// goes. Atoms with an external offset stay whatever their age, as ctf_ext_string_hash points at
// their strings. ctf_str_prov_offset is not lowered.
void ctf_str_rollback(ctf_dict *fp, ctf_snapshot_id_t id) {
  struct closure {
    ctf_dict *fp;
    unsigned long snapshot;
  } c{fp, id.snapshot_id};
  ctf_dynhash_iter_remove(
      fp->ctf_str_atoms,
      [](void *, void *value, void *arg) -> int {
        auto *atom = static_cast<ctf_str_atom *>(value);
        auto *cl = static_cast<closure *>(arg);
        if (atom->csa_snapshot_id <= cl->snapshot || atom->csa_external_offset != 0) return 0;
        void *present = ctf_dynhash_lookup(cl->fp->ctf_provisional_strings,
                                           as_key(atom->csa_offset));
        if (present == atom->csa_str)
          ctf_dynhash_remove(cl->fp->ctf_provisional_strings, as_key(atom->csa_offset));
        return 1;
      },
      &c);
}

namespace {

int atom_strcmp(const void *a, const void *b, void *) {
  return strcmp((*static_cast<ctf_str_atom *const *>(a))->csa_str,
                (*static_cast<ctf_str_atom *const *>(b))->csa_str);
}

bool atom_has_refs(const ctf_str_atom *atom) {
  return !ctf_list_empty_p(&atom->csa_refs) || !ctf_list_empty_p(&atom->csa_movable_refs);
}

} // namespace

// Puts the old bytes first, so offsets into them stay valid, then the new referenced strings in
// sorted order. A 10-byte table plus "short" and "long" gives 21 bytes, with "long" at 10 and
// "short" at 15. The result belongs to the dictionary and lasts until the next successful call or
// ctf_str_free_atoms. Null means failure.
const ctf_strs_writable_t *ctf_str_write_strtab(ctf_dict *fp) {
  const ctf_strs_t &cur = fp->ctf_strtabs[CTF_STRTAB_0];
  size_t base_len = cur.cts_len > 0 ? cur.cts_len : 1;
  size_t strtab_len = base_len;
  size_t count = ctf_dynhash_elements(fp->ctf_provisional_strings);
  // calloc of zero bytes may return null, which would look like running out of memory.
  auto **sorted = static_cast<ctf_str_atom **>(calloc(count == 0 ? 1 : count, sizeof(void *)));
  if (sorted == nullptr) {
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  size_t n = 0;
  ctf_next_t *it = nullptr;
  void *str = nullptr;
  int err;
  while ((err = ctf_dynhash_next(fp->ctf_provisional_strings, &it, nullptr, &str)) == 0) {
    auto *atom = static_cast<ctf_str_atom *>(ctf_dynhash_lookup(fp->ctf_str_atoms, str));
    if (!ctf_assert(fp, atom != nullptr)) {
      ctf_next_destroy(it);
      free(sorted);
      return nullptr;
    }
    // Such a string needs no new bytes: the empty string is at offset 0, an external one lives in
    // the ELF table, and an unreferenced one has no field to patch.
    if (atom->csa_str[0] == '\0' || atom->csa_external_offset != 0 || !atom_has_refs(atom))
      continue;
    if (n < count) sorted[n++] = atom;
    strtab_len += strlen(atom->csa_str) + 1;
  }
  if (err != ECTF_NEXT_END) {
    ctf_debug_printf("ctf_str_write_strtab: error counting strtab entries: %s\n", ctf_error_text(err));
    free(sorted);
    ctf_set_errno(fp, err);
    return nullptr;
  }
  ctf_debug_printf("%lu bytes of strings in strtab: %lu pre-existing.\n",
              static_cast<unsigned long>(strtab_len), static_cast<unsigned long>(base_len));
  if (strtab_len > 0x7fffffffu) {
    free(sorted);
    ctf_set_errno(fp, EOVERFLOW);
    return nullptr;
  }

  ctf_qsort_r(sorted, n, sizeof(ctf_str_atom *), atom_strcmp, nullptr);

  char *buf = static_cast<char *>(malloc(strtab_len));
  if (buf == nullptr) {
    free(sorted);
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  if (cur.cts_len > 0)
    memcpy(buf, cur.cts_strs, cur.cts_len);
  else
    buf[0] = '\0';
  size_t pos = base_len;
  for (size_t i = 0; i < n; i++) {
    size_t len = strlen(sorted[i]->csa_str) + 1;
    memcpy(buf + pos, sorted[i]->csa_str, len);
    sorted[i]->csa_offset = uint32_t(pos);
    pos += len;
  }
  free(sorted);

  // Patch every reference, then drop the references: they have served.
  bool any_external = false;
  while ((err = ctf_dynhash_next(fp->ctf_str_atoms, &it, nullptr, &str)) == 0) {
    auto *atom = static_cast<ctf_str_atom *>(str);
    if (!atom_has_refs(atom)) continue;
    uint32_t value = atom->csa_offset;
    if (atom->csa_external_offset != 0) {
      value = atom->csa_external_offset;
      any_external = true;
    }
    for (auto *ref = ctf_list_first<ctf_str_atom_ref>(&atom->csa_refs); ref != nullptr;
         ref = ctf_list_next(ref))
      *ref->caf_ref = value;
    for (auto *ref = ctf_list_first<ctf_str_atom_ref_movable>(&atom->csa_movable_refs);
         ref != nullptr; ref = ctf_list_next(ref))
      *ref->caf_ref = value;
    free_atom_refs(atom);
  }
  if (err != ECTF_NEXT_END) {
    ctf_debug_printf("ctf_str_write_strtab: error iterating over atoms while updating refs: %s\n",
                ctf_error_text(err));
    free(buf);
    ctf_set_errno(fp, err);
    return nullptr;
  }
  // No referenced string is external, so the hash can go; ctf_strraw_explicit then reads bit-31
  // names straight from the ELF table.
  if (!any_external) {
    ctf_dynhash_destroy(fp->ctf_ext_string_hash);
    fp->ctf_ext_string_hash = nullptr;
  }

  // The previous buffer is freed only now, because cur may point into it and was copied from
  // above.
  free(fp->ctf_last_strtab.cts_strs);
  fp->ctf_last_strtab = {buf, strtab_len};
  fp->ctf_strtabs[CTF_STRTAB_0] = {buf, strtab_len};
  ctf_dynhash_empty(fp->ctf_provisional_strings);
  fp->ctf_str_prov_offset = uint32_t(strtab_len) + 1;
  return &fp->ctf_last_strtab;
}

// Returns the atom's own string, so equal strings give the same pointer. The dictionary owns it,
// and it is gone once the atom is freed, by ctf_str_rollback for instance.
const char *ctf_str_intern(ctf_dict *fp, const char *str) {
  ctf_str_atom *atom = ctf_str_add_ref_internal(fp, str, CTF_STR_MAKE_PROVISIONAL, nullptr);
  return atom != nullptr ? atom->csa_str : nullptr;
}
