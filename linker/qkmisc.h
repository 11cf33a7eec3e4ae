// Messages of the linker front end.
//
// Every message of the front end, and every message the object-file library
// hands back through the link callbacks, is printed by one formatter, vfinfo,
// with directives of this program's own. The directives name files (%pB),
// sections (%pA), symbols (%pT), relocations (%pR), script positions (%pS),
// input statements (%pI), addresses (%V, %W, %v) and code locations (%C, %D,
// %G, %H: object file, section and offset, turned into "file:line" when the
// file has line information). Three directives act instead of printing: %F
// ends the run after the message, %X marks the link as failed, %E prints the
// library's current error text.
//
// Inside the front end messages are printed through the typed reporters
// below (info_stderr, info_stdout, info_to_file, info_map). Their format must
// be a string literal: it is parsed at compile time and every argument's type
// is checked against the directive that uses it, so a message whose
// arguments do not fit its directives does not compile. The library's C-style
// printers (info_stderr_printf and friends) take a format known only at run
// time and fetch their arguments by the directives' kinds, as printf does.
//
// Argument slots: a message uses at most nine. Integers: %d %u %x take a
// 32-bit value, %ld %lu %lx a 64-bit one; %s and %p... take a pointer;
// %v %V %W an address (zorv_vma); %C %D %G %H a location given as three
// arguments (zorv *file, asection *section, zorv_vma offset). "%N$" (N from
// 1 to 9) picks slot N; arguments are always passed in slot order.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "objfile/core/zorv.h"

// Records of other front-end modules the directives print.
struct lang_input_statement_type; // %pI
struct exp_node_type;             // %pS, %pU

// The text "%P" prints: the program's name as it was started (argv[0]).
extern const char *program_name;

// ---------------------------------------------------------------------------
// Format analysis, shared by the compile-time check and the run-time path.

