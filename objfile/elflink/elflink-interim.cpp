// Interim forms of services that the ELF linker calls and that belong to
// modules not yet in the library: the plugin object format's recogniser.
//
// Each is safe on any input. Every definition is weak, so the module that
// provides the real one takes its place without a clash; its author deletes
// the stand-in here.
#include "objfile/elflink/elflink.h"

#define ZORV_INTERIM __attribute__((weak))

// No plugin recogniser is registered: nothing is claimed.
ZORV_INTERIM bool zorv_plugin_call_linker_object_p(zorv *) {
  return false;
}
