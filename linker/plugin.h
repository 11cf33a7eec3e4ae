// The compiler-plugin host: loads plugins named with -plugin and lets them
// claim inputs that hold intermediate code (link-time optimisation).
#pragma once

struct lang_input_statement_type;

// Loads the plugins given on the command line and runs their onload entry.
void plugin_load_plugins();
// Calls every plugin's cleanup handler and unloads the plugins (an
// exit-time step).
void plugin_call_cleanup();
// Lets every plugin see the link's symbols once all inputs are loaded: they
// then add the objects they compiled. Nonzero when a plugin reported an
// error (now or while claiming); plugin_error_plugin names it. Later inputs
// are not offered to the plugins.
int plugin_call_all_symbols_read();

// -plugin: opens the plugin's library; the plugin takes the -plugin-opt
// options that follow.
void plugin_add(const char *name);
// -plugin-opt: 0, or -1 when no plugin is there to take it.
int plugin_add_option(const char *option);
// The plugin that failed last, or "<no plugin>".
const char *plugin_error_plugin();
// --verbose=2 and above: trace the symbols the plugins report.
extern bool trace_plugin_symbols;

// Offers an opened input (or archive member) to the plugins; a plugin that
// claims it replaces the statement's descriptor with its own and sets the
// statement's `claimed` flag.
void plugin_maybe_claim(lang_input_statement_type *entry);
// Set once the plugins have read all symbols: later inputs are not offered.
extern bool claiming_closed;
