// The message formatter: every directive against a table of formats and
// arguments, the location forms with their "in function" memory, the %X/%F
// and warning rules, the argument-type checks, the unsupported-option queue,
// the map notes and the percent-escape decoder.
#include "linker/qkmisc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "linker/qk.h"
#include "linker/qkcallbacks.h"
#include "linker/qkexp.h"
#include "linker/qklang.h"
#include "objfile/core/zorv.h"

namespace {

// What the fake target's line lookup answers.
struct line_answer {
  // The defaults describe a lookup that finds nothing. A test sets these fields before it prints a
  // location, and the fake lookup hands them back unchanged.
  bool found = false;
  const char *filename = nullptr;
  const char *function = nullptr;
  unsigned int line = 0;
};
// Shared by the whole file because the target hook is a plain function with no room for test
// state. SetUp resets both variables so that no answer leaks from one test into the next.
line_answer answer;
int lookups;

// Stands in for the debug-information reader. It fills the outputs from the global answer even
// when it reports failure, and counts its calls so a test can prove that the lookup really ran.
bool fake_find_nearest_line(zorv *, asymbol **, asection *, zorv_vma, const char **filename,
                            const char **function, unsigned int *line, unsigned int *) {
  ++lookups;
  // A lookup may leave its own error behind; %E after a location must not see it.
  zorv_set_error(zorv_error_no_debug_section);
  *filename = answer.filename;
  *function = answer.function;
  *line = answer.line;
  return answer.found;
}

// Only the section named .text.grouped belongs to a group. For other sections the null result
// makes %pA print the bare section name.
const char *fake_group_name(zorv *, const asection *section) {
  return strcmp(section->name, ".text.grouped") == 0 ? "grp" : nullptr;
}

// Fails the way a damaged object file would: a negative size plus a library error, which the fatal
// message then prints as "file truncated".
long failing_symtab_upper_bound(zorv *) {
  zorv_set_error(zorv_error_file_truncated);
  return -1;
}

// Starts from a copy of the binary target, so hooks the tests do not care about keep their usual
// behaviour, and replaces just the name and the two hooks that the formatter's output depends on.
zorv_target make_fake_target() {
  zorv_target t = binary_vec;
  t.name = "fake";
  t.find_nearest_line = fake_find_nearest_line;
  t.group_name = fake_group_name;
  return t;
}
// Must stay above unreadable_target, which copies it. Objects in one source file are initialised
// in order of definition, so swapping the two would copy a target that is not yet filled in.
const zorv_target fake_target = make_fake_target();

zorv_target make_unreadable_target() {
  zorv_target t = fake_target;
  t.symtab_upper_bound = failing_symtab_upper_bound;
  return t;
}
const zorv_target unreadable_target = make_unreadable_target();

// Selects the short address form: as the output's architecture it makes %V print 8 hex digits
// instead of 16.
const zorv_arch_info arch32 = {.bits_per_word = 32, .bits_per_address = 32, .bits_per_byte = 8};

// Knows a single mangled name and returns null for others, which is how a demangler says "not
// mine". The option bits are put into the result so a test can read which flags the formatter
// passed. The text is copied to the heap because the local buffer ends with the call.
char *fake_demangler(const char *name, int options) {
  if (strcmp(name, "_Z3fooi") != 0) return nullptr;
  char text[64];
  snprintf(text, sizeof text, "foo(int)[%d]", options);
  return strdup(text);
}

class MessagesTest : public ::testing::Test {
protected:
  // An empty, null-terminated symbol table. Its address is not null, and that is what marks the
  // symbols as read, so location directives on this object do not try to load them.
  asymbol *no_symbols[1] = {nullptr};
  zorv object{};
  zorv archive{};
  zorv thin_archive{};
  zorv member{};
  zorv thin_member{};
  zorv output32{};
  asection text{};
  asection grouped{};

