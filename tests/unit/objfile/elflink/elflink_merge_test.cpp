// The symbol merge rules: what happens when an ELF symbol meets the entry
// already in the link hash table for its name.
#include "elflink_table_fixture.h"

#include "objfile/elflink/elflink-messages.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace elflink_table_fixture;

// Five inputs with the same sections: two regular objects, two shared
// objects and one object a compiler plugin made.
class MergeTest : public ::testing::Test {
protected:
  // Every input is made from the same sections source, so the inputs differ only in name and in
  // the flags set here. An early return, with no tool or a failed object, leaves fewer than five
  // entries in the map, and SetUp turns that into a skip of each test instead of a failure.
  static void SetUpTestSuite() {
    if (!have_tool("clang-19")) return;
    dir_ = std::make_unique<temp_dir>();
    for (const char *name : {"a.o", "b.o", "lib.so", "lib2.so", "ir.o"}) {
      file_handle f = make_object(*dir_, name, std::string(name) + ".s", sections_source);
      if (f == nullptr) return;
      std::string n = name;
      // The flag alone makes an input count as a shared object or a plugin object; its contents
      // are those of a.o. It has to be set before the handle is moved into the map, because f is
      // empty afterwards.
      if (n.ends_with(".so")) f->flags |= FILE_DYNAMIC;
      if (n == "ir.o") f->flags |= FILE_PLUGIN;
      files_[n] = std::move(f);
    }
  }
  // The handles are released before the directory that holds their files. Clearing the map also
  // lets the next suite derived from this class fill it afresh, since the static members are
  // shared by all of them.
  static void TearDownTestSuite() {
    files_.clear();
    dir_.reset();
  }
  // The count has to match the list of names in SetUpTestSuite. If a sixth input is added there
  // and this number stays, every test is skipped and the run still looks successful.
  void SetUp() override {
    if (files_.size() != 5) GTEST_SKIP() << "clang-19 is needed to make the inputs";
  }
  // The map keeps ownership; callers only borrow the pointer. A name that is not in the list makes
  // at() throw.
  static zorv *file(const std::string &name) { return files_.at(name).get(); }

  static inline std::unique_ptr<temp_dir> dir_;
  static inline std::map<std::string, file_handle> files_;
};

// The state of an entry in one line: generic type, owner and section, then
// the ELF fields a rule may change.
std::string describe(elf_link_hash_entry *h) {
  std::string s = type_name(h->root.type);
  // The type says which member of the union u is in use, so each case reads only its own member.
  switch (h->root.type) {
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
    s += " " + file_name(h->root.u.def.section->owner) + ":" + h->root.u.def.section->name;
    break;
  case zorv_link_hash_common:
    // This is the size of the common block, while the size printed further down is the ELF size
    // field. A common entry can therefore show two sizes, as in "common a.o size=16 type=1 vis=0
    // size=16".
    s += " " + file_name(h->root.u.c.p->section->owner) +
         " size=" + std::to_string(h->root.u.c.size);
    break;
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak:
    s += " " + file_name(h->root.u.undef.owner);
    break;
  case zorv_link_hash_indirect:
  case zorv_link_hash_warning:
    s += std::string(" -> ") + h->root.u.i.link->root.string;
    break;
  // Other types, such as a new entry, have no owner to print and show only the type name.
  default:
    break;
  }
  s += " type=" + std::to_string(h->type) + " vis=" + std::to_string(elf_entry_visibility(h));
  // A zero size is left out, so an expected string without "size=" means that the field is 0.
  if (h->size != 0) s += " size=" + std::to_string(h->size);
  if (h->regular_definition) s += " rdef";
  if (h->shared_definition) s += " sdef";
  if (h->regular_reference) s += " rref";
  if (h->shared_reference) s += " sref";
  if (h->forced_local) s += " local";
  // Any index other than -1 prints as the bare word, so the expected strings do not depend on the
  // order in which symbols were made dynamic.
  if (h->dynsym_index != -1) s += " dynamic";
  return s;
}

// One symbol of one input. The file is a key into MergeTest's map, and steps are added in the
// order they are listed.
struct step {
  const char *file;
  const char *name;
  sym_spec sym;
  bool skip = false; // what the merge says
};

