// Tektronix extended hex: a text encoding of memory that also carries section
// ranges and symbols.
//
// A record is "%", a two-digit length, a type ("6" data, "3" symbols, "8"
// end), a two-digit checksum over the record's characters and a payload of
// variable-length numbers and names. Memory is kept sparse: 8 KiB chunks
// with one "written" flag per 32-byte span, so that only the spans that were
// set are written back and zero bytes need no storage.
#include "objfile/formats/formats.h"

#include <cstring>
#include <string>

namespace {

// Must be a power of two, as the mask splits an address into chunk base and offset: 0x2345 becomes
// 0x2000 and 0x345.
constexpr zorv_vma chunk_size = 8192;
constexpr zorv_vma chunk_mask = chunk_size - 1;
constexpr unsigned span_size = 32;

// One stretch of memory that starts at `where`, a multiple of chunk_size. It has 8192 / 32 = 256
// flags, one for each span that may become a data record.
struct tekhex_data_list {
  zorv_byte data[chunk_size];
  bool written[chunk_size / span_size];
  zorv_vma where;
  tekhex_data_list *next;
};

// A library symbol with a link to the one read before it. Callers get pointers to the embedded
// `symbol`, so the node has to live as long as they do.
struct tekhex_symbol {
  asymbol symbol;
  tekhex_symbol *prev; // the previous symbol read
};

// Per-file state behind tdata. Reading and setting section contents both fill the same chunks, and
// section reads and the writer take their bytes from there.
struct tekhex_data_struct {
  tekhex_symbol *symbols; // newest first
  int type;
  tekhex_data_list *data; // newest first
};

tekhex_data_struct *tdata_of(zorv *zfile) {
  return static_cast<tekhex_data_struct *>(zfile->tdata);
}

// The value of each character in a record's checksum.
unsigned char sum_block[256];
bool inited;

// Fills the table on the first call. The values run on across the groups, so their order matters:
// digits 0 to 9, capitals 10 to 35, then 36 to 39 for the four signs and 40 to 65 for small
// letters. Other characters count as 0.
void tekhex_init() {
  if (inited) return;
  inited = true;
  int val = 0;
  for (int i = 0; i < 10; ++i)
    sum_block[i + '0'] = static_cast<unsigned char>(val++);
  for (int i = 'A'; i <= 'Z'; ++i)
    sum_block[i] = static_cast<unsigned char>(val++);
  sum_block['$'] = static_cast<unsigned char>(val++);
  sum_block['%'] = static_cast<unsigned char>(val++);
  sum_block['.'] = static_cast<unsigned char>(val++);
  sum_block['_'] = static_cast<unsigned char>(val++);
  for (int i = 'a'; i <= 'z'; ++i)
    sum_block[i] = static_cast<unsigned char>(val++);
}

// Finds the chunk that covers `vma`. A null result means an absent chunk when `create` is false,
// and a failed allocation when it is true. New chunks come zero-filled, which insert_byte relies
// on.
tekhex_data_list *find_chunk(zorv *zfile, zorv_vma vma, bool create) {
  tekhex_data_struct *t = tdata_of(zfile);
  zorv_vma base = vma & ~chunk_mask;
  for (tekhex_data_list *d = t->data; d; d = d->next)
    if (d->where == base) return d;
  if (!create) return nullptr;
  auto *d = static_cast<tekhex_data_list *>(zorv_zalloc(zfile, sizeof(tekhex_data_list)));
  if (!d) return nullptr;
  d->where = base;
  d->next = t->data;
  t->data = d;
  return d;
}

// Stores one byte; zero bytes are implied by the chunks being zero-filled.
bool insert_byte(zorv *zfile, zorv_byte value, zorv_vma addr) {
  if (value == 0) return true;
  tekhex_data_list *d = find_chunk(zfile, addr, true);
  if (!d) return false;
  d->data[addr & chunk_mask] = value;
  // For address 0x2045 the offset is 0x45, or 69, and 69 / 32 marks span 2. The writer then puts
  // out all of 0x2040 to 0x205f, zeros included.
  d->written[(addr & chunk_mask) / span_size] = true;
  return true;
}

// A number: a digit count (0 meaning 16) and that many hex digits.
bool getvalue(const char **src, const char *end, zorv_vma *value) {
  // Parsing works on a copy of the position, so a failure leaves both the caller's position and
  // the value untouched. "41000" reads as four digits with the value 0x1000.
  const char *p = *src;
  if (p >= end || !formats_is_hex(static_cast<unsigned char>(*p))) return false;
  int len = formats_hex_value(static_cast<unsigned char>(*p++));
  if (len == 0) len = 16;
  zorv_vma v = 0;
  for (; len > 0; --len, ++p) {
    if (p >= end || !formats_is_hex(static_cast<unsigned char>(*p))) return false;
    v = v << 4 | zorv_vma(formats_hex_value(static_cast<unsigned char>(*p)));
  }
  *src = p;
  *value = v;
  return true;
}

// A name: a length digit (0 meaning 16) and that many characters, copied
// into the file's arena.
bool getsym(zorv *zfile, const char **src, const char *end, char **name) {
  const char *p = *src;
  if (p >= end || !formats_is_hex(static_cast<unsigned char>(*p))) return false;
  int len = formats_hex_value(static_cast<unsigned char>(*p++));
  if (len == 0) len = 16;
  // The whole name must lie inside the record; this is tested before anything is allocated or
  // copied.
  if (end - p < len) return false;
  auto *copy = static_cast<char *>(zorv_alloc(zfile, zorv_size_type(len) + 1));
  if (!copy) return false;
  memcpy(copy, p, size_t(len));
  copy[len] = 0;
  *src = p + len;
  *name = copy;
  return true;
}

// Matches the names of the library's own shared sections. symbol_record must not change what this
// returns, since those sections do not belong to the file.
asection *standard_section(const char *name) {
  asection *std[] = {zorv_abs_section_ptr, zorv_und_section_ptr, zorv_com_section_ptr,
                     zorv_ind_section_ptr};
  for (asection *s : std)
    if (strcmp(s->name, name) == 0) return s;
  return nullptr;
}

// The section a symbol of `kind` (SEC_CODE or SEC_DATA) belongs to: the
// record's section when it is not of the other kind, else its companion.
asection *section_for(zorv *zfile, asection *sec, flagword kind) {
  flagword other = kind == SEC_CODE ? SEC_DATA : SEC_CODE;
  // A section with neither flag takes the kind of its first code or data symbol, and further
  // symbols of that kind stay in it.
  if (!(sec->flags & other)) {
    sec->flags |= kind;
    return sec;
  }
  // A companion has the same name as the record's section, so one made for an earlier symbol is
  // found here and not made twice.
  if (asection *next = zorv_get_next_section_by_name(zfile, sec)) return next;
  // The plain call would be no use for a name that is already taken. The new section keeps the
  // other flags and swaps just the code or data one.
  asection *s = zorv_make_section_anyway_with_flags(zfile, sec->name,
                                                    (sec->flags & ~(SEC_CODE | SEC_DATA)) | kind);
  if (!s) return nullptr;
  // Symbol values are relative to the record's section, so the companion
  // takes its placement.
  s->vma = sec->vma;
  s->lma = sec->lma;
  return s;
}

// Decodes a symbol record: a section name followed by any number of items, each led by a kind
// digit. "5.text14100041020" names .text and gives it the range 0x1000 to 0x1020. An unknown kind
// or a malformed item fails the record.
bool symbol_record(zorv *zfile, const char *p, const char *end) {
  char *secname;
  if (!getsym(zfile, &p, end, &secname)) return false;
  asection *std = standard_section(secname);
  asection *sec = std ? std : zorv_get_section_by_name(zfile, secname);
  if (!sec) sec = zorv_make_section(zfile, secname);
  if (!sec) return false;
  while (p < end) {
    char kind = *p++;
    switch (kind) {
    case '1': {
      zorv_vma s, e;
      if (!getvalue(&p, end, &s) || !getvalue(&p, end, &e)) return false;
      // A range for a shared section is parsed, to get past it, and then ignored.
      if (std) break;
      // The second number is the address just after the section. An end below the start counts as
      // an empty section instead of wrapping to a huge size.
      zorv_size_type size = e < s ? 0 : e - s;
      if (size > 0x7fffffff) {
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      sec->vma = sec->lma = s;
      sec->size = size;
      sec->flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS;
      break;
    }
    case '0':
    case '2':
    case '3':
    case '4':
    case '6':
    case '7':
    case '8': {
      auto *ts = static_cast<tekhex_symbol *>(zorv_zalloc(zfile, sizeof(tekhex_symbol)));
      if (!ts) return false;
      asymbol *sym = &ts->symbol;
      sym->owner_file = zfile;
      char *name;
      if (!getsym(zfile, &p, end, &name)) return false;
      sym->name = name;
      // Kinds 0, 2, 3 and 4 are global, and 6, 7 and 8 are local. This depends on the order of the
      // digit characters.
      sym->flags = kind <= '4' ? SYM_GLOBAL : SYM_LOCAL;
      sym->section = sec;
      if (kind == '2' || kind == '6') sym->section = zorv_abs_section_ptr;
      // Kinds 3 and 7 are code, 4 and 8 are data. Shared sections are left out because section_for
      // sets flags on the section it is given.
      if (!std && (kind == '3' || kind == '7' || kind == '4' || kind == '8')) {
        flagword k = kind == '3' || kind == '7' ? SEC_CODE : SEC_DATA;
        sym->section = section_for(zfile, sec, k);
        if (!sym->section) return false;
      }
      zorv_vma value;
      if (!getvalue(&p, end, &value)) return false;
      // The file holds full addresses while the library keeps offsets: 0x1010 in a section at
      // 0x1000 is stored as 0x10. The section's range therefore has to come before its symbols.
      sym->value = value - sec->vma;
      tekhex_data_struct *t = tdata_of(zfile);
      // The symbol is linked and counted after its name and value have both parsed, so a bad item
      // adds nothing to the list.
      ts->prev = t->symbols;
      t->symbols = ts;
      ++zfile->symcount;
      zfile->flags |= FILE_HAS_SYMS;
      break;
    }
    default:
      return false;
    }
  }
  return true;
}

// Reads all records into chunks, sections and symbols. Anything between records, line ends
// included, is skipped while looking for the next "%", and running out of input at that point is
// the normal end.
bool tekhex_read(zorv *zfile) {
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return false;
  for (;;) {
    char c;
    do {
      zorv_size_type got = zorv_read(&c, 1, zfile);
      if (got != 1) return got == 0 || zorv_get_error() == zorv_error_file_truncated;
    } while (c != '%');
    char hdr[5];
    if (zorv_read(hdr, 5, zfile) != 5) return false;
    // A "%" without a hex length after it is not treated as a record: reading stops there and what
    // was gathered so far is kept.
    if (!formats_is_hex(static_cast<unsigned char>(hdr[0])) ||
        !formats_is_hex(static_cast<unsigned char>(hdr[1])))
      return true;
    unsigned len = formats_hex2(hdr);
    // The length counts the five characters after "%" as well as the payload, so a value below 5
    // would wrap in the subtraction. The upper limit leaves room for the closing zero in the
    // buffer.
    if (len < 5 || len - 5 > 254) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    len -= 5;
    char payload[256];
    if (zorv_read(payload, len, zfile) != len) return false;
    payload[len] = 0;
    const char *p = payload;
    const char *end = payload + len;
    // Data records fill memory and symbol records fill the tables. Other types, the end record
    // among them, are passed over and the search for "%" goes on.
    if (hdr[2] == '6') {
      zorv_vma addr;
      if (!getvalue(&p, end, &addr)) return false;
      // Each pair of digits is one byte at the next address; a single character left at the end is
      // ignored.
      while (*p && end - p >= 2) {
        if (!formats_is_hex(static_cast<unsigned char>(p[0])) ||
            !formats_is_hex(static_cast<unsigned char>(p[1])))
          return false;
        if (!insert_byte(zfile, zorv_byte(formats_hex2(p)), addr)) return false;
        p += 2;
        ++addr;
      }
    } else if (hdr[2] == '3') {
      if (!symbol_record(zfile, p, end)) return false;
    }
  }
}

// Copies between a buffer and the sparse memory from `vma` onwards.
bool move_section(zorv *zfile, zorv_vma vma, void *buf, zorv_size_type count, bool get) {
  auto *bytes = static_cast<zorv_byte *>(buf);
  if (get) {
    tekhex_data_list *d = nullptr;
    for (zorv_size_type i = 0; i < count; ++i) {
      zorv_vma addr = vma + i;
      // The chunk is kept between bytes and looked up again when the address crosses into another
      // one, which spares a list walk for each byte.
      if (!d || d->where != (addr & ~chunk_mask)) d = find_chunk(zfile, addr, false);
      // Memory that no record described reads as zero.
      bytes[i] = d ? d->data[addr & chunk_mask] : 0;
    }
    return true;
  }
  for (zorv_size_type i = 0; i < count; ++i)
    if (!insert_byte(zfile, bytes[i], vma + i)) return false;
  return true;
}

constexpr char digs[] = "0123456789ABCDEF";

// Writes the form that getvalue reads, with no leading zeros: 0x1000 becomes "41000" and 0 becomes
// "10". The loop looks for the highest digit that is not zero. A 16-digit value gets the length
// digit 0, because 16 & 15 is 0.
void writevalue(std::string &out, zorv_vma value) {
  int len = 1;
  for (int i = 15; i > 0; --i)
    if (value >> (4 * i)) {
      len = i + 1;
      break;
    }
  out.push_back(digs[len & 0xf]);
  for (int i = len - 1; i >= 0; --i)
    out.push_back(digs[(value >> (4 * i)) & 0xf]);
}

// Writes the form that getsym reads, so "main" becomes "4main". Names of 16 characters or more are
// cut to 16 under the length digit 0. As 0 is thus taken, an empty or null name is written as a
// single "$".
void writesym(std::string &out, const char *sym) {
  size_t len = sym ? strlen(sym) : 0;
  if (len >= 16) {
    out.push_back('0');
    out.append(sym, 16);
  } else if (len == 0) {
    out += "1$";
  } else {
    out.push_back(digs[len]);
    out.append(sym, len);
  }
}

// Writes one record; a failed write leaves the output unusable and stops.
void out(zorv *zfile, char type, const std::string &payload) {
  unsigned sum = 0;
  char front[6];
  front[0] = '%';
  // The payload must stay within 250 characters for the length to fit two digits. The longest one
  // built here is a data record with 17 characters of address and 64 of data.
  formats_put_hex2(front + 1, unsigned(payload.size() + 5));
  front[3] = type;
  // The sum takes in the length digits, the type and the payload, but neither "%" nor the checksum
  // itself. For the end record, with payload "10", it is 0+7+8+1+0 = 16, which gives "%0781010".
  sum += sum_block[static_cast<unsigned char>(front[1])] +
         sum_block[static_cast<unsigned char>(front[2])] +
         sum_block[static_cast<unsigned char>(type)];
  for (char c : payload)
    sum += sum_block[static_cast<unsigned char>(c)];
  formats_put_hex2(front + 4, sum & 0xff);
  std::string tail = payload + "\n";
  if (zorv_write(front, 6, zfile) != 6 ||
      zorv_write(tail.data(), tail.size(), zfile) != tail.size())
    ZORV_FAIL();
}

} // namespace

// Tests the first four characters before allocating, then reads the whole file. If that fails,
// tdata and symcount are cleared so that the file no longer refers to the released state.
zorv_cleanup tekhex_object_p(zorv *zfile) {
  tekhex_init();
  char b[4];
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return nullptr;
  if (zorv_read(b, 4, zfile) != 4 || b[0] != '%' ||
      !formats_is_hex(static_cast<unsigned char>(b[1])) ||
      !formats_is_hex(static_cast<unsigned char>(b[2])) ||
      !formats_is_hex(static_cast<unsigned char>(b[3]))) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  if (!tekhex_mkobject(zfile)) return nullptr;
  void *tdata = zfile->tdata;
  zfile->symcount = 0;
  if (!tekhex_read(zfile)) {
    zorv_release(zfile, tdata);
    zfile->tdata = nullptr;
    zfile->symcount = 0;
    return nullptr;
  }
  return _zorv_no_cleanup;
}

bool tekhex_mkobject(zorv *zfile) {
  tekhex_init();
  auto *t = static_cast<tekhex_data_struct *>(zorv_zalloc(zfile, sizeof(tekhex_data_struct)));
  if (!t) return false;
  t->type = 1;
  zfile->tdata = t;
  return true;
}

// Reads from the sparse memory by the section's address, with no file access. Having either the
// allocated or the loaded flag is enough.
bool tekhex_get_section_contents(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                                 zorv_size_type count) {
  if (!(sec->flags & (SEC_ALLOC | SEC_LOAD)) || !tdata_of(zfile) || offset < 0) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  return move_section(zfile, sec->vma + zorv_vma(offset), buf, count, true);
}

// Stores into the sparse memory; the text is produced later by tekhex_write_object_contents. The
// const_cast is there because move_section has one buffer parameter for both directions, and with
// `get` false it just reads from it.
bool tekhex_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                                 zorv_size_type count) {
  if (!(sec->flags & (SEC_ALLOC | SEC_LOAD)) || !tdata_of(zfile) || offset < 0) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  return move_section(zfile, sec->vma + zorv_vma(offset), const_cast<void *>(data), count, false);
}

