// Finishing an output's relocations: global symbol indexes put into kept
// relocations and the stable offset sort, the dynamic relocation sort
// (relative first, then grouped by symbol, PLT relocations last), and the
// append routines of the back ends.
#include "objfile/core/linker.h"
#include "objfile/elflink/elflink-outrel.h"
#include "objfile/elflink/elflink.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>

using namespace elf_fixture;

namespace {

// Lets a unique_ptr own an opened descriptor, so a test that leaves early through a failed ASSERT
// still closes it.
struct output_closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using output_handle = std::unique_ptr<zorv, output_closer>;

// The numbers get their meaning from class_by_type below, which the test back end uses in place of
// its own classifier. That is why the same four values also serve the generic 32-bit targets.
enum : uint32_t {
  type_normal = 2,   // R_RISCV_64
  type_relative = 3, // R_RISCV_RELATIVE
  type_copy = 4,     // R_RISCV_COPY
  type_plt = 5,      // R_RISCV_JUMP_SLOT
};

// Hands the sort its classes through the back end's reloc_type_class. The mask keeps the type half
// of a 64-bit r_info: symbol 5 with type 2 is 0x500000002, which masks to 2 and falls to the
// default. Types without a case, such as 7 or 9, count as normal too.
elf_reloc_type_class class_by_type(const zorv_link_info *, const asection *,
                                   const Elf_Internal_Rela *rela) {
  switch (rela->r_info & 0xffffffff) {
  case type_relative:
    return reloc_class_relative;
  case type_copy:
    return reloc_class_copy;
  case type_plt:
    return reloc_class_plt;
  default:
    return reloc_class_normal;
  }
}

// The hook is a plain function without a context argument, so its log has to be reachable
// statically. out_link's constructor empties it, which keeps entries of an earlier link out of the
// next comparison.
std::vector<std::string> &hook_log() {
  static std::vector<std::string> log;
  return log;
}
// Writes one string per call, such as ".text:3", so comparing the whole log proves the section,
// the count and that the hook ran exactly once.
void relocs_adjusted(asection *sec, elf_section_reloc_data *reldata) {
  hook_log().push_back(std::string(sec->name) + ":" + std::to_string(reldata->count));
}

std::vector<std::string> &warnings() {
  static std::vector<std::string> log;
  return log;
}
void warning_callback(zorv_link_info *, const char *warning, const char *, zorv *, asection *,
                      zorv_vma) {
  warnings().push_back(warning);
}
// Value-initialization leaves every other callback null. A test that drives the linker into
// reporting through another one has to fill it in here first.
const zorv_link_callbacks callbacks = [] {
  zorv_link_callbacks c{};
  c.warning_callback = warning_callback;
  return c;
}();

// An output of a test copy of a target, with an ELF link hash table.
struct out_link {
  // Members are destroyed in reverse order, and this one counts on it: output closes while target,
  // which output->target points into, and the directory of its file still exist.
  temp_dir dir;
  test_target target;
  output_handle output;
  zorv_link_info info{};
  elf_link_hash_table *htab = nullptr;

  // Opens the output under the registered target's name, then switches it to the patched copy. The
  // two back end hooks are set before anything can call them, and the link is relocatable unless a
  // test changes info.
  explicit out_link(const zorv_target &base) : target(base) {
    target.backend.reloc_type_class = class_by_type;
    target.backend.relocs_adjusted_hook = relocs_adjusted;
    output.reset(zorv_openw(dir.path("out").c_str(), base.name));
    EXPECT_NE(output, nullptr);
    // The open finds its target by name and so cannot find the test copy. The pointer is replaced
    // before the format is set and the hash table created, so both steps already see the patched
    // back end.
    output->target = &target.target;
    EXPECT_TRUE(zorv_set_format(output.get(), zorv_object));
    info.hash = _zorv_elf_link_hash_table_create(output.get());
    // The cast holds only because the generic table is the start of the ELF one; info.hash and
    // htab are two views of one object, freed once.
    htab = reinterpret_cast<elf_link_hash_table *>(info.hash);
    info.output_zorv = output.get();
    info.callbacks = &callbacks;
    info.output_type = zorv_link_output_relocatable;
    hook_log().clear();
    warnings().clear();
  }
  // The body runs before the members are destroyed, so the output that the free routine receives
  // is still open.
  ~out_link() {
    if (info.hash != nullptr) info.hash->hash_table_free(output.get());
  }
  const elf_class_info *s() const { return target.backend.s; }
  zorv *out() const { return output.get(); }
  // Gives the entry for a name, made on first use, and plants the index that the adjustment will
  // read: a real one such as 42, or a marker such as elf_symtab_index_output_reloc.
  elf_link_hash_entry *entry(const char *name, int64_t index) {
    elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, true, true, false);
    h->symtab_index = index;
    return h;
  }
};

