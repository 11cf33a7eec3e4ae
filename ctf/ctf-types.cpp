// Type queries and iteration over an open dictionary.
//
// Types are read through ctf_type_view_get, which finds the record of a
// type ID in the dictionary that owns it (a child's parent-range IDs live in
// its parent) and decodes its fixed part through the version operations;
// types read from the image and types added since look the same through
// it. Walks that follow references (resolution, sizes, alignments, member
// searches, visits) are bounded: a hostile image with reference cycles gets
// error 1007, never unbounded recursion.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf-impl.h"

namespace {

// Views `type` and copies a failure to the caller's dictionary.
bool view(ctf_dict *ofp, ctf_dict **fpp, ctf_id_t type, ctf_type_view *tv) {
  if (ctf_type_view_get(fpp, type, tv) < 0) {
    // ctf_type_view_get may have moved *fpp to the parent, where the error was then set, while
    // callers look at the dictionary they passed in.
    if (*fpp != ofp) ofp->ctf_errcode = (*fpp)->ctf_errcode;
    return false;
  }
  return true;
}

} // namespace

// Upper bound on the types reachable from fp, used by ctf_type_resolve as a step limit. A child
// with 10 types and a parent with 20 give 31. A null dictionary gives 0.
unsigned long ctf_types_bound(const ctf_dict *fp) {
  if (fp == nullptr) return 0;
  unsigned long n = fp->ctf_typemax + 1;
  if (fp->ctf_parent_dict != nullptr) n += fp->ctf_parent_dict->ctf_typemax;
  return n;
}

// Fills tv and moves *fpp to the dictionary that owns the type; names and IDs read from tv must
// then be looked up through *fpp. tv->vlen points into the image or the dynamic type, not to a
// copy. ctt_size keeps the raw third word, which for some kinds is a type ID or a kind, while size
// is the decoded size.
int ctf_type_view_get(ctf_dict **fpp, ctf_id_t type, ctf_type_view *tv) {
  const unsigned char *tp = ctf_lookup_by_id(fpp, type);
  if (tp == nullptr) return -1;
  ctf_dict *fp = *fpp;
  unsigned long idx = LCTF_TYPE_TO_INDEX(fp, type);
  tv->ctt_name = ctf_rd32(tp);
  tv->ctt_info = ctf_rd32(tp + 4);
  tv->ctt_size = ctf_rd32(tp + 8);
  uint32_t kind = LCTF_INFO_KIND(fp, tv->ctt_info), vlen = LCTF_INFO_VLEN(fp, tv->ctt_info);
  if (idx > fp->ctf_static_types) {
    ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(fp, type);
    if (dtd == nullptr) {
      ctf_set_errno(fp, ECTF_BADID);
      return -1;
    }
    // The sentinel says that the size is held in two 32-bit halves instead: high 1 and low 16 give
    // 4294967312.
    tv->size = tv->ctt_size == CTF_LSIZE_SENT
                   ? (uint64_t{dtd->dtd_data.ctt_lsizehi} << 32) | dtd->dtd_data.ctt_lsizelo
                   : tv->ctt_size;
    tv->vlen = dtd->dtd_vlen;
    size_t want = 0;
    // Added structs and unions hold large members whatever their size, so vlen_bytes, which is
    // given the size, is asked only about other kinds.
    if (kind == CTF_K_STRUCT || kind == CTF_K_UNION)
      want = sizeof(ctf_lmember_t) * size_t{vlen};
    else {
      ssize_t vb = fp->ctf_ops->vlen_bytes(fp, kind, tv->size, vlen);
      if (vb < 0) return -1;
      want = size_t(vb);
    }
    // Never claims more bytes than the buffer has, so checks against vbytes hold even if the count
    // in ctt_info is too large.
    tv->vbytes = want < dtd->dtd_vlen_alloc ? want : dtd->dtd_vlen_alloc;
    tv->dynamic = true;
    return 0;
  }
  size_t increment;
  fp->ctf_ops->type_size(fp, tp, &tv->size, &increment);
  ssize_t vb = fp->ctf_ops->vlen_bytes(fp, kind, tv->size, vlen);
  if (vb < 0) return -1;
  tv->vlen = tp + increment;
  tv->vbytes = size_t(vb);
  tv->dynamic = false;
  return 0;
}

// Reads member n as a large member, whichever form it is stored in, so callers handle one layout.
// fp has to be the dictionary that owns the type, as left by ctf_type_view_get. Member n needs n +
// 1 whole records in the data: index 2 needs room for 3.
int ctf_struct_member(ctf_dict *fp, ctf_lmember_t *dst, const ctf_type_view *tv, size_t n) {
  if (!ctf_assert(fp, n < LCTF_INFO_VLEN(fp, tv->ctt_info))) return -1;
  // Added types always hold large members; in an image the struct's size
  // decides.
  if (tv->dynamic || tv->size >= CTF_LSTRUCT_THRESH) {
    if (!ctf_assert(fp, (n + 1) * sizeof(ctf_lmember_t) <= tv->vbytes)) return -1;
    memcpy(dst, tv->vlen + n * sizeof(ctf_lmember_t), sizeof(ctf_lmember_t));
  } else {
    if (!ctf_assert(fp, (n + 1) * sizeof(ctf_member_t) <= tv->vbytes)) return -1;
    ctf_member_t m;
    memcpy(&m, tv->vlen + n * sizeof(ctf_member_t), sizeof(m));
    dst->ctlm_name = m.ctm_name;
    dst->ctlm_offsethi = 0;
    dst->ctlm_type = m.ctm_type;
    dst->ctlm_offsetlo = m.ctm_offset;
  }
  return 0;
}

// Joins the two halves: high 1 and low 8 give 4294967304.
static uint64_t member_offset(const ctf_lmember_t &m) {
  return (uint64_t{m.ctlm_offsethi} << 32) | m.ctlm_offsetlo;
}

