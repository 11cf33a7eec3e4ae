// The statement tree: allocation, lists, walkers, the output-section table,
// memory regions and the memory-usage report.
//
// The tree is built by the command line and the scripts and then walked by
// the link driver phase by phase. Statements are plain records from one
// object stack; the walkers here know which kinds hold lists of their own
// (groups, output sections, wildcard rules, the constructors marker) and
// treat a kind they do not know as an internal error, since it can only come
// from a fault in the front end.
#include "linker/qklang.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "linker/qkbuild.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkmisc.h"
#include "linker/qkobjonly.h"
#include "objfile/core/hash.h"
#include "utility/checked_alloc.h"

lang_statement_list_type root_statement_list;
lang_statement_list_type *current_statement_list;
lang_statement_list_type *statement_list_stack[lang_statement_list_stack_size];
int statement_list_stack_depth;
lang_chain<lang_input_statement_type> input_statement_chain;
lang_chain<lang_input_statement_type> loaded_file_chain;
lang_chain<lang_output_section_statement_type> output_section_chain;
lang_chain<lang_memory_region_type> memory_region_list = {nullptr, &memory_region_list.head};
lang_input_statement_type *first_input_statement;
lang_output_section_statement_type *abs_output_section;
lang_statement_list_type constructor_list = {nullptr, &constructor_list.head};
zorv_hash_table output_section_statement_table;
object_stack stat_obstack;
object_stack trie_obstack;
int32_t statement_iteration;

namespace {

// Whether -o, OUTPUT or NAME has named the output yet: OUTPUT and NAME only
// fill in a name nobody gave.
bool output_filename_given;

// The region that sizing makes for sections no MEMORY region takes.
constexpr const char default_region_name[] = "*default*";

char *stat_strdup(const char *text) {
  return static_cast<char *>(object_stack_copy0(&stat_obstack, text, strlen(text)));
}

// The record whose `next_os` the chain's tail points at.
lang_output_section_statement_type *last_output_section() {
  if (output_section_chain.head == nullptr) return nullptr;
  auto *field = reinterpret_cast<char *>(output_section_chain.tail);
  return reinterpret_cast<lang_output_section_statement_type *>(
      field - offsetof(lang_output_section_statement_type, next_os));
}

// The link that holds the first input-file statement at or after `*link`,
// descending into groups, output sections and wildcard rules; the list's
// final null link when there is none.
lang_statement_union_type **find_next_input_link(lang_statement_union_type **link) {
  for (; *link != nullptr; link = &(*link)->header.next) {
    lang_statement_union_type *s = *link;
    lang_statement_union_type **inner;
    switch (s->header.kind) {
    case lang_input_statement_enum:
      return link;
    case lang_group_statement_enum:
      inner = &s->group_statement.children.head;
      break;
    case lang_output_section_statement_enum:
      inner = &s->output_section_statement.children.head;
      break;
    case lang_wild_statement_enum:
      inner = &s->wild_statement.children.head;
      break;
    default:
      continue;
    }
    inner = find_next_input_link(inner);
    if (*inner != nullptr) return inner;
  }
  return link;
}

// Fills a new output-section statement and links it into the current
// list and at the end of the output-section chain.
void init_output_section_statement(out_section_hash_entry *entry) {
  lang_output_section_statement_type *os = &entry->s;
  memset(os, 0, sizeof *os);
  entry->dup_head = nullptr;
  os->header.kind = lang_output_section_statement_enum;
  os->block_value = 1;
  lang_list_init(&os->children);
  lang_list_init(&os->sort_children);
  lang_statement_append(current_statement_list, reinterpret_cast<lang_statement_union_type *>(os),
                        &os->header.next);
  os->prev_os = last_output_section();
  *output_section_chain.tail = os;
  output_section_chain.tail = &os->next_os;
}

// Gives a fresh statement its name and constraint.
void name_output_section_statement(out_section_hash_entry *entry, int32_t constraint, int create) {
  entry->s.name = entry->root.string;
  entry->s.constraint = constraint;
  entry->s.dup_output = constraint == lang_constraint_special || create == 2;
}

} // namespace

// ---------------------------------------------------------------------------
// Allocation and lists

