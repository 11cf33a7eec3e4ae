// Link orders and the generic final link.
//
// Once layout has placed every input section, the front end's writer
// describes each output section as a list of link orders: copy this input
// section here, fill these bytes with a pattern, emit this relocation. The
// final link turns those lists into the output.
//
// The generic final link serves every output format that is not RISC-V ELF.
// It first builds the output symbol table: each input's symbols in input
// order (locals as the strip and discard settings allow, globals only where
// they must stay in place), then every global of the link hash table not yet
// written. A relocatable link then sizes each output section's relocation
// array, since the relocated inputs append to it. Last, every link order of
// every output section is carried out in order. The handlers of the three
// kinds of link order also serve other final links that only need a fill or
// a plain copy.
#include "objfile/core/linker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The first room of the output symbol array; it doubles when full.
constexpr size_t initial_symbol_capacity = 124;

bool is_common(const asection *section) {
  return section != nullptr && (section->flags & SEC_IS_COMMON) != 0;
}

zorv_generic_link_hash_entry *generic_entry(zorv_link_hash_entry *entry) {
  return reinterpret_cast<zorv_generic_link_hash_entry *>(entry);
}

// Appends `symbol` (null: the terminating null, not counted) to the output
// symbol table. Formats without symbols keep the array empty.
bool add_output_symbol(zorv *output, size_t *capacity, asymbol *symbol) {
  if ((output->target->object_flags & FILE_HAS_SYMS) == 0) return true;
  if (output->symcount >= *capacity) {
    size_t room = *capacity == 0 ? initial_symbol_capacity : *capacity * 2;
    size_t bytes = 0;
    if (room > UINT32_MAX || __builtin_mul_overflow(room, sizeof(asymbol *), &bytes)) {
      zorv_set_error(zorv_error_no_memory);
      return false;
    }
    // From the output's arena, so the table lives exactly as long as the output.
    auto **grown = static_cast<asymbol **>(zorv_alloc(output, bytes));
    if (grown == nullptr) return false;
    if (output->symcount != 0)
      memcpy(grown, output->outsymbols, output->symcount * sizeof(asymbol *));
    output->outsymbols = grown;
    *capacity = room;
  }
  output->outsymbols[output->symcount] = symbol;
  if (symbol != nullptr) ++output->symcount;
  return true;
}

// Whether the strip setting drops a symbol of this name.
bool stripped(const zorv_link_info *info, const char *name) {
  if (info->strip == 3) return true;
  if (info->strip != 2) return false;
  return info->keep_hash == nullptr || name == nullptr ||
         zorv_hash_lookup(info->keep_hash, name, false, false) == nullptr;
}

// Whether an input symbol takes part in the link (and so has an entry).
bool links_globally(const asymbol *symbol) {
  constexpr flagword linked = SYM_INDIRECT | SYM_WARNING | SYM_GLOBAL | SYM_CONSTRUCTOR | SYM_WEAK;
  return (symbol->flags & linked) != 0 || zorv_is_und_section(symbol->section) ||
         zorv_is_ind_section(symbol->section) || is_common(symbol->section);
}

// The link hash entry of an input symbol: the one the generic add-symbols
// left in its user-data word, else looked up by name (constructor symbols
// the link left alone have none).
zorv_link_hash_entry *entry_of(zorv *output, zorv_link_info *info, asymbol *symbol) {
  if (symbol->udata.p != nullptr) return static_cast<zorv_link_hash_entry *>(symbol->udata.p);
  if ((symbol->flags & SYM_CONSTRUCTOR) != 0) return nullptr;
  if (zorv_is_und_section(symbol->section))
    return zorv_wrapped_link_hash_lookup(output, info, symbol->name, false, false, true);
  return zorv_link_hash_lookup(info->hash, symbol->name, false, false, true);
}

// Takes a definition's section and value into a global input symbol.
void take_definition(asymbol *symbol, const zorv_link_hash_entry *definition) {
  symbol->flags |= SYM_GLOBAL;
  symbol->flags &= ~(SYM_WEAK | SYM_CONSTRUCTOR);
  symbol->value = definition->u.def.value;
  symbol->section = definition->u.def.section;
}