int ctf_type_isparent(ctf_dict *fp, ctf_id_t id) {
  return LCTF_TYPE_ISPARENT(fp, id);
}

int ctf_type_ischild(ctf_dict *fp, ctf_id_t id) {
  return LCTF_TYPE_ISCHILD(fp, id);
}

// A child whose parent is not attached gives back the child itself, as does an ID above
// ctf_parent_max.
ctf_dict *ctf_get_dict(ctf_dict *fp, ctf_id_t type) {
  if (fp != nullptr && (fp->ctf_flags & LCTF_CHILD) && type <= fp->ctf_parent_max &&
      fp->ctf_parent_dict != nullptr)
    return fp->ctf_parent_dict;
  return fp;
}

// Follows typedefs, const, volatile and restrict to the first type of another kind, for example
// const to typedef to int. Type 0, or a type of unknown kind at the end, gives
// ECTF_NONREPRESENTABLE. Errors go to the caller's dictionary even after the walk has moved to the
// parent.
ctf_id_t ctf_type_resolve(ctf_dict *fp, ctf_id_t type) {
  ctf_id_t prev = type, otype = type;
  ctf_dict *ofp = fp;
  if (type == 0) return ctf_set_typed_errno(ofp, ECTF_NONREPRESENTABLE);
  unsigned long bound = ctf_types_bound(fp);
  for (unsigned long steps = 0;; steps++) {
    ctf_type_view tv;
    if (!view(ofp, &fp, type, &tv)) return CTF_ERR;
    switch (LCTF_INFO_KIND(fp, tv.ctt_info)) {
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      if (tv.ctt_size == 0) return ctf_set_typed_errno(ofp, ECTF_NONREPRESENTABLE);
      // The first three tests catch short cycles at once. A loop that misses them, such as A to B
      // to C to D and back to B, is ended by the step count.
      if (tv.ctt_size == type || tv.ctt_size == otype || tv.ctt_size == prev || steps > bound) {
        ctf_queue_message(ofp, 0, ECTF_CORRUPT, "type %lx cycle detected", otype);
        return ctf_set_typed_errno(ofp, ECTF_CORRUPT);
      }
      prev = type;
      type = tv.ctt_size;
      break;
    case CTF_K_UNKNOWN:
      return ctf_set_typed_errno(ofp, ECTF_NONREPRESENTABLE);
    default:
      return type;
    }
  }
}

// Removes one slice after resolving. The type under the slice is not resolved again, so a slice of
// a typedef yields the typedef.
ctf_id_t ctf_type_resolve_unsliced(ctf_dict *fp, ctf_id_t type) {
  ctf_id_t resolved = ctf_type_resolve(fp, type);
  if (resolved == CTF_ERR) return CTF_ERR;
  int kind = ctf_type_kind_unsliced(fp, resolved);
  if (kind < 0) return CTF_ERR;
  if (kind == CTF_K_SLICE) return ctf_type_reference(fp, resolved);
  return resolved;
}

int ctf_type_kind_unsliced(ctf_dict *fp, ctf_id_t type) {
  ctf_dict *ofp = fp;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  return int(LCTF_INFO_KIND(fp, tv.ctt_info));
}

// Reports a slice as the kind of the type it refers to. Use ctf_type_kind_unsliced where slices
// must be told apart, as ctf_type_compat does.
int ctf_type_kind(ctf_dict *fp, ctf_id_t type) {
  int kind = ctf_type_kind_unsliced(fp, type);
  if (kind == CTF_K_SLICE) {
    ctf_id_t ref = ctf_type_reference(fp, type);
    if (ref == CTF_ERR) return -1;
    kind = ctf_type_kind_unsliced(fp, ref);
  }
  return kind;
}

int ctf_type_kind_forwarded(ctf_dict *fp, ctf_id_t type) {
  ctf_dict *ofp = fp;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  int kind = int(LCTF_INFO_KIND(fp, tv.ctt_info));
  // A forward keeps the kind it stands for in the size word.
  if (kind == CTF_K_FORWARD) return int(tv.ctt_size);
  return kind;
}

// Takes a single step and does not resolve the result. Slices keep the referenced ID in the first
// word of their variable part, the other kinds in ctt_size. Arrays and functions are not
// references here and give ECTF_NOTREF.
ctf_id_t ctf_type_reference(ctf_dict *fp, ctf_id_t type) {
  ctf_dict *ofp = fp;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return CTF_ERR;
  switch (LCTF_INFO_KIND(fp, tv.ctt_info)) {
  case CTF_K_POINTER:
  case CTF_K_TYPEDEF:
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT:
    return tv.ctt_size;
  case CTF_K_SLICE:
    if (tv.vbytes < sizeof(ctf_slice_t)) return ctf_set_typed_errno(ofp, ECTF_CORRUPT);
    return ctf_rd32(tv.vlen);
  default:
    return ctf_set_typed_errno(ofp, ECTF_NOTREF);
  }
}

// Looks for a pointer to the type as given, then for a pointer to what it resolves to, so asking
// about a typedef of int can find a pointer to int. Failure to resolve is also reported as
// ECTF_NOTYPE.
ctf_id_t ctf_type_pointer(ctf_dict *fp, ctf_id_t type) {
  ctf_dict *ofp = fp;
  auto pointer_in = [](ctf_dict *dfp, ctf_id_t t) -> ctf_id_t {
    // ctf_pointer_to is indexed by the owner's type index, so the owner has to be found first. An
    // entry of 0 means no pointer is known.
    dfp = ctf_get_dict(dfp, t);
    unsigned long idx = LCTF_TYPE_TO_INDEX(dfp, t);
    if (idx < dfp->ctf_pointer_to_len && dfp->ctf_pointer_to[idx] != 0)
      return LCTF_INDEX_TO_TYPE(dfp, dfp->ctf_pointer_to[idx], (dfp->ctf_flags & LCTF_CHILD) != 0);
    return 0;
  };
  if (ctf_lookup_by_id(&fp, type) == nullptr) return CTF_ERR;
  if (ctf_id_t ptr = pointer_in(ofp, type); ptr != 0) return ptr;
  ctf_id_t resolved = ctf_type_resolve(ofp, type);
  if (resolved == CTF_ERR) return ctf_set_typed_errno(ofp, ECTF_NOTYPE);
  if (ctf_id_t ptr = pointer_in(ofp, resolved); ptr != 0) return ptr;
  return ctf_set_typed_errno(ofp, ECTF_NOTYPE);
}

