// Creating dictionaries and adding types, members, enumerators, variables
// and symbol types to them.
//
// Types read from an image are read-only; added types live in dynamic
// records (`ctf_dyn_type_t`) numbered after them, with their names and
// member names held as string references that the writer patches. Struct
// and union members are kept in the large 16-byte form while the
// dictionary is being built, and shrunk when it is written if the size
// allows. Snapshots let a caller roll back everything added since.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf-impl.h"

namespace {

// Type IDs are stored in the hash tables directly as pointer-sized values, both as keys and as
// data, so nothing is allocated for them and nothing needs freeing.
void *as_value(ctf_id_t id) {
  return reinterpret_cast<void *>(uintptr_t{id});
}

// Whether a referenced type can be used: 0 stands for no type (void) and
// needs nothing; any other ID must be found, or the lookup's error stays.
bool ctf_ref_exists(ctf_dict *fp, ctf_id_t type) {
  // The lookup takes the address of the dictionary pointer, so it gets a copy and the caller's own
  // pointer stays as it was.
  ctf_dict *tfp = fp;
  return type == 0 || ctf_lookup_by_id(&tfp, type) != nullptr;
}

// Whether `type` is an upgraded version-1 dictionary's child, whose type
// numbers cannot carry types added now.
bool v1_child(const ctf_dict *fp) {
  // A child alone is not enough: the parent's type limit must also be the version-1 one, and that
  // is what tells these dictionaries from ordinary children.
  return (fp->ctf_flags & LCTF_CHILD) && fp->ctf_parent_max == CTF_MAX_PTYPE_V1;
}

// Makes room in ctf_pointer_to for the index about to be handed out, ctf_typemax + 1, which needs
// a length of at least ctf_typemax + 2. With 1024 slots, a ctf_typemax of 1022 still fits, while
// 1023 grows the array to 1280. Must run before ctf_typemax is raised.
int grow_pointer_to(ctf_dict *fp) {
  size_t oldlen = fp->ctf_pointer_to_len, newlen;
  if (fp->ctf_pointer_to == nullptr || oldlen < 1024)
    newlen = 1024;
  else if (oldlen >= fp->ctf_typemax + 2)
    return 0;
  else
    newlen = size_t(double(oldlen) * 1.25);
  // Growth by a quarter may still fall short when many types came in at once: with no array yet
  // and a ctf_typemax of 5000, the starting 1024 is raised to 5002.
  if (newlen < fp->ctf_typemax + 2) newlen = fp->ctf_typemax + 2;
  auto *grown = static_cast<uint32_t *>(realloc(fp->ctf_pointer_to, newlen * sizeof(uint32_t)));
  // A failed realloc leaves the old array valid and still owned by the dictionary, so the fields
  // are not touched until the call has succeeded.
  if (grown == nullptr) return ctf_set_errno(fp, ENOMEM);
  // realloc leaves the new tail uninitialised. It must be zero, because 0 means that no pointer to
  // that type has been recorded.
  if (newlen > oldlen) memset(grown + oldlen, 0, (newlen - oldlen) * sizeof(uint32_t));
  fp->ctf_pointer_to = grown;
  fp->ctf_pointer_to_len = newlen;
  return 0;
}

// Doubles a type's variable-length buffer, re-pointing the movable string
// references inside it.
int grow_vlen(ctf_dict *fp, ctf_dyn_type_t *dtd, size_t need) {
  // Pointers into dtd_vlen are invalid after this call if it had to grow, so callers compute slot
  // addresses afterwards. Starting from 256 bytes, a need of 257 gives 512; an empty buffer starts
  // at 64.
  if (need <= dtd->dtd_vlen_alloc) return 0;
  size_t newsize = dtd->dtd_vlen_alloc == 0 ? 64 : dtd->dtd_vlen_alloc;
  while (newsize < need) newsize *= 2;
  // A fresh zeroed block is used rather than realloc because the string references are moved from
  // the old address range to the new one, which needs both buffers in hand. It also keeps unused
  // slots zero.
  auto *grown = static_cast<unsigned char *>(calloc(1, newsize));
  if (grown == nullptr) return ctf_set_errno(fp, ENOMEM);
  if (dtd->dtd_vlen_alloc > 0) memcpy(grown, dtd->dtd_vlen, dtd->dtd_vlen_alloc);
  // Comes after the copy and before the free: from here on the references point into the new
  // buffer, and none is left aimed at memory that is about to go.
  ctf_str_move_refs(fp, dtd->dtd_vlen, dtd->dtd_vlen_alloc, grown);
  free(dtd->dtd_vlen);
  dtd->dtd_vlen = grown;
  dtd->dtd_vlen_alloc = newsize;
  return 0;
}

// The common first half of the builders: takes the next index, allocates the record with vlen
// bytes of zeroed variable data, and files it by ID and, for root types, by name. The caller must
// still fill in ctt_info and ctt_size through *rp. Each failure after the index is taken undoes
// what was done and gives the index back.
ctf_id_t ctf_add_generic(ctf_dict *fp, uint32_t flag, const char *name, int kind, size_t vlen,
                         ctf_dyn_type_t **rp) {
  if (flag != CTF_ADD_NONROOT && flag != CTF_ADD_ROOT) return ctf_set_typed_errno(fp, EINVAL);
  if (v1_child(fp)) return ctf_set_typed_errno(fp, ECTF_NOTSUP);
  // The limits are tested on the current highest index before anything is allocated. Requiring
  // ctf_typemax to be below ctf_parent_max keeps the new index at or below ctf_parent_max, out of
  // the range where child IDs begin.
  unsigned long x = (fp->ctf_parent_max + 1ul) | fp->ctf_typemax;
  if (x >= CTF_MAX_TYPE || x == 0x7ffffffe || fp->ctf_typemax >= fp->ctf_parent_max)
    return ctf_set_typed_errno(fp, ECTF_FULL);

  // A root name may not displace a type that was read from an image. The index is compared in the
  // owning dictionary, which can be the parent. Non-root types skip this since their names are not
  // entered in a name table, and a clash with a dynamic type is not refused here.
  if (flag == CTF_ADD_ROOT && name != nullptr && name[0] != '\0') {
    ctf_id_t existing = ctf_lookup_by_rawname(fp, kind, name);
    if (existing != 0) {
      ctf_dict *owner = ctf_get_dict(fp, existing);
      if (LCTF_TYPE_TO_INDEX(owner, existing) <= owner->ctf_static_types)
        return ctf_set_typed_errno(fp, ECTF_RDONLY);
    }
  }
  if (grow_pointer_to(fp) < 0) return CTF_ERR;

  auto *dtd = static_cast<ctf_dyn_type_t *>(calloc(1, sizeof(ctf_dyn_type_t)));
  if (dtd == nullptr) return ctf_set_typed_errno(fp, EAGAIN);
  // The recorded size stays 0 for an empty request although one byte is allocated: calloc of zero
  // bytes may return null, which would look like a failure. grow_vlen goes by the recorded size.
  dtd->dtd_vlen_alloc = vlen;
  dtd->dtd_vlen = static_cast<unsigned char *>(calloc(1, vlen == 0 ? 1 : vlen));
  if (dtd->dtd_vlen == nullptr) {
    free(dtd);
    return ctf_set_typed_errno(fp, EAGAIN);
  }

  // ctf_typemax counts indices; the ID that callers see is derived from the index and carries the
  // child marking when this dictionary is a child.
  ctf_id_t type = ++fp->ctf_typemax;
  type = LCTF_INDEX_TO_TYPE(fp, type, (fp->ctf_flags & LCTF_CHILD) != 0);
  dtd->dtd_type = uint32_t(type);

  // The interned copy, not the caller's string, becomes the key in the name table, so the caller
  // may free or reuse its buffer after the call.
  const char *interned = nullptr;
  if (name != nullptr && name[0] != '\0') {
    interned = ctf_str_intern(fp, name);
    if (interned != nullptr) ctf_str_add_ref(fp, interned, &dtd->dtd_data.ctt_name);
    if (interned == nullptr) {
      free(dtd->dtd_vlen);
      free(dtd);
      fp->ctf_typemax--;
      return ctf_set_typed_errno(fp, EAGAIN);
    }
  }
  if (ctf_dynhash_insert(fp->ctf_dyn_type_hash, as_value(type), dtd) < 0) {
    // The reference points at ctt_name inside the record, so it has to be withdrawn before the
    // record is freed, or the writer would later patch freed memory.
    if (interned != nullptr) ctf_str_remove_ref(fp, interned, &dtd->dtd_data.ctt_name);
    free(dtd->dtd_vlen);
    free(dtd);
    fp->ctf_typemax--;
    return ctf_set_typed_errno(fp, ENOMEM);
  }
  // The kind picks the name table, which is why ctf_add_forward passes the kind being declared and
  // not CTF_K_FORWARD. On failure the ID entry made just above is taken out as well.
  if (flag == CTF_ADD_ROOT && interned != nullptr &&
      ctf_dynhash_insert(ctf_name_table(fp, kind), const_cast<char *>(interned),
                         as_value(type)) < 0) {
    ctf_dynhash_remove(fp->ctf_dyn_type_hash, as_value(type));
    ctf_str_remove_ref(fp, interned, &dtd->dtd_data.ctt_name);
    free(dtd->dtd_vlen);
    free(dtd);
    fp->ctf_typemax--;
    return ctf_set_typed_errno(fp, ENOMEM);
  }
  // Appending comes last, once nothing can fail, so no error path has to unlink the record. The
  // list is therefore in order of creation.
  ctf_list_append(&fp->ctf_dyn_types, dtd);
  *rp = dtd;
  return type;
}

// The smallest power of two not below ceil(bits / 8) bytes.
uint32_t clp2_bytes(uint32_t bits) {
  // For example, 3 bits give 1 byte, 17 bits round to 3 bytes and then to 4, and 80 bits round to
  // 10 and then to 16. Zero bits give 0.
  uint32_t bytes = (bits + 7) / 8;
  if (bytes == 0) return 0;
  uint32_t p = 1;
  while (p < bytes) p <<= 1;
  return p;
}

// Puts the sentinel in ctt_size and splits the true size over two words, even when it is small, so
// the size can grow past 32 bits without changing form. A size of 0x100000010 is stored as high
// word 1 and low word 0x10.
void set_large_size(ctf_dyn_type_t *dtd, uint64_t size) {
  dtd->dtd_data.ctt_size = CTF_LSIZE_SENT;
  dtd->dtd_data.ctt_lsizehi = uint32_t(size >> 32);
  dtd->dtd_data.ctt_lsizelo = uint32_t(size);
}

// Reads either form: without the sentinel, ctt_size is the size itself.
uint64_t large_size(const ctf_dyn_type_t *dtd) {
  if (dtd->dtd_data.ctt_size != CTF_LSIZE_SENT) return dtd->dtd_data.ctt_size;
  return (uint64_t{dtd->dtd_data.ctt_lsizehi} << 32) | dtd->dtd_data.ctt_lsizelo;
}

// Removes the string references held inside a type's data.
void remove_vlen_refs(ctf_dict *fp, ctf_dyn_type_t *dtd) {
  // Of the kinds handled here, enumerators and members carry names, at the start of each entry.
  // Other kinds get a stride of 0 and are left alone. Members are walked at the large stride
  // because that is how they are held while being built.
  uint32_t kind = LCTF_INFO_KIND(fp, dtd->dtd_data.ctt_info);
  uint32_t vlen = LCTF_INFO_VLEN(fp, dtd->dtd_data.ctt_info);
  size_t stride = kind == CTF_K_ENUM ? sizeof(ctf_enum_t)
                  : (kind == CTF_K_STRUCT || kind == CTF_K_UNION) ? sizeof(ctf_lmember_t)
                                                                  : 0;
  if (stride == 0) return;
  // The walk is bounded by the allocation as well as by the recorded count, so it cannot run past
  // the buffer if the two disagree.
  for (uint32_t i = 0; i < vlen && (i + 1) * stride <= dtd->dtd_vlen_alloc; i++) {
    auto *ref = reinterpret_cast<uint32_t *>(dtd->dtd_vlen + i * stride);
    const char *name = ctf_strraw(fp, ctf_rd32(dtd->dtd_vlen + i * stride));
    if (name != nullptr) ctf_str_remove_ref(fp, name, ref);
  }
}

// Drops what the lookup tables know of a type about to be deleted, so that
// no lookup answers with a type number that is gone (or that a later type
// takes): the identifiers of a root enum's enumerators, and the pointer
// recorded for the type a pointer refers to.
void forget_lookups(ctf_dict *fp, ctf_dyn_type_t *dtd) {
  uint32_t kind = LCTF_INFO_KIND(fp, dtd->dtd_data.ctt_info);
  uint32_t vlen = LCTF_INFO_VLEN(fp, dtd->dtd_data.ctt_info);
  if (kind == CTF_K_ENUM && LCTF_INFO_ISROOT(fp, dtd->dtd_data.ctt_info)) {
    for (uint32_t i = 0; i < vlen && (i + 1) * sizeof(ctf_enum_t) <= dtd->dtd_vlen_alloc; i++) {
      const char *name = ctf_strraw(fp, ctf_rd32(dtd->dtd_vlen + i * sizeof(ctf_enum_t)));
      // The identifier is dropped only if it still leads to this enum: a later enum with the same
      // enumerator may have taken the entry over, and that one must stay findable.
      if (name != nullptr && ctf_dynhash_lookup_type(fp->ctf_ident_names, name) == dtd->dtd_type)
        ctf_dynhash_remove(fp->ctf_ident_names, name);
    }
  } else if (kind == CTF_K_POINTER) {
    // For a pointer, ctt_size holds the referenced type rather than a size. The slot is cleared
    // only when it names this pointer, since a newer pointer to the same type overwrites it.
    unsigned long ref_idx = LCTF_TYPE_TO_INDEX(fp, dtd->dtd_data.ctt_size);
    unsigned long idx = LCTF_TYPE_TO_INDEX(fp, dtd->dtd_type);
    if (ref_idx < fp->ctf_pointer_to_len && fp->ctf_pointer_to[ref_idx] == idx)
      fp->ctf_pointer_to[ref_idx] = 0;
  }
}

} // namespace

