// The plugin object format.
//
// An object compiled for link-time optimisation holds no machine code, only
// the compiler's intermediate language; only the compiler's plugin can say
// what symbols it defines and needs. This target asks: its check-format
// operation offers the file to the plugins, and a plugin that claims it
// describes the file's symbols, which become the symbol table the library
// shows (archive maps, listings, archive searches).
//
// In a link the link editor hosts the plugins itself and registers a
// recogniser here; the target then only forwards to it. Without one the
// library loads plugins on its own, one attempt per file: open the plugin,
// run its entry point with a small transfer vector, offer the file, close
// the plugin again. So every record a plugin hands over is copied into the
// file's own memory at once: the plugin's memory may be gone when the
// symbol table is read.
#include "objfile/formats/plugin.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "objfile/core/archive.h"
#include "objfile/core/cache.h"
#include "objfile/core/format.h"
#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/core/syms.h"
#include "objfile/core/targets.h"
#include "utility/strutil.h"

namespace {

// One plugin file the library can load. The first five fields are what one
// attempt on one file learns; they are cleared when an attempt begins.
struct plugin_list_entry {
  qk_plugin_claim_file_handler claim_file;
  qk_plugin_claim_file_handler_v2 claim_file_v2;
  void *unused_hook_1;
  void *unused_hook_2;
  bool has_symbol_type;
  plugin_list_entry *next;
  char *plugin_name;
};

// The format data of a claimed file: the plugin's symbols (copied) and the
// symbols of the file's object-only section.
struct plugin_file_data {
  int32_t nsyms;
  qk_plugin_symbol *syms;
  int32_t object_only_nsyms;
  asymbol **object_only_syms;
  // Whether the plugin gave a symbol type and section kind with its symbols:
  // a property of the plugin that described this file.
  bool has_symbol_type;
};

zorv_plugin_recognizer linker_object_p;
const char *program_name;
const char *plugin_name;
plugin_list_entry *plugin_list;
plugin_list_entry *current_plugin;
int plugin_list_state = -1;

// The sections the symbols of every claimed file point to.
asection fake_text_section = [] {
  asection s{};
  s.name = "plug";
  s.flags = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS;
  return s;
}();
asection fake_data_section = [] {
  asection s{};
  s.name = "plug";
  s.flags = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;
  return s;
}();
asection fake_bss_section = [] {
  asection s{};
  s.name = "plug";
  s.flags = SEC_ALLOC;
  return s;
}();
asection fake_common_section = [] {
  asection s{};
  s.flags = SEC_IS_COMMON;
  return s;
}();

// The outermost file that holds `zfile`: members of a thin archive are files
// of their own.
zorv *outermost_file(zorv *zfile) {
  zorv *outer = zfile;
  while (outer->my_archive != nullptr && !outer->my_archive->thin_archive)
    outer = outer->my_archive;
  return outer;
}

// Opens `name` read-only; out of descriptors, the soft limit is raised to
// the hard one once and the open tried again.
int open_for_plugin(const char *name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != EMFILE) return -1;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) fd = open(name, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0)
    _zorv_error_handler(
        "plugin framework: out of file descriptors. Try using fewer objects/archives");
  return fd;
}

// ---------------------------------------------------------------------------
// The transfer vector of a plugin the library loads

qk_plugin_status message_hook(int, const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("zorv plugin: ");
  vprintf(format, args);
  putchar('\n');
  va_end(args);
  return QKPS_OK;
}

qk_plugin_status register_claim_file(qk_plugin_claim_file_handler handler) {
  current_plugin->claim_file = handler;
  return QKPS_OK;
}

qk_plugin_status register_claim_file_v2(qk_plugin_claim_file_handler_v2 handler) {
  current_plugin->claim_file_v2 = handler;
  return QKPS_OK;
}

// A copy of a plugin's string in the file's memory (null stays null).
char *copy_string(zorv *zfile, const char *text, bool *failed) {
  if (text == nullptr) return nullptr;
  size_t length = strlen(text) + 1;
  auto *copy = static_cast<char *>(zorv_alloc(zfile, length));
  if (copy == nullptr) {
    *failed = true;
    return nullptr;
  }
  memcpy(copy, text, length);
  return copy;
}

