// Common symbol allocation: whether commons are allocated at all, the order
// of the --sort-common passes (seen in the offsets the symbols receive in
// their common section) and the map file's "Allocating common symbols"
// table.
#include "linker/qkcommon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "input_fixture.h"

namespace {

using input_fixture::LinkTest;

// A copy that lives as long as the statement tree (names kept by statements).
const char *tree_copy(const std::string &text) {
  char *copy = static_cast<char *>(stat_alloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

class CommonTest : public LinkTest {
protected:
  FILE *map = nullptr;

  void TearDown() override {
    if (map != nullptr) fclose(map);
    config.map_file = nullptr;
    LinkTest::TearDown();
  }

  // Loads one object declaring the commons (name, size, alignment).
  void load_commons(const std::string &assembly) {
    std::string o = object("commons.o", assembly);
    lang_add_input_file(tree_copy(o), lang_input_file_is_file_enum, nullptr);
    open_input_files(root_statement_list.head, nullptr, open_input_normal);
  }

  // Offsets in the common section, or -1 for a symbol that is still common.
  static long offset_of(const char *name) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, false, false, false);
    if (h == nullptr || h->type != zorv_link_hash_defined) return -1;
    return static_cast<long>(h->u.def.value);
  }

  std::string map_text() {
    fflush(map);
    rewind(map);
    std::string text;
    char block[512];
    size_t n;
    while ((n = fread(block, 1, sizeof block, map)) > 0)
      text.append(block, n);
    return text;
  }
};

constexpr const char commons_1_4_16_32[] = ".comm c1, 1, 1\n"
                                           ".comm c4, 4, 4\n"
                                           ".comm c16, 16, 16\n"
                                           ".comm c32, 4, 32\n"
                                           ".globl _start\n_start:\n  ret\n";

TEST_F(CommonTest, SortingPassesOrderTheOffsets) {
  // Each symbol is placed at the end of its file's common section, so the
  // offsets grow in the order of allocation.
  struct sort_case {
    sort_common_enum sort;
    // Groups in allocation order; the order inside a group is the table's.
    std::vector<std::vector<std::string>> groups;
  };
  const sort_case cases[] = {
      // Power 5 waits for the last pass, after 0 (1), 2 (4) and 4 (16).
      {sort_common_ascending, {{"c1"}, {"c4"}, {"c16"}, {"c32"}}},
      // Powers 5 and 4 share the first pass, then 2, then 0.
      {sort_common_descending, {{"c16", "c32"}, {"c4"}, {"c1"}}},
  };
  for (const sort_case &c : cases) {
    SCOPED_TRACE(c.sort);
    TearDown();
    SetUp();
    open_output();
    load_commons(commons_1_4_16_32);
    config.sort_common = c.sort;
    lang_common();
    long previous_end = -1;
    for (const auto &group : c.groups) {
      long lowest = -1, highest = -1;
      for (const std::string &name : group) {
        long offset = offset_of(name.c_str());
        ASSERT_GE(offset, 0) << name;
        if (lowest < 0 || offset < lowest) lowest = offset;
        if (offset > highest) highest = offset;
      }
      EXPECT_GT(lowest, previous_end) << group.front();
      previous_end = highest;
    }
  }
  // Without sorting every common is allocated in one pass.
  TearDown();
  SetUp();
  open_output();
  load_commons(commons_1_4_16_32);
  lang_common();
  for (const char *name : {"c1", "c4", "c16", "c32"})
    EXPECT_GE(offset_of(name), 0) << name;
  EXPECT_EQ(offset_of("c32") % 32, 0);
  EXPECT_EQ(offset_of("c16") % 16, 0);
}

TEST_F(CommonTest, WhenCommonsAreAllocated) {
  struct when_case {
    const char *label;
    zorv_link_output_type type;
    bool inhibit;
    bool force; // -d
    bool allocated;
  };
  const when_case cases[] = {
      {"executable", zorv_link_output_executable, false, false, true},
      {"relocatable keeps commons", zorv_link_output_relocatable, false, false, false},
      {"relocatable with -d", zorv_link_output_relocatable, false, true, true},
      {"--no-define-common", zorv_link_output_shared, true, false, false},
      {"--no-define-common wins over -d", zorv_link_output_relocatable, true, true, false},
  };
  for (const when_case &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    open_output();
    link_info.output_type = c.type;
    link_info.inhibit_common_definition = c.inhibit;
    command_line.force_common_definition = c.force;
    load_commons(commons_1_4_16_32);
    lang_common();
    for (const char *name : {"c1", "c4", "c16", "c32"})
      EXPECT_EQ(offset_of(name) >= 0, c.allocated) << name;
    if (c.type == zorv_link_output_relocatable && !c.inhibit)
      EXPECT_EQ(symbol_type("c1"), c.allocated ? zorv_link_hash_defined : zorv_link_hash_common);
  }
}

TEST_F(CommonTest, MapTableColumns) {
  open_output();
  std::string name20 = "a_twenty_chars_name_";
  ASSERT_EQ(name20.size(), 20u);
  std::string o = object("m.o", ".comm small, 4, 4\n.comm " + name20 + ", 0x123, 8\n");
  lang_add_input_file(tree_copy(o), lang_input_file_is_file_enum, nullptr);
  open_input_files(root_statement_list.head, nullptr, open_input_normal);
  map = tmpfile();
  ASSERT_NE(map, nullptr);
  config.map_file = map;
  config.sort_common = sort_common_descending; // the long name (power 3) comes first
  lang_common();
  std::string expected = "\nAllocating common symbols\n"
                         "Common symbol       size              file\n\n" +
                         name20 + "\n" + std::string(20, ' ') + "0x123             " + o +
                         "\n"
                         "small               0x4               " +
                         o + "\n";
  EXPECT_EQ(map_text(), expected);

  // The heading is printed once per link.
  load_commons(".comm more, 2, 2\n");
  lang_common();
  std::string text = map_text();
  EXPECT_EQ(text.find("Allocating common symbols"), text.rfind("Allocating common symbols"));
}

} // namespace
