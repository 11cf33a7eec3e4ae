// The link driver.
//
// lang_process reads top to bottom: each phase of the link is one named call,
// in the order the phases depend on each other. The output is opened first,
// because its target decides the link hash table every input's symbols go
// into. Inputs are loaded next (archives searched, groups rescanned), then
// compiler plugins may add objects. Garbage collection needs the roots and
// every input's relocations; section mapping needs the collected sections;
// sizing needs the mapped sections and the program headers; the final
// assignments and the start/stop symbols need the sizes. The emulation's
// hooks run between the phases at fixed points, so an emulation can add
// sections, size dynamic sections or relax code where it has to.
#include "linker/qkdriver.h"

#include <cstdlib>
#include <cstring>

#include "ctf/ctf-api.h"
#include "linker/plugin.h"
#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkcallbacks.h"
#include "linker/qkcommon.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkinput.h"
#include "linker/qkmapping.h"
#include "linker/qkmisc.h"
#include "linker/qkorphan.h"
#include "linker/qkoutput.h"
#include "linker/qksize.h"
#include "linker/qkvers.h"
#include "objfile/core/section.h"
#include "objfile/elf/elf-defs.h"
#include "objfile/elf/elf.h"
#include "objfile/elflink/elflink.h"
#include "utility/chartab.h"
#include "utility/checked_alloc.h"

const char *current_input_target;
lang_start_stop_syms start_stop_syms;
ctf_dict *ctf_output_dict;
zorv_link_hash_entry *plugin_undefs_mark;
lang_input_statement_type *plugin_insert_point;

namespace {

// ---------------------------------------------------------------------------
// Small helpers

bool is_defined(const zorv_link_hash_entry *h) {
  return h != nullptr && (h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak);
}

zorv *output_file() {
  return link_info.output_zorv;
}

// A name that the C compiler can spell as an identifier: only such sections
// get __start_/__stop_ symbols.
bool is_c_identifier_name(const char *name) {
  for (const char *p = name; *p != '\0'; ++p)
    if (!char_is_alnum(*p) && *p != '_') return false;
  return true;
}

// "prefix" + "name", with the output target's leading character in front
// when it has one.
char *start_stop_name(const char *prefix, const char *name, char leading) {
  size_t prefix_length = strlen(prefix);
  size_t name_length = strlen(name);
  char *text = static_cast<char *>(checked_malloc(prefix_length + name_length + 2));
  char *p = text;
  if (leading != '\0') *p++ = leading;
  memcpy(p, prefix, prefix_length);
  memcpy(p + prefix_length, name, name_length + 1);
  return text;
}

void define_start_stop(const char *symbol, asection *section) {
  zorv *output = output_file();
  zorv_link_hash_entry *h = output->target->define_start_stop(&link_info, symbol, section);
  if (h != nullptr) lang_add_start_stop_sym(h);
}

// ---------------------------------------------------------------------------
// Splicing of the statement lists and file chains (plugin phase)

// Cuts what was appended to `list` after `mark` (the list's tail as it was)
// off it and returns it as a list of its own; an empty cut has no tail.
lang_statement_list_type cut_statement_list(lang_statement_list_type *list,
                                            lang_statement_union_type **mark) {
  lang_statement_list_type cut{*mark, *mark != nullptr ? list->tail : nullptr};
  *mark = nullptr;
  list->tail = mark;
  return cut;
}

template <typename T> lang_chain<T> cut_chain(lang_chain<T> *chain, T **mark) {
  lang_chain<T> cut{*mark, *mark != nullptr ? chain->tail : nullptr};
  *mark = nullptr;
  chain->tail = mark;
  return cut;
}

// Inserts a cut list at `where`, a link of `list`.
void insert_statements_after(lang_statement_list_type *list, lang_statement_list_type *add,
                             lang_statement_union_type **where) {
  if (add->head == nullptr) return;
  *add->tail = *where;
  *where = add->head;
  if (list->tail == where) list->tail = add->tail;
}

template <typename T> void insert_chain_after(lang_chain<T> *chain, lang_chain<T> *add, T **where) {
  if (add->head == nullptr) return;
  *add->tail = *where;
  *where = add->head;
  if (chain->tail == where) chain->tail = add->tail;
}

// The last output-section statement, or null.
lang_output_section_statement_type *last_output_section_statement() {
  lang_output_section_statement_type *last = nullptr;
  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os)
    last = os;
  return last;
}

// Where the plugins' new statements go: after the first file a plugin
// claimed, or, when an archive member was claimed first (or nothing was),
// after the last plain file before it. *before tells that the point is
// such a file before a claimed archive.
lang_input_statement_type *find_plugin_insert_point(bool *before) {
  lang_input_statement_type *last_plain = first_input_statement;
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    if (f->flags.claimed) {
      *before = f->flags.claim_archive;
      return f->flags.claim_archive ? last_plain : f;
    }
    if (f->the_zorv != nullptr && f->the_zorv->my_archive == nullptr) last_plain = f;
  }
  *before = false;
  return last_plain;
}

