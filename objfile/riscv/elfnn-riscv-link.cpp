// The RISC-V link hash table and the decisions its users share.
//
// The table is the ELF link hash table with RISC-V's additions: a TLS access
// kind per symbol, a side table for local indirect-function (STT_GNU_IFUNC)
// symbols -- which need PLT and GOT slots like globals but have no entry in
// the global table -- and the settings the emulations hand over. Scanning,
// sizing, relocation and finishing all decide "is this slot relocated at run
// time, and against which symbol" the same way; those tests live here so
// that the sizes reserved and the records written always agree.
#include "objfile/riscv/elfnn-riscv-link.h"
#include "objfile/riscv/elfnn-riscv-relax.h"

#include "objfile/core/hash.h"
#include "objfile/core/libzorv.h"

#include <cstdlib>
#include <cstring>

namespace {

// The allocator of the local-IFUNC table's slots; replaceable by tests.
hashtab_alloc_fn local_ifunc_calloc = std::calloc;

void *local_ifunc_alloc(size_t count, size_t size) {
  return local_ifunc_calloc(count, size);
}

void *object_stack_chunk_alloc(size_t size) {
  return std::malloc(size);
}

// Local IFUNC records are keyed by (file id, symbol number): the file id is
// held in the entry's symtab_index field and the symbol number in its
// dynstr_index field, which a local symbol never needs otherwise.
uint32_t riscv_local_ifunc_hash(const void *ptr) {
  auto *h = static_cast<const elf_link_hash_entry *>(ptr);
  return riscv_local_ifunc_key_hash(uint32_t(h->symtab_index), uint32_t(h->dynstr_index));
}

int riscv_local_ifunc_eq(const void *a, const void *b) {
  auto *x = static_cast<const elf_link_hash_entry *>(a);
  auto *y = static_cast<const elf_link_hash_entry *>(b);
  return x->symtab_index == y->symtab_index && x->dynstr_index == y->dynstr_index;
}

// Frees what create made of a table that is not to be used.
void free_half_built(riscv_elf_link_hash_table *htab) {
  if (htab->local_ifunc_table != nullptr) hashtab_delete(htab->local_ifunc_table);
  htab->local_ifunc_table = nullptr;
  if (htab->local_ifunc_memory_live) object_stack_free(&htab->local_ifunc_memory, nullptr);
  htab->local_ifunc_memory_live = false;
  if (htab->copy_places != nullptr) hashtab_delete(htab->copy_places);
  htab->copy_places = nullptr;
}

} // namespace

void _riscv_elf_set_local_ifunc_allocator_for_testing(hashtab_alloc_fn alloc) {
  local_ifunc_calloc = alloc != nullptr ? alloc : std::calloc;
}

uint32_t riscv_local_ifunc_key_hash(uint32_t file_id, uint32_t symbol_index) {
  uint32_t id = file_id;
  return ((id & 0xff) << 24 | (id & 0xff00) << 8 | id >> 16) ^ symbol_index;
}

unsigned riscv_elf_word_bytes(const zorv *zfile) {
  return get_elf_backend_data(zfile)->s->arch_size / 8;
}

riscv_elf_link_hash_table *riscv_elf_hash_table(const zorv_link_info *info) {
  if (info == nullptr || !is_elf_hash_table(info->hash)) return nullptr;
  elf_link_hash_table *table = elf_hash_table(info);
  if (elf_hash_table_id(table) != RISCV_ELF_DATA) return nullptr;
  return reinterpret_cast<riscv_elf_link_hash_table *>(table);
}

// ---------------------------------------------------------------------------
// The table

