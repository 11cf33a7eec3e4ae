// Source lines from stabs debugging information.
//
// Stabs are the old debugging format: the ".stab" section is an array of
// 12-byte entries {string offset, type, other, description, value} whose
// strings live in ".stabstr". Each compilation unit starts with a type-0
// entry giving the size of its block of strings; the string offsets of the
// unit's other entries are relative to that block. N_SO names the source
// file (two in a row: the directory, then the file), N_SOL an included file,
// N_FUN a function (its value the function's address), and the line entries
// carry the line number in their description and an address, relative to
// the function when there is one.
//
// The first lookup in a file builds an index of functions (and of files
// without functions) sorted by address; each lookup then binary-searches it
// and walks the stabs of one function. The last hit is cached, so that
// looking up ascending addresses of one function costs little.
#include "objfile/core/syms.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t stab_size = 12;
constexpr size_t strdx_off = 0;
constexpr size_t type_off = 4;
constexpr size_t desc_off = 6;
constexpr size_t value_off = 8;

constexpr zorv_byte n_fun = 0x24;
constexpr zorv_byte n_sline = 0x44;
constexpr zorv_byte n_dsline = 0x46;
constexpr zorv_byte n_bsline = 0x48;
constexpr zorv_byte n_so = 0x64;
constexpr zorv_byte n_sol = 0x84;

} // namespace

// One function, or one source file that has no functions.
struct stab_index_entry {
  uint64_t val;          // its address
  const zorv_byte *stab; // its stab entry
  size_t str;            // offset of the unit's strings in the string section
  const char *directory_name;
  const char *file_name;
  char *function_name; // NULL for a file entry
  int32_t idx;         // order of appearance, to keep the sort stable
};

struct stab_line_index {
  asection *stabsec; // NULL once it is known that there is nothing to look at
  asection *strsec;
  zorv_byte *stabs;
  char *strs;
  size_t stabsize; // a multiple of stab_size
  size_t strsize;
  stab_index_entry *indextable;
  size_t indextablesize; // the closing entry included

  // The last hit.
  stab_index_entry *cached_indexentry;
  zorv_vma cached_offset;
  const zorv_byte *cached_stab;
  const char *cached_file_name;

  // The last directory + file name made, reused while they stay the same.
  char *filename;
};

