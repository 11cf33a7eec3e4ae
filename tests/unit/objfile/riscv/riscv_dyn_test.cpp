// Dynamic sections: the PLT words (against the assembler's encodings), the
// sizing of the GOT, PLT and their relocation sections from what the scan
// counted, and the finishing that writes PLT entries, GOT words and the
// relocation records.
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/riscv/elfxx-riscv.h"
#include "tests/unit/objfile/riscv/riscv_link_fixture.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace riscv_link_fixture;

// ---------------------------------------------------------------------------
// Helpers

// The encodings llvm-mc-19 gives the instructions of `text`, one word each.
std::vector<uint32_t> assembled_words(const temp_dir &dir, const std::string &triple,
                                      const std::string &text) {
  std::string src = dir.write("words.s", text);
  // The redirection puts the assembler's diagnostics into the captured output, so the check below
  // can print them when a run fails.
  command_result r = run("llvm-mc-19 -triple=" + triple + " -show-encoding " + src + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<uint32_t> words;
  // The pattern takes encodings of exactly four numeric bytes. A two-byte compressed instruction
  // gives no word, so callers have to check how many words came back.
  std::regex encoding(R"(encoding: \[0x([0-9a-f]+),0x([0-9a-f]+),0x([0-9a-f]+),0x([0-9a-f]+)\])");
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, encoding)) continue;
    uint32_t w = 0;
    // The bytes are printed in memory order, lowest first, so the word is built from the fourth
    // group back to the first: 0x17,0x2e,0x00,0x00 becomes 0x00002e17.
    for (int i = 4; i >= 1; i--)
      w = w << 8 | uint32_t(std::stoul(m[i].str(), nullptr, 16));
    words.push_back(w);
  }
  return words;
}

// ELF64 keeps the type in the low 32 bits of r_info and the symbol above them; ELF32 keeps the
// type in the low 8 bits. Symbol 1 with type 5 is 0x100000005 in the first form and 0x105 in the
// second.
uint32_t rela_type(unsigned word, const Elf_Internal_Rela &r) {
  return word == 8 ? uint32_t(r.r_info) : uint32_t(r.r_info & 0xff);
}
uint64_t rela_symbol(unsigned word, const Elf_Internal_Rela &r) {
  return word == 8 ? r.r_info >> 32 : r.r_info >> 8;
}

// The records of a relocation section, up to its fill count.
std::vector<Elf_Internal_Rela> records(zorv *output, asection *srel, size_t count) {
  // The record size and the decoder come from the output's back end, so one loop serves both ELF
  // classes. The caller chooses the count; it must not go past the section's allocated contents,
  // as nothing here checks it against the size.
  const elf_backend_data *bed = get_elf_backend_data(output);
  std::vector<Elf_Internal_Rela> out;
  for (size_t i = 0; i < count; i++) {
    Elf_Internal_Rela r;
    bed->s->swap_reloca_in(output, srel->contents + i * bed->s->sizeof_rela, &r);
    out.push_back(r);
  }
  return out;
}

// A link whose dynamic sections exist, as the ELF linker would have them
// when it calls the back end's sizing.
struct dynamic_link : riscv_link {
  using riscv_link::riscv_link;

  zorv *dynobj() const { return htab->elf.dynobj; }
  unsigned word() { return riscv_elf_word_bytes(output.get()); }

  // Makes the dynamic sections in `dynobj`, with .interp and .dynamic.
  void create_dynamic() {
    // dynobj has to be chosen before this is called. ASSERT macros return from this function
    // alone, so after a failure the test body itself still goes on.
    zorv *d = dynobj();
    ASSERT_NE(d, nullptr);
    // SEC_LINKER_CREATED is the flag place() looks for; a section made without it would get no
    // output section there.
    flagword flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED;
    ASSERT_NE(zorv_make_section_anyway_with_flags(d, ".interp", flags | SEC_READONLY), nullptr);
    htab->elf.dynamic = zorv_make_section_anyway_with_flags(d, ".dynamic", flags);
    ASSERT_NE(htab->elf.dynamic, nullptr);
    ASSERT_TRUE(riscv_elf_create_dynamic_sections(d, &info));
    // Set last, once all the sections exist, so that the back end does not take the link for a
    // dynamic one while some of them are still missing.
    htab->elf.dynamic_sections_created = true;
  }

  // Gives every linker-made section of `dynobj` an output section of its
  // own, 0x1000 apart from `base`.
  void place(zorv_vma base) {
    // Call this after sizing and before finishing, which needs final addresses. The sections must
    // each stay below 0x1000 bytes, or their address ranges would overlap.
    for (asection *s = dynobj()->sections; s != nullptr; s = s->next) {
      // dynobj may be an input file, as several tests make it, so its own .text and .data are in
      // this list too. They are passed over, and a test that needs their addresses sets them
      // itself.
      if ((s->flags & SEC_LINKER_CREATED) == 0) continue;
      asection *o = zorv_make_section_anyway_with_flags(output.get(), s->name, s->flags);
      ASSERT_NE(o, nullptr);
      o->vma = base;
      s->output_section = o;
      // With an offset of zero, the address of a linker section is simply the vma of its output
      // section.
      s->output_offset = 0;
      base += 0x1000;
    }
  }

