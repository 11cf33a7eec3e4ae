// The ELF link hash table: its entries, moving state between entries,
// hiding symbols, and the front end's accessors of ELF inputs.
#include "elflink_table_fixture.h"

#include "objfile/elf/elf-strtab.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace elflink_table_fixture;

// ---------------------------------------------------------------------------
// Table and entries

TEST(ElfLinkHashTable, NewTableAndEntryStartAsDocumented) {
  // The expected count follows can_refcount: a back end that counts starts at 0, one that does not
  // starts at -1. New entries must show the same number in their got and plt fields.
  struct row {
    const char *title;
    bool can_refcount;
    int64_t initial_refcount;
  } rows[] = {{"back end that counts references", true, 0}, {"back end that does not", false, -1}};
  for (const row &r : rows) {
    elf_fixture::test_target target(riscv_elf64_vec);
    // Set before elf_test_link is built, because the table takes its initial counts from the back
    // end when it is made.
    target.backend.can_refcount = r.can_refcount;
    elf_test_link link(&target.target);
    ASSERT_NE(link.htab, nullptr) << r.title;
    EXPECT_TRUE(is_elf_hash_table(link.info.hash)) << r.title;
    EXPECT_EQ(link.htab->target_id, target.backend.target_id) << r.title;
    // The count starts at 1, not 0, because index 0 of an ELF dynamic symbol table is the reserved
    // null symbol.
    EXPECT_EQ(link.htab->dynsym_count, 1u) << r.title;
    EXPECT_EQ(link.htab->init_got_refcount.refcount, r.initial_refcount) << r.title;
    EXPECT_EQ(link.htab->init_plt_refcount.refcount, r.initial_refcount) << r.title;
    // All ones is the offset that means no slot has been assigned, since 0 would be a real offset.
    EXPECT_EQ(link.htab->init_got_offset.offset, ~zorv_vma(0)) << r.title;
    EXPECT_EQ(link.htab->init_plt_offset.offset, ~zorv_vma(0)) << r.title;
    EXPECT_EQ(link.htab->root.hash_table_free, _zorv_elf_link_hash_table_free) << r.title;
    EXPECT_EQ(link.output->link.hash, link.info.hash) << r.title;

    elf_link_hash_entry *h = link.make("sym");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root.type, zorv_link_hash_new);
    EXPECT_EQ(h->symtab_index, -1);
    EXPECT_EQ(h->dynsym_index, -1);
    // An entry gets the table's initial values at creation, so this varies by row while the other
    // fields are the same in both.
    EXPECT_EQ(h->got.refcount, r.initial_refcount);
    EXPECT_EQ(h->plt.refcount, r.initial_refcount);
    EXPECT_TRUE(h->non_elf);
    EXPECT_EQ(h->type, 0u);
    EXPECT_EQ(h->versioned, 0u);
    EXPECT_EQ(h->dyn_relocs, nullptr);
    EXPECT_EQ(h->size, 0u);
  }
}

TEST(ElfLinkHashTable, EntriesMadeAfterSizingStartWithoutSlots) {
  elf_test_link link;
  // Sizing copies the offset values into the initial values.
  link.htab->init_got_refcount = link.htab->init_got_offset;
  link.htab->init_plt_refcount = link.htab->init_plt_offset;
  // The entry has to be made after the two assignments above, since the initial values are taken
  // at creation. It then starts with the no-slot offset instead of a reference count.
  elf_link_hash_entry *h = link.make("late");
  EXPECT_EQ(h->got.offset, ~zorv_vma(0));
  EXPECT_EQ(h->plt.offset, ~zorv_vma(0));
}

