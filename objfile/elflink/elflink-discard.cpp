// Discarding duplicate and unwanted input sections; matching input sections
// by their ELF flags; the relocation cursors the discard pass walks.
//
// Duplicates are found while inputs are loaded, one call per input section:
// a COMDAT group is keyed by its signature, a ".gnu.linkonce.KIND.KEY"
// section by KEY, so the first file that brings a key keeps its copy. Old
// and new compilers may put the same function into a one-member group in one
// object and a link-once section in another; those replace each other when
// they define the same symbols, which is checked through per-file symbol
// lists sorted by section.
#include "objfile/elflink/elflink-discard.h"

#include "objfile/core/zorvio.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/elflink/elflink.h"
#include "utility/thread-pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool starts_with(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Whether `sec` is in the output as far as relocations are concerned: it is
// discarded when it went to the absolute section and is neither a merged
// nor a just-symbols section.
bool discarded_section(const asection *sec) {
  return !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

bool is_elf(const zorv *zfile) {
  return zfile != nullptr && zorv_get_flavour(zfile) == zorv_target_elf_flavour &&
         zfile->tdata != nullptr;
}

// The key under which a link-once section is recorded.
const char *already_linked_key(asection *sec) {
  if ((sec->flags & SEC_GROUP) != 0) {
    asection *first = elf_section_data_of(sec)->next_in_group;
    if (first != nullptr) {
      const char *signature = elf_section_data_of(first)->group_name.name;
      if (signature != nullptr) return signature;
    }
  }
  const char *name = sec->name;
  constexpr size_t prefix_len = sizeof(".gnu.linkonce.") - 1;
  if (starts_with(name, ".gnu.linkonce.")) {
    const char *dot = strchr(name + prefix_len, '.');
    if (dot != nullptr) return dot + 1;
  }
  return name;
}

void discard_group_members(asection *group, asection *kept) {
  asection *first = elf_section_data_of(group)->next_in_group;
  asection *s = first;
  while (s != nullptr) {
    s->output_section = zorv_abs_section_ptr;
    s->kept_section = kept;
    s = elf_section_data_of(s)->next_in_group;
    if (s == first) break;
  }
}

// ---------------------------------------------------------------------------
// Sorted symbol buffers

// One symbol of a section being compared: its record and its name.
struct symbol_name_pair {
  unsigned char st_info;
  unsigned char st_other;
  uint64_t order; // place in the symbol table, for a stable order
  const char *name;
};

bool symbol_name_less(const symbol_name_pair &a, const symbol_name_pair &b) {
  int c = strcmp(a.name, b.name);
  if (c != 0) return c < 0;
  return a.order < b.order;
}

bool pairs_equal(const symbol_name_pair &x, const symbol_name_pair &y) {
  return x.st_info == y.st_info && x.st_other == y.st_other && strcmp(x.name, y.name) == 0;
}

bool pairs_match(std::vector<symbol_name_pair> &a, std::vector<symbol_name_pair> &b) {
  // Copies of one function mostly list their symbols in the same order.
  // Each side is collected in table order, so the sort keeps entries of one
  // name in place: sides equal entry by entry sort alike and stay equal.
  if (std::equal(a.begin(), a.end(), b.begin(), b.end(), pairs_equal)) return true;
  std::sort(a.begin(), a.end(), symbol_name_less);
  std::sort(b.begin(), b.end(), symbol_name_less);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), pairs_equal);
}

// The head of `shndx` in a sorted buffer, by binary search; null when the
// section defines no symbol.
const elf_symbuf_head *find_symbuf_head(const elf_symbuf_head *buffer, uint32_t shndx) {
  const elf_symbuf_head *lo = buffer + 1;
  const elf_symbuf_head *hi = buffer + 1 + buffer->count;
  const elf_symbuf_head *it = std::lower_bound(
      lo, hi, shndx, [](const elf_symbuf_head &h, uint32_t v) { return h.st_shndx < v; });
  if (it == hi || it->st_shndx != shndx) return nullptr;
  return it;
}

// The symbols of one side of a comparison, taken from the sorted buffer.
bool collect_from_buffer(zorv *zfile, const elf_symbuf_head *head, bool ignore_section_symbols,
                         std::vector<symbol_name_pair> &out) {
  const Elf_Internal_Shdr &hdr = elf_tdata(zfile)->symtab_hdr;
  for (size_t i = 0; i < head->count; ++i) {
    const elf_symbuf_symbol &s = head->ssym[i];
    if (ignore_section_symbols && ELF_ST_TYPE(s.st_info) == STT_SECTION) continue;
    const char *name = zorv_elf_string_from_section(zfile, hdr.sh_link, uint32_t(s.st_name));
    if (name == nullptr || s.st_name > UINT32_MAX) return false;
    out.push_back({s.st_info, s.st_other, i, name});
  }
  return true;
}

size_t count_in_buffer(const elf_symbuf_head *head, bool ignore_section_symbols) {
  if (!ignore_section_symbols) return head->count;
  size_t n = 0;
  for (size_t i = 0; i < head->count; ++i)
    if (ELF_ST_TYPE(head->ssym[i].st_info) != STT_SECTION) ++n;
  return n;
}

