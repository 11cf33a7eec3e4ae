// The output symbol table of an ELF link, and the global symbols in it.
//
// Symbols reach .symtab in two steps. Staging enters a symbol's name into the
// .strtab builder and appends its record to the staging array of the link
// hash table; the record's output index is the number of symbols staged
// before it. When every symbol is staged the builder lays the table out --
// a name that is the tail of another is stored once, which changes every
// offset -- and the staged records are written in one piece with their
// final name offsets. ELF wants the locals first (sh_info of .symtab is the
// index of the first global), so the final link stages the inputs' locals,
// then the section symbols, then the globals forced local, then the rest.
//
// The global pass also writes each dynamic symbol's .dynsym record, links it
// into its .hash bucket chain and gives it its .gnu.version entry: the
// loader finds a symbol by hashing its name to a bucket and walking the chain
// of .dynsym indexes from there, and the version entry says which version of
// a library's interface the symbol belongs to.
#include "objfile/elflink/elflink-outsyms.h"

#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elf-versions.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink-messages.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t no_name = ~uint64_t(0);

// Whether a section was dropped from the link: its output section is the
// absolute section, and it is not one whose contents live on elsewhere
// (merged strings, a just-symbols input).
bool discarded_section(const asection *sec) {
  return sec != nullptr && !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak;
}

bool is_undefined(const elf_link_hash_entry *h) {
  return h->root.type == zorv_link_hash_undefined || h->root.type == zorv_link_hash_undefweak;
}

bool is_executable(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_executable ||
         info->output_type == zorv_link_output_pie;
}

// Whether an entry goes to .symtab as a local symbol: the globals the link
// forced local, and -- the ELF rule for an executable or a shared object --
// every definition of its own with hidden or internal visibility, which no
// other module can see. A relocatable output keeps those global for the link
// that takes it in.
bool written_local(const zorv_link_info *info, const elf_link_hash_entry *h) {
  if (h->forced_local) return true;
  if (zorv_link_relocatable(info) || !is_defined(h) || !h->regular_definition) return false;
  unsigned vis = elf_entry_visibility(h);
  return vis == STV_HIDDEN || vis == STV_INTERNAL;
}

