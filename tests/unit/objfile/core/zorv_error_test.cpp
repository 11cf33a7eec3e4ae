/*
 * Exercises error codes, message formatting, replaceable handlers, per-target message collection,
 * and the assertion, abort and lock hooks. Calls that end the process or leave lasting
 * process-wide state run in a forked child, whose exit status and output streams are compared
 * afterwards. Formatting goes through a callback that appends to a string; the capturing handler
 * uses it too and stores finished messages in one shared vector. Collection tests start a list,
 * switch the file's target as each candidate reports, then restore the earlier list before
 * printing the outcome.
 */
#include "objfile/core/zorv.h"

#include "utility/checked_alloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs fn in a child process with its standard output and error captured.
struct child_result {
  int status; // exit status, -1 when killed
  std::string out;
  std::string err;
};

// Reads until end of file, which arrives once every copy of the pipe's write end is closed. The
// caller must therefore close its own copy first. The descriptor is closed here, so the caller
// must not use it again.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, size_t(n));
  close(fd);
  return text;
}

child_result run_in_child(const std::function<void()> &fn) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) abort();
  // Text still buffered at the fork would exist in both processes, and the child's flush would put
  // it into the captured output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After dup2, descriptors 1 and 2 refer to the pipes, so the originals are no longer needed.
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    fn();
    fflush(stdout);
    fflush(stderr);
    // _exit runs no exit handlers and flushes nothing, which keeps the child out of the test
    // framework's shutdown. That is why both streams are flushed by hand just before.
    _exit(0);
  }
  // The parent's write ends must be closed before draining, or the reads would wait forever for an
  // end of file.
  close(out[1]);
  close(err[1]);
  child_result r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that calls exit(1) gives 1; one ended by a signal, as abort() does, gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A zorv_print_callback appending to a std::string.
int string_printf(void *stream, const char *format, ...) {
  va_list ap, aq;
  va_start(ap, format);
  // The text is formatted twice, first to measure and then to write, and a va_list cannot be
  // reused after vsnprintf has consumed it. The copy serves the second pass.
  va_copy(aq, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n > 0) {
    auto *s = static_cast<std::string *>(stream);
    size_t old = s->size();
    // One extra byte is needed for the NUL that vsnprintf writes, and the second resize drops it
    // again. Appending "ab" to a 3-character string grows it to 6 and then trims it to 5.
    s->resize(old + size_t(n) + 1);
    vsnprintf(s->data() + old, size_t(n) + 1, format, aq);
    s->resize(old + size_t(n));
  }
  va_end(aq);
  return n;
}

// Runs the library's own formatter, not printf, so it accepts %pA and %pB and applies the
// library's rules for bad directives.
std::string format(const char *fmt, ...) {
  std::string s;
  va_list ap;
  va_start(ap, fmt);
  _zorv_vprint(string_printf, &s, fmt, ap);
  va_end(ap);
  return s;
}

// An error handler that keeps what it is given.
std::vector<std::string> captured;
// Expands the message at once, since the arguments are valid only during the call.
void capture_handler(const char *fmt, va_list ap) {
  std::string s;
  _zorv_vprint(string_printf, &s, fmt, ap);
  captured.push_back(s);
}

// Installs the capturing handler for one scope and empties the shared vector, so messages from an
// earlier test are not counted. The destructor puts the old handler back even when an ASSERT
// leaves the test early.
struct capturing {
  zorv_error_handler_type previous;
  capturing() {
    captured.clear();
    previous = zorv_set_error_handler(capture_handler);
  }
  ~capturing() { zorv_set_error_handler(previous); }
};

const char *fake_group_name(zorv *, const asection *) {
  // A group lookup that fails on the side must not clobber the error.
  zorv_set_error(zorv_error_invalid_operation);
  return "grp";
}

// Everything not assigned here is zero, so group_name is the one operation that may be called on
// such a target.
zorv_target make_target(const char *name, zorv_flavour flavour) {
  zorv_target t{};
  t.name = name;
  t.flavour = flavour;
  t.group_name = fake_group_name;
  return t;
}

// A plain value with no open file behind it. It stores the target's address, so the target must
// outlive it.
zorv make_file(const char *name, const zorv_target *target) {
  zorv f{};
  f.filename = name;
  f.target = target;
  return f;
}

