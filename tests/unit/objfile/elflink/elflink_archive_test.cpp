// Archive member selection: which members of an archive an ELF link pulls
// in, on archives made by llvm-ar-19 from clang-19 objects.
#include "elflink_table_fixture.h"

#include "objfile/core/archive.h"
#include "objfile/elflink/elflink-messages.h"
#include "tests/unit/utility/memory_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace elflink_table_fixture;

// Builds real archives from assembly in a temporary directory and gives each test an object,
// main_obj, to own the undefined references. Tests add references to an elf_test_link, run the
// archive scan, then compare the logged callbacks through pulled(). The directory is declared
// before the handle, so the handle is destroyed first.
class ArchiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_tool("clang-19") || !have_tool("llvm-ar-19"))
      GTEST_SKIP() << "clang-19 and llvm-ar-19 are needed to make the archives";
    // Besides owning the references, this object lends its .data section to the test that sets up
    // a shared definition by hand.
    main_obj = make_object(dir, "main.o", "main.s", sections_source);
    ASSERT_NE(main_obj, nullptr);
  }

  // An archive of members made from {name, assembly} pairs, in that order;
  // `flags` are llvm-ar-19's operation letters.
  file_handle archive(const std::string &name,
                      const std::vector<std::pair<std::string, std::string>> &members,
                      const std::string &flags = "rc") {
    // Members go on the command line in the order given. The test of repeated passes depends on
    // that order, because it needs a.o to come before b.o.
    std::string list;
    for (const auto &[member, source] : members) {
      std::string src = dir.write(member + ".s", source);
      // Quoting keeps paths with spaces whole, and 2>&1 puts the tool's diagnostics in r.output,
      // where the failure message prints them. The checks are EXPECT because an ASSERT cannot be
      // used in a function that returns a value.
      elf_fixture::command_result r = run("clang-19 --target=riscv64-linux-gnu -c -o '" +
                                          dir.path(member) + "' '" + src + "' 2>&1");
      EXPECT_EQ(r.status, 0) << r.output;
      list += " '" + dir.path(member) + "'";
    }
    std::string path = dir.path(name);
    // The default letters leave the archive with a symbol index; a test that wants none passes
    // "rcS".
    elf_fixture::command_result r = run("cd '" + dir.path("") + "' && llvm-ar-19 " + flags + " '" +
                                        path + "'" + list + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return open_archive(path);
  }

  static file_handle open_archive(const std::string &path) {
    file_handle a(zorv_openr(path.c_str(), "elf64-little"));
    EXPECT_NE(a, nullptr);
    // The format check is what makes the opened file usable as an archive. A failed open was only
    // recorded by the EXPECT above, so null has to be kept away from it.
    if (a != nullptr) EXPECT_TRUE(zorv_check_format(a.get(), zorv_archive)) << path;
    return a;
  }

  // An undefined reference of main.o.
  void reference(elf_test_link &link, const char *name) {
    // An ASSERT here leaves this helper only, and the calling test carries on with its next line.
    ASSERT_TRUE(add_symbol(link, main_obj.get(), name, sym_spec{}).ok) << name;
  }

  // Filters the callback log down to the entries that start with add_archive_element; rfind with
  // position 0 matches at the start and nowhere else. An entry reads
  // add_archive_element(member,symbol), where symbol is the map name that caused the pull. Tests
  // with several rows compare the whole result, so each row needs a log without entries from the
  // row before.
  std::vector<std::string> pulled() const {
    std::vector<std::string> out;
    for (const std::string &c : calls())
      if (c.rfind("add_archive_element", 0) == 0) out.push_back(c);
    return out;
  }

  temp_dir dir;
  file_handle main_obj;
};

