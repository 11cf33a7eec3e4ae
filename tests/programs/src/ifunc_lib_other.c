// Sees the library's indirect function as an outside symbol, so its address
// is read from the GOT.
int tripled(int x);
int (*lib_through_got(void))(int) {
  return tripled;
}
