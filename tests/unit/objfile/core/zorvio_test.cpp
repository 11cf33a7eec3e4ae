// Positioned I/O: member positions, the read/write turn-around, in-memory
// files, caller streams, sizes and the reading and mapping helpers.
#include "io_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

using namespace io_fixture;

namespace {

// Closes through zorv_close_all_done, so a descriptor is released even when an ASSERT leaves a
// test early. Locals are destroyed in reverse order, so a test that declares the archive first and
// its member second closes the member while the archive whose stream it shares is still open.
// unique_ptr skips the deleter for a null pointer, which lets a failed open be wrapped and checked
// afterwards.
struct closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using handle = std::unique_ptr<zorv, closer>;

// Folds the outcomes of a read into one string: the bytes that came, a shorter or empty string for
// a short read, or "<error>" when the count is all ones. The resize drops the part of the buffer
// that was not filled, so asking for 20 bytes with 5 left compares as 5 characters.
std::string read_string(zorv *zfile, zorv_size_type size) {
  std::string s(size, '\0');
  zorv_size_type got = zorv_read(s.data(), size, zfile);
  if (got == zorv_size_type(-1)) return "<error>";
  s.resize(got);
  return s;
}

// Attaches a parsed member header of `data_size` bytes whose last two header
// bytes are `end` ("`\n" normally, "Z\n" for a compressed member).
void set_member_data(zorv *member, zorv_size_type data_size, const char *end = "`\n") {
  // One block holds the struct and, right behind it, the 60 header bytes, so header needs no
  // allocation of its own. calloc leaves the fields not set here at zero.
  auto *data = static_cast<zorv_member_data *>(calloc(1, sizeof(zorv_member_data) + 60));
  data->header = reinterpret_cast<char *>(data + 1);
  memset(data->header, ' ', 60);
  memcpy(data->header + 58, end, 2);
  data->data_size = data_size;
  member->member_data = data;
}

// Builds the descriptor by hand, so no file on disk is involved. The check is an EXPECT because an
// ASSERT returns without a value and cannot be used in a function that returns a handle.
handle memory_output() {
  zorv *zfile = _zorv_new_descriptor();
  zfile->target = &test_target;
  zorv_set_filename(zfile, "memory.o");
  EXPECT_TRUE(zorv_make_writable(zfile));
  return handle(zfile);
}

// Holds for descriptors made by memory_output; on any other kind of stream the cast would misread
// what the pointer refers to.
zorv_in_memory *memory_of(zorv *zfile) {
  return static_cast<zorv_in_memory *>(zfile->stream);
}

// Handles are locals of the test bodies, so they are closed before dir and targets are destroyed.
class zorvio_test : public ::testing::Test {
protected:
  target_scope targets;
  temp_dir dir;
  // Tests depend on this length: 200 is the archive size against which members, reads and
  // allocations are bounded.
  const std::string bytes = pattern_bytes(200);

