// Relocation scanning: the relocations refused for each kind of output, with
// their messages, and what the scan counts for sizing (GOT references and
// TLS kinds, PLT references, dynamic-relocation counters, local GOT counts,
// local indirect functions).
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/riscv/elfxx-riscv.h"
#include "tests/unit/objfile/riscv/riscv_link_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace riscv_link_fixture;

// target_of and make_info compare their triple with rv64 and treat whatever else they get as the
// 32-bit class, so a third triple would need a branch in both.
const char *const rv64 = "riscv64";
const char *const rv32 = "riscv32";

const char *target_of(const std::string &triple) {
  return triple == rv64 ? "elf64-littleriscv" : "elf32-littleriscv";
}

// ELF64 keeps the symbol number above a 32-bit type, ELF32 above an 8-bit one. Symbol 3 with type
// 19 gives 0x300000013 for riscv64 and 0x313 for riscv32. The symbol parameter is 64 bits wide, so
// the shift by 32 stays in range.
uint64_t make_info(const std::string &triple, uint64_t sym, uint32_t type) {
  return triple == rv64 ? sym << 32 | type : sym << 8 | type;
}

// Each case assembles its source, lets prepare edit the relocations or the symbol table, scans,
// and then compares the return value and the captured messages.
TEST(RiscvScan, RelocationsRefusedForTheOutput) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  struct scan_case {
    const char *what;
    const char *triple;
    zorv_link_output_type type;
    const char *source;
    // Before the scan: may change the relocations or the table.
    std::function<void(riscv_link &, zorv *)> prepare;
    // Kept apart from the message because the two can disagree: a GOT access followed by a
    // local-exec one is reported, yet the scan returns true.
    bool ok;
    const char *message; // the expected message's text after the file name; "" none
  };
  // Builds a prepare step that aims one relocation at another symbol and keeps its type. The inner
  // lambda captures by value, since it runs long after point_at has returned. A failed ASSERT in
  // it leaves only the lambda, so the case itself still goes on to its scan.
  auto point_at = [](const char *section, unsigned index, const char *symbol) {
    return [=](riscv_link &link, zorv *input) {
      Elf_Internal_Rela *r = link.relocs(input, section);
      ASSERT_NE(r, nullptr);
      uint64_t sym = riscv_link::symbol_index(input, symbol);
      ASSERT_NE(sym, ~uint64_t(0));
      // The class is read back from the file's word size, which spares the cases from passing
      // their triple a second time.
      std::string triple = riscv_elf_word_bytes(input) == 8 ? rv64 : rv32;
      // The cast keeps the low 32 bits, the whole ELF64 type field. In ELF32 the bits above the
      // low 8 belong to the symbol number and must be masked off.
      uint32_t type = triple == rv64 ? uint32_t(r[index].r_info) : uint32_t(r[index].r_info & 0xff);
      r[index].r_info = make_info(triple, sym, type);
    };
  };
  // The data word refers to ext, while abs_g is merely defined. The same source therefore serves
  // the refused case as it stands and the accepted one once point_at has moved relocation 0 to
  // abs_g.
  const char *const abs_source = "  .data\n  .4byte ext\n  .globl abs_g\n  abs_g = 0x40\n";
  // The .reloc has the constant 0 as its target and so names no symbol. The cases using this
  // source redirect it to loc_abs or abs_g before the scan.
  const char *const pcrel_abs = "  .text\n  .set loc_abs, 0x100\n  .globl abs_g\n  abs_g = 0x40\n"
                                "  .reloc ., R_RISCV_PCREL_HI20, 0\n  nop\n";
  // Neighbouring cases mostly differ in one condition: whether the symbol is absolute, whether the
  // section is loaded, the class, or the output type. R_RISCV_TPREL_HI20, for instance, passes in
  // a position-independent executable and is refused in a shared library. When adding a
  // relocation, give both an accepted and a refused case where both exist.
  scan_case cases[] = {
      {"R_RISCV_32 against a symbol in an RV64 shared library", rv64, zorv_link_output_shared,
       abs_source, nullptr, false,
       ": relocation R_RISCV_32 against non-absolute symbol `ext' can not be used in RV64 when "
       "making a shared object"},
      {"R_RISCV_32 against an absolute symbol in an RV64 shared library", rv64,
       zorv_link_output_shared, abs_source, point_at(".data", 0, "abs_g"), true, ""},
      {"R_RISCV_32 in a section that is not loaded", rv64, zorv_link_output_shared,
       "  .section .comment.x,\"\",@progbits\n  .4byte ext\n", nullptr, true, ""},
      {"R_RISCV_32 in an RV32 shared library", rv32, zorv_link_output_shared,
       "  .data\n  .4byte ext\n", nullptr, true, ""},
      {"R_RISCV_HI20 in a position-independent executable", rv64, zorv_link_output_pie,
       "  .text\n  lui a0, %hi(ext)\n", nullptr, false,
       ": relocation R_RISCV_HI20 against `ext' can not be used when making a PIE object; "
       "recompile with -fPIE"},
      {"R_RISCV_HI20 in a shared library", rv64, zorv_link_output_shared,
       "  .text\n  lui a0, %hi(ext)\n", nullptr, false,
       ": relocation R_RISCV_HI20 against `ext' can not be used when making a shared object; "
       "recompile with -fPIC"},
      {"R_RISCV_HI20 against an absolute symbol in a position-independent executable", rv64,
       zorv_link_output_pie, "  .text\n  lui a0, %hi(ext)\n  .globl abs_g\n  abs_g = 0xf00\n",
       point_at(".text", 0, "abs_g"), true, ""},
      {"R_RISCV_HI20 against a local absolute symbol in a shared library", rv64,
       zorv_link_output_shared, "  .text\n  lui a0, %hi(ext)\n  .set loc_abs, 0xf00\n",
       point_at(".text", 0, "loc_abs"), true, ""},
      {"R_RISCV_PCREL_HI20 against a local absolute symbol in a position-independent "
       "executable",
       rv64, zorv_link_output_pie, pcrel_abs, point_at(".text", 0, "loc_abs"), false,
       ": relocation R_RISCV_PCREL_HI20 against absolute symbol `loc_abs' can not be used when "
       "making a PIE object"},
      {"R_RISCV_TPREL_HI20 in a position-independent executable", rv64, zorv_link_output_pie,
       "  .text\n  lui a0, %tprel_hi(tv)\n", nullptr, true, ""},
      {"R_RISCV_TPREL_HI20 in a shared library", rv64, zorv_link_output_shared,
       "  .text\n  lui a0, %tprel_hi(tv)\n", nullptr, false,
       ": relocation R_RISCV_TPREL_HI20 against `tv' can not be used when making a shared "
       "object; recompile with -fPIC"},
      {"R_RISCV_PCREL_HI20 against a local absolute symbol in a shared library", rv64,
       zorv_link_output_shared, pcrel_abs, point_at(".text", 0, "loc_abs"), false,
       ": relocation R_RISCV_PCREL_HI20 against absolute symbol `loc_abs' can not be used when "
       "making a shared object"},
      {"R_RISCV_PCREL_HI20 against an absolute symbol a script defined", rv64,
       zorv_link_output_shared, pcrel_abs,
       [&](riscv_link &link, zorv *input) {
         point_at(".text", 0, "abs_g")(link, input);
         // The flag must be set on the hash entry before the scan reads it. With it the scan
         // accepts an absolute target, whereas the same relocation against loc_abs is refused.
         link.entry("abs_g")->root.script_defined = 1;
       },
       true, ""},
      {"GOT and general-dynamic accesses to one symbol", rv64, zorv_link_output_executable,
       "  .text\n1: auipc a0, %got_pcrel_hi(v)\n  ld a0, %pcrel_lo(1b)(a0)\n  la.tls.gd a0, v\n",
       nullptr, false, ": `v' accessed both as normal and thread local symbol"},
      {"a GOT access followed by a local-exec one is only reported", rv64,
       zorv_link_output_executable,
       "  .text\n1: auipc a0, %got_pcrel_hi(v)\n  ld a0, %pcrel_lo(1b)(a0)\n"
       "  lui a0, %tprel_hi(v)\n",
       nullptr, true, ": `v' accessed both as normal and thread local symbol"},
      {"a symbol number equal to the number of symbols", rv64, zorv_link_output_executable,
       "  .text\n  call ext\n",
       [](riscv_link &link, zorv *input) {
         Elf_Internal_Rela *r = link.relocs(input, ".text");
         ASSERT_NE(r, nullptr);
         Elf_Internal_Shdr *hdr = &elf_tdata(input)->symtab_hdr;
         // Dividing the table size by the entry size gives the number of symbols, and valid
         // indices stop one below it. With 5 symbols of 24 bytes, 120 / 24 = 5, while the last
         // valid index is 4. The type stays a valid one, so the index alone is at fault.
         r[0].r_info = make_info(rv64, hdr->sh_size / hdr->sh_entsize, R_RISCV_CALL_PLT);
       },
       false, ": bad symbol index: "},
      {"a relocatable link scans nothing", rv64, zorv_link_output_relocatable,
       "  .text\n  lui a0, %hi(ext)\n  lui a0, %tprel_hi(ext)\n", nullptr, true, ""},
  };
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new link for each case keeps counters, symbol entries and GOT kinds left by one scan from
    // changing the result of the next.
    riscv_link link(target_of(c.triple), c.type);
    zorv *input = link.add_source("in.s", c.source, c.triple);
    ASSERT_NE(input, nullptr);
    if (c.prepare) c.prepare(link, input);
    // Created after prepare, so that the messages compared below come from the scan.
    message_capture messages;
    // Without this an error left by an earlier case could satisfy the zorv_error_bad_value check
    // below.
    zorv_clear_error();
    EXPECT_EQ(link.scan(input), c.ok);
    if (*c.message == '\0') {
      // GoogleTest evaluates the streamed part only when the expectation fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(messages.messages().empty()) << messages.messages().front();
    } else {
      // Fatal, because the checks after it index the first message. It also rejects a scan that
      // reports the same problem twice.
      ASSERT_EQ(messages.messages().size(), 1u);
      EXPECT_NE(messages.messages()[0].find(c.message), std::string::npos)
          << messages.messages()[0];
      // Messages start with the file.
      EXPECT_EQ(messages.messages()[0].rfind(input->filename, 0), 0u) << messages.messages()[0];
    }
    // The error code is required just for refusals whose text mentions a relocation. The mixed
    // normal and thread-local access and the bad symbol index are checked by return value and
    // message alone.
    if (!c.ok && std::string(c.message).find("relocation") != std::string::npos)
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  }
}

