// MD5 message digests; see md5.h.
#include "utility/md5.h"

#include "utility/digest_stream.h"

#include <bit>
#include <cstring>

namespace {

// Little-endian words at any alignment; compilers turn these into plain loads and stores.
inline uint32_t load_le32(const unsigned char *p) {
  // The bytes 01 02 03 04 give 0x04030201 whatever the byte order of the machine.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_le32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline bool is_aligned(const void *p) {
  return reinterpret_cast<uintptr_t>(p) % 4 == 0;
}

// Counts only bytes already passed to md5_process_blocks; those waiting in the buffer are added by
// md5_final.
inline uint64_t byte_count(const md5_context *ctx) {
  return uint64_t{ctx->total[1]} << 32 | ctx->total[0];
}

// The four round functions of RFC 1321.
inline uint32_t f_f(uint32_t b, uint32_t c, uint32_t d) {
  // A bitwise choice: c where b has a 1, d where it has a 0.
  return d ^ (b & (c ^ d));
}
inline uint32_t f_g(uint32_t b, uint32_t c, uint32_t d) {
  // The same choice with d as the selector: b where d has a 1, c where it has a 0.
  return c ^ (d & (b ^ c));
}
inline uint32_t f_h(uint32_t b, uint32_t c, uint32_t d) {
  return b ^ c ^ d;
}
inline uint32_t f_i(uint32_t b, uint32_t c, uint32_t d) {
  return c ^ (b | ~d);
}

// The sine table: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t sine_table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per round: the rotation of each of the four steps, and which word the
// first step reads and how far later steps move on (modulo 16).
constexpr int rotations[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
// Round 1 reads words 1, 6, 11, 0, 5 and so on. Each step is odd, so every round reads all 16
// words exactly once.
constexpr int word_start[4] = {0, 1, 5, 0};
constexpr int word_step[4] = {1, 5, 3, 7};

template <int Round>
inline void md5_round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const uint32_t *x) {
  for (int i = 0; i < 16; ++i) {
    uint32_t f;
    if constexpr (Round == 0)
      f = f_f(b, c, d);
    else if constexpr (Round == 1)
      f = f_g(b, c, d);
    else if constexpr (Round == 2)
      f = f_h(b, c, d);
    else
      f = f_i(b, c, d);
    uint32_t t =
        a + f + x[(word_start[Round] + word_step[Round] * i) % 16] + sine_table[Round * 16 + i];
    // The variables change roles after each step, so b must be written last, once c has taken its
    // old value. Sixteen steps bring the roles back to where they began, so the next round can
    // take the arguments in the same order.
    a = d;
    d = c;
    c = b;
    b = b + std::rotl(t, rotations[Round][i % 4]);
  }
}

} // namespace

void md5_init(md5_context *ctx) {
  // In memory order the four words are the bytes 01 23 45 67 89 ab cd ef and then the same bytes
  // reversed.
  ctx->A = 0x67452301;
  ctx->B = 0xefcdab89;
  ctx->C = 0x98badcfe;
  ctx->D = 0x10325476;
  ctx->total[0] = ctx->total[1] = 0;
  ctx->buflen = 0;
}

void md5_process_blocks(const void *bytes, size_t length, md5_context *ctx) {
  // length should be a multiple of 64: the loop hashes whole blocks only, but the total counts
  // every byte.
  uint64_t total = byte_count(ctx) + length;
  ctx->total[0] = static_cast<uint32_t>(total);
  ctx->total[1] = static_cast<uint32_t>(total >> 32);

  auto *p = static_cast<const unsigned char *>(bytes);
  uint32_t A = ctx->A, B = ctx->B, C = ctx->C, D = ctx->D;
  for (size_t n = length / 64; n > 0; --n, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
      x[i] = load_le32(p + 4 * i);
    uint32_t a = A, b = B, c = C, d = D;
    md5_round<0>(a, b, c, d, x);
    md5_round<1>(a, b, c, d, x);
    md5_round<2>(a, b, c, d, x);
    md5_round<3>(a, b, c, d, x);
    A += a, B += b, C += c, D += d;
  }
  ctx->A = A, ctx->B = B, ctx->C = C, ctx->D = D;
}

