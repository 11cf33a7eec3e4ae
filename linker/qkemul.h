// Emulation dispatch.
//
// An emulation adapts the generic front end to one family of output formats:
// it supplies the default linker script and the output target's name, its
// own command-line options, and hooks that the link driver calls at fixed
// points of a link (after the inputs are opened, before and after addresses
// are assigned, when an orphan section needs a home, ...). This program has
// four emulations, all RISC-V ELF: "elf64lriscv" (the default), "elf32lriscv",
// "elf64briscv" and "elf32briscv".
//
// The rest of the front end never touches an emulation record: it calls the
// qkemul_* dispatcher of a hook, which calls the current emulation's hook or,
// for an optional hook the emulation leaves empty, gives the default answer.
#pragma once

#include <cstdio>

#include "linker/qklang.h"
#include "objfile/core/linker.h"
#include "utility/getopt.h"

struct elf_version_pattern;
struct ctf_dict;

// The emulation record: 33 slots in this order. Slots 0-3, 5-12 and 15 are
// filled by every emulation; the others may be null.
struct qk_emulation_type {
  void (*before_parse)();                               // 0
  void (*syslib)(lang_statement_union_type *statement); // 1 SYSLIB
  void (*hll)(lang_statement_union_type *statement);    // 2 HLL
  void (*after_parse)();                                // 3
  void (*before_plugin_all_symbols_read)();             // 4 optional
  void (*after_open)();                                 // 5
  void (*after_check_relocs)();                         // 6
  void (*before_place_orphans)();                       // 7
  void (*after_allocation)();                           // 8
  void (*set_output_arch)();                            // 9
  const char *(*choose_target)(int argc, char **argv);  // 10
  void (*before_allocation)();                          // 11
  const char *(*get_script)(int *is_file);              // 12
  const char *emulation_name;                           // 13
  const char *target_name;                              // 14
  void (*finish)();                                     // 15
  void (*create_output_section_statements)();           // 16 optional
  bool (*open_dynamic_archive)(const char *arch, const char *search_dir,
                               lang_input_statement_type *entry); // 17 optional
  lang_output_section_statement_type *(*place_orphan)(asection *section, const char *name,
                                                      int constraint); // 18 optional
  void (*set_symbols)();                                               // 19 optional
  bool (*parse_args)(int argc, char **argv);                           // 20 optional
  // The counts and the short-option string and long-option table to extend.
  void (*add_options)(int short_count, char **shortopts, int long_count,
                      util::option **longopts);                // 21 optional
  bool (*handle_option)(int code);                             // 22 optional
  bool (*unrecognized_file)(lang_input_statement_type *entry); // 23 optional
  void (*list_options)(FILE *stream);                          // 24 optional
  bool (*recognized_file)(lang_input_statement_type *entry);   // 25 optional
  int (*find_potential_libraries)(const char *arch,
                                  lang_input_statement_type *entry);             // 26 optional
  elf_version_pattern *(*new_vers_pattern)(elf_version_pattern *pattern);        // 27 optional
  void (*extra_map_file_text)(zorv *output, zorv_link_info *info, FILE *stream); // 28 optional
  bool (*emit_ctf_early)();                                                      // 29 optional
  void (*acquire_strings_for_ctf)(ctf_dict *dict, elf_strtab_builder *strtab);   // 30 optional
  void (*new_dynsym_for_ctf)(ctf_dict *dict, int symbol_index,
                             Elf_Internal_Sym *symbol);          // 31 optional
  bool (*print_symbol)(zorv_link_hash_entry *entry, void *data); // 32 optional
};

// The emulations in the order they are listed, ended by null.
extern const qk_emulation_type *const qk_emulations[];
// The current emulation; set by qkemul_choose_mode.
extern const qk_emulation_type *qk_current_emulation;

// ---------------------------------------------------------------------------
// Dispatchers, one per hook.

void qkemul_before_parse();
void qkemul_syslib(lang_statement_union_type *statement);
void qkemul_hll(lang_statement_union_type *statement);
void qkemul_after_parse();
void qkemul_before_plugin_all_symbols_read();
void qkemul_after_open();
void qkemul_after_check_relocs();
void qkemul_before_place_orphans();
void qkemul_after_allocation();
void qkemul_set_output_arch();
const char *qkemul_choose_target(int argc, char **argv);
void qkemul_before_allocation();
const char *qkemul_get_script(int *is_file);
void qkemul_finish();
void qkemul_create_output_section_statements();
bool qkemul_open_dynamic_archive(const char *arch, const char *search_dir,
                                 lang_input_statement_type *entry);
lang_output_section_statement_type *qkemul_place_orphan(asection *section, const char *name,
                                                        int constraint);
void qkemul_set_symbols();
bool qkemul_parse_args(int argc, char **argv);
void qkemul_add_options(int short_count, char **shortopts, int long_count, util::option **longopts);
bool qkemul_handle_option(int code);
bool qkemul_unrecognized_file(lang_input_statement_type *entry);
bool qkemul_recognized_file(lang_input_statement_type *entry);
int qkemul_find_potential_libraries(const char *arch, lang_input_statement_type *entry);
elf_version_pattern *qkemul_new_vers_pattern(elf_version_pattern *pattern);
void qkemul_extra_map_file_text(zorv *output, zorv_link_info *info, FILE *stream);
bool qkemul_emit_ctf_early();
void qkemul_acquire_strings_for_ctf(ctf_dict *dict, elf_strtab_builder *strtab);
void qkemul_new_dynsym_for_ctf(ctf_dict *dict, int symbol_index, Elf_Internal_Sym *symbol);
bool qkemul_print_symbol(zorv_link_hash_entry *entry, void *data);

// ---------------------------------------------------------------------------
// Default hook bodies that emulations point their slots at or call.

// VEMOTARGET when set, else the current emulation's target name.
const char *qkemul_default_target(int argc, char **argv);
// Enters the entry symbol as undefined and fills in the page sizes.
void qkemul_default_after_parse();
// Decides the link's byte order (link_info.big_endian).
void qkemul_default_after_open();
void qkemul_default_after_check_relocs();
void qkemul_default_after_allocation();
void qkemul_default_before_allocation();
void qkemul_default_finish();
void qkemul_default_set_output_arch();
void qkemul_default_syslib(lang_statement_union_type *statement);
void qkemul_default_hll(lang_statement_union_type *statement);

// ---------------------------------------------------------------------------
// Choosing and listing.

// Makes the emulation of that name current (a leading "pqk" is skipped);
// an unknown name ends the run listing the known ones.
void qkemul_choose_mode(const char *name);
// The emulation names separated by single spaces.
void qkemul_list_emulations(FILE *stream);
// Every emulation's own option help.
void qkemul_list_emulation_options(FILE *stream);
// The version text of the banner "vemo qk <text>".
inline constexpr char qk_version_text[] = "(vemo marlix) 2.44";
// The version banner; flag 2 adds the notice, flag 1 the emulation list.
void print_version(int flags);
