// Symbol demangling: turns the mangled names that compilers give to C++, D,
// Rust and Ada entities back into readable text for messages and listings.
// One process-wide style says which demanglers are tried; demangle_symbol is
// the single door in. The demanglers print nothing: a name they do not accept
// gives no result.
#pragma once

#include <cstddef>
#include <cstdint>

enum demangle_style : int32_t {
  DEMANGLE_STYLE_UNKNOWN = 0, // what an unknown name maps to; not a style
  DEMANGLE_STYLE_NONE = -1,
  DEMANGLE_STYLE_AUTO = 0x100,
  DEMANGLE_STYLE_ITANIUM = 0x4000,
  DEMANGLE_STYLE_JAVA = 0x4,
  DEMANGLE_STYLE_ADA = 0x8000,
  DEMANGLE_STYLE_D = 0x10000,
  DEMANGLE_STYLE_RUST = 0x20000,
};

// Option bits; a style value doubles as a set of them.
constexpr int DEMANGLE_SHOW_PARAMS = 0x1;
constexpr int DEMANGLE_FLAG_2 = 0x2; // passed along with DEMANGLE_SHOW_PARAMS; read by no one
constexpr int DEMANGLE_JAVA = 0x4;
constexpr int DEMANGLE_VERBOSE = 0x8;
constexpr int DEMANGLE_ACCEPT_TYPES = 0x10;
constexpr int DEMANGLE_RETURN_TYPE_AFTER = 0x20;
constexpr int DEMANGLE_OMIT_RETURN_TYPE = 0x40;
constexpr int DEMANGLE_NO_RECURSION_LIMIT = 0x40000;
// The six positive style values (auto, Itanium, Java, Ada, D, Rust).
constexpr int DEMANGLE_STYLE_BITS = 0x3c104;

struct demangle_style_entry {
  const char *name;
  demangle_style value;
  const char *description;
};
// The seven styles in order, ended by a row of nulls.
extern const demangle_style_entry demangle_style_table[];

// The current style, initially DEMANGLE_STYLE_AUTO.
extern demangle_style demangle_current_style;
// The style of that exact name ("none", "auto", "vemo-v3", "java", "korat",
// "dlang", "rust"), or DEMANGLE_STYLE_UNKNOWN.
demangle_style demangle_style_from_name(const char *name);
// Makes a known style current and returns it; 0 (nothing changed) otherwise.
demangle_style demangle_set_style(demangle_style style);

// The demangled form of `mangled` in a new block (release with free), or
// null when no enabled demangler accepts it. Under style "none" a copy.
char *demangle_symbol(const char *mangled, int options);

// Receives the output in pieces; `text` is NUL-terminated at `length` and
// valid only during the call.
using demangle_sink_fn = void (*)(const char *text, size_t length, void *opaque);

// Rust, legacy ("_ZN...17h<hash>E") and v0 ("_R...") symbols.
char *demangle_rust(const char *mangled, int options);
// 1 on success, 0 otherwise; pieces may reach the sink even on failure.
int demangle_rust_with_callback(const char *mangled, int options, demangle_sink_fn sink,
                                void *opaque);

// D symbols ("_D..."); the options are accepted and not used.
char *demangle_d(const char *mangled, int options);

// Itanium C++ ABI symbols, and their Java variant (fixed options 0x25).
char *demangle_itanium(const char *mangled, int options);
char *demangle_java(const char *mangled);

// Ada external names; never null: a name it does not understand comes back
// as "<" name ">".
char *demangle_ada(const char *mangled);
