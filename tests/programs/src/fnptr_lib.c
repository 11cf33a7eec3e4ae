// The library half of the function-pointer test.
#include <string.h>

typedef int (*binop)(int, int);
int lib_add(int a, int b) { return a + b; }
static int sub(int a, int b) { return a - b; }
binop lib_table[2] = {lib_add, sub};
binop lib_get_add(void) { return lib_add; }
int lib_apply(binop f, int a, int b) { return f(a, b); }
void *lib_strlen_address(void) { return (void *)strlen; }