void *stat_alloc(size_t size) {
  void *p = object_stack_alloc(&stat_obstack, size);
  memset(p, 0, size);
  return p;
}

void lang_list_init(lang_statement_list_type *list) {
  list->head = nullptr;
  list->tail = &list->head;
}

void lang_statement_append(lang_statement_list_type *list, lang_statement_union_type *element,
                           lang_statement_union_type **field) {
  *list->tail = element;
  list->tail = field;
}

lang_statement_union_type *new_statement(lang_statement_enum kind, size_t size,
                                         lang_statement_list_type *list) {
  auto *s = static_cast<lang_statement_union_type *>(stat_alloc(size));
  s->header.kind = kind;
  s->header.next = nullptr;
  lang_statement_append(list, s, &s->header.next);
  return s;
}

void push_stat_ptr(lang_statement_list_type *list) {
  if (statement_list_stack_depth >= lang_statement_list_stack_size)
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__, "void push_stat_ptr(lang_statement_list_type *)");
  statement_list_stack[statement_list_stack_depth++] = current_statement_list;
  current_statement_list = list;
}

void pop_stat_ptr() {
  if (statement_list_stack_depth <= 0)
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__, "void pop_stat_ptr(void)");
  current_statement_list = statement_list_stack[--statement_list_stack_depth];
}

// ---------------------------------------------------------------------------
// Walkers

void lang_for_each_statement_worker(lang_statement_func func, lang_statement_union_type *s) {
  for (; s != nullptr; s = s->header.next) {
    func(s);
    switch (s->header.kind) {
    case lang_constructors_statement_enum:
      lang_for_each_statement_worker(func, constructor_list.head);
      break;
    case lang_output_section_statement_enum:
      if (s->output_section_statement.constraint != lang_constraint_disabled)
        lang_for_each_statement_worker(func, s->output_section_statement.children.head);
      break;
    case lang_wild_statement_enum:
      lang_for_each_statement_worker(func, s->wild_statement.children.head);
      break;
    case lang_group_statement_enum:
      lang_for_each_statement_worker(func, s->group_statement.children.head);
      break;
    case lang_data_statement_enum:
    case lang_reloc_statement_enum:
    case lang_object_symbols_statement_enum:
    case lang_output_statement_enum:
    case lang_target_statement_enum:
    case lang_input_section_enum:
    case lang_input_statement_enum:
    case lang_assignment_statement_enum:
    case lang_padding_statement_enum:
    case lang_address_statement_enum:
    case lang_fill_statement_enum:
    case lang_insert_statement_enum:
      break;
    default: // a matcher outside its rule, or no kind at all
      qk_internal_error(QK_SOURCE_MODULE, __LINE__);
    }
  }
}

void lang_for_each_statement(lang_statement_func func) {
  lang_for_each_statement_worker(func, root_statement_list.head);
}

void lang_for_each_input_statement(void (*func)(lang_input_statement_type *)) {
  for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
       f = f->next_real_file)
    if (f->flags.real) func(f);
}

void lang_for_each_loaded_file(void (*func)(lang_input_statement_type *)) {
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded)
    if (f->flags.real) func(f);
}

lang_statement_union_type **find_before_next_input_statement(lang_statement_union_type *s) {
  return find_next_input_link(&s->header.next);
}

// ---------------------------------------------------------------------------
// Start and end of a link

