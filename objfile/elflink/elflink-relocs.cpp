// Reading the relocations of ELF input sections for the link, deciding
// whether they stay in memory, and writing input relocations back out.
//
// Every relocation read here is checked against the file's symbol table, so
// later stages may index the symbols with the relocation's symbol number
// without checking again.
#include "objfile/elflink/elflink-relocs.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/zorvio.h"
#include "objfile/elf/elfcode.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink.h"
#include "utility/thread-pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include <sys/mman.h>

namespace {

// The bits of r_info above the type in a class: the symbol number.
unsigned symbol_shift(bool is64) {
  return is64 ? 32 : 8;
}

// The symbols of the file's symbol table.
uint64_t symbol_count(const zorv *zfile) {
  const Elf_Internal_Shdr &symtab = elf_tdata(zfile)->symtab_hdr;
  return symtab.sh_entsize != 0 ? symtab.sh_size / symtab.sh_entsize : 0;
}

// Whether symbol number `r_symndx` names one of `nsyms` symbols; without a
// symbol table only 0, which names none, may be given.
bool symbol_in_range(uint64_t r_symndx, uint64_t nsyms) {
  return nsyms > 0 ? r_symndx < nsyms : r_symndx == 0;
}

// Checks the symbol numbers of `count` relocations just read against the
// file's symbol table, and reports the first that names none.
bool check_reloc_symbols(zorv *zfile, asection *section, const Elf_Internal_Rela *rels,
                         uint64_t count) {
  if (_zorv_elf_reloc_symbols_in_range(zfile, rels, count)) return true;
  uint64_t nsyms = symbol_count(zfile);
  unsigned shift = _zorv_elf_reloc_symbol_shift(zfile);
  for (uint64_t i = 0; i < count; ++i) {
    const Elf_Internal_Rela *rel = &rels[i];
    uint64_t r_symndx = rel->r_info >> shift;
    if (symbol_in_range(r_symndx, nsyms)) continue;
    if (nsyms > 0)
      _zorv_error_handler(elf_msg::bad_reloc_symbol_index, zfile, (unsigned long)r_symndx,
                          (unsigned long)nsyms, (unsigned long)rel->r_offset, section);
    else
      _zorv_error_handler(elf_msg::reloc_symbol_without_symtab, zfile, (unsigned long)r_symndx,
                          (unsigned long)rel->r_offset, section);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  return true;
}

// The records of one relocation header where the file is mapped, without
// a word on failure (null bytes): a few where the file is mapped whole,
// many mapped for the moment only, as the pages of the file's own map, once
// touched, would stay counted in the peak memory.
struct mapped_reloc_bytes {
  const zorv_byte *bytes = nullptr;
  void *map_base = nullptr;
  size_t map_size = 0;

  mapped_reloc_bytes(zorv *zfile, const Elf_Internal_Shdr *hdr) {
    if (hdr->sh_offset < 0 || hdr->sh_size > SIZE_MAX) return;
    size_t size = size_t(hdr->sh_size);
    if (size < _zorv_mmap_threshold) {
      bytes = _zorv_mapped_bytes(zfile, ufile_ptr(hdr->sh_offset), size);
      return;
    }
    // Only inside the file (a member's own bounds, not its archive's).
    ufile_ptr file_size = zorv_get_file_size(zfile);
    if ((zfile->flags & FILE_PLUGIN) != 0 || file_size < size ||
        ufile_ptr(hdr->sh_offset) > file_size - size ||
        zorv_seek(zfile, hdr->sh_offset, SEEK_SET) != 0)
      return;
    void *mapped = _zorv_mmap_local(zfile, size, &map_base, &map_size);
    if (mapped == nullptr || mapped == MAP_FAILED) {
      map_base = nullptr;
      return;
    }
    bytes = static_cast<const zorv_byte *>(mapped);
  }
  ~mapped_reloc_bytes() { _zorv_munmap_temporary(map_base, map_size); }
  mapped_reloc_bytes(const mapped_reloc_bytes &) = delete;
  mapped_reloc_bytes &operator=(const mapped_reloc_bytes &) = delete;
};

// Reads the relocations of one relocation header into `out`, which has room
// for all of them. `external` is the caller's scratch buffer or null; the
// records are swapped in where they are mapped (mapped_reloc_bytes), also
// when the caller gave a buffer, and read only where they cannot be.
bool elf_link_read_relocs_from_section(zorv *zfile, asection *section, Elf_Internal_Shdr *hdr,
                                       void *external, Elf_Internal_Rela *out) {
  if (hdr->sh_size > SIZE_MAX) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  size_t size = size_t(hdr->sh_size);
  mapped_reloc_bytes view(zfile, hdr);
  void *data = external;
  void *map_base = nullptr;
  if (view.bytes != nullptr) {
    data = const_cast<zorv_byte *>(view.bytes);
    size = 0; // the view releases its own
  } else {
    if (hdr->sh_offset < 0 || zorv_seek(zfile, hdr->sh_offset, SEEK_SET) != 0) return false;
    // Plugin files are read, as their bytes may not stay put.
    bool map_anyway = (zfile->flags & FILE_PLUGIN) == 0;
    if (!_zorv_mmap_read_temporary(&data, &size, &map_base, zfile, map_anyway)) {
      _zorv_munmap_temporary(map_base, size);
      return false;
    }
  }

  const elf_backend_data *bed = get_elf_backend_data(zfile);
  zorv_elf_reloc_swap_in swap_in;
  if (hdr->sh_entsize == bed->s->sizeof_rel)
    swap_in = bed->s->swap_reloc_in;
  else if (hdr->sh_entsize == bed->s->sizeof_rela)
    swap_in = bed->s->swap_reloca_in;
  else {
    zorv_set_error(zorv_error_wrong_format);
    _zorv_munmap_temporary(map_base, size);
    return false;
  }

  const auto *bytes = static_cast<const zorv_byte *>(data);
  uint64_t count = hdr->sh_size / hdr->sh_entsize;
  zorv_elf_swap_relocs_in(zfile, swap_in, bytes, size_t(hdr->sh_entsize), size_t(count), out);
  bool ok = check_reloc_symbols(zfile, section, out, count);
  _zorv_munmap_temporary(map_base, size);
  return ok;
}

// The number of entries a relocation header holds; a header whose entry size
// is neither form's counts none here and is refused when read.
uint64_t header_entries(const Elf_Internal_Shdr *hdr) {
  if (hdr == nullptr || hdr->sh_entsize == 0) return 0;
  return hdr->sh_size / hdr->sh_entsize;
}

} // namespace

unsigned _zorv_elf_reloc_symbol_shift(const zorv *zfile) {
  return symbol_shift(get_elf_backend_data(zfile)->s->arch_size == 64);
}

bool _zorv_elf_reloc_symbols_in_range(const zorv *zfile, const Elf_Internal_Rela *rels,
                                      uint64_t count) {
  // All of them are good far more often than not: the largest number tells.
  unsigned shift = _zorv_elf_reloc_symbol_shift(zfile);
  uint64_t largest = 0;
  for (uint64_t i = 0; i < count; ++i)
    largest = std::max(largest, rels[i].r_info >> shift);
  return symbol_in_range(largest, symbol_count(zfile));
}

Elf_Internal_Rela *_zorv_elf_link_info_read_relocs(zorv *zfile, zorv_link_info *info,
                                                   asection *section, void *external,
                                                   Elf_Internal_Rela *internal, bool keep) {
  elf_section_data *esd = elf_section_data_of(section);
  if (esd == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  if (esd->relocs != nullptr) return esd->relocs;
  if (section->reloc_count == 0) return nullptr;

  const elf_backend_data *bed = get_elf_backend_data(zfile);
  Elf_Internal_Shdr *rel_hdr = esd->rel.hdr;
  Elf_Internal_Shdr *rela_hdr = esd->rela.hdr;
  uint64_t rel_entries = header_entries(rel_hdr);
  uint64_t rela_entries = header_entries(rela_hdr);
  // The array must hold everything the headers hold, whatever the
  // section's count claims.
  uint64_t wanted = (rel_entries + rela_entries) * bed->s->int_rels_per_ext_rel;
  uint64_t count = section->reloc_count;
  if (wanted > count) {
    zorv_set_error(zorv_error_bad_value);
    return nullptr;
  }
  // Headers that claim more than the file holds are refused before an
  // array is made for them.
  ufile_ptr file_size = zorv_get_file_size(zfile);
  for (const Elf_Internal_Shdr *hdr : {rel_hdr, rela_hdr})
    if (hdr != nullptr && file_size != 0 && hdr->sh_size > file_size) {
      zorv_set_error(zorv_error_file_truncated);
      return nullptr;
    }
  // Nor may the count be larger than the headers account for by much: each
  // entry needs at least the smaller record in the file.
  if (file_size != 0 && count > file_size / bed->s->sizeof_rel * bed->s->int_rels_per_ext_rel) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }

  Elf_Internal_Rela *array = internal;
  Elf_Internal_Rela *alloc = nullptr;
  if (array == nullptr) {
    if (count > SIZE_MAX / sizeof(Elf_Internal_Rela)) {
      zorv_set_error(zorv_error_file_too_big);
      return nullptr;
    }
    size_t bytes = size_t(count) * sizeof(Elf_Internal_Rela);
    if (keep) {
      alloc = static_cast<Elf_Internal_Rela *>(zorv_alloc(zfile, bytes));
      if (alloc != nullptr && info != nullptr) info->cache_size += bytes;
    } else {
      alloc = static_cast<Elf_Internal_Rela *>(zorv_malloc(bytes));
    }
    if (alloc == nullptr) return nullptr;
    array = alloc;
  }
  // A REL section read with addend 0 leaves nothing undefined in the
  // entries past those the headers fill.
  if (wanted < count) memset(array + wanted, 0, size_t(count - wanted) * sizeof(Elf_Internal_Rela));

  bool ok = true;
  if (rel_hdr != nullptr &&
      !elf_link_read_relocs_from_section(zfile, section, rel_hdr, external, array))
    ok = false;
  if (ok && rela_hdr != nullptr &&
      !elf_link_read_relocs_from_section(zfile, section, rela_hdr, external,
                                         array + rel_entries * bed->s->int_rels_per_ext_rel))
    ok = false;
  if (!ok) {
    if (alloc != nullptr) {
      if (keep)
        zorv_release(zfile, alloc);
      else
        free(alloc);
    }
    return nullptr;
  }
  if (keep) esd->relocs = array;
  return array;
}

Elf_Internal_Rela *_zorv_elf_link_read_relocs(zorv *zfile, asection *section, void *external,
                                              Elf_Internal_Rela *internal, bool keep) {
  return _zorv_elf_link_info_read_relocs(zfile, nullptr, section, external, internal, keep);
}

const Elf_Internal_Shdr *_zorv_elf_link_relocs_for_map(zorv *zfile, asection *section) {
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  elf_section_data *esd = elf_section_data_of(section);
  if (esd == nullptr || esd->relocs != nullptr || section->reloc_count == 0) return nullptr;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const Elf_Internal_Shdr *hdr = esd->rela.hdr;
  if (esd->rel.hdr != nullptr || hdr == nullptr || bed->s->arch_size != 64 ||
      bed->s->int_rels_per_ext_rel != 1 || bed->s->swap_reloca_in != zorv_elf64_swap_reloca_in ||
      zorv_header_big_endian(zfile) || hdr->sh_entsize != sizeof(Elf_Internal_Rela) ||
      bed->s->sizeof_rela != sizeof(Elf_Internal_Rela) ||
      header_entries(hdr) != section->reloc_count)
    return nullptr;
  // Only what the read takes past its checks of the headers, and only many
  // records: a few are swapped in from the file's own map.
  ufile_ptr file_size = zorv_get_file_size(zfile);
  if (file_size == 0 || hdr->sh_size > file_size ||
      section->reloc_count > file_size / bed->s->sizeof_rel || hdr->sh_size > SIZE_MAX ||
      hdr->sh_size < _zorv_mmap_threshold || hdr->sh_offset < 0 ||
      (zfile->flags & FILE_PLUGIN) != 0 || ufile_ptr(hdr->sh_offset) > file_size - hdr->sh_size)
    return nullptr;
  return hdr;
}

bool _zorv_elf_link_map_reloc_window(zorv *zfile, ufile_ptr offset, size_t size,
                                     elf_reloc_window *window) {
  *window = elf_reloc_window{};
  ufile_ptr file_size = zorv_get_file_size(zfile);
  if (size == 0 || file_size < size || offset > file_size - size ||
      offset > ufile_ptr(INT64_MAX) || zorv_seek(zfile, file_ptr(offset), SEEK_SET) != 0)
    return false;
  void *map_base = nullptr;
  size_t map_size = 0;
  void *mapped = _zorv_mmap_local(zfile, size, &map_base, &map_size);
  if (mapped == nullptr || mapped == MAP_FAILED) return false;
  *window = {static_cast<zorv_byte *>(mapped), offset, size, map_base, map_size};
  return true;
}

void _zorv_elf_link_unmap_reloc_window(elf_reloc_window *window) {
  _zorv_munmap_temporary(window->map_base, window->map_size);
  *window = elf_reloc_window{};
}

int _zorv_elf_link_map_relocs(zorv *zfile, asection *section, const elf_reloc_window *window,
                              elf_mapped_relocs *out, bool symbols_checked) {
  *out = elf_mapped_relocs{};
  const Elf_Internal_Shdr *hdr = _zorv_elf_link_relocs_for_map(zfile, section);
  if (hdr == nullptr) return 0;
  size_t size = size_t(hdr->sh_size);
  ufile_ptr offset = ufile_ptr(hdr->sh_offset);
  void *mapped = nullptr;
  void *map_base = nullptr;
  size_t map_size = 0;
  if (window != nullptr && window->bytes != nullptr && offset >= window->offset &&
      offset - window->offset <= window->size && size <= window->size - (offset - window->offset)) {
    mapped = window->bytes + (offset - window->offset);
  } else {
    if (zorv_seek(zfile, hdr->sh_offset, SEEK_SET) != 0) return 0;
    mapped = _zorv_mmap_local(zfile, size, &map_base, &map_size);
    if (mapped == nullptr || mapped == MAP_FAILED) return 0;
  }
  if (reinterpret_cast<uintptr_t>(mapped) % alignof(Elf_Internal_Rela) != 0) {
    _zorv_munmap_temporary(map_base, map_size);
    return 0;
  }
  auto *relocs = static_cast<Elf_Internal_Rela *>(mapped);
  if (!symbols_checked && !check_reloc_symbols(zfile, section, relocs, section->reloc_count)) {
    _zorv_munmap_temporary(map_base, map_size);
    return -1;
  }
  *out = {relocs, map_base, map_size};
  return 1;
}

void _zorv_elf_link_unmap_relocs(elf_mapped_relocs *mapped) {
  _zorv_munmap_temporary(mapped->map_base, mapped->map_size);
  *mapped = elf_mapped_relocs{};
}

namespace {

// The r_info words of `count` records of `entsize` bytes at `bytes`, in the
// class and byte order of the file, as the standard swaps read them.
template <bool Is64, bool Big>
void load_reloc_infos(const zorv_byte *bytes, size_t entsize, size_t count, uint64_t *out) {
  constexpr size_t info_at = Is64 ? 8 : 4; // after r_offset, in REL and RELA alike
  for (size_t i = 0; i < count; ++i, bytes += entsize) {
    if constexpr (Is64)
      out[i] = Big ? zorv_get_be64(bytes + info_at) : zorv_get_le64(bytes + info_at);
    else
      out[i] = Big ? zorv_get_be32(bytes + info_at) : zorv_get_le32(bytes + info_at);
  }
}

} // namespace

bool _zorv_elf_link_plan_reloc_infos(zorv *zfile, asection *section, elf_reloc_info_plan *plan) {
  elf_section_data *esd = elf_section_data_of(section);
  if (esd == nullptr || esd->relocs != nullptr || section->reloc_count == 0) return false;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->s->int_rels_per_ext_rel != 1) return false;
  const bool is64 = bed->s->arch_size == 64;
  // Only the standard swaps, whose r_info this reads the same way.
  if (bed->s->swap_reloc_in != (is64 ? zorv_elf64_swap_reloc_in : zorv_elf32_swap_reloc_in) ||
      bed->s->swap_reloca_in != (is64 ? zorv_elf64_swap_reloca_in : zorv_elf32_swap_reloca_in))
    return false;
  Elf_Internal_Shdr *rel_hdr = esd->rel.hdr;
  Elf_Internal_Shdr *rela_hdr = esd->rela.hdr;
  // Only what the read takes without a word, and no more or fewer entries
  // than the section counts.
  if (header_entries(rel_hdr) + header_entries(rela_hdr) != section->reloc_count) return false;
  ufile_ptr file_size = zorv_get_file_size(zfile);
  if (file_size == 0 || section->reloc_count > file_size / bed->s->sizeof_rel) return false;

