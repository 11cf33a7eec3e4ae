// Section groups and linked-to sections: the COMDAT groups of a C++ object
// as an independent reader lists them, the member list and its order, group
// contents written back, damaged groups, and SHF_LINK_ORDER links.
#include "elf_fixture.h"

#include "objfile/core/syms.h"
#include "objfile/elf/elf-target.h"

#include <functional>

namespace {

using namespace elf_fixture;

// ---------------------------------------------------------------------------
// Helpers

// One group as llvm-readelf lists it.
struct listed_group {
  // Section header index as the tool prints it; zorv_elf_index_to_section takes the same number,
  // which is how the two readers are matched.
  unsigned index = 0;
  bool comdat = false;
  std::string signature;
  std::vector<unsigned> members; // in the order of the group's contents
};

// Parses the tool's text line by line. A header line such as "COMDAT group section [    3]
// `.group' [sig] contains 2 sections:" starts a new entry, and the bracketed index lines after it
// are added to the latest entry, so the members follow the printed order.
std::vector<listed_group> readelf_groups(const std::string &path) {
  command_result r = run("llvm-readelf-19 -g " + path);
  // EXPECT, because a fatal ASSERT needs a function returning void. If the tool fails, parsing
  // still goes on and the caller's check on the number of groups stops the test.
  EXPECT_EQ(r.status, 0);
  std::vector<listed_group> groups;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("group section [");
    if (at != std::string::npos) {
      listed_group g;
      // rfind with position 0 tests for a prefix, so a group without the COMDAT word at the start
      // of its line is listed with comdat false.
      g.comdat = line.rfind("COMDAT", 0) == 0;
      // 15 is the length of "group section [". stoul skips the padding blanks and stops at the
      // closing bracket.
      g.index = unsigned(std::stoul(line.substr(at + 15)));
      // The quote that ends the section name, followed by " [", marks where the signature starts.
      // Searching for a bare "[" would stop at the section index.
      size_t open = line.find("' [");
      g.signature = line.substr(open + 3, line.find(']', open + 3) - open - 3);
      groups.push_back(g);
    } else if (!groups.empty() && line.find("   [") == 0 &&
               line.find("Index") == std::string::npos) {
      // The column heading "[Index]" has the same indentation and bracket as a member line. The
      // condition above excludes it, since stoul throws on text that doesn't start with a number.
      groups.back().members.push_back(unsigned(std::stoul(line.substr(line.find('[') + 1))));
    }
  }
  return groups;
}

// The member list of a group section, from its first member round.
std::vector<asection *> member_list(asection *group) {
  // The group's own next_in_group leads to the first member, and the members form a ring that ends
  // when the first comes round again. A null start gives an empty list. The limit of 100 turns a
  // ring that never returns to its start into a failed comparison instead of an endless loop.
  std::vector<asection *> list;
  asection *first = elf_section_data_of(group)->next_in_group;
  for (asection *s = first; s != nullptr && list.size() < 100;) {
    list.push_back(s);
    s = elf_section_data_of(s)->next_in_group;
    if (s == first) break;
  }
  return list;
}

// Collects the library's assertions while alive.
class assertion_capture {
public:
  // Installing the handler returns the one it replaces, which the destructor puts back. The record
  // is shared by all instances, so it is cleared here to keep an earlier capture's entries out of
  // this one.
  assertion_capture() : previous_(zorv_set_assert_handler(handler)) { seen().clear(); }
  ~assertion_capture() { zorv_set_assert_handler(previous_); }
  const std::vector<std::string> &assertions() const { return seen(); }

private:
  // The handler is passed as a plain function pointer and carries no object, so the record has to
  // be static. A function-local static is created on first use.
  static std::vector<std::string> &seen() {
    static std::vector<std::string> s;
    return s;
  }
  // Keeps the source file and line as "file:line", the form in which the tests spell the
  // assertions they expect.
  static void handler(const char *, const char *, const char *file, int line) {
    seen().push_back(std::string(file) + ":" + std::to_string(line));
  }
  zorv_assert_handler_type previous_;
};

