#include "utility/md5.h"
#include "utility/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The three ways of computing a digest, behind one interface so that every
// test runs on each.
struct digest_kind {
  const char *name;
  size_t size;
  std::string (*run)(const std::vector<std::pair<const unsigned char *, size_t>> &pieces);
};

std::string md5_pieces(const std::vector<std::pair<const unsigned char *, size_t>> &pieces) {
  md5_context ctx;
  md5_init(&ctx);
  for (auto &[p, n] : pieces)
    md5_update(p, n, &ctx);
  unsigned char d[md5_digest_size];
  EXPECT_EQ(md5_final(&ctx, d), d);
  return hex(d, sizeof d);
}

std::string digest_of(sha1_update_fn update,
                      const std::vector<std::pair<const unsigned char *, size_t>> &pieces) {
  sha1_context ctx;
  sha1_init(&ctx);
  for (auto &[p, n] : pieces)
    update(p, n, &ctx);
  unsigned char d[sha1_digest_size];
  EXPECT_EQ(sha1_final(&ctx, d), d);
  return hex(d, sizeof d);
}

template <sha1_update_fn update>
std::string sha1_pieces(const std::vector<std::pair<const unsigned char *, size_t>> &pieces) {
  return digest_of(update, pieces);
}

const digest_kind md5_kind = {"md5", md5_digest_size, md5_pieces};
const digest_kind sha1_kind = {"sha1", sha1_digest_size, sha1_pieces<sha1_update>};
const digest_kind sha1_shani_kind = {"sha1-shani", sha1_digest_size,
                                     sha1_pieces<sha1_update_shani>};
const digest_kind sha1_vector_kind = {"sha1-vector", sha1_digest_size,
                                      sha1_pieces<sha1_update_vector>};

// The kinds this processor can run.
std::vector<const digest_kind *> kinds() {
  std::vector<const digest_kind *> k = {&md5_kind, &sha1_kind};
  if (sha1_shani_supported()) k.push_back(&sha1_shani_kind);
  if (sha1_vector_supported()) k.push_back(&sha1_vector_kind);
  return k;
}

// The processor-specific SHA-1 variants, each to be checked against the
// portable one.
struct sha1_variant {
  const char *name;
  bool (*supported)();
  sha1_update_fn update;
  void (*process_blocks)(const void *, size_t, sha1_context *);
};

const sha1_variant sha1_variants[] = {
    {"shani", sha1_shani_supported, sha1_update_shani, sha1_process_blocks_shani},
    {"vector", sha1_vector_supported, sha1_update_vector, sha1_process_blocks_vector},
};

// `data` fed in pieces whose sizes cycle through `sizes`.
std::vector<std::pair<const unsigned char *, size_t>> split(const unsigned char *data, size_t n,
                                                            const std::vector<size_t> &sizes) {
  std::vector<std::pair<const unsigned char *, size_t>> pieces;
  for (size_t i = 0, k = 0; i < n; k = (k + 1) % sizes.size()) {
    size_t m = std::min(sizes[k], n - i);
    pieces.push_back({data + i, m});
    i += m;
  }
  return pieces;
}

std::vector<unsigned char> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<unsigned char> v(n);
  for (auto &b : v)
    b = static_cast<unsigned char>(rng());
  return v;
}

struct known_vector {
  const char *text;
  size_t repeat; // the text is fed this many times
  const char *md5;
  const char *sha1;
};

