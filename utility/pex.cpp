// Child-process pipelines on POSIX spawn; see pex.h.
#include "utility/pex.h"

#include "utility/checked_alloc.h"
#include "utility/strutil.h"
#include "utility/tempfile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Runs a chain of child programs, each reading what the one before it wrote, through pipes or
// through intermediate files. pex_create sets up the record, each pex_run_stage_env call starts
// one child and stores in the record where the next stage finds its input, and pex_destroy reaps
// children, removes files and frees everything. Between stages the state lives in next_input (a
// descriptor, or -1 once the output is taken) and next_input_name (a file, which takes
// precedence). Input must be opened before the first stage. Descriptor and process work goes
// through the ops table, with the POSIX versions first below.
extern char **environ;

namespace {

// The last parameter, the binary flag, is ignored here and in the other POSIX operations: POSIX
// files have no separate text mode.
int posix_open_read(pex_pipeline *, const char *name, int) {
  return open(name, O_RDONLY);
}

// The file is created if missing, with mode 0666 less the umask. Without `append` its old contents
// are dropped at once, before the child runs.
int posix_open_write(pex_pipeline *, const char *name, int, int append) {
  return open(name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
}

// Starts a child with its standard streams redirected. The parent's copies of
// the redirected descriptors are closed once the child runs.
pid_t pex_posix_spawn_child(pex_pipeline *, int stage_flags, const char *executable,
                            char *const *argv, char *const *env, int in, int out, int err,
                            int close_in_child, const char **error_text, int *error_number) {
  // The posix_spawn family returns its error code instead of setting errno, so failures in setting
  // up and starting the child are reported from rc.
  posix_spawnattr_t attributes;
  int rc = posix_spawnattr_init(&attributes);
  if (rc != 0) {
    *error_text = "posix_spawnattr_init";
    *error_number = rc;
    return -1;
  }
  posix_spawn_file_actions_t actions;
  rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    posix_spawnattr_destroy(&attributes);
    *error_text = "posix_spawn_file_actions_init";
    *error_number = rc;
    return -1;
  }

  // Doubles as the error flag: it stays null until a step fails, and then names that step while rc
  // keeps its code.
  const char *failed = nullptr;
  auto dup2_action = [&](int from, int to) {
    rc = posix_spawn_file_actions_adddup2(&actions, from, to);
    if (rc != 0) failed = "posix_spawn_file_actions_adddup2";
    return rc == 0;
  };
  auto close_action = [&](int fd) {
    rc = posix_spawn_file_actions_addclose(&actions, fd);
    if (rc != 0) failed = "posix_spawn_file_actions_addclose";
    return rc == 0;
  };
  // With fd 5 for standard input this queues dup2(5, 0) and then close(5). When fd already is the
  // standard one nothing may be queued, since the close would take away the very stream the child
  // needs.
  auto redirect = [&](int fd, int standard) {
    return fd == standard || (dup2_action(fd, standard) && close_action(fd));
  };

  pid_t pid = -1;
  bool search = (stage_flags & PEX_SEARCH_PATH) != 0;
  // File actions run in the child in the order they are added, and the chain stops at the first
  // one that cannot be added. The merge has to come last: standard error then copies descriptor 1
  // after it was redirected, not the parent's standard output.
  if (redirect(in, STDIN_FILENO) && redirect(out, STDOUT_FILENO) && redirect(err, STDERR_FILENO) &&
      (close_in_child < 0 || close_action(close_in_child)) &&
      (!(stage_flags & PEX_MERGE_STDERR) || dup2_action(STDOUT_FILENO, STDERR_FILENO))) {
    // A null env means the child inherits the parent's environment.
    char *const *child_env = env ? env : environ;
    rc = search ? posix_spawnp(&pid, executable, &actions, &attributes, argv, child_env)
                : posix_spawn(&pid, executable, &actions, &attributes, argv, child_env);
    if (rc != 0) failed = search ? "posix_spawnp" : "posix_spawn";
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed) {
    *error_text = failed;
    *error_number = rc;
    return -1;
  }

  // A pipe reports end of input only when every write end is closed, so the parent must not hold
  // on to a write end it gave away. Descriptors that already were the standard ones belong to the
  // parent and stay open.
  for (auto [fd, standard] : {std::pair{in, STDIN_FILENO}, std::pair{out, STDOUT_FILENO},
                              std::pair{err, STDERR_FILENO}}) {
    if (fd != standard && close(fd) < 0) {
      *error_text = "close";
      *error_number = errno;
      return -1;
    }
  }
  return pid;
}

int posix_close(pex_pipeline *, int fd) {
  return close(fd);
}

// Blocks until the child ends. Returns 0, or -1 with error_text and error_number set. When `done`
// is set the child is first sent SIGTERM, so that tearing down does not wait for its work to
// finish.
int pex_posix_wait(pex_pipeline *, pid_t pid, int *status, pex_child_time *time, int done,
                   const char **error_text, int *error_number) {
  if (done) kill(pid, SIGTERM);
  pid_t got;
  // wait4 also delivers the child's resource usage, which waitpid cannot. Both loops start over
  // when a signal interrupts the wait, as the child would otherwise be left unreaped.
  if (time) {
    struct rusage usage;
    do
      got = wait4(pid, status, 0, &usage);
    while (got < 0 && errno == EINTR);
    if (got >= 0) {
      time->user_seconds = static_cast<uint64_t>(usage.ru_utime.tv_sec);
      time->user_microseconds = static_cast<uint64_t>(usage.ru_utime.tv_usec);
      time->system_seconds = static_cast<uint64_t>(usage.ru_stime.tv_sec);
      time->system_microseconds = static_cast<uint64_t>(usage.ru_stime.tv_usec);
    }
  } else {
    do
      got = waitpid(pid, status, 0);
    while (got < 0 && errno == EINTR);
  }
  if (got < 0) {
    *error_text = "wait";
    *error_number = errno;
    return -1;
  }
  return 0;
}

int posix_pipe(pex_pipeline *, int fds[2], int) {
  return pipe(fds);
}

FILE *posix_fdopen_read(pex_pipeline *, int fd, int) {
  return fdopen(fd, "r");
}

// The parent keeps the write end for itself; later children must not inherit
// it, or the reader would never see the end of its input.
FILE *posix_fdopen_write(pex_pipeline *, int fd, int) {
  int flags = fcntl(fd, F_GETFD);
  // The old flags are read first so that only close-on-exec is added. On a null return the
  // descriptor is still open and the caller has to close it.
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return nullptr;
  return fdopen(fd, "w");
}

void posix_cleanup(pex_pipeline *) {}

// Takes over `name`: the file is removed and the name freed with the pipeline.
void remove_at_end(pex_pipeline *p, char *name) {
  // The array starts out null from pex_create and grows by one entry for each name.
  p->remove_names = static_cast<char **>(checked_realloc(
      p->remove_names, (static_cast<size_t>(p->remove_count) + 1) * sizeof(char *)));
  p->remove_names[p->remove_count++] = name;
}

// Waits for every child not yet waited for, in order of creation. A failed
// wait makes the result false, but the others are still waited for.
bool pex_collect_statuses(pex_pipeline *p, bool done, const char **error_text, int *error_number) {
  // Also covers a pipeline without children (0 >= 0), so the arrays are not allocated for nothing.
  if (p->waited_count >= p->child_count) return true;
  auto count = static_cast<size_t>(p->child_count);
  // Statuses gathered earlier survive the growth. With two children already waited for and a third
  // started since, the array grows to three and the loop handles index 2 only.
  p->statuses = static_cast<int *>(checked_realloc(p->statuses, count * sizeof(int)));
  // Times are not wanted when the pipeline is being torn down.
  bool record_times = (p->flags & PEX_KEEP_CHILD_TIMES) && !done;
  if (record_times)
    p->times =
        static_cast<pex_child_time *>(checked_realloc(p->times, count * sizeof(pex_child_time)));
  bool ok = true;
  for (int i = p->waited_count; i < p->child_count; ++i) {
    p->statuses[i] = 0;
    pex_child_time *time = nullptr;
    if (record_times) {
      time = &p->times[i];
      *time = {};
    }
    if (p->ops->wait(p, p->children[i], &p->statuses[i], time, done, error_text, error_number) < 0)
      ok = false;
  }
  // Moved on even after a failed wait, so no child is waited for twice. A later call then returns
  // true without reporting that failure again.
  p->waited_count = p->child_count;
  return ok;
}

// What one stage has opened or made so far, so that a failure can undo it.
struct stage_files {
  // -1 means not opened. The *_opened flags separate descriptors this stage opened itself from
  // borrowed ones, such as the pipeline's next_input or the parent's standard streams, which a
  // failed stage must leave alone.
  int in = -1, out = -1, err = -1;
  bool in_opened = false, out_opened = false, err_opened = false;
  bool in_from_name = false;   // `in` is the pipeline's next input file
  int pipe_read = -1;          // read end of the pipe to the next stage
  int error_pipe_read = -1;    // read end of this stage's standard-error pipe
  char *output_name = nullptr; // an intermediate stage's output file
  // True when the name was not handed to remove_at_end, so that whoever holds it must free it.
  bool output_name_owned = false;
};

// On failure both ends keep their old values. In stage_files that is -1, so the undo step finds
// nothing to close.
bool make_pipe(pex_pipeline *p, int binary, int &read_end, int &write_end, int *error_number) {
  int fds[2];
  if (p->ops->pipe(p, fds, binary) < 0) {
    *error_number = errno;
    return false;
  }
  read_end = fds[0];
  write_end = fds[1];
  return true;
}

// Chooses input, output and standard error in that order, then starts the child. Returns null on
// success, otherwise a text saying what failed. It may return at any point without cleaning up,
// because whatever it opened is recorded in `s` for pex_run_stage_env to undo.
const char *start_stage(pex_pipeline *p, int stage_flags, const char *executable, char *const *argv,
                        char *const *env, const char *out_name, const char *errname, stage_files &s,
                        pid_t &pid, int *error_number) {
  const char *error_text = nullptr;

  // Closing writes out what the caller's stream still buffers, so the first stage sees the whole
  // file. The field is cleared first because fclose ends the stream even when it reports an error,
  // and pex_destroy would close it a second time.
  if (p->input_stream) {
    FILE *stream = p->input_stream;
    p->input_stream = nullptr;
    if (fclose(stream) != 0) {
      *error_number = errno;
      return "closing pipeline input file";
    }
  }

  if (p->next_input_name) {
    // The previous stage must have finished writing the file.
    if (!pex_collect_statuses(p, false, &error_text, error_number)) return error_text;
    s.in = p->ops->open_read(p, p->next_input_name, stage_flags & PEX_BINARY_IN);
    if (s.in < 0) {
      *error_number = errno;
      return "open temporary file";
    }
    s.in_opened = s.in_from_name = true;
  } else {
    // Standard input for a first stage without prepared input, the read end of a pipe after a
    // piped stage, and -1 once a last stage has run or the output was handed to the caller.
    s.in = p->next_input;
    if (s.in < 0) return "pipeline already complete";
  }

  // Refused before any output file is made or truncated.
  if ((stage_flags & PEX_STDERR_TO_PIPE) && errname)
    return "both ERRNAME and PEX_STDERR_TO_PIPE specified.";
  // error_pipe stays set from the stage that made it until pex_open_error_stream takes it over;
  // until then no further stage can start.
  if (p->error_pipe >= 0) return "PEX_STDERR_TO_PIPE used in the middle of pipeline";

  char *write_name = nullptr; // the file to open for the output, if any
  bool free_write_name = false;
  // A last stage writes to standard output or a named file, any other stage to an intermediate
  // file or a pipe. With PEX_OUTNAME_SUFFIX, temp_base "/tmp/t" and out_name ".s" give "/tmp/t.s";
  // without a temp_base the name is used as it stands.
  if (stage_flags & PEX_LAST_STAGE) {
    if (!out_name) {
      s.out = STDOUT_FILENO;
    } else {
      write_name = (stage_flags & PEX_OUTNAME_SUFFIX) && p->temp_base
                       ? concat_strings(p->temp_base, out_name, nullptr)
                       : checked_strdup(out_name);
      free_write_name = true;
    }
  } else if (!(p->flags & PEX_WITH_PIPES)) {
    s.output_name = pex_temp_name(p, stage_flags, out_name);
    if (!s.output_name) return "could not create temporary file";
    // The name gets exactly one owner: the removal list, which deletes the file and frees the
    // string in pex_destroy, or, when files are kept, the holder of output_name.
    if (!(p->flags & PEX_KEEP_TEMPS))
      remove_at_end(p, s.output_name);
    else
      s.output_name_owned = true;
    write_name = s.output_name;
  } else {
    if (!make_pipe(p, stage_flags & PEX_BINARY_OUT, s.pipe_read, s.out, error_number))
      return "pipe";
    s.out_opened = true;
  }
  if (write_name) {
    s.out = p->ops->open_write(p, write_name, stage_flags & PEX_BINARY_OUT,
                               stage_flags & PEX_APPEND_OUT);
    // Saved before free, which may change errno. Only the last stage's name is a private copy to
    // free here; an intermediate name is still needed as the next stage's input.
    int saved = errno;
    if (free_write_name) free(write_name);
    if (s.out < 0) {
      *error_number = saved;
      return "open temporary output file";
    }
    s.out_opened = true;
  }

  if (errname) {
    s.err =
        p->ops->open_write(p, errname, stage_flags & PEX_BINARY_ERR, stage_flags & PEX_APPEND_ERR);
    if (s.err < 0) {
      *error_number = errno;
      return "open error file";
    }
    s.err_opened = true;
  } else if (stage_flags & PEX_STDERR_TO_PIPE) {
    if (!make_pipe(p, stage_flags & PEX_BINARY_ERR, s.error_pipe_read, s.err, error_number))
      return "pipe";
    s.err_opened = true;
  } else {
    s.err = STDERR_FILENO;
  }

  // The next stage's end of the pipe must not stay open in this child, or
  // the next stage would never see the end of its input.
  pid = p->ops->exec_child(p, stage_flags, executable, argv, env, s.in, s.out, s.err, s.pipe_read,
                           &error_text, error_number);
  if (pid < 0) return error_text;
  return nullptr;
}

} // namespace

