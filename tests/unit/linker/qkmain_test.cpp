// Start-up services of main: the library ABI check, the sysroot and
// emulation pre-scans of the arguments, the library handler wrappers, the
// dependency file, --retain-symbols-file, the symbol-name tables, the
// compression flags, the script dump and the exit cleanup. The whole run
// is checked end to end by tests/e2e/startup.sh.
#include "linker/qkmain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "linker/qk.h"
#include "linker/qkcallbacks.h"
#include "linker/qkfile.h"
#include "linker/qkmisc.h"
#include "linker/qkoutput.h"
#include "objfile/core/zorv.h"

namespace {

// A file that cannot be opened gives the text "<missing>", so one comparison can check both that a
// file exists and what it holds.
std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buffer[4096];
  size_t n;
  // Copies the bytes that were really read, so a short last block adds no leftovers from the
  // buffer.
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
    out.append(buffer, n);
  fclose(f);
  return out;
}

void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  // A failed ASSERT leaves this helper but not the test that called it; the test is marked as
  // failed and goes on.
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

class StartupTest : public ::testing::Test {
protected:
  std::string dir;

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Gives the global settings their starting values; the tests count on config.make_executable
    // being true from here.
    qk_settings_init(&link_callbacks);
    program_name = "qk";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char templ[] = "/tmp/qkmain_testXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // What lives for a whole run is released here, test by test.
    for (zorv_hash_table **table : {&link_info.notice_hash, &link_info.wrap_hash,
                                    &link_info.ignore_hash, &link_info.keep_hash}) {
      // Tables are made on first use, so those the test did not touch are still null.
      if (*table == nullptr) continue;
      // The first call releases what the table holds, the second the table record itself. The
      // pointer is then cleared so that the next test makes a new one.
      zorv_hash_table_free(*table);
      free(*table);
      *table = nullptr;
    }
    while (dependency_file_entry *d = dependency_list) {
      // The list moves on to the next entry before this one is freed, since the link is part of
      // the entry.
      dependency_list = d->next;
      free(d->name);
      free(d);
    }
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  // An argument vector from literal texts; argv[0] is the program.
  struct args {
    std::vector<std::string> texts;
    // These point into the characters of `texts`, so `texts` must not change once they are
    // collected.
    std::vector<char *> pointers;
    explicit args(std::initializer_list<std::string> list) : texts(list) {
      for (std::string &t : texts)
        pointers.push_back(t.data());
      // Like a real argument vector this one ends with a null pointer, which argc() does not
      // count.
      pointers.push_back(nullptr);
    }
    int argc() const { return int(texts.size()); }
    char **argv() { return pointers.data(); }
  };
};

TEST_F(StartupTest, LibraryAbiMismatchIsFatal) {
  // The call must simply return for 272 and for the number the linked library itself gives; 271
  // and 280 are refused.
  check_zorv_abi(272);
  check_zorv_abi(zorv_init()); // the library this program was built with
  EXPECT_EXIT(check_zorv_abi(271), ::testing::ExitedWithCode(1),
              "^qk: fatal error: libzorv ABI mismatch\n$");
  EXPECT_EXIT(check_zorv_abi(280), ::testing::ExitedWithCode(1), "libzorv ABI mismatch");
}

