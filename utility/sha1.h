// SHA-1 message digests (FIPS 180-1), fed incrementally.
//
// The linker fills a build-id note with one and the type deduplicator hashes
// type descriptions with it. Besides the portable block function there are
// two for x86: one built on the SHA instructions, and one that computes the
// message schedule in vector registers (AVX2) for processors without them;
// sha1_choose_update asks the processor once per call which to use. All give
// identical digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t sha1_digest_size = 20;

struct sha1_context {
  uint32_t A, B, C, D, E; // chaining words
  uint32_t total[2];      // bytes hashed so far: low half, high half
  uint32_t buflen;        // bytes waiting in buffer
  alignas(uint32_t) unsigned char buffer[128];
};

using sha1_update_fn = void (*)(const void *bytes, size_t length, sha1_context *context);

void sha1_init(sha1_context *context);
// Feeds bytes through the portable block function.
void sha1_update(const void *bytes, size_t length, sha1_context *context);
// The same through the SHA-instruction block function; only for processors
// where sha1_shani_supported() holds.
void sha1_update_shani(const void *bytes, size_t length, sha1_context *context);
// The same through the vector-schedule block function; only for processors
// where sha1_vector_supported() holds.
void sha1_update_vector(const void *bytes, size_t length, sha1_context *context);
// sha1_update_shani when the processor has the SHA extensions and SSE4.1,
// else sha1_update_vector when it has AVX2, BMI and BMI2, else sha1_update.
sha1_update_fn sha1_choose_update();
// Whether this processor can run the SHA-instruction functions.
bool sha1_shani_supported();
// Whether this processor can run the vector-schedule functions.
bool sha1_vector_supported();
// Pads, hashes the last block or two and writes the 20-byte digest; returns digest.
void *sha1_final(sha1_context *context, void *digest);
// Hash length / 64 whole blocks and add length to the byte count.
void sha1_process_blocks(const void *bytes, size_t length, sha1_context *context);
void sha1_process_blocks_shani(const void *bytes, size_t length, sha1_context *context);
void sha1_process_blocks_vector(const void *bytes, size_t length, sha1_context *context);
// The current chaining words as a digest, without finishing.
void *sha1_read_digest(const sha1_context *context, void *digest);
void *sha1_of_buffer(const void *bytes, size_t length, void *digest);
// Digest of the rest of the stream: 0, or 1 on a read error. The stream stays open.
int sha1_of_stream(FILE *stream, void *digest);
