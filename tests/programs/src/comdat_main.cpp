// COMDAT groups: the same template instances and inline functions built in
// three files are one object at run time.
#include "comdat.h"
#include <cstdio>

int main() {
  file_a_bump();
  file_b_bump();
  registry<int>::count() += 1;
  ++*shared_counter();
  std::printf("count %d shared %d\n", registry<int>::count(), *shared_counter());
  std::printf("same instance %d %d\n",
              file_a_address() == reinterpret_cast<std::uintptr_t>(instance_address<long>()),
              file_b_address() == file_a_address());
  std::printf("twice %d %.1f inline %d\n", registry<int>::twice(21), registry<double>::twice(1.25),
              inline_variable);
  return 0;
}