  *plan = elf_reloc_info_plan{};
  plan->nsyms = symbol_count(zfile);
  plan->is64 = is64;
  plan->big_endian = zorv_header_big_endian(zfile);
  plan->reloc_count = section->reloc_count;
  for (const Elf_Internal_Shdr *hdr : {rel_hdr, rela_hdr}) {
    if (hdr == nullptr) continue;
    if (hdr->sh_entsize != bed->s->sizeof_rel && hdr->sh_entsize != bed->s->sizeof_rela)
      return false;
    if (hdr->sh_offset < 0 || hdr->sh_size > file_size || hdr->sh_size > SIZE_MAX) return false;
    plan->runs[plan->count++] = {hdr, ufile_ptr(hdr->sh_offset), size_t(hdr->sh_size),
                                 size_t(hdr->sh_entsize)};
  }
  return true;
}

bool _zorv_elf_link_plan_current(zorv *zfile, asection *section, const elf_reloc_info_plan &plan) {
  elf_reloc_info_plan now;
  if (!_zorv_elf_link_plan_reloc_infos(zfile, section, &now) || now.count != plan.count ||
      now.nsyms != plan.nsyms || now.reloc_count != plan.reloc_count)
    return false;
  for (unsigned i = 0; i < plan.count; ++i)
    if (now.runs[i].offset != plan.runs[i].offset || now.runs[i].size != plan.runs[i].size ||
        now.runs[i].entsize != plan.runs[i].entsize)
      return false;
  return true;
}

