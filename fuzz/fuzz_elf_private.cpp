// Reads arbitrary bytes that an ELF target recognises as an object and
// prints its private data: the program headers, the dynamic section with
// the strings its entries name, and the version definitions and needs. The
// dynamic section and the version tables are outside input read through
// offsets and counts of their own; whatever they say, the printer must
// answer true or false, never crash, hang, leak or read out of bounds.
#include "objfile/core/zorv.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void quiet(const char *, va_list) {}

struct scratch_file {
  std::string path;
  scratch_file() {
    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    path = dir + "/fuzz-elf-private-" + std::to_string(getpid());
  }
  ~scratch_file() { unlink(path.c_str()); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    return true;
  }();
  (void)initialised;
  static scratch_file file;
  static FILE *sink = fopen("/dev/null", "w");

  FILE *f = fopen(file.path.c_str(), "wb");
  if (f == nullptr) return 0;
  bool written = size == 0 || fwrite(data, 1, size, f) == size;
  if (fclose(f) != 0 || !written) return 0;

  zorv *zfile = zorv_openr(file.path.c_str(), nullptr);
  if (zfile == nullptr) return 0;
  if (zorv_check_format(zfile, zorv_object) && zfile->target->flavour == zorv_target_elf_flavour)
    zfile->target->print_private_file_data(zfile, sink);
  zorv_close(zfile);
  return 0;
}