// The symbols of one side taken from the full symbol array.
bool collect_from_symbols(zorv *zfile, const Elf_Internal_Sym *syms, size_t count, uint32_t shndx,
                          bool ignore_section_symbols, std::vector<symbol_name_pair> &out) {
  const Elf_Internal_Shdr &hdr = elf_tdata(zfile)->symtab_hdr;
  for (size_t i = 0; i < count; ++i) {
    const Elf_Internal_Sym &s = syms[i];
    if (s.st_shndx != shndx) continue;
    if (ignore_section_symbols && ELF_ST_TYPE(s.st_info) == STT_SECTION) continue;
    if (s.st_name > UINT32_MAX) return false;
    const char *name = zorv_elf_string_from_section(zfile, hdr.sh_link, uint32_t(s.st_name));
    if (name == nullptr) return false;
    out.push_back({s.st_info, s.st_other, i, name});
  }
  return true;
}

// The kept symbols among the first `count`: their array, with their number
// in `*kept`; null when there are none.
const Elf_Internal_Sym *kept_symbols(zorv *zfile, size_t count, size_t *kept) {
  elf_object_data *tdata = elf_tdata(zfile);
  Elf_Internal_Shdr *hdr = &tdata->symtab_hdr;
  size_t total = size_t(hdr->sh_size / get_elf_backend_data(zfile)->s->sizeof_sym);
  *kept = std::min(tdata->bad_symtab ? total : std::min<size_t>(hdr->sh_info, total), count);
  if (hdr->contents == nullptr || *kept == 0 || tdata->dt_symtab_count != 0) {
    *kept = 0;
    return nullptr;
  }
  return reinterpret_cast<const Elf_Internal_Sym *>(hdr->contents);
}

// The first `count` symbols of a file's .symtab, as a heap array; null when
// they cannot be read. The local symbols the link keeps in memory (at least
// the count the link's readers give them) are copied rather than swapped in
// again: relaxation may have moved their values, but their names, types,
// visibilities and sections are those of the file, and the matching uses
// nothing else.
Elf_Internal_Sym *read_symbols(zorv *zfile, size_t count) {
  Elf_Internal_Shdr *hdr = &elf_tdata(zfile)->symtab_hdr;
  size_t kept = 0;
  if (kept_symbols(zfile, count, &kept) == nullptr)
    return zorv_elf_get_elf_syms(zfile, hdr, count, 0, nullptr, nullptr, nullptr);
  if (count > SIZE_MAX / sizeof(Elf_Internal_Sym)) {
    zorv_set_error(zorv_error_file_too_big);
    return nullptr;
  }
  auto *result = static_cast<Elf_Internal_Sym *>(zorv_malloc(count * sizeof(Elf_Internal_Sym)));
  if (result == nullptr) return nullptr;
  memcpy(result, hdr->contents, kept * sizeof(Elf_Internal_Sym));
  if (kept < count && zorv_elf_get_elf_syms(zfile, hdr, count - kept, kept, result + kept, nullptr,
                                            nullptr) == nullptr) {
    free(result);
    return nullptr;
  }
  return result;
}

// The sorted buffer of the first `count` symbols of `zfile`, made from the
// kept symbols where there are some and the rest read from the file; null
// with `*unreadable` set when the symbols cannot be read, null alone when
// memory runs out. With `ahead` the rest are taken only from where the file
// is mapped whole, and nothing is said and no error left, so that any thread
// may make it.
elf_symbuf_head *make_symbol_buffer(zorv *zfile, size_t count, bool ahead, bool *unreadable) {
  *unreadable = false;
  size_t kept = 0;
  const Elf_Internal_Sym *locals = kept_symbols(zfile, count, &kept);
  Elf_Internal_Sym *rest = nullptr;
  if (kept < count) {
    Elf_Internal_Shdr *hdr = &elf_tdata(zfile)->symtab_hdr;
    rest = ahead ? _zorv_elf_read_syms_ahead(zfile, hdr, count - kept, kept)
                 : zorv_elf_get_elf_syms(zfile, hdr, count - kept, kept, nullptr, nullptr, nullptr);
    if (rest == nullptr) {
      *unreadable = true;
      return nullptr;
    }
  }
  zorv_error_type saved = zorv_get_error();
  elf_symbuf_head *buffer = elf_create_symbol_buffer(locals, kept, rest, count - kept);
  if (ahead) zorv_set_error(saved);
  free(rest);
  return buffer;
}

// All symbols of a file's .symtab, as a heap array; null when it cannot be read.
Elf_Internal_Sym *read_all_symbols(zorv *zfile, size_t *count) {
  elf_object_data *tdata = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  Elf_Internal_Shdr *hdr = &tdata->symtab_hdr;
  *count = size_t(hdr->sh_size / bed->s->sizeof_sym);
  if (*count == 0) return nullptr;
  return read_symbols(zfile, *count);
}

} // namespace

// ---------------------------------------------------------------------------
// Relocation cursors

namespace {

// The symbols a cursor of `file` takes as its locals: all of them when the
// table's local count cannot be trusted.
size_t cursor_local_count(zorv *file) {
  const elf_object_data *tdata = elf_tdata(file);
  const Elf_Internal_Shdr *symtab_hdr = &tdata->symtab_hdr;
  if (tdata->bad_symtab)
    return size_t(symtab_hdr->sh_size / get_elf_backend_data(file)->s->sizeof_sym);
  return symtab_hdr->sh_info;
}

} // namespace

