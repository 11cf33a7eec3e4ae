// The classes of the RTTI test, defined away from their users.
#include "rtti.h"

shape::~shape() = default;
const char *circle::kind() const { return "circle"; }
const char *square::kind() const { return "square"; }
shape *make_shape(int which) {
  if (which == 0) return new circle;
  return new square;
}
