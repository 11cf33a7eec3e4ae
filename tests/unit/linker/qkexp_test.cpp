// Expressions: folding in the constructors, evaluation in every phase,
// plain numbers against section-relative values, symbol assignments and
// PROVIDE, assignments to ".", the data-segment state machine, the
// conversions to addresses, powers and fill patterns, and the printer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkexp.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "objfile/core/linker.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "tests/unit/objfile/core/section_fixture.h"

namespace {

using section_fixture::file_handle;

// The two addresses differ, so a result shows whether a value was left as an offset or turned into
// an address, and in which section: offset 0x14 in .text is address 0x1014.
constexpr zorv_vma text_vma = 0x1000;
constexpr zorv_vma data_vma = 0x2000;

// What the target operations and callbacks were asked to do.
std::vector<std::string> events;

std::string entry_name(const zorv_link_hash_entry *h) {
  return h != nullptr ? h->root.string : "-";
}

// Records the warning flag as it stands during the call, because the evaluator changes it around
// the callback and puts it back. Looking at it afterwards would not show that.
void record_multiple_definition(zorv_link_info *info, zorv_link_hash_entry *h, zorv *, asection *s,
                                zorv_vma value) {
  events.push_back("multiple_definition " + entry_name(h) + " " + s->name + " " +
                   std::to_string(value) +
                   " warning=" + std::to_string(info->multiple_definition_is_warning));
}

// Callbacks other than this one stay null, so a test that makes the evaluator report something
// else through them has to add a recorder here first.
const zorv_link_callbacks test_callbacks = [] {
  zorv_link_callbacks c{};
  c.multiple_definition = record_multiple_definition;
  return c;
}();

// Built on the section fixture's target. The hide and copy-type operations do no work but note the
// names they were given, and 0x40 is the header size that the SIZEOF_HEADERS cases expect.
const zorv_target test_target = [] {
  zorv_target t = section_fixture::make_target();
  t.name = "exp-test";
  t.link_hash_table_create = _zorv_generic_link_hash_table_create;
  t.sizeof_headers = [](zorv *, zorv_link_info *) { return 0x40; };
  t.link_hide_symbol = [](zorv *, zorv_link_info *, zorv_link_hash_entry *h) {
    events.push_back("hide " + entry_name(h));
  };
  t.copy_link_hash_symbol_type = [](zorv *, zorv_link_hash_entry *from, zorv_link_hash_entry *to) {
    events.push_back("copy_type " + entry_name(from) + " -> " + entry_name(to));
  };
  return t;
}();

// A link with an output of two sections (.text at 0x1000, .data at 0x2000)
// and one input whose .text lands at offset 0x10 of the output's .text.
class Expressions : public ::testing::Test {
protected:
  // The order matters: the settings and language state are initialised before the test's own
  // output, hash table and sections are stored in them, and the output file exists before its hash
  // table is created.
  void SetUp() override {
    qk_settings_init(&test_callbacks);
    program_name = "qk";
    // An empty list of this kind has its tail pointing at its own head pointer, so plain zeroes
    // would not do.
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
    qkexp_init(false);
    exp_state = {};
    // The number of the current pass over the statements. Script-defined symbols are compared with
    // it to tell whether they have been set in this pass; tests raise it to begin another.
    statement_iteration = 1;
    segment_start_list = nullptr;
    saved_lineno = lineno;
    lineno = 1;
    events.clear();

    output = section_fixture::new_file(&test_target, write_direction, "out");
    input = section_fixture::new_file(&test_target, read_direction, "in.o");
    link_info.output_zorv = output.get();
    link_info.hash = test_target.link_hash_table_create(output.get());
    ASSERT_NE(link_info.hash, nullptr);

    out_text = zorv_make_section_with_flags(output.get(), ".text", SEC_ALLOC | SEC_CODE);
    out_data = zorv_make_section_with_flags(output.get(), ".data", SEC_ALLOC | SEC_DATA);
    out_text->vma = out_text->lma = text_vma;
    out_data->vma = data_vma;
    // Unlike .text, .data loads at another address than it runs at, so a mix-up of LOADADDR and
    // ADDR shows.
    out_data->lma = 0x8000;
    // Output sections are their own output sections, as mapping makes them.
    out_text->output_section = out_text;
    out_data->output_section = out_data;
    in_text = zorv_make_section(input.get(), ".text");
    in_text->output_section = out_text;
    // A symbol at value 4 in this input section is therefore at offset 0x14 of the output's .text
    // and at address 0x1014.
    in_text->output_offset = 0x10;
    in_data = zorv_make_section(input.get(), ".data");
    in_data->output_section = out_data;
    in_data->output_offset = 0x20;
    // Gets no output section, which is the case of a symbol that has not been placed.
    unplaced = zorv_make_section(input.get(), ".unplaced");

    // Creation order is the order NEXT_SECTION follows, so .text must be entered before .data.
    os_text = lang_output_section_statement_lookup(".text", lang_constraint_none, 1);
    os_data = lang_output_section_statement_lookup(".data", lang_constraint_none, 1);
    os_text->zorv_section = out_text;
    os_data->zorv_section = out_data;
  }

  void TearDown() override {
    // The table was created for the output file, so it is freed before that file is closed, and
    // the pointers to both are cleared.
    _zorv_generic_link_hash_table_free(output.get());
    link_info.hash = nullptr;
    link_info.output_zorv = nullptr;
    output.reset();
    input.reset();
    qkexp_finish(false);
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    config.map_file = nullptr;
    // Leave no state to the other modules' tests.
    exp_state = {};
    segment_start_list = nullptr;
    // The scanner's line is shared with the other tests in the program, so the value found by
    // SetUp is put back.
    lineno = saved_lineno;
  }

  zorv_link_hash_entry *symbol(const char *name) {
    // The first false keeps the lookup from creating the name. A null result therefore means that
    // nothing has entered the symbol, which several tests rely on.
    return zorv_link_hash_lookup(link_info.hash, name, false, false, false);
  }
  // A symbol an input defined.
  zorv_link_hash_entry *define(const char *name, asection *section, zorv_vma value,
                               zorv_link_hash_type type = zorv_link_hash_defined) {
    // Creates the entry if needed and fills it in directly, without the evaluator. The script and
    // linker marks are therefore not set here, and the symbol looks as if it came from an input.
    // The value is an offset in the given section.
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, true, true, false);
    h->type = type;
    h->u.def.section = section;
    h->u.def.value = value;
    return h;
  }

  // Evaluates in the given section and output section with dot; the new
  // dot is left in `dot_after`.
  exp_value_type eval(exp_node_type *tree, asection *section = zorv_abs_section_ptr,
                      lang_output_section_statement_type *os = nullptr, zorv_vma dot = 0) {
    // The evaluator keeps the address it is given in exp_state.dotp, so dot lives in a member that
    // outlasts this call, not in a local.
    dot_after = dot;
    exp_fold_tree(tree, os != nullptr ? os : abs_output_section, section, &dot_after);
    // The evaluator returns nothing; its answer is left in the global state and the next
    // evaluation overwrites it, so it is copied out.
    return exp_state.result;
  }

  file_handle output;
  file_handle input;
  asection *out_text = nullptr;
  asection *out_data = nullptr;
  asection *in_text = nullptr;
  asection *in_data = nullptr;
  asection *unplaced = nullptr;
  lang_output_section_statement_type *os_text = nullptr;
  lang_output_section_statement_type *os_data = nullptr;
  zorv_vma dot_after = 0;
  unsigned int saved_lineno = 0;
};

// Nodes built without the constructors' folding, to exercise evaluation.
exp_node_type *raw(exp_node_class node_class, int code) {
  auto *node = stat_alloc_record<exp_node_type>();
  node->node_class = node_class;
  node->node_code = code;
  // This fixed place is what the expected messages show as "t.ld:7".
  node->filename = "t.ld";
  node->lineno = 7;
  return node;
}
exp_node_type *num(zorv_vma value) {
  exp_node_type *node = raw(exp_value, INT);
  node->u.value.value = value;
  return node;
}
// One node class serves symbols and the functions that take a name; the code tells them apart, as
// in SIZEOF or DEFINED. The text is null for SIZEOF_HEADERS, which takes no name.
exp_node_type *name(const char *text, int code = NAME) {
  exp_node_type *node = raw(exp_name, code);
  node->u.name.name = text;
  return node;
}
exp_node_type *dot() {
  return name(".");
}
exp_node_type *binary(int code, exp_node_type *lhs, exp_node_type *rhs) {
  exp_node_type *node = raw(exp_binary, code);
  node->u.binary.lhs = lhs;
  node->u.binary.rhs = rhs;
  return node;
}
exp_node_type *unary(int code, exp_node_type *child) {
  exp_node_type *node = raw(exp_unary, code);
  node->u.unary.child = child;
  return node;
}
exp_node_type *trinary(exp_node_type *cond, exp_node_type *lhs, exp_node_type *rhs) {
  exp_node_type *node = raw(exp_trinary, '?');
  node->u.trinary.cond = cond;
  node->u.trinary.lhs = lhs;
  node->u.trinary.rhs = rhs;
  return node;
}
// The class separates a plain assignment from a PROVIDE and from a PROVIDE that has taken effect;
// the operator code is '=' for each.
exp_node_type *assign(const char *dst, exp_node_type *src, exp_node_class node_class = exp_assign,
                      bool hidden = false) {
  exp_node_type *node = raw(node_class, '=');
  node->u.assign.dst = dst;
  node->u.assign.src = src;
  node->u.assign.hidden = hidden;
  return node;
}

// A null section marks a plain number. Comparing names instead of pointers makes a failed case
// readable.
std::string section_name(const asection *s) {
  return s != nullptr ? s->name : "number";
}

