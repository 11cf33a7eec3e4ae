/*
 * Drives util::getopt, getopt_long and getopt_long_only over whole argument lists and compares
 * everything a caller can observe. check sets the environment for a row and calls run_scan, which
 * builds a writable argv, calls the chosen scanner until it returns -1 and writes each result as a
 * short word. The words, the final optind, the reordered arguments and the captured error output
 * are then compared with the row. The scanner keeps its state in globals and reads
 * POSIXLY_CORRECT, so scans must run one after another, and the fixture resets those globals and
 * the variable.
 */
#include "utility/getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using util::no_argument;
using util::optional_argument;
using util::required_argument;

// Target of the "flag" entry below. For an entry with such a pointer the scanner stores the
// entry's value here and returns 0 instead of the value.
int flag_var;

// The position of an entry is part of the expected results: "#2" in a row means "output".
// Reordering the table therefore changes the expected words. "verbose" and "version" share the
// prefix "ver" on purpose, so "--ver" is ambiguous while "--verb" is not. The all-null entry marks
// the end.
const util::option long_table[] = {
    {"verbose", no_argument, nullptr, 'v'},      {"version", no_argument, nullptr, 'V'},
    {"output", required_argument, nullptr, 'o'}, {"color", optional_argument, nullptr, 'c'},
    {"flag", no_argument, &flag_var, 'F'},       {nullptr, 0, nullptr, 0},
};

// The same with an entry named exactly "ver".
const util::option table_with_ver[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"ver", no_argument, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

// Two entries with the same effect are still an ambiguous abbreviation.
const util::option table_same_effect[] = {
    {"print-map", no_argument, nullptr, 'M'},
    {"print-mem", no_argument, nullptr, 'M'},
    {nullptr, 0, nullptr, 0},
};

// Selects the function run_scan calls. With plain the option table is not passed at all.
enum class scanner { plain, long_opts, long_only };

struct scan_result {
  std::string events; // one word per call before -1
  int optind;         // after the final -1
  std::string argv;   // argv[1..] after the scan
  std::string err;    // everything printed to standard error
};

// Characters 33 to 126 stand for themselves and anything else becomes a number, so 255 reads
// "<255>" and a space "<32>".
std::string show_char(int c) {
  if (c > ' ' && c < 127) return std::string(1, static_cast<char>(c));
  return "<" + std::to_string(c) + ">";
}

// Scans "prog" followed by `args` to the end and records each result as a
// word: the result character (or number), "=optarg" when optarg is set,
// "#index" when a long-option index was stored, and "(optopt)" after an error.
scan_result run_scan(scanner kind, const char *optstring, const std::vector<std::string> &args,
                     const util::option *table = long_table) {
  // Holds writable copies, because the scanner takes char pointers. The vector must be complete
  // before the loop below takes addresses, since growing it later could move the strings.
  std::vector<std::string> storage = {"prog"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : storage)
    argv.push_back(s.data());
  // Ends the array with a null as main's argv does. It is not counted, since argc comes from
  // storage.
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());

  scan_result r;
  // Without this the scan would go on from wherever the previous one stopped, as the scanner's
  // position outlives a call.
  util::optind = 0;
  // Capture has to start before the first call and lasts until GetCapturedStderr, so the loop must
  // not return early.
  testing::internal::CaptureStderr();
  // The limit keeps a scanner that never returns -1 from hanging the test; the surplus words then
  // fail the comparison.
  for (int calls = 0; calls < 64; ++calls) {
    // Stays -1 when no long option matched, and then no "#index" is added to the word.
    int index = -1;
    // A value no option has. If an error is returned without optopt being set, the word shows
    // "<-7>".
    util::optopt = -7;
    int c;
    switch (kind) {
    case scanner::plain:
      c = util::getopt(argc, argv.data(), optstring);
      break;
    case scanner::long_opts:
      c = util::getopt_long(argc, argv.data(), optstring, table, &index);
      break;
    case scanner::long_only:
      c = util::getopt_long_only(argc, argv.data(), optstring, table, &index);
      break;
    }
    if (c == -1) break;
    // 0 and 1 are results with a meaning of their own, a stored flag and a non-option returned in
    // order, so they are written as plain digits instead of in angle brackets.
    std::string word = c == 0 || c == 1 ? std::to_string(c) : show_char(c);
    // An empty argument still adds the '=', so "--o=" gives "o=#2", which differs from no argument
    // at all.
    if (util::optarg) word += "=" + std::string(util::optarg);
    if (index != -1) word += "#" + std::to_string(index);
    // optopt is shown only for the two error results. Zero becomes "0", the form expected for a
    // long name that is unknown or ambiguous.
    if (c == '?' || c == ':')
      word += "(" + (util::optopt == 0 ? std::string("0") : show_char(util::optopt)) + ")";
    r.events += (r.events.empty() ? "" : " ") + word;
  }
  r.err = testing::internal::GetCapturedStderr();
  r.optind = util::optind;
  // Reads through the pointers, not storage: permutation swaps pointers in argv, while the strings
  // in storage stay where they are.
  for (int i = 1; i < argc; ++i)
    r.argv += (i > 1 ? " " : "") + std::string(argv[static_cast<size_t>(i)]);
  return r;
}