// Resolves first, so a typedef gives the size of its target. Pointers and enums take their size
// from the owner's data model, functions have size 0 and forwards fail with ECTF_INCOMPLETE.
// Stored sizes beyond SSIZE_MAX are reported as SSIZE_MAX, since negative values mean failure.
ssize_t ctf_type_size(ctf_dict *fp, ctf_id_t type) {
  ctf_dict *ofp = fp;
  ctf_walk_guard guard(fp, type);
  if (!guard.ok) return -1;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  switch (LCTF_INFO_KIND(fp, tv.ctt_info)) {
  case CTF_K_POINTER:
    return ssize_t(fp->ctf_data_model->ctd_pointer);
  case CTF_K_FUNCTION:
    return 0;
  case CTF_K_ENUM:
    return ssize_t(fp->ctf_data_model->ctd_int);
  case CTF_K_ARRAY: {
    if (tv.size > 0) return tv.size > uint64_t(SSIZE_MAX) ? ssize_t(SSIZE_MAX) : ssize_t(tv.size);
    ctf_arinfo_t ar;
    if (ctf_array_info(ofp, type, &ar) < 0) return -1;
    ssize_t elem = ctf_type_size(ofp, ar.ctr_contents);
    if (elem < 0) return -1;
    // An array without a stored size is computed: 10 elements of 4 bytes give 40. The 128-bit
    // product cannot wrap, so the test against SSIZE_MAX sees the true value.
    unsigned __int128 total = (unsigned __int128)uint64_t(elem) * ar.ctr_nelems;
    if (total > SSIZE_MAX) return ctf_set_errno(ofp, EOVERFLOW);
    return ssize_t(total);
  }
  case CTF_K_FORWARD:
    return ctf_set_errno(ofp, ECTF_INCOMPLETE);
  default:
    return tv.size > uint64_t(SSIZE_MAX) ? ssize_t(SSIZE_MAX) : ssize_t(tv.size);
  }
}

// An array is aligned like its elements, found by recursion, and kinds without a case of their own
// use their size as alignment.
ssize_t ctf_type_align(ctf_dict *fp, ctf_id_t type) {
  ctf_dict *ofp = fp;
  ctf_walk_guard guard(fp, type);
  if (!guard.ok) return -1;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  uint32_t kind = LCTF_INFO_KIND(fp, tv.ctt_info);
  switch (kind) {
  case CTF_K_POINTER:
  case CTF_K_FUNCTION:
    return ssize_t(fp->ctf_data_model->ctd_pointer);
  case CTF_K_ARRAY: {
    ctf_arinfo_t ar;
    if (ctf_array_info(ofp, type, &ar) < 0) return -1;
    return ctf_type_align(ofp, ar.ctr_contents);
  }
  case CTF_K_STRUCT:
  case CTF_K_UNION: {
    uint32_t vlen = LCTF_INFO_VLEN(fp, tv.ctt_info);
    // A struct takes the alignment of its first member and a union the largest among its members;
    // without members the result is 0.
    size_t n = kind == CTF_K_STRUCT ? (vlen > 0 ? 1 : 0) : vlen;
    ssize_t align = 0;
    for (size_t i = 0; i < n; i++) {
      ctf_lmember_t m;
      if (ctf_struct_member(fp, &m, &tv, i) < 0) {
        ofp->ctf_errcode = fp->ctf_errcode;
        return -1;
      }
      // Member types are IDs of the owning dictionary, so the recursion uses fp, and errors have
      // to be copied back to ofp.
      ssize_t am = ctf_type_align(fp, m.ctlm_type);
      if (am < 0) {
        ofp->ctf_errcode = fp->ctf_errcode;
        return -1;
      }
      if (am > align) align = am;
    }
    return align;
  }
  case CTF_K_ENUM:
    return ssize_t(fp->ctf_data_model->ctd_int);
  case CTF_K_FORWARD:
    return ctf_set_errno(ofp, ECTF_INCOMPLETE);
  default:
    return tv.size > uint64_t(SSIZE_MAX) ? ssize_t(SSIZE_MAX) : ssize_t(tv.size);
  }
}

