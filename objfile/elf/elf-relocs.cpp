// ELF relocations in and out.
//
// A relocation tells the linker to patch a place in a section with the
// address of a symbol (plus an addend). ELF keeps a section's relocations in
// separate sections of type SHT_REL (entries without an addend; the addend
// sits in the patched place) or SHT_RELA (entries with an explicit addend),
// each entry giving the place (r_offset) and one word r_info that packs the
// symbol's index in the symbol table with the relocation type. Recognition
// attached those sections to the section they apply to; this module turns
// their entries into the library's relocation records (arelent), whose howto
// comes from the back end, and writes an output section's records back as
// entries. Everything that depends on the class (entry sizes, how r_info is
// packed) is written once as a template over the class.
#include "objfile/elf/elf-target.h"
#include "objfile/elf/elfcode.h"

#include <cstdlib>
#include <cstring>

namespace {

// What the two classes differ in here.
template <unsigned Bits> struct reloc_class;

template <> struct reloc_class<64> {
  static constexpr unsigned rel_size = 16;
  static constexpr unsigned rela_size = 24;
  static uint64_t r_sym(uint64_t info) { return zorv_elf64_r_sym(info); }
  static uint64_t r_info(uint64_t symbol, uint64_t type) { return zorv_elf64_r_info(symbol, type); }
  static constexpr const char *write_relocs_signature =
      "void zorv_elf64_write_relocs(zorv *, asection *, void *)";
};

template <> struct reloc_class<32> {
  static constexpr unsigned rel_size = 8;
  static constexpr unsigned rela_size = 12;
  static uint64_t r_sym(uint64_t info) { return zorv_elf32_r_sym(info); }
  static uint64_t r_info(uint64_t symbol, uint64_t type) { return zorv_elf32_r_info(symbol, type); }
  static constexpr const char *write_relocs_signature =
      "void zorv_elf32_write_relocs(zorv *, asection *, void *)";
};

// The number of entries a relocation header holds.
uint64_t entry_count(const Elf_Internal_Shdr *hdr) {
  if (hdr == nullptr || hdr->sh_entsize == 0) return 0;
  return hdr->sh_size / hdr->sh_entsize;
}

// The raw bytes of a relocation section, read or mapped for the time of a
// conversion.
struct temporary_view {
  void *data = nullptr;
  void *base = nullptr;
  size_t length = 0;
  ~temporary_view() { _zorv_munmap_temporary(base, length); }
};

template <unsigned Bits>
bool slurp_reloc_table_from_section(zorv *zfile, asection *asect, Elf_Internal_Shdr *rel_hdr,
                                    zorv_size_type reloc_count, arelent *relents, asymbol **symbols,
                                    bool dynamic) {
  using C = reloc_class<Bits>;
  const elf_backend_data *ebd = get_elf_backend_data(zfile);

  if (rel_hdr->sh_offset < 0 || zorv_seek(zfile, rel_hdr->sh_offset, SEEK_SET) != 0) return false;
  ufile_ptr filesize = zorv_get_file_size(zfile);
  if (filesize != 0 && filesize < rel_hdr->sh_size) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  temporary_view view;
  view.length = size_t(rel_hdr->sh_size);
  if (!_zorv_mmap_read_temporary(&view.data, &view.length, &view.base, zfile, false)) return false;

  uint64_t entsize = rel_hdr->sh_entsize;
  if (entsize != C::rel_size && entsize != C::rela_size) {
    _zorv_assert_fail("elfcode", 1565);
    // Entries of another size cannot be walked without reading past them.
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (reloc_count > rel_hdr->sh_size / entsize) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  bool rela_entries = entsize == C::rela_size;

  uint64_t symcount = dynamic ? zfile->dynsymcount : zfile->symcount;
  if (symbols == nullptr) symcount = 0;
  // Relocations of an object, and dynamic relocations, give addresses as
  // they are; those of an executable or shared object are made relative to
  // their section.
  bool section_relative = !dynamic && (zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0;

  auto howto_hook = rela_entries ? (ebd->rela_to_howto ? ebd->rela_to_howto : ebd->rel_to_howto)
                                 : (ebd->rel_to_howto ? ebd->rel_to_howto : ebd->rela_to_howto);

  const zorv_byte *entry = static_cast<const zorv_byte *>(view.data);
  for (zorv_size_type i = 0; i < reloc_count; ++i, entry += entsize) {
    arelent *relent = &relents[i];
    Elf_Internal_Rela rela;
    if (rela_entries)
      ebd->s->swap_reloca_in(zfile, entry, &rela);
    else
      ebd->s->swap_reloc_in(zfile, entry, &rela);

    relent->address = section_relative ? rela.r_offset - asect->vma : rela.r_offset;

    uint64_t r_sym = C::r_sym(rela.r_info);
    if (r_sym == 0) {
      relent->sym_ptr_ptr = zorv_abs_section_ptr->symbol_ptr_ptr;
    } else if (r_sym > symcount) {
      _zorv_error_handler("%pB(%pA): relocation %d has invalid symbol index %ld", zfile, asect,
                          int(i), long(r_sym));
      zorv_set_error(zorv_error_bad_value);
      relent->sym_ptr_ptr = zorv_abs_section_ptr->symbol_ptr_ptr;
    } else {
      // The symbol arrays leave out the null symbol 0.
      relent->sym_ptr_ptr = symbols + r_sym - 1;
    }

    relent->addend = zorv_vma(rela.r_addend);
    relent->howto = nullptr;
    if (howto_hook == nullptr) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    if (!howto_hook(zfile, relent, &rela)) return false;
    if (relent->howto == nullptr) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
  }
  return true;
}

template <unsigned Bits>
bool slurp_reloc_table(zorv *zfile, asection *asect, asymbol **symbols, bool dynamic) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  elf_section_data *d = elf_section_data_of(asect);

  if (asect->relocation != nullptr) return true;
  if (d == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  Elf_Internal_Shdr *rel_hdr;
  Elf_Internal_Shdr *rela_hdr;
  uint64_t reloc_count;
  uint64_t reloc_count2;
  if (!dynamic) {
    if ((asect->flags & SEC_RELOC) == 0 || asect->reloc_count == 0) return true;
    rel_hdr = d->rel.hdr;
    reloc_count = entry_count(rel_hdr);
    rela_hdr = d->rela.hdr;
    reloc_count2 = entry_count(rela_hdr);

    if (asect->reloc_count != reloc_count + reloc_count2) return false;
    if (!((rel_hdr != nullptr && asect->rel_filepos == rel_hdr->sh_offset) ||
          (rela_hdr != nullptr && asect->rel_filepos == rela_hdr->sh_offset)))
      _zorv_assert_fail("elfcode", 1672);
  } else {
    // A dynamic relocation section is itself the relocations; its
    // relocation count is not kept up to date, so its size decides.
    if (asect->size == 0) return true;
    rel_hdr = &d->this_hdr;
    reloc_count = entry_count(rel_hdr);
    rela_hdr = nullptr;
    reloc_count2 = 0;
  }

  uint64_t total = reloc_count + reloc_count2;
  uint64_t amount;
  if (__builtin_mul_overflow(total, sizeof(arelent), &amount)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  auto *relents = static_cast<arelent *>(zorv_alloc(zfile, amount));
  if (relents == nullptr) return false;

  if (rel_hdr != nullptr && !slurp_reloc_table_from_section<Bits>(
                                zfile, asect, rel_hdr, reloc_count, relents, symbols, dynamic))
    return false;
  if (rela_hdr != nullptr &&
      !slurp_reloc_table_from_section<Bits>(zfile, asect, rela_hdr, reloc_count2,
                                            relents + reloc_count, symbols, dynamic))
    return false;

  if (bed->slurp_secondary_relocs != nullptr &&
      !bed->slurp_secondary_relocs(zfile, asect, symbols, dynamic))
    return false;

  asect->relocation = relents;
  return true;
}

template <unsigned Bits> void write_relocs(zorv *zfile, asection *sec, void *data) {
  using C = reloc_class<Bits>;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  bool *failedp = static_cast<bool *>(data);

  if (*failedp) return;
  if ((sec->flags & SEC_RELOC) == 0 || sec->reloc_count == 0 || sec->orelocation == nullptr) return;

  elf_section_data *d = elf_section_data_of(sec);
  Elf_Internal_Shdr *rela_hdr = d != nullptr ? d->rela.hdr : nullptr;
  if (rela_hdr == nullptr && d != nullptr) rela_hdr = d->rel.hdr;
  if (rela_hdr == nullptr) {
    // The layout gives every section with relocations a relocation header.
    zorv_set_error(zorv_error_invalid_operation);
    *failedp = true;
    return;
  }

  uint64_t size;
  if (__builtin_mul_overflow(rela_hdr->sh_entsize, uint64_t(sec->reloc_count), &size)) {
    zorv_set_error(zorv_error_no_memory);
    *failedp = true;
    return;
  }
  rela_hdr->sh_size = size;
  rela_hdr->contents = static_cast<zorv_byte *>(zorv_alloc(zfile, size));
  if (rela_hdr->contents == nullptr) {
    *failedp = true;
    return;
  }

  bool use_rela;
  unsigned extsize;
  if (rela_hdr->sh_type == SHT_RELA) {
    use_rela = true;
    extsize = C::rela_size;
  } else if (rela_hdr->sh_type == SHT_REL) {
    use_rela = false;
    extsize = C::rel_size;
  } else {
    _zorv_abort("elfcode", 992, C::write_relocs_signature);
  }
  if (rela_hdr->sh_entsize != extsize) {
    // Entries of the wrong size would be written past the contents.
    _zorv_assert_fail("elfcode", 992);
    zorv_set_error(zorv_error_bad_value);
    *failedp = true;
    return;
  }

  // Relocations of an executable or shared object give absolute places.
  zorv_vma addr_offset = 0;
  if ((zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0) addr_offset = sec->vma;

  asymbol *last_sym = nullptr;
  int last_sym_idx = 0;
  zorv_byte *dst = rela_hdr->contents;
  for (uint32_t idx = 0; idx < sec->reloc_count; ++idx, dst += extsize) {
    arelent *ptr = sec->orelocation[idx];
    asymbol *sym = *ptr->sym_ptr_ptr;
    int n;
    if (sym == last_sym) {
      n = last_sym_idx;
    } else if (zorv_is_abs_section(sym->section) && sym->value == 0 &&
               (sym->flags & SYM_RELC) == 0) {
      n = 0;
    } else {
      last_sym = sym;
      n = _zorv_elf_symbol_index_of(zfile, ptr->sym_ptr_ptr);
      if (n < 0) {
        *failedp = true;
        return;
      }
      last_sym_idx = n;
    }

    zorv *owner = (*ptr->sym_ptr_ptr)->owner_file;
    if (owner != nullptr && owner->target != zfile->target &&
        !_zorv_elf_validate_reloc(zfile, ptr)) {
      *failedp = true;
      return;
    }
    if (ptr->howto == nullptr) {
      *failedp = true;
      return;
    }

    if (Bits == 32 && use_rela && ptr->howto->bitsize > 32 &&
        (int64_t(ptr->addend) < INT32_MIN || int64_t(ptr->addend) > INT32_MAX)) {
      _zorv_error_handler("%pB: %pA+%lx: relocation addend %lx too large", zfile, sec,
                          (unsigned long)ptr->address, (unsigned long)ptr->addend);
      zorv_set_error(zorv_error_bad_value);
      *failedp = true;
      // The entry is still written, with the addend cut to its field.
    }

    Elf_Internal_Rela src;
    src.r_offset = ptr->address + addr_offset;
    src.r_info = C::r_info(uint64_t(n), ptr->howto->type);
    src.r_addend = int64_t(ptr->addend);
    if (use_rela)
      bed->s->swap_reloca_out(zfile, &src, dst);
    else
      bed->s->swap_reloc_out(zfile, &src, dst);
  }

  if (d->has_secondary_relocs && bed->write_secondary_relocs != nullptr &&
      !bed->write_secondary_relocs(zfile, sec))
    *failedp = true;
}

} // namespace

// ---------------------------------------------------------------------------
// The instances

bool zorv_elf64_slurp_reloc_table_from_section(zorv *zfile, asection *sec,
                                               Elf_Internal_Shdr *rel_hdr, zorv_size_type count,
                                               arelent *relents, asymbol **symbols, bool dynamic) {
  return slurp_reloc_table_from_section<64>(zfile, sec, rel_hdr, count, relents, symbols, dynamic);
}
bool zorv_elf32_slurp_reloc_table_from_section(zorv *zfile, asection *sec,
                                               Elf_Internal_Shdr *rel_hdr, zorv_size_type count,
                                               arelent *relents, asymbol **symbols, bool dynamic) {
  return slurp_reloc_table_from_section<32>(zfile, sec, rel_hdr, count, relents, symbols, dynamic);
}
bool zorv_elf64_slurp_reloc_table(zorv *zfile, asection *sec, asymbol **symbols, bool dynamic) {
  return slurp_reloc_table<64>(zfile, sec, symbols, dynamic);
}
bool zorv_elf32_slurp_reloc_table(zorv *zfile, asection *sec, asymbol **symbols, bool dynamic) {
  return slurp_reloc_table<32>(zfile, sec, symbols, dynamic);
}
void zorv_elf64_write_relocs(zorv *zfile, asection *sec, void *failed) {
  write_relocs<64>(zfile, sec, failed);
}
void zorv_elf32_write_relocs(zorv *zfile, asection *sec, void *failed) {
  write_relocs<32>(zfile, sec, failed);
}

// ---------------------------------------------------------------------------
// Small relocation services

Elf_Internal_Shdr *_zorv_elf_single_reloc_header(asection *sec) {
  elf_section_data *d = elf_section_data_of(sec);
  if (d->rel.hdr != nullptr) {
    if (d->rela.hdr != nullptr) _zorv_assert_fail("elf", 3436);
    return d->rel.hdr;
  }
  return d->rela.hdr;
}

asection *_zorv_elf_plt_reloc_target_section(zorv *zfile, const char *name) {
  if (get_elf_backend_data(zfile)->want_got_plt && strcmp(name, ".plt") == 0) {
    // Relocations of the PLT patch its GOT.
    asection *sec = zorv_get_section_by_name(zfile, ".got.plt");
    if (sec != nullptr) return sec;
    name = ".got";
  }
  return zorv_get_section_by_name(zfile, name);
}
