/*
 * Tests the hashtab functions and the hash functions that go with them, both by their results and
 * by reading the table's own fields. The items carry a hash chosen by the test, so the slot each
 * one lands in can be worked out by hand. The table holds only pointers: a search with
 * HASHTAB_INSERT returns a slot, and the caller must store the entry there. The items stay owned
 * by the fixture, and allocations can be sent through a log that counts them and makes them fail.
 * Callbacks without a context argument reach the running test through the globals current_log and
 * deleted_entries, which SetUp prepares.
 */
#include "utility/hashtab.h"

#include "utility/checked_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// An entry whose hash is whatever the test says, so probe sequences can be
// laid out by hand.
struct item {
  // What item_equal compares. Two items with the same key need the same hash too, or a search for
  // one would follow a different probe sequence from the other.
  uint32_t key;
  uint32_t hash;
};
uint32_t item_hash(const void *p) {
  return static_cast<const item *>(p)->hash;
}
int item_equal(const void *a, const void *b) {
  return static_cast<const item *>(a)->key == static_cast<const item *>(b)->key;
}

// A global because the delete callback receives nothing but the entry. It keeps the order of the
// calls, which some tests compare, and nothing is freed, as the items are owned elsewhere.
std::vector<const void *> deleted_entries;
void record_delete(void *p) {
  deleted_entries.push_back(p);
}

// Stable storage for items; an item's hash is its key unless given.
struct items {
  // A deque keeps its elements in place when one is added at the end. The tables hold these
  // addresses, so a vector would leave them dangling once it grew.
  std::deque<item> all;
  item *make(uint32_t key) { return make(key, key); }
  item *make(uint32_t key, uint32_t hash) { return &all.emplace_back(item{key, hash}); }
};

// Adds an entry that must not be there yet; a duplicate fails the second assertion. The search has
// already counted the new element, so the slot has to be filled straight away. A failed assertion
// leaves only this helper, and the calling test goes on.
void insert(hashtab *t, item *it) {
  void **slot = hashtab_find_slot(t, it, HASHTAB_INSERT);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(*slot, HASHTAB_EMPTY_ENTRY);
  *slot = it;
}

size_t slot_index(const hashtab *t, void **slot) {
  return static_cast<size_t>(slot - t->entries);
}

// An allocator that logs its calls, can be told to fail, and frees whatever
// a test left behind.
struct alloc_log {
  // Counts attempts, failed ones included, starting at 0. A table made through one log allocates
  // its record as call 0 and its slots as call 1.
  int calls = 0;
  int fail_at = -1;  // this call number fails
  bool fail = false; // every call fails
  // Blocks handed out and not yet given back, so an empty list at the end of a test means that
  // nothing was left behind.
  std::vector<void *> live;
  std::vector<void *> freed;

  void *alloc(size_t n, size_t size) {
    int k = calls++;
    if (fail || k == fail_at) return nullptr;
    void *p = calloc(n, size);
    live.push_back(p);
    return p;
  }
  // p must be a block this log handed out, because the entry found in live is erased without a
  // check.
  void release(void *p) {
    freed.push_back(p);
    live.erase(std::find(live.begin(), live.end(), p));
    free(p);
  }
  // Frees the leftovers first, since the assignment drops the list of them. The object stays the
  // same one, so current_log remains valid.
  void reset() {
    for (void *p : live)
      free(p);
    *this = alloc_log{};
  }
  // Lets a test run a table without a free function and still release its blocks.
  ~alloc_log() {
    for (void *p : live)
      free(p);
  }
};
// log_alloc and log_free have no context argument and find their log here. The _arg versions below
// get it passed instead.
alloc_log *current_log;
void *log_alloc(size_t n, size_t size) {
  return current_log->alloc(n, size);
}
void log_free(void *p) {
  current_log->release(p);
}
void *log_alloc_arg(void *arg, size_t n, size_t size) {
  return static_cast<alloc_log *>(arg)->alloc(n, size);
}
void log_free_arg(void *arg, void *p) {
  static_cast<alloc_log *>(arg)->release(p);
}

class Hashtab : public testing::Test {
protected:
  // Each test has a new fixture object, so the pointer must be set again before any callback runs.
  void SetUp() override {
    deleted_entries.clear();
    current_log = &log;
  }
  alloc_log log;
  items its;
};

// The largest prime below each power of two from 8 up to 2^32. The list is written out apart from
// the table under test, so that a wrong row there cannot confirm itself.
constexpr uint32_t expected_primes[hashtab_prime_count] = {
    7,         13,        31,        61,         127,        251,        509,      1021,
    2039,      4093,      8191,      16381,      32749,      65521,      131071,   262139,
    524287,    1048573,   2097143,   4194301,    8388593,    16777213,   33554393, 67108859,
    134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u};

