// Object-only sections: remembering the plain code of a relocatable link
// that mixes it with intermediate code, linking it in a second pass and
// storing the result as the output's ".gnu_object_only" section.
//
// The first list holds plain objects and the extracted object-only parts in
// order of arrival; the second holds archive members, the members of one
// archive together, because the second pass reads each archive once and
// takes only the listed members from it. The rewrite of the output copies
// every section, symbol and relocation of the closed output into a new file
// beside it and adds the new section, then renames it over the output.
#include "linker/qkobjonly.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkcommon.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkinput.h"
#include "linker/qklang.h"
#include "linker/qkmapping.h"
#include "linker/qkmisc.h"
#include "linker/qkorphan.h"
#include "linker/qkoutput.h"
#include "linker/qksize.h"
#include "linker/qkwrite.h"
#include "objfile/core/format.h"
#include "objfile/core/linker.h"
#include "objfile/core/opncls.h"
#include "objfile/core/reloc.h"
#include "objfile/core/section.h"
#include "objfile/core/syms.h"
#include "objfile/core/targets.h"
#include "objfile/elf/elf.h"
#include "utility/checked_alloc.h"
#include "utility/tempfile.h"

namespace {

// Singly linked list with a tail pointer, so appending takes constant time. While the list is
// empty, `tail` points at the list's own `head`; after that it points at the last entry's `next`.
// Because of that inner pointer, an entry_list must not be copied or moved.
struct entry_list {
  cmdline_list_entry *head;
  cmdline_list_entry **tail = &head;
};

entry_list file_list;    // names and non-member objects, in order of arrival
entry_list archive_list; // archive members, one run per archive
// These entries own their name strings. A kind 0 entry in `file_list` points at the same string,
// so this list has to outlive that use.
entry_list temp_files;   // kind 0 entries, removed at exit

constexpr char object_only_name[] = ".gnu_object_only";

// Kind 0 stores `data` as a file name, any other kind as an open zorv; only the pointer is kept.
// The zeroed allocation leaves `next` null, which `append` relies on to terminate the list.
cmdline_list_entry *new_entry(int kind, const void *data) {
  auto *entry = static_cast<cmdline_list_entry *>(checked_calloc(1, sizeof(cmdline_list_entry)));
  entry->kind = kind;
  if (kind == 0)
    entry->data.name = static_cast<const char *>(data);
  else
    entry->data.zfile = static_cast<zorv *>(const_cast<void *>(data));
  return entry;
}

// Requires `entry->next` to be null already, since the entry becomes the new end of the list.
void append(entry_list *list, cmdline_list_entry *entry) {
  *list->tail = entry;
  list->tail = &entry->next;
}

// `owns_names`: the entries' names are freed too (the temporary-file list
// owns the names the first list shares).
void clear(entry_list *list, bool owns_names) {
  while (cmdline_list_entry *e = list->head) {
    // The head moves on before the entry is freed, because `next` lives inside the entry.
    list->head = e->next;
    if (owns_names && e->kind == 0) free(const_cast<char *>(e->data.name));
    free(e);
  }
  // Without this reset the tail would still point into a freed entry, and the next append would
  // write there.
  list->tail = &list->head;
}

// Tells which of the two lists an entry belongs on. The kind is tested first because only a
// non-zero kind carries a zorv to look into.
bool is_member_entry(const cmdline_list_entry *e) {
  return e->kind == 1 && e->data.zfile->my_archive != nullptr;
}

// Both arguments must be archive members, since `my_archive` is followed without a null test.
// Comparing names rather than pointers lets a member match even when its archive has been opened a
// second time under another zorv.
bool same_archive(const zorv *a, const zorv *b) {
  return strcmp(a->my_archive->filename, b->my_archive->filename) == 0;
}

// A member's place in its archive: the offset of its header there.
ufile_ptr member_position(const zorv *member) {
  return member->proxy_origin;
}

// Keeps the members of one archive together and in increasing position,
// the order in which the second pass meets them in the archive.
void insert_member(cmdline_list_entry *entry) {
  zorv *member = entry->data.zfile;
  cmdline_list_entry **link = &archive_list.head;
  // Finds the start of this archive's run, or the end of the list. `link` is the address of the
  // pointer to rewrite, so inserting at the head needs no special case.
  while (*link != nullptr && !same_archive((*link)->data.zfile, member))
    link = &(*link)->next;
  if (*link == nullptr) {
    append(&archive_list, entry);
    return;
  }
  // Steps past members at the same or a lower position. With members at 100 and 300 listed, one at
  // 200 stops at the 300 entry and goes in before it; one at 400 leaves the run and lands just
  // after 300, ahead of the next archive.
  while (*link != nullptr && same_archive((*link)->data.zfile, member) &&
         member_position((*link)->data.zfile) <= member_position(member))
    link = &(*link)->next;
  entry->next = *link;
  *link = entry;
  // An insertion at the very end bypasses `append`, so the tail must be moved by hand, or the next
  // append would overwrite the link to this entry.
  if (entry->next == nullptr) archive_list.tail = &entry->next;
}

// With a plugin active, a mixed file's plain code joins this link at once.
void load_object_only_section(const char *name) {
  static constexpr char self[] = "void cmdline_load_object_only_section(const char *)";
  lang_input_statement_type *entry =
      lang_add_input_file(name, lang_input_file_is_file_enum, nullptr);
  // A null statement, or below a file that does not open as an object, is an internal error rather
  // than a user error: the file was just extracted by the linker itself.
  if (entry == nullptr) qk_internal_abort(QK_SOURCE_MODULE, __LINE__, self);
  qkfile_open_file(entry);
  if (trace_files != 0 || command_line.verbose) info_stdout("%pI\n", entry);
  if (entry->the_zorv == nullptr || !zorv_check_format(entry->the_zorv, zorv_object))
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__, self);
  lang_add_loaded_file(entry);
  if (!zorv_link_add_symbols(entry->the_zorv, &link_info))
    info_stderr("%F%P: %pB: error adding symbols: %E\n", entry->the_zorv);
  // The symbols were entered just above, outside the normal opening of inputs, so the statement is
  // marked as loaded here.
  entry->flags.loaded = true;
}

