// The example program linked by `make example`: a freestanding riscv64
// program with code, read-only data, initialised data and zero-filled data,
// so that its one link exercises every kind of section and the relocations
// between them.

long sys_write(int fd, const void *buf, unsigned long len);

static const char greeting[] = "Hello from a program linked by qk!\n";
// An array of pointers: data words the link must relocate.
static const char *const names[] = {"zero", "one", "two",   "three", "four",
                                    "five", "six", "seven", "eight", "nine"};
unsigned long argument = 30; // .data: external, so it is read at run time
static char line[64];        // .bss

static unsigned long put_text(char *out, unsigned long at, const char *text) {
  while (*text != '\0' && at < sizeof line - 1)
    out[at++] = *text++;
  return at;
}

static unsigned long put_number(char *out, unsigned long at, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && at < sizeof line - 1)
    out[at++] = digits[--n];
  return at;
}

static unsigned long fibonacci(unsigned long n) {
  unsigned long a = 0, b = 1;
  for (unsigned long i = 0; i < n; ++i) {
    unsigned long next = a + b;
    a = b;
    b = next;
  }
  return a;
}

int main(void) {
  sys_write(1, greeting, sizeof greeting - 1);
  unsigned long at = put_text(line, 0, "fibonacci(");
  at = put_number(line, at, argument);
  at = put_text(line, at, ") = ");
  unsigned long start = at;
  at = put_number(line, at, fibonacci(argument));
  unsigned long digits = at - start;
  at = put_text(line, at, " (");
  at = put_text(line, at, digits < 10 ? names[digits] : "many");
  at = put_text(line, at, " digits)\n");
  sys_write(1, line, at);
  return 0;
}
