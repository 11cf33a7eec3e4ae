// Finding and opening the files of a link: inputs (plain names, -l
// libraries, files named by scripts) through the sysroot and the library
// search directories, linker scripts through the search and script
// directories, and the tables the command line fills (input remapping,
// search directories, accepted architectures, output architecture).
//
// Opening an input already checks it against the output: a file found by
// searching that is built for another machine, or that is a script naming
// another output format, is skipped so that the search goes on in the next
// directory.
#include "linker/qkfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "linker/plugin.h"
#include "linker/qk.h"
#include "linker/qkemul.h"
#include "linker/qkgram.h"
#include "linker/qkinput.h"
#include "linker/qklex.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "linker/qkobjonly.h"
#include "linker/qkoutput.h"
#include "objfile/core/targets.h"
#include "utility/chartab.h"
#include "utility/checked_alloc.h"
#include "utility/fnmatch.h"
#include "utility/pex.h"
#include "utility/strutil.h"

FILE *current_script_file;
zorv_architecture output_architecture;
unsigned long output_machine;
const char *output_machine_name;

namespace {

// Where the installation keeps its files; scripts live in a subdirectory of
// the target's library directory.
constexpr const char install_bin_dir[] = "/usr/local/bin";
constexpr const char install_target_lib_dir[] = "/usr/local/riscv64-none-elf/lib";
constexpr const char install_target_bin_dir[] = "/usr/local/riscv64-none-elf/bin";
constexpr const char script_subdir[] = "/qkscripts";

struct remap_entry {
  remap_entry *next;
  const char *pattern;
  const char *renamed; // null: the input is dropped
};
remap_entry *remap_list;
remap_entry **remap_tail = &remap_list;

qkfile_search_dir *search_list;
qkfile_search_dir **search_tail = &search_list;
// Directories searched for scripts after the library directories; found
// once, on the first script not found as named.
qkfile_search_dir *script_dir_list;
qkfile_search_dir **script_dir_tail = &script_dir_list;

struct arch_entry {
  arch_entry *next;
  char *name;
};
arch_entry *arch_list;
arch_entry **arch_tail = &arch_list;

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

void append_dir(qkfile_search_dir ***tail, char *name, bool cmdline) {
  auto *entry = static_cast<qkfile_search_dir *>(checked_malloc(sizeof(qkfile_search_dir)));
  entry->next = nullptr;
  entry->name = name;
  entry->cmdline = cmdline;
  **tail = entry;
  *tail = &entry->next;
}

void free_dirs(qkfile_search_dir **list, qkfile_search_dir ***tail) {
  while (*list != nullptr) {
    qkfile_search_dir *e = *list;
    *list = e->next;
    std::free(const_cast<char *>(e->name));
    std::free(e);
  }
  *tail = list;
}

bool is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// `prefix` where the installation actually lives, judged from where this
// program runs; the script subdirectory appended.
char *relocated_script_dir(const char *bin_dir, const char *prefix) {
  char *relocated = make_relocated_prefix(program_name, bin_dir, prefix);
  char *dir = concat_strings(relocated != nullptr ? relocated : prefix, script_subdir, nullptr);
  std::free(relocated);
  return dir;
}

// The installation's script directory, tried in the installed layout first.
void find_script_dir() {
  char *dir = relocated_script_dir(install_bin_dir, install_target_lib_dir);
  if (!is_directory(dir)) {
    std::free(dir);
    dir = relocated_script_dir(install_target_bin_dir, install_target_lib_dir);
    if (!is_directory(dir)) {
      std::free(dir);
      dir = relocated_script_dir(".", ".");
    }
  }
  append_dir(&script_dir_tail, dir, true);
}

void push_script(FILE *file, const char *name, bool sysrooted) {
  qklex_push_include_file(file, name, sysrooted);
  current_script_file = file;
}

// Tries dir/name; pushes it into the scanner when it opens.
bool try_script_in(const qkfile_search_dir *dir, const char *name) {
  bool sysrooted = false;
  char *path = concat_strings(dir->name, "/", name, nullptr);
  if (FILE *file = qkfile_try_open_script(path, &sysrooted)) {
    push_script(file, path, sysrooted);
    std::free(path);
    return true;
  }
  std::free(path);
  return false;
}

// Runs --error-handling-script for a library that was not found; the
// script gets its arguments as a vector and never passes through a shell.
void run_missing_lib_script(const char *name) {
  const char *script = command_line.error_handling_script;
  if (command_line.verbose)
    info_stderr("%P: About to run error handling script '%s' with arguments: '%s' '%s'\n", script,
                "missing-lib", name);
  char *argv[] = {const_cast<char *>(script), const_cast<char *>("missing-lib"),
                  const_cast<char *>(name), nullptr};
  int status = 0;
  int error_number = 0;
  const char *failure = pex_run_program(PEX_SEARCH_PATH, script, argv, program_name, nullptr,
                                        nullptr, &status, &error_number);
  if (failure != nullptr) {
    info_stderr("%P: Failed to run error handling script '%s', reason: ", script);
    errno = error_number;
    std::perror(failure);
    return;
  }
  info_stderr("%P: cannot find %s: %E\n", name);
}

// Reads a file that no object format recognised as a script, with the
// scanner alone, for OUTPUT_FORMAT commands: true when one names another
// output format than this link's. A character that starts no token ends
// the run (the file is no script either).
bool script_names_other_format(const char *path) {
  FILE *saved_script_file = current_script_file;
  qkfile_find_script(path, 0);
  FILE *script = current_script_file;
  qklex_assumed_script = true;
  parser_input = input_none;
  qklex_enter_script();

  // The names of each complete OUTPUT_FORMAT(a) or OUTPUT_FORMAT(a, b, c).
  const char *chosen[16];
  size_t chosen_count = 0;
  const char *names[3] = {};
  int count = 0;
  int step = 0; // 0 idle, 1 keyword read, 2 "(" read, 3 name read, 4 "," read
  for (;;) {
    int token = yylex();
    if (token == 0 || token == END) break;
    if (step == 0 || token == OUTPUT_FORMAT) {
      step = token == OUTPUT_FORMAT ? 1 : 0;
      count = 0;
      continue;
    }
    if (step == 1 && token == '(') {
      step = 2;
    } else if ((step == 2 || step == 4) && token == NAME && count < 3) {
      names[count++] = yylval.name;
      step = 3;
    } else if (step == 3 && token == ',' && count < 3) {
      step = 4;
    } else if (step == 3 && token == ')' && (count == 1 || count == 3)) {
      const char *name = names[0];
      if (count == 3 && command_line.endian == ENDIAN_LITTLE)
        name = names[2];
      else if (count == 3 && command_line.endian == ENDIAN_BIG)
        name = names[1];
      // A script repeats the command rarely; past the room kept, the
      // commands already kept decide.
      if (chosen_count < sizeof chosen / sizeof chosen[0]) chosen[chosen_count++] = name;
      step = 0;
    } else {
      step = 0;
    }
  }
  qklex_pop_state();
  qklex_assumed_script = false;
  std::fclose(script);
  current_script_file = saved_script_file;

  // Asked only now: finding the output's target may open other inputs.
  if (chosen_count == 0) return false;
  const char *output_target = lang_get_output_target();
  for (size_t i = 0; i < chosen_count; ++i)
    if (output_target == nullptr || std::strcmp(chosen[i], output_target) != 0) return true;
  return false;
}

void close_input(lang_input_statement_type *entry) {
  if (entry->the_zorv != nullptr) zorv_close(entry->the_zorv);
  entry->the_zorv = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Input remapping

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

void qkfile_print_remap_table() {
  if (remap_list == nullptr) return;
  info_map("\nInput File Remapping\n\n");
  for (remap_entry *e = remap_list; e != nullptr; e = e->next)
    info_map("  Pattern: %s\tMaps To: %s\n", e->pattern,
             e->renamed != nullptr ? e->renamed : "<discard>");
}

// ---------------------------------------------------------------------------
// Search directories

void qkfile_add_library_search_dir(const char *name, bool cmdline) {
  if (!cmdline && config.only_cmd_line_lib_dirs) return;
  const char *sysroot = qk_sysroot != nullptr ? qk_sysroot : "";
  char *dir;
  if (name[0] == '=')
    dir = concat_strings(sysroot, name + 1, nullptr);
  else if (std::strncmp(name, "$SYSROOT", 8) == 0)
    dir = concat_strings(sysroot, name + 8, nullptr);
  else
    dir = checked_strdup(name);
  append_dir(&search_tail, dir, cmdline);
}

qkfile_search_dir *qkfile_search_dirs() {
  return search_list;
}

// ---------------------------------------------------------------------------
// Opening inputs

bool qkfile_try_open_input(const char *path, lang_input_statement_type *entry) {
  zorv *zfile = zorv_openr(path, entry->target);
  if (command_line.verbose) {
    if (zfile != nullptr)
      info_stdout("attempt to open %s succeeded\n", path);
    else
      info_stdout("attempt to open %s failed\n", path);
  }
  if (zfile == nullptr) {
    if (zorv_get_error() == zorv_error_invalid_target) {
      // Without a target of its own the statement took VEMOTARGET's.
      const char *target = entry->target != nullptr ? entry->target : std::getenv("VEMOTARGET");
      info_stderr("%F%P: invalid ZORV target `%s'\n", target != nullptr ? target : "");
    }
    return false;
  }
  entry->the_zorv = zfile;
  if (!entry->flags.lto_output) track_dependency_file(path);
  zfile->flags |= FILE_DECOMPRESS;
  zfile->link_input = 1;
  if (entry->flags.lto_output) zfile->lto_output = 1;

  // A file that does not fit the output is skipped when it was found by
  // searching, so that the search goes on. A dynamic statement named
  // outright is checked when its symbols are added instead.
  if (!entry->flags.dynamic || entry->flags.search_dirs) {
    zorv *check = zfile;
    if (zorv_check_format(zfile, zorv_archive)) check = zorv_open_next_member(zfile, nullptr);
    if (check != nullptr && zorv_check_format(check, zorv_object)) {
      if (!entry->flags.dynamic && (check->flags & FILE_DYNAMIC) != 0) {
        info_stderr("%F%P: attempted static link of dynamic object `%s'\n", path);
        close_input(entry);
        return false;
      }
      if (entry->flags.search_dirs && link_info.output_zorv != nullptr &&
          zorv_arch_get_compatible(check, link_info.output_zorv,
                                   command_line.accept_unknown_input_arch) == nullptr) {
        if (command_line.warn_search_mismatch)
          info_stderr("%P: skipping incompatible %s when searching for %s\n", path,
                      entry->local_sym_name);
        close_input(entry);
        return false;
      }
    } else if (check == zfile && entry->flags.search_dirs &&
               zorv_get_error() == zorv_error_file_not_recognized &&
               !qkemul_unrecognized_file(entry)) {
      // Perhaps a script: one meant for another output format is skipped
      // like an object built for another machine.
      if (script_names_other_format(path)) {
        if (command_line.warn_search_mismatch)
          info_stderr("%P: skipping incompatible %s when searching for %s\n", path,
                      entry->local_sym_name);
        close_input(entry);
        return false;
      }
    }
  }

  if (link_info.lto_plugin_active && !claiming_closed) {
    if (zorv_check_format(zfile, zorv_object)) plugin_maybe_claim(entry);
    return true;
  }
  cmdline_check_object_only_section(zfile, false);
  return true;
}

bool qkfile_open_file_search(const char *arch, lang_input_statement_type *entry, const char *prefix,
                             const char *suffix) {
  if (!entry->flags.maybe_archive) {
    const char *sysroot = qk_sysroot != nullptr ? qk_sysroot : "";
    if (entry->flags.sysrooted && entry->filename[0] == '/') {
      char *path = concat_strings(sysroot, entry->filename, nullptr);
      bool found = qkfile_try_open_input(path, entry);
      if (found) entry->filename = stat_strdup(path);
      std::free(path);
      if (found) return true;
    } else if (qkfile_try_open_input(entry->filename, entry)) {
      return true;
    }
    if (entry->filename[0] == '/') return false;
  }

  for (qkfile_search_dir *dir = search_list; dir != nullptr; dir = dir->next) {
    if (entry->flags.dynamic && !zorv_link_relocatable(&link_info) &&
        qkemul_open_dynamic_archive(arch, dir->name, entry))
      return true;
    char *path;
    if (entry->flags.maybe_archive && !entry->flags.full_name_provided)
      path = concat_strings(dir->name, "/", prefix, entry->filename, arch, suffix, nullptr);
    else
      path = concat_strings(dir->name, "/", entry->filename, nullptr);
    bool found = qkfile_try_open_input(path, entry);
    if (found) entry->filename = stat_strdup(path);
    std::free(path);
    if (found) return true;
  }
  return false;
}

bool qkfile_open_file(lang_input_statement_type *entry) {
  if (entry->the_zorv != nullptr) return true;

  if (!entry->flags.search_dirs) {
    if (qkfile_try_open_input(entry->filename, entry)) return true;
    if (filename_compare(entry->filename, entry->local_sym_name) != 0)
      info_stderr("%P: cannot find %s (%s): %E\n", entry->filename, entry->local_sym_name);
    else
      info_stderr("%P: cannot find %s: %E\n", entry->local_sym_name);
  } else {
    // A file a script names is looked for beside the script first.
    if (entry->extra_search_path != nullptr) {
      char *path = concat_strings(entry->extra_search_path, "/", entry->filename, nullptr);
      bool found = qkfile_try_open_input(path, entry);
      if (found) entry->filename = stat_strdup(path);
      std::free(path);
      if (found) {
        entry->flags.search_dirs = 0;
        return true;
      }
    }
    for (arch_entry *arch = arch_list; arch != nullptr; arch = arch->next) {
      if (qkfile_open_file_search(arch->name, entry, "lib", ".a") ||
          qkemul_find_potential_libraries(arch->name, entry) != 0) {
        entry->flags.search_dirs = 0;
        return true;
      }
    }

    if (entry->flags.sysrooted && qk_sysroot != nullptr && *qk_sysroot != '\0' &&
        entry->local_sym_name[0] == '/')
      info_stderr("%P: cannot find %s inside %s\n", entry->local_sym_name, qk_sysroot);
    else if (command_line.error_handling_script != nullptr)
      run_missing_lib_script(entry->local_sym_name);
    else
      info_stderr("%P: cannot find %s: %E\n", entry->local_sym_name);

    if (!entry->flags.dynamic && std::strncmp(entry->local_sym_name, "-l", 2) == 0)
      info_stderr("%P: have you installed the static version of the %s library ?\n",
                  entry->local_sym_name + 2);

    // A library named without its "lib" prefix gets a hint how to link it.
    const char *filename = entry->filename;
    for (arch_entry *arch = arch_list; arch != nullptr; arch = arch->next) {
      if (qkfile_open_file_search(arch->name, entry, "", ".a")) {
        const char *base = path_basename(entry->filename);
        info_stderr("%P: note to link with %s use -l:%s or rename it to lib%s\n", entry->filename,
                    base, base);
        close_input(entry);
        entry->filename = filename;
        break;
      }
    }
  }
  entry->flags.missing_file = 1;
  input_flags.missing_file = 1;
  return false;
}

// ---------------------------------------------------------------------------
// Scripts

FILE *qkfile_try_open_script(const char *path, bool *sysrooted) {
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

void qkfile_find_script(const char *name, int kind) {
  for (opened_script *s = opened_scripts; s != nullptr; s = s->next)
    if (std::strcmp(s->name, name) == 0 && (s->kind != 0 || kind != 0))
      info_stderr("%F%P: error: linker script file '%s' appears multiple times\n", name);
  auto *record = static_cast<opened_script *>(checked_malloc(sizeof(opened_script)));
  record->next = opened_scripts;
  record->kind = kind;
  record->name = checked_strdup(name);
  opened_scripts = record;

  if (kind != 2) {
    bool sysrooted = false;
    if (FILE *file = qkfile_try_open_script(name, &sysrooted)) {
      push_script(file, name, sysrooted);
      return;
    }
  }
  if (script_dir_list == nullptr) find_script_dir();
  if (kind != 2) {
    for (qkfile_search_dir *d = search_list; d != nullptr; d = d->next)
      if (try_script_in(d, name)) return;
  }
  for (qkfile_search_dir *d = script_dir_list; d != nullptr; d = d->next)
    if (try_script_in(d, name)) return;
  zorv_set_error(zorv_error_system_call);
  info_stderr("%F%P: cannot open linker script file %s: %E\n", name);
}

void qkfile_open_command_file(const char *name) {
  qkfile_find_script(name, 0);
}
void qkfile_open_script_file(const char *name) {
  qkfile_find_script(name, 1);
}
void qkfile_open_emulation_script(const char *name) {
  qkfile_find_script(name, 2);
}

// ---------------------------------------------------------------------------
// Architectures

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
  free_dirs(&search_list, &search_tail);
  free_dirs(&script_dir_list, &script_dir_tail);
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