bool _zorv_elf_link_visit_reloc_info_run(const elf_reloc_info_plan &plan,
                                         const elf_reloc_info_plan::run &run,
                                         const zorv_byte *bytes, uint64_t *scratch,
                                         size_t scratch_count, elf_reloc_info_visitor visit,
                                         void *closure) {
  if (scratch_count == 0) return false;
  auto load = plan.is64 ? (plan.big_endian ? load_reloc_infos<true, true>
                                           : load_reloc_infos<true, false>)
                        : (plan.big_endian ? load_reloc_infos<false, true>
                                           : load_reloc_infos<false, false>);
  const unsigned shift = symbol_shift(plan.is64);
  size_t left = run.size / run.entsize;
  while (left != 0) {
    size_t n = left < scratch_count ? left : scratch_count;
    load(bytes, run.entsize, n, scratch);
    // The read reports those naming no symbol; leave that to it.
    for (size_t i = 0; i < n; ++i)
      if (!symbol_in_range(scratch[i] >> shift, plan.nsyms)) return false;
    if (!visit(closure, scratch, n)) return false;
    bytes += n * run.entsize;
    left -= n;
  }
  return true;
}

bool _zorv_elf_link_visit_mapped_reloc_infos(zorv *zfile, asection *section, uint64_t *scratch,
                                             size_t scratch_count, elf_reloc_info_visitor visit,
                                             void *closure) {
  elf_reloc_info_plan plan;
  if (scratch_count == 0 || !_zorv_elf_link_plan_reloc_infos(zfile, section, &plan)) return false;
  for (unsigned i = 0; i < plan.count; ++i) {
    mapped_reloc_bytes view(zfile, plan.runs[i].hdr);
    if (view.bytes == nullptr ||
        !_zorv_elf_link_visit_reloc_info_run(plan, plan.runs[i], view.bytes, scratch,
                                             scratch_count, visit, closure))
      return false;
  }
  return true;
}

