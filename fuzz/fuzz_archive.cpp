// Reads arbitrary bytes as an archive: recognition (magic, symbol map, long
// names, the first member), the walk over the members, the members named by
// the map, their status and contents. Whatever the bytes, the reader must
// answer with an error or a member, never crash, hang, leak or read out of
// bounds, and the archive must close with everything it opened.
#include "objfile/core/zorv.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void quiet(const char *, va_list) {}

struct input {
  const uint8_t *data;
  size_t size;
};

void *open_input(zorv *, void *arg) {
  return arg;
}

file_ptr pread_input(zorv *, void *stream, void *buf, file_ptr nbytes, file_ptr offset) {
  auto *in = static_cast<input *>(stream);
  if (offset < 0 || uint64_t(offset) >= in->size) return 0;
  size_t n = in->size - size_t(offset);
  if (uint64_t(nbytes) < n) n = size_t(nbytes);
  memcpy(buf, in->data + offset, n);
  return file_ptr(n);
}

int stat_input(zorv *, void *stream, struct stat *sb) {
  sb->st_size = off_t(static_cast<input *>(stream)->size);
  return 0;
}

// Reads some of a member and asks for its status.
void touch(zorv *member) {
  struct stat st;
  member->target->stat_member(member, &st);
  char buffer[512];
  if (zorv_seek(member, 0, SEEK_SET) == 0) zorv_read(buffer, sizeof buffer, member);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    // A thin archive may name any file; none of them may be the terminal.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    return true;
  }();
  (void)initialised;

  input in{data, size};
  // Relative names of a thin archive lead nowhere.
  zorv *archive = zorv_openr_iovec("/nonexistent-fuzz-dir/fuzz.a", nullptr, open_input, &in,
                                   pread_input, nullptr, stat_input);
  if (archive == nullptr) return 0;
  if (zorv_check_format(archive, zorv_archive)) {
    int count = 0;
    for (zorv *m = zorv_open_next_member(archive, nullptr); m != nullptr && count < 64;
         m = zorv_open_next_member(archive, m), ++count)
      touch(m);

    zorv_archive_symbol *entry = nullptr;
    count = 0;
    for (symindex i = zorv_archive_next_symbol(archive, ZORV_NO_MORE_SYMBOLS, &entry);
         i != ZORV_NO_MORE_SYMBOLS && count < 64;
         i = zorv_archive_next_symbol(archive, i, &entry)) {
      if (strlen(entry->name) > size) __builtin_trap(); // names stay inside the map
      if (zorv *m = archive->target->member_at_index(archive, i)) touch(m);
      ++count;
    }
  }
  zorv_close(archive);
  return 0;
}
