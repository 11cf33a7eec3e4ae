// The open-addressing hash table; see hashtab.h.
#include "utility/hashtab.h"

#include "utility/checked_alloc.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// The result is the smallest l with 2^l >= d, so 5, 7 and 8 all give 3. The bound on l stops the
// loop at 32, the result for any d above 2^31.
constexpr uint32_t ceil_log2(uint32_t d) {
  uint32_t l = 0;
  while (l < 32 && (uint64_t{1} << l) < d)
    ++l;
  return l;
}

// The round-up multiplier of Granlund and Montgomery for an N+1-bit constant:
// exact for every 32-bit dividend when 2^(l-1) < d <= 2^l.
constexpr uint32_t mod_inverse(uint32_t d) {
  uint32_t l = ceil_log2(d);
  // Since d is above 2^(l-1), 2^l - d is below d, so the shifted product fits in 64 bits and the
  // quotient plus 1 in 32. For d = 7, l is 3 and the result is 2^32 / 7 rounded down plus 1, or
  // 613566757. With that, hashtab_mod_1 takes 100 to t1 = 14, q = (14 + 43) >> 2 = 14 and the
  // remainder 2.
  return static_cast<uint32_t>((((uint64_t{1} << l) - d) << 32) / d + 1);
}

constexpr hashtab_prime_row make_row(uint32_t p) {
  return {p, mod_inverse(p), mod_inverse(p - 2), ceil_log2(p) - 1};
}

// The order must stay ascending, because hashtab_prime_index searches the list by halving. Each
// prime is roughly twice the one before, so growing by one row about doubles the table.
constexpr uint32_t prime_list[hashtab_prime_count] = {
    7,         13,        31,        61,         127,        251,        509,      1021,
    2039,      4093,      8191,      16381,      32749,      65521,      131071,   262139,
    524287,    1048573,   2097143,   4194301,    8388593,    16777213,   33554393, 67108859,
    134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u};

constexpr std::array<hashtab_prime_row, hashtab_prime_count> make_rows() {
  std::array<hashtab_prime_row, hashtab_prime_count> rows{};
  for (int i = 0; i < hashtab_prime_count; ++i)
    rows[i] = make_row(prime_list[i]);
  return rows;
}

// One shift serves both divisors only when p and p - 2 need the same number
// of bits, and the method needs p - 2 above the next lower power of two.
constexpr bool shifts_agree() {
  // For 7, both 7 and 5 need 3 bits and 4 is below 5, so it passes. A prime such as 17 would be
  // refused at compile time: 17 needs 5 bits but 15 only 4.
  for (uint32_t p : prime_list)
    if (ceil_log2(p) != ceil_log2(p - 2) || (uint64_t{1} << (ceil_log2(p) - 1)) >= p - 2)
      return false;
  return true;
}
static_assert(shifts_agree());

// Filtering out both marker values keeps the caller's delete, hash and traversal functions from
// ever being handed 0 or 1 as an entry.
constexpr bool is_live(const void *entry) {
  return entry != HASHTAB_EMPTY_ENTRY && entry != HASHTAB_DELETED_ENTRY;
}

// With neither release function set the block is simply left alone, so a table may be built with a
// null free function.
void free_block(hashtab *table, void *block) {
  if (table->free_fn)
    table->free_fn(block);
  else if (table->free_arg_fn)
    table->free_arg_fn(table->alloc_arg, block);
}

// The memory must come back zeroed, because a zero slot is what marks it as empty. The result may
// be null, and callers check for that before they give up the old array.
void **alloc_slots(hashtab *table, size_t count) {
  if (table->alloc_arg_fn)
    return static_cast<void **>(table->alloc_arg_fn(table->alloc_arg, count, sizeof(void *)));
  return static_cast<void **>(table->alloc_fn(count, sizeof(void *)));
}

// The first empty slot of hash's probe sequence in a table that holds no
// deleted markers (a freshly allocated array during a resize).
void **find_empty_slot_for_expand(hashtab *table, uint32_t hash) {
  // No equality call is needed: the entries being moved were already distinct, so the first empty
  // slot is the right one.
  size_t index = hashtab_mod(hash, table);
  void **slot = &table->entries[index];
  if (*slot == HASHTAB_EMPTY_ENTRY) return slot;
  if (*slot == HASHTAB_DELETED_ENTRY) abort();
  size_t step = hashtab_mod_m2(hash, table);
  size_t size = table->size;
  for (;;) {
    index += step;
    // One subtraction is enough, because index is below size and step is at most size - 2. With 7
    // slots, index 5 and step 4 give 9, which wraps to 2.
    if (index >= size) index -= size;
    slot = &table->entries[index];
    if (*slot == HASHTAB_EMPTY_ENTRY) return slot;
    if (*slot == HASHTAB_DELETED_ENTRY) abort();
  }
}

