// Discarding duplicate sections (COMDAT groups, .gnu.linkonce sections and
// the two standing for each other), the kept copy that relocations are sent
// to, the deleted-symbol test of the discard pass, and matching input
// sections by their ELF flags.
#include "elflink_fixture.h"

#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-relocs.h"
#include "utility/thread-pool.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace elflink_fixture;

class DiscardTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "clang-19, clang++-19 and llvm-mc-19 are needed";
  }
  file_handle input(const std::string &name, const std::string &source_name,
                    const std::string &source, const std::string &flags = "") {
    return make_input(dir_, name, source_name, source, flags);
  }
  // Loads a file the way the front end does: its sections are checked for
  // duplicates, then its symbols are added.
  static void load(test_link &link, zorv *zfile) {
    for (asection *s = zfile->sections; s != nullptr; s = s->next)
      _zorv_elf_section_already_linked(zfile, s, &link.info);
    ASSERT_TRUE(link.add(zfile)) << zorv_error_message(zorv_get_error());
  }
  static bool discarded(const asection *s) {
    return s->output_section != nullptr && zorv_is_abs_section(s->output_section);
  }
  static asection *section(zorv *zfile, const char *name) {
    asection *s = zorv_get_section_by_name(zfile, name);
    EXPECT_NE(s, nullptr) << name;
    return s;
  }
  // The first SHT_GROUP section of a file with this signature.
  static asection *group(zorv *zfile, const char *signature) {
    for (asection *s = zfile->sections; s != nullptr; s = s->next) {
      if ((s->flags & SEC_GROUP) == 0) continue;
      asection *first = elf_section_data_of(s)->next_in_group;
      if (first != nullptr && strcmp(elf_section_data_of(first)->group_name.name, signature) == 0)
        return s;
    }
    ADD_FAILURE() << "no group " << signature;
    return nullptr;
  }
  temp_dir dir_;
};

// ---------------------------------------------------------------------------
// COMDAT groups of C++ objects

const char *const cxx_common = R"(
template <typename T> T twice(T v) { return v + v; }
inline int counter() { static int n; return ++n; }
)";

TEST_F(DiscardTest, CxxComdatGroupsKeepOneCopy) {
  file_handle a =
      input("a.o", "a.cpp",
            std::string(cxx_common) + "int use_a() { return twice(3) + counter(); }\n", "-O0");
  file_handle b =
      input("b.o", "b.cpp",
            std::string(cxx_common) + "int use_b() { return twice(4) + counter(); }\n", "-O0");
  ASSERT_TRUE(a && b);
  test_link link;
  load(link, a.get());
  load(link, b.get());
  EXPECT_TRUE(link_log().empty()) << ::testing::PrintToString(link_log());

  // The template instance and the inline function have groups; the static
  // local of the inline function is weak data outside any group.
  for (const char *signature : {"_Z5twiceIiET_S0_", "_Z7counterv"}) {
    SCOPED_TRACE(signature);
    asection *ga = group(a.get(), signature);
    asection *gb = group(b.get(), signature);
    ASSERT_TRUE(ga && gb);
    EXPECT_FALSE(discarded(ga));
    EXPECT_TRUE(discarded(gb));
    EXPECT_EQ(gb->kept_section, ga);
    // Every member of the discarded group goes with it; the kept copy's
    // members stay.
    asection *first = elf_section_data_of(gb)->next_in_group;
    asection *m = first;
    do {
      EXPECT_TRUE(discarded(m)) << m->name;
      EXPECT_EQ(m->kept_section, ga) << m->name;
      // The relocation pass is sent to the member of the kept group that
      // defines the same symbols.
      asection *kept = _zorv_elf_check_kept_section(m, &link.info);
      ASSERT_NE(kept, nullptr) << m->name;
      EXPECT_EQ(kept->owner, a.get());
      EXPECT_STREQ(kept->name, m->name);
      EXPECT_FALSE(discarded(kept));
      m = elf_section_data_of(m)->next_in_group;
    } while (m != first);
  }

  // One definition each, from the first object; the second's became
  // references, so no multiple definition was reported.
  for (const char *name : {"_Z5twiceIiET_S0_", "_Z7counterv", "_ZZ7countervE1n"}) {
    elf_link_hash_entry *h = link.lookup(name, true);
    ASSERT_NE(h, nullptr) << name;
    ASSERT_TRUE(h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak)
        << name;
    EXPECT_EQ(h->root.u.def.section->owner, a.get()) << name;
  }
  // Each object's own function stays.
  EXPECT_EQ(link.lookup("_Z5use_av")->root.u.def.section->owner, a.get());
  EXPECT_EQ(link.lookup("_Z5use_bv")->root.u.def.section->owner, b.get());
}