TEST(RiscvScan, CountsForAStaticExecutable) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  riscv_link link("elf64-littleriscv", zorv_link_output_executable);
  // One file mixes calls, a jump, GOT and TLS accesses, an absolute address and a data word, so
  // the counters below can be traced back to single lines. The two nops after .reloc are the eight
  // bytes that an R_RISCV_CALL_PLT instruction pair covers.
  zorv *input = link.add_source("in.s", R"(
  .text
  .globl f
f:
  call ext
  call f
  .reloc ., R_RISCV_CALL_PLT, loc
  nop
  nop
1: auipc a0, %got_pcrel_hi(loc)
  ld a0, %pcrel_lo(1b)(a0)
  la.tls.gd a0, tv
  la.tls.ie a1, tv
  lui a0, %hi(dat)
  jal ext
loc:
  ret
  .data
  .globl dat
dat:
  .quad ext
)",
                                rv64);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(link.scan(input));

  // The first scanned file holds the linker-made sections.
  EXPECT_EQ(link.htab->elf.dynobj, input);

  // Calls to globals need a PLT entry (sizing decides), calls to locals not.
  elf_link_hash_entry *ext = link.entry("ext");
  ASSERT_NE(ext, nullptr);
  EXPECT_TRUE(ext->needs_plt);
  // call, the JAL and the data word: ext is not defined in the program.
  EXPECT_EQ(ext->plt.refcount, 3);
  EXPECT_TRUE(ext->non_got_reference);
  EXPECT_TRUE(ext->pointer_equality_needed);
  EXPECT_TRUE(ext->regular_reference);
  // Dynamic relocations in an executable: one word of .data (newest first),
  // then the JAL in .text, which is pc-relative.
  ASSERT_NE(ext->dyn_relocs, nullptr);
  // The entries form a linked list with one node for each section that holds such references,
  // hence the walk through next below.
  EXPECT_STREQ(ext->dyn_relocs->sec->name, ".data");
  EXPECT_EQ(ext->dyn_relocs->count, 1u);
  EXPECT_EQ(ext->dyn_relocs->pc_count, 0u);
  ASSERT_NE(ext->dyn_relocs->next, nullptr);
  EXPECT_STREQ(ext->dyn_relocs->next->sec->name, ".text");
  // The call to ext sits in .text as well but adds nothing here. Had it been counted, this would
  // be 2.
  EXPECT_EQ(ext->dyn_relocs->next->count, 1u);
  // pc_count is the pc-relative share of count, so the jump appears in both, while the data word
  // above raised count alone.
  EXPECT_EQ(ext->dyn_relocs->next->pc_count, 1u);
  EXPECT_EQ(ext->dyn_relocs->next->next, nullptr);
  // Each section got its dynamic relocation section in the dynamic object.
  EXPECT_STREQ(elf_section_data_of(ext->dyn_relocs->sec)->sreloc->name, ".rela.data");

  elf_link_hash_entry *f = link.entry("f");
  EXPECT_TRUE(f->needs_plt);
  // One call gives one reference, even though f is defined in this same file: being global is
  // enough to be counted.
  EXPECT_EQ(f->plt.refcount, 1);

  // An absolute LUI address of a program variable from code: a PLT count
  // (the section is code), no dynamic relocation.
  elf_link_hash_entry *dat = link.entry("dat");
  EXPECT_EQ(dat->plt.refcount, 1);
  EXPECT_TRUE(dat->non_got_reference);
  EXPECT_TRUE(dat->pointer_equality_needed);
  EXPECT_EQ(dat->dyn_relocs, nullptr);

  // Two TLS accesses to one symbol: two GOT references, both kinds.
  riscv_elf_link_hash_entry *tv = link.riscv_entry("tv");
  // Each la.tls macro expands to two instructions, but the second one's relocation names a local
  // label instead of tv. Two accesses therefore count 2, not 4.
  EXPECT_EQ(tv->elf.got.refcount, 2);
  // The kinds are bits that add up, so a second kind of TLS access to a symbol must be merged with
  // the first and must not replace it.
  EXPECT_EQ(tv->tls_kind, GOT_TLS_GD | GOT_TLS_IE);
  // The initial-exec access to tv leaves the static-TLS flag clear in an executable.
  EXPECT_EQ(link.info.dt_flags & 0x10, 0u);

  // The local GOT reference: counts and kinds in one block.
  uint64_t loc = riscv_link::symbol_index(input, "loc");
  ASSERT_NE(elf_tdata(input)->local_got.refcounts, nullptr);
  EXPECT_EQ(elf_tdata(input)->local_got.refcounts[loc], 1);
  // In a symbol table header sh_info is the index of the first non-local symbol, and so the number
  // of local ones. The block holds that many counts followed by one kind byte per local symbol.
  // With 4 locals, the kinds begin right after refcounts[3].
  uint64_t locals = elf_tdata(input)->symtab_hdr.sh_info;
  EXPECT_EQ(riscv_elf_local_tls_kinds(input),
            reinterpret_cast<unsigned char *>(elf_tdata(input)->local_got.refcounts + locals));
  EXPECT_EQ(riscv_elf_local_tls_kinds(input)[loc], GOT_NORMAL);

  // The first GOT reference made the GOT sections and the GOT symbol.
  elf_link_hash_table *table = &link.htab->elf;
  ASSERT_NE(table->sgot, nullptr);
  EXPECT_STREQ(table->sgot->name, ".got");
  // One 8-byte word, although tv and loc already have counted references: scanning counts them and
  // allots no slots. The 16 bytes of .got.plt below are likewise just two words.
  EXPECT_EQ(table->sgot->size, 8u);
  // A power of two: 3 means 8-byte alignment, one RV64 word.
  EXPECT_EQ(table->sgot->alignment_power, 3u);
  ASSERT_NE(table->sgotplt, nullptr);
  EXPECT_EQ(table->sgotplt->size, 16u);
  ASSERT_NE(table->srelgot, nullptr);
  EXPECT_STREQ(table->srelgot->name, ".rela.got");
  EXPECT_NE(table->srelgot->flags & SEC_READONLY, 0u);
  ASSERT_NE(table->hgot, nullptr);
  EXPECT_STREQ(table->hgot->root.root.string, "_GLOBAL_OFFSET_TABLE_");
  // The GOT symbol is defined in .got itself, not in .got.plt.
  EXPECT_EQ(table->hgot->root.u.def.section, table->sgot);
}