long tekhex_symtab_upper_bound(zorv *zfile) {
  return long(zfile->symcount + 1) * long(sizeof(asymbol *));
}

// The list runs from newest to oldest, so the array is filled from the back to restore file order:
// of three symbols, the last one read lands in slot 2. The array needs one more slot for the null.
long tekhex_canonicalize_symtab(zorv *zfile, asymbol **symbols) {
  tekhex_data_struct *t = tdata_of(zfile);
  long count = 0;
  for (tekhex_symbol *s = t ? t->symbols : nullptr; s; s = s->prev)
    ++count;
  long i = count;
  for (tekhex_symbol *s = t ? t->symbols : nullptr; s; s = s->prev)
    symbols[--i] = &s->symbol;
  symbols[count] = nullptr;
  return count;
}

// The symbol is neither linked into the file's list nor counted, so tekhex_canonicalize_symtab
// does not return it.
asymbol *tekhex_make_empty_symbol(zorv *zfile) {
  auto *ts = static_cast<tekhex_symbol *>(zorv_zalloc(zfile, sizeof(tekhex_symbol)));
  if (!ts) return nullptr;
  ts->symbol.owner_file = zfile;
  return &ts->symbol;
}

void tekhex_print_symbol(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how) {
  FILE *file = static_cast<FILE *>(stream);
  if (how == zorv_print_symbol_name) {
    fprintf(file, "%s", symbol->name);
    return;
  }
  zorv_print_symbol_value_and_flags(zfile, file, symbol);
  fprintf(file, " %-5s %s", symbol->section->name, symbol->name);
}

