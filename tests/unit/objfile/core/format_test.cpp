// Tests of format recognition, run against made-up targets whose recognisers
// succeed or fail as each case needs and count what happens to them.
#include "objfile/core/zorv.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What fake_check does with a try. The outcomes with no case of their own there share one success
// path, where has_map and the error code tell a full match from a partial one. An archive_foreign
// parse does have a map; only the error code it leaves behind makes it weak.
enum class outcome {
  fail,              // not this format
  fail_with_section, // attaches a section, then gives up
  object,            // a full match
  archive_no_map,    // an archive without a symbol map: a partial match
  archive_map,       // an archive with a map: a full match
  archive_foreign,   // an archive whose members are another target's: partial
  object_then_fail,  // matches the first time only
  fail_no_memory,    // runs out of memory
};

// A made-up target. Its recogniser attaches a section named after the
// target and points the format data at the fake, whose counters record the
// calls, the successful parses and the cleanups run.
struct fake {
  // fake_of finds the fake by the address of this member, so a fake must stay where it is once its
  // target has been handed to the library.
  zorv_target target;
  std::string name;
  outcome result = outcome::fail;
  const char *message = nullptr; // printed by each try
  // Counts each entry to fake_check, while parses counts only the tries that returned a cleanup. A
  // target that fails once has calls 1 and parses 0; a winner parsed a second time has 2 and 2.
  int calls = 0;
  int parses = 0;
  int cleanups = 0;
};

// Set by fake_list::install and cleared by its destructor. The recogniser gets nothing but a
// descriptor, so this is how it reaches the counters; it must not run before install.
std::deque<fake> *fakes; // the fakes of the running test

// Goes from the descriptor's target back to its fake by comparing addresses, not names. A target
// outside the installed list is a mistake in the test and aborts the run.
fake &fake_of(const zorv_target *t) {
  for (fake &f : *fakes)
    if (&f.target == t) return f;
  std::abort();
}

// Counts through tdata rather than through the target, so the count lands on the right fake only
// if the library puts back the format data of that parse before it calls the cleanup.
void fake_cleanup(zorv *zfile) {
  // The cleanup must see the format data of the parse it undoes.
  static_cast<fake *>(zfile->tdata)->cleanups++;
}

// The recogniser shared by the fakes, for each format. A null return means no match, with the
// reason in the error code; a non-null cleanup means a match that the library can undo later. The
// message is printed before the outcome is looked at, so matches and failures both complain.
zorv_cleanup fake_check(zorv *zfile) {
  fake &f = fake_of(zfile->target);
  f.calls++;
  if (f.message != nullptr) _zorv_error_handler("%s", f.message);
  switch (f.result) {
  case outcome::fail:
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  case outcome::fail_with_section:
    zorv_make_section(zfile, f.name.c_str());
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  case outcome::fail_no_memory:
    // The section is attached before giving up, so a test can see that even a search cut short by
    // this error takes it off the descriptor again.
    zorv_make_section(zfile, f.name.c_str());
    zorv_set_error(zorv_error_no_memory);
    return nullptr;
  case outcome::object_then_fail:
    // The counter has already gone up for this try: the first one sees 1 and falls through to
    // success, the second sees 2 and fails.
    if (f.calls > 1) {
      zorv_set_error(zorv_error_wrong_format);
      return nullptr;
    }
    break;
  default:
    break;
  }
  if (zorv_make_section(zfile, f.name.c_str()) == nullptr) return nullptr;
  // Set only on success, so tests can compare tdata with a fake's address to learn whose parse
  // stayed on the descriptor.
  zfile->tdata = &f;
  zfile->has_map = f.result != outcome::archive_no_map;
  // The match is still reported by the cleanup returned below; the error code left beside it is
  // what marks the members as another target's.
  if (f.result == outcome::archive_foreign) zorv_set_error(zorv_error_wrong_object_format);
  f.parses++;
  return fake_cleanup;
}

// The fakes of one test, installed as the target list.
struct fake_list {
  // A deque, because emplace_back leaves the earlier elements in place. The references returned by
  // add, the target addresses in `list` and the name pointers inside the targets all depend on
  // that.
  std::deque<fake> storage;
  std::vector<const zorv_target *> list;

