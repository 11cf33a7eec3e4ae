// Symbol merge rules of ELF linking.
//
// Before the generic add-one-symbol machine sees a symbol of an ELF input,
// the symbol is compared with what the link hash table already holds for its
// name, and the machine is told what to do: skip the symbol, take a shared
// library's definition as a mere reference, turn it into a common symbol,
// undo an earlier library definition so that a regular object's replaces it,
// or report a mismatch. This is where ELF dynamic-linking semantics live:
// regular objects beat shared objects; weak definitions of shared objects
// count as strong against each other; hidden and protected visibility are
// honoured; TLS and non-TLS symbols must not meet; and a default-versioned
// name x@@V is tied to its plain form x and its non-default form x@V, so that
// references to any of the three reach the one definition.
#include <cstring>

#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink.h"

namespace {

bool is_common_section(const asection *sec) {
  return (sec->flags & SEC_IS_COMMON) != 0;
}

bool is_function(const elf_backend_data *bed, unsigned int type) {
  return type != STT_NOTYPE && bed->is_function_type != nullptr && bed->is_function_type(type);
}

void run_hide_hook(const elf_backend_data *bed, zorv_link_info *info, elf_link_hash_entry *h,
                   bool force_local) {
  if (bed->hide_symbol != nullptr)
    bed->hide_symbol(info, h, force_local);
  else
    _zorv_elf_link_hash_hide_symbol(info, h, force_local);
}

void run_copy_indirect(const elf_backend_data *bed, zorv_link_info *info, elf_link_hash_entry *dir,
                       elf_link_hash_entry *ind) {
  if (bed->copy_indirect_symbol != nullptr)
    bed->copy_indirect_symbol(info, dir, ind);
  else
    _zorv_elf_link_hash_copy_indirect(info, dir, ind);
}

// Makes an entry undefined (referenced by `owner`) when something still
// refers to it, else new; either way its place on the undefined list stays.
void make_undefined_or_new(zorv_link_info *info, elf_link_hash_entry *h, zorv *owner) {
  bool referenced = zorv_link_hash_referenced(info->hash, &h->root);
  h->root.type = referenced ? zorv_link_hash_undefined : zorv_link_hash_new;
  h->root.u.undef.owner = referenced ? owner : nullptr;
}

// Turns `h` into an alias of `target`.
void make_indirect(elf_link_hash_entry *h, elf_link_hash_entry *target) {
  h->root.type = zorv_link_hash_indirect;
  h->root.u.i.link = &target->root;
  h->root.u.i.warning = nullptr;
}

// What is left of a library's definition once a regular object with
// non-default visibility takes the name.
void visibility_treatment(const elf_backend_data *bed, zorv_link_info *info, elf_link_hash_entry *h,
                          unsigned int new_visibility) {
  if (new_visibility != STV_PROTECTED) {
    run_hide_hook(bed, info, h, true);
    h->forced_local = 0;
    h->shared_reference = 0;
  } else {
    h->shared_reference = 1;
  }
  h->shared_definition = 0;
  h->size = 0;
  h->type = STT_NOTYPE;
}

// The version text after the last '@' of a name; null when there is none
// or it is empty.
const char *version_after_last_at(const char *name) {
  const char *at = strrchr(name, '@');
  if (at == nullptr || at[1] == '\0') return nullptr;
  return at + 1;
}

// Adds `name` as an alias of `target_name` through the generic machine.
bool add_indirect(zorv_link_info *info, zorv *file, const char *name, const char *target_name,
                  elf_link_hash_entry **result) {
  const elf_backend_data *bed = get_elf_backend_data(file);
  zorv_link_hash_entry *entry = nullptr;
  if (!_zorv_generic_link_add_one_symbol(info, file, name, SYM_INDIRECT, zorv_ind_section_ptr, 0,
                                         target_name, false, bed->collect, &entry))
    return false;
  *result = elf_entry(entry);
  return true;
}

} // namespace

void elf_link_merge_st_other(zorv *file, elf_link_hash_entry *h, unsigned int st_other,
                             asection *sec, bool definition, bool dynamic) {
  const elf_backend_data *bed = get_elf_backend_data(file);
  if (bed->merge_symbol_attribute != nullptr)
    bed->merge_symbol_attribute(h, st_other, definition, dynamic);

  if (!dynamic) {
    // The more constraining visibility wins: internal, then hidden, then
    // protected; default never replaces anything.
    unsigned int symvis = ELF_ST_VISIBILITY(st_other);
    unsigned int hvis = elf_entry_visibility(h);
    if (symvis - 1 < hvis - 1) h->other = (unsigned(h->other) & ~3u) | symvis;
  } else if (definition && ELF_ST_VISIBILITY(st_other) != STV_DEFAULT && sec != nullptr &&
             (sec->flags & SEC_READONLY) == 0) {
    h->protected_shared_definition = 1;
  }
}