// Both remainders of every row against plain %, on the values where a
// multiply-and-shift remainder goes wrong first: around multiples of the
// divisor, near the top of the range, and at random.
TEST_F(Hashtab, PrimeRowsGiveExactRemainders) {
  std::mt19937 rng(7);
  for (int r = 0; r < hashtab_prime_count; ++r) {
    const hashtab_prime_row &row = hashtab_primes[r];
    ASSERT_EQ(row.prime, expected_primes[r]);
    // An otherwise zeroed table is enough here, as the remainder functions need only the row
    // number.
    hashtab fake{};
    fake.prime_index = static_cast<uint32_t>(r);
    // Double hashing takes the first slot modulo the prime and the step modulo the prime less 2,
    // so both divisors need checking.
    for (uint32_t d : {row.prime, row.prime - 2}) {
      SCOPED_TRACE(d);
      std::vector<uint32_t> xs = {0, 1, 2, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
      // The largest factor whose product with d still fits in 32 bits. For d = 7 it is 613566756,
      // giving 4294967292; for the last prime it is only 1.
      uint64_t top = 0xffffffffull / d;
      for (uint64_t k : {uint64_t{1}, uint64_t{2}, top - 1, top, top / 2, top / 3}) {
        for (int64_t delta = -2; delta <= 2; ++delta) {
          // Computed in signed 64 bits, so that values below zero or beyond 32 bits can be dropped
          // instead of wrapping. Twice the last prime, for instance, is left out.
          int64_t x = static_cast<int64_t>(k * d) + delta;
          if (x >= 0 && x <= 0xffffffff) xs.push_back(static_cast<uint32_t>(x));
        }
      }
      for (int i = 0; i < 200000; ++i)
        xs.push_back(static_cast<uint32_t>(rng()));
      // The product is formed in 64 bits. A zero multiple less 1 or 2 wraps to the top of the
      // 32-bit range, which is a valid input too.
      for (int i = 0; i < 20000; ++i) // random multiples, and their neighbours
        xs.push_back(static_cast<uint32_t>((rng() % (top + 1)) * d - (i % 3)));
      // Each divisor has its own multiplier, while one shift serves both.
      uint32_t inv = d == row.prime ? row.inv : row.inv_m2;
      for (uint32_t x : xs)
        ASSERT_EQ(hashtab_mod_1(x, d, inv, row.shift), x % d) << "x = " << x;
    }
    for (uint32_t x : {0u, 12345u, 0xffffffffu}) {
      EXPECT_EQ(hashtab_mod(x, &fake), x % row.prime);
      // The added 1 keeps the step from being zero, so a probe always moves on. The step is also
      // smaller than the prime size, so a sequence visits each slot before it repeats.
      EXPECT_EQ(hashtab_mod_m2(x, &fake), 1 + x % (row.prime - 2));
    }
  }
}

TEST_F(Hashtab, PrimeSizeIsFirstPrimeNotBelowRequest) {
  struct {
    unsigned long n;
    uint32_t size;
  } cases[] = {{0, 7},
               {1, 7},
               {7, 7},
               {8, 13},
               {14, 31},
               {128, 251},
               {131072, 262139},
               {4294967290ul, 4294967291u},
               {4294967291ul, 4294967291u}};
  for (auto &c : cases)
    EXPECT_EQ(hashtab_prime_size(c.n), c.size) << c.n;
  // Checks each boundary from both sides: the prime itself and the number below it select the row,
  // and the number above it selects the next. The last row has no next one; the abort test that
  // follows covers that request.
  for (int r = 0; r < hashtab_prime_count; ++r) {
    EXPECT_EQ(hashtab_prime_index(expected_primes[r]), static_cast<uint32_t>(r));
    EXPECT_EQ(hashtab_prime_index(expected_primes[r] - 1ul), static_cast<uint32_t>(r));
    if (r + 1 < hashtab_prime_count)
      EXPECT_EQ(hashtab_prime_index(expected_primes[r] + 1ul), static_cast<uint32_t>(r + 1));
  }
}

using HashtabDeathTest = Hashtab;

TEST_F(HashtabDeathTest, SizeBeyondLastPrimeAborts) {
  EXPECT_DEATH(hashtab_prime_size(4294967292ul), "^Cannot find prime bigger than 4294967292\n$");
  // 2^40 has nothing but zeros in its low 32 bits. The message must show the full number, so the
  // request may not be cut to 32 bits before it is checked.
  EXPECT_DEATH(hashtab_create(1ul << 40, item_hash, item_equal, nullptr),
               "^Cannot find prime bigger than 1099511627776\n$");
}

// 4294967291 slots of 8 bytes make the 34359738328 in the expected message. The statement runs in
// a child process, so the lowered limit does not affect the other tests. hashtab_create is
// expected to print and exit with status 1, not to return null.
TEST_F(HashtabDeathTest, CreateUsesCheckedAllocation) {
  // Only meaningful without ASan, whose shadow memory needs a huge address space.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "RLIMIT_AS cannot be lowered under AddressSanitizer";
#endif
#endif
  // The largest table's slots cannot be had in 1 GiB of address space.
  EXPECT_EXIT(
      {
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = 1ul << 30;
        setrlimit(RLIMIT_AS, &rl);
        hashtab_create(4294967291ul, item_hash, item_equal, nullptr);
      },
      testing::ExitedWithCode(1), "out of memory allocating 34359738328 bytes\n$");
}

// Double hashing in a 13-slot table: first slot h mod 13, step 1 + h mod 11.
TEST_F(Hashtab, ProbeSequenceAndStatistics) {
  hashtab *t = hashtab_create(8, item_hash, item_equal, nullptr);
  ASSERT_EQ(hashtab_size(t), 13u);
  // Before the first search the average is 0, with no division by a zero count.
  EXPECT_EQ(hashtab_collisions(t), 0.0);
  item *a = its.make(5);   // slot 5
  item *b = its.make(18);  // 5 taken; step 1 + 7 = 8: slot 0
  item *c = its.make(161); // 5, then 0 taken (step 8 again): slot 8
  item *d = its.make(31);  // 5 taken; step 1 + 9 = 10: slot 2
  struct {
    item *it;
    size_t slot;
  } placed[] = {{a, 5}, {b, 0}, {c, 8}, {d, 2}};
  for (auto &p : placed) {
    insert(t, p.it);
    EXPECT_EQ(slot_index(t, hashtab_find_slot(t, p.it, HASHTAB_NO_INSERT)), p.slot);
  }
  // Each insert and each check is a search; extra probes: 0, 1, 2, 1 per insert
  // and again per check.
  EXPECT_EQ(t->searches, 8u);
  EXPECT_EQ(t->collisions, 8u);
  // 8 extra probes over 8 searches.
  EXPECT_DOUBLE_EQ(hashtab_collisions(t), 1.0);

  // A deleted marker is passed over by lookups and reused by the next insert
  // whose probe sequence meets it first.
  hashtab_remove(t, b);
  EXPECT_EQ(hashtab_find(t, b), nullptr);
  // c was placed after probing 5 and 0. Had the removal left slot 0 empty, this search would stop
  // there and miss c.
  EXPECT_EQ(hashtab_find(t, c), c);
  item *e = its.make(174); // 174 mod 13 = 5, 1 + 174 mod 11 = 10: would go 5, 2, 12
  size_t before = t->n_elements;
  void **slot = hashtab_find_slot(t, e, HASHTAB_INSERT);
  EXPECT_EQ(slot_index(t, slot), 12u); // no marker on its way
  *slot = e;
  // An empty slot was used, so the count goes up. Reusing a marker, as f does below, leaves it
  // alone.
  EXPECT_EQ(t->n_elements, before + 1);
  // With two markers on the way (b's and c's), the first one is taken.
  hashtab_remove(t, c);
  // 304 is 5 modulo 13 and 7 modulo 11, so it starts at slot 5 with step 8 and meets the markers
  // at 0 and then 8.
  item *f = its.make(18 + 2 * 13 * 11); // same first slot and step as b and c
  slot = hashtab_find_slot(t, f, HASHTAB_INSERT);
  EXPECT_EQ(slot_index(t, slot), 0u); // b's old slot
  *slot = f;
  // Deleted markers are included in n_elements, so turning one back into an entry lowers n_deleted
  // only, here from 2 to 1.
  EXPECT_EQ(t->n_elements, before + 1);
  EXPECT_EQ(t->n_deleted, 1u);
  EXPECT_EQ(t->entries[8], HASHTAB_DELETED_ENTRY);
  hashtab_delete(t);
}

TEST_F(Hashtab, GrowsAtThreeQuartersBeforeTheSearch) {
  hashtab *t = hashtab_create(0, item_hash, item_equal, nullptr);
  std::vector<item *> v;
  // The sixth insert still sees five elements, and 7 * 3 <= 5 * 4 is false, so the table stays at
  // 7 slots until the next search for insertion.
  for (uint32_t k = 0; k < 6; ++k) {
    v.push_back(its.make(k * 1000 + 3));
    insert(t, v.back());
  }
  EXPECT_EQ(hashtab_size(t), 7u);
  EXPECT_EQ(hashtab_count(t), 6u);
  // 7 * 3 <= 6 * 4: even finding an entry that is there grows the table.
  void **slot = hashtab_find_slot(t, v[2], HASHTAB_INSERT);
  ASSERT_NE(slot, nullptr);
  // The returned slot must belong to the new array, since the search runs after the growth.
  EXPECT_EQ(*slot, v[2]);
  EXPECT_EQ(hashtab_size(t), 13u);
  EXPECT_EQ(hashtab_count(t), 6u);
  for (item *it : v)
    EXPECT_EQ(hashtab_find(t, it), it);
  // Finding only never grows.
  hashtab *u = hashtab_create(0, item_hash, item_equal, nullptr);
  // The same items can be in both tables, as each table holds only pointers to them.
  for (int i = 0; i < 6; ++i)
    insert(u, v[i]);
  EXPECT_EQ(hashtab_find_slot(u, its.make(99), HASHTAB_NO_INSERT), nullptr);
  EXPECT_EQ(hashtab_size(u), 7u);
  hashtab_delete(t);
  hashtab_delete(u);
}

TEST_F(Hashtab, RemoveCallsDeleteAndReinsertReusesTheSlot) {
  hashtab *t = hashtab_create(20, item_hash, item_equal, record_delete);
  item *a = its.make(40), *b = its.make(41);
  insert(t, a);
  insert(t, b);
  // Stays valid for the whole test: the request for 20 gives 31 slots, and two elements are far
  // from the growth limit.
  void **old_slot = hashtab_find_slot(t, a, HASHTAB_NO_INSERT);
  hashtab_remove(t, its.make(40)); // any key equal to a will do
  // The callback gets the stored entry, not the equal key that was used to ask for the removal.
  EXPECT_EQ(deleted_entries, std::vector<const void *>{a});
  EXPECT_EQ(*old_slot, HASHTAB_DELETED_ENTRY);
  // The live count is n_elements less n_deleted, here 2 - 1, because the marker still takes up a
  // slot.
  EXPECT_EQ(hashtab_count(t), 1u);
  EXPECT_EQ(t->n_elements, 2u);
  EXPECT_EQ(t->n_deleted, 1u);

  hashtab_remove(t, its.make(77)); // absent: nothing happens
  EXPECT_EQ(deleted_entries.size(), 1u);
  EXPECT_EQ(t->n_deleted, 1u);

  item *a2 = its.make(40);
  void **slot = hashtab_find_slot(t, a2, HASHTAB_INSERT);
  EXPECT_EQ(slot, old_slot);
  // The search turns the marker into an empty entry before returning it, so a caller recognises a
  // new key in the same way whether a slot is fresh or reused.
  EXPECT_EQ(*slot, HASHTAB_EMPTY_ENTRY);
  *slot = a2;
  EXPECT_EQ(t->n_elements, 2u);
  EXPECT_EQ(t->n_deleted, 0u);
  // Looking up a gives a2: keys decide the match, and the table returns the pointer it holds.
  EXPECT_EQ(hashtab_find(t, a), a2);

  // Clearing through a slot pointer works the same way.
  hashtab_clear_slot(t, hashtab_find_slot(t, b, HASHTAB_NO_INSERT));
  EXPECT_EQ(deleted_entries.back(), b);
  EXPECT_EQ(hashtab_count(t), 1u);
  // The hash passed in has to be the one the entry was stored under, here 40, its key.
  hashtab_remove_with_hash(t, a2, 40);
  EXPECT_EQ(hashtab_count(t), 0u);
  hashtab_delete(t);
}

// Each EXPECT_DEATH runs its statement in a child process, so the table is unchanged for the next
// one. The empty pattern accepts any output. The last call passes the address one past the final
// slot, the first one out of range.
TEST_F(HashtabDeathTest, ClearSlotAbortsOnAnythingButALiveSlot) {
  hashtab *t = hashtab_create(0, item_hash, item_equal, nullptr);
  item *a = its.make(3), *b = its.make(4);
  insert(t, a);
  insert(t, b);
  hashtab_remove(t, b);
  void **empty = &t->entries[0]; // 3 and 4 are in slots 3 and 4
  void **deleted = &t->entries[4];
  void *outside = nullptr;
  EXPECT_DEATH(hashtab_clear_slot(t, empty), "");
  EXPECT_DEATH(hashtab_clear_slot(t, deleted), "");
  EXPECT_DEATH(hashtab_clear_slot(t, &outside), "");
  EXPECT_DEATH(hashtab_clear_slot(t, t->entries + t->size), "");
  hashtab_delete(t);
}

// hashtab_expand on tables laid out with a given number of live entries and
// deleted markers.
TEST_F(Hashtab, ExpandSizesForTheLiveEntries) {
  // An expansion rehashes into prime_size(2 * live), or at the same size if the load is
  // reasonable. 7 live entries in 61 slots are sparse, since 7 * 8 = 56 is below 61, and they go
  // to 31; 8 * 8 = 64 is not below it, so that table keeps its size. 4 entries in 7 slots are more
  // than half and go to 13. The deleted markers do not influence the new size.
  struct {
    size_t size, live, deleted;
    size_t new_size;
  } cases[] = {
      {13, 1, 9, 13},    // small: cleaned at its own size
      {61, 7, 20, 31},   // sparse: shrunk to prime_size(14)
      {61, 8, 20, 61},   // one entry per eight slots: kept
      {7, 4, 0, 13},     // over half full: grown to prime_size(8)
      {1021, 0, 700, 7}, // nothing live
      {1021, 300, 400, 1021},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    hashtab *t = hashtab_create(c.size, item_hash, item_equal, nullptr);
    ASSERT_EQ(hashtab_size(t), c.size);
    std::vector<item *> live, gone;
    for (uint32_t k = 0; k < c.live + c.deleted; ++k) {
      // The multiplication wraps at 32 bits and spreads consecutive keys over the slots, while the
      // keys themselves stay distinct.
      item *it = its.make(k, k * 2654435761u);
      insert(t, it);
      (k < c.live ? live : gone).push_back(it);
    }
    for (item *it : gone)
      hashtab_remove(t, it);
    // The 13-slot row comes closest to growing: its tenth insert compares 13 * 3 = 39 with 9 * 4 =
    // 36.
    ASSERT_EQ(hashtab_size(t), c.size); // no growth while setting up
    EXPECT_EQ(hashtab_expand(t), 1);
    EXPECT_EQ(hashtab_size(t), c.new_size);
    // Rehashing copies only live entries, so the markers leave both counts.
    EXPECT_EQ(t->n_elements, c.live);
    EXPECT_EQ(t->n_deleted, 0u);
    // The row number must change with the size, or hashes would be reduced by the wrong prime.
    EXPECT_EQ(hashtab_primes[t->prime_index].prime, c.new_size);
    EXPECT_EQ(std::count(t->entries, t->entries + t->size, HASHTAB_DELETED_ENTRY), 0);
    for (item *it : live)
      EXPECT_EQ(hashtab_find(t, it), it);
    for (item *it : gone)
      EXPECT_EQ(hashtab_find(t, it), nullptr);
    hashtab_delete(t);
  }
}

// Inserting and removing one key after another never lets deleted markers
// fill the table: the growth check rehashes it at its size.
TEST_F(Hashtab, ChurnDoesNotGrowTheTable) {
  hashtab *t = hashtab_create(0, item_hash, item_equal, nullptr);
  // Its key lies outside the range used in the loop, so no iteration can remove it, and it has to
  // survive each rehash.
  item *keep = its.make(1000000);
  insert(t, keep);
  for (uint32_t k = 0; k < 5000; ++k) {
    item *it = its.make(k, k * 2246822519u);
    insert(t, it);
    ASSERT_EQ(hashtab_find(t, it), it);
    hashtab_remove(t, it);
  }
  // With one or two live entries, reaching the growth limit only clears out the markers, and the
  // table stays at its first size.
  EXPECT_EQ(hashtab_size(t), 7u);
  EXPECT_EQ(hashtab_count(t), 1u);
  EXPECT_EQ(hashtab_find(t, keep), keep);
  hashtab_delete(t);
}

struct visit_log {
  std::vector<size_t> slots;
  // The default never stops a traversal.
  size_t stop_after = SIZE_MAX;
  // Needed to turn a slot address into an index. The array is looked up at each visit, so the
  // index is right even if the table was shrunk just before the walk.
  hashtab *t;
};
int visit(void **slot, void *arg) {
  auto *v = static_cast<visit_log *>(arg);
  v->slots.push_back(static_cast<size_t>(slot - v->t->entries));
  // Zero ends the traversal. The slot is recorded first, so stop_after = 2 leaves exactly two
  // slots in the list.
  return v->slots.size() < v->stop_after;
}

TEST_F(Hashtab, TraverseVisitsLiveSlotsInOrderAndStops) {
  hashtab *t = hashtab_create(13, item_hash, item_equal, nullptr);
  // Keys below 13 land in the slot of the same number, so the expected order follows from the keys
  // and not from the order of insertion.
  for (uint32_t k : {9u, 2u, 11u, 5u, 0u})
    insert(t, its.make(k));
  // Leaves a marker in slot 5, which the traversal has to skip.
  hashtab_remove(t, its.make(5));
  visit_log v{.t = t};
  hashtab_traverse(t, visit, &v);
  EXPECT_EQ(v.slots, (std::vector<size_t>{0, 2, 9, 11}));
  v = {.stop_after = 2, .t = t};
  hashtab_traverse_no_shrink(t, visit, &v);
  EXPECT_EQ(v.slots, (std::vector<size_t>{0, 2}));
  hashtab_delete(t);
}

TEST_F(Hashtab, TraverseShrinksASparseTableFirst) {
  struct {
    size_t live;
    size_t size_after;
  } cases[] = {{7, 31}, {8, 61}};
  // The two rows lie on either side of the shrink limit: 7 * 8 is below 61 and 8 * 8 is not.
  for (auto &c : cases) {
    hashtab *t = hashtab_create(61, item_hash, item_equal, nullptr);
    for (uint32_t k = 0; k < c.live; ++k)
      insert(t, its.make(k * 7));
    visit_log v{.t = t};
    // Comes first, on the still sparse table, to show that this variant leaves the size alone.
    hashtab_traverse_no_shrink(t, visit, &v);
    EXPECT_EQ(hashtab_size(t), 61u);
    // Starts a new log, as the slots of the first walk would otherwise be counted again.
    v = {.t = t};
    hashtab_traverse(t, visit, &v);
    EXPECT_EQ(hashtab_size(t), c.size_after);
    EXPECT_EQ(v.slots.size(), c.live); // visited after the shrink
    for (size_t s : v.slots)
      EXPECT_LT(s, c.size_after);
    hashtab_delete(t);
  }
}

// The slot-order list of live entries.
std::vector<const void *> live_in_order(const hashtab *t) {
  // Reads the slots directly instead of using hashtab_traverse, which might shrink the table and
  // change the order that is to be recorded.
  std::vector<const void *> v;
  for (size_t i = 0; i < t->size; ++i)
    if (t->entries[i] != HASHTAB_EMPTY_ENTRY && t->entries[i] != HASHTAB_DELETED_ENTRY)
      v.push_back(t->entries[i]);
  return v;
}

TEST_F(Hashtab, EmptyDeletesLastSlotFirstAndShrinksHugeArrays) {
  // The first two rows lie on either side of the limit above which the array is replaced: 131071
  // slots are kept, while the request for 131072 gives 262139 slots and these go down to 251.
  struct {
    size_t n, size_after;
  } cases[] = {{131071, 131071}, {131072, 251}, {0, 7}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.n);
    deleted_entries.clear();
    hashtab *t = hashtab_create(c.n, item_hash, item_equal, record_delete);
    for (uint32_t k = 0; k < 5; ++k)
      insert(t, its.make(k * 40503u + 1));
    // Puts one marker among the entries, which emptying must not pass to the delete callback.
    hashtab_remove(t, its.make(1));
    hashtab_find(t, its.make(12345));
    // Read after the last search of the setup, so any later change would come from hashtab_empty.
    uint32_t searches = t->searches;
    std::vector<const void *> want = live_in_order(t);
    std::reverse(want.begin(), want.end());
    // The removal above already recorded one entry.
    deleted_entries.clear();
    hashtab_empty(t);
    EXPECT_EQ(deleted_entries, want);
    EXPECT_EQ(hashtab_size(t), c.size_after);
    EXPECT_EQ(hashtab_primes[t->prime_index].prime, c.size_after);
    EXPECT_EQ(t->n_elements, 0u);
    EXPECT_EQ(t->n_deleted, 0u);
    EXPECT_EQ(t->searches, searches); // statistics are kept
    EXPECT_TRUE(live_in_order(t).empty());
    EXPECT_EQ(std::count(t->entries, t->entries + t->size, HASHTAB_DELETED_ENTRY), 0);
    item *it = its.make(3);
    insert(t, it);
    EXPECT_EQ(hashtab_find(t, it), it);
    hashtab_delete(t);
  }
}