// The text opens with its own section directive, so pieces can be joined in one member, as in
// defines_function("p") + defines_function("q").
std::string defines_function(const char *name) {
  return std::string("  .text\n  .globl ") + name + "\n  .type " + name + ",@function\n" + name +
         ":\n  ret\n";
}
// The symbol is typed as an object and has a size and contents in .data. The common symbol test
// relies on this to tell it from a function and from another common declaration.
std::string defines_data(const char *name) {
  return std::string("  .data\n  .p2align 3\n  .globl ") + name + "\n  .type " + name +
         ",@object\n  .size " + name + ", 8\n" + name + ":\n  .quad 1\n";
}
// Reserves 8 bytes aligned to 8 without placing them in a section, so the member holds a common
// symbol and no definition.
std::string declares_common(const char *name) {
  return std::string("  .comm ") + name + ",8,8\n";
}
// A reference without a relocation: just an undefined global.
std::string references(const char *name) {
  return std::string("  .globl ") + name + "\n";
}

// The file is just the eight-byte archive magic. With no members there is nothing an index could
// list, so its absence is not an error.
TEST_F(ArchiveTest, EmptyArchiveWithoutIndexAddsNothing) {
  file_handle a = open_archive(dir.write("empty.a", "!<arch>\n"));
  ASSERT_NE(a, nullptr);
  elf_test_link link;
  EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(a.get(), &link.info));
  EXPECT_TRUE(pulled().empty());
}

// The letter S suppresses the index. The scan must then fail even though m.o does define f: it
// goes by the index and does not fall back to reading the members.
TEST_F(ArchiveTest, PopulatedArchiveWithoutIndexFails) {
  file_handle a = archive("noindex.a", {{"m.o", defines_function("f")}}, "rcS");
  ASSERT_NE(a, nullptr);
  elf_test_link link;
  reference(link, "f");
  EXPECT_FALSE(_zorv_elf_link_add_archive_symbols(a.get(), &link.info));
  EXPECT_STREQ(zorv_error_message(zorv_get_error()), elf_msg::archive_no_index);
  EXPECT_TRUE(pulled().empty());
}

TEST_F(ArchiveTest, DefaultVersionedDefinitionIsPulledByEveryForm) {
  // The .symver directive makes f_impl available as f at default version V, and the map then lists
  // it as f@@V. Plain f, f@V and f@@V should all lead to it, while f@W asks for another version
  // and g for another name.
  const std::string member = defines_function("f_impl") + "  .symver f_impl, f@@V\n";
  struct row {
    const char *reference;
    std::vector<std::string> pulled;
  } rows[] = {
      {"f", {"add_archive_element(v.o,f@@V)"}},
      {"f@V", {"add_archive_element(v.o,f@@V)"}},
      {"f@@V", {"add_archive_element(v.o,f@@V)"}},
      {"f@W", {}},
      {"g", {}},
  };
  file_handle a = archive("v.a", {{"v.o", member}});
  ASSERT_NE(a, nullptr);
  // The archive is shared by the rows but the link is new each time, so a definition added for one
  // reference cannot satisfy the next.
  for (const row &r : rows) {
    elf_test_link link;
    reference(link, r.reference);
    EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(a.get(), &link.info)) << r.reference;
    EXPECT_EQ(pulled(), r.pulled) << r.reference;
  }
}

