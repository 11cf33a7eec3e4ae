// Sections: creating, finding, renaming, sizing and filling them.
//
// A descriptor's sections live in two structures at once: the list in
// creation order (sections .. section_last, linked through next/prev) and
// the name table, whose entries are a zorv_hash_entry immediately followed by
// the asection. Several sections may share a name (a linker's own sections
// next to input sections of the same name): the later ones are entries
// chained right after the first, so a lookup finds the first and
// zorv_get_next_section_by_name walks on to the others.
//
// The contents of a section are read and written through its file's target;
// the checks here keep every request within the section's size.
#include "objfile/core/section.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

constexpr const char *std_section_names[4] = {"*COM*", "*UND*", "*ABS*", "*IND*"};

constinit asymbol *std_section_symbol_ptrs[4] = {
    &_zorv_std_section_symbol[0],
    &_zorv_std_section_symbol[1],
    &_zorv_std_section_symbol[2],
    &_zorv_std_section_symbol[3],
};

constexpr asection make_std_section(int i, flagword flags) {
  asection s{};
  s.name = std_section_names[i];
  s.id = uint32_t(i);
  s.flags = flags;
  s.gc_mark = 1;
  s.output_section = &_zorv_std_section[i];
  s.symbol = &_zorv_std_section_symbol[i];
  s.symbol_ptr_ptr = &std_section_symbol_ptrs[i];
  return s;
}

constexpr asymbol make_std_symbol(int i) {
  asymbol s{};
  s.name = std_section_names[i];
  s.flags = SYM_SECTION;
  s.section = &_zorv_std_section[i];
  return s;
}

section_hash_entry *section_entry(asection *sec) {
  return reinterpret_cast<section_hash_entry *>(reinterpret_cast<char *>(sec) -
                                                offsetof(section_hash_entry, section));
}

section_hash_entry *section_hash_lookup(zorv_hash_table *table, const char *name, bool create) {
  return reinterpret_cast<section_hash_entry *>(zorv_hash_lookup(table, name, create, false));
}

// The next section after `sh` in its chain with the same name, or NULL.
// Entries whose section has no name were refused by the target: skipped.
section_hash_entry *next_same_name(section_hash_entry *sh) {
  uint64_t hash = sh->root.hash;
  const char *name = sh->root.string;
  for (zorv_hash_entry *e = sh->root.next; e; e = e->next) {
    auto *next = reinterpret_cast<section_hash_entry *>(e);
    if (e->hash == hash && next->section.name && strcmp(e->string, name) == 0) return next;
  }
  return nullptr;
}

int std_section_index(const char *name) {
  for (int i = 0; i < 4; i++)
    if (strcmp(name, std_section_names[i]) == 0) return i;
  return -1;
}

// Gives a freshly named section its flags and enters it in the file. When
// that fails the table entry is left without a name, which marks it unused.
asection *section_new(zorv *zfile, asection *newsect, flagword flags) {
  newsect->flags = flags;
  if (!zorv_section_init(zfile, newsect)) {
    newsect->name = nullptr;
    return nullptr;
  }
  return newsect;
}

// The bytes of a section that may be read: its raw size for an input that
// has one, else its size.
zorv_size_type section_limit(const zorv *zfile, const asection *sec) {
  if (zfile->direction != write_direction && sec->rawsize != 0) return sec->rawsize;
  return sec->size;
}

// True when [offset, offset + count) lies within `limit`.
bool within(file_ptr offset, zorv_size_type count, zorv_size_type limit) {
  return offset >= 0 && ufile_ptr(offset) <= limit && count <= limit - ufile_ptr(offset);
}

} // namespace

constinit asection _zorv_std_section[4] = {
    make_std_section(0, SEC_IS_COMMON),
    make_std_section(1, 0),
    make_std_section(2, 0),
    make_std_section(3, 0),
};

constinit asymbol _zorv_std_section_symbol[4] = {
    make_std_symbol(0),
    make_std_symbol(1),
    make_std_symbol(2),
    make_std_symbol(3),
};

uint32_t _zorv_section_id = 16;

void (*_zorv_elf_record_section_mapping)(asection *sec, void *map_base, size_t map_len);

zorv_hash_entry *_zorv_section_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                            const char *string) {
  if (!entry) {
    entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(section_hash_entry)));
    if (!entry) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, string);
  if (entry) memset(&reinterpret_cast<section_hash_entry *>(entry)->section, 0, sizeof(asection));
  return entry;
}