bool _zorv_elf_link_keep_memory(zorv_link_info *info) {
  zorv *output = info->output_zorv;
  if (output != nullptr && zorv_get_flavour(output) == zorv_target_elf_flavour &&
      get_elf_backend_data(output)->use_mmap)
    return false;
  if (!info->keep_memory) return false;
  if (info->max_cache_size == -1) return true;

  uint64_t limit = uint64_t(info->max_cache_size);
  uint64_t total = info->cache_size;
  for (zorv *input = info->input_zorvs; input != nullptr; input = input->link.next) {
    total += input->alloc_size;
    if (total < input->alloc_size || total >= limit) {
      info->keep_memory = 0;
      return false;
    }
  }
  return true;
}

Elf_Internal_Rela *_zorv_elf_link_read_relocs_ahead(zorv *zfile, ufile_ptr file_size,
                                                    asection *o) {
  const elf_section_data *esd = elf_section_data_of(o);
  if (esd == nullptr || esd->relocs != nullptr || file_size == 0) return nullptr;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->s->int_rels_per_ext_rel != 1) return nullptr;
  const Elf_Internal_Shdr *hdrs[2] = {esd->rel.hdr, esd->rela.hdr};
  uint64_t count = o->reloc_count;
  if (header_entries(hdrs[0]) + header_entries(hdrs[1]) != count ||
      count > file_size / bed->s->sizeof_rel || count > SIZE_MAX / sizeof(Elf_Internal_Rela))
    return nullptr;
  auto *array = static_cast<Elf_Internal_Rela *>(malloc(size_t(count) * sizeof(Elf_Internal_Rela)));
  if (array == nullptr) return nullptr;
  Elf_Internal_Rela *out = array;
  for (const Elf_Internal_Shdr *hdr : hdrs) {
    if (hdr == nullptr) continue;
    zorv_elf_reloc_swap_in swap_in = nullptr;
    if (hdr->sh_entsize == bed->s->sizeof_rel)
      swap_in = bed->s->swap_reloc_in;
    else if (hdr->sh_entsize == bed->s->sizeof_rela)
      swap_in = bed->s->swap_reloca_in;
    // Many records are read through a map of their own (mapped_reloc_bytes).
    const zorv_byte *bytes =
        swap_in == nullptr || hdr->sh_size > file_size || hdr->sh_offset < 0 ||
                hdr->sh_size >= _zorv_mmap_threshold
            ? nullptr
            : _zorv_mapped_bytes(zfile, ufile_ptr(hdr->sh_offset), size_t(hdr->sh_size));
    if (bytes == nullptr) {
      free(array);
      return nullptr;
    }
    size_t n = size_t(hdr->sh_size / hdr->sh_entsize);
    zorv_elf_swap_relocs_in(zfile, swap_in, bytes, size_t(hdr->sh_entsize), n, out);
    // A symbol number out of range is reported by the ordinary read.
    if (!_zorv_elf_reloc_symbols_in_range(zfile, out, n)) {
      free(array);
      return nullptr;
    }
    out += n;
  }
  return array;
}