// ---------------------------------------------------------------------------
// The second link

void add_input_statements() {
  // Plain files come first, in arrival order. An archive member on this list would mean the split
  // made by `cmdline_object_only_list_append` was broken, hence the abort.
  for (cmdline_list_entry *e = file_list.head; e != nullptr; e = e->next) {
    const char *name;
    if (e->kind == 0) {
      name = e->data.name;
    } else {
      if (e->data.zfile->my_archive != nullptr)
        qk_internal_abort(QK_SOURCE_MODULE, __LINE__,
                          "void cmdline_get_object_only_input_files(void)");
      name = e->data.zfile->filename;
    }
    lang_add_input_file(name, lang_input_file_is_file_enum, nullptr);
  }
  const zorv *run = nullptr;
  for (cmdline_list_entry *e = archive_list.head; e != nullptr; e = e->next) {
    zorv *member = e->data.zfile;
    // Each archive is added once however many of its members are listed. This works only because
    // `insert_member` keeps a run together: entries a.a, a.a, b.a add a.a and b.a, while a.a, b.a,
    // a.a would add a.a twice.
    if (run != nullptr && same_archive(run, member)) continue;
    run = member;
    lang_add_input_file(member->my_archive->filename, lang_input_file_is_file_enum, nullptr);
  }
}