zorv_hash_entry *riscv_elf_link_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                             const char *name) {
  if (entry == nullptr) {
    entry = static_cast<zorv_hash_entry *>(
        zorv_hash_allocate(table, sizeof(riscv_elf_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _zorv_elf_link_hash_newfunc(entry, table, name);
  if (entry != nullptr)
    reinterpret_cast<riscv_elf_link_hash_entry *>(entry)->tls_kind = GOT_UNKNOWN;
  return entry;
}

zorv_link_hash_table *riscv_elf_link_hash_table_create(zorv *output) {
  auto *htab =
      static_cast<riscv_elf_link_hash_table *>(zorv_zmalloc(sizeof(riscv_elf_link_hash_table)));
  if (htab == nullptr) return nullptr;

  // The initialiser hangs the new table on the output; whatever the output
  // held before is put back if this one cannot be completed.
  zorv_link_hash_table *previous = output->link.hash;
  unsigned previous_owned = output->link_output;

  if (!_zorv_elf_link_hash_table_init(&htab->elf, output, riscv_elf_link_hash_newfunc,
                                      sizeof(riscv_elf_link_hash_entry))) {
    std::free(htab);
    output->link.hash = previous;
    output->link_output = previous_owned;
    return nullptr;
  }

  htab->largest_alignment = ~uint64_t(0);
  htab->gp_range_alignment = ~uint64_t(0);
  htab->local_ifunc_table = hashtab_create_with_alloc(
      1024, riscv_local_ifunc_hash, riscv_local_ifunc_eq, nullptr, local_ifunc_alloc, std::free);
  if (htab->local_ifunc_table != nullptr) {
    object_stack_begin(&htab->local_ifunc_memory, 0, 0, object_stack_chunk_alloc, std::free);
    htab->local_ifunc_memory_live = true;
  }
  if (htab->local_ifunc_table == nullptr) {
    free_half_built(htab);
    // Only this table is released: the output's link field is pointed back
    // at what it held before, and the ELF part freed through the output
    // while it is still the one hanging there.
    if (output->link.hash == &htab->elf.root) {
      _zorv_elf_link_hash_table_free(output);
    } else {
      zorv_hash_table_free(&htab->elf.root.table);
      std::free(htab);
    }
    output->link.hash = previous;
    output->link_output = previous_owned;
    return nullptr;
  }
  htab->elf.root.hash_table_free = riscv_elf_link_hash_table_free;
  return &htab->elf.root;
}

void riscv_elf_link_hash_table_free(zorv *output) {
  auto *htab = reinterpret_cast<riscv_elf_link_hash_table *>(output->link.hash);
  if (htab != nullptr) {
    // Relaxation's helper reads the inputs' maps: it stops before anything
    // is closed.
    riscv_relax_stop_lookahead(htab);
    free_half_built(htab);
  }
  _zorv_elf_link_hash_table_free(output);
}

riscv_elf_link_hash_entry *riscv_elf_get_local_sym_hash(riscv_elf_link_hash_table *htab,
                                                        zorv *input, unsigned long symbol_index,
                                                        bool create) {
  if (htab == nullptr || htab->local_ifunc_table == nullptr) return nullptr;
  riscv_elf_link_hash_entry key{};
  key.elf.symtab_index = input->id;
  key.elf.dynstr_index = symbol_index;
  void **slot = hashtab_find_slot_with_hash(
      htab->local_ifunc_table, &key,
      riscv_local_ifunc_key_hash(uint32_t(input->id), uint32_t(symbol_index)),
      create ? HASHTAB_INSERT : HASHTAB_NO_INSERT);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return static_cast<riscv_elf_link_hash_entry *>(*slot);
  if (!create) return nullptr;
  auto *ret = static_cast<riscv_elf_link_hash_entry *>(
      object_stack_alloc(&htab->local_ifunc_memory, sizeof(riscv_elf_link_hash_entry)));
  if (ret == nullptr) return nullptr;
  std::memset(ret, 0, sizeof *ret);
  ret->elf.symtab_index = input->id;
  ret->elf.dynstr_index = symbol_index;
  ret->elf.dynsym_index = -1;
  *slot = ret;
  return ret;
}

// ---------------------------------------------------------------------------
// Settings from the front end

namespace {

void set_link_options(zorv_link_info *info, riscv_link_options *options) {
  if (riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info)) htab->options = options;
}

void set_data_segment_phase(zorv_link_info *info, const int *phase) {
  if (riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info)) htab->segment_phase = phase;
}

} // namespace

void riscv_elf64_set_link_options(zorv_link_info *info, riscv_link_options *options) {
  set_link_options(info, options);
}

void riscv_elf32_set_link_options(zorv_link_info *info, riscv_link_options *options) {
  set_link_options(info, options);
}

void riscv_elf64_set_data_segment_phase(zorv_link_info *info, const int *phase) {
  set_data_segment_phase(info, phase);
}

void riscv_elf32_set_data_segment_phase(zorv_link_info *info, const int *phase) {
  set_data_segment_phase(info, phase);
}

// ---------------------------------------------------------------------------
// Symbol hooks

void riscv_elf_copy_indirect_symbol(zorv_link_info *info, elf_link_hash_entry *dir,
                                    elf_link_hash_entry *ind) {
  riscv_elf_link_hash_entry *edir = riscv_elf_hash_entry(dir);
  riscv_elf_link_hash_entry *eind = riscv_elf_hash_entry(ind);
  if (ind->root.type == zorv_link_hash_indirect && dir->got.refcount <= 0) {
    edir->tls_kind = eind->tls_kind;
    eind->tls_kind = GOT_UNKNOWN;
  }
  _zorv_elf_link_hash_copy_indirect(info, dir, ind);
}

void riscv_elf_merge_symbol_attribute(elf_link_hash_entry *h, unsigned int st_other, bool, bool) {
  unsigned int attributes = st_other & ~0x3u & 0xff;
  if (attributes == (unsigned(h->other) & ~0x3u)) return;
  if ((attributes & ~STO_RISCV_VARIANT_CC) != 0)
    _zorv_error_handler("unknown attribute for symbol `%s': 0x%02x", h->root.root.string,
                        attributes);
  if ((st_other & STO_RISCV_VARIANT_CC) != 0) h->other |= STO_RISCV_VARIANT_CC;
}

// ---------------------------------------------------------------------------
// Shared decisions

bool riscv_elf_resolved_to_zero(const zorv_link_info *info, const elf_link_hash_entry *h) {
  return h != nullptr && h->root.type == zorv_link_hash_undefweak && !h->root.linker_defined &&
         (elf_entry_visibility(h) != STV_DEFAULT || info->dynamic_undefined_weak == 0);
}

riscv_tls_dyn_decision riscv_elf_tls_dynamic_index(const zorv_link_info *info,
                                                   elf_link_hash_entry *h) {
  riscv_tls_dyn_decision d{0, false};
  elf_link_hash_table *table = elf_hash_table(info);
  bool dyn = table->dynamic_sections_created;
  bool shared = info->output_type == zorv_link_output_shared;
  if (h != nullptr && h->dynsym_index != -1 && dyn && (zorv_link_pic(info) || !h->forced_local) &&
      (shared || !_zorv_elf_symbol_refs_local_p(h, const_cast<zorv_link_info *>(info), false)))
    d.indx = long(h->dynsym_index);
  d.need_relocs =
      (shared || d.indx != 0) && (h == nullptr || elf_entry_visibility(h) == STV_DEFAULT ||
                                  h->root.type != zorv_link_hash_undefweak);
  return d;
}

bool riscv_elf_will_finish_dynamic_symbol(const zorv_link_info *info, bool dynamic_sections,
                                          const elf_link_hash_entry *h) {
  return dynamic_sections && (zorv_link_pic(info) || !h->forced_local) &&
         (h->dynsym_index != -1 || h->forced_local);
}

bool riscv_elf_absolute_symbol(const elf_link_hash_entry *h) {
  return h != nullptr &&
         (h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak) &&
         zorv_is_abs_section(h->root.u.def.section) && !h->root.relative_from_absolute;
}

bool riscv_elf_word_reloc_names_symbol(const zorv_link_info *info, const elf_link_hash_entry *h) {
  if (h == nullptr || h->dynsym_index == -1) return false;
  // A shared object binds to its own definition under -Bsymbolic, for a
  // start/stop symbol, and for a symbol a dynamic list in force left out.
  bool symbolic = !h->unique_global && (info->bind_symbolic || h->start_stop ||
                                        (info->has_dynamic_list && !h->forced_dynamic));
  return !zorv_link_pic(info) || !symbolic || !h->regular_definition;
}

bool riscv_elf_absolute_word(const zorv_link_info *info, elf_link_hash_entry *h) {
  return riscv_elf_absolute_symbol(h) &&
         (h->forced_local || !riscv_elf_word_reloc_names_symbol(info, h) ||
          _zorv_elf_symbol_refs_local_p(h, const_cast<zorv_link_info *>(info), false));
}

bool riscv_elf_absolute_got_slot(const zorv_link_info *info, elf_link_hash_entry *h) {
  return zorv_link_pic(info) && riscv_elf_absolute_symbol(h) &&
         _zorv_elf_symbol_refs_local_p(h, const_cast<zorv_link_info *>(info), false);
}

void riscv_elf_append_rela(zorv *output, asection *sreloc, const Elf_Internal_Rela *rela) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  uint64_t size = bed->s->sizeof_rela;
  uint64_t position = uint64_t(sreloc->reloc_count) * size;
  // The sizing reserved exactly the records that are written; a record past
  // the end would mean the two disagree.
  if (sreloc->contents == nullptr || position + size > sreloc->size) {
    ZORV_ASSERT_FAIL();
    return;
  }
  sreloc->reloc_count++;
  bed->s->swap_reloca_out(output, rela, sreloc->contents + position);
}

zorv_vma riscv_dtpoff(const zorv_link_info *info, zorv_vma address) {
  asection *tls = elf_hash_table(info)->tls_sec;
  if (tls == nullptr) return 0;
  return address - tls->vma - 0x800;
}

zorv_vma riscv_tpoff(const zorv_link_info *info, zorv_vma address) {
  asection *tls = elf_hash_table(info)->tls_sec;
  if (tls == nullptr) return 0;
  return address - tls->vma;
}