// One relocation as the tests write and read them.
struct rel {
  zorv_vma offset;
  uint64_t sym;
  uint32_t type;
  int64_t addend;
  bool operator==(const rel &) const = default;
};

// Packs symbol and type as the ELF class wants it: symbol 5 with type 2 gives 0x500000002 in ELF64
// and 0x502 in ELF32. In the 32-bit layout the type must stay below 256, or it would run into the
// symbol.
uint64_t r_info(const out_link &l, uint64_t sym, uint32_t type) {
  return l.s()->arch_size == 64 ? sym << 32 | type : sym << 8 | type;
}
// Undoes r_info, so 0x502 from a 32-bit output comes back as symbol 5, type 2. Tests can then
// compare plain records whatever the class.
rel from_internal(const out_link &l, const Elf_Internal_Rela &r) {
  bool elf64 = l.s()->arch_size == 64;
  return {r.r_offset, elf64 ? r.r_info >> 32 : r.r_info >> 8,
          uint32_t(elf64 ? r.r_info & 0xffffffff : r.r_info & 0xff), r.r_addend};
}

// A relocation record of an output section: header, contents and hashes.
struct reloc_record {
  // The record points into itself: hdr.contents at bytes, data.hdr at hdr. It also owns
  // data.hashes, so it must stay where it was built; a copy would share these pointers and free
  // the array twice.
  Elf_Internal_Shdr hdr{};
  std::vector<zorv_byte> bytes;
  elf_section_reloc_data data{};

  // Encodes the entries with the target's own swap routines, so the buffer has the byte order and
  // entry size of a real output. A REL entry has no addend field, so the addend given in rels is
  // lost there. All hashes start null, which means no global symbol is to be filled in.
  reloc_record(const out_link &l, bool rela, const std::vector<rel> &rels) {
    size_t size = rela ? l.s()->sizeof_rela : l.s()->sizeof_rel;
    hdr.sh_entsize = size;
    hdr.sh_size = size * rels.size();
    // At least one byte, because data() of an empty vector may be null.
    bytes.resize(std::max<size_t>(1, hdr.sh_size));
    hdr.contents = bytes.data();
    for (size_t i = 0; i < rels.size(); ++i) {
      Elf_Internal_Rela r{rels[i].offset, r_info(l, rels[i].sym, rels[i].type), rels[i].addend};
      (rela ? l.s()->swap_reloca_out : l.s()->swap_reloc_out)(l.out(), &r, bytes.data() + i * size);
    }
    data.hdr = &hdr;
    data.count = uint32_t(rels.size());
    // Comes from calloc because the destructor releases it with free. The sorting call is expected
    // to leave null here, which free accepts.
    data.hashes = static_cast<elf_link_hash_entry **>(
        calloc(std::max<size_t>(1, rels.size()), sizeof(elf_link_hash_entry *)));
  }
  ~reloc_record() { free(data.hashes); }