void md5_update(const void *bytes, size_t length, md5_context *ctx) {
  auto *p = static_cast<const unsigned char *>(bytes);
  // Top up a partly filled buffer first; the buffer is twice a block so that
  // whole blocks can be hashed from it in one call.
  if (ctx->buflen != 0) {
    size_t left_over = ctx->buflen;
    size_t add = sizeof ctx->buffer - left_over < length ? sizeof ctx->buffer - left_over : length;
    memcpy(&ctx->buffer[left_over], p, add);
    ctx->buflen += add;
    // Exactly 64 bytes stay in the buffer until more input or md5_final arrives. With 50 waiting
    // and 30 added, 64 of the 80 are hashed and 16 move to the front.
    if (ctx->buflen > 64) {
      md5_process_blocks(ctx->buffer, ctx->buflen & ~63u, ctx);
      ctx->buflen &= 63;
      // The offset comes from left_over + add because buflen has already been reduced to the
      // remainder.
      memmove(ctx->buffer, &ctx->buffer[(left_over + add) & ~size_t{63}], ctx->buflen);
    }
    p += add;
    length -= add;
  }
  if (length > 64) {
    // The buffer is empty here, so it can serve as scratch space. For 128 bytes the aligned path
    // hashes both blocks, while the other hashes one and leaves 64 buffered; the digest is the
    // same.
    if (!is_aligned(p)) {
      while (length > 64) {
        memcpy(ctx->buffer, p, 64);
        md5_process_blocks(ctx->buffer, 64, ctx);
        p += 64;
        length -= 64;
      }
    } else {
      md5_process_blocks(p, length & ~size_t{63}, ctx);
      p += length & ~size_t{63};
      length &= 63;
    }
  }
  // Whatever is left (at most one block) waits in the buffer, which is empty
  // here whenever input remains.
  if (length > 0) {
    memcpy(&ctx->buffer[ctx->buflen], p, length);
    ctx->buflen += length;
  }
}

void *md5_read_digest(const md5_context *ctx, void *digest) {
  // Only the chaining state is written, 16 bytes at any alignment; bytes still in the buffer are
  // not reflected in it.
  auto *out = static_cast<unsigned char *>(digest);
  store_le32(out, ctx->A);
  store_le32(out + 4, ctx->B);
  store_le32(out + 8, ctx->C);
  store_le32(out + 12, ctx->D);
  return digest;
}

void *md5_final(md5_context *ctx, void *digest) {
  size_t bytes = ctx->buflen;
  // The bit length is taken before the padding is hashed, because md5_process_blocks adds the
  // padded size to the total.
  uint64_t bits = (byte_count(ctx) + bytes) << 3;
  // The 0x80 byte and the 8 length bytes need 9 bytes: 55 waiting bytes just fill one block, while
  // 56 to 64 need a second.
  size_t size = bytes < 56 ? 64 : 128;
  ctx->buffer[bytes] = 0x80;
  memset(&ctx->buffer[bytes + 1], 0, size - 8 - bytes - 1);
  store_le32(&ctx->buffer[size - 8], static_cast<uint32_t>(bits));
  store_le32(&ctx->buffer[size - 4], static_cast<uint32_t>(bits >> 32));
  // The padding is now part of the state, so the context needs md5_init before it can hash another
  // message.
  md5_process_blocks(ctx->buffer, size, ctx);
  return md5_read_digest(ctx, digest);
}

void *md5_of_buffer(const void *bytes, size_t length, void *digest) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(bytes, length, &ctx);
  // The result is the digest pointer that was passed in, so the call can be used directly as an
  // argument.
  return md5_final(&ctx, digest);
}

int md5_of_stream(FILE *stream, void *digest) {
  return digest_of_stream<md5_context>(stream, digest, md5_init, md5_process_blocks,
                                          md5_update, md5_final);
}
