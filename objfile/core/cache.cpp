// The file cache: bounded use of open streams.
//
// The open streams form a ring, doubly linked through each descriptor's
// `lru_prev` and `lru_next`. The head is the most recently used descriptor;
// following `lru_next` from it gives ever older ones, and the head's
// `lru_prev` is the least recently used, where eviction starts. A descriptor
// is in the ring exactly while it uses the cache's I/O record, has an open
// stream and is not pinned: a pinned descriptor (under format recognition)
// is kept out of the ring so that it can never be chosen for closing.
//
// A closed descriptor keeps its position in `where`; its next lookup reopens
// it by name and seeks back there. An output is created ("w+") only by its
// first open; a reopen uses "r+" so that what was written survives.
//
// An output the cache opened by name is not written through its stream: a
// seek on an update stream reads a block back and a write after it is one
// more system call, and an output is written in tens of thousands of pieces.
// Instead the cache keeps the output's position itself and writes with
// positioned writes, gathering writes that follow one another into runs: the
// final link writes each input's part of many output sections in turn, so
// several runs (up to 16 of up to 64 KiB) grow side by side, one for each
// place being written. A large write is not copied into a run but goes to
// the file from where it is, together with the run it continues. A run goes
// to the file when it is full, when a new run needs its place (the one
// written to longest ago), and before a write that overlaps it; all go there
// before anything that looks at the file (a read, a seek from the end, a
// flush, a stat, a map). Runs waiting together never overlap, so the order
// in which they reach the file does not matter, and the file always ends up
// as the writes in their order.
//
// Once its layout is known, the final link may have the part of a regular
// output whose size is fixed mapped shared and writable: writes that fall in
// it are copies into the map, and the link may put bytes there itself (an
// input section read and relocated where it ends up), so no contents pass
// through a buffer first. The page cache is the file's either way, so reads
// of the file and positioned writes past the map see the same bytes. A
// mapped output is never closed by the cache to make room, which keeps the
// map's addresses valid to its close.
#include "objfile/core/cache.h"

#include "utility/strutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

zorv *ring_head;    // the most recently used descriptor
int open_files;     // streams the cache holds open
int max_open_files; // computed on first need

// The reads of one call are split so that no single fread is huge.
constexpr file_ptr read_chunk = 0x800000;

// Gathered writes that follow one another in the file.
struct pending_run {
  ufile_ptr at = 0;              // where the first byte goes
  std::vector<zorv_byte> bytes;  // empty when the run is free
  uint64_t last_use = 0;         // when the run last took a write
};

// An output written with positioned writes (see the top of the file).
struct output_state {
  ufile_ptr at = 0;               // the position
  std::vector<pending_run> runs;  // free ones are kept for their buffers
  uint64_t writes = 0;            // a clock for last_use
  // The run written last, and the start of the nearest other run after it
  // when it was chosen: writes that go on with it short of there, the most
  // common ones, need no look at the other runs.
  pending_run *last = nullptr;
  ufile_ptr last_fence = 0;
  // The shared writable map of the file's first map_size bytes, or null,
  // and the bytes put there since its pages were last given back.
  zorv_byte *map = nullptr;
  size_t map_size = 0;
  uint64_t placed = 0;
};

// Bytes put where an output is mapped before the process's pages of the map
// are given back: what was written stays in the page cache, but counted in
// the process's resident size it would otherwise add the whole output.
constexpr uint64_t release_placed_every = uint64_t(8) << 20;

void note_placed(output_state &out, uint64_t bytes) {
  out.placed += bytes;
  if (out.placed < release_placed_every) return;
  // Only this process's view goes; a page touched again comes back from
  // the page cache.
  madvise(out.map, out.map_size, MADV_DONTNEED);
  out.placed = 0;
}

// The most runs gathered at once, and the most bytes in one: together the
// memory of the gathering is a mebibyte at most.
constexpr size_t max_runs = 16;
constexpr size_t run_limit = 0x10000;

// A write at least this large is not copied into the buffer: it goes to the
// file from where it is, after what was gathered before it.
constexpr size_t direct_write_minimum = 0x10000;

// The open outputs, by descriptor: an entry lives from the open of the
// output's stream to its close.
std::unordered_map<const zorv *, output_state> outputs;