namespace {

// Whether the relocations of `zfile` are walked at all.
bool relocs_walked(zorv *zfile, zorv_link_info *info) {
  if ((zfile->flags & FILE_DYNAMIC) != 0) return false;
  if (!is_elf_hash_table(info->hash)) return false;
  if (zorv_get_flavour(zfile) != zorv_target_elf_flavour) return false;
  if (elf_tdata(zfile)->object_id != elf_hash_table(info)->target_id) return false;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const zorv_target *out_target = info->output_zorv->target;
  return bed->relocs_compatible == nullptr || bed->relocs_compatible(zfile->target, out_target);
}

// Whether the walk takes the relocations of section `o`.
bool section_walked(const asection *o, const zorv_link_info *info) {
  if ((o->flags & SEC_ALLOC) == 0 || (o->flags & SEC_RELOC) == 0 ||
      (o->flags & SEC_EXCLUDE) != 0 || o->reloc_count == 0)
    return false;
  // strip 1 is --strip-debug, 3 --strip-all.
  if ((o->flags & SEC_DEBUGGING) != 0 && (info->strip == 1 || info->strip == 3)) return false;
  return o->output_section == nullptr || !zorv_is_abs_section(o->output_section);
}

// The relocations of one section and the local symbols of one input, read
// by the pool ahead of the checks, which stay in the order of the inputs.
// Only what the ordinary read takes without a word is read ahead, from the
// file's own map and the same way; anything else is left to that read, which
// then reports as it always does.
struct section_ahead {
  asection *section;
  Elf_Internal_Rela *relocs; // null: read when checked
};

struct file_ahead {
  zorv *file = nullptr;
  uint32_t file_id = 0; // a descriptor freed since cannot pass for it
  ufile_ptr file_size = 0;
  // The local symbols the relocations read ahead name.
  Elf_Internal_Sym *locals = nullptr;
  unsigned char *present = nullptr;
  size_t local_count = 0;
  std::vector<section_ahead> sections;
  size_t next_section = 0; // the checks take them in this order

