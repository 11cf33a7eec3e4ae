// The thread pool: one thread runs every item inline, in order, with no
// worker ever started; more threads run every item exactly once, on no more
// threads than allowed, with the workers started once and reused; calls
// from inside an item or from a second thread while a phase is out run
// inline rather than waiting on each other.
#include "utility/thread-pool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

size_t tasks_of_process() {
  size_t n = 0;
  for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
    n++;
  return n;
}

TEST(ThreadPool, DefaultIsTheProcessorsThisProcessMayUse) {
  // Each case in a child: the count is chosen once per process.
  EXPECT_EXIT(
      {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) std::exit(3);
        std::exit(util_thread_count() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) != 0) std::exit(3);
        std::exit(util_thread_count() == unsigned(CPU_COUNT(&set)) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, OneThreadRunsInlineInOrderWithNoWorker) {
  EXPECT_EXIT(
      {
        util_set_thread_count(1);
        size_t before = tasks_of_process();
        std::vector<size_t> order;
        std::thread::id caller = std::this_thread::get_id();
        bool same_thread = true;
        util_parallel_for(1000, [&](size_t i) {
          order.push_back(i);
          same_thread = same_thread && std::this_thread::get_id() == caller;
        });
        bool in_order = order.size() == 1000;
        for (size_t i = 0; in_order && i < order.size(); i++)
          in_order = order[i] == i;
        bool ok = in_order && same_thread && util_thread_workers_started() == 0 &&
                  tasks_of_process() == before;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, ZeroCountsAsOne) {
  EXPECT_EXIT(
      {
        util_set_thread_count(0);
        std::exit(util_thread_count() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, EveryItemOnceOnAtMostTheThreadsAllowed) {
  struct test_case {
    unsigned threads;
    size_t count;
  };
  const test_case cases[] = {{4, 0}, {4, 1}, {4, 2}, {3, 5000}, {8, 100000}, {2, 7}};
  for (const test_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items");
    util_set_thread_count(c.threads);
    std::vector<std::atomic<unsigned>> seen(c.count);
    std::mutex lock;
    std::set<std::thread::id> ids;
    util_parallel_for(c.count, [&](size_t i) {
      seen[i].fetch_add(1, std::memory_order_relaxed);
      if (i % 64 == 0) {
        // Slow enough now and then that several threads take part.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard<std::mutex> held(lock);
        ids.insert(std::this_thread::get_id());
      }
    });
    for (size_t i = 0; i < c.count; i++)
      ASSERT_EQ(seen[i].load(), 1u) << "item " << i;
    EXPECT_LE(ids.size(), c.threads);
    if (c.count == 1) EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
  }
}

TEST(ThreadPool, WorkersAreStartedOnceAndReused) {
  util_set_thread_count(4);
  util_parallel_for(64, [](size_t) {});
  unsigned started = util_thread_workers_started();
  EXPECT_GE(started, 3u);
  size_t tasks = tasks_of_process();
  for (int round = 0; round < 50; round++) {
    std::atomic<size_t> sum{0};
    util_parallel_for(100, [&](size_t i) { sum += i; });
    ASSERT_EQ(sum.load(), 4950u);
  }
  EXPECT_EQ(util_thread_workers_started(), started);
  EXPECT_EQ(tasks_of_process(), tasks);
}

TEST(ThreadPool, NestedAndConcurrentCallsRunInline) {
  util_set_thread_count(4);
  // From inside an item: the inner items on that item's thread, in order.
  std::atomic<bool> ok{true};
  util_parallel_for(8, [&](size_t) {
    std::thread::id self = std::this_thread::get_id();
    size_t expect = 0;
    util_parallel_for(16, [&](size_t j) {
      if (j != expect++ || std::this_thread::get_id() != self) ok = false;
    });
    if (expect != 16) ok = false;
  });
  EXPECT_TRUE(ok);

  // Two threads' phases at once both finish, every item done.
  std::atomic<size_t> a{0}, b{0};
  std::thread other([&] {
    for (int round = 0; round < 200; round++)
      util_parallel_for(50, [&](size_t) { a++; });
  });
  for (int round = 0; round < 200; round++)
    util_parallel_for(50, [&](size_t) { b++; });
  other.join();
  EXPECT_EQ(a.load(), 200u * 50);
  EXPECT_EQ(b.load(), 200u * 50);
}

} // namespace
