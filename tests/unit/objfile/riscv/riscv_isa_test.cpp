// ISA strings: parsing with its messages, default versions, implied
// extensions, conflicts, the canonical order and text, change lists, and the
// list operations underneath.
#include "objfile/riscv/riscv-isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Holds the reported texts for the whole test program, because `collect` receives a format and its
// arguments and has no place for a pointer to a particular parser. Tests compare the entire
// vector, so both the order and the number of messages matter.
std::vector<std::string> &messages() {
  static std::vector<std::string> texts;
  return texts;
}

// The parser's error callback. It formats the text at once, since the arguments may point at
// storage that is gone by the time a test looks at the messages.
void collect(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[512];
  // `vsnprintf` bounds the write and always terminates the text, so a message longer than 511
  // characters is cut. An expected text of that length would therefore not match.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  messages().push_back(buf);
}

// A parser over a list of its own.
struct isa_parse {
  // Value-initialised so that head, tail and the cached string start out null, which is the empty
  // list that later inserts build on.
  riscv_isa_list list{};
  unsigned xlen = 0;
  riscv_spec_class spec;
  // Declared last because it is built from the addresses of `list` and `xlen` and `spec` above it.
  // The parser works through those pointers, so a result appears directly in this object's own
  // members.
  riscv_isa_parser parser;

  // With the default class `riscv_isa_spec_none`, an extension written without a version has no
  // default to fall back on. `reject` makes unknown prefixed names an error.
  explicit isa_parse(riscv_spec_class spec_class = riscv_isa_spec_none, bool reject = false)
      : spec(spec_class), parser{&list, collect, &xlen, &spec, reject} {
    // Each new object empties the shared message vector, including texts from an earlier object
    // that is still alive. Read the messages of one parser before constructing the next.
    messages().clear();
  }
  ~isa_parse() { riscv_isa_list_free(&list); }
  // A copy's parser would still point at the source's list, word size and class, and both
  // destructors would free the same nodes.
  isa_parse(const isa_parse &) = delete;
  isa_parse &operator=(const isa_parse &) = delete;

  bool parse(const char *isa) { return riscv_isa_parse(&parser, isa); }
  // The printer returns a heap string that the caller owns, so it is copied into a `std::string`
  // and released here. That keeps the individual tests free of cleanup code.
  std::string text(unsigned width) const {
    char *s = riscv_isa_to_string(width, &list);
    std::string t = s;
    std::free(s);
    return t;
  }
  // Relies on `xlen`, which stays 0 until a parse has stored the word size, so call it after a
  // successful parse of a string with an rv32 or rv64 prefix.
  std::string text() const { return text(xlen); }
  // Follows the `next` links from the head, so the result shows the nodes really in the list,
  // including those the printer leaves out.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (riscv_isa_extension *n = list.head; n != nullptr; n = n->next)
      v.push_back(n->name);
    return v;
  }
};

using strings = std::vector<std::string>;

// One row of the parsing table. `ok` and `said` are independent: `rv64i2p1_xfoo` succeeds yet
// reports a message, while the empty string fails without reporting one.
struct parse_case {
  const char *isa;
  bool ok;
  const char *text; // canonical form after a successful parse
  strings said;
};

