// RISC-V dynamic sections: making, sizing and filling the GOT and the PLT.
//
// After the relocation scan has counted what every symbol needs, sizing
// decides for each symbol whether it keeps a PLT entry (a call that may be
// resolved in another module) or needs a copy relocation (an executable that
// reads a shared library's variable directly), gives GOT and PLT slots their
// offsets and reserves room for every dynamic relocation. Once addresses are
// final, the finishing writes the PLT code, the initial ".got.plt" words and
// the relocation records that tell the dynamic linker how to fill the slots.
//
// A PLT entry loads its function's address from its ".got.plt" slot and
// jumps there; the slot first points at the PLT header, which hands the
// entry's index and the module to the dynamic linker's resolver (lazy
// binding). Static executables keep indirect functions (resolved by the
// start-up code through IRELATIVE records) in ".iplt" and ".igot.plt"
// instead.
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"
#include "objfile/riscv/elfxx-riscv.h"
#include "objfile/riscv/riscv-fields.h"

#include <cstring>

namespace {

constexpr int64_t dt_pltrelsz = 2;
constexpr int64_t dt_pltgot = 3;
constexpr int64_t dt_jmprel = 23;
constexpr uint64_t df_textrel = 4;
constexpr uint64_t ef_riscv_rve = 0x8;

constexpr zorv_vma no_offset = ~zorv_vma(0);

const char *interpreter(unsigned word) {
  return word == 8 ? "/libexec/ld-elf.so.1" : "/libexec/ld-elf32.so.1";
}

// The address of section contents in the output.
zorv_vma sec_addr(const asection *sec) {
  return sec->output_section->vma + sec->output_offset;
}

// The run-time address of a defined entry.
zorv_vma entry_address(const elf_link_hash_entry *h) {
  asection *sec = h->root.u.def.section;
  if (sec == nullptr || sec->output_section == nullptr) return h->root.u.def.value;
  return h->root.u.def.value + sec_addr(sec);
}

uint64_t r_info(unsigned word, uint64_t symbol, uint32_t type) {
  return word == 8 ? symbol << 32 | type : symbol << 8 | (type & 0xff);
}

uint32_t word_reloc(unsigned word) {
  return word == 8 ? R_RISCV_64 : R_RISCV_32;
}

void put_word(zorv *output, unsigned word, uint64_t value, zorv_byte *p) {
  if (word == 8)
    zorv_put_64(output, value, p);
  else
    zorv_put_32(output, value, p);
}

bool is_executable(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_executable ||
         info->output_type == zorv_link_output_pie;
}

bool is_shared(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_shared;
}

void grow(asection *sec, uint64_t bytes) {
  if (sec != nullptr) sec->size += bytes;
}

// Traversal closure for the global and local-IFUNC sizing and finishing.
struct walk_state {
  zorv_link_info *info;
  bool failed;
};

// ---------------------------------------------------------------------------
// One copy for one variable
//
// A library may define one variable under several names (weak or strong
// aliases: symbols with the same section and value). When the program copies
// it, every one of those names must lead to the copy, or a write through one
// is lost to the others: the aliases are defined at the copy and exported, so
// that the library's own references reach it as well.

// A variable of a shared library at its place there; the names of one place
// are chained.
struct copy_place {
  asection *sec;
  zorv_vma value;
  elf_link_hash_entry *h;
  copy_place *next;
};

uint32_t copy_place_hash(const void *p) {
  auto *c = static_cast<const copy_place *>(p);
  uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(c->sec)) * 0x9e3779b97f4a7c15ull ^ c->value;
  return uint32_t(key ^ key >> 32);
}

int copy_place_eq(const void *a, const void *b) {
  auto *x = static_cast<const copy_place *>(a);
  auto *y = static_cast<const copy_place *>(b);
  return x->sec == y->sec && x->value == y->value;
}

// A data symbol defined only by a shared library.
bool shared_variable(const elf_link_hash_entry *h) {
  if (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak)
    return false;
  if (h->regular_definition || !h->shared_definition || h->type == STT_FUNC ||
      h->type == STT_GNU_IFUNC)
    return false;
  const asection *sec = h->root.u.def.section;
  return sec != nullptr && sec->owner != nullptr && (sec->owner->flags & FILE_DYNAMIC) != 0;
}

struct copy_place_walk {
  hashtab *places;
  zorv *dynobj;
  bool failed;
};

bool record_copy_place(elf_link_hash_entry *h, void *data) {
  auto *walk = static_cast<copy_place_walk *>(data);
  if (!shared_variable(h)) return true;
  copy_place key{h->root.u.def.section, h->root.u.def.value, h, nullptr};
  void **slot = hashtab_find_slot(walk->places, &key, HASHTAB_INSERT);
  auto *place = static_cast<copy_place *>(zorv_alloc(walk->dynobj, sizeof(copy_place)));
  if (slot == nullptr || place == nullptr) {
    walk->failed = true;
    return false;
  }
  *place = key;
  place->next = static_cast<copy_place *>(*slot);
  *slot = place;
  return true;
}

// Gathers the places of the shared libraries' variables, once, before the
// first copy moves one of them.
bool gather_copy_places(riscv_elf_link_hash_table *htab) {
  if (htab->copy_places != nullptr) return true;
  htab->copy_places = hashtab_try_create(64, copy_place_hash, copy_place_eq, nullptr);
  if (htab->copy_places == nullptr) return false;
  copy_place_walk walk{htab->copy_places, htab->elf.dynobj, false};
  elf_link_hash_traverse(&htab->elf, record_copy_place, &walk);
  return !walk.failed;
}

