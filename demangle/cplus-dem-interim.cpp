// Stand-ins for the C++ demangler until it is written: every name is
// declined, so demangle_symbol moves on to the next demangler.
#include "demangle/demangle.h"

__attribute__((weak)) char *demangle_itanium(const char *, int) {
  return nullptr;
}
__attribute__((weak)) char *demangle_java(const char *) {
  return nullptr;
}
