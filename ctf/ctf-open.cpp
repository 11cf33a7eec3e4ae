// Opening CTF dictionaries.
//
// ctf_bufopen checks an image's header, inflates a compressed body, turns a
// foreign-endian image into host order and a version-1 image into version-2
// type records, then indexes the types: the offset of every record, the
// pointer-to table, and the name tables of the four namespaces (structs,
// unions, enums, and everything else including enumerator names). With an
// ELF symbol table it also maps each symbol to its entry in the
// symbol-type sections. The image is hostile input: every record must end
// before the string section, every offset and count is checked, and a bad
// image is refused with 1007 before any type is indexed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "ctf/ctf-impl.h"
#include "utility/hashtab.h"

namespace {

// Copies through memcpy because the word may lie at any alignment inside the image. Swapping is
// its own inverse, so the same helper serves both reading and writing foreign order.
inline void flip32(unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}
inline void flip16(unsigned char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  v = __builtin_bswap16(v);
  memcpy(p, &v, 2);
}

// Version-dependent record decoding.

uint32_t get_kind_v1(uint32_t info) {
  return CTF_V1_INFO_KIND(info);
}
uint32_t get_root_v1(uint32_t info) {
  return CTF_V1_INFO_ISROOT(info);
}
uint32_t get_vlen_v1(uint32_t info) {
  return CTF_V1_INFO_VLEN(info);
}
uint32_t get_kind_v2(uint32_t info) {
  return CTF_V2_INFO_KIND(info);
}
uint32_t get_root_v2(uint32_t info) {
  return CTF_V2_INFO_ISROOT(info);
}
uint32_t get_vlen_v2(uint32_t info) {
  return CTF_V2_INFO_VLEN(info);
}

// Splits a version-1 record's fixed part into its size and its own length. The 16-bit word at byte
// 6 holds the size unless it is the sentinel; then the 64-bit size follows as a high word at byte
// 8 and a low word at byte 12. For kinds that refer to another type, the value delivered as the
// size is really the type ID.
void get_ctt_size_v1(const ctf_dict *, const unsigned char *tp, uint64_t *sizep,
                     size_t *incrementp) {
  uint16_t size = ctf_rd16(tp + 6);
  if (size == CTF_LSIZE_SENT_V1) {
    *sizep = (uint64_t{ctf_rd32(tp + 8)} << 32) + ctf_rd32(tp + 12);
    *incrementp = sizeof(ctf_type_v1_t);
  } else {
    *sizep = size;
    *incrementp = sizeof(ctf_stype_v1_t);
  }
}

// Same contract as the version-1 reader, but info and size are 32 bits wide, so the size word sits
// at byte 8 and the sentinel moves the 64-bit size to bytes 12 and 16. The increment tells callers
// where the variable-length data starts.
void get_ctt_size_v2(const ctf_dict *, const unsigned char *tp, uint64_t *sizep,
                     size_t *incrementp) {
  uint32_t size = ctf_rd32(tp + 8);
  if (size == CTF_LSIZE_SENT) {
    *sizep = (uint64_t{ctf_rd32(tp + 12)} << 32) + ctf_rd32(tp + 16);
    *incrementp = sizeof(ctf_type_t);
  } else {
    *sizep = size;
    *incrementp = sizeof(ctf_stype_t);
  }
}

// Reports an unknown kind and returns -1, which get_vbytes passes on as its own failure value. The
// dictionary may be null (ctf_flip_sections allows that), so the error code is set only when there
// is one, while the message is queued either way.
ssize_t bad_kind(ctf_dict *fp, unsigned long kind) {
  if (fp != nullptr) ctf_set_errno(fp, ECTF_CORRUPT);
  ctf_queue_message(fp, 0, ECTF_CORRUPT, "detected invalid CTF kind: %lx", kind);
  return -1;
}

// Variable-length bytes of a record; version 1 has 16-bit type IDs and
// array fields, and a lower threshold for large members.
template <bool v1> ssize_t get_vbytes(ctf_dict *fp, unsigned long kind, uint64_t size, size_t vlen) {
  switch (kind) {
  case CTF_K_INTEGER:
  case CTF_K_FLOAT:
    return 4;
  case CTF_K_SLICE:
    return sizeof(ctf_slice_t);
  case CTF_K_ARRAY:
    return v1 ? sizeof(ctf_array_v1_t) : sizeof(ctf_array_t);
  case CTF_K_FUNCTION:
    // Argument lists are padded to an even count: three arguments take 2 * 4 = 8 bytes in version
    // 1 and 4 * 4 = 16 bytes in version 2. Leaving out the pad would put the next record at the
    // wrong offset.
    return ssize_t((v1 ? 2 : 4) * (vlen + (vlen & 1)));
  case CTF_K_STRUCT:
  case CTF_K_UNION:
    // The size of the whole struct or union, not any one member's offset, picks the member layout.
    // All code that walks members has to use the same threshold as this, or its stride will not
    // match the length computed here.
    if (size < (v1 ? CTF_LSTRUCT_THRESH_V1 : CTF_LSTRUCT_THRESH))
      return ssize_t((v1 ? sizeof(ctf_member_v1_t) : sizeof(ctf_member_t)) * vlen);
    return ssize_t((v1 ? sizeof(ctf_lmember_v1_t) : sizeof(ctf_lmember_t)) * vlen);
  case CTF_K_ENUM:
    return ssize_t(sizeof(ctf_enum_t) * vlen);
  case CTF_K_FORWARD:
  case CTF_K_UNKNOWN:
  case CTF_K_POINTER:
  case CTF_K_TYPEDEF:
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT:
    return 0;
  default:
    return bad_kind(fp, kind);
  }
}

ssize_t get_vbytes_v1(ctf_dict *fp, unsigned long kind, uint64_t size, size_t vlen) {
  return get_vbytes<true>(fp, kind, size, vlen);
}

ssize_t get_vbytes_v2(ctf_dict *fp, unsigned long kind, uint64_t size, size_t vlen) {
  return get_vbytes<false>(fp, kind, size, vlen);
}

constexpr ctf_version_ops v1_ops{get_kind_v1, get_root_v1, get_vlen_v1, get_ctt_size_v1,
                                 get_vbytes_v1};
constexpr ctf_version_ops v2_ops{get_kind_v2, get_root_v2, get_vlen_v2, get_ctt_size_v2,
                                 get_vbytes_v2};

// The version-4 image a new writable dictionary starts from.
const unsigned char empty_image[sizeof(ctf_header_t)] = {
    uint8_t(CTF_MAGIC & 0xff), uint8_t(CTF_MAGIC >> 8), CTF_VERSION, 0};

// Stands in for a missing section name. free_section_name recognises it by address, so it must
// stay one single object and must never be passed to free.
char shared_empty_name[] = "";

} // namespace

// Indexed directly by format version. Slot 0 holds null pointers because versions start at 1, and
// versions 2 to 4 share one set of decoders. ctf_bufopen checks the version range before it
// indexes here.
const ctf_version_ops ctf_version_ops_table[5] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr}, v1_ops, v2_ops, v2_ops, v2_ops};

// Dictionaries hold pointers into this array, and parent_attach compares data models by pointer,
// so a model must come from here and not from a copy. ctf_bufopen also picks by position: 0 is
// ILP32 and 1 is LP64.
const ctf_model_t ctf_models[2] = {
    {"ILP32", CTF_MODEL_ILP32, 4, 1, 2, 4, 4},
    {"LP64", CTF_MODEL_LP64, 8, 1, 2, 4, 8},
};

// ---------------------------------------------------------------------------
// Byte order and old headers

void ctf_widen_header(unsigned char *hdr) {
  // Works on raw bytes in either byte order, since fields are merely moved, never interpreted;
  // ctf_bufopen relies on that and swaps afterwards. The old header is copied out first because
  // the wider one overwrites the same buffer, which must have room for a full ctf_header_t.
  ctf_header_v2_t old;
  memcpy(&old, hdr, sizeof(old));
  ctf_header_t h{};
  h.cth_preamble = old.cth_preamble;
  h.cth_parlabel = old.cth_parlabel;
  h.cth_parname = old.cth_parname;
  h.cth_cuname = 0;
  h.cth_lbloff = old.cth_lbloff;
  h.cth_objtoff = old.cth_objtoff;
  h.cth_funcoff = old.cth_funcoff;
  // The old header has no index sections. Pointing both index offsets at the variable section
  // gives them zero length, and it also keeps the length of the function section computable as
  // index offset minus function offset.
  h.cth_objtidxoff = old.cth_varoff;
  h.cth_funcidxoff = old.cth_varoff;
  h.cth_varoff = old.cth_varoff;
  h.cth_typeoff = old.cth_typeoff;
  h.cth_stroff = old.cth_stroff;
  h.cth_strlen = old.cth_strlen;
  memcpy(hdr, &h, sizeof(h));
}

// Swaps the magic and the 32-bit fields; the version and flags are single bytes and need no
// change. A header field added to ctf_header_t must be added to this list too, or foreign images
// will deliver it unswapped.
void ctf_flip_header(ctf_header_t *cth) {
  cth->cth_preamble.ctp_magic = __builtin_bswap16(cth->cth_preamble.ctp_magic);
  for (uint32_t *f : {&cth->cth_parlabel, &cth->cth_parname, &cth->cth_cuname, &cth->cth_lbloff,
                      &cth->cth_objtoff, &cth->cth_funcoff, &cth->cth_objtidxoff,
                      &cth->cth_funcidxoff, &cth->cth_varoff, &cth->cth_typeoff,
                      &cth->cth_stroff, &cth->cth_strlen})
    *f = __builtin_bswap32(*f);
}