bool _zorv_elf_init_reloc_cursor(elf_reloc_cursor *cursor, zorv_link_info *info, zorv *file,
                                 bool keep, Elf_Internal_Sym *read_ahead) {
  elf_object_data *tdata = elf_tdata(file);
  const elf_backend_data *bed = get_elf_backend_data(file);
  Elf_Internal_Shdr *symtab_hdr = &tdata->symtab_hdr;

  *cursor = elf_reloc_cursor{};
  cursor->file = file;
  cursor->sym_hashes = tdata->sym_hashes;
  cursor->bad_symtab = tdata->bad_symtab;
  cursor->locsymcount = cursor_local_count(file);
  cursor->extsymoff = cursor->bad_symtab ? 0 : symtab_hdr->sh_info;
  cursor->r_sym_shift = bed->s->arch_size == 32 ? 8 : 32;

  cursor->locsyms = reinterpret_cast<Elf_Internal_Sym *>(symtab_hdr->contents);
  if (cursor->locsyms != nullptr || cursor->locsymcount == 0) {
    free(read_ahead);
  } else {
    cursor->locsyms = read_ahead != nullptr
                          ? read_ahead
                          : zorv_elf_get_elf_syms(file, symtab_hdr, cursor->locsymcount, 0,
                                                  nullptr, nullptr, nullptr);
    if (cursor->locsyms == nullptr) {
      info->callbacks->error_printf(elf_msg::cannot_read_symbols);
      return false;
    }
    if (keep || _zorv_elf_link_keep_memory(info)) {
      symtab_hdr->contents = reinterpret_cast<zorv_byte *>(cursor->locsyms);
      info->cache_size += cursor->locsymcount * sizeof(Elf_Internal_Sym);
    }
  }
  return true;
}

void _zorv_elf_fini_reloc_cursor(elf_reloc_cursor *cursor, zorv *file) {
  if (cursor->locsyms != nullptr &&
      elf_tdata(file)->symtab_hdr.contents != reinterpret_cast<zorv_byte *>(cursor->locsyms))
    free(cursor->locsyms);
  cursor->locsyms = nullptr;
}

bool _zorv_elf_init_reloc_cursor_for_section(elf_reloc_cursor *cursor, zorv_link_info *info,
                                             asection *section, bool keep,
                                             Elf_Internal_Sym *read_ahead) {
  if (!_zorv_elf_init_reloc_cursor(cursor, info, section->owner, keep, read_ahead)) return false;
  if (section->reloc_count == 0) {
    cursor->rels = cursor->rel = cursor->relend = nullptr;
    return true;
  }
  cursor->rels = _zorv_elf_link_info_read_relocs(section->owner, info, section, nullptr, nullptr,
                                                 keep || _zorv_elf_link_keep_memory(info));
  if (cursor->rels == nullptr) {
    _zorv_elf_fini_reloc_cursor(cursor, section->owner);
    return false;
  }
  cursor->rel = cursor->rels;
  cursor->relend = cursor->rels + section->reloc_count;
  return true;
}

void _zorv_elf_fini_reloc_cursor_for_section(elf_reloc_cursor *cursor, asection *section) {
  if (cursor->rels != nullptr && elf_section_data_of(section)->relocs != cursor->rels)
    free(cursor->rels);
  cursor->rels = cursor->rel = cursor->relend = nullptr;
  _zorv_elf_fini_reloc_cursor(cursor, section->owner);
}

namespace {

// Sections read ahead at once: a few per thread, so that the threads share
// the work evenly while the arrays waiting for the pass stay few.
constexpr size_t syms_ahead_per_thread = 4;
// A stretch of fewer symbols than this is read faster by the pass itself
// than the threads are woken to read it.
constexpr size_t syms_ahead_minimum = 65536;

// How many local symbols the cursor of `file` reads (0: none, or the file
// keeps its symbols already).
size_t local_syms_to_read(zorv *file) {
  if (!is_elf(file) || elf_tdata(file)->symtab_hdr.contents != nullptr) return 0;
  return cursor_local_count(file);
}

} // namespace

elf_local_syms_ahead::elf_local_syms_ahead(const std::vector<asection *> &list,
                                           bool find_locals)
    : sections(list), find_section_locals(find_locals) {}

elf_local_syms_ahead::~elf_local_syms_ahead() {
  for (Elf_Internal_Sym *syms : read)
    free(syms);
}