  // May return an empty handle when the open fails, so callers assert on it before use.
  handle open_pattern_file() {
    std::string path = dir.write("archive.a", bytes);
    return handle(zorv_openr(path.c_str(), "test-io"));
  }
};

// ---------------------------------------------------------------------------
// Members of archives

TEST_F(zorvio_test, member_reads_stop_at_the_member_end) {
  handle archive = open_pattern_file();
  ASSERT_NE(archive, nullptr);
  handle member(_zorv_new_member_descriptor(archive.get()));
  member->origin = 100;
  set_member_data(member.get(), 50);

  // Member position 40 is archive position 140. The member ends at 150, so of the 100 bytes asked
  // for 10 come back and the member's position becomes 50.
  ASSERT_EQ(zorv_seek(member.get(), 40, SEEK_SET), 0);
  EXPECT_EQ(read_string(member.get(), 100), bytes.substr(140, 10));
  EXPECT_EQ(zorv_tell(member.get()), 50);

  // At the end of the member, and before its start, nothing can be read.
  zorv_clear_error();
  EXPECT_EQ(read_string(member.get(), 1), "<error>");
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  // Member and archive share one position. Moving the archive to 50 puts the member 50 bytes
  // before its own start at 100, and a read there must fail rather than return bytes of the
  // archive.
  ASSERT_EQ(zorv_seek(archive.get(), 50, SEEK_SET), 0);
  EXPECT_EQ(read_string(member.get(), 1), "<error>");

  // The refused reads leave no lasting state: a seek to a valid position makes the member readable
  // again.
  ASSERT_EQ(zorv_seek(member.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_string(member.get(), 5), bytes.substr(100, 5));
}

TEST_F(zorvio_test, nested_members_add_up_their_origins) {
  handle archive = open_pattern_file();
  ASSERT_NE(archive, nullptr);
  handle inner(_zorv_new_member_descriptor(archive.get()));
  inner->origin = 100;
  handle member(_zorv_new_member_descriptor(inner.get()));
  member->origin = 20;
  set_member_data(member.get(), 10);

  // The position is kept in the outermost archive: 2 + 20 + 100 = 122. Telling goes the other way:
  // after 4 bytes the archive is at 126, and taking off both origins gives 6.
  ASSERT_EQ(zorv_seek(member.get(), 2, SEEK_SET), 0);
  EXPECT_EQ(archive->where, 122u);
  EXPECT_EQ(read_string(member.get(), 4), bytes.substr(122, 4));
  EXPECT_EQ(zorv_tell(member.get()), 6);
}

TEST_F(zorvio_test, file_size_of_a_member) {
  struct row {
    zorv_size_type data_size;
    const char *header_end;
    ufile_ptr expected;
  } rows[] = {
      {50, "`\n", 50},   // the member is smaller than the archive
      {500, "`\n", 200}, // a member cannot be larger than its archive
      {500, "Z\n", 500}, // unless it is compressed: up to 8 times the archive
      {5000, "Z\n", 1600},
  };
  // The pattern file has 200 bytes, so a plain member is capped at 200 and a compressed one at 8 *
  // 200 = 1600. The 500 bytes of the third row pass under the larger cap, while 5000 is cut to it.
  handle archive = open_pattern_file();
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(zorv_get_file_size(archive.get()), 200u);
  for (const row &r : rows) {
    handle member(_zorv_new_member_descriptor(archive.get()));
    set_member_data(member.get(), r.data_size, r.header_end);
    EXPECT_EQ(zorv_get_file_size(member.get()), r.expected) << r.data_size << r.header_end;
  }
}

// ---------------------------------------------------------------------------
// The read/write turn-around

struct recorder {
  // Backend calls in the order they arrive, which the tests compare with the expected sequence.
  std::vector<std::string> ops;
  // Any value but 0 makes the next seeks fail with this errno.
  int seek_errno = 0;
  bool short_write = false;
};
// Global because the callbacks below are plain function pointers and cannot capture anything. Two
// recording descriptors in use at once would mix their logs.
recorder rec;

// A backend without a file: reads give zeros, written data is dropped, and reads, writes and seeks
// are logged, so a test sees which calls the layer above really makes. btell repeats the position
// the descriptor already tracks, while stat and mmap report failure.
const zorv_iovec recording_iovec = {
    .bread = [](zorv *, void *buf, file_ptr n) -> file_ptr {
      rec.ops.push_back("read");
      memset(buf, 0, size_t(n));
      return n;
    },
    .bwrite = [](zorv *, const void *, file_ptr n) -> file_ptr {
      rec.ops.push_back("write");
      return rec.short_write ? n - 1 : n;
    },
    .btell = [](zorv *zfile) -> file_ptr { return file_ptr(zfile->where); },
    .bseek =
        [](zorv *, file_ptr position, int whence) {
          // The origin is part of the entry: a turn-around shows up as "cur 0", while a real move
          // to the start shows up as "set 0".
          rec.ops.push_back(std::string(whence == SEEK_CUR ? "cur " : "set ") +
                            std::to_string(position));
          if (rec.seek_errno != 0) {
            // errno is set before the failing return because the caller chooses its error code
            // from it.
            errno = rec.seek_errno;
            return -1;
          }
          return 0;
        },
    .bclose = [](zorv *) { return 0; },
    .bflush = [](zorv *) { return 0; },
    .bstat = [](zorv *, struct stat *) { return -1; },
    .bmmap = [](zorv *, void *, size_t, int, int, file_ptr, void **, size_t *) -> void * {
      return MAP_FAILED;
    },
};

handle recording_file() {
  // Clears the log and the failure switches of the previous descriptor, so a test must set
  // seek_errno or short_write after this call, not before.
  rec = recorder{};
  zorv *zfile = _zorv_new_descriptor();
  zfile->target = &test_target;
  zfile->iovec = &recording_iovec;
  // Both directions are needed, since the scripts mix reads and writes on one descriptor.
  zfile->direction = both_direction;
  return handle(zfile);
}

// C update streams need a positioning call between a write and a following read, and the other way
// round. In "wsr" the write has already moved to 4, so the seek to 4 logs nothing, yet "cur 0"
// still comes before the read. In "wzr" the real seek to 0 does that job itself, and no "cur 0"
// follows it.
TEST_F(zorvio_test, a_seek_separates_reads_from_writes) {
  struct row {
    const char *script; // r: read 4, w: write 4, s: seek to 4 from the start, z: seek to 0
    std::vector<std::string> expected;
  } rows[] = {
      {"wr", {"write", "cur 0", "read"}},
      {"rw", {"read", "cur 0", "write"}},
      // A seek that goes nowhere is skipped, but the turn-around seek is not.
      {"wsr", {"write", "cur 0", "read"}},
      {"rr", {"read", "read"}},
      {"ww", {"write", "write"}},
      {"wzr", {"write", "set 0", "read"}},
  };
  for (const row &r : rows) {
    // A new descriptor for each script, so neither the position nor the last operation carries
    // over from the row before.
    handle f = recording_file();
    char buf[4] = {};
    // Characters other than r and w are seeks; s goes to 4, the rest to 0.
    for (const char *c = r.script; *c; ++c) {
      if (*c == 'r')
        EXPECT_EQ(zorv_read(buf, 4, f.get()), 4u);
      else if (*c == 'w')
        EXPECT_EQ(zorv_write(buf, 4, f.get()), 4u);
      else
        EXPECT_EQ(zorv_seek(f.get(), *c == 's' ? 4 : 0, SEEK_SET), 0);
    }
    EXPECT_EQ(rec.ops, r.expected) << r.script;
  }
}

TEST_F(zorvio_test, failed_seeks_and_short_writes_set_the_error) {
  struct row {
    int seek_errno;
    zorv_error_type expected;
  } rows[] = {{EINVAL, zorv_error_file_truncated}, {EIO, zorv_error_system_call}};
  for (const row &r : rows) {
    handle f = recording_file();
    rec.seek_errno = r.seek_errno;
    zorv_clear_error();
    EXPECT_NE(zorv_seek(f.get(), 10, SEEK_SET), 0);
    EXPECT_EQ(zorv_get_error(), r.expected);
    // A failed seek must not move the recorded position, or later relative seeks and reads would
    // start from a place the stream never reached.
    EXPECT_EQ(f->where, 0u);
  }

  handle f = recording_file();
  rec.short_write = true;
  zorv_clear_error();
  char buf[4] = {};
  // The fake write takes 3 of 4 bytes without touching errno, so ENOSPC has to come from
  // zorv_write. The count of bytes really written is still returned, and the position advances by
  // that count, not by the 4 requested.
  EXPECT_EQ(zorv_write(buf, 4, f.get()), 3u);
  EXPECT_EQ(zorv_get_error(), zorv_error_system_call);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(f->where, 3u);
}

TEST_F(zorvio_test, write_be32_writes_big_endian) {
  handle f = memory_output();
  ASSERT_TRUE(zorv_write_be32_to_file(f.get(), 0x12345678));
  // Checked with an ASSERT first, so the comparison below does not read 4 bytes from a shorter
  // buffer.
  ASSERT_EQ(memory_of(f.get())->size, 4u);
  // None of the four bytes is zero, so the literal can be compared as a C string; a zero byte
  // would cut it short.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(memory_of(f.get())->buffer), 4),
            "\x12\x34\x56\x78");
}

// ---------------------------------------------------------------------------
// In-memory files

TEST_F(zorvio_test, memory_file_grows_in_zeroed_steps_of_128) {
  handle f = memory_output();
  ASSERT_EQ(zorv_write("A", 1, f.get()), 1u);
  EXPECT_EQ(memory_of(f.get())->size, 1u);

  // Seeking past the end of an output extends it; the capacity is then 384.
  ASSERT_EQ(zorv_seek(f.get(), 300, SEEK_SET), 0);
  EXPECT_EQ(memory_of(f.get())->size, 300u);
  // 300 + 84 = 384 = 3 * 128, so this write ends exactly at the capacity and tests the boundary
  // without another growth step.
  std::string tail(84, 'B');
  ASSERT_EQ(zorv_write(tail.data(), tail.size(), f.get()), tail.size());
  EXPECT_EQ(memory_of(f.get())->size, 384u);

  ASSERT_EQ(zorv_seek(f.get(), 0, SEEK_SET), 0);
  // Bytes 1 to 299 were skipped by the seek and not written, so they have to read back as zeros
  // rather than as leftover heap contents.
  std::string expected = "A" + std::string(299, '\0') + tail;
  EXPECT_EQ(read_string(f.get(), 384), expected);
}

TEST_F(zorvio_test, memory_reads_past_the_end_are_cut_and_flagged) {
  handle f = memory_output();
  ASSERT_EQ(zorv_write("0123456789", 10, f.get()), 10u);
  ASSERT_EQ(zorv_seek(f.get(), 5, SEEK_SET), 0);
  zorv_clear_error();
  // Five bytes are left after position 5. They are delivered and the error is set as well, so a
  // caller that looks only at the error would miss valid data.
  EXPECT_EQ(read_string(f.get(), 20), "56789");
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);