namespace {

// Swaps whole words only; a tail of one to three bytes is left alone.
void flip_words(unsigned char *start, size_t len) {
  for (size_t i = 0; i + 4 <= len; i += 4) flip32(start + i);
}

// Swaps a type section of version-2..4 records. Reading from foreign order,
// the fixed part is swapped before it is decoded; writing to foreign order,
// after.
int flip_types(ctf_dict *fp, unsigned char *t, size_t len, int to_foreign) {
  size_t off = 0;
  while (off < len) {
    // The record's variables live in the braces below so that a jump to the corrupt label leaves
    // their scope, as C++ does not allow a goto to enter the scope of an initialised variable.
    if (len - off < sizeof(ctf_stype_t)) goto corrupt;
    {
      unsigned char *tp = t + off;
      // Kind, vlen and size must be decoded in host order. When writing to foreign order the
      // record is still readable here, so these values are taken before any swap; when reading,
      // they are fetched again once the three words have been swapped.
      uint32_t info = ctf_rd32(tp + 4), size_word = ctf_rd32(tp + 8);
      if (!to_foreign) {
        flip32(tp);
        flip32(tp + 4);
        flip32(tp + 8);
        info = ctf_rd32(tp + 4);
        size_word = ctf_rd32(tp + 8);
      }
      uint32_t kind = CTF_V2_INFO_KIND(info), vlen = CTF_V2_INFO_VLEN(info);
      uint64_t size = size_word;
      size_t fixed = sizeof(ctf_stype_t);
      if (size_word == CTF_LSIZE_SENT) {
        if (len - off < sizeof(ctf_type_t)) goto corrupt;
        if (!to_foreign) {
          flip32(tp + 12);
          flip32(tp + 16);
        }
        // Same rule for the 64-bit size: it is read after the swap on the way in and before it on
        // the way out. The length check above comes first, since these two words lie beyond the
        // short form of the record.
        size = (uint64_t{ctf_rd32(tp + 12)} << 32) | ctf_rd32(tp + 16);
        if (to_foreign) {
          flip32(tp + 12);
          flip32(tp + 16);
        }
        fixed = sizeof(ctf_type_t);
      }
      if (to_foreign) {
        flip32(tp);
        flip32(tp + 4);
        flip32(tp + 8);
      }
      if (kind > CTF_K_MAX) {
        ctf_queue_message(fp, 0, ECTF_CORRUPT, "detected invalid CTF kind: %x", kind);
        ctf_queue_message(fp, 0, ECTF_CORRUPT, "unhandled CTF kind in endianness conversion: %x",
                          kind);
        return ECTF_CORRUPT;
      }
      ssize_t vbytes = get_vbytes_v2(fp, kind, size, vlen);
      if (vbytes < 0) return ECTF_CORRUPT;
      // The subtraction cannot wrap, because the checks above have shown that the fixed part fits
      // in what is left of the section. Comparing against the remainder also avoids overflow in a
      // sum such as off + fixed + vbytes.
      if (size_t(vbytes) > len - off - fixed) goto corrupt;
      unsigned char *v = tp + fixed;
      switch (kind) {
      case CTF_K_SLICE:
        flip32(v);
        flip16(v + 4);
        flip16(v + 6);
        break;
      case CTF_K_FUNCTION:
        flip_words(v, 4 * size_t{vlen}); // the pad word is left as it is
        break;
      // Integers, floats, arrays, struct and union members and enumerators consist purely of
      // 32-bit words in this format, so they need no case of their own. Kinds without trailing
      // data arrive with zero bytes.
      default:
        flip_words(v, size_t(vbytes));
        break;
      }
      off += fixed + size_t(vbytes);
    }
  }
  return 0;
corrupt:
  ctf_queue_message(fp, 0, ECTF_CORRUPT, "type record at offset %zu overruns the type section",
                    off);
  return ECTF_CORRUPT;
}

// The same for version-1 records, which have 16-bit fields.
int flip_types_v1(ctf_dict *fp, unsigned char *t, size_t len) {
  // This walk goes one way only, from foreign to host order, so each field can be swapped before
  // it is decoded. Upgraded dictionaries no longer have version-1 records, which is why no
  // opposite direction exists.
  size_t off = 0;
  while (off < len) {
    if (len - off < sizeof(ctf_stype_v1_t)) goto corrupt;
    {
      unsigned char *tp = t + off;
      flip32(tp);
      flip16(tp + 4);
      flip16(tp + 6);
      uint32_t info = ctf_rd16(tp + 4), kind = CTF_V1_INFO_KIND(info), vlen = CTF_V1_INFO_VLEN(info);
      uint64_t size = ctf_rd16(tp + 6);
      size_t fixed = sizeof(ctf_stype_v1_t);
      if (size == CTF_LSIZE_SENT_V1) {
        if (len - off < sizeof(ctf_type_v1_t)) goto corrupt;
        flip32(tp + 8);
        flip32(tp + 12);
        size = (uint64_t{ctf_rd32(tp + 8)} << 32) | ctf_rd32(tp + 12);
        fixed = sizeof(ctf_type_v1_t);
      }
      ssize_t vbytes = get_vbytes_v1(fp, kind, size, vlen);
      if (vbytes < 0) return ECTF_CORRUPT;
      if (size_t(vbytes) > len - off - fixed) goto corrupt;
      unsigned char *v = tp + fixed;
      switch (kind) {
      case CTF_K_INTEGER:
      case CTF_K_FLOAT:
        flip32(v);
        break;
      case CTF_K_ARRAY:
        flip16(v);
        flip16(v + 2);
        flip32(v + 4);
        break;
      case CTF_K_FUNCTION:
        // Only the real arguments are swapped. For an odd count the 2-byte pad keeps its bytes,
        // but it is still counted in vbytes when the walk moves on.
        for (uint32_t i = 0; i < vlen; i++) flip16(v + 2 * i);
        break;
      case CTF_K_STRUCT:
      case CTF_K_UNION:
        for (uint32_t i = 0; i < vlen; i++) {
          // Both member forms start with a 32-bit name and two 16-bit words; the large form adds
          // the offset as two 32-bit words. The test must match the threshold used by get_vbytes,
          // which has set the bounds for this loop.
          if (size < CTF_LSTRUCT_THRESH_V1) {
            unsigned char *m = v + i * sizeof(ctf_member_v1_t);
            flip32(m);
            flip16(m + 4);
            flip16(m + 6);
          } else {
            unsigned char *m = v + i * sizeof(ctf_lmember_v1_t);
            flip32(m);
            flip16(m + 4);
            flip16(m + 6);
            flip32(m + 8);
            flip32(m + 12);
          }
        }
        break;
      case CTF_K_ENUM:
        flip_words(v, size_t(vbytes));
        break;
      case CTF_K_SLICE:
        flip32(v);
        flip16(v + 4);
        flip16(v + 6);
        break;
      default:
        break;
      }
      off += fixed + size_t(vbytes);
    }
  }
  return 0;
corrupt:
  ctf_queue_message(fp, 0, ECTF_CORRUPT, "type record at offset %zu overruns the type section",
                    off);
  return ECTF_CORRUPT;
}

} // namespace

// Swaps the body in place, section by section; the strings are bytes and stay untouched. Each
// section ends where the next begins, so the offsets must already be in host order and ascending,
// as header_ok checks in ctf_bufopen. The header itself is swapped separately by ctf_flip_header.
// Returns 0 or an error code, and a failure leaves the buffer partly swapped.
int ctf_flip_sections(ctf_dict *fp, const ctf_header_t *cth, unsigned char *buf, int to_foreign) {
  ctf_debug_printf("flipping endianness\n");
  // Labels, like the variables further down, are taken as 8-byte entries, so the length is rounded
  // down to whole entries: 20 bytes would have 16 swapped.
  flip_words(buf + cth->cth_lbloff, (cth->cth_objtoff - cth->cth_lbloff) / 8 * 8);
  flip_words(buf + cth->cth_objtoff, cth->cth_funcoff - cth->cth_objtoff);
  flip_words(buf + cth->cth_funcoff, cth->cth_objtidxoff - cth->cth_funcoff);
  flip_words(buf + cth->cth_objtidxoff, cth->cth_funcidxoff - cth->cth_objtidxoff);
  flip_words(buf + cth->cth_funcidxoff, cth->cth_varoff - cth->cth_funcidxoff);
  flip_words(buf + cth->cth_varoff, (cth->cth_typeoff - cth->cth_varoff) / 8 * 8);
  // The 16-bit walk is used when a version-1 image is read. It has to run before the upgrade,
  // which decodes records in host order and then sets the format version to 2.
  if (fp != nullptr && fp->ctf_format_version == CTF_VERSION_1 && !to_foreign)
    return flip_types_v1(fp, buf + cth->cth_typeoff, cth->cth_stroff - cth->cth_typeoff);
  return flip_types(fp, buf + cth->cth_typeoff, cth->cth_stroff - cth->cth_typeoff, to_foreign);
}

// ---------------------------------------------------------------------------
// The version-1 upgrade

