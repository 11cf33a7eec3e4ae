// SHA-1 message digests; see sha1.h.
#include "utility/sha1.h"

#include "utility/digest_stream.h"

#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA1_HAVE_X86 1
#else
#define SHA1_HAVE_X86 0
#endif

namespace {

// Big-endian words at any alignment; compilers turn these into byte-swapping loads and stores.
inline uint32_t load_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline void store_be32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline void add_count(sha1_context *ctx, size_t length) {
  uint64_t total = (uint64_t{ctx->total[1]} << 32 | ctx->total[0]) + length;
  ctx->total[0] = static_cast<uint32_t>(total);
  ctx->total[1] = static_cast<uint32_t>(total >> 32);
}

// Feeds bytes through one of the two block functions.
template <void (*process)(const void *, size_t, sha1_context *)>
void feed(const void *bytes, size_t length, sha1_context *ctx) {
  auto *p = static_cast<const unsigned char *>(bytes);
  // Top up a partly filled buffer first; the buffer is twice a block so that
  // whole blocks can be hashed from it in one call.
  if (ctx->buflen != 0) {
    size_t left_over = ctx->buflen;
    size_t add = sizeof ctx->buffer - left_over < length ? sizeof ctx->buffer - left_over : length;
    memcpy(&ctx->buffer[left_over], p, add);
    ctx->buflen += add;
    if (ctx->buflen > 64) {
      process(ctx->buffer, ctx->buflen & ~63u, ctx);
      ctx->buflen &= 63;
      memmove(ctx->buffer, &ctx->buffer[(left_over + add) & ~size_t{63}], ctx->buflen);
    }
    p += add;
    length -= add;
  }
  // Every block function reads its words at any alignment: whole blocks
  // are hashed where they lie.
  if (length >= 64) {
    process(p, length & ~size_t{63}, ctx);
    p += length & ~size_t{63};
    length &= 63;
  }
  if (length > 0) {
    size_t left_over = ctx->buflen;
    memcpy(&ctx->buffer[left_over], p, length);
    left_over += length;
    if (left_over >= 64) {
      process(ctx->buffer, 64, ctx);
      left_over -= 64;
      memmove(ctx->buffer, &ctx->buffer[64], left_over);
    }
    ctx->buflen = static_cast<uint32_t>(left_over);
  }
}

constexpr uint32_t round_constants[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

} // namespace

void sha1_init(sha1_context *ctx) {
  ctx->A = 0x67452301;
  ctx->B = 0xefcdab89;
  ctx->C = 0x98badcfe;
  ctx->D = 0x10325476;
  ctx->E = 0xc3d2e1f0;
  ctx->total[0] = ctx->total[1] = 0;
  ctx->buflen = 0;
}

namespace {

// Round t of a block, fully unrolled, given its schedule word plus round
// constant: the five working words rotate their roles from round to round
// instead of being moved, `v[(k - t) mod 5]` playing the k-th of a..e, so
// that they stay in registers.
template <int t> inline void sha1_step(uint32_t (&v)[5], uint32_t wk) {
  constexpr int a = (5 - t % 5) % 5, b = (a + 1) % 5, c = (a + 2) % 5, d = (a + 3) % 5,
                e = (a + 4) % 5;
  uint32_t f;
  if constexpr (t < 20)
    f = v[d] ^ (v[b] & (v[c] ^ v[d]));
  else if constexpr (t < 40 || t >= 60)
    f = v[b] ^ v[c] ^ v[d];
  else
    f = (v[b] & v[c]) | (v[d] & (v[b] | v[c]));
  v[e] += std::rotl(v[a], 5) + f + wk;
  v[b] = std::rotl(v[b], 30);
}

// Round t of the portable block function, which keeps the message schedule
// as a ring of 16 words and extends it as the rounds go.
template <int t> inline void sha1_round(uint32_t (&v)[5], uint32_t (&w)[16]) {
  if constexpr (t >= 16)
    w[t % 16] = std::rotl(w[(t - 3) % 16] ^ w[(t - 8) % 16] ^ w[(t - 14) % 16] ^ w[t % 16], 1);
  sha1_step<t>(v, w[t % 16] + round_constants[t / 20]);
}

template <size_t... t>
inline void sha1_rounds(uint32_t (&v)[5], uint32_t (&w)[16], std::index_sequence<t...>) {
  (sha1_round<int(t)>(v, w), ...);
}

} // namespace

void sha1_process_blocks(const void *bytes, size_t length, sha1_context *ctx) {
  add_count(ctx, length);
  auto *p = static_cast<const unsigned char *>(bytes);
  for (size_t n = length / 64; n > 0; --n, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i)
      w[i] = load_be32(p + 4 * i);
    uint32_t v[5] = {ctx->A, ctx->B, ctx->C, ctx->D, ctx->E};
    sha1_rounds(v, w, std::make_index_sequence<80>());
    // After 80 rounds (a multiple of five) every word is back in its role.
    ctx->A += v[0], ctx->B += v[1], ctx->C += v[2], ctx->D += v[3], ctx->E += v[4];
  }
}

