// The CTF library's entry points that the link editor calls.
//
// CTF (Compact Type Format) carries the C types of a program in a small
// ".ctf" section. During a link the front end opens every input's CTF, adds
// it to one output dictionary, links the types after sections are mapped,
// lets the dictionary share the output's ELF string table and learn the
// output's symbol numbering, and writes the result into the output's ".ctf"
// section. Everything returns an error value (-1, a negative code, NULL) and
// keeps the reason as an error code in the dictionary or an out pointer;
// messages are queued for the caller to drain and print.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objfile/core/zorv.h"

struct ctf_dict;      // a CTF dictionary
struct ctf_archive_t; // the CTF of one file: one dictionary or an archive of them
struct ctf_iter_t;    // the state of an iteration, owned by the caller between calls
using ctf_next_t = ctf_iter_t;

// Error codes the link editor tests for.
inline constexpr int ctf_err_no_ctf_data = 1008; // the file has no CTF
inline constexpr int ctf_err_internal = 1050;    // an internal inconsistency
inline constexpr int ctf_err_end_of_iteration = 1052;

// ctf_link flags.
inline constexpr int ctf_link_share_duplicated = 1;
inline constexpr int ctf_link_empty_cu_mappings = 4;
inline constexpr int ctf_link_omit_variables = 8;
inline constexpr int ctf_link_relocatable = 16;

// A symbol of the output as the link editor reports it to the CTF linker.
struct ctf_link_sym_t {
  const char *st_name; // NULL while the name is given by st_nameidx
  uint32_t st_nameidx; // offset of the name in the output's string table
  int st_nameidx_set;  // the name is still st_nameidx
  uint32_t st_symidx;  // the symbol's number in the output symbol table
  uint32_t st_shndx;   // its section index
  uint32_t st_type;    // ELF symbol type (the low four bits of st_info)
  uint32_t st_value;   // the low 32 bits of its value
};

// Hands out the strings of the output's string table one by one with their
// final offsets; NULL at the end.
using ctf_link_strtab_string_f = const char *(*)(uint32_t *offset, void *arg);

// Opening the CTF of an input: its ".ctf" section (error 1008 when there is none).
ctf_archive_t *ctf_zorvopen(zorv *zfile, int *errp);
void ctf_arc_close(ctf_archive_t *arc);

// The writable output dictionary; closing drops one reference.
ctf_dict *ctf_dict_create(int *errp);
void ctf_dict_close(ctf_dict *fp);

// Linking.
int ctf_link_add_input(ctf_dict *fp, ctf_archive_t *arc, const char *name);
int ctf_link(ctf_dict *fp, int flags);
int ctf_link_associate_strtab(ctf_dict *fp, ctf_link_strtab_string_f add_string, void *arg);
int ctf_link_add_symbol(ctf_dict *fp, ctf_link_sym_t *sym);
int ctf_link_shuffle_symbols(ctf_dict *fp);
// A heap image of the link result (the caller frees it), or NULL.
unsigned char *ctf_link_write(ctf_dict *fp, size_t *size, size_t threshold);

// Errors and queued messages.
int ctf_last_error(ctf_dict *fp);
const char *ctf_error_text(int code);
// The next queued message of `fp` (the global queue for NULL), which the
// caller frees; NULL at the end, with error 1052.
char *ctf_drain_warnings(ctf_dict *fp, ctf_next_t **it, int *is_warning, int *errp);