TEST(RiscvIsaParse, StringsWithoutASpecificationClass) {
  // Versions read as major, `p`, minor, so `i2p1` is 2.1, and a missing minor counts as 0, so `i2`
  // prints as `i2p0`. The text can differ from the input in more than order: `rv32e2p0_i2p1_m2p0`
  // prints as `rv32e2p0_m2p0`, with no `i` after `e`.
  const parse_case cases[] = {
      {"rv32i2p1_m2p0_zba1p0", true, "rv32i2p1_m2p0_zba1p0", {}},
      // Extensions without versions are reported and left out; the rest stays.
      {"rv64imac_zicsr2p0",
       true,
       "rv64_zicsr2p0",
       {"cannot find default versions of the ISA extension `i'",
        "cannot find default versions of the ISA extension `m'",
        "cannot find default versions of the ISA extension `a'",
        "cannot find default versions of the ISA extension `c'"}},
      // g expands to extensions of unknown version: only the head is printed.
      {"rv64g", true, "rv64i-1p-1", {}},
      {"rv64i2p1zba1p0", true, "rv64i2p1_zba1p0", {}},
      {"rv64i2p1m2p0a2p1", true, "rv64i2p1_m2p0_a2p1", {}},
      {"rv64i2_m3", true, "rv64i2p0_m3p0", {}},
      // A 'p' without a digit ends the version; the 'p' is the next extension.
      {"rv64i2pm2p0",
       true,
       "rv64i2p0_m2p0",
       {"cannot find default versions of the ISA extension `p'"}},
      // "0p0" is no version at all.
      {"rv64i0p0_m2p0",
       true,
       "rv64_m2p0",
       {"cannot find default versions of the ISA extension `i'"}},
      // Versions too large for an int stay at the largest one.
      {"rv64i99999999999999999999p1", true, "rv64i2147483647p1", {}},
      {"rv32e2p0_i2p1_m2p0", true, "rv32e2p0_m2p0", {}},
      {"rv32i2p1_zcf1p0", true, "rv32i2p1_zcf1p0", {}},
      {"rv64i2p1_zve32x1p0_zvl128b1p0", true, "rv64i2p1_zve32x1p0_zvl128b1p0", {}},
      {"rv64i2p1__m2p0_", true, "rv64i2p1_m2p0", {}},
      {"rv64i2p1_sstc1p0_xfoo2p0_zba1p0", true, "rv64i2p1_zba1p0_sstc1p0_xfoo2p0", {}},
      {"rv64i2p1_xfoo", true, "rv64i2p1", {"x ISA extension `xfoo' must be set with the versions"}},
      {"rv64i2p1_zvl128b_zve32x1p0",
       true,
       "rv64i2p1_zve32x1p0",
       {"cannot find default versions of the ISA extension `zvl128b'"}},
      // zicsr and zifencei without versions are dropped without a word.
      {"rv64i2p1_zicsr_zifencei", true, "rv64i2p1", {}},

      {"RV64I", false, nullptr, {"RV64I: ISA string cannot contain uppercase letters"}},
      {"rv64i2p1_Zba1p0",
       false,
       nullptr,
       {"rv64i2p1_Zba1p0: ISA string cannot contain uppercase letters"}},
      {"rv128i", false, nullptr, {"rv128i: ISA string must begin with rv32 or rv64"}},
      {"", false, nullptr, {}},
      {"rv64", false, nullptr, {"rv64: first ISA extension must be `e', `i' or `g'"}},
      {"rv64m2p0", false, nullptr, {"rv64m2p0: first ISA extension must be `e', `i' or `g'"}},
      {"rv64i2p1_y1p0",
       false,
       nullptr,
       {"rv64i2p1_y1p0: unknown standard ISA extension or prefix class `y'"}},
      {"rv64i2p1-m",
       false,
       nullptr,
       {"rv64i2p1-m: unknown standard ISA extension or prefix class `-'"}},
      {"rv64i2p1_zfoo2p",
       false,
       nullptr,
       {"rv64i2p1_zfoo2p: invalid prefixed ISA extension `zfoo2p' ends with <number>p"}},
      {"rv64i2p1_zfoo1p2p3",
       false,
       nullptr,
       {"rv64i2p1_zfoo1p2p3: invalid prefixed ISA extension `zfoo1p' ends with <number>p"}},

      // Conflicts, each with its own message, all of them reported.
      {"rv64i2p1_zcf1p0", false, nullptr, {"rv64 does not support the `zcf' extension"}},
      {"rv64i2p1_zvl128b1p0",
       false,
       nullptr,
       {"zvl*b extensions need to enable either `v' or `zve' extension"}},
      {"rv64e1p9_h1p0", false, nullptr, {"rv64e does not support the `h' extension"}},
      {"rv32i2p1_q2p0", false, nullptr, {"rv32 does not support the `q' extension"}},
      {"rv32i2p1_q2p2", true, "rv32i2p1_q2p2", {}},
      {"rv64i2p1_q2p0", true, "rv64i2p1_q2p0", {}},
      {"rv64i2p1_zcmp1p0_zcd1p0", false, nullptr, {"zcmp' is incompatible with `d/zcd' extension"}},
      {"rv64i2p1_f2p2_zfinx1p0",
       false,
       nullptr,
       {"`zfinx' is conflict with the `f/d/q/zfh/zfhmin' extension"}},
      {"rv64i2p1_v1p0_xtheadvector1p0",
       false,
       nullptr,
       {"`xtheadvector' is conflict with the `v' extension"}},
      {"rv64e1p9_h1p0_zcf1p0",
       false,
       nullptr,
       {"rv64e does not support the `h' extension", "rv64 does not support the `zcf' extension"}},
  };
  // A fresh parser for each row keeps extensions and messages from leaking into the next one. The
  // trace adds the input string to any failure, since all rows share the same checks.
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.isa);
    isa_parse p;
    EXPECT_EQ(p.parse(c.isa), c.ok);
    EXPECT_EQ(messages(), c.said);
    // The text is compared for accepted strings alone, so the table says nothing about what a
    // rejected string leaves in the list.
    if (c.ok && c.text != nullptr) EXPECT_EQ(p.text(), c.text);
  }
}

