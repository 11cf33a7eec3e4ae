// The example program linked by `make example`: an ordinary C program built
// by the compiler driver against the C library, dynamically (the driver's
// default: a position-independent executable). Its one link takes in the
// start-up files, libc.so through its input script, thread-local data, a
// library call through the PLT and data the dynamic loader must relocate.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static __thread int calls; // per-thread counter, in the TLS segment

static const char *const words[] = {"relocate", "link", "resolve", "load", "run"};

static int by_name(const void *a, const void *b) {
  ++calls;
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}

int main(void) {
  const char *sorted[sizeof words / sizeof words[0]];
  memcpy(sorted, words, sizeof words);
  qsort(sorted, sizeof sorted / sizeof sorted[0], sizeof sorted[0], by_name);
  printf("Hello from a program linked by qk!\n");
  printf("sorted:");
  for (size_t i = 0; i < sizeof sorted / sizeof sorted[0]; ++i)
    printf(" %s", sorted[i]);
  printf(" (%s comparisons)\n", calls > 0 ? "some" : "no");
  return 0;
}