Elf_Internal_Sym *elf_local_syms_ahead::take(size_t k, std::vector<uint32_t> *found,
                                             bool *known) {
  if (known != nullptr) *known = false;
  if (util_thread_count() < 2) return nullptr;
  if (k < begin || k >= end) {
    for (Elf_Internal_Sym *syms : read)
      free(syms);
    // Which tables to read is settled here, in order; the threads only read.
    begin = k;
    end = std::min(sections.size(), k + syms_ahead_per_thread * util_thread_count());
    read.assign(end - begin, nullptr);
    section_locals.assign(find_section_locals ? end - begin : 0, {});
    std::vector<size_t> counts(end - begin);
    size_t total = 0;
    for (size_t j = begin; j < end; j++) {
      if (sections[j]->size != 0) counts[j - begin] = local_syms_to_read(sections[j]->owner);
      total += counts[j - begin];
    }
    if (total < syms_ahead_minimum) return nullptr;
    util_parallel_for(end - begin, [&](size_t j) {
      if (counts[j] == 0) return;
      asection *section = sections[begin + j];
      Elf_Internal_Sym *syms = _zorv_elf_read_syms_ahead(
          section->owner, &elf_tdata(section->owner)->symtab_hdr, counts[j]);
      read[j] = syms;
      const elf_section_data *esd = elf_section_data_of(section);
      if (syms == nullptr || !find_section_locals || esd == nullptr) return;
      // Local symbols of no type or of an object (binding 0, type 0 or 1);
      // symbol 0 is the null symbol.
      for (size_t i = 1; i < counts[j]; ++i)
        if (syms[i].st_info <= 1 && syms[i].st_shndx == esd->this_idx)
          section_locals[j].push_back(uint32_t(i));
    });
  }
  Elf_Internal_Sym *syms = read[k - begin];
  read[k - begin] = nullptr;
  if (syms != nullptr && find_section_locals && found != nullptr && known != nullptr) {
    found->swap(section_locals[k - begin]);
    *known = true;
  }
  return syms;
}

// ---------------------------------------------------------------------------
// Sorted symbol buffers

elf_symbuf_head *elf_create_symbol_buffer(size_t count, const Elf_Internal_Sym *symbols) {
  return elf_create_symbol_buffer(symbols, count, nullptr, 0);
}

elf_symbuf_head *elf_create_symbol_buffer(const Elf_Internal_Sym *first, size_t first_count,
                                          const Elf_Internal_Sym *rest, size_t rest_count) {
  // Symbol i of the table, whichever part holds it.
  auto symbol = [first, first_count, rest](size_t i) -> const Elf_Internal_Sym & {
    return i < first_count ? first[i] : rest[i - first_count];
  };
  // Calls fn(i, symbol i) for each symbol in table order, part by part.
  auto each = [first, first_count, rest, rest_count](auto &&fn) {
    for (size_t i = 0; i < first_count; ++i)
      fn(i, first[i]);
    for (size_t i = 0; i < rest_count; ++i)
      fn(first_count + i, rest[i]);
  };
  size_t count = first_count + rest_count;
  // Ordered by section index, then symbol-table order: a stable counting
  // sort. Indices below `count` (every section a symbol is defined in, for
  // all but odd files) are counted directly; the others (SHN_ABS, SHN_COMMON
  // and the like) are few and sorted apart, and follow them.
  size_t limit = count;
  std::vector<size_t> start(limit + 1, 0);
  std::vector<size_t> high;
  each([&](size_t i, const Elf_Internal_Sym &s) {
    uint32_t shndx = s.st_shndx;
    if (shndx == SHN_UNDEF) return;
    if (shndx < limit)
      ++start[shndx + 1];
    else
      high.push_back(i);
  });
  std::sort(high.begin(), high.end(), [&symbol](size_t a, size_t b) {
    if (symbol(a).st_shndx != symbol(b).st_shndx) return symbol(a).st_shndx < symbol(b).st_shndx;
    return a < b;
  });

  size_t groups = 0;
  for (size_t k = 1; k <= limit; ++k)
    if (start[k] != 0) ++groups;
  for (size_t i = 0; i < high.size(); ++i)
    if (i == 0 || symbol(high[i]).st_shndx != symbol(high[i - 1]).st_shndx) ++groups;
  // start[k] becomes the place of section index k's first record.
  for (size_t k = 1; k <= limit; ++k)
    start[k] += start[k - 1];
  size_t direct = start[limit];
  size_t total = direct + high.size();

  size_t bytes = (groups + 1) * sizeof(elf_symbuf_head) + total * sizeof(elf_symbuf_symbol);
  auto *buffer = static_cast<elf_symbuf_head *>(zorv_malloc(bytes));
  if (buffer == nullptr) return nullptr;
  auto *records = reinterpret_cast<elf_symbuf_symbol *>(buffer + groups + 1);

  buffer->ssym = nullptr;
  buffer->count = groups;
  buffer->st_shndx = 0;
  elf_symbuf_head *head = buffer;
  for (size_t k = 0; k < limit; ++k) {
    if (start[k + 1] == start[k]) continue;
    ++head;
    head->ssym = records + start[k];
    head->count = start[k + 1] - start[k];
    head->st_shndx = uint32_t(k);
  }
  auto fill = [](elf_symbuf_symbol *rec, const Elf_Internal_Sym &s) {
    rec->st_name = s.st_name;
    rec->st_info = s.st_info;
    rec->st_other = s.st_other;
  };
  each([&](size_t, const Elf_Internal_Sym &s) {
    uint32_t shndx = s.st_shndx;
    if (shndx != SHN_UNDEF && shndx < limit) fill(records + start[shndx]++, s);
  });
  elf_symbuf_symbol *rec = records + direct;
  for (size_t i = 0; i < high.size(); ++i) {
    const Elf_Internal_Sym &s = symbol(high[i]);
    if (i == 0 || s.st_shndx != head->st_shndx) {
      ++head;
      head->ssym = rec;
      head->count = 0;
      head->st_shndx = s.st_shndx;
    }
    fill(rec++, s);
    ++head->count;
  }
  ZORV_ASSERT(head == buffer + groups);
  ZORV_ASSERT(reinterpret_cast<char *>(rec) - reinterpret_cast<char *>(buffer) ==
              static_cast<ptrdiff_t>(bytes));
  return buffer;
}

