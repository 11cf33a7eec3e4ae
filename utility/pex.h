// Child processes run as a pipeline of stages.
//
// Each stage is a program started from an argument vector (never through a
// shell) with its standard streams redirected: the first stage reads the
// caller's standard input, a file or a pipe the caller writes; each later
// stage reads what the one before it wrote, through a temporary file or,
// with PEX_WITH_PIPES, a pipe; the last stage writes the caller's standard
// output or a named file. The caller collects exit statuses (and, on request,
// CPU times) when the pipeline is done.
//
// Failures are returned, never printed: an operation that can fail returns a
// fixed text naming what failed and stores an error number (0 when the text
// says it all); the caller builds its own message from both.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// Pipeline flags.
enum : int {
  PEX_KEEP_CHILD_TIMES = 1, // record each child's CPU times
  PEX_WITH_PIPES = 2,       // connect stages by pipes instead of temporary files
  PEX_KEEP_TEMPS = 4,       // leave the temporary files between stages in place
};

// Stage flags.
enum : int {
  PEX_LAST_STAGE = 1,
  PEX_SEARCH_PATH = 2,    // look the executable up on PATH
  PEX_OUTNAME_SUFFIX = 4, // the output name is a suffix for a temporary name
  PEX_MERGE_STDERR = 8,   // standard error goes where standard output goes
  PEX_BINARY_IN = 0x10,   // binary-mode files: no effect on this system
  PEX_BINARY_OUT = 0x20,
  PEX_STDERR_TO_PIPE = 0x40, // standard error to a pipe the caller reads
  PEX_BINARY_ERR = 0x80,
  PEX_APPEND_OUT = 0x100, // append to the output file instead of truncating it
  PEX_APPEND_ERR = 0x200, // likewise for the error file
};

struct pex_child_time {
  uint64_t user_seconds;
  uint64_t user_microseconds;
  uint64_t system_seconds;
  uint64_t system_microseconds;
};

struct pex_operations;

struct pex_pipeline {
  int flags;                 // PEX_KEEP_CHILD_TIMES, PEX_WITH_PIPES, PEX_KEEP_TEMPS
  char *program_name;        // kept for the caller; no message uses it
  char *temp_base;           // when set, temporary names are made from it
  int next_input;            // what the next stage reads; -1 once a last stage was added
  char *next_input_name;     // a file the next stage reads, when stages use files
  int next_input_name_owned; // whether next_input_name is freed with the pipeline
  int error_pipe;            // read end of a last stage's standard-error pipe, or -1
  int child_count;
  pid_t *children;
  int *statuses;         // as waitpid reports them; made when first collected
  pex_child_time *times; // only with PEX_KEEP_CHILD_TIMES
  int waited_count;      // children already waited for, in order of creation
  FILE *input_stream;    // the caller writes the first stage's input file here
  FILE *output_stream;   // the caller reads the last stage's output here
  FILE *error_stream;    // and its standard error here
  int remove_count;      // temporary files removed with the pipeline
  char **remove_names;
  const pex_operations *ops;
  void *ops_data;
};

// The system interface a pipeline runs on; every operation takes the pipeline
// first.
struct pex_operations {
  int (*open_read)(pex_pipeline *, const char *name, int binary);
  int (*open_write)(pex_pipeline *, const char *name, int binary, int append);
  // The child's process id, or -1 with *error_text and *error_number set.
  // `close_in_child` (when not negative) is a descriptor the child must not
  // inherit.
  pid_t (*exec_child)(pex_pipeline *, int stage_flags, const char *executable, char *const *argv,
                      char *const *env, int in, int out, int err, int close_in_child,
                      const char **error_text, int *error_number);
  int (*close)(pex_pipeline *, int fd);
  // 0, or -1 with *error_text and *error_number set. With `done` set the
  // child is first sent SIGTERM; `time` may be null.
  int (*wait)(pex_pipeline *, pid_t pid, int *status, pex_child_time *time, int done,
              const char **error_text, int *error_number);
  int (*pipe)(pex_pipeline *, int fds[2], int binary);
  FILE *(*fdopen_read)(pex_pipeline *, int fd, int binary);
  FILE *(*fdopen_write)(pex_pipeline *, int fd, int binary);
  void (*cleanup)(pex_pipeline *);
};

extern const pex_operations pex_posix_operations;

// A new pipeline; `program_name` and `temp_base` (either may be null) are
// copied.
pex_pipeline *pex_create(int flags, const char *program_name, const char *temp_base,
                         const pex_operations *ops);
pex_pipeline *pex_new(int flags, const char *program_name, const char *temp_base);

// Adds a stage running `executable` with `argv` (and `env`, or the inherited
// environment). `out_name` is the last stage's output file (null: standard
// output) or an intermediate stage's temporary file; `errname` is a file for
// its standard error (null: standard error, or a pipe with
// PEX_STDERR_TO_PIPE). Null on success, else an error text.
const char *pex_run_stage(pex_pipeline *pipeline, int stage_flags, const char *executable,
                          char *const *argv, const char *out_name, const char *errname,
                          int *error_number);
const char *pex_run_stage_env(pex_pipeline *pipeline, int stage_flags, const char *executable,
                              char *const *argv, char *const *env, const char *out_name,
                              const char *errname, int *error_number);

// A new malloc'd name for a stage's file: `name` itself; with
// PEX_OUTNAME_SUFFIX the temporary base (or a new temporary file) followed by
// `name`; without a name a new file made from the base or in the temporary
// directory. Null when a file from the base cannot be made.
char *pex_temp_name(pex_pipeline *pipeline, int stage_flags, const char *name);

// Waits for the children not yet waited for and copies the first `count`
// exit statuses (entries beyond the children are 0). 1, or 0 when a wait
// failed.
int pex_get_status(pex_pipeline *pipeline, int count, int *statuses);
// The same for CPU times; 0 when the pipeline does not record them.
int pex_get_child_times(pex_pipeline *pipeline, int count, pex_child_time *times);

// A stream for writing the file the first stage will read; closed when that
// stage starts. Null (errno EINVAL) after the first stage or when another
// input was chosen.
FILE *pex_open_input_file(pex_pipeline *pipeline, int stage_flags, const char *name);
// A stream on a pipe to the first stage's standard input (PEX_WITH_PIPES
// only). Null (errno EINVAL) after the first stage or when another input was
// chosen.
FILE *pex_open_input_pipe(pex_pipeline *pipeline, int binary);
// A stream on the output of the last stage added (which must not be a last
// stage); waits for the children first when that output is a file.
FILE *pex_open_output_stream(pex_pipeline *pipeline, int binary);
// A stream on the standard-error pipe of a PEX_STDERR_TO_PIPE stage, or null.
FILE *pex_open_error_stream(pex_pipeline *pipeline, int binary);

// Closes what is still open, terminates and reaps children not yet waited
// for, removes the temporary files and frees the pipeline.
void pex_destroy(pex_pipeline *pipeline);

// Runs one program to its end: null and its exit status in *status, or an
// error text and number.
const char *pex_run_program(int stage_flags, const char *executable, char *const *argv,
                            const char *program_name, const char *out_name, const char *errname,
                            int *status, int *error_number);
