// Finishing the relocations of an ELF output.
//
// Output relocations against global symbols are written before the symbols
// have their .symtab indexes, so each leaves its symbol's hash entry in the
// section's `hashes` array; once .symtab is written the indexes are filled
// in here and the section's relocations are sorted by offset. Consumers
// (the loader, debuggers, the next link) expect relocations in address
// order, and the input order is almost sorted already: sections come in
// address order and each section's relocations mostly do too. So the sort
// is an insertion sort that moves whole runs of out-of-place entries at
// once, in place, and keeps entries with equal offsets in their order.
//
// Dynamic relocations are sorted another way: the relative ones first, so
// the loader can apply them in one tight loop (DT_RELACOUNT says how many),
// then the rest grouped by symbol, so that the loader's one-entry lookup
// cache hits on consecutive relocations against one symbol; PLT relocations
// merged into the same section stay last, where DT_JMPREL expects them.
#include "objfile/elflink/elflink-outrel.h"

#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

using reloc_swap_in = void (*)(zorv *, const zorv_byte *, Elf_Internal_Rela *);
using reloc_swap_out = void (*)(zorv *, const Elf_Internal_Rela *, zorv_byte *);
using offset_reader = uint64_t (*)(const zorv_byte *);

// The scratch buffer through which runs of relocations move.
constexpr size_t sort_buffer_size = 96 * 1024;

// The largest external relocation: an ELF64 RELA entry.
constexpr size_t max_external_reloc = 24;

// Puts `run` bytes at `p` in front of the `before` bytes that precede them,
// copying the shorter of the two through `buf`.
void move_run(zorv_byte *loc, zorv_byte *p, size_t run, zorv_byte *buf) {
  size_t before = size_t(p - loc);
  if (run <= before) {
    memcpy(buf, p, run);
    memmove(loc + run, loc, before);
    memcpy(loc, buf, run);
  } else {
    memcpy(buf, loc, before);
    memmove(loc, p, run);
    memcpy(loc + run, buf, before);
  }
}

// Sorts `count` entries of `elt` bytes at `base` by their offsets, stably.
bool sort_relocs_by_offset(zorv_byte *base, size_t count, size_t elt, offset_reader offset_of) {
  zorv_byte *end = base + count * elt;

  // The smallest entry (the first of equals) goes to the front: the inner
  // walk below then needs no test for the start.
  zorv_byte *low = base;
  uint64_t low_offset = offset_of(base);
  for (zorv_byte *q = base + elt; q < end; q += elt) {
    uint64_t o = offset_of(q);
    if (o < low_offset) {
      low = q;
      low_offset = o;
    }
  }
  if (low != base) {
    zorv_byte tmp[max_external_reloc];
    memcpy(tmp, low, elt);
    memmove(base + elt, base, size_t(low - base));
    memcpy(base, tmp, elt);
  }

  zorv_byte *buf = nullptr;
  zorv_byte *p = base + 2 * elt;
  while (p < end) {
    uint64_t r = offset_of(p);
    zorv_byte *loc = p - elt;
    while (r < offset_of(loc))
      loc -= elt;
    loc += elt;
    if (loc == p) {
      p += elt;
      continue;
    }

    // Entries after p that go to the same place come along in one move.
    uint64_t loc_offset = offset_of(loc);
    size_t run = elt;
    uint64_t last = r;
    while (p + run < end) {
      bool fits = size_t(p - loc) <= sort_buffer_size || run + elt <= sort_buffer_size;
      if (!fits) break;
      uint64_t next = offset_of(p + run);
      if (next >= loc_offset || next < last) break;
      last = next;
      run += elt;
    }
    if (buf == nullptr) {
      buf = static_cast<zorv_byte *>(zorv_malloc(sort_buffer_size));
      if (buf == nullptr) return false;
    }
    move_run(loc, p, run, buf);
    p += run;
  }
  free(buf);
  return true;
}

bool is_elf64(const zorv *output) {
  return get_elf_backend_data(output)->s->arch_size == 64;
}

} // namespace

uint64_t elf_reloc_offset_32_little(const zorv_byte *ext) {
  return zorv_get_le32(ext);
}
uint64_t elf_reloc_offset_32_big(const zorv_byte *ext) {
  return zorv_get_be32(ext);
}
uint64_t elf_reloc_offset_64_little(const zorv_byte *ext) {
  return zorv_get_le64(ext);
}
uint64_t elf_reloc_offset_64_big(const zorv_byte *ext) {
  return zorv_get_be64(ext);
}

