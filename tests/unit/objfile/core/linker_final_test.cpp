/*
 * Carries out link orders and whole final links on an output held in memory, then checks the
 * bytes, relocations and symbols that result. A test makes a final_link, gives it input files with
 * sections and symbols, adds those to the link's hash table, and attaches link orders to output
 * sections. It then runs either a single link order or _zorv_generic_final_link over all of them.
 * Calls to the link's callbacks end up in the list returned by reports(), which is shared between
 * tests and emptied by each new final_link. Inputs point at a target, so they are declared after
 * the object that holds it.
 */
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"

#include "final_link_fixture.h"
#include "section_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace final_link_fixture;

namespace {

// The copy is padded with zeros when the output is shorter than the range asked for, so gaps and
// unwritten tails read as 0.
std::vector<uint8_t> bytes_at(zorv *output, size_t offset, size_t count) {
  std::vector<uint8_t> all = section_fixture::memory_contents(output);
  if (all.size() < offset + count) all.resize(offset + count);
  return std::vector<uint8_t>(all.begin() + long(offset), all.begin() + long(offset + count));
}

// An output of the made-up format in memory with a generic link hash table.
struct final_link {
  // Declared before output, which is opened with a pointer to it: members are built in this order
  // and destroyed in reverse, so the target outlives the file. info likewise points at callbacks,
  // so the object must not move.
  zorv_target target;
  zorv_link_callbacks callbacks = recording_callbacks();
  zorv_link_info info{};
  file_handle output;

  // Passing 0 gives an output format without symbols.
  explicit final_link(flagword object_flags = FILE_HAS_SYMS)
      : target(make_link_target("fake", object_flags)),
        output(section_fixture::writable_memory_file(&target)) {
    reports().clear();
    info.callbacks = &callbacks;
    info.output_zorv = output.get();
    info.hash = _zorv_generic_link_hash_table_create(output.get());
  }
  // The body of the destructor runs before the members go, so the hash table is freed while its
  // output file is still open.
  ~final_link() {
    if (info.hash != nullptr) info.hash->hash_table_free(output.get());
  }

  // Chains the inputs of the link and adds their symbols.
  void add_inputs(std::initializer_list<input_file *> inputs) {
    // tail is the address of the pointer to fill next: first the head in info, then the next field
    // of the input just added. The inputs thus keep the order of the list, and with an empty list
    // the head becomes null.
    zorv **tail = &info.input_zorvs;
    for (input_file *in : inputs) {
      *tail = in->zfile.get();
      tail = &in->zfile->link.next;
    }
    *tail = nullptr;
    // Symbols are entered after the chain is complete, in the same order, so a definition in an
    // earlier input is seen before a reference in a later one.
    for (input_file *in : inputs)
      ASSERT_TRUE(_zorv_generic_link_add_symbols(in->zfile.get(), &info));
  }

  std::vector<std::string> symbol_names() {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < output->symcount; ++i)
      names.emplace_back(output->outsymbols[i]->name);
    return names;
  }

  // Gives the first symbol of that name in table order, or null when the output has none.
  asymbol *output_symbol(const char *name) {
    for (uint32_t i = 0; i < output->symcount; ++i)
      if (strcmp(output->outsymbols[i]->name, name) == 0) return output->outsymbols[i];
    return nullptr;
  }
};

// ---------------------------------------------------------------------------
// Data fills

TEST(LinkerFinalFill, PatternsAreRepeatedOverThePiece) {
  // Each row fills a piece at offset 2 of a section that begins at file position 0x10, so the
  // result is read from 0x12.
  struct row {
    const char *what;
    std::vector<uint8_t> pattern;
    zorv_size_type size;
    std::vector<uint8_t> expected;
  };
  const std::vector<row> rows = {
      {"longer pattern, partial last copy", {1, 2, 3, 4}, 10, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2}},
      {"one byte", {0xaa}, 5, {0xaa, 0xaa, 0xaa, 0xaa, 0xaa}},
      {"exact multiple", {1, 2}, 4, {1, 2, 1, 2}},
      {"pattern longer than the piece", {9, 8, 7, 6}, 3, {9, 8, 7, 0xee}},
      {"empty piece", {5}, 0, {0xee, 0xee}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    final_link link;
    asection *out = output_section(link.output.get(), ".data", 16, 0x10);
    // The section is first filled with 0xee, which shows where the fill stopped: a pattern of four
    // bytes in a piece of three leaves the fourth byte as 0xee.
    std::vector<uint8_t> background(16, 0xee);
    ASSERT_TRUE(zorv_set_section_contents(link.output.get(), out, background.data(), 0, 16));
    zorv_link_order *order = zorv_new_link_order(link.output.get(), out);
    order->type = zorv_link_order_data;
    order->offset = 2;
    order->size = r.size;
    // The link order keeps a pointer to these bytes, so they have to live until it has been
    // carried out.
    std::vector<uint8_t> pattern = r.pattern;
    order->u.data.pattern = pattern.data();
    order->u.data.pattern_size = uint32_t(pattern.size());
    ASSERT_TRUE(_zorv_default_link_order(link.output.get(), &link.info, out, order));
    EXPECT_EQ(bytes_at(link.output.get(), 0x12, r.expected.size()), r.expected);
    // The byte just before the piece must be untouched.
    EXPECT_EQ(bytes_at(link.output.get(), 0x11, 1), std::vector<uint8_t>{0xee});
  }
}

