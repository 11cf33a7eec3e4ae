/*
 * Checks the string-keyed hash table and the string table built for output sections, using fixed
 * inputs with known results. The hash tests go through a small owner object that creates a table
 * of numbered entries, so two entries with the same key can be told apart by number. Lookups,
 * inserts, renames and walks then act on that one table, and its count, size and chain order are
 * read directly. The string table tests add strings in order, emit the result to an in-memory file
 * and compare the bytes. State that would outlast a test, such as the default table size, is
 * changed only in a child process.
 */
#include "objfile/core/zorv.h"
#include "objfile/core/hash.h"

#include "section_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace section_fixture;

namespace {

// An entry carrying a number, to tell same-key entries apart.
struct numbered_entry {
  // Must stay the first member: the table hands out pointers to root, and the tests cast them to
  // numbered_entry and back.
  zorv_hash_entry root;
  int number;
};

// Allocates only when no entry is passed in, and takes the size of the whole numbered_entry so
// there is room for the number behind root. A failed allocation is passed on as null. The key and
// hash in root are not set here.
zorv_hash_entry *numbered_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                  const char *string) {
  if (!entry)
    entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(numbered_entry)));
  if (entry) reinterpret_cast<numbered_entry *>(entry)->number = -1;
  return entry;
}

// Owns one table for the length of a test: the constructor initialises it with the given bucket
// count and the destructor frees it, along with the entries allocated from it. Entry pointers are
// therefore good only while the holder lives.
struct table_holder {
  zorv_hash_table table{};
  explicit table_holder(unsigned size) {
    EXPECT_TRUE(
        zorv_hash_table_init_with_size(&table, numbered_newfunc, sizeof(numbered_entry), size));
  }
  ~table_holder() { zorv_hash_table_free(&table); }
  // Creates the entry if the key is new, otherwise finds the existing one and overwrites its
  // number. The key is copied, so callers may pass the text of a temporary string.
  numbered_entry *add(const char *key, int number) {
    auto *e = reinterpret_cast<numbered_entry *>(zorv_hash_lookup(&table, key, true, true));
    e->number = number;
    return e;
  }
  // Unlike add, this makes a new entry even when the key is already present. The hash is supplied
  // by the caller and has to come from the same function that lookups use, or find would miss the
  // entry.
  numbered_entry *insert(const char *key, int number) {
    auto *e = reinterpret_cast<numbered_entry *>(
        zorv_hash_insert(&table, key, _zorv_hash_string(key, nullptr)));
    e->number = number;
    return e;
  }
  // Never creates, so a miss gives null and leaves the count alone.
  numbered_entry *find(const char *key) {
    return reinterpret_cast<numbered_entry *>(zorv_hash_lookup(&table, key, false, false));
  }
  // The numbers of all entries with this key, in chain order.
  std::vector<int> all(const char *key) {
    std::vector<int> numbers;
    uint64_t hash = _zorv_hash_string(key, nullptr);
    // Picks the bucket as the table does, by hash modulo size, so it must be recomputed after
    // growth. Other keys can share the chain, hence the test on both hash and text.
    for (zorv_hash_entry *e = table.table[hash % table.size]; e; e = e->next)
      if (e->hash == hash && strcmp(e->string, key) == 0)
        numbers.push_back(reinterpret_cast<numbered_entry *>(e)->number);
    return numbers;
  }
};

TEST(Hash, HashFunction) {
  struct row {
    std::string key;
    uint64_t hash;
  };
  const row rows[] = {
      {"", 0},
      {"a", 0xc9a064},
      {".text", 0x47fcbff},
      {"main", 0x3200710},
      {"\xff", 0x1e360f1},                     // bytes count as unsigned
      {std::string(40000, 'a'), 0x772ef7ac37}, // the length term wraps at 32 bits
  };
  for (const row &r : rows) {
    // Starts at a wrong value so that the empty key shows a length of 0 being written, not left
    // over.
    size_t len = 99;
    EXPECT_EQ(_zorv_hash_string(r.key.c_str(), &len), r.hash) << r.key.substr(0, 8);
    EXPECT_EQ(len, r.key.size());
  }
}

