// Dynamic sections, dynamic symbols and dynamic sizing: the two binding
// questions as truth tables, the .dynamic entry order of the tag adder, the
// text-relocation report, DT_NEEDED de-duplication, the stack permissions
// and the copy-relocation placement.
#include "objfile/elflink/elflink-dynamic.h"

#include "objfile/core/section.h"
#include "objfile/elf/elf-strtab.h"
#include "tests/unit/objfile/elflink/elflink_table_fixture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

using namespace elflink_table_fixture;

// The case tables name the output type with these three; output_name turns them back into text for
// failure labels.
constexpr zorv_link_output_type EXE = zorv_link_output_executable;
constexpr zorv_link_output_type PIE = zorv_link_output_pie;
constexpr zorv_link_output_type DSO = zorv_link_output_shared;

// Gives the short name used in failure labels. An output type other than the three above comes out
// as "rel".
const char *output_name(zorv_link_output_type t) {
  switch (t) {
  case zorv_link_output_executable:
    return "exe";
  case zorv_link_output_pie:
    return "pie";
  case zorv_link_output_shared:
    return "dso";
  default:
    return "rel";
  }
}

// ---------------------------------------------------------------------------
// Truth tables of the binding questions

struct binding_case {
  // The first seven fields are inputs that TruthTables copies into a fresh link and symbol; the
  // last four are the expected answers.
  zorv_link_output_type output;
  unsigned visibility;
  unsigned type;
  bool regular_definition;
  // True sets dynsym_index to 1, false to -1, the value that means the symbol has no dynamic
  // index.
  bool dynamic; // has a dynamic index
  bool symbolic;
  // Only 0 and 1 occur here. The two protected STT_OBJECT rows differ in this field alone, and it
  // turns refs_local from true to false.
  int extern_protected_data;
  // The two questions are not opposites. An undefined default-visibility symbol without a dynamic
  // index, in a shared object, gets false for all four: it does not bind inside, yet there is no
  // dynamic symbol for the loader to resolve.
  bool refs_local;          // local_protected = false
  bool refs_local_call;     // local_protected = true
  bool dynamic_p;           // not_local_protected = false
  bool dynamic_p_not_local; // not_local_protected = true
};

// Read a row from left to right. The protected STT_FUNC row with extern_protected_data 0 expects
// false, true, false, true: a call binds inside, but a plain reference does not count as local,
// because the function's address may have to equal one taken in another module. The matching
// STT_OBJECT row gives true, true, false, false, so symbol type matters under protected
// visibility.
const binding_case binding_cases[] = {
    // Default visibility: a definition in a shared object is preemptible.
    {DSO, STV_DEFAULT, STT_FUNC, true, true, false, 0, false, false, true, true},
    {DSO, STV_DEFAULT, STT_OBJECT, true, true, false, 0, false, false, true, true},
    // -Bsymbolic binds it inside.
    {DSO, STV_DEFAULT, STT_FUNC, true, true, true, 0, true, true, false, false},
    // Executables (PIE too) never have their definitions preempted.
    {EXE, STV_DEFAULT, STT_FUNC, true, true, false, 0, true, true, false, false},
    {PIE, STV_DEFAULT, STT_OBJECT, true, true, false, 0, true, true, false, false},
    // Undefined: resolved by the loader whatever the output.
    {EXE, STV_DEFAULT, STT_FUNC, false, true, false, 0, false, false, true, true},
    {DSO, STV_DEFAULT, STT_OBJECT, false, true, true, 0, false, false, true, true},
    // Not dynamic at all.
    {DSO, STV_DEFAULT, STT_FUNC, true, false, false, 0, true, true, false, false},
    {DSO, STV_DEFAULT, STT_FUNC, false, false, false, 0, false, false, false, false},
    // Hidden and internal always bind inside and are never dynamic.
    {DSO, STV_HIDDEN, STT_FUNC, true, true, false, 0, true, true, false, false},
    {DSO, STV_INTERNAL, STT_OBJECT, false, true, false, 0, true, true, false, false},
    // Protected: calls bind inside; data too unless protected data may be
    // referenced from outside, where only the call test says local.
    {DSO, STV_PROTECTED, STT_FUNC, true, true, false, 0, false, true, false, true},
    {DSO, STV_PROTECTED, STT_OBJECT, true, true, false, 0, true, true, false, false},
    {DSO, STV_PROTECTED, STT_OBJECT, true, true, false, 1, false, true, false, false},
    {DSO, STV_PROTECTED, STT_FUNC, true, true, false, 1, false, true, false, true},
    // A protected undefined symbol is still resolved by the loader.
    {DSO, STV_PROTECTED, STT_FUNC, false, true, false, 0, false, false, true, true},
};

// Builds one symbol per row directly in the hash table, with no input file, then asks both
// questions twice, once for each value of the protected flag.
TEST(ElfDynamicBinding, TruthTables) {
  for (const binding_case &c : binding_cases) {
    // The link is made anew for each row, so neither options nor the "sym" entry carry over from
    // the row before.
    elf_test_link link;
    link.info.output_type = c.output;
    link.info.bind_symbolic = c.symbolic;
    link.info.extern_protected_data = c.extern_protected_data;
    // Held at the same value for all rows, which leaves extern_protected_data as the only
    // protected-data setting that varies.
    link.info.indirect_extern_access = -1;
    elf_link_hash_entry *h = link.make("sym");
    ASSERT_NE(h, nullptr);
    h->other = c.visibility;
    h->type = c.type;
    if (c.regular_definition) {
      // A definition needs both the hash type with a section and the regular_definition bit, since
      // the bit is what tells a definition in a regular object from one in a shared library. The
      // absolute section serves because no row depends on where the symbol lies.
      h->root.type = zorv_link_hash_defined;
      h->root.u.def.section = zorv_abs_section_ptr;
      h->regular_definition = 1;
    } else {
      h->root.type = zorv_link_hash_undefined;
    }
    // The index is written straight into the entry, so hidden and internal rows can carry one.
    // Their expected answers show that visibility outweighs the index.
    h->dynsym_index = c.dynamic ? 1 : -1;
    // The label spells out all the inputs, because the rows have no names of their own and the
    // four checks below would otherwise fail without saying for which row.
    std::string label = std::string(output_name(c.output)) +
                        " vis=" + std::to_string(c.visibility) + " type=" + std::to_string(c.type) +
                        " def=" + std::to_string(c.regular_definition) +
                        " dyn=" + std::to_string(c.dynamic) + " sym=" + std::to_string(c.symbolic) +
                        " epd=" + std::to_string(c.extern_protected_data);
    EXPECT_EQ(_zorv_elf_symbol_refs_local_p(h, &link.info, false), c.refs_local) << label;
    EXPECT_EQ(_zorv_elf_symbol_refs_local_p(h, &link.info, true), c.refs_local_call) << label;
    EXPECT_EQ(_zorv_elf_dynamic_symbol_p(h, &link.info, false), c.dynamic_p) << label;
    EXPECT_EQ(_zorv_elf_dynamic_symbol_p(h, &link.info, true), c.dynamic_p_not_local) << label;
  }
}

