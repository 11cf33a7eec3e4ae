// Indirect functions: the sections made for them by output type, and the
// sizing of one indirect function's PLT entry, GOT slot and relocations.
#include "objfile/elf/elf-ifunc.h"

#include "objfile/core/section.h"
#include "tests/unit/objfile/elflink/elflink_table_fixture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

using namespace elflink_table_fixture;

// Checks how indirect functions get their sections and how one symbol's PLT entry, GOT slot and
// relocations are sized. Each link pairs a hash table with an object built from assembly, which
// serves as its dynobj and owns every section made here. A sizing test sets up sections, makes a
// symbol with ifunc(), raises the reference counts it needs, calls the allocator, then reads
// offsets from the symbol and sizes from the table's sections. Whether make_dynamic_sections() ran
// decides if .plt or .iplt is available, so it has to come before sizing.
struct ifunc_link {
  temp_dir dir;
  // Declared first so it closes last, after the table.
  file_handle dynobj;
  elf_test_link link;
  const elf_backend_data *bed = nullptr;

  // The output type is set first, since both section creation and sizing take their choices from
  // link.info. The captured front-end lines are shared between links, so they are emptied here to
  // keep one test's messages out of the next.
  explicit ifunc_link(zorv_link_output_type type) {
    link.info.output_type = type;
    link.info.callbacks = &front_end_callbacks;
    front_end_lines().clear();
    dynobj = make_object(dir, "dyn.o", "dyn.s", sections_source);
    // The table borrows the pointer, while the dynobj handle keeps ownership.
    link.htab->dynobj = dynobj.get();
    bed = get_elf_backend_data(dynobj.get());
  }
  asection *make(const char *name) {
    return zorv_make_section_anyway_with_flags(dynobj.get(), name, SEC_ALLOC | SEC_LOAD);
  }
  // The sections of a dynamic link: .plt, .got.plt, .rela.plt, .got, .rela.got.
  void make_dynamic_sections() {
    // These five table fields are what sizing looks at to tell a dynamic link from a static one. A
    // test that skips this call leaves them unset, which sends PLT entries to .iplt.
    elf_link_hash_table *htab = link.htab;
    htab->splt = make(".plt");
    htab->sgotplt = make(".got.plt");
    htab->srelplt = make(".rela.plt");
    htab->sgot = make(".got");
    htab->srelgot = make(".rela.got");
  }
  // Makes a defined, regularly referenced indirect function in the object's .text. Both counts
  // start at zero, meaning no call and no GOT use, so a test raises just the ones it is about.
  // Sizing then leaves its answer in the offset of the same got and plt members.
  elf_link_hash_entry *ifunc(const char *name) {
    elf_link_hash_entry *h = link.make(name);
    h->type = STT_GNU_IFUNC;
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = zorv_get_section_by_name(dynobj.get(), ".text");
    h->regular_definition = 1;
    h->regular_reference = 1;
    h->got.refcount = 0;
    h->plt.refcount = 0;
    return h;
  }
};

// All bits set, the offset that means no entry was given. Zero can't serve, because it is the
// valid offset of the first entry.
constexpr zorv_vma no_slot = ~zorv_vma(0);