TEST(Hash, VersionedHashesMatchTheNamesOwn) {
  // x@@V, x and x@V from one pass over x@@V, for long and empty parts.
  const std::string bases[] = {"", "f", "_ZNSt6vectorIiSaIiEE9push_backERKi", std::string(300, 'q')};
  const std::string versions[] = {"", "V", "GLIBCXX_3.4.21", "A@B"};
  for (const std::string &base : bases)
    for (const std::string &version : versions) {
      const std::string name = base + "@@" + version, hidden = base + "@" + version;
      // The split is given by the base length, not searched for: the version "A@B" holds an @ of
      // its own, and an empty base puts the separator at the very start.
      zorv_versioned_hashes h = _zorv_hash_versioned(name.c_str(), base.size(), name.size());
      EXPECT_EQ(h.name, _zorv_hash_string(name.c_str(), nullptr)) << name;
      EXPECT_EQ(h.plain, _zorv_hash_string(base.c_str(), nullptr)) << name;
      EXPECT_EQ(h.hidden, _zorv_hash_string(hidden.c_str(), nullptr)) << name;
    }
}

TEST(Hash, HintsAnswerForTheirAddressesWhileInScope) {
  // Separate arrays, not pointers to literals, since equal literals may share one address and
  // hints are matched by address.
  const char a[] = "alpha", b[] = "beta", same_as_a[] = "alpha";
  const uint64_t real_a = _zorv_hash_string(a, nullptr), real_b = _zorv_hash_string(b, nullptr);
  {
    zorv_hash_hints outer;
    outer.add(a, 1234, 77); // a made-up hash shows where the answer comes from
    size_t len = 0;
    EXPECT_EQ(_zorv_hash_string(a, &len), 1234u);
    EXPECT_EQ(len, 77u);
    // The same text at another address is hashed as always.
    EXPECT_EQ(_zorv_hash_string(same_as_a, nullptr), real_a);
    {
      zorv_hash_hints inner;
      inner.add(b, 99, 4);
      EXPECT_EQ(_zorv_hash_string(b, nullptr), 99u);
      EXPECT_EQ(_zorv_hash_string(a, nullptr), 1234u);
    }
    // The inner hints are gone, the outer ones stay.
    EXPECT_EQ(_zorv_hash_string(b, nullptr), real_b);
    EXPECT_EQ(_zorv_hash_string(a, nullptr), 1234u);
    // Past the capacity nothing more is kept.
    std::vector<std::string> many(zorv_hash_hints::capacity + 2, "m");
    // One hint is already in use, so these adds overrun the capacity by three and the last string
    // is sure to be left out.
    for (const std::string &m : many) outer.add(m.c_str(), 5, 1);
    EXPECT_EQ(_zorv_hash_string(many.back().c_str(), nullptr), _zorv_hash_string("m", nullptr));
  }
  EXPECT_EQ(_zorv_hash_string(a, nullptr), real_a);
}

TEST(Hash, LookupInsertAndCopy) {
  table_holder t(31);
  EXPECT_EQ(t.find("x"), nullptr);
  EXPECT_EQ(t.table.count, 0u);

  char key[] = "copied";
  auto *e = reinterpret_cast<numbered_entry *>(zorv_hash_lookup(&t.table, key, true, true));
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->root.string, key);
  EXPECT_EQ(e->root.hash, _zorv_hash_string("copied", nullptr));
  key[0] = 'X'; // the table holds its own copy
  EXPECT_EQ(t.find("copied"), e);

  // Without copying, the entry keeps the caller's pointer, so such a key has to outlive the table.
  const char *kept = "kept";
  auto *k = reinterpret_cast<numbered_entry *>(zorv_hash_lookup(&t.table, kept, true, false));
  EXPECT_EQ(k->root.string, kept);
  EXPECT_EQ(zorv_hash_lookup(&t.table, "kept", true, false), &k->root); // found, not made again
  EXPECT_EQ(t.table.count, 2u);
}