TEST_F(Hashtab, EmptyKeepsTheOldArrayWhenTheSmallOneCannotBeHad) {
  hashtab *t =
      hashtab_create_with_alloc(200000, item_hash, item_equal, nullptr, log_alloc, log_free);
  ASSERT_NE(t, nullptr);
  for (uint32_t k = 0; k < 100; ++k)
    insert(t, its.make(k));
  // Set only now, since creating the table needs two allocations. From here the smaller array
  // cannot be had, and emptying has to clear the old one in place.
  log.fail = true;
  hashtab_empty(t);
  EXPECT_EQ(hashtab_size(t), 262139u);
  EXPECT_TRUE(live_in_order(t).empty());
  EXPECT_EQ(hashtab_count(t), 0u);
  item *it = its.make(5);
  insert(t, it);
  EXPECT_EQ(hashtab_find(t, it), it);
  log.fail = false;
  hashtab_delete(t);
}

TEST_F(Hashtab, DeleteDeletesEntriesThenFreesSlotsThenRecord) {
  hashtab *t =
      hashtab_create_with_alloc(30, item_hash, item_equal, record_delete, log_alloc, log_free);
  ASSERT_NE(t, nullptr);
  for (uint32_t k = 0; k < 10; ++k)
    insert(t, its.make(k * 977u));
  std::vector<const void *> want = live_in_order(t);
  std::reverse(want.begin(), want.end());
  // Saved before the delete, which frees the record that holds this pointer.
  void *entries = t->entries;
  hashtab_delete(t);
  EXPECT_EQ(deleted_entries, want);
  // The record holds the address of the slots, so the slots have to be freed before it.
  EXPECT_EQ(log.freed, (std::vector<void *>{entries, t}));
  EXPECT_TRUE(log.live.empty());

  // Without a plain free function the argument-taking one is used.
  alloc_log arg_log;
  t = hashtab_create_arg_alloc(30, item_hash, item_equal, nullptr, &arg_log, log_alloc_arg,
                               log_free_arg);
  ASSERT_NE(t, nullptr);
  entries = t->entries;
  hashtab_delete(t);
  EXPECT_EQ(arg_log.freed, (std::vector<void *>{entries, t}));
}

