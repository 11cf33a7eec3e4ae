// Orphan placement and INSERT: where sections no rule took end up, in the
// statement list, on the output-section chain and in the output file's
// section list; and where INSERT moves a script's output sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linker/qkorphan.h"
#include "tests/unit/linker/mapping_fixture.h"

namespace {

using mapping_fixture::MapTest;
using strings = std::vector<std::string>;

// The sets differ by single bits, and the searches below turn on those bits. Text and read-only
// data differ in SEC_CODE against SEC_DATA; data_flags is rodata_flags without SEC_READONLY; the
// two bss kinds have neither SEC_LOAD nor SEC_HAS_CONTENTS, which keeps them apart from data.
constexpr flagword text_flags = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE;
constexpr flagword rodata_flags = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_DATA;
constexpr flagword data_flags = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA;
constexpr flagword tdata_flags = data_flags | SEC_THREAD_LOCAL;
constexpr flagword tbss_flags = SEC_ALLOC | SEC_THREAD_LOCAL;
constexpr flagword sdata_flags = data_flags | SEC_SMALL_DATA;
constexpr flagword bss_flags = SEC_ALLOC;

// Adds the link sequence and the ELF helpers to MapTest. Tests with a table call TearDown() and
// SetUp() themselves at the start of a row, so options, scripts and input files for that row have
// to be set after the SetUp() call.
class OrphanTest : public MapTest {
protected:
  // The driver's order: mapping, INSERT, the emulation's hook, orphans.
  void link() {
    // map() comes first because an orphan is a section that still has no output section once the
    // script's rules have run. INSERT comes before the orphans so that they are placed among
    // output sections already in their final order.
    map();
    process_insert_statements(&abs_output_section->header.next);
    qkemul_before_place_orphans();
    lang_place_orphans();
  }

  // Statements named and flagged as given, without output sections.
  void statements(const std::vector<std::pair<const char *, flagword>> &rows) {
    // The flags go on the statement itself. No output section is made, so a search by flags has
    // nothing but these values to go by.
    for (auto &[name, flags] : rows)
      lang_output_section_statement_lookup(keep(name), lang_constraint_none, 1)->flags = flags;
  }

  zorv *elf_file(const char *name) { return file(name, true); }

  // section() takes no ELF type, so the type is written into the section header afterwards. It
  // must be set before link(), since the grouping of notes depends on it.
  asection *elf_section(zorv *zfile, const char *name, flagword flags, uint32_t type,
                        uint32_t align = 0) {
    asection *s = section(zfile, name, flags, align);
    elf(s)->this_hdr.sh_type = type;
    return s;
  }
};

// ---------------------------------------------------------------------------
// Search by flags

TEST_F(OrphanTest, FindByFlags) {
  // One statement for each common kind, in the usual order of a script. The order matters to the
  // results: where several statements fit equally, the later one is found.
  statements({{".text", text_flags},
              {".rodata", rodata_flags},
              {".tdata", tdata_flags},
              {".tbss", tbss_flags},
              {".data", data_flags},
              {".sdata", sdata_flags},
              {".bss", bss_flags},
              {".comment", SEC_HAS_CONTENTS},
              {".debug_info", SEC_HAS_CONTENTS | SEC_DEBUGGING}});
  // With exact true, the search must also hand the found statement back through its third
  // argument. With exact false, the statement is just the best neighbour to go after, and the
  // orphan must not be taken as the same kind.
  struct row {
    flagword wanted;
    const char *expected;
    bool exact;
  };
  // SEC_MERGE does not spoil an exact match, while SEC_SMALL_DATA does: .rodata has neither bit,
  // yet the row with SEC_MERGE is exact and the one with SEC_SMALL_DATA is not. Writable code
  // lacks SEC_READONLY, so it matches nothing exactly, but SEC_CODE still leads it to .text.
  const row rows[] = {
      {text_flags, ".text", true},
      {rodata_flags | SEC_MERGE, ".rodata", true},
      {text_flags & ~flagword(SEC_READONLY), ".text", false}, // writable code
      // Read-only small data: read-only data that is not small data.
      {rodata_flags | SEC_SMALL_DATA, ".rodata", false},
      {tdata_flags, ".tdata", true},
      // TLS: after the last TLS section, a .tdata kind stops before .tbss.
      {tdata_flags | SEC_SMALL_DATA, ".tdata", false},
      {tbss_flags | SEC_SMALL_DATA, ".tbss", false},
      {sdata_flags, ".sdata", true},
      {SEC_ALLOC | SEC_SMALL_DATA, ".bss", false}, // .sbss
      {bss_flags, ".bss", true},
      // DEBUGGING is not among the flags an exact match compares: the last wins.
      {SEC_HAS_CONTENTS, ".debug_info", true},
      {SEC_DEBUGGING, ".debug_info", false},
  };
  for (const row &r : rows) {
    // Starts as null in each row, so a match reported for an earlier row cannot pass for this one.
    lang_output_section_statement_type *exact = nullptr;
    lang_output_section_statement_type *found =
        lang_output_section_find_by_flags(nullptr, r.wanted, &exact, nullptr);
    ASSERT_NE(found, nullptr) << std::hex << r.wanted;
    EXPECT_STREQ(found->name, r.expected) << std::hex << r.wanted;
    // One comparison covers both cases: the exact match is either the very statement returned or
    // null, never some other statement.
    EXPECT_EQ(exact, r.exact ? found : nullptr) << std::hex << r.wanted;
  }
}

// Here the chains lack the wanted kind, so the search has to fall back to a looser one. The last
// row shows the limit: .comment is not allocated, so code finds no neighbour there and the result
// is null.
TEST_F(OrphanTest, FindByFlagsWithoutAnExactKind) {
  struct row {
    std::vector<std::pair<const char *, flagword>> chain;
    flagword wanted;
    const char *expected; // NULL: none
  };
  // In the second row .tbss comes last but is neither loaded nor has contents, so data still goes
  // after .rodata. In the third .comment comes last but is not allocated, so bss goes after .data.
  const row rows[] = {
      // Data with no .data: anything loaded with contents, the last one.
      {{{".text", text_flags}, {".rodata", rodata_flags}}, data_flags, ".rodata"},
      {{{".text", text_flags}, {".rodata", rodata_flags}, {".tbss", tbss_flags}},
       data_flags,
       ".rodata"},
      // bss with no .bss: any allocated section.
      {{{".text", text_flags}, {".data", data_flags}, {".comment", SEC_HAS_CONTENTS}},
       bss_flags,
       ".data"},
      // TLS with no TLS section: after the last data-like section.
      {{{".text", text_flags}, {".data", data_flags}, {".bss", bss_flags}}, tdata_flags, ".data"},
      {{{".comment", SEC_HAS_CONTENTS}}, text_flags, nullptr},
  };
  for (const row &r : rows) {
    // Statements made for one row would stay on the chain and change the next search. The calls
    // stay paired with those of the test framework: this TearDown() ends its SetUp(), and its
    // TearDown() ends the last SetUp() here.
    TearDown();
    SetUp();
    statements(r.chain);
    // Null for the exact result is allowed when the caller does not want it.
    lang_output_section_statement_type *found =
        lang_output_section_find_by_flags(nullptr, r.wanted, nullptr, nullptr);
    if (r.expected == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr) << std::hex << r.wanted;
      EXPECT_STREQ(found->name, r.expected);
    }
  }
}