// Builds a writable dictionary by opening an empty image and replacing its name tables with fresh
// dynamic ones. The tables are made first, so that running out of memory there leaves no
// half-built dictionary to close.
ctf_dict *ctf_dict_create(int *errp) {
  ctf_debug_init();
  auto make = [] {
    // No free functions are given: the keys are strings interned in the dictionary and the values
    // are type IDs, so these tables own neither.
    return ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  };
  ctf_dynhash_t *structs = make(), *unions = make(), *enums = make(), *names = make();
  if (structs == nullptr || unions == nullptr || enums == nullptr || names == nullptr) {
    ctf_dynhash_destroy(structs);
    ctf_dynhash_destroy(unions);
    ctf_dynhash_destroy(enums);
    ctf_dynhash_destroy(names);
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, EAGAIN));
  }
  size_t size;
  const unsigned char *image = ctf_empty_image(&size);
  ctf_sect_t cts{".ctf", image, size, 1};
  ctf_dict *fp = ctf_bufopen(&cts, nullptr, nullptr, errp);
  if (fp == nullptr) {
    ctf_dynhash_destroy(structs);
    ctf_dynhash_destroy(unions);
    ctf_dynhash_destroy(enums);
    ctf_dynhash_destroy(names);
    return nullptr;
  }
  ctf_dynhash_destroy(fp->ctf_struct_names);
  ctf_dynhash_destroy(fp->ctf_union_names);
  ctf_dynhash_destroy(fp->ctf_enum_names);
  ctf_dynhash_destroy(fp->ctf_ident_names);
  fp->ctf_struct_names = structs;
  fp->ctf_union_names = unions;
  fp->ctf_enum_names = enums;
  fp->ctf_ident_names = names;
  // With nothing committed yet, ctf_discard on a new dictionary goes back to index 0 and so
  // removes every type added.
  fp->ctf_committed_max = 0;
  fp->ctf_last_update_snapshot = 0;
  // Has to follow the swap, so that it works from the new tables and not from those just
  // destroyed.
  ctf_set_ctl_hashes(fp);
  // By now the four tables belong to the dictionary, so closing it is the only cleanup needed on
  // this path.
  if (grow_pointer_to(fp) < 0) {
    ctf_set_open_errno(errp, ENOMEM);
    ctf_dict_close(fp);
    return nullptr;
  }
  return fp;
}

