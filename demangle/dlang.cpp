// D symbol demangling. A D symbol is "_D", a qualified name whose parts may
// carry function parameter lists and template arguments, and the symbol's
// own type. The name is printed with '.' between its parts; the symbol's
// type is parsed (to check it) and dropped. Repeated names and types are
// written once and then referred to by "Q" back references, which count
// backwards from where they stand.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "utility/checked_alloc.h"

namespace {

// The grammar is read by recursion; these bound the depth and the total
// work, so a hostile symbol fails instead of exhausting the stack or time.
constexpr unsigned dsym_depth_limit = 1024;
// Steps allowed: a base plus a multiple of the symbol's length, which leaves
// room for back references and the retries of template symbol arguments.
constexpr unsigned long dsym_step_base = 1ul << 18;
constexpr unsigned long dsym_steps_per_byte = 64;
// Back references repeat text: nested ones can make it grow exponentially
// with the symbol's length. What they print is counted against this.
constexpr size_t dsym_backref_output_limit = size_t(1) << 22;

// Growable text buffer that frees its own memory. It holds no terminator: the text is the bytes
// from b up to p, and demangle_d adds the NUL just before handing the buffer out. An empty one
// owns no allocation, so b may be null.
struct dsym_string {
  char *b = nullptr; // start
  char *p = nullptr; // end of text
  char *e = nullptr; // end of allocation

  // Copying is deleted because two objects holding the same b would both free it.
  dsym_string() = default;
  dsym_string(const dsym_string &) = delete;
  dsym_string &operator=(const dsym_string &) = delete;
  ~dsym_string() { std::free(b); }

  size_t length() const { return size_t(p - b); }

