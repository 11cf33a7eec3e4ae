// Section matching and mapping: which rule takes which input section, in
// which order, and what the output sections become.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linker/qkmapping.h"
#include "tests/unit/linker/mapping_fixture.h"
#include "utility/thread-pool.h"

namespace {

using mapping_fixture::MapTest;
using strings = std::vector<std::string>;

// The flag sets build on one base of allocated, loaded sections with contents. Several rows depend
// on the exact bits: SEC_ALLOC decides whether a section survives when section headers are left
// out, and SEC_READONLY decides the ONLY_IF constraints.
constexpr flagword code = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_CODE | SEC_READONLY;
constexpr flagword data = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA;
// This differs from data only in SEC_READONLY, so when a test swaps one for the other, a changed
// result can come from nothing but that bit.
constexpr flagword rodata = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA | SEC_READONLY;

TEST(NameMatch, PatternsAndNames) {
  struct row {
    const char *pattern;
    const char *name;
    bool match;
  };
  const row rows[] = {
      {".text.*", ".text.foo", true}, // literal of four or more, then "*"
      {".text.*", ".text.", true},
      {".text.*", ".text", false},
      {".tex*", ".te", false}, // a name shorter than the literal
      {".tex*", ".tex", true},
      {"abc*", "abcd", true}, // three characters: fnmatch
      {"ab*", "xb", false},
      {".text", ".text", true}, // no wildcard: plain comparison
      {".text", ".textx", false},
      {"[.]data", ".data", true},
      {".d?ta", ".data", true},
      {"*", "", true},
      {".text.*.cold", ".text.f.cold", true},
      {".text.*.cold", ".text.f.hot", false},
  };
  // name_match returns zero for a match, as fnmatch does, so the comparison with zero turns its
  // result into the row's bool.
  for (const row &r : rows)
    EXPECT_EQ(name_match(r.pattern, r.name) == 0, r.match) << r.pattern << " vs " << r.name;
}

// A result of -1 stands for no priority: the name has no number, has other characters before or
// after the digits, or has a number too large for an int. 2147483647 is still accepted and one
// more is not. For .ctors.00100 the sum is 65535 - 100 = 65435, with the leading zeros read as
// decimal.
TEST(InitPriority, FromSectionNames) {
  struct row {
    const char *name;
    int priority;
  };
  const row rows[] = {
      {".init_array.00100", 100},
      {".fini_array.7", 7},
      {".ctors.00100", 65435}, // 65535 minus the number
      {".dtors.5", 65530},
      {".ctors.foo.7", 7}, // only ".ctors" itself counts down
      {".init_array", -1},
      {".init_array.12a", -1},
      {".init_array.x1", -1},
      {".init_array.", -1},
      {".init_array.2147483647", 2147483647},
      {".init_array.2147483648", -1},
      {".init_array.99999999999999999999999", -1},
  };
  for (const row &r : rows) {
    // The section is zeroed and given only a name, so the priority can come from nowhere else.
    asection sec{};
    sec.name = r.name;
    EXPECT_EQ(get_init_priority(&sec), r.priority) << r.name;
  }
}

TEST_F(MapTest, RulesPlaceSectionsAndDiscard) {
  script("SECTIONS { .text : { *(.text .text.*) } .data : { *(.data) } "
         "/DISCARD/ : { *(.comment) } }");
  zorv *a = file("a.o");
  asection *text = section(a, ".text");
  section(a, ".text.foo");
  asection *d = section(a, ".data", data);
  asection *comment = section(a, ".comment", SEC_HAS_CONTENTS);
  // No rule in the script matches this name. It is here to tell a section that was never matched,
  // whose output_section stays null, from a discarded one, which points at the absolute section.
  asection *other = section(a, ".other");
  zorv *b = file("b.o");
  section(b, ".text");
  map();

  // The single rule has two patterns, yet its list runs file by file: both sections of a.o come
  // before the one of b.o.
  EXPECT_EQ(placed(".text"), (strings{"a.o:.text", "a.o:.text.foo", "b.o:.text"}));
  EXPECT_EQ(placed(".data"), (strings{"a.o:.data"}));
  EXPECT_EQ(text->output_section, os(".text")->zorv_section);
  EXPECT_EQ(d->output_section, os(".data")->zorv_section);
  EXPECT_EQ(comment->output_section, zorv_abs_section_ptr);
  EXPECT_EQ(other->output_section, nullptr); // an orphan
  EXPECT_TRUE(placed("/DISCARD/").empty());
  // The output section collects the inputs in its map list, in order.
  asection *osec = os(".text")->zorv_section;
  // The head is the first input and the tail the last. The tail is recognised by its owner, since
  // b.o has just one section.
  EXPECT_EQ(osec->map_head.s, text);
  EXPECT_EQ(osec->map_tail.s->owner, b);
}

TEST_F(MapTest, SectionMatchedTwiceIsAddedOnce) {
  // The trie reaches the rule at ".text." and at ".text.f", and both specs
  // match each time.
  script("SECTIONS { .text : { *(.text.* .text.f*) } }");
  zorv *a = file("a.o");
  section(a, ".text.foo");
  section(a, ".text.bar");
  map();
  // .text.foo matches both specs and .text.bar only the first, yet each is listed once, in the
  // order of the file. Without a check for sections already added, .text.foo would be repeated.
  EXPECT_EQ(placed(".text"), (strings{"a.o:.text.foo", "a.o:.text.bar"}));
}

// .x.special matches both rules. It is created after .x.one, so its place in .a follows from the
// order of the statements in the script and not from the order of the inputs.
TEST_F(MapTest, FirstRuleWins) {
  script("SECTIONS { .a : { *(.x.special) } .b : { *(.x.*) } }");
  zorv *a = file("a.o");
  section(a, ".x.one");
  section(a, ".x.special");
  map();
  EXPECT_EQ(placed(".a"), (strings{"a.o:.x.special"}));
  EXPECT_EQ(placed(".b"), (strings{"a.o:.x.one"}));
}

// One sort to try: the rule is the text between the braces of .out, the sections are created in
// the order given, and the expected names leave out the file prefix, which the test body adds.
struct sort_case {
  const char *rule;
  std::vector<std::pair<const char *, uint32_t>> sections; // name, alignment power
  strings expected;
};

// The parameter interface is mixed into the mapping fixture, so each sort_case runs as a test of
// its own with a fresh SetUp and TearDown.
class SortTest : public MapTest, public ::testing::WithParamInterface<sort_case> {};

TEST_P(SortTest, Order) {
  const sort_case &c = GetParam();
  // The script text is put together at run time, so it goes through keep, while scripts written as
  // literals are passed directly.
  script(keep(std::string("SECTIONS { .out : { ") + c.rule + " } }"));
  zorv *a = file("a.o");
  for (auto &[name, align] : c.sections)
    section(a, name, code, align);
  map();
  // placed reports file and section together. Every section here belongs to a.o, so the same
  // prefix on each expected name is enough.
  strings expected;
  for (const std::string &e : c.expected)
    expected.push_back("a.o:" + e);
  EXPECT_EQ(placed(".out"), expected) << c.rule;
}

// The mixed case near the end shows why two orders in one rule give neither. .b.x is placed first;
// .a.z goes before it by name; .b.y, aligned 3, goes before both by alignment, 3 against 0 and 1;
// .a.y goes before the other three by name. The result is .a.y, .b.y, .a.z, .b.x.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SortTest,
    ::testing::Values(
        sort_case{"*(SORT_BY_NAME(.text.*))",
                  {{".text.c", 0}, {".text.a", 0}, {".text.b", 0}},
                  {".text.a", ".text.b", ".text.c"}},
        sort_case{"*(REVERSE(SORT_BY_NAME(.text.*)))",
                  {{".text.c", 0}, {".text.a", 0}, {".text.b", 0}},
                  {".text.c", ".text.b", ".text.a"}},
        // Larger alignment first; equal alignments keep input order.
        sort_case{"*(SORT_BY_ALIGNMENT(.text.*))",
                  {{".text.a", 2}, {".text.b", 4}, {".text.c", 2}, {".text.d", 4}},
                  {".text.b", ".text.d", ".text.a", ".text.c"}},
        sort_case{"*(SORT_BY_NAME(SORT_BY_ALIGNMENT(.text.*)))",
                  {{".text.b", 2}, {".text.a", 2}, {".text.a", 4}},
                  {".text.a", ".text.a", ".text.b"}},
        sort_case{"*(SORT_BY_INIT_PRIORITY(.init_array.*))",
                  {{".init_array.00200", 0}, {".init_array.00100", 0}, {".init_array.00300", 0}},
                  {".init_array.00100", ".init_array.00200", ".init_array.00300"}},
        // .ctors counts down: 00200 is the higher priority.
        sort_case{"*(SORT_BY_INIT_PRIORITY(.ctors.*))",
                  {{".ctors.00100", 0}, {".ctors.00200", 0}},
                  {".ctors.00200", ".ctors.00100"}},
        // Without a number both fall back to the name.
        sort_case{"*(SORT_BY_INIT_PRIORITY(.init_array*))",
                  {{".init_array.b", 0}, {".init_array.00100", 0}, {".init_array.a", 0}},
                  {".init_array.00100", ".init_array.a", ".init_array.b"}},
        // An unsorted spec of the same rule goes at the end, in match order.
        sort_case{"*(SORT_BY_NAME(.text.*) .data.*)",
                  {{".text.b", 0}, {".data.x", 0}, {".text.a", 0}, {".data.w", 0}},
                  {".text.a", ".text.b", ".data.x", ".data.w"}},
        // Different orders in one rule: each match descends by its own.
        sort_case{"*(SORT_BY_NAME(.a.*) SORT_BY_ALIGNMENT(.b.*))",
                  {{".b.x", 1}, {".a.z", 0}, {".b.y", 3}, {".a.y", 0}},
                  {".a.y", ".b.y", ".a.z", ".b.x"}},
        sort_case{
            "*(SORT_NONE(.text.*))", {{".text.c", 0}, {".text.a", 0}}, {".text.c", ".text.a"}}));