// Where on loaded_file_chain a file the rescan loaded goes: an archive
// member after the member loaded last from its archive, any other file after
// the last loaded file before its own statement, past claimed archives and
// archive members.
lang_input_statement_type **find_rescan_insertion(lang_input_statement_type *add) {
  zorv *archive = add->the_zorv != nullptr ? add->the_zorv->my_archive : nullptr;
  zorv *own = archive != nullptr ? archive : add->the_zorv;
  lang_input_statement_type *last_loaded = nullptr;
  lang_input_statement_type *before = nullptr;
  for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
       f = f->next_real_file) {
    if (f == add || (own != nullptr && f->the_zorv == own)) {
      before = last_loaded;
      // An archive's statement points at the member loaded last from it.
      if (archive != nullptr && f->next_loaded != nullptr) return &f->next_loaded->next_loaded;
      break;
    }
    if (f->the_zorv != nullptr && f->next_loaded != nullptr) last_loaded = f;
  }
  lang_input_statement_type **link =
      before != nullptr ? &before->next_loaded : &loaded_file_chain.head;
  if (before == nullptr && *link != nullptr) link = &(*link)->next_loaded;
  while (*link != nullptr &&
         ((*link)->flags.claim_archive ||
          ((*link)->the_zorv != nullptr && (*link)->the_zorv->my_archive != nullptr)))
    link = &(*link)->next_loaded;
  return link;
}

// The input statement of an archive (its descriptor's user data is not
// kept, so the chain is searched).
lang_input_statement_type *statement_of_archive(zorv *archive) {
  for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
       f = f->next_real_file)
    if (f->the_zorv == archive) return f;
  return nullptr;
}

// Puts the files the rescan loaded in their places, the members of one
// archive together.
void place_rescanned_files(lang_chain<lang_input_statement_type> *files) {
  while (files->head != nullptr) {
    lang_input_statement_type *first = files->head;
    lang_input_statement_type **insert = find_rescan_insertion(first);
    zorv *archive = first->the_zorv != nullptr ? first->the_zorv->my_archive : nullptr;

    // The run of members of the same archive that move together.
    lang_input_statement_type **iter = &first->next_loaded;
    if (archive != nullptr)
      while (*iter != nullptr && (*iter)->the_zorv != nullptr &&
             (*iter)->the_zorv->my_archive == archive)
        iter = &(*iter)->next_loaded;
    lang_input_statement_type *rest = *iter;
    lang_input_statement_type *last_of_run = reinterpret_cast<lang_input_statement_type *>(
        reinterpret_cast<char *>(iter) - offsetof(lang_input_statement_type, next_loaded));

    *iter = *insert;
    *insert = first;
    if (loaded_file_chain.tail == insert || *iter == nullptr) loaded_file_chain.tail = iter;
    files->head = rest;
    if (archive != nullptr)
      if (lang_input_statement_type *parent = statement_of_archive(archive))
        parent->next_loaded = last_of_run;
  }
}

// ---------------------------------------------------------------------------
// The phases

// 2. The dynamic list's patterns are sorted before any symbol is matched.
void finalize_dynamic_list() {
  if (link_info.dynamic_list != nullptr)
    lang_finalize_version_expr_head(&link_info.dynamic_list->head);
}

// 3. Opens the output (and makes the link hash table).
void open_output_phase() {
  current_input_target = command_line.default_target;
  lang_for_each_statement(open_output);
}

// 6. -u and EXTERN names given before the output existed.
void enter_undefined_names() {
  for (zorv_sym_chain *u = entry_symbol_chain.next; u != nullptr; u = u->next)
    lang_enter_undefined(u->name);
}

// 8 and 10. Memory regions: folding the expressions early enters the
// symbols they name, so that PROVIDE can define them; once the inputs are
// loaded the values are taken.
void fold_memory_regions(bool update) {
  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next) {
    if (r->origin_exp != nullptr) {
      exp_fold_tree_no_dot(r->origin_exp, nullptr);
      if (update) {
        if (exp_state.result.valid) {
          r->origin = exp_state.result.value;
          r->current = r->origin;
        } else {
          info_stderr("%P: invalid origin for memory region %s\n", r->name_list.name);
        }
      }
    }
    if (r->length_exp != nullptr) {
      exp_fold_tree_no_dot(r->length_exp, nullptr);
      if (update) {
        if (exp_state.result.valid)
          r->length = exp_state.result.value;
        else
          info_stderr("%P: invalid length for memory region %s\n", r->name_list.name);
      }
    }
  }
}

