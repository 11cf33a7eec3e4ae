// The link callbacks: what each report of the library prints and whether it
// fails the link, the limits on repeated reports, the error-handling script,
// archive members entering the link and the map lines about them, segment
// overrides and constructor sets.
#include "linker/qkcallbacks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "linker/qk.h"
#include "linker/qkinput.h"
#include "linker/qklang.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "objfile/core/hash.h"
#include "objfile/core/reloc-codes.h"
#include "objfile/core/reloc.h"
#include "objfile/core/targets.h"
#include "utility/object_stack.h"

namespace {

// Finds no source position for any address, so messages fall back to the form
// file:(section+offset) that the expected texts use.
bool no_line(zorv *, asymbol **, asection *, zorv_vma, const char **, const char **, unsigned int *,
             unsigned int *) {
  return false;
}

zorv_target make_target(const char *name) {
  // Starts from a complete target so that the hooks not replaced here stay usable. The name is
  // borrowed, not copied, which is why callers pass string literals.
  zorv_target t = binary_vec;
  t.name = name;
  t.find_nearest_line = no_line;
  return t;
}
const zorv_target fake_target = make_target("fake");
// Has the same hooks as fake_target under another name. It serves as the second file format when
// one constructor set is offered elements from both.
const zorv_target other_target = make_target("other");

// Answers null for every relocation code, which is how a target says that it has no such
// relocation.
const reloc_howto_type *no_howtos(zorv *, zorv_reloc_code_real_type) {
  return nullptr;
}
// Targets that can or cannot store a constructor table's words.
zorv_target make_ctor_target(const char *name, bool knows_ctor, char leading_char) {
  zorv_target t = make_target(name);
  t.reloc_type_lookup = knows_ctor ? zorv_default_reloc_type_lookup : no_howtos;
  // The character a format puts in front of symbol names. With '_' the constructor list is called
  // ___CTOR_LIST__, with three underscores; with '\0' nothing is added and it stays __CTOR_LIST__.
  t.symbol_leading_char = leading_char;
  return t;
}
const zorv_target ctor_target = make_ctor_target("ctor", true, '\0');
const zorv_target underscore_target = make_ctor_target("underscore", true, '_');
const zorv_target no_ctor_target = make_ctor_target("no-ctor", false, '\0');
const zorv_arch_info arch32 = {.bits_per_word = 32, .bits_per_address = 32, .bits_per_byte = 8};

// A link hash entry of a given state, outside any table.
struct entry_maker {
  zorv_link_hash_entry entry{};
  // Kept beside the entry because a common entry points to it. The pointers handed out lead into
  // this object, so it has to outlive their use, and a copy would still point at the common part
  // of the original.
  zorv_link_hash_common_entry common{};
  explicit entry_maker(const char *name) { entry.root.string = name; }
  // Sets the type together with the fields that go with it and returns the entry, so a test can
  // build one inside the call it checks. Calling another of these methods later changes the state
  // of the same entry.
  zorv_link_hash_entry *defined(asection *section, zorv_vma value,
                                zorv_link_hash_type type = zorv_link_hash_defined) {
    entry.type = type;
    entry.u.def.section = section;
    entry.u.def.value = value;
    return &entry;
  }
  zorv_link_hash_entry *undefined(zorv *owner) {
    entry.type = zorv_link_hash_undefined;
    entry.u.undef.owner = owner;
    return &entry;
  }
  zorv_link_hash_entry *common_of(asection *section, zorv_vma size) {
    entry.type = zorv_link_hash_common;
    common.section = section;
    entry.u.c.p = &common;
    entry.u.c.size = size;
    return &entry;
  }
};

// The statement tree for a test, released with everything the callbacks
// hung on it (the member statements come from the heap).
void begin_statements() {
  lang_init(false);
}
void end_statements() {
  for (lang_input_statement_type *s = loaded_file_chain.head; s != nullptr;) {
    // The link to the next statement lives in the one about to be freed, so it is read first.
    // Everything on this chain must come from the heap; the archive's own statement in ArchiveTest
    // is a plain member and must never be put on it.
    lang_input_statement_type *next = s->next_loaded;
    free(s);
    s = next;
  }
  lang_finish();
  object_stack_free(&stat_obstack, nullptr);
  object_stack_free(&trie_obstack, nullptr);
}

// Pops from the front until the global list is null, so it may be called on an empty list. The
// fixture does not do this itself: tests that collect sets call it at the start, to drop
// leftovers, and again at the end.
void free_constructor_sets() {
  while (constructor_set *set = constructor_sets) {
    constructor_sets = set->next;
    while (constructor_set_element *e = set->elements) {
      set->elements = e->next;
      free(e);
    }
    free(set);
  }
}

class CallbacksTest : public ::testing::Test {
protected:
  // A symbol table with no symbols, just the closing null. All three files share it, since none of
  // them was read from disk.
  asymbol *no_symbols[1] = {nullptr};
  zorv a{}, b{}, output{};
  asection text_a{}, text_b{}, discarded{}, out_text{};
  const zorv_link_callbacks &cb = link_callbacks;