// The position in the table is the error code. Code 1 is skipped in the loop because its text
// comes from errno, which is set right before the separate check.
TEST(ZorvError, CodesHaveTheirTexts) {
  const char *texts[] = {"no error",
                         nullptr, // the system's text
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
                         "sorry, cannot handle this file"};
  for (int code = 0; code <= 20; ++code)
    if (texts[code]) EXPECT_STREQ(zorv_error_message(zorv_error_type(code)), texts[code]) << code;
  errno = ENOENT;
  EXPECT_STREQ(zorv_error_message(zorv_error_system_call), strerror(ENOENT));
  EXPECT_STREQ(zorv_error_message(zorv_error_invalid_code), "#<invalid error code>");
  // Values beyond the known codes get the same text as the explicit invalid code instead of
  // reading past the table.
  EXPECT_STREQ(zorv_error_message(zorv_error_type(99)), "#<invalid error code>");

  zorv_set_error(zorv_error_file_too_big);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_too_big);
  zorv_clear_error();
  EXPECT_EQ(zorv_get_error(), zorv_error_none);
}

// An input error wraps a second code: zorv_get_error reports on_input, and the message joins the
// file name with the wrapped code's text. With a system call error inside, that text is the one
// for errno.
TEST(ZorvError, InputErrorCarriesTheFileName) {
  zorv_target t = make_target("t", zorv_target_unknown_flavour);
  zorv a = make_file("a.o", &t);
  zorv_set_error(zorv_error_bad_value);
  zorv_set_input_error(&a, zorv_error_file_truncated);
  EXPECT_EQ(zorv_get_error(), zorv_error_on_input);
  EXPECT_STREQ(zorv_error_message(zorv_error_on_input), "error reading a.o: file truncated");

  errno = ENOENT;
  zorv_set_input_error(&a, zorv_error_system_call);
  EXPECT_EQ(std::string(zorv_error_message(zorv_error_on_input)),
            std::string("error reading a.o: ") + strerror(ENOENT));

  // The stored text is replaced, never appended to, and an argument may be
  // the stored text itself.
  const char *again = _zorv_format_message("<%s>", zorv_error_message(zorv_error_on_input));
  EXPECT_EQ(std::string(again), std::string("<error reading a.o: ") + strerror(ENOENT) + ">");
  zorv_clear_error();
  EXPECT_EQ(zorv_get_error(), zorv_error_none);
}

TEST(ZorvError, CodeIsPerThread) {
  zorv_set_error(zorv_error_no_symbols);
  // Starts as a code the new thread should not see, so finding "none" later proves the thread read
  // its own fresh state. The code it then sets must not reach the main thread.
  zorv_error_type seen = zorv_error_sorry;
  std::thread other([&] {
    seen = zorv_get_error();
    zorv_set_error(zorv_error_malformed_archive);
  });
  // Joining first makes it valid to read `seen` here.
  other.join();
  EXPECT_EQ(seen, zorv_error_none);
  EXPECT_EQ(zorv_get_error(), zorv_error_no_symbols);
  zorv_clear_error();
}

TEST(ZorvError, SettingAnInternalCodeStopsTheProcess) {
  zorv_target t = make_target("t", zorv_target_unknown_flavour);
  zorv a = make_file("a.o", &t);
  // on_input may be set only through zorv_set_input_error, and may not be wrapped in itself. Both
  // misuses, and a code outside the range, end the process with status 1.
  std::function<void()> calls[] = {
      [] { zorv_set_error(zorv_error_on_input); },
      [] { zorv_set_error(zorv_error_type(40)); },
      [&] { zorv_set_input_error(&a, zorv_error_on_input); },
  };
  for (auto &call : calls) {
    child_result r = run_in_child(call);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("internal error, aborting at zorv:"), std::string::npos) << r.err;
  }
}

