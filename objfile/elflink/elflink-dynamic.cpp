// Dynamic sections, dynamic symbols and the sizing of a dynamic link.
//
// The dynamic loader sees an output only through its dynamic segment: the
// .dynamic table of DT_* entries points it at .dynsym/.dynstr, the hash
// tables, the version sections and the relocations it must apply. This
// module makes the linker-owned sections, decides which symbols the loader
// resolves (and which references bind inside the output), chooses the stack
// permissions, lets the back end size PLT, GOT and copy relocations, and
// appends the .dynamic entries in the order the loader's tools expect.
#include "objfile/elflink/elflink-dynamic.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"
#include "objfile/elf/elf-copy.h"
#include "objfile/elf/elf-layout.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elflink/elf-eh-frame.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink-dynsym.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink-versions.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The .dynamic tags this module appends.
namespace dt {
// These numbers are written to the output and read by the dynamic loader, so the ELF ABI fixes
// them and they cannot be renumbered.
constexpr int64_t PLTRELSZ = 2;
constexpr int64_t PLTGOT = 3;
constexpr int64_t HASH = 4;
constexpr int64_t STRTAB = 5;
constexpr int64_t SYMTAB = 6;
constexpr int64_t RELA = 7;
constexpr int64_t RELASZ = 8;
constexpr int64_t RELAENT = 9;
constexpr int64_t STRSZ = 10;
constexpr int64_t SYMENT = 11;
constexpr int64_t INIT = 12;
constexpr int64_t FINI = 13;
constexpr int64_t SONAME = 14;
constexpr int64_t RPATH = 15;
constexpr int64_t SYMBOLIC = 16;
constexpr int64_t REL = 17;
constexpr int64_t RELSZ = 18;
constexpr int64_t RELENT = 19;
constexpr int64_t PLTREL = 20;
constexpr int64_t DEBUG = 21;
constexpr int64_t TEXTREL = 22;
constexpr int64_t JMPREL = 23;
constexpr int64_t BIND_NOW = 24;
constexpr int64_t INIT_ARRAY = 25;
constexpr int64_t FINI_ARRAY = 26;
constexpr int64_t INIT_ARRAYSZ = 27;
constexpr int64_t FINI_ARRAYSZ = 28;
constexpr int64_t RUNPATH = 29;
constexpr int64_t FLAGS = 30;
constexpr int64_t PREINIT_ARRAY = 32;
constexpr int64_t PREINIT_ARRAYSZ = 33;
constexpr int64_t GNU_FLAGS_1 = 0x6ffffdf4;
constexpr int64_t GNU_HASH = 0x6ffffef5;
constexpr int64_t TLSDESC_PLT = 0x6ffffef6;
constexpr int64_t TLSDESC_GOT = 0x6ffffef7;
constexpr int64_t VERDEF = 0x6ffffffc;
constexpr int64_t VERDEFNUM = 0x6ffffffd;
constexpr int64_t VERNEED = 0x6ffffffe;
constexpr int64_t VERNEEDNUM = 0x6fffffff;
constexpr int64_t FLAGS_1 = 0x6ffffffb;
constexpr int64_t AUXILIARY = 0x7ffffffd;
constexpr int64_t FILTER = 0x7fffffff;
constexpr int64_t AUDIT = 0x6ffffefc;
constexpr int64_t DEPAUDIT = 0x6ffffefb;
} // namespace dt

// Bits collected in `info->dt_flags` while the link is sized and written together as the value of
// DT_FLAGS. DF_TEXTREL can turn up late, from _zorv_elf_maybe_set_textrel, which is why the sizing
// code appends that entry near its end.
constexpr uint64_t DF_SYMBOLIC = 0x2;
constexpr uint64_t DF_TEXTREL = 0x4;
constexpr uint64_t DF_BIND_NOW = 0x8;
constexpr uint64_t DF_STATIC_TLS = 0x10;
// DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN: meaningless for an executable.
constexpr uint64_t DF_1_LIBRARY_ONLY = 0x68;

constexpr uint32_t stack_rw = PF_R | PF_W;
constexpr uint32_t stack_rwx = PF_R | PF_W | PF_X;

const elf_backend_data *bed_of(const zorv *zfile) {
  return get_elf_backend_data(zfile);
}

// Asks about an input file. Whether the output is a shared object is a different question,
// answered by `info->output_type`.
bool is_shared(const zorv *zfile) {
  return (zfile->flags & FILE_DYNAMIC) != 0;
}

// A position-independent executable counts as an executable here, so its own definitions bind
// inside it just as those of a fixed-address one do.
bool is_executable(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_executable ||
         info->output_type == zorv_link_output_pie;
}

// Looks at the first section alone. A file without sections gives false, so the callers need no
// null check of their own before asking.
bool is_just_syms(const zorv *zfile) {
  return zfile->sections != nullptr && zfile->sections->sec_info_type == SEC_INFO_TYPE_JUST_SYMS;
}

// This module does its hiding through here, so that a back end with its own hook gets the chance
// to update its own state for the symbol. `force` asks for the symbol to become local outright.
void hide(zorv_link_info *info, const elf_backend_data *bed, elf_link_hash_entry *h, bool force) {
  if (bed->hide_symbol != nullptr)
    bed->hide_symbol(info, h, force);
  else
    _zorv_elf_link_hash_hide_symbol(info, h, force);
}

// Looks at this entry alone and does not follow indirect links. A caller holding an indirect entry
// must first go to the end of its chain.
bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak;
}
bool is_undefined(const elf_link_hash_entry *h) {
  return h->root.type == zorv_link_hash_undefined || h->root.type == zorv_link_hash_undefweak;
}

// A common symbol the link allocated counts as a regular definition.
bool common_turned_definition(const elf_link_hash_entry *h) {
  // Allocating a common symbol changes its type to defined without setting `regular_definition`;
  // _zorv_elf_fix_symbol_flags sets that flag later. Until then this test keeps such a symbol from
  // being taken for one that nobody in the output defines.
  return h->root.type == zorv_link_hash_defined && !h->shared_definition;
}

bool is_function_type(const elf_backend_data *bed, unsigned type) {
  return bed->is_function_type != nullptr ? bed->is_function_type(type)
                                          : _zorv_elf_is_function_type(type);
}

// Whether protected data may be referenced from outside the output, so a
// protected variable must still be reached through the GOT or a copy.
bool protected_data_external(const zorv_link_info *info, const elf_backend_data *bed) {
  // The option has three states: positive means yes, zero means no, and negative leaves the answer
  // to the back end's default.
  return info->extern_protected_data > 0 ||
         (info->extern_protected_data < 0 && bed->extern_protected_data);
}

// `align` is an exponent, so 3 means 8 bytes. A negative value keeps the alignment the new section
// came with, and anything over 62 is refused so that shifting 1 by the exponent stays within 64
// bits.
asection *make_section(zorv *dynobj, const char *name, flagword flags, int align) {
  asection *s = zorv_make_section_anyway_with_flags(dynobj, name, flags);
  if (s == nullptr) return nullptr;
  if (align >= 0) {
    if (align > 62) return nullptr;
    s->alignment_power = uint32_t(align);
  }
  return s;
}

// A PLT that is not loaded loses its contents and code flags, so it takes no room in the file.
// Otherwise it must be allocated, loaded and executable whatever the back end's general flags say.
flagword plt_flags(const elf_backend_data *bed) {
  flagword flags = bed->dynamic_section_flags;
  if (bed->plt_not_loaded)
    flags &= ~(SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
  else
    flags |= SEC_ALLOC | SEC_LOAD | SEC_CODE;
  if (bed->plt_readonly) flags |= SEC_READONLY;
  return flags;
}

// The file that owns the linker-made sections: the file at hand unless it
// is a shared object or a plugin's; then the first regular ELF input of
// this target.
zorv *choose_dynobj(zorv *zfile, zorv_link_info *info) {
  // The tests run in a needed order: flavour and `tdata` are checked before elf_tdata() is read,
  // since a foreign file has no ELF data to look at. When no input qualifies the file at hand is
  // returned after all, so the caller still gets an owner.
  if (!is_shared(zfile) && !_zorv_elf_is_plugin_file(zfile)) return zfile;
  uint32_t id = elf_hash_table(info)->target_id;
  for (zorv *in = info->input_zorvs; in != nullptr; in = in->link.next) {
    if ((in->flags & (FILE_DYNAMIC | FILE_LINKER_CREATED | FILE_PLUGIN)) != 0) continue;
    if (zorv_get_flavour(in) != zorv_target_elf_flavour || in->tdata == nullptr) continue;
    if (zorv_get_format(in) != zorv_object || elf_tdata(in)->object_id != id) continue;
    if (is_just_syms(in)) continue;
    return in;
  }
  return zfile;
}

// May be called any number of times. The first call settles the owner, and later calls with other
// files do not change it, so the linker-made sections stay together in one file. The string table
// is made here too because strings are added before the dynamic sections exist, for instance for
// local dynamic symbols.
bool ensure_dynobj(zorv *zfile, zorv_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->dynobj == nullptr) htab->dynobj = choose_dynobj(zfile, info);
  if (htab->dynstr == nullptr) {
    htab->dynstr = _zorv_elf_strtab_init();
    if (htab->dynstr == nullptr) return false;
  }
  return true;
}

// Adds a string to .dynstr and appends {tag, its index}.
bool add_string_entry(zorv_link_info *info, int64_t tag, const char *text) {
  // The entry's value is the index the string table returned. zorv_elf_add_dt_needed_tag relies on
  // this when it compares `d_val` with an index to find an entry that is already there.
  size_t index = _zorv_elf_strtab_add(elf_hash_table(info)->dynstr, text, true);
  if (index == elf_strtab_no_index) return false;
  return _zorv_elf_add_dynamic_entry(info, tag, index);
}

// Without a version script the answer is false, so callers can ask about any symbol.
bool made_local_by_version_script(zorv_link_info *info, elf_link_hash_entry *h) {
  return info->version_info != nullptr &&
         zorv_hide_symbol_by_version(info->version_info, h->root.root.string);
}

} // namespace

// ---------------------------------------------------------------------------
// Sections and linker-made symbols