TEST(Hash, SameKeyNewestFirstAcrossGrowth) {
  table_holder t(31);
  t.insert("a", 1);
  t.insert("a", 2);
  EXPECT_EQ(t.find("a")->number, 2);
  EXPECT_EQ(t.table.count, 2u);

  // 31 buckets hold 23 entries; the 24th makes the table grow to 61,
  // then to 127 once 46 are exceeded, and so on.
  std::vector<std::string> keys;
  for (int i = 0; i < 200; i++)
    keys.push_back("k" + std::to_string(i));
  // 21 keys join the two "a" entries to make 23, the most that 31 buckets take before growing.
  for (int i = 2; i < 23; i++)
    t.add(keys[size_t(i)].c_str(), i);
  EXPECT_EQ(t.table.count, 23u);
  EXPECT_EQ(t.table.size, 31u);
  t.add(keys[23].c_str(), 23);
  EXPECT_EQ(t.table.size, 61u);
  // Inserted after the first growth, so the order 3, 2, 1 below also shows that moving entries to
  // new buckets keeps same-key entries newest first.
  t.insert("a", 3);
  for (size_t i = 24; i < keys.size(); i++)
    t.add(keys[i].c_str(), int(i));
  EXPECT_EQ(t.table.size, 509u);
  EXPECT_EQ(t.all("a"), (std::vector<int>{3, 2, 1}));
  for (size_t i = 2; i < keys.size(); i++)
    ASSERT_EQ(t.find(keys[i].c_str())->number, int(i));
}

TEST(Hash, RenameAndReplace) {
  table_holder t(31);
  numbered_entry *a = t.add("a", 1);
  t.add("b", 2);
  zorv_hash_rename(&t.table, "b", &a->root);
  EXPECT_EQ(t.find("a"), nullptr);
  EXPECT_EQ(t.find("b"), a); // moved to the head of its new bucket
  EXPECT_EQ(t.all("b"), (std::vector<int>{1, 2}));

  auto *n = static_cast<numbered_entry *>(zorv_hash_allocate(&t.table, sizeof(numbered_entry)));
  // Copies the chain link, key and hash, so this has to follow the rename, which changes them. The
  // new entry can then stand exactly where the old one did, with entry 2 still reachable behind
  // it.
  n->root = a->root;
  n->number = 3;
  zorv_hash_replace(&t.table, &a->root, &n->root);
  EXPECT_EQ(t.all("b"), (std::vector<int>{3, 2}));
}

TEST(HashDeath, RenameOrReplaceOfAStrangerAborts) {
  // The statement runs in a child process, which must exit with code 1 and print the message. The
  // entry has a valid key and hash but was never linked into the table.
  EXPECT_EXIT(
      {
        table_holder t(31);
        numbered_entry stranger{};
        stranger.root.string = "s";
        stranger.root.hash = _zorv_hash_string("s", nullptr);
        zorv_hash_rename(&t.table, "t", &stranger.root);
      },
      testing::ExitedWithCode(1), "internal error");
  EXPECT_EXIT(
      {
        table_holder t(31);
        numbered_entry stranger{};
        zorv_hash_replace(&t.table, &stranger.root, &stranger.root);
      },
      testing::ExitedWithCode(1), "internal error");
}

