// The file cache. Its open limit comes from the process's open-file limit and
// is computed once per process, and its ring is library-wide state, so every
// scenario runs in a freshly started child process of its own (the
// "threadsafe" death-test style re-executes the test program) with a lowered
// limit.
#include "io_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace io_fixture;

namespace {

// The scratch directory of the running test; a child removes its own before
// it ends, as it ends without running the fixture's destructor.
std::string child_dir;

[[noreturn]] void child_exit(int status) {
  std::error_code ignored;
  std::filesystem::remove_all(child_dir, ignored);
  fflush(stderr);
  if (status != 0) _exit(status);
  exit(0);
}

// A failed check in a child process: say which and end the child with 1.
#define CHILD_CHECK(cond)                                                                          \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                     \
      child_exit(1);                                                                               \
    }                                                                                              \
  } while (0)

void set_soft_file_limit(rlim_t soft) {
  struct rlimit limit;
  CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
  limit.rlim_cur = soft;
  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
}

bool is_open(const zorv *zfile) {
  return zfile->stream != nullptr && !(zfile->flags & FILE_CLOSED_BY_CACHE);
}
bool is_closed_by_cache(const zorv *zfile) {
  return zfile->stream == nullptr && (zfile->flags & FILE_CLOSED_BY_CACHE);
}

std::string contents_of(int i) {
  return "file " + std::to_string(i) + ": " + pattern_bytes(40);
}

std::string read_string(zorv *zfile, zorv_size_type size) {
  std::string s(size, '\0');
  zorv_size_type got = zorv_read(s.data(), size, zfile);
  if (got == zorv_size_type(-1)) return "<error>";
  s.resize(got);
  return s;
}

class cache_test : public ::testing::Test {
protected:
  target_scope targets;
  temp_dir dir;

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    child_dir = dir.root();
  }

  // Files in0 ... in<count-1>, each with contents_of(i).
  std::vector<std::string> make_inputs(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; i++)
      paths.push_back(dir.write("in" + std::to_string(i), contents_of(i)));
    return paths;
  }
};

// A limit of 80 open files gives the cache 10 streams.
constexpr rlim_t limit_for_ten = 80;

// One write of `size` bytes at `at`.
struct write_step {
  uint64_t at;
  size_t size;
};

// Makes each step's write of letters drawn from `seed` on `out`, and the
// same in `model`, the bytes the file must end up with.
void write_steps(zorv *out, const std::vector<write_step> &steps, uint32_t &seed,
                 std::string &model) {
  for (const write_step &w : steps) {
    std::string bytes(w.size, '\0');
    for (char &c : bytes) {
      seed = seed * 1103515245u + 12345u;
      c = char('a' + (seed >> 8) % 26);
    }
    ASSERT_EQ(zorv_seek(out, file_ptr(w.at), SEEK_SET), 0);
    ASSERT_EQ(zorv_write(bytes.data(), w.size, out), w.size);
    if (model.size() < w.at + w.size) model.resize(w.at + w.size, '\0');
    model.replace(w.at, w.size, bytes);
  }
}

