// Copying a type, and everything it refers to, from one dictionary into a
// writable one.
//
// Equal types the destination already has are reused; a named type that
// conflicts with the destination's type of that name is refused with
// messages that say why. What was copied is remembered in the destination's
// type mapping ({source dictionary, source type} -> destination type), which
// also lets self-referencing structs terminate: a struct is mapped as soon
// as it is added, before its members are copied.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf-impl.h"

namespace {

// Stores the id itself in the pointer-sized slot, so table values need no allocation. An id of 0
// becomes a null pointer, which looks the same as a failed lookup, so 0 can serve as "not mapped".
void *as_value(ctf_id_t id) {
  return reinterpret_cast<void *>(uintptr_t{id});
}

// Tests for presence of the key rather than looking at the stored value. Without a set, nothing
// counts as being processed.
bool processing(ctf_dict *proc_fp, ctf_id_t type) {
  return proc_fp->ctf_add_processing != nullptr &&
         ctf_dynhash_lookup_kv(proc_fp->ctf_add_processing, as_value(type), nullptr, nullptr);
}

// Puts the error on the destination, also when the source dictionary raised it, since the
// destination is where callers look for the reason.
ctf_id_t conflict(ctf_dict *dst_fp, int err) {
  return ctf_set_typed_errno(dst_fp, err);
}

// Declared ahead because it and copy_ref call each other.
ctf_id_t ctf_add_type_internal(ctf_dict *dst_fp, ctf_dict *src_fp, ctf_id_t src_type,
                               ctf_dict *proc_tracking_fp);

// The destination of a referenced source type: mapped already, or copied.
ctf_id_t copy_ref(ctf_dict *dst_fp, ctf_dict *src_fp, ctf_id_t src_ref, ctf_dict *proc_fp) {
  // A reference of 0 stays 0 and is no failure; failure is CTF_ERR.
  if (src_ref == 0) return 0;
  // The lookup may switch this pointer to the parent dictionary, so it works on a copy and dst_fp
  // stays the dictionary being written to.
  ctf_dict *tmp = dst_fp;
  ctf_id_t mapped = ctf_type_mapping(src_fp, src_ref, &tmp);
  if (mapped != 0) return mapped;
  return ctf_add_type_internal(dst_fp, src_fp, src_ref, proc_fp);
}

// Copies one type in a fixed order: look for an earlier mapping, look for a root type of the same
// name, then copy what the type refers to and add it. Returns the destination id, or CTF_ERR.
// proc_tracking_fp is handed down unchanged through the recursion, so all levels share one set of
// types in progress.
ctf_id_t ctf_add_type_internal(ctf_dict *dst_fp, ctf_dict *src_fp, ctf_id_t src_type,
                               ctf_dict *proc_tracking_fp) {
  ctf_walk_guard guard(dst_fp, src_type, src_fp);
  if (!guard.ok) return CTF_ERR;

  // The call below may change tfp, so the name and info word are decoded against tfp and not
  // src_fp.
  ctf_dict *tfp = src_fp;
  ctf_type_view tv;
  if (ctf_type_view_get(&tfp, src_type, &tv) < 0) return conflict(dst_fp, ctf_errno(src_fp));
  // Only a non-representable type is refused here; other failures to resolve are let through to
  // the code for each kind.
  if (ctf_type_resolve(src_fp, src_type) == CTF_ERR &&
      ctf_errno(src_fp) == ECTF_NONREPRESENTABLE)
    return conflict(dst_fp, ECTF_NONREPRESENTABLE);

  const char *name = tv.ctt_name != 0 ? ctf_strptr(tfp, tv.ctt_name) : "";
  int kind = int(LCTF_INFO_KIND(tfp, tv.ctt_info));
  uint32_t flag = LCTF_INFO_ISROOT(tfp, tv.ctt_info);
  uint32_t vlen = LCTF_INFO_VLEN(tfp, tv.ctt_info);

  // Copied before, or being copied further up (a cycle).
  {
    ctf_dict *tmp = dst_fp;
    ctf_id_t dst_type = ctf_type_mapping(src_fp, src_type, &tmp);
    if (dst_type != 0) {
      // A type in progress is returned as it stands. A struct under construction has fewer members
      // than its source, so the count test further down would turn it away.
      if (processing(proc_tracking_fp, src_type)) return dst_type;
      if (ctf_type_kind_unsliced(tmp, dst_type) == kind) {
        if (kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_ENUM) return dst_type;
        // For example, a source struct with 3 members whose mapped copy has 1 is not accepted by
        // this shortcut and goes on to the lookup by name.
        if (ctf_member_count(tmp, dst_type) == int(vlen)) return dst_type;
      }
    }
  }

  bool forward = false;
  if (kind == CTF_K_FORWARD) {
    forward = true;
    // A forward keeps the kind it names in its size field. A forward to a struct is therefore
    // looked up and added with kind CTF_K_STRUCT, while the flag remembers that it was a forward.
    kind = int(tv.ctt_size);
  }

  // A root type with a name may already be in the destination.
  ctf_id_t dst_type = CTF_ERR;
  // Matches no kind, so the later tests against CTF_K_FORWARD are false unless a type was found.
  int dst_kind = -1;
  // Non-root and nameless types skip the lookup, so dst_type stays CTF_ERR for them and no
  // existing type is compared.
  if (flag == CTF_ADD_ROOT && name[0] != '\0') {
    ctf_id_t existing = ctf_lookup_by_rawname(dst_fp, kind, name);
    if (existing != 0) {
      dst_kind = ctf_type_kind_unsliced(dst_fp, existing);
      if (dst_kind == kind) {
        dst_type = existing;
      } else if (forward && (dst_kind == CTF_K_STRUCT || dst_kind == CTF_K_UNION ||
                             dst_kind == CTF_K_ENUM)) {
        ctf_add_type_mapping(src_fp, src_type, dst_fp, existing);
        return existing;
      } else if (dst_kind == CTF_K_FORWARD &&
                 (kind == CTF_K_STRUCT || kind == CTF_K_UNION || kind == CTF_K_ENUM)) {
        // Only a forward exists so far. dst_type is set but dst_kind stays CTF_K_FORWARD, which
        // sends structs, unions and enums below down the adding path instead of the comparing one.
        dst_type = existing;
      } else {
        ctf_queue_message(dst_fp, 1, ECTF_CONFLICT,
                          "ctf_add_type: conflict for type %s: kinds differ, new: %i; old (ID %lx): "
                          "%i",
                          name, kind, existing, dst_kind);
        return conflict(dst_fp, ECTF_CONFLICT);
      }
    }
  }

  // A forward is copied as a forward (or becomes the type it names).
  if (forward) {
    ctf_id_t result = dst_type != CTF_ERR ? dst_type
                                          : ctf_add_forward(dst_fp, flag, name, uint32_t(kind));
    if (result != CTF_ERR) ctf_add_type_mapping(src_fp, src_type, dst_fp, result);
    return result;
  }

  // Zeroed because the encodings are compared byte by byte with memcmp.
  ctf_encoding_t src_en{}, dst_en{};
  if (kind == CTF_K_INTEGER || kind == CTF_K_FLOAT || kind == CTF_K_SLICE) {
    if (ctf_type_encoding(src_fp, src_type, &src_en) != 0) return conflict(dst_fp, ctf_errno(src_fp));
    if (dst_type != CTF_ERR) {
      if (ctf_type_encoding(dst_fp, dst_type, &dst_en) != 0) return CTF_ERR;
      if (memcmp(&src_en, &dst_en, sizeof(ctf_encoding_t)) != 0) {
        if (flag == CTF_ADD_ROOT) return conflict(dst_fp, ECTF_CONFLICT);
      } else if (kind != CTF_K_SLICE) {
        // An equal integer or float needs nothing more. A slice goes on, since the type it refers
        // to has yet to be copied.
        ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
        return dst_type;
      }
    }
  }

  // Marks the type before anything it refers to is copied, so that deeper levels can recognise it.
  // Marks are not taken off one by one; the whole set is emptied when the top-level copy ends.
  if (proc_tracking_fp->ctf_add_processing == nullptr ||
      ctf_dynhash_insert(proc_tracking_fp->ctf_add_processing, as_value(src_type), as_value(1)) < 0)
    return conflict(dst_fp, ENOMEM);
  if (kind < CTF_K_INTEGER || kind > CTF_K_MAX) return conflict(dst_fp, ECTF_CORRUPT);

  ctf_id_t result = CTF_ERR;
  switch (kind) {
  case CTF_K_INTEGER:
  case CTF_K_FLOAT:
    result = ctf_add_encoded(dst_fp, flag, name, &src_en, uint32_t(kind));
    break;

  case CTF_K_SLICE: {
    ctf_id_t ref = ctf_type_reference(src_fp, src_type);
    if (ref == CTF_ERR) return conflict(dst_fp, ctf_errno(src_fp));
    ctf_id_t dst_ref = copy_ref(dst_fp, src_fp, ref, proc_tracking_fp);
    if (dst_ref == CTF_ERR) return CTF_ERR;
    result = ctf_add_slice(dst_fp, flag, dst_ref, &src_en);
    break;
  }

  case CTF_K_POINTER:
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT: {
    // For these kinds the size field holds the id of the referenced type.
    ctf_id_t dst_ref = copy_ref(dst_fp, src_fp, tv.ctt_size, proc_tracking_fp);
    if (dst_ref == CTF_ERR) return CTF_ERR;
    result = ctf_add_reftype(dst_fp, flag, dst_ref, uint32_t(kind));
    break;
  }

  case CTF_K_ARRAY: {
    ctf_arinfo_t src_ar, dst_ar;
    if (ctf_array_info(src_fp, src_type, &src_ar) != 0) return conflict(dst_fp, ctf_errno(src_fp));
    // Contents and index are turned into destination ids first. The comparison with an existing
    // array, and the call that adds a new one, both need ids of the destination.
    src_ar.ctr_contents = copy_ref(dst_fp, src_fp, src_ar.ctr_contents, proc_tracking_fp);
    if (src_ar.ctr_contents == CTF_ERR) return CTF_ERR;
    src_ar.ctr_index = copy_ref(dst_fp, src_fp, src_ar.ctr_index, proc_tracking_fp);
    if (src_ar.ctr_index == CTF_ERR) return CTF_ERR;
    if (dst_type != CTF_ERR) {
      if (ctf_array_info(dst_fp, dst_type, &dst_ar) != 0) return CTF_ERR;
      if (memcmp(&src_ar, &dst_ar, sizeof(ctf_arinfo_t)) != 0) {
        ctf_queue_message(dst_fp, 1, ECTF_CONFLICT,
                          "conflict for type %s against ID %lx: array info differs, old %lx/%lx/%x; "
                          "new: %lx/%lx/%x",
                          name, dst_type, src_ar.ctr_contents, src_ar.ctr_index, src_ar.ctr_nelems,
                          dst_ar.ctr_contents, dst_ar.ctr_index, dst_ar.ctr_nelems);
        return conflict(dst_fp, ECTF_CONFLICT);
      }
      result = dst_type;
    } else {
      result = ctf_add_array(dst_fp, flag, &src_ar);
    }
    break;
  }

  case CTF_K_FUNCTION: {
    // Only the return type is carried over; the argument count is 0 and the argument list null.
    ctf_funcinfo_t ctc{copy_ref(dst_fp, src_fp, tv.ctt_size, proc_tracking_fp), 0, 0};
    if (ctc.ctc_return == CTF_ERR) return CTF_ERR;
    result = ctf_add_function(dst_fp, flag, &ctc, nullptr);
    break;
  }

  case CTF_K_STRUCT:
  case CTF_K_UNION: {
    ssize_t size = ctf_type_size(src_fp, src_type);
    if (size < 0) return conflict(dst_fp, ctf_errno(src_fp));
    if (dst_type != CTF_ERR && dst_kind != CTF_K_FORWARD) {
      ssize_t dst_size = ctf_type_size(dst_fp, dst_type);
      if (dst_size != size) {
        ctf_queue_message(dst_fp, 1, ECTF_CONFLICT,
                          "conflict for type %s against ID %lx: union size differs, old %li, new "
                          "%li",
                          name, dst_type, long(size), long(dst_size));
        return conflict(dst_fp, ECTF_CONFLICT);
      }
      // Differences are collected rather than ending the loop, so each differing member found gets
      // its own message before the type is refused.
      bool differ = false;
      ctf_next_t *it = nullptr;
      const char *mname;
      ctf_id_t mtype;
      ssize_t off;
      while ((off = ctf_member_next(src_fp, src_type, &it, &mname, &mtype, 0)) >= 0) {
        // Members are matched by name, so nameless ones have nothing to be looked up with.
        if (mname[0] == '\0') continue;
        ctf_membinfo_t dmi;
        if (ctf_member_info(dst_fp, dst_type, mname, &dmi) < 0) {
          ctf_queue_message(dst_fp, 0, ECTF_CONFLICT, "conflict due to struct member %s iteration error",
                            mname);
          differ = true;
          continue;
        }
        // With a source offset of 32 and a destination offset of 64, the message reads "40 versus
        // 20": hexadecimal, destination first.
        if (dmi.ctm_offset != static_cast<unsigned long>(off)) {
          ctf_queue_message(dst_fp, 1, ECTF_CONFLICT,
                            "conflict due to struct member %s offset change: %lx versus %lx", mname,
                            dmi.ctm_offset, static_cast<unsigned long>(off));
          differ = true;
        }
      }
      // A negative offset means either the end or a failure; only the error code tells them apart.
      if (ctf_errno(src_fp) != ECTF_NEXT_END) {
        ctf_next_destroy(it);
        return conflict(dst_fp, ctf_errno(src_fp));
      }
      if (differ) {
        ctf_queue_message(dst_fp, 1, ECTF_CONFLICT,
                          "conflict for type %s against ID %lx: members differ, see above", name,
                          dst_type);
        return conflict(dst_fp, ECTF_CONFLICT);
      }
      result = dst_type;
      break;
    }
    // Size and member offsets are taken from the source as they are, which keeps its layout. An
    // empty name is passed on as null.
    ctf_id_t sou = kind == CTF_K_STRUCT
                       ? ctf_add_struct_sized(dst_fp, flag, name[0] ? name : nullptr, size_t(size))
                       : ctf_add_union_sized(dst_fp, flag, name[0] ? name : nullptr, size_t(size));
    if (sou == CTF_ERR) return CTF_ERR;
    // Mapped now, so that members referring back to it find it.
    ctf_add_type_mapping(src_fp, src_type, dst_fp, sou);
    ctf_next_t *it = nullptr;
    const char *mname;
    ctf_id_t mtype;
    ssize_t off;
    while ((off = ctf_member_next(src_fp, src_type, &it, &mname, &mtype, 0)) >= 0) {
      // Take a struct whose member points back to it. The pointer is not mapped, so it is copied;
      // its own reference finds the struct mapped above and returns that id, the pointer is added,
      // and then the member.
      ctf_id_t dst_mtype = copy_ref(dst_fp, src_fp, mtype, proc_tracking_fp);
      if (dst_mtype == CTF_ERR ||
          ctf_add_member_offset(dst_fp, sou, mname[0] ? mname : nullptr, dst_mtype,
                                static_cast<unsigned long>(off)) < 0) {
        ctf_next_destroy(it);
        return CTF_ERR;
      }
    }
    if (ctf_errno(src_fp) != ECTF_NEXT_END) return conflict(dst_fp, ctf_errno(src_fp));
    result = sou;
    break;
  }

  case CTF_K_ENUM: {
    if (dst_type != CTF_ERR && dst_kind != CTF_K_FORWARD) {
      bool differ = false;
      ctf_next_t *it = nullptr;
      const char *ename;
      int val, dval;
      while ((ename = ctf_enum_next(src_fp, src_type, &it, &val)) != nullptr) {
        if (ctf_enum_value(dst_fp, dst_type, ename, &dval) < 0) {
          ctf_queue_message(dst_fp, 0, ECTF_CONFLICT, "conflict due to enum %s iteration error", ename);
          differ = true;
        } else if (val != dval) {
          ctf_queue_message(dst_fp, 1, ECTF_CONFLICT, "conflict due to enum value change: %i versus %i",
                            val, dval);
          differ = true;
        }
      }
      // The second pass finds enumerators only the destination has. With source A=0, B=1 and
      // destination A=0, B=1, C=2, the first pass sees no difference and this one reports C.
      // Values were compared already, so presence is enough.
      while ((ename = ctf_enum_next(dst_fp, dst_type, &it, &dval)) != nullptr) {
        if (ctf_enum_value(src_fp, src_type, ename, &val) < 0) {
          ctf_queue_message(dst_fp, 0, ECTF_CONFLICT, "conflict due to enum %s iteration error", ename);
          differ = true;
        }
      }
      if (differ) {
        ctf_queue_message(dst_fp, 1, ECTF_CONFLICT,
                          "conflict for enum %s against ID %lx: members differ, see above", name,
                          dst_type);
        return conflict(dst_fp, ECTF_CONFLICT);
      }
      result = dst_type;
      break;
    }
    // Taken before the enum is added, so a rollback removes the enum together with the enumerators
    // it received.
    ctf_snapshot_id_t snap = ctf_snapshot(dst_fp);
    ctf_id_t en = ctf_add_enum(dst_fp, flag, name[0] ? name : nullptr);
    bool failed = en == CTF_ERR;
    ctf_next_t *it = nullptr;
    const char *ename;
    int val;
    while (!failed && (ename = ctf_enum_next(src_fp, src_type, &it, &val)) != nullptr)
      if (ctf_add_enumerator(dst_fp, en, ename, val) < 0) {
        ctf_next_destroy(it);
        failed = true;
      }
    if (failed) {
      // Read before the rollback, which could otherwise replace the error that is to be reported.
      int err = ctf_errno(dst_fp);
      ctf_rollback(dst_fp, snap);
      return conflict(dst_fp, err);
    }
    result = en;
    break;
  }

  case CTF_K_TYPEDEF: {
    ctf_id_t dst_ref = copy_ref(dst_fp, src_fp, tv.ctt_size, proc_tracking_fp);
    if (dst_ref == CTF_ERR) return CTF_ERR;
    result = dst_type != CTF_ERR ? dst_type : ctf_add_typedef(dst_fp, flag, name, dst_ref);
    break;
  }

  default:
    return conflict(dst_fp, ECTF_CORRUPT);
  }

  // A newly added struct or union is already mapped by now; this stores the same pair again.
  if (result != CTF_ERR) ctf_add_type_mapping(src_fp, src_type, dst_fp, result);
  return result;
}

} // namespace

