// Feeds arbitrary text to the demanglers, directly and through the entry
// under each style, with and without the verbose and no-limit options. Every
// result must be a NUL-terminated string (or none), every failure clean; the
// callback form must agree with the string form. The Ada demangler answers
// every name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demangle/demangle.h"

namespace {

void collect(const char *text, size_t length, void *opaque) {
  if (std::strlen(text) != length) abort(); // pieces are NUL-terminated at their length
  static_cast<std::string *>(opaque)->append(text, length);
}

void check_result(char *s) {
  if (s) std::free(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the input and a NUL, so the sanitizer sees any read past it.
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  const char *name = text.c_str();

  for (int options : {0, DEMANGLE_VERBOSE, DEMANGLE_NO_RECURSION_LIMIT}) {
    char *rust = demangle_rust(name, options);
    std::string pieces;
    int ok = demangle_rust_with_callback(name, options, collect, &pieces);
    if ((rust != nullptr) != (ok != 0)) abort();
    if (rust && pieces != rust) abort();
    check_result(rust);
  }
  check_result(demangle_d(name, 0));
  char *ada = demangle_ada(name);
  if (!ada) abort();
  check_result(ada);

  demangle_style saved = demangle_current_style;
  for (demangle_style style :
       {DEMANGLE_STYLE_AUTO, DEMANGLE_STYLE_RUST, DEMANGLE_STYLE_D, DEMANGLE_STYLE_ADA,
        DEMANGLE_STYLE_NONE}) {
    demangle_set_style(style);
    char *s = demangle_symbol(name, DEMANGLE_SHOW_PARAMS | DEMANGLE_FLAG_2);
    if (style == DEMANGLE_STYLE_NONE && (!s || std::strcmp(s, name) != 0)) abort();
    if (style == DEMANGLE_STYLE_ADA && !s) abort();
    check_result(s);
  }
  demangle_current_style = saved;
  return 0;
}
