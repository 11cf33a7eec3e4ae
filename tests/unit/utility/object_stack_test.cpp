/*
 * Exercises an object stack, which packs objects into a chain of chunks and releases them back to
 * a given address. Tests on the fixture hand the stack counted_alloc and counted_free with a
 * chunk_counter as the extra argument, so they can see how many chunks are live and how big the
 * last one was, and can make a request fail. They call begin first, and TearDown frees what is
 * left and expects no chunk to remain. Failure paths end the process, so they run in death-test
 * children.
 */
#include "utility/object_stack.h"

#include "utility/checked_alloc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Chunk functions that keep track of the live chunks and their sizes.
struct chunk_counter {
  std::map<void *, size_t> live;
  size_t last_size = 0;
  bool fail = false;
};

// The failure check comes before malloc and the bookkeeping, so a refused request leaves live and
// last_size as they were.
void *counted_alloc(void *arg, size_t size) {
  auto *c = static_cast<chunk_counter *>(arg);
  if (c->fail) return nullptr;
  void *p = malloc(size);
  c->live[p] = size;
  c->last_size = size;
  return p;
}

// erase returns how many entries it removed, so a chunk freed twice or never allocated here gives
// 0 and fails the test.
void counted_free(void *arg, void *p) {
  auto *c = static_cast<chunk_counter *>(arg);
  EXPECT_EQ(c->live.erase(p), 1u) << "freed a chunk that is not live";
  free(p);
}

// As a char pointer the chunk's start allows byte offsets, which the tests compare with
// hand-computed positions.
char *chunk_of(const object_stack &s) {
  return reinterpret_cast<char *>(s.chunk);
}

struct ObjectStackTest : testing::Test {
  chunk_counter counter;
  object_stack s;
  void begin(size_t chunk_size, size_t alignment) {
    // The counter's address comes back as the first argument of both chunk functions.
    ASSERT_EQ(object_stack_begin_with_arg(&s, chunk_size, alignment, counted_alloc, counted_free,
                                          &counter),
              1);
  }
  void TearDown() override {
    // The chunk pointer is null once a test has freed everything itself, and then there is nothing
    // to release.
    if (s.chunk) object_stack_free(&s, nullptr);
    EXPECT_TRUE(counter.live.empty());
  }
};
using ObjectStackDeathTest = ObjectStackTest;

