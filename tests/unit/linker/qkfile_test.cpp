// File search: input remapping, the library search directories, scripts
// found as named or through the directories, and inputs found through the
// search with the checks that make it skip files and the hints it gives
// when nothing is found.
#include "linker/qkfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "input_fixture.h"
#include "linker/qkbuild.h"
#include "linker/qkmain.h"
#include "utility/strutil.h"

namespace {

using input_fixture::LinkTest;
using input_fixture::read_file;
using input_fixture::write_file;

// Both sources hold the same text, since these lines assemble for either machine. What makes an
// object foreign is the target passed to object(), as with "x86_64-linux-gnu" in the incompatible
// library test.
const char riscv_object[] = ".globl f\nf:\n  ret\n";
const char x86_object[] = ".globl f\nf:\n  ret\n";

// The linker keeps its search state in globals, so this fixture puts back those that LinkTest is
// not relied on for. A test that points another global at its own memory must clear it before that
// memory goes.
class FileSearch : public LinkTest {
protected:
  // A script opened by a test stays in current_script_file and is closed here. A test that closes
  // it by hand must also null the pointer, or the same FILE would be closed twice.
  void TearDown() override {
    if (current_script_file != nullptr) {
      qklex_reset();
      std::fclose(current_script_file);
      current_script_file = nullptr;
    }
    // These are plain pointers into strings a test may own, so they must not outlive it. The
    // length goes back to -1 together with the canonical path it belongs to.
    qk_sysroot = nullptr;
    qk_canon_sysroot = nullptr;
    qk_canon_sysroot_len = -1;
    output_target_name = nullptr;
    LinkTest::TearDown();
  }

  // A statement as -l or a script names it, searched for at once.
  lang_input_statement_type *search(const char *name, lang_input_file_enum kind) {
    // The result of the open is ignored because several tests expect it to fail. Callers judge the
    // outcome by the returned entry: its filename, the_zorv and flags.
    lang_input_statement_type *entry = lang_add_input_file(name, kind, "elf64-littleriscv");
    EXPECT_NE(entry, nullptr);
    qkfile_open_file(entry);
    return entry;
  }
};

// ---------------------------------------------------------------------------
// Remapping

TEST_F(FileSearch, RemapDecidesByTheFirstMatchingEntryAndSaysWhy) {
  // The order of these entries is what is tested. x.o meets "*.o" before its own exact entry, so
  // it becomes first.o and never.o is not reached, while foo.o and gone.o stand ahead of the
  // wildcard and keep their own results.
  qkfile_add_remap("foo.o", "bar.o");
  qkfile_add_remap("*.tmp", "/dev/null");
  qkfile_add_remap("lib?.a", "libz.a");
  // NUL as a replacement discards the input just as /dev/null does.
  qkfile_add_remap("gone.o", "NUL");
  qkfile_add_remap("*.o", "first.o");
  qkfile_add_remap("x.o", "never.o");
  command_line.verbose = true;
  struct {
    const char *name;
    const char *result; // null: dropped
    const char *line;
  } cases[] = {
      {"foo.o", "bar.o", "remap input file 'foo.o' to 'bar.o'\n"},
      {"a.tmp", nullptr, "remove input file 'a.tmp' based upon pattern '*.tmp'\n"},
      {"liba.a", "libz.a", "remap input file 'liba.a' to 'libz.a' based upon pattern 'lib?.a'\n"},
      {"gone.o", nullptr, "remove input file 'gone.o'\n"},
      {"x.o", "first.o", "remap input file 'x.o' to 'first.o' based upon pattern '*.o'\n"},
      {"other.c", "other.c", ""},
  };
  // Output is captured anew for each name, so a message is compared with its own case only. The
  // pattern is quoted just for wildcard entries, and a name that matches nothing comes back
  // unchanged and silent.
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    const char *result = qkfile_apply_remap(c.name);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.result == nullptr)
      EXPECT_EQ(result, nullptr) << c.name;
    else
      EXPECT_STREQ(result, c.result) << c.name;
    EXPECT_EQ(out, c.line) << c.name;
  }
  // A null name gives null back, the same answer as for a dropped file.
  EXPECT_EQ(qkfile_apply_remap(nullptr), nullptr);
}