// Puts the shared globals into a known state on both sides of a test, so that neither a changed
// opterr nor a variable left set reaches the next one.
class Getopt : public testing::Test {
protected:
  void SetUp() override {
    unsetenv("POSIXLY_CORRECT");
    util::opterr = 1;
    flag_var = 0;
  }
  void TearDown() override {
    unsetenv("POSIXLY_CORRECT");
    util::opterr = 1;
    util::optind = 0;
  }
};

// One scan with its expected outcome. The four expected fields correspond to the members of
// scan_result.
struct scan_case {
  scanner kind;
  const char *optstring;
  std::vector<std::string> args;
  bool posixly_correct;
  const char *events;
  int optind;
  const char *argv_after; // null: unchanged
  const char *err;
};

// Sets or removes POSIXLY_CORRECT for every row before scanning, because the scanner reads it when
// a scan starts and the row before may have left it set.
void check(const std::vector<scan_case> &cases, const util::option *table = long_table) {
  for (const scan_case &c : cases) {
    if (c.posixly_correct)
      setenv("POSIXLY_CORRECT", "1", 1);
    else
      unsetenv("POSIXLY_CORRECT");
    std::string args;
    for (const std::string &a : c.args)
      args += (args.empty() ? "" : " ") + a;
    scan_result r = run_scan(c.kind, c.optstring, c.args, table);
    // Lives until the end of the iteration, so a failure in any of the four comparisons names its
    // row.
    SCOPED_TRACE("optstring \"" + std::string(c.optstring) + "\" args \"" + args + "\"" +
                 (c.posixly_correct ? " POSIXLY_CORRECT" : ""));
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.optind, c.optind);
    // args is joined with single spaces as run_scan joins argv, which lets a null argv_after stand
    // for the original order.
    EXPECT_EQ(r.argv, c.argv_after ? c.argv_after : args);
    EXPECT_EQ(r.err, c.err);
  }
}

constexpr scanner S = scanner::plain;
constexpr scanner L = scanner::long_opts;
constexpr scanner LO = scanner::long_only;

