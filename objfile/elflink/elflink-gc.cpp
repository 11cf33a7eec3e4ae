// Section garbage collection: the roots, the marking through relocations,
// groups, linked-to sections and .eh_frame, the sweep that excludes what
// stayed unmarked, and the back-end defaults that decide what a relocation
// or a symbol keeps alive.
#include "objfile/elflink/elflink-gc.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"
#include "objfile/elflink/elflink-final.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink-relocs.h"
#include "utility/thread-pool.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr unsigned compact_eh_hdr = 2;

// The parent mark of a vtable whose parent cannot be merged.
elf_link_hash_entry *const no_vtable_parent =
    reinterpret_cast<elf_link_hash_entry *>(~uintptr_t(0));

bool is_elf(const zorv *zfile) {
  return zfile != nullptr && zorv_get_flavour(zfile) == zorv_target_elf_flavour &&
         zfile->tdata != nullptr;
}

bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak;
}

bool is_just_syms(const zorv *zfile) {
  return zfile->sections != nullptr && zfile->sections->sec_info_type == SEC_INFO_TYPE_JUST_SYMS;
}

// ELF inputs that have sections of their own to collect.
bool has_collectable_sections(const zorv *zfile) {
  return is_elf(zfile) && zfile->sections != nullptr && !is_just_syms(zfile);
}

