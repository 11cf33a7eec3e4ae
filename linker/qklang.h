// The statement tree.
//
// Everything the command line and the scripts say about the output is kept
// as a tree of statements: input files, wildcard rules inside output
// sections, the output sections themselves, assignments, data, fills,
// memory regions. The link driver walks the tree phase by phase and adds to
// it as it goes (the input sections each rule matched, padding). Statements
// are plain records that all begin with the same header, linked into lists;
// groups, output sections and wildcard rules hold lists of their own.
//
// Every statement, region and list node comes zero-filled from one object
// stack and lives until the end of the run, so nothing here is freed one by
// one. Output-section statements are also entered in a hash table by name,
// because the mapping, the expression evaluator and the segment code look
// them up many times per link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "linker/qk.h"
#include "objfile/core/zorv.h"
#include "utility/object_stack.h"

// Records of other front-end modules that statements point to.
struct exp_node_type; // an expression node
struct fill_type;     // a fill pattern {size, bytes}
struct segment_type;  // a segment option record {next, name, value, used}
struct ctf_archive_t; // a CTF archive
struct flag_info;     // INPUT_SECTION_FLAGS of a wildcard rule

struct lang_statement_union_type;

enum lang_statement_enum : int32_t {
  lang_address_statement_enum = 0,
  lang_assignment_statement_enum = 1,
  lang_data_statement_enum = 2,
  lang_fill_statement_enum = 3,
  lang_group_statement_enum = 4,
  lang_input_section_enum = 5,
  lang_input_matcher_enum = 6,
  lang_input_statement_enum = 7,
  lang_insert_statement_enum = 8,
  lang_output_section_statement_enum = 9,
  lang_output_statement_enum = 10,
  lang_padding_statement_enum = 11,
  lang_reloc_statement_enum = 12,
  lang_target_statement_enum = 13,
  lang_wild_statement_enum = 14,
  lang_constructors_statement_enum = 15,
  lang_object_symbols_statement_enum = 16,
};

// Output-section constraints; the values are the script tokens that ask for
// them, so the grammar passes its token codes straight through.
inline constexpr int32_t lang_constraint_none = 0;
inline constexpr int32_t lang_constraint_only_if_ro = 387; // ONLY_IF_RO
inline constexpr int32_t lang_constraint_only_if_rw = 388; // ONLY_IF_RW
inline constexpr int32_t lang_constraint_special = 389;    // SPECIAL
inline constexpr int32_t lang_constraint_disabled = -1;

// Data-statement kinds, likewise the tokens QUAD, SQUAD, LONG, SHORT, BYTE.
inline constexpr int32_t lang_data_quad = 283;
inline constexpr int32_t lang_data_squad = 284;
inline constexpr int32_t lang_data_long = 285;
inline constexpr int32_t lang_data_short = 286;
inline constexpr int32_t lang_data_byte = 287;

struct lang_statement_header_type {
  lang_statement_union_type *next; // next statement of the same list
  lang_statement_enum kind;
};

// A list of statements; appending stores through `tail`.
struct lang_statement_list_type {
  lang_statement_union_type *head;  // first statement or NULL
  lang_statement_union_type **tail; // the last statement's `next`, or `head`
};

// A chain of records that link through a field of their own (input files
// in creation or load order, output sections in creation order, regions).
template <typename T> struct lang_chain {
  T *head;
  T **tail;
};

struct lang_input_statement_type;
struct lang_output_section_statement_type;
struct lang_memory_region_type;

// A list of names (EXCLUDE_FILE lists, NOCROSSREFS ...).
struct name_list {
  name_list *next;
  const char *name;
};

enum sort_type : int32_t {
  sort_none = 0,
  sort_by_name = 1,
  sort_by_alignment = 2,
  sort_by_name_alignment = 3,
  sort_by_alignment_name = 4,
  sort_keep_order = 5, // SORT_NONE: keep input order even under --sort-section
  sort_by_init_priority = 6,
};