TEST_F(FileSearch, RemapFileLinesAndTheMapListing) {
  std::string file = path("remap");
  // The lines cover the accepted forms: indented comment, blank line, "=" with and without blanks
  // around it, tabs as separator, words after "#", and a last line with no newline.
  write_file(file, "  # only a comment\n"
                   "\n"
                   "a.o = b.o   # trailing words go\n"
                   "\tc.o\td.o\n"
                   "*.x=/dev/null\n"
                   "last.o=end.o");
  ASSERT_TRUE(qkfile_read_remap_file(file.c_str()));
  EXPECT_STREQ(qkfile_apply_remap("a.o"), "b.o");
  EXPECT_STREQ(qkfile_apply_remap("c.o"), "d.o");
  EXPECT_EQ(qkfile_apply_remap("y.x"), nullptr);
  EXPECT_STREQ(qkfile_apply_remap("last.o"), "end.o");

  std::string map = path("map");
  config.map_file = std::fopen(map.c_str(), "w");
  ASSERT_NE(config.map_file, nullptr);
  qkfile_print_remap_table();
  // Closing flushes the buffered text, so it has to come before the file is read back. The pointer
  // is then cleared so that nothing later writes to a closed stream.
  std::fclose(config.map_file);
  config.map_file = nullptr;
  // Entries are listed in the order they were read, and a /dev/null replacement is shown as
  // <discard>.
  EXPECT_EQ(read_file(map), "\nInput File Remapping\n\n"
                            "  Pattern: a.o\tMaps To: b.o\n"
                            "  Pattern: c.o\tMaps To: d.o\n"
                            "  Pattern: *.x\tMaps To: <discard>\n"
                            "  Pattern: last.o\tMaps To: end.o\n");

  // A file that cannot be opened is reported by the return value, while a malformed line ends the
  // program.
  EXPECT_FALSE(qkfile_read_remap_file(path("no-such-file").c_str()));
}

TEST_F(FileSearch, EmptyRemapTableListsNothing) {
  std::string map = path("map");
  config.map_file = std::fopen(map.c_str(), "w");
  qkfile_print_remap_table();
  std::fclose(config.map_file);
  config.map_file = nullptr;
  // With no entries even the heading is left out.
  EXPECT_EQ(read_file(map), "");
}

TEST_F(FileSearch, RemapFileLineWithoutReplacementIsFatal) {
  std::string file = path("remap");
  write_file(file, "good.o better.o\nlonely.o   # no partner\n");
  // The trailing comment is cut off before the line is judged, so lonely.o stands alone and is all
  // the message shows. EXPECT_EXIT runs the call in a child process, so the exit does not end the
  // test run.
  EXPECT_EXIT(qkfile_read_remap_file(file.c_str()), testing::ExitedWithCode(1),
              "qk: malformed remap file entry: lonely.o");
}

// ---------------------------------------------------------------------------
// Search directories

TEST_F(FileSearch, SearchDirectoriesTakeTheSysrootAndIgnoreScriptsUnderNostdlib) {
  qk_sysroot = "/sr";
  // While this flag is set, a directory whose second argument is false is dropped, which is why
  // /from/script is absent from the expected list. Command line directories are still taken.
  config.only_cmd_line_lib_dirs = true;
  qkfile_add_library_search_dir("=/lib", true);
  qkfile_add_library_search_dir("$SYSROOT/usr/lib", true);
  qkfile_add_library_search_dir("plain", true);
  qkfile_add_library_search_dir("/from/script", false);
  config.only_cmd_line_lib_dirs = false;
  // With the flag cleared the script directory is accepted, and its "=" is replaced like the
  // others: "=/script/lib" becomes "/sr/script/lib".
  qkfile_add_library_search_dir("=/script/lib", false);
  std::vector<std::pair<std::string, bool>> dirs;
  // The list keeps the order of the calls, which is the order directories are searched in.
  for (qkfile_search_dir *d = qkfile_search_dirs(); d != nullptr; d = d->next)
    dirs.emplace_back(d->name, d->cmdline);
  std::vector<std::pair<std::string, bool>> expected = {
      {"/sr/lib", true}, {"/sr/usr/lib", true}, {"plain", true}, {"/sr/script/lib", false}};
  EXPECT_EQ(dirs, expected);
}

