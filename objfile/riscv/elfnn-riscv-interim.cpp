// Stand-ins for services of the ELF linker and of ELF core files that the
// RISC-V back end calls before the library has them.
//
// Each definition is weak (ZORV_INTERIM): when the real module arrives, its
// strong definition must replace the stand-in here, which is then deleted
// (in a static library a weak definition that is pulled in first would
// otherwise satisfy the reference). They follow the documented behaviour of
// the real routines closely enough for the back end's own paths: dynamic
// relocation sections, linker-made symbols, the IFUNC sections and their
// sizing, dynamic symbol recording (without .dynstr names), the copy
// adjuster, the core-note helpers and the .dynamic tag adders (without the
// text-relocation report).
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define ZORV_INTERIM __attribute__((weak))

namespace {

flagword plt_flags(const elf_backend_data *bed) {
  flagword flags = bed->dynamic_section_flags;
  if (bed->plt_not_loaded)
    flags &= ~(SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
  else
    flags |= SEC_ALLOC | SEC_LOAD | SEC_CODE;
  if (bed->plt_readonly) flags |= SEC_READONLY;
  return flags;
}

asection *make_section(zorv *dynobj, const char *name, flagword flags, unsigned int align) {
  asection *sec = zorv_make_section_anyway_with_flags(dynobj, name, flags);
  if (sec == nullptr || align > 62) return nullptr;
  sec->alignment_power = align;
  return sec;
}

} // namespace

ZORV_INTERIM asection *_zorv_elf_make_dynamic_reloc_section(asection *sec, zorv *dynobj,
                                                            unsigned int align, zorv *file,
                                                            bool is_rela) {
  elf_section_data *data = elf_section_data_of(sec);
  if (data != nullptr && data->sreloc != nullptr) return data->sreloc;
  if (sec->name == nullptr || dynobj == nullptr) return nullptr;
  std::string name = std::string(is_rela ? ".rela" : ".rel") + sec->name;
  auto *copy = static_cast<char *>(zorv_alloc(file, name.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name.c_str(), name.size() + 1);
  asection *sreloc = zorv_get_linker_section(dynobj, copy);
  if (sreloc == nullptr) {
    flagword flags = SEC_HAS_CONTENTS | SEC_READONLY | SEC_IN_MEMORY | SEC_LINKER_CREATED;
    if ((sec->flags & SEC_ALLOC) != 0) flags |= SEC_ALLOC | SEC_LOAD;
    sreloc = make_section(dynobj, copy, flags, align);
    if (sreloc == nullptr) return nullptr;
    if (elf_section_data *rdata = elf_section_data_of(sreloc))
      rdata->this_hdr.sh_type = is_rela ? SHT_RELA : SHT_REL;
  }
  if (data != nullptr) data->sreloc = sreloc;
  return sreloc;
}

ZORV_INTERIM bool _zorv_elf_symbol_refs_local_p(elf_link_hash_entry *h, zorv_link_info *info,
                                                bool local_protected) {
  if (h == nullptr) return true;
  unsigned vis = elf_entry_visibility(h);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN || h->forced_local) return true;
  bool common_def = h->root.type == zorv_link_hash_defined && !h->shared_definition;
  if (!h->regular_definition && !common_def) return false;
  if (h->dynsym_index == -1) return true;
  bool symbolic = info->bind_symbolic && !h->unique_global;
  if (info->output_type != zorv_link_output_shared || symbolic) return true;
  if (vis == STV_DEFAULT) return false;
  // Protected.
  if (!(is_elf_hash_table(info->hash) && info->indirect_extern_access <= 0)) return true;
  const elf_backend_data *bed = get_elf_backend_data(info->output_zorv);
  bool extern_protected_data = info->extern_protected_data > 0 ||
                               (info->extern_protected_data < 0 && bed->extern_protected_data);
  if (extern_protected_data) return local_protected;
  bool function =
      bed->is_function_type != nullptr ? bed->is_function_type(h->type) : h->type == STT_FUNC;
  return function ? local_protected : true;
}

ZORV_INTERIM bool zorv_elf_link_record_dynamic_symbol(zorv_link_info *info,
                                                      elf_link_hash_entry *h) {
  if (h->dynsym_index != -1) return true;
  unsigned vis = elf_entry_visibility(h);
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) && h->root.type != zorv_link_hash_undefined &&
      h->root.type != zorv_link_hash_undefweak) {
    h->forced_local = 1;
    return true;
  }
  elf_link_hash_table *table = elf_hash_table(info);
  h->dynsym_index = int64_t(table->dynsym_count++);
  return true;
}