// Covers answers that a table row cannot express: a null entry, an indirect entry, and flags that
// override the usual rules. The steps build on each other, so their order matters.
TEST(ElfDynamicBinding, EdgeEntries) {
  elf_test_link link;
  link.info.output_type = DSO;
  // A null entry is how callers ask about a local symbol, which has no hash entry. It binds inside
  // and is not dynamic.
  EXPECT_TRUE(_zorv_elf_symbol_refs_local_p(nullptr, &link.info, false));
  EXPECT_FALSE(_zorv_elf_dynamic_symbol_p(nullptr, &link.info, false));

  // forced_local wins over everything; an indirect entry answers for its target.
  elf_link_hash_entry *target = link.make("target");
  target->root.type = zorv_link_hash_undefined;
  // Undefined with a dynamic index is the plainest dynamic symbol, so the true answer through the
  // alias below can only come from following the link to this entry.
  target->dynsym_index = 3;
  elf_link_hash_entry *ind = link.make("alias");
  ind->root.type = zorv_link_hash_indirect;
  ind->root.u.i.link = &target->root;
  EXPECT_TRUE(_zorv_elf_dynamic_symbol_p(ind, &link.info, false));
  // The flag is set on the target, not on the alias, yet the answer given through the alias
  // changes as well.
  target->forced_local = 1;
  EXPECT_FALSE(_zorv_elf_dynamic_symbol_p(ind, &link.info, false));
  EXPECT_TRUE(_zorv_elf_symbol_refs_local_p(target, &link.info, false));

  // A dynamic list binds everything not on it inside; a start/stop symbol
  // always binds inside unless it is a unique global.
  elf_link_hash_entry *h = link.make("listed");
  h->root.type = zorv_link_hash_defined;
  h->root.u.def.section = zorv_abs_section_ptr;
  h->regular_definition = 1;
  // With a regular definition and an index in a shared object, this symbol would be preemptible,
  // as in the first table row. The flags set below are therefore what changes the answer.
  h->dynsym_index = 4;
  link.info.has_dynamic_list = 1;
  EXPECT_TRUE(_zorv_elf_symbol_refs_local_p(h, &link.info, false));
  // forced_dynamic is what marks the symbol as being on the dynamic list, so it becomes
  // preemptible again.
  h->forced_dynamic = 1;
  EXPECT_FALSE(_zorv_elf_symbol_refs_local_p(h, &link.info, false));
  // Turning the list off first leaves the symbol preemptible by default, so start_stop alone
  // accounts for the next true answer.
  link.info.has_dynamic_list = 0;
  h->start_stop = 1;
  EXPECT_TRUE(_zorv_elf_symbol_refs_local_p(h, &link.info, false));
  h->unique_global = 1;
  EXPECT_FALSE(_zorv_elf_symbol_refs_local_p(h, &link.info, false));
}

// ---------------------------------------------------------------------------
// .dynamic entries

// A link whose dynamic sections live in an object made for the purpose.
struct dynamic_link {
  // Members are destroyed in reverse order, so the directory outlives the object file made inside
  // it.
  temp_dir dir;
  // Declared first so it closes last: the table's release touches .dynamic.
  file_handle dynobj;
  elf_test_link link;

  // Sets up by hand the state that the dynamic-section code expects to find: an owner object, a
  // dynamic string table, an empty .dynamic and the flag saying that they exist. Tests then change
  // only the options they are about.
  explicit dynamic_link(zorv_link_output_type type) {
    link.info.output_type = type;
    link.info.callbacks = &front_end_callbacks;
    // The captured lines are shared between links, so text left by an earlier case has to go
    // before this one starts.
    front_end_lines().clear();
    // This source supplies the .text, .data and .rodata sections that the tests look up by name in
    // dynobj.
    dynobj = make_object(dir, "dyn.o", "dyn.s", sections_source);
    elf_link_hash_table *htab = link.htab;
    htab->dynobj = dynobj.get();
    htab->dynstr = _zorv_elf_strtab_init();
    // The section starts with size 0 and grows as entries are added, which is why entries() can
    // take its size as the amount of data present.
    htab->dynamic = zorv_make_section_anyway_with_flags(
        dynobj.get(), ".dynamic", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_LINKER_CREATED);
    // Without dynamic sections the tag adder returns true and adds nothing, so tests that expect
    // tags need this flag set.
    htab->dynamic_sections_created = true;
  }
  // Runs before any member is destroyed, while the hash table and .dynamic are both still alive.
  // Each pointer is cleared after its memory is released, so the later teardown of the link and
  // the object finds nothing to release a second time.
  ~dynamic_link() {
    if (link.htab->dynamic != nullptr) {
      free(link.htab->dynamic->contents);
      link.htab->dynamic->contents = nullptr;
    }
    _zorv_elf_strtab_free(link.htab->dynstr);
    link.htab->dynstr = nullptr;
  }

  // Decodes .dynamic with the back end's own reader, so tests compare tags and values without
  // knowing byte order or entry size.
  std::vector<std::pair<int64_t, uint64_t>> entries() const {
    std::vector<std::pair<int64_t, uint64_t>> out;
    asection *s = link.htab->dynamic;
    const elf_backend_data *bed = get_elf_backend_data(dynobj.get());
    // Comparing the end of the entry with the size makes an empty section yield no entries and
    // leaves out a partial one at the tail. With 16-byte ELF64 entries, a size of 48 gives reads
    // at 0, 16 and 32, and 48 + 16 > 48 ends the loop.
    for (zorv_size_type at = 0; at + bed->s->sizeof_dyn <= s->size; at += bed->s->sizeof_dyn) {
      Elf_Internal_Dyn dyn;
      bed->s->swap_dyn_in(dynobj.get(), s->contents + at, &dyn);
      out.emplace_back(dyn.d_tag, dyn.d_un.d_val);
    }
    return out;
  }
  std::vector<int64_t> tags() const {
    std::vector<int64_t> out;
    for (auto &e : entries())
      out.push_back(e.first);
    return out;
  }
};

// Checks which tags appear and in what order as the output type, the PLT sizes and the relocation
// flag vary.
TEST(ElfDynamicTags, OrderAndPresence) {
  struct tag_case {
    const char *label;
    zorv_link_output_type output;
    uint64_t plt_size;
    uint64_t relplt_size;
    bool need_dynamic_reloc;
    bool tlsdesc;
    std::vector<int64_t> tags;
  };
  // Each group of tags has its own cause. 21 is present for both executable kinds and absent from
  // shared objects; 3 follows a non-empty .plt; 2, 20 and 23 follow a non-empty .rela.plt; the two
  // 0x6ffffef6 and 0x6ffffef7 tags follow tlsdesc; 7, 8 and 9 follow need_dynamic_reloc. The last
  // row switches on all of these and so fixes the order of the groups.
  const tag_case cases[] = {
      {"exe, nothing", EXE, 0, 0, false, false, {21}},
      {"pie, relocs", PIE, 0, 0, true, false, {21, 7, 8, 9}},
      {"dso, plt", DSO, 32, 24, true, false, {3, 2, 20, 23, 7, 8, 9}},
      {"dso, plt only", DSO, 32, 0, false, false, {3}},
      {"exe, everything",
       EXE,
       32,
       24,
       true,
       true,
       {21, 3, 2, 20, 23, 0x6ffffef6, 0x6ffffef7, 7, 8, 9}},
  };
  for (const tag_case &c : cases) {
    dynamic_link d(c.output);
    elf_link_hash_table *htab = d.link.htab;
    // Both sections exist in all rows, even when their size is 0. The row "exe, nothing" thus
    // shows that an empty section brings no tag, not merely that a missing one does not.
    htab->splt = zorv_make_section_anyway_with_flags(d.dynobj.get(), ".plt", SEC_ALLOC);
    htab->srelplt = zorv_make_section_anyway_with_flags(d.dynobj.get(), ".rela.plt", SEC_ALLOC);
    htab->splt->size = c.plt_size;
    htab->srelplt->size = c.relplt_size;
    htab->tlsdesc_plt = c.tlsdesc ? 16 : 0;
    ASSERT_TRUE(
        _zorv_elf_add_dynamic_tags(d.link.info.output_zorv, &d.link.info, c.need_dynamic_reloc))
        << c.label;
    // Comparing whole vectors catches a tag too many or out of place as well as a missing one.
    EXPECT_EQ(d.tags(), c.tags) << c.label;
    EXPECT_EQ(htab->dynamic_relocs, c.need_dynamic_reloc) << c.label;
  }
}

TEST(ElfDynamicTags, ValuesOfPltrelAndRelaent) {
  dynamic_link d(DSO);
  // Asks for the three .rela.plt tags although neither .plt nor .rela.plt was made. The entries
  // are then 2, 20, 23, 7, 8, 9, six in all, which puts DT_PLTREL at index 1 and DT_RELAENT at
  // index 5.
  d.link.htab->dt_jmprel_required = true;
  ASSERT_TRUE(_zorv_elf_add_dynamic_tags(d.link.info.output_zorv, &d.link.info, true));
  auto e = d.entries();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[1], (std::pair<int64_t, uint64_t>{20, 7})); // DT_PLTREL = DT_RELA
  EXPECT_EQ(e[5], (std::pair<int64_t, uint64_t>{9, 24})); // DT_RELAENT, ELF64 Rela
}