bool is_discarded(const asection *sec) {
  return !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

asection *next_in_group(const asection *sec) {
  const elf_section_data *esd = elf_section_data_of(sec);
  return esd != nullptr ? esd->next_in_group : nullptr;
}
asection *linked_to(const asection *sec) {
  const elf_section_data *esd = elf_section_data_of(sec);
  return esd != nullptr ? esd->linked_to : nullptr;
}
uint32_t section_type(const asection *sec) {
  const elf_section_data *esd = elf_section_data_of(sec);
  return esd != nullptr ? esd->this_hdr.sh_type : 0;
}

// Number of entries of the file's symbol-entry array.
size_t global_symbol_count(const zorv *zfile, size_t extsymoff) {
  const elf_object_data *tdata = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  size_t count = size_t(tdata->symtab_hdr.sh_size / bed->s->sizeof_sym);
  return count > extsymoff ? count - extsymoff : 0;
}

// The global entry of symbol `index` of the cursor's file; null when the
// index has none.
elf_link_hash_entry *global_entry(const elf_reloc_cursor *cursor, unsigned long index) {
  if (cursor->sym_hashes == nullptr || index < cursor->extsymoff) return nullptr;
  size_t slot = index - cursor->extsymoff;
  if (slot >= global_symbol_count(cursor->file, cursor->extsymoff)) return nullptr;
  return cursor->sym_hashes[slot];
}

// Whether symbol `index` of the cursor's file is one of its local symbols.
bool is_local_index(const elf_reloc_cursor *cursor, unsigned long index) {
  return index < cursor->locsymcount && cursor->locsyms != nullptr &&
         ELF_ST_BIND(cursor->locsyms[index].st_info) == STB_LOCAL;
}

// ---------------------------------------------------------------------------
// The work list

// Sections that are marked but whose references have not been followed
// yet, each with the hook that decides what its relocations reach. One
// list serves a whole marking run: marking requested while a run is under
// way only adds to it.
struct gc_work_item {
  asection *section;
  elf_gc_mark_hook_fn hook;
};
std::vector<gc_work_item> *active_work_list = nullptr;

bool is_root(const asection *sec, const zorv_link_info *info);
bool group_is_metadata(const asection *group);

// Follows the references of one marked section.
asection *gc_mark_debug_section(asection *sec, zorv_link_info *, Elf_Internal_Rela *,
                                elf_link_hash_entry *h, Elf_Internal_Sym *sym);

// Whether every debugging section that a symbol index of `file` can name is
// marked. A local symbol of a file stands in one of the file's own sections,
// so a debugging section's local relocations then keep nothing more; marking
// only ever adds, so the answer stays true while the file's relocations are
// followed.
bool all_debug_sections_marked(zorv *file) {
  const elf_object_data *tdata = elf_tdata(file);
  if (tdata->section_headers == nullptr) return true;
  for (unsigned int i = 0; i < tdata->num_sections; ++i) {
    const Elf_Internal_Shdr *hdr = tdata->section_headers[i];
    const asection *s = hdr != nullptr ? hdr->owner_section : nullptr;
    if (s != nullptr && (s->flags & SEC_DEBUGGING) != 0 && !s->gc_mark) return false;
  }
  return true;
}

// What the look at a debugging section's r_info words gathers: the symbol
// numbers that are not the file's local symbols, in the order of the records.
struct global_references {
  const elf_reloc_cursor *cursor;
  std::vector<uint64_t> numbers;
};

template <unsigned Shift>
bool gather_global_references(void *closure, const uint64_t *r_info, size_t count) {
  auto *gathered = static_cast<global_references *>(closure);
  for (size_t i = 0; i < count; ++i) {
    uint64_t index = r_info[i] >> Shift;
    if (index != 0 && !is_local_index(gathered->cursor, (unsigned long)index))
      gathered->numbers.push_back(index);
  }
  return true;
}

// The looks of follow_debug_globals taken ahead by the pool: the debugging
// sections with relocations of the collected inputs, in order, and for a
// stretch of them at a time the numbers each look would gather. What the
// stretch plans is settled in order by the marking thread (which sections,
// where their records lie in the files' maps, the file's kept local
// symbols); the threads only read the records, and give the pages of large
// runs back, as the look itself would have mapped those for the moment
// only. A section's numbers are taken when its look comes, once, if its
// records and local symbols are still those planned; otherwise (or when
// nothing was gathered ahead) the look is made as before. The numbers are
// what the look would gather, so marking does not depend on who gathered.
struct debug_globals_ahead {
  struct job {
    elf_reloc_info_plan plan;
    const zorv_byte *bytes[2];
    const Elf_Internal_Sym *locsyms;
    size_t locsymcount;
    bool ready; // numbers gathered and not taken yet
    unsigned looked; // runs the pool went through
    std::vector<uint64_t> numbers;
  };
  std::vector<asection *> sections;
  std::unordered_map<const asection *, size_t> where;
  std::vector<job> jobs; // of the current stretch
  size_t begin = 0, end = 0;
};
debug_globals_ahead *active_debug_ahead = nullptr;

// Sections looked at ahead at once: a few per thread, so that the threads
// share the work evenly; a stretch of fewer records than the minimum is
// looked at faster by the marking itself.
constexpr size_t debug_ahead_per_thread = 4;
constexpr uint64_t debug_ahead_minimum = 65536;

// The local symbols a cursor of `file` holds when follow_debug_globals may
// be used for it (the kept ones, or none); false when it may not.
bool debug_look_symbols(zorv *file, const Elf_Internal_Sym **locsyms, size_t *count) {
  const elf_object_data *tdata = elf_tdata(file);
  if (tdata->bad_symtab ||
      (tdata->symtab_hdr.contents == nullptr && tdata->symtab_hdr.sh_info != 0))
    return false;
  *locsyms = reinterpret_cast<const Elf_Internal_Sym *>(tdata->symtab_hdr.contents);
  *count = tdata->symtab_hdr.sh_info;
  return true;
}

// Plans and gathers the stretch of looks from section k.
void gather_debug_stretch(debug_globals_ahead *ahead, size_t k) {
  ahead->begin = k;
  ahead->end = std::min(ahead->sections.size(), k + debug_ahead_per_thread * util_thread_count());
  ahead->jobs.assign(ahead->end - ahead->begin, {});
  uint64_t records = 0;
  for (size_t j = ahead->begin; j < ahead->end; ++j) {
    debug_globals_ahead::job &job = ahead->jobs[j - ahead->begin];
    asection *sec = ahead->sections[j];
    if (!debug_look_symbols(sec->owner, &job.locsyms, &job.locsymcount) ||
        !_zorv_elf_link_plan_reloc_infos(sec->owner, sec, &job.plan))
      continue;
    bool mapped = true;
    for (unsigned r = 0; r < job.plan.count && mapped; ++r) {
      job.bytes[r] = _zorv_mapped_bytes(sec->owner, job.plan.runs[r].offset, job.plan.runs[r].size);
      mapped = job.bytes[r] != nullptr;
    }
    if (!mapped) continue;
    job.ready = true;
    records += job.plan.reloc_count;
  }
  if (records < debug_ahead_minimum) {
    for (debug_globals_ahead::job &job : ahead->jobs)
      job.ready = false;
    return;
  }
  util_parallel_for(ahead->jobs.size(), [ahead](size_t j) {
    debug_globals_ahead::job &job = ahead->jobs[j];
    if (!job.ready) return;
    elf_reloc_cursor cursor{};
    cursor.locsyms = const_cast<Elf_Internal_Sym *>(job.locsyms);
    cursor.locsymcount = job.locsymcount;
    global_references gathered{&cursor, {}};
    std::array<uint64_t, 512> scratch;
    elf_reloc_info_visitor visit =
        job.plan.is64 ? gather_global_references<32> : gather_global_references<8>;
    for (unsigned r = 0; r < job.plan.count && job.ready; ++r) {
      job.ready = _zorv_elf_link_visit_reloc_info_run(job.plan, job.plan.runs[r], job.bytes[r],
                                                      scratch.data(), scratch.size(), visit,
                                                      &gathered);
      job.looked = r + 1;
    }
    job.numbers = std::move(gathered.numbers);
  });
  // Giving pages back makes every thread of the process drop them from its
  // address cache: done here, while the pool rests, not by each worker.
  for (const debug_globals_ahead::job &job : ahead->jobs)
    for (unsigned r = 0; r < job.looked; ++r)
      if (job.plan.runs[r].size >= _zorv_mmap_threshold)
        _zorv_release_mapped_pages(job.bytes[r], job.plan.runs[r].size);
}

// The numbers gathered ahead for the look at `sec` through `cursor`, moved
// into `numbers`; false when there are none to take.
bool take_debug_look(asection *sec, const elf_reloc_cursor *cursor,
                     std::vector<uint64_t> *numbers) {
  debug_globals_ahead *ahead = active_debug_ahead;
  if (ahead == nullptr || util_thread_count() < 2) return false;
  auto found = ahead->where.find(sec);
  if (found == ahead->where.end()) return false;
  size_t k = found->second;
  if (k < ahead->begin || k >= ahead->end) gather_debug_stretch(ahead, k);
  debug_globals_ahead::job &job = ahead->jobs[k - ahead->begin];
  if (!job.ready) return false;
  job.ready = false;
  if (job.locsyms != cursor->locsyms || job.locsymcount != cursor->locsymcount ||
      !_zorv_elf_link_plan_current(sec->owner, sec, job.plan))
    return false;
  *numbers = std::move(job.numbers);
  return true;
}

// Follows the references of a debugging section of a file none of whose
// debugging sections is left to keep: only those to global symbols can do
// something, and their symbol numbers are all that following them reads of
// a record. They are taken from the r_info words where the file is mapped,
// so the section's relocations are neither read nor kept. False when that
// cannot be done (nothing is marked then): the caller reads the relocations.
bool follow_debug_globals(zorv_link_info *info, asection *sec, elf_reloc_cursor *cursor,
                          bool *ok) {
  global_references gathered{cursor, {}};
  if (!take_debug_look(sec, cursor, &gathered.numbers)) {
    std::array<uint64_t, 512> scratch;
    elf_reloc_info_visitor visit = cursor->r_sym_shift == 32 ? gather_global_references<32>
                                                             : gather_global_references<8>;
    if (!_zorv_elf_link_visit_mapped_reloc_infos(sec->owner, sec, scratch.data(), scratch.size(),
                                                 visit, &gathered))
      return false;
  }
  Elf_Internal_Rela record{};
  cursor->rels = cursor->rel = &record;
  cursor->relend = &record + 1;
  for (uint64_t index : gathered.numbers) {
    record.r_info = index << cursor->r_sym_shift;
    cursor->rel = &record;
    if (!_zorv_elf_gc_mark_reloc(info, sec, gc_mark_debug_section, cursor)) {
      *ok = false;
      break;
    }
  }
  cursor->rels = cursor->rel = cursor->relend = nullptr;
  return true;
}

// Marks the global symbol `h` (after its links) that a relocation names,
// with its weak aliases. True when that decides the section the reference
// keeps, in `*rsec`: the first unmarked reference to a __start_/__stop_
// symbol keeps all sections of its name (`start_stop` given; it is set) or,
// with -z start-stop-gc, nothing. Otherwise the mark hook decides.
bool mark_global_symbol(zorv_link_info *info, elf_link_hash_entry *h, bool *start_stop,
                        asection **rsec) {
  bool was_marked = h->gc_mark;
  h->gc_mark = 1;
  // Every weak alias goes with its definition: a copy relocation needs
  // them all as dynamic symbols.
  for (elf_link_hash_entry *alias = h; alias->is_weak_alias;) {
    alias = alias->aux.alias;
    if (alias == nullptr || alias == h) break;
    alias->gc_mark = 1;
  }
  if (!was_marked && h->start_stop && !h->root.script_defined) {
    if (info->start_stop_gc) {
      *rsec = nullptr;
      return true;
    }
    if (start_stop != nullptr) {
      *start_stop = true;
      *rsec = h->link_extra.start_stop_section;
      return true;
    }
  }
  return false;
}

// Marks `rsec`, which a relocation keeps, and what it reaches; with
// `start_stop` every input section of its name.
bool mark_reached(zorv_link_info *info, asection *rsec, bool start_stop,
                  elf_gc_mark_hook_fn mark_hook) {
  while (rsec != nullptr) {
    if (!rsec->gc_mark && !zorv_is_const_section(rsec)) {
      if (!is_elf(rsec->owner) || (rsec->owner->flags & FILE_DYNAMIC) != 0)
        rsec->gc_mark = 1;
      else if (!_zorv_elf_gc_mark(info, rsec, mark_hook))
        return false;
    }
    if (!start_stop) break;
    rsec = zorv_get_next_section_by_name(rsec->owner, rsec);
  }
  return true;
}

// ---------------------------------------------------------------------------
// What the pool gathers ahead of the marking

// What one relocation of a followed section does, as the walk takes it: the
// section the default hook gives (may be null) and, for a global symbol, its
// entry after the links. `corrupt` stands for a global symbol number that
// has no entry, which the walk reports where it comes.
struct gc_reach {
  asection *target;
  elf_link_hash_entry *h;
  bool corrupt;
};

// The reaches of one .eh_frame entry of a code section: its FDE's, or those
// of the FDE's CIE, which are followed only while the CIE is not marked.
struct gc_entry_reaches {
  eh_cie_fde_record *cie; // null for the FDE
  uint32_t begin, end;
};

// What the default extra marking (_zorv_elf_gc_mark_extra_sections) asks
// of an input's sections that stays as it is while marking goes on, worked
// out by the pool with the rest of the look: the sections its first pass
// over the file can do something with, in file order, and what it may do
// with each; the groups and sections that go with a kept file; the
// debugging sections.
struct gc_extra_ahead {
  enum : uint8_t {
    linker_created = 1,
    loaded = 2,      // SEC_ALLOC, not a note
    linked = 4,      // has a linked-to section
    needs_link = 8,  // __patchable_function_entries without one: an error
  };
  struct candidate {
    asection *section;
    uint8_t what;
  };
  std::vector<candidate> first_pass;
  std::vector<asection *> metadata_groups;
  std::vector<asection *> metadata;
  std::vector<asection *> debug;
  bool debug_fragments;
};

// Before the marking, the pool looks at each collected input on its own:
// its root sections and its debugging sections with relocations, in file
// order; what the extra marking asks of its sections; and, with the file's
// local symbols at hand (kept, or read by the pool), for each other
// section with relocations whose records lie at hand (kept, or in a map of
// the file) what its relocations do under the default hook, in the order of
// the records, and for each code section with unwind entries what the
// relocations of those entries do (from the .eh_frame section's kept
// records), each without the repeats that could do nothing. The hook's
// answer is fixed while marking goes on (it reads symbols and section
// headers only), so a section's list is what following it record by record
// would meet; the marking thread applies the list in the section's turn,
// with the same effects in the same order. Nothing during the marking
// changes a section's relocation headers or unwind entries; whether its
// records and its file's local symbols are kept may change, and is checked
// when the list is taken.
struct gc_file_ahead {
  struct followed {
    asection *section;
    const Elf_Internal_Rela *kept; // the section's kept records when gathered, or null
    uint32_t begin, end;           // its reaches
    uint32_t entries_begin, entries_end;
    bool ready;         // relocations gathered and not followed yet
    bool entries_ready; // unwind entries gathered and not followed yet
  };
  zorv *file;
  bool gather;                     // the file's reaches may be gathered
  const Elf_Internal_Sym *locsyms; // the local symbols gathered with
  // The local symbols as the pool read them, when the file did not keep
  // its own: the walk's cursor takes them over where it would read them.
  Elf_Internal_Sym *read_syms;
  bool locals_dropped; // taken over but not kept: nothing more is taken
  const Elf_Internal_Rela *eh_frame_rels; // the .eh_frame section's kept records then
  std::vector<asection *> roots;
  std::vector<asection *> debug_with_relocs;
  std::vector<followed> sections;
  std::vector<uint32_t> slot; // by section index: 1 + place in `sections`, or 0
  std::vector<gc_reach> reaches;
  std::vector<gc_entry_reaches> entries;
  gc_extra_ahead extra;
};

struct gc_inputs_ahead {
  gc_inputs_ahead() = default;
  gc_inputs_ahead(const gc_inputs_ahead &) = delete;
  gc_inputs_ahead &operator=(const gc_inputs_ahead &) = delete;
  ~gc_inputs_ahead() {
    for (gc_file_ahead &fa : files)
      free(fa.read_syms);
  }
  std::vector<gc_file_ahead> files;
  std::unordered_map<const zorv *, size_t> where;
};
gc_inputs_ahead *active_inputs_ahead = nullptr;

// Whether a repeat of `reach` later in the same list does nothing: the
// section it reaches is marked by then, and so is its symbol. Only the
// first unmarked reference to a __start_/__stop_ symbol does something a
// later one does not.
bool repeat_does_nothing(const gc_reach &reach) {
  if (reach.corrupt) return false;
  return reach.h == nullptr || !reach.h->start_stop || reach.h->root.script_defined;
}

// Drops from reaches[begin..] the repeats that do nothing, keeping the
// first of each in place. `order` is scratch.
void drop_repeats(std::vector<gc_reach> &reaches, size_t begin, std::vector<uint32_t> &order) {
  size_t n = reaches.size() - begin;
  if (n < 2) return;
  order.resize(n);
  for (size_t i = 0; i < n; ++i)
    order[i] = uint32_t(i);
  auto key = [&](uint32_t i) {
    const gc_reach &r = reaches[begin + i];
    return std::pair(reinterpret_cast<uintptr_t>(r.h), reinterpret_cast<uintptr_t>(r.target));
  };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    auto ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : a < b;
  });
  std::vector<bool> drop(n, false);
  for (size_t i = 1; i < n; ++i)
    if (key(order[i]) == key(order[i - 1]) && repeat_does_nothing(reaches[begin + order[i]]))
      drop[order[i]] = true;
  size_t kept = begin;
  for (size_t i = 0; i < n; ++i)
    if (!drop[i]) reaches[kept++] = reaches[begin + i];
  reaches.resize(kept);
}