// The whole way on the RISC-V target: its own table, the member's symbols
// added by the ELF linker, the reference bound to the default version.
TEST_F(ArchiveTest, VersionedMemberDefinesThePlainReferenceOnTheRiscvTarget) {
  const std::string member = defines_function("f_impl") + "  .symver f_impl, f@@V\n";
  // Only the file on disk matters here. The helper opens archives as elf64-little, so the loop
  // opens this one again with the RISC-V target.
  ASSERT_NE(archive("rv.a", {{"v.o", member}}), nullptr);
  for (const char *ref : {"f", "f@V", "f@@V"}) {
    // The same two file names are overwritten for each reference form, which works because each
    // round's handles are opened after the compiler has run.
    std::string src = dir.write("user.s", references(ref) + sections_source);
    elf_fixture::command_result r = run("clang-19 --target=riscv64-linux-gnu -c -o '" +
                                        dir.path("user.o") + "' '" + src + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    file_handle user = elf_fixture::open_object(dir.path("user.o"), "elf64-littleriscv");
    file_handle a(zorv_openr(dir.path("rv.a").c_str(), "elf64-littleriscv"));
    ASSERT_NE(user, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(zorv_check_format(a.get(), zorv_archive));

    elf_test_link link(&riscv_elf64_vec, true);
    ASSERT_TRUE(is_elf_hash_table(link.info.hash));
    // The user object goes in before the archive, because members are chosen by the references
    // already in the table when the archive is scanned.
    ASSERT_TRUE(zorv_link_add_symbols(user.get(), &link.info)) << ref;
    ASSERT_NE(link.lookup(ref), nullptr) << ref;
    EXPECT_TRUE(zorv_link_add_symbols(a.get(), &link.info)) << ref;
    EXPECT_EQ(pulled(), std::vector<std::string>{"add_archive_element(v.o,f@@V)"}) << ref;
    // The entry reached from f, f@V or f@@V must be the one named f@@V. Checking its name as well
    // as its type shows that the reference was bound to the versioned definition and did not get a
    // separate one.
    elf_link_hash_entry *h = link.lookup(ref, true);
    ASSERT_NE(h, nullptr) << ref;
    EXPECT_EQ(h->root.type, zorv_link_hash_defined) << ref;
    EXPECT_STREQ(h->root.root.string, "f@@V") << ref;
    // The output goes first: the table points into the inputs.
    link.output.reset();
  }
}

// A common symbol already has a tentative definition, so the scan has to look at what kind of
// symbol the member offers. Only initialised data replaces it; a second common or a function of
// the same name leaves the member out.
TEST_F(ArchiveTest, CommonSymbolPullsOnlyARealDataDefinition) {
  struct row {
    const char *title;
    std::string member;
    bool pulled;
  } rows[] = {
      {"another common declaration", declares_common("c"), false},
      {"an initialised global", defines_data("c"), true},
      {"a function of that name", defines_function("c"), false},
  };
  for (const row &r : rows) {
    // The row's index goes into the file name, giving c0.a, c1.a and c2.a, so no row adds its
    // member to an earlier row's archive.
    file_handle a =
        archive(std::string("c") + std::to_string(&r - rows) + ".a", {{"m.o", r.member}});
    ASSERT_NE(a, nullptr) << r.title;
    elf_test_link link;
    ASSERT_TRUE(
        add_symbol(link, main_obj.get(), "c", {STB_GLOBAL, STT_OBJECT, STV_DEFAULT, "*COM*", 0, 8})
            .ok);
    // Without this check, a symbol that came out as plain undefined would make the rows test
    // ordinary selection instead.
    ASSERT_EQ(link.lookup("c")->root.type, zorv_link_hash_common);
    EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(a.get(), &link.info)) << r.title;
    EXPECT_EQ(pulled().size(), r.pulled ? 1u : 0u) << r.title;
  }
}

// Both rounds have the same undefined x and the same archive, and differ only in the mark in
// symtab_index. The round with elf_symtab_index_none is the control: it pulls the member, so the
// mark alone is what stops the other.
TEST_F(ArchiveTest, SymbolLeftUndefinedByADiscardedSectionDoesNotPull) {
  file_handle a = archive("d.a", {{"m.o", defines_function("x")}});
  ASSERT_NE(a, nullptr);
  for (int64_t mark : {elf_symtab_index_discarded, elf_symtab_index_none}) {
    elf_test_link link;
    reference(link, "x");
    link.lookup("x")->symtab_index = mark;
    EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(a.get(), &link.info));
    EXPECT_EQ(pulled().size(), mark == elf_symtab_index_discarded ? 0u : 1u) << mark;
  }
}

