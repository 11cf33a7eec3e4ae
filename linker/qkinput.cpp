// Input files and loading: making input-file statements, opening and
// loading them in tree order, reading files that no object format
// recognises as linker scripts, and rescanning groups and archives until
// nothing new is pulled in.
#include "linker/qkinput.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "linker/plugin.h"
#include "linker/qkdriver.h"
#include "linker/qkelf.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkgram.h"
#include "linker/qklex.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "linker/qkobjonly.h"
#include "linker/qkopts.h"
#include "objfile/elflink/elflink.h"
#include "utility/checked_alloc.h"
#include "utility/strutil.h"

// Turns file names into input statements, then walks the statement tree and loads each one.
// new_input_statement fixes a file's flags and puts it on two lists; open_input_files later
// reaches it and passes it to load_symbols, which treats it as an archive, an object or a linker
// script. Statements parsed from a script are spliced in behind its own statement, so the same
// walk loads them next. Progress through groups is measured by the tail of the undefined-symbol
// list. The walk relies on shared state: current_statement_list, current_input_target, input_flags
// and plugin_insert_point.
int trace_files;
zorv_sym_chain *required_symbol_list;

// The size counts the terminating null, so "abc" takes four bytes of statement storage. The text
// must not be null, and the copy must not be passed to free.
const char *stat_strdup(const char *text) {
  size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(stat_alloc(size));
  std::memcpy(copy, text, size);
  return copy;
}

namespace {

// A statement's copy of a heap text, which is freed.
const char *keep(char *text) {
  const char *copy = stat_strdup(text);
  std::free(text);
  return copy;
}

} // namespace

lang_input_statement_type *new_input_statement(const char *name, lang_input_file_enum kind,
                                               const char *target, const char *from_script) {
  // Set before remapping, so an input that is remapped away still counts as having been given.
  lang_has_input_file = true;
  if (name != nullptr) {
    // Remapping comes before the allocation, so a dropped input leaves nothing on either list.
    // Callers must be ready for the null result.
    name = qkfile_apply_remap(name);
    if (name == nullptr) return nullptr; // remapped away
  }
  auto *p = new_stat<lang_input_statement_type>(lang_input_statement_enum, current_statement_list);
  p->target = target;
  // input_flags changes as options and scripts are read, so each statement takes its own copy of
  // the values in force when the file was named.
  p->flags.sysrooted = input_flags.sysrooted;
  p->flags.dynamic = input_flags.dynamic;
  p->flags.copy_dt_needed = input_flags.copy_dt_needed;
  p->flags.as_needed = input_flags.as_needed;
  p->flags.whole_archive = input_flags.whole_archive;
  switch (kind) {
  case lang_input_file_is_l_enum:
    // For "-l:libx.a" the name is ":libx.a": the file name becomes "libx.a", marked as complete. A
    // lone ":" is kept as an ordinary library name.
    if (name[0] == ':' && name[1] != '\0') {
      p->filename = name + 1;
      p->flags.full_name_provided = 1;
    } else {
      p->filename = name;
    }
    // Built from the unstripped name, so "-l:libx.a" keeps its colon here.
    p->local_sym_name = keep(concat_strings("-l", name, nullptr));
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
    // Without the real flag the tree walk passes over a marker and does not try to open it.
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
      // The directory is what precedes the last slash, less trailing slashes: "scripts//x.ld"
      // gives length 8, trimmed to 7, hence "scripts". A script named without a slash gives ".".
      const char *slash = std::strrchr(from_script, '/');
      size_t len = slash != nullptr ? static_cast<size_t>(slash - from_script) : 0;
      while (len > 0 && from_script[len - 1] == '/')
        --len;
      p->extra_search_path = len > 0 ? keep(checked_strndup(from_script, len)) : ".";
    }
    break;
  case lang_input_file_is_file_enum:
    p->filename = p->local_sym_name = name;
    p->flags.real = 1;
    break;
  default:
    qk_internal_error("qklang", 1235);
  }
  *input_statement_chain.tail = p;
  // The tail holds the address of the newest statement's link field, and open_wild_file computes
  // that statement's address back from it.
  input_statement_chain.tail = &p->next_real_file;
  return p;
}

