// The CTF library's support layer: lists, quicksort, SHA-1 text, ELF symbol
// conversion, dynamic hashes and sets, error texts and message queues.
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "tests/unit/ctf/ctf_test_util.h"
#include "utility/hashtab.h"
#include "utility/sha1.h"

namespace {

// Exercises the helpers beneath the dictionary code, mostly on small hand-made data: intrusive
// lists, sorting, symbol conversion, hashes and sets, message queues and string atoms. Much of it
// concerns ownership and iterator state: who frees a key, value or message, and when an iterator
// becomes null again or refuses a call. Some state outlives a single test, namely the `frees`
// counter and the library's debug switch, so the tests that use them reset them.
struct item {
  // Must stay the first member: the list functions are given no offset, so a pointer to the link
  // also has to be a pointer to the item.
  ctf_list_t link;
  int value;
};

// Walks the forward links from the head until null, so an empty list gives an empty vector.
std::vector<int> values(const ctf_list_t &head) {
  std::vector<int> out;
  for (auto *i = ctf_list_first<item>(&head); i != nullptr; i = ctf_list_next(i))
    out.push_back(i->value);
  return out;
}

TEST(CtfUtil, ListsAppendPrependDeleteSplice) {
  // The items live on the stack and the lists merely link them, so nothing is freed. With one link
  // each, an item can be in one list at a time, which is why a splice must empty its source.
  item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
  ctf_list_t one{}, two{};
  ctf_list_append(&one, &b);
  ctf_list_prepend(&one, &a);
  ctf_list_append(&one, &c);
  EXPECT_EQ(values(one), (std::vector<int>{1, 2, 3}));
  ctf_list_delete(&one, &b);
  EXPECT_EQ(values(one), (std::vector<int>{1, 3}));
  ctf_list_splice(&one, &two); // empty source: nothing happens
  EXPECT_EQ(values(one), (std::vector<int>{1, 3}));
  ctf_list_append(&two, &d);
  ctf_list_splice(&one, &two);
  EXPECT_EQ(values(one), (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(ctf_list_empty_p(&two));
  ctf_list_t three{};
  ctf_list_splice(&three, &one); // into an empty list
  EXPECT_EQ(values(three), (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(ctf_list_empty_p(&one));
}

// Compares instead of subtracting, as x - y can overflow for ints far apart. The unused third
// parameter is the context pointer that ctf_qsort_r passes through.
int int_compare(const void *a, const void *b, void *) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  return x < y ? -1 : x > y;
}

TEST(CtfUtil, QuicksortSortsSmallAndLargeArrays) {
  // The fixed seed makes each run sort the same data. Values lie between -25 and 24, so the arrays
  // of 100 and 1000 must contain duplicates; equal ints look alike, so the result need not come
  // from a stable sort.
  std::mt19937 rng(42);
  for (size_t n : {0u, 1u, 2u, 4u, 5u, 7u, 100u, 1000u}) {
    std::vector<int> v(n);
    for (int &x : v) x = int(rng() % 50) - 25;
    std::vector<int> want = v;
    std::sort(want.begin(), want.end());
    ctf_qsort_r(v.data(), v.size(), sizeof(int), int_compare, nullptr);
    EXPECT_EQ(v, want) << n;
  }
}

TEST(CtfUtil, Sha1TextAndAppend) {
  sha1_context ctx;
  sha1_init(&ctx);
  sha1_update("abc", 3, &ctx);
  // Forty hex digits plus the terminating NUL.
  char buf[41];
  EXPECT_STREQ(ctf_sha1_fini(&ctx, buf), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Appending to null starts a new string. The result has to replace the old pointer, since
  // growing the string may move it; appending null hands back the same pointer, so one free is
  // enough.
  char *s = ctf_str_append(nullptr, "ab");
  s = ctf_str_append(s, "cd");
  EXPECT_STREQ(s, "abcd");
  EXPECT_EQ(ctf_str_append(s, nullptr), s);
  free(s);
}

TEST(CtfUtil, ElfSymbolsConvertWithTheTableByteOrder) {
  int err = 0;
  const char strtab[] = "\0name";
  unsigned char sym64[24] = {};
  ctf_dict_ptr fp(ctf_dict_create(&err));
  // A fresh dictionary has no external string table, so one is put in place by hand; the symbols'
  // name offsets are resolved against it.
  fp->ctf_strtabs[1] = {strtab, sizeof(strtab)};
  uint32_t name = 1;
  // In an ELF64 symbol the name is at byte 0, the info byte at 4, the section index at 6 and the
  // value at 8. The low four bits of the info byte are the type, so 0x12 yields 2.
  memcpy(sym64, &name, 4);
  sym64[4] = 0x12; // global function
  uint16_t shndx = 7;
  memcpy(sym64 + 6, &shndx, 2);
  // The result holds 32 bits of the value. 0x100000005 is cut to 5, but 0x100000000 would be cut
  // to 0 and look like a symbol with no value, so it becomes 1. A true 0 stays 0.
  struct value_case {
    uint64_t value;
    uint32_t want;
  } cases[] = {{0x100000000ull, 1}, {0x100000005ull, 5}, {0, 0}};
  for (const value_case &c : cases) {
    memcpy(sym64 + 8, &c.value, 8);
    ctf_link_sym_t out;
    ctf_elf64_to_link_sym(fp.get(), &out, sym64, 9);
    EXPECT_EQ(out.st_value, c.want);
    EXPECT_STREQ(out.st_name, "name");
    EXPECT_EQ(out.st_type, 2u);
    EXPECT_EQ(out.st_shndx, 7u);
    EXPECT_EQ(out.st_symidx, 9u);
  }
  name = 100; // beyond the table
  memcpy(sym64, &name, 4);
  ctf_link_sym_t out;
  ctf_elf64_to_link_sym(fp.get(), &out, sym64, 0);
  EXPECT_STREQ(out.st_name, "");
  // A big-endian ELF32 symbol.
  unsigned char sym32[16] = {0, 0, 0, 1, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0x11, 0, 0, 3};
  // From here symbols are read most significant byte first, so 0, 0, 0x12, 0x34 is 0x1234. ELF32
  // also orders its fields differently: the value is at byte 4, the info byte at 12 and the
  // section index at 14.
  fp->ctf_symtab_little_endian = 0;
  ctf_elf32_to_link_sym(fp.get(), &out, sym32, 1);
  EXPECT_STREQ(out.st_name, "name");
  EXPECT_EQ(out.st_value, 0x1234u);
  EXPECT_EQ(out.st_type, 1u);
  EXPECT_EQ(out.st_shndx, 3u);
}

// Global because the free callback receives nothing but the pointer. It counts keys and values
// together, and a test that uses it must set it to 0 first.
int frees;
void count_free(void *p) {
  frees++;
  free(p);
}

TEST(CtfHash, InsertReplaceKeepsFirstKeyAndFreesOldValue) {
  frees = 0;
  ctf_dynhash_t *h = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, count_free, count_free);
  // Two separate allocations with equal text, so that comparing pointers later shows which key the
  // table kept. After the inserts the table owns them, and k2 and v1 must not be touched again.
  char *k1 = strdup("key"), *k2 = strdup("key");
  char *v1 = strdup("one"), *v2 = strdup("two");
  ASSERT_EQ(ctf_dynhash_insert(h, k1, v1), 0);
  ASSERT_EQ(ctf_dynhash_insert(h, k2, v2), 0); // k2 and v1 freed
  EXPECT_EQ(frees, 2);
  const void *stored = nullptr;
  void *value = nullptr;
  ASSERT_EQ(ctf_dynhash_lookup_kv(h, "key", &stored, &value), 1);
  EXPECT_EQ(stored, k1);
  EXPECT_EQ(value, v2);
  // The identical pointers again: nothing still stored is freed.
  ASSERT_EQ(ctf_dynhash_insert(h, k1, v2), 0);
  EXPECT_EQ(frees, 2);
  EXPECT_STREQ(static_cast<char *>(ctf_dynhash_lookup(h, "key")), "two");
  EXPECT_EQ(ctf_dynhash_elements(h), 1u);
  ctf_dynhash_remove(h, "key");
  // Removal frees the kept key k1 and the current value v2, raising the count from 2 to 4.
  EXPECT_EQ(frees, 4);
  ctf_dynhash_destroy(h);
}

TEST(CtfHash, SortedIterationAndIteratorMisuse) {
  ctf_dynhash_t *h = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  ctf_dynhash_t *other = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  const char *keys[] = {"pear", "apple", "fig", "banana"};
  for (const char *k : keys) ctf_dynhash_insert(h, const_cast<char *>(k), nullptr);
  std::vector<std::string> seen;
  ctf_next_t *it = nullptr;
  void *k;
  int err;
  while ((err = ctf_dynhash_next_sorted(h, &it, &k, nullptr, ctf_dynhash_sort_by_name, nullptr)) == 0)
    seen.emplace_back(static_cast<const char *>(k));
  EXPECT_EQ(err, ECTF_NEXT_END);
  // Reaching the end releases the iterator and sets it to null, which is what lets the next loop
  // start with the same variable.
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"apple", "banana", "fig", "pear"}));

  // One step ties the iterator to this table and to the unsorted function. Using it with another
  // table or with the sorted function is refused, and it survives both refusals, so it can still
  // be copied. The copy is separate and needs its own destroy.
  ASSERT_EQ(ctf_dynhash_next(h, &it, &k, nullptr), 0);
  EXPECT_EQ(ctf_dynhash_next(other, &it, &k, nullptr), ECTF_NEXT_WRONGFP);
  EXPECT_EQ(ctf_dynhash_next_sorted(h, &it, &k, nullptr, ctf_dynhash_sort_by_name, nullptr),
            ECTF_NEXT_WRONGFUN);
  ctf_next_t *copy = ctf_next_copy(it);
  ASSERT_NE(copy, nullptr);
  ctf_next_destroy(copy);
  ctf_next_destroy(it);
  ctf_dynhash_destroy(h);
  ctf_dynhash_destroy(other);
}

// Pointer hash tables commonly mark empty and deleted slots with 0 and 1, so a set must keep these
// two apart from its markers to be able to store them as members.
TEST(CtfHash, SetsHoldZeroAndOne) {
  ctf_dynset_t *s = ctf_dynset_create(hashtab_pointer_hash, hashtab_pointer_equal, nullptr);
  for (uintptr_t v : {uintptr_t{0}, uintptr_t{1}, uintptr_t{77}})
    ASSERT_EQ(ctf_dynset_insert(s, reinterpret_cast<void *>(v)), 0);
  EXPECT_EQ(ctf_dynset_elements(s), 3u);
  // Starts at 99 so that a null afterwards shows the lookup wrote it. As null can be a member, the
  // return value and not the pointer tells whether something was found.
  const void *stored = reinterpret_cast<void *>(uintptr_t{99});
  EXPECT_EQ(ctf_dynset_exists(s, nullptr, &stored), 1);
  EXPECT_EQ(stored, nullptr);
  EXPECT_EQ(ctf_dynset_exists(s, reinterpret_cast<void *>(uintptr_t{1}), nullptr), 1);
  EXPECT_EQ(ctf_dynset_exists(s, reinterpret_cast<void *>(uintptr_t{2}), nullptr), 0);
  std::vector<uintptr_t> seen;
  ctf_next_t *it = nullptr;
  void *k;
  while (ctf_dynset_next(s, &it, &k) == 0) seen.push_back(reinterpret_cast<uintptr_t>(k));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uintptr_t>{0, 1, 77}));
  ctf_dynset_remove(s, nullptr);
  EXPECT_EQ(ctf_dynset_exists(s, nullptr, nullptr), 0);
  ctf_dynset_destroy(s);
}