// Links the listed inputs into a new temporary relocatable object, whose
// name it returns; output_filename is left naming it.
char *link_object_only_output() {
  char *temp_name = temp_file_create(".obj-only.o");
  output_filename = temp_name;
  // Empties the input chain of the first link. Head and tail must be reset together, or new inputs
  // would be hooked onto the old chain and never be reached from the head.
  link_info.input_zorvs = nullptr;
  link_info.input_zorvs_tail = &link_info.input_zorvs;

  lang_init(true);
  qkexp_init(true);
  lang_add_output_statement();
  // The first output is closed; this pass opens its own.
  output_file_opened = false;
  lang_for_each_statement(open_output);
  qkemul_create_output_section_statements();
  // The table lives only while inputs are opened; it is freed again right after
  // `qkemul_after_open`.
  if (!zorv_already_linked_table_init()) info_stderr("%P%F: Failed to create hash table\n");

  // Archive members must be offered even when no undefined symbol asks for them, since the first
  // link has already decided which ones are wanted. The archive list then narrows the choice.
  input_flags.whole_archive = true;
  // Makes `cmdline_check_object_only_section` return at once, so inputs of this pass are not
  // recorded or extracted again. It has to be set before any input is opened.
  config.object_only_pass = true;
  add_input_statements();

  ++statement_iteration;
  open_input_files(root_statement_list.head, nullptr, open_input_normal);
  qkemul_after_open();
  zorv_already_linked_table_free();
  lang_check();
  lang_common();
  lang_match_wildcards();
  update_wild_statements(root_statement_list.head);
  ++statement_iteration;
  map_input_to_output_sections(root_statement_list.head, nullptr, nullptr);
  lang_place_orphans();
  qkemul_before_allocation();
  lang_size_sections(nullptr, link_info.disable_target_specific_optimizations > 1);
  qkemul_after_allocation();
  qkemul_finish();
  if (command_line.check_section_addresses != 0) lang_check_section_addresses();
  lang_end();
  write_output_file();
  qkexp_finish(true);
  lang_finish();

  zorv *output = link_info.output_zorv;
  // The link state lets go of the output before it is closed, so nothing can reach the closed zorv
  // through `link_info`.
  link_info.output_zorv = nullptr;
  if (output != nullptr && !zorv_close(output))
    info_stderr("%P%F:%s: final close failed on object-only output: %E\n", temp_name);
  // The commit comes after the close. The caller reads the file by this name, so the finished
  // contents must be in place under it when this function returns.
  if (output != nullptr && !output_commit(temp_name))
    info_stderr("%P%F:%s: cannot rename the object-only output: %s\n", temp_name,
                strerror(errno));
  return temp_name;
}

