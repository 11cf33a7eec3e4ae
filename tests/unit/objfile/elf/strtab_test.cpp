// The ELF string-table builder: indexes, reference counts, shared tails and
// the bytes of the finished table.
#include "objfile/elf/elf-strtab.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/core/zorvio.h"
#include "objfile/elf/elf.h"
#include "objfile/elf/elfcode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release a builder through the library's own free routine, so a test that leaves
// early on a failed ASSERT still frees it.
struct builder_deleter {
  void operator()(elf_strtab_builder *b) const { _zorv_elf_strtab_free(b); }
};
using builder_handle = std::unique_ptr<elf_strtab_builder, builder_deleter>;

struct file_closer {
  void operator()(zorv *zfile) const { zorv_close(zfile); }
};
using file_handle = std::unique_ptr<zorv, file_closer>;

// Counts the library's internal-check reports while alive.
class assertion_count {
public:
  // The handler is swapped in before the count is zeroed, so every instance starts from zero. The
  // instances share one static count, so a second one must begin after the first has been read.
  assertion_count() : previous_(zorv_set_assert_handler(record)) { count() = 0; }
  ~assertion_count() { zorv_set_assert_handler(previous_); }
  assertion_count(const assertion_count &) = delete;
  assertion_count &operator=(const assertion_count &) = delete;
  int value() const { return count(); }
  static const std::string &last_file() { return file(); }

private:
  // The handler signature carries no context argument, so the tally lives in function-local
  // statics that a static member function can reach.
  static int &count() {
    static int n = 0;
    return n;
  }
  static std::string &file() {
    static std::string f;
    return f;
  }
  // Keeps the source name of the latest report; the constructor resets the count but not this
  // name.
  static void record(const char *, const char *, const char *source, int) {
    ++count();
    file() = source;
  }
  zorv_assert_handler_type previous_;
};

// The bytes the builder writes, through an in-memory output.
std::string emitted(elf_strtab_builder *b) {
  zorv *zfile = _zorv_new_descriptor();
  zfile->target = &elf64_le_vec;
  zfile->format = zorv_unknown;
  zorv_set_filename(zfile, "strtab.out");
  file_handle out(zfile);
  EXPECT_TRUE(zorv_make_writable(zfile));
  EXPECT_TRUE(_zorv_elf_strtab_emit(zfile, b));
  // After zorv_make_writable the stream is a zorv_in_memory. The explicit size keeps the NUL bytes
  // inside the table, and the string is copied before the handle closes the file on return.
  auto *bim = static_cast<zorv_in_memory *>(zfile->stream);
  return std::string(reinterpret_cast<const char *>(bim->buffer), bim->size);
}

// Each string added once and each asked for once, in the order given: the
// offsets and the table they make.
TEST(ElfStrtab, LayoutSharesTails) {
  // offsets[i] is where strings[i] must land, and table is the whole output with its leading and
  // final NUL.
  struct layout_case {
    const char *what;
    std::vector<std::string> strings;
    std::vector<uint64_t> offsets;
    std::string table;
  };
  // The tables pass an explicit length because they contain NULs. In the second case "abcd" starts
  // at 1, so "bcd" is found at 2 and "d" at 4, and six bytes hold all three. In the fourth, "xd"
  // shares only its last letter with "abcd" and needs its own bytes.
  const std::vector<layout_case> cases = {
      {"only the empty string", {}, {}, std::string("\0", 1)},
      {"a family of tails, longest in the middle",
       {"bcd", "abcd", "d"},
       {2, 1, 4},
       std::string("\0abcd\0", 6)},
      {"section names",
       {".text", ".rela.text", ".data", ".symtab", ".strtab", "tab"},
       {6, 1, 12, 18, 26, 22},
       std::string("\0.rela.text\0.data\0.symtab\0.strtab\0", 34)},
      {"a shared ending alone is no tail",
       {"xd", "abcd", "cd"},
       {1, 4, 6},
       std::string("\0xd\0abcd\0", 9)},
      {"a tail of a tail goes into the longest",
       {"c", "bc", "abc", "zc"},
       {3, 2, 1, 5},
       std::string("\0abc\0zc\0", 8)},
  };
  for (const layout_case &c : cases) {
    SCOPED_TRACE(c.what);
    builder_handle b(_zorv_elf_strtab_init());
    ASSERT_NE(b, nullptr);
    std::vector<size_t> indexes;
    for (const std::string &s : c.strings)
      indexes.push_back(_zorv_elf_strtab_add(b.get(), s.c_str(), true));
    // Index 0 belongs to the empty string, so added strings count from 1.
    for (size_t i = 0; i < indexes.size(); ++i)
      EXPECT_EQ(indexes[i], i + 1);
    _zorv_elf_strtab_finalize(b.get());
    EXPECT_EQ(_zorv_elf_strtab_size(b.get()), c.table.size());
    for (size_t i = 0; i < indexes.size(); ++i) {
      // Starts at all ones, so a lookup that fails to store the offset cannot pass by chance.
      zorv_size_type at = ~zorv_size_type(0);
      EXPECT_EQ(std::string(_zorv_elf_strtab_str(b.get(), indexes[i], &at)), c.strings[i]);
      // Each offset lookup uses up one reference. One add and one lookup per string leave nothing
      // open when the table is written.
      EXPECT_EQ(_zorv_elf_strtab_offset(b.get(), indexes[i]), c.offsets[i]) << c.strings[i];
      EXPECT_EQ(at, c.offsets[i]);
      // Every offset names the string in the written table.
      EXPECT_EQ(std::string(c.table.c_str() + c.offsets[i]), c.strings[i]);
    }
    // Installed after the lookups, so the count covers the writing step alone.
    assertion_count checks;
    EXPECT_EQ(emitted(b.get()), c.table);
    EXPECT_EQ(checks.value(), 0);
  }
}