namespace {

// Whether a record's size-or-type word is a type ID.
bool carries_type(uint32_t kind) {
  switch (kind) {
  case CTF_K_POINTER:
  case CTF_K_FUNCTION:
  // A forward's word holds the kind it stands for, not an ID. Listing it here makes the upgrade
  // widen the word unchanged from 16 to 32 bits, the same treatment an ID gets.
  case CTF_K_FORWARD:
  case CTF_K_TYPEDEF:
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT:
    return true;
  default:
    return false;
  }
}

// Walks version-1 records between `off` and `end`, checking each against
// the section; returns the fixed-part length and data length of the record.
bool v1_record(ctf_dict *fp, const unsigned char *buf, size_t off, size_t end, uint32_t *kind,
               uint32_t *vlen, uint64_t *size, size_t *fixed, size_t *vbytes) {
  // Callers keep off below end, so the difference cannot wrap. Nothing in the record is read
  // before this check has passed.
  if (end - off < sizeof(ctf_stype_v1_t)) return false;
  const unsigned char *tp = buf + off;
  uint32_t info = ctf_rd16(tp + 4);
  *kind = CTF_V1_INFO_KIND(info);
  *vlen = CTF_V1_INFO_VLEN(info);
  if (ctf_rd16(tp + 6) == CTF_LSIZE_SENT_V1) {
    // The large-size marker where the word is a type ID names no type.
    if (carries_type(*kind)) return false;
    if (end - off < sizeof(ctf_type_v1_t)) return false;
  }
  get_ctt_size_v1(fp, tp, size, fixed);
  ssize_t vb = get_vbytes_v1(fp, *kind, *size, *vlen);
  if (vb < 0) return false;
  *vbytes = size_t(vb);
  // The fixed length came from the same size word that was checked above, so it is known to fit
  // and the subtraction stays non-negative. Only the trailing data remains to be measured.
  return *vbytes <= end - off - *fixed;
}

// Rewrites the type section in version-2 layout in a fresh buffer, then switches the dictionary
// over to it. The first pass checks and measures, the second copies. Until the second pass has
// succeeded the dictionary and the header keep their old state, so an early return leaves nothing
// to undo. Expects host byte order and returns 0 or an error code.
int upgrade_types_v1(ctf_dict *fp, ctf_header_t *cth) {
  const unsigned char *obuf = fp->ctf_buf;
  const size_t tstart = cth->cth_typeoff, tend = cth->cth_stroff;

  // Pass 1: how much the records grow.
  int64_t increase = 0;
  for (size_t off = tstart; off < tend;) {
    uint32_t kind, vlen;
    uint64_t size;
    size_t fixed, vbytes;
    if (!v1_record(fp, obuf, off, tend, &kind, &vlen, &size, &fixed, &vbytes)) {
      if (fp->ctf_errcode != ECTF_CORRUPT)
        ctf_queue_message(fp, 0, ECTF_CORRUPT, "version-1 type record at offset %zu is corrupt",
                          off);
      return ECTF_CORRUPT;
    }
    // The short form is chosen by the version-2 limit, not by the form the old record had. A
    // 70000-byte struct needed the long form in version 1, as its size exceeds 16 bits, but takes
    // the short one here.
    size_t v2fixed = size > CTF_MAX_SIZE ? sizeof(ctf_type_t) : sizeof(ctf_stype_t);
    ssize_t v2bytes = get_vbytes_v2(fp, kind, size, vlen);
    if (v2bytes < 0) return ECTF_CORRUPT;
    // Signed, because a record can shrink. An integer grows from 8 + 4 to 12 + 4 bytes, but each
    // member of a struct that is large by the version-1 threshold and small by the version-2 one
    // goes from 16 bytes to 12.
    increase += int64_t(v2fixed + size_t(v2bytes)) - int64_t(fixed + vbytes);
    off += fixed + vbytes;
  }

  uint64_t new_size = uint64_t(int64_t(fp->ctf_body_size) + increase);
  uint64_t new_stroff = uint64_t(int64_t(cth->cth_stroff) + increase);
  // The header stores the string offset in 32 bits, so a body that grows past that cannot be
  // described and is refused before the allocation.
  if (new_stroff > UINT32_MAX) return ECTF_CORRUPT;
  // Zero-filled memory matters here: the pad word after an odd number of function arguments is
  // never written below and so stays zero. At least one byte is requested so that a null result
  // means failure.
  auto *nbuf = static_cast<unsigned char *>(calloc(1, new_size == 0 ? 1 : new_size));
  if (nbuf == nullptr) return ENOMEM;
  // What precedes the types (labels, symbol-type sections, indexes and variables) keeps its
  // offsets and is copied as it is. The strings are copied whole to their shifted position, which
  // keeps name offsets inside the records valid.
  memcpy(nbuf, obuf, tstart);
  memcpy(nbuf + new_stroff, obuf + cth->cth_stroff, cth->cth_strlen);

  // Pass 2: rewrite every record.
  size_t woff = tstart;
  for (size_t off = tstart; off < tend;) {
    uint32_t kind, vlen;
    uint64_t size;
    size_t fixed, vbytes;
    // Called here to decode, with the result ignored: the first pass has accepted these same
    // records from the same unchanged buffer.
    v1_record(fp, obuf, off, tend, &kind, &vlen, &size, &fixed, &vbytes);
    const unsigned char *tp = obuf + off;
    unsigned char *t2p = nbuf + woff;
    uint32_t root = CTF_V1_INFO_ISROOT(ctf_rd16(tp + 4));
    uint32_t info = CTF_TYPE_INFO(kind, root, vlen);
    memcpy(t2p, tp, 4);
    memcpy(t2p + 4, &info, 4);
    size_t v2fixed = sizeof(ctf_stype_t);
    // The 16-bit word is widened as it is. No long form has to be considered in this branch, since
    // v1_record refuses the size sentinel for these kinds.
    if (carries_type(kind)) {
      uint32_t type = ctf_rd16(tp + 6);
      memcpy(t2p + 8, &type, 4);
    } else if (size <= CTF_MAX_SIZE) {
      uint32_t s = uint32_t(size);
      memcpy(t2p + 8, &s, 4);
    } else {
      uint32_t w[3] = {CTF_LSIZE_SENT, uint32_t(size >> 32), uint32_t(size)};
      memcpy(t2p + 8, w, 12);
      v2fixed = sizeof(ctf_type_t);
    }
    const unsigned char *v1 = tp + fixed;
    unsigned char *v2 = t2p + v2fixed;
    size_t v2bytes = size_t(get_vbytes_v2(fp, kind, size, vlen));
    switch (kind) {
    case CTF_K_ARRAY: {
      uint32_t a[3] = {ctf_rd16(v1), ctf_rd16(v1 + 2), ctf_rd32(v1 + 4)};
      memcpy(v2, a, 12);
      break;
    }
    case CTF_K_FUNCTION:
      for (uint32_t i = 0; i < vlen; i++) {
        uint32_t arg = ctf_rd16(v1 + 2 * i);
        memcpy(v2 + 4 * i, &arg, 4);
      }
      break;
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      for (uint32_t i = 0; i < vlen; i++) {
        // Members are read into common variables first, because the two formats order their fields
        // differently: version 1 stores name, type, offset, while the small version-2 form stores
        // name, offset, type and the large one puts the type between the two offset halves. Source
        // and target thresholds are tested separately, so a large old member can become a small
        // new one.
        uint32_t name, type;
        uint64_t offset;
        if (size < CTF_LSTRUCT_THRESH_V1) {
          const unsigned char *m = v1 + i * sizeof(ctf_member_v1_t);
          name = ctf_rd32(m);
          type = ctf_rd16(m + 4);
          offset = ctf_rd16(m + 6);
        } else {
          const unsigned char *m = v1 + i * sizeof(ctf_lmember_v1_t);
          name = ctf_rd32(m);
          type = ctf_rd16(m + 4);
          offset = (uint64_t{ctf_rd32(m + 8)} << 32) | ctf_rd32(m + 12);
        }
        if (size < CTF_LSTRUCT_THRESH) {
          uint32_t m2[3] = {name, uint32_t(offset), type};
          memcpy(v2 + i * sizeof(ctf_member_t), m2, sizeof(m2));
        } else {
          uint32_t m2[4] = {name, uint32_t(offset >> 32), type, uint32_t(offset)};
          memcpy(v2 + i * sizeof(ctf_lmember_t), m2, sizeof(m2));
        }
      }
      break;
    default:
      // Enumerators, encodings and slices have the same layout.
      memcpy(v2, v1, vbytes < v2bytes ? vbytes : v2bytes);
      break;
    }
    off += fixed + vbytes;
    woff += v2fixed + v2bytes;
  }
  // Both passes must arrive at the same length. A mismatch would mean a gap or an overlap between
  // the last record and the strings already placed at new_stroff.
  if (!ctf_assert(fp, woff == new_stroff)) {
    free(nbuf);
    return ECTF_INTERNAL;
  }

  // Of the offsets only this one moves, because the strings are the only section after the types.
  // The version, the decoder table and the body size change with it, so that later walks read the
  // new records as version 2.
  cth->cth_stroff = uint32_t(new_stroff);
  cth->cth_preamble.ctp_version = CTF_VERSION_2;
  fp->ctf_body_size = new_size;
  fp->ctf_format_version = CTF_VERSION_2;
  fp->ctf_ops = &ctf_version_ops_table[CTF_VERSION_2];
  // obuf may point into the block released here, so it must not be used from this line on. For an
  // image borrowed from the caller there is no owned block and free receives null.
  free(fp->ctf_owned_image);
  fp->ctf_owned_image = nbuf;
  // Image and body start at the same address, as the new buffer has no header in front. Setting
  // both before ctf_set_base makes the distance it preserves zero; the call then moves the
  // variable, string and name pointers off the old buffer.
  fp->ctf_image = nbuf;
  fp->ctf_buf = nbuf;
  ctf_set_base(fp, cth, nbuf);
  // Type IDs inside the records keep their version-1 values, so the boundary between parent and
  // child IDs must be the version-1 one as well, replacing the value ctf_bufopen set earlier.
  fp->ctf_parent_max = CTF_MAX_PTYPE_V1;
  return 0;
}

// Step 5's rule for base types of one name: a plain (offset-0) encoding
// beats a bitfield, and more bits beat fewer.
bool better_base_type(ctf_dict *fp, ctf_id_t existing, ctf_id_t candidate) {
  // For example, a 32-bit encoding at offset 0 replaces an 8-bit one at offset 0, while one at
  // offset 3 never replaces an existing readable encoding. On a tie the earlier type stays.
  ctf_encoding_t old_en, new_en;
  int old_err = ctf_type_encoding(fp, existing, &old_en);
  int new_err = ctf_type_encoding(fp, candidate, &new_en);
  // A failed encoding lookup is an answer here, not an error of the dictionary, so its code is
  // cleared before it can reach the caller.
  fp->ctf_errcode = 0;
  if (old_err < 0) return true;
  return new_err == 0 && new_en.cte_offset == 0 &&
         (old_en.cte_offset != 0 || old_en.cte_bits < new_en.cte_bits);
}

// Builds the type index in two passes, the first to check and count, the second to fill the tables
// sized from those counts, and then adds the enumerator names. Returns 0 or a positive error code.
// Tables made before a failure stay attached to the dictionary, where ctf_dict_close frees them;
// the local enum set has to be destroyed on each way out.
int init_static_types(ctf_dict *fp, ctf_header_t *cth) {
  ctf_dynset_t *all_enums =
      ctf_dynset_create(hashtab_pointer_hash, hashtab_pointer_equal, nullptr);
  if (all_enums == nullptr) return ENOMEM;
  int err = 0;
  const bool child = cth->cth_parname != 0;

  if (fp->ctf_format_version == CTF_VERSION_1 && (err = upgrade_types_v1(fp, cth)) != 0) {
    ctf_dynset_destroy(all_enums);
    return err;
  }

  // Read after the upgrade, which changes the string offset and with it the end of the type
  // section.
  const size_t tbase = cth->cth_typeoff, tend = cth->cth_stroff;
  unsigned long pop[CTF_K_MAX + 1] = {};
  unsigned long nenumerators = 0, ntypes = 0;

  // Pass 1: count and check every record.
  for (size_t off = tbase; off < tend;) {
    const unsigned char *tp = fp->ctf_buf + off;
    if (tend - off < sizeof(ctf_stype_t) ||
        (ctf_rd32(tp + 8) == CTF_LSIZE_SENT && tend - off < sizeof(ctf_type_t))) {
      ctf_queue_message(fp, 0, ECTF_CORRUPT, "type record at offset %zu overruns the type section",
                        off);
      err = ECTF_CORRUPT;
      break;
    }
    uint32_t info = ctf_rd32(tp + 4);
    uint32_t kind = LCTF_INFO_KIND(fp, info), vlen = LCTF_INFO_VLEN(fp, info);
    uint64_t size;
    size_t increment;
    fp->ctf_ops->type_size(fp, tp, &size, &increment);
    ssize_t vbytes = fp->ctf_ops->vlen_bytes(fp, kind, size, vlen);
    // This check also guards the pop array below: a kind without a known layout is refused here,
    // before it can be used as an index.
    if (vbytes < 0) {
      err = ECTF_CORRUPT;
      break;
    }
    if (size_t(vbytes) > tend - off - increment) {
      ctf_queue_message(fp, 0, ECTF_CORRUPT, "type record at offset %zu overruns the type section",
                        off);
      err = ECTF_CORRUPT;
      break;
    }
    // A forward is counted under the kind it stands for, since the second pass puts its name into
    // that kind's table. One that names some other kind is not counted and will not be hashed.
    if (kind == CTF_K_FORWARD) {
      uint32_t fwd = ctf_rd32(tp + 8);
      if (fwd == CTF_K_STRUCT || fwd == CTF_K_UNION || fwd == CTF_K_ENUM) pop[fwd]++;
    } else {
      pop[kind]++;
    }
    // Enumerator names share the identifier table, so their number goes into its size estimate.
    if (kind == CTF_K_ENUM) nenumerators += vlen;
    off += increment + size_t(vbytes);
    ntypes++;
  }
  if (err == 0 && ntypes > CTF_MAX_PTYPE) err = ECTF_CORRUPT;
  if (err != 0) {
    ctf_dynset_destroy(all_enums);
    return err;
  }

  if (child) {
    ctf_debug_printf("CTF dict %p is a child\n", static_cast<void *>(fp));
    fp->ctf_flags |= LCTF_CHILD;
  } else {
    ctf_debug_printf("CTF dict %p is a parent\n", static_cast<void *>(fp));
  }

  auto make = [](unsigned long n) {
    return ctf_dynhash_create_sized(n, ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  };
  fp->ctf_struct_names = make(pop[CTF_K_STRUCT]);
  fp->ctf_union_names = make(pop[CTF_K_UNION]);
  fp->ctf_enum_names = make(pop[CTF_K_ENUM]);
  fp->ctf_ident_names =
      make(pop[CTF_K_UNKNOWN] + pop[CTF_K_INTEGER] + pop[CTF_K_FLOAT] + pop[CTF_K_FUNCTION] +
           pop[CTF_K_TYPEDEF] + pop[CTF_K_POINTER] + pop[CTF_K_VOLATILE] + pop[CTF_K_CONST] +
           pop[CTF_K_RESTRICT] + nenumerators);
  fp->ctf_conflicting_enums = ctf_dynset_create(string_hash, string_equal, nullptr);
  // One extra slot, because type indexes start at 1 and slot 0 stands for no type. It also keeps
  // the allocation from being empty when there are no types.
  fp->ctf_type_offsets = static_cast<uint32_t *>(calloc(ntypes + 1, sizeof(uint32_t)));
  fp->ctf_pointer_to = static_cast<uint32_t *>(calloc(ntypes + 1, sizeof(uint32_t)));
  fp->ctf_pointer_to_len = ntypes + 1;
  fp->ctf_static_types = ntypes;
  // All results are tested together. Those that did succeed are already stored in the dictionary,
  // so closing it releases them.
  if (fp->ctf_struct_names == nullptr || fp->ctf_union_names == nullptr ||
      fp->ctf_enum_names == nullptr || fp->ctf_ident_names == nullptr ||
      fp->ctf_conflicting_enums == nullptr || fp->ctf_type_offsets == nullptr ||
      fp->ctf_pointer_to == nullptr) {
    ctf_dynset_destroy(all_enums);
    return ENOMEM;
  }

  // Pass 2: index the records and hash the root-visible names.
  unsigned long nlstructs = 0, nlunions = 0;
  unsigned long id = 1;
  for (size_t off = tbase; off < tend; id++) {
    const unsigned char *tp = fp->ctf_buf + off;
    uint32_t name = ctf_rd32(tp), info = ctf_rd32(tp + 4), type_word = ctf_rd32(tp + 8);
    uint32_t kind = LCTF_INFO_KIND(fp, info), vlen = LCTF_INFO_VLEN(fp, info);
    bool isroot = LCTF_INFO_ISROOT(fp, info) != 0;
    uint64_t size;
    size_t increment;
    fp->ctf_ops->type_size(fp, tp, &size, &increment);
    ssize_t vbytes = fp->ctf_ops->vlen_bytes(fp, kind, size, vlen);
    // Set before the switch because better_base_type asks for the encoding of this very type by
    // its ID, while the walk is still under way.
    fp->ctf_typemax = id;
    fp->ctf_type_offsets[id] = uint32_t(off);
    // The ID that goes into the name tables, as opposed to the plain index used for
    // ctf_type_offsets and ctf_pointer_to. For a child the two differ, its IDs lying above
    // ctf_parent_max.
    uint32_t type_id = uint32_t(LCTF_INDEX_TO_TYPE(fp, id, child));
    const char *str = ctf_strptr(fp, name);
    bool named = name != 0 && str[0] != '\0';

    int ierr = 0;
    switch (kind) {
    case CTF_K_UNKNOWN:
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
      if (!isroot || !named) break;
      {
        // Zero means that the name is not yet in the table, as no type has that ID. Non-root types
        // and nameless ones never get this far.
        ctf_id_t existing = ctf_dynhash_lookup_type(fp->ctf_ident_names, str);
        if (existing == 0 || better_base_type(fp, existing, type_id))
          ierr = ctf_dynhash_insert_type(fp, fp->ctf_ident_names, type_id, name);
      }
      break;
    case CTF_K_POINTER:
      // Records the pointer only if its target belongs to this dictionary: above ctf_parent_max in
      // a child, at or below it in a parent. With an int as type 1 and a pointer to it as type 2,
      // ctf_pointer_to[1] becomes 2. Targets that come later in the section are passed over, and a
      // later pointer to the same target overwrites an earlier one.
      if ((child && type_word > fp->ctf_parent_max) || (!child && type_word <= fp->ctf_parent_max)) {
        unsigned long ref = LCTF_TYPE_TO_INDEX(fp, type_word);
        if (ref <= id && ref < fp->ctf_pointer_to_len) fp->ctf_pointer_to[ref] = uint32_t(id);
      }
      [[fallthrough]];
    case CTF_K_FUNCTION:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      if (isroot && named) ierr = ctf_dynhash_insert_type(fp, fp->ctf_ident_names, type_id, name);
      break;
    case CTF_K_STRUCT:
      if (size >= CTF_LSTRUCT_THRESH) nlstructs++;
      if (isroot && named) ierr = ctf_dynhash_insert_type(fp, fp->ctf_struct_names, type_id, name);
      break;
    case CTF_K_UNION:
      if (size >= CTF_LSTRUCT_THRESH) nlunions++;
      if (isroot && named) ierr = ctf_dynhash_insert_type(fp, fp->ctf_union_names, type_id, name);
      break;
    case CTF_K_ENUM:
      // An anonymous enum has no name to hash, but its enumerators are
      // identifiers all the same (typedef enum { A, B } T;).
      if (!isroot) break;
      if (named) ierr = ctf_dynhash_insert_type(fp, fp->ctf_enum_names, type_id, name);
      if (ierr == 0 && ctf_dynset_insert(all_enums, reinterpret_cast<void *>(uintptr_t{type_id})) < 0)
        ierr = ENOMEM;
      break;
    case CTF_K_FORWARD:
      if (isroot && named) {
        // ctf_name_table falls back to the identifier table for anything but struct, union and
        // enum, so that result marks a forward with no usable kind. A forward is entered only if
        // its name is still free, so it never displaces a definition seen earlier.
        ctf_dynhash_t *h = ctf_name_table(fp, int(type_word));
        if (h != fp->ctf_ident_names && ctf_dynhash_lookup_type(h, str) == 0)
          ierr = ctf_dynhash_insert_type(fp, h, type_id, name);
      }
      break;
    default:
      break;
    }
    if (ierr != 0) {
      ctf_dynset_destroy(all_enums);
      // Some calls report failure as a negative number and others as an error code; callers of
      // this function expect a positive one.
      return ierr < 0 ? -ierr : ierr;
    }
    off += increment + size_t(vbytes);
  }
  // The second pass must have seen exactly the records the first one counted, as the offset and
  // pointer-to arrays were sized from that count.
  if (!ctf_assert(fp, fp->ctf_typemax == ntypes)) {
    ctf_dynset_destroy(all_enums);
    return ECTF_INTERNAL;
  }
  ctf_debug_printf("%lu total types processed\n", fp->ctf_typemax);

  // Enumerator names of root-visible enums go into the identifiers, unless
  // the name is taken: then it is conflicting.
  ctf_next_t *it = nullptr;
  void *k = nullptr;
  // Runs after all types are hashed, so a typedef or base type keeps its name wherever it stands
  // in the section. If two enums both define A, the one visited first owns it in the identifier
  // table and A is added to the conflicting set.
  while ((err = ctf_dynset_next(all_enums, &it, &k)) == 0) {
    ctf_id_t enum_id = reinterpret_cast<uintptr_t>(k);
    ctf_next_t *eit = nullptr;
    const char *ename;
    int val;
    while ((ename = ctf_enum_next(fp, enum_id, &eit, &val)) != nullptr) {
      if (ctf_dynhash_lookup_type(fp->ctf_ident_names, ename) == 0) {
        if (ename[0] != '\0' &&
            ctf_dynhash_insert(fp->ctf_ident_names, const_cast<char *>(ename),
                               reinterpret_cast<void *>(uintptr_t{enum_id})) < 0) {
          // Leaving in the middle of an iteration means releasing both iterators by hand, inner
          // and outer.
          ctf_next_destroy(eit);
          ctf_next_destroy(it);
          ctf_dynset_destroy(all_enums);
          return ENOMEM;
        }
      } else if (ctf_dynset_insert(fp->ctf_conflicting_enums, const_cast<char *>(ename)) < 0) {
        ctf_next_destroy(eit);
        ctf_next_destroy(it);
        ctf_dynset_destroy(all_enums);
        return ENOMEM;
      }
    }
    // A null name means either the end of the enumerators or a failure; the error code tells them
    // apart.
    if (ctf_errno(fp) != ECTF_NEXT_END) {
      ctf_next_destroy(it);
      ctf_dynset_destroy(all_enums);
      return ctf_errno(fp);
    }
  }
  ctf_dynset_destroy(all_enums);
  if (err != ECTF_NEXT_END) return err;
  // The iterators leave their end marker in the error code, which would otherwise look like a
  // failure of the open.
  fp->ctf_errcode = 0;

  ctf_debug_printf("%zu enum names hashed\n", ctf_dynhash_elements(fp->ctf_enum_names));
  ctf_debug_printf("%zu conflicting enumerators identified\n",
              ctf_dynset_elements(fp->ctf_conflicting_enums));
  ctf_debug_printf("%zu struct names hashed (%d long)\n", ctf_dynhash_elements(fp->ctf_struct_names),
              int(nlstructs));
  ctf_debug_printf("%zu union names hashed (%d long)\n", ctf_dynhash_elements(fp->ctf_union_names),
              int(nlunions));
  ctf_debug_printf("%zu base type names and identifiers hashed\n",
              ctf_dynhash_elements(fp->ctf_ident_names));
  return 0;
}

} // namespace

// Sets the index-name pointers and, given a symbol table, maps each symbol number to the body
// offset of its type entry. ctf_bufopen calls it first with no table, for the indexes alone, then
// again once ctf_symtab_map is allocated; ctf_symsect_endianness calls it once more after a change
// of byte order. Repeating it is possible because each map slot is reset before it is filled.
int init_symtab(ctf_dict *fp, const ctf_header_t *hp, const ctf_sect_t *sp) {
  if (hp->cth_objtidxoff < hp->cth_funcidxoff)
    fp->ctf_objt_index_names = reinterpret_cast<const uint32_t *>(fp->ctf_buf + hp->cth_objtidxoff);
  if (hp->cth_funcidxoff < hp->cth_varoff && (hp->cth_preamble.ctp_flags & CTF_F_NEWFUNCINFO))
    fp->ctf_func_index_names =
        reinterpret_cast<const uint32_t *>(fp->ctf_buf + hp->cth_funcidxoff);
  if ((fp->ctf_objt_index_names != nullptr && fp->ctf_func_index_names != nullptr) ||
      sp == nullptr || sp->cts_data == nullptr || fp->ctf_symtab_map == nullptr)
    return 0;
  // The ELF symbol sizes: 16 bytes for 32-bit objects and 24 for 64-bit ones. The walk below steps
  // by this value and picks its decoder from it.
  if (sp->cts_entsize != 16 && sp->cts_entsize != 24) return ECTF_SYMTAB;

  // Entries carry no symbol number in this form; they follow symbol-table order. Each cursor
  // therefore advances by one word per matching symbol: with the object section at offset 8, the
  // first two eligible data objects map to 8 and 12.
  uint32_t objtoff = hp->cth_objtoff, funcoff = hp->cth_funcoff;
  const unsigned long nsyms = fp->ctf_symtab_map_len;
  auto *symp = static_cast<const unsigned char *>(sp->cts_data);
  for (unsigned long i = 0; i < nsyms; i++, symp += sp->cts_entsize) {
    ctf_link_sym_t sym;
    if (sp->cts_entsize == 16)
      ctf_elf32_to_link_sym(fp, &sym, symp, uint32_t(i));
    else
      ctf_elf64_to_link_sym(fp, &sym, symp, uint32_t(i));
    uint32_t *xp = &fp->ctf_symtab_map[i];
    *xp = UINT32_MAX;
    // A skipped symbol uses up no entry and keeps the UINT32_MAX mark. Skipping one too many or
    // too few would shift the types of all later symbols of its kind.
    if (ctf_symtab_skippable(&sym)) continue;
    switch (sym.st_type) {
    case 1: // STT_OBJECT
      // Symbols beyond the end of the section stay unmapped, which keeps the cursor from running
      // into the next section. With an index section present the position says nothing, so the map
      // is not used for that kind.
      if (fp->ctf_objt_index_names != nullptr || objtoff >= hp->cth_funcoff) break;
      *xp = objtoff;
      objtoff += sizeof(uint32_t);
      break;
    case 2: // STT_FUNC
      if (fp->ctf_func_index_names != nullptr || funcoff >= hp->cth_objtidxoff ||
          !(hp->cth_preamble.ctp_flags & CTF_F_NEWFUNCINFO))
        break;
      *xp = funcoff;
      funcoff += sizeof(uint32_t);
      break;
    default:
      break;
    }
  }
  ctf_debug_printf("loaded %lu symtab entries\n", nsyms);
  return 0;
}

// Points everything derived from the body at a new base address, keeping the distance between
// image start and body. Must be called whenever the body moves, before the old memory is released
// or at least before anything reads through the old pointers.
void ctf_set_base(ctf_dict *fp, const ctf_header_t *hp, const unsigned char *base) {
  // Needs the old ctf_image, so this line has to come before the next one. An image that still has
  // its header in front keeps its body that many bytes further on.
  fp->ctf_buf = base + (fp->ctf_buf - fp->ctf_image);
  fp->ctf_image = base;
  fp->ctf_static_vars = reinterpret_cast<const ctf_variable_t *>(fp->ctf_buf + hp->cth_varoff);
  fp->ctf_static_nvars = (hp->cth_typeoff - hp->cth_varoff) / sizeof(ctf_variable_t);
  fp->ctf_strtabs[CTF_STRTAB_0].cts_strs = reinterpret_cast<const char *>(fp->ctf_buf + hp->cth_stroff);
  fp->ctf_strtabs[CTF_STRTAB_0].cts_len = hp->cth_strlen;
  // These lookups read the string table set just above. A zero offset means that the header gives
  // no name, and whatever was set before is left in place.
  if (hp->cth_parlabel != 0) fp->ctf_parent_label = ctf_strptr(fp, hp->cth_parlabel);
  if (hp->cth_parname != 0) fp->ctf_parent_name = ctf_strptr(fp, hp->cth_parname);
  if (hp->cth_cuname != 0) fp->ctf_cu_name = ctf_strptr(fp, hp->cth_cuname);
  if (fp->ctf_cu_name != nullptr) ctf_debug_printf("ctf_set_base: CU name %s\n", fp->ctf_cu_name);
  if (fp->ctf_parent_name != nullptr)
    ctf_debug_printf("ctf_set_base: parent name %s (label %s)\n", fp->ctf_parent_name,
                fp->ctf_parent_label != nullptr ? fp->ctf_parent_label : "<NULL>");
}

// Stores copies of the table pointers, so it has to run after init_static_types has created the
// tables, and again if one of them is ever replaced. The numbers are the lengths of the keywords,
// and the null entry ends the list.
void ctf_set_ctl_hashes(ctf_dict *fp) {
  fp->ctf_name_prefixes[0] = {"struct", 6, fp->ctf_struct_names};
  fp->ctf_name_prefixes[1] = {"union", 5, fp->ctf_union_names};
  fp->ctf_name_prefixes[2] = {"enum", 4, fp->ctf_enum_names};
  fp->ctf_name_prefixes[3] = {"", 0, fp->ctf_ident_names};
  fp->ctf_name_prefixes[4] = {nullptr, 0, nullptr};
}

// Kinds other than struct, union and enum share one namespace. A forward has to be looked up by
// the kind it stands for, since its own kind would lead to the identifiers.
ctf_dynhash_t *ctf_name_table(ctf_dict *fp, int kind) {
  switch (kind) {
  case CTF_K_STRUCT:
    return fp->ctf_struct_names;
  case CTF_K_UNION:
    return fp->ctf_union_names;
  case CTF_K_ENUM:
    return fp->ctf_enum_names;
  default:
    return fp->ctf_ident_names;
  }
}

namespace {

// A null result means that memory ran out, never that the name was missing, which lets ctf_bufopen
// test all three names with one check.
char *dup_section_name(const char *name) {
  if (name == nullptr) return shared_empty_name;
  return strdup(name);
}

// Null is accepted because an open can fail before the names have been set.
void free_section_name(const char *name) {
  if (name != nullptr && name != shared_empty_name) free(const_cast<char *>(name));
}

// Checks the header's offsets before anything uses them. Later code subtracts neighbouring offsets
// to get section lengths and relies on the order established here, as the unsigned results would
// wrap otherwise. Expects a host-order header; each refusal queues one message, and the caller
// sets the error code.
bool header_ok(ctf_dict *fp, const ctf_header_t *hp, uint64_t body_size) {
  const uint32_t offs[] = {hp->cth_lbloff,     hp->cth_objtoff,      hp->cth_funcoff,
                           hp->cth_objtidxoff, hp->cth_funcidxoff,   hp->cth_varoff,
                           hp->cth_typeoff,    hp->cth_stroff};
  // The variable offset is not measured against the body here: one past it
  // lies past the type offset too, and is reported as an overlap below.
  const uint32_t measured[] = {hp->cth_lbloff,     hp->cth_objtoff,    hp->cth_funcoff,
                               hp->cth_objtidxoff, hp->cth_funcidxoff, hp->cth_typeoff,
                               hp->cth_stroff};
  for (uint32_t o : measured)
    if (o > body_size) {
      ctf_queue_message(fp, 0, ECTF_CORRUPT, "header offset exceeds CTF size");
      return false;
    }
  // Equal offsets are allowed and mean an empty section. The function offset is also compared with
  // the types directly.
  if (hp->cth_lbloff > hp->cth_objtoff || hp->cth_objtoff > hp->cth_funcoff ||
      hp->cth_funcoff > hp->cth_typeoff || hp->cth_funcoff > hp->cth_objtidxoff ||
      hp->cth_objtidxoff > hp->cth_funcidxoff || hp->cth_funcidxoff > hp->cth_varoff ||
      hp->cth_varoff > hp->cth_typeoff || hp->cth_typeoff > hp->cth_stroff) {
    ctf_queue_message(fp, 0, ECTF_CORRUPT, "overlapping CTF sections");
    return false;
  }
  // Every table holds u32 words: its offset is a multiple of 4.
  for (uint32_t o : offs)
    if (o != hp->cth_stroff && (o & 3) != 0) {
      ctf_queue_message(fp, 0, ECTF_CORRUPT, "CTF sections not properly aligned");
      return false;
    }
  uint32_t objt_len = hp->cth_funcoff - hp->cth_objtoff;
  uint32_t objtidx_len = hp->cth_funcidxoff - hp->cth_objtidxoff;
  // An index names the symbol for each entry, one word against one word: with two data objects of
  // 4 bytes each, the index is either absent or 8 bytes long.
  if (objtidx_len != 0 && objtidx_len != objt_len) {
    ctf_queue_message(fp, 0, ECTF_CORRUPT,
                      "Object index section is neither empty nor the same length as the object "
                      "section: %u versus %u bytes",
                      objt_len, objtidx_len);
    return false;
  }
  uint32_t func_len = hp->cth_objtidxoff - hp->cth_funcoff;
  uint32_t funcidx_len = hp->cth_varoff - hp->cth_funcidxoff;
  if ((hp->cth_preamble.ctp_flags & CTF_F_NEWFUNCINFO) && funcidx_len != 0 &&
      funcidx_len != func_len) {
    ctf_queue_message(fp, 0, ECTF_CORRUPT,
                      "Function index section is neither empty nor the same length as the "
                      "function section: %u versus %u bytes",
                      func_len, funcidx_len);
    return false;
  }
  return true;
}

} // namespace

// Returns a dictionary with one reference, to be dropped with ctf_dict_close, or null with the
// error set. The section descriptors are copied but their data is not: symbol and string data, and
// an image that needs no inflating, swapping or upgrade, must stay in memory as long as the
// dictionary. The order of the stages is fixed: header, inflating, byte order, type index, then
// symbols, each reading what the one before prepared.
ctf_dict *ctf_bufopen(const ctf_sect_t *ctfsect, const ctf_sect_t *symsect,
                      const ctf_sect_t *strsect, int *errp) {
  ctf_debug_init();

  // Symbols are useless without their names, so a symbol table must come with a string table. The
  // reverse is allowed.
  if (ctfsect == nullptr || (symsect != nullptr && strsect == nullptr))
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, EINVAL));
  if (symsect != nullptr && symsect->cts_entsize != 16 && symsect->cts_entsize != 24)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_SYMTAB));
  if (symsect != nullptr && symsect->cts_data == nullptr)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_SYMBAD));
  if (strsect != nullptr && strsect->cts_data == nullptr)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_STRBAD));

  auto *data = static_cast<const unsigned char *>(ctfsect->cts_data);
  if (data == nullptr || ctfsect->cts_size < sizeof(ctf_preamble_t))
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NOCTFBUF));
  ctf_preamble_t pp;
  // Copied out since the section may start at any address. Version and flags are single bytes, so
  // both can be judged here without regard to byte order.
  memcpy(&pp, data, sizeof(pp));
  bool foreign = false;
  if (pp.ctp_magic != CTF_MAGIC) {
    if (pp.ctp_magic != __builtin_bswap16(CTF_MAGIC))
      return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NOCTFBUF));
    foreign = true;
  }
  ctf_debug_printf("ctf_bufopen: magic=0x%x version=%u\n", pp.ctp_magic, pp.ctp_version);

  if (pp.ctp_version < CTF_VERSION_1 || pp.ctp_version > CTF_VERSION_4)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_CTFVERS));
  if (symsect != nullptr && pp.ctp_version < CTF_VERSION_3) {
    ctf_queue_message(nullptr, 0, ECTF_NOTSUP, "ctf_bufopen: CTF version %d symsect not supported",
                      pp.ctp_version);
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NOTSUP));
  }
  if (pp.ctp_flags > CTF_F_MAX) {
    ctf_queue_message(nullptr, 0, ECTF_FLAGS, "ctf_bufopen: invalid header flags: %x",
                      unsigned(pp.ctp_flags));
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_FLAGS));
  }
  // Versions 1 to 3 share the shorter header. The length decides where the body starts in the
  // section, even after the header has been widened in memory.
  size_t hdrsz = pp.ctp_version < CTF_VERSION_4 ? sizeof(ctf_header_v2_t) : sizeof(ctf_header_t);
  if (ctfsect->cts_size < hdrsz)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NOCTFBUF));

  auto *fp = static_cast<ctf_dict *>(calloc(1, sizeof(ctf_dict)));
  if (fp == nullptr) return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ENOMEM));
  fp->ctf_header = static_cast<ctf_header_t *>(calloc(1, sizeof(ctf_header_t)));
  if (fp->ctf_header == nullptr) {
    free(fp);
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ENOMEM));
  }
  ctf_header_t *hp = fp->ctf_header;
  memcpy(hp, data, hdrsz);
  // Widening comes before swapping, because ctf_flip_header expects the fields at their new
  // positions.
  if (hdrsz < sizeof(ctf_header_t)) ctf_widen_header(reinterpret_cast<unsigned char *>(hp));
  if (foreign) ctf_flip_header(hp);
  // Keeps the flags as they were in the image; the copy in the header loses its compression bit
  // once the body has been inflated.
  fp->ctf_open_flags = pp.ctp_flags;
  fp->ctf_format_version = pp.ctp_version;
  fp->ctf_ops = &ctf_version_ops_table[pp.ctp_version];
  fp->ctf_refcount = 1;

  // Declared ahead of the first jump to the cleanup label. Later variables with initialisers sit
  // in nested blocks, because a goto may not skip over an initialisation that is still in scope at
  // its target.
  int err = 0;
  // The strings are the last section, so their end is the length of the body. The sum is done in
  // 64 bits, as two 32-bit values could wrap. The header is not included.
  const uint64_t body_size = uint64_t{hp->cth_stroff} + hp->cth_strlen;
  fp->ctf_body_size = body_size;
  ctf_debug_printf("ctf_bufopen: uncompressed size=%lu\n", static_cast<unsigned long>(body_size));

  if (!header_ok(fp, hp, body_size)) {
    err = ECTF_CORRUPT;
    goto bad;
  }

  // The limit allows 64 bytes of slack for small inputs: with 100 compressed bytes, a claimed body
  // of up to 170279 bytes passes and 170280 is refused, as 170280 / 1032 is 165 and exceeds 164.
  if (hp->cth_preamble.ctp_flags & CTF_F_COMPRESS) {
    // zlib expands by at most about 1032 times: a larger claim is corrupt,
    // and refused before anything is allocated for it.
    if (body_size / 1032 > ctfsect->cts_size - hdrsz + 64) {
      ctf_queue_message(fp, 0, ECTF_CORRUPT,
                        "%lu byte long compressed CTF body cannot inflate to %lu bytes",
                        static_cast<unsigned long>(ctfsect->cts_size - hdrsz),
                        static_cast<unsigned long>(body_size));
      err = ECTF_CORRUPT;
      goto bad;
    }
    auto *buf = static_cast<unsigned char *>(malloc(body_size == 0 ? 1 : body_size));
    if (buf == nullptr) {
      err = ECTF_ZALLOC;
      goto bad;
    }
    // Handed to the dictionary before inflating starts, so that the cleanup path frees the buffer
    // if anything below fails.
    fp->ctf_owned_image = buf;
    fp->ctf_image = buf;
    fp->ctf_buf = buf;
    hp->cth_preamble.ctp_flags &= ~CTF_F_COMPRESS;
    uLongf dstlen = body_size;
    int rc = uncompress(buf, &dstlen, data + hdrsz, ctfsect->cts_size - hdrsz);
    if (rc != Z_OK) {
      ctf_queue_message(fp, 0, ECTF_DECOMPRESS, "zlib inflate err: %s", zError(rc));
      err = ECTF_DECOMPRESS;
      goto bad;
    }
    // zlib also reports success for a stream that ends early. The rest of the buffer would then be
    // uninitialised, while the offsets were checked against the full size.
    if (dstlen != body_size) {
      ctf_queue_message(fp, 0, ECTF_CORRUPT, "zlib inflate short: got %lu of %lu bytes",
                        static_cast<unsigned long>(dstlen), static_cast<unsigned long>(body_size));
      err = ECTF_CORRUPT;
      goto bad;
    }
  } else {
    // Cannot wrap, as the section was found to hold at least the header. Bytes after the body are
    // allowed and ignored.
    if (ctfsect->cts_size - hdrsz < body_size) {
      ctf_queue_message(fp, 0, ECTF_CORRUPT,
                        "%lu byte long CTF dictionary overruns %lu byte long CTF section",
                        static_cast<unsigned long>(ctfsect->cts_size),
                        static_cast<unsigned long>(hdrsz + body_size));
      err = ECTF_CORRUPT;
      goto bad;
    }
    // Swapping is done in place and the caller's data is read-only, so a foreign image needs a
    // private copy. An inflated one already has its own.
    if (foreign) {
      auto *buf = static_cast<unsigned char *>(malloc(body_size == 0 ? 1 : body_size));
      if (buf == nullptr) {
        err = ECTF_ZALLOC;
        goto bad;
      }
      memcpy(buf, data + hdrsz, body_size);
      fp->ctf_owned_image = buf;
      fp->ctf_image = buf;
      fp->ctf_buf = buf;
    } else {
      // No copy: the dictionary reads straight from the caller's memory. Image and body differ by
      // the header length here, whereas in the other cases both point to the start of the owned
      // buffer.
      fp->ctf_image = data;
      fp->ctf_buf = data + hdrsz;
    }
  }

  // Strings are read with no length check beyond the table's end: a
  // non-empty table must end in NUL.
  if (hp->cth_strlen > 0 && fp->ctf_buf[hp->cth_stroff + hp->cth_strlen - 1] != '\0') {
    ctf_queue_message(fp, 0, ECTF_CORRUPT, "CTF string table is not NUL-terminated");
    err = ECTF_CORRUPT;
    goto bad;
  }

  fp->ctf_strtabs[CTF_STRTAB_0].cts_strs =
      reinterpret_cast<const char *>(fp->ctf_buf + hp->cth_stroff);
  fp->ctf_strtabs[CTF_STRTAB_0].cts_len = hp->cth_strlen;
  // The default boundary between parent and child IDs. The version-1 upgrade lowers it, so this
  // has to be set before the types are indexed.
  fp->ctf_parent_max = CTF_MAX_PTYPE;

  fp->ctf_data_sect = *ctfsect;
  fp->ctf_data_sect.cts_name = nullptr;
  if (symsect != nullptr) fp->ctf_ext_symtab = *symsect;
  if (strsect != nullptr) fp->ctf_ext_strtab = *strsect;
  // The structure copies above brought in the caller's name pointers. All three are replaced by
  // owned copies before the failure test, so that ctf_dict_close never frees a name belonging to
  // the caller.
  fp->ctf_data_sect.cts_name = dup_section_name(ctfsect->cts_name);
  fp->ctf_ext_symtab.cts_name = dup_section_name(symsect != nullptr ? symsect->cts_name : nullptr);
  fp->ctf_ext_strtab.cts_name = dup_section_name(strsect != nullptr ? strsect->cts_name : nullptr);
  if (fp->ctf_data_sect.cts_name == nullptr || fp->ctf_ext_symtab.cts_name == nullptr ||
      fp->ctf_ext_strtab.cts_name == nullptr) {
    err = ENOMEM;
    goto bad;
  }
  if (strsect != nullptr) {
    fp->ctf_strtabs[CTF_STRTAB_1].cts_strs = static_cast<const char *>(strsect->cts_data);
    fp->ctf_strtabs[CTF_STRTAB_1].cts_len = strsect->cts_size;
  }

  if (ctf_str_create_atoms(fp) < 0) {
    err = ENOMEM;
    goto bad;
  }

  fp->ctf_dyn_type_hash = ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
  fp->ctf_dyn_var_hash = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  fp->ctf_snapshot_count = 1;
  fp->ctf_objt_types = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, nullptr);
  fp->ctf_func_types = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, nullptr);
  if (fp->ctf_dyn_type_hash == nullptr || fp->ctf_dyn_var_hash == nullptr ||
      fp->ctf_objt_types == nullptr || fp->ctf_func_types == nullptr) {
    err = ENOMEM;
    goto bad;
  }

  // A foreign image has an owned buffer by now, whichever branch was taken above. The swap must
  // come before the index is built, because all later readers expect host order.
  if (foreign && (err = ctf_flip_sections(fp, hp, fp->ctf_owned_image, 0)) != 0) goto bad;

  ctf_set_base(fp, hp, fp->ctf_image);
  if ((err = init_static_types(fp, hp)) != 0) goto bad;

  // The symbol table is assumed to be little-endian until ctf_symsect_endianness says otherwise
  // and has the map rebuilt.
  fp->ctf_symtab_little_endian = 1;
  // The index sections serve lookups by name with or without a symbol table.
  if ((err = init_symtab(fp, hp, nullptr)) != 0) goto bad;
  if (symsect != nullptr) {
    fp->ctf_symtab_map_len = symsect->cts_size / symsect->cts_entsize;
    fp->ctf_symtab_map = static_cast<uint32_t *>(
        malloc(fp->ctf_symtab_map_len == 0 ? 1 : fp->ctf_symtab_map_len * sizeof(uint32_t)));
    if (fp->ctf_symtab_map == nullptr) {
      err = ENOMEM;
      goto bad;
    }
    // No symbol maps to an entry until the walk says so (with both index
    // sections present there is no walk).
    memset(fp->ctf_symtab_map, 0xff, fp->ctf_symtab_map_len * sizeof(uint32_t));
    if ((err = init_symtab(fp, hp, symsect)) != 0) goto bad;
  }

  // Waits until the name tables exist.
  ctf_set_ctl_hashes(fp);
  // Symbol size decides the data model: 16-byte entries give ILP32, 24-byte ones LP64. Without a
  // symbol table it is LP64, which ctf_model_set can change.
  fp->ctf_data_model =
      &ctf_models[symsect != nullptr && symsect->cts_entsize != 24 ? 0 : 1];
  fp->ctf_refcount = 1;
  return fp;