// In the first row "-a" and "-b1" move in front and optind is 3, the index of "x". When the
// argument is separate it travels with its option, so optind becomes 4. A "--" is moved in front
// of skipped non-options as well, and what follows it is not scanned. A leading '-' in the option
// string takes precedence over POSIXLY_CORRECT, as the second in-order row shows.
TEST_F(Getopt, OrderingAndPermutation) {
  check({
      // Permuting: options first, optind at the first non-option.
      {S, "ab:", {"x", "-a", "y", "-b1", "z"}, false, "a b=1", 3, "-a -b1 x y z", ""},
      {S, "ab:", {"x", "-a", "y", "-b", "1", "z"}, false, "a b=1", 4, "-a -b 1 x y z", ""},
      {S,
       "ab:",
       {"n1", "n2", "n3", "-a", "-b", "v", "n4", "-a"},
       false,
       "a b=v a",
       5,
       "-a -b v -a n1 n2 n3 n4",
       ""},
      {S, "ab", {"-a", "-b"}, false, "a b", 3, nullptr, ""},
      {S, "ab", {}, false, "", 1, nullptr, ""},
      {S, "ab", {"x", "y"}, false, "", 1, nullptr, ""},
      // Require order: by '+' or by POSIXLY_CORRECT.
      {S, "ab:", {"x", "-a", "y", "-b1", "z"}, true, "", 1, nullptr, ""},
      {S, "+ab:", {"x", "-a", "y", "-b1", "z"}, false, "", 1, nullptr, ""},
      {S, "+ab", {"-a", "x", "-b"}, false, "a", 2, nullptr, ""},
      // Return in order: non-options come back as option 1.
      {S, "-ab:", {"x", "-a", "y", "-b1", "z"}, false, "1=x a 1=y b=1 1=z", 6, nullptr, ""},
      {S, "-ab:", {"x", "-a", "y", "-b1", "z"}, true, "1=x a 1=y b=1 1=z", 6, nullptr, ""},
      // "--" ends the options.
      {S, "ab", {"-a", "x", "--", "-b", "y"}, false, "a", 3, "-a -- x -b y", ""},
      {S, "ab", {"--", "-a"}, false, "", 2, nullptr, ""},
      {S, "ab", {"-a", "--"}, false, "a", 3, nullptr, ""},
      {S, "ab", {"x", "--"}, false, "", 2, "-- x", ""},
      {S, "+ab", {"-a", "--", "-b"}, false, "a", 3, nullptr, ""},
      {S, "-ab", {"x", "--", "-b"}, false, "1=x", 3, nullptr, ""},
      // A lone '-' is a non-option.
      {S, "a", {"-", "-a"}, false, "a", 2, "-a -", ""},
  });
}

// An option with an argument ends its cluster: in "-abcfoo" the letters a and b stand alone and c
// takes "foo", while a c at the end takes the next element. An unknown letter does not end the
// cluster or the scan. POSIXLY_CORRECT also changes the message, from "invalid option" to "illegal
// option".
TEST_F(Getopt, ShortOptions) {
  check({
      {S, "abc:", {"-abcfoo", "-c", "bar"}, false, "a b c=foo c=bar", 4, nullptr, ""},
      {S, "ab", {"-ba", "-a"}, false, "b a a", 3, nullptr, ""},
      // Optional arguments are only taken attached.
      {S, "a::b", {"-afoo", "-a", "bar", "-ba"}, false, "a=foo a b a", 4, "-afoo -a -ba bar", ""},
      {S, "a::", {"-a"}, false, "a", 2, nullptr, ""},
      // A required argument may start with '-'.
      {S, "b:", {"-b", "-a"}, false, "b=-a", 3, nullptr, ""},
      {S, "b:", {"-b", "--"}, false, "b=--", 3, nullptr, ""},
      {S, "a", {"-x", "-a"}, false, "?(x) a", 3, nullptr, "prog: invalid option -- x\n"},
      {S, "a", {"-ax"}, false, "a ?(x)", 2, nullptr, "prog: invalid option -- x\n"},
      {S, "a", {"-x"}, true, "?(x)", 2, nullptr, "prog: illegal option -- x\n"},
      // ':' is never an option character.
      {S, ":a", {"-:"}, false, "?(:)", 2, nullptr, "prog: invalid option -- :\n"},
      // Leading '+' or '-' is not an option character either.
      {S,
       "-a",
       {"--x"},
       false,
       "?(-) ?(x)",
       2,
       nullptr,
       "prog: invalid option -- -\nprog: invalid option -- x\n"},
      // Missing arguments: ':' only when the string begins with ':' (after a
      // '+' or '-'); the message is printed either way.
      {S, "b:", {"-b"}, false, "?(b)", 2, nullptr, "prog: option requires an argument -- b\n"},
      {S, ":b:", {"-b"}, false, ":(b)", 2, nullptr, "prog: option requires an argument -- b\n"},
      {S, "+:b:", {"-b"}, false, ":(b)", 2, nullptr, "prog: option requires an argument -- b\n"},
      {S, "-:b:", {"-b"}, false, ":(b)", 2, nullptr, "prog: option requires an argument -- b\n"},
      {S, "ab:", {"-ab"}, false, "a ?(b)", 2, nullptr, "prog: option requires an argument -- b\n"},
      // Without a table "--name" is just short options.
      {S, "a-", {"--a"}, false, "- a", 2, nullptr, ""},
      // Option bytes above 127 never read as -1.
      {S, "\xff", {"-\xff"}, false, "<255>", 2, nullptr, ""},
  });
}