// ---------------------------------------------------------------------------
// Creating

asection *zorv_section_init(zorv *zfile, asection *newsect) {
  if (!_zorv_lock()) return nullptr;
  newsect->id = _zorv_section_id;
  newsect->index = zfile->section_count;
  newsect->owner = zfile;
  if (!zfile->target->new_section_hook(zfile, newsect)) {
    _zorv_unlock();
    return nullptr;
  }
  _zorv_section_id++;
  zfile->section_count++;
  newsect->next = nullptr;
  newsect->prev = zfile->section_last;
  if (zfile->section_last)
    zfile->section_last->next = newsect;
  else
    zfile->sections = newsect;
  zfile->section_last = newsect;
  _zorv_unlock();
  return newsect;
}

bool _zorv_generic_new_section_hook(zorv *zfile, asection *newsect) {
  asymbol *sym = zfile->target->make_empty_symbol(zfile);
  if (!sym) return false;
  sym->name = newsect->name;
  sym->value = 0;
  sym->flags = SYM_SECTION;
  sym->section = newsect;
  newsect->symbol = sym;
  newsect->symbol_ptr_ptr = &newsect->symbol;
  return true;
}

asection *zorv_make_section_with_flags(zorv *zfile, const char *name, flagword flags) {
  if (!zfile || !name || zfile->output_begun) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  if (std_section_index(name) >= 0) return nullptr;
  section_hash_entry *sh = section_hash_lookup(&zfile->section_table, name, true);
  if (!sh) return nullptr;
  asection *newsect = &sh->section;
  if (newsect->name) return nullptr; // one of that name exists
  newsect->name = name;
  return section_new(zfile, newsect, flags);
}

asection *zorv_make_section(zorv *zfile, const char *name) {
  return zorv_make_section_with_flags(zfile, name, 0);
}

asection *zorv_make_section_anyway_with_flags(zorv *zfile, const char *name, flagword flags) {
  if (!zfile || !name || zfile->output_begun) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  section_hash_entry *sh = section_hash_lookup(&zfile->section_table, name, true);
  if (!sh) return nullptr;
  asection *newsect = &sh->section;
  if (newsect->name) {
    // The name is taken: a second entry with the same key goes right after
    // the first, so lookups keep finding the first.
    auto *new_sh = reinterpret_cast<section_hash_entry *>(
        _zorv_section_hash_newfunc(nullptr, &zfile->section_table, name));
    if (!new_sh) return nullptr;
    new_sh->root = sh->root;
    sh->root.next = &new_sh->root;
    newsect = &new_sh->section;
  }
  newsect->name = name;
  return section_new(zfile, newsect, flags);
}

asection *zorv_make_section_anyway(zorv *zfile, const char *name) {
  return zorv_make_section_anyway_with_flags(zfile, name, 0);
}

asection *zorv_get_or_make_section(zorv *zfile, const char *name) {
  if (!zfile || !name || zfile->output_begun) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  int std = std_section_index(name);
  if (std >= 0) return &_zorv_std_section[std];
  section_hash_entry *sh = section_hash_lookup(&zfile->section_table, name, true);
  if (!sh) return nullptr;
  asection *newsect = &sh->section;
  if (newsect->name) return newsect;
  newsect->name = name;
  return section_new(zfile, newsect, 0);
}

char *zorv_get_unique_section_name(zorv *zfile, const char *templat, int *count) {
  size_t len = strlen(templat);
  // Room for '.', any int and the NUL.
  size_t room = len + 14;
  char *sname = static_cast<char *>(zorv_alloc(zfile, room));
  if (!sname) return nullptr;
  memcpy(sname, templat, len);
  int num = count ? *count : 1;
  do {
    // Far beyond any sensible number of same-named sections: a runaway caller.
    if (num > 999999) ZORV_FAIL();
    snprintf(sname + len, room - len, ".%d", num++);
  } while (zorv_get_section_by_name(zfile, sname));
  if (count) *count = num;
  return sname;
}

// ---------------------------------------------------------------------------
// Finding

asection *zorv_get_section_by_name(zorv *zfile, const char *name) {
  if (!name) return nullptr;
  section_hash_entry *sh = section_hash_lookup(&zfile->section_table, name, false);
  if (!sh || !sh->section.name) return nullptr;
  return &sh->section;
}

