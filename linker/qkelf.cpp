// The ELF emulation.
//
// The ELF emulation's own work (page-size reconciliation, shared-library
// classes, notes, .eh_frame_hdr, dynamic sections, orphan placement, segment
// mapping) comes with the ELF linking support; until then each hook does the
// generic emulation's default work, so that a RISC-V emulation behaves like
// a plain one. The option globals and the path-list helper are complete.
#include "linker/qkelf.h"

#include <cstdlib>
#include <cstring>

#include "linker/qk.h"
#include "linker/qkemul.h"
#include "utility/checked_alloc.h"

char *build_id_option;
char *package_metadata_option;
excluded_lib *exclude_libs_list;

void qkelf_after_parse() {
  qkemul_default_after_parse();
}

void qkelf_before_place_orphans() {}

void qkelf_set_output_arch() {
  qkemul_default_set_output_arch();
}

void qkelf_finish() {
  qkemul_default_finish();
}

bool qkelf_open_dynamic_archive(const char *, const char *, lang_input_statement_type *) {
  return false;
}

lang_output_section_statement_type *qkelf_place_orphan(asection *, const char *, int) {
  return nullptr;
}

bool qkelf_recognized_file(lang_input_statement_type *) {
  return false;
}

bool qkelf_emit_ctf_early() {
  return true;
}

void qkelf_acquire_strings_for_ctf(ctf_dict *, elf_strtab_builder *) {}

void qkelf_new_dynsym_for_ctf(ctf_dict *, int, Elf_Internal_Sym *) {}

void qkelf_before_plugin_all_symbols_read(bool, bool, bool, bool, int, const char *) {}

void qkelf_after_open(bool, bool, bool, bool, int, const char *) {
  qkemul_default_after_open();
}

void qkelf_before_allocation(char *, char *, const char *) {
  qkemul_default_before_allocation();
}

void map_segments(bool) {}

void qkelf_append_to_path_list(char **list, const char *name) {
  if (*list == nullptr) {
    *list = checked_strdup(name);
    return;
  }
  size_t len = strlen(name);
  const char separator = config.rpath_separator;
  for (const char *p = *list; p != nullptr;) {
    if (strncmp(p, name, len) == 0 && (p[len] == '\0' || p[len] == separator)) return;
    p = strchr(p, separator);
    if (p != nullptr) ++p;
  }
  size_t old_len = strlen(*list);
  char *grown = static_cast<char *>(checked_malloc(old_len + 1 + len + 1));
  memcpy(grown, *list, old_len);
  grown[old_len] = separator;
  memcpy(grown + old_len + 1, name, len + 1);
  free(*list);
  *list = grown;
}