bad:
  // The messages are moved out first, as closing the dictionary frees those it still holds. The
  // reference count is set to 1 so that the close really releases it, however far construction had
  // got; fields not yet reached are still zero from calloc.
  ctf_set_open_errno(errp, err);
  ctf_queue_move_to_global(fp);
  fp->ctf_refcount = 1;
  ctf_dict_close(fp);
  return nullptr;
}

// The descriptors can live on the stack because ctf_bufopen copies them and duplicates their
// names. The buffers are not copied by this function and remain the caller's to keep and release.
ctf_dict *ctf_open_from_buffers(const void *ctf_data, size_t ctf_size, const void *sym_data,
                                size_t sym_size, size_t sym_entsize, const void *str_data,
                                size_t str_size, int *errp) {
  ctf_sect_t ctfsect{".ctf", ctf_data, ctf_size, 1};
  ctf_sect_t symsect{".ctf", sym_data, sym_size, sym_entsize};
  ctf_sect_t strsect{".ctf", str_data, str_size, 1};
  return ctf_bufopen(&ctfsect, sym_data != nullptr ? &symsect : nullptr,
                     str_data != nullptr ? &strsect : nullptr, errp);
}

ctf_dict *ctf_simple_open(const char *ctfsect, size_t ctfsect_size, const char *symsect,
                          size_t symsect_size, size_t symsect_entsize, const char *strsect,
                          size_t strsect_size, int *errp) {
  return ctf_open_from_buffers(ctfsect, ctfsect_size, symsect, symsect_size, symsect_entsize,
                               strsect, strsect_size, errp);
}