// `h` has just been copied from `sec` + `value`: its aliases there take the
// same copy (one larger than the copy, or copied already, keeps its own).
bool share_copy_with_aliases(zorv_link_info *info, riscv_elf_link_hash_table *htab,
                             elf_link_hash_entry *h, asection *sec, zorv_vma value) {
  copy_place key{sec, value, nullptr, nullptr};
  auto *place = static_cast<copy_place *>(hashtab_find(htab->copy_places, &key));
  for (; place != nullptr; place = place->next) {
    elf_link_hash_entry *alias = place->h;
    if (alias == h || alias->needs_copy || alias->size > h->size) continue;
    alias->root.u.def.section = h->root.u.def.section;
    alias->root.u.def.value = h->root.u.def.value;
    // Decided here, as the adjustment of a variable would: no PLT entry,
    // no copy of its own.
    alias->dynamic_adjusted = 1;
    alias->plt.offset = no_offset;
    if (alias->dynsym_index == -1 && !alias->forced_local &&
        !zorv_elf_link_record_dynamic_symbol(info, alias))
      return false;
  }
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Creating the sections

bool riscv_elf_make_got_sections(zorv *dynobj, zorv_link_info *info) {
  elf_link_hash_table *table = elf_hash_table(info);
  if (table->sgot != nullptr) return true;
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  flagword flags = bed->dynamic_section_flags;
  unsigned int align = bed->s->log_file_align;
  unsigned word = riscv_elf_word_bytes(dynobj);

  asection *s = zorv_make_section_anyway_with_flags(dynobj, ".rela.got", flags | SEC_READONLY);
  if (s == nullptr) return false;
  s->alignment_power = align;
  table->srelgot = s;

  s = zorv_make_section_anyway_with_flags(dynobj, ".got", flags);
  if (s == nullptr) return false;
  s->alignment_power = align;
  s->size += bed->got_header_size;
  table->sgot = s;

  s = zorv_make_section_anyway_with_flags(dynobj, ".got.plt", flags);
  if (s == nullptr) return false;
  s->alignment_power = align;
  s->size += riscv_gotplt_header_size(word);
  table->sgotplt = s;

  // _GLOBAL_OFFSET_TABLE_ names the start of .got.
  elf_link_hash_entry *h =
      _zorv_elf_define_linker_symbol(dynobj, info, table->sgot, "_GLOBAL_OFFSET_TABLE_");
  table->hgot = h;
  return h != nullptr;
}

bool riscv_elf_create_dynamic_sections(zorv *dynobj, zorv_link_info *info) {
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr) return false;
  if (!riscv_elf_make_got_sections(dynobj, info)) return false;
  if (!_zorv_elf_create_target_dynamic_sections(dynobj, info)) return false;

  bool pic = zorv_link_pic(info);
  if (!pic) {
    // Copy-relocated thread-local variables of shared libraries.
    asection *s = zorv_make_section_anyway_with_flags(
        dynobj, ".tdata.dyn",
        SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS | SEC_THREAD_LOCAL | SEC_LINKER_CREATED);
    htab->tdata_dyn_section = s;
  }
  elf_link_hash_table *table = &htab->elf;
  if (table->splt == nullptr || table->srelplt == nullptr || table->sdynbss == nullptr ||
      (!pic && (table->srelbss == nullptr || htab->tdata_dyn_section == nullptr)))
    ZORV_FAIL();
  return true;
}

// ---------------------------------------------------------------------------
// Deciding per symbol

bool riscv_elf_adjust_dynamic_symbol(zorv_link_info *info, elf_link_hash_entry *h) {
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr) return false;
  elf_link_hash_table *table = &htab->elf;
  ZORV_ASSERT(table->dynobj != nullptr &&
              (h->needs_plt || h->type == STT_GNU_IFUNC || h->is_weak_alias ||
               (h->shared_definition && h->regular_reference && !h->regular_definition)));

  // Functions keep their PLT entry only when calls may leave the module.
  if (h->type == STT_FUNC || h->type == STT_GNU_IFUNC || h->needs_plt) {
    if (h->plt.refcount <= 0 ||
        (h->type != STT_GNU_IFUNC &&
         (_zorv_elf_symbol_refs_local_p(h, info, true) ||
          (elf_entry_visibility(h) != STV_DEFAULT && h->root.type == zorv_link_hash_undefweak)))) {
      h->plt.offset = no_offset;
      h->needs_plt = 0;
    }
    return true;
  }
  h->plt.offset = no_offset;

  // A weak alias of a shared library's variable refers to its definition.
  if (h->is_weak_alias) {
    elf_link_hash_entry *def = h;
    for (int guard = 0; def->is_weak_alias && def->aux.alias != nullptr && guard < 1 << 20; guard++)
      def = def->aux.alias;
    ZORV_ASSERT(def->root.type == zorv_link_hash_defined);
    h->root.u.def.section = def->root.u.def.section;
    h->root.u.def.value = def->root.u.def.value;
    return true;
  }

  // A variable: only an executable that references it directly needs it
  // copied into its own data.
  if (zorv_link_pic(info) || !h->non_got_reference) return true;
  if (info->nocopyreloc) {
    h->non_got_reference = 0;
    return true;
  }
  if (_zorv_elf_find_readonly_dynreloc(h) == nullptr) {
    h->non_got_reference = 0;
    return true;
  }

  asection *s, *srel;
  if ((riscv_elf_hash_entry(h)->tls_kind & ~GOT_NORMAL) != 0) {
    s = htab->tdata_dyn_section;
    srel = table->srelbss;
  } else if ((h->root.u.def.section->flags & SEC_READONLY) != 0) {
    s = table->sdynrelro;
    srel = table->sreldynrelro;
  } else {
    s = table->sdynbss;
    srel = table->srelbss;
  }
  if ((h->root.u.def.section->flags & SEC_ALLOC) != 0 && h->size != 0 && srel != nullptr) {
    srel->size += get_elf_backend_data(table->dynobj)->s->sizeof_rela;
    h->needs_copy = 1;
  }
  asection *place = h->root.u.def.section;
  zorv_vma at = h->root.u.def.value;
  if (h->needs_copy && !gather_copy_places(htab)) return false;
  if (!_zorv_elf_adjust_dynamic_copy(info, h, s)) return false;
  return !h->needs_copy || share_copy_with_aliases(info, htab, h, place, at);
}