TEST_F(Hashtab, ConstructorsReportAllocationFailure) {
  // The record fails: nothing to free.
  log.fail_at = 0;
  EXPECT_EQ(hashtab_create_with_alloc(10, item_hash, item_equal, nullptr, log_alloc, log_free),
            nullptr);
  EXPECT_TRUE(log.freed.empty());
  // The slots fail: the record goes back.
  log.reset();
  log.fail_at = 1;
  EXPECT_EQ(hashtab_create_with_alloc(10, item_hash, item_equal, nullptr, log_alloc, log_free),
            nullptr);
  // The one block freed is the record; the failed slot allocation returned nothing to free.
  EXPECT_EQ(log.freed.size(), 1u);
  EXPECT_TRUE(log.live.empty());
  // ... unless there is no free function (the log frees it at the end).
  log.reset();
  log.fail_at = 1;
  EXPECT_EQ(hashtab_create_with_alloc(10, item_hash, item_equal, nullptr, log_alloc, nullptr),
            nullptr);
  EXPECT_TRUE(log.freed.empty());

  alloc_log arg_log;
  arg_log.fail_at = 1;
  EXPECT_EQ(hashtab_create_arg_alloc(10, item_hash, item_equal, nullptr, &arg_log, log_alloc_arg,
                                     log_free_arg),
            nullptr);
  EXPECT_EQ(arg_log.freed.size(), 1u);
  EXPECT_TRUE(arg_log.live.empty());
}