// ---------------------------------------------------------------------------
// Folding

TEST_F(Expressions, ConstructorsFoldEveryOperatorOverConstants) {
  // Values are unsigned 64-bit numbers, but division and remainder read them as signed and
  // truncate towards zero: -7 / 2 is -3 and -7 % 2 is -1. Comparisons, MAX and MIN stay unsigned.
  constexpr zorv_vma minus_one = ~zorv_vma(0);
  constexpr zorv_vma most_negative = zorv_vma(1) << 63;
  struct binary_case {
    int code;
    zorv_vma l, r, expect;
  };
  // Two rows need care in the folding code. In C++ the most negative value divided by -1
  // overflows, and a shift by 64 or more is undefined. The expected results are the wrapped
  // quotient and the count modulo 64, so 1 << 68 is 1 << 4, which is 16.
  const binary_case cases[] = {
      {'+', 2, 3, 5},
      {'-', 2, 3, minus_one},
      {'*', 6, 7, 42},
      {'/', minus_one, 2, 0}, // signed: -1 / 2
      {'/', zorv_vma(-7), 2, zorv_vma(-3)},
      {'%', zorv_vma(-7), 2, zorv_vma(-1)},
      {'/', most_negative, minus_one, most_negative}, // does not trap
      {'%', most_negative, minus_one, 0},
      {'/', 9, minus_one, zorv_vma(-9)},
      {'&', 0xff0, 0x0ff, 0x0f0},
      {'|', 0xf00, 0x00f, 0xf0f},
      {'^', 0xff, 0x0f, 0xf0},
      {LSHIFT, 1, 4, 16},
      {LSHIFT, 1, 68, 16},          // shift counts are taken modulo 64
      {RSHIFT, minus_one, 60, 0xf}, // logical
      {RSHIFT, 0x100, 64, 0x100},
      {'<', minus_one, 2, 0}, // unsigned: -1 is the largest value
      {'>', minus_one, 2, 1},
      {LE, 2, 2, 1},
      {GE, 1, 2, 0},
      {EQ, 3, 3, 1},
      {NE, 3, 3, 0},
      {ANDAND, 2, 0, 0},
      {ANDAND, 2, 5, 1},
      {OROR, 0, 0, 0},
      {OROR, 0, 9, 1},
      {MAX_K, minus_one, 1, minus_one},
      {MIN_K, minus_one, 1, 1},
  };
  for (const binary_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.l) + " " + std::to_string(c.r));
    exp_node_type *node = exp_new_binary(c.code, exp_new_integer(c.l), exp_new_integer(c.r));
    ASSERT_EQ(node->node_class, exp_value);
    EXPECT_EQ(node->node_code, INT);
    EXPECT_EQ(node->u.value.value, c.expect);
    // A folded result has no digit text, even when its operands were literals.
    EXPECT_EQ(node->u.value.str, nullptr);
  }

  struct unary_case {
    int code;
    zorv_vma v, expect;
  };
  // LOG2CEIL rounds up to the next power: 5 needs 8, so it gives 3. One more than 2 to the 63rd
  // gives 64, an exponent that a 64-bit value cannot express as a shift. Zero gives 0.
  const unary_case unary_cases[] = {
      {'-', 5, zorv_vma(-5)},
      {'!', 0, 1},
      {'!', 7, 0},
      {'~', 0, minus_one},
      {LOG2CEIL, 0, 0},
      {LOG2CEIL, 1, 0},
      {LOG2CEIL, 3, 2},
      {LOG2CEIL, 4, 2},
      {LOG2CEIL, 5, 3},
      {LOG2CEIL, most_negative + 1, 64},
  };
  for (const unary_case &c : unary_cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.v));
    exp_node_type *node = exp_new_unary(c.code, exp_new_integer(c.v));
    ASSERT_EQ(node->node_class, exp_value);
    EXPECT_EQ(node->u.value.value, c.expect);
  }

  exp_node_type *pick =
      exp_new_trinary('?', exp_new_integer(0), exp_new_integer(1), exp_new_integer(2));
  ASSERT_EQ(pick->node_class, exp_value);
  EXPECT_EQ(pick->u.value.value, 2u);
}

TEST_F(Expressions, ConstructorsLeaveWhatDependsOnTheLinkUnfolded) {
  // These depend on dot or on the state of the data segment, so folding them early would freeze an
  // answer before layout has one. Constant operands make no difference.
  for (int code : {ALIGN_K, DATA_SEGMENT_ALIGN, DATA_SEGMENT_RELRO_END}) {
    exp_node_type *node = exp_new_binary(code, exp_new_integer(8), exp_new_integer(4));
    EXPECT_EQ(node->node_class, exp_binary) << code;
    EXPECT_EQ(node->node_code, code);
  }
  // ALIGN_K appears in both lists because it has a form with one operand, which aligns dot, and
  // one with two, which aligns its first operand.
  for (int code : {DATA_SEGMENT_END, NEXT, ABSOLUTE, ALIGN_K}) {
    exp_node_type *node = exp_new_unary(code, exp_new_integer(8));
    EXPECT_EQ(node->node_class, exp_unary) << code;
  }
  // An operand that is not a constant.
  EXPECT_EQ(exp_new_binary('+', exp_new_name(NAME, "a"), exp_new_integer(1))->node_class,
            exp_binary);
  EXPECT_EQ(exp_new_unary('-', exp_new_name(NAME, "a"))->node_class, exp_unary);
  EXPECT_EQ(exp_new_trinary('?', exp_new_name(NAME, "a"), exp_new_integer(1), exp_new_integer(2))
                ->node_class,
            exp_trinary);
}

TEST_F(Expressions, NodesRecordWhereTheyWereRead) {
  // The scanner's line is moved between the steps so that each node shows its source. The leaves
  // take 12, 13 and 20 as they are built, and the sum of a and one stays at 12 although the
  // scanner is at 20 by then. A message about an expression thus points at where it begins.
  lineno = 12;
  exp_node_type *a = exp_new_name(NAME, "a");
  lineno = 13;
  exp_node_type *one = exp_new_integer(1);
  lineno = 20;
  // Inner nodes take their first operand's line, leaves the scanner's.
  EXPECT_EQ(a->lineno, 12u);
  EXPECT_EQ(exp_new_binary('+', a, one)->lineno, 12u);
  EXPECT_EQ(exp_new_assign("x", one, false)->lineno, 13u);
  EXPECT_EQ(exp_new_assert(a, "m")->lineno, 12u);
  EXPECT_EQ(exp_new_big_integer(5, "5")->lineno, 20u);

  exp_node_type *big = exp_new_big_integer(0x123, "123");
  EXPECT_EQ(big->node_class, exp_value);
  EXPECT_STREQ(big->u.value.str, "123");
  exp_node_type *rel = exp_new_relative(in_text, 4);
  EXPECT_EQ(rel->node_class, exp_rel);
  EXPECT_EQ(rel->node_code, REL);
  exp_node_type *hidden = exp_new_assign("x", one, true);
  EXPECT_EQ(hidden->node_class, exp_assign);
  EXPECT_TRUE(hidden->u.assign.hidden);
  EXPECT_FALSE(exp_new_plain_assign("x", one)->u.assign.hidden);
  // PROVIDE differs from a plain assignment by its class alone; the code and the hidden flag work
  // alike.
  exp_node_type *provide = exp_new_provide("x", one, true);
  EXPECT_EQ(provide->node_class, exp_provide);
  EXPECT_EQ(provide->node_code, '=');
  EXPECT_TRUE(provide->u.assign.hidden);
  EXPECT_EQ(exp_new_assert(a, "m")->node_code, '!');
  // The constructor must accept a null name, since this function has none.
  EXPECT_EQ(exp_new_name(SIZEOF_HEADERS, nullptr)->u.name.name, nullptr);
}

// The constructors fold with the same global evaluator that walks trees. A node built after an
// evaluation must leave the section, the dot pointer, the output statement and the last result as
// they were.
TEST_F(Expressions, FoldingLeavesTheEvaluatorAsItWas) {
  zorv_vma d = 0x500;
  exp_fold_tree(name("."), os_text, out_text, &d);
  exp_value_type before = exp_state.result;
  exp_new_binary('+', exp_new_integer(1), exp_new_integer(2));
  EXPECT_EQ(exp_state.section, out_text);
  EXPECT_EQ(exp_state.dotp, &d);
  EXPECT_EQ(exp_state.os, os_text);
  EXPECT_EQ(exp_state.result.value, before.value);
}

// The operands are folded at once, so the run ends inside the constructor, and the message has no
// script position, unlike one from a tree evaluated later.
TEST_F(Expressions, DivisionByZeroInAConstantEndsTheRun) {
  EXPECT_EXIT(exp_new_binary('/', exp_new_integer(1), exp_new_integer(0)),
              ::testing::ExitedWithCode(1), "qk: / by zero");
  EXPECT_EXIT(exp_new_binary('%', exp_new_integer(1), exp_new_integer(0)),
              ::testing::ExitedWithCode(1), "qk: % by zero");
}

TEST_F(Expressions, DivisionByZeroInTheMarkPhaseKeepsTheDivisor) {
  exp_state.phase = lang_mark_phase_enum;
  // The result is valid and has the divisor's value, zero. The mark phase runs before addresses
  // are known, so a divisor that is zero now may not be later; in the allocating phase the same
  // tree ends the run.
  for (int code : {'/', '%'}) {
    exp_value_type r = eval(binary(code, num(9), num(0)));
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.value, 0u);
  }
  exp_state.phase = lang_allocating_phase_enum;
  EXPECT_EXIT(eval(binary('/', num(9), num(0))), ::testing::ExitedWithCode(1),
              "qk:t.ld:7 / by zero");
}

