// The qk executable: everything happens in qk_main.
#include "linker/qkmain.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace {

// A link allocates and frees many large blocks (each file's relocations and
// local symbols, section contents, the merge tables). By default the C
// library hands every block of more than 128 KiB back to the system when it
// is freed and gives memory at the top of the heap back as soon as 128 KiB
// are free there; the next block of that size then costs fresh pages, each
// zeroed by the kernel on first touch. Keeping freed memory in the heap
// lets it be used again.
//
// The heap is also set up once, at the start, much larger than most links
// need (the system gives it pages only as they are touched), and asked for
// in huge pages where the system has them for those who ask: a link touches
// hundreds of megabytes of fresh heap, and faulting it in 4 KiB pages one
// at a time costs more than a tenth of the link. Growing the heap later
// would make its new part a mapping of its own, without that request: the
// heap is not given back, so it only grows past the first setting in links
// larger than that. Under a limit on the process's address space or data
// the heap is left to grow as it needs: the reservation would count against
// it.
constexpr size_t heap_reserve = size_t(1) << 30;

bool unlimited(int resource) {
  struct rlimit limit;
  return getrlimit(resource, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

bool memory_unlimited() {
  return unlimited(RLIMIT_AS) && unlimited(RLIMIT_DATA);
}

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  if (!memory_unlimited()) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    // Each further thread that allocates would otherwise get a heap of its
    // own, which takes 64 MiB of address space however little it holds: a
    // link on many threads would run out of a limited address space long
    // before the same link on one. The threads share the one heap instead.
    if (!unlimited(RLIMIT_AS)) mallopt(M_ARENA_MAX, 1);
    return;
  }
  mallopt(M_TRIM_THRESHOLD, int(heap_reserve + (size_t(256) << 20)));
  // Only what this first block makes the heap grow by is asked for in huge
  // pages (an allocator that does not take its memory from the heap leaves
  // the program break where it was).
  void *before = sbrk(0);
  mallopt(M_TOP_PAD, int(heap_reserve));
  void *first = malloc(size_t(1) << 20);
  // The block is wanted for its effect on the heap alone: the compiler must
  // not leave out the allocation.
  asm volatile("" : : "r"(first) : "memory");
  mallopt(M_TOP_PAD, 16 << 20);
  void *after = sbrk(0);
  free(first);
  long page = sysconf(_SC_PAGESIZE);
  if (first == nullptr || before == reinterpret_cast<void *>(-1) ||
      after == reinterpret_cast<void *>(-1) || page <= 0)
    return;
  uintptr_t from = (reinterpret_cast<uintptr_t>(before) + uintptr_t(page) - 1) &
                   ~uintptr_t(page - 1);
  uintptr_t to = reinterpret_cast<uintptr_t>(after);
  if (to > from && to - from >= heap_reserve / 2)
    madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
}

} // namespace

int main(int argc, char **argv) {
  tune_allocator();
  return qk_main(argc, argv);
}