namespace {

// Sizes the PLT entry, GOT slots and dynamic relocations of one global.
bool riscv_allocate_global_dynrelocs(elf_link_hash_entry *h, void *data) {
  auto *ws = static_cast<walk_state *>(data);
  zorv_link_info *info = ws->info;
  if (h->root.type == zorv_link_hash_indirect) return true;
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  elf_link_hash_table *table = &htab->elf;
  const elf_backend_data *bed = get_elf_backend_data(info->output_zorv);
  uint64_t rela_size = bed->s->sizeof_rela;
  unsigned word = riscv_elf_word_bytes(info->output_zorv);
  bool dyn = table->dynamic_sections_created;
  bool pic = zorv_link_pic(info);

  auto make_dynamic = [&]() -> bool {
    if (h->dynsym_index == -1 && !h->forced_local &&
        !zorv_elf_link_record_dynamic_symbol(info, h)) {
      ws->failed = true;
      return false;
    }
    return true;
  };

  if (!pic && dyn && std::strcmp(h->root.root.string, "__global_pointer$") == 0 &&
      !zorv_elf_link_record_dynamic_symbol(info, h)) {
    ws->failed = true;
    return false;
  }

  // Indirect functions of the program are left to their own allocator.
  if (h->type == STT_GNU_IFUNC && h->regular_definition) return true;

  if (dyn && h->plt.refcount > 0) {
    if (!make_dynamic()) return false;
    if (riscv_elf_will_finish_dynamic_symbol(info, true, h)) {
      asection *plt = table->splt;
      if (plt->size == 0) plt->size = RISCV_PLT_HEADER_SIZE;
      h->plt.offset = plt->size;
      plt->size += RISCV_PLT_ENTRY_SIZE;
      grow(table->sgotplt, word);
      grow(table->srelplt, rela_size);
      // A position-dependent executable uses the PLT entry as the
      // function's address.
      if (!pic && !h->regular_definition) {
        h->root.u.def.section = plt;
        h->root.u.def.value = h->plt.offset;
      }
      if ((h->other & STO_RISCV_VARIANT_CC) != 0) htab->variant_cc_seen = true;
    } else {
      h->plt.offset = no_offset;
      h->needs_plt = 0;
    }
  } else {
    h->plt.offset = no_offset;
    h->needs_plt = 0;
  }

  if (h->got.refcount > 0) {
    if (!make_dynamic()) return false;
    asection *s = table->sgot;
    h->got.offset = s->size;
    unsigned char tls = riscv_elf_hash_entry(h)->tls_kind;
    if ((tls & (GOT_TLS_GD | GOT_TLS_IE | GOT_TLSDESC)) != 0) {
      riscv_tls_dyn_decision d = riscv_elf_tls_dynamic_index(info, h);
      if ((tls & GOT_TLS_GD) != 0) {
        s->size += riscv_tls_gd_got_entry_size(word);
        if (d.need_relocs) grow(table->srelgot, 2 * rela_size);
      }
      if ((tls & GOT_TLS_IE) != 0) {
        s->size += riscv_tls_ie_got_entry_size(word);
        if (d.need_relocs) grow(table->srelgot, rela_size);
      }
      if ((tls & GOT_TLSDESC) != 0) {
        s->size += riscv_tlsdesc_got_entry_size(word);
        grow(table->srelgot, rela_size);
      }
    } else {
      s->size += riscv_got_entry_size(word);
      if (riscv_elf_will_finish_dynamic_symbol(info, dyn, h) &&
          !riscv_elf_resolved_to_zero(info, h) && !riscv_elf_absolute_got_slot(info, h))
        grow(table->srelgot, rela_size);
    }
  } else {
    h->got.offset = no_offset;
  }

  if (h->dyn_relocs == nullptr) return true;

  if (pic) {
    // Calls that bind locally need no pc-relative dynamic relocation.
    if (_zorv_elf_symbol_refs_local_p(h, info, true)) {
      for (elf_dyn_relocs **pp = &h->dyn_relocs; *pp != nullptr;) {
        elf_dyn_relocs *p = *pp;
        p->count -= p->pc_count;
        p->pc_count = 0;
        if (p->count == 0)
          *pp = p->next;
        else
          pp = &p->next;
      }
    }
    if (h->dyn_relocs != nullptr && h->root.type == zorv_link_hash_undefweak) {
      if (elf_entry_visibility(h) != STV_DEFAULT ||
          (!h->root.linker_defined && info->dynamic_undefined_weak == 0))
        h->dyn_relocs = nullptr;
      else if (!make_dynamic())
        return false;
    }
  } else {
    bool keep = !h->non_got_reference && ((h->shared_definition && !h->regular_definition) ||
                                          (dyn && (h->root.type == zorv_link_hash_undefweak ||
                                                   h->root.type == zorv_link_hash_undefined)));
    if (keep) {
      if (!make_dynamic()) return false;
      if (h->dynsym_index == -1) keep = false;
    }
    if (!keep) h->dyn_relocs = nullptr;
  }
  // Words holding an absolute value keep it as linked.
  if (riscv_elf_absolute_word(info, h)) h->dyn_relocs = nullptr;

  for (elf_dyn_relocs *p = h->dyn_relocs; p != nullptr; p = p->next) {
    asection *sreloc = elf_section_data_of(p->sec)->sreloc;
    if (sreloc == nullptr) {
      ZORV_ASSERT_FAIL();
      continue;
    }
    sreloc->size += p->count * rela_size;
  }
  return true;
}

bool ifunc_allocate(zorv_link_info *info, elf_link_hash_entry *h) {
  unsigned word = riscv_elf_word_bytes(info->output_zorv);
  return _zorv_elf_allocate_ifunc_dyn_relocs(info, h, &h->dyn_relocs, RISCV_PLT_ENTRY_SIZE,
                                             RISCV_PLT_HEADER_SIZE, riscv_got_entry_size(word),
                                             true);
}

bool riscv_allocate_global_ifunc_dynrelocs(elf_link_hash_entry *h, void *data) {
  auto *ws = static_cast<walk_state *>(data);
  if (h->root.type == zorv_link_hash_indirect) return true;
  if (h->root.type == zorv_link_hash_warning) h = elf_entry(h->root.u.i.link);
  if (h->type == STT_GNU_IFUNC && h->regular_definition && !ifunc_allocate(ws->info, h)) {
    ws->failed = true;
    return false;
  }
  return true;
}

int allocate_local_ifunc_dynrelocs(void **slot, void *data) {
  auto *ws = static_cast<walk_state *>(data);
  auto *h = static_cast<elf_link_hash_entry *>(*slot);
  if (h->type != STT_GNU_IFUNC || !h->regular_definition || !h->regular_reference ||
      !h->forced_local || h->root.type != zorv_link_hash_defined)
    ZORV_FAIL();
  if (!ifunc_allocate(ws->info, h)) {
    ws->failed = true;
    return 0;
  }
  return 1;
}

// Whether local symbol `index` of `input` is absolute: its GOT slot then
// holds its value in position-independent output too.
bool local_symbol_absolute(elf_link_hash_table *table, zorv *input, uint64_t index) {
  Elf_Internal_Sym *isym = zorv_elf_local_symbol_cached(&table->sym_cache, input, index);
  return isym != nullptr && isym->st_shndx == SHN_ABS;
}

// Local symbols of one input: their dynamic relocations and GOT slots.
void size_local_symbols(zorv_link_info *info, zorv *input) {
  elf_link_hash_table *table = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(info->output_zorv);
  uint64_t rela_size = bed->s->sizeof_rela;
  unsigned word = riscv_elf_word_bytes(info->output_zorv);

  for (asection *s = input->sections; s != nullptr; s = s->next) {
    elf_section_data *data = elf_section_data_of(s);
    if (data == nullptr) continue;
    for (auto *p = static_cast<elf_dyn_relocs *>(data->local_dynrel); p != nullptr; p = p->next) {
      // Relocations in sections that were discarded are not output.
      if (!zorv_is_abs_section(p->sec) && p->sec->output_section != nullptr &&
          zorv_is_abs_section(p->sec->output_section))
        continue;
      if (p->count == 0) continue;
      asection *srel = elf_section_data_of(p->sec)->sreloc;
      if (srel != nullptr) srel->size += p->count * rela_size;
      if (p->sec->output_section != nullptr && (p->sec->output_section->flags & SEC_READONLY) != 0)
        info->dt_flags |= df_textrel;
    }
  }

  elf_object_data *tdata = elf_tdata(input);
  if (tdata->local_got.refcounts == nullptr) return;
  uint64_t count = tdata->symtab_hdr.sh_info;
  unsigned char *kinds = riscv_elf_local_tls_kinds(input);
  asection *sgot = table->sgot;
  asection *srel = table->srelgot;
  for (uint64_t i = 0; i < count; i++) {
    if (tdata->local_got.refcounts[i] <= 0) {
      tdata->local_got.offsets[i] = no_offset;
      continue;
    }
    tdata->local_got.offsets[i] = sgot->size;
    unsigned char tls = kinds[i];
    if ((tls & (GOT_TLS_GD | GOT_TLS_IE | GOT_TLSDESC)) != 0) {
      if ((tls & GOT_TLS_GD) != 0) {
        sgot->size += riscv_tls_gd_got_entry_size(word);
        if (is_shared(info)) grow(srel, rela_size);
      }
      if ((tls & GOT_TLS_IE) != 0) {
        sgot->size += riscv_tls_ie_got_entry_size(word);
        if (is_shared(info)) grow(srel, rela_size);
      }
      if ((tls & GOT_TLSDESC) != 0) {
        sgot->size += riscv_tlsdesc_got_entry_size(word);
        grow(srel, rela_size);
      }
    } else {
      sgot->size += riscv_got_entry_size(word);
      if (zorv_link_pic(info) && !local_symbol_absolute(table, input, i)) grow(srel, rela_size);
    }
  }
}

// Whether the output gets dynamic relocations besides the PLT's (which
// DT_JMPREL describes): a relocation section of the link, made by the
// linker or read from an input, that is allocated, kept and not empty.
bool has_dynamic_relocations(zorv_link_info *info, const elf_link_hash_table *table) {
  for (zorv *input = info->input_zorvs; input != nullptr; input = input->link.next) {
    if (zorv_get_flavour(input) != zorv_target_elf_flavour) continue;
    for (asection *s = input->sections; s != nullptr; s = s->next) {
      if ((s->flags & (SEC_ALLOC | SEC_EXCLUDE)) != SEC_ALLOC || s->size == 0 ||
          s == table->srelplt || s->output_section == nullptr ||
          zorv_is_abs_section(s->output_section))
        continue;
      const elf_section_data *data = elf_section_data_of(s);
      uint32_t type = data != nullptr ? data->this_hdr.sh_type : SHT_NULL;
      if (type == SHT_RELA || type == SHT_REL ||
          ((s->flags & SEC_LINKER_CREATED) != 0 && std::strncmp(s->name, ".rel", 4) == 0))
        return true;
    }
  }
  return false;
}

} // namespace

