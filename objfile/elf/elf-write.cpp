// Writing an ELF output when it is closed: the default file-header hooks,
// the symbol table of a file written without a link, the placement of the
// sections whose size was only known at the end (compressed debug sections
// above all), the section names, and the last writes in their fixed order.
//
// A symbol table lists every local symbol before any global one: the loader
// and other tools rely on sh_info naming the first global, so they can skip
// the locals. Relocations of a relocatable file refer to sections through
// section symbols, so each output section that needs one gets a symbol even
// when none was handed in.
#include "objfile/elf/elf-write.h"

#include "objfile/core/libzorv.h"
#include "objfile/elf/elf-copy.h"
#include "objfile/elf/elf-layout.h"
#include "objfile/elf/elf-strtab.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const elf_class_info *class_of(const zorv *zfile) {
  return get_elf_backend_data(zfile)->s;
}

// A symbol read from an ELF file carries the record it was read from.
elf_symbol *elf_symbol_of(const asymbol *sym) {
  zorv *owner = sym->owner_file;
  if (owner == nullptr || owner->target == nullptr ||
      owner->target->flavour != zorv_target_elf_flavour || owner->tdata == nullptr)
    return nullptr;
  return reinterpret_cast<elf_symbol *>(const_cast<asymbol *>(sym));
}

bool is_common(const asection *sec) {
  return sec != nullptr && (sec->flags & SEC_IS_COMMON) != 0;
}

// A section the link dropped (see the layout for the same rule).
bool is_discarded(const asection *sec) {
  return !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

// Symbols that do not go into the table: those without a section, section
// symbols nothing uses (or a second one of a section, which comes from an
// input section not at the start of its output section), and symbols of
// discarded sections.
bool left_out(const asymbol *sym) {
  if (sym->section == nullptr) return true;
  if ((sym->flags & SYM_SECTION) != 0) {
    if ((sym->flags & SYM_SECTION_USED) == 0) return true;
    if (sym->section->output_offset != 0) return true;
  }
  return is_discarded(sym->section);
}

bool is_global(zorv *zfile, asymbol *sym) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->symbol_is_global != nullptr) return bed->symbol_is_global(zfile, sym);
  return (sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_UNIQUE)) != 0 ||
         zorv_is_und_section(sym->section) || is_common(sym->section);
}

// The index a section has in this output. A section of another file has
// an index in that file's numbering, not in this one's.
uint32_t output_section_index(zorv *zfile, asection *sec) {
  if (zorv_is_abs_section(sec)) return SHN_ABS;
  if (zorv_is_und_section(sec)) return SHN_UNDEF;
  if (sec->owner == zfile)
    if (elf_section_data *d = elf_section_data_of(sec); d != nullptr && d->this_idx != 0)
      return d->this_idx;
  uint32_t index = is_common(sec) ? SHN_COMMON : SHN_NOT_REPRESENTABLE;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->section_index_hook != nullptr) {
    unsigned int answer = index;
    if (bed->section_index_hook(zfile, sec, &answer)) return answer;
  }
  if (index == SHN_NOT_REPRESENTABLE) zorv_set_error(zorv_error_nonrepresentable_section);
  return index;
}

// The reserved index of a symbol of the absolute section that stands for a
// table the copy did not carry as a section.
uint32_t marker_to_index(zorv *zfile, elf_symbol *esym) {
  elf_object_data *t = elf_tdata(zfile);
  uint32_t shndx = esym->internal_elf_sym.st_shndx;
  switch (shndx) {
  case elf_marker_symtab:
    return t->symtab_section;
  case elf_marker_dynsym:
    return t->dynsymtab_section;
  case elf_marker_strtab:
    return t->output_part->strtab_section;
  case elf_marker_shstrtab:
    return t->output_part->shstrtab_section;
  case elf_marker_symtab_shndx:
    return t->symtab_shndx_list != nullptr ? t->symtab_shndx_list->ndx : shndx;
  case SHN_ABS:
  case SHN_COMMON:
    return SHN_ABS;
  default:
    break;
  }
  // The processor (0xff00..0xff1f) and OS (0xff20..0xff3f) ranges.
  if (shndx >= SHN_LORESERVE && shndx <= 0xffffff3f) {
    const elf_backend_data *bed = get_elf_backend_data(zfile);
    if (bed->symbol_section_index_hook != nullptr)
      return bed->symbol_section_index_hook(zfile, esym);
    return shndx;
  }
  if (shndx > 0xffffff3f)
    _zorv_error_handler("%pB: Unable to handle section index %x in ELF symbol.  Using ABS instead.",
                        zfile, unsigned(shndx & 0xffff));
  return SHN_ABS;
}

