// The DT_NEEDED search: finds, checks and loads the libraries that shared
// libraries of the link need, then adds the output's own DT_NEEDED tags.
//
// The order of the path lists follows the run-time loader, so that a link
// sees the same libraries the program will get: -rpath-link first (it is
// the way to point the link at libraries that are not installed yet), then
// -rpath, the needing library's DT_RUNPATH/DT_RPATH, and the search
// directories of the scripts. A first pass refuses candidates whose own
// needs clash in version with a loaded library; a second pass takes them
// anyway. Only a name that all of that missed is looked for in the -L
// directories of the command line: a compiler driver names the cross C
// library's directory only there, so a user's library that needs
// libm.so.6 would otherwise not find it.
#include "linker/qkneeded.h"

#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "linker/qk.h"
#include "linker/qkelf.h"
#include "linker/qkfile.h"
#include "linker/qklang.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "objfile/core/format.h"
#include "objfile/core/opncls.h"
#include "objfile/core/zorvio.h"
#include "objfile/elflink/elflink-dynamic.h"
#include "objfile/elflink/elflink.h"
#include "utility/checked_alloc.h"
#include "utility/strutil.h"

namespace {

// The scratch state of one search, read by the input-statement callbacks.
struct search_state {
  zorv_link_needed_list *needed; // what check_needed looks for
  dt_needed *current;            // what stat_needed compares with
  lang_input_statement_type *found;
  dev_t dev;
  ino_t ino;
  zorv_link_needed_list *vercheck_needed;
  bool vercheck_failed;
};
search_state state;

// The lists read from the host's configuration, once per run.
bool hints_read;
std::string hints_dirs;
bool ld_so_conf_read;
std::string ld_so_conf_dirs;

int lib_class(zorv *zfile) {
  return zfile != nullptr ? zorv_elf_get_dyn_lib_class(zfile) : 0;
}

// The soname of a loaded library, or the base name of its file.
const char *soname_of(lang_input_statement_type *s) {
  const char *soname = zorv_elf_get_dt_needed_name(s->the_zorv);
  return soname != nullptr ? soname : path_basename(zorv_get_filename(s->the_zorv));
}

// Length of `name` up to and including ".so.", or 0 when it has none.
size_t so_prefix_len(const char *name) {
  const char *suffix = strstr(name, ".so.");
  return suffix != nullptr ? size_t(suffix - name) + 4 : 0;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Reads `filename` and the files it includes; `open_files` holds the files
// being read, so an include cycle ends instead of recursing for ever.
bool parse_ld_so_conf(qkelf_ld_so_conf *info, const char *filename,
                      std::set<std::string> &open_files) {
  FILE *f = fopen(filename, "r");
  if (f == nullptr) return false;
  char resolved[PATH_MAX];
  std::string key = realpath(filename, resolved) != nullptr ? resolved : filename;
  if (!open_files.insert(key).second) {
    fclose(f);
    return true;
  }

  std::string line;
  int c;
  bool eof = false;
  while (!eof) {
    line.clear();
    while ((c = fgetc(f)) != EOF && c != '\n')
      line += char(c);
    if (c == EOF) {
      eof = true;
      if (line.empty()) break;
    }
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t p = 0;
    while (p < line.size() && is_blank(line[p]))
      ++p;
    if (p == line.size()) continue;

    if (line.compare(p, 7, "include") == 0 && p + 7 < line.size() &&
        (line[p + 7] == ' ' || line[p + 7] == '\t')) {
      p += 8;
      while (p < line.size()) {
        while (p < line.size() && is_blank(line[p]))
          ++p;
        size_t start = p;
        while (p < line.size() && !is_blank(line[p]))
          ++p;
        if (p == start) break;
        std::string pattern = line.substr(start, p - start);
        if (pattern[0] != '/') {
          // Relative to the directory of the file that includes it.
          const char *slash = strrchr(filename, '/');
          if (slash != nullptr)
            pattern = std::string(filename, size_t(slash - filename) + 1) + pattern;
        }
        glob_t gl{};
        if (glob(pattern.c_str(), 0, nullptr, &gl) == 0) {
          for (size_t i = 0; i < gl.gl_pathc; ++i)
            parse_ld_so_conf(info, gl.gl_pathv[i], open_files);
        }
        globfree(&gl);
      }
      continue;
    }

    size_t start = p;
    while (p < line.size() && !is_blank(line[p]) && line[p] != '=')
      ++p;
    size_t end = p;
    while (end - start > 1 && line[end - 1] == '/')
      --end;
    size_t len = end - start;
    if (info->len + len + 2 > info->alloc) {
      size_t alloc = info->alloc + len + 256;
      info->path = static_cast<char *>(checked_realloc(info->path, alloc));
      info->alloc = alloc;
    }
    if (info->len != 0) info->path[info->len++] = config.rpath_separator;
    memcpy(info->path + info->len, line.data() + start, len);
    info->len += len;
    info->path[info->len] = '\0';
  }
  fclose(f);
  open_files.erase(key);
  return true;
}

// The FreeBSD loader's directory list from its hints file.
const std::string &read_hints_dirs() {
  if (hints_read) return hints_dirs;
  hints_read = true;
  std::string file =
      std::string(qk_sysroot != nullptr ? qk_sysroot : "") + "/var/run/ld-elf.so.hints";
  FILE *f = fopen(file.c_str(), "rb");
  if (f == nullptr) return hints_dirs;
  unsigned char hdr[128];
  auto word = [&](int i, bool big) {
    const unsigned char *b = hdr + 4 * i;
    return big ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
               : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
  };
  constexpr uint32_t magic = 0x746e6845;
  if (fread(hdr, 1, sizeof hdr, f) == sizeof hdr) {
    bool big = word(0, false) != magic;
    if (word(0, big) == magic && word(1, big) == 1) {
      uint64_t at = uint64_t(word(2, big)) + word(4, big);
      uint64_t len = uint64_t(word(5, big)) + 1;
      std::string text(len, '\0');
      if (at <= LONG_MAX && fseek(f, long(at), SEEK_SET) == 0 &&
          fread(text.data(), 1, len, f) == len) {
        // The text is the file's: make sure it ends.
        text.resize(strnlen(text.data(), text.size()));
        char *dirs = qkelf_add_sysroot(text.c_str());
        hints_dirs = dirs;
        free(dirs);
      }
    }
  }
  fclose(f);
  return hints_dirs;
}

const std::string &read_ld_so_conf_dirs(const char *prefix) {
  if (ld_so_conf_read) return ld_so_conf_dirs;
  ld_so_conf_read = true;
  const char *sysroot = qk_sysroot != nullptr ? qk_sysroot : "";
  qkelf_ld_so_conf info{nullptr, 0, 0};
  std::string file = std::string(sysroot) + (prefix != nullptr ? prefix : "") + "/etc/ld.so.conf";
  if (!qkelf_parse_ld_so_conf(&info, file.c_str())) {
    file = std::string(sysroot) + "/etc/ld.so.conf";
    qkelf_parse_ld_so_conf(&info, file.c_str());
  }
  if (info.len != 0) {
    char *dirs = qkelf_add_sysroot(info.path);
    ld_so_conf_dirs = dirs;
    free(dirs);
  }
  free(info.path);
  return ld_so_conf_dirs;
}

bool search_with_sysroot(const char *path, dt_needed *n, bool force, bool is_linux, int elfsize) {
  char *tmp = qkelf_add_sysroot(path);
  bool found = qkelf_search_needed(tmp, n, force, is_linux, elfsize);
  free(tmp);
  return found;
}

// Tries `n` in each search directory that was (`cmdline`) or was not given
// on the command line, in order.
bool search_dirs(dt_needed *n, bool cmdline, bool force, bool is_linux) {
  for (qkfile_search_dir *dir = qkfile_search_dirs(); dir != nullptr; dir = dir->next) {
    if (dir->cmdline != cmdline) continue;
    std::string path = std::string(dir->name) + "/" + n->name;
    dt_needed candidate{path.c_str(), n->by};
    if (qkelf_try_needed(&candidate, force, is_linux)) return true;
  }
  return false;
}

// One pass over the path lists for `n`.
bool search_all(dt_needed *n, bool force, bool use_libpath, bool native, bool is_linux,
                bool is_freebsd, int elfsize, const char *prefix) {
  if (qkelf_search_needed(command_line.rpath_link, n, force, is_linux, elfsize)) return true;
  if (use_libpath && command_line.rpath != nullptr &&
      search_with_sysroot(command_line.rpath, n, force, is_linux, elfsize))
    return true;
  if (native) {
    if (command_line.rpath_link == nullptr && command_line.rpath == nullptr &&
        qkelf_search_needed(getenv("LD_RUN_PATH"), n, force, is_linux, elfsize))
      return true;
    if (qkelf_search_needed(getenv("LD_LIBRARY_PATH"), n, force, is_linux, elfsize)) return true;
  }
  if (use_libpath) {
    zorv_link_needed_list *rp = zorv_elf_get_runpath_list(link_info.output_zorv, &link_info);
    for (; rp != nullptr; rp = rp->next) {
      if (rp->by != n->by) continue;
      if (search_with_sysroot(rp->name, n, force, is_linux, elfsize)) return true;
    }
    if (is_freebsd && qkelf_search_needed(read_hints_dirs().c_str(), n, force, false, elfsize))
      return true;
    if (is_linux &&
        qkelf_search_needed(read_ld_so_conf_dirs(prefix).c_str(), n, force, true, elfsize))
      return true;
  }
  return search_dirs(n, false, force, is_linux);
}

} // namespace

void qkelf_reset_needed_search() {
  hints_read = false;
  hints_dirs.clear();
  ld_so_conf_read = false;
  ld_so_conf_dirs.clear();
}

char *qkelf_add_sysroot(const char *path) {
  const char *sysroot = qk_sysroot != nullptr ? qk_sysroot : "";
  std::string out;
  const char sep = config.rpath_separator;
  const char *p = path;
  while (true) {
    const char *end = strchr(p, sep);
    size_t len = end != nullptr ? size_t(end - p) : strlen(p);
    if (len != 0 && p[0] == '/') out += sysroot;
    out.append(p, len);
    if (end == nullptr) break;
    out += sep;
    p = end + 1;
  }
  return checked_strdup(out.c_str());
}

bool qkelf_parse_ld_so_conf(qkelf_ld_so_conf *info, const char *filename) {
  std::set<std::string> open_files;
  return parse_ld_so_conf(info, filename, open_files);
}

char *qkelf_expand_search_tokens(const char *candidate, const char *origin_file, int elfsize) {
  std::string s = candidate;
  size_t pos = 0;
  while ((pos = s.find('$', pos)) != std::string::npos) {
    size_t end = s.find('/', pos);
    if (end == std::string::npos) end = s.size();
    std::string var = s.substr(pos + 1, end - pos - 1);
    std::string replacement;
    bool known = false;
    if ((var == "ORIGIN" || var == "{ORIGIN}") && origin_file != nullptr) {
      std::string origin = origin_file;
      if (origin.empty() || origin[0] != '/')
        origin = std::string(current_dir_cached()) + "/" + origin;
      size_t slash = origin.rfind('/');
      replacement = origin.substr(0, slash);
      known = true;
    } else if (var == "LIB" || var == "{LIB}") {
      replacement = elfsize == 32 ? "lib" : "lib64";
      known = true;
    }
    if (!known) {
      if (command_line.verbose)
        info_stdout("unrecognised or unsupported token '%s' in search path\n", s.c_str() + pos);
      ++pos;
      continue;
    }
    s.replace(pos, end - pos, replacement);
    pos += replacement.size();
  }
  return checked_strdup(s.c_str());
}

bool qkelf_search_needed(const char *path, dt_needed *n, bool force, bool is_linux, int elfsize) {
  const char *name = n->name;
  if (name[0] == '/') return qkelf_try_needed(n, force, is_linux);
  if (path == nullptr || *path == '\0') return false;

  // $ORIGIN is the directory of the needing library, or of the output.
  const char *origin = n->by != nullptr                   ? zorv_get_filename(n->by)
                       : link_info.output_zorv != nullptr ? zorv_get_filename(link_info.output_zorv)
                                                          : nullptr;
  const char sep = config.rpath_separator;
  const char *p = path;
  while (true) {
    const char *end = strchr(p, sep);
    size_t len = end != nullptr ? size_t(end - p) : strlen(p);
    std::string candidate = len == 0 ? std::string(name) : std::string(p, len) + "/" + name;
    char *expanded = qkelf_expand_search_tokens(candidate.c_str(), origin, elfsize);
    dt_needed tried{expanded, n->by};
    bool found = qkelf_try_needed(&tried, force, is_linux);
    free(expanded);
    if (found) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

void qkelf_check_needed(lang_input_statement_type *s) {
  if (s->the_zorv == nullptr) return;
  // A winner that is not as-needed is final.
  if (state.found != nullptr && (lib_class(state.found->the_zorv) & DYN_AS_NEEDED) == 0) return;
  const char *name = state.needed->name;
  bool match = false;
  if (s->filename != nullptr && strcmp(s->filename, name) == 0) {
    match = true;
  } else if (s->flags.search_dirs && s->filename != nullptr) {
    const char *slash = strrchr(s->filename, '/');
    match = slash != nullptr && strcmp(slash + 1, name) == 0;
  }
  if (!match) {
    const char *soname = zorv_elf_get_dt_needed_name(s->the_zorv);
    match = soname != nullptr && strcmp(soname, name) == 0;
  }
  if (!match) return;
  if (state.found == nullptr || (lib_class(s->the_zorv) & DYN_AS_NEEDED) == 0) state.found = s;
}

void qkelf_stat_needed(lang_input_statement_type *s) {
  if (state.found != nullptr) return;
  if (s->the_zorv == nullptr || (lib_class(s->the_zorv) & DYN_AS_NEEDED) != 0) return;
  struct stat st;
  if (zorv_stat(s->the_zorv, &st) != 0) {
    info_stderr("%P: %pB: zorv_stat failed: %E\n", s->the_zorv);
    return;
  }
  if (st.st_dev == state.dev && st.st_ino == state.ino && st.st_ino != 0) {
    state.found = s;
    return;
  }
  const char *needed = state.current->name;
  // A different version of a library already in the link.
  if (strchr(needed, '/') != nullptr) return;
  size_t len = so_prefix_len(needed);
  if (len == 0) return;
  const char *soname = soname_of(s);
  if (strncmp(needed, soname, len) != 0) return;
  info_stderr("%P: warning: %s, needed by %pB, may conflict with %s\n", needed, state.current->by,
              soname);
}

void qkelf_vercheck(lang_input_statement_type *s) {
  if (state.vercheck_failed || s->the_zorv == nullptr) return;
  if ((s->the_zorv->flags & FILE_DYNAMIC) == 0) return;
  const char *soname = soname_of(s);
  for (zorv_link_needed_list *l = state.vercheck_needed; l != nullptr; l = l->next) {
    if (strcmp(soname, l->name) == 0) continue;
    if (strchr(l->name, '/') != nullptr) continue;
    size_t len = so_prefix_len(l->name);
    if (len == 0) continue;
    if (strncmp(soname, l->name, len) == 0) {
      state.vercheck_failed = true;
      return;
    }
  }
}

bool qkelf_try_needed(dt_needed *n, bool force, bool is_linux) {
  const char *name = n->name;
  zorv *output = link_info.output_zorv;
  zorv *zfile = zorv_openr(name, output->target->name);
  if (zfile == nullptr) {
    if (command_line.verbose) info_stdout("attempt to open %s failed\n", name);
    return false;
  }
  track_dependency_file(name);
  zfile->flags |= FILE_DECOMPRESS;

  // Anything but a shared object of the output's target is passed over.
  if (!zorv_check_format(zfile, zorv_object) || (zfile->flags & FILE_DYNAMIC) == 0 ||
      zfile->target != output->target) {
    zorv_close(zfile);
    return false;
  }

  if (!force) {
    zorv_link_needed_list *needs = nullptr;
    if (!zorv_elf_get_zorv_needed_list(zfile, &needs))
      info_stderr("%F%P: %pB: zorv_elf_get_zorv_needed_list failed: %E\n", zfile);
    if (needs != nullptr) {
      state.vercheck_needed = needs;
      state.vercheck_failed = false;
      lang_for_each_input_statement(qkelf_vercheck);
      if (state.vercheck_failed) {
        zorv_close(zfile);
        return false;
      }
      if (is_linux) {
        bool libc = false;
        for (zorv_link_needed_list *l = needs; l != nullptr && !libc; l = l->next)
          libc = strncmp(l->name, "libc.so", 7) == 0;
        if (!libc) {
          zorv_close(zfile);
          return false;
        }
      }
    }
  }

  struct stat st;
  if (zorv_stat(zfile, &st) != 0) info_stderr("%F%P: %pB: zorv_stat failed: %E\n", zfile);
  const char *soname = path_basename(zorv_get_filename(zfile));
  if (command_line.verbose) info_stdout("found %s at %s\n", soname, name);

  state.current = n;
  state.found = nullptr;
  state.dev = st.st_dev;
  state.ino = st.st_ino;
  lang_for_each_input_statement(qkelf_stat_needed);
  if (state.found != nullptr) {
    // Already in the link under another name: found, nothing to add.
    zorv_close(zfile);
    return true;
  }

  zorv_elf_set_dt_needed_name(zfile, soname);
  int link_class = DYN_DT_NEEDED;
  if (n->by != nullptr && (lib_class(n->by) & DYN_NO_ADD_NEEDED) != 0)
    link_class |= DYN_NO_ADD_NEEDED | DYN_NO_NEEDED;
  zorv_elf_set_dyn_lib_class(zfile, link_class);

  *link_info.input_zorvs_tail = zfile;
  link_info.input_zorvs_tail = &zfile->link.next;
  if (!zorv_link_add_symbols(zfile, &link_info))
    info_stderr("%F%P: %pB: error adding symbols: %E\n", zfile);
  return true;
}

void qkelf_handle_dt_needed(elf_link_hash_table *htab, bool use_libpath, bool native, bool is_linux,
                            bool is_freebsd, int elfsize, const char *prefix) {
  zorv **saved_tail = link_info.input_zorvs_tail;
  zorv *output = link_info.output_zorv;

  // Loading a library appends its own needs to this list as it is walked.
  zorv_link_needed_list *needed = zorv_elf_get_needed_list(output, &link_info);
  for (zorv_link_needed_list *l = needed; l != nullptr; l = l->next) {
    if (l->by != nullptr && (lib_class(l->by) & DYN_AS_NEEDED) != 0) continue;
    // Unresolved symbols of shared libraries are ignored (1): their
    // --no-copy-dt-needed-entries needs do not matter.
    if (l->by != nullptr &&
        (htab->handling_dt_needed || link_info.unresolved_syms_in_shared_libs == 1) &&
        (lib_class(l->by) & DYN_NO_ADD_NEEDED) != 0)
      continue;
    bool seen = false;
    for (zorv_link_needed_list *ll = needed; ll != l && !seen; ll = ll->next)
      seen = (ll->by == nullptr || (lib_class(ll->by) & DYN_AS_NEEDED) == 0) &&
             strcmp(ll->name, l->name) == 0;
    if (seen) continue;

    state.needed = l;
    state.found = nullptr;
    lang_for_each_input_statement(qkelf_check_needed);
    if (state.found != nullptr && (lib_class(state.found->the_zorv) & DYN_AS_NEEDED) == 0) continue;

    if (command_line.verbose) info_stdout("%s needed by %pB\n", l->name, l->by);

    if (state.found != nullptr) {
      // An as-needed library of the command line: that file first.
      dt_needed n{state.found->filename, l->by};
      if (qkelf_try_needed(&n, true, is_linux)) continue;
    }

    bool found = false;
    for (int force = 0; force < 2 && !found; ++force) {
      dt_needed n{l->name, l->by};
      found =
          search_all(&n, force != 0, use_libpath, native, is_linux, is_freebsd, elfsize, prefix);
    }
    // The last list: the command line's -L directories.
    for (int force = 0; force < 2 && !found; ++force) {
      dt_needed n{l->name, l->by};
      found = n.name[0] != '/' && search_dirs(&n, true, force != 0, is_linux);
    }
    if (!found)
      info_stderr("%P: warning: %s, needed by %pB, not found (try using -rpath or -rpath-link)\n",
                  l->name, l->by);
  }

  if (!htab->handling_dt_needed) {
    for (zorv *zfile = link_info.input_zorvs; zfile != nullptr; zfile = zfile->link.next) {
      if (zorv_get_format(zfile) != zorv_object || (zfile->flags & FILE_DYNAMIC) == 0 ||
          zorv_get_flavour(zfile) != zorv_target_elf_flavour)
        continue;
      if ((lib_class(zfile) & (DYN_AS_NEEDED | DYN_NO_NEEDED)) != 0) continue;
      if (zorv_elf_get_dt_needed_name(zfile) == nullptr) continue;
      if (zorv_elf_add_dt_needed_tag(zfile, &link_info) < 0)
        info_stderr("%F%P: failed to add DT_NEEDED dynamic tag\n");
    }
  }

  // The libraries found here stay in the hash table but are no inputs.
  link_info.input_zorvs_tail = saved_tail;
  *saved_tail = nullptr;
}