// What gathering one file's reaches reads.
struct reach_gathering {
  zorv_link_info *info;
  asection *section;       // whose relocations are looked at
  elf_reloc_cursor cursor; // the file's symbols, without relocations
  std::vector<gc_reach> *reaches;
};

void gather_reach(reach_gathering *g, uint64_t r_info) {
  unsigned long index = (unsigned long)(r_info >> g->cursor.r_sym_shift);
  if (index == 0) return;
  if (is_local_index(&g->cursor, index)) {
    asection *target = _zorv_elf_gc_mark_hook(g->section, g->info, nullptr, nullptr,
                                              &g->cursor.locsyms[index]);
    if (target != nullptr) g->reaches->push_back({target, nullptr, false});
    return;
  }
  elf_link_hash_entry *h = global_entry(&g->cursor, index);
  if (h == nullptr) {
    g->reaches->push_back({nullptr, nullptr, true});
    return;
  }
  h = elf_follow_link(h);
  g->reaches->push_back({_zorv_elf_gc_mark_hook(g->section, g->info, nullptr, h, nullptr), h,
                         false});
}

bool gather_reach_run(void *closure, const uint64_t *r_info, size_t count) {
  auto *g = static_cast<reach_gathering *>(closure);
  for (size_t i = 0; i < count; ++i)
    gather_reach(g, r_info[i]);
  return true;
}

// Gathers the reaches of the relocations of `sec`; false when its records
// are not at hand.
bool gather_section_reaches(reach_gathering *g, asection *sec, std::vector<uint32_t> &order) {
  zorv *file = sec->owner;
  std::vector<gc_reach> &reaches = *g->reaches;
  size_t begin = reaches.size();
  g->section = sec;
  bool gathered = true;
  if (const Elf_Internal_Rela *kept = elf_section_data_of(sec)->relocs; kept != nullptr) {
    for (uint32_t i = 0; i < sec->reloc_count; ++i)
      gather_reach(g, kept[i].r_info);
  } else {
    std::array<uint64_t, 512> scratch;
    elf_reloc_info_plan plan;
    gathered = _zorv_elf_link_plan_reloc_infos(file, sec, &plan);
    for (unsigned r = 0; r < plan.count && gathered; ++r) {
      const zorv_byte *bytes = _zorv_mapped_bytes(file, plan.runs[r].offset, plan.runs[r].size);
      gathered = bytes != nullptr &&
                 _zorv_elf_link_visit_reloc_info_run(plan, plan.runs[r], bytes, scratch.data(),
                                                     scratch.size(), gather_reach_run, g);
    }
  }
  if (!gathered) {
    reaches.resize(begin);
    return false;
  }
  drop_repeats(reaches, begin, order);
  return true;
}

// Gathers the reaches of the unwind entries of code section `sec` from the
// .eh_frame section's kept records, in the order
// _zorv_elf_gc_mark_section_fdes follows them.
void gather_entry_reaches(reach_gathering *g, gc_file_ahead &fa, asection *sec,
                          asection *eh_frame, std::vector<uint32_t> &order) {
  const Elf_Internal_Rela *rels = fa.eh_frame_rels;
  g->section = eh_frame;
  auto gather_entry = [&](const eh_cie_fde_record *ent, eh_cie_fde_record *cie) {
    size_t begin = fa.reaches.size();
    zorv_vma end = zorv_vma(ent->offset) + ent->size;
    for (size_t r = ent->first_reloc; r < eh_frame->reloc_count && rels[r].r_offset < end; ++r)
      gather_reach(g, rels[r].r_info);
    drop_repeats(fa.reaches, begin, order);
    fa.entries.push_back({cie, uint32_t(begin), uint32_t(fa.reaches.size())});
  };
  for (eh_cie_fde_record *fde = elf_section_data_of(sec)->fde_list; fde != nullptr;
       fde = fde->u.next_fde) {
    gather_entry(fde, nullptr);
    if (eh_cie_fde_record *cie = fde->cie_link.fde_cie; cie != nullptr) gather_entry(cie, cie);
  }
}

// Whether the marking thread may hand `file` to the pool: the file's size,
// which a plan of its relocations asks, is known then.
bool can_look_ahead(zorv *file) {
  return zorv_get_file_size(file) != 0;
}

// The part of `extra` that section `sec`, the next in file order, gives.
void look_for_extra_marks(gc_extra_ahead &extra, asection *sec) {
  uint8_t what = 0;
  if ((sec->flags & SEC_LINKER_CREATED) != 0) what |= gc_extra_ahead::linker_created;
  if ((sec->flags & SEC_ALLOC) != 0 && section_type(sec) != SHT_NOTE)
    what |= gc_extra_ahead::loaded;
  if (linked_to(sec) != nullptr) what |= gc_extra_ahead::linked;
  bool debug = (sec->flags & SEC_DEBUGGING) != 0;
  if (debug && _zorv_startswith(sec->name, ".debug_line.")) extra.debug_fragments = true;
  else if (linked_to(sec) == nullptr && strcmp(sec->name, "__patchable_function_entries") == 0)
    what |= gc_extra_ahead::needs_link;
  if (what != 0) extra.first_pass.push_back({sec, what});
  if ((sec->flags & SEC_GROUP) != 0) {
    if (group_is_metadata(sec)) extra.metadata_groups.push_back(sec);
  } else if ((debug || (sec->flags & (SEC_ALLOC | SEC_LOAD | SEC_RELOC)) == 0) &&
             next_in_group(sec) == nullptr && linked_to(sec) == nullptr) {
    extra.metadata.push_back(sec);
  }
  if (debug) extra.debug.push_back(sec);
}

