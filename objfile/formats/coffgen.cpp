// COFF symbols, strings and line numbers of PE images, in both directions,
// and the link operations this target has of its own.
//
// A COFF symbol table is an array of 18-byte entries; a symbol entry may be
// followed by auxiliary entries whose meaning depends on the symbol's storage
// class (a file name, a section's length and COMDAT selection, a function's
// size and line-number pointer). Names longer than eight bytes live in the
// string table behind the symbols. Reading turns the entries into a native
// table of `combined_entry_type` (references between entries become
// pointers) and one library symbol per symbol entry; writing orders the
// output symbols, numbers the entries, turns the pointers back into entry
// numbers and writes symbols, strings, line numbers and relocations.
#include "objfile/core/dwarf2.h"
#include "objfile/core/linker.h"
#include "objfile/elf/elf-target.h"
#include "objfile/formats/pe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// True only when the file size is known and the range of size bytes at pos runs past the end. An
// unknown size (0) gives false, so the caller's own read has to catch a short file. The
// subtraction comes after the test of pos, so nothing wraps: in a 100-byte file, pos 90 and size
// 20 compare 20 with 10.
bool file_size_known_and_below(zorv *zfile, uint64_t pos, uint64_t size) {
  ufile_ptr fsize = zorv_get_file_size(zfile);
  if (fsize == 0) return false;
  return pos > fsize || size > fsize - pos;
}