// The kept copy is given only when it matches what the compiler made: the
// raw sizes are compared, since relaxation may shrink either later.
TEST_F(DiscardTest, KeptSectionNeedsTheSameRawSize) {
  const char *src = R"(
    .section .gnu.linkonce.t.foo,"ax",@progbits
    .globl foo
foo:
    nop
    nop
    ret
  )";
  file_handle a = input("a.o", "a.s", src);
  file_handle b = input("b.o", "b.s", src);
  ASSERT_TRUE(a && b);
  test_link link;
  load(link, a.get());
  load(link, b.get());
  asection *sa = section(a.get(), ".gnu.linkonce.t.foo");
  asection *sb = section(b.get(), ".gnu.linkonce.t.foo");
  ASSERT_TRUE(discarded(sb));
  ASSERT_EQ(sb->kept_section, sa);

  struct row {
    const char *title;
    zorv_size_type kept_size, kept_raw, size, raw;
    bool kept;
  };
  zorv_size_type n = sa->size;
  const row rows[] = {
      {"same sizes", n, 0, n, 0, true},
      {"the kept copy shrank by relaxation", n - 2, n, n, 0, true},
      {"the discarded copy shrank by relaxation", n, 0, n - 2, n, true},
      {"different sizes", n, 0, n + 4, 0, false},
      {"different raw sizes", n, n, n, n + 4, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    sa->size = r.kept_size;
    sa->rawsize = r.kept_raw;
    sb->size = r.size;
    sb->rawsize = r.raw;
    sb->kept_section = sa;
    asection *kept = _zorv_elf_check_kept_section(sb, &link.info);
    EXPECT_EQ(kept, r.kept ? sa : nullptr);
    EXPECT_EQ(sb->kept_section, r.kept ? sa : nullptr);
  }
  sa->size = n;
  sa->rawsize = 0;
  sb->size = n;
  sb->rawsize = 0;
  // A chain of kept copies is followed to its end.
  file_handle c = input("c.o", "c.s", src);
  ASSERT_NE(c, nullptr);
  asection *sc = section(c.get(), ".gnu.linkonce.t.foo");
  sc->kept_section = sb;
  sb->kept_section = sa;
  EXPECT_EQ(_zorv_elf_check_kept_section(sc, &link.info), sa);
  EXPECT_EQ(sc->kept_section, sa);
}

// ---------------------------------------------------------------------------
// .gnu.linkonce sections and their meetings with groups

const char *const linkonce_foo = R"(
  .section .gnu.linkonce.t.foo,"ax",@progbits
  .globl foo
  .type foo, @function
foo:
  ret
)";
const char *const group_foo = R"(
  .section .text.foo,"axG",@progbits,foo,comdat
  .globl foo
  .type foo, @function
foo:
  ret
)";
const char *const group_foo_other_symbols = R"(
  .section .text.foo,"axG",@progbits,foo,comdat
  .globl foo_impl
  .type foo_impl, @function
foo_impl:
  ret
)";

struct pair_case {
  const char *title;
  const char *first;
  const char *second;
  bool second_discarded;
};

const pair_case pair_cases[] = {
    {"two link-once sections", linkonce_foo, linkonce_foo, true},
    {"two groups", group_foo, group_foo, true},
    {"a one-member group, then a link-once section with the same symbols", group_foo, linkonce_foo,
     true},
    {"a link-once section, then a one-member group with the same symbols", linkonce_foo, group_foo,
     true},
    {"a group and a link-once section that define different symbols", group_foo_other_symbols,
     linkonce_foo, false},
    {"a link-once section and a group that define different symbols", linkonce_foo,
     group_foo_other_symbols, false},
};

class DuplicatePairTest : public DiscardTest, public ::testing::WithParamInterface<pair_case> {};

