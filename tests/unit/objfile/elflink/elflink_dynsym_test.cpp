// The final .dynsym order, .hash and .gnu.hash sizing, and .dynstr offsets.
// A lookup checker of our own walks .gnu.hash the way the run-time loader
// does (bloom filter, bucket, chain) and must find every exported name at
// the index its entry was given.
#include "objfile/elflink/elflink-dynsym.h"

#include "tests/unit/objfile/elflink/elflink_dynsym_fixture.h"

#include <map>

using namespace elflink_dynsym_fixture;

namespace {

// Works modulo 2^32 on unsigned bytes, so a byte of 0x80 or more still adds a positive value. "f"
// gives 5381 * 33 + 102 = 177675.
uint32_t gnu_hash(const std::string &name) {
  uint32_t h = 5381;
  for (unsigned char c : name)
    h = h * 33 + c;
  return h;
}

// Folds the top four bits back into the low bits and clears them at each step, so the result stays
// below 2^28: 0x10000000 becomes 0x10.
uint32_t sysv_hash(const std::string &name) {
  uint32_t h = 0;
  for (unsigned char c : name) {
    h = (h << 4) + c;
    uint32_t g = h & 0xf0000000;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Assembles a little-endian word byte by byte, so neither the host's byte order nor the alignment
// of p matters. Each byte is widened before its shift, which keeps the top byte out of the sign
// bit of an int.
uint32_t get32(const zorv_byte *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const zorv_byte *p) {
  return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}

// The header of a .gnu.hash section.
struct gnu_header {
  // The order matches the four header words, since header_of fills the struct by position. symndx
  // is the first .dynsym index that has a chain word.
  uint32_t nbuckets, symndx, maskwords, shift2;
};
gnu_header header_of(const asection *s) {
  return {get32(s->contents), get32(s->contents + 4), get32(s->contents + 8),
          get32(s->contents + 12)};
}

// Finds `name` through .gnu.hash as a loader would; `names` gives the name
// at each .dynsym index. -1 when the table says the name is not there.
int64_t gnu_lookup(const asection *s, bool elf64, const std::map<int64_t, std::string> &names,
                   const std::string &name) {
  gnu_header g = header_of(s);
  unsigned bits = elf64 ? 64 : 32;
  // The parts follow the 16-byte header without gaps. With 16 bloom words of 64 bits and 97
  // buckets, the buckets start at 16 + 128 = 144 and the chains at 144 + 388 = 532.
  const zorv_byte *bloom = s->contents + 16;
  const zorv_byte *buckets = bloom + g.maskwords * (bits / 8);
  const zorv_byte *chains = buckets + 4 * g.nbuckets;
  uint32_t h = gnu_hash(name);
  // One bloom word carries both bits of a name. For "f" (177675) with 64-bit words, one mask word
  // and shift2 6, the word is 2776 % 1 = 0 and the bits are 177675 % 64 = 11 and 2776 % 64 = 24.
  size_t w = (h / bits) % g.maskwords;
  uint64_t word = elf64 ? get64(bloom + 8 * w) : get32(bloom + 4 * w);
  // Either bit being clear proves the name absent. Both being set may be the work of other names,
  // so the bucket still has to be walked.
  if (((word >> (h % bits)) & (word >> ((h >> g.shift2) % bits)) & 1) == 0) return -1;
  uint32_t i = get32(buckets + 4 * (h % g.nbuckets));
  // Zero can mark an empty bucket because .dynsym index 0 is the null symbol and is never hashed.
  if (i == 0) return -1;
  for (;; ++i) {
    // The index is compared with symndx first because the unsigned subtraction would wrap below
    // it. The second part requires the whole 4-byte chain word to lie inside the section, so a run
    // without an end mark gives -1 instead of a read past the contents.
    if (i < g.symndx || (i - g.symndx) * 4 + size_t(chains - s->contents) + 4 > s->size) return -1;
    uint32_t ch = get32(chains + 4 * (i - g.symndx));
    auto it = names.find(i);
    // Bit 0 of a chain word is the end mark and not part of the hash, so it is forced on in both
    // values before comparing. The name settles collisions, including two hashes that differ in
    // bit 0 alone.
    if ((ch | 1) == (h | 1) && it != names.end() && it->second == name) return i;
    if ((ch & 1) != 0) return -1;
  }
}

// Cuts at the first '@', so "sym3@@V1" and "sym3@V1" both give "sym3". A name without '@' comes
// back whole.
std::string cut(const char *name) {
  const char *at = strchr(name, '@');
  return at != nullptr ? std::string(name, size_t(at - name)) : name;
}

// ---------------------------------------------------------------------------

TEST(ElfLinkDynsym, BucketCountWithoutOptimizeTakesTheLargestPrimeNotAboveTheCount) {
  // Most rows sit on either side of a step: 16 still gives 3 while 17 gives 17, and 36 gives 17
  // while 37 gives 37. A count of 100000 stays at 32771, and .gnu.hash gets at least 2 buckets
  // even for no symbols.
  struct row {
    size_t count;
    bool gnu;
    size_t buckets;
  } rows[] = {
      {0, false, 1},         {2, false, 1},          {3, false, 3},   {16, false, 3},
      {17, false, 17},       {36, false, 17},        {37, false, 37}, {32770, false, 16411},
      {32771, false, 32771}, {100000, false, 32771}, {0, true, 2},    {2, true, 2},
      {3, true, 3},          {17, true, 17},
  };
  dyn_link link;
  // Sized for the largest count in the rows. The hashes can all be equal because without optimize
  // the expected size follows from the count alone.
  std::vector<uint64_t> values(100000, 7);
  for (const row &r : rows)
    EXPECT_EQ(elf_link_compute_bucket_count(&link.info, values.data(), r.count, r.gnu), r.buckets)
        << r.count << (r.gnu ? " gnu" : " sysv");
}

TEST(ElfLinkDynsym, BucketCountWithOptimizeFindsTheCheapestSize) {
  struct row {
    const char *title;
    size_t count;
    bool distinct; // values 0..count-1, else all equal
    bool gnu;
    size_t buckets;
  } rows[] = {
      // One symbol per bucket first happens at the count itself.
      {"distinct sysv", 40, true, false, 40},
      {"distinct gnu", 40, true, true, 40},
      // 32 is skipped for .gnu.hash: the next size is as cheap.
      {"gnu skips multiples of 32", 32, true, true, 33},
      // Every size costs the same: the first one tried (count / 4) stays.
      {"all equal", 300, false, false, 75},
  };
  for (const row &r : rows) {
    dyn_link link;
    // Selects the search that weighs the actual hash values, so their spread now matters.
    link.info.optimize = 1;
    // Distinct values 0 to 39 need 40 buckets to stay apart: with 39, values 0 and 39 would share
    // bucket 0. Equal values share one bucket at any size.
    std::vector<uint64_t> values(r.count);
    for (size_t i = 0; i < r.count; ++i)
      values[i] = r.distinct ? i : 12345;
    EXPECT_EQ(elf_link_compute_bucket_count(&link.info, values.data(), r.count, r.gnu), r.buckets)
        << r.title;
  }
}

TEST(ElfLinkDynsym, HashSymbolTakesOnlyDefinitionsThatStayGlobal) {
  dyn_link link;
  // Unlike text_in, this section is never given an output section, so a symbol defined in it has
  // no place in the output.
  asection *orphan = zorv_make_section_with_flags(link.dynobj.get(), ".orphan", SEC_ALLOC);
  struct row {
    const char *name;
    zorv_link_hash_type type;
    asection *section;
    bool forced_local;
    bool hashed;
  } rows[] = {
      {"defined", zorv_link_hash_defined, link.text_in, false, true},
      {"weak defined", zorv_link_hash_defweak, link.text_in, false, true},
      {"forced local", zorv_link_hash_defined, link.text_in, true, false},
      {"undefined", zorv_link_hash_undefined, nullptr, false, false},
      {"weak undefined", zorv_link_hash_undefweak, nullptr, false, false},
      {"no output section", zorv_link_hash_defined, orphan, false, false},
  };
  for (const row &r : rows) {
    elf_link_hash_entry *h = elf_link_hash_lookup(link.htab, r.name, true, true, false);
    h->root.type = r.type;
    // u.def belongs to the defined types, so the undefined rows leave it untouched.
    if (r.section != nullptr) h->root.u.def.section = r.section;
    h->forced_local = r.forced_local;
    EXPECT_EQ(_zorv_elf_hash_symbol(h), r.hashed) << r.name;
  }
}

TEST(ElfLinkDynsym, RenumberPutsSectionsThenLocalsThenGlobals) {
  struct row {
    const char *title;
    zorv_link_output_type type;
    bool dynamic_relocs;
    size_t sections;
  } rows[] = {
      {"shared with dynamic relocations", zorv_link_output_shared, true, 2},
      {"shared without dynamic relocations", zorv_link_output_shared, false, 0},
      {"executable", zorv_link_output_executable, true, 0},
  };
  for (const row &r : rows) {
    dyn_link link(riscv_elf64_vec, r.type);
    asection *data_out = zorv_make_section_with_flags(link.out(), ".data", SEC_ALLOC | SEC_LOAD);
    // Without SEC_ALLOC this section takes no memory at run time, so it must get no section symbol
    // in any row.
    asection *note = zorv_make_section_with_flags(link.out(), ".comment", SEC_HAS_CONTENTS);
    link.htab->dynamic_relocs = r.dynamic_relocs;
    elf_link_hash_entry *g1 = link.define("g1");
    elf_link_hash_entry *hidden = link.define("hidden");
    hidden->forced_local = 1; // made local after it got its index
    elf_link_hash_entry *g2 = link.reference("g2");

    // A start value no row expects, so a count of 0 shows that the call really stored it.
    size_t c = 99;
    size_t n = _zorv_elf_link_renumber_dynsyms(link.out(), &link.info, &c);
    EXPECT_EQ(c, r.sections) << r.title;
    // The four beyond the sections are the null symbol, hidden, g1 and g2. With two sections the
    // order is null 0, .text 1, .data 2, hidden 3 and the globals at 4 and 5, six in total. The
    // local count of 3 leaves out the null symbol.
    EXPECT_EQ(n, r.sections + 4) << r.title;
    EXPECT_EQ(link.htab->dynsym_count, r.sections + 4) << r.title;
    EXPECT_EQ(link.htab->local_dynsym_count, r.sections + 1) << r.title;
    EXPECT_EQ(hidden->dynsym_index, int64_t(r.sections + 1)) << r.title;
    // The globals follow in traversal order, whatever it is.
    EXPECT_EQ(std::min(g1->dynsym_index, g2->dynsym_index), int64_t(r.sections + 2)) << r.title;
    EXPECT_EQ(std::max(g1->dynsym_index, g2->dynsym_index), int64_t(r.sections + 3)) << r.title;
    EXPECT_EQ(elf_section_data_of(link.text_out)->dynindx, r.sections != 0 ? 1 : 0) << r.title;
    EXPECT_EQ(elf_section_data_of(data_out)->dynindx, r.sections != 0 ? 2 : 0) << r.title;
    EXPECT_EQ(elf_section_data_of(note)->dynindx, 0) << r.title;
  }
}

// Sizing a whole dynamic symbol table: .gnu.hash is complete and every
// exported name is found through it; .hash has its header and size; the
// .dynstr indexes became offsets of the right names.
TEST(ElfLinkDynsym, SizingBuildsHashTablesThatFindEveryExportedName) {
  struct row {
    const char *title;
    const zorv_target *target;
    size_t defined;
    size_t undefined;
    uint32_t maskwords;
    uint32_t shift2;
    size_t sysv_buckets;
  } rows[] = {
      // b 3, bit 1 of 5 clear: 2^5 bits, raised to one 64-bit word.
      {"5 symbols elf64", &riscv_elf64_vec, 5, 0, 1, 6, 3},
      {"5 symbols elf32", &riscv_elf32_vec, 5, 0, 1, 5, 3},
      // b 7, bit 5 of 100 set: 2^10 bits in 16 words.
      {"100 symbols and references", &riscv_elf64_vec, 100, 7, 16, 10, 97},
      {"references only", &riscv_elf64_vec, 0, 4, 1, 0, 3},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    dyn_link link(*r.target);
    bool elf64 = r.target == &riscv_elf64_vec;
    std::vector<elf_link_hash_entry *> defs, refs;
    for (size_t i = 0; i < r.defined; ++i) {
      // One name carries a version, so the hashes, the lookup and the .dynstr text are all checked
      // against the name before the '@'.
      std::string name = "sym" + std::to_string(i) + (i == 3 ? "@@V1" : "");
      defs.push_back(link.define(name.c_str()));
    }
    for (size_t i = 0; i < r.undefined; ++i)
      refs.push_back(link.reference(("ref" + std::to_string(i)).c_str()));

    // Must follow the last define or reference, as it covers just the strings present now, and
    // must precede sizing, which uses up references.
    link.keep_strings();
    ASSERT_TRUE(zorv_elf_size_dynsym_hash_dynstr(link.out(), &link.info));
    // The extra one is the null symbol at index 0.
    size_t n = r.defined + r.undefined + 1;
    EXPECT_EQ(link.htab->dynsym_count, n);
    EXPECT_EQ(link.htab->dynsym->size, n * (elf64 ? 24 : 16));
    EXPECT_EQ(link.dyn_section(".gnu.version")->size, 2 * n);

    // .gnu.hash
    asection *gh = link.dyn_section(".gnu.hash");
    gnu_header g = header_of(gh);
    EXPECT_EQ(g.maskwords, r.maskwords);
    EXPECT_EQ(g.shift2, r.shift2);
    // With nothing exported the table shrinks to the header, one bloom word and one bucket, with
    // no chain words: 16 + 8 + 4 = 28 bytes for elf64.
    if (r.defined == 0) {
      EXPECT_EQ(gh->size, 20u + (elf64 ? 8 : 4));
      EXPECT_EQ(g.nbuckets, 1u);
      EXPECT_EQ(g.symndx, 1u);
    } else {
      // Exported symbols sit at the end of .dynsym. With 100 definitions and 7 references n is
      // 108, so symndx is 8, after the null symbol and the references at 1 to 7.
      EXPECT_EQ(g.symndx, n - r.defined);
      EXPECT_EQ(gh->size, 16 + g.maskwords * (elf64 ? 8 : 4) + 4 * (g.nbuckets + r.defined));
    }
    std::map<int64_t, std::string> names;
    for (elf_link_hash_entry *h : defs)
      names[h->dynsym_index] = cut(h->root.root.string);
    for (elf_link_hash_entry *h : refs)
      names[h->dynsym_index] = h->root.root.string;
    // Two symbols given the same index would share a map entry and make the count fall short.
    EXPECT_EQ(names.size(), n - 1) << "indexes are unique";
    for (elf_link_hash_entry *h : defs) {
      std::string name = cut(h->root.root.string);
      EXPECT_EQ(gnu_lookup(gh, elf64, names, name), h->dynsym_index) << name;
      EXPECT_GE(h->dynsym_index, int64_t(g.symndx)) << name;
    }
    // Skipped when nothing is defined: symndx is then 1 and the references start there, so they
    // are not below it.
    if (r.defined != 0)
      for (elf_link_hash_entry *h : refs)
        EXPECT_LT(h->dynsym_index, int64_t(g.symndx)) << h->root.root.string;
    EXPECT_EQ(gnu_lookup(gh, elf64, names, "absent"), -1);
    // Each bucket's run holds only symbols of that bucket and ends with a
    // chain word whose bit 0 is set; together the runs cover every symbol.
    if (r.defined != 0) {
      const zorv_byte *buckets = gh->contents + 16 + g.maskwords * (elf64 ? 8 : 4);
      const zorv_byte *chains = buckets + 4 * g.nbuckets;
      size_t covered = 0;
      for (uint32_t b = 0; b < g.nbuckets; ++b) {
        uint32_t i = get32(buckets + 4 * b);
        if (i == 0) continue;
        for (;; ++i) {
          // The unsigned difference also catches an index below symndx, which wraps to a huge
          // value. Being an assertion, it stops the walk before a read past the chains.
          ASSERT_LT(i - g.symndx, r.defined);
          uint32_t ch = get32(chains + 4 * (i - g.symndx));
          EXPECT_EQ(gnu_hash(names[i]) % g.nbuckets, b) << names[i];
          ++covered;
          if ((ch & 1) != 0) break;
        }
      }
      EXPECT_EQ(covered, r.defined);
    }

    // .hash: nbucket and nchain now, the rest at the final link.
    asection *hs = link.dyn_section(".hash");
    EXPECT_EQ(link.htab->bucket_count, r.sysv_buckets);
    // Two header words, the buckets and one chain word per .dynsym entry, null symbol included, at
    // 4 bytes each: five symbols give (2 + 3 + 6) * 4 = 44.
    EXPECT_EQ(hs->size, (2 + r.sysv_buckets + n) * 4);
    EXPECT_EQ(get32(hs->contents), r.sysv_buckets);
    EXPECT_EQ(get32(hs->contents + 4), n);
    for (elf_link_hash_entry *h : defs)
      EXPECT_EQ(h->aux.hash_value, sysv_hash(cut(h->root.root.string)));

    // .dynstr offsets name the symbols, versions cut off.
    for (elf_link_hash_entry *h : defs)
      EXPECT_EQ(link.dynstr_at(h->dynstr_index), cut(h->root.root.string));
    EXPECT_EQ(link.dyn_section(".dynstr")->size, _zorv_elf_strtab_size(link.htab->dynstr));
  }
}

TEST(ElfLinkDynsym, DynamicEndsWithVersymAndSpareNulls) {
  struct row {
    int32_t spare;
    bool versions;
  } rows[] = {{5, true}, {0, true}, {2, false}};
  for (const row &r : rows) {
    dyn_link link;
    link.info.spare_dynamic_tags = r.spare;
    // An excluded .gnu.version must leave no DT_VERSYM entry behind.
    if (!r.versions) link.dyn_section(".gnu.version")->flags |= SEC_EXCLUDE;
    // A DT_SONAME entry whose value is a .dynstr index until sizing ends.
    size_t soname = _zorv_elf_strtab_add(link.htab->dynstr, "libz.so.1", false);
    ASSERT_TRUE(_zorv_elf_add_dynamic_entry(&link.info, 14, soname));
    // Entered as 0 and filled in by sizing, once the final .dynstr size is known. The checks below
    // rely on DT_SONAME and DT_STRSZ being added in this order.
    ASSERT_TRUE(_zorv_elf_add_dynamic_entry(&link.info, DT_STRSZ, 0));
    link.define("f");
    link.keep_strings();
    ASSERT_TRUE(zorv_elf_size_dynsym_hash_dynstr(link.out(), &link.info));

    asection *dyn = link.htab->dynamic;
    // A 64-bit dynamic entry is 16 bytes, an 8-byte tag followed by an 8-byte value; the fixture's
    // default target is elf64.
    size_t entries = dyn->size / 16;
    std::vector<std::pair<uint64_t, uint64_t>> tags;
    for (size_t i = 0; i < entries; ++i)
      tags.emplace_back(get64(dyn->contents + 16 * i), get64(dyn->contents + 16 * i + 8));
    // Two entries made here, DT_VERSYM if kept, the spares and one closing null: 2 + 1 + 5 + 1 = 9
    // for the first row and 2 + 0 + 2 + 1 = 5 for the last.
    size_t expected = 2 + (r.versions ? 1 : 0) + size_t(r.spare) + 1;
    ASSERT_EQ(entries, expected) << r.spare;
    EXPECT_EQ(link.dynstr_at(tags[0].second), "libz.so.1");
    EXPECT_EQ(tags[1].second, _zorv_elf_strtab_size(link.htab->dynstr));
    if (r.versions) EXPECT_EQ(tags[2].first, uint64_t(DT_VERSYM));
    // Covers the spares and the closing null: entries 3 to 8 of 9 in the first row, and just entry
    // 3 of 4 when there are no spares.
    for (size_t i = entries - size_t(r.spare) - 1; i < entries; ++i)
      EXPECT_EQ(tags[i].first, uint64_t(DT_NULL));
  }
}

TEST(ElfLinkDynsym, NoDynamicSectionsOnlyRenumbersWhenTheBackEndAsks) {
  dyn_link link;
  link.htab->dynamic_sections_created = false;
  elf_link_hash_entry *h = link.define("f");
  // Taken after define has recorded the symbol and before sizing, so a renumbering that moved it
  // would show.
  int64_t before = h->dynsym_index;
  EXPECT_TRUE(zorv_elf_size_dynsym_hash_dynstr(link.out(), &link.info));
  EXPECT_EQ(h->dynsym_index, before);
  EXPECT_EQ(link.htab->dynsym->size, 0u);
}

} // namespace