// Copies exactly n bytes and adds the terminator, so the source need not be terminated. The copy
// comes from the file's own allocator and must not be passed to free.
char *pool_strndup(zorv *zfile, const char *s, size_t n) {
  auto *p = static_cast<char *>(zorv_alloc(zfile, n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

} // namespace

// Matches by prefix, so ".debug_info" and ".stabstr" count as well. The two debug link sections
// count only when reading; a caller that passes false gets false for them.
bool pe_is_debug_section_name(const char *name, bool reading) {
  static const char *const prefixes[] = {".debug", ".zdebug", ".gnu.linkonce.wi.",
                                         ".gnu.linkonce.wt.", ".stab"};
  for (const char *p : prefixes)
    if (std::strncmp(name, p, std::strlen(p)) == 0) return true;
  if (reading && (std::strncmp(name, ".gnu_debuglink", 14) == 0 ||
                  std::strncmp(name, ".gnu_debugaltlink", 17) == 0))
    return true;
  return false;
}

// Creates the section's data on first use and returns null when that allocation fails. The COMDAT
// symbol starts at -1 because a zeroed field would name entry 0, which is a valid symbol index.
coff_section_tdata *coff_section_data(zorv *zfile, asection *sec) {
  if (sec->format_data == nullptr) {
    auto *d = static_cast<coff_section_tdata *>(zorv_zalloc(zfile, sizeof(coff_section_tdata)));
    if (d == nullptr) return nullptr;
    d->comdat_symbol = -1;
    sec->format_data = d;
  }
  return static_cast<coff_section_tdata *>(sec->format_data);
}

// ---------------------------------------------------------------------------
// Section numbers

void coff_section_number_reset(zorv *zfile) {
  // Only forgets the table, which came from the file's allocator and is not freed here; the next
  // lookup builds a new one. This must run whenever a section is added or renumbered after a
  // lookup, or the old table keeps answering.
  pe_tdata *pe = pe_data(zfile);
  pe->section_by_number = nullptr;
  pe->section_by_number_size = 0;
}

asection *coff_section_from_number(zorv *zfile, int32_t scnum) {
  // Both the absolute number -1 and the debugging number -2 map to the absolute section. Zero,
  // other negative numbers, numbers with no section and a failed table allocation all give the
  // undefined section, so the result is never null.
  if (scnum == -1 || scnum == -2) return zorv_abs_section_ptr;
  if (scnum <= 0) return zorv_und_section_ptr;
  pe_tdata *pe = pe_data(zfile);
  if (pe->section_by_number == nullptr) {
    int32_t max = 0;
    for (asection *s = zfile->sections; s != nullptr; s = s->next)
      max = std::max(max, s->target_index);
    // The table is indexed directly by section number, so it has one slot more than the highest
    // number: with sections 1 to 3 it has four slots and slot 0 stays null.
    auto **table =
        static_cast<asection **>(zorv_zalloc(zfile, (uint64_t(max) + 1) * sizeof(asection *)));
    if (table == nullptr) return zorv_und_section_ptr;
    // When two sections share a number, the first in the list keeps the slot.
    for (asection *s = zfile->sections; s != nullptr; s = s->next)
      if (s->target_index > 0 && table[s->target_index] == nullptr) table[s->target_index] = s;
    pe->section_by_number = table;
    pe->section_by_number_size = uint32_t(max) + 1;
  }
  if (uint32_t(scnum) >= pe->section_by_number_size || pe->section_by_number[scnum] == nullptr)
    return zorv_und_section_ptr;
  return pe->section_by_number[scnum];
}

// ---------------------------------------------------------------------------
// String table and raw symbols

const char *coff_load_string_table(zorv *zfile) {
  // The table is read once and kept in pe->strings. Its offsets count from the start of the length
  // field, so a symbol's offset can be added to the returned pointer directly. Callers must still
  // compare the offset with strings_len.
  pe_tdata *pe = pe_data(zfile);
  if (pe->strings != nullptr) return pe->strings;
  if (pe->sym_filepos == 0) {
    zorv_set_error(zorv_error_no_symbols);
    return nullptr;
  }
  // The strings follow the last symbol entry directly: ten entries at 0x400 take 180 bytes and put
  // the table at 0x4b4.
  uint64_t pos = uint64_t(pe->sym_filepos) + uint64_t(pe_symesz) * pe->raw_syment_count;
  // The limit on the count keeps the product above far from 64-bit overflow; pos is not used until
  // this test has passed.
  if (pe->raw_syment_count > (uint64_t(1) << 40) || zorv_seek(zfile, file_ptr(pos), SEEK_SET) != 0)
    return nullptr;
  zorv_byte ext[4];
  zorv_size_type got = zorv_read(ext, 4, zfile);
  if (got != 4) {
    // Only a failed read whose error is not truncation ends the load here. Zero to three bytes, or
    // a truncation error, lead to the empty table below: five zero bytes with a length of 4, so
    // offsets 1 to 3 give an empty name and larger ones are out of range.
    if (zorv_get_error() != zorv_error_file_truncated && got == zorv_size_type(-1)) return nullptr;
    // A file that ends with its symbols has an empty string table.
    auto *empty = static_cast<char *>(zorv_zmalloc(5));
    if (empty == nullptr) return nullptr;
    zorv_clear_error();
    pe->strings = empty;
    pe->strings_len = 4;
    return empty;
  }
  uint64_t strsize = zorv_get_le32(ext);
  ufile_ptr fsize = zorv_get_file_size(zfile);
  // The stored size includes its own four bytes, so a value below 4 cannot be right. The upper
  // bound is tested before allocating, which keeps a corrupt length from asking for memory the
  // file could never fill.
  if (strsize < 4 || (fsize != 0 && (pos > fsize || strsize > fsize - pos))) {
    _zorv_error_handler("%pB: bad string table size %lu", zfile, (unsigned long)strsize);
    zorv_set_error(zorv_error_bad_value);
    return nullptr;
  }
  // One byte more than the table, so that the last string is terminated
  // whatever the file holds.
  auto *strings = static_cast<char *>(zorv_malloc(strsize + 1));
  if (strings == nullptr) return nullptr;
  // The length bytes are kept as zeros instead of the size, so an offset of 0 to 3 reads as an
  // empty string and not as binary data.
  std::memset(strings, 0, 4);
  if (strsize > 4 && zorv_read(strings + 4, strsize - 4, zfile) != strsize - 4) {
    free(strings);
    return nullptr;
  }
  strings[strsize] = 0;
  pe->strings = strings;
  pe->strings_len = strsize;
  return strings;
}

namespace {

// Loads the entries unchanged into a malloc buffer that pe->external_syms then owns until
// coff_release_raw or coff_free_raw frees it. A file without symbols succeeds with the pointer
// still null.
bool load_raw_symbols(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  if (pe->external_syms != nullptr || pe->raw_syment_count == 0) return true;
  uint64_t size = pe->raw_syment_count * pe_symesz;
  // The product was formed before this test, but it is used only when the first condition shows
  // that it did not wrap.
  if (pe->raw_syment_count > UINT64_MAX / pe_symesz ||
      file_size_known_and_below(zfile, uint64_t(pe->sym_filepos), size)) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  if (zorv_seek(zfile, pe->sym_filepos, SEEK_SET) != 0) return false;
  auto *buf = static_cast<zorv_byte *>(zorv_malloc(size));
  if (buf == nullptr) return false;
  if (zorv_read(buf, size, zfile) != size) {
    free(buf);
    return false;
  }
  pe->external_syms = buf;
  return true;
}

bool is_function_type(uint16_t type) {
  // Bits 4 and 5 hold the first derived type, and the value 2 there means function: 0x20 and 0x24
  // match, while 0x30, an array, does not.
  return (type & 0x30) == 0x20;
}

// Whether the auxiliary entries of a symbol carry a line-number pointer and
// end index (rather than array dimensions).
bool aux_has_fcnary_pointers(const internal_syment &s) {
  return is_function_type(s.type) || s.sclass == C_BLOCK || s.sclass == C_FCN ||
         s.sclass == C_STRTAG || s.sclass == C_UNTAG || s.sclass == C_ENTAG;
}

} // namespace

void coff_release_raw(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  // An import member's tables live in its buffer, which goes with its file.
  if (pe == nullptr || pe->keep_raw) return;
  // Both buffers go whatever keep_syms and keep_strings say, unlike in coff_free_raw. Native names
  // may point into the string table, so they must not be used after this. With the pointers
  // cleared, a later load reads the file again.
  free(pe->external_syms);
  pe->external_syms = nullptr;
  free(const_cast<char *>(pe->strings));
  pe->strings = nullptr;
  pe->strings_len = 0;
}

// Frees only what nobody has claimed. Once coff_read_symbols has set keep_strings the names stay
// valid, while the raw entries can still go, because nothing in the native table points into them.
void coff_free_raw(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  if (pe == nullptr) return;
  if (!pe->keep_syms) {
    free(pe->external_syms);
    pe->external_syms = nullptr;
  }
  if (!pe->keep_strings) {
    free(const_cast<char *>(pe->strings));
    pe->strings = nullptr;
    pe->strings_len = 0;
  }
}

// The name of a symbol entry, in `buf` (9 bytes) for an inline name.
const char *coff_symbol_name(zorv *zfile, const internal_syment *sym, char *buf) {
  (void)zfile;
  (void)buf;
  // pei_swap_symbol_in has already resolved the name, inline or from the string table, so there is
  // nothing to build in buf.
  return sym->name;
}

namespace {

// Name of a raw symbol entry: inline up to 8 bytes, or the string table.
const char *raw_symbol_name(zorv *zfile, const zorv_byte *ext) {
  pe_tdata *pe = pe_data(zfile);
  // Four zero bytes at the start mark a long name whose string table offset is in the next four.
  // Offset 0 means an empty name. An offset past the table gives the error name so that reading
  // can go on; null is returned only when loading or allocating fails.
  if (zorv_get_le32(ext) == 0) {
    uint64_t off = zorv_get_le32(ext + 4);
    if (off == 0) return "";
    if (coff_load_string_table(zfile) == nullptr) return nullptr;
    if (off >= pe->strings_len) return zorv_symbol_error_name;
    return pe->strings + off;
  }
  size_t n = 0;
  // An eight-character name fills the field and has no terminator, so the scan is bounded by the
  // field as well as by a zero byte.
  while (n < 8 && ext[n] != 0)
    ++n;
  return pool_strndup(zfile, reinterpret_cast<const char *>(ext), n);
}

} // namespace

// Swaps in one symbol entry; a section-class symbol names (or makes) a
// section.
bool pei_swap_symbol_in(zorv *zfile, const zorv_byte *ext, internal_syment *in) {
  in->name = raw_symbol_name(zfile, ext);
  if (in->name == nullptr) return false;
  in->value = zorv_get_le32(ext + 8);
  // The cast through 16 signed bits matters: 0xffff must become -1 (absolute) and 0xfffe must
  // become -2 (debugging), which coff_section_from_number tests for.
  in->scnum = int16_t(zorv_get_le16(ext + 12));
  in->type = uint16_t(zorv_get_le16(ext + 14));
  in->sclass = ext[16];
  in->numaux = ext[17];
  if (in->sclass == C_SECTION) {
    // A section-class symbol becomes an ordinary static symbol at the start of its section, so
    // later code needs no case for this class.
    in->sclass = C_STAT;
    in->value = 0;
    if (in->scnum == 0) {
      // The error name is one shared string, so the pointer is compared. Without a real name there
      // is no section to look for and none to create.
      if (in->name == zorv_symbol_error_name) {
        _zorv_error_handler("%pB: unable to find name for empty section", zfile);
        zorv_set_error(zorv_error_invalid_target);
        return false;
      }
      int32_t max = 0;
      asection *found = nullptr;
      for (asection *s = zfile->sections; s != nullptr; s = s->next) {
        // The loop runs on after a match because the highest number has to cover every section;
        // max + 1 is then free for a new one.
        max = std::max(max, s->target_index);
        if (found == nullptr && std::strcmp(s->name, in->name) == 0) found = s;
      }
      if (found != nullptr) {
        in->scnum = found->target_index;
      } else {
        // The symbol's name may lie in the string table, which can be freed while the section
        // still exists, so the section gets its own copy.
        char *name = pool_strndup(zfile, in->name, std::strlen(in->name));
        if (name == nullptr) {
          _zorv_error_handler("%pB: out of memory creating name for empty section", zfile);
          return false;
        }
        asection *sec = zorv_make_section_anyway_with_flags(
            zfile, name, SEC_HAS_CONTENTS | SEC_ALLOC | SEC_DATA | SEC_LOAD | SEC_LINKER_CREATED);
        if (sec == nullptr) {
          _zorv_error_handler("%pB: unable to create fake empty section", zfile);
          return false;
        }
        sec->alignment_power = 2;
        sec->target_index = max + 1;
        in->scnum = max + 1;
        // The new section is not in a lookup table built earlier, so that table is dropped, and
        // the number just assigned then resolves to this section.
        coff_section_number_reset(zfile);
      }
    }
  }
  return true;
}

// Builds the native table in two passes, entries first and file names second. pe->raw_syments is
// set only after both succeed, so a failed call leaves it null and the next call starts again.
bool coff_read_symbols(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  if (pe->raw_syments != nullptr || pe->raw_syment_count == 0) return true;
  if (!load_raw_symbols(zfile)) return false;
  uint64_t n = pe->raw_syment_count;
  auto *table =
      static_cast<combined_entry_type *>(zorv_zalloc(zfile, n * sizeof(combined_entry_type)));
  if (table == nullptr) return false;
  const zorv_byte *ext = pe->external_syms;
  for (uint64_t i = 0; i < n; ++i) {
    combined_entry_type *sym = &table[i];
    // Only symbol entries get this mark; auxiliary entries stay zero. The line-number reader
    // relies on it to reject an index that lands on an auxiliary entry.
    sym->is_sym = 1;
    if (!coff_backend(zfile)->swap_sym_in(zfile, ext + i * pe_symesz, &sym->u.syment)) return false;
    uint8_t numaux = sym->u.syment.numaux;
    // n - i - 1 is the number of entries left after this one and cannot wrap, since i is below n.
    // With ten entries and i at 8, one auxiliary entry is allowed and two are an error. Later
    // loops index past a symbol without testing again.
    if (numaux > n - i - 1) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    const internal_syment &s = sym->u.syment;
    // Auxiliary entries of sections, file names and class 112 hold other data where the references
    // would be. Treating those bytes as entry numbers would make false pointers, which the writer
    // would then replace with wrong numbers.
    bool pointers = !(s.sclass == C_STAT && s.type == 0) && s.sclass != C_FILE && s.sclass != 112;
    for (uint8_t a = 1; a <= numaux; ++a) {
      combined_entry_type *aux = &table[i + a];
      std::memcpy(aux->u.auxent.raw, ext + (i + a) * pe_symesz, pe_symesz);
      if (!pointers) continue;
      uint64_t tag = zorv_get_le32(aux->u.auxent.raw);
      // Zero means no reference. A number outside the table also stays as raw bytes, without the
      // fix flag, and is written back unchanged.
      if (tag != 0 && tag < n) {
        aux->u.auxent.tag = &table[tag];
        aux->fix_tag = 1;
      }
      if (aux_has_fcnary_pointers(s)) {
        uint64_t end = zorv_get_le32(aux->u.auxent.raw + 12);
        if (end != 0 && end < n) {
          aux->u.auxent.end = &table[end];
          aux->fix_end = 1;
        }
      }
    }
    // Steps over the auxiliary entries; the loop's own increment steps over the symbol.
    i += numaux;
  }
  // File names from auxiliary entries.
  for (uint64_t i = 0; i < n; ++i) {
    combined_entry_type *sym = &table[i];
    internal_syment &s = sym->u.syment;
    if (s.sclass == C_FILE && s.numaux > 0) {
      // The entry after the symbol exists because the first pass checked numaux against the table
      // size.
      const zorv_byte *raw = table[i + 1].u.auxent.raw;
      if (zorv_get_le32(raw) == 0) {
        uint64_t off = zorv_get_le32(raw + 4);
        if (coff_load_string_table(zfile) == nullptr) return false;
        s.name = off < pe->strings_len ? pe->strings + off : zorv_symbol_error_name;
      } else {
        // Two or more entries make one long name, bounded by the entries.
        size_t limit = s.numaux >= 2 ? size_t(s.numaux) * pe_symesz : pe_symesz;
        // The name is read from the raw buffer because there the auxiliary entries lie back to
        // back. In the native table each one sits inside a larger structure, so a name spanning
        // two entries would be broken up. Three entries allow 54 bytes.
        const char *start = reinterpret_cast<const char *>(ext + (i + 1) * pe_symesz);
        size_t len = 0;
        while (len < limit && start[len] != 0)
          ++len;
        s.name = pool_strndup(zfile, start, len);
        if (s.name == nullptr) return false;
      }
    }
    i += s.numaux;
  }
  pe->raw_syments = table;
  // The native names point into the string table: it lives as long as they do.
  pe->keep_strings = true;
  return true;
}

namespace {

// Builds the line-number lists of one section; false after a bad entry.
bool coff_slurp_line_table(zorv *zfile, asection *sec) {
  // Produces one array for the section: a function entry with line number 0 and a symbol pointer,
  // then that function's lines with offsets, then the next function. Each symbol's lineno points
  // at its own function entry. It needs pe->symbols and the back links of the native table to be
  // set already.
  pe_tdata *pe = pe_data(zfile);
  uint64_t count = sec->lineno_count;
  if (count == 0) return true;
  if (file_size_known_and_below(zfile, uint64_t(sec->line_filepos), count * pe_linesz)) {
    _zorv_error_handler("%pB: warning: line number table read failed", zfile);
    zorv_set_error(zorv_error_file_truncated);
    sec->lineno_count = 0;
    return false;
  }
  std::vector<zorv_byte> raw(count * pe_linesz);
  if (zorv_seek(zfile, sec->line_filepos, SEEK_SET) != 0 ||
      zorv_read(raw.data(), raw.size(), zfile) != raw.size()) {
    _zorv_error_handler("%pB: warning: line number table read failed", zfile);
    sec->lineno_count = 0;
    return false;
  }
  auto *lines = static_cast<alent *>(zorv_zalloc(zfile, (count + 1) * sizeof(alent)));
  if (lines == nullptr) return false;
  bool ok = true;
  // Says whether the current lines belong to an accepted function entry. It is cleared after a bad
  // one, so that its lines are dropped and not added to the function before it. Lines ahead of the
  // first function are dropped too.
  bool have_fn = false;
  uint64_t kept = 0;
  bool ascending = true;
  zorv_vma last_value = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const zorv_byte *e = raw.data() + i * pe_linesz;
    uint32_t addr = uint32_t(zorv_get_le32(e));
    uint16_t line = uint16_t(zorv_get_le16(e + 4));
    if (line == 0) {
      // In an entry with line number 0 the address field holds a symbol index, not an address.
      uint64_t symndx = addr;
      if (symndx >= pe->raw_syment_count || !pe->raw_syments[symndx].is_sym) {
        _zorv_error_handler("%pB: warning: illegal symbol index 0x%lx in line number entry %d",
                            zfile, (unsigned long)symndx, int(i));
        ok = false;
        have_fn = false;
        continue;
      }
      coff_symbol_type *sym = pe->raw_syments[symndx].symbol;
      if (sym < pe->symbols || sym >= pe->symbols + pe->symbol_count) {
        _zorv_error_handler("%pB: warning: illegal symbol in line number entry %d", zfile, int(i));
        ok = false;
        have_fn = false;
        continue;
      }
      // A repeated function only causes a warning; the symbol moves to the later group and the
      // result stays good.
      if (sym->lineno != nullptr)
        _zorv_error_handler("%pB: warning: duplicate line number information for `%s'", zfile,
                            sym->symbol.name);
      // Remembers whether functions came in order of symbol value, so that the sort below runs
      // only when it is needed.
      if (have_fn && sym->symbol.value < last_value) ascending = false;
      last_value = sym->symbol.value;
      sym->lineno = &lines[kept];
      sym->done_lineno = false;
      lines[kept].u.sym = &sym->symbol;
      lines[kept].line_number = 0;
      ++kept;
      have_fn = true;
    } else if (have_fn) {
      // The field holds 32 bits of the address: the offset is taken modulo 2**32.
      lines[kept].u.offset = uint32_t(addr - uint32_t(sec->vma));
      lines[kept].line_number = line;
      ++kept;
    }
  }
  // A zero line number ends a list. The next function's own entry ends the one before it, and this
  // extra entry, for which the array has one spare element, ends the last.
  lines[kept] = {};
  if (!ascending) {
    // Sort the function groups by symbol value, keeping equal ones in order.
    struct group {
      uint64_t start, len;
      zorv_vma key;
    };
    std::vector<group> groups;
    for (uint64_t i = 0; i < kept; ++i)
      if (lines[i].line_number == 0)
        groups.push_back({i, 0, lines[i].u.sym->value});
      else if (!groups.empty())
        ++groups.back().len;
    // Equal keys keep their order: the start index breaks ties.
    std::sort(groups.begin(), groups.end(), [](const group &a, const group &b) {
      return a.key != b.key ? a.key < b.key : a.start < b.start;
    });
    // Groups move as a whole and may overlap their old places, so they are read from a copy. A
    // group's len leaves out the function entry, which is why the inner loop runs up to and
    // including it.
    std::vector<alent> copy(lines, lines + kept);
    uint64_t k = 0;
    for (const group &g : groups)
      for (uint64_t j = 0; j <= g.len; ++j)
        lines[k++] = copy[g.start + j];
    // The symbols still point at the old positions and have to follow their groups. The cast back
    // from asymbol requires it to be the first member of coff_symbol_type.
    for (uint64_t i = 0; i < kept; ++i)
      if (lines[i].line_number == 0)
        reinterpret_cast<coff_symbol_type *>(lines[i].u.sym)->lineno = &lines[i];
  }
  sec->lineno = lines;
  // Rejected entries are gone from the array, so the count falls to what was kept.
  sec->lineno_count = uint32_t(kept);
  return ok;
}

} // namespace

bool coff_slurp_symbol_table(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  // A completed conversion is not repeated: later calls return the recorded outcome without
  // reporting the same problems again. A read or allocation failure happens before symbols_read is
  // set, so that case is tried again.
  if (pe->symbols_read) return !pe->symbols_failed;
  if (!coff_read_symbols(zfile)) return false;
  uint64_t n = pe->raw_syment_count;
  auto *symbols =
      static_cast<coff_symbol_type *>(zorv_zalloc(zfile, (n + 1) * sizeof(coff_symbol_type)));
  auto *conv = static_cast<uint32_t *>(zorv_zalloc(zfile, (n + 1) * sizeof(uint32_t)));
  if (symbols == nullptr || conv == nullptr) return false;
  bool ok = true;
  uint64_t count = 0;
  for (uint64_t i = 0; i < n; ++i) {
    combined_entry_type *src = &pe->raw_syments[i];
    internal_syment &s = src->u.syment;
    coff_symbol_type *dst = &symbols[count];
    // Maps entry numbers to symbol numbers, with auxiliary entries mapped to their owner. A symbol
    // with one auxiliary entry followed by a plain symbol gives 0, 0, 1.
    conv[i] = uint32_t(count);
    src->symbol = dst;
    dst->native = src;
    dst->symbol.owner_file = zfile;
    dst->symbol.name = s.name;
    dst->symbol.section = coff_section_from_number(zfile, s.scnum);
    dst->symbol.value = s.value;
    dst->symbol.flags = 0;
    switch (s.sclass) {
    case C_EXT:
    case 23:
    case C_WEAKEXT:
    case C_THUMBEXT:
      // For external classes a section number means defined. Without one, a nonzero value means a
      // common symbol, whose value is its size, and zero means undefined. Commons and undefined
      // symbols get no global flag; a weak one still gets SYM_WEAK below.
      if (s.scnum != 0) {
        dst->symbol.flags = SYM_GLOBAL;
        if (is_function_type(s.type)) dst->symbol.flags |= SYM_FUNCTION | SYM_NOT_AT_END;
      } else if (s.value != 0) {
        dst->symbol.section = zorv_com_section_ptr;
      } else {
        dst->symbol.section = zorv_und_section_ptr;
        dst->symbol.value = 0;
      }
      if (s.sclass == C_WEAKEXT || s.sclass == C_THUMBEXT) dst->symbol.flags |= SYM_WEAK;
      break;
    case C_STAT:
    case C_LABEL:
      dst->symbol.flags = s.scnum == -2 ? SYM_DEBUGGING : SYM_LOCAL;
      break;
    case 20:
      dst->symbol.flags = SYM_GLOBAL;
      break;
    case C_BLOCK:
    case C_FCN:
    case C_EFCN:
      dst->symbol.flags = SYM_DEBUGGING;
      // The extra flag marks a debugging symbol whose value is an address, so
      // coff_order_and_write_symbols moves it with its section instead of leaving the value alone.
      if (std::strcmp(s.name, ".bf") == 0) dst->symbol.flags |= SYM_DEBUGGING_RELOC;
      break;
    case C_FILE:
      dst->symbol.flags = SYM_FILE | SYM_DEBUGGING;
      break;
    case 1:
    case 4:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 15:
    case 16:
    case 17:
    case 18:
    case 102:
    case 106:
      dst->symbol.flags = SYM_DEBUGGING;
      break;
    case C_NULL:
      // An entry that is entirely zero in these fields is accepted as filler and gets no flags;
      // any other use of this class is reported as unrecognized.
      if (s.type == 0 && s.value == 0 && s.scnum == 0) break;
      [[fallthrough]];
    default:
      _zorv_error_handler("%pB: unrecognized storage class %d for %s symbol `%s'", zfile,
                          int(s.sclass), dst->symbol.section->name, s.name);
      // Reading carries on so that every bad symbol is reported and the table is complete, but the
      // function then returns false.
      ok = false;
      dst->symbol.flags = SYM_DEBUGGING;
      break;
    }
    ++count;
    for (uint8_t a = 0; a < s.numaux; ++a)
      conv[i + 1 + a] = uint32_t(count - 1);
    i += s.numaux;
  }
  // These fields must be set before the line tables are read, because coff_slurp_line_table checks
  // symbol pointers against this array.
  pe->symbols = symbols;
  pe->symbol_count = count;
  pe->conversion_table = conv;
  zfile->symcount = uint32_t(count);
  pe->symbols_read = true;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next)
    if (!coff_slurp_line_table(zfile, sec)) ok = false;
  pe->symbols_failed = !ok;
  return ok;
}

