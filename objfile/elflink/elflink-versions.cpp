// Symbol versioning in a link: version-script nodes for the output's own
// symbols, .gnu.version_d and .gnu.version_r, and the check whether an
// undefined reference of a needed library is met by a versioned definition
// in another loaded library.
//
// Index plan of .gnu.version: 0 local, 1 global (the base definition), the
// output's definitions 2, 3, ... (one later when a default version named
// after the output is made), and the needs after the last definition in the
// order they are found.
#include "objfile/elflink/elflink-versions.h"

#include "objfile/core/section.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elf-versions.h"
#include "objfile/elflink/elflink-messages.h"
#include "utility/strutil.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const elf_backend_data *bed_of(zorv *zfile) {
  return get_elf_backend_data(zfile);
}

// Indirect entries are not followed, so a link to a defined symbol counts as undefined here;
// callers that care walk to the final entry first.
bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak;
}

// A section whose contents were dropped (a duplicate or collected garbage):
// the kept copy or nothing stands in for it.
bool discarded(const asection *sec) {
  // An input section counts as dropped when it was assigned to the absolute output section without
  // being absolute itself. Merge and just-symbols sections are excepted even with that assignment,
  // and a null section is never dropped.
  return sec != nullptr && !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

bool output_is_executable(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_executable ||
         info->output_type == zorv_link_output_pie;
}

// The name up to its first '@'.
std::string unversioned_name(const char *name) {
  // Both "foo@V1" and "foo@@V1" give "foo", because the cut is at the first '@'; a name without
  // one is copied whole.
  const char *at = strchr(name, '@');
  return at != nullptr ? std::string(name, size_t(at - name)) : std::string(name);
}

// Whether one of `head`'s patterns matches `name`.
bool matches(elf_version_node *node, elf_version_pattern_head *head, const char *name) {
  // A node without a match function, or a head with an empty pattern list, matches nothing, so
  // callers need not test for either.
  return head->list != nullptr && node->match != nullptr &&
         node->match(head, nullptr, name) != nullptr;
}

// Defines `name` in dynobj as a global absolute symbol at 0 and makes it
// dynamic: the symbol the loader sees for a version definition.
elf_link_hash_entry *define_version_symbol(zorv_link_info *info, const char *name) {
  // Goes through the generic symbol adder, so the entry lands in the link's hash table like an
  // input's symbol. The vertree starts null; the caller that writes a script node's definition
  // attaches the node afterwards. Recording the symbol as dynamic is what gives the entry the
  // dynstr_index that caller needs.
  elf_link_hash_table *htab = elf_hash_table(info);
  zorv *dynobj = htab->dynobj;
  zorv_link_hash_entry *bh = nullptr;
  if (!_zorv_generic_link_add_one_symbol(info, dynobj, name, SYM_GLOBAL, zorv_abs_section_ptr, 0,
                                         nullptr, false, bed_of(dynobj)->collect, &bh))
    return nullptr;
  elf_link_hash_entry *h = elf_entry(bh);
  h->non_elf = 0;
  h->regular_definition = 1;
  h->type = STT_OBJECT;
  h->version.vertree = nullptr;
  if (!zorv_elf_link_record_dynamic_symbol(info, h)) return nullptr;
  return h;
}

size_t dependency_count(const elf_version_node *t) {
  size_t n = 0;
  for (const elf_version_dep *d = t->deps; d != nullptr; d = d->next)
    ++n;
  return n;
}

// Counts the list itself, so the section's size and the records written into it come from the same
// walk.
uint32_t aux_count(const Elf_Internal_Verneed *t) {
  uint32_t n = 0;
  for (const Elf_Internal_Vernaux *a = t->vn_aux_list; a != nullptr; a = a->vna_next_aux)
    ++n;
  return n;
}

// The minor number of a "GLIBC_2.N..." name.
unsigned long glibc_minor(const char *name) {
  // The caller must have tested the name with is_glibc_2, as the prefix is skipped unread. Parsing
  // stops at the first non-digit: "GLIBC_2.34" gives 34 and "GLIBC_2.2.5" gives 2.
  return strtoul(name + sizeof("GLIBC_2.") - 1, nullptr, 10);
}

bool is_glibc_2(const char *name) {
  return name != nullptr && strncmp(name, "GLIBC_2.", sizeof("GLIBC_2.") - 1) == 0;
}

// Whether shared object `lib` defines `name` at its base or first version.
bool defines_base_version(zorv *lib, const char *name, const elf_link_hash_entry *h, bool *failed) {
  // Reads the library's version table and dynamic symbols from the file on each call and frees
  // both before returning. False alone means no such definition; `*failed` tells a read or
  // allocation failure apart. A library without either table defines no versions and is not a
  // failure.
  elf_object_data *t = elf_tdata(lib);
  if (t->dynversym_section == 0 || t->dynsymtab_section == 0) return false;
  Elf_Internal_Shdr *symhdr = &t->dynsymtab_hdr;
  const elf_backend_data *bed = bed_of(lib);
  size_t total = size_t(symhdr->sh_size / bed->s->sizeof_sym);
  // sh_info is the index of the first non-local symbol, so the locals are normally not read. With
  // bad_symtab set the read starts at 0 and the STB_LOCAL test in the loop drops them instead.
  size_t first = t->bad_symtab ? 0 : symhdr->sh_info;
  if (first >= total) return false;
  size_t count = total - first;

  // The whole .gnu.version section, one u16 per dynamic symbol.
  Elf_Internal_Shdr *vhdr = &t->dynversym_hdr;
  ufile_ptr file_size = zorv_get_file_size(lib);
  // The offset is compared first so that the subtraction cannot wrap. A file size of 0 gives
  // nothing to compare with, and the check is then left to the read below.
  if (file_size != 0 &&
      (uint64_t(vhdr->sh_offset) > file_size || vhdr->sh_size > file_size - vhdr->sh_offset)) {
    zorv_set_error(zorv_error_file_truncated);
    *failed = true;
    return false;
  }
  // malloc(0) may return null, which would be taken for running out of memory, so an empty table
  // still asks for one byte.
  auto *versym = static_cast<zorv_byte *>(zorv_malloc(vhdr->sh_size == 0 ? 1 : vhdr->sh_size));
  if (versym == nullptr) {
    *failed = true;
    return false;
  }
  if (zorv_seek(lib, vhdr->sh_offset, SEEK_SET) != 0 ||
      zorv_read(versym, vhdr->sh_size, lib) != vhdr->sh_size) {
    free(versym);
    *failed = true;
    return false;
  }
  Elf_Internal_Sym *syms =
      zorv_elf_get_elf_syms(lib, symhdr, count, first, nullptr, nullptr, nullptr);
  if (syms == nullptr) {
    free(versym);
    *failed = true;
    return false;
  }

  bool found = false;
  for (size_t i = 0; i < count && !found; ++i) {
    const Elf_Internal_Sym &sym = syms[i];
    if (ELF_ST_BIND(sym.st_info) == STB_LOCAL || sym.st_shndx == SHN_UNDEF) continue;
    const char *sname = zorv_elf_string_from_section(lib, symhdr->sh_link, uint32_t(sym.st_name));
    if (sname == nullptr || strcmp(sname, name) != 0) continue;
    // The version table runs parallel to the whole symbol table, while `syms` starts at `first`.
    // With first 1 and i 0 the entry is number 1, at byte 2. A table shorter than the symbols
    // leaves the later ones without an entry, and they are passed over.
    size_t vat = (first + i) * elf_versym_size;
    if (vat + elf_versym_size > vhdr->sh_size) continue;
    Elf_Internal_Versym vs;
    zorv_elf_swap_versym_in(lib, versym + vat, &vs);
    // A plain version would have satisfied the reference when the symbols
    // were added; only a hidden one can be met here.
    if ((vs.vs_vers & VERSYM_HIDDEN) == 0 && !(h->regular_definition && h->forced_local))
      ZORV_FAIL();
    // Masking off the hidden bit leaves the index: 0x8002 becomes 2, which is accepted, and 0x8003
    // becomes 3, which is not. The loop then goes on, since the same name may appear again under
    // another version.
    uint16_t index = vs.vs_vers & VERSYM_VERSION;
    if (index == 1 || index == 2) found = true;
  }
  free(syms);
  free(versym);
  return found;
}

} // namespace

