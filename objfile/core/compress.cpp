// Compressed sections: recognising the two stored forms, expanding them when
// a section's whole contents are read, and compressing output sections.
//
// An input section found compressed is not expanded when it is recognised:
// it is only marked (compress_status) and given its uncompressed size, so
// that sizing and layout see the real size and the work of inflating is done
// when, and if, its contents are read. An output section is compressed after
// its final contents exist; when compression does not win, the bytes stay
// plain and the section loses its compression mark.
#include "objfile/core/compress.h"

#include "utility/chartab.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The ELF section flag bit meaning that the contents begin with an ELF compression header. The
// legacy form never carries it; that form is known only by its "ZLIB" magic.
constexpr uint64_t shf_compressed = 0x800;
// All ones is the failure result of zorv_compress_section_contents, so no section may really have
// this uncompressed size.
constexpr zorv_size_type size_failed = ~zorv_size_type(0);
// Room for the largest header. The ELF32 and legacy headers are smaller, so one buffer of this
// size serves whichever form a section turns out to have.
constexpr int max_header_size = zorv_elf64_compression_header_size;
// zstd's level: a good ratio at a speed close to zlib's.
constexpr int zstd_level = 3;

// Shared by the whole process and null until set. Only the pointer is kept, so the table must
// outlive every use of it. Each hook in it may itself be null, and callers test for that.
const zorv_elf_section_header_hooks *elf_section_hooks;

bool is_elf(const zorv *zfile) {
  return zorv_get_flavour(zfile) == zorv_target_elf_flavour;
}

// Without a hook the flags read as 0, so no section then counts as having an ELF compression
// header.
uint64_t elf_section_flags(const asection *sec) {
  if (!elf_section_hooks || !elf_section_hooks->get_flags) return 0;
  return elf_section_hooks->get_flags(sec);
}

// Does nothing when the hook is absent. Callers pass the complete new flag word, built from
// elf_section_flags, because this replaces the flags instead of adding to them.
void set_elf_section_flags(asection *sec, uint64_t flags) {
  if (elf_section_hooks && elf_section_hooks->set_flags) elf_section_hooks->set_flags(sec, flags);
}

void set_elf_section_addralign(asection *sec, uint64_t addralign) {
  if (elf_section_hooks && elf_section_hooks->set_addralign)
    elf_section_hooks->set_addralign(sec, addralign);
}

// The flavour is tested first, so the ELF hooks are never asked about a section of another format.
bool has_shf_compressed(const zorv *zfile, const asection *sec) {
  return is_elf(zfile) && (elf_section_flags(sec) & shf_compressed) != 0;
}

// Any size other than 32 is handled as the 64-bit class throughout, for the header's length as
// well as its layout.
bool elf_class_is_32(zorv *zfile) {
  return zorv_get_arch_size(zfile) == 32;
}

int elf_header_size(zorv *zfile) {
  return elf_class_is_32(zfile) ? zorv_elf32_compression_header_size
                                : zorv_elf64_compression_header_size;
}

// True for sections whose contents are inflated on reading. Their size is already the uncompressed
// one and the stored size is in compressed_size, so no header is counted in size.
bool is_decompressing(const asection *sec) {
  return sec->compress_status == SECTION_DECOMPRESS_ZLIB ||
         sec->compress_status == SECTION_DECOMPRESS_ZSTD;
}

bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// An ELF compression header as the file stores it, in either class.
struct elf_chdr {
  // Values are held in host byte order, and size and addralign are wide enough for both classes. A
  // writer of the 32-bit form must first know that they fit.
  uint32_t type;
  uint64_t size;
  uint64_t addralign;
};

// The caller guarantees 12 (ELF32) or 24 (ELF64) readable bytes.
elf_chdr read_elf_chdr(zorv *zfile, const zorv_byte *bytes) {
  // The target's accessors apply the file's own byte order, so a header read through one file can
  // be written through another of the opposite order.
  const zorv_target *t = zfile->target;
  elf_chdr c;
  c.type = uint32_t(t->zorv_h_getx32(bytes));
  if (elf_class_is_32(zfile)) {
    c.size = t->zorv_h_getx32(bytes + 4);
    c.addralign = t->zorv_h_getx32(bytes + 8);
  } else {
    // bytes 4..7 are ch_reserved
    c.size = t->zorv_h_getx64(bytes + 8);
    c.addralign = t->zorv_h_getx64(bytes + 16);
  }
  return c;
}