// Does not resolve the type it is given, so a typedef of int fails with ECTF_NOTINTFP and callers
// resolve first. Integers and floats pack format, offset and bit count into one word; enums report
// a signed format with 0 bits.
int ctf_type_encoding(ctf_dict *fp, ctf_id_t type, ctf_encoding_t *ep) {
  ctf_dict *ofp = fp;
  ctf_walk_guard guard(fp, type);
  if (!guard.ok) return -1;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  switch (LCTF_INFO_KIND(fp, tv.ctt_info)) {
  case CTF_K_INTEGER:
  case CTF_K_FLOAT: {
    if (tv.vbytes < 4) return ctf_set_errno(ofp, ECTF_CORRUPT);
    uint32_t data = ctf_rd32(tv.vlen);
    ep->cte_format = CTF_INT_ENCODING(data);
    ep->cte_offset = CTF_INT_OFFSET(data);
    ep->cte_bits = CTF_INT_BITS(data);
    return 0;
  }
  case CTF_K_ENUM:
    ep->cte_format = CTF_INT_SIGNED;
    ep->cte_offset = 0;
    ep->cte_bits = 0;
    return 0;
  case CTF_K_SLICE: {
    if (tv.vbytes < sizeof(ctf_slice_t)) return ctf_set_errno(ofp, ECTF_CORRUPT);
    ctf_id_t under = ctf_type_resolve(fp, ctf_rd32(tv.vlen));
    if (under == CTF_ERR) {
      ofp->ctf_errcode = fp->ctf_errcode;
      return -1;
    }
    ctf_encoding_t slice_en;
    if (ctf_type_encoding(fp, under, &slice_en) < 0) {
      ofp->ctf_errcode = fp->ctf_errcode;
      return -1;
    }
    // The format comes from the underlying type, the position and width from the slice: a 3-bit
    // slice of a signed int is signed with 3 bits.
    ep->cte_format = slice_en.cte_format;
    ep->cte_offset = ctf_rd16(tv.vlen + 4);
    ep->cte_bits = ctf_rd16(tv.vlen + 6);
    return 0;
  }
  default:
    return ctf_set_errno(ofp, ECTF_NOTINTFP);
  }
}

// Works on the array itself: a typedef of an array gives ECTF_NOTARRAY. The three words are read
// only after checking that the variable part holds them.
int ctf_array_info(ctf_dict *fp, ctf_id_t type, ctf_arinfo_t *arp) {
  ctf_dict *ofp = fp;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  if (LCTF_INFO_KIND(fp, tv.ctt_info) != CTF_K_ARRAY) return ctf_set_errno(ofp, ECTF_NOTARRAY);
  if (tv.vbytes < sizeof(ctf_array_t)) return ctf_set_errno(ofp, ECTF_CORRUPT);
  arp->ctr_contents = ctf_rd32(tv.vlen);
  arp->ctr_index = ctf_rd32(tv.vlen + 4);
  arp->ctr_nelems = ctf_rd32(tv.vlen + 8);
  return 0;
}

int ctf_func_type_info(ctf_dict *fp, ctf_id_t type, ctf_funcinfo_t *fip) {
  ctf_dict *ofp = fp;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  if (LCTF_INFO_KIND(fp, tv.ctt_info) != CTF_K_FUNCTION) return ctf_set_errno(ofp, ECTF_NOTFUNC);
  uint32_t vlen = LCTF_INFO_VLEN(fp, tv.ctt_info);
  if (size_t{vlen} * 4 > tv.vbytes) return ctf_set_errno(ofp, ECTF_CORRUPT);
  fip->ctc_return = tv.ctt_size;
  fip->ctc_argc = vlen;
  fip->ctc_flags = 0;
  // A final argument of type 0 marks a variadic function and is not counted. Stored arguments 5,
  // 7, 0 give ctc_argc 2 with CTF_FUNC_VARARG set.
  if (vlen != 0 && ctf_rd32(tv.vlen + 4 * (vlen - 1)) == 0) {
    fip->ctc_flags |= CTF_FUNC_VARARG;
    fip->ctc_argc--;
  }
  return 0;
}

// Copies at most argc IDs and leaves the rest of argv untouched, so a caller gets the count from
// ctf_func_type_info first. Calling that here also checks that the argument words lie inside the
// variable part.
int ctf_func_type_args(ctf_dict *fp, ctf_id_t type, uint32_t argc, ctf_id_t *argv) {
  ctf_dict *ofp = fp;
  ctf_funcinfo_t f;
  if (ctf_func_type_info(fp, type, &f) < 0) return -1;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  for (uint32_t i = 0; i < argc && i < f.ctc_argc; i++) argv[i] = ctf_rd32(tv.vlen + 4 * i);
  return 0;
}

// Null means the type could not be viewed; a type with no name or an unreadable one gives the
// empty string. The result is not a copy.
const char *ctf_type_name_raw(ctf_dict *fp, ctf_id_t type) {
  ctf_dict *ofp = fp;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return nullptr;
  if (tv.ctt_name == 0) return "";
  const char *s = ctf_strraw(fp, tv.ctt_name);
  return s != nullptr ? s : "";
}

// The caller frees the returned copy.
char *ctf_type_aname_raw(ctf_dict *fp, ctf_id_t type) {
  const char *name = ctf_type_name_raw(fp, type);
  if (name == nullptr) return nullptr;
  char *copy = strdup(name);
  if (copy == nullptr) ctf_set_errno(fp, ENOMEM);
  return copy;
}

// Returns the full name length even when buf is too small, in which case the text is cut and
// ECTF_NAMELEN set. For "int" and len 3, buf gets "in" and the result is 3, which ctf_type_name
// turns into null. With len 0, buf is not touched.
ssize_t ctf_type_lname(ctf_dict *fp, ctf_id_t type, char *buf, size_t len) {
  char *str = ctf_type_aname(fp, type);
  if (str == nullptr) return -1;
  size_t slen = strlen(str);
  if (len > 0) snprintf(buf, len, "%s", str);
  free(str);
  if (slen >= len) ctf_set_errno(fp, ECTF_NAMELEN);
  return ssize_t(slen);
}

char *ctf_type_name(ctf_dict *fp, ctf_id_t type, char *buf, size_t len) {
  ssize_t rv = ctf_type_lname(fp, type, buf, len);
  return (rv >= 0 && size_t(rv) < len) ? buf : nullptr;
}

