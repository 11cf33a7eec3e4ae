// The output writer: the link orders each kind of statement becomes, data
// in each byte order, relocation statements, sections split by bytes or by
// relocations, and the final link's failure messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linker/qksize.h"
#include "linker/qkwrite.h"
#include "objfile/core/libzorv.h"
#include "tests/unit/linker/layout_fixture.h"

namespace {

using layout_fixture::Layout;

// The writer works on a laid-out link of the same kind.
class Writer : public Layout {};

// Flags of an ordinary loaded code section, spelled out so that a test can add one more flag, such
// as SEC_EXCLUDE, without losing the rest.
const flagword code_flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_CODE;

// A link order in a comparable form.
struct order_view {
  zorv_link_order_type type;
  zorv_vma offset;
  // Bytes covered in the output, not the length of the pattern in `what`. The two can differ: a
  // 3-byte order may carry the single byte 00, or a 4-byte fill pattern.
  zorv_size_type size;
  std::string what; // input section name, or the data bytes in hex
  bool operator==(const order_view &) const = default;
};

// gtest finds this by argument-dependent lookup and uses it to print both lists when a comparison
// of orders fails.
std::ostream &operator<<(std::ostream &os, const order_view &o) {
  return os << "{" << o.type << ", " << o.offset << ", " << o.size << ", " << o.what << "}";
}

// Two lowercase digits per byte, in memory order, so the little-endian SHORT(0x2233) reads "3322".
// No bytes give an empty string, which is how a pad without a pattern shows up.
std::string hex(const zorv_byte *bytes, size_t size) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < size; ++i) {
    snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

// Flattens the chain hanging on an output section, keeping its order. Relocation orders keep an
// empty `what`, so a test about them has to look at the link order itself.
std::vector<order_view> orders(const asection *sec) {
  std::vector<order_view> out;
  for (zorv_link_order *p = sec->map_head.link_order; p != nullptr; p = p->next) {
    order_view v{p->type, p->offset, p->size, ""};
    if (p->type == zorv_link_order_indirect)
      v.what = p->u.indirect.section->name;
    else if (p->type == zorv_link_order_data)
      v.what = hex(p->u.data.pattern, p->u.data.pattern_size);
    out.push_back(v);
  }
  return out;
}

// Lays out and builds the link orders, as write_output_file does before
// the final link.
void build_orders() {
  // Sizing runs first because the final-phase assignments and the link orders both depend on the
  // offsets it settles.
  lang_size_sections(nullptr, false);
  lang_do_assignments(lang_final_phase_enum);
  lang_clear_os_map();
  lang_for_each_statement(build_link_order);
}

TEST_F(Writer, EveryStatementBecomesItsLinkOrder) {
  script("SECTIONS { .text 0x1000 : { *(.text) BYTE(0x11) SHORT(0x2233) LONG(0x44556677) "
         "QUAD(0x8899aabbccddeeff) FILL(0xdeadbeef) . = ALIGN(32); } "
         ".bss : { *(.bss) BYTE(1) } }");
  // The third argument of in() is a power of two for the alignment. With 0 here the next input
  // follows directly at offset 6.
  place(".text", in(".text", 6, 0));
  asection *noload = in(".noload", 3, 0, SEC_ALLOC | SEC_NEVER_LOAD);
  place(".text", noload);
  // Neither this section nor the symbols-only one below may take room or leave an order: the BYTE
  // after them is expected at 9, right behind the 3 bytes of .noload.
  asection *dropped = in(".dropped", 8, 0, code_flags | SEC_EXCLUDE);
  place(".text", dropped);
  asection *syms_only = in(".syms", 8, 0, code_flags);
  syms_only->sec_info_type = SEC_INFO_TYPE_JUST_SYMS;
  place(".text", syms_only);
  place(".bss", in(".bss", 0x20, 3, SEC_ALLOC));

  build_orders();

  // Offsets add up without gaps: 6 + 3 = 9 for BYTE, 10 for SHORT, 12 for LONG, 16 for QUAD, which
  // ends at 24. ALIGN(32) then leaves 8 bytes to pad.
  const std::vector<order_view> text = {
      {zorv_link_order_indirect, 0, 6, ".text"},
      // A section never loaded is written as zeros of its size.
      {zorv_link_order_data, 6, 3, "00"},
      {zorv_link_order_data, 9, 1, "11"},
      {zorv_link_order_data, 10, 2, "3322"},
      {zorv_link_order_data, 12, 4, "77665544"},
      {zorv_link_order_data, 16, 8, "ffeeddccbbaa9988"},
      // Padding to the alignment takes the FILL pattern in force.
      {zorv_link_order_data, 24, 8, "deadbeef"},
  };
  EXPECT_EQ(orders(out(".text")), text);
  // Neither the BYTE nor the input of a section without contents makes one.
  EXPECT_TRUE(orders(out(".bss")).empty());
}

TEST_F(Writer, PaddingCarriesTheFillPatternOrNone) {
  struct pad_case {
    const char *script;
    order_view pad;
  };
  // The first input ends at 1 and the second needs a multiple of 4, so the pad is always 3 bytes
  // at offset 1. The last pattern is longer than the gap and is still carried whole; the order's
  // size limits what is used.
  const pad_case cases[] = {
      {"SECTIONS { .text 0x1000 : { *(.text) } }", {zorv_link_order_data, 1, 3, ""}},
      {"SECTIONS { .text 0x1000 : { *(.text) } = 0x9090 }", {zorv_link_order_data, 1, 3, "9090"}},
      {"SECTIONS { .text 0x1000 : { *(.text) } = 0x12345678 }",
       {zorv_link_order_data, 1, 3, "12345678"}},
  };
  for (const pad_case &c : cases) {
    // Gives each case a fresh link inside one test. The calls stay balanced with gtest's own,
    // since SetUp has already run before the body and TearDown runs once more after it.
    TearDown();
    SetUp();
    script(c.script);
    place(".text", in(".text", 1, 0));
    place(".text", in(".text", 4, 2));
    build_orders();
    std::vector<order_view> got = orders(out(".text"));
    // Input, pad, input. The count is asserted because got[1] is read next.
    ASSERT_EQ(got.size(), 3u) << c.script;
    EXPECT_EQ(got[1], c.pad) << c.script;
  }
}

// States no byte order itself, so the data statements have to take theirs from
// link_info.big_endian. The lambda is called on the spot to fill in the constant.
const zorv_target unknown_order_target = [] {
  // Formats without a data byte order store big-endian.
  zorv_target t = section_fixture::make_target(true);
  t.name = "layout-output-unordered";
  t.byteorder = ZORV_ENDIAN_UNKNOWN;
  t.link_hash_table_create = _zorv_generic_link_hash_table_create;
  return t;
}();

TEST_F(Writer, DataFollowsTheOutputByteOrder) {
  struct order_case {
    const zorv_target *target;
    bool big_endian_link;
    const char *long_bytes;
    const char *quad_bytes;
  };
  const order_case cases[] = {
      {&layout_fixture::output_target, false, "04030201", "0807060504030201"},
      {&layout_fixture::big_output_target, false, "01020304", "0102030405060708"},
      // No byte order of its own: the link's order decides.
      {&unknown_order_target, false, "04030201", "0807060504030201"},
      {&unknown_order_target, true, "01020304", "0102030405060708"},
  };
  for (const order_case &c : cases) {
    TearDown();
    SetUp();
    open_output(c.target);
    // Set after SetUp and open_output, so nothing done there can override the case's value.
    link_info.big_endian = c.big_endian_link;
    script("SECTIONS { .data 0x100 : { *(.data) LONG(0x01020304) QUAD(0x0102030405060708) "
           "BYTE(0x7f) } }");
    // Even an empty input gets a link order, which is why the LONG is found at index 1 and not 0.
    place(".data", in(".data", 0, 0, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));
    build_orders();
    std::vector<order_view> got = orders(out(".data"));
    ASSERT_EQ(got.size(), 4u) << c.target->name;
    EXPECT_EQ(got[1].what, c.long_bytes) << c.target->name;
    EXPECT_EQ(got[2].what, c.quad_bytes) << c.target->name;
    EXPECT_EQ(got[3].what, "7f") << c.target->name;
  }
}

// The size is what the writer reserves for a relocation statement: it becomes the order's size and
// moves the next statement on by 4.
reloc_howto_type word_howto = [] {
  reloc_howto_type h{};
  h.size = 4;
  h.name = "WORD";
  return h;
}();

TEST_F(Writer, RelocationStatementsNameASymbolOrASection) {
  script("SECTIONS { .text 0x1000 : { *(.text) } .data 0x2000 : { *(.data) } }");
  place(".text", in(".text", 8, 3));
  asection *code = in(".text", 0x10, 2); // lands at 8
  place(".text", code);
  place(".data", in(".data", 0, 0, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA));

  // Appending straight to the children puts the relocation statements behind the input statement,
  // and so behind the input's link order.
  lang_statement_list_type *children = &os(".data")->children;
  auto *by_name = new_stat<lang_reloc_statement_type>(lang_reloc_statement_enum, children);
  by_name->howto = &word_howto;
  by_name->name = "target";
  by_name->addend_exp = exp_new_integer(5);
  auto *by_section = new_stat<lang_reloc_statement_type>(lang_reloc_statement_enum, children);
  by_section->howto = &word_howto;
  by_section->section = code; // an input section: becomes its output section
  by_section->addend_exp = exp_new_integer(3);
  build_orders();
  // Guards the addend check below: the relocation is turned from the input section to its output
  // section, so the offset 8 is added to the written addend 3, giving 11.
  ASSERT_EQ(code->output_offset, 8u);

  // After the (empty) input section's own link order.
  zorv_link_order *input_order = out(".data")->map_head.link_order;
  ASSERT_NE(input_order, nullptr);
  EXPECT_EQ(input_order->type, zorv_link_order_indirect);
  zorv_link_order *first = input_order->next;
  ASSERT_NE(first, nullptr);
  zorv_link_order *second = first->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->type, zorv_link_order_symbol_reloc);
  EXPECT_EQ(first->offset, 0u);
  EXPECT_EQ(first->size, 4u);
  EXPECT_STREQ(first->u.reloc.reloc_data->u.name, "target");
  EXPECT_EQ(first->u.reloc.reloc_data->addend, 5u);
  EXPECT_EQ(second->type, zorv_link_order_section_reloc);
  EXPECT_EQ(second->offset, 4u);
  EXPECT_EQ(second->u.reloc.reloc_data->u.section, out(".text"));
  EXPECT_EQ(second->u.reloc.reloc_data->addend, 3u + 8u);
  // The input is empty, so the size comes from the two 4-byte relocations alone.
  EXPECT_EQ(out(".data")->size, 8u);
}

