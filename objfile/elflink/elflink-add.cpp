// Adding an ELF object's or shared library's symbols to the link.
//
// Only global symbols take part: locals never meet symbols of other files.
// Each one is compared with the table's entry for its name by the ELF merge
// rules (regular objects beat shared libraries, weak shared definitions
// count as strong, TLS must meet TLS, versions tie x@@V to x), entered
// through the generic resolution machine, and then given what ELF adds:
// type, size, visibility, version, alignment of commons, and whether it
// must appear in the output's dynamic symbol table.
//
// A shared library given under --as-needed is added tentatively: the
// table's buckets and entries, its undefined list and the .dynstr builder
// are saved first, and when no definition of the library satisfied a
// reference the whole state is put back and the memory the table took since
// is released, so that the library leaves no trace.
#include "objfile/elflink/elflink-add.h"

#include "objfile/elf/elf-strtab.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/elflink/elflink.h"
#include "utility/arena.h"
#include "utility/thread-pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Dynamic tags read from a library; the rest of the format does not need them.
constexpr int64_t dt_soname = 14;
constexpr int64_t dt_rpath = 15;
constexpr int64_t dt_runpath = 29;
constexpr int64_t dt_audit = 0x6ffffefc;
constexpr int64_t dt_flags_1 = 0x6ffffffb;
constexpr uint64_t df_1_pie = 0x08000000;

struct heap_free {
  void operator()(void *p) const { free(p); }
};
template <typename T> using heap_ptr = std::unique_ptr<T, heap_free>;

bool is_shared(const zorv *zfile) {
  return (zfile->flags & FILE_DYNAMIC) != 0;
}

bool output_is_executable(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_executable ||
         info->output_type == zorv_link_output_pie;
}

const elf_backend_data *bed_of(const zorv *zfile) {
  return get_elf_backend_data(zfile);
}

bool common_definition(const elf_backend_data *bed, Elf_Internal_Sym *sym) {
  return bed->common_definition != nullptr ? bed->common_definition(sym)
                                           : _zorv_elf_common_definition(sym);
}

bool is_function_type(const elf_backend_data *bed, unsigned type) {
  return bed->is_function_type != nullptr ? bed->is_function_type(type)
                                          : _zorv_elf_is_function_type(type);
}

void hide_symbol(const elf_backend_data *bed, zorv_link_info *info, elf_link_hash_entry *h) {
  if (bed->hide_symbol != nullptr)
    bed->hide_symbol(info, h, true);
  else
    _zorv_elf_link_hash_hide_symbol(info, h, true);
}

void copy_indirect(const elf_backend_data *bed, zorv_link_info *info, elf_link_hash_entry *dir,
                   elf_link_hash_entry *ind) {
  if (bed->copy_indirect_symbol != nullptr)
    bed->copy_indirect_symbol(info, dir, ind);
  else
    _zorv_elf_link_hash_copy_indirect(info, dir, ind);
}

bool notice_as_needed_hook(const elf_backend_data *bed, zorv *zfile, zorv_link_info *info,
                           int action) {
  return bed->notice_as_needed != nullptr ? bed->notice_as_needed(zfile, info, action)
                                          : _zorv_elf_notice_as_needed(zfile, info, action);
}

// The smallest n with 2^n >= value, at most 63: no larger alignment is an
// address (a common symbol's value past 2^63 is one only a hostile file has).
unsigned int log2_ceiling(uint64_t value) {
  unsigned int n = 0;
  while (n < 63 && (uint64_t(1) << n) < value)
    ++n;
  return n;
}

// 1 << n for a message; alignments past 2^31 do not occur in real files.
unsigned int power_of_two(unsigned int n) {
  return n < 32 ? 1u << n : 0u;
}

// The entry a weak alias stands for: its alias ring followed past further
// weak aliases.
elf_link_hash_entry *weakdef(elf_link_hash_entry *h) {
  while (h->is_weak_alias)
    h = h->aux.alias;
  return h;
}