// One input's look, on any thread: it reads the file's sections, symbols,
// unwind entries and records, and writes only `fa`.
void look_at_input(zorv_link_info *info, gc_file_ahead &fa) {
  zorv *file = fa.file;
  const elf_object_data *tdata = elf_tdata(file);
  const elf_backend_data *bed = get_elf_backend_data(file);
  const Elf_Internal_Shdr &symtab_hdr = tdata->symtab_hdr;
  // The cursor the walk would use, with the symbols the file keeps or, if
  // it keeps none, those the pool reads.
  bool locals_at_hand = fa.gather && !tdata->bad_symtab;
  auto *locsyms = reinterpret_cast<Elf_Internal_Sym *>(symtab_hdr.contents);
  if (locals_at_hand && locsyms == nullptr && symtab_hdr.sh_info != 0) {
    fa.read_syms = _zorv_elf_read_syms_ahead(file, &symtab_hdr, symtab_hdr.sh_info);
    locsyms = fa.read_syms;
    locals_at_hand = locsyms != nullptr;
  }
  reach_gathering g{info, nullptr, {}, &fa.reaches};
  g.cursor.file = file;
  g.cursor.sym_hashes = tdata->sym_hashes;
  g.cursor.locsymcount = symtab_hdr.sh_info;
  g.cursor.extsymoff = symtab_hdr.sh_info;
  g.cursor.r_sym_shift = bed->s->arch_size == 32 ? 8 : 32;
  g.cursor.locsyms = locsyms;
  fa.locsyms = locsyms;
  fa.slot.assign(file->section_count, 0);
  asection *eh_frame = tdata->eh_frame_section;
  const elf_section_data *eh_esd = eh_frame != nullptr ? elf_section_data_of(eh_frame) : nullptr;
  fa.eh_frame_rels = eh_esd != nullptr ? eh_esd->relocs : nullptr;
  std::vector<uint32_t> order;

  for (asection *sec = file->sections; sec != nullptr; sec = sec->next) {
    if (is_root(sec, info)) fa.roots.push_back(sec);
    look_for_extra_marks(fa.extra, sec);
    bool relocs = (sec->flags & SEC_RELOC) != 0 && sec->reloc_count > 0;
    if (relocs && (sec->flags & SEC_DEBUGGING) != 0) {
      fa.debug_with_relocs.push_back(sec);
      continue;
    }
    const elf_section_data *esd = elf_section_data_of(sec);
    if (!locals_at_hand || esd == nullptr || sec->index >= fa.slot.size()) continue;
    gc_file_ahead::followed f{sec, esd->relocs, 0, 0, 0, 0, false, false};
    f.begin = uint32_t(fa.reaches.size());
    f.ready = relocs && sec != eh_frame && gather_section_reaches(&g, sec, order);
    f.end = uint32_t(fa.reaches.size());
    f.entries_begin = uint32_t(fa.entries.size());
    f.entries_ready = esd->fde_list != nullptr && fa.eh_frame_rels != nullptr;
    if (f.entries_ready) gather_entry_reaches(&g, fa, sec, eh_frame, order);
    f.entries_end = uint32_t(fa.entries.size());
    if (!f.ready && !f.entries_ready) continue;
    fa.sections.push_back(f);
    fa.slot[sec->index] = uint32_t(fa.sections.size());
  }
}

// What was gathered for `sec`, with its file's record in `*file`; null if
// nothing.
gc_file_ahead::followed *gathered_for(asection *sec, gc_file_ahead **file) {
  gc_inputs_ahead *ahead = active_inputs_ahead;
  if (ahead == nullptr || util_thread_count() < 2) return nullptr;
  auto found = ahead->where.find(sec->owner);
  if (found == ahead->where.end()) return nullptr;
  gc_file_ahead &fa = ahead->files[found->second];
  if (sec->index >= fa.slot.size() || fa.slot[sec->index] == 0) return nullptr;
  gc_file_ahead::followed &f = fa.sections[fa.slot[sec->index] - 1];
  if (f.section != sec) return nullptr;
  *file = &fa;
  return &f;
}

// Whether the file's local symbols are those its reaches were gathered
// with. Where the walk's cursor would read them, it takes over those the
// pool read (and keeps them with `keep`, or where the link keeps memory).
bool locals_as_gathered(zorv_link_info *info, gc_file_ahead &fa, bool keep) {
  if (fa.locals_dropped) return false;
  const zorv_byte *now = elf_tdata(fa.file)->symtab_hdr.contents;
  if (now == reinterpret_cast<const zorv_byte *>(fa.locsyms)) return true;
  if (now != nullptr || fa.read_syms == nullptr) return false;
  elf_reloc_cursor cursor;
  Elf_Internal_Sym *syms = fa.read_syms;
  fa.read_syms = nullptr;
  if (!_zorv_elf_init_reloc_cursor(&cursor, info, fa.file, keep, syms)) return false;
  _zorv_elf_fini_reloc_cursor(&cursor, fa.file);
  // Not kept, they are gone with the cursor.
  fa.locals_dropped = elf_tdata(fa.file)->symtab_hdr.contents == nullptr;
  return true;
}

// Applies reaches[begin, end) of `fa`, met following a section of its file.
bool apply_reaches(zorv_link_info *info, elf_gc_mark_hook_fn hook, const gc_file_ahead &fa,
                   uint32_t begin, uint32_t end) {
  // The symbols and sections are spread over memory: they are asked for a
  // few reaches ahead.
  constexpr uint32_t prefetch_distance = 8;
  for (uint32_t i = begin; i < end; ++i) {
    if (i + prefetch_distance < end) {
      const gc_reach &next = fa.reaches[i + prefetch_distance];
      if (next.h != nullptr) __builtin_prefetch(next.h);
      if (next.target != nullptr) __builtin_prefetch(next.target);
    }
    const gc_reach &reach = fa.reaches[i];
    if (reach.corrupt) {
      info->callbacks->error_printf(elf_msg::corrupt_input, fa.file);
      continue;
    }
    bool start_stop = false;
    asection *rsec = reach.target;
    if (reach.h != nullptr) mark_global_symbol(info, reach.h, &start_stop, &rsec);
    if (!mark_reached(info, rsec, start_stop, hook)) return false;
  }
  return true;
}

// Follows the relocations of `sec` through the reaches gathered ahead (`f`
// of `fa`, from gathered_for), if there are such, gathered with `hook`,
// and its records are still those gathered from: 1 then,
// and 0 when there are none (the walk reads the relocations). The records
// are read and kept where the walk would have kept them; -1 when that read
// fails, as the walk's would.
int follow_gathered_relocs(zorv_link_info *info, asection *sec, elf_gc_mark_hook_fn hook,
                           gc_file_ahead *fa, gc_file_ahead::followed *f) {
  if (f == nullptr || !f->ready || hook != _zorv_elf_gc_mark_hook) return 0;
  f->ready = false;
  if (!locals_as_gathered(info, *fa, false) || elf_section_data_of(sec)->relocs != f->kept)
    return 0;
  if (_zorv_elf_link_keep_memory(info) && f->kept == nullptr &&
      _zorv_elf_link_info_read_relocs(sec->owner, info, sec, nullptr, nullptr, true) == nullptr)
    return -1;
  return apply_reaches(info, hook, *fa, f->begin, f->end) ? 1 : -1;
}

// The same for the unwind entries of the code section of `f` in `eh_frame`.
// With the entries' records kept, the walk's cursor neither reads nor
// keeps anything.
int follow_gathered_entries(zorv_link_info *info, asection *eh_frame, elf_gc_mark_hook_fn hook,
                            gc_file_ahead *fa, gc_file_ahead::followed *f) {
  if (f == nullptr || !f->entries_ready || hook != _zorv_elf_gc_mark_hook) return 0;
  f->entries_ready = false;
  if (!locals_as_gathered(info, *fa, true) ||
      elf_section_data_of(eh_frame)->relocs != fa->eh_frame_rels)
    return 0;
  for (uint32_t e = f->entries_begin; e < f->entries_end; ++e) {
    const gc_entry_reaches &entry = fa->entries[e];
    if (entry.cie != nullptr) {
      if (entry.cie->u.cie.gc_marked) continue;
      entry.cie->u.cie.gc_marked = 1;
    }
    if (!apply_reaches(info, hook, *fa, entry.begin, entry.end)) return -1;
  }
  return 1;
}

