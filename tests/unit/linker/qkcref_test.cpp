// The cross-reference table: recording appearances, the listing's groups,
// order, columns and omissions, demangled names, and the as-needed
// snapshot that rolls back what a dropped shared library added.
#include "linker/qkcref.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "objfile/core/syms.h"
#include "tests/unit/linker/layout_fixture.h"

namespace {

using layout_fixture::Layout;
using section_fixture::file_handle;

// The cross-reference table and the link's symbol hash table are filled separately here: add_cref
// records which file mentions a name, while define and refer set the hash entry that decides
// whether the name is printed. A name given to add_cref alone is reported as missing from the hash
// table. The sections are built by hand, and their output_section decides whether a definition in
// them counts as discarded.
class Cref : public Layout {
protected:
  void SetUp() override {
    Layout::SetUp();
    // The table is global, so entries left by an earlier test would show up in this one's
    // listings.
    cref_reset();
    command_line.demangling = false;
    b = section_fixture::new_file(&layout_fixture::input_target, read_direction, "b.o");
    so = section_fixture::new_file(&layout_fixture::input_target, read_direction, "libs.so");
    // This flag makes the file a shared library for the listing, which drops a name that such
    // files alone mention.
    so->flags |= FILE_DYNAMIC;
    so2 = section_fixture::new_file(&layout_fixture::input_target, read_direction, "libt.so");
    so2->flags |= FILE_DYNAMIC;
    out_text = zorv_make_section_anyway_with_flags(output.get(), ".text", SEC_ALLOC | SEC_CODE);
    out_text->output_section = out_text;
    a_text = in(".text", 4, 0);
    a_text->output_section = out_text;
    b_text = zorv_make_section_anyway_with_flags(b.get(), ".text", SEC_ALLOC | SEC_CODE);
    b_text->output_section = out_text;
    // It gets no output section, like `gone` in the omission test, yet so_used, defined here, must
    // still be listed: a library's sections are not copied to the output, so lacking an output
    // section does not mean discarded.
    so_text = zorv_make_section_anyway_with_flags(so.get(), ".text", SEC_ALLOC | SEC_CODE);
  }

  void TearDown() override {
    // The table is emptied while the files passed to add_cref still exist; they are released next,
    // before the base fixture takes down the rest.
    cref_reset();
    b.reset();
    so.reset();
    so2.reset();
    Layout::TearDown();
  }

  // The link's own view of a symbol: defined in `section`.
  void define(const char *name, asection *section) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, true, false, false);
    h->type = zorv_link_hash_defined;
    h->u.def.section = section;
    h->u.def.value = 0;
  }
  void refer(const char *name) {
    // The name enters the hash table without a definition, so the listing finds it but has no
    // defining section to check.
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, true, false, false);
    h->type = zorv_link_hash_undefined;
    h->u.undef.owner = nullptr;
  }

  static std::string listing() {
    // The listing goes through a temporary file and comes back as text. What output_cref prints to
    // stderr lands in `messages`, which the next call overwrites, so a test must check it before
    // taking another listing.
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    testing::internal::CaptureStderr();
    output_cref(f);
    messages = testing::internal::GetCapturedStderr();
    std::string text;
    // C requires repositioning between writing to a stream and reading from it.
    rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
      text.append(buffer, n);
    fclose(f);
    return text;
  }

  static constexpr const char *header = "\nCross Reference Table\n\n"
                                        "Symbol                                            File\n";
  // `name` padded to the file column, then the first file.
  static std::string row(const std::string &name, const std::string &file) {
    // One space follows the name whatever its length, and padding comes on top: "alpha" gives 6
    // characters and 44 more blanks, while a name of 49 or more characters gets that single space.
    std::string line = name + " ";
    if (line.size() < 50) line.append(50 - line.size(), ' ');
    return line + file + "\n";
  }
  static std::string more(const std::string &file) { return std::string(50, ' ') + file + "\n"; }

  static inline std::string messages;
  // A list does not move its strings when more are added, so the c_str() pointers handed to the
  // table stay valid; a growing vector could move short strings and break them.
  std::list<std::string> kept_names;
  file_handle b, so, so2;
  asection *out_text = nullptr, *a_text = nullptr, *b_text = nullptr, *so_text = nullptr;
};

// Asking for the listing must not create the table as a side effect, hence the look at
// cref_initialized afterwards.
TEST_F(Cref, WithoutAnySymbolTheListingSaysSo) {
  EXPECT_EQ(listing(), std::string(header) + "No symbols\n");
  EXPECT_FALSE(cref_initialized);
}