// Brings an input symbol up to date with its entry.
void update_from_entry(asymbol *symbol, zorv_link_hash_entry *entry) {
  // A warning only guards the entry it links to.
  if (entry->type == zorv_link_hash_warning) entry = entry->u.i.link;
  switch (entry->type) {
  case zorv_link_hash_undefined:
    break;
  case zorv_link_hash_undefweak:
    symbol->flags |= SYM_WEAK;
    break;
  case zorv_link_hash_defined:
    take_definition(symbol, entry);
    break;
  case zorv_link_hash_indirect: {
    // The alias takes the definition of the name it stands for. Only a
    // definition has a section and value to take; an alias of a name still
    // undefined keeps what it has.
    const zorv_link_hash_entry *real = entry->u.i.link;
    if (real != nullptr && real->type == zorv_link_hash_warning) real = real->u.i.link;
    if (real != nullptr &&
        (real->type == zorv_link_hash_defined || real->type == zorv_link_hash_defweak))
      take_definition(symbol, real);
    break;
  }
  case zorv_link_hash_defweak:
    symbol->flags &= ~SYM_CONSTRUCTOR;
    symbol->flags |= SYM_WEAK;
    symbol->value = entry->u.def.value;
    symbol->section = entry->u.def.section;
    break;
  case zorv_link_hash_common:
    symbol->value = entry->u.c.size;
    symbol->flags |= SYM_GLOBAL;
    if (!is_common(symbol->section)) {
      ZORV_ASSERT(zorv_is_und_section(symbol->section));
      symbol->section = zorv_com_section_ptr;
    }
    break;
  default:
    // A new entry for a symbol that took part in the link.
    ZORV_FAIL();
  }
}

// Whether one input symbol goes into the output symbol table now.
bool written_now(zorv *input, zorv_link_info *info, asymbol *symbol) {
  flagword flags = symbol->flags;
  asection *section = symbol->section;
  if (section == nullptr) return false;
  if ((flags & SYM_KEEP) == 0 && stripped(info, symbol->name)) return false;
  // Globals go out at the end, from the link hash table, unless they must
  // stay where their input put them.
  if ((flags & (SYM_GLOBAL | SYM_WEAK | SYM_UNIQUE)) != 0)
    return (flags & SYM_NOT_AT_END) != 0 && symbol->owner_file == input;
  if ((flags & SYM_KEEP) != 0) return true;
  if (zorv_is_ind_section(section)) return false;
  if ((flags & SYM_DEBUGGING) != 0) return info->strip == 0;
  if (zorv_is_und_section(section) || is_common(section)) return false;
  if ((flags & SYM_LOCAL) != 0) {
    if ((flags & SYM_WARNING) != 0) return false;
    switch (info->discard) {
    case 1: // none
      return true;
    case 3: // all locals
      return false;
    case 2: // compiler-local labels
      return !zorv_is_local_label(input, symbol);
    default: // compiler-local labels of mergeable sections in a final link
      if (zorv_link_relocatable(info) || (section->flags & SEC_MERGE) == 0) return true;
      return !zorv_is_local_label(input, symbol);
    }
  }
  if ((flags & SYM_CONSTRUCTOR) != 0) return info->strip != 3;
  // Anything else is neither local nor global: the bare symbols of a compiler
  // plugin's IR file, or a binding this linker does not know, as a crafted
  // input may carry. Such a symbol has no place in the output.
  return false;
}

// The file offset of a link order's start.
bool link_order_position(zorv *output, asection *section, zorv_vma offset, file_ptr *position) {
  zorv_vma octets = 0;
  if (__builtin_mul_overflow(offset, zorv_vma(zorv_octets_per_byte(output, section)), &octets) ||
      octets > zorv_vma(INT64_MAX)) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  *position = file_ptr(octets);
  return true;
}