bool follow_section(zorv_link_info *info, asection *sec, elf_gc_mark_hook_fn hook) {
  elf_section_data *esd = elf_section_data_of(sec);
  if (esd == nullptr || !is_elf(sec->owner)) return true;
  zorv *owner = sec->owner;

  // A group is kept or dropped whole: its members form a ring.
  if (asection *member = esd->next_in_group; member != nullptr && !member->gc_mark)
    if (!_zorv_elf_gc_mark(info, member, hook)) return false;

  asection *eh_frame = elf_tdata(owner)->eh_frame_section;
  gc_file_ahead *fa = nullptr;
  gc_file_ahead::followed *ahead = gathered_for(sec, &fa);
  if ((sec->flags & SEC_RELOC) != 0 && sec->reloc_count > 0 && sec != eh_frame) {
    // What the pool gathered ahead, where it did.
    int gathered = follow_gathered_relocs(info, sec, hook, fa, ahead);
    if (gathered < 0) return false;
    // Debug information is full of references to the file's own sections;
    // once none of its debugging sections is left to keep, only references
    // to global symbols can still do something.
    bool skip_locals = hook == gc_mark_debug_section && all_debug_sections_marked(owner);
    // With the file's local symbols at hand already, those references are
    // found without reading the relocations.
    const elf_object_data *tdata = elf_tdata(owner);
    bool followed = gathered > 0;
    if (skip_locals && !tdata->bad_symtab &&
        (tdata->symtab_hdr.contents != nullptr || tdata->symtab_hdr.sh_info == 0)) {
      elf_reloc_cursor cursor;
      if (!_zorv_elf_init_reloc_cursor(&cursor, info, owner, false)) return false;
      bool ok = true;
      followed = follow_debug_globals(info, sec, &cursor, &ok);
      _zorv_elf_fini_reloc_cursor(&cursor, owner);
      if (!ok) return false;
    }
    if (!followed) {
      elf_reloc_cursor cursor;
      if (!_zorv_elf_init_reloc_cursor_for_section(&cursor, info, sec, false)) return false;
      bool ok = true;
      for (; cursor.rel < cursor.relend; ++cursor.rel) {
        if (skip_locals) {
          unsigned long index = (unsigned long)(cursor.rel->r_info >> cursor.r_sym_shift);
          if (index == 0 || is_local_index(&cursor, index)) continue;
        }
        if (!_zorv_elf_gc_mark_reloc(info, sec, hook, &cursor)) {
          ok = false;
          break;
        }
      }
      _zorv_elf_fini_reloc_cursor_for_section(&cursor, sec);
      if (!ok) return false;
    }
  }

  // The unwind entries of kept code keep their personality routines and
  // language-specific data.
  int entries = eh_frame != nullptr && esd->fde_list != nullptr
                    ? follow_gathered_entries(info, eh_frame, hook, fa, ahead)
                    : 0;
  if (entries < 0) return false;
  if (eh_frame != nullptr && esd->fde_list != nullptr && entries == 0) {
    elf_reloc_cursor cursor;
    if (!_zorv_elf_init_reloc_cursor_for_section(&cursor, info, eh_frame, true)) return false;
    bool ok = _zorv_elf_gc_mark_section_fdes(info, sec, eh_frame, hook, &cursor);
    _zorv_elf_fini_reloc_cursor_for_section(&cursor, eh_frame);
    if (!ok) return false;
  }

  if (asection *entry = esd->eh_frame_entry; entry != nullptr && !entry->gc_mark)
    if (!_zorv_elf_gc_mark(info, entry, hook)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Debug sections

// What a debugging section's relocation keeps: only other debugging
// sections, so that debug information never keeps code alive.
asection *gc_mark_debug_section(asection *sec, zorv_link_info *, Elf_Internal_Rela *,
                                elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  if (h != nullptr) {
    if (is_defined(h) && (h->root.u.def.section->flags & SEC_DEBUGGING) != 0)
      return h->root.u.def.section;
    return nullptr;
  }
  if (sym == nullptr) return nullptr;
  asection *target = zorv_elf_index_to_section(sec->owner, sym->st_shndx);
  return target != nullptr && (target->flags & SEC_DEBUGGING) != 0 ? target : nullptr;
}

// Whether a section reachable along `sec`'s chain of linked-to sections is
// marked. The chain is walked with the linker mark as a visited flag, so a
// loop ends; the flags are cleared again.
bool linked_to_chain_marked(const asection *sec) {
  bool marked = false;
  for (asection *s = linked_to(sec); s != nullptr && !s->linker_mark; s = linked_to(s)) {
    if (s->gc_mark) {
      marked = true;
      break;
    }
    s->linker_mark = 1;
  }
  for (asection *s = linked_to(sec); s != nullptr && s->linker_mark; s = linked_to(s))
    s->linker_mark = 0;
  return marked;
}

// A group whose members are all debugging sections, or all hold nothing
// that is loaded or relocated, is metadata that goes with a kept file.
bool group_is_metadata(const asection *group) {
  asection *first = next_in_group(group);
  if (first == nullptr) return false;
  bool all_debug = true;
  bool all_nonalloc = true;
  asection *s = first;
  do {
    if ((s->flags & SEC_DEBUGGING) == 0) all_debug = false;
    if ((s->flags & (SEC_ALLOC | SEC_LOAD | SEC_RELOC)) != 0) all_nonalloc = false;
    s = next_in_group(s);
  } while (s != nullptr && s != first);
  return all_debug || all_nonalloc;
}

void mark_group_members(const asection *group) {
  asection *first = next_in_group(group);
  asection *s = first;
  while (s != nullptr) {
    s->gc_mark = 1;
    s = next_in_group(s);
    if (s == first) break;
  }
}

// Fragmented line tables (.debug_line.text.f) follow their code section
// (.text.f): they are unmarked again when it goes.
void drop_fragments_of_removed_code(zorv *zfile) {
  std::unordered_set<std::string_view> removed_code;
  for (asection *s = zfile->sections; s != nullptr; s = s->next)
    if (!s->gc_mark && (s->flags & SEC_CODE) != 0) removed_code.insert(s->name);
  if (removed_code.empty()) return;
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if (!s->gc_mark || (s->flags & SEC_DEBUGGING) == 0) continue;
    std::string_view name = s->name;
    for (size_t start = 1; start < name.size(); ++start)
      if (removed_code.contains(name.substr(start))) {
        s->gc_mark = 0;
        break;
      }
  }
}

// ---------------------------------------------------------------------------
// Virtual tables

unsigned vtable_log_align(const elf_link_hash_entry *h, const zorv_link_info *info) {
  zorv *owner = is_defined(h) ? h->root.u.def.section->owner : nullptr;
  if (!is_elf(owner)) owner = info->output_zorv;
  return get_elf_backend_data(owner)->s->log_file_align;
}

bool vtable_has_parent(const elf_link_hash_entry *h) {
  return !h->start_stop && h->link_extra.vtable != nullptr &&
         h->link_extra.vtable->parent != nullptr;
}

// Merges the parent's used entries into `h`'s table.
void merge_parent_vtable(elf_link_hash_entry *h, zorv_link_info *info) {
  elf_vtable_record *vt = h->link_extra.vtable;
  elf_link_hash_entry *parent = vt->parent;
  const elf_vtable_record *pvt = parent->start_stop ? nullptr : parent->link_extra.vtable;
  if (vt->used == nullptr) {
    if (pvt != nullptr) {
      vt->used = pvt->used;
      vt->size = pvt->size;
    }
    return;
  }
  vt->used[-1] = true;
  if (pvt == nullptr || pvt->used == nullptr) return;
  // Only as many entries as both tables have: a parent larger than its
  // child must not write past the child's flags.
  unsigned log_align = vtable_log_align(h, info);
  uint64_t n = std::min(pvt->size >> vtable_log_align(parent, info), vt->size >> log_align);
  for (uint64_t i = 0; i < n; ++i)
    if (pvt->used[i]) vt->used[i] = true;
}

struct vtable_closure {
  zorv_link_info *info;
  bool ok;
  bool some_parent; // a vtable with a parent was seen
  // What keeps the sections of symbols the dynamic symbols need, while it
  // has not stopped the walk of its own; null when there is none to make.
  bool (*dynamic_ref)(elf_link_hash_entry *h, void *info);
};

// The parent's entries are merged first, along the whole chain; a chain
// that loops back merges each table once.
bool propagate_vtable_entries_used(elf_link_hash_entry *h, void *data) {
  auto *closure = static_cast<vtable_closure *>(data);
  std::vector<elf_link_hash_entry *> chain;
  std::unordered_set<elf_link_hash_entry *> seen;
  for (elf_link_hash_entry *e = h; vtable_has_parent(e);) {
    elf_vtable_record *vt = e->link_extra.vtable;
    if (vt->parent == no_vtable_parent) break;
    if (vt->used != nullptr && vt->used[-1]) break;
    if (!seen.insert(e).second) break;
    chain.push_back(e);
    e = vt->parent;
  }
  for (size_t i = chain.size(); i-- > 0;)
    merge_parent_vtable(chain[i], closure->info);
  return true;
}

// The first walk of the symbols: the vtables' used entries are merged, and
// the sections the dynamic symbols need are kept. Neither reads what the
// other writes, so one walk does what a walk for each would.
bool merge_vtables_and_keep_dynamic_refs(elf_link_hash_entry *h, void *data) {
  auto *closure = static_cast<vtable_closure *>(data);
  propagate_vtable_entries_used(h, closure);
  if (vtable_has_parent(h)) closure->some_parent = true;
  if (closure->dynamic_ref != nullptr && !closure->dynamic_ref(h, closure->info))
    closure->dynamic_ref = nullptr;
  return true;
}

// Relocations in a vtable's slots that nothing calls through become empty,
// so they no longer keep their functions.
bool smash_unused_vtentry_relocs(elf_link_hash_entry *h, void *data) {
  auto *closure = static_cast<vtable_closure *>(data);
  if (!vtable_has_parent(h)) return true;
  ZORV_ASSERT(is_defined(h));
  if (!is_defined(h)) return true;
  asection *sec = h->root.u.def.section;
  if (!is_elf(sec->owner) || sec->reloc_count == 0) return true;
  Elf_Internal_Rela *rels =
      _zorv_elf_link_info_read_relocs(sec->owner, closure->info, sec, nullptr, nullptr, true);
  if (rels == nullptr) {
    closure->ok = false;
    return false;
  }
  const elf_vtable_record *vt = h->link_extra.vtable;
  unsigned log_align = vtable_log_align(h, closure->info);
  zorv_vma start = h->root.u.def.value;
  zorv_vma end = start + vt->size;
  if (end < start) end = ~zorv_vma(0);
  for (Elf_Internal_Rela *rel = rels; rel < rels + sec->reloc_count; ++rel) {
    if (rel->r_offset < start || rel->r_offset >= end) continue;
    zorv_vma offset = rel->r_offset - start;
    if (vt->used != nullptr && offset < vt->size && vt->used[offset >> log_align]) continue;
    rel->r_offset = 0;
    rel->r_info = 0;
    rel->r_addend = 0;
  }
  if (elf_section_data_of(sec)->relocs != rels) free(rels);
  return true;
}

// ---------------------------------------------------------------------------
// The inputs the collector works on

bool collects_input(zorv *zfile, zorv *output, const elf_link_hash_table *htab) {
  if (!has_collectable_sections(zfile) || elf_tdata(zfile)->object_id != htab->target_id)
    return false;
  const elf_backend_data *bed = get_elf_backend_data(output);
  auto compatible = bed->relocs_compatible != nullptr ? bed->relocs_compatible
                                                      : _zorv_elf_default_relocs_compatible;
  return compatible(zfile->target, output->target);
}

bool is_root(const asection *sec, const zorv_link_info *info) {
  if ((sec->flags & SEC_KEEP) != 0) return true;
  const elf_section_data *esd = elf_section_data_of(sec);
  if (esd == nullptr) return false;
  uint32_t type = esd->this_hdr.sh_type;
  if (zorv_link_relocatable(info) &&
      (type == SHT_PREINIT_ARRAY || type == SHT_INIT_ARRAY || type == SHT_FINI_ARRAY))
    return true;
  if (type == SHT_NOTE && esd->next_in_group == nullptr && esd->linked_to == nullptr) return true;
  return (esd->this_hdr.sh_flags & SHF_GNU_RETAIN) != 0 &&
         (elf_tdata(sec->owner)->gnu_osabi_features & elf_gnu_osabi_retain) != 0;
}

// Excludes the unmarked sections of a collected input, saying so with
// --print-gc-sections; with `said` given, the sections to say it of go
// there instead. It writes the file's own sections only.
void sweep_input(const zorv_link_info *info, zorv *zfile, std::vector<asection *> *said) {
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    // A group goes with its members; an empty one keeps its own mark.
    if ((sec->flags & SEC_GROUP) != 0)
      if (asection *first = next_in_group(sec); first != nullptr) sec->gc_mark = first->gc_mark;
    if (sec->gc_mark || (sec->flags & SEC_EXCLUDE) != 0) continue;
    sec->flags |= SEC_EXCLUDE;
    if (!info->print_gc_sections || sec->size == 0) continue;
    if (said != nullptr)
      said->push_back(sec);
    else
      _zorv_error_handler(elf_msg::gc_removing_section, sec, zfile);
  }
}