// 9. Loads every input.
void open_inputs() {
  current_input_target = command_line.default_target;
  ++statement_iteration;
  open_input_files(root_statement_list.head, nullptr, open_input_normal);
}

// 12. Compiler plugins have seen all symbols: loads the objects they made
// and puts them where the files they replace stood.
void add_plugin_objects() {
  lang_statement_union_type **statements_end = root_statement_list.tail;
  lang_input_statement_type **loaded_end = loaded_file_chain.tail;
  lang_input_statement_type **inputs_end = input_statement_chain.tail;
  lang_statement_union_type *root_head = root_statement_list.head;

  if (plugin_call_all_symbols_read() != 0)
    info_stderr("%F%P: %s: plugin reported error after all symbols read\n", plugin_error_plugin());
  link_info.plugin_all_symbols_read = 1;
  plugin_undefs_mark = link_info.hash->undefs_tail;

  open_input_files(*statements_end, last_output_section_statement(), open_input_normal);
  if (plugin_undefs_mark == link_info.hash->undefs_tail) plugin_undefs_mark = nullptr;

  if (root_statement_list.head != root_head && root_head != nullptr)
    qk_internal_error("qklang", 8045);
  lang_statement_list_type added = cut_statement_list(&root_statement_list, statements_end);
  lang_chain<lang_input_statement_type> files = cut_chain(&loaded_file_chain, loaded_end);
  lang_chain<lang_input_statement_type> inputs = cut_chain(&input_statement_chain, inputs_end);
  if (added.head == nullptr) {
    // Nothing new in the tree: the files loaded (archive members) stay.
    insert_chain_after(&loaded_file_chain, &files, loaded_file_chain.tail);
    insert_chain_after(&input_statement_chain, &inputs, input_statement_chain.tail);
    return;
  }

  bool before = false;
  plugin_insert_point = find_plugin_insert_point(&before);
  if (plugin_insert_point == nullptr) qk_internal_error("qklang", 8306);
  auto *point = reinterpret_cast<lang_statement_union_type *>(plugin_insert_point);
  lang_statement_union_type **where =
      before ? find_before_next_input_statement(point) : &point->header.next;
  insert_statements_after(&root_statement_list, &added, where);
  insert_chain_after(&input_statement_chain, &inputs, &plugin_insert_point->next_real_file);
  if (plugin_insert_point->filename != nullptr)
    insert_chain_after(&loaded_file_chain, &files, &plugin_insert_point->next_loaded);
  else
    insert_chain_after(&loaded_file_chain, &files, &loaded_file_chain.head);

  // Archives are searched again for what the new objects need.
  lang_input_statement_type **rescan_end = loaded_file_chain.tail;
  lang_statement_union_type *loaded_head_before =
      reinterpret_cast<lang_statement_union_type *>(loaded_file_chain.head);
  ++statement_iteration;
  open_input_files(root_statement_list.head, nullptr, open_input_rescan);
  if (reinterpret_cast<lang_statement_union_type *>(loaded_file_chain.head) != loaded_head_before)
    QK_INTERNAL_ERROR();
  lang_chain<lang_input_statement_type> rescanned = cut_chain(&loaded_file_chain, rescan_end);
  place_rescanned_files(&rescanned);
}

void print_object_only_list(cmdline_list_entry *list) {
  for (cmdline_list_entry *e = list; e != nullptr; e = e->next) {
    if (e->kind == 0)
      info_stdout(" %s", e->data.name);
    else if (e->kind == 1)
      info_stdout(" [%pB]", e->data.zfile);
    else
      qk_internal_abort(QK_SOURCE_MODULE, __LINE__, "print_cmdline_list");
  }
  info_stdout("\n");
}

// 13. A relocatable link that mixes intermediate code with plain objects
// keeps the plain code apart in an object-only section.
void check_object_only_inputs() {
  if (!zorv_link_relocatable(&link_info)) return;
  bool seen[5] = {};
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded)
    if (f->the_zorv != nullptr && f->the_zorv->lto_type < 5) seen[f->the_zorv->lto_type] = true;
  if (seen[lto_mixed_object] ||
      (seen[lto_non_ir_object] && (seen[lto_slim_ir_object] || seen[lto_fat_ir_object])))
    config.emit_object_only = true;

  cmdline_list_entry *files = cmdline_object_only_file_list();
  cmdline_list_entry *members = cmdline_object_only_archive_list();
  if (command_line.verbose && (files != nullptr || members != nullptr)) {
    info_stdout("Object-only input files:\n ");
    print_object_only_list(files);
    print_object_only_list(members);
  }
}

