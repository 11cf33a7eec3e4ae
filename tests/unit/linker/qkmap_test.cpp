// The link map: the whole report of a small layout, the column rules of
// input-section lines, relaxed and discarded sections, the memory-region
// table, symbol order, every statement kind and the wildcard forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "linker/qkemul.h"
#include "linker/qkmap.h"
#include "tests/unit/linker/layout_fixture.h"

namespace {

using layout_fixture::Layout;

class Map : public Layout {
protected:
  void SetUp() override {
    Layout::SetUp();
    qkemul_choose_mode("elf64lriscv");
  }

  void TearDown() override {
    // The pointer is cleared before the base fixture is taken down. Some tests call TearDown and
    // SetUp themselves to start each row afresh.
    config.map_file = nullptr;
    Layout::TearDown();
  }

  // What `print` writes to the map file.
  template <typename F> std::string capture(F &&print) {
    FILE *map = tmpfile();
    EXPECT_NE(map, nullptr);
    // The map file is set just while `print` runs, so nothing can write to the stream after it is
    // closed below.
    config.map_file = map;
    print();
    config.map_file = nullptr;
    std::string text;
    // Rewinding writes out what is still buffered and goes back to the start, so the loop reads
    // the whole report.
    rewind(map);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, map)) > 0)
      text.append(buffer, n);
    fclose(map);
    return text;
  }

  std::string map_text() {
    return capture([] { lang_map(); });
  }

  // A global symbol defined in `section` at `value`.
  void define(const char *name, asection *section, zorv_vma value) {
    // The lookup makes the entry when the table does not have the name yet.
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, true, true, false);
    h->type = zorv_link_hash_defined;
    h->u.def.section = section;
    // The value is an offset into the section: 2 in a section placed at 0x1000 is shown in the map
    // as 0x1002.
    h->u.def.value = value;
  }

  // Registers a.o as a loaded input file, as loading would.
  void load_input() {
    auto *st = stat_alloc_record<lang_input_statement_type>();
    st->header.kind = lang_input_statement_enum;
    st->filename = "a.o";
    // The statement borrows the pointer; the fixture's `input` remains the owner.
    st->the_zorv = input.get();
    st->flags.real = 1;
    *loaded_file_chain.tail = st;
    // The tail must point to the link of the new last entry, otherwise the next file added would
    // overwrite this one.
    loaded_file_chain.tail = &st->next_loaded;
  }

  // The lines of `text` that follow the line starting with `header`.
  static std::string after(const std::string &text, const std::string &header) {
    // The result begins with the header itself, so the caller still has to skip to the next line.
    // A missing header gives a text that shows up clearly in a failure.
    size_t at = text.find(header);
    return at == std::string::npos ? "<missing>" : text.substr(at);
  }
};