TEST(ElfDynamicTags, NothingWithoutDynamicSections) {
  // A bare link has no .dynamic. Adding the standard tags to it counts as success, since a static
  // link has nothing to describe, while appending a single entry is an error.
  elf_test_link link;
  EXPECT_TRUE(_zorv_elf_add_dynamic_tags(link.info.output_zorv, &link.info, true));
  // Appending needs .dynamic: an assertion and a failure.
  message_capture m;
  EXPECT_FALSE(_zorv_elf_add_dynamic_entry(&link.info, 1, 0));
}

// Two symbols have relocations in read-only text, yet the report must appear once. The cases also
// vary the ifunc warning and the general warning, which depend on separate options.
TEST(ElfDynamicTags, TextrelReportedOnceWithIfuncWarning) {
  struct textrel_case {
    zorv_link_output_type output;
    bool ifunc;
    int textrel_check;
    const char *ifunc_flag; // null: no ifunc warning
    bool warning;
  };
  // The first row has resolvers but no check, so only the ifunc text appears, with the flag for a
  // shared object. The second has both, with the flag for a PIE. The third has no resolvers and
  // gets the general warning alone.
  const textrel_case cases[] = {
      {DSO, true, 0, "-fPIC", false},
      {PIE, true, 1, "-fPIE", true},
      {EXE, false, 1, nullptr, true},
  };
  for (const textrel_case &c : cases) {
    dynamic_link d(c.output);
    d.link.info.textrel_check = uint64_t(c.textrel_check);
    d.link.htab->ifunc_resolvers = c.ifunc;
    asection *text = zorv_get_section_by_name(d.dynobj.get(), ".text");
    // Relocations count as text relocations because of where their section ends up, so .text is
    // sent to an output section marked read-only. The report still names the input section, .text,
    // not out.text.
    asection *out = zorv_make_section_anyway_with_flags(d.dynobj.get(), "out.text",
                                                        SEC_ALLOC | SEC_READONLY | SEC_CODE);
    text->output_section = out;
    // A list of one element: no next node, one relocation in .text, none of them PC-relative. The
    // copy gives the second symbol a list of its own.
    elf_dyn_relocs node{nullptr, text, 1, 0};
    elf_dyn_relocs node2 = node;
    for (const char *name : {"a", "b"}) {
      elf_link_hash_entry *h = d.link.make(name);
      h->root.type = zorv_link_hash_undefined;
      h->dyn_relocs = name[0] == 'a' ? &node : &node2;
    }
    // Drops anything printed during setup, so the counts below cover the tag adder's output only.
    front_end_lines().clear();
    ASSERT_TRUE(_zorv_elf_add_dynamic_tags(d.link.info.output_zorv, &d.link.info, true));
    EXPECT_EQ(d.tags().back(), 22); // DT_TEXTREL
    // The finding is recorded in the link's flags as well as in the entry, so later code can learn
    // of it without reading .dynamic.
    EXPECT_NE(d.link.info.dt_flags & 0x4, 0u);
    // The three kinds of line are counted separately. The search texts do not overlap: the first
    // needs "dynamic" before "relocation", where the second has "warning:".
    int map_lines = 0, warnings = 0, ifunc_lines = 0;
    for (const std::string &line : front_end_lines()) {
      if (line.find("dynamic relocation against `") != std::string::npos) {
        ++map_lines;
        EXPECT_NE(line.find("dyn.o: dynamic relocation against `"), std::string::npos) << line;
        EXPECT_NE(line.find("in read-only section `.text'"), std::string::npos) << line;
      }
      if (line.find("warning: relocation against `") != std::string::npos) ++warnings;
      if (line.find("GNU indirect functions with DT_TEXTREL") != std::string::npos) {
        ++ifunc_lines;
        EXPECT_NE(line.find(std::string("recompile with ") + c.ifunc_flag), std::string::npos);
      }
    }
    // Two symbols qualify but one line is expected, so the scan must stop at the first read-only
    // relocation it finds.
    EXPECT_EQ(map_lines, 1);
    EXPECT_EQ(warnings, c.warning ? 1 : 0);
    EXPECT_EQ(ifunc_lines, c.ifunc_flag != nullptr ? 1 : 0);
  }
}

// The adder returns 0 when it appends an entry and 1 when the library already has one. The second
// call must leave both .dynamic and the string's reference count as they were.
TEST(ElfDynamicNeeded, SecondTagForSameLibraryIsDropped) {
  dynamic_link d(EXE);
  temp_dir &dir = d.dir;
  file_handle lib = make_object(dir, "lib.o", "lib.s", sections_source);
  zorv_elf_set_dt_needed_name(lib.get(), "libfoo.so.1");
  ASSERT_EQ(zorv_elf_add_dt_needed_tag(lib.get(), &d.link.info), 0);
  // Adding a string that is already in the table returns its index but also takes a reference. The
  // delref gives that back, so refs holds just what the first tag needs.
  size_t index = _zorv_elf_strtab_add(d.link.htab->dynstr, "libfoo.so.1", false);
  _zorv_elf_strtab_delref(d.link.htab->dynstr, index);
  uint32_t refs = _zorv_elf_strtab_refcount(d.link.htab->dynstr, index);
  EXPECT_EQ(zorv_elf_add_dt_needed_tag(lib.get(), &d.link.info), 1);
  // The second call has to look the name up by adding it, and so must drop that reference again.
  // If it did not, the count would be one higher here.
  EXPECT_EQ(_zorv_elf_strtab_refcount(d.link.htab->dynstr, index), refs);
  auto e = d.entries();
  ASSERT_EQ(e.size(), 1u);
  // At this stage the value is the string's index in the table, the same number that the strtab
  // calls use.
  EXPECT_EQ(e[0], (std::pair<int64_t, uint64_t>{1, index}));
}

// ---------------------------------------------------------------------------
// Copy relocations

TEST(ElfDynamicCopy, AlignmentAndPlacement) {
  struct copy_case {
    // Alignments are powers of two: 4 means 16 bytes. The first three fields are inputs, the last
    // two the expected alignment of .dynbss and the symbol's new offset in it.
    unsigned section_power;
    zorv_vma value;
    uint64_t dynbss_size;
    unsigned expect_power;
    zorv_vma expect_offset;
  };
  // The alignment is the largest that the symbol's value satisfies, capped by its section's. In
  // the second row 0x24 is divisible by 4 but not by 8, so the power drops from 4 to 2, and the
  // current size 3 is rounded up to offset 4. In the last row 0x100 would allow far more, but the
  // section's power of 2 is the limit and size 1 also rounds up to 4.
  const copy_case cases[] = {
      {4, 0x20, 0, 4, 0},  // aligned value keeps the section's alignment
      {4, 0x24, 3, 2, 4},  // value only 4-aligned: alignment 4
      {3, 0x21, 5, 0, 5},  // odd value: no alignment
      {2, 0x100, 1, 2, 4}, // never above the section's alignment
  };
  for (const copy_case &c : cases) {
    dynamic_link d(EXE);
    asection *data = zorv_get_section_by_name(d.dynobj.get(), ".data");
    data->alignment_power = c.section_power;
    asection *dynbss = zorv_make_section_anyway_with_flags(d.dynobj.get(), ".dynbss", SEC_ALLOC);
    // A size other than 0 acts like variables copied earlier: the new one must go after them, with
    // padding where its alignment asks for it.
    dynbss->size = c.dynbss_size;
    elf_link_hash_entry *h = d.link.make("var");
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = data;
    h->root.u.def.value = c.value;
    h->size = 12;
    ASSERT_TRUE(_zorv_elf_adjust_dynamic_copy(&d.link.info, h, dynbss));
    EXPECT_EQ(dynbss->alignment_power, c.expect_power) << c.value;
    // The symbol itself is redefined to lie in .dynbss, so references from the executable now
    // reach the copy and not the library's own variable.
    EXPECT_EQ(h->root.u.def.section, dynbss);
    EXPECT_EQ(h->root.u.def.value, c.expect_offset) << c.value;
    // The section grows by the symbol's 12 bytes counted from the aligned offset. In the second
    // row that is 4 + 12 = 16, which includes one byte of padding.
    EXPECT_EQ(dynbss->size, c.expect_offset + 12);
  }
}