// "name@@VERSION" of a symbol a shared object defines becomes "name@VERSION":
// the output does not define the version, it only refers to it.
const char *drop_default_version_mark(zorv *output, const char *name) {
  const char *first = strchr(name, '@');
  const char *last = strrchr(name, '@');
  if (first == nullptr || first == last) return name;
  size_t head = size_t(first - name);
  size_t tail = strlen(last);
  auto *copy = static_cast<char *>(zorv_alloc(output, head + tail + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, name, head);
  memcpy(copy + head, last, tail + 1);
  return copy;
}

// The next unique name for a local symbol: "name.N" with N counting the
// locals of that name in hexadecimal.
const char *unique_local_name(elf_final_link_info *flinfo, const char *name) {
  if (flinfo->unique_local_table == nullptr) return name;
  auto *e = reinterpret_cast<elf_unique_local_entry *>(
      zorv_hash_lookup(flinfo->unique_local_table, name, true, false));
  if (e == nullptr) return nullptr;
  if (e->base_length == 0) e->base_length = strlen(name);
  size_t room = e->base_length + 1 + 16 + 1;
  auto *copy = static_cast<char *>(zorv_alloc(flinfo->output, room));
  if (copy == nullptr) return nullptr;
  snprintf(copy, room, "%.*s.%" PRIx64, int(e->base_length), name, e->next_suffix);
  ++e->next_suffix;
  return copy;
}

// The file that defines what `h` ends at, for messages.
zorv *defining_file(zorv *output, elf_link_hash_entry *h) {
  h = elf_follow_link(h);
  if (!is_defined(h)) return output;
  asection *sec = h->root.u.def.section;
  if (sec == nullptr || zorv_is_abs_section(sec) || sec->owner == nullptr) return output;
  return sec->owner;
}

// Stores `value` as an `entsize`-byte word in the output's byte order.
void put_word(zorv *output, uint64_t value, zorv_byte *p, unsigned int entsize) {
  if (entsize == 1)
    *p = zorv_byte(value);
  else
    zorv_put_bits(value, p, int(entsize * 8), zorv_big_endian(output));
}

uint64_t get_word(zorv *output, const zorv_byte *p, unsigned int entsize) {
  if (entsize == 1) return *p;
  return zorv_get_bits(p, int(entsize * 8), zorv_big_endian(output));
}

// Links dynamic symbol `dynindx` in front of its bucket's chain in .hash:
// nbucket, nchain, buckets, chains, each word `entsize` bytes.
void chain_into_hash(elf_final_link_info *flinfo, elf_link_hash_entry *h) {
  asection *hash = flinfo->hash_section;
  elf_section_data *hd = elf_section_data_of(hash);
  uint64_t entsize = hd != nullptr ? hd->this_hdr.sh_entsize : 0;
  if (entsize != 1 && entsize != 2 && entsize != 4 && entsize != 8) ZORV_FAIL();
  elf_link_hash_table *htab = elf_hash_table(flinfo->info);
  uint64_t buckets = htab->bucket_count;
  if (buckets == 0 || hash->contents == nullptr) return;
  uint64_t bucket = h->aux.hash_value % buckets;
  uint64_t dynindx = uint64_t(h->dynsym_index);
  uint64_t bucket_at = (bucket + 2) * entsize;
  uint64_t chain_at = (buckets + 2 + dynindx) * entsize;
  if (bucket_at + entsize > hash->size || chain_at + entsize > hash->size) {
    ZORV_ASSERT_FAIL();
    return;
  }
  unsigned int e = unsigned(entsize);
  uint64_t previous = get_word(flinfo->output, hash->contents + bucket_at, e);
  put_word(flinfo->output, dynindx, hash->contents + bucket_at, e);
  put_word(flinfo->output, previous, hash->contents + chain_at, e);
}

// The .gnu.version index of a dynamic symbol.
uint16_t version_index(zorv_link_info *info, elf_link_hash_entry *h) {
  uint16_t index;
  if (h->regular_definition || (is_defined(h) && !h->shared_definition)) {
    index = h->version.vertree != nullptr ? uint16_t(h->version.vertree->vernum + 1) : 1;
    if (info->default_symver) ++index;
  } else {
    Elf_Internal_Verdef *def = h->version.verdef;
    if (def == nullptr || def->vd_owner == nullptr ||
        (elf_tdata(def->vd_owner)->dyn_lib_class & (DYN_AS_NEEDED | DYN_DT_NEEDED | DYN_NO_NEEDED)))
      index = 1;
    else
      index = uint16_t(def->vd_export_index + 1);
  }
  if (h->versioned == elf_versioned_hidden && h->regular_definition) index |= VERSYM_HIDDEN;
  return index;
}

// Writes the .dynsym record of `h` with its .hash and .gnu.version entries.
bool output_dynsym(elf_final_link_info *flinfo, elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  zorv *output = flinfo->output;
  zorv_link_info *info = flinfo->info;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  const char *name = h->root.root.string;

  if (h->version.verdef == nullptr &&
      (!is_executable(info) || h->shared_reference || !h->regular_definition)) {
    const char *at = strrchr(name, '@');
    if (at != nullptr && at[1] != '\0') {
      _zorv_error_handler(elf_msg::no_version_section, output, name);
      return false;
    }
  }

  sym->st_name = h->dynstr_index;
  if (!elf_check_dynsym_index(output, sym)) return false;
  if (info->callbacks != nullptr && info->callbacks->ctf_new_dynsym != nullptr)
    info->callbacks->ctf_new_dynsym(uint32_t(h->dynsym_index), sym);
  asection *dynsym = htab->dynsym;
  uint64_t at = uint64_t(h->dynsym_index) * bed->s->sizeof_sym;
  if (dynsym->contents == nullptr || at + bed->s->sizeof_sym > dynsym->size) {
    ZORV_ASSERT_FAIL();
    return true;
  }
  bed->s->swap_symbol_out(output, sym, dynsym->contents + at, nullptr);

  if (flinfo->hash_section != nullptr) chain_into_hash(flinfo, h);

  asection *versym = flinfo->versym_section;
  if (versym != nullptr && versym->contents != nullptr) {
    uint64_t vat = uint64_t(h->dynsym_index) * elf_versym_size;
    if (vat + elf_versym_size <= versym->size) {
      Elf_Internal_Versym vs{version_index(info, h)};
      zorv_elf_swap_versym_out(output, &vs, versym->contents + vat);
    } else {
      ZORV_ASSERT_FAIL();
    }
  }
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Staging

int elf_link_add_output_symbol(elf_final_link_info *flinfo, const char *name, Elf_Internal_Sym *sym,
                               asection *input_sec, elf_link_hash_entry *h) {
  zorv *output = flinfo->output;
  zorv_link_info *info = flinfo->info;
  const elf_backend_data *bed = get_elf_backend_data(output);
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_object_data *ot = elf_tdata(output);

  ZORV_ASSERT(ot->symtab_section != 0);
  if (bed->output_symbol_hook != nullptr) {
    int r = bed->output_symbol_hook(info, name, sym, input_sec, h);
    if (r != 1) return r;
  }

  unsigned int type = ELF_ST_TYPE(sym->st_info);
  unsigned int bind = ELF_ST_BIND(sym->st_info);
  if (type == STT_GNU_IFUNC) ot->gnu_osabi_features |= elf_gnu_osabi_ifunc;
  if (bind == STB_GNU_UNIQUE) ot->gnu_osabi_features |= elf_gnu_osabi_unique;

  if (name == nullptr || *name == '\0') {
    sym->st_name = no_name;
  } else {
    if (h != nullptr && h->versioned == elf_versioned && h->shared_definition)
      name = drop_default_version_mark(output, name);
    else if (h == nullptr && info->unique_local_symbols && bind == STB_LOCAL &&
             type != STT_SECTION && type != STT_FILE)
      name = unique_local_name(flinfo, name);
    if (name == nullptr) return 0;
    size_t index = _zorv_elf_strtab_add(flinfo->symbol_strtab, name, false);
    if (index == elf_strtab_no_index) return 0;
    sym->st_name = index;
  }

  size_t count = output->symcount;
  if (count >= htab->strtab_size) {
    size_t capacity = htab->strtab_size != 0 ? htab->strtab_size * 2 : 20;
    size_t bytes;
    if (__builtin_mul_overflow(capacity, sizeof(elf_staged_symbol), &bytes)) {
      zorv_set_error(zorv_error_no_memory);
      return 0;
    }
    auto *grown = static_cast<elf_staged_symbol *>(zorv_realloc(htab->strtab, bytes));
    if (grown == nullptr) return 0;
    htab->strtab = grown;
    htab->strtab_size = capacity;
  }
  htab->strtab[count].sym = *sym;
  htab->strtab[count].dest_index = int64_t(count);
  output->symcount = uint32_t(count + 1);
  return 1;
}

int elf_link_output_symbol_fn(void *flinfo, const char *name, Elf_Internal_Sym *sym,
                              asection *input_sec, elf_link_hash_entry *h) {
  return elf_link_add_output_symbol(static_cast<elf_final_link_info *>(flinfo), name, sym,
                                    input_sec, h);
}

bool elf_check_dynsym_index(zorv *output, Elf_Internal_Sym *sym) {
  if (sym->st_shndx >= SHN_FILE_LORESERVE && sym->st_shndx < SHN_LORESERVE) {
    _zorv_error_handler(elf_msg::too_many_sections, output, int(elf_tdata(output)->num_sections),
                        int(SHN_FILE_LORESERVE));
    zorv_set_error(zorv_error_nonrepresentable_section);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The global symbols

bool elf_link_output_extsym(zorv_link_hash_entry *bh, void *data) {
  auto *pass = static_cast<elf_extsym_pass_info *>(data);
  elf_final_link_info *flinfo = pass->flinfo;
  zorv_link_info *info = flinfo->info;
  zorv *output = flinfo->output;
  const elf_backend_data *bed = get_elf_backend_data(output);
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_link_hash_entry *h = elf_entry(bh);

  if (h->root.type == zorv_link_hash_warning) {
    h = elf_entry(h->root.u.i.link);
    if (h->root.type == zorv_link_hash_new) return true;
  }

  // The local pass takes the globals that are written local; they precede
  // every true global in .symtab.
  bool local = written_local(info, h);
  if (pass->localsyms ? !local : local) return true;

  const char *name = h->root.root.string;
  if (h->root.type == zorv_link_hash_undefined) {
    bool ignore = bed->ignore_undefined_symbol != nullptr && bed->ignore_undefined_symbol(h);
    if (!ignore && h->shared_nonweak_reference && (!h->regular_reference || info->gc_sections) &&
        !elf_link_check_versioned_symbol(info, bed, h) &&
        info->unresolved_syms_in_shared_libs != 1 && info->callbacks != nullptr &&
        info->callbacks->undefined_symbol != nullptr) {
      bool error = info->unresolved_syms_in_shared_libs == 2 && !info->warn_unresolved_syms;
      info->callbacks->undefined_symbol(
          info, name, h->regular_reference ? nullptr : h->root.u.undef.owner, nullptr, 0, error);
    }
    // Its definition was in a discarded section: nothing to write.
    if (h->symtab_index == elf_symtab_index_discarded) return true;
  }

  // A symbol a shared object uses must not have been made local.
  if (is_executable(info) && h->forced_local && h->shared_reference && h->regular_definition &&
      h->shared_nonweak_reference && !h->shared_definition_seen &&
      !elf_link_check_versioned_symbol(info, bed, h)) {
    const char *msg;
    switch (elf_entry_visibility(h)) {
    case STV_INTERNAL:
      msg = elf_msg::internal_referenced_by_dso;
      break;
    case STV_HIDDEN:
      msg = elf_msg::hidden_referenced_by_dso;
      break;
    default:
      msg = elf_msg::local_referenced_by_dso;
      break;
    }
    _zorv_error_handler(msg, output, name, defining_file(output, h));
    zorv_set_error(zorv_error_bad_value);
    pass->failed = true;
    return false;
  }

  // Decide whether the symbol stays out of .symtab. A soft strip can still
  // be undone when the symbol turns out to be dynamic.
  bool strip = false;
  bool soft = false;
  if (h->symtab_index != elf_symtab_index_output_reloc) {
    if ((h->shared_reference || h->shared_definition) &&
        !(h->regular_reference || h->regular_definition))
      strip = true;
    else if (h->root.type == zorv_link_hash_new && !h->regular_reference && !h->regular_definition)
      strip = true;
    else if (info->strip == 3)
      strip = true;
    else if (info->strip == 2 && (info->keep_hash == nullptr ||
                                  zorv_hash_lookup(info->keep_hash, name, false, false) == nullptr))
      strip = true;
    else if (is_defined(h) &&
             ((info->strip_discarded && discarded_section(h->root.u.def.section)) ||
              (h->root.u.def.section != nullptr &&
               (h->root.u.def.section->flags & SEC_LINKER_CREATED) == 0 &&
               _zorv_elf_is_plugin_file(h->root.u.def.section->owner))))
      strip = true;
    else if (is_undefined(h) && _zorv_elf_is_plugin_file(h->root.u.undef.owner))
      strip = true;
  }
  if (!strip && h->root.type == zorv_link_hash_undefweak && !h->has_output_reloc) {
    strip = true;
    soft = true;
  }

  if (strip && h->dynsym_index == -1 && h->type != STT_GNU_IFUNC && !h->forced_local) return true;

  Elf_Internal_Sym sym{};
  sym.st_size = h->size;
  sym.st_other = static_cast<unsigned char>(h->other);
  unsigned int type = unsigned(h->type);
  asection *input_sec;
  switch (h->root.type) {
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak:
    input_sec = zorv_und_section_ptr;
    sym.st_shndx = SHN_UNDEF;
    break;
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak: {
    input_sec = h->root.u.def.section;
    asection *osec = input_sec != nullptr ? input_sec->output_section : nullptr;
    if (osec != nullptr) {
      sym.st_shndx = _zorv_elf_section_to_index(output, osec);
      if (sym.st_shndx == SHN_NOT_REPRESENTABLE) {
        _zorv_error_handler(elf_msg::output_section_not_found, output, osec, input_sec);
        zorv_set_error(zorv_error_nonrepresentable_section);
        pass->failed = true;
        return false;
      }
      sym.st_value = h->root.u.def.value + input_sec->output_offset;
      if (!zorv_link_relocatable(info)) {
        sym.st_value += osec->vma;
        // TLS symbols are offsets into the TLS segment.
        if (type == STT_TLS && htab->tls_sec != nullptr) sym.st_value -= htab->tls_sec->vma;
      }
    } else {
      // Only a shared object's sections have no output section.
      ZORV_ASSERT(input_sec == nullptr || input_sec->owner == nullptr ||
                  (input_sec->owner->flags & FILE_DYNAMIC) != 0);
      input_sec = zorv_und_section_ptr;
      sym.st_shndx = SHN_UNDEF;
    }
    break;
  }
  case zorv_link_hash_common:
    input_sec = h->root.u.c.p->section;
    sym.st_shndx =
        bed->common_section_index != nullptr ? bed->common_section_index(input_sec) : SHN_COMMON;
    sym.st_value = uint64_t(1) << h->root.u.c.p->alignment_power;
    break;
  case zorv_link_hash_indirect:
    // The entry it names is written on its own.
    return true;
  default:
    ZORV_FAIL();
  }

  if (type == STT_OBJECT || type == STT_COMMON) {
    switch (h->root.type) {
    case zorv_link_hash_common:
      type = unsigned(elf_link_convert_common_type(info, int(type)));
      break;
    case zorv_link_hash_defined:
    case zorv_link_hash_defweak:
      type = bed->common_definition != nullptr && bed->common_definition(&sym)
                 ? unsigned(elf_link_convert_common_type(info, int(type)))
                 : STT_OBJECT;
      break;
    case zorv_link_hash_undefined:
    case zorv_link_hash_undefweak:
      break;
    default:
      ZORV_FAIL();
    }
  }

  unsigned int bind;
  if (local) {
    bind = STB_LOCAL;
    sym.st_other &= static_cast<unsigned char>(~3u);
  } else if (h->unique_global && h->regular_definition) {
    bind = STB_GNU_UNIQUE;
  } else if (h->root.type == zorv_link_hash_undefweak || h->root.type == zorv_link_hash_defweak) {
    bind = STB_WEAK;
  } else {
    bind = STB_GLOBAL;
  }
  sym.st_info = ELF_ST_INFO(bind, type);
  sym.st_target_private = static_cast<unsigned char>(h->target_internal);

  // The back end fills the symbol's PLT and GOT entries and may change the
  // record (a PLT address for an undefined function, say).
  bool pic = zorv_link_pic(info);
  bool call_finish =
      (h->type == STT_GNU_IFUNC && h->regular_definition && !zorv_link_relocatable(info)) ||
      ((h->dynsym_index != -1 || h->forced_local) && htab->dynamic_sections_created &&
       (!h->forced_local || (pic && (elf_entry_visibility(h) == STV_DEFAULT ||
                                     h->root.type != zorv_link_hash_undefweak))));
  if (call_finish && bed->finish_dynamic_symbol != nullptr) {
    if (!bed->finish_dynamic_symbol(output, info, h, &sym)) {
      pass->failed = true;
      return false;
    }
    if (soft) strip = false;
  }

  bind = ELF_ST_BIND(sym.st_info);
  if (sym.st_shndx == SHN_UNDEF && h->regular_reference &&
      (bind == STB_GLOBAL || bind == STB_WEAK)) {
    unsigned int t = ELF_ST_TYPE(sym.st_info);
    if (t == STT_GNU_IFUNC) t = STT_FUNC;
    bind = h->regular_nonweak_reference ? STB_GLOBAL : STB_WEAK;
    sym.st_info = ELF_ST_INFO(bind, t);
  }
  if (sym.st_shndx == SHN_UNDEF && h->shared_definition && !h->regular_definition) sym.st_size = 0;

  // Non-default visibility promises the definition is in this output.
  if (!zorv_link_relocatable(info) && h->root.type == zorv_link_hash_undefined &&
      !h->regular_definition && elf_entry_visibility(h) != STV_DEFAULT &&
      ELF_ST_BIND(sym.st_info) != STB_WEAK) {
    const char *msg = elf_entry_visibility(h) == STV_PROTECTED  ? elf_msg::protected_not_defined
                      : elf_entry_visibility(h) == STV_INTERNAL ? elf_msg::internal_not_defined
                                                                : elf_msg::hidden_not_defined;
    _zorv_error_handler(msg, output, name);
    zorv_set_error(zorv_error_bad_value);
    pass->failed = true;
    return false;
  }

  bool went_dynamic = false;
  if (h->dynsym_index != -1 && htab->dynamic_sections_created && htab->dynsym != nullptr &&
      !discarded_section(htab->dynsym)) {
    Elf_Internal_Sym dsym = sym;
    if (!output_dynsym(flinfo, h, &dsym)) {
      pass->failed = true;
      return false;
    }
    went_dynamic = true;
  }

  // An undefined symbol needs no .symtab entry in a final link unless an
  // output relocation names it or garbage collection kept it as a root.
  if (!went_dynamic && zorv_is_und_section(input_sec) &&
      h->symtab_index != elf_symtab_index_output_reloc &&
      !(zorv_link_relocatable(info) || (h->gc_mark && ELF_ST_BIND(sym.st_info) == STB_GLOBAL)))
    return true;

  if (strip || (input_sec->flags & SEC_EXCLUDE) != 0) return true;

  // The globals made local come after the inputs' locals, which end with
  // the last input's file symbol: an anonymous STT_FILE symbol keeps them
  // from looking as if they belonged to that file.
  if (pass->localsyms && !pass->file_sym_done && flinfo->file_symbol_count != 0) {
    Elf_Internal_Sym fsym{};
    fsym.st_info = ELF_ST_INFO(STB_LOCAL, STT_FILE);
    fsym.st_shndx = SHN_ABS;
    if (elf_link_add_output_symbol(flinfo, nullptr, &fsym, zorv_und_section_ptr, nullptr) == 0) {
      pass->failed = true;
      return false;
    }
    pass->file_sym_done = true;
  }

  int r = elf_link_add_output_symbol(flinfo, name, &sym, input_sec, h);
  if (r == 0) {
    pass->failed = true;
    return false;
  }
  if (r == 1)
    h->symtab_index = int64_t(output->symcount) - 1;
  else if (h->symtab_index == elf_symtab_index_output_reloc)
    ZORV_FAIL();
  return true;
}

// ---------------------------------------------------------------------------
// Writing

bool elf_link_write_staged_symbols(elf_final_link_info *flinfo) {
  zorv *output = flinfo->output;
  zorv_link_info *info = flinfo->info;
  size_t count = output->symcount;
  if (count == 0) return true;
  elf_object_data *ot = elf_tdata(output);
  ZORV_ASSERT(ot->symtab_section != 0);
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_class_info *s = get_elf_backend_data(output)->s;

  size_t bytes;
  if (__builtin_mul_overflow(count, size_t(s->sizeof_sym), &bytes)) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  auto *buf = static_cast<zorv_byte *>(zorv_malloc(bytes));
  if (buf == nullptr) return false;
  if (flinfo->out_shndx == elf_out_shndx_marker()) {
    flinfo->out_shndx = static_cast<uint32_t *>(zorv_zmalloc(zorv_size_type(count) * 4));
    if (flinfo->out_shndx == nullptr) {
      flinfo->out_shndx = elf_out_shndx_marker();
      free(buf);
      return false;
    }
  }

  for (size_t i = 0; i < count; ++i) {
    Elf_Internal_Sym sym = htab->strtab[i].sym;
    int64_t dest = htab->strtab[i].dest_index;
    if (dest < 0 || size_t(dest) >= count) {
      ZORV_ASSERT_FAIL();
      continue;
    }
    sym.st_name = sym.st_name == no_name
                      ? 0
                      : _zorv_elf_strtab_offset(flinfo->symbol_strtab, size_t(sym.st_name));
    if (info->callbacks != nullptr && info->callbacks->ctf_new_symbol != nullptr)
      info->callbacks->ctf_new_symbol(uint32_t(dest), &sym);
    s->swap_symbol_out(output, &sym, buf + size_t(dest) * s->sizeof_sym,
                       flinfo->out_shndx != nullptr ? flinfo->out_shndx + dest : nullptr);
  }

  Elf_Internal_Shdr *hdr = &ot->symtab_hdr;
  file_ptr pos = hdr->sh_offset + file_ptr(hdr->sh_size);
  bool ok = zorv_seek(output, pos, SEEK_SET) == 0 && zorv_write(buf, bytes, output) == bytes;
  if (ok) hdr->sh_size += bytes;
  free(buf);
  return ok;
}

// ---------------------------------------------------------------------------
// The import library

bool elf_link_write_import_library(zorv *output, zorv_link_info *info) {
  zorv *implib = info->out_implib_zorv;
  const elf_backend_data *bed = get_elf_backend_data(output);

  if (!zorv_set_format(implib, zorv_object)) return false;
  if (!zorv_set_start_address(implib, 0)) return false;
  if (!zorv_set_file_flags(implib, output->flags & ~flagword(FILE_HAS_RELOCS | FILE_EXEC)))
    return false;
  if (!implib->target->set_arch_mach(implib, zorv_get_arch(output), zorv_get_mach(output)) &&
      (output->target_defaulted || zorv_get_arch(output) != zorv_get_arch(implib)))
    return false;

  long bound = output->target->symtab_upper_bound(output);
  if (bound < 0) return false;
  auto **syms = static_cast<asymbol **>(zorv_malloc(zorv_size_type(bound) + sizeof(asymbol *)));
  if (syms == nullptr) return false;
  bool ok = false;
  do {
    long count = output->target->canonicalize_symtab(output, syms);
    if (count < 0) break;
    if (!implib->target->copy_private_header_data(output, implib)) break;

    count = bed->filter_import_library_symbols != nullptr
                ? bed->filter_import_library_symbols(output, info, syms, count)
                : _zorv_elf_filter_import_library_symbols(output, info, syms, count);
    if (count <= 0) {
      zorv_set_error(zorv_error_no_symbols);
      _zorv_error_handler(elf_msg::no_symbol_for_import_library, implib);
      break;
    }

    auto **osyms = static_cast<asymbol **>(
        zorv_alloc(implib, (zorv_size_type(count) + 1) * sizeof(asymbol *)));
    if (osyms == nullptr) break;
    bool copied = true;
    for (long i = 0; i < count && copied; ++i) {
      asymbol *isym = syms[i];
      asymbol *osym = implib->target->make_empty_symbol(implib);
      if (osym == nullptr) {
        copied = false;
        break;
      }
      auto *ie = reinterpret_cast<elf_symbol *>(isym);
      auto *oe = reinterpret_cast<elf_symbol *>(osym);
      oe->internal_elf_sym = ie->internal_elf_sym;
      oe->version = ie->version;
      osym->name = isym->name;
      osym->flags = isym->flags;
      osym->udata = isym->udata;
      // Every exported symbol is an absolute address in the import library.
      zorv_vma value = isym->value + (isym->section != nullptr ? isym->section->vma : 0);
      osym->section = zorv_abs_section_ptr;
      osym->value = value;
      oe->internal_elf_sym.st_value = value;
      oe->internal_elf_sym.st_shndx = SHN_ABS;
      osyms[i] = osym;
    }
    if (!copied) break;
    osyms[count] = nullptr;
    if (!zorv_set_symtab(implib, osyms, unsigned(count))) break;
    if (!implib->target->copy_private_file_data(output, implib)) break;
    ok = zorv_close(implib);
  } while (false);
  free(syms);
  return ok;
}