// Whether a section is gone from the output as far as symbols are
// concerned (its output section is the absolute one).
bool discarded_section(const asection *sec) {
  return !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

// ---------------------------------------------------------------------------
// The as-needed snapshot

// What the table looked like before an as-needed library was added.
struct as_needed_snapshot {
  heap_ptr<char> block;    // buckets, then entries (and what they wrap)
  size_t bucket_bytes = 0; // bytes of the bucket array at the front of `block`
  zorv_hash_entry **buckets = nullptr;
  uint32_t size = 0;
  uint32_t count = 0;
  zorv_link_hash_entry *undefs = nullptr;
  zorv_link_hash_entry *undefs_tail = nullptr;
  void *pool_mark = nullptr;
  heap_ptr<elf_strtab_snapshot> dynstr;
  // Where the entries of each run of buckets start in `block`, the runs
  // the pool copied: run r is buckets [size * r / runs, size * (r + 1) / runs).
  std::vector<size_t> run_starts;
  bool has_warnings = false; // an entry was a warning, which leads to another
  bool taken = false;
};

// The first bucket of run `run` of `runs` in a table of `size` buckets.
uint32_t run_first_bucket(uint32_t size, size_t run, size_t runs) {
  return uint32_t(uint64_t(size) * run / runs);
}

// The bytes the entries of buckets [begin, end) take in a snapshot; sets
// `warnings` when one of them is a warning.
size_t snapshot_entry_bytes(zorv_hash_table *table, uint32_t begin, uint32_t end, bool *warnings) {
  size_t bytes = 0;
  for (uint32_t i = begin; i < end; ++i)
    for (zorv_hash_entry *p = table->table[i]; p != nullptr; p = p->next) {
      auto *h = elf_entry(reinterpret_cast<zorv_link_hash_entry *>(p));
      bytes += table->entsize;
      if (h->root.type == zorv_link_hash_warning) {
        bytes += table->entsize;
        h = elf_entry(h->root.u.i.link);
        *warnings = true;
      }
      if (h->root.type == zorv_link_hash_common) bytes += sizeof(zorv_link_hash_common_entry);
    }
  return bytes;
}

void snapshot_save_entries(zorv_hash_table *table, uint32_t begin, uint32_t end, char *out) {
  for (uint32_t i = begin; i < end; ++i)
    for (zorv_hash_entry *p = table->table[i]; p != nullptr; p = p->next) {
      auto *h = elf_entry(reinterpret_cast<zorv_link_hash_entry *>(p));
      memcpy(out, h, table->entsize);
      out += table->entsize;
      if (h->root.type == zorv_link_hash_warning) {
        h = elf_entry(h->root.u.i.link);
        memcpy(out, h, table->entsize);
        out += table->entsize;
      }
      if (h->root.type == zorv_link_hash_common) {
        memcpy(out, h->root.u.c.p, sizeof(zorv_link_hash_common_entry));
        out += sizeof(zorv_link_hash_common_entry);
      }
    }
}

// Puts every entry of buckets [begin, end) back, keeping only the mark that
// a shared object referenced it, so that it is exported if the library is
// needed later. Each entry's link to the next of its chain comes back with
// it, before it is followed.
void snapshot_restore_entries(zorv_hash_table *table, uint32_t begin, uint32_t end,
                              const char *in) {
  for (uint32_t i = begin; i < end; ++i)
    for (zorv_hash_entry *p = table->table[i]; p != nullptr; p = p->next) {
      auto *h = elf_entry(reinterpret_cast<zorv_link_hash_entry *>(p));
      elf_link_hash_entry *target = h;
      if (target->root.type == zorv_link_hash_warning) target = elf_entry(target->root.u.i.link);
      unsigned ref_by_dynamic = target->root.ref_by_dynamic;

      memcpy(h, in, table->entsize);
      in += table->entsize;
      if (h->root.type == zorv_link_hash_warning) {
        h = elf_entry(h->root.u.i.link);
        memcpy(h, in, table->entsize);
        in += table->entsize;
      }
      if (h->root.type == zorv_link_hash_common) {
        memcpy(h->root.u.c.p, in, sizeof(zorv_link_hash_common_entry));
        in += sizeof(zorv_link_hash_common_entry);
      }
      h->root.ref_by_dynamic = ref_by_dynamic;
    }
}

// Puts back the entries of the table a snapshot was taken of, its buckets
// already back. Each run of buckets holds its own entries, which the pool
// puts back run by run; a warning entry leads to an entry that may be in
// another run, and is put back with it, so a table with warnings is put
// back by one walk.
void restore_snapshot_entries(const as_needed_snapshot &snap, zorv_hash_table *table) {
  size_t runs = snap.run_starts.size() - 1;
  if (snap.has_warnings) {
    snapshot_restore_entries(table, 0, table->size, snap.block.get() + snap.bucket_bytes);
    return;
  }
  util_parallel_for(runs, [&](size_t r) {
    snapshot_restore_entries(table, run_first_bucket(table->size, r, runs),
                             run_first_bucket(table->size, r + 1, runs),
                             snap.block.get() + snap.run_starts[r]);
  });
}

// Saves the table (buckets, entries, undefined list, .dynstr counts) and
// marks the table's memory, so that all can be put back.
bool take_snapshot(as_needed_snapshot &snap, elf_link_hash_table *htab) {
  zorv_hash_table *table = &htab->root.table;
  snap.bucket_bytes = size_t(table->size) * sizeof(zorv_hash_entry *);
  // The pool copies runs of buckets and their entries, each to where the
  // runs before it end: the same bytes a walk over the whole table writes.
  size_t runs = util_thread_count() < 2 ? 1 : std::min<size_t>(64, table->size / 1024 + 1);
  auto first_bucket = [&](size_t run) { return run_first_bucket(table->size, run, runs); };
  std::vector<size_t> at(runs + 1, 0);
  std::vector<char> warnings(runs, 0);
  util_parallel_for(runs, [&](size_t r) {
    bool warning = false;
    at[r + 1] = snapshot_entry_bytes(table, first_bucket(r), first_bucket(r + 1), &warning);
    warnings[r] = warning;
  });
  snap.has_warnings = std::find(warnings.begin(), warnings.end(), 1) != warnings.end();
  at[0] = snap.bucket_bytes;
  for (size_t r = 0; r < runs; ++r)
    at[r + 1] += at[r];
  snap.block.reset(static_cast<char *>(zorv_malloc(at[runs])));
  if (snap.block == nullptr) return false;
  snap.pool_mark = zorv_hash_allocate(table, 1);
  if (snap.pool_mark == nullptr) return false;
  util_parallel_for(runs, [&](size_t r) {
    uint32_t begin = first_bucket(r), end = first_bucket(r + 1);
    memcpy(snap.block.get() + size_t(begin) * sizeof(zorv_hash_entry *), table->table + begin,
           size_t(end - begin) * sizeof(zorv_hash_entry *));
    snapshot_save_entries(table, begin, end, snap.block.get() + at[r]);
  });
  snap.run_starts = std::move(at);
  snap.buckets = table->table;
  snap.size = table->size;
  snap.count = table->count;
  snap.undefs = htab->root.undefs;
  snap.undefs_tail = htab->root.undefs_tail;
  if (htab->dynstr != nullptr) {
    snap.dynstr.reset(_zorv_elf_strtab_save(htab->dynstr));
    if (snap.dynstr == nullptr) return false;
  }
  snap.taken = true;
  return true;
}

// ---------------------------------------------------------------------------
// Weak aliases

// The order in which definitions are searched for the strong alias of a
// weak one: by value, section, size, type, then name with a leading '_'
// first, so that among several candidates walking back from the last meets
// the largest and the plainest name first.
bool elf_link_compare_weakdef_candidates(const elf_link_hash_entry *h1,
                                         const elf_link_hash_entry *h2) {
  int64_t vdiff = int64_t(h1->root.u.def.value - h2->root.u.def.value);
  if (vdiff != 0) return vdiff < 0;
  int64_t sdiff = int64_t(h1->root.u.def.section->id) - int64_t(h2->root.u.def.section->id);
  if (sdiff != 0) return sdiff < 0;
  int64_t size_diff = int64_t(h1->size - h2->size);
  if (size_diff != 0) return size_diff < 0;
  int tdiff = int(h1->type) - int(h2->type);
  if (tdiff != 0) return tdiff < 0;

  const char *n1 = h1->root.root.string;
  const char *n2 = h2->root.root.string;
  size_t i = 0;
  while (n1[i] != '\0' && n1[i] == n2[i])
    ++i;
  if (n1[i] == n2[i]) return false;
  if (n1[i] == '_') return true;
  if (n2[i] == '_') return false;
  return int(static_cast<signed char>(n1[i])) - int(static_cast<signed char>(n2[i])) < 0;
}

// Links each weak non-function definition of a shared object to the strong
// definition at the same place, and makes both dynamic when either is.
bool link_weak_aliases(zorv_link_info *info, elf_link_hash_entry *weaks,
                       elf_link_hash_entry **sym_hashes, size_t ext_count,
                       const elf_backend_data *bed) {
  std::vector<elf_link_hash_entry *> sorted;
  sorted.reserve(ext_count);
  for (size_t k = 0; k < ext_count; ++k) {
    elf_link_hash_entry *h = sym_hashes[k];
    if (h != nullptr && h->root.type == zorv_link_hash_defined &&
        !is_function_type(bed, unsigned(h->type)))
      sorted.push_back(h);
  }
  std::sort(sorted.begin(), sorted.end(), elf_link_compare_weakdef_candidates);

  while (weaks != nullptr) {
    elf_link_hash_entry *hlook = weaks;
    weaks = hlook->aux.alias;
    hlook->aux.alias = nullptr;
    if (hlook->root.type != zorv_link_hash_defined && hlook->root.type != zorv_link_hash_defweak)
      continue;
    asection *slook = hlook->root.u.def.section;
    zorv_vma vlook = hlook->root.u.def.value;

    size_t i = 0, j = sorted.size(), idx = 0;
    while (i != j) {
      idx = (i + j) / 2;
      elf_link_hash_entry *h = sorted[idx];
      int64_t vdiff = int64_t(vlook - h->root.u.def.value);
      if (vdiff < 0)
        j = idx;
      else if (vdiff > 0)
        i = idx + 1;
      else {
        int64_t sdiff = int64_t(slook->id) - int64_t(h->root.u.def.section->id);
        if (sdiff < 0)
          j = idx;
        else if (sdiff > 0)
          i = idx + 1;
        else
          break;
      }
    }
    if (i == j) continue;

    // The search may land on any of several aliases: step past them all,
    // then walk back so that the largest is met first.
    while (++idx != j) {
      elf_link_hash_entry *h = sorted[idx];
      if (h->root.u.def.section != slook || h->root.u.def.value != vlook) break;
    }
    while (idx-- != i) {
      elf_link_hash_entry *h = sorted[idx];
      if (h->root.u.def.section != slook || h->root.u.def.value != vlook) break;
      if (h == hlook) continue;
      hlook->aux.alias = h;
      hlook->is_weak_alias = 1;
      elf_link_hash_entry *t = h;
      if (t->aux.alias != nullptr)
        while (t->aux.alias != h)
          t = t->aux.alias;
      t->aux.alias = hlook;

      if (hlook->dynsym_index != -1 && h->dynsym_index == -1 &&
          !zorv_elf_link_record_dynamic_symbol(info, h))
        return false;
      if (h->dynsym_index != -1 && hlook->dynsym_index == -1 &&
          !zorv_elf_link_record_dynamic_symbol(info, hlook))
        return false;
      break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Pieces of adding one object

// .gnu.warning.SYMBOL sections: a warning given when SYMBOL is referenced.
bool add_warning_sections(zorv *zfile, zorv_link_info *info, bool dynamic) {
  const elf_backend_data *bed = bed_of(zfile);
  constexpr size_t prefix_len = sizeof(".gnu.warning.") - 1;
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if (strncmp(s->name, ".gnu.warning.", prefix_len) != 0) continue;
    const char *name = s->name + prefix_len;

    // A shared library's warning is given only for a symbol it is not the
    // one to define.
    if (dynamic) {
      zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, name, false, false, true);
      if (h != nullptr && (h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak))
        continue;
    }

    // The text comes from the file: a size beyond it cannot be read.
    zorv_size_type sz = s->size;
    ufile_ptr file_size = zorv_get_file_size(zfile);
    if (sz == UINT64_MAX || (file_size != 0 && sz > file_size)) {
      zorv_set_error(zorv_error_file_truncated);
      return false;
    }
    auto *msg = static_cast<char *>(zorv_alloc(zfile, sz + 1));
    if (msg == nullptr) return false;
    if (sz != 0 && !zorv_get_section_contents(zfile, s, msg, 0, sz)) return false;
    msg[sz] = '\0';

    if (!_zorv_generic_link_add_one_symbol(info, zfile, name, SYM_WARNING, s, 0, msg, false,
                                           bed->collect, nullptr))
      return false;

    if (output_is_executable(info)) {
      // Neither the text nor symbols defined in it belong in the output.
      s->size = 0;
      s->flags |= SEC_EXCLUDE;
    }
  }
  return true;
}

// Appends a {by, name} node to the end of a list; the name is copied into
// the file's memory.
bool append_needed(zorv *zfile, zorv_link_needed_list **list, const char *name) {
  auto *n = static_cast<zorv_link_needed_list *>(zorv_alloc(zfile, sizeof(zorv_link_needed_list)));
  if (n == nullptr) return false;
  size_t len = strlen(name) + 1;
  auto *copy = static_cast<char *>(zorv_alloc(zfile, len));
  if (copy == nullptr) return false;
  memcpy(copy, name, len);
  n->next = nullptr;
  n->by = zfile;
  n->name = copy;
  zorv_link_needed_list **pn = list;
  while (*pn != nullptr)
    pn = &(*pn)->next;
  *pn = n;
  return true;
}

// Walks a shared object's .dynamic: its SONAME, the libraries it needs, its
// run paths, its audit library and whether it is a PIE.
bool read_dynamic_section(zorv *zfile, zorv_link_info *info, const char **soname,
                          const char **audit) {
  asection *s = zorv_get_section_by_name(zfile, ".dynamic");
  if (s == nullptr || s->size == 0 || (s->flags & SEC_HAS_CONTENTS) == 0) return true;

  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = bed_of(zfile);
  zorv_byte *dynbuf = nullptr;
  if (!elf_mmap_section_contents(zfile, s, &dynbuf)) return false;
  if (dynbuf == nullptr) return true;

  uint32_t shlink = elf_section_data_of(s)->this_hdr.sh_link;
  zorv_link_needed_list *runpath = nullptr;
  zorv_link_needed_list *rpath = nullptr;
  bool ok = true;
  size_t entsize = bed->s->sizeof_dyn;
  for (zorv_size_type off = 0; s->size - off >= entsize; off += entsize) {
    Elf_Internal_Dyn dyn;
    bed->s->swap_dyn_in(zfile, dynbuf + off, &dyn);

    auto string_at = [&](uint64_t value) -> const char * {
      if (value > UINT32_MAX) return nullptr;
      return zorv_elf_string_from_section(zfile, shlink, uint32_t(value));
    };
    if (dyn.d_tag == dt_soname) {
      *soname = string_at(dyn.d_un.d_val);
      if (*soname == nullptr) {
        ok = false;
        break;
      }
    } else if (dyn.d_tag == DT_NEEDED) {
      const char *name = string_at(dyn.d_un.d_val);
      if (name == nullptr || !append_needed(zfile, &htab->needed, name)) {
        ok = false;
        break;
      }
    } else if (dyn.d_tag == dt_runpath) {
      const char *name = string_at(dyn.d_un.d_val);
      if (name == nullptr || !append_needed(zfile, &runpath, name)) {
        ok = false;
        break;
      }
    } else if (dyn.d_tag == dt_rpath && runpath == nullptr) {
      // DT_RUNPATH overrides DT_RPATH.
      const char *name = string_at(dyn.d_un.d_val);
      if (name == nullptr || !append_needed(zfile, &rpath, name)) {
        ok = false;
        break;
      }
    } else if (dyn.d_tag == dt_audit) {
      *audit = string_at(dyn.d_un.d_val);
    } else if (dyn.d_tag == dt_flags_1) {
      elf_tdata(zfile)->is_pie = (dyn.d_un.d_val & df_1_pie) != 0;
    }
  }
  _zorv_elf_munmap_section_contents(s, dynbuf);
  if (!ok) return false;

  if (runpath != nullptr) rpath = runpath;
  if (rpath != nullptr) {
    zorv_link_needed_list **pn = &htab->runpath;
    while (*pn != nullptr)
      pn = &(*pn)->next;
    *pn = rpath;
  }
  return true;
}

// Sections of a shared object inside its PT_GNU_RELRO segment are read-only
// once loaded.
void mark_relro_sections(zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  const Elf_Internal_Phdr *relro = nullptr;
  if (tdata->program_headers != nullptr)
    for (uint32_t k = 0; k < tdata->elf_header.e_phnum; ++k)
      if (tdata->program_headers[k].p_type == PT_GNU_RELRO) relro = &tdata->program_headers[k];
  if (relro == nullptr) return;
  zorv_vma start = relro->p_vaddr;
  zorv_vma end = relro->p_vaddr + relro->p_memsz;
  if (end < start) return;
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_ALLOC) == 0) continue;
    zorv_vma vma = s->vma;
    zorv_vma vend = s->vma + s->size;
    if (vend >= vma && vma >= start && vend <= end) s->flags |= SEC_READONLY;
  }
}