// A PIC output gets a single relocation section, while a position-dependent one gets its own PLT,
// GOT part and PLT relocations.
TEST(ElfIfuncSections, ByOutputType) {
  struct section_case {
    zorv_link_output_type type;
    bool pic;
  };
  for (section_case c :
       {section_case{zorv_link_output_executable, false}, section_case{zorv_link_output_pie, true},
        section_case{zorv_link_output_shared, true}}) {
    // A new link for each case, so sections made for one output type can't satisfy the checks of
    // the next.
    ifunc_link l(c.type);
    elf_link_hash_table *htab = l.link.htab;
    ASSERT_TRUE(_zorv_elf_create_ifunc_sections(l.dynobj.get(), &l.link.info));
    if (c.pic) {
      ASSERT_NE(htab->irelifunc, nullptr);
      EXPECT_STREQ(htab->irelifunc->name, ".rela.ifunc");
      EXPECT_NE(htab->irelifunc->flags & SEC_READONLY, 0u);
      // The field is a power of two: 3 means 8-byte alignment.
      EXPECT_EQ(htab->irelifunc->alignment_power, 3u);
      EXPECT_EQ(htab->iplt, nullptr);
      EXPECT_EQ(htab->igotplt, nullptr);
    } else {
      ASSERT_NE(htab->iplt, nullptr);
      EXPECT_STREQ(htab->iplt->name, ".iplt");
      EXPECT_NE(htab->iplt->flags & SEC_CODE, 0u);
      EXPECT_EQ(htab->iplt->alignment_power, l.bed->plt_alignment);
      EXPECT_STREQ(htab->irelplt->name, ".rela.iplt");
      // The name follows the back end: one that keeps a separate GOT part for the PLT gets
      // .igot.plt, otherwise .igot.
      EXPECT_STREQ(htab->igotplt->name, l.bed->want_got_plt ? ".igot.plt" : ".igot");
      EXPECT_EQ(htab->irelifunc, nullptr);
    }
    // A second call makes nothing more.
    asection *last = l.dynobj->section_last;
    // The last pointer shows that nothing was appended, and the count covers an insertion
    // elsewhere in the list.
    unsigned count = l.dynobj->section_count;
    ASSERT_TRUE(_zorv_elf_create_ifunc_sections(l.dynobj.get(), &l.link.info));
    EXPECT_EQ(l.dynobj->section_last, last);
    EXPECT_EQ(l.dynobj->section_count, count);
  }
}

// Sizes for a PLT entry, a PLT header and a GOT entry.
constexpr unsigned entry = 16, header = 32, got_entry = 8;

// With no .plt in the table, the entry, its GOT slot and its relocation go to the .iplt group.
TEST(ElfIfuncSizing, StaticExecutableCallGoesToIplt) {
  ifunc_link l(zorv_link_output_executable);
  ASSERT_TRUE(_zorv_elf_create_ifunc_sections(l.dynobj.get(), &l.link.info));
  elf_link_hash_entry *h = l.ifunc("f");
  h->plt.refcount = 1;
  elf_dyn_relocs *head = nullptr;
  ASSERT_TRUE(
      _zorv_elf_allocate_ifunc_dyn_relocs(&l.link.info, h, &head, entry, header, got_entry, false));
  elf_link_hash_table *htab = l.link.htab;
  EXPECT_EQ(h->plt.offset, 0u); // no header in .iplt
  EXPECT_EQ(htab->iplt->size, entry);
  EXPECT_EQ(htab->igotplt->size, got_entry);
  // One 64-bit RELA record: three 8-byte fields, 24 bytes.
  EXPECT_EQ(htab->irelplt->size, 24u);
  EXPECT_EQ(htab->irelplt->reloc_count, 1u);
  // The slot used by the PLT entry is counted in igotplt. The symbol's own got stays empty because
  // its GOT count was zero.
  EXPECT_EQ(h->got.offset, no_slot);

  // A second one follows it.
  elf_link_hash_entry *g = l.ifunc("g");
  g->plt.refcount = 2;
  ASSERT_TRUE(
      _zorv_elf_allocate_ifunc_dyn_relocs(&l.link.info, g, &head, entry, header, got_entry, false));
  // The offset is the section's size before the entry is added: f left .iplt at 16, so g starts
  // there.
  EXPECT_EQ(g->plt.offset, entry);
}