  // Ensures that at least n bytes are free after p. Growth doubles the sum of used and wanted
  // bytes, so many small appends stay cheap: with 30 of 32 bytes used and 10 wanted, the new size
  // is 80.
  void need(size_t n) {
    if (b == nullptr) {
      size_t size = n < 32 ? 32 : n;
      b = p = static_cast<char *>(checked_malloc(size));
      e = b + size;
    } else if (size_t(e - p) < n) {
      // The length is taken before the realloc, since the block may move and p has to be rebuilt
      // from the new b.
      size_t used = length();
      // Keeps used + n at or below half of SIZE_MAX, so the doubling on the next line cannot wrap
      // to a small size.
      if (n > (SIZE_MAX / 2) - used) alloc_failed(SIZE_MAX);
      size_t size = 2 * (used + n);
      b = static_cast<char *>(checked_realloc(b, size));
      p = b + used;
      e = b + size;
    }
  }
  void appendn(const char *s, size_t n) {
    if (n == 0) return;
    need(n);
    std::memcpy(p, s, n);
    p += n;
  }
  void append(const char *s) { appendn(s, std::strlen(s)); }
  void append(const dsym_string &s) { appendn(s.b, s.length()); }
  // Shifts the existing text up by n and writes s in the gap. memmove is required because source
  // and destination overlap; p moves last, since length() must still give the old size during the
  // shift.
  void prepend(const char *s) {
    size_t n = std::strlen(s);
    if (n == 0) return;
    need(n);
    std::memmove(b + n, b, length());
    std::memcpy(b, s, n);
    p += n;
  }
  // Only shortens; a larger n is ignored. Parsers use it to roll back text from an attempt that
  // failed, with a length saved beforehand.
  void set_length(size_t n) {
    if (b && n <= length()) p = b + n;
  }
};

// State shared by the whole recursion for one symbol. depth falls again as scopes end, whereas
// steps and backref_output only grow, so an abandoned attempt still counts towards the limits.
struct dsym_info {
  const char *s;       // the whole mangled text
  const char *end;     // its terminating NUL
  size_t last_backref; // offset of the innermost type back reference followed
  unsigned depth;
  unsigned long steps;
  unsigned long step_limit;
  size_t backref_output;
};

// Counts what following a back reference added to `decl`; false once the
// total is past the limit.
bool charge_backref(dsym_info *info, const dsym_string *decl, size_t before) {
  // A text that did not grow counts as zero, which keeps the unsigned subtraction from wrapping.
  // With nested references that write to the same buffer, the inner text is counted again for the
  // outer one.
  size_t added = decl->length() > before ? decl->length() - before : 0;
  info->backref_output += added;
  return info->backref_output <= dsym_backref_output_limit;
}

// Counts one level of nesting and one step of work for the current scope.
struct dsym_guard {
  dsym_info *info;
  bool ok;
  explicit dsym_guard(dsym_info *i) : info(i) {
    // Depth is raised even when the check fails, which is why the destructor can lower it
    // unconditionally. Callers must test ok before doing any work.
    ok = ++info->depth <= dsym_depth_limit && ++info->steps <= info->step_limit;
  }
  ~dsym_guard() { --info->depth; }
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex has accepted; anything else would fall through to the upper-case
// formula and give a meaningless number.
unsigned hex_value(char c) {
  if (is_digit(c)) return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return unsigned(c - 'A' + 10);
}
bool is_call_convention(char c) {
  return c == 'F' || c == 'U' || c == 'W' || c == 'V' || c == 'R' || c == 'Y';
}
size_t remaining(const char *m, const dsym_info *info) {
  return size_t(info->end - m);
}

// The parsers share one convention: they take a position in the text, append to decl and return
// the position just after what they read, or nullptr on failure. A failed parser may leave partial
// text in decl, so a caller that goes on after a failure must first restore the old length.
const char *dsym_parse_mangle(dsym_string *decl, const char *mangled, dsym_info *info);
const char *dsym_parse_qualified(dsym_string *decl, const char *mangled, dsym_info *info,
                                 bool suffix_modifiers);
const char *dsym_parse_identifier(dsym_string *decl, const char *mangled, dsym_info *info);
const char *dsym_parse_template(dsym_string *decl, const char *mangled, dsym_info *info,
                                size_t expected_length, bool length_known);
const char *dsym_parse_type(dsym_string *decl, const char *mangled, dsym_info *info);
const char *dsym_parse_function_type(dsym_string *decl, const char *mangled, dsym_info *info);
const char *dsym_parse_function_args(dsym_string *decl, const char *mangled, dsym_info *info);
const char *dsym_parse_value(dsym_string *decl, const char *mangled, dsym_info *info,
                             const dsym_string *type_text, char type);

// Decimal digits, at most 4294967295; a number that ends the text fails.
const char *dsym_parse_number(const char *mangled, unsigned long *ret) {
  if (!mangled || !is_digit(*mangled)) return nullptr;
  unsigned long val = 0;
  while (is_digit(*mangled)) {
    unsigned long digit = static_cast<unsigned long>(*mangled - '0');
    // Tests before multiplying, so the result stays within 32 bits even where unsigned long is no
    // wider. With val at 429496729, a next digit of 5 is accepted and gives 4294967295, while 6 is
    // refused.
    if (val > (4294967295ul - digit) / 10) return nullptr;
    val = val * 10 + digit;
    ++mangled;
  }
  // A number here is a length, a count or a value with something after it. Refusing the end of the
  // text also means callers may look at the returned position and find a real character.
  if (*mangled == '\0') return nullptr;
  *ret = val;
  return mangled;
}

// Base 26: upper-case letters for the leading digits, a lower-case one last.
const char *dsym_decode_backref(const char *mangled, uint64_t *ret) {
  uint64_t val = 0;
  while (true) {
    char c = *mangled;
    bool lower = c >= 'a' && c <= 'z';
    bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) return nullptr;
    if (val > UINT64_MAX / 26) return nullptr;
    val *= 26;
    uint64_t digit = uint64_t(lower ? c - 'a' : c - 'A');
    if (val > UINT64_MAX - digit) return nullptr;
    val += digit;
    ++mangled;
    if (lower) {
      // A distance of zero would make the reference point at its own "Q".
      if (val == 0) return nullptr;
      *ret = val;
      return mangled;
    }
  }
}

// At "Q": the position it refers to, which may not lie before the text.
const char *dsym_backref(const char *mangled, const char **target, const dsym_info *info) {
  if (!mangled || *mangled != 'Q') return nullptr;
  uint64_t ref;
  const char *after = dsym_decode_backref(mangled + 1, &ref);
  // The distance is measured from the "Q" itself, not from the digits after it, and may at most
  // reach the first byte of the text.
  if (!after || ref > uint64_t(mangled - info->s)) return nullptr;
  *target = mangled - ref;
  return after;
}

// Tells whether another name part starts here, which is how dsym_parse_qualified knows when to
// stop. A "Q" can stand for a name or a type; it counts as a name only if it refers to a digit,
// the start of a length-prefixed name. Nothing is consumed.
bool dsym_is_symbol_name(const char *mangled, const dsym_info *info) {
  if (is_digit(*mangled)) return true;
  if (mangled[0] == '_' && mangled[1] == '_' && (mangled[2] == 'T' || mangled[2] == 'U'))
    return true;
  if (*mangled != 'Q') return false;
  const char *target;
  return dsym_backref(mangled, &target, info) && is_digit(*target);
}

// Reads one convention letter and appends its prefix. 'F' is the D convention and prints nothing,
// but is still consumed.
const char *dsym_parse_call_convention(dsym_string *decl, const char *mangled) {
  if (!mangled) return nullptr;
  switch (*mangled) {
  case 'F':
    break;
  case 'U':
    decl->append("extern(C) ");
    break;
  case 'W':
    decl->append("extern(Windows) ");
    break;
  case 'V':
    decl->append("extern(Pascal) ");
    break;
  case 'R':
    decl->append("extern(C++) ");
    break;
  case 'Y':
    decl->append("extern(Objective-C) ");
    break;
  default:
    return nullptr;
  }
  return mangled + 1;
}

// Collects modifiers as suffixes, each with a leading space, until another letter appears. It
// cannot fail: with no modifier present it returns the position unchanged, and a null position
// passes through.
const char *dsym_parse_type_modifiers(dsym_string *decl, const char *mangled) {
  while (mangled) {
    switch (*mangled) {
    case 'x':
      decl->append(" const");
      ++mangled;
      continue;
    case 'y':
      decl->append(" immutable");
      ++mangled;
      continue;
    case 'O':
      decl->append(" shared");
      ++mangled;
      continue;
    case 'N':
      // Of the pairs that start with 'N', only "Ng" is a modifier; any other is left unread for
      // the caller.
      if (mangled[1] == 'g') {
        decl->append(" inout");
        mangled += 2;
        continue;
      }
      return mangled;
    default:
      return mangled;
    }
  }
  return mangled;
}

// Reads pairs of 'N' and a letter, appending each word with a trailing space: "NaNbNf" gives "pure
// nothrow @safe ". An unknown letter fails the parse, and a null position is passed through so
// that calls can be chained without a check.
const char *dsym_parse_attributes(dsym_string *decl, const char *mangled) {
  struct attribute {
    char letter;
    const char *text;
  };
  static constexpr attribute attributes[] = {
      {'a', "pure "},  {'b', "nothrow "}, {'c', "ref "},    {'d', "@property "}, {'e', "@trusted "},
      {'f', "@safe "}, {'i', "@nogc "},   {'j', "return "}, {'l', "scope "},     {'m', "@live "},
  };
  while (mangled && *mangled == 'N') {
    char c = mangled[1];
    // These belong to the first parameter, not to the function.
    if (c == 'g' || c == 'h' || c == 'k' || c == 'n') return mangled;
    const attribute *found = nullptr;
    for (const attribute &a : attributes)
      if (a.letter == c) found = &a;
    if (!found) return nullptr;
    decl->append(found->text);
    mangled += 2;
  }
  return mangled;
}

// Reads parameters up to and including the closing letter and appends them without parentheses,
// which the callers add. "iKdZ" gives "int, ref double". Text that ends before 'X', 'Y' or 'Z'
// fails, as does a parameter whose type does not parse, because the null position ends the loop.
const char *dsym_parse_function_args(dsym_string *decl, const char *mangled, dsym_info *info) {
  dsym_guard guard(info);
  if (!guard.ok) return nullptr;
  for (size_t n = 0; mangled && *mangled; ++n) {
    switch (*mangled) {
    case 'X': // variadic T t...
      // Here the dots belong to the last parameter and follow its type directly, giving
      // "int[]..."; the 'Y' form is a separate item and needs a comma if parameters precede it.
      decl->append("...");
      return mangled + 1;
    case 'Y': // variadic T t, ...
      decl->append(n ? ", ..." : "...");
      return mangled + 1;
    case 'Z':
      return mangled + 1;
    default:
      break;
    }
    if (n) decl->append(", ");
    // The storage letters are read in a fixed order: 'M', then "Nk", then one of 'I', 'J', 'K' or
    // 'L'. What is left must be the type.
    if (*mangled == 'M') {
      decl->append("scope ");
      ++mangled;
    }
    if (mangled[0] == 'N' && mangled[1] == 'k') {
      decl->append("return ");
      mangled += 2;
    }
    switch (*mangled) {
    case 'I':
      decl->append("in ");
      ++mangled;
      if (*mangled == 'K') {
        decl->append("ref ");
        ++mangled;
      }
      break;
    case 'J':
      decl->append("out ");
      ++mangled;
      break;
    case 'K':
      decl->append("ref ");
      ++mangled;
      break;
    case 'L':
      decl->append("lazy ");
      ++mangled;
      break;
    default:
      break;
    }
    mangled = dsym_parse_type(decl, mangled, info);
  }
  return nullptr;
}

// Calling convention, attributes, parameters, return type; printed as
// convention, return type, parameters, attributes.
const char *dsym_parse_function_type(dsym_string *decl, const char *mangled, dsym_info *info) {
  if (!mangled || !*mangled) return nullptr;
  // The mangled order differs from the printed one, so the pieces are gathered separately and
  // joined at the end. "UNbiZv" becomes "extern(C) void(int) nothrow ", to which the caller adds
  // "function" or "delegate".
  dsym_string attr, args, type;
  mangled = dsym_parse_call_convention(decl, mangled);
  mangled = dsym_parse_attributes(&attr, mangled);
  args.append("(");
  mangled = dsym_parse_function_args(&args, mangled, info);
  args.append(")");
  mangled = mangled ? dsym_parse_type(&type, mangled, info) : nullptr;
  if (!mangled) return nullptr;
  decl->append(type);
  decl->append(args);
  decl->append(" ");
  decl->append(attr);
  return mangled;
}

// A type back reference: it must stand before the one being followed, so
// following references always moves backwards and cannot loop.
const char *dsym_parse_type_backref(dsym_string *decl, const char *mangled, dsym_info *info,
                                    bool is_function) {
  size_t pos = size_t(mangled - info->s);
  // While the reference at offset 20 is being followed, only type references at offsets below 20
  // are accepted. The offset therefore shrinks with each nested reference, and the chain must end.
  if (pos >= info->last_backref) return nullptr;
  const char *target;
  const char *after = dsym_backref(mangled, &target, info);
  if (!after) return nullptr;
  // The old bound is put back afterwards, so the limit applies only inside the referenced text and
  // later sibling references in the symbol are still allowed.
  size_t saved = info->last_backref;
  size_t before = decl->length();
  info->last_backref = pos;
  const char *end = is_function ? dsym_parse_function_type(decl, target, info)
                                : dsym_parse_type(decl, target, info);
  info->last_backref = saved;
  if (!charge_backref(info, decl, before)) return nullptr;
  // Parsing resumes after the reference, not after the text it pointed to; the end of that text
  // only tells whether it was valid.
  return end ? after : nullptr;
}

const char *dsym_parse_tuple(dsym_string *decl, const char *mangled, dsym_info *info) {
  unsigned long count;
  mangled = dsym_parse_number(mangled, &count);
  if (!mangled) return nullptr;
  decl->append("Tuple!(");
  // A huge count does no harm: each type consumes at least one character, and the end of the text
  // makes dsym_parse_type fail, which ends the loop.
  for (unsigned long i = 0; i < count && mangled; ++i) {
    if (i) decl->append(", ");
    mangled = dsym_parse_type(decl, mangled, info);
  }
  decl->append(")");
  return mangled;
}

// Reads one type and appends its D spelling. A null position or the end of the text fails at once,
// so results can be passed in unchecked. Closing text such as ")" or "[]" is appended even after a
// failed inner type; the null result tells the caller not to use it.
const char *dsym_parse_type(dsym_string *decl, const char *mangled, dsym_info *info) {
  if (!mangled || !*mangled) return nullptr;
  dsym_guard guard(info);
  if (!guard.ok) return nullptr;

  struct wrapper {
    char letter;
    const char *open;
  };
  static constexpr wrapper wrappers[] = {{'O', "shared("}, {'x', "const("}, {'y', "immutable("}};
  for (const wrapper &w : wrappers)
    if (*mangled == w.letter) {
      decl->append(w.open);
      mangled = dsym_parse_type(decl, mangled + 1, info);
      decl->append(")");
      return mangled;
    }

  static constexpr const char *basic[26] = {
      "char",    // a
      "bool",    // b
      "creal",   // c
      "double",  // d
      "real",    // e
      "float",   // f
      "byte",    // g
      "ubyte",   // h
      "int",     // i
      "ireal",   // j
      "uint",    // k
      "long",    // l
      "ulong",   // m
      nullptr,   // n
      "ifloat",  // o
      "idouble", // p
      "cfloat",  // q
      "cdouble", // r
      "short",   // s
      "ushort",  // t
      "wchar",   // u
      "void",    // v
      "dchar",   // w
      nullptr,   // x
      nullptr,   // y
      nullptr,   // z
  };
  char c = *mangled;
  // Letters with a null entry in the table are not rejected here; 'n' and 'z' go on to the switch
  // below, while 'x' and 'y' were already taken as wrappers.
  if (c >= 'a' && c <= 'z' && basic[c - 'a']) {
    decl->append(basic[c - 'a']);
    return mangled + 1;
  }

  switch (c) {
  case 'N':
    ++mangled;
    if (*mangled == 'g' || *mangled == 'h') {
      decl->append(*mangled == 'g' ? "inout(" : "__vector(");
      mangled = dsym_parse_type(decl, mangled + 1, info);
      decl->append(")");
      return mangled;
    }
    if (*mangled == 'n') {
      decl->append("typeof(*null)");
      return mangled + 1;
    }
    return nullptr;
  case 'A':
    mangled = dsym_parse_type(decl, mangled + 1, info);
    decl->append("[]");
    return mangled;
  // The length precedes the element type but is printed after it, so its digits are remembered:
  // "G4i" gives "int[4]". They are copied as text and never converted, so no numeric limit
  // applies.
  case 'G': {
    const char *digits = ++mangled;
    while (is_digit(*mangled))
      ++mangled;
    if (mangled == digits) return nullptr;
    const char *after = dsym_parse_type(decl, mangled, info);
    decl->append("[");
    decl->appendn(digits, size_t(mangled - digits));
    decl->append("]");
    return after;
  }
  // The key type comes first in the text but is printed last, hence the separate buffer: "HAyai"
  // gives "int[immutable(char)[]]".
  case 'H': {
    dsym_string key;
    mangled = dsym_parse_type(&key, mangled + 1, info);
    mangled = dsym_parse_type(decl, mangled, info);
    decl->append("[");
    decl->append(key);
    decl->append("]");
    return mangled;
  }
  // A pointer to a function prints without "*", because "function" already denotes a pointer in D:
  // "Pi" gives "int*" and "PFiZv" gives "void(int) function".
  case 'P':
    ++mangled;
    if (!is_call_convention(*mangled)) {
      mangled = dsym_parse_type(decl, mangled, info);
      decl->append("*");
      return mangled;
    }
    [[fallthrough]];
  case 'F':
  case 'U':
  case 'W':
  case 'V':
  case 'R':
  case 'Y':
    mangled = dsym_parse_function_type(decl, mangled, info);
    decl->append("function");
    return mangled;
  case 'C':
  case 'S':
  case 'E':
  case 'T':
    return dsym_parse_qualified(decl, mangled + 1, info, false);
  // The modifiers stand before the function type but are printed after the keyword: "DxFZv" gives
  // "void() delegate const".
  case 'D': {
    dsym_string mods;
    mangled = dsym_parse_type_modifiers(&mods, mangled + 1);
    // The reference must be followed as a function type; dsym_parse_type would add the word
    // "function" to the text before "delegate".
    if (*mangled == 'Q')
      mangled = dsym_parse_type_backref(decl, mangled, info, true);
    else
      mangled = dsym_parse_function_type(decl, mangled, info);
    decl->append("delegate");
    decl->append(mods);
    return mangled;
  }
  case 'B':
    return dsym_parse_tuple(decl, mangled + 1, info);
  case 'n':
    decl->append("typeof(null)");
    return mangled + 1;
  case 'Q':
    return dsym_parse_type_backref(decl, mangled, info, false);
  case 'z':
    if (mangled[1] == 'i' || mangled[1] == 'k') {
      decl->append(mangled[1] == 'i' ? "cent" : "ucent");
      return mangled + 2;
    }
    return nullptr;
  default:
    return nullptr;
  }
}

// One part's name, `len` bytes; a few compiler-made names print specially.
const char *dsym_parse_lname(dsym_string *decl, const char *mangled, unsigned long len) {
  struct special {
    unsigned long length;
    const char *text; // compared including what follows the name
    const char *prefix;
  };
  static constexpr special prefixed[] = {
      {6, "__initZ", "initializer for "},       {6, "__vtblZ", "vtable for "},
      {7, "__ClassZ", "ClassInfo for "},        {11, "__InterfaceZ", "Interface for "},
      {12, "__ModuleInfoZ", "ModuleInfo for "},
  };
  // The caller has checked that len bytes remain, but some comparisons below look further. strncmp
  // stops at the terminating NUL, so they do not read past the text.
  if (len == 6 && std::strncmp(mangled, "__ctor", 6) == 0) {
    decl->append("this");
    return mangled + 6;
  }
  if (len == 6 && std::strncmp(mangled, "__dtor", 6) == 0) {
    decl->append("~this");
    return mangled + 6;
  }
  // The three characters after the name are consumed too, so dsym_parse_qualified does not see
  // "MFZ" and add a second pair of parentheses.
  if (len == 10 && std::strncmp(mangled, "__postblitMFZ", 13) == 0) {
    decl->append("this(this)");
    return mangled + 13;
  }
  for (const special &s : prefixed)
    if (len == s.length && std::strncmp(mangled, s.text, std::strlen(s.text)) == 0) {
      // These names describe their parent, so the separator just written is removed and the
      // description goes in front: "_D3foo6__initZ" first gives "foo." and then "initializer for
      // foo". The 'Z' is matched but not consumed; dsym_parse_mangle needs it to see that no type
      // follows.
      if (decl->length() > 0 && decl->p[-1] == '.') decl->set_length(decl->length() - 1);
      decl->prepend(s.prefix);
      return mangled + len;
    }
  decl->appendn(mangled, len);
  return mangled + len;
}

// Reads one name part in any of its forms: a back reference, a template instance with or without a
// length, or a plain name with a length. It loops only to step over skipped parents, so these cost
// steps but no depth.
const char *dsym_parse_identifier(dsym_string *decl, const char *mangled, dsym_info *info) {
  while (true) {
    if (!mangled || !*mangled) return nullptr;
    if (++info->steps > info->step_limit) return nullptr;
    if (*mangled == 'Q') {
      const char *target;
      const char *after = dsym_backref(mangled, &target, info);
      // A name reference must lead to a length-prefixed name, never to another reference. It is
      // printed without recursion and so needs no last_backref check.
      if (!after || !is_digit(*target)) return nullptr;
      unsigned long len;
      const char *name = dsym_parse_number(target, &len);
      if (!name || len == 0 || len > remaining(name, info)) return nullptr;
      size_t before = decl->length();
      dsym_parse_lname(decl, name, len);
      return charge_backref(info, decl, before) ? after : nullptr;
    }
    if (mangled[0] == '_' && mangled[1] == '_' && (mangled[2] == 'T' || mangled[2] == 'U'))
      return dsym_parse_template(decl, mangled, info, 0, false);

    unsigned long len;
    mangled = dsym_parse_number(mangled, &len);
    if (!mangled || len == 0 || len > remaining(mangled, info)) return nullptr;
    // With a length prefix the template must fill exactly len bytes, which dsym_parse_template
    // verifies.
    if (len >= 5 && mangled[0] == '_' && mangled[1] == '_' &&
        (mangled[2] == 'T' || mangled[2] == 'U'))
      return dsym_parse_template(decl, mangled, info, len, true);
    // At least four bytes means at least one digit after "__S". A name such as "__Sab" fails the
    // digit scan and is printed as an ordinary name.
    if (len >= 4 && std::strncmp(mangled, "__S", 3) == 0) {
      // A fake parent that only makes local names unique: skipped.
      unsigned long i = 3;
      while (i < len && is_digit(mangled[i]))
        ++i;
      if (i == len) {
        mangled += len;
        continue;
      }
    }
    return dsym_parse_lname(decl, mangled, len);
  }
}

const char *dsym_parse_integer(dsym_string *decl, const char *mangled, char type) {
  if (type == 'a' || type == 'u' || type == 'w') {
    unsigned long val;
    mangled = dsym_parse_number(mangled, &val);
    if (!mangled) return nullptr;
    // dsym_parse_number caps val at eight hex digits, so the longest form, with quotes and escape,
    // fits easily.
    char buf[24];
    if (type == 'a' && val >= 0x20 && val < 0x7f)
      std::snprintf(buf, sizeof buf, "'%c'", char(val));
    else if (type == 'a')
      std::snprintf(buf, sizeof buf, "'\\x%02lx'", val);
    else if (type == 'u')
      std::snprintf(buf, sizeof buf, "'\\u%04lx'", val);
    else
      std::snprintf(buf, sizeof buf, "'\\U%08lx'", val);
    decl->append(buf);
    return mangled;
  }
  if (type == 'b') {
    unsigned long val;
    mangled = dsym_parse_number(mangled, &val);
    if (!mangled) return nullptr;
    decl->append(val ? "true" : "false");
    return mangled;
  }
  // Other integers are copied digit by digit rather than converted, so 64-bit values beyond the
  // range of dsym_parse_number print correctly.
  const char *digits = mangled;
  while (is_digit(*mangled))
    ++mangled;
  if (mangled == digits) return nullptr;
  decl->appendn(digits, size_t(mangled - digits));
  switch (type) {
  case 'h':
  case 't':
  case 'k':
    decl->append("u");
    break;
  case 'l':
    decl->append("L");
    break;
  case 'm':
    decl->append("uL");
    break;
  default:
    break;
  }
  return mangled;
}

// Reads a hexadecimal floating-point number and puts the point after the first digit: "18P1" gives
// "0x1.8p1", which is 3. 'N' stands for a minus sign before the mantissa or the exponent.
const char *dsym_parse_real(dsym_string *decl, const char *mangled) {
  // The special words are tested first because "NAN" and "NINF" start with the same 'N' that
  // otherwise marks a negative number.
  if (std::strncmp(mangled, "NAN", 3) == 0) {
    decl->append("NaN");
    return mangled + 3;
  }
  if (std::strncmp(mangled, "INF", 3) == 0) {
    decl->append("Inf");
    return mangled + 3;
  }
  if (std::strncmp(mangled, "NINF", 4) == 0) {
    decl->append("-Inf");
    return mangled + 4;
  }
  if (*mangled == 'N') {
    decl->append("-");
    ++mangled;
  }
  if (!is_hex(*mangled)) return nullptr;
  decl->append("0x");
  decl->appendn(mangled, 1);
  decl->append(".");
  ++mangled;
  while (is_hex(*mangled))
    decl->appendn(mangled++, 1);
  if (*mangled != 'P') return nullptr;
  decl->append("p");
  ++mangled;
  if (*mangled == 'N') {
    decl->append("-");
    ++mangled;
  }
  while (is_digit(*mangled))
    decl->appendn(mangled++, 1);
  return mangled;
}

// Reads the kind letter, a byte count, '_' and two hex digits per byte: "a3_616263" gives "abc" in
// quotes. Kinds 'w' and 'd' are repeated after the closing quote, as in D source.
const char *dsym_parse_string(dsym_string *decl, const char *mangled, const dsym_info *info) {
  char kind = *mangled++;
  unsigned long len;
  mangled = dsym_parse_number(mangled, &len);
  if (!mangled || *mangled != '_') return nullptr;
  ++mangled;
  // Dividing what remains, rather than doubling len, avoids overflow and guarantees that the
  // loop's paired reads stay inside the text.
  if (len > remaining(mangled, info) / 2) return nullptr;
  decl->append("\"");
  for (unsigned long i = 0; i < len; ++i, mangled += 2) {
    if (!is_hex(mangled[0]) || !is_hex(mangled[1])) return nullptr;
    char c = char(hex_value(mangled[0]) << 4 | hex_value(mangled[1]));
    switch (c) {
    case '\t':
      decl->append("\\t");
      break;
    case '\n':
      decl->append("\\n");
      break;
    case '\r':
      decl->append("\\r");
      break;
    case '\f':
      decl->append("\\f");
      break;
    case '\v':
      decl->append("\\v");
      break;
    default:
      // The range test works whether char is signed or not: bytes from 0x80 up are either negative
      // or above 0x7f, and both go to the \x form, which reuses the original hex digits.
      if (c >= 0x20 && c < 0x7f) {
        decl->appendn(&c, 1);
      } else {
        decl->append("\\x");
        decl->appendn(mangled, 2);
      }
      break;
    }
  }
  decl->append("\"");
  if (kind != 'a') decl->appendn(&kind, 1);
  return mangled;
}

// Reads a count and then that many values: "3i1i2i3" gives "[1, 2, 3]". The 'i' before each number
// keeps neighbouring digits apart. Element types are not in the text, so none is passed on.
const char *dsym_parse_array_literal(dsym_string *decl, const char *mangled, dsym_info *info) {
  unsigned long count;
  mangled = dsym_parse_number(mangled, &count);
  if (!mangled) return nullptr;
  decl->append("[");
  for (unsigned long i = 0; i < count && mangled; ++i) {
    if (i) decl->append(", ");
    mangled = dsym_parse_value(decl, mangled, info, nullptr, '\0');
  }
  decl->append("]");
  return mangled;
}

// The count is of pairs, so two values are read per round. The second call needs no check of the
// first, because dsym_parse_value returns null for a null position.
const char *dsym_parse_assoc_array(dsym_string *decl, const char *mangled, dsym_info *info) {
  unsigned long count;
  mangled = dsym_parse_number(mangled, &count);
  if (!mangled) return nullptr;
  decl->append("[");
  for (unsigned long i = 0; i < count && mangled; ++i) {
    if (i) decl->append(", ");
    mangled = dsym_parse_value(decl, mangled, info, nullptr, '\0');
    decl->append(":");
    mangled = dsym_parse_value(decl, mangled, info, nullptr, '\0');
  }
  decl->append("]");
  return mangled;
}

const char *dsym_parse_struct_literal(dsym_string *decl, const char *mangled, dsym_info *info,
                                      const dsym_string *type_text) {
  unsigned long count;
  mangled = dsym_parse_number(mangled, &count);
  if (!mangled) return nullptr;
  // The type's name is known only for a value directly under a template argument; a struct nested
  // in another literal prints as bare parentheses.
  if (type_text) decl->append(*type_text);
  decl->append("(");
  for (unsigned long i = 0; i < count && mangled; ++i) {
    if (i) decl->append(", ");
    mangled = dsym_parse_value(decl, mangled, info, nullptr, '\0');
  }
  decl->append(")");
  return mangled;
}

// The first letter selects the form of the value. type is the leading letter of the value's type
// and affects integers and the choice between array kinds; type_text is used only for struct
// literals and may be null.
const char *dsym_parse_value(dsym_string *decl, const char *mangled, dsym_info *info,
                             const dsym_string *type_text, char type) {
  if (!mangled || !*mangled) return nullptr;
  dsym_guard guard(info);
  if (!guard.ok) return nullptr;
  switch (*mangled) {
  case 'n':
    decl->append("null");
    return mangled + 1;
  case 'N':
    decl->append("-");
    return dsym_parse_integer(decl, mangled + 1, type);
  case 'i':
    ++mangled;
    [[fallthrough]];
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '5':
  case '6':
  case '7':
  case '8':
  case '9':
    return dsym_parse_integer(decl, mangled, type);
  case 'e':
    return dsym_parse_real(decl, mangled + 1);
  case 'c':
    mangled = dsym_parse_real(decl, mangled + 1);
    if (!mangled || *mangled != 'c') return nullptr;
    decl->append("+");
    mangled = dsym_parse_real(decl, mangled + 1);
    decl->append("i");
    return mangled;
  case 'a':
  case 'w':
  case 'd':
    return dsym_parse_string(decl, mangled, info);
  case 'A':
    // Plain and associative arrays both start with 'A', so only the type letter 'H' tells them
    // apart.
    if (type == 'H') return dsym_parse_assoc_array(decl, mangled + 1, info);
    return dsym_parse_array_literal(decl, mangled + 1, info);
  case 'S':
    return dsym_parse_struct_literal(decl, mangled + 1, info, type_text);
  case 'f':
    ++mangled;
    // Checked here because dsym_parse_mangle skips its first two characters without looking at
    // them.
    if (mangled[0] != '_' || mangled[1] != 'D' || !dsym_is_symbol_name(mangled + 2, info))
      return nullptr;
    return dsym_parse_mangle(decl, mangled, info);
  default:
    return nullptr;
  }
}

// "S" template argument: a symbol whose length prefix runs together with
// the name's own leading digits; the longest prefix that fits wins.
const char *dsym_parse_template_symbol(dsym_string *decl, const char *mangled, dsym_info *info) {
  if (mangled[0] == '_' && mangled[1] == 'D' && dsym_is_symbol_name(mangled + 2, info))
    return dsym_parse_mangle(decl, mangled, info);
  if (*mangled == 'Q') return dsym_parse_qualified(decl, mangled, info, false);

  // In "43foo" the prefix 43 exceeds what remains, so 4 is tried next; "3foo" is then read as a
  // name and is exactly 4 bytes long, so it is accepted. Without the exact match a wrong split
  // could pass.
  const char *digits = mangled;
  size_t k = 0;
  while (is_digit(digits[k]))
    ++k;
  if (k == 0) return nullptr;
  size_t saved = decl->length();
  for (size_t j = k; j >= 1; --j) {
    unsigned long len = 0;
    bool overflow = false;
    for (size_t i = 0; i < j; ++i) {
      unsigned long digit = static_cast<unsigned long>(digits[i] - '0');
      if (len > (4294967295ul - digit) / 10) {
        overflow = true;
        break;
      }
      len = len * 10 + digit;
    }
    const char *name = digits + j;
    if (overflow || len > remaining(name, info)) continue;
    const char *end = name[0] == '_' && name[1] == 'D'
                          ? dsym_parse_mangle(decl, name, info)
                          : dsym_parse_qualified(decl, name, info, false);
    if (end && size_t(end - name) == len) return end;
    // Text from the failed split is dropped before the next try. The steps it used are not
    // returned, so repeated retries in nested templates run into the limit, checked next.
    decl->set_length(saved);
    if (info->steps > info->step_limit) return nullptr;
  }
  // If no split fits, the digits are read as the name's own length, with no prefix for the whole
  // symbol.
  return dsym_parse_qualified(decl, digits, info, false);
}

// Reads arguments up to and including 'Z' and appends them separated by commas. "TiVki5Z" gives
// "int, 5u": a type, then a value 5 whose type letter 'k' adds the suffix.
const char *dsym_parse_template_args(dsym_string *decl, const char *mangled, dsym_info *info) {
  for (size_t n = 0; mangled && *mangled; ++n) {
    if (*mangled == 'Z') return mangled + 1;
    if (n) decl->append(", ");
    if (*mangled == 'H') ++mangled; // a template parameter's own specialisation
    switch (*mangled++) {
    case 'S':
      mangled = dsym_parse_template_symbol(decl, mangled, info);
      break;
    case 'T':
      mangled = dsym_parse_type(decl, mangled, info);
      break;
    case 'V': {
      char type = *mangled;
      // The value's spelling depends on the first letter of its type, so a reference is looked
      // through to find that letter. The reference is still parsed normally below to get the
      // type's text and the position of the value.
      if (type == 'Q') {
        const char *target;
        if (!dsym_backref(mangled, &target, info)) return nullptr;
        type = *target;
      }
      dsym_string type_text;
      const char *value = dsym_parse_type(&type_text, mangled, info);
      mangled = dsym_parse_value(decl, value, info, &type_text, type);
      break;
    }
    // Text of a given length that is copied as it stands, without being parsed.
    case 'X': {
      unsigned long len;
      mangled = dsym_parse_number(mangled, &len);
      if (!mangled || len > remaining(mangled, info)) return nullptr;
      decl->appendn(mangled, len);
      mangled += len;
      break;
    }
    default:
      return nullptr;
    }
  }
  return nullptr; // the text ended before the closing 'Z'
}

// Reads a template name and its arguments: "__T3fooTiVki5Z" gives "foo!(int, 5u)". The expected
// length counts from "__T", so for this text it would be 14.
const char *dsym_parse_template(dsym_string *decl, const char *mangled, dsym_info *info,
                                size_t expected_length, bool length_known) {
  dsym_guard guard(info);
  if (!guard.ok) return nullptr;
  const char *start = mangled;
  mangled += 3; // "__T" or "__U"
  // dsym_is_symbol_name also accepts '0', the mark of an anonymous part, but a template must have
  // a name.
  if (!dsym_is_symbol_name(mangled, info) || *mangled == '0') return nullptr;
  mangled = dsym_parse_identifier(decl, mangled, info);
  if (!mangled) return nullptr;
  decl->append("!(");
  mangled = dsym_parse_template_args(decl, mangled, info);
  decl->append(")");
  if (!mangled) return nullptr;
  if (length_known && size_t(mangled - start) != expected_length) return nullptr;
  return mangled;
}

// Reads name parts until none follows and joins them with dots. suffix_modifiers is true only for
// the symbol itself, where "3getMxFZi" prints as "get() const"; names inside types and template
// arguments leave the modifiers out.
const char *dsym_parse_qualified(dsym_string *decl, const char *mangled, dsym_info *info,
                                 bool suffix_modifiers) {
  dsym_guard guard(info);
  if (!guard.ok) return nullptr;
  size_t n = 0;
  do {
    while (*mangled == '0') // anonymous parts
      ++mangled;
    if (n++) decl->append(".");
    mangled = dsym_parse_identifier(decl, mangled, info);
    if (!mangled) return nullptr;

    // A function's part carries its parameters (and, after "M", the
    // modifiers of its 'this'); when that does not parse, it was the
    // symbol's type after all.
    if (*mangled == 'M' || is_call_convention(*mangled)) {
      const char *start = mangled;
      size_t saved = decl->length();
      dsym_string mods;
      if (*mangled == 'M') mangled = dsym_parse_type_modifiers(&mods, mangled + 1);
      // Convention and attributes are parsed only to get past them; the set_length call below
      // removes what they appended, so just the parameters are shown.
      mangled = dsym_parse_call_convention(decl, mangled);
      mangled = dsym_parse_attributes(decl, mangled);
      decl->set_length(saved);
      decl->append("(");
      mangled = mangled ? dsym_parse_function_args(decl, mangled, info) : nullptr;
      decl->append(")");
      if (suffix_modifiers) decl->append(mods);
      // Something must follow the parameters: a further part or the return type. In
      // "_D3foo3barFiZv" the 'v' remains, so the text is "foo.bar(int)" and dsym_parse_mangle then
      // reads 'v' as the type. Otherwise both position and text go back, which also ensures that
      // the loop condition gets a non-null position.
      if (!mangled || *mangled == '\0') {
        mangled = start;
        decl->set_length(saved);
      }
    }
  } while (dsym_is_symbol_name(mangled, info));
  return mangled;
}

// Reads a whole symbol, at the top level or nested in a template argument. Callers must have seen
// "_D" already. A type that does not parse fails the symbol even though it is never printed.
const char *dsym_parse_mangle(dsym_string *decl, const char *mangled, dsym_info *info) {
  dsym_guard guard(info);
  if (!guard.ok) return nullptr;
  mangled += 2; // "_D"
  mangled = dsym_parse_qualified(decl, mangled, info, true);
  if (!mangled) return nullptr;
  if (*mangled == 'Z') return mangled + 1; // an artificial symbol without a type
  dsym_string type;                        // checked, not shown
  return dsym_parse_type(&type, mangled, info);
}

} // namespace