// 14. The roots garbage collection keeps: the entry symbol, the -u names,
// the init and fini functions.
void record_gc_roots() {
  zorv_sym_chain **tail = &link_info.gc_sym_list;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  if (entry_symbol_chain.name != nullptr) {
    *tail = &entry_symbol_chain;
  } else {
    *tail = entry_symbol_chain.next;
    lang_add_gc_name(default_entry_name);
  }
  lang_add_gc_name(link_info.init_function);
  lang_add_gc_name(link_info.fini_function);
}

// 16. Which as-needed libraries were kept, and for whom.
void print_as_needed_notes() {
  if (config.map_file == nullptr || as_needed_map_notes == nullptr) return;
  info_map("\nAs-needed library included to satisfy reference by file (symbol)\n\n");
  for (as_needed_map_note *note = as_needed_map_notes; note != nullptr; note = note->next) {
    info_map("%s", note->soname);
    size_t length = strlen(note->soname);
    if (length >= 29) {
      map_print_newline();
      length = 0;
    }
    map_print_spaces(static_cast<int>(30 - length));
    if (note->needed_by != nullptr) info_map("%pB ", note->needed_by);
    info_map("(%pT)\n", note->name);
  }
}

void close_input_ctf() {
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    if (f->the_ctf != nullptr) ctf_arc_close(f->the_ctf);
    f->the_ctf = nullptr;
  }
}

// 17. Opens the inputs' CTF. The first file with CTF lends its ".ctf"
// section to the output's, emptied; the others' are excluded.
void open_input_ctf() {
  bool any = false;
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    if (f->the_zorv == nullptr) continue;
    int error = 0;
    f->the_ctf = ctf_zorvopen(f->the_zorv, &error);
    if (f->the_ctf == nullptr) {
      if (error != ctf_err_no_ctf_data) {
        lang_ctf_errs_warnings(nullptr);
        info_stderr("%P: warning: CTF section in %pB not loaded; its types will be discarded: %s\n",
                    f->the_zorv, ctf_error_text(error));
      }
      continue;
    }
    if (asection *section = zorv_get_section_by_name(f->the_zorv, ".ctf")) {
      section->size = 0;
      section->flags |= SEC_HAS_CONTENTS | SEC_NEVER_LOAD | SEC_LINKER_CREATED;
      if (any) section->flags |= SEC_EXCLUDE;
    }
    any = true;
  }
  ctf_output_dict = nullptr;
  if (!any) return;
  int error = 0;
  ctf_output_dict = ctf_dict_create(&error);
  if (ctf_output_dict == nullptr) {
    info_stderr("%P: warning: CTF output not created: `%s'\n", ctf_error_text(error));
    close_input_ctf();
  }
}

// 21. "__start_SECNAME" and "__stop_SECNAME" for every input section whose
// name is a C identifier; the target defines those that are referenced.
void define_section_start_stop_symbols() {
  if (!config.build_constructors) return;
  char leading = output_file()->target->symbol_leading_char;
  for (zorv *input = link_info.input_zorvs; input != nullptr; input = input->link.next) {
    for (asection *s = input->sections; s != nullptr; s = s->next) {
      if (!is_c_identifier_name(s->name)) continue;
      char *start = start_stop_name("__start_", s->name, leading);
      define_start_stop(start, s);
      free(start);
      char *stop = start_stop_name("__stop_", s->name, leading);
      define_start_stop(stop, s);
      free(stop);
    }
  }
}

// 22. "__ehdr_start" is the ELF header's address when something refers to
// it; it is defined by the linker and never exported.
void provide_ehdr_start() {
  if (!is_elf_hash_table(link_info.hash) || zorv_link_relocatable(&link_info)) return;
  zorv_link_hash_entry *h =
      zorv_link_hash_lookup(link_info.hash, "__ehdr_start", false, false, true);
  if (h == nullptr) return;
  if (h->type != zorv_link_hash_new && h->type != zorv_link_hash_undefined &&
      h->type != zorv_link_hash_undefweak && h->type != zorv_link_hash_common)
    return;
  auto *eh = reinterpret_cast<elf_link_hash_entry *>(h);
  get_elf_backend_data(output_file())->hide_symbol(&link_info, eh, true);
  if (ELF_ST_VISIBILITY(eh->other) != STV_INTERNAL)
    eh->other = (eh->other & ~uint64_t(3)) | STV_HIDDEN;
  eh->regular_definition = 1;
  h->linker_defined = 1;
  h->relative_from_absolute = 1;
}

// 23. The marking pass over the script's assignments.
void mark_phase_assignments() {
  lang_do_assignments(lang_mark_phase_enum);
  exp_state.phase = lang_first_phase_enum;
}

