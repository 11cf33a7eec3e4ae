// MD5 message digests (RFC 1321), fed incrementally.
//
// The linker fills a build-id note with one. Bytes may be fed in pieces of
// any size and from any address: whole 64-byte blocks are hashed straight
// from the caller's memory when it is 4-byte aligned, everything else goes
// through the context's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t md5_digest_size = 16;

struct md5_context {
  uint32_t A, B, C, D; // chaining words
  uint32_t total[2];   // bytes hashed so far: low half, high half
  uint32_t buflen;     // bytes waiting in buffer
  alignas(uint32_t) unsigned char buffer[128];
};

void md5_init(md5_context *context);
void md5_update(const void *bytes, size_t length, md5_context *context);
// Pads, hashes the last block or two and writes the 16-byte digest; returns digest.
void *md5_final(md5_context *context, void *digest);
// Hashes length / 64 whole blocks and adds length to the byte count.
void md5_process_blocks(const void *bytes, size_t length, md5_context *context);
// The current chaining words as a digest, without finishing.
void *md5_read_digest(const md5_context *context, void *digest);
void *md5_of_buffer(const void *bytes, size_t length, void *digest);
// Digest of the rest of the stream: 0, or 1 on a read error. The stream stays open.
int md5_of_stream(FILE *stream, void *digest);
