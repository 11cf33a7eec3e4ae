// Operations that turn commands of the scripts and the command line into
// statements of the statement tree and into the link's settings.
//
// The grammar's actions and the options call these: data, fill, assignment,
// target, address, wildcard and attribute statements; output sections,
// overlays and groups; program headers (PHDRS); the entry symbol, the output
// format, INSERT, STARTUP, NOCROSSREFS, LINKER_VERSION, ASCIZ, QK_FEATURE and
// the --unique patterns. Every statement goes to `current_statement_list`,
// comes zero-filled from the statement object stack and lives for the run.
//
// Wildcard rules are also entered in `wild_trie`, a trie over the literal
// prefixes of their section specs, so that section matching only tries the
// rules whose prefix the section name begins with.
#pragma once

#include <cstdint>
#include <cstdio>

#include "linker/qklang.h"

struct exp_node_type;
struct fill_type;
struct segment_type;

// ---------------------------------------------------------------------------
// State owned here

// The output-section statement entered last.
extern lang_output_section_statement_type *current_output_section_statement;

// What OVERLAY has collected until its closing part; all empty outside one.
struct overlay_list {
  overlay_list *next;
  lang_output_section_statement_type *os;
};
struct lang_overlay_state {
  bool open;               // between OVERLAY and the end of its closing part
  exp_node_type *vma_expr; // the start address; ADDR(first section) once it has one
  exp_node_type *subalign; // SUBALIGN of the overlay
  exp_node_type *max_size; // SIZEOF of the largest section so far (a MAX chain)
  overlay_list *list;      // the overlay's sections, newest first
};
extern lang_overlay_state overlay_state;

// One PHDRS entry.
struct lang_phdr {
  lang_phdr *next;
  const char *name;
  uint64_t type;        // PT_* value
  bool filehdr;         // FILEHDR: the segment holds the ELF header
  bool phdrs;           // PHDRS: the segment holds the program headers
  exp_node_type *at;    // AT (load address), or null
  exp_node_type *flags; // FLAGS, or null
};
// The PHDRS entries in script order; null when the scripts have none.
extern lang_phdr *program_header_list;

// FLOAT / NOFLOAT; recorded only.
extern bool floating_point_support;

// --enable-linker-version: LINKER_VERSION emits the version string.
extern bool linker_version_enabled;
// The script file current before the -T script being read was opened.
extern FILE *previous_script_file;

// The output target named so far (OUTPUT_FORMAT, --oformat), or null.
extern const char *output_target_name;

// --unique=SECTION: input sections matching a pattern are not merged.
struct unique_sections {
  unique_sections *next;
  const char *name;
};
extern unique_sections *unique_section_patterns;

// --sort-section: how input sections are sorted where a script does not say.
extern sort_type sort_section;

// The trie of wildcard rules. A node stands for one character of a literal
// section-name prefix; the rules whose prefix ends at a node hang on its
// list in the order they were written. A prefix that is a whole name (no
// wildcard) ends in an extra child with character 0. A rule without
// section specs hangs on the root.
struct wild_trie_entry {
  wild_trie_entry *next;
  lang_wild_statement_type *stmt;
};
struct wild_trie_node {
  wild_trie_node *child;   // first child
  wild_trie_node *sibling; // next child of the same parent
  uint8_t c;
  wild_trie_entry *stmts;       // rules attached here, in order
  wild_trie_entry **stmts_tail; // the last entry's `next`, or `stmts`
};
extern wild_trie_node wild_trie;
// The child of `node` for character `c`, or null.
wild_trie_node *wild_trie_child(const wild_trie_node *node, uint8_t c);

// Empties the state above (not the settings the options made:
// output_target_name, unique_section_patterns, sort_section,
// linker_version_enabled, previous_script_file); every link and every
// reading of the scripts in a second pass starts with it.
void qkbuild_init();

// ---------------------------------------------------------------------------
// Statements

