// The symbol resolution table, cell by cell: an entry is brought into each of
// the eight states by a symbol of one input, a symbol of each of the eight
// kinds arrives from a second input, and the outcome (the entry's type,
// what it stands for, whether it counts as referenced, the reports made) is
// compared with one expectation per cell.
#include "link_hash_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace link_hash_fixture;

enum row_kind { undef, undefw, def, defw, common, indr, warn, set };
constexpr const char *row_names[] = {"undef",  "undefw", "def",  "defw",
                                     "common", "indr",   "warn", "set"};

struct cell {
  row_kind row;
  zorv_link_hash_type column;
  zorv_link_hash_type type;     // the entry that lookups of "s" find first
  zorv_link_hash_type followed; // what it stands for after following links
  bool referenced;              // the entry found first counts as referenced
  std::vector<std::string> reports;
};

constexpr auto N = zorv_link_hash_new;
constexpr auto U = zorv_link_hash_undefined;
constexpr auto UW = zorv_link_hash_undefweak;
constexpr auto D = zorv_link_hash_defined;
constexpr auto DW = zorv_link_hash_defweak;
constexpr auto C = zorv_link_hash_common;
constexpr auto I = zorv_link_hash_indirect;
constexpr auto W = zorv_link_hash_warning;

// The column entries were made by a.o; the new symbol comes from b.o. The
// indirect column is "s" standing for "t" (undefined); an indirect symbol of
// a row stands for "u"; the warning column guards a new "s" with "beware".
const std::vector<cell> cells = {
    // An undefined reference.
    {undef, N, U, U, true, {}},
    {undef, U, U, U, true, {}},
    {undef, UW, U, U, true, {}},
    {undef, D, D, D, true, {}},
    {undef, DW, DW, DW, true, {}},
    {undef, C, C, C, true, {}},
    {undef, I, I, U, true, {}},
    {undef, W, W, U, false, {"warning(beware,s,b.o)"}},
    // A weak undefined reference.
    {undefw, N, UW, UW, false, {}},
    {undefw, U, U, U, true, {}},
    {undefw, UW, UW, UW, false, {}},
    {undefw, D, D, D, true, {}},
    {undefw, DW, DW, DW, true, {}},
    {undefw, C, C, C, true, {}},
    {undefw, I, I, U, true, {}},
    {undefw, W, W, UW, false, {"warning(beware,s,b.o)"}},
    // A definition.
    {def, N, D, D, false, {}},
    {def, U, D, D, true, {}},
    {def, UW, D, D, false, {}},
    {def, D, D, D, false, {"multiple_definition(s,b.o)"}},
    {def, DW, D, D, false, {}},
    {def, C, D, D, true, {"multiple_common(s,b.o,defined,0)"}},
    {def, I, I, U, false, {"multiple_definition(s,b.o)"}},
    {def, W, W, D, false, {}},
    // A weak definition.
    {defw, N, DW, DW, false, {}},
    {defw, U, DW, DW, true, {}},
    {defw, UW, DW, DW, false, {}},
    {defw, D, D, D, false, {}},
    {defw, DW, DW, DW, false, {}},
    {defw, C, C, C, true, {}},
    {defw, I, I, U, false, {}},
    {defw, W, W, DW, false, {}},
    // A common symbol of size 16 (the common column has size 8).
    {common, N, C, C, true, {}},
    {common, U, C, C, true, {}},
    {common, UW, C, C, false, {}},
    {common, D, D, D, false, {"multiple_common(s,b.o,common,16)"}},
    {common, DW, C, C, false, {}},
    {common, C, C, C, true, {"multiple_common(s,b.o,common,16)"}},
    {common, I, I, C, true, {}},
    {common, W, W, C, false, {"warning(beware,s,b.o)"}},
    // An alias of "u".
    {indr, N, I, U, false, {}},
    {indr, U, I, U, true, {}},
    {indr, UW, I, U, true, {}},
    {indr, D, D, D, false, {"multiple_definition(s,b.o)"}},
    {indr, DW, I, U, true, {}},
    {indr, C, I, U, true, {"multiple_common(s,b.o,indirect,0)"}},
    {indr, I, I, U, false, {"multiple_definition(s,b.o)"}},
    {indr, W, W, U, false, {}},
    // A warning "beware2".
    {warn, N, W, N, false, {}},
    {warn, U, U, U, true, {"warning(beware2,s,a.o)"}},
    {warn, UW, W, UW, false, {}},
    {warn, D, W, D, false, {}},
    {warn, DW, W, DW, false, {}},
    {warn, C, C, C, true, {"warning(beware2,s,a.o)"}},
    {warn, I, W, U, false, {}},
    {warn, W, W, N, false, {}},
    // A set element.
    {set, N, N, N, false, {"add_to_set(s,b.o)"}},
    {set, U, U, U, true, {"add_to_set(s,b.o)"}},
    {set, UW, UW, UW, false, {"add_to_set(s,b.o)"}},
    {set, D, D, D, false, {"add_to_set(s,b.o)"}},
    {set, DW, DW, DW, false, {"add_to_set(s,b.o)"}},
    {set, C, C, C, true, {"add_to_set(s,b.o)"}},
    {set, I, I, U, false, {"add_to_set(t,b.o)"}},
    {set, W, W, N, false, {"add_to_set(s,b.o)"}},
};

