// What the fuzz targets that run parts of a link share: a link's callbacks
// that accept everything and print nothing, a silent error handler, and an
// input descriptor over the fuzzer's bytes in memory.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz_link {

inline void quiet(const char *, va_list) {}
inline void quiet_printf(const char *, ...) {}

// Archive members are taken, definitions and warnings pass without a word.
inline const zorv_link_callbacks callbacks = [] {
  zorv_link_callbacks c{};
  c.add_archive_element = [](zorv_link_info *, zorv *, const char *, zorv **) { return true; };
  c.multiple_definition = [](zorv_link_info *, zorv_link_hash_entry *, zorv *, asection *,
                             zorv_vma) {};
  c.multiple_common = [](zorv_link_info *, zorv_link_hash_entry *, zorv *, zorv_link_hash_type,
                         zorv_vma) {};
  c.warning_callback = [](zorv_link_info *, const char *, const char *, zorv *, asection *,
                          zorv_vma) {};
  c.undefined_symbol = [](zorv_link_info *, const char *, zorv *, asection *, zorv_vma, bool) {};
  c.reloc_overflow = [](zorv_link_info *, zorv_link_hash_entry *, const char *, const char *,
                        zorv_vma, zorv *, asection *, zorv_vma) {};
  c.reloc_dangerous = [](zorv_link_info *, const char *, zorv *, asection *, zorv_vma) {};
  c.unattached_reloc = [](zorv_link_info *, const char *, zorv *, asection *, zorv_vma) {};
  c.notice = [](zorv_link_info *, zorv_link_hash_entry *, zorv_link_hash_entry *, zorv *,
                asection *, zorv_vma, flagword) { return true; };
  c.error_printf = quiet_printf;
  c.info_printf = quiet_printf;
  c.map_printf = quiet_printf;
  return c;
}();

// A descriptor of `target` reading a copy of the bytes; null when out of memory.
inline zorv *open_in_memory(const uint8_t *data, size_t size, const zorv_target *target,
                            const char *name) {
  zorv *zfile = _zorv_new_descriptor();
  if (zfile == nullptr) return nullptr;
  zfile->target = target;
  zfile->direction = read_direction;
  zorv_set_filename(zfile, name);
  auto *bim = static_cast<zorv_in_memory *>(calloc(1, sizeof(zorv_in_memory)));
  size_t capacity = (size + 127) / 128 * 128;
  bim->buffer = static_cast<zorv_byte *>(calloc(capacity ? capacity : 128, 1));
  if (size != 0) memcpy(bim->buffer, data, size);
  bim->size = size;
  zfile->stream = bim;
  zfile->iovec = &_zorv_memory_iovec;
  zfile->flags |= FILE_IN_MEMORY;
  return zfile;
}

} // namespace fuzz_link