bool riscv_elf_late_size_sections(zorv *output, zorv_link_info *info) {
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr) return false;
  elf_link_hash_table *table = &htab->elf;
  zorv *dynobj = table->dynobj;
  if (dynobj == nullptr) return true;
  unsigned word = riscv_elf_word_bytes(output);

  if (table->dynamic_sections_created && is_executable(info) && !info->no_dynamic_linker) {
    asection *s = zorv_get_linker_section(dynobj, ".interp");
    if (s == nullptr) {
      ZORV_ASSERT_FAIL();
    } else {
      const char *text = interpreter(word);
      size_t size = std::strlen(text) + 1;
      auto *contents = static_cast<zorv_byte *>(zorv_alloc(dynobj, size));
      if (contents == nullptr) return false;
      std::memcpy(contents, text, size);
      s->size = size;
      s->contents = contents;
    }
  }

  for (zorv *input = info->input_zorvs; input != nullptr; input = input->link.next)
    if (riscv_elf_has_riscv_data(input)) size_local_symbols(info, input);

  walk_state ws{info, false};
  elf_link_hash_traverse(table, riscv_allocate_global_dynrelocs, &ws);
  if (!ws.failed) elf_link_hash_traverse(table, riscv_allocate_global_ifunc_dynrelocs, &ws);
  if (!ws.failed && htab->local_ifunc_table != nullptr)
    hashtab_traverse(htab->local_ifunc_table, allocate_local_ifunc_dynrelocs, &ws);
  if (ws.failed) return false;

  // Static links fill .rela.iplt from its end with the IRELATIVE records of
  // GOT-only references.
  if (table->irelplt != nullptr) htab->iplt_tail_index = zorv_vma(table->irelplt->reloc_count) - 1;

  if (table->sgotplt != nullptr) {
    elf_link_hash_entry *got =
        elf_link_hash_lookup(table, "_GLOBAL_OFFSET_TABLE_", false, false, false);
    if ((got == nullptr || !got->regular_nonweak_reference) &&
        table->sgotplt->size == riscv_gotplt_header_size(word) &&
        (table->splt == nullptr || table->splt->size == 0) &&
        (table->sgot == nullptr ||
         table->sgot->size == get_elf_backend_data(output)->got_header_size))
      table->sgotplt->size = 0;
  }

  for (asection *s = dynobj->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_LINKER_CREATED) == 0) continue;
    if (s == table->splt || s == table->sgot || s == table->sgotplt || s == table->iplt ||
        s == table->igotplt || s == table->sdynbss || s == table->sdynrelro ||
        s == htab->tdata_dyn_section) {
      // Kept as sized.
    } else if (std::strncmp(s->name, ".rela", 5) == 0) {
      // The count becomes the fill cursor of the finishing.
      if (s->size != 0) s->reloc_count = 0;
    } else {
      continue;
    }
    if (s->size == 0) {
      s->flags |= SEC_EXCLUDE;
      continue;
    }
    if ((s->flags & SEC_HAS_CONTENTS) == 0) continue;
    s->contents = static_cast<zorv_byte *>(zorv_zalloc(dynobj, s->size));
    if (s->contents == nullptr) return false;
  }

  if (table->dynamic_sections_created) {
    // No DT_RELA trio that would point at nothing.
    if (!_zorv_elf_add_dynamic_tags(output, info, has_dynamic_relocations(info, table)))
      return false;
    if (htab->variant_cc_seen && !_zorv_elf_add_dynamic_entry(info, DT_RISCV_VARIANT_CC, 0))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The PLT words

void riscv_make_plt_entry(unsigned word, zorv_vma got, zorv_vma addr,
                          uint32_t entry[RISCV_PLT_ENTRY_WORDS]) {
  zorv_vma d = got - addr;
  uint32_t hi = uint32_t(riscv_const_high_part(d));
  uint32_t lo = uint32_t(d & 0xfff);
  entry[0] = hi | 0x00000e17;                                    // auipc t3, hi(d)
  entry[1] = (lo << 20) | (word == 8 ? 0x000e3e03 : 0x000e2e03); // ld/lw t3, lo(d)(t3)
  entry[2] = 0x000e0367;                                         // jalr t1, t3
  entry[3] = 0x00000013;                                         // nop
}

void riscv_make_plt_header(unsigned word, zorv_vma gotplt, zorv_vma plt,
                           uint32_t entry[RISCV_PLT_HEADER_WORDS]) {
  zorv_vma d = gotplt - plt;
  uint32_t hi = uint32_t(riscv_const_high_part(d));
  uint32_t lo = uint32_t(d & 0xfff);
  entry[0] = hi | 0x00000397;                                    // auipc t2, hi(d)
  entry[1] = 0x41c30333;                                         // sub t1, t1, t3
  entry[2] = (lo << 20) | (word == 8 ? 0x0003be03 : 0x0003ae03); // ld/lw t3, lo(d)(t2)
  entry[3] = 0xfd430313;                                         // addi t1, t1, -(32 + 12)
  entry[4] = (lo << 20) | 0x00038293;                            // addi t0, t2, lo(d)
  entry[5] = word == 8 ? 0x00135313 : 0x00235313;                // srli t1, t1, log2(16 / W)
  entry[6] = word == 8 ? 0x0082b283 : 0x0042a283;                // ld/lw t0, W(t0)
  entry[7] = 0x000e0067;                                         // jr t3
}

namespace {

void write_words(zorv_byte *p, const uint32_t *words, unsigned count) {
  // Instructions are little-endian whatever the data byte order.
  for (unsigned i = 0; i < count; i++)
    zorv_put_le32(words[i], p + 4 * i);
}

// Writes a record at index `index` of a relocation section (not appending).
void place_rela(zorv *output, asection *srel, zorv_vma index, const Elf_Internal_Rela *rela) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  uint64_t size = bed->s->sizeof_rela;
  uint64_t position;
  if (srel->contents == nullptr || __builtin_mul_overflow(index, size, &position) ||
      position + size > srel->size) {
    ZORV_ASSERT_FAIL();
    return;
  }
  bed->s->swap_reloca_out(output, rela, srel->contents + position);
}

bool rve_warning(zorv *output) {
  if ((elf_elfheader(output)->e_flags & ef_riscv_rve) == 0) return false;
  _zorv_error_handler("%pB: warning: RVE PLT generation not supported", output);
  return true;
}

void local_ifunc_message(zorv_link_info *info, elf_link_hash_entry *h) {
  info->callbacks->map_printf("Local IFUNC function `%s' in %pB\n", h->root.root.string,
                              h->root.u.def.section->owner);
}

} // namespace