// A record allocator that only counts; its block is freed by the table's free.
int record_allocs;
// Takes its block from current_log, because log_free looks there for each block it is given.
void *count_record_alloc(size_t n, size_t size) {
  ++record_allocs;
  return current_log->alloc(n, size);
}

TEST_F(Hashtab, ConstructorsUseTheirAllocators) {
  hashtab *t = hashtab_create(10, item_hash, item_equal, nullptr);
  // The two plain constructors differ in this function: with checked_calloc a failure ends the
  // program, as the RLIMIT_AS test expects, while the calloc of hashtab_try_create can return
  // null.
  EXPECT_EQ(t->alloc_fn, &checked_calloc);
  EXPECT_EQ(t->free_fn, &free);
  EXPECT_EQ(hashtab_size(t), 13u);
  EXPECT_EQ(t->hash_fn, &item_hash);
  EXPECT_EQ(t->equal_fn, &item_equal);
  hashtab_delete(t);

  t = hashtab_try_create(10, item_hash, item_equal, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->alloc_fn, &calloc);
  EXPECT_EQ(t->free_fn, &free);
  hashtab_delete(t);

  record_allocs = 0;
  t = hashtab_create_split_alloc(10, item_hash, item_equal, nullptr, count_record_alloc, log_alloc,
                                 log_free);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(record_allocs, 1); // the record only
  // The record allocator also goes through the log, so the record and the slots make two calls.
  EXPECT_EQ(log.calls, 2);
  EXPECT_EQ(t->alloc_fn, &log_alloc);
  // At the 11th insert 13 * 3 <= 10 * 4 holds, and the table grows to 31 slots. That leaves room
  // for the 12th without a further allocation.
  for (uint32_t k = 0; k < 12; ++k) // the 11th grows it through alloc
    insert(t, its.make(k));
  EXPECT_EQ(record_allocs, 1);
  EXPECT_EQ(log.calls, 3);
  hashtab_delete(t);
  EXPECT_TRUE(log.live.empty());

  alloc_log arg_log;
  t = hashtab_create_arg_alloc(10, item_hash, item_equal, nullptr, &arg_log, log_alloc_arg,
                               log_free_arg);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->alloc_fn, nullptr);
  EXPECT_EQ(t->alloc_arg, &arg_log);
  for (uint32_t k = 0; k < 12; ++k)
    insert(t, its.make(k));
  // One call each for the record, the first slots and the larger slots.
  EXPECT_EQ(arg_log.calls, 3);
  EXPECT_EQ(arg_log.freed.size(), 1u); // the old slot array
  hashtab_delete(t);
  EXPECT_TRUE(arg_log.live.empty());
}

