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

#include "linker/qklang.h"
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
// The name the output machine was chosen by (-A or OUTPUT_ARCH), or null.
extern const char *output_machine_name;

// --remap-inputs PATTERN=FILE; FILE "/dev/null" or "NUL" drops matching
// inputs. Both texts are copied.
void qkfile_add_remap(const char *pattern, const char *renamed);
// --remap-inputs-file; false when the file cannot be opened.
bool qkfile_read_remap_file(const char *path);
// The name to use instead of `name`; null drops the input.
const char *qkfile_apply_remap(const char *name);
// The remapping table as the map file shows it; nothing when it is empty.
void qkfile_print_remap_table();

// -L (cmdline true) and SEARCH_DIR; the name is copied.
void qkfile_add_library_search_dir(const char *name, bool cmdline);

// A library search directory, in the order given.
struct qkfile_search_dir {
  qkfile_search_dir *next;
  const char *name;
  bool cmdline; // from -L rather than from a script
};
// The first library search directory, or null.
qkfile_search_dir *qkfile_search_dirs();

// Opens the statement's file: searched for in the library directories
// (-l names in their "lib" forms, script-named files beside the script
// first) when the statement asks for it, else by its name. A file that
// cannot be found is reported, with hints, and the statement marked
// missing. True when the file is open.
bool qkfile_open_file(lang_input_statement_type *entry);
// One pass over the search directories for `entry`, trying
// dir/prefix+name+arch+suffix for a -l name and dir/name otherwise.
bool qkfile_open_file_search(const char *arch, lang_input_statement_type *entry, const char *prefix,
                             const char *suffix);
// Opens one candidate path for `entry` and checks that it fits the output;
// false (the descriptor closed) for a file the search must skip.
bool qkfile_try_open_input(const char *path, lang_input_statement_type *entry);

// Opens a script (kind 0 command file, 1 -T script, 2 the emulation's
// script file) as it stands or through the search and script directories
// and makes it the scanner's input; one that cannot be found ends the run.
void qkfile_find_script(const char *name, int kind);
// Opens one script path for reading; *sysrooted tells whether it lies under
// the sysroot. Null when it cannot be opened.
FILE *qkfile_try_open_script(const char *path, bool *sysrooted);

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
