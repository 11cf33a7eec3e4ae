// Finding and opening files. What the command line and the start-up need is
// here: the input remapping table, the library search directories, the
// architecture list, the output architecture by name, and opening scripts
// by name or through the library search directories. The search for input
// files and the installation's script directory come with the loader.
#include "linker/qkfile.h"

#include <cstdlib>
#include <cstring>

#include "linker/qk.h"
#include "linker/qklex.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "objfile/core/targets.h"
#include "utility/chartab.h"
#include "utility/checked_alloc.h"
#include "utility/fnmatch.h"
#include "utility/strutil.h"

FILE *current_script_file;
zorv_architecture output_architecture;
unsigned long output_machine;

namespace {

struct remap_entry {
  remap_entry *next;
  const char *pattern;
  const char *renamed; // null: the input is dropped
};
remap_entry *remap_list;
remap_entry **remap_tail = &remap_list;

struct search_dir_entry {
  search_dir_entry *next;
  const char *name;
  bool cmdline;
};
search_dir_entry *search_dirs;
search_dir_entry **search_tail = &search_dirs;

struct arch_entry {
  arch_entry *next;
  char *name;
};
arch_entry *arch_list;
arch_entry **arch_tail = &arch_list;
const char *output_machine_name;

// Scripts opened so far, newest first; kind 0 command file, 1 -T script,
// 2 the emulation's script.
struct opened_script {
  opened_script *next;
  int kind;
  char *name;
};
opened_script *opened_scripts;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool has_wildcard(const char *pattern) {
  return std::strpbrk(pattern, "?*[") != nullptr;
}

// Opens a script for reading; tells whether it lies under the sysroot.
FILE *try_open_script(const char *path, bool *sysrooted) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr) {
    if (command_line.verbose) info_stdout("cannot find script file %s\n", path);
    return nullptr;
  }
  *sysrooted = false;
  if (qk_canon_sysroot != nullptr) {
    char *real = canonical_path(path);
    size_t len = static_cast<size_t>(qk_canon_sysroot_len);
    *sysrooted =
        real != nullptr && std::strncmp(real, qk_canon_sysroot, len) == 0 && real[len] == '/';
    std::free(real);
  }
  track_dependency_file(path);
  if (command_line.verbose) info_stdout("opened script file %s\n", path);
  return file;
}

void push_script(FILE *file, const char *name, bool sysrooted) {
  qklex_push_include_file(file, name, sysrooted);
  current_script_file = file;
}

void find_script(const char *name, int kind) {
  for (opened_script *s = opened_scripts; s != nullptr; s = s->next)
    if (std::strcmp(s->name, name) == 0 && (s->kind != 0 || kind != 0))
      info_stderr("%F%P: error: linker script file '%s' appears multiple times\n", name);
  auto *record = static_cast<opened_script *>(checked_malloc(sizeof(opened_script)));
  record->next = opened_scripts;
  record->kind = kind;
  record->name = checked_strdup(name);
  opened_scripts = record;

  bool sysrooted = false;
  if (kind != 2) {
    if (FILE *file = try_open_script(name, &sysrooted)) {
      push_script(file, name, sysrooted);
      return;
    }
  }
  if (kind != 2) {
    for (search_dir_entry *d = search_dirs; d != nullptr; d = d->next) {
      char *path = concat_strings(d->name, "/", name, nullptr);
      if (FILE *file = try_open_script(path, &sysrooted)) {
        push_script(file, path, sysrooted);
        return;
      }
      std::free(path);
    }
  }
  zorv_set_error(zorv_error_system_call);
  info_stderr("%F%P: cannot open linker script file %s: %E\n", name);
}

} // namespace

void qkfile_add_remap(const char *pattern, const char *renamed) {
  auto *entry = static_cast<remap_entry *>(checked_malloc(sizeof(remap_entry)));
  entry->next = nullptr;
  entry->pattern = checked_strdup(pattern);
  if (std::strcmp(renamed, "/dev/null") == 0 || std::strcmp(renamed, "NUL") == 0)
    entry->renamed = nullptr;
  else
    entry->renamed = checked_strdup(renamed);
  *remap_tail = entry;
  remap_tail = &entry->next;
}

