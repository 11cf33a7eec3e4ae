// Sizing and address assignment: output-section addresses, input offsets
// and padding, data statements, memory regions and load addresses,
// overlays, region overflow and address checks, the data-segment passes,
// the relaxation loop, stripping of empty sections and where "." belongs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linker/qksize.h"
#include "tests/unit/linker/layout_fixture.h"

namespace {

using layout_fixture::Layout;

struct placed {
  const char *name;
  zorv_size_type size;
  uint32_t align_power;
  zorv_vma expect_offset;
};

TEST_F(Layout, InputSectionsAreAlignedWithPaddingAndOutputSectionsFollowEachOther) {
  script("SECTIONS { .text 0x1000 : { *(.text) } .data : { *(.data) } }");
  const placed text[] = {
      {".text", 6, 0, 0x0},  // at the start
      {".text", 8, 3, 0x8},  // two bytes of padding before it
      {".text", 1, 2, 0x10}, // already aligned: no padding
  };
  std::vector<asection *> sections;
  for (const placed &p : text) {
    sections.push_back(in(p.name, p.size, p.align_power));
    place(".text", sections.back());
  }
  asection *data = in(".data", 4, 4, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA);
  place(".data", data);

  EXPECT_EQ(layout(), "");
  for (size_t i = 0; i < sections.size(); ++i)
    EXPECT_EQ(sections[i]->output_offset, text[i].expect_offset) << i;
  EXPECT_EQ(out(".text")->vma, 0x1000u);
  EXPECT_EQ(out(".text")->size, 0x11u);
  // .data starts at the next multiple of its 16-byte alignment.
  EXPECT_EQ(out(".data")->vma, 0x1020u);
  EXPECT_EQ(out(".data")->lma, 0x1020u);
  EXPECT_EQ(out(".data")->size, 4u);
  EXPECT_EQ(data->output_offset, 0u);

  // One padding statement, before the second input, covering the gap.
  int pads = 0;
  for (lang_statement_union_type *w = os(".text")->children.head; w != nullptr; w = w->header.next)
    for (lang_statement_union_type *s = w->wild_statement.children.head; s != nullptr;
         s = s->header.next)
      if (s->header.kind == lang_padding_statement_enum) {
        ++pads;
        EXPECT_EQ(s->padding_statement.output_offset, 6u);
        EXPECT_EQ(s->padding_statement.size, 2u);
        EXPECT_EQ(s->header.next->input_section.section, sections[1]);
      }
  EXPECT_EQ(pads, 1);

  // A second pass reuses the padding rather than adding another.
  lang_reset_memory_regions();
  EXPECT_EQ(layout(), "");
  int pads_after = 0;
  for (lang_statement_union_type *s = os(".text")->children.head->wild_statement.children.head;
       s != nullptr; s = s->header.next)
    pads_after += s->header.kind == lang_padding_statement_enum;
  EXPECT_EQ(pads_after, 1);
  EXPECT_EQ(out(".text")->size, 0x11u);
}

TEST_F(Layout, DataStatementsAndAssignmentsToDotFillTheSection) {
  script("SECTIONS { .rodata 0x2000 : { BYTE(0x11) SHORT(0x2233) . = ALIGN(8); LONG(sym) "
         "QUAD(-1) start = .; . += 3; SQUAD(2) } sym = 0x44; "
         ". = 0x3000; after = .; }");
  EXPECT_EQ(layout(), "");
  asection *ro = out(".rodata");
  EXPECT_EQ(ro->vma, 0x2000u);

  struct data_case {
    int32_t type;
    zorv_vma offset;
    zorv_vma value;
  };
  const data_case expected[] = {
      {lang_data_byte, 0, 0x11},   {lang_data_short, 1, 0x2233}, {lang_data_long, 8, 0x44},
      {lang_data_quad, 12, ~0ull}, {lang_data_squad, 23, 2},
  };
  size_t n = 0;
  int pads = 0;
  for (lang_statement_union_type *s = os(".rodata")->children.head; s != nullptr;
       s = s->header.next) {
    if (s->header.kind == lang_padding_statement_enum) ++pads;
    if (s->header.kind != lang_data_statement_enum) continue;
    ASSERT_LT(n, std::size(expected));
    EXPECT_EQ(s->data_statement.type, expected[n].type) << n;
    EXPECT_EQ(s->data_statement.output_offset, expected[n].offset) << n;
    EXPECT_EQ(s->data_statement.value, expected[n].value) << n;
    EXPECT_EQ(s->data_statement.output_section, ro);
    ++n;
  }
  EXPECT_EQ(n, std::size(expected));
  EXPECT_EQ(pads, 2); // ALIGN(8) and ". += 3"
  EXPECT_EQ(ro->size, 31u);
  EXPECT_EQ(symbol_value("start"), 0x2014u);
  EXPECT_EQ(symbol_value("after"), 0x3000u);
  // An assignment that moved "." made the section take memory.
  EXPECT_NE(ro->flags & SEC_ALLOC, 0u);
}

TEST_F(Layout, TopLevelDotMovesTheDefaultRegionCursor) {
  script("SECTIONS { . = 0x4000; .a : { *(.a) } . = ALIGN(0x100); .b : { *(.b) } }");
  place(".a", in(".a", 0x10, 0));
  place(".b", in(".b", 0x10, 0));
  EXPECT_EQ(layout(), "");
  EXPECT_EQ(out(".a")->vma, 0x4000u);
  EXPECT_EQ(out(".b")->vma, 0x4100u);
  EXPECT_EQ(lang_memory_region_lookup("*default*", false)->current, 0x4110u);
}

TEST_F(Layout, RegionsAreChosenByAttributesAndLoadAddressesFollow) {
  script("MEMORY { rom (rx) : ORIGIN = 0x10000, LENGTH = 0x1000\n"
         "         ram (w!x) : ORIGIN = 0x20000, LENGTH = 0x1000 }\n"
         "SECTIONS { .text : { *(.text) }\n"
         "  .data : AT(0x10800) { *(.data) }\n"
         "  .more : { *(.more) }\n"
         "  .bss (NOLOAD) : { *(.bss) } > ram AT> rom }");
  const flagword data_flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA;
  place(".text", in(".text", 0x20, 2));
  place(".data", in(".data", 0x18, 3, data_flags));
  place(".more", in(".more", 0x8, 3, data_flags));
  place(".bss", in(".bss", 0x40, 3, SEC_ALLOC));
  EXPECT_EQ(layout(), "");

  struct where {
    const char *name;
    zorv_vma vma;
    zorv_vma lma;
    const char *region;
  };
  const where expected[] = {
      {".text", 0x10000, 0x10000, "rom"},
      {".data", 0x20000, 0x10800, "ram"},
      // No AT: keeps the distance between run and load address of .data.
      {".more", 0x20018, 0x10818, "ram"},
      // A load region: its cursor, which nothing loaded has moved.
      {".bss", 0x20020, 0x10020, "ram"},
  };
  for (const where &w : expected) {
    EXPECT_EQ(out(w.name)->vma, w.vma) << w.name;
    EXPECT_EQ(out(w.name)->lma, w.lma) << w.name;
    EXPECT_STREQ(os(w.name)->region->name_list.name, w.region) << w.name;
  }
  EXPECT_EQ(lang_memory_region_lookup("ram", false)->current, 0x20060u);
  EXPECT_EQ(lang_memory_region_lookup("rom", false)->current, 0x10020u);
}

TEST_F(Layout, LoadAddressesTakeOnlyTheAlignmentTheScriptAsksFor) {
  const char *regions =
      "MEMORY { rom : ORIGIN = 0x8000, LENGTH = 0x100  ram : ORIGIN = 0x2000, LENGTH = 0x100 }\n";
  struct lma_case {
    const char *sections;
    const char *name;
    zorv_vma vma;
    zorv_vma lma;
  };
  // .a holds one byte, .b six bytes that must run 8-aligned, .c one byte.
  const lma_case cases[] = {
      // Another load region packs the image right after .a ...
      {".a : { *(.a) } > rom .b : { *(.b) } > ram AT> rom", ".b", 0x2000, 0x8001},
      // ... aligned only by the statement's own ALIGN().
      {".a : { *(.a) } > rom .b : ALIGN(4) { *(.b) } > ram AT> rom", ".b", 0x2000, 0x8004},
      // A section with a load region leaves the run region's LMA-VMA
      // distance alone: .c, at an address of its own, loads there.
      {".a : { *(.a) } > rom .b : { *(.b) } > ram AT> rom .c 0x2010 : { *(.c) } > ram", ".c",
       0x2010, 0x2010},
      // An address without AT: the section loads where it runs, however
      // its inputs are aligned inside it.
      {".a 0x2000 : { *(.a) } .b 0x2101 : { *(.b) }", ".b", 0x2101, 0x2101},
  };
  for (const lma_case &c : cases) {
    TearDown();
    SetUp();
    script((std::string(regions) + "SECTIONS { " + c.sections + " }").c_str());
    const flagword data = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA;
    place(".a", in(".a", 1, 0, data));
    place(".b", in(".b", 6, 3, data));
    if (os(".c") != nullptr) place(".c", in(".c", 1, 0, data));
    EXPECT_EQ(layout(), "") << c.sections;
    EXPECT_EQ(out(c.name)->vma, c.vma) << c.sections;
    EXPECT_EQ(out(c.name)->lma, c.lma) << c.sections;
  }
}

TEST_F(Layout, OverlaySectionsShareTheRunAddressAndLoadBackToBack) {
  script("SECTIONS { OVERLAY 0x8000 : AT (0x1000) { .ov1 { *(.ov1) } .ov2 { *(.ov2) } } "
         ".next : { *(.next) } }");
  place(".ov1", in(".ov1", 0x30, 2));
  place(".ov2", in(".ov2", 0x10, 2));
  place(".next", in(".next", 0x4, 2));
  reference("__load_start_ov2");
  reference("__load_stop_ov2");
  std::string messages = layout();
  EXPECT_EQ(out(".ov1")->vma, 0x8000u);
  EXPECT_EQ(out(".ov2")->vma, 0x8000u);
  EXPECT_EQ(out(".ov1")->lma, 0x1000u);
  EXPECT_EQ(out(".ov2")->lma, 0x1030u);
  // "." goes past the larger overlay section.
  EXPECT_EQ(out(".next")->vma, 0x8030u);
  EXPECT_EQ(symbol_value("__load_start_ov2"), 0x1030u);
  EXPECT_EQ(symbol_value("__load_stop_ov2"), 0x1040u);

  // Same run address: overlays, so only load addresses are checked.
  testing::internal::CaptureStderr();
  lang_check_section_addresses();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(messages, "");
}

TEST_F(Layout, RegionOverflowMessages) {
  struct overflow_case {
    const char *script;
    std::vector<zorv_size_type> sizes; // of .a, .b, .c
    const char *layout_messages;
    const char *check_messages;
  };
  const overflow_case cases[] = {
      // Two sections overflow one region: one "will not fit", then the total.
      {"MEMORY { m : ORIGIN = 0x1000, LENGTH = 0x20 }\n"
       "SECTIONS { .a : { *(.a) } > m .b : { *(.b) } > m }",
       {0x10, 0x20},
       "qk: out section `.b' will not fit in region `m'\n",
       "qk: region `m' overflowed by 16 bytes\n"},
      {"MEMORY { m : ORIGIN = 0x1000, LENGTH = 0x20 }\n"
       "SECTIONS { .a : { *(.a) } > m .b : { *(.b) } > m }",
       {0x10, 0x11},
       "qk: out section `.b' will not fit in region `m'\n",
       "qk: region `m' overflowed by 1 byte\n"},
      // A section given an address outside the region, and one after it
      // that follows the region's cursor.
      {"MEMORY { m : ORIGIN = 0x1000, LENGTH = 0x20 }\n"
       "SECTIONS { .a 0x2000 : { *(.a) } > m .b : { *(.b) } > m }",
       {0x10, 0x4},
       "qk: address 0x2010 of out section `.a' is not within region `m'\n"
       "qk: out section `.b' will not fit in region `m'\n",
       "qk: region `m' overflowed by 4084 bytes\n"},
      // A region that ends at the top of the address space, filled to the end.
      {"MEMORY { top : ORIGIN = 0xfffffffffffff000, LENGTH = 0x1000 }\n"
       "SECTIONS { .a : { *(.a) } > top .b : { *(.b) } > top }",
       {0x800, 0x800},
       "",
       ""},
  };
  for (const overflow_case &c : cases) {
    TearDown();
    SetUp();
    script(c.script);
    place(".a", in(".a", c.sizes[0], 0));
    place(".b", in(".b", c.sizes[1], 0));
    config.make_executable = true;
    EXPECT_EQ(layout(), c.layout_messages) << c.script;
    testing::internal::CaptureStderr();
    lang_check_section_addresses();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.check_messages) << c.script;
    EXPECT_EQ(config.make_executable, *c.layout_messages == '\0' && *c.check_messages == '\0')
        << c.script;
  }
}

