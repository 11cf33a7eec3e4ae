// Layout of ELF outputs: section headers made from sections, their
// numbering (groups first, each section followed by its relocation
// sections, the tables last, extended numbering past 0xff00), the links
// between headers, and the file positions of a relocatable file.
#include "objfile/elf/elf-layout.h"

#include "objfile/core/linker.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elf-write.h"
#include "tests/unit/objfile/elf/elf_fixture.h"
#include "tests/unit/objfile/elf/elf_out_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace elf_fixture;
using namespace elf_out_fixture;

namespace {

// SEC_RELOC is part of this set, so a section made with it gets a relocation section of its own
// and every later index moves up by one. Tests that don't want that mask the bit out.
constexpr flagword code_flags =
    SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS | SEC_RELOC;
constexpr flagword data_flags = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;

// The header lives inside the section's ELF data, so the same pointer serves to preset a type or
// flag before the layout and to read the result after it.
Elf_Internal_Shdr *header_of(asection *sec) {
  return &elf_section_data_of(sec)->this_hdr;
}

// An output of the 64-bit RISC-V target in a temporary directory.
struct output_fixture {
  // dir comes before path because path's initializer calls it. Members are destroyed after the
  // destructor's body has run, so the directory is still there when the file is closed.
  temp_dir dir;
  std::string path = dir.path("out.o");
  built_output out;
  // Assertions of the ASSERT kind return from the function and can't be used in a constructor, so
  // a failed creation is only recorded here and the test body goes on with a null zfile.
  output_fixture(flagword flags = 0, const char *target = "elf64-littleriscv") {
    out.zfile = create_output(path, target, flags);
    EXPECT_NE(out.zfile, nullptr);
  }
  // A null zfile means that creation failed or that close() has already run.
  ~output_fixture() {
    if (out.zfile != nullptr) zorv_close(out.zfile);
  }
  zorv *zfile() const { return out.zfile; }
  // Closes early so that a test can check the result and read the finished file at path. The
  // pointer is cleared to keep the destructor from closing the file a second time, so zfile()
  // returns null from here on.
  bool close() {
    bool ok = zorv_close(out.zfile);
    out.zfile = nullptr;
    return ok;
  }
};

// ---------------------------------------------------------------------------
// Numbering

TEST(elf_layout, numbers_groups_first_then_sections_with_their_relocations_then_tables) {
  // The sections are made in an order that differs from the expected numbering: .group is created
  // fourth but must get index 1, ahead of .text.
  output_fixture f;
  built_output &o = f.out;
  asection *text = o.section(".text", code_flags, 8, 2);
  asection *data = o.section(".data", data_flags, 4, 2);
  asection *member = o.section(".text.f", code_flags & ~flagword(SEC_RELOC), 4, 2);
  asection *group = o.section(".group", SEC_GROUP | SEC_HAS_CONTENTS, 8, 2);
  // The fifth section differs from the group above only by SEC_LINKER_CREATED. The layout must
  // take it off the list, which brings section_count from 5 down to 4.
  asection *made = o.section(".group", SEC_GROUP | SEC_LINKER_CREATED | SEC_HAS_CONTENTS, 8, 2);
  ASSERT_NE(made, nullptr);
  // The order of these two calls matters: f becomes symbols[0] and target symbols[1], and the
  // relocation below picks its symbol by that position.
  asymbol *f_sym = o.symbol("f", member, 0, SYM_GLOBAL | SYM_FUNCTION);
  asymbol *target = o.symbol("target", data, 0, SYM_GLOBAL | SYM_OBJECT);
  ASSERT_TRUE(o.set_symbols());

  // The group lists .text.f; the signature is f.
  elf_section_data_of(group)->group_name.id = f_sym;
  elf_section_data_of(group)->next_in_group = member;
  // The group holds its signature as a symbol, while the member holds it as a plain name, so both
  // sides have to be set to agree on f.
  elf_section_data_of(member)->group_name.name = "f";
  elf_section_data_of(member)->sec_group = group;
  // There is no input file behind this output, so the member stands as its own output section.
  member->output_section = member;

  // One relocation of .text against `target`.
  const reloc_howto_type *howto = f.zfile()->target->reloc_name_lookup(f.zfile(), "R_RISCV_64");
  ASSERT_NE(howto, nullptr);
  // A relocation points to a slot of the symbol array, not to the symbol itself. The address is
  // taken after set_symbols, because its push_back of the closing null may move the vector's
  // storage.
  arelent rel{&o.symbols[1], 0, 0, howto};
  arelent *rels[] = {&rel, nullptr};
  f.zfile()->target->set_reloc(f.zfile(), text, rels, 1);

  // The null link info selects the layout of an output that isn't made by a link, as for a copy.
  ASSERT_TRUE(_zorv_elf_compute_file_layout(f.zfile(), nullptr));
  elf_object_data *t = elf_tdata(f.zfile());
  elf_output_data *out = t->output_part;

  // The linker's own group section is gone from the list.
  EXPECT_EQ(f.zfile()->section_count, 4u);
  // Index 0 is the null header, so numbering starts at 1: .group 1, .text 2, .rela.text 3, .data
  // 4, .text.f 5, .symtab 6, .strtab 7, .shstrtab 8. The count of 9 includes the null header.
  EXPECT_EQ(elf_section_data_of(group)->this_idx, 1u);
  EXPECT_EQ(elf_section_data_of(text)->this_idx, 2u);
  EXPECT_EQ(elf_section_data_of(text)->rela.idx, 3);
  // Only the RELA kind is made for .text, so the REL half has no header.
  EXPECT_EQ(elf_section_data_of(text)->rel.hdr, nullptr);
  EXPECT_EQ(elf_section_data_of(data)->this_idx, 4u);
  EXPECT_EQ(elf_section_data_of(member)->this_idx, 5u);
  EXPECT_EQ(t->symtab_section, 6u);
  EXPECT_EQ(out->strtab_section, 7u);
  EXPECT_EQ(out->shstrtab_section, 8u);
  EXPECT_EQ(t->num_sections, 9u);
  EXPECT_EQ(t->elf_header.e_shnum, 9u);
  EXPECT_EQ(t->elf_header.e_shstrndx, 8u);

  // Links: the relocation section names .symtab and .text; the group .symtab.
  Elf_Internal_Shdr *rela = elf_section_data_of(text)->rela.hdr;
  EXPECT_EQ(rela->sh_type, SHT_RELA);
  EXPECT_EQ(rela->sh_link, 6u);
  EXPECT_EQ(rela->sh_info, 2u);
  // SHF_INFO_LINK says that sh_info holds a section index, here 2 for .text, and not some other
  // number.
  EXPECT_NE(rela->sh_flags & SHF_INFO_LINK, 0u);
  EXPECT_EQ(header_of(group)->sh_type, SHT_GROUP);
  EXPECT_EQ(header_of(group)->sh_link, 6u);
  EXPECT_EQ(header_of(member)->sh_flags & SHF_GROUP, SHF_GROUP);
  EXPECT_EQ(t->symtab_hdr.sh_link, 7u);
  // The loop starts at 0 because the null header needs an entry in the array too.
  for (uint32_t i = 0; i < t->num_sections; ++i)
    ASSERT_NE(t->section_headers[i], nullptr) << i;

  // A second call does nothing.
  EXPECT_TRUE(f.zfile()->output_begun);
  EXPECT_TRUE(_zorv_elf_compute_file_layout(f.zfile(), nullptr));
  EXPECT_EQ(t->num_sections, 9u);

  (void)target;
  // The file is read back by other code from here on, so it has to be complete on disk first. The
  // relocation and its array are locals of this body and are still alive during the close.
  ASSERT_TRUE(f.close()) << zorv_error_message(zorv_get_error());

  // The file says the same, and its group names its member and signature.
  std::vector<section_header_view> headers = read_section_headers(f.path);
  // Comparing the whole list checks order and count at once. Its first entry is empty because the
  // null header has no name.
  std::vector<std::string> names;
  for (const section_header_view &h : headers)
    names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", ".group", ".text", ".rela.text", ".data",
                                             ".text.f", ".symtab", ".strtab", ".shstrtab"}));
  std::string groups = run("llvm-readelf-19 -g " + f.path).output;
  // The name in brackets is the signature, which shows that the symbol set in group_name.id
  // reached the file.
  EXPECT_NE(groups.find("[f] contains 1 sections"), std::string::npos) << groups;
  EXPECT_NE(groups.find(".text.f"), std::string::npos) << groups;
  std::string relocs = run("llvm-readelf-19 -r " + f.path).output;
  EXPECT_NE(relocs.find("R_RISCV_64"), std::string::npos) << relocs;
  EXPECT_NE(relocs.find("target + 0"), std::string::npos) << relocs;
}

