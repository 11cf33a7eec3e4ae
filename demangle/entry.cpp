// The door into the demanglers: the process-wide style, the names of the
// styles, and demangle_symbol, which tries the demanglers the style enables
// in a fixed order (Rust first, because a legacy Rust symbol is also a
// well-formed C++ name).
#include <cstring>

#include "demangle/demangle.h"
#include "utility/checked_alloc.h"

demangle_style demangle_current_style = DEMANGLE_STYLE_AUTO;

const demangle_style_entry demangle_style_table[] = {
    {"none", DEMANGLE_STYLE_NONE, "Demangling disabled"},
    {"auto", DEMANGLE_STYLE_AUTO, "Automatic selection based on executable"},
    {"vemo-v3", DEMANGLE_STYLE_ITANIUM, "VEMO (vornxx) V3 (Itanium C++ ABI) style demangling"},
    {"java", DEMANGLE_STYLE_JAVA, "Java style demangling"},
    {"korat", DEMANGLE_STYLE_ADA, "KORAT style demangling"},
    {"dlang", DEMANGLE_STYLE_D, "DLANG style demangling"},
    {"rust", DEMANGLE_STYLE_RUST, "Rust style demangling"},
    {nullptr, DEMANGLE_STYLE_UNKNOWN, nullptr},
};

demangle_style demangle_style_from_name(const char *name) {
  for (const demangle_style_entry *e = demangle_style_table; e->name; ++e)
    if (std::strcmp(e->name, name) == 0) return e->value;
  return DEMANGLE_STYLE_UNKNOWN;
}

demangle_style demangle_set_style(demangle_style style) {
  for (const demangle_style_entry *e = demangle_style_table; e->name; ++e)
    if (e->value == style) {
      demangle_current_style = style;
      return style;
    }
  return DEMANGLE_STYLE_UNKNOWN;
}

char *demangle_symbol(const char *mangled, int options) {
  if (demangle_current_style == DEMANGLE_STYLE_NONE) return checked_strdup(mangled);

  // A caller's own style bits override the current style completely.
  if ((options & DEMANGLE_STYLE_BITS) == 0) options |= demangle_current_style & DEMANGLE_STYLE_BITS;

  char *res;
  if (options & (DEMANGLE_STYLE_RUST | DEMANGLE_STYLE_AUTO)) {
    res = demangle_rust(mangled, options);
    if (res || (options & DEMANGLE_STYLE_RUST)) return res;
  }
  if (options & (DEMANGLE_STYLE_ITANIUM | DEMANGLE_STYLE_AUTO)) {
    res = demangle_itanium(mangled, options);
    if (res || (options & DEMANGLE_STYLE_ITANIUM)) return res;
  }
  if (options & DEMANGLE_STYLE_JAVA) {
    res = demangle_java(mangled);
    if (res) return res;
  }
  if (options & DEMANGLE_STYLE_ADA) return demangle_ada(mangled);
  if (options & (DEMANGLE_STYLE_D | DEMANGLE_STYLE_AUTO)) {
    res = demangle_d(mangled, options);
    if (res) return res;
  }
  return nullptr;
}