bool _zorv_elf_create_got_section(zorv *zfile, zorv_link_info *info) {
  // Safe to repeat: once `sgot` is set the call does nothing. That lets a GOT be made early,
  // before _zorv_elf_create_target_dynamic_sections asks for it again. `sgot` is set after the
  // relocation section exists, so a non-null `sgot` implies a non-null `srelgot`.
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->sgot != nullptr) return true;
  const elf_backend_data *bed = bed_of(zfile);
  flagword flags = bed->dynamic_section_flags;
  int file_align = bed->s->log_file_align;

  asection *s = make_section(zfile, bed->rela_plts_and_copies_p ? ".rela.got" : ".rel.got",
                             flags | SEC_READONLY, file_align);
  if (s == nullptr) return false;
  htab->srelgot = s;
  s = make_section(zfile, ".got", flags, file_align);
  if (s == nullptr) return false;
  htab->sgot = s;
  if (bed->want_got_plt) {
    s = make_section(zfile, ".got.plt", flags, file_align);
    if (s == nullptr) return false;
    htab->sgotplt = s;
  }
  // The GOT header (the loader's reserved words) opens the last section made.
  s->size += bed->got_header_size;
  // The symbol is placed at offset 0 of the section that received the header. With .got.plt wanted
  // and a header of 24 bytes, .got.plt starts out 24 bytes long, .got stays at 0, and the symbol
  // names the start of .got.plt.
  if (bed->want_got_sym) {
    htab->hgot = _zorv_elf_define_linker_symbol(zfile, info, s, "_GLOBAL_OFFSET_TABLE_");
    if (htab->hgot == nullptr) return false;
  }
  return true;
}

// Makes the PLT with its relocations, then the GOT, then the room for copied variables. The
// pointers stored in the hash table are what later sizing tests, so a section the back end does
// not want leaves its pointer unset.
bool _zorv_elf_create_target_dynamic_sections(zorv *zfile, zorv_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = bed_of(zfile);
  flagword flags = bed->dynamic_section_flags;
  int file_align = bed->s->log_file_align;
  bool rela = bed->rela_plts_and_copies_p;

  // The back end's `plt_alignment` is an exponent like the other alignments here. The flags come
  // from plt_flags because, unlike its neighbours, the PLT may be code or may be absent from the
  // file.
  asection *s = make_section(zfile, ".plt", plt_flags(bed), int(bed->plt_alignment));
  if (s == nullptr) return false;
  htab->splt = s;
  if (bed->want_plt_sym) {
    htab->hplt = _zorv_elf_define_linker_symbol(zfile, info, s, "_PROCEDURE_LINKAGE_TABLE_");
    if (htab->hplt == nullptr) return false;
  }
  s = make_section(zfile, rela ? ".rela.plt" : ".rel.plt", flags | SEC_READONLY, file_align);
  if (s == nullptr) return false;
  htab->srelplt = s;

  // Returns at once if a relocation scan or another caller has already made the GOT.
  if (!_zorv_elf_create_got_section(zfile, info)) return false;

  if (bed->want_dynbss) {
    // Allocated but without contents: it takes address space at run time and no bytes in the file,
    // as .bss does. _zorv_elf_adjust_dynamic_copy hands out its room one variable at a time.
    s = make_section(zfile, ".dynbss", SEC_ALLOC | SEC_LINKER_CREATED, -1);
    if (s == nullptr) return false;
    htab->sdynbss = s;
    if (bed->want_dynrelro) {
      s = make_section(zfile, ".data.rel.ro", flags, -1);
      if (s == nullptr) return false;
      htab->sdynrelro = s;
    }
    // Copy relocations exist only in executables.
    if (is_executable(info)) {
      s = make_section(zfile, rela ? ".rela.bss" : ".rel.bss", flags | SEC_READONLY, file_align);
      if (s == nullptr) return false;
      htab->srelbss = s;
      if (bed->want_dynrelro) {
        s = make_section(zfile, rela ? ".rela.data.rel.ro" : ".rel.data.rel.ro",
                         flags | SEC_READONLY, file_align);
        if (s == nullptr) return false;
        htab->sreldynrelro = s;
      }
    }
  }
  return true;
}

elf_link_hash_entry *_zorv_elf_define_linker_symbol(zorv *zfile, zorv_link_info *info,
                                                    asection *section, const char *name) {
  // The lookup does not create the entry. When there is none, `entry` is null and the generic
  // linker makes one; otherwise the existing entry is reused, so references already bound to it
  // see the new definition.
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, false, false, false);
  // A definition from an unneeded as-needed library must not survive.
  if (h != nullptr) h->root.type = zorv_link_hash_new;
  zorv_link_hash_entry *entry = h != nullptr ? &h->root : nullptr;
  const elf_backend_data *bed = bed_of(zfile);
  if (!_zorv_generic_link_add_one_symbol(info, zfile, name, SYM_GLOBAL, section, 0, nullptr, false,
                                         bed->collect, &entry))
    return nullptr;
  h = elf_entry(entry);
  if (h == nullptr) {
    ZORV_ASSERT_FAIL();
    return nullptr;
  }
  h->root.linker_defined = 1;
  h->regular_definition = 1;
  h->type = STT_OBJECT;
  h->non_elf = 0;
  // Internal visibility is stricter than hidden and is left as it is. The mask changes the two
  // visibility bits and keeps the rest of `other`.
  if (elf_entry_visibility(h) != STV_INTERNAL) h->other = (h->other & ~0x3u) | STV_HIDDEN;
  // Forced local, so the linker's own symbol is not offered to other modules and the output's
  // references to it bind inside.
  hide(info, bed, h, true);
  return h;
}

// ---------------------------------------------------------------------------
// Script assignments, start/stop symbols, DT_NEEDED

bool zorv_elf_record_link_assignment(zorv *output, zorv_link_info *info, const char *name,
                                     bool provide, bool hidden) {
  // Called for a script's assignment to `name`, before the sizes are known. It does not compute
  // the value; it settles the symbol's flags so that later passes treat it as defined by the
  // output, and makes it dynamic where another module may need it.
  if (!is_elf_hash_table(info->hash)) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  // A PROVIDE must not bring a symbol into being, so its lookup does not create one. A missing
  // entry is then success, while for a plain assignment, which does create, a null entry means the
  // allocation failed. `return provide` covers both.
  elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, !provide, true, false);
  if (h == nullptr) return provide;
  // A warning entry stands in front of the real symbol; the flags must be set on the symbol behind
  // it.
  if (h->root.type == zorv_link_hash_warning) h = elf_entry(h->root.u.i.link);

  if (h->versioned == elf_version_unknown) {
    // "foo@@V1" is a default version and gives elf_versioned. "foo@V1" has a single '@' after a
    // name and gives elf_versioned_hidden. A leading '@' also gives elf_versioned, and a name
    // without '@' leaves the state unknown.
    const char *at = strchr(name, '@');
    if (at != nullptr)
      h->versioned = (at != name && at[1] != '@') ? elf_versioned_hidden : elf_versioned;
  }

  // The flag is cleared below, so the dynamic list is consulted once per symbol and a second
  // assignment to the same name skips this step.
  if (h->non_elf) {
    if (!h->forced_dynamic && !zorv_link_relocatable(info)) {
      // With `dynamic_list_data` set, data symbols count as listed without being named. Others
      // must match an entry of the list.
      bool listed = info->dynamic_list_data && (h->type == STT_OBJECT || h->type == STT_COMMON);
      if (!listed && info->dynamic_list != nullptr && info->dynamic_list->match != nullptr)
        listed = info->dynamic_list->match(&info->dynamic_list->head, nullptr, name) != nullptr;
      if (listed) {
        h->forced_dynamic = 1;
        h->root.ref_by_dynamic = 1;
      }
    }
    h->non_elf = 0;
  }

  const elf_backend_data *bed = bed_of(output);
  switch (h->root.type) {
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
  case zorv_link_hash_common:
  case zorv_link_hash_new:
    break;
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak: {
    // The assignment defines the symbol, so it must stop looking undefined to the passes that
    // follow. Whether it is on the list of undefined symbols is asked before the type changes, and
    // the list is repaired afterwards, when the entry already shows its new type.
    bool listed = zorv_link_hash_referenced(&htab->root, &h->root);
    h->root.type = zorv_link_hash_new;
    if (listed) zorv_link_repair_undef_list(&htab->root);
    break;
  }
  case zorv_link_hash_indirect: {
    // A versioned symbol of a shared library points here: the assignment
    // takes over, so the chain's end now stands for this entry.
    elf_link_hash_entry *def = elf_follow_link(h);
    // Turns the link around: if "foo" pointed to "foo@@V1", then "foo@@V1" now points to "foo".
    // The flags gathered at the old end are copied over last, once the direction is settled, so
    // references made through the versioned name are not lost.
    def->root.type = zorv_link_hash_indirect;
    def->root.u.i.link = &h->root;
    h->root.type = zorv_link_hash_undefined;
    if (bed->copy_indirect_symbol != nullptr)
      bed->copy_indirect_symbol(info, h, def);
    else
      _zorv_elf_link_hash_copy_indirect(info, h, def);
    break;
  }
  default:
    ZORV_ASSERT_FAIL();
    return false;
  }

  // Until now only a shared library defined it. The library's version must go, as the output's own
  // definition does not carry it.
  if (h->shared_definition && !h->regular_definition) {
    h->version.verdef = nullptr;
    // The generic linker then forces the script's value.
    if (provide) h->root.type = zorv_link_hash_undefined;
  }

  // The mark keeps elf_link_gc_sweep_symbol from sweeping the symbol, which would hide it and
  // clear the definition flag set here.
  h->gc_mark = 1;
  h->regular_definition = 1;

  if (hidden) {
    if (elf_entry_visibility(h) != STV_INTERNAL) h->other = (h->other & ~0x3u) | STV_HIDDEN;
    hide(info, bed, h, true);
  }

  // The symbol may have been given a dynamic index before its visibility was known to be hidden or
  // internal. Forcing it local corrects that, and also keeps the next step from touching it.
  if (!zorv_link_relocatable(info) && h->dynsym_index != -1) {
    unsigned vis = elf_entry_visibility(h);
    if (vis == STV_INTERNAL || vis == STV_HIDDEN) h->forced_local = 1;
  }

  // The loader needs the symbol when a shared library defines or refers to it, or when the output
  // is itself a shared library. In an executable that no library asks about, it stays out of
  // .dynsym.
  if (!h->forced_local && h->dynsym_index == -1 &&
      (h->shared_definition || h->shared_reference ||
       info->output_type == zorv_link_output_shared)) {
    if (!zorv_elf_link_record_dynamic_symbol(info, h)) return false;
    // The strong definition of a weak alias goes with it.
    if (h->is_weak_alias) {
      elf_link_hash_entry *def = h->aux.alias;
      // The aliases of a symbol form a ring through `aux.alias`, in which the strong definition is
      // the member without `is_weak_alias`. The test against `h` stops the walk after one turn.
      while (def != nullptr && def->is_weak_alias && def != h)
        def = def->aux.alias;
      if (def != nullptr && def->dynsym_index == -1 &&
          !zorv_elf_link_record_dynamic_symbol(info, def))
        return false;
    }
  }
  return true;
}