TEST(RiscvIsaParse, WordSizeComesFromTheString) {
  isa_parse p;
  ASSERT_TRUE(p.parse("rv32i2p1"));
  EXPECT_EQ(p.xlen, 32u);
  // Constructing `q` clears the messages but leaves the list and word size of `p` untouched, since
  // each object parses into its own members.
  isa_parse q;
  ASSERT_TRUE(q.parse("rv64e2p0"));
  EXPECT_EQ(q.xlen, 64u);
  // The printer takes whatever word size it is given.
  EXPECT_EQ(q.text(32), "rv32e2p0");
}

// The same unknown name passes or fails depending on the flag alone. Names starting with `x` are
// accepted even under rejection, as `xanything` shows, whereas unknown `z` and `s` names are
// refused. The message gives the name without its version.
TEST(RiscvIsaParse, UnknownPrefixedExtensionsOnlyWhenRejected) {
  const struct {
    const char *isa;
    bool reject;
    bool ok;
    strings said;
  } cases[] = {
      {"rv64i2p1_zfoo1p0", false, true, {}},
      {"rv64i2p1_zfoo1p0",
       true,
       false,
       {"rv64i2p1_zfoo1p0: unknown prefixed ISA extension `zfoo'"}},
      {"rv64i2p1_sfoo1p0",
       true,
       false,
       {"rv64i2p1_sfoo1p0: unknown prefixed ISA extension `sfoo'"}},
      {"rv64i2p1_zba1p0_sstc1p0_xanything1p0", true, true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.isa);
    isa_parse p(riscv_isa_spec_none, c.reject);
    EXPECT_EQ(p.parse(c.isa), c.ok);
    EXPECT_EQ(messages(), c.said);
  }
}