// With resolve_section_groups set, the sections are numbered in one run over the list. SEC_RELOC
// is masked out of .text, so .data gets 2, directly after it, and .shstrtab follows at 3. An index
// of 0 for .symtab means that there is none.
TEST(elf_layout, a_link_that_resolves_groups_numbers_sections_in_list_order) {
  output_fixture f;
  built_output &o = f.out;
  asection *text = o.section(".text", code_flags & ~flagword(SEC_RELOC), 4);
  asection *data = o.section(".data", data_flags, 4);
  zorv_link_info info{};
  info.resolve_section_groups = 1;
  info.output_type = zorv_link_output_relocatable;
  ASSERT_TRUE(_zorv_elf_compute_file_layout(f.zfile(), &info));
  EXPECT_EQ(elf_section_data_of(text)->this_idx, 1u);
  EXPECT_EQ(elf_section_data_of(data)->this_idx, 2u);
  // No symbols: no symbol table, only .shstrtab.
  EXPECT_EQ(elf_tdata(f.zfile())->symtab_section, 0u);
  EXPECT_EQ(elf_tdata(f.zfile())->output_part->shstrtab_section, 3u);
}

// Where .symtab lands decides whether symbols need an extended-index table:
// at 0xfefd not yet, at 0xfefe it comes right after .symtab, and the count
// then no longer fits the file header.
struct extended_case {
  const char *name;
  // The index .symtab has to land on. The test reaches it by making symtab_index - 1 sections
  // before it.
  uint32_t symtab_index;
  bool has_shndx;
  // Text looked for in the output of readelf -h. A count too large for e_shnum is stored in the
  // null header instead, and readelf then prints the field's 0 with the real count in brackets.
  const char *readelf_count;
};

