// The compiler-plugin host: link-time optimisation.
//
// A compiler that optimises across files at link time leaves objects that
// hold its intermediate language instead of machine code. Its plugin, loaded
// here with -plugin, is offered every input: it claims the files it can
// read and describes their symbols. For each claimed file the link carries a
// dummy object that holds those symbols, so that symbol resolution and
// archive searches treat intermediate code like any other object. Once all
// inputs are read, the plugin asks how each of its symbols was resolved
// (which definitions prevail, which are referenced from real objects),
// compiles, and hands back real object files, which the link driver loads
// where the claimed files stood. Throughout, a notice callback watches what
// real objects reference and define, so that a definition in a real object
// replaces the intermediate one.
//
// The plugin reaches the host only through the transfer vector built here:
// a table of tagged functions and values given to its "onload" entry.
#include "linker/plugin.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "linker/qk.h"
#include "linker/qkfile.h"
#include "linker/qkinput.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"
#include "linker/qkobjonly.h"
#include "linker/qkoutput.h"
#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "objfile/core/syms.h"
#include "objfile/core/targets.h"
#include "objfile/elf/elf.h"
#include "objfile/elflink/elflink.h"
#include "objfile/formats/plugin.h"
#include "utility/checked_alloc.h"

bool trace_plugin_symbols;
bool claiming_closed;

namespace {

// One -plugin option.
struct plugin_argument {
  plugin_argument *next;
  const char *arg;
};

struct plugin_record {
  plugin_record *next;
  const char *name;
  void *dlhandle;
  plugin_argument *args;
  plugin_argument **args_tail;
  size_t n_args;
  qk_plugin_claim_file_handler claim_file_handler;
  qk_plugin_claim_file_handler_v2 claim_file_handler_v2;
  qk_plugin_all_symbols_read_handler all_symbols_read_handler;
  qk_plugin_cleanup_handler cleanup_handler;
  bool cleanup_done;
};

// What the host knows of one offered input; lives in the dummy's memory,
// and is the handle the plugin passes back.
struct plugin_input_record {
  zorv *dummy;
  zorv *member; // the real descriptor of an archive member, else null
  const char *shown_name; // for messages: "archive(member)" for a member
  struct {
    const void *addr;
    size_t size;
    off_t offset;
  } view;
  const char *name;
  int fd;
  bool view_mapped;
  off_t offset;
  off_t filesize;
};

plugin_record *plugin_list;
plugin_record **plugin_list_tail = &plugin_list;
// The plugin that takes the next -plugin-opt.
plugin_record *last_plugin;
// The plugin whose code runs; the hooks of the vector need one.
plugin_record *active_plugin;
const char *failed_plugin_name;
// The wrapped symbols whose intermediate definition was warned about.
std::unordered_set<std::string> wrap_warned;

bool saved_notice_all;
const zorv_link_callbacks *saved_callbacks;
zorv_link_callbacks plugin_callbacks_copy;
long plugin_page_size;

constexpr const char dummy_suffix[] = " (symbol from plugin)";

plugin_record *require_active_plugin() {
  if (active_plugin == nullptr) QK_INTERNAL_ERROR();
  return active_plugin;
}

// A plugin that aborts (a compiler's fatal error does) would take the link
// down with it. The signal handler of the output removes the temporary
// output and calls report_plugin_abort, which says which plugin stopped the
// link and at what, then ends the link as a failure. The handler reads only
// these: the running plugin's name, what it was doing, and the input it was
// last given or asked about.
std::atomic<const char *> running_plugin_name{nullptr};
std::atomic<const char *> running_step{nullptr};
std::atomic<const char *> running_input{nullptr};
// The step of claiming a file: the input named is the one it reads.
constexpr const char step_reading[] = "reading";

void write_text(const char *text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= size_t(written);
  }
}

// From the SIGABRT handler: async-signal-safe work only.
void report_plugin_abort() {
  const char *plugin = running_plugin_name.load();
  if (plugin == nullptr) return;
  const char *step = running_step.load();
  const char *input = running_input.load();
  write_text(program_name);
  write_text(": ");
  write_text(plugin);
  write_text(": plugin stopped the link (abort) while ");
  write_text(step);
  if (input != nullptr) {
    // Claiming, the input is what it reads; later, only the last it read.
    bool reading = step == step_reading;
    write_text(reading ? " " : " (last input read: ");
    write_text(input);
    if (!reading) write_text(")");
  }
  write_text("\n");
  _exit(1);
}

// Runs `call` with `plugin` as the active plugin, doing `step` ("reading"
// an input it is offered, "loading", "compiling", "cleaning up").
template <typename F> auto with_active(plugin_record *plugin, const char *step, F call) {
  plugin_record *outer = active_plugin;
  const char *outer_name = running_plugin_name.load();
  const char *outer_step = running_step.load();
  active_plugin = plugin;
  // An abort in the plugin ends the process at once: the link's own
  // messages go out first.
  fflush(stdout);
  running_step.store(step);
  running_plugin_name.store(plugin->name);
  auto result = call();
  running_plugin_name.store(outer_name);
  running_step.store(outer_step);
  active_plugin = outer;
  return result;
}

