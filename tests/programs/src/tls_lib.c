// Thread-local data of the library half of the thread-local test.
static __thread int lib_counter = 1000;
__thread int lib_exported[4] = {1, 2, 3, 4};

int lib_tls_bump(void) {
  lib_counter += lib_exported[3];
  return lib_counter;
}
