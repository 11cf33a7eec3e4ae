// The demangling style: which demanglers are tried on a mangled name. The
// command line chooses it (--demangle=STYLE) by name.
#pragma once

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

// The current style, initially DEMANGLE_STYLE_AUTO.
extern demangle_style demangle_current_style;
// The style of that exact name ("none", "auto", "vemo-v3", "java", "korat",
// "dlang", "rust"), or DEMANGLE_STYLE_UNKNOWN.
demangle_style demangle_style_from_name(const char *name);
// Makes a known style current and returns it; 0 (nothing changed) otherwise.
demangle_style demangle_set_style(demangle_style style);
