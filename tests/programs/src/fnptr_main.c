// Function pointers crossing between a program and a library: the address
// of a library function taken in both must be the same, callbacks from the
// library into the program work, and a library's pointer to the C library
// equals the program's.
#include <stdio.h>
#include <string.h>

typedef int (*binop)(int, int);
int lib_add(int a, int b);
binop lib_get_add(void);
int lib_apply(binop f, int a, int b);
void *lib_strlen_address(void);
extern binop lib_table[2];

static int mul(int a, int b) { return a * b; }

int main(void) {
  binop mine = lib_add;
  printf("same add %d\n", mine == lib_get_add());
  printf("table add %d\n", lib_table[0] == mine);
  printf("apply %d %d\n", lib_apply(mul, 6, 7), lib_apply(lib_add, 6, 7));
  printf("via table %d\n", lib_table[1](9, 4));
  printf("same strlen %d\n", lib_strlen_address() == (void *)strlen);
  return 0;
}
