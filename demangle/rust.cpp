// Rust symbol demangling. Rust has two schemes: the legacy one reuses the
// C++ "_ZN...E" nested-name form, ends with a hash segment and spells
// punctuation as "$" escapes; the v0 scheme ("_R...") is a grammar of its
// own with paths, generic arguments, types, constants and back references.
// A legacy symbol is also a valid C++ name, so recognition must be exact:
// anything that is not clearly Rust is declined.
#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"

namespace {

// Paths, types and constants call each other recursively, so this bounds the native stack: enter()
// accepts level 1024 and refuses level 1025.
constexpr uint64_t rsym_recursion_limit = 1024;
// Stored in rsym_state::recursion itself; enter() and leave() recognise it and then stop counting.
constexpr uint64_t rsym_no_limit = UINT64_MAX;
// Back references can make the text grow exponentially with the symbol's
// length; a symbol whose text runs past this many bytes is refused.
constexpr uint64_t rsym_output_limit = uint64_t(1) << 20;

// One state is passed through the whole parse: the grammar functions advance next and print as
// they go, without building a tree. errored is sticky. Once it is set, print() does nothing and
// the loops stop, so most calls need no check of their own. Text already given to the sink is not
// taken back.
struct rsym_state {
  const char *symbol;
  size_t symbol_length;
  // Index of the next unread byte. symbol points just past the "_R" or "_ZN" prefix, so back
  // reference offsets count from there too.
  size_t next;
  bool errored;
  // Parsing still advances and checks the grammar while this is set; only output stops, and back
  // references are not followed.
  bool skipping_printing;
  bool verbose;
  int version; // -1 legacy, 0 v0
  uint64_t recursion;
  // Number of lifetimes bound by the enclosing "for<...>" binders. Function and dyn types save it
  // and put it back.
  uint64_t bound_lifetime_depth;
  // Bytes handed to the sink so far, at most rsym_output_limit.
  uint64_t printed;
  size_t backref_limit; // position of the innermost back reference followed
  demangle_sink_fn sink;
  void *opaque;
};

// Both pointers are slices of the symbol, neither owned nor NUL-terminated. punycode is null for a
// plain identifier, and ascii is null when that part is empty.
struct rsym_ident {
  const char *ascii;
  size_t ascii_length;
  const char *punycode;
  size_t punycode_length;
};

// Indexed by tag letter minus 'a'; a null entry is a letter that names no basic type.
constexpr const char *rsym_basic_types[26] = {
    "i8",    // a
    "bool",  // b
    "char",  // c
    "f64",   // d
    "str",   // e
    "f32",   // f
    nullptr, // g
    "u8",    // h
    "isize", // i
    "usize", // j
    nullptr, // k
    "i32",   // l
    "u32",   // m
    "i128",  // n
    "u128",  // o
    "_",     // p
    nullptr, // q
    nullptr, // r
    "i16",   // s
    "u16",   // t
    "()",    // u
    "...",   // v
    nullptr, // w
    "i64",   // x
    "u64",   // y
    "!",     // z
};

// Upper-case tags give null, which is how demangle_type() tells compound types and paths from
// basic ones.
const char *basic_type(char tag) {
  if (tag < 'a' || tag > 'z') return nullptr;
  return rsym_basic_types[tag - 'a'];
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

// The end reads as NUL. The accepted symbol holds no NUL byte, so eat() with a real tag simply
// fails there.
char peek(const rsym_state &st) {
  return st.next < st.symbol_length ? st.symbol[st.next] : '\0';
}

bool eat(rsym_state &st, char c) {
  if (peek(st) != c) return false;
  ++st.next;
  return true;
}

// Unlike peek(), reading past the end is an error here. This is also what ends the list loops when
// the closing 'E' is missing.
char next_char(rsym_state &st) {
  if (st.next >= st.symbol_length) {
    st.errored = true;
    return '\0';
  }
  return st.symbol[st.next++];
}

// Output from both schemes passes through here, so the error, skipping and size rules are enforced
// in one place.
void print(rsym_state &st, const char *text, size_t length) {
  if (st.errored || st.skipping_printing || length == 0) return;
  // The subtraction cannot wrap because printed never passes the limit. A piece that would cross
  // it is refused whole.
  if (length > rsym_output_limit - st.printed) {
    st.errored = true;
    return;
  }
  st.printed += length;
  // Sinks get NUL-terminated pieces; most of ours are slices of the symbol.
  char chunk[256];
  // A chunk carries at most 255 bytes plus the NUL: a 600-byte name reaches the sink as 255, 255
  // and 90 bytes.
  while (length > 0) {
    size_t n = length < sizeof chunk - 1 ? length : sizeof chunk - 1;
    std::memcpy(chunk, text, n);
    chunk[n] = '\0';
    st.sink(chunk, n, st.opaque);
    text += n;
    length -= n;
  }
}

void print(rsym_state &st, const char *text) {
  print(st, text, std::strlen(text));
}

void print_char(rsym_state &st, char c) {
  char buf[2] = {c, '\0'};
  print(st, buf, 1);
}

// Digits are written backwards from the end of the buffer. The longest 64-bit value has 20 decimal
// digits, so 24 bytes are enough, and the do-while makes zero print as "0".
void print_uint(rsym_state &st, uint64_t value, bool hex) {
  char buf[24];
  char *p = buf + sizeof buf - 1;
  *p = '\0';
  unsigned base = hex ? 16 : 10;
  do {
    *--p = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  print(st, p, size_t(buf + sizeof buf - 1 - p));
}

// Counts one nesting level; the matching leave() undoes it.
bool enter(rsym_state &st) {
  if (st.recursion == rsym_no_limit) return true;
  // A caller that gets false returns without leave(). The count then stays one too high, which
  // does not matter because errored ends the parse.
  if (++st.recursion > rsym_recursion_limit) {
    st.errored = true;
    return false;
  }
  return true;
}

void leave(rsym_state &st) {
  if (st.recursion != rsym_no_limit) --st.recursion;
}

// "_" is 0; otherwise base-62 digits up to '_' give their value + 1.
uint64_t parse_integer_62(rsym_state &st) {
  // Examples: "_" is 0, "0_" is 1, "Z_" is 61 + 1 = 62, and "10_" is 1 * 62 + 0 + 1 = 63.
  if (eat(st, '_')) return 0;
  uint64_t x = 0;
  while (!st.errored && !eat(st, '_')) {
    char c = next_char(st);
    unsigned d;
    if (is_digit(c))
      d = unsigned(c - '0');
    else if (is_lower(c))
      d = 10 + unsigned(c - 'a');
    else if (is_upper(c))
      d = 36 + unsigned(c - 'A');
    else {
      st.errored = true;
      return 0;
    }
    // Tested before the multiplication so that x * 62 + d cannot wrap to a small, valid-looking
    // value.
    if (x > (UINT64_MAX - d) / 62) {
      st.errored = true;
      return 0;
    }
    x = x * 62 + d;
  }
  if (st.errored) return 0;
  // The final + 1 would wrap to 0, the value of a bare "_".
  if (x == UINT64_MAX) {
    st.errored = true;
    return 0;
  }
  return x + 1;
}

// An absent tag gives 0 and a present one gives its number plus 1, so the two stay distinct:
// nothing is 0, "s_" is 1, "s0_" is 2.
uint64_t parse_opt_integer_62(rsym_state &st, char tag) {
  if (!eat(st, tag)) return 0;
  uint64_t x = parse_integer_62(st);
  if (x == UINT64_MAX) {
    st.errored = true;
    return 0;
  }
  return x + 1;
}

uint64_t parse_disambiguator(rsym_state &st) {
  return parse_opt_integer_62(st, 's');
}

// Reads a decimal length and then that many bytes. In v0 a 'u' before the length marks punycode,
// and one '_' may follow the length.
rsym_ident parse_ident(rsym_state &st) {
  rsym_ident ident{};
  bool is_punycode = st.version == 0 && eat(st, 'u');
  char c = next_char(st);
  if (!is_digit(c)) {
    st.errored = true;
    return ident;
  }
  size_t length = size_t(c - '0');
  // A leading 0 is a complete length by itself, so the digits after it belong to whatever comes
  // next. Unnamed closures use this empty name.
  if (c != '0')
    while (is_digit(peek(st))) {
      size_t d = size_t(next_char(st) - '0');
      if (length > (SIZE_MAX - d) / 10) {
        st.errored = true;
        return ident;
      }
      length = length * 10 + d;
    }
  // The '_' separates the length from a name that starts with a digit or '_': "2_1a" is the name
  // "1a", whereas "21a" would read as length 21.
  if (st.version == 0) eat(st, '_');
  // Compared with the bytes that remain, because next + length could wrap for a huge length.
  if (st.errored || length > st.symbol_length - st.next) {
    st.errored = true;
    return ident;
  }
  ident.ascii = st.symbol + st.next;
  ident.ascii_length = length;
  st.next += length;

  if (is_punycode) {
    // The base (if any) and the encoded deltas are split at the last '_'.
    size_t split = length;
    // For "gdel_5qa" the scan stops at split = 5, giving the base "gdel" of 4 bytes and the deltas
    // "5qa" of 3.
    while (split > 0 && ident.ascii[split - 1] != '_')
      --split;
    if (split == 0) {
      ident.punycode = ident.ascii;
      ident.punycode_length = length;
      ident.ascii_length = 0;
    } else {
      ident.punycode = ident.ascii + split;
      ident.punycode_length = length - split;
      ident.ascii_length = split - 1;
    }
    if (ident.punycode_length == 0) st.errored = true;
  }
  // demangle_path() tests the pointers, not the lengths, to see whether there is a name at all.
  if (ident.ascii_length == 0) ident.ascii = nullptr;
  return ident;
}

// A legacy "$...$" escape, or 0 when it does not decode.
char decode_legacy_escape(const char *e, size_t length) {
  struct escape {
    const char *name;
    char c;
  };
  static constexpr escape escapes[] = {{"C", ','},  {"SP", '@'}, {"BP", '*'}, {"RF", '&'},
                                       {"LT", '<'}, {"GT", '>'}, {"LP", '('}, {"RP", ')'}};
  for (const escape &x : escapes)
    if (std::strlen(x.name) == length && std::memcmp(x.name, e, length) == 0) return x.c;
  // 'u' and two lower-case hex digits give the character code: "u20" is a space and "u7e" is '~'.
  if (length == 3 && e[0] == 'u') {
    unsigned v = 0;
    for (int i = 1; i < 3; ++i) {
      char c = e[i];
      if (is_digit(c))
        v = v * 16 + unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        v = v * 16 + unsigned(c - 'a' + 10);
      else
        return 0;
    }
    // The lower bound also keeps a decoded NUL from being confused with the 0 that reports
    // failure.
    if (v >= 0x20 && v <= 0x7f) return char(v);
  }
  return 0;
}

void print_legacy_ident(rsym_state &st, const char *s, size_t len) {
  // A '_' that only precedes an escape is dropped: "_$LT$T$GT$" prints as "<T>".
  if (len >= 2 && s[0] == '_' && s[1] == '$') {
    ++s;
    --len;
  }
  while (len > 0) {
    if (s[0] == '.') {
      // Two dots stand for a path separator, while a single dot is printed as it is.
      if (len >= 2 && s[1] == '.') {
        print(st, "::", 2);
        s += 2;
        len -= 2;
      } else {
        print(st, ".", 1);
        ++s;
        --len;
      }
    } else if (s[0] == '$') {
      // For a lone '$' at the end the search covers zero bytes and finds nothing, so the '$' is
      // printed as written.
      const char *close = static_cast<const char *>(std::memchr(s + 1, '$', len - 1));
      char c = close ? decode_legacy_escape(s + 1, size_t(close - s - 1)) : '\0';
      if (c == '\0') {
        print(st, s, len); // undecodable: the rest as written
        return;
      }
      print_char(st, c);
      len -= size_t(close + 1 - s);
      s = close + 1;
    } else {
      size_t run = 0;
      while (run < len && s[run] != '$' && s[run] != '.')
        ++run;
      print(st, s, run);
      s += run;
      len -= run;
    }
  }
}

// Decoded characters are 4-byte cells holding UTF-8, so a code point can be
// inserted in the middle without re-encoding what follows.
struct punycode_cells {
  uint8_t *data = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  ~punycode_cells() { std::free(data); }
  bool reserve(size_t cells) {
    if (cells <= capacity) return true;
    size_t cap = capacity ? capacity : 4;
    while (cap < cells) {
      // Dividing by 8 covers both the doubling and the four bytes per cell, so cap * 4 below
      // cannot overflow.
      if (cap > SIZE_MAX / 8) return false;
      cap *= 2;
    }
    void *p = std::realloc(data, cap * 4);
    // A failed realloc leaves the old block valid; data still points to it and the destructor
    // frees it.
    if (!p) return false;
    data = static_cast<uint8_t *>(p);
    capacity = cap;
    return true;
  }
};

// Writes one to four bytes and leaves the rest of the cell zero, which the squeeze in
// print_punycode_ident() depends on. The caller keeps c at or below 0x10ffff.
void encode_utf8(uint8_t *cell, uint32_t c) {
  cell[0] = cell[1] = cell[2] = cell[3] = 0;
  if (c < 0x80) {
    cell[0] = uint8_t(c);
  } else if (c < 0x800) {
    cell[0] = uint8_t(0xc0 | (c >> 6));
    cell[1] = uint8_t(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    cell[0] = uint8_t(0xe0 | (c >> 12));
    cell[1] = uint8_t(0x80 | ((c >> 6) & 0x3f));
    cell[2] = uint8_t(0x80 | (c & 0x3f));
  } else {
    cell[0] = uint8_t(0xf0 | (c >> 18));
    cell[1] = uint8_t(0x80 | ((c >> 12) & 0x3f));
    cell[2] = uint8_t(0x80 | ((c >> 6) & 0x3f));
    cell[3] = uint8_t(0x80 | (c & 0x3f));
  }
}

// Punycode decoding: the base characters are laid down first, then each variable-length delta says
// which code point to insert and where. "gdel" with "5qa" decodes to "gödel"; the steps below
// trace it.
void print_punycode_ident(rsym_state &st, const rsym_ident &ident) {
  constexpr uint64_t base = 36, t_min = 1, t_max = 26, skew = 38, damp = 700;
  punycode_cells cells;
  if (!cells.reserve(ident.ascii_length)) {
    st.errored = true;
    return;
  }
  for (size_t i = 0; i < ident.ascii_length; ++i)
    encode_utf8(cells.data + 4 * i, uint8_t(ident.ascii[i]));
  cells.count = ident.ascii_length;

  // c is the code point, starting at the first one outside ASCII, and i is the insert position.
  // Both carry over from one delta to the next.
  uint64_t c = 0x80, i = 0, bias = 72;
  const char *p = ident.punycode;
  const char *end = p + ident.punycode_length;
  while (p < end) {
    uint64_t old_i = i, w = 1;
    for (uint64_t k = base;; k += base) {
      if (p == end) return; // a delta cut off in the middle: nothing printed
      char ch = *p++;
      uint64_t d;
      if (is_lower(ch))
        d = uint64_t(ch - 'a');
      else if (is_digit(ch))
        d = 26 + uint64_t(ch - '0');
      else {
        st.errored = true;
        return;
      }
      if (d != 0 && w > (UINT64_MAX - i) / d) {
        st.errored = true;
        return;
      }
      i += d * w;
      // The threshold is k - bias held between 1 and 26. With bias 72, k = 36 and k = 72 give 1,
      // and k = 108 gives 26.
      uint64_t t = k <= bias ? t_min : k >= bias + t_max ? t_max : k - bias;
      // A digit below its threshold is the last of the delta. For "5qa" the digits are 31, 16 and
      // 0 with weights 1, 35 and 1225, so i = 31 + 16 * 35 = 591.
      if (d < t) break;
      if (w > UINT64_MAX / (base - t)) {
        st.errored = true;
        return;
      }
      w *= base - t;
    }
    // Length after the insertion, which is also the number of places the new character can go.
    uint64_t n = uint64_t(cells.count) + 1;
    uint64_t delta = i - old_i;
    // old_i is 0 only for the first delta, because each round ends with ++i. That first delta is
    // damped more strongly.
    delta = old_i == 0 ? delta / damp : delta / 2;
    delta += delta / n;
    uint64_t k = 0;
    while (delta > ((base - t_min) * t_max) / 2) {
      delta /= base - t_min;
      k += base;
    }
    bias = k + ((base - t_min + 1) * delta) / (delta + skew);

    // Full turns through the n places advance the code point. In the example 591 / 5 = 118 moves c
    // from 128 to 246, which is 'ö', and 591 % 5 = 1 puts it after the 'g'.
    if (i / n > 0x10ffff - c) {
      st.errored = true;
      return;
    }
    c += i / n;
    i %= n;
    if (!cells.reserve(cells.count + 1)) {
      st.errored = true;
      return;
    }
    // Moves the tail up one whole cell; reserve() may have moved the block, so the addresses are
    // computed from data after it.
    std::memmove(cells.data + 4 * (i + 1), cells.data + 4 * i, 4 * (cells.count - i));
    encode_utf8(cells.data + 4 * i, uint32_t(c));
    ++cells.count;
    ++i;
  }

  // Squeeze out the unused bytes of each cell before printing.
  size_t out = 0;
  // A zero byte can only be cell padding: the base holds letters, digits and '_', and inserted
  // code points start at 0x80.
  for (size_t j = 0; j < 4 * cells.count; ++j)
    if (cells.data[j] != 0) cells.data[out++] = cells.data[j];
  print(st, reinterpret_cast<const char *>(cells.data), out);
}

// Leaves early while printing is skipped, so punycode is not decoded for text nobody will see.
void print_ident(rsym_state &st, const rsym_ident &ident) {
  if (st.errored || st.skipping_printing) return;
  if (st.version == -1) {
    print_legacy_ident(st, ident.ascii, ident.ascii_length);
    return;
  }
  if (!ident.punycode) {
    print(st, ident.ascii ? ident.ascii : "", ident.ascii_length);
    return;
  }
  print_punycode_ident(st, ident);
}

// Indices count outwards from the innermost binding, and names count inwards from the outermost.
// With three lifetimes bound, index 1 is 'c and index 3 is 'a; from depth 26 on the form is '_26.
// Index 0 is an unnamed lifetime.
void print_lifetime_from_index(rsym_state &st, uint64_t lt) {
  if (lt == 0) {
    print(st, "'_", 2);
    return;
  }
  // This also runs while printing is skipped, which is why demangle_binder() must keep the depth
  // right even then.
  if (lt > st.bound_lifetime_depth) {
    st.errored = true;
    return;
  }
  uint64_t depth = st.bound_lifetime_depth - lt;
  if (depth < 26) {
    char buf[3] = {'\'', char('a' + depth), '\0'};
    print(st, buf, 2);
  } else {
    print(st, "'_", 2);
    print_uint(st, depth, false);
  }
}

void demangle_path(rsym_state &st, bool in_value);
void demangle_type(rsym_state &st);
void demangle_const(rsym_state &st);

// "G_" binds one lifetime and "G0_" binds two, printed as "for<'a, 'b> ". The depth stays raised
// on return, so the caller must save and restore it around the type.
void demangle_binder(rsym_state &st) {
  if (st.errored) return;
  uint64_t bound = parse_opt_integer_62(st, 'G');
  if (bound == 0) return;
  if (st.skipping_printing) {
    // Nothing is shown: count the lifetimes instead of visiting each, since
    // the count comes from the symbol and may be astronomical.
    uint64_t room = UINT64_MAX - st.bound_lifetime_depth;
    // Adds up to the maximum instead of wrapping, since a wrapped depth would make valid indices
    // look unbound.
    st.bound_lifetime_depth += bound < room ? bound : room;
    return;
  }
  if (bound > rsym_output_limit / 2) {
    // Each lifetime prints at least two characters: this would exceed the
    // output limit, after a long walk.
    st.errored = true;
    return;
  }
  print(st, "for<", 4);
  for (uint64_t i = 0; i < bound && !st.errored; ++i) {
    if (i > 0) print(st, ", ", 2);
    // Raised before printing, so that index 1 names the lifetime just bound.
    ++st.bound_lifetime_depth;
    print_lifetime_from_index(st, 1);
  }
  print(st, "> ", 2);
}

// Follows a back reference: an offset into the symbol before the 'B'. While
// printing is skipped the target is not visited, which bounds the work. What
// a reference names was complete before the reference was written, so any
// reference met while following one stands before it; one that does not
// would loop (a path that contains a reference to itself) and is refused.
template <typename F> void demangle_backref(rsym_state &st, F &&visit) {
  // The caller has already consumed the 'B', so this is the position of the 'B' itself.
  size_t start = st.next - 1;
  uint64_t target = parse_integer_62(st);
  if (st.errored) return;
  if (target >= start || start >= st.backref_limit) {
    st.errored = true;
    return;
  }
  if (st.skipping_printing) return;
  size_t saved = st.next;
  size_t saved_limit = st.backref_limit;
  st.next = size_t(target);
  // Each nested reference must start before the one being followed, so the positions strictly fall
  // and the chain has to end.
  st.backref_limit = start;
  visit();
  // Parsing goes on after the reference, not after its target.
  st.next = saved;
  st.backref_limit = saved_limit;
}

void demangle_generic_arg(rsym_state &st) {
  if (eat(st, 'L')) {
    uint64_t lt = parse_integer_62(st);
    if (!st.errored) print_lifetime_from_index(st, lt);
  } else if (eat(st, 'K')) {
    demangle_const(st);
  } else {
    demangle_type(st);
  }
}

void demangle_generic_args(rsym_state &st) {
  print(st, "<", 1);
  // The 'I' is already consumed and the list runs to 'E'. Commas go before every argument but the
  // first.
  for (size_t i = 0; !st.errored && !eat(st, 'E'); ++i) {
    if (i > 0) print(st, ", ", 2);
    demangle_generic_arg(st);
  }
  print(st, ">", 1);
}

// Consumes exactly one path and prints it. in_value is true where the path names a value, which
// makes generic arguments print as "::<...>" instead of "<...>".
void demangle_path(rsym_state &st, bool in_value) {
  if (st.errored || !enter(st)) return;
  char tag = next_char(st);
  switch (tag) {
  case 'C': {
    uint64_t dis = parse_disambiguator(st);
    rsym_ident name = parse_ident(st);
    print_ident(st, name);
    // The crate's disambiguator is shown only in verbose output, in hex: "C3foo" prints "foo", or
    // "foo[0]" when verbose.
    if (st.verbose) {
      print(st, "[", 1);
      print_uint(st, dis, true);
      print(st, "]", 1);
    }
    break;
  }
  case 'N': {
    // An upper-case namespace marks a special item printed in braces; a lower-case one only adds
    // "::" and the name. "NCC3foo0" prints "foo::{closure#0}".
    char ns = next_char(st);
    if (!is_lower(ns) && !is_upper(ns)) {
      st.errored = true;
      break;
    }
    // The parent comes first in the symbol as well as in the text, so printing during the parse
    // gives the right order.
    demangle_path(st, in_value);
    uint64_t dis = parse_disambiguator(st);
    rsym_ident name = parse_ident(st);
    if (st.errored) break;
    bool has_name = name.ascii || name.punycode;
    if (is_upper(ns)) {
      print(st, "::{", 3);
      if (ns == 'C')
        print(st, "closure");
      else if (ns == 'S')
        print(st, "shim");
      else
        print_char(st, ns);
      if (has_name) {
        print(st, ":", 1);
        print_ident(st, name);
      }
      print(st, "#", 1);
      print_uint(st, dis, false);
      print(st, "}", 1);
    } else if (has_name) {
      print(st, "::", 2);
      print_ident(st, name);
    }
    break;
  }
  case 'M':
  case 'X': {
    // The impl's own path only tells where it was written; it is not shown.
    parse_disambiguator(st);
    // Saved rather than cleared afterwards, because this impl may itself lie inside a skipped
    // part.
    bool was_skipping = st.skipping_printing;
    st.skipping_printing = true;
    demangle_path(st, false);
    st.skipping_printing = was_skipping;
    [[fallthrough]];
  }
  case 'Y':
    // 'M' is an inherent impl and prints "<T>"; 'X' and 'Y' go on to read a trait and print "<T as
    // Trait>".
    print(st, "<", 1);
    demangle_type(st);
    if (tag != 'M') {
      print(st, " as ", 4);
      demangle_path(st, false);
    }
    print(st, ">", 1);
    break;
  case 'I':
    demangle_path(st, in_value);
    if (in_value) print(st, "::", 2);
    demangle_generic_args(st);
    break;
  case 'B':
    // The target is printed for the place of the reference, so it takes this call's in_value and
    // not that of its first appearance.
    demangle_backref(st, [&] { demangle_path(st, in_value); });
    break;
  default:
    st.errored = true;
    break;
  }
  leave(st);
}

// Hex nibbles up to '_'; sets *digits to how many there were.
uint64_t parse_hex_nibbles(rsym_state &st, size_t *digits) {
  uint64_t value = 0;
  size_t count = 0;
  while (!st.errored && !eat(st, '_')) {
    char c = next_char(st);
    uint64_t d;
    if (is_digit(c))
      d = uint64_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = uint64_t(c - 'a' + 10);
    else {
      st.errored = true;
      break;
    }
    // Beyond 16 nibbles the upper ones are shifted out, so callers must check *digits before they
    // trust the value.
    value = (value << 4) | d;
    ++count;
  }
  *digits = count;
  return value;
}

void demangle_const_uint(rsym_state &st) {
  // Kept so that a constant too wide for 64 bits can be printed from the symbol's own hex digits.
  // Shorter ones print in decimal: "7b_" is 7 * 16 + 11 = 123.
  size_t start = st.next;
  size_t digits;
  uint64_t value = parse_hex_nibbles(st, &digits);
  if (st.errored) return;
  if (digits == 0) {
    st.errored = true;
  } else if (digits > 16) {
    print(st, "0x", 2);
    print(st, st.symbol + start, digits);
  } else {
    print_uint(st, value, false);
  }
}

void demangle_const_char(rsym_state &st) {
  size_t digits;
  uint64_t value = parse_hex_nibbles(st, &digits);
  if (st.errored) return;
  if (digits == 0 || digits > 8) {
    st.errored = true;
    return;
  }
  print(st, "'", 1);
  if (value == '\t')
    print(st, "\\t", 2);
  else if (value == '\r')
    print(st, "\\r", 2);
  else if (value == '\n')
    print(st, "\\n", 2);
  else if (value >= 0x21 && value <= 0x7d)
    print_char(st, char(value));
  else {
    print(st, "\\u{", 3);
    print_uint(st, value, true);
    print(st, "}", 1);
  }
  print(st, "'", 1);
}

void demangle_const(rsym_state &st) {
  if (st.errored) return;
  // Returns before the verbose suffix below, since the call that reads the target adds the type
  // itself.
  if (eat(st, 'B')) {
    demangle_backref(st, [&] { demangle_const(st); });
    return;
  }
  if (!enter(st)) return;
  char tag = next_char(st);
  // The placeholder 'p' carries no type, so it gets no suffix.
  bool typed = true;
  switch (tag) {
  case 'p':
    print(st, "_", 1);
    typed = false;
    break;
  case 'a':
  case 's':
  case 'l':
  case 'x':
  case 'n':
  case 'i':
    // Only the signed types accept the 'n' sign; the magnitude is then read as for unsigned ones,
    // so "ln7b_" prints "-123".
    if (eat(st, 'n')) print(st, "-", 1);
    [[fallthrough]];
  case 'h':
  case 't':
  case 'm':
  case 'y':
  case 'o':
  case 'j':
    demangle_const_uint(st);
    break;
  case 'b': {
    size_t digits;
    uint64_t value = parse_hex_nibbles(st, &digits);
    if (st.errored) break;
    if (digits != 1 || value > 1)
      st.errored = true;
    else
      print(st, value ? "true" : "false");
    break;
  }
  case 'c':
    demangle_const_char(st);
    break;
  default:
    st.errored = true;
    break;
  }
  if (typed && st.verbose && !st.errored) {
    print(st, ": ", 2);
    // The tags that get here all have an entry in the basic type table, so the name is not null.
    print(st, basic_type(tag));
  }
  leave(st);
}

// Called after the 'K'. A bare 'C' is the C ABI; other names come as identifiers, which begin with
// their length, so the two cannot be confused.
void demangle_fn_abi(rsym_state &st) {
  print(st, "extern \"", 8);
  if (eat(st, 'C')) {
    print(st, "C", 1);
  } else {
    rsym_ident abi = parse_ident(st);
    if (st.errored) return;
    if (abi.punycode) {
      st.errored = true;
      return;
    }
    // Rust spells "C-unwind"; the mangling has '_' for '-'.
    const char *s = abi.ascii;
    size_t len = abi.ascii_length;
    while (len > 0) {
      const char *u = static_cast<const char *>(std::memchr(s, '_', len));
      size_t run = u ? size_t(u - s) : len;
      print(st, s, run);
      if (!u) break;
      print(st, "-", 1);
      len -= run + 1;
      s = u + 1;
    }
  }
  print(st, "\" ", 2);
}

// A dyn trait's path; opens "<" for its generic arguments when it has any
// and tells whether it did, so associated-type bindings can join them.
bool demangle_path_maybe_open_generics(rsym_state &st) {
  if (st.errored || !enter(st)) return false;
  bool open = false;
  if (eat(st, 'B')) {
    // The flag comes back through the capture. When printing is skipped the target is not visited
    // and open stays false, which affects only punctuation that is not shown.
    demangle_backref(st, [&] { open = demangle_path_maybe_open_generics(st); });
  } else if (eat(st, 'I')) {
    demangle_path(st, false);
    print(st, "<", 1);
    // The closing ">" is left to demangle_dyn_trait(), which may still add bindings to the same
    // list.
    open = true;
    for (size_t i = 0; !st.errored && !eat(st, 'E'); ++i) {
      if (i > 0) print(st, ", ", 2);
      demangle_generic_arg(st);
    }
  } else {
    demangle_path(st, false);
  }
  leave(st);
  return open;
}

// Bindings follow the trait as 'p', name, type. A trait without arguments gives "Iterator<Item =
// u8>"; one with arguments continues its list after a comma.
void demangle_dyn_trait(rsym_state &st) {
  bool open = demangle_path_maybe_open_generics(st);
  while (!st.errored && eat(st, 'p')) {
    print(st, open ? ", " : "<");
    open = true;
    rsym_ident name = parse_ident(st);
    print_ident(st, name);
    print(st, " = ", 3);
    demangle_type(st);
  }
  if (open) print(st, ">", 1);
}

void demangle_type(rsym_state &st) {
  if (st.errored) return;
  char tag = next_char(st);
  if (st.errored) return;
  // Basic types are leaves, so they return before enter() and add no nesting level.
  if (const char *name = basic_type(tag)) {
    print(st, name);
    return;
  }
  if (!enter(st)) return;
  switch (tag) {
  case 'R':
  case 'Q':
    print(st, "&", 1);
    if (eat(st, 'L')) {
      uint64_t lt = parse_integer_62(st);
      // Lifetime 0 is left out, giving "&T" instead of "&'_ T".
      if (lt != 0) {
        print_lifetime_from_index(st, lt);
        print(st, " ", 1);
      }
    }
    if (tag == 'Q') print(st, "mut ", 4);
    demangle_type(st);
    break;
  case 'P':
    print(st, "*const ", 7);
    demangle_type(st);
    break;
  case 'O':
    print(st, "*mut ", 5);
    demangle_type(st);
    break;
  case 'A':
  case 'S':
    print(st, "[", 1);
    demangle_type(st);
    if (tag == 'A') {
      print(st, "; ", 2);
      demangle_const(st);
    }
    print(st, "]", 1);
    break;
  case 'T': {
    print(st, "(", 1);
    size_t i = 0;
    for (; !st.errored && !eat(st, 'E'); ++i) {
      if (i > 0) print(st, ", ", 2);
      demangle_type(st);
    }
    // The comma sets a one-element tuple apart from parentheses: "ThE" prints "(u8,)".
    if (i == 1) print(st, ",", 1);
    print(st, ")", 1);
    break;
  }
  case 'F': {
    // Lifetimes bound by this function type are visible only in its arguments and result.
    uint64_t saved_depth = st.bound_lifetime_depth;
    demangle_binder(st);
    if (eat(st, 'U')) print(st, "unsafe ", 7);
    if (eat(st, 'K')) demangle_fn_abi(st);
    print(st, "fn(", 3);
    for (size_t i = 0; !st.errored && !eat(st, 'E'); ++i) {
      if (i > 0) print(st, ", ", 2);
      demangle_type(st);
    }
    print(st, ")", 1);
    // A unit result is consumed but not printed, as in Rust source.
    if (!eat(st, 'u')) {
      print(st, " -> ", 4);
      demangle_type(st);
    }
    st.bound_lifetime_depth = saved_depth;
    break;
  }
  case 'D': {
    print(st, "dyn ", 4);
    uint64_t saved_depth = st.bound_lifetime_depth;
    demangle_binder(st);
    for (size_t i = 0; !st.errored && !eat(st, 'E'); ++i) {
      if (i > 0) print(st, " + ", 3);
      demangle_dyn_trait(st);
    }
    // Restored before the trailing lifetime is read, because the object's own bound is resolved
    // outside the "for<...>" of its traits.
    st.bound_lifetime_depth = saved_depth;
    if (!eat(st, 'L')) {
      st.errored = true;
      break;
    }
    uint64_t lt = parse_integer_62(st);
    if (lt != 0) {
      print(st, " + ", 3);
      print_lifetime_from_index(st, lt);
    }
    break;
  }
  case 'B':
    demangle_backref(st, [&] { demangle_type(st); });
    break;
  default:
    // The tag was just consumed, so there is a byte to give back; demangle_path() needs to read it
    // again.
    --st.next; // not a type tag: a path in type position
    demangle_path(st, false);
    break;
  }
  leave(st);
}

// Last segment of a legacy symbol: "h" and 16 lower-case hex digits, at
// least 5 of them different (a real hash, not a made-up name).
bool is_legacy_hash(const rsym_ident &ident) {
  if (ident.ascii_length != 17 || ident.ascii[0] != 'h') return false;
  unsigned seen = 0;
  for (size_t i = 1; i < 17; ++i) {
    char c = ident.ascii[i];
    if (is_digit(c))
      seen |= 1u << (c - '0');
    else if (c >= 'a' && c <= 'f')
      seen |= 1u << (c - 'a' + 10);
    else
      return false;
  }
  // Bit n of seen stands for hex digit n, so the population count is the number of different
  // digits.
  return __builtin_popcount(seen) >= 5;
}

bool demangle_legacy(rsym_state &st) {
  // The symbol ends in 'E', optionally followed by a ".suffix".
  size_t full = st.symbol_length;
  size_t len = full;
  // Scans back for the last 'E' that ends the symbol or stands before a '.'; an 'E' inside a name
  // does not stop it.
  while (len > 0 && !(st.symbol[len - 1] == 'E' && (len == full || st.symbol[len] == '.')))
    --len;
  if (len == 0) return false;
  --len;
  // The hash segment takes 19 bytes: "17", 'h' and 16 digits. Requiring more than 19 leaves room
  // for at least one segment before it.
  if (len <= 19 || std::memcmp(st.symbol + len - 19, "17h", 3) != 0) return false;
  st.symbol_length = len;

  rsym_ident last{};
  // A first pass reads every segment without printing, so a C++ name is declined before the sink
  // has received anything.
  while (!st.errored && st.next < st.symbol_length)
    last = parse_ident(st);
  if (st.errored || !is_legacy_hash(last)) return false;

  st.next = 0;
  // Cuts off the hash segment: "3foo17h" and 16 digits shrinks from 23 bytes to 4 and prints
  // "foo". Verbose output keeps the hash.
  if (!st.verbose) st.symbol_length -= 19;
  for (size_t i = 0; !st.errored && st.next < st.symbol_length; ++i) {
    if (i > 0) print(st, "::", 2);
    rsym_ident seg = parse_ident(st);
    print_ident(st, seg);
  }
  return !st.errored;
}

bool demangle_v0(rsym_state &st) {
  demangle_path(st, true);
  if (!st.errored && st.next < st.symbol_length) {
    // The instantiating crate: parsed for its length only.
    st.skipping_printing = true;
    demangle_path(st, false);
    st.skipping_printing = false;
  }
  // Leftover bytes mean the symbol did not match the grammar, even if its first path did.
  if (st.next != st.symbol_length) st.errored = true;
  return !st.errored;
}

// Collects the text for demangle_rust(). The buffer comes from realloc and ends up with that
// function's caller.
struct rsym_growable_sink {
  char *buf = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  bool failed = false;
};

void growable_sink_append(const char *text, size_t length, void *opaque) {
  auto *s = static_cast<rsym_growable_sink *>(opaque);
  // After a failure later pieces are dropped, so no text with a gap in it can be built.
  if (s->failed) return;
  if (length > s->capacity - s->length) {
    size_t cap = s->capacity ? s->capacity : 4;
    bool overflow = false;
    while (!overflow && length > cap - s->length) {
      if (cap > SIZE_MAX / 2)
        overflow = true;
      else
        cap *= 2;
    }
    void *p = overflow ? nullptr : std::realloc(s->buf, cap);
    if (!p) {
      // realloc leaves the old block alone when it fails, so it is freed here before the fields
      // are reset.
      std::free(s->buf);
      *s = rsym_growable_sink{};
      s->failed = true;
      return;
    }
    s->buf = static_cast<char *>(p);
    s->capacity = cap;
  }
  std::memcpy(s->buf + s->length, text, length);
  s->length += length;
}

} // namespace

// Returns 1 on success and 0 when the symbol is declined. v0 symbols are printed while being
// parsed, so the sink may already hold part of the text when 0 comes back, and the caller must
// discard it.
int demangle_rust_with_callback(const char *mangled, int options, demangle_sink_fn sink,
                                void *opaque) {
  if (!mangled) return 0;
  rsym_state st{};
  st.sink = sink;
  st.opaque = opaque;
  st.verbose = (options & DEMANGLE_VERBOSE) != 0;
  st.recursion = (options & DEMANGLE_NO_RECURSION_LIMIT) ? rsym_no_limit : 0;

  if (mangled[0] == '_' && mangled[1] == 'R') {
    st.symbol = mangled + 2;
    st.version = 0;
    // The path tags are upper-case letters, so any other first byte, including the end of the
    // string, is declined.
    if (!is_upper(st.symbol[0])) return 0;
  } else if (mangled[0] == '_' && mangled[1] == 'Z' && mangled[2] == 'N') {
    st.symbol = mangled + 3;
    st.version = -1;
  } else {
    return 0;
  }

  size_t len = 0;
  for (; st.symbol[len]; ++len) {
    char c = st.symbol[len];
    if (st.version == 0 && c == '.') break; // a suffix such as ".llvm.1234" is ignored
    if (is_digit(c) || is_lower(c) || is_upper(c) || c == '_') continue;
    // Legacy names also carry escapes and dots; v0 names consist of letters, digits and '_' alone.
    if (st.version == -1 && (c == '$' || c == '.' || c == ':' || c == '@')) continue;
    return 0;
  }
  st.symbol_length = len;
  // No reference is being followed yet, so one at any position is allowed.
  st.backref_limit = len;

  bool ok = st.version == -1 ? demangle_legacy(st) : demangle_v0(st);
  return ok ? 1 : 0;
}

// Returns a NUL-terminated string that the caller releases with free(), or null when the symbol is
// declined or memory runs out.
char *demangle_rust(const char *mangled, int options) {
  rsym_growable_sink out;
  if (!demangle_rust_with_callback(mangled, options, growable_sink_append, &out)) {
    std::free(out.buf);
    return nullptr;
  }
  // Appends the terminating NUL, the single byte of the empty literal. It goes straight to the
  // sink because print() sends only text.
  growable_sink_append("", 1, &out);
  // The sink cannot report failure to the parser, so running out of memory shows only here; the
  // buffer has been freed by then.
  if (out.failed) return nullptr;
  return out.buf;
}
