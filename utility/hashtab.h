// The general-purpose hash table: a table of entry pointers with open
// addressing and double hashing.
//
// Sizes are always primes from a fixed list, so the probe step, which lies in
// 1 .. size-2, is coprime to the size and a probe sequence visits every slot.
// Slot value 0 is a free slot that ends every probe sequence; slot value 1 is
// a slot whose entry was removed, which probes pass over and inserts reuse.
// Entries are therefore any pointers other than 0 and 1. The caller supplies
// the hash, equality and delete functions and, if it wishes, the allocator.
//
// The module also supplies hash and equality functions for strings and
// pointers, and Bob Jenkins' lookup2 hash of a block of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Hash of an entry or a key.
using hashtab_hash_fn = uint32_t (*)(const void *entry);
// Nonzero when `entry` (in the table) equals `key`; the key need not be an entry.
using hashtab_equal_fn = int (*)(const void *entry, const void *key);
// Called on each entry as it leaves the table through remove, clear, empty or delete.
using hashtab_delete_fn = void (*)(void *entry);
// Zeroed memory for `count` objects of `size` bytes, or null.
using hashtab_alloc_fn = void *(*)(size_t count, size_t size);
using hashtab_free_fn = void (*)(void *block);
// The same, with the table's allocation argument first.
using hashtab_alloc_arg_fn = void *(*)(void *argument, size_t count, size_t size);
using hashtab_free_arg_fn = void (*)(void *argument, void *block);
// Called on a live slot by the traversals; returning 0 stops the traversal.
using hashtab_traverse_fn = int (*)(void **slot, void *argument);

#define HASHTAB_EMPTY_ENTRY (static_cast<void *>(nullptr))
#define HASHTAB_DELETED_ENTRY (reinterpret_cast<void *>(uintptr_t{1}))

enum hashtab_insert_mode { HASHTAB_NO_INSERT = 0, HASHTAB_INSERT = 1 };

struct hashtab {
  hashtab_hash_fn hash_fn;
  hashtab_equal_fn equal_fn;
  hashtab_delete_fn delete_fn; // may be null
  void **entries;              // `size` slots
  size_t size;                 // always one of the primes of hashtab_primes
  size_t n_elements;           // slots in use: live entries and deleted markers
  size_t n_deleted;            // slots holding HASHTAB_DELETED_ENTRY
  uint32_t searches;           // lookups made
  uint32_t collisions;         // probes beyond the first
  hashtab_alloc_fn alloc_fn;
  hashtab_free_fn free_fn;
  void *alloc_arg;
  hashtab_alloc_arg_fn alloc_arg_fn;
  hashtab_free_arg_fn free_arg_fn;
  uint32_t prime_index; // row of hashtab_primes that gives `size`
};

// One table size, with what turns x mod prime and x mod (prime - 2) into a
// multiplication and shifts: with l = ceil(log2 d) (the same for both
// divisors here), inv = floor(2^32 * (2^l - d) / d) + 1 and shift = l - 1.
struct hashtab_prime_row {
  uint32_t prime;
  uint32_t inv;    // for prime
  uint32_t inv_m2; // for prime - 2
  uint32_t shift;
};
inline constexpr int hashtab_prime_count = 30;
extern const std::array<hashtab_prime_row, hashtab_prime_count> hashtab_primes;

// Exact x mod d for every 32-bit x, given d's multiplier and shift.
inline uint32_t hashtab_mod_1(uint32_t x, uint32_t d, uint32_t inv, uint32_t shift) {
  uint32_t t1 = static_cast<uint32_t>((uint64_t{x} * inv) >> 32);
  uint32_t q = (t1 + ((x - t1) >> 1)) >> shift;
  return x - q * d;
}
// hash mod the table's size: the first probe.
inline uint32_t hashtab_mod(uint32_t hash, const hashtab *table) {
  const hashtab_prime_row &row = hashtab_primes[table->prime_index];
  return hashtab_mod_1(hash, row.prime, row.inv, row.shift);
}
// 1 + hash mod (size - 2): the probe step.
inline uint32_t hashtab_mod_m2(uint32_t hash, const hashtab *table) {
  const hashtab_prime_row &row = hashtab_primes[table->prime_index];
  return 1 + hashtab_mod_1(hash, row.prime - 2, row.inv_m2, row.shift);
}

