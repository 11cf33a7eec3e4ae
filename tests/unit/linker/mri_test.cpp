// MRI-style scripts: what each command builds, read through the scanner and
// grammar as -c reads them, compared in the statement tree's dump form.
#include "linker/mri.h"

#include <gtest/gtest.h>

#include <string>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkdump.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "utility/object_stack.h"

namespace {

class Mri : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qk_settings_init(nullptr);
    program_name = "qk";
    qklex_reset();
    qkgram_reset();
    mri_reset_state();
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
    qkexp_init(false);
    qkbuild_init();
    entry_symbol_chain = {};
    entry_from_cmdline = false;
    output_target_name = nullptr;
    output_filename = nullptr;
  }
  void TearDown() override {
    qklex_reset();
    qkgram_reset();
    mri_reset_state();
    qkexp_finish(false);
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
  }

  // Reads `text` as an MRI script and returns everything it built.
  static std::string build(const char *text) {
    qklex_redirect_to_string(text, "s.mri", 1);
    parser_input = input_mri_script;
    EXPECT_EQ(yyparse(), 0) << text;
    // Output sections name the default region, which then shows in the dump.
    std::string dump = lang_dump_script();
    static const std::string default_region = "MEMORY {\n  *default* : ORIGIN = -, LENGTH = -\n}\n";
    if (size_t at = dump.find(default_region); at != std::string::npos)
      dump.erase(at, default_region.size());
    return dump;
  }
};

struct mri_case {
  const char *text;
  const char *dump;
};

TEST_F(Mri, SectionCommandsBecomeOutputSections) {
  const mri_case cases[] = {
      // SECT merges into ORDER: ordered sections take its address, others
      // follow the ordered ones.
      {"ORDER .text .data\nSECT .bss 0x4000\nSECT .text 0x1000\n",
       "section .text addr=0x1000 region=*default* {\n  *(.text)\n}\n"
       "section .data addr=. region=*default* {\n  *(.data)\n}\n"
       "section .bss addr=0x4000 region=*default* {\n  *(.bss)\n}\n"},
      // Without ORDER the SECT list gives the sections in its order.
      {"SECT .b, 0x200\nSECT .a = 0x100\n",
       "section .b addr=0x200 region=*default* {\n  *(.b)\n}\n"
       "section .a addr=0x100 region=*default* {\n  *(.a)\n}\n"},
      // A repeated SECT keeps one entry, with the last address, at the place
      // of the last mention.
      {"SECT .text 0x100\nSECT .data 0x300\nSECT .text 0x200\n",
       "section .data addr=0x300 region=*default* {\n  *(.data)\n}\n"
       "section .text addr=0x200 region=*default* {\n  *(.text)\n}\n"},
      // ABSOLUTE loads the named sections; the other ordered ones are NOLOAD.
      {"ABSOLUTE .text\nORDER .text, .data\n",
       "section .text addr=. region=*default* {\n  *(.text)\n}\n"
       "section .data addr=. type=NOLOAD flags=0x200 region=*default* {\n  *(.data)\n}\n"},
      // ABSOLUTE alone lists the sections.
      {"ABSOLUTE .x, .y\n", "section .x addr=. region=*default* {\n  *(.x)\n}\n"
                            "section .y addr=. region=*default* {\n  *(.y)\n}\n"},
      // BASE places only the first section.
      {"BASE 0x8000\nORDER .text .data\n",
       "section .text addr=0x8000 region=*default* {\n  *(.text)\n}\n"
       "section .data addr=. region=*default* {\n  *(.data)\n}\n"},
      // ALIGN and ALIGNMOD attach to their sections whatever the order.
      {"ALIGN .data = 16\nALIGNMOD .text, 8\nORDER .text .data\nALIGN .data, 32\n",
       "section .text addr=. subalign=0x8 region=*default* {\n  *(.text)\n}\n"
       "section .data addr=. align=0x20 region=*default* {\n  *(.data)\n}\n"},
      // ALIAS brings further input sections in after the section's own.
      {"ALIAS .text, 5\nALIAS .text, .code\nALIAS .other, .x\nORDER .text\n",
       "section .text addr=. region=*default* {\n  *(.text)\n  *(5)\n  *(.code)\n}\n"},
  };
  for (const mri_case &c : cases) {
    EXPECT_EQ(build(c.text), c.dump) << c.text;
    TearDown();
    SetUp();
  }
}

TEST_F(Mri, ImmediateCommandsAddStatementsAndNoSections) {
  const mri_case cases[] = {
      {"* comment\n\nload a.o, b.o\nPUBLIC sym = 0x10\nPUBLIC two, 2\nPUBLIC three 3\n",
       "input a.o [real]\ninput b.o [real]\nsym = 0x10;\ntwo = 0x2;\nthree = 0x3;\n"},
      // LOAD drops a BASE given before it.
      {"BASE 0x8000\nLOAD a.o\nORDER .text\n",
       "input a.o [real]\nsection .text addr=. region=*default* {\n  *(.text)\n}\n"},
      {"FORMAT S\n", "OUTPUT_FORMAT(srec)\n"},
      {"CHIP 1, 2\nTRUNCATE 4\nEND\nSTART go\n", "ENTRY(go)\n"},
  };
  for (const mri_case &c : cases) {
    EXPECT_EQ(build(c.text), c.dump) << c.text;
    TearDown();
    SetUp();
  }
}

// The name given belongs to one link: the next one starts without it.
TEST_F(Mri, NameSetsTheOutputUnlessOneWasGiven) {
  build("NAME first.out\n");
  EXPECT_STREQ(output_filename, "first.out");
  build("NAME again.out\n");
  EXPECT_STREQ(output_filename, "first.out");
  TearDown();
  SetUp();
  build("NAME second.out\n");
  EXPECT_STREQ(output_filename, "second.out");
  TearDown();
  SetUp();
  lang_set_output_file_name("cmdline.out", false);
  build("NAME script.out\n");
  EXPECT_STREQ(output_filename, "cmdline.out");
}

TEST_F(Mri, OnlyTheFirstScriptBuildsSections) {
  build("ORDER .a\n");
  std::string second = build("LOAD b.o\nORDER .b\n");
  EXPECT_EQ(second, "section .a addr=. region=*default* {\n  *(.a)\n}\ninput b.o [real]\n");
}

TEST_F(Mri, FormatOtherThanCapitalSStops) {
  const char *texts[] = {"FORMAT s\n", "FORMAT ihex\n"};
  for (const char *text : texts)
    EXPECT_EXIT(build(text), ::testing::ExitedWithCode(1),
                "^qk: unknown format type " + std::string(text + 7, strlen(text) - 8) + "\n$");
}

} // namespace
