/*
 * Exercises making, finding, renaming, sizing, reading and writing sections on descriptors that
 * have either no file or a byte buffer in memory. A typical test builds a fresh descriptor, makes
 * sections through the library, sets their position and size directly, then compares the result of
 * a call with the expected value and error code. That error code is shared library state which
 * outlives a call, so it is usually reset to none just before a call whose error is checked.
 * Descriptor handles close themselves at the end of scope, and the death tests cover conditions on
 * which the library ends the process.
 */
#include "objfile/core/zorv.h"

#include "section_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace section_fixture;

namespace {

// Descriptors keep a pointer to their target, so it has to outlive all of them. It is const and
// shared; a test that needs another hook or flavour makes its own static target instead of
// changing this one.
const zorv_target test_target = make_target();

// Follows the list links rather than the name table, so the result shows list order and keeps
// duplicates.
std::vector<std::string> names_in_list(zorv *zfile) {
  std::vector<std::string> names;
  for (asection *s = zfile->sections; s; s = s->next)
    names.emplace_back(s->name);
  return names;
}

// Two orders are kept side by side. The list, and with it the indices, follows creation: first,
// second, third. The chain of equal names keeps the oldest at its head and puts each newcomer
// right behind it: first, third, second. Code that walks by name must not expect creation order.
TEST(Section, DuplicateNamesAreChainedAfterTheFirst) {
  file_handle f = new_file(&test_target, read_direction);
  asection *first = zorv_make_section(f.get(), ".text");
  ASSERT_NE(first, nullptr);
  // The plain maker refuses a name that is already present; only the "anyway" variants add a
  // namesake.
  EXPECT_EQ(zorv_make_section(f.get(), ".text"), nullptr);

  asection *second = zorv_make_section_anyway_with_flags(f.get(), ".text", SEC_LINKER_CREATED);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  asection *third = zorv_make_section_anyway(f.get(), ".text");
  ASSERT_NE(third, nullptr);

  // Each later section goes right after the first.
  EXPECT_EQ(zorv_get_section_by_name(f.get(), ".text"), first);
  EXPECT_EQ(zorv_get_next_section_by_name(nullptr, first), third);
  EXPECT_EQ(zorv_get_next_section_by_name(nullptr, third), second);
  EXPECT_EQ(zorv_get_next_section_by_name(nullptr, second), nullptr);
  // This lookup goes by flag as well as by name. It passes over first and third, which lack
  // SEC_LINKER_CREATED, although both come before second in the chain.
  EXPECT_EQ(zorv_get_linker_section(f.get(), ".text"), second);
  EXPECT_EQ(zorv_get_or_make_section(f.get(), ".text"), first);

  // List order, indices, ids and section symbols.
  EXPECT_EQ(f->section_count, 3u);
  EXPECT_EQ(names_in_list(f.get()), (std::vector<std::string>{".text", ".text", ".text"}));
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(third->index, 2u);
  // Ids come from a counter shared by all descriptors, so sections made by earlier tests shift
  // them. Only the lower bound and the step between neighbours can be checked; the standard
  // sections use ids 0 to 3, below that bound.
  EXPECT_GE(first->id, 16u);
  EXPECT_EQ(second->id, first->id + 1);
  EXPECT_EQ(third->prev, second);
  EXPECT_EQ(f->section_last, third);
  EXPECT_EQ(second->flags, SEC_LINKER_CREATED);
  EXPECT_EQ(first->owner, f.get());
  ASSERT_NE(first->symbol, nullptr);
  EXPECT_STREQ(first->symbol->name, ".text");
  EXPECT_EQ(first->symbol->flags, SYM_SECTION);
  EXPECT_EQ(first->symbol->section, first);
  EXPECT_EQ(first->symbol->owner_file, f.get());
  EXPECT_EQ(*first->symbol_ptr_ptr, first->symbol);
}

TEST(Section, DuplicatesSurviveTableGrowth) {
  // The name table starts with 13 buckets; dozens of sections make it grow
  // several times while every name has a few same-named companions.
  file_handle f = new_file(&test_target, read_direction);
  std::vector<std::string> names;
  for (int i = 0; i < 120; i++)
    names.push_back(".sec" + std::to_string(i));
  // Chain order: the first, then the later ones newest first.
  std::vector<std::vector<asection *>> made(names.size());
  // Going through all names once per round keeps namesakes far apart in time, so the table can
  // grow between them. Round 0 puts a section at the front and later rounds insert at position 1,
  // which leaves the pointers of rounds 0, 2, 1 in each row, the same order the library's chain
  // should have.
  for (int round = 0; round < 3; round++)
    for (size_t i = 0; i < names.size(); i++)
      made[i].insert(made[i].begin() + (round ? 1 : 0),
                     zorv_make_section_anyway(f.get(), names[i].c_str()));
  // Without this check the test could pass on a table that never grew, and would then say nothing
  // about growth.
  EXPECT_GT(f->section_table.size, 13u);
  for (size_t i = 0; i < names.size(); i++) {
    asection *s = zorv_get_section_by_name(f.get(), names[i].c_str());
    for (asection *want : made[i]) {
      EXPECT_EQ(s, want) << names[i];
      s = zorv_get_next_section_by_name(nullptr, s);
    }
    // The chain must end after the three expected sections, so growth has neither repeated an
    // entry nor linked in one of another name.
    EXPECT_EQ(s, nullptr);
  }
}

// The four standard sections belong to no descriptor and are their own output sections. Their
// names are reserved: making one is refused, while get-or-make hands back the shared object.
TEST(Section, StandardSections) {
  struct row {
    const char *name;
    asection *sec;
    uint32_t id;
    flagword flags;
  };
  const row rows[] = {
      {"*COM*", zorv_com_section_ptr, 0, SEC_IS_COMMON},
      {"*UND*", zorv_und_section_ptr, 1, 0},
      {"*ABS*", zorv_abs_section_ptr, 2, 0},
      {"*IND*", zorv_ind_section_ptr, 3, 0},
  };
  file_handle f = new_file(&test_target, read_direction);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.sec->name, r.name);
    EXPECT_EQ(r.sec->id, r.id);
    EXPECT_EQ(r.sec->flags, r.flags);
    EXPECT_EQ(r.sec->gc_mark, 1u);
    EXPECT_EQ(r.sec->output_section, r.sec);
    EXPECT_EQ(r.sec->owner, nullptr);
    ASSERT_NE(r.sec->symbol, nullptr);
    EXPECT_STREQ(r.sec->symbol->name, r.name);
    EXPECT_EQ(r.sec->symbol->flags, SYM_SECTION);
    EXPECT_EQ(r.sec->symbol->section, r.sec);
    EXPECT_EQ(r.sec->symbol->value, 0u);
    EXPECT_EQ(*r.sec->symbol_ptr_ptr, r.sec->symbol);