// Without a pattern the output architecture fills, told the byte order and
// whether the section holds code.
struct fill_call {
  zorv_size_type count;
  bool big_endian, code;
};
// The fill hook gets no context argument, so its calls are logged in a variable of the file, which
// the test empties before each run.
std::vector<fill_call> fill_calls;

// The two kinds of fill differ in their bytes, so the output also shows which was asked for. The
// block comes from zorv_malloc and is left to the caller.
void *recording_fill(zorv_size_type count, bool big_endian, bool code) {
  fill_calls.push_back({count, big_endian, code});
  auto *buffer = static_cast<zorv_byte *>(zorv_malloc(count));
  if (buffer != nullptr) memset(buffer, code ? 0x13 : 0x00, count);
  return buffer;
}

TEST(LinkerFinalFill, EmptyPatternTakesTheArchitectureFill) {
  for (bool code : {false, true}) {
    final_link link;
    link.info.big_endian = 1;
    // The hook goes into a copy of the architecture record, so the record the output used before
    // keeps its own fill.
    zorv_arch_info arch = *link.output->arch_info;
    arch.fill = recording_fill;
    link.output->arch_info = &arch;
    asection *out = output_section(link.output.get(), ".text", 8, 0,
                                   SEC_ALLOC | SEC_LOAD | (code ? SEC_CODE : 0));
    zorv_link_order *order = zorv_new_link_order(link.output.get(), out);
    // The pattern fields are left as zorv_new_link_order made them, which counts as no pattern and
    // leads to the architecture's hook.
    order->type = zorv_link_order_data;
    order->offset = 4;
    order->size = 4;
    fill_calls.clear();
    ASSERT_TRUE(_zorv_default_link_order(link.output.get(), &link.info, out, order));
    ASSERT_EQ(fill_calls.size(), 1u);
    EXPECT_EQ(fill_calls[0].count, 4u);
    EXPECT_TRUE(fill_calls[0].big_endian);
    EXPECT_EQ(fill_calls[0].code, code);
    uint8_t b = code ? 0x13 : 0x00;
    EXPECT_EQ(bytes_at(link.output.get(), 4, 4), std::vector<uint8_t>(4, b));
  }
}

// New link orders go to the tail of the section's list and have no kind until the caller sets one.
TEST(LinkerFinalFill, LinkOrdersAreAppendedInOrder) {
  final_link link;
  asection *out = output_section(link.output.get(), ".data", 8, 0);
  zorv_link_order *first = zorv_new_link_order(link.output.get(), out);
  zorv_link_order *second = zorv_new_link_order(link.output.get(), out);
  EXPECT_EQ(out->map_head.link_order, first);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(out->map_tail.link_order, second);
  EXPECT_EQ(second->type, zorv_link_order_undefined);
  second->type = zorv_link_order_symbol_reloc;
  first->type = zorv_link_order_section_reloc;
  zorv_link_order *third = zorv_new_link_order(link.output.get(), out);
  third->type = zorv_link_order_data;
  // Section and symbol relocation orders count one each and the data order counts nothing, so
  // three orders give 2.
  EXPECT_EQ(_zorv_count_link_order_relocs(out->map_head.link_order), 2u);
}

// ---------------------------------------------------------------------------
// Relocation link orders

struct reloc_case {
  // A relocatable link with one output section and one defined symbol, g, for running single
  // relocation orders. The caller sets data.u to a name or a section and then calls run.
  final_link link;
  input_file in{&link.target, "in.o"};
  asection *out = nullptr;
  zorv_link_order_reloc data{};

