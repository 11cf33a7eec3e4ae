// The compiler-plugin interface: what a link editor and a plugin exchange.
//
// A compiler plugin is a shared object with an entry point "onload". The
// host calls it with a transfer vector: an array of tagged entries, each a
// number or a function of the host, ended by a NULL tag. The plugin keeps
// the functions it wants and registers its own hooks through some of them:
// a claim-file hook that is offered every input (it claims the files that
// hold its intermediate language and describes their symbols), an
// all-symbols-read hook (it then asks how each of its symbols was resolved,
// compiles, and hands back real object files) and a cleanup hook.
//
// The numbers, the record layouts and the calling conventions are fixed by
// the published interface, because plugins are built apart from the host:
// every record here is laid out exactly as a plugin expects it.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Results of hooks, both ways.
enum qk_plugin_status : int {
  QKPS_OK = 0,
  QKPS_NO_SYMS = 1,
  QKPS_BAD_HANDLE = 2,
  QKPS_ERR = 3,
};

// Tags of the transfer vector.
enum qk_plugin_tag : int {
  QKPT_NULL = 0,
  QKPT_API_VERSION = 1,
  QKPT_LINKER_OUTPUT = 3,
  QKPT_OPTION = 4,
  QKPT_REGISTER_CLAIM_FILE_HOOK = 5,
  QKPT_REGISTER_ALL_SYMBOLS_READ_HOOK = 6,
  QKPT_REGISTER_CLEANUP_HOOK = 7,
  QKPT_ADD_SYMBOLS = 8,
  QKPT_GET_SYMBOLS = 9,
  QKPT_ADD_INPUT_FILE = 10,
  QKPT_MESSAGE = 11,
  QKPT_GET_INPUT_FILE = 12,
  QKPT_RELEASE_INPUT_FILE = 13,
  QKPT_ADD_INPUT_LIBRARY = 14,
  QKPT_OUTPUT_NAME = 15,
  QKPT_SET_EXTRA_LIBRARY_PATH = 16,
  QKPT_LINKER_VERSION = 17,
  QKPT_GET_VIEW = 18,
  QKPT_GET_SYMBOLS_V2 = 25,
  QKPT_ADD_SYMBOLS_V2 = 33,
  QKPT_REGISTER_CLAIM_FILE_HOOK_V2 = 35,
};

// The kinds of output, given with QKPT_LINKER_OUTPUT.
enum qk_plugin_output_file_type : int {
  QKPO_REL = 0,
  QKPO_EXEC = 1,
  QKPO_DYN = 2,
  QKPO_PIE = 3,
};

// Message levels.
enum qk_plugin_level : int {
  QKPL_INFO = 0,
  QKPL_WARNING = 1,
  QKPL_ERROR = 2,
  QKPL_FATAL = 3,
};

// Symbol kinds (qk_plugin_symbol::def).
enum qk_plugin_symbol_kind : uint8_t {
  QKPK_DEF = 0,
  QKPK_WEAKDEF = 1,
  QKPK_UNDEF = 2,
  QKPK_WEAKUNDEF = 3,
  QKPK_COMMON = 4,
};

// Symbol visibilities.
enum qk_plugin_symbol_visibility : int {
  QKPV_DEFAULT = 0,
  QKPV_PROTECTED = 1,
  QKPV_INTERNAL = 2,
  QKPV_HIDDEN = 3,
};

// The symbol type and section kind of the second add-symbols hook.
enum : uint8_t {
  QKST_UNKNOWN = 0,
  QKST_FUNCTION = 1,
  QKST_VARIABLE = 2,
};
enum : uint8_t {
  QKSSK_DEFAULT = 0,
  QKSSK_BSS = 1,
};

// How the link resolved a symbol a plugin described.
enum qk_plugin_symbol_resolution : int {
  QKPR_UNKNOWN = 0,
  QKPR_UNDEF = 1,
  QKPR_PREVAILING_DEF = 2,
  QKPR_PREVAILING_DEF_IRONLY = 3,
  QKPR_PREEMPTED_REG = 4,
  QKPR_PREEMPTED_IR = 5,
  QKPR_RESOLVED_IR = 6,
  QKPR_RESOLVED_EXEC = 7,
  QKPR_RESOLVED_DYN = 8,
  QKPR_PREVAILING_DEF_IRONLY_EXP = 9,
};

