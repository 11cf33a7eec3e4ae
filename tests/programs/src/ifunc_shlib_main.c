// Uses a library whose indirect function is hidden in it.
#include <stdio.h>

int lib_calls(int x);
int lib_same_addresses(void);
extern int (*const lib_stored)(int);

int main(void) {
  printf("calls %d\n", lib_calls(5));
  printf("stored %d\n", lib_stored(7));
  printf("same addresses %d of 3\n", lib_same_addresses());
  return 0;
}