// Returns static memory that must not be freed. It is a bare header whose offsets are all zero, so
// opening it gives a dictionary with an empty body and no types.
const unsigned char *ctf_empty_image(size_t *size) {
  *size = sizeof(empty_image);
  return empty_image;
}

// Drops one reference and destroys the dictionary when it was the last. Null is ignored. It also
// copes with a half-built dictionary, since ctf_bufopen uses it to clean up.
void ctf_dict_close(ctf_dict *fp) {
  if (fp == nullptr) return;
  ctf_debug_printf("ctf_dict_close(%p) refcnt=%u\n", static_cast<void *>(fp), fp->ctf_refcount);
  if (fp->ctf_refcount > 1) {
    fp->ctf_refcount--;
    return;
  }
  // A count of zero marks a dictionary whose destruction is in progress. If something released
  // below leads back here, the call returns without freeing anything twice.
  if (fp->ctf_refcount == 0) return; // already being closed
  fp->ctf_refcount = 0;

  // Called first, while the whole dictionary can still be read.
  if (fp->ctf_link_state_free != nullptr) fp->ctf_link_state_free(fp);
  free(fp->ctf_owned_cu_name);
  free(fp->ctf_owned_parent_name);
  // A parent attached without a reference was never counted, so closing it here would take away
  // somebody else's reference.
  if (!fp->ctf_parent_unreferenced) ctf_dict_close(fp->ctf_parent_dict);

  ctf_dyn_type_t *dtd, *ntd;
  for (dtd = ctf_list_first<ctf_dyn_type_t>(&fp->ctf_dyn_types); dtd != nullptr; dtd = ntd) {
    // The successor is fetched before the entry is unlinked and freed, as it could not be read
    // afterwards.
    ntd = ctf_list_next(dtd);
    ctf_list_delete(&fp->ctf_dyn_types, dtd);
    free(dtd->dtd_vlen);
    free(dtd);
  }
  // The name tables go before the string data: enumerator keys were inserted as the pointers
  // ctf_enum_next returned, not as copies.
  ctf_dynhash_destroy(fp->ctf_dyn_type_hash);
  ctf_dynset_destroy(fp->ctf_conflicting_enums);
  ctf_dynhash_destroy(fp->ctf_struct_names);
  ctf_dynhash_destroy(fp->ctf_union_names);
  ctf_dynhash_destroy(fp->ctf_enum_names);
  ctf_dynhash_destroy(fp->ctf_ident_names);

  ctf_dyn_var_t *dvd, *nvd;
  for (dvd = ctf_list_first<ctf_dyn_var_t>(&fp->ctf_dyn_vars); dvd != nullptr; dvd = nvd) {
    nvd = ctf_list_next(dvd);
    ctf_list_delete(&fp->ctf_dyn_vars, dvd);
    free(dvd->dvd_name);
    free(dvd);
  }
  ctf_dynhash_destroy(fp->ctf_dyn_var_hash);

  ctf_dynhash_destroy(fp->ctf_objt_symhash);
  ctf_dynhash_destroy(fp->ctf_func_symhash);
  free(fp->ctf_objt_index_map);
  free(fp->ctf_func_index_map);
  ctf_dynhash_destroy(fp->ctf_objt_types);
  ctf_dynhash_destroy(fp->ctf_func_types);
  free(fp->ctf_linker_sym_index);
  ctf_dynhash_destroy(fp->ctf_linker_syms);
  while (void *item = ctf_list_first<void>(&fp->ctf_pending_syms)) {
    ctf_list_delete(&fp->ctf_pending_syms, item);
    free(item);
  }

  ctf_str_free_atoms(fp);
  free_section_name(fp->ctf_data_sect.cts_name);
  free_section_name(fp->ctf_ext_symtab.cts_name);
  free_section_name(fp->ctf_ext_strtab.cts_name);
  // Mapped and owned images are separate. ctf_fdopen records a mapping when it opens a raw
  // dictionary, and if the image also had to be copied, both are released here.
  if (fp->ctf_mapped_data != nullptr) ctf_munmap(fp->ctf_mapped_data, fp->ctf_mapped_size);
  free(fp->ctf_owned_image);
  ctf_dynhash_destroy(fp->ctf_ext_string_hash);

  ctf_dynhash_destroy(fp->ctf_type_mapping);
  ctf_dynhash_destroy(fp->ctf_add_processing);
  ctf_dynhash_destroy(fp->ctf_link_inputs);
  ctf_dynhash_destroy(fp->ctf_link_outputs);
  ctf_dynhash_destroy(fp->ctf_link_in_cu_mapping);
  ctf_dynhash_destroy(fp->ctf_link_out_cu_mapping);
  ctf_dynset_destroy(fp->ctf_dedup_atoms_alloc);

  ctf_free_err_warnings(&fp->ctf_messages);
  free(fp->ctf_symtab_map);
  free(fp->ctf_type_offsets);
  free(fp->ctf_pointer_to);
  free(fp->ctf_parent_pointer_to);
  free(fp->ctf_lookup_scratch);
  free(fp->ctf_header);
  free(fp);
}

