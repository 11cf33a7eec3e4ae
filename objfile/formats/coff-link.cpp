// The link operations PE inputs have of their own: keeping one copy of
// duplicate COMDAT and link-once sections, removing unused sections, the
// group name of a COMDAT section, and source-line lookup through stabs,
// DWARF or the COFF line-number lists.
//
// A COMDAT section carries a selection rule (any copy, exactly one, same
// size, same contents); the linker keys duplicates by the COMDAT symbol's
// name, or by the link-once name of the section.
#include "objfile/core/dwarf2.h"
#include "objfile/core/linker.h"
#include "objfile/elf/elf-target.h"
#include "objfile/formats/pe.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Link support

const char *coff_group_name(zorv *zfile, const asection *sec) {
  // Null stands for three cases: a file of another format, a section without COFF data, and a
  // section for which handle_comdat found no COMDAT symbol. Callers can't tell these apart.
  if (zfile->target->flavour != zorv_target_coff_flavour) return nullptr;
  coff_section_tdata *cs = coff_section_data_if(sec);
  return cs != nullptr ? cs->comdat_name : nullptr;
}

// Returns false when the section stays in the link, either because the rule doesn't apply to it or
// because it is the first of its kind. On a match the answer is that of
// _zorv_handle_already_linked, which gets both the new section and the earlier one.
bool coff_section_already_linked(zorv *zfile, asection *sec, zorv_link_info *info) {
  (void)zfile;
  if (sec->output_section == zorv_abs_section_ptr) return false;
  // A section without the link-once flag is not entered in the table, so it can neither be dropped
  // nor cause a later one to be dropped. Members of section groups are passed over here even when
  // they carry the flag.
  if (!(sec->flags & SEC_LINK_ONCE) || (sec->flags & SEC_GROUP)) return false;
  coff_section_tdata *cs = coff_section_data_if(sec);
  const char *key = cs != nullptr ? cs->comdat_name : nullptr;
  if (key == nullptr) {
    // The prefix is 14 characters long and is followed by a kind and a dot, so
    // ".gnu.linkonce.t.foo" gives the key "foo", the same key as a COMDAT section whose symbol is
    // "foo". Without a second dot the whole section name is the key.
    if (std::strncmp(sec->name, ".gnu.linkonce.", 14) == 0) {
      const char *dot = std::strchr(sec->name + 14, '.');
      key = dot != nullptr ? dot + 1 : sec->name;
    } else {
      key = sec->name;
    }
  }
  zorv_already_linked_entry *entry = zorv_already_linked_table_lookup(key);
  if (entry == nullptr) {
    info->callbacks->error_printf("%F%P: already_linked_table: %E\n");
    return false;
  }
  for (zorv_already_linked *l = entry->sections; l != nullptr; l = l->next) {
    coff_section_tdata *lcs = coff_section_data_if(l->section);
    const char *lname = lcs != nullptr ? lcs->comdat_name : nullptr;
    const char *name = cs != nullptr ? cs->comdat_name : nullptr;
    // The key alone is too coarse, since ".text$foo" and ".gnu.linkonce.t.foo" can share one. A
    // duplicate must also have the same section name and either the same COMDAT name or, like the
    // other, none. If either side belongs to a plugin file, the shared key is enough.
    bool both_or_neither = (lname == nullptr) == (name == nullptr);
    if ((both_or_neither && std::strcmp(l->section->name, sec->name) == 0 &&
         (name == nullptr || std::strcmp(lname, name) == 0)) ||
        (l->section->owner->flags & FILE_PLUGIN) || (sec->owner->flags & FILE_PLUGIN))
      return _zorv_handle_already_linked(sec, l, info);
  }
  // No earlier section matched, so this one is recorded for the inputs that follow and is kept.
  if (!zorv_already_linked_table_insert(entry, sec))
    info->callbacks->error_printf("%F%P: already_linked_table: %E\n");
  return false;
}