TEST_F(OrphanTest, FindByFlagsTypeTestSkipsOtherTypes) {
  open_output(true);
  statements({{".text", text_flags}, {".rodata", rodata_flags}});
  // .rodata already holds notes.
  lang_output_section_statement_type *ro = os(".rodata");
  // The output section gets the same flags as the statement, so that the type is the one thing
  // that can keep the orphan away from .rodata. The callback also needs a real section to read a
  // type from.
  ro->zorv_section = zorv_make_section_anyway_with_flags(output.get(), ".rodata", rodata_flags);
  elf(ro->zorv_section)->this_hdr.sh_type = SHT_NOTE;
  asection *in = elf_section(elf_file("a.o"), ".ro", rodata_flags, SHT_PROGBITS);

  // Compares nothing but the section types. For the orphan SHT_PROGBITS meets SHT_NOTE on .rodata,
  // so that statement is refused and the search falls back to .text, which has no output section
  // to compare with. The casts are there for elf(); nothing is written through them.
  auto match = [](zorv *a, const asection *sa, zorv *b, const asection *sb) {
    return elf(const_cast<asection *>(sa))->this_hdr.sh_type ==
           elf(const_cast<asection *>(sb))->this_hdr.sh_type;
  };
  lang_output_section_statement_type *exact = nullptr;
  EXPECT_EQ(lang_output_section_find_by_flags(in, rodata_flags, &exact, match), os(".text"));
  EXPECT_EQ(exact, nullptr);
  // Without the test the same flags find .rodata exactly.
  EXPECT_EQ(lang_output_section_find_by_flags(in, rodata_flags, &exact, nullptr), ro);
  // The variable was null after the first search, so this also shows that the second one filled it
  // in.
  EXPECT_EQ(exact, ro);
}

// ---------------------------------------------------------------------------
// Relocation orphans