// Copying a protected variable splits it in two, because the library goes on using its own
// instance. That deserves a warning unless protected data is declared to be reachable from
// outside.
TEST(ElfDynamicCopy, ProtectedWarning) {
  for (int epd : {0, 1}) {
    dynamic_link d(EXE);
    d.link.info.extern_protected_data = epd;
    asection *data = zorv_get_section_by_name(d.dynobj.get(), ".data");
    asection *dynbss = zorv_make_section_anyway_with_flags(d.dynobj.get(), ".dynbss", SEC_ALLOC);
    elf_link_hash_entry *h = d.link.make("pvar");
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = data;
    h->protected_shared_definition = 1;
    front_end_lines().clear();
    // The warning does not fail the link: the call succeeds for both settings.
    ASSERT_TRUE(_zorv_elf_adjust_dynamic_copy(&d.link.info, h, dynbss));
    // The emptiness test comes first so that element 0 is read only when there is one.
    bool warned = !front_end_lines().empty() &&
                  front_end_lines()[0].find("copy reloc against protected `pvar' is dangerous") !=
                      std::string::npos;
    EXPECT_EQ(warned, epd == 0);
  }
}

// ---------------------------------------------------------------------------
// Dynamic relocation sections

TEST(ElfDynamicRelocSection, MadeOnceTypedAndRecorded) {
  dynamic_link d(DSO);
  asection *data = zorv_get_section_by_name(d.dynobj.get(), ".data");
  // A second section that has no relocation section yet, so the failing request at the end cannot
  // be answered from an earlier result.
  asection *bss = zorv_get_section_by_name(d.dynobj.get(), ".rodata");
  // The lookup only reports what has been recorded and does not create a section by itself.
  EXPECT_EQ(_zorv_elf_get_dynamic_reloc_section(d.dynobj.get(), data, true), nullptr);
  // The last argument chooses relocations with addends, which puts ".rela" before the section's
  // name. The 3 is a power of two, that is 8-byte alignment.
  asection *s = _zorv_elf_make_dynamic_reloc_section(data, d.dynobj.get(), 3, d.dynobj.get(), true);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, ".rela.data");
  EXPECT_EQ(s->alignment_power, 3u);
  // All bits of the mask must be set; flags outside it are left open.
  EXPECT_EQ(s->flags & 0x10410b, flagword(0x10410b));
  EXPECT_EQ(elf_section_data_of(s)->this_hdr.sh_type, uint32_t(SHT_RELA));
  // A repeated request returns the same section. Several input relocations against .data can
  // therefore ask for it without producing duplicates.
  EXPECT_EQ(_zorv_elf_make_dynamic_reloc_section(data, d.dynobj.get(), 3, d.dynobj.get(), true), s);
  EXPECT_EQ(_zorv_elf_get_dynamic_reloc_section(d.dynobj.get(), data, true), s);
  asection *r =
      _zorv_elf_make_dynamic_reloc_section(bss, d.dynobj.get(), 63, d.dynobj.get(), false);
  EXPECT_EQ(r, nullptr); // alignment above 62
}

// ---------------------------------------------------------------------------
// Stack permissions

struct stack_input {
  // The string goes into the assembler directive as it is: an empty one makes a note that asks for
  // no executable stack, "x" one that asks for it.
  const char *note; // null: no note; else the section flags
};

struct stack_case {
  const char *label;
  bool execstack, noexecstack;
  // warn has three levels, from 0 to 2, while error is on or off and turns a report into a failed
  // link.
  unsigned warn, error;
  // Says whether an input without a note counts as wanting an executable stack.
  bool allow_default;
  int64_t stacksize;
  std::vector<stack_input> inputs;
  bool ok;
  // ELF segment permission bits: 6 is read and write, 7 adds execute, and 0 means that nothing was
  // settled. Compared only when the call is expected to succeed.
  uint32_t flags;
  std::vector<std::string> messages; // substrings, in order
};

// Runs the dynamic sizing entry point on small assembled inputs and checks the resulting stack
// permissions and the messages, including their number.
TEST(ElfDynamicStack, Cases) {
  const std::string opt_err =
      "error: creating an executable stack because of -z execstack command line option";
  const std::string opt_warn =
      "warning: enabling an executable stack because of -z execstack command line option";
  // The command line comes first, then the notes, then the default. With -z execstack, warn level
  // 2 is silent even though error is set, yet a note that asks for execution is still an error at
  // that level. A lone input without a note gives 0, but gives 7 once a stack size is requested. A
  // missing note beside a present one gives 7 where the default allows it and 6 where it does not.
  const stack_case cases[] = {
      {"execstack, warn 1, error", true, false, 1, 1, false, 0, {}, false, 0, {opt_err}},
      {"execstack, warn 1", true, false, 1, 0, false, 0, {}, true, 7, {opt_warn}},
      {"execstack, warn 2", true, false, 2, 1, false, 0, {}, true, 7, {}},
      {"noexecstack", false, true, 1, 1, true, 0, {{"x"}}, true, 6, {}},
      {"notes say no", false, false, 1, 0, true, 0, {{""}, {""}}, true, 6, {}},
      {"executable note stops the scan",
       false,
       false,
       1,
       0,
       false,
       0,
       {{""}, {"x"}, {"x"}},
       true,
       7,
       {"warning: in1.o: requires executable stack (because the .note.GNU-stack section is "
        "executable)"}},
      {"executable note, error",
       false,
       false,
       2,
       1,
       false,
       0,
       {{"x"}},
       false,
       0,
       {"error: in0.o: is triggering the generation of an executable stack (because it has an "
        "executable .note.GNU-stack section)"}},
      {"no note anywhere", false, false, 1, 0, true, 0, {{nullptr}}, true, 0, {}},
      {"no note, stack size", false, false, 0, 0, true, 0x10000, {{nullptr}}, true, 7, {}},
      {"missing note beside a note",
       false,
       false,
       1,
       0,
       true,
       0,
       {{nullptr}, {""}},
       true,
       7,
       {"warning: in0.o: missing .note.GNU-stack section implies executable stack",
        "NOTE: This behaviour is deprecated"}},
      {"missing note, error",
       false,
       false,
       1,
       1,
       true,
       0,
       {{""}, {nullptr}},
       false,
       0,
       {"error: in1.o: is triggering the generation of an executable stack because it does not "
        "have a .note.GNU-stack section"}},
      {"missing note not allowed", false, false, 1, 0, false, 0, {{nullptr}, {""}}, true, 6, {}},
  };
  for (const stack_case &c : cases) {
    // Declared before the files so that it is removed after they are closed.
    temp_dir dir;
    file_handle out(zorv_openw(dir.path("out").c_str(), "elf64-little"));
    ASSERT_NE(out, nullptr);
    // The output has to be set up as an object before its ELF data, which holds stack_flags, can
    // be used.
    ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
    elf_test_link link;
    link.info.output_zorv = out.get();
    link.info.execstack = c.execstack;
    link.info.noexecstack = c.noexecstack;
    link.info.warn_execstack = c.warn;
    link.info.error_execstack = c.error;
    link.info.exec_stack_by_default = c.allow_default;
    link.info.stacksize = c.stacksize;
    std::vector<file_handle> inputs;
    // Points at the link field to fill next, so inputs are chained in table order. The order
    // matters: the scan case expects in1.o to be named and the executable in2.o after it to go
    // unreported.
    zorv **tail = &link.info.input_zorvs;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      std::string src = "  .text\n  nop\n";
      if (c.inputs[i].note != nullptr)
        src += std::string("  .section .note.GNU-stack,\"") + c.inputs[i].note + "\",@progbits\n";
      std::string name = "in" + std::to_string(i) + ".o";
      inputs.push_back(make_object(dir, name, "in" + std::to_string(i) + ".s", src));
      *tail = inputs.back().get();
      tail = &inputs.back()->link.next;
    }
    // Starts capturing after the inputs are assembled, so only messages from the sizing call are
    // counted.
    message_capture m;
    // A non-null start value, not dereferenced here, proves that the call itself clears the
    // pointer even when it fails.
    asection *interp = reinterpret_cast<asection *>(1);
    // With no names given and no dynamic sections made, the stack permissions are the part of this
    // step that the test can observe.
    bool ok = zorv_elf_size_dynamic_sections(out.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, &link.info, &interp);
    EXPECT_EQ(ok, c.ok) << c.label;
    EXPECT_EQ(interp, nullptr) << c.label;
    if (c.ok) EXPECT_EQ(elf_tdata(out.get())->output_part->stack_flags, c.flags) << c.label;
    // The counts must agree before messages are compared by index, and a row with an empty list
    // thereby demands silence.
    ASSERT_EQ(m.messages().size(), c.messages.size()) << c.label;
    for (size_t i = 0; i < c.messages.size(); ++i)
      EXPECT_NE(m.messages()[i].find(c.messages[i]), std::string::npos)
          << c.label << ": " << m.messages()[i];
    // The handles own the files, and the chain only borrows them. Unlinking first means that
    // closing one file does not leave another pointing at it.
    for (file_handle &f : inputs)
      f->link.next = nullptr;
  }
}

