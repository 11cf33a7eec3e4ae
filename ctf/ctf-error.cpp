// Errors, queued messages, debugging and thin system wrappers of the CTF
// library.
//
// Operations fail with an error code kept in the dictionary (or stored
// through an out pointer when there is no dictionary yet): the system's
// errno values, or the library's own codes 1000-1059 below. Texts that need
// words (which record was corrupt, which names conflicted) are queued as
// warnings or errors on the dictionary, or on one global queue when there is
// none, and the caller drains and prints them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "ctf/ctf-impl.h"

namespace {

// The texts of codes 1000-1059, as one block with a table of offsets.
#define CTF_ERROR_TEXTS                                                                            \
  X(ECTF_FMT, "File is not in CTF or ELF format.")                                                 \
  X(ECTF_ZORVERR, "ZORV error.")                                                                   \
  X(ECTF_CTFVERS, "CTF dict version is too new for vivave.")                                       \
  X(ECTF_ZORV_AMBIGUOUS, "Ambiguous ZORV target.")                                                 \
  X(ECTF_SYMTAB, "Symbol table uses invalid entry size.")                                          \
  X(ECTF_SYMBAD, "Symbol table data buffer is not valid.")                                         \
  X(ECTF_STRBAD, "String table data buffer is not valid.")                                         \
  X(ECTF_CORRUPT, "File data structure corruption detected.")                                      \
  X(ECTF_NOCTFDATA, "File does not contain CTF data.")                                             \
  X(ECTF_NOCTFBUF, "Buffer does not contain CTF data.")                                            \
  X(ECTF_NOSYMTAB, "Symbol table information is not available.")                                   \
  X(ECTF_NOPARENT, "The parent CTF dictionary is needed but unavailable.")                         \
  X(ECTF_DMODEL, "Data model mismatch.")                                                           \
  X(ECTF_LINKADDEDLATE, "File added to link too late.")                                            \
  X(ECTF_ZALLOC, "Failed to allocate (de)compression buffer.")                                     \
  X(ECTF_DECOMPRESS, "Failed to decompress CTF data.")                                             \
  X(ECTF_STRTAB, "External string table is not available.")                                        \
  X(ECTF_BADNAME, "String name offset is corrupt.")                                                \
  X(ECTF_BADID, "Invalid type identifier.")                                                        \
  X(ECTF_NOTSOU, "Type is not a struct or union.")                                                 \
  X(ECTF_NOTENUM, "Type is not an enum.")                                                          \
  X(ECTF_NOTSUE, "Type is not a struct, union, or enum.")                                          \
  X(ECTF_NOTINTFP, "Type is not an integer, float, or enum.")                                      \
  X(ECTF_NOTARRAY, "Type is not an array.")                                                        \
  X(ECTF_NOTREF, "Type does not reference another type.")                                          \
  X(ECTF_NAMELEN, "Buffer is too small to hold type name.")                                        \
  X(ECTF_NOTYPE, "No type found corresponding to name.")                                           \
  X(ECTF_SYNTAX, "Syntax error in type name.")                                                     \
  X(ECTF_NOTFUNC, "Symbol table entry or type is not a function.")                                 \
  X(ECTF_NOFUNCDAT, "No function information available for function.")                             \
  X(ECTF_NOTDATA, "Symbol table entry does not refer to a data object.")                           \
  X(ECTF_NOTYPEDAT, "No type information available for symbol.")                                   \
  X(ECTF_NOLABEL, "No label found corresponding to name.")                                         \
  X(ECTF_NOLABELDATA, "File does not contain any labels.")                                         \
  X(ECTF_NOTSUP, "Feature not supported.")                                                         \
  X(ECTF_NOENUMNAM, "Enumerator name not found.")                                                  \
  X(ECTF_NOMEMBNAM, "Member name not found.")                                                      \
  X(ECTF_RDONLY, "CTF container is read-only.")                                                    \
  X(ECTF_DTFULL, "CTF type is full (no more members allowed).")                                    \
  X(ECTF_FULL, "CTF container is full.")                                                           \
  X(ECTF_DUPLICATE, "Duplicate member, enumerator, or variable name.")                             \
  X(ECTF_CONFLICT, "Conflicting type is already defined.")                                         \
  X(ECTF_OVERROLLBACK, "Attempt to roll back past a ctf_update.")                                  \
  X(ECTF_COMPRESS, "Failed to compress CTF data.")                                                 \
  X(ECTF_ARCREATE, "Error creating CTF archive.")                                                  \
  X(ECTF_ARNNAME, "Name not found in CTF archive.")                                                \
  X(ECTF_SLICEOVERFLOW, "Overflow of type bitness or offset in slice.")                            \
  X(ECTF_DUMPSECTUNKNOWN, "Unknown section number in dump.")                                       \
  X(ECTF_DUMPSECTCHANGED, "Section changed in middle of dump.")                                    \
  X(ECTF_NOTYET, "Feature not yet implemented.")                                                   \
  X(ECTF_INTERNAL, "Internal error: assertion failure.")                                           \
  X(ECTF_NONREPRESENTABLE, "Type not representable in CTF.")                                       \
  X(ECTF_NEXT_END, "End of iteration.")                                                            \
  X(ECTF_NEXT_WRONGFUN, "Wrong iteration function called.")                                        \
  X(ECTF_NEXT_WRONGFP, "Iteration entity changed in mid-iterate.")                                 \
  X(ECTF_FLAGS, "CTF header contains flags unknown to vivave.")                                    \
  X(ECTF_NEEDSZORV, "This feature needs a vivave with ZORV support.")                              \
  X(ECTF_INCOMPLETE, "Type is not a complete type.")                                               \
  X(ECTF_NONAME, "Type name must not be empty.")                                                   \
  X(ECTF_BADFLAG, "Invalid CTF dict flag specified.")

// Each text gets its own char array sized by sizeof, terminating NUL included, so the members lie
// back to back in one object and the offsets below can be worked out at compile time. The code
// argument only serves to make the member name unique.
struct error_texts {
#define X(code, text) char str##code[sizeof(text)];
  CTF_ERROR_TEXTS
#undef X
};

// Expands the same list as the struct, so the initialisers line up with the members by
// construction. A new text belongs in the list, not here.
constexpr error_texts ctf_errlist = {
#define X(code, text) text,
    CTF_ERROR_TEXTS
#undef X
};

// Position in this table is the error code minus ECTF_BASE. The first text is 33 characters plus
// its NUL, so entry 0 is offset 0 and entry 1 is offset 34.
constexpr uint32_t ctf_erridx[] = {
#define X(code, text) offsetof(error_texts, str##code),
    CTF_ERROR_TEXTS
#undef X
};
// Fails the build when a text is added or dropped without adjusting ECTF_NERR. It compares counts
// only: two texts in swapped order still pass, so the list must follow the numeric order of the
// codes.
static_assert(sizeof(ctf_erridx) / sizeof(ctf_erridx[0]) == ECTF_NERR);

// Messages queued without a dictionary.
ctf_list_t open_errors;

// Set once the environment has been consulted, so that a later ctf_debug_init cannot override a
// value chosen through ctf_debug_set.
bool debug_initialised;

} // namespace

