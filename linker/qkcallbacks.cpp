// The link callbacks: what the object-file library's reports mean for this
// link.
//
// Errors are printed with "%X": the link is marked as failed and goes on, so
// that one run lists every undefined symbol and every multiple definition.
// Only an inconsistency between the library and the front end stops the
// process here.
#include "linker/qkcallbacks.h"

#include <cstdlib>
#include <cstring>

#include "linker/plugin.h"
#include "linker/qk.h"
#include "linker/qkcref.h"
#include "linker/qkdriver.h"
#include "linker/qkinput.h"
#include "linker/qklang.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "linker/qkobjonly.h"
#include "objfile/core/hash.h"
#include "objfile/core/reloc-codes.h"
#include "objfile/core/reloc.h"
#include "utility/checked_alloc.h"
#include "utility/pex.h"

namespace {

// Reports of one undefined name in a row that are printed in full; the next
// one says that more follow, the rest only fail the link.
constexpr int max_errors_in_a_row = 5;
// The column where a map line names the referencing file; a longer member
// name moves it to a line of its own.
constexpr size_t archive_member_column = 30;
// The error-handling script runs for this many reports of one name.
constexpr int max_script_runs = 5;

// One instance lives for the whole process and starts zeroed, so a null last_undefined_name means
// that nothing was reported yet. link_callbacks_reset_state brings it back to that condition.
struct callback_state {
  char *last_undefined_name; // a copy
  int undefined_count;       // reports in a row for that name, less one
  bool archive_heading_printed;
  // Holds valid storage only while ignore_table_made is true. info->ignore_hash may also point to
  // a table made elsewhere, which this state does not own.
  zorv_hash_table ignore_table; // storage of ignore_hash when made here
  bool ignore_table_made;
};
callback_state state;

// ---------------------------------------------------------------------------
// Archive members

// Prints the map line that says why a member was taken.
void print_archive_member_reason(zorv_link_info *info, zorv *member, const char *name) {
  // A null entry is allowed from here on: the map line then shows the plain name and no
  // referencing file.
  zorv_link_hash_entry *entry = nullptr;
  if (info->hash != nullptr) {
    entry = zorv_link_hash_lookup(info->hash, name, false, false, true);
    // With auto-import, a request for "__imp_foo" may come from a plain reference to "foo", so the
    // name is tried again without its six-character prefix.
    if (entry == nullptr && info->auto_import && strncmp(name, "__imp_", 6) == 0)
      entry = zorv_link_hash_lookup(info->hash, name + 6, false, false, true);
  }

  // Stays null when the entry has another type or its section is missing; the line then gives only
  // the symbol in parentheses.
  zorv *from = nullptr;
  if (entry != nullptr) {
    // The type tells which arm of the entry's union is in use, so each case may read only its own
    // arm.
    switch (entry->type) {
    case zorv_link_hash_undefined:
    case zorv_link_hash_undefweak:
      from = entry->u.undef.owner;
      break;
    case zorv_link_hash_defined:
    case zorv_link_hash_defweak:
      from = entry->u.def.section != nullptr ? entry->u.def.section->owner : nullptr;
      break;
    case zorv_link_hash_common:
      from = entry->u.c.p != nullptr && entry->u.c.p->section != nullptr
                 ? entry->u.c.p->section->owner
                 : nullptr;
      break;
    default:
      break;
    }
  }

  if (!state.archive_heading_printed) {
    info_map("Archive member included to satisfy reference by file (symbol)\n\n");
    state.archive_heading_printed = true;
  }

  const char *member_name = member->filename != nullptr ? member->filename : "";
  // Counts the characters already on the line, the two parentheses included. For "libm.a(sin.o)"
  // that is 6 + 5 + 2 = 13, and 17 spaces then lead to column 30.
  size_t length;
  // A member of a thin archive is a file of its own, so it is printed like a plain file, without
  // the archive around it.
  if (member->my_archive != nullptr && !zorv_is_thin_archive(member->my_archive)) {
    const char *archive_name =
        member->my_archive->filename != nullptr ? member->my_archive->filename : "";
    info_map("%s(%s)", archive_name, member_name);
    length = strlen(archive_name) + strlen(member_name) + 2;
  } else {
    info_map("%s", member_name);
    length = strlen(member_name);
  }
  // Leaves at least two spaces before the next column: 28 characters still fit, 29 start a new
  // line. It also keeps the unsigned subtraction below from wrapping around for names longer than
  // 30.
  if (length > archive_member_column - 2) {
    map_print_newline();
    length = 0;
  }
  map_print_spaces(int(archive_member_column - length));

  if (from != nullptr) info_map("%pB ", from);
  if (entry != nullptr)
    info_map("(%pT)\n", entry->root.string);
  else
    info_map("(%s)\n", name);
}

// Builds an input statement for the member, offers it to the plugin, checks that it is not linked
// yet, and only then adds it to the link. True means the member was taken, false that it was
// refused. Until lang_add_loaded_file receives the statement, each refusal has to free it here.
bool add_archive_element(zorv_link_info *info, zorv *member, const char *name, zorv **substitute) {
  auto *input = static_cast<lang_input_statement_type *>(
      checked_calloc(1, sizeof(lang_input_statement_type)));
  input->header.kind = lang_input_statement_enum;
  input->filename = member->filename;
  input->local_sym_name = member->filename;
  input->the_zorv = member;
  // Trace lines name the member even when a plugin replaced its descriptor.
  const lang_input_statement_type original = *input;

  if (info->lto_plugin_active) {
    // Once claiming has closed, a fat object is not offered to the plugin: it carries machine code
    // beside its IR and can be linked as an ordinary object.
    if (!(claiming_closed && member->lto_type == lto_fat_ir_object)) {
      plugin_maybe_claim(input);
      if (input->flags.claimed) {
        // The plugin wants the member but can take no more IR, so the member is left out. No error
        // is set here, unlike in the refusal of an already linked member below.
        if (claiming_closed) {
          if (command_line.verbose) info_stdout("%pI: no new IR symbols to claim\n", &original);
          free(input);
          return false;
        }
        // The plugin may have put another descriptor into the statement; the library has to go on
        // with that one instead of the member it passed in.
        input->flags.claim_archive = true;
        *substitute = input->the_zorv;
      }
    }
  } else {
    cmdline_check_object_only_section(member, false);
  }

  // The archive map named a member that is already linked: loading it again
  // would define all its symbols twice.
  zorv *zfile = input->the_zorv;
  // Three tests find out whether the descriptor is already in the input list. A non-null next
  // means that others follow it, but the last element has a null next and is recognised by the
  // tail pointer, which points at its link field. The third test covers the head. The descriptor
  // tested is the one left after the plugin ran.
  if (zfile->link.next != nullptr || info->input_zorvs_tail == &zfile->link.next ||
      info->input_zorvs == zfile) {
    // Setting the error lets the caller tell this refusal from a member that was merely not
    // needed.
    free(input);
    zorv_set_error(zorv_error_malformed_archive);
    return false;
  }

  // The archive's usrdata is read as the archive's own input statement. With flags.reload set,
  // next_loaded keeps the value it had.
  if (member->my_archive != nullptr && member->my_archive->usrdata != nullptr) {
    auto *archive = static_cast<lang_input_statement_type *>(member->my_archive->usrdata);
    if (!archive->flags.reload) archive->next_loaded = input;
  }

  lang_add_loaded_file(input);

  // Passes the member itself and not the plugin's replacement, so that the map names the archive
  // and the file the user knows.
  if (config.map_file != nullptr) print_archive_member_reason(info, member, name);

  // One level of tracing prints only members of thin archives, which are separate files on disk; a
  // second level or --verbose prints members of ordinary archives too.
  if (trace_files > 1 || command_line.verbose ||
      (trace_files > 0 && member->my_archive != nullptr &&
       zorv_is_thin_archive(member->my_archive)))
    info_stdout("%pI\n", &original);
  return true;
}

// ---------------------------------------------------------------------------
// Symbols defined twice

void multiple_definition(zorv_link_info *info, zorv_link_hash_entry *entry, zorv *zfile,
                         asection *section, zorv_vma value) {
  // With multiple definitions allowed, the report is dropped before the entry is even looked at.
  if (info->allow_multiple_definition) return;

  asection *old_section;
  zorv_vma old_value;
  zorv *old_file;
  // Finds the place of the earlier definition. Only a strong definition or an indirect symbol can
  // clash here; a report for another type, such as weak or common, means that library and front
  // end disagree, and the process stops.
  switch (entry->type) {
  case zorv_link_hash_defined:
    old_section = entry->u.def.section;
    old_value = entry->u.def.value;
    old_file = old_section->owner;
    // Two absolute definitions of one value agree: nothing to report.
    if (section != nullptr && zorv_is_abs_section(section) && zorv_is_abs_section(old_section) &&
        value == old_value)
      return;
    break;
  // An indirect symbol has no place of its own. The null file later leaves out the "first defined
  // here" part.
  case zorv_link_hash_indirect:
    old_section = zorv_ind_section_ptr;
    old_value = 0;
    old_file = nullptr;
    break;
  default:
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__,
                      "void multiple_definition(struct zorv_link_info *, struct "
                      "zorv_link_hash_entry *, zorv *, asection *, zorv_vma)");
  }