// Both sides are reduced to the dictionary that owns the type and an index in it. A parent's type
// thus gets the same key whether it was reached through the parent or a child, and the pair is
// stored in the table of the dictionary owning the destination type.
void ctf_add_type_mapping(ctf_dict *src_fp, ctf_id_t src_type, ctf_dict *dst_fp,
                          ctf_id_t dst_type) {
  if (LCTF_TYPE_ISPARENT(src_fp, src_type) && src_fp->ctf_parent_dict != nullptr)
    src_fp = src_fp->ctf_parent_dict;
  src_type = LCTF_TYPE_TO_INDEX(src_fp, src_type);
  if (LCTF_TYPE_ISPARENT(dst_fp, dst_type) && dst_fp->ctf_parent_dict != nullptr)
    dst_fp = dst_fp->ctf_parent_dict;
  dst_type = LCTF_TYPE_TO_INDEX(dst_fp, dst_type);
  if (dst_fp->ctf_type_mapping == nullptr) {
    // The table frees its keys. The values are plain numbers and need no destructor.
    dst_fp->ctf_type_mapping =
        ctf_dynhash_create(ctf_hash_type_key, ctf_hash_eq_type_key, free, nullptr);
    if (dst_fp->ctf_type_mapping == nullptr) return;
  }
  auto *key = static_cast<ctf_link_type_key *>(malloc(sizeof(ctf_link_type_key)));
  if (key == nullptr) return;
  key->cltk_fp = src_fp;
  key->cltk_idx = src_type;
  // Once inserted, the key belongs to the table; only after a failed insert is it still ours to
  // free.
  if (ctf_dynhash_insert(dst_fp->ctf_type_mapping, key, as_value(dst_type)) < 0) free(key);
}

