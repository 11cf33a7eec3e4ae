// Copies arbitrary bytes that an ELF target recognises as an object, the
// way a copy tool does through the library (sections, contents, symbols,
// relocations, private data), so that the output side -- layout, numbering,
// the symbol table, relocation and group writing, the last writes -- runs on
// whatever a hostile input leads it to. The output, when written, is read
// back. Nothing may crash, leak or read or write out of bounds; refusing is
// fine.
#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"
#include "tests/unit/objfile/elf/elf_out_fixture.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void quiet(const char *, va_list) {}

// Two files of this process: the input bytes and the copy.
struct scratch_files {
  std::string in;
  std::string out;
  scratch_files() {
    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string stem = dir + "/fuzz-elf-copy-" + std::to_string(getpid());
    in = stem + ".in";
    out = stem + ".out";
  }
  ~scratch_files() {
    unlink(in.c_str());
    unlink(out.c_str());
  }
};

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// Reads what a user of the copy would: its symbols and relocations.
void read_back(const char *path) {
  zorv *zfile = zorv_openr(path, nullptr);
  if (zfile == nullptr) return;
  if (zorv_check_format(zfile, zorv_object) && zfile->target->flavour == zorv_target_elf_flavour) {
    std::vector<asymbol *> syms = elf_out_fixture::read_symbols(zfile);
    for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
      long bound = zfile->target->reloc_upper_bound(zfile, sec);
      if (bound <= 0 || bound > (1L << 24) || (sec->flags & SEC_RELOC) == 0) continue;
      std::vector<arelent *> rels(size_t(bound) / sizeof(arelent *) + 1, nullptr);
      zfile->target->canonicalize_reloc(zfile, sec, rels.data(),
                                        syms.empty() ? nullptr : syms.data());
    }
  }
  zorv_close(zfile);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    return true;
  }();
  (void)initialised;
  static scratch_files files;

  if (!write_file(files.in, data, size)) return 0;
  zorv *ifile = zorv_openr(files.in.c_str(), nullptr);
  if (ifile == nullptr) return 0;
  if (zorv_check_format(ifile, zorv_object) && ifile->target->flavour == zorv_target_elf_flavour) {
    bool copied = elf_out_fixture::copy_object(ifile, files.out.c_str());
    if (copied) read_back(files.out.c_str());
  }
  zorv_close(ifile);
  return 0;
}