void ctf_dict_close_compat(ctf_dict *fp) {
  ctf_dict_close(fp);
}

void ctf_file_close(ctf_dict *fp) {
  ctf_dict_close(fp);
}

// Each call must be matched by one ctf_dict_close. The count is a plain increment with no locking.
void ctf_dict_ref(ctf_dict *fp) {
  fp->ctf_refcount++;
}

namespace {

// Shared by the counted and uncounted forms. A null pfp detaches the present parent; the child
// flag stays set, since the type IDs are still those of a child.
int parent_attach(ctf_dict *fp, ctf_dict *pfp, bool unreferenced) {
  if (fp == nullptr || fp == pfp) {
    errno = EINVAL;
    return fp == nullptr ? -1 : ctf_set_errno(fp, EINVAL);
  }
  // A count of zero means that the parent is being destroyed, so it can no longer be attached.
  if (pfp != nullptr && pfp->ctf_refcount == 0) return ctf_set_errno(fp, EINVAL);
  // Compares addresses in ctf_models. A dictionary without a model matches any other.
  if (pfp != nullptr && fp->ctf_data_model != nullptr && pfp->ctf_data_model != nullptr &&
      pfp->ctf_data_model != fp->ctf_data_model)
    return ctf_set_errno(fp, ECTF_DMODEL);

  if (fp->ctf_parent_dict != nullptr && !fp->ctf_parent_unreferenced)
    ctf_dict_close(fp->ctf_parent_dict);
  fp->ctf_parent_dict = nullptr;
  // This cached table describes the previous parent's types, so it is dropped together with it and
  // its length and type limit go back to zero.
  free(fp->ctf_parent_pointer_to);
  fp->ctf_parent_pointer_to = nullptr;
  fp->ctf_parent_pointer_to_len = 0;
  fp->ctf_parent_pointer_to_typemax = 0;

  if (pfp != nullptr) {
    // A child needs a parent name even when its header gave none. If the copy cannot be made, the
    // dictionary is left with no parent at all, the old one having already been released.
    if (fp->ctf_parent_name == nullptr && ctf_parent_name_set(fp, "PARENT") < 0)
      return ctf_set_errno(fp, ENOMEM);
    fp->ctf_flags |= LCTF_CHILD;
    if (!unreferenced) pfp->ctf_refcount++;
    fp->ctf_parent_unreferenced = unreferenced;
  }
  fp->ctf_parent_dict = pfp;
  return 0;
}

} // namespace