TEST_F(Hashtab, SetFunctionsReplacesSixMembers) {
  hashtab *t = hashtab_create_with_alloc(0, item_hash, item_equal, nullptr, log_alloc, log_free);
  alloc_log arg_log;
  // Done while the table is empty. Entries already placed would sit where the old hash put them,
  // and searches with the new one could miss them.
  hashtab_set_functions(t, string_hash, string_equal, record_delete, &arg_log, log_alloc_arg,
                        log_free_arg);
  EXPECT_EQ(t->hash_fn, &string_hash);
  EXPECT_EQ(t->equal_fn, &string_equal);
  EXPECT_EQ(t->delete_fn, &record_delete);
  EXPECT_EQ(t->alloc_arg, &arg_log);
  EXPECT_EQ(t->alloc_fn, &log_alloc); // kept
  EXPECT_EQ(t->free_fn, &log_free);
  // Growth now allocates through the argument-taking allocator.
  std::vector<std::string> keys;
  // The strings must all exist before their addresses are stored: a growing vector moves them, and
  // short strings keep their text inside the object.
  for (int i = 0; i < 10; ++i)
    keys.push_back("key" + std::to_string(i));
  for (auto &k : keys) {
    void **slot = hashtab_find_slot(t, k.c_str(), HASHTAB_INSERT);
    ASSERT_NE(slot, nullptr);
    *slot = const_cast<char *>(k.c_str());
  }
  // One growth, from 7 to 13 slots at the seventh key; the tenth compares 39 with 36 and stays.
  EXPECT_EQ(arg_log.calls, 1);
  EXPECT_EQ(hashtab_find(t, "key7"), keys[7].c_str());
  // The new array came from arg_log; hand it back there before the log's
  // free sees it.
  void *entries = t->entries;
  // The old free function is still in place, and log_free erases the address from log.live, so it
  // has to be listed there. Left in arg_log as well, the block would be freed twice.
  arg_log.live.clear();
  log.live.push_back(entries);
  t->delete_fn = nullptr;
  hashtab_delete(t);
}