// The record behind a handle the plugin passes; it becomes the input an
// abort names.
plugin_input_record *input_of(const void *handle) {
  auto *input = static_cast<plugin_input_record *>(const_cast<void *>(handle));
  if (input != nullptr) running_input.store(input->shown_name);
  return input;
}

// ---------------------------------------------------------------------------
// The hooks of the transfer vector

qk_plugin_status plugin_message(int level, const char *format, ...) {
  // The plugin's text is formatted with its own conventions first: handed
  // to the link's formatter, its '%' directives would mean something else.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[512];
  int length = vsnprintf(small, sizeof small, format != nullptr ? format : "", args);
  va_end(args);
  char *text = small;
  if (length < 0) {
    small[0] = '\0';
  } else if (size_t(length) >= sizeof small) {
    text = static_cast<char *>(checked_malloc(size_t(length) + 1));
    vsnprintf(text, size_t(length) + 1, format, again);
  }
  va_end(again);
  const char *shown = text;

  switch (level) {
  case QKPL_INFO:
    info_stdout("%s\n", shown);
    break;
  case QKPL_WARNING:
    qkmsg::print(stdout, "%P: warning: %s\n", true, shown);
    break;
  case QKPL_FATAL:
    info_stderr("%F%P: error: %s\n", shown);
    break;
  default:
    info_stderr("%X%P: error: %s\n", shown);
    break;
  }
  if (text != small) free(text);
  // The plugin may abort next (a compiler's fatal error does): what it
  // said must not die in the buffer with it.
  fflush(stdout);
  return QKPS_OK;
}

qk_plugin_status register_claim_file(qk_plugin_claim_file_handler handler) {
  require_active_plugin()->claim_file_handler = handler;
  return QKPS_OK;
}

qk_plugin_status register_claim_file_v2(qk_plugin_claim_file_handler_v2 handler) {
  require_active_plugin()->claim_file_handler_v2 = handler;
  return QKPS_OK;
}

qk_plugin_status register_all_symbols_read(qk_plugin_all_symbols_read_handler handler) {
  require_active_plugin()->all_symbols_read_handler = handler;
  return QKPS_OK;
}

qk_plugin_status register_cleanup(qk_plugin_cleanup_handler handler) {
  require_active_plugin()->cleanup_handler = handler;
  return QKPS_OK;
}

// A copy of `text` in the dummy's memory.
char *copy_into(zorv *zfile, const char *text) {
  size_t length = strlen(text) + 1;
  auto *copy = static_cast<char *>(zorv_alloc(zfile, length));
  if (copy != nullptr) memcpy(copy, text, length);
  return copy;
}

// The COMDAT section ".gnu.linkonce.t.<key>" of the dummy, found or made.
asection *comdat_section(zorv *dummy, const char *key) {
  char *name = static_cast<char *>(checked_malloc(strlen(key) + sizeof ".gnu.linkonce.t."));
  strcpy(name, ".gnu.linkonce.t.");
  strcat(name, key);
  asection *sec = zorv_get_section_by_name(dummy, name);
  if (sec == nullptr) {
    char *kept = copy_into(dummy, name);
    sec = kept != nullptr
              ? zorv_make_section_with_flags(dummy, kept,
                                             SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE |
                                                 SEC_HAS_CONTENTS | SEC_EXCLUDE | SEC_KEEP |
                                                 SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD)
              : nullptr;
  }
  free(name);
  return sec;
}

// Fills one symbol of the dummy from a plugin's record.
qk_plugin_status fill_symbol(zorv *dummy, asymbol *sym, const qk_plugin_symbol *rec) {
  sym->owner_file = dummy;
  if (rec->name == nullptr) return QKPS_ERR;
  const char *name;
  if (rec->version != nullptr) {
    size_t nlen = strlen(rec->name);
    size_t vlen = strlen(rec->version);
    char *joined = static_cast<char *>(zorv_alloc(dummy, nlen + vlen + 2));
    if (joined == nullptr) return QKPS_ERR;
    memcpy(joined, rec->name, nlen);
    joined[nlen] = '@';
    memcpy(joined + nlen + 1, rec->version, vlen + 1);
    name = joined;
  } else {
    name = copy_into(dummy, rec->name);
    if (name == nullptr) return QKPS_ERR;
  }
  sym->name = name;
  sym->value = 0;

  switch (rec->def) {
  case QKPK_WEAKDEF:
  case QKPK_DEF: {
    asection *sec = rec->comdat_key != nullptr ? comdat_section(dummy, rec->comdat_key)
                                               : zorv_get_section_by_name(dummy, ".text");
    if (sec == nullptr) return QKPS_ERR;
    sym->flags = rec->def == QKPK_WEAKDEF ? SYM_GLOBAL | SYM_WEAK : SYM_GLOBAL;
    sym->section = sec;
    break;
  }
  case QKPK_UNDEF:
    sym->flags = 0;
    sym->section = zorv_und_section_ptr;
    break;
  case QKPK_WEAKUNDEF:
    sym->flags = SYM_WEAK;
    sym->section = zorv_und_section_ptr;
    break;
  case QKPK_COMMON:
    sym->flags = SYM_GLOBAL;
    sym->section = zorv_com_section_ptr;
    sym->value = rec->size;
    break;
  default:
    // A kind the interface does not know: refused, not fatal.
    return QKPS_ERR;
  }

  if (zorv_get_flavour(dummy) == zorv_target_elf_flavour) {
    if (zorv_get_flavour(sym->owner_file) != zorv_target_elf_flavour)
      info_stderr("%F%P: %s: non-ELF symbol in ELF ZORV!\n", require_active_plugin()->name);
    auto *esym = reinterpret_cast<elf_symbol *>(sym);
    if (rec->def == QKPK_COMMON) {
      esym->internal_elf_sym.st_shndx = SHN_COMMON;
      esym->internal_elf_sym.st_value = 1;
    }
    unsigned visibility;
    switch (rec->visibility) {
    case QKPV_DEFAULT:
      visibility = STV_DEFAULT;
      break;
    case QKPV_PROTECTED:
      visibility = STV_PROTECTED;
      break;
    case QKPV_INTERNAL:
      visibility = STV_INTERNAL;
      break;
    case QKPV_HIDDEN:
      visibility = STV_HIDDEN;
      break;
    default:
      info_stderr("%F%P: unknown ELF symbol visibility: %d!\n", rec->visibility);
      return QKPS_ERR;
    }
    esym->internal_elf_sym.st_other =
        uint8_t((esym->internal_elf_sym.st_other & ~3u) | visibility);
  }
  return QKPS_OK;
}

