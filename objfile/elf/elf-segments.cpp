// The segment map of an ELF output: which program headers the file gets and
// which sections each covers.
//
// The standard map puts the allocated sections, in load-address order, into
// as few PT_LOAD segments as the loader allows: a new segment starts where
// the distance between load and run address changes, where sections overlap
// or a whole page would be skipped, where loaded sections follow unloaded
// ones and, in a demand-paged file, where write permission (or, with
// separate code, execute permission) begins. The other headers describe
// pieces the loader or the C library looks for: the interpreter, the dynamic
// section, notes, the TLS template, the stack, the read-only-after-relocation
// range. A script's PHDRS command replaces all of this by its own list.
#include "objfile/elf/elf-segments.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/core/section.h"
#include "objfile/core/targets.h"
#include "objfile/elflink/elflink.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The scratch arrays come from zorv_zmalloc, so they are released with free() and not delete[]. No
// element destructor runs, which limits heap_array to plain records.
struct free_deleter {
  void operator()(void *p) const { free(p); }
};
template <typename T> using heap_array = std::unique_ptr<T[], free_deleter>;

// A zeroed heap array of `count` records; NULL (memory exhausted) on failure
// or when the size overflows.
template <typename T> heap_array<T> make_heap_array(size_t count) {
  size_t bytes;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes)) {
    zorv_set_error(zorv_error_no_memory);
    return nullptr;
  }
  // A request for zero records still asks for one byte, so that null keeps the single meaning of
  // failure for callers.
  return heap_array<T>(static_cast<T *>(zorv_zmalloc(bytes == 0 ? 1 : bytes)));
}

// Null when the file has no ELF data or no output part. The public functions test for this;
// make_standard_map relies on its caller having done so.
elf_output_data *output_of(const zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  return tdata != nullptr ? tdata->output_part : nullptr;
}

// A section without ELF data reports type 0, which never equals SHT_NOTE.
uint64_t section_sh_type(const asection *sec) {
  elf_section_data *d = elf_section_data_of(sec);
  return d != nullptr ? d->this_hdr.sh_type : 0;
}

uint64_t section_sh_flags(const asection *sec) {
  elf_section_data *d = elf_section_data_of(sec);
  return d != nullptr ? d->this_hdr.sh_flags : 0;
}

// The mask of the architecture's addresses.
zorv_vma address_mask(const zorv *zfile) {
  unsigned int bits = zorv_arch_bits_per_address(zfile);
  // An unknown width is treated as 64 bits, and the early return also avoids a shift by the full
  // width, which is undefined. A width of 32 gives 0xffffffff.
  if (bits == 0 || bits >= 64) return ~zorv_vma(0);
  return (zorv_vma(1) << bits) - 1;
}

// The link's maximum page size, or the back end's outside a link (or when
// the link left it to the target); never 0.
uint64_t page_size_for(const zorv *zfile, const zorv_link_info *info) {
  uint64_t size = info != nullptr ? info->maxpagesize : 0;
  if (size == 0) size = get_elf_backend_data(zfile)->max_page_size;
  // The result is used as a divisor, hence the floor of 1.
  return size == 0 ? 1 : size;
}

// Works by remainder, so `align` need not be a power of two but must not be 0: 0x12345 with 0x1000
// gives 0x12000.
zorv_vma round_down(zorv_vma value, uint64_t align) {
  return value - value % align;
}

// Rounds up; all ones when the result does not fit.
zorv_vma round_up(zorv_vma value, uint64_t align) {
  zorv_vma rest = value % align;
  if (rest == 0) return value;
  zorv_vma result;
  if (__builtin_add_overflow(value, align - rest, &result)) return ~zorv_vma(0);
  return result;
}

// Appends `entry` at `*tail` and moves the tail on.
void append(elf_segment_map_entry ***tail, elf_segment_map_entry *entry) {
  **tail = entry;
  *tail = &entry->next;
}

// An entry of `type` holding `count` sections from `sections`.
elf_segment_map_entry *new_entry(zorv *zfile, uint64_t type, asection *const *sections,
                                 unsigned int count) {
  elf_segment_map_entry *m = _zorv_elf_new_segment_map_entry(zfile, count);
  if (m == nullptr) return nullptr;
  m->p_type = type;
  // The pointers are copied, so callers may pass a slice of a scratch array or the address of a
  // local variable.
  for (unsigned int i = 0; i < count; ++i)
    m->sections[i] = sections[i];
  return m;
}