  void SetUp() override {
    // In this style the child process of a death test runs the test again from its start, SetUp
    // included, so the state prepared here and in the test body also holds in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The tests change global settings freely. Several rely on make_executable being true and on
    // both warning switches being off when they begin.
    qk_settings_init(&link_callbacks);
    program_name = "qk";
    // The last function named in a location is remembered between messages. Left over from another
    // test, it could suppress an "in function" header that this test expects.
    forget_last_function();
    answer = {};
    lookups = 0;
    zorv_set_error(zorv_error_none);

    object.filename = "a.o";
    object.target = &fake_target;
    object.outsymbols = no_symbols; // symbols already read
    archive.filename = "libx.a";
    thin_archive.filename = "libthin.a";
    thin_archive.thin_archive = 1;
    // Copied only after object has its target and symbol table, so that the member inherits both.
    // Just the name and the enclosing archive differ.
    member = object;
    member.filename = "m.o";
    member.my_archive = &archive;
    // Differs from member in that its archive is thin. A thin archive merely refers to outside
    // files, so %pB prints "t.o" alone, where the ordinary member gives "libx.a(m.o)".
    thin_member = member;
    thin_member.filename = "t.o";
    thin_member.my_archive = &thin_archive;
    output32.target = &fake_target;
    output32.arch_info = &arch32;

    text.name = ".text";
    text.owner = &object;
    grouped.name = ".text.grouped";
    grouped.owner = &object;
  }

  // The remembered location is global, while the object files and sections belong to the fixture
  // and are destroyed after each test. It is dropped here while they still exist.
  void TearDown() override { forget_last_function(); }

