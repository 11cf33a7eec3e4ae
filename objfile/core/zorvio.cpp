// Positioned I/O of a descriptor, in-memory files and the reading helpers.
//
// A member of a normal archive has no stream of its own: its bytes are those
// of the archive from the member's `origin` on. Every operation here
// therefore first walks from the descriptor out through its containers
// (stopping at a thin archive, whose members are files of their own), adding
// up the origins; the outermost descriptor reached owns the stream, the
// current position `where` and the record of the last operation `last_io`.
//
// stdio requires a seek between a write and a following read on an update
// stream and vice versa. `last_io` remembers the last operation; when the
// direction turns, a seek by zero is made and marked forced, so that the
// rule that skips seeks going nowhere does not swallow it.
#include "objfile/core/zorvio.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

uintptr_t _zorv_page_size;
uintptr_t _zorv_page_mask;
uintptr_t _zorv_mmap_threshold;

void zorv_init_pagesize() {
  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) ZORV_FAIL();
  _zorv_page_size = uintptr_t(page_size);
  _zorv_page_mask = _zorv_page_size - 1;
  _zorv_mmap_threshold = _zorv_page_size * 4;
}

namespace {

// The page values are fixed before main so that no reader sees them unset.
struct page_size_initializer {
  page_size_initializer() { zorv_init_pagesize(); }
} page_size_initializer_instance;

// The values of last_io.
enum : unsigned { io_seek = 0, io_read = 1, io_write = 2, io_force = 3 };

bool is_member_of_normal_archive(const zorv *zfile) {
  return zfile->my_archive != nullptr && !zorv_is_thin_archive(zfile->my_archive);
}

// The descriptor that owns the stream, and the sum of the origins on the way.
zorv *outermost(zorv *zfile, ufile_ptr *offset) {
  ufile_ptr sum = zfile->origin;
  while (is_member_of_normal_archive(zfile)) {
    zfile = zfile->my_archive;
    sum += zfile->origin;
  }
  *offset = sum;
  return zfile;
}

bool writable(const zorv *zfile) {
  return zfile->direction == write_direction || zfile->direction == both_direction;
}

constexpr zorv_size_type error_size = zorv_size_type(-1);
constexpr zorv_size_type max_io = zorv_size_type(std::numeric_limits<file_ptr>::max());

} // namespace

// ---------------------------------------------------------------------------
// Positioned I/O

zorv_size_type zorv_read(void *buf, zorv_size_type size, zorv *zfile) {
  zorv *member = zfile;
  ufile_ptr offset;
  zfile = outermost(zfile, &offset);

  // A member is read no further than its own end.
  if (is_member_of_normal_archive(member) && member->member_data != nullptr) {
    zorv_size_type member_size = static_cast<zorv_member_data *>(member->member_data)->data_size;
    if (zfile->where < offset || zfile->where - offset >= member_size) {
      zorv_set_error(zorv_error_invalid_operation);
      return error_size;
    }
    zorv_size_type left = member_size - (zfile->where - offset);
    if (size > left) size = left;
  }

  if (zfile->iovec == nullptr || size > max_io) {
    zorv_set_error(zorv_error_invalid_operation);
    return error_size;
  }

  if (zfile->last_io == io_write) {
    zfile->last_io = io_force;
    if (zorv_seek(zfile, 0, SEEK_CUR) != 0) return error_size;
  }
  zfile->last_io = io_read;

  file_ptr nread = zfile->iovec->bread(zfile, buf, file_ptr(size));
  if (nread != -1) zfile->where += nread;
  return zorv_size_type(nread);
}

zorv_size_type zorv_write(const void *buf, zorv_size_type size, zorv *zfile) {
  ufile_ptr offset;
  zfile = outermost(zfile, &offset);

  if (zfile->iovec == nullptr || size > max_io) {
    zorv_set_error(zorv_error_invalid_operation);
    return error_size;
  }

  if (zfile->last_io == io_read) {
    zfile->last_io = io_force;
    if (zorv_seek(zfile, 0, SEEK_CUR) != 0) return error_size;
  }
  zfile->last_io = io_write;

  file_ptr nwrote = zfile->iovec->bwrite(zfile, buf, file_ptr(size));
  if (nwrote != -1) zfile->where += nwrote;
  if (zorv_size_type(nwrote) != size) {
    errno = ENOSPC;
    zorv_set_error(zorv_error_system_call);
  }
  return zorv_size_type(nwrote);
}