  std::vector<Elf_Internal_Dyn> dynamic_entries() {
    const elf_backend_data *bed = get_elf_backend_data(dynobj());
    std::vector<Elf_Internal_Dyn> out;
    asection *s = htab->elf.dynamic;
    // A .dynamic section without contents gives an empty list. Otherwise the whole size is walked
    // in steps of one entry, so the last element is the last tag that sizing reserved.
    for (uint64_t off = 0; s->contents != nullptr && off < s->size; off += bed->s->sizeof_dyn) {
      Elf_Internal_Dyn d;
      bed->s->swap_dyn_in(dynobj(), s->contents + off, &d);
      out.push_back(d);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// PLT words

TEST(RiscvPlt, EntryWords) {
  // The four words are auipc, load, jalr and nop. For the first case the distance is 0x12018 -
  // 0x10030 = 0x1fe8: the high part is (0x1fe8 + 0x800) >> 12 = 2 and the low part 0xfe8, which as
  // a signed value is -0x18, and 0x2000 - 0x18 = 0x1fe8. In the last case the distance is -0x2000,
  // which gives the high part 0xffffe and a low part of 0.
  struct entry_case {
    unsigned word;
    zorv_vma got;
    zorv_vma addr;
    uint32_t words[4];
  } cases[] = {
      {8, 0x12018, 0x10030, {0x00002e17, 0xfe8e3e03, 0x000e0367, 0x00000013}},
      // Bit 11 set: the high part rounds up and the load subtracts.
      {8, 0x10800, 0x10000, {0x00001e17, 0x800e3e03, 0x000e0367, 0x00000013}},
      {4, 0x2008, 0x1020, {0x00001e17, 0xfe8e2e03, 0x000e0367, 0x00000013}},
      // A slot below the entry.
      {8, 0x1000, 0x3000, {0xffffee17, 0x000e3e03, 0x000e0367, 0x00000013}},
  };
  for (const entry_case &c : cases) {
    SCOPED_TRACE(c.addr);
    uint32_t words[RISCV_PLT_ENTRY_WORDS];
    riscv_make_plt_entry(c.word, c.got, c.addr, words);
    for (unsigned i = 0; i < 4; i++)
      EXPECT_EQ(words[i], c.words[i]) << i;
  }
}

TEST(RiscvPlt, WordsAreWhatTheAssemblerEncodes) {
  // The expected words come from the assembler, so without it there is nothing to compare with and
  // the test is skipped instead of failed.
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  temp_dir dir;
  struct asm_case {
    // The distances cover a negative low part (0x1fe8 is 2 pages - 0x18), the rounding boundary
    // 0x800 (1 page - 0x800), and a target below the code (-0x1234 is -1 page - 0x234).
    unsigned word;
    zorv_vma d; // .got.plt (or the slot) minus the PLT (or the entry)
  } cases[] = {{8, 0x1fe8}, {8, 0x800}, {4, 0x2fd0}, {4, zorv_vma(-0x1234)}};
  for (const asm_case &c : cases) {
    SCOPED_TRACE(c.d);
    bool rv64 = c.word == 8;
    const char *load = rv64 ? "ld" : "lw";
    // Shifting the low 12 bits to the top and back again copies bit 11 into all higher bits, so
    // 0xfe8 becomes -0x18 and 0x800 becomes -2048.
    int64_t lo = int64_t(c.d << 52) >> 52; // the low 12 bits, signed
    // Adding 0x800 makes up for the signed low part. The mask keeps the 20 bits that auipc takes
    // as an unsigned operand: for -0x1234 the high part is -1, written as 0xfffff.
    uint64_t hi = ((c.d + 0x800) >> 12) & 0xfffff;
    char text[1024];
    // The first four instructions are an entry, the other eight the header. The entry's jalr
    // leaves t1 at entry + 12 and t3 at the header, so t1 - t3 - 44 removes the 32-byte header and
    // those 12 bytes. For the second entry that is 60 - 44 = 16, and the shift turns it into a
    // slot distance: 16 >> 1 = 8 bytes for 64-bit, 16 >> 2 = 4 for 32-bit.
    std::snprintf(text, sizeof text,
                  "auipc t3, %" PRIu64 "\n%s t3, %" PRId64 "(t3)\njalr t1, 0(t3)\nnop\n"
                  "auipc t2, %" PRIu64 "\nsub t1, t1, t3\n%s t3, %" PRId64 "(t2)\n"
                  "addi t1, t1, -44\naddi t0, t2, %" PRId64 "\nsrli t1, t1, %d\n"
                  "%s t0, %d(t0)\njalr zero, 0(t3)\n",
                  hi, load, lo, hi, load, lo, lo, rv64 ? 1 : 2, load, int(c.word));
    std::vector<uint32_t> expected = assembled_words(dir, rv64 ? "riscv64" : "riscv32", text);
    // The loops below index this vector without a check, so a missing word has to stop the test
    // here.
    ASSERT_EQ(expected.size(), 12u);
    uint32_t entry[RISCV_PLT_ENTRY_WORDS];
    uint32_t header[RISCV_PLT_HEADER_WORDS];
    // Entry and header use different base addresses with the same distance, so the words can match
    // only if they depend on the distance alone.
    riscv_make_plt_entry(c.word, 0x100000 + c.d, 0x100000, entry);
    riscv_make_plt_header(c.word, 0x200000 + c.d, 0x200000, header);
    for (unsigned i = 0; i < 4; i++)
      EXPECT_EQ(entry[i], expected[i]) << "entry word " << i;
    for (unsigned i = 0; i < 8; i++)
      EXPECT_EQ(header[i], expected[4 + i]) << "header word " << i;
  }
}

TEST(RiscvPlt, SymbolValueAndRelocationClasses) {
  // A bare section with just an address is enough: the value is the address plus the 32-byte
  // header plus 16 bytes for each entry before it, so index 2 gives 0x10000 + 32 + 32 = 0x10040.
  asection plt{};
  plt.vma = 0x10000;
  EXPECT_EQ(riscv_elf_plt_symbol_value(0, &plt, nullptr), 0x10020u);
  EXPECT_EQ(riscv_elf_plt_symbol_value(2, &plt, nullptr), 0x10040u);

  for (const char *target : {"elf64-littleriscv", "elf32-littleriscv"}) {
    SCOPED_TRACE(target);
    riscv_link link(target, zorv_link_output_shared);
    unsigned word = riscv_elf_word_bytes(link.output.get());
    // The records all name symbol 1, but .dynsym is attached only further down, so here the
    // relocation type alone gives the class.
    struct class_case {
      uint32_t type;
      elf_reloc_type_class cls;
    } cases[] = {
        {R_RISCV_IRELATIVE, reloc_class_ifunc}, {R_RISCV_RELATIVE, reloc_class_relative},
        {R_RISCV_JUMP_SLOT, reloc_class_plt},   {R_RISCV_COPY, reloc_class_copy},
        {R_RISCV_64, reloc_class_normal},       {R_RISCV_TLS_DTPMOD64, reloc_class_normal},
    };
    for (const class_case &c : cases) {
      Elf_Internal_Rela r{};
      r.r_info = word == 8 ? uint64_t(1) << 32 | c.type : 1 << 8 | c.type;
      EXPECT_EQ(riscv_reloc_type_class(&link.info, nullptr, &r), c.cls) << c.type;
    }
    // A dynamic symbol that is an indirect function makes any record ifunc.
    zorv *out = link.output.get();
    const elf_backend_data *bed = get_elf_backend_data(out);
    asection *dynsym = zorv_make_section_anyway_with_flags(out, ".dynsym", SEC_ALLOC);
    // Two symbols: number 0 stays zeroed, as the null symbol of an ELF table, and number 1 is the
    // indirect function written below.
    dynsym->size = 2 * bed->s->sizeof_sym;
    std::vector<zorv_byte> bytes(dynsym->size);
    dynsym->contents = bytes.data();
    Elf_Internal_Sym sym{};
    sym.st_info = ELF_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC);
    // A section index other than 0 makes the symbol a defined one.
    sym.st_shndx = 1;
    bed->s->swap_symbol_out(out, &sym, bytes.data() + bed->s->sizeof_sym, nullptr);
    link.htab->elf.dynsym = dynsym;
    Elf_Internal_Rela r{};
    // The type is a plain word relocation, which was classed as normal above, so an ifunc result
    // can only come from the symbol.
    r.r_info = word == 8 ? uint64_t(1) << 32 | R_RISCV_64 : 1 << 8 | R_RISCV_32;
    EXPECT_EQ(riscv_reloc_type_class(&link.info, nullptr, &r), reloc_class_ifunc);
    // A symbol number beyond the table is reported, and the type decides.
    r.r_info = word == 8 ? uint64_t(9) << 32 | R_RISCV_JUMP_SLOT : 9 << 8 | R_RISCV_JUMP_SLOT;
    // Capturing starts just before the call, so the count of one below belongs to this lookup.
    message_capture messages;
    EXPECT_EQ(riscv_reloc_type_class(&link.info, nullptr, &r), reloc_class_plt);
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_NE(
        messages.messages()[0].find(" symbol number 9 references nonexistent SHT_SYMTAB_SHNDX"),
        std::string::npos);
    // The bytes belong to the local vector, which is destroyed before `link`, declared earlier.
    // Clearing the pointer keeps the link's teardown from meeting memory that is gone.
    dynsym->contents = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Sizing

TEST(RiscvSizing, AnUnusedGotPltIsExcluded) {
  riscv_link link("elf64-littleriscv", zorv_link_output_executable);
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  zorv *input = link.add_source("in.s", "  nop\n", "riscv64");
  ASSERT_NE(input, nullptr);
  // This test does not run the scan, so it picks the object that holds the linker's sections by
  // hand, before the GOT sections are made.
  link.htab->elf.dynobj = input;
  ASSERT_TRUE(riscv_elf_make_got_sections(input, &link.info));
  ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
  elf_link_hash_table *table = &link.htab->elf;
  // Nothing refers to the GOT, yet the two sections are treated differently: .got.plt loses even
  // its reserved words and is excluded, while .got stays for its header.
  EXPECT_EQ(table->sgotplt->size, 0u);
  EXPECT_NE(table->sgotplt->flags & SEC_EXCLUDE, 0u);
  EXPECT_NE(table->srelgot->flags & SEC_EXCLUDE, 0u);
  // .got keeps its header word, zeroed.
  EXPECT_EQ(table->sgot->size, 8u);
  EXPECT_EQ(table->sgot->flags & SEC_EXCLUDE, 0u);
  ASSERT_NE(table->sgot->contents, nullptr);
  EXPECT_EQ(zorv_get_64(link.output.get(), table->sgot->contents), 0u);
}

TEST(RiscvSizing, LocalGotSlots) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // The GOT is 8 bytes of header, 8 for loc and 3 * 8 for tv, 40 in each output. An executable
  // knows all the values at link time. A position-independent one needs a record for the address
  // of loc (24 bytes), and a shared library two more for tv: the module number and the
  // thread-pointer offset.
  struct local_case {
    const char *what;
    zorv_link_output_type type;
    uint64_t got_size;  // after the header
    uint64_t rela_size; // of .rela.got
  } cases[] = {
      // loc: one word; tv: general dynamic and initial exec, 3 words.
      {"an executable", zorv_link_output_executable, 8 + 8 + 24, 0},
      {"a position-independent executable", zorv_link_output_pie, 8 + 8 + 24, 24},
      {"a shared library", zorv_link_output_shared, 8 + 8 + 24, 24 + 2 * 24},
  };
  for (const local_case &c : cases) {
    SCOPED_TRACE(c.what);
    riscv_link link("elf64-littleriscv", c.type);
    zorv *input = link.add_source("in.s", R"(
  .text
1: auipc a0, %got_pcrel_hi(loc)
  ld a0, %pcrel_lo(1b)(a0)
  la.tls.gd a0, tv
  la.tls.ie a0, tv
  ret
loc:
  .section .tbss,"awT",@nobits
tv:
  .zero 4
)",
                                  "riscv64");
    ASSERT_NE(input, nullptr);
    // The scan counts the references and sizing turns the counts into offsets, so the two calls
    // must come in this order.
    ASSERT_TRUE(link.scan(input));
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    elf_link_hash_table *table = &link.htab->elf;
    EXPECT_EQ(table->sgot->size, c.got_size);
    EXPECT_EQ(table->srelgot->size, c.rela_size);
    // The assembler decides the order of the local symbols, so the indexes are looked up and the
    // checks allow for both orders.
    uint64_t loc = riscv_link::symbol_index(input, "loc");
    uint64_t tv = riscv_link::symbol_index(input, "tv");
    // Slots in symbol order after the header; the initial-exec word of tv
    // follows its two general-dynamic words.
    zorv_vma *offsets = elf_tdata(input)->local_got.offsets;
    // If loc comes first it takes the word at 8 and tv starts at 16. If tv comes first it takes 8
    // to 31, which puts loc at 32.
    EXPECT_EQ(offsets[loc], loc < tv ? 8u : 32u);
    EXPECT_EQ(offsets[tv], loc < tv ? 16u : 8u);
    // Symbols without GOT references get no slot.
    EXPECT_EQ(offsets[0], ~zorv_vma(0));
    // The .rela sections become fill cursors.
    EXPECT_EQ(table->srelgot->reloc_count, 0u);
  }
}

// The GOT slot of a local absolute symbol holds its value in every output:
// a position-independent one reserves no record for it.
TEST(RiscvSizing, LocalAbsoluteGotSlotNeedsNoRecord) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  for (zorv_link_output_type type : {zorv_link_output_pie, zorv_link_output_shared}) {
    SCOPED_TRACE(type);
    riscv_link link("elf64-littleriscv", type);
    zorv *input = link.add_source("in.s", R"(
  .set labs, 0x700
  .text
1: auipc a0, %got_pcrel_hi(loc)
  ld a0, %pcrel_lo(1b)(a0)
loc:
  ret
)",
                                  "riscv64");
    ASSERT_NE(input, nullptr);
    // The GOT reference names labs (the assembler would fold it).
    Elf_Internal_Rela *r = link.relocs(input, ".text");
    ASSERT_NE(r, nullptr);
    uint64_t labs = riscv_link::symbol_index(input, "labs");
    // All ones is what the lookup gives for a name it does not find, and it would otherwise be
    // used as an index below.
    ASSERT_NE(labs, ~uint64_t(0));
    // The change has to come before the scan, which counts GOT references by the symbol each
    // record names. The index goes into the upper 32 bits, as ELF64 lays out r_info.
    r[0].r_info = labs << 32 | R_RISCV_GOT_HI20;
    ASSERT_TRUE(link.scan(input));
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    elf_link_hash_table *table = &link.htab->elf;
    // One 8-byte header word and one slot. The slot is at offset 8, and being an absolute value it
    // does not move with the load address.
    EXPECT_EQ(table->sgot->size, 16u);
    EXPECT_EQ(table->srelgot->size, 0u);
    EXPECT_EQ(elf_tdata(input)->local_got.offsets[labs], 8u);
  }
}