TEST_F(Hashtab, FailedGrowthLeavesTheTableAsItWas) {
  hashtab *t = hashtab_create_with_alloc(0, item_hash, item_equal, nullptr, log_alloc, log_free);
  std::vector<item *> v;
  for (uint32_t k = 0; k < 6; ++k) {
    v.push_back(its.make(k));
    insert(t, v.back());
  }
  void **entries = t->entries;
  log.fail = true;
  EXPECT_EQ(hashtab_find_slot(t, its.make(100), HASHTAB_INSERT), nullptr);
  // v[0] is present, but the growth is tried before the search, so its failure is reported for an
  // existing key too.
  EXPECT_EQ(hashtab_find_slot(t, v[0], HASHTAB_INSERT), nullptr);
  EXPECT_EQ(hashtab_expand(t), 0);
  EXPECT_EQ(t->entries, entries);
  EXPECT_EQ(hashtab_size(t), 7u);
  EXPECT_EQ(t->n_elements, 6u);
  // Plain lookups need no memory and still work while allocation fails.
  for (item *it : v)
    EXPECT_EQ(hashtab_find(t, it), it);
  log.fail = false;
  insert(t, its.make(100));
  EXPECT_EQ(hashtab_size(t), 13u);
  hashtab_delete(t);
}

// Random operations against std::set, with a good hash and with one that
// sends every key to one of four probe sequences.
uint32_t poor_hash(const void *p) {
  // The hash is 0 to 3, and each value has a different start and step, so equal hashes share one
  // whole probe sequence.
  return static_cast<const item *>(p)->key % 4;
}

TEST_F(Hashtab, BehavesLikeASetUnderRandomOperations) {
  for (hashtab_hash_fn hash : {hashtab_pointer_hash_fn, poor_hash}) {
    bool by_pointer = hash == hashtab_pointer_hash_fn;
    // The pool is smaller for the poor hash, because each search walks a chain through about a
    // quarter of the entries. The vector is never resized, so the addresses of its items can serve
    // as identities.
    std::vector<item> pool(hash == poor_hash ? 300 : 3000);
    for (size_t i = 0; i < pool.size(); ++i)
      pool[i] = {static_cast<uint32_t>(i), 0};
    hashtab *t =
        hashtab_create(0, hash, by_pointer ? hashtab_pointer_equal_fn : item_equal, nullptr);
    // Holds addresses. Each key occurs once in the pool, so comparing by key or by pointer gives
    // the same answer.
    std::set<const item *> model;
    std::mt19937 rng(11);
    for (int step = 0; step < 100000; ++step) {
      item *it = &pool[rng() % pool.size()];
      // Two of the four outcomes insert, so the table tends to fill while removals keep leaving
      // markers.
      switch (rng() % 4) {
      case 0:
      case 1: {
        void **slot = hashtab_find_slot(t, it, HASHTAB_INSERT);
        ASSERT_NE(slot, nullptr);
        if (*slot == HASHTAB_EMPTY_ENTRY) {
          ASSERT_EQ(model.count(it), 0u);
          *slot = it;
          model.insert(it);
        } else {
          ASSERT_EQ(*slot, it);
        }
        break;
      }
      case 2:
        hashtab_remove(t, it);
        model.erase(it);
        break;
      default:
        ASSERT_EQ(hashtab_find(t, it), model.count(it) ? it : nullptr);
      }
      ASSERT_EQ(hashtab_count(t), model.size());
      // At least one slot must stay empty, because an empty slot is what ends the search for an
      // absent key.
      ASSERT_LT(t->n_elements, t->size);
    }
    if (!by_pointer) // the chains were long
      EXPECT_GT(hashtab_collisions(t), 1.0);
    hashtab_delete(t);
  }
}

TEST_F(Hashtab, StringKeys) {
  hashtab *t = hashtab_create(0, string_hash, string_equal, nullptr);
  std::vector<std::string> words;
  for (int i = 0; i < 500; ++i)
    words.push_back("w" + std::to_string(i * 7919));
  for (auto &w : words)
    *hashtab_find_slot(t, w.c_str(), HASHTAB_INSERT) = const_cast<char *>(w.c_str());
  EXPECT_EQ(hashtab_count(t), 500u);
  // The lookup succeeds by comparing text, and the pointer returned is the stored one, not that of
  // the probe.
  std::string probe = words[123]; // a different copy of the same text
  EXPECT_EQ(hashtab_find(t, probe.c_str()), words[123].c_str());
  // The stored numbers are multiples of 7919, so 1 is not among them.
  EXPECT_EQ(hashtab_find(t, "w1"), nullptr);
  hashtab_delete(t);
}