namespace {

// The buffer make_symbol_buffer would make of all the file's symbols, made
// ahead: null when that cannot be, and the check then makes it itself.
elf_symbuf_head *symbol_buffer_ahead(zorv *zfile) {
  const elf_object_data *tdata = elf_tdata(zfile);
  size_t count = size_t(tdata->symtab_hdr.sh_size / get_elf_backend_data(zfile)->s->sizeof_sym);
  bool unreadable = false;
  return count != 0 ? make_symbol_buffer(zfile, count, true, &unreadable) : nullptr;
}

// Whether the check of a relocation against discarded section `sec` may
// match symbols: it has a kept group to look for its copy in.
bool may_match_kept_group(const asection *sec) {
  return sec->kept_section != nullptr && (sec->kept_section->flags & SEC_GROUP) != 0 &&
         sec->output_section != nullptr && zorv_is_abs_section(sec->output_section);
}

} // namespace

void _zorv_elf_make_symbol_buffers_ahead(zorv_link_info *info, const std::vector<zorv *> &inputs) {
  if (util_thread_count() < 2 || info->reduce_memory_overheads) return;
  // The files on both sides of every match the check may make, each once:
  // per input, the input itself and the files of the kept groups.
  std::vector<std::vector<zorv *>> sides(inputs.size());
  util_parallel_for(inputs.size(), [&](size_t i) {
    if (!is_elf(inputs[i])) return;
    for (asection *sec = inputs[i]->sections; sec != nullptr; sec = sec->next) {
      if (!may_match_kept_group(sec)) continue;
      if (sides[i].empty()) sides[i].push_back(inputs[i]);
      if (sides[i].back() != sec->kept_section->owner)
        sides[i].push_back(sec->kept_section->owner);
    }
  });
  std::vector<zorv *> files;
  for (const std::vector<zorv *> &side : sides)
    for (zorv *file : side)
      if (file != nullptr && is_elf(file) && elf_tdata(file)->symbol_cache == nullptr)
        files.push_back(file);
  // Each buffer is made alone: the order they are made in does not matter.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<elf_symbuf_head *> made(files.size(), nullptr);
  util_parallel_for(files.size(), [&](size_t i) { made[i] = symbol_buffer_ahead(files[i]); });
  for (size_t i = 0; i < files.size(); ++i)
    elf_tdata(files[i])->symbol_cache = made[i];
}

// ---------------------------------------------------------------------------
// Symbol matching

bool zorv_elf_match_symbols_in_sections(asection *sec1, asection *sec2, zorv_link_info *info) {
  zorv *file1 = sec1->owner;
  zorv *file2 = sec2->owner;
  if (!is_elf(file1) || !is_elf(file2)) return false;
  elf_section_data *d1 = elf_section_data_of(sec1);
  elf_section_data *d2 = elf_section_data_of(sec2);
  if (d1 == nullptr || d2 == nullptr || d1->this_hdr.sh_type != d2->this_hdr.sh_type) return false;
  uint32_t shndx1 = d1->this_idx;
  uint32_t shndx2 = d2->this_idx;
  if (shndx1 == 0 || shndx2 == 0) return false;
  elf_object_data *t1 = elf_tdata(file1);
  elf_object_data *t2 = elf_tdata(file2);
  const elf_backend_data *bed1 = get_elf_backend_data(file1);
  const elf_backend_data *bed2 = get_elf_backend_data(file2);
  size_t symcount1 = size_t(t1->symtab_hdr.sh_size / bed1->s->sizeof_sym);
  size_t symcount2 = size_t(t2->symtab_hdr.sh_size / bed2->s->sizeof_sym);
  if (symcount1 == 0 || symcount2 == 0) return false;

  bool ignore_section_symbols =
      !((sec1->flags & SEC_DEBUGGING) != 0 &&
        ((d1->this_hdr.sh_flags ^ d2->this_hdr.sh_flags) & SHF_GROUP) == 0);

  Elf_Internal_Sym *isym1 = nullptr;
  Elf_Internal_Sym *isym2 = nullptr;
  bool keep_buffers = info != nullptr && !info->reduce_memory_overheads;
  auto *buf1 = static_cast<elf_symbuf_head *>(t1->symbol_cache);
  auto *buf2 = static_cast<elf_symbuf_head *>(t2->symbol_cache);
  bool result = false;
  std::vector<symbol_name_pair> side1, side2;

  // A buffer is made without a full copy of the symbols; should memory run
  // out, the symbols are read whole below.
  if (buf1 == nullptr) {
    if (keep_buffers) {
      bool unreadable = false;
      buf1 = make_symbol_buffer(file1, symcount1, false, &unreadable);
      if (unreadable) goto done;
      t1->symbol_cache = buf1;
    } else {
      isym1 = read_symbols(file1, symcount1);
      if (isym1 == nullptr) goto done;
    }
  }
  // Both sections may be of the same file, whose buffer was just made.
  if (buf2 == nullptr) buf2 = static_cast<elf_symbuf_head *>(t2->symbol_cache);
  if (buf2 == nullptr) {
    if (keep_buffers && buf1 != nullptr) {
      bool unreadable = false;
      buf2 = make_symbol_buffer(file2, symcount2, false, &unreadable);
      if (unreadable) goto done;
      t2->symbol_cache = buf2;
    } else {
      isym2 = read_symbols(file2, symcount2);
      if (isym2 == nullptr) goto done;
    }
  }

  if (buf1 != nullptr && buf2 != nullptr) {
    const elf_symbuf_head *h1 = find_symbuf_head(buf1, shndx1);
    const elf_symbuf_head *h2 = find_symbuf_head(buf2, shndx2);
    if (h1 == nullptr || h2 == nullptr) goto done;
    size_t n1 = count_in_buffer(h1, ignore_section_symbols);
    size_t n2 = count_in_buffer(h2, ignore_section_symbols);
    if (n1 != n2 || n1 == 0) goto done;
    if (!collect_from_buffer(file1, h1, ignore_section_symbols, side1) ||
        !collect_from_buffer(file2, h2, ignore_section_symbols, side2))
      goto done;
  } else {
    if (isym1 == nullptr) {
      isym1 = read_all_symbols(file1, &symcount1);
      if (isym1 == nullptr) goto done;
    }
    if (isym2 == nullptr) {
      isym2 = read_all_symbols(file2, &symcount2);
      if (isym2 == nullptr) goto done;
    }
    if (!collect_from_symbols(file1, isym1, symcount1, shndx1, ignore_section_symbols, side1) ||
        !collect_from_symbols(file2, isym2, symcount2, shndx2, ignore_section_symbols, side2))
      goto done;
    if (side1.size() != side2.size() || side1.empty()) goto done;
  }
  result = pairs_match(side1, side2);

done:
  free(isym1);
  free(isym2);
  return result;
}

