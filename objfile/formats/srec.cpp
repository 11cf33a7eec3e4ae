// Motorola S-records, plain ("srec") and with a leading block of symbol lines
// ("symbolsrec").
//
// A record is "S", a type digit, a byte count, an address of 2, 3 or 4 bytes,
// the data and a ones' complement checksum, all in hex. S1/S2/S3 carry data,
// S0 a header, S7/S8/S9 the start address that ends the file. Reading makes
// one section per contiguous run of data; writing picks the smallest data
// record type that reaches the highest address of the output, and the
// smallest termination record that holds both that and the start address.
#include "objfile/formats/formats.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Process-wide settings; nothing in the program changes them.
unsigned srec_max_data_bytes = 16;
// When set, srec_set_section_contents picks S3 for the data whatever the addresses are, which also
// makes the termination record S7.
bool srec_force_s3 = false;

// One symbol read from a symbol line. Node and name are both allocated from the file, so neither
// is freed on its own.
struct srec_symbol {
  srec_symbol *next;
  const char *name;
  zorv_vma value;
};

// Per-file state behind tdata. Reading fills the symbol list, and writing collects chunks until
// write_records turns them into text. srec_mkobject zero-fills it, so empty lists are null
// pointers.
struct srec_data_struct {
  formats_chunk_list chunks;
  int type; // output data record type: 1, 2 or 3
  srec_symbol *symbols;
  // Last node of the list, so that appending needs no walk and the symbols stay in file order.
  srec_symbol *symtail;
  // Array built from the list by the first srec_canonicalize_symtab call and reused by later ones,
  // so the pointers handed out stay the same.
  asymbol *csymbols;
};

srec_data_struct *tdata_of(zorv *zfile) {
  return static_cast<srec_data_struct *>(zfile->tdata);
}

// Address bytes of each record type.
unsigned address_bytes(int type) {
  switch (type) {
  case 2:
  case 8:
    return 3;
  case 3:
  case 7:
    return 4;
  default:
    return 2;
  }
}

// Returns the next byte as 0 to 255, or -1 when there is none. The cast keeps a 0xff byte distinct
// from -1. *error is set on a real read failure but not cleared otherwise, so callers start it at
// false to tell a failure from the end of the file.
int get_char(zorv *zfile, bool *error) {
  char c;
  zorv_size_type got = zorv_read(&c, 1, zfile);
  if (got == 1) return static_cast<unsigned char>(c);
  if (got != 0 && zorv_get_error() != zorv_error_file_truncated) *error = true;
  return -1;
}

// Reports the character with its line number and sets the error code. The caller still has to
// return false itself.
void bad_character(zorv *zfile, unsigned lineno, int c) {
  char text[5];
  formats_char_text(c, text);
  _zorv_error_handler("%pB:%d: unexpected character `%s' in S-record file", zfile, int(lineno),
                      text);
  zorv_set_error(zorv_error_bad_value);
}

// Marks the file as cut short unless a more specific error is already set. The result is false in
// every case, so callers can return the call directly.
bool truncated() {
  if (zorv_get_error() == zorv_error_none || zorv_get_error() == zorv_error_system_call)
    zorv_set_error(zorv_error_file_truncated);
  return false;
}

// Appends a copy of the name, which need not be zero-terminated. Both allocations are checked
// before anything is linked, so a failure leaves the list and symcount in step;
// srec_canonicalize_symtab sizes its array from symcount.
bool add_symbol(zorv *zfile, srec_data_struct *t, const char *name, size_t len, zorv_vma value) {
  auto *sym = static_cast<srec_symbol *>(zorv_alloc(zfile, sizeof(srec_symbol)));
  auto *copy = static_cast<char *>(zorv_alloc(zfile, len + 1));
  if (!sym || !copy) return false;
  memcpy(copy, name, len);
  copy[len] = 0;
  sym->next = nullptr;
  sym->name = copy;
  sym->value = value;
  if (t->symtail)
    t->symtail->next = sym;
  else
    t->symbols = sym;
  t->symtail = sym;
  ++zfile->symcount;
  return true;
}