  zorv_clear_error();
  // At the end the count is 0, not the error count, unlike a read at the end of an archive member,
  // which gives "<error>".
  EXPECT_EQ(read_string(f.get(), 1), "");
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
}

TEST_F(zorvio_test, memory_seeks_outside_a_read_only_file_fail) {
  handle f = memory_output();
  ASSERT_EQ(zorv_write("0123456789", 10, f.get()), 10u);
  // The buffer has to be filled as an output first. Switching the direction afterwards turns a
  // seek past the end from an extension into a failure.
  f->direction = read_direction;

  zorv_clear_error();
  EXPECT_NE(zorv_seek(f.get(), 50, SEEK_SET), 0);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  // The position is still at the end, 10, and the buffer has not grown to 50.
  EXPECT_EQ(zorv_tell(f.get()), 10);
  EXPECT_EQ(memory_of(f.get())->size, 10u);

  ASSERT_EQ(zorv_seek(f.get(), 3, SEEK_SET), 0);
  // 3 - 5 is negative, so the seek fails, but it does move the position: it ends at 0, not at the
  // earlier 3.
  EXPECT_NE(zorv_seek(f.get(), -5, SEEK_CUR), 0);
  EXPECT_EQ(zorv_tell(f.get()), 0);

  struct stat st;
  ASSERT_EQ(zorv_stat(f.get(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  void *base;
  size_t len;
  // A buffer in memory has no file to map, so callers must be ready to fall back on reading.
  EXPECT_EQ(_zorv_mmap(f.get(), nullptr, 4, PROT_READ, MAP_PRIVATE, 0, &base, &len), MAP_FAILED);
}

// ---------------------------------------------------------------------------
// Streams of caller functions

struct caller_stream {
  std::string data;
  int closes = 0;
  // Counted so that a size answered from the cache can be told from one asked for again.
  int stats = 0;
  // Independent of data, so a test can report 77 for a stream that holds nothing.
  off_t stat_size = 0;
};

// The offset is passed in on each call, so the stream keeps no position. The end check comes
// before the subtraction, which would otherwise wrap around. With 10 bytes, offset 7 and 10 asked
// for, min(10, 3) gives 3.
file_ptr caller_pread(zorv *, void *stream, void *buf, file_ptr nbytes, file_ptr offset) {
  auto *s = static_cast<caller_stream *>(stream);
  if (offset >= file_ptr(s->data.size())) return 0;
  size_t n = std::min(size_t(nbytes), s->data.size() - size_t(offset));
  memcpy(buf, s->data.data() + offset, n);
  return file_ptr(n);
}
// Counts without freeing, because the stream is a local variable of the test.
int caller_close(zorv *, void *stream) {
  static_cast<caller_stream *>(stream)->closes++;
  return 0;
}
int caller_stat(zorv *, void *stream, struct stat *sb) {
  auto *s = static_cast<caller_stream *>(stream);
  s->stats++;
  sb->st_size = s->stat_size;
  return 0;
}
// What this returns becomes the stream argument of the other callbacks, so a null argument doubles
// as a failed open.
void *caller_open(zorv *, void *arg) {
  return arg;
}

TEST_F(zorvio_test, caller_functions_back_a_descriptor) {
  caller_stream stream{.data = "0123456789", .stat_size = 10};
  // Raw pointers instead of handles, since the test closes member and archive itself and checks
  // the close count after each.
  zorv *f = zorv_openr_iovec("caller.o", "test-io", caller_open, &stream, caller_pread,
                             caller_close, caller_stat);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->direction, read_direction);
  EXPECT_EQ(read_string(f, 4), "0123");
  ASSERT_EQ(zorv_seek(f, 7, SEEK_SET), 0);
  EXPECT_EQ(read_string(f, 10), "789");
  EXPECT_EQ(zorv_tell(f), 10);
  // The descriptor was opened for reading, so the write is refused with the error count.
  EXPECT_EQ(zorv_write("x", 1, f), zorv_size_type(-1));
  EXPECT_EQ(zorv_get_size(f), 10u);

  // A member shares the archive's stream; only the archive's close closes it.
  zorv *member = _zorv_new_member_descriptor(f);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->stream, f->stream);
  member->origin = 2;
  // Position 1 plus origin 2 is offset 3 of the stream, hence "34".
  ASSERT_EQ(zorv_seek(member, 1, SEEK_SET), 0);
  EXPECT_EQ(read_string(member, 2), "34");
  EXPECT_TRUE(zorv_close_all_done(member));
  EXPECT_EQ(stream.closes, 0);
  EXPECT_TRUE(zorv_close_all_done(f));
  EXPECT_EQ(stream.closes, 1);

  // An open function that gives nothing fails the open.
  EXPECT_EQ(zorv_openr_iovec("none.o", "test-io", caller_open, nullptr, caller_pread, caller_close,
                             caller_stat),
            nullptr);
}

TEST_F(zorvio_test, get_size_caches_what_stat_reports) {
  struct row {
    zorv_direction direction;
    off_t stat_size;
    ufile_ptr expected;
    // What f->size holds afterwards. An answer of 0 is stored as 1, which marks the question as
    // already asked, while zorv_get_size still returns 0.
    ufile_ptr cached;
    int stats_after_two_calls;
  } rows[] = {
      {read_direction, 77, 77, 77, 1},
      {read_direction, 0, 0, 1, 1},     // a failed or empty answer is not asked again
      {write_direction, 77, 77, 77, 2}, // an output grows: always asked again
      {write_direction, 0, 0, 1, 2},
  };
  for (const row &r : rows) {
    caller_stream stream{.data = "", .stat_size = r.stat_size};
    handle f(zorv_openr_iovec("caller.o", "test-io", caller_open, &stream, caller_pread,
                              caller_close, caller_stat));
    ASSERT_NE(f, nullptr);
    // Overrides the direction set by the open, so one read-only stream can exercise the rule for
    // outputs too.
    f->direction = r.direction;
    EXPECT_EQ(zorv_get_size(f.get()), r.expected);
    EXPECT_EQ(zorv_get_size(f.get()), r.expected);
    EXPECT_EQ(f->size, r.cached);
    EXPECT_EQ(stream.stats, r.stats_after_two_calls);
  }
}

TEST_F(zorvio_test, size_of_an_output_counts_what_is_still_buffered) {
  // An output read back while it is written (its symbol table, for an import
  // library) is as long as what was written, flushed or not.
  handle f(zorv_openw(dir.path("out.o").c_str(), "test-io"));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(zorv_write(bytes.data(), 100, f.get()), 100u);
  // Nothing has flushed the stream yet, so the size on disk alone could be less than 100.
  EXPECT_EQ(zorv_get_size(f.get()), 100u);
  ASSERT_EQ(zorv_seek(f.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_string(f.get(), 4), bytes.substr(0, 4));
}

TEST_F(zorvio_test, mtime_prefers_the_recorded_time) {
  handle f = open_pattern_file();
  ASSERT_NE(f, nullptr);
  struct stat st;
  ASSERT_EQ(stat(f->filename, &st), 0);
  EXPECT_EQ(zorv_get_mtime(f.get()), st.st_mtime);
  // The time taken from the file is returned without being marked as recorded.
  EXPECT_FALSE(f->mtime_set);
  f->mtime = 12345;
  f->mtime_set = true;
  EXPECT_EQ(zorv_get_mtime(f.get()), 12345);
}

// ---------------------------------------------------------------------------
// SOURCE_DATE_EPOCH

TEST_F(zorvio_test, current_time_honours_source_date_epoch) {
  // The variable wins over now, and its prefix selects the base: "0x10" is 16 and "010" is octal
  // 8. With the variable unset, a non-zero now is returned as it is.
  struct row {
    const char *epoch; // NULL: unset
    time_t now;
    time_t expected;
  } rows[] = {
      {"0x10", 5, 16},
      {"010", 5, 8},
      {"1700000000", 0, 1700000000},
      {nullptr, 5, 5},
  };
  for (const row &r : rows) {
    if (r.epoch != nullptr)
      setenv("SOURCE_DATE_EPOCH", r.epoch, 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(zorv_get_current_time(r.now), r.expected) << (r.epoch ? r.epoch : "unset");
  }
  // Removes the setting for later tests in this process. With it gone and now equal to 0, the
  // clock is asked.
  unsetenv("SOURCE_DATE_EPOCH");
  // Reading the clock before and after brackets the result, so the test holds even when a second
  // passes in between.
  time_t before = time(nullptr);
  time_t now = zorv_get_current_time(0);
  EXPECT_GE(now, before);
  EXPECT_LE(now, time(nullptr));
}

// ---------------------------------------------------------------------------
// Reading and mapping regions

TEST_F(zorvio_test, alloc_and_read_checks_the_file_size) {
  handle f = open_pattern_file();
  ASSERT_NE(f, nullptr);

  // More than the whole file, or more than the block holds.
  zorv_clear_error();
  // The arguments are the block size, then the read size. 250 exceeds the 200 bytes of the file
  // and is refused as truncated, while 20 bytes into a block of 10 is a caller error with a code
  // of its own.
  EXPECT_EQ(_zorv_alloc_and_read(f.get(), 250, 250), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  EXPECT_EQ(_zorv_alloc_and_read(f.get(), 10, 20), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);

  // Fits the file, but not what is left after the position: a short read.
  ASSERT_EQ(zorv_seek(f.get(), 150, SEEK_SET), 0);
  zorv_clear_error();
  // 60 is below the file size, but 150 + 60 = 210 is past the end, so the failure shows up in the
  // read itself.
  EXPECT_EQ(_zorv_alloc_and_read(f.get(), 60, 60), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);

  ASSERT_EQ(zorv_seek(f.get(), 10, SEEK_SET), 0);
  // The block may be larger than the read; here one byte is left over.
  auto *p = static_cast<char *>(_zorv_alloc_and_read(f.get(), 21, 20));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 20), bytes.substr(10, 20));
}

class mapping_test : public zorvio_test {
protected:
  // Declared before big, whose initializer uses it. Sizes are written in pages so the tests hold
  // for other page sizes than 4096.
  const size_t page = _zorv_page_size;
  // The odd 37 bytes make the file end inside a page, so checks against the file end cannot pass
  // by rounding to whole pages.
  const std::string big = pattern_bytes(6 * page + 37);

  handle open_big_file() {
    std::string path = dir.write("big.o", big);
    return handle(zorv_openr(path.c_str(), "test-io"));
  }
};

TEST_F(mapping_test, page_values_are_set_before_main) {
  EXPECT_EQ(size_t(sysconf(_SC_PAGESIZE)), page);
  // A page size is a power of two, so one less gives a mask of the offset bits: 4096 gives 4095.
  // The threshold is then 16384, which is why the tests use 4 * page as the smallest mapped size.
  EXPECT_EQ(_zorv_page_mask, page - 1);
  EXPECT_EQ(_zorv_mmap_threshold, 4 * page);
}

TEST_F(mapping_test, temporary_regions_are_read_when_small_and_mapped_when_large) {
  handle f = open_big_file();
  ASSERT_NE(f, nullptr);
  struct row {
    size_t position;
    size_t size;
    bool mapped;
  } rows[] = {{3, 100, false}, {1, 4 * page, true}, {page + 5, 4 * page + 1, true}};
  for (const row &r : rows) {
    // The positions are unaligned, although mmap needs a page-aligned file offset. For page + 5
    // the map starts at page and the data lies 5 bytes behind base.
    ASSERT_EQ(zorv_seek(f.get(), file_ptr(r.position), SEEK_SET), 0);
    void *base = nullptr;
    // A value that is neither 0 nor a plausible map length, so the check below proves that len is
    // written even when the bytes are read.
    size_t len = 99;
    auto *p = static_cast<char *>(_zorv_read_or_map_temporary(f.get(), r.size, &base, &len));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(std::string(p, r.size), big.substr(r.position, r.size));
    EXPECT_EQ(len != 0, r.mapped) << r.size;
    if (r.mapped) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % page, 0u);
      EXPECT_GE(len, r.size);
    } else {
      EXPECT_EQ(base, p);
    }
    // Release takes base and len, not p: p may lie inside the map, and a len of 0 marks memory
    // that was read rather than mapped.
    _zorv_munmap_temporary(base, len);
  }

  // Fewer bytes left than asked for.
  ASSERT_EQ(zorv_seek(f.get(), file_ptr(3 * page), SEEK_SET), 0);
  void *base;
  size_t len;
  zorv_clear_error();
  EXPECT_EQ(_zorv_read_or_map_temporary(f.get(), 4 * page, &base, &len), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
}

// Temporary maps go back a few at a time, those lying end to end in one
// unmap: never more than 32 of them, nor more than a mebibyte, wait, and one
// larger than that goes at once. Nothing else goes with them. What waits is
// counted in the process's own list of maps (bytes of the file mapped apart
// from its whole map), which no reuse of an address can blur.
TEST_F(mapping_test, temporary_maps_are_given_back_a_few_at_a_time) {
  const size_t mebibyte = size_t(1) << 20;
  const std::string bytes = pattern_bytes(2 * mebibyte + 100);
  const std::string path = dir.write("huge.o", bytes);
  handle f(zorv_openr(path.c_str(), "test-io"));
  ASSERT_NE(f, nullptr);
  // Creates the map of the whole file up front; its address is used below to leave it out of the
  // count.
  const zorv_byte *whole = _zorv_mapped_bytes(f.get(), 0, bytes.size());
  ASSERT_NE(whole, nullptr);
  auto waiting_bytes = [&] {
    std::ifstream maps("/proc/self/maps");
    size_t total = 0;
    std::string line;
    while (std::getline(maps, line)) {
      // The length test comes first because the subtraction in the compare would wrap for a line
      // shorter than the path.
      if (line.size() < path.size() ||
          line.compare(line.size() - path.size(), path.size(), path) != 0)
        continue;
      unsigned long start = 0, end = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
      // The entry that contains the start of the whole map is not a temporary map and must not be
      // counted.
      if (start <= reinterpret_cast<uintptr_t>(whole) && reinterpret_cast<uintptr_t>(whole) < end)
        continue;
      total += end - start;
    }
    return total;
  };
  auto map_at = [&](size_t position, size_t size, void **base, size_t *len) {
    EXPECT_EQ(zorv_seek(f.get(), file_ptr(position), SEEK_SET), 0);
    auto *p = static_cast<char *>(_zorv_mmap_local(f.get(), size, base, len));
    EXPECT_TRUE(p != nullptr && p != MAP_FAILED);
    // Compared inside EXPECT_TRUE, so a failure does not print up to a mebibyte of bytes.
    EXPECT_TRUE(std::string(p, size) == bytes.substr(position, size));
  };

  size_t largest = 0;
  // The two sizes reach different limits. With 4096-byte pages, 32 maps of 4 pages are 524288
  // bytes, so the count binds first; 32 maps of 9 pages would be 1179648, more than a mebibyte, so
  // the byte limit binds. The sizes must rise: maps of the first round may still wait in the
  // second, and 32 * largest has to cover them too.
  for (size_t size : {4 * page, 9 * page}) {
    SCOPED_TRACE(size);
    largest = size;
    for (int i = 0; i < 100; i++) {
      void *base;
      size_t len;
      // Cycles through seven start pages, so successive maps cover different parts of the file.
      map_at(size_t(i % 7) * page, size, &base, &len);
      _zorv_munmap_temporary(base, len);
      size_t waiting = waiting_bytes();
      EXPECT_GT(waiting, 0u); // the map just given back waits
      EXPECT_LE(waiting, 32 * largest);
      EXPECT_LE(waiting, mebibyte);
    }
  }

  size_t before = waiting_bytes();
  void *base;
  size_t len;
  // One page over the limit, so it is unmapped at once, and the equal count afterwards shows that
  // the maps already waiting stayed.
  map_at(page, mebibyte + page, &base, &len);
  _zorv_munmap_temporary(base, len);
  EXPECT_EQ(waiting_bytes(), before);

  // The file's own map is untouched.
  EXPECT_TRUE(std::string(reinterpret_cast<const char *>(whole), bytes.size()) == bytes);
}

TEST_F(mapping_test, a_member_is_never_mapped_past_the_end_of_its_archive) {
  handle archive = open_big_file();
  ASSERT_NE(archive, nullptr);
  handle member(_zorv_new_member_descriptor(archive.get()));
  // The member claims 8 pages, more than the whole archive, so its own size would not stop either
  // row. From page 1, 4 pages end at page 5 and fit; from page 4 they would end at page 8, past
  // the file's 6 pages and 37 bytes. Touching such pages of a map raises SIGBUS, hence the refusal
  // beforehand.
  set_member_data(member.get(), 8 * page);

  struct row {
    ufile_ptr origin;
    bool fits;
  } rows[] = {{page, true}, {4 * page, false}};
  for (const row &r : rows) {
    member->origin = r.origin;
    // Repeated after each change of origin, because the shared position is absolute and would
    // otherwise still refer to the old start.
    ASSERT_EQ(zorv_seek(member.get(), 0, SEEK_SET), 0);
    void *base = nullptr;
    size_t len = 0;
    zorv_clear_error();
    auto *p = static_cast<char *>(_zorv_mmap_local(member.get(), 4 * page, &base, &len));
    if (!r.fits) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
      continue;
    }
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(std::string(p, 4 * page), big.substr(r.origin, 4 * page));
    _zorv_munmap_temporary(base, len);
  }
}