lang_input_statement_type *lang_add_input_file(const char *name, lang_input_file_enum kind,
                                               const char *target) {
  if (name != nullptr && (name[0] == '=' || std::strncmp(name, "$SYSROOT", 8) == 0)) {
    // The name holds the sysroot already.
    const char *rest = name[0] == '=' ? name + 1 : name + 8;
    const char *sysroot = qk_sysroot != nullptr ? qk_sysroot : "";
    unsigned saved = input_flags.sysrooted;
    // new_input_statement copies this flag, so it has to be cleared before the call and put back
    // afterwards for the inputs that follow.
    input_flags.sysrooted = 0;
    lang_input_statement_type *p =
        new_input_statement(keep(concat_strings(sysroot, rest, nullptr)), kind, target, nullptr);
    input_flags.sysrooted = saved;
    return p;
  }
  return new_input_statement(name, kind, target, qklex_current_file_name());
}

void lang_add_require_defined(const char *name) {
  // The name is first entered as an undefined symbol, so that archives are searched for it; the
  // list node with its own copy of the name serves the later check.
  lang_add_undefined(name, true);
  auto *node = static_cast<zorv_sym_chain *>(checked_malloc(sizeof(zorv_sym_chain)));
  node->name = checked_strdup(name);
  node->next = required_symbol_list;
  required_symbol_list = node;
}

// ---------------------------------------------------------------------------
// Loading

void section_already_linked(zorv *zfile, asection *section, void *data) {
  auto *entry = static_cast<lang_input_statement_type *>(data);
  // A symbols-only file contributes no section contents, so its sections go to link_just_syms and
  // skip the exclusion and duplicate checks below.
  if (entry->flags.just_syms) {
    zfile->target->link_just_syms(section, &link_info);
    return;
  }
  // Sections the compiler marked for exclusion never reach a final output.
  if (!zorv_link_relocatable(&link_info) && (zfile->flags & FILE_PLUGIN) == 0 &&
      (section->flags & (SEC_EXCLUDE | SEC_GROUP | SEC_KEEP)) == SEC_EXCLUDE)
    section->output_section = zorv_abs_section_ptr;
  if ((zfile->flags & FILE_DYNAMIC) == 0)
    zfile->target->section_already_linked(zfile, section, &link_info);
}

void lang_add_loaded_file(lang_input_statement_type *entry) {
  *loaded_file_chain.tail = entry;
  loaded_file_chain.tail = &entry->next_loaded;

  zorv *zfile = entry->the_zorv;
  // Catches a file added twice. A file in the middle of the list has a non-null next; the last one
  // has a null next, but the list's tail points at its link field.
  if (zfile->link.next != nullptr || link_info.input_zorvs_tail == &zfile->link.next)
    qk_internal_error("qklang", 7626);
  if (zfile == link_info.output_zorv) qk_internal_error("qklang", 7627);
  *link_info.input_zorvs_tail = zfile;
  link_info.input_zorvs_tail = &zfile->link.next;

  // Leads from the descriptor back to its statement. It is set before the section pass, so code
  // reached from there can already use it.
  zfile->usrdata = entry;
  zorv_set_gp_size(zfile, static_cast<unsigned int>(gp_size));
  zorv_map_over_sections(zfile, section_already_linked, entry);
}