TEST(Hash, TraverseOrderStopAndFreeze) {
  table_holder t(31);
  for (int i = 0; i < 20; i++)
    t.add(("t" + std::to_string(i)).c_str(), i);

  // The visitor captures nothing, so that it converts to a plain function pointer; all it needs
  // travels through the void pointer in this struct.
  struct walk {
    table_holder *t;
    std::vector<zorv_hash_entry *> seen;
    size_t stop_after;
    std::vector<std::string> added;
  };
  auto visit = [](zorv_hash_entry *e, void *v) {
    auto *w = static_cast<walk *>(v);
    w->seen.push_back(e);
    EXPECT_TRUE(w->t->table.frozen);
    // Entries added under the walk must not rehash the buckets being walked.
    if (w->added.size() < 10) {
      w->added.push_back("new" + std::to_string(w->added.size()));
      w->t->add(w->added.back().c_str(), 100);
    }
    return w->seen.size() < w->stop_after;
  };

  walk all{&t, {}, 1000, {}};
  zorv_hash_traverse(&t.table, visit, &all);
  EXPECT_FALSE(t.table.frozen);
  EXPECT_EQ(t.table.size, 31u); // 30 entries now, but no growth under the walk
  // Bucket order, chain order within a bucket.
  std::vector<zorv_hash_entry *> expected;
  for (uint32_t i = 0; i < 31; i++)
    for (zorv_hash_entry *e = t.table.table[i]; e; e = e->next)
      expected.push_back(e);
  // Only membership is checked, because an entry added to a bucket already passed is not visited.
  for (zorv_hash_entry *e : all.seen)
    EXPECT_NE(std::find(expected.begin(), expected.end(), e), expected.end());
  for (size_t i = 1; i < all.seen.size(); i++)
    EXPECT_LE(all.seen[i - 1]->hash % 31, all.seen[i]->hash % 31);

  // Ten names are already in added, so the visitor adds nothing and the chains still match
  // expected. It returns false at the third entry, which ends the walk.
  walk three{&t, {}, 3, {"x", "x", "x", "x", "x", "x", "x", "x", "x", "x"}};
  zorv_hash_traverse(&t.table, visit, &three);
  EXPECT_EQ(three.seen.size(), 3u);
  EXPECT_EQ(three.seen, std::vector<zorv_hash_entry *>(expected.begin(), expected.begin() + 3));

  // This is the 31st entry, well over the 23 that 31 buckets hold, so the postponed growth happens
  // now.
  t.add("after", 1); // growth resumes after the walk
  EXPECT_EQ(t.table.size, 61u);
}

// The bucket count of new tables after each request, checked from the
// library's start-up default on.
bool default_sizes_follow_requests() {
  struct row {
    unsigned long request;
    uint32_t size;
  };
  // Requests round up to the next available size: 31 stays 31, while 32 becomes 61. The start-up
  // 4051 is not such a size, as asking for it gives 4093, so it must be checked before the first
  // request.
  const row rows[] = {{0, 31}, {1, 31}, {31, 31}, {32, 61}, {4051, 4093}, {4094, 8191}};
  bool ok = true;
  zorv_hash_table t{};
  ok &= zorv_hash_table_init(&t, zorv_hash_newfunc, sizeof(zorv_hash_entry));
  ok &= t.size == 4051;
  zorv_hash_table_free(&t);
  for (const row &r : rows) {
    zorv_hash_set_default_size(r.request);
    ok &= zorv_hash_table_init(&t, zorv_hash_newfunc, sizeof(zorv_hash_entry));
    ok &= t.size == r.size;
    zorv_hash_table_free(&t);
  }
  return ok && t.memory == nullptr;
}

TEST(Hash, DefaultSize) {
  // Run in a child: the default is library-wide.
  EXPECT_EXIT(exit(default_sizes_follow_requests() ? 0 : 2), testing::ExitedWithCode(0), "");
}

TEST(Hash, ZeroSizeGetsOneBucket) {
  table_holder t(0);
  EXPECT_EQ(t.table.size, 1u);
  t.add("x", 1);
  t.add("y", 2);
  EXPECT_EQ(t.table.size, 31u);
  EXPECT_EQ(t.find("x")->number, 1);
}

// One string table scenario: the adds are made in order, offsets holds the result of each, and
// bytes is the whole emitted output.
struct strtab_case {
  const char *what;
  zorv_strtab_hash *(*make)();
  bool big_endian;
  std::vector<std::pair<const char *, bool>> adds; // string, hashed
  std::vector<int64_t> offsets;
  std::vector<uint8_t> bytes;
};