TEST_F(Map, WholeReportOfASmallLayout) {
  // The addresses follow from the sizes: .text takes 6 bytes at 0x1000, then 1, 2, 4, 8 and 8
  // bytes of data, 0x1d in all, so after_text is 0x101d. .data runs at 0x8000 in ram but is loaded
  // from rom, right behind .text at 0x101d. SQUAD stores start + 1 = 0x1001. No symbol table entry
  // asks for `never`, so its PROVIDE is shown as not evaluated.
  script("MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x100\n"
         "         ram (!rx) : ORIGIN = 0x8000, LENGTH = 0x80 }\n"
         "SECTIONS {\n"
         "  .text : { *(.text) BYTE(1) SHORT(2) LONG(3) QUAD(4) SQUAD(start + 1) } > rom\n"
         "  after_text = . ;\n"
         "  .data : { *(.data) } > ram AT > rom\n"
         "  PROVIDE (never = 1);\n"
         "}\n");
  asection *text = in(".text", 6, 1);
  place(".text", text);
  asection *data = in(".data", 8, 3, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA);
  place(".data", data);
  // The symbols of .text are defined out of order, with `later` before `middle`, so the sorted
  // lines in the map come from the map code.
  define("start", text, 0);
  define("later", text, 4);
  define("middle", text, 2);
  define("var", data, 0);
  // The discarded list is made from loaded files, so the file is registered before the map is
  // printed.
  load_input();
  ASSERT_EQ(layout(), "");

  std::string map = map_text();
  EXPECT_EQ(map, "\nThere are no discarded input sections\n"
                 "\n"
                 "Memory Configuration\n"
                 "\n"
                 "Name             Origin             Length             Attributes\n"
                 // Regions in the order they were made; the default one
                 // came last, for the sections without a region.
                 "rom              0x0000000000001000 0x0000000000000100 xr\n"
                 "ram              0x0000000000008000 0x0000000000000080 !xr\n"
                 "*default*        0x0000000000000000 0xffffffffffffffff\n"
                 "\n"
                 "Linker script and memory map\n"
                 "\n"
                 "\n"
                 ".text           0x0000000000001000       0x1d\n"
                 " *(.text)\n"
                 " .text          0x0000000000001000        0x6 a.o\n"
                 "                0x0000000000001000                start\n"
                 "                0x0000000000001002                middle\n"
                 "                0x0000000000001004                later\n"
                 "                0x0000000000001006        0x1 BYTE 0x1\n"
                 "                0x0000000000001007        0x2 SHORT 0x2\n"
                 "                0x0000000000001009        0x4 LONG 0x3\n"
                 "                0x000000000000100d        0x8 QUAD 0x4\n"
                 "                0x0000000000001015        0x8 SQUAD 0x1001 (start + 0x1)\n"
                 "                0x000000000000101d                after_text = .\n"
                 "\n"
                 ".data           0x0000000000008000        0x8 load address 0x000000000000101d\n"
                 " *(.data)\n"
                 " .data          0x0000000000008000        0x8 a.o\n"
                 "                0x0000000000008000                var\n"
                 "                [!provide]                        PROVIDE (never = 0x1)\n");
}

// Input-section lines: names of 14 characters or more break the line;
// the size before relaxation stands under the size.
TEST_F(Map, InputSectionNameColumnAndSizeBeforeRelaxing) {
  script("SECTIONS { .text 0x2000 : { *(.text*) } }");
  const struct {
    const char *name;
    // The size before relaxation, or 0 when the section was not relaxed.
    zorv_size_type rawsize;
    const char *expect;
  } cases[] = {
      {".text.a", 0, " .text.a        0x0000000000002000        0x4 a.o\n"},
      // 13 characters: padded to 16 columns on the same line
      {".text.1234567", 0, " .text.1234567  0x0000000000002004        0x4 a.o\n"},
      // 14 characters: the address follows 16 spaces on the next line
      {".text.12345678", 0, " .text.12345678\n                0x0000000000002008        0x4 a.o\n"},
      // shrunk from 0x10: the old size in the size column
      {".text.r", 0x10,
       " .text.r        0x000000000000200c        0x4 a.o\n"
       "                                         0x10 (size before relaxing)\n"},
      // a size that did not change prints no second line
      {".text.same", 4, " .text.same     0x0000000000002010        0x4 a.o\n"},
  };
  std::vector<asection *> sections;
  for (const auto &c : cases) {
    // Each section has 4 bytes and no alignment, so they follow one another from 0x2000 to 0x2010
    // in the order of the rows.
    sections.push_back(in(c.name, 4, 0));
    place(".text", sections.back());
  }
  ASSERT_EQ(layout(), "");
  for (size_t i = 0; i < sections.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The old size is filled in after the layout, so the addresses come from the present sizes and
    // this affects just the printed line.
    sections[i]->rawsize = cases[i].rawsize;
    EXPECT_EQ(capture([&] { print_input_section(sections[i], false); }), cases[i].expect);
  }
}