// Returns 0 when there is no mapping and then leaves *dst_fp alone. On success *dst_fp is the
// dictionary whose table held the pair. The key must be built exactly as ctf_add_type_mapping
// builds it.
ctf_id_t ctf_type_mapping(ctf_dict *src_fp, ctf_id_t src_type, ctf_dict **dst_fp) {
  ctf_dict *target_fp = *dst_fp;
  if (LCTF_TYPE_ISPARENT(src_fp, src_type) && src_fp->ctf_parent_dict != nullptr)
    src_fp = src_fp->ctf_parent_dict;
  ctf_link_type_key key{src_fp, LCTF_TYPE_TO_INDEX(src_fp, src_type)};
  ctf_id_t dst_type = 0;
  if (target_fp->ctf_type_mapping != nullptr)
    dst_type = reinterpret_cast<uintptr_t>(ctf_dynhash_lookup(target_fp->ctf_type_mapping, &key));
  // The parent is tried second, because mappings to types it owns are kept in its own table.
  if (dst_type == 0 && target_fp->ctf_parent_dict != nullptr &&
      target_fp->ctf_parent_dict->ctf_type_mapping != nullptr) {
    dst_type = reinterpret_cast<uintptr_t>(
        ctf_dynhash_lookup(target_fp->ctf_parent_dict->ctf_type_mapping, &key));
    if (dst_type != 0) target_fp = target_fp->ctf_parent_dict;
  }
  if (dst_type == 0) return 0;
  // The table holds a bare index, so it is turned back into an id for the dictionary it was found
  // in; the last argument says whether that one is a child.
  dst_type = LCTF_INDEX_TO_TYPE(target_fp, dst_type, target_fp->ctf_parent_dict != nullptr);
  *dst_fp = target_fp;
  return dst_type;
}

// Each outermost copy starts here. The set of types in progress lives in the source dictionary, is
// created on first use and is kept for later copies.
ctf_id_t ctf_add_type_toplevel(ctf_dict *dst_fp, ctf_dict *src_fp, ctf_id_t src_type) {
  if (src_fp->ctf_add_processing == nullptr) {
    src_fp->ctf_add_processing =
        ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
    if (src_fp->ctf_add_processing == nullptr) return ctf_set_typed_errno(dst_fp, ENOMEM);
  }
  ctf_id_t id = ctf_add_type_internal(dst_fp, src_fp, src_type, src_fp);
  // Done on failure as well. A leftover mark would make a later copy take the type for one in
  // progress and return its mapping without checking kind and member count.
  ctf_dynhash_empty(src_fp->ctf_add_processing);
  return id;
}

ctf_id_t ctf_add_type(ctf_dict *dst_fp, ctf_dict *src_fp, ctf_id_t src_type) {
  return ctf_add_type_toplevel(dst_fp, src_fp, src_type);
}