// A symbol defined by a shared object pulls a member only if three things hold together: the
// first-definition table exists, its entry names this very archive, and a regular object refers to
// the symbol. Each of the last three rows breaks one of them.
TEST_F(ArchiveTest, SharedDefinitionPullsOnlyWhenTheArchiveNamedItFirst) {
  struct row {
    const char *title;
    bool make_first_hash;
    bool first_is_this_archive;
    bool regular_reference;
    bool pulled;
  } rows[] = {
      {"named first by this archive", true, true, true, true},
      {"named first by another file", true, false, true, false},
      {"no first-definition table", false, false, true, false},
      {"not referenced by a regular object", true, true, false, false},
  };
  file_handle a = archive("s.a", {{"m.o", defines_data("x")}});
  // This archive is never scanned. It supplies a different file for the table entry to point at.
  file_handle other = open_archive(dir.write("other.a", "!<arch>\n"));
  ASSERT_NE(a, nullptr);
  for (const row &r : rows) {
    elf_test_link link;
    // The state a shared library would leave behind is written straight into the entry: defined,
    // with a section, and flagged as a shared definition.
    elf_link_hash_entry *h = link.make("x");
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = section_of(main_obj.get(), ".data");
    h->shared_definition = 1;
    h->regular_reference = r.regular_reference;
    if (r.make_first_hash) {
      // Only rows that ask for it get the table, so the third row tests a null first_hash. The
      // entry size passed below must match the type that the new-entry function builds.
      link.htab->first_hash = static_cast<zorv_hash_table *>(malloc(sizeof(zorv_hash_table)));
      ASSERT_TRUE(zorv_hash_table_init(link.htab->first_hash, elf_link_first_hash_newfunc,
                                       sizeof(elf_link_first_hash_entry)));
      // The lookup is told to create the entry, so x exists and its file can be set before the
      // scan reads it.
      auto *e = reinterpret_cast<elf_link_first_hash_entry *>(
          zorv_hash_lookup(link.htab->first_hash, "x", true, false));
      ASSERT_NE(e, nullptr);
      e->file = r.first_is_this_archive ? a.get() : other.get();
    }
    EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(a.get(), &link.info)) << r.title;
    EXPECT_EQ(pulled().size(), r.pulled ? 1u : 0u) << r.title;
  }
}

TEST_F(ArchiveTest, PassesRepeatWhilePulledMembersAddUndefinedSymbols) {
  // a.o comes first in the map but is needed only once b.o is in.
  file_handle lib = archive("loop.a", {{"a.o", defines_function("a")},
                                       {"b.o", defines_function("b") + references("a")},
                                       {"c.o", defines_function("c")}});
  ASSERT_NE(lib, nullptr);
  // In the first pass a.o is passed over, since only b is undefined, and then b.o is pulled and
  // brings in a reference to a. The second pass pulls a.o, so the log shows b.o before a.o
  // although the map has them the other way round.
  elf_test_link link;
  reference(link, "b");
  EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(lib.get(), &link.info));
  EXPECT_EQ(pulled(),
            (std::vector<std::string>{"add_archive_element(b.o,b)", "add_archive_element(a.o,a)"}));
  EXPECT_EQ(link.lookup("a", true)->root.type, zorv_link_hash_defined);
  // The map also names c, but looking a name up must not create an entry for it.
  EXPECT_EQ(link.lookup("c"), nullptr);
}

// Shared by the hook below and the test that installs it, which sets it to zero before each scan.
int lookups = 0;
// Counts the call and hands it on to the regular lookup, so selection works as usual. It is a free
// function because the backend hook has no place for captured state.
zorv_link_hash_entry *counting_lookup(zorv *archive, zorv_link_info *info, const char *name) {
  ++lookups;
  return _zorv_elf_archive_symbol_lookup(archive, info, name);
}

