// String, path and small process services; see strutil.h.
#include "utility/strutil.h"

#include "utility/chartab.h"
#include "utility/checked_alloc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Joins and formats strings, compares and splits file names, works out relocated directories and
// wraps a few system calls. Joining measures its pieces before copying them, and formatting
// estimates a size before printing. Those two allocate through the checked functions, whereas the
// path functions use plain malloc and report failure with null; either way the caller frees the
// new string. Basenames point into their argument instead. This pointer, the cached working
// directory and the buffer for unknown error numbers are shared by all callers without locking.
char *concat_static_buffer = nullptr;

namespace {

// Sums that must not wrap: a request that cannot be represented is treated
// like one the allocator cannot satisfy.
size_t checked_add(size_t a, size_t b) {
  size_t sum;
  // On overflow sum holds the wrapped value, so the callers depend on alloc_failed not returning.
  if (__builtin_add_overflow(a, b, &sum)) alloc_failed(SIZE_MAX);
  return sum;
}

size_t saturating_add(size_t a, size_t b) {
  size_t sum;
  return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

size_t vconcat_length(const char *first, va_list pieces) {
  size_t length = 0;
  // The list ends at the first null pointer, so every caller must pass one last. A null first
  // gives length 0.
  for (const char *s = first; s; s = va_arg(pieces, const char *))
    length = checked_add(length, strlen(s));
  return length;
}

char *vconcat_into(char *buffer, const char *first, va_list pieces) {
  char *end = buffer;
  for (const char *s = first; s; s = va_arg(pieces, const char *)) {
    size_t length = strlen(s);
    memcpy(end, s, length);
    end += length;
  }
  *end = '\0';
  return buffer;
}

char *vconcat_new(const char *first, va_list pieces) {
  va_list again;
  // Measuring uses up an argument list, so it runs on a copy and the original is kept for the
  // copying pass.
  va_copy(again, pieces);
  size_t length = vconcat_length(first, again);
  va_end(again);
  return vconcat_into(static_cast<char *>(checked_malloc(checked_add(length, 1))), first, pieces);
}

// A field width or precision: a decimal number, or '*' taking an int
// argument whose magnitude counts. `negative_star` tells a '*' that took a
// negative value (a precision that is then ignored).
size_t format_field(const char *&p, va_list &arguments, bool &negative_star) {
  negative_star = false;
  if (*p == '*') {
    ++p;
    int value = va_arg(arguments, int);
    negative_star = value < 0;
    // Negating as unsigned also works for INT_MIN, whose magnitude does not fit in an int: it
    // gives 2147483648.
    return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  }
  size_t value = 0;
  while (char_is_digit(*p)) {
    size_t digit = static_cast<size_t>(*p++ - '0');
    // Clamps at SIZE_MAX instead of wrapping, and once there the value stays there however many
    // digits follow.
    value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
  }
  return value;
}

void free_components(char **components) {
  // Takes a null vector too, so relocated_prefix can release all three of its vectors even if a
  // split failed.
  if (!components) return;
  for (char **p = components; *p; ++p)
    free(*p);
  free(components);
}

// The first executable regular file called `program` in a directory of PATH,
// as a malloc'd name, or a copy of `program` when there is none. Null when
// memory runs out.
char *search_path(const char *program) {
  const char *path = getenv("PATH");
  if (!path) return strdup(program);
  size_t path_length = strlen(path) + 1;
  if (path_length < 2) path_length = 2; // room for the "./" of an empty element
  size_t name_length = strlen(program);
  // The longest element is the whole of PATH. path_length already counts one byte beyond it, which
  // holds the added slash, and the final 1 is for the terminator.
  char *scratch = static_cast<char *>(malloc(path_length + name_length + 1));
  if (!scratch) return nullptr;
  for (const char *element = path;;) {
    const char *colon = strchr(element, ':');
    size_t length = colon ? static_cast<size_t>(colon - element) : strlen(element);
    // An empty element, as between the colons of "/bin::/usr/bin", stands for the current
    // directory.
    if (length == 0) {
      memcpy(scratch, "./", 2);
      length = 2;
    } else {
      memcpy(scratch, element, length);
      if (scratch[length - 1] != '/') scratch[length++] = '/';
    }
    memcpy(scratch + length, program, name_length + 1);
    struct stat st;
    // Directories can pass the X_OK test as well, so the file type is checked separately.
    if (access(scratch, X_OK) == 0 && stat(scratch, &st) == 0 && S_ISREG(st.st_mode))
      return scratch;
    if (!colon) break;
    element = colon + 1;
  }
  free(scratch);
  return strdup(program);
}

char *relocated_prefix(const char *program, const char *bin_prefix, const char *prefix,
                       bool resolve_links) {
  if (!program || !bin_prefix || !prefix) return nullptr;

  char *found = nullptr;
  // A program name without a slash says nothing about its directory, so it is looked up in PATH
  // first.
  if (!strchr(program, '/')) {
    found = search_path(program);
    if (!found) return nullptr;
    program = found;
  }
  char *full_name = resolve_links ? canonical_path(program) : strdup(program);
  free(found);
  if (!full_name) return nullptr;

  int program_count = 0, bin_count = 0, prefix_count = 0;
  // Components keep their trailing slashes, so they can be joined again as they are, and "bin" and
  // "bin/" compare as different.
  char **program_dirs = path_split_components(full_name, &program_count);
  char **bin_dirs = path_split_components(bin_prefix, &bin_count);
  char **prefix_dirs = path_split_components(prefix, &prefix_count);
  free(full_name);

  char *result = nullptr;
  if (program_dirs && bin_dirs && prefix_dirs) {
    // The program's own name is not part of its directory.
    --program_count;
    free(program_dirs[program_count]);
    program_dirs[program_count] = nullptr;

    // A program still in bin_prefix needs no relocation, and the result is then null, just as on
    // failure.
    bool installed_place = program_count == bin_count;
    for (int i = 0; installed_place && i < program_count; ++i)
      installed_place = filename_compare(program_dirs[i], bin_dirs[i]) == 0;

    int common = 0;
    while (common < bin_count && common < prefix_count &&
           filename_compare(bin_dirs[common], prefix_dirs[common]) == 0)
      ++common;

    if (!installed_place && common > 0) {
      // For program "/opt/t/bin/ld", bin_prefix "/usr/local/bin/" and prefix "/usr/local/lib/",
      // three components are common. The program directory "/opt/t/bin/" gets one "../" and then
      // "lib/", giving "/opt/t/bin/../lib/": 18 characters, and length is 19 with the terminator.
      size_t length = 1;
      for (int i = 0; i < program_count; ++i)
        length += strlen(program_dirs[i]);
      length += 3 * static_cast<size_t>(bin_count - common);
      for (int i = common; i < prefix_count; ++i)
        length += strlen(prefix_dirs[i]);
      result = static_cast<char *>(malloc(length));
      if (result) {
        char *end = result;
        auto append = [&end](const char *s) {
          size_t n = strlen(s);
          memcpy(end, s, n);
          end += n;
        };
        for (int i = 0; i < program_count; ++i)
          append(program_dirs[i]);
        for (int i = common; i < bin_count; ++i)
          append("../");
        for (int i = common; i < prefix_count; ++i)
          append(prefix_dirs[i]);
        *end = '\0';
      }
    }
  }
  free_components(program_dirs);
  free_components(bin_dirs);
  free_components(prefix_dirs);
  return result;
}

} // namespace

char *concat_strings(const char *first, ...) {
  va_list pieces;
  va_start(pieces, first);
  char *result = vconcat_new(first, pieces);
  va_end(pieces);
  return result;
}

char *concat_strings_freeing(char *old, const char *first, ...) {
  va_list pieces;
  va_start(pieces, first);
  char *result = vconcat_new(first, pieces);
  va_end(pieces);
  free(old); // only now: `old` may be one of the pieces
  return result;
}

size_t concat_length(const char *first, ...) {
  // The result leaves out the terminator, so a buffer for concat_into needs one byte more.
  va_list pieces;
  va_start(pieces, first);
  size_t length = vconcat_length(first, pieces);
  va_end(pieces);
  return length;
}

char *concat_into(char *buffer, const char *first, ...) {
  va_list pieces;
  va_start(pieces, first);
  vconcat_into(buffer, first, pieces);
  va_end(pieces);
  return buffer;
}

char *concat_into_static_buffer(const char *first, ...) {
  // The caller must first point concat_static_buffer at enough room for the joined text and its
  // terminator, as the copy does not check a size.
  if (!concat_static_buffer) return nullptr;
  va_list pieces;
  va_start(pieces, first);
  vconcat_into(concat_static_buffer, first, pieces);
  va_end(pieces);
  return concat_static_buffer;
}

size_t format_length_estimate(const char *format, va_list arguments) {
  va_list ap;
  va_copy(ap, arguments);
  // An upper estimate, terminator included. "%5d" gives 4 for the format and its terminator, 5 for
  // the width and 30 for the conversion, 39 in all.
  size_t total = strlen(format) + 1;
  for (const char *p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    // Flags go first so that in "%08d" the 0 is skipped and the width read is 8.
    while (*p && strchr("-+ #0", *p))
      ++p;
    bool ignored;
    total = saturating_add(total, format_field(p, ap, ignored));
    bool has_precision = false;
    if (*p == '.') {
      ++p;
      total = saturating_add(total, format_field(p, ap, ignored));
      has_precision = !ignored; // "%.s" is a precision of zero
    }
    // Only L makes a floating conversion long double; l leaves it double.
    bool long_double = false, wide_integer = false, wide_char = false;
    for (; *p && strchr("hlLtzjq", *p); ++p) {
      if (*p == 'L') long_double = true;
      if (*p != 'h') wide_integer = true;
      if (*p == 'l') wide_char = true;
    }
    // A format that ends inside a conversion stops here, because the loop's own increment would
    // step past the terminator.
    if (!*p) break;
    total = saturating_add(total, 30);
    // Each case must take an argument of the type the conversion uses, or every later one would be
    // read from the wrong place.
    switch (*p) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (wide_integer)
        (void)va_arg(ap, long long);
      else
        (void)va_arg(ap, int);
      break;
    case 'c':
      (void)va_arg(ap, int);
      break;
    case 'n':
    case 'p':
      (void)va_arg(ap, void *);
      break;
    case 's':
      if (wide_char) {
        const wchar_t *s = va_arg(ap, const wchar_t *);
        // Each wide character may turn into as many as MB_LEN_MAX bytes. The 6 is the length of
        // "(null)", which glibc prints for a null string.
        if (!has_precision) total = saturating_add(total, (s ? wcslen(s) : 6) * MB_LEN_MAX);
      } else {
        const char *s = va_arg(ap, const char *);
        // With a precision no more than that many bytes are read or written,
        // and the precision was already counted.
        if (!has_precision) total = saturating_add(total, s ? strlen(s) : 6);
      }
      break;
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (long_double) {
        (void)va_arg(ap, long double);
        // The 30 added for every conversion is taken off, so this one counts 4962 in all.
        total = saturating_add(total, 4962 - 30);
      } else {
        (void)va_arg(ap, double);
        total = saturating_add(total, 338 - 30);
      }
      break;
    // "%%" ends up here: it takes no argument and is merely counted too generously.
    default:
      break;
    }
  }
  va_end(ap);
  return total;
}