namespace {

void release_buffers(stab_line_index *info) {
  free(info->indextable);
  info->indextable = nullptr;
  free(info->strs);
  info->strs = nullptr;
  free(info->stabs);
  info->stabs = nullptr;
  info->cached_indexentry = nullptr;
}

// After a failure the file counts as having no stabs.
bool give_up(stab_line_index *info) {
  release_buffers(info);
  info->stabsec = nullptr;
  return false;
}

// The contents size of a section as read: its raw size when set.
zorv_size_type read_size(const zorv *zfile, const asection *sec) {
  if (zfile->direction != write_direction && sec->rawsize != 0) return sec->rawsize;
  return sec->size;
}

// Applies the relocations of a relocatable file's .stab section. Only plain
// 32-bit absolute words can occur there.
bool relocate_stabs(zorv *zfile, asymbol **symbols, stab_line_index *info) {
  long reloc_size = zorv_get_reloc_upper_bound(zfile, info->stabsec);
  if (reloc_size < 0) return false;
  auto **relocs = static_cast<arelent **>(zorv_malloc(zorv_size_type(reloc_size)));
  if (!relocs) return false;
  long reloc_count = zorv_canonicalize_reloc(zfile, info->stabsec, relocs, symbols);
  if (reloc_count < 0) {
    free(relocs);
    return false;
  }
  unsigned int octets = zorv_octets_per_byte(zfile, info->stabsec);
  for (long i = 0; i < reloc_count; i++) {
    arelent *r = relocs[i];
    const reloc_howto_type *howto = r->howto;
    if (howto && howto->dst_mask == 0) continue; // a relocation that changes nothing
    uint64_t octet = r->address * octets;
    if (!howto || howto->rightshift != 0 || howto->size != 4 || howto->bitsize != 32 ||
        howto->pc_relative || howto->bitpos != 0 || howto->dst_mask != 0xffffffff ||
        (octets != 0 && octet / octets != r->address) || info->stabsize < 4 ||
        octet > info->stabsize - 4 || !r->sym_ptr_ptr || !*r->sym_ptr_ptr) {
      _zorv_error_handler("unsupported .stab relocation");
      zorv_set_error(zorv_error_invalid_operation);
      free(relocs);
      return false;
    }
    asymbol *sym = *r->sym_ptr_ptr;
    zorv_byte *word = info->stabs + octet;
    uint64_t val = zorv_get_32(zfile, word);
    val = (val & howto->src_mask) + sym->value + (sym->section ? sym->section->vma : 0) + r->addend;
    zorv_put_32(zfile, val, word);
  }
  free(relocs);
  return true;
}

uint32_t stab_strx(zorv *zfile, const zorv_byte *stab) {
  return uint32_t(zorv_get_32(zfile, stab + strdx_off));
}
uint32_t stab_value(zorv *zfile, const zorv_byte *stab) {
  return uint32_t(zorv_get_32(zfile, stab + value_off));
}

// A name of the unit whose strings start at `base`, or NULL when the offset
// leads out of the string section.
char *unit_string(const stab_line_index *info, size_t base, uint32_t strx) {
  uint64_t off = uint64_t(base) + strx;
  if (off >= info->strsize) return nullptr;
  return info->strs + off;
}

// The number of index entries the stabs need, the closing one not included.
size_t count_index_entries(zorv *zfile, const stab_line_index *info) {
  const zorv_byte *end = info->stabs + info->stabsize;
  size_t count = 0;
  bool pending_file = false;
  for (const zorv_byte *stab = info->stabs; stab < end; stab += stab_size) {
    if (stab[type_off] == n_so) {
      if (pending_file) ++count;
      if (stab_strx(zfile, stab) == 0) {
        pending_file = false; // the end of a file
      } else {
        pending_file = true;
        // Two N_SO in a row are a directory and a file.
        if (stab + stab_size < end && stab[stab_size + type_off] == n_so) stab += stab_size;
      }
    } else if (stab[type_off] == n_fun && stab_strx(zfile, stab) != 0) {
      pending_file = false;
      ++count;
    }
  }
  if (pending_file) ++count;
  return count;
}

// Fills the index; `count` entries (the closing one included) have room.
size_t fill_index(zorv *zfile, stab_line_index *info, size_t count) {
  const zorv_byte *end = info->stabs + info->stabsize;
  stab_index_entry *table = info->indextable;
  size_t i = 0;
  size_t str = 0;      // the current unit's strings
  uint64_t stroff = 0; // the size of the current unit's strings
  size_t nul_str = 0;
  const zorv_byte *nul_fun = nullptr; // the file without functions so far
  const char *directory_name = nullptr;
  const char *file_name = nullptr;

  auto add = [&](uint64_t val, const zorv_byte *stab, size_t base, char *function_name) {
    table[i] = {val, stab, base, directory_name, file_name, function_name, int32_t(i)};
    ++i;
  };

  // The last slot is kept for the closing entry.
  for (const zorv_byte *stab = info->stabs; stab < end && i + 1 < count; stab += stab_size) {
    switch (stab[type_off]) {
    case 0:
      // A new unit: its strings follow those of the previous one.
      if (info->strsize - str < stroff) break;
      str += size_t(stroff);
      stroff = stab_value(zfile, stab);
      break;

    case n_so:
      if (nul_fun) add(stab_value(zfile, nul_fun), nul_fun, nul_str, nullptr);
      directory_name = nullptr;
      if (stab_strx(zfile, stab) == 0) {
        file_name = nullptr;
        nul_fun = nullptr;
      } else {
        file_name = unit_string(info, str, stab_strx(zfile, stab));
        nul_fun = stab;
        nul_str = str;
        if (stab + stab_size < end && stab[stab_size + type_off] == n_so) {
          stab += stab_size;
          directory_name = file_name;
          file_name = unit_string(info, str, stab_strx(zfile, stab));
        }
      }
      break;

    case n_sol:
      file_name = unit_string(info, str, stab_strx(zfile, stab));
      break;

    case n_fun: {
      uint32_t strx = stab_strx(zfile, stab);
      if (strx == 0) break;
      nul_fun = nullptr;
      add(stab_value(zfile, stab), stab, str, unit_string(info, str, strx));
      break;
    }
    }
  }

  if (nul_fun && i + 1 < count) add(stab_value(zfile, nul_fun), nul_fun, nul_str, nullptr);

  directory_name = nullptr;
  file_name = nullptr;
  add(~uint64_t(0), end, str, nullptr);
  return i;
}

// Reads both sections, relocates and indexes them. True with an empty index
// when there is nothing usable.
bool build_index(zorv *zfile, asymbol **symbols, stab_line_index *info) {
  info->stabsec = zorv_get_section_by_name(zfile, ".stab");
  info->strsec = zorv_get_section_by_name(zfile, ".stabstr");
  if (!info->stabsec || !info->strsec) {
    info->stabsec = zorv_get_section_by_name(zfile, "$GDB_SYMBOLS$");
    info->strsec = zorv_get_section_by_name(zfile, "$GDB_STRINGS$");
  }
  if (!info->stabsec || !info->strsec || !(info->stabsec->flags & SEC_HAS_CONTENTS) ||
      !(info->strsec->flags & SEC_HAS_CONTENTS)) {
    info->stabsec = nullptr;
    return true;
  }

  zorv_size_type stabsize = read_size(zfile, info->stabsec);
  stabsize -= stabsize % stab_size;
  zorv_size_type strsize = read_size(zfile, info->strsec);
  if (stabsize == 0 || strsize == 0 || stabsize > SIZE_MAX || strsize > SIZE_MAX) {
    info->stabsec = nullptr;
    return true;
  }
  info->stabsize = size_t(stabsize);
  info->strsize = size_t(strsize);

  if (!zorv_malloc_and_get_section(zfile, info->stabsec, &info->stabs)) return give_up(info);
  zorv_byte *strs;
  if (!zorv_malloc_and_get_section(zfile, info->strsec, &strs)) return give_up(info);
  info->strs = reinterpret_cast<char *>(strs);
  if (!info->stabs || !info->strs) {
    release_buffers(info);
    info->stabsec = nullptr;
    return true;
  }
  // Every name ends inside the buffer.
  info->strs[info->strsize - 1] = '\0';

  if ((zfile->flags & FILE_HAS_RELOCS) && !relocate_stabs(zfile, symbols, info)) return give_up(info);

  size_t count = count_index_entries(zfile, info);
  if (count == 0) {
    release_buffers(info);
    info->stabsec = nullptr;
    return true;
  }
  ++count; // the closing entry

  info->indextable = static_cast<stab_index_entry *>(
      zorv_malloc(zorv_size_type(count) * sizeof(stab_index_entry)));
  if (!info->indextable) return give_up(info);
  info->indextablesize = fill_index(zfile, info, count);
  std::sort(info->indextable, info->indextable + info->indextablesize,
            [](const stab_index_entry &a, const stab_index_entry &b) {
              if (a.val != b.val) return a.val < b.val;
              return a.idx < b.idx;
            });
  return true;
}

bool is_absolute_path(const char *name) {
  return name[0] == '/';
}

} // namespace

