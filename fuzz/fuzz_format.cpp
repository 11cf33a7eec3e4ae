// Runs format recognition with the real target list over arbitrary bytes,
// asked as an object, an archive and a core file, with the bytes held in
// memory or in a temporary file. Recognition must answer (recognised, not
// recognised, ambiguous) without crashing, leaking or reading out of bounds,
// and must leave the descriptor closable.
#include "objfile/core/zorv.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

void quiet(const char *, va_list) {}

// A descriptor reading a private copy of the bytes from memory.
zorv *open_in_memory(const uint8_t *data, size_t size) {
  zorv *zfile = _zorv_new_descriptor();
  if (zfile == nullptr) return nullptr;
  zorv_find_target(nullptr, zfile);
  zfile->direction = read_direction;
  zorv_set_filename(zfile, "fuzz.o");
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

void recognise(zorv *zfile, zorv_format format) {
  const char **names = nullptr;
  if (zorv_check_format_matches(zfile, format, &names)) {
    // Asking again answers from the recorded format.
    if (!zorv_check_format(zfile, format)) abort();
  } else if (names != nullptr) {
    if (zorv_get_error() != zorv_error_file_ambiguous) abort();
    free(names);
  } else if (zorv_get_format(zfile) != zorv_unknown || zfile->sections != nullptr) {
    abort(); // a failed recognition leaves the descriptor as it was
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    return true;
  }();
  (void)initialised;

  for (zorv_format format : {zorv_object, zorv_archive, zorv_core}) {
    zorv *zfile = open_in_memory(data, size);
    if (zfile == nullptr) return 0;
    recognise(zfile, format);
    zorv_close(zfile);
  }

  // The same bytes through the file cache.
  char path[] = "/tmp/fuzz_format_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  bool written = write(fd, data, size) == ssize_t(size);
  close(fd);
  if (written) {
    zorv *zfile = zorv_openr(path, nullptr);
    if (zfile != nullptr) {
      recognise(zfile, size % 2 == 0 ? zorv_object : zorv_archive);
      zorv_close(zfile);
    }
  }
  unlink(path);
  return 0;
}