// Which copy of the code stands in the output: the first, or both.
TEST_P(DuplicatePairTest, TheFirstCopyStays) {
  const pair_case &c = GetParam();
  SCOPED_TRACE(c.title);
  file_handle a = input("a.o", "a.s", c.first);
  file_handle b = input("b.o", "b.s", c.second);
  ASSERT_TRUE(a && b);
  test_link link;
  load(link, a.get());
  // The code section of each file, and the group section when there is one.
  auto code = [](zorv *f) {
    for (asection *s = f->sections; s != nullptr; s = s->next)
      if ((s->flags & SEC_CODE) != 0 && s->size != 0) return s;
    return static_cast<asection *>(nullptr);
  };
  asection *ca = code(a.get());
  asection *cb = code(b.get());
  ASSERT_TRUE(ca && cb);
  load(link, b.get());
  EXPECT_FALSE(discarded(ca));
  EXPECT_EQ(discarded(cb), c.second_discarded);
  if (c.second_discarded) {
    asection *kept = _zorv_elf_check_kept_section(cb, &link.info);
    EXPECT_EQ(kept, ca);
  }
  // A discarded group takes its group section along.
  for (asection *s = b->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_GROUP) != 0) EXPECT_EQ(discarded(s), c.second_discarded);
  EXPECT_TRUE(link_log().empty()) << ::testing::PrintToString(link_log());
}

INSTANTIATE_TEST_SUITE_P(Pairs, DuplicatePairTest, ::testing::ValuesIn(pair_cases));

// The read-only part of a link-once function goes with the code part it came
// with: it is dropped when another file's code part was kept.
TEST_F(DiscardTest, LinkonceReadOnlyDataFollowsItsCode) {
  const char *code = linkonce_foo;
  const char *rodata = R"(
    .section .gnu.linkonce.r.foo,"a",@progbits
    .globl foo_table
foo_table:
    .word 1
  )";
  file_handle a = input("a.o", "a.s", code);
  file_handle b = input("b.o", "b.s", rodata);
  file_handle c = input("c.o", "c.s", std::string(code) + rodata);
  file_handle d = input("d.o", "d.s", std::string(code) + rodata);
  ASSERT_TRUE(a && b && c && d);
  {
    test_link link;
    load(link, a.get());
    load(link, b.get());
    EXPECT_TRUE(discarded(section(b.get(), ".gnu.linkonce.r.foo")));
    // A later file with both parts loses its code part to a.o, and its
    // read-only part with it.
    load(link, c.get());
    EXPECT_TRUE(discarded(section(c.get(), ".gnu.linkonce.t.foo")));
    EXPECT_TRUE(discarded(section(c.get(), ".gnu.linkonce.r.foo")));
  }
  // The file whose code part is kept keeps its read-only part.
  test_link other;
  load(other, d.get());
  EXPECT_FALSE(discarded(section(d.get(), ".gnu.linkonce.t.foo")));
  EXPECT_FALSE(discarded(section(d.get(), ".gnu.linkonce.r.foo")));
}

// A symbol whose only definition lay in a discarded copy is marked, so that
// archives do not pull a member for it again.
TEST_F(DiscardTest, SymbolsOfDiscardedCopiesBecomeMarkedReferences) {
  file_handle a = input("a.o", "a.s", linkonce_foo);
  file_handle b = input("b.o", "b.s", std::string(linkonce_foo) + R"(
    .globl foo_extra
foo_extra:
    ret
  )");
  ASSERT_TRUE(a && b);
  test_link link;
  load(link, a.get());
  load(link, b.get());
  elf_link_hash_entry *extra = link.lookup("foo_extra");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->root.type, zorv_link_hash_undefined);
  EXPECT_EQ(extra->symtab_index, elf_symtab_index_discarded);
  // Different symbols: the sections do not stand for each other.
  EXPECT_FALSE(zorv_elf_match_symbols_in_sections(section(a.get(), ".gnu.linkonce.t.foo"),
                                                  section(b.get(), ".gnu.linkonce.t.foo"),
                                                  &link.info));
}

// Symbol matching with and without the per-file sorted buffers.
TEST_F(DiscardTest, MatchingSymbolsWithAndWithoutSortedBuffers) {
  const char *two = R"(
    .section .gnu.linkonce.t.foo,"ax",@progbits
    .globl foo, foo_alias
    .type foo, @function
foo:
foo_alias:
    ret
    .text
    .globl other
other:
    ret
  )";
  const char *two_reordered = R"(
    .text
    .globl other