int zorv_seek(zorv *zfile, file_ptr position, int whence) {
  ufile_ptr offset;
  zfile = outermost(zfile, &offset);

  if (whence != SEEK_SET && whence != SEEK_CUR) ZORV_ASSERT_FAIL();

  if (zfile->iovec == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }

  if (whence != SEEK_CUR) {
    // A position read from a file may be anything: one that does not fit
    // with the origin added is past every end.
    if (__builtin_add_overflow(position, offset, &position)) {
      zorv_set_error(zorv_error_file_truncated);
      return -1;
    }
  }

  if (zfile->last_io != io_force && ((whence == SEEK_CUR && position == 0) ||
                                    (whence == SEEK_SET && ufile_ptr(position) == zfile->where)))
    return 0;

  zfile->last_io = io_seek;
  int result = zfile->iovec->bseek(zfile, position, whence);
  if (result != 0) {
    if (errno == EINVAL)
      zorv_set_error(zorv_error_file_truncated);
    else
      zorv_set_error(zorv_error_system_call);
  } else if (whence == SEEK_SET) {
    zfile->where = ufile_ptr(position);
  } else {
    zfile->where += ufile_ptr(position);
  }
  return result;
}

file_ptr zorv_tell(zorv *zfile) {
  ufile_ptr offset;
  zfile = outermost(zfile, &offset);
  if (zfile->iovec == nullptr) return 0;
  file_ptr position = zfile->iovec->btell(zfile);
  if (position < 0) return -1;
  zfile->where = ufile_ptr(position);
  return file_ptr(ufile_ptr(position) - offset);
}

int zorv_flush(zorv *zfile) {
  ufile_ptr offset;
  zfile = outermost(zfile, &offset);
  if (zfile->iovec == nullptr) return 0;
  return zfile->iovec->bflush(zfile);
}

int zorv_stat(zorv *zfile, struct stat *sb) {
  ufile_ptr offset;
  zfile = outermost(zfile, &offset);
  if (zfile->iovec == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  int result = zfile->iovec->bstat(zfile, sb);
  if (result < 0) zorv_set_error(zorv_error_system_call);
  return result;
}

int64_t zorv_get_mtime(zorv *zfile) {
  if (zfile->mtime_set) return zfile->mtime;
  struct stat buf;
  if (zorv_stat(zfile, &buf) != 0) return 0;
  zfile->mtime = buf.st_mtime;
  return zfile->mtime;
}

ufile_ptr zorv_get_size(zorv *zfile) {
  // 0: not asked yet; 1: asked, but stat failed or reported nothing. An
  // output grows while it is written, so its size is always asked again.
  if (zfile->size <= 1 || writable(zfile)) {
    if (zfile->size == 1 && !writable(zfile)) return 0;
    // What was written may still sit in the stream's buffer: the size of an
    // output being read back (its symbol table, for an import library)
    // counts those bytes too.
    if (writable(zfile)) zorv_flush(zfile);
    struct stat buf;
    if (zorv_stat(zfile, &buf) != 0 || buf.st_size <= 0) {
      zfile->size = 1;
      return 0;
    }
    zfile->size = ufile_ptr(buf.st_size);
  }
  return zfile->size;
}

ufile_ptr zorv_get_file_size(zorv *zfile) {
  ufile_ptr member_size = std::numeric_limits<ufile_ptr>::max();
  unsigned int compression_shift = 0;
  if (is_member_of_normal_archive(zfile) && zfile->member_data != nullptr) {
    auto *data = static_cast<zorv_member_data *>(zfile->member_data);
    member_size = data->data_size;
    // A compressed member may expand to eight times the archive's size.
    if (data->header != nullptr && memcmp(data->header + 58, "Z\n", 2) == 0) compression_shift = 3;
    zfile = zfile->my_archive;
  }
  ufile_ptr file_size = zorv_get_size(zfile);
  if (compression_shift != 0) {
    file_size = file_size > (std::numeric_limits<ufile_ptr>::max() >> compression_shift)
                    ? std::numeric_limits<ufile_ptr>::max()
                    : file_size << compression_shift;
  }
  return member_size < file_size ? member_size : file_size;
}

void *_zorv_mmap(zorv *zfile, void *addr, size_t len, int prot, int flags, file_ptr offset,
                 void **map_addr, size_t *map_len) {
  ufile_ptr origin;
  zfile = outermost(zfile, &origin);
  if (zfile->iovec == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return MAP_FAILED;
  }
  if (__builtin_add_overflow(offset, origin, &offset)) {
    zorv_set_error(zorv_error_file_truncated);
    return MAP_FAILED;
  }
  return zfile->iovec->bmmap(zfile, addr, len, prot, flags, offset, map_addr, map_len);
}

bool zorv_write_be32_to_file(zorv *zfile, uint32_t value) {
  zorv_byte buffer[4];
  zorv_put_be32(value, buffer);
  return zorv_write(buffer, 4, zfile) == 4;
}

time_t zorv_get_current_time(time_t now) {
  const char *epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr) {
    if (now != 0) return now;
    return time(nullptr);
  }
  return time_t(strtoull(epoch, nullptr, 0));
}

