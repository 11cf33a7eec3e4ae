// Section groups and linked-to sections.
//
// A section group (a SHT_GROUP section) ties sections together so that a
// link keeps or drops them as one: its contents are a flag word followed by
// the ELF indices of its members. A group with the GRP_COMDAT flag is a
// "link once" group: of all groups with the same signature (the name of the
// symbol its sh_info names) only the first one seen is kept, which is how
// C++ inline functions and template instances defined in many objects end
// up in the program once. A SHF_LINK_ORDER section (an unwind table, say)
// names in sh_link the section it belongs with, so that it follows that
// section through the link.
//
// After recognition has made the sections of an input, the links below are
// set: each SHF_LINK_ORDER section's linked_to, and for each group a
// circular list of its members, the members' signature and group section.
// For an output, a group section's contents are written back from that list.
#include "objfile/core/linker.h"
#include "objfile/elf/elfcode.h"

#include <cstdlib>
#include <cstring>

namespace {

// The first fields of an ELF link hash entry: the generic entry and the
// index of the symbol in the output .symtab.
struct elf_link_hash_entry_head {
  zorv_link_hash_entry root;
  int64_t symtab_index;
};

// SHF_LINK_ORDER sections get the section their sh_link names.
bool link_order_sections(zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  bool result = true;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *d = elf_section_data_of(sec);
    if (d == nullptr || (d->this_hdr.sh_flags & SHF_LINK_ORDER) == 0) continue;
    uint32_t link = d->this_hdr.sh_link;
    if (link == 0) {
      // The section it was linked to was dropped before this file was made.
      d->linked_to = nullptr;
      continue;
    }
    asection *linked =
        link < tdata->num_sections ? zorv_elf_index_to_section(zfile, link) : nullptr;
    if (linked == nullptr) {
      _zorv_error_handler("%pB: sh_link [%d] in section `%pA' is incorrect", sec->owner, int(link),
                          sec);
      result = false;
    }
    d->linked_to = linked;
  }
  return result;
}

// The name of a group's signature symbol: symbol sh_info of the symbol table
// sh_link. NULL when it cannot be found.
const char *group_signature(zorv *zfile, const Elf_Internal_Shdr *ghdr) {
  elf_object_data *tdata = elf_tdata(zfile);
  uint32_t link = ghdr->sh_link;
  if (link >= tdata->num_sections || tdata->section_headers[link]->sh_type != SHT_SYMTAB ||
      !zorv_elf_section_from_header(zfile, link))
    return nullptr;
  Elf_Internal_Shdr *symtab_hdr = tdata->section_headers[link];
  const elf_class_info *s = get_elf_backend_data(zfile)->s;
  // The index must lie inside the table: past it the reader would take
  // whatever the file holds there for a symbol.
  if (ghdr->sh_info >= symtab_hdr->sh_size / s->sizeof_sym) return nullptr;

  Elf_Internal_Sym isym;
  unsigned char esym[24];
  Elf_External_Sym_Shndx eshndx;
  if (zorv_elf_get_elf_syms(zfile, symtab_hdr, 1, ghdr->sh_info, &isym, esym, &eshndx) == nullptr)
    return nullptr;

  // A section symbol without a name of its own is named by its section.
  if (isym.st_name == 0 && ELF_ST_TYPE(isym.st_info) == STT_SECTION &&
      isym.st_shndx < tdata->num_sections)
    return zorv_elf_string_from_section(zfile, tdata->elf_header.e_shstrndx,
                                        tdata->section_headers[isym.st_shndx]->sh_name);
  if (isym.st_name > UINT32_MAX) return nullptr;
  return zorv_elf_string_from_section(zfile, symtab_hdr->sh_link, uint32_t(isym.st_name));
}