// ---------------------------------------------------------------------------
// Finishing

bool riscv_elf_finish_dynamic_symbol(zorv *output, zorv_link_info *info, elf_link_hash_entry *h,
                                     Elf_Internal_Sym *sym) {
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr) return false;
  elf_link_hash_table *table = &htab->elf;
  const elf_backend_data *bed = get_elf_backend_data(output);
  unsigned word = riscv_elf_word_bytes(output);
  bool ifunc_def = h->type == STT_GNU_IFUNC && h->regular_definition;

  if (h->plt.offset != no_offset) {
    bool has_plt = table->splt != nullptr;
    asection *plt = has_plt ? table->splt : table->iplt;
    asection *gotplt = has_plt ? table->sgotplt : table->igotplt;
    asection *relplt = has_plt ? table->srelplt : table->irelplt;
    if (plt == nullptr || gotplt == nullptr || relplt == nullptr ||
        (h->dynsym_index == -1 && !((h->forced_local || is_executable(info)) &&
                                    h->regular_definition && h->type == STT_GNU_IFUNC))) {
      // Only an object the relocation scan did not prepare for (a hostile
      // one) gets here: refused, not a stop.
      _zorv_error_handler("%pB: PLT entry of `%s' has no PLT sections to go to", output,
                          h->root.root.string);
      zorv_set_error(zorv_error_bad_value);
      return false;
    }

    zorv_vma index = riscv_plt_index(h->plt.offset, has_plt);
    zorv_vma slot = riscv_plt_got_slot_offset(h->plt.offset, has_plt, word);
    if (rve_warning(output)) return false;

    zorv_vma plt_entry_addr = sec_addr(plt) + h->plt.offset;
    zorv_vma slot_addr = sec_addr(gotplt) + slot;
    if (plt->contents == nullptr || h->plt.offset + RISCV_PLT_ENTRY_SIZE > plt->size ||
        gotplt->contents == nullptr || slot + word > gotplt->size) {
      ZORV_ASSERT_FAIL();
      return false;
    }
    uint32_t words[RISCV_PLT_ENTRY_WORDS];
    riscv_make_plt_entry(word, slot_addr, plt_entry_addr, words);
    write_words(plt->contents + h->plt.offset, words, RISCV_PLT_ENTRY_WORDS);
    // Lazy binding: the slot first leads to the PLT header.
    put_word(output, word, sec_addr(plt), gotplt->contents + slot);

    Elf_Internal_Rela rela{};
    rela.r_offset = slot_addr;
    if (h->dynsym_index == -1 ||
        ((is_executable(info) || elf_entry_visibility(h) != STV_DEFAULT) && ifunc_def)) {
      local_ifunc_message(info, h);
      rela.r_info = r_info(word, 0, R_RISCV_IRELATIVE);
      rela.r_addend = int64_t(entry_address(h));
    } else {
      rela.r_info = r_info(word, uint64_t(h->dynsym_index), R_RISCV_JUMP_SLOT);
      rela.r_addend = 0;
    }
    place_rela(output, relplt, index, &rela);

    if (!h->regular_definition && sym != nullptr) {
      // The symbol is defined in a shared library: its address in the
      // program is only the PLT entry, unless the program takes it.
      sym->st_shndx = SHN_UNDEF;
      if (!h->regular_nonweak_reference) sym->st_value = 0;
    }
  }

  unsigned char tls = riscv_elf_hash_entry(h)->tls_kind;
  if (h->got.offset != no_offset && (tls & (GOT_TLS_GD | GOT_TLS_IE | GOT_TLSDESC)) == 0 &&
      !riscv_elf_resolved_to_zero(info, h)) {
    asection *sgot = table->sgot;
    asection *srelgot = table->srelgot;
    if (sgot == nullptr || srelgot == nullptr) {
      ZORV_ASSERT_FAIL();
      return true;
    }
    zorv_vma got_offset = h->got.offset & ~zorv_vma(1);
    if (sgot->contents == nullptr || got_offset + word > sgot->size) {
      ZORV_ASSERT_FAIL();
      return false;
    }
    Elf_Internal_Rela rela{};
    rela.r_offset = sec_addr(sgot) + got_offset;
    bool use_tail = false;
    bool value_only = false; // the slot is final: no record

    if (ifunc_def) {
      if (h->plt.offset == no_offset) {
        // Without a PLT entry the slot itself is resolved at start-up.
        if (table->splt == nullptr) use_tail = true;
        if (_zorv_elf_symbol_refs_local_p(h, info, false)) {
          local_ifunc_message(info, h);
          rela.r_info = r_info(word, 0, R_RISCV_IRELATIVE);
          rela.r_addend = int64_t(entry_address(h));
        } else {
          ZORV_ASSERT((h->got.offset & 1) == 0);
          ZORV_ASSERT(h->dynsym_index != -1);
          rela.r_info = r_info(word, uint64_t(h->dynsym_index), word_reloc(word));
          rela.r_addend = 0;
        }
      } else if (zorv_link_pic(info) && h->pointer_equality_needed &&
                 (info->output_type == zorv_link_output_pie || h->dynsym_index == -1 ||
                  h->forced_local)) {
        // The PLT entry is the canonical address, moved with the load
        // address like any other address inside the output.
        asection *plt = table->splt != nullptr ? table->splt : table->iplt;
        if (table->splt == nullptr) use_tail = true;
        rela.r_info = r_info(word, 0, R_RISCV_RELATIVE);
        rela.r_addend = int64_t(sec_addr(plt) + h->plt.offset);
      } else if (zorv_link_pic(info)) {
        ZORV_ASSERT((h->got.offset & 1) == 0);
        ZORV_ASSERT(h->dynsym_index != -1);
        rela.r_info = r_info(word, uint64_t(h->dynsym_index), word_reloc(word));
        rela.r_addend = 0;
      } else {
        // The PLT entry is the function's canonical address.
        if (!h->pointer_equality_needed) ZORV_FAIL();
        asection *plt = table->splt != nullptr ? table->splt : table->iplt;
        put_word(output, word, sec_addr(plt) + h->plt.offset, sgot->contents + got_offset);
        return true;
      }
    } else if (riscv_elf_absolute_got_slot(info, h)) {
      // An absolute value is the same at every load address.
      put_word(output, word, entry_address(h), sgot->contents + got_offset);
      value_only = true;
    } else if (zorv_link_pic(info) && _zorv_elf_symbol_refs_local_p(h, info, false)) {
      // Bound within the module: the slot is the load address plus the
      // symbol's link-time address.
      ZORV_ASSERT((h->got.offset & 1) != 0);
      rela.r_info = r_info(word, 0, R_RISCV_RELATIVE);
      rela.r_addend = int64_t(entry_address(h));
    } else {
      ZORV_ASSERT((h->got.offset & 1) == 0);
      ZORV_ASSERT(h->dynsym_index != -1);
      rela.r_info = r_info(word, uint64_t(h->dynsym_index), word_reloc(word));
      rela.r_addend = 0;
    }

    if (!value_only) {
      put_word(output, word, 0, sgot->contents + got_offset);
      if (use_tail) {
        if (table->irelplt == nullptr) {
          ZORV_ASSERT_FAIL();
        } else {
          place_rela(output, table->irelplt, htab->iplt_tail_index, &rela);
          htab->iplt_tail_index--;
        }
      } else {
        riscv_elf_append_rela(output, srelgot, &rela);
      }
    }
  }

  if (h->needs_copy) {
    ZORV_ASSERT(h->dynsym_index != -1);
    Elf_Internal_Rela rela{};
    rela.r_offset = entry_address(h);
    rela.r_info = r_info(word, uint64_t(h->dynsym_index), R_RISCV_COPY);
    rela.r_addend = 0;
    asection *s = h->root.u.def.section == table->sdynrelro ? table->sreldynrelro : table->srelbss;
    if (s == nullptr)
      ZORV_ASSERT_FAIL();
    else
      riscv_elf_append_rela(output, s, &rela);
  }

  if (sym != nullptr && (h == table->hdynamic || h == table->hgot || h == table->hplt))
    sym->st_shndx = SHN_ABS;
  (void)bed;
  return true;
}

