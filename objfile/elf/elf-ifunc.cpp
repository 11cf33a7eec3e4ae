// Indirect functions (STT_GNU_IFUNC): their sections and their sizing.
//
// A call to an indirect function goes through a PLT entry whose GOT slot the
// loader fills by calling the resolver (an IRELATIVE relocation). In a
// dynamic link those entries join the normal .plt/.got.plt; a static
// executable gets .iplt/.igot.plt/.rela.iplt of its own, which the startup
// code of the C library processes. Data references to an indirect function
// in a position-independent output become IRELATIVE relocations in
// .rela.ifunc.
#include "objfile/elf/elf-ifunc.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"

namespace {

constexpr const char pointer_equality_message[] =
    "%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer equality in `%pB' can not be used when "
    "making an executable; recompile with -fPIE and relink with -pie\n";

asection *make_section(zorv *dynobj, const char *name, flagword flags, unsigned int align) {
  if (align > 62) return nullptr;
  asection *s = zorv_make_section_anyway_with_flags(dynobj, name, flags);
  if (s == nullptr) return nullptr;
  s->alignment_power = align;
  return s;
}

// One more relocation of `size` bytes in `srel`.
void add_relocs(asection *srel, uint64_t count, uint64_t size) {
  srel->size += count * size;
  srel->reloc_count += uint32_t(count);
}

// The file that defines (or first referenced) `h`, for messages.
zorv *symbol_file(const elf_link_hash_entry *h) {
  switch (h->root.type) {
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
    return h->root.u.def.section != nullptr ? h->root.u.def.section->owner : nullptr;
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak:
    return h->root.u.undef.owner;
  default:
    return nullptr;
  }
}

} // namespace

bool _zorv_elf_create_ifunc_sections(zorv *dynobj, zorv_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->irelifunc != nullptr || htab->iplt != nullptr) return true;
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  flagword flags = bed->dynamic_section_flags;
  unsigned int file_align = bed->s->log_file_align;
  bool rela = bed->rela_plts_and_copies_p;

  if (zorv_link_pic(info)) {
    asection *s =
        make_section(dynobj, rela ? ".rela.ifunc" : ".rel.ifunc", flags | SEC_READONLY, file_align);
    if (s == nullptr) return false;
    htab->irelifunc = s;
    return true;
  }

  flagword pltflags = flags;
  if (bed->plt_not_loaded)
    pltflags &= ~(SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
  else
    pltflags |= SEC_ALLOC | SEC_LOAD | SEC_CODE;
  if (bed->plt_readonly) pltflags |= SEC_READONLY;
  asection *s = make_section(dynobj, ".iplt", pltflags, bed->plt_alignment);
  if (s == nullptr) return false;
  htab->iplt = s;
  s = make_section(dynobj, rela ? ".rela.iplt" : ".rel.iplt", flags | SEC_READONLY, file_align);
  if (s == nullptr) return false;
  htab->irelplt = s;
  s = make_section(dynobj, bed->want_got_plt ? ".igot.plt" : ".igot", flags, file_align);
  if (s == nullptr) return false;
  htab->igotplt = s;
  return true;
}

bool _zorv_elf_allocate_ifunc_dyn_relocs(zorv_link_info *info, elf_link_hash_entry *h,
                                         elf_dyn_relocs **head, unsigned int plt_entry_size,
                                         unsigned int plt_header_size, unsigned int got_entry_size,
                                         bool avoid_plt) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(info->output_zorv);
  uint64_t reloc_size = bed->rela_plts_and_copies_p ? bed->s->sizeof_rela : bed->s->sizeof_rel;
  bool pic = zorv_link_pic(info);

  bool use_plt = !avoid_plt || h->plt.refcount > 0;
  bool need_dynreloc = !use_plt || pic;
  bool keep = false;

  if (!need_dynreloc) {
    // A non-PIC executable calls through the PLT; an address taken elsewhere
    // could not equal the PLT entry.
    if (!(h->regular_definition && info->output_type == zorv_link_output_executable) &&
        (h->dynsym_index != -1 || info->export_dynamic) && h->pointer_equality_needed) {
      info->callbacks->error_printf(pointer_equality_message, h->root.root.string, symbol_file(h));
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
  } else if (h->regular_reference) {
    for (elf_dyn_relocs *p = *head; p != nullptr; p = p->next) {
      if (p->count != 0) {
        h->non_got_reference = 1;
        keep = true;
      }
      if (p->pc_count != 0) {
        use_plt = true;
        need_dynreloc = pic;
        break;
      }
    }
  }

  if (!keep) {
    bool counted = h->got.refcount > 0 || h->plt.refcount > 0;
    if (counted && !h->regular_reference) ZORV_FAIL();
    if (!counted) {
      h->got = htab->init_got_offset;
      h->plt = htab->init_plt_offset;
      *head = nullptr;
      return true;
    }
  }

  asection *plt;
  asection *gotplt;
  asection *relplt;
  if (htab->splt != nullptr) {
    plt = htab->splt;
    gotplt = htab->sgotplt;
    relplt = htab->srelplt;
    if (plt->size == 0 && use_plt) plt->size = plt_header_size;
  } else {
    plt = htab->iplt;
    gotplt = htab->igotplt;
    relplt = htab->irelplt;
  }
  // The GOT relocations go with the normal dynamic sections when they exist.
  asection *relgot = htab->splt != nullptr ? htab->srelgot : htab->irelplt;

  if (use_plt) {
    if (plt == nullptr || gotplt == nullptr || relplt == nullptr) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    h->plt.offset = plt->size;
    plt->size += plt_entry_size;
    gotplt->size += got_entry_size;
    add_relocs(relplt, 1, reloc_size);
  }

  if (!(need_dynreloc && h->non_got_reference)) {
    *head = nullptr;
  } else if (*head != nullptr) {
    uint64_t count = 0;
    for (elf_dyn_relocs *p = *head; p != nullptr; p = p->next)
      count += p->count;
    htab->ifunc_resolvers = count != 0;
    asection *srel = pic ? htab->irelifunc : relgot;
    if (srel == nullptr) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    add_relocs(srel, count, reloc_size);
  }

  // A GOT slot for the symbol's address; without .got there is nowhere to
  // put it, which the caller must not have let happen.
  auto give_got_slot = [&] {
    if (htab->sgot == nullptr || (need_dynreloc && relgot == nullptr)) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    h->got.offset = htab->sgot->size;
    htab->sgot->size += got_entry_size;
    if (need_dynreloc) add_relocs(relgot, 1, reloc_size);
    return true;
  };

  if (!use_plt) {
    h->plt = htab->init_plt_offset;
    if (h->got.refcount > 0) return give_got_slot();
    h->got = htab->init_got_offset;
    return true;
  }

  bool slot = false;
  if (h->got.refcount > 0 && htab->sgot != nullptr) {
    // Where code takes the PLT entry as the function's address, a GOT
    // reference must read that address too, not the resolved function the
    // PLT's own slot gets at start-up.
    if (info->output_type == zorv_link_output_shared)
      slot = (h->dynsym_index != -1 && !h->forced_local) || h->pointer_equality_needed;
    else if (info->output_type == zorv_link_output_executable ||
             info->output_type == zorv_link_output_pie ||
             info->output_type == zorv_link_output_relocatable)
      slot = h->pointer_equality_needed;
  }
  if (slot) return give_got_slot();
  // The address is the PLT entry's, read from its GOT part.
  h->got = htab->init_got_offset;
  return true;
}