asection *zorv_get_next_section_by_name(zorv *ifile, asection *sec) {
  if (!sec || zorv_is_const_section(sec) || !sec->owner) return nullptr;
  if (section_hash_entry *sh = next_same_name(section_entry(sec))) return &sh->section;
  if (ifile) {
    // The same name in the inputs after this one.
    for (zorv *zfile = ifile->link.next; zfile; zfile = zfile->link.next)
      if (asection *s = zorv_get_section_by_name(zfile, sec->name)) return s;
  }
  return nullptr;
}

asection *zorv_get_linker_section(zorv *zfile, const char *name) {
  if (!name) return nullptr;
  section_hash_entry *sh = section_hash_lookup(&zfile->section_table, name, false);
  while (sh && !(sh->section.flags & SEC_LINKER_CREATED))
    sh = next_same_name(sh);
  return sh ? &sh->section : nullptr;
}

asection *zorv_get_section_by_name_if(zorv *zfile, const char *name,
                                      bool (*operation)(zorv *, asection *, void *),
                                      void *user_storage) {
  if (!name) return nullptr;
  for (section_hash_entry *sh = section_hash_lookup(&zfile->section_table, name, false); sh;
       sh = next_same_name(sh))
    if (sh->section.name && operation(zfile, &sh->section, user_storage)) return &sh->section;
  return nullptr;
}

void zorv_map_over_sections(zorv *zfile, void (*operation)(zorv *, asection *, void *),
                            void *user_storage) {
  uint32_t i = 0;
  for (asection *sect = zfile->sections; sect; sect = sect->next, i++)
    operation(zfile, sect, user_storage);
  // The list and the count went apart: the file's sections are corrupt.
  if (i != zfile->section_count) ZORV_FAIL();
}