// A sequence of steps and what the table must hold after the last one.
struct merge_case {
  const char *title;
  std::vector<step> steps;
  const char *entry; // looked up without following links
  // The exact text describe() must give; null leaves the state unchecked.
  const char *state;
  // The callbacks expected, in order. An empty list is a check too: it means that nothing may be
  // reported.
  std::vector<std::string> calls;
};

// The fields are binding, type, visibility, section, value and size. STT_OBJECT is 1, which is the
// "type=1" in the expected states.
const sym_spec data_def{STB_GLOBAL, STT_OBJECT, STV_DEFAULT, ".data", 0, 8};
const sym_spec weak_data_def{STB_WEAK, STT_OBJECT, STV_DEFAULT, ".data", 0, 8};
const sym_spec func_def{STB_GLOBAL, STT_FUNC, STV_DEFAULT, ".text", 0, 4};
// A null section stands for an undefined symbol. The type is STT_NOTYPE, as for a plain reference
// that says nothing about what it refers to.
const sym_spec reference{STB_GLOBAL, STT_NOTYPE, STV_DEFAULT, nullptr, 0, 0};
// "*COM*" is not looked up as a section of the input; it selects the common section, as merge()
// below does.
sym_spec common(uint64_t size) {
  return {STB_GLOBAL, STT_OBJECT, STV_DEFAULT, "*COM*", 0, size};
}
// A shared object's common-like definition: data in .bss.
sym_spec bss_def(uint64_t size) {
  return {STB_GLOBAL, STT_OBJECT, STV_DEFAULT, ".bss", 0, size};
}
// The spec is taken by value, so the shared constants above stay as they are.
sym_spec with_visibility(sym_spec s, unsigned visibility) {
  s.visibility = visibility;
  return s;
}

// In the states, "rdef" and "sdef" tell who defines the symbol, and "rref" and "sref" who refers
// to it. When lib.so defines x and a.o then defines it too, the entry moves to a.o, "sdef" goes
// and "sref" stays: the library now counts as a user of the program's x. With a hidden x in a.o,
// "sref" goes as well. The order of steps matters, so several pairs appear both ways round.
const merge_case merge_cases[] = {
    {"two strong regular definitions: reported once, the second skipped",
     {{"a.o", "x", data_def}, {"b.o", "x", data_def, true}},
     "x",
     "defined a.o:.data type=1 vis=0 size=8 rdef",
     {"multiple_definition(x,b.o)"}},
    {"a shared object's strong definition gives way to a regular one without a report",
     {{"lib.so", "x", data_def}, {"a.o", "x", data_def}},
     "x",
     "defined a.o:.data type=1 vis=0 size=8 rdef sref",
     {}},
    {"a shared object's definition after a regular one counts as a reference",
     {{"a.o", "x", data_def}, {"lib.so", "x", data_def}},
     "x",
     "defined a.o:.data type=1 vis=0 size=8 rdef sref",
     {}},
    {"a weak definition never replaces a definition",
     {{"a.o", "x", data_def}, {"b.o", "x", weak_data_def, true}},
     "x",
     "defined a.o:.data type=1 vis=0 size=8 rdef",
     {}},
    {"a strong definition replaces a weak one",
     {{"a.o", "x", weak_data_def}, {"b.o", "x", data_def}},
     "x",
     "defined b.o:.data type=1 vis=0 size=8 rdef",
     {}},
    {"weak definitions of two shared objects count as strong against each other",
     {{"lib.so", "x", weak_data_def}, {"lib2.so", "x", weak_data_def}},
     "x",
     "defweak lib.so:.data type=1 vis=0 size=8 sdef sref",
     {}},
    {"a library's function does not replace the program's variable",
     {{"a.o", "x", data_def}, {"lib.so", "x", func_def, true}},
     "x",
     "defined a.o:.data type=1 vis=0 size=8 rdef",
     {}},
    {"two common-like library symbols of sizes 8 and 16 end with 16 and one report",
     {{"lib.so", "c", bss_def(8)}, {"lib2.so", "c", bss_def(16)}},
     "c",
     "defined lib.so:.bss type=1 vis=0 size=16 sdef sref",
     {"multiple_common(c,lib2.so,common,16)"}},
    {"a regular common symbol after a library's common-like definition takes the larger size",
     {{"lib.so", "c", bss_def(16)}, {"a.o", "c", common(8)}},
     "c",
     "common a.o size=16 type=1 vis=0 size=16 rdef sref",
     {"multiple_common(c,a.o,common,8)"}},
    {"a library's common-like definition after a regular common makes the common larger",
     {{"a.o", "c", common(8)}, {"lib.so", "c", bss_def(16)}},
     "c",
     "common a.o size=16 type=1 vis=0 size=16 rdef sref",
     {"multiple_common(c,a.o,common,16)"}},
    {"a hidden regular symbol removes a library's definition",
     {{"lib.so", "x", data_def}, {"a.o", "x", with_visibility(data_def, STV_HIDDEN)}},
     "x",
     "defined a.o:.data type=1 vis=2 size=8 rdef",
     {}},
    {"a protected regular symbol removes a library's definition and keeps its reference",
     {{"lib.so", "x", data_def}, {"a.o", "x", with_visibility(data_def, STV_PROTECTED)}},
     "x",
     "defined a.o:.data type=1 vis=3 size=8 rdef sref",
     {}},
    {"a library definition meeting a hidden entry is skipped",
     {{"a.o", "x", with_visibility(data_def, STV_HIDDEN)}, {"lib.so", "x", data_def, true}},
     "x",
     "defined a.o:.data type=1 vis=2 size=8 rdef sref",
     {}},
    {"a library definition meeting a protected entry is skipped and the entry made dynamic",
     {{"a.o", "x", with_visibility(data_def, STV_PROTECTED)}, {"lib.so", "x", data_def, true}},
     "x",
     "defined a.o:.data type=1 vis=3 size=8 rdef sref dynamic",
     {}},
};