const known_vector known_vectors[] = {
    // RFC 1321's test suite.
    {"", 1, "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"a", 1, "0cc175b9c0f1b6a831c399e269772661", nullptr},
    {"abc", 1, "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
    {"abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f", nullptr},
    {"1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a", nullptr},
    // FIPS 180-1 and RFC 3174.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"a", 1000000, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"0123456701234567012345670123456701234567012345670123456701234567", 10, nullptr,
     "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    // Lengths around the padding boundary: 55 bytes pad within one block,
    // 56 need a second.
    {"a", 55, "ef1772b6dff9a122358552954ad0df65", "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {"a", 56, "3b0c8ac703f828b04c6c197006d17218", "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {"a", 63, "b06521f39153d618550606be297466d5", "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
    {"a", 64, "014842d480b571495a4a0363793f7367", "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    {"a", 65, "c743a45e0d2e6a95cb859adae0248435", "11655326c708d70319be2610e8a57d9a5b959d3b"},
};

TEST(Digest, KnownVectors) {
  for (const known_vector &v : known_vectors) {
    std::string whole;
    for (size_t i = 0; i < v.repeat; ++i)
      whole += v.text;
    auto *data = reinterpret_cast<const unsigned char *>(whole.data());
    // Fed once as a whole, and once as `repeat` pieces of the text.
    auto pieces = split(data, whole.size(), {std::max<size_t>(strlen(v.text), 1)});
    for (const digest_kind *k : kinds()) {
      const char *want = k->size == md5_digest_size ? v.md5 : v.sha1;
      if (!want) continue;
      SCOPED_TRACE(std::string(k->name) + " of " + std::to_string(v.repeat) + " x \"" + v.text +
                   "\"");
      EXPECT_EQ(k->run({{data, whole.size()}}), want);
      EXPECT_EQ(k->run(pieces), want);
    }
  }
  unsigned char d[sha1_digest_size];
  EXPECT_EQ(hex(static_cast<unsigned char *>(md5_of_buffer("abc", 3, d)), md5_digest_size),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(static_cast<unsigned char *>(sha1_of_buffer("abc", 3, d)), sha1_digest_size),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// However the input is cut, and wherever it starts, the digest is the same.
TEST(Digest, SplitAndAlignmentDoNotMatter) {
  std::mt19937 rng(1);
  std::vector<unsigned char> storage = random_bytes(rng, 1000 + 8);
  const std::vector<std::vector<size_t>> cuts = {
      {1000}, {1}, {63}, {64}, {65}, {807}, {1, 63, 64, 65, 807}, {3, 128, 5, 200}, {127, 129}};
  for (const digest_kind *k : kinds()) {
    SCOPED_TRACE(k->name);
    std::string want = k->run({{storage.data(), 1000}});
    for (size_t offset = 0; offset < 8; ++offset) {
      // Same bytes, moved to start at `offset`.
      std::vector<unsigned char> moved(storage.size());
      memcpy(moved.data() + offset, storage.data(), 1000);
      for (auto &cut : cuts) {
        SCOPED_TRACE("offset " + std::to_string(offset) + ", first cut " + std::to_string(cut[0]));
        EXPECT_EQ(k->run(split(moved.data() + offset, 1000, cut)), want);
      }
    }
  }
}

// Random lengths (a block boundary crossed in every way), start addresses
// and cuts.
TEST(Digest, Sha1VariantsMatchPortableOnRandomInput) {
  for (const sha1_variant &variant : sha1_variants) {
    if (!variant.supported()) continue;
    SCOPED_TRACE(variant.name);
    std::mt19937 rng(2);
    for (int round = 0; round < 2000; ++round) {
      size_t n = rng() % 3000;
      size_t offset = rng() % 8;
      std::vector<unsigned char> buf = random_bytes(rng, n + offset);
      std::vector<size_t> cut;
      for (int i = 0; i < 4; ++i)
        cut.push_back(1 + rng() % 300);
      auto pieces = split(buf.data() + offset, n, cut);
      ASSERT_EQ(digest_of(variant.update, pieces), sha1_pieces<sha1_update>(pieces))
          << "length " << n << " offset " << offset;
      // And whole, as one piece, hashed where it lies.
      auto whole = split(buf.data() + offset, n, {n + 1});
      ASSERT_EQ(digest_of(variant.update, whole), sha1_pieces<sha1_update>(whole))
          << "length " << n << " offset " << offset;
    }
  }
}

// The block functions alone, from arbitrary chaining words, so that every
// lane of a vector state is exercised; long runs of blocks too, with
// patterned data (all zeros, all ones) besides random bytes.
TEST(Digest, Sha1VariantBlocksMatchPortableFromAnyState) {
  for (const sha1_variant &variant : sha1_variants) {
    if (!variant.supported()) continue;
    SCOPED_TRACE(variant.name);
    std::mt19937 rng(3);
    for (int round = 0; round < 1000; ++round) {
      sha1_context a, b;
      sha1_init(&a);
      a.A = rng(), a.B = rng(), a.C = rng(), a.D = rng(), a.E = rng();
      a.total[0] = rng(), a.total[1] = rng();
      b = a;
      size_t blocks = 1 + rng() % (round % 10 == 0 ? 200 : 4);
      std::vector<unsigned char> data = random_bytes(rng, 64 * blocks + 1);
      if (round % 3 == 1) std::fill(data.begin(), data.end(), round % 2 ? 0xff : 0);
      const unsigned char *p = data.data() + (round & 1); // odd addresses too
      sha1_process_blocks(p, 64 * blocks, &a);
      variant.process_blocks(p, 64 * blocks, &b);
      ASSERT_EQ(std::tie(a.A, a.B, a.C, a.D, a.E, a.total[0], a.total[1]),
                std::tie(b.A, b.B, b.C, b.D, b.E, b.total[0], b.total[1]))
          << "round " << round;
    }
  }
}

// Every block count from one to nine, so that blocks hashed in twos and a
// last one alone all meet, with the blocks of a pair different from each
// other and the chaining words carried from one call to the next.
TEST(Digest, Sha1VariantBlocksInEveryCountMatchPortable) {
  for (const sha1_variant &variant : sha1_variants) {
    if (!variant.supported()) continue;
    SCOPED_TRACE(variant.name);
    std::mt19937 rng(5);
    sha1_context a, b;
    sha1_init(&a);
    b = a;
    for (size_t blocks = 1; blocks <= 9; ++blocks) {
      std::vector<unsigned char> data = random_bytes(rng, 64 * blocks + 3);
      const unsigned char *p = data.data() + blocks % 4;
      sha1_process_blocks(p, 64 * blocks, &a);
      variant.process_blocks(p, 64 * blocks, &b);
      ASSERT_EQ(std::tie(a.A, a.B, a.C, a.D, a.E, a.total[0]),
                std::tie(b.A, b.B, b.C, b.D, b.E, b.total[0]))
          << blocks << " blocks";
    }
  }
}

TEST(Digest, ChooseUpdateFollowsTheProcessor) {
  sha1_update_fn chosen = sha1_choose_update();
  EXPECT_EQ(chosen, sha1_choose_update());
#if defined(__x86_64__) || defined(__i386__)
  // The compiler's own feature detection as a second opinion.
  bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  EXPECT_EQ(sha1_shani_supported(), has);
#else
  EXPECT_FALSE(sha1_vector_supported());
#endif
  EXPECT_EQ(chosen, sha1_shani_supported()    ? sha1_update_shani
                    : sha1_vector_supported() ? sha1_update_vector
                                              : sha1_update);
}

TEST(Digest, ByteCountCarriesIntoHighHalf) {
  unsigned char block[320] = {};
  md5_context m;
  md5_init(&m);
  m.total[0] = 0xffffffc0;
  m.total[1] = 5;
  md5_process_blocks(block, 64, &m);
  EXPECT_EQ(m.total[0], 0u);
  EXPECT_EQ(m.total[1], 6u);

  sha1_context s;
  sha1_init(&s);
  s.total[0] = 0xffffff00;
  sha1_process_blocks(block, 64 * 4 + 64, &s);
  EXPECT_EQ(s.total[0], 0x40u);
  EXPECT_EQ(s.total[1], 1u);
  for (const sha1_variant &variant : sha1_variants) {
    if (!variant.supported()) continue;
    sha1_init(&s);
    s.total[0] = 0xffffffc0;
    variant.process_blocks(block, 64, &s);
    EXPECT_EQ(s.total[1], 1u) << variant.name;
  }
}

// The length block of the padding carries the full 64-bit bit count: here
// 2^32 + 2^29 bytes, 0x9'0000'0000 bits.
TEST(Digest, FinalBitCountUsesBothHalves) {
  unsigned char d[sha1_digest_size];
  md5_context m;
  md5_init(&m);
  m.total[0] = 0x20000000;
  m.total[1] = 1;
  md5_final(&m, d);
  const unsigned char md5_len[8] = {0, 0, 0, 0, 9, 0, 0, 0};
  EXPECT_EQ(memcmp(m.buffer + 56, md5_len, 8), 0);

  sha1_context s;
  sha1_init(&s);
  s.total[0] = 0x1fffffff; // one more byte comes from the buffer
  s.total[1] = 1;
  sha1_update("x", 1, &s);
  sha1_final(&s, d);
  const unsigned char sha1_len[8] = {0, 0, 0, 9, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(s.buffer + 56, sha1_len, 8), 0);
}

TEST(Digest, ReadDigestShowsChainingWordsInByteOrder) {
  unsigned char d[sha1_digest_size];
  md5_context m;
  md5_init(&m);
  EXPECT_EQ(hex(static_cast<unsigned char *>(md5_read_digest(&m, d)), md5_digest_size),
            "0123456789abcdeffedcba9876543210");
  sha1_context s;
  sha1_init(&s);
  EXPECT_EQ(hex(static_cast<unsigned char *>(sha1_read_digest(&s, d)), sha1_digest_size),
            "67452301efcdab8998badcfe10325476c3d2e1f0");
  // Reading does not finish: the context goes on to the right digest.
  sha1_update("abc", 3, &s);
  sha1_read_digest(&s, d);
  sha1_final(&s, d);
  EXPECT_EQ(hex(d, sha1_digest_size), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, StreamsEqualBuffers) {
  std::mt19937 rng(4);
  // Empty, a partial block, exactly two read blocks, and two and a bit.
  for (size_t n : {size_t{0}, size_t{100}, size_t{8192}, size_t{10000}}) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> data = random_bytes(rng, n);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, n, f), n);
    unsigned char want[sha1_digest_size], got[sha1_digest_size];

    rewind(f);
    ASSERT_EQ(md5_of_stream(f, got), 0);
    md5_of_buffer(data.data(), n, want);
    EXPECT_EQ(hex(got, md5_digest_size), hex(want, md5_digest_size));

    rewind(f);
    ASSERT_EQ(sha1_of_stream(f, got), 0);
    sha1_of_buffer(data.data(), n, want);
    EXPECT_EQ(hex(got, sha1_digest_size), hex(want, sha1_digest_size));

    // The stream is left open for the caller.
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(fclose(f), 0);
  }
}

TEST(Digest, StreamReadErrorReturnsOne) {
  // Reading from a stream opened only for writing sets its error indicator.
  FILE *f = fopen("/dev/null", "w");
  ASSERT_NE(f, nullptr);
  unsigned char d[sha1_digest_size];
  EXPECT_EQ(md5_of_stream(f, d), 1);
  clearerr(f);
  EXPECT_EQ(sha1_of_stream(f, d), 1);
  fclose(f);
}

} // namespace
