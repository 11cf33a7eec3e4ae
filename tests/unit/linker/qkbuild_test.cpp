// The script-building operations: each construct is built through them as
// the grammar's actions would, and the resulting tree is compared in its
// dump form; the settings they change and their messages are checked
// directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkcref.h"
#include "linker/qkdump.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"
#include "linker/qktokens.h"

namespace {

// Fixture that gives each test the linker's global script state as if no script had been read yet.
// The script-building functions work on globals such as the statement list, the regions, the entry
// name and the settings, so a value a test leaves behind would show up in the dump of a later one.
class ScriptBuild : public ::testing::Test {
protected:
  void SetUp() override {
    qk_settings_init(nullptr);
    program_name = "qk";
    // An empty region list has a tail that points at its own head. The address has to be taken
    // from the global itself, so the pair is assigned here and not copied from some other empty
    // list.
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
    qkexp_init(false);
    nocrossref_list = nullptr;
    entry_symbol_chain = {};
    entry_from_cmdline = false;
    // These settings are plain globals that tests below either change or print, for instance the
    // output format in the script dump, so each gets a known starting value.
    default_entry_name = "start";
    output_target_name = nullptr;
    linker_version_enabled = false;
    lang_has_input_file = false;
  }
  void TearDown() override {
    // Takes things down in the reverse order of SetUp: expressions were initialised after the
    // language part and are finished before it. The two object stacks go last, once both modules
    // are done with their records.
    qkexp_finish(false);
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    // With the stacks freed, the global lists are emptied as well, so that none of them keeps
    // pointing at records of the test that has ended.
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    nocrossref_list = nullptr;
  }