// One section section_pattern of a wildcard rule.
struct wildcard_pattern {
  const char *name;             // NULL stands for "*"
  name_list *exclude_name_list; // EXCLUDE_FILE inside the section pattern
  flag_info *section_flag_list;
  size_t namelen;
  size_t prefixlen; // characters before the first "?", "*" or "["
  size_t suffixlen; // characters after the last "?", "*" or "]"
  sort_type sorted;
  bool reversed;
};

struct wildcard_list {
  wildcard_list *next;
  wildcard_pattern section_pattern;
};

// A node of a wildcard rule's sort tree.
struct lang_section_bst_type {
  asection *section;
  void *pattern;
  lang_section_bst_type *left;
  lang_section_bst_type *right;
};

// A program header named by an output section (":phdr").
struct lang_output_section_phdr_list {
  lang_output_section_phdr_list *next;
  const char *name;
  bool used;
};

// Kind 0: an address for a section (-Ttext, --section-start, the segment options).
struct lang_address_statement_type {
  lang_statement_header_type header;
  const char *section_name;
  exp_node_type *address;
  segment_type *segment; // the segment option that made it, or NULL
};

// Kind 1.
struct lang_assignment_statement_type {
  lang_statement_header_type header;
  exp_node_type *exp; // an assign, provide or assert node
};

// Kind 2: QUAD, SQUAD, LONG, SHORT or BYTE.
struct lang_data_statement_type {
  lang_statement_header_type header;
  int32_t type;
  exp_node_type *exp;
  zorv_vma value; // set by the assignment walk
  asection *output_section;
  zorv_vma output_offset;
};

// Kind 3: FILL, or "=fill" of an output section.
struct lang_fill_statement_type {
  lang_statement_header_type header;
  fill_type *fill;
  int32_t size;
  asection *output_section;
};

// Kind 4: GROUP, or --start-group ... --end-group.
struct lang_group_statement_type {
  lang_statement_header_type header;
  lang_statement_list_type children;
};

// Kind 5: an input section placed in an output section.
struct lang_input_section_type {
  lang_statement_header_type header;
  asection *section;
  void *pattern; // the wildcard rule's first section section_pattern
};

// Kind 6: a match waiting on a wildcard rule's `matching_sections`; never
// in a statement list.
struct lang_input_matcher_type {
  lang_statement_header_type header;
  asection *section;
  wildcard_list *pattern;
  lang_input_statement_type *input_stmt;
};

// Kind 7: an input file.
struct lang_input_statement_type {
  lang_statement_header_type header;
  const char *filename;          // used to open the file
  const char *local_sym_name;    // used in messages: "-l" and the name for libraries
  const char *sort_key;          // replaces the file name when sorting by name
  const char *extra_search_path; // directory of the script that named the file
  zorv *the_zorv;
  ctf_archive_t *the_ctf;
  lang_input_statement_type *next_loaded;    // loaded_file_chain
  lang_input_statement_type *next_real_file; // input_statement_chain
  const char *target;
  lang_input_flags flags;
};

// Kind 8: INSERT AFTER / INSERT BEFORE.
struct lang_insert_statement_type {
  lang_statement_header_type header;
  const char *where;
  bool is_before;
};

// How an output section is typed (NOLOAD, overlays, READONLY, TYPE = ...).
enum section_type : uint32_t {
  normal_section = 0,
  first_overlay_section = 1,
  overlay_section = 2,
  noload_section = 3,
  noalloc_section = 4,
  type_section = 5,
  readonly_section = 6,
  typed_readonly_section = 7,
};