TEST(ElfStrtab, ReferencesAreCountedAndConsumed) {
  builder_handle b(_zorv_elf_strtab_init());
  // The empty string is already entry 0; adding it returns that index and makes no new entry.
  EXPECT_EQ(_zorv_elf_strtab_add(b.get(), "", true), 0u);
  EXPECT_EQ(_zorv_elf_strtab_count(b.get()), 1u);
  size_t foo = _zorv_elf_strtab_add(b.get(), "foo", true);
  EXPECT_EQ(_zorv_elf_strtab_add(b.get(), "foo", true), foo);
  EXPECT_EQ(_zorv_elf_strtab_refcount(b.get(), foo), 2u);
  // The count goes 1, 2, 1, 0. The entry keeps its index, so "bar" still becomes entry 3.
  size_t gone = _zorv_elf_strtab_add(b.get(), "gone", true);
  _zorv_elf_strtab_addref(b.get(), gone);
  _zorv_elf_strtab_delref(b.get(), gone);
  _zorv_elf_strtab_delref(b.get(), gone);
  size_t bar = _zorv_elf_strtab_add(b.get(), "bar", true);
  EXPECT_EQ(_zorv_elf_strtab_size(b.get()), 4u); // the entry count before layout
  _zorv_elf_strtab_finalize(b.get());

  // The string without references is left out and has no offset.
  EXPECT_EQ(_zorv_elf_strtab_str(b.get(), gone, nullptr), nullptr);
  // One leading NUL plus four bytes each for "foo" and "bar" make 9; "gone" adds none.
  EXPECT_EQ(_zorv_elf_strtab_size(b.get()), 9u);
  EXPECT_EQ(_zorv_elf_strtab_offset(b.get(), 0), 0u);
  // Takes one of the two references to "foo", leaving one open for the check below.
  EXPECT_EQ(_zorv_elf_strtab_offset(b.get(), foo), 1u);
  EXPECT_EQ(_zorv_elf_strtab_offset(b.get(), bar), 5u);
  {
    // One reference of foo is still open: writing reports it.
    assertion_count checks;
    EXPECT_EQ(emitted(b.get()), std::string("\0foo\0bar\0", 9));
    EXPECT_EQ(checks.value(), 1);
    EXPECT_EQ(assertion_count::last_file(), "elf-strtab");
  }
  // Takes the last reference, so a second write of the same table reports nothing.
  EXPECT_EQ(_zorv_elf_strtab_offset(b.get(), foo), 1u);
  assertion_count checks;
  emitted(b.get());
  EXPECT_EQ(checks.value(), 0);
}

TEST(ElfStrtab, MisuseIsReportedAndIgnored) {
  builder_handle b(_zorv_elf_strtab_init());
  size_t a = _zorv_elf_strtab_add(b.get(), "a", true);
  assertion_count checks;
  // Index 0 and elf_strtab_no_index are accepted silently, so callers need not test for them.
  _zorv_elf_strtab_addref(b.get(), 0);
  _zorv_elf_strtab_addref(b.get(), elf_strtab_no_index);
  _zorv_elf_strtab_delref(b.get(), 0);
  EXPECT_EQ(checks.value(), 0);
  _zorv_elf_strtab_addref(b.get(), 7); // past the entries
  _zorv_elf_strtab_delref(b.get(), a);
  _zorv_elf_strtab_delref(b.get(), a); // below zero
  EXPECT_EQ(checks.value(), 2);
  EXPECT_EQ(_zorv_elf_strtab_refcount(b.get(), a), 0u);
  _zorv_elf_strtab_finalize(b.get());
  // The string has no references left, so the leading NUL is all that remains.
  EXPECT_EQ(_zorv_elf_strtab_size(b.get()), 1u);
  _zorv_elf_strtab_add(b.get(), "late", true); // after layout
  EXPECT_EQ(checks.value(), 3);
}