qk_plugin_status add_symbols(void *handle, int nsyms, const qk_plugin_symbol *syms) {
  require_active_plugin();
  plugin_input_record *input = input_of(handle);
  if (input == nullptr || nsyms < 0 || (nsyms > 0 && syms == nullptr)) return QKPS_ERR;
  zorv *dummy = input->dummy;
  auto **table = static_cast<asymbol **>(
      zorv_alloc(dummy, (zorv_size_type(nsyms) + 1) * sizeof(asymbol *)));
  if (table == nullptr) return QKPS_ERR;
  for (int i = 0; i < nsyms; ++i) {
    asymbol *sym = dummy->target->make_empty_symbol(dummy);
    if (sym == nullptr) return QKPS_ERR;
    if (qk_plugin_status status = fill_symbol(dummy, sym, &syms[i]); status != QKPS_OK)
      return status;
    table[i] = sym;
  }
  table[nsyms] = nullptr;
  return zorv_set_symtab(dummy, table, unsigned(nsyms)) ? QKPS_OK : QKPS_ERR;
}

qk_plugin_status get_input_file(const void *handle, qk_plugin_input_file *file) {
  require_active_plugin();
  plugin_input_record *input = input_of(handle);
  if (input == nullptr || file == nullptr) return QKPS_ERR;
  file->name = input->name;
  file->fd = input->fd;
  file->offset = input->offset;
  file->filesize = input->filesize;
  file->handle = const_cast<void *>(handle);
  return QKPS_OK;
}