// ---------------------------------------------------------------------------
// Plain numbers and section-relative values

TEST_F(Expressions, ValuesTakeTheSectionTheyAreCombinedWith) {
  define("t1", in_text, 4);    // .text + 0x14
  define("t2", in_text, 0);    // .text + 0x10
  define("d1", in_data, 0x10); // .data + 0x30
  define("abs5", zorv_abs_section_ptr, 5);
  exp_state.phase = lang_assigning_phase_enum;
  struct sectioned_case {
    const char *what;
    exp_node_type *tree;
    asection *context; // the section the expression stands in
    bool sane;
    zorv_vma value;
    asection *section;
  };
  asection *abs = zorv_abs_section_ptr;
  // The values show the rules. Within one section, offsets are combined as they are: 0x14 - 0x10
  // is 4. Across sections, both become addresses: 0x1014 + 0x2030. A constant at top level belongs
  // to the absolute section, so adding 4 to t1 there gives address 0x1018, while inside .text it
  // gives offset 0x18.
  const sectioned_case cases[] = {
      {"constant at top level", num(3), abs, false, 3, abs},
      {"constant at top level, SANE_EXPR", num(3), abs, true, 3, nullptr},
      {"constant in a section", num(3), out_text, false, 3, nullptr},
      {"symbol", name("t1"), abs, false, 0x14, out_text},
      {"symbol + number", binary('+', name("t1"), num(4)), out_text, false, 0x18, out_text},
      {"number + symbol", binary('+', num(4), name("t1")), out_text, false, 0x18, out_text},
      {"same section difference", binary('-', name("t1"), name("t2")), out_text, false, 4, nullptr},
      {"same section difference at top level", binary('-', name("t1"), name("t2")), abs, false, 4,
       abs},
      {"two sections become addresses", binary('+', name("t1"), name("d1")), out_text, false,
       0x1014 + 0x2030, nullptr},
      {"top-level constant + symbol: two sections", binary('+', name("t1"), num(4)), abs, false,
       0x1018, abs},
      {"comparison is a number", binary('<', name("t1"), name("d1")), abs, false, 1, nullptr},
      {"MAX keeps the section", binary(MAX_K, name("t1"), num(0x100)), out_text, false, 0x100,
       out_text},
      {"ABSOLUTE", unary(ABSOLUTE, name("t1")), out_text, false, 0x1014, abs},
      {"negation keeps the section", unary('-', name("t1")), out_text, false, zorv_vma(-0x14),
       out_text},
      {"absolute symbol in a section is a number", name("abs5"), out_text, false, 5, nullptr},
      {"absolute symbol at top level", name("abs5"), abs, false, 5, abs},
      {"absolute symbol at top level, SANE_EXPR", name("abs5"), abs, true, 5, nullptr},
      {"dot", dot(), out_text, false, 0x8, out_text},
      {"LOG2CEIL is a number", unary(LOG2CEIL, name("t1")), out_text, false, 5, nullptr},
      {"conditional picks a branch", trinary(name("t2"), name("d1"), num(0)), abs, false, 0x30,
       out_data},
  };
  for (const sectioned_case &c : cases) {
    SCOPED_TRACE(c.what);
    // With this set, constants and absolute symbols stay plain numbers at top level too, and do
    // not join the absolute section.
    config.sane_expr = c.sane;
    // Dot is address 0x1008 in each row, which the "dot" row must see as offset 8 of .text.
    exp_value_type r = eval(c.tree, c.context, nullptr, text_vma + 8);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(section_name(r.section), section_name(c.section));
  }
  config.sane_expr = false;
}

TEST_F(Expressions, DotIsRelativeToItsSection) {
  exp_value_type r = eval(dot(), out_text, os_text, text_vma + 0x30);
  EXPECT_EQ(r.value, 0x30u);
  EXPECT_EQ(r.section, out_text);
  // The flag remembers that the offset was derived from an address, here 0x1030 - 0x1000. ABSOLUTE
  // turns it back into the address and clears the flag.
  EXPECT_TRUE(exp_state.rel_from_abs);
  r = eval(unary(ABSOLUTE, dot()), out_text, os_text, text_vma + 0x30);
  EXPECT_EQ(r.value, text_vma + 0x30);
  EXPECT_FALSE(exp_state.rel_from_abs);
}

TEST_F(Expressions, RelNodesNeedTheirOutputSection) {
  // A relative node names an input section and an offset in it. Once the output section may be
  // used, the two offsets add up: 0x20 for the placement of in_data plus 4 is 0x24 in .data. In
  // the first phase there is no answer yet.
  exp_node_type *rel = exp_new_relative(in_data, 4);
  exp_state.phase = lang_first_phase_enum;
  EXPECT_FALSE(eval(rel).valid);
  exp_state.phase = lang_allocating_phase_enum;
  exp_value_type r = eval(rel);
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.value, 0x24u);
  EXPECT_EQ(r.section, out_data);
}

TEST_F(Expressions, DigitTextOnlyFollowsAValueUnchanged) {
  // The text matters to fill patterns, whose length comes from the digits written. A conditional
  // passes its chosen branch on whole, so the text survives; adding or negating produces a new
  // value that no digits describe.
  exp_state.phase = lang_assigning_phase_enum;
  EXPECT_STREQ(eval(exp_new_big_integer(0x90, "90")).str, "90");
  exp_node_type *big = exp_new_big_integer(0x90, "90");
  EXPECT_STREQ(eval(trinary(num(1), big, num(0))).str, "90");
  // A computed value is not the literal any more.
  EXPECT_EQ(eval(binary('+', dot(), big)).str, nullptr);
  EXPECT_EQ(eval(unary('-', big)).str, nullptr);
}

// ---------------------------------------------------------------------------
// Symbols in expressions

TEST_F(Expressions, UndefinedSymbolsAreEnteredUntilTheFinalPhase) {
  // Reading an unknown name gives an invalid result but also enters the name as undefined, so that
  // the rest of the link can look for it.
  exp_state.phase = lang_assigning_phase_enum;
  EXPECT_FALSE(eval(name("missing")).valid);
  zorv_link_hash_entry *h = symbol("missing");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, zorv_link_hash_undefined);
  // Head and tail are the same entry, so the name is on the list of undefined symbols exactly
  // once. A second read must not append it again, which would break the chain.
  EXPECT_EQ(link_info.hash->undefs, h);
  EXPECT_EQ(link_info.hash->undefs_tail, h);
  // Read again: entered once.
  eval(name("missing"));
  EXPECT_EQ(h->u.undef.next, nullptr);
  EXPECT_EQ(link_info.hash->undefs, h);

  exp_state.phase = lang_final_phase_enum;
  // The "." in the pattern stands for the opening quote, a backquote that differs from the closing
  // one.
  EXPECT_EXIT(eval(name("missing")), ::testing::ExitedWithCode(1),
              "qk:t.ld:7: undefined symbol .missing' referenced in expression");
  // While "." is computed, only the mark phase tolerates it.
  exp_state.phase = lang_allocating_phase_enum;
  // An unknown value would leave every following address unknown, so this is fatal before the
  // final phase. In the mark phase no address is settled, and the result is just invalid.
  EXPECT_EXIT(eval(assign(".", name("missing")), out_text, os_text, text_vma),
              ::testing::ExitedWithCode(1), "undefined symbol .missing'");
  exp_state.phase = lang_mark_phase_enum;
  eval(assign(".", name("missing")), out_text, os_text, text_vma);
  EXPECT_FALSE(exp_state.result.valid);
}