other:
    ret
    .section .gnu.linkonce.t.foo,"ax",@progbits
    .globl foo_alias, foo
    .type foo, @function
foo_alias:
foo:
    ret
  )";
  const char *weak = R"(
    .section .gnu.linkonce.t.foo,"ax",@progbits
    .weak foo
    .globl foo_alias
    .type foo, @function
foo:
foo_alias:
    ret
  )";
  // The same order as `two`, the alias's type alone differing.
  const char *alias_typed = R"(
    .section .gnu.linkonce.t.foo,"ax",@progbits
    .globl foo, foo_alias
    .type foo, @function
    .type foo_alias, @function
foo:
foo_alias:
    ret
  )";
  struct row {
    const char *title;
    const char *second;
    bool match;
  };
  const row rows[] = {
      {"the same symbols in the same order", two, true},
      {"the same order, a type differs", alias_typed, false},
      {"the same symbols in another order", two_reordered, true},
      {"a binding differs", weak, false},
      {"a symbol is missing", linkonce_foo, false},
  };
  for (const row &r : rows) {
    for (bool with_info : {true, false}) {
      SCOPED_TRACE(std::string(r.title) + (with_info ? ", buffers" : ", no buffers"));
      file_handle a = input("a.o", "a.s", two);
      file_handle b = input("b.o", "b.s", r.second);
      ASSERT_TRUE(a && b);
      test_link link;
      asection *sa = section(a.get(), ".gnu.linkonce.t.foo");
      asection *sb = section(b.get(), ".gnu.linkonce.t.foo");
      EXPECT_EQ(zorv_elf_match_symbols_in_sections(sa, sb, with_info ? &link.info : nullptr),
                r.match);
      // The buffers stay with the files only when the link allows it.
      EXPECT_EQ(elf_tdata(a.get())->symbol_cache != nullptr, with_info);
      free(elf_tdata(a.get())->symbol_cache);
      free(elf_tdata(b.get())->symbol_cache);
      elf_tdata(a.get())->symbol_cache = nullptr;
      elf_tdata(b.get())->symbol_cache = nullptr;
    }
  }
}

TEST_F(DiscardTest, MatchingTakesKeptLocalSymbolsAsTheFileHasThem) {
  const char *with_local = R"(
    .section .gnu.linkonce.t.foo,"ax",@progbits
    .globl foo
foo:
foo_local:
    ret
  )";
  const char *other_local = R"(
    .section .gnu.linkonce.t.foo,"ax",@progbits
    .globl foo
foo:
bar_local:
    ret
  )";
  for (bool kept : {false, true}) {
    for (bool with_info : {true, false}) {
      SCOPED_TRACE(std::string(kept ? "locals kept" : "locals read") +
                   (with_info ? ", buffers" : ", no buffers"));
      file_handle a = input("a.o", "a.s", with_local);
      file_handle b = input("b.o", "b.s", with_local);
      file_handle c = input("c.o", "c.s", other_local);
      ASSERT_TRUE(a && b && c);
      test_link link;
      if (kept) {
        for (zorv *f : {a.get(), b.get(), c.get()}) {
          elf_reloc_cursor cursor;
          ASSERT_TRUE(_zorv_elf_init_reloc_cursor(&cursor, &link.info, f, true));
          ASSERT_NE(elf_tdata(f)->symtab_hdr.contents, nullptr);
          // Relaxation moves the values of the kept locals; matching must
          // not care.
          for (size_t i = 0; i < cursor.locsymcount; ++i)
            cursor.locsyms[i].st_value += 0x1000 * (i + 1);
          _zorv_elf_fini_reloc_cursor(&cursor, f);
        }
      }
      zorv_link_info *info = with_info ? &link.info : nullptr;
      EXPECT_TRUE(zorv_elf_match_symbols_in_sections(section(a.get(), ".gnu.linkonce.t.foo"),
                                                     section(b.get(), ".gnu.linkonce.t.foo"), info));
      EXPECT_FALSE(zorv_elf_match_symbols_in_sections(section(a.get(), ".gnu.linkonce.t.foo"),
                                                      section(c.get(), ".gnu.linkonce.t.foo"), info));
      for (zorv *f : {a.get(), b.get(), c.get()}) {
        free(elf_tdata(f)->symbol_cache);
        elf_tdata(f)->symbol_cache = nullptr;
      }
    }
  }
}