// The symbols of the object-only section of `zfile` (step 2 to 5 of adding
// symbols); failures are reported and leave the file with its plugin
// symbols only.
void add_object_only_symbols(zorv *zfile, plugin_file_data *data) {
  zorv *holder = nullptr;
  if (zfile->sections != nullptr || zfile->my_archive != nullptr) {
    // A member is being recognised right now through this descriptor: it is
    // asked again quietly, as most members hold intermediate code only.
    if (zfile->my_archive != nullptr) {
      if (zfile->lto_type != lto_mixed_object) return;
    } else if (!zorv_check_format(zfile, zorv_object)) {
      _zorv_error_handler("%pB: invalid file to extract object only section: %s", zfile,
                          zorv_error_message(zorv_get_error()));
      return;
    }
    holder = zfile;
  } else {
    holder = zorv_openr(zfile->filename, nullptr);
    if (holder == nullptr) {
      _zorv_error_handler("%s: failed to open to extract object only section: %s",
                          zfile->filename, zorv_error_message(zorv_get_error()));
      return;
    }
    if (!zorv_check_format(holder, zorv_object)) {
      zorv_close(holder);
      return;
    }
  }

  char *temp = nullptr;
  if (holder->lto_type == lto_mixed_object && (holder->flags & FILE_HAS_SYMS) != 0) {
    temp = zorv_extract_object_only_section(holder);
    if (temp == nullptr)
      _zorv_error_handler("%pB: failed to extract object only section: %s", zfile,
                          zorv_error_message(zorv_get_error()));
  }
  if (holder != zfile) zorv_close(holder);
  if (temp == nullptr) return;

  zorv *part = zorv_openr(temp, nullptr);
  if (part == nullptr || !zorv_check_format(part, zorv_object)) {
    _zorv_error_handler("%pB: failed to open object only section: %s", zfile,
                        zorv_error_message(zorv_get_error()));
  } else {
    long bound = part->target->symtab_upper_bound(part);
    if (bound < 0) {
      _zorv_error_handler("%pB: failed to get symbol table in object only section: %s", zfile,
                          zorv_error_message(zorv_get_error()));
    } else if (bound > 0) {
      auto **scratch = static_cast<asymbol **>(malloc(size_t(bound)));
      auto **kept = static_cast<asymbol **>(zorv_alloc(zfile, zorv_size_type(bound)));
      long count = scratch != nullptr ? part->target->canonicalize_symtab(part, scratch) : -1;
      int32_t nkept = 0;
      for (long i = 0; kept != nullptr && i < count; ++i) {
        asymbol *sym = scratch[i];
        asection *section;
        if (zorv_is_com_section(sym->section)) {
          section = &fake_common_section;
        } else if (zorv_is_und_section(sym->section)) {
          section = zorv_und_section_ptr;
        } else if ((sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_UNIQUE)) != 0) {
          if ((sym->section->flags & SEC_CODE) != 0)
            section = &fake_text_section;
          else if ((sym->section->flags & SEC_LOAD) != 0)
            section = &fake_data_section;
          else
            section = &fake_bss_section;
        } else {
          continue;
        }
        auto *copy = static_cast<asymbol *>(zorv_zalloc(zfile, sizeof(asymbol)));
        bool failed = false;
        const char *name = copy != nullptr ? copy_string(zfile, sym->name, &failed) : nullptr;
        if (copy == nullptr || failed) {
          _zorv_assert_fail("plugin", 294);
          continue;
        }
        copy->owner_file = zfile;
        copy->name = name;
        copy->flags = sym->flags;
        copy->section = section;
        kept[nkept++] = copy;
      }
      if (kept != nullptr) {
        data->object_only_syms = kept;
        data->object_only_nsyms = nkept;
      }
      free(scratch);
    }
  }
  if (part != nullptr) zorv_close(part);
  unlink(temp);
  free(temp);
}