output_state *output_of(const zorv *zfile) {
  if (outputs.empty()) return nullptr;
  // Mostly there is one output: no hashing for it.
  if (outputs.size() == 1) {
    auto &only = *outputs.begin();
    return only.first == zfile ? &only.second : nullptr;
  }
  auto found = outputs.find(zfile);
  return found == outputs.end() ? nullptr : &found->second;
}

int output_fd(const zorv *zfile) {
  return fileno(static_cast<FILE *>(zfile->stream));
}

// Writes SIZE bytes at AT, all of them or fails.
bool write_at(int fd, const zorv_byte *data, size_t size, ufile_ptr at) {
  while (size != 0) {
    ssize_t wrote = pwrite(fd, data, size, off_t(at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      zorv_set_error(zorv_error_system_call);
      return false;
    }
    data += wrote;
    size -= size_t(wrote);
    at += ufile_ptr(wrote);
  }
  return true;
}

// Writes the bytes of RUN and then SIZE more from DATA, which follow them in
// the file, with one system call where it takes them all; the run is free
// after it.
bool write_run_and(int fd, pending_run &run, const zorv_byte *data, size_t size) {
  iovec pieces[2] = {{run.bytes.data(), run.bytes.size()}, {const_cast<zorv_byte *>(data), size}};
  iovec *next = pieces;
  int count = 2;
  ufile_ptr at = run.at;
  while (count != 0) {
    ssize_t wrote = pwritev(fd, next, count, off_t(at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      zorv_set_error(zorv_error_system_call);
      run.bytes.clear();
      return false;
    }
    at += ufile_ptr(wrote);
    for (size_t left = size_t(wrote); left != 0 && count != 0;) {
      size_t part = std::min(left, next->iov_len);
      next->iov_base = static_cast<char *>(next->iov_base) + part;
      next->iov_len -= part;
      left -= part;
      if (next->iov_len == 0) {
        ++next;
        --count;
      }
    }
    while (count != 0 && next->iov_len == 0) {
      ++next;
      --count;
    }
  }
  run.bytes.clear();
  return true;
}

// Puts the bytes of RUN on the file; the run is free after it.
bool flush_run(int fd, pending_run &run) {
  if (run.bytes.empty()) return true;
  bool ok = write_at(fd, run.bytes.data(), run.bytes.size(), run.at);
  run.bytes.clear();
  return ok;
}

// Puts all gathered writes on the file.
bool flush_pending(zorv *zfile, output_state &out) {
  bool ok = true;
  for (pending_run &run : out.runs)
    if (!run.bytes.empty()) ok &= flush_run(output_fd(zfile), run);
  return ok;
}

// As fread on the output: what is there, and a short count at its end.
file_ptr output_read(zorv *zfile, output_state &out, void *buf, file_ptr nbytes) {
  if (!flush_pending(zfile, out)) return -1;
  int fd = output_fd(zfile);
  file_ptr nread = 0;
  while (nread < nbytes) {
    size_t chunk = size_t(nbytes - nread < read_chunk ? nbytes - nread : read_chunk);
    ssize_t got = pread(fd, static_cast<char *>(buf) + nread, chunk, off_t(out.at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      zorv_set_error(zorv_error_system_call);
      break;
    }
    if (got == 0) {
      zorv_set_error(zorv_error_file_truncated);
      break;
    }
    nread += file_ptr(got);
    out.at += ufile_ptr(got);
  }
  return nread;
}

file_ptr output_write(zorv *zfile, output_state &out, const void *buf, file_ptr nbytes) {
  auto *data = static_cast<const zorv_byte *>(buf);
  size_t size = size_t(nbytes);
  if (size == 0) return nbytes;
  int fd = output_fd(zfile);
  ufile_ptr at = out.at;
  ufile_ptr end = at + ufile_ptr(size);

  // What falls in the map is copied there; only the rest goes on below, so
  // no gathered run ever covers a byte of the map.
  if (at < out.map_size) {
    size_t part = size_t(std::min<ufile_ptr>(end, out.map_size) - at);
    memcpy(out.map + at, data, part);
    note_placed(out, part);
    out.at = at + part;
    if (part == size) return nbytes;
    data += part;
    size -= part;
    at += part;
  }

  if (pending_run *last = out.last; last != nullptr && !last->bytes.empty() &&
                                    last->at + ufile_ptr(last->bytes.size()) == at &&
                                    end <= out.last_fence && size < direct_write_minimum &&
                                    last->bytes.size() + size <= run_limit) {
    last->bytes.insert(last->bytes.end(), data, data + size);
    last->last_use = ++out.writes;
    out.at = end;
    return nbytes;
  }

  // The run this write continues, if any; runs it overlaps go to the file
  // first, as their bytes were written before it. (A free run spans
  // nothing: it neither continues nor overlaps.)
  pending_run *continued = nullptr;
  bool overlaps = false;
  for (pending_run &run : out.runs) {
    ufile_ptr run_end = run.at + ufile_ptr(run.bytes.size());
    continued = run_end == at && run_end != run.at ? &run : continued;
    overlaps |= run.at < end && at < run_end;
  }
  if (overlaps) {
    for (pending_run &run : out.runs) {
      ufile_ptr run_end = run.at + ufile_ptr(run.bytes.size());
      if (run.at < end && at < run_end && !flush_run(fd, run)) return -1;
    }
  }

  // A large write goes to the file from where it is, with the run it
  // continues, instead of being copied into one.
  if (size >= direct_write_minimum) {
    if (continued != nullptr ? !write_run_and(fd, *continued, data, size)
                             : !write_at(fd, data, size, at))
      return -1;
    out.at = end;
    return nbytes;
  }

  if (continued != nullptr && continued->bytes.size() + size > run_limit) {
    if (!flush_run(fd, *continued)) return -1;
    continued = nullptr;
  }
  if (continued == nullptr) {
    // A free run, a new one, or the one written to longest ago, sent to
    // the file to make room.
    pending_run *oldest = nullptr;
    for (pending_run &run : out.runs) {
      if (run.bytes.empty()) {
        continued = &run;
        break;
      }
      if (oldest == nullptr || run.last_use < oldest->last_use) oldest = &run;
    }
    if (continued == nullptr && out.runs.size() < max_runs) {
      if (out.runs.empty()) out.runs.reserve(max_runs);
      continued = &out.runs.emplace_back();
      continued->bytes.reserve(run_limit);
    }
    if (continued == nullptr) {
      if (!flush_run(fd, *oldest)) return -1;
      continued = oldest;
    }
    continued->at = at;
  }
  continued->bytes.insert(continued->bytes.end(), data, data + size);
  continued->last_use = ++out.writes;
  out.at = end;
  out.last = continued;
  out.last_fence = ~ufile_ptr(0);
  for (const pending_run &run : out.runs)
    if (&run != continued && !run.bytes.empty() && run.at >= end)
      out.last_fence = std::min(out.last_fence, run.at);
  return nbytes;
}

// As fseeko on the output: anywhere from 0 on, past the end too.
int output_seek(zorv *zfile, output_state &out, file_ptr offset, int whence) {
  file_ptr from = 0;
  if (whence == SEEK_CUR) {
    from = file_ptr(out.at);
  } else if (whence == SEEK_END) {
    struct stat st;
    if (!flush_pending(zfile, out)) return -1;
    if (fstat(output_fd(zfile), &st) != 0) return -1;
    from = file_ptr(st.st_size);
  }
  file_ptr to;
  if (__builtin_add_overflow(from, offset, &to)) to = -1;
  if (to < 0 || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)) {
    errno = EINVAL;
    return -1;
  }
  out.at = ufile_ptr(to);
  return 0;
}

int cache_max_open() {
  if (max_open_files == 0) {
    long long max;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      max = (long long)(limit.rlim_cur / 8);
    else
      max = sysconf(_SC_OPEN_MAX) / 8;
    if (max > INT_MAX) max = INT_MAX;
    max_open_files = max < 10 ? 10 : int(max);
  }
  return max_open_files;
}

// Puts the descriptor at the head of the ring.
void insert(zorv *zfile) {
  if (ring_head == nullptr) {
    zfile->lru_next = zfile;
    zfile->lru_prev = zfile;
  } else {
    zfile->lru_next = ring_head;
    zfile->lru_prev = ring_head->lru_prev;
    zfile->lru_prev->lru_next = zfile;
    zfile->lru_next->lru_prev = zfile;
  }
  ring_head = zfile;
}

// Takes the descriptor out of the ring. When it was the head, the next most
// recently used descriptor becomes the head, which keeps the eviction order
// least recently used first.
void snip(zorv *zfile) {
  zfile->lru_prev->lru_next = zfile->lru_next;
  zfile->lru_next->lru_prev = zfile->lru_prev;
  if (zfile == ring_head) {
    ring_head = zfile->lru_next;
    if (ring_head == zfile) ring_head = nullptr;
  }
  zfile->lru_next = nullptr;
  zfile->lru_prev = nullptr;
}

bool is_member_of_normal_archive(const zorv *zfile) {
  return zfile->my_archive != nullptr && !zorv_is_thin_archive(zfile->my_archive);
}

// The stream of a cached descriptor, reopening it when needed.
FILE *cache_lookup(zorv *zfile, cache_flag flags) {
  if (zfile == ring_head) return static_cast<FILE *>(zfile->stream);
  return zorv_cache_lookup_worker(zfile, flags);
}

// Runs one cache I/O operation under the library lock; `fail` when the lock
// cannot be had.
template <typename R, typename F> R locked(R fail, F &&operation) {
  if (!_zorv_lock()) return fail;
  R result = operation();
  if (!_zorv_unlock()) return fail;
  return result;
}

} // namespace

void _zorv_cache_map_input(zorv *zfile) {
  FILE *file = static_cast<FILE *>(zfile->stream);
  if (zfile->read_map_tried || file == nullptr) return;
  zfile->read_map_tried = true;
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      uint64_t(st.st_size) > SIZE_MAX)
    return;
  size_t length = size_t(st.st_size);
  void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fileno(file), 0);
  if (map == MAP_FAILED) return;
  zfile->read_map = static_cast<const zorv_byte *>(map);
  zfile->read_map_size = length;
  zfile->map_at = 0;
}

