// The plugin of the run-time loading test; it calls the program that loaded it.
#include <unistd.h>

int host_callback(int x);
const char *plugin_name = "plugin";
static int state;

__attribute__((constructor)) static void plugin_loaded(void) { state = 100; }
__attribute__((destructor)) static void plugin_unloaded(void) {
  if (write(1, "plugin unloaded\n", 16) < 0) _exit(2);
}

int plugin_run(int x) { return host_callback(x) + state; }