long coff_symtab_upper_bound(zorv *zfile) {
  if (!coff_slurp_symbol_table(zfile)) return -1;
  // Room for one pointer per symbol and the closing null: three symbols need four pointers. This
  // also loads the symbols, since the count is not known earlier.
  return long((zfile->symcount + 1) * sizeof(asymbol *));
}

// The caller's array must have the size coff_symtab_upper_bound gives. The pointers lead into the
// file's own symbol array, so the symbols are shared and not copied.
long coff_canonicalize_symtab(zorv *zfile, asymbol **symbols) {
  if (!coff_slurp_symbol_table(zfile)) return -1;
  pe_tdata *pe = pe_data(zfile);
  for (uint64_t i = 0; i < pe->symbol_count; ++i)
    symbols[i] = &pe->symbols[i].symbol;
  symbols[pe->symbol_count] = nullptr;
  return long(pe->symbol_count);
}

asymbol *coff_make_empty_symbol(zorv *zfile) {
  // The native entry stays null, which later makes the writer build the entry from the symbol's
  // flags and section.
  auto *s = static_cast<coff_symbol_type *>(zorv_zalloc(zfile, sizeof(coff_symbol_type)));
  if (s == nullptr) return nullptr;
  s->symbol.owner_file = zfile;
  return &s->symbol;
}

