/*
 * Runs util::fnmatch over tables of pattern, string, flags and expected result, then over inputs
 * where the cost or the agreement with a second matcher matters. A table test fills a local array
 * and passes it to check_cases, which calls the matcher once per row. The last two tests build
 * their strings at run time: one uses very many stars, the other compares the result with
 * fnmatch_reference on seeded random text. The tests share no state, so rows and tests can be
 * added in any order.
 */
#include "utility/fnmatch.h"

#include "tests/unit/utility/fnmatch_reference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using util::FNM_CASEFOLD;
using util::FNM_LEADING_DIR;
using util::FNM_NOESCAPE;
using util::FNM_NOMATCH;
using util::FNM_PATHNAME;
using util::FNM_PERIOD;

// One call and its expected return value, compared exactly rather than as matched or not. Both
// strings end at their first null byte, so a row cannot contain one.
struct match_case {
  const char *pattern;
  const char *string;
  int flags;
  int result;
};

// Uses EXPECT_EQ, not ASSERT_EQ, so that one bad row does not hide the rows after it. The row is
// printed because the reported source position is the same for all of them.
void check_cases(const match_case *begin, const match_case *end) {
  for (const match_case *c = begin; c != end; ++c)
    EXPECT_EQ(util::fnmatch(c->pattern, c->string, c->flags), c->result)
        << "pattern \"" << c->pattern << "\" string \"" << c->string << "\" flags " << c->flags;
}

// Takes the length from the array type, so a new row needs no count to be updated.
template <size_t N> void check_cases(const match_case (&cases)[N]) {
  check_cases(cases, cases + N);
}

// Stars must be able to give back what they took. In "*aab" against "aaab" an empty star fails at
// the third character, so the star takes one 'a' and the rest then matches. An unclosed '['
// matches nothing, not even a literal '['. The last row uses bytes above 127, which are negative
// where char is signed.
TEST(Fnmatch, LiteralsStarsAndQuestionMarks) {
  const match_case cases[] = {
      {"*.o", "foo.o", 0, 0},
      {"*.o", "foo.c", 0, FNM_NOMATCH},
      {"", "", 0, 0},
      {"", "a", 0, FNM_NOMATCH},
      {"abc", "abc", 0, 0},
      {"abc", "abcd", 0, FNM_NOMATCH},
      {"abcd", "abc", 0, FNM_NOMATCH},
      {"a?c", "abc", 0, 0},
      {"a?", "a", 0, FNM_NOMATCH},
      {"*", "", 0, 0},
      {"a**b", "ab", 0, 0},
      {"a**b", "axyb", 0, 0},
      {"a*?b", "ab", 0, FNM_NOMATCH},
      {"a*?b", "axb", 0, 0},
      {"*??", "a", 0, FNM_NOMATCH},
      {"*??", "ab", 0, 0},
      {"*a*b*c", "xaybzc", 0, 0},
      {"*a*b*c", "xaybz", 0, FNM_NOMATCH},
      {"*ab", "aab", 0, 0},
      {"*aab", "aaab", 0, 0},
      {".text.*", ".text.startup", 0, 0},
      {".text.*", ".text", 0, FNM_NOMATCH},
      {"*[", "x[", 0, FNM_NOMATCH},
      {"\xe9*", "\xe9t\xe9", 0, 0},
  };
  check_cases(cases);
}