  // Decodes data.count entries in buffer order. The entry size alone tells the two forms apart,
  // which works because RELA entries are one addend longer than REL ones: 24 against 16 bytes in
  // ELF64, 12 against 8 in ELF32.
  std::vector<rel> read(const out_link &l) const {
    bool rela = hdr.sh_entsize == l.s()->sizeof_rela;
    std::vector<rel> v;
    for (size_t i = 0; i < data.count; ++i) {
      Elf_Internal_Rela r{};
      (rela ? l.s()->swap_reloca_in : l.s()->swap_reloc_in)(l.out(),
                                                            bytes.data() + i * hdr.sh_entsize, &r);
      v.push_back(from_internal(l, r));
    }
    return v;
  }
};

// The expected order: by offset, ties in their original order (the tests
// number the entries through their symbol field).
void sort_stably(std::vector<rel> &v) {
  // std::sort is not stable, but the unique symbol numbers leave no ties. Offsets 4, 4, 2 numbered
  // 0, 1, 2 can only come out as 2, 0, 1.
  std::sort(v.begin(), v.end(), [](const rel &a, const rel &b) {
    return a.offset != b.offset ? a.offset < b.offset : a.sym < b.sym;
  });
}

} // namespace

// ---------------------------------------------------------------------------
// Kept relocations

TEST(ElfOutRel, GlobalIndexesAreFilledInAndTheTypeKept) {
  // One 64-bit little-endian and one 32-bit big-endian target, so both r_info layouts and both
  // byte orders are covered.
  for (const zorv_target *t : {&riscv_elf64_vec, &elf32_be_vec}) {
    SCOPED_TRACE(t->name);
    out_link l(*t);
    asection *sec = zorv_make_section(l.out(), ".text");
    // Entry 0 keeps a null hash and must keep its symbol 1. Entry 1 starts with symbol 0 and gets
    // 42, so its r_info turns from 9 into 0x2a00000009 in ELF64 and 0x2a09 in ELF32; the type in
    // the low bits must survive.
    reloc_record rec(l, true, {{0x10, 1, 7, 4}, {0x20, 0, 9, -8}, {0x30, 0, 11, 0}});
    rec.data.hashes[1] = l.entry("g1", 42);
    rec.data.hashes[2] = l.entry("g2", 0x1234);
    ASSERT_TRUE(elf_link_adjust_relocs(l.out(), sec, &rec.data, false, &l.info));
    EXPECT_EQ(rec.read(l),
              (std::vector<rel>{{0x10, 1, 7, 4}, {0x20, 42, 9, -8}, {0x30, 0x1234, 11, 0}}));
    EXPECT_NE(rec.data.hashes, nullptr) << "kept when not sorted";
    EXPECT_EQ(hook_log(), std::vector<std::string>{".text:3"});
  }
}

TEST(ElfOutRel, SymbolRemovedByGarbageCollection) {
  struct row {
    bool keep_exported;
    bool ok;
    size_t messages;
  };
  // Without keep_exported the call fails with an error and a hint to relink with that option. With
  // the option already on, the hint would be pointless: the case is reported as a failed assertion
  // and the call still succeeds.
  for (const row &r : {row{false, false, 2}, row{true, true, 1}}) {
    SCOPED_TRACE(r.keep_exported);
    out_link l(riscv_elf64_vec);
    l.info.gc_sections = 1;
    l.info.gc_keep_exported = r.keep_exported;
    asection *sec = zorv_make_section(l.out(), ".data");
    reloc_record rec(l, true, {{0x10, 0, 2, 0}});
    // The marker stands where an output index should be: a relocation wants the symbol, but it
    // never got a place in the symbol table.
    rec.data.hashes[0] = l.entry("gone", elf_symtab_index_output_reloc);
    message_capture messages;
    // Cleared so that the error checked below can only come from this call.
    zorv_clear_error();
    EXPECT_EQ(elf_link_adjust_relocs(l.out(), sec, &rec.data, true, &l.info), r.ok);
    // Has to be an ASSERT, since the lines below index into the messages.
    ASSERT_EQ(messages.messages().size(), r.messages);
    if (!r.ok) {
      std::string out = l.dir.path("out");
      EXPECT_EQ(messages.messages()[0], out + ":.data: error: relocation references symbol gone "
                                              "which was removed by garbage collection");
      EXPECT_EQ(messages.messages()[1],
                out + ":.data: error: try relinking with --gc-keep-exported enabled");
      EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
    } else {
      EXPECT_NE(messages.messages()[0].find("assertion fail"), std::string::npos);
    }
  }
}

