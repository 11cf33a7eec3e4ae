/*
 * Checks that text is split into argument vectors by quoting rules, that vectors can be counted,
 * copied and written back, and that an argument of the form @file is replaced by the arguments in
 * that file. Small helpers turn each null-ended vector into a list of strings before freeing it,
 * so the tests compare values and hold no raw memory. Expansion tests go through expand, which
 * builds a command line like the one main gets and checks its array afterwards. Cases that end the
 * process run as death tests, in a child whose exit code and error output are matched.
 */
#include "utility/argv.h"

#include "tests/unit/utility/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using strings = std::vector<std::string>;

// A null vector gives an empty list, the same as a vector holding only its closing null.
strings to_strings(const char *const *v) {
  strings r;
  for (; v && *v; ++v)
    r.emplace_back(*v);
  return r;
}

strings split(const char *text) {
  char **v = argv_from_string(text);
  // The strings are copied out before the vector that owns them is freed.
  strings r = to_strings(v);
  argv_free(v);
  return r;
}

// A command line as main would receive it: strings the caller owns, an array
// ended by a null pointer.
struct command_line {
  strings storage;
  std::vector<char *> array;
  explicit command_line(strings args) : storage(std::move(args)) {
    // The pointers lead into the strings of storage, so they are taken only once storage has its
    // final contents, and storage must not change afterwards.
    for (auto &s : storage)
      array.push_back(s.data());
    array.push_back(nullptr);
  }
};

// Expands a command line; returns the result and checks that the caller's
// array was left as it was.
strings expand(const strings &args, bool *copied = nullptr) {
  command_line line(args);
  // A copy of the pointers alone is enough to notice an entry that was replaced, moved or cleared.
  std::vector<char *> before = line.array;
  // The count leaves out the closing null, as in main: three arguments make an array of four
  // pointers.
  int argc = static_cast<int>(args.size());
  char **argv = line.array.data();
  expand_at_files(&argc, &argv);
  EXPECT_EQ(line.array, before);
  EXPECT_EQ(argv[argc], nullptr);
  strings r(argv, argv + argc);
  // A changed argv means a new vector was made. Only that one may go to argv_free, since the
  // original array and its strings belong to line. The result in r was copied beforehand and
  // outlives both.
  if (copied) *copied = argv != line.array.data();
  if (argv != line.array.data()) argv_free(argv);
  return r;
}

TEST(ArgvFromString, QuotingRules) {
  struct {
    const char *text;
    strings want;
  } cases[] = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"  a b\t\tc  ", {"a", "b", "c"}},
      {"a\vb\fc\rd\ne", {"a", "b", "c", "d", "e"}},
      {"x\\ y", {"x y"}},
      {"a'b c'd", {"ab cd"}},
      {"\"q r\" 's t'", {"q r", "s t"}},
      {"'a\"b' \"c'd\"", {"a\"b", "c'd"}},
      // Inside double quotes only $ ` " \ and line feed are escaped.
      {"\"a\\b\"", {"a\\b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"\"a\\\\b\"", {"a\\b"}},
      {"\"\\$\\`\"", {"$`"}},
      {"'a\\b' 'c\\'", {"a\\b", "c\\"}},
      {"a\\\nb \"c\\\nd\"", {"ab", "cd"}},
      {"a\\\\ b", {"a\\", "b"}},
      {"\\'\\\"", {"'\""}},
      {"a\\", {"a"}},
      {"\"a\\", {"a"}},
      {"'open quote runs on", {"open quote runs on"}},
      {"\"open\\\" too", {"open\" too"}},
      {"a '' \"\" b", {"a", "", "", "b"}},
      {"\xc3\xa9 \x80\xff", {"\xc3\xa9", "\x80\xff"}},
  };
  // The text is printed on a mismatch, because the rows have no names.
  for (auto &c : cases)
    EXPECT_EQ(split(c.text), c.want) << c.text;

  // Tested directly, since split would turn a null result into an empty list and hide the
  // difference.
  EXPECT_EQ(argv_from_string(nullptr), nullptr);
  // Enough arguments to grow the vector several times.
  std::string many;
  strings want;
  for (int i = 0; i < 100; ++i) {
    // The leading blank separates each word from the one before; the blank at the very start adds
    // no argument.
    many += " w" + std::to_string(i);
    want.push_back("w" + std::to_string(i));
  }
  EXPECT_EQ(split(many.c_str()), want);
}

TEST(ArgvVectors, DupCountFree) {
  EXPECT_EQ(argv_count(nullptr), 0);
  EXPECT_EQ(argv_dup(nullptr), nullptr);
  argv_free(nullptr);

  char **v = argv_from_string("one two three");
  EXPECT_EQ(argv_count(v), 3);
  char **copy = argv_dup(v);
  ASSERT_EQ(to_strings(copy), to_strings(v));
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(copy[i], v[i]); // deep
  // The copy must carry its own closing null, at the index equal to the count.
  EXPECT_EQ(copy[3], nullptr);
  argv_free(v);
  argv_free(copy);
}

// Captures what argv_write produces in a memory stream and hands its return value back through
// status.
std::string written(const strings &args, int *status) {
  command_line line(args);
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  *status = argv_write(line.array.data(), f);
  // Closing the stream flushes it and brings text and size up to date, so both are read only
  // afterwards. The buffer comes from malloc and is the caller's to free.
  fclose(f);
  std::string r(text, size);
  free(text);
  return r;
}