TEST(RiscvScan, DynamicRelocationCountersInPositionIndependentOutput) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  // Both output types must give the same counts. They part only at the static-TLS flag checked
  // last.
  for (zorv_link_output_type type : {zorv_link_output_pie, zorv_link_output_shared}) {
    SCOPED_TRACE(type);
    riscv_link link("elf64-littleriscv", type);
    zorv *input = link.add_source("in.s", R"(
  .text
  jal ext
  beqz a0, ext
  la.tls.ie a1, tv
loc:
  ret
  .data
  .quad loc
  .quad loc
  .quad ext
)",
                                  rv64);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(link.scan(input));
    // Jumps and branches bind locally in position-independent output.
    elf_link_hash_entry *ext = link.entry("ext");
    EXPECT_FALSE(ext->non_got_reference);
    // Zero shows that neither the jump, the branch nor the data word asked for a PLT entry. In the
    // static executable above, the jump and the word each added one.
    EXPECT_EQ(ext->plt.refcount, 0);
    ASSERT_NE(ext->dyn_relocs, nullptr);
    // This one is the .quad ext. The jump and the branch leave no entry, which is why the list
    // ends here.
    EXPECT_EQ(ext->dyn_relocs->count, 1u);
    EXPECT_EQ(ext->dyn_relocs->next, nullptr);
    // Relocations against a local symbol are counted with the section
    // that defines it.
    asection *text = zorv_get_section_by_name(input, ".text");
    // The list hangs on .text, where loc is defined, but its node names .data, the section whose
    // words need the relocations. Both .quad loc words share that one node.
    auto *local = static_cast<elf_dyn_relocs *>(elf_section_data_of(text)->local_dynrel);
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local->sec->name, ".data");
    EXPECT_EQ(local->count, 2u);
    EXPECT_EQ(local->next, nullptr);
    // An initial-exec access in a shared library marks it static-TLS.
    EXPECT_EQ(link.info.dt_flags & 0x10, type == zorv_link_output_shared ? 0x10u : 0u);
  }
}