// A null prefix drops the colon as well, leaving just the message. The text printed earlier to
// standard output must still arrive, on its own stream.
TEST(ZorvError, PrintErrorForms) {
  child_result r = run_in_child([] {
    printf("before ");
    zorv_set_error(zorv_error_bad_value);
    zorv_print_error("qk");
    zorv_print_error(nullptr);
    zorv_print_error("");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "before ");
  EXPECT_EQ(r.err, "qk: bad value\nbad value\nbad value\n");
}

TEST(ZorvFormat, Directives) {
  zorv_target plain = make_target("plain", zorv_target_unknown_flavour);
  zorv_target elf = make_target("elf", zorv_target_elf_flavour);
  zorv_target coff = make_target("coff", zorv_target_coff_flavour);
  zorv lib = make_file("lib.a", &plain);
  zorv member = make_file("m.o", &plain);
  member.my_archive = &lib;
  zorv thin = make_file("thin.a", &plain);
  // Membership in a thin archive is not shown: the thin member prints as "t.o", while the ordinary
  // one prints as "lib.a(m.o)".
  thin.thin_archive = 1;
  zorv thin_member = make_file("t.o", &plain);
  thin_member.my_archive = &thin;
  zorv elf_file = make_file("e.o", &elf);
  zorv coff_file = make_file("c.o", &coff);
  // These four cover the group suffix. An ELF section and a COFF one get "[grp]", the section that
  // is itself a group does not, and neither does a section of a file with another flavour,
  // although its target has the same lookup.
  asection text{}, grouped{}, group{}, comdat{};
  text.name = ".text";
  text.owner = &member;
  grouped.name = ".text.f";
  grouped.owner = &elf_file;
  group.name = ".group";
  group.owner = &elf_file;
  group.flags = SEC_GROUP;
  comdat.name = ".data$x";
  comdat.owner = &coff_file;

  zorv_set_error(zorv_error_file_truncated);
  // The strings are built as the array is filled, after the error was set above. Note how '*'
  // treats a negative value: "%*d" with -5 still pads on the left, and a precision of -2 cuts
  // "abcdef" to "ab", where standard printf would left-justify and ignore the precision. In
  // "%2$*1$d", 6 is the width and 42 the value.
  struct {
    std::string got;
    const char *want;
  } cases[] = {
      {format("plain text"), "plain text"},
      {format("100%% sure"), "100% sure"},
      {format("%d %s %c|%5.2f", -3, "ab", 'z', 3.14159), "-3 ab z| 3.14"},
      {format("%2$s %1$d", 7, "x"), "x 7"},
      {format("%*d|", -5, 3), "    3|"},
      {format("%-*d|", 4, 3), "3   |"},
      {format("%.*s|", -2, "abcdef"), "ab|"},
      {format("%2$*1$d|", 6, 42), "    42|"},
      {format("%ld %lld %lu %hx", -1L, 1LL << 40, 5UL, 0x12345), "-1 1099511627776 5 2345"},
      {format("%#x %o %X %+i", 255, 8, 255, 4), "0xff 10 FF +4"},
      {format("%Lg %e", 2.5L, 1.0), "2.5 1.000000e+00"},
      {format("%pB", &member), "lib.a(m.o)"},
      {format("%pB", &thin_member), "t.o"},
      {format("%pB", &lib), "lib.a"},
      {format("[%pA]", &text), "[.text]"},
      {format("%pA", &grouped), ".text.f[grp]"},
      {format("%pA", &group), ".group"},
      {format("%pA", &comdat), ".data$x[grp]"},
      {format("%pB: %pA: %s", &elf_file, &grouped, "end"), "e.o: .text.f[grp]: end"},
      {format("%3$s%1$s%2$s", "b", "c", "a"), "abc"},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.got, c.want);
  // Printing a section name does not disturb the error being reported.
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  zorv_clear_error();
}

// A variable argument can be stepped over only if its type is known, so "%2$d" without a use of
// argument 1 cannot be carried out. Nine arguments is the limit, and null files or sections are
// refused instead of printed.
TEST(ZorvFormat, BadDirectivesStopTheProcess) {
  std::function<void()> calls[] = {
      [] { format("%y", 1); },      // unknown conversion
      [] { format("%2$d", 0, 1); }, // argument 1 is never used
      [] { format("%10$d", 1); },   // positions go to 9
      [] { format("%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10); }, // a tenth argument
      [] { format("%pB", static_cast<zorv *>(nullptr)); },
      [] { format("%pA", static_cast<asection *>(nullptr)); },
      [] { format("50%"); }, // a lone trailing percent
  };
  for (auto &call : calls) {
    child_result r = run_in_child(call);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("internal error, aborting at zorv:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Please report this bug.\n"), std::string::npos);
  }
}

// The return value is the full length of the text, even when it is cut. After "abc", 5 of 8 bytes
// remain; "defghij" needs 7 plus a NUL, so "defg" and the NUL are stored and 7 is returned. From
// then on nothing is written, but lengths are still reported.
TEST(ZorvFormat, BufferPrinterCutsAndKeepsCounting) {
  char text[8];
  zorv_print_buffer buffer{text, int32_t(sizeof text)};
  EXPECT_EQ(_zorv_buffer_printf(&buffer, "%s", "abc"), 3);
  EXPECT_EQ(buffer.remaining, 5);
  EXPECT_EQ(_zorv_buffer_printf(&buffer, "%s", "defghij"), 7);
  EXPECT_EQ(buffer.remaining, 0);
  EXPECT_EQ(buffer.position, text + sizeof text);
  EXPECT_STREQ(text, "abcdefg");
  EXPECT_EQ(_zorv_buffer_printf(&buffer, "%s", "more"), 4);
  EXPECT_STREQ(text, "abcdefg");
}

// The program name is "ZORV" until one is set. Setting it in the child leaves the name in the test
// process unchanged.
TEST(ZorvMessages, DefaultHandlerPrintsProgramNameAndMessage) {
  zorv_target t = make_target("t", zorv_target_unknown_flavour);
  zorv a = make_file("a.o", &t);
  child_result r = run_in_child([&] {
    printf("pending");
    _zorv_error_handler("%pB: bad thing %d", &a, 5);
    zorv_set_error_program_name("qk");
    _zorv_error_handler("warning: %s", "careful");
  });
  EXPECT_EQ(r.out, "pending");
  EXPECT_EQ(r.err, "ZORV: a.o: bad thing 5\nqk: warning: careful\n");
}

TEST(ZorvMessages, HandlerCanBeReplaced) {
  capturing c;
  _zorv_error_handler("%s=%d", "x", 1);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], "x=1");
  // The setter returns the handler it replaces, which is how `capturing` can restore the old one.
  EXPECT_EQ(zorv_set_error_handler(c.previous), capture_handler);
  zorv_set_error_handler(capture_handler);
}