TEST_F(OrphanTest, RelFind) {
  // The two numbers are the arguments of qkelf_output_rel_find: isdyn for dynamic relocations,
  // rela for the kind with addends. The result is the statement to go after.
  struct row {
    std::vector<std::pair<const char *, flagword>> chain; // flags 0: no output section
    int isdyn;
    int rela;
    const char *expected;
  };
  // Both kinds are present in a .dyn and a .plt form, so a search that ignored the kind, or took
  // the last name with a fitting prefix, would give a wrong name.
  const std::vector<std::pair<const char *, flagword>> with_rels = {
      {".text", text_flags},      {".rel.dyn", rodata_flags},  {".rela.dyn", rodata_flags},
      {".rel.plt", rodata_flags}, {".rela.plt", rodata_flags}, {".data", data_flags}};
  // The row with .rela.x shows that the name is enough, even without an output section. With no
  // relocation section at all, read-only .text is preferred to the later .data, then allocated .a
  // to .b, and at last even the unallocated .c is taken rather than nothing.
  const row rows[] = {
      // Dynamic relocations go before every other relocation section.
      {with_rels, 1, 1, ".text"},
      {with_rels, 0, 1, ".rela.dyn"},
      {with_rels, 0, 0, ".rel.dyn"},
      {{{".text", text_flags}, {".rela.x", 0}, {".data", data_flags}}, 0, 1, ".rela.x"},
      {{{".text", text_flags}, {".data", data_flags}, {".comment", SEC_HAS_CONTENTS}},
       0,
       1,
       ".text"},
      {{{".a", data_flags}, {".b", SEC_HAS_CONTENTS}}, 0, 0, ".a"},
      {{{".c", SEC_HAS_CONTENTS}}, 0, 0, ".c"},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    for (auto &[name, flags] : r.chain) {
      lang_output_section_statement_type *o =
          lang_output_section_statement_lookup(keep(name), lang_constraint_none, 1);
      // Unlike in statements(), the flags go on an output section and not on the statement, so the
      // search has to read them from there.
      if (flags != 0)
        o->zorv_section = zorv_make_section_anyway_with_flags(output.get(), name, flags);
    }
    lang_output_section_statement_type *found = qkelf_output_rel_find(r.isdyn, r.rela);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, r.expected) << r.isdyn << r.rela;
  }
}

// ---------------------------------------------------------------------------
// Statements of one name

TEST_F(OrphanTest, NextMatchingStatement) {
  // Four statements share the name .a and differ in their constraints. The .b at the end must
  // never be returned, as the walk stays with one name.
  lang_output_section_statement_type *first =
      lang_output_section_statement_lookup(".a", lang_constraint_none, 1);
  lang_output_section_statement_type *disabled =
      lang_output_section_statement_lookup(".a", lang_constraint_special, 1);
  // The same name and constraint as the statement before, yet a second statement has to be made.
  // The checks below need the two to be distinct, as one of them is disabled afterwards.
  lang_output_section_statement_type *special =
      lang_output_section_statement_lookup(".a", lang_constraint_special, 1);
  lang_output_section_statement_type *ro =
      lang_output_section_statement_lookup(".a", lang_constraint_only_if_ro, 2);
  lang_output_section_statement_lookup(".b", lang_constraint_none, 1);
  disabled->constraint = lang_constraint_disabled;

  // A constraint of 0 accepts the next statement of the name whatever its constraint, but passes
  // over disabled ones: from first the walk skips disabled and reaches special. A constraint given
  // by name accepts just that one, and so can reach even a disabled statement.
  EXPECT_EQ(next_matching_output_section_statement(first, 0), special);
  EXPECT_EQ(next_matching_output_section_statement(special, 0), ro);
  EXPECT_EQ(next_matching_output_section_statement(ro, 0), nullptr);
  EXPECT_EQ(next_matching_output_section_statement(first, lang_constraint_only_if_ro), ro);
  EXPECT_EQ(next_matching_output_section_statement(first, lang_constraint_disabled), disabled);
}

TEST_F(OrphanTest, InsertOsAfter) {
  // The three assignments stand in the three places that matter: before the first output section,
  // between two of them, and after the last.
  script("SECTIONS { . = 0x1000; .text : { *(.text) } . = ALIGN(8); "
         ".data : { *(.data) } x = .; }");
  // The list links sections and assignments alike, so the positions are compared through the union
  // type that they share.
  auto *text = reinterpret_cast<lang_statement_union_type *>(os(".text"));
  auto *abs = reinterpret_cast<lang_statement_union_type *>(abs_output_section);
  // After "*ABS*" the start address is passed over.
  EXPECT_EQ(*insert_os_after(abs), text);
  // After .text: before the ". = ALIGN(8)" that belongs to .data.
  lang_statement_union_type *at = *insert_os_after(text);
  // The result is the address of a link, so what it points to is the statement that would follow a
  // new one. Placed here, a new section comes before the alignment, and .data keeps its aligned
  // start.
  ASSERT_EQ(at->header.kind, lang_assignment_statement_enum);
  EXPECT_EQ(at, text->header.next);
  // After the last section: the end of the list.
  EXPECT_EQ(*insert_os_after(reinterpret_cast<lang_statement_union_type *>(os(".data"))), nullptr);
}

// ---------------------------------------------------------------------------
// Placement

constexpr const char *basic_script =
    "SECTIONS { .text : { *(.text) } .rodata : { *(.rodata) } .data : { *(.data) } "
    ".bss : { *(.bss) } .comment 0 : { *(.comment) } }";

