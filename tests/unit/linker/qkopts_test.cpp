// The command line: the option table's consistency, option parsing with its
// abbreviations, one- and two-dash forms and grouped letters, the effects of
// options on the settings and the statement tree, the checks after the last
// argument, and the fatal messages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "linker/plugin.h"
#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkinput.h"
#include "linker/qklang.h"
#include "linker/qkmain.h"
#include "linker/qkmisc.h"
#include "linker/qkopts.h"
#include "linker/qkvers.h"
#include "objfile/core/zorv.h"
#include "utility/thread-pool.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
// The feature test is nested because a compiler without __has_feature could not parse the call,
// even behind a defined() on the same line.
#define QK_TEST_LSAN 1
#endif
#endif

namespace {

// ---------------------------------------------------------------------------
// The table

TEST(OptionTable, RowsAreConsistent) {
  // Both sets exist to find duplicates: insert().second is false when the value was already there.
  std::set<std::string> long_names;
  std::set<char> letters;
  for (int i = 0; i < qk_option_count; ++i) {
    const qk_option &row = qk_option_table[i];
    SCOPED_TRACE(row.name != nullptr ? row.name : std::string(1, row.shortopt));
    // Every row can be typed somehow.
    EXPECT_TRUE(row.name != nullptr || row.shortopt != 0);
    EXPECT_EQ(row.flag, nullptr);
    EXPECT_GE(row.has_arg, 0);
    EXPECT_LE(row.has_arg, 2);
    // A duplicate long name would silently shadow the later row.
    if (row.name != nullptr) EXPECT_TRUE(long_names.insert(row.name).second);
    // A row with a letter uses that letter as its code, even if it has a long name too. A row with
    // only a long name may still have a code below 128, which is how a long name acts as a letter;
    // such rows pass through neither branch.
    if (row.shortopt != 0) {
      EXPECT_TRUE(letters.insert(row.shortopt).second);
      EXPECT_EQ(row.code, row.shortopt);
    } else if (row.code >= 128) {
      // Long-only codes never reach the emulations' range.
      EXPECT_GE(row.code, OPTION_FIRST_CODE);
      EXPECT_LE(row.code, OPTION_LAST_CODE);
    }
    // Hidden rows have nothing to show; the first row starts a help entry.
    if (row.control == NO_HELP) EXPECT_EQ(row.doc, nullptr);
    if (i == 0) EXPECT_NE(row.doc, nullptr);
    // Continuation lines of a help text line up under its first line.
    if (row.doc != nullptr)
      for (const char *nl = std::strchr(row.doc, '\n'); nl != nullptr;
           nl = std::strchr(nl + 1, '\n'))
        EXPECT_GE(std::strspn(nl + 1, " "), 32u);
  }
}

// Rows that share a code act the same, so they must agree on the argument
// where an argument is read (the optional/none pairs only differ in form).
TEST(OptionTable, AliasesShareTheirHandler) {
  struct alias {
    const char *a, *b;
  };
  const alias aliases[] = {
      {"dc", "dp"},
      {"shared", "Bshareable"},
      {"pie", "pic-executable"},
      {"Bdynamic", "dy"},
      {"Bdynamic", "call_shared"},
      {"Bstatic", "static"},
      {"Bstatic", "dn"},
      {"Bstatic", "non_shared"},
      {"default-script", "dT"},
      {"noinhibit-exec", "noinhibit_exec"},
      {"warn-textrel", "warn-shared-textrel"},
      {"copy-dt-needed-entries", "add-needed"},
      {"no-copy-dt-needed-entries", "no-add-needed"},
      {"verbose", "dll-verbose"},
      {"sort-common", "sort_common"},
  };
  // Returns the code of the first row with that name, or -1. The caller checks for -1 separately,
  // because two misspelt names would otherwise compare equal and pass.
  auto code_of = [](const char *name) {
    for (const qk_option &row : qk_option_table)
      if (row.name != nullptr && std::strcmp(row.name, name) == 0) return row.code;
    return -1;
  };
  for (const alias &a : aliases) {
    EXPECT_NE(code_of(a.a), -1) << a.a;
    EXPECT_EQ(code_of(a.a), code_of(a.b)) << a.a << " / " << a.b;
  }
}

// ---------------------------------------------------------------------------
// Parsing

// A fresh front end for each test, with the default emulation's settings.
class ParseArgs : public ::testing::Test {
protected:
  // Tests with several cases call TearDown and then SetUp by hand between them, so the pair has to
  // work any number of times in one process. A setting that a new test changes and the init calls
  // do not reset belongs in the list of assignments below.
  void SetUp() override {
#ifdef QK_TEST_LSAN
    // What the options make lives for the run; the tests reset the globals
    // that hold it between cases.
    __lsan_disable();
#endif
    program_name = "qk";
    // The emulation is chosen before its before_parse step runs. The globals after it are set by
    // hand and last, so a value left by an earlier case or put there by these calls does not reach
    // the test.
    qk_settings_init(nullptr);
    lang_init(false);
    qkemul_choose_mode("elf64lriscv");
    qkemul_before_parse();
    output_filename = "a.out";
    // Differs from the 16 that the -G case passes, so that case can only succeed if the option was
    // read.
    gp_size = 8;
    trace_files = 0;
    lang_has_input_file = false;
    entry_symbol_chain = {};
    entry_from_cmdline = false;
    required_symbol_list = nullptr;
    segment_start_list = nullptr;
    output_target_name = nullptr;
    unique_section_patterns = nullptr;
    sort_section = sort_none;
    linker_version_enabled = false;
    force_make_executable = false;
  }
  void TearDown() override {
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
#ifdef QK_TEST_LSAN
    // Pairs with the disable in SetUp. These calls nest, and an enable without a disable before it
    // is a fatal error in the leak checker, so a TearDown must always follow a SetUp.
    __lsan_enable();
#endif
  }
};

// The argument vector is rewritten in place, so each call builds its own.
void parse(const std::vector<const char *> &args) {
  // Lays the arguments out as main would get them: the program name first and a null pointer last,
  // which the count leaves out. {"-G", "16"} becomes four elements and a count of 3. The casts
  // only satisfy the parameter type; the strings are often literals, so their characters must not
  // be written to.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("qk"));
  for (const char *a : args)
    argv.push_back(const_cast<char *>(a));
  argv.push_back(nullptr);
  parse_args(static_cast<unsigned>(argv.size() - 1), argv.data());
}

// The input-file statements made, as their message names.
std::vector<std::string> inputs() {
  // The chain also holds statements that stand for no file, its head among them, and the real flag
  // leaves those out. The message name keeps the "-l" of a library, so "-lc" shows as "-lc" here
  // while its filename is just "c".
  std::vector<std::string> names;
  for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
       f = f->next_real_file)
    if (f->flags.real) names.push_back(f->local_sym_name);
  return names;
}