TEST(ElfLinkHashTable, FreeReleasesOwnedStateAndTheTable) {
  elf_test_link link;
  link.htab->dynstr = _zorv_elf_strtab_init();
  ASSERT_NE(link.htab->dynstr, nullptr);
  _zorv_elf_strtab_add(link.htab->dynstr, "name", true);
  // The table owns first_hash and releases the struct along with its contents, so it comes from
  // malloc and not from the stack.
  link.htab->first_hash = static_cast<zorv_hash_table *>(malloc(sizeof(zorv_hash_table)));
  // The entry size passed here must be that of the type elf_link_first_hash_newfunc constructs.
  ASSERT_TRUE(zorv_hash_table_init(link.htab->first_hash, elf_link_first_hash_newfunc,
                                   sizeof(elf_link_first_hash_entry)));
  // The lookup creates the missing entry, so the nested table has something to release.
  ASSERT_NE(zorv_hash_lookup(link.htab->first_hash, "f", true, true), nullptr);
  // The table is reached through the output, not passed directly. After this call link.htab points
  // at released memory, so the remaining checks read only link.output.
  _zorv_elf_link_hash_table_free(link.output.get());
  // Nothing leaks (the sanitizer build checks) and the output has no table.
  EXPECT_EQ(link.output->link.hash, nullptr);
  EXPECT_FALSE(link.output->link_output);
}

TEST(ElfLinkHashTable, TraverseVisitsUntilFalse) {
  elf_test_link link;
  for (const char *name : {"a", "b", "c", "d"})
    link.make(name);
  // Only the number of names is checked below, because the order of a hash table walk is not part
  // of the contract.
  std::vector<std::string> seen;
  elf_link_hash_traverse(
      link.htab,
      [](elf_link_hash_entry *h, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(h->root.root.string);
        return true;
      },
      &seen);
  EXPECT_EQ(seen.size(), 4u);
  int count = 0;
  // The callback returns 1 < 2, true, on the first entry and 2 < 2, false, on the second. A final
  // count of 2 shows that the walk stopped there and left the other two entries unvisited.
  elf_link_hash_traverse(
      link.htab, [](elf_link_hash_entry *, void *data) { return ++*static_cast<int *>(data) < 2; },
      &count);
  EXPECT_EQ(count, 2);
}

// ---------------------------------------------------------------------------
// Copying state to the entry an alias stands for

std::string relocs_of(const elf_link_hash_entry *h) {
  // Each node becomes "section:count/pc_count " in list order, so one string comparison checks the
  // order, the totals and the absence of extra nodes.
  std::string s;
  for (const elf_dyn_relocs *p = h->dyn_relocs; p != nullptr; p = p->next)
    s += std::string(p->sec->name) + ":" + std::to_string(p->count) + "/" +
         std::to_string(p->pc_count) + " ";
  return s;
}

TEST(ElfLinkCopyIndirect, DynamicRelocationListsMergeBySection) {
  elf_test_link link;
  asection s1{}, s2{}, s3{};
  s1.name = "s1";
  s2.name = "s2";
  s3.name = "s3";
  // The nodes live on the stack and are relinked in place by the merge, so they must outlive the
  // last use of both entries.
  elf_dyn_relocs d1{nullptr, &s1, 1, 0};
  elf_dyn_relocs d2{nullptr, &s2, 2, 1};
  d1.next = &d2;
  elf_dyn_relocs i2{nullptr, &s1, 3, 1};
  elf_dyn_relocs i1{&i2, &s3, 5, 5};
  elf_link_hash_entry *dir = link.make("dir");
  elf_link_hash_entry *ind = link.make("ind");
  dir->dyn_relocs = &d1;
  ind->dyn_relocs = &i1;
  // ind still has the type of a new entry here and is no alias, which shows that relocation lists
  // move whatever the type of the source.
  _zorv_elf_link_hash_copy_indirect(&link.info, dir, ind);
  // Both lists have s1, so its counts add up: 1 + 3 = 4 and 0 + 1 = 1. The unmatched s3 node goes
  // in front of dir's own nodes, and s2 is untouched.
  EXPECT_EQ(relocs_of(dir), "s3:5/5 s1:4/1 s2:2/1 ");
  EXPECT_EQ(ind->dyn_relocs, nullptr);

  // Without a list of its own, dir takes ind's.
  elf_link_hash_entry *dir2 = link.make("dir2");
  elf_link_hash_entry *ind2 = link.make("ind2");
  elf_dyn_relocs j{nullptr, &s2, 7, 0};
  ind2->dyn_relocs = &j;
  _zorv_elf_link_hash_copy_indirect(&link.info, dir2, ind2);
  EXPECT_EQ(relocs_of(dir2), "s2:7/0 ");
  EXPECT_EQ(ind2->dyn_relocs, nullptr);
}