  void release() {
    free(locals);
    free(present);
    locals = nullptr;
    present = nullptr;
    for (section_ahead &s : sections)
      free(s.relocs);
    sections.clear();
  }
};

} // namespace

// The inputs read ahead and not yet checked, in the order of the inputs:
// kept in the link's table from one input's check to the next.
struct elf_reloc_checks_ahead {
  std::vector<file_ahead> files;
  size_t next = 0;

  void release() {
    for (; next < files.size(); ++next)
      files[next].release();
    files.clear();
    next = 0;
  }
};

namespace {

// Inputs read ahead at a time.
constexpr size_t check_ahead_files = 64;

// The local symbols that the relocations of `f` read ahead name.
void read_locals_ahead(file_ahead *f) {
  zorv *zfile = f->file;
  const elf_object_data *tdata = elf_tdata(zfile);
  size_t count = tdata->symtab_hdr.sh_info;
  if (tdata->bad_symtab || count == 0) return;
  unsigned shift = _zorv_elf_reloc_symbol_shift(zfile);
  auto *present = static_cast<unsigned char *>(calloc(count, 1));
  if (present == nullptr) return;
  bool any = false;
  for (const section_ahead &s : f->sections) {
    if (s.relocs == nullptr) continue;
    for (uint64_t i = 0; i < s.section->reloc_count; ++i) {
      uint64_t r_symndx = s.relocs[i].r_info >> shift;
      if (r_symndx < count) present[r_symndx] = any = true;
    }
  }
  auto *locals = any ? static_cast<Elf_Internal_Sym *>(malloc(count * sizeof(Elf_Internal_Sym)))
                     : nullptr;
  if (locals == nullptr ||
      !_zorv_elf_read_some_syms_ahead(zfile, &tdata->symtab_hdr, count, present, locals)) {
    free(locals);
    free(present);
    return;
  }
  f->locals = locals;
  f->present = present;
  f->local_count = count;
}

// Reads ahead into `batch` the inputs from `first` on whose relocations are
// checked.
void read_checks_ahead(elf_reloc_checks_ahead &batch, zorv *first, zorv_link_info *info) {
  batch.release();
  for (zorv *zfile = first; zfile != nullptr && batch.files.size() < check_ahead_files;
       zfile = zfile->link.next) {
    file_ahead &f = batch.files.emplace_back();
    f.file = zfile;
    f.file_id = zfile->id;
    if (relocs_walked(zfile, info) && get_elf_backend_data(zfile)->check_relocs != nullptr)
      f.file_size = zorv_get_file_size(zfile);
  }
  util_parallel_for(batch.files.size(), [&batch, info](size_t i) {
    file_ahead &f = batch.files[i];
    if (f.file_size == 0) return;
    for (asection *o = f.file->sections; o != nullptr; o = o->next)
      if (section_walked(o, info))
        f.sections.push_back({o, _zorv_elf_link_read_relocs_ahead(f.file, f.file_size, o)});
    read_locals_ahead(&f);
  });
}

// The inputs the checks of the link read ahead, kept in its table; null
// with one thread, or without an ELF table.
elf_reloc_checks_ahead *checks_ahead_batch(zorv_link_info *info, bool make) {
  if (util_thread_count() < 2 || !is_elf_hash_table(info->hash)) return nullptr;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->checks_ahead == nullptr && make)
    htab->checks_ahead = std::make_unique<elf_reloc_checks_ahead>().release();
  return htab->checks_ahead;
}

