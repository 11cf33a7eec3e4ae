// Object stack: chunk management behind the inline operations.
#include "utility/object_stack.h"

#include <cstdio>
#include <cstdlib>

void (*object_stack_failure_handler)() = object_stack_default_failure;

void object_stack_default_failure() {
  fputs("memory exhausted\n", stderr);
  // Deliberately not program_exit: the exit list does not run.
  exit(1);
}

namespace {

constexpr size_t header_size = sizeof(object_stack_chunk);

[[noreturn]] void fail() {
  object_stack_failure_handler();
  // A handler that returns would leave the caller writing through a null chunk.
  abort();
}

char *chunk_start(object_stack_chunk *c) {
  return reinterpret_cast<char *>(c);
}

char *align_up(char *p, size_t mask) {
  uintptr_t u = reinterpret_cast<uintptr_t>(p);
  return p + (((u + mask) & ~static_cast<uintptr_t>(mask)) - u);
}

// Where the first object of chunk c starts.
char *first_object(object_stack_chunk *c, size_t mask) {
  return align_up(chunk_start(c) + header_size, mask);
}

object_stack_chunk *call_alloc(object_stack *s, size_t size) {
  void *p =
      s->use_extra_arg ? s->chunk_alloc.extra(s->extra_arg, size) : s->chunk_alloc.plain(size);
  if (!p) fail();
  return static_cast<object_stack_chunk *>(p);
}

void call_free(object_stack *s, object_stack_chunk *c) {
  if (s->use_extra_arg)
    s->chunk_free.extra(s->extra_arg, c);
  else
    s->chunk_free.plain(c);
}

void begin_common(object_stack *s, size_t chunk_size, size_t alignment) {
  s->chunk_size = chunk_size ? chunk_size : object_stack_default_chunk_size;
  // Every chunk must at least hold its header.
  if (s->chunk_size < header_size) s->chunk_size = header_size;
  s->alignment_mask = (alignment ? alignment : object_stack_default_alignment) - 1;
  s->maybe_empty_object = 0;
  s->alloc_failed = 0;
  object_stack_chunk *c = call_alloc(s, s->chunk_size);
  s->chunk = c;
  s->chunk_limit = c->limit = chunk_start(c) + s->chunk_size;
  c->prev = nullptr;
  // A chunk too small for its own header and alignment holds nothing; the
  // first allocation then opens a proper one.
  char *first = first_object(c, s->alignment_mask);
  if (reinterpret_cast<uintptr_t>(first) > reinterpret_cast<uintptr_t>(s->chunk_limit))
    first = s->chunk_limit;
  s->object_base = s->next_free = first;
}

} // namespace

int object_stack_begin(object_stack *s, size_t chunk_size, size_t alignment,
                       object_stack_alloc_fn chunk_alloc, object_stack_free_fn chunk_free) {
  s->chunk_alloc.plain = chunk_alloc;
  s->chunk_free.plain = chunk_free;
  s->extra_arg = nullptr;
  s->use_extra_arg = 0;
  begin_common(s, chunk_size, alignment);
  return 1;
}

int object_stack_begin_with_arg(object_stack *s, size_t chunk_size, size_t alignment,
                                object_stack_alloc_arg_fn chunk_alloc,
                                object_stack_free_arg_fn chunk_free, void *arg) {
  s->chunk_alloc.extra = chunk_alloc;
  s->chunk_free.extra = chunk_free;
  s->extra_arg = arg;
  s->use_extra_arg = 1;
  begin_common(s, chunk_size, alignment);
  return 1;
}

void object_stack_new_chunk(object_stack *s, size_t n) {
  object_stack_chunk *old = s->chunk;
  size_t size = static_cast<size_t>(s->next_free - s->object_base);
  size_t mask = s->alignment_mask;

  // Room for the object, n more bytes and the alignment padding; over that
  // an eighth of the object plus 100 bytes, so that a growing object is not
  // copied at every step (the 100 also covers the header).
  size_t need;
  if (__builtin_add_overflow(n, size, &need) || __builtin_add_overflow(need, mask, &need)) fail();
  size_t new_size;
  if (__builtin_add_overflow(need, size / 8 + 100, &new_size)) {
    // No room for the slack; the header must still fit.
    if (__builtin_add_overflow(need, header_size, &new_size)) fail();
  }
  if (new_size < s->chunk_size) new_size = s->chunk_size;

  object_stack_chunk *c = call_alloc(s, new_size);
  s->chunk = c;
  s->chunk_limit = c->limit = chunk_start(c) + new_size;
  c->prev = old;

  char *base = first_object(c, mask);
  if (size) memcpy(base, s->object_base, size);

  // The old chunk held nothing but the object just moved: it can go, unless
  // an empty object was finished at its first position.
  if (old && !s->maybe_empty_object && s->object_base == first_object(old, mask)) {
    c->prev = old->prev;
    call_free(s, old);
  }

  s->object_base = base;
  s->next_free = base + size;
  s->maybe_empty_object = 0;
}

void object_stack_free(object_stack *s, void *object) {
  char *o = static_cast<char *>(object);
  object_stack_chunk *c = s->chunk;
  // A pointer into a chunk's header was never handed out; taking it would
  // let the next object overwrite the header.
  while (c && !(o >= chunk_start(c) + header_size && o <= c->limit)) {
    object_stack_chunk *prev = c->prev;
    call_free(s, c);
    s->maybe_empty_object = 1;
    c = prev;
  }
  s->chunk = c;
  if (c) {
    s->object_base = s->next_free = o;
    s->chunk_limit = c->limit;
  } else {
    if (o) abort();
    s->object_base = s->next_free = s->chunk_limit = nullptr;
  }
}

int object_stack_contains(object_stack *s, const void *address) {
  const char *a = static_cast<const char *>(address);
  for (object_stack_chunk *c = s->chunk; c; c = c->prev)
    if (a > chunk_start(c) && a <= c->limit) return 1;
  return 0;
}

size_t object_stack_memory_used(object_stack *s) {
  size_t used = 0;
  for (object_stack_chunk *c = s->chunk; c; c = c->prev)
    used += static_cast<size_t>(c->limit - chunk_start(c));
  return used;
}