// ---------------------------------------------------------------------------
// Attaching symbols to version-script nodes

bool _zorv_elf_link_hide_versioned_symbol(zorv_link_info *info, elf_link_hash_entry *h,
                                          const char *version, elf_version_node **node,
                                          bool *hide) {
  // Looks for the node named exactly `version` and attaches it to the symbol. The return value is
  // true whether or not a node exists, so callers must look at `*node`. `*hide` is only ever
  // raised here, so callers must clear it first.
  for (elf_version_node *t = info->version_info; t != nullptr; t = t->next) {
    if (strcmp(t->name, version) != 0) continue;
    // The patterns name the symbol without its version.
    std::string alc = unversioned_name(h->root.root.string);
    h->version.vertree = t;
    t->used = true;
    // A global pattern wins over a local one. Even a local match hides only a symbol that already
    // has a dynamic index, and not under export_dynamic.
    if (!matches(t, &t->globals, alc.c_str()) && matches(t, &t->locals, alc.c_str()) &&
        h->dynsym_index != -1 && !info->export_dynamic)
      *hide = true;
    *node = t;
    return true;
  }
  *node = nullptr;
  return true;
}

bool _zorv_elf_link_hide_sym_by_version(zorv_link_info *info, elf_link_hash_entry *h) {
  // The script hides only the output's own definitions.
  if (!h->regular_definition) return true;
  const elf_backend_data *bed = bed_of(info->output_zorv);
  const char *at = strchr(h->root.root.string, '@');
  if (at != nullptr && h->version.vertree == nullptr) {
    const char *version = at + 1;
    if (*version == '@') ++version;
    elf_version_node *node = nullptr;
    bool hide = false;
    // When the version names a node that does not hide the symbol, the helper has still set
    // vertree, so the pattern search below is skipped and the explicit version decides.
    if (*version != '\0' && _zorv_elf_link_hide_versioned_symbol(info, h, version, &node, &hide) &&
        node != nullptr && hide) {
      bed->hide_symbol(info, h, true);
      return true;
    }
  }
  if (h->version.vertree == nullptr && info->version_info != nullptr) {
    bool hide = false;
    // The node found here only answers whether to hide; unlike _zorv_elf_link_assign_sym_version,
    // this path does not store it in the symbol.
    elf_version_node *node =
        zorv_find_version_for_symbol(info->version_info, h->root.root.string, &hide);
    if (node != nullptr && hide) {
      bed->hide_symbol(info, h, true);
      return true;
    }
  }
  return false;
}

