// stdio and malloc: formatted output, a heap that grows and shrinks, qsort.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Sorts a shuffled heap array, counts the values that land on their own index, then resizes and
// clears the block.
static int by_value(const void *a, const void *b) {
  int x = *(const int *)a, y = *(const int *)b;
  return (x > y) - (x < y);
}

int main(void) {
  int n = 1000;
  int *v = malloc(n * sizeof *v);
  if (v == NULL) return 1;
  // 7919 and 1000 share no factor, so this yields each of 0 to 999 once; i = 1 gives 919.
  for (int i = 0; i < n; ++i) v[i] = (i * 7919) % n;
  qsort(v, n, sizeof *v, by_value);
  long sum = 0;
  for (int i = 0; i < n; ++i) sum += v[i] == i;
  printf("sorted %ld of %d\n", sum, n);
  v = realloc(v, 4 * n * sizeof *v);
  memset(v, 0, 4 * n * sizeof *v);
  free(v);
  char *s = strdup("heap string");
  printf("%s %zu %.3f %x %s\n", s, strlen(s), 3.14159, 48879, "end");
  free(s);
  fprintf(stderr, "to stderr\n");
  return 0;
}
