// A straightforward recursive wildcard matcher, one call per candidate
// position of each '*', used by the tests and the fuzz target as the yardstick
// for util::fnmatch, which gets the same answers without recursion. It is
// exponential in the number of stars: give it short inputs only.
#pragma once

#include "utility/chartab.h"
#include "utility/fnmatch.h"

#include <cstring>

namespace fnmatch_reference {

// Walks pattern p and text n together and returns 0 or FNM_NOMATCH. The start of the whole text is
// handed unchanged through the recursion in string, so that a later position is not mistaken for
// the beginning.
inline int match(const unsigned char *p, const unsigned char *n, const unsigned char *string,
                 int flags) {
  using namespace util;
  auto fold = [flags](unsigned c) -> unsigned char {
    return static_cast<unsigned char>((flags & FNM_CASEFOLD) ? char_tolower(c) : c);
  };
  auto leading_period = [&](const unsigned char *at) {
    // The test for the start comes first, which keeps at[-1] from reading before the text.
    return (flags & FNM_PERIOD) && *at == '.' &&
           (at == string || ((flags & FNM_PATHNAME) && at[-1] == '/'));
  };
  bool pathname = flags & FNM_PATHNAME, noescape = flags & FNM_NOESCAPE;

  unsigned char c;
  while ((c = *p++) != '\0') {
    c = fold(c);
    switch (c) {
    case '?':
      if (*n == '\0' || (pathname && *n == '/') || leading_period(n)) return FNM_NOMATCH;
      break;

    case '\\':
      if (!noescape) {
        c = *p++;
        if (c == '\0') return FNM_NOMATCH;
        c = fold(c);
      }
      // At the end of the text *n is zero and c is not, so this fails before n can step past the
      // terminator.
      if (fold(*n) != c) return FNM_NOMATCH;
      break;

    case '*': {
      if (leading_period(n)) return FNM_NOMATCH;
      // Takes a run of stars and question marks as one star, with each ? using up a character:
      // *?*? needs at least two.
      for (c = *p++; c == '?' || c == '*'; c = *p++) {
        if (c == '?') {
          if (*n == '\0' || (pathname && *n == '/')) return FNM_NOMATCH;
          ++n;
        }
      }
      if (c == '\0') {
        if (!pathname || !std::strchr(reinterpret_cast<const char *>(n), '/')) return 0;
        return (flags & FNM_LEADING_DIR) ? 0 : FNM_NOMATCH;
      }
      // The first literal after the star, without its escape, rules out most positions cheaply. A
      // bracket has no single such character. Stepping p back lets the recursion read c again.
      unsigned char c1 = fold((!noescape && c == '\\') ? *p : c);
      --p;
      for (; *n != '\0'; ++n) {
        if ((c == '[' || fold(*n) == c1) && match(p, n, string, flags) == 0) return 0;
        if (pathname && *n == '/') break;
      }
      return FNM_NOMATCH;
    }

    case '[': {
      if (*n == '\0' || leading_period(n) || (pathname && *n == '/')) return FNM_NOMATCH;
      bool negate = *p == '!' || *p == '^';
      if (negate) ++p;
      unsigned char sc = fold(*n);
      bool matched = false;
      // The first member is read before any test for the closing bracket, so []a] holds ] and a.
      c = *p++;
      for (;;) {
        unsigned char lo = c;
        if (!noescape && c == '\\') {
          if (*p == '\0') return FNM_NOMATCH;
          lo = *p++;
        }
        if (c == '\0') return FNM_NOMATCH;
        lo = fold(lo);
        unsigned char hi = lo;
        c = fold(*p++);
        if (pathname && c == '/') return FNM_NOMATCH;
        // A minus right before the closing bracket is an ordinary member: [a-] matches a or a
        // minus.
        if (c == '-' && *p != ']') {
          hi = *p++;
          if (!noescape && hi == '\\') hi = *p++;
          if (hi == '\0') return FNM_NOMATCH;
          hi = fold(hi);
          c = *p++;
        }
        if (sc >= lo && sc <= hi) {
          matched = true;
          break;
        }
        if (c == ']') break;
      }
      if (matched) {
        // Skips the members left after a hit. An escaped bracket does not end the set: in [a\]b]
        // the skip runs on to the last one.
        while (c != ']') {
          if (c == '\0') return FNM_NOMATCH;
          if (!noescape && c == '\\') {
            if (*p == '\0') return FNM_NOMATCH;
            ++p;
          }
          c = *p++;
        }
      }
      if (matched == negate) return FNM_NOMATCH;
      break;
    }

    default:
      if (c != fold(*n)) return FNM_NOMATCH;
    }
    ++n;
  }
  // With FNM_LEADING_DIR the pattern may end at a slash, so a matches a/b.
  if (*n == '\0' || ((flags & FNM_LEADING_DIR) && *n == '/')) return 0;
  return FNM_NOMATCH;
}

inline int fnmatch(const char *pattern, const char *string, int flags) {
  auto s = reinterpret_cast<const unsigned char *>(string);
  return match(reinterpret_cast<const unsigned char *>(pattern), s, s, flags);
}

} // namespace fnmatch_reference