// Links the members of group `index`; false when the group is corrupt.
bool setup_group(zorv *zfile, unsigned int index) {
  elf_object_data *tdata = elf_tdata(zfile);
  Elf_Internal_Shdr *ghdr = tdata->section_headers[index];
  asection *gsec = ghdr->owner_section;

  if (ghdr->sh_size < 4 || ghdr->sh_size % 4 != 0 || ghdr->sh_entsize != 4 || gsec == nullptr) {
    _zorv_error_handler("%pB: section group entry number %u is corrupt", zfile, index);
    return false;
  }
  // A group of nothing but its flag word has no members to link.
  if (ghdr->sh_size < 8) return true;

  zorv_byte *contents = nullptr;
  if (!zorv_malloc_and_get_section(zfile, gsec, &contents) || contents == nullptr) {
    _zorv_error_handler("%pB: could not read contents of group [%u]", zfile, index);
    free(contents);
    return false;
  }

  elf_section_data *gdata = elf_section_data_of(gsec);
  const char *signature = nullptr;
  asection *last_elt = nullptr;
  // Never more than was read, whatever the header says.
  zorv_size_type held = gsec->rawsize > gsec->size ? gsec->rawsize : gsec->size;
  uint64_t words = (ghdr->sh_size < held ? ghdr->sh_size : held) / 4;
  if (words < 2) {
    free(contents);
    return true;
  }
  // Members are linked from the last word to the first, so the list runs
  // from the last listed member back to the first one listed.
  for (uint64_t w = words - 1; w >= 1; --w) {
    uint32_t idx = uint32_t(zorv_get_32(zfile, contents + 4 * w));
    Elf_Internal_Shdr *shdr =
        idx != 0 && idx < tdata->num_sections ? tdata->section_headers[idx] : nullptr;
    asection *elt = shdr != nullptr ? shdr->owner_section : nullptr;
    elf_section_data *edata = elt != nullptr ? elf_section_data_of(elt) : nullptr;
    if (shdr == nullptr || shdr->sh_type == SHT_GROUP ||
        (edata != nullptr && edata->sec_group != nullptr && edata->sec_group != gsec)) {
      _zorv_error_handler("%pB: invalid entry (%#x) in group [%u]", zfile, idx, index);
      continue;
    }

    // Members that lack the flag get it.
    shdr->sh_flags |= SHF_GROUP;
    if (edata != nullptr) edata->this_hdr.sh_flags |= SHF_GROUP;

    if (elt == nullptr) {
      // Relocation sections go with the section they apply to.
      if (shdr->sh_type != SHT_REL && shdr->sh_type != SHT_RELA) {
        const char *name =
            zorv_elf_string_from_section(zfile, tdata->elf_header.e_shstrndx, shdr->sh_name);
        _zorv_error_handler("%pB: unexpected type (%#x) section `%s' in group [%u]", zfile,
                            shdr->sh_type, name != nullptr ? name : "<corrupt>", index);
      }
      continue;
    }
    if (edata->sec_group == gsec) continue; // listed twice

    if (last_elt == nullptr) {
      edata->next_in_group = elt;
      gdata->next_in_group = elt;
      signature = group_signature(zfile, ghdr);
      if (signature == nullptr) {
        free(contents);
        return false;
      }
    } else {
      elf_section_data *ldata = elf_section_data_of(last_elt);
      edata->next_in_group = ldata->next_in_group;
      ldata->next_in_group = elt;
    }
    last_elt = elt;
    edata->group_name.name = signature;
    edata->sec_group = gsec;
  }

  if ((zorv_get_32(zfile, contents) & GRP_COMDAT) != 0)
    gsec->flags =
        (gsec->flags & ~SEC_LINK_DUPLICATES) | SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD;
  free(contents);
  return true;
}

// The .symtab index of a group's signature symbol when the signature is a
// global symbol of the link: that of the link hash entry of the input
// group's signature.
bool global_signature_index(asection *sec, uint32_t *index) {
  asection *first = elf_section_data_of(sec)->next_in_group;
  if (first == nullptr) return false;
  asection *igroup = elf_section_data_of(first)->sec_group;
  if (igroup == nullptr || igroup->owner == nullptr) return false;
  zorv *ifile = igroup->owner;
  elf_object_data *itdata = elf_tdata(ifile);
  uint64_t symndx = elf_section_data_of(igroup)->this_hdr.sh_info;
  uint64_t extsymoff = itdata->bad_symtab ? 0 : itdata->symtab_hdr.sh_info;
  if (itdata->sym_hashes == nullptr || symndx < extsymoff) return false;
  auto *h = reinterpret_cast<elf_link_hash_entry_head *>(itdata->sym_hashes[symndx - extsymoff]);
  if (h == nullptr) return false;
  while (h->root.type == zorv_link_hash_indirect || h->root.type == zorv_link_hash_warning)
    h = reinterpret_cast<elf_link_hash_entry_head *>(h->root.u.i.link);
  *index = uint32_t(h->symtab_index);
  return true;
}

} // namespace

bool _zorv_elf_setup_sections(zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  // Both passes run whatever the first finds, so every problem is reported.
  bool result = link_order_sections(zfile);
  for (uint32_t i = 1; i < tdata->num_sections; ++i)
    if (tdata->section_headers[i]->sh_type == SHT_GROUP && !setup_group(zfile, i)) result = false;
  return result;
}

bool _zorv_elf_is_group_section(zorv *, const asection *sec) {
  const elf_section_data *d = elf_section_data_of(sec);
  return d != nullptr && d->next_in_group != nullptr;
}

const char *zorv_elf_group_name(zorv *, const asection *sec) {
  const elf_section_data *d = elf_section_data_of(sec);
  if (d != nullptr && d->sec_group != nullptr) return d->group_name.name;
  return nullptr;
}

