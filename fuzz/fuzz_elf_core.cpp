// Runs the ELF core-file check of each class and byte order over arbitrary
// bytes held in memory: the program headers, the sections made from them,
// the notes of the note segments and the executable headers looked for in
// the loaded segments. When a file is recognised, every section's contents
// are read and the core queries asked. Nothing may crash, leak or read out
// of bounds.
#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"
#include "objfile/elf/elfcode.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void quiet(const char *, va_list) {}

zorv *open_in_memory(const uint8_t *data, size_t size, const zorv_target *target) {
  zorv *zfile = _zorv_new_descriptor();
  if (zfile == nullptr) return nullptr;
  zfile->target = target;
  zfile->direction = read_direction;
  zorv_set_filename(zfile, "fuzz.core");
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

  for (const zorv_target *target : {&elf64_le_vec, &elf64_be_vec, &elf32_le_vec, &elf32_be_vec,
                                    &riscv_elf64_vec, &riscv_elf32_vec}) {
    zorv *zfile = open_in_memory(data, size, target);
    if (zfile == nullptr) return 0;
    zfile->format = zorv_core;
    if (target->check_format[zorv_core](zfile) != nullptr) {
      for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
        zorv_byte *contents = nullptr;
        if ((sec->flags & SEC_HAS_CONTENTS) != 0 &&
            zorv_get_full_section_contents(zfile, sec, &contents))
          free(contents);
      }
      zorv_core_file_failing_command(zfile);
      zorv_core_file_failing_signal(zfile);
      zorv_core_file_pid(zfile);
    }
    zorv_close(zfile);
  }
  return 0;
}