TEST(CtfHash, InsertTypeSkipsEmptyNames) {
  int err = 0;
  ctf_dict_ptr fp(ctf_dict_create(&err));
  ctf_dynhash_t *h = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  // Name offset 0 is the empty string, so the call succeeds and adds nothing. Type 0 is refused
  // even with that same empty name, so the type is checked before the name can end the call early.
  EXPECT_EQ(ctf_dynhash_insert_type(fp.get(), h, 5, 0), 0);
  EXPECT_EQ(ctf_dynhash_elements(h), 0u);
  EXPECT_EQ(ctf_dynhash_insert_type(fp.get(), h, 0, 0), EINVAL);
  ctf_dynhash_destroy(h);
}

TEST(CtfErrors, TextsVersionsFlagsAndQueues) {
  EXPECT_STREQ(ctf_errmsg(1059), "Invalid CTF dict flag specified.");
  EXPECT_STREQ(ctf_errmsg(1000), "File is not in CTF or ELF format.");
  EXPECT_STREQ(ctf_errmsg(ENOMEM), strerror(ENOMEM));
  // Going back to version 3 is refused with errno set, so errno is read before another call can
  // change it. Asking for 0 reports the version in use.
  EXPECT_EQ(ctf_version(3), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(ctf_version(0), 4);
  EXPECT_EQ(ctf_version(-1), -1);
  EXPECT_EQ(ctf_version(4), 4);

  int err = 0;
  ctf_dict_ptr fp(ctf_dict_create(&err));
  ctf_dict_ptr other(ctf_dict_create(&err));
  EXPECT_EQ(ctf_dict_set_flag(fp.get(), 2, 1), -1);
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_BADFLAG);
  EXPECT_EQ(ctf_dict_set_flag(fp.get(), CTF_STRICT_NO_DUP_ENUMERATORS, 2), -1);
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_BADFLAG);
  EXPECT_EQ(ctf_dict_set_flag(fp.get(), CTF_STRICT_NO_DUP_ENUMERATORS, 1), 0);
  EXPECT_EQ(ctf_dict_get_flag(fp.get(), CTF_STRICT_NO_DUP_ENUMERATORS), 1);

  ctf_queue_message(fp.get(), 1, ECTF_CONFLICT, "first %d", 1);
  ctf_queue_message(fp.get(), 0, 0, "second");
  ctf_next_t *it = nullptr;
  // Starts at -1, which is neither answer, so the checks for 1 and 0 show that it was really set.
  int is_warning = -1;
  char *text = ctf_drain_warnings(fp.get(), &it, &is_warning, &err);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "first 1");
  EXPECT_EQ(is_warning, 1);
  free(text);
  // An iterator started on one dictionary is refused by another. The refusal consumes nothing: the
  // next call on fp still delivers "second".
  EXPECT_EQ(ctf_drain_warnings(other.get(), &it, &is_warning, &err), nullptr);
  EXPECT_EQ(err, ECTF_NEXT_WRONGFP);
  text = ctf_drain_warnings(fp.get(), &it, &is_warning, &err);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "second");
  EXPECT_EQ(is_warning, 0);
  free(text);
  EXPECT_EQ(ctf_drain_warnings(fp.get(), &it, &is_warning, &err), nullptr);
  EXPECT_EQ(err, ECTF_NEXT_END);
  EXPECT_EQ(it, nullptr);

  ctf_assert_failed(fp.get(), "x.cpp", 12, "a == b");
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_INTERNAL);
  // Draining removes messages, so the two read earlier do not appear again beside the assertion
  // text.
  EXPECT_EQ(drain(fp.get()), (std::vector<std::string>{"x.cpp: 12: vivave assertion failed: a == b"}));
}