class MergeCaseTest : public MergeTest, public ::testing::WithParamInterface<merge_case> {};

TEST_P(MergeCaseTest, EndsInTheExpectedState) {
  const merge_case &c = GetParam();
  // Each row gets its own table, which is why the rows can reuse the names x and c.
  elf_test_link link;
  for (const step &s : c.steps) {
    add_result r = add_symbol(link, file(s.file), s.name, s.sym);
    // Later steps build on this one, so the row stops here if the add fails.
    ASSERT_TRUE(r.ok) << c.title;
    EXPECT_EQ(r.skip, s.skip) << c.title << ": " << s.file;
  }
  // Links are not followed, so an indirect or warning entry would show up as itself and not as its
  // target.
  elf_link_hash_entry *h = link.lookup(c.entry);
  ASSERT_NE(h, nullptr);
  // The null test has to come first, because a std::string cannot be compared with a null pointer.
  if (c.state != nullptr) EXPECT_EQ(describe(h), c.state) << c.title;
  EXPECT_EQ(calls(), c.calls) << c.title;
}

INSTANTIATE_TEST_SUITE_P(Rules, MergeCaseTest, ::testing::ValuesIn(merge_cases));

// Runs the merge alone for one symbol; the outputs in a record.
struct merge_only {
  // The results start as false, so a true one after the call was set by the merge. The exception
  // is matched, which the caller can set beforehand.
  bool ok = false, skip = false, matched = false, type_change_ok = false, size_change_ok = false;
  zorv *oldfile = nullptr, *override = nullptr;
  elf_link_hash_entry *h = nullptr;
};
// Calls the merge without the generic add that normally follows, so the new symbol is judged but
// not entered as a definition. This shows the merge's own verdict before the generic code acts on
// it. The section and value are passed as local copies, and whatever the merge does to them is
// dropped.
merge_only merge(elf_test_link &link, zorv *zfile, const char *name, const sym_spec &spec,
                 bool matched = false) {
  merge_only m;
  Elf_Internal_Sym sym{};
  sym.st_info = ELF_ST_INFO(spec.bind, spec.type);
  sym.st_other = static_cast<unsigned char>(spec.visibility);
  sym.st_size = spec.size;
  // The null test has to precede the comparison, since a std::string cannot be built from a null
  // pointer.
  asection *sec = spec.section == nullptr                ? zorv_und_section_ptr
                  : std::string(spec.section) == "*COM*" ? zorv_com_section_ptr
                                                         : section_of(zfile, spec.section);
  zorv_vma value = spec.value;
  // This argument goes both ways: the merge reads the caller's value and may change it.
  m.matched = matched;
  m.ok = _zorv_elf_merge_symbol(zfile, &link.info, name, &sym, &sec, &value, &m.h, &m.oldfile,
                                nullptr, nullptr, &m.skip, &m.override, &m.type_change_ok,
                                &m.size_change_ok, &m.matched);
  return m;
}