// A data link order: the pattern repeated over the piece, or the
// architecture's own fill when there is no pattern.
bool fill_link_order(zorv *output, zorv_link_info *info, asection *section,
                     zorv_link_order *link_order) {
  ZORV_ASSERT((section->flags & SEC_HAS_CONTENTS) != 0);
  zorv_size_type size = link_order->size;
  if (size == 0) return true;
  file_ptr position = 0;
  if (!link_order_position(output, section, link_order->offset, &position)) return false;

  uint32_t pattern_size = link_order->u.data.pattern_size;
  const zorv_byte *pattern = link_order->u.data.pattern;
  void *made = nullptr;
  const void *fill = pattern;
  if (pattern_size == 0) {
    void *(*arch_fill)(zorv_size_type, bool, bool) = output->arch_info->fill;
    made = arch_fill != nullptr
               ? arch_fill(size, info->big_endian, (section->flags & SEC_CODE) != 0)
               : zorv_zmalloc(size);
    if (made == nullptr) return false;
    fill = made;
  } else if (pattern_size < size) {
    auto *buffer = static_cast<zorv_byte *>(zorv_malloc(size));
    if (buffer == nullptr) return false;
    if (pattern_size == 1) {
      memset(buffer, pattern[0], size);
    } else {
      // Whole copies end to end; the last, partial one takes the pattern's start.
      for (zorv_size_type at = 0; at < size; at += pattern_size)
        memcpy(buffer + at, pattern, size - at < pattern_size ? size - at : pattern_size);
    }
    made = buffer;
    fill = buffer;
  }
  bool ok = zorv_set_section_contents(output, section, fill, position, size);
  free(made);
  return ok;
}

// State of the traversal that writes the globals.
struct global_output_data {
  zorv *output;
  zorv_link_info *info;
  size_t *capacity;
  bool failed;
};

bool output_global(zorv_link_hash_entry *entry, void *data) {
  auto *d = static_cast<global_output_data *>(data);
  zorv_generic_link_hash_entry *g = generic_entry(entry);
  if (g->written) return true;
  g->written = true;
  if (stripped(d->info, entry->root.string)) return true;

  asymbol *symbol = g->symbol;
  if (symbol == nullptr) {
    symbol = d->output->target->make_empty_symbol(d->output);
    if (symbol == nullptr) {
      d->failed = true;
      return false;
    }
    symbol->name = entry->root.string;
    symbol->flags = 0;
    // Relocation link orders refer to the entry's symbol slot.
    g->symbol = symbol;
  }
  set_symbol_from_hash(symbol, entry);
  // An alias with no input symbol behind it has nothing to take its place
  // from; it is written as an indirect symbol rather than without a section.
  if (symbol->section == nullptr) symbol->section = zorv_ind_section_ptr;
  symbol->flags |= SYM_GLOBAL;
  if (!add_output_symbol(d->output, d->capacity, symbol)) {
    d->failed = true;
    return false;
  }
  return true;
}

