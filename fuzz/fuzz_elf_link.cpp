// Feeds arbitrary bytes to the ELF linker's readers of input files: an
// object or shared object has its DT_NEEDED list read and its global symbols
// merged into an ELF link hash table; an archive has its members selected
// against a table that references every name of its map, and the pulled
// members added. Nothing may crash, leak or read out of bounds.
#include "fuzz/fuzz_link_support.h"
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "objfile/elflink/elflink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using fuzz_link::callbacks;
using fuzz_link::quiet;

zorv *open_in_memory(const uint8_t *data, size_t size) {
  return fuzz_link::open_in_memory(data, size, &elf64_le_vec, "fuzz.a");
}

// Merges every global ELF symbol of an object into the table.
void merge_globals(zorv *zfile, zorv_link_info *info) {
  if (!_zorv_elf_is_elf_object(zfile)) return;
  elf_object_data *tdata = elf_tdata(zfile);
  Elf_Internal_Shdr *hdr = &tdata->symtab_hdr;
  size_t entsize = get_elf_backend_data(zfile)->s->sizeof_sym;
  size_t count = hdr->sh_size / entsize;
  size_t first = hdr->sh_info;
  if (first >= count || count - first > 4096) return;
  Elf_Internal_Sym *syms =
      zorv_elf_get_elf_syms(zfile, hdr, count - first, first, nullptr, nullptr, nullptr);
  if (syms == nullptr) return;
  for (size_t i = 0; i < count - first; ++i) {
    const char *name = zorv_elf_string_from_section(zfile, hdr->sh_link, uint32_t(syms[i].st_name));
    if (name == nullptr || *name == '\0') continue;
    asection *sec = syms[i].st_shndx == SHN_UNDEF ? zorv_und_section_ptr
                    : syms[i].st_shndx == SHN_COMMON
                        ? zorv_com_section_ptr
                        : zorv_elf_index_to_section(zfile, syms[i].st_shndx);
    if (sec == nullptr) sec = zorv_abs_section_ptr;
    zorv_vma value = syms[i].st_value;
    elf_link_hash_entry *h = nullptr;
    zorv *oldfile = nullptr, *override = nullptr;
    bool oldweak = false, skip = false, tco = false, sco = false, matched = false;
    unsigned int oldalign = 0;
    if (!_zorv_elf_merge_symbol(zfile, info, name, &syms[i], &sec, &value, &h, &oldfile, &oldweak,
                                &oldalign, &skip, &override, &tco, &sco, &matched))
      continue;
    if (h != nullptr && !skip && strstr(name, "@@") != nullptr) {
      bool dynsym = false;
      _zorv_elf_add_default_symbol(zfile, info, h, name, &syms[i], sec, value, &oldfile, &dynsym);
    }
  }
  free(syms);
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

  zorv *input = open_in_memory(data, size);
  if (input == nullptr) return 0;
  zorv *output = _zorv_new_descriptor();
  output->target = &elf64_le_vec;
  zorv_set_filename(output, "out");
  zorv_link_info info{};
  info.callbacks = &callbacks;
  info.output_zorv = output;
  info.hash = _zorv_elf_link_hash_table_create(output);

  if (info.hash != nullptr) {
    if (zorv_check_format(input, zorv_archive)) {
      // Reference every name of the map so that members get pulled.
      zorv_archive_data *ardata = zorv_archive_data_of(input);
      if (input->has_map && ardata != nullptr) {
        for (symindex i = 0; i < ardata->map_entry_count && i < 256; ++i) {
          const char *name = ardata->map_entries[i].name;
          if (name == nullptr) continue;
          zorv_link_hash_entry *h = zorv_link_hash_lookup(info.hash, name, true, true, false);
          if (h != nullptr && h->type == zorv_link_hash_new) {
            h->type = zorv_link_hash_undefined;
            zorv_link_add_to_undefs(info.hash, h);
          }
        }
      }
      _zorv_elf_link_add_archive_symbols(input, &info);
    } else if (zorv_check_format(input, zorv_object)) {
      zorv_link_needed_list *needed = nullptr;
      zorv_elf_get_zorv_needed_list(input, &needed);
      merge_globals(input, &info);
    }
  }
  // The output's close frees the table; entries point into the input, so
  // the output goes first.
  zorv_close(output);
  zorv_close(input);
  return 0;
}