// Orders types by owner, then by ID. Mapping to the owner first makes a parent type equal when it
// is reached through two children of the same parent. Across dictionaries the order is that of
// their addresses and can differ between runs.
int ctf_type_cmp(ctf_dict *lfp, ctf_id_t ltype, ctf_dict *rfp, ctf_id_t rtype) {
  if (lfp == rfp) return ltype < rtype ? -1 : ltype > rtype ? 1 : 0;
  lfp = ctf_get_dict(lfp, ltype);
  rfp = ctf_get_dict(rfp, rtype);
  if (lfp == rfp) return ltype < rtype ? -1 : ltype > rtype ? 1 : 0;
  return lfp < rfp ? -1 : 1;
}

// Returns 1 or 0; errors count as not compatible. Both sides are resolved, so typedefs and
// qualifiers do not matter. An enum and an integer match outright, whatever their names and sizes.
int ctf_type_compat(ctf_dict *lfp, ctf_id_t ltype, ctf_dict *rfp, ctf_id_t rtype) {
  if (ctf_type_cmp(lfp, ltype, rfp, rtype) == 0) return 1;
  ctf_walk_guard guard(lfp, ltype, rfp);
  if (!guard.ok) return 0;
  ctf_id_t lres = ctf_type_resolve(lfp, ltype), rres = ctf_type_resolve(rfp, rtype);
  if (lres == CTF_ERR || rres == CTF_ERR) return 0;
  // A slice keeps its own kind here: slices, like functions and unknown
  // types, are never compatible with anything but themselves.
  int lkind = ctf_type_kind_unsliced(lfp, lres), rkind = ctf_type_kind_unsliced(rfp, rres);
  if (lkind < 0 || rkind < 0) return 0;
  if ((lkind == CTF_K_ENUM && rkind == CTF_K_INTEGER) ||
      (rkind == CTF_K_ENUM && lkind == CTF_K_INTEGER))
    return 1;
  if (lkind != rkind) return 0;
  const char *lname = ctf_type_name_raw(lfp, lres), *rname = ctf_type_name_raw(rfp, rres);
  bool same_name = lname != nullptr && rname != nullptr && strcmp(lname, rname) == 0;
  ctf_encoding_t le, re;
  ctf_arinfo_t la, ra;
  switch (lkind) {
  case CTF_K_INTEGER:
  case CTF_K_FLOAT:
    return ctf_type_encoding(lfp, lres, &le) == 0 && ctf_type_encoding(rfp, rres, &re) == 0 &&
           memcmp(&le, &re, sizeof(le)) == 0;
  case CTF_K_POINTER: {
    ctf_id_t lr = ctf_type_reference(lfp, lres), rr = ctf_type_reference(rfp, rres);
    return lr != CTF_ERR && rr != CTF_ERR && ctf_type_compat(lfp, lr, rfp, rr);
  }
  case CTF_K_ARRAY:
    return ctf_array_info(lfp, lres, &la) == 0 && ctf_array_info(rfp, rres, &ra) == 0 &&
           la.ctr_nelems == ra.ctr_nelems &&
           ctf_type_compat(lfp, la.ctr_contents, rfp, ra.ctr_contents) &&
           ctf_type_compat(lfp, la.ctr_index, rfp, ra.ctr_index);
  case CTF_K_STRUCT:
  case CTF_K_UNION:
    // Members are not compared, only name and size, which also ends the recursion for a struct
    // that points to itself.
    return same_name && ctf_type_size(lfp, lres) == ctf_type_size(rfp, rres);
  case CTF_K_ENUM:
    return same_name && ctf_type_encoding(lfp, lres, &le) == 0 &&
           ctf_type_encoding(rfp, rres, &re) == 0 && memcmp(&le, &re, sizeof(le)) == 0;
  case CTF_K_FORWARD:
    return same_name;
  default:
    return 0;
  }
}

// For an enum this is the number of enumerators. An unnamed member counts as one, without its own
// members.
int ctf_member_count(ctf_dict *fp, ctf_id_t type) {
  ctf_dict *ofp = fp;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  uint32_t kind = LCTF_INFO_KIND(fp, tv.ctt_info);
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_ENUM)
    return ctf_set_errno(ofp, ECTF_NOTSUE);
  return int(LCTF_INFO_VLEN(fp, tv.ctt_info));
}

// Searches in stored order and goes into unnamed structs and unions as it meets them. On the way,
// a nested search that merely lacks the name does not stop the outer one, while corruption does.
int ctf_member_info(ctf_dict *fp, ctf_id_t type, const char *name, ctf_membinfo_t *mip) {
  ctf_dict *ofp = fp;
  ctf_walk_guard guard(fp, type);
  if (!guard.ok) return -1;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  ctf_type_view tv;
  if (!view(ofp, &fp, type, &tv)) return -1;
  uint32_t kind = LCTF_INFO_KIND(fp, tv.ctt_info);
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION) return ctf_set_errno(ofp, ECTF_NOTSOU);
  uint32_t vlen = LCTF_INFO_VLEN(fp, tv.ctt_info);
  for (uint32_t i = 0; i < vlen; i++) {
    ctf_lmember_t m;
    if (ctf_struct_member(fp, &m, &tv, i) < 0) {
      ofp->ctf_errcode = fp->ctf_errcode;
      return -1;
    }
    const char *membname = ctf_strptr(fp, m.ctlm_name);
    if (membname[0] == '\0' || m.ctlm_name == 0) {
      int mkind = ctf_type_kind(fp, m.ctlm_type);
      if ((mkind == CTF_K_STRUCT || mkind == CTF_K_UNION) &&
          ctf_member_info(fp, m.ctlm_type, name, mip) == 0) {
        // Each level adds its own offset on the way back: a member at 32 in an unnamed struct at
        // 64 is reported at 96.
        mip->ctm_offset += member_offset(m);
        return 0;
      }
      if (fp->ctf_errcode == ECTF_CORRUPT) {
        ofp->ctf_errcode = ECTF_CORRUPT;
        return -1;
      }
    }
    if (strcmp(membname, name) == 0) {
      mip->ctm_type = m.ctlm_type;
      mip->ctm_offset = member_offset(m);
      return 0;
    }
  }
  return ctf_set_errno(ofp, ECTF_NOMEMBNAM);
}