// Fills the fields that every constructor sets the same way.
void init_table(hashtab *table, uint32_t prime_index, void **entries, hashtab_hash_fn hash,
                hashtab_equal_fn equal, hashtab_delete_fn del) {
  // The fields not set here or by the constructor rely on the record being zeroed: the counters
  // start at 0, and the unused allocator pointers are null, which is what alloc_slots and
  // free_block test.
  table->hash_fn = hash;
  table->equal_fn = equal;
  table->delete_fn = del;
  table->entries = entries;
  table->size = hashtab_primes[prime_index].prime;
  table->prime_index = prime_index;
}

// Deletes every live entry, from the last slot down to the first.
void delete_entries(hashtab *table) {
  if (!table->delete_fn) return;
  // The slots still hold the old pointers afterwards, so the caller has to clear or free the
  // array.
  for (size_t i = table->size; i-- > 0;)
    if (is_live(table->entries[i])) table->delete_fn(table->entries[i]);
}

} // namespace

// Computed at compile time, so tables can be created even while other global objects are still
// being initialized.
constinit const std::array<hashtab_prime_row, hashtab_prime_count> hashtab_primes = make_rows();

uint32_t hashtab_prime_index(unsigned long n) {
  uint32_t low = 0;
  uint32_t high = hashtab_prime_count;
  // Rows before low hold primes below n, and rows from high on hold primes of at least n. For n =
  // 100 the range narrows to row 4, prime 127; n = 0 gives row 0, prime 7.
  while (low != high) {
    uint32_t mid = low + (high - low) / 2;
    if (n > hashtab_primes[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == hashtab_prime_count) {
    fprintf(stderr, "Cannot find prime bigger than %lu\n", n);
    abort();
  }
  return low;
}

uint32_t hashtab_prime_size(unsigned long n) {
  return hashtab_primes[hashtab_prime_index(n)].prime;
}

hashtab *hashtab_create(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                        hashtab_delete_fn del) {
  // n counts slots, not entries. Asking for 7 gives 7 slots, and the seventh insert already makes
  // the table grow, to 13.
  uint32_t index = hashtab_prime_index(n);
  auto *table = static_cast<hashtab *>(checked_calloc(1, sizeof(hashtab)));
  auto *entries = static_cast<void **>(checked_calloc(hashtab_primes[index].prime, sizeof(void *)));
  init_table(table, index, entries, hash, equal, del);
  // Later resizes go through alloc_slots and so use this allocator too.
  table->alloc_fn = checked_calloc;
  table->free_fn = free;
  return table;
}

hashtab *hashtab_try_create(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                            hashtab_delete_fn del) {
  return hashtab_create_with_alloc(n, hash, equal, del, calloc, free);
}

hashtab *hashtab_create_with_alloc(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                                   hashtab_delete_fn del, hashtab_alloc_fn alloc,
                                   hashtab_free_fn free_fn) {
  return hashtab_create_split_alloc(n, hash, equal, del, alloc, alloc, free_fn);
}

hashtab *hashtab_create_split_alloc(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                                    hashtab_delete_fn del, hashtab_alloc_fn record_alloc,
                                    hashtab_alloc_fn alloc, hashtab_free_fn free_fn) {
  uint32_t index = hashtab_prime_index(n);
  auto *table = static_cast<hashtab *>(record_alloc(1, sizeof(hashtab)));
  if (!table) return nullptr;
  auto *entries = static_cast<void **>(alloc(hashtab_primes[index].prime, sizeof(void *)));
  if (!entries) {
    // The record goes back through free_fn although record_alloc made it, here and in
    // hashtab_delete. The free function must therefore accept blocks from both allocators.
    if (free_fn) free_fn(table);
    return nullptr;
  }
  init_table(table, index, entries, hash, equal, del);
  // Only the slot allocator is remembered, since the record is never allocated again.
  table->alloc_fn = alloc;
  table->free_fn = free_fn;
  return table;
}

hashtab *hashtab_create_arg_alloc(size_t n, hashtab_hash_fn hash, hashtab_equal_fn equal,
                                  hashtab_delete_fn del, void *argument,
                                  hashtab_alloc_arg_fn alloc_arg, hashtab_free_arg_fn free_arg) {
  uint32_t index = hashtab_prime_index(n);
  auto *table = static_cast<hashtab *>(alloc_arg(argument, 1, sizeof(hashtab)));
  if (!table) return nullptr;
  auto *entries =
      static_cast<void **>(alloc_arg(argument, hashtab_primes[index].prime, sizeof(void *)));
  if (!entries) {
    if (free_arg) free_arg(argument, table);
    return nullptr;
  }
  init_table(table, index, entries, hash, equal, del);
  // alloc_fn and free_fn stay null from the zeroed record, which sends alloc_slots and free_block
  // to the functions that take the argument.
  table->alloc_arg = argument;
  table->alloc_arg_fn = alloc_arg;
  table->free_arg_fn = free_arg;
  return table;
}

void hashtab_set_functions(hashtab *table, hashtab_hash_fn hash, hashtab_equal_fn equal,
                           hashtab_delete_fn del, void *argument, hashtab_alloc_arg_fn alloc_arg,
                           hashtab_free_arg_fn free_arg) {
  // Nothing is rehashed. For entries already stored, the new hash must give the same values as the
  // old one, or lookups would start probing at other slots and miss them.
  table->hash_fn = hash;
  table->equal_fn = equal;
  table->delete_fn = del;
  table->alloc_arg = argument;
  table->alloc_arg_fn = alloc_arg;
  table->free_arg_fn = free_arg;
}

void hashtab_delete(hashtab *table) {
  // The order matters: the entries are read from the slot array, and the free function is read
  // from the record, so the record goes last.
  delete_entries(table);
  free_block(table, table->entries);
  free_block(table, table);
}

void hashtab_empty(hashtab *table) {
  delete_entries(table);
  // A huge array is not worth keeping for a table that is being reused.
  constexpr size_t big_size = 1024 * 1024 / sizeof(void *);
  bool cleared = false;
  // With 8-byte pointers the limit is 131072 slots: a table of 131071 is kept and cleared, while
  // one of 262139 is replaced by one of 251, the first prime that is at least 128.
  if (table->size > big_size) {
    uint32_t index = hashtab_prime_index(1024 / sizeof(void *));
    // Allocated before the old array goes, so that a failure leaves the old
    // one to be cleared and the table usable.
    if (void **entries = alloc_slots(table, hashtab_primes[index].prime)) {
      free_block(table, table->entries);
      table->entries = entries;
      table->size = hashtab_primes[index].prime;
      table->prime_index = index;
      cleared = true;
    }
  }
  if (!cleared) memset(table->entries, 0, table->size * sizeof(void *));
  // searches and collisions are not reset, so hashtab_collisions goes on averaging over earlier
  // use as well.
  table->n_elements = 0;
  table->n_deleted = 0;
}

int hashtab_expand(hashtab *table) {
  size_t old_size = table->size;
  void **old_entries = table->entries;
  size_t live = table->n_elements - table->n_deleted;

  uint32_t index = table->prime_index;
  // The size is kept when at most half the slots are live and the table is small or at least one
  // eighth live; the rehash then only sheds deleted markers. With 127 slots, 60 live entries keep
  // the size, 90 move to 251 slots and 10 shrink to 31.
  if (!(2 * live <= old_size && (old_size <= 32 || 8 * live >= old_size)))
    index = hashtab_prime_index(2 * live);
  size_t new_size = hashtab_primes[index].prime;

  void **entries = alloc_slots(table, new_size);
  if (!entries) return 0;
  // The table is switched to the new array before the loop, because find_empty_slot_for_expand
  // probes through the table's own fields.
  table->entries = entries;
  table->size = new_size;
  table->prime_index = index;
  table->n_elements = live;
  table->n_deleted = 0;

  for (size_t i = 0; i < old_size; ++i) {
    // The hash is recomputed from the entry itself, so hash_fn must accept entries as well as
    // keys. A hash passed to the _with_hash functions must equal that value, or the entry becomes
    // unreachable after a resize.
    void *entry = old_entries[i];
    if (is_live(entry)) *find_empty_slot_for_expand(table, table->hash_fn(entry)) = entry;
  }
  free_block(table, old_entries);
  return 1;
}

void *hashtab_find(hashtab *table, const void *key) {
  return hashtab_find_with_hash(table, key, table->hash_fn(key));
}

void *hashtab_find_with_hash(hashtab *table, const void *key, uint32_t hash) {
  // Even a lookup writes to the table, so finds from several threads need a lock.
  table->searches++;
  size_t size = table->size;
  size_t index = hashtab_mod(hash, table);
  // The empty marker is itself null, so returning the slot's value serves both the hit and the
  // miss. Deleted markers are tested before equal_fn is called.
  void *entry = table->entries[index];
  if (entry == HASHTAB_EMPTY_ENTRY ||
      (entry != HASHTAB_DELETED_ENTRY && table->equal_fn(entry, key)))
    return entry;

  // The second hash separates keys that share a first slot: with 7 slots, hashes 9 and 100 both
  // start at 2, but step by 5 and by 1.
  size_t step = hashtab_mod_m2(hash, table);
  for (;;) {
    table->collisions++;
    index += step;
    if (index >= size) index -= size;
    entry = table->entries[index];
    if (entry == HASHTAB_EMPTY_ENTRY ||
        (entry != HASHTAB_DELETED_ENTRY && table->equal_fn(entry, key)))
      return entry;
  }
}

void **hashtab_find_slot(hashtab *table, const void *key, hashtab_insert_mode mode) {
  return hashtab_find_slot_with_hash(table, key, table->hash_fn(key), mode);
}

void **hashtab_find_slot_with_hash(hashtab *table, const void *key, uint32_t hash,
                                   hashtab_insert_mode mode) {
  // Grows at three quarters full, deleted markers counted, so that every
  // probe sequence meets an empty slot.
  if (mode == HASHTAB_INSERT && table->size * 3 <= table->n_elements * 4 && !hashtab_expand(table))
    return nullptr;

  // The size and array are read only after the possible growth. Any insert-mode call, even for a
  // key already present, may move the array and make earlier slot pointers stale.
  table->searches++;
  size_t size = table->size;
  size_t index = hashtab_mod(hash, table);
  void **first_deleted = nullptr;
  void **slot = &table->entries[index];
  if (*slot != HASHTAB_EMPTY_ENTRY) {
    if (*slot == HASHTAB_DELETED_ENTRY)
      first_deleted = slot;
    else if (table->equal_fn(*slot, key))
      return slot;

    size_t step = hashtab_mod_m2(hash, table);
    for (;;) {
      table->collisions++;
      index += step;
      if (index >= size) index -= size;
      slot = &table->entries[index];
      if (*slot == HASHTAB_EMPTY_ENTRY) break;
      // The search goes on past a deleted marker, since the key may sit further along; stopping
      // here could store it twice. Only the first marker is kept, being the one nearest the start.
      if (*slot == HASHTAB_DELETED_ENTRY) {
        if (!first_deleted) first_deleted = slot;
      } else if (table->equal_fn(*slot, key)) {
        return slot;
      }
    }
  }

  if (mode == HASHTAB_NO_INSERT) return nullptr;
  if (first_deleted) {
    // The slot was already counted in n_elements as a marker, so only n_deleted drops: 5 used with
    // 2 deleted becomes 5 with 1, one more live entry. The caller must fill it, because an empty
    // slot here would cut off entries whose probe sequences pass through it.
    table->n_deleted--;
    *first_deleted = HASHTAB_EMPTY_ENTRY;
    return first_deleted;
  }
  table->n_elements++;
  return slot;
}

void hashtab_remove(hashtab *table, const void *key) {
  hashtab_remove_with_hash(table, key, table->hash_fn(key));
}

void hashtab_remove_with_hash(hashtab *table, const void *key, uint32_t hash) {
  void **slot = hashtab_find_slot_with_hash(table, key, hash, HASHTAB_NO_INSERT);
  if (!slot) return;
  // The key may be part of the entry being deleted, so it is not read after this call.
  if (table->delete_fn) table->delete_fn(*slot);
  *slot = HASHTAB_DELETED_ENTRY;
  // n_elements stays as it is: the marker still takes up a slot and counts towards the load until
  // a rehash drops it or an insert reuses it.
  table->n_deleted++;
}

void hashtab_clear_slot(hashtab *table, void **slot) {
  // std::less gives a total order even for pointers outside the array.
  std::less<void **> before;
  // The range is tested before is_live reads the slot, so a pointer from elsewhere is never
  // dereferenced.
  if (before(slot, table->entries) || !before(slot, table->entries + table->size) ||
      !is_live(*slot))
    abort();
  if (table->delete_fn) table->delete_fn(*slot);
  *slot = HASHTAB_DELETED_ENTRY;
  table->n_deleted++;
}

void hashtab_traverse_no_shrink(hashtab *table, hashtab_traverse_fn callback, void *argument) {
  // The callback may clear its own slot, which leaves the array in place. An insert may rehash the
  // table, after which entries can be skipped or visited twice.
  for (size_t i = 0; i < table->size; ++i) {
    void **slot = &table->entries[i];
    if (is_live(*slot) && !callback(slot, argument)) break;
  }
}

void hashtab_traverse(hashtab *table, hashtab_traverse_fn callback, void *argument) {
  // 251 slots with 31 live entries shrink to 127 first. Slot pointers held by the caller go stale
  // then. If memory is short, the old array is traversed instead.
  if (table->size > 32 && hashtab_count(table) * 8 < table->size) hashtab_expand(table);
  hashtab_traverse_no_shrink(table, callback, argument);
}

size_t hashtab_size(const hashtab *table) {
  return table->size;
}

size_t hashtab_count(const hashtab *table) {
  return table->n_elements - table->n_deleted;
}

double hashtab_collisions(const hashtab *table) {
  if (table->searches == 0) return 0.0;
  return static_cast<double>(table->collisions) / table->searches;
}

uint32_t string_hash(const void *string) {
  uint32_t r = 0;
  // Bytes are read as unsigned, so the hash is the same whether char is signed or not, and the
  // arithmetic wraps modulo 2^32: "a" gives 97 - 113, stored as 4294967280.
  for (auto *p = static_cast<const unsigned char *>(string); *p; ++p)
    r = r * 67 + *p - 113;
  return r;
}

int string_equal(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

namespace {

// lookup2's mixing step: every bit of a, b and c affects every bit of the result.
inline void lookup2_mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  // Each step can be undone from the other two words, so different triples never mix to the same
  // triple. The order of the steps is part of the hash.
  a -= b, a -= c, a ^= c >> 13;
  b -= c, b -= a, b ^= a << 8;
  c -= a, c -= b, c ^= b >> 13;
  a -= b, a -= c, a ^= c >> 12;
  b -= c, b -= a, b ^= a << 16;
  c -= a, c -= b, c ^= b >> 5;
  a -= b, a -= c, a ^= c >> 3;
  b -= c, b -= a, b ^= a << 10;
  c -= a, c -= b, c ^= b >> 15;
}

// Little-endian word at any alignment.
inline uint32_t load_le32(const unsigned char *p) {
  // Each byte is widened before its shift, so a top byte of 128 or more does not run into the sign
  // bit of an int.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint32_t golden_ratio = 0x9e3779b9;

} // namespace

uint32_t hashtab_pointer_hash(const void *pointer) {
  // Widening to 64 bits first keeps the shift by 32 valid where pointers have only 32 bits. Hashes
  // follow addresses, so traversal order can differ from run to run.
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
  uint32_t a = golden_ratio + static_cast<uint32_t>(v >> 32);
  uint32_t b = golden_ratio + static_cast<uint32_t>(v);
  uint32_t c = 0x42135234;
  lookup2_mix(a, b, c);
  return c;
}

int hashtab_pointer_equal(const void *a, const void *b) {
  return a == b;
}

hashtab_hash_fn hashtab_pointer_hash_fn = hashtab_pointer_hash;
hashtab_equal_fn hashtab_pointer_equal_fn = hashtab_pointer_equal;

uint32_t lookup2_hash(const void *bytes, uint32_t length, uint32_t initial) {
  auto *k = static_cast<const unsigned char *>(bytes);
  uint32_t a = golden_ratio;
  uint32_t b = golden_ratio;
  uint32_t c = initial;
  uint32_t left = length;
  for (; left >= 12; left -= 12, k += 12) {
    a += load_le32(k);
    b += load_le32(k + 4);
    c += load_le32(k + 8);
    lookup2_mix(a, b, c);
  }
  // The low byte of c is taken by the length; the tail fills the rest.
  c += length;
  // Adding the length tells apart inputs that differ only in trailing zero bytes. At most 11 bytes
  // remain, so tail[2] holds at most three and the later shift by 8 loses none. With 5 left, four
  // go to tail[0] and one to tail[1].
  uint32_t tail[3] = {0, 0, 0};
  for (uint32_t i = 0; i < left; ++i)
    tail[i / 4] |= uint32_t{k[i]} << (8 * (i % 4));
  a += tail[0];
  b += tail[1];
  c += tail[2] << 8;
  lookup2_mix(a, b, c);
  return c;
}