// A section's size in target bytes.
zorv_size_type size_in_bytes(const asection *sec, unsigned int opb) {
  // Section sizes count octets while lma and vma count target bytes. With two octets per byte, a
  // size of 0x100 spans 0x80 addresses.
  return sec->size / opb;
}

// A note the loader can see. A thread-local one is a per-thread template,
// not a note at an address, so it never gets a PT_NOTE.
bool is_loaded_note(const asection *sec) {
  return (sec->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) == SEC_LOAD &&
         section_sh_type(sec) == SHT_NOTE;
}

// Such a section (.tbss, typically) has room only in each thread's copy of the TLS template, so
// the PT_LOAD runs treat it as taking no addresses.
bool is_tls_without_load(const asection *sec) {
  return (sec->flags & (SEC_THREAD_LOCAL | SEC_LOAD)) == SEC_THREAD_LOCAL;
}

// Whether a new PT_LOAD must start at `s` after `last`, by the tests in
// their order.
bool needs_new_segment(const zorv *zfile, const zorv_link_info *info, const asection *last,
                       zorv_size_type last_size, const asection *s, bool writable, bool executable,
                       uint64_t maxpagesize) {
  bool dpaged = (zfile->flags & FILE_D_PAGED) != 0;
  // The caller's first run already starts at index 0; answering true here would close an empty
  // PT_LOAD before it.
  if (last == nullptr) return false;
  // A program header holds one virtual and one physical address, so all sections under it must
  // share the same distance between the two. Unsigned wraparound does not disturb the comparison.
  if (last->lma - last->vma != s->lma - s->vma) return true;
  zorv_vma last_end;
  // The sections arrive sorted by lma, so a start below the previous end means overlap: 0x1000
  // with size 0x200 ends at 0x1200, and a section at 0x1100 splits. An end that overflows is
  // treated the same way.
  if (__builtin_add_overflow(last->lma, last_size, &last_end) || s->lma < last_end)
    return true; // overlap
  // Memory is mapped by whole pages, so sections sharing a page stay together, and this comes
  // before the permission tests on purpose. With 0x1000 pages, an end of 0x1f00 and a start of
  // 0x1f10 are both on page 1. An end of exactly 0x2000 still counts as page 1, hence the minus
  // one.
  if (dpaged && (last_end - 1) / maxpagesize == s->lma / maxpagesize) return false;
  // With 0x1000 pages and an end of 0x1f00, e is 0x2000 and skip 0x3000: a section at 0x2800 may
  // stay, one at 0x3000 or above starts a new segment. If the sum overflows, this test does not
  // split.
  zorv_vma e = round_up(last_end, maxpagesize);
  zorv_vma skip;
  if (!__builtin_add_overflow(e, maxpagesize, &skip) && last->lma < skip && skip <= s->lma)
    return true; // a whole page would lie between them
  // In a segment the bytes taken from the file come first and the zero-filled part follows, so
  // loaded data cannot come after an unloaded section. Thread-local sections count as loaded here,
  // so .tbss does not force a split.
  if ((last->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) == 0 &&
      (s->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) != 0)
    return true; // loaded after unloaded
  if (!dpaged) return false;
  // This splits in both directions, at code after data and at data after code.
  if (info != nullptr && info->separate_code && (((s->flags & SEC_CODE) != 0) != executable))
    return true;
  // Only the step from a read-only run to a writable section splits; read-only sections after
  // writable ones stay in the run.
  if (!writable && (s->flags & SEC_READONLY) == 0) return true;
  return false;
}

// Prints the sections that should have made up the TLS segment.
void report_non_adjacent_tls(zorv *zfile, asection *first_tls, unsigned int tls_count) {
  _zorv_error_handler("%pB: TLS sections are not adjacent:", zfile);
  unsigned int printed = 0;
  // The count covers the whole list, so the walk ends at the last thread-local section and names
  // every section lying in between.
  for (asection *s = first_tls; s != nullptr && printed < tls_count; s = s->next) {
    if ((s->flags & SEC_THREAD_LOCAL) != 0) {
      _zorv_error_handler("\t    TLS: %pA", s);
      ++printed;
    } else {
      _zorv_error_handler("\tnon-TLS: %pA", s);
    }
  }
}

// Whether one of the sections of a PT_LOAD entry is loaded and has contents.
bool holds_loaded_contents(const elf_segment_map_entry *m) {
  // Used to choose the segment for PT_GNU_RELRO; a PT_LOAD with nothing but zero-filled or empty
  // sections does not qualify.
  for (unsigned int i = 0; i < m->count; ++i) {
    const asection *s = m->sections[i];
    if (s->size != 0 && (s->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) == (SEC_LOAD | SEC_HAS_CONTENTS))
      return true;
  }
  return false;
}