TEST(ObjectStack, DefaultsWithTheCheckedAllocator) {
  object_stack s;
  // Zero for size and alignment selects the defaults: 4064 bytes and 16, kept as the mask 15.
  ASSERT_EQ(object_stack_begin(&s, 0, 0, checked_malloc, free), 1);
  EXPECT_EQ(s.chunk_size, 4064u);
  EXPECT_EQ(s.alignment_mask, 15u);
  EXPECT_EQ(s.use_extra_arg, 0u);
  EXPECT_EQ(s.maybe_empty_object, 0u);
  EXPECT_EQ(s.alloc_failed, 0u);
  EXPECT_EQ(object_stack_memory_used(&s), 4064u);
  auto *a = static_cast<char *>(object_stack_alloc(&s, 1));
  auto *b = static_cast<char *>(object_stack_alloc(&s, 1));
  EXPECT_EQ(b - a, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  object_stack_free(&s, nullptr);
  EXPECT_EQ(s.chunk, nullptr);
}

TEST_F(ObjectStackTest, ObjectsAreAlignedAsAsked) {
  // The distance is the size rounded up to the alignment: 17 bytes at 16 take 32, while 3 bytes at
  // 1 take exactly 3.
  struct {
    size_t alignment, size, distance;
  } cases[] = {{16, 1, 16}, {16, 17, 32}, {8, 1, 8}, {8, 8, 8}, {1, 3, 3}, {4, 5, 8}, {64, 1, 64}};
  for (auto c : cases) {
    begin(1000, c.alignment);
    auto *a = static_cast<char *>(object_stack_alloc(&s, c.size));
    auto *b = static_cast<char *>(object_stack_alloc(&s, c.size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % c.alignment, 0u) << c.alignment;
    EXPECT_EQ(static_cast<size_t>(b - a), c.distance) << c.alignment << " " << c.size;
    object_stack_free(&s, nullptr);
  }
}

TEST_F(ObjectStackTest, FirstObjectFollowsTheHeader) {
  begin(1000, 16);
  EXPECT_EQ(counter.last_size, 1000u);
  char *first = static_cast<char *>(object_stack_alloc(&s, 10));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(chunk_of(s)) % 16, 0u); // malloc's alignment
  EXPECT_EQ(first - chunk_of(s), 16);
  EXPECT_EQ(s.chunk_limit, chunk_of(s) + 1000);
  EXPECT_EQ(s.chunk->limit, s.chunk_limit);
  EXPECT_EQ(s.chunk->prev, nullptr);
}

TEST_F(ObjectStackTest, FullChunkOpensAnotherAndKeepsTheOld) {
  begin(1000, 16);
  char *first_chunk = chunk_of(s);
  auto *a = static_cast<char *>(object_stack_alloc(&s, 900)); // 16..916, next at 928
  memset(a, 'a', 900);
  EXPECT_EQ(object_stack_room(&s), 72u);
  // 100 bytes do not fit in the 72 left, so this object starts a second chunk.
  auto *b = static_cast<char *>(object_stack_alloc(&s, 100));
  memset(b, 'b', 100);
  EXPECT_EQ(counter.live.size(), 2u);
  EXPECT_EQ(counter.last_size, 1000u); // 100 + 15 + 100 is below the chunk size
  EXPECT_EQ(s.chunk->prev, reinterpret_cast<object_stack_chunk *>(first_chunk));
  EXPECT_EQ(b - chunk_of(s), 16);
  EXPECT_EQ(a[899], 'a');
  EXPECT_EQ(object_stack_memory_used(&s), 2000u);

  // The limit counts as inside because an object's base may be clamped to it, as
  // FinishClampsToTheChunkLimit shows.
  EXPECT_EQ(object_stack_contains(&s, a), 1);
  EXPECT_EQ(object_stack_contains(&s, b + 99), 1);
  EXPECT_EQ(object_stack_contains(&s, first_chunk), 0);        // a chunk's start is not inside
  EXPECT_EQ(object_stack_contains(&s, first_chunk + 1000), 1); // its limit is
  int local;
  EXPECT_EQ(object_stack_contains(&s, &local), 0);
}

TEST_F(ObjectStackTest, BigRequestsGetChunksOfTheirOwnSize) {
  begin(1000, 16);
  object_stack_alloc(&s, 8);
  void *big = object_stack_alloc(&s, 5000);
  // The request, the alignment slack and the 100 bytes of growth room.
  EXPECT_EQ(counter.last_size, 5000u + 15 + 100);
  EXPECT_EQ(counter.live.size(), 2u);
  EXPECT_EQ(object_stack_memory_used(&s), 1000u + 5115);
  memset(big, 0, 5000);

  // A stack with nothing in its chunk moves to the bigger one and frees the old.
  object_stack_free(&s, nullptr);
  begin(1000, 16);
  object_stack_alloc(&s, 5000);
  EXPECT_EQ(counter.live.size(), 1u);
  EXPECT_EQ(object_stack_memory_used(&s), 5115u);
}

// Each time the open object outgrows its chunk, its bytes are copied to a larger one, so its
// address is settled only by object_stack_finish.
TEST_F(ObjectStackTest, GrowingObjectMovesWithItsContents) {
  begin(1000, 16);
  std::string want;
  for (int i = 0; i < 5000; i++) {
    char c = static_cast<char>('a' + i % 26);
    object_stack_1grow(&s, c);
    want += c;
  }
  object_stack_grow(&s, "tail", 4);
  want += "tail";
  EXPECT_EQ(object_stack_object_size(&s), want.size());
  auto *obj = static_cast<char *>(object_stack_finish(&s));
  EXPECT_EQ(std::string(obj, want.size()), want);
  // The object was the only thing in each chunk it left, so those were freed.
  EXPECT_EQ(counter.live.size(), 1u);
}

TEST_F(ObjectStackTest, GrowthSlackIsAnEighthPlusAHundred) {
  begin(1000, 16);
  object_stack_alloc(&s, 8);   // next object at 32
  object_stack_blank(&s, 960); // fits: 32 + 960 = 992
  EXPECT_EQ(counter.live.size(), 1u);
  object_stack_blank(&s, 40); // does not: moves the 960 bytes open so far
  // The new chunk's size is 40 + 960 + 15 + 120 + 100 = 1235: the request, the bytes already open,
  // the alignment slack, an eighth of the open bytes and the fixed room.
  EXPECT_EQ(counter.last_size, 40u + 960 + 15 + 960 / 8 + 100);
  EXPECT_EQ(object_stack_object_size(&s), 1000u);
}

// A zero-size object leaves the base where it was, so by address alone the chunk looks unused;
// maybe_empty_object is what keeps it from being freed when the next object moves out.
TEST_F(ObjectStackTest, EmptyObjectPinsItsChunk) {
  begin(1000, 16);
  char *empty = static_cast<char *>(object_stack_alloc(&s, 0));
  EXPECT_EQ(s.maybe_empty_object, 1u);
  EXPECT_EQ(static_cast<char *>(object_stack_base(&s)), empty); // nothing advanced
  object_stack_blank(&s, 2000);
  // The old chunk holds the empty object (a valid pointer to its first
  // position), so it stays.
  EXPECT_EQ(counter.live.size(), 2u);
  // The new chunk holds no empty object, so the flag is cleared with the move.
  EXPECT_EQ(s.maybe_empty_object, 0u);
  EXPECT_EQ(object_stack_contains(&s, empty), 1);
}

TEST_F(ObjectStackTest, FinishClampsToTheChunkLimit) {
  begin(1000, 16);
  object_stack_alloc(&s, 960); // 16..976, next at 976
  object_stack_alloc(&s, 20);  // 976..996 rounds to 1008, beyond the limit
  EXPECT_EQ(s.next_free, s.chunk_limit);
  EXPECT_EQ(s.object_base, s.chunk_limit);
  EXPECT_EQ(object_stack_room(&s), 0u);
  object_stack_alloc(&s, 1);
  EXPECT_EQ(counter.live.size(), 2u);
}

TEST_F(ObjectStackTest, ChunkTooSmallForItsHeaderAndAlignment) {
  // An 8-byte chunk could not even hold its header; with 64-byte alignment
  // its first object would lie past its end. The first allocation moves on.
  begin(8, 64);
  EXPECT_EQ(s.chunk_size, sizeof(object_stack_chunk));
  // With the header's end rounded up to 64, the first position passes the limit and is clamped to
  // it, leaving no room.
  EXPECT_EQ(object_stack_room(&s), 0u);
  auto *p = static_cast<char *>(object_stack_copy0(&s, "abc", 3));
  EXPECT_STREQ(p, "abc");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(object_stack_contains(&s, p), 1);
}

TEST_F(ObjectStackTest, FreeReleasesLaterObjectsAndChunks) {
  begin(1000, 16);
  char *first = static_cast<char *>(object_stack_alloc(&s, 100));
  char *second = static_cast<char *>(object_stack_alloc(&s, 100));
  // Two of these fit behind the first two objects and three in each later chunk, so 30 of them
  // make 11 chunks in all.
  for (int i = 0; i < 30; i++)
    object_stack_alloc(&s, 300);
  ASSERT_GT(counter.live.size(), 5u);

  object_stack_free(&s, second);
  EXPECT_EQ(counter.live.size(), 1u);
  EXPECT_EQ(s.next_free, second);
  EXPECT_EQ(s.object_base, second);
  EXPECT_EQ(s.chunk_limit, chunk_of(s) + 1000);
  // After a release the stack cannot tell whether an empty object sits at this address, so it
  // assumes one may.
  EXPECT_EQ(s.maybe_empty_object, 1u);
  EXPECT_EQ(object_stack_alloc(&s, 8), second);

  // Inline while the object is in the current chunk: no chunk is touched.
  object_stack_free_fast(&s, first);
  EXPECT_EQ(s.next_free, first);
  EXPECT_EQ(counter.live.size(), 1u);
  EXPECT_EQ(object_stack_alloc(&s, 8), first);
}

// Neither 900-byte object fits behind what came before, so first lies two chunks back and the
// release must walk the chain.
TEST_F(ObjectStackTest, FreeFastFallsBackForOlderChunks) {
  begin(1000, 16);
  char *first = static_cast<char *>(object_stack_alloc(&s, 500));
  object_stack_alloc(&s, 900);
  object_stack_alloc(&s, 900);
  ASSERT_EQ(counter.live.size(), 3u);
  object_stack_free_fast(&s, first);
  EXPECT_EQ(counter.live.size(), 1u);
  EXPECT_EQ(s.object_base, first);
}

TEST_F(ObjectStackTest, FreeingNullReleasesEverythingAndBeginWorksAgain) {
  begin(1000, 16);
  // A 700-byte object leaves 280 bytes in its chunk, so each of the ten has a chunk to itself.
  for (int i = 0; i < 10; i++)
    object_stack_alloc(&s, 700);
  object_stack_free(&s, nullptr);
  EXPECT_TRUE(counter.live.empty());
  EXPECT_EQ(object_stack_memory_used(&s), 0u);
  begin(0, 0);
  EXPECT_EQ(counter.live.size(), 1u);
}

TEST_F(ObjectStackTest, CopiesAndStrings) {
  begin(0, 0);
  auto *p = static_cast<char *>(object_stack_copy0(&s, "hello", 5));
  EXPECT_STREQ(p, "hello");
  auto *q = static_cast<char *>(object_stack_copy(&s, "abc", 3));
  EXPECT_EQ(memcmp(q, "abc", 3), 0);
  // The two grows build one object, and only grow0 adds the terminator that the string comparison
  // needs.
  object_stack_grow(&s, "x", 1);
  object_stack_grow0(&s, "yz", 2);
  EXPECT_STREQ(static_cast<char *>(object_stack_finish(&s)), "xyz");
  EXPECT_STREQ(p, "hello");
}

// The local lies in no chunk at all, while obj - 8 is within the chunk's bounds but at offset 8,
// inside the 16-byte header. The aborts happen in children, so the parent's stack stays whole for
// TearDown.
TEST_F(ObjectStackDeathTest, FreeingAForeignAddressAborts) {
  begin(1000, 16);
  char *obj = static_cast<char *>(object_stack_alloc(&s, 8));
  int local;
  EXPECT_EXIT(object_stack_free(&s, &local), testing::KilledBySignal(SIGABRT), "");
  // The chunk header was never handed out.
  EXPECT_EXIT(object_stack_free(&s, obj - 8), testing::KilledBySignal(SIGABRT), "");
}

// Its output would break the anchored match on stderr below, which is how the test notices an exit
// that runs the registered cleanups.
void say_cleanup() {
  fputs("cleanup ran\n", stderr);
}

TEST_F(ObjectStackDeathTest, ExhaustionExitsWithoutTheExitList) {
  begin(1000, 16);
  EXPECT_EXIT(
      {
        exit_list_register(say_cleanup);
        counter.fail = true;
        object_stack_alloc(&s, 2000);
      },
      testing::ExitedWithCode(1), "^memory exhausted\n$");
  // Sizes that cannot be represented end the same way.
  EXPECT_EXIT(object_stack_blank(&s, SIZE_MAX - 4), testing::ExitedWithCode(1),
              "^memory exhausted\n$");
  // The earlier assignment happened in a child process and did not change this counter, so the
  // parent sets it before the next fork.
  counter.fail = true;
  object_stack s2;
  EXPECT_EXIT(object_stack_begin_with_arg(&s2, 0, 0, counted_alloc, counted_free, &counter),
              testing::ExitedWithCode(1), "^memory exhausted\n$");
  counter.fail = false;
}

void returning_handler() {}

// A handler that returns must not let the allocation carry on with a null chunk: the process
// aborts instead. The handler is replaced only in the child, so other tests keep the default.
TEST_F(ObjectStackDeathTest, HandlerThatReturnsStillStops) {
  begin(1000, 16);
  EXPECT_EXIT(
      {
        object_stack_failure_handler = returning_handler;
        counter.fail = true;
        object_stack_alloc(&s, 2000);
      },
      testing::KilledBySignal(SIGABRT), "");
}

} // namespace