ctf_dict *ctf_create(int *errp) {
  return ctf_dict_create(errp);
}

// Finds the record in whichever dictionary owns the ID, so a child can be passed with a parent's
// type. Types read from an image have no such record and give null.
ctf_dyn_type_t *ctf_dyn_type_lookup(ctf_dict *fp, ctf_id_t id) {
  fp = ctf_get_dict(fp, id);
  if (fp->ctf_dyn_type_hash == nullptr) return nullptr;
  return static_cast<ctf_dyn_type_t *>(ctf_dynhash_lookup(fp->ctf_dyn_type_hash, as_value(id)));
}

// Differs from ctf_dyn_type_lookup in first turning away an ID whose index lies beyond the owner's
// highest type.
ctf_dyn_type_t *ctf_dynamic_type(ctf_dict *fp, ctf_id_t id) {
  ctf_dict *owner = ctf_get_dict(fp, id);
  if (LCTF_TYPE_TO_INDEX(owner, id) > owner->ctf_typemax) return nullptr;
  return ctf_dyn_type_lookup(fp, id);
}

ctf_dyn_var_t *ctf_dyn_var_lookup(ctf_dict *fp, const char *name) {
  return static_cast<ctf_dyn_var_t *>(ctf_dynhash_lookup(fp->ctf_dyn_var_hash, name));
}

// Undoes what ctf_add_generic and the later additions set up for one type. The lookup entries and
// string references go first, while ctt_info and the variable data can still be read. ctf_typemax
// is left alone; rollback_to resets it after removing the types.
void ctf_dyn_type_delete(ctf_dict *fp, ctf_dyn_type_t *dtd) {
  uint32_t kind = LCTF_INFO_KIND(fp, dtd->dtd_data.ctt_info);
  forget_lookups(fp, dtd);
  remove_vlen_refs(fp, dtd);
  if (dtd->dtd_data.ctt_name != 0) {
    const char *name = ctf_strraw(fp, dtd->dtd_data.ctt_name);
    if (name != nullptr) {
      if (LCTF_INFO_ISROOT(fp, dtd->dtd_data.ctt_info)) {
        // A forward is filed under the kind it declares, which ctf_add_forward keeps in ctt_size:
        // a forward of a struct is removed from the struct table.
        int table_kind = kind == CTF_K_FORWARD ? int(dtd->dtd_data.ctt_size) : int(kind);
        ctf_dynhash_t *h = ctf_name_table(fp, table_kind);
        // Another type of the same name may hold the entry by now, and it must not lose it because
        // this one is deleted.
        if (ctf_dynhash_lookup_type(h, name) == dtd->dtd_type) ctf_dynhash_remove(h, name);
      }
      ctf_str_remove_ref(fp, name, &dtd->dtd_data.ctt_name);
    }
  }
  ctf_dynhash_remove(fp->ctf_dyn_type_hash, as_value(dtd->dtd_type));
  // A record is on the list if it is the head or has a neighbour. One that is neither was not
  // appended, and unlinking it would upset the list.
  if (ctf_list_first<void>(&fp->ctf_dyn_types) == dtd || dtd->dtd_list.l_prev != nullptr ||
      dtd->dtd_list.l_next != nullptr)
    ctf_list_delete(&fp->ctf_dyn_types, dtd);
  free(dtd->dtd_vlen);
  free(dtd);
}

// On success the dictionary owns dvd and its name; on failure the caller still does and must free
// both. The hash goes first because it is the step that can fail.
int ctf_dyn_var_insert(ctf_dict *fp, ctf_dyn_var_t *dvd) {
  if (ctf_dynhash_insert(fp->ctf_dyn_var_hash, dvd->dvd_name, dvd) < 0)
    return ctf_set_errno(fp, ENOMEM);
  ctf_list_append(&fp->ctf_dyn_vars, dvd);
  return 0;
}

void ctf_dyn_var_delete(ctf_dict *fp, ctf_dyn_var_t *dvd) {
  // The hash is keyed by dvd_name itself, so the entry must go before that string is freed.
  ctf_dynhash_remove(fp->ctf_dyn_var_hash, dvd->dvd_name);
  ctf_list_delete(&fp->ctf_dyn_vars, dvd);
  free(dvd->dvd_name);
  free(dvd);
}

// ---------------------------------------------------------------------------
// Snapshots

ctf_snapshot_id_t ctf_snapshot(ctf_dict *fp) {
  // The snapshot takes the counter's value before it is advanced. With ctf_typemax 5 and a counter
  // of 3 it is {5, 3}, and a variable added next is stamped 4, which is how a rollback recognises
  // it as newer.
  ctf_snapshot_id_t snapid{fp->ctf_typemax, fp->ctf_snapshot_count++};
  return snapid;
}

// ctf_update commits: it is a snapshot point of its own, which no rollback
// may cross, and which ctf_discard returns to. Variables carry the counter
// of their time, so the counter moves on past each such point: what is
// added after it is told apart from what was there.
int ctf_update(ctf_dict *fp) {
  // With the counter at 3, the commit is numbered 3 and the counter becomes 4. Earlier snapshots,
  // numbered 2 or less, can then no longer be rolled back to, while the next one, numbered 4, can.
  fp->ctf_committed_max = fp->ctf_typemax;
  fp->ctf_last_update_snapshot = fp->ctf_snapshot_count++;
  return 0;
}

namespace {

// Does the removal for both ctf_rollback and ctf_discard, which have already checked that the
// target is allowed. Types are judged by index and variables by counter stamp, as variables have
// no index of their own.
void rollback_to(ctf_dict *fp, ctf_snapshot_id_t id) {
  ctf_dyn_type_t *dtd, *ntd;
  for (dtd = ctf_list_first<ctf_dyn_type_t>(&fp->ctf_dyn_types); dtd != nullptr; dtd = ntd) {
    // The successor is read first because deleting the record frees the link.
    ntd = ctf_list_next(dtd);
    if (LCTF_TYPE_TO_INDEX(fp, dtd->dtd_type) <= id.dtd_id) continue;
    ctf_dyn_type_delete(fp, dtd);
  }
  ctf_dyn_var_t *dvd, *nvd;
  for (dvd = ctf_list_first<ctf_dyn_var_t>(&fp->ctf_dyn_vars); dvd != nullptr; dvd = nvd) {
    nvd = ctf_list_next(dvd);
    // A stamp equal to the snapshot's number means the variable was added before the snapshot was
    // taken, so it stays.
    if (dvd->dvd_snapshots <= id.snapshot_id) continue;
    ctf_dyn_var_delete(fp, dvd);
  }
  // The string atoms stay: names added since the snapshot may belong to
  // members and enumerators of types that survive it, and the name tables
  // hold atoms as keys.
  fp->ctf_typemax = id.dtd_id;
  // As if the snapshot were taken again: what is added now is newer than it.
  fp->ctf_snapshot_count = id.snapshot_id + 1;
}

} // namespace