// One format check in miniature: each candidate target's messages are
// filed under it.
struct recognition {
  // Members are initialised in this order, and each depends on the ones before: the file points to
  // a, the head to the file, and collection starts last. As the object holds pointers into itself,
  // it must not be copied or moved.
  zorv_target a = make_target("a", zorv_target_unknown_flavour);
  zorv_target b = make_target("b", zorv_target_unknown_flavour);
  zorv file = make_file("x.o", &a);
  zorv_message_list head{&file, zorv_message_list_no_target(), nullptr, nullptr};
  zorv_message_list *previous = _zorv_begin_message_collection(&head);

  // The file's current target decides where a message is filed, so this has to be called before
  // the candidate's messages are raised.
  void as(const zorv_target *t) { file.target = t; }
  // Collection is ended first, so that the printed messages reach the handler and are not
  // collected again. There is no destructor doing this, so each test must call it once before the
  // object goes out of scope.
  void finish(const zorv_target *winner) {
    _zorv_restore_message_collection(previous);
    _zorv_print_and_free_messages(&head, winner);
  }
};

// A sixth message for the same target is dropped, not the oldest one. When b wins, nothing of what
// a said is printed.
TEST(ZorvMessages, CollectionKeepsFiveMessagesPerTargetAndPrintsTheWinner) {
  capturing c;
  recognition r;
  EXPECT_EQ(r.previous, nullptr);
  r.as(&r.a);
  for (int i = 1; i <= 6; ++i)
    _zorv_error_handler("a says %d", i);
  r.as(&r.b);
  _zorv_error_handler("b says %pB", &r.file);
  EXPECT_TRUE(captured.empty()) << "held back while recognising";
  r.finish(&r.b);
  EXPECT_EQ(captured, std::vector<std::string>{"b says x.o"});

  captured.clear();
  recognition again;
  again.as(&again.a);
  for (int i = 1; i <= 6; ++i)
    _zorv_error_handler("a says %d", i);
  again.finish(&again.a);
  EXPECT_EQ(captured,
            (std::vector<std::string>{"a says 1", "a says 2", "a says 3", "a says 4", "a says 5"}));
}

// With no winner, a message shared by both candidates is printed once, not twice. If one candidate
// said something more, even the shared message is withheld.
TEST(ZorvMessages, FailedRecognitionPrintsOnlyWhatAllCandidatesSaid) {
  capturing c;
  {
    recognition r;
    r.as(&r.a);
    _zorv_error_handler("bad header");
    r.as(&r.b);
    _zorv_error_handler("bad header");
    r.finish(zorv_message_list_no_target());
    EXPECT_EQ(captured, std::vector<std::string>{"bad header"});
  }
  captured.clear();
  {
    recognition r;
    r.as(&r.a);
    _zorv_error_handler("bad header");
    r.as(&r.b);
    _zorv_error_handler("bad header");
    _zorv_error_handler("and more");
    r.finish(zorv_message_list_no_target());
    EXPECT_TRUE(captured.empty());
  }
  {
    recognition r; // nobody said anything
    r.finish(zorv_message_list_no_target());
    EXPECT_TRUE(captured.empty());
  }
}