TEST_F(StartupTest, SysrootFromTheLastSysrootArgument) {
  std::string real = dir + "/root";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  std::string link = dir + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // The temporary directory may itself lie behind a symbolic link, so the expected path is
  // resolved too instead of being taken from `real`.
  char *canon_dir = realpath(real.c_str(), nullptr);
  std::string canon = canon_dir;
  // realpath allocated the result, and the string now has its own copy.
  free(canon_dir);

  struct sysroot_case {
    const char *what;
    std::vector<std::string> argv; // argv[0] first
    const char *sysroot;           // null: not checked
    const char *canonical;         // null: none
  };
  const sysroot_case cases[] = {
      {"configured / means none", {"qk"}, "", nullptr},
      {"given / means none", {"qk", "--sysroot=/"}, "", nullptr},
      {"argv[0] is not an argument", {"--sysroot=/argv0"}, "", nullptr},
      {"symbolic links resolved, final slash dropped",
       {"qk", "--sysroot=" + link + "/"},
       nullptr,
       canon.c_str()},
      {"the last one wins",
       {"qk", "--sysroot=/elsewhere", "-o", "x", "--sysroot=" + link},
       nullptr,
       canon.c_str()},
      {"a path that does not exist is kept",
       {"qk", "--sysroot=/no/such/dir/"},
       "/no/such/dir/",
       "/no/such/dir"},
      {"only the = form counts", {"qk", "--sysroot", "/x"}, "", nullptr},
  };
  for (const sysroot_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The rows are constant while the function takes writable arguments, so each row is copied
    // first. The pointers are collected once the copy is complete.
    std::vector<std::string> texts = c.argv;
    std::vector<char *> argv;
    for (std::string &t : texts)
      argv.push_back(t.data());
    argv.push_back(nullptr);
    set_sysroot_from_arguments(int(texts.size()), argv.data());
    if (c.sysroot != nullptr) EXPECT_STREQ(qk_sysroot, c.sysroot);
    if (c.canonical == nullptr) {
      EXPECT_EQ(qk_canon_sysroot, nullptr);
      // A length of -1 goes with the null pointer and means that there is no canonical sysroot.
      EXPECT_EQ(qk_canon_sysroot_len, -1);
    } else {
      ASSERT_NE(qk_canon_sysroot, nullptr);
      EXPECT_STREQ(qk_canon_sysroot, c.canonical);
      EXPECT_EQ(qk_canon_sysroot_len, int(strlen(c.canonical)));
    }
  }
  // The sysroot lives in globals that TearDown does not touch, so a last run without the option
  // sets them back to none.
  args none({"qk"});
  set_sysroot_from_arguments(none.argc(), none.argv());
}