// A ']' placed first, or right after '!', is a member and does not close the expression. In
// "[]-a]" the range runs from 93 to 97 and so holds '^', 94. An escaped '-' makes no range, so
// "[a\-z]" refuses 'm', while an escape on a range end keeps the range. An expression takes one
// character, which is why "[a\]]" fails on "a]".
TEST(Fnmatch, BracketExpressions) {
  const match_case cases[] = {
      {"[!a-c]x", "dx", 0, 0},
      {"[!a-c]x", "bx", 0, FNM_NOMATCH},
      {"[^a-c]x", "dx", 0, 0},
      {"[]]x", "]x", 0, 0},
      {"[]a]", "a", 0, 0},
      {"[!]]", "]", 0, FNM_NOMATCH},
      {"[!]]", "a", 0, 0},
      {"[a-]x", "-x", 0, 0},
      {"[a-]x", "ax", 0, 0},
      {"[a-]x", "bx", 0, FNM_NOMATCH},
      {"[-a]", "-", 0, 0},
      {"[]-a]", "^", 0, 0}, // a range from ']' to 'a'
      {"[z-a]", "m", 0, FNM_NOMATCH},
      {"[abc", "a", 0, FNM_NOMATCH},
      {"[abc", "[abc", 0, FNM_NOMATCH},
      {"[!abc", "x", 0, FNM_NOMATCH},
      {"[", "[", 0, FNM_NOMATCH},
      {"[]", "]", 0, FNM_NOMATCH},
      {"[a-", "a", 0, FNM_NOMATCH},
      {"[a\\", "a", 0, FNM_NOMATCH},
      {"[a", "", 0, FNM_NOMATCH},
      {"[a]", "", 0, FNM_NOMATCH},
      {"[\x80-\xff]", "\xc3", 0, 0},
      {"[\x80-\xff]", "z", 0, FNM_NOMATCH},
      // Escapes inside the expression.
      {"[\\]]x", "]x", 0, 0},
      {"[\\!a]", "!", 0, 0},
      {"[a\\-z]", "-", 0, 0},
      {"[a\\-z]", "m", 0, FNM_NOMATCH},
      {"[a-\\z]", "m", 0, 0},
      {"[\\a-c]", "b", 0, 0},
      {"[a\\]]", "a", 0, 0},
      {"[a\\]]", "]", 0, 0},
      {"[a\\]]", "a]", 0, FNM_NOMATCH},
      {"[\\", "\\", 0, FNM_NOMATCH},
      // Without escapes a backslash is a member like any other.
      {"[\\]]", "\\]", FNM_NOESCAPE, 0},
      {"[\\]]", "]", FNM_NOESCAPE, FNM_NOMATCH},
      {"[a\\]", "\\", FNM_NOESCAPE, 0},
  };
  check_cases(cases);
}

// The doubled backslashes are C++ spelling: the first pattern is \*x, three characters. A
// backslash at the very end of a pattern matches nothing, not even a backslash, unless
// FNM_NOESCAPE makes it an ordinary character.
TEST(Fnmatch, Escapes) {
  const match_case cases[] = {
      {"\\*x", "*x", 0, 0},
      {"\\*x", "ax", 0, FNM_NOMATCH},
      {"\\*x", "\\*x", 0, FNM_NOMATCH},
      {"\\*x", "\\*x", FNM_NOESCAPE, 0},
      {"\\*x", "*x", FNM_NOESCAPE, FNM_NOMATCH},
      {"\\*x", "\\abcx", FNM_NOESCAPE, 0},
      {"\\?", "?", 0, 0},
      {"\\?", "a", 0, FNM_NOMATCH},
      {"\\[a]", "[a]", 0, 0},
      {"\\\\", "\\", 0, 0},
      {"a\\", "a", 0, FNM_NOMATCH},
      {"a\\", "a\\", 0, FNM_NOMATCH},
      {"a\\", "a\\", FNM_NOESCAPE, 0},
      {"*\\", "a\\", 0, FNM_NOMATCH},
      {"*\\.o", "x.o", 0, 0},
      {"*\\*", "ab*", 0, 0},
      {"*\\*", "ab", 0, FNM_NOMATCH},
  };
  check_cases(cases);
}