class extended_numbering : public ::testing::TestWithParam<extended_case> {};

// After .symtab come the optional index table, .strtab and .shstrtab. At 0xfefd (65277) the tables
// end at 65279, giving 65280 headers. At 0xfefe (65278) the extra table shifts the end to 65281,
// giving 65282.
TEST_P(extended_numbering, symtab_shndx_only_past_the_limit) {
  const extended_case &c = GetParam();
  output_fixture f;
  built_output &o = f.out;
  std::vector<std::string> names;
  names.reserve(c.symtab_index);
  // Counting from 1 leaves index 0 to the null header, so section .sN gets index N.
  for (uint32_t i = 1; i < c.symtab_index; ++i)
    names.push_back(".s" + std::to_string(i));
  asection *first = nullptr;
  // All names are built before the first section is made. Merging the two loops would hand out
  // c_str() pointers into strings that a growing vector could still move.
  for (const std::string &n : names) {
    // Without SEC_RELOC and with no size, each section costs exactly one header and no file space,
    // which keeps the index arithmetic simple.
    asection *s = o.section(n.c_str(), SEC_HAS_CONTENTS, 0);
    ASSERT_NE(s, nullptr);
    if (first == nullptr) first = s;
  }
  // One symbol is enough to make the layout add .symtab. Without it there would be no table at the
  // index under test.
  o.symbol("x", first, 0, SYM_GLOBAL);
  ASSERT_TRUE(o.set_symbols());
  ASSERT_TRUE(_zorv_elf_compute_file_layout(f.zfile(), nullptr));

  elf_object_data *t = elf_tdata(f.zfile());
  EXPECT_EQ(t->symtab_section, c.symtab_index);
  // The index expected for .strtab: directly after .symtab, or one further when the extended-index
  // table sits between them.
  uint32_t next = c.symtab_index + 1;
  if (c.has_shndx) {
    ASSERT_NE(t->symtab_shndx_list, nullptr);
    EXPECT_EQ(t->symtab_shndx_list->ndx, c.symtab_index + 1);
    EXPECT_EQ(t->symtab_shndx_list->hdr.sh_link, c.symtab_index);
    // The header array points at the header inside the list node, so both ways of reaching it see
    // the same data.
    EXPECT_EQ(t->section_headers[c.symtab_index + 1], &t->symtab_shndx_list->hdr);
    ++next;
  } else {
    EXPECT_EQ(t->symtab_shndx_list, nullptr);
  }
  EXPECT_EQ(t->output_part->strtab_section, next);
  EXPECT_EQ(t->output_part->shstrtab_section, next + 1);
  EXPECT_EQ(t->num_sections, next + 2);
  ASSERT_TRUE(f.close()) << zorv_error_message(zorv_get_error());

  // Standard error is merged in so that the search for warnings below also sees what readelf
  // prints there.
  command_result r = run("llvm-readelf-19 -h " + f.path + " 2>&1");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.output.find(c.readelf_count), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
  // The status isn't checked this time, because grep exits with 1 when nothing matches, and that
  // is the expected outcome without the extra table.
  r = run("llvm-readelf-19 -S -W " + f.path + " 2>&1 | grep -E 'symtab_shndx|warning'");
  if (c.has_shndx) {
    // sh_link of the extended-index table is .symtab's index (65278).
    EXPECT_NE(r.output.find(".symtab_shndx"), std::string::npos) << r.output;
    // The spaces on both sides make this match a whole column and not part of a longer number.
    EXPECT_NE(r.output.find(" 65278 "), std::string::npos) << r.output;
  } else {
    EXPECT_EQ(r.output, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    limits, extended_numbering,
    ::testing::Values(extended_case{"symtab_at_0xfefd", 0xfefd, false, "65280"},
                      extended_case{"symtab_at_0xfefe", 0xfefe, true, "0 (65282)"}),
    [](const ::testing::TestParamInfo<extended_case> &info) {
      // The test framework accepts only letters, digits and underscores in a case name, and each
      // must be unique within the suite. The name fields of the case structs have to keep to that.
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Headers of single sections

struct header_case {
  const char *name;
  const char *section;
  flagword flags;
  zorv_size_type size;
  // A power of two, while addralign below is in bytes: 3 here becomes 8 there.
  unsigned align;
  zorv_vma vma;
  // Stored in the header before it is initialized, as if the type had come from elsewhere. With 0
  // the type is worked out from the section's name and flags.
  uint32_t preset_type;
  unsigned entsize;
  uint32_t type;
  uint64_t sh_flags;
  uint64_t addralign;
  uint64_t sh_entsize;
  const char *message; // "" for none
};

class section_headers : public ::testing::TestWithParam<header_case> {};

TEST_P(section_headers, type_flags_alignment_and_entry_size) {
  const header_case &c = GetParam();
  // Declared before the fixture, so it is destroyed after it and is still in place when the
  // fixture's destructor closes the file.
  message_capture messages;
  output_fixture f;
  asection *sec = f.out.section(c.section, c.flags, c.size, c.align);
  sec->vma = c.vma;
  sec->entsize = c.entsize;
  if (c.preset_type != 0) header_of(sec)->sh_type = c.preset_type;
  ASSERT_TRUE(_zorv_elf_default_init_file_header(f.zfile(), nullptr));
  // The initializer has the shape of a callback for zorv_map_over_sections and reports failure
  // through args.failed, so the flag has to be checked after each run.
  elf_output_header_args args{nullptr, false};
  _zorv_elf_init_output_section_header(f.zfile(), sec, &args);
  EXPECT_FALSE(args.failed);
  Elf_Internal_Shdr *h = header_of(sec);
  EXPECT_EQ(h->sh_type, c.type);
  EXPECT_EQ(h->sh_flags, c.sh_flags);
  EXPECT_EQ(h->sh_addralign, c.addralign);
  EXPECT_EQ(h->sh_entsize, c.sh_entsize);
  // An address is expected only in allocated sections; in others sh_addr is 0.
  EXPECT_EQ(h->sh_addr, (c.flags & SEC_ALLOC) != 0 ? c.vma : 0);
  std::vector<std::string> expected;
  if (*c.message != '\0') expected.push_back(c.message);
  // The full list is compared, so a case with an empty message also fails when an unexpected
  // warning is printed.
  EXPECT_EQ(messages.messages(), expected);
}

constexpr flagword rodata = SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS;

// Some rows show a rule by contrast. Alignment power 4 asks for 16 bytes, but address 0x1004 is a
// multiple of only 4, so sh_addralign drops to 4. A preset SHT_NOBITS on a section with contents
// becomes SHT_PROGBITS in both rows, with a warning only when the section is allocated. SHF_WRITE
// appears where an allocated section lacks SEC_READONLY. The entry size of .init_array is 8, one
// 64-bit pointer.
INSTANTIATE_TEST_SUITE_P(
    kinds, section_headers,
    ::testing::Values(
        header_case{"code", ".text", code_flags & ~flagword(SEC_RELOC), 8, 2, 0, 0, 0, SHT_PROGBITS,
                    SHF_ALLOC | SHF_EXECINSTR, 4, 0, ""},
        header_case{"bss", ".bss", SEC_ALLOC, 16, 3, 0, 0, 0, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 8,
                    0, ""},
        header_case{"address_less_aligned_than_section", ".data", data_flags, 4, 4, 0x1004, 0, 0,
                    SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 4, 0, ""},
        header_case{"nobits_with_data_allocated", ".bss", data_flags, 4, 0, 0, SHT_NOBITS, 0,
                    SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 1, 0,
                    "warning: section `.bss' type changed to PROGBITS"},
        header_case{"nobits_with_data_unallocated", ".notes", SEC_HAS_CONTENTS | SEC_READONLY, 4, 0,
                    0, SHT_NOBITS, 0, SHT_PROGBITS, 0, 1, 0, ""},
        header_case{"merged_strings", ".rodata.str1.1", rodata | SEC_MERGE | SEC_STRINGS, 6, 0, 0,
                    0, 1, SHT_PROGBITS, SHF_ALLOC | SHF_MERGE | SHF_STRINGS, 1, 1, ""},
        header_case{"excluded", ".discard", SEC_EXCLUDE | SEC_HAS_CONTENTS | SEC_READONLY, 4, 0, 0,
                    0, 0, SHT_PROGBITS, SHF_EXCLUDE, 1, 0, ""},
        header_case{"init_array", ".init_array", data_flags, 16, 3, 0, SHT_INIT_ARRAY, 0,
                    SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, 8, 8, ""},
        header_case{"tls_data", ".tdata", data_flags | SEC_THREAD_LOCAL, 4, 2, 0, 0, 0,
                    SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, 4, 0, ""}),
    [](const ::testing::TestParamInfo<header_case> &info) { return std::string(info.param.name); });

// The section's own size is 0, so the header's size has to come from the link orders: the last
// piece starts at 8 and is 24 long, which gives 32.
TEST(elf_layout, tbss_without_size_takes_the_end_of_its_last_piece) {
  output_fixture f;
  asection *tbss = f.out.section(".tbss", SEC_ALLOC | SEC_THREAD_LOCAL, 0, 3);
  zorv_link_order first{}, last{};
  first.offset = 0;
  first.size = 8;
  first.next = &last;
  last.offset = 8;
  last.size = 24;
  tbss->map_head.link_order = &first;
  tbss->map_tail.link_order = &last;
  ASSERT_TRUE(_zorv_elf_default_init_file_header(f.zfile(), nullptr));
  elf_output_header_args args{nullptr, false};
  _zorv_elf_init_output_section_header(f.zfile(), tbss, &args);
  EXPECT_FALSE(args.failed);
  EXPECT_EQ(header_of(tbss)->sh_size, 32u);
  EXPECT_EQ(header_of(tbss)->sh_type, SHT_NOBITS);
  EXPECT_EQ(header_of(tbss)->sh_flags, SHF_ALLOC | SHF_WRITE | SHF_TLS);
  // The two pieces are locals declared after the fixture and go away before it. Unhooking them
  // keeps the section from pointing at dead objects when the file is closed.
  tbss->map_head.link_order = tbss->map_tail.link_order = nullptr;
}

TEST(elf_layout, an_alignment_power_of_63_fails_the_section) {
  message_capture messages;
  output_fixture f;
  asection *sec = f.out.section(".huge", data_flags, 4, 63);
  ASSERT_TRUE(_zorv_elf_default_init_file_header(f.zfile(), nullptr));
  elf_output_header_args args{nullptr, false};
  _zorv_elf_init_output_section_header(f.zfile(), sec, &args);
  EXPECT_TRUE(args.failed);
  EXPECT_EQ(messages.messages(),
            std::vector<std::string>{f.path +
                                     ": error: alignment power 63 of section `.huge' is too big"});
  // Once failed, later sections are left alone.
  asection *next = f.out.section(".next", data_flags, 4, 2);
  // The same args go in again with failed still set. The name index staying 0 shows that the
  // header was not touched.
  _zorv_elf_init_output_section_header(f.zfile(), next, &args);
  EXPECT_EQ(header_of(next)->sh_name, 0u);
}

// The two bool arguments choose RELA over REL and a deferred name over an immediate one. A 64-bit
// RELA entry is three 8-byte fields, 24 bytes; a REL entry has no addend and takes 16.
TEST(elf_layout, relocation_headers_are_named_after_their_section_unless_deferred) {
  output_fixture f;
  ASSERT_TRUE(_zorv_elf_default_init_file_header(f.zfile(), nullptr));
  elf_section_reloc_data rd{};
  ASSERT_TRUE(_zorv_elf_init_reloc_header(f.zfile(), &rd, ".text", true, false));
  EXPECT_EQ(rd.hdr->sh_type, SHT_RELA);
  EXPECT_EQ(rd.hdr->sh_entsize, 24u);
  EXPECT_EQ(rd.hdr->sh_addralign, 8u);
  // The builder hands out the same index for the same string.
  EXPECT_EQ(_zorv_elf_strtab_add(elf_tdata(f.zfile())->output_part->shstrtab, ".rela.text", false),
            rd.hdr->sh_name);

  elf_section_reloc_data deferred{};
  ASSERT_TRUE(_zorv_elf_init_reloc_header(f.zfile(), &deferred, ".debug_info", false, true));
  // A deferred header carries this marker in place of a string table index until its name is
  // settled.
  EXPECT_EQ(deferred.hdr->sh_name, elf_deferred_name);
  EXPECT_EQ(deferred.hdr->sh_type, SHT_REL);
  EXPECT_EQ(deferred.hdr->sh_entsize, 16u);
}

// ---------------------------------------------------------------------------
// Links

TEST(elf_layout, link_order_section_follows_its_target_or_fails_when_it_was_removed) {
  message_capture messages;
  temp_dir other_dir;
  // This file stays open over both passes because the section they link to belongs to it.
  zorv *other = create_output(other_dir.path("other.o"), "elf64-littleriscv");
  ASSERT_NE(other, nullptr);
  asection *foreign = zorv_make_section_anyway_with_flags(other, ".text.gone", code_flags);

  for (bool removed : {false, true}) {
    messages.clear();
    output_fixture f;
    asection *text = f.out.section(".text", code_flags & ~flagword(SEC_RELOC), 4);
    asection *meta = f.out.section(".meta", SEC_HAS_CONTENTS | SEC_READONLY, 4);
    header_of(meta)->sh_flags = SHF_LINK_ORDER;
    // Set anew on each pass, since the .text of the previous pass went away with its fixture.
    foreign->output_section = removed ? nullptr : text;
    elf_section_data_of(meta)->linked_to = foreign;
    // Clears any earlier error, so that the code checked below can only come from this layout.
    zorv_clear_error();
    bool ok = _zorv_elf_compute_file_layout(f.zfile(), nullptr);
    if (removed) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
      EXPECT_EQ(messages.messages(),
                std::vector<std::string>{f.path +
                                         ": sh_link of section `.meta' points to removed "
                                         "section `.text.gone' of `" +
                                         other_dir.path("other.o") + "'"});
      EXPECT_FALSE(f.zfile()->output_begun);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(header_of(meta)->sh_link, elf_section_data_of(text)->this_idx);
      EXPECT_TRUE(messages.messages().empty());
    }
  }
  zorv_close(other);
}

// Runs the steps of the layout by hand: file header, then a header for each section, then the
// numbering, which also fills in the links. The types are preset except for .stab, which is left
// to the initializer.
TEST(elf_layout, special_section_types_link_to_the_tables_they_use) {
  output_fixture f(FILE_DYNAMIC);
  built_output &o = f.out;
  asection *dynsym = o.section(".dynsym", rodata, 48, 3);
  asection *dynstr = o.section(".dynstr", rodata, 8);
  asection *hash = o.section(".hash", rodata, 16, 3);
  asection *dynamic = o.section(".dynamic", data_flags, 32, 3);
  asection *reladyn = o.section(".rela.dyn", rodata, 24, 3);
  asection *stab = o.section(".stab", SEC_HAS_CONTENTS | SEC_READONLY, 12, 2);
  asection *stabstr = o.section(".stabstr", SEC_HAS_CONTENTS | SEC_READONLY, 4);
  header_of(dynsym)->sh_type = SHT_DYNSYM;
  header_of(dynstr)->sh_type = SHT_STRTAB;
  header_of(hash)->sh_type = SHT_HASH;
  header_of(dynamic)->sh_type = SHT_DYNAMIC;
  header_of(reladyn)->sh_type = SHT_RELA;
  header_of(stabstr)->sh_type = SHT_STRTAB;
  ASSERT_TRUE(_zorv_elf_default_init_file_header(f.zfile(), nullptr));
  elf_output_header_args args{nullptr, false};
  zorv_map_over_sections(f.zfile(), _zorv_elf_init_output_section_header, &args);
  ASSERT_FALSE(args.failed);
  ASSERT_TRUE(_zorv_elf_number_output_sections(f.zfile(), nullptr));

  auto idx = [](asection *s) { return elf_section_data_of(s)->this_idx; };
  EXPECT_EQ(header_of(dynsym)->sh_link, idx(dynstr));
  EXPECT_EQ(header_of(dynamic)->sh_link, idx(dynstr));
  EXPECT_EQ(header_of(hash)->sh_link, idx(dynsym));
  EXPECT_EQ(header_of(hash)->sh_entsize, 4u);
  EXPECT_EQ(header_of(dynamic)->sh_entsize, 16u);
  EXPECT_EQ(header_of(dynsym)->sh_entsize, 24u);
  // An allocated relocation section uses .dynsym.
  EXPECT_EQ(header_of(reladyn)->sh_link, idx(dynsym));
  EXPECT_EQ(header_of(stab)->sh_link, idx(stabstr));
  EXPECT_EQ(header_of(stab)->sh_entsize, 12u);
}

// ---------------------------------------------------------------------------
// File positions without program headers

TEST(elf_layout, relocatable_sections_follow_the_header_with_capped_alignment) {
  output_fixture f;
  built_output &o = f.out;
  asection *a = o.section(".a", data_flags, 3, 0);
  asection *page = o.section(".page", data_flags, 16, 12);
  asection *bss = o.section(".bss", SEC_ALLOC, 64, 4);
  asection *c = o.section(".c", data_flags, 5, 2);
  o.symbol("x", a, 0, SYM_GLOBAL);
  ASSERT_TRUE(o.set_symbols());
  ASSERT_TRUE(_zorv_elf_compute_file_layout(f.zfile(), nullptr));
  EXPECT_EQ(header_of(a)->sh_offset, 64);
  // A page-aligned section is placed at the class's file alignment (8).
  EXPECT_EQ(header_of(page)->sh_offset, 72);
  // The cap affects only where the section is placed; the header still records the full 4096.
  EXPECT_EQ(header_of(page)->sh_addralign, 4096u);
  // NOBITS takes no room.
  EXPECT_EQ(header_of(bss)->sh_offset, 88);
  EXPECT_EQ(header_of(c)->sh_offset, 88);
  elf_object_data *t = elf_tdata(f.zfile());
  EXPECT_EQ(a->filepos, 64);
  // The symbol table follows, fully aligned; then .strtab; .shstrtab waits
  // for the writer.
  EXPECT_EQ(t->symtab_hdr.sh_offset, 96);
  EXPECT_EQ(t->strtab_hdr.sh_offset, 96 + 2 * 24);
  EXPECT_EQ(t->shstrtab_hdr.sh_offset, elf_deferred_offset);
  EXPECT_EQ(t->output_part->program_header_size, 0u);
  ASSERT_TRUE(f.close());
  // grep -c prints 0 with a newline when no line matches, so the comparison includes both.
  EXPECT_EQ(run("llvm-readelf-19 -S " + f.path + " 2>&1 | grep -c warning").output, "0\n");
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Outputs with program headers

struct loadable_case {
  const char *name;
  zorv_link_output_type output;
  flagword flags;
  // Address of the first segment. Sections are placed relative to it, and for a PIE it also
  // decides the expected file type.
  zorv_vma base;
  uint16_t type;
};

class loadable_layout : public ::testing::TestWithParam<loadable_case> {};

// Checks a laid-out file with segments both in memory and through readelf. The file type isn't
// fixed by the kind of link alone: a PIE keeps ET_DYN at base 0 but becomes ET_EXEC at 0x10000.
TEST_P(loadable_layout, program_headers_are_written_and_the_type_follows_the_base) {
  const loadable_case &c = GetParam();
  output_fixture f(c.flags | FILE_D_PAGED);
  asection *text = f.out.section(".text", code_flags & ~flagword(SEC_RELOC), 16, 2);
  asection *data = f.out.section(".data", data_flags, 8, 3);
  // Room for the headers before .text: the first segment starts at the base.
  text->vma = text->lma = c.base + 0x200;
  // Placed on a later page than .text, at a page boundary, so its file offset must be a multiple
  // of 0x1000.
  data->vma = data->lma = c.base + 0x2000;
  zorv_link_info info{};
  info.output_type = c.output;
  // The offset checks below use 0x1000 as their modulus and have to change together with this
  // value.
  info.maxpagesize = 0x1000;
  info.commonpagesize = 0x1000;
  // In a link the segment map is made before the layout, after sizing.
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.zfile(), &info, nullptr));
  ASSERT_TRUE(_zorv_elf_compute_file_layout(f.zfile(), &info))
      << zorv_error_message(zorv_get_error());
  elf_object_data *t = elf_tdata(f.zfile());
  EXPECT_EQ(t->elf_header.e_type, c.type);
  ASSERT_GT(t->elf_header.e_phnum, 0u);
  // The program headers directly follow the 64-byte file header.
  EXPECT_EQ(t->elf_header.e_phoff, 64u);
  // Loaded sections sit at offsets congruent to their addresses.
  EXPECT_EQ(uint64_t(header_of(text)->sh_offset) % 0x1000, 0x200u);
  EXPECT_EQ(uint64_t(header_of(data)->sh_offset) % 0x1000, 0u);
  ASSERT_TRUE(zorv_set_section_contents(f.zfile(), text, "0123456789abcdef", 0, 16));
  ASSERT_TRUE(f.close()) << zorv_error_message(zorv_get_error());

  command_result r = run("llvm-readelf-19 -h -l " + f.path + " 2>&1");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
  EXPECT_NE(
      r.output.find(c.type == ET_EXEC ? "EXEC (Executable file)" : "DYN (Shared object file)"),
      std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("LOAD"), std::string::npos) << r.output;
  if ((c.flags & FILE_NO_SECTION_HEADER) != 0) {
    EXPECT_NE(r.output.find("Start of section headers:          0 "), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Number of section headers:         0\n"), std::string::npos)
        << r.output;
  }
  // The contents are where the segment says.
  std::string bytes = read_file(f.path);
  // 0x210 is the end of the 16 bytes at 0x200. Checking the size first keeps substr from throwing
  // on a short file.
  ASSERT_GE(bytes.size(), 0x210u);
  EXPECT_EQ(bytes.substr(0x200, 16), "0123456789abcdef");
}

INSTANTIATE_TEST_SUITE_P(
    bases, loadable_layout,
    ::testing::Values(
        loadable_case{"executable", zorv_link_output_executable, FILE_EXEC, 0x10000, ET_EXEC},
        loadable_case{"executable_without_section_headers", zorv_link_output_executable,
                      FILE_EXEC | FILE_NO_SECTION_HEADER, 0x10000, ET_EXEC},
        loadable_case{"pie_at_zero_stays_dyn", zorv_link_output_pie, FILE_DYNAMIC, 0, ET_DYN},
        loadable_case{"pie_at_a_base_is_exec", zorv_link_output_pie, FILE_DYNAMIC, 0x10000,
                      ET_EXEC}),
    [](const ::testing::TestParamInfo<loadable_case> &info) {
      return std::string(info.param.name);
    });

} // namespace

namespace {

// .text has counts for both kinds and gets both sections, REL first: 1 for .text, 2 and 3 for its
// relocations. .data has SEC_RELOC but no counts, so it gets one section of the target's default
// kind, RELA, at 5.
TEST(elf_layout, a_relocatable_link_makes_both_kinds_of_relocation_section_when_counted) {
  output_fixture f;
  asection *text = f.out.section(".text", code_flags, 8, 2);
  asection *data = f.out.section(".data", data_flags | SEC_RELOC, 8, 3);
  elf_section_data_of(text)->rel.count = 1;
  elf_section_data_of(text)->rela.count = 2;
  elf_section_data_of(data)->rela.count = 0; // nothing counted: the default kind
  zorv_link_info info{};
  info.output_type = zorv_link_output_relocatable;
  ASSERT_TRUE(_zorv_elf_compute_file_layout(f.zfile(), &info));
  elf_section_data *t = elf_section_data_of(text);
  elf_section_data *d = elf_section_data_of(data);
  EXPECT_EQ(t->this_idx, 1u);
  EXPECT_EQ(t->rel.idx, 2);
  EXPECT_EQ(t->rela.idx, 3);
  EXPECT_EQ(d->this_idx, 4u);
  EXPECT_EQ(d->rel.hdr, nullptr);
  EXPECT_EQ(d->rela.idx, 5);
  EXPECT_EQ(t->rel.hdr->sh_type, SHT_REL);
  EXPECT_EQ(t->rela.hdr->sh_type, SHT_RELA);
  // The relocation sections of a link are placed by the writer.
  EXPECT_EQ(t->rel.hdr->sh_offset, elf_deferred_offset);
  EXPECT_EQ(t->rela.hdr->sh_offset, elf_deferred_offset);
  EXPECT_NE(t->this_hdr.sh_offset, elf_deferred_offset);
}

// The linked section has no output section, so the first layout fails after some headers are
// already made. Each later operation that would need a layout must fail as well and leave
// output_begun false.
TEST(elf_layout, a_failed_layout_is_not_run_again_on_half_made_headers) {
  message_capture messages;
  output_fixture f;
  f.out.section(".text", code_flags, 8, 2);
  asection *data = f.out.section(".data", data_flags, 8, 3);
  header_of(data)->sh_flags = SHF_LINK_ORDER;
  temp_dir other_dir;
  zorv *other = create_output(other_dir.path("other.o"), "elf64-littleriscv");
  asection *gone = zorv_make_section_anyway_with_flags(other, ".gone", data_flags);
  elf_section_data_of(data)->linked_to = gone; // its output section is missing
  EXPECT_FALSE(_zorv_elf_compute_file_layout(f.zfile(), nullptr));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  // Writing contents, and the close, refuse rather than lay out again.
  EXPECT_FALSE(zorv_set_section_contents(f.zfile(), data, "12345678", 0, 8));
  EXPECT_FALSE(_zorv_elf_compute_file_layout(f.zfile(), nullptr));
  EXPECT_FALSE(f.zfile()->output_begun);
  EXPECT_FALSE(f.close());
  // One message after several attempts shows that the link check ran only once; a repeated layout
  // would have reported the same section again.
  EXPECT_EQ(messages.messages().size(), 1u);
  zorv_close(other);
}

} // namespace