TEST(CtfErrors, DebugEchoGoesToStderrOnlyWhenOn) {
  int err = 0;
  ctf_dict_ptr fp(ctf_dict_create(&err));
  testing::internal::CaptureStderr();
  ctf_queue_message(fp.get(), 1, ECTF_CONFLICT, "quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ctf_debug_set(1);
  testing::internal::CaptureStderr();
  ctf_queue_message(fp.get(), 1, ECTF_CONFLICT, "loud");
  std::string out = testing::internal::GetCapturedStderr();
  // The switch is global to the library, so it is turned off again before the checks.
  ctf_debug_set(0);
  EXPECT_EQ(out, "vivave DEBUG: warning: loud (Conflicting type is already defined.)\n");
  // Both messages are queued whether or not debugging is on; the switch affects just the copy sent
  // to stderr.
  EXPECT_EQ(drain(fp.get()).size(), 2u);
}

} // namespace

namespace {

TEST(CtfStrings, ExternalReferencesAndSharedAtoms) {
  // The top bit of a name offset selects the ELF table and the rest is the position in it. A NUL,
  // fifteen letters and another NUL fill bytes 0 to 16, so "ext_name" starts at 17, which is 0x11.
  const char elf_strtab[] = "\0abcdefghijklmno\0ext_name";
  image_builder ib;
  ib.integer(0x80000011, 32); // named from the ELF string table: "ext_name"
  std::vector<unsigned char> img = ib.build();
  int err = 0;
  ctf_dict_ptr fp(ctf_simple_open(reinterpret_cast<const char *>(img.data()), img.size(), nullptr,
                                  0, 0, elf_strtab, sizeof(elf_strtab), &err));
  ASSERT_NE(fp, nullptr) << ctf_errmsg(err);
  EXPECT_STREQ(ctf_type_name_raw(fp.get(), 1), "ext_name");
  EXPECT_STREQ(ctf_strraw(fp.get(), 0x80000001), "abcdefghijklmno");
  EXPECT_EQ(ctf_strraw(fp.get(), 0x80000100), nullptr); // outside the table
  EXPECT_STREQ(ctf_strptr(fp.get(), 0x80000100), "(?)");
  EXPECT_EQ(ctf_strptr_validate(fp.get(), 0x7000), nullptr);
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_BADNAME);