// The sections named in the script are given first, then orphans in mixed order. Their final
// places must come from their flags and not from the order of input: .debug_x is the first orphan,
// yet ends up last.
TEST_F(OrphanTest, OrphansFollowTheirKind) {
  open_output(true);
  script(basic_script);
  zorv *a = elf_file("a.o");
  elf_section(a, ".text", text_flags, SHT_PROGBITS);
  elf_section(a, ".rodata", rodata_flags, SHT_PROGBITS);
  elf_section(a, ".data", data_flags, SHT_PROGBITS);
  elf_section(a, ".bss", bss_flags, SHT_NOBITS);
  elf_section(a, ".comment", SEC_HAS_CONTENTS, SHT_PROGBITS);
  elf_section(a, ".debug_x", SEC_HAS_CONTENTS | SEC_DEBUGGING, SHT_PROGBITS);
  // The rule *(.text) matches the whole name, so .text.hot is an orphan too and gets an output
  // section of its own.
  elf_section(a, ".text.hot", text_flags, SHT_PROGBITS);
  elf_section(a, ".my_ro", rodata_flags, SHT_PROGBITS);
  elf_section(a, ".my_data", data_flags, SHT_PROGBITS);
  elf_section(a, ".my_bss", bss_flags, SHT_NOBITS);
  elf_section(a, ".my_info", SEC_HAS_CONTENTS, SHT_PROGBITS);
  // Comes after orphans of other kinds, but must still land behind .my_ro: orphans of one kind
  // keep their input order.
  elf_section(a, ".my_ro2", rodata_flags, SHT_PROGBITS);
  // The script has no TLS section, so this one goes after the last data section, which by then is
  // .my_data.
  elf_section(a, ".my_tdata", tdata_flags, SHT_PROGBITS);
  link();

  const strings expected = {".text",    ".text.hot", ".rodata",   ".my_ro", ".my_ro2",
                            ".data",    ".my_data",  ".my_tdata", ".bss",   ".my_bss",
                            ".comment", ".my_info",  ".debug_x"};
  // The chain, the statement list and the output file's section list are linked separately, so a
  // placement that updates one and misses another shows up here.
  EXPECT_EQ(chain_names(), expected);
  EXPECT_EQ(list_names(), expected);
  EXPECT_EQ(output_sections(), expected);
  check_chain_links();
  check_section_links();
  EXPECT_EQ(placed(".my_ro2"), (strings{"a.o:.my_ro2"}));
  // A section that takes no address of its own starts at 0.
  ASSERT_NE(os(".debug_x")->addr_tree, nullptr);
  // An allocated orphan gets no address expression, so it simply continues from the section before
  // it.
  EXPECT_EQ(os(".my_data")->addr_tree, nullptr);
}

// The first orphan of a name makes the output section and a later one of that name and kind joins
// it, so the second .text adds no third entry to the chain.
TEST_F(OrphanTest, OrphansWithoutAnyScript) {
  zorv *a = file("a.o");
  section(a, ".text", text_flags);
  section(a, ".data", data_flags);
  section(a, ".text", text_flags);
  link();
  EXPECT_EQ(chain_names(), (strings{".text", ".data"}));
  EXPECT_EQ(placed(".text"), (strings{"a.o:.text", "a.o:.text"}));
  check_chain_links();
}

// An orphan may share its name with an output section of the script. It joins that section when
// the two are compatible and otherwise gets a second section of the same name.
TEST_F(OrphanTest, SameNameJoinsOrGetsItsOwn) {
  struct row {
    flagword flags;
    uint32_t sh_info;
    int data_statements;
  };
  const row rows[] = {
      {data_flags, 0, 1},
      {rodata_flags, 0, 1},     // only ALLOC and LOAD must agree
      {SEC_HAS_CONTENTS, 0, 2}, // not allocated: a second .data
      {data_flags, 7, 2},       // another sh_info: not compatible
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    open_output(true);
    // The rule names a.o, so the .data of b.o stays an orphan although there is an output section
    // of that name.
    script("SECTIONS { .data : { a.o(.data) } }");
    elf_section(elf_file("a.o"), ".data", data_flags, SHT_PROGBITS);
    asection *orphan = elf_section(elf_file("b.o"), ".data", r.flags, SHT_PROGBITS);
    elf(orphan)->this_hdr.sh_info = r.sh_info;
    link();
    int count = 0;
    // Counted on the chain because os() returns a single statement, which would hide a second
    // .data.
    for (lang_output_section_statement_type *o = output_section_chain.head; o != nullptr;
         o = o->next_os)
      count += strcmp(o->name, ".data") == 0;
    EXPECT_EQ(count, r.data_statements) << std::hex << r.flags;
    // With two statements os() still gives the one from the script, so the orphan must be found in
    // some other output section.
    if (r.data_statements == 1)
      EXPECT_EQ(orphan->output_section, os(".data")->zorv_section);
    else
      EXPECT_NE(orphan->output_section, os(".data")->zorv_section);
    EXPECT_NE(orphan->output_section, nullptr);
    check_chain_links();
  }
}

