// The entry point, undefined names and garbage-collection roots: -u names
// entered as undefined once a link hash table exists, the roots list, and
// the start address chosen at the end of a link (symbol, number, ".text",
// or none) with the warnings that go with each choice.
#include "linker/qkentry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_fixture.h"
#include "objfile/core/section.h"

namespace {

using input_fixture::LinkTest;

class EntryTest : public LinkTest {
protected:
  void TearDown() override {
    entry_symbol_chain = {};
    entry_from_cmdline = false;
    default_entry_name = "start";
    link_info.gc_sym_list = nullptr;
    LinkTest::TearDown();
  }

  // An output section of the given name and address.
  static asection *output_section(const char *name, zorv_vma vma) {
    asection *s =
        zorv_make_section_with_flags(link_info.output_zorv, name, SEC_ALLOC | SEC_LOAD | SEC_CODE);
    s->vma = vma;
    s->output_section = s;
    return s;
  }

  static zorv_link_hash_entry *define(const char *name, asection *section, zorv_vma value,
                                      zorv_link_hash_type type = zorv_link_hash_defined) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, true, true, false);
    h->type = type;
    h->u.def.section = section;
    h->u.def.value = value;
    return h;
  }

  static std::vector<std::string> names(const zorv_sym_chain *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
      out.push_back(list->name);
    return out;
  }
};

TEST_F(EntryTest, UndefinedNamesAreEnteredOnceTheTableExists) {
  lang_add_undefined("early", true);
  EXPECT_EQ(link_info.hash, nullptr);
  open_output();
  EXPECT_EQ(symbol_type("early"), -1); // the driver enters it
  lang_enter_undefined("early");
  lang_add_undefined("late", false);
  for (const char *name : {"early", "late"}) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, false, false, false);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->type, zorv_link_hash_undefined) << name;
    EXPECT_EQ(h->u.undef.owner, nullptr) << name;
    EXPECT_TRUE(h->ref_by_regular) << name;
    EXPECT_TRUE(zorv_link_hash_referenced(link_info.hash, h)) << name;
  }
  // Newest first, each name a copy.
  EXPECT_EQ(names(entry_symbol_chain.next), (std::vector<std::string>{"late", "early"}));

  // A name the table already knows keeps its state.
  asection *text = output_section(".text", 0x1000);
  define("known", text, 4);
  lang_add_undefined("known", true);
  EXPECT_EQ(symbol_type("known"), zorv_link_hash_defined);
}

TEST_F(EntryTest, GcNamesGoToTheFrontAndNullIsIgnored) {
  lang_add_gc_name("a");
  lang_add_gc_name(nullptr);
  lang_add_gc_name("b");
  EXPECT_EQ(names(link_info.gc_sym_list), (std::vector<std::string>{"b", "a"}));
}

TEST_F(EntryTest, StartAddressAndWarnings) {
  struct entry_case {
    const char *label;
    const char *entry; // null: none named
    bool cmdline;
    zorv_link_output_type type;
    bool has_text;
    bool define_entry; // the entry (or "start") is defined in .text + 0x10 at value 4
    zorv_vma start;    // expected; 0 when none is set
    const char *warning;
  };
  const entry_case cases[] = {
      {"default start missing: .text, quietly", nullptr, false, zorv_link_output_executable, true,
       false, 0x10000, ""},
      {"default start defined", nullptr, false, zorv_link_output_executable, true, true, 0x10014,
       ""},
      {"-e missing in an executable", "missing", true, zorv_link_output_executable, true, false,
       0x10000, "qk: warning: cannot find entry symbol missing; defaulting to 0000000000010000\n"},
      {"ENTRY missing in an executable", "missing", false, zorv_link_output_pie, true, false,
       0x10000, "qk: warning: cannot find entry symbol missing; defaulting to 0000000000010000\n"},
      {"-e number", "0x80000000", true, zorv_link_output_executable, true, false, 0x80000000, ""},
      {"-e octal number", "010", true, zorv_link_output_executable, false, false, 8, ""},
      {"-e defined symbol", "go", true, zorv_link_output_executable, true, true, 0x10014, ""},
      {"ENTRY missing in a shared library", "missing", false, zorv_link_output_shared, true, false,
       0, ""},
      {"-e missing in a shared library", "missing", true, zorv_link_output_shared, true, false, 0,
       "qk: warning: cannot find entry symbol missing; not setting start address\n"},
      {"-e missing without .text", "missing", true, zorv_link_output_executable, false, false, 0,
       "qk: warning: cannot find entry symbol missing; not setting start address\n"},
      {"ENTRY missing in a relocatable link", "missing", false, zorv_link_output_relocatable, true,
       false, 0, ""},
  };
  for (const entry_case &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    open_output();
    link_info.output_type = c.type;
    entry_symbol_chain.name = c.entry;
    entry_from_cmdline = c.cmdline;
    asection *text = c.has_text ? output_section(".text", 0x10000) : output_section(".data", 0x20);
    if (c.define_entry) {
      asection *input = output_section(".in", 0);
      input->output_section = text;
      input->output_offset = 0x10;
      define(c.entry != nullptr ? c.entry : "start", input, 4);
    }
    link_info.output_zorv->start_address = 0;
    testing::internal::CaptureStderr();
    lang_end();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(link_info.output_zorv->start_address, c.start);
  }
}

TEST_F(EntryTest, WeakEntryCountsAndUndefinedDoesNot) {
  open_output();
  asection *text = output_section(".text", 0x400);
  define("weakstart", text, 8, zorv_link_hash_defweak);
  entry_symbol_chain.name = "weakstart";
  lang_end();
  EXPECT_EQ(link_info.output_zorv->start_address, 0x408u);

  // Defined in a section that went nowhere: not an address.
  asection *lost = output_section(".lost", 0x999);
  lost->output_section = nullptr;
  define("nowhere", lost, 0);
  entry_symbol_chain.name = "nowhere";
  entry_from_cmdline = true;
  testing::internal::CaptureStderr();
  lang_end();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: warning: cannot find entry symbol nowhere; defaulting to 0000000000000400\n");
}

TEST_F(EntryTest, RelocatableGcNeedsADefinedRoot) {
  open_output();
  link_info.output_type = zorv_link_output_relocatable;
  link_info.gc_sections = 1;
  // Roots that are missing, undefined or absolute keep nothing.
  zorv_link_hash_entry *abs = zorv_link_hash_lookup(link_info.hash, "abs", true, true, false);
  abs->type = zorv_link_hash_defined;
  abs->u.def.section = zorv_abs_section_ptr;
  lang_add_gc_name("missing");
  lang_add_gc_name("abs");
  lang_enter_undefined("undef");
  lang_add_gc_name("undef");
  EXPECT_EXIT(lang_end(), ::testing::ExitedWithCode(1),
              "^qk: --gc-sections requires a defined symbol root specified by -e or -u\n$");

  // --gc-keep-exported keeps what is exported instead, and so does a defined
  // root: the link goes on without a word, and a relocatable output gets no
  // start address from the default entry name.
  link_info.output_zorv->start_address = 0x1234;
  link_info.gc_keep_exported = 1;
  testing::internal::CaptureStderr();
  lang_end();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  link_info.gc_keep_exported = 0;

  asection *text = output_section(".text", 0);
  define("root", text, 0);
  lang_add_gc_name("root");
  testing::internal::CaptureStderr();
  lang_end();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(link_info.output_zorv->start_address, 0x1234u);
}

} // namespace