struct two_inputs {
  test_link link;
  file_handle a = section_fixture::new_file(&fake_target, read_direction, "a.o");
  file_handle b = section_fixture::new_file(&fake_target, read_direction, "b.o");
  asection *a_text = zorv_get_or_make_section(a.get(), ".text");
  asection *b_text = zorv_get_or_make_section(b.get(), ".text");

  bool add(zorv *file, const char *name, flagword flags, asection *section, zorv_vma value,
           const char *string = nullptr) {
    return _zorv_generic_link_add_one_symbol(&link.info, file, name, flags, section, value, string,
                                             false, false, nullptr);
  }

  // Brings "s" into the state `column` through a symbol of a.o.
  bool make_column(zorv_link_hash_type column) {
    zorv *fa = a.get();
    switch (column) {
    case zorv_link_hash_new:
      return zorv_link_hash_lookup(link.info.hash, "s", true, false, false) != nullptr;
    case zorv_link_hash_undefined:
      return add(fa, "s", 0, zorv_und_section_ptr, 0);
    case zorv_link_hash_undefweak:
      return add(fa, "s", SYM_WEAK, zorv_und_section_ptr, 0);
    case zorv_link_hash_defined:
      return add(fa, "s", SYM_GLOBAL, a_text, 4);
    case zorv_link_hash_defweak:
      return add(fa, "s", SYM_WEAK, a_text, 4);
    case zorv_link_hash_common:
      return add(fa, "s", SYM_GLOBAL, zorv_com_section_ptr, 8);
    case zorv_link_hash_indirect:
      return add(fa, "s", SYM_GLOBAL | SYM_INDIRECT, zorv_ind_section_ptr, 0, "t");
    case zorv_link_hash_warning:
      return add(fa, "s", SYM_WARNING, a_text, 0, "beware");
    }
    return false;
  }

  // A symbol "s" of the kind `row` from b.o.
  bool add_row(row_kind row) {
    zorv *fb = b.get();
    switch (row) {
    case undef:
      return add(fb, "s", 0, zorv_und_section_ptr, 0);
    case undefw:
      return add(fb, "s", SYM_WEAK, zorv_und_section_ptr, 0);
    case def:
      return add(fb, "s", SYM_GLOBAL, b_text, 0x10);
    case defw:
      return add(fb, "s", SYM_WEAK, b_text, 0x20);
    case common:
      return add(fb, "s", SYM_GLOBAL, zorv_com_section_ptr, 16);
    case indr:
      return add(fb, "s", SYM_GLOBAL | SYM_INDIRECT, zorv_ind_section_ptr, 0, "u");
    case warn:
      return add(fb, "s", SYM_WARNING, b_text, 0, "beware2");
    case set:
      return add(fb, "s", SYM_CONSTRUCTOR, b_text, 0x30);
    }
    return false;
  }
};

