// The demangling entry: style names and values, and which demanglers a
// style (or a caller's own style bits) lets demangle_symbol try.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "demangle/demangle.h"
#include "tests/unit/demangle/demangle_test_util.h"

namespace {

// Every test leaves the process-wide style as it found it.
class DemangleEntry : public ::testing::Test {
protected:
  // The style is a process-wide global, so it is read anew before each test body. GoogleTest also
  // calls TearDown after a failed ASSERT has ended the body early, so a failure here can't change
  // the style for later tests.
  void SetUp() override { saved_ = demangle_current_style; }
  void TearDown() override { demangle_current_style = saved_; }

private:
  // The initial value is only a placeholder: SetUp overwrites it before a test body runs.
  demangle_style saved_ = DEMANGLE_STYLE_AUTO;
};

// The last segment's length, 17, covers the 'h' and its sixteen hex digits. That segment is
// printed only with DEMANGLE_VERBOSE.
constexpr const char *rust_legacy = "_ZN4core3ptr13drop_in_place17h0123456789abcdefE";
constexpr const char *rust_v0 = "_RNvC7mycrate3foo";
constexpr const char *d_symbol = "_D3foo3barFZv";

TEST_F(DemangleEntry, StyleTableAndNames) {
  struct row {
    const char *name;
    demangle_style style;
    const char *description;
  };
  // The order matters: row n is compared with entry n of demangle_style_table, so a style added to
  // or moved in the table needs the same change here.
  const row rows[] = {
      {"none", DEMANGLE_STYLE_NONE, "Demangling disabled"},
      {"auto", DEMANGLE_STYLE_AUTO, "Automatic selection based on executable"},
      {"vemo-v3", DEMANGLE_STYLE_ITANIUM, "VEMO (vornxx) V3 (Itanium C++ ABI) style demangling"},
      {"java", DEMANGLE_STYLE_JAVA, "Java style demangling"},
      {"korat", DEMANGLE_STYLE_ADA, "KORAT style demangling"},
      {"dlang", DEMANGLE_STYLE_D, "DLANG style demangling"},
      {"rust", DEMANGLE_STYLE_RUST, "Rust style demangling"},
  };
  // Kept outside the loop because the check after it needs the final value: after seven rows it is
  // 7, the index of the terminating entry.
  size_t i = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const demangle_style_entry &e = demangle_style_table[i++];
    EXPECT_STREQ(e.name, r.name);
    EXPECT_EQ(e.value, r.style);
    EXPECT_STREQ(e.description, r.description);
    EXPECT_EQ(demangle_style_from_name(r.name), r.style);
    // Setting a listed style returns that same style. The loop leaves the last row's style in
    // force, and TearDown undoes that.
    EXPECT_EQ(demangle_set_style(r.style), r.style);
    EXPECT_EQ(demangle_current_style, r.style);
  }
  // A null name and description mark the end of the table, which lets a reader walk it without a
  // count.
  EXPECT_EQ(demangle_style_table[i].name, nullptr);
  EXPECT_EQ(demangle_style_table[i].description, nullptr);

  // Lookup is exact: a change of case, a trailing blank or an empty string finds nothing.
  for (const char *unknown : {"VEMO-V3", "Rust", "", "gnu", "auto "})
    EXPECT_EQ(demangle_style_from_name(unknown), DEMANGLE_STYLE_UNKNOWN) << unknown;
  // The style bits are the positive style values together.
  EXPECT_EQ(DEMANGLE_STYLE_BITS, DEMANGLE_STYLE_AUTO | DEMANGLE_STYLE_ITANIUM |
                                     DEMANGLE_STYLE_JAVA | DEMANGLE_STYLE_ADA | DEMANGLE_STYLE_D |
                                     DEMANGLE_STYLE_RUST);
}

TEST_F(DemangleEntry, SetStyleIgnoresValuesOutsideTheTable) {
  // Start from a known valid style, so that the last check can tell whether a refused value was
  // stored.
  demangle_set_style(DEMANGLE_STYLE_D);
  for (int32_t bad : {0x300, 0, 0x1, 0x20100, -2})
    EXPECT_EQ(demangle_set_style(static_cast<demangle_style>(bad)), DEMANGLE_STYLE_UNKNOWN) << bad;
  EXPECT_EQ(demangle_current_style, DEMANGLE_STYLE_D);
}