// The STT_ type the symbol's flags ask for.
unsigned symbol_type(const asymbol *sym) {
  flagword f = sym->flags;
  unsigned type;
  if ((f & SYM_THREAD_LOCAL) != 0)
    type = STT_TLS;
  else if ((f & SYM_IFUNC) != 0)
    type = STT_GNU_IFUNC;
  else if ((f & SYM_FUNCTION) != 0)
    type = STT_FUNC;
  else if ((f & SYM_OBJECT) != 0)
    type = STT_OBJECT;
  else if ((f & SYM_RELC) != 0)
    type = STT_RELC;
  else if ((f & SYM_SRELC) != 0)
    type = STT_SRELC;
  else
    type = STT_NOTYPE;
  if (sym->section != nullptr && (sym->section->flags & SEC_THREAD_LOCAL) != 0) type = STT_TLS;
  return type;
}

unsigned char symbol_info(zorv *zfile, const asymbol *sym, unsigned type) {
  flagword f = sym->flags;
  if ((f & SYM_SECTION) != 0)
    return ELF_ST_INFO((f & SYM_GLOBAL) != 0 ? STB_GLOBAL : STB_LOCAL, STT_SECTION);
  if (is_common(sym->section)) {
    if (type != STT_TLS) {
      if ((zfile->flags & FILE_CONVERT_ELF_COMMON) != 0)
        type = (zfile->flags & FILE_USE_ELF_STT_COMMON) != 0 ? STT_COMMON : STT_OBJECT;
      else
        type = (f & SYM_ELF_COMMON) != 0 ? STT_COMMON : STT_OBJECT;
    }
    return ELF_ST_INFO(STB_GLOBAL, type);
  }
  if (zorv_is_und_section(sym->section))
    return ELF_ST_INFO((f & SYM_WEAK) != 0 ? STB_WEAK : STB_GLOBAL, type);
  if ((f & SYM_FILE) != 0) return ELF_ST_INFO(STB_LOCAL, STT_FILE);
  unsigned bind = STB_LOCAL;
  if ((f & SYM_LOCAL) != 0)
    bind = STB_LOCAL;
  else if ((f & SYM_UNIQUE) != 0)
    bind = STB_GNU_UNIQUE;
  else if ((f & SYM_WEAK) != 0)
    bind = STB_WEAK;
  else if ((f & SYM_GLOBAL) != 0)
    bind = STB_GLOBAL;
  return ELF_ST_INFO(bind, type);
}

