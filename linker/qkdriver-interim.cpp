// Stand-ins for the services of the plugin host, the constructor sets and
// the object-only pass that the link driver calls, until those modules are
// written: no plugin is ever active, no set is built and no object-only
// input is recorded.
//
// Every definition is weak; the modules' own definitions replace them, and
// their author deletes this file.
#include "linker/qkdriver.h"

#define QK_INTERIM __attribute__((weak))

QK_INTERIM int plugin_call_all_symbols_read() {
  return 0;
}