  void SetUp() override {
    // In this style a death test starts the test program anew and runs the test again up to the
    // statement that should exit. Whatever precedes such a statement therefore runs twice and must
    // stand being repeated.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qk_settings_init(&link_callbacks);
    program_name = "qk";
    // Set for each test because the overflow test changes it. The two calls below likewise drop
    // what earlier reports left behind, so expected texts do not depend on the order of the tests.
    overflow_report_limit = 10;
    link_callbacks_reset_state();
    forget_last_function();

    for (zorv *f : {&a, &b, &output}) {
      // A message with a section asks the file's target for the source position, so every file
      // needs one before the first report.
      f->target = &fake_target;
      f->outsymbols = no_symbols;
    }
    a.filename = "a.o";
    b.filename = "b.o";
    output.filename = "out";
    link_info.output_zorv = &output;
    text_a = {.name = ".text", .owner = &a};
    text_b = {.name = ".text", .owner = &b};
    out_text = {.name = ".text", .owner = &output};
    discarded = {.name = ".text.dup", .owner = &b};
    // A section whose output section is the absolute one, without being absolute itself, has been
    // dropped from the output. The multiple-definition cases use it as the duplicate that was
    // thrown away.
    discarded.output_section = zorv_abs_section_ptr;
    // Both .text sections go to a real output section, which marks them as kept, in contrast to
    // the discarded one.
    text_a.output_section = &out_text;
    text_b.output_section = &out_text;
  }

  void TearDown() override {
    link_callbacks_reset_state();
    // The output is a member of this fixture, so the global pointer would dangle once the test
    // object is gone.
    link_info.output_zorv = nullptr;
    link_info.ignore_hash = nullptr;
    link_info.notice_hash = nullptr;
    forget_last_function();
  }