TEST(SymbolBuffer, GroupsRecordsBySectionInTableOrder) {
  Elf_Internal_Sym syms[6] = {};
  const uint32_t shndx[6] = {0, 3, 1, 3, 0, 1};
  for (int i = 0; i < 6; ++i) {
    syms[i].st_shndx = shndx[i];
    syms[i].st_name = uint64_t(10 + i);
    syms[i].st_info = ELF_ST_INFO(STB_GLOBAL, STT_FUNC);
    syms[i].st_other = static_cast<unsigned char>(i);
  }
  elf_symbuf_head *buf = elf_create_symbol_buffer(6, syms);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->ssym, nullptr);
  ASSERT_EQ(buf->count, 2u);
  EXPECT_EQ(buf[1].st_shndx, 1u);
  ASSERT_EQ(buf[1].count, 2u);
  EXPECT_EQ(buf[1].ssym[0].st_name, 12u);
  EXPECT_EQ(buf[1].ssym[1].st_name, 15u);
  EXPECT_EQ(buf[2].st_shndx, 3u);
  ASSERT_EQ(buf[2].count, 2u);
  EXPECT_EQ(buf[2].ssym[0].st_name, 11u);
  EXPECT_EQ(buf[2].ssym[1].st_other, 3u);
  // The records follow the heads in the same block.
  EXPECT_EQ(reinterpret_cast<char *>(buf[1].ssym), reinterpret_cast<char *>(buf + 3));
  free(buf);
}

TEST(SymbolBuffer, MatchesASortBySectionThenTableOrder) {
  // Section indices below and at or above the symbol count (those are
  // placed apart), reserved indices, repeats far apart, none at all.
  const std::vector<std::vector<uint32_t>> cases = {
      {},
      {0, 0, 0},
      {SHN_ABS},
      {5, 1, 5, 0, 2, 1, 5},
      {2, 2, 1, 1, 0},
      {9, SHN_ABS, 3, 9, SHN_COMMON, 3, SHN_ABS, 12, 1, 9},
      {7, 6, 5, 4, 3, 2, 1, 0},
      {1, 100000, 4, 1, 100000, 2, SHN_COMMON, SHN_ABS, 4},
  };
  for (const std::vector<uint32_t> &shndx : cases) {
    std::vector<Elf_Internal_Sym> syms(shndx.size());
    for (size_t i = 0; i < shndx.size(); ++i) {
      syms[i].st_shndx = shndx[i];
      syms[i].st_name = i;
      syms[i].st_info = static_cast<unsigned char>(i * 7);
      syms[i].st_other = static_cast<unsigned char>(i * 3);
    }
    // The expected order: each section index with its symbols' numbers.
    std::map<uint32_t, std::vector<uint64_t>> expected;
    for (size_t i = 0; i < shndx.size(); ++i)
      if (shndx[i] != SHN_UNDEF) expected[shndx[i]].push_back(i);

    elf_symbuf_head *buf = elf_create_symbol_buffer(syms.size(), syms.data());
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(buf->count, expected.size());
    size_t total = 0;
    size_t h = 1;
    for (const auto &[index, names] : expected) {
      SCOPED_TRACE(testing::Message() << "case of " << shndx.size() << ", index " << index);
      EXPECT_EQ(buf[h].st_shndx, index);
      ASSERT_EQ(buf[h].count, names.size());
      // The records lie one after the other, heads first.
      EXPECT_EQ(buf[h].ssym, reinterpret_cast<elf_symbuf_symbol *>(buf + 1 + buf->count) + total);
      for (size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(buf[h].ssym[k].st_name, names[k]);
        EXPECT_EQ(buf[h].ssym[k].st_info, syms[names[k]].st_info);
        EXPECT_EQ(buf[h].ssym[k].st_other, syms[names[k]].st_other);
      }
      total += names.size();
      ++h;
    }

    // The table held in two parts, split anywhere, gives the same buffer.
    size_t heads = buf->count + 1;
    const auto *records = reinterpret_cast<const elf_symbuf_symbol *>(buf + heads);
    for (size_t split = 0; split <= syms.size(); ++split) {
      SCOPED_TRACE(testing::Message() << "case of " << shndx.size() << ", split at " << split);
      elf_symbuf_head *parts = elf_create_symbol_buffer(syms.data(), split, syms.data() + split,
                                                        syms.size() - split);
      ASSERT_NE(parts, nullptr);
      ASSERT_EQ(parts->count, buf->count);
      const auto *part_records = reinterpret_cast<const elf_symbuf_symbol *>(parts + heads);
      for (size_t k = 1; k < heads; ++k) {
        EXPECT_EQ(parts[k].st_shndx, buf[k].st_shndx);
        EXPECT_EQ(parts[k].count, buf[k].count);
        EXPECT_EQ(parts[k].ssym - part_records, buf[k].ssym - records);
      }
      for (size_t k = 0; k < total; ++k) {
        EXPECT_EQ(part_records[k].st_name, records[k].st_name);
        EXPECT_EQ(part_records[k].st_info, records[k].st_info);
        EXPECT_EQ(part_records[k].st_other, records[k].st_other);
      }
      free(parts);
    }
    free(buf);
  }
}

