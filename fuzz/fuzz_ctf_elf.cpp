// Opens the CTF of a fuzzed ELF object as the link does: the object is
// recognised by the ELF targets and its ".ctf" section opened together with
// its symbol and string tables; every member is then queried.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_ctf_support.h"
#include "fuzz/fuzz_link_support.h"
#include "objfile/elf/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(fuzz_link::quiet);
    return true;
  }();
  (void)initialised;

  for (const zorv_target *target : {&riscv_elf64_vec, &riscv_elf32_be_vec}) {
    zorv *zfile = fuzz_link::open_in_memory(data, size, target, "fuzz.o");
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