bool _zorv_stab_find_nearest_line(zorv *zfile, asymbol **symbols, asection *section, zorv_vma offset,
                                  bool *pfound, const char **pfilename, const char **pfnname,
                                  unsigned int *pline, void **pinfo) {
  *pfound = false;
  *pfilename = zfile->filename;
  *pfnname = nullptr;
  *pline = 0;

  auto *info = static_cast<stab_line_index *>(*pinfo);
  if (!info) {
    info = static_cast<stab_line_index *>(zorv_zalloc(zfile, sizeof(stab_line_index)));
    if (!info) return false;
    *pinfo = info;
    if (!build_index(zfile, symbols, info)) return false;
  }
  if (!info->stabsec || !info->indextable || info->indextablesize < 2) return true;

  offset += section->vma;

  stab_index_entry *indexentry;
  const zorv_byte *stab;
  const char *file_name;
  if (info->cached_indexentry && offset >= info->cached_offset &&
      offset < (info->cached_indexentry + 1)->val) {
    indexentry = info->cached_indexentry;
    stab = info->cached_stab;
    file_name = info->cached_file_name;
  } else {
    // The entry with val <= offset < the next entry's val.
    stab_index_entry *first = info->indextable;
    stab_index_entry *last = info->indextable + info->indextablesize;
    stab_index_entry *above = std::upper_bound(
        first, last, offset, [](zorv_vma v, const stab_index_entry &e) { return v < e.val; });
    if (above == first || above == last) return true;
    indexentry = above - 1;
    stab = indexentry->stab + stab_size;
    file_name = indexentry->file_name;
  }

  const char *directory_name = indexentry->directory_name;
  size_t str = indexentry->str;
  const zorv_byte *walk_end = (indexentry + 1)->stab;
  const zorv_byte *stabs_end = info->stabs + info->stabsize;
  if (walk_end > stabs_end) walk_end = stabs_end;

  bool saw_line = false;
  bool saw_func = false;
  for (; stab < walk_end; stab += stab_size) {
    bool done = false;
    switch (stab[type_off]) {
    case n_sol:
      if (stab_value(zfile, stab) <= offset) {
        file_name = unit_string(info, str, stab_strx(zfile, stab));
        *pline = 0;
      }
      break;

    case n_sline:
    case n_dsline:
    case n_bsline: {
      zorv_vma val = stab_value(zfile, stab);
      if (indexentry->function_name) val += indexentry->val;
      if (!saw_line || val <= offset) {
        *pline = unsigned(zorv_get_16(zfile, stab + desc_off));
        info->cached_stab = stab;
        info->cached_offset = val;
        info->cached_file_name = file_name;
        info->cached_indexentry = indexentry;
      }
      if (val > offset) done = true;
      saw_line = true;
      break;
    }

    case n_fun:
    case n_so:
      if (saw_func || saw_line) done = true;
      saw_func = true;
      break;
    }
    if (done) break;
  }

  *pfound = true;

  if (!file_name || is_absolute_path(file_name) || !directory_name) {
    *pfilename = file_name;
  } else {
    size_t dirlen = strlen(directory_name);
    if (!info->filename || strncmp(info->filename, directory_name, dirlen) != 0 ||
        strcmp(info->filename + dirlen, file_name) != 0) {
      size_t len = strlen(file_name) + 1;
      info->filename = static_cast<char *>(zorv_alloc(zfile, dirlen + len));
      if (!info->filename) return false;
      memcpy(info->filename, directory_name, dirlen);
      memcpy(info->filename + dirlen, file_name, len);
    }
    *pfilename = info->filename;
  }

  if (indexentry->function_name) {
    // "main:F(0,1)": the name is what comes before the type description.
    if (char *colon = strchr(indexentry->function_name, ':')) *colon = '\0';
    *pfnname = indexentry->function_name;
  }
  return true;
}

void _zorv_stab_cleanup(zorv *, void *info) {
  if (info) release_buffers(static_cast<stab_line_index *>(info));
}