// ---------------------------------------------------------------------------
// Scripts

TEST_F(FileSearch, ScriptIsFoundThroughTheSearchDirectories) {
  std::filesystem::create_directories(path("sub"));
  write_file(path("sub/inc.t"), "/* nothing */\n");
  qkfile_add_library_search_dir(path("sub").c_str(), true);
  qkfile_open_command_file("inc.t");
  // The lexer reports the path that was actually opened, while the last script name stays as it
  // was asked for.
  EXPECT_EQ(std::string(qklex_current_file_name()), path("sub/inc.t"));
  EXPECT_STREQ(qkfile_last_script_name(), "inc.t");
}

TEST_F(FileSearch, SameScriptTwiceIsFatalUnlessBothAreIncluded) {
  std::string script = path("s.t");
  write_file(script, "\n");
  qkfile_open_command_file(script.c_str());
  // The first FILE is closed by hand because the next open replaces current_script_file and would
  // lose it.
  std::fclose(current_script_file);
  qklex_reset();
  qkfile_open_command_file(script.c_str()); // INCLUDE twice is fine
  std::fclose(current_script_file);
  qklex_reset();
  current_script_file = nullptr;
  // The earlier opens went through qkfile_open_command_file, yet they count here: a script opened
  // by this call must not have been read before.
  EXPECT_EXIT(qkfile_open_script_file(script.c_str()), testing::ExitedWithCode(1),
              "qk: error: linker script file '.*/s.t' appears multiple times");
}

TEST_F(FileSearch, EmulationScriptIsNotLookedForAsNamedNorInTheSearchDirectories) {
  std::filesystem::create_directories(path("sub"));
  // Copies exist both in the search directory and under the full name used below, so each failure
  // shows that a place was left out and not that the file was absent.
  write_file(path("sub/emul.x"), "\n");
  write_file(path("emul.x"), "\n");
  qkfile_add_library_search_dir(path("sub").c_str(), true);
  std::string named = path("emul.x");
  EXPECT_EXIT(qkfile_open_emulation_script(named.c_str()), testing::ExitedWithCode(1),
              "qk: cannot open linker script file .*/emul.x: ");
  EXPECT_EXIT(qkfile_open_emulation_script("emul.x"), testing::ExitedWithCode(1),
              "qk: cannot open linker script file emul.x: ");
}

TEST_F(FileSearch, ScriptUnderTheSysrootIsMarkedSysrooted) {
  std::filesystem::create_directories(path("root/lib"));
  write_file(path("root/lib/in.t"), "\n");
  write_file(path("out.t"), "\n");
  // The sysroot is compared in canonical form, which matters when the temporary directory is
  // reached through a symbolic link. The string is allocated and freed at the end of the test.
  char *canon = canonical_path(path("root").c_str());
  qk_canon_sysroot = canon;
  qk_canon_sysroot_len = static_cast<int>(std::strlen(canon));
  struct {
    std::string file;
    bool sysrooted;
  } cases[] = {{path("root/lib/in.t"), true}, {path("out.t"), false}};
  for (const auto &c : cases) {
    // Starting from the opposite value proves that the call writes the flag in both cases.
    bool sysrooted = !c.sysrooted;
    FILE *f = qkfile_try_open_script(c.file.c_str(), &sysrooted);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(sysrooted, c.sysrooted) << c.file;
  }
  bool sysrooted = false;
  EXPECT_EQ(qkfile_try_open_script(path("none.t").c_str(), &sysrooted), nullptr);
  // The global is cleared before the string it points to is freed.
  qk_canon_sysroot = nullptr;
  std::free(canon);
}

// ---------------------------------------------------------------------------
// Inputs