TEST_F(mapping_test, persistent_mappings_are_recorded_in_page_sized_blocks) {
  handle f = open_big_file();
  ASSERT_NE(f, nullptr);

  // Small regions are copied into the arena and need no record.
  ASSERT_EQ(zorv_seek(f.get(), 7, SEEK_SET), 0);
  auto *small = static_cast<char *>(_zorv_map_readonly_persistent(f.get(), 64));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(std::string(small, 64), big.substr(7, 64));
  EXPECT_EQ(f->mmapped, nullptr);

  // Entries in one block: with 4096-byte pages, 4096 / 16 - 1 = 255.
  const uint32_t capacity = uint32_t(page / 16 - 1);
  std::vector<char *> regions;
  // Runs capacity + 1 times, one mapping more than a block can record, which forces a second
  // block.
  for (uint32_t i = 0; i <= capacity; i++) {
    // Varying starts make the regions distinguishable: with a capacity of 255 the last one begins
    // at 55.
    ASSERT_EQ(zorv_seek(f.get(), file_ptr(i % 100), SEEK_SET), 0);
    auto *p = static_cast<char *>(_zorv_map_readonly_persistent(f.get(), 4 * page));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p, MAP_FAILED);
    regions.push_back(p);
  }
  EXPECT_EQ(std::string(regions[0], 4 * page), big.substr(0, 4 * page));
  EXPECT_EQ(std::string(regions[capacity], 4 * page), big.substr(capacity % 100, 4 * page));

  // The first block filled up; the new one went to the front.
  ASSERT_NE(f->mmapped, nullptr);
  // The front block holds just the overflowing mapping, and the full one hangs behind it with
  // next_entry equal to max_entry.
  EXPECT_EQ(f->mmapped->next_entry, 1u);
  ASSERT_NE(f->mmapped->next, nullptr);
  EXPECT_EQ(f->mmapped->next->max_entry, capacity);
  EXPECT_EQ(f->mmapped->next->next_entry, capacity);
  EXPECT_EQ(f->mmapped->next->next, nullptr);

  // Closing the descriptor unmaps them all.
  void *first = f->mmapped->next->entries[0].addr;
  f.reset();
  // msync fails with ENOMEM for an address range that is not mapped, which tests for the unmapping
  // without touching the memory and crashing.
  EXPECT_EQ(msync(first, page, MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(mapping_test, read_temporary_maps_only_where_it_may) {
  handle f = open_big_file();
  ASSERT_NE(f, nullptr);
  const size_t large = 4 * page;
  std::vector<char> own(large);
  struct row {
    const char *what;
    size_t size;
    bool own_buffer;
    bool final_link;
    bool plugin;
    bool mapped;
  } rows[] = {
      {"large, no buffer", large, false, false, false, true},
      {"large, plugin file", large, false, false, true, false},
      {"large, own buffer", large, true, false, false, false},
      {"large, own buffer, final link", large, true, true, false, true},
      {"small", 100, false, false, false, false},
  };
  for (const row &r : rows) {
    f->flags = r.plugin ? FILE_PLUGIN : 0;
    ASSERT_EQ(zorv_seek(f.get(), 5, SEEK_SET), 0);
    void *data = r.own_buffer ? own.data() : nullptr;
    // Passed by address: it goes in as the number of bytes wanted and comes out as the map length,
    // or 0 when the bytes were read. The row's own size is therefore kept for the comparison.
    size_t size = r.size;
    void *base = nullptr;
    ASSERT_TRUE(_zorv_mmap_read_temporary(&data, &size, &base, f.get(), r.final_link)) << r.what;
    EXPECT_EQ(std::string(static_cast<char *>(data), r.size), big.substr(5, r.size)) << r.what;
    EXPECT_EQ(size != 0, r.mapped) << r.what;
    // Bytes read into the caller's own buffer leave base null, so the release below has nothing to
    // free. Without such a buffer, base is the block that was allocated. In the final link row the
    // buffer is passed over and data is redirected into the map.
    if (!r.mapped)
      EXPECT_EQ(base, r.own_buffer ? nullptr : data) << r.what;
    else
      EXPECT_NE(data, own.data()) << r.what;
    _zorv_munmap_temporary(base, size);
  }
  f->flags = 0;

  // Too few bytes left for a mapping.
  ASSERT_EQ(zorv_seek(f.get(), file_ptr(3 * page), SEEK_SET), 0);
  void *data = nullptr;
  size_t size = large;
  void *base = nullptr;
  zorv_clear_error();
  EXPECT_FALSE(_zorv_mmap_read_temporary(&data, &size, &base, f.get(), false));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
}

TEST_F(mapping_test, mapped_bytes_are_found_in_the_map_of_the_outermost_file) {
  handle archive = open_big_file();
  ASSERT_NE(archive, nullptr);
  // Seeking opens the stream, which maps the file whole.
  ASSERT_EQ(zorv_seek(archive.get(), 0, SEEK_SET), 0);
  ASSERT_NE(archive->read_map, nullptr);
  handle member(_zorv_new_member_descriptor(archive.get()));
  member->origin = page;
  set_member_data(member.get(), 2 * page);
  const ufile_ptr whole = big.size();

  struct row {
    const char *what;
    bool of_member;
    ufile_ptr offset;
    // SIZE_MAX with offset 5 would wrap to 4 if the two were added, and so look in range. The rows
    // with size 0 show that an offset past the end is refused even when no byte is wanted.
    size_t size;
    bool found;
  } rows[] = {
      {"inside the file", false, 3, 100, true},
      {"up to the end of the file", false, whole - 10, 10, true},
      {"one byte past the end of the file", false, whole - 10, 11, false},
      {"offset past the end of the file", false, whole + 1, 0, false},
      {"size wrapping around", false, 5, SIZE_MAX, false},
      {"inside the member", true, 10, 100, true},
      {"up to the end of the member", true, 2 * page - 8, 8, true},
      {"past the end of the member, inside the archive", true, 2 * page - 8, 9, false},
      {"offset past the end of the member", true, 2 * page + 1, 0, false},
  };
  for (const row &r : rows) {
    zorv *zfile = r.of_member ? member.get() : archive.get();
    // Where the bytes lie in the archive: a member's offset counts from its origin, one page in.
    ufile_ptr at = (r.of_member ? member->origin : 0) + r.offset;
    const zorv_byte *p = _zorv_mapped_bytes(zfile, r.offset, r.size);
    if (!r.found) {
      EXPECT_EQ(p, nullptr) << r.what;
      continue;
    }
    ASSERT_NE(p, nullptr) << r.what;
    // Comparing addresses, not just contents, shows that the result points into the existing map
    // and is not a copy.
    EXPECT_EQ(p, archive->read_map + at) << r.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), r.size), big.substr(at, r.size))
        << r.what;
  }

  // Plugin files and files without a map are read instead.
  member->flags = FILE_PLUGIN;
  EXPECT_EQ(_zorv_mapped_bytes(member.get(), 0, 10), nullptr);
  handle memory = memory_output();
  // Nothing is asked for at offset 0, so no bound is exceeded and the null comes from there being
  // no map.
  EXPECT_EQ(_zorv_mapped_bytes(memory.get(), 0, 0), nullptr);
}

} // namespace