namespace {

// Whether --exclude-libs names this archive: "ALL", or the base name up to
// nothing or ".a".
bool archive_excluded(const zorv *archive) {
  const char *base = path_basename(archive->filename);
  for (excluded_lib *lib = exclude_libs_list; lib != nullptr; lib = lib->next) {
    if (std::strcmp(lib->name, "ALL") == 0) return true;
    // An entry "libm" matches "libm" and "libm.a" but not "libmath.a", because what follows the
    // matching prefix must be nothing or exactly ".a".
    size_t len = std::strlen(lib->name);
    if (std::strncmp(lib->name, base, len) == 0 &&
        (base[len] == '\0' || std::strcmp(base + len, ".a") == 0))
      return true;
  }
  return false;
}

// --whole-archive: every member is added, needed or not.
bool load_whole_archive(lang_input_statement_type *entry) {
  zorv *archive = entry->the_zorv;
  bool loaded = true;
  for (zorv *member = zorv_open_next_member(archive, nullptr); member != nullptr;
       member = zorv_open_next_member(archive, member)) {
    if (!zorv_check_format(member, zorv_object))
      info_stderr("%F%P: %pB: member %pB in archive is not an object\n", archive, member);
    // The second pass for object-only sections takes only the members the
    // first pass set aside; those join the link like any other member, or
    // their sections would never be placed.
    if (config.object_only_pass && !cmdline_on_object_only_archive_list_p(member)) continue;
    // The callback receives the address of this variable and may put another descriptor there;
    // symbols are then read from whichever one it leaves.
    zorv *added = member;
    if (!link_info.callbacks->add_archive_element(&link_info, member, "--whole-archive", &added))
      qk_internal_abort(QK_SOURCE_MODULE, __LINE__,
                        "_Bool load_symbols(lang_input_statement_type *, "
                        "lang_statement_list_type *)");
    if (!zorv_link_add_symbols(added, &link_info)) {
      info_stderr("%F%P: %pB: error adding symbols: %E\n", added);
      loaded = false;
    }
  }
  entry->flags.loaded = loaded;
  return loaded;
}

// Reads a file that no object format recognised as a linker script; its
// statements go to `place`.
void load_as_script(lang_input_statement_type *entry, lang_statement_list_type *place) {
  // The descriptor is closed and cleared because the file is reopened as text. The null also makes
  // wants_reload refuse this entry in later passes.
  zorv_close(entry->the_zorv);
  entry->the_zorv = nullptr;

  lang_input_flags saved_flags = input_flags;
  FILE *saved_script_file = current_script_file;
  bool saved_assumed = qklex_assumed_script;

  qkfile_open_command_file(entry->filename);
  // current_script_file follows the last script opened, and parsing may open others, so this
  // handle is kept to close the right stream at the end.
  FILE *script = current_script_file;
  push_stat_ptr(place);
  // INPUT and GROUP inside take the attributes this file was named with.
  input_flags.dynamic = entry->flags.dynamic;
  input_flags.copy_dt_needed = entry->flags.copy_dt_needed;
  input_flags.as_needed = entry->flags.as_needed;
  input_flags.whole_archive = entry->flags.whole_archive;
  // Must be set before yyparse, since yyerror reads it to say that the file was taken for a
  // script.
  qklex_assumed_script = true;
  parser_input = input_script;
  yyparse();

  // Restoring the saved flags would forget files found missing inside the script, so that one flag
  // is carried over for open_input_files to test.
  unsigned missing = input_flags.missing_file;
  input_flags = saved_flags;
  input_flags.missing_file |= missing;
  qklex_assumed_script = saved_assumed;
  pop_stat_ptr();
  std::fclose(script);
  current_script_file = saved_script_file;
  entry->flags.loaded = 1;
}

} // namespace

bool load_symbols(lang_input_statement_type *entry, lang_statement_list_type *place) {
  // Makes repeated calls harmless. A caller that wants another search must clear the flag first,
  // as open_input_file_statement does.
  if (entry->flags.loaded) return true;
  qkfile_open_file(entry);
  if (entry->flags.missing_file || entry->the_zorv == nullptr) return true;
  if (trace_files != 0 || command_line.verbose) info_stdout("%pI\n", entry);

  zorv *zfile = entry->the_zorv;
  if (!zorv_check_format(zfile, zorv_archive)) {
    const char **matching = nullptr;
    if (!zorv_check_format_matches(zfile, zorv_object, &matching)) {
      // Saved at once, because the calls that follow may record a different error, and the choice
      // between a fatal report and reading a script depends on this one.
      zorv_error_type error = zorv_get_error();
      if (qkemul_unrecognized_file(entry)) {
        std::free(matching);
        return true;
      }
      if (error == zorv_error_file_ambiguous) {
        info_stderr("%P: %pB: file not recognized: %E; matching formats:", zfile);
        for (const char **name = matching; name != nullptr && *name != nullptr; ++name)
          info_stderr(" %s", *name);
        info_stderr("%F\n");
      }
      std::free(matching);
      // Only a plainly unrecognized file with a place for its statements goes on to the script
      // parser. open_wild_file passes no place, so there such a file ends the run.
      if (error != zorv_error_file_not_recognized || place == nullptr)
        info_stderr("%F%P: %pB: file not recognized: %E\n", zfile);
      load_as_script(entry, place);
      return true;
    }
    std::free(matching);
  }

  if (qkemul_recognized_file(entry)) return true;

  if (zorv_get_format(zfile) == zorv_archive) {
    if (archive_excluded(zfile)) zfile->no_export = 1;
    // Archives do not pass through lang_add_loaded_file, so their link back to the statement is
    // set here.
    zfile->usrdata = entry;
    if (entry->flags.whole_archive) return load_whole_archive(entry);
  } else if (!entry->flags.reload) {
    // Skipped on a reload: the file is already on both chains, and adding it again would trip the
    // internal check there.
    lang_add_loaded_file(entry);
  }

  // For an archive this searches its map for members that define what is
  // still undefined.
  if (zorv_link_add_symbols(zfile, &link_info))
    entry->flags.loaded = 1;
  else
    info_stderr("%F%P: %pB: error adding symbols: %E\n", zfile);
  return entry->flags.loaded;
}