// ---------------------------------------------------------------------------
// The whole first sizing step: .dynamic entries in the prescribed order

TEST(ElfDynamicSizing, EntryOrderAndFlags) {
  struct sizing_case {
    const char *label;
    zorv_link_output_type output;
    // Selects the newer tags: RUNPATH in place of RPATH, and one FLAGS entry in place of BIND_NOW.
    bool new_dtags;
    uint64_t flags_1;
    std::vector<int64_t> tags;
    // Unused for the old-dtags row, which has no FLAGS entry to compare.
    uint64_t flags_value; // DT_FLAGS, when present
    uint64_t flags_1_after;
  };
  constexpr int64_t SONAME = 14, SYMBOLIC = 16, RPATH = 15, RUNPATH = 29, FILTER = 0x7fffffff,
                    AUXILIARY = 0x7ffffffd, AUDIT = 0x6ffffefc, DEPAUDIT = 0x6ffffefb, INIT = 12,
                    HASH = 4, GNU_HASH = 0x6ffffef5, STRTAB = 5, SYMTAB = 6, STRSZ = 10,
                    SYMENT = 11, FLAGS = 30, BIND_NOW = 24, FLAGS_1 = 0x6ffffffb;
  // FLAGS is 0xa because the preset 0x8 is joined by 0x2 for symbolic binding. For the executable,
  // flags_1 starts as 0x69 and loses 0x68, leaving 0x1, while the shared object keeps 0x68 whole.
  // AUXILIARY occurs twice because two auxiliary names are passed, and each gets its own entry.
  const sizing_case cases[] = {
      {"dso, old dtags",
       DSO,
       false,
       0x1,
       {SONAME, SYMBOLIC, RPATH, FILTER, AUXILIARY, AUXILIARY, AUDIT, DEPAUDIT, INIT, HASH,
        GNU_HASH, STRTAB, SYMTAB, STRSZ, SYMENT, BIND_NOW, FLAGS_1},
       0,
       0x1},
      {"dso, new dtags",
       DSO,
       true,
       0x68,
       {SONAME, SYMBOLIC, RUNPATH, FILTER, AUXILIARY, AUXILIARY, AUDIT, DEPAUDIT, INIT, HASH,
        GNU_HASH, STRTAB, SYMTAB, STRSZ, SYMENT, FLAGS, FLAGS_1},
       0xa,
       0x68},
      // Library-only DT_FLAGS_1 bits are dropped from an executable.
      {"exe",
       EXE,
       true,
       0x69,
       {SONAME, SYMBOLIC, RUNPATH, FILTER, AUXILIARY, AUXILIARY, AUDIT, DEPAUDIT, INIT, HASH,
        GNU_HASH, STRTAB, SYMTAB, STRSZ, SYMENT, FLAGS, FLAGS_1},
       0xa,
       0x1},
  };
  for (const sizing_case &c : cases) {
    dynamic_link d(c.output);
    file_handle out(zorv_openw(d.dir.path("out").c_str(), "elf64-little"));
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
    zorv_link_info &info = d.link.info;
    // Replaces the link's output with a real file opened for writing; dynobj remains the owner of
    // the dynamic sections.
    info.output_zorv = out.get();
    info.bind_symbolic = 1;
    info.new_dtags = c.new_dtags;
    info.emit_hash = 1;
    info.emit_gnu_hash = 1;
    info.dt_flags = 0x8; // -z now
    info.flags_1 = c.flags_1;
    // Keeps an interpreter section from being asked for, so interp stays null for the executable
    // row too.
    info.no_interp_section = 1;
    zorv *dynobj = d.dynobj.get();
    flagword flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_LINKER_CREATED;
    // The version sections are expected to exist before sizing, which decides whether to fill or
    // exclude them. They carry the linker-created flag because they are looked up as linker-made
    // sections.
    for (const char *name : {".gnu.version_d", ".gnu.version", ".gnu.version_r"})
      ASSERT_NE(zorv_make_section_anyway_with_flags(dynobj, name, flags), nullptr);
    asection *dynstr = zorv_make_section_anyway_with_flags(dynobj, ".dynstr", flags);
    dynstr->output_section = zorv_get_section_by_name(dynobj, ".rodata");
    // A regular definition of _init is what brings the INIT entry. Its non_elf flag is cleared so
    // that it counts as a symbol seen in an ELF input.
    elf_link_hash_entry *init = d.link.make("_init");
    init->root.type = zorv_link_hash_defined;
    init->root.u.def.section = zorv_get_section_by_name(dynobj, ".text");
    init->regular_definition = 1;
    init->non_elf = 0;
    // The list of auxiliary filters ends with a null pointer, not with a count.
    const char *aux[] = {"aux1.so", "aux2.so", nullptr};
    asection *interp = nullptr;
    ASSERT_TRUE(zorv_elf_size_dynamic_sections(out.get(), "libx.so.1", "/opt/lib", "filter.so",
                                               "audit.so", "depaudit.so", aux, &info, &interp))
        << c.label;
    EXPECT_EQ(interp, nullptr);
    EXPECT_EQ(d.tags(), c.tags) << c.label;
    auto e = d.entries();
    // Values are checked only for tags that are present. The vector comparison above already
    // decides which ones must be.
    for (auto &[tag, value] : e) {
      if (tag == FLAGS) EXPECT_EQ(value, c.flags_value) << c.label;
      if (tag == FLAGS_1) EXPECT_EQ(value, c.flags_1_after) << c.label;
      if (tag == SYMENT) EXPECT_EQ(value, 24u);
    }
    // The dropped bits are cleared in the link's own options as well, so later readers see the
    // same value as the FLAGS_1 entry.
    EXPECT_EQ(info.flags_1, c.flags_1_after) << c.label;
    // Holds for the old-dtags row too: symbolic binding is recorded in the options even when no
    // FLAGS entry is written.
    EXPECT_NE(info.dt_flags & 0x2, 0u); // DF_SYMBOLIC
    // Nothing versioned: .gnu.version goes.
    EXPECT_NE(zorv_get_linker_section(dynobj, ".gnu.version")->flags & SEC_EXCLUDE, 0u);
  }
}