// What was read ahead of `zfile`, reading the inputs from it on ahead when
// they were not; null with one thread.
file_ahead *checks_ahead_of(zorv *zfile, zorv_link_info *info) {
  elf_reloc_checks_ahead *batch = checks_ahead_batch(info, true);
  if (batch == nullptr) return nullptr;
  for (size_t i = batch->next; i < batch->files.size(); ++i) {
    if (batch->files[i].file != zfile || batch->files[i].file_id != zfile->id) continue;
    for (; batch->next < i; ++batch->next)
      batch->files[batch->next].release();
    return &batch->files[batch->next++];
  }
  read_checks_ahead(*batch, zfile, info);
  batch->next = 1;
  return &batch->files[0];
}

// The relocations of `o` read ahead, taken out of `ahead`; null when none.
Elf_Internal_Rela *take_relocs_ahead(file_ahead *ahead, const asection *o) {
  if (ahead == nullptr) return nullptr;
  for (size_t i = ahead->next_section; i < ahead->sections.size(); ++i) {
    section_ahead &s = ahead->sections[i];
    if (s.section != o) continue;
    ahead->next_section = i + 1;
    Elf_Internal_Rela *relocs = s.relocs;
    s.relocs = nullptr;
    return relocs;
  }
  return nullptr;
}

// The relocations of `o` read ahead (`ahead`, or null) where the ordinary
// read would put them: into the file's arena, kept with the section, when
// `keep`; null to have them read after all.
Elf_Internal_Rela *adopt_relocs_ahead(zorv *zfile, zorv_link_info *info, asection *o,
                                      Elf_Internal_Rela *ahead, bool keep) {
  if (ahead == nullptr) return nullptr;
  elf_section_data *esd = elf_section_data_of(o);
  if (esd->relocs != nullptr) {
    free(ahead);
    return nullptr;
  }
  if (!keep) return ahead;
  size_t bytes = size_t(o->reloc_count) * sizeof(Elf_Internal_Rela);
  auto *kept = static_cast<Elf_Internal_Rela *>(zorv_alloc(zfile, bytes));
  if (kept != nullptr) {
    memcpy(kept, ahead, bytes);
    info->cache_size += bytes;
    esd->relocs = kept;
  }
  free(ahead);
  return kept;
}

bool iterate_on_relocs(zorv *zfile, zorv_link_info *info, elf_reloc_action action,
                       file_ahead *ahead) {
  if (!relocs_walked(zfile, info)) return true;
  for (asection *o = zfile->sections; o != nullptr; o = o->next) {
    if (!section_walked(o, info)) continue;
    bool keep = _zorv_elf_link_keep_memory(info);
    Elf_Internal_Rela *relocs =
        adopt_relocs_ahead(zfile, info, o, take_relocs_ahead(ahead, o), keep);
    if (relocs == nullptr)
      relocs = _zorv_elf_link_info_read_relocs(zfile, info, o, nullptr, nullptr, keep);
    if (relocs == nullptr) return false;
    bool ok = action(zfile, info, o, relocs);
    if (elf_section_data_of(o)->relocs != relocs) free(relocs);
    if (!ok) return false;
  }
  return true;
}

} // namespace