// The number of relocations an output section of a relocatable link will
// hold: one per relocation link order plus those of every input copied in.
bool count_output_relocs(asection *section, uint64_t *count) {
  *count = 0;
  for (zorv_link_order *p = section->map_head.link_order; p != nullptr; p = p->next) {
    if (p->type == zorv_link_order_section_reloc || p->type == zorv_link_order_symbol_reloc) {
      ++*count;
      continue;
    }
    if (p->type != zorv_link_order_indirect) continue;
    asection *input_section = p->u.indirect.section;
    zorv *input = input_section->owner;
    long relsize = zorv_get_reloc_upper_bound(input, input_section);
    if (relsize < 0) return false;
    if (!zorv_generic_link_read_symbols(input)) return false;
    auto **relocs = static_cast<arelent **>(zorv_malloc(relsize != 0 ? relsize : 1));
    if (relocs == nullptr) return false;
    long reloc_count = zorv_canonicalize_reloc(input, input_section, relocs, input->outsymbols);
    free(relocs);
    if (reloc_count < 0) return false;
    ZORV_ASSERT(uint64_t(reloc_count) == input_section->reloc_count);
    *count += uint64_t(reloc_count);
  }
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Link orders

zorv_link_order *zorv_new_link_order(zorv *output, asection *section) {
  auto *order = static_cast<zorv_link_order *>(zorv_zalloc(output, sizeof(zorv_link_order)));
  if (order == nullptr) return nullptr;
  order->type = zorv_link_order_undefined;
  if (section->map_tail.link_order != nullptr)
    section->map_tail.link_order->next = order;
  else
    section->map_head.link_order = order;
  section->map_tail.link_order = order;
  return order;
}

unsigned int _zorv_count_link_order_relocs(zorv_link_order *list) {
  unsigned int count = 0;
  for (zorv_link_order *p = list; p != nullptr; p = p->next)
    if (p->type == zorv_link_order_section_reloc || p->type == zorv_link_order_symbol_reloc)
      ++count;
  return count;
}

void set_symbol_from_hash(asymbol *symbol, zorv_link_hash_entry *entry) {
  switch (entry->type) {
  case zorv_link_hash_new:
    // A name nothing defined or referenced: a set the link did not collect.
    if (symbol->section != nullptr) {
      ZORV_ASSERT((symbol->flags & SYM_CONSTRUCTOR) != 0);
    } else {
      symbol->flags |= SYM_CONSTRUCTOR;
      symbol->section = zorv_abs_section_ptr;
      symbol->value = 0;
    }
    break;
  case zorv_link_hash_undefined:
    symbol->section = zorv_und_section_ptr;
    symbol->value = 0;
    break;
  case zorv_link_hash_undefweak:
    symbol->section = zorv_und_section_ptr;
    symbol->value = 0;
    symbol->flags |= SYM_WEAK;
    break;
  case zorv_link_hash_defined:
    symbol->section = entry->u.def.section;
    symbol->value = entry->u.def.value;
    break;
  case zorv_link_hash_defweak:
    symbol->flags |= SYM_WEAK;
    symbol->section = entry->u.def.section;
    symbol->value = entry->u.def.value;
    break;
  case zorv_link_hash_common:
    symbol->value = entry->u.c.size;
    if (symbol->section == nullptr) {
      symbol->section = zorv_com_section_ptr;
    } else if (!is_common(symbol->section)) {
      ZORV_ASSERT(zorv_is_und_section(symbol->section));
      symbol->section = zorv_com_section_ptr;
    }
    break;
  case zorv_link_hash_indirect:
  case zorv_link_hash_warning:
    break;
  default:
    ZORV_FAIL();
  }
}

bool _zorv_generic_reloc_link_order(zorv *output, zorv_link_info *info, asection *section,
                                    zorv_link_order *link_order) {
  ZORV_ASSERT(section->orelocation != nullptr);
  if (section->orelocation == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  const zorv_link_order_reloc *data = link_order->u.reloc.reloc_data;
  const bool section_reloc = link_order->type == zorv_link_order_section_reloc;

  auto *r = static_cast<arelent *>(zorv_alloc(output, sizeof(arelent)));
  if (r == nullptr) return false;
  r->address = link_order->offset;
  r->howto = zorv_reloc_type_lookup(output, data->reloc);
  if (r->howto == nullptr) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }

  const char *name;
  if (section_reloc) {
    name = data->u.section->name;
    r->sym_ptr_ptr = data->u.section->symbol_ptr_ptr;
  } else {
    name = data->u.name;
    zorv_link_hash_entry *entry =
        zorv_wrapped_link_hash_lookup(output, info, name, false, false, true);
    if (entry == nullptr || !generic_entry(entry)->written) {
      // The symbol did not make it into the output symbol table.
      info->callbacks->unattached_reloc(info, name, nullptr, nullptr, 0);
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    r->sym_ptr_ptr = &generic_entry(entry)->symbol;
  }

  if (r->howto->partial_inplace) {
    // The addend belongs in the contents.
    unsigned int size = r->howto->size;
    auto *buffer = static_cast<zorv_byte *>(zorv_zmalloc(size != 0 ? size : 1));
    if (buffer == nullptr) return false;
    zorv_reloc_status_type status = _zorv_relocate_contents(r->howto, output, data->addend, buffer);
    switch (status) {
    case zorv_reloc_ok:
      break;
    case zorv_reloc_overflow:
      info->callbacks->reloc_overflow(info, nullptr, name, r->howto->name, data->addend, nullptr,
                                      nullptr, 0);
      break;
    default:
      ZORV_FAIL();
    }
    file_ptr position = 0;
    bool ok = link_order_position(output, section, link_order->offset, &position) &&
              zorv_set_section_contents(output, section, buffer, position, size);
    free(buffer);
    if (!ok) return false;
    r->addend = 0;
  } else {
    r->addend = data->addend;
  }

  section->orelocation[section->reloc_count++] = r;
  return true;
}

bool _zorv_generic_indirect_link_order(zorv *output, zorv_link_info *info, asection *section,
                                       zorv_link_order *link_order, bool generic) {
  ZORV_ASSERT((section->flags & SEC_HAS_CONTENTS) != 0);
  asection *input_section = link_order->u.indirect.section;
  zorv *input = input_section->owner;
  ZORV_ASSERT(input_section->output_section == section);
  ZORV_ASSERT(input_section->output_offset == link_order->offset);
  ZORV_ASSERT(input_section->size == link_order->size);

  zorv_size_type size = input_section->size;
  if (size == 0) return true;

  if (zorv_link_relocatable(info) && input_section->reloc_count > 0 &&
      section->orelocation == nullptr) {
    // The output's relocation arrays were not prepared: another format's
    // linker made this output.
    _zorv_error_handler("attempt to do relocatable link with %s input and %s output",
                        input->target->name, output->target->name);
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }

  if (!generic) {
    // The input's symbols still hold their values from the input file.
    if (!zorv_generic_link_read_symbols(input)) return false;
    for (uint32_t i = 0; i < input->symcount; ++i) {
      asymbol *symbol = input->outsymbols[i];
      if (symbol == nullptr || !links_globally(symbol)) continue;
      zorv_link_hash_entry *entry = entry_of(output, info, symbol);
      if (entry != nullptr) set_symbol_from_hash(symbol, entry);
    }
  }

  file_ptr position = 0;
  if (!link_order_position(output, section, link_order->offset, &position)) return false;

  const zorv_byte *contents;
  zorv_byte *buffer = nullptr;
  if ((section->flags & (SEC_GROUP | SEC_LINKER_CREATED)) == SEC_GROUP) {
    // A group's contents are made by the ELF writer when the output is
    // written; one byte makes the output begin so that it does.
    if (!output->output_begun && !zorv_set_section_contents(output, section, "", 0, 1))
      return false;
    contents = section->contents;
    ZORV_ASSERT(contents != nullptr && input_section->output_offset == 0);
    if (contents == nullptr) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
  } else {
    zorv_size_type room =
        input_section->rawsize > input_section->size ? input_section->rawsize : input_section->size;
    buffer = static_cast<zorv_byte *>(zorv_malloc(room));
    if (buffer == nullptr) return false;
    contents = zorv_get_relocated_section_contents(output, info, link_order, buffer,
                                                   zorv_link_relocatable(info), input->outsymbols);
    if (contents == nullptr) {
      free(buffer);
      return false;
    }
  }

  bool ok = zorv_set_section_contents(output, section, contents, position, size);
  free(buffer);
  return ok;
}

bool _zorv_default_link_order(zorv *output, zorv_link_info *info, asection *section,
                              zorv_link_order *link_order) {
  switch (link_order->type) {
  case zorv_link_order_indirect:
    return _zorv_generic_indirect_link_order(output, info, section, link_order, false);
  case zorv_link_order_data:
    return fill_link_order(output, info, section, link_order);
  default:
    // Relocation link orders need a linker that prepared the relocation arrays.
    ZORV_ASSERT_FAIL();
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
}

// ---------------------------------------------------------------------------
// The generic final link

bool _zorv_generic_link_output_symbols(zorv *output, zorv *input, zorv_link_info *info,
                                       size_t *capacity) {
  if (!zorv_generic_link_read_symbols(input)) return false;

  if (info->create_object_symbols_section != nullptr) {
    for (asection *s = input->sections; s != nullptr; s = s->next) {
      if (s->output_section != info->create_object_symbols_section) continue;
      asymbol *file_symbol = input->target->make_empty_symbol(input);
      if (file_symbol == nullptr) return false;
      file_symbol->name = input->filename;
      file_symbol->value = 0;
      file_symbol->flags = SYM_LOCAL | SYM_FILE;
      file_symbol->section = s;
      if (!add_output_symbol(output, capacity, file_symbol)) return false;
      break;
    }
  }

  for (uint32_t i = 0; i < input->symcount; ++i) {
    asymbol *symbol = input->outsymbols[i];
    if (symbol == nullptr) continue;
    zorv_link_hash_entry *entry = nullptr;
    if (links_globally(symbol)) {
      entry = entry_of(output, info, symbol);
      if (entry != nullptr) {
        // Every reference to a global shares the one symbol that stands for it.
        asymbol *shared = generic_entry(entry)->symbol;
        if (output->target == input->target && shared != nullptr) {
          input->outsymbols[i] = shared;
          symbol = shared;
        }
        update_from_entry(symbol, entry);
      }
    }

    bool output_now = written_now(input, info, symbol);
    // Symbols of sections that layout removed go with them.
    if (output_now && !zorv_is_abs_section(symbol->section) &&
        (symbol->section->output_section == nullptr ||
         _zorv_section_removed_from_list(output, symbol->section->output_section)))
      output_now = false;
    if (!output_now) continue;
    if (!add_output_symbol(output, capacity, symbol)) return false;
    if (entry != nullptr) generic_entry(entry)->written = true;
  }
  return true;
}

bool _zorv_generic_final_link(zorv *output, zorv_link_info *info) {
  output->outsymbols = nullptr;
  output->symcount = 0;
  size_t capacity = 0;

  // Mark every input section that some output section copies.
  for (asection *o = output->sections; o != nullptr; o = o->next)
    for (zorv_link_order *p = o->map_head.link_order; p != nullptr; p = p->next)
      if (p->type == zorv_link_order_indirect) p->u.indirect.section->linker_mark = 1;

  for (zorv *input = info->input_zorvs; input != nullptr; input = input->link.next)
    if (!_zorv_generic_link_output_symbols(output, input, info, &capacity)) return false;

  if (info->hash != nullptr) {
    global_output_data data{output, info, &capacity, false};
    zorv_link_hash_traverse(info->hash, output_global, &data);
    if (data.failed) return false;
  }

  if (!add_output_symbol(output, &capacity, nullptr)) return false;

  if (zorv_link_relocatable(info)) {
    for (asection *o = output->sections; o != nullptr; o = o->next) {
      uint64_t count = 0;
      if (!count_output_relocs(o, &count)) return false;
      if (count > UINT32_MAX) {
        zorv_set_error(zorv_error_file_too_big);
        return false;
      }
      o->reloc_count = uint32_t(count);
      if (count == 0) continue;
      auto **relocs = static_cast<arelent **>(zorv_alloc(output, count * sizeof(arelent *)));
      if (relocs == nullptr) return false;
      o->orelocation = relocs;
      o->flags |= SEC_RELOC;
      // The relocated inputs and the relocation link orders append from here.
      o->reloc_count = 0;
    }
  }

  for (asection *o = output->sections; o != nullptr; o = o->next) {
    for (zorv_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) {
      bool ok;
      switch (p->type) {
      case zorv_link_order_section_reloc:
      case zorv_link_order_symbol_reloc:
        ok = _zorv_generic_reloc_link_order(output, info, o, p);
        break;
      case zorv_link_order_indirect:
        ok = _zorv_generic_indirect_link_order(output, info, o, p, true);
        break;
      default:
        ok = _zorv_default_link_order(output, info, o, p);
        break;
      }
      if (!ok) return false;
    }
  }
  return true;
}