// QUAD, SQUAD, LONG, SHORT, BYTE (the token codes, lang_data_*).
void lang_add_data(int32_t type, exp_node_type *exp);
// FILL or "=fill".
void lang_add_fill(fill_type *fill);
// An assign, provide or assert expression.
lang_assignment_statement_type *lang_add_assignment(exp_node_type *exp);
// CONSTRUCTORS (lang_constructors_statement_enum) or CREATE_OBJECT_SYMBOLS
// (lang_object_symbols_statement_enum): statements that are only a kind.
void lang_add_attribute(lang_statement_enum kind);
// TARGET / -b: the target for the input files that follow.
void lang_add_target(const char *name);
// An address statement for a section (-Ttext, --section-start, ...);
// `segment` is the segment option record that made it, or null.
void lang_section_start(const char *name, exp_node_type *address, segment_type *segment);
// A relocation emitted into the output, against `section` or the symbol `name`.
void lang_add_reloc(zorv_reloc_code_real_type reloc, const reloc_howto_type *howto,
                    asection *section, const char *name, exp_node_type *addend);
// "filespec(sectionspecs)", KEEP(...) when `keep_sections`. `filespec` may be
// null (any file); `section_list` arrives newest first and is put in written
// order. The list nodes are kept by the statement.
void lang_add_wild(wildcard_pattern *filespec, wildcard_list *section_list, bool keep_sections);
// INSERT AFTER / BEFORE `where`.
void lang_add_insert(const char *where, bool is_before);
// GROUP / --start-group: new statements go into the group until it is left.
void lang_enter_group();
void lang_leave_group();

// ---------------------------------------------------------------------------
// Output sections and overlays

// `sectype_value` is kept for type_section and typed_readonly_section;
// `align_with_input` is the ALIGN_WITH_INPUT token code or 0; `constraint`
// is lang_constraint_* (the token codes ONLY_IF_RO, ONLY_IF_RW, SPECIAL) or 0.
lang_output_section_statement_type *lang_enter_output_section_statement(
    const char *name, exp_node_type *address_exp, section_type sectype,
    exp_node_type *sectype_value, exp_node_type *align, exp_node_type *subalign,
    exp_node_type *ebase, int32_t constraint, int32_t align_with_input);
// `memspec` is the region name (the grammar gives "*default*" when there is
// none), `lma_memspec` the AT> region or null; `phdrs` may be null.
void lang_leave_output_section_statement(fill_type *fill, const char *memspec,
                                         lang_output_section_phdr_list *phdrs,
                                         const char *lma_memspec);

void lang_enter_overlay(exp_node_type *vma_expr, exp_node_type *subalign);
void lang_enter_overlay_section(const char *name);
void lang_leave_overlay_section(fill_type *fill, lang_output_section_phdr_list *phdrs);
void lang_leave_overlay(exp_node_type *lma_expr, bool nocrossrefs, fill_type *fill,
                        const char *memspec, lang_output_section_phdr_list *phdrs,
                        const char *lma_memspec);

// ---------------------------------------------------------------------------
// Settings

// ENTRY / -e: an entry given on the command line wins over the scripts'.
void lang_add_entry(const char *name, bool cmdline);
// Sets the name used when no entry symbol is named.
void lang_default_entry(const char *name);
// OUTPUT_FORMAT / --oformat: the default, big-endian and little-endian
// target names (the last two may be null).
void lang_add_output_format(const char *format, const char *big, const char *little,
                            bool from_script);
// STARTUP: the first input file; a second one is fatal.
void lang_startup(const char *name);
// FLOAT (true) / NOFLOAT (false).
void lang_float(bool maybe);
// MAP: accepted, no effect.
void lang_add_map(const char *name);
// A PHDRS entry; the type expression must be constant.
void lang_new_phdr(const char *name, exp_node_type *type, bool filehdr, bool phdrs,
                   exp_node_type *at, exp_node_type *flags);
// NOCROSSREFS and NOCROSSREFS_TO (the first name may not be referred to
// by the others); the lists are kept (see nocrossref_list in qkcref.h).
void lang_add_nocrossref(name_list *list);
void lang_add_nocrossref_to(name_list *list);
// LINKER_VERSION: the version line as bytes, when enabled.
void lang_add_version_string();
// ASCIZ "text": the bytes of the text (with escapes) and a final 0.
void lang_add_string(const char *text);
// QK_FEATURE(words): SANE_EXPR turns on sane_expr.
void lang_script_feature(const char *text);
// --unique=SECTION.
void lang_add_unique(const char *pattern);