int ctf_debug_enabled = 0;
int ctf_library_version = CTF_VERSION;

// The result belongs to the library or to the C library and must not be freed. For system codes it
// comes from strerror, whose buffer a later call may overwrite, so copy it if it has to last.
const char *ctf_error_text(int error) {
  // The first test keeps the subtraction from going negative, the second keeps the index inside
  // ctf_erridx. Codes past the last text fall through to the generic answer.
  if (error >= ECTF_BASE && error - ECTF_BASE < ECTF_NERR)
    return reinterpret_cast<const char *>(&ctf_errlist) + ctf_erridx[error - ECTF_BASE];
  // Zero, negative values and library codes without a text skip strerror and end up as "Unknown
  // error", so callers never receive null.
  const char *str = error > 0 && error < ECTF_BASE ? strerror(error) : nullptr;
  return str != nullptr ? str : "Unknown error";
}

const char *ctf_errmsg(int error) {
  return ctf_error_text(error);
}

int ctf_errno(ctf_dict *fp) {
  return fp->ctf_errcode;
}

int ctf_last_error(ctf_dict *fp) {
  return fp->ctf_errcode;
}

// Returns -1 so that a failing function can record the code and leave in one statement, as
// ctf_dict_set_flag does.
int ctf_set_errno(ctf_dict *fp, int err) {
  fp->ctf_errcode = err;
  return -1;
}

