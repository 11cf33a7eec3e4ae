// Wildcard matching without recursion.
//
// Every pattern element other than '*' matches exactly one character, so a
// match needs to remember only the most recent '*': when the rest of the
// pattern fails, that star takes one more character and the rest is tried
// again. Earlier stars never need to be revisited, because the part between
// two stars is placed as far left as it can go, and that leaves the most room
// for everything after it. With FNM_PATHNAME no wildcard can take a '/', so
// each '/' of the string pairs with the next literal '/' of the pattern and
// the argument holds within each path component. The time is therefore bounded
// by the pattern length times the string length, whatever the number of
// stars, and the stack depth is constant.
#include "utility/fnmatch.h"

#include "utility/chartab.h"

#include <cstring>

namespace util {

namespace {

using byte = unsigned char;

struct matcher {
  const byte *string; // the start, for the leading-period test
  int flags;

  bool has(int flag) const { return (flags & flag) != 0; }
  byte fold(byte c) const { return has(FNM_CASEFOLD) ? static_cast<byte>(char_tolower(c)) : c; }

  // A period at the start of the string, or of a path component with
  // FNM_PATHNAME, that FNM_PERIOD reserves for a literal period.
  bool leading_period(const byte *n) const {
    return has(FNM_PERIOD) && *n == '.' && (n == string || (has(FNM_PATHNAME) && n[-1] == '/'));
  }

  // The bracket expression at p ('[') against the string character *n; on a
  // match p moves past the closing ']'.
  bool match_bracket(const byte *&p, const byte *n) const {
    // With FNM_PATHNAME only a literal '/' matches a '/'.
    if (*n == '\0' || leading_period(n) || (has(FNM_PATHNAME) && *n == '/')) return false;
    const byte *q = p + 1;
    bool negate = *q == '!' || *q == '^';
    if (negate) ++q;
    byte sc = fold(*n);

    // The first member may be ']'; an unterminated expression never matches.
    byte c = *q++;
    for (;;) {
      byte start = c;
      if (!has(FNM_NOESCAPE) && c == '\\') {
        if (*q == '\0') return false;
        start = *q++;
      }
      if (c == '\0') return false;
      start = fold(start);
      byte end = start;

      c = fold(*q++);
      if (has(FNM_PATHNAME) && c == '/') return false;
      if (c == '-' && *q != ']') {
        byte e = *q++;
        if (!has(FNM_NOESCAPE) && e == '\\') e = *q++;
        if (e == '\0') return false;
        end = fold(e);
        c = *q++;
      }

      if (sc >= start && sc <= end) break;
      if (c == ']') {
        if (negate) {
          p = q;
          return true;
        }
        return false;
      }
    }

    // A member matched: skip the rest of the expression. c is the character
    // after that member, not yet looked at.
    while (c != ']') {
      if (c == '\0') return false;
      if (!has(FNM_NOESCAPE) && c == '\\') {
        if (*q == '\0') return false;
        ++q;
      }
      c = *q++;
    }
    if (negate) return false;
    p = q;
    return true;
  }

  // The single-character element at p (not '*') against *n; on a match p
  // moves past the element.
  bool match_one(const byte *&p, const byte *n) const {
    byte c = fold(*p);
    switch (c) {
    case '?':
      if (*n == '\0' || (has(FNM_PATHNAME) && *n == '/') || leading_period(n)) return false;
      ++p;
      return true;
    case '[':
      return match_bracket(p, n);
    case '\\':
      if (!has(FNM_NOESCAPE)) {
        // A backslash that ends the pattern matches nothing.
        if (p[1] == '\0') return false;
        c = fold(p[1]);
        ++p;
      }
      [[fallthrough]];
    default:
      if (c != fold(*n)) return false;
      ++p;
      return true;
    }
  }

  int match(const byte *p, const byte *n) const {
    // Where to resume after a failure: the pattern just after the latest
    // star, and the string position that star has reached.
    const byte *star_p = nullptr;
    const byte *star_n = nullptr;
    for (;;) {
      if (*p == '*') {
        if (leading_period(n)) goto retry;
        while (*p == '*')
          ++p;
        if (*p == '\0') {
          // A final star takes the rest of the string, but not a '/' under
          // FNM_PATHNAME -- unless the pattern may end at that '/'. When it
          // cannot, no placement of an earlier star can help either.
          if (!has(FNM_PATHNAME) || has(FNM_LEADING_DIR) ||
              !std::strchr(reinterpret_cast<const char *>(n), '/'))
            return 0;
          return FNM_NOMATCH;
        }
        star_p = p;
        star_n = n;
        continue;
      }
      if (*p == '\0') {
        if (*n == '\0' || (has(FNM_LEADING_DIR) && *n == '/')) return 0;
        goto retry;
      }
      if (match_one(p, n)) {
        ++n;
        continue;
      }
    retry:
      if (!star_p || *star_n == '\0' || (has(FNM_PATHNAME) && *star_n == '/')) return FNM_NOMATCH;
      p = star_p;
      n = ++star_n;
    }
  }
};

} // namespace

int fnmatch(const char *pattern, const char *string, int flags) {
  const byte *s = reinterpret_cast<const byte *>(string);
  matcher m = {s, flags};
  return m.match(reinterpret_cast<const byte *>(pattern), s);
}

} // namespace util