// One symbol line, after its leading space.
bool scan_symbol_line(zorv *zfile, srec_data_struct *t, unsigned *lineno) {
  // A line may hold several name and value pairs. For "  start $1000" the caller has eaten the
  // first space, the loop skips the second, collects "start", steps over the dollar sign and
  // gathers 0x1000. A name with no digits after it gets the value 0.
  bool error = false;
  int c = get_char(zfile, &error);
  for (;;) {
    while (c == ' ' || c == '\t')
      c = get_char(zfile, &error);
    if (c == '\n') {
      ++*lineno;
      return true;
    }
    // The line is not counted here: the newline after the carriage return goes to srec_scan, which
    // counts it.
    if (c == '\r') return true;
    if (c < 0) return error ? false : truncated();
    // Blanks, line ends and the end of input were handled above, so the name has at least one
    // character.
    std::string name;
    while (c >= 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      name.push_back(char(c));
      c = get_char(zfile, &error);
    }
    while (c == ' ' || c == '\t')
      c = get_char(zfile, &error);
    if (c == '$') c = get_char(zfile, &error);
    zorv_vma value = 0;
    while (c >= 0 && formats_is_hex(c)) {
      value = value << 4 | zorv_vma(formats_hex_value(c));
      c = get_char(zfile, &error);
    }
    if (!add_symbol(zfile, t, name.data(), name.size(), value)) return false;
    if (c == ' ' || c == '\t') continue;
    if (c == '\n') {
      ++*lineno;
      return true;
    }
    if (c == '\r') return true;
    // The pair was already added, but a symbol line that stops without a line end still fails the
    // whole scan.
    if (c < 0) return error ? false : truncated();
    bad_character(zfile, *lineno, c);
    return false;
  }
}

