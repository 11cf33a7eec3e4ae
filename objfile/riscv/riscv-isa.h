// RISC-V ISA strings.
//
// An ISA string such as "rv64i2p1_m2p0_a2p1_zicsr2p0" names the base word
// size, the base integer set and every extension a file was built for, each
// with a version (major "p" minor). Single letters follow the base in a fixed
// order (e, i, g, m, a, f, d, q, l, c, b, k, j, t, p, v, n, h); the longer
// "prefixed" extensions follow, separated by underscores: the z ones grouped
// by their second letter in that same order, then s, zxm and x extensions,
// each alphabetically. Many extensions imply others (g stands for
// imafd_zicsr_zifencei, d for f, v for zve64d and zvl128b, ...), and some
// exclude one another.
//
// The link parses the strings of the inputs and of the output into sorted
// extension lists, merges the lists and prints the result back in canonical
// form with explicit versions. The parser reports what it finds wrong through
// a printf-like reporter and stops at the first error of a string; conflicts
// between extensions are all reported.
#pragma once

#include "objfile/riscv/riscv-arch.h"

#include <cstdio>

// A version part that is not known.
inline constexpr int riscv_unknown_version = -1;

// One extension of a list; the name is a heap string owned by the node.
struct riscv_isa_extension {
  char *name;
  int major;
  int minor;
  riscv_isa_extension *next;
};

struct riscv_isa_index;

// Extensions sorted by riscv_isa_compare_names, without duplicates. The
// cached string, when set, is a heap string freed with the list. The index,
// made on the first search and kept by the operations below, finds a name's
// place without walking the list, so a string of many extensions in no
// particular order still parses in n log n; code that links or unlinks nodes
// by hand must free it (riscv_isa_list_drop_index).
struct riscv_isa_list {
  riscv_isa_extension *head;
  riscv_isa_extension *tail;
  char *cached_string;
  riscv_isa_index *index;
};

// A printf-like reporter; the link uses the library's error handler.
using riscv_isa_error_reporter = void (*)(const char *format, ...);

struct riscv_isa_parser {
  riscv_isa_list *list;
  riscv_isa_error_reporter error;
  unsigned *xlen;               // written by the parser: 32 or 64
  riscv_spec_class *isa_spec;   // where default versions come from; may be null
  bool reject_unknown_prefixed; // unknown z/s/x names are errors
};

// The canonical order: negative when a sorts before b, 0 when equal.
int riscv_isa_compare_names(const char *a, const char *b);

// Finds `name`. True with *node set to it when present; otherwise false and
// *node is the last node that sorts before the name (null: none does).
bool riscv_isa_list_find(riscv_isa_list *list, const char *name, riscv_isa_extension **node);
// Inserts a copy of `name` at its place; a name already present is kept as is.
void riscv_isa_list_add(riscv_isa_list *list, const char *name, int major, int minor);
// Frees the nodes, their names and the cached string; the list becomes empty.
void riscv_isa_list_free(riscv_isa_list *list);
// Forgets the index (it is made again when needed).
void riscv_isa_list_drop_index(riscv_isa_list *list);
// A copy of a list, names duplicated and the cached string too.
riscv_isa_list riscv_isa_list_copy(const riscv_isa_list *list);

// Parses `isa` (null: the default-enabled extensions) into the parser's list,
// adds what the extensions imply and checks for conflicts.
bool riscv_isa_parse(riscv_isa_parser *parser, const char *isa);

// Adds one extension. An unknown version part takes the table's default for
// the parser's specification class when it has one; an explicit extension
// still without a version is reported and left out ("zicsr" and "zifencei"
// silently).
void riscv_isa_add_extension(riscv_isa_parser *parser, const char *name, int major, int minor,
                             bool implicit);

// Whether a z, s, zxm or x name is a known extension (every x name but "x").
bool riscv_isa_known_prefixed(const char *name);

// Reports every conflict between the listed extensions; false if any.
bool riscv_isa_check_conflicts(riscv_isa_parser *parser);

// Applies a comma-separated list of "+name[version]" and "-name" items.
// `expanding` names the extension whose implied extensions these are, null
// for a user's change (".option arch"). An item without a sign makes the
// rest a complete ISA string that replaces the list.
bool riscv_isa_apply_changes(riscv_isa_parser *parser, const char *expanding, const char *changes);
// A user's change list: riscv_isa_apply_changes with nothing being expanded.
bool riscv_isa_apply_option(riscv_isa_parser *parser, const char *changes);

// The canonical text of a list ("rv64i2p1_m2p0..."), a heap string the
// caller frees. Nodes with an unknown version part are left out, as is an
// "i" right after "e".
char *riscv_isa_to_string(unsigned xlen, const riscv_isa_list *list);

// Whether the parsed list holds `name`.
bool riscv_isa_supports(const riscv_isa_parser *parser, const char *name);

// Number of decimal digits of a number, 1 for 0.
int riscv_isa_digit_count(unsigned number);

// Prints every known extension with its versions.
void riscv_isa_print_extensions(FILE *stream = stdout);