// ---------------------------------------------------------------------------
// The deleted-symbol test of the discard pass

TEST_F(DiscardTest, RelocationsIntoDiscardedCodeAreDeleted) {
  // b.o's table (as .eh_frame would) names foo, whose kept definition is
  // a.o's; code inside its own discarded copy; its own kept code; nothing
  // at one offset; an undefined symbol.
  std::string source = R"(
    .section .gnu.linkonce.t.foo,"ax",@progbits
    .globl foo
    .type foo, @function
foo:
    nop
inside_copy:
    ret
    .text
local_code:
    ret
    .data
    .quad foo
    .quad local_code
    .quad 0
    .quad bar
    .quad inside_copy
  )";
  file_handle a = input("a.o", "a.s", linkonce_foo);
  file_handle b = input("b.o", "b.s", source);
  ASSERT_TRUE(a && b);
  test_link link;
  load(link, a.get());
  load(link, b.get());
  asection *data = section(b.get(), ".data");
  elf_reloc_cursor cursor;
  ASSERT_TRUE(_zorv_elf_init_reloc_cursor_for_section(&cursor, &link.info, data, false));
  ASSERT_EQ(cursor.relend - cursor.rels, 4);
  struct row {
    zorv_vma offset;
    bool deleted;
  };
  // foo: defined in another file's copy, deleted. local_code: kept. Offset
  // 16: no relocation. bar: undefined, not deleted. inside_copy: a local of
  // the discarded copy, deleted.
  const row rows[] = {{0, true}, {8, false}, {16, false}, {24, false}, {32, true}};
  for (const row &r : rows)
    EXPECT_EQ(_zorv_elf_reloc_symbol_deleted(r.offset, &cursor), r.deleted) << r.offset;
  _zorv_elf_fini_reloc_cursor_for_section(&cursor, data);
}

TEST_F(DiscardTest, DiscardPassDoesNothingWithTraditionalFormat) {
  file_handle a = input("a.o", "a.s", linkonce_foo);
  ASSERT_NE(a, nullptr);
  test_link link;
  load(link, a.get());
  link.info.traditional_format = 1;
  EXPECT_EQ(zorv_elf_discard_info(link.output.get(), &link.info), 0);
  link.info.traditional_format = 0;
  // No .stab, .eh_frame or .sframe output sections: nothing changes.
  EXPECT_EQ(zorv_elf_discard_info(link.output.get(), &link.info), 0);
}