bool _zorv_elf_link_assign_sym_version(elf_link_hash_entry *h, void *data) {
  // Run for each entry of the hash table by _zorv_elf_link_assign_versions. Errors found here are
  // passed on through eif->failed as well as the false return, because the caller checks that flag
  // after the traversal.
  auto *eif = static_cast<elf_info_failed *>(data);
  zorv_link_info *info = eif->info;
  const elf_backend_data *bed = bed_of(info->output_zorv);

  // The flags must be settled first: the test below decides from regular_definition and
  // shared_definition whether the symbol is the output's own.
  if (!_zorv_elf_fix_symbol_flags(h, eif)) return false;

  // A symbol that is defined with no shared definition counts as the output's own even when
  // regular_definition is not set.
  if (!h->regular_definition && !(is_defined(h) && !h->shared_definition)) {
    // Not ours to version; a definition left in a discarded section must
    // not reach .dynsym.
    if (is_defined(h) && discarded(h->root.u.def.section)) bed->hide_symbol(info, h, true);
    return true;
  }

  const char *name = h->root.root.string;
  const char *at = strchr(name, '@');
  bool hide = false;
  if (at != nullptr && h->version.vertree == nullptr) {
    const char *version = at + 1;
    if (*version == '@') ++version;
    // A name ending in a bare "@" or "@@" names no version and is left unattached.
    if (*version == '\0') return true;

    elf_version_node *node = nullptr;
    if (!_zorv_elf_link_hide_versioned_symbol(info, h, version, &node, &hide)) {
      eif->failed = true;
      return false;
    }
    if (hide) bed->hide_symbol(info, h, true);

    if (node == nullptr) {
      if (!output_is_executable(info)) {
        // A shared library can only define versions its script names.
        _zorv_error_handler(elf_msg::version_node_not_found, info->output_zorv, name);
        zorv_set_error(zorv_error_bad_value);
        eif->failed = true;
        return false;
      }
      // An executable defines a version that exported symbols name.
      if (h->dynsym_index == -1) return true;
      auto *t =
          static_cast<elf_version_node *>(zorv_zalloc(info->output_zorv, sizeof(elf_version_node)));
      if (t == nullptr) {
        eif->failed = true;
        return false;
      }
      // The name is not copied: it points into the symbol's own string, which must therefore live
      // as long as the node.
      t->name = version;
      t->name_indx = UINT32_MAX;
      t->used = true;
      // The new node takes the number after the numbered ones already listed; an anonymous node,
      // with vernum 0, is not counted. In an executable without a script the first version gets
      // vernum 1 and so index 2 in .gnu.version_d. Appending it to version_info lets later symbols
      // with the same version find this node by name instead of making another.
      uint32_t numbered = 0;
      elf_version_node **tail = &info->version_info;
      for (; *tail != nullptr; tail = &(*tail)->next)
        if ((*tail)->vernum != 0) ++numbered;
      t->vernum = numbered + 1;
      *tail = t;
      h->version.vertree = t;
    }
    if (hide) return true;
  }

  // Symbols still without a node, whether their name carries a version or not, are tried against
  // the script's patterns. The node is attached even when it hides the symbol.
  if (h->version.vertree == nullptr && info->version_info != nullptr) {
    hide = false;
    elf_version_node *t = zorv_find_version_for_symbol(info->version_info, name, &hide);
    if (t != nullptr) {
      h->version.vertree = t;
      if (hide) bed->hide_symbol(info, h, true);
    }
  }
  return true;
}