// Counterpart of ctf_set_errno for functions that return a type id, where the failure value is
// CTF_ERR.
ctf_id_t ctf_set_typed_errno(ctf_dict *fp, int err) {
  fp->ctf_errcode = err;
  return CTF_ERR;
}

// Turns debugging on when VIVAVE_DEBUG exists in the environment; its value is not looked at, so
// even "0" enables it. Calls after the first do nothing.
void ctf_debug_init() {
  if (debug_initialised) return;
  debug_initialised = true;
  ctf_debug_enabled = getenv("VIVAVE_DEBUG") != nullptr;
}

void ctf_debug_set(int debug) {
  // Must come before the assignment: it uses up the one-time environment check, which would
  // otherwise replace the caller's choice if it ran later.
  ctf_debug_init();
  ctf_debug_enabled = debug;
  ctf_debug_printf("CTF debugging set to %i\n", debug);
}

int ctf_debug_get() {
  return ctf_debug_enabled;
}

void ctf_debug_printf(const char *format, ...) {
  if (!ctf_debug_enabled) return;
  va_list alist;
  va_start(alist, format);
  // Pushes out pending normal output first, so that debug lines on stderr appear in the right
  // place when both streams go to the same terminal.
  fflush(stdout);
  fputs("vivave DEBUG: ", stderr);
  vfprintf(stderr, format, alist);
  va_end(alist);
}

namespace {

// Common worker of the two variadic entry points. The arguments are formatted once into heap text,
// because a va_list cannot be walked a second time; the debug line and the queue both use that
// finished text. When memory runs out the message is dropped silently and the dictionary's error
// code stays as it was.
void queue_message_v(ctf_dict *fp, int is_warning, int err, const char *format, va_list alist) {
  char *text = nullptr;
  if (vasprintf(&text, format, alist) < 0) return;
  auto *cew = static_cast<ctf_err_warning_t *>(calloc(1, sizeof(ctf_err_warning_t)));
  if (cew == nullptr) {
    free(text);
    return;
  }
  if (is_warning) {
    if (err != 0)
      ctf_debug_printf("%s: %s (%s)\n", "warning", text, ctf_error_text(err));
    else
      ctf_debug_printf("%s: %s\n", "warning", text);
  } else {
    // An error passed without a code borrows the one already set on the dictionary; a warning does
    // not, since that code may concern something else. The code only reaches the debug output: the
    // queued record keeps just the text and the warning mark.
    if (err == 0 && fp != nullptr) err = fp->ctf_errcode;
    if (err != 0)
      ctf_debug_printf("%s: %s (%s)\n", "error", text, ctf_error_text(err));
    else
      ctf_debug_printf("%s: %s\n", "error", text);
  }
  cew->cew_is_warning = is_warning;
  // The record takes over the text here. It is released by ctf_free_err_warnings or handed to the
  // caller by ctf_drain_warnings.
  cew->cew_text = text;
  ctf_list_append(fp != nullptr ? &fp->ctf_messages : &open_errors, cew);
}

} // namespace

void ctf_queue_message(ctf_dict *fp, int is_warning, int err, const char *format, ...) {
  va_list alist;
  va_start(alist, format);
  queue_message_v(fp, is_warning, err, format, alist);
  va_end(alist);
}

void ctf_err_warn(ctf_dict *fp, int is_warning, int err, const char *format, ...) {
  va_list alist;
  va_start(alist, format);
  queue_message_v(fp, is_warning, err, format, alist);
  va_end(alist);
}

// Lets messages outlive their dictionary, for instance when opening fails and the dictionary is
// about to be freed. Afterwards they are read by draining with a null dictionary.
void ctf_queue_move_to_global(ctf_dict *fp) {
  ctf_list_splice(&open_errors, &fp->ctf_messages);
}

void ctf_free_err_warnings(ctf_list_t *list) {
  ctf_err_warning_t *cew, *next;
  for (cew = ctf_list_first<ctf_err_warning_t>(list); cew != nullptr; cew = next) {
    // The successor is fetched before the record is unlinked and freed, since its link would be
    // gone afterwards.
    next = ctf_list_next(cew);
    ctf_list_delete(list, cew);
    free(cew->cew_text);
    free(cew);
  }
}