  reloc_case() {
    link.info.output_type = zorv_link_output_relocatable;
    asection *text = in.section(".text", {0});
    in.symbol("g", text, 0, SYM_GLOBAL);
    link.add_inputs({&in});
    out = output_section(link.output.get(), ".data", 16, 0);
    // These tests run link orders directly, without the final link that would make this array, so
    // room for four entries is taken from the output's own memory.
    out->orelocation =
        static_cast<arelent **>(zorv_alloc(link.output.get(), 4 * sizeof(arelent *)));
  }

  // The order refers to the shared data member, so a second run on the same case would also change
  // what the first order describes.
  bool run(zorv_link_order_type type, zorv_reloc_code_real_type code, zorv_vma addend,
           zorv_vma offset = 4) {
    zorv_link_order *order = zorv_new_link_order(link.output.get(), out);
    order->type = type;
    order->offset = offset;
    data.reloc = code;
    data.addend = addend;
    order->u.reloc.reloc_data = &data;
    return _zorv_generic_reloc_link_order(link.output.get(), &link.info, out, order);
  }
};

TEST(LinkerFinalReloc, SymbolRelocOfAWrittenSymbol) {
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "addend in the contents" : "addend in the relocation");
    reloc_case c;
    // The three false arguments mean that a missing name is not created, so a null here tells that
    // the input's symbol never reached the table.
    zorv_link_hash_entry *g = zorv_link_hash_lookup(c.link.info.hash, "g", false, false, false);
    ASSERT_NE(g, nullptr);
    // Stands in for writing the symbol table, which is not run here: an order naming a symbol that
    // is not marked as written fails. The cast holds because the table came from
    // _zorv_generic_link_hash_table_create.
    reinterpret_cast<zorv_generic_link_hash_entry *>(g)->written = true;
    c.data.u.name = "g";
    // The two kinds keep the addend in different places. The 32-bit one stores it in the section,
    // low byte first, so 0x11223344 becomes 44 33 22 11, and leaves 0 in the relocation. The
    // 64-bit one does the reverse and writes no contents.
    ASSERT_TRUE(
        c.run(zorv_link_order_symbol_reloc, in_place ? ZORV_RELOC_32 : ZORV_RELOC_64, 0x11223344));
    ASSERT_EQ(c.out->reloc_count, 1u);
    arelent *r = c.out->orelocation[0];
    EXPECT_EQ(r->address, 4u);
    // The relocation refers to the symbol field of the hash entry, not to a copy, so it follows
    // whatever symbol the entry holds.
    EXPECT_EQ(r->sym_ptr_ptr, &reinterpret_cast<zorv_generic_link_hash_entry *>(g)->symbol);
    if (in_place) {
      EXPECT_EQ(r->addend, 0u);
      EXPECT_EQ(bytes_at(c.link.output.get(), 4, 4),
                (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    } else {
      EXPECT_EQ(r->addend, 0x11223344u);
      EXPECT_TRUE(section_fixture::memory_contents(c.link.output.get()).empty());
    }
    EXPECT_TRUE(reports().empty());
  }
}

// No hash table lookup is involved: the relocation shares the symbol pointer of the target
// section, here an empty .bss.
TEST(LinkerFinalReloc, SectionRelocPointsAtTheSectionSymbol) {
  reloc_case c;
  asection *target = output_section(c.link.output.get(), ".bss", 0, 0, SEC_ALLOC);
  c.data.u.section = target;
  ASSERT_TRUE(c.run(zorv_link_order_section_reloc, ZORV_RELOC_64, 8, 0));
  ASSERT_EQ(c.out->reloc_count, 1u);
  EXPECT_EQ(c.out->orelocation[0]->sym_ptr_ptr, target->symbol_ptr_ptr);
  EXPECT_EQ(c.out->orelocation[0]->addend, 8u);
}

TEST(LinkerFinalReloc, FailuresAndOverflow) {
  {
    SCOPED_TRACE("a symbol not in the output");
    reloc_case c;
    c.data.u.name = "g"; // known to the link but not written
    EXPECT_FALSE(c.run(zorv_link_order_symbol_reloc, ZORV_RELOC_64, 0));
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].format, "unattached_reloc");
    EXPECT_EQ(reports()[0].name, "g");
    // A failed order leaves no half-made relocation behind.
    EXPECT_EQ(c.out->reloc_count, 0u);
  }
  {
    SCOPED_TRACE("a symbol unknown to the link");
    reloc_case c;
    c.data.u.name = "nowhere";
    EXPECT_FALSE(c.run(zorv_link_order_symbol_reloc, ZORV_RELOC_64, 0));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].name, "nowhere");
  }
  {
    SCOPED_TRACE("a kind the output format does not have");
    reloc_case c;
    c.data.u.section = c.out;
    // The missing kind is told through the error value alone; the callbacks hear nothing.
    EXPECT_FALSE(c.run(zorv_link_order_section_reloc, ZORV_RELOC_16, 0));
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    EXPECT_TRUE(reports().empty());
  }
  {
    SCOPED_TRACE("an addend too large for its field");
    reloc_case c;
    c.data.u.section = c.out;
    // Overflow is reported but is not a failure: 0x1ff needs nine bits, yet the order succeeds and
    // its relocation is kept. Stopping the link is left to whoever receives the report.
    EXPECT_TRUE(c.run(zorv_link_order_section_reloc, ZORV_RELOC_8, 0x1ff));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].format, "reloc_overflow");
    EXPECT_EQ(reports()[0].name, ".data FAKE_8");
    EXPECT_EQ(c.out->reloc_count, 1u);
  }
}