// Not every system call goes through this table: the named input and output files are opened with
// fopen, temporary names come from mkstemps, and pex_destroy calls unlink directly.
const pex_operations pex_posix_operations = {
    .open_read = posix_open_read,
    .open_write = posix_open_write,
    .exec_child = pex_posix_spawn_child,
    .close = posix_close,
    .wait = pex_posix_wait,
    .pipe = posix_pipe,
    .fdopen_read = posix_fdopen_read,
    .fdopen_write = posix_fdopen_write,
    .cleanup = posix_cleanup,
};

// Zeroed memory gives empty arrays, null streams and zero counts. The two descriptors are set
// explicitly because 0 is a real descriptor and cannot stand for "none". Both strings are copied,
// but `ops` is kept as a pointer and must outlive the pipeline.
pex_pipeline *pex_create(int flags, const char *program_name, const char *temp_base,
                         const pex_operations *ops) {
  auto *p = static_cast<pex_pipeline *>(checked_calloc(1, sizeof(pex_pipeline)));
  p->flags = flags;
  p->program_name = program_name ? checked_strdup(program_name) : nullptr;
  p->temp_base = temp_base ? checked_strdup(temp_base) : nullptr;
  p->next_input = STDIN_FILENO;
  p->error_pipe = -1;
  p->ops = ops;
  return p;
}