  // Adds a fake and returns it for further setup. Its place in the list is the order of the add
  // calls, and a lower priority number is the better match: 1 beats 2.
  fake &add(const char *name, outcome result, unsigned priority = 1) {
    fake &f = storage.emplace_back();
    f.name = name;
    f.result = result;
    f.target = srec_vec; // generic section and symbol operations
    // Points into the fake's own copy of the name, so the caller may pass a temporary string, as
    // the table-driven tests do.
    f.target.name = f.name.c_str();
    f.target.match_priority = uint8_t(priority);
    // Every format from zorv_object up goes to the same recogniser, so a fake answers by its
    // outcome and not by the format asked for.
    for (unsigned i = zorv_object; i < zorv_type_end; ++i)
      f.target.check_format[i] = fake_check;
    return f;
  }
  // Installs the fakes (in order) as the target list; `default_target` may
  // be one of them or none.
  void install(const fake *default_target = nullptr) {
    // Call this after the last add: the list is gathered here, and a fake added later would not be
    // in it. The list ends with a null pointer.
    fakes = &storage;
    list.clear();
    for (fake &f : storage)
      list.push_back(&f.target);
    list.push_back(nullptr);
    _zorv_set_target_list_for_testing(list.data(),
                                      default_target ? &default_target->target : nullptr);
  }
  // Withdraws the list before the storage goes, since the library would otherwise keep pointers to
  // dead targets. Tests declare their memory_file after the fake_list, so the descriptor is closed
  // first.
  ~fake_list() {
    _zorv_set_target_list_for_testing(nullptr, nullptr);
    fakes = nullptr;
  }
};

// A file held in memory, open for reading, whose target was not named.
struct memory_file {
  zorv *zfile;
  explicit memory_file(const zorv_target *target, zorv_direction direction = read_direction,
                       const char *bytes = "some bytes") {
    zfile = _zorv_new_descriptor();
    zfile->target = target;
    // Marks the target as a mere default, which opens the search to the whole list. Tests of a
    // named target set this back to 0.
    zfile->target_defaulted = 1;
    zfile->direction = direction;
    zorv_set_filename(zfile, "mem.o");
    auto *bim = static_cast<zorv_in_memory *>(calloc(1, sizeof(zorv_in_memory)));
    size_t len = strlen(bytes);
    // The buffer is larger than the text and zero-filled, but only the text's length counts as the
    // file's size. The text must fit in 128 bytes.
    bim->buffer = static_cast<zorv_byte *>(calloc(128, 1));
    memcpy(bim->buffer, bytes, len);
    bim->size = len;
    zfile->stream = bim;
    zfile->iovec = &_zorv_memory_iovec;
    zfile->flags |= FILE_IN_MEMORY;
  }
  ~memory_file() {
    // Closing goes through a real target, whichever fake or named target the test left on the
    // descriptor.
    zfile->target = &srec_vec;
    // A fake's parse is no archive: the archive close must not read it.
    zfile->tdata = nullptr;
    zorv_close_all_done(zfile);
  }
  // Walks the section list from its head, so comparing the result checks the order as well as the
  // absence of leftovers.
  std::vector<std::string> section_names() const {
    std::vector<std::string> names;
    for (asection *s = zfile->sections; s != nullptr; s = s->next)
      names.emplace_back(s->name);
    return names;
  }
};

// Collects the messages the library prints.
struct printed_messages {
  // Static because the handler is a plain function with no object to reach. The list is therefore
  // shared, and each new printed_messages empties it.
  static inline std::vector<std::string> texts;
  zorv_error_handler_type previous;
  // Swaps the handler in and keeps the previous one, which the destructor puts back, so messages
  // are captured only while this object lives.
  printed_messages() : previous(zorv_set_error_handler(record)) { texts.clear(); }
  ~printed_messages() { zorv_set_error_handler(previous); }
  static void record(const char *fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    texts.emplace_back(buf);
  }
};

// Every successful parse but the one that stays on the descriptor was undone.
void expect_parses_undone(const fake_list &fl, const fake *winner) {
  // With a winner parsed twice, one cleanup is expected for two parses, as only the last parse
  // survives. With a null winner the two counts must be equal for each fake.
  for (const fake &f : fl.storage)
    EXPECT_EQ(f.cleanups, f.parses - (&f == winner ? 1 : 0)) << f.name;
}