// Walks from the head of the list, so the result shows list order and not the order on the command
// line. No list at all gives an empty vector, the same as an empty list; tests that care about the
// difference look at link_info.dynamic_list itself.
std::vector<std::string> dynamic_list_patterns() {
  std::vector<std::string> names;
  if (link_info.dynamic_list != nullptr)
    for (elf_version_pattern *p = link_info.dynamic_list->head.list; p != nullptr; p = p->next)
      names.push_back(p->pattern);
  return names;
}

using strings = std::vector<std::string>;

// One command line and what it must leave behind. The check takes no arguments because parsing
// stores its results in globals, and it runs right after the parse, before the next case resets
// them.
struct parse_case {
  const char *what;
  std::vector<const char *> args;
  std::function<void()> check;
};

TEST_F(ParseArgs, OptionsReachTheirSettings) {
  const parse_case cases[] = {
      // -G with a number sets the size; otherwise it means --shared.
      {"-G 8", {"-G", "16"}, [] { EXPECT_EQ(gp_size, 16); }},
      // The thread count: the last of --threads and --no-threads counts.
      {"--threads=3", {"--threads=3"}, [] { EXPECT_EQ(util_thread_count(), 3u); }},
      {"--threads 0x5", {"--threads", "0x5"}, [] { EXPECT_EQ(util_thread_count(), 5u); }},
      {"-threads=2", {"-threads=2"}, [] { EXPECT_EQ(util_thread_count(), 2u); }},
      {"--threads then --no-threads",
       {"--threads=4", "--no-threads"},
       [] { EXPECT_EQ(util_thread_count(), 1u); }},
      {"--no-threads then --threads",
       {"--no-threads", "--threads=6"},
       [] { EXPECT_EQ(util_thread_count(), 6u); }},
      {"-G then a file",
       {"-G", "x.o"},
       [] {
         // x.o is not a number, so -G leaves it alone as an input and takes its other meaning. A
         // word such as 8x, in the table of fatal errors, is refused as a bad number instead.
         EXPECT_EQ(link_info.output_type, zorv_link_output_shared);
         EXPECT_EQ(inputs(), strings{"x.o"});
       }},
      {"-G last", {"-G"}, [] { EXPECT_EQ(link_info.output_type, zorv_link_output_shared); }},
      // -lNAME and -l NAME are the same library.
      {"-lc and -l m",
       {"-lc", "-l", "m", "a.o"},
       [] {
         EXPECT_EQ(inputs(), (strings{"-lc", "-lm", "a.o"}));
         // The head of the chain is a placeholder and not a real file, so the first library is the
         // one after it.
         lang_input_statement_type *c = input_statement_chain.head->next_real_file;
         EXPECT_STREQ(c->filename, "c");
         EXPECT_TRUE(c->flags.maybe_archive && c->flags.search_dirs);
       }},
      {"-l:name",
       {"-l:libx.a"},
       [] {
         lang_input_statement_type *c = input_statement_chain.head->next_real_file;
         // The colon is dropped and the rest is the exact file name to search for, with no "lib"
         // or suffix to be added around it.
         EXPECT_STREQ(c->filename, "libx.a");
         EXPECT_TRUE(c->flags.full_name_provided);
       }},
      // Long options: one dash or two, unambiguous abbreviations, "=" suffixes.
      {"-entry", {"-entry", "main"}, [] { EXPECT_STREQ(entry_symbol_chain.name, "main"); }},
      {"--hash-size=100", {"--hash-size=100"}, [] { EXPECT_EQ(config.hash_table_size, 100u); }},
      {"--hash-si abbreviated", {"--hash-si=7"}, [] { EXPECT_EQ(config.hash_table_size, 7u); }},
      {"--print-o abbreviated",
       {"--print-o"},
       [] { EXPECT_TRUE(command_line.print_output_format); }},
      // Options kept to two dashes: with one dash their letter wins.
      {"--output", {"--output", "x"}, [] { EXPECT_STREQ(output_filename, "x"); }},
      {"-output is -o utput",
       {"-output", "x"},
       [] {
         // The letter takes the rest of its own word as the value, so x is left over and becomes
         // an input.
         EXPECT_STREQ(output_filename, "utput");
         EXPECT_EQ(inputs(), strings{"x"});
       }},
      {"-r and -s",
       {"-s", "-r"},
       [] {
         EXPECT_EQ(link_info.output_type, zorv_link_output_relocatable);
         EXPECT_EQ(link_info.strip, 1u);   // debugging symbols only
         EXPECT_EQ(link_info.discard, 3u); // and all locals
         // This is where -r and -Ur part: -Ur, in the next case, does build constructors. Address
         // checks are off because the sections of relocatable output usually all start at 0, where
         // an overlap means nothing.
         EXPECT_FALSE(config.build_constructors);
         EXPECT_EQ(command_line.check_section_addresses, 0);
       }},
      {"-Ur",
       {"-Ur"},
       [] {
         EXPECT_EQ(link_info.output_type, zorv_link_output_relocatable);
         EXPECT_TRUE(config.build_constructors);
         EXPECT_FALSE(config.magic_demand_paged);
         EXPECT_FALSE(config.text_read_only);
         EXPECT_EQ(input_flags.dynamic, 0u);
       }},
      {"unresolved defaults, executable",
       {},
       [] {
         // These values are settled after the last argument, since they depend on the output type.
         // The --unresolved-symbols case below shows that 1 means ignore; an executable starts
         // with 2 for both.
         EXPECT_EQ(link_info.unresolved_syms_in_objects, 2u);
         EXPECT_EQ(link_info.unresolved_syms_in_shared_libs, 2u);
       }},
      {"unresolved defaults, shared",
       {"-shared"},
       [] {
         // A shared library may leave symbols for the dynamic linker to find, so both start as
         // ignored.
         EXPECT_EQ(link_info.unresolved_syms_in_objects, 1u);
         EXPECT_EQ(link_info.unresolved_syms_in_shared_libs, 1u);
       }},
      {"--unresolved-symbols",
       {"--unresolved-symbols=ignore-in-shared-libs"},
       [] {
         // Only the shared library half changes; the half for objects still gets the default of an
         // executable.
         EXPECT_EQ(link_info.unresolved_syms_in_objects, 2u);
         EXPECT_EQ(link_info.unresolved_syms_in_shared_libs, 1u);
       }},
      // The segment options all become SEGMENT_START records.
      {"-Ttext-segment",
       {"-Ttext-segment=0x400000"},
       [] {
         ASSERT_NE(segment_start_list, nullptr);
         EXPECT_STREQ(segment_start_list->name, "text-segment");
         EXPECT_EQ(segment_start_list->value, 0x400000u);
       }},
      {"--image-base then -Ttext-segment",
       {"--image-base=0x1000", "-Ttext-segment", "400000"},
       [] {
         // The two options name the same segment, so the second finds the first one's record and
         // replaces 0x1000 in it. 400000 has no prefix and still gives 0x400000, because these
         // addresses are read as hexadecimal.
         ASSERT_NE(segment_start_list, nullptr);
         EXPECT_EQ(segment_start_list->next, nullptr); // one record, value replaced
         EXPECT_EQ(segment_start_list->value, 0x400000u);
         // Two address statements, both naming the record.
         int count = 0;
         // Statements share a common header, and the kind has to be checked before
         // address_statement may be read. Both statements point at the one record, so the earlier
         // one takes on the new value too.
         for (lang_statement_union_type *s = root_statement_list.head; s; s = s->header.next)
           if (s->header.kind == lang_address_statement_enum) {
             EXPECT_STREQ(s->address_statement.section_name, ".text-segment");
             EXPECT_EQ(s->address_statement.segment, segment_start_list);
             ++count;
           }
         EXPECT_EQ(count, 2);
       }},
      {"--section-start",
       {"--section-start", ".mine=0x20"},
       [] {
         // Stops at the first address statement, as other statements may come before it.
         lang_statement_union_type *s = root_statement_list.head;
         while (s != nullptr && s->header.kind != lang_address_statement_enum)
           s = s->header.next;
         ASSERT_NE(s, nullptr);
         EXPECT_STREQ(s->address_statement.section_name, ".mine");
         EXPECT_EQ(s->address_statement.address->u.value.value, 0x20u);
         // A null segment sets a plain section address apart from the segment options above, which
         // leave a record behind for SEGMENT_START to look up.
         EXPECT_EQ(s->address_statement.segment, nullptr);
       }},
      // -rpath keeps each directory once; -R of a directory is -rpath.
      {"-rpath",
       {"-rpath", "/a", "-rpath", "/b", "-rpath", "/a", "-R", "/"},
       [] { EXPECT_STREQ(command_line.rpath, "/a:/b:/"); }},
      {"-rpath-link",
       {"-rpath-link", "/a", "-rpath-link", "/a"},
       [] { EXPECT_STREQ(command_line.rpath_link, "/a:/a"); }},
      {"--push-state/--pop-state",
       {"--as-needed", "--push-state", "--no-as-needed", "--whole-archive", "--pop-state"},
       [] {
         // The push saves as_needed at 1 and whole_archive at 0. The two options after it flip
         // both, and the pop brings both back, including the one that was never set before the
         // push.
         EXPECT_EQ(input_flags.as_needed, 1u);
         EXPECT_EQ(input_flags.whole_archive, 0u);
       }},
      {"groups",
       {"--start-group", "a.o", "-(", "b.o", "-)", "--end-group"},
       [] {
         // Each group can be opened and closed in either spelling. Depth 0 means that both were
         // closed, so the statements that follow go to the outer list again.
         EXPECT_EQ(statement_list_stack_depth, 0);
         EXPECT_EQ(inputs(), (strings{"a.o", "b.o"}));
       }},
      {"--verbose=2",
       {"--verbose=2"},
       [] {
         EXPECT_TRUE(command_line.verbose);
         EXPECT_TRUE(command_line.version_printed);
         EXPECT_TRUE(trace_plugin_symbols);
         EXPECT_EQ(overflow_report_limit, -2);
       }},
      {"--sort-common", {"--sort-common"}, [] { EXPECT_EQ(config.sort_common, 2); }},
      {"--sort-common=ascending",
       {"--sort-common=ascending"},
       [] { EXPECT_EQ(config.sort_common, 1); }},
      {"--orphan-handling any case",
       {"--orphan-handling=WaRn"},
       [] { EXPECT_EQ(config.orphan_handling, orphan_handling_warn); }},
      {"--reduce-memory-overheads",
       {"--reduce-memory-overheads"},
       [] { EXPECT_EQ(config.hash_table_size, 1021u); }},
      {"--split-by-reloc", {"--split-by-reloc"}, [] { EXPECT_EQ(config.split_by_reloc, 32768u); }},
      {"-soname keeps the old one",
       {"-soname", "x", "-h", ""},
       [] { EXPECT_STREQ(command_line.soname, "x"); }},
      {"-e and -u",
       {"-e", "go", "-u", "u1", "--require-defined", "r1"},
       [] {
         EXPECT_STREQ(entry_symbol_chain.name, "go");
         EXPECT_TRUE(entry_from_cmdline);
         ASSERT_NE(required_symbol_list, nullptr);
         EXPECT_STREQ(required_symbol_list->name, "r1");
       }},
      {"-EB --oformat",
       {"-EB", "--oformat", "elf32-bigriscv"},
       [] {
         EXPECT_EQ(command_line.endian, ENDIAN_BIG);
         EXPECT_STREQ(output_target_name, "elf32-bigriscv");
       }},
  };
  // Each case gets a front end of its own. Tearing down comes first because the framework, or the
  // case before, has already set one up, and the last SetUp is left for the framework's own
  // TearDown to match.
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    parse(c.args);
    c.check();
  }
}