// The ELF link hash table of the link, when the link uses one.
elf_link_hash_table *elf_hash_table_of(const zorv_link_info *info) {
  // The check must come before elf_hash_table, since a link may use a hash table of another kind.
  if (info == nullptr || !is_elf_hash_table(info->hash)) return nullptr;
  return elf_hash_table(info);
}

// Derives the standard map from the allocated sections (the map is empty).
bool make_standard_map(zorv *zfile, zorv_link_info *info) {
  elf_output_data *out = output_of(zfile);
  elf_object_data *tdata = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  unsigned int opb = zorv_octets_per_byte(zfile, nullptr);
  if (opb == 0) opb = 1;
  bool dpaged = (zfile->flags & FILE_D_PAGED) != 0;
  zorv_vma mask = address_mask(zfile);

  // The allocated sections in list order, then in the segment order.
  heap_array<elf_segment_sort_item> items =
      make_heap_array<elf_segment_sort_item>(zfile->section_count);
  if (items == nullptr) return false;
  heap_array<asection *> sections = make_heap_array<asection *>(zfile->section_count);
  if (sections == nullptr) return false;
  unsigned int count = 0;
  zorv_vma wrap_end = 0;
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_ALLOC) == 0) continue;
    // Keeps the writes inside the two arrays should the list be longer than section_count says.
    if (count >= zfile->section_count) break;
    // The list position is the last sort key; qsort is not stable, so without it equal sections
    // could land in either order.
    items[count] = {s, count};
    ++count;
    // Finds a section that runs past the top of the address space. With 32-bit addresses,
    // 0xfffff000 plus 0x2000 ends at 0x1000, so low memory up to there is taken and the headers
    // must not be placed in it.
    zorv_vma start = s->lma & mask;
    zorv_vma end = (s->lma + size_in_bytes(s, opb)) & mask;
    if (end < start) wrap_end = end;
  }
  qsort(items.get(), count, sizeof(elf_segment_sort_item), _zorv_elf_compare_sections_for_segments);
  for (unsigned int i = 0; i < count; ++i)
    sections[i] = items[i].section;

  // All ones stands for a size not yet settled, in which case it is estimated from the sections,
  // as no map exists yet.
  uint64_t phdr_size = out->program_header_size;
  if (phdr_size == ~uint64_t(0)) phdr_size = _zorv_elf_get_program_header_size(zfile, info);
  // In target bytes, like the addresses it is compared with. In a 64-bit file with seven program
  // headers this is 0x40 + 7 * 0x38 = 0x1c8.
  uint64_t header_size = (phdr_size + bed->s->sizeof_ehdr) / opb;
  uint64_t maxpagesize = page_size_for(zfile, info);

  bool headers_in_segment = info != nullptr && info->load_phdrs;
  // With 0x1000 pages and headers of 0x1c8 bytes, a first section at 0x4001c8 leaves just enough
  // room in its page, while one at 0x401000 leaves none.
  if (count > 0 && (sections[0]->lma & mask) % maxpagesize >= header_size % maxpagesize)
    headers_in_segment = true; // room was left for the headers before the first section

  // Entries are linked to a local head and handed to `out` only at the end, so a failure leaves
  // the file's map empty. Their order becomes the order of the program headers.
  elf_segment_map_entry *map = nullptr;
  elf_segment_map_entry **tail = &map;

  // ELF requires PT_PHDR and PT_INTERP to come before any PT_LOAD, so they are appended first.
  asection *interp = zorv_get_section_by_name(zfile, ".interp");
  if (interp != nullptr && (interp->flags & SEC_LOAD) != 0 && interp->size != 0) {
    elf_segment_map_entry *m = new_entry(zfile, PT_PHDR, nullptr, 0);
    if (m == nullptr) return false;
    m->p_flags = PF_R;
    m->flags_valid = 1;
    m->has_program_headers = 1;
    append(&tail, m);
    m = new_entry(zfile, PT_INTERP, &interp, 1);
    if (m == nullptr) return false;
    append(&tail, m);
    // PT_PHDR gives the table's address in memory, so some PT_LOAD has to cover the table.
    headers_in_segment = true;
  }

  asection *dynsec = zorv_get_section_by_name(zfile, ".dynamic");
  if (dynsec != nullptr && (dynsec->flags & SEC_LOAD) == 0) dynsec = nullptr;

  // Overrides the requests above: without demand paging, no PT_LOAD takes in the headers.
  if (!dpaged) headers_in_segment = false;

  if (headers_in_segment && count > 0) {
    asection *first = sections[0];
    zorv_vma first_lma = first->lma & mask;
    // The headers end at or before the first section and start on a page boundary: a first section
    // at 0x401000 with 0x1c8 bytes of headers gives 0x400e38, rounded down to 0x400000.
    zorv_vma header_addr = round_down((first->lma - header_size) & mask, maxpagesize);
    zorv_vma header_vaddr = round_down((first->vma - header_size) & mask, maxpagesize);
    bool separate_headers = false;
    if (info != nullptr && info->separate_code && (first->flags & SEC_CODE) != 0) {
      separate_headers = !info->one_rosegment;
      // The headers must not share the page of the code that follows them.
      if (round_down((header_addr + header_size - 1) & mask, maxpagesize) ==
          round_down(first_lma, maxpagesize)) {
        // The headers move one page down: for code at 0x4001c8 they go from 0x400000 to 0x3ff000.
        // On the lowest page there is nowhere to go, so they stay with the code.
        if (header_addr >= maxpagesize) {
          header_addr -= maxpagesize;
          header_vaddr -= maxpagesize;
        } else {
          separate_headers = false;
        }
      }
    }
    // Drops the headers when they do not fit below the first section. If it lies at 0x100 and the
    // headers need 0x1c8, the subtraction above wrapped and header_addr is near the top of memory.
    // The last test keeps them clear of a section that wrapped round to low addresses.
    if (first_lma < header_addr || first_lma < header_size || header_addr < wrap_end)
      headers_in_segment = false;
    if (headers_in_segment && separate_headers) {
      // This PT_LOAD has no sections, so its addresses must be given explicitly. The
      // has_program_headers mark is also what stops _zorv_elf_prune_segment_map from dropping it
      // as empty.
      elf_segment_map_entry *m = new_entry(zfile, PT_LOAD, nullptr, 0);
      if (m == nullptr) return false;
      m->has_file_header = 1;
      m->has_program_headers = 1;
      m->p_paddr = header_addr * opb;
      m->paddr_valid = 1;
      m->vaddr_offset = header_vaddr;
      append(&tail, m);
      // The headers now have their segment; the first run below must not claim them again.
      headers_in_segment = false;
    }
  }

  // The PT_LOAD runs.
  asection *last = nullptr;
  zorv_size_type last_size = 0;
  bool writable = false;
  bool executable = false;
  unsigned int start = 0;
  for (unsigned int i = 0; i < count; ++i) {
    asection *s = sections[i];
    bool new_segment =
        needs_new_segment(zfile, info, last, last_size, s, writable, executable, maxpagesize);
    // The linker may overrule the answer either way. It is not asked about the first section,
    // which has no predecessor.
    if (info != nullptr && last != nullptr && info->callbacks != nullptr &&
        info->callbacks->override_segment_assignment != nullptr)
      new_segment = info->callbacks->override_segment_assignment(info, zfile, s, last, new_segment);
    if (!new_segment) {
      // These describe the whole run so far, not just the last section: once a run is writable, a
      // later writable section no longer splits it.
      writable |= (s->flags & SEC_READONLY) == 0;
      executable |= (s->flags & SEC_CODE) != 0;
    } else {
      // Closes the run from `start` up to but not including `i`; with start 0 and i 3 it holds
      // sections 0 to 2, and section 3 opens the next run.
      elf_segment_map_entry *m = new_entry(zfile, PT_LOAD, &sections[start], i - start);
      if (m == nullptr) return false;
      if (start == 0 && headers_in_segment) {
        m->has_file_header = 1;
        m->has_program_headers = 1;
      }
      append(&tail, m);
      writable = (s->flags & SEC_READONLY) == 0;
      executable = (s->flags & SEC_CODE) != 0;
      start = i;
      headers_in_segment = false;
    }
    last = s;
    // Counting such a section as empty lets the next one start at the same address without being
    // taken for an overlap.
    last_size = is_tls_without_load(s) ? 0 : size_in_bytes(s, opb);
  }
  // The loop closes a run only when another begins, so the last one is still open. A lone .tbss is
  // left out, since it would make a PT_LOAD with nothing in it.
  if (start < count && !(count - start == 1 && is_tls_without_load(sections[start]))) {
    elf_segment_map_entry *m = new_entry(zfile, PT_LOAD, &sections[start], count - start);
    if (m == nullptr) return false;
    if (start == 0 && headers_in_segment) {
      m->has_file_header = 1;
      m->has_program_headers = 1;
    }
    append(&tail, m);
  }

  if (dynsec != nullptr) {
    elf_segment_map_entry *m = new_entry(zfile, PT_DYNAMIC, &dynsec, 1);
    if (m == nullptr) return false;
    append(&tail, m);
  }

  // PT_NOTE per run of back-to-back loaded notes of one alignment; the same
  // walk finds the TLS sections and the first memory-binding section.
  asection *first_tls = nullptr;
  unsigned int tls_count = 0;
  asection *first_mbind = nullptr;
  for (asection *s = zfile->sections; s != nullptr;) {
    if ((s->flags & SEC_THREAD_LOCAL) != 0) {
      if (first_tls == nullptr) first_tls = s;
      ++tls_count;
    }
    if (first_mbind == nullptr && (section_sh_flags(s) & SHF_GNU_MBIND) != 0) first_mbind = s;
    if (!is_loaded_note(s)) {
      s = s->next;
      continue;
    }
    unsigned int run = 1;
    asection *end = s;
    while (end->next != nullptr) {
      asection *n = end->next;
      if (n->alignment_power != s->alignment_power || !is_loaded_note(n)) break;
      // Padding up to the shared alignment does not end a run: a note at 0x338 of size 0x24 ends
      // at 0x35c, and with 8-byte alignment the next may start at 0x360. A power too large to
      // shift gives 0, which skips the rounding.
      uint64_t align = s->alignment_power < 64 ? uint64_t(1) << s->alignment_power : 0;
      zorv_vma expected = end->lma + size_in_bytes(end, opb);
      if (align > 1) expected = round_up(expected, align);
      if (n->lma != expected) break;
      end = n;
      ++run;
    }
    elf_segment_map_entry *m = _zorv_elf_new_segment_map_entry(zfile, run);
    if (m == nullptr) return false;
    m->p_type = PT_NOTE;
    // A run consists of neighbours in the section list, so following `next` finds its members
    // again.
    asection *t = s;
    for (unsigned int i = 0; i < run; ++i, t = t->next)
      m->sections[i] = t;
    append(&tail, m);
    // The rest of the run is walked for the memory-binding record (notes of
    // a run are never thread-local).
    for (asection *r = s->next; r != end->next; r = r->next)
      if (first_mbind == nullptr && (section_sh_flags(r) & SHF_GNU_MBIND) != 0) first_mbind = r;
    s = end->next;
  }

  if (tls_count > 0) {
    elf_segment_map_entry *m = _zorv_elf_new_segment_map_entry(zfile, tls_count);
    if (m == nullptr) return false;
    m->p_type = PT_TLS;
    m->p_flags = PF_R;
    m->flags_valid = 1;
    asection *s = first_tls;
    // PT_TLS describes one continuous template, so the sections must be neighbours in the list.
    // With .tdata, .data, .tbss the count is 2, the second step meets .data, and the build fails
    // with a report.
    for (unsigned int i = 0; i < tls_count; ++i, s = s->next) {
      if (s == nullptr || (s->flags & SEC_THREAD_LOCAL) == 0) {
        report_non_adjacent_tls(zfile, first_tls, tls_count);
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      m->sections[i] = s;
    }
    append(&tail, m);
  }

  if (first_mbind != nullptr && dpaged && (tdata->gnu_osabi_features & elf_gnu_osabi_mbind) != 0) {
    for (asection *s = first_mbind; s != nullptr; s = s->next) {
      elf_section_data *d = elf_section_data_of(s);
      if (d == nullptr || (d->this_hdr.sh_flags & SHF_GNU_MBIND) == 0 ||
          d->this_hdr.sh_info > PT_GNU_MBIND_NUM)
        continue;
      // The section's sh_info selects the segment type, counted up from PT_GNU_MBIND_LO; values
      // above PT_GNU_MBIND_NUM were skipped above. Each section gets a segment of its own.
      elf_segment_map_entry *m = new_entry(zfile, PT_GNU_MBIND_LO + d->this_hdr.sh_info, &s, 1);
      if (m == nullptr) return false;
      m->p_flags = PF_R;
      if ((s->flags & SEC_READONLY) == 0) m->p_flags |= PF_W;
      if ((s->flags & SEC_CODE) != 0) m->p_flags |= PF_X;
      m->flags_valid = 1;
      append(&tail, m);
    }
  }

  asection *property = zorv_get_section_by_name(zfile, ".note.gnu.property");
  if (property != nullptr && property->size != 0) {
    elf_segment_map_entry *m = new_entry(zfile, PT_GNU_PROPERTY, &property, 1);
    if (m == nullptr) return false;
    m->p_flags = PF_R;
    m->flags_valid = 1;
    append(&tail, m);
  }

  if (elf_link_hash_table *htab = elf_hash_table_of(info); htab != nullptr) {
    asection *hdr = htab->eh_info.header_section;
    // header_section is an input section, while the map holds output sections, so it is
    // output_section that is tested and recorded.
    if (hdr != nullptr && hdr->output_section != nullptr &&
        (hdr->output_section->flags & SEC_LOAD) != 0) {
      elf_segment_map_entry *m = new_entry(zfile, PT_GNU_EH_FRAME, &hdr->output_section, 1);
      if (m == nullptr) return false;
      append(&tail, m);
    }
  }

  if (asection *sframe = out->sframe_section; sframe != nullptr && sframe->size != 0 &&
                                              sframe->output_section != nullptr &&
                                              (sframe->output_section->flags & SEC_LOAD) != 0) {
    elf_segment_map_entry *m = new_entry(zfile, PT_GNU_SFRAME, &sframe->output_section, 1);
    if (m == nullptr) return false;
    append(&tail, m);
  }

  // Zero means that no PT_GNU_STACK is wanted. The entry covers no sections and only carries
  // permissions, alignment and stack size.
  if (out->stack_flags != 0) {
    elf_segment_map_entry *m = new_entry(zfile, PT_GNU_STACK, nullptr, 0);
    if (m == nullptr) return false;
    m->p_flags = out->stack_flags;
    m->flags_valid = 1;
    if (bed->stack_align != 0) {
      m->p_align = bed->stack_align;
      m->align_valid = 1;
    }
    if (info != nullptr && info->stacksize > 0) {
      m->extent = uint64_t(info->stacksize);
      m->extent_valid = 1;
    }
    append(&tail, m);
  }

  if (info != nullptr && info->relro) {
    // Only the first fitting PT_LOAD counts. The range is half open: for 0x3000 to 0x4000, a
    // segment starting at 0x3000 fits and one at 0x4000 does not. The new entry joins the very
    // list being walked, and the break ends the walk at once.
    for (elf_segment_map_entry *m = map; m != nullptr; m = m->next) {
      if (m->p_type != PT_LOAD || m->count == 0) continue;
      zorv_vma vma = m->sections[0]->vma;
      if (vma >= info->relro_start && vma < info->relro_end && holds_loaded_contents(m)) {
        elf_segment_map_entry *r = new_entry(zfile, PT_GNU_RELRO, nullptr, 0);
        if (r == nullptr) return false;
        append(&tail, r);
        break;
      }
    }
  }

  out->segment_map = map;
  return true;
}

} // namespace