// A matches first and its state is set aside; B then matches with a better priority. B's own first
// parse was undone during the search, so it must be parsed a second time to fill the descriptor.
TEST(Format, BestPriorityWinsAndIsParsedAgain) {
  fake_list fl;
  fake &a = fl.add("A", outcome::object, 2);
  fake &b = fl.add("B", outcome::object, 1);
  fake &c = fl.add("C", outcome::fail);
  fl.install();
  memory_file m(&srec_vec);
  // Three sections are made during this search, one by A and two by B. The counter may still end
  // only one higher, so the ids used by undone tries must be given back.
  uint32_t first_id = _zorv_section_id;

  ASSERT_TRUE(zorv_check_format(m.zfile, zorv_object));
  EXPECT_EQ(m.zfile->target, &b.target);
  EXPECT_EQ(zorv_get_format(m.zfile), zorv_object);
  EXPECT_EQ(m.zfile->tdata, &b);
  EXPECT_EQ(m.section_names(), std::vector<std::string>{"B"});
  EXPECT_EQ(m.zfile->section_count, 1u);
  EXPECT_EQ(_zorv_section_id, first_id + 1);
  EXPECT_EQ(b.calls, 2); // the first parse kept aside was A's
  EXPECT_EQ(c.calls, 1);
  expect_parses_undone(fl, &b);
  (void)a;
}

// The first match is also the best one, so its saved state can simply be put back after B's
// failure and C's worse match. One call to A shows that no second parse was needed.
TEST(Format, KeptFirstMatchIsNotParsedAgain) {
  fake_list fl;
  fake &a = fl.add("A", outcome::object, 1);
  fl.add("B", outcome::fail_with_section);
  fl.add("C", outcome::object, 2);
  fl.install();
  memory_file m(&srec_vec);

  ASSERT_TRUE(zorv_check_format(m.zfile, zorv_object));
  EXPECT_EQ(m.zfile->target, &a.target);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(m.zfile->tdata, &a);
  EXPECT_EQ(m.section_names(), std::vector<std::string>{"A"});
  expect_parses_undone(fl, &a);
}

// D has a worse priority than both A and E but is the installed default. A is tried before it and
// undone; E comes after it and must never be called.
TEST(Format, DefaultTargetEndsTheSearchAtOnce) {
  fake_list fl;
  fl.add("A", outcome::object, 0);
  fake &d = fl.add("D", outcome::object, 2);
  fake &e = fl.add("E", outcome::object, 0);
  fl.install(&d);
  memory_file m(&srec_vec);

  ASSERT_TRUE(zorv_check_format(m.zfile, zorv_object));
  EXPECT_EQ(m.zfile->target, &d.target);
  EXPECT_EQ(e.calls, 0);
  EXPECT_EQ(m.section_names(), std::vector<std::string>{"D"});
  expect_parses_undone(fl, &d);
}