// Makes a loadable section named by its number: .sec1 for the first, .sec2 for the next. The name
// is copied out of the stack buffer because the section keeps the pointer. `pos` must be the
// offset of the "S" of the section's first record, since srec_read_section starts decoding there.
bool new_section(zorv *zfile, asection **sec, zorv_vma where, zorv_size_type size, file_ptr pos) {
  char secbuf[24];
  snprintf(secbuf, sizeof secbuf, ".sec%u", zfile->section_count + 1);
  size_t n = strlen(secbuf) + 1;
  auto *name = static_cast<char *>(zorv_alloc(zfile, n));
  if (!name) return false;
  memcpy(name, secbuf, n);
  *sec = zorv_make_section_with_flags(zfile, name, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  if (!*sec) return false;
  (*sec)->vma = (*sec)->lma = where;
  (*sec)->size = size;
  (*sec)->filepos = pos;
  return true;
}

// Checks the records and lays out the sections without keeping any data bytes; srec_read_section
// decodes those again on demand. Each turn of the loop starts at the first character of a line or
// record, and `sec` is the section that the next data record may extend, or null.
bool srec_scan(zorv *zfile) {
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return false;
  srec_data_struct *t = tdata_of(zfile);
  unsigned lineno = 1;
  asection *sec = nullptr;
  // The byte count has two hex digits, so it is at most 255 and the record body at most 510
  // characters.
  char buf[2 * 255];
  for (;;) {
    bool error = false;
    int c = get_char(zfile, &error);
    // Input may end without a termination record; the start address is then left as it was.
    if (c < 0) return !error;
    // Symbol and "$" lines break a run. srec_read_section accepts nothing but records and line
    // ends between the records of one section, so data after such a line needs a section of its
    // own.
    if (c != '\n' && c != '\r' && c != 'S') sec = nullptr;
    switch (c) {
    case '\n':
      ++lineno;
      continue;
    case '\r':
      continue;
    case ' ':
      if (!scan_symbol_line(zfile, t, &lineno)) return false;
      continue;
    case '$':
      // The rest of a "$" line, such as the file name after "$$", is ignored. The symbols come
      // from the lines that begin with a space.
      while ((c = get_char(zfile, &error)) >= 0 && c != '\n') {
      }
      if (error) return false;
      if (c == '\n') ++lineno;
      continue;
    case 'S':
      break;
    default:
      bad_character(zfile, lineno, c);
      return false;
    }
    // The "S" has already been consumed, so step back one to get the offset of the record itself.
    file_ptr pos = zorv_tell(zfile) - 1;
    char hdr[3];
    if (zorv_read(hdr, 3, zfile) != 3) return truncated();
    for (int i = 1; i < 3; ++i)
      if (!formats_is_hex(static_cast<unsigned char>(hdr[i]))) {
        bad_character(zfile, lineno, static_cast<unsigned char>(hdr[i]));
        return false;
      }
    int type = hdr[0] >= '0' && hdr[0] <= '9' ? hdr[0] - '0' : -1;
    unsigned count = formats_hex2(hdr + 1);
    // The smallest count covers the address and the checksum with no data: 3 for S1, 4 for S2 and
    // 5 for S3. It also keeps the subtraction that yields the data size from wrapping.
    unsigned min = type == 2 || type == 8 ? 4 : type == 3 || type == 7 ? 5 : 3;
    if (count < min) {
      _zorv_error_handler("%pB:%d: byte count %d too small", zfile, int(lineno), int(count));
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    if (zorv_read(buf, 2 * count, zfile) != 2 * count) return truncated();
    if (type < 0 || type == 0 || type == 4 || type == 5 || type == 6) {
      if (type == 0 || type == 5) sec = nullptr;
      continue;
    }
    for (unsigned i = 0; i < 2 * count; ++i)
      if (!formats_is_hex(static_cast<unsigned char>(buf[i]))) {
        bad_character(zfile, lineno, static_cast<unsigned char>(buf[i]));
        return false;
      }
    unsigned abytes = address_bytes(type);
    zorv_vma address = 0;
    // The checksum covers the count, address and data. For S10510000102E7 the sum is
    // 05+10+00+01+02 = 18 hex, and the low byte of its complement is E7. The loop stops one byte
    // short to leave the checksum out of its own sum.
    unsigned sum = count;
    for (unsigned i = 0; i < count - 1; ++i) {
      unsigned b = formats_hex2(buf + 2 * i);
      sum += b;
      if (i < abytes) address = address << 8 | b;
    }
    if (((~sum) & 0xff) != formats_hex2(buf + 2 * (count - 1))) {
      _zorv_error_handler("%pB:%d: bad checksum in S-record file", zfile, int(lineno));
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    // A termination record ends the scan, so whatever follows it in the file is not looked at.
    if (type >= 7) {
      zfile->start_address = address;
      return true;
    }
    zorv_size_type bytes = count - abytes - 1;
    // A record that starts exactly where the section ends extends it: a section at 0x1000 with 16
    // bytes grows with a record at 0x1010. A gap, an overlap or a step back starts a new section.
    if (sec && sec->vma + sec->size == address) {
      sec->size += bytes;
    } else if (!new_section(zfile, &sec, address, bytes, pos)) {
      return false;
    }
  }
}

// Decodes one whole section by reading its records again from filepos. `contents` must have room
// for sec->size bytes. The checksums are not tested again, as srec_scan has done that.
bool srec_read_section(zorv *zfile, asection *sec, zorv_byte *contents) {
  if (zorv_seek(zfile, sec->filepos, SEEK_SET) != 0) return false;
  zorv_size_type done = 0;
  char buf[2 * 255];
  for (;;) {
    bool error = false;
    int c = get_char(zfile, &error);
    if (error) return false;
    if (c < 0) break;
    if (c == '\n' || c == '\r') continue;
    if (c != 'S') {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    char hdr[3];
    if (zorv_read(hdr, 3, zfile) != 3) return truncated();
    if (!formats_is_hex(static_cast<unsigned char>(hdr[1])) ||
        !formats_is_hex(static_cast<unsigned char>(hdr[2]))) {
      ZORV_ASSERT_FAIL();
      break;
    }
    unsigned count = formats_hex2(hdr + 1);
    if (zorv_read(buf, 2 * count, zfile) != 2 * count) return truncated();
    int type = hdr[0] - '0';
    // A record that carries no data ends the run; the size test after the loop decides whether
    // enough was read.
    if (type < 1 || type > 3) break;
    unsigned abytes = address_bytes(type);
    if (count < abytes + 1) break;
    zorv_vma address = 0;
    for (unsigned i = 0; i < abytes; ++i)
      address = address << 8 | formats_hex2(buf + 2 * i);
    // `done` bytes are in place, so the next record must start right after them. Another address
    // belongs to the next section.
    if (address != sec->vma + done) break;
    unsigned bytes = count - abytes - 1;
    // `done` does not exceed the size, so the subtraction cannot wrap, and this test keeps the
    // copy inside `contents`.
    if (bytes > sec->size - done) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    for (unsigned i = 0; i < bytes; ++i)
      contents[done++] = zorv_byte(formats_hex2(buf + 2 * (abytes + i)));
  }
  // The records must supply exactly the size that the scan worked out; a shorter run means that
  // the file no longer matches it.
  if (done != sec->size) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  return true;
}

// Shared by both recognisers once the leading characters match. symcount is cleared first because
// add_symbol counts up from it. After a failed scan tdata and symcount are reset, so that nothing
// points at the released state.
zorv_cleanup object_p(zorv *zfile) {
  if (!srec_mkobject(zfile)) return nullptr;
  void *tdata = zfile->tdata;
  zfile->symcount = 0;
  if (!srec_scan(zfile)) {
    zorv_release(zfile, tdata);
    zfile->tdata = nullptr;
    zfile->symcount = 0;
    return nullptr;
  }
  if (zfile->symcount > 0) zfile->flags |= FILE_HAS_SYMS;
  return _zorv_no_cleanup;
}

bool write_text(zorv *zfile, const char *text, size_t len) {
  return zorv_write(text, len, zfile) == len;
}

// Formats and writes one record of any type. The address bytes, `count` and the checksum byte must
// add up to at most 255, which is also what the buffer is sized for. With no data and address 0,
// type 9 gives count 03 and checksum FC.
bool write_record(zorv *zfile, int type, zorv_vma address, const zorv_byte *data, unsigned count) {
  char buf[4 + 2 * 255 + 2];
  unsigned abytes = address_bytes(type);
  unsigned bytecount = abytes + count + 1;
  char *p = buf;
  *p++ = 'S';
  *p++ = char('0' + type);
  formats_put_hex2(p, bytecount);
  p += 2;
  unsigned sum = bytecount;
  // The address goes out with its highest byte first; a two-byte 0x1234 gives 12 and then 34.
  for (unsigned i = abytes; i-- > 0; p += 2) {
    unsigned b = unsigned(address >> (8 * i)) & 0xff;
    formats_put_hex2(p, b);
    sum += b;
  }
  for (unsigned i = 0; i < count; ++i, p += 2) {
    formats_put_hex2(p, data[i]);
    sum += data[i];
  }
  formats_put_hex2(p, (~sum) & 0xff);
  p += 2;
  *p++ = '\r';
  *p++ = '\n';
  return write_text(zfile, buf, size_t(p - buf));
}

// Writes the header, the data and the termination record in that order. The data record type must
// be final by now, so all section contents have to be set before this runs.
bool write_records(zorv *zfile) {
  srec_data_struct *t = tdata_of(zfile);
  const char *name = zorv_get_filename(zfile) ? zorv_get_filename(zfile) : "";
  // The header carries at most the first 40 characters of the file name.
  size_t namelen = strnlen(name, 40);
  if (!write_record(zfile, 0, 0, reinterpret_cast<const zorv_byte *>(name), unsigned(namelen)))
    return false;
  int type = t ? t->type : 1;
  // A record of type n has n + 1 address bytes and one checksum byte, which leaves 255 - (n + 1) -
  // 1 = 253 - n for data. For S3 that is 250.
  if (srec_max_data_bytes > unsigned(253 - type)) srec_max_data_bytes = unsigned(253 - type);
  // With zero bytes per record the loop below would not advance.
  if (srec_max_data_bytes == 0) srec_max_data_bytes = 1;
  for (formats_chunk *l = t ? t->chunks.head : nullptr; l; l = l->next) {
    zorv_size_type done = 0;
    unsigned opb = zorv_octets_per_byte(zfile, nullptr);
    // Only 32-bit addresses, zero- or sign-extended, fit the format.
    if (!formats_check_32bit_range(zfile, l->where, (l->size + opb - 1) / opb, "S-record"))
      return false;
    while (done < l->size) {
      zorv_size_type n = l->size - done;
      if (n > srec_max_data_bytes) n = srec_max_data_bytes;
      // `done` counts octets while addresses count the target's bytes, hence the division. With
      // one octet per byte, a 40-octet chunk at 0x1000 becomes records of 16, 16 and 8 at 0x1000,
      // 0x1010 and 0x1020.
      if (!write_record(zfile, type, l->where + done / opb, l->data + done, unsigned(n)))
        return false;
      done += n;
    }
  }
  // The termination record is wide enough for the start address, whatever
  // the data records needed.
  zorv_vma start = zfile->start_address;
  if (!formats_check_32bit_range(zfile, start, 1, "S-record")) return false;
  // The range check also accepts sign-extended addresses. The mask drops their upper half, so that
  // 0xffffffff80000000 is sized and written as 0x80000000.
  start &= 0xffffffffull;
  int start_type = start > 0xffffff ? 3 : start > 0xffff ? 2 : 1;
  // Types 1, 2 and 3 pair with S9, S8 and S7. S1 data with a start address of 0x12345 gives max(1,
  // 2) = 2 and so S8.
  return write_record(zfile, 10 - std::max(type, start_type), start, nullptr, 0);
}

} // namespace

// A cheap test of the first four characters before anything is allocated. A mismatch or a shorter
// file sets wrong_format; the full check is left to srec_scan.
zorv_cleanup srec_object_p(zorv *zfile) {
  char b[4];
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return nullptr;
  if (zorv_read(b, 4, zfile) != 4 || b[0] != 'S' ||
      !formats_is_hex(static_cast<unsigned char>(b[1])) ||
      !formats_is_hex(static_cast<unsigned char>(b[2])) ||
      !formats_is_hex(static_cast<unsigned char>(b[3]))) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  return object_p(zfile);
}

zorv_cleanup symbolsrec_object_p(zorv *zfile) {
  char b[2];
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return nullptr;
  if (zorv_read(b, 2, zfile) != 2 || b[0] != '$' || b[1] != '$') {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  return object_p(zfile);
}

// Attaches fresh state. The record type starts at the smallest, S1, and srec_set_section_contents
// raises it as addresses require.
bool srec_mkobject(zorv *zfile) {
  auto *t = static_cast<srec_data_struct *>(zorv_zalloc(zfile, sizeof(srec_data_struct)));
  if (!t) return false;
  t->type = 1;
  zfile->tdata = t;
  return true;
}

bool srec_get_section_contents(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                               zorv_size_type count) {
  // Testing count first lets the offset be compared without an addition that could overflow. For a
  // 32-byte section, offset 24 with count 8 passes, and count 9 fails because 24 > 23.
  if (offset < 0 || count > sec->size || uint64_t(offset) > sec->size - count) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // The first request decodes the whole section and later ones copy from that buffer. It is stored
  // after a successful read, so a failed one leaves nothing half filled behind.
  if (!sec->format_data) {
    auto *contents = static_cast<zorv_byte *>(zorv_alloc(zfile, sec->size ? sec->size : 1));
    if (!contents) return false;
    if (!srec_read_section(zfile, sec, contents)) return false;
    sec->format_data = contents;
  }
  if (count) memcpy(buf, static_cast<zorv_byte *>(sec->format_data) + offset, count);
  return true;
}

// Bytes for one pointer per symbol and the closing null; 3 symbols need 4 pointers.
long srec_symtab_upper_bound(zorv *zfile) {
  return long(zfile->symcount + 1) * long(sizeof(asymbol *));
}

// `symbols` must have the room that srec_symtab_upper_bound reports, because a null is stored
// after the last pointer.
long srec_canonicalize_symtab(zorv *zfile, asymbol **symbols) {
  srec_data_struct *t = tdata_of(zfile);
  unsigned count = zfile->symcount;
  if (!t) {
    symbols[0] = nullptr;
    return 0;
  }
  if (!t->csymbols && count > 0) {
    auto *csyms =
        static_cast<asymbol *>(zorv_zalloc(zfile, zorv_size_type(count) * sizeof(asymbol)));
    if (!csyms) return -1;
    unsigned i = 0;
    for (srec_symbol *s = t->symbols; s && i < count; s = s->next, ++i) {
      csyms[i].owner_file = zfile;
      csyms[i].name = s->name;
      csyms[i].value = s->value;
      csyms[i].flags = SYM_GLOBAL;
      // Symbol lines give full addresses and name no section, so the symbols are absolute.
      csyms[i].section = zorv_abs_section_ptr;
    }
    t->csymbols = csyms;
  }
  for (unsigned i = 0; i < count; ++i)
    symbols[i] = t->csymbols + i;
  symbols[count] = nullptr;
  return count;
}

void srec_print_symbol(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how) {
  FILE *file = static_cast<FILE *>(stream);
  if (how == zorv_print_symbol_name) {
    fprintf(file, "%s", symbol->name);
    return;
  }
  zorv_print_symbol_value_and_flags(zfile, file, symbol);
  fprintf(file, " %-5s %s", symbol->section->name, symbol->name);
}

void srec_get_symbol_info(zorv *, asymbol *symbol, struct zorv_symbol_info *info) {
  zorv_symbol_info(symbol, info);
}

// An unknown architecture is accepted by installing the default description; others go through the
// library's usual check.
bool srec_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach) {
  if (arch == zorv_arch_unknown) {
    zorv_set_arch_info(zfile, &_zorv_default_arch_struct);
    return true;
  }
  return zorv_default_set_arch_mach(zfile, arch, mach);
}

// Queues the data for write_records; nothing reaches the file yet. Sections that are not both
// allocated and loaded are accepted but dropped, so a copy of a file with debugging sections does
// not fail here.
bool srec_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                               zorv_size_type count) {
  if (count == 0 || (sec->flags & (SEC_ALLOC | SEC_LOAD)) != (SEC_ALLOC | SEC_LOAD)) return true;
  srec_data_struct *t = tdata_of(zfile);
  if (!t || offset < 0) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  unsigned opb = zorv_octets_per_byte(zfile, sec);
  if (!formats_add_chunk(zfile, &t->chunks, sec->lma + zorv_vma(offset) / opb, data, count))
    return false;
  // The record type only grows, to reach the highest address seen.
  zorv_vma last = sec->lma + (zorv_vma(offset) + count) / opb - 1;
  if (srec_force_s3) {
    t->type = 3;
  } else if (last > 0xffff) {
    if (last <= 0xffffff && t->type != 3)
      t->type = 2;
    else
      t->type = 3;
  }
  return true;
}

int srec_sizeof_headers(zorv *, zorv_link_info *) {
  return 0;
}

bool srec_write_object_contents(zorv *zfile) {
  return write_records(zfile);
}

// Puts the symbol block ahead of the same records that plain output has. With no symbols the block
// is left out altogether.
bool symbolsrec_write_object_contents(zorv *zfile) {
  if (zfile->outsymbols && zfile->symcount > 0) {
    const char *name = zorv_get_filename(zfile) ? zorv_get_filename(zfile) : "";
    std::string text = "$$ ";
    text += name;
    text += "\r\n";
    for (unsigned i = 0; i < zfile->symcount; ++i) {
      asymbol *s = zfile->outsymbols[i];
      if (!s || zorv_is_local_label(zfile, s) || (s->flags & SYM_DEBUGGING) || !s->section ||
          !s->section->output_section)
        continue;
      // The symbol's final load address: an output section at 0x1000, an input offset of 0x20 and
      // a value of 4 give $1024. Symbols whose section has no output section were skipped above
      // because this sum needs one.
      zorv_vma value = s->section->output_section->lma + s->section->output_offset + s->value;
      char num[32];
      snprintf(num, sizeof num, " $%llx\r\n", static_cast<unsigned long long>(value));
      text += "  ";
      text += s->name ? s->name : "";
      text += num;
    }
    text += "$$ \r\n";
    if (!write_text(zfile, text.data(), text.size())) return false;
  }
  return write_records(zfile);
}