TEST(LinkResolveTable, EveryCellGivesItsTypeAndReports) {
  ASSERT_EQ(cells.size(), 64u);
  for (const cell &c : cells) {
    SCOPED_TRACE(std::string(row_names[c.row]) + " meets " + type_name(c.column));
    two_inputs t;
    ASSERT_TRUE(t.make_column(c.column));
    zorv_link_hash_entry *before = t.link.lookup("s");
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(before->type, c.column);
    calls().clear();

    ASSERT_TRUE(t.add_row(c.row));

    zorv_link_hash_entry *h = t.link.lookup("s");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(type_name(h->type), type_name(c.type));
    EXPECT_STREQ(type_name(t.link.lookup("s", true)->type), type_name(c.followed));
    EXPECT_EQ(zorv_link_hash_referenced(t.link.info.hash, h), c.referenced);
    EXPECT_EQ(calls(), c.reports);
  }
}

// The values an entry takes: a definition's section and value, a common's
// size and where it goes, and the owner of a reference.
TEST(LinkResolveTable, ActionsRecordWhereTheSymbolCameFrom) {
  two_inputs t;
  ASSERT_TRUE(t.add(t.a.get(), "r", SYM_WEAK, zorv_und_section_ptr, 0));
  EXPECT_EQ(t.link.lookup("r")->u.undef.owner, t.a.get());
  ASSERT_TRUE(t.add(t.b.get(), "r", 0, zorv_und_section_ptr, 0));
  EXPECT_EQ(t.link.lookup("r")->u.undef.owner, t.b.get());

  ASSERT_TRUE(t.add(t.a.get(), "d", SYM_WEAK, t.a_text, 4));
  ASSERT_TRUE(t.add(t.b.get(), "d", SYM_GLOBAL, t.b_text, 12));
  zorv_link_hash_entry *d = t.link.lookup("d");
  EXPECT_EQ(d->u.def.section, t.b_text);
  EXPECT_EQ(d->u.def.value, 12u);
  // A weak definition does not displace a strong one.
  ASSERT_TRUE(t.add(t.a.get(), "d", SYM_WEAK, t.a_text, 99));
  EXPECT_EQ(d->u.def.section, t.b_text);
  EXPECT_EQ(d->u.def.value, 12u);
  // Nor does a second strong one: it is reported and the first stays.
  ASSERT_TRUE(t.add(t.a.get(), "d", SYM_GLOBAL, t.a_text, 98));
  EXPECT_EQ(d->u.def.section, t.b_text);
  EXPECT_EQ(calls(), std::vector<std::string>{"multiple_definition(d,a.o)"});
}

TEST(LinkResolveTable, CommonSizesAndAlignment) {
  struct common_case {
    std::vector<zorv_vma> sizes;
    zorv_vma size;
    uint32_t power;
  };
  const common_case cases[] = {
      {{4, 16}, 16, 4}, {{100, 8}, 100, 4}, {{3}, 3, 2},    {{1}, 1, 0},
      {{0}, 0, 0},      {{2}, 2, 1},        {{5, 9}, 9, 4}, {{8, 8}, 8, 3},
  };
  for (const common_case &c : cases) {
    two_inputs t;
    bool first = true;
    for (zorv_vma size : c.sizes) {
      ASSERT_TRUE(
          t.add(first ? t.a.get() : t.b.get(), "c", SYM_GLOBAL, zorv_com_section_ptr, size));
      first = false;
    }
    zorv_link_hash_entry *h = t.link.lookup("c");
    ASSERT_EQ(h->type, zorv_link_hash_common);
    EXPECT_EQ(h->u.c.size, c.size) << c.sizes.size();
    EXPECT_EQ(h->u.c.p->alignment_power, c.power) << c.size;
  }
}