// ---------------------------------------------------------------------------
// The walk over the tree

namespace {

void open_inputs_in(lang_statement_union_type *s, lang_output_section_statement_type *os,
                    unsigned mode);

// An archive is searched again in each pass over its group; an as-needed
// shared library that nothing needed yet gets another chance too.
bool wants_reload(const lang_input_statement_type *entry) {
  zorv *zfile = entry->the_zorv;
  if (zfile == nullptr) return false;
  // A whole archive has already given all its members, so searching it again could add nothing.
  if (zorv_get_format(zfile) == zorv_archive) return !entry->flags.whole_archive;
  return (zfile->flags & FILE_DYNAMIC) != 0 && zorv_get_flavour(zfile) == zorv_target_elf_flavour &&
         (zorv_elf_get_dyn_lib_class(zfile) & DYN_AS_NEEDED) != 0;
}

// Serves as a progress mark: a changed tail between two calls means new undefined symbols were
// appended. Without a hash table it is null both times.
zorv_link_hash_entry *undefs_tail() {
  return link_info.hash != nullptr ? link_info.hash->undefs_tail : nullptr;
}

void open_group(lang_group_statement_type *group, lang_output_section_statement_type *os,
                unsigned mode) {
  // If a member of A needs B and that member of B needs something else from A, the first pass
  // moves the tail and a second pass searches A again. The loop ends after a pass that moves
  // neither mark.
  for (;;) {
    zorv_link_hash_entry *undefs = undefs_tail();
    lang_input_statement_type *insert_point = plugin_insert_point;
    open_inputs_in(group->children.head, os, mode | open_input_force);
    if (undefs_tail() != undefs) continue;
    if (plugin_undefs_mark != nullptr && plugin_insert_point != insert_point) continue;
    break;
  }
}

void open_input_file_statement(lang_input_statement_type *entry, unsigned mode) {
  // Taken at load time, so a target statement met earlier in the walk applies to this file and
  // replaces the target given when the statement was made.
  entry->target = current_input_target;
  if (mode != open_input_normal && entry->flags.loaded &&
      !((mode & open_input_rescan) != 0 && plugin_insert_point != nullptr) && wants_reload(entry)) {
    // Clearing loaded lets load_symbols run again, while reload keeps an object from being chained
    // twice. During a rescan, entries ahead of plugin_insert_point are left alone; the pointer
    // turns null once the walk has passed it.
    entry->flags.loaded = 0;
    entry->flags.reload = 1;
  }

  lang_statement_list_type added;
  lang_list_init(&added);
  // Remembered so that a moved tail after loading reveals that the file, read as a script, created
  // output sections.
  lang_output_section_statement_type **os_tail = output_section_chain.tail;
  if (!load_symbols(entry, &added)) config.make_executable = false;

  if (added.head != nullptr) {
    auto *s = reinterpret_cast<lang_statement_union_type *>(entry);
    if (output_section_chain.tail == os_tail) {
      // An input script that only names files: they load in its place.
      *added.tail = s->header.next;
      // With the list script, b and new statements x, y, the result is script, x, y, b. The walk
      // reads the next pointer only after this returns, so it visits x and y too. If script was
      // last, the list's tail has to move to y.
      s->header.next = added.head;
      if (current_statement_list->tail == &s->header.next)
        current_statement_list->tail = added.tail;
    } else {
      info_stderr("%P: warning: %s contains output sections; did you forget -T?\n",
                  entry->filename);
      lang_statement_append(current_statement_list, added.head, added.tail);
    }
  }
  if (entry == plugin_insert_point) plugin_insert_point = nullptr;
}

// The file a wildcard rule names outright is an input even when nothing
// else names it.
void open_wild_file(const char *name) {
  for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
       f = f->next_real_file)
    if (f->local_sym_name != nullptr && filename_compare(f->local_sym_name, name) == 0) return;

