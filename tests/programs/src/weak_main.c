// Weak symbols: a weak definition that a strong one in another file
// overrides, one that stays, and weak references to what nobody defines
// (they read as null and must not pull anything in).
#include <stdio.h>

__attribute__((weak)) const char *overridden(void) { return "weak overridden"; }
__attribute__((weak)) const char *kept(void) { return "weak kept"; }
__attribute__((weak)) int weak_data = 1;
extern void missing_function(void) __attribute__((weak));
extern int missing_data __attribute__((weak));

int main(void) {
  printf("%s\n%s\n", overridden(), kept());
  printf("data %d\n", weak_data);
  printf("missing function %s\n", missing_function == NULL ? "null" : "present");
  printf("missing data %s\n", &missing_data == NULL ? "null" : "present");
  return 0;
}
