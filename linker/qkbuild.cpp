// Script-building operations: what the grammar's actions and the options
// call to add statements to the statement tree and to change the link's
// settings.
//
// Output sections are entered and left around their bodies: entering makes
// the section's children the current statement list, leaving restores the
// enclosing list and attaches the regions, program headers and fill written
// after the body. An OVERLAY gives all its sections the start address of the
// first one and moves "." past the largest; its closing part, read after the
// sections, gives them the overlay's load address, regions and headers.
#include "linker/qkbuild.h"

#include <cstring>
#include <string>

#include "linker/qk.h"
#include "linker/qkcref.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkmisc.h"
#include "linker/qktokens.h"
#include "utility/chartab.h"
#include "utility/checked_alloc.h"

// Set on entry to an output section and not cleared on leaving it, so between sections it still
// names the one just closed. lang_leave_output_section_statement and lang_leave_overlay_section
// both rely on it to find their section.
lang_output_section_statement_type *current_output_section_statement;
// Gathers what the overlay's closing part needs while its sections are read. `list` holds the
// sections newest first, and `vma_expr` changes its meaning after the first section, see
// lang_enter_overlay_section.
lang_overlay_state overlay_state;
lang_phdr *program_header_list;
bool floating_point_support;
bool linker_version_enabled;
FILE *previous_script_file;
// Null until a format is chosen; lang_add_output_format uses that to tell whether a script may
// still set it.
const char *output_target_name;
unique_sections *unique_section_patterns;
sort_type sort_section;
// The root of the trie of rules, keyed by the literal start of the section patterns. It is a plain
// global, while every node below it comes from the trie's object stack.
wild_trie_node wild_trie;