TEST_F(ParseArgs, ExportListJoinsTheDynamicListOnlyWhereItCanApply) {
  // An executable exports through the list.
  parse({"--export-dynamic-symbol=foo", "--export-dynamic-symbol", "bar"});
  // Each new pattern goes in front of the list, so bar comes before foo although it was given
  // second.
  EXPECT_EQ(dynamic_list_patterns(), (strings{"bar", "foo"}));
  EXPECT_EQ(link_info.has_dynamic_list, 1u);

  // A shared library without -Bsymbolic or a dynamic list: no effect.
  TearDown();
  SetUp();
  parse({"-shared", "--export-dynamic-symbol=foo"});
  // A shared library exports its global symbols anyway, so there is nothing for the list to add.
  // The pointer is checked and not just the patterns: no list may be created at all.
  EXPECT_EQ(link_info.dynamic_list, nullptr);
  EXPECT_EQ(link_info.has_dynamic_list, 0u);

  // With -Bsymbolic it is exported, and the list replaces symbolic binding.
  TearDown();
  SetUp();
  parse({"-shared", "-Bsymbolic", "--export-dynamic-symbol=foo"});
  EXPECT_EQ(dynamic_list_patterns(), strings{"foo"});
  // The two ways of binding exclude each other. With the bit still set, every symbol would bind
  // inside the library and the list would have no say.
  EXPECT_EQ(link_info.bind_symbolic, 0u);

  // The C++ list comes first in argument order; the export list goes in front.
  TearDown();
  SetUp();
  parse({"--dynamic-list-cpp-new", "--export-dynamic-symbol=foo"});
  EXPECT_EQ(dynamic_list_patterns(), (strings{"foo", "operator delete*", "operator new*"}));
}

