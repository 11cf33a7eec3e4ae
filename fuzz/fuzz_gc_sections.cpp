// Feeds arbitrary bytes, as a riscv64 object, to section garbage
// collection: the object's symbols are added to a RISC-V link, its first
// section, its notes and every global symbol it defines are roots, and the
// collector follows whatever relocations, groups, linked-to sections and
// .eh_frame entries the bytes describe. Nothing may crash, hang, leak or
// read out of bounds.
#include "fuzz/fuzz_link_support.h"
#include "objfile/core/linker.h"
#include "objfile/core/targets.h"
#include "objfile/core/zorv.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink-gc.h"
#include "objfile/elflink/elflink.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using fuzz_link::callbacks;
using fuzz_link::quiet;

zorv *open_in_memory(const uint8_t *data, size_t size) {
  return fuzz_link::open_in_memory(data, size, &riscv_elf64_vec, "fuzz.o");
}

struct root_names {
  std::vector<zorv_sym_chain> chain;
};

// Every defined global of the input becomes a root.
bool collect_root(elf_link_hash_entry *h, void *data) {
  auto *roots = static_cast<root_names *>(data);
  if (roots->chain.size() < 64 &&
      (h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak))
    roots->chain.push_back({nullptr, h->root.root.string});
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    return true;
  }();
  (void)initialised;

  zorv *input = open_in_memory(data, size);
  if (input == nullptr) return 0;
  zorv *output = _zorv_new_descriptor();
  output->target = &riscv_elf64_vec;
  zorv_set_filename(output, "out");
  zorv_link_info info{};
  info.callbacks = &callbacks;
  info.output_zorv = output;
  info.keep_memory = 1;
  info.max_cache_size = -1;
  info.elf_reserved_1 = -1;
  info.elf_reserved_2 = -1;
  info.elf_reserved_3 = -1;
  info.dynamic_undefined_weak = -1;
  // The last byte picks the kind of output and the collector's settings.
  uint8_t mode = size != 0 ? data[size - 1] : 0;
  info.output_type = mode & 3;
  info.print_gc_sections = (mode >> 2) & 1;
  info.start_stop_gc = (mode >> 3) & 1;
  info.gc_keep_exported = (mode >> 4) & 1;
  info.gc_sections = 1;
  info.hash = riscv_elf64_vec.link_hash_table_create(output);

  root_names roots;
  if (info.hash != nullptr && zorv_check_format(input, zorv_object)) {
    input->link.next = nullptr;
    info.input_zorvs = input;
    if (zorv_elf_link_add_symbols(input, &info)) {
      elf_link_hash_traverse(elf_hash_table(&info), collect_root, &roots);
      for (size_t i = 0; i + 1 < roots.chain.size(); ++i)
        roots.chain[i].next = &roots.chain[i + 1];
      if (!roots.chain.empty()) info.gc_sym_list = &roots.chain[0];
      if (input->sections != nullptr) input->sections->flags |= SEC_KEEP;
      zorv_elf_gc_sections(output, &info);
    }
  }
  // The output's close frees the table; entries point into the input, so
  // the output goes first.
  zorv_close(output);
  zorv_close(input);
  return 0;
}