asymbol *coff_make_debug_symbol(zorv *zfile) {
  auto *s = static_cast<coff_symbol_type *>(zorv_zalloc(zfile, sizeof(coff_symbol_type)));
  if (s == nullptr) return nullptr;
  // Ten zeroed entries leave room for the symbol and up to nine auxiliary entries, which the
  // writer expects directly behind it.
  s->native =
      static_cast<combined_entry_type *>(zorv_zalloc(zfile, 10 * sizeof(combined_entry_type)));
  if (s->native == nullptr) return nullptr;
  s->native->is_sym = 1;
  s->symbol.section = zorv_abs_section_ptr;
  s->symbol.flags = SYM_DEBUGGING;
  s->symbol.owner_file = zfile;
  return &s->symbol;
}

void coff_get_symbol_info(zorv *zfile, asymbol *symbol, struct zorv_symbol_info *info) {
  (void)zfile;
  zorv_symbol_info(symbol, info);
  // When the symbol's value is a reference to another entry, the pointer is turned into that
  // entry's number for the report.
  coff_symbol_type *cs = coff_symbol_from(symbol);
  if (cs != nullptr && cs->native != nullptr && cs->native->fix_value && cs->native->value_entry)
    info->value = uint64_t(cs->native->value_entry - pe_data(symbol->owner_file)->raw_syments);
}

bool coff_is_local_label_name(zorv *, const char *name) {
  // The second character is read only after the first matched, so an empty name is handled.
  return name[0] == '.' && name[1] == 'L';
}

alent *coff_get_lineno(zorv *, asymbol *symbol) {
  coff_symbol_type *cs = coff_symbol_from(symbol);
  return cs != nullptr ? cs->lineno : nullptr;
}

