// Program start-up and main.
//
// qk_main owns the process from the first instruction to the exit status:
// it prepares the object-file library and the front end's settings, chooses
// the emulation, reads the command line and the scripts, runs the link
// driver and the writer, produces the reports (map file, cross references,
// memory usage, dependency file, statistics) and closes the output. Every
// way out goes through program_exit, so the exit list always runs: it
// removes temporary object-only files and then closes the files and deletes
// a half-written output.
//
// Beside it live the small start-up services that only main and the option
// parser use: the library's handler wrappers, the --verbose script dump, the
// dependency list and the symbol-name tables filled from options (-y,
// --ignore-unresolved-symbol, --wrap, --retain-symbols-file).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "linker/qklang.h"
#include "objfile/core/linker.h"

// The output file name (output_filename) and whether an input file was named
// (lang_has_input_file) are declared with the statement tree (qklang.h).
// The output name is cleared after a successful final close, so the exit
// cleanup deletes the file only while it is set.
// --noinhibit-exec: keep the output despite errors.
extern bool force_make_executable;
// The sysroot text, its canonical path without a trailing '/' (null when
// there is none) and that path's length (-1 when there is none).
extern const char *qk_sysroot;
extern const char *qk_canon_sysroot;
extern int qk_canon_sysroot_len;
// How many relocation overflows are reported before they are summarised.
extern int32_t overflow_report_limit;

// The names of the files the link opened, in opening order.
struct dependency_file_entry {
  dependency_file_entry *next;
  char *name;
};
extern dependency_file_entry *dependency_list;

// The process entry; returns only through program_exit.
int qk_main(int argc, char **argv);

// Makes the calling thread the link's and routes every failed allocation,
// the checked functions' (alloc_failure_hook) and operator new's (the new
// handler), to one end: "memory exhausted" or "out of memory allocating N
// bytes" and status 1, the unfinished output removed. Only the link thread's
// first failure runs the exit list; any other ends the process at once.
void install_memory_exhausted_handlers();

// Installs the two wrappers below as the library's handlers, keeping the
// handlers they replace: every message still reaches those.
void install_library_handlers();
// The wrappers installed as the library's error and assertion handlers.
void library_error_handler(const char *format, va_list arguments);
void library_assert_handler(const char *format, const char *version, const char *file, int line);

// The first function on the exit list: runs the plugins' cleanups, closes
// the output and every input and removes an unfinished output.
void exit_cleanup();

// Copies the script file last opened (current_script_file) to standard
// output, leaving it rewound.
void dump_script_file();

// Appends a copy of the name to dependency_list.
void track_dependency_file(const char *name);

// -y / --trace-symbol, --ignore-unresolved-symbol, --wrap.
void add_trace_symbol(const char *name);
void add_ignored_undefined_symbol(zorv_link_info *info, const char *name);
void add_wrap_symbol(const char *name);
// --retain-symbols-file.
void read_retain_symbols_file(const char *path);

// Start-up steps, separate so that each can be checked on its own.

// Stops the run unless the library's section record has the size this
// program was built against.
void check_zorv_abi(unsigned int section_record_size);
// The last --sysroot= argument (else the configured "/", which means none)
// gives qk_sysroot and its canonical form.
void set_sysroot_from_arguments(int argc, char **argv);
// The emulation named by QKEMULATION and the last -m argument.
const char *emulation_from_arguments(int argc, char **argv);
// Writes config.dependency_file: the output depends on every file opened.
void write_dependency_file();
// The output flags of a --compress-debug-sections mode, masked by `allowed`.
flagword output_compress_flags(int32_t mode, flagword allowed);
// --force-exe-suffix: unless the name ends in ".exe" or ".dll" (in any
// case), copies the output to its name followed by ".exe".
void force_exe_suffix_copy(const char *output_name);