void zorv_elf_set_group_contents(zorv *output, asection *sec, void *failedptr) {
  bool *failed = static_cast<bool *>(failedptr);
  if ((sec->flags & (SEC_GROUP | SEC_LINKER_CREATED)) != SEC_GROUP || sec->size == 0 || *failed)
    return;

  elf_section_data *d = elf_section_data_of(sec);
  Elf_Internal_Shdr *hdr = &d->this_hdr;
  if (hdr->sh_info == 0) {
    // The signature symbol's output index, else the section's own symbol.
    uint64_t symindx = 0;
    if (asymbol *igroup = d->group_name.id; igroup != nullptr) symindx = igroup->udata.i;
    if (symindx == 0) {
      elf_output_data *out = elf_tdata(output)->output_part;
      if (out == nullptr || out->section_syms == nullptr || sec->index >= out->num_section_syms ||
          out->section_syms[sec->index] == nullptr) {
        *failed = true;
        return;
      }
      symindx = out->section_syms[sec->index]->udata.i;
    }
    hdr->sh_info = uint32_t(symindx);
  } else if (hdr->sh_info == 0xfffffffe) {
    // The final link's mark of a global signature symbol.
    uint32_t index;
    if (!global_signature_index(sec, &index)) {
      zorv_set_error(zorv_error_invalid_operation);
      *failed = true;
      return;
    }
    hdr->sh_info = index;
  }

  // Contents made by an assembler-like caller list members as they are; the
  // linker and the copier give none, and members are then reached through
  // their output sections.
  if (sec->size < 4) {
    // Not even room for the flag word.
    _zorv_assert_fail("elf", 3950);
    zorv_set_error(zorv_error_bad_value);
    *failed = true;
    return;
  }
  bool given = sec->contents != nullptr;
  if (!given) {
    sec->contents = static_cast<zorv_byte *>(zorv_alloc(output, sec->size));
    if (sec->contents == nullptr) {
      *failed = true;
      return;
    }
    hdr->contents = sec->contents; // so that it is written
  }
  zorv_byte *start = sec->contents;
  zorv_byte *loc = start + sec->size;

  // Filled backwards: the list runs from the last listed member to the first.
  asection *first = d->next_in_group;
  asection *elt = first;
  bool full = false;
  auto store = [&](uint32_t value) {
    if (loc - start < 8) {
      // The next word would be the flag word: no room is left.
      loc = start;
      full = true;
      return;
    }
    loc -= 4;
    zorv_put_32(output, value, loc);
  };
  while (elt != nullptr && !full) {
    asection *s = given ? elt : elt->output_section;
    if (s != nullptr && !zorv_is_abs_section(s)) {
      elf_section_data *sdata = elf_section_data_of(s);
      elf_section_data *idata = elf_section_data_of(elt);
      if (sdata->rel.hdr != nullptr &&
          (given || (idata->rel.hdr != nullptr && (idata->rel.hdr->sh_flags & SHF_GROUP) != 0))) {
        sdata->rel.hdr->sh_flags |= SHF_GROUP;
        store(uint32_t(sdata->rel.idx));
      }
      if (!full && sdata->rela.hdr != nullptr &&
          (given || (idata->rela.hdr != nullptr && (idata->rela.hdr->sh_flags & SHF_GROUP) != 0))) {
        sdata->rela.hdr->sh_flags |= SHF_GROUP;
        store(uint32_t(sdata->rela.idx));
      }
      if (!full) store(sdata->this_idx);
    }
    elt = elf_section_data_of(elt)->next_in_group;
    if (elt == first) break;
  }

  // The members should fill everything after the flag word.
  if (loc == start) {
    _zorv_assert_fail("elf", 3950);
  } else if (loc != start + 4) {
    _zorv_assert_fail("elf", 3956);
    memset(start + 4, 0, size_t(loc - (start + 4)));
  }
  zorv_put_32(output, (sec->flags & SEC_LINK_ONCE) != 0 ? GRP_COMDAT : 0, start);
}

// ---------------------------------------------------------------------------
// The signature symbol of a group, for the library core

namespace {

// symbols[sh_info - 1] of a group whose sh_link is the file's symbol table
// (the symbol array leaves out the null symbol).
asymbol *group_signature_symbol(asection *group, asymbol **isympp) {
  const elf_section_data *d = elf_section_data_of(group);
  const elf_object_data *tdata = elf_tdata(group->owner);
  if (d == nullptr || tdata == nullptr) return nullptr;
  const Elf_Internal_Shdr *hdr = &d->this_hdr;
  if (tdata->symtab_section == 0 || hdr->sh_link != tdata->symtab_section) return nullptr;
  uint64_t entries = tdata->symtab_hdr.sh_size / get_elf_backend_data(group->owner)->s->sizeof_sym;
  if (hdr->sh_info == 0 || hdr->sh_info >= entries) return nullptr;
  return isympp[hdr->sh_info - 1];
}

// Installed when the program starts, before anything is opened.
struct group_signature_installer {
  group_signature_installer() { _zorv_elf_group_signature_symbol = group_signature_symbol; }
};
const group_signature_installer install_group_signature;

} // namespace