bool _zorv_elf_merge_symbol(zorv *file, zorv_link_info *info, const char *name,
                            const Elf_Internal_Sym *sym, asection **psec, zorv_vma *pvalue,
                            elf_link_hash_entry **sym_hash, zorv **poldfile, bool *pold_weak,
                            unsigned int *pold_alignment, bool *skip, zorv **override,
                            bool *type_change_ok, bool *size_change_ok, bool *matched) {
  *skip = false;
  *override = nullptr;
  asection *sec = *psec;
  const unsigned int bind = ELF_ST_BIND(sym->st_info);
  const unsigned int symtype = ELF_ST_TYPE(sym->st_info);
  const bool new_undefined = zorv_is_und_section(sec);
  const bool new_common = is_common_section(sec);
  const elf_backend_data *bed = get_elf_backend_data(file);
  elf_link_hash_table *htab = elf_hash_table(info);

  // 1. The entry, never copied; --wrap applies to references.
  zorv_link_hash_entry *entry =
      new_undefined ? zorv_wrapped_link_hash_lookup(file, info, name, true, false, false)
                    : zorv_link_hash_lookup(info->hash, name, true, false, false);
  if (entry == nullptr) return false;
  elf_link_hash_entry *hi = elf_entry(entry);
  *sym_hash = hi;

  // 2. The kind of version the name carries.
  const char *new_version = nullptr;
  if (hi->versioned != elf_unversioned) {
    const char *at = strrchr(name, '@');
    if (at == nullptr) {
      hi->versioned = elf_unversioned;
    } else {
      if (hi->versioned == elf_version_unknown)
        hi->versioned = (at != name && at[-1] != '@') ? elf_versioned_hidden : elf_versioned;
      if (at[1] != '\0') new_version = at + 1;
    }
  }

  // 3. What the name stands for now.
  elf_link_hash_entry *h = elf_follow_link(hi);

  // 4. Whether the versions of the two symbols match.
  const bool matched_on_entry = *matched;
  if (!*matched) {
    if (hi == h || h->root.type == zorv_link_hash_new) {
      *matched = true;
    } else if (h->versioned != elf_versioned_hidden && hi->versioned != elf_versioned_hidden) {
      *matched = true;
    } else {
      const char *old_version = nullptr;
      if (h->versioned == elf_versioned || h->versioned == elf_versioned_hidden)
        old_version = version_after_last_at(h->root.root.string);
      *matched = (old_version == nullptr && new_version == nullptr) ||
                 (old_version != nullptr && new_version != nullptr &&
                  strcmp(old_version, new_version) == 0);
    }
  }

  // 5. Where the existing symbol came from.
  zorv *oldfile = nullptr;
  asection *oldsec = nullptr;
  switch (h->root.type) {
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak:
    oldfile = h->root.u.undef.owner;
    break;
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
    oldsec = h->root.u.def.section;
    oldfile = oldsec->owner;
    break;
  case zorv_link_hash_common:
    oldsec = h->root.u.c.p->section;
    oldfile = oldsec->owner;
    if (pold_alignment != nullptr) *pold_alignment = h->root.u.c.p->alignment_power;
    break;
  default:
    break;
  }
  if (*poldfile == nullptr) *poldfile = oldfile;

  const bool newdyn = (file->flags & FILE_DYNAMIC) != 0;
  bool newdef = !new_undefined && !new_common;
  const bool olddef = h->root.type != zorv_link_hash_undefined &&
                      h->root.type != zorv_link_hash_undefweak &&
                      h->root.type != zorv_link_hash_common;
  bool newweak = bind == STB_WEAK;
  bool oldweak = h->root.type == zorv_link_hash_defweak || h->root.type == zorv_link_hash_undefweak;
  if (pold_weak != nullptr) *pold_weak = oldweak;
  const bool newfunc = is_function(bed, symtype);
  bool oldfunc = is_function(bed, unsigned(h->type));

  // 6. Dynamic marking, every time: early references may lack a type.
  if (!h->forced_dynamic && !zorv_link_relocatable(info)) {
    bool dynamic_data =
        info->dynamic_list_data && (h->type == STT_OBJECT || h->type == STT_COMMON ||
                                    symtype == STT_OBJECT || symtype == STT_COMMON);
    bool listed = info->dynamic_list != nullptr && h->non_elf &&
                  info->dynamic_list->match != nullptr &&
                  info->dynamic_list->match(&info->dynamic_list->head, nullptr, name) != nullptr;
    if (dynamic_data || listed) {
      h->forced_dynamic = 1;
      h->root.ref_by_dynamic = 1;
    }
  }

  // 7. What shared objects do to the entry.
  if (newdyn) {
    if (new_undefined && bind != STB_WEAK) {
      h->shared_nonweak_reference = 1;
      hi->shared_nonweak_reference = 1;
    } else if (newdef) {
      hi->shared_definition_seen = 1;
      if (*matched) h->shared_definition_seen = 1;
    }
  }

  // 8. A first sighting.
  if (h->root.type == zorv_link_hash_new) {
    h->non_elf = 0;
    return true;
  }

  // 9. A weak versioned symbol meeting itself.
  if (file == oldfile && (newweak || oldweak) && (!newdyn || !h->regular_definition)) return true;

  // 10.
  bool olddyn = false;
  if (oldfile != nullptr)
    olddyn = (oldfile->flags & FILE_DYNAMIC) != 0;
  else if (oldsec != nullptr)
    olddyn = oldsec->symbol != nullptr && (oldsec->symbol->flags & SYM_DYNAMIC) != 0;

  // 11. A compiler-plugin object meeting a real one.
  if (!htab->handling_dt_needed && oldfile != nullptr &&
      _zorv_elf_is_plugin_file(file) != _zorv_elf_is_plugin_file(oldfile)) {
    if (newdyn != olddyn) {
      h->root.ref_by_dynamic = 1;
      hi->root.ref_by_dynamic = 1;
    } else if (_zorv_elf_is_plugin_file(oldfile) && hi->root.type == zorv_link_hash_indirect) {
      hi->root.type = zorv_link_hash_undefined;
      hi->root.u.undef.owner = oldfile;
    }
  }

  // 12. Symbols of different types: a variable of the program is not
  // replaced by a function of a library.
  const bool h_defined_or_common = h->root.type == zorv_link_hash_defined ||
                                   h->root.type == zorv_link_hash_defweak ||
                                   h->root.type == zorv_link_hash_common;
  if (!(newfunc && oldfunc) && h->type != STT_NOTYPE && symtype != STT_NOTYPE &&
      h->type != symtype && (newdef || new_common) && h_defined_or_common) {
    if (newdyn && !olddyn) {
      *skip = true;
      return true;
    }
    if (!newdyn && olddyn && hi != h) {
      // The library's symbol was reached through an alias: undo the alias.
      run_hide_hook(bed, info, hi, true);
      hi->forced_local = 0;
      hi->shared_reference = 0;
      hi->shared_definition = 0;
      hi->shared_definition_seen = 0;
      make_undefined_or_new(info, hi, file);
      return true;
    }
  }

  // 13. TLS and non-TLS symbols must not meet.
  if (oldfile != nullptr && !_zorv_elf_is_plugin_file(file) && !_zorv_elf_is_plugin_file(oldfile) &&
      symtype != h->type && (symtype == STT_TLS || h->type == STT_TLS)) {
    bool new_is_tls = symtype == STT_TLS;
    zorv *tfile = new_is_tls ? file : oldfile;
    asection *tsec = new_is_tls ? sec : oldsec;
    bool tdef = new_is_tls ? newdef : olddef;
    zorv *nfile = new_is_tls ? oldfile : file;
    asection *nsec = new_is_tls ? oldsec : sec;
    bool ndef = new_is_tls ? olddef : newdef;
    if (tdef && ndef)
      _zorv_error_handler(elf_msg::tls_def_non_tls_def, name, tfile, tsec, nfile, nsec);
    else if (!tdef && !ndef)
      _zorv_error_handler(elf_msg::tls_ref_non_tls_ref, name, tfile, nfile);
    else if (tdef)
      _zorv_error_handler(elf_msg::tls_def_non_tls_ref, name, tfile, tsec, nfile);
    else
      _zorv_error_handler(elf_msg::tls_ref_non_tls_def, name, tfile, nfile, nsec);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }

  // 14. Visibility.
  const unsigned int hvis = elf_entry_visibility(h);
  const unsigned int symvis = ELF_ST_VISIBILITY(sym->st_other);
  if (newdyn && hvis != STV_DEFAULT && !new_undefined) {
    // A library may not define what the program keeps to itself.
    *skip = true;
    h->shared_reference = 1;
    hi->shared_reference = 1;
    if (hvis == STV_PROTECTED) return zorv_elf_link_record_dynamic_symbol(info, h);
    return true;
  }
  if (!newdyn && symvis != STV_DEFAULT && h->shared_definition) {
    // The regular object's non-default visibility removes the library's
    // definition.
    if (hi->root.type == zorv_link_hash_indirect) {
      if (h->regular_reference) {
        hi->root.type = h->root.type;
        make_indirect(h, hi);
        run_copy_indirect(bed, info, hi, h);
        visibility_treatment(bed, info, h, symvis);
      }
      h = hi;
    }
    make_undefined_or_new(info, h, file);
    visibility_treatment(bed, info, h, symvis);
    return true;
  }

  // 15. Strength.
  if ((!newdyn && newdef && olddyn) || h->root.script_defined) newweak = false;
  if (newdyn && olddef) oldweak = false;
  const bool h_undefined =
      h->root.type == zorv_link_hash_undefined || h->root.type == zorv_link_hash_undefweak;
  if ((newfunc && oldfunc) || newweak || oldweak || (newdef && h_undefined)) *type_change_ok = true;
  if (*type_change_ok || h_undefined) *size_change_ok = true;

  // 16. Common-like definitions of shared objects: data in an allocated
  // section that is not loaded.
  auto alloc_not_load = [](const asection *s) {
    return s != nullptr && (s->flags & SEC_ALLOC) != 0 && (s->flags & SEC_LOAD) == 0;
  };
  const bool newdyncommon =
      newdyn && newdef && !newweak && !newfunc && sym->st_size != 0 && alloc_not_load(sec);
  bool olddyncommon = olddyn && olddef && h->root.type == zorv_link_hash_defined &&
                      h->shared_definition && h->size != 0 && !oldfunc && alloc_not_load(oldsec);

  // 17. The back end's say.
  if (bed->merge_symbol != nullptr) {
    if (!bed->merge_symbol(h, sym, psec, newdef, olddef, oldfile, oldsec)) return false;
    sec = *psec;
  }

  // 18. Two strong definitions in regular objects.
  if (olddef && !olddyn && !oldweak && newdef && !newdyn && !newweak && !matched_on_entry &&
      h->regular_definition &&
      !(_zorv_elf_is_plugin_file(oldfile) && !_zorv_elf_is_plugin_file(file))) {
    info->callbacks->multiple_definition(info, &h->root, file, sec, *pvalue);
    *skip = true;
    return true;
  }

  // 19. Two library commons of different sizes: the larger wins.
  if (newdyncommon && olddyncommon && sym->st_size != h->size) {
    info->callbacks->multiple_common(info, &h->root, file, zorv_link_hash_common, sym->st_size);
    if (sym->st_size > h->size) h->size = sym->st_size;
    *size_change_ok = true;
  }

  const bool h_common = h->root.type == zorv_link_hash_common;
  if (newdyn && newdef && (olddef || (h_common && (newweak || newfunc)))) {
    // 20. A library's definition that meets one already there counts as a
    // reference only.
    *override = file;
    *psec = zorv_und_section_ptr;
    *size_change_ok = true;
    if (h_common) *type_change_ok = true;
    return true;
  }
  if (newdyncommon && h_common) {
    // 21. A library's common-like symbol meeting a common one: it becomes a
    // common symbol of the old file's kind.
    *override = oldfile;
    *pvalue = sym->st_size;
    *psec = bed->common_section != nullptr ? bed->common_section(oldsec) : zorv_com_section_ptr;
    *size_change_ok = true;
  } else if (newdef && newweak && olddef) {
    // 22. A weak definition never replaces a definition.
    if (!(_zorv_elf_is_plugin_file(oldfile) && !_zorv_elf_is_plugin_file(file))) {
      *skip = true;
      newdef = false;
      elf_link_merge_st_other(file, h, sym->st_other, sec, newdef, newdyn);
      if (h->dynsym_index != -1 &&
          (elf_entry_visibility(h) == STV_INTERNAL || elf_entry_visibility(h) == STV_HIDDEN))
        run_hide_hook(bed, info, h, true);
    }
  }

  // 23. A regular object's symbol takes over from a library's definition.
  if (!newdyn) {
    elf_link_hash_entry *flip = nullptr;
    if ((newdef || (new_common && (oldweak || oldfunc))) && olddyn && olddef &&
        h->shared_definition) {
      zorv *owner = oldsec != nullptr ? oldsec->owner : oldfile;
      h->root.type = zorv_link_hash_undefined;
      h->root.u.undef.owner = owner;
      *size_change_ok = true;
      olddyncommon = false;
      if (new_common) {
        if (oldfunc) {
          h->shared_definition = 0;
          h->type = STT_NOTYPE;
        }
        *type_change_ok = true;
      }
      if (hi->root.type == zorv_link_hash_indirect)
        flip = hi;
      else
        h->version.vertree = nullptr;
    }
    if (new_common && olddyncommon) {
      info->callbacks->multiple_common(info, &h->root, file, zorv_link_hash_common, sym->st_size);
      if (h->size > *pvalue) *pvalue = h->size;
      if (pold_alignment != nullptr)
        *pold_alignment = oldsec->alignment_power;
      else
        ZORV_ASSERT_FAIL();
      h->root.type = zorv_link_hash_undefined;
      h->root.u.undef.owner = oldsec->owner;
      *size_change_ok = true;
      *type_change_ok = true;
      if (hi->root.type == zorv_link_hash_indirect)
        flip = hi;
      else
        h->version.vertree = nullptr;
    }
    if (flip != nullptr) {
      // References to x@@V of the library now reach the regular x.
      flip->root.type = h->root.type;
      flip->root.u.undef.owner = h->root.u.undef.owner;
      make_indirect(h, flip);
      run_copy_indirect(bed, info, flip, h);
      if (h->shared_definition) {
        h->shared_definition = 0;
        flip->shared_reference = 1;
      }
    }
  }
  return true;
}