int ctf_rollback(ctf_dict *fp, ctf_snapshot_id_t id) {
  // Going below the static types would mean removing types that came from the image, which have no
  // dynamic record to delete.
  if (id.dtd_id < fp->ctf_static_types) return ctf_set_errno(fp, ECTF_RDONLY);
  // Equality is refused too, since that number belongs to the commit itself; returning to it is
  // the job of ctf_discard.
  if (fp->ctf_last_update_snapshot >= id.snapshot_id)
    return ctf_set_errno(fp, ECTF_OVERROLLBACK);
  rollback_to(fp, id);
  return 0;
}

int ctf_discard(ctf_dict *fp) {
  // If the last commit lies below the image's own types, there is no commit point that can be
  // returned to without cutting into them.
  if (fp->ctf_committed_max < fp->ctf_static_types) return ctf_set_errno(fp, ECTF_RDONLY);
  // Calls rollback_to directly, because ctf_rollback would reject the commit's own number.
  rollback_to(fp, ctf_snapshot_id_t{fp->ctf_committed_max, fp->ctf_last_update_snapshot});
  return 0;
}

// ---------------------------------------------------------------------------
// Type builders

ctf_id_t ctf_add_encoded(ctf_dict *fp, uint32_t flag, const char *name, const ctf_encoding_t *ep,
                         uint32_t kind) {
  // Shared by integers and floats. The checks come before ctf_add_generic, so a rejected call adds
  // no type.
  if (ep == nullptr) return ctf_set_typed_errno(fp, EINVAL);
  if (name == nullptr || name[0] == '\0') return ctf_set_typed_errno(fp, ECTF_NONAME);
  if (!ctf_assert(fp, kind == CTF_K_INTEGER || kind == CTF_K_FLOAT)) return CTF_ERR;
  // Format, offset and width are packed into one 32-bit word with 8, 8 and 16 bits. A larger value
  // would spill into its neighbour.
  if (ep->cte_format > 0xff || ep->cte_offset > 0xff || ep->cte_bits > 0xffff)
    return ctf_set_typed_errno(fp, ECTF_SLICEOVERFLOW);
  ctf_dyn_type_t *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, name, int(kind), sizeof(uint32_t), &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(kind, flag, 0);
  // The storage size is derived from the width, so a 24-bit integer takes 4 bytes.
  dtd->dtd_data.ctt_size = clp2_bytes(ep->cte_bits);
  uint32_t encoding = CTF_INT_DATA(ep->cte_format, ep->cte_offset, ep->cte_bits);
  memcpy(dtd->dtd_vlen, &encoding, sizeof(encoding));
  return type;
}

ctf_id_t ctf_add_integer(ctf_dict *fp, uint32_t flag, const char *name, const ctf_encoding_t *ep) {
  return ctf_add_encoded(fp, flag, name, ep, CTF_K_INTEGER);
}

ctf_id_t ctf_add_float(ctf_dict *fp, uint32_t flag, const char *name, const ctf_encoding_t *ep) {
  return ctf_add_encoded(fp, flag, name, ep, CTF_K_FLOAT);
}

// Builds the unnamed kinds that just refer to another type. A ref of 0 is accepted and stands for
// void, as in a void pointer.
ctf_id_t ctf_add_reftype(ctf_dict *fp, uint32_t flag, ctf_id_t ref, uint32_t kind) {
  // The reference is stored in the 32-bit ctt_size field, where the sentinel value would be
  // mistaken for the mark of a large size.
  if (ref >= CTF_LSIZE_SENT) return ctf_set_typed_errno(fp, EINVAL);
  if (!ctf_ref_exists(fp, ref)) return CTF_ERR;
  ctf_dyn_type_t *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, nullptr, int(kind), 0, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(kind, flag, 0);
  dtd->dtd_data.ctt_size = uint32_t(ref);
  if (kind != CTF_K_POINTER) return type;

  // A pointer to a type of this very dictionary is remembered, so that
  // "T *" can be looked up by name.
  bool child = (fp->ctf_flags & LCTF_CHILD) != 0;
  // Parent and child number their indices separately, so ownership is checked before converting to
  // an index; otherwise a child's pointer to a parent type could be recorded against an unrelated
  // type.
  bool ours = child ? LCTF_TYPE_ISCHILD(fp, ref) : ref <= fp->ctf_parent_max;
  unsigned long ref_idx = LCTF_TYPE_TO_INDEX(fp, ref);
  unsigned long type_idx = LCTF_TYPE_TO_INDEX(fp, type);
  // ctf_typemax already counts the new pointer, so this accepts only types with a lower index than
  // it. The slot keeps the most recent pointer to a type, as an index and not an ID.
  if (ref != 0 && ours && ref_idx < fp->ctf_typemax && ref_idx < fp->ctf_pointer_to_len)
    fp->ctf_pointer_to[ref_idx] = uint32_t(type_idx);
  return type;
}

ctf_id_t ctf_add_pointer(ctf_dict *fp, uint32_t flag, ctf_id_t ref) {
  return ctf_add_reftype(fp, flag, ref, CTF_K_POINTER);
}

ctf_id_t ctf_add_volatile(ctf_dict *fp, uint32_t flag, ctf_id_t ref) {
  return ctf_add_reftype(fp, flag, ref, CTF_K_VOLATILE);
}

ctf_id_t ctf_add_const(ctf_dict *fp, uint32_t flag, ctf_id_t ref) {
  return ctf_add_reftype(fp, flag, ref, CTF_K_CONST);
}

ctf_id_t ctf_add_restrict(ctf_dict *fp, uint32_t flag, ctf_id_t ref) {
  return ctf_add_reftype(fp, flag, ref, CTF_K_RESTRICT);
}

ctf_id_t ctf_add_typedef(ctf_dict *fp, uint32_t flag, const char *name, ctf_id_t ref) {
  // The same limit as in ctf_add_reftype applies, since a typedef also keeps its target in
  // ctt_size.
  if (ref >= CTF_LSIZE_SENT) return ctf_set_typed_errno(fp, EINVAL);
  if (name == nullptr || name[0] == '\0') return ctf_set_typed_errno(fp, ECTF_NONAME);
  if (!ctf_ref_exists(fp, ref)) return CTF_ERR;
  ctf_dyn_type_t *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, name, CTF_K_TYPEDEF, 0, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(CTF_K_TYPEDEF, flag, 0);
  dtd->dtd_data.ctt_size = uint32_t(ref);
  return type;
}