TEST_F(Map, DiscardedSectionsAreListedAtTheMapPositionWithTheirRealSize) {
  script("SECTIONS { .text 0x3000 : { *(.text) } }");
  asection *text = in(".text", 0x10, 0);
  place(".text", text);
  // This section is never placed, so it has no output section and counts as discarded.
  asection *unused = in(".unused", 8, 0);
  // These two are not placed either, but the flags for kept sections and for sections made by the
  // linker leave them out of the discarded list.
  asection *kept = in(".kept", 8, 0, SEC_ALLOC | SEC_KEEP);
  asection *made = in(".made", 8, 0, SEC_ALLOC | SEC_LINKER_CREATED);
  asection *thrown = in(".thrown", 4, 0);
  // A section thrown away by the script has the absolute section as its output section instead of
  // none. The list has to recognise both forms.
  thrown->output_section = zorv_abs_section_ptr; // /DISCARD/
  (void)kept;
  (void)made;
  load_input();
  ASSERT_EQ(layout(), "");

  // Before any statement is printed the map position is where the last map
  // left it; the first list shows the sections there.
  std::string map = map_text();
  // Just the part before the memory table is compared. The position is still 0 there, so both
  // sections are listed at address 0 with their real sizes.
  EXPECT_EQ(map.substr(0, map.find("\nMemory Configuration")),
            "\nDiscarded input sections\n\n"
            " .unused        0x0000000000000000        0x8 a.o\n"
            " .thrown        0x0000000000000000        0x4 a.o\n");
  EXPECT_NE(map.find(" .text          0x0000000000003000       0x10 a.o\n"), std::string::npos);

  // A section listed under a statement but not in the output shows size 0
  // at the position the map has reached (the end of .text).
  EXPECT_EQ(capture([&] { print_input_section(unused, false); }),
            " .unused        0x0000000000003010        0x0 a.o\n");
  // The last argument marks the section as discarded: the position stays 0x3010 but the real size
  // 8 is shown instead of 0.
  EXPECT_EQ(capture([&] { print_input_section(unused, true); }),
            " .unused        0x0000000000003010        0x8 a.o\n");

  // Without the option both the list and the sentence that there are none disappear, so the map
  // begins with the memory table.
  config.print_map_discarded = false;
  map = map_text();
  EXPECT_EQ(map.find("Discarded"), std::string::npos);
  EXPECT_EQ(map.find("no discarded"), std::string::npos);
  // Searching backwards from position 0 can match at the very start alone, so this checks how the
  // map begins.
  EXPECT_EQ(map.rfind("\nMemory Configuration\n", 0), 0u);
}

