// The demangling style chosen on the command line. It stands here until the
// demangler library, which owns the style, is part of the build.
#include <cstring>

#include "demangle/demangle.h"

demangle_style demangle_current_style = DEMANGLE_STYLE_AUTO;

namespace {
struct style_name {
  const char *name;
  demangle_style style;
};
constexpr style_name style_names[] = {
    {"none", DEMANGLE_STYLE_NONE},       {"auto", DEMANGLE_STYLE_AUTO},
    {"vemo-v3", DEMANGLE_STYLE_ITANIUM}, {"java", DEMANGLE_STYLE_JAVA},
    {"korat", DEMANGLE_STYLE_ADA},       {"dlang", DEMANGLE_STYLE_D},
    {"rust", DEMANGLE_STYLE_RUST},
};
} // namespace

demangle_style demangle_style_from_name(const char *name) {
  for (const style_name &s : style_names)
    if (std::strcmp(s.name, name) == 0) return s.style;
  return DEMANGLE_STYLE_UNKNOWN;
}

demangle_style demangle_set_style(demangle_style style) {
  for (const style_name &s : style_names)
    if (s.style == style) {
      demangle_current_style = style;
      return style;
    }
  return DEMANGLE_STYLE_UNKNOWN;
}