// Returns one member's offset per call, or -1. Start with *it null; it is freed and reset at the
// end, reported as ECTF_NEXT_END, and on errors met while reading. With CTF_MN_RECURSE an unnamed
// struct or union is returned itself first, and the following calls return its members. A caller
// that stops early must free the iterator with ctf_next_destroy.
ssize_t ctf_member_next(ctf_dict *fp, ctf_id_t type, ctf_next_t **it, const char **name,
                        ctf_id_t *membtype, int flags) {
  const void *self = reinterpret_cast<const void *>(ctf_member_next);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    ctf_dict *tfp = fp;
    if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
    ctf_type_view tv;
    if (!view(fp, &tfp, type, &tv)) return -1;
    uint32_t kind = LCTF_INFO_KIND(tfp, tv.ctt_info);
    if (kind != CTF_K_STRUCT && kind != CTF_K_UNION) return ctf_set_errno(fp, ECTF_NOTSOU);
    if ((i = ctf_next_create()) == nullptr) return ctf_set_errno(fp, ENOMEM);
    i->ctn_iter_fun = self;
    i->ctn_obj = fp;
    i->ctn_type = type;
    i->ctn_n = 0;
    i->ctn_size = LCTF_INFO_VLEN(tfp, tv.ctt_info);
    *it = i;
  }
  // An iterator that belongs to another function or dictionary is refused and left as it is, since
  // it serves a different walk.
  if (i->ctn_iter_fun != self) return ctf_set_errno(fp, ECTF_NEXT_WRONGFUN);
  if (i->ctn_obj != fp) return ctf_set_errno(fp, ECTF_NEXT_WRONGFP);

  for (;;) {
    // A nested iteration over an anonymous member's own members.
    if (i->ctn_pending != 0 || i->ctn_next != nullptr) {
      // Each level of nesting is one more call of this function.
      ctf_walk_guard guard(fp, i->ctn_type);
      if (!guard.ok) {
        ctf_next_destroy(i);
        *it = nullptr;
        return -1;
      }
      // ctn_pending is the type to start on and ctn_next the iterator running over it. After the
      // first nested call ctn_pending is 0, which does not matter because the nested iterator
      // remembers its own type.
      ctf_id_t nested = i->ctn_pending;
      i->ctn_pending = 0;
      ssize_t off = ctf_member_next(fp, nested, &i->ctn_next, name, membtype, flags);
      if (off >= 0) {
        // ctn_increment is the unnamed member's offset: 64 plus a nested 32 gives 96. A sum past
        // SSIZE_MAX would turn into a negative result and read as an error, so it is reported as
        // corrupt.
        uint64_t sum = uint64_t(off) + i->ctn_increment;
        if (sum > uint64_t(SSIZE_MAX) || sum < uint64_t(off)) {
          ctf_next_destroy(i);
          *it = nullptr;
          return ctf_set_errno(fp, ECTF_CORRUPT);
        }
        return ssize_t(sum);
      }
      if (fp->ctf_errcode != ECTF_NEXT_END) {
        ctf_next_destroy(i);
        *it = nullptr;
        return -1;
      }
      i->ctn_next = nullptr;
    }
    if (i->ctn_n >= i->ctn_size) {
      ctf_next_destroy(i);
      *it = nullptr;
      return ctf_set_errno(fp, ECTF_NEXT_END);
    }
    ctf_dict *tfp = fp;
    ctf_type_view tv;
    ctf_lmember_t m;
    if (!view(fp, &tfp, i->ctn_type, &tv) || ctf_struct_member(tfp, &m, &tv, i->ctn_n) < 0) {
      if (tfp != fp) fp->ctf_errcode = tfp->ctf_errcode;
      ctf_next_destroy(i);
      *it = nullptr;
      return -1;
    }
    i->ctn_n++;
    const char *membname = m.ctlm_name != 0 ? ctf_strptr(tfp, m.ctlm_name) : "";
    if (name != nullptr) *name = membname;
    if (membtype != nullptr) *membtype = m.ctlm_type;
    if ((flags & CTF_MN_RECURSE) && membname[0] == '\0') {
      int mkind = ctf_type_kind(fp, m.ctlm_type);
      if (mkind == CTF_K_STRUCT || mkind == CTF_K_UNION) {
        i->ctn_pending = m.ctlm_type;
        i->ctn_increment = member_offset(m);
      }
      // Clears an error that ctf_type_kind may have left, because this member is still returned
      // normally.
      fp->ctf_errcode = 0;
    }
    if (member_offset(m) > uint64_t(SSIZE_MAX)) {
      ctf_next_destroy(i);
      *it = nullptr;
      return ctf_set_errno(fp, ECTF_CORRUPT);
    }
    return ssize_t(member_offset(m));
  }
}

// Calls func for each member, without entering unnamed ones. A nonzero result from func stops the
// walk and is returned as it is, and the unfinished iterator then has to be freed here.
int ctf_member_iter(ctf_dict *fp, ctf_id_t type, ctf_member_f func, void *arg) {
  ctf_next_t *it = nullptr;
  const char *name;
  ctf_id_t membtype;
  ssize_t offset;
  while ((offset = ctf_member_next(fp, type, &it, &name, &membtype, 0)) >= 0) {
    int rc = func(name, membtype, static_cast<unsigned long>(offset), arg);
    if (rc != 0) {
      ctf_next_destroy(it);
      return rc;
    }
  }
  return ctf_errno(fp) == ECTF_NEXT_END ? 0 : -1;
}