qk_plugin_status add_symbols_hook(void *handle, int nsyms, const qk_plugin_symbol *syms) {
  auto *zfile = static_cast<zorv *>(handle);
  if (nsyms < 0 || (nsyms > 0 && syms == nullptr)) return QKPS_ERR;
  auto *data = static_cast<plugin_file_data *>(zorv_zalloc(zfile, sizeof(plugin_file_data)));
  if (data == nullptr) return QKPS_ERR;
  zorv_size_type bytes = zorv_size_type(nsyms) * sizeof(qk_plugin_symbol);
  auto *copies =
      nsyms > 0 ? static_cast<qk_plugin_symbol *>(zorv_alloc(zfile, bytes)) : nullptr;
  if (nsyms > 0 && copies == nullptr) return QKPS_ERR;
  bool failed = false;
  for (int i = 0; i < nsyms; ++i) {
    copies[i] = syms[i];
    copies[i].name = copy_string(zfile, syms[i].name, &failed);
    copies[i].version = copy_string(zfile, syms[i].version, &failed);
    copies[i].comdat_key = copy_string(zfile, syms[i].comdat_key, &failed);
    if (copies[i].name == nullptr) copies[i].name = const_cast<char *>("");
  }
  if (failed) return QKPS_ERR;
  data->nsyms = nsyms;
  data->syms = copies;
  data->has_symbol_type = current_plugin != nullptr && current_plugin->has_symbol_type;
  zfile->tdata = data;

  add_object_only_symbols(zfile, data);
  if (data->nsyms + data->object_only_nsyms != 0) zfile->flags |= FILE_HAS_SYMS;
  return QKPS_OK;
}

qk_plugin_status add_symbols_v2_hook(void *handle, int nsyms, const qk_plugin_symbol *syms) {
  current_plugin->has_symbol_type = true;
  return add_symbols_hook(handle, nsyms, syms);
}

qk_plugin_tv *transfer_vector() {
  static qk_plugin_tv tv[6];
  tv[0].tv_tag = QKPT_MESSAGE;
  tv[0].tv_u.tv_message = message_hook;
  tv[1].tv_tag = QKPT_REGISTER_CLAIM_FILE_HOOK;
  tv[1].tv_u.tv_register_claim_file = register_claim_file;
  tv[2].tv_tag = QKPT_REGISTER_CLAIM_FILE_HOOK_V2;
  tv[2].tv_u.tv_register_claim_file_v2 = register_claim_file_v2;
  tv[3].tv_tag = QKPT_ADD_SYMBOLS;
  tv[3].tv_u.tv_add_symbols = add_symbols_hook;
  tv[4].tv_tag = QKPT_ADD_SYMBOLS_V2;
  tv[4].tv_u.tv_add_symbols = add_symbols_v2_hook;
  tv[5].tv_tag = QKPT_NULL;
  tv[5].tv_u.tv_val = 0;
  return tv;
}

// One attempt of one plugin on one file (or, while the directories are
// searched, only its registration in the list).
bool try_load(const char *path, plugin_list_entry *entry, zorv *zfile, bool building) {
  if (current_plugin != nullptr) {
    current_plugin->claim_file = nullptr;
    current_plugin->claim_file_v2 = nullptr;
    current_plugin->unused_hook_1 = nullptr;
    current_plugin->unused_hook_2 = nullptr;
    current_plugin->has_symbol_type = false;
  }
  if (entry != nullptr) path = entry->plugin_name;
  void *handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    if (!building) _zorv_error_handler("Failed to load plugin '%s', reason: %s", path, dlerror());
    return false;
  }
  if (entry == nullptr) {
    entry = static_cast<plugin_list_entry *>(calloc(1, sizeof(plugin_list_entry)));
    char *copy = entry != nullptr ? strdup(path) : nullptr;
    if (copy == nullptr) {
      free(entry);
      dlclose(handle);
      return false;
    }
    entry->plugin_name = copy;
    entry->next = plugin_list;
    plugin_list = entry;
  }
  current_plugin = entry;

  bool claimed = false;
  if (!building) {
    auto onload = reinterpret_cast<qk_plugin_onload>(dlsym(handle, "onload"));
    if (onload != nullptr && onload(transfer_vector()) == QKPS_OK) {
      zfile->plugin_state = 3;
      // Either hook makes the plugin one that claims files.
      if (entry->claim_file != nullptr || entry->claim_file_v2 != nullptr) {
        qk_plugin_input_file file{};
        file.handle = zfile;
        if (zorv_plugin_open_input(zfile, &file)) {
          int claim = 0;
          qk_plugin_status status = entry->claim_file_v2 != nullptr
                                        ? entry->claim_file_v2(&file, &claim, 0)
                                        : entry->claim_file(&file, &claim);
          if (status != QKPS_OK) {
            _zorv_error_handler("%s: plugin reported error claiming file", entry->plugin_name);
            claim = 0;
          }
          zorv_plugin_close_file_descriptor(zfile, file.fd);
          claimed = claim != 0;
        }
      }
      if (claimed) zfile->plugin_state = 1;
    }
  }
  dlclose(handle);
  return claimed;
}