int zorv_elf_link_record_local_dynamic_symbol(zorv_link_info *info, zorv *input,
                                              int64_t input_indx) {
  // Returns 1 when the symbol is recorded, now or earlier; 0 on failure; and 2 when the symbol's
  // section is not in the output, so there is nothing to record.
  if (!is_elf_hash_table(info->hash)) return 0;
  elf_link_hash_table *htab = elf_hash_table(info);
  // File and index together identify a local symbol; asking twice must not create a second entry
  // or raise the count again.
  for (elf_link_local_dynamic_entry *e = htab->dynlocal; e != nullptr; e = e->next)
    if (e->input == input && e->input_indx == input_indx) return 1;

  elf_object_data *t = elf_tdata(input);
  Elf_Internal_Shdr *symhdr = &t->symtab_hdr;
  const elf_backend_data *bed = bed_of(input);
  // The division gives the number of symbols in the table: 240 bytes of 24-byte symbols make 10,
  // so indexes 0 to 9 pass. This runs before the read so that a bad index does not reach past the
  // table.
  if (input_indx < 0 || symhdr->sh_size / bed->s->sizeof_sym <= uint64_t(input_indx)) return 0;
  // One symbol is read into memory of its own, since no buffers are passed. It is copied to the
  // stack and freed at once, so the early returns below have nothing to release.
  Elf_Internal_Sym *sym =
      zorv_elf_get_elf_syms(input, symhdr, 1, size_t(input_indx), nullptr, nullptr, nullptr);
  if (sym == nullptr) return 0;
  Elf_Internal_Sym isym = *sym;
  free(sym);
  // Undefined and reserved indexes, such as absolute ones, name no input section and skip the
  // test. For the others, the absolute section as output means that the section was discarded.
  if (isym.st_shndx != SHN_UNDEF && isym.st_shndx < SHN_LORESERVE) {
    asection *s = zorv_elf_index_to_section(input, isym.st_shndx);
    if (s == nullptr || zorv_is_abs_section(s->output_section)) return 2;
  }

  auto *entry = static_cast<elf_link_local_dynamic_entry *>(
      zorv_alloc(input, sizeof(elf_link_local_dynamic_entry)));
  if (entry == nullptr) return 0;
  *entry = {};
  entry->input = input;
  entry->input_indx = input_indx;
  // -1 means not numbered yet, which is also what _zorv_elf_link_lookup_local_dynsym_index returns
  // for a symbol that was never recorded.
  entry->dynindx = -1;
  entry->isym = isym;
  // Must come before the string is added, as it makes the `dynstr` table the name goes into.
  if (!ensure_dynobj(input, info)) return 0;
  const char *name =
      zorv_elf_string_from_section(input, symhdr->sh_link, uint32_t(entry->isym.st_name));
  if (name == nullptr) return 0;
  size_t index = _zorv_elf_strtab_add(htab->dynstr, name, false);
  if (index == elf_strtab_no_index) return 0;
  // Until here `st_name` was an offset into the input's string table, needed to read the name just
  // above. From now on it is an index into the output's dynamic strings.
  entry->isym.st_name = uint32_t(index);
  // The binding is forced to local and the type kept, because the entry goes among the local
  // symbols of .dynsym whatever binding the input gave it.
  entry->isym.st_info = ELF_ST_INFO(STB_LOCAL, ELF_ST_TYPE(entry->isym.st_info));
  // Linked in last, so an entry that failed on the way does not appear in the list or in the
  // count.
  entry->next = htab->dynlocal;
  htab->dynlocal = entry;
  ++htab->local_dynsym_count;
  return 1;
}

int64_t _zorv_elf_link_lookup_local_dynsym_index(zorv_link_info *info, zorv *input,
                                                 int64_t input_indx) {
  // A linear search of the same list the recording function fills. -1 covers three cases: a
  // foreign hash table, a symbol not recorded, and one not yet numbered.
  if (!is_elf_hash_table(info->hash)) return -1;
  for (elf_link_local_dynamic_entry *e = elf_hash_table(info)->dynlocal; e != nullptr; e = e->next)
    if (e->input == input && e->input_indx == input_indx) return e->dynindx;
  return -1;
}

zorv_link_hash_entry *zorv_elf_define_start_stop(zorv_link_info *info, const char *name,
                                                 asection *section) {
  // Defines a symbol that marks a section boundary, if something wants it. Null means that nothing
  // was defined, or that the symbol could not be made dynamic. A definition from the script takes
  // precedence and is left alone.
  elf_link_hash_entry *h = elf_link_hash_lookup(elf_hash_table(info), name, false, false, true);
  if (h == nullptr || h->root.script_defined) return nullptr;
  // Wanted when undefined, or when regular code refers to it or a library defines it and the
  // output has no definition of its own. A common symbol is excluded, since it will become a
  // definition itself.
  bool wanted =
      is_undefined(h) || ((h->regular_reference || h->shared_definition) &&
                          !h->regular_definition && h->root.type != zorv_link_hash_common);
  if (!wanted) return nullptr;
  // Must be read before `shared_definition` is cleared below; it decides at the end whether the
  // symbol goes into .dynsym.
  bool was_shared = h->shared_reference || h->shared_definition;
  h->version.verdef = nullptr;
  h->root.type = zorv_link_hash_defined;
  h->root.u.def.section = section;
  h->root.u.def.value = 0;
  h->regular_definition = 1;
  h->shared_definition = 0;
  h->start_stop = 1;
  h->link_extra.start_stop_section = section;
  // Names with a leading dot are made local at once. For the others the configured visibility
  // applies only where the inputs left the default, so a stricter choice made in the source
  // survives.
  if (name[0] == '.') {
    hide(info, bed_of(info->output_zorv), h, true);
  } else if (elf_entry_visibility(h) == STV_DEFAULT) {
    h->other = (h->other & ~0x3u) | (unsigned(info->start_stop_visibility) & 0x3u);
    if (was_shared && !zorv_elf_link_record_dynamic_symbol(info, h)) return nullptr;
  }
  return &h->root;
}

int zorv_elf_add_dt_needed_tag(zorv *zfile, zorv_link_info *info) {
  // Returns 0 when an entry was added, 1 when the library was already listed, and -1 on failure.
  if (!ensure_dynobj(zfile, info)) return -1;
  elf_link_hash_table *htab = elf_hash_table(info);
  const char *soname = zorv_elf_get_dt_needed_name(zfile);
  if (soname == nullptr) return -1;
  size_t index = _zorv_elf_strtab_add(htab->dynstr, soname, false);
  if (index == elf_strtab_no_index) return -1;

  // A reference count other than 1 says that the string was in the table before, but not why: it
  // could also be a symbol's name. So the entries themselves are searched for a DT_NEEDED with
  // this index.
  if (_zorv_elf_strtab_refcount(htab->dynstr, index) != 1 && htab->dynamic != nullptr) {
    const elf_backend_data *bed = bed_of(htab->dynobj);
    asection *sdyn = htab->dynamic;
    size_t entsize = bed->s->sizeof_dyn;
    for (zorv_size_type at = 0; sdyn->contents != nullptr && at + entsize <= sdyn->size;
         at += entsize) {
      Elf_Internal_Dyn dyn;
      bed->s->swap_dyn_in(htab->dynobj, sdyn->contents + at, &dyn);
      if (dyn.d_tag == DT_NEEDED && dyn.d_un.d_val == index) {
        // Gives back the reference that the add above took, since no new entry will hold it.
        _zorv_elf_strtab_delref(htab->dynstr, index);
        return 1;
      }
    }
  }

  // This library may be the first thing to need a dynamic section. Appending an entry without one
  // would run into the assertion in _zorv_elf_add_dynamic_entry.
  if (!_zorv_elf_link_create_dynamic_sections(htab->dynobj, info)) return -1;
  if (!_zorv_elf_add_dynamic_entry(info, DT_NEEDED, index)) return -1;
  return 0;
}

bool _zorv_elf_link_record_pie_undefweak(zorv_link_info *info, elf_link_hash_entry *h) {
  // A weak symbol with no definition is left to the loader in a position-independent executable,
  // so a library present at run time may still supply it. One that already has a dynamic index
  // needs nothing more.
  if (info->output_type == zorv_link_output_pie && h->dynsym_index == -1 &&
      h->root.type == zorv_link_hash_undefweak)
    return zorv_elf_link_record_dynamic_symbol(info, h);
  return true;
}

// ---------------------------------------------------------------------------
// The two questions of every relocation

bool elf_symbolic_bind(const elf_link_hash_entry *h, const zorv_link_info *info) {
  // A unique symbol must have one definition in the whole process, so it is not bound to this
  // output's copy even under symbolic binding. With a dynamic list, the symbols not on it bind
  // inside.
  if (h->unique_global) return false;
  return h->start_stop || info->bind_symbolic || (info->has_dynamic_list && !h->forced_dynamic);
}

