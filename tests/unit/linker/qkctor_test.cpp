// Constructor sets: the statements each recorded set becomes, the checks on
// what can store its words, the map lines and the SORT(CONSTRUCTORS) order.
#include "linker/qkctor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkdump.h"
#include "linker/qkexp.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"
#include "objfile/core/reloc-codes.h"
#include "objfile/core/reloc.h"
#include "objfile/core/targets.h"
#include "utility/object_stack.h"

namespace {

// Howtos of each size the table code must handle.
constexpr reloc_howto_type quad_howto = {.size = 8, .bitsize = 64, .name = "Q"};
// It differs from quad_howto in the signed overflow check, and that alone makes the table use
// SQUAD instead of QUAD.
constexpr reloc_howto_type squad_howto = {
    .size = 8, .bitsize = 64, .complain_on_overflow = complain_overflow_signed, .name = "SQ"};
constexpr reloc_howto_type long_howto = {.size = 4, .bitsize = 32, .name = "L"};
constexpr reloc_howto_type short_howto = {.size = 2, .bitsize = 16, .name = "S"};
constexpr reloc_howto_type byte_howto = {.size = 1, .bitsize = 8, .name = "B"};
// No data statement stores three bytes, so this size exercises the fallback to LONG and its
// message.
constexpr reloc_howto_type odd_howto = {.size = 3, .bitsize = 24, .name = "odd"};

// The output's format: ZORV_RELOC_64 unsigned, ZORV_RELOC_64_PCREL signed
// (standing for any signed 8-byte kind), 32, 16, 8 and 24 (3 bytes).
const reloc_howto_type *output_howtos(zorv *, zorv_reloc_code_real_type code) {
  switch (static_cast<int>(code)) {
  case ZORV_RELOC_64:
    return &quad_howto;
  case ZORV_RELOC_64_PCREL:
    return &squad_howto;
  case ZORV_RELOC_32:
    return &long_howto;
  case ZORV_RELOC_16:
    return &short_howto;
  case ZORV_RELOC_8:
    return &byte_howto;
  case ZORV_RELOC_24:
    return &odd_howto;
  default:
    // Null means the format cannot express the reloc. ZORV_RELOC_14 ends here for both formats,
    // and ZORV_RELOC_26 for the output's.
    return nullptr;
  }
}
// The input's format also knows ZORV_RELOC_26 (as a word).
const reloc_howto_type *input_howtos(zorv *zfile, zorv_reloc_code_real_type code) {
  if (static_cast<int>(code) == ZORV_RELOC_26) return &long_howto;
  return output_howtos(zfile, code);
}

bool no_line(zorv *, asymbol **, asection *, zorv_vma, const char **, const char **, unsigned int *,
             unsigned int *) {
  // With no line to be found, a nameless element's place in the map falls back to file, section
  // and offset, as in "in.o:(.data+0x10)".
  return false;
}

zorv_target make_target(const char *name,
                        const reloc_howto_type *(*lookup)(zorv *, zorv_reloc_code_real_type)) {
  // Starting from a complete target keeps its other hooks usable; the three fields replaced are
  // the ones these tests depend on.
  zorv_target t = binary_vec;
  t.name = name;
  t.reloc_type_lookup = lookup;
  t.find_nearest_line = no_line;
  return t;
}
const zorv_target out_target = make_target("out-format", output_howtos);
const zorv_target in_target = make_target("in-format", input_howtos);

struct set_symbol {
  zorv_link_hash_entry entry{};
  // The entry stands alone, outside any hash table, and must outlive ctor_build_sets, since the
  // recorded set refers to it. Undefined is the default because a set whose symbol already has a
  // definition is skipped.
  explicit set_symbol(const char *name, zorv_link_hash_type type = zorv_link_hash_undefined) {
    entry.root.string = name;
    entry.type = type;
  }
};

// Each node is unlinked before it is freed, so the loops never read released memory and the global
// list ends up null, ready for the next test.
void free_sets() {
  while (constructor_set *set = constructor_sets) {
    constructor_sets = set->next;
    while (constructor_set_element *e = set->elements) {
      set->elements = e->next;
      free(e);
    }
    free(set);
  }
}

// Sets are recorded with ctor_add_set_entry, turned into statements by ctor_build_sets, and
// compared as the text dump of constructor_list. The files and sections are plain members with
// just the fields the code needs, so no object is read. Because building happens once per run, a
// test that builds several times has to go through TearDown and SetUp in between.
class Ctor : public ::testing::Test {
protected:
  zorv input{}, output{};
  asymbol *no_symbols[1] = {nullptr};
  asection text{}, data{}, loose{};

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qk_settings_init(nullptr);
    // The expected diagnostics start with this name.
    program_name = "qk";
    input.filename = "in.o";
    input.target = &in_target;
    input.outsymbols = no_symbols; // no line information for map locations
    output.filename = "out";
    output.target = &out_target;
    link_info.output_zorv = &output;
    link_info.output_type = zorv_link_output_executable;
    // Assigning the whole section also clears flags, so a SEC_KEEP set by an earlier build cannot
    // satisfy a later check.
    text = {.name = ".text", .owner = &input};
    data = {.name = ".data", .owner = &input};
    // Having no owner, this section offers no input format to ask for a howto, which leads to the
    // "special section" message.
    loose = {.name = ".loose"};
    free_sets();
    // This lifts the once-per-run limit on building; without it, a second test would get no
    // statements.
    ctor_reset_state();
    sort_constructors = false;
    lang_init(false);
    qkexp_init(false);
    lang_list_init(&constructor_list);
  }
  void TearDown() override {
    free_sets();
    ctor_reset_state();
    sort_constructors = false;
    // Expressions and statements are finished first, and the stacks are released after that.
    qkexp_finish(false);
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    // The list is reset after the stacks are gone, so it keeps no pointers to the finished test's
    // statements.
    lang_list_init(&constructor_list);
    // It pointed to a member of this fixture, which is about to be destroyed.
    link_info.output_zorv = nullptr;
    config.map_file = nullptr;
  }

