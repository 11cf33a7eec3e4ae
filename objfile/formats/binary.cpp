// Raw binary: a memory image with no header at all.
//
// Written, the file is the bytes of the loadable sections placed at their
// load addresses relative to the lowest one, so that a boot loader can copy
// it to memory as it is. Read (only when asked for by name, since any file
// is a valid image), the whole file becomes one ".data" section with three
// symbols marking its start, end and size, so that a blob can be linked into
// a program. This file also holds the helpers the text formats share.
#include "objfile/formats/formats.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

bool formats_add_chunk(zorv *zfile, formats_chunk_list *list, zorv_vma where, const void *data,
                       zorv_size_type count) {
  auto *chunk = static_cast<formats_chunk *>(zorv_alloc(zfile, sizeof(formats_chunk)));
  if (!chunk) return false;
  auto *copy = static_cast<zorv_byte *>(zorv_alloc(zfile, count));
  if (!copy) return false;
  memcpy(copy, data, count);
  chunk->next = nullptr;
  chunk->data = copy;
  chunk->where = where;
  chunk->size = count;
  // Sections usually come in address order: append without a search then.
  if (!list->tail || where >= list->tail->where) {
    if (list->tail)
      list->tail->next = chunk;
    else
      list->head = chunk;
    list->tail = chunk;
    return true;
  }
  formats_chunk **link = &list->head;
  while (*link && (*link)->where <= where)
    link = &(*link)->next;
  chunk->next = *link;
  *link = chunk;
  return true;
}

bool formats_check_32bit_range(zorv *zfile, zorv_vma where, zorv_size_type size,
                               const char *format_name) {
  auto zero_extended = [](zorv_vma a) { return a <= 0xffffffffull; };
  auto fits = [&](zorv_vma a) { return zero_extended(a) || a >= 0xffffffff80000000ull; };
  zorv_vma last = where + (size > 0 ? size - 1 : 0);
  zorv_vma bad;
  if (!fits(where))
    bad = where;
  else if (last < where || !fits(last) || zero_extended(where) != zero_extended(last))
    bad = zero_extended(where) ? 0x100000000ull : where;
  else
    return true;
  _zorv_error_handler("%pB 64-bit address %#" PRIx64 " out of range for %s file", zfile, bad,
                      format_name);
  zorv_set_error(zorv_error_bad_value);
  return false;
}

void formats_char_text(int c, char buf[5]) {
  c &= 0xff;
  if (isprint(c))
    snprintf(buf, 5, "%c", c);
  else
    snprintf(buf, 5, "\\%03o", unsigned(c));
}

namespace {

// The one section of an input and the symbols made for it.
constexpr long binary_symbol_count = 3;

// "_binary_<file name>_<suffix>" with every character that is not a letter or
// digit turned into '_'.
char *mangle_name(zorv *zfile, const char *suffix) {
  const char *filename = zorv_get_filename(zfile);
  if (!filename) filename = "";
  size_t size = strlen(filename) + strlen(suffix) + sizeof "_binary__";
  auto *buf = static_cast<char *>(zorv_alloc(zfile, size));
  if (!buf) return nullptr;
  snprintf(buf, size, "_binary_%s_%s", filename, suffix);
  for (char *p = buf; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p))) *p = '_';
  return buf;
}

} // namespace

zorv_cleanup binary_object_p(zorv *zfile) {
  // Any file is a valid image, so it is one only when asked for by name.
  if (zfile->target_defaulted) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  struct stat st;
  if (zorv_stat(zfile, &st) != 0 || st.st_size < 0) {
    zorv_set_error(zorv_error_system_call);
    return nullptr;
  }
  asection *sec = zorv_make_section_with_flags(zfile, ".data",
                                               SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS);
  if (!sec) return nullptr;
  sec->vma = 0;
  sec->lma = 0;
  sec->size = zorv_size_type(st.st_size);
  sec->filepos = 0;
  zfile->tdata = sec;
  zfile->symcount = binary_symbol_count;
  return _zorv_no_cleanup;
}

bool binary_mkobject(zorv *) {
  return true;
}

bool binary_get_section_contents(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                                 zorv_size_type count) {
  if (offset < 0 || sec->filepos < 0 || uint64_t(offset) > uint64_t(INT64_MAX - sec->filepos)) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (zorv_seek(zfile, sec->filepos + offset, SEEK_SET) != 0) return false;
  return zorv_read(buf, count, zfile) == count;
}

long binary_symtab_upper_bound(zorv *) {
  return (binary_symbol_count + 1) * long(sizeof(asymbol *));
}

long binary_canonicalize_symtab(zorv *zfile, asymbol **symbols) {
  asection *sec = static_cast<asection *>(zfile->tdata);
  if (!sec) sec = zorv_get_section_by_name(zfile, ".data");
  if (!sec) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  auto *syms = static_cast<asymbol *>(zorv_zalloc(zfile, binary_symbol_count * sizeof(asymbol)));
  if (!syms) return -1;
  static const char *const suffixes[] = {"start", "end", "size"};
  for (int i = 0; i < binary_symbol_count; ++i) {
    asymbol &sym = syms[i];
    const char *name = mangle_name(zfile, suffixes[i]);
    sym.owner_file = zfile;
    sym.name = name ? name : "";
    sym.value = i == 0 ? 0 : sec->size;
    sym.section = i == 2 ? zorv_abs_section_ptr : sec;
    sym.flags = SYM_GLOBAL;
    sym.udata.p = nullptr;
    symbols[i] = &sym;
  }
  symbols[binary_symbol_count] = nullptr;
  return binary_symbol_count;
}

void binary_get_symbol_info(zorv *, asymbol *symbol, struct zorv_symbol_info *info) {
  zorv_symbol_info(symbol, info);
}

bool binary_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                                 zorv_size_type count) {
  if (count == 0) return true;
  if (!zfile->output_begun) {
    // Every section's place in the file follows from its load address
    // relative to the lowest loaded one.
    bool found = false;
    zorv_vma low = 0;
    for (asection *s = zfile->sections; s; s = s->next) {
      if ((s->flags & (SEC_HAS_CONTENTS | SEC_LOAD | SEC_ALLOC | SEC_NEVER_LOAD)) ==
              (SEC_HAS_CONTENTS | SEC_LOAD | SEC_ALLOC) &&
          s->size != 0 && (!found || s->lma < low)) {
        low = s->lma;
        found = true;
      }
    }
    for (asection *s = zfile->sections; s; s = s->next) {
      unsigned opb = zorv_octets_per_byte(zfile, s);
      s->filepos = file_ptr((s->lma - low) * opb);
      // A section that would go below the start of the file cannot be
      // placed; tell the user rather than write it somewhere else.
      if ((s->flags & (SEC_HAS_CONTENTS | SEC_ALLOC | SEC_NEVER_LOAD)) ==
              (SEC_HAS_CONTENTS | SEC_ALLOC) &&
          s->size != 0 && s->filepos < 0)
        _zorv_error_handler("warning: writing section `%pA' at huge (ie negative) file offset", s);
    }
    zfile->output_begun = 1;
  }
  if ((sec->flags & SEC_NEVER_LOAD) || !(sec->flags & (SEC_ALLOC | SEC_LOAD))) return true;
  return _zorv_generic_set_section_contents(zfile, sec, data, offset, count);
}

bool binary_write_object_contents(zorv *) {
  return true;
}