TEST(ElfLinkCopyIndirect, ReferenceFlagsMoveExceptSharedIntoHiddenVersion) {
  // Only the last row differs. A shared object's reference to the plain name does not bind to a
  // hidden version, so that one flag must not reach dir; the other reference flags move in each
  // row.
  struct row {
    unsigned dir_versioned;
    bool shared_reference_moves;
  } rows[] = {{elf_version_unknown, true},
              {elf_unversioned, true},
              {elf_versioned, true},
              {elf_versioned_hidden, false}};
  for (const row &r : rows) {
    elf_test_link link;
    elf_link_hash_entry *dir = link.make("dir");
    elf_link_hash_entry *ind = link.make("ind");
    dir->versioned = r.dir_versioned;
    ind->shared_reference = 1;
    ind->regular_reference = 1;
    ind->regular_nonweak_reference = 1;
    ind->non_got_reference = 1;
    ind->needs_plt = 1;
    ind->pointer_equality_needed = 1;
    ind->shared_definition = 1; // not a reference flag: stays
    _zorv_elf_link_hash_copy_indirect(&link.info, dir, ind);
    // The flag is a small integer field, so it is turned into a bool before being compared with
    // the row.
    EXPECT_EQ(bool(dir->shared_reference), r.shared_reference_moves) << r.dir_versioned;
    EXPECT_TRUE(dir->regular_reference);
    EXPECT_TRUE(dir->regular_nonweak_reference);
    EXPECT_TRUE(dir->non_got_reference);
    EXPECT_TRUE(dir->needs_plt);
    EXPECT_TRUE(dir->pointer_equality_needed);
    EXPECT_FALSE(dir->shared_definition);
  }
}