// Only discarding changes where the section goes. Warning and error both place it as usual and
// differ in the message and in whether the link counts as failed.
TEST_F(OrphanTest, OrphanHandling) {
  struct row {
    orphan_handling_enum handling;
    const char *message; // NULL: none
    bool discarded;
    bool fails;
  };
  const row rows[] = {
      {orphan_handling_place, nullptr, false, false},
      {orphan_handling_discard, nullptr, true, false},
      {orphan_handling_warn,
       "qk: warning: orphan section `.extra' from `a.o' being placed in section `.extra'\n", false,
       false},
      {orphan_handling_error, "qk: error: unplaced orphan section `.extra' from `a.o'\n", false,
       true},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    config.orphan_handling = r.handling;
    script("SECTIONS { .text : { *(.text) } }");
    zorv *a = file("a.o");
    section(a, ".text");
    asection *extra = section(a, ".extra", data_flags);
    ::testing::internal::CaptureStderr();
    link();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The whole of the captured output is compared, so an extra message fails the row too, and the
    // rows without a message must be silent.
    EXPECT_EQ(err, r.message != nullptr ? r.message : "") << r.handling;
    if (r.discarded) {
      EXPECT_EQ(extra->output_section, zorv_abs_section_ptr);
      EXPECT_NE(os("/DISCARD/"), nullptr);
      EXPECT_EQ(os(".extra"), nullptr);
    } else {
      // An unplaced orphan reported as an error does not stop the link: the section is still
      // placed, so later steps find an output section, and the failure is kept in
      // config.make_executable.
      ASSERT_NE(os(".extra"), nullptr);
      EXPECT_EQ(extra->output_section, os(".extra")->zorv_section);
    }
    EXPECT_EQ(config.make_executable, !r.fails);
  }
}

// Relocation orphans are gathered into .rel.dyn or .rela.dyn if combreloc is set and the output is
// not relocatable. Otherwise they keep their own names.
TEST_F(OrphanTest, DynamicRelocationsCombine) {
  struct row {
    bool elf;
    const char *name;
    uint32_t type;
    bool combreloc;
    bool relocatable;
    const char *expected;
  };
  // In an ELF file the section type decides, so .anything of type SHT_RELA goes to .rela.dyn. The
  // last two rows have no ELF type to go by, and there the start of the name decides.
  const row rows[] = {
      {true, ".rela.foo", SHT_RELA, true, false, ".rela.dyn"},
      {true, ".anything", SHT_RELA, true, false, ".rela.dyn"},
      {true, ".rel.foo", SHT_REL, true, false, ".rel.dyn"},
      {true, ".rela.foo", SHT_RELA, false, false, ".rela.foo"},
      {true, ".rela.foo", SHT_RELA, true, true, ".rela.foo"},
      {false, ".rela.bar", 0, true, false, ".rela.dyn"},
      {false, ".rel.bar", 0, true, false, ".rel.dyn"},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    open_output(r.elf);
    link_info.combreloc = r.combreloc;
    link_info.output_type =
        r.relocatable ? zorv_link_output_relocatable : zorv_link_output_executable;
    script("SECTIONS { .text : { *(.text) } .data : { *(.data) } }");
    zorv *a = file("a.o", r.elf);
    section(a, ".text");
    section(a, ".data", data_flags);
    asection *rel = section(a, r.name, rodata_flags);
    if (r.elf) elf(rel)->this_hdr.sh_type = r.type;
    link();
    ASSERT_NE(rel->output_section, nullptr) << r.name;
    EXPECT_STREQ(rel->output_section->name, r.expected) << r.name;
  }
}

// The section is not allocated, so its flags alone would not bring it to .text; its name does. In
// a shared library it keeps an output section of its own.
TEST_F(OrphanTest, WarningSectionsGoToText) {
  struct row {
    zorv_link_output_type type;
    const char *expected;
  };
  const row rows[] = {{zorv_link_output_executable, ".text"},
                      {zorv_link_output_pie, ".text"},
                      {zorv_link_output_shared, ".gnu.warning.foo"}};
  for (const row &r : rows) {
    TearDown();
    SetUp();
    link_info.output_type = r.type;
    script("SECTIONS { .text : { *(.text) } }");
    zorv *a = file("a.o");
    section(a, ".text");
    asection *w = section(a, ".gnu.warning.foo", SEC_HAS_CONTENTS);
    link();
    ASSERT_NE(w->output_section, nullptr);
    EXPECT_STREQ(w->output_section->name, r.expected);
  }
}

