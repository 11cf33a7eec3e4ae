// Feeding a stdio stream to a block digest (MD5, SHA-1): whole 4096-byte
// blocks go straight to the block function, the short tail through the
// buffered update, then the digest is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Returns 0 with the digest written, or 1 when the stream reports an error.
template <typename Context>
int digest_of_stream(FILE *stream, void *digest, void (*init)(Context *),
                     void (*process_blocks)(const void *, size_t, Context *),
                     void (*update)(const void *, size_t, Context *),
                     void *(*finish)(Context *, void *)) {
  constexpr size_t block_size = 4096;
  alignas(uint32_t) unsigned char buffer[block_size];
  Context ctx;
  init(&ctx);
  size_t sum;
  for (;;) {
    // Short reads are repeated until the block is full or the stream ends.
    sum = 0;
    size_t n;
    do {
      n = fread(buffer + sum, 1, block_size - sum, stream);
      sum += n;
    } while (sum < block_size && n != 0 && !feof(stream));
    if (sum < block_size)
      break;
    process_blocks(buffer, block_size, &ctx);
  }
  if (ferror(stream))
    return 1;
  if (sum > 0)
    update(buffer, sum, &ctx);
  finish(&ctx, digest);
  return 0;
}