// Value, size and section index of one symbol; false when its section has
// no equivalent in the output.
bool symbol_position(zorv *zfile, asymbol *sym, bool relocatable, Elf_Internal_Sym *isym) {
  elf_symbol *esym = elf_symbol_of(sym);
  asection *sec = sym->section;
  if ((sym->flags & SYM_SECTION) == 0 && is_common(sec)) {
    // A common symbol's value is its size; st_value is its alignment.
    isym->st_size = sym->value;
    if (esym != nullptr && esym->internal_elf_sym.st_value != 0)
      isym->st_value = esym->internal_elf_sym.st_value;
    else if (sym->value >= 16)
      isym->st_value = 16;
    else
      isym->st_value = uint64_t(1) << zorv_log2(sym->value);
    isym->st_shndx = output_section_index(zfile, sec);
    return true;
  }

  zorv_vma value = sym->value;
  if (sec->output_section != nullptr) {
    value += sec->output_offset;
    sec = sec->output_section;
  }
  if (!relocatable) value += sec->vma;
  isym->st_value = value;
  isym->st_size = esym != nullptr ? esym->internal_elf_sym.st_size : 0;

  if (zorv_is_abs_section(sec) && esym != nullptr && esym->internal_elf_sym.st_shndx != 0) {
    isym->st_shndx = marker_to_index(zfile, esym);
    return true;
  }
  uint32_t shndx = output_section_index(zfile, sec);
  if (shndx == SHN_NOT_REPRESENTABLE) {
    // A copy may leave a symbol in an input section: find the output
    // section of that name.
    if (asection *same = zorv_get_section_by_name(zfile, sec->name); same != nullptr)
      shndx = output_section_index(zfile, same);
    if (shndx == SHN_NOT_REPRESENTABLE) {
      _zorv_error_handler(
          "unable to find equivalent output section for symbol '%s' from section '%s'",
          sym->name != nullptr ? sym->name : "<Local sym>", sec->name);
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
  }
  isym->st_shndx = shndx;
  return true;
}

// Aligns `off` up to 2^power; all ones when that overflows.
file_ptr align_file_offset(file_ptr off, unsigned power) {
  uint64_t a = uint64_t(1) << power;
  uint64_t v = uint64_t(off);
  if (v > UINT64_MAX - (a - 1)) return file_ptr(-1);
  return file_ptr((v + a - 1) & ~(a - 1));
}

// Adds ".rel"/".rela" + `name` as the name of a relocation header.
bool name_reloc_header(elf_strtab_builder *shstrtab, Elf_Internal_Shdr *hdr, const char *prefix,
                       const char *name) {
  if (hdr == nullptr) return true;
  std::string full = std::string(prefix) + name;
  size_t idx = _zorv_elf_strtab_add(shstrtab, full.c_str(), true);
  if (idx == elf_strtab_no_index) return false;
  hdr->sh_name = uint32_t(idx);
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// File header hooks

bool _zorv_elf_default_init_file_header(zorv *zfile, zorv_link_info *) {
  elf_object_data *t = elf_tdata(zfile);
  elf_output_data *out = t->output_part;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const elf_class_info *s = bed->s;

  elf_strtab_builder *shstrtab = _zorv_elf_strtab_init();
  if (shstrtab == nullptr) return false;
  out->shstrtab = shstrtab;

  Elf_Internal_Ehdr *h = &t->elf_header;
  h->e_ident[EI_MAG0] = ELFMAG0;
  h->e_ident[EI_MAG1] = ELFMAG1;
  h->e_ident[EI_MAG2] = ELFMAG2;
  h->e_ident[EI_MAG3] = ELFMAG3;
  h->e_ident[EI_CLASS] = s->elfclass;
  h->e_ident[EI_DATA] = zorv_big_endian(zfile) ? ELFDATA2MSB : ELFDATA2LSB;
  h->e_ident[EI_VERSION] = s->ev_current;

  if ((zfile->flags & FILE_DYNAMIC) != 0)
    h->e_type = ET_DYN;
  else if ((zfile->flags & FILE_EXEC) != 0)
    h->e_type = ET_EXEC;
  else if (zfile->format == zorv_core)
    h->e_type = ET_CORE;
  else
    h->e_type = ET_REL;

  bool arch_known = zfile->arch_info != nullptr && zfile->arch_info->arch != zorv_arch_unknown;
  h->e_machine = arch_known ? uint16_t(bed->elf_machine_code) : EM_NONE;
  h->e_version = s->ev_current;
  h->e_ehsize = s->sizeof_ehdr;
  h->e_phoff = 0;
  h->e_phentsize = 0;
  h->e_phnum = 0;
  h->e_entry = zfile->start_address;
  h->e_shentsize = s->sizeof_shdr;

  size_t symtab = _zorv_elf_strtab_add(shstrtab, ".symtab", false);
  size_t strtab = _zorv_elf_strtab_add(shstrtab, ".strtab", false);
  size_t shstrtab_name = _zorv_elf_strtab_add(shstrtab, ".shstrtab", false);
  if (symtab == elf_strtab_no_index || strtab == elf_strtab_no_index ||
      shstrtab_name == elf_strtab_no_index)
    return false;
  t->symtab_hdr.sh_name = uint32_t(symtab);
  t->strtab_hdr.sh_name = uint32_t(strtab);
  t->shstrtab_hdr.sh_name = uint32_t(shstrtab_name);
  return true;
}

bool _zorv_elf_default_modify_headers(zorv *zfile, zorv_link_info *info) {
  if (info == nullptr || info->output_type != zorv_link_output_pie) return true;
  // A PIE whose lowest segment is not at 0 cannot be moved: it is an
  // executable at a fixed address.
  elf_object_data *t = elf_tdata(zfile);
  zorv_vma lowest = ~zorv_vma(0);
  if (t->program_headers != nullptr)
    for (uint32_t i = 0; i < t->elf_header.e_phnum; ++i)
      if (t->program_headers[i].p_type == PT_LOAD && t->program_headers[i].p_vaddr < lowest)
        lowest = t->program_headers[i].p_vaddr;
  if (lowest != 0) t->elf_header.e_type = ET_EXEC;
  return true;
}

bool _zorv_elf_final_write_processing(zorv *zfile) {
  elf_object_data *t = elf_tdata(zfile);
  unsigned char &osabi = t->elf_header.e_ident[EI_OSABI];
  if (osabi == ELFOSABI_NONE) osabi = uint8_t(get_elf_backend_data(zfile)->elf_osabi);

  unsigned features = t->gnu_osabi_features;
  if (features == 0) return true;
  if (osabi == ELFOSABI_NONE) {
    osabi = ELFOSABI_GNU;
    return true;
  }
  if (osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) return true;
  if ((features & elf_gnu_osabi_mbind) != 0)
    _zorv_error_handler("GNU_MBIND section is supported only by GNU and FreeBSD targets");
  if ((features & elf_gnu_osabi_ifunc) != 0)
    _zorv_error_handler("symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets");
  if ((features & elf_gnu_osabi_unique) != 0)
    _zorv_error_handler(
        "symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets");
  if ((features & elf_gnu_osabi_retain) != 0)
    _zorv_error_handler("GNU_RETAIN section is supported only by GNU and FreeBSD targets");
  zorv_set_error(zorv_error_sorry);
  return false;
}

// ---------------------------------------------------------------------------
// The symbol table of a file written without a link

bool _zorv_elf_order_output_symbols(zorv *zfile, unsigned int *local_count, unsigned int *count) {
  elf_output_data *out = elf_tdata(zfile)->output_part;
  uint32_t symcount = zfile->symcount;
  asymbol **syms = zfile->outsymbols;
  if (syms == nullptr) symcount = 0;

  // One slot per section index.
  uint32_t max_index = 0;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next)
    if (sec->index > max_index) max_index = sec->index;
  uint64_t slots = uint64_t(max_index) + 1;
  auto **section_syms = static_cast<asymbol **>(zorv_zalloc(zfile, slots * sizeof(asymbol *)));
  if (section_syms == nullptr) return false;
  out->section_syms = section_syms;
  out->num_section_syms = uint32_t(slots);

  for (uint32_t i = 0; i < symcount; ++i) {
    asymbol *sym = syms[i];
    if ((sym->flags & SYM_SECTION) == 0 || sym->value != 0 || left_out(sym) ||
        zorv_is_abs_section(sym->section))
      continue;
    asection *sec = sym->section;
    if (sec->owner != zfile) sec = sec->output_section;
    if (sec == nullptr || sec->owner != zfile || sec->index >= slots) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
    section_syms[sec->index] = sym;
  }

  uint64_t locals = 0, globals = 0;
  for (uint32_t i = 0; i < symcount; ++i) {
    if (left_out(syms[i])) continue;
    if (is_global(zfile, syms[i]))
      ++globals;
    else
      ++locals;
  }
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    asymbol *sym = sec->symbol;
    if (sym == nullptr || left_out(sym) || section_syms[sec->index] != nullptr) continue;
    if (is_global(zfile, sym))
      ++globals;
    else
      ++locals;
  }
  uint64_t total = locals + globals;
  if (total >= 0xffffffff) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }

  auto **ordered = static_cast<asymbol **>(zorv_zalloc(zfile, (total + 1) * sizeof(asymbol *)));
  if (ordered == nullptr) return false;
  uint64_t next_local = 0, next_global = locals;
  auto place = [&](asymbol *sym) {
    uint64_t at = is_global(zfile, sym) ? next_global++ : next_local++;
    ordered[at] = sym;
    sym->udata.i = at + 1;
  };
  for (uint32_t i = 0; i < symcount; ++i)
    if (!left_out(syms[i])) place(syms[i]);
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    asymbol *sym = sec->symbol;
    if (sym == nullptr || left_out(sym) || section_syms[sec->index] != nullptr) continue;
    section_syms[sec->index] = sym;
    place(sym);
  }
  if (!zorv_set_symtab(zfile, ordered, uint32_t(total))) return false;
  *local_count = uint32_t(locals);
  *count = uint32_t(total);
  return true;
}

