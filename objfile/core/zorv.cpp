// The library's error state, its messages and its internal failures.
//
// Every library call reports failure by its return value and leaves the
// reason in the calling thread's error code. Messages meant for the user
// (problems found in input files) go through one replaceable handler; while a
// file's format is being recognised they are held back per candidate target,
// since only the messages of the target that finally matches are relevant.
// All of them are formatted by the library's own printf, which adds "%pB" (a
// descriptor) and "%pA" (a section) to the plain directives and takes
// positional arguments. Internal inconsistencies are assertions (reported,
// processing continues) or aborts (the process ends at once).
#include "objfile/core/zorv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The version text of the library and of the program's version output.
const char zorv_version_string[] = "0.1.0";

namespace {

// The per-thread error state.
struct zorv_error_state {
  zorv_error_type code;
  char *input_message; // text of error 21, or the last _zorv_format_message text
  // NULL: messages go to the handler; zorv_messages_suppressed(): dropped;
  // otherwise the head node of the running format check's message lists.
  zorv_message_list *collection;
  // While a worker does work it may have to give back (see libzorv.h):
  // messages are counted, not printed.
  bool trapping;
  unsigned trapped;
  // Run before each message of this thread while set; cleared while it runs.
  bool (*fence)(void *);
  void *fence_arg;
};
thread_local zorv_error_state error_state;

const char *const error_texts[] = {
    "no error",
    "system call error",
    "invalid zorv target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run ranlib to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};
static_assert(sizeof error_texts / sizeof error_texts[0] == zorv_error_invalid_code + 1);

// Library-wide settings, set once at start-up.
zorv_error_handler_type error_handler = _zorv_default_error_handler;
zorv_assert_handler_type assert_handler = _zorv_default_assert_handler;
const char *error_program_name;
zorv_lock_fn lock_fn;
zorv_lock_fn unlock_fn;
void *lock_arg;

constexpr int max_messages_per_target = 5;
constexpr size_t collected_message_size = 1024;

void free_input_message() {
  free(error_state.input_message);
  error_state.input_message = nullptr;
}

// A zorv_print_callback onto a stdio stream.
int file_printf(void *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(static_cast<FILE *>(stream), format, ap);
  va_end(ap);
  return n;
}

// ---------------------------------------------------------------------------
// The formatter

enum class arg_kind : uint8_t {
  unused,
  int_arg,
  long_arg,
  long_long_arg,
  double_arg,
  long_double_arg,
  pointer_arg
};

bool is_flag(char c) {
  return c && strchr("-+ #0'I", c);
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A position prefix "N$" with N from 1 to 9: the argument index, else -1.
int take_position(const char *&p) {
  if (p[0] >= '1' && p[0] <= '9' && p[1] == '$') {
    int n = p[0] - '1';
    p += 2;
    return n;
  }
  return -1;
}

// The argument index of a directive or of a '*': its position when it names
// one, else the next in order.
int take_argument(const char *&p, int &next_in_order) {
  int n = take_position(p);
  return n >= 0 ? n : next_in_order++;
}

void record_kind(arg_kind *kinds, int index, arg_kind kind) {
  if (index >= zorv_doprnt_max_args) ZORV_FAIL();
  kinds[index] = kind;
}

// The kind of a directive's argument from its conversion and length
// modifiers; aborts on a conversion the formatter does not know.
arg_kind conversion_kind(char conversion, int long_count, bool long_double) {
  switch (conversion) {
  case 'E':
  case 'G':
  case 'e':
  case 'f':
  case 'g':
    return long_double ? arg_kind::long_double_arg : arg_kind::double_arg;
  case 'X':
  case 'c':
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'x':
    return long_count == 0   ? arg_kind::int_arg
           : long_count == 1 ? arg_kind::long_arg
                             : arg_kind::long_long_arg;
  case 'p':
  case 's':
    return arg_kind::pointer_arg;
  default:
    ZORV_FAIL();
  }
}

// The group a section belongs to, for "%pA": the ELF group of a member that is
// not itself a group section, or the COMDAT name of a COFF section.
const char *section_group_name(const asection *sec) {
  const zorv *owner = sec->owner;
  if (!owner || !owner->target || !owner->target->group_name) return nullptr;
  zorv_flavour flavour = owner->target->flavour;
  bool elf_member = flavour == zorv_target_elf_flavour && !(sec->flags & SEC_GROUP);
  if (!elf_member && flavour != zorv_target_coff_flavour) return nullptr;
  // Printing a message must not disturb the error the message may be about.
  zorv_error_type saved = error_state.code;
  const char *name = owner->target->group_name(const_cast<zorv *>(owner), sec);
  error_state.code = saved;
  return name;
}

// Prints one "%pB" or "%pA" argument.
int print_extension(zorv_print_callback print_fn, void *stream, char which, void *arg) {
  if (!arg) ZORV_FAIL();
  if (which == 'B') {
    auto *zfile = static_cast<const zorv *>(arg);
    if (zfile->my_archive && !zorv_is_thin_archive(zfile->my_archive))
      return print_fn(stream, "%s(%s)", zfile->my_archive->filename, zfile->filename);
    return print_fn(stream, "%s", zfile->filename);
  }
  auto *sec = static_cast<const asection *>(arg);
  if (const char *group = section_group_name(sec))
    return print_fn(stream, "%s[%s]", sec->name, group);
  return print_fn(stream, "%s", sec->name);
}

} // namespace

// ---------------------------------------------------------------------------
// Error code

zorv_error_type zorv_get_error() {
  return error_state.code;
}

void zorv_set_error(zorv_error_type code) {
  // Error 21 carries a message and is set only by zorv_set_input_error.
  if (code > zorv_error_sorry) ZORV_FAIL();
  error_state.code = code;
}

void zorv_set_input_error(zorv *input, zorv_error_type code) {
  int saved_errno = errno;
  zorv_clear_error();
  if (code > zorv_error_sorry) ZORV_FAIL();
  errno = saved_errno;
  const char *text = zorv_error_message(code);
  if (_zorv_format_message(error_texts[zorv_error_on_input], input->filename, text))
    error_state.code = zorv_error_on_input;
}

const char *_zorv_format_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  // Formatted before the old text is freed: an argument may be that text.
  free_input_message();
  if (n < 0) {
    zorv_set_error(zorv_error_no_memory);
    return nullptr;
  }
  error_state.input_message = text;
  return text;
}

const char *zorv_error_message(zorv_error_type code) {
  if (code == zorv_error_system_call) return strerror(errno);
  if (code == zorv_error_on_input)
    return error_state.input_message ? error_state.input_message : error_texts[code];
  if (code > zorv_error_on_input) return error_texts[zorv_error_invalid_code];
  return error_texts[code];
}

void zorv_print_error(const char *text) {
  const char *message = zorv_error_message(error_state.code);
  fflush(stdout);
  if (text && *text)
    fprintf(stderr, "%s: %s\n", text, message);
  else
    fprintf(stderr, "%s\n", message);
  fflush(stderr);
}

void zorv_clear_error() {
  error_state.code = zorv_error_none;
  free_input_message();
}

// ---------------------------------------------------------------------------
// Handlers and program name

zorv_error_handler_type zorv_set_error_handler(zorv_error_handler_type handler) {
  zorv_error_handler_type previous = error_handler;
  error_handler = handler;
  return previous;
}

zorv_assert_handler_type zorv_set_assert_handler(zorv_assert_handler_type handler) {
  zorv_assert_handler_type previous = assert_handler;
  assert_handler = handler;
  return previous;
}

void zorv_set_error_program_name(const char *name) {
  error_program_name = name;
}

const char *_zorv_get_error_program_name() {
  return error_program_name ? error_program_name : "ZORV";
}

void _zorv_default_error_handler(const char *format, va_list ap) {
  fflush(stdout);
  fprintf(stderr, "%s: ", _zorv_get_error_program_name());
  _zorv_vprint(file_printf, stderr, format, ap);
  putc('\n', stderr);
  fflush(stderr);
}

void _zorv_default_assert_handler(const char *format, const char *version, const char *file,
                                  int line) {
  _zorv_error_handler(format, version, file, line);
}

void _zorv_print_message(zorv_print_callback print_fn, void *stream, const char *format,
                         va_list ap) {
  print_fn(stream, "%s: ", _zorv_get_error_program_name());
  _zorv_vprint(print_fn, stream, format, ap);
}

// ---------------------------------------------------------------------------
// Messages and their collection during format recognition

namespace {

// Files a formatted message under the descriptor's current target.
void collect_message(zorv_message_list *head, const char *text) {
  const zorv_target *target = head->zfile->target;
  zorv_message_list *node = nullptr;
  if (head->target == zorv_message_list_no_target()) {
    head->target = target;
    node = head;
  } else {
    zorv_message_list **link = &head->next;
    for (node = head; node && node->target != target; node = node->next)
      link = &node->next;
    if (!node) {
      node = static_cast<zorv_message_list *>(malloc(sizeof *node));
      if (!node) return;
      *node = {head->zfile, target, nullptr, nullptr};
      *link = node;
    }
  }

  int count = 0;
  zorv_message **tail = &node->messages;
  for (; *tail; tail = &(*tail)->next)
    ++count;
  if (count >= max_messages_per_target) return;
  size_t length = strlen(text);
  auto *message = static_cast<zorv_message *>(malloc(offsetof(zorv_message, text) + length + 1));
  if (!message) return;
  message->next = nullptr;
  memcpy(message->text, text, length + 1);
  *tail = message;
}

bool same_messages(const zorv_message *a, const zorv_message *b) {
  for (; a && b; a = a->next, b = b->next)
    if (strcmp(a->text, b->text) != 0) return false;
  return !a && !b;
}

} // namespace

void _zorv_trap_messages(bool on) {
  error_state.trapping = on;
  error_state.trapped = 0;
}

void _zorv_note_trapped_message() {
  ++error_state.trapped;
}

unsigned _zorv_trapped_messages() {
  return error_state.trapped;
}

bool _zorv_messages_trapped() {
  return error_state.trapping;
}

void _zorv_set_message_fence(bool (*fence)(void *), void *arg) {
  error_state.fence = fence;
  error_state.fence_arg = arg;
}

bool _zorv_run_message_fence() {
  bool (*fence)(void *) = error_state.fence;
  if (fence == nullptr) return true;
  error_state.fence = nullptr;
  bool go_on = fence(error_state.fence_arg);
  error_state.fence = fence;
  return go_on;
}

void _zorv_error_handler(const char *format, ...) {
  if (error_state.trapping) {
    ++error_state.trapped;
    return;
  }
  if (!_zorv_run_message_fence()) return;
  va_list ap;
  va_start(ap, format);
  zorv_message_list *collection = error_state.collection;
  if (!collection) {
    error_handler(format, ap);
  } else if (collection != zorv_messages_suppressed()) {
    char text[collected_message_size];
    text[0] = '\0';
    zorv_print_buffer buffer{text, int32_t(sizeof text)};
    _zorv_vprint(_zorv_buffer_printf, &buffer, format, ap);
    collect_message(collection, text);
  }
  va_end(ap);
}

zorv_message_list *_zorv_begin_message_collection(zorv_message_list *head) {
  zorv_message_list *previous = error_state.collection;
  // A nested check (the first member of an archive) keeps quiet entirely.
  error_state.collection = previous ? zorv_messages_suppressed() : head;
  return previous;
}

void _zorv_restore_message_collection(zorv_message_list *previous) {
  error_state.collection = previous;
}

void _zorv_print_and_free_messages(zorv_message_list *head, const zorv_target *target) {
  if (target == zorv_message_list_no_target()) {
    // No winner: the messages are worth printing only when every candidate
    // said the same.
    bool all_same = true;
    for (zorv_message_list *node = head->next; node && all_same; node = node->next)
      all_same = same_messages(head->messages, node->messages);
    if (all_same) target = head->target;
  }

  zorv_message_list *node = head;
  while (node) {
    zorv_message_list *next = node->next;
    bool print = target != zorv_message_list_no_target() && node->target == target;
    for (zorv_message *m = node->messages; m;) {
      zorv_message *following = m->next;
      if (print) _zorv_error_handler("%s", m->text);
      free(m);
      m = following;
    }
    node->messages = nullptr;
    if (node != head) free(node);
    node = next;
  }
  head->next = nullptr;
}

// ---------------------------------------------------------------------------
// The formatter

int _zorv_buffer_printf(void *record, const char *format, ...) {
  auto *buffer = static_cast<zorv_print_buffer *>(record);
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buffer->position, size_t(buffer->remaining), format, ap);
  va_end(ap);
  if (n < 0) return n;
  if (n > buffer->remaining) {
    buffer->position += buffer->remaining;
    buffer->remaining = 0;
  } else {
    buffer->position += n;
    buffer->remaining -= n;
  }
  return n;
}

