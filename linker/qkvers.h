// Version scripts and dynamic lists, as the scripts and options build them.
//
// Both are lists of patterns (exact names, shell wildcards, or C++/Java
// names matched against demangled symbols). A version script groups them
// into version nodes; a dynamic list names the symbols an executable
// exports. The ELF linker matches symbols against them.
#pragma once

#include "objfile/core/linker.h"

// The link's dynamic list: a pattern head and its match function.
struct zorv_elf_dynamic_list {
  elf_version_pattern_head head;
  elf_version_pattern *(*match)(elf_version_pattern_head *head, elf_version_pattern *previous,
                                const char *name);
};

// A new pattern in front of `previous`; `lang` is "C", "C++", "Java" or
// null (C); a literal pattern is an exact name.
elf_version_pattern *lang_new_vers_pattern(elf_version_pattern *previous, const char *text,
                                           const char *lang, bool literal);
// Puts the patterns in front of the dynamic list, making it on first use.
void lang_append_dynamic_list(zorv_elf_dynamic_list **list, elf_version_pattern *patterns);
// The C++ typeinfo and operator new/delete patterns.
void lang_append_dynamic_list_cpp_typeinfo();
void lang_append_dynamic_list_cpp_new();
// Where the grammar appends the nodes of a dynamic list it reads: the
// link's dynamic list, or the export list while --export-dynamic-symbol-list
// is read.
extern zorv_elf_dynamic_list **current_dynamic_list_p;