TEST_F(FileSearch, LibraryNameForms) {
  open_output();
  std::string obj = object("src/f.o", riscv_object);
  // The three forms differ in how the name is built. "foo" becomes libfoo.a, ":exact.lib" is
  // looked for as exact.lib with no prefix or suffix, and a search file uses its name as it is and
  // gets no "-l" in local_sym_name.
  archive("L1/libfoo.a", {obj});
  archive("L1/exact.lib", {obj});
  qkfile_add_library_search_dir(path("L1").c_str(), true);
  struct {
    const char *name;
    lang_input_file_enum kind;
    std::string found;
    const char *local_sym_name;
  } cases[] = {
      {"foo", lang_input_file_is_l_enum, path("L1/libfoo.a"), "-lfoo"},
      {":exact.lib", lang_input_file_is_l_enum, path("L1/exact.lib"), "-l:exact.lib"},
      {"exact.lib", lang_input_file_is_search_file_enum, path("L1/exact.lib"), "exact.lib"},
  };
  for (const auto &c : cases) {
    lang_input_statement_type *entry = search(c.name, c.kind);
    ASSERT_NE(entry->the_zorv, nullptr) << c.name;
    // A successful search replaces filename by the path found, while local_sym_name keeps the form
    // used in messages.
    EXPECT_EQ(std::string(entry->filename), c.found) << c.name;
    EXPECT_STREQ(entry->local_sym_name, c.local_sym_name);
    EXPECT_FALSE(entry->flags.search_dirs) << "found once, not searched again";
    EXPECT_FALSE(entry->flags.missing_file);
  }
}

TEST_F(FileSearch, IncompatibleLibraryIsSkippedAndTheSearchGoesOn) {
  open_output();
  // The foreign library lies in the directory searched first, so reaching L2 proves that the
  // search went on past it.
  archive("L1/libbar.a", {object("x86/f.o", x86_object, "x86_64-linux-gnu")});
  archive("L2/libbar.a", {object("rv/f.o", riscv_object)});
  qkfile_add_library_search_dir(path("L1").c_str(), true);
  qkfile_add_library_search_dir(path("L2").c_str(), true);
  // The flag only decides whether the skip is reported; the library chosen is the same in both
  // rounds.
  for (bool warn : {true, false}) {
    command_line.warn_search_mismatch = warn;
    command_line.verbose = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    lang_input_statement_type *entry = search("bar", lang_input_file_is_l_enum);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(entry->filename), path("L2/libbar.a"));
    // Both attempts count as succeeded because opening comes before the compatibility check that
    // rejects the first file.
    EXPECT_EQ(out, "attempt to open " + path("L1/libbar.a") + " succeeded\n" + "attempt to open " +
                       path("L2/libbar.a") + " succeeded\n");
    EXPECT_EQ(err, warn ? "qk: skipping incompatible " + path("L1/libbar.a") +
                              " when searching for -lbar\n"
                        : "");
  }
}