void coff_print_symbol(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how) {
  auto *file = static_cast<FILE *>(stream);
  const char *name = symbol->name == zorv_symbol_error_name ? "<corrupt>" : symbol->name;
  switch (how) {
  case zorv_print_symbol_name:
    std::fputs(name, file);
    break;
  case zorv_print_symbol_more:
    std::fprintf(file, "coff %s %s",
                 coff_symbol_from(symbol) && coff_symbol_from(symbol)->native ? "n" : "g",
                 coff_symbol_from(symbol) && coff_symbol_from(symbol)->lineno ? "l" : " ");
    break;
  case zorv_print_symbol_all: {
    coff_symbol_type *cs = coff_symbol_from(symbol);
    if (cs == nullptr || cs->native == nullptr) {
      zorv_print_symbol_value_and_flags(zfile, file, symbol);
      std::fprintf(file, " %-5s %s %s %s", symbol->section->name, cs && cs->native ? "n" : "g",
                   cs && cs->lineno ? "l" : " ", name);
      break;
    }
    pe_tdata *pe = pe_data(zfile);
    combined_entry_type *c = cs->native;
    // Gives an entry's number, or -1 for a pointer outside the table. Native entries made by
    // coff_make_debug_symbol or coff_set_storage_class are not part of the table, so the full
    // listing prints them as corrupt info.
    auto number = [&](const combined_entry_type *e) -> long {
      return pe && pe->raw_syments && e >= pe->raw_syments &&
                     e < pe->raw_syments + pe->raw_syment_count
                 ? long(e - pe->raw_syments)
                 : -1;
    };
    long idx = number(c);
    if (idx < 0) {
      std::fprintf(file, "<corrupt info> %s", name);
      break;
    }
    const internal_syment &se = c->u.syment;
    uint64_t value = c->fix_value && c->value_entry ? uint64_t(number(c->value_entry)) : se.value;
    std::fprintf(file, "[%3ld](sec %2d)(fl 0x%02x)(ty %4x)(scl %3d) (nx %d) 0x%016llx %s", idx,
                 int(se.scnum), 0, unsigned(se.type), int(se.sclass), int(se.numaux),
                 (unsigned long long)value, name);
    // The second condition stops at the end of the table, whatever numaux says.
    for (uint8_t a = 1; a <= se.numaux && idx + a < long(pe->raw_syment_count); ++a) {
      const combined_entry_type &aux = c[a];
      const zorv_byte *r = aux.u.auxent.raw;
      long tag =
          aux.fix_tag && aux.u.auxent.tag ? number(aux.u.auxent.tag) : long(zorv_get_le32(r));
      std::fprintf(file, "\nAUX ");
      switch (se.sclass) {
      case C_FILE:
        std::fprintf(file, "File ");
        break;
      case 112:
        std::fprintf(file, "scnlen %#lx nreloc %ld", (unsigned long)zorv_get_le32(r),
                     long(zorv_get_le16(r + 4)));
        break;
      case C_STAT:
        // A static symbol with type 0 stands for a section, and its auxiliary entry holds length
        // and counts. The COMDAT fields are printed only if one of them is set. A static function
        // has a nonzero type and falls through to the function layout.
        if (se.type == 0) {
          std::fprintf(file, "scnlen 0x%lx nreloc %d nlnno %d", (unsigned long)zorv_get_le32(r),
                       int(zorv_get_le16(r + 4)), int(zorv_get_le16(r + 6)));
          uint32_t sum = uint32_t(zorv_get_le32(r + 8));
          unsigned assoc = unsigned(zorv_get_le16(r + 12)), sel = r[14];
          if (sum != 0 || assoc != 0 || sel != 0)
            std::fprintf(file, " checksum 0x%x assoc %d comdat %d", sum, int(assoc), int(sel));
          break;
        }
        [[fallthrough]];
      case C_EXT:
      case 111:
        if ((se.type & 0x30) == 0x20) {
          long next = aux.fix_end && aux.u.auxent.end ? number(aux.u.auxent.end)
                                                      : long(zorv_get_le32(r + 12));
          std::fprintf(file, "tagndx %ld ttlsiz 0x%lx lnnos %ld next %ld", tag,
                       (unsigned long)zorv_get_le32(r + 4), (long)zorv_get_le32(r + 8), next);
          break;
        }
        [[fallthrough]];
      default:
        std::fprintf(file, "lnno %d size 0x%x tagndx %ld", int(zorv_get_le16(r + 4)),
                     unsigned(zorv_get_le16(r + 6)), tag);
        if (aux.fix_end && aux.u.auxent.end)
          std::fprintf(file, " endndx %ld", number(aux.u.auxent.end));
        break;
      }
    }
    if (cs->lineno != nullptr) {
      std::fprintf(file, "\n%s :", name);
      // The first element is the function entry, so printing starts at the next and ends at the
      // following zero line number. Offsets are relative to the section, hence the added vma.
      for (alent *l = cs->lineno + 1; l->line_number != 0; ++l)
        std::fprintf(file, "\n%4d : 0x%llx", int(l->line_number),
                     (unsigned long long)(l->u.offset + symbol->section->vma));
    }
    break;
  }
  }
}

// ---------------------------------------------------------------------------
// Relocations

internal_reloc *coff_load_relocs(zorv *zfile, asection *sec, bool cache, zorv_byte *external,
                                 bool require_internal, internal_reloc *internal) {
  // With no relocations the caller's buffer comes back, which may be null. A null result therefore
  // means failure only when reloc_count is not zero.
  if (sec->reloc_count == 0) return internal;
  coff_section_tdata *cs = coff_section_data_if(sec);
  if (cs != nullptr && cs->relocs != nullptr) {
    // Cached relocations are handed out directly unless the caller insists on its own buffer,
    // which must then hold reloc_count elements.
    if (!require_internal) return cs->relocs;
    std::memcpy(internal, cs->relocs, sec->reloc_count * sizeof(internal_reloc));
    return internal;
  }
  uint64_t size = uint64_t(sec->reloc_count) * pe_relsz;
  if (file_size_known_and_below(zfile, uint64_t(sec->rel_filepos), size)) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  std::vector<zorv_byte> tmp;
  if (external == nullptr) {
    tmp.resize(size);
    external = tmp.data();
  }
  if (zorv_seek(zfile, sec->rel_filepos, SEEK_SET) != 0 || zorv_read(external, size, zfile) != size)
    return nullptr;
  internal_reloc *out = internal;
  if (out == nullptr) {
    out =
        static_cast<internal_reloc *>(zorv_alloc(zfile, sec->reloc_count * sizeof(internal_reloc)));
    if (out == nullptr) return nullptr;
  }
  for (uint32_t i = 0; i < sec->reloc_count; ++i) {
    const zorv_byte *e = external + i * pe_relsz;
    out[i].r_vaddr = zorv_get_le32(e);
    // The unsigned 0xffffffff becomes -1, the mark for a relocation without a symbol.
    out[i].r_symndx = int32_t(uint32_t(zorv_get_le32(e + 4)));
    out[i].r_type = uint16_t(zorv_get_le16(e + 8));
    out[i].r_offset = uint32_t(zorv_get_le32(e + 10));
  }
  // Only an array allocated here is cached. A buffer the caller supplied belongs to the caller and
  // could disappear while the section still refers to it.
  if (cache && internal == nullptr) {
    coff_section_tdata *d = coff_section_data(zfile, sec);
    if (d != nullptr) d->relocs = out;
  }
  return out;
}

long coff_reloc_upper_bound(zorv *zfile, asection *sec) {
  // When reading, a relocation count that could not fit in the file is refused before the caller
  // allocates for it. A file being written has no such limit, as its relocations may not be in it
  // yet.
  if (zfile->direction != write_direction) {
    ufile_ptr fsize = zorv_get_file_size(zfile);
    if (fsize != 0 && uint64_t(sec->reloc_count) * pe_relsz > fsize) {
      zorv_set_error(zorv_error_file_truncated);
      return -1;
    }
  }
  return long((uint64_t(sec->reloc_count) + 1) * sizeof(arelent *));
}

long coff_canonicalize_reloc(zorv *zfile, asection *sec, arelent **relocs, asymbol **symbols) {
  (void)symbols;
  if (sec->flags & SEC_CONSTRUCTOR || sec->relocation != nullptr) {
    // Relocations the system made (synthesised members) are handed out as they are.
    for (uint32_t i = 0; i < sec->reloc_count; ++i)
      relocs[i] = &sec->relocation[i];
    relocs[sec->reloc_count] = nullptr;
    return long(sec->reloc_count);
  }
  if (sec->reloc_count == 0) {
    relocs[0] = nullptr;
    return 0;
  }
  if (!coff_slurp_symbol_table(zfile)) return -1;
  internal_reloc *raw = coff_load_relocs(zfile, sec, false, nullptr, false, nullptr);
  if (raw == nullptr) return -1;
  pe_tdata *pe = pe_data(zfile);
  // Looking at the first entry is enough, because the function reports it and returns -1 whatever
  // it holds.
  const internal_reloc &r = raw[0];
  if (r.r_symndx != -1 && (pe->raw_syments == nullptr || r.r_symndx < 0 ||
                           uint64_t(r.r_symndx) >= pe->raw_syment_count))
    _zorv_error_handler("%pB: warning: illegal symbol index %ld in relocs", zfile,
                        long(r.r_symndx));
  // This target has no relocation types, so no stored relocation converts.
  _zorv_error_handler("%pB: illegal relocation type %d at address %#lx", zfile, int(r.r_type),
                      (unsigned long)(r.r_vaddr - sec->vma));
  zorv_set_error(zorv_error_bad_value);
  return -1;
}

