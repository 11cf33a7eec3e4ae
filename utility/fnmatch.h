// Shell wildcard matching: fnmatch(pattern, string, flags) after the POSIX
// function, over bytes and independent of the locale. Linker scripts match
// section and file names with it, version scripts symbol names, the target
// list target names. It lives in namespace util so that it never meets the C
// library's fnmatch; this header must not be mixed with the system's
// <fnmatch.h>.
//
// The pattern language: '*' matches any run of characters, '?' any one
// character, "[...]" one character of a set ("[!...]" or "[^...]" one outside
// it, with ranges a-z), and '\' makes the next character literal.
#pragma once

namespace util {

// The result for a string that does not match; a match is 0.
inline constexpr int FNM_NOMATCH = 1;

// '/' in the string is matched only by a literal '/' in the pattern.
inline constexpr int FNM_PATHNAME = 1 << 0;
// Backslash is an ordinary character.
inline constexpr int FNM_NOESCAPE = 1 << 1;
// A leading period (at the start, or after '/' with FNM_PATHNAME) is matched
// only by a literal period.
inline constexpr int FNM_PERIOD = 1 << 2;
// The pattern also matches a string it matched up to a '/'.
inline constexpr int FNM_LEADING_DIR = 1 << 3;
// Letters are compared without regard to ASCII case.
inline constexpr int FNM_CASEFOLD = 1 << 4;

// 0 when the NUL-terminated string matches the NUL-terminated pattern,
// FNM_NOMATCH when it does not; malformed patterns simply do not match. Other
// flag bits are ignored.
int fnmatch(const char *pattern, const char *string, int flags);

} // namespace util