// ---------------------------------------------------------------------------
// Duplicate sections

bool _zorv_elf_section_already_linked(zorv *file, asection *sec, zorv_link_info *info) {
  (void)file;
  if (sec->output_section == zorv_abs_section_ptr) return false;
  if ((sec->flags & SEC_LINK_ONCE) == 0) return false;
  elf_section_data *esd = elf_section_data_of(sec);
  if (esd != nullptr && esd->sec_group != nullptr) return false;

  const char *key = already_linked_key(sec);
  zorv_already_linked_entry *entry = zorv_already_linked_table_lookup(key);
  if (entry == nullptr) {
    info->callbacks->error_printf(elf_msg::already_linked_table_failed);
    return false;
  }

  bool is_group = (sec->flags & SEC_GROUP) != 0;
  for (zorv_already_linked *l = entry->sections; l != nullptr; l = l->next) {
    asection *listed = l->section;
    bool listed_group = (listed->flags & SEC_GROUP) != 0;
    bool match = (is_group == listed_group && (is_group || strcmp(listed->name, sec->name) == 0)) ||
                 _zorv_elf_is_plugin_file(listed->owner) || _zorv_elf_is_plugin_file(sec->owner);
    if (!match) continue;
    if (!_zorv_handle_already_linked(sec, l, info)) return false;
    if (is_group) discard_group_members(sec, l->section);
    return true;
  }

  // A one-member group and a link-once section that define the same
  // symbols stand for each other.
  if (is_group) {
    asection *first = esd != nullptr ? esd->next_in_group : nullptr;
    if (first != nullptr && elf_section_data_of(first)->next_in_group == first) {
      for (zorv_already_linked *l = entry->sections; l != nullptr; l = l->next) {
        if ((l->section->flags & SEC_GROUP) != 0) continue;
        if (!zorv_elf_match_symbols_in_sections(l->section, first, info)) continue;
        first->output_section = zorv_abs_section_ptr;
        first->kept_section = l->section;
        sec->output_section = zorv_abs_section_ptr;
        break;
      }
    }
  } else {
    for (zorv_already_linked *l = entry->sections; l != nullptr; l = l->next) {
      if ((l->section->flags & SEC_GROUP) == 0) continue;
      asection *member = elf_section_data_of(l->section)->next_in_group;
      if (member == nullptr || elf_section_data_of(member)->next_in_group != member) continue;
      if (!zorv_elf_match_symbols_in_sections(member, sec, info)) continue;
      sec->output_section = zorv_abs_section_ptr;
      sec->kept_section = member;
      break;
    }
  }

  // The read-only part of a link-once function goes with the code part it
  // came with.
  if (!is_group && starts_with(sec->name, ".gnu.linkonce.r.")) {
    for (zorv_already_linked *l = entry->sections; l != nullptr; l = l->next) {
      if ((l->section->flags & SEC_GROUP) != 0 ||
          !starts_with(l->section->name, ".gnu.linkonce.t."))
        continue;
      if (l->section->owner != sec->owner) sec->output_section = zorv_abs_section_ptr;
      break;
    }
  }

  if (!zorv_already_linked_table_insert(entry, sec)) {
    info->callbacks->error_printf(elf_msg::already_linked_table_failed);
    return false;
  }
  return sec->output_section == zorv_abs_section_ptr;
}