int ctf_parent_attach(ctf_dict *fp, ctf_dict *pfp) {
  return parent_attach(fp, pfp, false);
}

// Takes no reference, so the caller must keep the parent open for as long as the child may use it.
int ctf_parent_attach_unref(ctf_dict *fp, ctf_dict *pfp) {
  return parent_attach(fp, pfp, true);
}

int ctf_import(ctf_dict *fp, ctf_dict *pfp) {
  return ctf_parent_attach(fp, pfp);
}

// The result is borrowed: no reference is added, and it is null when no parent is attached.
ctf_dict *ctf_parent_of(ctf_dict *fp) {
  return fp->ctf_parent_dict;
}

ctf_dict *ctf_parent_of_compat(ctf_dict *fp) {
  return fp->ctf_parent_dict;
}

ctf_dict *ctf_parent_dict(ctf_dict *fp) {
  return fp->ctf_parent_dict;
}

// The string belongs to the dictionary and may be null. It stays valid until the name is replaced
// or the dictionary is closed.
const char *ctf_parent_name_get(ctf_dict *fp) {
  return fp->ctf_parent_name;
}

int ctf_parent_name_set(ctf_dict *fp, const char *name) {
  // Copied before the old name is freed, so passing in the dictionary's current name works. If
  // memory runs out, the old name is kept.
  char *copy = strdup(name);
  if (copy == nullptr) return ctf_set_errno(fp, ENOMEM);
  free(fp->ctf_owned_parent_name);
  fp->ctf_owned_parent_name = copy;
  fp->ctf_parent_name = copy;
  return 0;
}

