// A library with an indirect function of its own that it does not export;
// its address is taken pc-relatively, stored in data and (in the other
// file) read through the GOT.
static int impl_fast(int x) {
  return x * 3;
}
static int impl_slow(int x) {
  return x + x + x;
}

// Looks only at its argument: it runs before the library is relocated.
static int (*pick(unsigned long hwcap))(int) {
  return (hwcap & (1ul << ('I' - 'A'))) != 0 ? impl_fast : impl_slow;
}
__attribute__((visibility("hidden"))) int tripled(int x) __attribute__((ifunc("pick")));

int (*const lib_stored)(int) = tripled;
int (*lib_through_got(void))(int);

__attribute__((noinline)) int (*lib_taken(void))(int) {
  return tripled;
}

int lib_calls(int x) {
  return tripled(x) + lib_stored(x) + lib_through_got()(x);
}

// 1 for each pair of addresses that agree.
int lib_same_addresses(void) {
  int (*const volatile *where)(int) = &lib_stored;
  return (*where == lib_taken()) + (lib_taken() == lib_through_got()) +
         (*where == lib_through_got());
}