  // The new statement goes right after the last input statement made so
  // far, so that it loads in the order of the inputs, not of the rules.
  lang_input_statement_type *last = nullptr;
  // A tail that still points at the head means no input exists yet. Otherwise it points at a
  // next_real_file field, and subtracting that field's offset gives the statement.
  if (input_statement_chain.tail != &input_statement_chain.head)
    last = reinterpret_cast<lang_input_statement_type *>(
        reinterpret_cast<char *>(input_statement_chain.tail) -
        offsetof(lang_input_statement_type, next_real_file));
  // Creating a statement appends it to the current list, so a temporary list catches it and leaves
  // its position to be chosen below.
  lang_statement_list_type made;
  lang_list_init(&made);
  push_stat_ptr(&made);
  lang_input_statement_type *entry = new_input_statement(name, lang_input_file_is_search_file_enum,
                                                         command_line.default_target, nullptr);
  pop_stat_ptr();
  if (entry == nullptr) return;
  auto *s = reinterpret_cast<lang_statement_union_type *>(entry);
  if (last != nullptr) {
    auto *after = reinterpret_cast<lang_statement_union_type *>(last);
    s->header.next = after->header.next;
    after->header.next = s;
    if (current_statement_list->tail == &after->header.next)
      current_statement_list->tail = &s->header.next;
  } else {
    lang_statement_append(current_statement_list, s, &s->header.next);
  }
  // Loaded immediately, since its place in the tree may lie behind the point the walk has reached.
  if (entry->flags.real && !entry->flags.loaded) load_symbols(entry, nullptr);
}

bool names_one_file(const char *name) {
  // "crt.o" qualifies and "*.o" does not. With ':' as the path separator, "liba.a:x.o" is refused
  // as well, because it names a member within an archive.
  return name != nullptr && std::strpbrk(name, "?*[") == nullptr &&
         (link_info.path_separator == '\0' ||
          std::strchr(name, link_info.path_separator) == nullptr);
}

void open_inputs_in(lang_statement_union_type *s, lang_output_section_statement_type *os,
                    unsigned mode) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
    case lang_assignment_statement_enum: {
      // Symbols a script defines exist while the inputs load.
      exp_node_type *exp = s->assignment_statement.exp;
      // Assertions are left out because the values they test may not be final while inputs are
      // still loading.
      if (exp->node_class != exp_assert) exp_fold_tree_no_dot(exp, os);
      break;
    }
    case lang_group_statement_enum:
      open_group(&s->group_statement, os, mode);
      break;
    case lang_input_statement_enum:
      if (s->input_statement.flags.real) open_input_file_statement(&s->input_statement, mode);
      break;
    case lang_output_section_statement_enum:
      open_inputs_in(s->output_section_statement.children.head, &s->output_section_statement, mode);
      break;
    case lang_target_statement_enum:
      // Stays in force for the inputs met later in the walk, including those in nested lists,
      // until another target statement replaces it.
      current_input_target = s->target_statement.target;
      break;
    case lang_wild_statement_enum:
      // A rescan skips this step because the names were already handled in the first walk; the
      // rule's children are still visited.
      if ((mode & open_input_rescan) == 0 && names_one_file(s->wild_statement.filename))
        open_wild_file(s->wild_statement.filename);
      open_inputs_in(s->wild_statement.children.head, os, mode);
      break;
    case lang_constructors_statement_enum:
      open_inputs_in(constructor_list.head, os, mode);
      break;
    default:
      break;
    }
  }
}

} // namespace

void open_input_files(lang_statement_union_type *s, lang_output_section_statement_type *os,
                      unsigned mode) {
  // Missing files do not stop the walk, so one run can report several of them before the check
  // below ends it.
  open_inputs_in(s, os, mode);
  // Every missing file has been reported on the way.
  if (input_flags.missing_file) info_stderr("%F");
}