TEST_F(Map, MemoryRegionAttributesAndWidths) {
  const struct {
    const char *output_arch; // "32" for a 32-bit output
    const char *region;
    const char *expect;
  } cases[] = {
      {"64", "r1 : ORIGIN = 0x10, LENGTH = 0x20",
       "r1               0x0000000000000010 0x0000000000000020\n"},
      {"64", "r2 (awxrl) : ORIGIN = 0, LENGTH = 1",
       "r2               0x0000000000000000 0x0000000000000001 axrwl\n"},
      {"64", "r3 (rw!x) : ORIGIN = 0, LENGTH = 1",
       "r3               0x0000000000000000 0x0000000000000001 rw!x\n"},
      {"64", "r4 (!L) : ORIGIN = 0, LENGTH = 1",
       "r4               0x0000000000000000 0x0000000000000001 !l\n"},
      {"32", "r5 : ORIGIN = 0x10, LENGTH = 0x20",
       "r5               0x00000010         0x00000020\n"},
      {"32", "r6 (x) : ORIGIN = 0x10, LENGTH = 0x20",
       "r6               0x00000010         0x00000020         x\n"},
      {"64", "a_region_name_longer_than_16 : ORIGIN = 0, LENGTH = 1",
       "a_region_name_longer_than_16 0x0000000000000000 0x0000000000000001\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.region);
    // The fixture is built anew for each row, since the regions of the row before would otherwise
    // come first in the table.
    TearDown();
    SetUp();
    // The output's architecture decides how many digits an address has, so it is set before the
    // map is printed.
    if (std::string(c.output_arch) == "32") output->arch_info = &_zorv_riscv_rv32_arch;
    script(("MEMORY { " + std::string(c.region) + " }").c_str());
    std::string map = map_text();
    std::string table = after(map, "Attributes\n");
    // Skips the heading line and compares as many characters as the row expects, newline included.
    // The lines after it are left out of the comparison.
    EXPECT_EQ(table.substr(table.find('\n') + 1, strlen(c.expect)), c.expect) << map;
  }
}

TEST_F(Map, SymbolsAreListedByValueOrInTableOrderWhenSavingMemory) {
  script("SECTIONS { .text 0x4000 : { *(.text) } }");
  asection *text = in(".text", 0x40, 0);
  place(".text", text);
  asection *other = in(".text", 0x10, 0);
  place(".text", other);
  // The values are deliberately out of order, so neither the order of definition nor its reverse
  // would pass for sorted.
  const struct {
    const char *name;
    zorv_vma value;
  } symbols[] = {{"s30", 0x30}, {"s10", 0x10}, {"s20", 0x20}, {"s00", 0}, {"s08", 8}};
  for (const auto &s : symbols)
    define(s.name, text, s.value);
  // This symbol has offset 0 as s00 does, but lies in the second section, so it must appear under
  // that one, at 0x4040.
  define("elsewhere", other, 0);
  zorv_link_hash_lookup(link_info.hash, "weak_one", true, true, false)->type =
      zorv_link_hash_defweak;
  zorv_link_hash_entry *weak =
      zorv_link_hash_lookup(link_info.hash, "weak_one", false, false, false);
  weak->u.def.section = text;
  // A weak definition is listed like a strong one: 0x18 puts it at 0x4018, between s10 and s20.
  weak->u.def.value = 0x18;
  // An undefined symbol has no section to be listed under, so no line is expected for it.
  zorv_link_hash_lookup(link_info.hash, "undefined_one", true, true, false)->type =
      zorv_link_hash_undefined;
  ASSERT_EQ(layout(), "");

  // Builds a symbol line as the map prints it: 16 blanks, the address with 16 digits, 16 blanks
  // and the name.
  auto line = [](const char *name, zorv_vma value) {
    char text[80];
    snprintf(text, sizeof text, "                0x%016lx                %s\n",
             static_cast<unsigned long>(value), name);
    return std::string(text);
  };
  std::string by_value = " .text          0x0000000000004000       0x40 a.o\n" +
                         line("s00", 0x4000) + line("s08", 0x4008) + line("s10", 0x4010) +
                         line("weak_one", 0x4018) + line("s20", 0x4020) + line("s30", 0x4030);
  std::string map = map_text();
  EXPECT_NE(map.find(by_value + " .text          0x0000000000004040       0x10 a.o\n" +
                     line("elsewhere", 0x4040)),
            std::string::npos)
      << map;

  // Saving memory: each section walks the table itself, in its order.
  std::string table_order = " .text          0x0000000000004000       0x40 a.o\n";
  // The traversal calls a plain function with one untyped pointer, so the text to extend and the
  // section to look for travel together in this pair.
  std::pair<std::string *, asection *> walk{&table_order, text};
  zorv_link_hash_traverse(
      link_info.hash,
      [](zorv_link_hash_entry *h, void *data) {
        auto *out = static_cast<std::pair<std::string *, asection *> *>(data);
        // The same choice the map has to make: symbols that are defined, strongly or weakly, in
        // this section.
        if ((h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak) &&
            h->u.def.section == out->second) {
          char text[80];
          // The section is the first one in the output .text, so its symbols lie at 0x4000 plus
          // their value.
          snprintf(text, sizeof text, "                0x%016lx                %s\n",
                   static_cast<unsigned long>(h->u.def.value + 0x4000), h->root.string);
          *out->first += text;
        }
        // Returning true keeps the traversal going to the next symbol.
        return true;
      },
      &walk);
  link_info.reduce_memory_overheads = 1;
  map = map_text();
  // The setting is put back before the check, so a failure cannot leave it on.
  link_info.reduce_memory_overheads = 0;
  // The text must be followed directly by the next section's line, which shows that no further
  // symbol was listed.
  EXPECT_NE(map.find(table_order + " .text"), std::string::npos) << map;
}

void print_root() {
  // The statements at the top level lie in no output section of their own, so the absolute one is
  // passed for them.
  for (lang_statement_union_type *s = root_statement_list.head; s != nullptr; s = s->header.next)
    print_statement(s, abs_output_section);
}

TEST_F(Map, EveryStatementKind) {
  // Setting the address from outside the script adds the first statement of the list, which is why
  // its line opens the expected text.
  lang_section_start(".text", exp_new_integer(0x5000), nullptr);
  // The first rule leaves .text at 0x5003. Aligning .text2 to 4 adds one fill byte, then come 4
  // bytes of .text2, 4 of LONG and 4 of the relocation, which ends at 0x5010. There .long takes 2
  // bytes, and .empty stands at 0x5012 with size 0.
  script("TARGET(binary)\n"
         "GROUP(x.o y.o)\n"
         "SECTIONS {\n"
         "  .text 0x5000 : {\n"
         "    FILL(0x11223344)\n"
         "    *(.text)\n"
         "    CREATE_OBJECT_SYMBOLS\n"
         "    CONSTRUCTORS\n"
         "    *(.text2)\n"
         "    LONG(0x1234)\n"
         "  } =0xaabb\n"
         "  .a_very_long_section_name : { *(.long) }\n"
         "  .empty : { *(.nothing) }\n"
         "}\n"
         "INSERT AFTER .data\n");
  place(".text", in(".text", 3, 0));
  lang_output_section_statement_type *text_os = os(".text");
  // Into the second rule, so that padding comes before it.
  lang_statement_union_type *second = text_os->children.head;
  // Counts the wildcard rules among the children, since FILL, CREATE_OBJECT_SYMBOLS and
  // CONSTRUCTORS are children too. The loop stops at the second rule.
  int wild = 0;
  for (; second != nullptr; second = second->header.next)
    if (second->header.kind == lang_wild_statement_enum && ++wild == 2) break;
  ASSERT_NE(second, nullptr);
  asection *aligned = in(".text2", 4, 2);
  auto *is =
      new_stat<lang_input_section_type>(lang_input_section_enum, &second->wild_statement.children);
  // The entry under the rule and the link to the output section belong together: the first gives
  // the section its place among the statements, the second makes it part of the output.
  is->section = aligned;
  aligned->output_section = text_os->zorv_section;
  place(".a_very_long_section_name", in(".long", 2, 0));
  // A relocation the output gets from the script.
  static const reloc_howto_type howto = {.size = 4, .name = "R_TEST"};
  // New statements go to the list on top of this stack. Pushing the children of .text puts the
  // relocation at their end, and the pop restores the list that was in use before.
  push_stat_ptr(&text_os->children);
  lang_add_reloc(zorv_reloc_code_real_type(1), &howto, nullptr, "target_sym", exp_new_integer(8));
  pop_stat_ptr();
  ASSERT_EQ(layout(), "");

  // Expressions are evaluated again while the map is printed, and the addresses are final by now.
  exp_state.phase = lang_fixed_phase_enum;
  // Just the statements are printed, without the discarded list and the memory table that lang_map
  // puts before them.
  std::string map = capture([] { print_root(); });
  EXPECT_EQ(map, "Address of section .text set to 0x5000\n"
                 "TARGET(binary)\n"
                 "START GROUP\n"
                 "LOAD x.o\n"
                 "LOAD y.o\n"
                 "END GROUP\n"
                 "\n"
                 ".text           0x0000000000005000       0x10\n"
                 " FILL mask 0x11223344\n"
                 " *(.text)\n"
                 " .text          0x0000000000005000        0x3 a.o\n"
                 " CREATE_OBJECT_SYMBOLS\n"
                 // CONSTRUCTORS without constructors prints nothing
                 " *(.text2)\n"
                 // FILL replaced the section's fill from here on
                 " *fill*         0x0000000000005003        0x1 11223344\n"
                 " .text2         0x0000000000005004        0x4 a.o\n"
                 "                0x0000000000005008        0x4 LONG 0x1234\n"
                 "                0x000000000000500c        0x4 RELOC R_TEST target_sym+0x8\n"
                 "\n"
                 ".a_very_long_section_name\n"
                 "                0x0000000000005010        0x2\n"
                 " *(.long)\n"
                 " .long          0x0000000000005010        0x2 a.o\n"
                 "\n"
                 ".empty          0x0000000000005012        0x0\n"
                 " *(.nothing)\n"
                 "INSERT AFTER .data\n");
}

TEST_F(Map, WildcardRulesArePrintedInScriptForm) {
  const struct {
    const char *rule;
    const char *expect;
  } cases[] = {
      {"*(.text)", " *(.text)\n"},
      {"a.o(.text .data)", " a.o(.text .data)\n"},
      {"KEEP(*(.keep))", " *(.keep)\n"},
      // the names in the order the rule keeps them (the grammar prepends)
      {"EXCLUDE_FILE(x.o y.o) *(.text)", " EXCLUDE_FILE(y.o x.o) *(.text)\n"},
      {"*(EXCLUDE_FILE(x.o) .text .rest)", " *(EXCLUDE_FILE(x.o) .text .rest)\n"},
      {"SORT_BY_NAME(*)(.text)", " SORT_BY_NAME(*)(.text)\n"},
      {"*(SORT_BY_NAME(.a) SORT_BY_ALIGNMENT(.b) SORT_BY_NAME(SORT_BY_ALIGNMENT(.c)))",
       " *(SORT_BY_NAME(.a) SORT_BY_ALIGNMENT(.b) SORT_BY_NAME(SORT_BY_ALIGNMENT(.c)))\n"},
      {"*(SORT_BY_ALIGNMENT(SORT_BY_NAME(.d)) SORT_NONE(.e) SORT_BY_INIT_PRIORITY(.f))",
       " *(SORT_BY_ALIGNMENT(SORT_BY_NAME(.d)) SORT_NONE(.e) SORT_BY_INIT_PRIORITY(.f))\n"},
      // REVERSE alone sorts by name, backwards
      {"*(REVERSE(.r))", " *(SORT_BY_NAME(REVERSE(.r)))\n"},
      {"*(REVERSE(SORT_BY_NAME(.rs)))", " *(SORT_BY_NAME(REVERSE(.rs)))\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rule);
    // Starting afresh leaves .t with this rule alone; in the same script state the rules of
    // earlier rows would come before it.
    TearDown();
    SetUp();
    script(("SECTIONS { .t : { " + std::string(c.rule) + " } }").c_str());
    lang_statement_union_type *rule = os(".t")->children.head;
    ASSERT_NE(rule, nullptr);
    // Checked before printing, because the text would mean nothing if the first child were some
    // other kind of statement.
    ASSERT_EQ(rule->header.kind, lang_wild_statement_enum);
    EXPECT_EQ(capture([&] { print_statement(rule, os(".t")); }), c.expect);
  }
}

TEST_F(Map, AssignmentValueColumn) {
  script("SECTIONS { .text 0x6000 : { *(.text) } }");
  asection *text = in(".text", 0x10, 0);
  place(".text", text);
  // .text starts at 0x6000, so this symbol has the value 0x6004, which the second row expects in
  // brackets.
  define("start", text, 4);
  ASSERT_EQ(layout(), "");
  exp_state.phase = lang_fixed_phase_enum;
  ++statement_iteration;

  // The order of the rows matters: the last one sets "." to 0x7000, and the check after the loop
  // relies on that position.
  const struct {
    exp_node_type *exp;
    const char *expect;
  } cases[] = {
      // the evaluated value of the assignment
      {exp_new_assign("plain", exp_new_integer(0x42), false), "0x0000000000000042"},
      // a symbol that reads itself: its value in the table, in brackets
      {exp_new_assign("start", exp_new_binary('+', exp_new_name(NAME, "start"), exp_new_integer(0)),
                      false),
       "[0x0000000000006004]"},
      // a PROVIDE is not evaluated
      {exp_new_provide("maybe", exp_new_integer(1), false), "[!provide]"},
      // an expression that cannot be evaluated
      {exp_new_assign("start", exp_new_name(NAME, "nowhere_defined"), false), "*undef*"},
      // the asserted expression's value
      {exp_new_assert(exp_new_integer(1), "never"), "0x0000000000000001"},
      // "." moves the map position
      {exp_new_assign(".", exp_new_integer(0x7000), false), "0x0000000000007000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expect);
    // The statement is not part of a script. Cleared and given its kind and expression, it is
    // enough for printing.
    lang_statement_union_type s{};
    s.header.kind = lang_assignment_statement_enum;
    s.assignment_statement.exp = c.exp;
    std::string line = capture([&] { print_statement(&s, abs_output_section); });
    // The cuts below need 50 characters, 16 blanks and a column of 34, so a shorter line ends the
    // test here.
    ASSERT_GE(line.size(), 50u);
    EXPECT_EQ(line.substr(0, 16), std::string(16, ' '));
    std::string column = line.substr(16, 34);
    // The column is 34 wide whatever it holds: an address fills 18 characters and leaves 16
    // blanks, while "*undef*" fills 7 and leaves 27.
    EXPECT_EQ(column, c.expect + std::string(34 - strlen(c.expect), ' '));
    EXPECT_EQ(line.back(), '\n');
  }
  // A section outside the output is shown where "." was set.
  asection *outside = in(".outside", 4, 0);
  EXPECT_EQ(capture([&] { print_input_section(outside, false); }),
            " .outside       0x0000000000007000        0x0 a.o\n");
}

TEST_F(Map, OutputStatementNamesTheTargetWhenOneIsSet) {
  lang_statement_union_type s{};
  s.header.kind = lang_output_statement_enum;
  s.output_statement.name = "prog";
  // Without a target the line must end right after the name, with no blank before the parenthesis.
  output_target_name = nullptr;
  EXPECT_EQ(capture([&] { print_statement(&s, abs_output_section); }), "OUTPUT(prog)\n");
  output_target_name = "elf32-littleriscv";
  EXPECT_EQ(capture([&] { print_statement(&s, abs_output_section); }),
            "OUTPUT(prog elf32-littleriscv)\n");
  // The target name is a global, so it is cleared again for the tests that follow.
  output_target_name = nullptr;
}

TEST_F(Map, UnknownStatementsAreInternalErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A matcher is not a statement the map can print, so it stands here for an unknown kind.
  lang_statement_union_type matcher{};
  matcher.header.kind = lang_input_matcher_enum;
  // The map goes to standard error in the child process, because a death test can match just that
  // stream. The message is spread over several lines, which the middle of the pattern allows for.
  EXPECT_EXIT(
      {
        config.map_file = stderr;
        print_statement(&matcher, abs_output_section);
      },
      testing::ExitedWithCode(1), "Fail with 6\n(.|\n)*internal error");

  lang_statement_union_type data{};
  data.header.kind = lang_data_statement_enum;
  // This type is none of the data sizes the script language has, so there is no keyword to print
  // and the run ends with an internal error that names the function.
  data.data_statement.type = 0;
  data.data_statement.exp = exp_new_integer(1);
  EXPECT_EXIT(print_statement(&data, abs_output_section), testing::ExitedWithCode(1),
              "print_data_statement");
}

TEST_F(Map, ConstructorsShowTheirListSortedOrNot) {
  lang_statement_union_type ctors{};
  ctors.header.kind = lang_constructors_statement_enum;
  // With an empty constructor list even the heading is left out.
  EXPECT_EQ(capture([&] { print_statement(&ctors, abs_output_section); }), "");

  // The entry goes into the global constructor list and not under the statement; the statement
  // prints that list.
  auto *d = new_stat<lang_data_statement_type>(lang_data_statement_enum, &constructor_list);
  d->type = lang_data_long;
  d->exp = exp_new_integer(0);
  // The absolute section starts at 0, so the offset 0x10 is also the address in the expected line.
  d->output_offset = 0x10;
  const std::string entry = "                0x0000000000000010        0x4 LONG 0x0\n";
  // Sorting changes the heading alone here, since a single entry has no order.
  for (bool sorted : {false, true}) {
    sort_constructors = sorted;
    EXPECT_EQ(capture([&] { print_statement(&ctors, abs_output_section); }),
              (sorted ? " SORT (CONSTRUCTORS)\n" : " CONSTRUCTORS\n") + entry);
  }
  // Sorting is a global setting and is switched off again for later tests.
  sort_constructors = false;
}

TEST_F(Map, DebugPrintingGoesToStandardErrorAndStopsAtTheCount) {
  script("TARGET(one)\nTARGET(two)\nTARGET(three)\n");
  // The list starts with the link's own statements, which print nothing.
  lang_statement_union_type *first = root_statement_list.head;
  // Goes past those statements, because the count would include them and the limit of 2 would be
  // used up before the second target.
  while (first != nullptr && first->header.kind != lang_target_statement_enum)
    first = first->header.next;
  ASSERT_NE(first, nullptr);
  // A real file is set as the map so that the test can see it stay empty and still be in place
  // afterwards.
  FILE *map = tmpfile();
  config.map_file = map;
  const struct {
    // The number of statements to print; -1 sets no limit and 0 prints nothing.
    int count;
    const char *expect;
  } cases[] = {
      {-1, "TARGET(one)\nTARGET(two)\nTARGET(three)\n"},
      {2, "TARGET(one)\nTARGET(two)\n"},
      {0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    testing::internal::CaptureStderr();
    print_statements_debug(first, c.count);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expect);
    EXPECT_EQ(config.map_file, map); // the map file is left as it was
  }
  // The position is still 0, so none of the three calls wrote to the map file.
  EXPECT_EQ(ftell(map), 0);
  config.map_file = nullptr;
  fclose(map);
}

} // namespace