namespace {

file_ptr cache_bread(zorv *zfile, void *buf, file_ptr nbytes) {
  if (zfile->read_map != nullptr) {
    return locked<file_ptr>(-1, [&]() -> file_ptr {
      // The stream is still looked up (and reopened when closed), so that
      // the order of use and a file gone from disk show as before.
      if (cache_lookup(zfile, cache_normal) == nullptr) return -1;
      // As fread: what is there, and a short count at the end of the file.
      ufile_ptr at = zfile->map_at, size = zfile->read_map_size;
      ufile_ptr n = at < size ? std::min(ufile_ptr(nbytes), size - at) : 0;
      if (n != 0) memcpy(buf, zfile->read_map + at, size_t(n));
      zfile->map_at = at + n;
      if (n < ufile_ptr(nbytes)) zorv_set_error(zorv_error_file_truncated);
      return file_ptr(n);
    });
  }
  return locked<file_ptr>(-1, [&]() -> file_ptr {
    FILE *file = cache_lookup(zfile, cache_normal);
    if (file == nullptr) return -1;
    if (output_state *out = output_of(zfile)) return output_read(zfile, *out, buf, nbytes);
    file_ptr nread = 0;
    while (nread < nbytes) {
      size_t chunk = size_t(nbytes - nread < read_chunk ? nbytes - nread : read_chunk);
      size_t got = fread(static_cast<char *>(buf) + nread, 1, chunk, file);
      if (got > 0) nread += file_ptr(got);
      if (got < chunk) {
        if (ferror(file))
          zorv_set_error(zorv_error_system_call);
        else
          zorv_set_error(zorv_error_file_truncated);
        break;
      }
    }
    return nread;
  });
}

file_ptr cache_bwrite(zorv *zfile, const void *buf, file_ptr nbytes) {
  return locked<file_ptr>(-1, [&]() -> file_ptr {
    FILE *file = cache_lookup(zfile, cache_normal);
    if (file == nullptr) return -1;
    if (output_state *out = output_of(zfile)) return output_write(zfile, *out, buf, nbytes);
    size_t wrote = fwrite(buf, 1, size_t(nbytes), file);
    if (wrote < size_t(nbytes) && ferror(file)) {
      zorv_set_error(zorv_error_system_call);
      return -1;
    }
    return file_ptr(wrote);
  });
}

file_ptr cache_btell(zorv *zfile) {
  if (zfile->read_map != nullptr) return file_ptr(zfile->map_at);
  return locked<file_ptr>(-1, [&]() -> file_ptr {
    FILE *file = cache_lookup(zfile, cache_no_open);
    if (file == nullptr) return file_ptr(zfile->where);
    if (output_state *out = output_of(zfile)) return file_ptr(out->at);
    return _zorv_real_ftell(file);
  });
}

int cache_bseek(zorv *zfile, file_ptr offset, int whence) {
  if (zfile->read_map != nullptr) {
    return locked<int>(-1, [&]() -> int {
      if (cache_lookup(zfile, whence == SEEK_CUR ? cache_normal : cache_no_seek) == nullptr)
        return -1;
      // As fseeko on a file read: anywhere from 0 on, past the end too.
      file_ptr from = whence == SEEK_CUR   ? file_ptr(zfile->map_at)
                      : whence == SEEK_END ? file_ptr(zfile->read_map_size)
                                           : 0;
      file_ptr to;
      if (__builtin_add_overflow(from, offset, &to)) to = -1;
      if (to < 0 || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)) {
        errno = EINVAL;
        return -1;
      }
      zfile->map_at = ufile_ptr(to);
      return 0;
    });
  }
  return locked<int>(-1, [&]() -> int {
    // A relative seek needs the saved position restored first.
    FILE *file = cache_lookup(zfile, whence == SEEK_CUR ? cache_normal : cache_no_seek);
    if (file == nullptr) return -1;
    if (output_state *out = output_of(zfile)) return output_seek(zfile, *out, offset, whence);
    return _zorv_real_fseek(file, offset, whence);
  });
}