TEST_F(MapTest, LargeSortIsStable) {
  // Many sections, few names, given in an order that is mostly sorted:
  // sorted by name, equal names in input order.
  script("SECTIONS { .out : { *(SORT_BY_NAME(.s.*)) } }");
  std::vector<std::pair<std::string, std::string>> input; // name, file
  // The seed is fixed and unsigned arithmetic wraps, so the names drawn below are the same on each
  // run and a failure can be repeated.
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245 + 12345;
    // The first 2000 entries form ten sorted runs of 200: i = 399 gives 1 and i = 1999 gives 9.
    // The last 1000 draw a digit from the upper bits of the seed. With single digits, string order
    // and number order agree.
    int name = i < 2000 ? i / 200 : int((seed >> 16) % 10);
    input.emplace_back(".s." + std::to_string(name), "f" + std::to_string(i) + ".o");
  }
  // Each section gets a file of its own, so an entry such as "f7.o:.s.0" names one input and equal
  // section names can still be told apart.
  for (auto &[name, f] : input)
    section(file(keep(f)), keep(name));
  map();
  std::vector<size_t> order(input.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // std::sort does not keep equal elements in order, so the index breaks ties. That makes the
  // order total and equal to what a stable sort by name would give, worked out apart from the
  // linker's own sort.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return input[a].first != input[b].first ? input[a].first < input[b].first : a < b;
  });
  strings want;
  for (size_t i : order)
    want.push_back(input[i].second + ":" + input[i].first);
  EXPECT_EQ(placed(".out"), want);
}