#if SHA1_HAVE_X86

namespace {

// Groups first..last (of the 20 four-round groups of a block) with round
// function F. `msg` is a ring of the last four groups of schedule words;
// `prev` holds the chaining words from before the previous group, from which
// sha1nexte derives this group's E.
template <int F>
__attribute__((target("sha,sse4.1"))) inline void rounds_shani(int first, int last, __m128i &abcd,
                                                               __m128i &prev, __m128i msg[4]) {
  for (int i = first; i <= last; ++i) {
    if (i >= 4)
      msg[i % 4] = _mm_sha1msg2_epu32(
          _mm_xor_si128(_mm_sha1msg1_epu32(msg[i % 4], msg[(i + 1) % 4]), msg[(i + 2) % 4]),
          msg[(i + 3) % 4]);
    __m128i e = _mm_sha1nexte_epu32(prev, msg[i % 4]);
    prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, F);
  }
}

} // namespace

__attribute__((target("sha,sse4.1"))) void
sha1_process_blocks_shani(const void *bytes, size_t length, sha1_context *ctx) {
  add_count(ctx, length);
  auto *p = static_cast<const unsigned char *>(bytes);
  // A is kept in the top lane, as the instructions expect; the byte shuffle
  // turns each 16 big-endian bytes into four words in that order.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607, 0x08090a0b0c0d0e0f);
  __m128i abcd = _mm_set_epi32(static_cast<int>(ctx->A), static_cast<int>(ctx->B),
                               static_cast<int>(ctx->C), static_cast<int>(ctx->D));
  __m128i e0 = _mm_set_epi32(static_cast<int>(ctx->E), 0, 0, 0);
  for (size_t n = length / 64; n > 0; --n, p += 64) {
    __m128i abcd_save = abcd;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i)
      msg[i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), reverse);
    // The first group takes E as it is; the later ones rotate it out of the
    // chaining words of two groups before.
    __m128i prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, msg[0]), 0);
    rounds_shani<0>(1, 4, abcd, prev, msg);
    rounds_shani<1>(5, 9, abcd, prev, msg);
    rounds_shani<2>(10, 14, abcd, prev, msg);
    rounds_shani<3>(15, 19, abcd, prev, msg);
    e0 = _mm_sha1nexte_epu32(prev, e0);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  ctx->A = static_cast<uint32_t>(_mm_extract_epi32(abcd, 3));
  ctx->B = static_cast<uint32_t>(_mm_extract_epi32(abcd, 2));
  ctx->C = static_cast<uint32_t>(_mm_extract_epi32(abcd, 1));
  ctx->D = static_cast<uint32_t>(_mm_extract_epi32(abcd, 0));
  ctx->E = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool sha1_shani_supported() {
  unsigned a, b, c, d;
  // Leaf 7 is asked only when leaf 0 says it exists.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  if (!(b & (1u << 29))) return false;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 19)) != 0;
}

