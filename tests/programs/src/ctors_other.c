// The second file of the start-up order test: its own prioritised entries
// must sort among the first file's.
#include <unistd.h>

static void say(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  if (write(1, s, n) < 0) _exit(2);
}

__attribute__((constructor(150))) static void other_ctor_150(void) { say("other ctor 150\n"); }
__attribute__((destructor(150))) static void other_dtor_150(void) { say("other dtor 150\n"); }

void ctors_other_touch(void) { say("other touched\n"); }