// A plugin object's definition does not make the merge report or skip a
// regular one; the generic machine judges the pair afterwards.
TEST_F(MergeTest, PluginDefinitionDoesNotBlockARegularOne) {
  elf_test_link link;
  ASSERT_TRUE(add_symbol(link, file("ir.o"), "x", data_def).ok);
  merge_only m = merge(link, file("b.o"), "x", data_def);
  ASSERT_TRUE(m.ok);
  EXPECT_FALSE(m.skip);
  EXPECT_TRUE(calls().empty());
  // The other way round the regular definition stands and the plugin's is
  // reported.
  elf_test_link link2;
  // The second table starts empty, so b.o's definition is the first one here and not a duplicate
  // of the one above.
  ASSERT_TRUE(add_symbol(link2, file("b.o"), "x", data_def).ok);
  m = merge(link2, file("ir.o"), "x", data_def);
  ASSERT_TRUE(m.ok);
  EXPECT_TRUE(m.skip);
  EXPECT_EQ(calls(), std::vector<std::string>{"multiple_definition(x,ir.o)"});
}

// ---------------------------------------------------------------------------
// TLS against non-TLS: the message names the TLS side first and the add fails.

struct tls_case {
  // Two symbols named t from different inputs, and the complete message their meeting must give.
  const char *first_file;
  sym_spec first;
  const char *second_file;
  sym_spec second;
  const char *message;
};

const sym_spec tls_def{STB_GLOBAL, STT_TLS, STV_DEFAULT, ".tbss", 0, 8};
const sym_spec tls_ref{STB_GLOBAL, STT_TLS, STV_DEFAULT, nullptr, 0, 0};
// Unlike the plain reference above, this one has a type, so it says outright that the symbol is
// not thread-local.
const sym_spec object_ref{STB_GLOBAL, STT_OBJECT, STV_DEFAULT, nullptr, 0, 0};

// The rows mix definitions and references on both sides. A definition is named with its section, a
// reference only with its file. In the third row the thread-local symbol comes second, from b.o,
// yet the message still begins with b.o.
const tls_case tls_cases[] = {
    {"a.o", tls_def, "b.o", data_def,
     "t: TLS definition in a.o section .tbss mismatches non-TLS definition in b.o section .data"},
    {"a.o", tls_ref, "b.o", object_ref,
     "t: TLS reference in a.o mismatches non-TLS reference in b.o"},
    {"a.o", reference, "b.o", tls_def,
     "t: TLS definition in b.o section .tbss mismatches non-TLS reference in a.o"},
    {"a.o", tls_def, "b.o", object_ref,
     "t: TLS definition in a.o section .tbss mismatches non-TLS reference in b.o"},
    {"a.o", tls_ref, "b.o", data_def,
     "t: TLS reference in a.o mismatches non-TLS definition in b.o section .data"},
};

class TlsTest : public MergeTest, public ::testing::WithParamInterface<tls_case> {};

TEST_P(TlsTest, MismatchFailsWithItsMessage) {
  const tls_case &c = GetParam();
  elf_test_link link;
  message_capture messages;
  // The first symbol must go in without trouble, so that the failure below can only come from the
  // pair.
  ASSERT_TRUE(add_symbol(link, file(c.first_file), "t", c.first).ok);
  // Clears any earlier error, so the code checked below was set by the second add.
  zorv_clear_error();
  add_result r = add_symbol(link, file(c.second_file), "t", c.second);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  EXPECT_EQ(messages.messages(), std::vector<std::string>{c.message});
}