asection *zorv_sections_find_if(zorv *zfile, bool (*operation)(zorv *, asection *, void *),
                                void *obj) {
  for (asection *sect = zfile->sections; sect; sect = sect->next)
    if (operation(zfile, sect, obj)) return sect;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Changing

bool zorv_set_section_flags(asection *section, flagword flags) {
  section->flags = flags;
  return true;
}

void zorv_rename_section(asection *sec, const char *newname) {
  sec->name = newname;
  if (sec->owner && !zorv_is_const_section(sec))
    zorv_hash_rename(&sec->owner->section_table, newname, &section_entry(sec)->root);
}

bool zorv_set_section_size(asection *sec, zorv_size_type val) {
  // Once contents are written the layout is fixed.
  if (!sec->owner || sec->owner->output_begun) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  sec->size = val;
  return true;
}

void zorv_section_list_clear(zorv *zfile) {
  zfile->sections = nullptr;
  zfile->section_last = nullptr;
  zfile->section_count = 0;
  // A table that took no entry since it was made or last cleared is empty.
  if (zfile->section_table.table && zfile->section_table.count != 0)
    memset(zfile->section_table.table, 0,
           size_t(zfile->section_table.size) * sizeof(zorv_hash_entry *));
  zfile->section_table.count = 0;
}

// ---------------------------------------------------------------------------
// Contents

bool zorv_set_section_contents(zorv *zfile, asection *section, const void *location, file_ptr offset,
                               zorv_size_type count) {
  if (!(section->flags & SEC_HAS_CONTENTS)) {
    zorv_set_error(zorv_error_no_contents);
    return false;
  }
  if (!within(offset, count, section->size)) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (zfile->direction != write_direction && zfile->direction != both_direction) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  if (count != 0 && section->contents && location != section->contents + offset)
    memcpy(section->contents + offset, location, count);
  if (zfile->target->set_section_contents(zfile, section, location, offset, count)) {
    zfile->output_begun = 1;
    return true;
  }
  return false;
}

bool zorv_get_section_contents(zorv *zfile, asection *section, void *location, file_ptr offset,
                               zorv_size_type count) {
  if (count == 0) return true;
  if (!section) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  // Without a buffer the only sensible request is to map a section.
  if (!location && !section->mmapped) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if ((section->flags & SEC_CONSTRUCTOR) || !(section->flags & SEC_HAS_CONTENTS)) {
    if (location) memset(location, 0, count);
    return true;
  }
  if (!within(offset, count, section_limit(zfile, section))) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (section->flags & SEC_IN_MEMORY) {
    if (!section->contents) {
      // The flag promised contents that are not there.
      section->flags &= ~SEC_IN_MEMORY;
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
    if (location) memmove(location, section->contents + offset, count);
    return true;
  }
  return zfile->target->get_section_contents(zfile, section, location, offset, count);
}

bool zorv_malloc_and_get_section(zorv *zfile, asection *sec, zorv_byte **buf) {
  *buf = nullptr;
  // A mapping is not a heap block the caller could free.
  if (sec->mmapped) ZORV_FAIL();
  return zorv_get_full_section_contents(zfile, sec, buf);
}

bool _zorv_generic_get_section_contents(zorv *zfile, asection *section, void *location,
                                        file_ptr offset, zorv_size_type count) {
  if (count == 0) return true;
  if (section->compress_status != COMPRESS_SECTION_NONE) {
    _zorv_error_handler("%pB: unable to get decompressed section %pA", zfile, section);
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  if (section->mmapped && (location || section->contents)) {
    _zorv_error_handler("%pB: mapped section %pA has non-NULL buffer", zfile, section);
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  if (!within(offset, count, section_limit(zfile, section))) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  if (section->filepos < 0 || uint64_t(section->filepos) + uint64_t(offset) > INT64_MAX) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  file_ptr pos = section->filepos + offset;
  if (zfile->my_archive && !zorv_is_thin_archive(zfile->my_archive)) {
    ufile_ptr filesize = zorv_get_file_size(zfile);
    if (filesize != 0 && (ufile_ptr(pos) > filesize || count > filesize - ufile_ptr(pos))) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
  }
  if (zorv_seek(zfile, pos, SEEK_SET) != 0) return false;

  if (section->mmapped) {
    // Only ELF marks sections to be mapped, and then asks without a buffer.
    if (location || zorv_get_flavour(zfile) != zorv_target_elf_flavour) ZORV_FAIL();
    if (_zorv_elf_record_section_mapping && count <= SIZE_MAX) {
      void *map_base;
      size_t map_len;
      void *mem = _zorv_mmap_local(zfile, size_t(count), &map_base, &map_len);
      if (!mem) return false; // the file is too short
      if (mem != MAP_FAILED) {
        _zorv_elf_record_section_mapping(section, map_base, map_len);
        section->contents = static_cast<zorv_byte *>(mem);
        return true;
      }
    }
    // No mapping possible: a heap block takes its place.
    location = zorv_malloc(count);
    if (!location) {
      if (zorv_get_error() == zorv_error_no_memory)
        _zorv_error_handler("error: %pB(%pA) is too large (%#lx bytes)", zfile, section,
                            (long)count);
      return false;
    }
    section->contents = static_cast<zorv_byte *>(location);
    if (zorv_read(location, count, zfile) != count) {
      section->contents = nullptr;
      free(location);
      return false;
    }
    return true;
  }

  return zorv_read(location, count, zfile) == count;
}

bool _zorv_generic_set_section_contents(zorv *zfile, asection *section, const void *location,
                                        file_ptr offset, zorv_size_type count) {
  if (count == 0) return true;
  if (section->filepos < 0 || offset < 0 ||
      uint64_t(section->filepos) + uint64_t(offset) > INT64_MAX) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (zorv_seek(zfile, section->filepos + offset, SEEK_SET) != 0) return false;
  return zorv_write(location, count, zfile) == count;
}

bool _zorv_section_size_implausible(zorv *zfile, asection *sec) {
  if (!(sec->flags & SEC_HAS_CONTENTS) || (sec->flags & (SEC_IN_MEMORY | SEC_LINKER_CREATED)))
    return false;
  zorv_size_type size = section_limit(zfile, sec);
  if (size == 0) return false;
  if (zorv_get_flavour(zfile) == zorv_target_mmo_flavour) return false;
  ufile_ptr filesize = zorv_get_file_size(zfile);
  if (filesize == 0) return false;
  if (sec->compress_status == DECOMPRESS_SECTION_ZLIB ||
      sec->compress_status == DECOMPRESS_SECTION_ZSTD) {
    // Compression rarely wins more than a factor of ten.
    if (filesize <= UINT64_MAX / 10 && size > filesize * 10) {
      zorv_set_error(zorv_error_bad_value);
      return true;
    }
    size = sec->compressed_size;
  }
  if (ufile_ptr(sec->filepos) > filesize || size > filesize - ufile_ptr(sec->filepos)) {
    zorv_set_error(zorv_error_file_truncated);
    return true;
  }
  return false;
}