namespace {

// The mark and the sweep both use this test, so that the sections that can be removed are exactly
// those whose relocations were followed. Widening one without the other would drop sections still
// in use.
bool is_coff_input(const zorv *f) {
  return f->target->flavour == zorv_target_coff_flavour && pe_data(f) != nullptr;
}

bool gc_mark(zorv_link_info *info, asection *sec);

// The section a relocation's symbol lives in.
asection *reloc_target_section(zorv_link_info *info, asymbol *sym) {
  (void)info;
  if (sym == nullptr) return nullptr;
  asection *s = sym->section;
  // Common, undefined and absolute symbols point at shared pseudo-sections that belong to no
  // input, so there is nothing to mark.
  if (zorv_is_com_section(s) || zorv_is_und_section(s) || zorv_is_abs_section(s)) return nullptr;
  return s;
}

// A weak external of PE names its substitute by the tag index of its one
// auxiliary entry; the index was range-checked when the table was read.
asection *weak_substitute_section(asymbol *sym) {
  coff_symbol_type *cs = coff_symbol_from(sym);
  if (cs == nullptr || cs->native == nullptr) return nullptr;
  const combined_entry_type *n = cs->native;
  // The order of the tests matters: n[1] is this symbol's auxiliary entry only if numaux is 1, and
  // its tag is a pointer only once fix_tag is set. Before that the same storage holds a plain
  // index.
  if (n->u.syment.sclass != C_WEAKEXT || n->u.syment.numaux != 1 || !n[1].fix_tag ||
      n[1].u.auxent.tag == nullptr || n[1].u.auxent.tag->symbol == nullptr)
    return nullptr;
  asymbol *sub = &n[1].u.auxent.tag->symbol->symbol;
  return reloc_target_section(nullptr, sub);
}

// Marks a section and, depth first, what its relocations reach. The mark is set before the
// relocations are followed, so a cycle such as A to B to A ends at the second visit to A. False
// means that the symbols of some file could not be read, and it stops the whole collection.
bool gc_mark(zorv_link_info *info, asection *sec) {
  sec->gc_mark = 1;
  if (!(sec->flags & SEC_RELOC) || sec->reloc_count == 0) return true;
  zorv *f = sec->owner;
  if (!zorv_generic_link_read_symbols(f)) return false;
  // Relocations made in memory (import members) are walked directly; the
  // stored ones of images have no meaning here.
  if (sec->relocation == nullptr) return true;
  for (uint32_t i = 0; i < sec->reloc_count; ++i) {
    arelent *r = &sec->relocation[i];
    asymbol *sym = r->sym_ptr_ptr != nullptr ? *r->sym_ptr_ptr : nullptr;
    asection *target = nullptr;
    // A global or weak symbol may be defined in another input, so its section is taken from the
    // link's hash table and not from the symbol itself. If the name is unknown or plainly
    // undefined there, target stays null and nothing is marked.
    if (sym != nullptr && (sym->flags & (SYM_GLOBAL | SYM_WEAK)) && info->hash != nullptr) {
      zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, sym->name, false, false, true);
      if (h != nullptr) {
        if (h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak)
          target = h->u.def.section;
        else if (h->type == zorv_link_hash_common && h->u.c.p != nullptr)
          target = h->u.c.p->section;
        else if (h->type == zorv_link_hash_undefweak)
          target = weak_substitute_section(sym);
      }
    } else {
      target = reloc_target_section(info, sym);
    }
    if (target == nullptr || target->gc_mark || target->owner == nullptr) continue;
    // Sections of other formats get the mark but are not searched further, as the sweep below
    // leaves those files alone.
    if (!is_coff_input(target->owner)) {
      target->gc_mark = 1;
    } else if (!gc_mark(info, target)) {
      return false;
    }
  }
  return true;
}

bool starts_with(const char *s, const char *p) {
  return std::strncmp(s, p, std::strlen(p)) == 0;
}

} // namespace

