// Emulation dispatch: choosing an emulation by name, the listings and the
// version banner, the dispatchers' answers for empty optional hooks, and the
// default hook bodies (target choice, entry symbol, byte order, finish).
#include "linker/qkemul.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "linker/qk.h"
#include "linker/qkcallbacks.h"
#include "linker/qkentry.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qklex_inputs.h"
#include "linker/qkmisc.h"
#include "objfile/core/zorv.h"

namespace {

// The tests work on process-wide state: the current emulation, link_info, command_line, the
// entry-symbol chain and two obstacks. SetUp rebuilds that state and TearDown releases it or puts
// it back, so a test may point qk_current_emulation at a record of its own and leave it there.
class EmulationTest : public ::testing::Test {
protected:
  // Read before a test can choose another emulation. FourEmulationsInTableOrder also uses it to
  // check the start-up default, which works only because TearDown puts the old pointer back.
  const qk_emulation_type *saved_emulation = nullptr;

  void SetUp() override {
    // In this style googletest starts the test binary again for a death test and runs it up to the
    // EXPECT_EXIT, so the child does not depend on threads or state inherited by a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qk_settings_init(&link_callbacks);
    // Messages begin with this name, and the death tests match "^qk: ".
    program_name = "qk";
    saved_emulation = qk_current_emulation;
    lang_init(false);
    // The default after-parse hook looks up page sizes for this target, so tests that call it need
    // a known name here.
    command_line.default_target = "elf64-littleriscv";
    // qkemul_default_target prefers this variable to the emulation's own target. A value left in
    // the caller's environment would change the expected names.
    unsetenv("VEMOTARGET");
  }
  void TearDown() override {
    // The language data is finished while both obstacks still exist; they are released after it.
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    qk_current_emulation = saved_emulation;
    entry_symbol_chain = {};
    entry_from_cmdline = false;
  }
};

TEST_F(EmulationTest, FourEmulationsInTableOrder) {
  const char *names[] = {"elf64lriscv", "elf32lriscv", "elf64briscv", "elf32briscv"};
  const char *targets[] = {"elf64-littleriscv", "elf32-littleriscv", "elf64-bigriscv",
                           "elf32-bigriscv"};
  int n = 0;
  for (const qk_emulation_type *const *e = qk_emulations; *e != nullptr; ++e, ++n) {
    // Checked before names[n] and targets[n] are read, so a fifth table entry fails the test
    // instead of reading past the arrays.
    ASSERT_LT(n, 4);
    EXPECT_STREQ((*e)->emulation_name, names[n]);
    EXPECT_STREQ((*e)->target_name, targets[n]);
  }
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(saved_emulation->emulation_name, "elf64lriscv");
}

// Each accepted name must move the global pointer. "pqkelf32lriscv" loses its "pqk" prefix and
// then matches elf32lriscv. The failing names run in a child process, so their exit leaves the
// parent's choice alone.
TEST_F(EmulationTest, ChooseModeByName) {
  struct mode_case {
    const char *name;
    const char *chosen;
  };
  const mode_case cases[] = {
      {"elf32lriscv", "elf32lriscv"},
      {"elf64briscv", "elf64briscv"},
      {"pqkelf32lriscv", "elf32lriscv"},
      {"elf64lriscv", "elf64lriscv"},
  };
  for (const mode_case &c : cases) {
    qkemul_choose_mode(c.name);
    EXPECT_STREQ(qk_current_emulation->emulation_name, c.chosen) << c.name;
  }
  // The pattern is anchored at both ends, so these two lines must be the whole error output, with
  // the emulations in table order.
  EXPECT_EXIT(qkemul_choose_mode("elf64ppc"), ::testing::ExitedWithCode(1),
              "^qk: unrecognised emulation mode: elf64ppc\n"
              "Supported emulations: elf64lriscv elf32lriscv elf64briscv elf32briscv\n$");
  // The prefix is skipped only once, and a name must match whole.
  EXPECT_EXIT(qkemul_choose_mode("pqkpqkelf32lriscv"), ::testing::ExitedWithCode(1),
              "unrecognised emulation mode");
  // "elf32" begins two of the names in the table, yet a partial match must not select either.
  EXPECT_EXIT(qkemul_choose_mode("elf32"), ::testing::ExitedWithCode(1),
              "unrecognised emulation mode");
}

// Runs a printer that writes to a FILE and returns its text. The stream is rewound before reading
// because writing leaves the position at the end.
std::string captured(void (*print)(FILE *)) {
  FILE *f = tmpfile();
  print(f);
  rewind(f);
  std::string out;
  // An int, because fgetc returns EOF outside the range of unsigned char; a char could confuse a
  // 0xff byte with the end.
  int c;
  while ((c = fgetc(f)) != EOF)
    out += char(c);
  fclose(f);
  return out;
}

TEST_F(EmulationTest, Listings) {
  EXPECT_EQ(captured(qkemul_list_emulations), "elf64lriscv elf32lriscv elf64briscv elf32briscv");
  std::string options = captured(qkemul_list_emulation_options);
  // Each search starts just past the previous hit, so headings in another order than the table's
  // are not found.
  size_t at = 0;
  for (const char *name : {"elf64lriscv", "elf32lriscv", "elf64briscv", "elf32briscv"}) {
    size_t found = options.find(std::string(name) + ": \n", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + 1;
  }
  EXPECT_NE(options.find("  --relax-gp                  Perform GP relaxation\n"),
            std::string::npos);
}

// The argument selects how much follows the version line: 0 adds nothing, 1 adds the emulation
// list and 2 adds a notice. For 2 the test pins just the first line and the number of lines, so
// the notice can be reworded within two lines.
TEST_F(EmulationTest, VersionBanner) {
  testing::internal::CaptureStdout();
  print_version(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "vemo qk (vemo marlix) 2.44\n");

  testing::internal::CaptureStdout();
  print_version(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "vemo qk (vemo marlix) 2.44\n  Supported emulations:\n   elf64lriscv\n"
            "   elf32lriscv\n   elf64briscv\n   elf32briscv\n");

  testing::internal::CaptureStdout();
  print_version(2);
  std::string with_notice = testing::internal::GetCapturedStdout();
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(with_notice.rfind("vemo qk (vemo marlix) 2.44\n", 0), 0u);
  int lines = 0;
  for (char c : with_notice)
    lines += c == '\n';
  EXPECT_EQ(lines, 3);
}

// An emulation that fills only the slots every emulation must fill.
int called;
// Shared by the plain hooks of bare, so one total shows how many dispatchers reached their slot.
void count() {
  ++called;
}
const char *script(int *is_file) {
  *is_file = 1;
  return "x.ld";
}
void no_statement(lang_statement_union_type *) {}
// Members not named here stay empty, which is what the first half of the dispatcher test needs.
// C++ requires designated initialisers to follow declaration order, so a new entry must go where
// the struct declares it.
const qk_emulation_type bare = {
    .before_parse = count,
    .syslib = no_statement,
    .hll = no_statement,
    .after_parse = count,
    .after_open = count,
    .after_check_relocs = count,
    .before_place_orphans = count,
    .after_allocation = count,
    .set_output_arch = count,
    .choose_target = qkemul_default_target,
    .before_allocation = count,
    .get_script = script,
    .emulation_name = "bare",
    .target_name = "elf32-little",
    .finish = count,
};

elf_version_pattern *seen_pattern;
// Answers null because an empty slot hands the pattern back unchanged; the two outcomes can then
// be told apart.
elf_version_pattern *replace_pattern(elf_version_pattern *p) {
  seen_pattern = p;
  return nullptr;
}
int handled_code;
bool handle(int code) {
  handled_code = code;
  return code == 505;
}
// The opposite of the dispatcher's answer for an empty slot, which is true.
bool no_ctf_early() {
  return false;
}
int potential(const char *, lang_input_statement_type *) {
  return 7;
}
// Copied from bare, so it must stay below it in the file: objects with dynamic initialisation are
// set up in order of definition.
const qk_emulation_type filled = [] {
  qk_emulation_type e = bare;
  e.new_vers_pattern = replace_pattern;
  e.handle_option = handle;
  e.emit_ctf_early = no_ctf_early;
  e.find_potential_libraries = potential;
  return e;
}();

TEST_F(EmulationTest, DispatchersAnswerForEmptyOptionalHooks) {
  qk_current_emulation = &bare;
  // Just an address to compare. Nothing in this test reads through it, so it need not point at a
  // real pattern.
  auto *pattern = reinterpret_cast<elf_version_pattern *>(&called);
  lang_input_statement_type entry{};
  called = 0;
  qkemul_before_plugin_all_symbols_read();
  qkemul_create_output_section_statements();
  qkemul_set_symbols();
  qkemul_extra_map_file_text(nullptr, &link_info, stdout);
  qkemul_acquire_strings_for_ctf(nullptr, nullptr);
  qkemul_new_dynsym_for_ctf(nullptr, 0, nullptr);
  qkemul_add_options(0, nullptr, 0, nullptr);
  // An optional dispatcher that fell through to one of the filled slots would have raised the
  // count.
  EXPECT_EQ(called, 0);
  EXPECT_FALSE(qkemul_open_dynamic_archive("", "/lib", &entry));
  EXPECT_FALSE(qkemul_parse_args(0, nullptr));
  EXPECT_FALSE(qkemul_handle_option(505));
  EXPECT_FALSE(qkemul_unrecognized_file(&entry));
  EXPECT_FALSE(qkemul_recognized_file(&entry));
  EXPECT_EQ(qkemul_place_orphan(nullptr, ".x", 0), nullptr);
  EXPECT_EQ(qkemul_find_potential_libraries(nullptr, &entry), 0);
  EXPECT_EQ(qkemul_new_vers_pattern(pattern), pattern);
  EXPECT_TRUE(qkemul_emit_ctf_early());
  EXPECT_TRUE(qkemul_print_symbol(nullptr, nullptr)); // the map's own printer

  // The hooks every emulation has are called as they are.
  qkemul_before_parse();
  qkemul_after_parse();
  qkemul_after_open();
  qkemul_after_check_relocs();
  qkemul_before_place_orphans();
  qkemul_after_allocation();
  qkemul_set_output_arch();
  qkemul_before_allocation();
  qkemul_finish();
  // One for each of the nine calls above; a dispatcher that skipped its hook or ran it twice would
  // change the total.
  EXPECT_EQ(called, 9);
  int is_file = 0;
  EXPECT_STREQ(qkemul_get_script(&is_file), "x.ld");
  EXPECT_EQ(is_file, 1);
  // bare uses qkemul_default_target here, and with the variable unset that answers with the
  // current emulation's target_name.
  EXPECT_STREQ(qkemul_choose_target(0, nullptr), "elf32-little");

  // Filled optional hooks get the arguments and give their own answers.
  qk_current_emulation = &filled;
  EXPECT_EQ(qkemul_new_vers_pattern(pattern), nullptr);
  EXPECT_EQ(seen_pattern, pattern);
  EXPECT_TRUE(qkemul_handle_option(505));
  EXPECT_FALSE(qkemul_handle_option(506));
  EXPECT_EQ(handled_code, 506);
  EXPECT_FALSE(qkemul_emit_ctf_early());
  EXPECT_EQ(qkemul_find_potential_libraries(nullptr, &entry), 7);
}

TEST_F(EmulationTest, DefaultTargetFromEnvironment) {
  qkemul_choose_mode("elf32briscv");
  EXPECT_STREQ(qkemul_default_target(0, nullptr), "elf32-bigriscv");
  setenv("VEMOTARGET", "elf32-little", 1);
  EXPECT_STREQ(qkemul_default_target(0, nullptr), "elf32-little");
  unsetenv("VEMOTARGET");
}

bool in_undefined_list(const char *name) {
  // The head holds the entry symbol itself; undefined names start at the node after it.
  for (zorv_sym_chain *u = entry_symbol_chain.next; u != nullptr; u = u->next)
    if (strcmp(u->name, name) == 0) return true;
  return false;
}

// A number counts as an address only when it comes from the command line, and only if the whole
// text is a number: "0x1000" enters nothing, while "12abc" is a symbol. Without -e, the entry is
// entered for executables and pies but not for shared or relocatable output.
TEST_F(EmulationTest, AfterParseEntersTheEntrySymbol) {
  struct entry_case {
    const char *what;
    const char *entry;
    bool cmdline;
    zorv_link_output_type output;
    bool undefined;
  };
  const entry_case cases[] = {
      {"-e main", "main", true, zorv_link_output_executable, true},
      {"-e with an address", "0x1000", true, zorv_link_output_executable, false},
      {"-e with a decimal address", "4096", true, zorv_link_output_executable, false},
      {"-e with a name that starts with digits", "12abc", true, zorv_link_output_executable, true},
      {"-e in a shared link", "init", true, zorv_link_output_shared, true},
      {"ENTRY in an executable", "start", false, zorv_link_output_executable, true},
      {"ENTRY in a pie", "start", false, zorv_link_output_pie, true},
      {"ENTRY in a shared link", "start", false, zorv_link_output_shared, false},
      {"ENTRY in a relocatable link", "start", false, zorv_link_output_relocatable, false},
      {"ENTRY with a number is a symbol name", "0x10", false, zorv_link_output_executable, true},
      {"no entry", nullptr, false, zorv_link_output_executable, false},
  };
  for (const entry_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears names left by the previous row; otherwise next would be non-null even where nothing
    // is entered.
    entry_symbol_chain = {};
    entry_symbol_chain.name = c.entry;
    entry_from_cmdline = c.cmdline;
    link_info.output_type = c.output;
    qkemul_default_after_parse();
    EXPECT_EQ(entry_symbol_chain.next != nullptr, c.undefined);
    if (c.undefined) EXPECT_TRUE(in_undefined_list(c.entry));
  }
}

// Zero means that no size was given: nonzero sizes survive the hook, and zero ones are filled from
// the default target.
TEST_F(EmulationTest, AfterParseKeepsGivenPageSizes) {
  command_line.default_target = "elf64-littleriscv";
  link_info.maxpagesize = 0x10000;
  link_info.commonpagesize = 0x2000;
  qkemul_default_after_parse();
  EXPECT_EQ(link_info.maxpagesize, 0x10000u);
  EXPECT_EQ(link_info.commonpagesize, 0x2000u);
  link_info.maxpagesize = 0;
  link_info.commonpagesize = 0;
  qkemul_default_after_parse();
  EXPECT_EQ(link_info.maxpagesize, zorv_target_max_page_size("elf64-littleriscv"));
  EXPECT_EQ(link_info.commonpagesize, zorv_target_common_page_size("elf64-littleriscv"));
}

TEST_F(EmulationTest, AfterOpenDecidesTheByteOrder) {
  zorv output{};
  zorv big_input{};
  zorv little_input{};
  big_input.target = &riscv_elf64_be_vec;
  little_input.target = &riscv_elf64_vec;
  lang_input_statement_type no_file{}, big{}, little{};
  big.the_zorv = &big_input;
  little.the_zorv = &little_input;

  enum first { none, first_big, first_little };
  struct order_case {
    const zorv_target *output_target;
    int endian; // command_line.endian
    first input;
    bool big_endian;
  };
  // The rows give the precedence. A target with a byte order of its own wins over the option and
  // the inputs; for binary_vec the option decides, then the first input that has a descriptor, and
  // big-endian if there is none.
  const order_case cases[] = {
      {&riscv_elf64_vec, ENDIAN_UNSET, first_big, false},
      {&riscv_elf64_vec, ENDIAN_BIG, none, false},
      {&riscv_elf64_be_vec, ENDIAN_UNSET, first_little, true},
      {&riscv_elf64_be_vec, ENDIAN_LITTLE, none, true},
      {&binary_vec, ENDIAN_LITTLE, first_big, false},
      {&binary_vec, ENDIAN_BIG, first_little, true},
      {&binary_vec, ENDIAN_UNSET, first_little, false},
      {&binary_vec, ENDIAN_UNSET, first_big, true},
      {&binary_vec, ENDIAN_UNSET, none, true},
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(std::string(c.output_target->name) + " endian " + std::to_string(c.endian) +
                 " input " + std::to_string(c.input));
    output.target = c.output_target;
    link_info.output_zorv = &output;
    command_line.endian = c.endian;
    // An input without a descriptor is passed over.
    loaded_file_chain.head = &no_file;
    no_file.next_loaded = c.input == first_big ? &big : c.input == first_little ? &little : nullptr;
    // Both links are set first and then the one leading back is cut, giving big then little, or
    // little then big. In the row without inputs the two still point at each other, but no_file
    // ends the chain before them.
    big.next_loaded = &little;
    little.next_loaded = &big;
    if (c.input == first_big) little.next_loaded = nullptr;
    if (c.input == first_little) big.next_loaded = nullptr;
    // Starts from the wrong answer, so a hook that writes nothing fails.
    link_info.big_endian = !c.big_endian;
    qkemul_default_after_open();
    EXPECT_EQ(bool(link_info.big_endian), c.big_endian);
  }
  // The descriptors and statements are locals of this test, so the globals must let go of them
  // before it returns and TearDown runs.
  link_info.output_zorv = nullptr;
  lang_list_init(&loaded_file_chain);
}

TEST_F(EmulationTest, FinishReleasesEmulationData) {
  lang_output_section_statement_type *text = lang_output_section_statement_lookup(".text", 0, 1);
  lang_output_section_statement_type *data = lang_output_section_statement_lookup(".data", 0, 1);
  // The hook takes over this block, so the test does not free it. .data covers a statement that
  // has no emulation data.
  text->emul_data = malloc(16);
  ASSERT_EQ(data->emul_data, nullptr);
  link_info.output_type = zorv_link_output_relocatable;
  qkemul_default_finish();
  EXPECT_EQ(text->emul_data, nullptr);
  EXPECT_EQ(data->emul_data, nullptr);
}

TEST_F(EmulationTest, SyslibAndHllAreIgnoredWithTheScriptPosition) {
  qklex_redirect_to_string("SYSLIB(x)", "script.ld", 5);
  testing::internal::CaptureStdout();
  qkemul_default_syslib(nullptr);
  qkemul_default_hll(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "script.ld:5 SYSLIB ignored\nscript.ld:5 HLL ignored\n");
  qklex_pop_input();
}

} // namespace