TEST(RiscvSizing, GlobalGotSlots) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // The sources leave tv undefined. The same name is used for thread-local and plain access, so
  // one set of checks serves all the cases.
  const char *const tls_gd_ie = "  la.tls.gd a0, tv\n  la.tls.ie a0, tv\n";
  const char *const tls_desc = ".Ld:\n  auipc a0, %tlsdesc_hi(tv)\n"
                               "  ld a1, %tlsdesc_load_lo(.Ld)(a0)\n"
                               "  addi a0, a0, %tlsdesc_add_lo(.Ld)\n"
                               "  jalr t0, 0(a1), %tlsdesc_call(.Ld)\n";
  const char *const got = "1: auipc a0, %got_pcrel_hi(tv)\n  ld a0, %pcrel_lo(1b)(a0)\n";
  // got_growth is counted in bytes after the 8-byte header, relocs in records of .rela.got. In a
  // shared library the general-dynamic pair needs two records, module and offset, and the
  // initial-exec word a third. A descriptor takes two words but a single record.
  struct global_case {
    const char *what;
    zorv_link_output_type type;
    bool dynamic;
    const char *source;
    uint64_t got_growth;
    uint64_t relocs;
  } cases[] = {
      {"general dynamic and initial exec in a static executable", zorv_link_output_executable,
       false, tls_gd_ie, 24, 0},
      {"general dynamic and initial exec in a shared library", zorv_link_output_shared, true,
       tls_gd_ie, 24, 3},
      // An executable reads the TP offset from an initial-exec slot instead
      // of a descriptor; a library keeps the descriptor and its relocation.
      {"a descriptor in a static executable", zorv_link_output_executable, false, tls_desc, 8, 0},
      {"a descriptor of a library's symbol in a PIE", zorv_link_output_pie, true, tls_desc, 8, 1},
      {"a descriptor in a shared library", zorv_link_output_shared, true, tls_desc, 16, 1},
      {"a plain slot in a static executable", zorv_link_output_executable, false, got, 8, 0},
      {"a plain slot of a library's symbol in an executable", zorv_link_output_executable, true,
       got, 8, 1},
  };
  for (const global_case &c : cases) {
    SCOPED_TRACE(c.what);
    dynamic_link link("elf64-littleriscv", c.type);
    zorv *input = link.add_source("in.s", std::string("  .text\n") + c.source, "riscv64");
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(link.scan(input));
    // create_dynamic() asserts that dynobj is already chosen. It has to run before sizing, which
    // decides by the dynamic sections whether a symbol may be left to the run-time linker.
    if (c.dynamic) link.create_dynamic();
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    elf_link_hash_table *table = &link.htab->elf;
    elf_link_hash_entry *tv = link.entry("tv");
    // tv is the only symbol with GOT references, so its slots begin right after the header
    // whatever kinds of access it has.
    EXPECT_EQ(tv->got.offset, 8u);
    EXPECT_EQ(table->sgot->size, 8 + c.got_growth);
    EXPECT_EQ(table->srelgot->size, c.relocs * 24);
  }
}