TEST_F(DemangleEntry, StyleNoneCopiesTheName) {
  demangle_set_style(DEMANGLE_STYLE_NONE);
  // Names that a demangler would accept come back unchanged too, and the empty name gives an empty
  // string, not a null result.
  for (const char *name : {rust_legacy, rust_v0, d_symbol, "_start", ""}) {
    std::optional<std::string> got = take(demangle_symbol(name, DEMANGLE_SHOW_PARAMS));
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, name);
  }
}

TEST_F(DemangleEntry, StylesChooseTheDemanglers) {
  struct style_case {
    demangle_style style;
    int options;
    const char *mangled;
    const char *expected; // nullptr: no result
  };
  // Each row sets its own style before the call, so rows don't depend on their order. Options of 0
  // carry no style bits, which leaves the choice to the current style.
  const style_case cases[] = {
      // Auto tries Rust, then C++, then D.
      {DEMANGLE_STYLE_AUTO, 0, rust_legacy, "core::ptr::drop_in_place"},
      {DEMANGLE_STYLE_AUTO, 0, rust_v0, "mycrate::foo"},
      {DEMANGLE_STYLE_AUTO, DEMANGLE_SHOW_PARAMS, d_symbol, "foo.bar()"},
      {DEMANGLE_STYLE_AUTO, 0, "_start", nullptr},
      // The options reach the demangler.
      {DEMANGLE_STYLE_AUTO, DEMANGLE_VERBOSE, rust_legacy,
       "core::ptr::drop_in_place::h0123456789abcdef"},
      // An explicit style tries nothing else.
      {DEMANGLE_STYLE_RUST, 0, rust_v0, "mycrate::foo"},
      {DEMANGLE_STYLE_RUST, 0, d_symbol, nullptr},
      {DEMANGLE_STYLE_D, 0, d_symbol, "foo.bar()"},
      {DEMANGLE_STYLE_D, 0, rust_v0, nullptr},
      {DEMANGLE_STYLE_D, 0, rust_legacy, nullptr},
      // Ada only by name ("korat"), and then every name gives a string.
      {DEMANGLE_STYLE_AUTO, 0, "pkg__proc", nullptr},
      {DEMANGLE_STYLE_ADA, 0, "pkg__proc", "pkg.proc"},
      {DEMANGLE_STYLE_ADA, 0, "_start", "<_start>"},
      {DEMANGLE_STYLE_ADA, DEMANGLE_SHOW_PARAMS, "_ZN3foo3barEv", "<_ZN3foo3barEv>"},
      {DEMANGLE_STYLE_AUTO, DEMANGLE_STYLE_ADA, "pkg__Oadd", "pkg.\"+\""},
      {DEMANGLE_STYLE_ITANIUM, 0, d_symbol, nullptr},
      {DEMANGLE_STYLE_ITANIUM, 0, rust_v0, nullptr},
      {DEMANGLE_STYLE_JAVA, 0, d_symbol, nullptr},
      // A caller's own style bits override the current style completely:
      // Java alone under auto, D under rust, Rust under dlang.
      {DEMANGLE_STYLE_AUTO, DEMANGLE_JAVA, d_symbol, nullptr},
      {DEMANGLE_STYLE_AUTO, DEMANGLE_JAVA, rust_v0, nullptr},
      {DEMANGLE_STYLE_RUST, DEMANGLE_STYLE_D, d_symbol, "foo.bar()"},
      {DEMANGLE_STYLE_D, DEMANGLE_STYLE_RUST, rust_v0, "mycrate::foo"},
      {DEMANGLE_STYLE_D, DEMANGLE_STYLE_AUTO, rust_v0, "mycrate::foo"},
  };
  for (const style_case &c : cases) {
    SCOPED_TRACE(std::string(c.mangled) + " style " + std::to_string(c.style) + " options " +
                 std::to_string(c.options));
    // A refused style would leave the previous row's style in force and make the result below
    // meaningless, so the test stops here.
    ASSERT_EQ(demangle_set_style(c.style), c.style);
    std::optional<std::string> got = take(demangle_symbol(c.mangled, c.options));
    if (!c.expected)
      EXPECT_FALSE(got.has_value()) << "got \"" << got.value_or("") << "\"";
    else {
      ASSERT_TRUE(got.has_value()) << "expected " << describe(c.expected);
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST_F(DemangleEntry, TheNameIsNotChanged) {
  // A writable array, so that a demangler cutting off the suffix in place would show up as a
  // changed name.
  char name[] = "_ZN4core3ptr13drop_in_place17h0123456789abcdefE.llvm.1";
  // This must be a copy, since a pointer to the array would change along with it.
  std::string before = name;
  // The result is not needed, but take still frees it.
  take(demangle_symbol(name, 0));
  EXPECT_EQ(before, name);
}

} // namespace