// Checks how the requested number of spare entries is adjusted when relative relocation tags may
// still have to be added later.
TEST(ElfDynamicSizing, SpareEntriesHoldRelativeTags) {
  struct spare_case {
    bool relr;
    int spare;
    int expect;
  };
  // With relr the result is the larger of the request and 4, so 2 becomes 4 and 7 stays 7. Without
  // it the lower bound is 0, so -3 becomes 0 and 2 is kept.
  const spare_case cases[] = {{true, 0, 4},  {true, 2, 4},   {true, 7, 7},
                              {false, 2, 2}, {false, -3, 0}, {true, -1, 4}};
  for (const spare_case &c : cases) {
    int spare = c.spare;
    dynamic_link d(DSO);
    file_handle out(zorv_openw(d.dir.path("out").c_str(), "elf64-little"));
    ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
    zorv_link_info &info = d.link.info;
    info.output_zorv = out.get();
    info.enable_dt_relr = c.relr;
    info.spare_dynamic_tags = spare;
    for (const char *name : {".gnu.version_d", ".gnu.version", ".gnu.version_r"})
      zorv_make_section_anyway_with_flags(d.dynobj.get(), name, SEC_ALLOC | SEC_LINKER_CREATED);
    asection *interp = nullptr;
    ASSERT_TRUE(zorv_elf_size_dynamic_sections(out.get(), nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, &info, &interp));
    // Room for DT_RELACOUNT and the DT_RELR triple besides the closing
    // DT_NULL, and never a negative count.
    EXPECT_EQ(info.spare_dynamic_tags, c.expect) << spare;
  }
}

// ---------------------------------------------------------------------------
// TLS segment start and the index sections

TEST(ElfDynamicTls, FirstTlsSectionTakesTheStrictestAlignment) {
  temp_dir dir;
  // An assembled object plays the part of the output. Its sections are .tdata with power 1, .tbss
  // with power 5, then the ordinary .late with power 7, so picking the wrong range would show in
  // the alignment.
  file_handle out = make_object(dir, "out.o", "out.s", R"(
  .text
  nop
  .section .tdata,"awT",@progbits
  .p2align 1
  .short 1
  .section .tbss,"awT",@nobits
  .p2align 5
  .zero 4
  .section .late,"aw",@progbits
  .p2align 7
  .byte 1
)");
  elf_test_link link;
  asection *tdata = zorv_get_section_by_name(out.get(), ".tdata");
  // The call returns the first TLS section and also changes it: its alignment is raised so that
  // the segment starting there suits the later TLS sections.
  EXPECT_EQ(zorv_elf_link_find_tls_section(out.get(), &link.info), tdata);
  EXPECT_EQ(tdata->alignment_power, 5u); // not 7: the run of TLS sections ends at .late
  EXPECT_EQ(link.htab->tls_sec, tdata);

  file_handle plain = make_object(dir, "plain.o", "plain.s", "  .text\n  nop\n");
  EXPECT_EQ(zorv_elf_link_find_tls_section(plain.get(), &link.info), nullptr);
  // The same link is used again, so null here shows that a search without a result clears the
  // tls_sec left by the first one.
  EXPECT_EQ(link.htab->tls_sec, nullptr);
}

// The index section is the output section whose symbol section-relative dynamic relocations can
// use. The choice falls on the first allocated one that is neither excluded nor taken up by a
// linker-made section.
TEST(ElfDynamicIndexSections, FirstAllocatedNotOmitted) {
  struct index_case {
    const char *label;
    const char *exclude;     // an output section marked excluded
    const char *linker_made; // a linker-made section of dynobj sent to that output
    const char *expect;
  };
  const index_case cases[] = {
      {"first allocated", nullptr, nullptr, ".text"},
      {"excluded skipped", ".text", nullptr, ".data"},
      {"linker-made output omitted", nullptr, ".text", ".data"},
  };
  for (const index_case &c : cases) {
    dynamic_link d(DSO);
    file_handle out = make_object(d.dir, "out.o", "out.s", sections_source);
    if (c.exclude != nullptr) zorv_get_section_by_name(out.get(), c.exclude)->flags |= SEC_EXCLUDE;
    if (c.linker_made != nullptr) {
      // dynobj already has an ordinary .text from its source. This adds a second section of that
      // name, told apart by the linker-created flag, and sends it to the output section of the
      // same name. That connection is what makes the output section unsuitable.
      asection *s = zorv_make_section_anyway_with_flags(d.dynobj.get(), c.linker_made,
                                                        SEC_ALLOC | SEC_LINKER_CREATED);
      s->output_section = zorv_get_section_by_name(out.get(), c.linker_made);
    }
    // Stores its choice in the hash table and returns nothing, so the checks read
    // text_index_section.
    _zorv_elf_init_1_index_section(out.get(), &d.link.info);
    ASSERT_NE(d.link.htab->text_index_section, nullptr) << c.label;
    EXPECT_STREQ(d.link.htab->text_index_section->name, c.expect) << c.label;
    // Once chosen, only the index sections keep section symbols in .dynsym.
    EXPECT_FALSE(_zorv_elf_omit_section_dynsym_default(out.get(), &d.link.info,
                                                       d.link.htab->text_index_section));
    EXPECT_TRUE(_zorv_elf_omit_section_dynsym_default(
        out.get(), &d.link.info, zorv_get_section_by_name(out.get(), ".rodata")));
  }
}

// ---------------------------------------------------------------------------
// Stack size from a legacy symbol, mergeable sections

TEST(ElfDynamicStackSize, LegacySymbol) {
  // The legacy symbol, the stack size option and the default of 0x2000 can each supply the size.
  // The table fixes which one wins and when a message is due.
  struct size_case {
    const char *label;
    bool define;         // the symbol exists
    bool absolute;       // defined absolute (else in .data, or undefined when !define_value)
    bool undefined;      // the symbol is only referenced
    int64_t preset;      // stacksize before
    int64_t expect;      // stacksize after
    const char *message; // substring, or null
  };
  // An absolute symbol supplies 0x4000 when no size was given. If 0x8000 was given, that stands
  // and the clash is reported. A symbol in .data is reported and ignored, so the default 0x2000
  // applies. An undefined reference does not count as set: 0x3000 stands without a message.
  const size_case cases[] = {
      {"absolute symbol", true, true, false, 0, 0x4000, nullptr},
      {"no symbol: default", false, false, false, 0, 0x2000, nullptr},
      {"already given", true, true, false, 0x8000, 0x8000,
       "stack size specified and __stack_size set"},
      {"not absolute", true, false, false, 0, 0x2000, "__stack_size not absolute"},
      {"undefined gets defined", true, false, true, 0x3000, 0x3000, nullptr},
  };
  for (const size_case &c : cases) {
    dynamic_link d(EXE);
    d.link.info.stacksize = c.preset;
    // Stays null in the row without a symbol, which is why the symbol checks at the end are
    // guarded.
    elf_link_hash_entry *h = nullptr;
    if (c.define) {
      h = d.link.make("__stack_size");
      if (c.undefined) {
        h->root.type = zorv_link_hash_undefined;
      } else {
        h->root.type = zorv_link_hash_defined;
        h->root.u.def.section =
            c.absolute ? zorv_abs_section_ptr : zorv_get_section_by_name(d.dynobj.get(), ".data");
        h->root.u.def.value = 0x4000;
        h->regular_definition = 1;
      }
    }
    message_capture m;
    // A conflicting or unsuitable symbol yields a message but not a failure, so the call succeeds
    // for all rows.
    ASSERT_TRUE(zorv_elf_stack_segment_size(d.dynobj.get(), &d.link.info, "__stack_size", 0x2000))
        << c.label;
    EXPECT_EQ(d.link.info.stacksize, c.expect) << c.label;
    if (c.message != nullptr) {
      ASSERT_EQ(m.messages().size(), 1u) << c.label;
      EXPECT_NE(m.messages()[0].find(c.message), std::string::npos) << m.messages()[0];
    } else {
      EXPECT_TRUE(m.messages().empty()) << c.label;
    }
    if (h != nullptr) {
      EXPECT_EQ(h->type, unsigned(STT_OBJECT)) << c.label;
      // A program that merely refers to the symbol gets it defined with the final size, so it can
      // read the value in use.
      if (c.undefined) {
        EXPECT_EQ(h->root.type, zorv_link_hash_defined);
        EXPECT_EQ(h->root.u.def.value, zorv_vma(c.expect));
        EXPECT_TRUE(h->regular_definition);
      }
    }
  }
}