TEST_F(ParseArgs, SymbolicModesOfASharedLibrary) {
  parse({"-shared", "-Bsymbolic"});
  EXPECT_EQ(link_info.bind_symbolic, 1u);
  EXPECT_EQ(link_info.has_dynamic_list, 0u);

  TearDown();
  SetUp();
  parse({"-shared", "-Bsymbolic-functions"});
  // Binding only functions is not done through the bit. It becomes a dynamic list that covers
  // data, so data symbols stay open to being overridden and the rest bind inside the library.
  EXPECT_EQ(link_info.bind_symbolic, 0u);
  EXPECT_EQ(link_info.has_dynamic_list, 1u);
  EXPECT_EQ(link_info.dynamic_list_data, 1u);

  // A later -Bno-symbolic undoes it; a dynamic list overrides it.
  TearDown();
  SetUp();
  parse({"-shared", "-Bsymbolic", "-Bno-symbolic"});
  EXPECT_EQ(link_info.bind_symbolic, 0u);
  TearDown();
  SetUp();
  parse({"-shared", "-Bsymbolic", "--dynamic-list-data"});
  // Ends in the same three values as -Bsymbolic-functions above, reached from the other side.
  EXPECT_EQ(link_info.bind_symbolic, 0u);
  EXPECT_EQ(link_info.dynamic_list_data, 1u);
  EXPECT_EQ(link_info.has_dynamic_list, 1u);
}