// A unique prefix is enough, with or without "=value". On an unwanted or missing argument optopt
// holds the entry's value; for an unknown or ambiguous name it is 0. The messages differ in what
// they quote: "--verb=1" is reported under the full name "--verbose", but a missing argument is
// reported as typed, "--out".
TEST_F(Getopt, LongOptions) {
  check({
      {L, "ab:", {"--verbose", "--verb", "--version"}, false, "v#0 v#0 V#1", 4, nullptr, ""},
      {L, "ab:", {"--ver"}, false, "?(0)", 2, nullptr, "prog: option `--ver' is ambiguous\n"},
      {L, "ab:", {"--v=1"}, false, "?(0)", 2, nullptr, "prog: option `--v=1' is ambiguous\n"},
      {L,
       "ab:",
       {"--verbose=1"},
       false,
       "?(v)",
       2,
       nullptr,
       "prog: option `--verbose' doesn't allow an argument\n"},
      {L,
       "ab:",
       {"--verb=1"},
       false,
       "?(v)",
       2,
       nullptr,
       "prog: option `--verbose' doesn't allow an argument\n"},
      {L, "ab:", {"--output=f", "--out", "g", "--o="}, false, "o=f#2 o=g#2 o=#2", 5, nullptr, ""},
      {L,
       "ab:",
       {"--output"},
       false,
       "?(o)",
       2,
       nullptr,
       "prog: option `--output' requires an argument\n"},
      {L,
       ":ab:",
       {"--out"},
       false,
       ":(o)",
       2,
       nullptr,
       "prog: option `--out' requires an argument\n"},
      // The optional argument is only taken from =value.
      {L,
       "ab:",
       {"--color", "red", "--color=blue"},
       false,
       "c#3 c=blue#3",
       3,
       "--color --color=blue red",
       ""},
      {L, "ab:", {"--flag"}, false, "0#4", 2, nullptr, ""},
      {L,
       "ab:",
       {"--nope", "--nope=3", "-a"},
       false,
       "?(0) ?(0) a",
       4,
       nullptr,
       "prog: unrecognized option `--nope'\nprog: unrecognized option `--nope=3'\n"},
      {L, "ab:", {"x", "--output", "f", "y", "-a"}, false, "o=f#2 a", 4, "--output f -a x y", ""},
      // Long options are not looked for after a single '-'.
      {L,
       "vab",
       {"-verbose"},
       false,
       "v ?(e) ?(r) b ?(o) ?(s) ?(e)",
       2,
       nullptr,
       "prog: invalid option -- e\nprog: invalid option -- r\nprog: invalid option -- o\n"
       "prog: invalid option -- s\nprog: invalid option -- e\n"},
      {L, "ab:", {"--"}, false, "", 2, nullptr, ""},
  });
  // SetUp cleared the variable, so the value can only come from the "--flag" row above.
  EXPECT_EQ(flag_var, 'F');
}