  // Runs the printer against a real temporary file, since the formatter writes to a FILE, and
  // returns exactly the bytes written. The flush and rewind are needed between writing and reading
  // the same stream. Closing the file also deletes it.
  static std::string render(const std::function<void(FILE *)> &print) {
    FILE *f = tmpfile();
    print(f);
    fflush(f);
    rewind(f);
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
      out.append(buffer, n);
    fclose(f);
    return out;
  }
};

struct directive_case {
  const char *what;
  std::function<void(FILE *)> print;
  const char *expected;
};

TEST_F(MessagesTest, DirectivesPrintTheirArguments) {
  // These objects are static so that the table's lambdas can use them without capturing them.
  static arelent reloc{};
  static asymbol sym{};
  static reloc_howto_type howto{};
  sym.name = "target_sym";
  howto.name = "R_RISCV_CALL";
  // A relocation reaches its symbol through a pointer to a pointer, so the symbol pointer itself
  // needs an address that lasts.
  static asymbol *symp = &sym;
  reloc.sym_ptr_ptr = &symp;
  reloc.addend = 0x20;
  reloc.howto = &howto;

  static exp_node_type node{};
  node.filename = "x.ld";
  node.lineno = 12;

  static lang_input_statement_type plain{};
  plain.filename = "dir/p.o";
  plain.local_sym_name = "p.o";
  plain.the_zorv = &object;
  // Unlike plain, the file behind this statement lies inside an archive. That changes the %pI form
  // from the bare file name to "(libx.a)-lx", which uses local_sym_name.
  static lang_input_statement_type from_archive{};
  from_archive.filename = "libx.a";
  from_archive.local_sym_name = "-lx";
  from_archive.the_zorv = &member;

  // Fixture members cannot be named in a lambda capture list, so typed local pointers are captured
  // instead. Their exact types matter, because the argument check tells files from sections.
  zorv *obj = &object, *mem = &member, *thin = &thin_member;
  asection *grp = &grouped, *txt = &text;

  // Some rows need working out. In "%2$s %s %1$s" the positional directive counts as the first, so
  // the plain %s is the second and takes slot 2: "b b a". For %W, 4660 is 0x1234, six characters,
  // so four spaces bring it to ten. Unknown directives are copied as text and consume no argument,
  // which is why those rows pass none.
  const directive_case cases[] = {
      {"plain text", [](FILE *f) { info_to_file(f, "hello, world\n"); }, "hello, world\n"},
      {"percent", [](FILE *f) { info_to_file(f, "100%% sure"); }, "100% sure"},
      {"final lone percent", [](FILE *f) { info_to_file(f, "ends in %"); }, "ends in %"},
      {"program name", [](FILE *f) { info_to_file(f, "%P: x"); }, "qk: x"},
      {"unknown directives print themselves", [](FILE *f) { info_to_file(f, "%A %B %0 %q %ly"); },
       "%A %B %0 %q %ly"},
      {"%l before a percent keeps it as text", [](FILE *f) { info_to_file(f, "%l%d"); }, "%l%d"},
      {"32-bit integers", [](FILE *f) { info_to_file(f, "%d %u %x", -5, 4000000000u, 0xbeefu); },
       "-5 4000000000 beef"},
      {"64-bit integers",
       [](FILE *f) { info_to_file(f, "%ld %lu %lx", -5L, 18000000000000000000UL, 0x1234567890UL); },
       "-5 18000000000000000000 1234567890"},
      {"string", [](FILE *f) { info_to_file(f, "<%s>", "abc"); }, "<abc>"},
      {"null string", [](FILE *f) { info_to_file(f, "<%s>", nullptr); }, "<(null)>"},
      {"positional swap", [](FILE *f) { info_to_file(f, "%2$s %1$s", "a", "b"); }, "b a"},
      {"sequential counting includes positional directives",
       [](FILE *f) { info_to_file(f, "%2$s %s %1$s", "a", "b"); }, "b b a"},
      {"%v", [](FILE *f) { info_to_file(f, "%v", zorv_vma(0xabc)); }, "abc"},
      {"%W pads to ten", [](FILE *f) { info_to_file(f, "[%W]", zorv_vma(4660)); }, "[    0x1234]"},
      {"%V without output is 64-bit", [](FILE *f) { info_to_file(f, "%V", zorv_vma(0x1234)); },
       "0000000000001234"},
      {"%pA", [txt](FILE *f) { info_to_file(f, "%pA", txt); }, ".text"},
      {"%pA with a group", [grp](FILE *f) { info_to_file(f, "%pA", grp); }, ".text.grouped[grp]"},
      {"%pB", [obj](FILE *f) { info_to_file(f, "%pB", obj); }, "a.o"},
      {"%pB of nothing", [](FILE *f) { info_to_file(f, "%pB", nullptr); }, "qk generated"},
      {"%pB archive member", [mem](FILE *f) { info_to_file(f, "%pB", mem); }, "libx.a(m.o)"},
      {"%pB thin archive member", [thin](FILE *f) { info_to_file(f, "%pB", thin); }, "t.o"},
      {"%pI", [](FILE *f) { info_to_file(f, "%pI", &plain); }, "dir/p.o"},
      {"%pI archive member", [](FILE *f) { info_to_file(f, "%pI", &from_archive); }, "(libx.a)-lx"},
      {"%pR", [](FILE *f) { info_to_file(f, "%pR", &reloc); },
       "target_sym+0x20 (type R_RISCV_CALL)"},
      {"%pS", [](FILE *f) { info_to_file(f, "%pS: x", &node); }, "x.ld:12: x"},
      {"%pU", [](FILE *f) { info_to_file(f, "%pU: x", &node); }, "x.ld: x"},
      {"%pS without node or input", [](FILE *f) { info_to_file(f, "[%pS]", nullptr); }, "[]"},
      {"%pT", [](FILE *f) { info_to_file(f, "`%pT'", "main"); }, "`main'"},
      {"%pT empty", [](FILE *f) { info_to_file(f, "%pT", ""); }, "no symbol"},
      {"%pT absent", [](FILE *f) { info_to_file(f, "%pT", nullptr); }, "no symbol"},
      {"%E",
       [](FILE *f) {
         // Set inside the lambda so that it happens right before the message is printed, not while
         // the table is being built, when a later row could change the error.
         zorv_set_error(zorv_error_file_truncated);
         info_to_file(f, "%E");
       },
       "file truncated"},
      {"%X and %F print nothing", [](FILE *f) { info_to_file(f, "%Xa%Xb"); }, "ab"},
  };
  // The trace adds the row's description to a failure, which would otherwise show only the two
  // strings.
  for (const directive_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(c.print), c.expected);
  }
}

