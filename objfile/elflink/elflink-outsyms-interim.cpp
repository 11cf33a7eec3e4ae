// The interim form of a service of symbol versioning in the link that the
// output symbol table calls, until that module is part of the library.
//
// It follows the full rule, so nothing changes when the owner's form
// replaces it. The definition is weak, so the module that provides the real
// one takes its place without a clash; its author deletes the stand-in here.
#include "objfile/elflink/elflink-outsyms.h"

#include "objfile/elf/elf-versions.h"

#include <cstdlib>
#include <cstring>

#define ZORV_INTERIM __attribute__((weak))

namespace {

// Whether shared object `lib` defines `name` at its base or first version.
bool defines_base_version(zorv *lib, const char *name, const elf_link_hash_entry *h, bool *failed) {
  elf_object_data *t = elf_tdata(lib);
  if (t->dynversym_section == 0 || t->dynsymtab_section == 0) return false;
  Elf_Internal_Shdr *symhdr = &t->dynsymtab_hdr;
  const elf_backend_data *bed = get_elf_backend_data(lib);
  size_t total = size_t(symhdr->sh_size / bed->s->sizeof_sym);
  size_t first = t->bad_symtab ? 0 : symhdr->sh_info;
  if (first >= total) return false;
  size_t count = total - first;

  // The whole .gnu.version section, one u16 per dynamic symbol.
  Elf_Internal_Shdr *vhdr = &t->dynversym_hdr;
  if (lib->size != 0 &&
      (uint64_t(vhdr->sh_offset) > lib->size || vhdr->sh_size > lib->size - vhdr->sh_offset)) {
    zorv_set_error(zorv_error_file_truncated);
    *failed = true;
    return false;
  }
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
    size_t vat = (first + i) * elf_versym_size;
    if (vat + elf_versym_size > vhdr->sh_size) continue;
    Elf_Internal_Versym vs;
    zorv_elf_swap_versym_in(lib, versym + vat, &vs);
    // A hidden version can only be what the symbol was linked against.
    if ((vs.vs_vers & VERSYM_HIDDEN) == 0 && !(h->regular_definition && h->forced_local))
      ZORV_FAIL();
    uint16_t index = vs.vs_vers & VERSYM_VERSION;
    if (index == 1 || index == 2) found = true;
  }
  free(syms);
  free(versym);
  return found;
}

} // namespace

ZORV_INTERIM bool elf_link_check_versioned_symbol(zorv_link_info *info, const elf_backend_data *bed,
                                                  elf_link_hash_entry *h) {
  if (!is_elf_hash_table(info->hash)) return false;
  while (h->root.type == zorv_link_hash_indirect)
    h = elf_entry(h->root.u.i.link);

  zorv *owner = nullptr;
  switch (h->root.type) {
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak:
    owner = h->root.u.undef.owner;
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
  (void)bed;

  const char *name = h->root.root.string;
  for (elf_link_loaded_list *l = elf_hash_table(info)->loaded; l != nullptr; l = l->next) {
    zorv *lib = l->file;
    if (lib == owner || lib == nullptr || lib->tdata == nullptr) continue;
    bool failed = false;
    if (defines_base_version(lib, name, h, &failed)) return true;
    if (failed) return false;
  }
  return false;
}