// Returns a new NUL-terminated string that the caller owns and releases with free, or nullptr if
// the text is not a complete D symbol. The options argument is not used.
char *demangle_d(const char *mangled, int) {
  if (!mangled || !*mangled || std::strncmp(mangled, "_D", 2) != 0) return nullptr;
  // The program's entry point has no length-prefixed name and would fail the normal grammar.
  if (std::strcmp(mangled, "_Dmain") == 0) return checked_strdup("D main");

  size_t length = std::strlen(mangled);
  // last_backref starts at the full length, which is above any offset in the text, so the first
  // type reference met is accepted wherever it stands.
  dsym_info info{mangled, mangled + length, length, 0, 0, 0, 0};
  // A symbol of 100 bytes gets 262144 + 6400 = 268544 steps. The comparison avoids overflow by
  // using the largest value when the product would not fit.
  info.step_limit = length > (ULONG_MAX - dsym_step_base) / dsym_steps_per_byte
                        ? ULONG_MAX
                        : dsym_step_base + dsym_steps_per_byte * length;
  dsym_string decl;
  const char *end = dsym_parse_mangle(&decl, mangled, &info);
  // Text left over after a valid symbol is an error too, so a name that merely starts like a D
  // symbol is not half printed.
  if (!end || *end != '\0' || decl.length() == 0) return nullptr;
  // Copies the NUL out of the empty literal. append("") would add nothing, since it measures with
  // strlen.
  decl.appendn("", 1);
  char *res = decl.b;
  // Ownership passes to the caller; without clearing the pointers, the destructor would free the
  // returned string.
  decl.b = decl.p = decl.e = nullptr;
  return res;
}