bool _zorv_elf_write_symbol_table(zorv *zfile, elf_strtab_builder **strtab_out, bool relocatable,
                                  zorv_link_info *info) {
  elf_object_data *t = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const elf_class_info *s = bed->s;
  *strtab_out = nullptr;

  unsigned int locals = 0, count = 0;
  if (!_zorv_elf_order_output_symbols(zfile, &locals, &count)) return false;
  asymbol **syms = zfile->outsymbols;

  Elf_Internal_Shdr *symtab_hdr = &t->symtab_hdr;
  symtab_hdr->sh_type = SHT_SYMTAB;
  symtab_hdr->sh_entsize = s->sizeof_sym;
  symtab_hdr->sh_size = uint64_t(s->sizeof_sym) * (uint64_t(count) + 1);
  symtab_hdr->sh_info = locals + 1;
  symtab_hdr->sh_addralign = uint64_t(1) << s->log_file_align;
  t->strtab_hdr.sh_type = SHT_STRTAB;

  // A heap block: the file's cleanup frees the table's contents.
  std::unique_ptr<zorv_byte, void (*)(void *)> table(
      static_cast<zorv_byte *>(zorv_zmalloc(symtab_hdr->sh_size)), std::free);
  if (table == nullptr) return false;
  zorv_byte *buf = table.get();
  zorv_byte *shndx_buf = nullptr;
  if (elf_shndx_list_entry *entry = t->symtab_shndx_list;
      entry != nullptr && entry->hdr.sh_name != 0) {
    uint64_t size = 4 * (uint64_t(count) + 1);
    shndx_buf = static_cast<zorv_byte *>(zorv_zalloc(zfile, size));
    if (shndx_buf == nullptr) return false;
    entry->hdr.contents = shndx_buf;
    entry->hdr.sh_type = SHT_SYMTAB_SHNDX;
    entry->hdr.sh_size = size;
    entry->hdr.sh_addralign = 4;
    entry->hdr.sh_entsize = 4;
  }

  std::unique_ptr<elf_strtab_builder, void (*)(elf_strtab_builder *)> strtab(
      _zorv_elf_strtab_init(), _zorv_elf_strtab_free);
  if (strtab == nullptr) return false;

  // Entry 0 stays all zeros.
  std::vector<Elf_Internal_Sym> staged;
  staged.reserve(count);
  bool name_sections = bed->named_section_symbols != nullptr && bed->named_section_symbols(zfile);
  for (unsigned int i = 0; i < count; ++i) {
    asymbol *sym = syms[i];
    Elf_Internal_Sym isym{};
    if ((sym->flags & (SYM_SECTION | SYM_GLOBAL)) == SYM_SECTION && !name_sections) {
      isym.st_name = 0;
    } else {
      size_t idx = _zorv_elf_strtab_add(strtab.get(), sym->name != nullptr ? sym->name : "", false);
      if (idx == elf_strtab_no_index) return false;
      isym.st_name = idx;
    }
    if (!symbol_position(zfile, sym, relocatable, &isym)) return false;

    unsigned type = symbol_type(sym);
    elf_symbol *esym = elf_symbol_of(sym);
    if (esym != nullptr && bed->symbol_type_hook != nullptr)
      type = unsigned(bed->symbol_type_hook(&esym->internal_elf_sym, int(type)));
    isym.st_info = symbol_info(zfile, sym, type);
    if (esym != nullptr) {
      isym.st_other = esym->internal_elf_sym.st_other;
      isym.st_target_private = esym->internal_elf_sym.st_target_private;
    }
    staged.push_back(isym);
  }

  _zorv_elf_strtab_finalize(strtab.get());
  for (unsigned int i = 0; i < count; ++i) {
    Elf_Internal_Sym &isym = staged[i];
    isym.st_name = isym.st_name != 0 ? _zorv_elf_strtab_offset(strtab.get(), isym.st_name) : 0;
    if (info != nullptr && info->callbacks != nullptr && info->callbacks->ctf_new_symbol != nullptr)
      info->callbacks->ctf_new_symbol(i + 1, &isym);
    s->swap_symbol_out(zfile, &isym, buf + uint64_t(i + 1) * s->sizeof_sym,
                       shndx_buf != nullptr ? shndx_buf + uint64_t(i + 1) * 4 : nullptr);
  }
  free(symtab_hdr->contents);
  symtab_hdr->contents = table.release();

  Elf_Internal_Shdr *strtab_hdr = &t->strtab_hdr;
  _zorv_elf_init_strtab_header(zfile, strtab_hdr);
  strtab_hdr->sh_size = _zorv_elf_strtab_size(strtab.get());
  *strtab_out = strtab.release();
  return true;
}