// The name of a version, or null with the error reported.
const char *version_name(zorv *zfile, const char *name, unsigned int vernum, bool defined) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (defined) {
    if (vernum <= 1) return "";
    if (vernum <= tdata->verdef_count && tdata->verdef != nullptr) {
      const char *v = tdata->verdef[vernum - 1].vd_name_string;
      if (v != nullptr) return v;
    }
    _zorv_error_handler(elf_msg::invalid_version, zfile, name, vernum, int(tdata->verdef_count));
    zorv_set_error(zorv_error_bad_value);
    return nullptr;
  }
  for (Elf_Internal_Verneed *t = tdata->verref; t != nullptr; t = t->vn_next_need)
    for (Elf_Internal_Vernaux *a = t->vn_aux_list; a != nullptr; a = a->vna_next_aux)
      if (a->vna_other == vernum) {
        if (a->vna_name_string == nullptr) break;
        return a->vna_name_string;
      }
  _zorv_error_handler(elf_msg::invalid_needed_version, zfile, name, int(vernum));
  zorv_set_error(zorv_error_bad_value);
  return nullptr;
}

// Prepares the .stab sections of a relocatable object for merging.
bool prepare_stabs(zorv *zfile, zorv_link_info *info) {
  asection *stabstr = zorv_get_section_by_name(zfile, ".stabstr");
  if (stabstr == nullptr) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  zorv_size_type string_offset = 0;
  for (asection *stab = zfile->sections; stab != nullptr; stab = stab->next) {
    const char *n = stab->name;
    bool is_stab =
        strcmp(n, ".stab") == 0 || (strncmp(n, ".stab.", 6) == 0 && n[6] >= '0' && n[6] <= '9');
    if (!is_stab || (stab->flags & SEC_MERGE) != 0) continue;
    if (stab->output_section != nullptr && zorv_is_abs_section(stab->output_section)) continue;
    elf_section_data *esd = elf_section_data_of(stab);
    if (!_zorv_link_section_stabs(zfile, info, stab, stabstr, &esd->sec_info, &string_offset))
      return false;
    if (esd->sec_info != nullptr) stab->sec_info_type = SEC_INFO_TYPE_STABS;
  }
  (void)htab;
  return true;
}