// Parses the inputs' .eh_frame sections so that code sections know their
// FDEs; the FDEs then keep what they name only when their code is kept.
void scan_eh_frames(zorv_link_info *info) {
  std::vector<asection *> frames;
  for (zorv *zfile = info->input_zorvs; zfile != nullptr; zfile = zfile->link.next) {
    if (!has_collectable_sections(zfile)) continue;
    for (asection *sec = zorv_get_section_by_name(zfile, ".eh_frame"); sec != nullptr;
         sec = zorv_get_next_section_by_name(nullptr, sec))
      frames.push_back(sec);
  }
  // The files' local symbols are read by the pool ahead of the scan.
  elf_local_syms_ahead ahead(frames);
  for (size_t k = 0; k < frames.size(); ++k) {
    asection *sec = frames[k];
    zorv *zfile = sec->owner;
    elf_reloc_cursor cursor;
    if (!_zorv_elf_init_reloc_cursor_for_section(&cursor, info, sec, false, ahead.take(k))) {
      // The rest of this file's .eh_frame sections are left unscanned.
      while (k + 1 < frames.size() && frames[k + 1]->owner == zfile)
        ++k;
      continue;
    }
    _zorv_elf_scan_eh_frame(zfile, info, sec, &cursor);
    if (elf_section_data_of(sec)->sec_info != nullptr && (sec->flags & SEC_LINKER_CREATED) == 0)
      elf_tdata(zfile)->eh_frame_section = sec;
    _zorv_elf_fini_reloc_cursor_for_section(&cursor, sec);
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Marking

bool _zorv_elf_gc_mark(zorv_link_info *info, asection *section, elf_gc_mark_hook_fn mark_hook) {
  section->gc_mark = 1;
  if (mark_hook == nullptr) mark_hook = _zorv_elf_gc_mark_hook;
  if (active_work_list != nullptr) {
    active_work_list->push_back({section, mark_hook});
    return true;
  }

  std::vector<gc_work_item> work;
  active_work_list = &work;
  work.push_back({section, mark_hook});
  bool ok = true;
  while (ok && !work.empty()) {
    gc_work_item item = work.back();
    work.pop_back();
    ok = follow_section(info, item.section, item.hook);
  }
  active_work_list = nullptr;
  return ok;
}

bool _zorv_elf_gc_mark_reloc(zorv_link_info *info, asection *section, elf_gc_mark_hook_fn mark_hook,
                             elf_reloc_cursor *cursor) {
  bool start_stop = false;
  asection *rsec = _zorv_elf_gc_mark_rsec(info, section, mark_hook, cursor, &start_stop);
  return mark_reached(info, rsec, start_stop, mark_hook);
}

asection *_zorv_elf_gc_mark_rsec(zorv_link_info *info, asection *section,
                                 elf_gc_mark_hook_fn mark_hook, elf_reloc_cursor *cursor,
                                 bool *start_stop) {
  if (cursor->rel == nullptr || cursor->rel >= cursor->relend) return nullptr;
  if (mark_hook == nullptr) mark_hook = _zorv_elf_gc_mark_hook;
  unsigned long index = (unsigned long)(cursor->rel->r_info >> cursor->r_sym_shift);
  if (index == 0) return nullptr;

  if (is_local_index(cursor, index))
    return mark_hook(section, info, cursor->rel, nullptr, &cursor->locsyms[index]);

  elf_link_hash_entry *h = global_entry(cursor, index);
  if (h == nullptr) {
    info->callbacks->error_printf(elf_msg::corrupt_input, section->owner);
    return nullptr;
  }
  h = elf_follow_link(h);
  if (asection *rsec; mark_global_symbol(info, h, start_stop, &rsec)) return rsec;
  return mark_hook(section, info, cursor->rel, h, nullptr);
}

// ---------------------------------------------------------------------------
// Back-end defaults

asection *_zorv_elf_gc_mark_hook(asection *section, zorv_link_info *, Elf_Internal_Rela *,
                                 elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  if (h != nullptr) {
    switch (h->root.type) {
    case zorv_link_hash_defined:
    case zorv_link_hash_defweak:
      return h->root.u.def.section;
    case zorv_link_hash_common:
      return h->root.u.c.p != nullptr ? h->root.u.c.p->section : nullptr;
    default:
      return nullptr;
    }
  }
  if (sym == nullptr) return nullptr;
  return zorv_elf_index_to_section(section->owner, sym->st_shndx);
}

void _zorv_elf_gc_keep(zorv_link_info *info) {
  if (!is_elf_hash_table(info->hash)) return;
  elf_link_hash_table *htab = elf_hash_table(info);
  for (zorv_sym_chain *sym = info->gc_sym_list; sym != nullptr; sym = sym->next) {
    if (sym->name == nullptr) continue;
    elf_link_hash_entry *h = elf_link_hash_lookup(htab, sym->name, false, false, false);
    if (h != nullptr && is_defined(h) && !zorv_is_const_section(h->root.u.def.section))
      h->root.u.def.section->flags |= SEC_KEEP;
  }
}

bool _zorv_elf_gc_mark_dynamic_ref_symbol(elf_link_hash_entry *h, void *data) {
  auto *info = static_cast<zorv_link_info *>(data);
  if (!is_defined(h)) return true;
  if (h->start_stop && !h->root.script_defined && info->start_stop_gc) return true;
  asection *sec = h->root.u.def.section;
  if (zorv_is_const_section(sec)) return true;

  bool keep = h->shared_reference && !h->forced_local;
  if (!keep) {
    bool regular =
        h->regular_definition || (h->root.type == zorv_link_hash_defined && !h->shared_definition);
    unsigned visibility = elf_entry_visibility(h);
    bool executable = info->output_type == zorv_link_output_executable ||
                      info->output_type == zorv_link_output_pie;
    const zorv_elf_dynamic_list *list = info->dynamic_list;
    bool exported = !executable || info->gc_keep_exported || info->export_dynamic ||
                    (h->forced_dynamic && list != nullptr && list->match != nullptr &&
                     list->match(const_cast<elf_version_pattern_head *>(&list->head), nullptr,
                                 h->root.root.string) != nullptr);
    keep = regular && visibility != STV_INTERNAL && visibility != STV_HIDDEN && exported &&
           (h->versioned >= elf_versioned ||
            !zorv_hide_symbol_by_version(info->version_info, h->root.root.string));
  }
  if (keep) sec->flags |= SEC_KEEP;
  return true;
}

namespace {

// The default extra marking of an input the pool looked at, from what the
// look found: what the walk over all its sections would do, in the same
// order.
bool mark_extra_sections_looked_at(zorv_link_info *info, const gc_file_ahead &fa,
                                   elf_gc_mark_hook_fn mark_hook) {
  const gc_extra_ahead &extra = fa.extra;
  bool some_kept = false;
  constexpr size_t prefetch_distance = 8;
  for (size_t i = 0; i < extra.first_pass.size(); ++i) {
    if (i + prefetch_distance < extra.first_pass.size())
      __builtin_prefetch(extra.first_pass[i + prefetch_distance].section);
    auto [section, what] = extra.first_pass[i];
    if ((what & gc_extra_ahead::linker_created) != 0) {
      section->gc_mark = 1;
    } else if (section->gc_mark && (what & gc_extra_ahead::loaded) != 0) {
      some_kept = true;
    } else if (!section->gc_mark && (what & gc_extra_ahead::linked) != 0 &&
               linked_to_chain_marked(section)) {
      if (!_zorv_elf_gc_mark(info, section, mark_hook)) return false;
    }
    if ((what & gc_extra_ahead::needs_link) != 0) {
      info->callbacks->error_printf(elf_msg::gc_need_linked_to, fa.file, section);
      return false;
    }
  }
  if (!some_kept) return true;

  for (asection *group : extra.metadata_groups)
    mark_group_members(group);
  for (asection *section : extra.metadata)
    section->gc_mark = 1;
  bool kept_debug = std::any_of(extra.debug.begin(), extra.debug.end(),
                                [](const asection *s) { return s->gc_mark; });
  if (extra.debug_fragments) drop_fragments_of_removed_code(fa.file);
  if (kept_debug)
    for (asection *section : extra.debug)
      if (section->gc_mark)
        if (!_zorv_elf_gc_mark(info, section, gc_mark_debug_section)) return false;
  return true;
}

} // namespace

bool _zorv_elf_gc_mark_extra_sections(zorv_link_info *info, elf_gc_mark_hook_fn mark_hook) {
  for (zorv *ifile = info->input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    if (!has_collectable_sections(ifile)) continue;
    if (gc_inputs_ahead *ahead = active_inputs_ahead; ahead != nullptr) {
      if (auto found = ahead->where.find(ifile); found != ahead->where.end()) {
        if (!mark_extra_sections_looked_at(info, ahead->files[found->second], mark_hook))
          return false;
        continue;
      }
    }

    bool some_kept = false;
    bool debug_fragments = false;
    for (asection *section = ifile->sections; section != nullptr; section = section->next) {
      if ((section->flags & SEC_LINKER_CREATED) != 0) {
        section->gc_mark = 1;
      } else if (section->gc_mark && (section->flags & SEC_ALLOC) != 0 &&
                 section_type(section) != SHT_NOTE) {
        some_kept = true;
      } else if (!section->gc_mark && linked_to_chain_marked(section)) {
        if (!_zorv_elf_gc_mark(info, section, mark_hook)) return false;
      }

      if (!debug_fragments && (section->flags & SEC_DEBUGGING) != 0 &&
          _zorv_startswith(section->name, ".debug_line.")) {
        debug_fragments = true;
      } else if (strcmp(section->name, "__patchable_function_entries") == 0 &&
                 linked_to(section) == nullptr) {
        info->callbacks->error_printf(elf_msg::gc_need_linked_to, ifile, section);
        return false;
      }
    }

    // Nothing of the file is loaded: its debug and special sections go too.
    if (!some_kept) continue;

    bool kept_debug = false;
    for (asection *section = ifile->sections; section != nullptr; section = section->next) {
      if ((section->flags & SEC_GROUP) != 0) {
        if (group_is_metadata(section)) mark_group_members(section);
      } else if (((section->flags & SEC_DEBUGGING) != 0 ||
                  (section->flags & (SEC_ALLOC | SEC_LOAD | SEC_RELOC)) == 0) &&
                 next_in_group(section) == nullptr && linked_to(section) == nullptr) {
        section->gc_mark = 1;
      }
      if (section->gc_mark && (section->flags & SEC_DEBUGGING) != 0) kept_debug = true;
    }
    // Group members may come before their group section.
    for (asection *section = ifile->sections; !kept_debug && section != nullptr;
         section = section->next)
      if (section->gc_mark && (section->flags & SEC_DEBUGGING) != 0) kept_debug = true;

    if (debug_fragments) drop_fragments_of_removed_code(ifile);

    if (kept_debug)
      for (asection *section = ifile->sections; section != nullptr; section = section->next)
        if (section->gc_mark && (section->flags & SEC_DEBUGGING) != 0)
          if (!_zorv_elf_gc_mark(info, section, gc_mark_debug_section)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The collector

bool zorv_elf_gc_sections(zorv *output, zorv_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed == nullptr || !bed->can_gc_sections || !is_elf_hash_table(info->hash)) {
    _zorv_error_handler(elf_msg::gc_sections_ignored);
    return true;
  }
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_gc_mark_hook_fn hook =
      bed->gc_mark_hook != nullptr ? bed->gc_mark_hook : _zorv_elf_gc_mark_hook;

  (bed->gc_keep != nullptr ? bed->gc_keep : _zorv_elf_gc_keep)(info);

  if (info->eh_frame_hdr_type != compact_eh_hdr) scan_eh_frames(info);

  vtable_closure closure{info, true, false, nullptr};
  if (htab->dynamic_sections_created || info->gc_keep_exported)
    closure.dynamic_ref = bed->gc_mark_dynamic_ref != nullptr
                              ? bed->gc_mark_dynamic_ref
                              : _zorv_elf_gc_mark_dynamic_ref_symbol;
  elf_link_hash_traverse(htab, merge_vtables_and_keep_dynamic_refs, &closure);
  // Only a vtable with a parent has slots to empty.
  if (closure.some_parent) elf_link_hash_traverse(htab, smash_unused_vtentry_relocs, &closure);
  if (!closure.ok) return false;

  // With threads, the pool looks at the inputs first: their roots, their
  // debugging sections whose looks it may take ahead, what the extra
  // marking asks of their sections, and what the relocations and unwind
  // entries of their other sections reach.
  gc_inputs_ahead inputs;
  debug_globals_ahead ahead;
  if (util_thread_count() > 1) {
    for (zorv *zfile = info->input_zorvs; zfile != nullptr; zfile = zfile->link.next)
      if (collects_input(zfile, output, htab)) {
        inputs.where.emplace(zfile, inputs.files.size());
        inputs.files.push_back({});
        inputs.files.back().file = zfile;
        inputs.files.back().gather = can_look_ahead(zfile);
      }
    util_parallel_for(inputs.files.size(),
                      [info, &inputs](size_t i) { look_at_input(info, inputs.files[i]); });
    for (const gc_file_ahead &fa : inputs.files)
      for (asection *sec : fa.debug_with_relocs) {
        ahead.where.emplace(sec, ahead.sections.size());
        ahead.sections.push_back(sec);
      }
  }
  struct active_guard {
    active_guard(gc_inputs_ahead *i, debug_globals_ahead *a) {
      active_inputs_ahead = i;
      active_debug_ahead = a;
    }
    ~active_guard() {
      active_inputs_ahead = nullptr;
      active_debug_ahead = nullptr;
    }
  } guard(&inputs, &ahead);

  if (util_thread_count() > 1) {
    for (const gc_file_ahead &fa : inputs.files)
      for (asection *sec : fa.roots)
        if (!sec->gc_mark && (sec->flags & SEC_EXCLUDE) == 0)
          if (!_zorv_elf_gc_mark(info, sec, hook)) return false;
  } else {
    for (zorv *zfile = info->input_zorvs; zfile != nullptr; zfile = zfile->link.next) {
      if (!collects_input(zfile, output, htab)) continue;
      for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next)
        if (!sec->gc_mark && (sec->flags & SEC_EXCLUDE) == 0 && is_root(sec, info))
          if (!_zorv_elf_gc_mark(info, sec, hook)) return false;
    }
  }

  if (!(bed->gc_mark_extra_sections != nullptr ? bed->gc_mark_extra_sections
                                               : _zorv_elf_gc_mark_extra_sections)(info, hook))
    return false;

  if (util_thread_count() > 1) {
    // Each input is swept on a thread; what is said of them is said after,
    // in their order.
    std::vector<std::vector<asection *>> said(inputs.files.size());
    util_parallel_for(inputs.files.size(), [info, &inputs, &said](size_t i) {
      sweep_input(info, inputs.files[i].file, &said[i]);
    });
    for (size_t i = 0; i < said.size(); ++i)
      for (asection *sec : said[i])
        _zorv_error_handler(elf_msg::gc_removing_section, sec, inputs.files[i].file);
  } else {
    for (zorv *zfile = info->input_zorvs; zfile != nullptr; zfile = zfile->link.next)
      if (collects_input(zfile, output, htab)) sweep_input(info, zfile, nullptr);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Symbols of a cursor

asection *_zorv_elf_section_for_symbol(elf_reloc_cursor *cursor, unsigned long index,
                                       bool discarded_only) {
  if (!is_local_index(cursor, index)) {
    elf_link_hash_entry *h = global_entry(cursor, index);
    if (h == nullptr) return nullptr;
    h = elf_follow_link(h);
    if (is_defined(h) && is_discarded(h->root.u.def.section)) return h->root.u.def.section;
    return nullptr;
  }
  asection *sec = zorv_elf_index_to_section(cursor->file, cursor->locsyms[index].st_shndx);
  if (sec != nullptr && (!discarded_only || is_discarded(sec))) return sec;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Compact .eh_frame_entry sections

bool zorv_elf_parse_eh_frame_entries(zorv *, zorv_link_info *info) {
  for (zorv *ifile = info->input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    if (!has_collectable_sections(ifile)) continue;
    elf_reloc_cursor cursor;
    if (!_zorv_elf_init_reloc_cursor(&cursor, info, ifile, false)) return false;
    for (asection *sec = ifile->sections; sec != nullptr; sec = sec->next) {
      if (!_zorv_startswith(sec->name, ".eh_frame_entry")) continue;
      if (sec->reloc_count == 0) {
        cursor.rels = cursor.rel = cursor.relend = nullptr;
      } else {
        cursor.rels = _zorv_elf_link_info_read_relocs(ifile, info, sec, nullptr, nullptr,
                                                      _zorv_elf_link_keep_memory(info));
        if (cursor.rels == nullptr) continue;
        cursor.rel = cursor.rels;
        cursor.relend = cursor.rels + sec->reloc_count;
      }
      _zorv_elf_attach_eh_frame_entry(info, sec, &cursor);
      if (cursor.rels != nullptr && elf_section_data_of(sec)->relocs != cursor.rels)
        free(cursor.rels);
      cursor.rels = cursor.rel = cursor.relend = nullptr;
    }
    _zorv_elf_fini_reloc_cursor(&cursor, ifile);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Virtual tables

bool zorv_elf_gc_record_vtinherit(zorv *zfile, asection *section, elf_link_hash_entry *h,
                                  zorv_vma offset) {
  const elf_object_data *tdata = elf_tdata(zfile);
  size_t extsymoff = tdata->bad_symtab ? 0 : tdata->symtab_hdr.sh_info;
  size_t count = global_symbol_count(zfile, extsymoff);
  elf_link_hash_entry *child = nullptr;
  for (size_t i = 0; tdata->sym_hashes != nullptr && i < count; ++i) {
    elf_link_hash_entry *e = tdata->sym_hashes[i];
    if (e != nullptr && is_defined(e) && e->root.u.def.section == section &&
        e->root.u.def.value == offset) {
      child = e;
      break;
    }
  }
  if (child == nullptr) {
    _zorv_error_handler(elf_msg::vtinherit_no_symbol, zfile, section, (unsigned long)offset);
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  if (child->link_extra.vtable == nullptr) {
    child->link_extra.vtable =
        static_cast<elf_vtable_record *>(zorv_zalloc(zfile, sizeof(elf_vtable_record)));
    if (child->link_extra.vtable == nullptr) return false;
  }
  child->link_extra.vtable->parent = h != nullptr ? h : no_vtable_parent;
  return true;
}

bool zorv_elf_gc_record_vtentry(zorv *zfile, asection *section, elf_link_hash_entry *h,
                                zorv_vma addend) {
  if (h == nullptr) {
    _zorv_error_handler(elf_msg::corrupt_vtentry, zfile, section);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (h->link_extra.vtable == nullptr) {
    h->link_extra.vtable =
        static_cast<elf_vtable_record *>(zorv_zalloc(zfile, sizeof(elf_vtable_record)));
    if (h->link_extra.vtable == nullptr) return false;
  }
  elf_vtable_record *vt = h->link_extra.vtable;
  unsigned log_align = get_elf_backend_data(zfile)->s->log_file_align;
  zorv_vma entry_size = zorv_vma(1) << log_align;

  if (addend >= vt->size) {
    zorv_vma size;
    bool overflow = false;
    if (h->root.type == zorv_link_hash_undefined) {
      overflow = __builtin_add_overflow(addend, entry_size, &size);
    } else {
      size = h->size;
      if (addend >= size) overflow = __builtin_add_overflow(addend, entry_size, &size);
    }
    // Whole entries only.
    if (!overflow) overflow = __builtin_add_overflow(size, entry_size - 1, &size);
    size &= ~(entry_size - 1);
    zorv_vma entries = size >> log_align;
    if (overflow || entries >= SIZE_MAX / sizeof(bool) - 1) {
      zorv_set_error(zorv_error_no_memory);
      return false;
    }
    // The flags live in the file's memory with one leading "merged" flag;
    // a grown table is a fresh copy, so a child sharing the old one is
    // not disturbed.
    auto *flags = static_cast<bool *>(zorv_zalloc(zfile, (entries + 1) * sizeof(bool)));
    if (flags == nullptr) return false;
    if (vt->used != nullptr)
      memcpy(flags, vt->used - 1, ((vt->size >> log_align) + 1) * sizeof(bool));
    vt->used = flags + 1;
    vt->size = size;
  }
  vt->used[addend >> log_align] = true;
  return true;
}

// ---------------------------------------------------------------------------
// GOT offsets

bool zorv_elf_gc_common_finalize_got_offsets(zorv *output, zorv_link_info *info) {
  ZORV_ASSERT(output == info->output_zorv);
  if (!is_elf_hash_table(info->hash)) return false;
  const elf_backend_data *bed = get_elf_backend_data(output);
  auto entry_size = [&](elf_link_hash_entry *h, zorv *input, unsigned long index) {
    if (bed->got_entry_size != nullptr) return bed->got_entry_size(output, info, h, input, index);
    return zorv_vma(bed->s->arch_size / 8);
  };
  zorv_vma gotoff = bed->want_got_plt ? 0 : bed->got_header_size;

  for (zorv *i = info->input_zorvs; i != nullptr; i = i->link.next) {
    if (!is_elf(i)) continue;
    elf_object_data *tdata = elf_tdata(i);
    int64_t *counts = tdata->local_got.refcounts;
    if (counts == nullptr) continue;
    const elf_backend_data *ibed = get_elf_backend_data(i);
    size_t locsymcount = tdata->bad_symtab ? size_t(tdata->symtab_hdr.sh_size / ibed->s->sizeof_sym)
                                           : size_t(tdata->symtab_hdr.sh_info);
    for (size_t j = 0; j < locsymcount; ++j) {
      if (counts[j] > 0) {
        tdata->local_got.offsets[j] = gotoff;
        gotoff += entry_size(nullptr, i, (unsigned long)j);
      } else {
        tdata->local_got.offsets[j] = ~zorv_vma(0);
      }
    }
  }

  struct closure_t {
    zorv_vma *gotoff;
    decltype(entry_size) *size;
  } closure{&gotoff, &entry_size};
  elf_link_hash_traverse(
      elf_hash_table(info),
      [](elf_link_hash_entry *h, void *data) {
        auto *c = static_cast<closure_t *>(data);
        if (h->got.refcount > 0) {
          h->got.offset = *c->gotoff;
          *c->gotoff += (*c->size)(h, nullptr, 0);
        } else {
          h->got.offset = ~zorv_vma(0);
        }
        return true;
      },
      &closure);
  return true;
}

bool zorv_elf_gc_common_final_link(zorv *output, zorv_link_info *info) {
  if (!zorv_elf_gc_common_finalize_got_offsets(output, info)) return false;
  return zorv_elf_final_link(output, info);
}