TEST(LinkResolveTable, CommonSectionIsChosenByFile) {
  two_inputs t;
  // The standard common section: "COMMON" of the file, allocated.
  ASSERT_TRUE(t.add(t.a.get(), "c1", SYM_GLOBAL, zorv_com_section_ptr, 4));
  asection *common = t.link.lookup("c1")->u.c.p->section;
  ASSERT_NE(common, nullptr);
  EXPECT_STREQ(common->name, "COMMON");
  EXPECT_EQ(common->owner, t.a.get());
  EXPECT_NE(common->flags & SEC_ALLOC, 0u);
  EXPECT_EQ(zorv_get_section_by_name(t.a.get(), "COMMON"), common);

  // A common section of the file itself is used as it is.
  asection *own = zorv_make_section_with_flags(t.a.get(), ".scommon", SEC_IS_COMMON);
  ASSERT_TRUE(t.add(t.a.get(), "c2", SYM_GLOBAL, own, 4));
  EXPECT_EQ(t.link.lookup("c2")->u.c.p->section, own);

  // Another file's common section: one of that name in the adding file.
  ASSERT_TRUE(t.add(t.b.get(), "c3", SYM_GLOBAL, own, 4));
  asection *moved = t.link.lookup("c3")->u.c.p->section;
  EXPECT_EQ(moved->owner, t.b.get());
  EXPECT_STREQ(moved->name, ".scommon");
  EXPECT_NE(moved->flags & SEC_ALLOC, 0u);

  // A bigger common from another file moves the allocation there.
  ASSERT_TRUE(t.add(t.b.get(), "c1", SYM_GLOBAL, zorv_com_section_ptr, 64));
  EXPECT_EQ(t.link.lookup("c1")->u.c.p->section->owner, t.b.get());
  // A smaller one changes nothing.
  ASSERT_TRUE(t.add(t.a.get(), "c1", SYM_GLOBAL, zorv_com_section_ptr, 2));
  EXPECT_EQ(t.link.lookup("c1")->u.c.p->section->owner, t.b.get());
  EXPECT_EQ(t.link.lookup("c1")->u.c.size, 64u);
}

// Definitions, commons and aliases from inputs clear the marks of built-in
// and script definitions; a script definition gives way without a report.
TEST(LinkResolveTable, ScriptDefinitionGivesWayToInputs) {
  two_inputs t;
  zorv_link_hash_entry *h = zorv_link_hash_lookup(t.link.info.hash, "s", true, false, false);
  h->type = zorv_link_hash_defined;
  h->u.def.section = zorv_abs_section_ptr;
  h->script_defined = 1;
  h->linker_defined = 1;
  // A reference to it is no reference to an undefined name.
  ASSERT_TRUE(t.add(t.a.get(), "s", 0, zorv_und_section_ptr, 0));
  EXPECT_EQ(h->type, zorv_link_hash_defined);
  EXPECT_TRUE(t.link.undefs().empty());
  ASSERT_TRUE(t.add(t.a.get(), "s", SYM_GLOBAL, t.a_text, 8));
  EXPECT_EQ(h->type, zorv_link_hash_defined);
  EXPECT_EQ(h->u.def.section, t.a_text);
  EXPECT_FALSE(h->script_defined);
  EXPECT_FALSE(h->linker_defined);
  EXPECT_TRUE(calls().empty());
  // Once it is the input's definition, a second one is a conflict.
  ASSERT_TRUE(t.add(t.b.get(), "s", SYM_GLOBAL, t.b_text, 8));
  EXPECT_EQ(calls(), std::vector<std::string>{"multiple_definition(s,b.o)"});

  zorv_link_hash_entry *c = zorv_link_hash_lookup(t.link.info.hash, "c", true, false, false);
  c->type = zorv_link_hash_defined;
  c->u.def.section = zorv_abs_section_ptr;
  c->script_defined = 1;
  ASSERT_TRUE(t.add(t.a.get(), "c", SYM_GLOBAL, zorv_com_section_ptr, 4));
  EXPECT_EQ(c->type, zorv_link_hash_common);
  EXPECT_FALSE(c->script_defined);
}