TEST_F(ArchiveTest, AnotherPassOnlyWhenTheUndefinedListGrew) {
  // f.o is pulled in the first pass; h.o is never needed, so each pass
  // looks its symbol up once.
  struct row {
    const char *title;
    std::string f_member;
    // With nothing new, one pass looks up f and h, which makes 2. When f.o adds a reference to g,
    // a second pass follows; f.o is already in and is skipped, so only h is looked up again, which
    // makes 3.
    int lookups;
  } rows[] = {
      {"the pulled member references nothing new", defines_function("f"), 2},
      {"the pulled member references g", defines_function("f") + references("g"), 3},
  };
  // Declared outside the loop so that it outlives the archive handles that point to it.
  elf_fixture::test_target target(elf64_le_vec);
  target.backend.archive_symbol_lookup = counting_lookup;
  for (const row &r : rows) {
    std::string name = std::string("p") + std::to_string(&r - rows) + ".a";
    file_handle made = archive(name, {{"f.o", r.f_member}, {"h.o", defines_function("h")}});
    ASSERT_NE(made, nullptr);
    // The handle from archive() has already been through the format check with the stock target. A
    // second handle lets the counting target be set before that check.
    file_handle a(zorv_openr(dir.path(name).c_str(), "elf64-little"));
    ASSERT_NE(a, nullptr);
    a->target = &target.target;
    ASSERT_TRUE(zorv_check_format(a.get(), zorv_archive));
    elf_test_link link;
    reference(link, "f");
    lookups = 0;
    EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(a.get(), &link.info)) << r.title;
    EXPECT_EQ(pulled(), std::vector<std::string>{"add_archive_element(f.o,f)"}) << r.title;
    EXPECT_EQ(lookups, r.lookups) << r.title;
  }
}

// The map has two entries for pq.o, both of them wanted. The entry for p pulls the member, and the
// entry for q must then be skipped, so the callback runs once and names p.
TEST_F(ArchiveTest, MemberIsPulledOnceForAllItsSymbols) {
  file_handle lib = archive("two.a", {{"pq.o", defines_function("p") + defines_function("q")}});
  ASSERT_NE(lib, nullptr);
  elf_test_link link;
  reference(link, "p");
  reference(link, "q");
  EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(lib.get(), &link.info));
  EXPECT_EQ(pulled(), std::vector<std::string>{"add_archive_element(pq.o,p)"});
}

TEST_F(ArchiveTest, RefusedMemberIsNotAddedAndIsNoFailure) {
  file_handle lib = archive("r.a", {{"m.o", defines_function("f")}});
  ASSERT_NE(lib, nullptr);
  elf_test_link link;
  reference(link, "f");
  // The callback still runs and is logged, but it turns the member down. The scan then returns
  // true and f stays undefined, because refusing a member is a choice and not an error.
  accept_members = false;
  EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(lib.get(), &link.info));
  EXPECT_EQ(pulled(), std::vector<std::string>{"add_archive_element(m.o,f)"});
  EXPECT_EQ(link.lookup("f")->root.type, zorv_link_hash_undefined);
}