int _zorv_elf_symbol_index_of(zorv *zfile, asymbol **sym_ref) {
  asymbol *sym = *sym_ref;
  uint64_t index = sym->udata.i;
  if (index == 0 && (sym->flags & SYM_SECTION) != 0 && sym->section != nullptr) {
    // A section symbol the table did not carry: the symbol that stands for
    // its (output) section.
    asection *sec = sym->section;
    if (sec->owner != zfile && sec->output_section != nullptr) sec = sec->output_section;
    elf_output_data *out = elf_tdata(zfile)->output_part;
    if (sec->owner == zfile && out != nullptr && out->section_syms != nullptr &&
        sec->index < out->num_section_syms && out->section_syms[sec->index] != nullptr) {
      index = out->section_syms[sec->index]->udata.i;
      sym->udata.i = index;
    }
  }
  if (index == 0 || index > uint64_t(INT32_MAX)) {
    _zorv_error_handler("%pB: symbol `%s' required but not present", zfile,
                        sym->name != nullptr ? sym->name : "");
    zorv_set_error(zorv_error_no_symbols);
    return -1;
  }
  return int(index);
}

char *_zorv_elf_zdebug_name(zorv *zfile, const char *name) {
  size_t len = std::strlen(name);
  auto *buf = static_cast<char *>(zorv_alloc(zfile, len + 2));
  if (buf == nullptr) return nullptr;
  buf[0] = '.';
  buf[1] = 'z';
  std::memcpy(buf + 2, name + 1, len); // the rest and the terminating zero
  return buf;
}