// Every regular file of the plugin directories joins the list (newest
// first); failures are silent.
void search_plugin_directories(zorv *zfile) {
  static const char *const dirs[2] = {"/usr/local/lib/zorv-plugins",
                                      "/usr/local/bin/../lib/zorv-plugins"};
  struct stat first {};
  bool first_read = false;
  for (int d = 0; d < 2; ++d) {
    char *dir = make_relocated_prefix(program_name, "/usr/local/bin", dirs[d]);
    if (dir == nullptr) continue;
    struct stat st;
    bool usable = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
    if (usable && d == 1 && first_read && st.st_dev == first.st_dev && st.st_ino == first.st_ino &&
        st.st_ino != 0)
      usable = false;
    if (usable && d == 0) {
      first = st;
      first_read = true;
    }
    DIR *handle = usable ? opendir(dir) : nullptr;
    if (handle != nullptr) {
      while (dirent *ent = readdir(handle)) {
        char *path = concat_strings(dir, "/", ent->d_name, nullptr);
        struct stat fst;
        if (stat(path, &fst) == 0 && S_ISREG(fst.st_mode)) try_load(path, nullptr, zfile, true);
        free(path);
      }
      closedir(handle);
    }
    free(dir);
  }
}

const qk_plugin_symbol *file_symbols(zorv *zfile, int32_t *count, int32_t *object_only) {
  auto *data = static_cast<plugin_file_data *>(zfile->tdata);
  *count = 0;
  *object_only = 0;
  // A claimed file whose plugin added no symbols has none.
  if (data == nullptr || zfile->format != zorv_object || !zorv_plugin_target_p(zfile->target))
    return nullptr;
  *count = data->nsyms;
  *object_only = data->object_only_nsyms;
  return data->syms;
}

} // namespace

// ---------------------------------------------------------------------------
// Module operations

void zorv_plugin_set_program_name(const char *name) {
  program_name = name;
}

void zorv_plugin_set_plugin(const char *path) {
  plugin_name = path;
}

void zorv_plugin_register_linker_object_p(zorv_plugin_recognizer recognizer) {
  linker_object_p = recognizer;
}

bool zorv_plugin_call_linker_object_p(zorv *zfile) {
  if (linker_object_p == nullptr) return false;
  return linker_object_p(zfile, false) != nullptr;
}

bool zorv_plugin_has_loaded_plugins() {
  return plugin_list != nullptr;
}

bool zorv_plugin_open_input(zorv *zfile, qk_plugin_input_file *file) {
  zorv *outer = outermost_file(zfile);
  file->name = outer->filename;
  if (outer->stream == nullptr && zorv_open_file(outer) == nullptr) return false;

  int fd = outer->plugin_fd;
  if (outer == zfile || fd < 0) {
    fd = open_for_plugin(file->name);
    if (fd < 0) return false;
  }
  if (outer == zfile) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    file->offset = 0;
    file->filesize = st.st_size;
    file->fd = fd;
    return true;
  }
  outer->plugin_fd = fd;
  ++outer->plugin_fd_opens;
  auto *member = static_cast<zorv_member_data *>(zfile->member_data);
  file->offset = off_t(zfile->origin);
  file->filesize = member != nullptr ? off_t(member->data_size) : off_t(zfile->size);
  file->fd = fd;
  return true;
}

void zorv_plugin_close_file_descriptor(zorv *zfile, int fd) {
  zorv *outer = zfile != nullptr ? outermost_file(zfile) : nullptr;
  if (outer == nullptr || outer->plugin_fd == -1) {
    close(fd);
    return;
  }
  if (outer->plugin_fd_opens > 0) --outer->plugin_fd_opens;
  if (outer->plugin_fd_opens > 0) return;
  // The archive keeps one descriptor of its own for later members.
  outer->plugin_fd = dup(fd);
  close(fd);
}

// ---------------------------------------------------------------------------
// Target operations

zorv_cleanup zorv_plugin_object_p(zorv *zfile) {
  if (linker_object_p != nullptr) return linker_object_p(zfile, true);

  if (zfile->plugin_state != 0) return zfile->plugin_state == 1 ? _zorv_no_cleanup : nullptr;

  if (plugin_name != nullptr) {
    if (!try_load(plugin_name, plugin_list, zfile, false)) return nullptr;
  } else {
    if (program_name == nullptr) return nullptr;
    if (plugin_list_state == -1) {
      search_plugin_directories(zfile);
      plugin_list_state = plugin_list != nullptr ? 1 : 0;
    }
    bool claimed = false;
    for (plugin_list_entry *e = plugin_list; e != nullptr && !claimed; e = e->next)
      claimed = try_load(nullptr, e, zfile, false);
    if (!claimed) return nullptr;
  }
  return zfile->plugin_state == 1 ? _zorv_no_cleanup : nullptr;
}