TEST_F(OrphanTest, NotesStayTogetherOrderedByAlignment) {
  struct orphan {
    const char *name;
    bool note;
    uint32_t align;
  };
  struct row {
    std::vector<orphan> orphans;
    strings expected;
  };
  // Notes have the same flags as other read-only data here, so just the section type tells them
  // apart.
  constexpr flagword note_flags = rodata_flags;
  // In the first row .note.a (2) goes after .rodata. No note reaches 3, so .note.b goes before
  // .note.a. For .note.c (1) the last note that reaches 1 is .note.a, so it goes behind that. In
  // the second row an equal alignment counts as reaching, which keeps the input order.
  const row rows[] = {
      // Larger alignments first: a note whose alignment no note reaches goes
      // before the first one; others after the last that reaches it.
      {{{".note.a", true, 2}, {".note.b", true, 3}, {".note.c", true, 1}},
       {".text", ".rodata", ".note.b", ".note.a", ".note.c", ".data"}},
      {{{".note.a", true, 2}, {".note.b", true, 2}},
       {".text", ".rodata", ".note.a", ".note.b", ".data"}},
      // Other sections do not go between notes.
      {{{".note.a", true, 2}, {".note.b", true, 3}, {".my_ro", false, 0}},
       {".text", ".rodata", ".note.b", ".note.a", ".my_ro", ".data"}},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    open_output(true);
    script("SECTIONS { .text : { *(.text) } .rodata : { *(.rodata) } .data : { *(.data) } }");
    zorv *a = elf_file("a.o");
    // The script's own output sections need input as well, or they would be missing from the
    // output file's list that is compared below.
    elf_section(a, ".text", text_flags, SHT_PROGBITS);
    elf_section(a, ".rodata", rodata_flags, SHT_PROGBITS);
    elf_section(a, ".data", data_flags, SHT_PROGBITS);
    for (const orphan &o : r.orphans)
      elf_section(a, o.name, note_flags, o.note ? SHT_NOTE : SHT_PROGBITS, o.align);
    link();
    EXPECT_EQ(output_sections(), r.expected);
    EXPECT_EQ(chain_names(), r.expected);
    EXPECT_EQ(list_names(), r.expected);
    check_chain_links();
    check_section_links();
  }
}

TEST_F(OrphanTest, BuildIdNoteStandsAloneWithSeparateCode) {
  struct row {
    bool separate;
    strings expected;
  };
  // The script takes the build-id note, so .note.x is the one orphan. In the first row it joins
  // that note and goes behind it; in the second it finds no note to join and goes directly behind
  // .rodata, its nearest kind.
  const row rows[] = {
      {false, {".text", ".rodata", ".note.gnu.build-id", ".note.x", ".data"}},
      // With code apart and one read-only segment the build-id note is not
      // a note to group with.
      {true, {".text", ".rodata", ".note.x", ".note.gnu.build-id", ".data"}},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    open_output(true);
    link_info.separate_code = r.separate;
    link_info.one_rosegment = r.separate;
    script("SECTIONS { .text : { *(.text) } .rodata : { *(.rodata) } "
           ".note.gnu.build-id : { *(.note.gnu.build-id) } .data : { *(.data) } }");
    zorv *a = elf_file("a.o");
    elf_section(a, ".text", text_flags, SHT_PROGBITS);
    elf_section(a, ".rodata", rodata_flags, SHT_PROGBITS);
    elf_section(a, ".note.gnu.build-id", rodata_flags, SHT_NOTE, 2);
    elf_section(a, ".data", data_flags, SHT_PROGBITS);
    elf_section(a, ".note.x", rodata_flags, SHT_NOTE, 2);
    link();
    EXPECT_EQ(output_sections(), r.expected);
    EXPECT_EQ(chain_names(), r.expected);
    check_section_links();
  }
}

// The flags of .note.x match .rodata exactly, so without .interp it would go at the end. The
// presence of .interp takes precedence and brings the note to the front.
TEST_F(OrphanTest, NotesGoAfterInterp) {
  open_output(true);
  script("SECTIONS { .interp : { *(.interp) } .text : { *(.text) } .rodata : { *(.rodata) } }");
  zorv *a = elf_file("a.o");
  elf_section(a, ".interp", rodata_flags, SHT_PROGBITS);
  elf_section(a, ".text", text_flags, SHT_PROGBITS);
  elf_section(a, ".rodata", rodata_flags, SHT_PROGBITS);
  elf_section(a, ".note.x", rodata_flags, SHT_NOTE, 2);
  link();
  EXPECT_EQ(chain_names(), (strings{".interp", ".note.x", ".text", ".rodata"}));
  EXPECT_EQ(output_sections(), (strings{".interp", ".note.x", ".text", ".rodata"}));
}

