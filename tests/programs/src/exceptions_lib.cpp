// The library half of the exception test: it throws to its caller and
// catches what it throws itself.
#include "exceptions.h"
#include <vector>

void lib_throw(int x) {
  if (x < 0) {
    std::vector<int> v;
    (void)v.at(1);
  }
  throw app_error("lib", x);
}

int lib_throw_and_catch(int x) {
  try {
    lib_throw(x);
  } catch (const app_error &e) {
    return e.code * 10;
  }
  return 0;
}