TEST_F(MapTest, FilesSortedByName) {
  script("SECTIONS { .out : { SORT_BY_NAME(*)(.text) } }");
  // The files are created out of order, c, a, b. The section names are all the same, so only
  // sorting on the file name can give the expected list.
  for (const char *n : {"c.o", "a.o", "b.o"})
    section(file(n), ".text");
  map();
  EXPECT_EQ(placed(".out"), (strings{"a.o:.text", "b.o:.text", "c.o:.text"}));
}

TEST_F(MapTest, SortSectionOptionAppliesDefaultSort) {
  struct row {
    sort_type option;
    const char *rule;
    strings expected;
  };
  // The rule is the same in each row and asks for no sort itself, so the option alone has to
  // account for the difference in order.
  const row rows[] = {
      {sort_by_name, "*(.t.*)", {"a.o:.t.a", "a.o:.t.b", "a.o:.t.c"}},
      {sort_by_alignment, "*(.t.*)", {"a.o:.t.b", "a.o:.t.c", "a.o:.t.a"}},
      {sort_none, "*(.t.*)", {"a.o:.t.c", "a.o:.t.a", "a.o:.t.b"}},
  };
  for (const row &r : rows) {
    // gtest has already run SetUp once for this test, so each row tears that state down before
    // building its own. The TearDown that gtest runs at the end then closes the last row. Options
    // are set after SetUp and before map, which reads them.
    TearDown();
    SetUp();
    sort_section = r.option;
    script(keep(std::string("SECTIONS { .out : { ") + r.rule + " } }"));
    zorv *a = file("a.o");
    // Names and alignments are chosen so that the three orders differ: by name a, b, c; by falling
    // alignment b (3), c (2), a (0); as created c, a, b.
    section(a, ".t.c", code, 2);
    section(a, ".t.a", code, 0);
    section(a, ".t.b", code, 3);
    map();
    EXPECT_EQ(placed(".out"), r.expected) << r.rule;
  }
}