TEST_F(FileSearch, SearchedScriptForAnotherOutputFormatIsSkipped) {
  open_output();
  output_target_name = "elf64-littleriscv";
  command_line.warn_search_mismatch = true;
  // With three names the endian option picks one: unset takes the first, big the second, little
  // the third. Only the third equals the output target, so just ENDIAN_LITTLE keeps this script.
  const char *three_names =
      "OUTPUT_FORMAT(\"elf64-bigriscv\", \"elf64-bigriscv\", \"elf64-littleriscv\")\n";
  struct {
    const char *text;
    int32_t endian;
    bool skipped;
  } cases[] = {
      {"OUTPUT_FORMAT(elf32-littleriscv)\n", ENDIAN_UNSET, true},
      {"OUTPUT_FORMAT(\"elf64-littleriscv\")\nINPUT(x.o)\n", ENDIAN_UNSET, false},
      {three_names, ENDIAN_LITTLE, false},
      {three_names, ENDIAN_BIG, true},
      {three_names, ENDIAN_UNSET, true},
      {"/* OUTPUT_FORMAT(elf32-littleriscv) */ GROUP(a.o)\n", ENDIAN_UNSET, false},
  };
  std::filesystem::create_directories(path("L1"));
  qkfile_add_library_search_dir(path("L1").c_str(), true);
  int n = 0;
  for (const auto &c : cases) {
    // A fresh name for each case, s0, s1 and so on, keeps the scripts of earlier cases from being
    // found.
    std::string lib = "s" + std::to_string(n++);
    write_file(path("L1/lib" + lib + ".a"), c.text);
    command_line.endian = c.endian;
    testing::internal::CaptureStderr();
    lang_input_statement_type *entry = search(lib.c_str(), lang_input_file_is_l_enum);
    std::string err = testing::internal::GetCapturedStderr();
    // L1 is the only directory added, so a skipped script leaves the library missing. Text inside
    // a comment is not taken for an OUTPUT_FORMAT, as the last case shows.
    EXPECT_EQ(entry->flags.missing_file, c.skipped) << c.text;
    EXPECT_EQ(err.find("skipping incompatible " + path("L1/lib" + lib + ".a")) != std::string::npos,
              c.skipped)
        << c.text << err;
    if (!c.skipped) {
      EXPECT_NE(entry->the_zorv, nullptr);
    }
  }
}

TEST_F(FileSearch, MissingLibraryIsReportedWithHints) {
  open_output();
  // The archive lacks the "lib" prefix, so -lhint does not match it, but it is close enough to
  // bring out the hint about -l:hint.a.
  archive("L1/hint.a", {object("src/f.o", riscv_object)});
  qkfile_add_library_search_dir(path("L1").c_str(), true);
  // Cleared first, so that the check below sees the search set it.
  input_flags.missing_file = 0;
  testing::internal::CaptureStderr();
  lang_input_statement_type *entry = search("hint", lang_input_file_is_l_enum);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(entry->flags.missing_file);
  EXPECT_TRUE(input_flags.missing_file);
  EXPECT_EQ(entry->the_zorv, nullptr);
  EXPECT_STREQ(entry->filename, "hint");
  std::string found = path("L1/hint.a");
  // The text after the colon is the system's own error message, so only the part before it is
  // compared.
  EXPECT_TRUE(err.starts_with("qk: cannot find -lhint: ")) << err;
  EXPECT_NE(err.find("\nqk: have you installed the static version of the hint library ?\n"
                     "qk: note to link with " +
                     found + " use -l:hint.a or rename it to libhint.a\n"),
            std::string::npos)
      << err;

  // A dynamic search gets no question about the static version.
  input_flags.dynamic = 1;
  testing::internal::CaptureStderr();
  search("nothing", lang_input_file_is_l_enum);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("qk: cannot find -lnothing: ")) << err;
  EXPECT_EQ(err.find("static version"), std::string::npos) << err;
}

TEST_F(FileSearch, PlainFileMessagesNameBothNamesWhenTheyDiffer) {
  open_output();
  testing::internal::CaptureStderr();
  lang_input_statement_type *entry = search("absent.o", lang_input_file_is_file_enum);
  // After the first failure the name is changed by hand and the entry opened again. The first
  // message has one name, the second gives the new filename with the original in brackets.
  entry->filename = "renamed.o";
  entry->the_zorv = nullptr;
  qkfile_open_file(entry);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("qk: cannot find absent.o: ")) << err;
  EXPECT_NE(err.find("\nqk: cannot find renamed.o (absent.o): "), std::string::npos) << err;
}

TEST_F(FileSearch, SysrootedNamesAreLookedForUnderTheSysroot) {
  open_output();
  object("root/abs/f.o", riscv_object);
  // path() returns a temporary string, while qk_sysroot is a bare pointer that must stay valid
  // through both searches.
  qk_sysroot = keep(path("root"));
  input_flags.sysrooted = 1;
  lang_input_statement_type *entry = search("/abs/f.o", lang_input_file_is_search_file_enum);
  EXPECT_EQ(std::string(entry->filename), path("root/abs/f.o"));
  ASSERT_NE(entry->the_zorv, nullptr);

  testing::internal::CaptureStderr();
  entry = search("/abs/none.o", lang_input_file_is_search_file_enum);
  std::string err = testing::internal::GetCapturedStderr();
  // Under a sysroot the message names the directory searched and carries no system error text, so
  // it can be compared whole.
  EXPECT_EQ(err, "qk: cannot find /abs/none.o inside " + path("root") + "\n");
  qk_sysroot = nullptr;
}

