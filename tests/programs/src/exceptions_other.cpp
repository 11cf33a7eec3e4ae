// Throwers for the exception test.
#include "exceptions.h"

void throw_app(int code) { throw app_error("app", code); }
void throw_derived() { throw derived_error(); }