void _zorv_doprnt_scan(const char *format, va_list ap, _zorv_doprnt_args *args) {
  arg_kind kinds[zorv_doprnt_max_args] = {};
  int next_in_order = 0;
  int count = 0;
  auto note = [&](int index, arg_kind kind) {
    record_kind(kinds, index, kind);
    if (index + 1 > count) count = index + 1;
  };

  for (const char *p = format; (p = strchr(p, '%'));) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    // Without a position the directive's own argument comes after those of
    // its '*' width and precision.
    int index = take_position(p);
    while (is_flag(*p))
      ++p;
    if (*p == '*') {
      ++p;
      note(take_argument(p, next_in_order), arg_kind::int_arg);
    } else {
      while (is_digit(*p))
        ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        note(take_argument(p, next_in_order), arg_kind::int_arg);
      } else {
        while (is_digit(*p))
          ++p;
      }
    }
    int long_count = 0;
    bool long_double = false;
    for (;; ++p) {
      if (*p == 'h') continue;
      if (*p == 'l')
        ++long_count;
      else if (*p == 'L')
        long_double = true;
      else
        break;
    }
    char conversion = *p++;
    if (index < 0) index = next_in_order++;
    note(index, conversion_kind(conversion, long_count, long_double));
    if (conversion == 'p' && (*p == 'A' || *p == 'B')) ++p;
  }

  for (int i = 0; i < count; ++i) {
    switch (kinds[i]) {
    case arg_kind::unused:
      // Arguments can only be fetched in order, so a gap cannot be skipped.
      ZORV_FAIL();
    case arg_kind::int_arg:
      args[i].i = va_arg(ap, int);
      break;
    case arg_kind::long_arg:
      args[i].l = va_arg(ap, long);
      break;
    case arg_kind::long_long_arg:
      args[i].ll = va_arg(ap, long long);
      break;
    case arg_kind::double_arg:
      args[i].d = va_arg(ap, double);
      break;
    case arg_kind::long_double_arg:
      args[i].ld = va_arg(ap, long double);
      break;
    case arg_kind::pointer_arg:
      args[i].p = va_arg(ap, void *);
      break;
    }
  }
}

