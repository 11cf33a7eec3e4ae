/*
 * Checks the splay tree through its public functions and by looking at its nodes directly. The
 * fixture SplayTreeTest makes a tree whose deletion functions append to two global vectors, so a
 * test can see which keys and values were given up. in_order reads the contents through
 * splay_tree_foreach, and check_tree verifies the search order from the links, independently of
 * that walk. The SplayTreeCustom tests build their own trees to cover other allocators,
 * comparisons and key ownership.
 */
#include "utility/splay_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using key = splay_tree_key;

// Global because the deletion functions receive nothing but the key or value. SetUp empties them,
// so entries belong to the current test.
std::vector<key> deleted_keys, deleted_values;
void record_key(key k) {
  deleted_keys.push_back(k);
}
void record_value(splay_tree_value v) {
  deleted_values.push_back(v);
}

// Returning 0 lets the walk go on; any other result would end it.
int collect(splay_tree_node *n, void *data) {
  static_cast<std::vector<key> *>(data)->push_back(n->key);
  return 0;
}

// data carries the address of out through the walk, and collect casts it back to the same vector
// type.
std::vector<key> in_order(splay_tree *sp) {
  std::vector<key> out;
  EXPECT_EQ(splay_tree_foreach(sp, collect, &out), 0);
  return out;
}

// Checks the ordering invariant below n within (lo, hi); returns the node count.
size_t check_subtree(splay_tree *sp, splay_tree_node *n, const key *lo, const key *hi) {
  size_t count = 0;
  // Walk the left spine iteratively so that a path-shaped tree of a thousand
  // nodes costs no deep recursion.
  while (n) {
    // Both bounds are exclusive, so a duplicate key fails just as a misplaced one does. A null
    // bound means no limit on that side.
    if (lo) EXPECT_GT(sp->comp(n->key, *lo), 0);
    if (hi) EXPECT_LT(sp->comp(n->key, *hi), 0);
    // Keys on the right lie between this key and the current upper bound. Recursion goes to the
    // right only, so its depth grows with the number of right turns on a path.
    count += 1 + check_subtree(sp, n->right, &n->key, hi);
    // Everything further left must be below this key. With root 5 and left child 3, the next round
    // checks 3 < 5. The bounds point into the nodes, so the tree must not change during the check.
    hi = &n->key;
    n = n->left;
  }
  return count;
}

size_t check_tree(splay_tree *sp) {
  return check_subtree(sp, sp->root, nullptr, nullptr);
}

struct SplayTreeTest : testing::Test {
  splay_tree *sp = nullptr;
  void SetUp() override {
    deleted_keys.clear();
    deleted_values.clear();
    sp = splay_tree_create(splay_tree_compare_ints, record_key, record_value);
  }
  void TearDown() override {
    // A test that destroys the tree itself must set sp to null, or the tree would be destroyed
    // twice.
    if (sp) splay_tree_destroy(sp);
  }
};

TEST_F(SplayTreeTest, EmptyTree) {
  EXPECT_EQ(splay_tree_lookup(sp, 1), nullptr);
  EXPECT_EQ(splay_tree_min(sp), nullptr);
  EXPECT_EQ(splay_tree_max(sp), nullptr);
  EXPECT_EQ(splay_tree_predecessor(sp, 1), nullptr);
  EXPECT_EQ(splay_tree_successor(sp, 1), nullptr);
  // Removing from an empty tree must do nothing.
  splay_tree_remove(sp, 1);
  EXPECT_TRUE(in_order(sp).empty());

  splay_tree_node *n = splay_tree_insert(sp, 5, 50);
  EXPECT_EQ(sp->root, n);
  EXPECT_EQ(n->key, 5u);
  EXPECT_EQ(n->value, 50u);
  EXPECT_EQ(n->left, nullptr);
  EXPECT_EQ(n->right, nullptr);
}