INSTANTIATE_TEST_SUITE_P(Pairs, TlsTest, ::testing::ValuesIn(tls_cases));

// The fourth pair of the table above, a thread-local definition followed by an object reference,
// with ir.o in place of a.o. It now succeeds and gives no message.
TEST_F(MergeTest, TlsCheckSkipsPluginObjects) {
  elf_test_link link;
  message_capture messages;
  ASSERT_TRUE(add_symbol(link, file("ir.o"), "t", tls_def).ok);
  EXPECT_TRUE(add_symbol(link, file("b.o"), "t", object_ref).ok);
  EXPECT_TRUE(messages.messages().empty());
}

// ---------------------------------------------------------------------------
// Default versions: x@@V ties x and x@V to itself.

// Adds a definition of `name` (x@@V) and then its default aliases.
void add_versioned(elf_test_link &link, zorv *zfile, const char *name, const sym_spec &spec) {
  // The aliases are made from what this add returns: the entry, symbol, section and value. It must
  // therefore come first and must not be skipped. The assertions here leave only this helper, and
  // the calling test goes on.
  add_result r = add_symbol(link, zfile, name, spec);
  ASSERT_TRUE(r.ok);
  ASSERT_FALSE(r.skip);
  // These are only places for the call to write to; no test looks at them.
  zorv *oldfile = nullptr;
  bool dynsym = false;
  ASSERT_TRUE(_zorv_elf_add_default_symbol(zfile, &link.info, r.h, name, &r.sym, r.sec, r.value,
                                           &oldfile, &dynsym));
}

// Follows links to the final entry, so that names can be compared by what they lead to. A name
// that is not in the table gives "missing" instead of a null dereference.
std::string resolved(elf_test_link &link, const char *name) {
  elf_link_hash_entry *h = link.lookup(name, true);
  if (h == nullptr) return "missing";
  return describe(h);
}

TEST_F(MergeTest, SharedDefaultVersionMakesPlainAndHiddenNamesAliases) {
  elf_test_link link;
  add_versioned(link, file("lib.so"), "x@@V", data_def);
  EXPECT_EQ(link.lookup("x@@V")->versioned, elf_versioned);
  for (const char *alias : {"x", "x@V"}) {
    // Looked up without following links, because the alias entry itself is under test here.
    elf_link_hash_entry *h = link.lookup(alias);
    ASSERT_NE(h, nullptr) << alias;
    EXPECT_EQ(h->root.type, zorv_link_hash_indirect) << alias;
    EXPECT_STREQ(h->root.u.i.link->root.string, "x@@V") << alias;
  }
  EXPECT_EQ(resolved(link, "x"), "defined lib.so:.data type=1 vis=0 size=8 sdef");
}

TEST_F(MergeTest, RegularDefinitionAfterSharedDefaultVersionWins) {
  elf_test_link link;
  add_versioned(link, file("lib.so"), "x@@V", data_def);
  add_result r = add_symbol(link, file("a.o"), "x", data_def);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.skip);
  // The direction of the link has turned round: x used to lead to x@@V, and now x@@V is the
  // indirect one.
  EXPECT_EQ(link.lookup("x@@V")->root.type, zorv_link_hash_indirect);
  for (const char *name : {"x", "x@@V", "x@V"})
    EXPECT_EQ(resolved(link, name), "defined a.o:.data type=1 vis=0 size=8 rdef sref") << name;
  EXPECT_TRUE(calls().empty());
}

// The same two inputs in the other order. The program's definition wins again, but this time the
// entry also ends up dynamic.
TEST_F(MergeTest, RegularDefinitionBeforeSharedDefaultVersionWins) {
  elf_test_link link;
  ASSERT_TRUE(add_symbol(link, file("a.o"), "x", data_def).ok);
  add_versioned(link, file("lib.so"), "x@@V", data_def);
  for (const char *name : {"x", "x@@V", "x@V"})
    EXPECT_EQ(resolved(link, name), "defined a.o:.data type=1 vis=0 size=8 rdef sref dynamic")
        << name;
  EXPECT_TRUE(calls().empty());
}