namespace {

int riscv_elf_finish_local_dynamic_symbol(void **slot, void *data) {
  auto *ws = static_cast<walk_state *>(data);
  auto *h = static_cast<elf_link_hash_entry *>(*slot);
  if (!riscv_elf_finish_dynamic_symbol(ws->info->output_zorv, ws->info, h, nullptr)) {
    ws->failed = true;
    return 0;
  }
  return 1;
}

} // namespace

// The PLT and GOT records of the local indirect functions are written with
// the local symbols, as the global ones are with theirs: the final link
// sorts the dynamic relocations before it finishes the dynamic sections,
// and a record appended after the sort would overwrite one already sorted
// into its place.
bool riscv_elf_finish_local_ifuncs(zorv *, zorv_link_info *info, void *, elf_output_symbol_fn) {
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr || htab->elf.dynobj == nullptr || htab->local_ifunc_table == nullptr)
    return true;
  walk_state ws{info, false};
  hashtab_traverse(htab->local_ifunc_table, riscv_elf_finish_local_dynamic_symbol, &ws);
  return true;
}

bool riscv_elf_finish_dynamic_sections(zorv *output, zorv_link_info *info) {
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr) return false;
  elf_link_hash_table *table = &htab->elf;
  zorv *dynobj = table->dynobj;
  unsigned word = riscv_elf_word_bytes(output);
  asection *sdyn = dynobj != nullptr ? zorv_get_linker_section(dynobj, ".dynamic") : nullptr;

  if (table->dynamic_sections_created) {
    asection *splt = table->splt;
    if (splt == nullptr || sdyn == nullptr) {
      ZORV_ASSERT_FAIL();
    } else {
      const elf_backend_data *bed = get_elf_backend_data(dynobj);
      uint64_t entsize = bed->s->sizeof_dyn;
      for (uint64_t off = 0; sdyn->contents != nullptr && off + entsize <= sdyn->size;
           off += entsize) {
        Elf_Internal_Dyn dyn;
        bed->s->swap_dyn_in(dynobj, sdyn->contents + off, &dyn);
        switch (dyn.d_tag) {
        case dt_pltgot:
          dyn.d_un.d_ptr = table->sgotplt != nullptr ? sec_addr(table->sgotplt) : 0;
          break;
        case dt_jmprel:
          dyn.d_un.d_ptr = table->srelplt != nullptr ? sec_addr(table->srelplt) : 0;
          break;
        case dt_pltrelsz:
          dyn.d_un.d_val = table->srelplt != nullptr ? table->srelplt->size : 0;
          break;
        default:
          continue;
        }
        bed->s->swap_dyn_out(dynobj, &dyn, sdyn->contents + off);
      }

      if (splt->size > 0) {
        if (rve_warning(output)) return false;
        if (splt->contents == nullptr || splt->size < RISCV_PLT_HEADER_SIZE ||
            table->sgotplt == nullptr) {
          ZORV_ASSERT_FAIL();
          return false;
        }
        uint32_t words[RISCV_PLT_HEADER_WORDS];
        riscv_make_plt_header(word, sec_addr(table->sgotplt), sec_addr(splt), words);
        write_words(splt->contents, words, RISCV_PLT_HEADER_WORDS);
        elf_section_data_of(splt->output_section)->this_hdr.sh_entsize = RISCV_PLT_ENTRY_SIZE;
      }
    }
  }

  if (asection *sgotplt = table->sgotplt; sgotplt != nullptr && sgotplt->size > 0) {
    if (zorv_is_abs_section(sgotplt->output_section)) {
      _zorv_error_handler("discarded output section: `%pA'", sgotplt);
      return false;
    }
    if (sgotplt->contents != nullptr && sgotplt->size >= 2 * word) {
      // Word 0 is set by the dynamic linker to its resolver; all ones until then.
      put_word(output, word, ~uint64_t(0), sgotplt->contents);
      put_word(output, word, 0, sgotplt->contents + word);
    }
    elf_section_data_of(sgotplt->output_section)->this_hdr.sh_entsize = word;
  }

  if (asection *sgot = table->sgot;
      sgot != nullptr && sgot->size > 0 && !zorv_is_abs_section(sgot->output_section)) {
    // Word 0 holds the address of .dynamic for the dynamic linker.
    zorv_vma dynamic = sdyn != nullptr ? sec_addr(sdyn) : 0;
    if (sgot->contents != nullptr && sgot->size >= word)
      put_word(output, word, dynamic, sgot->contents);
    elf_section_data_of(sgot->output_section)->this_hdr.sh_entsize = word;
  }
  return true;
}