TEST(RiscvIsaParse, DefaultVersionsComeFromTheSpecificationClass) {
  // In the last row `i2p0` is explicit and stays at 2.0, while `zba` and `v` take 1.0 by default.
  // Because `i` is below 2.1 it also brings `zifencei`, which the first row, with `i2p1`, does not
  // have. In the second row it is `g` that brings `zifencei`.
  const struct {
    riscv_spec_class spec;
    const char *isa;
    const char *text;
  } cases[] = {
      {riscv_isa_spec_20191213, "rv64imafdc",
       "rv64i2p1_m2p0_a2p1_f2p2_d2p2_c2p0_zicsr2p0_zmmul1p0_zaamo1p0_zalrsc1p0"},
      {riscv_isa_spec_20191213, "rv64gc",
       "rv64i2p1_m2p0_a2p1_f2p2_d2p2_c2p0_zicsr2p0_zifencei2p0_zmmul1p0_zaamo1p0_zalrsc1p0"},
      // Under 2.2 zicsr and zifencei have no version of their own.
      {riscv_isa_spec_2p2, "rv64imafdc",
       "rv64i2p0_m2p0_a2p0_f2p0_d2p0_c2p0_zmmul1p0_zaamo1p0_"
       "zalrsc1p0"},
      {riscv_isa_spec_20190608, "rv32ec", "rv32e1p9_c2p0"},
      // Explicit versions win over the defaults; draft rows serve every class.
      {riscv_isa_spec_20191213, "rv64i2p0_zba_v",
       "rv64i2p0_f2p2_d2p2_v1p0_zicsr2p0_zifencei2p0_zba1p0_zve32f1p0_zve32x1p0_zve64d1p0_"
       "zve64f1p0_zve64x1p0_zvl128b1p0_zvl32b1p0_zvl64b1p0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.isa);
    isa_parse p(c.spec);
    // A fatal check: printing a list from a failed parse would mislead, so the test stops at this
    // row and shows the collected messages.
    ASSERT_TRUE(p.parse(c.isa)) << ::testing::PrintToString(messages());
    EXPECT_EQ(p.text(), c.text);
  }
}

TEST(RiscvIsaParse, NoStringMeansTheDefaultEnabledExtensions) {
  isa_parse p(riscv_isa_spec_20191213);
  ASSERT_TRUE(p.parse(nullptr));
  // A null string has no rv32 or rv64 prefix to take a word size from, so the width is passed
  // explicitly. The result equals the `rv64gc` defaults of the same class without `c`.
  EXPECT_EQ(p.text(64),
            "rv64i2p1_m2p0_a2p1_f2p2_d2p2_zicsr2p0_zifencei2p0_zmmul1p0_zaamo1p0_zalrsc1p0");
  EXPECT_TRUE(messages().empty());
}

TEST(RiscvIsaParse, ImpliedExtensionsExpandInTableOrder) {
  // No class is given, so implied extensions have no known version and would be missing from the
  // printed text. The rows therefore ask for support by name. For `rv32e2p0`, `i` is found this
  // way although the printer omits it.
  const struct {
    const char *isa;
    strings present;
    strings absent;
  } cases[] = {
      // v reaches d only through zve64d; d's own row, further down, adds f.
      {"rv64i2p1_v1p0",
       {"d", "f", "v", "zicsr", "zve32f", "zve32x", "zve64d", "zve64f", "zve64x", "zvl128b",
        "zvl32b", "zvl64b"},
       {"zvl256b", "zifencei"}},
      {"rv64i2p1_zvl65536b1p0_zve32x1p0",
       {"zvl65536b", "zvl32768b", "zvl1024b", "zvl128b", "zvl64b", "zvl32b"},
       {}},
      {"rv64i2p1_zk1p0", {"zkn", "zkr", "zkt", "zbkb", "zbkc", "zbkx", "zkne", "zknd", "zknh"}, {}},
      {"rv64i2p1_shcounterenw1p0", {"h", "zicsr"}, {}},
      {"rv64i2p1_zcmt1p0", {"zca", "zicsr"}, {}},
      {"rv64i2p1_b1p0", {"zba", "zbb", "zbs"}, {"zbc"}},
      // Before 2.1, i carried zicsr and zifencei.
      {"rv64i2p0", {"zicsr", "zifencei"}, {}},
      {"rv64i1p9", {"zicsr", "zifencei"}, {}},
      {"rv64i2p1", {}, {"zicsr", "zifencei"}},
      {"rv64i3p0", {}, {"zicsr", "zifencei"}},
      {"rv32e2p0", {"i"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.isa);
    isa_parse p;
    ASSERT_TRUE(p.parse(c.isa)) << ::testing::PrintToString(messages());
    for (const std::string &name : c.present)
      EXPECT_TRUE(riscv_isa_supports(&p.parser, name.c_str())) << name;
    // The absent names guard the limits of an expansion: `v` leads down from `zvl128b` to `zvl32b`
    // but must not reach up to `zvl256b`, and `b` must not bring `zbc`.
    for (const std::string &name : c.absent)
      EXPECT_FALSE(riscv_isa_supports(&p.parser, name.c_str())) << name;
  }
}

TEST(RiscvIsaOrder, CanonicalOrderOfNames) {
  strings names = {"xfoo", "sstc", "zba", "m",      "zicsr",  "zxmbar",  "c",     "i",
                   "e",    "zfh",  "h",   "svpbmt", "xcvalu", "zvl128b", "zve32x"};
  // The comparison is three-way, while `std::sort` needs a strict less-than, so equal names must
  // yield false here.
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return riscv_isa_compare_names(a.c_str(), b.c_str()) < 0;
  });
  // Single letters come first, then `z` names, `s` names, `zxm` names and `x` names. Within the
  // `z` group the second letter follows the single-letter order before the alphabet applies:
  // `zicsr`, `zfh`, `zba`, then `zve32x` ahead of `zvl128b`.
  EXPECT_EQ(names, (strings{"e", "i", "m", "c", "h", "zicsr", "zfh", "zba", "zve32x", "zvl128b",
                            "sstc", "svpbmt", "zxmbar", "xcvalu", "xfoo"}));

  // These pairs cover what the sort does not show: letter case is ignored, so `zbA` equals `zba`,
  // and the unknown letter `y` sorts after `m` but still before prefixed names.
  const struct {
    const char *a, *b;
    int sign;
  } pairs[] = {
      {"zba", "zicsr", 1},       {"m", "zba", -1},  {"sstc", "xfoo", -1}, {"zxmfoo", "sstc", 1},
      {"zxmfoo", "xa", -1},      {"zbA", "zba", 0}, {"a", "a", 0},        {"q", "c", -1},
      {"zicsr", "zifencei", -1}, {"y", "m", 1},     {"y", "zba", -1},
  };
  for (const auto &p : pairs) {
    int r = riscv_isa_compare_names(p.a, p.b);
    // Reduces the result to -1, 0 or 1, because callers may rely on its sign but not on its size.
    // A result of -7 gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), p.sign) << p.a << " vs " << p.b;
  }
}