TEST_F(MessagesTest, OtherPointerDirectivePrintsThePointerThenTheCharacter) {
  int x = 0;
  char expected[64];
  // How a pointer is written depends on the C library, so the expected text comes from the same
  // library: the pointer, then Z and ! as ordinary characters.
  snprintf(expected, sizeof expected, "%pZ!", static_cast<void *>(&x));
  EXPECT_EQ(render([&](FILE *f) { info_to_file(f, "%pZ!", &x); }), expected);
}

TEST_F(MessagesTest, AddressesFollowTheOutputWordSize) {
  // With a 32-bit output only the low 32 bits are printed: 0x1122334455667788 becomes 55667788.
  link_info.output_zorv = &output32;
  EXPECT_EQ(render([](FILE *f) { info_to_file(f, "%V", zorv_vma(0x1122334455667788)); }),
            "55667788");
  // link_info is global and would otherwise keep pointing at a fixture member after the test ends.
  link_info.output_zorv = nullptr;
}

TEST_F(MessagesTest, SymbolNamesAreDemangledOnlyWhenAsked) {
  // The demangler is installed for the whole process, so the old one is kept here and put back at
  // the end.
  zorv_demangler_type old = zorv_set_demangler(fake_demangler);
  command_line.demangling = false;
  EXPECT_EQ(render([](FILE *f) { info_to_file(f, "%pT", "_Z3fooi"); }), "_Z3fooi");
  command_line.demangling = true;
  // Parameters shown (1) and the second flag (2).
  EXPECT_EQ(render([](FILE *f) { info_to_file(f, "%pT", "_Z3fooi"); }), "foo(int)[3]");
  // The demangler returns null for this name, and the formatter then falls back to the name as
  // given.
  EXPECT_EQ(render([](FILE *f) { info_to_file(f, "%pT", "plain"); }), "plain");
  zorv_set_demangler(old);
}

// The C-style printers the library calls fetch their arguments by directive.
TEST_F(MessagesTest, LibraryPrintersFetchArgumentsByDirective) {
  asection *txt = &text;
  // Arguments must be fetched in slot order, not in text order: slot 1 is read as an int because
  // %1$d describes it, although it is printed last.
  EXPECT_EQ(render([](FILE *f) { info_to_file_printf(f, "%2$s-%1$d", 7, "x"); }), "x-7");
  EXPECT_EQ(render([](FILE *f) { info_to_file_printf(f, "%ld %s", 1L << 40, "y"); }),
            "1099511627776 y");
  // %C uses up three slots, so %s takes the fourth. The casts matter in a variadic call: nothing
  // there converts a bare 4 to the width of an address, and the value would be fetched with the
  // wrong size.
  EXPECT_EQ(render([&](FILE *f) {
              info_to_file_printf(f, "%C|%s", static_cast<zorv *>(nullptr), txt, zorv_vma(4), "z");
            }),
            "qk generated:(.text+0x4)|z");
}