int cache_bclose(zorv *zfile) {
  return locked<int>(-1, [&]() -> int { return _zorv_cache_remove_and_close(zfile) ? 0 : -1; });
}

int cache_bflush(zorv *zfile) {
  return locked<int>(-1, [&]() -> int {
    FILE *file = cache_lookup(zfile, cache_no_open);
    if (file == nullptr) return 0;
    if (output_state *out = output_of(zfile); out != nullptr && !flush_pending(zfile, *out))
      return -1;
    int status = fflush(file);
    if (status < 0) zorv_set_error(zorv_error_system_call);
    return status;
  });
}

int cache_bstat(zorv *zfile, struct stat *sb) {
  return locked<int>(-1, [&]() -> int {
    FILE *file = cache_lookup(zfile, cache_no_seek_error);
    if (file == nullptr) return -1;
    if (output_state *out = output_of(zfile); out != nullptr && !flush_pending(zfile, *out))
      return -1;
    int status = fstat(fileno(file), sb);
    if (status < 0) zorv_set_error(zorv_error_system_call);
    return status;
  });
}

void *cache_bmmap(zorv *zfile, void *addr, size_t len, int prot, int flags, file_ptr offset,
                  void **map_addr, size_t *map_len) {
  if (zfile->flags & FILE_IN_MEMORY) ZORV_FAIL();
  return locked<void *>(MAP_FAILED, [&]() -> void * {
    FILE *file = cache_lookup(zfile, cache_no_seek_error);
    if (file == nullptr) return MAP_FAILED;
    if (output_state *out = output_of(zfile); out != nullptr && !flush_pending(zfile, *out))
      return MAP_FAILED;
    // Map the whole pages that cover the request.
    if (offset < 0) {
      zorv_set_error(zorv_error_file_truncated);
      return MAP_FAILED;
    }
    file_ptr page_offset = file_ptr(ufile_ptr(offset) & ~ufile_ptr(_zorv_page_mask));
    size_t lead = size_t(offset - page_offset);
    size_t page_len;
    if (__builtin_add_overflow(len, lead + _zorv_page_mask, &page_len)) {
      zorv_set_error(zorv_error_file_too_big);
      return MAP_FAILED;
    }
    page_len &= ~size_t(_zorv_page_mask);
    void *mapped = mmap(addr, page_len, prot, flags, fileno(file), off_t(page_offset));
    if (mapped == MAP_FAILED) {
      zorv_set_error(zorv_error_system_call);
      return MAP_FAILED;
    }
    *map_addr = mapped;
    *map_len = page_len;
    return static_cast<char *>(mapped) + lead;
  });
}

} // namespace