TEST_F(SplayTreeTest, InsertingAnExistingKeyReplacesIt) {
  for (key k : {5, 3, 8})
    splay_tree_insert(sp, k, k * 10);
  // The old pair 3 and 30 goes to the deletion functions although the new key compares equal. The
  // tree takes over the new key, which matters when keys are owned pointers.
  splay_tree_node *n = splay_tree_insert(sp, 3, 333);
  EXPECT_EQ(sp->root, n);
  EXPECT_EQ(n->value, 333u);
  EXPECT_EQ(deleted_keys, std::vector<key>{3});
  EXPECT_EQ(deleted_values, std::vector<key>{30});
  EXPECT_EQ(in_order(sp), (std::vector<key>{3, 5, 8}));
}

// The keys are the even numbers 0 to 398, which leaves a gap between neighbours for the lookups
// that must fail.
TEST_F(SplayTreeTest, FoundKeysComeToTheRoot) {
  std::vector<key> keys(200);
  for (size_t i = 0; i < keys.size(); i++)
    keys[i] = i * 2;
  // A fixed seed makes the order the same from run to run.
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (key k : keys)
    splay_tree_insert(sp, k, k);
  // Shuffled again, so that the lookups do not follow the insertion order.
  std::shuffle(keys.begin(), keys.end(), rng);
  for (key k : keys) {
    splay_tree_node *n = splay_tree_lookup(sp, k);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->key, k);
    EXPECT_EQ(sp->root, n);
  }
  // A missing key leaves one of its neighbours at the root.
  for (key k : {key{1}, key{77}, key{399}}) {
    EXPECT_EQ(splay_tree_lookup(sp, k), nullptr);
    // For 77 this is 76 or 78. For 399 it can only be 398, since 400 was not inserted.
    EXPECT_TRUE(sp->root->key == k - 1 || sp->root->key == k + 1) << k;
  }
  EXPECT_EQ(check_tree(sp), 200u);
}

TEST_F(SplayTreeTest, DoubleRotationTakesTheGrandchildUpTwice) {
  // Inserting in increasing order makes a left path 3 -> 2 -> 1.
  for (key k : {1, 2, 3})
    splay_tree_insert(sp, k, 0);
  ASSERT_EQ(sp->root->key, 3u);
  ASSERT_EQ(sp->root->left->key, 2u);
  ASSERT_EQ(sp->root->left->left->key, 1u);
  // The shape tells which rotations were done. Turning 2 over 3 first would give the right path 1,
  // 2, 3; taking 1 up twice leaves 3 as its right child with 2 on the left.
  splay_tree_lookup(sp, 1);
  // 1 goes up over 2 and then over 3: 1 (right: 3 (left: 2)).
  splay_tree_node *r = sp->root;
  EXPECT_EQ(r->key, 1u);
  EXPECT_EQ(r->left, nullptr);
  ASSERT_NE(r->right, nullptr);
  EXPECT_EQ(r->right->key, 3u);
  ASSERT_NE(r->right->left, nullptr);
  EXPECT_EQ(r->right->left->key, 2u);
  EXPECT_EQ(r->right->right, nullptr);
}

TEST_F(SplayTreeTest, IncreasingInsertsThenLookupOfTheFirst) {
  std::vector<key> want;
  for (key k = 1; k <= 1000; k++) {
    splay_tree_insert(sp, k, k);
    want.push_back(k);
  }
  // Key 1 sits at the far end of a left path of 1000 nodes, so this splays over the longest
  // possible way.
  ASSERT_NE(splay_tree_lookup(sp, 1), nullptr);
  EXPECT_EQ(sp->root->key, 1u);
  EXPECT_EQ(check_tree(sp), 1000u);
  EXPECT_EQ(in_order(sp), want); // the walk's stack outgrows its first 100 entries
  EXPECT_EQ(splay_tree_min(sp)->key, 1u);
  EXPECT_EQ(splay_tree_max(sp)->key, 1000u);
}

