// One of the files that instantiate the shared templates.
#include "comdat.h"

std::uintptr_t file_a_address() { return reinterpret_cast<std::uintptr_t>(instance_address<long>()); }
int file_a_bump() {
  ++inline_variable;
  ++*shared_counter();
  return ++registry<int>::count();
}