// Follows the same iterator rules as ctf_member_next. An unreadable name comes back as "(?)"
// through ctf_strptr, so null can only mean the end or an error, and the error code tells which.
const char *ctf_enum_next(ctf_dict *fp, ctf_id_t type, ctf_next_t **it, int *val) {
  const void *self = reinterpret_cast<const void *>(ctf_enum_next);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    ctf_dict *tfp = fp;
    if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return nullptr;
    ctf_type_view tv;
    if (!view(fp, &tfp, type, &tv)) return nullptr;
    if (LCTF_INFO_KIND(tfp, tv.ctt_info) != CTF_K_ENUM) {
      ctf_set_errno(fp, ECTF_NOTENUM);
      return nullptr;
    }
    if ((i = ctf_next_create()) == nullptr) {
      ctf_set_errno(fp, ENOMEM);
      return nullptr;
    }
    i->ctn_iter_fun = self;
    i->ctn_obj = fp;
    i->ctn_type = type;
    i->ctn_n = 0;
    i->ctn_size = LCTF_INFO_VLEN(tfp, tv.ctt_info);
    *it = i;
  }
  if (i->ctn_iter_fun != self) {
    ctf_set_errno(fp, ECTF_NEXT_WRONGFUN);
    return nullptr;
  }
  if (i->ctn_obj != fp) {
    ctf_set_errno(fp, ECTF_NEXT_WRONGFP);
    return nullptr;
  }
  ctf_dict *tfp = fp;
  ctf_type_view tv;
  // Three cases stop here: the end, a type that cannot be viewed, and a record that would pass the
  // end of the variable part.
  if (i->ctn_n >= i->ctn_size || !view(fp, &tfp, i->ctn_type, &tv) ||
      (i->ctn_n + 1) * sizeof(ctf_enum_t) > tv.vbytes) {
    bool end = i->ctn_n >= i->ctn_size;
    ctf_next_destroy(i);
    *it = nullptr;
    ctf_set_errno(fp, end ? ECTF_NEXT_END : (fp->ctf_errcode ? fp->ctf_errcode : ECTF_CORRUPT));
    return nullptr;
  }
  ctf_enum_t en;
  memcpy(&en, tv.vlen + i->ctn_n * sizeof(ctf_enum_t), sizeof(en));
  i->ctn_n++;
  if (val != nullptr) *val = en.cte_value;
  return ctf_strptr(tfp, en.cte_name);
}

int ctf_enum_iter(ctf_dict *fp, ctf_id_t type, ctf_enum_f func, void *arg) {
  ctf_next_t *it = nullptr;
  const char *name;
  int val;
  while ((name = ctf_enum_next(fp, type, &it, &val)) != nullptr) {
    int rc = func(name, val, arg);
    if (rc != 0) {
      ctf_next_destroy(it);
      return rc;
    }
  }
  return ctf_errno(fp) == ECTF_NEXT_END ? 0 : -1;
}

// With several enumerators of the same value, the first one stored is returned. Running out of
// enumerators becomes ECTF_NOENUMNAM, while other errors are kept.
const char *ctf_enum_name(ctf_dict *fp, ctf_id_t type, int value) {
  ctf_next_t *it = nullptr;
  const char *name;
  int val;
  while ((name = ctf_enum_next(fp, type, &it, &val)) != nullptr)
    if (val == value) {
      ctf_next_destroy(it);
      return name;
    }
  if (ctf_errno(fp) == ECTF_NEXT_END) ctf_set_errno(fp, ECTF_NOENUMNAM);
  return nullptr;
}

int ctf_enum_value(ctf_dict *fp, ctf_id_t type, const char *name, int *valp) {
  ctf_next_t *it = nullptr;
  const char *ename;
  int val;
  while ((ename = ctf_enum_next(fp, type, &it, &val)) != nullptr)
    if (strcmp(ename, name) == 0) {
      ctf_next_destroy(it);
      if (valp != nullptr) *valp = val;
      return 0;
    }
  if (ctf_errno(fp) == ECTF_NEXT_END) ctf_set_errno(fp, ECTF_NOENUMNAM);
  return -1;
}

// Walks fp's own types only; a child does not list its parent's. Types without the root flag are
// skipped unless want_hidden is set. ctf_typemax is read on each call, so types added during the
// walk are visited too.
ctf_id_t ctf_type_next(ctf_dict *fp, ctf_next_t **it, int *flag, int want_hidden) {
  const void *self = reinterpret_cast<const void *>(ctf_type_next);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    if ((i = ctf_next_create()) == nullptr) return ctf_set_typed_errno(fp, ENOMEM);
    i->ctn_iter_fun = self;
    i->ctn_obj = fp;
    // Indexes start at 1, since ID 0 stands for no type.
    i->ctn_n = 1;
    *it = i;
  }
  if (i->ctn_iter_fun != self) return ctf_set_typed_errno(fp, ECTF_NEXT_WRONGFUN);
  if (i->ctn_obj != fp) return ctf_set_typed_errno(fp, ECTF_NEXT_WRONGFP);
  const bool child = (fp->ctf_flags & LCTF_CHILD) != 0;
  while (i->ctn_n <= fp->ctf_typemax) {
    ctf_id_t type = LCTF_INDEX_TO_TYPE(fp, i->ctn_n, child);
    i->ctn_n++;
    ctf_dict *tfp = fp;
    ctf_type_view tv;
    if (!view(fp, &tfp, type, &tv)) continue; // a gap left by a failed addition
    int root = int(LCTF_INFO_ISROOT(fp, tv.ctt_info));
    if (!want_hidden && !root) continue;
    if (flag != nullptr) *flag = root;
    return type;
  }
  ctf_next_destroy(i);
  *it = nullptr;
  return ctf_set_typed_errno(fp, ECTF_NEXT_END);
}