ZORV_INTERIM elf_link_hash_entry *_zorv_elf_define_linker_symbol(zorv *file, zorv_link_info *info,
                                                                 asection *sec, const char *name) {
  elf_link_hash_table *table = elf_hash_table(info);
  elf_link_hash_entry *h = elf_link_hash_lookup(table, name, false, false, false);
  if (h != nullptr) h->root.type = zorv_link_hash_new;
  zorv_link_hash_entry *entry = h != nullptr ? &h->root : nullptr;
  if (!_zorv_generic_link_add_one_symbol(info, file, name, SYM_GLOBAL, sec, 0, nullptr, false,
                                         get_elf_backend_data(file)->collect, &entry))
    return nullptr;
  h = elf_entry(entry);
  if (h == nullptr) return nullptr;
  h->root.linker_defined = 1;
  h->regular_definition = 1;
  h->type = STT_OBJECT;
  h->non_elf = 0;
  if (elf_entry_visibility(h) != STV_INTERNAL) h->other = (h->other & ~0x3u) | STV_HIDDEN;
  const elf_backend_data *bed = get_elf_backend_data(file);
  if (bed->hide_symbol != nullptr)
    bed->hide_symbol(info, h, true);
  else
    _zorv_elf_link_hash_hide_symbol(info, h, true);
  return h;
}

ZORV_INTERIM bool _zorv_elf_create_target_dynamic_sections(zorv *dynobj, zorv_link_info *info) {
  elf_link_hash_table *table = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  flagword flags = bed->dynamic_section_flags;
  unsigned int file_align = bed->s->log_file_align;
  asection *s = make_section(dynobj, ".plt", plt_flags(bed), bed->plt_alignment);
  if (s == nullptr) return false;
  table->splt = s;
  if (bed->want_plt_sym) {
    table->hplt = _zorv_elf_define_linker_symbol(dynobj, info, s, "_PROCEDURE_LINKAGE_TABLE_");
    if (table->hplt == nullptr) return false;
  }
  s = make_section(dynobj, bed->rela_plts_and_copies_p ? ".rela.plt" : ".rel.plt",
                   flags | SEC_READONLY, file_align);
  if (s == nullptr) return false;
  table->srelplt = s;
  // The GOT sections come from the back end's own create hook.
  if (bed->want_dynbss) {
    s = make_section(dynobj, ".dynbss", SEC_ALLOC | SEC_LINKER_CREATED, 0);
    if (s == nullptr) return false;
    table->sdynbss = s;
    if (bed->want_dynrelro) {
      s = make_section(dynobj, ".data.rel.ro", flags, 0);
      if (s == nullptr) return false;
      table->sdynrelro = s;
    }
    if (info->output_type != zorv_link_output_shared) {
      s = make_section(dynobj, bed->rela_plts_and_copies_p ? ".rela.bss" : ".rel.bss",
                       flags | SEC_READONLY, file_align);
      if (s == nullptr) return false;
      table->srelbss = s;
      if (bed->want_dynrelro) {
        s = make_section(dynobj,
                         bed->rela_plts_and_copies_p ? ".rela.data.rel.ro" : ".rel.data.rel.ro",
                         flags | SEC_READONLY, file_align);
        if (s == nullptr) return false;
        table->sreldynrelro = s;
      }
    }
  }
  return true;
}

ZORV_INTERIM bool _zorv_elf_create_ifunc_sections(zorv *dynobj, zorv_link_info *info) {
  elf_link_hash_table *table = elf_hash_table(info);
  if (table->irelifunc != nullptr || table->iplt != nullptr) return true;
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  flagword flags = bed->dynamic_section_flags;
  unsigned int file_align = bed->s->log_file_align;
  bool rela = bed->rela_plts_and_copies_p;
  if (zorv_link_pic(info)) {
    asection *s =
        make_section(dynobj, rela ? ".rela.ifunc" : ".rel.ifunc", flags | SEC_READONLY, file_align);
    if (s == nullptr) return false;
    table->irelifunc = s;
    return true;
  }
  asection *s = make_section(dynobj, ".iplt", plt_flags(bed), bed->plt_alignment);
  if (s == nullptr) return false;
  table->iplt = s;
  s = make_section(dynobj, rela ? ".rela.iplt" : ".rel.iplt", flags | SEC_READONLY, file_align);
  if (s == nullptr) return false;
  table->irelplt = s;
  s = make_section(dynobj, bed->want_got_plt ? ".igot.plt" : ".igot", flags, file_align);
  if (s == nullptr) return false;
  table->igotplt = s;
  return true;
}