TEST_F(Expressions, SymbolsOfUnplacedSectionsResolveOnlyEarly) {
  define("early", unplaced, 6);
  // Until sections are placed, the answer is the offset in the input section itself, 6, with that
  // section as its base.
  for (exp_phase phase : {lang_first_phase_enum, lang_mark_phase_enum}) {
    exp_state.phase = phase;
    exp_value_type r = eval(name("early"));
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.value, 6u);
    EXPECT_EQ(r.section, unplaced);
  }
  // From here on a symbol needs an output section. This one has none, so the read is reported and
  // the output is marked as not to be made, but the run goes on.
  exp_state.phase = lang_allocating_phase_enum;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(eval(name("early")).valid);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk:t.ld:7: unresolvable symbol `early' referenced in expression\n");
  EXPECT_FALSE(config.make_executable);
}

TEST_F(Expressions, DefinedAsksWhetherTheSymbolExistsInThisPass) {
  define("from_input", in_text, 0);
  define("weak", in_text, 0, zorv_link_hash_defweak);
  zorv_link_hash_entry *common = define("common", in_text, 0, zorv_link_hash_common);
  common->u.c.p = nullptr;
  zorv_link_hash_lookup(link_info.hash, "referenced", true, true, false)->type =
      zorv_link_hash_undefined;
  exp_state.phase = lang_assigning_phase_enum;
  struct defined_case {
    const char *symbol;
    zorv_vma expect;
  };
  // Common symbols count as defined; a symbol that is merely referenced does not. The question has
  // an answer in either case, so the result is valid even when it is 0.
  const defined_case cases[] = {
      {"from_input", 1}, {"weak", 1}, {"common", 1}, {"referenced", 0}, {"absent", 0}};
  for (const defined_case &c : cases) {
    exp_value_type r = eval(name(c.symbol, DEFINED), out_text);
    EXPECT_TRUE(r.valid) << c.symbol;
    EXPECT_EQ(r.value, c.expect) << c.symbol;
    EXPECT_EQ(r.section, nullptr);
  }
  EXPECT_EQ(symbol("absent"), nullptr); // DEFINED does not enter names

  // A script assignment counts from the point where it runs in each pass.
  exp_node_type *script_assign = assign("by_script", num(1));
  eval(script_assign);
  EXPECT_EQ(eval(name("by_script", DEFINED)).value, 1u);
  // A new pass starts. The symbol still exists in the table, but its assignment has not run again,
  // so DEFINED says 0 until it does. Without this, the answer would depend on what the previous
  // pass left behind.
  ++statement_iteration;
  EXPECT_EQ(eval(name("by_script", DEFINED)).value, 0u);
  eval(script_assign);
  EXPECT_EQ(eval(name("by_script", DEFINED)).value, 1u);

  // Defined by an input first: the script's assignment does not hide it.
  eval(assign("from_input", num(2)));
  ++statement_iteration;
  // The input defined it first, so it counts as defined even at a point where this pass has not
  // reached the assignment.
  EXPECT_EQ(eval(name("from_input", DEFINED)).value, 1u);
}

// ---------------------------------------------------------------------------
// Section functions

TEST_F(Expressions, SectionFunctionsInEachPhase) {
  out_text->size = 0x40;
  // For a section that sizing has not reached in this pass, SIZEOF gives this earlier size, 0x30,
  // and not the 0x40 being worked on.
  out_text->rawsize = 0x30;
  out_text->alignment_power = 4;
  out_data->size = 0x80;
  // These marks say that this pass has settled the address of .data. .text keeps them clear, and
  // so ADDR and LOADADDR of .text are invalid while the same calls for .data have values.
  os_data->processed_vma = 1;
  os_data->processed_lma = 1;
  struct function_case {
    const char *what;
    exp_phase phase;
    exp_node_type *tree;
    bool valid;
    zorv_vma value;
    asection *section;
  };
  asection *abs = zorv_abs_section_ptr;
  // ADDR answers with offset 0 in its own section, which stands for the address 0x2000; LOADADDR
  // answers with the absolute 0x8000. ALIGNOF turns the power 4 into 16. A section that was never
  // made has size 0 but no address.
  const function_case cases[] = {
      {"SIZEOF early", lang_first_phase_enum, name(".data", SIZEOF), false, 0, nullptr},
      {"SIZEOF", lang_allocating_phase_enum, name(".data", SIZEOF), true, 0x80, nullptr},
      {"SIZEOF before sizing reached it", lang_allocating_phase_enum, name(".text", SIZEOF), true,
       0x30, nullptr},
      {"SIZEOF of a section not made", lang_allocating_phase_enum, name(".bss", SIZEOF), true, 0,
       nullptr},
      {"ALIGNOF", lang_allocating_phase_enum, name(".text", ALIGNOF), true, 16, nullptr},
      {"ADDR early", lang_first_phase_enum, name(".data", ADDR), false, 0, nullptr},
      {"ADDR", lang_allocating_phase_enum, name(".data", ADDR), true, 0, out_data},
      {"ADDR before sizing reached it", lang_allocating_phase_enum, name(".text", ADDR), false, 0,
       nullptr},
      {"ADDR of no section", lang_allocating_phase_enum, name(".bss", ADDR), false, 0, nullptr},
      {"LOADADDR", lang_allocating_phase_enum, name(".data", LOADADDR), true, 0x8000, abs},
      {"LOADADDR before sizing reached it", lang_allocating_phase_enum, name(".text", LOADADDR),
       false, 0, nullptr},
      {"SIZEOF_HEADERS early", lang_first_phase_enum, name(nullptr, SIZEOF_HEADERS), false, 0,
       nullptr},
      {"SIZEOF_HEADERS in the mark phase", lang_mark_phase_enum, name(nullptr, SIZEOF_HEADERS),
       true, 0, nullptr},
      {"SIZEOF_HEADERS", lang_allocating_phase_enum, name(nullptr, SIZEOF_HEADERS), true, 0x40,
       nullptr},
  };
  for (const function_case &c : cases) {
    SCOPED_TRACE(c.what);
    exp_state.phase = c.phase;
    exp_value_type r = eval(c.tree);
    ASSERT_EQ(r.valid, c.valid);
    // An invalid result has no meaningful value or section to compare.
    if (!c.valid) continue;
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(section_name(r.section), section_name(c.section));
  }
  EXPECT_TRUE(link_info.load_phdrs);

  // A load-address expression is evaluated where LOADADDR stands.
  os_data->load_base = binary('+', name("ld_base"), num(0x10));
  define("ld_base", in_text, 0);
  exp_state.phase = lang_allocating_phase_enum;
  exp_value_type r = eval(name(".data", LOADADDR), out_data);
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.value, text_vma + 0x20);
  EXPECT_EQ(r.section, zorv_abs_section_ptr);
}

TEST_F(Expressions, UndefinedSectionsEndTheRunInTheFinalPhase) {
  exp_state.phase = lang_final_phase_enum;
  // Earlier phases give 0 or an invalid result for a missing section; in the final phase nothing
  // can still create it. In the pattern the first "." matches the opening quote and the escaped
  // one the dot of ".bss".
  for (int code : {SIZEOF, ALIGNOF, ADDR, LOADADDR})
    EXPECT_EXIT(eval(name(".bss", code)), ::testing::ExitedWithCode(1),
                "qk:t.ld:7: undefined section .\\.bss' referenced in expression")
        << code;
}

TEST_F(Expressions, NextSectionFollowsTheCurrentOutputSection) {
  out_data->size = 0x80;
  os_data->processed_vma = 1;
  lang_output_section_statement_type *disabled =
      lang_output_section_statement_lookup(".skip", lang_constraint_none, 1);
  // Order of creation: *ABS*, .text, .data, .skip; .skip has no section.
  EXPECT_EQ(disabled->zorv_section, nullptr);
  exp_state.phase = lang_allocating_phase_enum;
  // The lookup reads the current output statement from the evaluator's state, so it is set by hand
  // here; eval passes it in the usual way.
  exp_state.os = os_text;
  EXPECT_EQ(exp_lookup_output_section("NEXT_SECTION"), os_data);
  exp_state.os = os_data;
  // .skip is next in line but has no section, so it is passed over. The absolute statement stands
  // for the end of the list, and SIZEOF of it is 0.
  EXPECT_EQ(exp_lookup_output_section("NEXT_SECTION"), abs_output_section);
  EXPECT_EQ(exp_lookup_output_section(".data"), os_data);
  EXPECT_EQ(exp_lookup_output_section(".none"), nullptr);
  EXPECT_EQ(eval(name("NEXT_SECTION", SIZEOF), out_text, os_text).value, 0x80u);
  EXPECT_EQ(eval(name("NEXT_SECTION", SIZEOF), out_data, os_data).value, 0u);
  // A section really named NEXT_SECTION wins.
  lang_output_section_statement_type *named =
      lang_output_section_statement_lookup("NEXT_SECTION", lang_constraint_none, 1);
  // The lookup tries the name itself first, and accepts this statement although it has no section
  // behind it.
  EXPECT_EQ(exp_lookup_output_section("NEXT_SECTION"), named);
}

TEST_F(Expressions, RegionsAndConstants) {
  lang_memory_region_type *rom = lang_memory_region_lookup("rom", true);
  // The region starts inside .text, so ORIGIN evaluated there is the offset 0x1100 - 0x1000, which
  // is 0x100. A length is no address and stays a plain number.
  rom->origin = text_vma + 0x100;
  rom->length = 0x4000;
  link_info.maxpagesize = 0x10000;
  link_info.commonpagesize = 0x1000;
  exp_state.phase = lang_allocating_phase_enum;
  exp_value_type r = eval(name("rom", ORIGIN), out_text);
  EXPECT_EQ(r.value, 0x100u);
  EXPECT_EQ(r.section, out_text);
  r = eval(name("rom", LENGTH), out_text);
  EXPECT_EQ(r.value, 0x4000u);
  EXPECT_EQ(r.section, nullptr);
  // The page-size constants are read from link_info when the tree is evaluated, and any other name
  // ends the run.
  EXPECT_EQ(eval(name("MAXPAGESIZE", CONSTANT)).value, 0x10000u);
  EXPECT_EQ(eval(name("COMMONPAGESIZE", CONSTANT)).value, 0x1000u);
  EXPECT_EXIT(eval(name("PAGESIZE", CONSTANT)), ::testing::ExitedWithCode(1),
              "qk:t.ld:7: unknown constant .PAGESIZE' referenced in expression");
}

TEST_F(Expressions, SegmentStartTakesTheSegmentOption) {
  // The option's address is not a multiple of the 0x1000 page size set below, which is what draws
  // the warning. The used mark is false so that the first evaluation counts as the first use.
  segment_type text_seg{nullptr, "text-segment", 0x400100, false};
  segment_start_list = &text_seg;
  config.magic_demand_paged = true;
  link_info.maxpagesize = 0x1000;
  exp_state.phase = lang_allocating_phase_enum;
  exp_node_type *given = binary(SEGMENT_START, num(0x10000), name("text-segment"));
  exp_node_type *other = binary(SEGMENT_START, num(0x10000), name("data-segment"));

  testing::internal::CaptureStderr();
  // Evaluated twice because layout passes repeat; the second time the segment is already marked as
  // used and no message may follow.
  exp_value_type r = eval(given);
  eval(given);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.value, 0x400100u);
  EXPECT_EQ(r.section, zorv_abs_section_ptr);
  EXPECT_TRUE(text_seg.used);
  // Warned once only.
  EXPECT_EQ(messages,
            "qk: warning: address of `text-segment' isn't multiple of maximum page size\n");
  EXPECT_EQ(eval(other).value, 0x10000u);
  // Without a matching option the default is an address, so inside .text it becomes the offset
  // 0x10000 - 0x1000.
  EXPECT_EQ(eval(other, out_text).value, 0x10000u - text_vma);
  // An invalid default leaves the result invalid.
  EXPECT_FALSE(eval(binary(SEGMENT_START, name(".text", ADDR), name("text-segment"))).valid);
  config.magic_demand_paged = false;
}

