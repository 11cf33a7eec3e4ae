// Small descriptors for the tests of sections, symbols and stabs: a target
// whose slots are the library's generic operations, descriptors without a
// file, and files held in memory.
#pragma once

#include "objfile/core/zorv.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace section_fixture {

inline bool is_dot_l_label(zorv *, const char *name) {
  return name[0] == '.' && name[1] == 'L';
}

// A target of the given byte order whose operations are the generic ones.
inline zorv_target make_target(bool big_endian = false) {
  zorv_target t{};
  t.name = big_endian ? "test-big" : "test-little";
  t.flavour = zorv_target_unknown_flavour;
  t.byteorder = t.header_byteorder = big_endian ? ZORV_ENDIAN_BIG : ZORV_ENDIAN_LITTLE;
  if (big_endian) {
    t.zorv_getx64 = t.zorv_h_getx64 = zorv_get_be64;
    t.zorv_getx32 = t.zorv_h_getx32 = zorv_get_be32;
    t.zorv_getx16 = t.zorv_h_getx16 = zorv_get_be16;
    t.zorv_putx64 = t.zorv_h_putx64 = zorv_put_be64;
    t.zorv_putx32 = t.zorv_h_putx32 = zorv_put_be32;
    t.zorv_putx16 = t.zorv_h_putx16 = zorv_put_be16;
  } else {
    t.zorv_getx64 = t.zorv_h_getx64 = zorv_get_le64;
    t.zorv_getx32 = t.zorv_h_getx32 = zorv_get_le32;
    t.zorv_getx16 = t.zorv_h_getx16 = zorv_get_le16;
    t.zorv_putx64 = t.zorv_h_putx64 = zorv_put_le64;
    t.zorv_putx32 = t.zorv_h_putx32 = zorv_put_le32;
    t.zorv_putx16 = t.zorv_h_putx16 = zorv_put_le16;
  }
  t.write_contents[zorv_object] = [](zorv *) { return true; };
  t.close_and_cleanup = [](zorv *) { return true; };
  t.free_cached_info = _zorv_free_cached_info;
  t.new_section_hook = _zorv_generic_new_section_hook;
  t.get_section_contents = _zorv_generic_get_section_contents;
  t.set_section_contents = _zorv_generic_set_section_contents;
  t.make_empty_symbol = _zorv_generic_make_empty_symbol;
  t.is_local_label_name = is_dot_l_label;
  return t;
}

struct file_closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using file_handle = std::unique_ptr<zorv, file_closer>;

// An object descriptor with no file behind it.
inline file_handle new_file(const zorv_target *target, zorv_direction direction,
                            const char *name = "test.o") {
  zorv *zfile = _zorv_new_descriptor();
  zfile->target = target;
  zfile->direction = direction;
  zfile->format = zorv_object;
  zorv_set_filename(zfile, name);
  return file_handle(zfile);
}

// A file of the given bytes held in memory, open for reading.
inline file_handle memory_file(const zorv_target *target, const std::vector<uint8_t> &bytes,
                               const char *name = "mem.o") {
  file_handle f = new_file(target, read_direction, name);
  auto *bim = static_cast<zorv_in_memory *>(malloc(sizeof(zorv_in_memory)));
  size_t capacity = (bytes.size() + 127) / 128 * 128;
  bim->buffer = static_cast<zorv_byte *>(calloc(capacity ? capacity : 128, 1));
  if (!bytes.empty()) memcpy(bim->buffer, bytes.data(), bytes.size());
  bim->size = bytes.size();
  f->stream = bim;
  f->iovec = &_zorv_memory_iovec;
  f->flags |= FILE_IN_MEMORY;
  return f;
}

// An empty file held in memory, open for writing.
inline file_handle writable_memory_file(const zorv_target *target) {
  file_handle f = new_file(target, no_direction, "out.o");
  zorv_make_writable(f.get());
  return f;
}

inline std::vector<uint8_t> memory_contents(zorv *zfile) {
  auto *bim = static_cast<zorv_in_memory *>(zfile->stream);
  return std::vector<uint8_t>(bim->buffer, bim->buffer + bim->size);
}

// Records the formats of the library's messages instead of printing them.
struct message_capture {
  static inline std::vector<std::string> formats;
  zorv_error_handler_type previous;
  message_capture() : previous(zorv_set_error_handler(record)) { formats.clear(); }
  ~message_capture() { zorv_set_error_handler(previous); }
  static void record(const char *fmt, va_list) { formats.emplace_back(fmt); }
};

} // namespace section_fixture