// ---------------------------------------------------------------------------
// Reading groups

TEST(ElfGroups, CppComdatGroupsAsReadelfListsThem) {
  if (!have_tool("clang++-19") || !have_tool("llvm-readelf-19")) GTEST_SKIP();
  temp_dir dir;
  // Gives exactly two groups: twice(int) and box<int>::get() const. Both are inline functions that
  // are called, and -O0 keeps them out of line. use() is an ordinary function and stays in .text,
  // outside any group.
  const char *source = R"(
inline int twice(int x) { return 2 * x; }
template <typename T> struct box { T v; T get() const { return v + twice(1); } };
int use(int y) { box<int> b{y}; return twice(y) + b.get(); }
)";
  std::string cpp = dir.write("g.cpp", source);
  // One 64-bit and one 32-bit target, so both ELF classes are read. A group's entries are 4-byte
  // words in either class.
  for (const char *flags : {"--target=riscv64-linux-gnu", "--target=riscv32-unknown-elf"}) {
    SCOPED_TRACE(flags);
    std::string path = dir.path("g.o");
    command_result r =
        run(std::string("clang++-19 ") + flags + " -O0 -c " + cpp + " -o " + path + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<listed_group> groups = readelf_groups(path);
    ASSERT_EQ(groups.size(), 2u);

    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    zorv *zfile = f.get();
    // The upper bound is in bytes, so it is divided by the pointer size to get the number of
    // slots.
    std::vector<asymbol *> symbols(size_t(zfile->target->symtab_upper_bound(zfile)) /
                                   sizeof(asymbol *));
    ASSERT_GT(zfile->target->canonicalize_symtab(zfile, symbols.data()), 0);

    // .text holds use() and belongs to no group: it is the negative case for both queries made on
    // the groups and members below.
    asection *text = zorv_get_section_by_name(zfile, ".text");
    EXPECT_FALSE(zfile->target->is_group_section(zfile, text));
    EXPECT_EQ(zfile->target->group_name(zfile, text), nullptr);
    for (const listed_group &g : groups) {
      SCOPED_TRACE(g.signature);
      asection *group = zorv_elf_index_to_section(zfile, g.index);
      ASSERT_NE(group, nullptr);
      // SEC_LINK_DUPLICATES is in the mask but not in the expected value, so the comparison also
      // fails if any of its bits is set.
      EXPECT_EQ(group->flags & (SEC_GROUP | SEC_LINK_ONCE | SEC_LINK_DUPLICATES),
                SEC_GROUP | (g.comdat ? SEC_LINK_ONCE : 0));
      EXPECT_TRUE(zfile->target->is_group_section(zfile, group));
      // group_name answers for members. The group section itself isn't a member of its group, so
      // its signature has to be fetched through zorv_group_signature_symbol.
      EXPECT_EQ(zfile->target->group_name(zfile, group), nullptr);
      asymbol *sig = zorv_group_signature_symbol(group, symbols.data());
      ASSERT_NE(sig, nullptr);
      EXPECT_EQ(std::string(sig->name), g.signature);

      // Relocation sections go with their section and are not on the list,
      // which runs from the last listed member back to the first.
      std::vector<asection *> expected;
      // Inserting at the front reverses the printed order: members listed as .a, .b, .c become .c,
      // .b, .a. Indexes that map to no section are passed over.
      for (unsigned index : g.members)
        if (asection *s = zorv_elf_index_to_section(zfile, index); s != nullptr)
          expected.insert(expected.begin(), s);
      // Without this, an empty expectation would match an empty member list and the loop over the
      // members would check nothing.
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(member_list(group), expected);
      for (asection *member : expected) {
        SCOPED_TRACE(member->name);
        const elf_section_data *d = elf_section_data_of(member);
        EXPECT_EQ(d->sec_group, group);
        EXPECT_STREQ(zfile->target->group_name(zfile, member), g.signature.c_str());
        // Members are on a group's list too.
        EXPECT_TRUE(zfile->target->is_group_section(zfile, member));
        EXPECT_NE(d->this_hdr.sh_flags & SHF_GROUP, 0u);
      }
    }
  }
}