// Neighbours are strictly smaller or larger: for 20, which is present, they are 10 and 30. A key
// need not be present either, as 15 gives 10 and 20.
TEST_F(SplayTreeTest, Neighbours) {
  for (key k : {30, 10, 40, 20})
    splay_tree_insert(sp, k, 0);
  struct {
    key k;
    int pred, succ; // -1: none
  } cases[] = {{5, -1, 10},  {10, -1, 20}, {15, 10, 20}, {20, 10, 30},
               {35, 30, 40}, {40, 30, -1}, {45, 40, -1}};
  for (auto c : cases) {
    // p is read after the successor call has rearranged the tree. That works because splaying
    // relinks nodes and does not replace them.
    splay_tree_node *p = splay_tree_predecessor(sp, c.k);
    splay_tree_node *s = splay_tree_successor(sp, c.k);
    EXPECT_EQ(p ? static_cast<int>(p->key) : -1, c.pred) << c.k;
    EXPECT_EQ(s ? static_cast<int>(s->key) : -1, c.succ) << c.k;
    // The queries splay too, so the order and the number of nodes are checked after each pair.
    EXPECT_EQ(check_tree(sp), 4u);
  }
  EXPECT_EQ(splay_tree_min(sp)->key, 10u);
  EXPECT_EQ(splay_tree_max(sp)->key, 40u);
}

TEST_F(SplayTreeTest, RemoveDeletesKeyAndValue) {
  for (key k : {1, 2, 3, 4, 5})
    splay_tree_insert(sp, k, k + 100);
  // An absent key must not reach the deletion functions.
  splay_tree_remove(sp, 9);
  EXPECT_TRUE(deleted_keys.empty());
  splay_tree_remove(sp, 3); // has both subtrees after splaying
  EXPECT_EQ(deleted_keys, std::vector<key>{3});
  EXPECT_EQ(deleted_values, std::vector<key>{103});
  splay_tree_remove(sp, 1); // the smallest: no left subtree
  splay_tree_remove(sp, 5);
  EXPECT_EQ(in_order(sp), (std::vector<key>{2, 4}));
  EXPECT_EQ(check_tree(sp), 2u);
  splay_tree_remove(sp, 2);
  splay_tree_remove(sp, 4);
  // Removing the last node must leave a null root, not a pointer to the removed node.
  EXPECT_EQ(sp->root, nullptr);
  EXPECT_EQ(deleted_keys.size(), 5u);
}

// Runs random operations on the tree and on a std::map side by side. Keys come from -250 to 249, a
// range small enough that replacing, finding and removing existing keys happen often.
TEST_F(SplayTreeTest, AgreesWithAnOrderedMap) {
  std::map<int, key> model;
  std::mt19937 rng(42);
  for (int step = 0; step < 20000; step++) {
    int k = static_cast<int>(rng() % 500) - 250;
    key kk = static_cast<key>(k); // sign-extended: compare_ints reads it back
    switch (rng() % 5) {
    case 0:
    case 1: {
      key v = rng();
      splay_tree_insert(sp, kk, v);
      model[k] = v;
      break;
    }
    case 2: {
      splay_tree_node *n = splay_tree_lookup(sp, kk);
      auto it = model.find(k);
      // Presence must agree before the value is compared, because it->second may be read only when
      // the map has the key.
      ASSERT_EQ(n != nullptr, it != model.end()) << k;
      if (n) ASSERT_EQ(n->value, it->second);
      break;
    }
    case 3:
      splay_tree_remove(sp, kk);
      model.erase(k);
      break;
    case 4: {
      splay_tree_node *p = splay_tree_predecessor(sp, kk);
      // lower_bound gives the first key not below k, so the entry before it is the predecessor.
      // With -3 and 10 in the map and k = 10, it stops at 10 and the entry before is -3. At
      // begin() nothing is smaller.
      auto it = model.lower_bound(k);
      if (it == model.begin())
        ASSERT_EQ(p, nullptr) << k;
      else {
        ASSERT_NE(p, nullptr) << k;
        ASSERT_EQ(static_cast<int>(p->key), std::prev(it)->first);
      }
      splay_tree_node *s = splay_tree_successor(sp, kk);
      // upper_bound skips k itself, as the successor must be strictly larger.
      auto jt = model.upper_bound(k);
      if (jt == model.end())
        ASSERT_EQ(s, nullptr) << k;
      else {
        ASSERT_NE(s, nullptr) << k;
        ASSERT_EQ(static_cast<int>(s->key), jt->first);
      }
      break;
    }
    }
    // The full check visits the whole tree, so it runs at every thousandth step, 20 times
    // altogether.
    if (step % 1000 == 0) ASSERT_EQ(check_tree(sp), model.size());
  }
  std::vector<key> want;
  // The map orders by signed int, the same order as splay_tree_compare_ints, so negative keys come
  // first in both.
  for (auto &[k, v] : model)
    want.push_back(static_cast<key>(k));
  EXPECT_EQ(in_order(sp), want);
}