bool _zorv_elf_link_assign_versions(zorv *output, zorv_link_info *info) {
  // Works in three passes whose order matters: literal patterns met by a versioned definition are
  // marked, then each symbol is attached to its node, and only then are patterns without a
  // definition reported. The last pass reads the marks the first one made.
  elf_link_hash_table *htab = elf_hash_table(info);
  char lead = output->target->symbol_leading_char;

  // An exact global pattern names a versioned definition when P@V (or P@@V)
  // is defined by a regular input.
  for (elf_version_node *t = info->version_info; t != nullptr; t = t->next) {
    for (elf_version_pattern *d = t->globals.list; d != nullptr; d = d->next) {
      // Wildcards cannot be looked up by name, and a pattern already marked needs no second
      // search.
      if (!d->literal || d->symver) continue;
      std::string name;
      if (lead != '\0') name += lead;
      name += d->pattern;
      name += '@';
      // `at` is the position just after the '@'. For pattern foo in node V1 the first lookup is
      // "foo@V1" with at 4; inserting there gives "foo@@V1", the default-version form, for the
      // second. A target with a leading character has it put in front, as its symbols do.
      size_t at = name.size();
      name += t->name;
      elf_link_hash_entry *h = elf_link_hash_lookup(htab, name.c_str(), false, false, false);
      if (h == nullptr || !is_defined(h)) {
        name.insert(at, "@");
        h = elf_link_hash_lookup(htab, name.c_str(), false, false, false);
      }
      // A definition that also comes from a shared library does not count, since the pattern is
      // about what this output defines.
      if (h != nullptr && !h->shared_definition && is_defined(h)) d->symver = 1;
    }
  }

  elf_info_failed eif{info, false};
  elf_link_hash_traverse(htab, _zorv_elf_link_assign_sym_version, &eif);
  if (eif.failed) return false;

  if (!info->allow_undefined_version) {
    bool all_defined = true;
    for (elf_version_node *t = info->version_info; t != nullptr; t = t->next) {
      for (elf_version_pattern *d = t->globals.list; d != nullptr; d = d->next) {
        if (d->literal && !d->symver && !d->script) {
          // All undefined patterns are reported before the link fails, so one run shows the
          // complete list.
          _zorv_error_handler(elf_msg::undefined_version, d->pattern, t->name);
          all_defined = false;
        }
      }
    }
    if (!all_defined) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// .gnu.version_d

bool _zorv_elf_link_size_version_definitions(zorv *output, zorv_link_info *info,
                                             const char *soname) {
  // Sizes the section and writes its contents in one go. The nodes must have their final numbers
  // by now, and _zorv_elf_link_size_version_needs must come later, because it numbers the needs
  // from the verdef_count set at the end here.
  elf_link_hash_table *htab = elf_hash_table(info);
  asection *s = zorv_get_linker_section(htab->dynobj, ".gnu.version_d");
  if (s == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  elf_version_node *verdefs = info->version_info;
  // An anonymous node gets no definition of its own. If it stands first, the list proper starts
  // after it, and a list of only that node leaves nothing to write.
  if (verdefs != nullptr && verdefs->vernum == 0) verdefs = verdefs->next;
  bool default_symver = info->default_symver;
  // Cleared up front so that an excluded section, or a failure part way, leaves the count at 0;
  // the real count is stored only once everything is written.
  elf_tdata(output)->verdef_count = 0;
  if (verdefs == nullptr && !default_symver) {
    s->flags |= SEC_EXCLUDE;
    return true;
  }

  // The base definition with its aux, the default version, then one
  // definition per node with an aux for the node and each dependency.
  uint64_t size = elf_verdef_size + elf_verdaux_size;
  // The default version adds a definition but no aux, as it shares the base's.
  if (default_symver) size += elf_verdef_size;
  uint32_t cdefs = default_symver ? 2 : 1;
  for (elf_version_node *t = verdefs; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;
    // With the ELF record sizes of 20 and 8 bytes, a node with two dependencies takes 20 + 8 + 16
    // = 44 bytes. The writing loop below must skip the same nodes and write the same records, or
    // it would run past the buffer.
    size += elf_verdef_size + elf_verdaux_size + elf_verdaux_size * dependency_count(t);
    ++cdefs;
  }
  s->size = size;
  s->contents = static_cast<zorv_byte *>(zorv_zalloc(output, size));
  if (s->contents == nullptr) return false;
  zorv_byte *p = s->contents;

  elf_strtab_builder *dynstr = htab->dynstr;
  // The soname is in .dynstr already (DT_SONAME): adding it again only
  // counts one more reference.
  const char *name = soname != nullptr ? soname : path_basename(output->filename);
  size_t indx = _zorv_elf_strtab_add(dynstr, name, false);
  if (indx == elf_strtab_no_index) return false;

  Elf_Internal_Verdef def{};
  def.vd_version = VER_DEF_CURRENT;
  def.vd_flags = VER_FLG_BASE;
  def.vd_ndx = 1;
  def.vd_cnt = 1;
  def.vd_hash = zorv_elf_sysv_hash(name);
  // With a default version both definitions share the aux that follows.
  def.vd_aux = default_symver ? 2 * elf_verdef_size : elf_verdef_size;
  // Offsets are relative to the record that holds them. With a default version the next definition
  // follows directly, 20 bytes on, and the shared aux lies at 40; otherwise the aux lies at 20 and
  // the first node at 28.
  def.vd_next = default_symver ? elf_verdef_size : elf_verdef_size + elf_verdaux_size;
  zorv_elf_swap_verdef_out(output, &def, p);
  p += elf_verdef_size;

  if (default_symver) {
    if (define_version_symbol(info, name) == nullptr) return false;
    // Only the changed fields are set again: the version, the count of one aux and the hash of the
    // name carry over from the base definition.
    def.vd_flags = 0;
    def.vd_ndx = 2;
    def.vd_aux = elf_verdef_size;
    def.vd_next = verdefs != nullptr ? elf_verdef_size + elf_verdaux_size : 0;
    zorv_elf_swap_verdef_out(output, &def, p);
    p += elf_verdef_size;
  }

  Elf_Internal_Verdaux aux{};
  aux.vda_name = indx;
  aux.vda_next = 0;
  zorv_elf_swap_verdaux_out(output, &aux, p);
  p += elf_verdaux_size;

  for (elf_version_node *t = verdefs; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;
    elf_link_hash_entry *h = define_version_symbol(info, t->name);
    if (h == nullptr) return false;
    h->version.vertree = t;

    size_t deps = dependency_count(t);
    elf_version_node *next = t->next;
    // An anonymous node can only be the last one.
    if (next != nullptr && next->vernum == 0 && next->next != nullptr) ZORV_ASSERT_FAIL();
    bool more = next != nullptr && next->vernum != 0;

    def.vd_version = VER_DEF_CURRENT;
    // A node with no patterns that no symbol named is marked weak; it is there only as a name, for
    // instance for others to depend on.
    def.vd_flags =
        t->globals.list == nullptr && t->locals.list == nullptr && !t->used ? VER_FLG_WEAK : 0;
    // Index 1 is the base, and 2 is the default version when there is one. A node with vernum 1
    // thus gets 2, or 3 after a default version.
    def.vd_ndx = uint16_t(t->vernum + (default_symver ? 2 : 1));
    def.vd_cnt = uint16_t(deps + 1);
    def.vd_hash = zorv_elf_sysv_hash(t->name);
    def.vd_aux = elf_verdef_size;
    // Skips this record, its own aux and one aux per dependency; 0 ends the chain, which also
    // happens when only an anonymous node follows.
    def.vd_next = more ? elf_verdef_size + elf_verdaux_size * (deps + 1) : 0;
    zorv_elf_swap_verdef_out(output, &def, p);
    p += elf_verdef_size;

    aux.vda_name = h->dynstr_index;
    // The string already belongs to the dynamic symbol just made, so its index is reused and only
    // a reference is added. Keeping it in name_indx lets the nodes that depend on this one name
    // it.
    _zorv_elf_strtab_addref(dynstr, h->dynstr_index);
    t->name_indx = uint32_t(h->dynstr_index);
    aux.vda_next = deps != 0 ? elf_verdaux_size : 0;
    zorv_elf_swap_verdaux_out(output, &aux, p);
    p += elf_verdaux_size;

    for (elf_version_dep *n = t->deps; n != nullptr; n = n->next) {
      elf_version_node *needed = n->version_needed;
      // A dependency whose node has no recorded name still gets a record, with name 0, because
      // vd_cnt and the section size have counted it.
      if (needed == nullptr || needed->name_indx == UINT32_MAX) {
        aux.vda_name = 0;
      } else {
        aux.vda_name = needed->name_indx;
        _zorv_elf_strtab_addref(dynstr, needed->name_indx);
      }
      aux.vda_next = n->next != nullptr ? elf_verdaux_size : 0;
      zorv_elf_swap_verdaux_out(output, &aux, p);
      p += elf_verdaux_size;
    }
  }

  elf_tdata(output)->verdef_count = cdefs;
  return true;
}

// ---------------------------------------------------------------------------
// .gnu.version_r

bool _zorv_elf_link_find_version_dependencies(elf_link_hash_entry *h, void *data) {
  // Collects one need for each version of a library that the output's dynamic symbols use. Only
  // symbols defined by a shared object and not by a regular input matter, and only when they are
  // in the dynamic table with a version definition attached.
  auto *rinfo = static_cast<elf_find_verdep_info *>(data);
  if (!h->shared_definition || h->regular_definition || h->dynsym_index == -1 ||
      h->version.verdef == nullptr)
    return true;
  Elf_Internal_Verdef *verdef = h->version.verdef;
  zorv *lib = verdef->vd_owner;
  // Libraries carrying one of these class flags get no version need from here.
  if (lib == nullptr ||
      (elf_tdata(lib)->dyn_lib_class & (DYN_AS_NEEDED | DYN_DT_NEEDED | DYN_NO_NEEDED)) != 0)
    return true;

  zorv *output = rinfo->info->output_zorv;
  elf_object_data *tdata = elf_tdata(output);
  Elf_Internal_Verneed *t = tdata->verref;
  for (; t != nullptr; t = t->vn_next_need) {
    if (t->vn_owner != lib) continue;
    // The names are the library's own strings: the same version, the
    // same pointer.
    for (Elf_Internal_Vernaux *a = t->vn_aux_list; a != nullptr; a = a->vna_next_aux)
      if (a->vna_name_string == verdef->vd_name_string) return true;
    break;
  }
  if (t == nullptr) {
    t = static_cast<Elf_Internal_Verneed *>(zorv_zalloc(output, sizeof *t));
    if (t == nullptr) {
      rinfo->failed = true;
      return false;
    }
    // One Verneed stands for each library; new ones go to the front of the list, as do the
    // versions under them.
    t->vn_owner = lib;
    t->vn_next_need = tdata->verref;
    tdata->verref = t;
  }
  auto *a = static_cast<Elf_Internal_Vernaux *>(zorv_zalloc(output, sizeof(Elf_Internal_Vernaux)));
  if (a == nullptr) {
    rinfo->failed = true;
    return false;
  }
  a->vna_name_string = verdef->vd_name_string;
  a->vna_flags = verdef->vd_flags;
  a->vna_next_aux = t->vn_aux_list;
  t->vn_aux_list = a;
  ++t->vn_cnt;
  // `vers` is the last index in use, so the need gets the one after it. With no definitions it
  // starts at 1 and the first need is 2; with a count of 3 the first need is 4. vd_export_index
  // keeps the value one below vna_other.
  verdef->vd_export_index = rinfo->vers++;
  a->vna_other = uint16_t(verdef->vd_export_index + 1);
  return true;
}

bool _zorv_elf_link_add_libc_version_dependency(elf_find_verdep_info *rinfo,
                                                const char *const *version_names) {
  // Adds the listed versions to the need that already exists for the C library, recognised by a
  // soname starting with "libc.so.". Without such a need, or with no version under it, nothing is
  // added and that is not an error. The list of names ends with a null pointer.
  zorv *output = rinfo->info->output_zorv;
  Elf_Internal_Verneed *t = elf_tdata(output)->verref;
  for (; t != nullptr; t = t->vn_next_need) {
    zorv *lib = t->vn_owner;
    if (!_zorv_elf_is_elf_object(lib)) continue;
    const char *soname = elf_tdata(lib)->dt_name;
    if (soname != nullptr && strncmp(soname, "libc.so.", sizeof("libc.so.") - 1) == 0) break;
  }
  if (t == nullptr || t->vn_aux_list == nullptr) return true;

  bool scanned = false;
  bool have_glibc_2 = false;
  unsigned long min_minor = 0;
  for (const char *const *v = version_names; *v != nullptr; ++v) {
    const char *name = *v;
    bool present = false;
    for (Elf_Internal_Vernaux *a = t->vn_aux_list; a != nullptr && !present; a = a->vna_next_aux)
      present = a->vna_name_string == name ||
                (a->vna_name_string != nullptr && strcmp(a->vna_name_string, name) == 0);
    if (present) continue;

    if (!scanned) {
      // The oldest GLIBC_2.N the output needs: a marker version is only
      // worth adding when the loader that knows it is needed anyway.
      scanned = true;
      for (Elf_Internal_Vernaux *a = t->vn_aux_list; a != nullptr; a = a->vna_next_aux) {
        if (!is_glibc_2(a->vna_name_string)) continue;
        unsigned long minor = glibc_minor(a->vna_name_string);
        if (!have_glibc_2 || minor < min_minor) min_minor = minor;
        have_glibc_2 = true;
      }
    }
    // This return and the next one end the whole list, not just the current name, so the order of
    // `version_names` matters.
    if (!have_glibc_2) return true;
    // If the oldest need is GLIBC_2.36, asking for GLIBC_2.36 adds nothing; if it is GLIBC_2.4, it
    // is added. Names without the "GLIBC_2." prefix, such as the DT_RELR marker, skip this
    // comparison.
    if (is_glibc_2(name) && glibc_minor(name) <= min_minor) return true;

    auto *a =
        static_cast<Elf_Internal_Vernaux *>(zorv_zalloc(output, sizeof(Elf_Internal_Vernaux)));
    if (a == nullptr) {
      rinfo->failed = true;
      return false;
    }
    a->vna_name_string = name;
    a->vna_flags = 0;
    // Takes the next index as the symbol scan does, so `rinfo` must be the one that scan counted
    // in, or indexes would collide. The name pointer is stored uncopied and has to outlive the
    // need.
    a->vna_other = uint16_t(rinfo->vers + 1);
    ++rinfo->vers;
    a->vna_next_aux = t->vn_aux_list;
    t->vn_aux_list = a;
    ++t->vn_cnt;
  }
  return true;
}

bool _zorv_elf_link_add_dt_relr_dependency(elf_find_verdep_info *rinfo) {
  if (!rinfo->info->enable_dt_relr) return true;
  static const char *const names[] = {"GLIBC_ABI_DT_RELR", nullptr};
  return _zorv_elf_link_add_libc_version_dependency(rinfo, names);
}

bool _zorv_elf_link_size_version_needs(zorv *output, zorv_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  asection *s = zorv_get_linker_section(htab->dynobj, ".gnu.version_r");
  if (s == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  elf_object_data *tdata = elf_tdata(output);
  // The needs are numbered after the definitions. Without definitions, indexes 0 and 1 are still
  // reserved, hence the start at 1.
  elf_find_verdep_info sinfo{info, tdata->verdef_count != 0 ? tdata->verdef_count : 1, false};
  elf_link_hash_traverse(htab, _zorv_elf_link_find_version_dependencies, &sinfo);
  if (sinfo.failed) return false;
  const elf_backend_data *bed = bed_of(output);
  // A back end with its own hook replaces the default DT_RELR handling. Either way the extra needs
  // must be in the list before the section is measured below.
  if (bed->add_libc_version_needs != nullptr) {
    if (!bed->add_libc_version_needs(output, info)) return false;
  } else if (!_zorv_elf_link_add_dt_relr_dependency(&sinfo) || sinfo.failed) {
    return false;
  }

  tdata->verref_count = 0;
  if (tdata->verref == nullptr) {
    s->flags |= SEC_EXCLUDE;
    return true;
  }

  uint64_t size = 0;
  uint32_t records = 0;
  for (Elf_Internal_Verneed *t = tdata->verref; t != nullptr; t = t->vn_next_need) {
    ++records;
    size += elf_verneed_size + uint64_t(elf_vernaux_size) * aux_count(t);
  }
  s->size = size;
  s->contents = static_cast<zorv_byte *>(zorv_zalloc(output, size));
  if (s->contents == nullptr) return false;

  zorv_byte *p = s->contents;
  for (Elf_Internal_Verneed *t = tdata->verref; t != nullptr; t = t->vn_next_need) {
    uint32_t cnt = aux_count(t);
    t->vn_version = VER_NEED_CURRENT;
    t->vn_cnt = uint16_t(cnt);
    // The need is recorded under the library's DT_SONAME when it has one, else under its file name
    // without directories.
    const char *file = elf_tdata(t->vn_owner)->dt_name;
    if (file == nullptr) file = path_basename(t->vn_owner->filename);
    t->vn_file_name = file;
    size_t indx = _zorv_elf_strtab_add(htab->dynstr, file, false);
    if (indx == elf_strtab_no_index) return false;
    t->vn_file = indx;
    t->vn_aux = elf_verneed_size;
    // With 16 bytes for each kind of record, a library with two versions has its next record 16 +
    // 32 = 48 bytes on; the last library has 0, which ends the chain.
    t->vn_next = t->vn_next_need != nullptr ? elf_verneed_size + elf_vernaux_size * cnt : 0;
    zorv_elf_swap_verneed_out(output, t, p);
    p += elf_verneed_size;

    for (Elf_Internal_Vernaux *a = t->vn_aux_list; a != nullptr; a = a->vna_next_aux) {
      // The hash and string index are filled in only now, because the steps that built the list
      // stored just the name pointer.
      a->vna_hash = zorv_elf_sysv_hash(a->vna_name_string);
      indx = _zorv_elf_strtab_add(htab->dynstr, a->vna_name_string, false);
      if (indx == elf_strtab_no_index) return false;
      a->vna_name = indx;
      a->vna_next = a->vna_next_aux != nullptr ? elf_vernaux_size : 0;
      zorv_elf_swap_vernaux_out(output, a, p);
      p += elf_vernaux_size;
    }
  }
  tdata->verref_count = records;
  return true;
}

// ---------------------------------------------------------------------------
// Undefined references of needed libraries

bool elf_link_check_versioned_symbol(zorv_link_info *info, const elf_backend_data *bed,
                                     elf_link_hash_entry *h) {
  (void)bed;
  if (!is_elf_hash_table(info->hash)) return false;
  // The type and owner have to come from the real symbol, not from an entry that merely links to
  // it.
  while (h->root.type == zorv_link_hash_indirect)
    h = elf_entry(h->root.u.i.link);

  zorv *owner = nullptr;
  switch (h->root.type) {
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak:
    owner = h->root.u.undef.owner;
    // An undefined symbol is worth the search only when the reference comes from a shared library
    // pulled in through another's DT_NEEDED; references from other files are answered no at once.
    if (owner == nullptr || (owner->flags & FILE_DYNAMIC) == 0 ||
        (elf_tdata(owner)->dyn_lib_class & DYN_DT_NEEDED) == 0)
      return false;
    break;
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
    owner = h->root.u.def.section != nullptr ? h->root.u.def.section->owner : nullptr;
    break;
  case zorv_link_hash_common:
    owner = h->root.u.c.p->section != nullptr ? h->root.u.c.p->section->owner : nullptr;
    break;
  default:
    ZORV_ASSERT_FAIL();
    break;
  }

  const char *name = h->root.root.string;
  for (elf_link_loaded_list *l = elf_hash_table(info)->loaded; l != nullptr; l = l->next) {
    zorv *lib = l->file;
    // The symbol's own file is passed over, since the question is whether a different library
    // supplies the definition.
    if (lib == owner || lib == nullptr || lib->tdata == nullptr) continue;
    if ((lib->flags & FILE_DYNAMIC) == 0) continue;
    bool failed = false;
    if (defines_base_version(lib, name, h, &failed)) return true;
    // A library that cannot be read ends the search with false, the same answer as finding
    // nothing; later libraries are not tried.
    if (failed) return false;
  }
  return false;
}