ZORV_INTERIM bool _zorv_elf_allocate_ifunc_dyn_relocs(zorv_link_info *info, elf_link_hash_entry *h,
                                                      elf_dyn_relocs **head,
                                                      unsigned int plt_entry_size,
                                                      unsigned int plt_header_size,
                                                      unsigned int got_entry_size, bool avoid_plt) {
  elf_link_hash_table *table = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(info->output_zorv);
  uint64_t rela_size = bed->s->sizeof_rela;
  bool pic = zorv_link_pic(info);
  bool use_plt = !avoid_plt || h->plt.refcount > 0;
  bool need_dynreloc = !use_plt || pic;
  bool keep = false;
  if (!need_dynreloc) {
    if (!h->regular_definition && (h->dynsym_index != -1 || info->export_dynamic) &&
        h->pointer_equality_needed) {
      info->callbacks->error_printf(
          "%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer equality in `%pB' can not be "
          "used when making an executable; recompile with -fPIE and relink with -pie\n",
          h->root.root.string, h->root.u.def.section->owner);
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
    if ((h->got.refcount <= 0 && h->plt.refcount <= 0) || !h->regular_reference) {
      h->got = table->init_got_offset;
      h->plt = table->init_plt_offset;
      *head = nullptr;
      return true;
    }
  }
  asection *plt, *gotplt, *relplt;
  if (table->splt != nullptr) {
    plt = table->splt;
    gotplt = table->sgotplt;
    relplt = table->srelplt;
    if (plt->size == 0 && use_plt) plt->size = plt_header_size;
  } else {
    plt = table->iplt;
    gotplt = table->igotplt;
    relplt = table->irelplt;
  }
  if (use_plt) {
    h->plt.offset = plt->size;
    plt->size += plt_entry_size;
    gotplt->size += got_entry_size;
    relplt->size += rela_size;
    relplt->reloc_count++;
  }
  if (!(need_dynreloc && h->non_got_reference)) {
    *head = nullptr;
  } else if (*head != nullptr) {
    uint64_t count = 0;
    for (elf_dyn_relocs *p = *head; p != nullptr; p = p->next)
      count += p->count;
    table->ifunc_resolvers = count != 0;
    asection *srel = pic                      ? table->irelifunc
                     : table->splt != nullptr ? table->srelgot
                                              : table->irelplt;
    srel->size += count * rela_size;
    srel->reloc_count += uint32_t(count);
  }
  auto give_got_slot = [&] {
    h->got.offset = table->sgot->size;
    table->sgot->size += got_entry_size;
    if (need_dynreloc) {
      asection *srel = table->splt != nullptr ? table->srelgot : table->irelplt;
      srel->size += rela_size;
      srel->reloc_count++;
    }
  };
  if (!use_plt) {
    h->plt = table->init_plt_offset;
    if (h->got.refcount > 0)
      give_got_slot();
    else
      h->got = table->init_got_offset;
  } else if (h->got.refcount > 0 && table->sgot != nullptr &&
             ((info->output_type == zorv_link_output_shared && h->dynsym_index != -1 &&
               !h->forced_local) ||
              ((info->output_type == zorv_link_output_executable ||
                info->output_type == zorv_link_output_relocatable) &&
               h->pointer_equality_needed))) {
    give_got_slot();
  } else {
    h->got = table->init_got_offset;
  }
  return true;
}

ZORV_INTERIM bool _zorv_elf_add_dynamic_entry(zorv_link_info *info, int64_t tag, uint64_t value) {
  elf_link_hash_table *table = elf_hash_table(info);
  asection *s = table->dynamic;
  if (s == nullptr || table->dynobj == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(table->dynobj);
  uint64_t entsize = bed->s->sizeof_dyn;
  auto *grown = static_cast<zorv_byte *>(zorv_realloc(s->contents, s->size + entsize));
  if (grown == nullptr) return false;
  s->contents = grown;
  Elf_Internal_Dyn dyn{};
  dyn.d_tag = tag;
  dyn.d_un.d_val = value;
  bed->s->swap_dyn_out(table->dynobj, &dyn, s->contents + s->size);
  s->size += entsize;
  return true;
}

ZORV_INTERIM bool _zorv_elf_add_dynamic_tags(zorv *output, zorv_link_info *info,
                                             bool need_dynamic_reloc) {
  // The standard tags in their order, without the text-relocation walk.
  elf_link_hash_table *table = elf_hash_table(info);
  if (!table->dynamic_sections_created) return true;
  const elf_backend_data *bed = get_elf_backend_data(output);
  auto add = [&](int64_t tag, uint64_t value) {
    return _zorv_elf_add_dynamic_entry(info, tag, value);
  };
  bool executable =
      info->output_type == zorv_link_output_executable || info->output_type == zorv_link_output_pie;
  if (executable && !add(21, 0)) return false; // DT_DEBUG
  if ((table->dt_pltgot_required || (table->splt != nullptr && table->splt->size != 0)) &&
      !add(3, 0)) // DT_PLTGOT
    return false;
  if (table->dt_jmprel_required || (table->srelplt != nullptr && table->srelplt->size != 0)) {
    // DT_PLTRELSZ, DT_PLTREL (DT_RELA or DT_REL), DT_JMPREL
    if (!add(2, 0) || !add(20, bed->rela_plts_and_copies_p ? 7 : 17) || !add(23, 0)) return false;
  }
  if (need_dynamic_reloc) {
    // DT_RELA, DT_RELASZ, DT_RELAENT
    if (!add(7, 0) || !add(8, 0) || !add(9, bed->s->sizeof_rela)) return false;
  }
  return true;
}

ZORV_INTERIM bool _zorv_elf_adjust_dynamic_copy(zorv_link_info *, elf_link_hash_entry *h,
                                                asection *dynbss) {
  asection *sec = h->root.u.def.section;
  unsigned int power = sec->alignment_power;
  zorv_vma value = h->root.u.def.value + sec->output_offset;
  while (power > 0 && (value & ((zorv_vma(1) << power) - 1)) != 0)
    power--;
  if (power > dynbss->alignment_power) {
    if (power > 62) return false;
    dynbss->alignment_power = power;
  }
  zorv_vma align = zorv_vma(1) << power;
  zorv_vma size = dynbss->size + align - 1 < dynbss->size
                      ? ~zorv_vma(0)
                      : (dynbss->size + align - 1) & ~(align - 1);
  h->root.u.def.section = dynbss;
  h->root.u.def.value = size;
  dynbss->size = size + h->size;
  return true;
}

ZORV_INTERIM asection *_zorv_elf_find_readonly_dynreloc(elf_link_hash_entry *h) {
  for (elf_dyn_relocs *p = h->dyn_relocs; p != nullptr; p = p->next) {
    asection *s = p->sec->output_section;
    if (s != nullptr && (s->flags & SEC_READONLY) != 0) return p->sec;
  }
  return nullptr;
}

ZORV_INTERIM bool _zorv_elfcore_make_pseudo_section(zorv *zfile, const char *name, size_t size,
                                                    file_ptr filepos) {
  elf_core_data *core = elf_tdata(zfile)->core;
  int thread = core == nullptr ? 0 : core->lwpid != 0 ? core->lwpid : core->pid;
  char buf[100];
  std::snprintf(buf, sizeof buf, "%s/%d", name, thread);
  size_t len = std::strlen(buf) + 1;
  auto *threaded = static_cast<char *>(zorv_alloc(zfile, len));
  if (threaded == nullptr) return false;
  std::memcpy(threaded, buf, len);
  asection *sect = zorv_make_section_anyway_with_flags(zfile, threaded, SEC_HAS_CONTENTS);
  if (sect == nullptr) return false;
  sect->size = size;
  sect->filepos = filepos;
  sect->alignment_power = 2;
  if (zorv_get_section_by_name(zfile, name) != nullptr) return true;
  asection *plain = zorv_make_section_anyway_with_flags(zfile, name, sect->flags);
  if (plain == nullptr) return false;
  plain->size = sect->size;
  plain->filepos = sect->filepos;
  plain->alignment_power = sect->alignment_power;
  return true;
}

ZORV_INTERIM char *_zorv_elfcore_strndup(zorv *zfile, const char *start, size_t max) {
  size_t len = 0;
  while (len < max && start[len] != '\0')
    len++;
  auto *dup = static_cast<char *>(zorv_alloc(zfile, len + 1));
  if (dup == nullptr) return nullptr;
  std::memcpy(dup, start, len);
  dup[len] = '\0';
  return dup;
}

ZORV_INTERIM char *zorv_elfcore_append_note(zorv *zfile, char *buf, int *bufsiz, const char *name,
                                            int type, const void *input, int size) {
  size_t namesz = name == nullptr ? 0 : std::strlen(name) + 1;
  size_t padded_name = (namesz + 3) & ~size_t(3);
  size_t padded_desc = (size_t(size) + 3) & ~size_t(3);
  size_t newspace = 12 + padded_name + padded_desc;
  auto *grown = static_cast<char *>(std::realloc(buf, size_t(*bufsiz) + newspace));
  if (grown == nullptr) return nullptr;
  char *dest = grown + *bufsiz;
  *bufsiz += int(newspace);
  zorv_put_32(zfile, namesz, dest);
  zorv_put_32(zfile, uint64_t(size), dest + 4);
  zorv_put_32(zfile, uint64_t(type), dest + 8);
  dest += 12;
  if (name != nullptr) {
    std::memcpy(dest, name, namesz);
    std::memset(dest + namesz, 0, padded_name - namesz);
    dest += padded_name;
  }
  std::memcpy(dest, input, size_t(size));
  std::memset(dest + size, 0, padded_desc - size_t(size));
  return grown;
}