// Kind 9: an output section.
struct lang_output_section_statement_type {
  lang_statement_header_type header;
  lang_statement_list_type children;
  lang_statement_list_type sort_children;      // from the section-ordering file
  lang_output_section_statement_type *next_os; // output_section_chain
  lang_output_section_statement_type *prev_os;
  const char *name;
  asection *zorv_section;
  lang_memory_region_type *region;
  lang_memory_region_type *lma_region;
  fill_type *fill;
  exp_node_type *addr_tree;
  exp_node_type *load_base;
  exp_node_type *section_alignment;
  exp_node_type *subsection_alignment;
  exp_node_type *update_dot_tree;
  lang_output_section_phdr_list *phdrs;
  void *emul_data;
  uint32_t block_value; // sizing rounds the end up to a multiple of it
  int32_t constraint;   // lang_constraint_*
  flagword flags;       // section flags the statement imposes (NOLOAD)
  section_type sectype;
  exp_node_type *sectype_value; // for type_section and typed_readonly_section
  uint32_t processed_vma : 1;
  uint32_t processed_lma : 1;
  uint32_t all_input_readonly : 1;
  uint32_t ignored : 1;
  uint32_t update_dot : 1; // assigns a symbol other than "."
  uint32_t after_end : 1;  // follows an assignment to "end", "_end", "__end" ...
  uint32_t align_lma_with_input : 1;
  uint32_t dup_output : 1;
};

// Kind 10: OUTPUT.
struct lang_output_statement_type {
  lang_statement_header_type header;
  const char *name;
};

// Kind 11: padding added by sizing.
struct lang_padding_statement_type {
  lang_statement_header_type header;
  zorv_vma output_offset;
  zorv_size_type size; // octets
  asection *output_section;
  fill_type *fill;
};

// Kind 12: a relocation emitted into the output (MRI scripts).
struct lang_reloc_statement_type {
  lang_statement_header_type header;
  zorv_reloc_code_real_type reloc;
  const reloc_howto_type *howto;
  asection *section; // relocate against this section, or
  const char *name;  // against this symbol
  exp_node_type *addend_exp;
  zorv_vma addend_value;
  asection *output_section;
  zorv_vma output_offset;
};

// Kind 13: TARGET.
struct lang_target_statement_type {
  lang_statement_header_type header;
  const char *target;
};

// Kind 14: a wildcard rule "filespec(sectionspecs)".
struct lang_wild_statement_type {
  lang_statement_header_type header;
  lang_statement_list_type children;
  lang_statement_list_type matching_sections; // kind 6 entries
  lang_section_bst_type *tree;
  lang_section_bst_type **rightmost;
  wildcard_list *section_list;
  name_list *exclude_name_list; // EXCLUDE_FILE of the file section_pattern
  flag_info *section_flag_list;
  const char *filename; // NULL stands for "*"
  uint8_t filenames_sorted;
  uint8_t filenames_reversed;
  uint8_t any_specs_sorted; // some section_pattern sorts other than none / SORT_NONE
  uint8_t keep_sections;
};

// Any statement: every kind begins with the header, so `header.kind` tells
// which member is in use.
struct lang_statement_union_type {
  union {
    lang_statement_header_type header;
    lang_address_statement_type address_statement;
    lang_assignment_statement_type assignment_statement;
    lang_data_statement_type data_statement;
    lang_fill_statement_type fill_statement;
    lang_group_statement_type group_statement;
    lang_input_section_type input_section;
    lang_input_matcher_type input_matcher;
    lang_input_statement_type input_statement;
    lang_insert_statement_type insert_statement;
    lang_output_section_statement_type output_section_statement;
    lang_output_statement_type output_statement;
    lang_padding_statement_type padding_statement;
    lang_reloc_statement_type reloc_statement;
    lang_target_statement_type target_statement;
    lang_wild_statement_type wild_statement;
  };
};

// Memory regions (MEMORY).
struct lang_memory_region_name {
  const char *name;
  lang_memory_region_name *next; // the next alias
};

struct lang_memory_region_type {
  lang_memory_region_name name_list;
  lang_memory_region_type *next;
  exp_node_type *origin_exp;
  zorv_vma origin;
  zorv_size_type length; // all ones when created
  exp_node_type *length_exp;
  zorv_vma current; // the allocation cursor
  lang_output_section_statement_type *last_os;
  flagword flags;
  flagword not_flags;
  bool had_full_message;
};

