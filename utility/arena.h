// Chunked arena: many small blocks handed out quickly and freed all at once.
//
// Every object descriptor keeps its sections, symbols, relocations and names
// in one arena and destroys it on close; string hash tables keep their
// entries in one. Small blocks are carved from 4064-byte chunks; a block of
// 512 bytes or more that does not fit the current chunk gets a chunk of its
// own, so it neither wastes the rest of the current chunk nor forces a new
// one. arena_release_to frees a block together with everything allocated
// after it, which lets a reader drop a tentatively read object.
//
// Exhaustion is reported by a null result only: the arena prints nothing and
// a failed allocation leaves the arena as it was.
#pragma once

#include <cstddef>
#include <cstdint>

// The header at the start of every chunk.
struct arena_chunk {
  arena_chunk *next; // the next older chunk
  // Null for a chunk of small blocks; for a chunk holding one large block,
  // the arena's current position when that block was allocated.
  char *saved_position;
};

struct arena {
  char *position;      // first free byte of the current small-block chunk
  uint32_t remaining;  // free bytes from position to the end of that chunk
  arena_chunk *chunks; // newest chunk; the list ends with the first small chunk
};

inline constexpr size_t arena_chunk_size = 4064;
inline constexpr size_t arena_header_size = sizeof(arena_chunk);
inline constexpr size_t arena_chunk_space = arena_chunk_size - arena_header_size;
inline constexpr size_t arena_alignment = 8;
inline constexpr size_t arena_large_size = 512;

static_assert(arena_header_size == 2 * sizeof(void *));
static_assert(arena_header_size % arena_alignment == 0);

// A new arena with one empty small-block chunk, or null when memory is short.
arena *arena_create();
// A block of at least n bytes, 8-byte aligned, contents undefined; null when
// memory is short or n is too large to be represented.
void *arena_alloc(arena *a, size_t n);
// Frees every chunk and the arena record.
void arena_destroy(arena *a);
// Frees `block` and everything allocated after it; the next allocation
// reuses block's place. Aborts when `block` is not a block of this arena.
void arena_release_to(arena *a, void *block);

// The common case of arena_alloc, inlined at the call site: a compare, an add
// and a subtract. A size whose rounding wraps around falls through to
// arena_alloc, which refuses it, rather than yielding a zero-sized block.
inline void *arena_alloc_fast(arena *a, size_t n) {
  size_t r = ((n ? n : 1) + (arena_alignment - 1)) & ~(arena_alignment - 1);
  if (r >= n && a->remaining >= r) {
    char *p = a->position;
    a->position = p + r;
    a->remaining -= static_cast<uint32_t>(r);
    return p;
  }
  return arena_alloc(a, n);
}