const char *ctf_cu_name_get(ctf_dict *fp) {
  return fp->ctf_cu_name;
}

int ctf_cu_name_set(ctf_dict *fp, const char *name) {
  char *copy = strdup(name);
  if (copy == nullptr) return ctf_set_errno(fp, ENOMEM);
  // Frees just the copy made by an earlier call. A name from the header points into the string
  // table and is not held in this field.
  free(fp->ctf_owned_cu_name);
  fp->ctf_owned_cu_name = copy;
  fp->ctf_cu_name = copy;
  return 0;
}

int ctf_model_get(ctf_dict *fp) {
  return fp->ctf_data_model->ctd_code;
}

// Stores a pointer to the matching table entry. An unknown code sets EINVAL and leaves the present
// model in place.
int ctf_model_set(ctf_dict *fp, int model) {
  for (const ctf_model_t &m : ctf_models)
    if (m.ctd_code == model) {
      fp->ctf_data_model = &m;
      return 0;
    }
  return ctf_set_errno(fp, EINVAL);
}

// Tells the dictionary the byte order of its symbol table, which ctf_bufopen cannot know. Nonzero
// values are normalised to 1 so that the comparison below detects a real change; the map is
// rebuilt only then, and only if there are symbols.
void ctf_symsect_endianness(ctf_dict *fp, int little_endian) {
  int old_endianness = fp->ctf_symtab_little_endian;
  fp->ctf_symtab_little_endian = little_endian != 0;
  if (old_endianness != fp->ctf_symtab_little_endian && fp->ctf_symtab_map != nullptr &&
      fp->ctf_ext_symtab.cts_data != nullptr) {
    int err = init_symtab(fp, fp->ctf_header, &fp->ctf_ext_symtab);
    // The one error init_symtab can return is a bad symbol size, which ctf_bufopen has already
    // ruled out.
    ctf_assert(fp, err == 0);
  }
}

ctf_archive_t *ctf_dict_archive(ctf_dict *fp) {
  return fp->ctf_archive_owner;
}

// The structure is returned by value, but its name and data pointers are not copies; the name is
// freed when the dictionary is closed.
ctf_sect_t ctf_dict_data_section(ctf_dict *fp) {
  return fp->ctf_data_sect;
}

ctf_sect_t ctf_dict_symtab_section(ctf_dict *fp) {
  return fp->ctf_ext_symtab;
}

ctf_sect_t ctf_dict_strtab_section(ctf_dict *fp) {
  return fp->ctf_ext_strtab;
}

// The pointer is stored untouched and ctf_dict_close does not free it, so it stays the caller's to
// release.
void ctf_specific_set(ctf_dict *fp, void *data) {
  fp->ctf_specific = data;
}

void *ctf_specific_get(ctf_dict *fp) {
  return fp->ctf_specific;
}

// Gives the version of the records in memory. An image opened as version 1 reports 2, because the
// upgrade changes the field.
int ctf_dict_version(ctf_dict *fp) {
  return fp->ctf_format_version;
}