TEST_F(OrphanTest, MemoryBoundSections) {
  open_output(true);
  script("SECTIONS { .text : { *(.text) } .data : { *(.data) } }");
  zorv *a = elf_file("a.o");
  // No object file is read here, so the feature bit that marks the file as using memory-bound
  // sections is set by hand. The last check expects the bit on the output file as well.
  elf_tdata(a)->gnu_osabi_features |= elf_gnu_osabi_mbind;
  elf_section(a, ".text", text_flags, SHT_PROGBITS);
  elf_section(a, ".data", data_flags, SHT_PROGBITS);
  struct row {
    const char *name;
    flagword flags;
    uint32_t node;
    const char *expected;
  };
  // The output name comes from the flags and not from the input name. The node is no part of the
  // name, so .m1 and .m5 give two sections called .mbind.data, one for node 1 and one for node 2.
  const row rows[] = {
      {".m1", data_flags, 1, ".mbind.data"},
      {".m2", rodata_flags, 1, ".mbind.rodata"},
      {".m3", text_flags, 1, ".mbind.text"},
      {".m4", bss_flags, 1, ".mbind.bss"},
      {".m5", data_flags, 2, ".mbind.data"},
      {".m6", data_flags, 1, ".mbind.data"}, // joins .m1's section: same node
  };
  std::vector<asection *> in;
  for (const row &r : rows) {
    asection *s = elf_section(a, r.name, r.flags, SHT_PROGBITS);
    elf(s)->this_hdr.sh_flags = SHF_GNU_MBIND;
    elf(s)->this_hdr.sh_info = r.node;
    in.push_back(s);
  }
  link();
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_NE(in[i]->output_section, nullptr) << rows[i].name;
    EXPECT_STREQ(in[i]->output_section->name, rows[i].expected) << rows[i].name;
  }
  // The indexes follow the table: 0 is .m1, 4 is .m5 and 5 is .m6. Names cannot tell these output
  // sections apart, so the pointers are compared.
  EXPECT_EQ(in[5]->output_section, in[0]->output_section);
  EXPECT_NE(in[4]->output_section, in[0]->output_section); // another node
  EXPECT_NE(elf_tdata(output.get())->gnu_osabi_features & elf_gnu_osabi_mbind, 0u);
}

// Common symbols go to .bss, or to the output section where the script already puts common ones.
// In a relocatable link they are left without an output section unless their definition is forced.
TEST_F(OrphanTest, CommonOrphans) {
  struct row {
    bool relocatable;
    bool force;
    bool script_common;
    const char *expected; // NULL: left alone
  };
  const row rows[] = {
      {false, false, false, ".bss"},
      {false, false, true, ".common_home"},
      {true, false, false, nullptr},
      {true, true, false, ".bss"},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    link_info.output_type =
        r.relocatable ? zorv_link_output_relocatable : zorv_link_output_executable;
    command_line.force_common_definition = r.force;
    // The rule takes the COMMON section of a.o alone, so the one from b.o is still an orphan and
    // has to find .common_home by itself.
    script(r.script_common ? "SECTIONS { .common_home : { a.o(COMMON) } }"
                           : "SECTIONS { .text : { *(.text) } }");
    section(file("a.o"), "COMMON", SEC_ALLOC | SEC_IS_COMMON);
    asection *common = section(file("b.o"), "COMMON", SEC_ALLOC | SEC_IS_COMMON);
    link();
    if (r.expected == nullptr) {
      EXPECT_EQ(common->output_section, nullptr);
    } else {
      ASSERT_NE(common->output_section, nullptr);
      EXPECT_STREQ(common->output_section->name, r.expected);
    }
  }
}

// Three ways for an orphan to end in the absolute section: its file is read just for symbols, it
// is marked SEC_EXCLUDE, or it holds debugging data while stripping is on.
TEST_F(OrphanTest, JustSymbolsAndDiscardedOrphans) {
  zorv *syms = file("syms.o");
  static_cast<lang_input_statement_type *>(syms->usrdata)->flags.just_syms = 1;
  asection *s = section(syms, ".text");
  zorv *a = file("a.o");
  asection *ex = section(a, ".ex", text_flags | SEC_EXCLUDE);
  asection *dbg = section(a, ".debug_info", SEC_HAS_CONTENTS | SEC_DEBUGGING);
  link_info.strip = 1;
  link();
  EXPECT_EQ(s->output_section, zorv_abs_section_ptr);
  EXPECT_EQ(s->sec_info_type, SEC_INFO_TYPE_JUST_SYMS);
  EXPECT_EQ(ex->output_section, zorv_abs_section_ptr);
  EXPECT_EQ(dbg->output_section, zorv_abs_section_ptr);
  // Dropped sections must not leave an empty output section statement behind.
  EXPECT_TRUE(chain_names().empty());
}

// Same name and same flags would normally join, as the two .text sections do in
// OrphansWithoutAnyScript; the option keeps them apart.
TEST_F(OrphanTest, UniqueOrphansGetTheirOwnSections) {
  config.unique_orphan_sections = true;
  zorv *a = file("a.o");
  section(a, ".x", data_flags);
  section(file("b.o"), ".x", data_flags);
  link();
  EXPECT_EQ(chain_names(), (strings{".x", ".x"}));
}

// ---------------------------------------------------------------------------
// Sections linked to discarded sections