// A word holding a local absolute value needs no dynamic relocation in
// position-independent output: the value does not move with the load base.
TEST(RiscvScan, LocalAbsoluteWordsCountNothing) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  for (zorv_link_output_type type : {zorv_link_output_pie, zorv_link_output_shared}) {
    SCOPED_TRACE(type);
    riscv_link link("elf64-littleriscv", type);
    zorv *input = link.add_source("in.s", "  .set loc_abs, 0x40\n  .data\n  .quad ext\n", rv64);
    ASSERT_NE(input, nullptr);
    Elf_Internal_Rela *r = link.relocs(input, ".data");
    ASSERT_NE(r, nullptr);
    uint64_t sym = riscv_link::symbol_index(input, "loc_abs");
    ASSERT_NE(sym, ~uint64_t(0));
    // The word was assembled against ext. Only the symbol number changes here, and the type
    // remains the full 64-bit word.
    r[0].r_info = make_info(rv64, sym, R_RISCV_64);
    ASSERT_TRUE(link.scan(input));
    asection *data = zorv_get_section_by_name(input, ".data");
    EXPECT_EQ(elf_section_data_of(data)->local_dynrel, nullptr);
    // No dynamic relocation section may be created either, or the output would gain one with
    // nothing to put in it.
    EXPECT_EQ(elf_section_data_of(data)->sreloc, nullptr);
  }
}

