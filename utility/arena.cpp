// Chunked arena: chunk management behind the inline fast path.
#include "utility/arena.h"

#include <cstdlib>

namespace {

char *chunk_start(arena_chunk *c) {
  return reinterpret_cast<char *>(c);
}
char *chunk_contents(arena_chunk *c) {
  return chunk_start(c) + arena_header_size;
}
char *chunk_end(arena_chunk *c) {
  return chunk_start(c) + arena_chunk_size;
}

// A fresh small-block chunk, not yet linked.
arena_chunk *new_small_chunk() {
  auto *c = static_cast<arena_chunk *>(malloc(arena_chunk_size));
  if (c) {
    c->next = nullptr;
    c->saved_position = nullptr;
  }
  return c;
}

// Whether `p` may be a block of the small-block chunk `c`. Blocks never
// overlap the header: accepting a pointer into it would let the next
// allocation overwrite the chunk list.
bool small_chunk_holds(arena_chunk *c, const char *p) {
  return p >= chunk_contents(c) && p < chunk_end(c);
}

} // namespace

arena *arena_create() {
  auto *a = static_cast<arena *>(malloc(sizeof(arena)));
  if (!a) return nullptr;
  arena_chunk *c = new_small_chunk();
  if (!c) {
    free(a);
    return nullptr;
  }
  a->chunks = c;
  a->position = chunk_contents(c);
  a->remaining = arena_chunk_space;
  return a;
}

void *arena_alloc(arena *a, size_t n) {
  size_t r = ((n ? n : 1) + (arena_alignment - 1)) & ~(arena_alignment - 1);
  // Rounding or the header wrapped around: no chunk can hold the block.
  if (r + arena_header_size < n) return nullptr;

  if (a->remaining < r) {
    if (r >= arena_large_size) {
      auto *c = static_cast<arena_chunk *>(malloc(r + arena_header_size));
      if (!c) return nullptr;
      c->next = a->chunks;
      c->saved_position = a->position;
      a->chunks = c;
      return chunk_contents(c);
    }
    // The tail of the current chunk is abandoned.
    arena_chunk *c = new_small_chunk();
    if (!c) return nullptr;
    c->next = a->chunks;
    a->chunks = c;
    a->position = chunk_contents(c);
    a->remaining = arena_chunk_space;
  }

  char *p = a->position;
  a->position = p + r;
  a->remaining -= static_cast<uint32_t>(r);
  return p;
}

void arena_destroy(arena *a) {
  arena_chunk *c = a->chunks;
  while (c) {
    arena_chunk *next = c->next;
    free(c);
    c = next;
  }
  free(a);
}

void arena_release_to(arena *a, void *block) {
  char *b = static_cast<char *>(block);

  // Find the chunk holding the block, and the last small-block chunk met
  // before it: everything up to that one is newer than the block.
  arena_chunk *target = nullptr;
  arena_chunk *last_small = nullptr;
  for (arena_chunk *c = a->chunks; c; c = c->next) {
    if (!c->saved_position) {
      if (small_chunk_holds(c, b)) {
        target = c;
        break;
      }
      last_small = c;
    } else if (b == chunk_contents(c)) {
      target = c;
      break;
    }
  }
  if (!target) abort();

  if (target->saved_position) {
    // A large block: it and every newer chunk go; small blocks resume from
    // the position saved with it, in the first small-block chunk behind it.
    char *saved = target->saved_position;
    arena_chunk *after = target->next;
    arena_chunk *c = a->chunks;
    while (c != after) {
      arena_chunk *next = c->next;
      free(c);
      c = next;
    }
    a->chunks = after;
    arena_chunk *small = after;
    while (small->saved_position)
      small = small->next;
    a->position = saved;
    a->remaining = static_cast<uint32_t>(chunk_end(small) - saved);
    return;
  }

  // A small block. Chunks up to and including last_small are newer than it.
  arena_chunk *c = a->chunks;
  if (last_small) {
    arena_chunk *stop = last_small->next;
    while (c != stop) {
      arena_chunk *next = c->next;
      free(c);
      c = next;
    }
  }
  // Only large chunks opened while `target` was current remain in front of
  // it; those whose saved position lies after the block are newer than it.
  arena_chunk **link = &a->chunks;
  *link = c;
  while (c != target) {
    arena_chunk *next = c->next;
    if (c->saved_position > b) {
      free(c);
    } else {
      *link = c;
      link = &c->next;
    }
    c = next;
  }
  *link = target;
  a->position = b;
  a->remaining = static_cast<uint32_t>(chunk_end(target) - b);
}