qk_plugin_status get_view(const void *handle, const void **viewp) {
  require_active_plugin();
  plugin_input_record *input = input_of(handle);
  if (input == nullptr || viewp == nullptr) return QKPS_ERR;
  size_t size = size_t(input->filesize);
  if (input->view.addr != nullptr && input->view.size == size &&
      input->view.offset == input->offset) {
    *viewp = input->view.addr;
    return QKPS_OK;
  }
  // The object must lie inside the file: a mapping past its end would hand
  // the plugin pages that fault when read.
  struct stat st;
  if (input->fd < 0 || input->offset < 0 || input->filesize < 0 || fstat(input->fd, &st) != 0 ||
      input->offset > st.st_size || input->filesize > st.st_size - input->offset)
    return QKPS_ERR;

  off_t bias = input->offset % plugin_page_size;
  void *map = size + bias > 0 ? mmap(nullptr, size + size_t(bias), PROT_READ, MAP_PRIVATE,
                                     input->fd, input->offset - bias)
                              : MAP_FAILED;
  const void *addr;
  if (map != MAP_FAILED) {
    input->view_mapped = true;
    addr = static_cast<const char *>(map) + bias;
  } else {
    if (lseek(input->fd, input->offset, SEEK_SET) < 0) return QKPS_ERR;
    auto *buffer = static_cast<char *>(zorv_alloc(input->dummy, size > 0 ? size : 1));
    if (buffer == nullptr) return QKPS_ERR;
    size_t got = 0;
    while (got < size) {
      ssize_t n = read(input->fd, buffer + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      // The size was checked against the file: a short read is an error.
      if (n <= 0) return QKPS_ERR;
      got += size_t(n);
    }
    addr = buffer;
  }
  input->view.addr = addr;
  input->view.size = size;
  input->view.offset = input->offset;
  *viewp = addr;
  return QKPS_OK;
}

qk_plugin_status release_input_file(const void *handle) {
  require_active_plugin();
  plugin_input_record *input = input_of(handle);
  if (input == nullptr) return QKPS_ERR;
  if (input->fd != -1) {
    zorv_plugin_close_file_descriptor(input->member, input->fd);
    input->fd = -1;
  }
  return QKPS_OK;
}

bool is_visible_from_outside(const qk_plugin_symbol *rec, zorv_link_hash_entry *h) {
  if (!(link_info.output_type == zorv_link_output_shared || h->ref_by_dynamic ||
        link_info.export_dynamic))
    return false;
  if (zorv_hide_symbol_by_version(link_info.version_info, h->root.string)) return false;
  int visibility;
  if (is_elf_hash_table(link_info.hash))
    visibility = ELF_ST_VISIBILITY(reinterpret_cast<elf_link_hash_entry *>(h)->other);
  else
    visibility = rec->visibility == QKPV_PROTECTED ? STV_PROTECTED : STV_DEFAULT;
  return visibility == STV_DEFAULT || visibility == STV_PROTECTED;
}

const char *kind_name(int def, char *buffer, size_t size) {
  static const char *const names[] = {"DEF", "WEAKDEF", "UNDEF", "WEAKUNDEF", "COMMON"};
  if (def >= 0 && def < 5) return names[def];
  snprintf(buffer, size, "unknown LTO kind value %x", unsigned(def));
  return buffer;
}

const char *visibility_name(int vis, char *buffer, size_t size) {
  static const char *const names[] = {"DEFAULT", "PROTECTED", "INTERNAL", "HIDDEN"};
  if (vis >= 0 && vis < 4) return names[vis];
  snprintf(buffer, size, "unknown LTO visibility value %x", unsigned(vis));
  return buffer;
}

const char *resolution_name(int res) {
  static const char *const names[] = {"UNKNOWN",
                                      "UNDEF",
                                      "PREVAILING_DEF",
                                      "PREVAILING_DEF_IRONLY",
                                      "PREEMPTED_REG",
                                      "PREEMPTED_IR",
                                      "RESOLVED_IR",
                                      "RESOLVED_EXEC",
                                      "RESOLVED_DYN",
                                      "PREVAILING_DEF_IRONLY_EXP"};
  return res >= 0 && res < 10 ? names[res] : "UNKNOWN";
}

int resolve_one(zorv *dummy, const qk_plugin_symbol *rec, int exported) {
  bool undef = rec->def == QKPK_UNDEF || rec->def == QKPK_WEAKUNDEF;
  zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, rec->name, false, false, true);
  zorv_link_hash_entry *blhe = h;
  bool wrapped = false;
  bool wrapper = false;
  if (undef) {
    blhe = zorv_wrapped_link_hash_lookup(dummy, &link_info, rec->name, false, false, true);
    wrapped = blhe != h;
  } else if (blhe != nullptr) {
    wrapper = blhe->is_wrapper;
    if (!wrapper && link_info.wrap_hash != nullptr) {
      zorv_link_hash_entry *unwrapped = zorv_unwrap_link_hash_entry(&link_info, dummy, blhe);
      wrapper = unwrapped != nullptr && unwrapped != blhe;
    }
  }

  if (blhe == nullptr) {
    if (undef) return QKPR_UNDEF;
    if (rec->def == QKPK_DEF || rec->def == QKPK_WEAKDEF || rec->def == QKPK_COMMON)
      return QKPR_PREVAILING_DEF_IRONLY;
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__, "get_symbols");
  }
  switch (blhe->type) {
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak:
    return QKPR_UNDEF;
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
  case zorv_link_hash_common:
    break;
  default:
    info_stderr("%F%P: %s: plugin symbol table corrupt (sym type %d)\n",
                require_active_plugin()->name, int(blhe->type));
    return QKPR_UNKNOWN;
  }

  asection *sec = blhe->type == zorv_link_hash_common ? blhe->u.c.p->section
                                                      : blhe->u.def.section;
  zorv *owner = sec != nullptr ? sec->owner : nullptr;
  bool here = owner == dummy;
  auto prevailing = [&]() {
    if (blhe->ref_by_regular || blhe->ref_as_real || wrapper) return int(QKPR_PREVAILING_DEF);
    if (wrapped) return int(QKPR_RESOLVED_IR);
    if (zorv_link_relocatable(&link_info)) return exported;
    return is_visible_from_outside(rec, blhe) ? exported : int(QKPR_PREVAILING_DEF_IRONLY);
  };
  bool ir = owner != nullptr && (owner->flags & FILE_PLUGIN) != 0;
  if (undef || rec->def == QKPK_COMMON) {
    if (owner == link_info.output_zorv) return QKPR_RESOLVED_EXEC;
    if (here) return prevailing();
    if (ir) return QKPR_RESOLVED_IR;
    if (owner != nullptr && (owner->flags & FILE_DYNAMIC) != 0) return QKPR_RESOLVED_DYN;
    return QKPR_RESOLVED_EXEC;
  }
  if (owner == link_info.output_zorv) return QKPR_PREEMPTED_REG;
  if (here) return prevailing();
  if (ir) return QKPR_PREEMPTED_IR;
  return QKPR_PREEMPTED_REG;
}

// --wrap=SYM cannot reach references inside intermediate code to a SYM
// defined there: the plugin binds them to that definition by name, and the
// interface gives it no way to send them to __wrap_SYM. Said once per
// symbol, for the definition that prevails.
void warn_wrap_bypassed(zorv *dummy, const qk_plugin_symbol *rec,
                        const plugin_input_record *input) {
  bool prevails = rec->resolution == QKPR_PREVAILING_DEF ||
                  rec->resolution == QKPR_PREVAILING_DEF_IRONLY ||
                  rec->resolution == QKPR_PREVAILING_DEF_IRONLY_EXP;
  if (!prevails || !zorv_link_name_is_wrapped(dummy, &link_info, rec->name)) return;
  if (!wrap_warned.insert(rec->name).second) return;
  const char *name = rec->name;
  info_stderr("%P: warning: --wrap=%s has no effect on references from intermediate code: %s is "
              "defined in intermediate code in %s\n",
              name, name, input->shown_name);
}