TEST_F(Writer, SplitByFileGivesEveryInputAfterTheFirstItsOwnSection) {
  script("SECTIONS { .text 0x1000 : { *(.text) } .stabstr 0 : { *(.stabstr) } }");
  // Laid out from 0x1000, these start at 4096, 4112 and 4120: 16 bytes, then 8 aligned to 8, then
  // 4. Splitting must keep those addresses.
  std::vector<asection *> inputs = {in(".text", 0x10, 2), in(".text", 0x8, 3), in(".text", 0x4, 2)};
  for (asection *s : inputs)
    place(".text", s);
  place(".stabstr", in(".stabstr", 4, 0, SEC_HAS_CONTENTS | SEC_DEBUGGING));
  place(".stabstr", in(".stabstr", 4, 0, SEC_HAS_CONTENTS | SEC_DEBUGGING));
  // A limit of one byte, so any input after the first is already over it.
  config.split_by_file = 1;
  lang_size_sections(nullptr, false);

  // The final link sees the sections as splitting left them.
  asection *text = out(".text");
  unsigned int before = zorv_count_sections(output.get());
  // Static because final_link is a plain function pointer, and only a lambda without captures
  // converts to one. Cleared below in case the test runs more than once in a process.
  static std::vector<std::string> seen;
  seen.clear();
  // The hook goes into a copy, leaving the fixture's shared target as it was. The copy is local,
  // so output->target has to be set back before this function returns.
  zorv_target t = *output->target;
  t.final_link = [](zorv *zfile, zorv_link_info *) {
    for (asection *s = zfile->sections; s != nullptr; s = s->next)
      seen.push_back(std::string(s->name) + "@" + std::to_string(s->vma) + "+" +
                     std::to_string(s->size));
    return true;
  };
  output->target = &t;
  write_output_file();
  output->target = &layout_fixture::output_target;

  EXPECT_EQ(zorv_count_sections(output.get()), before + 2);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], ".text@4096+16");
  EXPECT_EQ(seen[1], ".stabstr@0+8"); // never split
  // Only the prefix of a clone's name is checked; the address and size after '@' identify which
  // input it holds.
  EXPECT_EQ(seen[2].substr(0, 6), ".text.");
  EXPECT_EQ(seen[2].substr(seen[2].find('@')), "@4112+8");
  EXPECT_EQ(seen[3].substr(seen[3].find('@')), "@4120+4");

  // The moved inputs now live in the clones, at their start.
  EXPECT_EQ(inputs[0]->output_section, text);
  for (int i = 1; i < 3; ++i) {
    EXPECT_NE(inputs[i]->output_section, text) << i;
    EXPECT_EQ(inputs[i]->output_offset, 0u) << i;
    // A clone is an output section in its own right, so it points to itself.
    EXPECT_EQ(inputs[i]->output_section->output_section, inputs[i]->output_section);
    // A symbol marks the start of each clone.
    zorv_link_hash_entry *h = symbol(inputs[i]->output_section->name);
    ASSERT_NE(h, nullptr) << i;
    EXPECT_EQ(h->u.def.section, inputs[i]->output_section);
    EXPECT_EQ(h->u.def.value, 0u);
  }
}