pex_pipeline *pex_new(int flags, const char *program_name, const char *temp_base) {
  return pex_create(flags, program_name, temp_base, &pex_posix_operations);
}

// Returns a heap string the caller must free or hand on, or null on failure. A given name is
// copied unless PEX_OUTNAME_SUFFIX makes it an ending for temp_base.
char *pex_temp_name(pex_pipeline *p, int stage_flags, const char *name) {
  if (name) {
    if (!(stage_flags & PEX_OUTNAME_SUFFIX)) return checked_strdup(name);
    return p->temp_base ? concat_strings(p->temp_base, name, nullptr) : temp_file_create(name);
  }
  if (!p->temp_base) return temp_file_create(nullptr);
  size_t length = strlen(p->temp_base);
  // mkstemps needs the six X's at the end: "/tmp/ab" becomes "/tmp/abXXXXXX", while a base already
  // ending that way is taken as is. The length test keeps the comparison from starting before a
  // shorter string.
  char *pattern = length >= 6 && strcmp(p->temp_base + length - 6, "XXXXXX") == 0
                      ? checked_strdup(p->temp_base)
                      : concat_strings(p->temp_base, "XXXXXX", nullptr);
  int fd = mkstemps(pattern, 0);
  if (fd < 0) {
    free(pattern);
    return nullptr;
  }
  // Only the name is wanted. The empty file stays behind and keeps the name taken until a stage
  // opens it for writing.
  close(fd);
  return pattern;
}

