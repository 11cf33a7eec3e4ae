// Archive member selection for ELF links.
//
// An archive given to the link is not added as a whole: its symbol map says
// which member defines which global symbol, and only the members that define
// a symbol the link still needs are pulled in. A pulled member may itself
// reference new symbols, so the map is walked again until a walk pulls in
// nothing that adds an undefined symbol. What "needed" means is ELF's:
//
//  - a default-versioned definition f@@V satisfies references to f@@V, f@V
//    and plain f, so the map's names are looked up in those three forms;
//  - a common symbol is satisfied by a member only when that member really
//    defines the name as initialised data (a second common declaration, or
//    a function of that name, is no reason to pull it in);
//  - a symbol left undefined because its definition lay in a discarded
//    section of a member already loaded does not pull that member again;
//  - a symbol that a shared library defines is taken from the archive only
//    when the archive named it first (the first-definition table), which
//    keeps a link with compiler-plugin objects choosing as a link without
//    them would.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "objfile/core/hash.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink.h"
#include "objfile/formats/plugin.h"

namespace {

// Whether the member at `position` defines `name` as global data (for a
// common symbol of the link).
bool member_defines_global_data(zorv *archive, file_ptr position, const char *name) {
  zorv *member = _zorv_archive_member_at_filepos(archive, position, nullptr);
  if (member == nullptr || !zorv_check_format(member, zorv_object)) return false;

  zorv *file = member;
  if (member->plugin_state == 1 || member->plugin_state == 2 ||
      (member->plugin_state == 0 && zorv_plugin_call_linker_object_p(member)))
    file = member->plugin_dummy;
  if (!_zorv_elf_is_elf_object(file)) return false;

  elf_object_data *tdata = elf_tdata(file);
  if (tdata->dt_symtab_count != 0) {
    // Symbols read from the dynamic segment carry no section indices worth
    // judging.
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  Elf_Internal_Shdr *hdr = (file->flags & FILE_DYNAMIC) != 0 && tdata->dynsymtab_section != 0
                               ? &tdata->dynsymtab_hdr
                               : &tdata->symtab_hdr;
  const elf_backend_data *bed = get_elf_backend_data(file);
  size_t symcount = hdr->sh_size / bed->s->sizeof_sym;
  size_t first = tdata->bad_symtab ? 0 : hdr->sh_info;
  if (first >= symcount) return false;
  size_t count = symcount - first;

  Elf_Internal_Sym *syms =
      zorv_elf_get_elf_syms(file, hdr, count, first, nullptr, nullptr, nullptr);
  if (syms == nullptr) return false;
  bool result = false;
  for (size_t i = 0; i < count; ++i) {
    const Elf_Internal_Sym *sym = &syms[i];
    const char *symname = zorv_elf_string_from_section(file, hdr->sh_link, uint32_t(sym->st_name));
    if (symname == nullptr) break;
    if (strcmp(symname, name) != 0) continue;
    // The first symbol of that name decides.
    unsigned int bind = ELF_ST_BIND(sym->st_info);
    unsigned int type = ELF_ST_TYPE(sym->st_info);
    bool common = bed->common_definition != nullptr
                      ? bed->common_definition(const_cast<Elf_Internal_Sym *>(sym))
                      : sym->st_shndx == SHN_COMMON;
    result = (bind == STB_GLOBAL || bind >= STB_GNU_UNIQUE) &&
             !(bed->is_function_type != nullptr && bed->is_function_type(type)) &&
             sym->st_shndx != SHN_UNDEF && !common &&
             !(sym->st_shndx >= SHN_LORESERVE && sym->st_shndx < SHN_ABS);
    break;
  }
  free(syms);
  return result;
}

// Whether this archive named `name` before a shared library defined it.
bool archive_named_first(zorv_link_info *info, zorv *archive, const char *name) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->first_hash == nullptr) return false;
  auto *entry = reinterpret_cast<elf_link_first_hash_entry *>(
      zorv_hash_lookup(htab->first_hash, name, false, false));
  return entry != nullptr && entry->file == archive;
}

} // namespace