asection *_zorv_elf_check_kept_section(asection *sec, zorv_link_info *info) {
  asection *kept = sec->kept_section;
  if (kept == nullptr) return nullptr;
  if ((kept->flags & SEC_GROUP) != 0) {
    asection *first = elf_section_data_of(kept)->next_in_group;
    asection *found = nullptr;
    for (asection *s = first; s != nullptr;) {
      if (zorv_elf_match_symbols_in_sections(s, sec, info)) {
        found = s;
        break;
      }
      s = elf_section_data_of(s)->next_in_group;
      if (s == first) break;
    }
    kept = found;
    if (kept == nullptr) {
      sec->kept_section = nullptr;
      return nullptr;
    }
  }
  // Relaxation may shrink either copy later; what must agree is what the
  // compiler made.
  zorv_size_type size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  zorv_size_type kept_size = kept->rawsize != 0 ? kept->rawsize : kept->size;
  if (size != kept_size) {
    sec->kept_section = nullptr;
    return nullptr;
  }
  // A kept copy may itself have been replaced; follow to the end, with a
  // bound so that a corrupt chain cannot loop.
  for (unsigned steps = 0; kept->kept_section != nullptr && kept->kept_section != kept; ++steps) {
    if (steps > 1000000) break;
    kept = kept->kept_section;
  }
  sec->kept_section = kept;
  return kept;
}