// An offset points at the text, past any length prefix. With two-byte prefixes "ab" sits at 2 and
// ends at 5, so "c" follows its own prefix at 7. The stored length counts the closing zero, giving
// 3 for "ab". An unhashed add gets a fresh copy even if the text is present.
TEST(StringTable, OffsetsAndEmittedBytes) {
  const strtab_case cases[] = {
      {"no prefix, hashed strings shared",
       _zorv_stringtab_init,
       false,
       {{"ab", true}, {"c", true}, {"ab", true}, {"ab", false}},
       {0, 3, 0, 5},
       {'a', 'b', 0, 'c', 0, 'a', 'b', 0}},
      {"two-byte prefix, little-endian",
       [] { return _zorv_stringtab_init_with_prefix(false); },
       false,
       {{"ab", true}, {"c", true}},
       {2, 7},
       {3, 0, 'a', 'b', 0, 2, 0, 'c', 0}},
      {"four-byte prefix, big-endian",
       [] { return _zorv_stringtab_init_with_prefix(true); },
       true,
       {{"ab", true}, {"", false}, {"ab", true}},
       {4, 11, 4},
       {0, 0, 0, 3, 'a', 'b', 0, 0, 0, 0, 1, 0}},
  };
  for (const strtab_case &c : cases) {
    SCOPED_TRACE(c.what);
    zorv_strtab_hash *tab = c.make();
    ASSERT_NE(tab, nullptr);
    for (size_t i = 0; i < c.adds.size(); i++)
      EXPECT_EQ(_zorv_stringtab_add(tab, c.adds[i].first, c.adds[i].second, true), c.offsets[i])
          << i;
    EXPECT_EQ(_zorv_stringtab_size(tab), c.bytes.size());

    // Static, so the targets are built once and outlive every file opened with them.
    static zorv_target little = make_target(false), big = make_target(true);
    file_handle out = writable_memory_file(c.big_endian ? &big : &little);
    ASSERT_TRUE(_zorv_stringtab_emit(out.get(), tab));
    EXPECT_EQ(memory_contents(out.get()), c.bytes);
    _zorv_stringtab_free(tab);
  }
}

TEST(StringTable, CopiesOnlyWhenAsked) {
  zorv_strtab_hash *tab = _zorv_stringtab_init();
  char shared[] = "one";
  char copied[] = "two";
  char unhashed[] = "six";
  _zorv_stringtab_add(tab, shared, true, false);
  _zorv_stringtab_add(tab, copied, true, true);
  _zorv_stringtab_add(tab, unhashed, false, true);
  shared[0] = copied[0] = unhashed[0] = 'X';
  static zorv_target little = make_target(false);
  file_handle out = writable_memory_file(&little);
  ASSERT_TRUE(_zorv_stringtab_emit(out.get(), tab));
  std::vector<uint8_t> bytes = memory_contents(out.get());
  // The length is given because the text has embedded zeros, which would otherwise end it after
  // "Xne".
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("Xne\0two\0six\0", 12));
  _zorv_stringtab_free(tab);
}

TEST(StringTable, LengthTooLongForItsField) {
  zorv_strtab_hash *tab = _zorv_stringtab_init_with_prefix(false);
  // The closing zero counts towards the length: 0xfffe characters give 0xffff, the largest
  // two-byte value, while 0xffff give 0x10000, which does not fit.
  std::string longest(0xfffe, 'x'), too_long(0xffff, 'y');
  _zorv_stringtab_add(tab, longest.c_str(), false, true);
  static zorv_target little = make_target(false);
  {
    file_handle out = writable_memory_file(&little);
    ASSERT_TRUE(_zorv_stringtab_emit(out.get(), tab));
    std::vector<uint8_t> bytes = memory_contents(out.get());
    EXPECT_EQ(bytes[0], 0xff);
    EXPECT_EQ(bytes[1], 0xff);
  }
  _zorv_stringtab_add(tab, too_long.c_str(), false, true);
  file_handle out = writable_memory_file(&little);
  // Cleared first, so that the error read below can only come from this emit.
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(_zorv_stringtab_emit(out.get(), tab));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  _zorv_stringtab_free(tab);
}

} // namespace