TEST(ArgvWrite, QuotedOneArgumentPerLine) {
  int status;
  // An empty argument has to be written as a pair of quotes, or its line would be blank and vanish
  // when read back.
  EXPECT_EQ(written({"a b", "", "c\\", "q\"'", "t\tx"}, &status),
            "a\\ b\n\"\"\nc\\\\\nq\\\"\\'\nt\\\tx\n");
  EXPECT_EQ(status, 0);

  // Read back, every argument comes out as it went in, line feeds included.
  strings tricky = {"plain",       "",          "two words", "tab\there", "q\"uote", "s'ingle",
                    "back\\slash", "new\nline", "\n",        "cr\rx",     "$`",      "\\\n\\",
                    "'\"'"};
  // Line feeds are the hard part: a backslash before one, bare or in double quotes, makes both
  // disappear on reading, as the quoting cases show.
  std::string text = written(tricky, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(split(text.c_str()), tricky);
}

TEST(ArgvWrite, FailuresReturnOne) {
  command_line line({"x"});
  EXPECT_EQ(argv_write(line.array.data(), nullptr), 1);
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer each write reaches the device at once and fails inside argv_write. With one,
  // the error could stay unseen until fclose.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(argv_write(line.array.data(), full), 1);
  fclose(full);
}

TEST(ExpandAtFiles, InsertsFileArgumentsInPlace) {
  scratch_dir dir;
  std::string f1 = dir.write("f1", "x\\ y 'q r'\n\"s\"  z\n");
  bool copied = false;
  // The one file argument becomes four, so five arguments grow to eight, with b and c moved behind
  // the inserted ones.
  EXPECT_EQ(expand({"prog", "a", "@" + f1, "b", "c"}, &copied),
            (strings{"prog", "a", "x y", "q r", "s", "z", "b", "c"}));
  EXPECT_TRUE(copied);

  // Several files, one after the other and at the end.
  std::string f2 = dir.write("f2", "m");
  EXPECT_EQ(expand({"prog", "@" + f2, "@" + f2}), (strings{"prog", "m", "m"}));
}

TEST(ExpandAtFiles, NestedEmptyAndUnreadableFiles) {
  scratch_dir dir;
  std::string deep = dir.write("deep", "d1 d2");
  std::string outer = dir.write("outer", "@" + deep + " mid");
  // The inserted text itself starts with an @ argument, which is expanded in turn before mid and
  // end.
  EXPECT_EQ(expand({"prog", "@" + outer, "end"}), (strings{"prog", "d1", "d2", "mid", "end"}));

  std::string empty = dir.write("empty", "");
  std::string blank = dir.write("blank", " \n\t\n");
  // A file without arguments removes its @ argument altogether and leaves no empty string behind.
  EXPECT_EQ(expand({"prog", "@" + empty, "x", "@" + blank}), (strings{"prog", "x"}));
  EXPECT_EQ(expand({"prog", "@" + empty}), (strings{"prog"}));

  // Starts as true so that the false checked below must have come from expand.
  bool copied = true;
  std::string missing = "@" + dir.path + "/missing";
  // What cannot be opened stays as it was written, the bare @ included, and the caller's array is
  // kept.
  EXPECT_EQ(expand({"prog", missing, "@"}, &copied), (strings{"prog", missing, "@"}));
  EXPECT_FALSE(copied);

  if (geteuid() != 0) { // root reads it anyway
    std::string secret = dir.write("secret", "hidden");
    chmod(secret.c_str(), 0);
    EXPECT_EQ(expand({"prog", "@" + secret}), (strings{"prog", "@" + secret}));
  }
}

TEST(ExpandAtFiles, ProgramNameAndShortLinesAreLeftAlone) {
  scratch_dir dir;
  std::string f = dir.write("f", "inserted");
  bool copied = true;
  EXPECT_EQ(expand({"@" + f}, &copied), (strings{"@" + f}));
  EXPECT_FALSE(copied);
  // Only the second of two equal arguments is expanded, because the first is the program name.
  EXPECT_EQ(expand({"@" + f, "@" + f}), (strings{"@" + f, "inserted"}));
}

TEST(ExpandAtFilesDeathTest, BudgetCountsEveryAtArgument) {
  scratch_dir dir;
  // With the file itself, 1999 arguments beginning with '@': still allowed.
  std::string names;
  // The named file does not exist, so each argument survives expansion and can be counted in the
  // result.
  for (int i = 0; i < 1998; ++i)
    names += "@" + dir.path + "/none\n";
  std::string list = dir.write("list", names);
  strings got = expand({"prog", "@" + list});
  // The program name plus 1998 names that stayed; the list argument itself is gone, which makes
  // 1998 the last index.
  ASSERT_EQ(got.size(), 1999u);
  EXPECT_EQ(got[1998], "@" + dir.path + "/none");

  // One more is the 2000th.
  std::string longer = dir.write("longer", names + "@x");
  // 1998 names, @x and the argument naming the file add up to 2000.
  EXPECT_EXIT(expand({"prog", "@" + longer}), testing::ExitedWithCode(1),
              "^prog: error: too many @-files encountered\n$");
}

TEST(ExpandAtFilesDeathTest, FatalCases) {
  scratch_dir dir;
  std::string self = dir.path + "/self";
  // The file names itself, so every expansion brings in another @ argument. Only the budget ends
  // this.
  dir.write("self", "a @" + self);
  EXPECT_EXIT(expand({"prog", "@" + self}), testing::ExitedWithCode(1),
              "^prog: error: too many @-files encountered\n$");
  EXPECT_EXIT(expand({"prog", "x", "@" + dir.path}), testing::ExitedWithCode(1),
              "^prog: error: @-file refers to a directory\n$");
}

} // namespace