TEST(ElfOutRel, OffsetSortIsStable) {
  struct row {
    const char *what;
    std::vector<zorv_vma> offsets;
  };
  // In the row that moves a run, 11, 12, 13 go between 10 and 20, and 14 follows them, so the
  // original positions end up as 0, 3, 4, 5, 7, 1, 2, 6. In the row of equal offsets they end up
  // as 2, 4, 5, 0, 1, 3.
  const row rows[] = {
      {"sorted", {1, 2, 3, 4}},
      {"reversed", {9, 7, 5, 3, 1}},
      {"equal offsets keep their order", {4, 4, 2, 4, 2, 2}},
      {"smallest last", {5, 6, 7, 8, 1}},
      {"a run goes back in one piece", {10, 20, 30, 11, 12, 13, 40, 14}},
      {"one entry", {7}},
      {"two entries", {8, 3}},
  };
  for (const zorv_target *t : {&riscv_elf64_vec, &elf32_be_vec}) {
    // REL and RELA entries differ in size, so the sort has to move entries by the size in the
    // header and not by a fixed one.
    for (bool rela : {true, false}) {
      for (const row &r : rows) {
        SCOPED_TRACE(std::string(t->name) + (rela ? " rela " : " rel ") + r.what);
        out_link l(*t);
        asection *sec = zorv_make_section(l.out(), ".text");
        std::vector<rel> in;
        for (size_t i = 0; i < r.offsets.size(); ++i)
          in.push_back({r.offsets[i], i, 1, 0}); // the symbol tells the original position
        reloc_record rec(l, rela, in);
        ASSERT_TRUE(elf_link_adjust_relocs(l.out(), sec, &rec.data, true, &l.info));
        std::vector<rel> want = in;
        sort_stably(want);
        EXPECT_EQ(rec.read(l), want);
        // The hash array is indexed by entry position. Once the entries have moved, an index would
        // pair a relocation with another one's symbol, so the array must be gone.
        EXPECT_EQ(rec.data.hashes, nullptr) << "the pointers no longer match";
      }
    }
  }
}