bool _zorv_elf_add_default_symbol(zorv *file, zorv_link_info *info, elf_link_hash_entry *h,
                                  const char *name, const Elf_Internal_Sym *sym, asection *sec,
                                  zorv_vma value, zorv **poldfile, bool *dynsym) {
  // 1. Only a default-versioned name x@@V has aliases to make.
  if (h->versioned == elf_unversioned || h->versioned == elf_versioned_hidden) return true;
  const char *at = strchr(name, '@');
  if (h->versioned == elf_version_unknown) {
    if (at == nullptr) {
      h->versioned = elf_unversioned;
      return true;
    }
    if (at[1] != '@') {
      h->versioned = elf_versioned_hidden;
      return true;
    }
    h->versioned = elf_versioned;
  } else if (at == nullptr) {
    return true; // an unversioned definition after the default version
  }
  if (at[1] != '@') return true;

  const elf_backend_data *bed = get_elf_backend_data(file);
  const bool newdyn = (file->flags & FILE_DYNAMIC) != 0;
  const size_t len = strlen(name);
  // The pool hands out blocks of at most 32-bit sizes.
  if (len >= UINT32_MAX - 8) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  const size_t shortlen = size_t(at - name);
  const char *version_text = at + 2;
  // x@@V, x and x@V are each looked up more than once below.
  const zorv_versioned_hashes hashes = _zorv_hash_versioned(name, shortlen, len);
  zorv_hash_hints hints;
  hints.add(name, hashes.name, len);

  // 2. The plain name x.
  auto *shortname =
      static_cast<char *>(zorv_hash_allocate(&info->hash->table, unsigned(shortlen + 1)));
  if (shortname == nullptr) return false;
  memcpy(shortname, name, shortlen);
  shortname[shortlen] = '\0';
  hints.add(shortname, hashes.plain, shortlen);

  bool type_change_ok = false;
  bool size_change_ok = false;
  bool matched = true;
  bool skip = false;
  zorv *override = nullptr;
  asection *tmp_sec = sec;
  zorv_vma tmp_value = value;
  elf_link_hash_entry *hi = nullptr;
  if (!_zorv_elf_merge_symbol(file, info, shortname, sym, &tmp_sec, &tmp_value, &hi, poldfile,
                              nullptr, nullptr, &skip, &override, &type_change_ok, &size_change_ok,
                              &matched))
    return false;

  bool aliases_only = false; // go straight to x@V
  if (!skip) {
    const bool regular_def = hi->regular_definition ||
                             (hi->root.type == zorv_link_hash_defined && !hi->shared_definition);
    if (regular_def) {
      if (hi->version.vertree == nullptr && info->version_info != nullptr) {
        bool hide = false;
        hi->version.vertree = zorv_find_version_for_symbol(info->version_info, shortname, &hide);
        if (hi->version.vertree != nullptr && hide) {
          run_hide_hook(bed, info, hi, true);
          aliases_only = true;
        }
      }
      if (!aliases_only && hi->version.vertree != nullptr &&
          strcmp(hi->version.vertree->name, version_text) != 0)
        aliases_only = true;
    }
  }

  if (!skip && !aliases_only) {
    if (override != nullptr) {
      // A regular definition of x overrides this library's x@@V.
      hi = elf_follow_link(hi);
      make_indirect(h, hi);
      if (h->shared_definition) {
        h->shared_definition = 0;
        hi->shared_reference = 1;
        if (hi->regular_reference || hi->regular_definition) {
          if (!zorv_elf_link_record_dynamic_symbol(info, hi)) return false;
        }
      }
      hi = h;
    } else if (!zorv_link_relocatable(info)) {
      // A definition from a compiler-plugin object gives way.
      if ((hi->root.type == zorv_link_hash_defined || hi->root.type == zorv_link_hash_defweak) &&
          _zorv_elf_is_plugin_file(hi->root.u.def.section->owner)) {
        zorv *owner = hi->root.u.def.section->owner;
        hi->root.type = zorv_link_hash_undefined;
        hi->root.u.undef.owner = owner;
      }
      if (!add_indirect(info, file, shortname, name, &hi)) return false;
    }

    if (hi->root.type == zorv_link_hash_warning) hi = elf_entry(hi->root.u.i.link);
    if (hi->root.type == zorv_link_hash_indirect) {
      elf_link_hash_entry *ht = elf_entry(hi->root.u.i.link);
      run_copy_indirect(bed, info, ht, hi);
      elf_link_merge_st_other(file, ht, unsigned(hi->other), sec, true, newdyn);
      ht->shared_nonweak_reference |= hi->shared_nonweak_reference;
      hi->shared_definition_seen |= ht->shared_definition_seen;
      if (!*dynsym) {
        if (!newdyn) {
          if (info->output_type != zorv_link_output_executable || hi->shared_reference ||
              hi->shared_definition)
            *dynsym = true;
        } else if (hi->regular_reference) {
          *dynsym = true;
        }
      }
    }
  }

  // 3. The non-default alias x@V.
  auto *alias = static_cast<char *>(zorv_hash_allocate(&info->hash->table, unsigned(len)));
  if (alias == nullptr) return false;
  memcpy(alias, name, shortlen);
  memcpy(alias + shortlen, at + 1, len - shortlen); // drops one '@', keeps the NUL
  hints.add(alias, hashes.hidden, len - 1);
  type_change_ok = false;
  size_change_ok = false;
  skip = false;
  override = nullptr;
  tmp_sec = sec;
  tmp_value = value;
  hi = nullptr;
  if (!_zorv_elf_merge_symbol(file, info, alias, sym, &tmp_sec, &tmp_value, &hi, poldfile, nullptr,
                              nullptr, &skip, &override, &type_change_ok, &size_change_ok,
                              &matched))
    return false;

  if (skip) {
    // A strong x@V of a regular object beats a weak x@@V.
    if (newdyn || h->root.type != zorv_link_hash_defweak || hi->root.type != zorv_link_hash_defined)
      return true;
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = hi->root.u.def.section;
    h->root.u.def.value = hi->root.u.def.value;
    make_indirect(hi, h);
  } else if (override != nullptr) {
    if (hi->root.type != zorv_link_hash_defined && hi->root.type != zorv_link_hash_defweak)
      _zorv_error_handler(elf_msg::unexpected_indirect_redefinition, file, alias);
    return true;
  } else {
    if (!add_indirect(info, file, alias, name, &hi)) return false;
  }

  if (hi->root.type == zorv_link_hash_indirect) {
    run_copy_indirect(bed, info, h, hi);
    h->shared_nonweak_reference |= hi->shared_nonweak_reference;
    hi->shared_definition_seen |= h->shared_definition_seen;
    elf_link_merge_st_other(file, h, unsigned(hi->other), sec, true, newdyn);
    if (!*dynsym) {
      if (!newdyn) {
        if (info->output_type != zorv_link_output_executable || hi->shared_reference)
          *dynsym = true;
      } else if (hi->regular_reference) {
        *dynsym = true;
      }
    }
  }
  return true;
}