// A symbol that no regular object refers to must drop its pending dynamic relocations as well as
// any claim to PLT or GOT space.
TEST(ElfIfuncSizing, UnreferencedGetsNothing) {
  ifunc_link l(zorv_link_output_shared);
  l.make_dynamic_sections();
  ASSERT_TRUE(_zorv_elf_create_ifunc_sections(l.dynobj.get(), &l.link.info));
  elf_link_hash_entry *h = l.ifunc("f");
  h->regular_reference = 0;
  // One pending relocation from .text, so that the emptied list checked below is a result of the
  // call and not its starting state.
  elf_dyn_relocs node{nullptr, h->root.u.def.section, 1, 0};
  elf_dyn_relocs *head = &node;
  // The table's initial offsets are set before sizing because the symbol is expected to end up
  // with these values.
  l.link.htab->init_got_offset.offset = no_slot;
  l.link.htab->init_plt_offset.offset = no_slot;
  ASSERT_TRUE(
      _zorv_elf_allocate_ifunc_dyn_relocs(&l.link.info, h, &head, entry, header, got_entry, true));
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(h->got.offset, no_slot);
  EXPECT_EQ(h->plt.offset, no_slot);
  EXPECT_EQ(l.link.htab->splt->size, 0u);
}

TEST(ElfIfuncSizing, GotSlotByOutputType) {
  // The first three fields are inputs and slot is the expected result: whether the symbol gets a
  // .got entry of its own besides the one used by its PLT entry.
  struct got_case {
    zorv_link_output_type type;
    bool dynamic;
    bool pointer_equality;
    bool slot;
  };
  const got_case cases[] = {
      // A PIE whose code also takes the address pc-relatively (the PLT
      // entry) needs a slot holding that same address, relocated.
      {zorv_link_output_pie, false, true, true},
      {zorv_link_output_pie, true, true, true},
      // Without a pointer comparison it reads the PLT's GOT part.
      {zorv_link_output_pie, false, false, false},
      {zorv_link_output_shared, true, false, true},
      {zorv_link_output_shared, false, false, false},
      // A hidden one whose address the library's code takes.
      {zorv_link_output_shared, false, true, true},
      {zorv_link_output_executable, false, true, true},
      {zorv_link_output_executable, false, false, false},
  };
  for (const got_case &c : cases) {
    ifunc_link l(c.type);
    l.make_dynamic_sections();
    ASSERT_TRUE(_zorv_elf_create_ifunc_sections(l.dynobj.get(), &l.link.info));
    elf_link_hash_entry *h = l.ifunc("f");
    // Both counts are raised, so the symbol always needs a PLT entry and the open question is
    // where its GOT references read from.
    h->plt.refcount = 1;
    h->got.refcount = 1;
    // An index of -1 marks a symbol that is not in the dynamic symbol table.
    h->dynsym_index = c.dynamic ? 1 : -1;
    h->pointer_equality_needed = c.pointer_equality;
    elf_dyn_relocs *head = nullptr;
    ASSERT_TRUE(_zorv_elf_allocate_ifunc_dyn_relocs(&l.link.info, h, &head, entry, header,
                                                    got_entry, false));
    elf_link_hash_table *htab = l.link.htab;
    std::string label = std::to_string(c.type) + " dyn=" + std::to_string(c.dynamic);
    // The normal .plt gets its header before the first entry.
    EXPECT_EQ(h->plt.offset, header) << label;
    // With these sizes the header takes 0 to 31 and the entry 32 to 47, so .plt ends at 48.
    EXPECT_EQ(htab->splt->size, header + entry) << label;
    EXPECT_EQ(htab->srelplt->size, 24u) << label;
    if (c.slot) {
      EXPECT_EQ(h->got.offset, 0u) << label;
      EXPECT_EQ(htab->sgot->size, got_entry) << label;
      // Only a PIC output relocates the slot.
      bool pic = c.type != zorv_link_output_executable;
      // In a position-dependent executable the address is fixed at link time, so the slot takes
      // space in .got but none in .rela.got.
      EXPECT_EQ(htab->srelgot->size, pic ? 24u : 0u) << label;
    } else {
      EXPECT_EQ(h->got.offset, no_slot) << label;
      EXPECT_EQ(htab->sgot->size, 0u) << label;
    }
  }
}

