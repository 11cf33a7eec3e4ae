// The file cache: bounded use of open streams.
//
// A link may read far more files than the process may keep open. Every
// descriptor backed by a file on disk therefore reaches its stdio stream
// through this cache, which keeps at most an eighth of the process's
// open-file allowance (at least 10) open, closes the least recently used
// stream when it needs room and reopens a closed file by name on its next
// use, at the position where it was left. Members of a normal archive share
// the archive's stream; in-memory files never enter the cache.
#pragma once

#include "objfile/core/zorv.h"

// How a lookup may treat a file the cache has closed (bits).
enum cache_flag : int {
  cache_normal = 0,
  cache_no_open = 1,       // do not reopen: NULL
  cache_no_seek = 2,       // reopen, but leave the position at the start
  cache_no_seek_error = 4, // reopen and seek, ignoring a failed seek
};

// The I/O record of cache-managed files.
extern const zorv_iovec _zorv_cache_iovec;

// Maps a regular, non-empty input whole, once, while its freshly opened
// stream stands at position 0: reads, seeks and tells then use the map (the
// stream is still looked up, so eviction and reopening work as before).
// Anything else, or a failing map, keeps to the stream. The map goes when
// the descriptor is freed.
void _zorv_cache_map_input(zorv *zfile);
bool zorv_cache_init(zorv *zfile);
bool _zorv_cache_add(zorv *zfile);
FILE *zorv_open_file(zorv *zfile);
FILE *_zorv_cache_open(zorv *zfile);
bool zorv_cache_close(zorv *zfile);
bool _zorv_cache_remove_and_close(zorv *zfile);
bool _zorv_cache_close_one();
bool zorv_cache_close_all();
bool zorv_cache_set_uncloseable(zorv *zfile, bool pin, bool *previous);
FILE *zorv_cache_lookup_worker(zorv *zfile, cache_flag flags);
// Maps the first SIZE bytes of an output the cache opened by name, shared
// and writable, extending the file to SIZE first when it is shorter; false
// (nothing changed) for anything but a regular file, or when mapping fails.
// The map lasts to the output's close.
bool _zorv_cache_map_output(zorv *zfile, ufile_ptr size);
// Where the bytes [AT, AT + SIZE) of a mapped output are in its map, or null
// when they are not all mapped. Safe to call from any thread while no
// output is opened or closed.
zorv_byte *_zorv_cache_output_bytes(const zorv *zfile, ufile_ptr at, ufile_ptr size);
// Notes BYTES put into a mapped output's map from outside (writes through
// the output count themselves). Every few tens of mebibytes so put, the
// process's pages of the map are given back (what was written stays in the
// file), so that a large output does not count as the process's memory to
// its end; the map stays usable throughout.
void _zorv_cache_output_placed(const zorv *zfile, uint64_t bytes);
int _zorv_cache_open_count();
// The most streams the cache keeps open; computed on first need.
int _zorv_cache_open_limit();