const zorv_iovec _zorv_cache_iovec = {
    .bread = cache_bread,
    .bwrite = cache_bwrite,
    .btell = cache_btell,
    .bseek = cache_bseek,
    .bclose = cache_bclose,
    .bflush = cache_bflush,
    .bstat = cache_bstat,
    .bmmap = cache_bmmap,
};

bool _zorv_cache_close_one() {
  if (ring_head == nullptr) return true;
  // The least recently used cacheable descriptor; those opened from a file
  // descriptor or a stream cannot be reopened and stay open.
  zorv *victim = ring_head->lru_prev;
  auto stays_open = [](const zorv *zfile) {
    const output_state *out = output_of(zfile);
    return !zfile->cacheable || (out != nullptr && out->map != nullptr);
  };
  while (stays_open(victim)) {
    if (victim == ring_head) return true;
    victim = victim->lru_prev;
  }
  const output_state *out = output_of(victim);
  file_ptr position = victim->read_map != nullptr ? file_ptr(victim->map_at)
                      : out != nullptr            ? file_ptr(out->at)
                                                  : _zorv_real_ftell(static_cast<FILE *>(victim->stream));
  if (position >= 0) victim->where = ufile_ptr(position);
  return _zorv_cache_remove_and_close(victim);
}

bool _zorv_cache_add(zorv *zfile) {
  if (zfile->stream == nullptr) ZORV_ASSERT_FAIL();
  if (open_files >= cache_max_open() && !_zorv_cache_close_one()) return false;
  zfile->iovec = &_zorv_cache_iovec;
  // A pinned descriptor joins the ring when it is unpinned.
  if (!zfile->in_format_check) insert(zfile);
  zfile->flags &= ~FILE_CLOSED_BY_CACHE;
  ++open_files;
  return true;
}