// Fills 12 bytes for ELF32 and 24 for ELF64. The 32-bit form stores only 32 bits of size and
// addralign; zorv_convert_section_contents checks that they fit before it calls this.
void write_elf_chdr(zorv *zfile, zorv_byte *bytes, const elf_chdr &c) {
  const zorv_target *t = zfile->target;
  t->zorv_h_putx32(c.type, bytes);
  if (elf_class_is_32(zfile)) {
    t->zorv_h_putx32(c.size, bytes + 4);
    t->zorv_h_putx32(c.addralign, bytes + 8);
  } else {
    // The reserved word is written as zero so that no uninitialised bytes of the caller's buffer
    // reach the output.
    t->zorv_h_putx32(0, bytes + 4);
    t->zorv_h_putx64(c.size, bytes + 8);
    t->zorv_h_putx64(c.addralign, bytes + 16);
  }
}

bool valid_elf_chdr(const elf_chdr &c) {
  // The mask test accepts powers of two and also zero: 8 & 7 is 0 and passes, while 12 & 11 is 8
  // and is refused.
  return (c.type == zorv_ch_compress_zlib || c.type == zorv_ch_compress_zstd) &&
         (c.addralign & (c.addralign - 1)) == 0;
}

void report_too_large(zorv *zfile, asection *sec, zorv_size_type size) {
  _zorv_error_handler("error: %pB(%pA) is too large (%#lx bytes)", zfile, sec, long(size));
}

// The state of a section that compression may change, kept so a failure
// can put everything back.
struct section_state {
  flagword flags;
  zorv_size_type size;
  uint32_t alignment_power;
  unsigned compress_status;
};

// Contents are not part of the state, because both users start from a section that has none. Take
// it before attaching the buffer to be compressed.
section_state save_state(const asection *sec) {
  return {sec->flags, sec->size, sec->alignment_power, sec->compress_status};
}

// Frees the heap contents a failed compression left and restores the rest.
void undo_compression(asection *sec, const section_state &state) {
  // At a failure contents is still a malloc'd buffer, either the caller's or the expanded copy
  // that replaced it. The arena block is stored in the section only on success, so it never
  // reaches this free.
  free(sec->contents);
  sec->contents = nullptr;
  sec->flags = state.flags;
  sec->size = state.size;
  sec->alignment_power = state.alignment_power;
  sec->compress_status = state.compress_status;
}

// A copy of `name` with `prefix` in place of its first `drop` characters,
// from the file's arena.
const char *replace_prefix(zorv *zfile, const char *name, size_t drop, const char *prefix) {
  // drop must not exceed the length of name. For example, ".zdebug_info" with drop 2 and prefix
  // "." gives ".debug_info".
  size_t rest = strlen(name + drop);
  size_t plen = strlen(prefix);
  auto *copy = static_cast<char *>(zorv_alloc(zfile, plen + rest + 1));
  if (!copy) return nullptr;
  memcpy(copy, prefix, plen);
  // The extra byte copies the terminator along with the rest of the name.
  memcpy(copy + plen, name + drop, rest + 1);
  return copy;
}

} // namespace

// Passing null removes the hooks; the helpers above then fall back to flags of 0 and ignored
// updates.
void _zorv_set_elf_section_header_hooks(const zorv_elf_section_header_hooks *hooks) {
  elf_section_hooks = hooks;
}

const zorv_elf_section_header_hooks *_zorv_get_elf_section_header_hooks() {
  return elf_section_hooks;
}

// ---------------------------------------------------------------------------
// Names

zorv_compression_type zorv_compression_type_from_name(const char *name) {
  // Names in the table must be lower case, since only the caller's text is folded. Two names may
  // share a type, as "zlib" and "zlib-gabi" do.
  struct entry {
    const char *name;
    zorv_compression_type type;
  };
  static constexpr entry names[] = {
      {"none", COMPRESSION_NONE}, {"zlib-gnu", COMPRESSION_ZLIB_LEGACY},
      {"zlib", COMPRESSION_ZLIB}, {"zlib-gabi", COMPRESSION_ZLIB},
      {"zstd", COMPRESSION_ZSTD},
  };
  if (!name) return COMPRESSION_UNKNOWN;
  for (const entry &e : names) {
    size_t i = 0;
    // The end of the caller's name stops this loop too, because its zero byte differs from any
    // remaining table character.
    while (e.name[i] && char_tolower(name[i]) == e.name[i])
      i++;
    // Both strings must end together. "zlib" stops at index 4 of "zlib-gnu", where the table name
    // goes on, so the search continues to the exact entry.
    if (!e.name[i] && !name[i]) return e.type;
  }
  return COMPRESSION_UNKNOWN;
}