  // A definition in a discarded section (a duplicate group member, say) does
  // not clash with anything in the output.
  auto discarded = [](const asection *s) {
    // A discarded input section is one whose output section is the absolute section. A section
    // that is absolute itself is excluded first, because its symbols do take part in the link.
    return s != nullptr && !zorv_is_abs_section(s) && s->output_section != nullptr &&
           zorv_is_abs_section(s->output_section);
  };
  if (!info->prohibit_multiple_definition_absolute &&
      (discarded(old_section) || discarded(section)))
    return;

  // Without a place for the new definition, the message points at the earlier one. Clearing
  // old_file then keeps the same place from being printed a second time as "first defined here".
  if (zfile == nullptr) {
    zfile = old_file;
    section = old_section;
    value = old_value;
    old_file = nullptr;
  }

  const char *name = entry->root.string;
  // Both messages have the same form; only "%X" makes the second one fail the link. The newline
  // follows separately, because the place of the first definition may still be appended.
  if (info->multiple_definition_is_warning)
    info_stderr("%P: %C: warning: multiple definition of `%pT'", zfile, section, value, name);
  else
    info_stderr("%X%P: %C: multiple definition of `%pT'", zfile, section, value, name);
  if (zfile != nullptr && old_file != nullptr)
    info_stderr("; %D: first defined here", old_file, old_section, old_value);
  info_stderr("\n");

