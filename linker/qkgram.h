// The grammar of the linker command language.
//
// One LALR(1) grammar covers linker scripts, MRI scripts, version scripts,
// dynamic lists, section-ordering files and the assignment of a --defsym
// option; the start token that the scanner hands out first (chosen by
// `parser_input`, qklex.h) selects the form. The grammar's actions build the
// statement tree through the script-building operations (qkbuild.h), the
// expression trees (qkexp.h), version nodes and dynamic lists (qkvers.h) and
// MRI records (mri.h), and switch the scanner's states so that each
// construct is cut into tokens by its own rules.
//
// The parser itself is generated from qkgram.y; this header is its
// interface and the home of the values the scanner hands it.
#pragma once

#include <cstdint>

#include "linker/qklang.h"
#include "objfile/core/linker.h"

struct exp_node_type;
struct fill_type;

// A number token: its value and, for a "0x" literal without K or M, the
// hexadecimal digits as written (fill patterns take their width from them).
struct qk_big_int {
  uint64_t integer;
  char *str;
};

// What the qualifiers of a PHDRS entry said.
struct qk_phdr_info {
  bool filehdr;
  bool phdrs;
  exp_node_type *at;
  exp_node_type *flags;
};

// The value of a token or of a grammar symbol. Texts of tokens are kept by
// the scanner for the run (qklex.h): they must not be freed.
union qk_semantic_value {
  qk_big_int bigint;
  uint64_t integer;
  fill_type *fill;
  char *name;
  const char *cname;
  wildcard_pattern wildcard;
  wildcard_list *wildcard_list;
  name_list *name_list;
  section_flag_name *flag_info_list;
  flag_info *flag_info;
  int token;
  exp_node_type *etree;
  qk_phdr_info phdr;
  elf_version_node *versnode;
  elf_version_pattern *versyms;
  elf_version_dep *deflist;
  lang_output_section_phdr_list *section_phdr;
};

// The value of the token yylex returned last.
extern qk_semantic_value yylval;

// Parses the scanner's input from the start token to its end. Returns 0;
// a syntax error ends the run with the position of the scanner.
int yyparse();

// The names of the outer constructs being parsed ("VERSION script", ...),
// innermost last; a syntax error names the innermost one.
inline constexpr int parser_error_context_max = 20;
void parser_push_error_context(const char *name);
void parser_pop_error_context();
void parser_clear_error_contexts();

// Reports a syntax error or an exhausted parser stack (`message`) at the
// scanner's position, then ends the run.
void yyerror(const char *message);

// SORT(CONSTRUCTORS) was written: the constructor sets are sorted by name.
extern bool sort_constructors;

// The PT_* number of a program-header type name, or -1 for an unknown name.
int64_t parser_phdr_type_by_name(const char *name);

// Forgets what a parse cut short by a fatal message left behind: the
// error contexts, the grammar's globals and a parser stack that had grown
// onto the heap. Tests and the fuzz target call it; a run never needs it.
void qkgram_reset();