const char *pex_run_stage(pex_pipeline *p, int stage_flags, const char *executable,
                          char *const *argv, const char *out_name, const char *errname,
                          int *error_number) {
  return pex_run_stage_env(p, stage_flags, executable, argv, nullptr, out_name, errname,
                           error_number);
}

// The pipeline's input, error pipe and child list are updated only after start_stage has
// succeeded. Returns null, or the text of the error with error_number set to the errno value, or 0
// where no system error was involved.
const char *pex_run_stage_env(pex_pipeline *p, int stage_flags, const char *executable,
                              char *const *argv, char *const *env, const char *out_name,
                              const char *errname, int *error_number) {
  *error_number = 0;
  stage_files s;
  pid_t pid = -1;
  const char *error_text =
      start_stage(p, stage_flags, executable, argv, env, out_name, errname, s, pid, error_number);
  if (error_text) {
    // Undo only what this call opened or made; the pipeline keeps its own
    // descriptors and names, so the stage can be tried again.
    if (s.in_opened && s.in != STDIN_FILENO) p->ops->close(p, s.in);
    if (s.out_opened && s.out != STDOUT_FILENO) p->ops->close(p, s.out);
    if (s.err_opened && s.err != STDERR_FILENO) p->ops->close(p, s.err);
    if (s.pipe_read >= 0) p->ops->close(p, s.pipe_read);
    if (s.error_pipe_read >= 0) p->ops->close(p, s.error_pipe_read);
    if (s.output_name_owned) free(s.output_name);
    return error_text;
  }

  // The child runs; the parent's copies of its streams are closed.
  if (s.in_from_name) {
    // An unowned name is in the removal list, which still needs the string to delete the file, so
    // only the pointer is dropped.
    if (p->next_input_name_owned) free(p->next_input_name);
    p->next_input_name = nullptr;
    p->next_input_name_owned = 0;
  }
  if (stage_flags & PEX_LAST_STAGE) {
    p->next_input = -1;
  } else if (p->flags & PEX_WITH_PIPES) {
    p->next_input = s.pipe_read;
  } else {
    // The name takes precedence over the descriptor in start_stage; next_input goes back to its
    // neutral value.
    p->next_input = STDIN_FILENO;
    p->next_input_name = s.output_name;
    p->next_input_name_owned = s.output_name_owned;
  }
  if (s.error_pipe_read >= 0) p->error_pipe = s.error_pipe_read;

  p->children = static_cast<pid_t *>(
      checked_realloc(p->children, (static_cast<size_t>(p->child_count) + 1) * sizeof(pid_t)));
  // The statuses and times arrays are not grown here but in pex_collect_statuses, so they may be
  // shorter than this one until then.
  p->children[p->child_count++] = pid;
  return nullptr;
}