TEST(RiscvScan, LocalIndirectFunctions) {
  if (!have_tool("llvm-mc-19")) GTEST_SKIP();
  riscv_link link("elf64-littleriscv", zorv_link_output_executable);
  // The symbol is never declared global. One reference comes from a call and the other from an
  // explicit .reloc, and both must reach the same record.
  zorv *input = link.add_source("in.s", R"(
  .text
  .type ifn, %gnu_indirect_function
ifn:
  ret
  call ifn
  .reloc ., R_RISCV_CALL_PLT, ifn
  nop
  nop
)",
                                rv64);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(link.scan(input));
  uint64_t index = riscv_link::symbol_index(input, "ifn");
  // The record is looked up by file and symbol index, where globals are found by name through
  // link.entry.
  riscv_elf_link_hash_entry *e = riscv_elf_get_local_sym_hash(link.htab, input, index, false);
  ASSERT_NE(e, nullptr);
  elf_link_hash_entry *h = &e->elf;
  EXPECT_STREQ(h->root.root.string, "ifn");
  EXPECT_EQ(h->type, STT_GNU_IFUNC);
  EXPECT_TRUE(h->regular_definition);
  EXPECT_TRUE(h->regular_reference);
  // The record is filled in like that of a defined global symbol, and this flag is what marks it
  // as local.
  EXPECT_TRUE(h->forced_local);
  EXPECT_EQ(h->root.type, zorv_link_hash_defined);
  // Both calls counted on the one record.
  EXPECT_TRUE(h->needs_plt);
  EXPECT_EQ(h->plt.refcount, 2);
  // A static executable keeps indirect functions in .iplt.
  elf_link_hash_table *table = &link.htab->elf;
  ASSERT_NE(table->iplt, nullptr);
  EXPECT_STREQ(table->iplt->name, ".iplt");
  ASSERT_NE(table->irelplt, nullptr);
  EXPECT_STREQ(table->irelplt->name, ".rela.iplt");
  ASSERT_NE(table->igotplt, nullptr);
  EXPECT_STREQ(table->igotplt->name, ".igot.plt");
}

} // namespace