TEST(Fnmatch, PathnameAndPeriod) {
  const match_case cases[] = {
      {"a/*/c", "a/b/c", FNM_PATHNAME, 0},
      {"a/*/c", "a/b/x/c", FNM_PATHNAME, FNM_NOMATCH},
      {"a/*/c", "a/b/x/c", 0, 0},
      {"a?b", "a/b", FNM_PATHNAME, FNM_NOMATCH},
      {"a?b", "a/b", 0, 0},
      {"a*", "a/b", FNM_PATHNAME, FNM_NOMATCH},
      {"a*", "a/b", 0, 0},
      {"a*c", "ab/c", FNM_PATHNAME, FNM_NOMATCH},
      {"a*c", "ab/c", 0, 0},
      {"a*/b", "a/b", FNM_PATHNAME, 0},
      {"a**/b", "a/b", FNM_PATHNAME, 0},
      {"a*?/b", "a/b", FNM_PATHNAME, FNM_NOMATCH},
      {"*/*", "x/y", FNM_PATHNAME, 0},
      {"*", "/", FNM_PATHNAME, FNM_NOMATCH},
      {"*/", "/", FNM_PATHNAME, 0},
      {"a\\/b", "a/b", FNM_PATHNAME, 0},
      {"*\\/b", "a/b", FNM_PATHNAME, 0},
      // Bracket expressions never match '/' under FNM_PATHNAME; one that
      // reads '/' after a member fails whatever the string.
      {"a[/]b", "a/b", FNM_PATHNAME, FNM_NOMATCH},
      {"a[!x]b", "a/b", FNM_PATHNAME, FNM_NOMATCH},
      {"a[!x]b", "a/b", 0, 0},
      {"[a/]", "a", FNM_PATHNAME, FNM_NOMATCH},
      {"[a/]", "a", 0, 0},
      {"*[!x]", "a/", FNM_PATHNAME, FNM_NOMATCH},
      // A leading period.
      {"*", ".hidden", FNM_PERIOD, FNM_NOMATCH},
      {".*", ".hidden", FNM_PERIOD, 0},
      {"*", ".hidden", 0, 0},
      {"?hidden", ".hidden", FNM_PERIOD, FNM_NOMATCH},
      {"[.]hidden", ".hidden", FNM_PERIOD, FNM_NOMATCH},
      {"\\.hidden", ".hidden", FNM_PERIOD, 0},
      {"a*", "a.b", FNM_PERIOD, 0},
      {"a/*", "a/.b", FNM_PERIOD, 0},
      {"a/*", "a/.b", FNM_PATHNAME | FNM_PERIOD, FNM_NOMATCH},
      {"a/?b", "a/.b", FNM_PATHNAME | FNM_PERIOD, FNM_NOMATCH},
      {"a/.*", "a/.b", FNM_PATHNAME | FNM_PERIOD, 0},
      // The period of a later path component stays protected after a star.
      {"*/*", "a/.b", FNM_PATHNAME | FNM_PERIOD, FNM_NOMATCH},
      {"*/.*", "a/.b", FNM_PATHNAME | FNM_PERIOD, 0},
      {"*/?b", "a/.b", FNM_PATHNAME | FNM_PERIOD, FNM_NOMATCH},
      {"*/*", "a/.b", FNM_PATHNAME, 0},
  };
  check_cases(cases);
}

// Folding covers the pattern, range ends and the string alike, so "[A-C]x" matches "bX".
// FNM_LEADING_DIR accepts a match that stops just before a '/': "libc" matches "libc/x" but not
// "libcx", and the empty pattern matches "/x" by its empty prefix.
TEST(Fnmatch, CaseFoldingAndLeadingDir) {
  const match_case cases[] = {
      {".TEXT*", ".text.startup", FNM_CASEFOLD, 0},
      {".TEXT*", ".text.startup", 0, FNM_NOMATCH},
      {".text*", ".TEXT.startup", FNM_CASEFOLD, 0},
      {"[A-C]x", "bX", FNM_CASEFOLD, 0},
      {"[a-c]x", "BX", FNM_CASEFOLD, 0},
      {"[a-c]x", "Bx", 0, FNM_NOMATCH},
      {"[!A-C]", "b", FNM_CASEFOLD, FNM_NOMATCH},
      {"\\A", "a", FNM_CASEFOLD, 0},
      {"*Z", "xz", FNM_CASEFOLD, 0},
      // Folding is ASCII only.
      {"\xc0", "\xe0", FNM_CASEFOLD, FNM_NOMATCH},
      {"lib*", "libc/x", FNM_LEADING_DIR, 0},
      {"libc", "libc/x", FNM_LEADING_DIR, 0},
      {"libc", "libc/x", 0, FNM_NOMATCH},
      {"libc", "libcx", FNM_LEADING_DIR, FNM_NOMATCH},
      {"lib*", "libc/x", FNM_PATHNAME | FNM_LEADING_DIR, 0},
      {"lib*", "libc/x", FNM_PATHNAME, FNM_NOMATCH},
      {"a*c", "abc/x", FNM_PATHNAME | FNM_LEADING_DIR, 0},
      {"a*c", "abd/c", FNM_PATHNAME | FNM_LEADING_DIR, FNM_NOMATCH},
      {"", "/x", FNM_LEADING_DIR, 0},
      {"a/b", "a/b/c/d", FNM_PATHNAME | FNM_LEADING_DIR, 0},
      // Bits beyond the defined flags are ignored.
      {"A", "a", FNM_CASEFOLD | 0x100, 0},
      {"a*", "a/b", 0x100, 0},
  };
  check_cases(cases);
}