TEST_F(MapTest, UpdateWildStatementsCombinesSorts) {
  struct row {
    sort_type option;
    const char *name;
    sort_type written;
    sort_type result;
  };
  // The sort written in the script stays the primary key and the option becomes the secondary one,
  // so a written name sort with the alignment option gives sort_by_name_alignment. An option equal
  // to the written sort adds nothing, and keep-order and init-priority are left as they are.
  const row rows[] = {
      {sort_by_name, ".x", sort_none, sort_by_name},
      {sort_by_alignment, ".x", sort_none, sort_by_alignment},
      {sort_by_alignment, nullptr, sort_none, sort_by_alignment},
      {sort_by_alignment, ".x", sort_by_name, sort_by_name_alignment},
      {sort_by_name, ".x", sort_by_alignment, sort_by_alignment_name},
      {sort_by_name, ".x", sort_by_name, sort_by_name},
      {sort_by_name, ".x", sort_keep_order, sort_keep_order},
      {sort_by_alignment, ".x", sort_by_init_priority, sort_by_init_priority},
      {sort_none, ".x", sort_none, sort_none},
      // The order of .init and .fini pieces is the order of the code.
      {sort_by_name, ".init", sort_none, sort_none},
      {sort_by_alignment, ".fini", sort_by_name, sort_by_name},
  };
  for (const row &r : rows) {
    // The spec and the statement live on the stack and are zeroed, so each list has one entry and
    // ends in null. The kind must be set before the call, since it tells the function which member
    // of the statement union it was given.
    wildcard_list spec{};
    spec.section_pattern.name = r.name;
    spec.section_pattern.sorted = r.written;
    lang_wild_statement_type wild{};
    wild.header.kind = lang_wild_statement_enum;
    wild.section_list = &spec;
    sort_section = r.option;
    update_wild_statements(reinterpret_cast<lang_statement_union_type *>(&wild));
    EXPECT_EQ(spec.section_pattern.sorted, r.result) << r.option << " " << r.written;
    // True for .init and .fini, whose second character is not 'x'. A spec without a name counts as
    // ordinary, and the null test must come first because the name is indexed after it.
    const bool special = r.name != nullptr && r.name[0] == '.' && r.name[1] != 'x';
    // The flag follows the option and the name, not the resulting sort: a keep-order spec still
    // sets it, while .fini written with a name sort does not.
    EXPECT_EQ(bool(wild.any_specs_sorted), r.option != sort_none && !special);
  }
}

TEST_F(MapTest, ArchiveMemberFileSpecs) {
  struct row {
    const char *rule;
    strings expected;
  };
  // A colon separates archive from member. With nothing before it only files outside archives
  // match, and with nothing after it any member does. Without a colon the pattern may match a
  // plain file, a member or the archive itself, so printf.o takes from both archives and libm.a
  // takes its member.
  const row rows[] = {
      {"libc.a:printf.o(.text)", {"libc.a(printf.o):.text"}},
      {":crt0.o(.text)", {"crt0.o:.text"}},
      // Members in archive order, not load order.
      {"libc.a:(.text)", {"libc.a(crt0.o):.text", "libc.a(printf.o):.text"}},
      {"*c.a:*(.text)", {"libc.a(crt0.o):.text", "libc.a(printf.o):.text"}},
      {"printf.o(.text)", {"libc.a(printf.o):.text", "libm.a(printf.o):.text"}},
      {"libm.a(.text)", {"libm.a(printf.o):.text"}},
      {"*crt0.o(.text)", {"crt0.o:.text", "libc.a(crt0.o):.text"}},
      {"EXCLUDE_FILE(*libc.a:printf.o) *(.text)",
       {"crt0.o:.text", "libc.a(crt0.o):.text", "libm.a(printf.o):.text"}},
      {"EXCLUDE_FILE(:crt0.o) *(.text)",
       {"libc.a(crt0.o):.text", "libc.a(printf.o):.text", "libm.a(printf.o):.text"}},
      {"*(EXCLUDE_FILE(libm.a:) .text)",
       {"crt0.o:.text", "libc.a(crt0.o):.text", "libc.a(printf.o):.text"}},
      {"EXCLUDE_FILE(libc.a) *(.text)", {"crt0.o:.text", "libm.a(printf.o):.text"}},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    script(keep(std::string("SECTIONS { .out : { ") + r.rule + " } }"));
    section(file("crt0.o"), ".text");
    zorv *libc = archive("libc.a");
    zorv *libm = archive("libm.a");
    // The last argument is the member's place in its archive. printf.o is loaded first but sits at
    // 200, behind crt0.o at 100, so the expected lists name crt0.o first.
    section(member(libc, "printf.o", 200), ".text");
    section(member(libc, "crt0.o", 100), ".text");
    section(member(libm, "printf.o", 100), ".text");
    map();
    EXPECT_EQ(placed(".out"), r.expected) << r.rule;
  }
}