char *checked_vformat(const char *format, va_list arguments) {
  size_t size = format_length_estimate(format, arguments);
  auto *buffer = static_cast<char *>(checked_malloc(size));
  // Bounded by the estimate, so a conversion the estimate does not know can
  // never write past the buffer; such a result is made again at its size.
  va_list ap;
  // The arguments may be walked three times, for the estimate and up to two prints, so each print
  // gets its own copy.
  va_copy(ap, arguments);
  int length = vsnprintf(buffer, size, format, ap);
  va_end(ap);
  if (length < 0) {
    // A conversion error yields an empty string rather than null or half-written text.
    buffer[0] = '\0';
  } else if (static_cast<size_t>(length) >= size) {
    size = static_cast<size_t>(length) + 1;
    buffer = static_cast<char *>(checked_realloc(buffer, size));
    va_copy(ap, arguments);
    vsnprintf(buffer, size, format, ap);
    va_end(ap);
  }
  return buffer;
}

char *checked_format(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *result = checked_vformat(format, arguments);
  va_end(arguments);
  return result;
}

const char *safe_strerror(int error_number) {
  // strerror would invent "Unknown error N" itself; ask for the real text only.
#ifdef __GLIBC__
  const char *text = strerrordesc_np(error_number);
#else
  const char *text = strerror(error_number);
#endif
  if (text) return text;
  // Three characters per byte of an int, plus 2, cover the digits and sign: with a 4-byte int that
  // is 35 bytes, and the longest text, for -2147483648, needs 32. The next unknown number
  // overwrites the text.
  static char buffer[sizeof "undocumented error #" + 3 * sizeof(int) + 2];
  snprintf(buffer, sizeof buffer, "undocumented error #%d", error_number);
  return buffer;
}

