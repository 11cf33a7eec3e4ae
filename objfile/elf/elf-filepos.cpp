// File positions of an ELF output that has program headers.
//
// A loader maps each PT_LOAD segment with one call, so a loaded section's
// file offset must equal its address modulo the page size: the segments are
// placed in load-address order, each one's start offset moved forward until
// it is congruent with its address, and its sections follow at the offsets
// their addresses dictate. Sections that take no file room (.bss) only grow
// the segment's memory size. The program headers of the other types (notes,
// TLS, dynamic, relro) then take their offsets from the sections they hold,
// and every section outside the loaded segments goes after them.
#include "objfile/elf/elf-layout.h"
#include "objfile/elf/elf-segments.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/core/section.h"
#include "objfile/elflink/elflink.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Lets unique_ptr own malloc'ed arrays, so that the early error returns of the layout code release
// them.
struct free_deleter {
  void operator()(void *p) const { free(p); }
};

// Null both for a file without ELF data and for one that has no output part; the two layout passes
// turn that into an invalid-operation error.
elf_output_data *output_of(const zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  return tdata != nullptr ? tdata->output_part : nullptr;
}

// The header lives inside the section's ELF data, so a change made through this pointer is seen by
// every later step that looks at the same section.
Elf_Internal_Shdr *header_of(const asection *sec) {
  return &elf_section_data_of(sec)->this_hdr;
}

// The link's own setting wins over the target's default. The result is at least 1, so callers can
// divide by it; 1 means that no congruence is asked for.
uint64_t page_size_for(const zorv *zfile, const zorv_link_info *info) {
  uint64_t size = info != nullptr ? info->maxpagesize : 0;
  if (size == 0) size = get_elf_backend_data(zfile)->max_page_size;
  return size == 0 ? 1 : size;
}

// (to - from) modulo `align`, for any align (1 when it is 0).
uint64_t distance_mod(uint64_t to, uint64_t from, uint64_t align) {
  if (align <= 1) return 0;
  // Both values are reduced first because a wrapped 64-bit difference gives the right remainder
  // just for powers of two. With to = 0x401234, from = 0x40 and align = 0x1000 the result is 0x234
  // - 0x40 = 0x1f4.
  uint64_t t = to % align;
  uint64_t f = from % align;
  // When `from` is further into its block, the distance runs into the next block: to = 0x10, from
  // = 0xff0, align = 0x1000 gives 0x1000 - 0xfe0 = 0x20, and 0xff0 + 0x20 = 0x1010 is congruent
  // with 0x10.
  return t >= f ? t - f : align - (f - t);
}

