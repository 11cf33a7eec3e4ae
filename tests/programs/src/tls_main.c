// Thread-local variables defined in this file, in another file and (when
// linked that way) in a shared library, read from the main thread and a
// second thread that must see its own fresh copies.
#include <pthread.h>
#include <stdio.h>

extern __thread int other_counter;
extern __thread char other_name[16];
int other_bump(void);
int lib_tls_bump(void);
#ifdef LIBRARY_TLS_INITIAL_EXEC
// Local exec cannot reach another module's thread-local data.
extern __thread int lib_exported[4] __attribute__((tls_model("initial-exec")));
#else
extern __thread int lib_exported[4];
#endif

__thread int main_counter = 100;
static __thread long main_zero;

static void *worker(void *arg) {
  (void)arg;
  lib_exported[0] += 10;
  main_counter += 5;
  main_zero += 2;
  printf("thread %d %ld %d %d %s\n", main_counter, main_zero, other_bump(), lib_tls_bump(),
         other_name);
  return NULL;
}

int main(void) {
  main_counter += 1;
  main_zero += 1;
  printf("main %d %ld %d %d %s\n", main_counter, main_zero, other_bump(), lib_tls_bump(),
         other_name);
  pthread_t t;
  if (pthread_create(&t, NULL, worker, NULL) != 0) return 1;
  pthread_join(t, NULL);
  printf("main %d %ld %d %d\n", main_counter, main_zero, other_bump(), lib_tls_bump());
  printf("library data %d %d\n", lib_exported[0], lib_exported[2]);
  return 0;
}