bool _zorv_elf_link_iterate_on_relocs(zorv *zfile, zorv_link_info *info, elf_reloc_action action) {
  return iterate_on_relocs(zfile, info, action, nullptr);
}

bool _zorv_elf_link_check_relocs(zorv *zfile, zorv_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->check_relocs == nullptr) return true;
  file_ahead *ahead = checks_ahead_of(zfile, info);
  elf_link_sym_cache *cache = nullptr;
  if (ahead != nullptr && ahead->locals != nullptr && is_elf_hash_table(info->hash)) {
    cache = &elf_hash_table(info)->sym_cache;
    cache->ahead_file = zfile;
    cache->ahead = ahead->locals;
    cache->ahead_present = ahead->present;
    cache->ahead_count = ahead->local_count;
  }
  bool ok = iterate_on_relocs(zfile, info, bed->check_relocs, ahead);
  if (cache != nullptr) {
    cache->ahead_file = nullptr;
    cache->ahead = nullptr;
    cache->ahead_present = nullptr;
    cache->ahead_count = 0;
  }
  if (ahead != nullptr) ahead->release();
  // The last input checked leaves nothing behind.
  elf_reloc_checks_ahead *batch = checks_ahead_batch(info, false);
  if (batch != nullptr && batch->next == batch->files.size()) batch->release();
  return ok;
}

void _zorv_elf_link_free_checks_ahead(elf_link_hash_table *htab) {
  std::unique_ptr<elf_reloc_checks_ahead> batch(htab->checks_ahead);
  htab->checks_ahead = nullptr;
  if (batch != nullptr) batch->release();
}

bool _zorv_elf_link_output_relocs(zorv *output, asection *input_section,
                                  Elf_Internal_Shdr *input_hdr, Elf_Internal_Rela *relocs,
                                  elf_link_hash_entry **hashes) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  asection *output_section = input_section->output_section;
  elf_section_data *osd = output_section != nullptr ? elf_section_data_of(output_section) : nullptr;

  elf_section_reloc_data *out = nullptr;
  if (osd != nullptr) {
    if (osd->rel.hdr != nullptr && osd->rel.hdr->sh_entsize == input_hdr->sh_entsize)
      out = &osd->rel;
    else if (osd->rela.hdr != nullptr && osd->rela.hdr->sh_entsize == input_hdr->sh_entsize)
      out = &osd->rela;
  }
  if (out == nullptr) {
    _zorv_error_handler(elf_msg::reloc_size_mismatch, output, input_section->owner, input_section);
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }

  void (*swap_out)(zorv *, const Elf_Internal_Rela *, zorv_byte *);
  if (input_hdr->sh_entsize == bed->s->sizeof_rel)
    swap_out = bed->s->swap_reloc_out;
  else if (input_hdr->sh_entsize == bed->s->sizeof_rela)
    swap_out = bed->s->swap_reloca_out;
  else {
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }

  uint64_t entsize = input_hdr->sh_entsize;
  uint64_t n = input_hdr->sh_size / entsize;
  Elf_Internal_Shdr *ohdr = out->hdr;
  // The output section was sized for every relocation it will get; one that
  // does not fit shows a count gone wrong, and must not be written past.
  uint64_t room = ohdr->sh_size / entsize;
  if (ohdr->contents == nullptr || out->count > room || n > room - out->count) {
    ZORV_ASSERT_FAIL();
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  zorv_byte *dest = ohdr->contents + uint64_t(out->count) * entsize;
  unsigned int per = bed->s->int_rels_per_ext_rel;
  for (uint64_t i = 0; i < n; ++i) {
    swap_out(output, &relocs[i * per], dest);
    dest += entsize;
    if (hashes != nullptr) {
      for (unsigned int j = 0; j < per; ++j)
        if (elf_link_hash_entry *h = hashes[i * per + j]; h != nullptr) h->has_output_reloc = 1;
    }
  }
  out->count += uint32_t(n);
  return true;
}

bool _zorv_elf_default_relocs_compatible(const zorv_target *input, const zorv_target *output) {
  return input == output;
}

bool _zorv_elf_relocs_compatible(const zorv_target *input, const zorv_target *output) {
  if (input == output) return true;
  if (input->flavour != zorv_target_elf_flavour || output->flavour != zorv_target_elf_flavour)
    return false;
  const auto *ibed = static_cast<const elf_backend_data *>(input->backend_data);
  const auto *obed = static_cast<const elf_backend_data *>(output->backend_data);
  return ibed->arch == obed->arch && ibed->relocs_compatible == obed->relocs_compatible;
}