// The output-section-statement table's entry: the hash-chain header
// followed by the statement. Statements of one name sit next to each other
// in their bucket, oldest first; the first one's `dup_head` is the newest.
struct out_section_hash_entry {
  zorv_hash_entry root;
  out_section_hash_entry *dup_head;
  lang_output_section_statement_type s;
};

// ---------------------------------------------------------------------------
// State

inline constexpr int lang_statement_list_stack_size = 10;

extern lang_statement_list_type root_statement_list;
extern lang_statement_list_type *current_statement_list; // where new statements go
extern lang_statement_list_type *statement_list_stack[lang_statement_list_stack_size];
extern int statement_list_stack_depth;
extern lang_chain<lang_input_statement_type> input_statement_chain; // creation order
extern lang_chain<lang_input_statement_type> loaded_file_chain;     // load order
extern lang_chain<lang_output_section_statement_type> output_section_chain;
extern lang_chain<lang_memory_region_type> memory_region_list; // declaration order
extern lang_input_statement_type *first_input_statement;
extern lang_output_section_statement_type *abs_output_section;
extern lang_statement_list_type constructor_list;
extern zorv_hash_table output_section_statement_table;
extern object_stack stat_obstack;
extern object_stack trie_obstack;
extern int32_t statement_iteration;
// Main's (qkmain.h): set whenever an input-file statement is made; the
// output file name, which lang_set_output_file_name sets.
extern bool lang_has_input_file;
extern const char *output_filename;

// ---------------------------------------------------------------------------
// Operations

// Zero-filled memory from the statement object stack.
void *stat_alloc(size_t size);
template <typename T> T *stat_alloc_record() {
  return static_cast<T *>(stat_alloc(sizeof(T)));
}

void lang_list_init(lang_statement_list_type *list);
template <typename T> void lang_list_init(lang_chain<T> *list) {
  list->head = nullptr;
  list->tail = &list->head;
}
// Appends a statement to a list.
void lang_statement_append(lang_statement_list_type *list, lang_statement_union_type *element,
                           lang_statement_union_type **field);

// Makes `list` current, saving the current one; at most ten deep.
void push_stat_ptr(lang_statement_list_type *list);
void pop_stat_ptr();

// A new zero-filled statement of the kind and type, appended to the current list.
lang_statement_union_type *new_statement(lang_statement_enum kind, size_t size,
                                         lang_statement_list_type *list);
template <typename T> T *new_stat(lang_statement_enum kind, lang_statement_list_type *list) {
  return reinterpret_cast<T *>(new_statement(kind, sizeof(T), list));
}

using lang_statement_func = void (*)(lang_statement_union_type *);
void lang_for_each_statement_worker(lang_statement_func func, lang_statement_union_type *s);
void lang_for_each_statement(lang_statement_func func);
void lang_for_each_input_statement(void (*func)(lang_input_statement_type *));
void lang_for_each_loaded_file(void (*func)(lang_input_statement_type *));
// Where the next input-file statement after `s` hangs: the link (a `next`
// or a `children.head`) that holds it, looking into groups, output sections
// and wildcard rules; the final null link of s's list when there is none.
// Statements spliced in at that link come just before the next input file.
lang_statement_union_type **find_before_next_input_statement(lang_statement_union_type *s);

// `again` is true for the second (object-only) pass, which keeps the object
// stacks and the object-only lists.
void lang_init(bool again);
void lang_finish();

// create: 0 find only, 1 find or create, 2 always create.
lang_output_section_statement_type *
lang_output_section_statement_lookup(const char *name, int32_t constraint, int create);
zorv_hash_entry *output_section_statement_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                                  const char *string);

lang_memory_region_type *lang_memory_region_lookup(const char *name, bool create);
void lang_memory_region_alias(const char *alias, const char *region_name);
void lang_set_flags(lang_memory_region_type *region, const char *flags, int invert);

void lang_set_output_file_name(const char *name, bool from_script);
void lang_add_output_statement();
void *lang_get_emul_data(lang_output_section_statement_type *os);

void lang_print_memory_usage();
void print_region_size(zorv_size_type size);
