#include "utility/arena.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct chunk_info {
  bool large;
  char *start;
};

// The chunk list, newest first.
std::vector<chunk_info> chunks_of(const arena *a) {
  std::vector<chunk_info> out;
  for (arena_chunk *c = a->chunks; c; c = c->next)
    out.push_back({c->saved_position != nullptr, reinterpret_cast<char *>(c)});
  return out;
}

char *contents(const chunk_info &c) {
  return c.start + arena_header_size;
}

struct arena_fixture : testing::Test {
  arena *a = arena_create();
  void TearDown() override { arena_destroy(a); }
  char *alloc(size_t n) { return static_cast<char *>(arena_alloc(a, n)); }
  // Leaves exactly `left` bytes in the current chunk (a multiple of 8).
  void fill_to(size_t left) {
    ASSERT_GE(a->remaining, left);
    ASSERT_NE(alloc(a->remaining - left), nullptr);
    ASSERT_EQ(a->remaining, left);
  }
};
using ArenaTest = arena_fixture;
using ArenaDeathTest = arena_fixture;

TEST_F(ArenaTest, FreshArenaHasOneEmptyChunk) {
  ASSERT_NE(a, nullptr);
  auto cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_FALSE(cs[0].large);
  EXPECT_EQ(a->position, contents(cs[0]));
  EXPECT_EQ(a->remaining, 4048u);
  EXPECT_EQ(arena_header_size, 2 * sizeof(void *));
}

TEST_F(ArenaTest, RequestsRoundToEightBytes) {
  struct {
    size_t n, advance;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {100, 104}, {512, 512}};
  for (auto c : cases) {
    for (bool fast : {false, true}) {
      char *before = a->position;
      uint32_t left = a->remaining;
      char *p = static_cast<char *>(fast ? arena_alloc_fast(a, c.n) : arena_alloc(a, c.n));
      EXPECT_EQ(p, before) << c.n;
      EXPECT_EQ(a->position - before, static_cast<ptrdiff_t>(c.advance)) << c.n;
      EXPECT_EQ(left - a->remaining, c.advance) << c.n;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    }
  }
  // A 512-byte request that fits is carved from the chunk like any other.
  EXPECT_EQ(chunks_of(a).size(), 1u);
}

TEST_F(ArenaTest, FirstChunkHoldsExactly506EightByteBlocks) {
  char *first = nullptr;
  for (int i = 0; i < 506; i++) {
    char *p = static_cast<char *>(arena_alloc_fast(a, 8));
    if (!first) first = p;
    memset(p, i, 8);
  }
  EXPECT_EQ(a->remaining, 0u);
  EXPECT_EQ(chunks_of(a).size(), 1u);

  char *p = static_cast<char *>(arena_alloc_fast(a, 8));
  auto cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_FALSE(cs[0].large);
  EXPECT_EQ(p, contents(cs[0]));
  EXPECT_EQ(a->remaining, 4040u);
  EXPECT_EQ(first[0], 0);
}

TEST_F(ArenaTest, LargeRequestsGetTheirOwnChunk) {
  fill_to(104);
  char *pos = a->position;

  // 505 rounds to 512: a chunk of its own; small blocks keep filling the old one.
  char *big = alloc(505);
  auto cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_TRUE(cs[0].large);
  EXPECT_EQ(big, contents(cs[0]));
  EXPECT_EQ(a->chunks->saved_position, pos);
  memset(big, 0xaa, 512);
  EXPECT_EQ(alloc(8), pos);
  EXPECT_EQ(a->remaining, 96u);

  // 504 stays small: the rest of the chunk is abandoned for a new one.
  char *p = alloc(504);
  cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_FALSE(cs[0].large);
  EXPECT_EQ(p, contents(cs[0]));
  EXPECT_EQ(a->remaining, 4048u - 504u);
}

TEST_F(ArenaTest, UnrepresentableSizesFail) {
  char *pos = a->position;
  for (size_t n : {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 15, SIZE_MAX - 20}) {
    EXPECT_EQ(arena_alloc(a, n), nullptr) << n;
    EXPECT_EQ(arena_alloc_fast(a, n), nullptr) << n;
  }
  EXPECT_EQ(a->position, pos);
  EXPECT_EQ(chunks_of(a).size(), 1u);
}

TEST_F(ArenaTest, FailedChunkAllocationChangesNothing) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations";
#endif
#endif
  char *pos = a->position;
  EXPECT_EQ(arena_alloc(a, size_t{1} << 60), nullptr);
  EXPECT_EQ(a->position, pos);
  EXPECT_EQ(a->remaining, 4048u);
  EXPECT_EQ(chunks_of(a).size(), 1u);
}