// 25-27. KEEP, then garbage collection.
void collect_garbage() {
  lang_match_wildcards();
  lang_mark_keep_sections(root_statement_list.head);

  // A relocatable output keeps excluded sections for the final link,
  // except the string table of stabs, which the stabs merge rebuilds, and
  // the ".ctf" sections whose CTF the CTF link takes over: its result goes
  // into the first one alone.
  if (zorv_link_relocatable(&link_info)) {
    for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
      if (f->flags.claimed || f->the_zorv == nullptr) continue;
      for (asection *s = f->the_zorv->sections; s != nullptr; s = s->next)
        if (((s->flags & SEC_DEBUGGING) == 0 || strcmp(s->name, ".stabstr") != 0) &&
            (f->the_ctf == nullptr || strcmp(s->name, ".ctf") != 0))
          s->flags &= ~SEC_EXCLUDE;
    }
  }

  if (link_info.gc_sections) output_file()->target->gc_sections(output_file(), &link_info);
}

// 28. -u names survive collection in the ELF linker's view too.
void mark_undefined_names() {
  if (!is_elf_hash_table(link_info.hash)) return;
  for (zorv_sym_chain *u = entry_symbol_chain.next; u != nullptr; u = u->next) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, u->name, false, false, true);
    if (h != nullptr) reinterpret_cast<elf_link_hash_entry *>(h)->gc_mark = 1;
  }
}

// 29. Relocations checked right after loading (some targets ask for it).
void check_relocations() {
  if (!link_info.check_relocs_after_open_input) return;
  // Every input is checked, so that all problems are reported at once.
  for (zorv *input = link_info.input_zorvs; input != nullptr; input = input->link.next)
    if (!zorv_link_check_relocs(input, &link_info)) config.make_executable = false;
}

// 31. The real mapping, now that collection has removed sections.
void map_sections() {
  lang_for_each_statement(reset_wild_matches);
  lang_match_wildcards();
  update_wild_statements(root_statement_list.head);
  ++statement_iteration;
  map_input_to_output_sections(root_statement_list.head, nullptr, nullptr);
}

// 32. INSERT statements, then the sections no rule took.
void place_orphans() {
  lang_output_section_statement_type *first = output_section_chain.head;
  if (first != nullptr) process_insert_statements(&first->header.next);
  qkemul_before_place_orphans();
  lang_place_orphans();
}

// 33. Mergeable sections (strings, constants) are merged before sizing.
void merge_sections() {
  if (zorv_link_relocatable(&link_info)) return;
  zorv *output = output_file();
  if (!output->target->merge_sections(output, &link_info))
    info_stderr("%F%P: zorv_merge_sections failed: %E\n");
  if (asection *text = zorv_get_section_by_name(output, ".text")) {
    if (config.text_read_only)
      text->flags |= SEC_READONLY;
    else
      text->flags &= ~SEC_READONLY;
  }
}

// 34. Links the inputs' CTF into the output dictionary.
void link_ctf() {
  if (ctf_output_dict == nullptr) return;
  asection *output_section = zorv_get_section_by_name(output_file(), ".ctf");
  if (output_section == nullptr) {
    // The output has no ".ctf": nothing to link into.
    ctf_dict_close(ctf_output_dict);
    ctf_output_dict = nullptr;
    close_input_ctf();
    return;
  }
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    if (f->the_ctf == nullptr) continue;
    if (ctf_link_add_input(ctf_output_dict, f->the_ctf, f->filename) < 0) {
      info_stderr("%P: warning: CTF section in %pB cannot be linked: `%s'\n", f->the_zorv,
                  ctf_error_text(ctf_last_error(ctf_output_dict)));
      ctf_arc_close(f->the_ctf);
      f->the_ctf = nullptr;
    }
  }
  int flags = config.ctf_share_duplicated ? ctf_link_share_duplicated : 0;
  if (!config.ctf_variables) flags |= ctf_link_omit_variables;
  if (zorv_link_relocatable(&link_info)) flags |= ctf_link_relocatable;
  if (ctf_link(ctf_output_dict, flags) < 0) {
    lang_ctf_errs_warnings(ctf_output_dict);
    info_stderr("%P: warning: CTF linking failed; output will have no CTF section: %s\n",
                ctf_error_text(ctf_last_error(ctf_output_dict)));
    output_section->size = 0;
    output_section->flags |= SEC_EXCLUDE;
    // Nothing is written into the section just excluded: the dictionary
    // goes now, and with it the inputs it was given.
    ctf_dict_close(ctf_output_dict);
    ctf_output_dict = nullptr;
    for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded)
      f->the_ctf = nullptr;
    lang_ctf_errs_warnings(nullptr);
    return;
  }
  lang_ctf_errs_warnings(ctf_output_dict);
}

// 36. An output section that says nothing about its load region, in the
// same region as the one before, loads where that one loads.
void propagate_lma_regions() {
  lang_output_section_statement_type *previous = output_section_chain.head;
  if (previous == nullptr) return;
  for (lang_output_section_statement_type *os = previous->next_os; os != nullptr;
       previous = os, os = os->next_os) {
    if (os->lma_region == nullptr && os->load_base == nullptr && os->addr_tree == nullptr &&
        os->region == previous->region)
      os->lma_region = previous->lma_region;
  }
}