qk_plugin_status get_symbols(const void *handle, int nsyms, qk_plugin_symbol *syms, int exported) {
  require_active_plugin();
  plugin_input_record *input = input_of(handle);
  if (input == nullptr || nsyms < 0 || (nsyms > 0 && syms == nullptr)) return QKPS_ERR;
  zorv *dummy = input->dummy;
  for (int i = 0; i < nsyms; ++i) {
    qk_plugin_symbol *rec = &syms[i];
    if (rec->name == nullptr) return QKPS_ERR;
    rec->resolution = resolve_one(dummy, rec, exported);
    warn_wrap_bypassed(dummy, rec, input);
    if (trace_plugin_symbols) {
      char kind[40], vis[48];
      info_stdout("%P: %pB: symbol `%s' definition: %s, visibility: %s, resolution: %s\n", dummy,
                  static_cast<const char *>(rec->name),
                  kind_name(rec->def, kind, sizeof kind),
                  visibility_name(rec->visibility, vis, sizeof vis),
                  resolution_name(rec->resolution));
    }
  }
  return QKPS_OK;
}

qk_plugin_status get_symbols_v1(const void *handle, int nsyms, qk_plugin_symbol *syms) {
  return get_symbols(handle, nsyms, syms, QKPR_PREVAILING_DEF);
}

qk_plugin_status get_symbols_v2(const void *handle, int nsyms, qk_plugin_symbol *syms) {
  return get_symbols(handle, nsyms, syms, QKPR_PREVAILING_DEF_IRONLY_EXP);
}

qk_plugin_status add_input(const char *text, lang_input_file_enum kind) {
  require_active_plugin();
  if (text == nullptr) return QKPS_ERR;
  // The statement keeps the name for the run, like every statement's text.
  size_t length = strlen(text) + 1;
  char *copy = static_cast<char *>(stat_alloc(length));
  memcpy(copy, text, length);
  lang_input_statement_type *is = lang_add_input_file(copy, kind, nullptr);
  if (is == nullptr) return QKPS_ERR;
  is->flags.lto_output = true;
  return QKPS_OK;
}

qk_plugin_status add_input_file(const char *pathname) {
  return add_input(pathname, lang_input_file_is_file_enum);
}

qk_plugin_status add_input_library(const char *name) {
  return add_input(name, lang_input_file_is_l_enum);
}

qk_plugin_status set_extra_library_path(const char *path) {
  require_active_plugin();
  if (path == nullptr) return QKPS_ERR;
  // The search list makes its own copy.
  qkfile_add_library_search_dir(path, false);
  return QKPS_OK;
}

// ---------------------------------------------------------------------------
// Claiming

void plugin_recognizer_cleanup(zorv *) {}

bool is_referenced_kind(zorv_link_hash_type type) {
  return type == zorv_link_hash_undefined || type == zorv_link_hash_undefweak;
}

void mark_referenced(zorv_link_hash_entry *h, zorv *file) {
  if ((file->flags & FILE_DYNAMIC) != 0)
    h->ref_by_dynamic = 1;
  else
    h->ref_by_regular = 1;
}

bool plugin_notice(zorv_link_info *info, zorv_link_hash_entry *h, zorv_link_hash_entry *inh,
                   zorv *file, asection *section, zorv_vma value, flagword flags) {
  zorv_link_hash_entry *orig = h;
  if (h != nullptr && file != nullptr && section != nullptr && (file->flags & FILE_PLUGIN) == 0) {
    if (h->type == zorv_link_hash_warning) h = h->u.i.link;
    bool referenced = false;
    if (section == zorv_ind_section_ptr || (flags & SYM_INDIRECT) != 0) {
      if (inh != nullptr && (h->type != zorv_link_hash_new || inh->type == zorv_link_hash_new))
        mark_referenced(inh, file);
      referenced = h->type != zorv_link_hash_new;
    } else if ((flags & (SYM_WARNING | SYM_CONSTRUCTOR)) != 0) {
      // Neither references nor defines.
    } else if (zorv_is_und_section(section)) {
      if (is_referenced_kind(h->type) &&
          (h->u.undef.owner == nullptr || (h->u.undef.owner->flags & FILE_PLUGIN) != 0))
        h->u.undef.owner = file;
      referenced = true;
    } else if (zorv_is_com_section(section) || (section->flags & SEC_IS_COMMON) != 0) {
      if (h->type == zorv_link_hash_common && h->u.c.p != nullptr &&
          h->u.c.p->section != nullptr && h->u.c.p->section->owner != nullptr &&
          (h->u.c.p->section->owner->flags & FILE_PLUGIN) != 0) {
        zorv *dummy = h->u.c.p->section->owner;
        h->type = zorv_link_hash_undefweak;
        h->u.undef.owner = dummy;
      }
      referenced = true;
    } else if (info->plugin_all_symbols_read || zorv_get_flavour(file) != zorv_target_elf_flavour) {
      // A real definition replaces the intermediate one.
      zorv *owner = nullptr;
      if (h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak)
        owner = h->u.def.section != nullptr ? h->u.def.section->owner : nullptr;
      else if (h->type == zorv_link_hash_common && h->u.c.p != nullptr &&
               h->u.c.p->section != nullptr)
        owner = h->u.c.p->section->owner;
      if (owner != nullptr && (owner->flags & FILE_PLUGIN) != 0) {
        h->type = zorv_link_hash_undefweak;
        h->u.undef.owner = owner;
      }
    }
    if (referenced) mark_referenced(h, file);
  }

  if (orig == nullptr || saved_notice_all ||
      (info->notice_hash != nullptr &&
       zorv_hash_lookup(info->notice_hash, orig->root.string, false, false) != nullptr))
    return saved_callbacks->notice(info, orig, inh, file, section, value, flags);
  return true;
}