// Gives an integer, float or enum type a bit offset and width of its own, as bitfields need.
ctf_id_t ctf_add_slice(ctf_dict *fp, uint32_t flag, ctf_id_t ref, const ctf_encoding_t *ep) {
  if (ep == nullptr) return ctf_set_typed_errno(fp, EINVAL);
  // Offset and width may each be at most 255 here, tighter than the 16-bit width allowed for a
  // base type.
  if (ep->cte_bits > 255 || ep->cte_offset > 255)
    return ctf_set_typed_errno(fp, ECTF_SLICEOVERFLOW);
  if (ref >= CTF_LSIZE_SENT) return ctf_set_typed_errno(fp, EINVAL);
  if (ref != 0) {
    if (!ctf_ref_exists(fp, ref)) return CTF_ERR;
    // The check looks through typedefs and qualifiers, so a typedef of an integer can be sliced,
    // but the slice still refers to the type as it was given.
    ctf_id_t resolved = ctf_type_resolve(fp, ref);
    if (resolved == CTF_ERR) return CTF_ERR;
    int kind = ctf_type_kind_unsliced(fp, resolved);
    if (kind != CTF_K_INTEGER && kind != CTF_K_FLOAT && kind != CTF_K_ENUM)
      return ctf_set_typed_errno(fp, ECTF_NOTINTFP);
  }
  ctf_dyn_type_t *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, nullptr, CTF_K_SLICE, sizeof(ctf_slice_t), &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(CTF_K_SLICE, flag, 0);
  // The slice has a size of its own: 3 bits take 1 byte whatever the size of the type beneath.
  dtd->dtd_data.ctt_size = clp2_bytes(ep->cte_bits);
  ctf_slice_t slice{uint32_t(ref), uint16_t(ep->cte_offset), uint16_t(ep->cte_bits)};
  memcpy(dtd->dtd_vlen, &slice, sizeof(slice));
  return type;
}

// Contents and index must exist or be 0, and both must fit the 32-bit fields of the stored record.
ctf_id_t ctf_add_array(ctf_dict *fp, uint32_t flag, const ctf_arinfo_t *arp) {
  if (arp == nullptr) return ctf_set_typed_errno(fp, EINVAL);
  if (!ctf_ref_exists(fp, arp->ctr_contents)) return CTF_ERR;
  if (!ctf_ref_exists(fp, arp->ctr_index)) return CTF_ERR;
  // An index type that is only a forward is refused, with a queued message naming the type in
  // addition to the error code.
  if (arp->ctr_index != 0 && ctf_type_kind(fp, arp->ctr_index) == CTF_K_FORWARD) {
    ctf_queue_message(fp, 1, ECTF_INCOMPLETE, "ctf_add_array: index type %lx is incomplete",
                      arp->ctr_index);
    return ctf_set_typed_errno(fp, ECTF_INCOMPLETE);
  }
  if (arp->ctr_contents >= CTF_LSIZE_SENT || arp->ctr_index >= CTF_LSIZE_SENT)
    return ctf_set_typed_errno(fp, EINVAL);
  ctf_dyn_type_t *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, nullptr, CTF_K_ARRAY, sizeof(ctf_array_t), &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(CTF_K_ARRAY, flag, 0);
  // The size field is left 0; the element count and both types are in the variable data.
  dtd->dtd_data.ctt_size = 0;
  ctf_array_t cta{uint32_t(arp->ctr_contents), uint32_t(arp->ctr_index), arp->ctr_nelems};
  memcpy(dtd->dtd_vlen, &cta, sizeof(cta));
  return type;
}

// Overwrites the description of an existing array in place. The buffer was allocated at exactly
// this size by ctf_add_array, so no growth is needed and the ID stays the same.
int ctf_set_array(ctf_dict *fp, ctf_id_t type, const ctf_arinfo_t *arp) {
  ctf_dict *owner = ctf_get_dict(fp, type);
  // Ownership decides which static count applies, but errors are reported on the dictionary the
  // caller passed.
  if (LCTF_TYPE_TO_INDEX(owner, type) <= owner->ctf_static_types)
    return ctf_set_errno(fp, ECTF_RDONLY);
  ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(fp, type);
  if (dtd == nullptr || LCTF_INFO_KIND(owner, dtd->dtd_data.ctt_info) != CTF_K_ARRAY)
    return ctf_set_errno(fp, ECTF_BADID);
  ctf_array_t cta{uint32_t(arp->ctr_contents), uint32_t(arp->ctr_index), arp->ctr_nelems};
  memcpy(dtd->dtd_vlen, &cta, sizeof(cta));
  return 0;
}