TEST(ElfLinkCopyIndirect, SlotCountsAndDynamicIndexMoveOnlyFromAnAlias) {
  // dir's PLT count has no column for its starting value because it keeps the initial 0. In the
  // first row GOT becomes 1 + 3 = 4 and PLT 0 + 2 = 2. In the second, dir's -1 is raised to 0
  // before 3 is added, giving 3 and not 2. In the third, ind's 0 equals the initial value, so
  // there is nothing to add.
  struct row {
    const char *title;
    zorv_link_hash_type ind_type;
    int64_t ind_got, ind_plt;
    int64_t dir_got_before;
    int64_t dir_got_after, dir_plt_after, ind_got_after;
    bool dynamic_moves;
  } rows[] = {
      {"alias with counts", zorv_link_hash_indirect, 3, 2, 1, 4, 2, 0, true},
      {"alias with counts into a negative count", zorv_link_hash_indirect, 3, 0, -1, 3, 0, 0, true},
      {"alias at the initial value", zorv_link_hash_indirect, 0, 0, 1, 1, 0, 0, true},
      {"defined entry keeps its counts", zorv_link_hash_defined, 3, 2, 1, 1, 0, 3, false},
  };
  elf_fixture::test_target target(elf64_le_vec);
  target.backend.can_refcount = 1; // initial counts 0
  for (const row &r : rows) {
    elf_test_link link(&target.target);
    // Moving a dynamic index also drops a reference in this string table, so it must exist before
    // the copy.
    link.htab->dynstr = _zorv_elf_strtab_init();
    // Each add gives its string one reference, which is what the refcount check at the end of the
    // loop relies on.
    size_t dir_name = _zorv_elf_strtab_add(link.htab->dynstr, "dir", false);
    size_t ind_name = _zorv_elf_strtab_add(link.htab->dynstr, "ind", false);
    elf_link_hash_entry *dir = link.make("dir");
    elf_link_hash_entry *ind = link.make("ind");
    ind->root.type = r.ind_type;
    // The link to the target entry is set only for the indirect type, as the union member u.i has
    // no meaning for a defined symbol.
    if (r.ind_type == zorv_link_hash_indirect) ind->root.u.i.link = &dir->root;
    ind->got.refcount = r.ind_got;
    ind->plt.refcount = r.ind_plt;
    dir->got.refcount = r.dir_got_before;
    // Both entries have a dynamic index, so the test can tell ind's 7 replacing dir's 3 from dir
    // simply keeping its own.
    dir->dynsym_index = 3;
    dir->dynstr_index = dir_name;
    ind->dynsym_index = 7;
    ind->dynstr_index = ind_name;
    _zorv_elf_link_hash_copy_indirect(&link.info, dir, ind);
    EXPECT_EQ(dir->got.refcount, r.dir_got_after) << r.title;
    EXPECT_EQ(dir->plt.refcount, r.dir_plt_after) << r.title;
    EXPECT_EQ(ind->got.refcount, r.ind_got_after) << r.title;
    if (r.dynamic_moves) {
      EXPECT_EQ(dir->dynsym_index, 7) << r.title;
      EXPECT_EQ(dir->dynstr_index, ind_name) << r.title;
      // The index and the name reference are handed over, not shared: ind is reset so that the
      // name is not released twice.
      EXPECT_EQ(ind->dynsym_index, -1) << r.title;
      EXPECT_EQ(ind->dynstr_index, 0u) << r.title;
      // dir's old name lost its only reference.
      EXPECT_EQ(_zorv_elf_strtab_refcount(link.htab->dynstr, dir_name), 0u) << r.title;
    } else {
      // For an entry that is not an alias the copy ends before the dynamic part, so both indexes
      // stay as they were.
      EXPECT_EQ(dir->dynsym_index, 3) << r.title;
      EXPECT_EQ(ind->dynsym_index, 7) << r.title;
    }
  }
}

// ---------------------------------------------------------------------------
// Hiding

TEST(ElfLinkHide, HideHookKeepsIfuncPltAndDynamicIndexWithoutForce) {
  // The two results depend on different inputs: the PLT slot is kept by the symbol type alone, the
  // dynamic index by the absence of force alone. An indirect function needs its PLT entry even
  // when local, since its address is resolved at run time.
  struct row {
    const char *title;
    unsigned type;
    bool force;
    bool plt_kept;
    bool dynamic_kept;
  } rows[] = {
      {"function, forced", STT_FUNC, true, false, false},
      {"function, not forced", STT_FUNC, false, false, true},
      {"indirect function, forced", STT_GNU_IFUNC, true, true, false},
  };
  for (const row &r : rows) {
    elf_test_link link;
    link.htab->dynstr = _zorv_elf_strtab_init();
    size_t name = _zorv_elf_strtab_add(link.htab->dynstr, "f", false);
    elf_link_hash_entry *h = link.make("f");
    h->type = r.type;
    h->plt.refcount = 2;
    h->needs_plt = 1;
    h->dynsym_index = 4;
    h->dynstr_index = name;
    _zorv_elf_link_hash_hide_symbol(&link.info, h, r.force);
    EXPECT_EQ(h->plt.refcount == 2, r.plt_kept) << r.title;
    EXPECT_EQ(bool(h->needs_plt), r.plt_kept) << r.title;
    // A dropped slot is given the table's no-slot offset, so a later sizing step does not take the
    // old count of 2 for a use.
    if (!r.plt_kept) EXPECT_EQ(h->plt.offset, ~zorv_vma(0)) << r.title;
    EXPECT_EQ(bool(h->forced_local), r.force) << r.title;
    EXPECT_EQ(h->dynsym_index != -1, r.dynamic_kept) << r.title;
    // Losing the dynamic index also releases the name, taking its count from 1 to 0; otherwise an
    // unused string would remain in the dynamic string table.
    EXPECT_EQ(_zorv_elf_strtab_refcount(link.htab->dynstr, name), r.dynamic_kept ? 1u : 0u)
        << r.title;
  }
}