FILE *_zorv_real_fopen(const char *filename, const char *mode) {
  // "e" opens with O_CLOEXEC so no child process started meanwhile inherits
  // the descriptor; the fcntl below covers a C library without it.
  char cloexec_mode[8];
  size_t length = strlen(mode);
  FILE *file;
  if (length + 2 <= sizeof cloexec_mode) {
    memcpy(cloexec_mode, mode, length);
    cloexec_mode[length] = 'e';
    cloexec_mode[length + 1] = '\0';
    file = fopen(filename, cloexec_mode);
  } else {
    file = fopen(filename, mode);
  }
  if (file != nullptr) {
    int fd = fileno(file);
    int fd_flags = fcntl(fd, F_GETFD, 0);
    if (fd_flags >= 0 && !(fd_flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
  }
  return file;
}

file_ptr _zorv_real_ftell(FILE *file) {
  return ftello(file);
}

int _zorv_real_fseek(FILE *file, file_ptr offset, int whence) {
  return fseeko(file, off_t(offset), whence);
}

// ---------------------------------------------------------------------------
// Reading regions into memory

void *_zorv_alloc_and_read(zorv *zfile, zorv_size_type alloc_size, zorv_size_type read_size) {
  if (read_size > alloc_size) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  ufile_ptr file_size = zorv_get_file_size(zfile);
  if (file_size != 0 && read_size > file_size) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  void *mem = zorv_alloc(zfile, alloc_size);
  if (mem == nullptr) return nullptr;
  if (zorv_read(mem, read_size, zfile) == read_size) return mem;
  zorv_release(zfile, mem);
  return nullptr;
}

void *_zorv_mmap_local(zorv *zfile, size_t size, void **map_base, size_t *map_len) {
  // The check is made in the outermost file's own terms, so that a member
  // cannot map past the end of the archive holding it: touching a page of a
  // mapping beyond the end of its file would kill the process.
  ufile_ptr origin;
  zorv *outer = outermost(zfile, &origin);
  ufile_ptr file_size = zorv_get_size(outer);
  file_ptr position = zorv_tell(outer);
  if (position < 0 || file_size < ufile_ptr(position) || file_size - ufile_ptr(position) < size) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  return _zorv_mmap(outer, nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, position, map_base,
                    map_len);
}

void *_zorv_read_or_map_temporary(zorv *zfile, size_t size, void **map_base, size_t *map_len) {
  if (size >= _zorv_mmap_threshold) return _zorv_mmap_local(zfile, size, map_base, map_len);

  ufile_ptr file_size = zorv_get_file_size(zfile);
  if (file_size != 0 && size > file_size) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  void *mem = zorv_malloc(size);
  if (mem == nullptr) return nullptr;
  if (zorv_read(mem, size, zfile) != size) {
    free(mem);
    return nullptr;
  }
  *map_base = mem;
  *map_len = 0;
  return mem;
}

namespace {

// Temporary maps are given back a few at a time. Every unmap flushes the
// address translations of each processor the process has run on, and the
// temporary maps of one file are mostly made one right below the other:
// those that lie end to end go in one unmap. At most this many bytes and
// maps wait, so little more stays counted in the process's memory.
constexpr size_t unmap_batch_bytes = size_t(1) << 20;
constexpr size_t unmap_batch_maps = 32;

struct waiting_map {
  char *base;
  size_t len;
};
waiting_map waiting_maps[unmap_batch_maps];
size_t waiting_count;
size_t waiting_bytes;

void unmap_waiting() {
  std::sort(waiting_maps, waiting_maps + waiting_count,
            [](const waiting_map &a, const waiting_map &b) { return a.base < b.base; });
  for (size_t i = 0; i < waiting_count;) {
    char *base = waiting_maps[i].base;
    char *end = base + waiting_maps[i].len;
    for (++i; i < waiting_count && waiting_maps[i].base == end; ++i)
      end += waiting_maps[i].len;
    if (munmap(base, size_t(end - base)) != 0) ZORV_FAIL();
  }
  waiting_count = 0;
  waiting_bytes = 0;
}

} // namespace

void _zorv_munmap_temporary(void *base, size_t len) {
  if (base == nullptr) return;
  if (len == 0) {
    free(base);
    return;
  }
  if (len > unmap_batch_bytes) {
    if (munmap(base, len) != 0) ZORV_FAIL();
    return;
  }
  if (waiting_count == unmap_batch_maps || waiting_bytes + len > unmap_batch_bytes)
    unmap_waiting();
  waiting_maps[waiting_count++] = {static_cast<char *>(base), len};
  waiting_bytes += len;
}

void _zorv_release_mapped_pages(const zorv_byte *bytes, size_t size) {
  uintptr_t page = _zorv_page_size;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(bytes) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

void _zorv_release_read_pages(const zorv_byte *bytes, size_t size) {
  constexpr size_t release_minimum = 0x4000;
  if (size >= release_minimum) _zorv_release_mapped_pages(bytes, size);
}

const zorv_byte *_zorv_mapped_bytes(zorv *zfile, ufile_ptr offset, size_t size) {
  // Plugin files are read, as their bytes may not stay put.
  if ((zfile->flags & FILE_PLUGIN) != 0) return nullptr;
  zorv *member = zfile;
  ufile_ptr origin;
  zorv *outer = outermost(zfile, &origin);
  if (outer->read_map == nullptr) return nullptr;
  // A member's bytes end where the member does.
  if (is_member_of_normal_archive(member) && member->member_data != nullptr) {
    zorv_size_type member_size = static_cast<zorv_member_data *>(member->member_data)->data_size;
    if (offset > member_size || size > member_size - offset) return nullptr;
  }
  ufile_ptr map_size = outer->read_map_size;
  if (origin > map_size || offset > map_size - origin || size > map_size - origin - offset)
    return nullptr;
  return outer->read_map + origin + offset;
}

void *_zorv_map_readonly_persistent(zorv *zfile, size_t size) {
  if (size < _zorv_mmap_threshold) return _zorv_alloc_and_read(zfile, size, size);

  void *map_base;
  size_t map_len;
  void *mem = _zorv_mmap_local(zfile, size, &map_base, &map_len);
  if (mem == nullptr) return nullptr;
  if (mem == MAP_FAILED) return _zorv_alloc_and_read(zfile, size, size);

  // Record the mapping so that freeing the descriptor unmaps it.
  zorv_mmapped *block = zfile->mmapped;
  if (block == nullptr || block->next_entry == block->max_entry) {
    void *page =
        mmap(nullptr, _zorv_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      munmap(map_base, map_len);
      return nullptr;
    }
    block = static_cast<zorv_mmapped *>(page);
    block->next = zfile->mmapped;
    block->max_entry = uint32_t(_zorv_page_size / sizeof(zorv_mmapped_entry) - 1);
    block->next_entry = 0;
    zfile->mmapped = block;
  }
  block->entries[block->next_entry].addr = map_base;
  block->entries[block->next_entry].size = map_len;
  block->next_entry++;
  return mem;
}

// The entries of a mapping block start right after its 16-byte head, which
// is what makes a page hold page size / 16 - 1 of them.
static_assert(sizeof(zorv_mmapped_entry) == 16);
static_assert(offsetof(zorv_mmapped, entries) == sizeof(zorv_mmapped_entry));

bool _zorv_mmap_read_temporary(void **data, size_t *size, void **map_base, zorv *zfile,
                               bool final_link) {
  void *buffer = *data;
  size_t length = *size;

  // A caller outside the final link that brings its own buffer wants it
  // filled; plugin files are read, as their bytes may not stay put.
  bool use_mmap = length >= _zorv_mmap_threshold &&
                  (final_link || (buffer == nullptr && !(zfile->flags & FILE_PLUGIN)));
  if (use_mmap) {
    void *mapped = _zorv_mmap_local(zfile, length, map_base, size);
    if (mapped != MAP_FAILED) {
      if (mapped == nullptr) {
        zorv_set_error(zorv_error_file_truncated);
        return false;
      }
      *data = mapped;
      return true;
    }
  }

  if (buffer == nullptr) {
    buffer = zorv_malloc(length);
    if (buffer == nullptr) return false;
    *data = buffer;
    *map_base = buffer;
  } else {
    *map_base = nullptr;
  }
  *size = 0;
  return zorv_read(buffer, length, zfile) == length;
}

// ---------------------------------------------------------------------------
// In-memory files

namespace {

constexpr zorv_size_type memory_granule = 128;

// The capacity of a buffer holding `size` bytes; false when it cannot be had.
bool memory_capacity(zorv_size_type size, zorv_size_type *capacity) {
  if (size > std::numeric_limits<zorv_size_type>::max() - (memory_granule - 1)) return false;
  *capacity = (size + memory_granule - 1) & ~(memory_granule - 1);
  return true;
}

file_ptr memory_bread(zorv *zfile, void *buf, file_ptr nbytes) {
  auto *bim = static_cast<zorv_in_memory *>(zfile->stream);
  zorv_size_type get = zorv_size_type(nbytes);
  zorv_size_type available = zfile->where >= bim->size ? 0 : bim->size - zfile->where;
  if (get > available) {
    get = available;
    zorv_set_error(zorv_error_file_truncated);
  }
  if (get != 0) memcpy(buf, bim->buffer + zfile->where, get);
  return file_ptr(get);
}

file_ptr memory_bwrite(zorv *zfile, const void *buf, file_ptr nbytes) {
  auto *bim = static_cast<zorv_in_memory *>(zfile->stream);
  zorv_size_type count = zorv_size_type(nbytes);
  zorv_size_type end;
  if (__builtin_add_overflow(zfile->where, count, &end)) {
    zorv_set_error(zorv_error_file_too_big);
    return -1;
  }
  if (end > bim->size) {
    zorv_size_type old_capacity, new_capacity;
    if (!memory_capacity(end, &new_capacity)) {
      zorv_set_error(zorv_error_file_too_big);
      return -1;
    }
    memory_capacity(bim->size, &old_capacity);
    bim->size = end;
    if (new_capacity > old_capacity) {
      bim->buffer = static_cast<zorv_byte *>(zorv_realloc_or_free(bim->buffer, new_capacity));
      if (bim->buffer == nullptr) {
        bim->size = 0;
        return 0;
      }
      memset(bim->buffer + bim->size, 0, new_capacity - bim->size);
    }
  }
  if (count != 0) memcpy(bim->buffer + zfile->where, buf, count);
  return nbytes;
}

file_ptr memory_btell(zorv *zfile) {
  return file_ptr(zfile->where);
}

int memory_bseek(zorv *zfile, file_ptr position, int whence) {
  auto *bim = static_cast<zorv_in_memory *>(zfile->stream);
  file_ptr target = position;
  if (whence != SEEK_SET && __builtin_add_overflow(file_ptr(zfile->where), position, &target)) {
    errno = EINVAL;
    return -1;
  }
  if (target < 0) {
    zfile->where = 0;
    errno = EINVAL;
    return -1;
  }
  if (ufile_ptr(target) > bim->size) {
    if (writable(zfile)) {
      zorv_size_type old_capacity, new_capacity;
      if (!memory_capacity(ufile_ptr(target), &new_capacity)) {
        errno = EINVAL;
        return -1;
      }
      memory_capacity(bim->size, &old_capacity);
      bim->size = ufile_ptr(target);
      if (new_capacity > old_capacity) {
        bim->buffer = static_cast<zorv_byte *>(zorv_realloc_or_free(bim->buffer, new_capacity));
        if (bim->buffer == nullptr) {
          errno = EINVAL;
          bim->size = 0;
          return -1;
        }
        memset(bim->buffer + old_capacity, 0, new_capacity - old_capacity);
      }
    } else {
      zfile->where = bim->size;
      errno = EINVAL;
      zorv_set_error(zorv_error_file_truncated);
      return -1;
    }
  }
  return 0;
}

int memory_bclose(zorv *zfile) {
  auto *bim = static_cast<zorv_in_memory *>(zfile->stream);
  if (bim != nullptr) {
    free(bim->buffer);
    free(bim);
  }
  zfile->stream = nullptr;
  return 0;
}

int memory_bflush(zorv *) {
  return 0;
}

int memory_bstat(zorv *zfile, struct stat *sb) {
  auto *bim = static_cast<zorv_in_memory *>(zfile->stream);
  memset(sb, 0, sizeof *sb);
  sb->st_size = off_t(bim->size);
  return 0;
}

void *memory_bmmap(zorv *, void *, size_t, int, int, file_ptr, void **, size_t *) {
  return MAP_FAILED;
}

// ---------------------------------------------------------------------------
// Streams of caller functions

file_ptr caller_bread(zorv *zfile, void *buf, file_ptr nbytes) {
  auto *vec = static_cast<zorv_caller_stream *>(zfile->stream);
  file_ptr nread = vec->pread(zfile, vec->stream, buf, nbytes, file_ptr(vec->where));
  if (nread < 0) return nread;
  vec->where += ufile_ptr(nread);
  return nread;
}

file_ptr caller_bwrite(zorv *, const void *, file_ptr) {
  return -1;
}

file_ptr caller_btell(zorv *zfile) {
  return file_ptr(static_cast<zorv_caller_stream *>(zfile->stream)->where);
}

int caller_bseek(zorv *zfile, file_ptr offset, int whence) {
  auto *vec = static_cast<zorv_caller_stream *>(zfile->stream);
  switch (whence) {
  case SEEK_SET:
    vec->where = ufile_ptr(offset);
    break;
  case SEEK_CUR:
    vec->where += ufile_ptr(offset);
    break;
  default:
    return -1;
  }
  return 0;
}

int caller_bclose(zorv *zfile) {
  auto *vec = static_cast<zorv_caller_stream *>(zfile->stream);
  int status = 0;
  // An archive member shares its archive's record: only the archive closes
  // the caller's stream.
  if (vec != nullptr && zfile->my_archive == nullptr && vec->close != nullptr)
    status = vec->close(zfile, vec->stream);
  zfile->stream = nullptr;
  return status;
}

int caller_bflush(zorv *) {
  return 0;
}

int caller_bstat(zorv *zfile, struct stat *sb) {
  auto *vec = static_cast<zorv_caller_stream *>(zfile->stream);
  memset(sb, 0, sizeof *sb);
  if (vec->stat == nullptr) return 0;
  return vec->stat(zfile, vec->stream, sb);
}

void *caller_bmmap(zorv *, void *, size_t, int, int, file_ptr, void **, size_t *) {
  return MAP_FAILED;
}

} // namespace

const zorv_iovec _zorv_memory_iovec = {
    .bread = memory_bread,
    .bwrite = memory_bwrite,
    .btell = memory_btell,
    .bseek = memory_bseek,
    .bclose = memory_bclose,
    .bflush = memory_bflush,
    .bstat = memory_bstat,
    .bmmap = memory_bmmap,
};

const zorv_iovec _zorv_caller_iovec = {
    .bread = caller_bread,
    .bwrite = caller_bwrite,
    .btell = caller_btell,
    .bseek = caller_bseek,
    .bclose = caller_bclose,
    .bflush = caller_bflush,
    .bstat = caller_bstat,
    .bmmap = caller_bmmap,
};