    // A reserved name is refused without setting an error, unlike the refusals after output has
    // begun. A caller therefore can't rely on the error code alone to explain a null result.
    zorv_set_error(zorv_error_none);
    EXPECT_EQ(zorv_make_section_with_flags(f.get(), r.name, SEC_CODE), nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_none);
    EXPECT_EQ(zorv_get_or_make_section(f.get(), r.name), r.sec);
  }
  // Handing out a standard section doesn't enter it in the descriptor, so the count stays at zero
  // after all the rows.
  EXPECT_EQ(f->section_count, 0u);
}

TEST(Section, RefusedOnceOutputHasBegunOrWithoutName) {
  file_handle f = new_file(&test_target, write_direction);
  asection *text = zorv_make_section(f.get(), ".text");
  ASSERT_NE(text, nullptr);
  zorv_set_error(zorv_error_none);
  EXPECT_EQ(zorv_make_section(f.get(), nullptr), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  EXPECT_EQ(zorv_make_section_with_flags(nullptr, ".x", 0), nullptr);

  EXPECT_TRUE(zorv_set_section_size(text, 64));
  EXPECT_EQ(text->size, 64u);

  // Sets the state directly, which a successful write of section contents would otherwise bring
  // about. From here on the layout is frozen.
  f->output_begun = 1;
  struct attempt {
    const char *what;
    asection *(*make)(zorv *);
  };
  // The last row asks for ".text", which already exists, and is still refused: the output check
  // comes before the lookup, so get-or-make is no substitute for a plain lookup at this stage.
  const attempt attempts[] = {
      {"make", [](zorv *a) { return zorv_make_section(a, ".data"); }},
      {"make with flags", [](zorv *a) { return zorv_make_section_with_flags(a, ".data", 1); }},
      {"anyway", [](zorv *a) { return zorv_make_section_anyway(a, ".text"); }},
      {"get or make", [](zorv *a) { return zorv_get_or_make_section(a, ".text"); }},
  };
  for (const attempt &a : attempts) {
    zorv_set_error(zorv_error_none);
    EXPECT_EQ(a.make(f.get()), nullptr) << a.what;
    EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation) << a.what;
  }
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(zorv_set_section_size(text, 128));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  // A refused change leaves the earlier size in place.
  EXPECT_EQ(text->size, 64u);
  EXPECT_FALSE(zorv_set_section_size(zorv_abs_section_ptr, 1));
}