TEST(LinkResolveTable, AliasReplacesWeakDefinitionBehindAlias) {
  two_inputs t;
  ASSERT_TRUE(t.add(t.a.get(), "b", SYM_WEAK, t.a_text, 4));
  ASSERT_TRUE(t.add(t.a.get(), "a", SYM_GLOBAL | SYM_INDIRECT, zorv_ind_section_ptr, 0, "b"));
  // A strong definition of a goes to the weak b behind it.
  ASSERT_TRUE(t.add(t.b.get(), "a", SYM_GLOBAL, t.b_text, 12));
  EXPECT_EQ(t.link.lookup("a")->type, zorv_link_hash_indirect);
  zorv_link_hash_entry *b = t.link.lookup("b");
  EXPECT_EQ(b->type, zorv_link_hash_defined);
  EXPECT_EQ(b->u.def.section, t.b_text);
  EXPECT_TRUE(calls().empty());
  // The same alias again is no conflict.
  ASSERT_TRUE(t.add(t.b.get(), "a", SYM_GLOBAL | SYM_INDIRECT, zorv_ind_section_ptr, 0, "b"));
  EXPECT_TRUE(calls().empty());
}

TEST(LinkResolveTable, AliasLoopsAreRefused) {
  struct loop_case {
    std::vector<std::pair<const char *, const char *>> aliases; // name -> target, in order
  };
  const loop_case cases[] = {
      {{{"a", "b"}, {"b", "a"}}},
      {{{"a", "a"}}},
      {{{"a", "b"}, {"b", "c"}, {"c", "a"}}},
  };
  for (const loop_case &c : cases) {
    two_inputs t;
    section_fixture::message_capture messages;
    for (size_t i = 0; i < c.aliases.size(); i++) {
      auto [name, target] = c.aliases[i];
      bool last = i + 1 == c.aliases.size();
      zorv_clear_error();
      bool ok = t.add(t.b.get(), name, SYM_GLOBAL | SYM_INDIRECT, zorv_ind_section_ptr, 0, target);
      EXPECT_EQ(ok, !last) << name << " -> " << target;
      if (last) EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
    }
    EXPECT_EQ(messages.formats,
              std::vector<std::string>{"%pB: indirect symbol `%s' to `%s' is a loop"});
    // Every name still resolves to an end.
    for (auto [name, target] : c.aliases) {
      (void)target;
      zorv_link_hash_entry *h = t.link.lookup(name, true);
      ASSERT_NE(h, nullptr);
      EXPECT_NE(h->type, zorv_link_hash_indirect);
    }
  }
}