// Sections 2, 3, 4 in one group: .c (the last one listed) leads the list.
// .c lacks SHF_GROUP.
const char *const three_members_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .group
    Type: SHT_GROUP
    Info: sig
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .a
      - SectionOrType: .b
      - SectionOrType: .c
  - Name: .a
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_GROUP ]
  - Name: .b
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_GROUP ]
  - Name: .c
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC ]
Symbols:
  - Name: sig
    Section: .a
)";

// Checks that the ring runs .c, .b, .a while the contents are written as .a, .b, .c, so the writer
// has to fill the words from the end towards the flag word.
TEST(ElfGroups, MemberListRunsBackwardsAndIsWrittenForwards) {
  temp_dir dir;
  file_handle f = open_object(dir.write("g.o", from_yaml(dir, three_members_yaml)));
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  zorv *zfile = f.get();
  std::map<std::string, asection *> s = sections_by_name(zfile);
  asection *group = s[".group"];
  EXPECT_EQ(member_list(group), (std::vector<asection *>{s[".c"], s[".b"], s[".a"]}));
  // .a is the last on the list, and its link closes the ring at .c.
  EXPECT_EQ(elf_section_data_of(s[".a"])->next_in_group, s[".c"]);
  // .group, .a, .b and .c have header indexes 1 to 4, so entry 4 is .c. The flag is checked
  // through the header table and again through the section's own header.
  EXPECT_NE(elf_tdata(zfile)->section_headers[4]->sh_flags & SHF_GROUP, 0u); // repaired
  EXPECT_NE(elf_section_data_of(s[".c"])->this_hdr.sh_flags & SHF_GROUP, 0u);

  // Contents given by the caller: members are written as they are.
  std::vector<zorv_byte> contents(16, 0xaa);
  group->contents = contents.data();
  bool failed = false;
  zorv_elf_set_group_contents(zfile, group, &failed);
  EXPECT_FALSE(failed);
  // Little-endian words: GRP_COMDAT (1), then header indexes 2, 3 and 4 for .a, .b and .c.
  const std::vector<zorv_byte> want = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(contents, want);
  // The buffer belongs to this test and is destroyed before the file is closed, so the section
  // must not keep pointing to it.
  group->contents = nullptr;
}