TEST_F(Expressions, UnaryFunctionsOfDot) {
  exp_state.phase = lang_allocating_phase_enum;
  struct dot_case {
    const char *what;
    exp_node_type *tree;
    asection *context;
    zorv_vma dot;
    zorv_vma value;
    asection *section;
  };
  asection *abs = zorv_abs_section_ptr;
  // Alignment works on addresses, and the result goes back into the section: dot at 0x1001 rounds
  // up to 0x1100, which is offset 0x100. NEXT also takes its operand as an address, so
  // ADDR(.data), offset 0, acts as 0x2000. The form with two operands ignores dot and rounds its
  // first operand, 0x1001 to 0x1010.
  const dot_case cases[] = {
      {"ALIGN", unary(ALIGN_K, num(0x100)), out_text, text_vma + 1, 0x100, out_text},
      {"ALIGN(1) leaves dot", unary(ALIGN_K, num(1)), out_text, text_vma + 3, 3, out_text},
      {"ALIGN(0) leaves dot", unary(ALIGN_K, num(0)), abs, 0x1234, 0x1234, abs},
      {"NEXT", unary(NEXT, num(0x1000)), abs, 0x1234, 0x2000, abs},
      {"NEXT of a section offset", unary(NEXT, name(".data", ADDR)), abs, 0x1234, 0x2000, abs},
      {"two-operand ALIGN", binary(ALIGN_K, num(0x1001), num(0x10)), abs, 0, 0x1010, abs},
      {"two-operand ALIGN by 1", binary(ALIGN_K, num(0x1001), num(1)), abs, 0, 0x1001, abs},
  };
  // Set before the loop because one NEXT row reads ADDR(.data), which is invalid until the address
  // is settled.
  os_data->processed_vma = 1;
  for (const dot_case &c : cases) {
    SCOPED_TRACE(c.what);
    exp_value_type r = eval(c.tree, c.context, nullptr, c.dot);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(section_name(r.section), section_name(c.section));
  }
  // Dot has no usable value while the scripts are first read, so alignment of it has no answer
  // even with a constant operand.
  exp_state.phase = lang_first_phase_enum;
  EXPECT_FALSE(eval(unary(ALIGN_K, num(8))).valid);
  EXPECT_FALSE(eval(unary(NEXT, num(8))).valid);
}

TEST_F(Expressions, InvalidOperandsMakeInvalidResults) {
  exp_state.phase = lang_allocating_phase_enum;
  // No pass has settled the address of .text in this test, so this stands for any operand not
  // known yet. An operator must pass the invalid state on and not compute with a leftover value; a
  // missing tree counts as invalid too.
  exp_node_type *invalid = name(".text", ADDR); // not sized yet
  EXPECT_FALSE(eval(binary('+', invalid, num(1))).valid);
  EXPECT_FALSE(eval(binary('+', num(1), invalid)).valid);
  EXPECT_FALSE(eval(unary('-', invalid)).valid);
  EXPECT_FALSE(eval(trinary(invalid, num(1), num(2))).valid);
  EXPECT_FALSE(eval(nullptr).valid);
}

TEST_F(Expressions, ConditionDoesNotCountAsTheSource) {
  define("cond", zorv_abs_section_ptr, 1);
  zorv_link_hash_entry *src = define("src", in_text, 4);
  exp_state.phase = lang_assigning_phase_enum;
  // Copying a symbol copies its type, and that needs exactly one source. The condition is read
  // through a symbol too, but it must neither become the source nor be marked as referenced.
  eval(assign("copy", trinary(name("cond"), name("src"), num(0))));
  // Only the chosen branch made "copy" a copy of a symbol.
  EXPECT_EQ(events, std::vector<std::string>{"copy_type src -> copy"});
  EXPECT_TRUE(src->ref_by_regular);
  EXPECT_FALSE(symbol("cond")->ref_by_regular);

  events.clear();
  eval(assign("sum", binary('+', name("src"), name("cond"))));
  EXPECT_TRUE(events.empty()); // two sources: no single type to copy
}

TEST_F(Expressions, AssertionsFailInTheFinalPhase) {
  // The condition is a symbol equal to zero, so the assertion fails whenever it is checked. Before
  // the final phase that says nothing, since the value may still change. In the final phase the
  // text is reported and the output is given up, but the run does not end at once.
  exp_node_type *check = exp_new_assert(name("zero"), "zero must be set");
  define("zero", zorv_abs_section_ptr, 0);
  exp_state.phase = lang_assigning_phase_enum;
  testing::internal::CaptureStderr();
  eval(check);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  exp_state.phase = lang_final_phase_enum;
  testing::internal::CaptureStderr();
  eval(check);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: zero must be set\n");
  EXPECT_FALSE(config.make_executable);
}

// ---------------------------------------------------------------------------
// Assignments to symbols

TEST_F(Expressions, AssignmentsDefineSymbolsInTheirContext) {
  exp_state.phase = lang_assigning_phase_enum;
  // Outside SECTIONS: an absolute value.
  eval(assign("a", exp_new_binary('+', exp_new_integer(1), exp_new_integer(2))));
  zorv_link_hash_entry *a = symbol("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, zorv_link_hash_defined);
  EXPECT_EQ(a->u.def.section, zorv_abs_section_ptr);
  EXPECT_EQ(a->u.def.value, 3u);
  EXPECT_TRUE(a->script_defined);
  EXPECT_FALSE(a->linker_defined);
  EXPECT_FALSE(a->relative_from_absolute);

  // Inside an output section a plain number takes the section.
  eval(assign("b", num(3)), out_text, os_text, text_vma);
  // The same constant has no section of its own here, so the symbol is defined as offset 3 of
  // .text and moves with it.
  EXPECT_EQ(symbol("b")->u.def.section, out_text);
  EXPECT_EQ(symbol("b")->u.def.value, 3u);

  // From ".": relative, and remembered as made from an absolute value.
  eval(assign("here", dot()), out_text, os_text, text_vma + 0x20);
  EXPECT_EQ(symbol("here")->u.def.value, 0x20u);
  EXPECT_EQ(symbol("here")->u.def.section, out_text);
  EXPECT_TRUE(symbol("here")->relative_from_absolute);

  // Made by the linker itself (no script line).
  exp_node_type *builtin = assign("builtin", num(1));
  // An assignment without a script line marks its symbol as the linker's own; such symbols may
  // later be redefined or provided without complaint.
  builtin->lineno = 0;
  eval(builtin);
  EXPECT_TRUE(symbol("builtin")->linker_defined);

  // HIDDEN asks the target to hide the symbol.
  eval(assign("secret", num(1), exp_assign, true));
  EXPECT_EQ(events, std::vector<std::string>{"hide secret"});
}

TEST_F(Expressions, InvalidSourcesDefineOnlyNewSymbols) {
  exp_state.phase = lang_allocating_phase_enum;
  // Stays invalid throughout, because no pass has settled the address of .text.
  exp_node_type *not_yet = name(".text", ADDR);
  eval(assign("fresh", not_yet), out_data, os_data);
  zorv_link_hash_entry *fresh = symbol("fresh");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->type, zorv_link_hash_defined);
  // A new symbol is still defined, as 0 in the current section, so later readers find it and a
  // later pass can correct the value.
  EXPECT_EQ(fresh->u.def.value, 0u);
  EXPECT_EQ(fresh->u.def.section, out_data);

  zorv_link_hash_entry *kept = define("kept", in_text, 8);
  eval(assign("kept", not_yet));
  // A symbol that already has a definition is better than a made-up zero, so neither its place nor
  // its marks are touched.
  EXPECT_EQ(kept->u.def.section, in_text);
  EXPECT_EQ(kept->u.def.value, 8u);
  EXPECT_FALSE(kept->script_defined);
}

TEST_F(Expressions, SelfReferenceWaitsForTheFinalPhase) {
  define("counter", in_text, 4); // .text + 0x14: not an absolute script symbol
  // Were the symbol read while it is being set, each pass would add 1 again and the value would
  // grow with the number of passes. The read is therefore invalid until the final phase, which
  // runs the sum from the input's own value: 0x14 + 1 is 0x15.
  exp_node_type *bump = assign("counter", binary('+', name("counter"), num(1)));
  exp_state.phase = lang_assigning_phase_enum;
  eval(bump);
  EXPECT_EQ(symbol("counter")->u.def.value, 4u); // untouched
  EXPECT_FALSE(symbol("counter")->script_defined);
  exp_state.phase = lang_final_phase_enum;
  eval(bump, out_text, os_text);
  EXPECT_EQ(symbol("counter")->u.def.value, 0x15u);
  EXPECT_EQ(symbol("counter")->u.def.section, out_text);
  // At top level the constant is absolute, so the sum is an address.
  eval(bump);
  EXPECT_EQ(symbol("counter")->u.def.value, text_vma + 0x16);
  EXPECT_EQ(symbol("counter")->u.def.section, zorv_abs_section_ptr);

  // An absolute symbol the script set earlier in this pass may read itself.
  exp_state.phase = lang_assigning_phase_enum;
  eval(assign("n", num(1)));
  // Allowed early because "n" was set a moment ago in the same pass, so the chain restarts from 1
  // each time and cannot grow.
  eval(assign("n", binary('+', name("n"), num(1))));
  EXPECT_EQ(symbol("n")->u.def.value, 2u);
  // In the next pass it has not been set yet when it reads itself.
  ++statement_iteration;
  // The old 2 belongs to the previous pass. Without a fresh assignment first, the read is invalid
  // and the symbol keeps its value.
  eval(assign("n", binary('+', name("n"), num(1))));
  EXPECT_EQ(symbol("n")->u.def.value, 2u);
}