TEST(HashFunctions, StringHashAndEquality) {
  struct {
    const char *s;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 4294967280u},  // 97 - 113 wraps
      {"ab", 4294966209u}, // -16 * 67 + 98 - 113
      {"\xff", 142},       // bytes are unsigned
      {"q", 0},            // 'q' is 113
      {"qq", 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(string_hash(c.s), c.hash) << c.s;
  // A longer string against the formula, in 64-bit arithmetic reduced at the end.
  const char *s = "The quick brown fox";
  uint64_t r = 0;
  // Adding 2^32 keeps the value from going below zero when 113 is subtracted, and the mask takes
  // it out again. r stays below 2^32, so the product with 67 fits easily in 64 bits.
  for (const char *p = s; *p; ++p)
    r = (r * 67 + static_cast<unsigned char>(*p) + (1ull << 32) - 113) & 0xffffffff;
  EXPECT_EQ(string_hash(s), r);

  // 1 means equal here, the opposite sense of strcmp.
  EXPECT_EQ(string_equal("abc", "abc"), 1);
  EXPECT_EQ(string_equal("abc", "abd"), 0);
  EXPECT_EQ(string_equal("", ""), 1);
  EXPECT_EQ(string_equal("ab", "abc"), 0);
}

// Bob Jenkins' lookup2, written out as published: the mix macro and a
// fall-through switch for the tail.
// clang-format off
#define REF_MIX(a, b, c)                                                                           \
  {                                                                                                \
    a -= b; a -= c; a ^= (c >> 13);                                                                \
    b -= c; b -= a; b ^= (a << 8);                                                                 \
    c -= a; c -= b; c ^= (b >> 13);                                                                \
    a -= b; a -= c; a ^= (c >> 12);                                                                \
    b -= c; b -= a; b ^= (a << 16);                                                                \
    c -= a; c -= b; c ^= (b >> 5);                                                                 \
    a -= b; a -= c; a ^= (c >> 3);                                                                 \
    b -= c; b -= a; b ^= (a << 10);                                                                \
    c -= a; c -= b; c ^= (b >> 15);                                                                \
  }

// Serves as the expected value for lookup2_hash. It puts each word together from single bytes,
// lowest first, so neither the alignment of k nor the byte order of the machine affects the
// result.
uint32_t reference_lookup2(const unsigned char *k, uint32_t length, uint32_t initval) {
  uint32_t a, b, c, len;
  len = length;
  a = b = 0x9e3779b9;
  c = initval;
  while (len >= 12) {
    a += (k[0] + ((uint32_t)k[1] << 8) + ((uint32_t)k[2] << 16) + ((uint32_t)k[3] << 24));
    b += (k[4] + ((uint32_t)k[5] << 8) + ((uint32_t)k[6] << 16) + ((uint32_t)k[7] << 24));
    c += (k[8] + ((uint32_t)k[9] << 8) + ((uint32_t)k[10] << 16) + ((uint32_t)k[11] << 24));
    REF_MIX(a, b, c);
    k += 12;
    len -= 12;
  }
  // Adds the full length, not what is left in len, so inputs that differ only in trailing zero
  // bytes get different sums. It occupies the low byte of c, which is why the tail bytes for c
  // start at a shift of 8.
  c += length;
  // Handles the 0 to 11 bytes after the last full block. With a length of 14 two are left: case 2
  // adds k[1] shifted by 8 and falls through to add k[0]. With none left no case applies.
  switch (len) {
  case 11: c += ((uint32_t)k[10] << 24); [[fallthrough]];
  case 10: c += ((uint32_t)k[9] << 16); [[fallthrough]];
  case 9: c += ((uint32_t)k[8] << 8); [[fallthrough]];
  case 8: b += ((uint32_t)k[7] << 24); [[fallthrough]];
  case 7: b += ((uint32_t)k[6] << 16); [[fallthrough]];
  case 6: b += ((uint32_t)k[5] << 8); [[fallthrough]];
  case 5: b += k[4]; [[fallthrough]];
  case 4: a += ((uint32_t)k[3] << 24); [[fallthrough]];
  case 3: a += ((uint32_t)k[2] << 16); [[fallthrough]];
  case 2: a += ((uint32_t)k[1] << 8); [[fallthrough]];
  case 1: a += k[0];
  }
  // Runs even without a tail, because the length has just been added to c.
  REF_MIX(a, b, c);
  return c;
}
// clang-format on

TEST(HashFunctions, Lookup2MatchesThePublishedAlgorithm) {
  std::mt19937 rng(5);
  // Large enough for the furthest read, offset 3 plus 75 bytes. Lengths up to 75 cover each
  // possible tail with several different numbers of full blocks before it.
  std::vector<unsigned char> buf(80);
  for (auto &b : buf)
    b = static_cast<unsigned char>(rng() | 0x80); // high bits set: no sign slips
  for (uint32_t initial : {0u, 1u, 0xdeadbeefu})
    for (uint32_t offset = 0; offset < 4; ++offset) // any alignment
      for (uint32_t n = 0; n <= 75; ++n)
        ASSERT_EQ(lookup2_hash(buf.data() + offset, n, initial),
                  reference_lookup2(buf.data() + offset, n, initial))
            << "length " << n << " offset " << offset << " initial " << initial;
  // Piece by piece, feeding each hash in as the next initial value.
  uint32_t h = lookup2_hash(buf.data(), 30, 0);
  // The first hash is also recomputed by the reference, so an error in either step shows up here.
  EXPECT_EQ(lookup2_hash(buf.data() + 30, 30, h),
            reference_lookup2(buf.data() + 30, 30, reference_lookup2(buf.data(), 30, 0)));
}

TEST(HashFunctions, PointerHashIsOneMixOfTheTwoHalves) {
  EXPECT_EQ(hashtab_pointer_hash_fn, &hashtab_pointer_hash);
  EXPECT_EQ(hashtab_pointer_equal_fn, &hashtab_pointer_equal);
  for (uintptr_t v : {uintptr_t{0}, uintptr_t{0x1000}, uintptr_t{0x7fff12345678}, ~uintptr_t{0},
                      uintptr_t{0x123456789abcdef0}}) {
    // The upper half of the pointer goes into a and the lower half into b, so a change in either
    // half takes part in the mix.
    uint64_t w = v;
    uint32_t a = 0x9e3779b9 + static_cast<uint32_t>(w >> 32);
    uint32_t b = 0x9e3779b9 + static_cast<uint32_t>(w);
    uint32_t c = 0x42135234;
    REF_MIX(a, b, c);
    EXPECT_EQ(hashtab_pointer_hash(reinterpret_cast<void *>(v)), c) << v;
  }
  // Only the addresses are compared, so the variables need no values.
  int x, y;
  EXPECT_EQ(hashtab_pointer_equal(&x, &x), 1);
  EXPECT_EQ(hashtab_pointer_equal(&x, &y), 0);
}

} // namespace