// Pointers to the function stored in data need a dynamic relocation each, and these are counted in
// .rela.ifunc even though no PLT entry or GOT slot is made.
TEST(ElfIfuncSizing, DataReferencesInPicOutput) {
  ifunc_link l(zorv_link_output_shared);
  l.make_dynamic_sections();
  ASSERT_TRUE(_zorv_elf_create_ifunc_sections(l.dynobj.get(), &l.link.info));
  elf_link_hash_entry *h = l.ifunc("f");
  asection *data = zorv_get_section_by_name(l.dynobj.get(), ".data");
  // Two nodes with 2 and 1 relocations, none PC-relative. Sizing has to add up the whole list: 3
  // relocations of 24 bytes make 72.
  elf_dyn_relocs second{nullptr, data, 1, 0};
  elf_dyn_relocs first{&second, data, 2, 0};
  elf_dyn_relocs *head = &first;
  ASSERT_TRUE(
      _zorv_elf_allocate_ifunc_dyn_relocs(&l.link.info, h, &head, entry, header, got_entry, true));
  elf_link_hash_table *htab = l.link.htab;
  EXPECT_TRUE(h->non_got_reference);
  EXPECT_TRUE(htab->ifunc_resolvers);
  // The list is kept, unlike for an unreferenced symbol, since its relocations are still wanted in
  // the output.
  EXPECT_EQ(head, &first);
  EXPECT_EQ(htab->irelifunc->size, 3u * 24);
  EXPECT_EQ(htab->irelifunc->reloc_count, 3u);
  // Without a PC-relative reference and with the PLT avoided: no PLT entry.
  EXPECT_EQ(htab->splt->size, 0u);
}

TEST(ElfIfuncSizing, Failures) {
  // The GOT is needed but missing: refused instead of followed.
  {
    ifunc_link l(zorv_link_output_executable);
    // Without make_dynamic_sections() the table has no .got, yet the count below asks for a slot.
    ASSERT_TRUE(_zorv_elf_create_ifunc_sections(l.dynobj.get(), &l.link.info));
    elf_link_hash_entry *h = l.ifunc("f");
    h->got.refcount = 1;
    elf_dyn_relocs *head = nullptr;
    // Cleared so that the error read afterwards comes from this call.
    zorv_clear_error();
    EXPECT_FALSE(_zorv_elf_allocate_ifunc_dyn_relocs(&l.link.info, h, &head, entry, header,
                                                     got_entry, true));
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  }
  // A dynamic IFUNC whose address must equal in a position-dependent executable.
  {
    ifunc_link l(zorv_link_output_executable);
    l.make_dynamic_sections();
    elf_link_hash_entry *h = l.ifunc("shared_f");
    // Turns the symbol into one defined elsewhere: undefined here, with a dynamic index. The owner
    // must be set along with the type, because the message takes the file name dyn.o from it.
    h->regular_definition = 0;
    h->root.type = zorv_link_hash_undefined;
    h->root.u.undef.owner = l.dynobj.get();
    h->dynsym_index = 1;
    h->pointer_equality_needed = 1;
    h->plt.refcount = 1;
    elf_dyn_relocs *head = nullptr;
    front_end_lines().clear();
    EXPECT_FALSE(_zorv_elf_allocate_ifunc_dyn_relocs(&l.link.info, h, &head, entry, header,
                                                     got_entry, false));
    ASSERT_EQ(front_end_lines().size(), 1u);
    // A substring search, so text placed before the message does not matter.
    EXPECT_NE(front_end_lines()[0].find(
                  "dynamic STT_GNU_IFUNC symbol `shared_f' with pointer equality in "
                  "`dyn.o' can not be used when making an executable; recompile with "
                  "-fPIE and relink with -pie"),
              std::string::npos)
        << front_end_lines()[0];
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  }
}

} // namespace