TEST(LinkResolveTable, WarningsAreGivenOnceAtTheFirstReference) {
  // Not referenced yet: the warning waits in front of the name.
  {
    two_inputs t;
    ASSERT_TRUE(t.add(t.a.get(), "f", SYM_GLOBAL, t.a_text, 0));
    ASSERT_TRUE(t.add(t.a.get(), "f", SYM_WARNING, t.a_text, 0, "f is old"));
    EXPECT_TRUE(calls().empty());
    // A reference from a compiler plugin's file does not give it.
    file_handle ir = section_fixture::new_file(&fake_target, read_direction, "ir.o");
    ir->flags |= FILE_PLUGIN;
    ASSERT_TRUE(t.add(ir.get(), "f", 0, zorv_und_section_ptr, 0));
    EXPECT_TRUE(calls().empty());
    ASSERT_TRUE(t.add(t.b.get(), "f", 0, zorv_und_section_ptr, 0));
    ASSERT_TRUE(t.add(t.b.get(), "f", SYM_WEAK, zorv_und_section_ptr, 0));
    EXPECT_EQ(calls(), std::vector<std::string>{"warning(f is old,f,b.o)"});
    zorv_link_hash_entry *w = t.link.lookup("f");
    EXPECT_EQ(w->type, zorv_link_hash_warning);
    EXPECT_EQ(w->u.i.warning, nullptr);
  }
  // Referenced already: given at once, with the note about collection.
  {
    two_inputs t;
    t.link.info.gc_sections = 1;
    ASSERT_TRUE(t.add(t.a.get(), "g", 0, zorv_und_section_ptr, 0));
    ASSERT_TRUE(t.add(t.b.get(), "g", SYM_WARNING, t.b_text, 0, "g is old"));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "warning(g is old,g,a.o)",
                           "info:%P: %pB: note: the message above does not take linker garbage "
                           "collection into account\n|a.o"}));
  }
  // With a compiler plugin active only references from regular objects count.
  {
    two_inputs t;
    t.link.info.lto_plugin_active = 1;
    ASSERT_TRUE(t.add(t.a.get(), "h", 0, zorv_und_section_ptr, 0));
    ASSERT_TRUE(t.add(t.b.get(), "h", SYM_WARNING, t.b_text, 0, "h is old"));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(t.link.lookup("h")->type, zorv_link_hash_warning);
    ASSERT_TRUE(t.add(t.a.get(), "k", SYM_GLOBAL, t.a_text, 0));
    t.link.lookup("k")->ref_by_regular = 1;
    ASSERT_TRUE(t.add(t.b.get(), "k", SYM_WARNING, t.b_text, 0, "k is old"));
    EXPECT_EQ(calls(), std::vector<std::string>{"warning(k is old,k,a.o)"});
  }
}

TEST(LinkResolveTable, WarningTextIsCopiedWhenAsked) {
  two_inputs t;
  std::string text = "temporary text";
  zorv_link_hash_entry *h = nullptr;
  ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&t.link.info, t.a.get(), "w", SYM_WARNING, t.a_text,
                                                0, text.c_str(), true, false, &h));
  ASSERT_NE(h, nullptr);
  // The entry handed back is the new warning entry in front of the name.
  EXPECT_EQ(h, t.link.lookup("w"));
  EXPECT_EQ(h->type, zorv_link_hash_warning);
  EXPECT_NE(h->u.i.warning, text.c_str());
  text.assign(text.size(), 'x');
  EXPECT_STREQ(h->u.i.warning, "temporary text");
}

TEST(LinkResolveTable, EntryHandedInIsUsedWithoutLookup) {
  two_inputs t;
  zorv_link_hash_entry *other =
      zorv_link_hash_lookup(t.link.info.hash, "other", true, false, false);
  zorv_link_hash_entry *h = other;
  ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&t.link.info, t.a.get(), "name", SYM_GLOBAL,
                                                t.a_text, 4, nullptr, false, false, &h));
  EXPECT_EQ(h, other);
  EXPECT_EQ(other->type, zorv_link_hash_defined);
  EXPECT_EQ(t.link.lookup("name"), nullptr);
}