TEST_F(OrphanTest, LinkOrderFollowsDiscardedSections) {
  struct row {
    bool discard_c;
    bool c_merged;
    bool loop;
    bool a_discarded;
  };
  // In the third row c has the absolute section as its output, just like a discarded one, but its
  // merge type shows that its contents live on elsewhere, so a and b stay.
  const row rows[] = {
      {true, false, false, true}, // a -> b -> c, c discarded: a and b go too
      {false, false, false, false},
      {true, true, false, false},  // a merged section is not discarded
      {false, false, true, false}, // a -> b -> a: the walk ends
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    open_output(true);
    zorv *f = elf_file("a.o");
    asection *a = elf_section(f, ".a", rodata_flags, SHT_PROGBITS);
    asection *b = elf_section(f, ".b", rodata_flags, SHT_PROGBITS);
    asection *c = elf_section(f, ".c", text_flags, SHT_PROGBITS);
    elf(a)->this_hdr.sh_flags = SHF_LINK_ORDER;
    elf(a)->linked_to = b;
    elf(b)->this_hdr.sh_flags = SHF_LINK_ORDER;
    // Without the loop the chain ends at c, which has no SHF_LINK_ORDER. With it the walk comes
    // back to a, and would never end if it did not notice sections it has already visited.
    elf(b)->linked_to = r.loop ? a : c;
    if (r.discard_c) c->output_section = zorv_abs_section_ptr;
    if (r.c_merged) c->sec_info_type = SEC_INFO_TYPE_MERGE;
    // The hook is called directly, without mapping or placement, so an output section seen on a or
    // b can come from nothing but this walk.
    qkorphan_elf_before_place_orphans();
    EXPECT_EQ(a->output_section == zorv_abs_section_ptr, r.a_discarded);
    EXPECT_EQ((a->flags & SEC_EXCLUDE) != 0, r.a_discarded);
    EXPECT_EQ(b->output_section == zorv_abs_section_ptr, r.a_discarded);
  }
}

// ---------------------------------------------------------------------------
// INSERT

constexpr const char *default_script =
    "SECTIONS { .text : { *(.text) } .data : { *(.data) } .bss : { *(.bss) } }";

// An INSERT moves the statements that stand before it, back to the previous INSERT if there is
// one. In the row with two of them .mine goes after .text and .more goes before .bss, each with
// its own INSERT.
TEST_F(OrphanTest, InsertMovesStatementsAndSections) {
  struct row {
    const char *user;
    strings expected;
  };
  const row rows[] = {
      {"SECTIONS { .mine : { *(.mine) } } INSERT AFTER .text;",
       {".text", ".mine", ".data", ".bss"}},
      {"SECTIONS { .mine : { *(.mine) } } INSERT BEFORE .data;",
       {".text", ".mine", ".data", ".bss"}},
      {"SECTIONS { .mine : { *(.mine) } } INSERT BEFORE .text;",
       {".mine", ".text", ".data", ".bss"}},
      {"SECTIONS { .mine : { *(.mine) } .more : { *(.more) } } INSERT AFTER .bss;",
       {".text", ".data", ".bss", ".mine", ".more"}},
      {"SECTIONS { .mine : { *(.mine) } } INSERT AFTER .text;"
       "SECTIONS { .more : { *(.more) } } INSERT BEFORE .bss;",
       {".text", ".mine", ".data", ".more", ".bss"}},
      // Nothing before the INSERT: it only leaves the list.
      {"INSERT AFTER .text;", {".text", ".data", ".bss"}},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    // The user's script is read first, so its sections stand ahead of the default ones until
    // INSERT moves them. For "INSERT AFTER .text" the order changes from .mine, .text, .data, .bss
    // to .text, .mine, .data, .bss.
    script(r.user);
    script(default_script);
    zorv *a = file("a.o");
    // Gives each expected output section some input, so that it also appears in the output file's
    // section list.
    for (const std::string &n : r.expected)
      section(a, keep(n), data_flags);
    link();
    EXPECT_EQ(chain_names(), r.expected) << r.user;
    EXPECT_EQ(list_names(), r.expected) << r.user;
    EXPECT_EQ(output_sections(), r.expected) << r.user;
    check_chain_links();
    check_section_links();
    // The INSERT statements themselves must be gone once they are carried out, as later passes
    // over the list have no use for them.
    for (lang_statement_union_type *s = root_statement_list.head; s != nullptr; s = s->header.next)
      EXPECT_NE(s->header.kind, lang_insert_statement_enum);
    // No statement may be left with a negative constraint once the moves are done.
    for (lang_output_section_statement_type *o = output_section_chain.head; o != nullptr;
         o = o->next_os)
      EXPECT_GE(o->constraint, 0) << o->name;
  }
}

TEST_F(OrphanTest, InsertWhereNothingIsIsFatal) {
  script("SECTIONS { .mine : { *(.mine) } } INSERT AFTER .nope;");
  script(default_script);
  // link() ends the process here, so it runs in a child process, and the exit code and the message
  // are checked from outside.
  EXPECT_EXIT(link(), ::testing::ExitedWithCode(1), "qk: .nope not found for insert");
}

// The combination draws a warning and no more: the move is still carried out, as the chain at the
// end shows.
TEST_F(OrphanTest, InsertWarnsWithNonContiguousRegions) {
  link_info.non_contiguous_regions = 1;
  script("SECTIONS { .mine : { *(.mine) } } INSERT AFTER .text;");
  script(default_script);
  ::testing::internal::CaptureStderr();
  link();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: INSERT statement in linker script is incompatible with "
            "--enable-non-contiguous-regions.\n");
  EXPECT_EQ(chain_names(), (strings{".text", ".mine", ".data", ".bss"}));
}

} // namespace