elf_reloc_type_class riscv_reloc_type_class(const zorv_link_info *info, const asection *,
                                            const Elf_Internal_Rela *rela) {
  zorv *output = info->output_zorv;
  unsigned word = riscv_elf_word_bytes(output);
  uint64_t r_symndx = word == 8 ? rela->r_info >> 32 : (rela->r_info >> 8) & 0xffffff;
  uint32_t r_type = word == 8 ? uint32_t(rela->r_info) : uint32_t(rela->r_info & 0xff);
  if (is_elf_hash_table(info->hash)) {
    elf_link_hash_table *table = elf_hash_table(info);
    asection *dynsym = table->dynsym;
    if (dynsym != nullptr && dynsym->contents != nullptr && r_symndx != 0) {
      const elf_backend_data *bed = get_elf_backend_data(output);
      uint64_t size = bed->s->sizeof_sym;
      uint64_t position;
      Elf_Internal_Sym sym;
      if (__builtin_mul_overflow(r_symndx, size, &position) || position + size > dynsym->size ||
          !bed->s->swap_symbol_in(output, dynsym->contents + position, nullptr, &sym)) {
        _zorv_error_handler("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX "
                            "section",
                            output, static_cast<unsigned long>(r_symndx));
      } else if (ELF_ST_TYPE(sym.st_info) == STT_GNU_IFUNC) {
        return reloc_class_ifunc;
      }
    }
  }
  switch (r_type) {
  case R_RISCV_IRELATIVE:
    return reloc_class_ifunc;
  case R_RISCV_RELATIVE:
    return reloc_class_relative;
  case R_RISCV_JUMP_SLOT:
    return reloc_class_plt;
  case R_RISCV_COPY:
    return reloc_class_copy;
  default:
    return reloc_class_normal;
  }
}

zorv_vma riscv_elf_plt_symbol_value(zorv_vma index, const asection *plt, const arelent *) {
  return plt->vma + RISCV_PLT_HEADER_SIZE + index * RISCV_PLT_ENTRY_SIZE;
}