TEST(ElfStrtab, SaveAndRestore) {
  builder_handle b(_zorv_elf_strtab_init());
  size_t kept = _zorv_elf_strtab_add(b.get(), "kept", true);
  elf_strtab_snapshot *saved = _zorv_elf_strtab_save(b.get());
  ASSERT_NE(saved, nullptr);
  // Changes both things the snapshot must undo: a reference count and the number of entries.
  _zorv_elf_strtab_addref(b.get(), kept);
  size_t dropped = _zorv_elf_strtab_add(b.get(), "dropped", true);
  EXPECT_EQ(dropped, 2u);
  _zorv_elf_strtab_restore(b.get(), saved);
  // Restoring does not take over the snapshot; the caller frees it.
  free(saved);
  EXPECT_EQ(_zorv_elf_strtab_count(b.get()), 2u);
  EXPECT_EQ(_zorv_elf_strtab_refcount(b.get(), kept), 1u);
  size_t other = _zorv_elf_strtab_add(b.get(), "other", true);
  EXPECT_EQ(other, 2u);
  // The string was rolled back, so it must get a new entry with a count of 1, not its old index 2,
  // which "other" now holds.
  size_t again = _zorv_elf_strtab_add(b.get(), "dropped", true);
  EXPECT_EQ(again, 3u);
  EXPECT_EQ(_zorv_elf_strtab_refcount(b.get(), again), 1u);

  // A null snapshot goes back to the empty table; clear_refs zeroes counts.
  _zorv_elf_strtab_clear_refs(b.get());
  EXPECT_EQ(_zorv_elf_strtab_refcount(b.get(), kept), 0u);
  _zorv_elf_strtab_restore(b.get(), nullptr);
  EXPECT_EQ(_zorv_elf_strtab_count(b.get()), 1u);
  EXPECT_EQ(_zorv_elf_strtab_add(b.get(), "other", true), 1u);
  _zorv_elf_strtab_finalize(b.get());
  EXPECT_EQ(_zorv_elf_strtab_offset(b.get(), 1), 1u);
  EXPECT_EQ(emitted(b.get()), std::string("\0other\0", 7));
}

TEST(ElfStrtab, GrowsPastItsFirstCapacity) {
  builder_handle b(_zorv_elf_strtab_init());
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back("s" + std::to_string(i));
  // The names are complete before the first add and stay unchanged, so the pointers passed here
  // remain valid through the write.
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(_zorv_elf_strtab_add(b.get(), names[i].c_str(), false), i + 1);
  EXPECT_GE(b->capacity, 301u);
  _zorv_elf_strtab_finalize(b.get());
  std::vector<zorv_size_type> offsets;
  for (size_t i = 0; i < names.size(); ++i)
    offsets.push_back(_zorv_elf_strtab_offset(b.get(), i + 1));
  std::string table = emitted(b.get());
  // Reading up to the NUL must give the exact name, so "s1" cannot be mistaken for the start of
  // "s10".
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(std::string(table.c_str() + offsets[i]), names[i]);
}

// When the entry array cannot grow the add fails, but the builder keeps its
// entries: later adds and the free routine work on a sound state.
TEST(ElfStrtab, FailedGrowthLeavesBuilderUsable) {
  builder_handle b(_zorv_elf_strtab_init());
  size_t first = _zorv_elf_strtab_add(b.get(), "first", true);
  elf_strtab_entry **entries = b->entries;
  size_t saved_count = b->entry_count, saved_capacity = b->capacity;
  // Pretend the array is so full that doubling it overflows.
  b->entry_count = b->capacity = SIZE_MAX / 2 + 1;
  // Clears any earlier error, so the one checked next comes from this add.
  zorv_set_error(zorv_error_none);
  EXPECT_EQ(_zorv_elf_strtab_add(b.get(), "second", true), elf_strtab_no_index);
  EXPECT_EQ(zorv_get_error(), zorv_error_no_memory);
  EXPECT_EQ(b->entries, entries);
  // The real values must return before the builder is used or freed, because the faked ones
  // describe slots that do not exist.
  b->entry_count = saved_count;
  b->capacity = saved_capacity;
  // Index 2 with one reference shows that the failed add left no trace of "second". Its offset is
  // 7: the leading NUL plus six bytes for "first".
  size_t second = _zorv_elf_strtab_add(b.get(), "second", true);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(_zorv_elf_strtab_refcount(b.get(), second), 1u);
  _zorv_elf_strtab_finalize(b.get());
  EXPECT_EQ(_zorv_elf_strtab_offset(b.get(), first), 1u);
  EXPECT_EQ(_zorv_elf_strtab_offset(b.get(), second), 7u);
}

} // namespace