// A hook that returns false must make the whole creation fail with no trace: no id used up, no
// count raised, nothing linked into the list. The target is static because the descriptor refers
// to it until it is closed.
TEST(Section, RefusedByNewSectionHook) {
  static zorv_target refusing = make_target();
  refusing.new_section_hook = [](zorv *, asection *) { return false; };
  file_handle f = new_file(&refusing, read_direction);
  uint32_t id_before = _zorv_section_id;
  EXPECT_EQ(zorv_make_section(f.get(), ".text"), nullptr);
  EXPECT_EQ(_zorv_section_id, id_before);
  EXPECT_EQ(f->section_count, 0u);
  EXPECT_EQ(f->sections, nullptr);
  // The refused name is not left behind as a section.
  EXPECT_EQ(zorv_get_section_by_name(f.get(), ".text"), nullptr);
}

// The counter is both input and output: the search starts at its value and leaves it one past the
// suffix that was used. From 1, ".text.1" is taken, so ".text.2" is returned and n becomes 3; from
// 3, ".text.3" is taken, giving ".text.4" and 5.
TEST(Section, UniqueNames) {
  file_handle f = new_file(&test_target, read_direction);
  zorv_make_section(f.get(), ".text");
  zorv_make_section(f.get(), ".text.1");
  zorv_make_section(f.get(), ".text.3");

  int n = 1;
  EXPECT_STREQ(zorv_get_unique_section_name(f.get(), ".text", &n), ".text.2");
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(zorv_get_unique_section_name(f.get(), ".text", &n), ".text.4");
  EXPECT_EQ(n, 5);
  // With no counter the search starts at 1 again. It finds ".text.2" once more, because returning
  // a name doesn't reserve it; the caller has to make the section.
  EXPECT_STREQ(zorv_get_unique_section_name(f.get(), ".text", nullptr), ".text.2");
  n = 7;
  // A suffix is added even though no ".bss" exists, so the plain name is never returned as it
  // stands here.
  EXPECT_STREQ(zorv_get_unique_section_name(f.get(), ".bss", &n), ".bss.7");
  EXPECT_EQ(n, 8);
}

// Suffix 999999 is the last one tried. With it taken, the library reports an internal error and
// exits instead of going on to 1000000, so this runs in a child process.
TEST(SectionDeath, UniqueNameCounterRunsOut) {
  EXPECT_EXIT(
      {
        file_handle f = new_file(&test_target, read_direction);
        zorv_make_section(f.get(), ".x.999999");
        int n = 999999;
        zorv_get_unique_section_name(f.get(), ".x", &n);
      },
      testing::ExitedWithCode(1), "internal error");
}