// With a count of 0 no section array is allocated, so readers must let `count` bound every access.
// Nothing here frees an entry; dropping one from a map just unlinks it.
elf_segment_map_entry *_zorv_elf_new_segment_map_entry(zorv *zfile, unsigned int count) {
  auto *m = static_cast<elf_segment_map_entry *>(zorv_zalloc(zfile, sizeof(elf_segment_map_entry)));
  if (m == nullptr) return nullptr;
  if (count > 0) {
    // Widened before the multiplication, so that the product is not computed in unsigned int.
    zorv_size_type bytes = zorv_size_type(count) * sizeof(asection *);
    m->sections = static_cast<asection **>(zorv_zalloc(zfile, bytes));
    if (m->sections == nullptr) return nullptr;
  }
  m->count = count;
  return m;
}

// Appends one header in call order. A map filled this way before _zorv_elf_build_segment_map runs
// takes the place of the standard one.
bool _zorv_elf_record_phdr(zorv *zfile, unsigned long type, bool flags_valid, flagword flags,
                           bool at_valid, zorv_vma at, bool includes_filehdr, bool includes_phdrs,
                           unsigned int count, asection **sections) {
  elf_output_data *out = output_of(zfile);
  if (out == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  elf_segment_map_entry *m = _zorv_elf_new_segment_map_entry(zfile, count);
  if (m == nullptr) return false;
  m->p_type = type;
  m->p_flags = flags;
  m->flags_valid = flags_valid;
  m->p_paddr = at;
  m->paddr_valid = at_valid;
  m->has_file_header = includes_filehdr;
  m->has_program_headers = includes_phdrs;
  for (unsigned int i = 0; i < count; ++i)
    m->sections[i] = sections[i];
  // Walking the links rather than the entries lets an empty map and a filled one take the same
  // path.
  elf_segment_map_entry **tail = &out->segment_map;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = m;
  return true;
}

int _zorv_elf_compare_sections_for_segments(const void *a, const void *b) {
  const auto *ia = static_cast<const elf_segment_sort_item *>(a);
  const auto *ib = static_cast<const elf_segment_sort_item *>(b);
  const asection *sa = ia->section;
  const asection *sb = ib->section;
  if (sa->lma != sb->lma) return sa->lma < sb->lma ? -1 : 1;
  if (sa->vma != sb->vma) return sa->vma < sb->vma ? -1 : 1;
  // At one address, sections that take no room in memory come after those
  // that do.
  bool a_late = (sa->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) == 0 && sa->size != 0;
  bool b_late = (sb->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) == 0 && sb->size != 0;
  if (a_late != b_late) return a_late ? 1 : -1;
  // At equal addresses the smaller goes first, an unloaded section counting as empty. An empty
  // section at 0x2000 before one of 0x100 bytes there ends at 0x2000 and causes no overlap; in the
  // other order needs_new_segment would see an end of 0x2100 and split.
  zorv_size_type size_a = (sa->flags & SEC_LOAD) != 0 ? sa->size : 0;
  zorv_size_type size_b = (sb->flags & SEC_LOAD) != 0 ? sb->size : 0;
  if (size_a != size_b) return size_a < size_b ? -1 : 1;
  if (ia->position != ib->position) return ia->position < ib->position ? -1 : 1;
  return 0;
}

bool _zorv_elf_prune_segment_map(zorv *zfile, zorv_link_info *info, bool remove_empty_load) {
  elf_output_data *out = output_of(zfile);
  if (out == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  for (elf_segment_map_entry **link = &out->segment_map; *link != nullptr;) {
    elf_segment_map_entry *m = *link;
    unsigned int kept = 0;
    for (unsigned int i = 0; i < m->count; ++i) {
      asection *s = m->sections[i];
      // Excluded sections leave every segment, unallocated ones only PT_LOAD. Survivors move down
      // in place and keep their order.
      if ((s->flags & SEC_EXCLUDE) == 0 && ((s->flags & SEC_ALLOC) != 0 || m->p_type != PT_LOAD))
        m->sections[kept++] = s;
    }
    m->count = kept;
    if (remove_empty_load && m->p_type == PT_LOAD && m->count == 0 && !m->has_program_headers) {
      *link = m->next;
      // `link` already points at the following entry, so it must not be advanced as well.
      continue;
    }
    link = &m->next;
  }
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  // The back end's hook runs last, so it sees the pruned map, and it may fail the whole step.
  if (bed->modify_segment_map != nullptr && !bed->modify_segment_map(zfile, info)) return false;
  return true;
}

bool _zorv_elf_build_segment_map(zorv *zfile, zorv_link_info *info, bool *need_layout) {
  elf_output_data *out = output_of(zfile);
  if (out == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  // Taken before the build, because make_standard_map fills the same field and the choices below
  // depend on who made the map.
  bool map_existed = out->segment_map != nullptr;
  if (info != nullptr) {
    info->user_phdrs = map_existed;
    if (need_layout != nullptr && info->enable_dt_relr && bed->size_relative_relocs != nullptr &&
        !bed->size_relative_relocs(info, need_layout)) {
      if (info->callbacks != nullptr && info->callbacks->error_printf != nullptr)
        info->callbacks->error_printf("%F%P: failed to size relative relocations\n");
      return false;
    }
  }
  if (!map_existed && zfile->sections != nullptr && !make_standard_map(zfile, info)) return false;
  // During a link, a map that already existed keeps its empty PT_LOAD entries; a standard map, or
  // any map outside a link, loses them.
  if (!_zorv_elf_prune_segment_map(zfile, info, !map_existed || info == nullptr)) return false;
  // The exact size replaces any estimate. It is computed after pruning, which can change the
  // number of entries.
  out->program_header_size =
      uint64_t(_zorv_elf_segment_map_count(out->segment_map)) * bed->s->sizeof_phdr;
  return true;
}

// Estimates the table's size from the sections alone, before a map exists. Its tests mirror those
// of make_standard_map, so a new kind of segment there needs a count here too. It also raises the
// alignment of memory-binding sections as it goes.
zorv_size_type _zorv_elf_get_program_header_size(zorv *zfile, zorv_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  elf_object_data *tdata = elf_tdata(zfile);
  elf_output_data *out = output_of(zfile);
  zorv_size_type segs = 2; // code and data

  asection *s = zorv_get_section_by_name(zfile, ".interp");
  if (s != nullptr && (s->flags & SEC_LOAD) != 0 && s->size != 0) segs += 2; // PT_INTERP, PT_PHDR
  if (zorv_get_section_by_name(zfile, ".dynamic") != nullptr) ++segs;
  if (info != nullptr && info->relro) ++segs;
  if (elf_link_hash_table *htab = elf_hash_table_of(info);
      htab != nullptr && htab->eh_info.header_section != nullptr)
    ++segs;
  if (out != nullptr && out->sframe_section != nullptr) ++segs;
  if (out != nullptr && out->stack_flags != 0) ++segs;
  s = zorv_get_section_by_name(zfile, ".note.gnu.property");
  if (s != nullptr && s->size != 0) ++segs;

  // One PT_NOTE per run of loaded notes of equal alignment.
  for (s = zfile->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_LOAD) == 0 || section_sh_type(s) != SHT_NOTE) continue;
    ++segs;
    while (s->next != nullptr && (s->next->flags & SEC_LOAD) != 0 &&
           section_sh_type(s->next) == SHT_NOTE && s->next->alignment_power == s->alignment_power)
      s = s->next;
  }

  // All thread-local sections share a single PT_TLS, so the first one found settles the count.
  for (s = zfile->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_THREAD_LOCAL) != 0) {
      ++segs;
      break;
    }

  if ((zfile->flags & FILE_D_PAGED) != 0 && tdata != nullptr &&
      (tdata->gnu_osabi_features & elf_gnu_osabi_mbind) != 0) {
    uint64_t page =
        info != nullptr && info->commonpagesize != 0 ? info->commonpagesize : bed->common_page_size;
    // The exponent form matches alignment_power: a page of 4096 bytes gives 12.
    unsigned int page_power = zorv_log2(page);
    for (s = zfile->sections; s != nullptr; s = s->next) {
      elf_section_data *d = elf_section_data_of(s);
      if (d == nullptr || (d->this_hdr.sh_flags & SHF_GNU_MBIND) == 0) continue;
      if (d->this_hdr.sh_info > PT_GNU_MBIND_NUM) {
        _zorv_error_handler("%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d", zfile, s,
                            int(d->this_hdr.sh_info));
        continue;
      }
      ++segs;
      // Each memory-binding segment starts on a page of its own.
      if (s->alignment_power < page_power) s->alignment_power = page_power;
    }
  }

  if (bed->additional_program_headers != nullptr) {
    int extra = bed->additional_program_headers(zfile, info);
    // A result of -1 is the back end's failure and ends in an abort; 0 adds nothing.
    if (extra == -1) _zorv_abort(ZORV_SOURCE_MODULE, __LINE__, "get_program_header_size");
    if (extra > 0) segs += zorv_size_type(extra);
  }
  // Two PT_LOADs, a loaded .interp, .dynamic, relro, an unwind header section, stack flags and one
  // note make 2 + 2 + 1 + 1 + 1 + 1 + 1 = 9 headers, or 504 bytes at 56 each.
  return segs * bed->s->sizeof_phdr;
}

