// Start-up and exit order: constructors and destructors with priorities,
// hand-made .preinit_array/.init_array/.fini_array entries and atexit
// handlers, all in one order the C runtime guarantees.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Unbuffered writes: the order must not depend on stdio being alive.
static void say(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  if (write(1, s, n) < 0) _exit(2);
}

__attribute__((constructor(200))) static void ctor_200(void) { say("ctor 200\n"); }
__attribute__((constructor(101))) static void ctor_101(void) { say("ctor 101\n"); }
__attribute__((constructor)) static void ctor_plain(void) { say("ctor plain\n"); }
__attribute__((destructor(101))) static void dtor_101(void) { say("dtor 101\n"); }
__attribute__((destructor(200))) static void dtor_200(void) { say("dtor 200\n"); }
__attribute__((destructor)) static void dtor_plain(void) { say("dtor plain\n"); }

static void preinit(int argc, char **argv, char **envp) {
  (void)argv, (void)envp;
  say(argc > 0 ? "preinit\n" : "preinit without arguments\n");
}
static void init_entry(void) { say("init_array entry\n"); }
static void fini_entry(void) { say("fini_array entry\n"); }
__attribute__((section(".preinit_array"), used)) static void (*preinit_p)(int, char **,
                                                                           char **) = preinit;
__attribute__((section(".init_array"), used)) static void (*init_p)(void) = init_entry;
__attribute__((section(".fini_array"), used)) static void (*fini_p)(void) = fini_entry;

static void at_exit_1(void) { say("atexit 1\n"); }
static void at_exit_2(void) { say("atexit 2\n"); }

extern void ctors_other_touch(void);

int main(void) {
  atexit(at_exit_1);
  atexit(at_exit_2);
  ctors_other_touch();
  say("main\n");
  return 0;
}
