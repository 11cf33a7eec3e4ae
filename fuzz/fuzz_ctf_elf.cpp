// Opens the CTF of a fuzzed ELF object as the link does: the object is
// recognised by the ELF targets and its ".ctf" section opened together with
// its symbol and string tables; every member is then queried.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_ctf_support.h"
#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"
#include "objfile/elf/elfcode.h"

namespace {

void quiet(const char *, va_list) {}

zorv *open_in_memory(const uint8_t *data, size_t size, const zorv_target *target) {
  zorv *zfile = _zorv_new_descriptor();
  if (zfile == nullptr) return nullptr;
  zfile->target = target;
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    return true;
  }();
  (void)initialised;

  for (const zorv_target *target : {&riscv_elf64_vec, &riscv_elf32_be_vec}) {
    zorv *zfile = open_in_memory(data, size, target);
    if (zfile == nullptr) return 0;
    zfile->format = zorv_object;
    if (target->check_format[zorv_object](zfile) != nullptr) {
      int err = 0;
      if (ctf_archive_t *arc = ctf_zorvopen(zfile, &err)) {
        ctf_next_t *it = nullptr;
        const char *name;
        int n = 0;
        while (ctf_dict *fp = ctf_archive_next(arc, &it, &name, 0, &err)) {
          ctf_fuzz::exercise(fp, false);
          ctf_fuzz::drain_all(fp);
          ctf_dict_close(fp);
          if (++n > 16) {
            ctf_next_destroy(it);
            break;
          }
        }
        ctf_id_t type;
        ctf_dict_close(ctf_arc_lookup_symbol(arc, 1, &type, &err));
        ctf_arc_close(arc);
      }
    }
    zorv_close(zfile);
    ctf_fuzz::drain_all(nullptr);
  }
  return 0;
}