// ---------------------------------------------------------------------------
// Freeing

bool coff_free_cached_info(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  // The fields of pe are touched only for a COFF object file. The pointers are cleared along with
  // the data so that later lookups build their tables again, and the general cleanup runs for
  // every file.
  if (pe != nullptr && zfile->format == zorv_object &&
      zfile->target->flavour == zorv_target_coff_flavour) {
    coff_section_number_reset(zfile);
    pe->comdat = nullptr;
    pe->comdat_count = 0;
    _zorv_dwarf2_cleanup_debug_info(zfile, &pe->dwarf2_info);
    _zorv_stab_cleanup(zfile, pe->line_info);
    pe->line_info = nullptr;
    coff_release_raw(zfile);
  }
  return _zorv_free_cached_info(zfile);
}

// ---------------------------------------------------------------------------
// Writing symbols

uint32_t pei_symbol_kind(zorv *zfile, const internal_syment *sym, const char *name) {
  // 0 local, 1 global, 2 common, 3 undefined, 4 PE section.
  switch (sym->sclass) {
  case C_EXT:
  case 23:
  case C_WEAKEXT:
  case C_THUMBEXT:
    // This is the rule the reader applies to external symbols: a section number means global,
    // otherwise a nonzero value means common and zero means undefined.
    if (sym->scnum != 0) return 1;
    return sym->value != 0 ? 2 : 3;
  case C_STAT:
    return 0;
  case C_SECTION:
    return sym->scnum != 0 ? 4 : 3;
  default:
    if (sym->scnum == 0)
      _zorv_error_handler("warning: %pB: local symbol `%s' has no section", zfile, name);
    return 0;
  }
}

namespace {

// Collects long names while the symbols are being written, since the string table comes after them
// in the file. The field written counts finished entries, so it is also the number of the next
// one.
struct symbol_writer {
  zorv *zfile;
  pe_tdata *pe;
  std::vector<char> strings; // without the length field
  std::vector<std::pair<std::string, uint64_t>> index;
  uint64_t written = 0;

  uint64_t add_string(const char *s, bool share) {
    if (share)
      for (const auto &e : index)
        if (e.first == s) return e.second;
    // Offsets include the length field of four bytes. The first string gets offset 4; if it has 11
    // characters and a terminator, the next gets 16.
    uint64_t off = strings.size() + 4;
    strings.insert(strings.end(), s, s + std::strlen(s) + 1);
    // Strings added without sharing are not indexed, so a symbol with the same name as a
    // long-named section gets its own copy.
    if (share) index.emplace_back(s, off);
    return off;
  }
};

int32_t output_scnum(asymbol *sym) {
  asection *sec = sym->section;
  // Absolute symbols use -2 for debugging and -1 otherwise; undefined and common ones both use 0
  // and differ only by value. A section without an output section is taken as its own. One sent to
  // the absolute section gives -1.
  if (zorv_is_abs_section(sec)) return (sym->flags & SYM_DEBUGGING) ? -2 : -1;
  if (zorv_is_und_section(sec) || zorv_is_com_section(sec)) return 0;
  asection *out = sec->output_section != nullptr ? sec->output_section : sec;
  if (zorv_is_abs_section(out)) return -1;
  return out->target_index;
}

bool write_entry(symbol_writer &w, const zorv_byte *bytes) {
  if (zorv_write(bytes, pe_symesz, w.zfile) != pe_symesz) return false;
  // Counts only entries that were written completely, so the numbers given out match the file.
  ++w.written;
  return true;
}

// Writes a symbol entry and its auxiliary entries.
bool emit_symbol(symbol_writer &w, asymbol *sym, internal_syment s, const combined_entry_type *aux,
                 uint8_t numaux, bool file_name_in_aux) {
  zorv_byte ext[pe_symesz] = {};
  const char *name = sym->name != nullptr ? sym->name : "strange";
  if (sym->name == zorv_symbol_error_name) name = "";
  zorv_byte first_aux[pe_symesz] = {};
  bool have_first_aux = false;
  if (file_name_in_aux && numaux > 0) {
    // A file symbol is always called ".file"; the real name goes into the first auxiliary entry,
    // cut at pe_filnmlen and padded with zeros.
    std::memcpy(ext, ".file", 5);
    size_t len = std::min<size_t>(std::strlen(name), pe_filnmlen);
    std::memcpy(first_aux, name, len);
    have_first_aux = true;
  } else if (std::strlen(name) <= 8) {
    // Exactly eight characters fit, without a terminator. An empty name leaves eight zero bytes,
    // which the reader takes as offset 0 and again as an empty name.
    std::memcpy(ext, name, std::strlen(name));
  } else {
    // The first four bytes stay zero, and that is what marks the next four as a string table
    // offset.
    zorv_put_le32(w.add_string(name, true), ext + 4);
  }
  // Values above 32 bits in absolute symbols are made section-relative.
  if (s.scnum == -1 && s.value > 0xffffffffu) {
    // The value field has only 32 bits. An absolute 0x140002010 with a section at 0x140002000 is
    // written as value 0x10 in that section.
    for (asection *sec = w.zfile->sections; sec != nullptr; sec = sec->next)
      if (sec->vma <= s.value && s.value - sec->vma < (uint64_t(1) << 32)) {
        s.value -= sec->vma;
        s.scnum = sec->target_index;
        break;
      }
  }
  zorv_put_le32(uint32_t(s.value), ext + 8);
  zorv_put_le16(uint16_t(s.scnum), ext + 12);
  zorv_put_le16(s.type, ext + 14);
  ext[16] = s.sclass;
  ext[17] = numaux;
  // From here on udata.i is the symbol's entry number in the file. Relocations and line numbers
  // are written from it, so both have to come after the symbols.
  sym->udata.i = w.written;
  if (!write_entry(w, ext)) return false;
  for (uint8_t a = 0; a < numaux; ++a) {
    zorv_byte raw[pe_symesz];
    if (aux != nullptr) {
      std::memcpy(raw, aux[a].u.auxent.raw, pe_symesz);
      // Pointers turn back into the entry numbers that the numbering pass of
      // coff_order_and_write_symbols stored in offset. References that were not turned into
      // pointers keep their raw bytes.
      if (aux[a].fix_tag && aux[a].u.auxent.tag) zorv_put_le32(aux[a].u.auxent.tag->offset, raw);
      if (aux[a].fix_end && aux[a].u.auxent.end)
        zorv_put_le32(aux[a].u.auxent.end->offset, raw + 12);
    } else {
      std::memset(raw, 0, sizeof raw);
    }
    if (a == 0 && have_first_aux) std::memcpy(raw, first_aux, pe_symesz);
    if (!write_entry(w, raw)) return false;
  }
  return true;
}

// Brings the class in line with flags that may have changed since reading. Weak comes first; a
// C_EXT symbol now marked local becomes C_STAT, and a C_STAT symbol now marked global becomes
// C_EXT. Debugging symbols marked local keep their class.
uint8_t storage_class_for(asymbol *sym, uint8_t sclass) {
  if (sym->flags & SYM_WEAK) return C_WEAKEXT;
  if ((sym->flags & SYM_LOCAL) && sclass != C_STAT && sclass != C_LABEL && sclass != C_FILE &&
      !(sym->flags & SYM_DEBUGGING))
    return C_STAT;
  if ((sym->flags & SYM_GLOBAL) && (sclass != C_EXT || sclass == C_THUMBEXT)) return C_EXT;
  return sclass;
}

bool stripped_by_output(symbol_writer &w, asymbol *sym) {
  zorv_link_info *info = w.pe->link_info;
  // A discarded section has the absolute section as its output. Its symbols are dropped unless
  // link information is present and asks to keep them; without link information they are dropped.
  if (info != nullptr && !info->strip_discarded) return false;
  asection *sec = sym->section;
  return !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section);
}

} // namespace