bool _zorv_cache_remove_and_close(zorv *zfile) {
  if (zfile->iovec != &_zorv_cache_iovec || zfile->stream == nullptr) return true;
  bool ok = true;
  if (auto found = outputs.find(zfile); found != outputs.end()) {
    ok = flush_pending(zfile, found->second);
    if (found->second.map != nullptr && munmap(found->second.map, found->second.map_size) != 0) {
      ok = false;
      zorv_set_error(zorv_error_system_call);
    }
    outputs.erase(found);
  }
  if (fclose(static_cast<FILE *>(zfile->stream)) != 0) {
    ok = false;
    zorv_set_error(zorv_error_system_call);
  }
  if (!zfile->in_format_check) snip(zfile);
  zfile->stream = nullptr;
  if (open_files <= 0)
    ZORV_ASSERT_FAIL();
  else
    --open_files;
  zfile->flags |= FILE_CLOSED_BY_CACHE;
  return ok;
}

FILE *_zorv_cache_open(zorv *zfile) {
  zfile->cacheable = true;
  if (open_files >= cache_max_open() && !_zorv_cache_close_one()) return nullptr;

  FILE *file = nullptr;
  bool reopened = false;
  switch (zfile->direction) {
  case no_direction:
  case read_direction:
    file = _zorv_real_fopen(zfile->filename, "r");
    break;
  case write_direction:
  case both_direction:
    if (zfile->opened_once) {
      // Never truncate what an earlier open of this output has written.
      file = _zorv_real_fopen(zfile->filename, "r+");
      if (file == nullptr) file = _zorv_real_fopen(zfile->filename, "w+");
      reopened = true;
    } else {
      // A new output replaces whatever had its name; removing it first
      // leaves other links to the old file alone.
      struct stat st;
      bool exists = stat(zfile->filename, &st) == 0;
      if (exists && st.st_size != 0) unlink_if_plain_file(zfile->filename);
      // An empty file (the temporary made beside the output) is opened as
      // it is: truncating it would change nothing but make some file
      // systems write the whole output out when it is closed.
      else if (exists) file = _zorv_real_fopen(zfile->filename, "r+");
      if (file == nullptr) file = _zorv_real_fopen(zfile->filename, "w+");
      zfile->opened_once = true;
    }
    break;
  }
  if (file == nullptr) {
    zorv_set_error(zorv_error_system_call);
    return nullptr;
  }
  zfile->stream = file;
  if (!_zorv_cache_add(zfile)) {
    fclose(file);
    zfile->stream = nullptr;
    return nullptr;
  }
  if (zfile->direction == no_direction || zfile->direction == read_direction)
    _zorv_cache_map_input(zfile);
  else
    // A reopen continues where the output was left (its lookup seeks the
    // stream there too); a new output starts at 0.
    outputs[zfile].at = reopened ? zfile->where : 0;
  return file;
}