TEST(RiscvSizing, TextRelocationsOfLocalSymbols) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // The same input is linked twice. Only the flags of the output section differ, so the change in
  // dt_flags must come from the read-only flag.
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    riscv_link link("elf64-littleriscv", zorv_link_output_pie);
    zorv *input = link.add_source("in.s", R"(
  .text
loc:
  ret
  .section .rodata,"a"
  .quad loc
)",
                                  "riscv64");
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(link.scan(input));
    asection *rodata = zorv_get_section_by_name(input, ".rodata");
    // The output section is set before sizing because that step judges whether a record would
    // patch read-only memory by the output's flags, not the input's.
    rodata->output_section = zorv_make_section_anyway_with_flags(
        link.output.get(), ".rodata", SEC_ALLOC | (read_only ? SEC_READONLY : 0));
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    // The scan made this section for the records of .rodata. The single .quad needs one ELF64
    // record, 24 bytes.
    asection *srel = elf_section_data_of(rodata)->sreloc;
    ASSERT_NE(srel, nullptr);
    EXPECT_STREQ(srel->name, ".rela.rodata");
    EXPECT_EQ(srel->size, 24u);
    // Bit 4 of the ELF dynamic flags announces text relocations. It may be set for the read-only
    // output alone, since the record exists in both cases.
    EXPECT_EQ(link.info.dt_flags & 4, read_only ? 4u : 0u);
  }
}

TEST(RiscvSizing, PltEntriesAndDynamicTags) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // slot_a and slot_b are offsets in .got.plt. Two words are reserved at its start, so the first
  // slots are at 16 and 24 for 64-bit and at 8 and 12 for 32-bit.
  struct plt_case {
    const char *target;
    const char *triple;
    uint64_t slot_a, slot_b;
    const char *interp;
  } cases[] = {
      {"elf64-littleriscv", "riscv64", 16, 24, "/libexec/ld-elf.so.1"},
      {"elf32-littleriscv", "riscv32", 8, 12, "/libexec/ld-elf32.so.1"},
  };
  for (const plt_case &c : cases) {
    SCOPED_TRACE(c.target);
    dynamic_link link(c.target, zorv_link_output_executable);
    zorv *input = link.add_source("in.s", "  .text\n  call fa\n  call fb\n  call fb\n", c.triple);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(link.scan(input));
    link.htab->elf.dynobj = input;
    link.create_dynamic();
    elf_link_hash_entry *fa = link.entry("fa");
    elf_link_hash_entry *fb = link.entry("fb");
    // The mark has to be on the symbol before sizing, which looks for it while handing out PLT
    // entries and then reserves the dynamic tag.
    fb->other |= STO_RISCV_VARIANT_CC;
    // Adjusting comes before sizing: it settles for each function whether a PLT entry is still
    // wanted, and sizing then gives the entry its offset.
    for (elf_link_hash_entry *h : {fa, fb})
      ASSERT_TRUE(riscv_elf_adjust_dynamic_symbol(&link.info, h));
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));

    elf_link_hash_table *table = &link.htab->elf;
    unsigned word = link.word();
    // The first entry follows the 32-byte header; the order is the table's.
    EXPECT_EQ(std::set<zorv_vma>({fa->plt.offset, fb->plt.offset}), std::set<zorv_vma>({32, 48}));
    // The slot follows from the entry's offset: entry 48 is number (48 - 32) / 16 = 1, so its slot
    // is at 16 + 8 = 24 for 64-bit and at 8 + 4 = 12 for 32-bit.
    EXPECT_EQ(std::set<zorv_vma>({riscv_plt_got_slot_offset(fa->plt.offset, true, word),
                                  riscv_plt_got_slot_offset(fb->plt.offset, true, word)}),
              std::set<zorv_vma>({c.slot_a, c.slot_b}));
    // 32 bytes of header and two entries of 16. The second call of fb adds nothing, because
    // entries are per symbol and not per call.
    EXPECT_EQ(table->splt->size, 64u);
    EXPECT_EQ(table->sgotplt->size, 4u * word);
    uint64_t rela = get_elf_backend_data(link.output.get())->s->sizeof_rela;
    EXPECT_EQ(table->srelplt->size, 2 * rela);
    // Sizing has reserved room for two records but written none; the count starts at 0 for the
    // finishing step.
    EXPECT_EQ(table->srelplt->reloc_count, 0u);
    // An index of -1 means that the symbol is not in .dynsym. The run-time linker binds the slot
    // by symbol, so the function needs an entry there.
    EXPECT_NE(fa->dynsym_index, -1);
    EXPECT_TRUE(link.htab->variant_cc_seen);
    // An executable gets its interpreter.
    asection *interp = zorv_get_linker_section(link.dynobj(), ".interp");
    ASSERT_NE(interp->contents, nullptr);
    // The size includes the terminating NUL of the path.
    EXPECT_EQ(interp->size, std::string(c.interp).size() + 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(interp->contents), c.interp);
    // The variant-CC tag comes after the standard ones.
    std::vector<Elf_Internal_Dyn> tags = link.dynamic_entries();
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.back().d_tag, DT_RISCV_VARIANT_CC);
    EXPECT_EQ(tags.back().d_un.d_val, 0u);
  }
}

