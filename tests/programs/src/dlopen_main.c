// Loads a library at run time, finds its functions and data by name, lets
// it call back into the program (exported with --export-dynamic) and
// unloads it, running its destructor.
#include <dlfcn.h>
#include <stdio.h>

int host_value = 41;
int host_callback(int x) { return x + host_value; }

int main(void) {
  void *h = dlopen("./libplugin.so", RTLD_NOW);
  if (h == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 1;
  }
  int (*run)(int) = (int (*)(int))dlsym(h, "plugin_run");
  const char *const *name = (const char *const *)dlsym(h, "plugin_name");
  if (run == NULL || name == NULL) {
    printf("dlsym: %s\n", dlerror());
    return 1;
  }
  printf("%s %d\n", *name, run(1));
  printf("missing %s\n", dlsym(h, "plugin_missing") == NULL ? "null" : "found");
  fflush(stdout);
  dlclose(h);
  printf("closed\n");
  return 0;
}