void tekhex_get_symbol_info(zorv *, asymbol *symbol, struct zorv_symbol_info *info) {
  zorv_symbol_info(symbol, info);
}

// A refusal by the default routine is overlooked for the unknown architecture, so output can go
// ahead without one.
bool tekhex_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach) {
  if (!zorv_default_set_arch_mach(zfile, arch, mach)) return arch == zorv_arch_unknown;
  return true;
}

int tekhex_sizeof_headers(zorv *, zorv_link_info *) {
  return 0;
}

// Writes data records first, then one range per section, then the symbols and the end record. The
// ranges must precede the symbols, because symbol_record subtracts the section address it has
// already read.
bool tekhex_write_object_contents(zorv *zfile) {
  tekhex_init();
  tekhex_data_struct *t = tdata_of(zfile);
  // Chunks come newest first, so the records need not be in address order. Each one carries its
  // own address, so readers do not depend on it.
  for (tekhex_data_list *d = t ? t->data : nullptr; d; d = d->next) {
    for (unsigned span = 0; span < chunk_size / span_size; ++span) {
      if (!d->written[span]) continue;
      std::string payload;
      // Span 2 of the chunk at 0x2000 starts at 0x2040, so its payload is "42040" followed by 64
      // digits.
      writevalue(payload, d->where + span * span_size);
      for (unsigned i = 0; i < span_size; ++i) {
        char hex[2];
        formats_put_hex2(hex, d->data[span * span_size + i]);
        payload.append(hex, 2);
      }
      out(zfile, '6', payload);
    }
  }
  for (asection *s = zfile->sections; s; s = s->next) {
    std::string payload;
    writesym(payload, s->name);
    payload.push_back('1');
    writevalue(payload, s->vma);
    // The range ends just after the section: 0x1000 with size 0x20 gives "41000" and "41020", from
    // which symbol_record gets the size back.
    writevalue(payload, s->vma + s->size);
    out(zfile, '3', payload);
  }
  for (unsigned i = 0; zfile->outsymbols && i < zfile->symcount; ++i) {
    asymbol *sym = zfile->outsymbols[i];
    if (!sym) continue;
    int letter = zorv_symbol_class_letter(sym);
    if (letter == '?') continue;
    char digit;
    // Maps the class letter to the kinds that symbol_record reads: capitals are global and small
    // letters local, with absolute, data and code kept apart. Bss symbols share the data kinds.
    switch (letter) {
    case 'A':
      digit = '2';
      break;
    case 'a':
      digit = '6';
      break;
    case 'B':
    case 'D':
    case 'O':
      digit = '4';
      break;
    case 'b':
    case 'd':
    case 'o':
      digit = '8';
      break;
    case 'T':
      digit = '3';
      break;
    case 't':
      digit = '7';
      break;
    case 'C':
    case 'U':
      // Common and undefined symbols have no address to record, so one of them fails the whole
      // write. The records written before it stay in the output.
      zorv_set_error(zorv_error_wrong_format);
      return false;
    default:
      // Weak, indirect and similar classes have no record type: leave them out.
      continue;
    }
    std::string payload;
    writesym(payload, sym->section->name);
    payload.push_back(digit);
    writesym(payload, sym->name);
    // Turns the offset back into a full address, the reverse of what symbol_record does on
    // reading: 0x10 in a section at 0x1000 is written as 0x1010.
    writevalue(payload, sym->value + sym->section->vma);
    out(zfile, '3', payload);
  }
  // The payload is the number 0 in its shortest form, one digit long.
  out(zfile, '8', "10");
  return true;
}
