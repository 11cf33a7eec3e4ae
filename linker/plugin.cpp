// The compiler-plugin host. Not part of this build yet: no plugin is loaded.
#include "linker/plugin.h"

#include "linker/qkmisc.h"

void plugin_load_plugins() {}
void plugin_call_cleanup() {}

// Loading plugins is not part of this build yet: a plugin named on the
// command line ends the run rather than being skipped silently.
bool trace_plugin_symbols;

namespace {
const char *failed_plugin_name;
} // namespace

void plugin_add(const char *name) {
  info_stderr("%F%P: %s: error loading plugin: %s\n", name,
              "compiler plugins are not supported by this build");
}

int plugin_add_option(const char *) {
  // No plugin can have been loaded to take the option.
  failed_plugin_name = "<no plugin>";
  return -1;
}

const char *plugin_error_plugin() {
  return failed_plugin_name != nullptr ? failed_plugin_name : "<no plugin>";
}

bool claiming_closed;

// No plugin is ever loaded, so nothing is claimed.
void plugin_maybe_claim(lang_input_statement_type *) {}