// A single '-' may introduce a long name here. "-v" stays short because it is one character and
// listed, while "-o" is not listed and so matches "output" by prefix. "-ver" is an error even
// though 'v' is a short option: an ambiguous name does not fall back to a cluster.
TEST_F(Getopt, LongOptionsOnly) {
  check({
      {LO, "vab", {"-verbose", "-v", "--verbose", "-verb"}, false, "v#0 v v#0 v#0", 5, nullptr, ""},
      {LO, "vab:", {"-o", "f", "-out=g"}, false, "o=f#2 o=g#2", 4, nullptr, ""},
      {LO, "vab", {"-ver"}, false, "?(0)", 2, nullptr, "prog: option `-ver' is ambiguous\n"},
      {LO,
       "vab",
       {"-verbose=1"},
       false,
       "?(v)",
       2,
       nullptr,
       "prog: option `-verbose' doesn't allow an argument\n"},
      {LO,
       "vab",
       {"-output"},
       false,
       "?(o)",
       2,
       nullptr,
       "prog: option `-output' requires an argument\n"},
      {LO, "vab", {"-x"}, false, "?(0)", 2, nullptr, "prog: unrecognized option `-x'\n"},
      {LO, "vab", {"-xyz"}, false, "?(0)", 2, nullptr, "prog: unrecognized option `-xyz'\n"},
      {LO, "vab", {"--x"}, false, "?(0)", 2, nullptr, "prog: unrecognized option `--x'\n"},
      // Not a long option, but its first character is a short one.
      {LO, "vab", {"-ab"}, false, "a b", 2, nullptr, ""},
      {LO, "vab:", {"-ab1"}, false, "a b=1", 2, nullptr, ""},
      // A short option is preferred for a single character.
      {LO, "c", {"-c"}, false, "c", 2, nullptr, ""},
      {LO, "", {"-c"}, false, "c#3", 2, nullptr, ""},
  });
}

// "ver" is also a prefix of "verbose" and "version", yet an exact match wins, although its entry
// comes last. "ve" has no exact match, so it stays ambiguous.
TEST_F(Getopt, ExactNamesAndAmbiguity) {
  check({{L,
          "",
          {"--ver", "--ve"},
          false,
          "r#2 ?(0)",
          3,
          nullptr,
          "prog: option `--ve' is ambiguous\n"}},
        table_with_ver);
  // Both entries return 'M', and "--print-m" is refused all the same; only the full name gets
  // through.
  check({{L,
          "",
          {"--print-m", "--print-map"},
          false,
          "?(0) M#0",
          3,
          nullptr,
          "prog: option `--print-m' is ambiguous\n"}},
        table_same_effect);
}

