// The ELF link hash table: the global symbol table of an ELF link.
//
// The generic link hash table knows whether a name is undefined, defined,
// common or an alias. ELF linking needs more per symbol: its ELF type and
// visibility, its size, where it lands in .symtab and .dynsym, how many GOT
// and PLT slots it needs (counted while relocations are scanned, turned into
// offsets when the dynamic sections are sized) and which dynamic relocations
// name it. This module makes the table and its entries, frees them, moves
// state from an entry that became an alias to the entry it now stands for,
// hides symbols (makes them local to the output) and answers the front end's
// questions about ELF inputs (their DT_NEEDED names, their library class).
#include "objfile/elflink/elflink.h"

#include <cstdlib>
#include <cstring>

#include "objfile/elf/elf-strtab.h"
#include "objfile/elflink/elflink-relocs.h"
#include "sframe/sframe.h"

namespace {

struct traverse_closure {
  bool (*func)(elf_link_hash_entry *h, void *data);
  void *data;
};

bool traverse_one(zorv_link_hash_entry *entry, void *data) {
  auto *closure = static_cast<traverse_closure *>(data);
  return closure->func(elf_entry(entry), closure->data);
}

// The hide hook of a back end, or the library default when it has none.
void run_hide_hook(const elf_backend_data *bed, zorv_link_info *info, elf_link_hash_entry *h,
                   bool force_local) {
  if (bed->hide_symbol != nullptr)
    bed->hide_symbol(info, h, force_local);
  else
    _zorv_elf_link_hash_hide_symbol(info, h, force_local);
}

// Gives up a symbol's .dynsym slot and its reference to its .dynstr name.
void drop_dynamic_index(elf_link_hash_table *table, elf_link_hash_entry *h) {
  if (h->dynsym_index == -1) return;
  if (table->dynstr != nullptr && h->dynstr_index != 0)
    _zorv_elf_strtab_delref(table->dynstr, h->dynstr_index);
  h->dynsym_index = -1;
  h->dynstr_index = 0;
}

} // namespace

void elf_link_hash_traverse(elf_link_hash_table *table,
                            bool (*func)(elf_link_hash_entry *h, void *data), void *data) {
  traverse_closure closure{func, data};
  zorv_link_hash_traverse(&table->root, traverse_one, &closure);
}

bool _zorv_elf_is_elf_object(const zorv *file) {
  return file != nullptr && zorv_get_flavour(file) == zorv_target_elf_flavour &&
         zorv_get_format(file) == zorv_object && file->tdata != nullptr;
}

// ---------------------------------------------------------------------------
// The table and its entries