namespace {

// Where the next PHDRS entry goes.
lang_phdr **program_header_tail = &program_header_list;

constexpr const char default_region_name[] = "*default*";

const exp_node_type *const no_position = nullptr; // %pS: the scanner's position

// A copy of `text` that lives for the run.
const char *stat_strdup(const std::string &text) {
  char *copy = static_cast<char *>(stat_alloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// "]" is left out on purpose: this finds where a literal prefix stops, and only an opening
// character can stop it.
bool is_wildcard_char(char c) {
  return c == '?' || c == '*' || c == '[';
}

bool has_wildcard(const char *name) {
  return strpbrk(name, "?*[") != nullptr;
}

// Characters after the last "?", "*" or "]" (the whole name without any).
size_t literal_suffix_length(const char *name, size_t length) {
  // Counts backwards from the end. "*.data" gives 5, "x[ab]c" gives 1, "foo*" gives 0 and "foo"
  // gives 3.
  size_t suffix = 0;
  while (suffix < length) {
    char c = name[length - 1 - suffix];
    if (c == '?' || c == '*' || c == ']') break;
    ++suffix;
  }
  return suffix;
}

// Finds or makes the child for `c`, whereas wild_trie_child only looks. A new child goes to the
// front of the sibling chain, so the chain is in no useful order.
wild_trie_node *wild_trie_get_child(wild_trie_node *node, uint8_t c) {
  if (wild_trie_node *found = wild_trie_child(node, c)) return found;
  auto *child =
      static_cast<wild_trie_node *>(object_stack_alloc(&trie_obstack, sizeof(wild_trie_node)));
  *child = {};
  child->c = c;
  // The tail points into the node itself, so a node must not be copied or moved once it exists.
  child->stmts_tail = &child->stmts;
  child->sibling = node->child;
  node->child = child;
  return child;
}

// Appends, so the rules at one node stay in the order they were attached. One rule can be listed
// twice at a node: the specs ".text.*" and ".text.?" share the prefix ".text.", and each adds an
// entry.
void wild_trie_attach(wild_trie_node *node, lang_wild_statement_type *stmt) {
  auto *entry =
      static_cast<wild_trie_entry *>(object_stack_alloc(&trie_obstack, sizeof(wild_trie_entry)));
  entry->next = nullptr;
  entry->stmt = stmt;
  // A zero-filled root has no tail yet.
  if (node->stmts_tail == nullptr) node->stmts_tail = &node->stmts;
  *node->stmts_tail = entry;
  node->stmts_tail = &entry->next;
}

// Attaches the rule once per section section_pattern, at the node where the section_pattern's
// literal prefix ends (below it, for a whole name, at its terminator).
void wild_trie_insert(lang_wild_statement_type *stmt) {
  // Without section specs there is no prefix to go by, so the rule sits at the root, where a
  // lookup for any section name starts.
  if (stmt->section_list == nullptr) {
    wild_trie_attach(&wild_trie, stmt);
    return;
  }
  for (wildcard_list *sec = stmt->section_list; sec != nullptr; sec = sec->next) {
    // A spec without a name counts as "*", whose empty prefix puts it at the root as well.
    const char *name = sec->section_pattern.name != nullptr ? sec->section_pattern.name : "*";
    wild_trie_node *node = &wild_trie;
    const char *p = name;
    for (; *p != '\0' && !is_wildcard_char(*p); ++p)
      node = wild_trie_get_child(node, static_cast<uint8_t>(*p));
    // Keeps exact names apart from wildcards: ".text*" is attached at the node of the last "t",
    // but ".text" one step lower, at that node's 0 child. A walk along ".text.hot" therefore meets
    // the first and not the second.
    if (*p == '\0') node = wild_trie_get_child(node, 0);
    wild_trie_attach(node, stmt);
  }
}

// The memory regions of an output section or overlay: a load region alone
// (no address, no run region) also serves as the run region.
void lang_get_regions(lang_memory_region_type **region, lang_memory_region_type **lma_region,
                      const char *memspec, const char *lma_memspec, bool have_lma, bool have_vma) {
  *lma_region = lang_memory_region_lookup(lma_memspec, false);
  // With "AT> ROM" and nothing else, both regions become ROM. Once the section also has an address
  // or names a run region, the run region is looked up from `memspec` instead.
  bool default_run_region = memspec == nullptr || strcmp(memspec, default_region_name) == 0;
  if (lma_memspec != nullptr && !have_vma && default_run_region)
    *region = *lma_region;
  else
    *region = lang_memory_region_lookup(memspec, false);

  // Both regions are already set by now; this only reports the conflict.
  if (have_lma && lma_memspec != nullptr)
    info_stderr("%X%P:%pS: section has both a load address and a load region\n", no_position);
}

// Keeps `list` itself, not a copy, so its names must live as long as the check does.
void add_nocrossrefs(name_list *list, bool onlyfirst) {
  auto *n = stat_alloc_record<lang_nocrossrefs>();
  n->next = nocrossref_list;
  n->list = list;
  n->onlyfirst = onlyfirst;
  nocrossref_list = n;
  link_info.notice_all = 1;
}

// Each byte becomes a BYTE data statement of its own in the current statement list.
void add_byte(unsigned value) {
  lang_add_data(BYTE, exp_new_integer(value));
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

} // namespace

// Scans the siblings one by one and returns null when no child has `c`; it never changes the trie.
wild_trie_node *wild_trie_child(const wild_trie_node *node, uint8_t c) {
  for (wild_trie_node *child = node->child; child != nullptr; child = child->sibling)
    if (child->c == c) return child;
  return nullptr;
}

void qkbuild_init() {
  current_output_section_statement = nullptr;
  overlay_state = {};
  program_header_list = nullptr;
  // The tail may still point into the last header of an earlier list, so it has to go back to the
  // head together with it.
  program_header_tail = &program_header_list;
  floating_point_support = false;
  // The old nodes stay in the trie's object stack until the end of the run.
  wild_trie = {};
  // Zeroing cleared the tail, and it must point into the root itself for the next append.
  wild_trie.stmts_tail = &wild_trie.stmts;
}

// ---------------------------------------------------------------------------
// Statements

void lang_add_data(int32_t type, exp_node_type *exp) {
  // Like the other statements added here, it lands in whichever list push_stat_ptr made current:
  // the body of an open section or group, or the enclosing list. The expression is stored as a
  // tree and not evaluated here.
  auto *s = new_stat<lang_data_statement_type>(lang_data_statement_enum, current_statement_list);
  s->type = type;
  s->exp = exp;
}

void lang_add_fill(fill_type *fill) {
  auto *s = new_stat<lang_fill_statement_type>(lang_fill_statement_enum, current_statement_list);
  s->fill = fill;
}

lang_assignment_statement_type *lang_add_assignment(exp_node_type *exp) {
  auto *s = new_stat<lang_assignment_statement_type>(lang_assignment_statement_enum,
                                                     current_statement_list);
  s->exp = exp;
  return s;
}

void lang_add_attribute(lang_statement_enum kind) {
  // Only the common header is allocated, so `kind` must be one that has no fields of its own.
  new_statement(kind, sizeof(lang_statement_header_type), current_statement_list);
}

void lang_add_target(const char *name) {
  auto *s =
      new_stat<lang_target_statement_type>(lang_target_statement_enum, current_statement_list);
  // The name is kept by pointer, not copied, so the caller's text must outlive the statement.
  s->target = name;
}

void lang_section_start(const char *name, exp_node_type *address, segment_type *segment) {
  auto *s =
      new_stat<lang_address_statement_type>(lang_address_statement_enum, current_statement_list);
  s->section_name = name;
  s->address = address;
  s->segment = segment;
}

void lang_add_reloc(zorv_reloc_code_real_type reloc, const reloc_howto_type *howto,
                    asection *section, const char *name, exp_node_type *addend) {
  auto *s = new_stat<lang_reloc_statement_type>(lang_reloc_statement_enum, current_statement_list);
  s->reloc = reloc;
  s->howto = howto;
  s->section = section;
  s->name = name;
  s->addend_exp = addend;
  // Starting values only: the addend is held as an expression, and no place in the output is known
  // yet.
  s->addend_value = 0;
  s->output_section = nullptr;
  s->output_offset = 0;
}

void lang_add_wild(wildcard_pattern *filespec, wildcard_list *section_list, bool keep_sections) {
  // The grammar prepends; the rule keeps the specs in written order.
  wildcard_list *ordered = nullptr;
  // Relinks the caller's nodes in place, without allocating: c, b, a becomes a, b, c. The pointer
  // the caller passed in then names the last node, so the list must not be used through it again.
  while (section_list != nullptr) {
    wildcard_list *next = section_list->next;
    section_list->next = ordered;
    ordered = section_list;
    section_list = next;
  }

  // An explicit request for no sorting, or for keeping the order, does not count as sorted.
  bool any_specs_sorted = false;
  for (wildcard_list *sec = ordered; sec != nullptr; sec = sec->next)
    if (sec->section_pattern.sorted != sort_none && sec->section_pattern.sorted != sort_keep_order)
      any_specs_sorted = true;

  // Stays null both for a missing file pattern and for "*", so later code has one form for "every
  // file". A name without wildcards refers to one particular file, which is why it sets
  // lang_has_input_file.
  const char *filename = nullptr;
  if (filespec != nullptr && filespec->name != nullptr) {
    if (strcmp(filespec->name, "*") != 0) {
      filename = filespec->name;
      if (!has_wildcard(filename)) lang_has_input_file = true;
    }
  }

  auto *s = new_stat<lang_wild_statement_type>(lang_wild_statement_enum, current_statement_list);
  s->filename = filename;
  // Reversing implies sorting by name, so a reversed pattern is marked sorted even when `sorted`
  // says otherwise.
  s->filenames_sorted =
      filespec != nullptr && (filespec->sorted == sort_by_name || filespec->reversed);
  s->filenames_reversed = filespec != nullptr && filespec->reversed;
  s->section_list = ordered;
  s->keep_sections = keep_sections;
  s->exclude_name_list = filespec != nullptr ? filespec->exclude_name_list : nullptr;
  s->section_flag_list = filespec != nullptr ? filespec->section_flag_list : nullptr;
  s->any_specs_sorted = any_specs_sorted;
  lang_list_init(&s->children);
  lang_list_init(&s->matching_sections);
  s->tree = nullptr;
  // Points into the statement itself, so the statement must stay where it was allocated.
  s->rightmost = &s->tree;

  // Measures the literal ends of each pattern: ".gnu.*.x" has length 8, prefix 5 and suffix 2. For
  // a name without wildcards all three are equal, as with ".text", which gives 5, 5 and 5.
  for (wildcard_list *sec = ordered; sec != nullptr; sec = sec->next) {
    wildcard_pattern &section_pattern = sec->section_pattern;
    if (section_pattern.name == nullptr) {
      section_pattern.namelen = section_pattern.prefixlen = section_pattern.suffixlen = 0;
      continue;
    }
    section_pattern.namelen = strlen(section_pattern.name);
    section_pattern.prefixlen = strcspn(section_pattern.name, "?*[");
    section_pattern.suffixlen = literal_suffix_length(section_pattern.name, section_pattern.namelen);
  }

  // Must come after `section_list` is set, because the insertion walks that list.
  wild_trie_insert(s);
}

void lang_add_insert(const char *where, bool is_before) {
  // Only records the request at this point of the tree; no statement is moved here.
  auto *s =
      new_stat<lang_insert_statement_type>(lang_insert_statement_enum, current_statement_list);
  s->where = where;
  s->is_before = is_before;
  // A script that only inserts does not replace the built-in script.
  current_script_file = previous_script_file;
}

void lang_enter_group() {
  // The group joins the enclosing list first, and only then does its own list become current. Each
  // call needs a matching lang_leave_group, or later statements end up inside the group.
  auto *g = new_stat<lang_group_statement_type>(lang_group_statement_enum, current_statement_list);
  lang_list_init(&g->children);
  push_stat_ptr(&g->children);
}

void lang_leave_group() {
  pop_stat_ptr();
}

// ---------------------------------------------------------------------------
// Output sections

lang_output_section_statement_type *lang_enter_output_section_statement(
    const char *name, exp_node_type *address_exp, section_type sectype,
    exp_node_type *sectype_value, exp_node_type *align, exp_node_type *subalign,
    exp_node_type *ebase, int32_t constraint, int32_t align_with_input) {
  // A section-ordering file only adds to the sections the script made.
  bool ordering = command_line.section_ordering_parsing;
  // An ordering file looks the section up with 0 and may get null. The message must then end the
  // link, since the lines after it use `os`.
  lang_output_section_statement_type *os =
      lang_output_section_statement_lookup(name, constraint, ordering ? 0 : 2);
  if (os == nullptr)
    info_stderr("%F%P:%pS: error: output section '%s' must already exist\n", no_position, name);
  current_output_section_statement = os;
  // In an ordering file the statements go to a separate list, and the early return leaves the
  // section's type, address and alignment as the script set them.
  push_stat_ptr(ordering ? &os->sort_children : &os->children);
  if (ordering) return os;

  // When a section is described more than once, the first address given stays, while the fields
  // below take the latest values.
  if (os->addr_tree == nullptr) os->addr_tree = address_exp;
  os->sectype = sectype;
  // The two typed kinds store their type expression and leave `flags` alone; every other kind sets
  // `flags` and leaves the expression alone.
  if (sectype == type_section || sectype == typed_readonly_section)
    os->sectype_value = sectype_value;
  else if (sectype == noload_section)
    os->flags = SEC_NEVER_LOAD;
  else
    os->flags = SEC_NO_FLAGS;
  os->block_value = 1;
  os->align_lma_with_input = align_with_input == ALIGN_WITH_INPUT;
  if (os->align_lma_with_input && align != nullptr)
    info_stderr("%F%P:%pS: error: align with input and explicit align specified\n", no_position);
  os->subsection_alignment = subalign;
  os->section_alignment = align;
  os->load_base = ebase;
  return os;
}

void lang_leave_output_section_statement(fill_type *fill, const char *memspec,
                                         lang_output_section_phdr_list *phdrs,
                                         const char *lma_memspec) {
  // Comes before the ordering check because entering pushed a list in both cases; returning first
  // would leave the stack unbalanced.
  pop_stat_ptr();
  if (command_line.section_ordering_parsing) return;
  lang_output_section_statement_type *os = current_output_section_statement;
  // The load address and the run address were stored on entry; here only their presence matters,
  // to choose the regions.
  lang_get_regions(&os->region, &os->lma_region, memspec, lma_memspec, os->load_base != nullptr,
                   os->addr_tree != nullptr);
  os->fill = fill;
  os->phdrs = phdrs;
}

// ---------------------------------------------------------------------------
// Overlays

void lang_enter_overlay(exp_node_type *vma_expr, exp_node_type *subalign) {
  // The grammar has no nested overlays: an open one is a fault of ours.
  if (overlay_state.open) qk_internal_error("qklang", 9232);
  // Stays set until lang_leave_overlay. In between, each section is a pair of
  // lang_enter_overlay_section and lang_leave_overlay_section calls.
  overlay_state.open = true;
  overlay_state.vma_expr = vma_expr;
  overlay_state.subalign = subalign;
}

void lang_enter_overlay_section(const char *name) {
  // For sections .a, .b and .c, only .a gets the overlay's own address expression. The line after
  // this call replaces it with ADDR(.a), which .b and .c then receive.
  lang_enter_output_section_statement(name, overlay_state.vma_expr, overlay_section, nullptr,
                                      nullptr, overlay_state.subalign, nullptr, 0, 0);

  // Every later section starts where the first one does.
  if (overlay_state.list == nullptr) overlay_state.vma_expr = exp_new_name(ADDR, name);

  // Prepending makes the head the last section and the tail the first; lang_leave_overlay depends
  // on both ends.
  auto *n = stat_alloc_record<overlay_list>();
  n->os = current_output_section_statement;
  n->next = overlay_state.list;
  overlay_state.list = n;

  // Sizes are not known yet, so the maximum is built as an expression: after three sections it is
  // MAX(MAX(SIZEOF(.a), SIZEOF(.b)), SIZEOF(.c)).
  exp_node_type *size = exp_new_name(SIZEOF, name);
  overlay_state.max_size = overlay_state.max_size == nullptr
                               ? size
                               : exp_new_binary(MAX_K, overlay_state.max_size, size);
}

void lang_leave_overlay_section(fill_type *fill, lang_output_section_phdr_list *phdrs) {
  const char *name = current_output_section_statement->name;
  // The section is closed before the symbols are added, so the assignments follow it in the
  // enclosing list instead of becoming part of its body. The default region is provisional:
  // lang_leave_overlay sets the final one.
  lang_leave_output_section_statement(fill, default_region_name, phdrs, nullptr);

  // Symbols for the code that copies the sections into place.
  std::string clean;
  // Drops what is neither a letter, a digit nor "_": ".ovl.a_1" becomes "ovla_1" and gives
  // __load_start_ovla_1 and __load_stop_ovla_1.
  for (const char *p = name; *p != '\0'; ++p)
    if (char_is_alnum(*p) || *p == '_') clean += *p;

  // The expression keeps the pointer, so the name needs storage that outlasts the local string.
  const char *start = stat_strdup("__load_start_" + clean);
  lang_add_assignment(exp_new_provide(start, exp_new_name(LOADADDR, name), false));
  const char *stop = stat_strdup("__load_stop_" + clean);
  // The stop symbol is one past the last byte, so stop minus start is the number of bytes to copy.
  lang_add_assignment(exp_new_provide(
      stop, exp_new_binary('+', exp_new_name(LOADADDR, name), exp_new_name(SIZEOF, name)), false));
}

void lang_leave_overlay(exp_node_type *lma_expr, bool nocrossrefs, fill_type *fill,
                        const char *memspec, lang_output_section_phdr_list *phdrs,
                        const char *lma_memspec) {
  lang_memory_region_type *region;
  lang_memory_region_type *lma_region;
  // The overlay's address is passed as absent, so a load region alone serves as the run region
  // even if the overlay was given an address.
  lang_get_regions(&region, &lma_region, memspec, lma_memspec, lma_expr != nullptr, false);

  // "." goes past the largest section.
  if (overlay_state.list != nullptr) {
    // The head is the last section, so "." moves only after the whole overlay is placed. With
    // sizes 0x100, 0x300 and 0x200 it becomes ADDR(.a) + 0x300.
    lang_output_section_statement_type *newest = overlay_state.list->os;
    newest->update_dot = 1;
    newest->update_dot_tree = exp_new_assign(
        ".", exp_new_binary('+', overlay_state.vma_expr, overlay_state.max_size), false);
  }

  name_list *names = nullptr;
  // Runs from the last section to the first, so the node without a successor is the first section
  // of the overlay.
  for (overlay_list *l = overlay_state.list; l != nullptr; l = l->next) {
    lang_output_section_statement_type *os = l->os;
    // A fill written on the section itself wins over the overlay's; program headers follow the
    // same rule below.
    if (fill != nullptr && os->fill == nullptr) os->fill = fill;
    os->region = region;
    os->lma_region = lma_region;
    // Only the first section has a load address; the others follow it.
    if (l->next == nullptr) {
      os->load_base = lma_expr;
      os->sectype = first_overlay_section;
    }
    if (phdrs != nullptr && os->phdrs == nullptr) os->phdrs = phdrs;
    if (nocrossrefs) {
      // Prepending while walking backwards puts the names back in script order. They form one
      // list, so the check covers the overlay's sections against each other.
      auto *n = stat_alloc_record<name_list>();
      n->name = os->name;
      n->next = names;
      names = n;
    }
  }
  if (names != nullptr) lang_add_nocrossref(names);

  // Also clears `open`, without which the next overlay would stop with an internal error.
  overlay_state = {};
}

// ---------------------------------------------------------------------------
// Settings

void lang_add_entry(const char *name, bool cmdline) {
  // An entry from the command line wins over every script's.
  if (cmdline || !entry_from_cmdline) {
    // Among scripts the latest entry wins, as the flag stays false; the same holds among
    // command-line entries.
    entry_symbol_chain.name = name;
    entry_from_cmdline = cmdline;
  }
}

void lang_default_entry(const char *name) {
  default_entry_name = name;
}

void lang_add_output_format(const char *format, const char *big, const char *little,
                            bool from_script) {
  // The first format chosen stands against later scripts, but a call from the command line always
  // replaces it.
  if (output_target_name != nullptr && from_script) return;
  // -EB or -EL selects the matching variant; when that variant is null, the plain `format` is
  // used.
  if (command_line.endian == ENDIAN_BIG && big != nullptr)
    format = big;
  else if (command_line.endian == ENDIAN_LITTLE && little != nullptr)
    format = little;
  output_target_name = format;
}

void lang_startup(const char *name) {
  // The first input statement is a placeholder without a file name, made before scripts are read.
  // STARTUP fills it in, so a name already there means a second STARTUP.
  lang_input_statement_type *first = first_input_statement;
  if (first == nullptr) QK_INTERNAL_ERROR();
  if (first->filename != nullptr) info_stderr("%F%P: multiple STARTUP files\n");
  first->filename = name;
  first->local_sym_name = name;
  // Turns the placeholder into an input that is really loaded.
  first->flags.real = 1;
}

void lang_float(bool maybe) {
  floating_point_support = maybe;
}

void lang_add_map(const char *) {}

void lang_new_phdr(const char *name, exp_node_type *type, bool filehdr, bool phdrs,
                   exp_node_type *at, exp_node_type *flags) {
  auto *n = stat_alloc_record<lang_phdr>();
  n->next = nullptr;
  n->name = name;
  // Evaluated at once because the check below needs the number; `at` and `flags` stay expressions.
  n->type = exp_get_vma(type, nullptr, 0, "program header type");
  n->filehdr = filehdr;
  n->phdrs = phdrs;
  n->at = at;
  n->flags = flags;

  constexpr uint64_t pt_load = 1;
  // Only a loadable header that carries the file or program headers is checked, and only against
  // those before it. A PT_LOAD without either, followed by one with FILEHDR, is reported; the
  // opposite order is accepted.
  if (n->type == pt_load && (filehdr || phdrs)) {
    for (lang_phdr *p = program_header_list; p != nullptr; p = p->next)
      if (p->type == pt_load && !(p->filehdr || p->phdrs)) {
        info_stderr("%X%P:%pS: PHDRS and FILEHDR are not supported when prior PT_LOAD "
                    "headers lack them\n",
                    no_position);
        // One message per new header is enough, however many earlier ones conflict.
        break;
      }
  }

  *program_header_tail = n;
  // Appending keeps the headers in script order, which the check above also relies on.
  program_header_tail = &n->next;
}

void lang_add_nocrossref(name_list *list) {
  add_nocrossrefs(list, false);
}

void lang_add_nocrossref_to(name_list *list) {
  add_nocrossrefs(list, true);
}

void lang_add_version_string() {
  // When the version is off nothing is added, not even the closing zero byte.
  if (!linker_version_enabled) return;
  // The line print_version prints, without its newline.
  std::string line = std::string("vemo qk ") + qk_version_text;
  for (char c : line)
    add_byte(static_cast<unsigned char>(c));
  add_byte(0);
}

void lang_add_string(const char *text) {
  // Emits one byte per character after resolving escapes, then a closing zero; an empty text gives
  // just the zero. Whenever an escape uses more characters, `p` is left on the last one used, and
  // the loop steps past it.
  for (const char *p = text; *p != '\0'; ++p) {
    unsigned c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      // A backslash at the very end escapes nothing and stands for itself;
      // reading on would run past the text.
      if (p[1] == '\0') {
        add_byte(c);
        break;
      }
      ++p;
      switch (*p) {
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Takes one to three octal digits: "\101" goes 1, then 8, then 65, which is "A". In "\08"
        // the 8 is not octal, so the result is a zero byte followed by "8".
        unsigned value = static_cast<unsigned>(*p - '0');
        if (is_octal(p[1])) {
          value = value * 8 + static_cast<unsigned>(p[1] - '0');
          ++p;
          if (is_octal(p[1])) {
            // Tried in a separate variable so it can be dropped: "\400" reaches 32 after two
            // digits and would reach 256, so it gives the byte 32 followed by the character "0".
            unsigned three = value * 8 + static_cast<unsigned>(p[1] - '0');
            // Three digits above 255: the third is an ordinary character.
            if (three <= 255) {
              value = three;
              ++p;
            }
          }
        }
        c = value;
        break;
      }
      default:
        // Any other escaped character stands for itself, which is how a double backslash or an
        // escaped quote yields one character.
        c = static_cast<unsigned char>(*p);
        break;
      }
    }
    add_byte(c);
  }
  add_byte(0);
}

void lang_script_feature(const char *text) {
  const char *p = text;
  // Words may be separated by commas, spaces or any mix of them, and case does not matter:
  // "sane_expr" matches too. An unknown word is reported and the rest are still read.
  while (*p != '\0') {
    while (*p == ',' || char_is_space(*p))
      ++p;
    const char *word = p;
    while (*p != '\0' && *p != ',' && !char_is_space(*p))
      ++p;
    // Happens when separators end the text; `p` is then at the terminator and the outer loop
    // stops.
    if (p == word) continue;
    std::string name(word, static_cast<size_t>(p - word));
    std::string upper;
    for (char c : name)
      upper += static_cast<char>(char_toupper(c));
    if (upper == "SANE_EXPR")
      config.sane_expr = true;
    else
      info_stderr("%X%P: unknown feature `%s'\n", name.c_str());
  }
}

void lang_add_unique(const char *pattern) {
  // Compares the pattern texts exactly, so a repeated pattern is added once, but two different
  // patterns that match the same sections are both kept.
  for (unique_sections *u = unique_section_patterns; u != nullptr; u = u->next)
    if (strcmp(u->name, pattern) == 0) return;
  auto *u = static_cast<unique_sections *>(checked_malloc(sizeof(unique_sections)));
  // Takes its own copy, so the caller's text need not live on.
  u->name = checked_strdup(pattern);
  u->next = unique_section_patterns;
  unique_section_patterns = u;
}