TEST_F(Cref, ListsDefinitionsThenCommonsThenReferencesSortedByName) {
  asection *common = zorv_com_section_ptr;
  define("zeta", a_text);
  define("alpha", b_text);
  refer("shared_common");
  // (name, file, section) in the order the link reports them.
  const struct {
    const char *name;
    zorv *file;
    asection *section;
  } notices[] = {
      {"zeta", input.get(), zorv_und_section_ptr}, // a.o refers first ...
      {"zeta", b.get(), zorv_und_section_ptr},     // b.o refers
      {"zeta", input.get(), a_text},               // ... then a.o defines: one line
      {"alpha", b.get(), b_text},                  //
      {"shared_common", b.get(), zorv_und_section_ptr},
      {"shared_common", input.get(), common},
      {"shared_common", so.get(), so_text},
  };
  for (const auto &n : notices)
    add_cref(n.name, n.file, n.section, 0);
  // Seven notices but three names: repeated names share one entry.
  EXPECT_EQ(cref_symcount, 3u);

  // shared_common is reported by b.o, a.o and libs.so and comes out the other way round, because a
  // definition ranks above a common and a common above a reference. For zeta, a.o's reference and
  // later definition merge into one record, which then precedes b.o.
  EXPECT_EQ(listing(), std::string(header) + row("alpha", "b.o") +
                           // defined, common, then referencing only
                           row("shared_common", "libs.so") + more("a.o") + more("b.o") +
                           row("zeta", "a.o") + more("b.o"));
  EXPECT_EQ(messages, "");
}

TEST_F(Cref, LongNamesGetNoPaddingAndTheFirstFileFollowsOnTheSameLine) {
  // The lengths lie on both sides of the limit: 49 characters and the space fill the 50 columns
  // exactly, and 60 overrun them.
  const std::string names[] = {std::string(48, 'a'), std::string(49, 'b'), std::string(60, 'c')};
  for (const std::string &name : names) {
    define(name.c_str(), a_text);
    add_cref(name.c_str(), input.get(), a_text, 0);
    add_cref(name.c_str(), b.get(), zorv_und_section_ptr, 0);
  }
  EXPECT_EQ(listing(), std::string(header) +
                           // 48 characters and a space reach column 49: one space of padding
                           names[0] + "  a.o\n" + more("b.o") + names[1] + " a.o\n" + more("b.o") +
                           names[2] + " a.o\n" + more("b.o"));
}

TEST_F(Cref, OmitsDiscardedAndSharedOnlySymbolsAndReportsMissingOnes) {
  // It never receives an output section, which counts as discarded just as being mapped to the
  // absolute section does.
  asection *gone = zorv_make_section_anyway_with_flags(b.get(), ".text.gone", SEC_ALLOC);
  asection *thrown = zorv_make_section_anyway_with_flags(b.get(), ".text.thrown", SEC_ALLOC);
  thrown->output_section = zorv_abs_section_ptr; // what /DISCARD/ and GC leave behind
  asection *just = zorv_make_section_anyway_with_flags(b.get(), ".text.just", SEC_ALLOC);
  _zorv_generic_link_just_syms(just, &link_info); // in the absolute section, not discarded
  define("in_gone", gone);
  define("in_thrown", thrown);
  define("just_symbol", just);
  define("weak_in_gone", gone);
  // The section is the same as for in_gone, but the definition is now weak. The expected listing
  // keeps it, so the discard check applies to plain definitions.
  zorv_link_hash_lookup(link_info.hash, "weak_in_gone", false, false, false)->type =
      zorv_link_hash_defweak;
  // so_only and so_used are both defined in libs.so and mentioned by libt.so. The extra reference
  // from a.o is the one difference, and it brings all three files into the listing, the libraries
  // included.
  define("so_only", so_text);
  define("so_used", so_text);
  define("absolute", zorv_abs_section_ptr);

  add_cref("in_gone", b.get(), gone, 0);
  add_cref("in_thrown", b.get(), thrown, 0);
  add_cref("just_symbol", b.get(), just, 0);
  add_cref("just_symbol", input.get(), zorv_und_section_ptr, 0);
  add_cref("weak_in_gone", b.get(), gone, 0);
  add_cref("so_only", so.get(), so_text, 0);
  add_cref("so_only", so2.get(), zorv_und_section_ptr, 0);
  add_cref("so_used", so.get(), so_text, 0);
  add_cref("so_used", so2.get(), zorv_und_section_ptr, 0);
  add_cref("so_used", input.get(), zorv_und_section_ptr, 0);
  // The symbol's own section is the absolute one, so it is listed, unlike in_thrown, whose section
  // was merely mapped there.
  add_cref("absolute", input.get(), zorv_abs_section_ptr, 0);
  // No define or refer call made a hash entry for this name, so it draws the message on stderr,
  // yet its row is still printed.
  add_cref("not_in_link", input.get(), zorv_und_section_ptr, 0);

  EXPECT_EQ(listing(), std::string(header) + row("absolute", "a.o") + row("just_symbol", "b.o") +
                           more("a.o") + row("not_in_link", "a.o") + row("so_used", "libs.so") +
                           more("a.o") + more("libt.so") + row("weak_in_gone", "b.o"));
  EXPECT_EQ(messages, "qk: symbol `not_in_link' missing from main hash table\n");
}

