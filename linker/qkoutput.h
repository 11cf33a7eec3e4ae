// Opening the output file and checking the inputs against it.
//
// The output is opened when the driver's first walk over the statement tree
// reaches the OUTPUT statement: this chooses the output target (format and
// byte order), refuses an output that is also an input, creates the output
// descriptor with its architecture and the link hash table, and sets the
// output's file flags. After loading, every input is checked against the
// output (architecture, format) and its target-specific private data
// (attributes, ELF flags) is merged into the output's.
#pragma once

#include <cstdarg>

#include "linker/qklang.h"
#include "objfile/core/zorv.h"

// Set once the output file has been opened; the exit cleanup deletes an
// unfinished output only then.
extern bool output_file_opened;

// A link writes its output to a temporary file beside it and moves that onto
// the output's name only once the link has succeeded, so that an interrupted
// or failed link never leaves a half-written file under the name a build tool
// looks at, and a program running from the old file keeps its own copy.
// Outputs that are not plain files (devices, pipes) are written in place.
//
// Moves the finished, closed output onto its name; false (errno set) when
// the rename fails. Nothing to do for an output written in place.
bool output_commit(const char *name);
// Waits until the old output that the link replaces has let go of its
// contents (see open_output_file).
void output_finish_replacing();
// Removes the temporary file of an unfinished output, if there is one.
void output_discard();
// The same for a thread that ends the process at once: nothing is freed and
// no lock is taken.
void output_discard_now();

// An interrupting signal (SIGINT, SIGTERM, SIGHUP, SIGABRT) removes the
// temporary file too. A SIGABRT then calls `reporter` (from the signal
// handler: it may only do async-signal-safe work), which may say what
// aborted and end the process itself; otherwise the signal takes its course.
using output_abort_reporter = void (*)();
void output_set_abort_reporter(output_abort_reporter reporter);

// The name of the target the output has or will have.
const char *lang_get_output_target();

// Walk callback of the driver's first walk: TARGET sets the current input
// target, OUTPUT opens the output file.
void open_output(lang_statement_union_type *statement);

// -EB / -EL: replaces output_target_name by a target of the wanted byte
// order (the twin, else the closest name of the same flavour), or warns.
void lang_apply_endian_request();

// Target-iteration callbacks: the target of exactly that name (`data` is the
// name), and the best match of the wanted byte order for the wanted target
// (`data` is the wanted target; the best one so far is kept in
// closest_target_result).
int target_name_matches(const zorv_target *target, void *data);
int closest_target_match(const zorv_target *target, void *data);
// The best target closest_target_match has found so far.
extern const zorv_target *closest_target_result;
// How alike two target names are once "big" and "little" are cut out: the
// length of their common beginning, ten times it when they are equal.
int name_compare(const char *first, const char *second);

// Checks every loaded input against the output and merges its private data.
void lang_check();

// A library error handler that prints nothing.
void ignore_library_error(const char *format, va_list arguments);