bool _zorv_elf_reloc_symbol_deleted(zorv_vma offset, void *cursor_ptr) {
  auto *rcookie = static_cast<elf_reloc_cursor *>(cursor_ptr);
  if (rcookie->bad_symtab) rcookie->rel = rcookie->rels;

  for (; rcookie->rel < rcookie->relend; rcookie->rel++) {
    if (rcookie->rel->r_offset != offset) {
      if (rcookie->rel->r_offset > offset && !rcookie->bad_symtab) return false;
      continue;
    }
    uint64_t r_symndx = rcookie->rel->r_info >> rcookie->r_sym_shift;
    if (r_symndx == 0) return true;

    if (r_symndx >= rcookie->locsymcount ||
        ELF_ST_BIND(rcookie->locsyms[r_symndx].st_info) != STB_LOCAL) {
      uint64_t slot = r_symndx - rcookie->extsymoff;
      if (rcookie->sym_hashes == nullptr || r_symndx < rcookie->extsymoff) return false;
      elf_link_hash_entry *h = rcookie->sym_hashes[slot];
      if (h == nullptr) return false;
      h = elf_follow_link(h);
      if (h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak) {
        asection *hsec = h->root.u.def.section;
        if (hsec->owner != rcookie->file || hsec->kept_section != nullptr ||
            discarded_section(hsec))
          return true;
      }
      return false;
    }

    // A local symbol: its section decides.
    uint32_t shndx = rcookie->locsyms[r_symndx].st_shndx;
    asection *isec = zorv_elf_index_to_section(rcookie->file, shndx);
    if (isec != nullptr && (isec->kept_section != nullptr || discarded_section(isec))) return true;
    return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The discard pass
//
// It runs after allocation and before link orders exist, when the input
// sections of an output section are chained through map_head.s.

int zorv_elf_discard_info(zorv *output, zorv_link_info *info) {
  if (info->traditional_format || !is_elf_hash_table(info->hash)) return 0;
  elf_link_hash_table *htab = elf_hash_table(info);
  int changed = 0;

  if (asection *o = zorv_get_section_by_name(output, ".stab"); o != nullptr) {
    for (asection *i = o->map_head.s; i != nullptr; i = i->map_head.s) {
      if (i->size == 0 || i->reloc_count == 0 || i->sec_info_type != SEC_INFO_TYPE_STABS ||
          !is_elf(i->owner))
        continue;
      void *stab_info = elf_section_data_of(i)->sec_info;
      if (stab_info == nullptr) continue;
      elf_reloc_cursor cursor;
      if (!_zorv_elf_init_reloc_cursor_for_section(&cursor, info, i, false)) return -1;
      if (_zorv_discard_section_stabs(i->owner, i, stab_info, _zorv_elf_reloc_symbol_deleted,
                                      &cursor))
        changed = 1;
      _zorv_elf_fini_reloc_cursor_for_section(&cursor, i);
    }
  }

  constexpr unsigned compact_eh_hdr = 2;
  if (info->eh_frame_hdr_type != compact_eh_hdr) {
    if (asection *o = zorv_get_section_by_name(output, ".eh_frame"); o != nullptr) {
      bool eh_changed = false;
      std::vector<asection *> pieces;
      for (asection *i = o->map_head.s; i != nullptr; i = i->map_head.s)
        if (is_elf(i->owner)) pieces.push_back(i);
      // The pieces' files' local symbols are read by the pool ahead of the walk.
      // The pool also finds the pieces with local symbols of their own to move.
      elf_local_syms_ahead ahead(pieces, true);
      for (size_t k = 0; k < pieces.size(); ++k) {
        asection *i = pieces[k];
        if (i->size == 0) continue;
        elf_reloc_cursor cursor;
        std::vector<uint32_t> section_locals;
        bool known = false;
        Elf_Internal_Sym *syms = ahead.take(k, &section_locals, &known);
        if (!_zorv_elf_init_reloc_cursor_for_section(&cursor, info, i, false, syms)) return -1;
        if (known) cursor.section_locals = &section_locals;
        _zorv_elf_scan_eh_frame(i->owner, info, i, &cursor);
        if (_zorv_elf_edit_eh_frame(i->owner, info, i, _zorv_elf_reloc_symbol_deleted, &cursor)) {
          eh_changed = true;
          if (i->size != i->rawsize) changed = 1;
        }
        _zorv_elf_fini_reloc_cursor_for_section(&cursor, i);
      }

      // Every piece but the last ends on the output section's alignment, so
      // the next one's CIE pointer stays valid; a trailing 4-byte terminator
      // is left as it is.
      zorv_size_type align = zorv_size_type(1) << o->alignment_power;
      size_t k = pieces.size();
      while (k > 0) {
        asection *i = pieces[k - 1];
        if (i->size == 0) {
          i->flags |= SEC_EXCLUDE;
          --k;
        } else if (i->size <= 4) {
          --k;
        } else {
          break;
        }
      }
      for (size_t j = 0; j + 1 < k; ++j) {
        asection *i = pieces[j];
        if (i->size == 0) continue;
        ZORV_ASSERT(i->size != 4);
        zorv_size_type rounded = (i->size + align - 1) & ~(align - 1);
        if (rounded != i->size) {
          i->size = rounded;
          changed = 1;
          eh_changed = true;
        }
      }
      if (eh_changed) elf_link_hash_traverse(htab, eh_frame_adjust_global_symbol, nullptr);
    }
  }

  if (asection *o = zorv_get_section_by_name(output, ".sframe"); o != nullptr) {
    for (asection *i = o->map_head.s; i != nullptr; i = i->map_head.s) {
      if (i->size == 0 || !is_elf(i->owner)) continue;
      elf_reloc_cursor cursor;
      if (!_zorv_elf_init_reloc_cursor_for_section(&cursor, info, i, false)) return -1;
      if (_zorv_elf_sframe_read_input(i->owner, info, i, &cursor) &&
          _zorv_elf_sframe_mark_discarded(i, _zorv_elf_reloc_symbol_deleted, &cursor) &&
          i->size != i->rawsize)
        changed = 1;
      _zorv_elf_fini_reloc_cursor_for_section(&cursor, i);
    }
    if (!_zorv_elf_sframe_note_output_section(output, info)) return -1;
  }

  for (zorv *input = info->input_zorvs; input != nullptr; input = input->link.next) {
    if (!is_elf(input) || input->sections == nullptr ||
        input->sections->sec_info_type == SEC_INFO_TYPE_JUST_SYMS)
      continue;
    const elf_backend_data *bed = get_elf_backend_data(input);
    if (bed->discard_info == nullptr) continue;
    elf_reloc_cursor cursor;
    if (!_zorv_elf_init_reloc_cursor(&cursor, info, input, false)) return -1;
    if (bed->discard_info(input, &cursor, info)) changed = 1;
    _zorv_elf_fini_reloc_cursor(&cursor, input);
  }

  if (info->eh_frame_hdr_type == compact_eh_hdr) _zorv_elf_finish_eh_frame_entries(info);
  if (_zorv_elf_size_eh_frame_hdr(info)) changed = 1;
  return changed;
}

// ---------------------------------------------------------------------------
// Input section flags

namespace {

struct section_flag_row {
  const char *name;
  uint64_t value;
};

constexpr section_flag_row elf_flags_to_names[] = {
    {"SHF_WRITE", SHF_WRITE},           {"SHF_ALLOC", SHF_ALLOC},
    {"SHF_EXECINSTR", SHF_EXECINSTR},   {"SHF_MERGE", SHF_MERGE},
    {"SHF_STRINGS", SHF_STRINGS},       {"SHF_INFO_LINK", SHF_INFO_LINK},
    {"SHF_LINK_ORDER", SHF_LINK_ORDER}, {"SHF_OS_NONCONFORMING", SHF_OS_NONCONFORMING},
    {"SHF_GROUP", SHF_GROUP},           {"SHF_TLS", SHF_TLS},
    {"SHF_MASKOS", 0x0ff00000},         {"SHF_EXCLUDE", SHF_EXCLUDE},
};

} // namespace

bool zorv_elf_lookup_section_flags(zorv_link_info *info, flag_info *flaginfo, asection *sec) {
  if (!flaginfo->initialised) {
    zorv *output = info->output_zorv;
    const elf_backend_data *bed =
        output != nullptr && zorv_get_flavour(output) == zorv_target_elf_flavour
            ? get_elf_backend_data(output)
            : nullptr;
    uint32_t only_with = 0;
    uint32_t not_with = 0;
    for (section_flag_name *tf = flaginfo->flag_list; tf != nullptr; tf = tf->next) {
      uint64_t value = 0;
      if (bed != nullptr && bed->lookup_section_flag != nullptr)
        value = bed->lookup_section_flag(const_cast<char *>(tf->name));
      if (value == 0) {
        for (const section_flag_row &row : elf_flags_to_names)
          if (strcmp(tf->name, row.name) == 0) {
            value = row.value;
            break;
          }
      }
      if (value == 0) {
        info->callbacks->error_printf(elf_msg::unrecognized_section_flag, tf->name);
        return false;
      }
      if (tf->kind == 0)
        only_with |= uint32_t(value);
      else if (tf->kind == 1)
        not_with |= uint32_t(value);
      tf->valid = true;
    }
    flaginfo->initialised = true;
    flaginfo->only_with_flags |= only_with;
    flaginfo->not_with_flags |= not_with;
  }

  elf_section_data *esd = elf_section_data_of(sec);
  if (esd == nullptr) return false;
  uint64_t flags = esd->this_hdr.sh_flags;
  return (flags & flaginfo->only_with_flags) == flaginfo->only_with_flags &&
         (flags & flaginfo->not_with_flags) == 0;
}