bool coff_gc_sections(zorv *zfile, zorv_link_info *info) {
  (void)zfile;
  // Roots.
  for (zorv_sym_chain *r = info->gc_sym_list; r != nullptr; r = r->next) {
    // Symbol roots are turned into SEC_KEEP on their sections, so the loop below handles them just
    // like sections that were to be kept from the start. The absolute section is shared and must
    // not get the flag.
    zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, r->name, false, false, false);
    if (h != nullptr && (h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak) &&
        !zorv_is_abs_section(h->u.def.section))
      h->u.def.section->flags |= SEC_KEEP;
  }
  for (zorv *f = info->input_zorvs; f != nullptr; f = f->link.next) {
    if (!is_coff_input(f)) continue;
    for (asection *s = f->sections; s != nullptr; s = s->next) {
      // The names are tested as prefixes, so ".ctors.00100" is a root too. Constructor and
      // destructor tables are walked by startup code and need not be the target of any relocation.
      // Unlike SEC_KEEP, the names count even when SEC_EXCLUDE is set.
      bool root = ((s->flags & SEC_KEEP) && !(s->flags & SEC_EXCLUDE)) ||
                  starts_with(s->name, ".vectors") || starts_with(s->name, ".ctors") ||
                  starts_with(s->name, ".dtors");
      if (root && !s->gc_mark && !gc_mark(info, s)) return false;
    }
  }
  for (zorv *f = info->input_zorvs; f != nullptr; f = f->link.next) {
    if (!is_coff_input(f)) continue;
    bool some = false;
    for (asection *s = f->sections; s != nullptr; s = s->next) {
      if (s->flags & SEC_LINKER_CREATED)
        s->gc_mark = 1;
      else if (s->gc_mark)
        some = true;
    }
    if (some)
      for (asection *s = f->sections; s != nullptr; s = s->next)
        if ((s->flags & SEC_DEBUGGING) || !(s->flags & (SEC_ALLOC | SEC_LOAD | SEC_RELOC)))
          s->gc_mark = 1;
  }
  for (zorv *f = info->input_zorvs; f != nullptr; f = f->link.next) {
    if (!is_coff_input(f)) continue;
    for (asection *s = f->sections; s != nullptr; s = s->next) {
      // These sections stay even if nothing refers to them: debugging data, linker-made sections,
      // sections that are neither allocated, loaded nor relocated, and the import, unwind and
      // resource tables. The mark is set directly and not through gc_mark, so an unwind entry does
      // not by itself keep its function in the link.
      if ((s->flags & (SEC_DEBUGGING | SEC_LINKER_CREATED)) ||
          !(s->flags & (SEC_ALLOC | SEC_LOAD | SEC_RELOC)) || starts_with(s->name, ".idata") ||
          starts_with(s->name, ".pdata") || starts_with(s->name, ".xdata") ||
          starts_with(s->name, ".rsrc"))
        s->gc_mark = 1;
      if (s->gc_mark || (s->flags & SEC_EXCLUDE)) continue;
      s->flags |= SEC_EXCLUDE;
      if (info->print_gc_sections && s->size != 0)
        _zorv_error_handler("removing unused section '%pA' in file '%pB'", s, f);
    }
  }
  // Hide symbols of removed sections; only sections of PE inputs were
  // swept, so symbols of other inputs stay as they are.
  zorv_link_hash_traverse(
      info->hash,
      [](zorv_link_hash_entry *h, void *) {
        // A warning entry only wraps the real symbol, so the real one is looked at. This pass
        // needs the final marks and must come after the sweep: a defined symbol whose PE section
        // has no mark is moved to the undefined section, except in dynamic files.
        if (h->type == zorv_link_hash_warning) h = h->u.i.link;
        if ((h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak) &&
            h->u.def.section != nullptr && h->u.def.section->owner != nullptr &&
            is_coff_input(h->u.def.section->owner) && !h->u.def.section->gc_mark &&
            !(h->u.def.section->owner->flags & FILE_DYNAMIC))
          h->u.def.section = zorv_und_section_ptr;
        return true;
      },
      nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Source lines

bool coff_find_nearest_line(zorv *zfile, asymbol **symbols, asection *sec, zorv_vma offset,
                            const char **filename, const char **function, unsigned int *line,
                            unsigned int *discriminator) {
  if (discriminator != nullptr) *discriminator = 0;
  *filename = nullptr;
  *function = nullptr;
  *line = 0;
  pe_tdata *pe = pe_data(zfile);
  if (pe == nullptr) return false;
  bool found = false;
  // The return value and found say different things: false is a failure that ends the search,
  // while true with found unset means that stabs had no answer and DWARF is tried next.
  if (!_zorv_stab_find_nearest_line(zfile, symbols, sec, offset, &found, filename, function, line,
                                    &pe->line_info))
    return false;
  if (found) return true;
  if (_zorv_dwarf2_find_nearest_line(zfile, symbols, nullptr, sec, offset, filename, function, line,
                                     discriminator, dwarf_debug_sections, &pe->dwarf2_info))
    return true;
  // DWARF data exists but did not cover the address. Its addresses may differ from the symbol
  // values by a constant, so the lookup is repeated with that bias added. The bias is worked out
  // once per section; saved_bias is needed because 0 is a valid result, and one that would only
  // repeat the first lookup.
  if (pe->dwarf2_info != nullptr) {
    coff_section_tdata *cs = coff_section_data(zfile, sec);
    if (cs != nullptr) {
      if (!cs->saved_bias) {
        cs->bias = _zorv_dwarf2_find_symbol_bias(symbols, &pe->dwarf2_info);
        cs->saved_bias = true;
      }
      if (cs->bias != 0 && _zorv_dwarf2_find_nearest_line(
                               zfile, symbols, nullptr, sec, offset + cs->bias, filename, function,
                               line, discriminator, dwarf_debug_sections, &pe->dwarf2_info))
        return true;
    }
  }
  if (zfile->target->flavour != zorv_target_coff_flavour || pe->raw_syments == nullptr)
    return false;

  // The file name: the file symbol whose first symbol in this section lies
  // closest below the address.
  combined_entry_type *table = pe->raw_syments;
  uint64_t n = pe->raw_syment_count;
  zorv_vma sought = sec->vma + offset;
  uint64_t i = 0;
  // The raw table mixes symbols with their auxiliary entries, so a symbol with two of them takes
  // three slots and the index must jump by three.
  while (i < n && !(table[i].is_sym && table[i].u.syment.sclass == C_FILE))
    i += table[i].is_sym ? 1 + table[i].u.syment.numaux : 1;
  if (i < n) {
    *filename = table[i].u.syment.name;
    zorv_vma maxdiff = ~zorv_vma(0);
    uint64_t visited = 0;
    while (i < n && visited++ < n) {
      // The value of a file symbol is the index of the next file symbol. If it doesn't lead
      // forward, the inner loop runs to the end of the table instead and the chain stops after
      // this file.
      uint64_t next = table[i].u.syment.value;
      for (uint64_t j = i + 1 + table[i].u.syment.numaux; j < n && j < (next > i ? next : n);) {
        if (!table[j].is_sym) break;
        const internal_syment &s = table[j].u.syment;
        if (s.sclass == C_FILE) break;
        // Only the first symbol of each file in this section counts. With first symbols at 0x0,
        // 0x100 and 0x240 and an offset of 0x180, the distances are 0x180 and 0x80 and the third
        // lies above, so the second file is chosen. On a tie the later file wins.
        if (s.scnum > 0 && coff_section_from_number(zfile, s.scnum) == sec) {
          zorv_vma addr = s.value + sec->vma;
          if (addr <= sought && sought - addr <= maxdiff) {
            *filename = table[i].u.syment.name;
            maxdiff = offset - s.value;
          }
          break;
        }
        j += 1 + s.numaux;
      }
      if (next <= i || next >= n || !table[next].is_sym || table[next].u.syment.sclass != C_FILE)
        break;
      i = next;
    }
  }

  if (sec->lineno == nullptr) return true;
  coff_section_tdata *cs = coff_section_data(zfile, sec);
  alent *l = sec->lineno;
  uint32_t start = 0;
  int line_base = 0;
  zorv_vma last_value = 0;
  // Lookups often go upwards through a section, so the scan resumes where the last one stopped if
  // the offset is not below the last one. The function and its base line must be restored with it,
  // as their entry may lie before the resume point.
  if (cs != nullptr && cs->i != 0 && offset >= cs->offset) {
    start = cs->i;
    *function = cs->function;
    line_base = cs->line_base;
    last_value = cs->function_value;
  }
  uint32_t idx = start;
  for (; idx < sec->lineno_count; ++idx) {
    alent &e = l[idx];
    // An entry with line number 0 opens a function and holds its symbol; the others hold an
    // offset. Entries are taken in rising order, so the first one above the offset ends the scan.
    if (e.line_number == 0) {
      coff_symbol_type *fn = reinterpret_cast<coff_symbol_type *>(e.u.sym);
      if (fn->symbol.value > offset) break;
      *function = fn->symbol.name;
      last_value = fn->symbol.value;
      line_base = 0;
      // The base line comes from the ".bf" symbol after the function.
      combined_entry_type *native = fn->native;
      if (native != nullptr) {
        // The step over the function's own auxiliary entries leads to the next symbol, and one
        // symbol with section number -2 may stand between. Each step is checked against the end of
        // the table before anything is read.
        combined_entry_type *bf = native + 1 + native->u.syment.numaux;
        combined_entry_type *end = table + n;
        if (bf < end && bf->is_sym && bf->u.syment.scnum == -2 &&
            bf + 1 + bf->u.syment.numaux < end)
          bf += 1 + bf->u.syment.numaux;
        if (bf < end && bf->is_sym && bf->u.syment.numaux > 0 && bf + 1 < end)
          line_base = int(zorv_get_le16(bf[1].u.auxent.raw + 4));
      }
    } else {
      if (e.u.offset > offset) break;
      *line = unsigned(int(e.line_number) + line_base - 1);
    }
  }
  // After the last entry there is no upper bound for the function, so 0x100 bytes past its start
  // is taken as the limit. With a function at 0x400, offset 0x500 is still credited to it and
  // 0x501 is not.
  if (idx >= sec->lineno_count && offset > last_value + 0x100) {
    *function = nullptr;
    *line = 0;
  }
  if (cs != nullptr) {
    cs->offset = offset;
    // The index steps back by one because the line itself is not cached: the next scan has to go
    // over the last accepted entry again to set it.
    cs->i = idx > 0 ? idx - 1 : 0;
    cs->function = *function;
    cs->function_value = last_value;
    cs->line_base = line_base;
  }
  return true;
}

bool coff_find_inliner_info(zorv *zfile, const char **filename, const char **function,
                            unsigned int *line) {
  pe_tdata *pe = pe_data(zfile);
  if (pe == nullptr) return false;
  // Works on the same DWARF state that coff_find_nearest_line fills.
  return _zorv_dwarf2_find_inliner_info(zfile, filename, function, line, &pe->dwarf2_info);
}