void _zorv_doprnt(zorv_print_callback print_fn, void *stream, const char *format,
                  const _zorv_doprnt_args *args) {
  int next_in_order = 0;
  const char *p = format;
  while (*p) {
    const char *percent = strchr(p, '%');
    if (!percent) {
      print_fn(stream, "%s", p);
      return;
    }
    if (percent > p && print_fn(stream, "%.*s", int(percent - p), p) == -1) return;
    p = percent + 1;
    if (*p == '%') {
      ++p;
      if (print_fn(stream, "%%") == -1) return;
      continue;
    }

    // Rebuild the directive as a plain printf format, without positions and
    // with '*' replaced by the absolute value of its argument.
    char directive[64];
    size_t length = 0;
    auto append = [&](char c) {
      if (length + 1 < sizeof directive) directive[length++] = c;
    };
    auto append_star = [&]() {
      int value = args[take_argument(p, next_in_order)].i;
      unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
      char digits[16];
      snprintf(digits, sizeof digits, "%u", magnitude);
      for (const char *d = digits; *d; ++d)
        append(*d);
    };

    append('%');
    int index = take_position(p);
    while (is_flag(*p))
      append(*p++);
    if (*p == '*') {
      ++p;
      append_star();
    } else {
      while (is_digit(*p))
        append(*p++);
    }
    if (*p == '.') {
      append(*p++);
      if (*p == '*') {
        ++p;
        append_star();
      } else {
        while (is_digit(*p))
          append(*p++);
      }
    }
    int long_count = 0;
    bool long_double = false;
    for (;; ++p) {
      if (*p == 'h') {
        append('h');
        continue;
      }
      if (*p == 'l')
        ++long_count;
      else if (*p == 'L')
        long_double = true;
      else
        break;
      append(*p);
    }
    char conversion = *p++;
    append(conversion);
    directive[length] = '\0';
    if (index < 0) index = next_in_order++;

    const _zorv_doprnt_args &arg = args[index];
    int result;
    if (conversion == 'p' && (*p == 'A' || *p == 'B')) {
      result = print_extension(print_fn, stream, *p++, arg.p);
    } else {
      switch (conversion_kind(conversion, long_count, long_double)) {
      case arg_kind::int_arg:
        result = print_fn(stream, directive, arg.i);
        break;
      case arg_kind::long_arg:
        result = print_fn(stream, directive, arg.l);
        break;
      case arg_kind::long_long_arg:
        result = print_fn(stream, directive, arg.ll);
        break;
      case arg_kind::double_arg:
        result = print_fn(stream, directive, arg.d);
        break;
      case arg_kind::long_double_arg:
        result = print_fn(stream, directive, arg.ld);
        break;
      default:
        result = print_fn(stream, directive, arg.p);
        break;
      }
    }
    if (result == -1) return;
  }
}