namespace {

// The vector-schedule block functions: the schedule words are made four at a
// time in vector registers, a group of four a few rounds before it is needed,
// and added to their round constant there; the rounds themselves run in
// scalar registers as in the portable function. `x[g]` holds the words
// 4g .. 4g+3, lowest lane first. In a 256-bit register each 128-bit half
// holds the words of a block of its own: two blocks are scheduled for the
// price of one, all while the first of them runs its rounds.
#define SHA1_VECTOR_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define SHA1_VECTOR_INLINE SHA1_VECTOR_TARGET inline __attribute__((always_inline))

// The lane operations at both widths. Byte shifts and alignments of a
// 256-bit register act on each half alone, as the two blocks need.
SHA1_VECTOR_INLINE __m128i vxor(__m128i a, __m128i b) {
  return _mm_xor_si128(a, b);
}
SHA1_VECTOR_INLINE __m256i vxor(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}
SHA1_VECTOR_INLINE __m128i vadd(__m128i a, __m128i b) {
  return _mm_add_epi32(a, b);
}
SHA1_VECTOR_INLINE __m256i vadd(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
// Words 2 and 3 of lo, then words 0 and 1 of hi.
SHA1_VECTOR_INLINE __m128i middle(__m128i hi, __m128i lo) {
  return _mm_alignr_epi8(hi, lo, 8);
}
SHA1_VECTOR_INLINE __m256i middle(__m256i hi, __m256i lo) {
  return _mm256_alignr_epi8(hi, lo, 8);
}
// Words 1..3 moved down a lane, zero on top.
SHA1_VECTOR_INLINE __m128i down_one(__m128i x) {
  return _mm_srli_si128(x, 4);
}
SHA1_VECTOR_INLINE __m256i down_one(__m256i x) {
  return _mm256_srli_si256(x, 4);
}
// Word 0 moved to the top lane, zero below.
SHA1_VECTOR_INLINE __m128i bottom_to_top(__m128i x) {
  return _mm_slli_si128(x, 12);
}
SHA1_VECTOR_INLINE __m256i bottom_to_top(__m256i x) {
  return _mm256_slli_si256(x, 12);
}
template <int n> SHA1_VECTOR_INLINE __m128i rotl_lanes(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}
template <int n> SHA1_VECTOR_INLINE __m256i rotl_lanes(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}
SHA1_VECTOR_INLINE void store_lanes(uint32_t *to, __m128i x) {
  _mm_store_si128(reinterpret_cast<__m128i *>(to), x);
}
SHA1_VECTOR_INLINE void store_lanes(uint32_t *to, __m256i x) {
  _mm256_store_si256(reinterpret_cast<__m256i *>(to), x);
}
template <typename V> SHA1_VECTOR_INLINE V broadcast(uint32_t k);
template <> SHA1_VECTOR_INLINE __m128i broadcast<__m128i>(uint32_t k) {
  return _mm_set1_epi32(static_cast<int>(k));
}
template <> SHA1_VECTOR_INLINE __m256i broadcast<__m256i>(uint32_t k) {
  return _mm256_set1_epi32(static_cast<int>(k));
}

// The first 16 schedule words of one block, or of two consecutive ones.
SHA1_VECTOR_INLINE void load_words(__m128i (&x)[20], const unsigned char *p) {
  // Swaps the bytes of each 32-bit lane: the message words are big-endian.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0b, 0x0405060700010203);
  for (int i = 0; i < 4; ++i)
    x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), swap);
}
SHA1_VECTOR_INLINE void load_words(__m256i (&x)[20], const unsigned char *p) {
  const __m256i swap = _mm256_set_epi64x(0x0c0d0e0f08090a0b, 0x0405060700010203,
                                         0x0c0d0e0f08090a0b, 0x0405060700010203);
  for (int i = 0; i < 4; ++i)
    x[i] = _mm256_shuffle_epi8(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(p + 64 + 16 * i),
                            reinterpret_cast<const __m128i *>(p + 16 * i)),
        swap);
}

// Words per group in `wk`: four for each block a register holds.
template <typename V> constexpr int group_stride = sizeof(V) / 4;

// Makes group g of the schedule (g >= 4) from the groups before it.
template <int g, typename V> SHA1_VECTOR_INLINE void schedule_group(V (&x)[20]) {
  if constexpr (g < 8) {
    // w[t] = rotl1(w[t-3] ^ w[t-8] ^ w[t-14] ^ w[t-16]). The top lane's
    // w[t-3] is the bottom lane of this very group: it is left out at first
    // (the shift brings in zero) and its rotated value mixed in afterwards,
    // since rotl1(u ^ rotl1(s)) = rotl1(u) ^ rotl2(s).
    V sum = vxor(vxor(x[g - 4], middle(x[g - 3], x[g - 4])), vxor(x[g - 2], down_one(x[g - 1])));
    x[g] = vxor(rotl_lanes<1>(sum), rotl_lanes<2>(bottom_to_top(sum)));
  } else {
    // From round 32 on, the same recurrence applied twice gives
    // w[t] = rotl2(w[t-6] ^ w[t-16] ^ w[t-28] ^ w[t-32]), whose four words
    // of a group do not depend on one another.
    V sum = vxor(vxor(x[g - 8], x[g - 7]), vxor(x[g - 4], middle(x[g - 1], x[g - 2])));
    x[g] = rotl_lanes<2>(sum);
  }
}

template <int g, typename V>
SHA1_VECTOR_INLINE void store_group(const V (&x)[20], uint32_t *wk) {
  store_lanes(wk + g * group_stride<V>, vadd(x[g], broadcast<V>(round_constants[g / 5])));
}