TEST_F(cache_test, open_limit_is_an_eighth_of_the_soft_limit_and_at_least_ten) {
  struct row {
    rlim_t soft;
    int expected;
  } rows[] = {{64, 10}, {1024, 128}, {100, 12}, {20, 10}};
  for (const row &r : rows) {
    EXPECT_EXIT(
        {
          set_soft_file_limit(r.soft);
          CHILD_CHECK(_zorv_cache_open_limit() == r.expected);
          child_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << r.soft;
  }
}

TEST_F(cache_test, least_recently_used_files_are_closed_and_reopened_where_they_were) {
  std::vector<std::string> paths = make_inputs(12);
  EXPECT_EXIT(
      {
        set_soft_file_limit(limit_for_ten);
        std::vector<zorv *> in;
        in.push_back(zorv_openr(paths[0].c_str(), "test-io"));
        CHILD_CHECK(read_string(in[0], 3) == contents_of(0).substr(0, 3));
        for (int i = 1; i < 10; i++)
          in.push_back(zorv_openr(paths[i].c_str(), "test-io"));
        CHILD_CHECK(_zorv_cache_open_count() == 10);

        // The eleventh open closes the least recently used: in0.
        in.push_back(zorv_openr(paths[10].c_str(), "test-io"));
        CHILD_CHECK(_zorv_cache_open_count() == 10);
        CHILD_CHECK(is_closed_by_cache(in[0]));
        CHILD_CHECK(in[0]->where == 3);
        for (int i = 1; i <= 10; i++)
          CHILD_CHECK(is_open(in[i]));

        // Its position is known without reopening it.
        CHILD_CHECK(zorv_tell(in[0]) == 3);
        CHILD_CHECK(is_closed_by_cache(in[0]));

        // Reading reopens it at its position, closing the next oldest: in1.
        CHILD_CHECK(read_string(in[0], 4) == contents_of(0).substr(3, 4));
        CHILD_CHECK(is_open(in[0]));
        CHILD_CHECK(is_closed_by_cache(in[1]));

        // A use makes a file recent: in2 survives, in3 goes.
        CHILD_CHECK(read_string(in[2], 2) == contents_of(2).substr(0, 2));
        in.push_back(zorv_openr(paths[11].c_str(), "test-io"));
        CHILD_CHECK(is_open(in[2]));
        CHILD_CHECK(is_closed_by_cache(in[3]));
        CHILD_CHECK(_zorv_cache_open_count() == 10);

        for (zorv *f : in)
          CHILD_CHECK(zorv_close(f));
        CHILD_CHECK(_zorv_cache_open_count() == 0);
        child_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(cache_test, closing_the_most_recent_file_keeps_the_eviction_order) {
  std::vector<std::string> paths = make_inputs(12);
  EXPECT_EXIT(
      {
        set_soft_file_limit(limit_for_ten);
        std::vector<zorv *> in;
        for (int i = 0; i < 10; i++)
          in.push_back(zorv_openr(paths[i].c_str(), "test-io"));
        // in9 is the most recent; closing it must leave in0 the oldest.
        CHILD_CHECK(zorv_close(in[9]));
        in[9] = nullptr;
        in.push_back(zorv_openr(paths[10].c_str(), "test-io"));
        in.push_back(zorv_openr(paths[11].c_str(), "test-io"));
        CHILD_CHECK(is_closed_by_cache(in[0]));
        for (int i = 1; i < 9; i++)
          CHILD_CHECK(is_open(in[i]));
        in.push_back(zorv_openr(paths[9].c_str(), "test-io"));
        CHILD_CHECK(is_closed_by_cache(in[1]));
        CHILD_CHECK(is_open(in[8]));
        for (zorv *f : in)
          if (f != nullptr) CHILD_CHECK(zorv_close(f));
        child_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(cache_test, an_evicted_output_is_reopened_without_losing_its_contents) {
  std::vector<std::string> paths = make_inputs(10);
  std::string out_path = dir.write("out", "old contents to be replaced");
  EXPECT_EXIT(
      {
        set_soft_file_limit(limit_for_ten);
        zorv *out = zorv_openw(out_path.c_str(), "test-io");
        CHILD_CHECK(out != nullptr);
        CHILD_CHECK(read_file(out_path).empty());
        CHILD_CHECK(zorv_write("hello", 5, out) == 5);
        std::vector<zorv *> in;
        for (int i = 0; i < 10; i++)
          in.push_back(zorv_openr(paths[i].c_str(), "test-io"));
        CHILD_CHECK(is_closed_by_cache(out));
        CHILD_CHECK(read_file(out_path) == "hello");

        CHILD_CHECK(zorv_write(" world", 6, out) == 6);
        CHILD_CHECK(is_open(out));
        CHILD_CHECK(zorv_close(out));
        CHILD_CHECK(read_file(out_path) == "hello world");
        for (zorv *f : in)
          CHILD_CHECK(zorv_close(f));
        child_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A new output replaces a file of that name with something: an empty file
// (the temporary made beside the real output) is taken as it is, never
// truncated, as truncating makes some file systems write all of the output
// out when it is closed. The untouched times show it was not truncated; a
// file with contents still starts empty.
TEST_F(cache_test, an_empty_file_taken_as_output_is_not_truncated) {
  struct case_row {
    const char *contents;
    bool keeps_times;
  };
  for (const case_row &row : {case_row{"", true}, case_row{"old contents", false}}) {
    SCOPED_TRACE(row.contents);
    std::string out_path = dir.write("taken", row.contents);
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, out_path.c_str(), old_times, 0), 0);
    zorv *out = zorv_openw(out_path.c_str(), "test-io");
    ASSERT_NE(out, nullptr);
    struct stat st;
    ASSERT_EQ(stat(out_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mtim.tv_sec == 1000, row.keeps_times);
    ASSERT_EQ(zorv_write("hello", 5, out), 5u);
    ASSERT_TRUE(zorv_close(out));
    EXPECT_EQ(read_file(out_path), "hello");
  }
}

// An output is written with positioned writes, runs of writes gathered in a
// buffer: scattered writes, overwrites, reads back, tells, stats and large
// writes must all see and leave exactly what writing in order would.
TEST_F(cache_test, scattered_output_writes_leave_the_writes_in_their_order) {
  std::string out_path = dir.root() + "/scattered";
  zorv *out = zorv_openw(out_path.c_str(), "test-io");
  ASSERT_NE(out, nullptr);
  std::string model;
  uint64_t position = 0;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (int step = 0; step < 3000; step++) {
    uint32_t what = next(100);
    if (what < 55) {
      // A write here: mostly small, now and then past the buffer's size.
      size_t size = what < 2 ? 0x100000 + next(5000) : next(what < 10 ? 70000 : 300);
      std::string bytes(size, '\0');
      for (char &c : bytes)
        c = char('a' + next(26));
      ASSERT_EQ(zorv_write(bytes.data(), size, out), size);
      if (model.size() < position + size) model.resize(position + size, '\0');
      model.replace(position, size, bytes);
      position += size;
    } else if (what < 80) {
      // Somewhere else, past the end too.
      position = next(uint32_t(model.size() + 2000));
      ASSERT_EQ(zorv_seek(out, file_ptr(position), SEEK_SET), 0);
    } else if (what < 85) {
      ASSERT_EQ(zorv_tell(out), file_ptr(position));
    } else if (what < 90) {
      struct stat st;
      ASSERT_EQ(zorv_stat(out, &st), 0);
      ASSERT_EQ(uint64_t(st.st_size), model.size());
    } else {
      // A read back, short at the end of the file.
      size_t size = next(9000);
      std::string got(size, '\0');
      size_t expect = position < model.size() ? std::min(size, model.size() - position) : 0;
      ASSERT_EQ(zorv_read(got.data(), size, out), expect);
      ASSERT_TRUE(expect == 0 || got.compare(0, expect, model, position, expect) == 0);
      position += expect;
    }
  }
  ASSERT_TRUE(zorv_close(out));
  EXPECT_TRUE(read_file(out_path) == model);
}

// Writes large enough to skip the gather buffer, at and around the size
// where that starts: right after gathered ones, with a gap, first of all,
// and followed by small ones; each file ends up as the writes in order.
TEST_F(cache_test, large_output_writes_keep_their_place_among_gathered_ones) {
  const size_t big = 0x10000;
  const std::vector<std::vector<write_step>> cases = {
      {{0, 100}, {100, big}, {100 + big, 7}},                 // continues the gathered ones
      {{0, 100}, {100, big - 1}, {99 + big, big + 1}},        // just below, then above
      {{0, big}, {big, 3}, {big + 3, 0x100000}},              // first; past the buffer's size
      {{0, 50}, {4000, big}, {20, 40}, {4000 + big, big}},    // after a gap; then behind
      {{0, 0x100000 - 10}, {0x100000 - 10, big}, {5, big}},   // fills the buffer past its size
  };
  uint32_t seed = 99;
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    std::string path = dir.root() + "/large" + std::to_string(n);
    zorv *out = zorv_openw(path.c_str(), "test-io");
    ASSERT_NE(out, nullptr);
    std::string model;
    write_steps(out, cases[n], seed, model);
    ASSERT_TRUE(zorv_close(out));
    EXPECT_TRUE(read_file(path) == model);
  }
}

// Writes that take turns between several places of the output, as the
// final link writes each input's part of many sections: more places than
// runs gathered at once, runs growing past their size, and writes over
// bytes still gathered (inside one run, across two, a large one over one,
// one right before a run); each file ends up as the writes in order.
TEST_F(cache_test, writes_taking_turns_between_places_keep_their_order) {
  // `places` places 0x40000 apart, each written `rounds` times in turn, in
  // pieces of `piece` bytes.
  auto in_turn = [](int places, int rounds, size_t piece) {
    std::vector<write_step> steps;
    for (int r = 0; r < rounds; ++r)
      for (int p = 0; p < places; ++p)
        steps.push_back({uint64_t(p) * 0x40000 + uint64_t(r) * piece, piece});
    return steps;
  };
  auto then = [](std::vector<write_step> steps, std::initializer_list<write_step> more) {
    steps.insert(steps.end(), more);
    return steps;
  };
  const std::vector<std::vector<write_step>> cases = {
      in_turn(20, 30, 100),                                  // more places than runs
      in_turn(3, 300, 1000),                                 // runs grow past their size
      {{0, 100}, {200, 100}, {100, 10}, {50, 200}, {250, 5}},            // across two runs
      {{0, 50}, {100, 100}, {50, 30}, {80, 40}},                         // on into the next run
      then(in_turn(3, 10, 100), {{500, 0x40000}, {0x40000 + 1000, 5}}),  // a large one across
      then(in_turn(2, 10, 100), {{300, 50}, {1000, 20}, {350, 7}}),       // inside a run
      then(in_turn(2, 10, 100), {{200, 0x10000}, {1000, 9}}),             // a large one over
      then(in_turn(2, 10, 100), {{0x40000 - 10, 10}, {0x40000 - 20, 30}}), // just before one
  };
  uint32_t seed = 7;
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    std::string path = dir.root() + "/turns" + std::to_string(n);
    zorv *out = zorv_openw(path.c_str(), "test-io");
    ASSERT_NE(out, nullptr);
    std::string model;
    write_steps(out, cases[n], seed, model);
    // What is gathered shows in the file's size and in a read back.
    struct stat st;
    ASSERT_EQ(zorv_stat(out, &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), model.size());
    std::string back(model.size(), '\0');
    ASSERT_EQ(zorv_seek(out, 0, SEEK_SET), 0);
    ASSERT_EQ(zorv_read(back.data(), back.size(), out), back.size());
    EXPECT_TRUE(back == model);
    ASSERT_TRUE(zorv_close(out));
    EXPECT_TRUE(read_file(path) == model);
  }
}

TEST_F(cache_test, a_file_removed_while_closed_is_reported_on_its_next_use) {
  std::vector<std::string> paths = make_inputs(11);
  EXPECT_EXIT(
      {
        set_soft_file_limit(limit_for_ten);
        std::vector<zorv *> in;
        for (int i = 0; i < 11; i++)
          in.push_back(zorv_openr(paths[i].c_str(), "test-io"));
        CHILD_CHECK(is_closed_by_cache(in[0]));
        CHILD_CHECK(unlink(paths[0].c_str()) == 0);

        message_capture messages;
        zorv_clear_error();
        CHILD_CHECK(read_string(in[0], 4) == "<error>");
        CHILD_CHECK(zorv_get_error() == zorv_error_system_call);
        CHILD_CHECK(messages.texts().size() == 1);
        CHILD_CHECK(messages.texts()[0] ==
                    "reopening " + paths[0] + ": " + std::string(strerror(ENOENT)));
        CHILD_CHECK(is_closed_by_cache(in[0]));

        for (zorv *f : in)
          zorv_close(f);
        child_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(cache_test, files_opened_from_a_descriptor_or_a_stream_stay_open) {
  std::vector<std::string> paths = make_inputs(12);
  EXPECT_EXIT(
      {
        set_soft_file_limit(limit_for_ten);
        int fd = open(paths[0].c_str(), O_RDONLY);
        zorv *from_fd = zorv_fdopenr(paths[0].c_str(), "test-io", fd);
        FILE *stream = fopen(paths[1].c_str(), "r");
        zorv *from_stream = zorv_openstreamr(paths[1].c_str(), "test-io", stream);
        CHILD_CHECK(from_fd != nullptr && from_stream != nullptr);
        CHILD_CHECK(!from_fd->cacheable && !from_stream->cacheable);

        std::vector<zorv *> in;
        for (int i = 2; i < 12; i++)
          in.push_back(zorv_openr(paths[i].c_str(), "test-io"));
        CHILD_CHECK(is_open(from_fd));
        CHILD_CHECK(is_open(from_stream));
        CHILD_CHECK(is_closed_by_cache(in[0]));
        CHILD_CHECK(is_closed_by_cache(in[1]));
        CHILD_CHECK(_zorv_cache_open_count() == 10);
        CHILD_CHECK(read_string(from_fd, 6) == contents_of(0).substr(0, 6));

        CHILD_CHECK(zorv_cache_close_all());
        CHILD_CHECK(_zorv_cache_open_count() == 0);
        CHILD_CHECK(is_closed_by_cache(from_fd));
        for (zorv *f : in)
          CHILD_CHECK(is_closed_by_cache(f));
        // Files opened by name come back on their next use.
        CHILD_CHECK(read_string(in[9], 4) == contents_of(11).substr(0, 4));
        for (zorv *f : in)
          CHILD_CHECK(zorv_close(f));
        zorv_close(from_fd);
        zorv_close(from_stream);
        child_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(cache_test, a_pinned_file_is_never_closed) {
  std::vector<std::string> paths = make_inputs(13);
  EXPECT_EXIT(
      {
        set_soft_file_limit(limit_for_ten);
        std::vector<zorv *> in;
        for (int i = 0; i < 10; i++)
          in.push_back(zorv_openr(paths[i].c_str(), "test-io"));

        // in0 is the oldest, but pinned.
        bool previous = true;
        CHILD_CHECK(zorv_cache_set_uncloseable(in[0], true, &previous));
        CHILD_CHECK(!previous && in[0]->in_format_check);
        in.push_back(zorv_openr(paths[10].c_str(), "test-io"));
        CHILD_CHECK(is_open(in[0]));
        CHILD_CHECK(is_closed_by_cache(in[1]));
        CHILD_CHECK(read_string(in[0], 3) == contents_of(0).substr(0, 3));

        // Unpinned, it is the most recent.
        CHILD_CHECK(zorv_cache_set_uncloseable(in[0], false, &previous));
        CHILD_CHECK(previous && !in[0]->in_format_check);
        in.push_back(zorv_openr(paths[11].c_str(), "test-io"));
        CHILD_CHECK(is_open(in[0]));
        CHILD_CHECK(is_closed_by_cache(in[2]));

        // Pinning a closed file reopens it; one that cannot be reopened stays
        // unpinned, so no later use finds a pinned file without a stream.
        CHILD_CHECK(zorv_cache_set_uncloseable(in[1], true, nullptr));
        CHILD_CHECK(is_open(in[1]) && in[1]->in_format_check);
        CHILD_CHECK(zorv_cache_set_uncloseable(in[1], false, nullptr));
        CHILD_CHECK(unlink(paths[2].c_str()) == 0);
        {
          message_capture messages;
          CHILD_CHECK(!zorv_cache_set_uncloseable(in[2], true, nullptr));
          CHILD_CHECK(messages.texts().size() == 1);
        }
        CHILD_CHECK(!in[2]->in_format_check);
        CHILD_CHECK(is_closed_by_cache(in[2]));

        for (zorv *f : in)
          zorv_close(f);
        CHILD_CHECK(_zorv_cache_open_count() == 0);
        child_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(cache_lookup, an_in_memory_file_is_an_internal_error) {
  EXPECT_EXIT(
      {
        zorv *zfile = _zorv_new_descriptor();
        zfile->flags |= FILE_IN_MEMORY;
        zorv_cache_lookup_worker(zfile, cache_normal);
        exit(0);
      },
      ::testing::ExitedWithCode(1), "internal error, aborting at cache:[0-9]+");
}

// The operations that need no particular limit run in this process.

TEST_F(cache_test, mapping_covers_whole_pages) {
  const size_t page = _zorv_page_size;
  std::string bytes = pattern_bytes(3 * page);
  std::string path = dir.write("map", bytes);
  zorv *f = zorv_openr(path.c_str(), "test-io");
  ASSERT_NE(f, nullptr);
  struct row {
    size_t offset;
    size_t length;
    size_t map_length;
  } rows[] = {{page + 1, 10, page}, {page - 1, 2, 2 * page}, {0, page, page}};
  for (const row &r : rows) {
    void *base = nullptr;
    size_t len = 0;
    auto *p = static_cast<char *>(
        _zorv_mmap(f, nullptr, r.length, PROT_READ, MAP_PRIVATE, file_ptr(r.offset), &base, &len));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % page, 0u);
    EXPECT_EQ(len, r.map_length);
    EXPECT_EQ(p, static_cast<char *>(base) + r.offset % page);
    EXPECT_EQ(std::string(p, r.length), bytes.substr(r.offset, r.length));
    munmap(base, len);
  }
  EXPECT_TRUE(zorv_close(f));
}

TEST_F(cache_test, large_reads_are_complete_and_short_ones_flagged) {
  // More than one 8 MiB chunk.
  std::string bytes = pattern_bytes(0x800000 + 4097);
  std::string path = dir.write("large", bytes);
  zorv *f = zorv_openr(path.c_str(), "test-io");
  ASSERT_NE(f, nullptr);
  std::string got(bytes.size(), '\0');
  EXPECT_EQ(zorv_read(got.data(), got.size(), f), bytes.size());
  EXPECT_TRUE(got == bytes);

  ASSERT_EQ(zorv_seek(f, file_ptr(bytes.size() - 3), SEEK_SET), 0);
  zorv_clear_error();
  EXPECT_EQ(zorv_read(got.data(), 10, f), 3u);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  EXPECT_TRUE(zorv_close(f));
}

} // namespace