TEST_F(MessagesTest, LocationForms) {
  zorv *obj = &object;
  asection *txt = &text;
  struct location_case {
    const char *what;
    line_answer lookup;
    // Picks one of the literal formats in the switch below. The formats are written out there
    // because the argument check needs them at compile time.
    char directive;
    const char *expected;
  };
  // The rows follow the fallback order. A known line gives file and line, a file without a line
  // gives the file plus section and offset, and without a file only section and offset remain. %C
  // and %H put a known function in a header line, %G puts it in place of the line number, and %D
  // leaves it out. A failed lookup ignores the function altogether.
  const location_case cases[] = {
      {"lookup fails", {false}, 'C', "a.o:(.text+0x10)"},
      {"%C with line", {true, "x.c", "fn", 7}, 'C', "a.o: in function `fn':\nx.c:7"},
      {"%H with line", {true, "x.c", "fn", 7}, 'H', "a.o: in function `fn':\nx.c:7:(.text+0x10)"},
      {"%D with line", {true, "x.c", "fn", 7}, 'D', "a.o:x.c:7"},
      {"%G names the function", {true, "x.c", "fn", 7}, 'G', "a.o:x.c:fn"},
      {"no line information",
       {true, nullptr, "fn", 0},
       'C',
       "a.o: in function `fn':\n(.text+0x10)"},
      {"file but no line", {true, "x.c", nullptr, 0}, 'C', "a.o:x.c:(.text+0x10)"},
  };
  for (const location_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Several rows name the same function in the same file. Without this, only the first of them
    // would print its header.
    forget_last_function();
    answer = c.lookup;
    std::string out = render([&](FILE *f) {
      switch (c.directive) {
      case 'C':
        info_to_file(f, "%C", obj, txt, zorv_vma(0x10));
        break;
      case 'D':
        info_to_file(f, "%D", obj, txt, zorv_vma(0x10));
        break;
      case 'G':
        info_to_file(f, "%G", obj, txt, zorv_vma(0x10));
        break;
      default:
        info_to_file(f, "%H", obj, txt, zorv_vma(0x10));
        break;
      }
    });
    EXPECT_EQ(out, c.expected);
  }
  forget_last_function();
  // With no object file there is nothing to search, and the location is credited to the linker
  // itself. The cleared answer keeps the previous row's values out of this check.
  answer = {};
  EXPECT_EQ(render([&](FILE *f) { info_to_file(f, "%D", nullptr, txt, zorv_vma(4)); }),
            "qk generated:(.text+0x4)");
}

TEST_F(MessagesTest, InFunctionHeaderPrintedOncePerFunction) {
  zorv *obj = &object;
  asection *txt = &text;
  // Each call renders into its own file, yet the header memory carries over, because it belongs to
  // the formatter and not to the stream.
  auto undefined = [&](zorv_vma offset) {
    return render([&](FILE *f) {
      info_to_file(f, "%H: undefined reference to `%pT'\n", obj, txt, offset, "sym");
    });
  };
  answer = {true, "x.c", "fn", 3};
  EXPECT_EQ(undefined(0x10),
            "a.o: in function `fn':\nx.c:3:(.text+0x10): undefined reference to `sym'\n");
  answer.line = 4;
  // Same function and same file, so both the header and the object name that begins it are
  // dropped, even though line and offset have changed.
  EXPECT_EQ(undefined(0x14), "x.c:4:(.text+0x14): undefined reference to `sym'\n");
  answer.function = "other";
  EXPECT_EQ(undefined(0x40),
            "a.o: in function `other':\nx.c:4:(.text+0x40): undefined reference to `sym'\n");
  // A location printed another way in between forgets the function.
  render([&](FILE *f) { info_to_file(f, "%D", obj, txt, zorv_vma(0)); });
  EXPECT_EQ(undefined(0x44),
            "a.o: in function `other':\nx.c:4:(.text+0x44): undefined reference to `sym'\n");
  // The same function from a different source file is a new header.
  answer.filename = "y.c";
  EXPECT_EQ(undefined(0x48),
            "a.o: in function `other':\ny.c:4:(.text+0x48): undefined reference to `sym'\n");
}

TEST_F(MessagesTest, LocationKeepsTheLibraryError) {
  zorv *obj = &object;
  asection *txt = &text;
  answer = {true, "x.c", "fn", 3};
  // The fake lookup sets a different error while %D is printed. Seeing "bad value" from %E shows
  // that the formatter kept the error that was current when the message began.
  zorv_set_error(zorv_error_bad_value);
  EXPECT_EQ(render([&](FILE *f) { info_to_file(f, "%D: %E", obj, txt, zorv_vma(0)); }),
            "a.o:x.c:3: bad value");
  // Without this check the test would also pass if the lookup, and so the overwriting of the
  // error, had never happened.
  EXPECT_EQ(lookups, 1);
}

TEST_F(MessagesTest, UnreadableSymbolsEndTheRun) {
  zorv bad = object;
  bad.target = &unreadable_target;
  // A null table forces the formatter to read the symbols before it can look up the location, and
  // this target's hook fails at that. The message goes to standard error, where EXPECT_EXIT looks,
  // although the location was meant for standard output.
  bad.outsymbols = nullptr;
  zorv *badp = &bad;
  asection *txt = &text;
  EXPECT_EXIT(info_stdout("%C\n", badp, txt, zorv_vma(0)), ::testing::ExitedWithCode(1),
              "qk: a.o: could not read symbols: file truncated");
}

