// RTTI across files: typeid of objects made elsewhere compares equal to the
// local typeid, dynamic_cast succeeds and fails as it should, and the type
// names are the mangled ones.
#include "rtti.h"
#include <cstdio>
#include <typeinfo>

int main() {
  for (int i = 0; i < 2; ++i) {
    shape *s = make_shape(i);
    bool is_circle = typeid(*s) == typeid(circle);
    std::printf("%s circle=%d cast=%s name=%s\n", s->kind(), is_circle,
                dynamic_cast<square *>(s) != nullptr ? "square" : "null", typeid(*s).name());
    delete s;
  }
  try {
    shape *s = make_shape(0);
    square &sq = dynamic_cast<square &>(*s);
    (void)sq;
  } catch (const std::bad_cast &) {
    std::printf("bad_cast\n");
  }
  return 0;
}
