// Input-file statements. Making them is here; opening and loading them in
// tree order comes with the loader.
#include "linker/qkinput.h"

#include <cstring>

#include "linker/qkentry.h"
#include "linker/qkfile.h"
#include "linker/qklex.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "utility/checked_alloc.h"
#include "utility/strutil.h"

int trace_files;
zorv_sym_chain *required_symbol_list;

namespace {

lang_input_statement_type *new_input_statement(const char *name, lang_input_file_enum kind,
                                               const char *target, const char *from_script) {
  lang_has_input_file = true;
  if (name != nullptr) {
    name = qkfile_apply_remap(name);
    if (name == nullptr) return nullptr; // remapped away
  }
  auto *p = new_stat<lang_input_statement_type>(lang_input_statement_enum, current_statement_list);
  p->target = target;
  p->flags.sysrooted = input_flags.sysrooted;
  p->flags.dynamic = input_flags.dynamic;
  p->flags.copy_dt_needed = input_flags.copy_dt_needed;
  p->flags.as_needed = input_flags.as_needed;
  p->flags.whole_archive = input_flags.whole_archive;
  switch (kind) {
  case lang_input_file_is_l_enum:
    if (name[0] == ':' && name[1] != '\0') {
      p->filename = name + 1;
      p->flags.full_name_provided = 1;
    } else {
      p->filename = name;
    }
    p->local_sym_name = concat_strings("-l", name, nullptr);
    p->flags.maybe_archive = 1;
    p->flags.search_dirs = 1;
    p->flags.real = 1;
    break;
  case lang_input_file_is_symbols_only_enum:
    p->filename = p->local_sym_name = name;
    p->flags.just_syms = 1;
    p->flags.real = 1;
    break;
  case lang_input_file_is_marker_enum:
    p->filename = p->local_sym_name = name;
    p->flags.search_dirs = 1;
    break;
  case lang_input_file_is_fake_enum:
    p->filename = p->local_sym_name = name;
    break;
  case lang_input_file_is_search_file_enum:
    p->filename = p->local_sym_name = name;
    p->flags.search_dirs = 1;
    p->flags.real = 1;
    // A file a script names is looked for beside the script first.
    if (from_script != nullptr && name[0] != '/') {
      const char *slash = std::strrchr(from_script, '/');
      size_t len = slash != nullptr ? static_cast<size_t>(slash - from_script) : 0;
      while (len > 0 && from_script[len - 1] == '/')
        --len;
      p->extra_search_path = len > 0 ? checked_strndup(from_script, len) : ".";
    }
    break;
  case lang_input_file_is_file_enum:
    p->filename = p->local_sym_name = name;
    p->flags.real = 1;
    break;
  default:
    QK_INTERNAL_ERROR();
  }
  *input_statement_chain.tail = p;
  input_statement_chain.tail = &p->next_real_file;
  return p;
}

} // namespace

lang_input_statement_type *lang_add_input_file(const char *name, lang_input_file_enum kind,
                                               const char *target) {
  if (name != nullptr && (name[0] == '=' || std::strncmp(name, "$SYSROOT", 8) == 0)) {
    // The name holds the sysroot already.
    const char *rest = name[0] == '=' ? name + 1 : name + 8;
    const char *sysroot = qk_sysroot != nullptr ? qk_sysroot : "";
    unsigned saved = input_flags.sysrooted;
    input_flags.sysrooted = 0;
    lang_input_statement_type *p =
        new_input_statement(concat_strings(sysroot, rest, nullptr), kind, target, nullptr);
    input_flags.sysrooted = saved;
    return p;
  }
  return new_input_statement(name, kind, target, qklex_current_file_name());
}

void lang_add_require_defined(const char *name) {
  lang_add_undefined(name, true);
  auto *node = static_cast<zorv_sym_chain *>(checked_malloc(sizeof(zorv_sym_chain)));
  node->name = checked_strdup(name);
  node->next = required_symbol_list;
  required_symbol_list = node;
}