// The operation takes the generic root entry and clears shared state before hiding with force,
// which is why forced_local ends up set. No dynamic string table is needed, since the new entry's
// dynsym_index is -1 and there is no name to release.
TEST(ElfLinkHide, TargetOperationClearsSharedStateOnElfTablesOnly) {
  elf_test_link link;
  elf_link_hash_entry *h = link.make("s");
  h->shared_definition = h->shared_reference = h->shared_definition_seen = 1;
  _zorv_elf_link_hide_symbol(link.output.get(), &link.info, &h->root);
  EXPECT_FALSE(h->shared_definition);
  EXPECT_FALSE(h->shared_reference);
  EXPECT_FALSE(h->shared_definition_seen);
  EXPECT_TRUE(h->forced_local);

  // On a generic table the operation does nothing at all.
  link.htab->root.hash_table_kind = zorv_link_generic_hash_table;
  // Both flags are set to the opposite of what hiding would leave, so any change made on the
  // generic table would show.
  h->shared_reference = 1;
  h->forced_local = 0;
  _zorv_elf_link_hide_symbol(link.output.get(), &link.info, &h->root);
  EXPECT_TRUE(h->shared_reference);
  EXPECT_FALSE(h->forced_local);
  // The kind is put back before link goes out of scope, so the table is torn down as the ELF table
  // it is.
  link.htab->root.hash_table_kind = zorv_link_elf_hash_table;
}

TEST(ElfLinkHide, CopySymbolTypeTakesTypeAndMergesVisibility) {
  elf_test_link link;
  elf_link_hash_entry *src = link.make("src");
  elf_link_hash_entry *dest = link.make("dest");
  src->type = STT_FUNC;
  src->target_internal = 5;
  // Merging keeps the more restrictive visibility. Among the non-default values the smaller is
  // stricter, so hidden (2) wins over dest's protected (3).
  src->other = STV_HIDDEN;
  dest->other = STV_PROTECTED;
  _zorv_elf_copy_link_hash_symbol_type(link.output.get(), &src->root, &dest->root);
  EXPECT_EQ(dest->type, unsigned(STT_FUNC));
  EXPECT_EQ(dest->target_internal, 5u);
  EXPECT_EQ(elf_entry_visibility(dest), STV_HIDDEN);
}

// ---------------------------------------------------------------------------
// Accessors

class ElfInputs : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can use object without
    // checking it.
    if (!have_tool("clang-19")) GTEST_SKIP() << "clang-19 is needed to make the inputs";
    object = make_object(dir, "a.o", "a.s", sections_source);
    ASSERT_NE(object, nullptr);
  }
  // Declared before object because members are destroyed in reverse order: the file is closed
  // before its directory goes away.
  temp_dir dir;
  file_handle object;
};

TEST_F(ElfInputs, NeededNameAndLibraryClass) {
  zorv *f = object.get();
  EXPECT_EQ(zorv_elf_get_dt_needed_name(f), nullptr);
  zorv_elf_set_dt_needed_name(f, "libx.so.1");
  EXPECT_STREQ(zorv_elf_get_dt_needed_name(f), "libx.so.1");
  EXPECT_EQ(zorv_elf_get_dyn_lib_class(f), 0);
  // The 0x30 bits lie outside the two flags and must not come back from the getter.
  zorv_elf_set_dyn_lib_class(f, DYN_AS_NEEDED | DYN_NO_NEEDED | 0x30);
  EXPECT_EQ(zorv_elf_get_dyn_lib_class(f), int(DYN_AS_NEEDED | DYN_NO_NEEDED));

  // On a file that is not an ELF object they do nothing.
  zorv *other = _zorv_new_descriptor();
  other->target = &riscv_elf64_vec;
  // The target is an ELF one, so the archive format alone is what makes the accessors refuse this
  // file.
  other->format = zorv_archive;
  file_handle guard(other);
  zorv_elf_set_dt_needed_name(other, "x");
  zorv_elf_set_dyn_lib_class(other, 1);
  EXPECT_EQ(zorv_elf_get_dt_needed_name(other), nullptr);
  EXPECT_EQ(zorv_elf_get_dyn_lib_class(other), 0);
}