TEST_F(ParseArgs, MapFileName) {
  // mkdtemp writes the chosen name over the X characters, so this has to be an array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qkopts_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/plain.map";
  // Makes an empty regular file, so that one case can name a map file that already exists.
  std::fclose(std::fopen(file.c_str(), "w"));
  std::string with_slash = std::string(dir) + "/";

  struct map_case {
    std::vector<const char *> args;
    const char *expected; // null: no map
  };
  // Named here so that it outlives the table, which keeps only c_str() pointers. The expected name
  // uses the last part of the output name: sub/prog with a directory gives prog.map inside it,
  // whether or not the directory was written with a slash.
  std::string in_dir = std::string(dir) + "/prog.map";
  // A % stands for the output name, and .map is added when it ends the word. With the default
  // a.out, "out.%" gives out.a.out.map; with -o prog, "%.txt" gives prog.txt and nothing more.
  const map_case cases[] = {
      {{"-Map", "out.%"}, "out.a.out.map"},
      {{"-o", "prog", "-Map", "%.txt"}, "prog.txt"},
      {{"-M"}, "-"},
      {{"-Map", file.c_str()}, file.c_str()},
      {{"-o", "sub/prog", "-Map", dir}, in_dir.c_str()},
      {{"-o", "sub/prog", "-Map", with_slash.c_str()}, in_dir.c_str()},
      {{"-Map", "does-not-exist.map"}, "does-not-exist.map"},
      {{"-Map", "/dev/null"}, nullptr},
  };
  for (const map_case &c : cases) {
    SCOPED_TRACE(c.args.back());
    TearDown();
    SetUp();
    testing::internal::CaptureStderr();
    parse(c.args);
    std::string err = testing::internal::GetCapturedStderr();
    // /dev/null exists but is a device, so the map is dropped with a message while the run goes
    // on. In the other cases stderr must stay empty, which is why it is captured for all of them.
    if (c.expected == nullptr) {
      EXPECT_EQ(config.map_filename, nullptr);
      EXPECT_EQ(err, "qk: linker map file is not a regular file\n");
    } else {
      EXPECT_STREQ(config.map_filename, c.expected);
      EXPECT_EQ(err, "");
    }
  }
  // The file goes first, because rmdir only removes an empty directory.
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(ParseArgs, WarningsThatLetTheRunGoOn) {
  // The message is compared with everything written to stderr, so a second or unexpected message
  // fails the case as well.
  struct warning_case {
    std::vector<const char *> args;
    const char *message;
  };
  // The row with the bad --hash-size has to stay last: the check after the loop reads config as
  // the final case left it. The two -soname rows differ in whether a name was already set, which
  // changes the wording from "ignored" to "keeping previous one".
  const warning_case cases[] = {
      {{"-tx"}, "qk: Warning: grouped short command line options are deprecated: -tx\n"},
      {{"--start-group", "a.o"}, "qk: missing --end-group; added as last command line option\n"},
      {{"-soname", ""}, "qk: SONAME must not be empty string; ignored\n"},
      {{"-soname", "a", "-soname", ""},
       "qk: SONAME must not be empty string; keeping previous one\n"},
      {{"-Map", ""}, "qk: no file/directory name provided for map output; ignored\n"},
      {{"--section-ordering-file", "a", "--section-ordering-file", "b"},
       "qk: warning: section ordering file changed.  Ignoring earlier definition\n"},
      {{"--hash-size=x"}, "qk: --hash-size needs a numeric argument\n"},
  };
  for (const warning_case &c : cases) {
    SCOPED_TRACE(c.message);
    TearDown();
    SetUp();
    testing::internal::CaptureStderr();
    parse(c.args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  // The failed --hash-size fails the link at its end.
  EXPECT_FALSE(config.make_executable);
}

// ---------------------------------------------------------------------------
// Fatal errors

using ParseArgsDeathTest = ParseArgs;

TEST_F(ParseArgsDeathTest, FatalMessages) {
  // In this style the child starts the test program afresh and runs this test up to the same
  // statement, instead of going on from a fork of a process that may have threads. The loop must
  // therefore reach the same cases in the same order each time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A leading ^ means that nothing was printed before the message, and a closing $ that nothing
  // came after it. Patterns without the $ check only the start of a longer text. Parentheses and
  // question marks meant literally need a double backslash.
  struct fatal_case {
    std::vector<const char *> args;
    const char *message; // a regular expression
  };
  // Options that exclude each other appear in both orders where either can come second, since each
  // must notice the other. For --section-start, "x" has no = and is malformed, while "=1" and
  // ".t=" each lack one side. The thread counts fail for being too small, too large, empty, or not
  // a number to the last character.
  const fatal_case cases[] = {
      {{"--foo"},
       "^qk: unrecognized option '--foo'\nqk: use the --help option for usage "
       "information\n$"},
      {{"--de"}, "^qk: unrecognized option '--de'\nqk: use the --help"}, // ambiguous
      {{"-k"}, "^qk: unrecognized option '-k'\n"},
      {{"--output"}, "^qk: --output: missing argument\nqk: use the --help"},
      {{"-soname"}, "^qk: -soname: missing argument\n"},
      {{"--help=x"}, "^qk: unrecognized option '--help=x'\n"},
      {{"-rs"}, "^qk: unrecognised option: -rs\n$"},
      // After the first letter the rest is tried as a long option first.
      {{"-sr"}, "^qk: unrecognized option '-sr'\n"},
      {{"-sofoo"}, "^qk: Error: unable to disambiguate: -sofoo \\(did you mean --sofoo \\?\\)\n$"},
      {{"-shared", "-r"}, "^qk: -r and -shared may not be used together\n$"},
      {{"-r", "-shared"}, "^qk: -r and -shared may not be used together\n$"},
      {{"-pie", "-Ur"}, "^qk: -r and -pie may not be used together\n$"},
      {{"-r", "--pic-executable"}, "^qk: -r and -pie may not be used together\n$"},
      {{"--end-group"}, "^qk: group ended before it began \\(--help for usage\\)\n$"},
      {{"--pop-state"}, "^qk: no state pushed before popping\n$"},
      {{"-F", "x"}, "^qk: -F may not be used without -shared\n$"},
      {{"-f", "x"}, "^qk: -f may not be used without -shared\n$"},
      {{"-z", "nosectionheader", "-r"}, "^qk: -r and -z nosectionheader may not be used"},
      {{"--section-start", "x"}, "^qk: invalid argument to option \"--section-start\"\n$"},
      {{"--section-start", "=1"}, "^qk: missing argument\\(s\\) to option \"--section-start\"\n$"},
      {{"--section-start", ".t="}, "^qk: missing argument\\(s\\) to option"},
      {{"--section-start", ".t=1z"}, "^qk: invalid hex number `1z'\n$"},
      {{"-Tdata", "0x10g"}, "^qk: invalid hex number `0x10g'\n$"},
      {{"-G", "8x"}, "^qk: invalid number `8x'\n$"},
      {{"--verbose=2x"}, "qk: invalid number `2x'\n$"},
      {{"--threads=0"}, "^qk: invalid number of threads `0'\n$"},
      {{"--threads="}, "^qk: invalid number of threads `'\n$"},
      {{"--threads=two"}, "^qk: invalid number of threads `two'\n$"},
      {{"--threads=2x"}, "^qk: invalid number of threads `2x'\n$"},
      {{"--threads=-1"}, "^qk: invalid number of threads `-1'\n$"},
      {{"--threads=100000"}, "^qk: invalid number of threads `100000'\n$"},
      // As with the other rows named NAME=ARG, the bare name is not an option.
      {{"--threads"}, "^qk: unrecognized option '--threads'\n"},
      {{"-a", "sometimes"}, "^qk: unrecognized -a option `sometimes'\n$"},
      {{"-assert", "pure"}, "^qk: unrecognized -assert option `pure'\n$"},
      {{"--sort-common=up"}, "^qk: invalid common section sorting option: up\n$"},
      {{"--sort-section=size"}, "^qk: invalid section sorting option: size\n$"},
      {{"--orphan-handling=keep"}, "^qk: invalid argument to option \"--orphan-handling\"\n$"},
      {{"--unresolved-symbols=some"}, "^qk: bad --unresolved-symbols option: some\n$"},
      {{"--ctf-share-types=all"}, "^qk: bad --ctf-share-types option: all\n$"},
      {{"--demangle=VEMO-V3"}, "^qk: unknown demangling style `VEMO-V3'\n$"},
      {{"--max-cache-size=1k"}, "^qk: invalid cache memory size: 1k\n$"},
      {{"--remap-inputs", "a.o"}, "^qk: invalid argument to option --remap-inputs\n$"},
      {{"--remap-inputs-file", "/nonexistent/remap"},
       "^qk: failed to add remap file "
       "/nonexistent/remap\n$"},
      {{"-plugin-opt", "x"}, "^qk: bad -plugin-opt option\n$"},
  };
  for (const fatal_case &c : cases) {
    SCOPED_TRACE(c.message);
    // The parse runs in a child process, so the globals here stay as SetUp left them and no reset
    // is needed between cases. Asking for exit status 1 also tells a reported error from a crash,
    // which would end in a signal.
    EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(ParseArgsDeathTest, HelpVersionAndTargetHelpEndTheRunSuccessfully) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child, where stdout is sent away because only stderr is matched. If that fails,
  // the abort ends the child by a signal, which the wanted exit status of 0 does not accept. The
  // same holds if parse returns, since the child must exit from within it.
  auto quietly = [](std::vector<const char *> args) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    parse(args);
  };
  // The empty pattern matches any stderr text, so only the exit status counts in these four.
  EXPECT_EXIT(quietly({"--help"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(quietly({"--version"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(quietly({"-version"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(quietly({"--target-help"}), testing::ExitedWithCode(0), "");
}

// -v prints the banner and lets the run go on.
TEST_F(ParseArgs, LowerVPrintsAndGoesOn) {
  testing::internal::CaptureStdout();
  parse({"-v", "a.o"});
  std::string out = testing::internal::GetCapturedStdout();
  // Position 0 and not just any match: the banner must be the first thing printed.
  EXPECT_EQ(out.find("vemo qk "), 0u);
  EXPECT_TRUE(command_line.version_printed);
  EXPECT_EQ(inputs(), strings{"a.o"});
}

// ---------------------------------------------------------------------------
// Help

TEST(PrintHelp, EntriesFollowTheTable) {
  // This test does not use the ParseArgs fixture, so it sets the program name, which the usage and
  // "supported" lines print, and the emulation itself.
  program_name = "qk";
  qkemul_choose_mode("elf64lriscv");
  testing::internal::CaptureStdout();
  print_help();
  std::string out = testing::internal::GetCapturedStdout();
  // Most strings begin with a newline to tie the entry to the start of a line. The options are
  // padded to column 30: "  -r, -i, --relocatable" is 23 characters and gets 7 spaces, while "  -A
  // ARCH, --architecture ARCH" is exactly 30 and so has to break.
  const char *expected_lines[] = {
      "Usage: qk [options] file...\nOptions:\n",
      // Short letters first, then long names; one dash or two by form.
      "\n  -d, -dc, -dp                Force common symbols to be defined\n",
      "\n  -r, -i, --relocatable       Generate relocatable output\n",
      // An entry that reaches column 30 puts its help on the next line.
      "\n  -A ARCH, --architecture ARCH\n                              Set architecture\n",
      "\n  --sort-common [=ascending|descending]\n",
      "\n  @FILE                       Read options from FILE\n",
      "\nqk: supported targets: elf64-littleriscv elf32-littleriscv",
      "\nqk: supported emulations: elf64lriscv elf32lriscv elf64briscv elf32briscv\n",
      "\n  -z notext                   Allow text relocations (default)\n",
  };
  for (const char *line : expected_lines)
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // Hidden rows never show.
  EXPECT_EQ(out.find("dll-verbose"), std::string::npos);
  // The underscore spelling is searched for, which an entry for the spelling with a dash would not
  // match.
  EXPECT_EQ(out.find("noinhibit_exec"), std::string::npos);
}

} // namespace
