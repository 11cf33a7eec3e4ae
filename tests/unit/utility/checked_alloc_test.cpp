#include "utility/checked_alloc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {

TEST(CheckedAlloc, ZeroSizesGiveDistinctOneByteBlocks) {
  void *a = checked_malloc(0);
  void *b = checked_malloc(0);
  EXPECT_NE(a, b);
  auto *c = static_cast<unsigned char *>(checked_calloc(0, 8));
  EXPECT_EQ(c[0], 0);
  void *d = checked_realloc(nullptr, 0);
  EXPECT_NE(d, nullptr);
  free(a), free(b), free(c), free(d);
}

TEST(CheckedAlloc, StringCopies) {
  struct {
    const char *src;
    size_t n;
    const char *want;
  } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"", 4, ""}, {"xyz", 0, ""}};
  for (auto &c : cases) {
    char *s = checked_strndup(c.src, c.n);
    EXPECT_STREQ(s, c.want);
    free(s);
  }
  char *s = checked_strdup("hello");
  EXPECT_STREQ(s, "hello");
  free(s);

  auto *p = static_cast<unsigned char *>(checked_memdup_pad("xyz", 3, 8));
  const unsigned char want[8] = {'x', 'y', 'z', 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(p, want, 8), 0);
  free(p);
}

// Lowers the address-space limit so that the next big request fails.
void limit_memory() {
  struct rlimit rl = {1ul << 30, 1ul << 30};
  setrlimit(RLIMIT_AS, &rl);
}

void say_cleanup() { fputs("cleanup ran\n", stderr); }

TEST(CheckedAllocDeathTest, FailureMessageAndExitList) {
  // Only meaningful without ASan, whose shadow memory needs a huge address space.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "RLIMIT_AS cannot be lowered under AddressSanitizer";
#endif
#endif
  EXPECT_EXIT(
      {
        limit_memory();
        checked_malloc(size_t{3} << 30);
      },
      testing::ExitedWithCode(1), "^\nout of memory allocating 3221225472 bytes\n$");
  EXPECT_EXIT(
      {
        limit_memory();
        alloc_set_program_name("prog");
        exit_list_register(say_cleanup);
        checked_calloc(size_t{3} << 28, 4);
      },
      testing::ExitedWithCode(1), "\nprog: out of memory allocating 3221225472 bytes\ncleanup ran\n");
  // A count and a size whose product wraps: the largest size, not the
  // wrapped one.
  EXPECT_EXIT(checked_calloc(size_t{1} << 62, 8), testing::ExitedWithCode(1),
              "^\nout of memory allocating 18446744073709551615 bytes\n$");
}

TEST(CheckedAllocDeathTest, FailedAllocationReportsAdjustedSize) {
  // alloc_failed itself is what every checked function ends in.
  EXPECT_EXIT(alloc_failed(12), testing::ExitedWithCode(1),
              "^\nout of memory allocating 12 bytes\n$");
}

// The program's hook gets the whole message and decides the way out: the
// exit list is its to run or not.
void hook_exits_at_once(const char *message) {
  fprintf(stderr, "hook[%s]", message);
  _exit(6);
}

TEST(CheckedAllocDeathTest, FailureEndsThroughTheProgramsHook) {
  EXPECT_EXIT(
      {
        alloc_set_program_name("prog");
        exit_list_register(say_cleanup);
        alloc_failure_hook = hook_exits_at_once;
        alloc_failed(12);
      },
      testing::ExitedWithCode(6), "^hook\\[\nprog: out of memory allocating 12 bytes\n\\]$");
}

std::string exit_order;
void (*const recorders[33])() = {
#define R(n) [] { exit_order += std::to_string(n) + ","; }
    R(1),  R(2),  R(3),  R(4),  R(5),  R(6),  R(7),  R(8),  R(9),  R(10), R(11),
    R(12), R(13), R(14), R(15), R(16), R(17), R(18), R(19), R(20), R(21), R(22),
    R(23), R(24), R(25), R(26), R(27), R(28), R(29), R(30), R(31), R(32), R(33),
#undef R
};

TEST(CheckedAllocDeathTest, ExitListRunsNewestFirstAcrossBlocks) {
  EXPECT_EXIT(
      {
        for (auto fn : recorders)
          exit_list_register(fn);
        // 33 registrations need exactly one block beyond the static one.
        if (exit_list_head == &exit_list_first_block || exit_list_head->next != &exit_list_first_block)
          _exit(3);
        exit_list_run();
        std::string want;
        for (int i = 33; i >= 1; --i)
          want += std::to_string(i) + ",";
        if (exit_order != want)
          _exit(4);
        exit_order.clear();
        program_exit(5); // runs the list once more, then exits with 5
      },
      testing::ExitedWithCode(5), "");
}

TEST(CheckedAllocDeathTest, ProgramExitWithoutRegistrations) {
  EXPECT_EXIT(program_exit(7), testing::ExitedWithCode(7), "");
}

} // namespace
