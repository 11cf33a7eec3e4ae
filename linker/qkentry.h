// The entry point, undefined names and garbage-collection roots.
//
// Symbols named on the command line or in scripts must exist even when no
// input references them (-u, EXTERN, --require-defined) and must survive
// garbage collection (the entry symbol, -u names, the init and fini
// functions); one of them becomes the output's entry address (-e, ENTRY, or
// the default "start", else the start of ".text").
#pragma once

#include "objfile/core/linker.h"

// name: the entry symbol (null until -e or ENTRY); next: the -u and EXTERN
// names, newest first.
extern zorv_sym_chain entry_symbol_chain;
// The entry symbol was named with -e.
extern bool entry_from_cmdline;
// The entry symbol when none is named.
extern const char *default_entry_name;
// The section whose start is the entry when the entry symbol is missing.
extern const char *entry_section_name;

// -u and EXTERN.
void lang_add_undefined(const char *name, bool cmdline);
// Enters `name` in the link hash table as an undefined symbol that a regular
// object references, unless the table knows it already.
void lang_enter_undefined(const char *name);
// Adds a garbage-collection root; null is ignored.
void lang_add_gc_name(const char *name);
// Sets the start address of the output; called last by the driver.
void lang_end();