  // Acts only while the setting is still 0, so the notice appears once however many symbols clash,
  // and a value chosen earlier is kept.
  if (info->disable_target_specific_optimizations == 0) {
    info_stderr("%P: disabling relaxation; it will not work with multiple definitions\n");
    info->disable_target_specific_optimizations = 2;
  }
}

// Compares the new symbol's type and size with what the entry holds and prints which of them wins.
// It changes nothing in the entry and never fails the link. Three cases are told apart: a
// definition over a common, a common over a definition, and two commons.
void multiple_common(zorv_link_info *, zorv_link_hash_entry *entry, zorv *zfile,
                     zorv_link_hash_type type, zorv_vma size) {
  if (!config.warn_common) return;

  const char *name = entry->root.string;
  const zorv_link_hash_type old_type = entry->type;
  // May stay null when the earlier symbol has no known file; every message below therefore has a
  // second form without that file.
  zorv *old_file = nullptr;
  zorv_vma old_size = 0;
  switch (old_type) {
  case zorv_link_hash_common:
    old_file = entry->u.c.p != nullptr && entry->u.c.p->section != nullptr
                   ? entry->u.c.p->section->owner
                   : nullptr;
    old_size = entry->u.c.size;
    break;
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
    old_file = entry->u.def.section != nullptr ? entry->u.def.section->owner : nullptr;
    break;
  default:
    break;
  }

  // Indirect symbols count as definitions here, although the switch above finds no file for them.
  auto is_definition = [](zorv_link_hash_type t) {
    return t == zorv_link_hash_defined || t == zorv_link_hash_defweak ||
           t == zorv_link_hash_indirect;
  };

  if (is_definition(type)) {
    // Two definitions of one name belong to multiple_definition, so a new definition can only meet
    // a common here.
    if (old_type != zorv_link_hash_common) qk_internal_error("qkmain", __LINE__);
    if (old_file != nullptr)
      info_stderr("%P: %pB: warning: definition of `%pT' overriding common from %pB\n", zfile, name,
                  old_file);
    else
      info_stderr("%P: %pB: warning: definition of `%pT' overriding common\n", zfile, name);
  } else if (is_definition(old_type)) {
    if (type != zorv_link_hash_common) qk_internal_error("qkmain", __LINE__);
    if (old_file != nullptr)
      info_stderr("%P: %pB: warning: common of `%pT' overridden by definition from %pB\n", zfile,
                  name, old_file);
    else
      info_stderr("%P: %pB: warning: common of `%pT' overridden by definition\n", zfile, name);
  } else {
    // Sizes may be compared only when both sides are common; for other types old_size is still 0
    // and says nothing.
    if (old_type != zorv_link_hash_common || type != zorv_link_hash_common)
      qk_internal_error("qkmain", __LINE__);
    // The larger size wins. With 8 bytes before and 4 now, the new common is overridden; with 4
    // before and 8 now, it overrides; with equal sizes the message just names both files.
    if (old_size > size) {
      if (old_file != nullptr)
        info_stderr("%P: %pB: warning: common of `%pT' overridden by larger common from %pB\n",
                    zfile, name, old_file);
      else
        info_stderr("%P: %pB: warning: common of `%pT' overridden by larger common\n", zfile, name);
    } else if (old_size < size) {
      if (old_file != nullptr)
        info_stderr("%P: %pB: warning: common of `%pT' overriding smaller common from %pB\n", zfile,
                    name, old_file);
      else
        info_stderr("%P: %pB: warning: common of `%pT' overriding smaller common\n", zfile, name);
    } else {
      if (old_file != nullptr)
        info_stderr("%P: %pB and %pB: warning: multiple common of `%pT'\n", zfile, old_file, name);
      else
        info_stderr("%P: %pB: warning: multiple common of `%pT'\n", zfile, name);
    }
  }
}