TEST(RiscvIsaOrder, KnownPrefixedExtensions) {
  // Single letters are not prefixed names, so `m` and `i` give false although they are valid
  // extensions. A name starting with `x` needs at least one more character, but no table entry.
  const struct {
    const char *name;
    bool known;
  } cases[] = {
      {"zba", true},    {"zicsr", true},           {"zvl65536b", true}, {"zcmt", true},
      {"zic64b", true}, {"zihintpause", true},     {"sstc", true},      {"shcounterenw", true},
      {"svpbmt", true}, {"xsfvfnrclipxfqf", true}, {"xanything", true}, {"x", false},
      {"zfoo", false},  {"sfoo", false},           {"zxmfoo", false},   {"m", false},
      {"i", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(riscv_isa_known_prefixed(c.name), c.known) << c.name;
}

TEST(RiscvIsaChanges, ChangeListsEditTheParsedList) {
  // Every row starts from `rv64i2p1_m2p0`. The `zmmul1p0` in most expected texts was implied by
  // `m` during that first parse, which is why it survives `-m`. An error message quotes the whole
  // change list, not just the item that failed.
  const struct {
    const char *changes;
    bool reject;
    bool ok;
    const char *text;
    strings said;
  } cases[] = {
      {"+zba1p0", false, true, "rv64i2p1_m2p0_zmmul1p0_zba1p0", {}},
      {"+zba,+zbb", false, true, "rv64i2p1_m2p0_zmmul1p0_zba1p0_zbb1p0", {}},
      // An added extension brings what it implies; a removed one leaves it.
      {"+v", false, true, nullptr, {}},
      {"-m", false, true, "rv64i2p1_zmmul1p0", {}},
      {"-zba", false, true, "rv64i2p1_m2p0_zmmul1p0", {}},
      // Removed, then added again at another version.
      {"-m,+m3p0", false, true, "rv64i2p1_m3p0_zmmul1p0", {}},
      // Present already: the version stays.
      {"+m3p0", false, true, "rv64i2p1_m2p0_zmmul1p0", {}},
      // Not a change: a whole string that replaces the list.
      {"rv32i2p0_c2p0", false, true, "rv32i2p0_c2p0_zicsr2p0_zifencei2p0", {}},
      {"+i", false, false, nullptr, {"cannot + or - base extension `i' in .option arch `+i'"}},
      {"-e", false, false, nullptr, {"cannot + or - base extension `e' in .option arch `-e'"}},
      {"+zba,+g",
       false,
       false,
       nullptr,
       {"cannot + or - base extension `g' in .option arch `+zba,+g'"}},
      {"+y", false, false, nullptr, {"unknown ISA extension `y' in .option arch `+y'"}},
      {"+", false, false, nullptr, {"unknown ISA extension `' in .option arch `+'"}},
      {"+zfoo1p0",
       true,
       false,
       nullptr,
       {"unknown ISA extension `zfoo' in .option arch `+zfoo1p0'"}},
      {"+zfoo1p0", false, true, "rv64i2p1_m2p0_zmmul1p0_zfoo1p0", {}},
      {"+zfoo2p",
       false,
       false,
       nullptr,
       {"invalid ISA extension ends with <number>p in .option arch `+zfoo2p'"}},
      {"+zcf1p0", false, false, nullptr, {"rv64 does not support the `zcf' extension"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.changes);
    isa_parse p(riscv_isa_spec_20191213, c.reject);
    // The messages are not cleared after this parse, so the comparison below also requires the
    // starting string itself to parse silently.
    ASSERT_TRUE(p.parse("rv64i2p1_m2p0"));
    EXPECT_EQ(riscv_isa_apply_option(&p.parser, c.changes), c.ok);
    EXPECT_EQ(messages(), c.said);
    // Uses the word size left by the change. The replacing row switches the parser from 64 to 32,
    // and its expected text begins with `rv32`.
    if (c.text != nullptr) EXPECT_EQ(p.text(), c.text);
  }
  // The table's `+v` row checks success and silence. Its expansion is checked here by name, two
  // implied extensions standing in for the long full text.
  isa_parse p(riscv_isa_spec_20191213);
  ASSERT_TRUE(p.parse("rv64i2p1_m2p0"));
  ASSERT_TRUE(riscv_isa_apply_option(&p.parser, "+v"));
  EXPECT_TRUE(riscv_isa_supports(&p.parser, "zve64d"));
  EXPECT_TRUE(riscv_isa_supports(&p.parser, "zvl128b"));
}

TEST(RiscvIsaChanges, ExpansionMessagesNameTheImpliedTable) {
  isa_parse p;
  ASSERT_TRUE(p.parse("rv64i2p1"));
  // The second argument names the extension being expanded. When it is given, errors are worded as
  // internal ones about the implied table instead of user errors about `.option arch`. Both
  // failures collect in one vector because nothing clears it in between.
  EXPECT_FALSE(riscv_isa_apply_changes(&p.parser, "m", "+q7p"));
  EXPECT_FALSE(riscv_isa_apply_changes(&p.parser, "m", "+y"));
  EXPECT_EQ(messages(),
            (strings{"internal: invalid ISA extension ends with <number>p in "
                     "riscv_implicit_subsets `+q7p'",
                     "internal: unknown ISA extension `y' in riscv_implicit_subsets `+y'"}));
  // While expanding, the base extensions may be named.
  messages().clear();
  // `riscv_isa_apply_option` refuses this same `+i`. Expansion has to allow it, because `e` brings
  // in `i`.
  EXPECT_TRUE(riscv_isa_apply_changes(&p.parser, "e", "+i"));
  EXPECT_TRUE(messages().empty());
}

TEST(RiscvIsaList, SortedInsertFindCopyAndFree) {
  riscv_isa_list list{};
  // Seven inserts with `m` given twice, so six nodes are expected. The names arrive out of order
  // to make inserts happen at the head, in the middle and at the end.
  for (const char *name : {"zba", "m", "i", "xfoo", "zicsr", "m", "a"})
    riscv_isa_list_add(&list, name, 1, 0);
  strings order;
  for (riscv_isa_extension *n = list.head; n != nullptr; n = n->next)
    order.push_back(n->name);
  EXPECT_EQ(order, (strings{"i", "m", "a", "zicsr", "zba", "xfoo"}));
  // The tail is kept separately from the links, so a correct walk from the head does not prove it
  // right.
  ASSERT_NE(list.tail, nullptr);
  EXPECT_STREQ(list.tail->name, "xfoo");

  // A name already there keeps its first version.
  riscv_isa_list_add(&list, "m", 9, 9);
  // The lookup's second result. On a hit it is the matching node; on a miss it is the place where
  // an insert would go.
  riscv_isa_extension *node = nullptr;
  ASSERT_TRUE(riscv_isa_list_find(&list, "m", &node));
  EXPECT_EQ(node->major, 1);

  // Not found: the node to insert after.
  EXPECT_FALSE(riscv_isa_list_find(&list, "f", &node));
  ASSERT_NE(node, nullptr);
  // In canonical order `f` follows `a` and precedes the prefixed names, so the new node would go
  // between `a` and `zicsr`.
  EXPECT_STREQ(node->name, "a");
  EXPECT_FALSE(riscv_isa_list_find(&list, "e", &node));
  // `e` sorts before the head `i`, so there is no node to insert after. A caller must treat null
  // as an insert at the head.
  EXPECT_EQ(node, nullptr);
  EXPECT_FALSE(riscv_isa_list_find(&list, "xzz", &node));
  EXPECT_EQ(node, list.tail);

  // The list takes over this heap string, and `riscv_isa_list_free` releases it together with the
  // nodes. It must not be freed separately.
  list.cached_string = riscv_isa_to_string(64, &list);
  riscv_isa_list copy = riscv_isa_list_copy(&list);
  // The source is freed before the copy is examined, so a copy that shared nodes or the cached
  // string would be reading released memory below.
  riscv_isa_list_free(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.cached_string, nullptr);
  ASSERT_NE(copy.cached_string, nullptr);
  EXPECT_STREQ(copy.cached_string, "rv64i1p0_m1p0_a1p0_zicsr1p0_zba1p0_xfoo1p0");
  ASSERT_NE(copy.tail, nullptr);
  EXPECT_STREQ(copy.tail->name, "xfoo");
  riscv_isa_list_add(&copy, "zzz", 1, 0); // appends after the copied tail
  // `zzz` belongs with the `z` names, ahead of `xfoo`, so the tail stays. `xzz` sorts after `xfoo`
  // and becomes the new tail.
  EXPECT_STREQ(copy.tail->name, "xfoo");
  riscv_isa_list_add(&copy, "xzz", 1, 0);
  EXPECT_STREQ(copy.tail->name, "xzz");
  riscv_isa_list_free(&copy);
}

// Strings in no particular order still come out in canonical order, however
// many extensions they name.
TEST(RiscvIsaList, ManyExtensionsInAnyOrder) {
  // Four prefixes with 26 by 26 letter pairs give 2704 distinct names. Most are unknown, which the
  // parser accepts because rejection is off by default.
  strings names;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b)
      for (const char *prefix : {"zb", "zq", "s", "x"})
        names.push_back(std::string(prefix) + a + b);
  strings sorted = names;
  std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
    return riscv_isa_compare_names(a.c_str(), b.c_str()) < 0;
  });
  // The expected text is built with the same comparison the parser's order must agree with. The
  // base extension stands in front because single letters sort before prefixed names.
  std::string expected = "rv64i2p1";
  for (const std::string &n : sorted)
    expected += "_" + n + "1p0";
  // A fixed shuffle: every name lands far from its sorted place.
  std::string isa = "rv64i2p1";
  // 7919 shares no factor with 2704, so the index visits each name exactly once. It begins 0,
  // 2511, 2318. Changing the number of names requires the two to stay coprime, or some names would
  // repeat and others be missing.
  for (size_t i = 0; i < names.size(); ++i)
    isa += "_" + names[(i * 7919) % names.size()] + "1p0";
  isa_parse p;
  ASSERT_TRUE(p.parse(isa.c_str()));
  EXPECT_EQ(p.text(), expected);
  // The extra one is `i`. An exact count also shows that no name was dropped, merged or added by
  // implication, even if the printer would hide it.
  EXPECT_EQ(p.names().size(), names.size() + 1);
}