bool _zorv_elf_symbol_refs_local_p(elf_link_hash_entry *h, zorv_link_info *info,
                                   bool local_protected) {
  // Whether a reference to `h` can be resolved inside the output. The tests go from certain to
  // conditional, so their order matters. A default-visibility function exported from a shared
  // library without symbolic binding passes all the early ones and gives false; the same function
  // in an executable gives true. A null `h` stands for a local symbol.
  if (h == nullptr) return true;
  unsigned vis = elf_entry_visibility(h);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN || h->forced_local) return true;
  // Not defined in the output, so the value has to come from another module.
  if (!h->regular_definition && !common_turned_definition(h)) return false;
  // Without a dynamic index the loader cannot see the symbol, so no other module can replace it.
  if (h->dynsym_index == -1) return true;
  if (is_executable(info) || elf_symbolic_bind(h, info)) return true;
  if (vis == STV_DEFAULT) return false;

  // Protected: binds locally unless references from outside may see it.
  if (!is_elf_hash_table(info->hash) || info->indirect_extern_access > 0) return true;
  const elf_backend_data *bed = bed_of(info->output_zorv);
  // A program may hold its own copy of the library's protected variable. Both must then agree on
  // one address, and the caller's `local_protected` says whether its kind of reference can bind
  // locally anyway.
  if (protected_data_external(info, bed)) return local_protected;
  // A function's address may be compared across modules, where another module could see a
  // different address for it, so the caller decides. Protected data binds here once the external
  // case above is ruled out.
  return is_function_type(bed, h->type) ? local_protected : true;
}

bool _zorv_elf_dynamic_symbol_p(elf_link_hash_entry *h, zorv_link_info *info,
                                bool not_local_protected) {
  // Whether the loader must resolve references to `h`. It is close to the opposite of
  // _zorv_elf_symbol_refs_local_p, but follows indirect links first and treats protected functions
  // by its own parameter.
  if (h == nullptr) return false;
  h = elf_follow_link(h);
  if (h->dynsym_index == -1 || h->forced_local) return false;
  unsigned vis = elf_entry_visibility(h);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN) return false;
  bool binding_stays_local = is_executable(info) || elf_symbolic_bind(h, info);
  // Protected symbols bind inside, except a function when the caller sets `not_local_protected`,
  // as it would for a reference where the function's address has to match in all modules.
  if (vis == STV_PROTECTED) {
    if (!is_elf_hash_table(info->hash)) return false;
    if (!not_local_protected || !is_function_type(bed_of(info->output_zorv), h->type))
      binding_stays_local = true;
  }
  // Asked before the binding result is used: in an executable `binding_stays_local` is true even
  // for a function from a library, and yet the loader has to find that one.
  if (!h->regular_definition && !common_turned_definition(h)) return true;
  return !binding_stays_local;
}