struct stop_at {
  key k;
  std::vector<key> seen;
};

// Adding 1000 makes the result non-zero and tells which key caused the stop, so the test can see
// that foreach passes the value on unchanged: 3 gives 1003.
int stop_when_found(splay_tree_node *n, void *data) {
  auto *s = static_cast<stop_at *>(data);
  s->seen.push_back(n->key);
  return n->key == s->k ? static_cast<int>(n->key) + 1000 : 0;
}

TEST_F(SplayTreeTest, ForeachStopsAtTheFirstNonZeroResult) {
  for (key k : {4, 1, 3, 5, 2})
    splay_tree_insert(sp, k, 0);
  stop_at s{3, {}};
  EXPECT_EQ(splay_tree_foreach(sp, stop_when_found, &s), 1003);
  EXPECT_EQ(s.seen, (std::vector<key>{1, 2, 3}));
  // Key 99 is absent, so the walk visits the five nodes and returns 0.
  stop_at none{99, {}};
  EXPECT_EQ(splay_tree_foreach(sp, stop_when_found, &none), 0);
  EXPECT_EQ(none.seen.size(), 5u);
}

TEST_F(SplayTreeTest, DestroyingAMillionNodePathDoesNotRecurse) {
  // Increasing inserts leave a path a million nodes deep.
  constexpr key n = 1000000;
  for (key k = 0; k < n; k++)
    splay_tree_insert(sp, k, k);
  splay_tree_destroy(sp);
  // Keeps TearDown from destroying the tree a second time.
  sp = nullptr;
  EXPECT_EQ(deleted_keys.size(), n);
  EXPECT_EQ(deleted_values.size(), n);
  // Every value was deleted exactly once.
  std::vector<bool> seen(n);
  // Values equal their keys, 0 to 999999, so each serves as an index into seen. With the size
  // check above, no repeats means that none is missing.
  for (key v : deleted_values) {
    ASSERT_LT(v, n);
    ASSERT_FALSE(seen[v]);
    seen[v] = true;
  }
}

// Allocation functions that count and check the data word passed to them.
struct alloc_log {
  int records = 0, nodes = 0, frees = 0;
};

// The tree record and the nodes have separate allocators here, and the size check shows that each
// gets the requests meant for it.
void *log_record_alloc(size_t size, void *data) {
  EXPECT_EQ(size, sizeof(splay_tree));
  static_cast<alloc_log *>(data)->records++;
  return malloc(size);
}

void *log_node_alloc(size_t size, void *data) {
  EXPECT_EQ(size, sizeof(splay_tree_node));
  static_cast<alloc_log *>(data)->nodes++;
  return malloc(size);
}

// Serves the record and the nodes alike, so it cannot expect one size and counts both in nodes.
void *log_any_alloc(size_t size, void *data) {
  static_cast<alloc_log *>(data)->nodes++;
  return malloc(size);
}

void log_free(void *p, void *data) {
  static_cast<alloc_log *>(data)->frees++;
  free(p);
}