TEST_F(MessagesTest, ErrorsAndWarningsMarkTheLink) {
  // %X prints nothing. Its whole effect is to clear make_executable, so the link counts as failed
  // while the run goes on.
  info_stdout("%X");
  EXPECT_FALSE(config.make_executable);

  // A warning only fails the link under --fatal-warnings, and only through
  // the standard-error reporter.
  config.make_executable = true;
  testing::internal::CaptureStderr();
  info_stderr("%P: warning: w\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: warning: w\n");
  EXPECT_TRUE(config.make_executable);
  config.fatal_warnings = true;
  // The same text under the same setting, but sent through the file printer, leaves the link
  // valid.
  render([](FILE *f) { info_to_file(f, "%P: warning: w\n"); });
  EXPECT_TRUE(config.make_executable);
  testing::internal::CaptureStderr();
  info_stderr("%P: warning: w\n");
  // The text was checked above, but the capture must still be ended before another can begin.
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(config.make_executable);
}

TEST_F(MessagesTest, NoWarningsSilencesStandardErrorMessagesButNotTheirFailure) {
  // This setting silences the standard-error reporter as a whole, errors included, and not just
  // texts that contain "warning:".
  config.no_warnings = true;
  testing::internal::CaptureStderr();
  info_stderr("%P: warning: w\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(config.make_executable);
  // A silenced error still fails the link.
  testing::internal::CaptureStderr();
  info_stderr("%X%P: error: e\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(config.make_executable);
  // Standard output is not a warning channel.
  config.make_executable = true;
  EXPECT_EQ(render([](FILE *f) { info_to_file(f, "%Xshown"); }), "shown");
  // make_executable was set back to true just before, so this proves that %X also works through
  // the file printer while warnings are off.
  EXPECT_FALSE(config.make_executable);
}

TEST_F(MessagesTest, FatalMessagesEndTheRunAfterPrinting) {
  EXPECT_EXIT(info_stderr("%F%P: stop %s\n", "now"), ::testing::ExitedWithCode(1), "qk: stop now");
  // Silenced, it still ends the run.
  config.no_warnings = true;
  // The pattern demands empty standard error, so the exit code is the only sign of the failure.
  // The child runs the test body again and therefore sees no_warnings set.
  EXPECT_EXIT(info_stderr("%F%P: stop\n"), ::testing::ExitedWithCode(1), "^$");
}

TEST_F(MessagesTest, BadRuntimeFormatsAreInternalErrors) {
  // The runtime variant takes formats the compiler has not checked, so a string given to %d is
  // caught only while formatting. The pattern accepts any line number, so edits to the formatter
  // do not break the test.
  EXPECT_EXIT(info_stderr_runtime("%d\n", "text"), ::testing::ExitedWithCode(1),
              "qk: internal error: aborting at qkmisc:[0-9]+ in .*vfinfo_values");
  EXPECT_EXIT(info_stderr_runtime("%s %s\n", "one"), ::testing::ExitedWithCode(1),
              "please report this bug");
  // The library's printer: ten slots, and a slot no directive describes.
  EXPECT_EXIT(info_stderr_printf("%s%s%s%s%s%s%s%s%s%s", "", "", "", "", "", "", "", "", "", ""),
              ::testing::ExitedWithCode(1), "internal error: aborting at qkmisc");
  // Slot 1 is described by no directive, so its type is unknown, and without that the printer
  // cannot step past it to slot 2.
  EXPECT_EXIT(info_stderr_printf("%2$s\n", "a", "b"), ::testing::ExitedWithCode(1),
              "internal error: aborting at qkmisc");
}

// The compile-time check, exercised directly: each row says whether the
// argument types fit the format.
template <typename... Args> constexpr bool accepts(const char *format) {
  constexpr size_t n = sizeof...(Args);
  // One extra element keeps the arrays from having length zero when there are no arguments. The
  // count passed to the check leaves it out.
  qkmsg::value_kind kinds[n + 1] = {qkmsg::kind_of<Args>()..., qkmsg::value_kind::invalid};
  uint8_t sizes[n + 1] = {qkmsg::size_of<Args>()..., 0};
  // A null result means no complaint. Being constexpr, the function serves the static_asserts
  // below, so a broken rule stops the build instead of failing a test.
  return qkmsg::check_arguments(qkmsg::analyse_format(format), kinds, sizes, int(n)) == nullptr;
}
static_assert(accepts<int, long, zorv_vma>("%d %ld %V"));
// A type narrower than the directive is accepted, and signedness is not compared: a signed 64-bit
// value may be printed with %lx. Width is checked in the other direction, as the next row shows.
static_assert(accepts<unsigned char, int64_t>("%u %lx"));
static_assert(!accepts<long>("%d"), "a 64-bit value does not fit %d");
static_assert(!accepts<const char *>("%d"));
static_assert(!accepts<int>("%s"));
static_assert(!accepts<asection *>("%pB"));
static_assert(!accepts<zorv *>("%pA"));
// A bare nullptr has no pointee type to compare, so it fits a pointer directive, as the "qk
// generated" row needs.
static_assert(accepts<std::nullptr_t>("%pB"));
static_assert(accepts<zorv *, asection *, zorv_vma>("%C"));
static_assert(!accepts<zorv *, asection *>("%C"), "a location takes three arguments");
// The count is right but file and section are swapped, so the order of the three location
// arguments is checked too.
static_assert(!accepts<asection *, zorv *, zorv_vma>("%H"));
static_assert(!accepts<const char *, const char *>("%s"), "one argument too many");
static_assert(!accepts<const char *>("%s %s"), "one argument too few");
static_assert(accepts<const char *, const char *>("%2$s %1$s"));
static_assert(!accepts<const char *>("%2$s"), "slot 1 is described by nothing");
static_assert(!accepts<int, const char *>("%1$d %1$s"), "one slot, two kinds");
static_assert(accepts<>("%l%d"), "%l and any other character take nothing");
static_assert(!accepts<double>("%d"));
static_assert(!accepts<bool>("%d"));
// Pointers to const and to non-const objects are both accepted.
static_assert(
    accepts<const lang_input_statement_type *, exp_node_type *, arelent *>("%pI %pS %pR"));
static_assert(accepts<int *>("%p."), "any pointer for %p and another character");

TEST_F(MessagesTest, UnsupportedOptionsAreReportedAsWarnings) {
  // The text is formatted and stored now but not printed, so the caller need not keep its
  // arguments. Reports come out in the order the options were queued.
  queue_unsupported_option("-z %s", "foo");
  queue_unsupported_option("-z %s", "bar");
  testing::internal::CaptureStderr();
  report_unsupported_options();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: warning: -z foo ignored\nqk: warning: -z bar ignored\n");
  EXPECT_TRUE(config.make_executable);
  // The queue is empty afterwards.
  testing::internal::CaptureStderr();
  report_unsupported_options();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(MessagesTest, UnsupportedOptionsAreErrorsUnderFatalWarnings) {
  config.fatal_warnings = true;
  queue_unsupported_option("-z %s", "foo");
  testing::internal::CaptureStderr();
  report_unsupported_options();
  // Under fatal warnings the wording changes as well as the outcome: the option is called
  // unsupported instead of ignored.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: error: unsupported option: -z foo\n");
  EXPECT_FALSE(config.make_executable);
}

TEST_F(MessagesTest, LongUnsupportedOptionIsPrintedAtOnce) {
  std::string keyword(300, 'k');
  keyword += "%P"; // printf-formatted text: no directive is applied to it
  // The capture starts before the option is queued because the text, 3 + 302 = 305 characters, is
  // too long for the queue and comes out during that call, with no prefix and no newline.
  testing::internal::CaptureStderr();
  queue_unsupported_option("-z %s", keyword.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "-z " + keyword);
  testing::internal::CaptureStderr();
  report_unsupported_options();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A text of 255 characters is still queued.
  std::string fits(252, 'f');
  queue_unsupported_option("-z %s", fits.c_str());
  testing::internal::CaptureStderr();
  report_unsupported_options();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: warning: -z " + fits + " ignored\n");
}

TEST_F(MessagesTest, MapPrintingNeedsAnOpenMapFile) {
  // The list of notes is global and may already hold entries, so the test compares with its state
  // on entry instead of expecting it to be empty.
  as_needed_map_note *before = as_needed_map_notes;
  info_map("nothing %s\n", "here");
  // The %! directive records a note with a library, the file that needed it and a symbol name.
  // With no map file open, it records nothing.
  info_map_printf("%!", "libc.so", &object, "printf");
  map_print_spaces(3);
  map_print_newline();
  EXPECT_EQ(as_needed_map_notes, before);

  std::string out = render([&](FILE *f) {
    // The stream exists only while render runs, so it is installed inside the lambda and removed
    // again before render closes it. Otherwise later map output would go to a closed file.
    config.map_file = f;
    info_map("map %s|", "line");
    info_map_printf("%s|", "lib");
    map_print_spaces(3);
    map_print_newline();
    // Adds nothing to the expected text below: the note is kept for later, not printed where the
    // directive stands.
    info_map_printf("%!", "libc.so", &object, "printf");
    config.map_file = nullptr;
  });
  EXPECT_EQ(out, "map line|lib|   \n");
  as_needed_map_note *note = as_needed_map_notes;
  // New notes go to the end of the list, so the one just added is the last, whatever stands before
  // it.
  while (note != nullptr && note->next != nullptr)
    note = note->next;
  // An assertion and not an expectation, because the checks that follow read through the pointer.
  ASSERT_NE(note, nullptr);
  EXPECT_STREQ(note->soname, "libc.so");
  EXPECT_EQ(note->needed_by, &object);
  EXPECT_STREQ(note->name, "printf");
}

TEST_F(MessagesTest, InternalFailureMessages) {
  EXPECT_EXIT(qk_internal_abort("qklang", 42, "void f(int)"), ::testing::ExitedWithCode(1),
              "qk: internal error: aborting at qklang:42 in void f\\(int\\)\n"
              "qk: please report this bug\n");
  // With a null function name the "in ..." part is left out and the rest of the message stays the
  // same.
  EXPECT_EXIT(qk_internal_abort("qkexp", 7, nullptr), ::testing::ExitedWithCode(1),
              "qk: internal error: aborting at qkexp:7\nqk: please report this bug\n");
  EXPECT_EXIT(qk_internal_error("qkwrite", 99), ::testing::ExitedWithCode(1),
              "qk: internal error qkwrite 99\n");
}

TEST(PercentEscapes, Decoding) {
  struct escape_case {
    const char *text;
    const char *expected;
  };
  // An escape needs two hex digits or a known lower-case name closed by a bracket. Anything else
  // is copied as it stands. In "%%41" the first percent is followed by "%4", which is not a hex
  // pair, so it is copied alone; %41 then gives A. The resulting "%A" is not decoded again.
  const escape_case cases[] = {
      {"%7B%[quot]a%[quot]%3a1%7d%zz", "{\"a\":1}%zz"},
      {"%[comma]%[lbrace]%[rbrace]%[space]", ",{} "},
      {"%41%4a%4A", "AJJ"},
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%[Quot]%[other]", "%[Quot]%[other]"},
      {"%[quot", "%[quot"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const escape_case &c : cases) {
    SCOPED_TRACE(c.text);
    char out[64];
    // Filling the buffer first means that a missing terminator shows up as trailing X characters
    // instead of being hidden by zeros.
    memset(out, 'X', sizeof out);
    decode_percent_escapes(c.text, out);
    EXPECT_STREQ(out, c.expected);
    // Decoding never lengthens the text, so a buffer as large as the input with its terminator is
    // enough.
    EXPECT_LE(strlen(out), strlen(c.text));
  }
}

} // namespace
