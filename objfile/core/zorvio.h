// Positioned I/O of a descriptor, in-memory files and the reading helpers.
//
// Every byte of a descriptor is read and written through zorv_read,
// zorv_write and zorv_seek. They hide three kinds of backing store behind one
// record of operations (`zorv_iovec`): files on disk reached through the file
// cache, files that live only in a memory buffer, and streams the application
// supplies as callback functions. Positions of archive members are turned
// into positions in the containing archive here, reads are clamped to the end
// of a member, and the seek that stdio needs between a read and a write of an
// update stream is inserted here too.
#pragma once

#include "objfile/core/zorv.h"

#include <ctime>

// The stream of a descriptor opened with zorv_openr_iovec.
using zorv_caller_pread_fn = file_ptr (*)(zorv *zfile, void *stream, void *buf, file_ptr nbytes,
                                          file_ptr offset);
using zorv_caller_close_fn = int (*)(zorv *zfile, void *stream);
using zorv_caller_stat_fn = int (*)(zorv *zfile, void *stream, struct stat *sb);
struct zorv_caller_stream {
  void *stream; // the caller's own stream
  zorv_caller_pread_fn pread;
  zorv_caller_close_fn close;
  zorv_caller_stat_fn stat;
  ufile_ptr where;
};

// The I/O records of in-memory files and of caller-supplied streams.
extern const zorv_iovec _zorv_memory_iovec;
extern const zorv_iovec _zorv_caller_iovec;

// Page values, set once at start-up by zorv_init_pagesize.
extern uintptr_t _zorv_page_size;
extern uintptr_t _zorv_page_mask;      // page size - 1
extern uintptr_t _zorv_mmap_threshold; // regions this large are mapped, not read
void zorv_init_pagesize();

// Positioned I/O. Positions are relative to the start of the file or member.
zorv_size_type zorv_read(void *buf, zorv_size_type size, zorv *zfile); // bytes or (size)-1
zorv_size_type zorv_write(const void *buf, zorv_size_type size, zorv *zfile);
int zorv_seek(zorv *zfile, file_ptr position, int whence);
file_ptr zorv_tell(zorv *zfile);
int zorv_flush(zorv *zfile);
int zorv_stat(zorv *zfile, struct stat *sb);
int64_t zorv_get_mtime(zorv *zfile);
ufile_ptr zorv_get_size(zorv *zfile);      // the whole underlying file; 0 unknown
ufile_ptr zorv_get_file_size(zorv *zfile); // what may be read of this file or member
void *_zorv_mmap(zorv *zfile, void *addr, size_t len, int prot, int flags, file_ptr offset,
                 void **map_addr, size_t *map_len);
bool zorv_write_be32_to_file(zorv *zfile, uint32_t value);

// SOURCE_DATE_EPOCH when set, else `now` when nonzero, else the current time.
time_t zorv_get_current_time(time_t now);

// stdio with a close-on-exec descriptor and 64-bit positions.
FILE *_zorv_real_fopen(const char *filename, const char *mode);
file_ptr _zorv_real_ftell(FILE *file);
int _zorv_real_fseek(FILE *file, file_ptr offset, int whence);

// Reading regions into memory. The temporary forms hand back a base and a
// length for _zorv_munmap_temporary: length 0 means a heap block. A map
// given back there may stay a little longer (up to 32 maps or a mebibyte
// wait, to go in as few unmaps as they can); it must not be used again.
void *_zorv_alloc_and_read(zorv *zfile, zorv_size_type alloc_size, zorv_size_type read_size);
void *_zorv_read_or_map_temporary(zorv *zfile, size_t size, void **map_base, size_t *map_len);
void *_zorv_mmap_local(zorv *zfile, size_t size, void **map_base, size_t *map_len);
void _zorv_munmap_temporary(void *base, size_t len);
// The `size` bytes at `offset` of the file, straight from the map of the
// file holding them (an archive's for its members) when that file is mapped
// whole and the bytes lie inside it; null otherwise. The bytes stay as long
// as the outermost descriptor and must not be written.
const zorv_byte *_zorv_mapped_bytes(zorv *zfile, ufile_ptr offset, size_t size);
// Gives the pages lying wholly inside `bytes` .. `bytes + size` of a file's
// read-only map back to the system: they count no more towards the
// process's memory, and come back as they were when touched again. Safe
// from any thread, but every thread of the process then drops those pages
// from its address cache: pool workers leave it to the thread they work for.
void _zorv_release_mapped_pages(const zorv_byte *bytes, size_t size);
// The same for input bytes read (or copied out) once and not read again,
// when there are enough of them to be worth a system call.
void _zorv_release_read_pages(const zorv_byte *bytes, size_t size);
void *_zorv_map_readonly_persistent(zorv *zfile, size_t size);
bool _zorv_mmap_read_temporary(void **data, size_t *size, void **map_base, zorv *zfile,
                               bool final_link);