// The row of the first prime that is at least n. When n exceeds the largest
// prime, prints "Cannot find prime bigger than N" and aborts.
uint32_t hashtab_prime_index(unsigned long n);
// That row's prime.
uint32_t hashtab_prime_size(unsigned long n);

// Record and slots from checked_calloc: never returns null.
hashtab *hashtab_create(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                        hashtab_delete_fn del);
// Record and slots from calloc; null when memory is short.
hashtab *hashtab_try_create(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                            hashtab_delete_fn del);
hashtab *hashtab_create_with_alloc(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                                   hashtab_delete_fn del, hashtab_alloc_fn alloc,
                                   hashtab_free_fn free_fn);
// The record from record_alloc, the slots from alloc.
hashtab *hashtab_create_split_alloc(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                                    hashtab_delete_fn del, hashtab_alloc_fn record_alloc,
                                    hashtab_alloc_fn alloc, hashtab_free_fn free_fn);
hashtab *hashtab_create_arg_alloc(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                                  hashtab_delete_fn del, void *argument,
                                  hashtab_alloc_arg_fn alloc_arg, hashtab_free_arg_fn free_arg);
void hashtab_set_functions(hashtab *table, hashtab_hash_fn hash, hashtab_equal_fn equal,
                           hashtab_delete_fn del, void *argument, hashtab_alloc_arg_fn alloc_arg,
                           hashtab_free_arg_fn free_arg);

// Deletes every live entry (last slot first), then frees the slots and the record.
void hashtab_delete(hashtab *table);
// Removes every entry; a very large slot array is replaced by a small one.
void hashtab_empty(hashtab *table);

// The live entry equal to key, or null.
void *hashtab_find(hashtab *table, const void *key);
void *hashtab_find_with_hash(hashtab *table, const void *key, uint32_t hash);
// The slot of the entry equal to key. When there is none: null under
// HASHTAB_NO_INSERT; under HASHTAB_INSERT an empty slot, already counted as
// used, for the caller to fill with an entry equal to key. Null also when the
// table had to grow and could not.
void **hashtab_find_slot(hashtab *table, const void *key, hashtab_insert_mode mode);
void **hashtab_find_slot_with_hash(hashtab *table, const void *key, uint32_t hash,
                                   hashtab_insert_mode mode);
void hashtab_remove(hashtab *table, const void *key);
void hashtab_remove_with_hash(hashtab *table, const void *key, uint32_t hash);
// Removes the entry in `slot`; aborts unless it is a live slot of the table.
void hashtab_clear_slot(hashtab *table, void **slot);

// Rehashes into a slot array sized for the live entries: 1, or 0 when memory
// is short (the table is then unchanged).
int hashtab_expand(hashtab *table);

void hashtab_traverse_no_shrink(hashtab *table, hashtab_traverse_fn callback, void *argument);
// Shrinks a sparse table first.
void hashtab_traverse(hashtab *table, hashtab_traverse_fn callback, void *argument);

size_t hashtab_size(const hashtab *table);
size_t hashtab_count(const hashtab *table);
double hashtab_collisions(const hashtab *table);

uint32_t string_hash(const void *string);
int string_equal(const void *a, const void *b);
uint32_t hashtab_pointer_hash(const void *pointer);
int hashtab_pointer_equal(const void *a, const void *b);
extern hashtab_hash_fn hashtab_pointer_hash_fn;
extern hashtab_equal_fn hashtab_pointer_equal_fn;

// Bob Jenkins' lookup2 hash of `length` bytes at any alignment.
uint32_t lookup2_hash(const void *bytes, uint32_t length, uint32_t initial);