// ---------------------------------------------------------------------------
// Writing

bool _zorv_elf_place_deferred_sections(zorv *zfile) {
  elf_object_data *t = elf_tdata(zfile);
  elf_output_data *out = t->output_part;
  const elf_class_info *s = class_of(zfile);
  bool loadable = (zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0 || zfile->format == zorv_core;
  file_ptr off = out->next_file_pos;

  for (uint32_t i = 1; i < t->num_sections; ++i) {
    Elf_Internal_Shdr *hdr = t->section_headers[i];
    if (hdr->sh_offset != elf_deferred_offset) continue;
    asection *sec = hdr->owner_section;
    if (sec != nullptr && hdr->sh_type != SHT_REL && hdr->sh_type != SHT_RELA) {
      if (_zorv_elf_is_ctf_section_name(sec->name)) {
        hdr->sh_size = sec->size;
        hdr->contents = sec->contents;
      } else if (hdr->sh_name == elf_deferred_name) {
        // A debug section of a compressing link: compressed now that all of
        // it is here, and named by the form it ended up in. An empty one has
        // nothing to compress and keeps its name.
        const char *name = sec->name;
        if (sec->size != 0) {
          if (!zorv_compress_section(zfile, sec, hdr->contents)) {
            hdr->contents = nullptr; // the compressor freed it
            return false;
          }
          if (sec->compress_status == SECTION_COMPRESSED &&
              (zfile->flags & FILE_COMPRESS_GABI) == 0 && name[1] == 'd') {
            name = _zorv_elf_zdebug_name(zfile, name);
            if (name == nullptr) return false;
          }
        }
        size_t idx = _zorv_elf_strtab_add(out->shstrtab, name, false);
        if (idx == elf_strtab_no_index) return false;
        hdr->sh_name = uint32_t(idx);
        elf_section_data *d = elf_section_data_of(sec);
        if (!name_reloc_header(out->shstrtab, d->rel.hdr, ".rel", name) ||
            !name_reloc_header(out->shstrtab, d->rela.hdr, ".rela", name))
          return false;
        hdr->sh_size = sec->size;
        // The compressor's block lives in the file's arena.
        if (sec->size != 0) hdr->contents = sec->contents;
        sec->contents = nullptr;
      }
    }
    off = _zorv_elf_place_section_in_file(hdr, off, loadable, s->log_file_align);
  }

  _zorv_elf_strtab_finalize(out->shstrtab);
  Elf_Internal_Shdr *shstrtab_hdr = &t->shstrtab_hdr;
  shstrtab_hdr->sh_size = _zorv_elf_strtab_size(out->shstrtab);
  off = _zorv_elf_place_section_in_file(shstrtab_hdr, off, true, 0);

  Elf_Internal_Ehdr *ehdr = &t->elf_header;
  off = align_file_offset(off, s->log_file_align);
  ehdr->e_shoff = uint64_t(off);
  out->next_file_pos = file_ptr(uint64_t(off) + uint64_t(ehdr->e_shnum) * ehdr->e_shentsize);
  return true;
}

bool _zorv_elf_write_object_contents(zorv *zfile) {
  if (!zfile->output_begun && !_zorv_elf_compute_file_layout(zfile, nullptr)) return false;
  // Opened for update: the headers were read and cannot have changed, and
  // contents went to the file as they were set.
  if (zfile->direction == both_direction) {
    ZORV_ASSERT(zfile->output_begun);
    return true;
  }

  elf_object_data *t = elf_tdata(zfile);
  elf_output_data *out = t->output_part;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const elf_class_info *s = bed->s;
  // Marked as begun without a layout of ours: there are no headers to write.
  if (out == nullptr || t->section_headers == nullptr || out->shstrtab == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  bool failed = false;
  zorv_map_over_sections(zfile, s->write_relocs, &failed);
  if (failed) return false;

  bool no_section_headers = (zfile->flags & FILE_NO_SECTION_HEADER) != 0;
  if (!no_section_headers && !_zorv_elf_place_deferred_sections(zfile)) return false;

  for (uint32_t i = 1; i < t->num_sections; ++i) {
    Elf_Internal_Shdr *hdr = t->section_headers[i];
    if (!no_section_headers) {
      hdr->sh_name = hdr->sh_name == elf_deferred_name
                         ? 0
                         : uint32_t(_zorv_elf_strtab_offset(out->shstrtab, hdr->sh_name));
    }
    if (bed->header_write_hook != nullptr && !bed->header_write_hook(zfile, hdr)) return false;
    if (hdr->contents != nullptr && hdr->sh_offset != elf_deferred_offset) {
      if (zorv_seek(zfile, hdr->sh_offset, SEEK_SET) != 0 ||
          zorv_write(hdr->contents, hdr->sh_size, zfile) != hdr->sh_size)
        return false;
    }
  }

  if (out->shstrtab != nullptr && t->shstrtab_hdr.sh_offset != elf_deferred_offset) {
    if (zorv_seek(zfile, t->shstrtab_hdr.sh_offset, SEEK_SET) != 0 ||
        !_zorv_elf_strtab_emit(zfile, out->shstrtab))
      return false;
  }

  auto final_write = bed->final_write_processing != nullptr ? bed->final_write_processing
                                                            : _zorv_elf_final_write_processing;
  if (!final_write(zfile)) return false;
  if (!s->write_shdrs_and_ehdr(zfile)) return false;

  // Last: these digest the finished file, and the header write above may
  // have rewritten section header 0.
  if (out->build_id_writer != nullptr && !out->build_id_writer(zfile)) return false;
  if (out->package_note_writer != nullptr && !out->package_note_writer(zfile)) return false;
  return true;
}

bool _zorv_elf_write_core_contents(zorv *zfile) {
  if (!zfile->output_begun && !_zorv_elf_compute_file_layout(zfile, nullptr)) return false;
  return _zorv_elf_write_object_contents(zfile);
}
