// For tests of code that means to fail softly when memory runs out: a new
// handler that ends the process as a program's does, and ways to make the
// allocations that follow fail. Both belong in a death test's child.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

// A sanitizer's allocator reserves a huge address space and stops the
// process on a request it cannot meet: the limits below cannot be tested
// under it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QK_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifdef QK_TEST_SANITIZED_ALLOCATOR
constexpr bool sanitized_allocator = true;
#else
constexpr bool sanitized_allocator = false;
#endif

// The status of a process that an operator new ended.
constexpr int new_handler_status = 9;

// Like a program's new handler, one that never returns: code that is to fail
// softly must not come to operator new, nothrow or not, for what may fail.
inline void end_when_new_fails() {
  std::set_new_handler([] { _exit(new_handler_status); });
}

// Lets the process's address space grow by `headroom` bytes more, no further.
inline bool limit_address_space_growth(size_t headroom) {
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  unsigned long pages = 0;
  bool read = fscanf(statm, "%lu", &pages) == 1;
  fclose(statm);
  if (!read) return false;
  rlim_t size = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + headroom;
  struct rlimit limit = {size, size};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Leaves no memory to allocate at all: the address space may not grow, and
// every free block the allocator holds, of every size a small request may
// take, is taken (and never given back: the process is about to end).
inline bool exhaust_memory() {
  if (!limit_address_space_growth(0)) return false;
  // Kept in a volatile, or the compiler may drop an unused block's malloc.
  static void *volatile taken;
  for (size_t size = 8; size <= 4096; size += 8)
    do
      taken = malloc(size);
    while (taken != nullptr);
  return true;
}