// The dummy descriptor that carries a claimed file's symbols.
zorv *make_dummy(zorv *real) {
  size_t length = strlen(real->filename);
  char *name = static_cast<char *>(checked_malloc(length + sizeof dummy_suffix));
  memcpy(name, real->filename, length);
  memcpy(name + length, dummy_suffix, sizeof dummy_suffix);
  // A file the plugin target recognised (or one not yet recognised at all)
  // has nothing of its own to give: the output is the template.
  bool take_real = !zorv_plugin_target_p(real->target) && real->format == zorv_object;
  zorv *dummy = zorv_create(name, take_real ? real : link_info.output_zorv);
  free(name);
  bool ok = dummy != nullptr;
  if (ok) {
    dummy->flags |= FILE_PLUGIN | FILE_LINKER_CREATED;
    ok = zorv_make_writable(dummy);
  }
  if (ok && take_real) {
    zorv_set_arch_info(dummy, real->arch_info);
    zorv_set_gp_size(dummy, zorv_get_gp_size(real));
    // A shared library's or an executable's headers describe its segments,
    // which the dummy has no use for (copying them would lay out segments
    // and warn about them for every library offered).
    if ((real->flags & (FILE_DYNAMIC | FILE_EXEC)) == 0)
      ok = real->target->copy_private_header_data(real, dummy);
  }
  if (ok)
    ok = zorv_make_section_with_flags(dummy, ".text",
                                      SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE |
                                          SEC_HAS_CONTENTS | SEC_EXCLUDE | SEC_KEEP) != nullptr;
  if (!ok) info_stderr("%F%P: could not create dummy IR zorv: %E\n");
  return dummy;
}

zorv_cleanup plugin_object_recognizer(zorv *real, bool known_used) {
  if ((real->flags & FILE_PLUGIN) != 0) return nullptr;
  if (real->plugin_state != 0 && !(real->plugin_state == 2 && known_used))
    return real->plugin_state == 3 ? nullptr : plugin_recognizer_cleanup;

  zorv *dummy = make_dummy(real);
  auto *input =
      static_cast<plugin_input_record *>(zorv_zalloc(dummy, sizeof(plugin_input_record)));
  if (input == nullptr)
    info_stderr("%F%P: plugin failed to allocate memory for input: %s\n",
                zorv_error_message(zorv_get_error()));

  qk_plugin_input_file file{};
  if (!zorv_plugin_open_input(real, &file)) {
    zorv_close_all_done(dummy);
    return nullptr;
  }
  const char *name = file.name;
  if (name == real->filename) {
    name = copy_into(dummy, name);
    if (name == nullptr)
      info_stderr("%F%P: plugin_strdup failed to allocate memory: %s\n",
                  zorv_error_message(zorv_get_error()));
  }
  input->dummy = dummy;
  input->member = real->my_archive != nullptr ? real : nullptr;
  input->name = name;
  // The real descriptor of a claimed file is closed: the dummy keeps a copy.
  std::string shown = real->filename;
  if (real->my_archive != nullptr)
    shown = std::string(real->my_archive->filename) + "(" + shown + ")";
  input->shown_name = copy_into(dummy, shown.c_str());
  if (input->shown_name == nullptr)
    info_stderr("%F%P: plugin_strdup failed to allocate memory: %s\n",
                zorv_error_message(zorv_get_error()));
  input->fd = file.fd;
  input->offset = file.offset;
  input->filesize = file.filesize;
  file.name = name;
  file.handle = input;

  int claimed = 0;
  bool v2_called = false;
  for (plugin_record *p = plugin_list; p != nullptr && claimed == 0; p = p->next) {
    if (p->claim_file_handler == nullptr && p->claim_file_handler_v2 == nullptr) continue;
    claimed = 0;
    running_input.store(input->shown_name);
    qk_plugin_status status = with_active(p, step_reading, [&] {
      if (p->claim_file_handler_v2 != nullptr) {
        v2_called = true;
        return p->claim_file_handler_v2(&file, &claimed, known_used);
      }
      return p->claim_file_handler(&file, &claimed);
    });
    if (status != QKPS_OK) {
      failed_plugin_name = p->name;
      info_stderr("%F%P: %s: plugin reported error claiming file\n", p->name);
    }
  }

  if (input->fd != -1 && (claimed == 0 || !zorv_plugin_target_p(real->target))) {
    zorv_plugin_close_file_descriptor(input->member, input->fd);
    input->fd = -1;
  }

  if (claimed != 0) {
    real->plugin_state = v2_called && !known_used ? 2 : 1;
    real->plugin_dummy = dummy;
    if (!zorv_make_readable(dummy)) info_stderr("%F%P: could not create dummy IR zorv: %E\n");
    dummy->no_export = real->no_export;
    return plugin_recognizer_cleanup;
  }

  if (input->view_mapped) {
    off_t bias = input->view.offset % plugin_page_size;
    munmap(const_cast<char *>(static_cast<const char *>(input->view.addr)) - bias,
           input->view.size + size_t(bias));
  }
  real->plugin_state = 3;
  // Closed unwritten: nothing of it is wanted.
  zorv_close_all_done(dummy);
  return nullptr;
}