// Enough sections for the pool's threads to match the files: whatever
// their number, every rule takes the same sections in the same order as
// matching file by file on one thread does.
TEST_F(MapTest, MatchesFoundByThreadsAreAddedInTheOrderOfOneThread) {
  // The thread count is shared by the whole process, so it is put back at the end and later tests
  // run with the number they would have had.
  const unsigned saved_threads = util_thread_count();
  // Filled by the pass with one thread, which comes first in the list of counts; the later passes
  // are compared with it.
  std::vector<strings> first;
  for (unsigned threads : {1u, 2u, 3u, 16u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    TearDown();
    SetUp();
    util_set_thread_count(threads);
    // The rules overlap on purpose. .a leaves out one member of libc.a, .b has two statements that
    // can match the same section of libc.a, and .c takes what the others left, such as .text.b0 of
    // crt0.o.
    script("SECTIONS { .a : { EXCLUDE_FILE(*libc.a:printf.o) *(.text.a*) } "
           ".b : { libc.a:(.text.b* .text.c1*) *(EXCLUDE_FILE(crt0.o) .text.b*) } "
           ".c : { *(.text*) } }");
    zorv *crt0 = file("crt0.o");
    zorv *libc = archive("libc.a");
    zorv *libm = archive("libm.a");
    zorv *members[] = {member(libc, "printf.o", 200), member(libc, "crt0.o", 100),
                       member(libm, "printf.o", 100)};
    // Each file gets its three kinds in turn, so the sections of one rule are spread through the
    // file and lie between those of the others.
    for (zorv *f : {crt0, members[0], members[1], members[2]})
      for (int i = 0; i < 400; ++i)
        for (const char *kind : {".text.a", ".text.b", ".text.c"})
          section(f, keep(kind + std::to_string(i)));
    map();
    // The lists hold their own strings, so they stay valid when the next pass tears the fixture
    // down.
    std::vector<strings> now = {placed(".a"), placed(".b"), placed(".c")};
    // Every rule takes some, and every section is taken.
    size_t total = 0;
    for (const strings &taken : now) {
      EXPECT_FALSE(taken.empty());
      total += taken.size();
    }
    // Four files with 400 sections of three kinds make 4800. A lost section would lower the sum
    // and one taken by two rules would raise it.
    EXPECT_EQ(total, 4u * 400 * 3);
    if (first.empty())
      first = now;
    else
      EXPECT_TRUE(now == first);
  }
  util_set_thread_count(saved_threads);
}

TEST_F(MapTest, FileInExcludeList) {
  zorv *plain = file("crt0.o");
  zorv *libc = archive("libc.a");
  zorv *m = member(libc, "printf.o", 1);
  // The exclude check works on the linker's input statement for a file, which is reached through
  // usrdata.
  auto *plain_st = static_cast<lang_input_statement_type *>(plain->usrdata);
  auto *member_st = static_cast<lang_input_statement_type *>(m->usrdata);
  struct row {
    const char *name;
    bool plain_excluded;
    bool member_excluded;
  };
  // A lone ":" has nothing on either side: it asks for a file outside any archive and puts no
  // limit on its name, so it excludes crt0.o but not the member. ":printf.o" excludes neither,
  // since the only printf.o is in an archive.
  const row rows[] = {
      {"crt0.o", true, false},
      {"libc.a", false, true},
      {"*.o", true, true},
      {"libc.a:", false, true},
      {":crt0.o", true, false},
      {":printf.o", false, false},
      {"libc.a:printf.o", false, true},
      {"libm.a:printf.o", false, false},
      {":", true, false},
  };
  for (const row &r : rows) {
    // The null first field ends the list, so each pattern is tried alone.
    name_list n{nullptr, r.name};
    EXPECT_EQ(file_in_exclude_list(&n, plain_st), r.plain_excluded) << r.name;
    EXPECT_EQ(file_in_exclude_list(&n, member_st), r.member_excluded) << r.name;
  }
  // A null list is valid and excludes nothing.
  EXPECT_FALSE(file_in_exclude_list(nullptr, plain_st));
}

TEST_F(MapTest, OnlyIfConstraints) {
  struct row {
    flagword flags;
    int taker; // which of the two statements gets the section
  };
  // A read-only section satisfies the first statement. A writable one fails it, which disables
  // that statement and lets the second take the section.
  const row rows[] = {{rodata, 0}, {data, 1}};
  for (const row &r : rows) {
    TearDown();
    SetUp();
    script("SECTIONS { .a : ONLY_IF_RO { *(.x) } .a : ONLY_IF_RW { *(.x) } .b : { *(.x) } }");
    asection *x = section(file("a.o"), ".x", r.flags);
    map();
    // Both statements are called .a, so a lookup by name can't tell them apart and the chain is
    // walked instead. Its head is not one of the script's sections; the first .a comes right after
    // it.
    lang_output_section_statement_type *ro = output_section_chain.head->next_os;
    lang_output_section_statement_type *rw = ro->next_os;
    lang_output_section_statement_type *taker = r.taker == 0 ? ro : rw;
    lang_output_section_statement_type *other = r.taker == 0 ? rw : ro;
    EXPECT_EQ(placed(taker), (strings{"a.o:.x"}));
    EXPECT_EQ(x->output_section, taker->zorv_section);
    EXPECT_EQ(other->constraint, lang_constraint_disabled);
    EXPECT_NE(taker->constraint, lang_constraint_disabled);
    // .b has no constraint and would match too. It stays empty because one of the .a statements
    // has already claimed the section.
    EXPECT_TRUE(placed(".b").empty());
  }
}

// KEEP sets its flag on the input sections that its own pattern matches. The plain pattern beside
// it in the same output section must not pass the flag on to .text.
TEST_F(MapTest, KeepMarksOnlyKeptSections) {
  script("SECTIONS { .t : { KEEP(*(.init)) *(.text) } }");
  zorv *a = file("a.o");
  asection *init = section(a, ".init");
  asection *text = section(a, ".text");
  map();
  EXPECT_NE(init->flags & SEC_KEEP, 0u);
  EXPECT_EQ(text->flags & SEC_KEEP, 0u);
}

TEST_F(MapTest, OutputFlagsMerge) {
  struct row {
    std::vector<std::pair<flagword, uint32_t>> inputs; // flags, entry size
    flagword present;
    flagword absent;
    uint32_t entsize;
  };
  constexpr flagword str = rodata | SEC_MERGE | SEC_STRINGS;
  // Merging survives only while the inputs agree. Two string sections with entry size 1 keep the
  // flags; a third with size 2, or one without SEC_STRINGS, drops both SEC_MERGE and SEC_STRINGS,
  // though the recorded entry size stays 1.
  const row rows[] = {
      {{{str, 1}, {str, 1}}, SEC_MERGE | SEC_STRINGS | SEC_READONLY, 0, 1},
      {{{str, 1}, {str, 1}, {str, 2}}, SEC_READONLY, SEC_MERGE | SEC_STRINGS, 1},
      {{{str, 1}, {rodata | SEC_MERGE, 1}}, SEC_READONLY, SEC_MERGE | SEC_STRINGS, 1},
      // Read-only only while every input is.
      {{{rodata, 0}, {data, 0}}, SEC_ALLOC | SEC_LOAD, SEC_READONLY, 0},
      {{{data, 0}, {rodata, 0}}, SEC_ALLOC | SEC_LOAD, SEC_READONLY, 0},
      // Link-once and relocation flags stay out of a final output.
      {{{rodata | SEC_LINK_ONCE | SEC_LINK_DUPLICATES_SAME_SIZE | SEC_RELOC, 0}},
       SEC_READONLY,
       SEC_LINK_ONCE | SEC_LINK_DUPLICATES | SEC_RELOC,
       0},
      {{{data | SEC_NEVER_LOAD, 0}}, SEC_LOAD, SEC_NEVER_LOAD, 0},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    script("SECTIONS { .s : { *(.s) } }");
    int i = 0;
    for (auto &[flags, entsize] : r.inputs) {
      // Each input comes from a file of its own, f0.o, f1.o and so on, so they merge in the order
      // listed. The entry size must be set before map, which compares it.
      asection *s = section(file(keep("f" + std::to_string(i++) + ".o")), ".s", flags);
      s->entsize = entsize;
    }
    map();
    asection *osec = os(".s")->zorv_section;
    ASSERT_NE(osec, nullptr);
    // All the bits in present must be set and none of those in absent. Bits in neither are not
    // checked, so a row states only what it is about.
    EXPECT_EQ(osec->flags & r.present, r.present) << std::hex << osec->flags;
    EXPECT_EQ(osec->flags & r.absent, 0u) << std::hex << osec->flags;
    EXPECT_EQ(osec->entsize, r.entsize);
  }
}

TEST_F(MapTest, AlignmentIsTheLargest) {
  script("SECTIONS { .s : { *(.s) } }");
  section(file("a.o"), ".s", code, 2);
  // The largest power, 5 or 32 bytes, is in the middle, so taking the first or the last input
  // would not pass.
  section(file("b.o"), ".s", code, 5);
  section(file("c.o"), ".s", code, 3);
  map();
  EXPECT_EQ(os(".s")->zorv_section->alignment_power, 5u);
}

TEST_F(MapTest, NoloadSections) {
  struct row {
    bool elf;
    flagword present;
    flagword absent;
  };
  // An ELF output keeps the section allocated but without contents, while other formats keep the
  // contents and drop the allocation. The input is loaded and has contents in both rows, so the
  // output's type has to override the input's flags.
  const row rows[] = {
      {true, SEC_ALLOC | SEC_NEVER_LOAD, SEC_LOAD | SEC_HAS_CONTENTS},
      {false, SEC_HAS_CONTENTS | SEC_NEVER_LOAD, SEC_LOAD | SEC_ALLOC},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    open_output(r.elf);
    script("SECTIONS { .n (NOLOAD) : { *(.n) } }");
    section(file("a.o"), ".n", data);
    map();
    flagword flags = os(".n")->zorv_section->flags;
    EXPECT_EQ(flags & r.present, r.present) << std::hex << flags;
    EXPECT_EQ(flags & r.absent, 0u) << std::hex << flags;
  }
}

TEST_F(MapTest, DataStatementTypes) {
  struct row {
    const char *type;
    uint32_t sh_type;
    flagword present;
  };
  // The script type may be a name, a number or part of READONLY, and it ends up in the section
  // header. Where no type is given the header field is still 0 after mapping.
  const row rows[] = {
      {"(TYPE = SHT_NOTE)", SHT_NOTE, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS},
      {"(TYPE = SHT_PREINIT_ARRAY)", 16, SEC_ALLOC | SEC_LOAD},
      {"(TYPE = 0x70000001)", 0x70000001, SEC_ALLOC},
      {"(READONLY (TYPE = SHT_PROGBITS))", 1, SEC_READONLY | SEC_ALLOC},
      {"(READONLY)", 0, SEC_READONLY},
      {"", 0, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    open_output(true);
    // No input file is created. The BYTE statement alone is enough for the output section to be
    // made and to get its flags.
    script(keep(std::string("SECTIONS { .n ") + r.type + " : { BYTE(1) } }"));
    map();
    asection *osec = os(".n")->zorv_section;
    ASSERT_NE(osec, nullptr) << r.type;
    EXPECT_EQ(mapping_fixture::MapTest::elf(osec)->this_hdr.sh_type, r.sh_type) << r.type;
    EXPECT_EQ(osec->flags & r.present, r.present) << r.type;
  }
}

TEST_F(MapTest, InvalidSectionTypeIsFatal) {
  open_output(true);
  script("SECTIONS { .n (TYPE = SHT_BOGUS) : { BYTE(1) } }");
  // EXPECT_EXIT runs map in a child process, so the fatal exit ends the child and not the test
  // program. The message is matched as a regular expression against the child's standard error.
  EXPECT_EXIT(map(), ::testing::ExitedWithCode(1), "invalid type for output section `.n'");
}

TEST_F(MapTest, DiscardSectionCannotBeMade) {
  // An assignment inside the braces calls for a real output section, and that is what /DISCARD/
  // can never become. With input patterns alone the name is accepted.
  script("SECTIONS { /DISCARD/ : { x = .; } }");
  EXPECT_EXIT(map(), ::testing::ExitedWithCode(1), "illegal use of `/DISCARD/' section");
}

TEST_F(MapTest, CtorsInInitArrayAreReversed) {
  struct row {
    bool elf;
    const char *out;
    const char *in;
    bool reversed;
  };
  // Reversal needs three things together: an ELF output, an output section named .init_array or
  // .fini_array, and an input named .ctors or .dtors, alone or followed by a dot. Old constructor
  // tables run from last to first and the arrays from first to last, so copying without reversal
  // would change the order of the calls.
  const row rows[] = {
      {true, ".init_array", ".ctors", true},   {true, ".init_array", ".ctors.00100", true},
      {true, ".fini_array", ".dtors.5", true}, {true, ".init_array", ".init_array.5", false},
      {true, ".init_array", ".ctorsx", false}, {true, ".ctors", ".ctors", false},
      {false, ".init_array", ".ctors", false},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    open_output(r.elf);
    script(keep(std::string("SECTIONS { ") + r.out + " : { *(" + r.in + ") } }"));
    asection *s = section(file("a.o"), r.in, data);
    map();
    EXPECT_EQ((s->flags & SEC_ELF_REVERSE_COPY) != 0, r.reversed) << r.out << " " << r.in;
  }
}

TEST_F(MapTest, CommonOutputSectionIsRemembered) {
  // .sbss comes first but does not name COMMON, so the statement that is remembered must be the
  // one holding the COMMON pattern. The test adds no common symbol; the pattern is enough.
  script("SECTIONS { .sbss : { *(.sbss) } .bss : { *(.bss) *(COMMON) } }");
  section(file("a.o"), ".bss", SEC_ALLOC);
  map();
  EXPECT_EQ(common_output_section, os(".bss"));
}

TEST_F(MapTest, UniqueSectionsStayOrphans) {
  unique_sections unique{nullptr, ".text.foo"}; // as --unique=.text.foo
  // The list must be in place before map. A section on it is left alone even though .text.*
  // matches its name, while .text.bar goes through the same rule as usual.
  unique_section_patterns = &unique;
  script("SECTIONS { .text : { *(.text.*) } }");
  zorv *a = file("a.o");
  asection *foo = section(a, ".text.foo");
  section(a, ".text.bar");
  map();
  EXPECT_EQ(placed(".text"), (strings{"a.o:.text.bar"}));
  EXPECT_EQ(foo->output_section, nullptr);
}

TEST_F(MapTest, ExcludedAndStrippedSectionsAreDiscarded) {
  struct row {
    flagword flags;
    int strip;
    bool no_section_header;
    bool discarded;
  };
  // Strip values 1 and 3 discard debugging sections and 0 and 2 keep them. Without section headers
  // a section that is not allocated is discarded, while code, which has SEC_ALLOC, stays.
  const row rows[] = {
      {code | SEC_EXCLUDE, 0, false, true},
      {SEC_DEBUGGING | SEC_HAS_CONTENTS, 1, false, true},
      {SEC_DEBUGGING | SEC_HAS_CONTENTS, 3, false, true},
      {SEC_DEBUGGING | SEC_HAS_CONTENTS, 2, false, false},
      {SEC_DEBUGGING | SEC_HAS_CONTENTS, 0, false, false},
      {SEC_HAS_CONTENTS, 0, true, true},
      {code, 0, true, false},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    link_info.strip = r.strip;
    config.no_section_header = r.no_section_header;
    script("SECTIONS { .s : { *(.s) } }");
    asection *s = section(file("a.o"), ".s", r.flags);
    map();
    if (r.discarded) {
      EXPECT_EQ(s->output_section, zorv_abs_section_ptr) << std::hex << r.flags;
      EXPECT_TRUE(placed(".s").empty());
    } else {
      EXPECT_EQ(s->output_section, os(".s")->zorv_section) << std::hex << r.flags;
    }
  }
}

TEST_F(MapTest, GroupSections) {
  struct row {
    bool resolve;
    const char *out;
    asection *expected_output; // NULL: left an orphan; else the absolute section
  };
  const row rows[] = {
      {false, ".g", nullptr},                     // kept for the output's own group
      {false, "/DISCARD/", zorv_abs_section_ptr}, // unless a rule discards it
      {true, ".g", zorv_abs_section_ptr},         // resolved groups are not written
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    link_info.resolve_section_groups = r.resolve;
    script(keep(std::string("SECTIONS { ") + r.out + " : { *(.group) } }"));
    asection *g = section(file("a.o"), ".group", SEC_GROUP);
    map();
    EXPECT_EQ(g->output_section, r.expected_output) << r.resolve << " " << r.out;
    // Whether the group is left alone or discarded, it never shows up in a statement's list.
    EXPECT_TRUE(placed(r.out).empty());
  }
}

TEST_F(MapTest, NonContiguousRegionsTakeASectionTwice) {
  struct row {
    bool non_contiguous;
    strings in_b;
  };
  // Normally the first rule claims the section and .b stays empty. With non-contiguous regions
  // both statements list it, so that it can still go to .b if it does not fit in the region of .a.
  const row rows[] = {{false, {}}, {true, {"a.o:.x"}}};
  for (const row &r : rows) {
    TearDown();
    SetUp();
    link_info.non_contiguous_regions = r.non_contiguous;
    script("SECTIONS { .a : { *(.x) } .b : { *(.x) } }");
    section(file("a.o"), ".x", data);
    map();
    EXPECT_EQ(placed(".a"), (strings{"a.o:.x"}));
    EXPECT_EQ(placed(".b"), r.in_b);
  }
}

TEST_F(MapTest, AddrMakesTheOutputSectionEarly) {
  struct row {
    const char *assignment;
    bool made;
  };
  // ADDR and LOADADDR need a section to refer to, also when they are buried in a larger expression
  // such as the sum here. SIZEOF does not make one.
  const row rows[] = {{"x = ADDR(.c);", true},
                      {"x = LOADADDR(.c) + 4;", true},
                      {"x = SIZEOF(.c);", false},
                      {"x = 1;", false}};
  for (const row &r : rows) {
    TearDown();
    SetUp();
    // The pattern in .c matches nothing, so only the expression in .a can cause its output section
    // to be made. .a gets one in each row because it holds an assignment.
    script(keep(std::string("SECTIONS { .a : { ") + r.assignment + " } .c : { *(.nothing) } }"));
    map();
    EXPECT_NE(os(".a")->zorv_section, nullptr);
    EXPECT_EQ(os(".c")->zorv_section != nullptr, r.made) << r.assignment;
  }
}

TEST_F(MapTest, AddressStatementMakesItsSection) {
  // There is no script here: the address statement alone has to create .text and its output
  // section, and the address must be kept as the expression 0x1000.
  lang_section_start(".text", exp_new_integer(0x1000), nullptr);
  map();
  lang_output_section_statement_type *text = os(".text");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(text->zorv_section, nullptr);
  ASSERT_NE(text->addr_tree, nullptr);
  EXPECT_EQ(text->addr_tree->u.value.value, 0x1000u);
}

TEST_F(MapTest, JustSymbolsFilesAreNotMatched) {
  script("SECTIONS { .text : { *(.text) } }");
  zorv *a = file("a.o");
  // The flag is set on the file's statement before map runs. Such a file only supplies symbol
  // values, so its .text stays unplaced even though the rule matches the name.
  static_cast<lang_input_statement_type *>(a->usrdata)->flags.just_syms = 1;
  asection *s = section(a, ".text");
  map();
  EXPECT_EQ(s->output_section, nullptr);
  EXPECT_TRUE(placed(".text").empty());
}

} // namespace