int filename_compare(const char *a, const char *b) {
  return strcmp(a, b);
}

int filename_ncompare(const char *a, const char *b, size_t n) {
  return strncmp(a, b, n);
}

int filename_equal(const char *a, const char *b) {
  return strcmp(a, b) == 0;
}

uint32_t filename_hash(const char *name) {
  uint32_t r = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    // Folding backslashes and case makes more names collide but never separates equal ones, so the
    // hash agrees with filename_equal.
    int c = *p == '\\' ? '/' : *p;
    r = r * 67 + static_cast<uint32_t>(char_tolower(c)) - 113;
  }
  return r;
}

int filename_equal_canonical(const char *a, const char *b) {
  char *canonical_a = canonical_path(a);
  char *canonical_b = canonical_path(b);
  // If either path could not be allocated the names count as different.
  int equal = canonical_a && canonical_b && filename_equal(canonical_a, canonical_b);
  free(canonical_a);
  free(canonical_b);
  return equal;
}

const char *path_basename(const char *path) {
  // A path that ends in a slash gives an empty string, not its last directory.
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

const char *path_basename_posix(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

const char *path_basename_dos(const char *path) {
  // Skips a drive prefix, so "C:x.c" gives "x.c" even without a separator.
  if (char_is_alpha(path[0]) && path[1] == ':') path += 2;
  const char *base = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

char *canonical_path(const char *name) {
  // realpath allocates a buffer as large as the host's longest path.
  char *resolved = realpath(name, nullptr);
  // realpath fails for a name that does not exist, and the caller then gets a plain copy of it.
  // Null is left for when that copy fails too.
  return resolved ? resolved : strdup(name);
}

char **path_split_components(const char *path, int *count) {
  if (!path || !*path) return nullptr;
  // Counts first so the vector is allocated once. A run of slashes stays with the component before
  // it, so "/usr//lib" splits into "/", "usr//" and "lib".
  size_t pieces = 0;
  for (const char *p = path; *p; ++pieces) {
    p += strcspn(p, "/");
    p += strspn(p, "/");
  }
  if (pieces > INT_MAX) return nullptr;
  auto **vector = static_cast<char **>(malloc((pieces + 1) * sizeof(char *)));
  if (!vector) return nullptr;
  size_t n = 0;
  for (const char *p = path; *p; ++n) {
    const char *end = p + strcspn(p, "/");
    end += strspn(end, "/");
    vector[n] = strndup(p, static_cast<size_t>(end - p));
    if (!vector[n]) {
      free_components(vector);
      return nullptr;
    }
    vector[n + 1] = nullptr; // keeps the vector freeable at every step
    p = end;
  }
  vector[n] = nullptr;
  // The count is written only on success, so callers that read it regardless must set it
  // beforehand.
  if (count) *count = static_cast<int>(n);
  return vector;
}

char *make_relocated_prefix(const char *program, const char *bin_prefix, const char *prefix) {
  return relocated_prefix(program, bin_prefix, prefix, true);
}

char *make_relocated_prefix_ignore_links(const char *program, const char *bin_prefix,
                                         const char *prefix) {
  return relocated_prefix(program, bin_prefix, prefix, false);
}

const char *current_dir_cached() {
  static const char *cached;
  static int failure;
  if (cached) return cached;
  // A failure is remembered as well: later calls set the same errno again without another try.
  if (failure) {
    errno = failure;
    return nullptr;
  }
  // A PWD naming this very directory keeps the user's spelling of it
  // (symbolic links unresolved).
  const char *pwd = getenv("PWD");
  struct stat pwd_stat, dot_stat;
  // Matching device and inode numbers prove that PWD is the current directory; the variable alone
  // could be stale.
  if (pwd && pwd[0] == '/' && stat(pwd, &pwd_stat) == 0 && stat(".", &dot_stat) == 0 &&
      pwd_stat.st_dev == dot_stat.st_dev && pwd_stat.st_ino == dot_stat.st_ino) {
    cached = pwd;
    return cached;
  }
  for (size_t size = 1025;; size *= 2) {
    auto *buffer = static_cast<char *>(checked_malloc(size));
    if (getcwd(buffer, size)) {
      cached = buffer;
      return cached;
    }
    // Saved before free, which may change errno. Only ERANGE, a buffer too small, leads to another
    // round with twice the size.
    int error = errno;
    free(buffer);
    if (error != ERANGE || size > SIZE_MAX / 2) {
      failure = error;
      errno = error;
      return nullptr;
    }
  }
}

int unlink_if_plain_file(const char *name) {
  struct stat st;
  // lstat looks at a link itself, so a link is removed and its target left alone. Anything else,
  // or a name that cannot be examined, gives 1 and nothing is removed.
  if (lstat(name, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return unlink(name);
  return 1;
}

int64_t process_cpu_time() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Adds user and system time in microseconds. The seconds are widened to 64 bits before the
  // multiplication so that it cannot overflow a 32-bit type.
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

void *bsearch_with_arg(const void *key, const void *base, size_t count, size_t size,
                       int (*compare)(const void *, const void *, void *), void *argument) {
  const char *low = static_cast<const char *>(base);
  // The elements must be sorted in the order compare uses. With 5 elements the middle is index 2;
  // a greater key moves low to index 3 and leaves 4, halved to 2, which are indices 3 and 4. A
  // smaller key keeps low and leaves indices 0 and 1.
  for (size_t remaining = count; remaining != 0; remaining /= 2) {
    const char *middle = low + (remaining / 2) * size;
    int order = compare(key, middle, argument);
    if (order == 0) return const_cast<char *>(middle);
    if (order > 0) {
      // Continue right of the middle: one fewer element before halving.
      low = middle + size;
      --remaining;
    }
  }
  return nullptr;
}