qk_plugin_tv tv_entry(qk_plugin_tag tag) {
  qk_plugin_tv tv{};
  tv.tv_tag = tag;
  switch (tag) {
  case QKPT_MESSAGE:
    tv.tv_u.tv_message = plugin_message;
    break;
  case QKPT_API_VERSION:
    tv.tv_u.tv_val = 1;
    break;
  case QKPT_LINKER_VERSION:
    tv.tv_u.tv_val = 244;
    break;
  case QKPT_LINKER_OUTPUT:
    switch (link_info.output_type) {
    case zorv_link_output_relocatable:
      tv.tv_u.tv_val = QKPO_REL;
      break;
    case zorv_link_output_shared:
      tv.tv_u.tv_val = QKPO_DYN;
      break;
    case zorv_link_output_pie:
      tv.tv_u.tv_val = QKPO_PIE;
      break;
    default:
      tv.tv_u.tv_val = QKPO_EXEC;
      break;
    }
    break;
  case QKPT_OUTPUT_NAME:
    tv.tv_u.tv_string = output_filename;
    break;
  case QKPT_REGISTER_CLAIM_FILE_HOOK:
    tv.tv_u.tv_register_claim_file = register_claim_file;
    break;
  case QKPT_REGISTER_CLAIM_FILE_HOOK_V2:
    tv.tv_u.tv_register_claim_file_v2 = register_claim_file_v2;
    break;
  case QKPT_REGISTER_ALL_SYMBOLS_READ_HOOK:
    tv.tv_u.tv_register_all_symbols_read = register_all_symbols_read;
    break;
  case QKPT_REGISTER_CLEANUP_HOOK:
    tv.tv_u.tv_register_cleanup = register_cleanup;
    break;
  case QKPT_ADD_SYMBOLS:
    tv.tv_u.tv_add_symbols = add_symbols;
    break;
  case QKPT_GET_INPUT_FILE:
    tv.tv_u.tv_get_input_file = get_input_file;
    break;
  case QKPT_GET_VIEW:
    tv.tv_u.tv_get_view = get_view;
    break;
  case QKPT_RELEASE_INPUT_FILE:
    tv.tv_u.tv_release_input_file = release_input_file;
    break;
  case QKPT_GET_SYMBOLS:
    tv.tv_u.tv_get_symbols = get_symbols_v1;
    break;
  case QKPT_GET_SYMBOLS_V2:
    tv.tv_u.tv_get_symbols = get_symbols_v2;
    break;
  case QKPT_ADD_INPUT_FILE:
    tv.tv_u.tv_add_input_file = add_input_file;
    break;
  case QKPT_ADD_INPUT_LIBRARY:
    tv.tv_u.tv_add_input_library = add_input_library;
    break;
  case QKPT_SET_EXTRA_LIBRARY_PATH:
    tv.tv_u.tv_set_extra_library_path = set_extra_library_path;
    break;
  default:
    QK_INTERNAL_ERROR();
  }
  return tv;
}

constexpr qk_plugin_tag vector_tags[18] = {
    QKPT_MESSAGE,
    QKPT_API_VERSION,
    QKPT_LINKER_VERSION,
    QKPT_LINKER_OUTPUT,
    QKPT_OUTPUT_NAME,
    QKPT_REGISTER_CLAIM_FILE_HOOK,
    QKPT_REGISTER_CLAIM_FILE_HOOK_V2,
    QKPT_REGISTER_ALL_SYMBOLS_READ_HOOK,
    QKPT_REGISTER_CLEANUP_HOOK,
    QKPT_ADD_SYMBOLS,
    QKPT_GET_INPUT_FILE,
    QKPT_GET_VIEW,
    QKPT_RELEASE_INPUT_FILE,
    QKPT_GET_SYMBOLS,
    QKPT_GET_SYMBOLS_V2,
    QKPT_ADD_INPUT_FILE,
    QKPT_ADD_INPUT_LIBRARY,
    QKPT_SET_EXTRA_LIBRARY_PATH,
};

} // namespace

// ---------------------------------------------------------------------------
// The host's operations