// ---------------------------------------------------------------------------
// Constructor sets

// A set symbol that nothing defines yet becomes a reference of the file
// that contributes to it.
void make_set_symbol_undefined(zorv_link_hash_entry *entry, zorv *zfile) {
  // Symbols already defined or referenced are left alone, so only the first contributing file
  // becomes the owner and later contributions do not replace it.
  if (entry->type != zorv_link_hash_new) return;
  entry->type = zorv_link_hash_undefined;
  entry->u.undef.owner = zfile;
}

// Records a contribution given as a place, section plus value. The element therefore gets a null
// name, unlike those of constructor_callback.
void add_to_set(zorv_link_info *, zorv_link_hash_entry *entry, zorv_reloc_code_real_type reloc,
                zorv *zfile, asection *section, zorv_vma value) {
  if (config.warn_constructors)
    info_stderr("%P: warning: global constructor %s used\n", entry->root.string);
  // The warning above does not depend on this switch: it is printed even when no sets are built.
  if (!config.build_constructors) return;
  ctor_add_set_entry(entry, reloc, nullptr, section, value);
  make_set_symbol_undefined(entry, zfile);
}

// Turns a constructor or destructor into an element of the matching list: it checks the relocation
// code, forms the list's symbol name, finds or creates that symbol, and records the element under
// the function's name.
void constructor_callback(zorv_link_info *info, bool constructor, const char *name, zorv *zfile,
                          asection *section, zorv_vma value) {
  if (config.warn_constructors) info_stderr("%P: warning: global constructor %s used\n", name);
  if (!config.build_constructors) return;

  // The table's words are relocated with ZORV_RELOC_CTOR: the output must
  // know it, or (in a final link) at least the contributing file's format.
  if (zorv_reloc_type_lookup(info->output_zorv, ZORV_RELOC_CTOR) == nullptr &&
      (zorv_link_relocatable(info) || zorv_reloc_type_lookup(zfile, ZORV_RELOC_CTOR) == nullptr))
    info_stderr("%F%P: ZORV backend error: ZORV_RELOC_CTOR unsupported\n");

  // Room for an optional leading character, 13 letters and the terminating null, 15 bytes in all.
  // The destructor list's name has the same length and fits as well.
  char set_name[1 + sizeof "__CTOR_LIST__"];
  char *p = set_name;
  // Targets that prefix C symbols need the same prefix here. With '_' the name becomes
  // "___CTOR_LIST__"; without it the list would get a symbol that the program's own references do
  // not match.
  if (zfile->target->symbol_leading_char != '\0') *p++ = zfile->target->symbol_leading_char;
  strcpy(p, constructor ? "__CTOR_LIST__" : "__DTOR_LIST__");

  // The symbol is created when no file has mentioned it yet, so null means a failure and not a
  // missing name. The lines below rely on "%F" ending the run.
  zorv_link_hash_entry *entry = zorv_link_hash_lookup(info->hash, set_name, true, true, true);
  if (entry == nullptr) info_stderr("%F%P: zorv_link_hash_lookup failed: %E\n");
  make_set_symbol_undefined(entry, zfile);
  ctor_add_set_entry(entry, ZORV_RELOC_CTOR, name, section, value);
}

// ---------------------------------------------------------------------------
// Warnings

struct warning_search {
  const char *symbol;
  const char *warning;
  // Shared by the section walk and the file loop: once set, the remaining sections and files are
  // passed over, so the warning is printed at one place only.
  bool found;
};