TEST(ElfDynamicMerge, MergeableInputsAreHandedToTheMerger) {
  dynamic_link d(EXE);
  // The flags make a mergeable section of strings with one-byte units. The text has 11 characters
  // and its terminator makes 12, the size expected for the one copy kept.
  const char *src = "  .section .rodata.str1.1,\"aMS\",@progbits,1\n  .asciz \"shared text\"\n";
  file_handle a = make_object(d.dir, "a.o", "a.s", src);
  file_handle b = make_object(d.dir, "b.o", "b.s", src);
  file_handle gone = make_object(d.dir, "c.o", "c.s", src);
  temp_dir &dir = d.dir;
  file_handle out(zorv_openw(dir.path("out").c_str(), "elf64-little"));
  ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
  // The first two inputs share this output section, which lets their equal strings be merged
  // across files.
  asection *osec = zorv_make_section_anyway_with_flags(out.get(), ".rodata", SEC_ALLOC);
  d.link.info.output_zorv = out.get();
  // The merger finds its inputs by walking this chain, so all three files must be on it, including
  // the one whose section is discarded.
  d.link.info.input_zorvs = a.get();
  a->link.next = b.get();
  b->link.next = gone.get();
  asection *sa = zorv_get_section_by_name(a.get(), ".rodata.str1.1");
  asection *sb = zorv_get_section_by_name(b.get(), ".rodata.str1.1");
  asection *sc = zorv_get_section_by_name(gone.get(), ".rodata.str1.1");
  sa->output_section = osec;
  sb->output_section = osec;
  sc->output_section = zorv_abs_section_ptr; // discarded
  ASSERT_TRUE(_zorv_elf_merge_sections(out.get(), &d.link.info));
  EXPECT_EQ(sa->sec_info_type, SEC_INFO_TYPE_MERGE);
  EXPECT_EQ(sb->sec_info_type, SEC_INFO_TYPE_MERGE);
  EXPECT_NE(elf_section_data_of(sa)->sec_info, nullptr);
  // A discarded section is left out of merging and keeps no merge data, although its file is on
  // the chain like the others.
  EXPECT_EQ(sc->sec_info_type, SEC_INFO_TYPE_NONE);
  EXPECT_EQ(elf_section_data_of(sc)->sec_info, nullptr);
  // The duplicate string is kept once, in the first section of the group.
  EXPECT_EQ(sa->size, zorv_vma(12));
  // All of the second section's content is a duplicate, so nothing of it remains and it is
  // excluded from the output.
  EXPECT_NE(sb->flags & SEC_EXCLUDE, 0u);
  // The handles close the files one by one, so the chain is taken apart first.
  a->link.next = nullptr;
  b->link.next = nullptr;
  // The merge state lives in the output's memory: release it before the output.
  _zorv_merge_sections_free(d.link.htab->merge_info);
  // out is destroyed before d, so the hash table's teardown comes after the merge state's memory
  // is gone. Clearing the pointer keeps that teardown from releasing it again.
  d.link.htab->merge_info = nullptr;
}

// ---------------------------------------------------------------------------
// Symbol flags before the back end sees a symbol

TEST(ElfDynamicFixFlags, Cases) {
  struct fix_case {
    const char *label;
    zorv_link_output_type output;
    zorv_link_hash_type type;
    // True for an entry first created by something other than an ELF input. Its reference flag is
    // then an output to be worked out, not a value set beforehand.
    bool non_elf;
    bool shared_reference;
    unsigned visibility;
    int64_t symtab_index;
    unsigned versioned;
    bool regular_definition;
    bool export_dynamic;
    // Takes three values: 1 asks for dynamic weak references, 0 for none, and -1 leaves the choice
    // open.
    int dynamic_undefined_weak;
    // Expected afterwards.
    bool regular_reference;
    bool forced_local;
    bool dynamic;
  };
  // An undefined symbol from a non-ELF input gains a regular reference, and it becomes dynamic if
  // a library refers to it as well; one only looked up gains nothing. With dynamic_undefined_weak
  // 1 a weak symbol becomes dynamic only if a regular object refers to it, and with 0 it is made
  // local. A hidden version is made local in an executable unless symbols are exported.
  const fix_case cases[] = {
      {"first seen outside ELF, undefined", DSO, zorv_link_hash_undefined, true, false, STV_DEFAULT,
       -1, 0, false, false, -1, true, false, false},
      {"first seen outside ELF, used by a library", DSO, zorv_link_hash_undefined, true, true,
       STV_DEFAULT, -1, 0, false, false, -1, true, false, true},
      {"only looked up", DSO, zorv_link_hash_new, true, false, STV_DEFAULT, -1, 0, false, false, -1,
       false, false, false},
      {"definition was discarded", DSO, zorv_link_hash_undefined, false, false, STV_DEFAULT, -3, 0,
       false, false, -1, false, true, false},
      {"hidden weak reference", DSO, zorv_link_hash_undefweak, false, false, STV_HIDDEN, -1, 0,
       false, false, -1, false, true, false},
      {"weak reference, -z dynamic-undefined-weak", PIE, zorv_link_hash_undefweak, false, false,
       STV_DEFAULT, -1, 0, false, false, 1, true, false, true},
      {"unreferenced weak, -z dynamic-undefined-weak", PIE, zorv_link_hash_undefweak, false, false,
       STV_DEFAULT, -1, 0, false, false, 1, false, false, false},
      {"weak reference made local", EXE, zorv_link_hash_undefweak, false, false, STV_DEFAULT, -1, 0,
       false, false, 0, false, true, false},
      {"hidden version in an executable", EXE, zorv_link_hash_defined, false, false, STV_DEFAULT,
       -1, elf_versioned_hidden, true, false, -1, false, true, false},
      {"hidden version, exported", EXE, zorv_link_hash_defined, false, false, STV_DEFAULT, -1,
       elf_versioned_hidden, true, true, -1, false, false, false},
  };
  for (const fix_case &c : cases) {
    dynamic_link d(c.output);
    d.link.info.export_dynamic = c.export_dynamic;
    d.link.info.dynamic_undefined_weak = c.dynamic_undefined_weak;
    elf_link_hash_entry *h = d.link.make("sym");
    h->root.type = c.type;
    // Only the defined rows need a section, type and size; the other hash types have no definition
    // to fill in.
    if (c.type == zorv_link_hash_defined) {
      h->root.u.def.section = zorv_get_section_by_name(d.dynobj.get(), ".text");
      h->type = STT_FUNC;
      h->size = 4;
    }
    h->non_elf = c.non_elf;
    h->shared_reference = c.shared_reference;
    h->other = c.visibility;
    h->symtab_index = c.symtab_index;
    h->versioned = c.versioned;
    h->regular_definition = c.regular_definition;
    // Entries seen in ELF inputs bring their reference flag along.
    if (!c.non_elf) h->regular_reference = c.regular_reference;
    // The argument carries the link in and a failure flag out. Both the return value and the flag
    // are checked, since a caller walking the whole table needs the flag to tell an error from a
    // normal end.
    elf_info_failed eif{&d.link.info, false};
    EXPECT_TRUE(_zorv_elf_adjust_dynamic_symbol(h, &eif)) << c.label;
    EXPECT_FALSE(eif.failed) << c.label;
    EXPECT_EQ(bool(h->regular_reference), c.regular_reference) << c.label;
    EXPECT_EQ(bool(h->forced_local), c.forced_local) << c.label;
    EXPECT_EQ(h->dynsym_index != -1, c.dynamic) << c.label;
    // Nothing here needs a PLT entry.
    EXPECT_EQ(h->plt.offset, d.link.htab->init_plt_offset.offset) << c.label;
  }
}

// ---------------------------------------------------------------------------
// Script assignments and start/stop symbols