bool _zorv_elf_adjust_dynamic_copy(zorv_link_info *info, elf_link_hash_entry *h, asection *dynbss) {
  // Moves a library's variable into the executable's own space, where a copy relocation will fill
  // it at start-up. The symbol must be defined when this is called, as its section and value are
  // read here and then overwritten.
  asection *sec = h->root.u.def.section;
  unsigned int power = sec->alignment_power;
  zorv_vma value = h->root.u.def.value;
  // The variable's own alignment is not recorded, so the strongest one its address allows is used.
  // With a section exponent of 5 and value 72, neither 32 nor 16 divides 72 but 8 does, so the
  // result is 3.
  while (power > 0 && (value & ((zorv_vma(1) << power) - 1)) != 0)
    --power;
  // The section's alignment is raised when needed and not lowered, so variables placed earlier
  // keep theirs.
  if (power > dynbss->alignment_power) {
    if (power > 62) return false;
    dynbss->alignment_power = power;
  }
  // Rounds the section's end up to the alignment. With a size of 20 and an alignment of 8 the
  // variable goes to offset 24, and a variable of 4 bytes then brings the size to 28.
  zorv_vma align = zorv_vma(1) << power;
  zorv_vma offset = dynbss->size + (align - 1) < dynbss->size
                        ? ~zorv_vma(0)
                        : (dynbss->size + (align - 1)) & ~(align - 1);
  h->root.u.def.section = dynbss;
  h->root.u.def.value = offset;
  dynbss->size = offset + h->size;

  // The library binds its own references to its protected variable directly, so it would go on
  // using the original while the program uses the copy. This is reported through the error
  // callback, and the function still returns true.
  if (h->protected_shared_definition) {
    const elf_backend_data *bed = bed_of(dynbss->owner);
    bool external = info->extern_protected_data > 0 ||
                    (info->extern_protected_data < 0 && bed->extern_protected_data);
    if (!external)
      info->callbacks->error_printf(elf_msg::copy_reloc_protected, h->root.root.string);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Per-section dynamic relocation sections

namespace {

const char *dynamic_reloc_name(zorv *zfile, asection *sec, bool is_rela) {
  // Prefixes the section's name, giving ".rela.data" for .data. The result is copied into memory
  // of `zfile` because the local string is gone on return.
  if (sec->name == nullptr) return nullptr;
  std::string name = std::string(is_rela ? ".rela" : ".rel") + sec->name;
  auto *copy = static_cast<char *>(zorv_alloc(zfile, name.size() + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}

} // namespace

asection *_zorv_elf_get_dynamic_reloc_section(zorv *zfile, asection *sec, bool is_rela) {
  // Finds a section and does not make one. A hit is remembered in `sreloc`; a miss is not, so a
  // call after the section has been made finds it.
  elf_section_data *data = elf_section_data_of(sec);
  if (data != nullptr && data->sreloc != nullptr) return data->sreloc;
  const char *name = dynamic_reloc_name(zfile, sec, is_rela);
  if (name == nullptr) return nullptr;
  asection *sreloc = zorv_get_linker_section(zfile, name);
  if (sreloc != nullptr && data != nullptr) data->sreloc = sreloc;
  return sreloc;
}

asection *_zorv_elf_make_dynamic_reloc_section(asection *sec, zorv *dynobj, unsigned int align,
                                               zorv *zfile, bool is_rela) {
  // Input sections of the same name share one relocation section in `dynobj`, found by name. The
  // pointer kept in each section's data spares building and looking up the name for each further
  // relocation.
  elf_section_data *data = elf_section_data_of(sec);
  if (data != nullptr && data->sreloc != nullptr) return data->sreloc;
  if (dynobj == nullptr) return nullptr;
  const char *name = dynamic_reloc_name(zfile, sec, is_rela);
  if (name == nullptr) return nullptr;
  asection *sreloc = zorv_get_linker_section(dynobj, name);
  if (sreloc == nullptr) {
    flagword flags = SEC_HAS_CONTENTS | SEC_READONLY | SEC_IN_MEMORY | SEC_LINKER_CREATED;
    // Relocations against a section that is not loaded, such as debugging information, must not be
    // loaded either, so allocation follows the section they apply to.
    if ((sec->flags & SEC_ALLOC) != 0) flags |= SEC_ALLOC | SEC_LOAD;
    sreloc = make_section(dynobj, name, flags, int(align));
    if (sreloc == nullptr) return nullptr;
    // The name alone could make the reader guess the wrong type.
    if (elf_section_data *rdata = elf_section_data_of(sreloc))
      rdata->this_hdr.sh_type = is_rela ? SHT_RELA : SHT_REL;
  }
  if (data != nullptr) data->sreloc = sreloc;
  return sreloc;
}

// ---------------------------------------------------------------------------
// Back-end defaults

bool _zorv_elf_omit_section_dynsym_default(zorv *, zorv_link_info *info, asection *section) {
  // True means that the output section gets no symbol in .dynsym. Two phases share this function:
  // while `text_index_section` is null it judges by the section itself, and once the index
  // sections are chosen it admits those alone.
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_section_data *data = elf_section_data_of(section);
  uint32_t type = data != nullptr ? data->this_hdr.sh_type : SHT_NULL;
  // SHT_NULL is let through along with the two ordinary types because the type may not have been
  // decided yet when this is asked.
  if (type != SHT_PROGBITS && type != SHT_NOBITS && type != SHT_NULL) return true;
  if (htab->text_index_section != nullptr)
    return section != htab->text_index_section && section != htab->data_index_section;
  if (htab->dynobj == nullptr) return false;
  // Leaves out an output section that holds the linker-made section of the same name, such as
  // .got, since input relocations do not refer to it.
  asection *ip = zorv_get_linker_section(htab->dynobj, section->name);
  return ip != nullptr && ip->output_section == section;
}

bool _zorv_elf_omit_section_dynsym_all(zorv *, zorv_link_info *, asection *) {
  return true;
}

namespace {

bool index_candidate(zorv *output, zorv_link_info *info, asection *s) {
  const elf_backend_data *bed = bed_of(output);
  // Both bits are tested in one comparison: the section must be allocated and must not be
  // excluded.
  if ((s->flags & (SEC_EXCLUDE | SEC_ALLOC)) != SEC_ALLOC) return false;
  auto omit = bed->omit_section_dynsym != nullptr ? bed->omit_section_dynsym
                                                  : _zorv_elf_omit_section_dynsym_default;
  return !omit(output, info, s);
}

// The first candidate (non-TLS preferred, else the last TLS one) among the
// sections that pass `extra`.
asection *first_index_section(zorv *output, zorv_link_info *info, flagword need, flagword refuse) {
  // A thread-local section is remembered but the search goes on, and the first ordinary one ends
  // it. With .tdata, .tbss and .data the result is .data; with the first two alone it is .tbss.
  asection *found = nullptr;
  for (asection *s = output->sections; s != nullptr; s = s->next) {
    if ((s->flags & need) != need || (s->flags & refuse) != 0) continue;
    if (!index_candidate(output, info, s)) continue;
    found = s;
    if ((s->flags & SEC_THREAD_LOCAL) == 0) break;
  }
  return found;
}

} // namespace

void _zorv_elf_init_1_index_section(zorv *output, zorv_link_info *info) {
  // For back ends that express all section-relative dynamic relocations against one section.
  elf_hash_table(info)->text_index_section = first_index_section(output, info, 0, 0);
}

void _zorv_elf_init_2_index_sections(zorv *output, zorv_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  // `text_index_section` has to be stored last. As soon as it is set, the default omit test
  // refuses every section but the chosen ones, so setting it before the search for the data
  // section would make that search fail.
  htab->data_index_section = first_index_section(output, info, 0, SEC_READONLY);
  asection *text = first_index_section(output, info, SEC_READONLY, 0);
  // An output without a read-only candidate uses the data section for both, so the text pointer is
  // null only when neither was found.
  htab->text_index_section = text != nullptr ? text : htab->data_index_section;
}

zorv_vma _zorv_elf_default_got_entry_size(zorv *zfile, zorv_link_info *, elf_link_hash_entry *,
                                          zorv *, uint64_t) {
  // The word size in bytes, 8 for a 64-bit target, the same for any symbol. A back end whose
  // entries take several words supplies its own function.
  return bed_of(zfile)->s->arch_size / 8;
}

// ---------------------------------------------------------------------------
// .dynamic entries

bool _zorv_elf_add_dynamic_entry(zorv_link_info *info, int64_t tag, uint64_t value) {
  // Appends one entry, so the order of calls is the order of the table. Many callers pass 0
  // because no address is known while sizing; at this stage it is the entry's room that counts.
  // The contents may move with each call, so a pointer into them must not be kept across one.
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  asection *s = htab->dynamic;
  if (s == nullptr || htab->dynobj == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  // Noted here so that later passes need not search the table to learn that there are dynamic
  // relocations.
  if (tag == dt::RELA || tag == dt::REL) htab->dynamic_relocs = true;
  const elf_backend_data *bed = bed_of(htab->dynobj);
  uint64_t entsize = bed->s->sizeof_dyn;
  uint64_t newsize = s->size + entsize;
  // Guards against wrap-around of the size. Both this return and a failed reallocation leave the
  // old contents and size as they were.
  if (newsize < s->size) return false;
  auto *grown = static_cast<zorv_byte *>(zorv_realloc(s->contents, newsize));
  if (grown == nullptr) return false;
  s->contents = grown;
  Elf_Internal_Dyn dyn{};
  dyn.d_tag = tag;
  dyn.d_un.d_val = value;
  // Written at the old end, before the size is updated: with 16-byte entries and a size of 32, the
  // entry goes to offset 32 and the size becomes 48.
  bed->s->swap_dyn_out(htab->dynobj, &dyn, s->contents + s->size);
  s->size = newsize;
  return true;
}

asection *_zorv_elf_find_readonly_dynreloc(elf_link_hash_entry *h) {
  for (elf_dyn_relocs *p = h->dyn_relocs; p != nullptr; p = p->next) {
    // The output section's flag counts, since that decides whether the memory is writable at run
    // time. What is returned is the input section, so that a message can name the file at fault.
    asection *s = p->sec != nullptr ? p->sec->output_section : nullptr;
    if (s != nullptr && (s->flags & SEC_READONLY) != 0) return p->sec;
  }
  return nullptr;
}

bool _zorv_elf_maybe_set_textrel(elf_link_hash_entry *h, void *data) {
  // A callback for walking the hash table, where false ends the walk. The false at the bottom
  // therefore means found, not failed, and the result is passed on through DF_TEXTREL in
  // `dt_flags`.
  if (h->root.type == zorv_link_hash_indirect) return true;
  auto *info = static_cast<zorv_link_info *>(data);
  asection *sec = _zorv_elf_find_readonly_dynreloc(h);
  if (sec == nullptr) return true;
  info->dt_flags |= DF_TEXTREL;
  if (info->callbacks->map_printf != nullptr)
    info->callbacks->map_printf(elf_msg::dynamic_reloc_in_readonly, sec->owner, h->root.root.string,
                                sec);
  if (info->textrel_check != 0)
    info->callbacks->error_printf(elf_msg::reloc_in_readonly_warning, sec->owner,
                                  h->root.root.string, sec);
  // One report is enough.
  return false;
}

bool _zorv_elf_add_dynamic_tags(zorv *output, zorv_link_info *info, bool need_dynamic_reloc) {
  elf_link_hash_table *htab = elf_hash_table(info);
  // Has to run after the PLT and its relocations are sized, because the entries are chosen by
  // whether those sections are empty. Without dynamic sections there is no table and nothing to
  // do.
  if (!htab->dynamic_sections_created) return true;
  const elf_backend_data *bed = bed_of(output);
  auto add = [&](int64_t tag, uint64_t value) {
    return _zorv_elf_add_dynamic_entry(info, tag, value);
  };

  // The loader stores the address of its debugging record in this entry, where a debugger looks
  // for it in the running program.
  if (is_executable(info) && !add(dt::DEBUG, 0)) return false;
  if ((htab->dt_pltgot_required || (htab->splt != nullptr && htab->splt->size != 0)) &&
      !add(dt::PLTGOT, 0))
    return false;
  // These three belong together. If the PLT turns out empty later,
  // _zorv_elf_strip_zero_sized_dynamic_sections removes the same three. The value of DT_PLTREL is
  // itself a tag, 7 for RELA or 17 for REL, and tells the loader which record format the PLT uses.
  if (htab->dt_jmprel_required || (htab->srelplt != nullptr && htab->srelplt->size != 0)) {
    if (!add(dt::PLTRELSZ, 0) ||
        !add(dt::PLTREL, uint64_t(bed->rela_plts_and_copies_p ? dt::RELA : dt::REL)) ||
        !add(dt::JMPREL, 0))
      return false;
  }
  if (htab->tlsdesc_plt != 0 && (!add(dt::TLSDESC_PLT, 0) || !add(dt::TLSDESC_GOT, 0)))
    return false;
  if (!need_dynamic_reloc) return true;

  if (bed->rela_plts_and_copies_p) {
    if (!add(dt::RELA, 0) || !add(dt::RELASZ, 0) || !add(dt::RELAENT, bed->s->sizeof_rela))
      return false;
  } else {
    if (!add(dt::REL, 0) || !add(dt::RELSZ, 0) || !add(dt::RELENT, bed->s->sizeof_rel))
      return false;
  }
  // Walks the symbols only if the flag is not already set, for example by the back end for local
  // symbols. The test after it is a separate one because the walk may have just set the flag.
  if ((info->dt_flags & DF_TEXTREL) == 0)
    elf_link_hash_traverse(htab, _zorv_elf_maybe_set_textrel, info);
  if ((info->dt_flags & DF_TEXTREL) != 0) {
    if (htab->ifunc_resolvers)
      info->callbacks->error_printf(
          elf_msg::ifunc_textrel, info->output_type == zorv_link_output_shared ? "-fPIC" : "-fPIE");
    if (!add(dt::TEXTREL, 0)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Symbol flags and the back end's adjustment

bool _zorv_elf_export_symbol(elf_link_hash_entry *h, void *data) {
  // Gives .dynsym indexes to symbols that are to be exported. Those that no regular file defines
  // or mentions, and those a version script makes local, are passed over.
  auto *eif = static_cast<elf_info_failed *>(data);
  zorv_link_info *info = eif->info;
  if (h->root.type == zorv_link_hash_indirect) return true;
  if (!(info->export_dynamic || h->forced_dynamic) || h->dynsym_index != -1) return true;
  if (!h->regular_definition && !h->regular_reference) return true;
  if (made_local_by_version_script(info, h)) return true;
  if (!zorv_elf_link_record_dynamic_symbol(info, h)) {
    // The walk ends on false without telling the caller why, so the failure is recorded in the
    // structure that the caller checks afterwards.
    eif->failed = true;
    return false;
  }
  return true;
}

bool _zorv_elf_fix_symbol_flags(elf_link_hash_entry *h, elf_info_failed *eif) {
  zorv_link_info *info = eif->info;
  const elf_backend_data *bed = bed_of(info->output_zorv);

  // An entry still new was only looked up, never referenced: marking it
  // referenced would send a symbol with no definition or use to the output.
  if (h->non_elf && h->root.type != zorv_link_hash_new) {
    // `h` is replaced by the end of the chain for the rest of the function, so the later steps
    // also work on the real symbol.
    while (h->root.type == zorv_link_hash_indirect)
      h = elf_entry(h->root.u.i.link);
    // A symbol that reached the table through something other than an ELF file has no reference or
    // definition flags yet. If it has no definition, that file can only have referred to it.
    if (!is_defined(h)) {
      h->regular_reference = 1;
      h->regular_nonweak_reference = 1;
    } else {
      asection *sec = h->root.u.def.section;
      // The definition lies in an ELF file, so the other file's mention was a reference. With no
      // owner or a foreign one, the definition itself came from outside ELF and counts as the
      // output's own.
      if (sec != nullptr && sec->owner != nullptr &&
          zorv_get_flavour(sec->owner) == zorv_target_elf_flavour) {
        h->regular_reference = 1;
        h->regular_nonweak_reference = 1;
      } else {
        h->regular_definition = 1;
      }
    }
    if (h->dynsym_index == -1 && (h->shared_definition || h->shared_reference)) {
      if (!zorv_elf_link_record_dynamic_symbol(info, h)) {
        eif->failed = true;
        return false;
      }
    }
  } else if (is_defined(h) && !h->regular_definition) {
    // An ELF file mentioned the symbol first and something else defined it later, so the
    // definition flag is still missing. Absolute symbols without an owner get the same treatment
    // unless a library defines them.
    asection *sec = h->root.u.def.section;
    zorv *owner = sec != nullptr ? sec->owner : nullptr;
    if ((owner != nullptr && zorv_get_flavour(owner) != zorv_target_elf_flavour) ||
        (owner == nullptr && sec != nullptr && zorv_is_abs_section(sec) && !h->shared_definition))
      h->regular_definition = 1;
  }

  if (bed->fixup_symbol != nullptr && !bed->fixup_symbol(info, h)) return false;

  // A common symbol the link allocated.
  if (h->root.type == zorv_link_hash_defined && h->regular_reference && !h->regular_definition &&
      !h->shared_definition) {
    // The owner is checked because a definition in a shared object or a plugin's file is not one
    // of the output's own.
    zorv *owner = h->root.u.def.section != nullptr ? h->root.u.def.section->owner : nullptr;
    if (owner == nullptr || (!is_shared(owner) && !_zorv_elf_is_plugin_file(owner)))
      h->regular_definition = 1;
  }

  // Read after the back end's hook, which may have changed the symbol. Of the cases below, the
  // first that fits is applied.
  unsigned vis = elf_entry_visibility(h);
  // The definition was in a discarded section, so the loader must not be asked to look for it.
  if (h->root.type == zorv_link_hash_undefined && h->symtab_index == elf_symtab_index_discarded) {
    hide(info, bed, h, true);
  } else if (h->root.type == zorv_link_hash_undefweak && vis != STV_DEFAULT) {
    // With a visibility other than the default no other module may supply the symbol, so a missing
    // weak one is settled here and need not be dynamic.
    hide(info, bed, h, true);
  } else if (is_executable(info) && h->versioned == elf_versioned_hidden && h->regular_definition &&
             !h->forced_dynamic && !h->shared_reference && !info->export_dynamic) {
    hide(info, bed, h, true);
  } else if (h->needs_plt && zorv_link_pic(info) && is_elf_hash_table(info->hash) &&
             h->regular_definition && (elf_symbolic_bind(h, info) || vis != STV_DEFAULT)) {
    // Calls from position-independent code bind to the output's own function, so the PLT entry is
    // not needed. Hidden and internal functions also become local; a protected or symbolically
    // bound one stays exported, hence `force` is false for it.
    hide(info, bed, h, vis == STV_INTERNAL || vis == STV_HIDDEN);
  }

  if (h->is_weak_alias) {
    elf_link_hash_entry *def = h->aux.alias;
    while (def != nullptr && def->is_weak_alias && def != h)
      def = def->aux.alias;
    // No strong definition was found along the links, so there is nothing to reconcile.
    if (def == nullptr) return true;
    // If the output defines the strong symbol, or it is no longer a plain definition, the aliases
    // need not share a copied variable. Clearing the flag on each member of the ring stops later
    // passes from treating them as a group.
    if (def->regular_definition || def->root.type != zorv_link_hash_defined) {
      // The strong symbol is settled: the aliases are ordinary symbols now.
      elf_link_hash_entry *a = def->aux.alias;
      while (a != nullptr && a != def) {
        elf_link_hash_entry *next = a->aux.alias;
        a->is_weak_alias = 0;
        a = next;
      }
    } else {
      // Both names still stand for one variable in a library. References made through the weak
      // name are carried over to the strong one, so the back end sees them when it decides on a
      // copy.
      elf_link_hash_entry *hh = elf_follow_link(h);
      if (!is_defined(hh) || !def->shared_definition) ZORV_ASSERT_FAIL();
      if (bed->copy_indirect_symbol != nullptr)
        bed->copy_indirect_symbol(info, def, hh);
      else
        _zorv_elf_link_hash_copy_indirect(info, def, hh);
    }
  }
  return true;
}

bool _zorv_elf_adjust_dynamic_symbol(elf_link_hash_entry *h, void *data) {
  auto *eif = static_cast<elf_info_failed *>(data);
  zorv_link_info *info = eif->info;
  if (!is_elf_hash_table(info->hash)) return false;
  // Visits each symbol once its flags are settled and passes to the back end those that need a PLT
  // entry or lie in a library. An indirect entry is skipped, since the symbol it leads to is
  // visited itself.
  if (h->root.type == zorv_link_hash_indirect) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = bed_of(info->output_zorv);

  // Must come first: the decisions below read the reference and definition flags that this call
  // completes.
  if (!_zorv_elf_fix_symbol_flags(h, eif)) return false;

  if (h->root.type == zorv_link_hash_undefweak) {
    // Zero keeps missing weak symbols out of .dynsym, a positive value puts the referenced ones
    // there, and a negative value leaves the matter to the back end.
    if (info->dynamic_undefined_weak == 0) {
      hide(info, bed, h, true);
    } else if (info->dynamic_undefined_weak > 0 && h->regular_reference &&
               elf_entry_visibility(h) == STV_DEFAULT && !made_local_by_version_script(info, h) &&
               !zorv_elf_link_record_dynamic_symbol(info, h)) {
      eif->failed = true;
      return false;
    }
  }

  // A weak alias matters even without a regular reference of its own when its strong definition is
  // dynamic, because both must end up at the same address.
  auto alias_def_dynamic = [&] {
    if (!h->is_weak_alias) return false;
    elf_link_hash_entry *def = h->aux.alias;
    while (def != nullptr && def->is_weak_alias && def != h)
      def = def->aux.alias;
    return def != nullptr && def->dynsym_index != -1;
  };
  // Nothing to adjust: no PLT entry is needed, and the symbol is either defined in the output, not
  // defined by a library, or not used by regular code. Resetting `plt` drops any count gathered
  // for it earlier.
  if (!h->needs_plt && h->type != STT_GNU_IFUNC &&
      (h->regular_definition || !h->shared_definition ||
       (!h->regular_reference && !alias_def_dynamic()))) {
    h->plt = htab->init_plt_offset;
    return true;
  }

  // A symbol can be reached twice, by the walk and through its alias. The mark is set after the
  // early return above on purpose: a strong symbol first seen without a reference returns there
  // unmarked, and when an alias later sets `regular_reference` on it, the second visit goes all
  // the way through.
  if (h->dynamic_adjusted) return true;
  h->dynamic_adjusted = 1;

  if (h->is_weak_alias) {
    elf_link_hash_entry *def = h->aux.alias;
    while (def != nullptr && def->is_weak_alias && def != h)
      def = def->aux.alias;
    if (def != nullptr && def != h) {
      // The back end sees the strong symbol first.
      def->regular_reference = 1;
      // Bounded recursion: the strong symbol is not an alias itself, so it does not recurse again.
      if (!_zorv_elf_adjust_dynamic_symbol(def, eif)) return false;
    }
  }

  // A warning only. With neither type nor size known, the back end may take a variable for
  // something else or reserve no room for its copy.
  if (h->size == 0 && h->type == STT_NOTYPE && !h->needs_plt)
    _zorv_error_handler(elf_msg::dynamic_symbol_undefined_type_size, h->root.root.string);

  if (bed->adjust_dynamic_symbol == nullptr || !bed->adjust_dynamic_symbol(info, h)) {
    eif->failed = true;
    return false;
  }
  return true;
}

bool elf_link_gc_sweep_symbol(elf_link_hash_entry *h, void *data) {
  auto *info = static_cast<zorv_link_info *>(data);
  // Hides symbols that garbage collection left without a use. A marked symbol is kept at once,
  // including those that script assignments marked. It returns true in all cases, as the whole
  // table must be visited.
  if (h->gc_mark) return true;
  bool swept = false;
  if (is_undefined(h)) {
    swept = true;
  } else if (is_defined(h)) {
    asection *sec = h->root.u.def.section;
    // A definition in the output lives or dies with its section. One from a shared library has no
    // section of ours to ask about, and since the symbol was not marked it goes.
    if (h->regular_definition || common_turned_definition(h))
      swept = sec != nullptr && !sec->gc_mark;
    else
      swept = true;
  }
  if (swept) {
    hide(info, bed_of(info->output_zorv), h, true);
    // With the flags cleared, later passes no longer count the symbol as defined or used by
    // regular code, so it does not cause a copy relocation.
    h->regular_definition = 0;
    h->regular_reference = 0;
    h->regular_nonweak_reference = 0;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The stack permissions

namespace {

// PT_GNU_STACK from the options and the inputs' .note.GNU-stack sections.
bool choose_stack_flags(zorv *output, zorv_link_info *info) {
  // May be null, so the flags are stored through `set_flags`, which checks it.
  elf_output_data *out = elf_tdata(output)->output_part;
  auto set_flags = [&](uint32_t flags) {
    if (out != nullptr) out->stack_flags = flags;
  };
  // The options decide before any input is looked at, and an executable stack wins if both are
  // set. The warning here requires the setting to be exactly 1, while the ones for input files
  // below accept any value but zero.
  if (info->execstack) {
    if (info->warn_execstack == 1) {
      if (info->error_execstack) {
        _zorv_error_handler("%s", elf_msg::execstack_error_option);
        return false;
      }
      _zorv_error_handler("%s", elf_msg::execstack_warning_option);
    }
    set_flags(stack_rwx);
    return true;
  }
  if (info->noexecstack) {
    set_flags(stack_rw);
    return true;
  }

  const elf_backend_data *bed = bed_of(output);
  asection *note = nullptr;
  zorv *noteless = nullptr;
  bool executable = false;
  for (zorv *ifile = info->input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    // Shared objects, executables and linker-made or plugin files do not contribute code with a
    // stack requirement to this output.
    if ((ifile->flags & (FILE_DYNAMIC | FILE_EXEC | FILE_LINKER_CREATED | FILE_PLUGIN)) != 0)
      continue;
    if (ifile->sections == nullptr || is_just_syms(ifile)) continue;
    asection *s = zorv_get_section_by_name(ifile, ".note.GNU-stack");
    if (s != nullptr) {
      note = s;
      // The section's contents are of no interest; its code flag is the request for an executable
      // stack. One such file is enough, so the search ends here.
      if ((s->flags & SEC_CODE) != 0) {
        if (info->warn_execstack != 0) {
          if (info->error_execstack) {
            _zorv_error_handler(elf_msg::execstack_error_note, zorv_get_filename(ifile));
            return false;
          }
          _zorv_error_handler(elf_msg::execstack_warning_note, zorv_get_filename(ifile));
        }
        set_flags(stack_rwx);
        // A relocatable output has no segments to carry the permission, so it is passed on as the
        // flag of the output's own note for the next link to read.
        if (zorv_link_relocatable(info) && s->output_section != nullptr &&
            !zorv_is_abs_section(s->output_section))
          s->output_section->flags |= SEC_CODE;
        return true;
      }
    } else if (bed->default_execstack && info->exec_stack_by_default) {
      // Not final: the loop goes on, because a later file that asks outright is the better one to
      // name. The last file without a note is the one reported.
      executable = true;
      noteless = ifile;
    }
  }

  // With no notes and no stack size given, the flags are left unset, even when a missing note
  // would have meant an executable stack. A single note in any file is enough to make the missing
  // ones count.
  if (note == nullptr && info->stacksize <= 0) return true;
  if (executable) {
    if (info->warn_execstack != 0) {
      if (info->error_execstack) {
        _zorv_error_handler(elf_msg::execstack_error_missing, zorv_get_filename(noteless));
        return false;
      }
      _zorv_error_handler(elf_msg::execstack_warning_missing, zorv_get_filename(noteless));
      _zorv_error_handler("%s", elf_msg::execstack_deprecated);
    }
    set_flags(stack_rwx);
    if (zorv_link_relocatable(info) && note != nullptr && note->output_section != nullptr &&
        !zorv_is_abs_section(note->output_section))
      note->output_section->flags |= SEC_CODE;
    return true;
  }
  // Notes were found and none asks for execution, or a stack size was given, so the stack is
  // writable but not executable.
  set_flags(stack_rw);
  return true;
}

// An output section fed by at least one input section.
asection *output_with_inputs(zorv *output, const char *name) {
  asection *o = zorv_get_section_by_name(output, name);
  // A script can create an output section that no input feeds. Such a section must not get entries
  // in .dynamic.
  if (o == nullptr || o->map_head.link_order == nullptr) return nullptr;
  return o;
}

bool size_group_sections(zorv_link_info *info) {
  for (zorv *ifile = info->input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    if (zorv_get_flavour(ifile) != zorv_target_elf_flavour || is_just_syms(ifile)) continue;
    // The absolute section marks discarded members, so passing it lets the group sizes leave those
    // members out.
    if (!_zorv_elf_adjust_group_sections(ifile, zorv_abs_section_ptr)) return false;
  }
  return true;
}

} // namespace

bool _zorv_elf_size_group_sections(zorv_link_info *info) {
  return size_group_sections(info);
}

// ---------------------------------------------------------------------------
// Sizing

bool zorv_elf_size_dynamic_sections(zorv *output, const char *soname, const char *rpath,
                                    const char *filter_shlib, const char *audit,
                                    const char *depaudit, const char *const *auxiliary_filters,
                                    zorv_link_info *info, asection **interp) {
  *interp = nullptr;
  // The steps below depend on each other: exports and versions first, then the sweep, then the
  // back end's choice for each symbol, then its section sizes, and last the entries whose values
  // those steps determine. Since entries are appended as the steps run, moving a step also moves
  // its entries in .dynamic.
  if (!is_elf_hash_table(info->hash)) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = bed_of(output);

  // Entries made from now on start without a GOT or PLT slot.
  htab->init_got_refcount = htab->init_got_offset;
  htab->init_plt_refcount = htab->init_plt_offset;

  if (bed->early_size_sections != nullptr && !bed->early_size_sections(output, info)) return false;

  zorv *dynobj = htab->dynobj;
  // A static link can have a `dynobj` too, for a GOT for instance, so the existence of the dynamic
  // sections is tested as well.
  bool dynamic = dynobj != nullptr && htab->dynamic_sections_created;
  if (dynamic) {
    // Before the versions are assigned, so that the version pass sees the symbols exported here.
    if (info->export_dynamic || (is_executable(info) && info->has_dynamic_list)) {
      elf_info_failed eif{info, false};
      elf_link_hash_traverse(htab, _zorv_elf_export_symbol, &eif);
      if (eif.failed) return false;
    }
    size_t soname_indx = elf_strtab_no_index;
    if (soname != nullptr) {
      soname_indx = _zorv_elf_strtab_add(htab->dynstr, soname, true);
      if (soname_indx == elf_strtab_no_index ||
          !_zorv_elf_add_dynamic_entry(info, dt::SONAME, soname_indx))
        return false;
    }
    if (!_zorv_elf_link_assign_versions(output, info) ||
        !_zorv_elf_link_size_version_definitions(output, info, soname))
      return false;
  }

  // Before the version needs and the adjustment, so that symbols swept here are no longer counted
  // as used by regular code when those run.
  if (info->gc_sections && bed->can_gc_sections)
    elf_link_hash_traverse(htab, elf_link_gc_sweep_symbol, info);

  if (dynamic && !_zorv_elf_link_size_version_needs(output, info)) return false;

  if (zorv_link_relocatable(info) && !size_group_sections(info)) return false;

  if (!choose_stack_flags(output, info)) return false;

  if (dynamic) {
    // The final link turns spare DT_NULL entries into DT_RELACOUNT and the
    // DT_RELR triple and keeps one DT_NULL at the end: reserve that room.
    // A negative count would leave the table without its closing DT_NULL.
    constexpr int32_t relr_room = 4;
    // Raised to zero first, so that the comparison with the DT_RELR room starts from a valid
    // count. A setting of 5 stays 5 with DT_RELR enabled, and 1 becomes 4.
    if (info->spare_dynamic_tags < 0) info->spare_dynamic_tags = 0;
    if (info->enable_dt_relr && info->spare_dynamic_tags < relr_room)
      info->spare_dynamic_tags = relr_room;

    asection *s = zorv_get_linker_section(dynobj, ".interp");
    *interp = s;
    // A dynamic executable names its loader in .interp, so the section is expected unless the
    // options left it out.
    if (s == nullptr && is_executable(info) && !info->no_interp_section) ZORV_ASSERT_FAIL();

    if (info->bind_symbolic) {
      // Symbolic binding is recorded in both ways, as an entry of its own and as a bit of
      // DT_FLAGS, since the latter is not written for every link.
      if (!_zorv_elf_add_dynamic_entry(info, dt::SYMBOLIC, 0)) return false;
      info->dt_flags |= DF_SYMBOLIC;
    }
    // One search path gives one entry: DT_RUNPATH with the new tags, DT_RPATH without them.
    if (rpath != nullptr &&
        !add_string_entry(info, info->new_dtags ? dt::RUNPATH : dt::RPATH, rpath))
      return false;
    if (filter_shlib != nullptr && !add_string_entry(info, dt::FILTER, filter_shlib)) return false;
    if (auxiliary_filters != nullptr)
      for (const char *const *p = auxiliary_filters; *p != nullptr; ++p)
        if (!add_string_entry(info, dt::AUXILIARY, *p)) return false;
    if (audit != nullptr && !add_string_entry(info, dt::AUDIT, audit)) return false;
    if (depaudit != nullptr && !add_string_entry(info, dt::DEPAUDIT, depaudit)) return false;

    elf_info_failed eif{info, false};
    // Runs once the symbols' versions and the sweep are settled. The back end decides here on PLT
    // entries and copies, and its late sizing below builds on that.
    elf_link_hash_traverse(htab, _zorv_elf_adjust_dynamic_symbol, &eif);
    if (eif.failed) return false;

    // The lookup creates nothing, so asking does not add the symbol. A function known only from a
    // shared library does not count, as the loader runs that library's own.
    auto referenced = [&](const char *name) {
      if (name == nullptr) return false;
      elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, false, false, false);
      return h != nullptr && (h->regular_reference || h->regular_definition);
    };
    if (referenced(info->init_function != nullptr ? info->init_function : "_init") &&
        !_zorv_elf_add_dynamic_entry(info, dt::INIT, 0))
      return false;
    if (referenced(info->fini_function != nullptr ? info->fini_function : "_fini") &&
        !_zorv_elf_add_dynamic_entry(info, dt::FINI, 0))
      return false;

    if (output_with_inputs(output, ".preinit_array") != nullptr) {
      // The loader runs this array before any library's initializers, which has meaning only in
      // the program itself, so a shared output is refused.
      if (info->output_type == zorv_link_output_shared) {
        // Name every offending file once.
        for (zorv *ifile = info->input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
          if (zorv_get_flavour(ifile) != zorv_target_elf_flavour) continue;
          for (asection *s2 = ifile->sections; s2 != nullptr; s2 = s2->next) {
            elf_section_data *d = elf_section_data_of(s2);
            if (d != nullptr && d->this_hdr.sh_type == SHT_PREINIT_ARRAY) {
              _zorv_error_handler(elf_msg::preinit_array_in_dso, ifile);
              break;
            }
          }
        }
        zorv_set_error(zorv_error_nonrepresentable_section);
        return false;
      }
      if (!_zorv_elf_add_dynamic_entry(info, dt::PREINIT_ARRAY, 0) ||
          !_zorv_elf_add_dynamic_entry(info, dt::PREINIT_ARRAYSZ, 0))
        return false;
    }
    if (output_with_inputs(output, ".init_array") != nullptr &&
        (!_zorv_elf_add_dynamic_entry(info, dt::INIT_ARRAY, 0) ||
         !_zorv_elf_add_dynamic_entry(info, dt::INIT_ARRAYSZ, 0)))
      return false;
    if (output_with_inputs(output, ".fini_array") != nullptr &&
        (!_zorv_elf_add_dynamic_entry(info, dt::FINI_ARRAY, 0) ||
         !_zorv_elf_add_dynamic_entry(info, dt::FINI_ARRAYSZ, 0)))
      return false;

    asection *dynstr = zorv_get_linker_section(dynobj, ".dynstr");
    // Checks that .dynstr was not discarded: these entries describe tables that would not be
    // there.
    if (dynstr != nullptr && !zorv_is_abs_section(dynstr->output_section)) {
      auto add = [&](int64_t tag, uint64_t value) {
        return _zorv_elf_add_dynamic_entry(info, tag, value);
      };
      if (info->emit_hash && !add(dt::HASH, 0)) return false;
      // A back end that replaces this hash table with one of its own also supplies its own entry,
      // so the standard one is left out.
      if (info->emit_gnu_hash && bed->record_hash_replacement == nullptr && !add(dt::GNU_HASH, 0))
        return false;
      if (!add(dt::STRTAB, 0) || !add(dt::SYMTAB, 0) ||
          !add(dt::STRSZ, _zorv_elf_strtab_size(htab->dynstr)) ||
          !add(dt::SYMENT, bed->s->sizeof_sym))
        return false;
      if (info->gnu_flags_1 != 0 && !add(dt::GNU_FLAGS_1, info->gnu_flags_1)) return false;
    }
  }

  // Settled before the back end's late sizing, so that the sizes are worked out for the sections
  // that stay.
  if (!_zorv_elf_keep_or_drop_eh_frame_hdr(info)) return false;

  // Also runs for a static link, which may still have a GOT or PLT to size. Without a `dynobj` its
  // result is the final answer.
  if (bed->late_size_sections != nullptr) {
    bool ok = bed->late_size_sections(output, info);
    if (!ok || dynobj == nullptr) return ok;
  } else if (dynobj == nullptr) {
    return true;
  }

  if (dynamic) {
    auto add = [&](int64_t tag, uint64_t value) {
      return _zorv_elf_add_dynamic_entry(info, tag, value);
    };
    // These entries wait until the back end has sized its sections, because sizing relocations can
    // still add bits such as DF_TEXTREL to `dt_flags`.
    uint32_t verdefs = elf_tdata(output)->verdef_count;
    if (verdefs != 0 && (!add(dt::VERDEF, 0) || !add(dt::VERDEFNUM, verdefs))) return false;
    // Without the new tags DT_FLAGS is written only if static TLS is used. Flags of 0x8 alone then
    // give a DT_BIND_NOW entry, while 0x18 gives DT_FLAGS with both bits and no DT_BIND_NOW.
    if ((info->new_dtags && info->dt_flags != 0) || (info->dt_flags & DF_STATIC_TLS) != 0) {
      if (!add(dt::FLAGS, info->dt_flags)) return false;
    } else if ((info->dt_flags & DF_BIND_NOW) != 0) {
      if (!add(dt::BIND_NOW, 0)) return false;
    }
    if (info->flags_1 != 0) {
      // A value of 0x9 becomes 0x1 for an executable, as 0x8 is one of the library bits. The test
      // above looks at the value before masking, so an entry is written even if nothing remains.
      if (is_executable(info)) info->flags_1 &= ~DF_1_LIBRARY_ONLY;
      if (!add(dt::FLAGS_1, info->flags_1)) return false;
    }
    uint32_t verneeds = elf_tdata(output)->verref_count;
    if (verneeds != 0 && (!add(dt::VERNEED, 0) || !add(dt::VERNEEDNUM, verneeds))) return false;

    // Without versions, or with no symbol beyond the reserved first one, a version table would say
    // nothing. The renumbering runs only when there are versions, as the first half of the
    // condition settles the other case.
    if ((verdefs == 0 && verneeds == 0) ||
        _zorv_elf_link_renumber_dynsyms(output, info, nullptr) <= 1) {
      asection *s = zorv_get_linker_section(dynobj, ".gnu.version");
      if (s != nullptr) s->flags |= SEC_EXCLUDE;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// TLS, mergeable sections, the stack size, empty dynamic sections

asection *zorv_elf_link_find_tls_section(zorv *output, zorv_link_info *info) {
  // Finds the first thread-local output section and gives it the alignment of the whole run. With
  // exponents 3 for .tdata and 5 for .tbss, .tdata is raised to 5.
  asection *tls = nullptr;
  for (asection *s = output->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_THREAD_LOCAL) != 0) {
      tls = s;
      break;
    }
  if (tls != nullptr) {
    // The TLS segment starts aligned for the strictest of its sections.
    uint32_t align = tls->alignment_power;
    // Stops at the first section that is not thread-local, as the segment covers one unbroken run.
    for (asection *s = tls->next; s != nullptr && (s->flags & SEC_THREAD_LOCAL) != 0; s = s->next)
      if (s->alignment_power > align) align = s->alignment_power;
    tls->alignment_power = align;
  }
  // Stored even when null, so a result from an earlier call does not remain after the sections
  // have changed.
  if (is_elf_hash_table(info->hash)) elf_hash_table(info)->tls_sec = tls;
  return tls;
}

namespace {

void merge_removed(zorv *, asection *sec) {
  // Called back for a section whose contents were merged away completely. Resetting the type stops
  // later passes from reading its merge data.
  if (sec->sec_info_type != SEC_INFO_TYPE_MERGE) ZORV_ASSERT_FAIL();
  sec->sec_info_type = SEC_INFO_TYPE_NONE;
}

} // namespace

bool _zorv_elf_merge_sections(zorv *output, zorv_link_info *info) {
  // Works in two stages: the mergeable sections of all inputs are gathered into `merge_info`, then
  // merged in one go, because equal strings in different files can be found only when all are
  // known.
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *obed = bed_of(output);
  for (zorv *ifile = info->input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    if (is_shared(ifile) || zorv_get_flavour(ifile) != zorv_target_elf_flavour) continue;
    // `tdata` is checked before the file's back end is asked. Files of the other ELF class are
    // left out of the merging.
    if (ifile->tdata == nullptr || bed_of(ifile)->s->elfclass != obed->s->elfclass) continue;
    for (asection *s = ifile->sections; s != nullptr; s = s->next) {
      if ((s->flags & SEC_MERGE) == 0) continue;
      // Sections without a place in the output, or discarded from it, must not contribute strings.
      if (s->output_section == nullptr || zorv_is_abs_section(s->output_section)) continue;
      // A CTF section's contents come from the CTF writer, whatever its
      // inputs hold: nothing of them is written, merged or not.
      if (_zorv_elf_is_ctf_section_name(s->output_section->name)) continue;
      elf_section_data *data = elf_section_data_of(s);
      if (data == nullptr) continue;
      if (!_zorv_add_merge_section(output, &htab->merge_info, s, &data->sec_info)) return false;
      // The call can succeed without accepting the section. Only one that received merge data is
      // marked; the others are written as ordinary sections.
      if (data->sec_info != nullptr) s->sec_info_type = SEC_INFO_TYPE_MERGE;
    }
  }
  if (htab->merge_info != nullptr)
    return _zorv_merge_sections(output, info, htab->merge_info, merge_removed);
  return true;
}

bool zorv_elf_stack_segment_size(zorv *output, zorv_link_info *info, const char *legacy_symbol,
                                 zorv_vma default_size) {
  elf_link_hash_table *htab = elf_hash_table(info);
  // The size comes from the option, else from the value of `legacy_symbol`, else from the default.
  // A target without such a symbol passes null and uses the other two.
  elf_link_hash_entry *h = legacy_symbol != nullptr
                               ? elf_link_hash_lookup(htab, legacy_symbol, false, false, false)
                               : nullptr;
  if (h != nullptr && is_defined(h) && h->regular_definition &&
      (h->type == STT_NOTYPE || h->type == STT_OBJECT)) {
    h->type = STT_OBJECT;
    // The option wins over the symbol, with a message. A symbol defined relative to a section is
    // an address and not a size, so it is reported and not used.
    if (info->stacksize != 0)
      _zorv_error_handler(elf_msg::stack_size_and_set, output, legacy_symbol);
    else if (!zorv_is_abs_section(h->root.u.def.section))
      _zorv_error_handler(elf_msg::not_absolute, output, legacy_symbol);
    else
      info->stacksize = int64_t(h->root.u.def.value);
  }
  // Zero means not set. A negative size is an explicit choice and is not replaced by the default.
  if (info->stacksize == 0) info->stacksize = int64_t(default_size);
  // The code refers to the symbol without defining it, so it is defined here with the size just
  // settled, which is why this follows the default. A negative size appears to the program as 0.
  if (h != nullptr && is_undefined(h)) {
    zorv_link_hash_entry *entry = &h->root;
    zorv_vma value = info->stacksize < 0 ? 0 : zorv_vma(info->stacksize);
    if (!_zorv_generic_link_add_one_symbol(info, output, legacy_symbol, SYM_GLOBAL,
                                           zorv_abs_section_ptr, value, nullptr, false,
                                           bed_of(output)->collect, &entry))
      return false;
    h = elf_entry(entry);
    h->regular_definition = 1;
    h->type = STT_OBJECT;
  }
  return true;
}

bool _zorv_elf_strip_zero_sized_dynamic_sections(zorv_link_info *info) {
  // Runs after sizing and takes empty PLT and relocation sections out of the output's section
  // list. A relocatable output or one without .dynamic is left as it is.
  if (zorv_link_relocatable(info)) return true;
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  zorv *dynobj = htab->dynobj;
  if (dynobj == nullptr) return true;
  asection *sdynamic = zorv_get_linker_section(dynobj, ".dynamic");
  if (sdynamic == nullptr) return true;
  zorv *output = info->output_zorv;

  bool removed = false;
  bool plt_gone = false;
  // Points at the link that leads to the current section, so removing the first section works like
  // removing any other.
  asection **link = &output->sections;
  while (*link != nullptr) {
    asection *o = *link;
    bool empty = o->size == 0;
    asection *marked = nullptr;
    // Here the output section itself is marked, while for the PLT and its relocations below it is
    // the linker's own section, through which the back end would otherwise still reach the removed
    // one.
    if (empty && (strcmp(o->name, ".rela.dyn") == 0 || strcmp(o->name, ".rel.dyn") == 0)) {
      marked = o;
    } else if (empty && htab->splt != nullptr && o == htab->splt->output_section) {
      marked = htab->splt;
      plt_gone = true;
    } else if (empty && htab->srelplt != nullptr && o == htab->srelplt->output_section) {
      marked = htab->srelplt;
    }
    if (marked == nullptr) {
      link = &o->next;
      continue;
    }
    *link = o->next;
    if (o->next != nullptr) o->next->prev = o->prev;
    // The list is linked both ways and counted, so its tail pointer and the count must follow, or
    // later passes would reach the removed section.
    if (output->section_last == o) output->section_last = o->prev;
    --output->section_count;
    marked->flags |= SEC_EXCLUDE;
    marked->output_section = zorv_abs_section_ptr;
    removed = true;
  }

  // Entries describing PLT relocations would mislead the loader now. The others are moved down
  // over them: with 16-byte entries and DT_JMPREL second of four, the third and fourth move to
  // offsets 16 and 32, and the last 16 bytes are cleared.
  if (plt_gone && sdynamic->size != 0 && sdynamic->contents != nullptr) {
    const elf_backend_data *bed = bed_of(dynobj);
    size_t entsize = bed->s->sizeof_dyn;
    zorv_byte *to = sdynamic->contents;
    for (zorv_size_type at = 0; at + entsize <= sdynamic->size; at += entsize) {
      Elf_Internal_Dyn dyn;
      bed->s->swap_dyn_in(dynobj, sdynamic->contents + at, &dyn);
      if (dyn.d_tag == dt::JMPREL || dyn.d_tag == dt::PLTRELSZ || dyn.d_tag == dt::PLTREL) continue;
      // `to` stays at or behind the entry being read, so entries not yet read are not overwritten.
      if (to != sdynamic->contents + at) memmove(to, sdynamic->contents + at, entsize);
      to += entsize;
    }
    // The section keeps its size; the freed tail reads as DT_NULL.
    memset(to, 0, size_t(sdynamic->contents + sdynamic->size - to));
  }

  if (removed) {
    // The old segment map may still list the removed sections, so it is thrown away and built
    // anew.
    elf_tdata(output)->output_part->segment_map = nullptr;
    return _zorv_elf_build_segment_map(output, info, nullptr);
  }
  return true;
}
