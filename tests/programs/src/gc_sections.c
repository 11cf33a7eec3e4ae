// Section garbage collection: unused functions and data go, what main
// reaches (directly, through a pointer table, or as a constructor) stays.
#include <stdio.h>

int gc_unused_function(int x) { return x * 3; }
int gc_unused_data[64] = {1};
static int used_helper(int x) { return x + 1; }
int (*const table[])(int) = {used_helper};
static int started;
__attribute__((constructor)) static void keep_me(void) { started = 1; }

int main(void) {
  printf("%d %d\n", table[0](41), started);
  return 0;
}
