// Finding and opening the files of a link.
//
// Inputs named on the command line or by scripts, -l libraries, linker
// scripts and other command files are searched for here: in the library
// search directories (-L, SEARCH_DIR), under the sysroot, and in the
// installation's script directory. This module also keeps the input
// remapping table (--remap-inputs, --remap-inputs-file), the list of
// accepted architectures (-A) and the output architecture chosen by name.
#pragma once

#include <cstdio>

#include "objfile/core/zorv.h"

// The stream of the last script opened.
extern FILE *current_script_file;
// The name of the last script opened (the head of the opened-script list),
// or null when none was; --verbose names it.
const char *qkfile_last_script_name();
// The output architecture and machine chosen by name (the link driver reads
// them when it sets up the output).
extern zorv_architecture output_architecture;
extern unsigned long output_machine;

// --remap-inputs PATTERN=FILE; a null replacement drops matching inputs.
void qkfile_add_remap(const char *pattern, const char *renamed);
// --remap-inputs-file; false when the file cannot be opened.
bool qkfile_read_remap_file(const char *path);
// The name to use instead of `name`; null drops the input.
const char *qkfile_apply_remap(const char *name);

// -L (cmdline true) and SEARCH_DIR.
void qkfile_add_library_search_dir(const char *name, bool cmdline);

// Open a command file (INCLUDE, version script, dynamic list, MRI script),
// a -T script, or the emulation's script file, and make it the scanner's
// input; a script that cannot be found ends the run.
void qkfile_open_command_file(const char *name);
void qkfile_open_script_file(const char *name);
void qkfile_open_emulation_script(const char *name);

// -A: adds an accepted architecture.
void qkfile_add_arch(const char *name);
// The output architecture by name; `default_arch` when the name is unknown
// (0: the run ends).
void qkfile_set_output_arch(const char *name, zorv_architecture default_arch);
// Frees and empties every list of this module.
void qkfile_free_lists();