// Looks in one section for a relocation against the symbol and reports the
// warning at its place.
void warning_find_reloc(zorv *zfile, asection *section, void *data) {
  auto *search = static_cast<warning_search *>(data);
  // The section walk goes on after a hit; this turns the remaining visits into no-ops.
  if (search->found) return;

  // The bound is the size in bytes of the pointer array to allocate, not a number of relocations.
  // A negative value is a failure, zero means there is nothing to read.
  long bound = zorv_get_reloc_upper_bound(zfile, section);
  if (bound < 0) info_stderr("%F%P: %pB: could not read relocs: %E\n", zfile);
  if (bound == 0) return;

  auto *relocs = static_cast<arelent **>(checked_malloc(size_t(bound)));
  // Needs zfile->outsymbols to be filled in already; search_file_for_warning reads the symbols
  // before it starts the walk.
  long count = zorv_canonicalize_reloc(zfile, section, relocs, zfile->outsymbols);
  if (count < 0) {
    free(relocs);
    info_stderr("%F%P: %pB: could not read relocs: %E\n", zfile);
  }
  for (long i = 0; i < count; ++i) {
    const arelent *reloc = relocs[i];
    // Relocations without a symbol cannot match and must not be dereferenced.
    if (reloc->sym_ptr_ptr == nullptr || *reloc->sym_ptr_ptr == nullptr) continue;
    const char *name = (*reloc->sym_ptr_ptr)->name;
    if (name != nullptr && strcmp(name, search->symbol) == 0) {
      info_stderr("%P: %H: %s%s\n", zfile, section, zorv_vma(reloc->address),
                  "warning: ", search->warning);
      search->found = true;
      break;
    }
  }
  free(relocs);
}

// Reading the symbols has to come first, since warning_find_reloc resolves relocations through the
// file's symbol table.
void search_file_for_warning(zorv *zfile, warning_search *search) {
  if (!zorv_generic_link_read_symbols(zfile))
    info_stderr("%F%P: %pB: could not read symbols: %E\n", zfile);
  zorv_map_over_sections(zfile, warning_find_reloc, search);
}

// Prints a warning at the most exact place available. A given section is used directly; without a
// file only the text is printed, and without a symbol only the file is named. With a file and a
// symbol, the relocations are searched for a reference to point at.
void warning_callback(zorv_link_info *info, const char *warning, const char *symbol, zorv *zfile,
                      asection *section, zorv_vma address) {
  // Mixing gp values is only a problem for some ABIs; said only on request.
  if (!config.warn_multiple_gp && strcmp(warning, "using multiple gp values") == 0) return;

  if (section != nullptr) {
    info_stderr("%P: %C: %s%s\n", zfile, section, address, "warning: ", warning);
    return;
  }
  if (zfile == nullptr) {
    info_stderr("%P: %s%s\n", "warning: ", warning);
    return;
  }
  if (symbol == nullptr) {
    info_stderr("%P: %pB: %s%s\n", zfile, "warning: ", warning);
    return;
  }

  // Point at a place that refers to the symbol, first in the file itself.
  warning_search search{symbol, warning, false};
  search_file_for_warning(zfile, &search);
  // Goes through the other inputs in link order and stops at the first hit; zfile is skipped
  // because it was searched already.
  for (zorv *input = info->input_zorvs; input != nullptr && !search.found; input = input->link.next)
    if (input != zfile) search_file_for_warning(input, &search);
  // No relocation mentions the symbol, so the file that gave the warning is the best place left.
  if (!search.found) info_stderr("%P: %pB: %s%s\n", zfile, "warning: ", warning);
}

// ---------------------------------------------------------------------------
// Undefined symbols

void remember_ignored_name(zorv_link_info *info, const char *name) {
  // The table is made on first use. One that already exists is used as it is and stays the
  // property of its maker.
  if (info->ignore_hash == nullptr) {
    if (!zorv_hash_table_init_with_size(&state.ignore_table, zorv_hash_newfunc,
                                        sizeof(zorv_hash_entry), 61))
      info_stderr("%F%P: zorv_hash_table_init failed: %E\n");
    // Set only after the initialisation succeeded, because link_callbacks_reset_state frees the
    // table on the strength of this flag.
    state.ignore_table_made = true;
    info->ignore_hash = &state.ignore_table;
  }
  // This lookup inserts the name, so null means that the insertion failed.
  if (zorv_hash_lookup(info->ignore_hash, name, true, true) == nullptr)
    info_stderr("%F%P: zorv_hash_lookup failed: %E\n");
}