ctf_id_t ctf_add_function(ctf_dict *fp, uint32_t flag, const ctf_funcinfo_t *ctc,
                          const ctf_id_t *argv) {
  if (ctc == nullptr || (ctc->ctc_flags & ~CTF_FUNC_VARARG) != 0 ||
      (ctc->ctc_argc != 0 && argv == nullptr))
    return ctf_set_typed_errno(fp, EINVAL);
  if (!ctf_ref_exists(fp, ctc->ctc_return)) return CTF_ERR;
  // A variadic function takes one extra slot. Computing in 64 bits keeps a huge argument count
  // from wrapping round before the limit is checked.
  uint64_t vlen = uint64_t{ctc->ctc_argc} + (ctc->ctc_flags & CTF_FUNC_VARARG);
  if (vlen > CTF_MAX_VLEN) return ctf_set_typed_errno(fp, EOVERFLOW);
  for (uint32_t i = 0; i < ctc->ctc_argc; i++)
    if (argv[i] >= CTF_LSIZE_SENT || !ctf_ref_exists(fp, argv[i])) {
      // Only the out-of-range case needs an error set here; for a missing type the failed lookup
      // has already left its own.
      if (argv[i] >= CTF_LSIZE_SENT) ctf_set_errno(fp, EINVAL);
      return CTF_ERR;
    }
  ctf_dyn_type_t *dtd;
  // The argument words are padded to an even number while the recorded count stays exact: two
  // arguments and a variadic marker give a count of 3 and a buffer of 4 words, 16 bytes.
  size_t bytes = sizeof(uint32_t) * size_t(vlen + (vlen & 1));
  ctf_id_t type = ctf_add_generic(fp, flag, nullptr, CTF_K_FUNCTION, bytes, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(CTF_K_FUNCTION, flag, uint32_t(vlen));
  dtd->dtd_data.ctt_size = uint32_t(ctc->ctc_return);
  for (uint32_t i = 0; i < ctc->ctc_argc; i++) {
    uint32_t arg = uint32_t(argv[i]);
    memcpy(dtd->dtd_vlen + 4 * i, &arg, 4);
  }
  // A variadic function's last argument is 0; the buffer is zeroed.
  return type;
}

namespace {

// struct, union and enum: reuse a forward of the name when there is one.
ctf_id_t add_sou_or_enum(ctf_dict *fp, uint32_t flag, const char *name, int kind, size_t initial) {
  // Leaves the record with the right kind and no members; the caller must then set ctt_size, which
  // in a reused forward still holds the declared kind. A name held by an image type is refused
  // here whatever the flag is.
  ctf_id_t existing = 0;
  if (name != nullptr && name[0] != '\0') existing = ctf_lookup_by_rawname(fp, kind, name);
  if (existing != 0) {
    ctf_dict *owner = ctf_get_dict(fp, existing);
    if (LCTF_TYPE_TO_INDEX(owner, existing) <= owner->ctf_static_types)
      return ctf_set_typed_errno(fp, ECTF_RDONLY);
  }
  ctf_dyn_type_t *dtd = nullptr;
  ctf_id_t type;
  // Turning the forward into the full type keeps its ID, so pointers and other types that already
  // refer to it now reach the definition. An existing type that is not a forward does not match,
  // and a new one is added.
  if (existing != 0 && ctf_type_kind_unsliced(fp, existing) == CTF_K_FORWARD &&
      (dtd = ctf_dyn_type_lookup(fp, existing)) != nullptr) {
    type = existing;
    // A forward has no variable data, so this starts at 64 bytes and doubles until the initial
    // size is reached.
    if (grow_vlen(fp, dtd, initial) < 0) return CTF_ERR;
  } else {
    type = ctf_add_generic(fp, flag, name, kind, initial, &dtd);
    if (type == CTF_ERR) return CTF_ERR;
  }
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(uint32_t(kind), flag, 0);
  return type;
}

} // namespace

ctf_id_t ctf_add_struct_sized(ctf_dict *fp, uint32_t flag, const char *name, size_t size) {
  if (flag > CTF_ADD_ROOT) return ctf_set_typed_errno(fp, EINVAL);
  ctf_id_t type = add_sou_or_enum(fp, flag, name, CTF_K_STRUCT, 256);
  if (type == CTF_ERR) return CTF_ERR;
  // The record is looked up again because the helper returns just the ID. The given size is where
  // later explicit-offset members start from: they can raise it but not lower it.
  set_large_size(ctf_dyn_type_lookup(fp, type), size);
  return type;
}

ctf_id_t ctf_add_struct(ctf_dict *fp, uint32_t flag, const char *name) {
  return ctf_add_struct_sized(fp, flag, name, 0);
}

// Works as ctf_add_struct_sized does; the two kinds share the member layout and the initial buffer
// size.
ctf_id_t ctf_add_union_sized(ctf_dict *fp, uint32_t flag, const char *name, size_t size) {
  if (flag > CTF_ADD_ROOT) return ctf_set_typed_errno(fp, EINVAL);
  ctf_id_t type = add_sou_or_enum(fp, flag, name, CTF_K_UNION, 256);
  if (type == CTF_ERR) return CTF_ERR;
  set_large_size(ctf_dyn_type_lookup(fp, type), size);
  return type;
}

ctf_id_t ctf_add_union(ctf_dict *fp, uint32_t flag, const char *name) {
  return ctf_add_union_sized(fp, flag, name, 0);
}

ctf_id_t ctf_add_enum(ctf_dict *fp, uint32_t flag, const char *name) {
  if (flag > CTF_ADD_ROOT) return ctf_set_typed_errno(fp, EINVAL);
  ctf_id_t type = add_sou_or_enum(fp, flag, name, CTF_K_ENUM, 128);
  if (type == CTF_ERR) return CTF_ERR;
  // An enum is as wide as an int in the dictionary's data model. This also overwrites the kind
  // that a reused forward kept here.
  ctf_dyn_type_lookup(fp, type)->dtd_data.ctt_size = uint32_t(fp->ctf_data_model->ctd_int);
  return type;
}

// The ID returned is that of the slice, not of the enum. An enum or forward already known by this
// name is reused as the base, so its enumerators are shared.
ctf_id_t ctf_add_enum_encoded(ctf_dict *fp, uint32_t flag, const char *name,
                              const ctf_encoding_t *ep) {
  ctf_id_t type = 0;
  if (name != nullptr && name[0] != '\0') type = ctf_lookup_by_rawname(fp, CTF_K_ENUM, name);
  if (type != 0) {
    int kind = ctf_type_kind(fp, type);
    if (kind != CTF_K_FORWARD && kind != CTF_K_ENUM) return ctf_set_typed_errno(fp, ECTF_NOTINTFP);
  } else if ((type = ctf_add_enum(fp, flag, name)) == CTF_ERR) {
    return CTF_ERR;
  }
  return ctf_add_slice(fp, flag, type, ep);
}

ctf_id_t ctf_add_forward(ctf_dict *fp, uint32_t flag, const char *name, uint32_t kind) {
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_ENUM)
    return ctf_set_typed_errno(fp, ECTF_NOTSUE);
  if (name == nullptr || name[0] == '\0') return ctf_set_typed_errno(fp, ECTF_NONAME);
  if (flag > CTF_ADD_ROOT) return ctf_set_typed_errno(fp, EINVAL);
  // Whatever the name already stands for in that kind's table is returned, be it another forward
  // or the full definition, so repeated declarations add nothing.
  if (ctf_id_t existing = ctf_lookup_by_rawname(fp, int(kind), name); existing != 0)
    return existing;
  ctf_dyn_type_t *dtd;
  // Filed under the declared kind, so that a lookup of the struct, union or enum name finds the
  // forward, and a later definition can take it over.
  ctf_id_t type = ctf_add_generic(fp, flag, name, int(kind), 0, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(CTF_K_FORWARD, flag, 0);
  // ctf_dyn_type_delete relies on this value to find the right name table.
  dtd->dtd_data.ctt_size = kind;
  return type;
}

// Asking for the same root name twice returns the first type, whereas a root name held by another
// kind is a conflict. Non-root requests skip the lookup and add a new type.
ctf_id_t ctf_add_unknown(ctf_dict *fp, uint32_t flag, const char *name) {
  if (flag == CTF_ADD_ROOT && name != nullptr && name[0] != '\0') {
    if (ctf_id_t existing = ctf_lookup_by_rawname(fp, CTF_K_UNKNOWN, name); existing != 0) {
      if (ctf_type_kind(fp, existing) == CTF_K_UNKNOWN) return existing;
      ctf_queue_message(fp, 1, ECTF_CONFLICT,
                        "ctf_add_unknown: cannot add unknown type named %s: type of this name "
                        "already defined",
                        name);
      return ctf_set_typed_errno(fp, ECTF_CONFLICT);
    }
  }
  ctf_dyn_type_t *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, name, CTF_K_UNKNOWN, 0, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(CTF_K_UNKNOWN, flag, 0);
  dtd->dtd_data.ctt_size = 0;
  return type;
}

// ---------------------------------------------------------------------------
// Enumerators and members

int ctf_add_enumerator(ctf_dict *fp, ctf_id_t enid, const char *name, int value) {
  // Writes a name and value into the slot just past the last enumerator and raises the count at
  // the very end. A failure before that leaves the enum with its old count, and the next attempt
  // uses the same slot.
  if (name == nullptr) return ctf_set_errno(fp, EINVAL);
  ctf_dict *owner = ctf_get_dict(fp, enid);
  if (LCTF_TYPE_TO_INDEX(owner, enid) <= owner->ctf_static_types)
    return ctf_set_errno(fp, ECTF_RDONLY);
  ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(fp, enid);
  if (dtd == nullptr) return ctf_set_errno(fp, ECTF_BADID);
  // From here on the work is done in the owning dictionary, because the strings, identifier table
  // and buffer involved are its own.
  fp = owner;
  uint32_t kind = LCTF_INFO_KIND(fp, dtd->dtd_data.ctt_info);
  uint32_t root = LCTF_INFO_ISROOT(fp, dtd->dtd_data.ctt_info);
  uint32_t vlen = LCTF_INFO_VLEN(fp, dtd->dtd_data.ctt_info);
  if (kind != CTF_K_ENUM) return ctf_set_errno(fp, ECTF_NOTENUM);
  if (vlen == CTF_MAX_VLEN) return ctf_set_errno(fp, ECTF_DTFULL);

  // The enumerators of root enums share one identifier table. A name already there is refused in
  // strict mode; otherwise it is also noted in ctf_conflicting_enums.
  if (root && ctf_dynhash_lookup_type(fp->ctf_ident_names, name) != 0) {
    if (fp->ctf_flags & LCTF_STRICT_NO_DUP_ENUMERATORS) return ctf_set_errno(fp, ECTF_DUPLICATE);
    const char *interned = ctf_str_intern(fp, name);
    if (interned == nullptr ||
        ctf_dynset_insert(fp->ctf_conflicting_enums, const_cast<char *>(interned)) < 0)
      return ctf_set_errno(fp, ENOMEM);
  }
  // Must come before the slot address is computed, since growing moves the buffer.
  if (grow_vlen(fp, dtd, (size_t{vlen} + 1) * sizeof(ctf_enum_t) + 1) < 0) return -1;

  // Non-root enumerators are not entered in the identifier table, so strict mode has to compare
  // against the names in this enum one by one.
  if (!root && (fp->ctf_flags & LCTF_STRICT_NO_DUP_ENUMERATORS))
    for (uint32_t i = 0; i < vlen; i++) {
      const char *existing = ctf_strraw(fp, ctf_rd32(dtd->dtd_vlen + i * sizeof(ctf_enum_t)));
      if (existing != nullptr && strcmp(existing, name) == 0)
        return ctf_set_errno(fp, ECTF_DUPLICATE);
    }

  unsigned char *en = dtd->dtd_vlen + size_t{vlen} * sizeof(ctf_enum_t);
  auto *nameref = reinterpret_cast<uint32_t *>(en);
  // The reference is a movable one because grow_vlen may later shift this slot; ctt_name, by
  // contrast, sits in a record that stays put and takes an ordinary one.
  ctf_str_add_movable_ref(fp, name, nameref);
  // The result of adding the reference is not looked at directly. Whether the string is now among
  // the atoms shows if it succeeded, except for the empty name.
  if (name[0] != '\0' && ctf_dynhash_lookup(fp->ctf_str_atoms, name) == nullptr)
    return ctf_set_errno(fp, ENOMEM);
  memcpy(en + 4, &value, 4);

  if (root) {
    const char *interned = ctf_str_intern(fp, name);
    if (interned == nullptr ||
        ctf_dynhash_insert(fp->ctf_ident_names, const_cast<char *>(interned),
                           as_value(enid)) < 0) {
      // The slot will not be counted, so its reference must not stay behind for the writer to
      // patch.
      ctf_str_remove_ref(fp, name, nameref);
      return ctf_set_errno(fp, ENOMEM);
    }
  }
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(kind, root, vlen + 1);
  return 0;
}

int ctf_add_member_offset(ctf_dict *fp, ctf_id_t souid, const char *name, ctf_id_t type,
                          unsigned long bit_offset) {
  // Two dictionaries are in play: ofp is the caller's, used to look up the member type and report
  // errors, while fp becomes the owner of the struct, whose strings and buffer are changed.
  ctf_dict *ofp = fp;
  // A parent does not know its children's types, so a struct in the parent may not get a member
  // whose type exists only in the child.
  if ((fp->ctf_flags & LCTF_CHILD) && LCTF_TYPE_ISPARENT(fp, souid) &&
      LCTF_TYPE_ISCHILD(fp, type))
    return ctf_set_errno(fp, ECTF_BADID);
  ctf_dict *owner = ctf_get_dict(fp, souid);
  if (LCTF_TYPE_TO_INDEX(owner, souid) <= owner->ctf_static_types)
    return ctf_set_errno(ofp, ECTF_RDONLY);
  ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(fp, souid);
  if (dtd == nullptr) return ctf_set_errno(ofp, ECTF_BADID);
  // An empty name is treated like a missing one, so it takes no part in the duplicate check and
  // gets no string reference.
  if (name != nullptr && name[0] == '\0') name = nullptr;
  fp = owner;

  uint32_t kind = LCTF_INFO_KIND(fp, dtd->dtd_data.ctt_info);
  uint32_t root = LCTF_INFO_ISROOT(fp, dtd->dtd_data.ctt_info);
  uint32_t vlen = LCTF_INFO_VLEN(fp, dtd->dtd_data.ctt_info);
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION) return ctf_set_errno(ofp, ECTF_NOTSOU);
  if (vlen == CTF_MAX_VLEN) return ctf_set_errno(ofp, ECTF_DTFULL);
  if (!ctf_ref_exists(ofp, type)) return -1;

  if (name != nullptr)
    for (uint32_t i = 0; i < vlen; i++) {
      const char *existing = ctf_strraw(fp, ctf_rd32(dtd->dtd_vlen + i * sizeof(ctf_lmember_t)));
      if (existing != nullptr && strcmp(existing, name) == 0)
        return ctf_set_errno(ofp, ECTF_DUPLICATE);
    }

  // The member type's size and alignment; unrepresentable types count as
  // complete and empty, incomplete ones only as empty.
  ssize_t msize = 0, malign = 0;
  bool is_incomplete = false;
  if (type != 0) {
    msize = ctf_type_size(ofp, type);
    if (msize >= 0) malign = ctf_type_align(ofp, type);
    if (msize < 0 || malign < 0) {
      int err = ctf_errno(ofp);
      if (err == ECTF_NONREPRESENTABLE) {
        msize = malign = 0;
        // Clears the error of a query that is not a failure here, so it does not linger after a
        // successful call.
        ofp->ctf_errcode = 0;
      } else if (err == ECTF_INCOMPLETE) {
        msize = malign = 0;
        is_incomplete = true;
      } else {
        return -1;
      }
    }
  }

  // New values are worked out in locals and stored only at the end, so a refused member does not
  // change the size.
  uint64_t ssize = large_size(dtd);
  uint64_t moffset = 0;
  if (kind == CTF_K_STRUCT && vlen != 0) {
    // An offset of -1 asks for natural placement: just after the previous member, rounded up to
    // the new member's alignment.
    if (bit_offset == static_cast<unsigned long>(-1)) {
      ctf_lmember_t prev;
      memcpy(&prev, dtd->dtd_vlen + size_t{vlen - 1} * sizeof(ctf_lmember_t), sizeof(prev));
      const char *prevname = ctf_strraw(fp, prev.ctlm_name);
      if (prevname == nullptr || prevname[0] == '\0') prevname = "(unnamed member)";
      ctf_id_t ltype = ctf_type_resolve(ofp, prev.ctlm_type);
      if (ltype == CTF_ERR) return -1;
      // Without a known alignment no place can be computed. With an explicit offset, an incomplete
      // type is accepted and counts as size 0.
      if (is_incomplete) {
        ctf_queue_message(ofp, 1, ECTF_INCOMPLETE,
                          "ctf_add_member_offset: cannot add member %s of incomplete type %lx to "
                          "struct %lx without specifying explicit offset\n",
                          name != nullptr ? name : "(unnamed member)", type, souid);
        return ctf_set_errno(ofp, ECTF_INCOMPLETE);
      }
      uint64_t end = (uint64_t{prev.ctlm_offsethi} << 32) | prev.ctlm_offsetlo;
      ctf_encoding_t linfo;
      ssize_t lsize;
      // An enum's encoding carries no width: take its size instead.
      if (ctf_type_encoding(ofp, ltype, &linfo) == 0 && linfo.cte_bits != 0) {
        // Using the width in bits lets a bitfield end partway through its storage: 3 bits starting
        // at bit 32 end at 35, not at the end of the underlying type.
        end += linfo.cte_bits;
      } else if ((lsize = ctf_type_size(ofp, ltype)) > 0) {
        end += uint64_t(lsize) * 8;
      } else if (lsize < 0 && ctf_errno(ofp) == ECTF_INCOMPLETE) {
        ctf_queue_message(ofp, 1, ECTF_INCOMPLETE,
                          "ctf_add_member_offset: cannot add member %s of type %lx to struct %lx "
                          "without specifying explicit offset after member %s of type %lx, which "
                          "is an incomplete type\n",
                          name != nullptr ? name : "(unnamed member)", type, souid, prevname,
                          ltype);
        return ctf_set_errno(ofp, ECTF_INCOMPLETE);
      }
      // First up to a whole byte, then up to the alignment. After a 32-bit member at offset 0, an
      // 8-byte member aligned to 8 goes from byte 4 to byte 8, which is bit offset 64, and the
      // size becomes 16. An alignment of 0 skips the division.
      uint64_t byte_off = (end + 7) / 8;
      if (malign > 0) byte_off = (byte_off + uint64_t(malign) - 1) / uint64_t(malign) * uint64_t(malign);
      moffset = byte_off * 8;
      // Here the size is set to the end of the new member rather than the larger of the two, and
      // has no tail padding: a char placed after an int gives 5.
      ssize = byte_off + uint64_t(msize);
    } else {
      moffset = bit_offset;
      // An explicit offset can fall anywhere, even before earlier members, so the size only ever
      // grows: 4 bytes at bit 64 end at byte 12.
      uint64_t end = uint64_t(msize) + moffset / 8;
      if (end > ssize) ssize = end;
    }
  } else if (kind == CTF_K_STRUCT && bit_offset != static_cast<unsigned long>(-1)) {
    // The first member of a struct keeps an explicit offset (a leading
    // unnamed bitfield leaves no member of its own).
    moffset = bit_offset;
    uint64_t end = uint64_t(msize) + moffset / 8;
    if (end > ssize) ssize = end;
  } else {
    // Reached by union members, whose given offset is ignored, and by a struct's first member when
    // no offset was given. Both start at 0.
    moffset = 0;
    if (uint64_t(msize) > ssize) ssize = uint64_t(msize);
  }

  // As in ctf_add_enumerator, growth comes before the slot address is taken. With 16-byte members
  // and the initial 256 bytes, the sixteenth member needs 257 and triggers the first doubling.
  if (grow_vlen(fp, dtd, (size_t{vlen} + 1) * sizeof(ctf_lmember_t) + 1) < 0) return -1;
  unsigned char *mp = dtd->dtd_vlen + size_t{vlen} * sizeof(ctf_lmember_t);
  ctf_lmember_t m{0, uint32_t(moffset >> 32), uint32_t(type), uint32_t(moffset)};
  // The record is written with a name of 0 before the reference is added; the other way round, the
  // copy would wipe out the name slot.
  memcpy(mp, &m, sizeof(m));
  if (name != nullptr) {
    ctf_str_add_movable_ref(fp, name, reinterpret_cast<uint32_t *>(mp));
    if (ctf_dynhash_lookup(fp->ctf_str_atoms, name) == nullptr)
      return ctf_set_errno(ofp, ENOMEM);
  }
  set_large_size(dtd, ssize);
  // Raising the count is what makes the member visible, so it is left until nothing more can fail.
  dtd->dtd_data.ctt_info = CTF_TYPE_INFO(kind, root, vlen + 1);
  return 0;
}