TEST_F(ArchiveTest, HashesThatCannotBeHadFailWithTheLibrarysError) {
  if (sanitized_allocator) GTEST_SKIP() << "memory limits cannot be tested under a sanitizer";
  // The names' hashes take 8 bytes an entry, the marks of what is in 1: with
  // a map of 4Mi entries (that name nothing) and 16 MiB to spare, the marks
  // can be had and the hashes cannot. The archive fails with the library's
  // error, even in a program whose new handler ends the process.
  file_handle a = archive("big.a", {{"m.o", defines_function("f")}});
  ASSERT_NE(a, nullptr);
  zorv_archive_data *data = zorv_archive_data_of(a.get());
  ASSERT_NE(data, nullptr);
  // 4Mi entries need 32 MiB of hashes, twice the 16 MiB allowed, and 4 MiB of marks, which fit.
  std::vector<zorv_archive_symbol> map(size_t{1} << 22, zorv_archive_symbol{nullptr, 0});
  // The archive's own map is kept so that it can be put back at the end. The vector is destroyed
  // before the archive handle, which would otherwise be closed while pointing at freed entries.
  zorv_archive_symbol *own_map = data->map_entries;
  const symindex own_count = data->map_entry_count;
  data->map_entries = map.data();
  data->map_entry_count = map.size();
  elf_test_link link;
  // The block runs in a child process, so neither the memory limit nor the new handler reaches the
  // other tests. Exit code 4 means the limit could not be set, and 5 means the scan succeeded or
  // failed with a different error.
  EXPECT_EXIT(
      {
        end_when_new_fails();
        if (!limit_address_space_growth(size_t{16} << 20)) _exit(4);
        zorv_clear_error();
        bool ok = _zorv_elf_link_add_archive_symbols(a.get(), &link.info);
        _exit(!ok && zorv_get_error() == zorv_error_no_memory ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
  // With the memory, the same map is walked and pulls nothing.
  EXPECT_TRUE(_zorv_elf_link_add_archive_symbols(a.get(), &link.info));
  EXPECT_TRUE(pulled().empty());
  data->map_entries = own_map;
  data->map_entry_count = own_count;
}

// ---------------------------------------------------------------------------
// The lookup of one map name

TEST_F(ArchiveTest, LookupTriesTheVersionedFormsOfADefaultVersion) {
  // A map name f@@V is also tried as f@V and as plain f. The fourth row fixes the order of those
  // two: with both in the table, f@V wins.
  struct row {
    std::vector<const char *> in_table;
    const char *map_name;
    const char *found; // null: nothing
  } rows[] = {
      {{"f@@V"}, "f@@V", "f@@V"},
      {{"f@V"}, "f@@V", "f@V"},
      {{"f"}, "f@@V", "f"},
      {{"f", "f@V"}, "f@@V", "f@V"},
      {{"f"}, "f@V", nullptr}, // a non-default version satisfies
                               // only itself
      {{}, "f@@V", nullptr},
  };
  file_handle a = open_archive(dir.write("l.a", "!<arch>\n"));
  ASSERT_NE(a, nullptr);
  for (const row &r : rows) {
    elf_test_link link;
    for (const char *name : r.in_table)
      link.make(name);
    zorv_link_hash_entry *h = _zorv_elf_archive_symbol_lookup(a.get(), &link.info, r.map_name);
    // A failed lookup has a return value of its own, distinct from null, which means that nothing
    // matched. It is ruled out first so that the rows below test only for a match.
    ASSERT_NE(h, elf_archive_lookup_failed());
    if (r.found == nullptr)
      EXPECT_EQ(h, nullptr) << r.map_name;
    else
      EXPECT_STREQ(h != nullptr ? h->root.string : "(none)", r.found) << r.map_name;
  }
}

TEST_F(ArchiveTest, LookupRecordsTheFirstArchiveToNameASymbol) {
  file_handle first = open_archive(dir.write("first.a", "!<arch>\n"));
  file_handle second = open_archive(dir.write("second.a", "!<arch>\n"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  elf_test_link link;
  // Without the table nothing is recorded.
  EXPECT_EQ(_zorv_elf_archive_symbol_lookup(first.get(), &link.info, "m"), nullptr);
  link.htab->first_hash = static_cast<zorv_hash_table *>(malloc(sizeof(zorv_hash_table)));
  ASSERT_TRUE(zorv_hash_table_init(link.htab->first_hash, elf_link_first_hash_newfunc,
                                   sizeof(elf_link_first_hash_entry)));
  // The table starts empty, so the entry for m that is checked later can come only from the
  // lookups that follow.
  EXPECT_EQ(zorv_hash_lookup(link.htab->first_hash, "m", false, false), nullptr);

  // Both archives name m, and the entry must keep the first. The name n@@V is in neither table,
  // yet it is not recorded under its versioned form.
  EXPECT_EQ(_zorv_elf_archive_symbol_lookup(first.get(), &link.info, "m"), nullptr);
  EXPECT_EQ(_zorv_elf_archive_symbol_lookup(second.get(), &link.info, "m"), nullptr);
  EXPECT_EQ(_zorv_elf_archive_symbol_lookup(second.get(), &link.info, "n@@V"), nullptr);
  auto *m = reinterpret_cast<elf_link_first_hash_entry *>(
      zorv_hash_lookup(link.htab->first_hash, "m", false, false));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->file, first.get());
  EXPECT_EQ(zorv_hash_lookup(link.htab->first_hash, "n@@V", false, false), nullptr);
  // A name in the link hash table is found there and not recorded.
  link.make("k");
  // The non-null result shows that k came from the link hash table, and the check after it that
  // such a hit skips the recording step.
  EXPECT_NE(_zorv_elf_archive_symbol_lookup(second.get(), &link.info, "k"), nullptr);
  EXPECT_EQ(zorv_hash_lookup(link.htab->first_hash, "k", false, false), nullptr);
}

} // namespace
