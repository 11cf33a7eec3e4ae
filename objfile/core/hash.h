// String hash tables and string tables.
//
// Symbol tables, section-name tables and many private tables of the library
// are chained hash tables keyed by NUL-terminated strings. The generic table
// (zorv_hash_table, in zorv.h) hashes, chains, grows and traverses; a derived
// table embeds it and supplies an entry constructor that allocates a larger
// entry beginning with zorv_hash_entry. Entries and copied keys live in the
// table's own arena, so a table is freed in one step.
//
// The string table (zorv_strtab_hash) hands out the byte offset of each
// string of an output file's string section and writes the strings in
// insertion order, optionally each led by a 2- or 4-byte length.
#pragma once

#include "objfile/core/zorv.h"

// The full hash of a string; stores its length in *len when len is not NULL.
uint64_t _zorv_hash_string(const char *string, size_t *len);

// Hashes announced for strings at given addresses while the object lives, on
// the calling thread only: a caller about to look up one name under several
// forms it builds from one another hashes them in one pass. The strings must
// stay as they are, and in place, until the object is gone; objects nest
// (an inner one drops only what it added).
class zorv_hash_hints {
public:
  static constexpr unsigned capacity = 8;
  zorv_hash_hints();
  ~zorv_hash_hints();
  zorv_hash_hints(const zorv_hash_hints &) = delete;
  zorv_hash_hints &operator=(const zorv_hash_hints &) = delete;
  // The hash and length of `string`; beyond the capacity nothing is kept.
  void add(const char *string, uint64_t hash, size_t len);

private:
  unsigned first_;
};

// The hashes of a default-versioned name x@@V (`name_len` bytes, x being the
// first `base_len`), of x, and of x@V, from one pass over the name.
struct zorv_versioned_hashes {
  uint64_t name, plain, hidden;
};
zorv_versioned_hashes _zorv_hash_versioned(const char *name, size_t base_len, size_t name_len);

bool zorv_hash_table_init_with_size(zorv_hash_table *table, zorv_hash_newfunc_type newfunc,
                                    unsigned int entsize, unsigned int size);
// The same with the library-wide default number of buckets.
bool zorv_hash_table_init(zorv_hash_table *table, zorv_hash_newfunc_type newfunc,
                          unsigned int entsize);
void zorv_hash_table_free(zorv_hash_table *table);

// Finds the newest entry with the key; with `create` makes one when missing
// (copying the key into the table's arena when `copy`).
zorv_hash_entry *zorv_hash_lookup(zorv_hash_table *table, const char *string, bool create,
                                  bool copy);
// Makes a new entry for a key whose hash is known, without looking it up.
zorv_hash_entry *zorv_hash_insert(zorv_hash_table *table, const char *string, uint64_t hash);
// Gives an entry a new key (not copied) and moves it to the key's bucket.
void zorv_hash_rename(zorv_hash_table *table, const char *string, zorv_hash_entry *entry);
// Puts `nw` where `old` was in old's bucket; the caller has set nw->next.
void zorv_hash_replace(zorv_hash_table *table, zorv_hash_entry *old, zorv_hash_entry *nw);
// A block from the table's arena, rounded up to 8 bytes.
void *zorv_hash_allocate(zorv_hash_table *table, unsigned int size);
// The constructor of bare entries.
zorv_hash_entry *zorv_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                   const char *string);
// Calls func for every entry, bucket by bucket, until it returns false. The
// table does not grow meanwhile.
void zorv_hash_traverse(zorv_hash_table *table, bool (*func)(zorv_hash_entry *, void *),
                        void *info);
// Sets the default number of buckets of new tables to the smallest growth
// size of at least `request`.
void zorv_hash_set_default_size(unsigned long request);

// String tables.
zorv_strtab_hash *_zorv_stringtab_init();
// With a length before each string: 4 bytes when `wide`, else 2.
zorv_strtab_hash *_zorv_stringtab_init_with_prefix(bool wide);
void _zorv_stringtab_free(zorv_strtab_hash *table);
// The offset of the string in the table, or -1 when memory ran out. With
// `hash` an earlier copy of the string is reused; without, the string always
// gets a new place.
int64_t _zorv_stringtab_add(zorv_strtab_hash *table, const char *string, bool hash, bool copy);
uint64_t _zorv_stringtab_size(zorv_strtab_hash *table);
// Writes the strings in insertion order at the file's current position.
bool _zorv_stringtab_emit(zorv *zfile, zorv_strtab_hash *table);
