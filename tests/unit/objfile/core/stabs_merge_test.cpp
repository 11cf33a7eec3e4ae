// Stabs merging on its own: what linking one .stab/.stabstr pair records,
// which entries the discard pass drops, how offsets into the section move,
// and the sections that are left alone.
#include "tests/unit/objfile/elflink/elflink_fixture.h"

#include "objfile/elf/elf-target.h"
#include "objfile/elflink/elflink-discard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace elflink_fixture;

struct stab {
  std::string string; // empty: string index 0
  unsigned type;
};

// Assembly of a .stab section (unit header first) and its .stabstr.
std::string stabs_source(const std::vector<stab> &entries, size_t stab_bytes_extra = 0) {
  std::string strings = "\\000";
  size_t size = 1;
  std::string stab_text;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t strx = 0;
    if (!entries[i].string.empty()) {
      strx = size;
      strings += entries[i].string + "\\000";
      size += entries[i].string.size() + 1;
    }
    stab_text += ".word " + std::to_string(strx) + "\n.byte " + std::to_string(entries[i].type) +
                 ", 0\n.half 0\n.word VALUE" + std::to_string(i) + "\n";
  }
  for (size_t i = 0; i < entries.size(); ++i)
    stab_text.replace(stab_text.find("VALUE" + std::to_string(i) + "\n"),
                      5 + std::to_string(i).size(), i == 0 ? std::to_string(size) : "0");
  return ".section .stab,\"\",@progbits\n" + stab_text +
         std::string(stab_bytes_extra > 0 ? ".byte 0\n" : "") +
         ".section .stabstr,\"\",@progbits\n.ascii \"" + strings + "\"\n";
}

constexpr unsigned N_FUN = 0x24, N_SLINE = 0x44, N_STSYM = 0x26, N_LSYM = 0x80;

class StabsMerge : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "llvm-mc-19 is needed";
  }
  // Links the input's pair; its .stab section.
  asection *link_pair(test_link &link, zorv *zfile, void **secinfo) {
    asection *stab = zorv_get_section_by_name(zfile, ".stab");
    asection *stabstr = zorv_get_section_by_name(zfile, ".stabstr");
    EXPECT_NE(stab, nullptr);
    EXPECT_NE(stabstr, nullptr);
    zorv_size_type offset = 0;
    EXPECT_TRUE(_zorv_link_section_stabs(zfile, &link.info, stab, stabstr, secinfo, &offset));
    return stab;
  }
  temp_dir dir_;
};

// Deleted: the entries whose value field sits at one of these offsets.
bool deleted_at(zorv_vma offset, void *cookie) {
  return static_cast<std::set<zorv_vma> *>(cookie)->count(offset) != 0;
}

TEST_F(StabsMerge, DiscardDropsFunctionsAndStaticsOfRemovedCode) {
  test_link link;
  file_handle in = make_input(dir_, "in.o", "in.s",
                              stabs_source({{"in.c", 0},
                                            {"f:F1", N_FUN},
                                            {"", N_SLINE},
                                            {"", N_FUN},
                                            {"g:F1", N_FUN},
                                            {"", N_SLINE},
                                            {"", N_FUN},
                                            {"s:S1", N_STSYM},
                                            {"t:S1", N_STSYM},
                                            {"x:t1", N_LSYM}}));
  ASSERT_NE(in, nullptr);
  void *secinfo = nullptr;
  asection *stab = link_pair(link, in.get(), &secinfo);
  ASSERT_NE(secinfo, nullptr);
  EXPECT_EQ(stab->size, 120u);
  EXPECT_EQ(stab->rawsize, 120u);
  // Before any removal, offsets stay.
  EXPECT_EQ(_zorv_stab_section_offset(stab, secinfo, 48), 48u);

  // g (entry 4) and t (entry 8) lie in removed sections.
  std::set<zorv_vma> deleted = {4 * 12 + 8, 8 * 12 + 8};
  EXPECT_TRUE(_zorv_discard_section_stabs(in.get(), stab, secinfo, deleted_at, &deleted));
  EXPECT_EQ(stab->size, 120u - 4 * 12); // g, its line, its end, t
  struct {
    zorv_vma in, out;
  } offsets[] = {{0, 0},
                 {12, 12},
                 {36, 36},
                 {48, zorv_vma(-1)},
                 {60, zorv_vma(-1)},
                 {72, zorv_vma(-1)},
                 {84, 48},
                 {96, zorv_vma(-1)},
                 {108, 60},
                 {120, 72}};
  for (const auto &o : offsets)
    EXPECT_EQ(_zorv_stab_section_offset(stab, secinfo, o.in), o.out) << o.in;

  // Nothing more to remove the second time.
  EXPECT_FALSE(_zorv_discard_section_stabs(in.get(), stab, secinfo, deleted_at, &deleted));
}

TEST_F(StabsMerge, SectionsLeftAsTheyAre) {
  struct {
    const char *name;
    std::string source;
  } cases[] = {
      {"size not a multiple of 12", stabs_source({{"a.c", 0}}, 1)},
      {"empty .stabstr",
       ".section .stab,\"\",@progbits\n.word 0,0,0\n.section .stabstr,\"\",@progbits\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_link link;
    file_handle in = make_input(dir_, "in.o", "in.s", c.source);
    ASSERT_NE(in, nullptr);
    void *secinfo = nullptr;
    asection *stab = link_pair(link, in.get(), &secinfo);
    EXPECT_EQ(secinfo, nullptr);
    EXPECT_EQ(link.htab->stab_info.stabstr, nullptr);
    EXPECT_EQ(_zorv_stab_section_offset(stab, secinfo, 5), 5u);
  }
}

} // namespace