TEST_F(ArenaTest, ReleaseToFirstBlockEmptiesTheArena) {
  char *first = alloc(24);
  for (int i = 0; i < 2000; i++)
    alloc(i % 3 == 0 ? 700 : 40);
  ASSERT_GT(chunks_of(a).size(), 10u);
  arena_release_to(a, first);
  auto cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(a->position, first);
  EXPECT_EQ(a->remaining, 4048u);
  EXPECT_EQ(alloc(8), first);
}

TEST_F(ArenaTest, ReleaseToLargeBlockResumesAtSavedPosition) {
  alloc(16);
  alloc(3000); // fits: carved from the first chunk
  alloc(16);
  char *pos = a->position;
  char *big = alloc(1020); // 1024 does not fit the 1016 bytes left: own chunk
  ASSERT_TRUE(a->chunks->saved_position);
  alloc(64);
  alloc(2000); // large again
  for (int i = 0; i < 50; i++)
    alloc(64); // the last ones open a second small chunk
  ASSERT_EQ(chunks_of(a).size(), 4u);

  arena_release_to(a, big);
  auto cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(a->position, pos);
  EXPECT_EQ(a->remaining, static_cast<uint32_t>(cs[0].start + arena_chunk_size - pos));
  EXPECT_EQ(alloc(8), pos);
}

TEST_F(ArenaTest, ReleaseToLargeBlockKeepsOlderLargeChunks) {
  fill_to(16);
  char *big1 = alloc(600);
  char *big2 = alloc(700);
  char *pos = a->position;
  char *big3 = alloc(800);
  alloc(8);
  arena_release_to(a, big3);
  auto cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(contents(cs[0]), big2);
  EXPECT_EQ(contents(cs[1]), big1);
  EXPECT_EQ(a->position, pos);
  EXPECT_EQ(a->remaining, 16u);
  memset(big1, 1, 600);
  memset(big2, 2, 700);
}

TEST_F(ArenaTest, ReleaseToSmallBlockFreesNewerLargeChunksOnly) {
  // Large chunks opened while the block's chunk was current: those opened
  // after the block go, those opened before it stay.
  alloc(3000);
  char *kept_big = alloc(2000); // own chunk, saved position before `block`
  char *block = alloc(16);
  alloc(16);
  alloc(2000); // own chunk, saved position after `block`
  alloc(2000);
  ASSERT_EQ(chunks_of(a).size(), 4u);

  arena_release_to(a, block);
  auto cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_TRUE(cs[0].large);
  EXPECT_EQ(contents(cs[0]), kept_big);
  EXPECT_EQ(a->position, block);
  EXPECT_EQ(a->remaining, static_cast<uint32_t>(cs[1].start + arena_chunk_size - block));
  memset(kept_big, 0, 2000);
}

TEST_F(ArenaTest, ReleaseToSmallBlockOfOlderChunk) {
  alloc(4000);
  char *block = alloc(24); // the last 48 bytes of the first chunk
  ASSERT_EQ(chunks_of(a).size(), 1u);
  alloc(2000); // large
  alloc(100);  // second small chunk
  alloc(3900);
  alloc(3000); // large while the second small chunk is current
  alloc(100);  // third small chunk
  ASSERT_EQ(chunks_of(a).size(), 5u);
  arena_release_to(a, block);
  auto cs = chunks_of(a);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(a->position, block);
  EXPECT_EQ(a->remaining, 48u);
}

TEST_F(ArenaTest, ReleaseThenReallocateStaysConsistent) {
  // Allocate, release to a random earlier block, repeat; every live block
  // keeps its contents.
  struct live {
    char *p;
    size_t n;
    unsigned char tag;
  };
  std::vector<live> blocks;
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xffff; };
  for (int round = 0; round < 300; round++) {
    for (int i = 0; i < 20; i++) {
      size_t n = next() % 3 == 0 ? 400 + next() % 1500 : next() % 120;
      auto *p = static_cast<char *>(arena_alloc_fast(a, n));
      ASSERT_NE(p, nullptr);
      auto tag = static_cast<unsigned char>(blocks.size());
      memset(p, tag, n);
      blocks.push_back({p, n, tag});
    }
    size_t keep = next() % blocks.size();
    arena_release_to(a, blocks[keep].p);
    blocks.resize(keep);
    for (auto &b : blocks)
      for (size_t k = 0; k < b.n; k++)
        ASSERT_EQ(static_cast<unsigned char>(b.p[k]), b.tag);
  }
}

TEST_F(ArenaDeathTest, ReleaseToForeignAddressAborts) {
  alloc(8);
  char other[16];
  EXPECT_EXIT(arena_release_to(a, other), testing::KilledBySignal(SIGABRT), "");
  // Inside a chunk's header is not a block either.
  EXPECT_EXIT(arena_release_to(a, reinterpret_cast<char *>(a->chunks) + 8),
              testing::KilledBySignal(SIGABRT), "");
  // Inside a large block, past its start.
  char *big = alloc(4096);
  EXPECT_EXIT(arena_release_to(a, big + 8), testing::KilledBySignal(SIGABRT), "");
}

} // namespace