// 37. A start/stop symbol of a section that did not reach the output: its
// output section of the same name stands in, else the symbol is undefined
// again (weak when only weak references name it).
void undefine_start_stop(zorv_link_hash_entry *h) {
  if (h->script_defined || !is_defined(h)) return;
  zorv *output = output_file();
  asection *section = h->u.def.section;
  asection *os = section->output_section;
  if (os != nullptr && os->owner == output && strcmp(os->name, section->name) == 0) return;

  if (asection *same_name = zorv_get_section_by_name(output, section->name)) {
    h->u.def.section = same_name;
    return;
  }

  h->type = zorv_link_hash_undefined;
  h->u.undef.owner = nullptr;
  if (is_elf_hash_table(link_info.hash)) {
    auto *eh = reinterpret_cast<elf_link_hash_entry *>(h);
    // Hiding must not make an undefined symbol local.
    uint64_t was_forced_local = eh->forced_local;
    get_elf_backend_data(output)->hide_symbol(&link_info, eh, true);
    eh->forced_local = was_forced_local;
    eh->regular_definition = 0;
    if (!eh->regular_nonweak_reference) h->type = zorv_link_hash_undefweak;
  } else if (!h->ref_by_regular) {
    h->type = zorv_link_hash_undefweak;
  }
}

void undefine_missing_start_stop() {
  if (!config.build_constructors) return;
  for (size_t i = 0; i < start_stop_syms.count; ++i)
    undefine_start_stop(start_stop_syms.entries[i]);
}

// 38. ".startof.SECNAME" and ".sizeof.SECNAME" of every output section.
void define_startof_sizeof_symbols() {
  if (zorv_link_relocatable(&link_info)) return;
  for (asection *s = output_file()->sections; s != nullptr; s = s->next) {
    char *startof = start_stop_name(".startof.", s->name, '\0');
    define_start_stop(startof, s);
    free(startof);
    char *sizeof_name = start_stop_name(".sizeof.", s->name, '\0');
    define_start_stop(sizeof_name, s);
    free(sizeof_name);
  }
}

// 41. RELRO is only worth a segment when some section lies in it.
void find_relro_sections() {
  if (!link_info.relro || zorv_link_relocatable(&link_info)) return;
  bool found = false;
  lang_find_relro_sections(data_segment_align_statement, &found);
  if (!found) link_info.relro = 0;
}

// 42. The first sizing; region overflows are final only when no
// relaxation will move things again.
void size_sections() {
  lang_size_sections(nullptr, link_info.disable_target_specific_optimizations > 1);
}

// 48. --enable-non-contiguous-regions may leave sections nowhere.
void warn_discarded_noncontiguous() {
  if (!link_info.non_contiguous_regions || !link_info.non_contiguous_regions_warnings) return;
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    zorv *input = f->the_zorv;
    if (input == nullptr || f->flags.just_syms) continue;
    if ((input->flags & (FILE_DYNAMIC | FILE_PLUGIN)) != 0) continue;
    for (asection *s = input->sections; s != nullptr; s = s->next)
      if (s->output_section == nullptr && (s->flags & SEC_LINKER_CREATED) == 0)
        info_stderr("%P: warning: --enable-non-contiguous-regions discards section `%pA' from "
                    "`%pB'\n",
                    s, input);
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Phases that can be run on their own

void lang_add_start_stop_sym(zorv_link_hash_entry *entry) {
  if (start_stop_syms.count == start_stop_syms.capacity) {
    size_t capacity = 2 * start_stop_syms.count + 10;
    start_stop_syms.entries = static_cast<zorv_link_hash_entry **>(
        checked_realloc(start_stop_syms.entries, capacity * sizeof(zorv_link_hash_entry *)));
    start_stop_syms.capacity = capacity;
  }
  start_stop_syms.entries[start_stop_syms.count++] = entry;
}

void lang_place_section_ordering() {
  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os) {
    if (os->sort_children.head == nullptr) continue;
    lang_statement_union_type **where = &os->children.head;
    while (*where != nullptr && (*where)->header.kind != lang_wild_statement_enum)
      where = &(*where)->header.next;
    bool at_end = *where == nullptr;
    *os->sort_children.tail = *where;
    *where = os->sort_children.head;
    if (at_end) os->children.tail = os->sort_children.tail;
    lang_list_init(&os->sort_children);
  }
}