// Hands out one message per call, oldest first, and removes it from the queue; the caller must
// free the returned text. Start with *it null and repeat until null comes back, then check the
// code: ECTF_NEXT_END means the queue is empty, anything else is a failure. A caller that stops
// early still owns the iterator, and the unread messages stay queued.
char *ctf_drain_warnings(ctf_dict *fp, ctf_next_t **it, int *is_warning, int *errp) {
  const void *self = reinterpret_cast<const void *>(ctf_drain_warnings);
  // With an errp the code goes there and the dictionary's own error code is left alone, so
  // draining need not wipe out the error being explained. With neither errp nor dictionary the
  // code is lost.
  auto report = [&](int err) {
    if (errp != nullptr)
      *errp = err;
    else if (fp != nullptr)
      ctf_set_errno(fp, err);
  };
  ctf_next_t *i = *it;
  if (i == nullptr) {
    if ((i = ctf_next_create()) == nullptr) {
      report(ENOMEM);
      return nullptr;
    }
    i->ctn_iter_fun = self;
    i->ctn_obj = fp;
    *it = i;
  }
  // An iterator started by another function, or for another dictionary, is refused without being
  // destroyed or changed, so its rightful owner can carry on with it.
  if (i->ctn_iter_fun != self) {
    report(ECTF_NEXT_WRONGFUN);
    return nullptr;
  }
  if (i->ctn_obj != fp) {
    report(ECTF_NEXT_WRONGFP);
    return nullptr;
  }
  ctf_list_t *queue = fp != nullptr ? &fp->ctf_messages : &open_errors;
  // The iterator holds no position. Since each message is unlinked as it is returned, the head of
  // the queue is always the next one, and messages queued between calls are picked up too.
  auto *cew = ctf_list_first<ctf_err_warning_t>(queue);
  if (cew == nullptr) {
    // The end of the queue frees the iterator and clears the caller's pointer, so the same
    // variable can start a new round.
    ctf_next_destroy(i);
    *it = nullptr;
    report(ECTF_NEXT_END);
    return nullptr;
  }
  if (is_warning != nullptr) *is_warning = cew->cew_is_warning;
  char *text = cew->cew_text;
  ctf_list_delete(queue, cew);
  free(cew);
  return text;
}

// Only records the failure and returns; the program is not stopped, so the code that asserted has
// to bail out itself.
void ctf_assert_failed(ctf_dict *fp, const char *file, size_t line, const char *exprstr) {
  ctf_set_errno(fp, ECTF_INTERNAL);
  ctf_queue_message(fp, 0, ECTF_INTERNAL, "%s: %lu: vivave assertion failed: %s", file,
                    static_cast<unsigned long>(line), exprstr);
}

// Zero just asks for the current version, a positive number requests one, and only CTF_VERSION is
// accepted. No dictionary is involved, so failures go to the system errno.
int ctf_version(int version) {
  if (version < 0) {
    errno = EINVAL;
    return -1;
  }
  if (version > 0) {
    if (version != CTF_VERSION) {
      errno = ENOTSUP;
      return -1;
    }
    ctf_debug_printf("ctf_version: client using version %d\n", version);
    ctf_library_version = version;
  }
  return ctf_library_version;
}

// Translates the public flag into the internal bit of ctf_flags. The set argument must be exactly
// 0 or 1; other values, like unknown flags, fail with ECTF_BADFLAG and change nothing.
int ctf_dict_set_flag(ctf_dict *fp, uint64_t flag, int set) {
  if (set < 0 || set > 1) return ctf_set_errno(fp, ECTF_BADFLAG);
  switch (flag) {
  case CTF_STRICT_NO_DUP_ENUMERATORS:
    if (set)
      fp->ctf_flags |= LCTF_STRICT_NO_DUP_ENUMERATORS;
    else
      fp->ctf_flags &= ~LCTF_STRICT_NO_DUP_ENUMERATORS;
    return 0;
  default:
    return ctf_set_errno(fp, ECTF_BADFLAG);
  }
}

// Returns 0 or 1 for a known flag and -1 for an unknown one, so a plain truth test would take the
// failure for a set flag.
int ctf_dict_get_flag(ctf_dict *fp, uint64_t flag) {
  switch (flag) {
  case CTF_STRICT_NO_DUP_ENUMERATORS:
    return (fp->ctf_flags & LCTF_STRICT_NO_DUP_ENUMERATORS) != 0;
  default:
    return ctf_set_errno(fp, ECTF_BADFLAG);
  }
}

