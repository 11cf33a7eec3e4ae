// C++ exceptions thrown in one file and caught in another, through frames
// with destructors, caught by base class, rethrown, and thrown from a
// library (a shared one when linked that way) into the program.
#include "exceptions.h"
#include <cstdio>

static int unwound;
struct guard {
  ~guard() { ++unwound; }
};

void throw_through(int depth) {
  guard g;
  if (depth == 0) throw_app(3);
  throw_through(depth - 1);
}

int main() {
  try {
    throw_app(1);
  } catch (const app_error &e) {
    std::printf("caught %s %d\n", e.what(), e.code);
  }
  try {
    throw_derived();
  } catch (const std::runtime_error &e) {
    std::printf("caught base %s\n", e.what());
  }
  try {
    throw_through(4);
  } catch (const app_error &e) {
    std::printf("unwound %d code %d\n", unwound, e.code);
  }
  try {
    try {
      throw 42;
    } catch (int) {
      throw;
    }
  } catch (int v) {
    std::printf("rethrown %d\n", v);
  }
  std::printf("library caught %d\n", lib_throw_and_catch(5));
  try {
    lib_throw(9);
  } catch (const app_error &e) {
    std::printf("from library %s %d\n", e.what(), e.code);
  }
  try {
    lib_throw(-1);
  } catch (const std::out_of_range &e) {
    std::printf("standard %s\n", e.what());
  }
  return 0;
}