int ctf_add_member(ctf_dict *fp, ctf_id_t souid, const char *name, ctf_id_t type) {
  return ctf_add_member_offset(fp, souid, name, type, static_cast<unsigned long>(-1));
}

int ctf_add_member_encoded(ctf_dict *fp, ctf_id_t souid, const char *name, ctf_id_t type,
                           unsigned long bit_offset, const ctf_encoding_t encoding) {
  // The base type must itself have been added dynamically; one read from an image has no record
  // here and is reported as a bad ID.
  ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(fp, type);
  if (dtd == nullptr) return ctf_set_errno(fp, ECTF_BADID);
  int kind = int(LCTF_INFO_KIND(ctf_get_dict(fp, type), dtd->dtd_data.ctt_info));
  if (kind != CTF_K_INTEGER && kind != CTF_K_FLOAT && kind != CTF_K_ENUM)
    return ctf_set_errno(fp, ECTF_NOTINTFP);
  // The width is carried by a slice made for this member. It is unnamed and non-root, and the
  // member refers to it instead of to the base type.
  ctf_id_t slice = ctf_add_slice(fp, CTF_ADD_NONROOT, type, &encoding);
  if (slice == CTF_ERR) return -1;
  return ctf_add_member_offset(fp, souid, name, slice, bit_offset);
}

