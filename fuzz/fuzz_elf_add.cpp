// Feeds arbitrary bytes, read as a RISC-V ELF object or shared object, to the
// ELF linker's loading of an input: duplicate-section checks of every
// section, the symbols added to a link (once plainly and once as an
// as-needed library, which must be taken back without a trace), and the
// relocations read and walked. Nothing may crash, leak or read out of
// bounds.
#include "fuzz/fuzz_link_support.h"
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/elflink/elflink.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using fuzz_link::callbacks;
using fuzz_link::quiet;

zorv *open_in_memory(const uint8_t *data, size_t size) {
  return fuzz_link::open_in_memory(data, size, &riscv_elf64_vec, "fuzz.o");
}

bool count_relocs(zorv *, zorv_link_info *, asection *sec, const Elf_Internal_Rela *relocs) {
  // Every relocation the reader hands out names a symbol the file has.
  volatile uint64_t sum = 0;
  for (uint32_t i = 0; i < sec->reloc_count; ++i)
    sum = sum + relocs[i].r_info;
  return true;
}

// One link of the input: output, table, the input's sections and symbols.
void link_once(const uint8_t *data, size_t size, bool as_needed, zorv_link_output_type type) {
  zorv *input = open_in_memory(data, size);
  if (input == nullptr) return;
  if (!zorv_check_format(input, zorv_object)) {
    zorv_close(input);
    return;
  }
  zorv *output = _zorv_new_descriptor();
  output->target = &riscv_elf64_vec;
  zorv_set_filename(output, "out");
  zorv_link_info info{};
  info.callbacks = &callbacks;
  info.output_zorv = output;
  info.output_type = type;
  info.keep_memory = 1;
  info.max_cache_size = -1;
  info.input_zorvs = input;
  info.hash = riscv_elf64_vec.link_hash_table_create(output);
  zorv_already_linked_table_init();

  if (info.hash != nullptr) {
    for (asection *s = input->sections; s != nullptr; s = s->next)
      _zorv_elf_section_already_linked(input, s, &info);
    if (as_needed) zorv_elf_set_dyn_lib_class(input, DYN_AS_NEEDED);
    if (zorv_elf_link_add_symbols(input, &info)) {
      _zorv_elf_link_iterate_on_relocs(input, &info, count_relocs);
      for (asection *s = input->sections; s != nullptr; s = s->next) {
        if (s->kept_section != nullptr) _zorv_elf_check_kept_section(s, &info);
        elf_reloc_cursor cursor;
        if (s->reloc_count != 0 &&
            _zorv_elf_init_reloc_cursor_for_section(&cursor, &info, s, false)) {
          for (zorv_vma off = 0; off < 64; off += 8)
            _zorv_elf_reloc_symbol_deleted(off, &cursor);
          _zorv_elf_fini_reloc_cursor_for_section(&cursor, s);
        }
      }
    }
  }
  zorv_already_linked_table_free();
  // The output's close frees the table; entries point into the input, so
  // the output goes first.
  zorv_close(output);
  zorv_close(input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    return true;
  }();
  (void)initialised;
  link_once(data, size, false, zorv_link_output_executable);
  link_once(data, size, true, zorv_link_output_shared);
  return 0;
}