// Runs the user's error-handling script with its arguments as a vector:
// the symbol name never passes through a shell.
void run_error_handling_script(const char *kind, const char *name) {
  const char *script = command_line.error_handling_script;
  if (command_line.verbose)
    info_stderr("%P: About to run error handling script '%s' with arguments: '%s' '%s'\n", script,
                kind, name);
  // For an undefined "foo" the vector is the script, "undefined-symbol", "foo" and the closing
  // null. The casts are needed only because the vector's type is not const.
  char *argv[] = {const_cast<char *>(script), const_cast<char *>(kind), const_cast<char *>(name),
                  nullptr};
  int status = 0;
  int error = 0;
  // Only a failure to run the program is reported; the exit status is collected but has no
  // influence on the link.
  const char *failure = pex_run_program(PEX_SEARCH_PATH, script, argv, program_name, nullptr,
                                        nullptr, &status, &error);
  // A nonzero error is a system error number and gives the more exact reason; otherwise the text
  // returned by the call is printed.
  if (failure != nullptr) {
    info_stderr("%P: Failed to run error handling script '%s', reason: ", script);
    info_stderr("%s\n", static_cast<const char *>(error != 0 ? strerror(error) : failure));
  }
}

// Counts reports of the same name in a row and shortens long runs. Seven reports of "foo" get the
// counts 0 to 6: the first five are printed in full, the sixth says that more follow, and the
// seventh prints nothing. Another name in between starts the count again, so "foo", "bar", "foo"
// are all printed in full.
void undefined_symbol(zorv_link_info *info, const char *name, zorv *zfile, asection *section,
                      zorv_vma address, bool is_error) {
  if (info->ignore_hash != nullptr &&
      zorv_hash_lookup(info->ignore_hash, name, false, false) != nullptr)
    return;
  // The first report of a name is still printed. Later ones return at the test above, before they
  // are counted or reach the script.
  if (config.warn_once) remember_ignored_name(info, name);

  if (state.last_undefined_name == nullptr || strcmp(name, state.last_undefined_name) != 0) {
    state.undefined_count = 0;
    free(state.last_undefined_name);
    // A copy is kept because the caller's string need not outlive this call, while the comparison
    // happens in the next one.
    state.last_undefined_name = checked_strdup(name);
  } else {
    ++state.undefined_count;
  }
  const int count = state.undefined_count;

  // Counts start at 0, so the script runs for the counts 0 to 4.
  if (command_line.error_handling_script != nullptr && count < max_script_runs)
    run_error_handling_script("undefined-symbol", name);

  // With a section the exact place is printed; the branch below does the same counting but can
  // name only the file.
  if (section != nullptr) {
    if (count < max_errors_in_a_row) {
      if (is_error)
        info_stderr("%X%P: %H: undefined reference to `%pT'\n", zfile, section, address, name);
      else
        info_stderr("%P: %H: warning: undefined reference to `%pT'\n", zfile, section, address,
                    name);
    } else if (count == max_errors_in_a_row) {
      if (is_error)
        info_stderr("%X%P: %D: more undefined references to `%pT' follow\n", zfile, section,
                    address, name);
      else
        info_stderr("%P: %D: warning: more undefined references to `%pT' follow\n", zfile, section,
                    address, name);
    } else if (is_error) {
      // Prints no text but still marks the link as failed.
      info_stderr("%X");
    }
  } else {
    if (count < max_errors_in_a_row) {
      if (is_error)
        info_stderr("%X%P: %pB: undefined reference to `%pT'\n", zfile, name);
      else
        info_stderr("%P: %pB: warning: undefined reference to `%pT'\n", zfile, name);
    } else if (count == max_errors_in_a_row) {
      if (is_error)
        info_stderr("%X%P: %pB: more undefined references to `%pT' follow\n", zfile, name);
      else
        info_stderr("%P: %pB: warning: more undefined references to `%pT' follow\n", zfile, name);
    } else if (is_error) {
      info_stderr("%X");
    }
  }
}

// ---------------------------------------------------------------------------
// Relocation problems