TEST_F(Expressions, RedefiningAnInputSymbolIsReportedAsAWarning) {
  define("clash", in_text, 4);
  define("abs_input", zorv_abs_section_ptr, 4);
  zorv_link_hash_entry *builtin = define("builtin", in_text, 4);
  builtin->linker_defined = 1;
  exp_state.phase = lang_assigning_phase_enum;
  // Starts clear so that the recorded 1 can only come from the evaluator, and the check after the
  // assignments shows that it was put back.
  link_info.multiple_definition_is_warning = 0;
  eval(assign("clash", num(9)));
  eval(assign("abs_input", num(9)));
  eval(assign("builtin", num(9)));
  // One event for three redefinitions: a symbol that an input placed in the absolute section and
  // one marked as the linker's own may be replaced silently.
  EXPECT_EQ(events, std::vector<std::string>{"multiple_definition clash *ABS* 9 warning=1"});
  EXPECT_EQ(link_info.multiple_definition_is_warning, 0u);
  // The script's value still wins.
  EXPECT_EQ(symbol("clash")->u.def.value, 9u);
  EXPECT_EQ(symbol("clash")->u.def.section, zorv_abs_section_ptr);
}

TEST_F(Expressions, ProvideOnlyFillsAReference) {
  define("defined_by_input", in_text, 4);
  zorv_link_hash_lookup(link_info.hash, "wanted", true, true, false)->type =
      zorv_link_hash_undefined;
  zorv_link_hash_lookup(link_info.hash, "weakly", true, true, false)->type =
      zorv_link_hash_undefweak;
  zorv_link_hash_entry *by_linker = define("by_linker", in_text, 4);
  by_linker->linker_defined = 1;
  exp_state.phase = lang_assigning_phase_enum;
  struct provide_case {
    const char *symbol;
    bool takes_effect;
  };
  // PROVIDE acts when somebody refers to the name and no input defines it; weak references count,
  // and a definition made by the linker is no obstacle. A name nobody mentions is left alone.
  const provide_case cases[] = {{"defined_by_input", false},
                                {"wanted", true},
                                {"weakly", true},
                                {"by_linker", true},
                                {"never_mentioned", false}};
  for (const provide_case &c : cases) {
    SCOPED_TRACE(c.symbol);
    exp_node_type *p = assign(c.symbol, num(1), exp_provide);
    eval(p);
    // Taking effect turns the node into exp_provided, which keeps the fact in the tree for later
    // passes.
    EXPECT_EQ(p->node_class, c.takes_effect ? exp_provided : exp_provide);
    zorv_link_hash_entry *h = symbol(c.symbol);
    if (!c.takes_effect) {
      // Either the name was never entered or its entry does not come from the script.
      EXPECT_TRUE(h == nullptr || !h->script_defined);
      continue;
    }
    EXPECT_EQ(h->type, zorv_link_hash_defined);
    EXPECT_EQ(h->u.def.value, 1u);
  }
  EXPECT_EQ(symbol("defined_by_input")->u.def.value, 4u);
}

TEST_F(Expressions, TheFixedPhaseReadsSymbolsBack) {
  define("sym", in_text, 4);
  exp_state.phase = lang_fixed_phase_enum;
  // The source is ignored: the symbol's own section and value become the result, here offset 4 of
  // the input section, although the tree says 1.
  exp_value_type r = eval(assign("sym", num(1)));
  EXPECT_EQ(symbol("sym")->u.def.value, 4u); // not redefined
  EXPECT_EQ(r.value, 4u);
  EXPECT_EQ(r.section, in_text);
}

TEST_F(Expressions, ScriptAbsoluteSymbols) {
  exp_state.phase = lang_assigning_phase_enum;
  eval(assign("zero", num(0)));
  eval(assign("one", num(1)));
  // Also an absolute zero, but defined by an input. The helpers ask for a zero set by the script,
  // so they must reject it.
  define("input_zero", zorv_abs_section_ptr, 0);
  EXPECT_TRUE(is_script_zero_symbol(name("zero")));
  EXPECT_FALSE(is_script_zero_symbol(name("one")));
  EXPECT_FALSE(is_script_zero_symbol(name("input_zero")));
  EXPECT_TRUE(is_dot_plus_zero(binary('+', dot(), name("zero"))));
  // The two forms of adding nothing are recognised from the shape of the tree, so subtracting
  // zero, though equal in value, does not count.
  EXPECT_TRUE(is_dot_plus_zero(binary('+', dot(), num(0))));
  EXPECT_FALSE(is_dot_plus_zero(binary('+', dot(), num(1))));
  EXPECT_FALSE(is_dot_plus_zero(binary('-', dot(), num(0))));
  EXPECT_TRUE(is_sym_script_absolute(symbol("zero")));
  EXPECT_FALSE(is_sym_script_absolute(symbol("input_zero")));
  ++statement_iteration;
  // The value is still zero in the table, but it belongs to the previous pass and could change
  // when the assignment runs again.
  EXPECT_FALSE(is_script_zero_symbol(name("zero"))); // not set in this pass yet
}

// ---------------------------------------------------------------------------
// Assignments to "."

TEST_F(Expressions, DotMovesForwardOnly) {
  exp_state.phase = lang_allocating_phase_enum;
  eval(assign(".", binary('+', dot(), num(0x10))), out_text, os_text, text_vma + 4);
  EXPECT_EQ(dot_after, text_vma + 0x14);
  // The evaluator's own copy of dot must follow the caller's, because later parts of an expression
  // read that copy.
  EXPECT_EQ(exp_state.dot, text_vma + 0x14);
  // A plain number is an offset in the section.
  eval(assign(".", num(0x40)), out_text, os_text, text_vma + 4);
  EXPECT_EQ(dot_after, text_vma + 0x40);

  // The "0*" parts of the pattern skip the leading zeroes of the full-width addresses. Going back
  // inside a section would overlap contents already laid out there.
  EXPECT_EXIT(eval(assign(".", binary('-', dot(), num(1))), out_text, os_text, text_vma + 4),
              ::testing::ExitedWithCode(1),
              "qk:t.ld:7 cannot move location counter backwards \\(from 0*1004 to 0*1003\\)");
  // Between output sections it may go back.
  eval(assign(".", binary('-', dot(), num(1))), zorv_abs_section_ptr, nullptr, 0x1004);
  EXPECT_EQ(dot_after, 0x1003u);

  // Inside a section after sizing, padding takes the assignment's place.
  exp_state.phase = lang_assigning_phase_enum;
  eval(assign(".", binary('+', dot(), num(0x10))), out_text, os_text, text_vma + 4);
  // Dot stays at 0x1004 although the expression moves it to 0x1014. The caller advances it over
  // the padding, and moving it here too would count the gap twice.
  EXPECT_EQ(dot_after, text_vma + 4);
  eval(assign(".", num(0x3000)), zorv_abs_section_ptr, nullptr, 0x1004);
  EXPECT_EQ(dot_after, 0x3000u);

  // The first phase leaves everything.
  exp_state.phase = lang_first_phase_enum;
  eval(assign(".", num(0x3000)), zorv_abs_section_ptr, nullptr, 0x1004);
  EXPECT_EQ(dot_after, 0x1004u);
  EXPECT_FALSE(exp_state.result.valid);
}

TEST_F(Expressions, BadAssignmentsToDot) {
  exp_state.phase = lang_allocating_phase_enum;
  // These end the run for different reasons: PROVIDE has no meaning for dot, an unknown value
  // cannot be a position, the undefined section is no place for dot, and folding without a dot has
  // nothing to assign to.
  EXPECT_EXIT(eval(assign(".", num(1), exp_provide)), ::testing::ExitedWithCode(1),
              "qk:t.ld:7 can not PROVIDE assignment to location counter");
  EXPECT_EXIT(eval(assign(".", name(".text", ADDR))), ::testing::ExitedWithCode(1),
              "qk:t.ld:7 invalid assignment to location counter");
  EXPECT_EXIT(eval(assign(".", num(1)), zorv_und_section_ptr), ::testing::ExitedWithCode(1),
              "qk:t.ld:7 invalid assignment to location counter");
  EXPECT_EXIT(exp_fold_tree_no_dot(assign(".", num(1)), nullptr), ::testing::ExitedWithCode(1),
              "qk:t.ld:7 assignment to location counter invalid outside of SECTIONS");
  // The mark phase tolerates an invalid value.
  exp_state.phase = lang_mark_phase_enum;
  eval(assign(".", name(".text", ADDR)), out_text, os_text, text_vma);
  EXPECT_EQ(dot_after, text_vma);
}