bool qkfile_read_remap_file(const char *path) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr) return false;
  size_t size = 256;
  char *line = static_cast<char *>(checked_malloc(size));
  for (;;) {
    // One whole line, however long.
    size_t len = 0;
    int c;
    while ((c = std::getc(file)) != EOF && c != '\n') {
      if (len + 1 >= size) {
        size *= 2;
        line = static_cast<char *>(checked_realloc(line, size));
      }
      line[len++] = static_cast<char>(c);
    }
    line[len] = '\0';
    if (c == EOF && len == 0) break;

    if (char *hash = std::strchr(line, '#')) *hash = '\0';
    char *p = line;
    while (is_blank(*p))
      ++p;
    if (*p != '\0') {
      char *pattern = p;
      while (*p != '\0' && !is_blank(*p) && *p != '=')
        ++p;
      char *pattern_end = p;
      while (is_blank(*p) || *p == '=')
        ++p;
      char *renamed = p;
      while (*p != '\0' && !is_blank(*p) && *p != '=')
        ++p;
      if (renamed == p) info_stderr("%F%P: malformed remap file entry: %s\n", line);
      *pattern_end = '\0';
      *p = '\0';
      qkfile_add_remap(pattern, renamed);
    }
    if (c == EOF) break;
  }
  std::free(line);
  std::fclose(file);
  return true;
}

const char *qkfile_apply_remap(const char *name) {
  if (name == nullptr) return nullptr;
  for (remap_entry *e = remap_list; e != nullptr; e = e->next) {
    if (util::fnmatch(e->pattern, name, 0) != 0) continue;
    if (command_line.verbose) {
      if (!has_wildcard(e->pattern)) {
        if (e->renamed != nullptr)
          info_stdout("remap input file '%s' to '%s'\n", name, e->renamed);
        else
          info_stdout("remove input file '%s'\n", name);
      } else if (e->renamed != nullptr) {
        info_stdout("remap input file '%s' to '%s' based upon pattern '%s'\n", name, e->renamed,
                    e->pattern);
      } else {
        info_stdout("remove input file '%s' based upon pattern '%s'\n", name, e->pattern);
      }
    }
    return e->renamed;
  }
  return name;
}

void qkfile_add_library_search_dir(const char *name, bool cmdline) {
  if (!cmdline && config.only_cmd_line_lib_dirs) return;
  auto *entry = static_cast<search_dir_entry *>(checked_malloc(sizeof(search_dir_entry)));
  entry->next = nullptr;
  entry->cmdline = cmdline;
  const char *sysroot = qk_sysroot != nullptr ? qk_sysroot : "";
  if (name[0] == '=')
    entry->name = concat_strings(sysroot, name + 1, nullptr);
  else if (std::strncmp(name, "$SYSROOT", 8) == 0)
    entry->name = concat_strings(sysroot, name + 8, nullptr);
  else
    entry->name = checked_strdup(name);
  *search_tail = entry;
  search_tail = &entry->next;
}

void qkfile_open_command_file(const char *name) {
  find_script(name, 0);
}
void qkfile_open_script_file(const char *name) {
  find_script(name, 1);
}
void qkfile_open_emulation_script(const char *name) {
  find_script(name, 2);
}

void qkfile_add_arch(const char *name) {
  auto *entry = static_cast<arch_entry *>(checked_malloc(sizeof(arch_entry)));
  entry->next = nullptr;
  entry->name = checked_strdup(name);
  for (char *p = entry->name; *p != '\0'; ++p)
    *p = static_cast<char>(char_tolower(static_cast<unsigned char>(*p)));
  *arch_tail = entry;
  arch_tail = &entry->next;
  output_machine_name = name;
}

void qkfile_set_output_arch(const char *name, zorv_architecture default_arch) {
  if (const zorv_arch_info *arch = zorv_find_arch_by_name(name)) {
    output_architecture = arch->arch;
    output_machine = static_cast<unsigned long>(arch->mach);
    output_machine_name = arch->printable_name;
  } else if (default_arch != zorv_arch_unknown) {
    output_architecture = default_arch;
  } else {
    info_stderr("%F%P: cannot represent machine `%s'\n", name);
  }
}

void qkfile_free_lists() {
  while (remap_list != nullptr) {
    remap_entry *e = remap_list;
    remap_list = e->next;
    std::free(const_cast<char *>(e->pattern));
    std::free(const_cast<char *>(e->renamed));
    std::free(e);
  }
  remap_tail = &remap_list;
  while (search_dirs != nullptr) {
    search_dir_entry *e = search_dirs;
    search_dirs = e->next;
    std::free(const_cast<char *>(e->name));
    std::free(e);
  }
  search_tail = &search_dirs;
  while (arch_list != nullptr) {
    arch_entry *e = arch_list;
    arch_list = e->next;
    std::free(e->name);
    std::free(e);
  }
  arch_tail = &arch_list;
  while (opened_scripts != nullptr) {
    opened_script *e = opened_scripts;
    opened_scripts = e->next;
    std::free(e->name);
    std::free(e);
  }
}

const char *qkfile_last_script_name() {
  return opened_scripts != nullptr ? opened_scripts->name : nullptr;
}
