// Stand-in for the Ada demangler until it is written: every name is declined.
#include "demangle/demangle.h"

__attribute__((weak)) char *demangle_ada(const char *) {
  return nullptr;
}