void lang_init(bool again) {
  if (!again) {
    object_stack_begin(&stat_obstack, 1000, 0, checked_malloc, free);
    object_stack_begin(&trie_obstack, 0, 0, checked_malloc, free);
    // A link starts with no output name given; the object-only pass keeps
    // the one its first pass was given.
    output_filename_given = false;
  }

  current_statement_list = &root_statement_list;
  statement_list_stack_depth = 0;
  // The scripts are read afresh: no rule of an earlier reading may match.
  qkbuild_init();

  if (!zorv_hash_table_init_with_size(&output_section_statement_table,
                                      output_section_statement_newfunc,
                                      sizeof(out_section_hash_entry), 61))
    info_stderr("%F%P: can not create hash table: %E\n");

  // The object-only pass (again) reads the lists the first pass filled.
  if (!again) cmdline_object_only_lists_init();
  lang_list_init(&root_statement_list);
  lang_list_init(&input_statement_chain);
  lang_list_init(&output_section_chain);
  lang_list_init(&loaded_file_chain);

  // A marker for the start of the inputs: files that plugins add go after it.
  auto *first =
      new_stat<lang_input_statement_type>(lang_input_statement_enum, current_statement_list);
  first->flags.sysrooted = input_flags.sysrooted;
  first->flags.dynamic = input_flags.dynamic;
  first->flags.copy_dt_needed = input_flags.copy_dt_needed;
  first->flags.as_needed = input_flags.as_needed;
  first->flags.whole_archive = input_flags.whole_archive;
  first->flags.search_dirs = 1;
  *input_statement_chain.tail = first;
  input_statement_chain.tail = &first->next_real_file;
  first_input_statement = first;
  lang_has_input_file = true;

  abs_output_section =
      lang_output_section_statement_lookup(zorv_abs_section_ptr->name, lang_constraint_none, 1);
  abs_output_section->zorv_section = zorv_abs_section_ptr;

  as_needed_map_notes = nullptr;
}

void lang_finish() {
  zorv_hash_table_free(&output_section_statement_table);
  qkfile_free_lists();
}

// ---------------------------------------------------------------------------
// Output-section statements

zorv_hash_entry *output_section_statement_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                                  const char *string) {
  if (entry == nullptr) {
    entry =
        static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(out_section_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, string);
  if (entry != nullptr)
    init_output_section_statement(reinterpret_cast<out_section_hash_entry *>(entry));
  return entry;
}

lang_output_section_statement_type *
lang_output_section_statement_lookup(const char *name, int32_t constraint, int create) {
  auto *entry = reinterpret_cast<out_section_hash_entry *>(
      zorv_hash_lookup(&output_section_statement_table, name, create != 0, false));
  if (entry == nullptr) {
    if (create != 0) info_stderr("%F%P: failed creating section `%s': %E\n", name);
    return nullptr;
  }

  if (entry->s.name == nullptr) {
    // Fresh: the constructor has linked it in.
    name_output_section_statement(entry, constraint, create);
    return &entry->s;
  }

  out_section_hash_entry *first = entry;
  if (!(create == 2 || (create == 1 && constraint == lang_constraint_special))) {
    // Statements of one name are adjacent in the bucket, oldest first.
    for (out_section_hash_entry *e = first; e != nullptr && e->root.hash == first->root.hash &&
                                            strcmp(e->root.string, first->root.string) == 0;
         e = reinterpret_cast<out_section_hash_entry *>(e->root.next)) {
      if (constraint == e->s.constraint ||
          (constraint == lang_constraint_none && e->s.constraint != lang_constraint_disabled))
        return &e->s;
    }
    if (create == 0) return nullptr;
  }

  // Another statement of the same name, after the newest one.
  out_section_hash_entry *newest = first->dup_head != nullptr ? first->dup_head : first;
  auto *dup = reinterpret_cast<out_section_hash_entry *>(
      output_section_statement_newfunc(nullptr, &output_section_statement_table, name));
  if (dup == nullptr) info_stderr("%F%P: failed creating section `%s': %E\n", name);
  dup->root = newest->root; // name, hash and the bucket link
  newest->root.next = &dup->root;
  output_section_statement_table.count++;
  first->dup_head = dup;
  name_output_section_statement(dup, constraint, create);
  return &dup->s;
}

// ---------------------------------------------------------------------------
// Memory regions

lang_memory_region_type *lang_memory_region_lookup(const char *name, bool create) {
  if (name == nullptr) return nullptr;

  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next)
    for (lang_memory_region_name *n = &r->name_list; n != nullptr; n = n->next)
      if (strcmp(n->name, name) == 0) {
        if (create)
          info_stderr("%P:%pS: warning: redeclaration of memory region `%s'\n",
                      static_cast<exp_node_type *>(nullptr), name);
        return r;
      }

  if (!create && strcmp(name, default_region_name) != 0)
    info_stderr("%P:%pS: warning: memory region `%s' not declared\n",
                static_cast<exp_node_type *>(nullptr), name);

  auto *region = stat_alloc_record<lang_memory_region_type>();
  region->name_list.name = stat_strdup(name);
  region->length = ~zorv_size_type(0);
  *memory_region_list.tail = region;
  memory_region_list.tail = &region->next;
  return region;
}