// 19. --version-exports-section: the strings of every ".exports" section
// become the global patterns of a version node, everything else is local.
void lang_add_exports_version_node() {
  const char *node_name = command_line.version_exports_section;
  if (node_name == nullptr) return;
  elf_version_pattern *globals = nullptr;
  elf_version_pattern *locals = lang_new_vers_pattern(nullptr, "*", nullptr, false);
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    if (f->the_zorv == nullptr) continue;
    asection *section = zorv_get_section_by_name(f->the_zorv, ".exports");
    if (section == nullptr) continue;
    zorv_size_type size = section->size;
    // The patterns keep pointing into the contents, which live for the run;
    // one more byte ends a last string that the file did not end.
    if (size >= SIZE_MAX || _zorv_section_size_implausible(f->the_zorv, section)) {
      info_stderr("%X%P: unable to read .exports section contents\n");
    } else {
      char *contents = static_cast<char *>(stat_alloc(static_cast<size_t>(size) + 1));
      if (!zorv_get_section_contents(f->the_zorv, section, contents, 0, size)) {
        info_stderr("%X%P: unable to read .exports section contents\n");
      } else {
        for (char *p = contents; p < contents + size; p += strlen(p) + 1)
          globals = lang_new_vers_pattern(globals, p, nullptr, false);
      }
    }
    section->flags |= SEC_EXCLUDE | SEC_KEEP;
  }
  lang_register_vers_node(node_name, lang_new_vers_node(globals, locals), nullptr);
}

void lang_record_phdrs() {
  size_t capacity = 10;
  auto *sections = static_cast<asection **>(checked_malloc(capacity * sizeof(asection *)));
  for (lang_phdr *header = program_header_list; header != nullptr; header = header->next) {
    size_t count = 0;
    // Starts afresh for every header: a section before the first list
    // follows the first later list in every header alike, so it never ends
    // up in two segments.
    lang_output_section_phdr_list *last = nullptr;
    for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
         os = os->next_os) {
      if (os->constraint < 0) continue;
      lang_output_section_phdr_list *list = os->phdrs;
      if (list != nullptr) {
        last = list;
      } else {
        // A section without ":phdr" follows the one before it, but sections
        // that take no memory and the interpreter's header are not followed.
        if (os->sectype == noload_section || os->zorv_section == nullptr ||
            (os->zorv_section->flags & SEC_ALLOC) == 0)
          continue;
        if (header->type == 3 /* PT_INTERP */) continue;
        if (last == nullptr) {
          for (lang_output_section_statement_type *later = os; later != nullptr;
               later = later->next_os)
            if (later->phdrs != nullptr) {
              last = later->phdrs;
              break;
            }
          if (last == nullptr) info_stderr("%F%P: no sections assigned to phdrs\n");
        }
        list = last;
      }
      if (os->zorv_section == nullptr) continue;

      for (; list != nullptr; list = list->next) {
        if (strcmp(list->name, header->name) != 0) continue;
        if (count == capacity) {
          capacity *= 2;
          sections =
              static_cast<asection **>(checked_realloc(sections, capacity * sizeof(asection *)));
        }
        sections[count++] = os->zorv_section;
        list->used = true;
      }
    }

    flagword flags =
        header->flags == nullptr
            ? 0
            : static_cast<flagword>(exp_get_vma(header->flags, nullptr, 0, "phdr flags"));
    zorv_vma at =
        header->at == nullptr ? 0 : exp_get_vma(header->at, nullptr, 0, "phdr load address");
    if (!zorv_record_phdr(output_file(), static_cast<unsigned long>(header->type),
                          header->flags != nullptr, flags, header->at != nullptr, at,
                          header->filehdr, header->phdrs, static_cast<unsigned int>(count),
                          sections))
      info_stderr("%F%P: zorv_record_phdr failed: %E\n");
  }
  free(sections);

  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os) {
    if (os->constraint < 0 || os->zorv_section == nullptr) continue;
    for (lang_output_section_phdr_list *list = os->phdrs; list != nullptr; list = list->next)
      if (!list->used && strcmp(list->name, "NONE") != 0)
        info_stderr("%X%P: section `%s' assigned to non-existent phdr `%s'\n", os->name,
                    list->name);
  }
}

void lang_set_start_stop_values() {
  char leading = output_file()->target->symbol_leading_char;
  for (size_t i = 0; i < start_stop_syms.count; ++i) {
    zorv_link_hash_entry *h = start_stop_syms.entries[i];
    if (h->script_defined || h->type != zorv_link_hash_defined) continue;
    const char *name = h->root.string;
    asection *section = h->u.def.section;
    if (name[0] == '.') {
      // ".startof." keeps value 0 in its output section.
      if (strncmp(name, ".sizeof.", 8) == 0) {
        h->u.def.value = section->size >> lang_compute_octets_shift(section);
        h->u.def.section = zorv_abs_section_ptr;
      }
      continue;
    }
    const char *bare = leading != '\0' && name[0] == leading ? name + 1 : name;
    bool is_start = strncmp(bare, "__start_", 8) == 0;
    bool is_stop = strncmp(bare, "__stop_", 7) == 0;
    if ((!is_start && !is_stop) || section->output_section == nullptr) continue;
    asection *os = section->output_section;
    h->u.def.section = os;
    h->u.def.value = is_start ? 0 : os->size >> lang_compute_octets_shift(os);
  }
}

