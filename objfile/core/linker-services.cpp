// The generic linker's smaller services.
//
// Link-once sections: compilers put each inline function, template instance
// or vtable in a section of its own that every object using it carries, and
// the link keeps the first of the same-named copies. A process-wide table of
// section names remembers what was kept; a later copy is discarded and,
// depending on its duplicate kind, compared with the kept one (one only,
// same size, same contents) and reported.
//
// The rest: when layout removes an empty output section, the symbols defined
// in it move to the nearest kept section that is like it; common symbols get
// their place at the end of their section; __start_/__stop_ symbols are
// defined where they are referenced; version scripts are searched for the
// node that decides a symbol's version and binding; and the link operations
// of the targets that need nothing more than a default.
#include "objfile/core/linker.h"

#include <cstdlib>
#include <cstring>

namespace {

// The table of link-once sections of the whole run.
zorv_hash_table already_linked_table;

// Whether a section still stands in the output: in the list and not excluded.
bool usable(const zorv *output, const asection *section) {
  return (section->flags & SEC_EXCLUDE) == 0 && !_zorv_section_removed_from_list(output, section);
}

bool is_ir_file(const zorv *zfile) {
  return zfile != nullptr && (zfile->flags & FILE_PLUGIN) != 0;
}

// The whole contents of a duplicate for comparing; *owned tells whether the
// buffer is a heap block to free. A section whose contents were mapped
// already is compared in place: it cannot be copied into a heap block.
bool contents_for_compare(asection *section, zorv_byte **buffer, bool *owned) {
  *owned = false;
  *buffer = nullptr;
  if ((section->flags & SEC_HAS_CONTENTS) == 0) return false;
  if (section->mmapped) {
    *buffer = section->contents;
    return *buffer != nullptr;
  }
  *owned = true;
  return zorv_malloc_and_get_section(section->owner, section, buffer) && *buffer != nullptr;
}

// The duplicate-contents check: reports what differs; the caller discards.
void compare_contents(asection *section, asection *kept, zorv_link_info *info) {
  zorv_byte *sec_contents = nullptr;
  zorv_byte *kept_contents = nullptr;
  bool sec_owned = false;
  bool kept_owned = false;
  if (!contents_for_compare(section, &sec_contents, &sec_owned))
    info->callbacks->error_printf("%pB: could not read contents of section `%pA'\n", section->owner,
                                  section);
  else if (!contents_for_compare(kept, &kept_contents, &kept_owned))
    info->callbacks->error_printf("%pB: could not read contents of section `%pA'\n", kept->owner,
                                  kept);
  else if (memcmp(sec_contents, kept_contents, section->size) != 0)
    info->callbacks->error_printf("%pB: duplicate section `%pA' has different contents\n",
                                  section->owner, section);
  if (sec_owned) free(sec_contents);
  if (kept_owned) free(kept_contents);
}

// State of the symbol-moving traversal.
struct fix_excluded_data {
  zorv *output;
};

bool fix_excluded_sym(zorv_link_hash_entry *entry, void *data) {
  if (entry->type != zorv_link_hash_defined && entry->type != zorv_link_hash_defweak) return true;
  zorv *output = static_cast<fix_excluded_data *>(data)->output;
  asection *section = entry->u.def.section;
  if (section == nullptr) return true;
  asection *out = section->output_section;
  if (out == nullptr || (out->flags & SEC_EXCLUDE) == 0 ||
      !_zorv_section_removed_from_list(output, out))
    return true;
  zorv_vma value = entry->u.def.value + section->output_offset + out->vma;
  asection *nearby = zorv_nearby_section(output, out, value);
  entry->u.def.value = value - nearby->vma;
  entry->u.def.section = nearby;
  return true;
}

// A "*" pattern matches every name; it loses to any other match.
bool is_star(const elf_version_pattern *pattern) {
  return pattern->pattern != nullptr && strcmp(pattern->pattern, "*") == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Link-once sections

zorv_hash_entry *zorv_already_linked_table_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                                   const char *name) {
  if (entry == nullptr) {
    entry = static_cast<zorv_hash_entry *>(
        zorv_hash_allocate(table, sizeof(zorv_already_linked_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, name);
  if (entry != nullptr) reinterpret_cast<zorv_already_linked_entry *>(entry)->sections = nullptr;
  return entry;
}

bool zorv_already_linked_table_init() {
  return zorv_hash_table_init_with_size(&already_linked_table, zorv_already_linked_table_newfunc,
                                        sizeof(zorv_already_linked_entry), 42);
}

void zorv_already_linked_table_free() {
  zorv_hash_table_free(&already_linked_table);
  already_linked_table.table = nullptr;
  already_linked_table.size = 0;
  already_linked_table.count = 0;
}

zorv_already_linked_entry *zorv_already_linked_table_lookup(const char *name) {
  if (already_linked_table.table == nullptr) {
    // Asked before the front end set the table up.
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  return reinterpret_cast<zorv_already_linked_entry *>(
      zorv_hash_lookup(&already_linked_table, name, true, false));
}

bool zorv_already_linked_table_insert(zorv_already_linked_entry *entry, asection *section) {
  auto *node = static_cast<zorv_already_linked *>(
      zorv_hash_allocate(&already_linked_table, sizeof(zorv_already_linked)));
  if (node == nullptr) return false;
  node->section = section;
  node->next = entry->sections;
  entry->sections = node;
  return true;
}

void zorv_already_linked_table_traverse(bool (*func)(zorv_already_linked_entry *entry, void *data),
                                        void *data) {
  if (already_linked_table.table == nullptr) return;
  struct closure {
    bool (*func)(zorv_already_linked_entry *, void *);
    void *data;
  } c{func, data};
  zorv_hash_traverse(
      &already_linked_table,
      [](zorv_hash_entry *entry, void *p) {
        auto *cl = static_cast<closure *>(p);
        return cl->func(reinterpret_cast<zorv_already_linked_entry *>(entry), cl->data);
      },
      &c);
}

bool _zorv_handle_already_linked(asection *section, zorv_already_linked *first,
                                 zorv_link_info *info) {
  asection *kept = first->section;
  const zorv_link_callbacks *cb = info->callbacks;
  switch (section->flags & SEC_LINK_DUPLICATES) {
  case SEC_LINK_DUPLICATES_DISCARD:
    // The object that link-time optimisation made replaces the IR file's
    // copy that the first pass kept.
    if (section->owner != nullptr && section->owner->lto_output && is_ir_file(kept->owner)) {
      first->section = section;
      return false;
    }
    break;

  case SEC_LINK_DUPLICATES_ONE_ONLY:
    cb->error_printf("%pB: ignoring duplicate section `%pA'\n", section->owner, section);
    break;

  case SEC_LINK_DUPLICATES_SAME_SIZE:
    if (is_ir_file(kept->owner)) break;
    if (section->size != kept->size)
      cb->error_printf("%pB: duplicate section `%pA' has different size\n", section->owner,
                       section);
    break;

  case SEC_LINK_DUPLICATES_SAME_CONTENTS:
    if (is_ir_file(kept->owner)) break;
    if (section->size != kept->size)
      cb->error_printf("%pB: duplicate section `%pA' has different size\n", section->owner,
                       section);
    else if (section->size != 0 && ((section->flags | kept->flags) & SEC_HAS_CONTENTS) != 0)
      compare_contents(section, kept, info);
    break;
  }

  section->output_section = zorv_abs_section_ptr;
  section->kept_section = kept;
  return true;
}

bool _zorv_generic_section_already_linked(zorv *, asection *section, zorv_link_info *info) {
  if ((section->flags & SEC_LINK_ONCE) == 0 || (section->flags & SEC_GROUP) != 0) return false;

  zorv_already_linked_entry *entry = zorv_already_linked_table_lookup(section->name);
  if (entry != nullptr && entry->sections != nullptr)
    return _zorv_handle_already_linked(section, entry->sections, info);

  if (entry == nullptr || !zorv_already_linked_table_insert(entry, section))
    info->callbacks->error_printf("%F%P: already_linked_table: %E\n");
  return false;
}

// ---------------------------------------------------------------------------
// Sections removed by layout

asection *zorv_nearby_section(zorv *output, asection *section, zorv_vma address) {
  asection *prev = section->prev;
  while (prev != nullptr && !usable(output, prev))
    prev = prev->prev;

  // Without a usable predecessor the search for a successor starts at the
  // head of the list: the removed section's own successor may be gone too.
  asection *next = prev != nullptr ? prev->next : output->sections;
  while (next != nullptr && !usable(output, next))
    next = next->next;

  if (prev == nullptr && next == nullptr) return zorv_abs_section_ptr;
  if (next == nullptr) return prev;
  if (prev == nullptr) return next;

  // Prefer the neighbour that is of the same kind as the removed section.
  flagword differ = prev->flags ^ next->flags;
  if ((differ & (SEC_ALLOC | SEC_LOAD | SEC_THREAD_LOCAL)) != 0) {
    if (((next->flags ^ section->flags) & (SEC_ALLOC | SEC_THREAD_LOCAL)) != 0 ||
        ((prev->flags & SEC_LOAD) != 0 && (next->flags & SEC_LOAD) == 0))
      return prev;
    return next;
  }
  if ((differ & SEC_READONLY) != 0)
    return ((next->flags ^ section->flags) & SEC_READONLY) != 0 ? prev : next;
  if ((differ & SEC_CODE) != 0)
    return ((next->flags ^ section->flags) & SEC_CODE) != 0 ? prev : next;
  return address < next->vma ? prev : next;
}

void _zorv_fix_excluded_sec_syms(zorv *output, zorv_link_info *info) {
  if (info->hash == nullptr) return;
  fix_excluded_data data{output};
  zorv_link_hash_traverse(info->hash, fix_excluded_sym, &data);
}

// ---------------------------------------------------------------------------
// Common, start and stop symbols

bool _zorv_generic_define_common_symbol(zorv *output, zorv_link_info *,
                                        zorv_link_hash_entry *entry) {
  ZORV_ASSERT(entry->type == zorv_link_hash_common);
  if (entry->type != zorv_link_hash_common) return true;

  // The union's arms overlap: read the common fields before defining.
  zorv_size_type size = entry->u.c.size;
  unsigned int power = entry->u.c.p->alignment_power;
  asection *section = entry->u.c.p->section;

  zorv_size_type alignment = 1;
  if (power != 0) {
    unsigned int octets = zorv_octets_per_byte(output, section);
    alignment = power < 64 ? zorv_size_type(octets) << power : 0;
  }
  ZORV_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) alignment = 1;

  zorv_size_type place = section->size;
  zorv_size_type end = 0;
  if (place % alignment != 0 &&
      __builtin_add_overflow(place, alignment - place % alignment, &place)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  if (__builtin_add_overflow(place, size, &end)) {
    // A size read from an input that would wrap the section around.
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  if (power > section->alignment_power) section->alignment_power = power;

  entry->type = zorv_link_hash_defined;
  entry->u.def.section = section;
  entry->u.def.value = place;
  section->size = end;

  section->flags |= SEC_ALLOC;
  section->flags &= ~(SEC_IS_COMMON | SEC_HAS_CONTENTS);
  return true;
}

zorv_link_hash_entry *_zorv_generic_define_start_stop(zorv_link_info *info, const char *name,
                                                      asection *section) {
  zorv_link_hash_entry *entry = zorv_link_hash_lookup(info->hash, name, false, false, true);
  if (entry == nullptr || entry->script_defined ||
      (entry->type != zorv_link_hash_undefined && entry->type != zorv_link_hash_undefweak))
    return nullptr;
  entry->type = zorv_link_hash_defined;
  entry->u.def.section = section;
  entry->u.def.value = 0;
  return entry;
}

// ---------------------------------------------------------------------------
// Version scripts

elf_version_node *zorv_find_version_for_symbol(elf_version_node *verdefs, const char *name,
                                               bool *hide) {
  elf_version_node *global_ver = nullptr;
  elf_version_node *star_global_ver = nullptr;
  elf_version_node *exist_ver = nullptr;
  elf_version_node *local_ver = nullptr;
  elf_version_node *star_local_ver = nullptr;

  for (elf_version_node *t = verdefs; t != nullptr; t = t->next) {
    if (t->match == nullptr) continue;
    elf_version_pattern *d = nullptr;
    if (t->globals.list != nullptr) {
      while ((d = t->match(&t->globals, d, name)) != nullptr) {
        if (d->literal || !is_star(d))
          global_ver = t;
        else
          star_global_ver = t;
        if (d->symver) exist_ver = t;
        d->script = 1;
        // An exact name settles the search.
        if (d->literal) break;
      }
      if (d != nullptr) break;
    }
    if (t->locals.list != nullptr) {
      while ((d = t->match(&t->locals, d, name)) != nullptr) {
        if (d->literal || !is_star(d))
          local_ver = t;
        else
          star_local_ver = t;
        // An exact local name overrides every global match.
        if (d->literal) {
          global_ver = nullptr;
          star_global_ver = nullptr;
          break;
        }
      }
      if (d != nullptr) break;
    }
  }

  if (global_ver == nullptr && local_ver == nullptr) global_ver = star_global_ver;
  if (global_ver != nullptr) {
    *hide = exist_ver == global_ver;
    return global_ver;
  }
  if (local_ver == nullptr) local_ver = star_local_ver;
  if (local_ver != nullptr) {
    *hide = true;
    return local_ver;
  }
  return nullptr;
}

bool zorv_hide_symbol_by_version(elf_version_node *verdefs, const char *name) {
  bool hide = false;
  zorv_find_version_for_symbol(verdefs, name, &hide);
  return hide;
}

// ---------------------------------------------------------------------------
// Default link operations

bool zorv_link_check_relocs(zorv *zfile, zorv_link_info *info) {
  return zfile->target->link_check_relocs(zfile, info);
}

bool _zorv_generic_link_check_relocs(zorv *, zorv_link_info *) {
  return true;
}

void _zorv_generic_link_hide_symbol(zorv *, zorv_link_info *, zorv_link_hash_entry *) {}

bool _zorv_generic_link_split_section(zorv *, asection *) {
  return false;
}

bool _zorv_generic_verify_endian_match(zorv *input, zorv_link_info *info) {
  zorv *output = info->output_zorv;
  zorv_endian in = input->target->byteorder;
  zorv_endian out = output->target->byteorder;
  if (in == ZORV_ENDIAN_UNKNOWN || out == ZORV_ENDIAN_UNKNOWN || in == out) return true;
  if (in == ZORV_ENDIAN_BIG)
    _zorv_error_handler("%pB: compiled for a big endian system and target is little endian", input);
  else
    _zorv_error_handler("%pB: compiled for a little endian system and target is big endian", input);
  zorv_set_error(zorv_error_wrong_format);
  return false;
}
