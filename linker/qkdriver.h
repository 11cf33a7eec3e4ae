// The link driver.
//
// lang_process is the one pass that turns the statement tree built by the
// command line and the scripts into a laid-out output: it opens the output,
// loads every input, lets compiler plugins replace intermediate-language
// inputs, collects garbage, maps input sections to output sections, places
// orphans, sizes and relaxes, and evaluates the final assignments. Each phase
// is a call of its own, in a fixed order; the emulation's hooks run at fixed
// points between them. The driver keeps no state of its own beyond the few
// globals below, which the phases it calls share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linker/qklang.h"
#include "objfile/core/linker.h"

struct ctf_dict;
struct elf_strtab_builder;
struct Elf_Internal_Sym;

// The target of the input files that follow (TARGET, -b); starts as the
// default target at every walk over the tree.
extern const char *current_input_target;

// octets_per_byte_shift, lang_compute_octets_shift and the data-segment
// statements live with sizing (qksize.h).

// The section start/stop symbols ("__start_X", "__stop_X", ".startof.X",
// ".sizeof.X") that the output target defined because they are referenced.
struct lang_start_stop_syms {
  zorv_link_hash_entry **entries;
  size_t count;
  size_t capacity;
};
extern lang_start_stop_syms start_stop_syms;
// Appends one entry, growing the array to twice the count plus 10 when full.
void lang_add_start_stop_sym(zorv_link_hash_entry *entry);

// The CTF dictionary that collects the inputs' CTF; null when no input has
// CTF or after it was written.
extern ctf_dict *ctf_output_dict;

// Compiler plugins: the last undefined entry when the plugins had read all
// symbols (null when their objects added no undefined symbol), and the input
// file after which the plugins' objects are placed.
extern zorv_link_hash_entry *plugin_undefs_mark;
extern lang_input_statement_type *plugin_insert_point;

// Runs the link described by the statement tree and the settings.
void lang_process();

// Link callbacks that serve the CTF steps (slots 15, 17 and 18 of the
// callbacks record).
void lang_ctf_acquire_strings(elf_strtab_builder *dynstr);
void lang_ctf_new_dynsym(uint32_t symbol_index, Elf_Internal_Sym *symbol);
void lang_write_ctf_late();
// Writes the linked CTF into the output's ".ctf" section, early or late as
// the emulation asks.
void lang_write_ctf(bool late);
// Prints the CTF library's queued warnings and errors for `dict` (or the
// global queue when null).
void lang_ctf_errs_warnings(ctf_dict *dict);

// Phases of lang_process that can be run on their own.

// Moves every output section's section-ordering statements in front of its
// first wildcard rule.
void lang_place_section_ordering();
// --version-exports-section: the strings of the inputs' ".exports" sections
// become the global patterns of a version node of that name.
void lang_add_exports_version_node();
// Records the PHDRS program headers with the output sections assigned to
// each (the script's ":phdr" lists).
void lang_record_phdrs();
// Gives the start/stop symbols their final values after layout.
void lang_set_start_stop_values();
// Reports --require-defined names that are not defined.
void lang_check_required_symbols();

// ---------------------------------------------------------------------------
// Services of other modules the driver calls

// Turns the constructor sets the inputs contributed into data statements of
// constructor_list (constructor sets).
void ctor_build_sets();

// An entry of the object-only lists: kind 0 holds a file name, kind 1 an
// opened descriptor (object-only sections).
struct cmdline_list_entry {
  cmdline_list_entry *next;
  int kind;
  union {
    const char *name;
    zorv *zfile;
  } data;
};
// The first list (names and objects that are not archive members) and the
// second (archive members, one run per archive); null when empty.
cmdline_list_entry *cmdline_object_only_file_list();
cmdline_list_entry *cmdline_object_only_archive_list();