// The rounds of group g of the block whose words plus constants `read`
// points at, with the schedule of group g + 4 made meanwhile (when
// `schedule`). The rounds read the words back through `read`, the address of
// `wk` hidden from the compiler, which otherwise takes each word out of its
// vector with a lane extract: two operations where a load is one.
// Round t as sha1_step, in the fewest instructions: every operation writes
// a register whose old value is dead, so none waits on a copy, and the
// rotated `a` is added last, after the rest of the sum, which does not
// depend on the round before. The round function adds its two disjoint
// halves where it has them; `b` is rotated into a fresh register, the old
// one left for the round function to overwrite.
template <int t> SHA1_VECTOR_INLINE void vector_step(uint32_t (&v)[5], const uint32_t &wk) {
#if defined(__x86_64__)
  constexpr int a = (5 - t % 5) % 5, b = (a + 1) % 5, c = (a + 2) % 5, d = (a + 3) % 5,
                e = (a + 4) % 5;
  uint32_t rotated, temp;
  if constexpr (t < 20)
    // (b & c) + (~b & d)
    asm("rorx $2, %[b], %[rotated]\n\t"
        "andn %[d], %[b], %[temp]\n\t"
        "and %[c], %[b]\n\t"
        "add %[wk], %[e]\n\t"
        "add %[temp], %[e]\n\t"
        "rorx $27, %[a], %[temp]\n\t"
        "add %[b], %[e]\n\t"
        "add %[temp], %[e]"
        : [e] "+r"(v[e]), [b] "+r"(v[b]), [rotated] "=&r"(rotated), [temp] "=&r"(temp)
        : [a] "r"(v[a]), [c] "r"(v[c]), [d] "r"(v[d]), [wk] "m"(wk)
        : "cc");
  else if constexpr (t < 40 || t >= 60)
    // b ^ c ^ d
    asm("rorx $2, %[b], %[rotated]\n\t"
        "xor %[c], %[b]\n\t"
        "add %[wk], %[e]\n\t"
        "xor %[d], %[b]\n\t"
        "rorx $27, %[a], %[temp]\n\t"
        "add %[b], %[e]\n\t"
        "add %[temp], %[e]"
        : [e] "+r"(v[e]), [b] "+r"(v[b]), [rotated] "=&r"(rotated), [temp] "=&r"(temp)
        : [a] "r"(v[a]), [c] "r"(v[c]), [d] "r"(v[d]), [wk] "m"(wk)
        : "cc");
  else
    // (b & c) + ((b ^ c) & d)
    asm("rorx $2, %[b], %[rotated]\n\t"
        "mov %[c], %[temp]\n\t"
        "and %[b], %[temp]\n\t"
        "xor %[c], %[b]\n\t"
        "add %[wk], %[e]\n\t"
        "and %[d], %[b]\n\t"
        "add %[temp], %[e]\n\t"
        "rorx $27, %[a], %[temp]\n\t"
        "add %[b], %[e]\n\t"
        "add %[temp], %[e]"
        : [e] "+r"(v[e]), [b] "+r"(v[b]), [rotated] "=&r"(rotated), [temp] "=&r"(temp)
        : [a] "r"(v[a]), [c] "r"(v[c]), [d] "r"(v[d]), [wk] "m"(wk)
        : "cc");
  v[b] = rotated;
#else
  sha1_step<t>(v, wk);
#endif
}

template <int g, bool schedule, typename V>
SHA1_VECTOR_INLINE void vector_group(uint32_t (&v)[5], V (&x)[20], uint32_t *wk,
                                     const uint32_t *read) {
  if constexpr (schedule && g + 4 < 20) {
    schedule_group<g + 4>(x);
    store_group<g + 4>(x, wk);
  }
  constexpr int at = g * group_stride<V>;
  vector_step<4 * g>(v, read[at]);
  vector_step<4 * g + 1>(v, read[at + 1]);
  vector_step<4 * g + 2>(v, read[at + 2]);
  vector_step<4 * g + 3>(v, read[at + 3]);
}

template <bool schedule, typename V, size_t... g>
SHA1_VECTOR_INLINE void vector_groups(uint32_t (&v)[5], V (&x)[20], uint32_t *wk,
                                      const uint32_t *read, std::index_sequence<g...>) {
  asm("" : "+r"(read));
  (vector_group<int(g), schedule>(v, x, wk, read), ...);
}