  // Returns what f prints on stderr. gtest allows one capture per stream at a time, so f must not
  // call err itself.
  template <typename F> static std::string err(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
  // The same for stdout, where notices and trace lines go while errors and warnings go to stderr.
  template <typename F> static std::string out(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

// ---------------------------------------------------------------------------
// Undefined symbols

TEST_F(CallbacksTest, RepeatedUndefinedReferencesAreCutShortAndFailTheLink) {
  struct undefined_case {
    const char *what;
    bool with_section;
    bool is_error;
    const char *full;
    const char *more;
  };
  const undefined_case cases[] = {
      {"error at a place", true, true, "qk: a.o:(.text+0x8): undefined reference to `foo'\n",
       "qk: a.o:(.text+0x8): more undefined references to `foo' follow\n"},
      {"warning at a place", true, false,
       "qk: a.o:(.text+0x8): warning: undefined reference to `foo'\n",
       "qk: a.o:(.text+0x8): warning: more undefined references to `foo' follow\n"},
      {"error in a file", false, true, "qk: a.o: undefined reference to `foo'\n",
       "qk: a.o: more undefined references to `foo' follow\n"},
      {"warning in a file", false, false, "qk: a.o: warning: undefined reference to `foo'\n",
       "qk: a.o: warning: more undefined references to `foo' follow\n"},
  };
  for (const undefined_case &c : cases) {
    SCOPED_TRACE(c.what);
    // All rows use the name foo, so without this the second row would begin with the count already
    // past the limit and print nothing.
    link_callbacks_reset_state();
    config.make_executable = true;
    asection *section = c.with_section ? &text_a : nullptr;
    // Seven reports of one name: the first five are printed in full, the sixth becomes the line
    // saying that more follow, and the seventh is silent.
    std::string printed = err([&] {
      for (int i = 0; i < 7; ++i)
        cb.undefined_symbol(&link_info, "foo", &a, section, 8, c.is_error);
    });
    std::string expected;
    for (int i = 0; i < 5; ++i)
      expected += c.full;
    expected += c.more;
    EXPECT_EQ(printed, expected);
    // Only the error rows may clear the flag. A warning leaves the output executable however often
    // it is repeated.
    EXPECT_EQ(config.make_executable, !c.is_error);

    // The seventh report alone still fails the link.
    config.make_executable = true;
    // Setting the flag again and expecting no text separates the two effects: a report that is no
    // longer printed must still fail the link, or the cut-off would hide errors from the exit
    // status.
    EXPECT_EQ(err([&] { cb.undefined_symbol(&link_info, "foo", &a, section, 8, c.is_error); }), "");
    EXPECT_EQ(config.make_executable, !c.is_error);
  }
}

TEST_F(CallbacksTest, AnotherNameInBetweenRestartsTheCount) {
  // Five reports of foo use up the full messages, so a sixth in a row would print the "more" line.
  // The report of bar in between makes the count start again at one.
  std::string printed = err([&] {
    for (int i = 0; i < 5; ++i)
      cb.undefined_symbol(&link_info, "foo", &a, nullptr, 0, true);
    cb.undefined_symbol(&link_info, "bar", &a, nullptr, 0, true);
    cb.undefined_symbol(&link_info, "foo", &a, nullptr, 0, true);
  });
  EXPECT_EQ(printed.find("more"), std::string::npos) << printed;
  EXPECT_NE(printed.find("undefined reference to `bar'"), std::string::npos);
  // Checks that the full message for foo is the very end of the output, so it came from the last
  // call and not from the first five.
  EXPECT_EQ(printed.rfind("qk: a.o: undefined reference to `foo'\n"),
            printed.size() - strlen("qk: a.o: undefined reference to `foo'\n"));
}

TEST_F(CallbacksTest, WarnOnceAndIgnoredNames) {
  config.warn_once = true;
  std::string printed = err([&] {
    // With warn_once the name counts, not the place: the second report of foo is dropped although
    // it comes from another file, while bar is new and is printed.
    cb.undefined_symbol(&link_info, "foo", &a, &text_a, 0, true);
    cb.undefined_symbol(&link_info, "foo", &b, &text_b, 0, true);
    cb.undefined_symbol(&link_info, "bar", &b, &text_b, 4, true);
  });
  EXPECT_EQ(printed, "qk: a.o:(.text+0x0): undefined reference to `foo'\n"
                     "qk: b.o:(.text+0x4): undefined reference to `bar'\n");

  // A name ignored from the start is never reported, not even as a failure.
  config.warn_once = false;
  // The reports above were errors and cleared the flag, so it is set again to see the effect of
  // the ignored name alone.
  config.make_executable = true;
  // The two true arguments create the entry if it is absent and copy the name into the table.
  // Being in this table is all that marks a name as ignored.
  ASSERT_NE(zorv_hash_lookup(link_info.ignore_hash, "quiet", true, true), nullptr);
  EXPECT_EQ(err([&] { cb.undefined_symbol(&link_info, "quiet", &a, &text_a, 0, true); }), "");
  EXPECT_TRUE(config.make_executable);
}

class ScriptTest : public CallbacksTest {
protected:
  std::string dir;
  std::string log;
  void SetUp() override {
    CallbacksTest::SetUp();
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal. The path is copied to dir after the call.
    char pattern[] = "/tmp/qk-callbacks-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    log = dir + "/log";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    CallbacksTest::TearDown();
  }
  // A script that records its arguments, one line per run.
  std::string write_script(const std::string &name) {
    std::string path = dir + "/" + name;
    // The stream is a temporary, so the script is written and closed by the end of this statement;
    // Linux refuses to run a file that is still open for writing. The script appends to the log,
    // so all runs of a test add up.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" << log << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::string logged() {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(ScriptTest, ErrorHandlingScriptRunsForTheFirstFiveReportsOfAName) {
  std::string script = write_script("handler");
  // Borrows the string's characters, so script has to live until the last report that may run it.
  command_line.error_handling_script = script.c_str();
  // The name reaches the script as one argument, never through a shell.
  const char *odd = "x'; touch pwned; '$(y)";
  err([&] {
    for (int i = 0; i < 7; ++i)
      cb.undefined_symbol(&link_info, odd, &a, &text_a, 0, true);
    cb.undefined_symbol(&link_info, "other", &a, &text_a, 0, true);
  });
  // The script stops after the same five reports as the printed messages: seven reports of the odd
  // name give five lines, and the new name then gets a run of its own.
  std::string expected;
  for (int i = 0; i < 5; ++i)
    expected += std::string("undefined-symbol|") + odd + "\n";
  expected += "undefined-symbol|other\n";
  EXPECT_EQ(logged(), expected);
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(ScriptTest, ScriptMessagesWithVerboseAndWhenItCannotRun) {
  std::string script = write_script("handler");
  command_line.error_handling_script = script.c_str();
  command_line.verbose = true;
  std::string printed = err([&] { cb.undefined_symbol(&link_info, "foo", &a, nullptr, 0, true); });
  // The verbose line comes before the report because the script is started first. The null section
  // gives the short form, with the file name only.
  EXPECT_EQ(printed, "qk: About to run error handling script '" + script +
                         "' with arguments: 'undefined-symbol' 'foo'\n"
                         "qk: a.o: undefined reference to `foo'\n");

  command_line.verbose = false;
  std::string missing = dir + "/no-such-script";
  command_line.error_handling_script = missing.c_str();
  printed = err([&] { cb.undefined_symbol(&link_info, "bar", &a, nullptr, 0, true); });
  // A script that cannot be started adds a message with the system's reason but takes nothing
  // away: the undefined reference is still reported after it.
  EXPECT_EQ(printed, "qk: Failed to run error handling script '" + missing +
                         "', reason: No such file or directory\n"
                         "qk: a.o: undefined reference to `bar'\n");
}

// ---------------------------------------------------------------------------
// Multiple definitions and commons

TEST_F(CallbacksTest, MultipleDefinitions) {
  struct definition_case {
    const char *what;
    asection *old_section;
    zorv_vma old_value;
    asection *new_section;
    zorv_vma new_value;
    zorv *new_file;
    bool prohibit_absolute;
    const char *expected;
    bool fails;
  };
  // Equal absolute values are no conflict, but 5 against 6 is, and the message then names no first
  // place. A definition in a discarded section is passed over unless absolute clashes are
  // prohibited. Without a new file, the report gives the place of the old definition and leaves
  // out the second half.
  const definition_case cases[] = {
      {"two places", &text_a, 4, &text_b, 8, &b, false,
       "qk: b.o:(.text+0x8): multiple definition of `sym'; a.o:(.text+0x4): first defined here\n",
       true},
      {"same absolute value", zorv_abs_section_ptr, 5, zorv_abs_section_ptr, 5, &b, false, "",
       false},
      {"different absolute values", zorv_abs_section_ptr, 5, zorv_abs_section_ptr, 6, &b, false,
       "qk: b.o:(*ABS*+0x6): multiple definition of `sym'\n", true},
      {"new one discarded", &text_a, 4, &discarded, 0, &b, false, "", false},
      {"discarded, but absolute clashes are prohibited", &text_a, 4, &discarded, 0, &b, true,
       "qk: b.o:(.text.dup+0x0): multiple definition of `sym'; a.o:(.text+0x4): first defined "
       "here\n",
       true},
      {"no new file: the old place", &text_a, 4, &text_b, 8, nullptr, false,
       "qk: a.o:(.text+0x4): multiple definition of `sym'\n", true},
  };
  for (const definition_case &c : cases) {
    SCOPED_TRACE(c.what);
    config.make_executable = true;
    // Clears what the last message left about its place, so that each row's text stands on its
    // own.
    forget_last_function();
    link_info.prohibit_multiple_definition_absolute = c.prohibit_absolute;
    entry_maker m("sym");
    std::string printed = err([&] {
      cb.multiple_definition(&link_info, m.defined(c.old_section, c.old_value), c.new_file,
                             c.new_section, c.new_value);
    });
    EXPECT_EQ(printed, c.expected);
    EXPECT_EQ(config.make_executable, !c.fails);
  }
}

TEST_F(CallbacksTest, MultipleDefinitionSettings) {
  entry_maker m("sym");
  // Allowing duplicates silences the report completely. It is switched off again below because it
  // would hide the other settings tested here.
  link_info.allow_multiple_definition = true;
  EXPECT_EQ(err([&] { cb.multiple_definition(&link_info, m.defined(&text_a, 0), &b, &text_b, 0); }),
            "");
  link_info.allow_multiple_definition = false;

  // A script assignment redefining a symbol only warns.
  link_info.multiple_definition_is_warning = true;
  // Set just before the call so that finding it true afterwards shows that the warning form did
  // not fail the link.
  config.make_executable = true;
  EXPECT_EQ(err([&] { cb.multiple_definition(&link_info, m.defined(&text_a, 0), &b, &text_b, 0); }),
            "qk: b.o:(.text+0x0): warning: multiple definition of `sym'; a.o:(.text+0x0): first "
            "defined here\n");
  EXPECT_TRUE(config.make_executable);
  link_info.multiple_definition_is_warning = false;

  // Relaxation asked for by the user is switched off: it cannot cope.
  link_info.disable_target_specific_optimizations = 0;
  forget_last_function();
  // The duplicate itself is reported as well, so the test searches for the relaxation line instead
  // of comparing the whole text.
  std::string printed =
      err([&] { cb.multiple_definition(&link_info, m.defined(&text_a, 0), &b, &text_b, 0); });
  EXPECT_NE(printed.find("qk: disabling relaxation; it will not work with multiple definitions\n"),
            std::string::npos);
  EXPECT_EQ(link_info.disable_target_specific_optimizations, 2);

  // An entry that cannot have a definition is an internal error.
  entry_maker bad("sym");
  bad.undefined(&a);
  // An undefined entry has no section or value to show as the first place. The callback ends the
  // process with status 1, so it runs in a child process and the tests after it can go on.
  EXPECT_EXIT(cb.multiple_definition(&link_info, &bad.entry, &b, &text_b, 0),
              ::testing::ExitedWithCode(1), "multiple_definition");
}

TEST_F(CallbacksTest, MultipleCommonWarnings) {
  asection common_a{.name = "COMMON", .owner = &a};
  asection orphan_common{.name = "COMMON"}; // no owner known
  struct common_case {
    const char *what;
    bool old_is_common;
    zorv_vma old_size;
    bool old_known;
    zorv_link_hash_type new_type;
    zorv_vma new_size;
    const char *expected;
  };
  // The new symbol is always from b.o. Two commons are judged by size: an old one of 16 wins over
  // a new one of 8, an old one of 4 loses to it, and equal sizes give the message that names both
  // files. When the old owner is not known, the "from" part is left out.
  const common_case cases[] = {
      {"definition over common", true, 4, true, zorv_link_hash_defined, 0,
       "qk: b.o: warning: definition of `c' overriding common from a.o\n"},
      {"definition over common, old unknown", true, 4, false, zorv_link_hash_defined, 0,
       "qk: b.o: warning: definition of `c' overriding common\n"},
      {"common after definition", false, 0, true, zorv_link_hash_common, 8,
       "qk: b.o: warning: common of `c' overridden by definition from a.o\n"},
      {"common after definition, old unknown", false, 0, false, zorv_link_hash_common, 8,
       "qk: b.o: warning: common of `c' overridden by definition\n"},
      {"smaller common", true, 16, true, zorv_link_hash_common, 8,
       "qk: b.o: warning: common of `c' overridden by larger common from a.o\n"},
      {"larger common", true, 4, true, zorv_link_hash_common, 8,
       "qk: b.o: warning: common of `c' overriding smaller common from a.o\n"},
      {"larger common, old unknown", true, 4, false, zorv_link_hash_common, 8,
       "qk: b.o: warning: common of `c' overriding smaller common\n"},
      {"equal commons", true, 8, true, zorv_link_hash_common, 8,
       "qk: b.o and a.o: warning: multiple common of `c'\n"},
      {"equal commons, old unknown", true, 8, false, zorv_link_hash_common, 8,
       "qk: b.o: warning: multiple common of `c'\n"},
  };
  config.warn_common = true;
  for (const common_case &c : cases) {
    SCOPED_TRACE(c.what);
    entry_maker m("c");
    // The section decides whether the old file can be named. For unknown rows even a plain
    // definition is put in the section without an owner, since the owner is read from there in
    // both cases.
    asection *where = c.old_known ? (c.old_is_common ? &common_a : &text_a) : &orphan_common;
    zorv_link_hash_entry *e =
        c.old_is_common ? m.common_of(where, c.old_size) : m.defined(where, 0);
    EXPECT_EQ(err([&] { cb.multiple_common(&link_info, e, &b, c.new_type, c.new_size); }),
              c.expected);
  }

  // Only with --warn-common.
  config.warn_common = false;
  entry_maker m("c");
  EXPECT_EQ(err([&] {
              cb.multiple_common(&link_info, m.common_of(&common_a, 4), &b, zorv_link_hash_common,
                                 8);
            }),
            "");
}

// ---------------------------------------------------------------------------
// Relocation problems

TEST_F(CallbacksTest, OverflowReportsStopAfterTheLimitUnlessVerbose) {
  entry_maker m("far");
  m.defined(&text_b, 0);
  // Twelve reports go past the limit of ten by two: ten are printed in full, the eleventh becomes
  // the line about omitted overflows, and the twelfth is silent.
  auto report_twelve = [&] {
    for (int i = 0; i < 12; ++i)
      cb.reloc_overflow(&link_info, &m.entry, "far", "R_RISCV_JAL", 0, &a, &text_a, 0x10);
  };
  // Relocation reports start with the place and not with the program name, unlike the undefined
  // references and duplicates above.
  const std::string one =
      "a.o:(.text+0x10): relocation truncated to fit: R_RISCV_JAL against symbol `far' defined "
      "in .text section in b.o\n";

  std::string printed = err(report_twelve);
  std::string expected;
  for (int i = 0; i < 10; ++i)
    expected += one;
  expected += "a.o:(.text+0x10): additional relocation overflows omitted from the output\n";
  EXPECT_EQ(printed, expected);
  EXPECT_FALSE(config.make_executable);

  // With -2 there is no limit, so all twelve are printed and the line about omitted overflows does
  // not appear.
  overflow_report_limit = -2; // --verbose
  forget_last_function();
  printed = err(report_twelve);
  expected.clear();
  for (int i = 0; i < 12; ++i)
    expected += one;
  EXPECT_EQ(printed, expected);

  // With -1 nothing is printed and, unlike a report cut off by the limit, the link does not fail.
  // The flag is set again first because the runs before have cleared it.
  overflow_report_limit = -1;
  config.make_executable = true;
  EXPECT_EQ(err(report_twelve), "");
  EXPECT_TRUE(config.make_executable);
}

TEST_F(CallbacksTest, OverflowNamesWhatTheRelocationRefersTo) {
  entry_maker def("d"), undef("u"), absolute("k"), alias("i");
  def.defined(&text_b, 0, zorv_link_hash_defweak);
  undef.undefined(&a);
  absolute.defined(zorv_abs_section_ptr, 0x123);
  // An indirect entry stands for the one it links to. The callback follows the link, so the
  // message names d and its section, not i.
  alias.entry.type = zorv_link_hash_indirect;
  alias.entry.u.i.link = &def.entry;
  struct overflow_case {
    const char *what;
    zorv_link_hash_entry *entry;
    zorv_vma addend;
    const char *expected;
  };
  // The addend is printed in hex without a prefix, so 0x20 appears as +20, and zero is left out.
  // The name passed beside the entry is used only when there is no entry, as for a local symbol;
  // otherwise the entry's own name wins. The absolute section has no input file, so the output is
  // named.
  const overflow_case cases[] = {
      {"weak definition", &def.entry, 0,
       " relocation truncated to fit: R_X against symbol `d' defined in .text section in b.o\n"},
      {"through an alias", &alias.entry, 0x20,
       " relocation truncated to fit: R_X against symbol `d' defined in .text section in b.o"
       "+20\n"},
      {"absolute: the output file", &absolute.entry, 0,
       " relocation truncated to fit: R_X against symbol `k' defined in *ABS* section in out\n"},
      {"undefined", &undef.entry, 0,
       " relocation truncated to fit: R_X against undefined symbol "
       "`u'\n"},
      {"no entry", nullptr, 4, " relocation truncated to fit: R_X against `local'+4\n"},
  };
  for (const overflow_case &c : cases) {
    SCOPED_TRACE(c.what);
    forget_last_function();
    EXPECT_EQ(err([&] {
                cb.reloc_overflow(&link_info, c.entry, "local", "R_X", c.addend, &a, &text_a, 0);
              }),
              std::string("a.o:(.text+0x0):") + c.expected);
  }
}

TEST_F(CallbacksTest, DangerousAndUnattachedRelocationsFailTheLink) {
  EXPECT_EQ(err([&] { cb.reloc_dangerous(&link_info, "odd", &a, &text_a, 2); }),
            "a.o:(.text+0x2): dangerous relocation: odd\n");
  EXPECT_FALSE(config.make_executable);
  // The first report cleared the flag. Setting it again lets the second check show that an
  // unattached relocation fails the link by itself.
  config.make_executable = true;
  forget_last_function();
  EXPECT_EQ(err([&] { cb.unattached_reloc(&link_info, "gone", &a, &text_a, 2); }),
            "a.o:(.text+0x2): reloc refers to symbol `gone' which is not being output\n");
  EXPECT_FALSE(config.make_executable);
}

// ---------------------------------------------------------------------------
// Warnings and notices

TEST_F(CallbacksTest, WarningForms) {
  struct warning_case {
    const char *what;
    const char *text;
    zorv *file;
    asection *section;
    const char *expected;
  };
  // The symbol is null in every row, so no search for a relocation takes place and the file and
  // section alone choose the form. The message about gp values is recognised by its text and
  // dropped while its own setting is off.
  const warning_case cases[] = {
      {"at a place", "look out", &a, &text_a, "qk: a.o:(.text+0x4): warning: look out\n"},
      {"no file", "look out", nullptr, nullptr, "qk: warning: look out\n"},
      {"a file, no symbol", "look out", &a, nullptr, "qk: a.o: warning: look out\n"},
      {"gp values are not worth a word", "using multiple gp values", &a, &text_a, ""},
  };
  for (const warning_case &c : cases) {
    SCOPED_TRACE(c.what);
    forget_last_function();
    EXPECT_EQ(err([&] { cb.warning_callback(&link_info, c.text, nullptr, c.file, c.section, 4); }),
              c.expected);
  }
  // The same text is printed once the setting is on, so the row above was silent because of the
  // setting and not because of its arguments.
  config.warn_multiple_gp = true;
  EXPECT_EQ(err([&] {
              cb.warning_callback(&link_info, "using multiple gp values", nullptr, &a, nullptr, 0);
            }),
            "qk: a.o: warning: using multiple gp values\n");
}

TEST_F(CallbacksTest, WarningAboutASymbolWithoutAReferringRelocation) {
  // No input refers to the symbol through a relocation: the file is named.
  link_info.input_zorvs = &a;
  // With a symbol name and no section, the callback looks through the chain of input files for a
  // relocation that refers to the symbol. The chain here is a, then b, and neither has any
  // symbols.
  a.link.next = &b;
  EXPECT_EQ(err([&] { cb.warning_callback(&link_info, "old api", "f", &a, nullptr, 0); }),
            "qk: a.o: warning: old api\n");
  // The chain is made of fixture members, so both the link and the head are cleared before they
  // are destroyed.
  a.link.next = nullptr;
  link_info.input_zorvs = nullptr;
}

TEST_F(CallbacksTest, NoticeTracesNamedSymbols) {
  zorv_hash_table names;
  ASSERT_TRUE(zorv_hash_table_init(&names, zorv_hash_newfunc, sizeof(zorv_hash_entry)));
  // Only names entered in this table are traced, so "other" below must print nothing.
  ASSERT_NE(zorv_hash_lookup(&names, "traced", true, true), nullptr);
  link_info.notice_hash = &names;
  entry_maker traced("traced"), other("other");
  std::string printed = out([&] {
    // The callback returns true in all four cases, traced or not. The undefined section makes the
    // line say "reference", a real section makes it say "definition", and the call without an
    // entry has no name to look up and prints nothing.
    EXPECT_TRUE(cb.notice(&link_info, &traced.entry, nullptr, &a, zorv_und_section_ptr, 0, 0));
    EXPECT_TRUE(cb.notice(&link_info, &traced.entry, nullptr, &b, &text_b, 4, 0));
    EXPECT_TRUE(cb.notice(&link_info, &other.entry, nullptr, &b, &text_b, 4, 0));
    EXPECT_TRUE(cb.notice(&link_info, nullptr, nullptr, &b, nullptr, 0, 1));
  });
  EXPECT_EQ(printed, "qk: a.o: reference to traced\nqk: b.o: definition of traced\n");
  // The table is local to this test, so the global pointer is removed before the table is freed.
  link_info.notice_hash = nullptr;
  zorv_hash_table_free(&names);
}

// ---------------------------------------------------------------------------
// Segments

TEST_F(CallbacksTest, SegmentOverrides) {
  // Regions and output section statements are kept in the statement tree, so it has to exist
  // before the lookups that create them.
  begin_statements();
  lang_memory_region_type *rom = lang_memory_region_lookup("rom", true);
  lang_memory_region_type *ram = lang_memory_region_lookup("ram", true);
  lang_output_section_statement_lookup(".text", lang_constraint_none, 1)->region = rom;
  lang_output_section_statement_lookup(".rodata", lang_constraint_none, 1)->region = rom;
  lang_output_section_statement_lookup(".data", lang_constraint_none, 1)->region = ram;

  asection text{.name = ".text", .flags = SEC_CODE | SEC_ALLOC};
  asection rodata{.name = ".rodata", .flags = SEC_ALLOC};
  asection data{.name = ".data", .flags = SEC_ALLOC};
  asection unknown{.name = ".nowhere", .flags = SEC_ALLOC};
  struct segment_case {
    const char *what;
    asection *current;
    asection *previous;
    bool asked;
    bool separate_code;
    bool expected;
  };
  // A request already made by the library is kept. Otherwise a new segment starts when the two
  // sections lie in different regions, or when only one of them holds code and separate code is
  // asked for. With no previous section, or no statement to give a region, there is nothing to
  // compare and the answer is false.
  const segment_case cases[] = {
      {"the library already wants one", &rodata, &text, true, false, true},
      {"same region", &rodata, &text, false, false, false},
      {"code next to data with -z separate-code", &rodata, &text, false, true, true},
      {"different regions", &data, &rodata, false, false, true},
      {"no previous section", &data, nullptr, false, false, false},
      {"no statement for the section", &unknown, &rodata, false, false, false},
  };
  for (const segment_case &c : cases) {
    SCOPED_TRACE(c.what);
    config.separate_code_flag = c.separate_code;
    EXPECT_EQ(cb.override_segment_assignment(&link_info, &output, c.current, c.previous, c.asked),
              c.expected);
  }
  end_statements();
}

// ---------------------------------------------------------------------------
// Archive members

class ArchiveTest : public CallbacksTest {
protected:
  zorv archive{}, thin{}, member{}, thin_member{};
  lang_input_statement_type archive_statement{};
  FILE *map = nullptr;

  void SetUp() override {
    CallbacksTest::SetUp();
    begin_statements();
    archive.filename = "libx.a";
    // The callback reaches the archive's own statement through this field and hangs the statement
    // of a newly taken member on it.
    archive.usrdata = &archive_statement;
    thin.filename = "libthin.a";
    thin.thin_archive = 1;
    member.target = &fake_target;
    member.filename = "m.o";
    member.my_archive = &archive;
    // Copied after member is filled in, so it has the same target and differs only in its name and
    // archive.
    thin_member = member;
    thin_member.filename = "dir/t.o";
    thin_member.my_archive = &thin;
    link_info.input_zorvs = nullptr;
    // In an empty list the tail points at the head pointer itself. Adding a file stores through
    // the tail, so resetting only the head would leave later additions writing to the previous
    // last member.
    link_info.input_zorvs_tail = &link_info.input_zorvs;
  }
  void TearDown() override {
    if (map != nullptr) fclose(map);
    config.map_file = nullptr;
    link_info.input_zorvs = nullptr;
    link_info.input_zorvs_tail = &link_info.input_zorvs;
    // The statements go before the base class clears its state, and after the input list has been
    // emptied, so the list does not keep files of this test.
    end_statements();
    CallbacksTest::TearDown();
  }
  std::string map_text() {
    // The same stream was used for writing, so it is flushed and moved to the start before
    // reading. The text then holds everything written since the file was made.
    fflush(map);
    rewind(map);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, map)) > 0)
      text.append(buffer, n);
    return text;
  }
};

TEST_F(ArchiveTest, AMemberJoinsTheLinkOnce) {
  zorv *substitute = nullptr;
  ASSERT_TRUE(cb.add_archive_element(&link_info, &member, "f", &substitute));
  // Stays null because nothing puts another file in the member's place, so the member itself is
  // what joins the input list.
  EXPECT_EQ(substitute, nullptr);
  EXPECT_EQ(link_info.input_zorvs, &member);
  ASSERT_NE(archive_statement.next_loaded, nullptr);
  EXPECT_EQ(archive_statement.next_loaded->the_zorv, &member);
  // The same new statement is reached from the archive and from the chain of loaded files. Only
  // the chain is used to free it, so it is freed once.
  EXPECT_EQ(loaded_file_chain.head, archive_statement.next_loaded);

  // A wrong archive map that offers the same member again is refused.
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(cb.add_archive_element(&link_info, &member, "g", &substitute));
  EXPECT_EQ(zorv_get_error(), zorv_error_malformed_archive);
  EXPECT_EQ(loaded_file_chain.head->next_loaded, nullptr);
}

TEST_F(ArchiveTest, AReloadedArchiveKeepsItsLastMember) {
  archive_statement.flags.reload = true;
  zorv *substitute = nullptr;
  ASSERT_TRUE(cb.add_archive_element(&link_info, &member, "f", &substitute));
  // The member is still accepted; only the archive's pointer is left alone. It was null before the
  // call and so stays null, unlike in the test above.
  EXPECT_EQ(archive_statement.next_loaded, nullptr);
}

TEST_F(ArchiveTest, MapLinesSayWhyMembersWereTaken) {
  map = tmpfile();
  config.map_file = map;

  // The referencing file comes from the hash table when the name is there.
  zorv_link_hash_table *table = _zorv_generic_link_hash_table_create(&output);
  ASSERT_NE(table, nullptr);
  link_info.hash = table;
  // Creates the entry, as the first true asks. Marked undefined with a.o as its owner, it tells
  // the callback which file wanted f; "missing" is never entered, so its line can show no file.
  zorv_link_hash_entry *f = zorv_link_hash_lookup(table, "f", true, true, false);
  f->type = zorv_link_hash_undefined;
  f->u.undef.owner = &a;

  // Copied while member is still outside the link, so the copy carries nothing that joining sets.
  zorv long_member = member;
  long_member.filename = "a_member_with_a_long_name.o";
  zorv *substitute = nullptr;
  ASSERT_TRUE(cb.add_archive_element(&link_info, &member, "f", &substitute));
  ASSERT_TRUE(cb.add_archive_element(&link_info, &thin_member, "missing", &substitute));
  ASSERT_TRUE(cb.add_archive_element(&link_info, &long_member, "f", &substitute));
  // The heading is printed once for all members. The reason starts in column 30: "libx.a(m.o)" has
  // 11 characters and gets 19 spaces, while the long name takes 35, so its reason moves to a new
  // line behind 30 spaces. A thin archive's member is shown by its own path.
  EXPECT_EQ(map_text(), "Archive member included to satisfy reference by file (symbol)\n\n"
                        "libx.a(m.o)                   a.o (f)\n"
                        "dir/t.o                       (missing)\n"
                        "libx.a(a_member_with_a_long_name.o)\n"
                        "                              a.o (f)\n");
  link_info.hash = nullptr;
  _zorv_generic_link_hash_table_free(&output);
}

TEST_F(ArchiveTest, TraceLinesFollowTheTraceLevel) {
  struct trace_case {
    const char *what;
    int trace;
    bool verbose;
    bool thin_member;
    bool traced;
  };
  // At level 1 only members of thin archives are listed, being files of their own on disk. Level 2
  // and --verbose list members of normal archives too.
  const trace_case cases[] = {
      {"-t once: members of normal archives are not listed", 1, false, false, false},
      {"-t once: members of thin archives are", 1, false, true, true},
      {"-t twice", 2, false, false, true},
      {"--verbose", 0, true, false, true},
      {"nothing asked", 0, false, true, false},
  };
  for (const trace_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The member of the previous row was a local of the loop body and is gone, so the list that
    // still points to it is emptied before another one is added.
    link_info.input_zorvs = nullptr;
    link_info.input_zorvs_tail = &link_info.input_zorvs;
    end_statements();
    begin_statements();
    // A fresh copy for each row: joining the link changes a member, and the same one offered twice
    // is refused.
    zorv m = c.thin_member ? thin_member : member;
    trace_files = c.trace;
    command_line.verbose = c.verbose;
    zorv *substitute = nullptr;
    std::string printed =
        out([&] { EXPECT_TRUE(cb.add_archive_element(&link_info, &m, "f", &substitute)); });
    // A thin member is printed as its plain path, a normal one with the archive in parentheses in
    // front, as in (libx.a)m.o.
    EXPECT_EQ(printed, !c.traced ? "" : c.thin_member ? "dir/t.o\n" : "(libx.a)m.o\n");
  }
  trace_files = 0;
}

// ---------------------------------------------------------------------------
// Constructor sets

TEST_F(CallbacksTest, ConstructorSetsCollectElementsOfOneKind) {
  free_constructor_sets();
  entry_maker set("__SET__");
  // The set symbol starts as a name nobody has mentioned. The first element turns it into an
  // undefined symbol owned by that element's file, which the next two checks confirm.
  set.entry.type = zorv_link_hash_new;
  cb.add_to_set(&link_info, &set.entry, ZORV_RELOC_32, &a, &text_a, 0);
  EXPECT_EQ(set.entry.type, zorv_link_hash_undefined);
  EXPECT_EQ(set.entry.u.undef.owner, &a);
  cb.add_to_set(&link_info, &set.entry, ZORV_RELOC_32, &a, &text_a, 4);
  ASSERT_NE(constructor_sets, nullptr);
  EXPECT_EQ(constructor_sets->count, 2u);
  // Elements are kept in the order they arrive: value 0 comes first and 4 follows it.
  EXPECT_EQ(constructor_sets->elements->next->value, 4u);

  // Mixing relocation codes or file formats in one table is an error.
  zorv foreign{};
  foreign.target = &other_target;
  asection foreign_text{.name = ".text", .owner = &foreign};
  std::string printed = err([&] {
    // Each call breaks one rule only: the first has the right format but another relocation code,
    // the second the right code but a file of another format. Both are refused and the count below
    // stays at 2.
    cb.add_to_set(&link_info, &set.entry, ZORV_RELOC_64, &a, &text_a, 8);
    cb.add_to_set(&link_info, &set.entry, ZORV_RELOC_32, &foreign, &foreign_text, 8);
  });
  EXPECT_EQ(printed, "qk: different relocs used in set __SET__\n"
                     "qk: different object file formats composing set __SET__\n");
  EXPECT_EQ(constructor_sets->count, 2u);
  EXPECT_FALSE(config.make_executable);

  // --warn-constructors names the set; nothing is collected without
  // constructor building.
  config.warn_constructors = true;
  // The warning does not depend on building, so it is still printed, but the element at 12 is not
  // stored.
  config.build_constructors = false;
  EXPECT_EQ(err([&] { cb.add_to_set(&link_info, &set.entry, ZORV_RELOC_32, &a, &text_a, 12); }),
            "qk: warning: global constructor __SET__ used\n");
  EXPECT_EQ(constructor_sets->count, 2u);
  free_constructor_sets();
}

TEST_F(CallbacksTest, ConstructorsGoToTheListsOfTheirKind) {
  free_constructor_sets();
  zorv_link_hash_table *table = _zorv_generic_link_hash_table_create(&output);
  ASSERT_NE(table, nullptr);
  // The callback looks up the list symbols in the link's hash table by name, so a real table is
  // needed here, unlike in the test before, which passes its entry directly.
  link_info.hash = table;
  output.target = &ctor_target;
  output.arch_info = &arch32;
  zorv plain = a;
  plain.target = &ctor_target;
  plain.arch_info = &arch32;
  // Only the leading character differs from plain. The output's own format has none, so finding
  // init_b under the name with three underscores shows that the character is taken from the input
  // file.
  zorv underscored = plain;
  underscored.target = &underscore_target;

  // The boolean chooses between the two lists: true for constructors, false for destructors.
  cb.constructor_callback(&link_info, true, "init_a", &plain, &text_a, 0);
  cb.constructor_callback(&link_info, false, "fini_a", &plain, &text_a, 4);
  cb.constructor_callback(&link_info, true, "init_b", &underscored, &text_a, 8);
  struct list_case {
    const char *set;
    const char *element;
  };
  const list_case lists[] = {
      {"__CTOR_LIST__", "init_a"}, {"__DTOR_LIST__", "fini_a"}, {"___CTOR_LIST__", "init_b"}};
  for (const list_case &l : lists) {
    SCOPED_TRACE(l.set);
    // This lookup creates nothing, so a non-null result proves that the callback itself entered
    // the list symbol.
    zorv_link_hash_entry *entry = zorv_link_hash_lookup(table, l.set, false, false, false);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, zorv_link_hash_undefined);
    constructor_set *set = constructor_sets;
    // Sets are found by comparing entry pointers, so the test does not depend on the order in
    // which they were added.
    while (set != nullptr && set->set_symbol != entry)
      set = set->next;
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->reloc, ZORV_RELOC_CTOR);
    ASSERT_EQ(set->count, 1u);
    EXPECT_STREQ(set->elements->name, l.element);
  }
  free_constructor_sets();

  // Neither the output nor the file can relocate the table's words.
  output.target = &no_ctor_target;
  zorv unable = a;
  unable.target = &no_ctor_target;
  EXPECT_EXIT(cb.constructor_callback(&link_info, true, "init", &unable, &text_a, 0),
              ::testing::ExitedWithCode(1), "qk: ZORV backend error: ZORV_RELOC_CTOR unsupported");
  // In a final link the file's own format is enough.
  cb.constructor_callback(&link_info, true, "init_c", &plain, &text_a, 0);
  EXPECT_NE(constructor_sets, nullptr);
  free_constructor_sets();
  // A relocatable output must know it itself.
  link_info.output_type = zorv_link_output_relocatable;
  EXPECT_EXIT(cb.constructor_callback(&link_info, true, "init", &plain, &text_a, 0),
              ::testing::ExitedWithCode(1), "ZORV_RELOC_CTOR unsupported");
  // The setting is global and is put back so that it does not reach beyond this test.
  link_info.output_type = zorv_link_output_executable;

  // The table goes last: the sets kept pointers to its entries and have been freed above. The
  // global pointer is cleared first so that nothing can reach the freed table.
  link_info.hash = nullptr;
  _zorv_generic_link_hash_table_free(&output);
}

} // namespace