  static std::string built() { return lang_dump_statements(constructor_list.head); }
  template <typename F> static std::string err(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
};

// The table is the number of elements, one word per element and a closing zero. Three elements
// give QUAD(0x3), three REL words and QUAD(0x0), and the 8-byte size also gives the alignment. The
// null name of the third element changes nothing here; names matter for sorting and for the map.
TEST_F(Ctor, ASetBecomesCountElementsAndZero) {
  set_symbol set("__SET__");
  ctor_add_set_entry(&set.entry, ZORV_RELOC_64, "a", &text, 0);
  ctor_add_set_entry(&set.entry, ZORV_RELOC_64, "b", &data, 8);
  ctor_add_set_entry(&set.entry, ZORV_RELOC_64, nullptr, &text, 16);
  ctor_build_sets();
  EXPECT_EQ(built(), ". = ALIGN(0x8);\n"
                     "__SET__ = .;\n"
                     "QUAD(0x3)\n"
                     "QUAD(REL(.text + 0x0))\n"
                     "QUAD(REL(.data + 0x8))\n"
                     "QUAD(REL(.text + 0x10))\n"
                     "QUAD(0x0)\n");
  // Garbage collection must keep what the table points to.
  EXPECT_NE(text.flags & SEC_KEEP, 0u);
  EXPECT_NE(data.flags & SEC_KEEP, 0u);

  // Built once per run: later elements are recorded but not emitted.
  ctor_add_set_entry(&set.entry, ZORV_RELOC_64, "late", &text, 24);
  // The dump is taken after "late" is recorded but before the second build, so equality shows that
  // neither step added a statement.
  std::string before = built();
  ctor_build_sets();
  EXPECT_EQ(built(), before);
}

// Alignment and statement kind both come from the howto: 2 bytes give ALIGN(0x2) and SHORT for the
// count, the element and the end mark alike. Size 3 keeps ALIGN(0x3) although its words are stored
// as LONG.
TEST_F(Ctor, TheHowtoSizeChoosesTheWord) {
  struct size_case {
    zorv_reloc_code_real_type reloc;
    const char *dump;
    const char *message;
  };
  const size_case cases[] = {
      {ZORV_RELOC_64_PCREL,
       ". = ALIGN(0x8);\nS = .;\nSQUAD(0x1)\nSQUAD(REL(.text + 0x4))\nSQUAD(0x0)\n", ""},
      {ZORV_RELOC_32, ". = ALIGN(0x4);\nS = .;\nLONG(0x1)\nLONG(REL(.text + 0x4))\nLONG(0x0)\n",
       ""},
      {ZORV_RELOC_16, ". = ALIGN(0x2);\nS = .;\nSHORT(0x1)\nSHORT(REL(.text + 0x4))\nSHORT(0x0)\n",
       ""},
      {ZORV_RELOC_8, ". = ALIGN(0x1);\nS = .;\nBYTE(0x1)\nBYTE(REL(.text + 0x4))\nBYTE(0x0)\n", ""},
      // An odd size is reported and stored as LONG, aligned to its size.
      {ZORV_RELOC_24, ". = ALIGN(0x3);\nS = .;\nLONG(0x1)\nLONG(REL(.text + 0x4))\nLONG(0x0)\n",
       "qk: unsupported size 3 for set S\n"},
  };
  for (const size_case &c : cases) {
    set_symbol set("S");
    ctor_add_set_entry(&set.entry, c.reloc, "e", &text, 4);
    EXPECT_EQ(err([] { ctor_build_sets(); }), c.message) << c.dump;
    EXPECT_EQ(built(), c.dump);
    // A fresh state is needed for each row, since sets are built once and the statements would
    // otherwise pile up in constructor_list.
    TearDown();
    SetUp();
  }
}

TEST_F(Ctor, SetsComeNewestFirstAndDefinedOnesAreSkipped) {
  set_symbol first("FIRST"), defined("DEFINED", zorv_link_hash_defined),
      weak("WEAK", zorv_link_hash_defweak), last("LAST");
  ctor_add_set_entry(&first.entry, ZORV_RELOC_8, "a", &text, 0);
  ctor_add_set_entry(&defined.entry, ZORV_RELOC_8, "b", &text, 0);
  ctor_add_set_entry(&weak.entry, ZORV_RELOC_8, "c", &text, 0);
  ctor_add_set_entry(&last.entry, ZORV_RELOC_8, "d", &text, 0);
  // The second element joins the existing FIRST set instead of opening a new one, so FIRST stays
  // the oldest and is emitted after LAST. Inside a set the elements keep the order in which they
  // were added.
  ctor_add_set_entry(&first.entry, ZORV_RELOC_8, "e", &text, 1);
  ctor_build_sets();
  EXPECT_EQ(built(), ". = ALIGN(0x1);\nLAST = .;\nBYTE(0x1)\nBYTE(REL(.text + 0x0))\nBYTE(0x0)\n"
                     ". = ALIGN(0x1);\nFIRST = .;\nBYTE(0x2)\nBYTE(REL(.text + 0x0))\n"
                     "BYTE(REL(.text + 0x1))\nBYTE(0x0)\n");
}

TEST_F(Ctor, RelocatableOutputGetsRelocations) {
  // In relocatable output the element words become reloc statements made of section and addend,
  // such as .data plus 12 shown as 0xc, for a later link to resolve. The count and the closing
  // zero are known already and remain plain LONG words.
  link_info.output_type = zorv_link_output_relocatable;
  set_symbol set("R");
  ctor_add_set_entry(&set.entry, ZORV_RELOC_32, "sym", &text, 0);
  ctor_add_set_entry(&set.entry, ZORV_RELOC_32, nullptr, &data, 12);
  ctor_build_sets();
  EXPECT_EQ(built(), ". = ALIGN(0x4);\nR = .;\nLONG(0x2)\n"
                     "reloc L section=.text addend=0x0\n"
                     "reloc L section=.data addend=0xc\n"
                     "LONG(0x0)\n");
}

struct howto_case {
  bool relocatable;
  zorv_reloc_code_real_type reloc;
  // Selects the section without an owner for the set's element.
  bool loose_section;
  const char *dump;
  const char *message;
};

TEST_F(Ctor, WordsTheOutputCannotStore) {
  const howto_case cases[] = {
      // A final link may use the format of the first element's file.
      {false, ZORV_RELOC_26, false,
       ". = ALIGN(0x4);\nT = .;\nLONG(0x1)\nLONG(REL(.text + 0x0))\nLONG(0x0)\n", ""},
      {true, ZORV_RELOC_26, false, "",
       "qk: out-format does not support reloc ZORV_RELOC_26 for set T\n"},
      {false, ZORV_RELOC_14, false, "",
       "qk: in-format does not support reloc ZORV_RELOC_14 for set T\n"},
      {false, ZORV_RELOC_14, true, "",
       "qk: special section .loose does not support reloc ZORV_RELOC_14 for set T\n"},
  };
  for (const howto_case &c : cases) {
    // SetUp puts the output type back to executable, so it is chosen anew for each row.
    link_info.output_type =
        c.relocatable ? zorv_link_output_relocatable : zorv_link_output_executable;
    set_symbol set("T");
    ctor_add_set_entry(&set.entry, c.reloc, "e", c.loose_section ? &loose : &text, 0);
    EXPECT_EQ(err([] { ctor_build_sets(); }), c.message) << c.message;
    // A set that fails leaves no trace: not even its alignment or its symbol assignment is
    // emitted.
    EXPECT_EQ(built(), c.dump) << c.message;
    // Only the errors fail the link.
    EXPECT_EQ(config.make_executable, *c.message == '\0') << c.message;
    TearDown();
    SetUp();
  }
}

TEST_F(Ctor, PriorityOrder) {
  struct priority_case {
    const char *a;
    const char *b;
    // Negative means a goes first. Higher numbers go first (65535 before 100), and a name with a
    // priority precedes one without, even at priority 0. Where neither wins, the input position
    // decides, so a at 0 gives -1. The 20-digit number overflows an int and must still not rank
    // below 2147483647.
    int expected; // of compare(a at 0, b at 1)
  };
  const priority_case cases[] = {
      {"_GLOBAL_.I.65535", "_GLOBAL_.I.100", -1},
      {"__GLOBAL_$D$100", "GLOBAL_.I.65535", 1},
      {"GLOBAL_.I.7x", "GLOBAL_.D.7", -1}, // leading digits only; equal: input order
      {"GLOBAL_.I$5", "plain", -1},        // differing separators: no priority, a tie
      {"plain", "GLOBAL_.I.0", 1},
      {nullptr, "GLOBAL_.D.1", 1},
      {"GLOBAL_.X.9", "GLOBAL_.I.", -1},
      {"GLOBAL_.I.99999999999999999999", "GLOBAL_.I.2147483647", -1},
  };
  for (const priority_case &c : cases) {
    constructor_set_element a{.name = c.a}, b{.name = c.b};
    EXPECT_EQ(ctor_compare_priority(&a, 0, &b, 1), c.expected)
        << (c.a ? c.a : "(none)") << " vs " << c.b;
    // Swapping the arguments together with their positions must flip the sign. Since positions
    // differ, a tie never yields 0, which keeps the order of equal elements fixed whatever sort is
    // used.
    EXPECT_EQ(ctor_compare_priority(&b, 1, &a, 0), -c.expected);
  }
}

TEST_F(Ctor, SortConstructorsReordersElements) {
  // It must come after SetUp, which turns sorting off.
  sort_constructors = true;
  set_symbol set("__CTOR_LIST__");
  const char *names[] = {"plain1",         "_GLOBAL_.I.100", "GLOBAL_.I$7",    "_GLOBAL__I_65535",
                         "_GLOBAL_.I.100", "plain2",         "GLOBAL_$D$65535"};
  // The value stores the input position, so the result can be read as a permutation. The two 65535
  // entries (3, 6) come first, then the two 100s (1, 4), then those without a priority (0, 2, 5),
  // each group in input order. Name 2 mixes '.' and '$' and so has no priority.
  for (unsigned i = 0; i < std::size(names); ++i)
    ctor_add_set_entry(&set.entry, ZORV_RELOC_8, names[i], &text, i);
  ctor_build_sets();
  std::vector<zorv_vma> order;
  for (constructor_set_element *e = constructor_sets->elements; e != nullptr; e = e->next)
    order.push_back(e->value);
  EXPECT_EQ(order, (std::vector<zorv_vma>{3, 6, 1, 4, 0, 2, 5}));
  // Sorting relinks the recorded elements, so tail must be moved to the next field of the new last
  // element. A stale tail would make a later addition land in the middle of the list and cut off
  // the rest.
  EXPECT_EQ(*constructor_sets->tail, nullptr);
  EXPECT_EQ(constructor_sets->tail,
            &constructor_sets->elements->next->next->next->next->next->next->next);
}

TEST_F(Ctor, MapLinesNameEachElement) {
  FILE *map = tmpfile();
  ASSERT_NE(map, nullptr);
  config.map_file = map;
  // The symbol column starts after 20 characters. A name of 18 leaves two blanks and stays on the
  // element's line; one of 19 leaves a single blank, so the element moves to the next line. The
  // later set, long_set, is printed first, because sets come newest first.
  set_symbol short_set("S18_______________"), long_set("S19________________");
  ctor_add_set_entry(&short_set.entry, ZORV_RELOC_8, "named", &text, 0);
  ctor_add_set_entry(&short_set.entry, ZORV_RELOC_8, nullptr, &data, 0x10);
  ctor_add_set_entry(&long_set.entry, ZORV_RELOC_8, "next_line", &text, 0);
  ctor_add_set_entry(&long_set.entry, ZORV_RELOC_8, "absolute", zorv_abs_section_ptr, 0);
  ctor_build_sets();
  // The absolute section is shared by the whole program, so building a set must not mark it as
  // kept.
  EXPECT_EQ(zorv_abs_section_ptr->flags & SEC_KEEP, 0u);
  rewind(map);
  std::string text_out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, map) != nullptr)
    text_out += buffer;
  fclose(map);
  config.map_file = nullptr;
  EXPECT_EQ(text_out, "\nSet                 Symbol\n\n"
                      "S19________________\n"
                      "                    next_line\n"
                      "S19________________\n"
                      "                    absolute\n"
                      "S18_______________  named\n"
                      "S18_______________  in.o:(.data+0x10)\n");
}

} // namespace