TEST(RiscvSizing, NoInterpreterWhenAskedForNone) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  dynamic_link link("elf64-littleriscv", zorv_link_output_executable);
  // The flag must be set before sizing, which is where an executable's .interp gets its contents.
  // The section itself is still created and stays empty.
  link.info.no_dynamic_linker = 1;
  zorv *input = link.add_source("in.s", "  nop\n", "riscv64");
  ASSERT_NE(input, nullptr);
  link.htab->elf.dynobj = input;
  link.create_dynamic();
  ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
  asection *interp = zorv_get_linker_section(link.dynobj(), ".interp");
  EXPECT_EQ(interp->contents, nullptr);
  EXPECT_EQ(interp->size, 0u);
  // No variant-CC symbol, no tag.
  for (const Elf_Internal_Dyn &d : link.dynamic_entries())
    EXPECT_NE(d.d_tag, DT_RISCV_VARIANT_CC);
}

TEST(RiscvSizing, CopyRelocations) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // The output must be a fixed-position executable: its read-only data needs the variables'
  // addresses at link time, so the variables are copied into the executable.
  dynamic_link link("elf64-littleriscv", zorv_link_output_executable);
  // Two variables a shared library defines, read directly from read-only
  // data: one thread-local, one plain.
  zorv *input = link.add_source("in.s", R"(
  .section .rodata,"a"
  .quad var
  .quad tvar
)",
                                "riscv64");
  zorv *lib = link.add_source("lib.s", R"(
  .data
  .globl var
var:
  .quad 1
  .section .tdata,"awT",@progbits
  .globl tvar
tvar:
  .quad 2
)",
                              "riscv64");
  ASSERT_NE(input, nullptr);
  ASSERT_NE(lib, nullptr);
  // The definitions come from a shared library.
  for (const char *name : {"var", "tvar"}) {
    // lib.s was added as an ordinary object, so its definitions are rewritten here to look like
    // those of a shared library: no regular definition, a shared one, and the size of 8 bytes that
    // is to be copied.
    elf_link_hash_entry *h = link.entry(name);
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = zorv_get_section_by_name(lib, name[0] == 't' ? ".tdata" : ".data");
    h->root.u.def.value = 0;
    h->regular_definition = 0;
    h->shared_definition = 1;
    h->size = 8;
    h->type = STT_OBJECT;
  }
  // The thread-local kind is what sends tvar to .tdata.dyn instead of the plain copy section
  // checked for var.
  riscv_elf_hash_entry(link.entry("tvar"))->tls_kind = GOT_TLS_LE;
  ASSERT_TRUE(link.scan(input));
  link.create_dynamic();
  // The read-only places need their output sections to be seen as such.
  link.place(0x10000);
  asection *rodata = zorv_get_section_by_name(input, ".rodata");
  // place() handles only sections the linker made, so the input's .rodata gets its output section
  // by hand. The read-only flag matters: a copy is made because the references could not be
  // patched at run time.
  asection *ro_out =
      zorv_make_section_anyway_with_flags(link.output.get(), ".rodata", SEC_ALLOC | SEC_READONLY);
  rodata->output_section = ro_out;
  for (const char *name : {"var", "tvar"})
    ASSERT_TRUE(riscv_elf_adjust_dynamic_symbol(&link.info, link.entry(name)));
  elf_link_hash_table *table = &link.htab->elf;
  // After the adjustment the symbol is defined in the executable's own copy section and no longer
  // in the library's. Each copied variable takes one 24-byte record, hence the total of 48.
  EXPECT_TRUE(link.entry("var")->needs_copy);
  EXPECT_EQ(link.entry("var")->root.u.def.section, table->sdynbss);
  EXPECT_TRUE(link.entry("tvar")->needs_copy);
  EXPECT_EQ(link.entry("tvar")->root.u.def.section, link.htab->tdata_dyn_section);
  EXPECT_STREQ(link.htab->tdata_dyn_section->name, ".tdata.dyn");
  // Both relocations go to .rela.bss.
  EXPECT_EQ(table->srelbss->size, 48u);
}

// ---------------------------------------------------------------------------
// Finishing