bool coff_order_and_write_symbols(zorv *zfile, bool *string_table_written) {
  pe_tdata *pe = pe_data(zfile);
  uint32_t count = zfile->symcount;
  asymbol **syms = zfile->outsymbols;
  // Order: functions and locals, then other defined globals and commons,
  // then undefined symbols; each group keeps its order.
  std::vector<asymbol *> order;
  order.reserve(count);
  auto group_of = [](asymbol *s) {
    bool und = zorv_is_und_section(s->section), com = zorv_is_com_section(s->section);
    // This flag wins over everything else, so flagged symbols go into the first group even if they
    // are undefined.
    if (s->flags & SYM_NOT_AT_END) return 0;
    if (!und && !com && ((s->flags & SYM_FUNCTION) || !(s->flags & (SYM_GLOBAL | SYM_WEAK))))
      return 0;
    if (!und && (com || (s->flags & (SYM_GLOBAL | SYM_WEAK)))) return 1;
    return und ? 2 : 0;
  };
  for (int g = 0; g < 3; ++g) {
    // Taken just before the undefined symbols are added, so it is the index of the first of them.
    // coff_emit_relocs starts its search by name there.
    if (g == 2) pe->first_undefined = uint32_t(order.size());
    for (uint32_t i = 0; i < count; ++i)
      if (group_of(syms[i]) == g) order.push_back(syms[i]);
  }
  // The caller's array is reordered in place, because line numbers and relocations are later
  // written from the same array.
  std::copy(order.begin(), order.end(), syms);

  // Number the entries and fix values and section numbers.
  uint64_t number = 0;
  combined_entry_type *last_file = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    asymbol *sym = syms[i];
    sym->udata.i = i;
    coff_symbol_type *cs = coff_symbol_from(sym);
    if (cs == nullptr || cs->native == nullptr) {
      ++number;
      continue;
    }
    combined_entry_type *n = cs->native;
    // Auxiliary entries are numbered too, so a pointer to any entry in the table can be turned
    // into a number.
    for (uint8_t a = 0; a <= n->u.syment.numaux; ++a)
      n[a].offset = number + a;
    if (n->u.syment.sclass == C_FILE) {
      // File symbols form a chain: each one's value is the entry number of the next. With file
      // symbols at entries 0 and 7, the first gets value 7.
      if (last_file != nullptr) last_file->u.syment.value = number;
      last_file = n;
    } else {
      asection *sec = sym->section;
      if (sec == nullptr) {
        if (!(sym->flags & SYM_DEBUGGING) || (sym->flags & SYM_DEBUGGING_RELOC)) {
          ZORV_ASSERT_FAIL();
          n->u.syment.scnum = -1;
        }
        n->u.syment.value = sym->value;
      } else if (zorv_is_com_section(sec)) {
        n->u.syment.scnum = 0;
        n->u.syment.value = sym->value;
      } else if ((sym->flags & SYM_DEBUGGING) && !(sym->flags & SYM_DEBUGGING_RELOC)) {
        // The value of a plain debugging symbol is not an address, so it is not moved with the
        // section.
        n->u.syment.value = sym->value;
      } else if (zorv_is_und_section(sec)) {
        n->u.syment.scnum = 0;
        n->u.syment.value = 0;
      } else {
        n->u.syment.scnum = output_scnum(sym);
        // Values are relative to the output section and do not include its vma. A symbol at 0x20
        // in an input section placed at 0x100 gets 0x120.
        n->u.syment.value = sym->value + sec->output_offset;
      }
    }
    number += 1 + n->u.syment.numaux;
  }

  // Long section names go in before any symbol name, so their offsets depend only on the section
  // list. coff_write_empty_symbols_and_strings lays them out in the same order.
  symbol_writer w{zfile, pe, {}, {}, 0};
  if (pe->long_section_names)
    for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next)
      if (std::strlen(sec->name) > 8) w.add_string(sec->name, false);

  if (zorv_seek(zfile, pe->sym_filepos, SEEK_SET) != 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    asymbol *sym = syms[i];
    coff_symbol_type *cs = coff_symbol_from(sym);
    if (cs == nullptr || cs->native == nullptr) {
      if (stripped_by_output(w, sym) ||
          ((sym->flags & SYM_DEBUGGING) && !(sym->flags & SYM_FILE))) {
        // A symbol that is left out gets an empty name, so no relocation symbol with a real name
        // can match it in coff_emit_relocs.
        sym->name = "";
        continue;
      }
      internal_syment s{};
      uint8_t numaux = 0;
      if (zorv_is_und_section(sym->section) || zorv_is_com_section(sym->section)) {
        s.scnum = 0;
        s.value = zorv_is_und_section(sym->section) ? 0 : sym->value;
      } else if (sym->flags & SYM_FILE) {
        s.scnum = -2;
        numaux = 1;
      } else {
        s.scnum = output_scnum(sym);
        s.value = sym->value + sym->section->output_offset;
        // An absolute symbol has no section whose address could be added later, so the input
        // section's vma goes into the value itself.
        if (s.scnum == -1 && !zorv_is_abs_section(sym->section)) s.value += sym->section->vma;
      }
      s.sclass = (sym->flags & SYM_FILE)      ? C_FILE
                 : (sym->flags & SYM_LOCAL)   ? C_STAT
                 : (sym->flags & SYM_WEAK)    ? C_WEAKEXT
                 : (sym->flags & SYM_SECTION) ? C_STAT
                                              : C_EXT;
      if (!emit_symbol(w, sym, s, nullptr, numaux, (sym->flags & SYM_FILE) != 0)) return false;
      continue;
    }
    combined_entry_type *n = cs->native;
    zorv_error_handler_type old = zorv_set_error_handler([](const char *, va_list) {});
    coff_backend(zfile)->classify_symbol(zfile, &n->u.syment, sym->name);
    zorv_set_error_handler(old);
    n->u.syment.sclass = storage_class_for(sym, n->u.syment.sclass);
    if (stripped_by_output(w, sym)) {
      sym->name = "";
      continue;
    }
    // The offsets in the list are changed in place, and done_lineno keeps a symbol's list from
    // being moved twice.
    if (cs->lineno != nullptr && !cs->done_lineno && sym->section->output_section != nullptr) {
      asection *osec = sym->section->output_section;
      // The function entry's symbol pointer gives way to the entry number this symbol is about to
      // get.
      cs->lineno[0].u.offset = w.written;
      // Bytes 8 to 11 of a function's auxiliary entry hold the file position of its line numbers,
      // which is where the section's moving position stands now.
      if (n->u.syment.numaux > 0)
        zorv_put_le32(uint64_t(osec->moving_line_filepos), n[1].u.auxent.raw + 8);
      for (alent *l = cs->lineno + 1; l->line_number != 0; ++l)
        l->u.offset += osec->vma + sym->section->output_offset;
      // Moves the position past the function entry and all its lines: a function with three lines
      // takes four entries. coff_emit_line_numbers has to write the lists in this same symbol
      // order for the stored positions to be right.
      for (alent *l = cs->lineno; l == cs->lineno || l->line_number != 0; ++l)
        if (!zorv_is_const_section(osec)) osec->moving_line_filepos += pe_linesz;
      cs->done_lineno = true;
    }
    internal_syment s = n->u.syment;
    if (s.sclass == C_FILE) sym->flags |= SYM_DEBUGGING;
    s.scnum = s.sclass == C_FILE ? -2 : output_scnum(sym);
    // A value that refers to another entry is written as that entry's new number.
    if (n->fix_value && n->value_entry != nullptr) s.value = n->value_entry->offset;
    if (!emit_symbol(w, sym, s, n + 1, s.numaux, s.sclass == C_FILE)) return false;
  }
  // Symbols may have been dropped and auxiliary entries added, so the count becomes what was
  // written. coff_emit_relocs checks its indexes against it.
  pe->raw_syment_count = w.written;

  zorv_byte len[4];
  // The length counts itself, so an empty table is written as the number 4 and nothing more.
  zorv_put_le32(w.strings.size() + 4, len);
  if (zorv_write(len, 4, zfile) != 4) return false;
  if (!w.strings.empty() &&
      zorv_write(w.strings.data(), w.strings.size(), zfile) != w.strings.size())
    return false;
  *string_table_written = true;
  return true;
}