void _zorv_vprint(zorv_print_callback print_fn, void *stream, const char *format, va_list ap) {
  _zorv_doprnt_args args[zorv_doprnt_max_args];
  _zorv_doprnt_scan(format, ap, args);
  _zorv_doprnt(print_fn, stream, format, args);
}

// ---------------------------------------------------------------------------
// Internal failures

void _zorv_assert_fail(const char *file, int line) {
  // A worker's assertion is reported when its work is done again in turn;
  // the handler (which may mark the link as failed) is not run from it.
  if (error_state.trapping) {
    ++error_state.trapped;
    return;
  }
  assert_handler("ZORV %s assertion fail %s:%d", zorv_version_string, file, line);
}

void _zorv_abort(const char *file, int line, const char *function) {
  fflush(stdout);
  if (function)
    fprintf(stderr, "%s: ZORV %s internal error, aborting at %s:%d in %s\n",
            _zorv_get_error_program_name(), zorv_version_string, file, line, function);
  else
    fprintf(stderr, "%s: ZORV %s internal error, aborting at %s:%d\n",
            _zorv_get_error_program_name(), zorv_version_string, file, line);
  fputs("Please report this bug.\n", stderr);
  fflush(stderr);
#ifdef QK_FUZZ_BUILD
  // A fuzz run must see a crash, so that libFuzzer saves the input.
  abort();
#else
  // At once: the exit list would remove the half-written output, which is
  // worth keeping for a bug report.
  _exit(1);
#endif
}

// ---------------------------------------------------------------------------
// Lock hooks

bool zorv_set_lock_hooks(zorv_lock_fn lock, zorv_lock_fn unlock, void *arg) {
  if (lock_fn || !lock || !unlock) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  lock_fn = lock;
  unlock_fn = unlock;
  lock_arg = arg;
  return true;
}

bool _zorv_lock() {
  return lock_fn ? lock_fn(lock_arg) : true;
}
bool _zorv_unlock() {
  return unlock_fn ? unlock_fn(lock_arg) : true;
}
bool _zorv_lock_hooks_installed() {
  return lock_fn != nullptr;
}