TEST_F(Expressions, MarkPhaseKeepsSectionsThatMoveDot) {
  exp_state.phase = lang_assigning_phase_enum;
  eval(assign("zero", num(0)));
  exp_state.phase = lang_mark_phase_enum;
  struct keep_case {
    const char *what;
    exp_node_type *src;
    bool keep;
  };
  // At the start of a section "." is offset 0, so the condition is false and the alignment is 1,
  // which moves nothing. The twin below aligns by 2 in that case, so it counts as an assignment
  // that can move dot.
  exp_node_type *align_cond = unary(ALIGN_K, trinary(binary(NE, dot(), num(0)), num(32), num(1)));
  exp_node_type *align_other = unary(ALIGN_K, trinary(binary(NE, dot(), num(0)), num(32), num(2)));
  const keep_case cases[] = {
      {". = 0", num(0), false},
      {". = zero", name("zero"), false},
      {". = . + 0", binary('+', dot(), num(0)), false},
      {". = . + zero", binary('+', dot(), name("zero")), false},
      {". = ALIGN(. != 0 ? 32 : 1)", align_cond, false},
      {". = ALIGN(. != 0 ? 32 : 2)", align_other, true},
      {". = 4", num(4), true},
      {". = . + 4", binary('+', dot(), num(4)), true},
  };
  for (const keep_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The evaluator only sets the flag, so it is cleared before each row; a row that keeps the
    // section would otherwise decide the ones after it.
    out_text->flags &= ~SEC_KEEP;
    eval(assign(".", c.src), out_text, os_text, text_vma);
    EXPECT_EQ((out_text->flags & SEC_KEEP) != 0, c.keep);
  }
  // Not at the start of the section: dot plus nothing is not zero.
  out_text->flags &= ~SEC_KEEP;
  // Here dot is at offset 8, so the section already has something before the assignment and must
  // survive garbage collection.
  eval(assign(".", binary('+', dot(), num(0))), out_text, os_text, text_vma + 8);
  EXPECT_TRUE(out_text->flags & SEC_KEEP);
  // Outside output sections nothing is kept.
  eval(assign(".", num(4)), zorv_abs_section_ptr, nullptr, 0);
  // The absolute section is shared by the whole program, so a flag set on it would leak into other
  // links.
  EXPECT_FALSE(zorv_abs_section_ptr->flags & SEC_KEEP);
  EXPECT_TRUE(is_align_conditional(align_cond));
  EXPECT_FALSE(is_align_conditional(align_other));
}

// ---------------------------------------------------------------------------
// The data segment

TEST_F(Expressions, DataSegmentStateMachine) {
  exp_node_type *align = binary(DATA_SEGMENT_ALIGN, num(0x1000), num(0x100));
  exp_node_type *relro_end = binary(DATA_SEGMENT_RELRO_END, dot(), num(0x10));
  exp_node_type *end = unary(DATA_SEGMENT_END, dot());
  data_segment_record &seg = exp_state.dataseg;
  EXPECT_EQ(qkexp_data_segment_phase(), &seg.phase);

  struct step {
    const char *what;
    int phase_before;
    exp_node_type *tree;
    zorv_vma dot;
    bool valid;
    zorv_vma value;
    int phase_after;
    int marker;
  };
  // ALIGN rounds 0x1234 up to 0x2000 and adds the page offset 0x234. In adjust it rounds dot to
  // the smaller page, 0x1300, and adds 0x300 instead, giving 0x2300. RELRO_END in RELRO adjust
  // takes 0x2300 + 0x10, rounds it up to 0x3000 and takes the 0x10 off again, so the result is
  // 0x2ff0.
  const step steps[] = {
      // First pass: dot's page offset is kept, the state advances.
      {"ALIGN", exp_seg_none, align, 0x1234, true, 0x2234, exp_seg_align_seen, 1},
      {"second ALIGN", exp_seg_align_seen, align, 0x1234, false, 0, exp_seg_align_seen, 1},
      {"RELRO_END", exp_seg_align_seen, relro_end, 0x2300, true, 0x2300, exp_seg_relro_seen, 2},
      {"END", exp_seg_relro_seen, end, 0x2400, true, 0x2400, exp_seg_end_seen, 0},
      {"END twice", exp_seg_end_seen, end, 0x2400, false, 0, exp_seg_end_seen, 0},
      // RELRO adjust: the base is kept and the RELRO end moved to a page.
      {"ALIGN in RELRO adjust", exp_seg_relro_adjust, align, 0x1234, true, 0x2234,
       exp_seg_relro_adjust, 1},
      {"RELRO_END in RELRO adjust", exp_seg_relro_adjust, relro_end, 0x2300, true, 0x2ff0,
       exp_seg_relro_adjust, 2},
      {"END in RELRO adjust", exp_seg_relro_adjust, end, 0x3100, true, 0x3100, exp_seg_relro_adjust,
       0},
      // Adjust: the data segment starts on the text's last page.
      {"ALIGN in adjust", exp_seg_adjust, align, 0x1234, true, 0x2300, exp_seg_adjust, 1},
      {"RELRO_END in adjust", exp_seg_adjust, relro_end, 0x2400, true, 0x2400, exp_seg_adjust, 2},
      {"END in adjust", exp_seg_adjust, end, 0x2500, true, 0x2500, exp_seg_adjust, 0},
      {"ALIGN when done", exp_seg_done, align, 0x1234, true, 0x2234, exp_seg_done, 1},
      {"RELRO_END when done", exp_seg_done, relro_end, 0x2400, true, 0x2400, exp_seg_done, 2},
      {"END when done", exp_seg_done, end, 0x2500, true, 0x2500, exp_seg_done, 0},
      {"RELRO_END without ALIGN", exp_seg_none, relro_end, 0x2400, false, 0, exp_seg_none, 2},
      {"END without ALIGN", exp_seg_none, end, 0x2500, false, 0, exp_seg_none, 0},
  };
  exp_state.phase = lang_allocating_phase_enum;
  // The base that ALIGN returns in RELRO adjust, where it must repeat the earlier choice and not
  // compute a new one.
  seg.base = 0x2234;
  for (const step &s : steps) {
    SCOPED_TRACE(s.what);
    // Each row sets its own starting state, so it does not depend on the rows before it, and a
    // forbidden order such as END without ALIGN can be tried.
    seg.phase = s.phase_before;
    seg.relropagesize = 0x1000;
    seg.relro = exp_seg_relro_none;
    exp_value_type r = eval(s.tree, zorv_abs_section_ptr, nullptr, s.dot);
    ASSERT_EQ(r.valid, s.valid);
    if (s.valid) EXPECT_EQ(r.value, s.value);
    EXPECT_EQ(seg.phase, s.phase_after);
    // The marker tells the caller which RELRO function was met: 1 for the start, 2 for the end. It
    // is set even when the result is invalid, as in the second ALIGN.
    EXPECT_EQ(seg.relro, s.marker);
  }
}

TEST_F(Expressions, DataSegmentRecordsTheFirstPass) {
  exp_state.phase = lang_allocating_phase_enum;
  data_segment_record &seg = exp_state.dataseg;
  eval(binary(DATA_SEGMENT_ALIGN, num(0x1000), num(0x100)), zorv_abs_section_ptr, nullptr, 0x1234);
  // The record is what the later adjustments work from. The base is the value that ALIGN returned,
  // the RELRO end is dot plus its offset, 0x2300 + 0x18, and the segment's end is dot at
  // DATA_SEGMENT_END.
  EXPECT_EQ(seg.base, 0x2234u);
  EXPECT_EQ(seg.maxpagesize, 0x1000u);
  EXPECT_EQ(seg.relropagesize, 0x1000u);
  EXPECT_EQ(seg.commonpagesize, 0x100u);
  EXPECT_EQ(seg.relro_end, 0u);
  eval(binary(DATA_SEGMENT_RELRO_END, dot(), num(0x18)), zorv_abs_section_ptr, nullptr, 0x2300);
  EXPECT_EQ(seg.relro_offset, 0x18u);
  EXPECT_EQ(seg.relro_end, 0x2318u);
  eval(unary(DATA_SEGMENT_END, dot()), zorv_abs_section_ptr, nullptr, 0x2400);
  EXPECT_EQ(seg.end, 0x2400u);

  // With RELRO the data segment starts on a page boundary.
  seg = {};
  link_info.relro = 1;
  EXPECT_EQ(eval(binary(DATA_SEGMENT_ALIGN, num(0x1000), num(0x100)), zorv_abs_section_ptr, nullptr,
                 0x1234)
                .value,
            0x2000u);
  link_info.relro = 0;

  // Only between output sections, and not while the scripts are read.
  seg = {};
  // An output section as context makes the function invalid and leaves the phase alone, yet the
  // RELRO marker is still set: it says that the function was met, not that it worked.
  EXPECT_FALSE(eval(binary(DATA_SEGMENT_ALIGN, num(0x1000), num(0x100)), out_text).valid);
  EXPECT_EQ(seg.phase, exp_seg_none);
  EXPECT_EQ(seg.relro, exp_seg_relro_start);
  exp_state.phase = lang_first_phase_enum;
  EXPECT_FALSE(eval(binary(DATA_SEGMENT_ALIGN, num(0x1000), num(0x100))).valid);
  EXPECT_EQ(seg.phase, exp_seg_none);
}

TEST_F(Expressions, RelroEndWithScriptPageSizes) {
  // The page sizes come from the script: 0 and sizes that are no power of
  // two must neither trap nor corrupt the layout.
  exp_state.phase = lang_allocating_phase_enum;
  data_segment_record &seg = exp_state.dataseg;
  exp_node_type *relro_end = binary(DATA_SEGMENT_RELRO_END, dot(), num(0x10));
  struct page_case {
    zorv_vma page;
    zorv_vma relro_end;
    zorv_vma value;
  };
  // Sizes 0 and 1 round nothing, so 0x2310 stays and dot comes back unchanged. With 0x300 the next
  // multiple after 0x2310 is 0x2400, twelve times 0x300, and taking off the offset 0x10 leaves
  // 0x23f0.
  const page_case cases[] = {{0, 0x2310, 0x2300}, {1, 0x2310, 0x2300}, {0x300, 0x2400, 0x23f0}};
  for (const page_case &c : cases) {
    SCOPED_TRACE(c.page);
    // Set again for each row, along with the page size, because only this phase rounds the RELRO
    // end.
    seg.phase = exp_seg_relro_adjust;
    seg.relropagesize = c.page;
    exp_value_type r = eval(relro_end, zorv_abs_section_ptr, nullptr, 0x2300);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(seg.relro_end, c.relro_end);
  }
}

// ---------------------------------------------------------------------------
// Conversions

