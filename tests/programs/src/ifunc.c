// An indirect function of our own: the resolver picks an implementation at
// load time; calls, a stored pointer and a pointer taken in another file all
// reach the same choice.
#include <stdio.h>

static int impl_fast(int x) { return x * 2; }
static int impl_slow(int x) { return x + x; }

// The resolver runs before relocation is complete, so it only looks at its
// argument (the hardware capabilities), which also keeps the compiler from
// resolving it at compile time.
static int (*pick(unsigned long hwcap))(int) {
  return (hwcap & (1ul << ('I' - 'A'))) != 0 ? impl_fast : impl_slow;
}
int doubled(int x) __attribute__((ifunc("pick")));

int (*const stored)(int) = doubled;
int (*ifunc_address_elsewhere(void))(int);

int main(void) {
  printf("%d %d %d\n", doubled(21), stored(5), ifunc_address_elsewhere()(7));
  printf("same pointer %d\n", stored == ifunc_address_elsewhere());
  // Read back from memory, so that the compiler cannot use what it knows
  // of the initialiser: the stored pointer is the one the code takes.
  int (*const volatile *where)(int) = &stored;
  printf("stored pointer %d %d\n", *where == doubled, *where == ifunc_address_elsewhere());
  return 0;
}
