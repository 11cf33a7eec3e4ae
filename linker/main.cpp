// The qk executable: everything happens in qk_main.
#include "linker/qkmain.h"

#include <malloc.h>

namespace {

// A link allocates and frees many large blocks (each file's relocations and
// local symbols, section contents, the merge tables). By default the C
// library hands every block of more than 128 KiB back to the system when it
// is freed and gives memory at the top of the heap back as soon as 128 KiB
// are free there; the next block of that size then costs fresh pages, each
// zeroed by the kernel on first touch. Keeping freed memory in the heap
// lets it be used again.
void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
}

} // namespace

int main(int argc, char **argv) {
  tune_allocator();
  return qk_main(argc, argv);
}