bool elf_link_adjust_relocs(zorv *output, asection *sec, elf_section_reloc_data *reldata, bool sort,
                            zorv_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  const elf_class_info *s = bed->s;
  Elf_Internal_Shdr *hdr = reldata->hdr;

  reloc_swap_in swap_in;
  reloc_swap_out swap_out;
  if (hdr->sh_entsize == s->sizeof_rel) {
    swap_in = s->swap_reloc_in;
    swap_out = s->swap_reloc_out;
  } else if (hdr->sh_entsize == s->sizeof_rela) {
    swap_in = s->swap_reloca_in;
    swap_out = s->swap_reloca_out;
  } else {
    ZORV_FAIL();
  }
  unsigned int per_ext = s->int_rels_per_ext_rel;
  if (per_ext >= 4) ZORV_FAIL();
  bool elf64 = s->arch_size == 64;
  unsigned int shift = elf64 ? 32 : 8;
  uint64_t type_mask = elf64 ? 0xffffffff : 0xff;

  size_t entsize = size_t(hdr->sh_entsize);
  size_t count = reldata->count;
  // The final link sized the contents for `count` entries.
  if (hdr->contents == nullptr || count > hdr->sh_size / entsize) {
    ZORV_ASSERT_FAIL();
    count = hdr->contents == nullptr ? 0 : size_t(hdr->sh_size / entsize);
  }

  zorv_byte *erela = hdr->contents;
  if (reldata->hashes != nullptr) {
    for (size_t i = 0; i < count; ++i, erela += entsize) {
      elf_link_hash_entry *h = reldata->hashes[i];
      if (h == nullptr) continue;
      if (h->symtab_index == elf_symtab_index_output_reloc && info->gc_sections &&
          !info->gc_keep_exported) {
        _zorv_error_handler(elf_msg::reloc_to_gc_removed, output, sec, h->root.root.string);
        _zorv_error_handler(elf_msg::try_gc_keep_exported, output, sec);
        zorv_set_error(zorv_error_invalid_operation);
        return false;
      }
      ZORV_ASSERT(h->symtab_index >= 0);

      Elf_Internal_Rela irela[4] = {};
      swap_in(output, erela, irela);
      for (unsigned int j = 0; j < per_ext; ++j)
        irela[j].r_info = uint64_t(h->symtab_index) << shift | (irela[j].r_info & type_mask);
      swap_out(output, irela, erela);
    }
  }

  if (bed->relocs_adjusted_hook != nullptr) bed->relocs_adjusted_hook(sec, reldata);

  if (sort && count != 0) {
    offset_reader offset_of;
    zorv_endian order = output->target->header_byteorder;
    if (order == ZORV_ENDIAN_LITTLE)
      offset_of = elf64 ? elf_reloc_offset_64_little : elf_reloc_offset_32_little;
    else if (order == ZORV_ENDIAN_BIG)
      offset_of = elf64 ? elf_reloc_offset_64_big : elf_reloc_offset_32_big;
    else
      ZORV_FAIL();
    if (entsize > max_external_reloc) ZORV_FAIL();
    if (!sort_relocs_by_offset(hdr->contents, count, entsize, offset_of)) return false;

    // The pointers no longer line up with the entries.
    free(reldata->hashes);
    reldata->hashes = nullptr;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Dynamic relocations

int elf_dynamic_reloc_compare_symbol(const void *a, const void *b) {
  auto *x = static_cast<const elf_dynamic_reloc_sort_entry *>(a);
  auto *y = static_cast<const elf_dynamic_reloc_sort_entry *>(b);
  bool xr = x->type == reloc_class_relative;
  bool yr = y->type == reloc_class_relative;
  if (xr != yr) return xr ? -1 : 1;
  uint64_t xs = x->rela[0].r_info & x->sym_mask;
  uint64_t ys = y->rela[0].r_info & y->sym_mask;
  if (xs != ys) return xs < ys ? -1 : 1;
  if (x->rela[0].r_offset != y->rela[0].r_offset)
    return x->rela[0].r_offset < y->rela[0].r_offset ? -1 : 1;
  return 0;
}

int elf_dynamic_reloc_compare_class(const void *a, const void *b) {
  auto *x = static_cast<const elf_dynamic_reloc_sort_entry *>(a);
  auto *y = static_cast<const elf_dynamic_reloc_sort_entry *>(b);
  if (x->type != y->type) return x->type < y->type ? -1 : 1;
  // sym_mask holds the offset of the first relocation of the symbol's group.
  if (x->sym_mask != y->sym_mask) return x->sym_mask < y->sym_mask ? -1 : 1;
  if (x->rela[0].r_offset != y->rela[0].r_offset)
    return x->rela[0].r_offset < y->rela[0].r_offset ? -1 : 1;
  return 0;
}

namespace {

enum class reloc_kind { none, rel, rela };

// The input sections gathered into an output section, in link-order
// sequence.
template <typename F> bool for_each_indirect(asection *sec, F f) {
  for (zorv_link_order *lo = sec->map_head.link_order; lo != nullptr; lo = lo->next)
    if (lo->type == zorv_link_order_indirect && !f(lo)) return false;
  return true;
}

// Which of .rela.dyn and .rel.dyn holds the dynamic relocations when both
// have contents, from the sizes of their inputs.
reloc_kind vote_by_input_sizes(zorv *output, asection *rela_dyn, asection *rel_dyn) {
  const elf_class_info *s = get_elf_backend_data(output)->s;
  reloc_kind vote = reloc_kind::none;
  bool failed = false;
  for (asection *sec : {rela_dyn, rel_dyn}) {
    for_each_indirect(sec, [&](zorv_link_order *lo) {
      zorv_size_type size = lo->u.indirect.section->size;
      bool by_rela = size % s->sizeof_rela == 0;
      bool by_rel = size % s->sizeof_rel == 0;
      if (by_rela && by_rel) return true;
      if (!by_rela && !by_rel) {
        _zorv_error_handler(elf_msg::sort_relocs_unknown_size, output);
        failed = true;
        return false;
      }
      reloc_kind v = by_rela ? reloc_kind::rela : reloc_kind::rel;
      if (vote != reloc_kind::none && vote != v) {
        _zorv_error_handler(elf_msg::sort_relocs_mixed_size, output);
        failed = true;
        return false;
      }
      vote = v;
      return true;
    });
    if (failed) {
      zorv_set_error(zorv_error_invalid_operation);
      return reloc_kind::none;
    }
  }
  return vote == reloc_kind::none ? reloc_kind::rela : vote;
}

// Moves the link order of `input` to the end of `sec`'s list.
void move_link_order_last(asection *sec, asection *input) {
  zorv_link_order **pp = &sec->map_head.link_order;
  zorv_link_order *found = nullptr;
  zorv_link_order *last = nullptr;
  for (zorv_link_order *lo = *pp; lo != nullptr;) {
    if (found == nullptr && lo->type == zorv_link_order_indirect &&
        lo->u.indirect.section == input) {
      found = lo;
      *pp = lo->next;
      lo = lo->next;
      continue;
    }
    last = lo;
    pp = &lo->next;
    lo = lo->next;
  }
  if (found == nullptr) return;
  found->next = nullptr;
  if (last == nullptr)
    sec->map_head.link_order = found;
  else
    last->next = found;
  sec->map_tail.link_order = found;
}

} // namespace

size_t elf_link_sort_dynamic_relocs(zorv *output, zorv_link_info *info, asection **psec) {
  if (!is_elf_hash_table(info->hash)) return 0;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  const elf_class_info *s = bed->s;

  asection *rela_dyn = zorv_get_section_by_name(output, ".rela.dyn");
  asection *rel_dyn = zorv_get_section_by_name(output, ".rel.dyn");
  bool have_rela = rela_dyn != nullptr && rela_dyn->size != 0;
  bool have_rel = rel_dyn != nullptr && rel_dyn->size != 0;
  reloc_kind kind;
  if (have_rela && have_rel) {
    kind = vote_by_input_sizes(output, rela_dyn, rel_dyn);
    if (kind == reloc_kind::none) return 0;
  } else if (have_rela) {
    kind = reloc_kind::rela;
  } else if (have_rel) {
    kind = reloc_kind::rel;
  } else {
    return 0;
  }

  asection *dynamic = kind == reloc_kind::rela ? rela_dyn : rel_dyn;
  size_t ext_size = kind == reloc_kind::rela ? s->sizeof_rela : s->sizeof_rel;
  reloc_swap_in swap_in = kind == reloc_kind::rela ? s->swap_reloca_in : s->swap_reloc_in;
  reloc_swap_out swap_out = kind == reloc_kind::rela ? s->swap_reloca_out : s->swap_reloc_out;

  zorv_size_type total = 0;
  for_each_indirect(dynamic, [&](zorv_link_order *lo) {
    total += lo->u.indirect.section->size;
    return true;
  });
  if (total != dynamic->size) return 0;
  size_t count = size_t(dynamic->size / ext_size);
  if (count == 0) return 0;

  unsigned int per_ext = s->int_rels_per_ext_rel;
  if (per_ext == 0) per_ext = 1;
  size_t elt = offsetof(elf_dynamic_reloc_sort_entry, rela) + per_ext * sizeof(Elf_Internal_Rela);
  elt = (elt + alignof(elf_dynamic_reloc_sort_entry) - 1) &
        ~(alignof(elf_dynamic_reloc_sort_entry) - 1);
  size_t bytes;
  zorv_byte *sort = nullptr;
  if (!__builtin_mul_overflow(count, elt, &bytes))
    sort = static_cast<zorv_byte *>(zorv_zmalloc(bytes));
  if (sort == nullptr) {
    if (info->callbacks != nullptr && info->callbacks->warning_callback != nullptr)
      info->callbacks->warning_callback(info, elf_msg::sort_relocs_no_memory, nullptr, output,
                                        nullptr, 0);
    return 0;
  }
  auto entry = [&](size_t i) {
    return reinterpret_cast<elf_dynamic_reloc_sort_entry *>(sort + i * elt);
  };

  uint64_t sym_mask = is_elf64(output) ? ~uint64_t(0xffffffff) : ~uint64_t(0xff);
  bool ok = for_each_indirect(dynamic, [&](zorv_link_order *lo) {
    asection *isec = lo->u.indirect.section;
    if (isec->size == 0) return true;
    if (isec->contents == nullptr) return false;
    size_t first = size_t(isec->output_offset * zorv_octets_per_byte(output, isec) / ext_size);
    size_t n = size_t(isec->size / ext_size);
    if (first > count || n > count - first) return false;
    for (size_t k = 0; k < n; ++k) {
      elf_dynamic_reloc_sort_entry *e = entry(first + k);
      swap_in(output, isec->contents + k * ext_size, e->rela);
      e->type = bed->reloc_type_class(info, isec, e->rela);
      e->sym_mask = sym_mask;
    }
    return true;
  });
  if (!ok) {
    free(sort);
    return 0;
  }

  qsort(sort, count, elt, elf_dynamic_reloc_compare_symbol);

  size_t relative = 0;
  while (relative < count && entry(relative)->type == reloc_class_relative)
    ++relative;
  // Each relocation of the rest is keyed by the offset of the first one
  // against the same symbol, so a symbol's relocations stay together.
  elf_dynamic_reloc_sort_entry *head = nullptr;
  for (size_t i = relative; i < count; ++i) {
    elf_dynamic_reloc_sort_entry *e = entry(i);
    if (head == nullptr || (e->rela[0].r_info & sym_mask) != (head->rela[0].r_info & sym_mask))
      head = e;
    e->sym_mask = head->rela[0].r_offset;
  }
  if (count > relative)
    qsort(sort + relative * elt, count - relative, elt, elf_dynamic_reloc_compare_class);

  // PLT relocations merged into this section are last; their section moves
  // to the end so that DT_JMPREL finds them there.
  asection *srelplt = htab->srelplt;
  if (srelplt != nullptr && srelplt->output_section == dynamic) {
    size_t plt = 0;
    while (plt < count && entry(count - 1 - plt)->type == reloc_class_plt)
      ++plt;
    if (plt != 0 && plt * ext_size == srelplt->size) move_link_order_last(dynamic, srelplt);
  }

  size_t written = 0;
  for_each_indirect(dynamic, [&](zorv_link_order *lo) {
    asection *isec = lo->u.indirect.section;
    isec->output_offset = written * ext_size / zorv_octets_per_byte(output, isec);
    size_t n = size_t(isec->size / ext_size);
    for (size_t k = 0; k < n && written < count; ++k, ++written)
      swap_out(output, entry(written)->rela, isec->contents + k * ext_size);
    return true;
  });

  free(sort);
  *psec = dynamic;
  return relative;
}

// ---------------------------------------------------------------------------
// Appending dynamic relocations

namespace {

void append_reloc(zorv *output, asection *sec, const Elf_Internal_Rela *rel, size_t size,
                  reloc_swap_out swap_out) {
  zorv_size_type at = zorv_size_type(sec->reloc_count) * size;
  // The caller sized the section; writing past it would corrupt memory, so
  // an entry that does not fit is reported and dropped.
  if (sec->contents == nullptr || at > sec->size || size > sec->size - at) {
    ZORV_ASSERT_FAIL();
    return;
  }
  swap_out(output, rel, sec->contents + at);
  ++sec->reloc_count;
}

} // namespace

void _zorv_elf_append_rela(zorv *output, asection *sec, const Elf_Internal_Rela *rel) {
  const elf_class_info *s = get_elf_backend_data(output)->s;
  append_reloc(output, sec, rel, s->sizeof_rela, s->swap_reloca_out);
}

void _zorv_elf_append_rel(zorv *output, asection *sec, const Elf_Internal_Rela *rel) {
  const elf_class_info *s = get_elf_backend_data(output)->s;
  append_reloc(output, sec, rel, s->sizeof_rel, s->swap_reloc_out);
}