// For link-time optimisation: globals that a regular object's relocations
// name are referenced by a regular object, whatever the plugin says.
bool mark_relocation_references(zorv *zfile, zorv_link_info *info, size_t ext_offset,
                                size_t ext_count) {
  const elf_backend_data *bed = bed_of(zfile);
  elf_link_hash_entry **sym_hashes = elf_tdata(zfile)->sym_hashes;
  int shift = bed->s->arch_size == 64 ? 32 : 8;
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_RELOC) == 0 || s->reloc_count == 0 ||
        (s->flags & (SEC_EXCLUDE | SEC_DEBUGGING)) != 0)
      continue;
    Elf_Internal_Rela *relocs = _zorv_elf_link_info_read_relocs(zfile, info, s, nullptr, nullptr,
                                                                _zorv_elf_link_keep_memory(info));
    if (relocs == nullptr) return false;
    for (uint32_t k = 0; k < s->reloc_count; ++k) {
      uint64_t r_symndx = relocs[k].r_info >> shift;
      if (r_symndx < ext_offset || r_symndx - ext_offset >= ext_count) continue;
      elf_link_hash_entry *h = sym_hashes[r_symndx - ext_offset];
      if (h != nullptr) h->root.ref_by_regular = 1;
    }
    if (elf_section_data_of(s)->relocs != relocs) free(relocs);
  }
  return true;
}

// Makes x, which a .symver directive named x@V, an alias of x@V, so that
// relocations against x bind to the versioned definition.
void bind_nondefault_versions(zorv *zfile, zorv_link_info *info,
                              const std::vector<elf_link_hash_entry *> &entries, size_t ext_count) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = bed_of(zfile);
  for (elf_link_hash_entry *h : entries) {
    if (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak) continue;
    const char *full = h->root.root.string;
    const char *p = strchr(full, '@');
    if (p == nullptr) continue;
    std::string shortname(full, size_t(p - full));
    elf_link_hash_entry *hi = elf_link_hash_lookup(htab, shortname.c_str(), false, false, false);
    if (hi == nullptr || hi->root.type != h->root.type ||
        hi->root.u.def.value != h->root.u.def.value ||
        hi->root.u.def.section != h->root.u.def.section)
      continue;
    hide_symbol(bed, info, hi);
    hi->root.type = zorv_link_hash_indirect;
    hi->root.u.i.link = &h->root;
    copy_indirect(bed, info, h, hi);
    elf_link_hash_entry **sym_hashes = elf_tdata(zfile)->sym_hashes;
    if (sym_hashes != nullptr && ext_count != 0)
      for (size_t k = 0; k < ext_count; ++k)
        if (sym_hashes[k] == hi) {
          sym_hashes[k] = h;
          break;
        }
  }
}

// ---------------------------------------------------------------------------
// Adding one object file