// The whole of a file; fatal on any failure, with the system error first.
std::vector<zorv_byte> read_whole_file(const char *name) {
  int fd = open(name, O_RDONLY);
  if (fd < 0) {
    zorv_set_error(zorv_error_system_call);
    info_stderr("%P%F:%s: cannot open object-only output: %E\n", name);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) {
    zorv_set_error(zorv_error_system_call);
    info_stderr("%P%F:%s: cannot stat object-only output: %E\n", name);
  }
  // The size is taken once from fstat, and exactly that many bytes are expected. An empty file
  // gives an empty vector and skips the loop.
  std::vector<zorv_byte> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    // A read interrupted by a signal before it delivered anything is simply retried. A short read
    // is no error either: the loop goes on from `done`.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size fstat reported, and is treated as a failure like a
    // negative result.
    if (n <= 0) {
      zorv_set_error(zorv_error_system_call);
      info_stderr("%P%F:%s: read failed on object-only output: %E\n", name);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return bytes;
}

// ---------------------------------------------------------------------------
// Rewriting the output with the new section

struct copy_state {
  // The new file being written; null before it is opened and again once the final close takes it
  // over, which is how the cleanup knows whether there is anything to discard.
  zorv *ofile;
  // The full symbol table of the old output, not the filtered one handed to the new file. Group
  // signatures and relocations are resolved against it.
  asymbol **symbols;
  // The section walk is driven by callbacks with no return value, so a failure is recorded here
  // and later calls return without doing anything.
  bool error;
  std::string new_name;                // removed when the copy fails
  std::vector<arelent **> reloc_lists; // held until the new file is closed
};

// First of two walks over the old output: it creates every section with its size, addresses and
// private data, but writes no contents. Leaving out the existing object-only section is what lets
// a fresh one take its place.
void setup_section(zorv *ifile, asection *isec, void *data) {
  auto *state = static_cast<copy_state *>(data);
  if (isec == ifile->object_only_section || state->error) return;

  asection *osec = zorv_make_section_anyway_with_flags(state->ofile, isec->name, isec->flags);
  if (osec == nullptr) {
    state->error = true;
    zorv_close_all_done(state->ofile);
    unlink(state->new_name.c_str());
    info_stderr("%P%F: setup_section: %s: %s\n", "failed to create output section", isec->name);
  }
  zorv_set_section_size(osec, zorv_section_size(isec));
  osec->vma = isec->vma;
  osec->lma = isec->lma;
  osec->alignment_power = isec->alignment_power;
  osec->entsize = isec->entsize;
  // `copy_section` finds its target through this link. Each input section has an output section to
  // itself, so the offset is zero and offsets within the section stay valid.
  isec->output_section = osec;
  isec->output_offset = 0;

  if ((isec->flags & SEC_GROUP) != 0) {
    // The group's signature symbol must survive into the new symbol table.
    if (asymbol *signature = zorv_group_signature_symbol(isec, state->symbols)) {
      signature->flags |= SYM_KEEP;
      if (ifile->target->flavour == zorv_target_elf_flavour && osec->format_data != nullptr)
        elf_section_data_of(osec)->group_name.id = signature;
    }
  }

  if (!ifile->target->copy_private_section_data(ifile, isec, state->ofile, osec, nullptr)) {
    state->error = true;
    zorv_close_all_done(state->ofile);
    unlink(state->new_name.c_str());
    info_stderr("%P%F: setup_section: %s: %s\n", "failed to copy private data", isec->name);
  }
}

// Never returns, so callers need no recovery path after it. The message text is computed as an
// argument, before the close and unlink here can change the library's error state.
[[noreturn]] void copy_failed(copy_state *state, const char *text, const char *section) {
  state->error = true;
  zorv_close_all_done(state->ofile);
  unlink(state->new_name.c_str());
  info_stderr("%P%F: copy_section: %s: %s\n", text, section);
  program_exit(1);
}

// Second walk: relocations first, then contents, into the section made by `setup_section`. Groups
// and empty sections are left as that walk made them, with nothing written here.
void copy_section(zorv *ifile, asection *isec, void *data) {
  auto *state = static_cast<copy_state *>(data);
  if (isec == ifile->object_only_section || state->error) return;
  if ((isec->flags & SEC_GROUP) != 0 || zorv_section_size(isec) == 0) return;
  asection *osec = isec->output_section;
  if (osec == nullptr) return;

  // This is a size in bytes for the pointer array, not a count of relocations; the count comes
  // from `zorv_canonicalize_reloc`.
  long reloc_size = zorv_get_reloc_upper_bound(ifile, isec);
  if (reloc_size < 0) {
    // An invalid operation means the format keeps no relocations here.
    if (zorv_get_error() != zorv_error_invalid_operation)
      copy_failed(state, zorv_error_message(zorv_get_error()), isec->name);
    reloc_size = 0;
  }
  if (reloc_size == 0) {
    state->ofile->target->set_reloc(state->ofile, osec, nullptr, 0);
  } else {
    auto **relocs = static_cast<arelent **>(checked_malloc(static_cast<size_t>(reloc_size)));
    // The list is handed to the state because the new file goes on using it after this function
    // returns; it is freed only after the close.
    state->reloc_lists.push_back(relocs);
    long count = zorv_canonicalize_reloc(ifile, isec, relocs, state->symbols);
    if (count < 0) copy_failed(state, "relocation count is negative", isec->name);
    state->ofile->target->set_reloc(state->ofile, osec, count == 0 ? nullptr : relocs,
                                    static_cast<unsigned int>(count));
  }

  // Sections without contents in the file, such as .bss, have a size but no bytes to copy.
  if ((isec->flags & SEC_HAS_CONTENTS) != 0) {
    zorv_byte *contents = nullptr;
    bool ok = zorv_malloc_and_get_section(ifile, isec, &contents) &&
              zorv_set_section_contents(state->ofile, osec, contents, 0, zorv_section_size(isec));
    free(contents);
    if (!ok) copy_failed(state, zorv_error_message(zorv_get_error()), isec->name);
  }
}

// The name for the new file: beside the output, so that the rename stays
// on one file system.
std::string new_file_template(const char *output) {
  // For "out/a.o" the result is "out/qkXXXXXX", for "a.o" it is "qkXXXXXX", and for "/a.o" the
  // directory part is empty and gives "/qkXXXXXX". The six trailing X characters are what mkstemp
  // requires.
  const char *slash = strrchr(output, '/');
  if (slash == nullptr) return "qkXXXXXX";
  return std::string(output, static_cast<size_t>(slash - output)) + "/qkXXXXXX";
}

// Builds the complete replacement in a temporary file and renames it over `output_filename` as the
// last step, so a failure before that leaves the old output in place. `output_filename` must name
// the real output again when this is called.
void add_object_only_section(const std::vector<zorv_byte> &bytes) {
  const char *step = nullptr; // the failing step's text, or null for the library's
  copy_state state{};
  zorv *ifile = zorv_openr(output_filename, output_target_name);
  std::vector<asymbol *> kept;
  asymbol **symbols = nullptr;

  // Common exit for failures up to the final close. The library's message is fetched before the
  // zorvs are closed, since closing could replace the error being reported.
  auto fail = [&]() {
    free(symbols);
    for (arelent **r : state.reloc_lists)
      free(r);
    const char *text = step != nullptr ? step : zorv_error_message(zorv_get_error());
    if (state.ofile != nullptr) {
      zorv_close_all_done(state.ofile);
      unlink(state.new_name.c_str());
    }
    if (ifile != nullptr) zorv_close(ifile);
    info_stderr("%P%F: failed to add object-only section: %s\n", text);
  };

  if (ifile == nullptr || !zorv_check_format(ifile, zorv_object)) return fail();

  std::string name = new_file_template(output_filename);
  // mkstemp fills in the X characters in place, so `name` holds the real file name from here on.
  int fd = mkstemp(name.data());
  if (fd < 0) {
    zorv_set_error(zorv_error_system_call);
    return fail();
  }
  state.new_name = name;
  state.ofile = zorv_fopen(name.c_str(), ifile->target->name, "w", fd);
  if (state.ofile == nullptr) {
    // `fail` unlinks only when `state.ofile` is set, so the file mkstemp created has to be removed
    // here.
    unlink(name.c_str());
    return fail();
  }
  zorv *ofile = state.ofile;
  // Flags that the target does not support for objects are masked out before they are set on the
  // new file.
  if (!zorv_set_format(ofile, zorv_object) ||
      !zorv_set_start_address(ofile, ifile->start_address) ||
      !zorv_set_file_flags(ofile, zorv_get_file_flags(ifile) & ofile->target->object_flags) ||
      !ofile->target->set_arch_mach(ofile, zorv_get_arch(ifile), zorv_get_mach(ifile)))
    return fail();

  long storage = ifile->target->symtab_upper_bound(ifile);
  if (storage < 0) return fail();
  // One extra slot keeps the allocation non-empty when the file has no symbol table. In that case
  // `storage` is 0 and the symbol count stays 0.
  symbols =
      static_cast<asymbol **>(checked_malloc(static_cast<size_t>(storage) + sizeof(asymbol *)));
  long symcount = storage > 0 ? ifile->target->canonicalize_symtab(ifile, symbols) : 0;
  if (symcount < 0) return fail();
  state.symbols = symbols;

  // The symbols must be read before this walk, because `setup_section` looks up group signatures
  // in them.
  zorv_map_over_sections(ifile, setup_section, &state);
  if (state.error) {
    step = "error setting up sections";
    return fail();
  }
  if (!ifile->target->copy_private_header_data(ifile, ofile)) {
    step = "error copying private header data";
    return fail();
  }
  asection *section = zorv_make_section_with_flags(
      ofile, object_only_name, SEC_HAS_CONTENTS | SEC_READONLY | SEC_DATA | SEC_LINKER_CREATED);
  if (section == nullptr) {
    step = "can't create object-only section";
    return fail();
  }
  // The size is fixed now, while the bytes are written only after the other sections have been
  // copied.
  if (!zorv_set_section_size(section, bytes.size())) {
    step = "can't set object-only section size";
    return fail();
  }

  // The output's own object-only section (of an earlier link) is replaced.
  for (long i = 0; i < symcount; ++i)
    if (ifile->object_only_section == nullptr || symbols[i]->section != ifile->object_only_section)
      kept.push_back(symbols[i]);
  // The table ends with a null pointer that is not counted: with three kept symbols the vector has
  // four elements and the count passed is 3.
  kept.push_back(nullptr);
  if (!zorv_set_symtab(ofile, kept.data(), static_cast<unsigned int>(kept.size() - 1)))
    return fail();

  // Runs only after the symbol table is set and every section exists, since relocations may refer
  // to any symbol or section of the file.
  zorv_map_over_sections(ifile, copy_section, &state);
  if (state.error) {
    step = "error copying sections";
    return fail();
  }
  if (!zorv_set_section_contents(ofile, section, bytes.data(), 0, bytes.size())) {
    step = "error adding object-only section";
    return fail();
  }
  if (!ifile->target->copy_private_file_data(ifile, ofile)) {
    step = "error copying private ZORV data";
    return fail();
  }

  // From here the close below owns the file, and the state no longer offers it for a second close.
  state.ofile = nullptr;
  // Symbols, relocation lists and the old output are released only after this close, because
  // writing out the new file may still read them.
  bool closed = zorv_close(ofile);
  free(symbols);
  for (arelent **r : state.reloc_lists)
    free(r);
  zorv_close(ifile);
  if (!closed) {
    unlink(name.c_str());
    info_stderr("%P%F: failed to finish output with object-only section\n");
  }
  if (rename(name.c_str(), output_filename) != 0) {
    unlink(name.c_str());
    info_stderr("%P%F: failed to rename output with object-only section\n");
  }
}

} // namespace