TEST_F(ElfInputs, NeededAndRunpathListsOfTheTable) {
  elf_test_link link;
  // The accessors return the table's own list head and copy nothing, so a node on the stack will
  // do and the checks compare addresses.
  zorv_link_needed_list node{nullptr, object.get(), "libc.so.6"};
  link.htab->needed = &node;
  link.htab->runpath = &node;
  EXPECT_EQ(zorv_elf_get_needed_list(link.output.get(), &link.info), &node);
  EXPECT_EQ(zorv_elf_get_runpath_list(link.output.get(), &link.info), &node);
  // The lists are still set in the table, but the accessors look at its kind first and return
  // null.
  link.htab->root.hash_table_kind = zorv_link_generic_hash_table;
  EXPECT_EQ(zorv_elf_get_needed_list(link.output.get(), &link.info), nullptr);
  EXPECT_EQ(zorv_elf_get_runpath_list(link.output.get(), &link.info), nullptr);
  link.htab->root.hash_table_kind = zorv_link_elf_hash_table;
}

TEST_F(ElfInputs, SectionsMatchByElfType) {
  asection *text = section_of(object.get(), ".text");
  asection *data = section_of(object.get(), ".data");
  asection *bss = section_of(object.get(), ".bss");
  // .text and .data are both SHT_PROGBITS, while .bss is SHT_NOBITS and so differs from .data.
  EXPECT_TRUE(_zorv_elf_match_sections_by_type(object.get(), text, object.get(), data));
  EXPECT_FALSE(_zorv_elf_match_sections_by_type(object.get(), data, object.get(), bss));
  // With either section missing there is no type to compare, and the answer is a match.
  EXPECT_TRUE(_zorv_elf_match_sections_by_type(object.get(), nullptr, object.get(), bss));
  EXPECT_TRUE(_zorv_elf_match_sections_by_type(object.get(), data, object.get(), nullptr));
}

// Shared objects with a .dynamic section described byte by byte.
std::string shared_object_yaml(const std::string &dynamic_content, const std::string &dynstr) {
  // Both arguments are hex digits, placed in the file unchanged, so malformed contents can be
  // described too. Link ties .dynamic to the table its names are looked up in, and 16 is the size
  // of a 64-bit dynamic entry: an 8-byte tag and an 8-byte value.
  return R"(--- !ELF
FileHeader:
  Class:   ELFCLASS64
  Data:    ELFDATA2LSB
  Type:    ET_DYN
  Machine: EM_RISCV
Sections:
  - Name:    .dynstr
    Type:    SHT_STRTAB
    Flags:   [ SHF_ALLOC ]
    Content: ")" +
         dynstr + R"("
  - Name:    .dynamic
    Type:    SHT_DYNAMIC
    Flags:   [ SHF_ALLOC, SHF_WRITE ]
    Link:    .dynstr
    EntSize: 16
    Content: ")" +
         dynamic_content + R"("
)";
}