TEST(LinkResolveTable, NoticeSeesSelectedSymbolsAndMayRefuse) {
  two_inputs t;
  zorv_hash_table notice{};
  ASSERT_TRUE(zorv_hash_table_init(&notice, zorv_hash_newfunc, sizeof(zorv_hash_entry)));
  ASSERT_NE(zorv_hash_lookup(&notice, "watched", true, false), nullptr);
  t.link.info.notice_hash = &notice;
  ASSERT_TRUE(t.add(t.a.get(), "quiet", SYM_GLOBAL, t.a_text, 0));
  ASSERT_TRUE(
      t.add(t.a.get(), "watched", SYM_GLOBAL | SYM_INDIRECT, zorv_ind_section_ptr, 0, "target"));
  EXPECT_EQ(calls(), std::vector<std::string>{"notice(watched,target,a.o)"});

  calls().clear();
  t.link.info.notice_all = 1;
  settings.notice_result = false;
  EXPECT_FALSE(t.add(t.b.get(), "quiet", SYM_GLOBAL, t.b_text, 0));
  EXPECT_EQ(calls(), std::vector<std::string>{"notice(quiet,-,b.o)"});
  // The refusal comes before the table acts.
  EXPECT_EQ(t.link.lookup("quiet")->u.def.section, t.a_text);
  zorv_hash_table_free(&notice);
}

TEST(LinkResolveTable, CollectModeReportsConstructorNames) {
  const std::pair<const char *, const char *> names[] = {
      {"_GLOBAL_.I.init", "constructor(_GLOBAL_.I.init,I)"},
      {"__GLOBAL_$D$fini", "constructor(__GLOBAL_$D$fini,D)"},
      {"_GLOBAL_.X.other", nullptr},
      {"_GLOBAL_.I$mixed", nullptr},
      {"GLOBAL_.I.noprefix", nullptr},
      {"_GLOBAL_", nullptr},
      {"_GLOBAL_.", nullptr},
  };
  for (auto [name, report] : names) {
    two_inputs t;
    ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&t.link.info, t.a.get(), name, SYM_GLOBAL,
                                                  t.a_text, 0, nullptr, false, true, nullptr));
    EXPECT_EQ(calls(), report ? std::vector<std::string>{report} : std::vector<std::string>{})
        << name;
    // Without collect nothing is reported.
    calls().clear();
    ASSERT_TRUE(_zorv_generic_link_add_one_symbol(&t.link.info, t.b.get(), name, SYM_WEAK, t.b_text,
                                                  0, nullptr, false, false, nullptr));
    EXPECT_TRUE(calls().empty());
  }
}

TEST(LinkResolveTable, SlimIntermediateObjectNeedsPlugin) {
  for (bool relocatable : {false, true}) {
    for (const char *name : {"__gnu_lto_slim", "___gnu_lto_slim", "____gnu_lto_slim"}) {
      two_inputs t;
      if (relocatable) t.link.info.output_type = zorv_link_output_relocatable;
      section_fixture::message_capture messages;
      ASSERT_TRUE(t.add(t.a.get(), name, SYM_GLOBAL, zorv_com_section_ptr, 1));
      bool expected = !relocatable && strcmp(name, "____gnu_lto_slim") != 0;
      EXPECT_EQ(messages.formats, expected ? std::vector<std::string>{"%pB: plugin needed to "
                                                                      "handle lto object"}
                                           : std::vector<std::string>{})
          << name << relocatable;
      EXPECT_EQ(t.link.lookup(name)->type, zorv_link_hash_common);
    }
  }
}

TEST(LinkResolveTable, FailedLookupsFail) {
  two_inputs t;
  // No name: no entry, and the caller is told so.
  zorv_link_hash_entry *h = nullptr;
  EXPECT_FALSE(_zorv_generic_link_add_one_symbol(&t.link.info, t.a.get(), nullptr, SYM_GLOBAL,
                                                 t.a_text, 0, nullptr, false, false, &h));
  EXPECT_EQ(h, nullptr);
  // An alias without a target name.
  EXPECT_FALSE(t.add(t.a.get(), "alias", SYM_INDIRECT, zorv_ind_section_ptr, 0, nullptr));
  EXPECT_EQ(t.link.lookup("alias"), nullptr);
  // No section is an internal error, not a crash.
  section_fixture::message_capture messages;
  EXPECT_FALSE(t.add(t.a.get(), "x", SYM_GLOBAL, nullptr, 0));
  EXPECT_EQ(t.link.lookup("x"), nullptr);
}

} // namespace