void lang_check_required_symbols() {
  for (zorv_sym_chain *r = required_symbol_list; r != nullptr; r = r->next) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, r->name, false, false, true);
    if (!is_defined(h)) info_stderr("%X%P: required symbol `%s' not defined\n", r->name);
  }
}

// ---------------------------------------------------------------------------
// CTF steps

void lang_ctf_errs_warnings(ctf_dict *dict) {
  ctf_next_t *iterator = nullptr;
  int is_warning = 0;
  int error = 0;
  while (char *text = ctf_drain_warnings(dict, &iterator, &is_warning, &error)) {
    info_stderr("%s: %s\n", is_warning ? "CTF warning" : "CTF error", text);
    free(text);
  }
  if (error != ctf_err_end_of_iteration)
    info_stderr("CTF error: cannot get CTF errors: `%s'\n", ctf_error_text(error));
  // An inconsistency inside the CTF library fails that CTF step only (the
  // callers then write no CTF); it never stops the link.
}

void lang_write_ctf(bool late) {
  if (ctf_output_dict == nullptr) return;
  // Written once: early when the emulation asks for it, else late.
  if (late == qkemul_emit_ctf_early()) return;

  qkemul_new_dynsym_for_ctf(ctf_output_dict, 0, nullptr);
  if (asection *section = zorv_get_section_by_name(output_file(), ".ctf")) {
    size_t size = 0;
    section->contents = ctf_link_write(ctf_output_dict, &size, 4096);
    section->size = size;
    section->flags |= SEC_IN_MEMORY | SEC_KEEP;
    lang_ctf_errs_warnings(ctf_output_dict);
    if (section->contents == nullptr) {
      info_stderr("%P: warning: CTF section emission failed; output will have no CTF section: %s\n",
                  ctf_error_text(ctf_last_error(ctf_output_dict)));
      section->size = 0;
      section->flags |= SEC_EXCLUDE;
    }
  }
  // Closing the output dictionary closes every input's CTF with it.
  ctf_dict_close(ctf_output_dict);
  ctf_output_dict = nullptr;
  for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
       f = f->next_real_file)
    f->the_ctf = nullptr;
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded)
    f->the_ctf = nullptr;
}

void lang_ctf_acquire_strings(elf_strtab_builder *dynstr) {
  qkemul_acquire_strings_for_ctf(ctf_output_dict, dynstr);
}

void lang_ctf_new_dynsym(uint32_t symbol_index, Elf_Internal_Sym *symbol) {
  qkemul_new_dynsym_for_ctf(ctf_output_dict, static_cast<int>(symbol_index), symbol);
}

void lang_write_ctf_late() {
  lang_write_ctf(true);
}

// ---------------------------------------------------------------------------
// The link

void lang_process() {
  lang_place_section_ordering();
  finalize_dynamic_list();
  open_output_phase();
  lang_compute_octets_shift(nullptr);
  qkemul_create_output_section_statements();
  enter_undefined_names();
  if (!zorv_already_linked_table_init()) info_stderr("%F%P: can not create hash table: %E\n");
  fold_memory_regions(false);
  open_inputs();
  fold_memory_regions(true);
  qkemul_before_plugin_all_symbols_read();
  if (link_info.lto_plugin_active)
    add_plugin_objects();
  else
    check_object_only_inputs();
  record_gc_roots();
  qkemul_after_open();
  print_as_needed_notes();
  open_input_ctf();
  zorv_already_linked_table_free();
  lang_check();
  lang_add_exports_version_node();
  ctor_build_sets();
  define_section_start_stop_symbols();
  provide_ehdr_start();
  mark_phase_assignments();
  lang_common();
  collect_garbage();
  mark_undefined_names();
  check_relocations();
  qkemul_after_check_relocs();
  map_sections();
  place_orphans();
  merge_sections();
  link_ctf();
  lang_write_ctf(false);
  propagate_lma_regions();
  undefine_missing_start_stop();
  define_startof_sizeof_symbols();
  qkemul_before_allocation();
  lang_record_phdrs();
  find_relro_sections();
  size_sections();
  qkemul_after_allocation();
  lang_set_start_stop_values();
  lang_do_assignments(lang_final_phase_enum);
  qkemul_finish();
  exp_finalize_syms();
  if (command_line.check_section_addresses != 0) lang_check_section_addresses();
  warn_discarded_noncontiguous();
  lang_check_required_symbols();
  lang_end();
}
