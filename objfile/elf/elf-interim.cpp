// Interim forms of services that the ELF reader calls and that belong to
// the symbol, relocation, group, note and attribute readers of the ELF
// format. Each keeps the library linking and is safe on any input: it does
// nothing and succeeds where doing nothing leaves a usable file, and refuses
// with "invalid operation" where a result would be wrong. The full readers
// replace these definitions.
#include "objfile/elf/elf.h"
#include "objfile/elf/elfcode.h"

// The dynamic symbols of a file without section headers stay unread.
bool _zorv_elf_get_dynamic_symbols(zorv *, Elf_Internal_Phdr *, Elf_Internal_Phdr *, size_t) {
  return true;
}

// Groups and SHF_LINK_ORDER links stay unlinked.
bool _zorv_elf_setup_sections(zorv *) {
  return true;
}

// Notes are not interpreted.
bool zorv_elf_parse_notes(zorv *, char *, size_t, file_ptr, size_t) {
  return true;
}

// Attributes are not interpreted.
void _zorv_elf_parse_attributes(zorv *, Elf_Internal_Shdr *) {}

namespace {

bool has_relocs_to_read(const asection *sec, bool dynamic) {
  if (sec->relocation != nullptr) return false;
  // A dynamic relocation section is its own relocations.
  if (dynamic) return sec->size != 0;
  return (sec->flags & SEC_RELOC) != 0 && sec->reloc_count != 0;
}

void refuse_relocs_to_write(asection *sec, void *failed) {
  bool *flag = static_cast<bool *>(failed);
  if (*flag || (sec->flags & SEC_RELOC) == 0 || sec->reloc_count == 0 ||
      sec->orelocation == nullptr)
    return;
  zorv_set_error(zorv_error_invalid_operation);
  *flag = true;
}

} // namespace

void zorv_elf64_write_relocs(zorv *, asection *sec, void *failed) {
  refuse_relocs_to_write(sec, failed);
}
void zorv_elf32_write_relocs(zorv *, asection *sec, void *failed) {
  refuse_relocs_to_write(sec, failed);
}

bool zorv_elf64_slurp_reloc_table(zorv *, asection *sec, asymbol **, bool dynamic) {
  if (!has_relocs_to_read(sec, dynamic)) return true;
  zorv_set_error(zorv_error_invalid_operation);
  return false;
}
bool zorv_elf32_slurp_reloc_table(zorv *, asection *sec, asymbol **, bool dynamic) {
  if (!has_relocs_to_read(sec, dynamic)) return true;
  zorv_set_error(zorv_error_invalid_operation);
  return false;
}

long zorv_elf64_slurp_symbol_table(zorv *, asymbol **, bool) {
  zorv_set_error(zorv_error_invalid_operation);
  return -1;
}
long zorv_elf32_slurp_symbol_table(zorv *, asymbol **, bool) {
  zorv_set_error(zorv_error_invalid_operation);
  return -1;
}
