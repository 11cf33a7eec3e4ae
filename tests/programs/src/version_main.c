// Uses the versioned library: the default version binds at link time; the
// dynamic loader's versioned lookup finds both versions and not the hidden
// helper.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

int vapi(void);
int vapi_only_in_2(void);
int vapi_total(void);

int main(void) {
  printf("vapi %d only %d total %d\n", vapi(), vapi_only_in_2(), vapi_total());
  void *self = dlopen("libversion.so", RTLD_NOW | RTLD_NOLOAD);
  if (self == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 1;
  }
  int (*v1)(void) = (int (*)(void))dlvsym(self, "vapi", "VAPI_1");
  int (*v2)(void) = (int (*)(void))dlvsym(self, "vapi", "VAPI_2");
  printf("VAPI_1 %d VAPI_2 %d\n", v1 ? v1() : -1, v2 ? v2() : -1);
  printf("hidden %s\n", dlsym(self, "vapi_hidden_helper") == NULL ? "not found" : "found");
  return 0;
}