TEST(SplayTreeCustom, AllocatorsAndDataWord) {
  alloc_log log;
  splay_tree *sp = splay_tree_create_custom_split(splay_tree_compare_pointers, nullptr, nullptr,
                                                  log_record_alloc, log_node_alloc, log_free, &log);
  // 7 and 50 have no common factor, so k * 7 % 50 gives each of 0 to 49 once, in the order 0, 7,
  // 14 and so on. Nothing is replaced, which is why 50 nodes are expected.
  for (key k = 0; k < 50; k++)
    splay_tree_insert(sp, k * 7 % 50, 0);
  splay_tree_remove(sp, 10);
  EXPECT_EQ(log.records, 1);
  EXPECT_EQ(log.nodes, 50);
  EXPECT_EQ(log.frees, 1);
  splay_tree_destroy(sp);
  // One free from the removal, then 49 nodes and the tree record: 1 + 49 + 1 = 51.
  EXPECT_EQ(log.frees, 51);

  alloc_log log2;
  sp = splay_tree_create_custom(splay_tree_compare_pointers, nullptr, nullptr, log_any_alloc,
                                log_free, &log2);
  EXPECT_EQ(sp->allocate_data, &log2);
  splay_tree_insert(sp, 1, 0);
  splay_tree_insert(sp, 2, 0);
  splay_tree_destroy(sp);
  EXPECT_EQ(log2.nodes, 3); // the record and two nodes
  EXPECT_EQ(log2.frees, 3);
}

// A comparison function promises just the sign of its result, so results are reduced to -1, 0 or 1
// before they are compared.
int sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(SplayTreeCustom, ReadyMadeComparisons) {
  // All bits set: read as an int this is -1, as an unsigned pointer value it is the largest key.
  // The table uses it to tell the two comparisons apart.
  key minus_one = static_cast<key>(intptr_t{-1});
  struct {
    splay_tree_compare_fn fn;
    key a, b;
    int want;
  } cases[] = {
      {splay_tree_compare_ints, minus_one, 1, -1}, // signed
      {splay_tree_compare_ints, 7, 7, 0},
      {splay_tree_compare_ints, key{0x100000001}, 2, -1}, // only the int part counts
      {splay_tree_compare_pointers, minus_one, 1, 1},     // unsigned
      {splay_tree_compare_pointers, 1, 2, -1},
      {splay_tree_compare_pointers, 9, 9, 0},
      {splay_tree_compare_strings, reinterpret_cast<key>("abc"), reinterpret_cast<key>("abd"), -1},
      {splay_tree_compare_strings, reinterpret_cast<key>("b"), reinterpret_cast<key>("ab"), 1},
      {splay_tree_compare_strings, reinterpret_cast<key>("x"), reinterpret_cast<key>("x"), 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(sign(c.fn(c.a, c.b)), c.want) << c.a << " " << c.b;
}

TEST(SplayTreeCustom, StringKeysOwnedByTheTree) {
  // free_key releases the replaced and the remaining keys; the sanitizer
  // build would report any left over.
  splay_tree *sp = splay_tree_create(splay_tree_compare_strings, splay_tree_free_key, nullptr);
  for (const char *s : {"pear", "apple", "fig", "apple"})
    splay_tree_insert(sp, reinterpret_cast<key>(strdup(s)), 1);
  // A literal will do for a lookup, as the key is compared and not kept. Inserted keys must come
  // from strdup, because the tree frees them.
  splay_tree_node *n = splay_tree_lookup(sp, reinterpret_cast<key>("fig"));
  ASSERT_NE(n, nullptr);
  // Frees the tree's own copy of "pear", not the literal passed here.
  splay_tree_remove(sp, reinterpret_cast<key>("pear"));
  std::vector<std::string> names;
  for (key k : in_order(sp))
    names.push_back(reinterpret_cast<const char *>(k));
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "fig"}));
  splay_tree_destroy(sp);
}

} // namespace
