// Small string, path and process services shared by the whole program:
// concatenation and formatted allocation, an error text that never fails,
// file-name comparison and hashing, splitting paths into components,
// canonical paths, finding installation directories relative to where the
// running program actually lives, the cached current directory, CPU time and
// a binary search that hands the comparison an extra argument.
//
// File names follow this system's conventions: '/' is the only directory
// separator and names are case-sensitive.
#pragma once

#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Strings. The concat_* functions take pieces up to a terminating null
// pointer; a null first piece stands for no pieces at all.

// A new checked-malloc string holding the concatenation of the pieces.
char *concat_strings(const char *first, ...) __attribute__((sentinel));
// As concat_strings, then frees `old` (when not null); so a string can be
// extended by passing it both as `old` and as the first piece.
char *concat_strings_freeing(char *old, const char *first, ...) __attribute__((sentinel));
// The total length of the pieces.
size_t concat_length(const char *first, ...) __attribute__((sentinel));
// Fills `buffer` with the pieces and a terminator; returns `buffer`.
char *concat_into(char *buffer, const char *first, ...) __attribute__((sentinel));
// The buffer concat_into_static_buffer writes to; the caller points it at a
// large enough buffer first.
extern char *concat_static_buffer;
// concat_into(concat_static_buffer, ...); null when no buffer was set.
char *concat_into_static_buffer(const char *first, ...) __attribute__((sentinel));

// A new checked-malloc string formatted like sprintf.
char *checked_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *checked_vformat(const char *format, va_list arguments) __attribute__((format(printf, 1, 0)));
// An upper bound on the size (terminator included) of what `format` makes
// from `arguments`; the list itself is not consumed (a copy is walked).
size_t format_length_estimate(const char *format, va_list arguments);

// The system's text for an error number, or "undocumented error #N" in a
// static buffer that the next such call overwrites. Never null.
const char *safe_strerror(int error_number);

// File names.
int filename_compare(const char *a, const char *b);
int filename_ncompare(const char *a, const char *b, size_t n);
int filename_equal(const char *a, const char *b);
uint32_t filename_hash(const char *name);
// 1 when both names have the same canonical path.
int filename_equal_canonical(const char *a, const char *b);

// The text after the last '/', or the whole path without one.
const char *path_basename(const char *path);
const char *path_basename_posix(const char *path);
// Skips a leading drive letter and colon, then takes the text after the last
// '/' or backslash.
const char *path_basename_dos(const char *path);

// A malloc'd copy of the fully resolved path of `name`, or of `name` itself
// when it cannot be resolved; null only when memory runs out.
char *canonical_path(const char *name);

// Cuts `path` after every run of '/', each piece keeping its run: /usr//lib/x
// gives /, usr//, lib/ and x. A malloc'd null-terminated vector of malloc'd
// strings (free each, then the vector); the count goes to *count when `count`
// is not null. Null for an empty path or when memory runs out.
char **path_split_components(const char *path, int *count);

// Where `prefix` lies now, given that the program was installed in
// `bin_prefix` and actually runs as `program`: a new malloc'd directory name,
// or null when the program runs from its installed place or nothing can be
// derived. The first resolves symbolic links in the program's path, the
// second does not.
char *make_relocated_prefix(const char *program, const char *bin_prefix, const char *prefix);
char *make_relocated_prefix_ignore_links(const char *program, const char *bin_prefix,
                                         const char *prefix);

// The current directory, computed once and kept (the program never changes
// directory); null with errno set when it cannot be found.
const char *current_dir_cached();

// unlink(name) when `name` is a regular file or a symbolic link; 1, and
// nothing removed, when it is anything else or cannot be examined.
int unlink_if_plain_file(const char *name);

// The process's user plus system CPU time in microseconds.
int64_t process_cpu_time();

// The element of the sorted array `base` for which compare(key, element,
// argument) is 0, or null.
void *bsearch_with_arg(const void *key, const void *base, size_t count, size_t size,
                       int (*compare)(const void *, const void *, void *), void *argument);

// Compares the `n` bytes that end at `a_end` and at `b_end`, read from the
// end backwards (the order in which string tables share tails): negative,
// zero or positive. Eight bytes at a time; the result is the byte-wise one.
inline int compare_backwards(const unsigned char *a_end, const unsigned char *b_end, size_t n) {
  while (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a_end - 8, 8);
    std::memcpy(&y, b_end - 8, 8);
    if (x != y) {
      // The byte nearest the end must weigh most.
      if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
    a_end -= 8, b_end -= 8, n -= 8;
  }
  while (n-- > 0) {
    unsigned char ca = *--a_end, cb = *--b_end;
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}
