// Object stack: objects allocated one after another in large chunks and freed
// in reverse order -- freeing an object frees it and everything allocated
// after it.
//
// The front end keeps link-lifetime data (statements, expression nodes,
// memory regions, wildcard records) on object stacks, and builds short-lived
// arrays on one and frees them back after use. An object may also be grown
// byte by byte before it is finished; when it outgrows its chunk it is moved
// to a bigger one. The common operations are the inline functions below,
// working on the record's fields; the out-of-line functions manage chunks.
//
// Running out of memory is fatal: object_stack_failure_handler prints
// "memory exhausted" and exits with status 1 without running the exit list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The header at the start of every chunk.
struct object_stack_chunk {
  char *limit;              // end of this chunk
  object_stack_chunk *prev; // the next older chunk
};

using object_stack_alloc_fn = void *(*)(size_t size);
using object_stack_free_fn = void (*)(void *ptr);
using object_stack_alloc_arg_fn = void *(*)(void *arg, size_t size);
using object_stack_free_arg_fn = void (*)(void *arg, void *ptr);

struct object_stack {
  size_t chunk_size;         // size of a normal chunk in bytes
  object_stack_chunk *chunk; // the current (newest) chunk
  char *object_base;         // start of the object being built
  char *next_free;           // first free byte of the current chunk
  char *chunk_limit;         // end of the current chunk
  union {
    size_t i;
    void *p;
  } temp;                // scratch word for the inline operations
  size_t alignment_mask; // alignment - 1
  // Which member is in use is told by use_extra_arg.
  union {
    object_stack_alloc_fn plain;
    object_stack_alloc_arg_fn extra;
  } chunk_alloc;
  union {
    object_stack_free_fn plain;
    object_stack_free_arg_fn extra;
  } chunk_free;
  void *extra_arg;
  unsigned use_extra_arg : 1;
  // The current chunk may hold an empty object at its first position, so it
  // must not be freed when the object being built moves out of it.
  unsigned maybe_empty_object : 1;
  unsigned alloc_failed : 1; // cleared by begin; never set here
};

inline constexpr size_t object_stack_default_chunk_size = 4064;
inline constexpr size_t object_stack_default_alignment = 16;

// Called without arguments when a chunk cannot be allocated; must not return.
extern void (*object_stack_failure_handler)();
// Prints "memory exhausted" and calls exit(1).
[[noreturn]] void object_stack_default_failure();

// Chunk size 0 means 4064, alignment 0 means 16 (a power of two otherwise).
// Allocates the first chunk; returns 1.
int object_stack_begin(object_stack *s, size_t chunk_size, size_t alignment,
                       object_stack_alloc_fn chunk_alloc, object_stack_free_fn chunk_free);
// The same with chunk functions that take `arg` first.
int object_stack_begin_with_arg(object_stack *s, size_t chunk_size, size_t alignment,
                                object_stack_alloc_arg_fn chunk_alloc,
                                object_stack_free_arg_fn chunk_free, void *arg);
// Moves the object being built into a new chunk with room for n more bytes.
void object_stack_new_chunk(object_stack *s, size_t n);
// Frees `object` and everything allocated after it; a null object frees every
// chunk (the stack must then be begun again). Aborts when `object` was never
// allocated from the stack.
void object_stack_free(object_stack *s, void *object);
// 1 when `address` lies after the start and not beyond the limit of a chunk.
int object_stack_contains(object_stack *s, const void *address);
// Bytes taken by all chunks.
size_t object_stack_memory_used(object_stack *s);

// Inline operations.

// Start of the object being built.
inline void *object_stack_base(const object_stack *s) {
  return s->object_base;
}
// Where the next byte of the object being built goes.
inline void *object_stack_next_free(const object_stack *s) {
  return s->next_free;
}
// Bytes in the object being built.
inline size_t object_stack_object_size(const object_stack *s) {
  return static_cast<size_t>(s->next_free - s->object_base);
}
// Bytes the object being built can grow by without moving.
inline size_t object_stack_room(const object_stack *s) {
  return static_cast<size_t>(s->chunk_limit - s->next_free);
}

// Makes room for n more bytes of the object being built.
inline void object_stack_make_room(object_stack *s, size_t n) {
  if (object_stack_room(s) < n) object_stack_new_chunk(s, n);
}

// Grows the object being built by n bytes of undefined contents.
inline void object_stack_blank(object_stack *s, size_t n) {
  object_stack_make_room(s, n);
  s->next_free += n;
}

// Appends n bytes to the object being built.
inline void object_stack_grow(object_stack *s, const void *data, size_t n) {
  object_stack_make_room(s, n);
  if (n) memcpy(s->next_free, data, n);
  s->next_free += n;
}

// Appends n bytes and a NUL to the object being built.
inline void object_stack_grow0(object_stack *s, const void *data, size_t n) {
  // SIZE_MAX bytes can never be had: ask for them, and fail, instead of wrapping to 0.
  object_stack_make_room(s, n == SIZE_MAX ? n : n + 1);
  if (n) memcpy(s->next_free, data, n);
  s->next_free += n;
  *s->next_free++ = '\0';
}

// Appends one byte to the object being built.
inline void object_stack_1grow(object_stack *s, char c) {
  object_stack_make_room(s, 1);
  *s->next_free++ = c;
}

// Ends the object being built and returns it; the next object starts at the
// next aligned address.
inline void *object_stack_finish(object_stack *s) {
  char *object = s->object_base;
  if (s->next_free == object) s->maybe_empty_object = 1;
  uintptr_t next = (reinterpret_cast<uintptr_t>(s->next_free) + s->alignment_mask) &
                   ~static_cast<uintptr_t>(s->alignment_mask);
  if (next > reinterpret_cast<uintptr_t>(s->chunk_limit))
    next = reinterpret_cast<uintptr_t>(s->chunk_limit);
  s->next_free = s->object_base = s->next_free + (next - reinterpret_cast<uintptr_t>(s->next_free));
  return object;
}

// A finished object of n bytes (contents undefined).
inline void *object_stack_alloc(object_stack *s, size_t n) {
  object_stack_blank(s, n);
  return object_stack_finish(s);
}

// A finished object holding a copy of n bytes.
inline void *object_stack_copy(object_stack *s, const void *data, size_t n) {
  object_stack_grow(s, data, n);
  return object_stack_finish(s);
}

// A finished object holding a copy of n bytes followed by a NUL.
inline void *object_stack_copy0(object_stack *s, const void *data, size_t n) {
  object_stack_grow0(s, data, n);
  return object_stack_finish(s);
}

// Frees `object` and everything after it; stays inline while the object lies
// in the current chunk.
inline void object_stack_free_fast(object_stack *s, void *object) {
  char *o = static_cast<char *>(object);
  if (o > reinterpret_cast<char *>(s->chunk) && o < s->chunk_limit)
    s->next_free = s->object_base = o;
  else
    object_stack_free(s, object);
}