TEST(RiscvFinish, PltEntriesSlotsAndTheDynamicSection) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  for (const char *target : {"elf64-littleriscv", "elf32-littleriscv"}) {
    SCOPED_TRACE(target);
    bool rv64 = std::string(target) == "elf64-littleriscv";
    dynamic_link link(target, zorv_link_output_executable);
    zorv *input =
        link.add_source("in.s", "  .text\n  call fa\n  call fb\n", rv64 ? "riscv64" : "riscv32");
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(link.scan(input));
    link.htab->elf.dynobj = input;
    link.create_dynamic();
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    // Sizing must come first, as it allocates the contents and assigns the offsets; finishing then
    // needs these addresses for the words and records it writes.
    link.place(0x10000);
    zorv *out = link.output.get();
    unsigned word = link.word();
    elf_link_hash_table *table = &link.htab->elf;
    auto addr = [](asection *s) { return s->output_section->vma + s->output_offset; };

    for (const char *name : {"fa", "fb"}) {
      SCOPED_TRACE(name);
      elf_link_hash_entry *h = link.entry(name);
      Elf_Internal_Sym sym{};
      // The section index and value are arbitrary nonzero ones, so that the checks at the end of
      // the loop can tell whether the call cleared them.
      sym.st_shndx = 5;
      sym.st_value = 0x1234;
      ASSERT_TRUE(riscv_elf_finish_dynamic_symbol(out, &link.info, h, &sym));
      // This undoes the layout. With 8-byte words an entry at offset 48 has index (48 - 32) / 16 =
      // 1, and its slot is at 2 * 8 + 1 * 8 = 24.
      zorv_vma index = (h->plt.offset - 32) / 16;
      zorv_vma slot = 2 * word + index * word;
      uint32_t expected[4];
      riscv_make_plt_entry(word, addr(table->sgotplt) + slot, addr(table->splt) + h->plt.offset,
                           expected);
      for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(zorv_get_le32(table->splt->contents + h->plt.offset + 4 * i), expected[i]);
      // The slot leads to the PLT header until the symbol is bound.
      uint64_t slot_value = rv64 ? zorv_get_64(out, table->sgotplt->contents + slot)
                                 : zorv_get_32(out, table->sgotplt->contents + slot);
      EXPECT_EQ(slot_value, addr(table->splt));
      // The record sits at the index of the PLT entry, not in the order in which symbols are
      // finished. If fb has entry 0, its record is still unwritten when fa is checked, so only
      // recs[index] is looked at.
      std::vector<Elf_Internal_Rela> recs = records(out, table->srelplt, index + 1);
      EXPECT_EQ(recs[index].r_offset, addr(table->sgotplt) + slot);
      EXPECT_EQ(rela_type(word, recs[index]), uint32_t(R_RISCV_JUMP_SLOT));
      EXPECT_EQ(rela_symbol(word, recs[index]), uint64_t(h->dynsym_index));
      EXPECT_EQ(recs[index].r_addend, 0);
      // Defined in a library and only called: undefined, value 0.
      EXPECT_EQ(sym.st_shndx, SHN_UNDEF);
      EXPECT_EQ(sym.st_value, 0u);
    }

    // .dynamic with the tags the back end fills.
    ASSERT_TRUE(riscv_elf_finish_dynamic_sections(out, &link.info));
    // Each flag stays false when its tag is missing and also when the tag's value is wrong, so one
    // check covers both. The numbers are the ELF tags for the PLT's GOT, its relocations and their
    // size in bytes.
    bool pltgot = false, jmprel = false, pltrelsz = false;
    for (const Elf_Internal_Dyn &d : link.dynamic_entries()) {
      if (d.d_tag == 3) pltgot = d.d_un.d_ptr == addr(table->sgotplt);
      if (d.d_tag == 23) jmprel = d.d_un.d_ptr == addr(table->srelplt);
      if (d.d_tag == 2) pltrelsz = d.d_un.d_val == table->srelplt->size;
    }
    EXPECT_TRUE(pltgot);
    EXPECT_TRUE(jmprel);
    EXPECT_TRUE(pltrelsz);
    // The header occupies the first 32 bytes of .plt. It is written by the section step and not
    // with the symbols, so it can be compared only after the call above.
    uint32_t header[8];
    riscv_make_plt_header(word, addr(table->sgotplt), addr(table->splt), header);
    for (unsigned i = 0; i < 8; i++)
      EXPECT_EQ(zorv_get_le32(table->splt->contents + 4 * i), header[i]) << i;
    // The entry size recorded in the section header is the 16 bytes of a PLT entry, though the
    // header at the start takes 32.
    EXPECT_EQ(elf_section_data_of(table->splt->output_section)->this_hdr.sh_entsize, 16u);
    // .got.plt: all ones, then 0; .got: the address of .dynamic.
    uint64_t ones = rv64 ? ~uint64_t(0) : 0xffffffffu;
    uint64_t w0 = rv64 ? zorv_get_64(out, table->sgotplt->contents)
                       : zorv_get_32(out, table->sgotplt->contents);
    uint64_t w1 = rv64 ? zorv_get_64(out, table->sgotplt->contents + word)
                       : zorv_get_32(out, table->sgotplt->contents + word);
    EXPECT_EQ(w0, ones);
    EXPECT_EQ(w1, 0u);
    uint64_t g0 =
        rv64 ? zorv_get_64(out, table->sgot->contents) : zorv_get_32(out, table->sgot->contents);
    EXPECT_EQ(g0, addr(table->dynamic));
    EXPECT_EQ(elf_section_data_of(table->sgotplt->output_section)->this_hdr.sh_entsize, word);
    EXPECT_EQ(elf_section_data_of(table->sgot->output_section)->this_hdr.sh_entsize, word);
  }
}