// One mangled name is known; for others the result is null and the listing shows the raw name. The
// answer is a heap copy, so the receiver can free it.
char *test_demangler(const char *name, int options) {
  EXPECT_EQ(options, 3);
  const char *shown = strcmp(name, "_Z1zv") == 0 ? "zz()" : nullptr;
  return shown != nullptr ? strdup(shown) : nullptr;
}

// The two names swap places between the passes: '_' sorts before 'm', so the raw _Z1zv precedes
// m_plain, while its demangled form zz() follows it. Sorting by raw names while showing demangled
// ones would fail the first pass.
TEST_F(Cref, DemangledNamesAreShownAndSortedWhenDemanglingIsOn) {
  zorv_demangler_type saved = zorv_set_demangler(test_demangler);
  for (bool demangling : {true, false}) {
    SCOPED_TRACE(demangling);
    cref_reset();
    command_line.demangling = demangling;
    for (const char *name : {"_Z1zv", "m_plain"}) {
      define(name, a_text);
      add_cref(name, input.get(), a_text, 0);
    }
    if (demangling)
      EXPECT_EQ(listing(), std::string(header) + row("m_plain", "a.o") + row("zz()", "a.o"));
    else
      EXPECT_EQ(listing(), std::string(header) + row("_Z1zv", "a.o") + row("m_plain", "a.o"));
  }
  // The demangler is global, so the previous one is put back for the tests that follow.
  zorv_set_demangler(saved);
}

TEST_F(Cref, ADroppedAsNeededLibraryLeavesNoTraceAndANeededOneStays) {
  for (const char *name : {"kept", "grown", "fresh"})
    define(name, a_text);
  add_cref("kept", input.get(), a_text, 0);
  add_cref("grown", input.get(), zorv_und_section_ptr, 0);
  // This text comes from a table the library never touched; each pass below then rebuilds the
  // table from nothing.
  const std::string before = listing();
  cref_reset();

  // Action 0 takes the snapshot, 1 goes back to it for a dropped library, and 2 keeps what was
  // added.
  for (int decision : {1, 2}) {
    SCOPED_TRACE(decision);
    cref_reset();
    add_cref("kept", input.get(), a_text, 0);
    add_cref("grown", input.get(), zorv_und_section_ptr, 0);
    const size_t count = cref_symcount;
    EXPECT_TRUE(handle_asneeded_cref(so.get(), 0));
    // The library adds new names, new files to old names, and new bits to
    // an old record; enough names to make the table grow.
    add_cref("grown", so.get(), so_text, 0);
    add_cref("grown", input.get(), a_text, 0);
    add_cref("fresh", so.get(), so_text, 0);
    // The table keeps the names it is given; they live as long as the test.
    std::list<std::string> &many = kept_names;
    // The previous pass's names may go now, because cref_reset has already emptied the table that
    // was given them.
    many.clear();
    for (int i = 0; i < 300; ++i)
      add_cref(many.emplace_back("extra" + std::to_string(i)).c_str(), so.get(),
               zorv_und_section_ptr, 0);
    EXPECT_TRUE(handle_asneeded_cref(so.get(), decision));
    if (decision == 1) {
      // The count catches new names left behind, and the text also catches files left attached to
      // old names.
      EXPECT_EQ(cref_symcount, count);
      EXPECT_EQ(listing(), before);
    } else {
      // `fresh` and the 300 extras are new names, while `grown` was there before and gains a file
      // but no entry: 2 + 1 + 300 = 303.
      EXPECT_EQ(cref_symcount, count + 1 + many.size());
      const std::string after = listing();
      EXPECT_NE(after.find(row("grown", "libs.so") + more("a.o")), std::string::npos) << after;
      EXPECT_NE(after.find(row("fresh", "libs.so")), std::string::npos);
    }
  }
}

TEST_F(Cref, AsNeededActionsWithoutATableAndUnknownActions) {
  // No table yet at the snapshot: what the library added goes with it.
  EXPECT_TRUE(handle_asneeded_cref(so.get(), 0));
  add_cref("from_library", so.get(), so_text, 0);
  EXPECT_TRUE(cref_initialized);
  // Going back to a snapshot taken before the table existed must remove the table itself, not
  // leave an empty one.
  EXPECT_TRUE(handle_asneeded_cref(so.get(), 1));
  EXPECT_FALSE(cref_initialized);
  EXPECT_EQ(listing(), std::string(header) + "No symbols\n");

  // Keeping succeeds even when there is no table; numbers outside 0 to 2 are refused by returning
  // false.
  EXPECT_TRUE(handle_asneeded_cref(so.get(), 2));
  EXPECT_FALSE(handle_asneeded_cref(so.get(), 3));
  EXPECT_FALSE(handle_asneeded_cref(so.get(), -1));
}

} // namespace