void lang_memory_region_alias(const char *alias, const char *region_name) {
  const auto *no_node = static_cast<exp_node_type *>(nullptr);
  if (strcmp(region_name, default_region_name) == 0 || strcmp(alias, default_region_name) == 0)
    info_stderr("%F%P:%pS: error: alias for default memory region\n", no_node);

  lang_memory_region_type *region = nullptr;
  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next)
    for (lang_memory_region_name *n = &r->name_list; n != nullptr; n = n->next) {
      if (strcmp(n->name, alias) == 0)
        info_stderr("%F%P:%pS: error: redefinition of memory region alias `%s'\n", no_node, alias);
      if (region == nullptr && strcmp(n->name, region_name) == 0) region = r;
    }

  if (region == nullptr)
    info_stderr("%F%P:%pS: error: memory region `%s' for alias `%s' does not exist\n", no_node,
                region_name, alias);

  auto *n = stat_alloc_record<lang_memory_region_name>();
  n->name = stat_strdup(alias);
  n->next = region->name_list.next;
  region->name_list.next = n;
}

void lang_set_flags(lang_memory_region_type *region, const char *flags, int invert) {
  flagword *word = invert != 0 ? &region->not_flags : &region->flags;
  for (const char *p = flags; *p != '\0'; ++p) {
    switch (*p) {
    case 'A':
    case 'a':
      *word |= SEC_ALLOC;
      break;
    case 'R':
    case 'r':
      *word |= SEC_READONLY;
      break;
    case 'W':
    case 'w':
      *word |= SEC_DATA;
      break;
    case 'X':
    case 'x':
      *word |= SEC_CODE;
      break;
    case 'L':
    case 'l':
    case 'I':
    case 'i':
      *word |= SEC_LOAD;
      break;
    case '!':
      word = word == &region->flags ? &region->not_flags : &region->flags;
      break;
    default: {
      // The message shows the character itself; the formatter has no
      // character directive, so it goes in as a one-character text.
      const char text[2] = {*p, '\0'};
      info_stderr("%F%P: invalid character %s (%d) in flags\n", static_cast<const char *>(text),
                  static_cast<int>(*p));
    }
    }
  }
}

// ---------------------------------------------------------------------------
// The output file name

void lang_set_output_file_name(const char *name, bool from_script) {
  if (from_script && output_filename_given) return;
  output_filename = name;
  output_filename_given = true;
}

void lang_add_output_statement() {
  auto *s =
      new_stat<lang_output_statement_type>(lang_output_statement_enum, current_statement_list);
  s->name = output_filename;
}

void *lang_get_emul_data(lang_output_section_statement_type *os) {
  return os->emul_data;
}

// ---------------------------------------------------------------------------
// --print-memory-usage

void print_region_size(zorv_size_type size) {
  constexpr zorv_size_type kb = zorv_size_type(1) << 10;
  constexpr zorv_size_type mb = zorv_size_type(1) << 20;
  constexpr zorv_size_type gb = zorv_size_type(1) << 30;
  if (size != 0 && size % gb == 0)
    printf("%10" PRIu64 " GB", size / gb);
  else if (size != 0 && size % mb == 0)
    printf("%10" PRIu64 " MB", size / mb);
  else if (size != 0 && size % kb == 0)
    printf("%10" PRIu64 " KB", size / kb);
  else
    printf(" %10" PRIu64 " B", size);
}

void lang_print_memory_usage() {
  printf("Memory region         Used Size  Region Size  %%age Used\n");
  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next) {
    // The catch-all region made by sizing is no region the user declared.
    if (strcmp(r->name_list.name, default_region_name) == 0) continue;
    zorv_vma used = r->current - r->origin;
    printf("%16s: ", r->name_list.name);
    print_region_size(used);
    print_region_size(r->length);
    if (r->length != 0) {
      double percent = static_cast<double>(used) * 100.0 / static_cast<double>(r->length);
      printf("    %6.2f%%", percent);
    }
    printf("\n");
  }
}