TEST(RiscvFinish, GotRecordsOfASharedLibrary) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // word_type is the relocation that stores a full address: it differs by word size, while
  // R_RISCV_RELATIVE is the same for both.
  struct got_case {
    const char *target;
    const char *triple;
    uint32_t word_type;
  } cases[] = {{"elf64-littleriscv", "riscv64", R_RISCV_64},
               {"elf32-littleriscv", "riscv32", R_RISCV_32}};
  for (const got_case &c : cases) {
    SCOPED_TRACE(c.target);
    dynamic_link link(c.target, zorv_link_output_shared);
    zorv *input = link.add_source("in.s", R"(
  .option pic
  .text
  la a0, prot
  la a0, pre
  la a0, wk
  .data
  .globl prot, pre
  .protected prot
  .type prot, @object
prot:
  .word 1
pre:
  .word 2
  .weak wk
  .hidden wk
)",
                                  c.triple);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(link.scan(input));
    link.create_dynamic();
    // The symbols are entered in .dynsym before sizing, so that the records of those that can be
    // overridden have an index to refer to.
    for (const char *name : {"prot", "pre", "wk"}) {
      elf_link_hash_entry *h = link.entry(name);
      ASSERT_NE(h, nullptr) << name;
      ASSERT_TRUE(zorv_elf_link_record_dynamic_symbol(&link.info, h));
    }
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    link.place(0x20000);
    asection *data = zorv_get_section_by_name(input, ".data");
    // .data comes from the input, so place() has skipped it. The offset of 0x10 in its output
    // section makes the expected address 0x50000 + 0x10 and shows that both parts are added.
    data->output_section =
        zorv_make_section_anyway_with_flags(link.output.get(), ".data", data->flags);
    data->output_section->vma = 0x50000;
    data->output_offset = 0x10;
    zorv *out = link.output.get();
    unsigned word = link.word();
    elf_link_hash_table *table = &link.htab->elf;
    // Relocation writes the slot of a symbol that binds locally.
    link.entry("prot")->got.offset |= 1;
    // Bit 0 of got.offset, set above for prot, says that the slot's word has been written already.
    // Slots are word-aligned, so the bit is free, but it has to be masked off wherever the offset
    // is used as an address.
    for (const char *name : {"prot", "pre", "wk"})
      ASSERT_TRUE(riscv_elf_finish_dynamic_symbol(out, &link.info, link.entry(name), nullptr));
    // The hidden undefined weak symbol resolves to zero: no record.
    ASSERT_EQ(table->srelgot->reloc_count, 2u);
    std::vector<Elf_Internal_Rela> recs = records(out, table->srelgot, 2);
    zorv_vma got = table->sgot->output_section->vma;
    // The records may come in either order, so they are told apart by type.
    for (const Elf_Internal_Rela &r : recs) {
      if (rela_type(word, r) == R_RISCV_RELATIVE) {
        elf_link_hash_entry *prot = link.entry("prot");
        EXPECT_EQ(r.r_offset, got + (prot->got.offset & ~zorv_vma(1)));
        // A relative record names no symbol, so its addend has to carry the whole link-time
        // address of prot, to which the load address is added.
        EXPECT_EQ(zorv_vma(r.r_addend), 0x50010 + prot->root.u.def.value);
      } else {
        elf_link_hash_entry *pre = link.entry("pre");
        // pre has default visibility in a shared library and may be overridden, so its record
        // names the symbol and leaves the address to the run-time linker, with addend 0.
        EXPECT_EQ(rela_type(word, r), c.word_type);
        EXPECT_EQ(rela_symbol(word, r), uint64_t(pre->dynsym_index));
        EXPECT_EQ(r.r_offset, got + pre->got.offset);
        EXPECT_EQ(r.r_addend, 0);
      }
    }
    // The loop would accept two records of the same kind; this makes sure that there is one of
    // each.
    EXPECT_NE(rela_type(word, recs[0]), rela_type(word, recs[1]));
  }
}

TEST(RiscvFinish, StaticIndirectFunctions) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  riscv_link link("elf64-littleriscv", zorv_link_output_executable);
  zorv *input = link.add_source("in.s", R"(
  .text
  .globl ifn, gifn
  .type ifn, %gnu_indirect_function
  .type gifn, %gnu_indirect_function
ifn:
  ret
gifn:
  ret
  call ifn
1: auipc a0, %got_pcrel_hi(gifn)
  ld a0, %pcrel_lo(1b)(a0)
)",
                                "riscv64");
  ASSERT_NE(input, nullptr);
  // No dynamic sections are created in this test, so the indirect functions have to use .iplt,
  // .igot.plt and .rela.iplt, which a static program resolves at start-up.
  ASSERT_TRUE(link.scan(input));
  ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
  elf_link_hash_table *table = &link.htab->elf;
  elf_link_hash_entry *ifn = link.entry("ifn");
  elf_link_hash_entry *gifn = link.entry("gifn");
  // The called one has its entry in .iplt, the other only a GOT slot.
  EXPECT_EQ(ifn->plt.offset, 0u);
  EXPECT_EQ(gifn->plt.offset, ~zorv_vma(0));
  ASSERT_NE(gifn->got.offset, ~zorv_vma(0));
  // Two records of 24 bytes: one for the slot of ifn's PLT entry, one for the GOT slot of gifn.
  ASSERT_EQ(table->irelplt->size, 48u);
  // Records that belong to PLT entries are placed from the front by entry index, the GOT-only ones
  // from the back. With two records the back starts at index 1, and it counts down as they are
  // written.
  EXPECT_EQ(link.htab->iplt_tail_index, 1u);

  // Addresses: the text at 0x10000, linker sections after it.
  asection *text = zorv_get_section_by_name(input, ".text");
  asection *otext = zorv_make_section_anyway_with_flags(link.output.get(), ".text", text->flags);
  otext->vma = 0x10000;
  text->output_section = otext;
  zorv_vma base = 0x20000;
  // riscv_link has no place(), so the sections are laid out by hand. The order of the list fixes
  // the addresses used below: .iplt at 0x20000, .igot.plt at 0x21000.
  for (asection *s :
       {table->iplt, table->igotplt, table->irelplt, table->sgot, table->srelgot, table->sgotplt}) {
    asection *o = zorv_make_section_anyway_with_flags(link.output.get(), s->name, s->flags);
    o->vma = base;
    s->output_section = o;
    base += 0x1000;
  }
  zorv *out = link.output.get();
  ASSERT_TRUE(riscv_elf_finish_dynamic_symbol(out, &link.info, ifn, nullptr));
  ASSERT_TRUE(riscv_elf_finish_dynamic_symbol(out, &link.info, gifn, nullptr));

  // .iplt entry 0 and its .igot.plt slot 0.
  uint32_t expected[4];
  // .igot.plt has no reserved words, so slot 0 is at the very start of the section, 0x21000.
  riscv_make_plt_entry(8, 0x21000, 0x20000, expected);
  for (unsigned i = 0; i < 4; i++)
    EXPECT_EQ(zorv_get_le32(table->iplt->contents + 4 * i), expected[i]);
  // Until the record is applied, the slot holds the start of .iplt.
  EXPECT_EQ(zorv_get_64(out, table->igotplt->contents), 0x20000u);
  // IRELATIVE records: the PLT one at index 0, the GOT-only one from the end.
  std::vector<Elf_Internal_Rela> recs = records(out, table->irelplt, 2);
  EXPECT_EQ(rela_type(8, recs[0]), uint32_t(R_RISCV_IRELATIVE));
  EXPECT_EQ(recs[0].r_offset, 0x21000u);
  // The addend of an IRELATIVE record is the address of the resolver, which is the code of ifn
  // itself; what the resolver returns is stored in the slot.
  EXPECT_EQ(zorv_vma(recs[0].r_addend), 0x10000 + ifn->root.u.def.value);
  EXPECT_EQ(rela_type(8, recs[1]), uint32_t(R_RISCV_IRELATIVE));
  EXPECT_EQ(recs[1].r_offset, table->sgot->output_section->vma + gifn->got.offset);
  EXPECT_EQ(zorv_vma(recs[1].r_addend), 0x10000 + gifn->root.u.def.value);
  // Writing gifn's record at index 1 moved the tail down by one, so both reserved places are now
  // filled and neither overwrote the other.
  EXPECT_EQ(link.htab->iplt_tail_index, 0u);
  // Both are reported in the map.
  ASSERT_EQ(printed().size(), 2u);
  // rfind with position 0 tests for a prefix: it returns 0 only if the text starts the line. The
  // rest of the line, which names the input, is left open.
  EXPECT_EQ(printed()[0].rfind("Local IFUNC function `ifn' in ", 0), 0u);
  EXPECT_EQ(printed()[1].rfind("Local IFUNC function `gifn' in ", 0), 0u);
}

