// Source file, function and line of an address from DWARF version 1
// debugging information (sections ".debug" and ".line").
//
// Compilation units are read lazily as lookups need them; a unit's line
// table and its functions are read on the first lookup inside it. Every
// problem in the data simply makes the lookup answer false.
#include "objfile/core/dwarf2.h"

#include "objfile/core/compress.h"
#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"
#include "objfile/elf/elf-target.h"
#include "objfile/elf/elf.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>

namespace {

// The low four bits of an attribute code name the form of its value, so one code tells both what
// the value means and how many bytes to skip. AT_name 0x0038 ends in 8, FORM_STRING, and AT_low_pc
// 0x0111 ends in 1, FORM_ADDR.
enum : uint16_t {
  TAG_padding = 0x0000,
  TAG_entry_point = 0x0003,
  TAG_global_subroutine = 0x0006,
  TAG_compile_unit = 0x0011,
  TAG_subroutine = 0x0014,
  TAG_inlined_subroutine = 0x001d,

  AT_sibling = 0x0012,
  AT_stmt_list = 0x0106,
  AT_low_pc = 0x0111,
  AT_high_pc = 0x0121,
  AT_name = 0x0038,

  FORM_ADDR = 1,
  FORM_REF = 2,
  FORM_BLOCK2 = 3,
  FORM_BLOCK4 = 4,
  FORM_DATA2 = 5,
  FORM_DATA4 = 6,
  FORM_DATA8 = 7,
  FORM_STRING = 8,
};

// One row of a unit's line table, with the table's base already added to its address. A row holds
// from its own address up to the address of the row after it.
struct dwarf1_line {
  uint64_t address;
  uint64_t linenumber;
};

// A function of one unit, linked newest first. The name points into the debug section buffer, so
// it stays valid until _zorv_dwarf1_cleanup frees that buffer.
struct dwarf1_function {
  dwarf1_function *prev;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
};

// A compilation unit already met in the section. It covers addresses from low_pc up to but not
// including high_pc; its line table and functions stay unread until a lookup falls inside that
// range.
struct dwarf1_unit_rec {
  dwarf1_unit_rec *prev;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
  bool has_stmt_list;
  uint64_t stmt_list_offset;
  // Null when the unit has no child entries to walk, and then no functions are looked for.
  const zorv_byte *first_child;
  uint64_t line_count;
  dwarf1_line *linenumber_table;
  dwarf1_function *func_list;
};

// The reader's state for one file, kept in the file's ELF data between lookups. A state whose
// debug_section is null records that loading failed, so later lookups give up without trying
// again.
struct dwarf1_state {
  zorv *zfile;
  asymbol **syms;
  dwarf1_unit_rec *lastUnit;
  zorv_byte *debug_section;
  zorv_byte *debug_section_end;
  zorv_byte *line_section;
  zorv_byte *line_section_end;
  // The first entry not read yet. Units before it are on the lastUnit list, and the next lookup
  // that misses those resumes here.
  const zorv_byte *currentDie;
};

// One decoded entry. Fields whose attribute is absent or cut short stay 0; sibling is an offset
// from the start of the section, with 0 for none.
struct dwarf1_entry {
  uint64_t length;
  uint64_t sibling;
  uint64_t low_pc;
  uint64_t high_pc;
  uint64_t stmt_list_offset;
  const char *name;
  bool has_stmt_list;
  uint16_t tag;
};

// Reads the section relocated through the symbols into a heap buffer.
zorv_byte *read_section(zorv *zfile, asection *msec, asymbol **syms, zorv_size_type *size) {
  zorv_size_type amt = msec->rawsize ? msec->rawsize : msec->size;
  *size = amt;
  // The size is the header's word; no buffer before the file is seen to hold it.
  if (_zorv_section_size_implausible(zfile, msec)) return nullptr;
  // An empty section still gets one byte, because malloc(0) may return null and that would look
  // like a failure to the caller.
  auto *buf = static_cast<zorv_byte *>(zorv_malloc(amt ? amt : 1));
  if (!buf) return nullptr;
  bool ok;
  if (syms) {
    ok = zorv_read_relocated_section(zfile, msec, buf, syms) != nullptr;
  } else {
    // A non-null pointer makes the contents land in buf instead of a new block.
    zorv_byte *p = buf;
    ok = amt == 0 || zorv_get_full_section_contents(zfile, msec, &p);
  }
  if (!ok) {
    free(buf);
    return nullptr;
  }
  return buf;
}

// Decodes the entry at p. Its length field counts its own four bytes, and an entry that is too
// short or runs past `end` is refused. Attributes this reader does not use are stepped over by
// their form.
bool dwarf1_read_entry(zorv *zfile, dwarf1_entry *entry, const zorv_byte *p, const zorv_byte *end) {
  memset(entry, 0, sizeof *entry);
  if (p > end || end - p < 4) return false;
  entry->length = zorv_get_32(zfile, p);
  // A length of at least 5 also guarantees that a caller stepping by it moves forward.
  if (entry->length <= 4 || entry->length > uint64_t(end - p)) return false;
  const zorv_byte *entry_end = p + entry->length;
  p += 4;
  // With length 5 a single byte follows the length field, too little for a two-byte tag, so the
  // entry is taken as padding.
  if (entry->length == 5) {
    entry->tag = TAG_padding;
    return true;
  }
  entry->tag = uint16_t(zorv_get_16(zfile, p));
  p += 2;
  // Lengths 6 and 7 leave no room for a two-byte attribute code after the tag.
  if (entry->length <= 7) return true;
  while (entry_end - p >= 2) {
    uint16_t attr = uint16_t(zorv_get_16(zfile, p));
    p += 2;
    bool fits4 = entry_end - p >= 4;
    switch (attr) {
    case AT_sibling:
      if (fits4) entry->sibling = zorv_get_32(zfile, p);
      break;
    case AT_stmt_list:
      if (fits4) {
        entry->stmt_list_offset = zorv_get_32(zfile, p);
        entry->has_stmt_list = true;
      }
      break;
    case AT_low_pc:
      if (fits4) entry->low_pc = zorv_get_32(zfile, p);
      break;
    case AT_high_pc:
      if (fits4) entry->high_pc = zorv_get_32(zfile, p);
      break;
    case AT_name:
      // Points into the section without a copy. AT_name carries the string form, so the switch
      // below checks that the text ends inside the entry and drops the name if it does not.
      entry->name = reinterpret_cast<const char *>(p);
      break;
    default:
      break;
    }
    switch (attr & 0xf) {
    case FORM_ADDR:
    case FORM_REF:
    case FORM_DATA4:
      // The step is capped at the end of the entry, so a cut-off value ends the loop instead of
      // leading into the next entry.
      p += std::min<ptrdiff_t>(4, entry_end - p);
      break;
    case FORM_DATA2:
      p += std::min<ptrdiff_t>(2, entry_end - p);
      break;
    case FORM_DATA8:
      p += std::min<ptrdiff_t>(8, entry_end - p);
      break;
    case FORM_BLOCK2: {
      if (entry_end - p < 2) return false;
      uint64_t len = zorv_get_16(zfile, p);
      p += 2;
      if (len > uint64_t(entry_end - p)) return false;
      p += len;
      break;
    }
    case FORM_BLOCK4: {
      if (entry_end - p < 4) return false;
      uint64_t len = zorv_get_32(zfile, p);
      p += 4;
      if (len > uint64_t(entry_end - p)) return false;
      p += len;
      break;
    }
    case FORM_STRING: {
      const void *nul = memchr(p, 0, size_t(entry_end - p));
      if (!nul) {
        // An unterminated name would run past the entry.
        if (attr == AT_name) entry->name = nullptr;
        p = entry_end;
      } else {
        p = static_cast<const zorv_byte *>(nul) + 1;
      }
      break;
    }
    default:
      break;
    }
  }
  return true;
}

// Reads the unit's rows from ".line". A table starts with a four-byte length that includes the
// eight header bytes and a four-byte base address; rows of ten bytes follow. A length of 38 gives
// (38 - 8) / 10 = 3 rows.
bool parse_line_table(dwarf1_state *stash, dwarf1_unit_rec *unit) {
  zorv *zfile = stash->zfile;
  // The section is read once and shared by the units of the file.
  if (!stash->line_section) {
    asection *msec = zorv_get_section_by_name(zfile, ".line");
    if (!msec || !(msec->flags & SEC_HAS_CONTENTS)) return false;
    zorv_size_type size;
    stash->line_section = read_section(zfile, msec, stash->syms, &size);
    if (!stash->line_section) return false;
    stash->line_section_end = stash->line_section + size;
  }
  const zorv_byte *xptr = stash->line_section + unit->stmt_list_offset;
  const zorv_byte *end = stash->line_section_end;
  // An offset outside the section leaves the unit without rows but is not a failure, so the lookup
  // can still find a function.
  if (unit->stmt_list_offset < uint64_t(end - stash->line_section) && end - xptr >= 8) {
    uint64_t tblen = zorv_get_32(zfile, xptr);
    uint64_t base = zorv_get_32(zfile, xptr + 4);
    xptr += 8;
    int64_t count = (int64_t(tblen) - 8) / 10;
    if (count < 0) count = 0;
    // No more rows than the section holds, whatever the table's length says.
    count = std::min<int64_t>(count, (end - xptr) / 10);
    unit->line_count = 0;
    if (count > 0) {
      unit->linenumber_table = static_cast<dwarf1_line *>(
          zorv_alloc(zfile, zorv_size_type(count) * sizeof(dwarf1_line)));
      if (!unit->linenumber_table) return false;
    }
    for (int64_t i = 0; i < count; ++i) {
      if (end - xptr < 10) break;
      unit->linenumber_table[i].linenumber = zorv_get_32(zfile, xptr);
      // A row is a four-byte line, two bytes that are not used here, then a four-byte distance
      // from the base.
      unit->linenumber_table[i].address = base + zorv_get_32(zfile, xptr + 6);
      xptr += 10;
      unit->line_count = uint64_t(i + 1);
    }
  }
  unit->has_stmt_list = true; // read once
  return true;
}

// Collects the functions among the unit's direct children. The walk goes from sibling to sibling,
// so entries nested inside a child are passed over, and it ends at the first entry without a
// sibling.
bool parse_functions_in_unit(dwarf1_state *stash, dwarf1_unit_rec *unit) {
  if (!unit->first_child) return true;
  const zorv_byte *eachDie = unit->first_child;
  while (eachDie < stash->debug_section_end) {
    dwarf1_entry entry;
    if (!dwarf1_read_entry(stash->zfile, &entry, eachDie, stash->debug_section_end)) return false;
    if (entry.tag == TAG_global_subroutine || entry.tag == TAG_subroutine ||
        entry.tag == TAG_inlined_subroutine || entry.tag == TAG_entry_point) {
      auto *f = static_cast<dwarf1_function *>(zorv_zalloc(stash->zfile, sizeof(dwarf1_function)));
      if (!f) return false;
      f->name = entry.name;
      f->low_pc = entry.low_pc;
      f->high_pc = entry.high_pc;
      f->prev = unit->func_list;
      unit->func_list = f;
    }
    if (entry.sibling == 0) break;
    const zorv_byte *next = stash->debug_section + entry.sibling;
    // Only forward siblings: a backward one would loop forever.
    if (entry.sibling >= uint64_t(stash->debug_section_end - stash->debug_section) ||
        next <= eachDie)
      break;
    eachDie = next;
  }
  return true;
}

// Answers from one unit, reading its tables first if needed. Either a line or a function is enough
// for success, so one of the outputs may be left as the caller set it.
bool dwarf1_unit_lookup(dwarf1_state *stash, dwarf1_unit_rec *unit, uint64_t addr,
                        const char **filename, const char **function, unsigned int *line) {
  if (!(addr >= unit->low_pc && addr < unit->high_pc) || !unit->has_stmt_list) return false;
  if (!unit->linenumber_table && unit->line_count == 0 && !parse_line_table(stash, unit))
    return false;
  if (!unit->func_list && unit->first_child && !parse_functions_in_unit(stash, unit)) return false;
  bool found_line = false, found_function = false;
  // The last row serves just as the end of the one before it. With rows at 0x100, 0x110 and 0x120,
  // address 0x115 takes the second row and 0x120 takes none.
  for (uint64_t i = 0; i + 1 < unit->line_count; ++i) {
    if (unit->linenumber_table[i].address <= addr && addr < unit->linenumber_table[i + 1].address) {
      *filename = unit->name;
      *line = unsigned(unit->linenumber_table[i].linenumber);
      found_line = true;
      break;
    }
  }
  for (dwarf1_function *f = unit->func_list; f; f = f->prev)
    if (addr >= f->low_pc && addr < f->high_pc) {
      *function = f->name;
      found_function = true;
      break;
    }
  return found_line || found_function;
}

} // namespace