zorv_hash_entry *_zorv_elf_link_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                             const char *name) {
  if (entry == nullptr) {
    entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(elf_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _zorv_link_hash_newfunc(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(entry);
  // The ELF table embeds the generic table first, so the entry's table is it.
  auto *htab = reinterpret_cast<elf_link_hash_table *>(table);
  // Everything after the generic part starts cleared.
  memset(reinterpret_cast<char *>(h) + sizeof(zorv_link_hash_entry), 0,
         sizeof(elf_link_hash_entry) - sizeof(zorv_link_hash_entry));
  h->symtab_index = elf_symtab_index_none;
  h->dynsym_index = -1;
  h->got = htab->init_got_refcount;
  h->plt = htab->init_plt_refcount;
  // An ELF input clears it when it adds the symbol.
  h->non_elf = 1;
  return entry;
}

bool _zorv_elf_link_hash_table_init(elf_link_hash_table *table, zorv *file,
                                    zorv_hash_newfunc_type newfunc, unsigned int entry_size) {
  const elf_backend_data *bed = get_elf_backend_data(file);
  int64_t can_refcount = bed->can_refcount;
  table->init_got_refcount.refcount = can_refcount - 1;
  table->init_plt_refcount.refcount = can_refcount - 1;
  table->init_got_offset.offset = ~zorv_vma(0);
  table->init_plt_offset.offset = ~zorv_vma(0);
  // Entry 0 of .dynsym is the null symbol.
  table->dynsym_count = 1;
  bool ok = _zorv_link_hash_table_init(&table->root, file, newfunc, entry_size);
  table->root.hash_table_kind = zorv_link_elf_hash_table;
  table->target_id = bed->target_id;
  table->target_os = bed->target_os;
  table->root.hash_table_free = _zorv_elf_link_hash_table_free;
  for (unsigned long &index : table->sym_cache.indices)
    index = ~0UL;
  return ok;
}

zorv_link_hash_table *_zorv_elf_link_hash_table_create(zorv *file) {
  auto *table = static_cast<elf_link_hash_table *>(zorv_zmalloc(sizeof(elf_link_hash_table)));
  if (table == nullptr) return nullptr;
  if (!_zorv_elf_link_hash_table_init(table, file, _zorv_elf_link_hash_newfunc,
                                      sizeof(elf_link_hash_entry))) {
    // Only this half-built table goes; the generic initialiser hangs a table
    // on the output only once it succeeded.
    free(table);
    return nullptr;
  }
  return &table->root;
}

void _zorv_elf_link_hash_table_free(zorv *output) {
  zorv_link_hash_table *root = output->link.hash;
  if (is_elf_hash_table(root)) {
    auto *htab = reinterpret_cast<elf_link_hash_table *>(root);
    if (htab->dynstr != nullptr) {
      _zorv_elf_strtab_free(htab->dynstr);
      htab->dynstr = nullptr;
    }
    _zorv_merge_sections_free(htab->merge_info);
    htab->merge_info = nullptr;
    if (htab->dynamic != nullptr && htab->dynamic->contents != nullptr) {
      free(htab->dynamic->contents);
      htab->dynamic->contents = nullptr;
    }
    if (htab->first_hash != nullptr) {
      zorv_hash_table_free(htab->first_hash);
      free(htab->first_hash);
      htab->first_hash = nullptr;
    }
    _zorv_elf_link_free_checks_ahead(htab);
    _zorv_elf_eh_frame_hdr_info_free(&htab->eh_info);
    _zorv_stab_link_info_free(&htab->stab_info);
    sframe_encoder_free(&htab->sframe_info.encoder);
  }
  _zorv_generic_link_hash_table_free(output);
}

// ---------------------------------------------------------------------------
// Moving state between entries

void _zorv_elf_link_hash_copy_indirect(zorv_link_info *info, elf_link_hash_entry *dir,
                                       elf_link_hash_entry *ind) {
  elf_link_hash_table *htab = elf_hash_table(info);

  // Dynamic relocations: merge the nodes of the same section, put the rest
  // of ind's in front of dir's.
  if (ind->dyn_relocs != nullptr) {
    if (dir->dyn_relocs != nullptr) {
      elf_dyn_relocs **pp = &ind->dyn_relocs;
      while (elf_dyn_relocs *p = *pp) {
        elf_dyn_relocs *q = dir->dyn_relocs;
        while (q != nullptr && q->sec != p->sec)
          q = q->next;
        if (q != nullptr) {
          q->count += p->count;
          q->pc_count += p->pc_count;
          *pp = p->next;
        } else {
          pp = &p->next;
        }
      }
      *pp = dir->dyn_relocs;
    }
    dir->dyn_relocs = ind->dyn_relocs;
    ind->dyn_relocs = nullptr;
  }

  // A hidden version keeps references from shared objects out of dir.
  if (dir->versioned != elf_versioned_hidden) dir->shared_reference |= ind->shared_reference;
  dir->regular_reference |= ind->regular_reference;
  dir->regular_nonweak_reference |= ind->regular_nonweak_reference;
  dir->non_got_reference |= ind->non_got_reference;
  dir->needs_plt |= ind->needs_plt;
  dir->pointer_equality_needed |= ind->pointer_equality_needed;

  if (ind->root.type != zorv_link_hash_indirect) return;

  // Slot counts move only from a true alias, and only when it has any.
  if (ind->got.refcount > htab->init_got_refcount.refcount) {
    if (dir->got.refcount < 0) dir->got.refcount = 0;
    dir->got.refcount += ind->got.refcount;
    ind->got.refcount = htab->init_got_refcount.refcount;
  }
  if (ind->plt.refcount > htab->init_plt_refcount.refcount) {
    if (dir->plt.refcount < 0) dir->plt.refcount = 0;
    dir->plt.refcount += ind->plt.refcount;
    ind->plt.refcount = htab->init_plt_refcount.refcount;
  }
  if (ind->dynsym_index != -1) {
    if (dir->dynsym_index != -1 && htab->dynstr != nullptr && dir->dynstr_index != 0)
      _zorv_elf_strtab_delref(htab->dynstr, dir->dynstr_index);
    dir->dynsym_index = ind->dynsym_index;
    dir->dynstr_index = ind->dynstr_index;
    ind->dynsym_index = -1;
    ind->dynstr_index = 0;
  }
}

void _zorv_elf_link_hash_hide_symbol(zorv_link_info *info, elf_link_hash_entry *h,
                                     bool force_local) {
  // An indirect function keeps its PLT entry: it is how it gets resolved.
  if (h->type != STT_GNU_IFUNC) {
    h->plt = elf_hash_table(info)->init_plt_offset;
    h->needs_plt = 0;
  }
  if (force_local) {
    h->forced_local = 1;
    drop_dynamic_index(elf_hash_table(info), h);
  }
}

void _zorv_elf_link_hide_symbol(zorv *output, zorv_link_info *info, zorv_link_hash_entry *entry) {
  if (!is_elf_hash_table(info->hash)) return;
  elf_link_hash_entry *h = elf_entry(entry);
  run_hide_hook(get_elf_backend_data(output), info, h, true);
  h->shared_definition = 0;
  h->shared_reference = 0;
  h->shared_definition_seen = 0;
}

void _zorv_elf_copy_link_hash_symbol_type(zorv *file, zorv_link_hash_entry *src,
                                          zorv_link_hash_entry *dest) {
  // Only an output that holds an ELF table has ELF entries.
  if (!file->link_output || !is_elf_hash_table(file->link.hash)) return;
  elf_link_hash_entry *hsrc = elf_entry(src);
  elf_link_hash_entry *hdest = elf_entry(dest);
  hdest->type = hsrc->type;
  hdest->target_internal = hsrc->target_internal;
  elf_link_merge_st_other(file, hdest, unsigned(hsrc->other), nullptr, true, false);
}

// ---------------------------------------------------------------------------
// Accessors for the front end

void zorv_elf_set_dt_needed_name(zorv *file, const char *name) {
  if (_zorv_elf_is_elf_object(file)) elf_tdata(file)->dt_name = name;
}

const char *zorv_elf_get_dt_needed_name(zorv *file) {
  return _zorv_elf_is_elf_object(file) ? elf_tdata(file)->dt_name : nullptr;
}

int zorv_elf_get_dyn_lib_class(zorv *file) {
  return _zorv_elf_is_elf_object(file) ? int(elf_tdata(file)->dyn_lib_class) : 0;
}

void zorv_elf_set_dyn_lib_class(zorv *file, int lib_class) {
  if (_zorv_elf_is_elf_object(file)) elf_tdata(file)->dyn_lib_class = unsigned(lib_class) & 0xf;
}

zorv_link_needed_list *zorv_elf_get_needed_list(zorv *, zorv_link_info *info) {
  return is_elf_hash_table(info->hash) ? elf_hash_table(info)->needed : nullptr;
}

zorv_link_needed_list *zorv_elf_get_runpath_list(zorv *, zorv_link_info *info) {
  return is_elf_hash_table(info->hash) ? elf_hash_table(info)->runpath : nullptr;
}

bool zorv_elf_get_zorv_needed_list(zorv *file, zorv_link_needed_list **list) {
  *list = nullptr;
  if (!_zorv_elf_is_elf_object(file)) return true;
  asection *sec = zorv_get_section_by_name(file, ".dynamic");
  if (sec == nullptr || sec->size == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0) return true;

  zorv_byte *contents = nullptr;
  if (!_zorv_elf_mmap_section_contents(file, sec, &contents)) return false;
  bool ok = false;
  do {
    unsigned int index = _zorv_elf_section_to_index(file, sec);
    elf_object_data *tdata = elf_tdata(file);
    if (index == SHN_NOT_REPRESENTABLE || index >= tdata->num_sections ||
        tdata->section_headers[index] == nullptr)
      break;
    unsigned int strindex = tdata->section_headers[index]->sh_link;
    const elf_class_info *s = get_elf_backend_data(file)->s;
    size_t step = s->sizeof_dyn;
    zorv_size_type size = sec->size;
    bool failed = false;
    for (zorv_size_type pos = 0; size - pos >= step; pos += step) {
      Elf_Internal_Dyn dyn;
      s->swap_dyn_in(file, contents + pos, &dyn);
      if (dyn.d_tag == DT_NULL) break;
      if (dyn.d_tag != DT_NEEDED) continue;
      const char *name =
          dyn.d_un.d_val > UINT32_MAX
              ? nullptr
              : zorv_elf_string_from_section(file, strindex, uint32_t(dyn.d_un.d_val));
      if (name == nullptr) {
        failed = true;
        break;
      }
      auto *node =
          static_cast<zorv_link_needed_list *>(zorv_alloc(file, sizeof(zorv_link_needed_list)));
      if (node == nullptr) {
        failed = true;
        break;
      }
      node->by = file;
      node->name = name;
      node->next = *list;
      *list = node;
    }
    ok = !failed;
  } while (false);
  _zorv_elf_munmap_section_contents(sec, contents);
  return ok;
}

bool _zorv_elf_match_sections_by_type(zorv *file_a, const asection *sec_a, zorv *file_b,
                                      const asection *sec_b) {
  if (sec_a == nullptr || sec_b == nullptr) return true;
  if (file_a == nullptr || file_b == nullptr ||
      zorv_get_flavour(file_a) != zorv_target_elf_flavour ||
      zorv_get_flavour(file_b) != zorv_target_elf_flavour)
    return true;
  const elf_section_data *a = elf_section_data_of(sec_a);
  const elf_section_data *b = elf_section_data_of(sec_b);
  if (a == nullptr || b == nullptr) return true;
  return a->this_hdr.sh_type == b->this_hdr.sh_type;
}
