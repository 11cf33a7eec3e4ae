// Intel hex: a line-oriented text encoding of memory for programmers and boot
// loaders.
//
// Each record is ":", a byte count, a 16-bit address, a type, the data and a
// checksum, all in hex. Addresses beyond 64 KiB are reached through base
// records: a segment base (value << 4, for the first MiB) or a linear base
// (value << 16). Reading makes one section per contiguous run of data;
// writing emits the loadable bytes of an output in address order, choosing
// base records as the addresses require.
#include "objfile/formats/formats.h"

#include <cinttypes>
#include <cstring>

namespace {

// The record types as they stand in the seventh and eighth header digits. ihex_object_p accepts a
// first record only up to ihex_start_linear, so that must stay the highest value.
enum : unsigned {
  ihex_data = 0,
  ihex_end = 1,
  ihex_ext_segment = 2,
  ihex_start_segment = 3,
  ihex_ext_linear = 4,
  ihex_start_linear = 5,
};

// The most data bytes put in one written record. Reading doesn't depend on it and takes the full
// 255 that a two-digit count allows.
constexpr unsigned chunk_bytes = 16;

// Per-file state hung on tdata. ihex_mkobject allocates it zeroed, so the chunk list starts empty;
// ihex_set_section_contents fills it and ihex_write_object_contents walks it.
struct ihex_data_struct {
  formats_chunk_list chunks;
};

ihex_data_struct *tdata_of(zorv *zfile) {
  return static_cast<ihex_data_struct *>(zfile->tdata);
}

// One character, or EOF (-1); -2 on a read error.
int get_char(zorv *zfile) {
  char c;
  zorv_size_type got = zorv_read(&c, 1, zfile);
  if (got == 1) return static_cast<unsigned char>(c);
  // A count of 0 or a file-truncated error is taken as the normal end of input, so -2 is left for
  // the remaining failures.
  if (got == 0 || zorv_get_error() == zorv_error_file_truncated) return -1;
  return -2;
}

// Reads exactly `n` characters; false on a short read (error file truncated
// when nothing else was set).
bool read_exact(zorv *zfile, char *buf, zorv_size_type n) {
  if (zorv_read(buf, n, zfile) != n) {
    // A system-call error is replaced as well; other errors stay as set for the caller to see.
    if (zorv_get_error() == zorv_error_none || zorv_get_error() == zorv_error_system_call)
      zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  return true;
}

// Reports the character and sets the error, but does not stop the scan: the caller must still
// return false.
void bad_character(zorv *zfile, unsigned lineno, int c) {
  char text[5];
  formats_char_text(c, text);
  _zorv_error_handler("%pB:%d: unexpected character `%s' in Intel Hex file", zfile, int(lineno),
                      text);
  zorv_set_error(zorv_error_bad_value);
}

// The first character of `buf[0..n)` that is not a hex digit, or -1.
int first_non_hex(const char *buf, size_t n) {
  // The result goes through unsigned char, so a bad byte 0xff comes back as 255 and can't be
  // mistaken for the -1 that means all digits are good.
  for (size_t i = 0; i < n; ++i)
    if (!formats_is_hex(static_cast<unsigned char>(buf[i])))
      return static_cast<unsigned char>(buf[i]);
  return -1;
}

// Checks the whole file in one pass, creating sections and the start address. It stores no data: a
// section gets its size and the file position of its first record, and ihex_read_section decodes
// the bytes from there later.
bool ihex_scan(zorv *zfile) {
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return false;
  unsigned lineno = 1;
  asection *sec = nullptr;
  // Both bases are added to each data address, and a record that sets one leaves the other in
  // force. The writer has to allow for this when it changes from one kind to the other.
  zorv_vma extbase = 0, segbase = 0;
  zorv_vma start = 0;
  // Room for the largest record: 255 data bytes as 510 digits, plus two checksum digits.
  char buf[2 * 255 + 2];
  for (;;) {
    int c = get_char(zfile);
    if (c == -1) break;
    if (c == -2) return false;
    if (c == '\r') continue;
    if (c == '\n') {
      ++lineno;
      continue;
    }
    if (c != ':') {
      bad_character(zfile, lineno, c);
      return false;
    }
    // The colon has already been consumed, so step back one. ihex_read_section seeks here and
    // expects to meet the colon first.
    file_ptr pos = zorv_tell(zfile) - 1;
    char hdr[8];
    if (!read_exact(zfile, hdr, 8)) return false;
    if (int bad = first_non_hex(hdr, 8); bad >= 0) {
      bad_character(zfile, lineno, bad);
      return false;
    }
    unsigned len = formats_hex2(hdr);
    unsigned addr = formats_hex2(hdr + 2) << 8 | formats_hex2(hdr + 4);
    unsigned type = formats_hex2(hdr + 6);
    if (!read_exact(zfile, buf, 2 * zorv_size_type(len) + 2)) return false;
    if (int bad = first_non_hex(buf, 2 * size_t(len) + 2); bad >= 0) {
      bad_character(zfile, lineno, bad);
      return false;
    }
    // The checksum is the two's complement of the low byte of the sum of all other bytes. An end
    // record with no data and address 0 sums to 1, so 255 (FF) is expected. The outer mask turns
    // 0x100 into 0 when the sum's low byte is 0.
    unsigned sum = len + (addr >> 8) + (addr & 0xff) + type;
    for (unsigned i = 0; i < len; ++i)
      sum += formats_hex2(buf + 2 * i);
    unsigned expected = (0x100 - (sum & 0xff)) & 0xff;
    unsigned found = formats_hex2(buf + 2 * len);
    if (expected != found) {
      _zorv_error_handler("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", zfile,
                          lineno, expected, found);
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    // The i-th big-endian 16-bit value of the data, four digits each. Callers check len first,
    // since buf may hold older digits beyond this record.
    auto word = [&](unsigned i) {
      return formats_hex2(buf + 4 * i) << 8 | formats_hex2(buf + 4 * i + 2);
    };
    switch (type) {
    case ihex_data: {
      zorv_vma where = extbase + segbase + addr;
      // A record that starts exactly where the current section ends extends it; otherwise a new
      // section begins. An empty data record changes nothing in either case. The other record
      // types that let the scan go on clear sec, so a section's records are never interrupted by
      // one of them, which ihex_read_section relies on.
      if (sec && sec->vma + sec->size == where) {
        sec->size += len;
      } else if (len > 0) {
        char secbuf[24];
        // Names count up from the sections already present, so the first is ".sec1". The text is
        // copied out of the stack buffer because the section outlives this block.
        snprintf(secbuf, sizeof secbuf, ".sec%u", zfile->section_count + 1);
        size_t n = strlen(secbuf) + 1;
        auto *name = static_cast<char *>(zorv_alloc(zfile, n));
        if (!name) return false;
        memcpy(name, secbuf, n);
        sec = zorv_make_section_with_flags(zfile, name, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
        if (!sec) return false;
        sec->vma = sec->lma = where;
        sec->size = len;
        sec->filepos = pos;
      }
      break;
    }
    case ihex_end:
      // The end record's own address serves as the start address unless an earlier record gave a
      // nonzero one: ":00010001FE" alone yields 0x100. Anything after this record is not read.
      if (start == 0) start = addr;
      zfile->start_address = start;
      return true;
    case ihex_ext_segment:
      if (len != 2) {
        _zorv_error_handler("%pB:%u: bad extended address record length in Intel Hex file", zfile,
                            lineno);
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      // For example, the value 0x1000 gives a base of 0x10000.
      segbase = zorv_vma(word(0)) << 4;
      sec = nullptr;
      break;
    case ihex_start_segment:
      if (len != 4) {
        _zorv_error_handler("%pB:%u: bad extended start address length in Intel Hex file", zfile,
                            lineno);
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      // Segment and offset combine as segment * 16 + offset: 0x1234 and 0x0010 make 0x12350, added
      // to whatever start already holds.
      start += (zorv_vma(word(0)) << 4) + word(1);
      sec = nullptr;
      break;
    case ihex_ext_linear:
      if (len != 2) {
        _zorv_error_handler("%pB:%u: bad extended linear address record length in Intel Hex file",
                            zfile, lineno);
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      extbase = zorv_vma(word(0)) << 16;
      sec = nullptr;
      break;
    case ihex_start_linear:
      // Two data bytes give just the upper half and are added to start; four give the full 32-bit
      // address and replace it.
      if (len == 2) {
        start += zorv_vma(word(0)) << 16;
      } else if (len == 4) {
        start = zorv_vma(word(0)) << 16 | word(1);
      } else {
        _zorv_error_handler("%pB:%u: bad extended linear start address length in Intel Hex file",
                            zfile, lineno);
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      sec = nullptr;
      break;
    default:
      _zorv_error_handler("%pB:%u: unrecognized ihex type %u in Intel Hex file", zfile, lineno,
                          type);
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
  }
  // A file that ends without an end record is still accepted, with whatever start address was
  // gathered.
  zfile->start_address = start;
  return true;
}

// Decodes a section's bytes from its records on first use.
bool ihex_read_section(zorv *zfile, asection *sec, zorv_byte *contents) {
  // `contents` must have room for sec->size bytes. Checksums are not compared again, as ihex_scan
  // has already done so.
  if (zorv_seek(zfile, sec->filepos, SEEK_SET) != 0) return false;
  zorv_size_type done = 0;
  char buf[2 * 255 + 2];
  while (done < sec->size) {
    int c = get_char(zfile);
    if (c == -2) return false;
    // Running out of input leaves the loop, and the length check after it turns that into an
    // error.
    if (c == -1) break;
    if (c == '\r' || c == '\n') continue;
    if (c != ':') {
      // The scan accepted this text, so it can only have changed since.
      ZORV_ASSERT_FAIL();
      continue;
    }
    char hdr[8];
    if (!read_exact(zfile, hdr, 8) || first_non_hex(hdr, 8) >= 0) break;
    unsigned len = formats_hex2(hdr);
    unsigned type = formats_hex2(hdr + 6);
    if (type != ihex_data) {
      _zorv_error_handler("%pB: internal error in ihex_read_section", zfile);
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    if (!read_exact(zfile, buf, 2 * zorv_size_type(len) + 2)) return false;
    if (first_non_hex(buf, 2 * size_t(len)) >= 0) break;
    // The second condition keeps the copy inside `contents` even if a record holds more than the
    // section has left.
    for (unsigned i = 0; i < len && done < sec->size; ++i)
      contents[done++] = zorv_byte(formats_hex2(buf + 2 * i));
  }
  if (done != sec->size) {
    _zorv_error_handler("%pB: bad section length in ihex_read_section", zfile);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  return true;
}

// One record of `count` data bytes, written in one go.
bool write_record(zorv *zfile, unsigned count, unsigned addr, unsigned type,
                  const zorv_byte *data) {
  // Besides the data digits there are 13 characters: the colon, eight header digits, two checksum
  // digits and CR LF. `count` must not exceed 255.
  char buf[2 * 255 + 13];
  char *p = buf;
  *p++ = ':';
  formats_put_hex2(p, count);
  formats_put_hex2(p + 2, (addr >> 8) & 0xff);
  formats_put_hex2(p + 4, addr & 0xff);
  formats_put_hex2(p + 6, type);
  p += 8;
  unsigned sum = count + ((addr >> 8) & 0xff) + (addr & 0xff) + type;
  for (unsigned i = 0; i < count; ++i, p += 2) {
    formats_put_hex2(p, data[i]);
    sum += data[i];
  }
  // The loop has left p just past the data, where the checksum goes. An end record comes out as
  // ":00000001FF".
  formats_put_hex2(p, (0x100 - (sum & 0xff)) & 0xff);
  p[2] = '\r';
  p[3] = '\n';
  zorv_size_type total = 2 * zorv_size_type(count) + 13;
  return zorv_write(buf, total, zfile) == total;
}

} // namespace

zorv_cleanup ihex_object_p(zorv *zfile) {
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return nullptr;
  char b[9];
  // Nine characters are a colon and one full header. A shorter file is reported as wrong format,
  // not as truncated, while other read errors are kept.
  if (zorv_read(b, 9, zfile) != 9) {
    if (zorv_get_error() == zorv_error_file_truncated || zorv_get_error() == zorv_error_none)
      zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  if (b[0] != ':' || first_non_hex(b + 1, 8) >= 0 || formats_hex2(b + 7) > ihex_start_linear) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  if (!ihex_mkobject(zfile)) return nullptr;
  void *tdata = zfile->tdata;
  // Past the header test, a malformed record fails with the error the scan set. The state is
  // released and tdata cleared so that no stale pointer remains.
  if (!ihex_scan(zfile)) {
    zorv_release(zfile, tdata);
    zfile->tdata = nullptr;
    return nullptr;
  }
  return _zorv_no_cleanup;
}

bool ihex_mkobject(zorv *zfile) {
  auto *t = static_cast<ihex_data_struct *>(zorv_zalloc(zfile, sizeof(ihex_data_struct)));
  if (!t) return false;
  zfile->tdata = t;
  return true;
}

bool ihex_get_section_contents(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                               zorv_size_type count) {
  // Testing count against the size first keeps the subtraction from wrapping. With a size of 16
  // and a count of 8, offsets 0 to 8 pass.
  if (offset < 0 || count > sec->size || uint64_t(offset) > sec->size - count) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // The first request decodes the whole section and keeps it in format_data; later ones just copy
  // from it. The pointer is set only after a successful decode, so a failed one is never served as
  // data.
  if (!sec->format_data) {
    auto *contents = static_cast<zorv_byte *>(zorv_alloc(zfile, sec->size ? sec->size : 1));
    if (!contents) return false;
    if (!ihex_read_section(zfile, sec, contents)) return false;
    sec->format_data = contents;
  }
  if (count) memcpy(buf, static_cast<zorv_byte *>(sec->format_data) + offset, count);
  return true;
}

bool ihex_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach) {
  // An architecture the default routine refuses is an error unless it is the unknown one, which
  // this format can accept.
  if (!zorv_default_set_arch_mach(zfile, arch, mach)) return arch == zorv_arch_unknown;
  return true;
}

bool ihex_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                               zorv_size_type count) {
  // Sections that are not both allocated and loaded succeed without being stored, so they leave no
  // trace in the output.
  if (count == 0 || (sec->flags & (SEC_ALLOC | SEC_LOAD)) != (SEC_ALLOC | SEC_LOAD)) return true;
  auto *t = tdata_of(zfile);
  if (!t) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // Addresses come from lma, the load address, not vma. Nothing is written to the file until
  // ihex_write_object_contents runs.
  return formats_add_chunk(zfile, &t->chunks, sec->lma + zorv_vma(offset), data, count);
}

// Splits each chunk into records, emitting a base record whenever the next address lies outside
// the current 64 KiB window, then the start address and the end record. With no state or no
// chunks, those last parts are still written.
bool ihex_write_object_contents(zorv *zfile) {
  auto *t = tdata_of(zfile);
  zorv_vma segbase = 0, extbase = 0;
  for (formats_chunk *l = t ? t->chunks.head : nullptr; l; l = l->next) {
    // Cut to its low 32 bits after the check, so a sign-extended 0xffffffff80000000 is written as
    // 0x80000000.
    zorv_vma where = l->where;
    // Only 32-bit addresses, zero- or sign-extended, fit the format.
    if (!formats_check_32bit_range(zfile, where, l->size, "Intel Hex")) return false;
    where &= 0xffffffffull;
    const zorv_byte *p = l->data;
    zorv_size_type count = l->size;
    while (count > 0) {
      zorv_size_type now = count > chunk_bytes ? chunk_bytes : count;
      // The first test also keeps the subtraction in the second from wrapping.
      if (where < extbase + segbase || where - (extbase + segbase) > 0xffff) {
        // Segment bases serve the first MiB as long as no linear base is in force. For 0x12345
        // segbase is 0x10000, sent as bytes 10 00, and the data record then carries 0x2345.
        if (extbase == 0 && where <= 0xfffff) {
          segbase = where & 0xf0000;
          zorv_byte addr[2] = {zorv_byte((segbase >> 12) & 0xff), zorv_byte((segbase >> 4) & 0xff)};
          if (!write_record(zfile, 2, 0, ihex_ext_segment, addr)) return false;
        } else {
          // Readers such as ihex_scan add both bases, so a leftover segment base must be cancelled
          // before a linear one is set.
          if (segbase != 0) {
            zorv_byte zero[2] = {0, 0};
            if (!write_record(zfile, 2, 0, ihex_ext_segment, zero)) return false;
            segbase = 0;
          }
          // For 0x12345678 the base is 0x12340000, sent as bytes 12 34, which leaves 0x5678 for
          // the data record.
          extbase = where & 0xffff0000ull;
          if (where > extbase + 0xffff) {
            _zorv_error_handler("%pB: address %#" PRIx64 " out of range for Intel Hex file", zfile,
                                where);
            zorv_set_error(zorv_error_bad_value);
            return false;
          }
          zorv_byte addr[2] = {zorv_byte((extbase >> 24) & 0xff),
                               zorv_byte((extbase >> 16) & 0xff)};
          if (!write_record(zfile, 2, 0, ihex_ext_linear, addr)) return false;
        }
      }
      // At most 0xffff after the base selection above. With 16 bytes to write at 0xfff8, the
      // record is cut to 8, and the next pass picks a new base for the rest.
      zorv_vma rec_addr = where - extbase - segbase;
      // A record never crosses a 64 KiB boundary.
      if (rec_addr + now > 0xffff + 1) now = 0x10000 - rec_addr;
      if (!write_record(zfile, unsigned(now), unsigned(rec_addr), ihex_data, p)) return false;
      where += now;
      p += now;
      count -= now;
    }
  }
  zorv_vma start = zfile->start_address;
  if (!formats_check_32bit_range(zfile, start, 1, "Intel Hex")) return false;
  start &= 0xffffffffull;
  // A zero start address gets no record; ihex_scan arrives at 0 without one.
  if (start != 0) {
    if (start <= 0xfffff) {
      // The segment holds just the top four bits and the offset the low sixteen: 0x12345 becomes
      // 1000 and 2345, which ihex_scan adds back as 0x10000 + 0x2345.
      zorv_byte s[4] = {zorv_byte((start & 0xf0000) >> 12), 0, zorv_byte((start >> 8) & 0xff),
                        zorv_byte(start & 0xff)};
      if (!write_record(zfile, 4, 0, ihex_start_segment, s)) return false;
    } else {
      // All four bytes, high byte first, matching the four-byte form that ihex_scan takes as the
      // whole address.
      zorv_byte s[4] = {zorv_byte((start >> 24) & 0xff), zorv_byte((start >> 16) & 0xff),
                        zorv_byte((start >> 8) & 0xff), zorv_byte(start & 0xff)};
      if (!write_record(zfile, 4, 0, ihex_start_linear, s)) return false;
    }
  }
  // The address here is 0, so it adds no start address of its own when the file is read back.
  return write_record(zfile, 0, 0, ihex_end, nullptr);
}