namespace qkmsg {

inline constexpr int max_slots = 9;

// What a directive expects of its argument slot.
enum class expect : uint8_t {
  none,     // slot not described by any directive
  int32,    // %d %u %x
  int64,    // %ld %lu %lx
  address,  // %v %V %W
  location, // %C %D %G %H: three arguments (file, section, offset)
  string,   // %s %pT
  section,  // %pA
  file,     // %pB
  input,    // %pI
  reloc,    // %pR
  expr,     // %pS %pU
  pointer,  // %p followed by any other character
};

// How a slot is fetched from a C argument list.
enum class fetch : uint8_t { int32, int64, pointer, address, location };

constexpr fetch fetch_of(expect e) {
  switch (e) {
  case expect::int32:
    return fetch::int32;
  case expect::int64:
    return fetch::int64;
  case expect::address:
    return fetch::address;
  case expect::location:
    return fetch::location;
  default:
    return fetch::pointer;
  }
}

// The slots a format uses, or why it is unusable.
struct format_shape {
  std::array<expect, max_slots> slots{};
  int count = 0;               // number of slots (the highest slot number used)
  const char *error = nullptr; // set when the format cannot be printed
};

// Scans the whole format once: for every directive that takes an argument,
// its slot (by position "N$" or sequentially) and kind. Sequential numbering
// counts every directive that takes an argument, positional ones included.
constexpr format_shape analyse_format(const char *format) {
  format_shape shape;
  int next = 0;       // sequential count of argument-taking directives
  int directives = 0; // slots named by some directive
  auto take = [&](int position, expect kind) {
    int slot = position > 0 ? position : next + 1;
    ++next;
    if (slot > max_slots) {
      shape.error = "more than nine argument slots";
      return;
    }
    expect &e = shape.slots[slot - 1];
    if (e == expect::none) {
      e = kind;
      ++directives;
    } else if (e != kind) {
      shape.error = "one argument slot used with two different kinds";
    }
    if (slot > shape.count) shape.count = slot;
  };
  const char *p = format;
  while (*p != '\0' && shape.error == nullptr) {
    if (*p++ != '%') continue;
    int position = 0;
    if (p[0] >= '1' && p[0] <= '9' && p[1] == '$') {
      position = p[0] - '0';
      p += 2;
    }
    char c = *p;
    if (c == '\0') break; // a final '%' prints itself
    ++p;
    switch (c) {
    case 'C':
    case 'D':
    case 'G':
    case 'H':
      take(position, expect::location);
      break;
    case 'V':
    case 'W':
    case 'v':
      take(position, expect::address);
      break;
    case 'd':
    case 'u':
    case 'x':
      take(position, expect::int32);
      break;
    case 'l':
      if (*p == 'd' || *p == 'u' || *p == 'x') {
        ++p;
        take(position, expect::int64);
      } else if (*p != '\0') {
        ++p; // "%l" and any other character: both print as text
      }
      break;
    case 's':
      take(position, expect::string);
      break;
    case 'p': {
      char k = *p;
      expect kind = expect::pointer;
      switch (k) {
      case 'A':
        kind = expect::section;
        break;
      case 'B':
        kind = expect::file;
        break;
      case 'I':
        kind = expect::input;
        break;
      case 'R':
        kind = expect::reloc;
        break;
      case 'S':
      case 'U':
        kind = expect::expr;
        break;
      case 'T':
        kind = expect::string;
        break;
      default:
        break;
      }
      // "%p" followed by any other character reads that character as text.
      if (*p != '\0') ++p;
      take(position, kind);
      break;
    }
    default:
      break; // %% %E %F %P %X and unknown directives take no argument
    }
  }
  if (shape.error == nullptr && directives != shape.count)
    shape.error = "an argument slot that no directive describes";
  return shape;
}

// ---------------------------------------------------------------------------
// Typed arguments.

// The kinds of value a C++ argument can be.
enum class value_kind : uint8_t {
  sint,    // a signed integer or enumeration
  uint,    // an unsigned integer
  null,    // nullptr
  cstring, // const char * / char *
  file,    // zorv *
  section, // asection *
  reloc,   // arelent *
  input,   // lang_input_statement_type *
  expr,    // exp_node_type *
  other,   // any other object pointer
  invalid, // anything else (floating point, class types, ...)
};

struct value {
  value_kind kind;
  uint8_t size; // bytes of an integer argument
  union {
    uint64_t bits;
    const void *ptr;
  };
};

template <typename T> consteval value_kind kind_of() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_same_v<U, std::nullptr_t>)
    return value_kind::null;
  else if constexpr (std::is_enum_v<U>)
    return std::is_signed_v<std::underlying_type_t<U>> ? value_kind::sint : value_kind::uint;
  else if constexpr (std::is_same_v<U, bool>)
    return value_kind::invalid;
  else if constexpr (std::is_integral_v<U>)
    return std::is_signed_v<U> ? value_kind::sint : value_kind::uint;
  else if constexpr (std::is_array_v<U> &&
                     std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)
    return value_kind::cstring;
  else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_same_v<P, char>)
      return value_kind::cstring;
    else if constexpr (std::is_same_v<P, zorv>)
      return value_kind::file;
    else if constexpr (std::is_same_v<P, asection>)
      return value_kind::section;
    else if constexpr (std::is_same_v<P, arelent>)
      return value_kind::reloc;
    else if constexpr (std::is_same_v<P, lang_input_statement_type>)
      return value_kind::input;
    else if constexpr (std::is_same_v<P, exp_node_type>)
      return value_kind::expr;
    else if constexpr (std::is_function_v<P>)
      return value_kind::invalid;
    else
      return value_kind::other;
  } else
    return value_kind::invalid;
}

template <typename T> value make_value(const T &arg) {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  constexpr value_kind kind = kind_of<T>();
  value v{};
  v.kind = kind;
  if constexpr (kind == value_kind::sint) {
    v.size = sizeof(U);
    v.bits = static_cast<uint64_t>(static_cast<int64_t>(arg));
  } else if constexpr (kind == value_kind::uint) {
    v.size = sizeof(U);
    v.bits = static_cast<uint64_t>(arg);
  } else if constexpr (kind == value_kind::null) {
    v.ptr = nullptr;
  } else if constexpr (kind == value_kind::invalid) {
    static_assert(kind != value_kind::invalid, "this type cannot be printed by a message");
  } else {
    v.ptr = static_cast<const void *>(arg);
  }
  return v;
}

