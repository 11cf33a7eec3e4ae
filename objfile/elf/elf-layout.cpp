// Laying out an ELF output file: section headers, their numbering and links,
// and the file positions of a file without program headers.
//
// The layout runs once per output, before the first byte of contents is
// written (the final link calls it with the link information; the first
// set_section_contents and the writer call it without). Numbering puts
// section groups first, so that a group's member list can name sections by
// index; each section is followed by its REL and RELA sections; the tables
// the writer builds (.symtab, .symtab_shndx, .strtab, .shstrtab) come last.
// Sections whose size is not known until the end keep offset -1 here: the
// writer places them after everything else.
#include "objfile/elf/elf-layout.h"

#include "objfile/core/libzorv.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elf-write.h"
#include "objfile/elflink/elflink-discard.h"

#include <cstring>
#include <string>

namespace {

bool starts_with(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The lowest set bit of a value (0 for 0).
uint64_t lowest_bit(uint64_t v) {
  return v & (~v + 1);
}

const elf_class_info *class_of(const zorv *zfile) {
  return get_elf_backend_data(zfile)->s;
}

// A section that the link dropped: its output section is the absolute
// section, and it is not a merged or just-symbols section (those keep their
// data elsewhere).
bool is_discarded(const asection *sec) {
  return !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

// The index of the section named `name`, or `fallback` when there is none.
uint32_t index_of_named(zorv *zfile, const char *name, uint32_t fallback) {
  asection *s = zorv_get_section_by_name(zfile, name);
  if (s == nullptr || elf_section_data_of(s) == nullptr) return fallback;
  return elf_section_data_of(s)->this_idx;
}

// Unlinks a section from the file's list (not from its name table).
void unlink_section(zorv *zfile, asection *sec) {
  if (sec->prev != nullptr)
    sec->prev->next = sec->next;
  else
    zfile->sections = sec->next;
  if (sec->next != nullptr)
    sec->next->prev = sec->prev;
  else
    zfile->section_last = sec->prev;
  sec->next = sec->prev = nullptr;
  zfile->section_count--;
}

// The size a thread-local section without contents of its own covers: the
// end of its last link order.
zorv_size_type tbss_extent(const asection *sec) {
  const zorv_link_order *o = sec->map_tail.link_order;
  if (o == nullptr) return 0;
  return o->offset + o->size;
}

// The header of the output section that `hdr` (of a SHF_LINK_ORDER section)
// is linked to; 0 when there is none. False on a link to a section the link
// or the copy removed.
bool set_link_order_link(zorv *zfile, zorv_link_info *info, asection *sec, Elf_Internal_Shdr *hdr) {
  asection *s = elf_section_data_of(sec)->linked_to;
  if (s == nullptr) return true;
  if (s->output_section == nullptr) {
    _zorv_error_handler("%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'",
                        zfile, sec, s, s->owner);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (is_discarded(s)) {
    _zorv_error_handler("%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'",
                        zfile, sec, s, s->owner);
    // A kept copy of the same size stands in for the discarded one.
    asection *kept = _zorv_elf_check_kept_section(s, info);
    if (kept == nullptr || kept->output_section == nullptr) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    s = kept;
  }
  asection *out = s->output_section;
  if (zorv_is_const_section(out) || elf_section_data_of(out) == nullptr) return true;
  hdr->sh_link = elf_section_data_of(out)->this_idx;
  return true;
}

// sh_link and sh_info of one section's own header, from the sections its
// type refers to.
bool set_header_links(zorv *zfile, zorv_link_info *info, asection *sec, uint32_t symtab_index) {
  elf_section_data *d = elf_section_data_of(sec);
  Elf_Internal_Shdr *hdr = &d->this_hdr;
  if ((hdr->sh_flags & SHF_LINK_ORDER) != 0 && !set_link_order_link(zfile, info, sec, hdr))
    return false;

  const elf_backend_data *bed = get_elf_backend_data(zfile);
  switch (hdr->sh_type) {
  case SHT_REL:
  case SHT_RELA: {
    if (hdr->sh_link == 0) {
      // Dynamic relocations use .dynsym; others the full symbol table.
      if ((sec->flags & SEC_ALLOC) != 0)
        hdr->sh_link = index_of_named(zfile, ".dynsym", hdr->sh_link);
      else
        hdr->sh_link = symtab_index;
    }
    const char *name = sec->name;
    if (starts_with(name, ".rel")) {
      const char *target = nullptr;
      if (hdr->sh_type == SHT_RELA) {
        if (name[4] == 'a') target = name + 5;
      } else {
        target = name + 4;
      }
      if (target != nullptr && bed->reloc_target_section != nullptr) {
        asection *s = bed->reloc_target_section(zfile, target);
        if (s != nullptr && elf_section_data_of(s) != nullptr) {
          hdr->sh_info = elf_section_data_of(s)->this_idx;
          hdr->sh_flags |= SHF_INFO_LINK;
        }
      }
    }
    break;
  }
  case SHT_STRTAB: {
    // The strings of a stabs section: ".stab.excl" has ".stab.exclstr".
    size_t len = std::strlen(sec->name);
    if (starts_with(sec->name, ".stab") && std::strcmp(sec->name + len - 3, "str") == 0) {
      std::string stab(sec->name, len - 3);
      asection *s = zorv_get_section_by_name(zfile, stab.c_str());
      if (s != nullptr && elf_section_data_of(s) != nullptr) {
        elf_section_data_of(s)->this_hdr.sh_entsize = 12;
        elf_section_data_of(s)->this_hdr.sh_link = d->this_idx;
      }
    }
    break;
  }
  case SHT_HASH:
  case SHT_GNU_HASH:
  case SHT_GNU_versym:
    hdr->sh_link = index_of_named(zfile, ".dynsym", hdr->sh_link);
    break;
  case SHT_DYNAMIC:
  case SHT_DYNSYM:
  case SHT_GNU_verdef:
  case SHT_GNU_verneed:
    hdr->sh_link = index_of_named(zfile, ".dynstr", hdr->sh_link);
    break;
  case SHT_GNU_LIBLIST:
    hdr->sh_link = index_of_named(zfile, (sec->flags & SEC_ALLOC) != 0 ? ".dynstr" : ".gnu.libstr",
                                  hdr->sh_link);
    break;
  case SHT_GROUP:
    hdr->sh_link = symtab_index;
    break;
  default:
    break;
  }
  return true;
}

} // namespace

bool _zorv_elf_is_ctf_section_name(const char *name) {
  return std::strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
}

void _zorv_elf_init_strtab_header(zorv *zfile, Elf_Internal_Shdr *hdr) {
  hdr->sh_type = SHT_STRTAB;
  hdr->sh_flags = get_elf_backend_data(zfile)->strtab_flags;
  hdr->sh_addr = 0;
  hdr->sh_entsize = 0;
  hdr->sh_link = 0;
  hdr->sh_info = 0;
  hdr->sh_addralign = 1;
}

bool _zorv_elf_is_deferred_header(zorv *zfile, const Elf_Internal_Shdr *hdr) {
  elf_object_data *t = elf_tdata(zfile);
  if (hdr == &t->symtab_hdr || hdr == &t->strtab_hdr || hdr == &t->shstrtab_hdr) return true;
  if (t->symtab_shndx_list != nullptr && hdr == &t->symtab_shndx_list->hdr) return true;
  asection *sec = hdr->owner_section;
  if (sec == nullptr) return hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA;
  if (!zfile->link_output) return false;
  return hdr->sh_name == elf_deferred_name || _zorv_elf_is_ctf_section_name(sec->name);
}

// ---------------------------------------------------------------------------
// Headers of the output sections

bool _zorv_elf_init_reloc_header(zorv *zfile, elf_section_reloc_data *rd, const char *section_name,
                                 bool use_rela, bool defer_name) {
  if (rd->hdr != nullptr) ZORV_FAIL(); // made twice: a caller's bug
  auto *hdr = static_cast<Elf_Internal_Shdr *>(zorv_zalloc(zfile, sizeof(Elf_Internal_Shdr)));
  if (hdr == nullptr) return false;
  rd->hdr = hdr;

  if (defer_name) {
    hdr->sh_name = elf_deferred_name;
  } else {
    std::string name = std::string(use_rela ? ".rela" : ".rel") + section_name;
    size_t idx = _zorv_elf_strtab_add(elf_tdata(zfile)->output_part->shstrtab, name.c_str(), true);
    if (idx == elf_strtab_no_index) return false;
    hdr->sh_name = uint32_t(idx);
  }
  const elf_class_info *s = class_of(zfile);
  hdr->sh_type = use_rela ? SHT_RELA : SHT_REL;
  hdr->sh_entsize = use_rela ? s->sizeof_rela : s->sizeof_rel;
  hdr->sh_addralign = uint64_t(1) << s->log_file_align;
  return true;
}

void _zorv_elf_init_output_section_header(zorv *zfile, asection *sec, void *argp) {
  auto *arg = static_cast<elf_output_header_args *>(argp);
  if (arg->failed) return;
  zorv_link_info *info = arg->info;
  elf_section_data *d = elf_section_data_of(sec);
  Elf_Internal_Shdr *hdr = &d->this_hdr;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  elf_output_data *out = elf_tdata(zfile)->output_part;

  // 1. The name; a debug section of a compressing link is named only when
  // the writer knows whether it shrank.
  const char *name = sec->name;
  bool defer_name = info != nullptr && (zfile->flags & FILE_COMPRESS) != 0 &&
                    (sec->flags & SEC_DEBUGGING) != 0 && std::strlen(name) >= 7 && name[1] == 'd' &&
                    name[6] == '_';
  if (defer_name) {
    hdr->sh_name = elf_deferred_name;
  } else {
    size_t idx = _zorv_elf_strtab_add(out->shstrtab, name, false);
    if (idx == elf_strtab_no_index) {
      arg->failed = true;
      return;
    }
    hdr->sh_name = uint32_t(idx);
  }

  // 2. Address, size; sh_info and sh_entsize keep what earlier steps set.
  unsigned opb = zorv_octets_per_byte(zfile, sec);
  if ((sec->flags & SEC_ALLOC) != 0 || sec->user_set_vma)
    hdr->sh_addr = sec->vma * opb;
  else
    hdr->sh_addr = 0;
  hdr->sh_offset = 0;
  hdr->sh_size = sec->size;
  hdr->sh_link = 0;

  // 3. Alignment: an address less aligned than the section lowers it.
  if (sec->alignment_power >= 63) {
    _zorv_error_handler("%pB: error: alignment power %d of section `%pA' is too big", zfile,
                        int(sec->alignment_power), sec);
    arg->failed = true;
    return;
  }
  hdr->sh_addralign = lowest_bit((uint64_t(1) << sec->alignment_power) | hdr->sh_addr);
  hdr->owner_section = sec;
  hdr->contents = nullptr;

  // 4. The type.
  uint32_t wanted;
  if ((sec->flags & SEC_GROUP) != 0)
    wanted = SHT_GROUP;
  else if ((sec->flags & (SEC_ALLOC | SEC_IS_COMMON)) == 0 ||
           (sec->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) != 0)
    wanted = SHT_PROGBITS;
  else
    wanted = SHT_NOBITS;
  if (hdr->sh_type == 0) hdr->sh_type = wanted;

  bool nobits_to_progbits = hdr->sh_type == SHT_NOBITS && wanted == SHT_PROGBITS;
  if (nobits_to_progbits) {
    // Data placed in a section meant to be empty: it must be in the file,
    // or it would be lost. Only a loaded section is worth a warning.
    if ((sec->flags & SEC_ALLOC) != 0)
      _zorv_error_handler("warning: section `%pA' type changed to PROGBITS", sec);
    hdr->sh_type = SHT_PROGBITS;
  } else {
    // 5. The entry size the type implies.
    const elf_class_info *s = bed->s;
    elf_object_data *t = elf_tdata(zfile);
    switch (hdr->sh_type) {
    case SHT_RELA:
      if (bed->may_use_rela_p) hdr->sh_entsize = s->sizeof_rela;
      break;
    case SHT_REL:
      if (bed->may_use_rel_p) hdr->sh_entsize = s->sizeof_rel;
      break;
    case SHT_HASH:
      hdr->sh_entsize = s->sizeof_hash_entry;
      break;
    case SHT_DYNAMIC:
      hdr->sh_entsize = s->sizeof_dyn;
      break;
    case SHT_DYNSYM:
      hdr->sh_entsize = s->sizeof_sym;
      break;
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
      hdr->sh_entsize = s->arch_size / 8;
      break;
    case SHT_GROUP:
      hdr->sh_entsize = 4;
      break;
    case SHT_GNU_HASH:
      hdr->sh_entsize = s->arch_size == 64 ? 0 : 4;
      break;
    case SHT_GNU_versym:
      hdr->sh_entsize = 2;
      break;
    case SHT_GNU_verdef:
      hdr->sh_entsize = 0;
      if (hdr->sh_info == 0)
        hdr->sh_info = t->verdef_count;
      else
        ZORV_ASSERT(hdr->sh_info == t->verdef_count);
      break;
    case SHT_GNU_verneed:
      hdr->sh_entsize = 0;
      if (hdr->sh_info == 0)
        hdr->sh_info = t->verref_count;
      else
        ZORV_ASSERT(hdr->sh_info == t->verref_count);
      break;
    default:
      break;
    }
  }

  // 6. Flags.
  if ((sec->flags & SEC_ALLOC) != 0) hdr->sh_flags |= SHF_ALLOC;
  if ((sec->flags & SEC_READONLY) == 0) hdr->sh_flags |= SHF_WRITE;
  if ((sec->flags & SEC_CODE) != 0) hdr->sh_flags |= SHF_EXECINSTR;
  if ((sec->flags & SEC_MERGE) != 0) {
    hdr->sh_flags |= SHF_MERGE;
    hdr->sh_entsize = sec->entsize;
  }
  if ((sec->flags & SEC_STRINGS) != 0) {
    hdr->sh_flags |= SHF_STRINGS;
    hdr->sh_entsize = sec->entsize;
  }
  if ((sec->flags & SEC_GROUP) == 0 && d->group_name.name != nullptr) hdr->sh_flags |= SHF_GROUP;
  if ((sec->flags & SEC_THREAD_LOCAL) != 0) {
    hdr->sh_flags |= SHF_TLS;
    if (sec->size == 0 && (sec->flags & SEC_HAS_CONTENTS) == 0) {
      // .tbss: its size is what its pieces cover.
      hdr->sh_size = tbss_extent(sec);
      if (hdr->sh_size != 0) hdr->sh_type = SHT_NOBITS;
    }
  }
  if ((sec->flags & (SEC_GROUP | SEC_EXCLUDE)) == SEC_EXCLUDE) hdr->sh_flags |= SHF_EXCLUDE;

  // 7. Relocation sections. A relocatable link may need both kinds.
  if ((sec->flags & SEC_RELOC) != 0) {
    if (info != nullptr && d->rel.count + d->rela.count > 0 &&
        (zorv_link_relocatable(info) || info->emitrelocations)) {
      if (d->rel.count != 0 && d->rel.hdr == nullptr &&
          !_zorv_elf_init_reloc_header(zfile, &d->rel, name, false, defer_name)) {
        arg->failed = true;
        return;
      }
      if (d->rela.count != 0 && d->rela.hdr == nullptr &&
          !_zorv_elf_init_reloc_header(zfile, &d->rela, name, true, defer_name)) {
        arg->failed = true;
        return;
      }
    } else {
      elf_section_reloc_data *rd = sec->use_rela ? &d->rela : &d->rel;
      if (rd->hdr == nullptr &&
          !_zorv_elf_init_reloc_header(zfile, rd, name, sec->use_rela, defer_name)) {
        arg->failed = true;
        return;
      }
    }
  }

  // 8. The back end's word; it may not turn a non-empty NOBITS section into
  // one with file contents.
  bool was_nobits = hdr->sh_type == SHT_NOBITS;
  if (bed->fake_section_hook != nullptr && !bed->fake_section_hook(zfile, hdr, sec)) {
    arg->failed = true;
    return;
  }
  if (was_nobits && sec->size != 0) hdr->sh_type = SHT_NOBITS;
}

// ---------------------------------------------------------------------------
// Numbering

bool _zorv_elf_number_output_sections(zorv *zfile, zorv_link_info *info) {
  elf_object_data *t = elf_tdata(zfile);
  elf_output_data *out = t->output_part;
  elf_strtab_builder *shstrtab = out->shstrtab;
  uint32_t number = 1;

  _zorv_elf_strtab_clear_refs(shstrtab);

  // Groups first, so that member lists can name sections by index; the
  // linker's own group sections have no place in the output.
  if (info == nullptr || !info->resolve_section_groups) {
    uint64_t reloc_count = 0;
    for (asection *sec = zfile->sections, *next; sec != nullptr; sec = next) {
      next = sec->next;
      elf_section_data *d = elf_section_data_of(sec);
      if (d->this_hdr.sh_type == SHT_GROUP) {
        if ((sec->flags & SEC_LINKER_CREATED) != 0)
          unlink_section(zfile, sec);
        else
          d->this_idx = number++;
      }
      reloc_count += sec->reloc_count;
    }
    if (reloc_count != 0)
      zfile->flags |= FILE_HAS_RELOCS;
    else
      zfile->flags &= ~flagword(FILE_HAS_RELOCS);
  }

  // Each section, then its REL and RELA sections. Numbers are counted in 64
  // bits so that the limit below is seen before anything wraps.
  uint64_t next_number = number;
  auto take = [&](uint32_t sh_name) -> uint32_t {
    if (sh_name != elf_deferred_name) _zorv_elf_strtab_addref(shstrtab, sh_name);
    return uint32_t(next_number++);
  };
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *d = elf_section_data_of(sec);
    if (d->this_hdr.sh_type != SHT_GROUP)
      d->this_idx = take(d->this_hdr.sh_name);
    else if (d->this_hdr.sh_name != elf_deferred_name)
      _zorv_elf_strtab_addref(shstrtab, d->this_hdr.sh_name);
    d->rel.idx = d->rel.hdr != nullptr ? int32_t(take(d->rel.hdr->sh_name)) : 0;
    d->rela.idx = d->rela.hdr != nullptr ? int32_t(take(d->rela.hdr->sh_name)) : 0;
    if (next_number >= SHN_LORESERVE) break;
  }

  bool need_symtab =
      zfile->symcount > 0 ||
      (info == nullptr &&
       (zfile->flags & (FILE_EXEC | FILE_DYNAMIC | FILE_HAS_RELOCS)) == FILE_HAS_RELOCS);
  t->symtab_section = 0;
  out->strtab_section = 0;
  if (need_symtab && next_number < SHN_LORESERVE) {
    t->symtab_section = take(t->symtab_hdr.sh_name);
    if (next_number >= 0xfeff) {
      // Section indices no longer fit the symbols' 16-bit field.
      if (t->symtab_shndx_list != nullptr) ZORV_FAIL();
      auto *entry =
          static_cast<elf_shndx_list_entry *>(zorv_zalloc(zfile, sizeof(elf_shndx_list_entry)));
      if (entry == nullptr) return false;
      t->symtab_shndx_list = entry;
      entry->ndx = uint32_t(next_number++);
      size_t idx = _zorv_elf_strtab_add(shstrtab, ".symtab_shndx", false);
      if (idx == elf_strtab_no_index) return false;
      entry->hdr.sh_name = uint32_t(idx);
    }
    out->strtab_section = take(t->strtab_hdr.sh_name);
  }
  out->shstrtab_section = take(t->shstrtab_hdr.sh_name);

  if (next_number >= SHN_LORESERVE) {
    _zorv_error_handler("%pB: too many sections: %u", zfile,
                        unsigned(next_number > 0xffffffff ? 0xffffffff : next_number));
    return false;
  }
  uint32_t count = uint32_t(next_number);
  t->num_sections = count;
  t->elf_header.e_shnum = count;
  t->elf_header.e_shstrndx = out->shstrtab_section;

  // The header array; entry 0 is a zeroed header.
  auto **headers =
      static_cast<Elf_Internal_Shdr **>(zorv_zalloc(zfile, sizeof(Elf_Internal_Shdr *) * count));
  if (headers == nullptr) return false;
  auto *null_header =
      static_cast<Elf_Internal_Shdr *>(zorv_zalloc(zfile, sizeof(Elf_Internal_Shdr)));
  if (null_header == nullptr) {
    zorv_release(zfile, headers);
    return false;
  }
  headers[0] = null_header;
  t->section_headers = headers;
  headers[out->shstrtab_section] = &t->shstrtab_hdr;
  if (t->symtab_section != 0) {
    headers[t->symtab_section] = &t->symtab_hdr;
    if (elf_shndx_list_entry *entry = t->symtab_shndx_list; entry != nullptr) {
      headers[entry->ndx] = &entry->hdr;
      entry->hdr.sh_link = t->symtab_section;
    }
    headers[out->strtab_section] = &t->strtab_hdr;
    t->symtab_hdr.sh_link = out->strtab_section;
  }

  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *d = elf_section_data_of(sec);
    if (d->this_idx != 0) headers[d->this_idx] = &d->this_hdr;
    for (elf_section_reloc_data *rd : {&d->rel, &d->rela}) {
      if (rd->hdr == nullptr) continue;
      headers[rd->idx] = rd->hdr;
      rd->hdr->sh_link = t->symtab_section;
      rd->hdr->sh_info = d->this_idx;
      rd->hdr->sh_flags |= SHF_INFO_LINK;
    }
  }
  // A slot no header claimed (a group section of a link that resolves
  // groups) gets an empty header of its own rather than none.
  for (uint32_t i = 1; i < count; ++i) {
    if (headers[i] != nullptr) continue;
    headers[i] = static_cast<Elf_Internal_Shdr *>(zorv_zalloc(zfile, sizeof(Elf_Internal_Shdr)));
    if (headers[i] == nullptr) return false;
  }

  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next)
    if (!set_header_links(zfile, info, sec, t->symtab_section)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// File positions without program headers

void _zorv_elf_place_relocatable_sections(zorv *zfile) {
  elf_object_data *t = elf_tdata(zfile);
  const elf_class_info *s = class_of(zfile);
  file_ptr off = t->elf_header.e_ehsize;
  for (uint32_t i = 1; i < t->num_sections; ++i) {
    Elf_Internal_Shdr *hdr = t->section_headers[i];
    if (_zorv_elf_is_deferred_header(zfile, hdr))
      hdr->sh_offset = elf_deferred_offset;
    else
      off = _zorv_elf_place_section_in_file(hdr, off, false, s->log_file_align);
  }
  t->output_part->next_file_pos = off;
  t->output_part->program_header_size = 0;
}

// ---------------------------------------------------------------------------
// The layout

bool _zorv_elf_compute_file_layout(zorv *zfile, zorv_link_info *info) {
  if (zfile->output_begun) return true;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  elf_object_data *t = elf_tdata(zfile);
  elf_output_data *out = t->output_part;
  if (out == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  // A layout that failed half way left headers and names behind that a
  // second run would mix up with new ones: the output stays unusable.
  if (out->shstrtab != nullptr) {
    if (zorv_get_error() == zorv_error_none) zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  if (bed->begin_write_hook != nullptr) bed->begin_write_hook(zfile, info);
  auto init_file_header =
      bed->init_file_header != nullptr ? bed->init_file_header : _zorv_elf_default_init_file_header;
  if (!init_file_header(zfile, info)) return false;

  elf_output_header_args args{info, false};
  zorv_map_over_sections(zfile, _zorv_elf_init_output_section_header, &args);
  if (args.failed) return false;

  if (!_zorv_elf_number_output_sections(zfile, info)) return false;

  // A file written without a link gets its symbol table now, so that its
  // group sections can name their signature symbols.
  elf_strtab_builder *strtab = nullptr;
  bool need_symtab =
      info == nullptr &&
      (zfile->symcount > 0 ||
       (zfile->flags & (FILE_EXEC | FILE_DYNAMIC | FILE_HAS_RELOCS)) == FILE_HAS_RELOCS);
  if (need_symtab) {
    bool relocatable = (zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) == 0;
    if (!_zorv_elf_write_symbol_table(zfile, &strtab, relocatable, info)) return false;
  }
  if (info == nullptr) {
    bool failed = false;
    zorv_map_over_sections(zfile, zorv_elf_set_group_contents, &failed);
    if (failed) {
      if (strtab != nullptr) _zorv_elf_strtab_free(strtab);
      // A group whose signature has no symbol fails without a reason of its own.
      if (zorv_get_error() == zorv_error_none) zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
  }
  // Everything from here on gives up the string table on failure.
  auto fail = [&]() {
    if (strtab != nullptr) _zorv_elf_strtab_free(strtab);
    return false;
  };

  Elf_Internal_Shdr *shstrtab_hdr = &t->shstrtab_hdr;
  _zorv_elf_init_strtab_header(zfile, shstrtab_hdr);

  bool loadable = (zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0 || zfile->format == zorv_core;
  if (!loadable) {
    _zorv_elf_place_relocatable_sections(zfile);
  } else if (!assign_file_positions_for_load_sections(zfile, info) ||
             !assign_file_positions_for_non_load_sections(zfile, info)) {
    return fail();
  }

  auto modify_headers =
      bed->modify_headers != nullptr ? bed->modify_headers : _zorv_elf_default_modify_headers;
  if (!modify_headers(zfile, info)) return fail();

  Elf_Internal_Ehdr *ehdr = &t->elf_header;
  if (ehdr->e_phnum != 0) {
    if (info != nullptr && !_zorv_elf_check_segment_permissions(zfile, info)) return fail();
    if (zorv_seek(zfile, file_ptr(ehdr->e_phoff), SEEK_SET) != 0 ||
        bed->s->write_out_phdrs(zfile, t->program_headers, ehdr->e_phnum) != 0)
      return fail();
  }

  if (strtab != nullptr) {
    file_ptr off = out->next_file_pos;
    off = _zorv_elf_place_section_in_file(&t->symtab_hdr, off, true, 0);
    if (elf_shndx_list_entry *entry = t->symtab_shndx_list;
        entry != nullptr && entry->hdr.sh_size != 0)
      off = _zorv_elf_place_section_in_file(&entry->hdr, off, true, 0);
    off = _zorv_elf_place_section_in_file(&t->strtab_hdr, off, true, 0);
    out->next_file_pos = off;
    if (zorv_seek(zfile, t->strtab_hdr.sh_offset, SEEK_SET) != 0 ||
        !_zorv_elf_strtab_emit(zfile, strtab))
      return fail();
    _zorv_elf_strtab_free(strtab);
  }

  zfile->output_begun = 1;
  return true;
}