TEST_F(Expressions, ConversionsOfTrees) {
  exp_state.phase = lang_allocating_phase_enum;
  os_data->processed_vma = 1;
  // A missing tree means that the script gave no value, so the default comes back and no message
  // is due.
  EXPECT_EQ(exp_get_vma(nullptr, nullptr, 77, "x"), 77u);
  EXPECT_EQ(exp_get_vma(num(5), nullptr, 77, "x"), 5u);
  // Relative to its section, or its address.
  EXPECT_EQ(exp_get_vma(name(".data", ADDR), nullptr, 77, "x"), 0u);
  EXPECT_EQ(exp_get_abs_int(name(".data", ADDR), 0, "x"), data_vma);
  EXPECT_EQ(exp_get_abs_int(nullptr, 9, "x"), 9u);

  struct power_case {
    zorv_vma value;
    int power;
  };
  // The power is rounded up, so 4097 needs 13. All ones is the value of -1 and comes back as -1,
  // which is also the answer when no expression is given; zero gives 0.
  const power_case powers[] = {{0, 0},
                               {1, 0},
                               {2, 1},
                               {3, 2},
                               {4096, 12},
                               {4097, 13},
                               {~zorv_vma(0), -1},
                               {(zorv_vma(1) << 63) + 1, 64}};
  for (const power_case &c : powers)
    EXPECT_EQ(exp_get_power(num(c.value), nullptr, "x"), c.power) << c.value;
  EXPECT_EQ(exp_get_power(nullptr, nullptr, "x"), -1);

  // Invalid values: the default, or the end of the run with a context.
  exp_node_type *invalid = name(".text", ADDR);
  EXPECT_EQ(exp_get_vma(invalid, nullptr, 77, nullptr), 77u);
  EXPECT_EQ(exp_get_power(invalid, nullptr, nullptr), -1);
  EXPECT_EQ(exp_get_abs_int(invalid, 9, nullptr), 9u);
  EXPECT_EXIT(exp_get_vma(invalid, nullptr, 0, "section address"), ::testing::ExitedWithCode(1),
              "qk:t.ld:7: nonconstant expression for section address");
  EXPECT_EXIT(exp_get_power(invalid, nullptr, "section alignment"), ::testing::ExitedWithCode(1),
              "nonconstant expression for section alignment");
  EXPECT_EXIT(exp_get_abs_int(invalid, 0, "load base"), ::testing::ExitedWithCode(1),
              "nonconstant expression for load base");
  EXPECT_EXIT(exp_get_fill(invalid, nullptr, "fill value"), ::testing::ExitedWithCode(1),
              "nonconstant expression for fill value");
  // No address is settled in the mark phase, so even a named conversion falls back to the default.
  exp_state.phase = lang_mark_phase_enum;
  EXPECT_EQ(exp_get_vma(invalid, nullptr, 77, "section address"), 77u);
}

TEST_F(Expressions, FillPatterns) {
  struct fill_case {
    exp_node_type *tree;
    std::vector<uint8_t> bytes;
  };
  // With digit text, each pair of digits is one byte, leading zeroes included, and an odd first
  // digit stands alone: "123" gives 01 23. Without text the pattern is the low four bytes, highest
  // first, so 0x1122334455 loses its 0x11.
  const fill_case cases[] = {
      {exp_new_big_integer(0x123, "123"), {0x01, 0x23}},
      {exp_new_big_integer(0x90, "0090"), {0x00, 0x90}},
      {exp_new_big_integer(0xdeadBEEF1, "deadBEEF1"), {0x0d, 0xea, 0xdb, 0xee, 0xf1}},
      {exp_new_integer(291), {0x00, 0x00, 0x01, 0x23}},
      {exp_new_integer(0x1122334455), {0x22, 0x33, 0x44, 0x55}},
      {exp_new_big_integer(0, ""), {0, 0, 0, 0}},
  };
  for (const fill_case &c : cases) {
    fill_type *fill = exp_get_fill(c.tree, nullptr, "fill value");
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(fill->data, fill->data + fill->size), c.bytes);
  }
  fill_type def{1, {0xaa}};
  // The default comes back as the same object, not as a copy, so the caller must not treat the
  // result as newly allocated.
  EXPECT_EQ(exp_get_fill(nullptr, &def, "fill value"), &def);
  exp_state.phase = lang_allocating_phase_enum;
  EXPECT_EQ(exp_get_fill(name(".text", ADDR), &def, nullptr), &def);
}

// ---------------------------------------------------------------------------
// The symbols finalised after layout

TEST_F(Expressions, FinalizeLeavesAbsoluteSymbolsOfTheAbsoluteSection) {
  // An absolute symbol has no output section to move with, so finalising must leave both its
  // section and its value as the assignment set them.
  exp_state.phase = lang_final_phase_enum;
  eval(assign("top", num(0x40)));
  exp_finalize_syms();
  EXPECT_EQ(symbol("top")->u.def.section, zorv_abs_section_ptr);
  EXPECT_EQ(symbol("top")->u.def.value, 0x40u);
}

// ---------------------------------------------------------------------------
// The printer

class ExpressionPrinter : public Expressions {
protected:
  // The printer writes to config.map_file, so that is pointed at a temporary file for one call. It
  // is cleared again after the file is closed, because a later print would otherwise write to a
  // closed stream.
  std::string print(exp_node_type *tree) {
    FILE *map = tmpfile();
    config.map_file = map;
    exp_print_tree(tree);
    fflush(map);
    rewind(map);
    std::string text;
    // Kept as an int so that EOF differs from every byte value.
    for (int c; (c = fgetc(map)) != EOF;)
      text += static_cast<char>(c);
    fclose(map);
    config.map_file = nullptr;
    return text;
  }
};

TEST_F(ExpressionPrinter, PrintsScriptSyntax) {
  struct print_case {
    exp_node_type *tree;
    const char *text;
  };
  // The absolute section belongs to no file, so its text has no file name in front, unlike
  // "in.o:.text+0x4".
  exp_node_type *detached = exp_new_relative(zorv_abs_section_ptr, 8);
  // An operator without a name prints as its character, like '#', or as a code such as 500 when it
  // is not one. SEGMENT_START keeps the default on the left and the name on the right but prints
  // the name first. A PROVIDE prints alike before and after it takes effect, so the map shows the
  // script's words.
  const print_case cases[] = {
      {num(0x10), "0x10"},
      {exp_new_big_integer(0x123, "123"), "0x123"},
      {binary('+', name("a"), num(1)), "(a + 0x1)"},
      {binary(LSHIFT, name("a"), num(2)), "(a << 0x2)"},
      {binary(NE, dot(), num(0)), "(. != 0x0)"},
      {binary(ANDAND, name("a"), name("b")), "(a && b)"},
      {binary(PLUSEQ, name("a"), num(1)), "(a += 0x1)"},
      {binary(MAX_K, name("a"), num(1)), "MAX (a, 0x1)"},
      {binary(MIN_K, name("a"), num(1)), "MIN (a, 0x1)"},
      {binary(ALIGN_K, name("a"), num(8)), "ALIGN (a, 0x8)"},
      {binary(DATA_SEGMENT_ALIGN, num(0x1000), num(0x100)), "DATA_SEGMENT_ALIGN (0x1000, 0x100)"},
      {binary(DATA_SEGMENT_RELRO_END, dot(), num(0x10)), "DATA_SEGMENT_RELRO_END (., 0x10)"},
      {binary(SEGMENT_START, num(0x10000), name("text-segment")),
       "SEGMENT_START (\"text-segment\", 0x10000)"},
      {binary('#', name("a"), num(1)), "(a # 0x1)"},
      {binary(500, name("a"), num(1)), "(a <code 500> 0x1)"},
      {trinary(name("a"), num(1), num(2)), "a?0x1:0x2"},
      {unary('-', name("a")), "- (a)"},
      {unary(ABSOLUTE, name("a")), "ABSOLUTE (a)"},
      {unary(ALIGN_K, num(8)), "ALIGN (0x8)"},
      {unary(LOG2CEIL, num(8)), "LOG2CEIL (0x8)"},
      {unary(NEXT, num(8)), "NEXT (0x8)"},
      {unary(DATA_SEGMENT_END, dot()), "DATA_SEGMENT_END (.)"},
      {name("sym"), "sym"},
      {name(".text", SIZEOF), "SIZEOF (.text)"},
      {name(".text", LOADADDR), "LOADADDR (.text)"},
      {name("sym", DEFINED), "DEFINED (sym)"},
      {name("MAXPAGESIZE", CONSTANT), "CONSTANT (MAXPAGESIZE)"},
      {name(nullptr, SIZEOF_HEADERS), "SIZEOF_HEADERS"},
      {assign("a", num(1)), "a = 0x1"},
      {assign("a", num(1), exp_provide), "PROVIDE (a = 0x1)"},
      {assign("a", num(1), exp_provided), "PROVIDE (a = 0x1)"},
      {exp_new_assert(name("a"), "a is zero"), "ASSERT (a, a is zero)"},
      {exp_new_relative(in_text, 4), "in.o:.text+0x4"},
      {detached, "*ABS*+0x8"},
      {nullptr, "NULL TREE\n"},
  };
  for (const print_case &c : cases)
    EXPECT_EQ(print(c.tree), c.text);
}

TEST_F(ExpressionPrinter, WithoutAMapFilePrintsToStandardError) {
  config.map_file = nullptr;
  testing::internal::CaptureStderr();
  exp_print_tree(num(1));
  // Flushed so that the text has reached the captured stream before it is read.
  fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "0x1");
  // The printer does not just fall back for one call: it stores stderr as the map file, so the
  // setting has to be cleared before anything else uses it.
  EXPECT_EQ(config.map_file, stderr);
  config.map_file = nullptr;
}

} // namespace