// Must run before a new link records anything. The names go last, with `temp_files`, because
// entries of `file_list` share them.
void cmdline_object_only_lists_init() {
  clear(&file_list, false);
  clear(&archive_list, false);
  clear(&temp_files, true);
}

cmdline_list_entry *cmdline_object_only_file_list() {
  return file_list.head;
}

cmdline_list_entry *cmdline_object_only_archive_list() {
  return archive_list.head;
}

cmdline_list_entry *cmdline_object_only_temp_files() {
  return temp_files.head;
}

// The returned name belongs to `temp_files`. Callers may pass it on but must not free it, and it
// stays valid until the lists are next cleared.
const char *cmdline_extract_object_only_section(zorv *zfile) {
  char *name = zorv_extract_object_only_section(zfile);
  if (name == nullptr)
    info_stderr("%P%F: cannot extract object-only section from %pB: %E\n", zfile);
  append(&temp_files, new_entry(0, name));
  return name;
}

void cmdline_object_only_list_append(int kind, const void *data) {
  cmdline_list_entry *entry = new_entry(kind, data);
  if (is_member_entry(entry))
    insert_member(entry);
  else
    append(&file_list, entry);
}

// Matches by archive name and header position, not by zorv pointer, so a member read again in the
// second pass is still recognized. A file outside any archive is never on the list.
bool cmdline_on_object_only_archive_list_p(zorv *member) {
  if (member->my_archive == nullptr) return false;
  for (cmdline_list_entry *e = archive_list.head; e != nullptr; e = e->next)
    if (same_archive(e->data.zfile, member) &&
        member_position(e->data.zfile) == member_position(member))
      return true;
  return false;
}