// The descriptor argument decides how far the search goes. With a descriptor, once the section's
// own namesakes are used up, the search follows link.next: b has no ".data" and is passed over,
// and c supplies the match. With null it stays within the section's own file.
TEST(Section, NextByNameContinuesInLaterInputs) {
  file_handle a = new_file(&test_target, read_direction, "a.o");
  file_handle b = new_file(&test_target, read_direction, "b.o");
  file_handle c = new_file(&test_target, read_direction, "c.o");
  a->link.next = b.get();
  b->link.next = c.get();
  asection *a_data = zorv_make_section(a.get(), ".data");
  asection *c_data = zorv_make_section(c.get(), ".data");
  zorv_make_section(b.get(), ".bss");
  EXPECT_EQ(zorv_get_next_section_by_name(a.get(), a_data), c_data);
  EXPECT_EQ(zorv_get_next_section_by_name(nullptr, a_data), nullptr);
  EXPECT_EQ(zorv_get_next_section_by_name(c.get(), c_data), nullptr);
  EXPECT_EQ(zorv_get_next_section_by_name(a.get(), zorv_abs_section_ptr), nullptr);
}

TEST(Section, RenameListClearAndWalks) {
  file_handle f = new_file(&test_target, read_direction);
  asection *text = zorv_make_section(f.get(), ".text");
  asection *data = zorv_make_section(f.get(), ".data");
  asection *data2 = zorv_make_section_anyway(f.get(), ".data");

  // The name table has to be updated along with the name field, or the section would still be
  // found under ".text" and not under ".code".
  zorv_rename_section(text, ".code");
  EXPECT_STREQ(text->name, ".code");
  EXPECT_EQ(zorv_get_section_by_name(f.get(), ".text"), nullptr);
  EXPECT_EQ(zorv_get_section_by_name(f.get(), ".code"), text);

  // The parameter named data hides the section of that name outside; it is the caller's pointer,
  // compared here with each candidate.
  auto is_second = [](zorv *, asection *s, void *data) { return s == data; };
  EXPECT_EQ(zorv_get_section_by_name_if(f.get(), ".data", is_second, data2), data2);
  // The section passed as text is now called ".code", so it is never offered to the predicate and
  // the search comes back empty.
  EXPECT_EQ(zorv_get_section_by_name_if(f.get(), ".data", is_second, text), nullptr);

  std::vector<asection *> seen;
  zorv_map_over_sections(
      f.get(),
      [](zorv *, asection *s, void *v) { static_cast<std::vector<asection *> *>(v)->push_back(s); },
      &seen);
  EXPECT_EQ(seen, (std::vector<asection *>{text, data, data2}));
  auto has_index_1 = [](zorv *, asection *s, void *) { return s->index == 1; };
  EXPECT_EQ(zorv_sections_find_if(f.get(), has_index_1, nullptr), data);

  EXPECT_TRUE(zorv_set_section_flags(data, SEC_DATA | SEC_ALLOC));
  EXPECT_EQ(data->flags, SEC_DATA | SEC_ALLOC);

  // Clearing has to empty the name table as well as the list. A leftover ".data" entry would make
  // the next plain creation fail as a duplicate. Numbering also starts over, so the new section
  // gets index 0.
  zorv_section_list_clear(f.get());
  EXPECT_EQ(f->sections, nullptr);
  EXPECT_EQ(f->section_count, 0u);
  EXPECT_EQ(f->section_table.count, 0u);
  EXPECT_EQ(zorv_get_section_by_name(f.get(), ".data"), nullptr);
  asection *again = zorv_make_section(f.get(), ".data");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index, 0u);
}

// The walk compares the number of sections it visited with the stored count. Here it visits one
// while the count says two, and the library exits rather than carry on with a damaged list.
TEST(SectionDeath, ListAndCountDisagree) {
  EXPECT_EXIT(
      {
        file_handle f = new_file(&test_target, read_direction);
        zorv_make_section(f.get(), ".text");
        f->section_count = 2;
        zorv_map_over_sections(f.get(), [](zorv *, asection *, void *) {}, nullptr);
      },
      testing::ExitedWithCode(1), "internal error");
}

// A 32-byte file "0123456789abcdefghijklmnopqrstuv".
std::vector<uint8_t> sample_bytes() {
  const char *text = "0123456789abcdefghijklmnopqrstuv";
  // The explicit length leaves out the terminating null, so the file is exactly 32 bytes. Digits
  // fill positions 0 to 9 and 'a' is at 10, which makes 'g' at 16 easy to find in the expected
  // values below.
  return std::vector<uint8_t>(text, text + 32);
}

