// The queue of work done ahead of its turn: attempts run on the pool with
// their messages trapped; those that gave up (said something, failed, or
// left an error code) are done again in queue order on the flushing thread,
// and the first redo that fails stops the queue with its error. The message
// fence runs before a thread's messages and can drop them.
#include "objfile/elflink/elflink-deferred.h"

#include "objfile/core/libzorv.h"
#include "utility/thread-pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// How one piece's attempt ends.
enum class attempt_end { done, says, fails, leaves_error };

struct flush_case {
  const char *name;
  std::vector<attempt_end> attempts;
  int failing_redo;           // the piece whose redo fails, or -1
  std::vector<int> redone;    // the pieces redone, in order
  bool ok;
};

class DeferredFlush : public ::testing::TestWithParam<unsigned> {
protected:
  void SetUp() override { util_set_thread_count(GetParam()); }
  void TearDown() override { util_set_thread_count(1); }
};

TEST_P(DeferredFlush, RedoesWhatGaveUpInOrderAndStopsAtTheFirstFailure) {
  using e = attempt_end;
  const flush_case cases[] = {
      {"all quiet", {e::done, e::done, e::done, e::done}, -1, {}, true},
      {"each way of giving up", {e::says, e::done, e::fails, e::leaves_error, e::done}, -1,
       {0, 2, 3}, true},
      {"a failing redo stops the rest", {e::says, e::fails, e::done, e::says, e::fails}, 1, {0, 1},
       false},
      {"the last one fails", {e::done, e::done, e::says}, 2, {2}, false},
  };
  for (const flush_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Many copies of the pattern, so that the pool has work to share.
    constexpr int rounds = 50;
    size_t n = c.attempts.size();
    elf_deferred_queue queue;
    std::vector<int> redone;
    std::atomic<int> attempts{0};
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < n; ++i) {
        int index = int(r * n + i);
        attempt_end end = c.attempts[i];
        elf_deferred_piece piece;
        piece.attempt = [end, &attempts]() {
          ++attempts;
          if (end == attempt_end::says) _zorv_error_handler("a trapped message");
          if (end == attempt_end::leaves_error) zorv_set_error(zorv_error_no_memory);
          return end != attempt_end::fails;
        };
        // The failing redo is the one of the first round: nothing after it.
        bool redo_fails = r == 0 && int(i) == c.failing_redo;
        piece.redo = [index, redo_fails, &redone]() {
          redone.push_back(index);
          if (redo_fails) zorv_set_error(zorv_error_bad_value);
          return !redo_fails;
        };
        queue.pieces.push_back(std::move(piece));
      }
    }
    zorv_set_error(zorv_error_file_truncated);
    testing::internal::CaptureStderr();
    bool ok = elf_deferred_flush(&queue);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "") << "attempts print nothing";
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(queue.stopped, !c.ok);
    EXPECT_EQ(attempts.load(), int(rounds * n)) << "every attempt runs once";
    EXPECT_TRUE(queue.pieces.empty());
    std::vector<int> expected;
    for (int r = 0; r < (c.ok ? rounds : 1); ++r)
      for (int i : c.redone)
        expected.push_back(int(r * n) + i);
    EXPECT_EQ(redone, expected);
    if (c.ok) {
      EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated) << "the flusher's error stays";
    } else {
      EXPECT_EQ(queue.error, zorv_error_bad_value);
      // A stopped queue runs nothing more.
      bool ran = false;
      queue.pieces.push_back({[&]() { return ran = true; }, [&]() { return ran = true; }});
      EXPECT_FALSE(elf_deferred_flush(&queue));
      EXPECT_FALSE(ran);
      EXPECT_TRUE(queue.pieces.empty());
    }
  }
  zorv_set_error(zorv_error_none);
}

INSTANTIATE_TEST_SUITE_P(Threads, DeferredFlush, ::testing::Values(1u, 3u, 8u));

// The fence: run before each message of its thread, not again for what it
// prints itself, and false drops the message.
struct fence_log {
  int runs = 0;
  bool go_on = true;
};
bool fence(void *arg) {
  auto *log = static_cast<fence_log *>(arg);
  ++log->runs;
  if (log->runs == 1) _zorv_error_handler("printed by the fence");
  return log->go_on;
}

TEST(MessageFence, RunsBeforeEachMessageAndMayDropIt) {
  fence_log log;
  _zorv_set_message_fence(fence, &log);
  testing::internal::CaptureStderr();
  _zorv_error_handler("first");
  log.go_on = false;
  _zorv_error_handler("dropped");
  _zorv_set_message_fence(nullptr, nullptr);
  _zorv_error_handler("after");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.runs, 2);
  std::string name = _zorv_get_error_program_name();
  EXPECT_EQ(printed, name + ": printed by the fence\n" + name + ": first\n" + name + ": after\n");
}

int asserts_handled;
void count_assert(const char *, const char *, const char *, int) {
  ++asserts_handled;
}

TEST(MessageFence, TrappedMessagesAreCountedNotPrinted) {
  zorv_assert_handler_type previous = zorv_set_assert_handler(count_assert);
  testing::internal::CaptureStderr();
  _zorv_trap_messages(true);
  _zorv_error_handler("one");
  _zorv_note_trapped_message();
  ZORV_ASSERT_FAIL();
  EXPECT_EQ(_zorv_trapped_messages(), 3u);
  EXPECT_EQ(asserts_handled, 0) << "no handler runs on a worker";
  zorv_set_assert_handler(previous);
  _zorv_trap_messages(false);
  EXPECT_EQ(_zorv_trapped_messages(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
