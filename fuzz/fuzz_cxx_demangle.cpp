// Feeds arbitrary text to the Itanium C++ demangler under a spread of
// options, to the Java variant and to the constructor/destructor queries.
// Every call must end cleanly; the callback form must give exactly the text
// of the string form, delivered in NUL-terminated pieces of at most 255.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demangle/cp-demangle.h"

namespace {

void collect(const char *text, size_t length, void *opaque) {
  if (length > 255 || std::strlen(text) != length) abort();
  static_cast<std::string *>(opaque)->append(text, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  const char *name = text.c_str();
  static const int option_sets[] = {
      0,
      DEMANGLE_SHOW_PARAMS,
      DEMANGLE_SHOW_PARAMS | DEMANGLE_VERBOSE | DEMANGLE_ACCEPT_TYPES,
      DEMANGLE_SHOW_PARAMS | DEMANGLE_RETURN_TYPE_AFTER,
      DEMANGLE_SHOW_PARAMS | DEMANGLE_OMIT_RETURN_TYPE | DEMANGLE_ACCEPT_TYPES,
      DEMANGLE_SHOW_PARAMS | DEMANGLE_NO_RECURSION_LIMIT,
  };
  for (int options : option_sets) {
    char *s = demangle_itanium(name, options);
    std::string pieces;
    int ok = demangle_itanium_with_callback(name, options, collect, &pieces);
    if ((s != nullptr) != (ok != 0)) abort();
    if (s && pieces != s) abort();
    std::free(s);
  }
  std::free(demangle_java(name));
  (void)demangle_itanium_ctor_kind(name);
  (void)demangle_itanium_dtor_kind(name);
  return 0;
}