// The trailing .eh_frame pieces: empty ones are excluded, a 4-byte
// terminator is kept as it is, earlier pieces are padded to the output
// section's alignment.
TEST_F(DiscardTest, EhFramePiecesArePaddedAndTheTerminatorKept) {
  std::string out = dir_.path("out.o");
  file_handle output(zorv_openw(out.c_str(), "elf64-littleriscv"));
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(zorv_set_format(output.get(), zorv_object));
  asection *o = zorv_make_section_with_flags(output.get(), ".eh_frame", SEC_ALLOC | SEC_LOAD);
  ASSERT_NE(o, nullptr);
  o->alignment_power = 3;

  // Inputs made to stand for .eh_frame pieces of the given sizes.
  std::vector<file_handle> inputs;
  const zorv_size_type sizes[] = {20, 44, 4, 0};
  const zorv_size_type expected[] = {24, 44, 4, 0};
  asection *prev = nullptr;
  for (size_t i = 0; i < 4; ++i) {
    inputs.push_back(input("e" + std::to_string(i) + ".o", "e" + std::to_string(i) + ".s",
                           "  .section .eh_frame,\"a\",@progbits\n  .zero 4\n"));
    ASSERT_NE(inputs.back(), nullptr);
    asection *s = section(inputs.back().get(), ".eh_frame");
    s->size = sizes[i];
    // Without contents the .eh_frame editor leaves them alone: only the
    // padding of the pieces is under test.
    s->flags &= ~SEC_HAS_CONTENTS;
    s->output_section = o;
    s->map_head.s = nullptr;
    if (prev == nullptr)
      o->map_head.s = s;
    else
      prev->map_head.s = s;
    prev = s;
  }
  test_link link;
  link.info.output_zorv = output.get();
  EXPECT_EQ(zorv_elf_discard_info(output.get(), &link.info), 1);
  asection *s = o->map_head.s;
  for (size_t i = 0; i < 4; ++i, s = s->map_head.s) {
    EXPECT_EQ(s->size, expected[i]) << i;
    EXPECT_EQ((s->flags & SEC_EXCLUDE) != 0, i == 3) << i;
  }
  // Settled sizes change nothing the second time.
  EXPECT_EQ(zorv_elf_discard_info(output.get(), &link.info), 0);
  o->map_head.s = nullptr;
}

// ---------------------------------------------------------------------------
// Input section flags

TEST_F(DiscardTest, SectionFlagRequirements) {
  file_handle a = input("a.o", "a.s", R"(
    .text
    nop
    .data
    .word 1
    .section .rodata,"a",@progbits
    .word 2
    .section .comment,"MS",@progbits,1
    .asciz "x"
  )");
  ASSERT_NE(a, nullptr);
  test_link link;

  struct row {
    const char *title;
    std::vector<std::pair<int, const char *>> names; // kind 0 required, 1 forbidden
    std::map<std::string, bool> selects;
  };
  const row rows[] = {
      {"allocated and not writable",
       {{0, "SHF_ALLOC"}, {1, "SHF_WRITE"}},
       {{".text", true}, {".data", false}, {".rodata", true}, {".comment", false}}},
      {"code only",
       {{0, "SHF_EXECINSTR"}},
       {{".text", true}, {".data", false}, {".rodata", false}}},
      {"merged strings",
       {{0, "SHF_MERGE"}, {0, "SHF_STRINGS"}},
       {{".comment", true}, {".text", false}}},
      {"nothing forbidden but TLS", {{1, "SHF_TLS"}}, {{".text", true}, {".data", true}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    std::vector<section_flag_name> names(r.names.size());
    section_flag_name *list = nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
      names[i] = {r.names[i].first, r.names[i].second, false, list};
      list = &names[i];
    }
    flag_info req{0, 0, list, false};
    for (const auto &[name, expect] : r.selects)
      EXPECT_EQ(zorv_elf_lookup_section_flags(&link.info, &req, section(a.get(), name.c_str())),
                expect)
          << name;
    EXPECT_TRUE(req.initialised);
    for (const section_flag_name &n : names)
      EXPECT_TRUE(n.valid);
  }
  EXPECT_TRUE(link_log().empty());
}

TEST_F(DiscardTest, AMisspeltFlagSelectsNothingAndIsReportedEachTime) {
  file_handle a = input("a.o", "a.s", "  .text\n  nop\n  .data\n  .word 1\n");
  ASSERT_NE(a, nullptr);
  test_link link;
  section_flag_name good{0, "SHF_ALLOC", false, nullptr};
  section_flag_name bad{1, "SHF_WRTIE", false, &good};
  flag_info req{0, 0, &bad, false};
  EXPECT_FALSE(zorv_elf_lookup_section_flags(&link.info, &req, section(a.get(), ".text")));
  EXPECT_FALSE(zorv_elf_lookup_section_flags(&link.info, &req, section(a.get(), ".data")));
  EXPECT_FALSE(req.initialised);
  EXPECT_EQ(link_log(),
            (std::vector<std::string>{"printf:unrecognized INPUT_SECTION_FLAG SHF_WRTIE\n",
                                      "printf:unrecognized INPUT_SECTION_FLAG SHF_WRTIE\n"}));
}

} // namespace