bool _zorv_dwarf1_find_nearest_line(zorv *zfile, asymbol **symbols, asection *section,
                                    zorv_vma offset, const char **filename, const char **function,
                                    unsigned int *line) {
  *filename = nullptr;
  *function = nullptr;
  *line = 0;
  if (zorv_get_flavour(zfile) != zorv_target_elf_flavour) return false;
  void **slot = &elf_tdata(zfile)->dwarf1_info;
  auto *stash = static_cast<dwarf1_state *>(*slot);
  uint64_t addr = offset + section->vma;
  if (!stash) {
    stash = static_cast<dwarf1_state *>(zorv_zalloc(zfile, sizeof(dwarf1_state)));
    if (!stash) return false;
    *slot = stash;
    // The state is already stored in the slot, so a file without usable debug data is remembered
    // as such.
    asection *msec = zorv_get_section_by_name(zfile, ".debug");
    if (!msec || !(msec->flags & SEC_HAS_CONTENTS)) return false;
    stash->zfile = zfile;
    stash->syms = symbols;
    zorv_size_type size;
    stash->debug_section = read_section(zfile, msec, symbols, &size);
    if (!stash->debug_section) return false;
    stash->debug_section_end = stash->debug_section + size;
    stash->currentDie = stash->debug_section;
  }
  if (!stash->debug_section) return false;

  // Units read by earlier lookups come first. The first one holding the address decides the
  // answer, even when its own lookup fails.
  for (dwarf1_unit_rec *u = stash->lastUnit; u; u = u->prev)
    if (addr >= u->low_pc && addr < u->high_pc)
      return dwarf1_unit_lookup(stash, u, addr, filename, function, line);

  while (stash->currentDie < stash->debug_section_end) {
    dwarf1_entry entry;
    if (!dwarf1_read_entry(zfile, &entry, stash->currentDie, stash->debug_section_end))
      return false;
    if (entry.tag == TAG_compile_unit) {
      auto *unit = static_cast<dwarf1_unit_rec *>(zorv_zalloc(zfile, sizeof(dwarf1_unit_rec)));
      if (!unit) return false;
      unit->name = entry.name;
      unit->low_pc = entry.low_pc;
      unit->high_pc = entry.high_pc;
      unit->has_stmt_list = entry.has_stmt_list;
      unit->stmt_list_offset = entry.stmt_list_offset;
      // Children start right after the unit's own entry. If the sibling offset points to that same
      // place, the unit has none.
      const zorv_byte *child = stash->currentDie + entry.length;
      if (entry.sibling && child < stash->debug_section_end &&
          child != stash->debug_section + entry.sibling)
        unit->first_child = child;
      unit->prev = stash->lastUnit;
      stash->lastUnit = unit;
      if (addr >= unit->low_pc && addr < unit->high_pc) {
        // The result is kept while currentDie moves past this unit; otherwise the next miss would
        // read the unit again and list it twice.
        bool r = dwarf1_unit_lookup(stash, unit, addr, filename, function, line);
        const zorv_byte *next =
            entry.sibling ? stash->debug_section + entry.sibling : stash->currentDie + entry.length;
        // Only forward: a sibling at or before this entry would loop.
        bool forward = entry.sibling == 0 ||
                       (entry.sibling < uint64_t(stash->debug_section_end - stash->debug_section) &&
                        next > stash->currentDie);
        stash->currentDie = forward ? next : stash->debug_section_end;
        return r;
      }
    }
    if (entry.sibling != 0) {
      if (entry.sibling >= uint64_t(stash->debug_section_end - stash->debug_section)) {
        stash->currentDie = stash->debug_section_end;
        break;
      }
      const zorv_byte *next = stash->debug_section + entry.sibling;
      // A sibling that does not move forward would loop forever.
      if (next <= stash->currentDie) {
        stash->currentDie = stash->debug_section_end;
        break;
      }
      stash->currentDie = next;
    } else {
      stash->currentDie += entry.length;
    }
  }
  return false;
}

// Frees the section buffers and clears their pointers, so a second call does nothing and a later
// lookup answers false. File and function names given out earlier point into these buffers and end
// with them.
void _zorv_dwarf1_cleanup(zorv *, void **pinfo) {
  if (!pinfo || !*pinfo) return;
  auto *stash = static_cast<dwarf1_state *>(*pinfo);
  free(stash->debug_section);
  free(stash->line_section);
  stash->debug_section = nullptr;
  stash->line_section = nullptr;
}