// Sorts one opened input by what it holds. With `plugin_case` a mixed file's plain code is loaded
// at once, whether or not the link is relocatable. Otherwise only relocatable links record
// anything: plain objects as themselves, mixed ones through their extracted part. Files with
// intermediate code alone have no separate plain code to keep and are passed over.
void cmdline_check_object_only_section(zorv *zfile, bool plugin_case) {
  // Kind 0 covers everything that is not an ordinary object (shared
  // libraries and executables included), none of which takes part.
  if (config.object_only_pass || zfile->format != zorv_object || zfile->lto_type == lto_non_object)
    return;
  static constexpr char self[] = "void cmdline_check_object_only_section(zorv *, _Bool)";

  if (plugin_case) {
    switch (zfile->lto_type) {
    case lto_non_ir_object:
    case lto_slim_ir_object:
    case lto_fat_ir_object:
      return;
    case lto_mixed_object:
      load_object_only_section(cmdline_extract_object_only_section(zfile));
      return;
    default:
      qk_internal_abort(QK_SOURCE_MODULE, __LINE__, self);
    }
  }

  if (!zorv_link_relocatable(&link_info)) return;
  switch (zfile->lto_type) {
  case lto_non_ir_object:
    cmdline_object_only_list_append(1, zfile);
    return;
  case lto_mixed_object:
    cmdline_object_only_list_append(0, cmdline_extract_object_only_section(zfile));
    return;
  case lto_slim_ir_object:
  case lto_fat_ir_object:
    return;
  default:
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__, self);
  }
}

// Runs the second link, which redirects `output_filename` to a temporary file, then stores that
// file's bytes in the real output. The first output must already be closed, as it is reopened here
// for reading.
void cmdline_emit_object_only_section() {
  const char *saved_output = output_filename;
  char *temp_name = link_object_only_output();

  std::vector<zorv_byte> bytes = read_whole_file(temp_name);
  unlink(temp_name);
  free(temp_name);
  // Has to happen before the rewrite, which opens and replaces whatever `output_filename` names.
  // Until this line it still points at the string just freed.
  output_filename = saved_output;

  add_object_only_section(bytes);
}

// Deletes the files but keeps the list entries, whose memory is released by
// `cmdline_object_only_lists_init`. When temporaries are to be saved, nothing is touched.
void cmdline_remove_object_only_files() {
  if (config.plugin_save_temps) return;
  for (cmdline_list_entry *e = temp_files.head; e != nullptr; e = e->next) {
    if (e->kind != 0)
      qk_internal_abort(QK_SOURCE_MODULE, __LINE__, "void cmdline_remove_object_only_files(void)");
    unlink(e->data.name);
  }
}