// The local symbols read ahead by the pool: for each section of the list,
// the same array the cursor would read itself, given once; sections of
// files that keep their symbols already, empty sections, and stretches too
// small to share get none; with one thread nothing is read ahead.
TEST_F(DiscardTest, LocalSymbolsReadAheadAreTheOnesTheCursorReads) {
  // Files of many local symbols each, so that a stretch is worth sharing.
  std::string source = "  .text\n  .globl f\nf:\n";
  for (int i = 0; i < 12000; ++i)
    source += "loc" + std::to_string(i) + ":\n  nop\n";
  // The second time for each thread count the symbols defined in each
  // section are found too.
  for (unsigned threads : {1u, 3u, 8u})
  for (bool find : {false, true}) {
    SCOPED_TRACE(testing::Message() << threads << " threads"
                                    << (find ? ", finding the section's symbols" : ""));
    // Fresh files each time: the cursors may leave their symbols kept.
    std::vector<file_handle> files;
    std::vector<asection *> sections;
    for (int k = 0; k < 8; ++k) {
      files.push_back(input("m" + std::to_string(k) + ".o", "m.s", source));
      ASSERT_NE(files.back(), nullptr);
      sections.push_back(section(files.back().get(), ".text"));
    }
    test_link link;
    // A file that keeps its symbols, and a section with nothing in it.
    elf_reloc_cursor kept;
    ASSERT_TRUE(_zorv_elf_init_reloc_cursor(&kept, &link.info, files[2].get(), true));
    _zorv_elf_fini_reloc_cursor(&kept, files[2].get());
    sections[5]->size = 0;

    util_set_thread_count(threads);
    elf_local_syms_ahead ahead(sections, find);
    for (size_t k = 0; k < sections.size(); ++k) {
      SCOPED_TRACE(k);
      zorv *f = sections[k]->owner;
      std::vector<uint32_t> found{99};
      bool known = true;
      Elf_Internal_Sym *read = ahead.take(k, &found, &known);
      if (threads == 1 || k == 2 || k == 5) {
        EXPECT_EQ(read, nullptr);
        EXPECT_FALSE(known);
        continue;
      }
      ASSERT_NE(read, nullptr);
      Elf_Internal_Shdr *symtab = &elf_tdata(f)->symtab_hdr;
      size_t count = symtab->sh_info;
      ASSERT_GT(count, 12000u);
      Elf_Internal_Sym *own = zorv_elf_get_elf_syms(f, symtab, count, 0, nullptr, nullptr, nullptr);
      ASSERT_NE(own, nullptr);
      std::vector<uint32_t> in_section;
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(read[i].st_name, own[i].st_name) << i;
        ASSERT_EQ(read[i].st_value, own[i].st_value) << i;
        ASSERT_EQ(read[i].st_shndx, own[i].st_shndx) << i;
        ASSERT_EQ(read[i].st_info, own[i].st_info) << i;
        if (i != 0 && own[i].st_info <= 1 &&
            own[i].st_shndx == elf_section_data_of(sections[k])->this_idx)
          in_section.push_back(uint32_t(i));
      }
      free(own);
      // Found ahead: exactly the local symbols of no type or of an object
      // defined in the section (the labels), in table order; only when asked.
      EXPECT_EQ(known, find);
      if (find) {
        EXPECT_GT(in_section.size(), 12000u);
        EXPECT_EQ(found, in_section);
      } else {
        EXPECT_EQ(found, std::vector<uint32_t>{99});
      }
      // The cursor takes it over as its own.
      elf_reloc_cursor cursor;
      ASSERT_TRUE(_zorv_elf_init_reloc_cursor(&cursor, &link.info, f, false, read));
      EXPECT_EQ(cursor.locsyms, read);
      _zorv_elf_fini_reloc_cursor(&cursor, f);
      // Given once.
      EXPECT_EQ(ahead.take(k), nullptr);
    }
  }
  // A stretch of few symbols is left to the cursors.
  util_set_thread_count(8);
  file_handle one = input("one.o", "m.s", source);
  ASSERT_NE(one, nullptr);
  std::vector<asection *> small{section(one.get(), ".text")};
  elf_local_syms_ahead few(small);
  EXPECT_EQ(few.take(0), nullptr);
}