TEST(NeededList, ReadsDtNeededLastFirst) {
  if (!have_tool(elf_fixture::yaml2obj)) GTEST_SKIP();
  // "\0liba\0libb\0": liba at 1, libb at 6.
  const std::string dynstr = "006c696261006c69626200";
  // Encodes one dynamic entry as 32 hex digits, low byte first to match ELFDATA2LSB. For example,
  // entry(1, 6) gives 0100000000000000 followed by 0600000000000000.
  auto entry = [](uint64_t tag, uint64_t value) {
    char buf[40];
    std::string s;
    for (uint64_t word : {tag, value})
      for (int i = 0; i < 8; ++i) {
        snprintf(buf, sizeof buf, "%02x", unsigned((word >> (8 * i)) & 0xff));
        s += buf;
      }
    return s;
  };
  // Names are listed in the order of the result, where each new node goes in front, so liba then
  // libb reads back as libb, liba. Tag 1 is DT_NEEDED and 0 is DT_NULL. The partial entry has 5 of
  // its 16 bytes, and offset 400 lies far beyond the 11-byte string table.
  struct row {
    const char *title;
    std::string dynamic;
    bool ok;
    std::vector<std::string> names;
  } rows[] = {
      {"a then b", entry(1, 1) + entry(1, 6) + entry(0, 0), true, {"libb", "liba"}},
      {"entries after DT_NULL are not read",
       entry(1, 1) + entry(0, 0) + entry(1, 6),
       true,
       {"liba"}},
      {"other tags are passed over", entry(14, 6) + entry(1, 6), true, {"libb"}},
      {"a partial last entry is not read", entry(1, 6) + "0100000000", true, {"libb"}},
      {"a name outside the string table fails", entry(1, 1) + entry(1, 400), false, {}},
  };
  for (const row &r : rows) {
    temp_dir dir;
    std::string bytes = elf_fixture::from_yaml(dir, shared_object_yaml(r.dynamic, dynstr));
    file_handle lib = elf_fixture::open_object(dir.write("lib.so", bytes));
    ASSERT_NE(lib, nullptr) << r.title;
    // The list starts as a non-null junk pointer, so a reader that succeeds without storing a
    // result cannot pass for one that stored an empty list.
    zorv_link_needed_list *list = reinterpret_cast<zorv_link_needed_list *>(1);
    // Must be in place before the call: a failure has to report a message and a success has to
    // stay silent.
    message_capture messages;
    EXPECT_EQ(zorv_elf_get_zorv_needed_list(lib.get(), &list), r.ok) << r.title;
    EXPECT_EQ(messages.messages().empty(), r.ok) << r.title;
    // After a failure the list may still hold the junk pointer, so it must not be walked.
    if (!r.ok) continue;
    std::vector<std::string> names;
    for (zorv_link_needed_list *n = list; n != nullptr; n = n->next) {
      names.push_back(n->name);
      // Each node records the file whose dynamic section asked for the library.
      EXPECT_EQ(n->by, lib.get());
    }
    EXPECT_EQ(names, r.names) << r.title;
  }
}

TEST(NeededList, EmptyWithoutDynamicSection) {
  if (!have_tool("clang-19")) GTEST_SKIP();
  temp_dir dir;
  file_handle object = make_object(dir, "a.o", "a.s", sections_source);
  ASSERT_NE(object, nullptr);
  // A relocatable object has no .dynamic section, which counts as success with an empty list. The
  // junk start value proves that null was actually stored.
  zorv_link_needed_list *list = reinterpret_cast<zorv_link_needed_list *>(1);
  EXPECT_TRUE(zorv_elf_get_zorv_needed_list(object.get(), &list));
  EXPECT_EQ(list, nullptr);
}

TEST(NeededList, CrossCLibraryNeedsTheDynamicLinker) {
  const char *libc = "/usr/riscv64-linux-gnu/lib/libc.so.6";
  // The library belongs to an optional cross toolchain, so its absence skips the test and does not
  // fail it.
  if (access(libc, R_OK) != 0) GTEST_SKIP() << "the riscv64 C library is not installed";
  file_handle lib = elf_fixture::open_object(libc);
  ASSERT_NE(lib, nullptr);
  zorv_link_needed_list *list = nullptr;
  ASSERT_TRUE(zorv_elf_get_zorv_needed_list(lib.get(), &list));
  ASSERT_NE(list, nullptr);
  // The list runs last entry first, so its head is the library's final DT_NEEDED. Searching
  // backwards from position 0 matches only a prefix, which leaves the ABI suffix of the name free
  // to vary.
  EXPECT_EQ(std::string(list->name).rfind("ld-linux-riscv64", 0), 0u) << list->name;
}

} // namespace