// One @ gives a hidden version and two give a default one. A name that begins with @ has nothing
// in front of it and counts as versioned, not hidden.
TEST_F(MergeTest, VersionKindFollowsTheName) {
  struct row {
    const char *name;
    elf_symbol_version_kind kind;
  } rows[] = {{"p", elf_unversioned},
              {"p@V1", elf_versioned_hidden},
              {"p@@V1", elf_versioned},
              {"@p", elf_versioned}};
  elf_test_link link;
  for (const row &r : rows) {
    add_result a = add_symbol(link, file("a.o"), r.name, reference);
    ASSERT_TRUE(a.ok) << r.name;
    EXPECT_EQ(a.h->versioned, unsigned(r.kind)) << r.name;
  }
}

// What counts is the text after the @: p@V1 and r@V1 match because both end in V1, while p@V1 and
// p@V2 do not. A hidden version on one side only is a mismatch, and two names without any version
// match.
TEST_F(MergeTest, VersionMatching) {
  // `target` is defined; `alias` leads to it; a reference of the alias's
  // name is merged.
  struct row {
    const char *title;
    const char *target;
    const char *alias;
    unsigned alias_versioned;
    bool matched;
  } rows[] = {
      {"hidden versions of different text", "p@V1", "p@V2", elf_versioned_hidden, false},
      {"hidden versions of the same text", "p@V1", "r@V1", elf_versioned_hidden, true},
      {"a hidden version against none", "p@V1", "q", elf_unversioned, false},
      {"no hidden version on either side", "p", "q", elf_unversioned, true},
  };
  for (const row &r : rows) {
    elf_test_link link;
    ASSERT_TRUE(add_symbol(link, file("a.o"), r.target, data_def).ok);
    elf_link_hash_entry *target = link.lookup(r.target);
    // The alias is linked by hand instead of through add_versioned, which allows pairs that
    // default versions would not produce, such as r@V1 leading to p@V1.
    elf_link_hash_entry *alias = link.make(r.alias);
    alias->versioned = r.alias_versioned;
    alias->root.type = zorv_link_hash_indirect;
    alias->root.u.i.link = &target->root;
    // matched goes in as false, so a true result is the merge's own finding.
    merge_only m = merge(link, file("b.o"), r.alias, reference);
    ASSERT_TRUE(m.ok) << r.title;
    EXPECT_EQ(m.matched, r.matched) << r.title;
  }
}

TEST_F(MergeTest, MultipleDefinitionOnlyWhenVersionsWereNotGivenAsMatching) {
  elf_test_link link;
  ASSERT_TRUE(add_symbol(link, file("a.o"), "x", data_def).ok);
  // The same pair is merged twice and only the last argument differs. With true the merge neither
  // skips nor reports; with false it does both. Nothing is added in between, so a.o's definition
  // is still the one being met.
  merge_only m = merge(link, file("b.o"), "x", data_def, true);
  ASSERT_TRUE(m.ok);
  EXPECT_FALSE(m.skip);
  EXPECT_TRUE(calls().empty());
  m = merge(link, file("b.o"), "x", data_def, false);
  EXPECT_TRUE(m.skip);
  EXPECT_EQ(calls(), std::vector<std::string>{"multiple_definition(x,b.o)"});
}

// ---------------------------------------------------------------------------
// Symbols made dynamic by dynamic data or the dynamic list

elf_version_pattern *match_dyn_prefix(elf_version_pattern_head *, elf_version_pattern *,
                                      const char *name) {
  // Static, so the returned pointer stays valid after the call. The search is allowed to start
  // only at position 0, which makes it a prefix test: "dyn_x" matches and "other" does not.
  static elf_version_pattern hit{};
  return std::string(name).rfind("dyn", 0) == 0 ? &hit : nullptr;
}