// Hashes the one or two blocks at p whose schedule a V holds, the chaining
// words in v.
template <typename V>
SHA1_VECTOR_INLINE void vector_blocks(uint32_t (&v)[5], const unsigned char *p) {
  V x[20];
  alignas(V) uint32_t wk[20 * group_stride<V>];
  load_words(x, p);
  store_group<0>(x, wk);
  store_group<1>(x, wk);
  store_group<2>(x, wk);
  store_group<3>(x, wk);
  uint32_t start[5] = {v[0], v[1], v[2], v[3], v[4]};
  vector_groups<true>(v, x, wk, wk, std::make_index_sequence<20>());
  for (int i = 0; i < 5; ++i)
    v[i] += start[i];
  // The second block's schedule is already made.
  for (int b = 1; b < group_stride<V> / 4; ++b) {
    for (int i = 0; i < 5; ++i)
      start[i] = v[i];
    vector_groups<false>(v, x, wk, wk + 4 * b, std::make_index_sequence<20>());
    for (int i = 0; i < 5; ++i)
      v[i] += start[i];
  }
}

} // namespace

SHA1_VECTOR_TARGET void sha1_process_blocks_vector(const void *bytes, size_t length,
                                                   sha1_context *ctx) {
  add_count(ctx, length);
  auto *p = static_cast<const unsigned char *>(bytes);
  uint32_t v[5] = {ctx->A, ctx->B, ctx->C, ctx->D, ctx->E};
  size_t n = length / 64;
  for (; n >= 2; n -= 2, p += 128)
    vector_blocks<__m256i>(v, p);
  if (n != 0) vector_blocks<__m128i>(v, p);
  ctx->A = v[0], ctx->B = v[1], ctx->C = v[2], ctx->D = v[3], ctx->E = v[4];
}

#undef SHA1_VECTOR_INLINE
#undef SHA1_VECTOR_TARGET

bool sha1_vector_supported() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}

#else

// Without the instructions the hardware variant is the portable one.
void sha1_process_blocks_shani(const void *bytes, size_t length, sha1_context *ctx) {
  sha1_process_blocks(bytes, length, ctx);
}

bool sha1_shani_supported() {
  return false;
}

// Nor is there a vector variant elsewhere.
void sha1_process_blocks_vector(const void *bytes, size_t length, sha1_context *ctx) {
  sha1_process_blocks(bytes, length, ctx);
}

bool sha1_vector_supported() {
  return false;
}

#endif

void sha1_update(const void *bytes, size_t length, sha1_context *ctx) {
  feed<sha1_process_blocks>(bytes, length, ctx);
}

void sha1_update_shani(const void *bytes, size_t length, sha1_context *ctx) {
  feed<sha1_process_blocks_shani>(bytes, length, ctx);
}

void sha1_update_vector(const void *bytes, size_t length, sha1_context *ctx) {
  feed<sha1_process_blocks_vector>(bytes, length, ctx);
}

sha1_update_fn sha1_choose_update() {
  if (sha1_shani_supported()) return sha1_update_shani;
  return sha1_vector_supported() ? sha1_update_vector : sha1_update;
}

void *sha1_read_digest(const sha1_context *ctx, void *digest) {
  auto *out = static_cast<unsigned char *>(digest);
  store_be32(out, ctx->A);
  store_be32(out + 4, ctx->B);
  store_be32(out + 8, ctx->C);
  store_be32(out + 12, ctx->D);
  store_be32(out + 16, ctx->E);
  return digest;
}

void *sha1_final(sha1_context *ctx, void *digest) {
  size_t bytes = ctx->buflen;
  uint64_t bits = ((uint64_t{ctx->total[1]} << 32 | ctx->total[0]) + bytes) << 3;
  size_t size = bytes < 56 ? 64 : 128;
  ctx->buffer[bytes] = 0x80;
  memset(&ctx->buffer[bytes + 1], 0, size - 8 - bytes - 1);
  store_be32(&ctx->buffer[size - 8], static_cast<uint32_t>(bits >> 32));
  store_be32(&ctx->buffer[size - 4], static_cast<uint32_t>(bits));
  sha1_process_blocks(ctx->buffer, size, ctx);
  return sha1_read_digest(ctx, digest);
}

void *sha1_of_buffer(const void *bytes, size_t length, void *digest) {
  sha1_context ctx;
  sha1_init(&ctx);
  sha1_update(bytes, length, &ctx);
  return sha1_final(&ctx, digest);
}

int sha1_of_stream(FILE *stream, void *digest) {
  return digest_of_stream<sha1_context>(stream, digest, sha1_init, sha1_process_blocks,
                                          sha1_update, sha1_final);
}
