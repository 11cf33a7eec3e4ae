// The entry point, undefined names and garbage-collection roots.
//
// Symbols named on the command line or in scripts must exist even when no
// input references them (-u, EXTERN, --require-defined) and must survive
// garbage collection; one of them becomes the output's entry address (-e,
// ENTRY, or the default "start").
#pragma once

#include "objfile/core/linker.h"

// name: the entry symbol (null until -e or ENTRY); next: the -u and EXTERN
// names, newest first.
extern zorv_sym_chain entry_symbol_chain;
// The entry symbol was named with -e.
extern bool entry_from_cmdline;
// The entry symbol when none is named.
extern const char *default_entry_name;

// -u and EXTERN.
void lang_add_undefined(const char *name, bool cmdline);
