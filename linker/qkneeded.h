// The search for the shared libraries that loaded shared libraries name in
// their DT_NEEDED entries.
//
// A program linked against libfoo.so must also see the libraries libfoo.so
// itself needs, or references between them stay undefined. They are found
// the way the run-time loader would find them, along a fixed order of path
// lists (-rpath-link, -rpath, the needing library's DT_RUNPATH, the search
// directories of scripts), refused when they are no shared object of the
// output's target or clash in version with a library already loaded, and
// loaded into the link without becoming inputs of their own.
#pragma once

#include <cstddef>

struct elf_link_hash_table;
struct lang_input_statement_type;
struct zorv;

// One library being looked for: its name (a candidate path while trying)
// and the input that needs it (null for the output's own).
struct dt_needed {
  const char *name;
  zorv *by;
};

// A growing text buffer of the ld.so.conf reader.
struct qkelf_ld_so_conf {
  char *path;
  size_t len;
  size_t alloc;
};

// qkelf_handle_dt_needed is declared in qkelf.h.

// Searches one path list (elements joined by the rpath separator).
bool qkelf_search_needed(const char *path, dt_needed *n, bool force, bool is_linux, int elfsize);
// Tries one file: `n->name` is the full path of the candidate.
bool qkelf_try_needed(dt_needed *n, bool force, bool is_linux);
// Input-statement callbacks of the search.
void qkelf_check_needed(lang_input_statement_type *s);
void qkelf_stat_needed(lang_input_statement_type *s);
void qkelf_vercheck(lang_input_statement_type *s);
// `path` with the sysroot put in front of every absolute element; the
// caller frees the result with free().
char *qkelf_add_sysroot(const char *path);
// Reads one ld.so.conf file (and the files it includes) into `info`;
// false when the file cannot be opened.
bool qkelf_parse_ld_so_conf(qkelf_ld_so_conf *info, const char *filename);
// The expansion of the "$ORIGIN" and "$LIB" tokens in one candidate path;
// `origin_file` is the file whose directory $ORIGIN names (null: none).
// The caller frees the result with free().
char *qkelf_expand_search_tokens(const char *candidate, const char *origin_file, int elfsize);
// Forgets the cached hints and ld.so.conf lists (a new link run).
void qkelf_reset_needed_search();