bool elf_link_add_object_symbols(zorv *zfile, zorv_link_info *info) {
  const elf_backend_data *bed = bed_of(zfile);
  bool dynamic = is_shared(zfile);
  bool plugin = _zorv_elf_is_plugin_file(zfile);
  bool add_needed = true;
  bool just_syms =
      zfile->sections != nullptr && zfile->sections->sec_info_type == SEC_INFO_TYPE_JUST_SYMS;
  bool elf_table = is_elf_hash_table(info->hash);
  elf_link_hash_table *htab = elf_table ? elf_hash_table(info) : nullptr;
  elf_object_data *tdata = elf_tdata(zfile);

  // 1. Shared objects only in a final ELF link of the same target.
  if (dynamic) {
    if (zorv_link_relocatable(info)) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
    if (!elf_table || zfile->target != info->output_zorv->target) {
      zorv_set_error(zorv_error_wrong_format);
      return false;
    }
  } else if (plugin && elf_table && htab->first_hash == nullptr) {
    auto *table = static_cast<zorv_hash_table *>(zorv_malloc(sizeof(zorv_hash_table)));
    if (table == nullptr || !zorv_hash_table_init(table, elf_link_first_hash_newfunc,
                                                  sizeof(elf_link_first_hash_entry))) {
      free(table);
      info->callbacks->error_printf(elf_msg::first_hash_create_failed);
      return false;
    }
    htab->first_hash = table;
  }

  // 2. Files of a related machine are accepted, with a note.
  if (info->warn_alternate_machine) {
    unsigned machine = tdata->elf_header.e_machine;
    if (machine != bed->elf_machine_code &&
        ((bed->alt_machine_code_1 != 0 && machine == bed->alt_machine_code_1) ||
         (bed->alt_machine_code_2 != 0 && machine == bed->alt_machine_code_2)))
      _zorv_error_handler(elf_msg::alternate_machine_code, int(machine), zfile,
                          int(bed->elf_machine_code));
  }

  // An as-needed library that turns out not to be needed must leave no
  // trace, so its state is saved before even its warning symbols go in.
  as_needed_snapshot snap;
  bool as_needed = (tdata->dyn_lib_class & DYN_AS_NEEDED) != 0;
  if (as_needed && dynamic && elf_table && !take_snapshot(snap, htab)) return false;

  // 3. Warning sections.
  if (!add_warning_sections(zfile, info, dynamic)) return false;

  // 4. A position-independent output, or an executable exporting symbols
  // without an interpreter, needs the dynamic sections from the first object.
  if (!dynamic && !just_syms && elf_table && zfile->target == info->output_zorv->target &&
      !htab->dynamic_sections_created) {
    bool want = zorv_link_pic(info) ||
                (info->output_type == zorv_link_output_executable && info->no_interp_section &&
                 (info->export_dynamic || info->has_dynamic_list));
    if (want && !_zorv_elf_link_create_dynamic_sections(zfile, info)) return false;
  }

  // 5.-7. What a shared object tells about itself.
  const char *soname = nullptr;
  const char *audit = nullptr;
  if (dynamic) {
    if (just_syms) ZORV_FAIL();
    if ((tdata->dyn_lib_class & (DYN_AS_NEEDED | DYN_DT_NEEDED | DYN_NO_NEEDED)) != 0)
      add_needed = false;
    if (!read_dynamic_section(zfile, info, &soname, &audit)) return false;
    mark_relro_sections(zfile);
    // Its sections never reach the output.
    zorv_section_list_clear(zfile);

    const char *dt_name = soname;
    if (dt_name == nullptr || *dt_name == '\0') dt_name = tdata->dt_name;
    if (dt_name == nullptr || *dt_name == '\0') dt_name = zfile->filename;
    tdata->dt_name = dt_name;

    // A library is added once, whatever name it was found under.
    for (elf_link_loaded_list *l = htab->loaded; l != nullptr; l = l->next) {
      const char *other = elf_tdata(l->file)->dt_name;
      if (other != nullptr && strcmp(other, dt_name) == 0) return true;
    }
    if (add_needed && !_zorv_elf_link_create_dynamic_sections(zfile, info)) return false;
    tdata->dt_audit = audit;
  }

  // 8. The global symbols.
  Elf_Internal_Shdr *hdr =
      dynamic && tdata->dynsymtab_section != 0 ? &tdata->dynsymtab_hdr : &tdata->symtab_hdr;
  size_t symcount = size_t(hdr->sh_size / bed->s->sizeof_sym);
  size_t ext_offset, ext_count;
  if (tdata->bad_symtab) {
    ext_offset = 0;
    ext_count = symcount;
  } else {
    ext_offset = hdr->sh_info;
    ext_count = ext_offset <= symcount ? symcount - ext_offset : 0;
  }

  heap_ptr<Elf_Internal_Sym> isymbuf;
  if (ext_count != 0) {
    isymbuf.reset(
        zorv_elf_get_elf_syms(zfile, hdr, ext_count, ext_offset, nullptr, nullptr, nullptr));
    if (isymbuf == nullptr) return false;
    if (tdata->sym_hashes == nullptr) {
      if (ext_count > SIZE_MAX / sizeof(elf_link_hash_entry *)) {
        zorv_set_error(zorv_error_file_too_big);
        return false;
      }
      tdata->sym_hashes = static_cast<elf_link_hash_entry **>(
          zorv_zalloc(zfile, ext_count * sizeof(elf_link_hash_entry *)));
      if (tdata->sym_hashes == nullptr) return false;
    }
  }

  // 9. Versions of a shared object.
  heap_ptr<zorv_byte> extversym;
  uint64_t versym_count = 0;
  if (dynamic) {
    if (!_zorv_elf_read_version_tables(zfile, info->default_imported_symver)) return false;
    if (tdata->dynversym_section != 0) {
      Elf_Internal_Shdr *vhdr = &tdata->dynversym_hdr;
      if (vhdr->sh_offset < 0 || zorv_seek(zfile, vhdr->sh_offset, SEEK_SET) != 0) return false;
      extversym.reset(
          static_cast<zorv_byte *>(_zorv_malloc_and_read(zfile, vhdr->sh_size, vhdr->sh_size)));
      if (extversym == nullptr) return false;
      versym_count = vhdr->sh_size / elf_versym_size;
    }
  }

  // 10. The as-needed snapshot (already taken for a shared object).
  if (as_needed) {
    if (!snap.taken && elf_table && !take_snapshot(snap, htab)) return false;
    if (!notice_as_needed_hook(bed, zfile, info, notice_as_needed)) return false;
  }

  // 11. The version of the first global.
  uint64_t ever = 0;
  if (extversym != nullptr) {
    ever = ext_offset;
    if (ever >= versym_count) {
      _zorv_error_handler(elf_msg::invalid_version_offset, zfile, (long)ext_offset,
                          (long)versym_count);
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
  }

  // 12. A slim IR object cannot be linked without its plugin.
  if (!zorv_link_relocatable(info) && zfile->lto_type == lto_slim_ir_object)
    _zorv_error_handler(elf_msg::plugin_needed, zfile);

  // 13. The symbols.
  std::vector<elf_link_hash_entry *> nondefault_versions;
  elf_link_hash_entry *weaks = nullptr;
  elf_link_hash_entry **sym_hashes = tdata->sym_hashes;
  const char *symtab_name = nullptr;
  for (size_t i = 0; i < ext_count; ++i, ++ever) {
    Elf_Internal_Sym &isym = isymbuf.get()[i];
    elf_link_hash_entry **sym_hash = &sym_hashes[i];
    flagword flags = 0;
    asection *sec = nullptr;
    zorv_vma value = isym.st_value;
    bool common = common_definition(bed, &isym);
    bool discarded = false;
    bool pool_name = false;
    if (common && info->inhibit_common_definition) {
      // --no-define-common: the symbol becomes a reference.
      isym.st_shndx = SHN_UNDEF;
      common = false;
    }

    unsigned bind = ELF_ST_BIND(isym.st_info);
    switch (bind) {
    case STB_LOCAL:
      if (tdata->bad_symtab) continue;
      if (symtab_name == nullptr) {
        symtab_name =
            zorv_elf_string_from_section(zfile, tdata->elf_header.e_shstrndx, hdr->sh_name);
        if (symtab_name == nullptr) symtab_name = "";
      }
      _zorv_error_handler(elf_msg::local_symbol_past_sh_info, zfile, symtab_name,
                          (unsigned long)(i + ext_offset), (unsigned long)ext_offset);
      if (dynamic) continue;
      zorv_set_error(zorv_error_bad_value);
      return false;
    case STB_GLOBAL:
      if (isym.st_shndx != SHN_UNDEF && !common) flags = SYM_GLOBAL;
      break;
    case STB_WEAK:
      flags = SYM_WEAK;
      break;
    case STB_GNU_UNIQUE:
      flags = SYM_UNIQUE;
      break;
    default:
      break; // the back end decides
    }

    if (isym.st_shndx == SHN_UNDEF)
      sec = zorv_und_section_ptr;
    else if (isym.st_shndx == SHN_ABS)
      sec = zorv_abs_section_ptr;
    else if (isym.st_shndx == SHN_COMMON) {
      sec = zorv_com_section_ptr;
      // A common symbol's value is its alignment; what it adds is its size.
      value = isym.st_size;
    } else {
      sec = zorv_elf_index_to_section(zfile, isym.st_shndx);
      if (sec == nullptr)
        sec = zorv_abs_section_ptr;
      else if (discarded_section(sec)) {
        // Its definition went with a discarded duplicate.
        sec = zorv_und_section_ptr;
        isym.st_shndx = SHN_UNDEF;
        discarded = true;
      } else if ((zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0)
        value -= sec->vma;
    }

    if (isym.st_name > UINT32_MAX) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    const char *name = zorv_elf_string_from_section(zfile, hdr->sh_link, uint32_t(isym.st_name));
    if (name == nullptr) return false;

    if (isym.st_shndx == SHN_COMMON && plugin) {
      asection *xc = zorv_get_section_by_name(zfile, "COMMON");
      if (xc == nullptr)
        xc = zorv_make_section_with_flags(zfile, "COMMON",
                                          SEC_ALLOC | SEC_IS_COMMON | SEC_KEEP | SEC_EXCLUDE);
      if (xc == nullptr) return false;
      sec = xc;
    } else if (isym.st_shndx == SHN_COMMON && ELF_ST_TYPE(isym.st_info) == STT_TLS &&
               !zorv_link_relocatable(info)) {
      asection *tcomm = zorv_get_section_by_name(zfile, ".tcommon");
      if (tcomm == nullptr)
        tcomm = zorv_make_section_with_flags(
            zfile, ".tcommon", SEC_ALLOC | SEC_THREAD_LOCAL | SEC_IS_COMMON | SEC_LINKER_CREATED);
      if (tcomm == nullptr) return false;
      sec = tcomm;
    } else if (bed->add_symbol_hook != nullptr) {
      if (!bed->add_symbol_hook(zfile, info, &isym, &name, &flags, &sec, &value)) return false;
      if (name == nullptr) continue;
    }
    if (sec == nullptr) ZORV_FAIL();

    // TLS symbols of --just-symbols cannot be combined with this output's block.
    if (ELF_ST_TYPE(isym.st_info) == STT_TLS && sec->sec_info_type == SEC_INFO_TYPE_JUST_SYMS)
      continue;

    bool definition = !(zorv_is_und_section(sec) || zorv_is_com_section(sec) ||
                        (sec->flags & SEC_IS_COMMON) != 0);
    bool size_change_ok = false;
    bool type_change_ok = bed->type_change_ok;
    bool old_weak = false;
    bool matched = false;
    unsigned int old_alignment = 0;
    zorv *old_file = nullptr;
    asection *new_sec = sec;
    unsigned int vernum = 0;
    zorv *override = nullptr;

    if (elf_table) {
      // 13.8 The version goes into the name.
      uint16_t iver = 0;
      if (extversym != nullptr) {
        if (ever >= versym_count) {
          _zorv_error_handler(elf_msg::not_enough_version_info, zfile);
          zorv_set_error(zorv_error_bad_value);
          return false;
        }
        Elf_Internal_Versym vs;
        zorv_elf_swap_versym_in(zfile, extversym.get() + ever * elf_versym_size, &vs);
        iver = vs.vs_vers;
      } else if (info->default_imported_symver) {
        iver = uint16_t(tdata->verdef_count);
      }
      vernum = iver & VERSYM_VERSION;
      bool hidden = (iver & VERSYM_HIDDEN) != 0;
      if (hidden || (vernum > 1 && (!zorv_is_abs_section(sec) ||
                                    is_function_type(bed, ELF_ST_TYPE(isym.st_info))))) {
        bool defined = isym.st_shndx != SHN_UNDEF;
        const char *verstr = version_name(zfile, name, vernum, defined);
        if (verstr == nullptr) return false;
        size_t namelen = strlen(name);
        size_t verlen = strlen(verstr);
        size_t newlen = namelen + verlen + 2;
        if (!hidden && defined) ++newlen;
        if (newlen > UINT32_MAX) {
          zorv_set_error(zorv_error_bad_value);
          return false;
        }
        auto *newname =
            static_cast<char *>(zorv_hash_allocate(&htab->root.table, unsigned(newlen)));
        if (newname == nullptr) return false;
        char *p = newname;
        memcpy(p, name, namelen);
        p += namelen;
        *p++ = '@';
        if (!hidden && defined) *p++ = '@';
        memcpy(p, verstr, verlen + 1);
        name = newname;
        pool_name = true;
      }

      // 13.9 --exclude-libs and the like: hidden unless internal.
      if (isym.st_shndx != SHN_UNDEF && !dynamic && zfile->no_export &&
          ELF_ST_VISIBILITY(isym.st_other) != STV_INTERNAL)
        isym.st_other = (isym.st_other & ~3u) | STV_HIDDEN;

      // 13.10 The merge rules.
      bool skip = false;
      if (!_zorv_elf_merge_symbol(zfile, info, name, &isym, &sec, &value, sym_hash, &old_file,
                                  &old_weak, &old_alignment, &skip, &override, &type_change_ok,
                                  &size_change_ok, &matched))
        return false;
      if (skip) continue;
      if (override != nullptr && matched) {
        definition = false;
        if (htab->first_hash != nullptr && (tdata->dyn_lib_class & DYN_AS_NEEDED) != 0) {
          zorv_link_hash_entry *r = &elf_follow_link(*sym_hash)->root;
          if (r->ref_by_regular) {
            auto *e = reinterpret_cast<elf_link_first_hash_entry *>(
                zorv_hash_lookup(htab->first_hash, name, false, false));
            if (e != nullptr && e->file == zfile) definition = true;
          }
        }
      }
      if (*sym_hash != nullptr && (*sym_hash)->versioned != elf_unversioned &&
          tdata->verdef != nullptr && vernum > 1 && vernum <= tdata->verdef_count && definition)
        (*sym_hash)->version.verdef = &tdata->verdef[vernum - 1];

      // 13.11 Into the table.
      if (!_zorv_generic_link_add_one_symbol(info, override != nullptr ? override : zfile, name,
                                             flags, sec, value, nullptr, false, bed->collect,
                                             reinterpret_cast<zorv_link_hash_entry **>(sym_hash)))
        return false;
    } else {
      if (!_zorv_generic_link_add_one_symbol(info, zfile, name, flags, sec, value, nullptr, false,
                                             bed->collect,
                                             reinterpret_cast<zorv_link_hash_entry **>(sym_hash)))
        return false;
    }

    elf_link_hash_entry *hi = *sym_hash;
    elf_link_hash_entry *h = elf_follow_link(hi);
    *sym_hash = h;
    if (!elf_table) continue;
    if (discarded) h->symtab_index = elf_symtab_index_discarded;

    // 13.12 Weak data of a shared object: its strong alias is found later.
    if (dynamic && definition && (flags & SYM_WEAK) != 0 &&
        !is_function_type(bed, ELF_ST_TYPE(isym.st_info)) && h->aux.alias == nullptr) {
      h->aux.alias = weaks;
      weaks = h;
    }

    // 13.13 The alignment of a common symbol.
    if ((common || (sec->flags & SEC_IS_COMMON) != 0 || zorv_is_com_section(sec)) &&
        h->root.type == zorv_link_hash_common) {
      unsigned int align = common ? log2_ceiling(isym.st_value) : new_sec->alignment_power;
      h->root.u.c.p->alignment_power = align > old_alignment ? align : old_alignment;
    }

    // 13.14 Who refers to it and who defines it.
    bool dynsym = false;
    if (plugin) {
      if (!definition && bind != STB_WEAK) h->ir_nonweak_reference = 1;
    } else if (!dynamic) {
      if (!definition) {
        h->regular_reference = 1;
        if (bind != STB_WEAK) h->regular_nonweak_reference = 1;
      } else {
        h->regular_definition = 1;
        if (h->shared_definition) {
          h->shared_definition = 0;
          h->shared_reference = 1;
        }
      }
    } else {
      if (!definition) {
        h->shared_reference = 1;
        hi->shared_reference = 1;
      } else {
        h->shared_definition = 1;
        hi->shared_definition = 1;
      }
    }

    // 13.15 Whether it goes to .dynsym.
    if (h != hi && hi->forced_local) {
      dynsym = false;
    } else if (!dynamic) {
      if (info->output_type == zorv_link_output_shared || h->shared_definition ||
          h->shared_reference)
        dynsym = true;
    } else {
      if (h->regular_reference || h->regular_definition ||
          (h->is_weak_alias && weakdef(h)->dynsym_index != -1))
        dynsym = true;
    }

    // 13.16 x@@V also answers to x and x@V.
    if ((definition || (override == nullptr && h->root.type == zorv_link_hash_common)) &&
        !(hi != h && hi->versioned == elf_versioned_hidden) &&
        !_zorv_elf_add_default_symbol(zfile, info, h, name, &isym, sec, value, &old_file, &dynsym))
      return false;

    // 13.17 Alignment of a common symbol against its definition.
    if ((old_alignment != 0 || common) && h->root.type != zorv_link_hash_common) {
      if (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak) {
        ZORV_ASSERT_FAIL();
      } else {
        uint32_t low = uint32_t(h->root.u.def.value);
        unsigned int symbol_align = low != 0 ? unsigned(__builtin_ctz(low)) : ~0u;
        asection *dsec = h->root.u.def.section;
        unsigned int normal_align = symbol_align;
        if (dsec->owner != nullptr && (dsec->owner->flags & (FILE_DYNAMIC | FILE_PLUGIN)) == 0)
          normal_align = std::min(dsec->alignment_power, symbol_align);
        unsigned int common_align;
        zorv *common_file, *normal_file;
        if (old_alignment != 0) {
          common_align = old_alignment;
          common_file = old_file;
          normal_file = zfile;
        } else {
          common_align = log2_ceiling(isym.st_value);
          common_file = zfile;
          normal_file = old_file;
        }
        if (normal_align < common_align) {
          if (normal_file != nullptr)
            _zorv_error_handler(elf_msg::normal_alignment_smaller, power_of_two(normal_align), name,
                                normal_file, power_of_two(common_align), common_file);
          else
            _zorv_error_handler(elf_msg::common_alignment_greater, power_of_two(common_align), name,
                                common_file, power_of_two(normal_align), dsec);
          _zorv_error_handler("%s", elf_msg::alignment_note);
        }
      }
    }

    // 13.18 Size.
    if (isym.st_size != 0 && isym.st_shndx != SHN_UNDEF && (definition || h->size == 0)) {
      if (h->size != 0 && h->size != isym.st_size && !size_change_ok) {
        _zorv_error_handler(elf_msg::size_changed, name, (unsigned long)h->size, old_file,
                            (unsigned long)isym.st_size, zfile);
        _zorv_error_handler("%s", elf_msg::size_note);
      }
      h->size = isym.st_size;
    }
    if (h->root.type == zorv_link_hash_common) h->size = h->root.u.c.size;

    // 13.19 Type.
    unsigned type = ELF_ST_TYPE(isym.st_info);
    if (type != STT_NOTYPE &&
        ((definition && bind != STB_WEAK) || (old_weak && h->root.type == zorv_link_hash_common) ||
         h->type == STT_NOTYPE)) {
      // An IFUNC of a library is called through its PLT like any function.
      if (type == STT_GNU_IFUNC && dynamic) type = STT_FUNC;
      if (h->type != type) {
        if (h->type != STT_NOTYPE && !type_change_ok)
          _zorv_error_handler(elf_msg::type_changed, name, int(h->type), int(type), zfile);
        h->type = type;
      }
    }

    // 13.20 Visibility.
    elf_link_merge_st_other(zfile, h, isym.st_other, sec, definition, dynamic);

    // 13.21 Debugging definitions and plugin symbols stay out of .dynsym.
    if ((definition && (sec->flags & SEC_DEBUGGING) != 0 && !zorv_link_relocatable(info)) || plugin)
      dynsym = false;

    // 13.22 What a definition brings.
    if (definition) {
      h->target_internal = isym.st_target_private;
      h->unique_global = (flags & SYM_UNIQUE) != 0;
      if (!dynamic && !plugin) {
        const char *p = strchr(name, '@');
        if (p != nullptr && p[1] != '@') nondefault_versions.push_back(h);
      }
    }

    // 13.23 .dynsym.
    if (dynsym && h->dynsym_index == -1) {
      if (!zorv_elf_link_record_dynamic_symbol(info, h)) return false;
      if (h->is_weak_alias && weakdef(h)->dynsym_index == -1 &&
          !zorv_elf_link_record_dynamic_symbol(info, weakdef(h)))
        return false;
    } else if (h->dynsym_index != -1) {
      unsigned vis = elf_entry_visibility(h);
      if (vis == STV_INTERNAL || vis == STV_HIDDEN) {
        hide_symbol(bed, info, h);
        dynsym = false;
      }
    }

    // 13.24 Does an as-needed library satisfy a reference?
    if (!add_needed && matched && definition && h->root.type != zorv_link_hash_indirect) {
      bool needed = (dynsym && h->regular_nonweak_reference) ||
                    (_zorv_elf_is_plugin_file(old_file) && h->ir_nonweak_reference &&
                     !info->plugin_all_symbols_read) ||
                    (h->shared_nonweak_reference && (tdata->dyn_lib_class & DYN_AS_NEEDED) != 0 &&
                     !elf_link_on_needed_list(tdata->dt_name, htab->needed, nullptr));
      if (needed) {
        if (info->callbacks->map_printf != nullptr)
          info->callbacks->map_printf("%!", tdata->dt_name, old_file, h->root.root.string);
        if (old_file != nullptr && (tdata->dyn_lib_class & DYN_NO_NEEDED) != 0) {
          _zorv_error_handler(elf_msg::undefined_reference_to_symbol, old_file, name);
          zorv_set_error(zorv_error_missing_dso);
          return false;
        }
        tdata->dyn_lib_class &= ~DYN_AS_NEEDED;
        add_needed = true;
        if (!_zorv_elf_link_create_dynamic_sections(zfile, info)) return false;
      } else if (dynamic &&
                 (h->root.type == zorv_link_hash_defined ||
                  h->root.type == zorv_link_hash_defweak) &&
                 h->root.u.def.section->owner == zfile) {
        elf_link_add_to_first_hash(zfile, info, name, pool_name);
      }
    }
  }

  // 14. LTO: references from relocations of regular objects.
  if (info->lto_plugin_active && !zorv_link_relocatable(info) && !plugin && !just_syms &&
      elf_table && ext_count != 0 &&
      !mark_relocation_references(zfile, info, ext_offset, ext_count))
    return false;

  // 15. The buffers are released by their owners.
  extversym.reset();
  isymbuf.reset();

  // 16. The as-needed outcome.
  if (snap.taken) {
    zorv_hash_table *table = &htab->root.table;
    if ((tdata->dyn_lib_class & DYN_AS_NEEDED) != 0) {
      // Not needed: everything goes back as it was.
      if (sym_hashes != nullptr) memset(sym_hashes, 0, ext_count * sizeof(elf_link_hash_entry *));
      table->table = snap.buckets;
      table->size = snap.size;
      table->count = snap.count;
      table->changes++;
      // The table's memory since the snapshot goes, with any walk order in it.
      _zorv_link_hash_forget_walk(&htab->root);
      memcpy(table->table, snap.block.get(), snap.bucket_bytes);
      htab->root.undefs = snap.undefs;
      htab->root.undefs_tail = snap.undefs_tail;
      if (htab->dynstr != nullptr) _zorv_elf_strtab_restore(htab->dynstr, snap.dynstr.get());
      restore_snapshot_entries(snap, table);
      if (!notice_as_needed_hook(bed, zfile, info, notice_not_needed)) return false;
      arena_release_to(table->memory, snap.pool_mark);
      return true;
    }
    if (!notice_as_needed_hook(bed, zfile, info, notice_needed)) return false;
  }

  // 17. .symver x, x@V: x answers to x@V.
  if (!nondefault_versions.empty() && !zorv_link_relocatable(info))
    bind_nondefault_versions(zfile, info, nondefault_versions, ext_count);

  // 18. Weak aliases of a shared object.
  if (weaks != nullptr && !link_weak_aliases(info, weaks, sym_hashes, ext_count, bed)) return false;

  // 19. The back end's own checks.
  if (bed->check_directives != nullptr && !bed->check_directives(zfile, info)) return false;

  // 20. Loaded libraries.
  if (dynamic && add_needed) {
    auto *n = static_cast<elf_link_loaded_list *>(zorv_alloc(zfile, sizeof(elf_link_loaded_list)));
    if (n == nullptr) return false;
    n->file = zfile;
    n->next = htab->loaded;
    htab->loaded = n;
  } else if (dynamic && (tdata->dyn_lib_class & DYN_DT_NEEDED) != 0) {
    tdata->dyn_lib_class |= DYN_NO_NEEDED;
  }

  // 21. Stabs.
  if (!dynamic && elf_table && !info->traditional_format && info->strip != 1 && info->strip != 3 &&
      !prepare_stabs(zfile, info))
    return false;

  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// The operation

bool zorv_elf_link_add_symbols(zorv *zfile, zorv_link_info *info) {
  switch (zorv_get_format(zfile)) {
  case zorv_object:
    // Only an ELF object has the ELF records read below; another format
    // (a hex file, say) adds its symbols through its own target.
    if (zorv_get_flavour(zfile) != zorv_target_elf_flavour || elf_tdata(zfile) == nullptr) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
    return elf_link_add_object_symbols(zfile, info);
  case zorv_archive:
    return _zorv_elf_link_add_archive_symbols(zfile, info);
  default:
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
}

bool _zorv_elf_common_definition(Elf_Internal_Sym *sym) {
  return sym->st_shndx == SHN_COMMON;
}

unsigned int _zorv_elf_common_section_index(asection *) {
  return SHN_COMMON;
}

asection *_zorv_elf_common_section(asection *) {
  return zorv_com_section_ptr;
}

bool _zorv_elf_notice_as_needed(zorv *zfile, zorv_link_info *info, int action) {
  if (info->callbacks->notice == nullptr) return true;
  return info->callbacks->notice(info, nullptr, nullptr, zfile, nullptr, 0, flagword(action));
}

int elf_link_convert_common_type(zorv_link_info *info, int type) {
  if (!zorv_link_relocatable(info)) ZORV_FAIL();
  switch (info->elf_stt_common) {
  case 1:
    return STT_COMMON;
  case 2:
    return STT_OBJECT;
  default:
    return type;
  }
}

bool elf_link_on_needed_list(const char *name, zorv_link_needed_list *list,
                             zorv_link_needed_list *stop) {
  if (name == nullptr) return false;
  for (zorv_link_needed_list *l = list; l != nullptr && l != stop; l = l->next)
    if (strcmp(name, l->name) == 0 && ((elf_tdata(l->by)->dyn_lib_class & DYN_AS_NEEDED) == 0 ||
                                       elf_link_on_needed_list(elf_tdata(l->by)->dt_name, list, l)))
      return true;
  return false;
}

void elf_link_add_to_first_hash(zorv *zfile, zorv_link_info *info, const char *name, bool copy) {
  if (!is_elf_hash_table(info->hash)) return;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->first_hash == nullptr) return;
  auto *e = reinterpret_cast<elf_link_first_hash_entry *>(
      zorv_hash_lookup(htab->first_hash, name, true, copy));
  if (e == nullptr) {
    info->callbacks->error_printf(elf_msg::first_hash_add_failed, zfile, name);
    return;
  }
  if (e->file == nullptr) e->file = zfile;
}

// ---------------------------------------------------------------------------
// Dynamic sections and dynamic symbols

namespace {

// The file that will own the linker-made dynamic sections: the file at hand
// unless it is a shared object or a plugin's; then the first regular ELF
// input of this target.
zorv *choose_dynobj(zorv *zfile, zorv_link_info *info) {
  if (!is_shared(zfile) && !_zorv_elf_is_plugin_file(zfile)) return zfile;
  uint32_t id = elf_hash_table(info)->target_id;
  for (zorv *in = info->input_zorvs; in != nullptr; in = in->link.next) {
    if ((in->flags & (FILE_DYNAMIC | FILE_LINKER_CREATED | FILE_PLUGIN)) != 0) continue;
    if (zorv_get_flavour(in) != zorv_target_elf_flavour || in->tdata == nullptr) continue;
    if (zorv_get_format(in) != zorv_object || elf_tdata(in)->object_id != id) continue;
    if (in->sections != nullptr && in->sections->sec_info_type == SEC_INFO_TYPE_JUST_SYMS) continue;
    return in;
  }
  return zfile;
}

asection *make_dynamic_section(zorv *dynobj, const char *name, flagword flags, int align) {
  asection *s = zorv_make_section_anyway_with_flags(dynobj, name, flags);
  if (s == nullptr) return nullptr;
  if (align >= 0) s->alignment_power = uint32_t(align);
  return s;
}

} // namespace

bool _zorv_elf_link_create_dynamic_sections(zorv *zfile, zorv_link_info *info) {
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->dynamic_sections_created) return true;

  if (htab->dynobj == nullptr) htab->dynobj = choose_dynobj(zfile, info);
  if (htab->dynstr == nullptr) {
    htab->dynstr = _zorv_elf_strtab_init();
    if (htab->dynstr == nullptr) return false;
  }
  zorv *dynobj = htab->dynobj;
  const elf_backend_data *bed = bed_of(dynobj);
  flagword flags = bed->dynamic_section_flags;
  int file_align = bed->s->log_file_align;

  if ((info->output_type == zorv_link_output_executable ||
       info->output_type == zorv_link_output_pie) &&
      !info->no_interp_section &&
      make_dynamic_section(dynobj, ".interp", flags | SEC_READONLY, -1) == nullptr)
    return false;
  if (make_dynamic_section(dynobj, ".gnu.version_d", flags | SEC_READONLY, file_align) == nullptr ||
      make_dynamic_section(dynobj, ".gnu.version", flags | SEC_READONLY, 1) == nullptr ||
      make_dynamic_section(dynobj, ".gnu.version_r", flags | SEC_READONLY, file_align) == nullptr)
    return false;
  htab->dynsym = make_dynamic_section(dynobj, ".dynsym", flags | SEC_READONLY, file_align);
  if (htab->dynsym == nullptr) return false;
  if (make_dynamic_section(dynobj, ".dynstr", flags | SEC_READONLY, -1) == nullptr) return false;
  htab->dynamic = make_dynamic_section(dynobj, ".dynamic", flags, file_align);
  if (htab->dynamic == nullptr) return false;
  htab->hdynamic = _zorv_elf_define_linker_symbol(dynobj, info, htab->dynamic, "_DYNAMIC");
  if (htab->hdynamic == nullptr) return false;

  if (info->emit_hash) {
    asection *s = make_dynamic_section(dynobj, ".hash", flags | SEC_READONLY, file_align);
    if (s == nullptr) return false;
    elf_section_data_of(s)->this_hdr.sh_entsize = bed->s->sizeof_hash_entry;
  }
  if (info->emit_gnu_hash && bed->record_hash_replacement == nullptr) {
    asection *s = make_dynamic_section(dynobj, ".gnu.hash", flags | SEC_READONLY, file_align);
    if (s == nullptr) return false;
    // The ELF64 table mixes 32-bit and 64-bit words.
    elf_section_data_of(s)->this_hdr.sh_entsize = bed->s->arch_size == 64 ? 0 : 4;
  }
  if (info->enable_dt_relr) {
    htab->srelrdyn = make_dynamic_section(dynobj, ".relr.dyn", flags | SEC_READONLY, file_align);
    if (htab->srelrdyn == nullptr) return false;
  }

  if (bed->create_dynamic_sections == nullptr || !bed->create_dynamic_sections(dynobj, info))
    return false;
  htab->dynamic_sections_created = true;
  return true;
}

bool zorv_elf_link_record_dynamic_symbol(zorv_link_info *info, elf_link_hash_entry *h) {
  if (h->dynsym_index != -1) return true;
  if ((h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak) &&
      h->root.u.def.section->owner != nullptr &&
      _zorv_elf_is_plugin_file(h->root.u.def.section->owner))
    return true;

  unsigned vis = elf_entry_visibility(h);
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) && h->root.type != zorv_link_hash_undefined &&
      h->root.type != zorv_link_hash_undefweak) {
    h->forced_local = 1;
    return true;
  }

  elf_link_hash_table *htab = elf_hash_table(info);
  h->dynsym_index = int64_t(htab->dynsym_count++);
  if (htab->dynstr == nullptr) {
    htab->dynstr = _zorv_elf_strtab_init();
    if (htab->dynstr == nullptr) return false;
  }
  // Versions never go into .dynstr: only the name before the first '@'.
  const char *name = h->root.root.string;
  const char *at = strchr(name, '@');
  size_t index;
  if (at != nullptr) {
    std::string cut(name, size_t(at - name));
    index = _zorv_elf_strtab_add(htab->dynstr, cut.c_str(), true);
  } else {
    index = _zorv_elf_strtab_add(htab->dynstr, name, false);
  }
  if (index == elf_strtab_no_index) return false;
  h->dynstr_index = index;
  return true;
}