void reloc_overflow(zorv_link_info *info, zorv_link_hash_entry *entry, const char *name,
                    const char *reloc_name, zorv_vma addend, zorv *zfile, asection *section,
                    zorv_vma address) {
  // The limit has three states: zero or more is the number of reports left, -1 means silent, and
  // anything lower means no limit, since it passes both tests and never changes. Starting from 10,
  // ten overflows are printed, the eleventh prints the "omitted" line, and later ones return here.
  // The link has been marked as failed by then.
  if (overflow_report_limit == -1) return;

  // Comes before the limit is tested, so the "omitted" line also starts with a place.
  info_stderr("%X%H:", zfile, section, address);

  // Reaching 0 prints the "omitted" line once and drops to -1, which
  // silences the rest.
  if (overflow_report_limit >= 0 && overflow_report_limit-- == 0) {
    info_stderr(" additional relocation overflows omitted from the output\n");
    return;
  }

  if (entry != nullptr) {
    // Indirect and warning entries only stand for another symbol; the real one at the end of the
    // chain decides the wording.
    while (entry->type == zorv_link_hash_indirect || entry->type == zorv_link_hash_warning)
      entry = entry->u.i.link;
    switch (entry->type) {
    case zorv_link_hash_defined:
    case zorv_link_hash_defweak: {
      asection *where = entry->u.def.section;
      // The absolute section belongs to no input file, so the output file is named instead of a
      // null owner.
      zorv *owner = zorv_is_abs_section(where) ? info->output_zorv : where->owner;
      info_stderr(" relocation truncated to fit: %s against symbol `%pT' defined in %pA section "
                  "in %pB",
                  reloc_name, entry->root.string, where, owner);
      break;
    }
    case zorv_link_hash_undefined:
    case zorv_link_hash_undefweak:
      info_stderr(" relocation truncated to fit: %s against undefined symbol `%pT'", reloc_name,
                  entry->root.string);
      break;
    default:
      qk_internal_abort(QK_SOURCE_MODULE, __LINE__,
                        "void reloc_overflow(struct zorv_link_info *, struct "
                        "zorv_link_hash_entry *, const char *, const char *, zorv_vma, zorv *, "
                        "asection *, zorv_vma)");
    }
  } else {
    // Without a hash entry nothing is known of a definition, so only the name given by the caller
    // is printed.
    info_stderr(" relocation truncated to fit: %s against `%pT'", reloc_name, name);
  }
  // Completes the expression, as in "symbol+10"; a zero addend is left out.
  if (addend != 0) info_stderr("+%v", addend);
  info_stderr("\n");
}

// Fails the link at each call and has no limit on repeats, unlike reloc_overflow.
void reloc_dangerous(zorv_link_info *, const char *message, zorv *zfile, asection *section,
                     zorv_vma address) {
  info_stderr("%X%H: dangerous relocation: %s\n", zfile, section, address, message);
}

void unattached_reloc(zorv_link_info *, const char *name, zorv *zfile, asection *section,
                      zorv_vma address) {
  info_stderr("%X%H: reloc refers to symbol `%pT' which is not being output\n", zfile, section,
              address, name);
}

// ---------------------------------------------------------------------------
// Notices (-y, --cref, NOCROSSREFS)

bool notice(zorv_link_info *info, zorv_link_hash_entry *entry, zorv_link_hash_entry *, zorv *zfile,
            asection *section, zorv_vma value, flagword flags) {
  // Both the cross-reference table and the NOCROSSREFS checks need every reference recorded, so
  // either one turns the recording on.
  const bool crossrefs = command_line.cref || nocrossref_list != nullptr;
  // A call without an entry concerns no symbol: its flags are an event of as-needed loading, which
  // matters only to the cross-reference records. True lets the link go on.
  if (entry == nullptr) return crossrefs ? handle_asneeded_cref(zfile, int(flags)) : true;

  const char *name = entry->root.string;
  if (info->notice_hash != nullptr &&
      zorv_hash_lookup(info->notice_hash, name, false, false) != nullptr) {
    // A symbol seen in the undefined section is being referenced; any other section means that
    // this file defines it.
    if (zorv_is_und_section(section))
      info_stdout("%P: %pB: reference to %s\n", zfile, name);
    else
      info_stdout("%P: %pB: definition of %s\n", zfile, name);
  }
  if (crossrefs) add_cref(name, zfile, section, value);
  return true;
}

// ---------------------------------------------------------------------------
// Segments