unsigned int _zorv_elf_segment_map_count(const elf_segment_map_entry *map) {
  unsigned int n = 0;
  for (; map != nullptr; map = map->next)
    ++n;
  return n;
}

Elf_Internal_Phdr *_zorv_elf_find_segment_of_section(zorv *zfile, asection *sec) {
  elf_object_data *tdata = elf_tdata(zfile);
  elf_output_data *out = output_of(zfile);
  if (tdata == nullptr || out == nullptr || tdata->program_headers == nullptr) return nullptr;
  Elf_Internal_Phdr *p = tdata->program_headers;
  // Program headers and map entries run in parallel, the nth header belonging to the nth entry, so
  // both advance together. The first match in map order wins: in a standard map .dynamic is found
  // in its PT_LOAD, but .interp in PT_INTERP, which comes earlier.
  for (elf_segment_map_entry *m = out->segment_map; m != nullptr; m = m->next, ++p)
    for (unsigned int i = m->count; i-- > 0;)
      if (m->sections[i] == sec) return p;
  return nullptr;
}

// The entry is returned unlinked; it takes effect only once the caller puts it into a map.
elf_segment_map_entry *_zorv_elf_new_dynamic_segment_entry(zorv *zfile, asection *dynamic) {
  return new_entry(zfile, PT_DYNAMIC, &dynamic, 1);
}