// One input offered to a plugin: the file (or the archive holding the
// member), an open descriptor on it, where the object lies in it, and the
// host's handle for later calls.
struct qk_plugin_input_file {
  const char *name;
  int fd;
  off_t offset;
  off_t filesize;
  void *handle;
};
static_assert(sizeof(qk_plugin_input_file) == 40);

// A symbol as a plugin describes it.
struct qk_plugin_symbol {
  char *name;
  char *version;
  uint8_t def;          // qk_plugin_symbol_kind
  uint8_t symbol_type;  // QKST_*: only from the second add-symbols hook
  uint8_t section_kind; // QKSSK_*: likewise
  uint8_t unused;
  int visibility;
  uint64_t size;
  char *comdat_key;
  int resolution; // filled by the host
};
static_assert(sizeof(qk_plugin_symbol) == 48);

// The plugin's hooks.
using qk_plugin_claim_file_handler = qk_plugin_status (*)(const qk_plugin_input_file *file,
                                                          int *claimed);
using qk_plugin_claim_file_handler_v2 = qk_plugin_status (*)(const qk_plugin_input_file *file,
                                                             int *claimed, int known_used);
using qk_plugin_all_symbols_read_handler = qk_plugin_status (*)();
using qk_plugin_cleanup_handler = qk_plugin_status (*)();

// The host's functions.
using qk_plugin_register_claim_file = qk_plugin_status (*)(qk_plugin_claim_file_handler);
using qk_plugin_register_claim_file_v2 = qk_plugin_status (*)(qk_plugin_claim_file_handler_v2);
using qk_plugin_register_all_symbols_read =
    qk_plugin_status (*)(qk_plugin_all_symbols_read_handler);
using qk_plugin_register_cleanup = qk_plugin_status (*)(qk_plugin_cleanup_handler);
using qk_plugin_add_symbols = qk_plugin_status (*)(void *handle, int nsyms,
                                                   const qk_plugin_symbol *syms);
using qk_plugin_get_input_file = qk_plugin_status (*)(const void *handle,
                                                      qk_plugin_input_file *file);
using qk_plugin_get_view = qk_plugin_status (*)(const void *handle, const void **viewp);
using qk_plugin_release_input_file = qk_plugin_status (*)(const void *handle);
using qk_plugin_get_symbols = qk_plugin_status (*)(const void *handle, int nsyms,
                                                   qk_plugin_symbol *syms);
using qk_plugin_add_input_file = qk_plugin_status (*)(const char *pathname);
using qk_plugin_add_input_library = qk_plugin_status (*)(const char *libname);
using qk_plugin_set_extra_library_path = qk_plugin_status (*)(const char *path);
using qk_plugin_message = qk_plugin_status (*)(int level, const char *format, ...);

// One entry of the transfer vector: a tag and an 8-byte value (numbers in
// the low four bytes).
struct qk_plugin_tv {
  int tv_tag; // qk_plugin_tag
  union {
    int tv_val;
    const char *tv_string;
    qk_plugin_register_claim_file tv_register_claim_file;
    qk_plugin_register_claim_file_v2 tv_register_claim_file_v2;
    qk_plugin_register_all_symbols_read tv_register_all_symbols_read;
    qk_plugin_register_cleanup tv_register_cleanup;
    qk_plugin_add_symbols tv_add_symbols;
    qk_plugin_get_symbols tv_get_symbols;
    qk_plugin_add_input_file tv_add_input_file;
    qk_plugin_message tv_message;
    qk_plugin_get_input_file tv_get_input_file;
    qk_plugin_get_view tv_get_view;
    qk_plugin_release_input_file tv_release_input_file;
    qk_plugin_add_input_library tv_add_input_library;
    qk_plugin_set_extra_library_path tv_set_extra_library_path;
  } tv_u;
};
static_assert(sizeof(qk_plugin_tv) == 16);

// The plugin's entry point.
using qk_plugin_onload = qk_plugin_status (*)(qk_plugin_tv *tv);