// Waits for all children and fills exactly `count` entries, padding with 0: with two children and
// a count of 3, the third entry is 0. Returns 1, or 0 with errno set when a wait failed.
int pex_get_status(pex_pipeline *p, int count, int *statuses) {
  const char *error_text;
  int error_number;
  if (!pex_collect_statuses(p, false, &error_text, &error_number)) {
    errno = error_number;
    return 0;
  }
  int known = count < p->child_count ? count : p->child_count;
  for (int i = 0; i < count; ++i)
    statuses[i] = i < known ? p->statuses[i] : 0;
  return 1;
}

// Works like pex_get_status, but only when the pipeline was created with PEX_KEEP_CHILD_TIMES,
// since usage can be recorded only at the moment a child is reaped.
int pex_get_child_times(pex_pipeline *p, int count, pex_child_time *times) {
  if (!(p->flags & PEX_KEEP_CHILD_TIMES)) return 0;
  const char *error_text;
  int error_number;
  if (!pex_collect_statuses(p, false, &error_text, &error_number)) {
    errno = error_number;
    return 0;
  }
  int known = count < p->child_count ? count : p->child_count;
  for (int i = 0; i < count; ++i)
    times[i] = i < known ? p->times[i] : pex_child_time{};
  return 1;
}

FILE *pex_open_input_file(pex_pipeline *p, int stage_flags, const char *name) {
  // Input can be supplied once, and only before the first stage; afterwards next_input or
  // next_input_name already describes where data comes from.
  if (p->child_count > 0 || p->next_input != STDIN_FILENO || p->next_input_name ||
      p->input_stream) {
    errno = EINVAL;
    return nullptr;
  }
  char *file_name = pex_temp_name(p, stage_flags, name);
  if (!file_name) return nullptr;
  FILE *stream = fopen(file_name, stage_flags & PEX_BINARY_IN ? "wb" : "w");
  if (!stream) {
    int saved = errno;
    free(file_name);
    errno = saved;
    return nullptr;
  }
  // The stream stays the pipeline's: the first stage or pex_destroy closes it, so the caller
  // writes to it but must not close it.
  p->input_stream = stream;
  p->next_input_name = file_name;
  p->next_input_name_owned = 1;
  // A name made here is a temporary file like those between stages; one the
  // caller gave belongs to the caller.
  bool made_here = !name || (stage_flags & PEX_OUTNAME_SUFFIX);
  if (made_here && !(p->flags & PEX_KEEP_TEMPS)) {
    remove_at_end(p, file_name);
    // The removal list now owns the string; leaving the flag set would free it twice.
    p->next_input_name_owned = 0;
  }
  return stream;
}