// "W;" in the option string makes "-W name" act like "--name". With "-W output f" the name comes
// from one element and its argument from the next, so optind ends at 4. An unknown name is no
// error: it comes back as W with the text as its argument. A missing argument is reported with the
// element that held the name, "output" or "-Woutput".
TEST_F(Getopt, WordOptions) {
  check({
      {L, "W;a", {"-W", "verbose"}, false, "v#0", 3, nullptr, ""},
      {L, "W;a", {"-Wverbose", "-aWverb"}, false, "v#0 a v#0", 3, nullptr, ""},
      {L, "W;", {"-W", "output=f"}, false, "o=f#2", 3, nullptr, ""},
      {L, "W;", {"-W", "output", "f"}, false, "o=f#2", 4, nullptr, ""},
      {L, "W;", {"-W", "color"}, false, "c#3", 3, nullptr, ""},
      {L, "W;", {"-Wflag"}, false, "0#4", 2, nullptr, ""},
      {L, "W;", {"-W", "nope=1"}, false, "W=nope=1", 3, nullptr, ""},
      // An ambiguous name does not take the argument after it.
      {L,
       "W;",
       {"-W", "ver", "x"},
       false,
       "?(0)",
       3,
       nullptr,
       "prog: option `-W ver' is ambiguous\n"},
      {L,
       "W;",
       {"-W", "ver=2"},
       false,
       "?(0)",
       3,
       nullptr,
       "prog: option `-W ver=2' is ambiguous\n"},
      {L,
       "W;",
       {"-W", "verb=1"},
       false,
       "?(v)",
       3,
       nullptr,
       "prog: option `-W verbose' doesn't allow an argument\n"},
      {L,
       "W;",
       {"-W", "output"},
       false,
       "?(o)",
       3,
       nullptr,
       "prog: option `output' requires an argument\n"},
      {L,
       ":W;",
       {"-Woutput"},
       false,
       ":(o)",
       2,
       nullptr,
       "prog: option `-Woutput' requires an argument\n"},
      {L, "W;", {"-W"}, false, "?(W)", 2, nullptr, "prog: option requires an argument -- W\n"},
      {L, ":W;", {"-W"}, false, ":(W)", 2, nullptr, "prog: option requires an argument -- W\n"},
      // Without a table the name comes back as W's argument.
      {S, "W;", {"-W", "verbose", "-Wx"}, false, "W=verbose W=x", 4, nullptr, ""},
      // Without "W;" it is an ordinary option.
      {L,
       "Wv",
       {"-Wverbose"},
       false,
       "W v ?(e) ?(r) ?(b) ?(o) ?(s) ?(e)",
       2,
       nullptr,
       "prog: invalid option -- e\nprog: invalid option -- r\nprog: invalid option -- b\n"
       "prog: invalid option -- o\nprog: invalid option -- s\nprog: invalid option -- e\n"},
  });
}

// check leaves opterr alone, so the value set here holds for both rows. The results and optopt are
// the same as with messages on; only the error output is empty.
TEST_F(Getopt, OpterrSilencesMessages) {
  util::opterr = 0;
  check({
      {S, "b:", {"-x", "-b"}, false, "?(x) ?(b)", 3, nullptr, ""},
      {L,
       "",
       {"--ver", "--nope", "--verbose=1", "--output"},
       false,
       "?(0) ?(0) ?(v) ?(o)",
       5,
       nullptr,
       ""},
  });
}

// optind = 0 starts a new scan, and POSIXLY_CORRECT is read again then.
TEST_F(Getopt, RestartRereadsEnvironment) {
  // The non-option comes first, so the outcome depends on the ordering mode: permuting reaches
  // "-a", while POSIXLY_CORRECT stops at "x" and yields no events.
  std::vector<std::string> args = {"x", "-a"};
  EXPECT_EQ(run_scan(S, "a", args).events, "a");
  setenv("POSIXLY_CORRECT", "1", 1);
  EXPECT_EQ(run_scan(S, "a", args).events, "");
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(run_scan(S, "a", args).events, "a");
}

// An optind that the caller pushed outside the array ends the scan instead of
// being used as an index; so does an empty argument vector.
TEST_F(Getopt, OutOfRangeOptind) {
  char prog[] = "prog", a[] = "-ab";
  char *argv[] = {prog, a, nullptr};
  util::optind = 0;
  // Leaves the scan in the middle of "-ab", with 'b' still to come when optind is moved.
  EXPECT_EQ(util::getopt(2, argv, "ab"), 'a');
  // Past argc, which is 2. The pending 'b' must not be returned either.
  util::optind = 5;
  EXPECT_EQ(util::getopt(2, argv, "ab"), -1);
  util::optind = -3;
  EXPECT_EQ(util::getopt(2, argv, "ab"), -1);
  util::optind = 0;
  EXPECT_EQ(util::getopt(0, argv, "ab"), -1);
  util::optind = 0;
  // Only the program name is present, so the scan ends at once with optind equal to argc.
  EXPECT_EQ(util::getopt(1, argv, "ab"), -1);
  EXPECT_EQ(util::optind, 1);
}

} // namespace