long zorv_plugin_get_symtab_upper_bound(zorv *zfile) {
  int32_t count, object_only;
  file_symbols(zfile, &count, &object_only);
  int64_t total = int64_t(count) + object_only;
  if (total < 0) _zorv_assert_fail("plugin", 839);
  return long((total + 1) * int64_t(sizeof(asymbol *)));
}

long zorv_plugin_canonicalize_symtab(zorv *zfile, asymbol **symbols) {
  int32_t count, object_only;
  const qk_plugin_symbol *syms = file_symbols(zfile, &count, &object_only);
  auto *data = static_cast<plugin_file_data *>(zfile->tdata);
  long made = 0;
  for (int32_t i = 0; i < count; ++i) {
    const qk_plugin_symbol &rec = syms[i];
    asymbol *s = zorv_plugin_make_empty_symbol(zfile);
    if (s == nullptr) {
      _zorv_assert_fail("plugin", 877);
      continue;
    }
    s->name = rec.name;
    s->value = 0;
    switch (rec.def) {
    case QKPK_DEF:
    case QKPK_WEAKDEF:
      s->flags = rec.def == QKPK_WEAKDEF ? SYM_GLOBAL | SYM_WEAK : SYM_GLOBAL;
      s->section = &fake_text_section;
      if (data->has_symbol_type && rec.symbol_type == QKST_VARIABLE)
        s->section = rec.section_kind == QKSSK_BSS ? &fake_bss_section : &fake_data_section;
      break;
    case QKPK_UNDEF:
      s->flags = SYM_GLOBAL;
      s->section = zorv_und_section_ptr;
      break;
    case QKPK_WEAKUNDEF:
      s->flags = SYM_GLOBAL | SYM_WEAK;
      s->section = zorv_und_section_ptr;
      break;
    case QKPK_COMMON:
      s->flags = SYM_GLOBAL;
      s->section = &fake_common_section;
      break;
    default:
      // An unknown kind: reported, and the symbol is left undefined.
      _zorv_assert_fail("plugin", 859);
      s->flags = 0;
      s->section = zorv_und_section_ptr;
      break;
    }
    symbols[made++] = s;
  }
  for (int32_t i = 0; i < object_only; ++i)
    symbols[made++] = data->object_only_syms[i];
  symbols[made] = nullptr;
  return made;
}

asymbol *zorv_plugin_make_empty_symbol(zorv *zfile) {
  auto *s = static_cast<asymbol *>(zorv_zalloc(zfile, sizeof(asymbol)));
  if (s != nullptr) s->owner_file = zfile;
  return s;
}

void zorv_plugin_get_symbol_info(zorv *, asymbol *symbol, struct zorv_symbol_info *info) {
  zorv_symbol_info(symbol, info);
}

bool zorv_plugin_copy_private_file_data(zorv *, zorv *) {
  _zorv_assert_fail("plugin", 774);
  return true;
}

bool zorv_plugin_copy_private_section_data(zorv *, asection *, zorv *, asection *,
                                           zorv_link_info *) {
  _zorv_assert_fail("plugin", 787);
  return true;
}

bool zorv_plugin_copy_private_symbol_data(zorv *, asymbol *, zorv *, asymbol *) {
  _zorv_assert_fail("plugin", 800);
  return true;
}

bool zorv_plugin_print_private_file_data(zorv *, void *) {
  _zorv_assert_fail("plugin", 807);
  return true;
}

char *zorv_plugin_core_file_failing_command(zorv *) {
  _zorv_assert_fail("plugin", 814);
  return nullptr;
}

int zorv_plugin_core_file_failing_signal(zorv *) {
  _zorv_assert_fail("plugin", 821);
  return 0;
}

int zorv_plugin_core_file_pid(zorv *) {
  _zorv_assert_fail("plugin", 828);
  return 0;
}

void zorv_plugin_print_symbol(zorv *, void *, asymbol *, zorv_print_symbol_type) {
  _zorv_assert_fail("plugin", 935);
}

int zorv_plugin_sizeof_headers(zorv *, zorv_link_info *) {
  _zorv_assert_fail("plugin", 962);
  return 0;
}