bool override_segment_assignment(zorv_link_info *, zorv *, asection *current, asection *previous,
                                 bool new_segment) {
  // A segment break already decided is kept: this function can add breaks but never removes one.
  if (new_segment) return true;
  if (current == nullptr || previous == nullptr) return false;

  // Code never shares a segment with anything else under -z separate-code.
  if (config.separate_code_flag && ((current->flags ^ previous->flags) & SEC_CODE) != 0)
    return true;

  // Sections placed in different memory regions need segments of their own,
  // however close their addresses are.
  lang_output_section_statement_type *cur =
      lang_output_section_statement_lookup(current->name, lang_constraint_none, 0);
  lang_output_section_statement_type *prev =
      lang_output_section_statement_lookup(previous->name, lang_constraint_none, 0);
  // A section without an output statement has no region to compare, so the earlier decision
  // stands.
  if (cur == nullptr || prev == nullptr) return false;
  // Regions are compared by identity, so two sections without a region count as being in the same
  // one.
  return cur->region != prev->region;
}

} // namespace

// ---------------------------------------------------------------------------
// Constructor sets

constructor_set *constructor_sets;

// Finds the set of this symbol, or makes it, and appends one element. The first contribution fixes
// the relocation code; later ones must match it and the object format of the first element. A
// refused element leaves the set unchanged but fails the link.
void ctor_add_set_entry(zorv_link_hash_entry *entry, zorv_reloc_code_real_type reloc,
                        const char *name, asection *section, zorv_vma value) {
  // Sets are matched by the address of the hash entry, not by name, so callers must pass the same
  // entry for the same table.
  constructor_set *set = constructor_sets;
  while (set != nullptr && set->set_symbol != entry)
    set = set->next;

  if (set == nullptr) {
    set = static_cast<constructor_set *>(checked_calloc(1, sizeof *set));
    set->set_symbol = entry;
    set->reloc = reloc;
    // The tail of an empty set points at the head pointer, so the first append needs no special
    // case.
    set->tail = &set->elements;
    set->next = constructor_sets;
    constructor_sets = set;
  } else if (set->reloc != reloc) {
    info_stderr("%X%P: different relocs used in set %s\n", entry->root.string);
    return;
  } else if (set->elements != nullptr && section != nullptr && section->owner != nullptr &&
             set->elements->section != nullptr && set->elements->section->owner != nullptr &&
             strcmp(section->owner->target->name, set->elements->section->owner->target->name) !=
                 0) {
    // One table cannot hold words of two object formats.
    info_stderr("%X%P: different object file formats composing set %s\n", entry->root.string);
    return;
  }

  auto *element =
      static_cast<constructor_set_element *>(checked_calloc(1, sizeof(constructor_set_element)));
  // Only the pointer is stored, so the name must live as long as the set.
  element->name = name;
  element->section = section;
  element->value = value;
  *set->tail = element;
  // Elements keep the order in which they were added. The zeroed allocation has already made next
  // null, which ends the list.
  set->tail = &element->next;
  ++set->count;
}

// Clears only what the callbacks remember about reports; constructor_sets keeps its contents.
void link_callbacks_reset_state() {
  free(state.last_undefined_name);
  state.last_undefined_name = nullptr;
  state.undefined_count = 0;
  state.archive_heading_printed = false;
  if (state.ignore_table_made) {
    // The link must let go of the table before it is freed, or the next undefined symbol would be
    // looked up in freed memory. A table from elsewhere is neither detached nor freed.
    if (link_info.ignore_hash == &state.ignore_table) link_info.ignore_hash = nullptr;
    zorv_hash_table_free(&state.ignore_table);
    state.ignore_table_made = false;
  }
}

// The initialisers are named and must stay in the order in which the structure declares its
// fields. Each message channel has two slots, one for a variable argument list and one for a
// va_list.
const zorv_link_callbacks link_callbacks = {
    .add_archive_element = add_archive_element,
    .multiple_definition = multiple_definition,
    .multiple_common = multiple_common,
    .add_to_set = add_to_set,
    .constructor_callback = constructor_callback,
    .warning_callback = warning_callback,
    .undefined_symbol = undefined_symbol,
    .reloc_overflow = reloc_overflow,
    .reloc_dangerous = reloc_dangerous,
    .unattached_reloc = unattached_reloc,
    .notice = notice,
    .error_printf = info_stderr_printf,
    .info_printf = info_stdout_printf,
    .map_printf = info_map_printf,
    .override_segment_assignment = override_segment_assignment,
    .examine_strtab = lang_ctf_acquire_strings,
    .ctf_new_symbol = nullptr,
    .ctf_new_dynsym = lang_ctf_new_dynsym,
    .emit_ctf = lang_write_ctf_late,
    .error_vprintf = info_stderr_vprintf,
    .info_vprintf = info_stdout_vprintf,
    .map_vprintf = info_map_vprintf,
};