// The linker's case: no contents yet; members are written through their
// output sections, the signature symbol's output index goes to sh_info.
TEST(ElfGroups, GroupContentsThroughOutputSections) {
  temp_dir dir;
  struct row {
    const char *what;
    int members_in_output; // of the three, the first that many have one
    bool extra_member;
    std::vector<uint32_t> words;
    std::vector<std::string> assertions;
  };
  // Words are filled from the end in list order. With all members, .c puts 12 in the last word, .b
  // puts 11 before it and .a puts 10 next to the flag word. With .c dropped, .b and .a each move
  // one word towards the end, so the free word is the one after the flag word and reads 0.
  const row rows[] = {
      {"all members", 3, false, {1, 10, 11, 12}, {}},
      // .c, the first on the list, has no output section: one word stays free.
      {"one member dropped", 2, false, {1, 0, 10, 11}, {"elf:3956"}},
      // .a's relocation section takes the last free word.
      {"a member too many", 3, true, {1, 20, 11, 12}, {"elf:3950"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    file_handle f = open_object(dir.write("g.o", from_yaml(dir, three_members_yaml)));
    ASSERT_NE(f, nullptr);
    zorv *zfile = f.get();
    std::map<std::string, asection *> s = sections_by_name(zfile);
    asection *group = s[".group"];
    const char *names[] = {".a", ".b", ".c"};
    for (int i = 0; i < 3; ++i) {
      asection *m = s[names[i]];
      // A member mapped to the absolute section counts as having no output section. The others are
      // their own output section, so the index set on the next line is the one found through
      // output_section.
      m->output_section = i < r.members_in_output ? m : zorv_abs_section_ptr;
      // Output indexes 10, 11 and 12 differ from the header indexes 2, 3 and 4, so the expected
      // words show which of the two were written.
      elf_section_data_of(m)->this_idx = uint32_t(10 + i);
    }
    if (r.extra_member) {
      // .rela-like extra word: give .a a relocation header of the group.
      static Elf_Internal_Shdr rel_hdr;
      rel_hdr = Elf_Internal_Shdr{};
      rel_hdr.sh_flags = SHF_GROUP;
      elf_section_data_of(s[".a"])->rel.hdr = &rel_hdr;
      elf_section_data_of(s[".a"])->rel.idx = 20;
    }
    // Index 9 in udata.i has to arrive in sh_info. sh_info is zeroed below, so the 9 checked
    // afterwards can't be a value left from reading the file.
    asymbol signature{};
    signature.udata.i = 9;
    elf_section_data *gd = elf_section_data_of(group);
    gd->group_name.id = &signature;
    gd->this_hdr.sh_info = 0;

    // Created after the file is opened, so assertions are collected from here on and none from the
    // reading.
    assertion_capture assertions;
    bool failed = false;
    zorv_elf_set_group_contents(zfile, group, &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(gd->this_hdr.sh_info, 9u);
    ASSERT_NE(group->contents, nullptr);
    // The call made the buffer itself, and the section and its header must both point to it.
    EXPECT_EQ(gd->this_hdr.contents, group->contents);
    std::vector<uint32_t> words;
    for (size_t i = 0; i < 4; ++i)
      words.push_back(uint32_t(zorv_get_32(zfile, group->contents + 4 * i)));
    EXPECT_EQ(words, r.words);
    // A mismatch between the words and the members is reported as an assertion, while failed stays
    // false as checked above.
    EXPECT_EQ(assertions.assertions(), r.assertions);
    // Takes the test's own header out of the section again before the file is closed at the end of
    // this pass.
    elf_section_data_of(s[".a"])->rel.hdr = nullptr;
  }
}

// Each row changes one condition on an otherwise good group. In all of them the contents must stay
// null; what differs is whether the failure flag ends up set.
TEST(ElfGroups, GroupContentsLeftAlone) {
  temp_dir dir;
  struct row {
    const char *what;
    // Receives the failure flag as well as the group, because one row has to set the flag before
    // the call.
    std::function<void(asection *, bool *)> prepare;
    bool failed_after;
  };
  const row rows[] = {
      {"not a group", [](asection *g, bool *) { g->flags &= ~SEC_GROUP; }, false},
      {"made by the linker", [](asection *g, bool *) { g->flags |= SEC_LINKER_CREATED; }, false},
      {"empty", [](asection *g, bool *) { g->size = 0; }, false},
      {"already failed", [](asection *, bool *failed) { *failed = true; }, true},
      // Neither a signature symbol nor a section symbol to name the group.
      {"no symbol for sh_info",
       [](asection *g, bool *) { elf_section_data_of(g)->this_hdr.sh_info = 0; }, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    file_handle f = open_object(dir.write("g.o", from_yaml(dir, three_members_yaml)));
    ASSERT_NE(f, nullptr);
    asection *group = sections_by_name(f.get())[".group"];
    bool failed = false;
    r.prepare(group, &failed);
    zorv_elf_set_group_contents(f.get(), group, &failed);
    EXPECT_EQ(failed, r.failed_after);
    EXPECT_EQ(group->contents, nullptr);
  }
}

// A group whose signature is a section symbol without a name is named by
// that section.
TEST(ElfGroups, SectionSymbolSignature) {
  temp_dir dir;
  std::string yaml = three_members_yaml;
  // The section symbol has no name to refer to, so the signature is given by number: symbol 1, the
  // first after the null symbol.
  yaml.replace(yaml.find("Info: sig"), 9, "Info: 1");
  yaml.replace(yaml.find("  - Name: sig\n    Section: .a\n"), 30,
               "  - Type: STT_SECTION\n    Section: .b\n");
  file_handle f = open_object(dir.write("g.o", from_yaml(dir, yaml)));
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  // The member asked about is .a but the symbol stands for .b, so the answer can't be the member's
  // own name.
  EXPECT_STREQ(zorv_elf_group_name(f.get(), sections_by_name(f.get())[".a"]), ".b");
}

// ---------------------------------------------------------------------------
// Damaged groups

TEST(ElfGroups, DamagedGroups) {
  temp_dir dir;
  struct row {
    const char *what;
    std::string from, to; // a change to the description
    bool recognised;
    std::vector<std::string> messages; // after the file name and ": "
  };
  // Two kinds of damage are told apart. A bad entry size, size or signature makes the whole file
  // unrecognised, while a bad member entry costs a message and the file still opens. Messages come
  // from the last entry to the first: in the row with 0 and 99, 99 (0x63) is reported before 0. An
  // empty list means that nothing may be printed, even for a rejected file.
  const std::vector<row> rows = {
      {"entry size 1",
       "Info: sig",
       "Info: sig\n    EntSize: 1",
       false,
       {"section group entry number 1 is corrupt"}},
      {"size not a multiple of 4",
       "Info: sig",
       "Info: sig\n    ShSize: 6",
       false,
       {"section group entry number 1 is corrupt"}},
      {"signature beyond the symbol table", "Info: sig", "Info: 9", false, {}},
      {"signature table not a symbol table",
       "Info: sig",
       "Info: sig\n    Link: .strtab",
       false,
       {}},
      {"flag word only",
       "      - SectionOrType: .a\n      - SectionOrType: .b\n"
       "      - SectionOrType: .c\n",
       "",
       true,
       {}},
      {"index 0 and past the end",
       "SectionOrType: .b",
       "SectionOrType: 0\n      - SectionOrType: 99",
       true,
       {"invalid entry (0x63) in group [1]", "invalid entry (0) in group [1]"}},
      {"a group in a group",
       "SectionOrType: .b",
       "SectionOrType: 1",
       true,
       {"invalid entry (0x1) in group [1]"}},
      {"the symbol table",
       "SectionOrType: .b",
       "SectionOrType: .symtab",
       true,
       {"unexpected type (0x2) section `.symtab' in group [1]"}},
      {"listed twice", "SectionOrType: .b", "SectionOrType: .a", true, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string yaml = three_members_yaml;
    // Replaces the first match. The assertion catches a row whose text no longer occurs in the
    // description, which would otherwise test an undamaged file.
    size_t at = yaml.find(r.from);
    ASSERT_NE(at, std::string::npos);
    yaml.replace(at, r.from.size(), r.to);
    std::string path = dir.write("g.o", from_yaml(dir, yaml));
    // Has to be in place before the file is opened, since the messages come from reading it.
    message_capture messages;
    file_handle f = open_object(path);
    EXPECT_EQ(f != nullptr, r.recognised) << zorv_error_message(zorv_get_error());
    if (!r.recognised) EXPECT_EQ(zorv_get_error(), zorv_error_file_not_recognized);
    std::vector<std::string> want;
    for (const std::string &m : r.messages)
      want.push_back(path + ": " + m);
    EXPECT_EQ(messages.messages(), want);
  }
}

// A section listed by two groups stays in the first (in header order).
TEST(ElfGroups, MemberOfTwoGroups) {
  temp_dir dir;
  std::string yaml = three_members_yaml;
  // A length of 0 makes this an insertion. Placing .group2 before .a moves .a, .b and .c up by
  // one, to indexes 3, 4 and 5.
  yaml.replace(yaml.find("  - Name: .a\n"), 0, R"(  - Name: .group2
    Type: SHT_GROUP
    Info: sig2
    Members:
      - SectionOrType: 0
      - SectionOrType: .b
      - SectionOrType: .c
)");
  // The description ends with its symbol list, so appended text adds another symbol.
  yaml += "  - Name: sig2\n    Section: .c\n";
  std::string path = dir.write("g.o", from_yaml(dir, yaml));
  message_capture messages;
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  std::map<std::string, asection *> s = sections_by_name(f.get());
  // .group is section 1, .group2 section 2; .b is 4, .c 5.
  EXPECT_EQ(messages.messages(), (std::vector<std::string>{
                                     path + ": invalid entry (0x5) in group [2]",
                                     path + ": invalid entry (0x4) in group [2]",
                                 }));
  EXPECT_EQ(elf_section_data_of(s[".b"])->sec_group, s[".group"]);
  // Both of its entries were refused, so the second group is left with no members, yet the file
  // opens.
  EXPECT_EQ(member_list(s[".group2"]), std::vector<asection *>{});
  // The flag word of .group2 is 0 rather than GRP_COMDAT, so it must not be marked link-once.
  EXPECT_EQ(s[".group2"]->flags & SEC_LINK_ONCE, 0u);
}

// ---------------------------------------------------------------------------
// Linked-to sections

TEST(ElfGroups, LinkOrderSectionsFromTheAssembler) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  temp_dir dir;
  // The "o" in the flags asks for SHF_LINK_ORDER, and the last operand names the section linked
  // to. .data is written without it and serves as the case with no link.
  std::string s = dir.write("l.s", R"(
.text
.globl f
f: ret
.section .foo,"ao",@progbits,.text
.word 1
.section .data
.word 3
.section .bar,"ao",@progbits,.data
.word 2
)");
  for (const char *triple : {"riscv64", "riscv32"}) {
    SCOPED_TRACE(triple);
    std::string o = dir.path("l.o");
    command_result r = run(std::string("llvm-mc-19 -triple=") + triple + " -filetype=obj " + s +
                           " -o " + o + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    file_handle f = open_object(o);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    std::map<std::string, asection *> secs = sections_by_name(f.get());
    EXPECT_EQ(elf_section_data_of(secs[".foo"])->linked_to, secs[".text"]);
    EXPECT_EQ(elf_section_data_of(secs[".bar"])->linked_to, secs[".data"]);
    EXPECT_EQ(elf_section_data_of(secs[".data"])->linked_to, nullptr);
  }
}

// Uses a 32-bit big-endian file, unlike the 64-bit little-endian description shared by the group
// tests, so the header fields are read in the other class and byte order.
TEST(ElfGroups, LinkOrderLinks) {
  temp_dir dir;
  struct row {
    const char *link;
    bool recognised;
    const char *message;
  };
  // Sections are numbered .text 1, .foo 2, .symtab 3, which is where the 3 in the message comes
  // from. A link of 0 is accepted without a message and leaves linked_to null.
  const row rows[] = {
      {"0", true, nullptr}, // a section dropped before: nothing to link to
      {".text", true, nullptr},
      {".symtab", false, "sh_link [3] in section `.foo' is incorrect"}, // made no section
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.link);
    std::string yaml = std::string(R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2MSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
  - Name: .foo
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_LINK_ORDER ]
    Link: )") + r.link +
                       R"(
  - Name: .symtab
    Type: SHT_SYMTAB
)";
    std::string path = dir.write("l.o", from_yaml(dir, yaml));
    message_capture messages;
    file_handle f = open_object(path);
    EXPECT_EQ(f != nullptr, r.recognised);
    if (r.message != nullptr) {
      EXPECT_EQ(messages.messages(), std::vector<std::string>{path + ": " + r.message});
      // A rejected file gives a null handle, so the section lookups below must be skipped.
      continue;
    }
    EXPECT_TRUE(messages.messages().empty());
    std::map<std::string, asection *> secs = sections_by_name(f.get());
    EXPECT_EQ(elf_section_data_of(secs[".foo"])->linked_to,
              std::string(r.link) == "0" ? nullptr : secs[".text"]);
  }
}

} // namespace