// Whether a value of this kind (and integer size) may fill a slot of this
// kind. A 64-bit integer does not fit a 32-bit directive; smaller integers
// widen into 64-bit and address slots.
constexpr bool fits(expect e, value_kind k, unsigned size) {
  switch (e) {
  case expect::int32:
    return (k == value_kind::sint || k == value_kind::uint) && size <= 4;
  case expect::int64:
  case expect::address:
    return k == value_kind::sint || k == value_kind::uint;
  case expect::string:
    return k == value_kind::cstring || k == value_kind::null;
  case expect::section:
    return k == value_kind::section || k == value_kind::null;
  case expect::file:
    return k == value_kind::file || k == value_kind::null;
  case expect::input:
    return k == value_kind::input || k == value_kind::null;
  case expect::reloc:
    return k == value_kind::reloc || k == value_kind::null;
  case expect::expr:
    return k == value_kind::expr || k == value_kind::null;
  case expect::pointer:
    return k != value_kind::sint && k != value_kind::uint && k != value_kind::invalid;
  case expect::location:
  case expect::none:
    return false;
  }
  return false;
}

// Checks a list of argument kinds against a format's slots; a location slot
// takes three arguments (file, section, offset). Null when they agree, else
// the reason.
constexpr const char *check_arguments(const format_shape &shape, const value_kind *kinds,
                                      const uint8_t *sizes, int count) {
  if (shape.error != nullptr) return shape.error;
  int a = 0;
  for (int s = 0; s < shape.count; ++s) {
    expect e = shape.slots[s];
    if (e == expect::location) {
      if (a + 3 > count) return "too few arguments for the directives";
      if (!fits(expect::file, kinds[a], sizes[a]) || !fits(expect::section, kinds[a + 1], 0) ||
          !fits(expect::address, kinds[a + 2], sizes[a + 2]))
        return "a location directive takes (zorv *, asection *, zorv_vma)";
      a += 3;
      continue;
    }
    if (a >= count) return "too few arguments for the directives";
    if (!fits(e, kinds[a], sizes[a])) return "an argument's type does not fit its directive";
    ++a;
  }
  if (a != count) return "more arguments than the directives use";
  return nullptr;
}

template <typename T> consteval uint8_t size_of() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
    return sizeof(U);
  else
    return 0;
}

// Called only from a constant evaluation that must fail: naming it in a
// constant expression is what turns a bad message into a compile error.
void format_does_not_match_arguments(const char *reason);

// A message format checked at compile time against the argument types.
template <typename... Args> struct checked_format {
  const char *text;
  template <size_t N> consteval checked_format(const char (&format)[N]) : text(format) {
    constexpr size_t n = sizeof...(Args);
    value_kind kinds[n + 1] = {kind_of<Args>()..., value_kind::invalid};
    uint8_t sizes[n + 1] = {size_of<Args>()..., 0};
    const char *reason = check_arguments(analyse_format(format), kinds, sizes, int(n));
    if (reason != nullptr) format_does_not_match_arguments(reason);
  }
};

template <typename... Args> using format_for = checked_format<std::type_identity_t<Args>...>;

} // namespace qkmsg

// ---------------------------------------------------------------------------
// The formatter.

// Prints one message to `stream`; arguments are fetched from the C argument
// list by the kinds of the format's directives. `is_warning` is true for
// messages printed through info_stderr: then --no-warnings silences it (and
// its %X) and --fatal-warnings makes it fail the link.
void vfinfo(FILE *stream, const char *format, va_list arguments, bool is_warning);

// The same with typed arguments already gathered; a mismatch between the
// values and the directives ends the run as an internal error.
void vfinfo_values(FILE *stream, const char *format, const qkmsg::value *values, int count,
                   bool is_warning);

namespace qkmsg {
template <typename... Args>
void print(FILE *stream, const char *format, bool is_warning, const Args &...args) {
  const value values[sizeof...(Args) + 1] = {make_value(args)..., value{}};
  vfinfo_values(stream, format, values, int(sizeof...(Args)), is_warning);
}
void stderr_begin();
void stderr_end();
// The open map file, or null.
FILE *map_stream();
} // namespace qkmsg

// Errors and warnings: flushes standard output, prints to standard error
// (as a warning, see vfinfo), flushes standard error.
template <typename... Args>
void info_stderr(qkmsg::format_for<Args...> format, const Args &...args) {
  qkmsg::stderr_begin();
  qkmsg::print(stderr, format.text, true, args...);
  qkmsg::stderr_end();
}