TEST_F(FileSearch, FileNamedByAScriptIsLookedForBesideItFirst) {
  open_output();
  object("scripts/near.o", riscv_object);
  std::string script = path("scripts/list.t");
  // The script itself is never written: only the directory part of its name is used, giving
  // "scripts" as extra_search_path. No library directory is added, so near.o has to come from
  // there.
  lang_input_statement_type *entry = new_input_statement(
      "near.o", lang_input_file_is_search_file_enum, "elf64-littleriscv", script.c_str());
  EXPECT_EQ(std::string(entry->extra_search_path), path("scripts"));
  ASSERT_TRUE(qkfile_open_file(entry));
  EXPECT_EQ(std::string(entry->filename), path("scripts/near.o"));
}

TEST_F(FileSearch, ErrorHandlingScriptGetsItsArgumentsWithoutAShell) {
  open_output();
  std::string record = path("record");
  std::string script = path("on-error");
  // The script records its two arguments joined by "|", so a name that had been split or altered
  // on the way would show in the record.
  write_file(script, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > '" + record + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  command_line.error_handling_script = script.c_str();
  testing::internal::CaptureStderr();
  // The blank, quote and semicolon would break the name apart in a shell and run touch. The name
  // must arrive as one argument, and no file x may appear.
  search("no such'lib;touch x", lang_input_file_is_l_enum);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(record), "missing-lib|-lno such'lib;touch x");
  EXPECT_FALSE(std::filesystem::exists("x"));
  EXPECT_TRUE(err.starts_with("qk: cannot find -lno such'lib;touch x: ")) << err;

  // When the script cannot be started, the verbose line and the failure reason are printed and the
  // usual message is not. After a script that did run, as above, that message still follows.
  command_line.error_handling_script = "qk-no-such-error-script";
  command_line.verbose = true;
  testing::internal::CaptureStderr();
  search("other", lang_input_file_is_l_enum);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("qk: About to run error handling script 'qk-no-such-error-script' "
                              "with arguments: 'missing-lib' '-lother'\n"
                              "qk: Failed to run error handling script "
                              "'qk-no-such-error-script', reason: "))
      << err;
  EXPECT_EQ(err.find("cannot find -lother"), std::string::npos) << err;
}

TEST_F(FileSearch, UnknownTargetNameIsFatal) {
  open_output();
  std::string obj = object("f.o", riscv_object);
  // The entry is added without search(), which would open it in this process and end the run. The
  // object exists, so the target name is the only thing that can fail.
  lang_input_statement_type *entry =
      lang_add_input_file(obj.c_str(), lang_input_file_is_file_enum, "no-such-target");
  EXPECT_EXIT(qkfile_open_file(entry), testing::ExitedWithCode(1),
              "qk: invalid ZORV target `no-such-target'");
}

TEST_F(FileSearch, OutputArchitectureByName) {
  qkfile_set_output_arch("riscv:rv32", zorv_arch_unknown);
  EXPECT_EQ(output_architecture, zorv_arch_riscv);
  EXPECT_EQ(output_machine, 132u);
  EXPECT_STREQ(output_machine_name, "riscv:rv32");
  // Reset so that the next check can only pass if the call sets it again.
  output_architecture = zorv_arch_unknown;
  // An unknown name falls back to the architecture given as second argument. It is fatal only when
  // that is unknown too, as in the last call.
  qkfile_set_output_arch("vax", zorv_arch_riscv);
  EXPECT_EQ(output_architecture, zorv_arch_riscv);
  EXPECT_EXIT(qkfile_set_output_arch("vax", zorv_arch_unknown), testing::ExitedWithCode(1),
              "qk: cannot represent machine `vax'");
}

} // namespace