TEST(RiscvFinish, IndirectFunctionHasOneAddress) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // Called, taken pc-relatively (the PLT entry) and read through the GOT:
  // the GOT slot must hold the PLT entry's address as well.
  struct one_address_case {
    // Both cases bind ifn inside the output, one because it is an executable, the other because
    // the symbol is hidden, so neither needs a dynamic symbol.
    const char *what;
    zorv_link_output_type type;
    const char *visibility;
  } cases[] = {
      {"position-independent executable", zorv_link_output_pie, ""},
      {"shared object, hidden", zorv_link_output_shared, "  .hidden ifn\n"},
  };
  for (const one_address_case &c : cases) {
    SCOPED_TRACE(c.what);
    dynamic_link link("elf64-littleriscv", c.type);
    zorv *input = link.add_source("in.s", std::string(R"(
  .text
  .globl ifn
)") + c.visibility + R"(
  .type ifn, %gnu_indirect_function
ifn:
  ret
  call ifn
  lla a0, ifn
1: auipc a0, %got_pcrel_hi(ifn)
  ld a0, %pcrel_lo(1b)(a0)
)",
                                  "riscv64");
    ASSERT_NE(input, nullptr);
    link.htab->elf.dynobj = input;
    link.create_dynamic();
    ASSERT_TRUE(link.scan(input));
    // The ELF linker makes a hidden symbol local to the output.
    if (c.type == zorv_link_output_shared) link.entry("ifn")->forced_local = 1;
    // forced_local must be set before this call, since sizing would otherwise treat the function
    // as one that another module can override.
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    elf_link_hash_table *table = &link.htab->elf;
    elf_link_hash_entry *ifn = link.entry("ifn");
    // Without a dynamic symbol, a record cannot refer to ifn by name; both records below have to
    // work from addresses alone.
    ASSERT_EQ(ifn->dynsym_index, -1);
    ASSERT_NE(ifn->plt.offset, ~zorv_vma(0));
    ASSERT_NE(ifn->got.offset, ~zorv_vma(0));
    // The pc-relative address of the PLT entry needs no record, so the single one of 24 bytes is
    // for the GOT slot.
    ASSERT_EQ(table->srelgot->size, 24u);
    link.place(0x20000);
    asection *text = zorv_get_section_by_name(input, ".text");
    text->output_section =
        zorv_make_section_anyway_with_flags(link.output.get(), ".text", text->flags);
    text->output_section->vma = 0x10000;
    zorv *out = link.output.get();
    ASSERT_TRUE(riscv_elf_finish_dynamic_symbol(out, &link.info, ifn, nullptr));

    auto addr = [](asection *s) { return s->output_section->vma + s->output_offset; };
    // With dynamic sections present the entry is in .plt, after its header, and not in .iplt as in
    // the static case.
    zorv_vma plt_entry = addr(table->splt) + ifn->plt.offset;
    // The PLT's own slot is resolved at start-up.
    std::vector<Elf_Internal_Rela> plt_recs = records(out, table->srelplt, 1);
    EXPECT_EQ(rela_type(8, plt_recs[0]), uint32_t(R_RISCV_IRELATIVE));
    // This addend is the resolver in .text, in contrast to the GOT slot below, which must not lead
    // there.
    EXPECT_EQ(zorv_vma(plt_recs[0].r_addend), 0x10000 + ifn->root.u.def.value);
    // The GOT slot is the PLT entry, moved with the load address.
    ASSERT_EQ(table->srelgot->reloc_count, 1u);
    std::vector<Elf_Internal_Rela> got_recs = records(out, table->srelgot, 1);
    // An IRELATIVE record here would store the resolved function, and a pointer read through the
    // GOT would then differ from the one `lla` gives for the same function.
    EXPECT_EQ(rela_type(8, got_recs[0]), uint32_t(R_RISCV_RELATIVE));
    EXPECT_EQ(got_recs[0].r_offset, addr(table->sgot) + (ifn->got.offset & ~zorv_vma(1)));
    EXPECT_EQ(zorv_vma(got_recs[0].r_addend), plt_entry);
  }
}

TEST(RiscvFinish, RefusedOutputs) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // An RV32E output cannot have a PLT.
  {
    // Each refused case has its own block, so the first link and its message capture are gone
    // before the second starts.
    dynamic_link link("elf32-littleriscv", zorv_link_output_executable);
    zorv *input = link.add_source("in.s", "  .text\n  call fa\n", "riscv32");
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(link.scan(input));
    link.htab->elf.dynobj = input;
    link.create_dynamic();
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    link.place(0x10000);
    // The flag marks the output as RV32E. It is set after sizing, so the PLT has been laid out as
    // usual and the refusal has to come from the finishing steps.
    elf_elfheader(link.output.get())->e_flags |= 0x8;
    message_capture messages;
    EXPECT_FALSE(
        riscv_elf_finish_dynamic_symbol(link.output.get(), &link.info, link.entry("fa"), nullptr));
    EXPECT_FALSE(riscv_elf_finish_dynamic_sections(link.output.get(), &link.info));
    // One message from each call: the first fails while writing the entry of fa, the second while
    // writing the PLT header, and each returns false on its own.
    ASSERT_EQ(messages.messages().size(), 2u);
    for (const std::string &m : messages.messages())
      EXPECT_EQ(m,
                std::string(link.output->filename) + ": warning: RVE PLT generation not supported");
  }
  // A .got.plt in a discarded output section.
  {
    dynamic_link link("elf64-littleriscv", zorv_link_output_executable);
    zorv *input = link.add_source("in.s", "  .text\n  call fa\n", "riscv64");
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(link.scan(input));
    link.htab->elf.dynobj = input;
    link.create_dynamic();
    ASSERT_TRUE(riscv_elf_late_size_sections(link.output.get(), &link.info));
    link.place(0x10000);
    // An output section that is the absolute section stands for a discarded one. It is swapped in
    // after place(), so the other sections keep proper addresses and only .got.plt can be the
    // cause.
    link.htab->elf.sgotplt->output_section = zorv_abs_section_ptr;
    message_capture messages;
    EXPECT_FALSE(riscv_elf_finish_dynamic_sections(link.output.get(), &link.info));
    // The refusal must be reported once and name the section, so the user learns which part of the
    // linker script dropped it.
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0], "discarded output section: `.got.plt'");
  }
}

} // namespace