TEST(RiscvIsaList, EmptyListPrintsTheWordSizeAlone) {
  riscv_isa_list list{};
  // Even with no extensions the result is a heap string, so it still has to be freed.
  char *s = riscv_isa_to_string(32, &list);
  EXPECT_STREQ(s, "rv32");
  std::free(s);
}

TEST(RiscvIsaPrint, DigitCountsAndTheExtensionListing) {
  // The limits on both sides of a power of ten are covered, as are zero, which still takes one
  // digit, and the largest 32-bit value with ten.
  const struct {
    unsigned n;
    int digits;
  } counts[] = {{0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {4294967295u, 10}};
  for (const auto &c : counts)
    EXPECT_EQ(riscv_isa_digit_count(c.n), c.digits) << c.n;

  char *buf = nullptr;
  size_t size = 0;
  // The listing writes to a `FILE`, so a memory stream captures it without a temporary file.
  FILE *stream = open_memstream(&buf, &size);
  ASSERT_NE(stream, nullptr);
  riscv_isa_print_extensions(stream);
  // `buf` and `size` are brought up to date by a flush or close, so the stream must be closed
  // before they are read. The buffer then belongs to the caller.
  std::fclose(stream);
  std::string text(buf, size);
  std::free(buf);
  EXPECT_EQ(text.rfind("All available -march extensions for RISC-V:\n\te", 0), 0u) << text;
  // Builds one expected line. The width of 42 counts the newline and tab, leaving 40 columns for
  // the name. The leading newline and tab keep a short name such as `e` from matching inside a
  // longer one, and the final newline rules out further versions.
  auto line = [](const char *name, const char *versions) {
    std::string s = std::string("\n\t") + name;
    s.resize(2 + 40, ' ');
    return s + versions + "\n";
  };
  EXPECT_NE(text.find(line("e", "1.9, 1.9, 1.9")), std::string::npos);
  EXPECT_NE(text.find(line("i", "2.1, 2.1, 2.0")), std::string::npos);
  EXPECT_NE(text.find(line("zicsr", "2.0, 2.0")), std::string::npos);
  EXPECT_NE(text.find(line("zihintpause", "2.0")), std::string::npos);
  EXPECT_EQ(text.find("\n\tg "), std::string::npos); // no version of its own
  const std::string last = line("xsfvfnrclipxfqf", "1.0");
  // Comparing the final characters shows that this line ends the listing, with nothing printed
  // after it.
  EXPECT_EQ(text.compare(text.size() - last.size(), last.size(), last), 0) << text;
  // One line per name that has a version: 11 single letters, 97 z, 32 s, 27 x.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 11 + 97 + 32 + 27);
}

} // namespace