  // The dump of the root list after the two statements lang_init makes
  // (the first-input marker and *ABS*).
  static std::string dump_after_marker() {
    // Each test that compares this dump also checks here that the list still opens with those two
    // statements. If lang_init made a further one at the start, these checks would fail, rather
    // than the extra line turning up in each expected text.
    lang_statement_union_type *marker = root_statement_list.head;
    EXPECT_EQ(&marker->input_statement, first_input_statement);
    lang_statement_union_type *abs = marker->header.next;
    EXPECT_EQ(&abs->output_section_statement, abs_output_section);
    return lang_dump_statements(abs->header.next);
  }
};

// Section specs and the lists that the grammar hands over.
name_list *names(std::initializer_list<const char *> list) {
  // `tail` is the address of the link to fill next, first `head` and then the last node's `next`.
  // That keeps the written order without a special case for the first node, and an empty list
  // gives null.
  name_list *head = nullptr;
  name_list **tail = &head;
  for (const char *n : list) {
    auto *node = stat_alloc_record<name_list>();
    node->name = n;
    *tail = node;
    tail = &node->next;
  }
  return head;
}

// As the grammar builds it: reverse written order, "!" taken off.
flag_info *flags(std::initializer_list<const char *> list) {
  // Each flag goes in front of the earlier ones, so flags({"SHF_ALLOC", "!SHF_WRITE"}) yields
  // SHF_WRITE with kind 1, then SHF_ALLOC with kind 0. The first node copies its `next` from the
  // fresh record, which therefore has to come zeroed from stat_alloc_record.
  auto *info = stat_alloc_record<flag_info>();
  for (const char *n : list) {
    auto *f = stat_alloc_record<section_flag_name>();
    f->kind = n[0] == '!' ? 1 : 0;
    f->name = n[0] == '!' ? n + 1 : n;
    f->next = info->flag_list;
    info->flag_list = f;
  }
  return info;
}

// Builds a pattern by value. The length fields are left at zero, since lang_add_wild works them
// out from the name; SectionSpecLiteralPrefixAndSuffix checks that. The same type describes file
// names and section names, so `file` reuses this function.
wildcard_pattern section_pattern(const char *name, sort_type sorted = sort_none, bool reversed = false,
                   name_list *exclude = nullptr, flag_info *flag_list = nullptr) {
  wildcard_pattern s{};
  s.name = name;
  s.sorted = sorted;
  s.reversed = reversed;
  s.exclude_name_list = exclude;
  s.section_flag_list = flag_list;
  return s;
}

// Section specs in written order, handed over newest first as the grammar does.
wildcard_list *sections(std::initializer_list<wildcard_pattern> specs) {
  // Prepending reverses the list, and lang_add_wild turns it round again: WildcardRuleFields
  // passes .b, .a and finds .b first in the statement. A list handed over in written order would
  // come out backwards.
  wildcard_list *head = nullptr;
  for (const wildcard_pattern &s : specs) {
    auto *node = stat_alloc_record<wildcard_list>();
    node->section_pattern = s;
    node->next = head;
    head = node;
  }
  return head;
}

// Same as section_pattern, but placed in a stat_alloc record because lang_add_wild takes the file
// spec by pointer. A rule with no file spec passes null instead of calling this.
wildcard_pattern *file(const char *name, sort_type sorted = sort_none, bool reversed = false,
                    name_list *exclude = nullptr, flag_info *flag_list = nullptr) {
  auto *s = stat_alloc_record<wildcard_pattern>();
  *s = section_pattern(name, sorted, reversed, exclude, flag_list);
  return s;
}

exp_node_type *num(zorv_vma value) {
  return exp_new_integer(value);
}
exp_node_type *sym(const char *name) {
  return exp_new_name(NAME, name);
}

fill_type *fill_of(std::initializer_list<unsigned char> bytes) {
  // The bytes sit at the end of the record, so the allocation adds their count to the size of the
  // struct. `size` tells readers how many there are; a zero byte does not end the fill.
  auto *f = static_cast<fill_type *>(stat_alloc(sizeof(fill_type) + bytes.size()));
  f->size = bytes.size();
  size_t i = 0;
  for (unsigned char b : bytes)
    f->data[i++] = b;
  return f;
}

lang_output_section_phdr_list *phdr_names(std::initializer_list<const char *> written) {
  // The grammar puts each name at the head.
  lang_output_section_phdr_list *head = nullptr;
  // phdr_names({"seg", "other"}) gives the list other, seg. The dump prints the list as it is
  // stored, which is why OutputSectionWithEveryAttribute expects phdrs=other,seg.
  for (const char *n : written) {
    auto *p = stat_alloc_record<lang_output_section_phdr_list>();
    p->name = n;
    p->next = head;
    head = p;
  }
  return head;
}

// A plain output section with a body built by `body`.
template <typename F> void output_section(const char *name, F body) {
  // Entering makes the section's children the current statement list, so whatever `body` adds
  // lands inside the section. Leaving switches back to the enclosing list, so the two calls must
  // stay paired around the body.
  lang_enter_output_section_statement(name, nullptr, normal_section, nullptr, nullptr, nullptr,
                                      nullptr, 0, 0);
  body();
  lang_leave_output_section_statement(nullptr, "*default*", nullptr, nullptr);
}

// The bytes of the BYTE statements of a list.
std::vector<unsigned> data_bytes(const lang_statement_union_type *s) {
  // Walks the list to its end and checks that each node is a BYTE with a constant value. The
  // result includes the closing zero byte of a string, so the expected vectors have to list it
  // too.
  std::vector<unsigned> bytes;
  for (; s != nullptr; s = s->header.next) {
    EXPECT_EQ(s->header.kind, lang_data_statement_enum);
    EXPECT_EQ(s->data_statement.type, BYTE);
    EXPECT_EQ(s->data_statement.exp->node_class, exp_value);
    bytes.push_back(static_cast<unsigned>(s->data_statement.exp->u.value.value));
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Statements and their dump

TEST_F(ScriptBuild, OutputSectionWithEveryAttribute) {
  // The second argument asks for the region to be created when it does not exist. Both are made
  // beforehand so that closing the section finds them by name.
  lang_memory_region_lookup("rom", true);
  lang_memory_region_lookup("flash", true);
  // The arguments after the name are address, type, type expression, alignment, subalignment, load
  // address, constraint and the align-with-input choice. Distinct numbers make a swap visible in
  // the dump: 8 must appear as align and 4 as subalign.
  lang_enter_output_section_statement(".text", num(0x1000), noload_section, nullptr, num(8), num(4),
                                      num(0x2000), lang_constraint_only_if_ro, 0);
  lang_add_wild(nullptr, sections({section_pattern(".text")}), false);
  ::testing::internal::CaptureStderr();
  // Giving flash as load region, on top of the load address 0x2000, brings the message checked
  // next. The section still keeps both, as lma=0x2000 and lma_region=flash in the dump show.
  lang_leave_output_section_statement(fill_of({0x90}), "rom", phdr_names({"seg", "other"}),
                                      "flash");
  // Nothing stands between the two colons because the functions are called directly and no script
  // is being read. The checks on fatal messages further down use `qk:.*:` and so accept any text
  // in that place.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qk:: section has both a load address and a load region\n");
  // The body adds one statement of each kind allowed here, so the dump proves both their spelling
  // and that they stay in the order in which they were added.
  output_section(".data", [] {
    lang_add_data(QUAD, sym("a"));
    lang_add_data(SQUAD, num(1));
    lang_add_data(LONG, num(2));
    lang_add_data(SHORT, num(3));
    lang_add_data(BYTE, num(4));
    lang_add_fill(fill_of({0xde, 0xad}));
    lang_add_attribute(lang_constructors_statement_enum);
    lang_add_attribute(lang_object_symbols_statement_enum);
    // The last argument of exp_new_assign and exp_new_provide asks for a hidden symbol. Together
    // the four calls cover the plain, HIDDEN, PROVIDE and PROVIDE_HIDDEN forms.
    lang_add_assignment(exp_new_assign("x", sym("y"), false));
    lang_add_assignment(exp_new_assign("h", sym("y"), true));
    lang_add_assignment(exp_new_provide("p", sym("y"), false));
    lang_add_assignment(exp_new_provide("ph", sym("y"), true));
    lang_add_assignment(exp_new_assert(sym("ok"), "not ok"));
  });
  // A type expression is given together with a readonly type, and the dump must show both. The
  // explicit alignment stays null because combining it with ALIGN_WITH_INPUT is fatal, as
  // AlignWithInputAndExplicitAlignIsFatal shows.
  lang_enter_output_section_statement(".ro", nullptr, typed_readonly_section, num(7), nullptr,
                                      nullptr, nullptr, 0, ALIGN_WITH_INPUT);
  lang_leave_output_section_statement(nullptr, "*default*", nullptr, nullptr);

  EXPECT_EQ(current_statement_list, &root_statement_list);
  EXPECT_EQ(dump_after_marker(),
            "section .text addr=0x1000 type=NOLOAD flags=0x200 lma=0x2000 align=0x8 "
            "subalign=0x4 constraint=ONLY_IF_RO region=rom lma_region=flash phdrs=other,seg "
            "fill=0x90 {\n"
            "  *(.text)\n"
            "}\n"
            "section .data region=*default* {\n"
            "  QUAD(a)\n"
            "  SQUAD(0x1)\n"
            "  LONG(0x2)\n"
            "  SHORT(0x3)\n"
            "  BYTE(0x4)\n"
            "  FILL(0xdead)\n"
            "  CONSTRUCTORS\n"
            "  CREATE_OBJECT_SYMBOLS\n"
            "  x = y;\n"
            "  HIDDEN(h = y);\n"
            "  PROVIDE(p = y);\n"
            "  PROVIDE_HIDDEN(ph = y);\n"
            "  ASSERT(ok, \"not ok\");\n"
            "}\n"
            "section .ro type=READONLY_TYPE type_exp=0x7 align_with_input region=*default* {\n"
            "}\n");
}

// Each case passes a type expression, but the section may keep it just for the two types that take
// one, type_section and typed_readonly_section. The cases share the name .s without a reset
// between them, so a value from the case before must not show through: the zero flags of
// noalloc_section are checked right after noload_section has set SEC_NEVER_LOAD.
TEST_F(ScriptBuild, SectionTypesSetTheFlagsAndTypeExpression) {
  struct Case {
    section_type type;
    bool type_exp_kept;
    flagword flags;
  } cases[] = {
      {normal_section, false, 0},   {noload_section, false, SEC_NEVER_LOAD},
      {noalloc_section, false, 0},  {type_section, true, 0},
      {readonly_section, false, 0}, {typed_readonly_section, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    exp_node_type *type_exp = num(3);
    lang_output_section_statement_type *os = lang_enter_output_section_statement(
        ".s", nullptr, c.type, type_exp, nullptr, nullptr, nullptr, 0, 0);
    EXPECT_EQ(current_output_section_statement, os);
    EXPECT_EQ(current_statement_list, &os->children);
    lang_leave_output_section_statement(nullptr, "*default*", nullptr, nullptr);
    EXPECT_EQ(os->sectype, c.type);
    EXPECT_EQ(os->sectype_value, c.type_exp_kept ? type_exp : nullptr);
    EXPECT_EQ(os->flags, c.flags);
    EXPECT_EQ(os->block_value, 1u);
    EXPECT_FALSE(os->align_lma_with_input);
  }
}

TEST_F(ScriptBuild, AlignWithInputAndExplicitAlignIsFatal) {
  // EXPECT_EXIT makes the call in a child process, so the exit and the section left half open
  // there do not touch this process. The align of 8 is what clashes with ALIGN_WITH_INPUT.
  EXPECT_EXIT(lang_enter_output_section_statement(".s", nullptr, normal_section, nullptr, num(8),
                                                  nullptr, nullptr, 0, ALIGN_WITH_INPUT),
              ::testing::ExitedWithCode(1),
              "qk:.*: error: align with input and explicit align specified");
}

TEST_F(ScriptBuild, SectionOrderingFileFillsExistingSectionsOnly) {
  lang_output_section_statement_type *text = lang_enter_output_section_statement(
      ".text", num(0x1000), normal_section, nullptr, nullptr, nullptr, nullptr, 0, 0);
  lang_leave_output_section_statement(nullptr, "*default*", nullptr, nullptr);

  // From here to the end of the test the calls act as if they came from a section ordering file.
  // The section .text was therefore made before the switch, as this mode looks sections up and
  // does not create them.
  command_line.section_ordering_parsing = true;
  lang_output_section_statement_type *os = lang_enter_output_section_statement(
      ".text", nullptr, noload_section, nullptr, nullptr, nullptr, nullptr, 0, 0);
  EXPECT_EQ(os, text);
  // Statements go to a list of their own, not to `children`. The dump prints them under "ordered",
  // so they stay apart from the section's normal rules.
  EXPECT_EQ(current_statement_list, &text->sort_children);
  lang_add_wild(nullptr, sections({section_pattern(".text.hot")}), false);
  // A fill and two regions are passed on purpose so that ignoring them can be seen. The names rom
  // and flash were not looked up before, so had they been used with creation the region list would
  // hold more than *default*.
  lang_leave_output_section_statement(fill_of({1}), "rom", nullptr, "flash");
  // Nothing but the ordered statements changed: no type, fill or regions.
  EXPECT_EQ(current_statement_list, &root_statement_list);
  EXPECT_EQ(text->sectype, normal_section);
  EXPECT_EQ(text->fill, nullptr);
  EXPECT_EQ(memory_region_list.head->next, nullptr); // only *default*
  EXPECT_EQ(dump_after_marker(), "section .text addr=0x1000 region=*default* {\n"
                                 "  ordered {\n"
                                 "    *(.text.hot)\n"
                                 "  }\n"
                                 "}\n");

  // An unknown name ends the link with status 1 in this mode, where the normal mode would create
  // the section.
  EXPECT_EXIT(lang_enter_output_section_statement(".data", nullptr, normal_section, nullptr,
                                                  nullptr, nullptr, nullptr, 0, 0),
              ::testing::ExitedWithCode(1),
              "qk:.*: error: output section '.data' must already exist");
}

TEST_F(ScriptBuild, RunAndLoadRegions) {
  lang_memory_region_lookup("rom", true);
  lang_memory_region_lookup("flash", true);
  struct Case {
    const char *name;
    const char *memspec;
    const char *lma_memspec;
    bool address;
    bool load_address;
    const char *region;
    const char *lma_region;
    bool message;
  } cases[] = {
      {"a", "*default*", nullptr, false, false, "*default*", nullptr, false},
      {"b", "rom", nullptr, false, false, "rom", nullptr, false},
      // A load region alone is the run region too.
      {"c", "*default*", "flash", false, false, "flash", "flash", false},
      // ... but not for a section with an address or a run region of its own.
      {"d", "*default*", "flash", true, false, "*default*", "flash", false},
      {"e", "rom", "flash", false, false, "rom", "flash", false},
      {"f", "rom", "flash", false, true, "rom", "flash", true},
      {"g", "rom", nullptr, false, true, "rom", nullptr, false},
  };
  // Each case has a section name of its own, so no region or address carries over from the case
  // before. Case c, for example, asks for *default* with load region flash and has no address, so
  // both of its regions must end up as flash; case d differs just by its address and keeps
  // *default*.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lang_output_section_statement_type *os = lang_enter_output_section_statement(
        c.name, c.address ? num(0x100) : nullptr, normal_section, nullptr, nullptr, nullptr,
        c.load_address ? num(0x200) : nullptr, 0, 0);
    ::testing::internal::CaptureStderr();
    lang_leave_output_section_statement(nullptr, c.memspec, nullptr, c.lma_memspec);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(os->region, nullptr);
    EXPECT_STREQ(os->region->name_list.name, c.region);
    // With no load region given the field stays null; the run region is not copied into it at this
    // point. Cases a, b and g rely on this.
    if (c.lma_region == nullptr)
      EXPECT_EQ(os->lma_region, nullptr);
    else
      EXPECT_STREQ(os->lma_region->name_list.name, c.lma_region);
    // Compares presence with expectation, so a message that appears where none is due fails as
    // well. Case g has a load address without a load region and must stay silent, unlike case f,
    // which has both.
    EXPECT_EQ(err.find("section has both a load address and a load region") != std::string::npos,
              c.message)
        << err;
  }
}

// ---------------------------------------------------------------------------
// Wildcard rules

TEST_F(ScriptBuild, WildcardRulesInScriptSyntax) {
  // A few results are easy to misread. A null file and "*" both print as *, and a rule without
  // section specs prints as the bare file name. sort_keep_order prints nothing on a file but
  // SORT_NONE on a section. Excluded files keep their written order, while flags print newest
  // first because `flags` stores them that way.
  struct Case {
    wildcard_pattern *file;
    wildcard_list *sections;
    bool keep;
    const char *text;
  } cases[] = {
      {nullptr, sections({section_pattern(".text"), section_pattern(".text.*")}), false, "*(.text .text.*)"},
      {file("*"), sections({section_pattern(nullptr)}), true, "KEEP(*(*))"},
      {file("crt0.o"), nullptr, false, "crt0.o"},
      {file("*", sort_by_name), sections({section_pattern(".ctors", sort_by_name)}), true,
       "KEEP(SORT_BY_NAME(*)(SORT_BY_NAME(.ctors)))"},
      {file("*.o", sort_none, true), sections({section_pattern(".a", sort_by_alignment)}), false,
       "REVERSE(*.o)(SORT_BY_ALIGNMENT(.a))"},
      {file("*", sort_keep_order), sections({section_pattern("x", sort_by_name_alignment)}), false,
       "*(SORT_BY_NAME(SORT_BY_ALIGNMENT(x)))"},
      {nullptr,
       sections({section_pattern("x", sort_by_alignment_name), section_pattern("y", sort_keep_order, true),
                 section_pattern(".init_array.*", sort_by_init_priority, true)}),
       false,
       "*(SORT_BY_ALIGNMENT(SORT_BY_NAME(x)) SORT_NONE(REVERSE(y)) "
       "SORT_BY_INIT_PRIORITY(REVERSE(.init_array.*)))"},
      {file("*", sort_none, false, names({"b.o", "a.o"})),
       sections({section_pattern(".data", sort_none, false, names({"c.o"}))}), false,
       "EXCLUDE_FILE(b.o a.o) *(EXCLUDE_FILE(c.o) .data)"},
      {file("*", sort_none, false, nullptr, flags({"SHF_ALLOC", "!SHF_WRITE"})),
       sections({section_pattern(".x", sort_none, false, nullptr, flags({"SHF_EXECINSTR"}))}), false,
       "INPUT_SECTION_FLAGS(!SHF_WRITE & SHF_ALLOC) *(INPUT_SECTION_FLAGS(SHF_EXECINSTR) .x)"},
  };
  // The rules are all added first and compared in one go, which also proves that statements follow
  // one another in the order of the calls.
  std::string expected;
  for (const Case &c : cases) {
    lang_add_wild(c.file, c.sections, c.keep);
    expected += std::string(c.text) + "\n";
  }
  EXPECT_EQ(dump_after_marker(), expected);
}

TEST_F(ScriptBuild, WildcardRuleFields) {
  lang_add_wild(file("*"), sections({section_pattern(".b"), section_pattern(".a", sort_keep_order)}), true);
  lang_add_wild(file("lib*.a:", sort_by_name), sections({section_pattern(".c", sort_by_name)}), false);
  EXPECT_FALSE(lang_has_input_file); // "*" and "lib*.a:" name no file
  // This call has to come after the check above: it is the first rule with a literal file name,
  // and that is what sets lang_has_input_file.
  lang_add_wild(file("main.o", sort_none, true), nullptr, false);
  EXPECT_TRUE(lang_has_input_file);

  // The two steps past the head skip the marker and *ABS*, so `first` is the rule added first. The
  // other two follow directly, since a rule adds a single statement.
  auto *first = &root_statement_list.head->header.next->header.next->wild_statement;
  auto *second = &first->header.next->wild_statement;
  auto *third = &second->header.next->wild_statement;

  // A file spec of "*" is stored as null, the same as no file spec at all, so code that matches
  // files needs to test one case for "any file".
  EXPECT_EQ(first->filename, nullptr);
  EXPECT_STREQ(first->section_list->section_pattern.name, ".b"); // written order
  EXPECT_STREQ(first->section_list->next->section_pattern.name, ".a");
  EXPECT_FALSE(first->any_specs_sorted); // SORT_NONE does not sort
  EXPECT_FALSE(first->filenames_sorted);
  EXPECT_TRUE(first->keep_sections);
  // The rule starts with an empty match tree and two empty lists, each marked by a pointer into
  // the statement itself. Copying such a statement by value would leave these pointers aimed at
  // the old one.
  EXPECT_EQ(first->rightmost, &first->tree);
  EXPECT_EQ(first->children.tail, &first->children.head);
  EXPECT_EQ(first->matching_sections.tail, &first->matching_sections.head);

  EXPECT_STREQ(second->filename, "lib*.a:");
  EXPECT_TRUE(second->any_specs_sorted);
  EXPECT_TRUE(second->filenames_sorted);
  EXPECT_FALSE(second->filenames_reversed);

  EXPECT_STREQ(third->filename, "main.o");
  EXPECT_TRUE(third->filenames_sorted); // REVERSE sorts by name
  EXPECT_TRUE(third->filenames_reversed);
  EXPECT_EQ(third->section_list, nullptr);
}

TEST_F(ScriptBuild, SectionSpecLiteralPrefixAndSuffix) {
  // prefixlen counts the characters before the first wildcard character and suffixlen those after
  // the last. For ".a[bc]d" the prefix is ".a", so 2, and the suffix is "d", so 1. A name without
  // wildcards has all three lengths equal. In "x]y" the lone bracket does not stop the prefix,
  // which is 3, but it does stop the suffix, which is 1.
  struct Case {
    const char *name;
    size_t namelen, prefixlen, suffixlen;
  } cases[] = {
      {".text", 5, 5, 5}, {".text.*", 7, 6, 0}, {"*.rodata", 8, 0, 7}, {".a[bc]d", 7, 2, 1},
      {"a?b*c", 5, 1, 1}, {"*", 1, 0, 0},       {nullptr, 0, 0, 0},    {"x]y", 3, 3, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(none)");
    wildcard_list *list = sections({section_pattern(c.name)});
    // The value 99 fits none of the cases, so an expected 0 proves that lang_add_wild wrote the
    // field and did not merely leave it alone. It writes into the record handed over, so the
    // results can be read back through `list`.
    list->section_pattern.namelen = list->section_pattern.prefixlen = list->section_pattern.suffixlen = 99;
    lang_add_wild(nullptr, list, false);
    EXPECT_EQ(list->section_pattern.namelen, c.namelen);
    EXPECT_EQ(list->section_pattern.prefixlen, c.prefixlen);
    EXPECT_EQ(list->section_pattern.suffixlen, c.suffixlen);
  }
}

// The rules attached at the end of `path` (followed from the root).
std::vector<lang_wild_statement_type *> trie_rules(const std::string &path, bool terminator) {
  // Follows one child per character and gives an empty result as soon as a step is missing. The
  // cast to uint8_t keeps characters above 0x7f from turning into negative keys. With `terminator`
  // set, one more step is taken along the zero byte, where names without wildcards end.
  const wild_trie_node *node = &wild_trie;
  for (char c : path) {
    node = wild_trie_child(node, static_cast<uint8_t>(c));
    if (node == nullptr) return {};
  }
  if (terminator) node = wild_trie_child(node, 0);
  std::vector<lang_wild_statement_type *> rules;
  if (node == nullptr) return rules;
  for (const wild_trie_entry *e = node->stmts; e != nullptr; e = e->next)
    rules.push_back(e->stmt);
  return rules;
}

lang_wild_statement_type *last_wild() {
  // The list's tail is the address of the last statement's `next` link, so taking off the offset
  // of that link gives the statement. This holds only straight after a rule was added, when the
  // last statement is known to be a wildcard rule.
  auto *tail = reinterpret_cast<char *>(current_statement_list->tail);
  return reinterpret_cast<lang_wild_statement_type *>(
      tail - offsetof(lang_wild_statement_type, header.next));
}

TEST_F(ScriptBuild, RulesAreEnteredInTheTrieByLiteralPrefix) {
  // One rule with two specs is entered twice: the whole name .text goes under the zero child of
  // ".text", while .text.* goes at the node for its literal prefix ".text.".
  lang_add_wild(nullptr, sections({section_pattern(".text"), section_pattern(".text.*")}), false);
  lang_wild_statement_type *text = last_wild();
  lang_add_wild(file("a.o"), nullptr, false);
  lang_wild_statement_type *no_specs = last_wild();
  lang_add_wild(nullptr, sections({section_pattern("*"), section_pattern(nullptr)}), false);
  lang_wild_statement_type *any = last_wild();
  // The literal part ends at the question mark, so this rule hangs on the node for ".te", although
  // it can match names such as .text.
  lang_add_wild(nullptr, sections({section_pattern(".te?t")}), false);
  lang_wild_statement_type *te = last_wild();
  lang_add_wild(nullptr, sections({section_pattern(".text")}), false);
  lang_wild_statement_type *text2 = last_wild();

  using rules = std::vector<lang_wild_statement_type *>;
  EXPECT_EQ(trie_rules(".text", true), (rules{text, text2}));
  EXPECT_EQ(trie_rules(".text.", false), (rules{text}));
  // The node for ".text" exists on the path to longer entries but holds no rule itself. A rule
  // found there would apply to any name that starts with .text, which none of these specs asks
  // for.
  EXPECT_EQ(trie_rules(".text", false), rules{});
  EXPECT_EQ(trie_rules(".te", false), (rules{te}));
  // No specs, "*" and a section_pattern without a name all hang on the root, in order
  // and once per section_pattern.
  EXPECT_EQ(trie_rules("", false), (rules{no_specs, any, any}));
  // The terminator child stands only for whole names.
  EXPECT_EQ(trie_rules(".te", true), rules{});

  // A new reading of the scripts starts with an empty trie.
  lang_finish();
  // Starting again pairs with the lang_finish above, so the one in TearDown has its own start to
  // undo. The check on `child` below shows that the whole tree is gone and not just the rules on
  // the root.
  lang_init(true);
  EXPECT_EQ(trie_rules("", false), rules{});
  EXPECT_EQ(wild_trie.child, nullptr);
}

// ---------------------------------------------------------------------------
// Overlays

TEST_F(ScriptBuild, OverlaySharesTheStartAndMovesDotPastTheLargestSection) {
  lang_memory_region_lookup("ram", true);
  // The overlay's start of 0x1000 becomes the address of the first section, and the later ones
  // take ADDR(.a) instead. The 4 is the subalignment, which the dump shows on each of the three
  // sections.
  lang_enter_overlay(num(0x1000), num(4));
  lang_enter_overlay_section(".a");
  lang_add_wild(nullptr, sections({section_pattern(".a")}), false);
  lang_leave_overlay_section(nullptr, nullptr);
  lang_enter_overlay_section(".text.hot");
  // This section brings its own fill and program header, and both must win over those given when
  // the overlay closes. The other two have none and so receive 0xff and seg.
  lang_leave_overlay_section(fill_of({0x11}), phdr_names({"own"}));
  lang_enter_overlay_section(".b");
  lang_leave_overlay_section(nullptr, nullptr);
  EXPECT_TRUE(overlay_state.open);
  // The load address goes to the first section alone. The last one carries the update of dot,
  // built from nested MAX terms: with sizes 0x10, 0x40 and 0x20, dot would move from 0x1000 to
  // 0x1040. The load symbols drop the dots of the name, so .text.hot gives __load_start_texthot.
  // The argument `true` asks for the NOCROSSREFS entry checked below.
  lang_leave_overlay(num(0x8000), true, fill_of({0xff}), "ram", phdr_names({"seg"}), nullptr);

  // The overlay state must be empty again, because opening an overlay while one is still open is
  // an internal error.
  EXPECT_FALSE(overlay_state.open);
  EXPECT_EQ(overlay_state.list, nullptr);
  EXPECT_EQ(overlay_state.vma_expr, nullptr);
  EXPECT_EQ(overlay_state.max_size, nullptr);
  EXPECT_EQ(current_statement_list, &root_statement_list);
  EXPECT_EQ(
      dump_after_marker(),
      "section .a addr=0x1000 type=OVERLAY_FIRST lma=0x8000 subalign=0x4 region=ram phdrs=seg "
      "fill=0xff {\n"
      "  *(.a)\n"
      "}\n"
      "PROVIDE(__load_start_a = LOADADDR(.a));\n"
      "PROVIDE(__load_stop_a = (LOADADDR(.a) + SIZEOF(.a)));\n"
      "section .text.hot addr=ADDR(.a) type=OVERLAY_NEXT subalign=0x4 region=ram phdrs=own "
      "fill=0x11 {\n"
      "}\n"
      "PROVIDE(__load_start_texthot = LOADADDR(.text.hot));\n"
      "PROVIDE(__load_stop_texthot = (LOADADDR(.text.hot) + SIZEOF(.text.hot)));\n"
      "section .b addr=ADDR(.a) type=OVERLAY_NEXT subalign=0x4 region=ram phdrs=seg fill=0xff "
      "update_dot update_dot_tree=(. = (ADDR(.a) + MAX(MAX(SIZEOF(.a), SIZEOF(.text.hot)), "
      "SIZEOF(.b)))) {\n"
      "}\n"
      "PROVIDE(__load_start_b = LOADADDR(.b));\n"
      "PROVIDE(__load_stop_b = (LOADADDR(.b) + SIZEOF(.b)));\n");
  // NOCROSSREFS names the sections in written order.
  ASSERT_NE(nocrossref_list, nullptr);
  EXPECT_FALSE(nocrossref_list->onlyfirst);
  EXPECT_EQ(nocrossref_list->next, nullptr);
  std::vector<std::string> crossrefs;
  for (name_list *n = nocrossref_list->list; n != nullptr; n = n->next)
    crossrefs.push_back(n->name);
  EXPECT_EQ(crossrefs, (std::vector<std::string>{".a", ".text.hot", ".b"}));
  EXPECT_TRUE(link_info.notice_all);
}

TEST_F(ScriptBuild, OverlayWithoutStartAddressOrCrossrefsAndItsRegions) {
  lang_memory_region_lookup("flash", true);
  // With no start address the first section has none either, so the load region flash also becomes
  // its run region, by the same rule as case c of RunAndLoadRegions. Being first and last at once,
  // it prints as OVERLAY_FIRST and also updates dot, by its own size without a MAX.
  lang_enter_overlay(nullptr, nullptr);
  lang_enter_overlay_section(".x");
  lang_leave_overlay_section(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  lang_leave_overlay(nullptr, false, nullptr, "*default*", nullptr, "flash");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(nocrossref_list, nullptr);
  EXPECT_EQ(dump_after_marker(),
            "section .x type=OVERLAY_FIRST region=flash lma_region=flash update_dot "
            "update_dot_tree=(. = (ADDR(.x) + SIZEOF(.x))) {\n"
            "}\n"
            "PROVIDE(__load_start_x = LOADADDR(.x));\n"
            "PROVIDE(__load_stop_x = (LOADADDR(.x) + SIZEOF(.x)));\n");

  // Both a load address and a load region.
  lang_enter_overlay(num(0), nullptr);
  ::testing::internal::CaptureStderr();
  // This overlay contains no sections, so the message must come from closing the overlay itself
  // and not from closing a section inside it.
  lang_leave_overlay(num(0x10), false, nullptr, "*default*", nullptr, "flash");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "section has both a load address and a load region"),
            std::string::npos);
}

TEST_F(ScriptBuild, NestedOverlayIsAnInternalError) {
  // The first overlay is left open on purpose. The second one is opened in a child process, which
  // reports the internal error and exits with status 1.
  lang_enter_overlay(num(0x1000), nullptr);
  EXPECT_EXIT(lang_enter_overlay(num(0x2000), nullptr), ::testing::ExitedWithCode(1),
              "qk: internal error qklang 9232");
}

// ---------------------------------------------------------------------------
// Groups, inserts and the other statements

TEST_F(ScriptBuild, GroupTargetAddressInsertReloc) {
  lang_add_target("elf32-littleriscv");
  // The second group opens inside the first, so each leave has to go back one level. The dump
  // shows the inner group empty after a.o, and the current list must be the root again at the end.
  lang_enter_group();
  lang_add_wild(file("a.o"), nullptr, false);
  lang_enter_group();
  lang_leave_group();
  lang_leave_group();
  segment_type segment{};
  segment.name = "text";
  lang_section_start(".text", num(0x10000), &segment);
  lang_section_start(".data", sym("base"), nullptr);
  reloc_howto_type howto{};
  howto.name = "R_TEST";
  // The code 7 is an arbitrary value, as the dump takes its text from the howto's name. That is
  // why the code is read back from the statement further down.
  lang_add_reloc(zorv_reloc_code_real_type(7), &howto, nullptr, "sym", num(4));
  // The two files serve just as distinct pointers that can be told apart; nothing is read from
  // them or written to them.
  FILE *builtin = tmpfile();
  FILE *script = tmpfile();
  previous_script_file = builtin;
  current_script_file = script;
  // The flag chooses between INSERT AFTER for false and INSERT BEFORE for true. The call also puts
  // the current script file back to the previous one, which the next line checks.
  lang_add_insert(".data", false);
  EXPECT_EQ(current_script_file, builtin); // the -T script does not replace the built-in one
  lang_add_insert(".bss", true);
  // The globals are cleared before the files are closed, so they do not keep pointing at closed
  // streams.
  previous_script_file = nullptr;
  current_script_file = nullptr;
  fclose(builtin);
  fclose(script);

  EXPECT_EQ(current_statement_list, &root_statement_list);
  EXPECT_EQ(dump_after_marker(), "TARGET(elf32-littleriscv)\n"
                                 "GROUP {\n"
                                 "  a.o\n"
                                 "  GROUP {\n"
                                 "  }\n"
                                 "}\n"
                                 "address .text = 0x10000 segment=text\n"
                                 "address .data = base\n"
                                 "reloc R_TEST symbol=sym addend=0x4\n"
                                 "INSERT AFTER .data\n"
                                 "INSERT BEFORE .bss\n");
  lang_statement_union_type *reloc = root_statement_list.head;
  while (reloc->header.kind != lang_reloc_statement_enum)
    reloc = reloc->header.next;
  EXPECT_EQ(reloc->reloc_statement.reloc, zorv_reloc_code_real_type(7));
  // The addend is kept as an expression, which the dump prints as 0x4. Its value stays 0 because
  // nothing has evaluated it at this stage.
  EXPECT_EQ(reloc->reloc_statement.addend_value, 0u);
  EXPECT_EQ(reloc->reloc_statement.output_section, nullptr);
}

TEST_F(ScriptBuild, StartupNamesTheFirstInputOnce) {
  lang_startup("crt0.o");
  // The name goes into the input statement that lang_init has already put at the head of the list;
  // no new statement is made. The script dump then shows the file, while for a script without
  // STARTUP, as in ScriptLevelDump, it has no line for that statement.
  EXPECT_STREQ(first_input_statement->filename, "crt0.o");
  EXPECT_STREQ(first_input_statement->local_sym_name, "crt0.o");
  EXPECT_TRUE(first_input_statement->flags.real);
  EXPECT_EQ(lang_dump_script(), "input crt0.o [search_dirs,real]\n");
  EXPECT_EXIT(lang_startup("crt1.o"), ::testing::ExitedWithCode(1), "qk: multiple STARTUP files");
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(ScriptBuild, EntryFromTheCommandLineWins) {
  struct Step {
    const char *name;
    bool cmdline;
  };
  struct Case {
    std::vector<Step> steps;
    const char *name;
    bool cmdline;
  } cases[] = {
      {{{"b", true}, {"a", false}}, "b", true},
      {{{"a", false}, {"c", false}}, "c", false},
      {{{"a", false}, {"b", true}}, "b", true},
      {{{"b", true}, {"c", true}}, "c", true},
  };
  // A name from the command line replaces whatever is there, even an earlier one from the command
  // line. A script's name replaces another script's name but not one from the command line: with b
  // from the command line and then a from a script, b stays. Name and flag are reset for each case
  // because the cases share them.
  for (const Case &c : cases) {
    entry_symbol_chain.name = nullptr;
    entry_from_cmdline = false;
    for (const Step &s : c.steps)
      lang_add_entry(s.name, s.cmdline);
    EXPECT_STREQ(entry_symbol_chain.name, c.name);
    EXPECT_EQ(entry_from_cmdline, c.cmdline);
  }
  // The default name has its own variable, so setting it does not disturb an entry symbol chosen
  // by a script or the command line.
  lang_default_entry("_start");
  EXPECT_STREQ(default_entry_name, "_start");
}

TEST_F(ScriptBuild, OutputFormatByByteOrder) {
  struct Case {
    int32_t endian;
    const char *already;
    const char *format, *big, *little;
    bool from_script;
    const char *result;
  } cases[] = {
      {ENDIAN_BIG, nullptr, "x", "big", "little", true, "big"},
      {ENDIAN_LITTLE, nullptr, "x", "big", "little", true, "little"},
      {ENDIAN_UNSET, nullptr, "x", "big", "little", true, "x"},
      {ENDIAN_LITTLE, nullptr, "only", nullptr, nullptr, true, "only"},
      {ENDIAN_BIG, nullptr, "only", nullptr, nullptr, true, "only"},
      {ENDIAN_UNSET, "oformat", "x", nullptr, nullptr, true, "oformat"},
      {ENDIAN_UNSET, "script", "x", nullptr, nullptr, false, "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    command_line.endian = c.endian;
    // Also wipes the result of the case before. Without this, "big" from the first case would
    // count as already set, and the second, coming from a script, could not replace it.
    output_target_name = c.already;
    // The byte order picks between the big and little names when they are given; with
    // ENDIAN_UNSET, or without those names, the first one is used. A call marked as coming from a
    // script leaves a format that is already set alone, while one not from a script replaces it.
    lang_add_output_format(c.format, c.big, c.little, c.from_script);
    EXPECT_STREQ(output_target_name, c.result);
  }
}

TEST_F(ScriptBuild, ProgramHeaders) {
  lang_new_phdr("text", num(1), false, false, nullptr, nullptr);
  lang_new_phdr("data", num(1), false, false, nullptr, num(6));
  ::testing::internal::CaptureStderr();
  // The two flags stand for FILEHDR and PHDRS, followed by the AT address and the FLAGS
  // expression. This PT_LOAD entry asks for the headers after two that lack them, which is
  // reported without ending the run: the entry is still added, and make_executable is cleared.
  lang_new_phdr("headers", num(1), true, true, num(0x400), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  lang_new_phdr("note", num(4), false, true, nullptr, nullptr);
  // The type is shown by name where the dump knows one, as for this value; 0x60000000 in the next
  // call has none and prints as a number.
  lang_new_phdr("eh", exp_new_integer(0x6474e550), false, false, nullptr, nullptr);
  lang_new_phdr("odd", num(0x60000000), false, false, nullptr, nullptr);

  // Once per entry, though two earlier PT_LOAD entries lack the headers.
  const std::string message =
      "PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them";
  size_t at = err.find(message);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(message, at + 1), std::string::npos) << err;
  EXPECT_FALSE(config.make_executable);

  EXPECT_EQ(lang_dump_script(), "PHDRS {\n"
                                "  text PT_LOAD;\n"
                                "  data PT_LOAD FLAGS(0x6);\n"
                                "  headers PT_LOAD FILEHDR PHDRS AT(0x400);\n"
                                "  note PT_NOTE PHDRS;\n"
                                "  eh PT_GNU_EH_FRAME;\n"
                                "  odd 0x60000000;\n"
                                "}\n");
}

TEST_F(ScriptBuild, LoadHeadersFirstAreFine) {
  ::testing::internal::CaptureStderr();
  lang_new_phdr("headers", num(1), true, true, nullptr, nullptr);
  lang_new_phdr("text", num(1), false, false, nullptr, nullptr);
  // This entry asks for the file header after a PT_LOAD that lacks it and still brings no message,
  // because its type is not PT_LOAD. The ordering rule concerns PT_LOAD entries alone.
  lang_new_phdr("interp", num(3), true, false, nullptr, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(config.make_executable);
}

TEST_F(ScriptBuild, ProgramHeaderTypeMustBeConstant) {
  // The type is evaluated when the entry is made, not later in the link, so a symbol without a
  // value at that moment is fatal.
  EXPECT_EXIT(lang_new_phdr("text", sym("undefined_thing"), false, false, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "nonconstant expression for program header type");
}

TEST_F(ScriptBuild, NoCrossRefsNewestFirst) {
  // Cleared first so that the check after the next call proves that lang_add_nocrossref sets it.
  link_info.notice_all = 0;
  lang_add_nocrossref(names({".a", ".b"}));
  EXPECT_TRUE(link_info.notice_all);
  lang_add_nocrossref_to(names({".c", ".d", ".e"}));
  // A null list still makes an entry, printed as NOCROSSREFS(). Each entry goes to the front, so
  // this last one comes first in the dump.
  lang_add_nocrossref(nullptr);
  EXPECT_EQ(lang_dump_script(), "NOCROSSREFS()\n"
                                "NOCROSSREFS_TO(.c .d .e)\n"
                                "NOCROSSREFS(.a .b)\n");
}

TEST_F(ScriptBuild, ScriptLevelDump) {
  lang_memory_region_type *rom = lang_memory_region_lookup("rom", true);
  rom->origin_exp = num(0);
  rom->length_exp = exp_new_binary('*', num(64), sym("K"));
  // The final argument selects which set the letters go to: 0 for the flags a section should have,
  // which print as 0x18 for "rx", and 1 for those it should not have, which print as 0x20 for "w".
  lang_set_flags(rom, "rx", 0);
  lang_set_flags(rom, "w", 1);
  // The alias is recorded on the region rom itself, so the dump shows one region with alias=boot
  // and not two.
  lang_memory_region_alias("boot", "rom");
  lang_add_entry("_start", false);
  lang_add_output_format("elf64-littleriscv", nullptr, nullptr, true);
  // Although added last, the assignment is printed first: the dump writes the statements ahead of
  // the regions, the entry and the output format, whatever the order of the calls. The length
  // prints as a product because it is kept unevaluated.
  lang_add_assignment(exp_new_assign(".", exp_new_binary('+', sym("."), num(0x10)), false));
  EXPECT_EQ(lang_dump_script(),
            ". = (. + 0x10);\n"
            "MEMORY {\n"
            "  rom alias=boot flags=0x18 not_flags=0x20 : ORIGIN = 0x0, LENGTH = (0x40 * K)\n"
            "}\n"
            "ENTRY(_start)\n"
            "OUTPUT_FORMAT(elf64-littleriscv)\n");
}

TEST_F(ScriptBuild, AscizBytes) {
  // An octal escape takes up to three digits, but just two when the third would push the value
  // past 255. So \777 becomes 077, which is 0x3f, followed by the character 7, while \377 still
  // fits as 0xff. An unknown escape such as \q gives the bare letter, and a lone backslash at the
  // end is kept. A zero byte closes each string, even the empty one.
  struct Case {
    const char *text;
    std::vector<unsigned> bytes;
  } cases[] = {
      {"a\\101\\n", {0x61, 0x41, 0x0a, 0}},
      {"\\777", {0x3f, '7', 0}},
      {"\\400", {0x20, '0', 0}},
      {"\\377", {0xff, 0}},
      {"\\1234", {0123, '4', 0}},
      {"\\08", {0, '8', 0}},
      {"\\t\\r\\q\\\\", {'\t', '\r', 'q', '\\', 0}},
      {"", {0}},
      {"x\\", {'x', '\\', 0}},
      {"\xe9", {0xe9, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A list of its own is made current for the call, so the bytes can be read back without the
    // statements at the root. The pop must follow before the next case pushes another.
    lang_statement_list_type list;
    lang_list_init(&list);
    push_stat_ptr(&list);
    lang_add_string(c.text);
    pop_stat_ptr();
    EXPECT_EQ(data_bytes(list.head), c.bytes);
  }
}

TEST_F(ScriptBuild, LinkerVersionBytesOnlyWhenEnabled) {
  lang_statement_list_type list;
  lang_list_init(&list);
  push_stat_ptr(&list);
  // While the setting is off the call adds nothing, not even a zero byte, so the list has no head.
  lang_add_version_string();
  EXPECT_EQ(list.head, nullptr);

  linker_version_enabled = true;
  lang_add_version_string();
  pop_stat_ptr();
  std::string expected = std::string("vemo qk ") + qk_version_text;
  std::vector<unsigned> bytes(expected.begin(), expected.end());
  // The range of a std::string leaves out its terminator, so the closing zero byte that the
  // statements contain is added by hand.
  bytes.push_back(0);
  EXPECT_EQ(data_bytes(list.head), bytes);
}

TEST_F(ScriptBuild, ScriptFeatures) {
  struct Case {
    const char *text;
    bool sane_expr;
    const char *messages;
  } cases[] = {
      {" SANE_EXPR , foo", true, "qk: unknown feature `foo'\n"},
      {"sane_expr", true, ""},
      {"a,b\tSane_Expr", true, "qk: unknown feature `a'\nqk: unknown feature `b'\n"},
      {"SANE_EXPRESSION", false, "qk: unknown feature `SANE_EXPRESSION'\n"},
      {" , ,", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Both settings are set again for each case, since the cases share them. The second starts as
    // true so that an unknown feature can be seen to clear it; the last check in the loop expects
    // this whenever a message is due.
    config.sane_expr = false;
    config.make_executable = true;
    ::testing::internal::CaptureStderr();
    // Spaces, tabs and commas separate the names, and runs of them count as one separator, so " ,
    // ," names no feature. Case does not matter, but the whole name must match: SANE_EXPRESSION is
    // unknown. An unknown name does not stop the ones after it from being read.
    lang_script_feature(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.messages);
    EXPECT_EQ(config.sane_expr, c.sane_expr);
    EXPECT_EQ(config.make_executable, *c.messages == '\0');
  }
}

TEST_F(ScriptBuild, SmallRecords) {
  lang_float(true);
  EXPECT_TRUE(floating_point_support);
  lang_float(false);
  EXPECT_FALSE(floating_point_support);
  lang_add_map("x.map");
  // After the marker and *ABS* the list must end, which shows that neither lang_float nor
  // lang_add_map makes a statement.
  EXPECT_EQ(root_statement_list.head->header.next->header.next, nullptr);

  // The existing patterns are set aside and put back at the end, so the test sees just its own.
  // The third call repeats a pattern and must add nothing, leaving two entries with the newest
  // first.
  unique_sections *saved = unique_section_patterns;
  unique_section_patterns = nullptr;
  lang_add_unique(".text.*");
  lang_add_unique(".data");
  lang_add_unique(".text.*");
  ASSERT_NE(unique_section_patterns, nullptr);
  EXPECT_STREQ(unique_section_patterns->name, ".data");
  EXPECT_STREQ(unique_section_patterns->next->name, ".text.*");
  EXPECT_EQ(unique_section_patterns->next->next, nullptr);
  // These records come from the heap and not from the object stacks, so TearDown would not release
  // them. `next` is read before the node that holds it is freed.
  while (unique_section_patterns != nullptr) {
    unique_sections *next = unique_section_patterns->next;
    free(const_cast<char *>(unique_section_patterns->name));
    free(unique_section_patterns);
    unique_section_patterns = next;
  }
  unique_section_patterns = saved;
}

// ---------------------------------------------------------------------------
// Expressions in the dump

TEST_F(ScriptBuild, ExpressionText) {
  // Infix operators print with parentheses around each pair, so the text shows how the tree is
  // nested, while prefix operators print without any. Keyword operators print like calls, ALIGN
  // with one or two operands depending on the node. The big integer prints the digits it was
  // given, 0x0090, where a plain 0x90 would lose its leading zeros. A null tree prints as a dash.
  struct Case {
    exp_node_type *tree;
    const char *text;
  } cases[] = {
      {nullptr, "-"},
      {exp_new_big_integer(0x90, "0090"), "0x0090"},
      {exp_new_binary(LSHIFT, sym("a"), sym("b")), "(a << b)"},
      {exp_new_binary(ANDAND, exp_new_binary(EQ, sym("a"), sym("b")),
                      exp_new_binary(NE, sym("c"), sym("d"))),
       "((a == b) && (c != d))"},
      {exp_new_binary(OROR, exp_new_binary(LE, sym("a"), sym("b")),
                      exp_new_binary(GE, sym("c"), sym("d"))),
       "((a <= b) || (c >= d))"},
      {exp_new_binary('%', sym("a"), exp_new_binary(RSHIFT, sym("b"), sym("c"))), "(a % (b >> c))"},
      {exp_new_trinary('?', sym("c"), sym("t"), sym("e")), "(c ? t : e)"},
      {exp_new_unary('-', sym("x")), "-x"},
      {exp_new_unary('~', exp_new_unary('!', sym("x"))), "~!x"},
      {exp_new_unary(ALIGN_K, num(8)), "ALIGN(0x8)"},
      {exp_new_binary(ALIGN_K, sym("."), num(8)), "ALIGN(., 0x8)"},
      {exp_new_binary(DATA_SEGMENT_RELRO_END, sym("."), num(24)),
       "DATA_SEGMENT_RELRO_END(., 0x18)"},
      {exp_new_binary(SEGMENT_START, num(0x10000), sym("text-segment")),
       "SEGMENT_START(0x10000, text-segment)"},
      {exp_new_unary(DATA_SEGMENT_END, sym(".")), "DATA_SEGMENT_END(.)"},
      {exp_new_unary(ABSOLUTE, sym("x")), "ABSOLUTE(x)"},
      {exp_new_name(DEFINED, "x"), "DEFINED(x)"},
      {exp_new_name(SIZEOF_HEADERS, nullptr), "SIZEOF_HEADERS"},
      {exp_new_name(ALIGNOF, ".x"), "ALIGNOF(.x)"},
      {exp_new_name(ORIGIN, "rom"), "ORIGIN(rom)"},
      {exp_new_name(LENGTH, "rom"), "LENGTH(rom)"},
      {exp_new_name(CONSTANT, "MAXPAGESIZE"), "CONSTANT(MAXPAGESIZE)"},
      {exp_new_binary(MIN_K, sym("a"), sym("b")), "MIN(a, b)"},
      {exp_new_unary(NEXT, sym("a")), "NEXT(a)"},
      {exp_new_unary(LOG2CEIL, sym("a")), "LOG2CEIL(a)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lang_dump_expression(c.tree), c.text);
}

} // namespace