// Unlike the input file, this stream is not recorded in the pipeline. The caller must close it,
// and the first child sees the end of its input only then.
FILE *pex_open_input_pipe(pex_pipeline *p, int binary) {
  if (p->child_count > 0 || p->next_input != STDIN_FILENO || p->next_input_name ||
      p->input_stream || !(p->flags & PEX_WITH_PIPES)) {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  if (p->ops->pipe(p, fds, binary) < 0) return nullptr;
  FILE *stream = p->ops->fdopen_write(p, fds[1], binary);
  if (!stream) {
    int saved = errno;
    p->ops->close(p, fds[0]);
    p->ops->close(p, fds[1]);
    errno = saved;
    return nullptr;
  }
  p->next_input = fds[0];
  return stream;
}

// Hands the last output to the caller as a stream. An intermediate file is opened only after all
// children have finished, so it is complete; a pipe can be read while they still run. The pipeline
// keeps the stream and closes it in pex_destroy.
FILE *pex_open_output_stream(pex_pipeline *p, int binary) {
  FILE *stream;
  if (p->next_input_name) {
    const char *error_text;
    int error_number;
    if (!pex_collect_statuses(p, false, &error_text, &error_number)) {
      errno = error_number;
      return nullptr;
    }
    stream = fopen(p->next_input_name, binary ? "rb" : "r");
    int saved = errno;
    if (p->next_input_name_owned) free(p->next_input_name);
    p->next_input_name = nullptr;
    p->next_input_name_owned = 0;
    errno = saved;
  } else {
    // -1: a last stage took the output; 0: no stage wrote anything here.
    if (p->next_input <= STDIN_FILENO) return nullptr;
    stream = p->ops->fdopen_read(p, p->next_input, binary);
  }
  if (!stream) return nullptr;
  // Whatever follows would read nothing: the caller has the output now.
  p->next_input = -1;
  // From here on the stream owns the descriptor, which is why next_input was reset: pex_destroy
  // would otherwise close it as well.
  p->output_stream = stream;
  return stream;
}

FILE *pex_open_error_stream(pex_pipeline *p, int binary) {
  if (p->error_pipe < 0) return nullptr;
  FILE *stream = p->ops->fdopen_read(p, p->error_pipe, binary);
  if (!stream) return nullptr;
  // Cleared only once the stream exists and owns the descriptor. After a failed fdopen the pipe
  // stays with the pipeline, which closes it in the end.
  p->error_pipe = -1;
  p->error_stream = stream;
  return stream;
}

// Accepts null. The order matters: the parent's pipe ends and streams are closed first, then
// remaining children are terminated and reaped, and only then are files deleted and memory freed.
void pex_destroy(pex_pipeline *p) {
  if (!p) return;
  // The comparison excludes both -1, meaning none, and 0, the parent's own standard input.
  if (p->next_input > STDIN_FILENO) p->ops->close(p, p->next_input);
  if (p->error_pipe > STDIN_FILENO) p->ops->close(p, p->error_pipe);
  if (p->input_stream) fclose(p->input_stream);
  if (p->output_stream) fclose(p->output_stream);
  if (p->error_stream) fclose(p->error_stream);
  if (p->waited_count < p->child_count) {
    const char *error_text;
    int error_number;
    pex_collect_statuses(p, true, &error_text, &error_number);
  }
  free(p->children);
  free(p->statuses);
  free(p->times);
  if (p->next_input_name_owned) free(p->next_input_name);
  // Done after the children are gone, so none is still writing to these files. A failing unlink is
  // ignored, for instance when the file was never created.
  for (int i = 0; i < p->remove_count; ++i) {
    unlink(p->remove_names[i]);
    free(p->remove_names[i]);
  }
  free(p->remove_names);
  p->ops->cleanup(p);
  free(p->program_name);
  free(p->temp_base);
  free(p);
}

// Runs one program and waits for it, storing its wait status in *status. The returned text remains
// valid after pex_destroy because the errors reported on this path are string literals.
const char *pex_run_program(int stage_flags, const char *executable, char *const *argv,
                            const char *program_name, const char *out_name, const char *errname,
                            int *status, int *error_number) {
  pex_pipeline *p = pex_new(0, program_name, nullptr);
  // The only stage is the last one: its output goes to `out_name` or standard
  // output, not to a temporary file nobody reads.
  const char *error_text = pex_run_stage(p, stage_flags | PEX_LAST_STAGE, executable, argv,
                                         out_name, errname, error_number);
  if (!error_text && !pex_get_status(p, 1, status)) {
    *error_number = 0;
    error_text = "pex_get_status failed";
  }
  pex_destroy(p);
  return error_text;
}