// Gives one name for each type, so "zlib-gabi" comes back as "zlib". An unknown type gives null,
// which callers must test before printing.
const char *zorv_compression_type_name(zorv_compression_type type) {
  switch (type) {
  case COMPRESSION_NONE:
    return "none";
  case COMPRESSION_ZLIB_LEGACY:
    return "zlib-gnu";
  case COMPRESSION_ZLIB:
    return "zlib";
  case COMPRESSION_ZSTD:
    return "zstd";
  default:
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Headers

int zorv_compression_header_size(zorv *zfile, asection *sec) {
  // Zero means only that there is no ELF header: the section may be plain or in the legacy form,
  // and callers look for the magic to tell. With a null section the answer is the header this
  // file's flags ask for on output.
  if (!is_elf(zfile)) return 0;
  bool elf_form = sec ? has_shf_compressed(zfile, sec) : (zfile->flags & FILE_COMPRESS_GABI) != 0;
  return elf_form ? elf_header_size(zfile) : 0;
}

bool _zorv_check_elf_compression_header(zorv *zfile, const zorv_byte *bytes, asection *sec,
                                        unsigned int *ch_type, zorv_size_type *size,
                                        unsigned int *alignment_power) {
  // The caller must have read a whole header of the file's class. The type is stored even when the
  // header is then refused, but size and alignment are stored only on success.
  if (!has_shf_compressed(zfile, sec)) return false;
  elf_chdr c = read_elf_chdr(zfile, bytes);
  *ch_type = c.type;
  if (!valid_elf_chdr(c)) return false;
  *size = c.size;
  *alignment_power = zorv_log2(c.addralign);
  return true;
}

bool zorv_read_compression_header(zorv *zfile, asection *sec, int *header_size,
                                  zorv_size_type *uncompressed_size, unsigned int *alignment_power,
                                  unsigned int *ch_type) {
  *alignment_power = 0;
  *ch_type = zorv_ch_compress_none;
  // The result has three cases: a positive header_size for a usable ELF header, 0 for the legacy
  // form or plain contents, and -1 for an ELF header that cannot be used. In the last case the
  // function still returns true, so callers must check header_size as well.
  int elf_size = zorv_compression_header_size(zfile, sec);
  int read_size = elf_size ? elf_size : zorv_legacy_compression_header_size;

  // The stored bytes are wanted, not what they expand to.
  zorv_byte header[max_header_size];
  // While the status is set to plain, the read returns the raw header. It is put back below
  // whether or not the read worked, so the section is unchanged on return.
  unsigned saved = sec->compress_status;
  sec->compress_status = SECTION_PLAIN;
  bool compressed = zorv_get_section_contents(zfile, sec, header, 0, zorv_size_type(read_size)) &&
                    (elf_size != 0 || memcmp(header, "ZLIB", 4) == 0);
  sec->compress_status = saved;

  *uncompressed_size = sec->size;
  if (compressed) {
    if (elf_size != 0) {
      if (!_zorv_check_elf_compression_header(zfile, header, sec, ch_type, uncompressed_size,
                                              alignment_power))
        elf_size = -1;
    } else if (strcmp(sec->name, ".debug_str") == 0 && char_is_print(header[4])) {
      // A string table that happens to begin with "ZLIB": a real size would
      // have a zero top byte.
      compressed = false;
    } else {
      *uncompressed_size = zorv_get_be64(header + 4);
    }
  }
  *header_size = elf_size;
  return compressed;
}

bool zorv_is_section_compressed(zorv *zfile, asection *sec) {
  int header_size;
  zorv_size_type uncompressed_size;
  unsigned int alignment_power, ch_type;
  bool compressed = zorv_read_compression_header(zfile, sec, &header_size, &uncompressed_size,
                                                 &alignment_power, &ch_type);
  // A refused ELF header has header_size -1 and a plain section returns false above; an
  // uncompressed size of zero is not counted as compressed either.
  return compressed && header_size >= 0 && uncompressed_size > 0;
}

void zorv_update_compression_header(zorv *zfile, zorv_byte *contents, asection *sec) {
  // Only a file asked to compress has compressed sections to head.
  if (!(zfile->flags & FILE_COMPRESS)) ZORV_FAIL();
  // On entry sec->size and alignment_power must describe the uncompressed data, since the header
  // records them. The caller sets the compressed size afterwards; the alignment is changed here.
  bool elf = is_elf(zfile);
  if (elf && (zfile->flags & FILE_COMPRESS_GABI)) {
    set_elf_section_flags(sec, elf_section_flags(sec) | shf_compressed);
    elf_chdr c;
    c.type = (zfile->flags & FILE_COMPRESS_ZSTD) ? zorv_ch_compress_zstd : zorv_ch_compress_zlib;
    c.size = sec->size;
    // A shift by 64 or more is undefined, so such an alignment is recorded as 0. With power 4 the
    // header says 16, and the section itself then drops to 4 or 8 according to class.
    c.addralign = sec->alignment_power < 64 ? uint64_t(1) << sec->alignment_power : 0;
    write_elf_chdr(zfile, contents, c);
    // The compressed section itself holds the header's words.
    if (elf_class_is_32(zfile)) {
      sec->alignment_power = 2;
      set_elf_section_addralign(sec, 4);
    } else {
      sec->alignment_power = 3;
      set_elf_section_addralign(sec, 8);
    }
    return;
  }
  // The flag must be cleared for the legacy form, or a later reader would take the magic for an
  // ELF header.
  if (elf) set_elf_section_flags(sec, elf_section_flags(sec) & ~shf_compressed);
  memcpy(contents, "ZLIB", 4);
  // The legacy size is big-endian whatever the file's byte order: a size of 300 ends in the bytes
  // 01 2c. This is why converting between byte orders leaves legacy contents alone.
  zorv_put_be64(sec->size, contents + 4);
  sec->alignment_power = 0;
}

// ---------------------------------------------------------------------------
// Reading

bool _zorv_decompress_contents(bool zstd, const zorv_byte *in, zorv_size_type in_size,
                               zorv_byte *out, zorv_size_type out_size) {
  // The input must start after any header. Success requires exactly out_size bytes of output; on
  // failure the output buffer may be partly written.
  if (zstd) {
    if (in_size > SIZE_MAX || out_size > SIZE_MAX) return false;
    size_t made = ZSTD_decompress(out, size_t(out_size), in, size_t(in_size));
    // Less than the header promised is as bad as an error.
    return !ZSTD_isError(made) && made == out_size;
  }

  // zlib counts in 32 bits.
  if (in_size > UINT32_MAX || out_size > UINT32_MAX) return false;
  z_stream strm{};
  strm.next_in = const_cast<Bytef *>(in);
  strm.avail_in = uInt(in_size);
  strm.next_out = out;
  strm.avail_out = uInt(out_size);
  int rc = inflateInit(&strm);
  if (rc != Z_OK) return false;
  // Several zlib streams placed one after another are accepted, each adding to the output. The
  // loop ends when input or output runs out; input left over once the output is full is not an
  // error.
  while (strm.avail_in > 0 && strm.avail_out > 0) {
    // next_out already stands after what the earlier streams produced.
    rc = inflate(&strm, Z_FINISH);
    // Leaving here keeps rc different from Z_OK, so a damaged or cut-off stream fails the test at
    // the end. A completed stream sets rc back to Z_OK through inflateReset.
    if (rc != Z_STREAM_END) break;
    // Another stream may follow the one that ended.
    rc = inflateReset(&strm);
  }
  // Called after a broken stream too, because it frees the state that inflateInit allocated.
  int end = inflateEnd(&strm);
  return rc == Z_OK && end == Z_OK && strm.avail_out == 0;
}

bool zorv_init_section_decompress_status(zorv *zfile, asection *sec) {
  int elf_size = zorv_compression_header_size(zfile, sec);
  int header_size = elf_size ? elf_size : zorv_legacy_compression_header_size;
  zorv_byte header[max_header_size];
  // Only an untouched section can be marked: its size must still be the stored size. The state
  // tests come before the read, and a failed read is reported as the same invalid operation.
  if (sec->rawsize != 0 || sec->contents || sec->compress_status != SECTION_PLAIN ||
      !zorv_get_section_contents(zfile, sec, header, 0, zorv_size_type(header_size))) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  zorv_size_type uncompressed_size;
  unsigned int alignment_power = 0;
  // The legacy form has no type field and is always zlib, so this default stands when there is no
  // ELF header.
  unsigned int ch_type = zorv_ch_compress_zlib;
  if (elf_size == 0) {
    if (memcmp(header, "ZLIB", 4) != 0) {
      zorv_set_error(zorv_error_wrong_format);
      return false;
    }
    uncompressed_size = zorv_get_be64(header + 4);
  } else if (!_zorv_check_elf_compression_header(zfile, header, sec, &ch_type, &uncompressed_size,
                                                 &alignment_power)) {
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }

  // Decompression counts in 32 bits.
  if (sec->size > UINT32_MAX || uncompressed_size > UINT32_MAX) {
    zorv_set_error(zorv_error_nonrepresentable_section);
    return false;
  }

  // The sizes trade places: for 500 stored bytes that expand to 2000, compressed_size becomes 500
  // and size 2000. The stored size must be saved first, as the later read of the raw bytes depends
  // on it.
  sec->compressed_size = sec->size;
  sec->size = uncompressed_size;
  // A larger power is not taken over, and the section keeps the alignment it had.
  if (alignment_power <= 62) sec->alignment_power = alignment_power;
  sec->compress_status =
      ch_type == zorv_ch_compress_zstd ? SECTION_DECOMPRESS_ZSTD : SECTION_DECOMPRESS_ZLIB;
  return true;
}

// If *buffer is null, a buffer is normally allocated with malloc and belongs to the caller;
// otherwise the given one must hold the bytes read. *buffer is set only on success, so on failure
// it is as the caller left it. An empty section sets it to null even if a buffer was given.
bool zorv_get_full_section_contents(zorv *zfile, asection *sec, zorv_byte **buffer) {
  zorv_byte *p = *buffer;
  unsigned status = sec->compress_status;
  // An input with a rawsize is read at that size, while an allocation takes the larger of the two.
  // With rawsize 80 and size 100, 80 bytes are read into a buffer of 100.
  zorv_size_type read_size =
      zfile->direction != write_direction && sec->rawsize != 0 ? sec->rawsize : sec->size;
  zorv_size_type alloc_size = sec->rawsize > sec->size ? sec->rawsize : sec->size;

  if (read_size == 0) {
    *buffer = nullptr;
    return true;
  }
  // Refuse sizes the file cannot back before allocating for them.
  if (!p && status != SECTION_COMPRESSED && _zorv_section_size_implausible(zfile, sec)) {
    report_too_large(zfile, sec, read_size);
    return false;
  }

  switch (status) {
  case SECTION_PLAIN:
    if (!p && !sec->mmapped) {
      p = static_cast<zorv_byte *>(zorv_malloc(alloc_size));
      if (!p) {
        if (zorv_get_error() == zorv_error_no_memory) report_too_large(zfile, sec, alloc_size);
        return false;
      }
    }
    if (!zorv_get_section_contents(zfile, sec, p, 0, read_size)) {
      // *buffer still holds what the caller passed, so a difference means p was allocated here and
      // is ours to free.
      if (p != *buffer) free(p);
      return false;
    }
    // A mapped section was asked without a buffer: its mapping is the answer.
    *buffer = p ? p : sec->contents;
    return true;

  case SECTION_DECOMPRESS_ZLIB:
  case SECTION_DECOMPRESS_ZSTD: {
    int header_size = zorv_compression_header_size(zfile, sec);
    if (header_size == 0) header_size = zorv_legacy_compression_header_size;
    // Without this test the payload length below, compressed_size less the header, would wrap
    // round to a huge number.
    if (sec->compressed_size < zorv_size_type(header_size)) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    auto *stored = static_cast<zorv_byte *>(zorv_malloc(sec->compressed_size));
    if (!stored) return false;
    // Read the stored bytes as a plain section of the stored size.
    zorv_size_type saved_rawsize = sec->rawsize;
    zorv_size_type saved_size = sec->size;
    sec->rawsize = 0;
    sec->size = sec->compressed_size;
    sec->compress_status = SECTION_PLAIN;
    bool ok = zorv_get_section_contents(zfile, sec, stored, 0, sec->compressed_size);
    // The fields are put back before ok is examined, so a failed read also leaves the section
    // marked for expansion with its uncompressed size.
    sec->rawsize = saved_rawsize;
    sec->size = saved_size;
    sec->compress_status = status;
    if (!ok) {
      free(stored);
      return false;
    }
    if (!p) p = static_cast<zorv_byte *>(zorv_malloc(alloc_size));
    if (!p) {
      free(stored);
      return false;
    }
    if (!_zorv_decompress_contents(status == SECTION_DECOMPRESS_ZSTD, stored + header_size,
                                   sec->compressed_size - zorv_size_type(header_size), p,
                                   read_size)) {
      zorv_set_error(zorv_error_bad_value);
      if (p != *buffer) free(p);
      free(stored);
      return false;
    }
    free(stored);
    *buffer = p;
    return true;
  }

  case SECTION_COMPRESSED:
  default:
    // These contents already exist in memory and are handed out as stored, header included;
    // nothing is expanded here.
    if (!sec->contents) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
    if (!p) {
      p = static_cast<zorv_byte *>(zorv_malloc(alloc_size));
      if (!p) return false;
    }
    // The caller may pass the section's own buffer, and memcpy must not be given the same area as
    // source and target.
    if (p != sec->contents) memcpy(p, sec->contents, read_size);
    *buffer = p;
    return true;
  }
}

// ---------------------------------------------------------------------------
// Compressing

zorv_size_type zorv_compress_section_contents(zorv *zfile, asection *sec) {
  // sec->contents must come from malloc, because it is freed on success and replaced by a block
  // from the file's arena. The result is the uncompressed size, even when the bytes stay plain. On
  // failure the section may be half changed, and the two callers below undo that from a saved
  // state.
  bool elf = is_elf(zfile);
  bool gabi = elf && (zfile->flags & FILE_COMPRESS_GABI);
  // zstd exists only behind the ELF header; the legacy form is always zlib.
  bool want_zstd = gabi && (zfile->flags & FILE_COMPRESS_ZSTD);
  int new_header_size = gabi ? elf_header_size(zfile) : zorv_legacy_compression_header_size;

  int orig_header_size;
  zorv_size_type uncompressed_size;
  unsigned int uncompressed_alignment_power, ch_type;
  bool compressed = zorv_read_compression_header(zfile, sec, &orig_header_size, &uncompressed_size,
                                                 &uncompressed_alignment_power, &ch_type);
  // The reader of this file's own sections found a header it cannot use.
  if (compressed && orig_header_size < 0) ZORV_FAIL();
  // Returning this value as a size would look like a failure to the caller, so it is refused here.
  if (uncompressed_size == size_failed) {
    zorv_set_error(zorv_error_bad_value);
    return size_failed;
  }
  zorv_byte *input = sec->contents;
  if (!input) {
    zorv_set_error(zorv_error_invalid_operation);
    return size_failed;
  }

  zorv_size_type compressed_size = 0;
  bool moving = false;
  // Contents that are already compressed take one of two ways: the payload is kept and gets a new
  // header, or it is expanded and compressed afresh like plain input.
  if (compressed) {
    if (orig_header_size == 0) orig_header_size = zorv_legacy_compression_header_size;
    if (sec->size < zorv_size_type(orig_header_size)) {
      zorv_set_error(zorv_error_bad_value);
      return size_failed;
    }
    bool zstd_present = ch_type == zorv_ch_compress_zstd;
    zorv_size_type payload = sec->size - zorv_size_type(orig_header_size);
    // For an ELF32 section of 112 bytes the payload is 100, and under a 24-byte header it becomes
    // 124. It is moved only if the uncompressed size is above that.
    compressed_size = payload + zorv_size_type(new_header_size);
    // zlib data stays zlib data: only its header changes.
    moving = !want_zstd && !zstd_present && compressed_size < uncompressed_size;
    if (!moving) {
      auto *expanded = static_cast<zorv_byte *>(zorv_malloc(uncompressed_size));
      if (!expanded) return size_failed;
      if (!_zorv_decompress_contents(zstd_present, input + orig_header_size, payload, expanded,
                                     uncompressed_size)) {
        free(expanded);
        zorv_set_error(zorv_error_bad_value);
        return size_failed;
      }
      // The section must point to the expanded copy as soon as the old input is freed, since a
      // later failure makes the caller free sec->contents.
      free(input);
      input = expanded;
      sec->contents = expanded;
      sec->alignment_power = uncompressed_alignment_power;
      sec->flags |= SEC_IN_MEMORY;
      sec->compress_status = SECTION_PLAIN;
      sec->size = uncompressed_size;
    }
  }

  zorv_byte *block;
  if (moving) {
    block = static_cast<zorv_byte *>(zorv_alloc(zfile, compressed_size));
    if (!block) return size_failed;
    // The new header records the alignment of the data once expanded.
    sec->alignment_power = uncompressed_alignment_power;
    memcpy(block + new_header_size, input + orig_header_size,
           compressed_size - zorv_size_type(new_header_size));
  } else {
    zorv_size_type bound;
    if (want_zstd) {
      // zstd's worst case exceeds zlib's on small inputs.
      size_t zbound =
          uncompressed_size <= SIZE_MAX ? ZSTD_compressBound(size_t(uncompressed_size)) : 0;
      if (zbound == 0 || ZSTD_isError(zbound)) {
        zorv_set_error(zorv_error_bad_value);
        return size_failed;
      }
      bound = zbound;
    } else {
      bound = compressBound(uLong(uncompressed_size));
    }
    // Keeps the sum of bound and header from wrapping, which would allocate a block too small for
    // the compressor.
    if (bound > size_failed - zorv_size_type(new_header_size)) {
      zorv_set_error(zorv_error_no_memory);
      return size_failed;
    }
    block = static_cast<zorv_byte *>(zorv_alloc(zfile, bound + zorv_size_type(new_header_size)));
    if (!block) return size_failed;
    if (want_zstd) {
      // Output starts after the space left for the header, which is filled in only once
      // compression is known to win.
      size_t made = ZSTD_compress(block + new_header_size, size_t(bound), input,
                                  size_t(uncompressed_size), zstd_level);
      if (ZSTD_isError(made)) {
        // Only the arena block is given back; the input remains in sec->contents for the caller to
        // free.
        zorv_release(zfile, block);
        zorv_set_error(zorv_error_bad_value);
        return size_failed;
      }
      compressed_size = made + zorv_size_type(new_header_size);
    } else {
      // compress takes the room available in made and leaves there the number of bytes written.
      uLongf made = uLongf(bound);
      if (compress(block + new_header_size, &made, input, uLong(uncompressed_size)) != Z_OK) {
        zorv_release(zfile, block);
        zorv_set_error(zorv_error_bad_value);
        return size_failed;
      }
      compressed_size = made + zorv_size_type(new_header_size);
    }
  }

  // The header counts too: 1000 bytes that compress to 990 take 1014 with a 24-byte header, so
  // they stay plain. Equal sizes also stay plain. Moved data never comes here, having been found
  // smaller already.
  if (compressed_size >= uncompressed_size) {
    // Compression does not pay: keep the bytes as they are.
    memcpy(block, input, uncompressed_size);
    if (elf) set_elf_section_flags(sec, elf_section_flags(sec) & ~shf_compressed);
    sec->compress_status = SECTION_PLAIN;
  } else {
    // The header writer reads sec->size as the uncompressed size, so that goes in first and the
    // compressed size follows only after the header is written.
    sec->size = uncompressed_size;
    zorv_update_compression_header(zfile, block, sec);
    sec->size = compressed_size;
    sec->compress_status = SECTION_COMPRESSED;
  }
  // From here on the contents belong to the file's arena and must not be passed to free. The old
  // input is released only now, after its last use.
  sec->contents = block;
  sec->flags |= SEC_IN_MEMORY;
  free(input);
  return uncompressed_size;
}

bool zorv_compress_section(zorv *zfile, asection *sec, zorv_byte *contents) {
  bool writable = zfile->direction == write_direction || zfile->direction == both_direction;
  // A refusal here leaves contents with the caller. Past this point the buffer, which must come
  // from malloc, belongs to the section: it is freed both on success and when compression fails.
  if (!writable || sec->size == 0 || !contents || sec->contents || sec->compressed_size != 0 ||
      sec->compress_status != SECTION_PLAIN) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  section_state state = save_state(sec);
  sec->contents = contents;
  if (zorv_compress_section_contents(zfile, sec) == size_failed) {
    undo_compression(sec, state);
    return false;
  }
  return true;
}

// Reads the whole section at once and compresses it in the form the file's flags ask for. On
// success, size is that of the result, which may be plain; on failure, the section is as it was
// before the call.
bool zorv_init_section_compress_status(zorv *zfile, asection *sec) {
  bool readable = zfile->direction == read_direction || zfile->direction == both_direction;
  // The size is checked against what the file can back before memory is allocated for it.
  if (!readable || sec->size == 0 || sec->contents || (sec->flags & SEC_IN_MEMORY) ||
      sec->compress_status != SECTION_PLAIN || _zorv_section_size_implausible(zfile, sec)) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  auto *contents = static_cast<zorv_byte *>(zorv_malloc(sec->size));
  if (!contents) return false;
  if (!zorv_get_section_contents(zfile, sec, contents, 0, sec->size)) {
    free(contents);
    return false;
  }
  section_state state = save_state(sec);
  sec->contents = contents;
  if (zorv_compress_section_contents(zfile, sec) == size_failed) {
    undo_compression(sec, state);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Copying between files

bool zorv_convert_section_setup(zorv *ifile, asection *isec, zorv *ofile, const char **new_name,
                                zorv_size_type *new_size) {
  // Only debugging sections with contents can change name. *new_name must hold the current name on
  // entry, and a replacement comes from the output file's arena.
  if ((isec->flags & (SEC_DEBUGGING | SEC_HAS_CONTENTS)) == (SEC_DEBUGGING | SEC_HAS_CONTENTS)) {
    const char *name = *new_name;
    // A .zdebug_ name belongs to legacy-compressed contents only.
    bool leaves_legacy_form =
        is_decompressing(isec) || (ofile->flags & (FILE_DECOMPRESS | FILE_COMPRESS_GABI)) != 0;
    // The length is tested before the magic, so a very short section is never read past its end.
    bool holds_legacy_form = isec->compress_status == SECTION_COMPRESSED && isec->contents &&
                             isec->size >= zorv_legacy_compression_header_size &&
                             memcmp(isec->contents, "ZLIB", 4) == 0;
    if (leaves_legacy_form && starts_with(name, ".zdebug_"))
      name = replace_prefix(ofile, name, 2, ".");
    else if (holds_legacy_form && starts_with(name, ".debug_"))
      name = replace_prefix(ofile, name, 1, ".z");
    if (!name) return false;
    *new_name = name;
  }
  *new_size = isec->size;

  // Only the ELF class changes sizes.
  if (!is_elf(ifile) || !is_elf(ofile) || elf_class_is_32(ifile) == elf_class_is_32(ofile))
    return true;
  if (starts_with(isec->name, ".note.gnu.property")) {
    // Without the hook the note keeps its size; zorv_convert_section_contents likewise leaves its
    // bytes alone when it has no hook.
    if (elf_section_hooks && elf_section_hooks->converted_property_size)
      *new_size = elf_section_hooks->converted_property_size(ifile, ofile);
    return true;
  }
  // Contents expanded on reading carry no header.
  if (is_decompressing(isec)) return true;
  // Zero covers plain and legacy contents, whose layout does not depend on the ELF class, so their
  // size stands.
  int header_size = zorv_compression_header_size(ifile, isec);
  if (header_size == 0) return true;
  constexpr zorv_size_type growth =
      zorv_elf64_compression_header_size - zorv_elf32_compression_header_size;
  if (header_size == zorv_elf32_compression_header_size) {
    *new_size += growth;
  } else {
    // A section shorter than its own header would make the subtraction wrap round.
    if (*new_size < zorv_size_type(header_size)) {
      zorv_set_error(zorv_error_wrong_format);
      return false;
    }
    *new_size -= growth;
  }
  return true;
}

bool zorv_convert_section_contents(zorv *ifile, asection *isec, zorv *ofile, zorv_byte **buffer,
                                   zorv_size_type *size) {
  // *buffer must come from malloc, since growing the header replaces it. Returning true with
  // nothing changed means that no conversion was needed; a failure also leaves buffer and size as
  // they were.
  if (!is_elf(ifile) || !is_elf(ofile)) return true;
  bool same_class = elf_class_is_32(ifile) == elf_class_is_32(ofile);
  // A compression header is in its file's byte order, so it is rewritten for
  // a file of the other order too.
  bool same_order = zorv_header_big_endian(ifile) == zorv_header_big_endian(ofile);
  if (same_class && same_order) return true;
  // A property note whose class stays the same goes on to the compression tests below, which leave
  // it unchanged unless it has an ELF compression header.
  if (!same_class && starts_with(isec->name, ".note.gnu.property")) {
    if (elf_section_hooks && elf_section_hooks->convert_property_contents)
      return elf_section_hooks->convert_property_contents(ifile, isec, ofile, buffer, size);
    return true;
  }
  if (is_decompressing(isec)) return true;
  int in_header = zorv_compression_header_size(ifile, isec);
  if (in_header == 0) return true;
  int out_header = elf_header_size(ofile);

  if (!*buffer || *size < zorv_size_type(in_header)) {
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  elf_chdr c = read_elf_chdr(ifile, *buffer);
  if (!valid_elf_chdr(c)) {
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  // The 32-bit header has 32-bit fields, so an uncompressed size of 4 GiB cannot be stored and is
  // refused rather than cut to 0.
  if (out_header == zorv_elf32_compression_header_size &&
      (c.size > UINT32_MAX || c.addralign > UINT32_MAX)) {
    zorv_set_error(zorv_error_nonrepresentable_section);
    return false;
  }

  zorv_size_type payload = *size - zorv_size_type(in_header);
  zorv_byte header[max_header_size];
  // The new header is built apart from the buffer and copied in last. Writing 24 bytes over a
  // 12-byte header would destroy the start of a payload not yet moved.
  write_elf_chdr(ofile, header, c);
  if (out_header > in_header) {
    auto *grown = static_cast<zorv_byte *>(zorv_malloc(payload + zorv_size_type(out_header)));
    if (!grown) return false;
    memcpy(grown + out_header, *buffer + in_header, payload);
    free(*buffer);
    *buffer = grown;
  } else {
    // Going from 24 to 12 bytes moves the payload down over its own start, so the areas may
    // overlap and memmove is needed. The buffer keeps its old allocation; 124 bytes in use become
    // 112. With equal headers the payload stays in place and only the header is rewritten.
    memmove(*buffer + out_header, *buffer + in_header, payload);
  }
  memcpy(*buffer, header, size_t(out_header));
  *size = payload + zorv_size_type(out_header);
  return true;
}