// Enough entries that runs and the part they jump over exceed the scratch
// buffer: the moves must take the shorter side through it.
TEST(ElfOutRel, LargeSortsMoveRunsThroughTheScratchBuffer) {
  struct row {
    const char *what;
    size_t count;
    std::function<zorv_vma(size_t)> offset;
  };
  // The first row puts 1, 3, 5 and so on before 0, 2, 4, so each entry of the second half belongs
  // between two of the first. In the second row 4000 entries jump over 8000. The third reverses
  // sixteen blocks of 1000. In the last, positions i and i + 5003 have equal offsets, so most
  // offsets occur three times and stability matters.
  const row rows[] = {
      {"two interleaved halves", 20000,
       [](size_t i) { return i < 10000 ? 2 * i + 1 : 2 * (i - 10000); }},
      {"a long tail goes first", 12000, [](size_t i) { return i < 8000 ? 100000 + i : i; }},
      {"blocks in reverse", 16000, [](size_t i) { return (15 - i / 1000) * 1000 + i % 1000; }},
      {"random with repeats", 15000, [](size_t i) { return (i * 7919) % 5003; }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    out_link l(riscv_elf64_vec);
    asection *sec = zorv_make_section(l.out(), ".text");
    std::vector<rel> in;
    // The position goes into the symbol and the addend alike, so a move that tears an entry apart
    // shows up as well as a wrong order.
    for (size_t i = 0; i < r.count; ++i)
      in.push_back({r.offset(i), i, 1, int64_t(i)});
    reloc_record rec(l, true, in);
    ASSERT_TRUE(elf_link_adjust_relocs(l.out(), sec, &rec.data, true, &l.info));
    std::vector<rel> want = in;
    sort_stably(want);
    // Compared as a bool, so a failure prints no elements of these large vectors.
    EXPECT_TRUE(rec.read(l) == want);
  }
}

TEST(ElfOutRel, OffsetReaders) {
  // Eight different bytes, so any wrong order or width changes the result. The 32-bit readers must
  // stop after the first four.
  const zorv_byte bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(elf_reloc_offset_32_little(bytes), 0x04030201u);
  EXPECT_EQ(elf_reloc_offset_32_big(bytes), 0x01020304u);
  EXPECT_EQ(elf_reloc_offset_64_little(bytes), 0x0807060504030201u);
  EXPECT_EQ(elf_reloc_offset_64_big(bytes), 0x0102030405060708u);
}

// ---------------------------------------------------------------------------
// Dynamic relocations

namespace {

// An input section of dynamic relocations placed in an output section.
asection *add_input(out_link &l, zorv *owner, asection *osec, const char *name,
                    const std::vector<rel> &rels, bool rela = true) {
  asection *isec = zorv_make_section_anyway(owner, name);
  size_t size = rela ? l.s()->sizeof_rela : l.s()->sizeof_rel;
  isec->size = rels.size() * size;
  // Allocated against the owner, so nothing here frees it; the owner must stay open as long as the
  // contents are read. The minimum of one byte avoids a request for zero.
  isec->contents = static_cast<zorv_byte *>(zorv_zalloc(owner, std::max<size_t>(1, isec->size)));
  for (size_t i = 0; i < rels.size(); ++i) {
    Elf_Internal_Rela r{rels[i].offset, r_info(l, rels[i].sym, rels[i].type), rels[i].addend};
    (rela ? l.s()->swap_reloca_out : l.s()->swap_reloc_out)(l.out(), &r, isec->contents + i * size);
  }
  // Each input is placed at the current end of the output section, which then grows by its size.
  // Two ELF64 inputs of two and four RELA entries land at 0 and 48, and the section ends at 144.
  isec->output_section = osec;
  isec->output_offset = osec->size;
  osec->size += isec->size;
  // The link order is what ties the input to its output section for read_output and for the tests
  // that check how the inputs were reordered.
  zorv_link_order *lo = zorv_new_link_order(l.out(), osec);
  lo->type = zorv_link_order_indirect;
  lo->u.indirect.section = isec;
  lo->offset = isec->output_offset;
  lo->size = isec->size;
  return isec;
}

std::vector<rel> read_output(const out_link &l, asection *osec, bool rela = true) {
  std::vector<rel> v;
  size_t size = rela ? l.s()->sizeof_rela : l.s()->sizeof_rel;
  // Entries are read from the inputs' contents, where the sort leaves its result, and the inputs
  // are taken by output offset and not by list position. The result is the order the entries will
  // have in the output.
  std::vector<std::pair<zorv_vma, asection *>> inputs;
  for (zorv_link_order *lo = osec->map_head.link_order; lo != nullptr; lo = lo->next)
    inputs.emplace_back(lo->u.indirect.section->output_offset, lo->u.indirect.section);
  std::sort(inputs.begin(), inputs.end());
  for (auto &[offset, isec] : inputs)
    for (size_t i = 0; i < isec->size / size; ++i) {
      Elf_Internal_Rela r{};
      (rela ? l.s()->swap_reloca_in : l.s()->swap_reloc_in)(l.out(), isec->contents + i * size, &r);
      v.push_back(from_internal(l, r));
    }
  return v;
}

} // namespace

TEST(ElfOutRelDynamic, RelativeFirstThenGroupedBySymbol) {
  out_link l(riscv_elf64_vec);
  output_handle dynobj(zorv_openw(l.dir.path("dyn").c_str(), "elf64-littleriscv"));
  ASSERT_TRUE(zorv_set_format(dynobj.get(), zorv_object));
  asection *osec = zorv_make_section(l.out(), ".rela.dyn");
  // The sort has to work across inputs. Afterwards .rela.a, with room for two, holds both relative
  // entries, and .rela.b holds the other four, although each input started out mixed.
  add_input(l, dynobj.get(), osec, ".rela.a",
            {{0x30, 5, type_normal, 0}, {0x20, 0, type_relative, 0x100}});
  add_input(l, dynobj.get(), osec, ".rela.b",
            {{0x10, 3, type_normal, 0},
             {0x08, 5, type_normal, 8},
             {0x18, 0, type_relative, 0x200},
             {0x40, 2, type_copy, 0}});
  asection *sorted = nullptr;
  // The return value is the number of relative entries at the front, and sorted receives the
  // section that was ordered.
  EXPECT_EQ(elf_link_sort_dynamic_relocs(l.out(), &l.info, &sorted), 2u);
  EXPECT_EQ(sorted, osec);
  // Relative by offset; then by class, the normal ones grouped by symbol in
  // the order of each symbol's first offset (5 at 0x08 before 3 at 0x10).
  EXPECT_EQ(read_output(l, osec), (std::vector<rel>{{0x18, 0, type_relative, 0x200},
                                                    {0x20, 0, type_relative, 0x100},
                                                    {0x08, 5, type_normal, 8},
                                                    {0x30, 5, type_normal, 0},
                                                    {0x10, 3, type_normal, 0},
                                                    {0x40, 2, type_copy, 0}}));
}

TEST(ElfOutRelDynamic, Elf32RelRelocations) {
  out_link l(elf32_le_vec);
  output_handle dynobj(zorv_openw(l.dir.path("dyn").c_str(), "elf32-little"));
  ASSERT_TRUE(zorv_set_format(dynobj.get(), zorv_object));
  asection *osec = zorv_make_section(l.out(), ".rel.dyn");
  // Symbol 9 comes first in the input, but its lowest offset is 0x28 while symbol 2 has 0x10, so
  // symbol 2 leads. Within symbol 9, 0x28 then goes before 0x30.
  add_input(l, dynobj.get(), osec, ".rel.a",
            {{0x30, 9, type_normal, 0},
             {0x20, 0, type_relative, 0},
             {0x10, 2, type_normal, 0},
             {0x28, 9, type_normal, 0},
             {0x08, 0, type_relative, 0}},
            false);
  asection *sorted = nullptr;
  EXPECT_EQ(elf_link_sort_dynamic_relocs(l.out(), &l.info, &sorted), 2u);
  EXPECT_EQ(sorted, osec);
  EXPECT_EQ(read_output(l, osec, false), (std::vector<rel>{{0x08, 0, type_relative, 0},
                                                           {0x20, 0, type_relative, 0},
                                                           {0x10, 2, type_normal, 0},
                                                           {0x28, 9, type_normal, 0},
                                                           {0x30, 9, type_normal, 0}}));
}

TEST(ElfOutRelDynamic, OnlyRelativeRelocations) {
  out_link l(riscv_elf64_vec);
  output_handle dynobj(zorv_openw(l.dir.path("dyn").c_str(), "elf64-littleriscv"));
  ASSERT_TRUE(zorv_set_format(dynobj.get(), zorv_object));
  asection *osec = zorv_make_section(l.out(), ".rela.dyn");
  add_input(
      l, dynobj.get(), osec, ".rela.a",
      {{0x30, 0, type_relative, 1}, {0x10, 0, type_relative, 2}, {0x20, 0, type_relative, 3}});
  asection *sorted = nullptr;
  // All three count as relative and no group by symbol follows them. The addends 2, 3, 1 show that
  // whole entries moved and not just the offsets.
  EXPECT_EQ(elf_link_sort_dynamic_relocs(l.out(), &l.info, &sorted), 3u);
  EXPECT_EQ(read_output(l, osec), (std::vector<rel>{{0x10, 0, type_relative, 2},
                                                    {0x20, 0, type_relative, 3},
                                                    {0x30, 0, type_relative, 1}}));
}

TEST(ElfOutRelDynamic, MergedPltRelocationsEndUpLast) {
  out_link l(riscv_elf64_vec);
  output_handle dynobj(zorv_openw(l.dir.path("dyn").c_str(), "elf64-littleriscv"));
  ASSERT_TRUE(zorv_set_format(dynobj.get(), zorv_object));
  asection *osec = zorv_make_section(l.out(), ".rela.dyn");
  asection *plt = add_input(l, dynobj.get(), osec, ".rela.plt",
                            {{0x1000, 7, type_plt, 0}, {0x1008, 1, type_plt, 0}});
  asection *got = add_input(l, dynobj.get(), osec, ".rela.got",
                            {{0x2000, 4, type_normal, 0}, {0x2010, 0, type_relative, 5}});
  // Names the PLT input. It was added first and lies at 0, with .rela.got at 48; the sort must
  // swap them both in the link order list and in their offsets, since the checks below look at
  // each.
  l.htab->srelplt = plt;
  asection *sorted = nullptr;
  EXPECT_EQ(elf_link_sort_dynamic_relocs(l.out(), &l.info, &sorted), 1u);
  EXPECT_EQ(osec->map_tail.link_order->u.indirect.section, plt);
  EXPECT_EQ(osec->map_head.link_order->u.indirect.section, got);
  EXPECT_EQ(got->output_offset, 0u);
  EXPECT_EQ(plt->output_offset, 2 * l.s()->sizeof_rela) << "DT_JMPREL finds them at the end";
  EXPECT_EQ(read_output(l, osec), (std::vector<rel>{{0x2010, 0, type_relative, 5},
                                                    {0x2000, 4, type_normal, 0},
                                                    {0x1000, 7, type_plt, 0},
                                                    {0x1008, 1, type_plt, 0}}));
}

TEST(ElfOutRelDynamic, SizesThatCannotBeSorted) {
  struct row {
    const char *what;
    size_t rela_bytes; // one input of .rela.dyn
    size_t rel_bytes;  // one input of .rel.dyn
    const char *message;
  };
  // 24 bytes are one ELF64 RELA entry and 16 one REL entry, so the first row holds one of each. 20
  // is a multiple of neither, so that section's form cannot be told.
  const row rows[] = {
      {"both kinds present", 24, 16, ": unable to sort relocs - they are in more than one size"},
      {"neither size", 24, 20, ": unable to sort relocs - they are of an unknown size"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    out_link l(riscv_elf64_vec);
    output_handle dynobj(zorv_openw(l.dir.path("dyn").c_str(), "elf64-littleriscv"));
    ASSERT_TRUE(zorv_set_format(dynobj.get(), zorv_object));
    asection *a = zorv_make_section(l.out(), ".rela.dyn");
    asection *b = zorv_make_section(l.out(), ".rel.dyn");
    // Built by hand because add_input only makes whole entries, which 20 bytes are not. The
    // contents stay zero, as the sizes alone must decide.
    for (auto [osec, bytes] : {std::pair{a, r.rela_bytes}, std::pair{b, r.rel_bytes}}) {
      asection *isec = zorv_make_section_anyway(dynobj.get(), "in");
      isec->size = bytes;
      isec->contents = static_cast<zorv_byte *>(zorv_zalloc(dynobj.get(), bytes));
      isec->output_section = osec;
      osec->size = bytes;
      zorv_link_order *lo = zorv_new_link_order(l.out(), osec);
      lo->type = zorv_link_order_indirect;
      lo->u.indirect.section = isec;
    }
    message_capture messages;
    asection *sorted = nullptr;
    // Zero is also the answer when there is nothing to sort, so only the message and the error set
    // this failure apart.
    EXPECT_EQ(elf_link_sort_dynamic_relocs(l.out(), &l.info, &sorted), 0u);
    EXPECT_EQ(sorted, nullptr);
    EXPECT_EQ(messages.messages(), std::vector<std::string>{l.dir.path("out") + r.message});
    EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  }
}

TEST(ElfOutRelDynamic, NothingSortedWhenSizesDisagree) {
  out_link l(riscv_elf64_vec);
  output_handle dynobj(zorv_openw(l.dir.path("dyn").c_str(), "elf64-littleriscv"));
  ASSERT_TRUE(zorv_set_format(dynobj.get(), zorv_object));
  asection *osec = zorv_make_section(l.out(), ".rela.dyn");
  add_input(l, dynobj.get(), osec, ".rela.a",
            {{0x30, 0, type_relative, 1}, {0x10, 0, type_relative, 2}});
  // The section now claims 72 bytes while its input covers 48. The sort must give up before moving
  // anything, so the entries keep their order of 0x30 before 0x10.
  osec->size += 24; // room the inputs do not account for
  asection *sorted = nullptr;
  EXPECT_EQ(elf_link_sort_dynamic_relocs(l.out(), &l.info, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
  osec->size -= 24;
  EXPECT_EQ(read_output(l, osec),
            (std::vector<rel>{{0x30, 0, type_relative, 1}, {0x10, 0, type_relative, 2}}));
}

TEST(ElfOutRelDynamic, NoDynamicRelocationSections) {
  out_link l(riscv_elf64_vec);
  zorv_make_section(l.out(), ".rela.dyn"); // empty
  asection *sorted = nullptr;
  // An existing but empty section counts as none: the result is 0 and sorted stays untouched.
  EXPECT_EQ(elf_link_sort_dynamic_relocs(l.out(), &l.info, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
}

// ---------------------------------------------------------------------------
// Appending

TEST(ElfOutRelAppend, EntriesGoAtTheCountUntilTheSectionIsFull) {
  for (bool rela : {true, false}) {
    SCOPED_TRACE(rela ? "rela" : "rel");
    out_link l(riscv_elf64_vec);
    asection *sec = zorv_make_section(l.out(), rela ? ".rela.dyn" : ".rel.dyn");
    size_t size = rela ? l.s()->sizeof_rela : l.s()->sizeof_rel;
    sec->size = 2 * size;
    // The section admits two entries while the buffer has room for a third, filled with 0xee. A
    // routine that ignores the section size would overwrite the pattern without leaving the
    // buffer.
    std::vector<zorv_byte> bytes(sec->size + size, 0xee); // a guard entry past the end
    sec->contents = bytes.data();
    message_capture messages;
    // The first two calls fill slots 0 and 1. The third must neither write nor raise reloc_count,
    // so the count stays at 2.
    for (uint64_t i = 0; i < 3; ++i) {
      Elf_Internal_Rela r{0x100 + i, r_info(l, i + 1, type_normal), int64_t(i)};
      (rela ? _zorv_elf_append_rela : _zorv_elf_append_rel)(l.out(), sec, &r);
    }
    EXPECT_EQ(sec->reloc_count, 2u);
    EXPECT_EQ(messages.messages().size(), 1u) << "the entry that does not fit is reported";
    EXPECT_TRUE(std::all_of(bytes.begin() + long(sec->size), bytes.end(),
                            [](zorv_byte b) { return b == 0xee; }));
    // Reads slot 1, written with i = 1: offset 0x101, symbol 2 and addend 1, where the REL form
    // has no place for the addend and gives 0.
    Elf_Internal_Rela back{};
    (rela ? l.s()->swap_reloca_in : l.s()->swap_reloc_in)(l.out(), bytes.data() + size, &back);
    EXPECT_EQ(from_internal(l, back), (rel{0x101, 2, type_normal, rela ? 1 : 0}));
    // The vector dies before l closes the output, so the section must not keep a pointer into it.
    sec->contents = nullptr;
  }
}