// ---------------------------------------------------------------------------
// Copying input sections

TEST(LinkerFinalIndirect, CopiesTheInputAtItsOffset) {
  final_link link;
  input_file in(&link.target, "in.o");
  asection *text = in.section(".text", {1, 2, 3, 4, 5});
  asection *empty = in.section(".text.empty", {});
  // The section begins at file position 0x20, so an input placed at offset 3 lands at 0x23.
  asection *out = output_section(link.output.get(), ".text", 16, 0x20);
  zorv_link_order *order = place(link.output.get(), out, text, 3);
  zorv_link_order *none = place(link.output.get(), out, empty, 8);
  // The flag tells whether the caller is the generic linker; an input without relocations is
  // copied the same way in both cases.
  for (bool generic : {true, false}) {
    ASSERT_TRUE(
        _zorv_generic_indirect_link_order(link.output.get(), &link.info, out, order, generic));
    EXPECT_EQ(bytes_at(link.output.get(), 0x23, 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  }
  // An empty input must write nothing at all, so the size of the output is compared before and
  // after.
  size_t written = section_fixture::memory_contents(link.output.get()).size();
  ASSERT_TRUE(_zorv_default_link_order(link.output.get(), &link.info, out, none));
  EXPECT_EQ(section_fixture::memory_contents(link.output.get()).size(), written);
}

TEST(LinkerFinalIndirect, RelocatableLinkIntoAnUnpreparedOutputFails) {
  final_link link;
  link.info.output_type = zorv_link_output_relocatable;
  zorv_target other = make_link_target("other-format");
  input_file in(&other, "in.o");
  asection *text = in.section(".text", {1, 2, 3, 4});
  // The input now claims a relocation, while the output section has no relocation array to receive
  // it. That is what makes the link fail; inputs of another format are accepted once the array
  // exists.
  text->reloc_count = 1;
  asection *out = output_section(link.output.get(), ".text", 4, 0);
  zorv_link_order *order = place(link.output.get(), out, text, 0);
  // Installed just before the call, so that the single message expected is the one from this link
  // order.
  section_fixture::message_capture messages;
  EXPECT_FALSE(_zorv_default_link_order(link.output.get(), &link.info, out, order));
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
  ASSERT_EQ(messages.formats.size(), 1u);
  EXPECT_EQ(messages.formats[0], "attempt to do relocatable link with %s input and %s output");
}

// A non-generic caller's input symbols still hold their values from the
// file: they take the link's outcome before the contents are relocated.
TEST(LinkerFinalIndirect, NonGenericCallerUpdatesInputSymbols) {
  final_link link;
  input_file a(&link.target, "a.o"), b(&link.target, "b.o");
  asection *data = a.section(".data", {0, 0, 0, 0});
  a.symbol("v", data, 2, SYM_GLOBAL);
  asection *text = b.section(".text", {0, 0, 0, 0});
  asymbol *ref = b.symbol("v", zorv_und_section_ptr, 0, 0);
  // Nobody defines w, so it must come out as it went in: weak and undefined.
  b.symbol("w", zorv_und_section_ptr, 0, SYM_WEAK);
  link.add_inputs({&a, &b});
  asection *out = output_section(link.output.get(), ".text", 4, 0);
  zorv_link_order *order = place(link.output.get(), out, text, 0);
  ASSERT_TRUE(_zorv_generic_indirect_link_order(link.output.get(), &link.info, out, order, false));
  // b.o's own reference takes the definition's section and value.
  EXPECT_EQ(b.zfile->outsymbols[0], ref);
  // The reference gets the input section of a.o and the offset within it, not an output section,
  // and this works although .data was never placed in the output.
  EXPECT_EQ(ref->section, data);
  EXPECT_EQ(ref->value, 2u);
  EXPECT_EQ(b.zfile->outsymbols[1]->flags & SYM_WEAK, SYM_WEAK);
  EXPECT_EQ(b.zfile->outsymbols[1]->section, zorv_und_section_ptr);
}

// ---------------------------------------------------------------------------
// The output symbol table

// Two inputs with every kind of symbol the choice depends on.
struct symbol_link : final_link {
  // a and b use the target of the base class, which is built before them and destroyed after them.
  input_file a{&target, "a.o"}, b{&target, "b.o"};
  asection *out_text, *out_rodata, *out_gone;

  explicit symbol_link(flagword object_flags = FILE_HAS_SYMS) : final_link(object_flags) {
    // The symbols of a.o each test one reason for keeping or dropping: local labels (.Lt, and .Lm
    // in a merged string section), a plain local in that same section (m), a keep flag, a
    // debugging symbol, and symbols in sections that do not reach the output.
    asection *text = a.section(".text", {0, 0, 0, 0, 0, 0, 0, 0}, SEC_CODE);
    asection *str = a.section(".rodata.str", {'a', 0}, SEC_MERGE | SEC_STRINGS);
    asection *gone = a.section(".gone", {0});
    asection *dup = a.section(".gnu.linkonce.d", {0});
    a.symbol("loc", text, 0, SYM_LOCAL);
    a.symbol(".Lt", text, 1, SYM_LOCAL);
    a.symbol(".Lm", str, 0, SYM_LOCAL);
    a.symbol("m", str, 1, SYM_LOCAL);
    a.symbol("kept", text, 2, SYM_LOCAL | SYM_KEEP);
    a.symbol("dbg", text, 3, SYM_DEBUGGING);
    a.symbol("in_gone", gone, 0, SYM_LOCAL);
    a.symbol("in_dup", dup, 0, SYM_LOCAL);
    a.symbol("g", text, 4, SYM_GLOBAL);
    a.symbol("u", zorv_und_section_ptr, 0, 0);
    a.symbol("w", zorv_und_section_ptr, 0, SYM_WEAK);
    a.symbol("c", zorv_com_section_ptr, 8, SYM_GLOBAL);
    // Neither local nor global (a binding the reader did not know): never written.
    a.symbol("odd", text, 5, SYM_FUNCTION);
    asection *btext = b.section(".text", {0, 0, 0, 0});
    // b.o refers to the g of a.o, so g occurs in two input tables but belongs in the output once.
    b.symbol("g", zorv_und_section_ptr, 0, 0);
    b.symbol("g2", btext, 0, SYM_GLOBAL);

    out_text = output_section(output.get(), ".text", 12, 0);
    out_rodata = output_section(output.get(), ".rodata", 2, 12);
    out_gone = output_section(output.get(), ".gone", 1, 14);
    place(output.get(), out_text, text, 0);
    // .text of a.o has eight bytes, so that of b.o follows at 8 and fills the twelve of the output
    // section.
    place(output.get(), out_text, btext, 8);
    place(output.get(), out_rodata, str, 0);
    // Two ways for a section to be dropped: .gone has an output section that is taken off the
    // output's list, and the linkonce duplicate is sent to the absolute section. The symbols
    // in_gone and in_dup must therefore be missing under every setting.
    gone->output_section = out_gone;
    dup->output_section = zorv_abs_section_ptr;
    unlink_section(output.get(), out_gone);
    add_inputs({&a, &b});
  }
};

TEST(LinkerFinalSymbols, StripAndDiscardSettingsChooseTheSymbols) {
  struct row {
    const char *what;
    unsigned strip, discard;
    bool relocatable;
    std::vector<const char *> keep;
    std::vector<std::string> locals; // in input order
    std::set<std::string> globals;   // in table order, compared as a set
  };
  const std::set<std::string> all_globals = {"g", "u", "w", "c", "g2"};
  // With default settings .Lm goes because it is a local label in a merged section, while .Lt and
  // m stay; a relocatable link keeps all three. Discarding all locals spares dbg, which is not
  // flagged local. The keep flag of kept outlasts even strip all, which removes the globals too.
  const std::vector<row> rows = {
      {"defaults", 0, 0, false, {}, {"loc", ".Lt", "m", "kept", "dbg"}, all_globals},
      {"defaults, relocatable",
       0,
       0,
       true,
       {},
       {"loc", ".Lt", ".Lm", "m", "kept", "dbg"},
       all_globals},
      {"discard none", 0, 1, false, {}, {"loc", ".Lt", ".Lm", "m", "kept", "dbg"}, all_globals},
      {"discard local labels", 0, 2, false, {}, {"loc", "m", "kept", "dbg"}, all_globals},
      {"discard all locals", 0, 3, false, {}, {"kept", "dbg"}, all_globals},
      {"strip debugging", 1, 1, false, {}, {"loc", ".Lt", ".Lm", "m", "kept"}, all_globals},
      {"strip all", 3, 1, false, {}, {"kept"}, {}},
      {"strip all but a keep list", 2, 1, false, {"loc", "g", "w"}, {"loc", "kept"}, {"g", "w"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh link for each row, since a final link marks its hash entries and changes the symbols
    // of its inputs.
    symbol_link link;
    link.info.strip = r.strip;
    link.info.discard = r.discard;
    if (r.relocatable) link.info.output_type = zorv_link_output_relocatable;
    // Declared outside the condition because info points at it until the link is done; it is set
    // up and freed only for rows with a keep list.
    zorv_hash_table keep{};
    if (!r.keep.empty()) {
      ASSERT_TRUE(zorv_hash_table_init(&keep, zorv_hash_newfunc, sizeof(zorv_hash_entry)));
      for (const char *name : r.keep)
        zorv_hash_lookup(&keep, name, true, true);
      link.info.keep_hash = &keep;
    }
    ASSERT_TRUE(_zorv_generic_final_link(link.output.get(), &link.info));
    std::vector<std::string> names = link.symbol_names();
    // Guards the iterator arithmetic below, which would run past the end of a shorter table.
    ASSERT_GE(names.size(), r.locals.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + long(r.locals.size())),
              r.locals);
    // Locals are written while going through the inputs, so their order is fixed. Globals follow
    // in the order of the hash table, which callers cannot rely on, hence the set.
    std::vector<std::string> rest(names.begin() + long(r.locals.size()), names.end());
    EXPECT_EQ(std::set<std::string>(rest.begin(), rest.end()), r.globals);
    // A set would hide a repeated name, so the number of globals is compared as well.
    EXPECT_EQ(rest.size(), r.globals.size()); // each global once
    // The table ends with a null pointer that symcount does not include.
    EXPECT_EQ(link.output->outsymbols[link.output->symcount], nullptr);
    if (!r.keep.empty()) zorv_hash_table_free(&keep);
  }
}

TEST(LinkerFinalSymbols, GlobalsTakeTheLinkOutcome) {
  symbol_link link;
  ASSERT_TRUE(_zorv_generic_final_link(link.output.get(), &link.info));
  struct row {
    const char *name;
    asection *section;
    zorv_vma value;
    flagword set, clear;
  };
  // Sections and values are still those of the inputs: g is at 4 in the .text of a.o. The
  // undefined u gains the global flag that its input symbol lacked, and the common symbol c keeps
  // its size, 8, as its value.
  const std::vector<row> rows = {
      {"g", link.a.zfile->sections, 4, SYM_GLOBAL, SYM_WEAK},
      {"u", zorv_und_section_ptr, 0, SYM_GLOBAL, SYM_WEAK},
      {"w", zorv_und_section_ptr, 0, SYM_GLOBAL | SYM_WEAK, 0},
      {"c", zorv_com_section_ptr, 8, SYM_GLOBAL, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    asymbol *sym = link.output_symbol(r.name);
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(sym->section, r.section);
    EXPECT_EQ(sym->value, r.value);
    EXPECT_EQ(sym->flags & r.set, r.set);
    EXPECT_EQ(sym->flags & r.clear, 0u);
  }
  // The reference in b.o now is a.o's definition.
  EXPECT_EQ(link.b.zfile->outsymbols[0], link.output_symbol("g"));
  // Every copied input section takes part in the final link.
  EXPECT_TRUE(link.a.zfile->sections->linker_mark);
  // Sections are chained in the order they were made, .text, .rodata.str, .gone, so two steps lead
  // to the third.
  EXPECT_FALSE(link.a.zfile->sections->next->next->linker_mark); // .gone has no link order
}

// An alias written to the output takes what the name it stands for became;
// an alias of a name nobody defined stays an indirect symbol.
TEST(LinkerFinalSymbols, AliasesTakeTheDefinitionTheyStandFor) {
  for (bool defined : {true, false}) {
    SCOPED_TRACE(defined ? "target defined" : "target undefined");
    final_link link;
    input_file a(&link.target, "a.o"), b(&link.target, "b.o");
    a.section(".data", {0});
    // An indirect symbol and the name it stands for form a pair: the symbol right after alias
    // names its target, so these two must stay together in this order.
    a.symbol("alias", zorv_ind_section_ptr, 0, SYM_INDIRECT);
    a.symbol("real", zorv_und_section_ptr, 0, 0);
    asection *text = b.section(".text", {0, 0, 0, 0});
    if (defined) b.symbol("real", text, 3, SYM_GLOBAL);
    asection *out = output_section(link.output.get(), ".text", 4, 0);
    place(link.output.get(), out, text, 0);
    // a.o comes first, so the alias is entered while real is still undefined, and the definition
    // from b.o has to reach it later.
    link.add_inputs({&a, &b});
    ASSERT_TRUE(_zorv_generic_final_link(link.output.get(), &link.info));
    asymbol *alias = link.output_symbol("alias");
    ASSERT_NE(alias, nullptr);
    EXPECT_TRUE(alias->flags & SYM_GLOBAL);
    // The alias gets the section and value of the definition itself, .text and 3, so a reader of
    // the output need not follow it.
    EXPECT_EQ(alias->section, defined ? text : zorv_ind_section_ptr);
    EXPECT_EQ(alias->value, defined ? 3u : 0u);
    asymbol *real = link.output_symbol("real");
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real->section, defined ? text : zorv_und_section_ptr);
  }
}

TEST(LinkerFinalSymbols, FormatsWithoutSymbolsGetNone) {
  // The inputs still have all their symbols; it is the flags of the output format that suppress
  // the table.
  symbol_link link(0);
  ASSERT_TRUE(_zorv_generic_final_link(link.output.get(), &link.info));
  EXPECT_EQ(link.output->symcount, 0u);
  EXPECT_EQ(link.output->outsymbols, nullptr);
}

TEST(LinkerFinalSymbols, OneFileSymbolPerContributingInput) {
  symbol_link link;
  // Discarding the locals keeps them out of the way; kept and dbg are still written, so the file
  // symbols are picked out by flag below.
  link.info.discard = 3;
  // An input gets a file symbol when one of its sections goes into this output section.
  link.info.create_object_symbols_section = link.out_text;
  asection *second = link.a.section(".text.more", {0}, SEC_CODE);
  second->output_section = link.out_text; // a second contribution, no file symbol
  ASSERT_TRUE(_zorv_generic_final_link(link.output.get(), &link.info));
  std::vector<asymbol *> file_symbols;
  for (uint32_t i = 0; i < link.output->symcount; ++i)
    if (link.output->outsymbols[i]->flags & SYM_FILE)
      file_symbols.push_back(link.output->outsymbols[i]);
  ASSERT_EQ(file_symbols.size(), 2u);
  EXPECT_STREQ(file_symbols[0]->name, "a.o");
  // The file symbol sits in the first section the input contributed, here .text, not .text.more.
  EXPECT_EQ(file_symbols[0]->section, link.a.zfile->sections);
  EXPECT_EQ(file_symbols[0]->flags, SYM_LOCAL | SYM_FILE);
  EXPECT_STREQ(file_symbols[1]->name, "b.o");
  // The file symbol of an input comes before the input's other symbols.
  EXPECT_EQ(link.output->outsymbols[0], file_symbols[0]);
}

TEST(LinkerFinalSymbols, TableGrowsPastItsFirstRoom) {
  final_link link;
  input_file in(&link.target, "many.o");
  asection *data = in.section(".data", {0});
  // All names are made before the first is passed on as a C string, so the vector no longer grows
  // and the pointers stay valid through the link.
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back("l" + std::to_string(i));
  for (const std::string &n : names)
    in.symbol(n.c_str(), data, 0, SYM_LOCAL);
  asection *out = output_section(link.output.get(), ".data", 1, 0);
  place(link.output.get(), out, data, 0);
  link.add_inputs({&in});
  ASSERT_TRUE(_zorv_generic_final_link(link.output.get(), &link.info));
  ASSERT_EQ(link.output->symcount, 300u);
  EXPECT_STREQ(link.output->outsymbols[299]->name, "l299");
  // The terminator needs a slot of its own, so 300 symbols take 301 entries.
  EXPECT_EQ(link.output->outsymbols[300], nullptr);
}

// ---------------------------------------------------------------------------
// The whole final link

TEST(LinkerFinalLink, CarriesOutEveryLinkOrder) {
  final_link link;
  input_file a(&link.target, "a.o");
  asection *text = a.section(".text", {1, 2, 3, 4});
  asection *data = a.section(".data", {9, 9});
  link.add_inputs({&a});
  asection *out_text = output_section(link.output.get(), ".text", 8, 0);
  asection *out_data = output_section(link.output.get(), ".data", 4, 8);
  place(link.output.get(), out_text, text, 0);
  zorv_link_order *fill = zorv_new_link_order(link.output.get(), out_text);
  fill->type = zorv_link_order_data;
  fill->offset = 4;
  fill->size = 4;
  // Two bytes over a piece of four are repeated twice: 13 00 13 00.
  uint8_t nop[] = {0x13, 0x00};
  fill->u.data.pattern = nop;
  fill->u.data.pattern_size = 2;
  place(link.output.get(), out_data, data, 2);
  ASSERT_TRUE(_zorv_generic_final_link(link.output.get(), &link.info));
  EXPECT_EQ(bytes_at(link.output.get(), 0, 12),
            (std::vector<uint8_t>{1, 2, 3, 4, 0x13, 0, 0x13, 0, 0, 0, 9, 9}));
  // The link is not relocatable, so no relocation array is made.
  EXPECT_EQ(out_text->reloc_count, 0u);
  EXPECT_EQ(out_text->orelocation, nullptr);
}

// A relocatable link sizes each output section's relocation array for its
// relocation link orders and the relocations of the inputs copied into it.
// A relocation link order refers to the output symbol of its name, also when
// the inputs are of another format and the symbol had to be made.
TEST(LinkerFinalLink, RelocatableLinkGathersRelocations) {
  for (bool same_format : {true, false}) {
    SCOPED_TRACE(same_format ? "inputs of the output's format" : "inputs of another format");
    final_link link;
    link.info.output_type = zorv_link_output_relocatable;
    // Declared before the input that points at it.
    zorv_target other = make_link_target("fake-in");
    input_file a(same_format ? &link.target : &other, "a.o");
    asection *data = a.section(".data", {0, 0, 0, 0, 0, 0, 0, 0});
    asymbol *g = a.symbol("g", data, 0, SYM_GLOBAL);
    // A relocation that changes nothing but moves with its section.
    static const reloc_howto_type none =
        make_howto(0, 0, complain_overflow_dont, false, 0, "FAKE_NONE");
    // The relocations refer to the absolute section's symbol, so they do not depend on any symbol
    // of the inputs.
    asymbol **abs = zorv_abs_section_ptr->symbol_ptr_ptr;
    // One relocation at each of 0 and 4 in the section. The count and the flag below must agree
    // with this list, as the link sizes the output array from the count.
    a.contents->relocs.push_back({data, {{abs, 0, 0, &none}, {abs, 4, 0, &none}}});
    data->reloc_count = 2;
    data->flags |= SEC_RELOC;
    link.add_inputs({&a});

    asection *out = output_section(link.output.get(), ".data", 16, 0);
    asection *empty = output_section(link.output.get(), ".bss", 0, 0, SEC_ALLOC);
    place(link.output.get(), out, data, 8);
    zorv_link_order *reloc = zorv_new_link_order(link.output.get(), out);
    // The link order points at this record, which must therefore live until the final link has
    // run.
    zorv_link_order_reloc reloc_data{};
    reloc_data.reloc = ZORV_RELOC_64;
    reloc_data.u.name = "g";
    reloc_data.addend = 1;
    reloc->type = zorv_link_order_symbol_reloc;
    reloc->offset = 0;
    reloc->u.reloc.reloc_data = &reloc_data;

    ASSERT_TRUE(_zorv_generic_final_link(link.output.get(), &link.info));
    // Two from the input and one from the link order.
    ASSERT_EQ(out->reloc_count, 3u);
    EXPECT_TRUE(out->flags & SEC_RELOC);
    // The copied input's relocations first, moved by its offset, then the link order's.
    EXPECT_EQ(out->orelocation[0]->address, 8u);
    // The second relocation was at 4 and its section is placed at 8, which gives 12.
    EXPECT_EQ(out->orelocation[1]->address, 12u);
    EXPECT_EQ(out->orelocation[2]->address, 0u);
    asymbol *output_g = link.output_symbol("g");
    ASSERT_NE(output_g, nullptr);
    EXPECT_EQ(*out->orelocation[2]->sym_ptr_ptr, output_g);
    // An input of the output's own format lends its symbol to the output table; for another format
    // a new one is made, with the same section.
    EXPECT_EQ(output_g == g, same_format);
    EXPECT_EQ(output_g->section, data);
    // A section with no relocations gets neither an array nor the flag, even in a relocatable
    // link.
    EXPECT_EQ(empty->reloc_count, 0u);
    EXPECT_EQ(empty->orelocation, nullptr);
    EXPECT_FALSE(empty->flags & SEC_RELOC);
  }
}

} // namespace