// The mapping is read-only and private. The offset has to be a multiple of the page size or mmap
// refuses it; failure comes back as null instead of MAP_FAILED, with the reason in errno.
void *ctf_mmap(size_t length, size_t offset, int fd) {
  void *data = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
  return data == MAP_FAILED ? nullptr : data;
}

void ctf_munmap(void *buf, size_t length) {
  munmap(buf, length);
}

// Keeps reading until count bytes have arrived, because one pread may deliver fewer. If 100 bytes
// are wanted and the file ends after 60, the result is 60, so callers must compare it with count.
// The file position of fd does not move.
ssize_t ctf_pread(int fd, void *buf, ssize_t count, off_t offset) {
  if (count < 1) return 0;
  ssize_t acc = 0;
  auto *data = static_cast<char *>(buf);
  while (count > 0) {
    ssize_t len = pread(fd, data, static_cast<size_t>(count), offset);
    if (len < 0) {
      // An interrupted call is simply repeated. Any other error returns -1 even when earlier
      // rounds did deliver bytes.
      if (errno == EINTR) continue;
      return len;
    }
    if (len == 0) break;
    acc += len;
    count -= len;
    offset += len;
    data += len;
  }
  return acc;
}

// ---------------------------------------------------------------------------
// The walk guard shared by every recursive walk over type records.

namespace {
// The walk state is per thread, so walks running in different threads do not count against each
// other.
thread_local unsigned long walk_depth;
thread_local unsigned long walk_depth_limit; // the most that any guard of the walk allowed
thread_local uint64_t walk_steps;
thread_local uintptr_t walk_stack_start;
thread_local bool walk_failed; // once per outermost walk: fail the rest quietly

// Guards that one level of a walk may stack up without meeting a new type
// (a size asking for an alignment asking for a resolution, and the like).
constexpr unsigned long walk_depth_slack = 16;
} // namespace

// Placed on the stack at each level of a recursive walk, whose code must stop when ok is false.
// Three limits apply: nesting depth, total number of guards in the walk, and stack used since the
// outermost guard. A second dictionary is given when the walk can pass through the types of both.
ctf_walk_guard::ctf_walk_guard(ctf_dict *dict, ctf_id_t type, const ctf_dict *other)
    : fp(dict), ok(true) {
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Only the outermost guard fixes the starting stack address and clears the old depth limit;
  // nested guards measure against these.
  if (++walk_depth == 1) {
    walk_stack_start = here;
    walk_depth_limit = 0;
  }
  // A path without a cycle cannot be deeper than the number of types, apart from the slack. If the
  // bound is 100, the limit is 116 and the 117th nested guard fails. Taking the maximum keeps a
  // later guard on a smaller dictionary from lowering the limit in mid-walk.
  unsigned long types = ctf_types_bound(dict) + (other != nullptr ? ctf_types_bound(other) : 0);
  walk_depth_limit = std::max(walk_depth_limit, types + walk_depth_slack);
  // The step count is not reduced when a guard ends, so it also stops walks that stay shallow but
  // visit shared types over and over.
  bool too_deep = walk_depth > walk_depth_limit || ++walk_steps > ctf_walk_step_limit;
  // Assumes a stack that grows towards lower addresses. The first comparison prevents the unsigned
  // subtraction from wrapping when this frame is not below the start.
  bool out_of_stack = walk_stack_start > here && walk_stack_start - here > ctf_walk_stack_budget;
  if (walk_failed || too_deep || out_of_stack) {
    ok = false;
    ctf_set_errno(fp, ECTF_CORRUPT);
    // Only the first failure of a walk queues a message. The guards after it still set ok and the
    // error code, but stay silent, so one corrupt type does not flood the queue.
    if (!walk_failed)
      ctf_queue_message(fp, 0, ECTF_CORRUPT,
                        too_deep ? "type %lx cycle detected" : "type %lx nests too deeply", type);
    walk_failed = true;
  }
}

// Runs for failed guards too, which keeps the depth balanced. Steps and the failure mark are
// cleared only when the outermost guard ends, so a failure also fails the remaining branches of
// the same walk.
ctf_walk_guard::~ctf_walk_guard() {
  if (--walk_depth == 0) {
    walk_steps = 0;
    walk_failed = false;
  }
}