FILE *zorv_cache_lookup_worker(zorv *zfile, cache_flag flags) {
  if ((zfile->flags & FILE_IN_MEMORY) || is_member_of_normal_archive(zfile)) ZORV_FAIL();

  if (zfile->in_format_check) {
    if (zfile->stream == nullptr) ZORV_FAIL();
    return static_cast<FILE *>(zfile->stream);
  }

  if (zfile->stream != nullptr) {
    if (zfile != ring_head) {
      snip(zfile);
      insert(zfile);
    }
    return static_cast<FILE *>(zfile->stream);
  }

  if (flags & cache_no_open) return nullptr;

  if (_zorv_cache_open(zfile) != nullptr) {
    if ((flags & cache_no_seek) ||
        _zorv_real_fseek(static_cast<FILE *>(zfile->stream), file_ptr(zfile->where), SEEK_SET) == 0 ||
        (flags & cache_no_seek_error))
      return static_cast<FILE *>(zfile->stream);
    zorv_set_error(zorv_error_system_call);
  }
  _zorv_error_handler("reopening %pB: %s", zfile, zorv_error_message(zorv_get_error()));
  return nullptr;
}

bool zorv_cache_init(zorv *zfile) {
  if (!_zorv_lock()) return false;
  bool ok = _zorv_cache_add(zfile);
  if (!_zorv_unlock()) return false;
  return ok;
}

FILE *zorv_open_file(zorv *zfile) {
  if (!_zorv_lock()) return nullptr;
  FILE *file = _zorv_cache_open(zfile);
  if (!_zorv_unlock()) return nullptr;
  return file;
}

bool zorv_cache_close(zorv *zfile) {
  if (!_zorv_lock()) return false;
  bool ok = _zorv_cache_remove_and_close(zfile);
  if (!_zorv_unlock()) return false;
  return ok;
}

bool zorv_cache_close_all() {
  if (!_zorv_lock()) return false;
  bool ok = true;
  while (ring_head != nullptr) {
    zorv *previous_head = ring_head;
    ok &= _zorv_cache_remove_and_close(ring_head);
    // Guard against a head that would not leave the ring.
    if (ring_head == previous_head) break;
  }
  if (!_zorv_unlock()) return false;
  return ok;
}

bool zorv_cache_set_uncloseable(zorv *zfile, bool pin, bool *previous) {
  if (!_zorv_lock()) return false;
  bool ok = true;
  if (previous != nullptr) *previous = zfile->in_format_check;
  if (bool(zfile->in_format_check) != pin && zfile->iovec == &_zorv_cache_iovec &&
      !(zfile->flags & FILE_IN_MEMORY) && !is_member_of_normal_archive(zfile)) {
    if (pin) {
      // Make sure the stream is open, then keep it out of eviction's reach.
      // A file that cannot be reopened stays unpinned: a pinned descriptor
      // must always have its stream.
      if (zfile != ring_head) ok = zorv_cache_lookup_worker(zfile, cache_normal) != nullptr;
      if (ok) {
        snip(zfile);
        zfile->in_format_check = true;
      }
    } else {
      if (zfile->stream != nullptr) insert(zfile);
      zfile->in_format_check = false;
    }
  }
  if (!_zorv_unlock()) return false;
  return ok;
}

bool _zorv_cache_map_output(zorv *zfile, ufile_ptr size) {
  if (!_zorv_lock()) return false;
  bool mapped = false;
  output_state *out = output_of(zfile);
  if (out != nullptr && out->map == nullptr && size != 0 && size <= SIZE_MAX &&
      size <= ufile_ptr(std::numeric_limits<off_t>::max()) &&
      cache_lookup(zfile, cache_normal) != nullptr && flush_pending(zfile, *out)) {
    int fd = output_fd(zfile);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (ufile_ptr(st.st_size) >= size || ftruncate(fd, off_t(size)) == 0)) {
      void *map = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        out->map = static_cast<zorv_byte *>(map);
        out->map_size = size_t(size);
        mapped = true;
      }
    }
  }
  if (!_zorv_unlock()) return false;
  return mapped;
}

void _zorv_cache_output_placed(const zorv *zfile, uint64_t bytes) {
  output_state *out = output_of(zfile);
  if (out != nullptr && out->map != nullptr) note_placed(*out, bytes);
}

zorv_byte *_zorv_cache_output_bytes(const zorv *zfile, ufile_ptr at, ufile_ptr size) {
  const output_state *out = output_of(zfile);
  if (out == nullptr || out->map == nullptr || at > out->map_size || size > out->map_size - at)
    return nullptr;
  return out->map + at;
}

int _zorv_cache_open_count() {
  return open_files;
}

int _zorv_cache_open_limit() {
  return cache_max_open();
}