// Prints to the given stream.
template <typename... Args>
void info_to_file(FILE *stream, qkmsg::format_for<Args...> format, const Args &...args) {
  qkmsg::print(stream, format.text, false, args...);
}

// Prints to standard output.
template <typename... Args>
void info_stdout(qkmsg::format_for<Args...> format, const Args &...args) {
  qkmsg::print(stdout, format.text, false, args...);
}

// Prints to the map file; nothing while no map file is open.
template <typename... Args> void info_map(qkmsg::format_for<Args...> format, const Args &...args) {
  if (FILE *map = qkmsg::map_stream()) qkmsg::print(map, format.text, false, args...);
}

// Formats that are only known at run time (the program's own texts chosen by
// a table, for example): checked when printed; a mismatch is an internal
// error, never undefined behaviour.
template <typename... Args> void info_stderr_runtime(const char *format, const Args &...args) {
  qkmsg::stderr_begin();
  qkmsg::print(stderr, format, true, args...);
  qkmsg::stderr_end();
}

// The C-style printers of the link callbacks (the library's error, information
// and map printers). info_map_printf also takes the as-needed note "%!".
void info_stderr_printf(const char *format, ...);
void info_stdout_printf(const char *format, ...);
void info_map_printf(const char *format, ...);
// The same with the arguments in a va_list.
void info_stderr_vprintf(const char *format, va_list ap);
void info_stdout_vprintf(const char *format, va_list ap);
void info_map_vprintf(const char *format, va_list ap);
void info_to_file_printf(FILE *stream, const char *format, ...);

// ---------------------------------------------------------------------------
// As-needed notes for the map file.

// A shared library that was added because a file needed a symbol from it.
struct as_needed_map_note {
  as_needed_map_note *next;
  const char *soname; // the needed library
  zorv *needed_by;    // the file that needs it
  const char *name;   // the symbol that caused it
};
// In the order queued; the map writer prints them.
extern as_needed_map_note *as_needed_map_notes;

// Queues an as-needed note (what info_map_printf does with "%!") when a map
// file is open.
void info_map_as_needed_note(const char *soname, zorv *needed_by, const char *name);

// Writes `count` spaces, or one newline, to the map file.
void map_print_spaces(int count);
void map_print_newline();

// ---------------------------------------------------------------------------
// Options no part of the program recognised.

// Formats with plain printf directives; a text of fewer than 256 characters
// is queued, a longer one printed at once to standard error as a warning.
void queue_unsupported_option(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints the queued texts as warnings ("... ignored") or, with
// --fatal-warnings, as errors, and empties the queue.
void report_unsupported_options();

// ---------------------------------------------------------------------------
// Internal failures: both end the run with status 1.

[[noreturn]] void qk_internal_abort(const char *file, int line, const char *function);
[[noreturn]] void qk_internal_error(const char *file, int line);

// The module name of the calling source file ("qklang" for qklang.cpp).
#define QK_SOURCE_MODULE ZORV_SOURCE_MODULE
// An inconsistency inside the front end: where, and in which function.
#define QK_INTERNAL_ABORT() qk_internal_abort(QK_SOURCE_MODULE, __LINE__, __PRETTY_FUNCTION__)
#define QK_INTERNAL_ERROR() qk_internal_error(QK_SOURCE_MODULE, __LINE__)

// ---------------------------------------------------------------------------
// Percent escapes

// Copies `text` to `out`, replacing "%" and two hexadecimal digits by that
// byte, and "%[comma]", "%[lbrace]", "%[quot]", "%[rbrace]", "%[space]" by
// ",", "{", "\"", "}" and " "; other percent signs are copied. `out` must
// hold strlen(text) + 1 bytes; the result is never longer than the text.
void decode_percent_escapes(const char *text, char *out);

// ---------------------------------------------------------------------------
// State kept between messages; visible for the tests.

// The "in function" header last printed by %C or %H.
struct last_function_memory_type {
  zorv *zfile;
  char *filename; // copy, may be null
  char *function; // copy, may be null
};
extern last_function_memory_type last_function_memory;
// Forgets the last "in function" header.
void forget_last_function();