bool coff_write_empty_symbols_and_strings(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  std::vector<char> strings;
  // Without symbols the string table serves only the long section names. Nothing precedes it, so
  // it starts at the symbol table's position.
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next)
    if (std::strlen(sec->name) > 8)
      strings.insert(strings.end(), sec->name, sec->name + std::strlen(sec->name) + 1);
  if (zorv_seek(zfile, pe->sym_filepos, SEEK_SET) != 0) return false;
  zorv_byte len[4];
  zorv_put_le32(strings.size() + 4, len);
  if (zorv_write(len, 4, zfile) != 4) return false;
  return strings.empty() || zorv_write(strings.data(), strings.size(), zfile) == strings.size();
}

// Must run after the symbols are written: it uses the entry numbers in udata.i and the line
// offsets that coff_order_and_write_symbols has turned into output addresses. Sections without
// line numbers are skipped.
bool coff_emit_line_numbers(zorv *zfile) {
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if (sec->lineno_count == 0) continue;
    if (zorv_seek(zfile, sec->line_filepos, SEEK_SET) != 0) return false;
    for (uint32_t i = 0; i < zfile->symcount; ++i) {
      asymbol *sym = zfile->outsymbols[i];
      coff_symbol_type *cs = coff_symbol_from(sym);
      if (cs == nullptr || cs->lineno == nullptr || sym->section->output_section != sec) continue;
      zorv_byte e[pe_linesz];
      zorv_put_le32(sym->udata.i, e);
      zorv_put_le16(0, e + 4);
      if (zorv_write(e, pe_linesz, zfile) != pe_linesz) return false;
      for (alent *l = cs->lineno + 1; l->line_number != 0; ++l) {
        zorv_put_le32(l->u.offset, e);
        zorv_put_le16(l->line_number, e + 4);
        if (zorv_write(e, pe_linesz, zfile) != pe_linesz) return false;
      }
    }
  }
  return true;
}

bool coff_emit_relocs(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if (sec->reloc_count == 0) continue;
    if (zorv_seek(zfile, sec->rel_filepos, SEEK_SET) != 0) return false;
    zorv_byte e[pe_relsz];
    // The section header's count has 16 bits, so a larger number is put in the address field of an
    // extra first relocation, which counts itself: 70000 relocations are written as 70001.
    if (sec->reloc_count >= 0xffff) {
      std::memset(e, 0, sizeof e);
      zorv_put_le32(uint64_t(sec->reloc_count) + 1, e);
      if (zorv_write(e, pe_relsz, zfile) != pe_relsz) return false;
    }
    for (uint32_t i = 0; i < sec->reloc_count; ++i) {
      arelent *r = sec->orelocation[i];
      asymbol *sym = r->sym_ptr_ptr != nullptr ? *r->sym_ptr_ptr : zorv_abs_section_ptr->symbol;
      // A symbol that belongs to another file has no entry number here. The output's undefined
      // symbols are searched for the same name; without a match the original symbol is kept.
      if (sym != nullptr && sym->owner_file != zfile && sym->name != nullptr)
        for (uint32_t j = pe->first_undefined; j < zfile->symcount; ++j)
          if (zfile->outsymbols[j]->name &&
              std::strcmp(zfile->outsymbols[j]->name, sym->name) == 0) {
            sym = zfile->outsymbols[j];
            break;
          }
      int64_t symndx;
      if (sym == nullptr || sym == zorv_abs_section_ptr->symbol ||
          (zorv_is_abs_section(sym->section) && (sym->flags & SYM_SECTION))) {
        // Absolute targets have no symbol entry to refer to and are written with index -1.
        symndx = -1;
      } else {
        symndx = int64_t(sym->udata.i);
        if (uint64_t(symndx) >= pe->raw_syment_count) {
          _zorv_error_handler("%pB: reloc against a non-existent symbol index: %ld", zfile,
                              long(symndx));
          zorv_set_error(zorv_error_bad_value);
          return false;
        }
      }
      zorv_put_le32(r->address + sec->vma, e);
      zorv_put_le32(uint32_t(symndx), e + 4);
      zorv_put_le16(r->howto != nullptr ? r->howto->type : 0, e + 8);
      // The addend has its own field in bytes 10 to 13; coff_load_relocs reads it back as
      // r_offset.
      zorv_put_le32(r->addend, e + 10);
      if (zorv_write(e, pe_relsz, zfile) != pe_relsz) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Public operations no path of the library uses

void coff_drop_symbol_buffers(zorv *zfile) {
  coff_free_raw(zfile);
}

bool coff_set_storage_class(zorv *zfile, asymbol *symbol, uint8_t sclass) {
  coff_symbol_type *cs = coff_symbol_from(symbol);
  if (cs == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // A symbol without a native entry gets one made from its current name, value and section. The
  // writer then takes its path for native symbols, where this class is the starting point and the
  // symbol's flags can still change it.
  if (cs->native == nullptr) {
    auto *native =
        static_cast<combined_entry_type *>(zorv_zalloc(zfile, sizeof(combined_entry_type)));
    if (native == nullptr) return false;
    native->is_sym = 1;
    native->u.syment.name = symbol->name;
    native->u.syment.value = symbol->value;
    native->u.syment.scnum = zorv_is_und_section(symbol->section)   ? 0
                             : zorv_is_abs_section(symbol->section) ? -1
                                                                    : symbol->section->target_index;
    native->symbol = cs;
    cs->native = native;
  }
  cs->native->u.syment.sclass = sclass;
  return true;
}

zorv_cleanup coff_object_p_plain(zorv *zfile) {
  zorv_byte f[20];
  // Cleared first, so that after a failure a non-null tdata shows that the header step attached
  // data whose buffers need releasing.
  zfile->tdata = nullptr;
  if (zorv_seek(zfile, 0, SEEK_SET) != 0 || zorv_read(f, 20, zfile) != 20) {
    // A file too short for the header is simply not of this format; only a real system error is
    // passed on as it is.
    if (zorv_get_error() != zorv_error_system_call) zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  internal_filehdr fh{};
  coff_swap_file_header_in(f, &fh);
  if (fh.magic != pe_machine_riscv64 || fh.opthdr > pe_aouthsz) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  pe_opthdr opt{};
  if (fh.opthdr != 0 && !pei_read_optional_header(zfile, fh.opthdr, &opt)) return nullptr;
  if (!coff_accept_headers(zfile, fh.nscns, &fh, &opt, fh.opthdr != 0)) {
    if (zfile->tdata != nullptr) coff_release_raw(zfile);
    if (zorv_get_error() == zorv_error_none) zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  // Success is reported by returning the cleanup function, which frees the raw symbol and string
  // buffers; null means the file was not accepted.
  return coff_release_raw;
}

const char *coff_load_debug_names(zorv *zfile, zorv_size_type *size) {
  asection *sec = zorv_get_section_by_name(zfile, ".debug");
  if (sec == nullptr || !(sec->flags & SEC_HAS_CONTENTS)) {
    zorv_set_error(zorv_error_no_debug_section);
    return nullptr;
  }
  zorv_byte *data = nullptr;
  if (!zorv_malloc_and_get_section(zfile, sec, &data)) {
    free(data);
    return nullptr;
  }
  // The names are copied into the file's own memory with one extra zero byte. The last string is
  // thus terminated whatever the section holds, and the caller has nothing to free.
  auto *copy = static_cast<char *>(zorv_alloc(zfile, sec->size + 1));
  if (copy == nullptr) {
    free(data);
    return nullptr;
  }
  std::memcpy(copy, data, sec->size);
  copy[sec->size] = 0;
  free(data);
  if (size != nullptr) *size = sec->size;
  return copy;
}