// While a second collection is open inside the first, a message goes to neither list: the inner
// one stays empty, and the outer one prints just the long text raised after it was restored. That
// text is cut from 2000 characters to 1023.
TEST(ZorvMessages, NestedCollectionIsSuppressedAndLongMessagesAreCut) {
  capturing c;
  recognition outer;
  outer.as(&outer.a);
  zorv_message_list inner_head{&outer.file, zorv_message_list_no_target(), nullptr, nullptr};
  zorv_message_list *saved = _zorv_begin_message_collection(&inner_head);
  EXPECT_EQ(saved, &outer.head);
  _zorv_error_handler("from the member");
  _zorv_restore_message_collection(saved);
  EXPECT_EQ(inner_head.messages, nullptr);

  std::string long_text(2000, 'x');
  _zorv_error_handler("%s", long_text.c_str());
  outer.finish(&outer.a);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], std::string(1023, 'x'));
}

TEST(ZorvInternal, AssertionReportsAndContinues) {
  capturing c;
  // The failing assertion must stay on the very next line, since its line number is part of the
  // expected text.
  int line = __LINE__ + 1;
  ZORV_ASSERT(1 + 1 == 3);
  ZORV_ASSERT(1 + 1 == 2);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], std::string("ZORV ") + zorv_version_string +
                             " assertion fail zorv_error_test:" + std::to_string(line));
}

void announce_exit() {
  fputs("exit handler ran\n", stderr);
}

// A null program name falls back to "ZORV", and a null function leaves out the " in ..." part. The
// handler is registered with both exit lists; its text is missing from the expected output, so
// neither list runs, yet pending standard output is still flushed.
TEST(ZorvInternal, AbortPrintsWhereAndSkipsTheExitList) {
  struct {
    const char *function;
    const char *program;
    std::string want;
  } cases[] = {
      {"relocate", "qk",
       std::string("qk: ZORV ") + zorv_version_string +
           " internal error, aborting at elfcode:992 in relocate\nPlease report this bug.\n"},
      {nullptr, nullptr,
       std::string("ZORV: ZORV ") + zorv_version_string +
           " internal error, aborting at elfcode:992\nPlease report this bug.\n"},
  };
  for (auto &c : cases) {
    child_result r = run_in_child([&] {
      atexit(announce_exit);
      exit_list_register(announce_exit);
      zorv_set_error_program_name(c.program);
      printf("unflushed");
      _zorv_abort("elfcode", 992, c.function);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "unflushed");
    EXPECT_EQ(r.err, c.want);
  }

  // The macro names the module it is written in and the function.
  child_result r = run_in_child([] { ZORV_FAIL(); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("internal error, aborting at zorv_error_test:"), std::string::npos);
  EXPECT_NE(r.err.find(" in operator()\n"), std::string::npos) << r.err;
}

// A sum and not a count: each lock adds the value its argument points to, so 10 after one lock
// shows that the hook ran once and received the registered argument.
int lock_calls;
bool counting_lock(void *arg) {
  lock_calls += *static_cast<int *>(arg);
  return true;
}
// Always refuses, to show that _zorv_unlock passes on the hook's result instead of assuming
// success.
bool refusing_unlock(void *) {
  return false;
}

TEST(ZorvInternal, LockHooksInstallOnce) {
  // In a child: the hooks are process-wide and cannot be taken back.
  child_result r = run_in_child([] {
    static int step = 10;
    // With no hooks installed, locking and unlocking both succeed. Each step is joined with &&, so
    // the first failure skips the rest and is remembered until the end.
    bool ok = _zorv_lock() && _zorv_unlock() && !_zorv_lock_hooks_installed();
    // Hooks come as a pair. Leaving one out is refused and installs nothing, which is why the
    // complete pair can still be set next.
    ok = ok && !zorv_set_lock_hooks(counting_lock, nullptr, &step) &&
         zorv_get_error() == zorv_error_invalid_operation;
    ok = ok && zorv_set_lock_hooks(counting_lock, refusing_unlock, &step);
    ok = ok && _zorv_lock_hooks_installed() && _zorv_lock() && lock_calls == 10;
    ok = ok && !_zorv_unlock();
    // Cleared so that the last check sees the code set by the second installation, not the one
    // from the incomplete pair.
    zorv_clear_error();
    ok = ok && !zorv_set_lock_hooks(counting_lock, refusing_unlock, &step) &&
         zorv_get_error() == zorv_error_invalid_operation;
    // Assertions that fail in the child would not be counted by the parent, so the verdict travels
    // back as text.
    fputs(ok ? "ok" : "failed", stdout);
  });
  EXPECT_EQ(r.out, "ok");
}

} // namespace
