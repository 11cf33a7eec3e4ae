// Checked allocation, the at-exit list and program_exit.
#include "utility/checked_alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The allocation functions turn a null result of the system allocator into a call of alloc_failed,
// which does not return, so their callers need no test. From there control goes to the failure
// hook, or to program_exit, which runs its own hook and then exits. Registering a function is what
// connects that hook to the exit list.
const char *alloc_program_name = "";
exit_list_block exit_list_first_block = {nullptr, 0, {}};
exit_list_block *exit_list_head = &exit_list_first_block;
void (*program_exit_hook)() = nullptr;
void (*alloc_failure_hook)(const char *message) = nullptr;

void alloc_set_program_name(const char *name) { alloc_program_name = name; }

void alloc_failed(size_t size) {
  const char *name = alloc_program_name ? alloc_program_name : "";
  // Made on the stack, with nothing left to allocate from; a name longer than
  // any path is cut rather than the message.
  char message[4096 + 64];
  // The longest text fits: 1 + 4096 + 2 + 25 + 20 digits + 7 characters and the NUL make 4152 of
  // 4160 bytes.
  snprintf(message, sizeof message, "\n%.4096s%sout of memory allocating %lu bytes\n", name,
           *name ? ": " : "", static_cast<unsigned long>(size));
  if (alloc_failure_hook)
    alloc_failure_hook(message);
  fputs(message, stderr);
  program_exit(1);
}

void *checked_malloc(size_t size) {
  // malloc(0) may return null, which would be taken for exhausted memory.
  if (size == 0)
    size = 1;
  void *p = malloc(size);
  if (!p)
    alloc_failed(size);
  return p;
}

void *checked_calloc(size_t count, size_t size) {
  if (count == 0 || size == 0)
    count = size = 1;
  void *p = calloc(count, size);
  if (!p) {
    // A product past size_t is reported as the largest size, as elsewhere.
    size_t total;
    alloc_failed(__builtin_mul_overflow(count, size, &total) ? SIZE_MAX : total);
  }
  return p;
}

void *checked_realloc(void *ptr, size_t size) {
  // A size of zero could make realloc free the block and return null.
  if (size == 0)
    size = 1;
  void *p = ptr ? realloc(ptr, size) : malloc(size);
  if (!p)
    alloc_failed(size);
  return p;
}

void *checked_memdup_pad(const void *src, size_t length, size_t size) {
  auto *p = static_cast<unsigned char *>(checked_malloc(size));
  // With a length of zero src is not touched, so it may be null.
  if (length)
    memcpy(p, src, length);
  if (length < size)
    memset(p + length, 0, size - length);
  return p;
}

char *checked_strdup(const char *s) {
  size_t len = strlen(s) + 1;
  return static_cast<char *>(memcpy(checked_malloc(len), s, len));
}

char *checked_strndup(const char *s, size_t n) {
  // strnlen looks at no more than n bytes, so s needs no terminator within them.
  size_t len = strnlen(s, n);
  auto *p = static_cast<char *>(checked_malloc(len + 1));
  memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

int exit_list_register(void (*fn)()) {
  // A hook that is already set stays, and the list then runs only if that hook calls
  // exit_list_run.
  if (!program_exit_hook)
    program_exit_hook = exit_list_run;
  // The 33rd registration finds the block full and puts a new one in front, which keeps the newest
  // functions at the head.
  if (exit_list_head->count >= 32) {
    // Plain malloc: a failed registration is reported, not fatal.
    auto *b = static_cast<exit_list_block *>(malloc(sizeof(exit_list_block)));
    if (!b)
      return -1;
    b->count = 0;
    b->next = exit_list_head;
    exit_list_head = b;
  }
  exit_list_head->fns[exit_list_head->count++] = fn;
  return 0;
}

void exit_list_run() {
  // With 33 functions, the new block's single entry runs first, then the first block from slot 31
  // down to 0.
  for (exit_list_block *b = exit_list_head; b; b = b->next)
    for (int i = b->count - 1; i >= 0; --i)
      b->fns[i]();
}

void program_exit(int status) {
  if (program_exit_hook)
    program_exit_hook();
  exit(status);
}