// There are two ways to be forced dynamic. The data option covers objects but not functions, and
// the list covers matching names that no ELF input has added yet. In a relocatable link the data
// option has no effect.
TEST_F(MergeTest, DynamicDataAndDynamicListMakeSymbolsDynamic) {
  struct row {
    const char *title;
    const char *name;
    unsigned type;
    bool dynamic_list_data;
    bool with_list;
    bool seen_by_elf; // an ELF input added the name before
    zorv_link_output_type output;
    bool forced;
  } rows[] = {
      {"data with --dynamic-list-data", "v", STT_OBJECT, true, false, false,
       zorv_link_output_executable, true},
      {"a function with --dynamic-list-data", "v", STT_FUNC, true, false, false,
       zorv_link_output_executable, false},
      {"a listed name not yet seen in ELF input", "dyn_x", STT_FUNC, false, true, false,
       zorv_link_output_executable, true},
      {"a listed name already seen in ELF input", "dyn_x", STT_FUNC, false, true, true,
       zorv_link_output_executable, false},
      {"a name the list does not match", "other", STT_FUNC, false, true, false,
       zorv_link_output_executable, false},
      {"a relocatable link", "v", STT_OBJECT, true, false, false, zorv_link_output_relocatable,
       false},
  };
  zorv_elf_dynamic_list list{};
  list.match = match_dyn_prefix;
  for (const row &r : rows) {
    elf_test_link link;
    link.info.output_type = r.output;
    link.info.dynamic_list_data = r.dynamic_list_data;
    link.info.dynamic_list = r.with_list ? &list : nullptr;
    // A cleared non_elf marks the name as already seen in ELF input. That makes the difference
    // between the two dyn_x rows.
    if (r.seen_by_elf) link.make(r.name)->non_elf = 0;
    // The null section makes this a reference, which is enough to trigger the rule; no definition
    // is needed.
    merge_only m = merge(link, file("a.o"), r.name, {STB_GLOBAL, r.type, STV_DEFAULT, nullptr});
    ASSERT_TRUE(m.ok) << r.title;
    // The merge creates the entry for a new name, so the lookup finds it although nothing was
    // added.
    elf_link_hash_entry *h = link.lookup(r.name);
    EXPECT_EQ(bool(h->forced_dynamic), r.forced) << r.title;
    EXPECT_EQ(bool(h->root.ref_by_dynamic), r.forced) << r.title;
    // The list belongs to the test and is shared by all rows, so it is detached before this link
    // is destroyed.
    link.info.dynamic_list = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Warning symbols: the merge looks through them.

TEST_F(MergeTest, WarningEntryIsFollowed) {
  elf_test_link link;
  ASSERT_TRUE(add_symbol(link, file("a.o"), "w", data_def).ok);
  // What a .gnu.warning.w section of a.o adds.
  zorv_link_hash_entry *entry = nullptr;
  // The warning is added under the name that a.o has already defined, so the definition ends up
  // behind the warning entry.
  ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&link.info, file("a.o"), "w", SYM_WARNING,
                                                zorv_und_section_ptr, 0, "w is deprecated", false,
                                                false, &entry));
  ASSERT_EQ(link.lookup("w")->root.type, zorv_link_hash_warning);

  add_result r = add_symbol(link, file("b.o"), "w", data_def);
  ASSERT_TRUE(r.ok);
  // The skip and the report show that b.o's definition was compared with a.o's behind the warning,
  // and not with the warning entry itself.
  EXPECT_TRUE(r.skip);
  EXPECT_EQ(r.h->root.type, zorv_link_hash_warning); // the entry found, before following
  EXPECT_EQ(calls(), std::vector<std::string>{"multiple_definition(w,b.o)"});
}

// ---------------------------------------------------------------------------
// Visibility merging

