// Version scripts and dynamic lists, as the scripts and options build them.
//
// Both are lists of patterns (exact names, shell wildcards, or C++/Java
// names matched against demangled symbols). A version script groups them
// into version nodes, each giving its symbols a version and a global or
// local binding; a dynamic list names the symbols an executable exports.
// Before matching, each pattern list is split into a hash table of the exact
// names and a list of the wildcards, so that most symbols cost one lookup.
// The ELF linker matches every symbol through `lang_vers_match`.
#pragma once

#include <cstdint>

#include "objfile/core/linker.h"

// The link's dynamic list (`zorv_elf_dynamic_list`) is declared with the
// version nodes in objfile/core/linker.h: the ELF linker matches names with it.

// The language bits of a pattern (`mask`) and of a head.
inline constexpr unsigned vers_lang_c = 1;
inline constexpr unsigned vers_lang_cplusplus = 2;
inline constexpr unsigned vers_lang_java = 4;

// How many named version nodes have been registered; the next one gets
// version number `version_index` + 1.
extern uint32_t version_index;

// A new pattern in front of `previous` (so lists are newest first); `lang`
// is "C" (any case), "C++", "Java" or null (C); a literal pattern (a quoted
// name) is an exact name. The emulation's hook sees the pattern last.
elf_version_pattern *lang_new_vers_pattern(elf_version_pattern *previous, const char *text,
                                           const char *lang, bool literal);
// A zero-filled node with those pattern lists, name index all ones and the
// match function `lang_vers_match`.
elf_version_node *lang_new_vers_node(elf_version_pattern *globals, elf_version_pattern *locals);
// Checks the node against those already registered, prepares its pattern
// lists and appends it to the link's version list; `name` null or empty is
// the anonymous node.
void lang_register_vers_node(const char *name, elf_version_node *node, elf_version_dep *deps);
// `list` with a dependency on the registered node called `name` in front.
elf_version_dep *lang_add_vers_depend(elf_version_dep *list, const char *name);
// Sorts a head's patterns into the hash table of literal names and the list
// of wildcards, dropping literal duplicates of the same language.
void lang_finalize_version_expr_head(elf_version_pattern_head *head);
// The next pattern of `head` after `previous` (from the start when null)
// that matches the symbol `name`, or null.
elf_version_pattern *lang_vers_match(elf_version_pattern_head *head, elf_version_pattern *previous,
                                     const char *name);

// Puts the patterns in front of the dynamic list, making it on first use.
void lang_append_dynamic_list(zorv_elf_dynamic_list **list, elf_version_pattern *patterns);
// The C++ typeinfo and operator new/delete patterns, onto the link's list.
void lang_append_dynamic_list_cpp_typeinfo();
void lang_append_dynamic_list_cpp_new();
// Where the grammar appends the nodes of a dynamic list it reads: the
// link's dynamic list, or the export list while --export-dynamic-symbol-list
// is read.
extern zorv_elf_dynamic_list **current_dynamic_list_p;

// The hash table's functions over patterns: the string hash of the text,
// and equality of the texts.
uint32_t version_expr_head_hash(const void *pattern);
int version_expr_head_eq(const void *pattern1, const void *pattern2);