TEST_F(StartupTest, EmulationFromEnvironmentAndLastM) {
  struct emulation_case {
    const char *env; // QKEMULATION, or null
    std::vector<std::string> arguments;
    const char *expected;
  };
  // The rows show the order of precedence: the last -m wins over QKEMULATION, which wins over the
  // built-in default. Options such as -mips32 and -m486 are passed over, so an earlier -m keeps
  // its effect. -mips33 is not among them, and what follows its -m is taken as the name "ips33".
  const emulation_case cases[] = {
      {nullptr, {}, "elf64lriscv"},
      {"elf32briscv", {}, "elf32briscv"},
      {"elf32briscv", {"-m", "elf32lriscv"}, "elf32lriscv"},
      {nullptr, {"-melf64briscv"}, "elf64briscv"},
      {nullptr, {"-m", "elf32lriscv", "x.o", "-melf64briscv"}, "elf64briscv"},
      {nullptr, {"-mips32", "-m486", "-mips64r6"}, "elf64lriscv"},
      {nullptr, {"-m", "elf32lriscv", "-mips32"}, "elf32lriscv"},
      // The name after a lone -m is taken even when it looks like an option.
      {nullptr, {"-m", "-mips1"}, "-mips1"},
      {nullptr, {"-mips33"}, "ips33"},
  };
  for (const emulation_case &c : cases) {
    SCOPED_TRACE(c.expected);
    // The variable is set or removed for each row, because a value from the row before or from the
    // caller's environment would otherwise decide the result.
    if (c.env != nullptr)
      setenv("QKEMULATION", c.env, 1);
    else
      unsetenv("QKEMULATION");
    std::vector<std::string> texts = {"qk"};
    texts.insert(texts.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char *> argv;
    for (std::string &t : texts)
      argv.push_back(t.data());
    argv.push_back(nullptr);
    EXPECT_STREQ(emulation_from_arguments(int(texts.size()), argv.data()), c.expected);
  }
  unsetenv("QKEMULATION");
  // The -m is the last argument, so no name follows it.
  args missing({"qk", "x.o", "-m"});
  EXPECT_EXIT(emulation_from_arguments(missing.argc(), missing.argv()),
              ::testing::ExitedWithCode(1), "^qk: missing argument to -m\n$");
}

// What the handlers that ours replace received.
int previous_errors;
// The handlers are plain functions and cannot capture anything, so they count in globals.
int previous_asserts;
void counting_error_handler(const char *, va_list) {
  ++previous_errors;
}
void counting_assert_handler(const char *, const char *, const char *, int) {
  ++previous_asserts;
}

TEST_F(StartupTest, LibraryHandlersFailTheLinkOnlyWhenTheyShould) {
  // The counting handlers go in first, because install_library_handlers takes the handlers it
  // finds as the ones to pass messages on to. In the other order they would replace the handlers
  // under test.
  zorv_error_handler_type saved_error = zorv_set_error_handler(counting_error_handler);
  zorv_assert_handler_type saved_assert = zorv_set_assert_handler(counting_assert_handler);
  install_library_handlers();
  previous_errors = previous_asserts = 0;

  // Library messages (warnings among them) do not fail the link by themselves.
  _zorv_error_handler("%s: something", "lib");
  EXPECT_EQ(previous_errors, 1);
  EXPECT_TRUE(config.make_executable);
  // The same message now fails the link, while it is still passed on to the earlier handler.
  config.fatal_warnings = true;
  _zorv_error_handler("%s: something", "lib");
  EXPECT_EQ(previous_errors, 2);
  EXPECT_FALSE(config.make_executable);

  // An assertion always does.
  config.fatal_warnings = false;
  // The step before has cleared this flag, so it is set again; otherwise the check after the
  // assertion would prove nothing.
  config.make_executable = true;
  _zorv_assert_fail("reloc", 12);
  EXPECT_EQ(previous_asserts, 1);
  EXPECT_FALSE(config.make_executable);

  // Handlers hold for the whole process, so later tests need the original ones back.
  zorv_set_error_handler(saved_error);
  zorv_set_assert_handler(saved_assert);
}

TEST_F(StartupTest, DependencyFileListsOpenedFilesInOrder) {
  dependency_list = nullptr;
  track_dependency_file("a.o");
  track_dependency_file("script.ld");
  char name[] = "lib/libc.a";
  track_dependency_file(name);
  name[0] = 'X'; // the list keeps its own copy
  output_filename = "prog";
  std::string path = dir + "/deps";
  // The setting points into `path`, which has to live until the file is written.
  config.dependency_file = path.c_str();
  write_dependency_file();
  // The first rule names the output and its files in the order they were tracked. An empty rule
  // for each file follows, so that make does not stop when one of them has since been deleted.
  EXPECT_EQ(read_file(path), "prog: \\\n  a.o \\\n  script.ld \\\n  lib/libc.a\n"
                             "\na.o:\n\nscript.ld:\n\nlib/libc.a:\n");

  std::string bad = dir + "/no/such/dir/deps";
  config.dependency_file = bad.c_str();
  EXPECT_EXIT(write_dependency_file(), ::testing::ExitedWithCode(1),
              "qk: cannot open dependency file .*/no/such/dir/deps: No such file or directory");
}

TEST_F(StartupTest, RetainSymbolsFile) {
  std::string path = dir + "/keep";
  std::string long_name(250, 'q'); // longer than the first word buffer
  // The words are parted by blanks, a tab, an empty line, a carriage return and a form feed, and
  // the last one ends with the file instead of a newline.
  write_file(path, "  alpha\tbeta\n\n gamma\r\n" + long_name + "\fdelta");
  link_info.strip = 1; // -S
  testing::internal::CaptureStderr();
  read_retain_symbols_file(path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: `-retain-symbols-file' overrides `-s' and `-S'\n");
  // The option replaces the strip setting 1 with 2, which is what the message announces.
  EXPECT_EQ(link_info.strip, 2u);
  ASSERT_NE(link_info.keep_hash, nullptr);
  for (const char *word : {"alpha", "beta", "gamma", "delta", long_name.c_str()})
    EXPECT_NE(zorv_hash_lookup(link_info.keep_hash, word, false, false), nullptr) << word;
  EXPECT_EQ(zorv_hash_lookup(link_info.keep_hash, "alpha\tbeta", false, false), nullptr);
  // Five words and five entries: the separators and the empty line made no names of their own.
  EXPECT_EQ(link_info.keep_hash->count, 5u);
  EXPECT_TRUE(config.make_executable);

  // A second file is an error, but it is still read.
  write_file(path, "epsilon");
  testing::internal::CaptureStderr();
  read_retain_symbols_file(path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: error: duplicate retain-symbols-file\n");
  EXPECT_FALSE(config.make_executable);
  // The name from the second file joins the table that the first file made.
  EXPECT_NE(zorv_hash_lookup(link_info.keep_hash, "epsilon", false, false), nullptr);

  // A file that cannot be opened changes nothing else.
  config.make_executable = true;
  // A value other than the 2 that reading sets, so that a change would show.
  link_info.strip = 3;
  zorv_hash_table *before = link_info.keep_hash;
  std::string missing = dir + "/missing";
  testing::internal::CaptureStderr();
  read_retain_symbols_file(missing.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: " + missing + ": No such file or directory\n");
  EXPECT_FALSE(config.make_executable);
  EXPECT_EQ(link_info.strip, 3u);
  EXPECT_EQ(link_info.keep_hash, before);
}

TEST_F(StartupTest, SymbolNameTablesAreMadeOnFirstUse) {
  EXPECT_EQ(link_info.notice_hash, nullptr);
  add_trace_symbol("main");
  add_trace_symbol("exit");
  add_trace_symbol("main");
  add_wrap_symbol("malloc");
  add_ignored_undefined_symbol(&link_info, "missing");
  ASSERT_NE(link_info.notice_hash, nullptr);
  // The table made on first use has 61 buckets, whatever the number of names.
  EXPECT_EQ(link_info.notice_hash->size, 61u);
  EXPECT_NE(zorv_hash_lookup(link_info.notice_hash, "main", false, false), nullptr);
  EXPECT_NE(zorv_hash_lookup(link_info.notice_hash, "exit", false, false), nullptr);
  // Each list has its own table, so a wrapped symbol is not traced as well.
  EXPECT_EQ(zorv_hash_lookup(link_info.notice_hash, "malloc", false, false), nullptr);
  ASSERT_NE(link_info.wrap_hash, nullptr);
  EXPECT_NE(zorv_hash_lookup(link_info.wrap_hash, "malloc", false, false), nullptr);
  ASSERT_NE(link_info.ignore_hash, nullptr);
  EXPECT_NE(zorv_hash_lookup(link_info.ignore_hash, "missing", false, false), nullptr);
}

TEST_F(StartupTest, CompressionModesGiveOutputFlags) {
  // A target that allows every flag, so that the rows show what the mode alone asks for.
  const flagword all = ~flagword(0);
  struct compress_case {
    int32_t mode;
    flagword flags;
  };
  // Just 2, 4 and 8 ask for compression, and each of them adds one flag to those of the one
  // before. Sums such as 3 or 6 give nothing, nor do negative modes or modes above 8.
  const compress_case cases[] = {
      {0, 0},
      {1, 0},
      {2, FILE_COMPRESS},
      {3, 0},
      {4, FILE_COMPRESS | FILE_COMPRESS_GABI},
      {5, 0},
      {6, 0},
      {7, 0},
      {8, FILE_COMPRESS | FILE_COMPRESS_GABI | FILE_COMPRESS_ZSTD},
      {9, 0},
      {-1, 0},
      {16, 0},
  };
  for (const compress_case &c : cases)
    EXPECT_EQ(output_compress_flags(c.mode, all), c.flags) << c.mode;
  // The target decides which of them it can honour.
  EXPECT_EQ(output_compress_flags(8, FILE_COMPRESS | FILE_EXEC), flagword(FILE_COMPRESS));
}

TEST_F(StartupTest, ScriptDumpCopiesTheWholeScriptAndRewinds) {
  FILE *script = tmpfile();
  std::string text;
  // More than 20000 characters, so a dump that stopped after one block of a few thousand would be
  // seen.
  for (int i = 0; text.size() < 20000; ++i)
    text += "SECTIONS { .s" + std::to_string(i) + " : { *(.s) } }\n";
  fwrite(text.data(), 1, text.size(), script);
  FILE *saved = current_script_file;
  current_script_file = script;
  testing::internal::CaptureStdout();
  dump_script_file();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
  // The dump leaves the stream at its start, so that the script can be read from the beginning
  // afterwards.
  EXPECT_EQ(ftell(script), 0);
  current_script_file = saved;
  fclose(script);
}

TEST_F(StartupTest, ForceExeSuffixCopiesUnlessTheNameHasOne) {
  struct suffix_case {
    const char *name;
    bool copied;
  };
  // The ending is compared without regard to case, and .dll counts as well as .exe. It needs its
  // dot, so the name "exe" is copied, and it must stand at the very end, so "x.exe2" is copied to
  // "x.exe2.exe".
  const suffix_case cases[] = {
      {"prog", true},   {"a", true},      {"prog.EXE", false}, {"lib.Dll", false},
      {"x.exe", false}, {"x.exe2", true}, {"exe", true},       {".exe", false},
  };
  // Larger than one copy block.
  std::string contents(10000, 'c');
  // The different tail shows that the last, partly filled block arrives too.
  contents += "end";
  for (const suffix_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name;
    write_file(path, contents);
    force_exe_suffix_copy(path.c_str());
    std::string copy = read_file(path + ".exe");
    if (c.copied)
      EXPECT_EQ(copy, contents);
    else
      EXPECT_EQ(copy, "<missing>");
    EXPECT_EQ(read_file(path), contents);
  }
  std::string missing = dir + "/gone";
  EXPECT_EXIT(force_exe_suffix_copy(missing.c_str()), ::testing::ExitedWithCode(1),
              "qk: unable to open for source of copy `.*/gone'");
  std::string blocked = dir + "/blocked";
  write_file(blocked, "x");
  // A directory stands where the copy should go, so the source opens and the destination does not.
  ASSERT_EQ(mkdir((blocked + ".exe").c_str(), 0755), 0);
  EXPECT_EXIT(force_exe_suffix_copy(blocked.c_str()), ::testing::ExitedWithCode(1),
              "qk: unable to open for destination of copy `.*/blocked.exe'");
}

TEST_F(StartupTest, ExitCleanupRemovesOnlyAnOpenedUnfinishedOutput) {
  std::string out = dir + "/a.out";
  write_file(out, "half");
  output_filename = out.c_str();
  // The name is set but the file was not opened by this run, so the cleanup has to leave it alone.
  output_file_opened = false;
  exit_cleanup();
  EXPECT_EQ(read_file(out), "half"); // never opened by this link: not ours to delete

  output_file_opened = true;
  output_filename = nullptr; // closed successfully
  exit_cleanup();
  EXPECT_EQ(read_file(out), "half");

  output_filename = out.c_str();
  // Now both conditions hold, a name and an opened file, and the half-written output goes.
  exit_cleanup();
  EXPECT_EQ(read_file(out), "<missing>");

  // Only plain files are removed.
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  exit_cleanup();
  EXPECT_EQ(access(out.c_str(), F_OK), 0);
  // The name pointed into the local string `out`, which ends with this test, so both globals get
  // harmless values that outlive it.
  output_file_opened = false;
  output_filename = "a.out";
}

} // namespace