TEST_F(Writer, SplitByRelocCountsRelocationsOfARelocatableOutput) {
  link_info.output_type = zorv_link_output_relocatable;
  script("SECTIONS { .text 0 : { *(.text) } }");
  std::vector<asection *> inputs;
  // With no alignment and 4 bytes each, the inputs start at 0, 4, 8 and 12, which makes the
  // addresses and sizes below easy to follow.
  for (uint32_t relocs : {3u, 1u, 3u, 4u}) {
    inputs.push_back(in(".text", 4, 0));
    inputs.back()->reloc_count = relocs;
    place(".text", inputs.back());
  }
  config.split_by_reloc = 5;
  static int final_links;
  final_links = 0;
  zorv_target t = *output->target;
  t.final_link = [](zorv *, zorv_link_info *) {
    ++final_links;
    return true;
  };
  output->target = &t;
  lang_size_sections(nullptr, false);
  write_output_file();
  output->target = &layout_fixture::output_target;
  // Splitting twice must still lead to a single final link.
  EXPECT_EQ(final_links, 1);

  // 3 + 1 fit; 4 + 3 reach 5: split; 3 + 4 reach 5: split again.
  EXPECT_EQ(inputs[0]->output_section, inputs[1]->output_section);
  EXPECT_NE(inputs[2]->output_section, inputs[1]->output_section);
  EXPECT_NE(inputs[3]->output_section, inputs[2]->output_section);
  // The original section shrinks to the two inputs it keeps, 4 + 4 bytes, while the last clone
  // still starts at 12, where its input was laid out.
  EXPECT_EQ(inputs[0]->output_section->size, 8u);
  EXPECT_EQ(inputs[2]->output_section->size, 4u);
  EXPECT_EQ(inputs[3]->output_section->vma, 12u);
}

TEST_F(Writer, FailedFinalLinkIsFatal) {
  struct fail_case {
    zorv_error_type error;
    const char *message;
  };
  const fail_case cases[] = {
      {zorv_error_none, "qk: final link failed\n"},
      {zorv_error_invalid_operation, "qk: final link failed: invalid operation\n"},
  };
  // Static so that the captureless lambda below can read it. Without an error set, the message has
  // to end right after "failed".
  static zorv_error_type to_set;
  for (const fail_case &c : cases) {
    to_set = c.error;
    zorv_target t = *output->target;
    t.final_link = [](zorv *, zorv_link_info *) {
      if (to_set != zorv_error_none) zorv_set_error(to_set);
      return false;
    };
    output->target = &t;
    script("SECTIONS { .text 0x1000 : { *(.text) } }");
    // The statement runs in a child process, so the exit does not end the test run. Should
    // write_output_file return, exit(0) makes the check for status 1 fail. The newline in the
    // first message keeps it from matching one with a reason appended.
    EXPECT_EXIT(
        {
          write_output_file();
          exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
    // Put back before the fixture is torn down, and before `t` goes out of scope at the end of
    // this pass.
    output->target = &layout_fixture::output_target;
    TearDown();
    SetUp();
  }
}

} // namespace