TEST(ElfDynamicAssignment, ProvideOverSharedDefinition) {
  dynamic_link d(EXE);
  elf_link_hash_entry *h = d.link.make("x");
  h->root.type = zorv_link_hash_defined;
  h->root.u.def.section = zorv_get_section_by_name(d.dynobj.get(), ".data");
  // Only the shared definition bit is set, so the definition belongs to a library and a PROVIDE
  // may override it.
  h->shared_definition = 1;
  // The contents do not matter; the address merely gives the version pointer something to be
  // cleared from.
  Elf_Internal_Verdef verdef{};
  h->version.verdef = &verdef;
  ASSERT_TRUE(
      zorv_elf_record_link_assignment(d.link.info.output_zorv, &d.link.info, "x", true, false));
  // The library's definition is withdrawn so that the script's value can take its place, while
  // regular_definition already announces the coming one. The version data described the library's
  // symbol and has to go with it.
  EXPECT_EQ(h->root.type, zorv_link_hash_undefined);
  EXPECT_EQ(h->version.verdef, nullptr);
  EXPECT_TRUE(h->regular_definition);
  // Marked as in use, so section garbage collection does not treat the script's symbol as
  // unreferenced.
  EXPECT_TRUE(h->gc_mark);
  // A PROVIDE of an unknown name creates nothing and succeeds.
  EXPECT_TRUE(zorv_elf_record_link_assignment(d.link.info.output_zorv, &d.link.info, "nobody", true,
                                              false));
  // lookup does not create entries, so null proves that the PROVIDE left none behind.
  EXPECT_EQ(d.link.lookup("nobody"), nullptr);
}

TEST(ElfDynamicAssignment, HiddenDynamicBecomesForcedLocal) {
  dynamic_link d(DSO);
  elf_link_hash_entry *h = d.link.make("y");
  h->root.type = zorv_link_hash_undefined;
  // The symbol is already dynamic when the hidden assignment arrives, so the call must make it
  // local after the fact and not just avoid exporting it.
  h->dynsym_index = 2;
  ASSERT_TRUE(
      zorv_elf_record_link_assignment(d.link.info.output_zorv, &d.link.info, "y", false, true));
  EXPECT_EQ(elf_entry_visibility(h), STV_HIDDEN);
  EXPECT_TRUE(h->forced_local);
  // A plain assignment in a shared object is exported.
  ASSERT_TRUE(
      zorv_elf_record_link_assignment(d.link.info.output_zorv, &d.link.info, "z", false, false));
  // Nothing made "z" beforehand: unlike a PROVIDE, a plain assignment creates the entry.
  elf_link_hash_entry *z = d.link.lookup("z");
  ASSERT_NE(z, nullptr);
  EXPECT_NE(z->dynsym_index, -1);
  // Offset 0 in an ELF string table is the empty name, so a nonzero index shows that the name was
  // entered in the dynamic string table.
  EXPECT_NE(z->dynstr_index, 0u);
}

// A start/stop symbol is defined only where something already refers to it and no real definition
// exists. The cases check this together with the resulting visibility and dynamic index.
TEST(ElfDynamicStartStop, Cases) {
  struct ss_case {
    const char *name;
    zorv_link_hash_type type;
    bool shared_ref;
    int start_stop_visibility;
    bool defined;
    unsigned visibility;
    bool dynamic;
  };
  // The weak __stop_foo row becomes dynamic because a shared library refers to it. __start_bar
  // takes visibility 3, STV_PROTECTED, from the option. A common symbol already has a definition
  // of its own, so it is refused.
  const ss_case cases[] = {
      {"__start_foo", zorv_link_hash_undefined, false, 0, true, STV_DEFAULT, false},
      {"__stop_foo", zorv_link_hash_undefweak, true, 0, true, STV_DEFAULT, true},
      {"__start_bar", zorv_link_hash_undefined, false, 3, true, STV_PROTECTED, false},
      {".startof.baz", zorv_link_hash_undefined, false, 0, true, STV_DEFAULT, false},
      {"__start_common", zorv_link_hash_common, false, 0, false, STV_DEFAULT, false},
  };
  for (const ss_case &c : cases) {
    dynamic_link d(DSO);
    d.link.info.start_stop_visibility = c.start_stop_visibility;
    asection *data = zorv_get_section_by_name(d.dynobj.get(), ".data");
    elf_link_hash_entry *h = d.link.make(c.name);
    h->root.type = c.type;
    h->shared_reference = c.shared_ref;
    zorv_link_hash_entry *r = zorv_elf_define_start_stop(&d.link.info, c.name, data);
    EXPECT_EQ(r != nullptr, c.defined) << c.name;
    // A refused symbol has no section or start/stop data to look at.
    if (!c.defined) continue;
    EXPECT_EQ(h->root.type, zorv_link_hash_defined);
    EXPECT_EQ(h->root.u.def.section, data);
    EXPECT_TRUE(h->start_stop);
    EXPECT_EQ(h->link_extra.start_stop_section, data);
    // Names starting with a dot are made local outright, so the visibility option is not what
    // decides for them.
    if (c.name[0] == '.')
      EXPECT_TRUE(h->forced_local) << c.name;
    else
      EXPECT_EQ(elf_entry_visibility(h), c.visibility) << c.name;
    EXPECT_EQ(h->dynsym_index != -1, c.dynamic) << c.name;
  }
  // A name without a hash entry gives null: the function serves existing references and does not
  // create a symbol.
  dynamic_link d(DSO);
  EXPECT_EQ(zorv_elf_define_start_stop(&d.link.info, "__start_missing",
                                       zorv_get_section_by_name(d.dynobj.get(), ".data")),
            nullptr);
}

// ---------------------------------------------------------------------------
// Linker-made sections

TEST(ElfDynamicSections, GotMadeOnceWithHeaderAndSymbol) {
  dynamic_link d(EXE);
  ASSERT_TRUE(_zorv_elf_create_got_section(d.dynobj.get(), &d.link.info));
  elf_link_hash_table *htab = d.link.htab;
  ASSERT_NE(htab->sgot, nullptr);
  ASSERT_NE(htab->srelgot, nullptr);
  EXPECT_STREQ(htab->srelgot->name, ".rela.got");
  const elf_backend_data *bed = get_elf_backend_data(d.dynobj.get());
  // The reserved header entries go into .got.plt on targets that have one and into .got otherwise.
  // The header size and the GOT symbol are checked against whichever section holds them.
  asection *holder = bed->want_got_plt ? htab->sgotplt : htab->sgot;
  EXPECT_EQ(holder->size, bed->got_header_size);
  ASSERT_NE(htab->hgot, nullptr);
  EXPECT_EQ(htab->hgot->root.u.def.section, holder);
  // The GOT symbol marks the very start of that section, header included.
  EXPECT_EQ(htab->hgot->root.u.def.value, 0u);
  EXPECT_EQ(elf_entry_visibility(htab->hgot), STV_HIDDEN);
  asection *got = htab->sgot;
  // Several parts of the linker may ask for the GOT, so a second call must succeed and keep the
  // section that others already point to.
  ASSERT_TRUE(_zorv_elf_create_got_section(d.dynobj.get(), &d.link.info));
  EXPECT_EQ(htab->sgot, got);
}

// Checks the PLT, GOT and copy-relocation sections for the three output types, along with the one
// difference between them.
TEST(ElfDynamicSections, TargetSectionsByOutputType) {
  for (zorv_link_output_type type : {EXE, PIE, DSO}) {
    dynamic_link d(type);
    ASSERT_TRUE(_zorv_elf_create_target_dynamic_sections(d.dynobj.get(), &d.link.info));
    elf_link_hash_table *htab = d.link.htab;
    ASSERT_NE(htab->splt, nullptr);
    EXPECT_NE(htab->splt->flags & SEC_CODE, 0u);
    EXPECT_STREQ(htab->srelplt->name, ".rela.plt");
    // The GOT was not requested separately: creating the target's dynamic sections makes it as
    // well.
    EXPECT_NE(htab->sgot, nullptr);
    ASSERT_NE(htab->sdynbss, nullptr);
    // Compared exactly, because a contents or load flag here would give .dynbss space in the file,
    // while it only reserves zeroed memory for the copies.
    EXPECT_EQ(htab->sdynbss->flags, flagword(SEC_ALLOC | SEC_LINKER_CREATED));
    // Copy relocations exist only in executables.
    EXPECT_EQ(htab->srelbss != nullptr, type != DSO) << output_name(type);
  }
}

} // namespace