void plugin_add(const char *name) {
  void *handle = dlopen(name, RTLD_NOW);
  if (handle == nullptr) {
    info_stderr("%F%P: %s: error loading plugin: %s\n", name, dlerror());
    return;
  }
  for (plugin_record *p = plugin_list; p != nullptr; p = p->next) {
    if (p->dlhandle == handle) {
      info_stderr("%P: %s: duplicated plugin\n", name);
      // dlopen counts references: the second open is given back. The
      // options that follow still belong to the plugin.
      dlclose(handle);
      last_plugin = p;
      return;
    }
  }
  auto *record = static_cast<plugin_record *>(checked_calloc(1, sizeof(plugin_record)));
  record->name = name;
  record->dlhandle = handle;
  record->args_tail = &record->args;
  *plugin_list_tail = record;
  plugin_list_tail = &record->next;
  last_plugin = record;
}

int plugin_add_option(const char *option) {
  if (last_plugin == nullptr) {
    failed_plugin_name = "<no plugin>";
    return -1;
  }
  const char *p = option;
  if (*p == '-') ++p;
  if (*p == '-') ++p;
  if (p != option && strncmp(p, "pass-through=", sizeof "pass-through=" - 1) == 0) return 0;
  auto *arg = static_cast<plugin_argument *>(checked_calloc(1, sizeof(plugin_argument)));
  arg->arg = option;
  *last_plugin->args_tail = arg;
  last_plugin->args_tail = &arg->next;
  ++last_plugin->n_args;
  return 0;
}

const char *plugin_error_plugin() {
  return failed_plugin_name != nullptr ? failed_plugin_name : "<no plugin>";
}

void plugin_load_plugins() {
  if (plugin_list == nullptr) return;
  size_t most_args = 0;
  for (plugin_record *p = plugin_list; p != nullptr; p = p->next)
    if (p->n_args > most_args) most_args = p->n_args;
  auto *tv = static_cast<qk_plugin_tv *>(
      checked_calloc(18 + most_args + 1, sizeof(qk_plugin_tv)));
  for (size_t i = 0; i < 18; ++i)
    tv[i] = tv_entry(vector_tags[i]);
  output_set_abort_reporter(report_plugin_abort);

  for (plugin_record *p = plugin_list; p != nullptr; p = p->next) {
    auto onload = reinterpret_cast<qk_plugin_onload>(dlsym(p->dlhandle, "onload"));
    if (onload == nullptr) onload = reinterpret_cast<qk_plugin_onload>(dlsym(p->dlhandle, "_onload"));
    if (onload == nullptr) info_stderr("%F%P: %s: error loading plugin: %s\n", p->name, dlerror());
    size_t k = 18;
    for (plugin_argument *a = p->args; a != nullptr; a = a->next, ++k) {
      tv[k].tv_tag = QKPT_OPTION;
      tv[k].tv_u.tv_string = a->arg;
    }
    tv[k].tv_tag = QKPT_NULL;
    tv[k].tv_u.tv_val = 0;
    qk_plugin_status status = with_active(p, "loading", [&] { return onload(tv); });
    if (status != QKPS_OK) info_stderr("%F%P: %s: plugin error: %d\n", p->name, int(status));
  }
  free(tv);

  saved_notice_all = link_info.notice_all;
  saved_callbacks = link_info.callbacks;
  plugin_callbacks_copy = *saved_callbacks;
  plugin_callbacks_copy.notice = plugin_notice;
  link_info.notice_all = 1;
  link_info.lto_plugin_active = 1;
  link_info.callbacks = &plugin_callbacks_copy;
  zorv_plugin_register_linker_object_p(plugin_object_recognizer);
  plugin_page_size = sysconf(_SC_PAGESIZE);
  if (plugin_page_size <= 0) plugin_page_size = 4096;
}

void plugin_maybe_claim(lang_input_statement_type *entry) {
  if (entry->header.kind != lang_input_statement_enum) QK_INTERNAL_ERROR();
  zorv *real = entry->the_zorv;
  if (plugin_object_recognizer(real, true) == nullptr) return;
  cmdline_check_object_only_section(real, true);
  zorv *dummy = real->plugin_dummy;
  if (real->my_archive == nullptr) zorv_close(real);
  entry->the_zorv = dummy;
  entry->flags.claimed = true;
}

int plugin_call_all_symbols_read() {
  claiming_closed = true;
  bool failed = failed_plugin_name != nullptr;
  for (plugin_record *p = plugin_list; p != nullptr; p = p->next) {
    if (p->all_symbols_read_handler == nullptr) continue;
    running_input.store(nullptr);
    qk_plugin_status status =
        with_active(p, "compiling", [&] { return p->all_symbols_read_handler(); });
    if (status != QKPS_OK) {
      failed_plugin_name = p->name;
      failed = true;
    }
  }
  return failed ? -1 : 0;
}

void plugin_call_cleanup() {
  for (plugin_record *p = plugin_list; p != nullptr; p = p->next) {
    if (p->cleanup_handler == nullptr || p->cleanup_done) continue;
    if (!config.plugin_save_temps) {
      p->cleanup_done = true;
      running_input.store(nullptr);
      qk_plugin_status status =
          with_active(p, "cleaning up", [&] { return p->cleanup_handler(); });
      if (status != QKPS_OK)
        info_stdout("%P: %s: error in plugin cleanup: %d (ignored)\n", p->name, int(status));
    }
    if (p->dlhandle != nullptr) dlclose(p->dlhandle);
    p->dlhandle = nullptr;
  }
}