TEST_F(MergeTest, MoreConstrainingVisibilityWins) {
  // STV_DEFAULT is 0 and gives way to anything else. Among the others the smaller number wins:
  // internal is 1, hidden 2 and protected 3. The pairs come in both orders where the order could
  // matter.
  struct row {
    unsigned old_vis, new_vis, result;
  } rows[] = {
      {STV_DEFAULT, STV_HIDDEN, STV_HIDDEN},       {STV_HIDDEN, STV_DEFAULT, STV_HIDDEN},
      {STV_HIDDEN, STV_PROTECTED, STV_HIDDEN},     {STV_PROTECTED, STV_HIDDEN, STV_HIDDEN},
      {STV_PROTECTED, STV_INTERNAL, STV_INTERNAL}, {STV_INTERNAL, STV_HIDDEN, STV_INTERNAL},
      {STV_DEFAULT, STV_PROTECTED, STV_PROTECTED}, {STV_DEFAULT, STV_DEFAULT, STV_DEFAULT},
  };
  elf_test_link link;
  for (const row &r : rows) {
    elf_link_hash_entry *h = link.make("v");
    // The field is set again for each row, so sharing the entry v does no harm. For protected
    // meeting hidden it goes from 0xf3 to 0xf2: only the low two bits change.
    h->other = 0xf0 | r.old_vis; // the other st_other bits stay
    elf_link_merge_st_other(file("a.o"), h, r.new_vis, section_of(file("a.o"), ".data"), true,
                            false);
    EXPECT_EQ(unsigned(h->other), 0xf0 | r.result) << r.old_vis << " + " << r.new_vis;
    // A shared object's visibility never changes the entry's.
    h->other = r.old_vis;
    elf_link_merge_st_other(file("lib.so"), h, r.new_vis, section_of(file("lib.so"), ".rodata"),
                            true, true);
    EXPECT_EQ(unsigned(h->other), r.old_vis);
  }
}

// The flag needs three things at once: a writable section, protected visibility and a definition.
// The first row has them all, and each later row lacks exactly one.
TEST_F(MergeTest, ProtectedSharedDefinitionOnlyInWritableSections) {
  struct row {
    const char *section;
    unsigned visibility;
    bool definition;
    bool expected;
  } rows[] = {{".data", STV_PROTECTED, true, true},
              {".data", STV_DEFAULT, true, false},
              {".rodata", STV_PROTECTED, true, false},
              {".data", STV_PROTECTED, false, false}};
  for (const row &r : rows) {
    // A new table for each row, so a flag set by the first row cannot carry over into the others.
    elf_test_link link;
    elf_link_hash_entry *h = link.make("v");
    elf_link_merge_st_other(file("lib.so"), h, r.visibility, section_of(file("lib.so"), r.section),
                            r.definition, true);
    EXPECT_EQ(bool(h->protected_shared_definition), r.expected) << r.section << " " << r.visibility;
  }
}

// ---------------------------------------------------------------------------
// Type and size changes the caller may allow

TEST_F(MergeTest, TypeAndSizeChangeAllowance) {
  // The two results say whether a change would be acceptable, not whether there was one. Function
  // after function allows both although nothing differs, and common after a definition allows
  // neither although type and size are equal.
  struct row {
    const char *title;
    sym_spec first;
    sym_spec second;
    bool type_change_ok;
    bool size_change_ok;
  } rows[] = {
      {"definition after a reference", reference, data_def, true, true},
      {"weak after a definition", data_def, weak_data_def, true, true},
      {"function after a function", func_def, func_def, true, true},
      {"common after a definition", data_def, common(8), false, false},
  };
  for (const row &r : rows) {
    elf_test_link link;
    ASSERT_TRUE(add_symbol(link, file("a.o"), "s", r.first).ok) << r.title;
    Elf_Internal_Sym sym{};
    sym.st_info = ELF_ST_INFO(r.second.bind, r.second.type);
    sym.st_size = r.second.size;
    // The same choice of section as in merge(), with the null test first for the same reason.
    asection *sec = r.second.section == nullptr ? zorv_und_section_ptr
                    : std::string(r.second.section) == "*COM*"
                        ? zorv_com_section_ptr
                        : section_of(file("b.o"), r.second.section);
    zorv_vma value = 0;
    elf_link_hash_entry *h = nullptr;
    zorv *oldfile = nullptr, *override = nullptr;
    // All start as false, so a true value below was set by the merge.
    bool skip = false, tco = false, sco = false, matched = false;
    ASSERT_TRUE(_zorv_elf_merge_symbol(file("b.o"), &link.info, "s", &sym, &sec, &value, &h,
                                       &oldfile, nullptr, nullptr, &skip, &override, &tco, &sco,
                                       &matched))
        << r.title;
    EXPECT_EQ(tco, r.type_change_ok) << r.title;
    EXPECT_EQ(sco, r.size_change_ok) << r.title;
    // The input that owns the earlier symbol is reported even when that symbol was only a
    // reference, as in the first row.
    EXPECT_EQ(oldfile, file("a.o")) << r.title;
  }
}

} // namespace