// A tie among all the matches is ambiguous with or without a list. When the tied targets are only
// some of the matches, a caller who asks for names gets the first of the best: priorities 2, 1, 1
// give T1. The same priorities without a list are ambiguous.
TEST(Format, AmbiguityAndTheMatchingList) {
  struct row {
    const char *what;
    std::vector<unsigned> priorities; // one object target each
    bool ask_names;
    int winner;                     // index, or -1 for ambiguous
    std::vector<std::string> names; // handed out on ambiguity
  } rows[] = {
      {"two equal, with list", {1, 1}, true, -1, {"T0", "T1"}},
      {"two equal, without list", {1, 1}, false, -1, {}},
      {"best shared by two of three, with list", {2, 1, 1}, true, 1, {}},
      {"best shared by two of three, without list", {2, 1, 1}, false, -1, {}},
      {"the first of the best", {1, 1, 2}, true, 0, {}},
      {"three equal", {3, 3, 3}, true, -1, {"T0", "T1", "T2"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_list fl;
    for (size_t i = 0; i < r.priorities.size(); ++i)
      fl.add(("T" + std::to_string(i)).c_str(), outcome::object, r.priorities[i]);
    fl.install();
    memory_file m(&ihex_vec);
    uint32_t first_id = _zorv_section_id;

    // A non-null marker, so the null check below proves that the library wrote to the pointer on
    // success. Each row with a winner asks for names, so the marker is always passed there.
    const char **names = reinterpret_cast<const char **>(0x1);
    bool ok = zorv_check_format_matches(m.zfile, zorv_object, r.ask_names ? &names : nullptr);
    if (r.winner >= 0) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(m.zfile->target, &fl.storage[size_t(r.winner)].target);
      EXPECT_EQ(names, nullptr);
      expect_parses_undone(fl, &fl.storage[size_t(r.winner)]);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(zorv_get_error(), zorv_error_file_ambiguous);
    EXPECT_EQ(m.zfile->target, &ihex_vec);
    EXPECT_EQ(zorv_get_format(m.zfile), zorv_unknown);
    EXPECT_EQ(m.zfile->sections, nullptr);
    EXPECT_EQ(m.zfile->section_count, 0u);
    EXPECT_EQ(m.zfile->tdata, nullptr);
    // Each match made a section during the search, yet the id counter must be back at its starting
    // value once all of them are undone.
    EXPECT_EQ(_zorv_section_id, first_id);
    expect_parses_undone(fl, nullptr);
    if (r.ask_names) {
      ASSERT_NE(names, nullptr);
      // The names are copied before the array is released. The array is freed as one block, and
      // its strings are not freed here.
      std::vector<std::string> got;
      for (const char **n = names; *n != nullptr; ++n)
        got.emplace_back(*n);
      EXPECT_EQ(got, r.names);
      free(names);
    }
  }
}

// The fakes share one priority, so only the strength of a match, the default target and the asking
// for names can decide. Two weak matches are ambiguous without a list; with one, the first is
// taken.
TEST(Format, ArchivesOfForeignMembersAreWeakMatches) {
  using o = outcome;
  struct row {
    const char *what;
    std::vector<outcome> results;
    bool ask_names;
    int default_index; // -1: none
    int winner;        // -1: ambiguous
  } rows[] = {
      {"one archive without a map", {o::fail, o::archive_no_map}, false, -1, 1},
      {"one archive of foreign members", {o::archive_foreign}, false, -1, 0},
      {"two weak, without list", {o::archive_no_map, o::archive_foreign}, false, -1, -1},
      {"two weak, with list: the first", {o::archive_no_map, o::archive_foreign}, true, -1, 0},
      {"a full match beats weak ones",
       {o::archive_no_map, o::archive_map, o::archive_foreign},
       false,
       -1,
       1},
      {"a stale code of an earlier try does not weaken a later one",
       {o::archive_foreign, o::archive_map},
       false,
       -1,
       1},
      {"the default among weak ones",
       {o::archive_no_map, o::archive_no_map, o::archive_no_map},
       false,
       1,
       1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_list fl;
    for (size_t i = 0; i < r.results.size(); ++i)
      fl.add(("T" + std::to_string(i)).c_str(), r.results[i], 1);
    fl.install(r.default_index >= 0 ? &fl.storage[size_t(r.default_index)] : nullptr);
    memory_file m(&ihex_vec);
    // The ambiguous rows pass no list, so this test has no array to free.
    const char **names = nullptr;
    bool ok = zorv_check_format_matches(m.zfile, zorv_archive, r.ask_names ? &names : nullptr);
    if (r.winner < 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(zorv_get_error(), zorv_error_file_ambiguous);
      expect_parses_undone(fl, nullptr);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(m.zfile->target, &fl.storage[size_t(r.winner)].target);
    EXPECT_EQ(zorv_get_format(m.zfile), zorv_archive);
    EXPECT_EQ(m.section_names(), std::vector<std::string>{fl.storage[size_t(r.winner)].name});
    expect_parses_undone(fl, &fl.storage[size_t(r.winner)]);
  }
}

TEST(Format, NamedTargetIsTriedFirst) {
  {
    fake_list fl;
    fake &a = fl.add("A", outcome::object, 0);
    // B's priority is worse than A's, so B can win here only because it was named; A's zero calls
    // show that the search never started.
    fake &b = fl.add("B", outcome::object, 1);
    fl.install();
    memory_file m(&b.target);
    m.zfile->target_defaulted = 0;
    ASSERT_TRUE(zorv_check_format(m.zfile, zorv_object));
    EXPECT_EQ(m.zfile->target, &b.target);
    EXPECT_EQ(a.calls, 0);
    expect_parses_undone(fl, &b);
  }
  {
    // The named target fails: the others are tried, the named one not again.
    fake_list fl;
    fake &a = fl.add("A", outcome::object, 1);
    fake &b = fl.add("B", outcome::fail, 0);
    fl.install();
    memory_file m(&b.target);
    m.zfile->target_defaulted = 0;
    ASSERT_TRUE(zorv_check_format(m.zfile, zorv_object));
    EXPECT_EQ(m.zfile->target, &a.target);
    EXPECT_EQ(b.calls, 1);
  }
}

TEST(Format, BinaryIsOnlyUsedWhenNamed) {
  {
    // An archive asked of a file named "binary" is not looked for elsewhere.
    fake_list fl;
    // A would accept the file, so its zero calls prove that the search stopped, not that it found
    // nothing.
    fake &a = fl.add("A", outcome::archive_map);
    fake &bin = fl.add("binary", outcome::fail);
    fl.install();
    memory_file m(&bin.target);
    m.zfile->target_defaulted = 0;
    EXPECT_FALSE(zorv_check_format(m.zfile, zorv_archive));
    EXPECT_EQ(zorv_get_error(), zorv_error_file_not_recognized);
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(m.zfile->target, &bin.target);
  }
  {
    // An object asked of a file named "binary" falls through to the others.
    fake_list fl;
    fake &a = fl.add("A", outcome::object);
    fake &bin = fl.add("binary", outcome::fail);
    fl.install();
    memory_file m(&bin.target);
    m.zfile->target_defaulted = 0;
    EXPECT_TRUE(zorv_check_format(m.zfile, zorv_object));
    EXPECT_EQ(m.zfile->target, &a.target);
  }
  {
    // "binary" would take any file: the search passes it by.
    fake_list fl;
    // Given the best priority and a sure match, so it would win if the search ever called it.
    fake &bin = fl.add("binary", outcome::object, 0);
    fl.add("A", outcome::fail);
    fl.install();
    memory_file m(&srec_vec);
    EXPECT_FALSE(zorv_check_format(m.zfile, zorv_object));
    EXPECT_EQ(zorv_get_error(), zorv_error_file_not_recognized);
    EXPECT_EQ(bin.calls, 0);
  }
}

// A fails in each row. Messages can be printed only once the outcome is known: a winner's are
// shown and the failures' dropped. With no winner, a complaint is printed once, provided the
// failures that complained all said the same.
TEST(Format, MessagesOfTheTries) {
  struct row {
    const char *what;
    const char *message_a, *message_b;
    outcome result_b;
    std::vector<std::string> printed;
  } rows[] = {
      {"the winner's only", "from A", "from B", outcome::object, {"from B"}},
      {"failures that agree: once", "same", "same", outcome::fail, {"same"}},
      {"failures that differ: none", "one", "other", outcome::fail, {}},
      {"one failure complains", "lonely", nullptr, outcome::fail, {"lonely"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_list fl;
    fl.add("A", outcome::fail).message = r.message_a;
    fl.add("B", r.result_b).message = r.message_b;
    fl.install();
    memory_file m(&srec_vec);
    printed_messages printed;
    zorv_check_format(m.zfile, zorv_object);
    EXPECT_EQ(printed.texts, r.printed);
  }
}

// B wins over A on priority, and since its first parse was undone it must be parsed again, which
// is the call that fails. That leaves B with one parse and one cleanup, and the descriptor must
// end up empty instead of holding half a match.
TEST(Format, FailedReparseOfTheWinnerFailsRecognition) {
  fake_list fl;
  fl.add("A", outcome::object, 2);
  fake &b = fl.add("B", outcome::object_then_fail, 1);
  fl.install();
  memory_file m(&srec_vec);
  printed_messages printed; // the internal inconsistency is reported

  EXPECT_FALSE(zorv_check_format(m.zfile, zorv_object));
  EXPECT_NE(zorv_get_error(), zorv_error_none);
  EXPECT_EQ(b.calls, 2);
  EXPECT_EQ(zorv_get_format(m.zfile), zorv_unknown);
  EXPECT_EQ(m.zfile->target, &srec_vec);
  EXPECT_EQ(m.zfile->sections, nullptr);
  EXPECT_EQ(m.zfile->tdata, nullptr);
  expect_parses_undone(fl, nullptr);
  ASSERT_FALSE(printed.texts.empty());
  EXPECT_NE(printed.texts[0].find("assertion fail format:"), std::string::npos);
}

TEST(Format, NothingRecognisedLeavesTheDescriptorAsItWas) {
  fake_list fl;
  fl.add("A", outcome::fail_with_section);
  fl.add("B", outcome::fail);
  fl.install();
  memory_file m(&srec_vec);
  // A section that was there before the search. It must survive as the same object, and still be
  // found by name, while the section A attaches must disappear from both the list and the lookup.
  asection *own = zorv_make_section(m.zfile, ".own");
  ASSERT_NE(own, nullptr);
  uint32_t id = _zorv_section_id;
  // Values other than the defaults, so a descriptor that was merely reset, and not restored, would
  // be noticed.
  m.zfile->read_only = 1;
  m.zfile->start_address = 0x1234;

  EXPECT_FALSE(zorv_check_format(m.zfile, zorv_object));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_not_recognized);
  EXPECT_EQ(m.zfile->target, &srec_vec);
  EXPECT_EQ(zorv_get_format(m.zfile), zorv_unknown);
  EXPECT_EQ(m.section_names(), std::vector<std::string>{".own"});
  EXPECT_EQ(zorv_get_section_by_name(m.zfile, ".own"), own);
  EXPECT_EQ(zorv_get_section_by_name(m.zfile, "A"), nullptr);
  EXPECT_EQ(_zorv_section_id, id);
  EXPECT_TRUE(m.zfile->read_only);
  EXPECT_EQ(m.zfile->start_address, 0x1234u);
}

// A try that runs out of memory ends the search with that error: the file
// may well be of that format, and the next targets would only call it
// unrecognised. The descriptor is left as it was.
TEST(Format, ATryOutOfMemoryEndsTheSearch) {
  // The second round puts a successful match before the failing try. That match must not be used
  // as the answer, and its parse must still be cleaned up.
  for (bool match_before : {false, true}) {
    SCOPED_TRACE(match_before);
    fake_list fl;
    if (match_before) fl.add("M", outcome::object);
    fake &a = fl.add("A", outcome::fail_no_memory);
    fake &b = fl.add("B", outcome::object);
    fl.install();
    memory_file m(&srec_vec);
    asection *own = zorv_make_section(m.zfile, ".own");
    ASSERT_NE(own, nullptr);

    EXPECT_FALSE(zorv_check_format(m.zfile, zorv_object));
    EXPECT_EQ(zorv_get_error(), zorv_error_no_memory);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(m.zfile->target, &srec_vec);
    EXPECT_EQ(zorv_get_format(m.zfile), zorv_unknown);
    EXPECT_EQ(m.section_names(), std::vector<std::string>{".own"});
    // Only in the round with a match is the front of the storage M; its one parse must have been
    // undone.
    if (match_before) EXPECT_EQ(fl.storage.front().cleanups, fl.storage.front().parses);
  }
}

// A fresh descriptor: the sections that failed or dropped tries attached
// are gone from the list and from lookups by name, whichever try wins, and
// the descriptor can be recognised again afterwards.
TEST(Format, SectionsOfUndoneTriesCannotBeFound) {
  struct row {
    const char *what;
    std::vector<outcome> results; // of targets T0, T1, ...
    const char *winner;           // null: not recognised
  } rows[] = {
      {"failed tries before the winner", {outcome::fail_with_section, outcome::fail_with_section,
                                          outcome::object}, "T2"},
      {"failed tries after a kept match", {outcome::object, outcome::fail_with_section}, "T0"},
      {"a weak match kept, then a failed try and a full match",
       {outcome::archive_no_map, outcome::fail_with_section, outcome::archive_map}, "T2"},
      {"nothing recognised", {outcome::fail_with_section, outcome::fail_with_section}, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_list fl;
    std::vector<std::string> names;
    for (size_t i = 0; i < r.results.size(); ++i) {
      names.push_back("T" + std::to_string(i));
      fl.add(names.back().c_str(), r.results[i]);
    }
    fl.install();
    memory_file m(&srec_vec);
    // An unrecognised row goes round twice on the same descriptor, and the second search must
    // neither trip over nor reveal sections of the first. A recognised row leaves after one round.
    for (int round = 0; round < 2; ++round) {
      // An archive is asked for so that the weak outcomes can appear in the rows. outcome::object
      // serves as a full match here too, because fake_check sets has_map for it.
      bool ok = zorv_check_format(m.zfile, zorv_archive);
      ASSERT_EQ(ok, r.winner != nullptr);
      std::vector<std::string> expected;
      if (r.winner != nullptr) expected.emplace_back(r.winner);
      EXPECT_EQ(m.section_names(), expected);
      for (const std::string &name : names) {
        asection *found = zorv_get_section_by_name(m.zfile, name.c_str());
        if (r.winner != nullptr && name == r.winner) {
          ASSERT_NE(found, nullptr);
          // The lookup by name and the section list must agree on the same section, which is also
          // the first in the list.
          EXPECT_EQ(found, m.zfile->sections);
        } else {
          EXPECT_EQ(found, nullptr) << name;
        }
      }
      if (r.winner == nullptr) continue; // try the same descriptor again
      break;
    }
  }
}

TEST(Format, RefusedRequests) {
  fake_list fl;
  fake &a = fl.add("A", outcome::object);
  fl.install();
  {
    memory_file m(&srec_vec, write_direction);
    // Cleared so that the code read below can only come from the refused call.
    zorv_clear_error();
    EXPECT_FALSE(zorv_check_format(m.zfile, zorv_object));
    EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  }
  {
    memory_file m(&srec_vec);
    EXPECT_FALSE(zorv_check_format(m.zfile, zorv_format(4)));
    EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  }
  {
    // A recognised file answers from its format and is not parsed again.
    memory_file m(&srec_vec);
    // The format is set by hand, as if recognition had already happened. Asking for that format
    // succeeds and asking for another fails, and A's zero calls at the end show that neither one
    // started a search.
    m.zfile->format = zorv_object;
    EXPECT_TRUE(zorv_check_format(m.zfile, zorv_object));
    EXPECT_FALSE(zorv_check_format(m.zfile, zorv_archive));
    EXPECT_EQ(m.zfile->lto_type, lto_non_ir_object);
  }
  EXPECT_EQ(a.calls, 0);
}

// A file open both ways may be recognised, unlike one open only for writing, and success also
// marks its output as begun.
TEST(Format, ReadWriteFilesBeginTheirOutput) {
  fake_list fl;
  fl.add("A", outcome::object);
  fl.install();
  memory_file m(&srec_vec, both_direction);
  ASSERT_TRUE(zorv_check_format(m.zfile, zorv_object));
  EXPECT_TRUE(m.zfile->output_begun);
}

// A try that turned the file into an in-memory one and failed: the file's own
// stream comes back.
TEST(Format, IoReplacedByATryIsRestored) {
  char path[] = "/tmp/format_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abcdef", 6), 6);
  close(fd);

  fake_list fl;
  fake &a = fl.add("A", outcome::fail);
  // Replaces the shared recogniser for objects only, so A's counters do not move. It swaps in a
  // zeroed memory stream and then reports a wrong format without undoing anything; putting the
  // stream back is left to the library.
  a.target.check_format[zorv_object] = [](zorv *zfile) -> zorv_cleanup {
    auto *bim = static_cast<zorv_in_memory *>(zorv_zalloc(zfile, sizeof(zorv_in_memory)));
    zfile->iovec = &_zorv_memory_iovec;
    zfile->stream = bim;
    zfile->flags |= FILE_IN_MEMORY;
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  };
  fake &b = fl.add("B", outcome::object);
  fl.install();

  zorv *zfile = zorv_openr(path, nullptr);
  ASSERT_NE(zfile, nullptr);
  // Noted before the search, as the file's own operations must be the ones in place afterwards.
  const zorv_iovec *iovec = zfile->iovec;
  ASSERT_TRUE(zorv_check_format(zfile, zorv_object));
  EXPECT_EQ(zfile->target, &b.target);
  EXPECT_EQ(zfile->iovec, iovec);
  EXPECT_EQ(zfile->flags & FILE_IN_MEMORY, 0u);
  // The file's own stream reads it again.
  char buf[3] = {};
  // Two bytes from offset 2 of "abcdef" are "cd"; the third byte of the zeroed buffer ends the
  // string.
  ASSERT_EQ(zorv_seek(zfile, 2, SEEK_SET), 0);
  ASSERT_EQ(zorv_read(buf, 2, zfile), 2u);
  EXPECT_STREQ(buf, "cd");
  zfile->target = &srec_vec;
  zorv_close(zfile);
  unlink(path);
}

// No fake_list is installed, so the library's own targets are searched. Each format gets a fresh
// descriptor, and the target it started with must be back after the failure.
TEST(Format, UnknownBytesAreNotRecognisedByTheRealTargets) {
  for (zorv_format f : {zorv_object, zorv_archive, zorv_core}) {
    memory_file m(&riscv_elf64_vec, read_direction, "not an object file at all");
    EXPECT_FALSE(zorv_check_format(m.zfile, f)) << zorv_format_name(f);
    EXPECT_EQ(zorv_get_error(), zorv_error_file_not_recognized);
    EXPECT_EQ(m.zfile->target, &riscv_elf64_vec);
  }
}

TEST(Format, FormatNames) {
  EXPECT_STREQ(zorv_format_name(zorv_unknown), "unknown");
  EXPECT_STREQ(zorv_format_name(zorv_object), "object");
  EXPECT_STREQ(zorv_format_name(zorv_archive), "archive");
  EXPECT_STREQ(zorv_format_name(zorv_core), "core");
  EXPECT_STREQ(zorv_format_name(zorv_format(4)), "invalid");
}

// ---------------------------------------------------------------------------
// LTO type

TEST(Format, LtoType) {
  // The LTO header: u16 major, u16 minor, u8 slim, u8 pad, u16 flags.
  static const zorv_byte slim[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  // Only the second byte of the major number is set, which makes it 256 in little-endian order. A
  // reader that looked at the first byte alone would wrongly take it for 0.
  static const zorv_byte fat[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  // The minor number and the slim byte are both set, so the zero major number alone must rule this
  // header out.
  static const zorv_byte no_major[8] = {0, 0, 7, 0, 1, 0, 0, 0};
  struct section {
    const char *name;
    const zorv_byte *contents; // nullptr: no contents
  };
  // lto_non_object in a row means that the call left the type undecided. An object-only section
  // makes the object mixed on either side of the header, and being an executable matters only for
  // an ELF target, as the last two rows show.
  struct row {
    const char *what;
    std::vector<section> sections;
    const zorv_target *target;
    flagword flags;
    unsigned expected;
    const char *object_only; // the section recorded, or nullptr
  } rows[] = {
      {"no sections", {}, &srec_vec, 0, lto_non_ir_object, nullptr},
      {"plain object", {{".text", nullptr}}, &srec_vec, 0, lto_non_ir_object, nullptr},
      {"slim",
       {{".text", nullptr}, {".gnu.lto_.lto.123", slim}},
       &srec_vec,
       0,
       lto_slim_ir_object,
       nullptr},
      {"fat", {{".gnu.lto_.lto.x", fat}}, &srec_vec, 0, lto_fat_ir_object, nullptr},
      {"major 0 is no header",
       {{".gnu.lto_.lto.x", no_major}},
       &srec_vec,
       0,
       lto_non_ir_object,
       nullptr},
      {"only the first header counts",
       {{".gnu.lto_.lto.a", fat}, {".gnu.lto_.lto.b", slim}},
       &srec_vec,
       0,
       lto_fat_ir_object,
       nullptr},
      {"unreadable header",
       {{".gnu.lto_.lto.a", nullptr}, {".gnu.lto_.lto.b", slim}},
       &srec_vec,
       0,
       lto_slim_ir_object,
       nullptr},
      {"object-only section first",
       {{".gnu_object_only", nullptr}, {".gnu.lto_.lto.x", slim}},
       &srec_vec,
       0,
       lto_mixed_object,
       ".gnu_object_only"},
      {"object-only after a header",
       {{".gnu.lto_.lto.x", slim}, {".gnu_object_only", nullptr}},
       &srec_vec,
       0,
       lto_mixed_object,
       ".gnu_object_only"},
      {"shared object: undecided",
       {{".gnu.lto_.lto.x", slim}},
       &srec_vec,
       FILE_DYNAMIC,
       lto_non_object,
       nullptr},
      {"ELF executable: undecided",
       {{".gnu.lto_.lto.x", slim}},
       &elf64_le_vec,
       FILE_EXEC,
       lto_non_object,
       nullptr},
      {"executable of another flavour",
       {{".gnu.lto_.lto.x", slim}},
       &srec_vec,
       FILE_EXEC,
       lto_slim_ir_object,
       nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    memory_file m(r.target);
    // The row's target is put back after the sections are made, because the decision under test
    // depends on its flavour.
    m.zfile->target = &srec_vec; // generic section operations for making them
    for (const section &s : r.sections) {
      flagword flags = r.sections.empty() ? 0 : SEC_HAS_CONTENTS | SEC_IN_MEMORY;
      asection *sec = zorv_make_section_anyway_with_flags(m.zfile, s.name, flags);
      ASSERT_NE(sec, nullptr);
      if (s.contents != nullptr) {
        sec->contents = const_cast<zorv_byte *>(s.contents);
        sec->size = 8;
      } else {
        sec->size = 2; // too short for a header
        // Two bytes of a good slim header: if the size were ignored, the row with an unreadable
        // header would stop here instead of going on to the next section.
        sec->contents = const_cast<zorv_byte *>(slim);
      }
    }
    m.zfile->target = r.target;
    m.zfile->format = zorv_object;
    // Added to the flags already there, so the descriptor stays marked as an in-memory file.
    m.zfile->flags |= r.flags;
    zorv_set_lto_type(m.zfile);
    EXPECT_EQ(m.zfile->lto_type, r.expected);
    if (r.object_only != nullptr) {
      ASSERT_NE(m.zfile->object_only_section, nullptr);
      EXPECT_STREQ(m.zfile->object_only_section->name, r.object_only);
    } else {
      EXPECT_EQ(m.zfile->object_only_section, nullptr);
    }
    // Decided once: a later call does not change it.
    m.zfile->lto_type = lto_fat_ir_object;
    zorv_set_lto_type(m.zfile);
    EXPECT_EQ(m.zfile->lto_type, lto_fat_ir_object);
    for (asection *s = m.zfile->sections; s != nullptr; s = s->next)
      s->contents = nullptr; // not ours to free
  }
}

} // namespace