TEST_F(Layout, SingleSectionThatOverflowsGetsNoTotalLine) {
  script("MEMORY { m : ORIGIN = 0, LENGTH = 8 } SECTIONS { .a : { *(.a) } > m }");
  place(".a", in(".a", 0x10, 0));
  EXPECT_EQ(layout(), "qk: out section `.a' will not fit in region `m'\n");
  testing::internal::CaptureStderr();
  lang_check_section_addresses();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Layout, SectionWithoutMatchingRegionIsReportedOnTheFirstCheckingPassOnly) {
  script("MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x1000 }\n"
         "SECTIONS { .text : { *(.text) } .data : { *(.data) } }");
  place(".text", in(".text", 4, 0));
  place(".data", in(".data", 4, 0, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));

  // An unchecked pass says nothing; the first checked one warns, later ones do not.
  EXPECT_EQ(layout(false), "");
  command_line.check_section_addresses = 0;
  EXPECT_EQ(layout(true), "qk: warning: no memory region specified for loadable section `.data'\n");
  EXPECT_EQ(layout(true), "");
  EXPECT_STREQ(os(".data")->region->name_list.name, "*default*");
  EXPECT_STREQ(os(".text")->region->name_list.name, "rom");

  // With address checks on it is an error.
  TearDown();
  SetUp();
  script("MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x1000 }\n"
         "SECTIONS { .data : { *(.data) } }");
  place(".data", in(".data", 4, 0, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
  command_line.check_section_addresses = 1;
  EXPECT_EXIT(
      {
        lang_size_sections(nullptr, true);
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      "qk: error: no memory region specified for loadable section `.data'");
}

TEST_F(Layout, NonConstantAddressIsFatal) {
  script("SECTIONS { .a ADDR(.b) : { *(.a) } .b : { *(.b) } }");
  place(".a", in(".a", 4, 0));
  EXPECT_EXIT(
      {
        lang_size_sections(nullptr, false);
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      "qk:t.ld:1: non constant or forward reference address expression for section .a");
}

TEST_F(Layout, AddressChecksReportOverlapsAndWraps) {
  struct check_case {
    const char *script;
    const char *expected;
  };
  const check_case cases[] = {
      {"SECTIONS { .a 0x1000 : { *(.a) } .b 0x1008 : { *(.b) } }",
       "qk: section .b LMA [0000000000001008,0000000000001017] overlaps section .a LMA "
       "[0000000000001000,000000000000100f]\n"},
      // Run addresses overlap, load addresses do not.
      {"SECTIONS { .a 0x1000 : AT(0x5000) { *(.a) } .b 0x1008 : AT(0x6000) { *(.b) } }",
       "qk: section .b VMA [0000000000001008,0000000000001017] overlaps section .a VMA "
       "[0000000000001000,000000000000100f]\n"},
      {"SECTIONS { .a 0xfffffffffffffff8 : { *(.a) } .b 0x1000 : { *(.b) } }",
       "qk: section .a VMA wraps around address space\n"},
      {"SECTIONS { .a 0x1000 : { *(.a) } .b 0x2000 : { *(.b) } }", ""},
  };
  for (const check_case &c : cases) {
    TearDown();
    SetUp();
    script(c.script);
    place(".a", in(".a", 0x10, 0));
    place(".b", in(".b", 0x10, 0));
    layout(false);
    testing::internal::CaptureStderr();
    lang_check_section_addresses();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.script;
  }
}

TEST_F(Layout, RelroEndLandsOnAPageBoundary) {
  link_info.relro = 1;
  script("SECTIONS { .text 0x10000 : { *(.text) }\n"
         "  . = DATA_SEGMENT_ALIGN (0x1000, 0x1000);\n"
         "  .data.rel.ro : { *(.data.rel.ro) }\n"
         "  .got : { *(.got) }\n"
         "  . = DATA_SEGMENT_RELRO_END (0, .);\n"
         "  .data : { *(.data) }\n"
         "  . = DATA_SEGMENT_END (.); }");
  const flagword data_flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA;
  place(".text", in(".text", 0x123, 2));
  place(".data.rel.ro", in(".data.rel.ro", 0x30, 3, data_flags));
  place(".got", in(".got", 0x18, 3, data_flags));
  place(".data", in(".data", 0x10, 3, data_flags));

  bool found = false;
  lang_size_sections(nullptr, false);
  lang_find_relro_sections(data_segment_align_statement, &found);
  EXPECT_TRUE(found);
  ASSERT_NE(data_segment_align_statement, nullptr);
  ASSERT_NE(data_segment_relro_end_statement, nullptr);

  EXPECT_EQ(exp_state.dataseg.phase, exp_seg_relro_adjust);
  EXPECT_EQ(link_info.relro_end % 0x1000, 0u);
  EXPECT_EQ(link_info.relro_end, out(".got")->vma + out(".got")->size);
  EXPECT_EQ(link_info.relro_start, out(".data.rel.ro")->vma);
  EXPECT_EQ(out(".data")->vma, link_info.relro_end);
  EXPECT_GT(out(".data.rel.ro")->vma, 0x10123u);
}

TEST_F(Layout, WithoutRelroAPageIsSavedWhenItCan) {
  script("SECTIONS { .text 0x10000 : { *(.text) }\n"
         "  . = DATA_SEGMENT_ALIGN (0x10000, 0x1000);\n"
         "  .data : { *(.data) }\n"
         "  . = DATA_SEGMENT_END (.); }");
  place(".text", in(".text", 0x100, 2));
  place(".data", in(".data", 0xf80, 3, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
  lang_size_sections(nullptr, false);
  // At 0x20100 the data would end at 0x21080, touching two common pages;
  // started on the next common page boundary it touches one.
  EXPECT_EQ(exp_state.dataseg.phase, exp_seg_adjust);
  EXPECT_EQ(out(".data")->vma, 0x21000u);

  // When the data fits the page it starts on, nothing moves.
  TearDown();
  SetUp();
  script("SECTIONS { .text 0x10000 : { *(.text) }\n"
         "  . = DATA_SEGMENT_ALIGN (0x10000, 0x1000);\n"
         "  .data : { *(.data) }\n"
         "  . = DATA_SEGMENT_END (.); }");
  place(".text", in(".text", 0x100, 2));
  place(".data", in(".data", 0x80, 3, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
  lang_size_sections(nullptr, false);
  EXPECT_EQ(exp_state.dataseg.phase, exp_seg_done);
  EXPECT_EQ(out(".data")->vma, 0x20100u);
  EXPECT_EQ(link_info.relro_end, 0u);
}

TEST_F(Layout, RelaxationRunsEveryPassUntilNothingChanges) {
  script("SECTIONS { .text 0x1000 : { *(.text) } .data : { *(.data) } end_of_data = .; }");
  asection *code = in(".text", 0x40, 2);
  place(".text", code);
  place(".data", in(".data", 8, 3, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
  link_info.disable_target_specific_optimizations = 0;
  link_info.relax_pass = 2;
  layout_fixture::relax.section = code;
  layout_fixture::relax.sizes = {0x30, 0x28, 0x28};

  testing::internal::CaptureStderr();
  lang_relax_sections(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const std::vector<std::string> expected = {
      ".text pass 0 trip 0", ".data pass 0 trip 0", ".text pass 0 trip 1", ".data pass 0 trip 1",
      ".text pass 0 trip 2", ".data pass 0 trip 2", ".text pass 1 trip 0", ".data pass 1 trip 0",
  };
  EXPECT_EQ(layout_fixture::relax.log, expected);
  EXPECT_EQ(link_info.relax_pass, 2);
  EXPECT_EQ(out(".text")->size, 0x28u);
  EXPECT_EQ(out(".data")->vma, 0x1028u);
  lang_do_assignments(lang_final_phase_enum);
  EXPECT_EQ(symbol_value("end_of_data"), 0x1030u);
}

TEST_F(Layout, RelaxationSwitchedOffStillLaysOutWhenAsked) {
  script("SECTIONS { .text 0x1000 : { *(.text) } }");
  asection *code = in(".text", 0x40, 2);
  place(".text", code);
  layout_fixture::relax.section = code;
  layout_fixture::relax.sizes = {0x30};
  lang_relax_sections(false);
  EXPECT_TRUE(layout_fixture::relax.log.empty());
  EXPECT_EQ(out(".text")->size, 0u); // nothing sized

  lang_relax_sections(true);
  EXPECT_TRUE(layout_fixture::relax.log.empty());
  EXPECT_EQ(out(".text")->size, 0x40u);
}

TEST_F(Layout, EmptyUnneededOutputSectionsAreStripped) {
  script("SECTIONS { .text 0x1000 : { *(.text) } .empty : { *(.empty) } "
         ".kept : { KEEP(*(.kept)) } .made : { *(.made) } .sym : { *(.sym) marker = .; } "
         ".data : { *(.data) } }");
  place(".text", in(".text", 4, 0));
  out(".kept")->flags |= SEC_KEEP;
  place(".made", in(".made", 0, 0, SEC_ALLOC | SEC_LINKER_CREATED));
  place(".data", in(".data", 4, 0, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
  unsigned int before = zorv_count_sections(output.get());

  strip_excluded_output_sections();

  struct strip_case {
    const char *name;
    bool stripped;
    bool ignored;
  };
  const strip_case expected[] = {
      {".text", false, false}, {".empty", true, true}, {".kept", false, false},
      {".made", false, false}, {".sym", true, false}, // keeps its place: it defines a symbol
      {".data", false, false},
  };
  for (const strip_case &c : expected) {
    EXPECT_EQ((out(c.name)->flags & SEC_EXCLUDE) != 0, c.stripped) << c.name;
    EXPECT_EQ(_zorv_section_removed_from_list(output.get(), out(c.name)), c.stripped) << c.name;
    EXPECT_EQ(os(c.name)->ignored != 0, c.ignored) << c.name;
  }
  EXPECT_EQ(zorv_count_sections(output.get()), before - 2);

  // Sizing goes on past them; the ignored section takes no room.
  EXPECT_EQ(layout(), "");
  EXPECT_EQ(out(".data")->vma, 0x1004u);
}

TEST_F(Layout, ARemovedSectionStillMovesDotToItsAddress) {
  script("SECTIONS { .text 0x1000 : { *(.text) } .data 0x2000 : { *(.data) } _edata = .; "
         ".bss : { *(.bss) } _end = .; }");
  place(".text", in(".text", 4, 0));
  place(".bss", in(".bss", 0x10, 3, SEC_ALLOC));
  strip_excluded_output_sections();
  ASSERT_TRUE(os(".data")->ignored);
  EXPECT_EQ(layout(), "");
  // Sizing and the assignment passes agree on where "." went.
  EXPECT_EQ(out(".bss")->vma, 0x2000u);
  EXPECT_EQ(symbol_value("_edata"), 0x2000u);
  EXPECT_EQ(symbol_value("_end"), 0x2010u);
}

TEST_F(Layout, ScriptSymbolsJoinTheSectionDotBelongsTo) {
  script("SECTIONS { .text 0x1000 : { *(.text) } after_text = .; "
         ". = 0x3000; before_data = .; .data : { *(.data) } _end = .; "
         ". = 0x5000; late = .; .bss : { *(.bss) } }");
  place(".text", in(".text", 4, 0));
  place(".data", in(".data", 4, 0, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
  place(".bss", in(".bss", 4, 0, SEC_ALLOC));
  EXPECT_EQ(layout(), "");
  exp_finalize_syms();

  struct answer {
    const char *symbol;
    const char *section;
    zorv_vma value;
  };
  const answer expected[] = {
      {"after_text", ".text", 0x1004},  // follows .text
      {"before_data", ".data", 0x3000}, // "." moved at top level: the next section
      {"_end", ".data", 0x3004},        // after a section: that section
      {"late", ".data", 0x5000},        // past "end", stays with the section before
  };
  for (const answer &a : expected) {
    zorv_link_hash_entry *h = symbol(a.symbol);
    ASSERT_NE(h, nullptr) << a.symbol;
    EXPECT_STREQ(h->u.def.section->name, a.section) << a.symbol;
    EXPECT_EQ(h->u.def.value + h->u.def.section->vma, a.value) << a.symbol;
  }
  EXPECT_TRUE(os(".bss")->after_end);
  EXPECT_FALSE(os(".data")->after_end);
}

TEST_F(Layout, RelroSectionsAreFoundOnlyBetweenTheMarkers) {
  link_info.relro = 1;
  struct relro_case {
    const char *between; // what lies between the markers
    bool found;
  };
  const relro_case cases[] = {
      {".got : { *(.got) }", true},
      {".empty : { *(.empty) }", false},
  };
  for (const relro_case &c : cases) {
    TearDown();
    SetUp();
    link_info.relro = 1;
    std::string text = std::string("SECTIONS { .text 0x1000 : { *(.text) } ") +
                       ". = DATA_SEGMENT_ALIGN (0x1000, 0x1000); " + c.between +
                       " . = DATA_SEGMENT_RELRO_END (0, .); .data : { *(.data) } "
                       ". = DATA_SEGMENT_END (.); }";
    script(text.c_str());
    place(".text", in(".text", 4, 0));
    if (c.found) place(".got", in(".got", 8, 3, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS));
    // Data after the end marker does not count.
    place(".data", in(".data", 8, 3, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS));
    lang_size_sections(nullptr, false);
    bool found = false;
    lang_find_relro_sections(data_segment_align_statement, &found);
    EXPECT_EQ(found, c.found) << c.between;
  }
}

} // namespace

namespace {

TEST_F(Layout, LayoutWarnings) {
  struct warning_case {
    const char *script;
    bool warn_section_align;
    const char *expected;
  };
  const warning_case cases[] = {
      // An address that its own ALIGN moves.
      {"SECTIONS { .a 0x1001 : ALIGN(4) { *(.a) } .b : { *(.b) } }", false,
       "qk: warning: start of section .a changed by 3\n"},
      // Without an address only with --warn-section-align.
      {"SECTIONS { .a 0x1001 : { *(.a) } .b : { *(.b) } }", false, ""},
      {"SECTIONS { .a 0x1001 : { *(.a) } .b : { *(.b) } }", true,
       "qk: warning: start of section .b changed by 3\n"},
      // A section placed wholly below the one before it, which loads elsewhere.
      {"SECTIONS { .a 0x2000 : AT(0x9000) { *(.a) } .b 0x1000 : { *(.b) } }", false,
       "qk: warning: dot moved backwards before `.b'\n"},
  };
  for (const warning_case &c : cases) {
    TearDown();
    SetUp();
    config.warn_section_align = c.warn_section_align;
    script(c.script);
    place(".a", in(".a", 4, 0));
    place(".b", in(".b", 4, 3));
    EXPECT_EQ(layout(), c.expected) << c.script;
    // Every sizing pass meets the same script: each warning is given once.
    lang_reset_memory_regions();
    EXPECT_EQ(layout(), "") << c.script;
  }
}

TEST_F(Layout, SubalignAndAlignWithInput) {
  script(
      "MEMORY { ram : ORIGIN = 0x1000, LENGTH = 0x1000 rom : ORIGIN = 0x8001, LENGTH = 0x1000 }\n"
      "SECTIONS { .text : SUBALIGN(16) { *(.text) } > ram AT> rom\n"
      "  .data : ALIGN_WITH_INPUT { *(.data) } > ram AT> rom }");
  asection *first = in(".text", 4, 0);
  asection *second = in(".text", 4, 0);
  place(".text", first);
  place(".text", second);
  asection *data = in(".data", 8, 3, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA);
  place(".data", data);
  EXPECT_EQ(layout(), "");
  // Every input is aligned to 16, and the output section with them.
  EXPECT_EQ(first->alignment_power, 4u);
  EXPECT_EQ(second->output_offset, 16u);
  EXPECT_EQ(out(".text")->alignment_power, 4u);
  EXPECT_EQ(out(".text")->size, 20u);
  // rom's cursor is 0x8001 + 20; the LMA moves by the same 4 bytes that
  // aligned the VMA from 0x1014 to 0x1018.
  EXPECT_EQ(out(".data")->vma, 0x1018u);
  EXPECT_EQ(out(".data")->lma, 0x8015u + 4u);
}

TEST_F(Layout, NonContiguousRegionsMoveWhatDoesNotFitToTheNextStatement) {
  link_info.non_contiguous_regions = 1;
  script("MEMORY { small : ORIGIN = 0x1000, LENGTH = 0x10 big : ORIGIN = 0x2000, LENGTH = 0x100 }\n"
         "SECTIONS { .a : { *(.x) } > small .b : { *(.x) } > big }");
  asection *fits = in(".x", 8, 0);
  asection *too_big = in(".x", 0x20, 0);
  // Mapping offers every input section to every statement that matches it.
  place(".a", fits);
  place(".a", too_big);
  place(".b", fits);
  place(".b", too_big);
  EXPECT_EQ(layout(), "");
  EXPECT_EQ(fits->output_section, out(".a"));
  EXPECT_EQ(fits->output_offset, 0u);
  EXPECT_EQ(too_big->output_section, out(".b"));
  EXPECT_EQ(too_big->output_offset, 0u);
  EXPECT_EQ(out(".a")->size, 8u);
  EXPECT_EQ(out(".b")->size, 0x20u);

  // The statement taken out was the last of .a's list: what is added later
  // still lands in the list.
  asection *later = in(".x", 4, 0);
  place(".a", later);
  lang_statement_union_type *last = nullptr;
  for (lang_statement_union_type *st = os(".a")->children.head->wild_statement.children.head;
       st != nullptr; st = st->header.next)
    last = st;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->input_section.section, later);

  // A linker-made section that does not fit is fatal.
  TearDown();
  SetUp();
  link_info.non_contiguous_regions = 1;
  script("MEMORY { small : ORIGIN = 0x1000, LENGTH = 0x10 }\n"
         "SECTIONS { .a : { *(.x) } > small }");
  place(".a", in(".x", 0x20, 0, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_LINKER_CREATED));
  EXPECT_EXIT(
      {
        lang_size_sections(nullptr, false);
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      "qk: Output section `.a' not large enough for the linker-created stubs section `.x'.");
}

TEST_F(Layout, OnlyAScriptAddressFixesTheAddressOfAnUnallocatedSection) {
  // An unallocated section that merely follows "." is written with address 0
  // (as .note.GNU-stack after .text in a relocatable link).
  script("SECTIONS { .text 0 : { *(.text) } .note : { *(.note) } .info 0x40 : { *(.info) } "
         ".data : { *(.data) } }");
  place(".text", in(".text", 0x12, 1));
  place(".note", in(".note", 0, 0, SEC_HAS_CONTENTS));
  place(".info", in(".info", 4, 0, SEC_HAS_CONTENTS));
  place(".data", in(".data", 4, 2, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
  EXPECT_EQ(layout(), "");
  struct address_case {
    const char *name;
    bool user_set;
  };
  const address_case cases[] = {
      {".text", true},  // given an address
      {".note", false}, // unallocated, placed at "."
      {".info", true},  // unallocated but given an address
      {".data", true},  // allocated: its address is always its own
  };
  for (const address_case &c : cases)
    EXPECT_EQ(out(c.name)->user_set_vma != 0, c.user_set) << c.name;
  EXPECT_EQ(out(".info")->vma, 0x40u);
  EXPECT_EQ(out(".data")->vma, 0x14u);
}

TEST_F(Layout, AnUnallocatedSectionLeavesDotWhereItWas) {
  // Orphans that are not allocated get address 0; neither they, nor one that
  // is removed for being empty, move "." for the assignments after them.
  script("SECTIONS { . = 0x80000000; .text : { *(.text) } .comment 0 : { *(.comment) } "
         ". = ALIGN(0x100); mark = .; .empty 0 : { *(.empty) } _data = .; "
         ".data : { *(.data) } _end = .; }");
  place(".text", in(".text", 0x12, 1));
  place(".comment", in(".comment", 0x29, 0, SEC_HAS_CONTENTS));
  place(".empty", in(".empty", 0, 0, SEC_HAS_CONTENTS));
  place(".data", in(".data", 4, 2, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
  strip_excluded_output_sections();
  ASSERT_TRUE(os(".empty")->ignored);
  EXPECT_EQ(layout(), "");
  EXPECT_EQ(out(".comment")->vma, 0u);
  EXPECT_EQ(out(".data")->vma, 0x80000100u);
  // Sizing and the assignment passes agree.
  EXPECT_EQ(symbol_value("mark"), 0x80000100u);
  EXPECT_EQ(symbol_value("_data"), 0x80000100u);
  EXPECT_EQ(symbol_value("_end"), 0x80000104u);
}

} // namespace