// Moves a file offset on; false (error "file too big") when the result would
// not fit a file offset.
bool advance(uint64_t *off, uint64_t by) {
  uint64_t result;
  // The limit is the largest signed 64-bit value, since offsets end up in a signed file_ptr. On
  // failure `*off` keeps its old value.
  if (__builtin_add_overflow(*off, by, &result) || result > uint64_t(INT64_MAX)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  *off = result;
  return true;
}

// Places a header at *off (see _zorv_elf_place_section_in_file) and moves
// *off past it; false (error "file too big") when the place or its end would
// not fit a file offset.
bool place(Elf_Internal_Shdr *h, uint64_t *off, bool align, unsigned char log_file_align) {
  // Checked before the cast below, which would otherwise turn a huge offset into a negative one.
  if (*off > uint64_t(INT64_MAX)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  uint64_t end =
      uint64_t(_zorv_elf_place_section_in_file(h, file_ptr(*off), align, log_file_align));
  uint64_t start = uint64_t(h->sh_offset);
  // Alignment can move the start and the size can wrap the end, so both are tested after
  // placement. `*off` is updated last and stays as it was on failure, though the header has
  // already received its offset.
  if (start > uint64_t(INT64_MAX) || end < start || end > uint64_t(INT64_MAX)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  *off = end;
  return true;
}

uint64_t power_of_two(unsigned int power) {
  // A shift by 64 or more is undefined in C++, hence the 0. Callers cope with it: distance_mod
  // treats 0 as 1, and in a maximum it loses to any other alignment.
  return power < 64 ? uint64_t(1) << power : 0;
}

bool is_core(const zorv *zfile) {
  return zorv_get_format(zfile) == zorv_core;
}

// Such a section (.tbss) describes memory that each thread gets for itself. It takes up neither
// file room nor addresses in a PT_LOAD, so the layout counts it in PT_TLS alone.
bool is_tls_nobits(const asection *sec) {
  return (sec->flags & SEC_THREAD_LOCAL) != 0 && header_of(sec)->sh_type == SHT_NOBITS;
}

// The name printed for a program header type in layout messages.
void print_segment_type(FILE *stream, uint64_t type) {
  // Indexed directly by the type number, so the order of the names must follow PT_NULL = 0 to
  // PT_TLS = 7. The GNU types are tested before the OS range because they lie inside it;
  // PT_GNU_PROPERTY has no name here and prints as LOOS+474e553.
  static const char *const names[] = {"NULL", "LOAD",  "DYNAMIC", "INTERP",
                                      "NOTE", "SHLIB", "PHDR",    "TLS"};
  if (type < sizeof names / sizeof names[0])
    fputs(names[type], stream);
  else if (type == PT_GNU_EH_FRAME)
    fputs("EH_FRAME", stream);
  else if (type == PT_GNU_STACK)
    fputs("STACK", stream);
  else if (type == PT_GNU_RELRO)
    fputs("RELRO", stream);
  else if (type == PT_GNU_SFRAME)
    fputs("SFRAME", stream);
  else if (type >= PT_LOPROC && type <= PT_HIPROC)
    fprintf(stream, "LOPROC+%7.7" PRIx64, type - PT_LOPROC);
  else if (type >= PT_LOOS && type <= PT_HIOS)
    fprintf(stream, "LOOS+%7.7" PRIx64, type - PT_LOOS);
  else
    fprintf(stream, "%8.8" PRIx64, type);
}

// Checks that every section of a PT_LOAD lies inside the segment's file and
// memory ranges; a section that does not is reported with the segment.
void check_load_segment(zorv *zfile, const elf_segment_map_entry *m, const Elf_Internal_Phdr *p) {
  // Sections of overlays share addresses; then only file ranges are tested.
  bool overlays = false;
  // Comparing neighbours is enough because the caller has sorted the sections by address. Empty
  // sections and .tbss may share an address with another section without being an overlay.
  for (unsigned int i = 1; i < m->count && !overlays; ++i) {
    const asection *a = m->sections[i - 1];
    const asection *b = m->sections[i];
    zorv_size_type size_a = is_tls_nobits(a) ? 0 : a->size;
    zorv_size_type size_b = is_tls_nobits(b) ? 0 : b->size;
    if (a->vma == b->vma && size_a != 0 && size_b != 0) overlays = true;
  }
  for (unsigned int i = 0; i < m->count; ++i) {
    asection *sec = m->sections[i];
    const Elf_Internal_Shdr *h = header_of(sec);
    if (is_tls_nobits(sec)) continue;
    // A section that is not allocated has no address to be loaded at and fails whatever its
    // offsets are.
    bool ok = (sec->flags & SEC_ALLOC) != 0;
    if (ok && h->sh_type != SHT_NOBITS) {
      uint64_t offset = uint64_t(h->sh_offset);
      // Written with differences so that no sum can overflow. For p_offset 0x1000 and p_filesz
      // 0x200, a section at 0x1180 passes with size 0x80, as 0x200 - 0x180 = 0x80, and fails with
      // 0x81.
      ok = offset >= p->p_offset && offset - p->p_offset <= p->p_filesz &&
           h->sh_size <= p->p_filesz - (offset - p->p_offset);
    }
    if (ok && !overlays) {
      uint64_t addr = h->sh_addr;
      uint64_t size = h->sh_size;
      ok = addr >= p->p_vaddr && addr - p->p_vaddr <= p->p_memsz &&
           size <= p->p_memsz - (addr - p->p_vaddr);
    }
    if (ok) continue;
    // A mismatch is just reported; the function returns nothing and the layout goes on.
    _zorv_error_handler("%pB: section `%pA' can't be allocated in segment %u", zfile, sec,
                        m->index);
    // Flushing stdout first keeps earlier normal output ahead of the segment listing when both
    // streams go to one place.
    fflush(stdout);
    print_segment_type(stderr, m->p_type);
    fputc(':', stderr);
    for (unsigned int j = 0; j < m->count; ++j)
      fprintf(stderr, " %s", m->sections[j]->name);
    fputc('\n', stderr);
    fflush(stderr);
  }
}

// Gives "__ehdr_start" the address of the file header when the link refers
// to it and the header is loaded.
void define_ehdr_start(zorv *zfile, zorv_link_info *info, const elf_segment_map_entry *header_seg,
                       const Elf_Internal_Phdr *phdrs, unsigned int opb) {
  if (!is_elf_hash_table(info->hash)) return;
  elf_link_hash_entry *h =
      elf_link_hash_lookup(elf_hash_table(info), "__ehdr_start", false, false, true);
  // The symbol is looked up, not created, so a link that does not mention it gains none.
  if (h == nullptr) return;
  h = elf_follow_link(h);
  zorv_link_hash_type t = h->root.type;
  // These are the states without a real definition. A definition supplied by an input file or a
  // script is left alone.
  if (t != zorv_link_hash_new && t != zorv_link_hash_undefined && t != zorv_link_hash_undefweak &&
      t != zorv_link_hash_common)
    return;
  const elf_segment_map_entry *base = header_seg;
  // The symbol is stored relative to a section, so one is needed: the header segment's first
  // section, or the first section of any other filled PT_LOAD in map order.
  if (base->count == 0) {
    base = nullptr;
    for (elf_segment_map_entry *m = output_of(zfile)->segment_map; m != nullptr; m = m->next)
      if (m->p_type == PT_LOAD && m->count != 0) {
        base = m;
        break;
      }
  }
  zorv_vma address = phdrs[header_seg->index].p_vaddr / opb;
  h->root.type = zorv_link_hash_defined;
  if (base != nullptr) {
    // The header lies below its section, so this difference wraps around as unsigned. With the
    // header at 0x400000 and the section at 0x4002a8 the value is -0x2a8, and adding the section
    // address gives 0x400000 again.
    h->root.u.def.value = address - base->sections[0]->vma;
    h->root.u.def.section = base->sections[0];
  } else {
    // No PT_LOAD has a section, so the address itself is stored as an absolute value.
    h->root.u.def.value = address;
    h->root.u.def.section = zorv_abs_section_ptr;
  }
  h->regular_definition = 1;
  h->non_elf = 0;
}

} // namespace

// A qsort comparison over an array of segment pointers. PT_LOAD entries come ahead of the other
// types that get offsets, which the placement loop depends on, since PT_PHDR and others copy
// values from a PT_LOAD already done.
int _zorv_elf_compare_segments(const void *a, const void *b) {
  const elf_segment_map_entry *ma = *static_cast<const elf_segment_map_entry *const *>(a);
  const elf_segment_map_entry *mb = *static_cast<const elf_segment_map_entry *const *>(b);
  if (ma->p_type != mb->p_type) {
    // PT_NULL is the smallest type number but has to go last, so it is handled before the plain
    // numeric comparison.
    if (ma->p_type == PT_NULL) return 1;
    if (mb->p_type == PT_NULL) return -1;
    return ma->p_type < mb->p_type ? -1 : 1;
  }
  // The file header is at offset 0, so the segment containing it must be placed before the others
  // of its type.
  if (ma->has_file_header != mb->has_file_header) return ma->has_file_header ? -1 : 1;
  if (ma->keep_order != mb->keep_order) return ma->keep_order ? -1 : 1;
  // Both entries have the same keep_order here, so testing one is enough. Segments that keep their
  // order skip the addresses and fall through to the index.
  if (ma->p_type == PT_LOAD && !ma->keep_order) {
    // Load addresses; the octet scaling is 1 on every target here, so the
    // byte addresses compare the same way.
    auto load_address = [](const elf_segment_map_entry *m) -> zorv_vma {
      // An explicit physical address overrides the sections' addresses; a segment with neither
      // counts as address 0 and sorts first.
      if (m->paddr_valid) return m->p_paddr;
      if (m->count == 0) return 0;
      zorv *owner = m->sections[0]->owner;
      unsigned int opb = owner != nullptr ? zorv_octets_per_byte(owner, nullptr) : 1;
      return (m->sections[0]->lma + m->vaddr_offset) * (opb == 0 ? 1 : opb);
    };
    zorv_vma la = load_address(ma);
    zorv_vma lb = load_address(mb);
    if (la != lb) return la < lb ? -1 : 1;
  }
  // qsort is not stable, so the map position settles ties and makes the layout reproducible. The
  // indices must therefore be assigned before sorting.
  if (ma->index != mb->index) return ma->index < mb->index ? -1 : 1;
  return 0;
}

bool assign_file_positions_for_load_sections(zorv *zfile, zorv_link_info *info) {
  elf_object_data *tdata = elf_tdata(zfile);
  elf_output_data *out = output_of(zfile);
  if (out == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const elf_class_info *cls = bed->s;
  unsigned int opb = zorv_octets_per_byte(zfile, nullptr);
  if (opb == 0) opb = 1;
  bool dpaged = (zfile->flags & FILE_D_PAGED) != 0;
  bool core = is_core(zfile);
  Elf_Internal_Ehdr *ehdr = &tdata->elf_header;
  uint64_t phsize = cls->sizeof_phdr;

  // Without link information, as when copying, the map is built here. In a link the existing
  // `segment_map` is taken as it is.
  if (info == nullptr && !_zorv_elf_build_segment_map(zfile, nullptr, nullptr)) return false;

  unsigned int alloc = 0;
  // The index is the entry's slot in the program header table and stays in map order, while the
  // sorted array below decides the order in the file.
  for (elf_segment_map_entry *m = out->segment_map; m != nullptr; m = m->next)
    m->index = alloc++;
  // Assumes that the table directly follows the file header; a PT_LOAD that holds the table
  // without the file header changes e_phoff further down.
  ehdr->e_phoff = alloc != 0 ? cls->sizeof_ehdr : 0;
  ehdr->e_phentsize = alloc != 0 ? cls->sizeof_phdr : 0;
  ehdr->e_phnum = alloc;

  uint64_t actual;
  // All ones means that no table size has been reserved yet. Otherwise addresses may already
  // depend on the reserved size, so it is kept even if fewer segments exist: 616 bytes of 56-byte
  // entries reserve 11 slots, while e_phnum may say 9.
  if (out->program_header_size == ~uint64_t(0)) {
    out->program_header_size = alloc * phsize;
    actual = alloc;
  } else {
    if (out->program_header_size % phsize != 0) ZORV_FAIL();
    actual = out->program_header_size / phsize;
    if (actual < alloc) ZORV_FAIL();
  }
  // A file without segments needs no table, and its sections can start right after the file
  // header.
  if (alloc == 0) {
    out->next_file_pos = cls->sizeof_ehdr;
    return true;
  }
  uint64_t table_size = actual * phsize;

  zorv_size_type phdrs_bytes;
  if (__builtin_mul_overflow(actual, sizeof(Elf_Internal_Phdr), &phdrs_bytes)) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  // The zero fill matters: offsets, file sizes and memory sizes are built up by addition in the
  // loop below, starting from 0.
  auto *phdrs = static_cast<Elf_Internal_Phdr *>(zorv_zalloc(zfile, phdrs_bytes));
  std::unique_ptr<elf_segment_map_entry *[], free_deleter> sorted(
      static_cast<elf_segment_map_entry **>(zorv_malloc(alloc * sizeof(elf_segment_map_entry *))));
  if (phdrs == nullptr || sorted == nullptr) return false;
  tdata->program_headers = phdrs;

  // Sections of a segment in address order; segments in placement order.
  {
    unsigned int n = 0;
    for (elf_segment_map_entry *m = out->segment_map; m != nullptr; m = m->next) {
      sorted[n++] = m;
      // The notes of a core keep their order because the first section stands for the whole
      // segment when it is placed.
      if (m->count <= 1 || (core && m->p_type == PT_NOTE)) continue;
      std::unique_ptr<elf_segment_sort_item[], free_deleter> items(
          static_cast<elf_segment_sort_item *>(
              zorv_malloc(zorv_size_type(m->count) * sizeof(elf_segment_sort_item))));
      if (items == nullptr) return false;
      for (unsigned int i = 0; i < m->count; ++i)
        items[i] = {m->sections[i], i};
      // Each item carries the section's old position, which qsort alone would lose for sections
      // that compare equal.
      qsort(items.get(), m->count, sizeof(elf_segment_sort_item),
            _zorv_elf_compare_sections_for_segments);
      for (unsigned int i = 0; i < m->count; ++i)
        m->sections[i] = items[i].section;
    }
    if (alloc > 1)
      qsort(sorted.get(), alloc, sizeof(elf_segment_map_entry *), _zorv_elf_compare_segments);
  }

  // Without demand paging the page size is 1, so just the sections' own alignment constrains the
  // offsets.
  uint64_t maxpagesize = dpaged ? page_size_for(zfile, info) : 1;
  uint64_t off = cls->sizeof_ehdr;

  // The segment that holds the program header table, among the leading
  // PT_LOADs; without one the table follows the file header directly.
  elf_segment_map_entry *header_seg = nullptr;
  // Stopping at the first entry of another type is right because sorting has put the PT_LOADs
  // first.
  for (unsigned int j = 0; j < alloc && sorted[j]->p_type == PT_LOAD; ++j)
    if (sorted[j]->has_program_headers) {
      header_seg = sorted[j];
      break;
    }
  // Room is reserved here when no loaded segment has the table. With a header segment this waits
  // until its turn, so the table is counted once.
  if (header_seg == nullptr && !advance(&off, table_size)) return false;

  for (unsigned int j = 0; j < alloc; ++j) {
    elf_segment_map_entry *m = sorted[j];
    // Visited in placement order but stored by map position, so the table order does not change
    // with the offsets.
    Elf_Internal_Phdr *p = &phdrs[m->index];
    asection *first = m->count != 0 ? m->sections[0] : nullptr;

    p->p_type = m->p_type;
    p->p_flags = m->p_flags;
    p->p_vaddr = (first != nullptr ? first->vma + m->vaddr_offset : m->vaddr_offset) * opb;
    if (m->paddr_valid)
      p->p_paddr = m->p_paddr;
    else
      p->p_paddr = first != nullptr ? (first->lma + m->vaddr_offset) * opb : 0;

    uint64_t candidate = 0; // a p_align the segment may take in the end
    // In a paged file the start offsets are computed with the maximum page size, even when a
    // smaller p_align is to be written; `candidate` remembers the smaller value until the segment
    // is complete.
    if (p->p_type == PT_LOAD && dpaged) {
      if (m->align_valid)
        maxpagesize = m->p_align;
      else if (bed->load_segment_align != 0 && !(info != nullptr && info->maxpagesize_given))
        candidate = bed->load_segment_align;
      p->p_align = maxpagesize;
    } else if (m->align_valid) {
      p->p_align = m->p_align;
    } else {
      // A segment without sections, such as PT_GNU_STACK, gets the file's word alignment. Others
      // start at 0 and are raised to the largest alignment among their sections.
      p->p_align = first == nullptr ? power_of_two(cls->log_file_align) : 0;
    }

    if (m == header_seg && !advance(&off, table_size)) return false;

    bool no_contents = false;
    uint64_t kept_adjust = 0;
    uint64_t align = 0; // what the segment's start offset was aligned to
    if (p->p_type == PT_LOAD && m->count > 0) {
      if (m->align_valid) {
        align = p->p_align;
      } else {
        // The start must suit the most strictly aligned section as well as the page size, so the
        // larger of the two is used.
        unsigned int power = 0;
        for (unsigned int i = 0; i < m->count; ++i)
          if (m->sections[i]->alignment_power > power) power = m->sections[i]->alignment_power;
        align = power_of_two(power);
        if (align < maxpagesize) {
          // An alignment smaller than some section needs cannot be written. With a page size of
          // 0x200000 and a target value of 0x1000, a section aligned to 0x4000 drops the candidate
          // and p_align stays 0x200000.
          if (candidate < align) candidate = 0;
          align = maxpagesize;
        } else {
          candidate = align;
        }
      }
      no_contents = true;
      for (unsigned int i = 0; i < m->count; ++i) {
        asection *sec = m->sections[i];
        Elf_Internal_Shdr *h = header_of(sec);
        // The type has to be settled before any offset is computed, because it decides whether the
        // section consumes file room.
        if ((sec->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) == 0) h->sh_type = SHT_NOBITS;
        if (h->sh_type != SHT_NOBITS) no_contents = false;
      }
      uint64_t modulus;
      if (align == 0 || __builtin_mul_overflow(align, uint64_t(opb), &modulus)) modulus = 1;
      // For p_vaddr 0x401e10, off 0x5a0 and a modulus of 0x1000 this is 0xe10 - 0x5a0 = 0x870, so
      // the segment starts at offset 0xe10.
      uint64_t adjust = distance_mod(p->p_vaddr, off, modulus);
      // Example with a page size of 0x1000: off 0x1200 and address 0x402800 give adjust 0x600,
      // still in file page 1. One more page makes the start 0x2800, which is congruent too.
      if (bed->no_page_alias && j != 0 && dpaged && off % maxpagesize != 0 &&
          off / maxpagesize == (off + adjust) / maxpagesize)
        adjust += maxpagesize; // never share a page with the previous segment's end
      if (!advance(&off, adjust)) return false;
      // Padding for a segment without file contents is needed just to compute its offset. It is
      // remembered here and given back after the segment, so the file does not grow.
      if (no_contents) kept_adjust = adjust;
    } else if (p->p_type == PT_DYNAMIC && m->count >= 2 && strcmp(first->name, ".dynamic") != 0) {
      _zorv_error_handler("%pB: The first section in the PT_DYNAMIC segment is not the .dynamic "
                          "section",
                          zfile);
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    if (p->p_type == PT_NOTE)
      for (unsigned int i = 0; i < m->count; ++i)
        header_of(m->sections[i])->sh_type = SHT_NOTE;

    if (m->has_file_header) {
      if (!m->flags_valid) p->p_flags |= PF_R;
      p->p_filesz = cls->sizeof_ehdr;
      p->p_memsz = cls->sizeof_ehdr;
      if (p->p_type == PT_LOAD) {
        if (m->count > 0) {
          // The addresses are about to be lowered by `off` to reach the file header at offset 0; a
          // smaller address would wrap around.
          if (p->p_vaddr < off || (!m->paddr_valid && p->p_paddr < off)) {
            _zorv_error_handler("%pB: not enough room for program headers, try linking with -N",
                                zfile);
            zorv_set_error(zorv_error_bad_value);
            return false;
          }
          // With off 0x2a8 and the first section at 0x4002a8 the segment then starts at 0x400000,
          // while p_offset stays 0.
          p->p_vaddr -= off;
          if (!m->paddr_valid) p->p_paddr -= off;
        }
      } else if (sorted[0]->has_file_header) {
        const Elf_Internal_Phdr *q = &phdrs[sorted[0]->index];
        p->p_vaddr = q->p_vaddr;
        if (!m->paddr_valid) p->p_paddr = q->p_paddr;
      }
    }

    if (m->has_program_headers) {
      if (!m->flags_valid) p->p_flags |= PF_R;
      p->p_filesz += table_size;
      p->p_memsz += table_size;
      if (!m->has_file_header) {
        if (p->p_type == PT_LOAD) {
          // `off` already includes the alignment padding, so the table ends exactly where the
          // first section starts, not right after the file header. With off 0x1000 and a table of
          // 0x1f8 bytes it starts at 0xe08, and e_phoff has to follow.
          p->p_offset = off - table_size;
          ehdr->e_phoff = p->p_offset;
          if (m->count > 0) {
            uint64_t lower = off - p->p_offset;
            p->p_vaddr -= lower;
            if (!m->paddr_valid) p->p_paddr -= lower;
          }
        } else if (header_seg != nullptr) {
          const Elf_Internal_Phdr *q = &phdrs[header_seg->index];
          uint64_t skip = header_seg->has_file_header ? cls->sizeof_ehdr : 0;
          p->p_vaddr = q->p_vaddr + skip;
          if (!m->paddr_valid) p->p_paddr = q->p_paddr + skip;
          p->p_offset = q->p_offset + skip;
        } else {
          p->p_offset = cls->sizeof_ehdr;
        }
      }
    }

    if (p->p_type == PT_LOAD || (p->p_type == PT_NOTE && core)) {
      if (!m->has_file_header && !m->has_program_headers) {
        p->p_offset = off;
        if (no_contents) {
          // Also modulo the alignment the offset was moved to: a larger
          // section alignment becomes p_align below, and the offset must
          // stay congruent with the address modulo it.
          uint64_t page = maxpagesize;
          if (p->p_align > page) page = p->p_align;
          if (align > page) page = align;
          if (page == 0) page = 1;
          p->p_offset = off % page;
        }
      } else {
        // The padding between the headers and the first section belongs to the segment. Headers
        // ending at 0x238 and a section at 0x2a8 add 0x70, which makes the file size 0x2a8.
        uint64_t gap = off - (p->p_offset + p->p_filesz);
        p->p_memsz += gap;
        if (!no_contents) p->p_filesz += gap;
      }
    }

    for (unsigned int i = 0; i < m->count; ++i) {
      asection *sec = m->sections[i];
      Elf_Internal_Shdr *h = header_of(sec);
      uint64_t a = power_of_two(sec->alignment_power);

      // Selects the sections that occupy addresses in this segment. A .tbss passes for PT_TLS but
      // not for PT_LOAD, where the next section may start at the same address.
      if ((p->p_type == PT_LOAD || p->p_type == PT_TLS) &&
          (h->sh_type != SHT_NOBITS ||
           ((sec->flags & SEC_ALLOC) != 0 &&
            ((sec->flags & SEC_THREAD_LOCAL) == 0 || p->p_type == PT_TLS)))) {
        zorv_vma start = sec->lma * opb;
        // The end of what has been placed so far, in load addresses; the distance to the section's
        // load address is the hole to fill.
        zorv_vma end = p->p_paddr + p->p_memsz;
        uint64_t gap = start - end;
        // A start below the end is an overlap, and an end below p_paddr has wrapped. The load
        // address is then moved to the end and the layout continues with no hole.
        if (gap != 0 && (start < end || end < p->p_paddr)) {
          _zorv_error_handler("%pB: section %pA lma %#lx adjusted to %#lx", zfile, sec,
                              (unsigned long)(start / opb), (unsigned long)(end / opb));
          gap = 0;
          sec->lma = end / opb;
        }
        p->p_memsz += gap;
        if (p->p_type == PT_LOAD) {
          if (h->sh_type != SHT_NOBITS) {
            // File room for the memory-only sections before this one.
            if (p->p_filesz + gap < p->p_memsz) gap = p->p_memsz - p->p_filesz;
            if (!advance(&off, gap)) return false;
            // Real contents follow at this offset, so the padding can no longer be given back.
            kept_adjust = 0;
          } else if (i == 0) {
            if (!advance(&off, gap)) return false;
            kept_adjust += gap;
          }
        }
        if (h->sh_type != SHT_NOBITS) p->p_filesz += gap;
      }

      if (p->p_type == PT_LOAD) {
        sec->filepos = file_ptr(off);
        h->sh_offset = file_ptr(off);
        // A memory-only section receives an offset but consumes nothing, so the next section may
        // have the same one.
        if (h->sh_type != SHT_NOBITS && !advance(&off, h->sh_size)) return false;
      } else if (p->p_type == PT_NOTE && core) {
        // The first section stands for all notes of a core segment; the others are emptied so that
        // they are not placed again. Such notes are not mapped, hence memory size 0.
        if (i == 0) {
          sec->filepos = file_ptr(off);
          h->sh_offset = file_ptr(off);
          p->p_filesz = h->sh_size;
          p->p_memsz = 0;
          p->p_align = 1;
          if (!advance(&off, h->sh_size)) return false;
        } else {
          sec->filepos = 0;
          h->sh_size = 0;
          sec->size = 0;
          sec->flags = 0;
        }
        continue;
      } else if (h->sh_type == SHT_NOBITS && (sec->flags & SEC_THREAD_LOCAL) != 0 &&
                 h->sh_offset == 0) {
        // A .tbss outside every PT_LOAD: keep the section's file position in
        // step with its header, as for every other placed section.
        h->sh_offset = file_ptr(off + distance_mod(h->sh_addr, off, a));
        sec->filepos = h->sh_offset;
      }

      // For PT_TLS with .tdata of 0x10 bytes and .tbss of 0x8, adjacent in address, this gives a
      // file size of 0x10 and a memory size of 0x18.
      if (h->sh_type != SHT_NOBITS) {
        p->p_filesz += h->sh_size;
        if ((sec->flags & SEC_ALLOC) != 0) p->p_memsz += h->sh_size;
      } else if ((sec->flags & SEC_ALLOC) != 0 &&
                 (p->p_type == PT_TLS || (sec->flags & SEC_THREAD_LOCAL) == 0)) {
        p->p_memsz += h->sh_size;
      }

      // Paged PT_LOADs are left out, as their alignment comes from the page size and the candidate
      // chosen above.
      if (!m->align_valid && !(p->p_type == PT_LOAD && dpaged) && p->p_align < a) p->p_align = a;

      // Permissions are gathered from the sections unless the map fixes them, so one writable
      // section makes the whole segment writable.
      if (!m->flags_valid) {
        p->p_flags |= PF_R;
        if ((h->sh_flags & SHF_EXECINSTR) != 0) p->p_flags |= PF_X;
        if ((h->sh_flags & SHF_WRITE) != 0) p->p_flags |= PF_W;
      }
    }

    // Written after placement, which used the larger alignment. With powers of two, an offset
    // congruent modulo 0x200000 is congruent modulo 0x1000 as well.
    if (candidate != 0) p->p_align = candidate;

    // A loader finds the table through memory, so PT_PHDR needs a PT_LOAD around it unless the
    // target allows otherwise. A copy fails here, while a link reports the error through its
    // callback and carries on.
    if (p->p_type == PT_PHDR && header_seg == nullptr &&
        !(bed->allow_non_load_phdr != nullptr && bed->allow_non_load_phdr(zfile, phdrs, alloc))) {
      _zorv_error_handler("%pB: error: PHDR segment not covered by LOAD segment", zfile);
      if (info == nullptr) {
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      if (info->callbacks != nullptr && info->callbacks->info_printf != nullptr)
        info->callbacks->info_printf("%X");
    }

    if (p->p_type == PT_LOAD && !core) check_load_segment(zfile, m, p);

    // Returns the padding of a segment that turned out to have no file contents; it is 0 for the
    // others.
    off -= kept_adjust;
  }

  out->next_file_pos = file_ptr(off);

  if (info != nullptr && header_seg != nullptr && header_seg->has_file_header)
    define_ehdr_start(zfile, info, header_seg, phdrs, opb);
  return true;
}

// Runs after the loaded segments are placed, since it continues from next_file_pos and takes
// segment offsets from the file positions of their sections.
bool assign_file_positions_for_non_load_sections(zorv *zfile, zorv_link_info *info) {
  elf_object_data *tdata = elf_tdata(zfile);
  elf_output_data *out = output_of(zfile);
  if (out == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  unsigned int opb = zorv_octets_per_byte(zfile, nullptr);
  if (opb == 0) opb = 1;
  bool dpaged = (zfile->flags & FILE_D_PAGED) != 0;
  uint64_t maxpagesize = page_size_for(zfile, info);
  unsigned int nsec = tdata->num_sections;
  Elf_Internal_Shdr **headers = tdata->section_headers;

  // A separate debug-information file keeps only the headers of its loaded
  // sections; they are all notes or empty, and their absence from the
  // segments is expected.
  bool debug_info_file = true;
  // Header 0 is the reserved null entry, so the scan starts at 1.
  for (unsigned int i = 1; i < nsec && headers != nullptr; ++i) {
    const Elf_Internal_Shdr *h = headers[i];
    if ((h->sh_flags & SHF_ALLOC) != 0 && h->sh_type != SHT_NOTE && h->sh_type != SHT_NOBITS) {
      debug_info_file = false;
      break;
    }
  }

  uint64_t off = uint64_t(out->next_file_pos);
  for (unsigned int i = 1; i < nsec && headers != nullptr; ++i) {
    Elf_Internal_Shdr *h = headers[i];
    asection *sec = h->owner_section;
    // These sections were placed with a segment or need no bytes. They are skipped after checking
    // that section and header agree on the offset.
    if (sec != nullptr &&
        (sec->filepos != 0 || (h->sh_type == SHT_NOBITS && (sec->flags & SEC_HAS_CONTENTS) == 0))) {
      if (h->sh_offset != sec->filepos) ZORV_FAIL();
    } else if ((h->sh_flags & SHF_ALLOC) != 0) {
      if (h->sh_size != 0 && !debug_info_file)
        _zorv_error_handler("%pB: warning: allocated section `%s' not in segment", zfile,
                            sec != nullptr ? sec->name : "*unknown*");
      uint64_t r;
      if (h->sh_size != 0 && dpaged)
        r = maxpagesize;
      else
        r = h->sh_addralign != 0 ? (h->sh_addralign & -h->sh_addralign) : 1;
      if (!advance(&off, distance_mod(h->sh_addr, off, r)) ||
          !place(h, &off, false, bed->s->log_file_align))
        return false;
    } else if (_zorv_elf_is_deferred_header(zfile, h)) {
      // Such a header gets a marker instead of a position, and `off` does not move, so no room is
      // set aside for it here.
      h->sh_offset = elf_deferred_offset;
    } else if (!place(h, &off, true, bed->s->log_file_align)) {
      return false;
    }
  }
  out->next_file_pos = file_ptr(off);

  Elf_Internal_Phdr *p = tdata->program_headers;
  unsigned int position = 0;
  // The map and the table are walked in step, which works because the first pass stored each entry
  // at its map index.
  for (elf_segment_map_entry *m = out->segment_map; m != nullptr && p != nullptr;
       m = m->next, ++p, ++position) {
    if (p->p_type == PT_GNU_RELRO) {
      zorv_vma start = 0;
      zorv_vma end = 0;
      // A link knows the read-only range itself. A copy takes it from the first section and the
      // recorded extent, which must be valid.
      if (info != nullptr) {
        start = info->relro_start;
        end = info->relro_end;
      } else if (m->count != 0) {
        if (!m->extent_valid)
          _zorv_abort(ZORV_SOURCE_MODULE, __LINE__, "assign_file_positions_for_non_load_sections");
        start = m->sections[0]->vma;
        end = start + m->extent;
      }
      bool found = false;
      if (start < end) {
        Elf_Internal_Phdr *lp = tdata->program_headers;
        for (elf_segment_map_entry *lm = out->segment_map; lm != nullptr; lm = lm->next, ++lp) {
          if (lm->p_type != PT_LOAD || lm->count == 0) continue;
          const asection *last = lm->sections[lm->count - 1];
          // A .tbss at the end has no addresses in the segment, so its size must not make the
          // segment seem to reach into the range.
          zorv_size_type last_size =
              (last->flags & (SEC_THREAD_LOCAL | SEC_LOAD)) == SEC_THREAD_LOCAL ? 0
                                                                                : last->size / opb;
          if (last->vma + last_size <= start || lm->sections[0]->vma >= end) continue;
          for (unsigned int i = 0; i < lm->count; ++i) {
            asection *s = lm->sections[i];
            // The segment starts at the first non-empty section that begins inside the range, not
            // at the range's start.
            if (s->vma < start || s->vma >= end || s->size == 0) continue;
            p->p_vaddr = s->vma * opb;
            p->p_paddr = s->lma * opb;
            p->p_offset = uint64_t(s->filepos);
            p->p_memsz = end * opb - p->p_vaddr;
            // File bytes from here to the end of the PT_LOAD. With a memory size of 0x210 and
            // 0x250 bytes left the file size is 0x210; with 0x100 left it is 0x100.
            uint64_t in_file = lp->p_vaddr + lp->p_filesz - p->p_vaddr;
            p->p_filesz = p->p_memsz < in_file ? p->p_memsz : in_file;
            if (!m->align_valid) p->p_align = 1;
            if (!m->flags_valid) p->p_flags = PF_R;
            found = true;
            break;
          }
          break;
        }
        if (!found && info != nullptr)
          _zorv_error_handler("%pB: warning: unable to allocate any sections to PT_GNU_RELRO "
                              "segment",
                              zfile);
      }
      // Zeroing turns the entry into PT_NULL, which loaders ignore. The slot remains, so e_phnum
      // and the other entries stay valid.
      if (!found) *p = Elf_Internal_Phdr{};
    } else if (p->p_type == PT_GNU_STACK) {
      // This segment has no contents; its memory size carries the requested stack size when one is
      // recorded.
      if (m->extent_valid) p->p_memsz = m->extent;
    } else if (m->count != 0 && p->p_type != PT_LOAD) {
      if (p->p_type == PT_PHDR) {
        // The first pass has already set the place of the table, so the section list is dropped
        // and must not be used to compute it again.
        m->count = 0;
        continue;
      }
      if (p->p_type == PT_NOTE && is_core(zfile)) continue;
      if (m->has_file_header || m->has_program_headers) {
        _zorv_error_handler("%pB: error: non-load segment %d includes file header and/or program "
                            "header",
                            zfile, int(position));
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      p->p_offset = uint64_t(m->sections[0]->filepos);
      const asection *last = nullptr;
      // Searches backwards because trailing .tbss sections have no bytes. With none found, the
      // file size is 0.
      for (unsigned int i = m->count; i-- > 0;)
        if (header_of(m->sections[i])->sh_type != SHT_NOBITS) {
          last = m->sections[i];
          break;
        }
      if (last == nullptr) {
        p->p_filesz = 0;
      } else {
        // Measured from first start to last end, so padding counts: notes at 0x2c4 and 0x2e8, the
        // second 0x20 long, give 0x2e8 + 0x20 - 0x2c4 = 0x44.
        p->p_filesz = uint64_t(last->filepos) + header_of(last)->sh_size - p->p_offset;
        if (p->p_type == PT_NOTE && (last->flags & SEC_ALLOC) != 0) p->p_memsz = p->p_filesz;
      }
    }
  }
  return true;
}

// Works on the finished program headers, so both flags and memory sizes must be set. Each kind is
// reported at most once, and the loop ends when both have been; with error_rwx_segments the first
// hit returns false.
bool _zorv_elf_check_segment_permissions(zorv *zfile, zorv_link_info *info) {
  if (info == nullptr || (info->warn_rwx_segments & 1) != 0) return true;
  elf_object_data *tdata = elf_tdata(zfile);
  const Elf_Internal_Phdr *p = tdata->program_headers;
  if (p == nullptr) return true;
  bool tls_reported = false;
  bool load_reported = false;
  for (unsigned int i = 0; i < tdata->elf_header.e_phnum && !(tls_reported && load_reported);
       ++i, ++p) {
    // A segment without memory maps nothing, so its permissions have no effect.
    if (p->p_memsz == 0) continue;
    if (!tls_reported && p->p_type == PT_TLS && (p->p_flags & PF_X) != 0) {
      if (info->error_rwx_segments) {
        _zorv_error_handler("error: %pB has a TLS segment with execute permission", zfile);
        return false;
      }
      _zorv_error_handler("warning: %pB has a TLS segment with execute permission", zfile);
      tls_reported = true;
    } else if (!load_reported && p->p_type == PT_LOAD &&
               (p->p_flags & (PF_R | PF_W | PF_X)) == (PF_R | PF_W | PF_X)) {
      if (info->error_rwx_segments) {
        _zorv_error_handler("error: %pB has a LOAD segment with RWX permissions", zfile);
        return false;
      }
      _zorv_error_handler("warning: %pB has a LOAD segment with RWX permissions", zfile);
      load_reported = true;
    }
  }
  return true;
}