// Patterns whose straightforward recursive matching takes time exponential in
// the number of stars, or a stack frame per star, finish at once.
TEST(Fnmatch, ManyStarsStayCheap) {
  std::string many_a(60, 'a');
  // There is no 'b' to find, so a matcher that went back to each star in turn would try the ways
  // of sharing out the sixty letters before failing.
  EXPECT_EQ(util::fnmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", many_a.c_str(), 0), FNM_NOMATCH);
  EXPECT_EQ(util::fnmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", (many_a + "b").c_str(), 0), 0);
  // After each star comes '?', which gives the matcher no literal character to skip ahead to.
  EXPECT_EQ(util::fnmatch("*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*b", many_a.c_str(), FNM_CASEFOLD),
            FNM_NOMATCH);

  std::string stars;
  for (int i = 0; i < 200000; ++i)
    stars += "*a";
  // As many letters as "*a" pairs, so the match succeeds only with each star empty.
  std::string string(200000, 'a');
  EXPECT_EQ(util::fnmatch(stars.c_str(), string.c_str(), FNM_PATHNAME), 0);
  // Now 199999 letters 'a' face 200000 literal ones, and the mismatch shows only at the very end.
  string.back() = 'b';
  EXPECT_EQ(util::fnmatch(stars.c_str(), string.c_str(), FNM_PATHNAME), FNM_NOMATCH);
}

// The iterative matcher gives the recursive matcher's answer on random short
// patterns and strings over the characters that matter, under every flag
// combination.
TEST(Fnmatch, AgreesWithRecursiveMatcher) {
  // Both alphabets are arrays, so sizeof minus one leaves out the terminating null. The pattern
  // has 'A' and the string 'B', so folding changes some results.
  static const char pattern_chars[] = "ab/.*?[]!^-\\A";
  static const char string_chars[] = "abB/.-]\\!";
  // A fixed seed with plain remainders gives the same cases on each run, so a reported mismatch
  // can be reproduced.
  std::mt19937 rng(12345);
  // The length runs from 0 to max_len inclusive, so empty patterns and strings occur as well.
  auto random_text = [&](const char *alphabet, size_t alphabet_size, size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char &c : s)
      c = alphabet[rng() % alphabet_size];
    return s;
  };
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 10; ++i) {
    std::string p = random_text(pattern_chars, sizeof pattern_chars - 1, 9);
    std::string s = random_text(string_chars, sizeof string_chars - 1, 7);
    // Gives 0 to 31, five bits, as many as there are flags.
    int flags = static_cast<int>(rng() % 32);
    int want = fnmatch_reference::fnmatch(p.c_str(), s.c_str(), flags);
    int got = util::fnmatch(p.c_str(), s.c_str(), flags);
    // Compares the raw return values, so the reference must use the same number for no match.
    if (got != want) {
      ++mismatches;
      ADD_FAILURE() << "pattern \"" << p << "\" string \"" << s << "\" flags " << flags << ": got "
                    << got << ", recursive " << want;
    }
  }
}

} // namespace