TEST(SectionContents, Reading) {
  // filepos counts from the start of the file and offset from the start of the section. The first
  // row therefore reads at 4 + 2 = 6 and gets "6789". An offset of 12 with 4 bytes ends exactly at
  // size 16 and passes, while 13 ends at 17 and fails.
  struct row {
    const char *what;
    flagword flags;
    file_ptr filepos;
    // A nonzero rawsize replaces size as the limit when reading an input. With rawsize 8, a read
    // of 6 + 4 = 10 fails although size is 16; with rawsize 24, a read of 20 + 4 = 24 passes
    // although size is 8.
    zorv_size_type size, rawsize;
    file_ptr offset;
    // The huge count guards against wraparound: 1 + ~0ull is 0, so a check that only added offset
    // and count would let it through.
    zorv_size_type count;
    bool ok;
    zorv_error_type error;
    const char *bytes; // expected bytes when ok
  };
  // The rows that read zeros place the section at 1000, far outside the 32-byte file, so success
  // shows the file isn't consulted. In the last row the range fits the section, but 30 + 4 = 34
  // passes the end of the file, which is reported as truncation rather than as a bad value.
  const row rows[] = {
      {"from the file", SEC_HAS_CONTENTS, 4, 16, 0, 2, 4, true, zorv_error_none, "6789"},
      {"up to the end", SEC_HAS_CONTENTS, 4, 16, 0, 12, 4, true, zorv_error_none, "ghij"},
      {"past the end", SEC_HAS_CONTENTS, 4, 16, 0, 13, 4, false, zorv_error_bad_value, nullptr},
      {"negative offset", SEC_HAS_CONTENTS, 4, 16, 0, -1, 1, false, zorv_error_bad_value, nullptr},
      {"huge count", SEC_HAS_CONTENTS, 4, 16, 0, 1, ~0ull, false, zorv_error_bad_value, nullptr},
      {"raw size limits an input", SEC_HAS_CONTENTS, 0, 16, 8, 6, 4, false, zorv_error_bad_value,
       nullptr},
      {"raw size larger than size", SEC_HAS_CONTENTS, 0, 8, 24, 20, 4, true, zorv_error_none,
       "klmn"},
      {"constructor reads zeros", SEC_HAS_CONTENTS | SEC_CONSTRUCTOR, 1000, 16, 0, 8, 4, true,
       zorv_error_none, "\0\0\0\0"},
      {"no contents reads zeros", SEC_ALLOC, 1000, 16, 0, 8, 4, true, zorv_error_none, "\0\0\0\0"},
      {"file too short", SEC_HAS_CONTENTS, 30, 16, 0, 0, 4, false, zorv_error_file_truncated,
       nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    file_handle f = memory_file(&test_target, sample_bytes());
    asection *s = zorv_make_section_with_flags(f.get(), ".s", r.flags);
    s->filepos = r.filepos;
    s->size = r.size;
    s->rawsize = r.rawsize;
    // Filled with a nonzero byte so that the rows expecting zeros prove the buffer was written.
    char buf[4] = {'x', 'x', 'x', 'x'};
    zorv_set_error(zorv_error_none);
    bool ok = zorv_get_section_contents(f.get(), s, buf, r.offset, r.count);
    EXPECT_EQ(ok, r.ok);
    if (r.ok)
      EXPECT_EQ(memcmp(buf, r.bytes, 4), 0);
    else
      EXPECT_EQ(zorv_get_error(), r.error);
  }
}

// A member's positions are relative to its origin in the archive, and its reads are limited by its
// own data size even where the archive has more bytes. The archive handle is declared first so
// that it is closed after the member that points to it.
TEST(SectionContents, ArchiveMemberReadsStayInTheMember) {
  std::vector<uint8_t> archive_bytes(64);
  for (size_t i = 0; i < archive_bytes.size(); i++)
    archive_bytes[i] = uint8_t(i);
  file_handle archive = memory_file(&test_target, archive_bytes, "lib.a");
  // A member of 16 bytes whose data starts at 8 in the archive.
  file_handle member = new_file(&test_target, read_direction, "m.o");
  member->my_archive = archive.get();
  member->iovec = archive->iovec;
  member->origin = 8;
  auto *data = static_cast<zorv_member_data *>(calloc(1, sizeof(zorv_member_data)));
  data->data_size = 16;
  member->member_data = data;

  asection *s = zorv_make_section_with_flags(member.get(), ".s", SEC_HAS_CONTENTS);
  s->filepos = 4;
  s->size = 16; // claims more than the member holds
  uint8_t buf[8];
  ASSERT_TRUE(zorv_get_section_contents(member.get(), s, buf, 0, 8));
  // The archive's bytes equal their positions, so the value shows where the read landed: origin 8
  // + filepos 4 = 12.
  EXPECT_EQ(buf[0], 12);
  EXPECT_EQ(buf[7], 19);
  zorv_set_error(zorv_error_none);
  // The range 8 to 16 fits the section's claimed size, but in the member it ends at 4 + 16 = 20,
  // beyond its 16 bytes. The next read asks for 4 bytes, ends exactly at 16 and passes.
  EXPECT_FALSE(zorv_get_section_contents(member.get(), s, buf, 8, 8));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  EXPECT_TRUE(zorv_get_section_contents(member.get(), s, buf, 8, 4));
  EXPECT_EQ(buf[0], 20);
}

TEST(SectionContents, ReadingSpecialCases) {
  file_handle f = memory_file(&test_target, sample_bytes());
  asection *s = zorv_make_section_with_flags(f.get(), ".s", SEC_HAS_CONTENTS);
  s->size = 16;
  char buf[4];

  // A count of zero succeeds before the offset is looked at, even at 100 in a 16-byte section.
  EXPECT_TRUE(zorv_get_section_contents(f.get(), s, buf, 100, 0));
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(zorv_get_section_contents(f.get(), nullptr, buf, 0, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(zorv_get_section_contents(f.get(), s, nullptr, 0, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);

  // Contents held in memory are copied from there.
  zorv_byte held[16] = {'H', 'E', 'L', 'D'};
  // The section's file position is 0, where the file holds "0123", so getting "HELD" proves that
  // the memory copy takes precedence.
  s->flags |= SEC_IN_MEMORY;
  s->contents = held;
  ASSERT_TRUE(zorv_get_section_contents(f.get(), s, buf, 0, 4));
  EXPECT_EQ(memcmp(buf, "HELD", 4), 0);
  // ...and a flag without contents is withdrawn.
  s->contents = nullptr;
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(zorv_get_section_contents(f.get(), s, buf, 0, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  EXPECT_EQ(s->flags & SEC_IN_MEMORY, 0u);
}

// Calls the generic reader directly, past the checks of the public function. Each setting is
// undone before the next case so that only one cause of refusal is present at a time.
TEST(SectionContents, GenericReaderRefusals) {
  message_capture messages;
  file_handle f = memory_file(&test_target, sample_bytes());
  asection *s = zorv_make_section_with_flags(f.get(), ".s", SEC_HAS_CONTENTS);
  s->size = 16;
  char buf[4];

  s->compress_status = DECOMPRESS_SECTION_ZLIB;
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(_zorv_generic_get_section_contents(f.get(), s, buf, 0, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  s->compress_status = COMPRESS_SECTION_NONE;

  // For a section marked as mapped the caller must pass a null buffer; giving one is refused.
  s->mmapped = 1;
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(_zorv_generic_get_section_contents(f.get(), s, buf, 0, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  s->mmapped = 0;

  zorv_set_error(zorv_error_none);
  // 14 + 4 = 18 exceeds the size of 16. The generic reader calls this an invalid operation, where
  // the public function reports a bad value, and it prints no message, so only two formats are
  // recorded below.
  EXPECT_FALSE(_zorv_generic_get_section_contents(f.get(), s, buf, 14, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);

  EXPECT_EQ(messages.formats, (std::vector<std::string>{
                                  "%pB: unable to get decompressed section %pA",
                                  "%pB: mapped section %pA has non-NULL buffer",
                              }));
}

TEST(SectionContents, MappedSectionWithoutMappingFallsBackToHeap) {
  // Memory files cannot be mapped, so the contents come from a heap block.
  static zorv_target elf_like = make_target();
  elf_like.flavour = zorv_target_elf_flavour;
  file_handle f = memory_file(&elf_like, sample_bytes());
  asection *s = zorv_make_section_with_flags(f.get(), ".s", SEC_HAS_CONTENTS);
  s->filepos = 8;
  s->size = 8;
  s->mmapped = 1;
  // A null buffer is accepted for a section marked as mapped: the bytes are delivered through
  // s->contents instead. As they are in a heap block here, the test frees it.
  ASSERT_TRUE(zorv_get_section_contents(f.get(), s, nullptr, 0, 8));
  ASSERT_NE(s->contents, nullptr);
  EXPECT_EQ(memcmp(s->contents, "89abcdef", 8), 0);
  free(s->contents);
}

TEST(SectionContents, Writing) {
  file_handle f = writable_memory_file(&test_target);
  asection *s = zorv_make_section_with_flags(f.get(), ".data", SEC_HAS_CONTENTS);
  s->filepos = 4;
  s->size = 8;
  asection *bss = zorv_make_section_with_flags(f.get(), ".bss", SEC_ALLOC);
  bss->size = 8;

  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(zorv_set_section_contents(f.get(), bss, "abcd", 0, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_no_contents);
  EXPECT_FALSE(zorv_set_section_contents(f.get(), s, "abcd", 5, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  // Failed writes must not freeze the layout; only the successful one below sets the flag.
  EXPECT_FALSE(f->output_begun);

  zorv_byte held[8] = {};
  // When the section has a contents buffer, a write updates it as well as the file, at the same
  // section offset.
  s->contents = held;
  ASSERT_TRUE(zorv_set_section_contents(f.get(), s, "abcd", 2, 4));
  EXPECT_TRUE(f->output_begun);
  EXPECT_EQ(memcmp(held, "\0\0abcd\0\0", 8), 0);
  std::vector<uint8_t> bytes = memory_contents(f.get());
  // The data goes to filepos 4 + offset 2 = 6 and ends at 10. The file grows only to the last byte
  // written, not to the section's end at 12.
  ASSERT_EQ(bytes.size(), 10u);
  EXPECT_EQ(memcmp(bytes.data() + 6, "abcd", 4), 0);
  // No new sections or sizes once output has begun.
  EXPECT_EQ(zorv_make_section(f.get(), ".later"), nullptr);
  EXPECT_FALSE(zorv_set_section_size(s, 16));
}

// The range is valid and the section has contents, so the read direction of the descriptor is what
// causes the refusal.
TEST(SectionContents, WritingNeedsAWritableFile) {
  file_handle f = memory_file(&test_target, sample_bytes());
  asection *s = zorv_make_section_with_flags(f.get(), ".data", SEC_HAS_CONTENTS);
  s->size = 8;
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(zorv_set_section_contents(f.get(), s, "abcd", 0, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST(SectionContents, SizeImplausible) {
  struct row {
    const char *what;
    flagword flags;
    file_ptr filepos;
    // An uncompressed section is measured from its position: 100 + 20 = 120 just fits and 100 + 50
    // = 150 doesn't. An empty section passes even at 200, since it needs no bytes from the file.
    zorv_size_type size;
    unsigned compress_status;
    // For a compressed section this stored size is what must fit the file: 100 + 20 passes and 100
    // + 21 is truncated. The uncompressed size has its own limit, ten times the length of the file
    // and not of the stored part: 1200 passes for 120 bytes, 1201 is a bad value.
    zorv_size_type compressed_size;
    bool implausible;
    zorv_error_type error;
  };
  // The file is 120 bytes long.
  const row rows[] = {
      {"fits", SEC_HAS_CONTENTS, 100, 20, 0, 0, false, zorv_error_none},
      {"runs past the end", SEC_HAS_CONTENTS, 100, 50, 0, 0, true, zorv_error_file_truncated},
      {"starts past the end", SEC_HAS_CONTENTS, 121, 1, 0, 0, true, zorv_error_file_truncated},
      {"no contents", SEC_ALLOC, 100, 50, 0, 0, false, zorv_error_none},
      {"in memory", SEC_HAS_CONTENTS | SEC_IN_MEMORY, 100, 50, 0, 0, false, zorv_error_none},
      {"linker made", SEC_HAS_CONTENTS | SEC_LINKER_CREATED, 100, 50, 0, 0, false, zorv_error_none},
      {"empty", SEC_HAS_CONTENTS, 200, 0, 0, 0, false, zorv_error_none},
      {"compressed, stored part fits", SEC_HAS_CONTENTS, 100, 1200, DECOMPRESS_SECTION_ZLIB, 20,
       false, zorv_error_none},
      {"compressed more than tenfold", SEC_HAS_CONTENTS, 100, 1201, DECOMPRESS_SECTION_ZSTD, 20,
       true, zorv_error_bad_value},
      {"compressed, stored part too long", SEC_HAS_CONTENTS, 100, 300, DECOMPRESS_SECTION_ZLIB, 21,
       true, zorv_error_file_truncated},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The buffer behind the file is rounded up to 128 bytes, but its recorded size stays 120, and
    // the limits in the table depend on that.
    file_handle f = memory_file(&test_target, std::vector<uint8_t>(120));
    asection *s = zorv_make_section_with_flags(f.get(), ".s", r.flags);
    s->filepos = r.filepos;
    s->size = r.size;
    s->compress_status = r.compress_status;
    s->compressed_size = r.compressed_size;
    zorv_set_error(zorv_error_none);
    EXPECT_EQ(_zorv_section_size_implausible(f.get(), s), r.implausible);
    EXPECT_EQ(zorv_get_error(), r.error);
  }
}

TEST(SectionContents, MallocAndGet) {
  file_handle f = memory_file(&test_target, sample_bytes());
  asection *s = zorv_make_section_with_flags(f.get(), ".s", SEC_HAS_CONTENTS);
  s->filepos = 16;
  s->size = 4;
  // The larger of the two sizes decides how much is read, so six bytes arrive although size is 4.
  s->rawsize = 6;
  // A non-null start value shows that the call itself sets the pointer, which matters most for the
  // empty section below.
  zorv_byte *buf = reinterpret_cast<zorv_byte *>(1);
  ASSERT_TRUE(zorv_malloc_and_get_section(f.get(), s, &buf));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(memcmp(buf, "ghijkl", 6), 0);
  free(buf);

  asection *empty = zorv_make_section_with_flags(f.get(), ".e", SEC_HAS_CONTENTS);
  buf = reinterpret_cast<zorv_byte *>(1);
  ASSERT_TRUE(zorv_malloc_and_get_section(f.get(), empty, &buf));
  // An empty section is a success with a null pointer, so callers must test the return value and
  // not the pointer to detect failure.
  EXPECT_EQ(buf, nullptr);

  message_capture messages;
  asection *big = zorv_make_section_with_flags(f.get(), ".big", SEC_HAS_CONTENTS);
  big->filepos = 16;
  // One gibibyte claimed in a 32-byte file is rejected as truncated, with a message and no buffer
  // for the caller to free.
  big->size = 1u << 30;
  EXPECT_FALSE(zorv_malloc_and_get_section(f.get(), big, &buf));
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  EXPECT_EQ(messages.formats,
            (std::vector<std::string>{"error: %pB(%pA) is too large (%#lx bytes)"}));
}

// Asking for a separately allocated copy of a section marked as mapped ends the process with an
// internal error instead of returning false, so callers have to rule this case out beforehand.
TEST(SectionDeath, MallocAndGetOfAMappedSection) {
  EXPECT_EXIT(
      {
        file_handle f = memory_file(&test_target, sample_bytes());
        asection *s = zorv_make_section_with_flags(f.get(), ".s", SEC_HAS_CONTENTS);
        s->size = 4;
        s->mmapped = 1;
        zorv_byte *buf;
        zorv_malloc_and_get_section(f.get(), s, &buf);
      },
      testing::ExitedWithCode(1), "internal error");
}

} // namespace