// ---------------------------------------------------------------------------
// Variables and symbol types

ctf_id_t ctf_add_variable_forced(ctf_dict *fp, const char *name, ctf_id_t ref) {
  // Adds without checking for a duplicate, which ctf_add_variable does first. Success is 0, not an
  // ID, and CTF_ERR means failure.
  if (!ctf_ref_exists(fp, ref)) return CTF_ERR;
  // Only a type that cannot be represented stops the variable. Other resolution errors are
  // tolerated and cleared just below.
  if (ctf_type_resolve(fp, ref) == CTF_ERR && ctf_errno(fp) == ECTF_NONREPRESENTABLE)
    return CTF_ERR;
  fp->ctf_errcode = 0;
  auto *dvd = static_cast<ctf_dyn_var_t *>(calloc(1, sizeof(ctf_dyn_var_t)));
  if (dvd == nullptr) return ctf_set_typed_errno(fp, EAGAIN);
  if ((dvd->dvd_name = strdup(name)) == nullptr) {
    free(dvd);
    return ctf_set_typed_errno(fp, EAGAIN);
  }
  dvd->dvd_type = ref;
  // Stamped with the current counter: at 4, the variable goes when rolling back to snapshot 3 but
  // survives a return to snapshot 4.
  dvd->dvd_snapshots = fp->ctf_snapshot_count;
  if (ctf_dyn_var_insert(fp, dvd) < 0) {
    // The insertion did not take ownership, so the name and the record are still to be freed here.
    free(dvd->dvd_name);
    free(dvd);
    return CTF_ERR;
  }
  return 0;
}

int ctf_add_variable(ctf_dict *fp, const char *name, ctf_id_t ref) {
  if (name == nullptr) return ctf_set_errno(fp, EINVAL);
  if (ctf_lookup_variable_here(fp, name) != CTF_ERR) return ctf_set_errno(fp, ECTF_DUPLICATE);
  // The lookup is expected to fail, but only with the error that means no such variable; another
  // failure leaves the question open and is passed on.
  if (ctf_errno(fp) != ECTF_NOTYPEDAT) return -1;
  return ctf_add_variable_forced(fp, name, ref) == CTF_ERR ? -1 : 0;
}

int ctf_add_funcobjt_sym_forced(ctf_dict *fp, int is_function, const char *name, ctf_id_t id) {
  if (!ctf_ref_exists(fp, id)) return -1;
  // A function symbol must have a function type. Data symbols are not restricted by kind.
  if (is_function && ctf_type_kind(fp, id) != CTF_K_FUNCTION)
    return ctf_set_errno(fp, ECTF_NOTFUNC);
  // The table needs a key that outlives the caller's string. The copy is freed here only if the
  // insertion fails; otherwise it stays as the key.
  char *dupname = strdup(name);
  if (dupname == nullptr) return ctf_set_errno(fp, ENOMEM);
  ctf_dynhash_t *h = is_function ? fp->ctf_func_types : fp->ctf_objt_types;
  if (ctf_dynhash_insert(h, dupname, as_value(id)) < 0) {
    free(dupname);
    return ctf_set_errno(fp, ENOMEM);
  }
  return 0;
}

static int ctf_add_funcobjt_sym(ctf_dict *fp, int is_function, const char *name, ctf_id_t id) {
  if (name == nullptr) return ctf_set_errno(fp, EINVAL);
  // Searches by name alone, among functions or data objects as asked, so a function and a data
  // object are checked separately. A failed lookup is taken to mean that the name is free.
  if (ctf_lookup_by_sym_or_name(fp, 0, name, 0, is_function) != CTF_ERR)
    return ctf_set_errno(fp, ECTF_DUPLICATE);
  return ctf_add_funcobjt_sym_forced(fp, is_function, name, id);
}

int ctf_add_objt_sym(ctf_dict *fp, const char *name, ctf_id_t id) {
  return ctf_add_funcobjt_sym(fp, 0, name, id);
}

int ctf_add_func_sym(ctf_dict *fp, const char *name, ctf_id_t id) {
  return ctf_add_funcobjt_sym(fp, 1, name, id);
}