zorv_hash_entry *elf_link_first_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                             const char *name) {
  if (entry == nullptr) {
    entry = static_cast<zorv_hash_entry *>(
        zorv_hash_allocate(table, sizeof(elf_link_first_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, name);
  if (entry != nullptr) reinterpret_cast<elf_link_first_hash_entry *>(entry)->file = nullptr;
  return entry;
}

namespace {

// What _zorv_elf_archive_symbol_lookup does once `name` itself is not in
// the table.
zorv_link_hash_entry *lookup_other_forms(zorv *archive, zorv_link_info *info, const char *name) {
  zorv_link_hash_entry *h;
  const char *at2 = strstr(name, "@@");
  if (at2 == nullptr) {
    // Remember who named it first, for when a shared library defines it.
    if (is_elf_hash_table(info->hash) && elf_hash_table(info)->first_hash != nullptr) {
      auto *entry = reinterpret_cast<elf_link_first_hash_entry *>(
          zorv_hash_lookup(elf_hash_table(info)->first_hash, name, true, false));
      if (entry == nullptr)
        info->callbacks->error_printf(elf_msg::first_hash_add_failed, archive, name);
      else if (entry->file == nullptr)
        entry->file = archive;
    }
    return nullptr;
  }

  // x@@v: try x@v, then x.
  size_t len = strlen(name);
  auto *buffer = static_cast<char *>(zorv_alloc(archive, len));
  if (buffer == nullptr) return elf_archive_lookup_failed();
  size_t first_len = size_t(at2 - name);
  memcpy(buffer, name, first_len + 1);                          // x@
  memcpy(buffer + first_len + 1, at2 + 2, len - first_len - 1); // v and the NUL
  h = zorv_link_hash_lookup(info->hash, buffer, false, false, true);
  if (h == nullptr) {
    buffer[first_len] = '\0';
    h = zorv_link_hash_lookup(info->hash, buffer, false, false, true);
  }
  zorv_release(archive, buffer);
  return h;
}

// _zorv_elf_archive_symbol_lookup for a name whose hash is known: the map's
// names are looked up again on every walk, and are hashed only once.
zorv_link_hash_entry *lookup_hashed(zorv *archive, zorv_link_info *info, const char *name,
                                    uint64_t hash) {
  zorv_hash_table *table = &info->hash->table;
  for (zorv_hash_entry *e = table->table[hash % table->size]; e != nullptr; e = e->next)
    if (e->hash == hash && strcmp(e->string, name) == 0) {
      auto *h = reinterpret_cast<zorv_link_hash_entry *>(e);
      while (h->type == zorv_link_hash_indirect || h->type == zorv_link_hash_warning)
        h = h->u.i.link;
      return h;
    }
  return lookup_other_forms(archive, info, name);
}

} // namespace

zorv_link_hash_entry *_zorv_elf_archive_symbol_lookup(zorv *archive, zorv_link_info *info,
                                                      const char *name) {
  zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, name, false, false, true);
  if (h != nullptr) return h;
  return lookup_other_forms(archive, info, name);
}

bool _zorv_elf_link_add_archive_symbols(zorv *archive, zorv_link_info *info) {
  if (!archive->has_map) {
    // An archive without members needs no index.
    if (zorv_open_next_member(archive, nullptr) == nullptr) return true;
    zorv_set_error(zorv_error_no_map);
    return false;
  }
  zorv_archive_data *data = zorv_archive_data_of(archive);
  if (data == nullptr || data->map_entry_count == 0) return true;
  const symindex count = data->map_entry_count;
  const zorv_archive_symbol *map = data->map_entries;

  auto *included = static_cast<unsigned char *>(zorv_zmalloc(count));
  if (included == nullptr) return false;

  const elf_backend_data *bed =
      archive->target->backend_data != nullptr ? get_elf_backend_data(archive) : nullptr;
  auto lookup = bed != nullptr && bed->archive_symbol_lookup != nullptr
                    ? bed->archive_symbol_lookup
                    : _zorv_elf_archive_symbol_lookup;
  const bool elf_table = is_elf_hash_table(info->hash);
  // The default lookup takes the names' hashes, made on a name's first look.
  // From the library's allocator, which fails with the library's error
  // where operator new would end the link.
  std::unique_ptr<uint64_t[], decltype(&free)> hashes(nullptr, free);
  if (lookup == _zorv_elf_archive_symbol_lookup && info->hash != nullptr) {
    hashes.reset(static_cast<uint64_t *>(zorv_zmalloc(count * sizeof(uint64_t))));
    if (hashes == nullptr) {
      free(included);
      return false;
    }
  }

  bool ok = true;
  bool loop;
  do {
    loop = false;
    file_ptr last = -1;
    for (symindex i = 0; i < count && ok; ++i) {
      if (included[i]) continue;
      const zorv_archive_symbol *arsym = &map[i];
      if (arsym->position == last) {
        // A later symbol of the member just pulled.
        included[i] = 1;
        continue;
      }
      if (arsym->name == nullptr) continue;

      zorv_link_hash_entry *h;
      if (hashes != nullptr) {
        // 0 is "not made yet": a name whose hash is 0 is only hashed again.
        if (hashes[i] == 0) hashes[i] = _zorv_hash_string(arsym->name, nullptr);
        h = lookup_hashed(archive, info, arsym->name, hashes[i]);
      } else {
        h = lookup(archive, info, arsym->name);
      }
      if (h == elf_archive_lookup_failed()) {
        ok = false;
        break;
      }
      if (h == nullptr) continue;

      bool pull = false;
      switch (h->type) {
      case zorv_link_hash_undefined:
        // Its definition lay in a discarded section of a member already
        // loaded: pulling that member again would not define it.
        pull = !(elf_table && elf_entry(h)->symtab_index == elf_symtab_index_discarded);
        break;
      case zorv_link_hash_common:
        pull = member_defines_global_data(archive, arsym->position, arsym->name);
        break;
      default:
        if (h->type != zorv_link_hash_undefweak) included[i] = 1;
        // A shared library defines it, but this archive named it first.
        pull = elf_table && elf_entry(h)->regular_reference && elf_entry(h)->shared_definition &&
               archive_named_first(info, archive, arsym->name);
        break;
      }
      if (!pull) continue;

      zorv *member = _zorv_archive_member_at_filepos(archive, arsym->position, info);
      if (member == nullptr || !zorv_check_format(member, zorv_object)) {
        ok = false;
        break;
      }
      zorv_link_hash_entry *undefs_tail = info->hash->undefs_tail;
      if (!info->callbacks->add_archive_element(info, member, arsym->name, &member)) continue;
      if (!member->target->link_add_symbols(member, info)) {
        ok = false;
        break;
      }
      if (info->hash->undefs_tail != undefs_tail) loop = true;
      included[i] = 1;
      for (symindex j = i; j > 0 && map[j - 1].position == arsym->position; --j)
        included[j - 1] = 1;
      last = arsym->position;
    }
  } while (ok && loop);

  free(included);
  return ok;
}