  // Strings the linker supplies take precedence over the table's bytes.
  ASSERT_EQ(ctf_str_add_external(fp.get(), "linker_name", 0x10), 1);
  EXPECT_STREQ(ctf_strraw(fp.get(), 0x80000010), "linker_name");

  // No external table at all.
  ctf_dict_ptr bare(ctf_dict_create(&err));
  EXPECT_EQ(ctf_strptr_validate(bare.get(), 0x80000004), nullptr);
  EXPECT_EQ(ctf_errno(bare.get()), ECTF_STRTAB);

  // One atom per string: both references get the same final offset, and a
  // name the linker supplied is written as an external reference.
  ASSERT_EQ(ctf_str_add_external(bare.get(), "shared", 0x40), 1);
  // ctf_str_add_ref records the addresses of these variables, and writing the string table fills
  // them in, so they have to stay alive until then.
  uint32_t a = 0, b = 0, c = 0;
  ctf_str_add_ref(bare.get(), "twice", &a);
  ctf_str_add_ref(bare.get(), "twice", &b);
  ctf_str_add_ref(bare.get(), "shared", &c);
  const ctf_strs_writable_t *tab = ctf_str_write_strtab(bare.get());
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 0x80000040u);
  // A NUL, "twice" and its NUL make 7 bytes: the shared atom is stored once, and "shared" takes no
  // room because its reference is 0x40 with the external bit set.
  ASSERT_EQ(tab->cts_len, 7u);
  EXPECT_EQ(memcmp(tab->cts_strs, "\0twice\0", 7), 0);
}

} // namespace