int ctf_type_iter(ctf_dict *fp, ctf_type_f func, void *arg) {
  ctf_next_t *it = nullptr;
  ctf_id_t type;
  while ((type = ctf_type_next(fp, &it, nullptr, 0)) != CTF_ERR) {
    int rc = func(type, arg);
    if (rc != 0) {
      ctf_next_destroy(it);
      return rc;
    }
  }
  return ctf_errno(fp) == ECTF_NEXT_END ? 0 : -1;
}

int ctf_type_iter_all(ctf_dict *fp, ctf_type_all_f func, void *arg) {
  ctf_next_t *it = nullptr;
  ctf_id_t type;
  int flag = 0;
  while ((type = ctf_type_next(fp, &it, &flag, 1)) != CTF_ERR) {
    int rc = func(type, flag, arg);
    if (rc != 0) {
      ctf_next_destroy(it);
      return rc;
    }
  }
  return ctf_errno(fp) == ECTF_NEXT_END ? 0 : -1;
}

// Gives the variables of the image first, then those in ctf_dyn_vars. A child without its parent
// attached is refused with ECTF_NOPARENT before the iterator is looked at.
ctf_id_t ctf_variable_next(ctf_dict *fp, ctf_next_t **it, const char **name) {
  const void *self = reinterpret_cast<const void *>(ctf_variable_next);
  if ((fp->ctf_flags & LCTF_CHILD) && fp->ctf_parent_dict == nullptr)
    return ctf_set_typed_errno(fp, ECTF_NOPARENT);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    if ((i = ctf_next_create()) == nullptr) return ctf_set_typed_errno(fp, ENOMEM);
    i->ctn_iter_fun = self;
    i->ctn_obj = fp;
    i->ctn_n = 0;
    // The list head is taken at the first call, before the static variables are walked; a list
    // that is empty at that time stays empty for this walk.
    i->ctn_cursor = ctf_list_first<void>(&fp->ctf_dyn_vars);
    *it = i;
  }
  if (i->ctn_iter_fun != self) return ctf_set_typed_errno(fp, ECTF_NEXT_WRONGFUN);
  if (i->ctn_obj != fp) return ctf_set_typed_errno(fp, ECTF_NEXT_WRONGFP);
  if (i->ctn_n < fp->ctf_static_nvars) {
    ctf_variable_t v;
    memcpy(&v, reinterpret_cast<const unsigned char *>(fp->ctf_static_vars) +
                   i->ctn_n * sizeof(ctf_variable_t),
           sizeof(v));
    i->ctn_n++;
    if (name != nullptr) *name = ctf_strptr(fp, v.ctv_name);
    return v.ctv_type;
  }
  auto *dvd = static_cast<ctf_dyn_var_t *>(i->ctn_cursor);
  if (dvd == nullptr) {
    ctf_next_destroy(i);
    *it = nullptr;
    return ctf_set_typed_errno(fp, ECTF_NEXT_END);
  }
  i->ctn_cursor = ctf_list_next(dvd);
  if (name != nullptr) *name = dvd->dvd_name;
  return dvd->dvd_type;
}

int ctf_variable_iter(ctf_dict *fp, ctf_variable_f func, void *arg) {
  ctf_next_t *it = nullptr;
  ctf_id_t type;
  const char *name;
  while ((type = ctf_variable_next(fp, &it, &name)) != CTF_ERR) {
    int rc = func(name, type, arg);
    if (rc != 0) {
      ctf_next_destroy(it);
      return rc;
    }
  }
  return ctf_errno(fp) == ECTF_NEXT_END ? 0 : -1;
}

namespace {

// Visits the type, then the members of a struct or union depth first, with offsets from the
// outermost type: a member at 32 inside a struct member at 64 is reported at 96, depth 2. func
// gets the unresolved ID. Pointers and arrays are not followed. A nonzero result from func ends
// the walk and is returned.
int ctf_type_rvisit(ctf_dict *fp, ctf_id_t type, ctf_visit_f func, void *arg, const char *name,
                    unsigned long offset, int depth) {
  ctf_walk_guard guard(fp, type);
  if (!guard.ok) return -1;
  ctf_id_t otype = type;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) {
    // A type that cannot be represented is still shown to func, but there are no members to go
    // into.
    if (ctf_errno(fp) != ECTF_NONREPRESENTABLE) return -1;
    return func(name, otype, offset, depth, arg);
  }
  int rc = func(name, otype, offset, depth, arg);
  if (rc != 0) return rc;
  int kind = ctf_type_kind(fp, type);
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION) return 0;
  ctf_dict *tfp = fp;
  ctf_type_view tv;
  if (!view(fp, &tfp, type, &tv)) return -1;
  uint32_t vlen = LCTF_INFO_VLEN(tfp, tv.ctt_info);
  for (uint32_t i = 0; i < vlen; i++) {
    ctf_lmember_t m;
    if (ctf_struct_member(tfp, &m, &tv, i) < 0) {
      fp->ctf_errcode = tfp->ctf_errcode;
      return -1;
    }
    rc = ctf_type_rvisit(tfp, m.ctlm_type, func, arg, ctf_strptr(tfp, m.ctlm_name),
                         offset + static_cast<unsigned long>(member_offset(m)), depth + 1);
    if (rc != 0) {
      if (tfp != fp) fp->ctf_errcode = tfp->ctf_errcode;
      return rc;
    }
  }
  return 0;
}

} // namespace

int ctf_type_visit(ctf_dict *fp, ctf_id_t type, ctf_visit_f func, void *arg) {
  return ctf_type_rvisit(fp, type, func, arg, "", 0, 0);
}

// C keeps struct, union and enum tags apart from ordinary names, so the kind has to pick the table
// to search.
ctf_id_t ctf_lookup_by_rawname(ctf_dict *fp, int kind, const char *name) {
  return ctf_dynhash_lookup_type(ctf_name_table(fp, kind), name);
}
