// Relaxing RISC-V input sections: objects assembled by llvm-mc-19 with
// relaxation on, laid out by hand at chosen addresses, relaxed through the
// target's operation and read back: the instructions left, the relocation
// types, the section size, and the symbols that moved.
#include "objfile/riscv/elfnn-riscv-relax.h"

#include "objfile/riscv/elfxx-riscv.h"
#include "objfile/riscv/riscv-fields.h"
#include "tests/unit/objfile/riscv/riscv_link_fixture.h"
#include "utility/thread-pool.h"

#include <gtest/gtest.h>


#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace riscv_link_fixture;

const char *const rv64 = "riscv64-unknown-elf";
const char *const rv32 = "riscv32-unknown-elf";

// One link of one assembled input, its sections placed at given addresses.
struct relax_case_link {
  relax_case_link(bool is64, zorv_link_output_type type = zorv_link_output_executable)
      : link(is64 ? "elf64-littleriscv" : "elf32-littleriscv", type), triple(is64 ? rv64 : rv32) {
    link.info.disable_target_specific_optimizations = 0;
    link.info.relax_pass = 0;
    options = {1, 0};
    link.htab->options = &options;
  }

  zorv *add(const std::string &source, const std::string &attrs = "+relax,+c") {
    input = link.add_source("in.s", source, triple, "-mattr=" + attrs);
    return input;
  }

  // Places section `name` of the input in an output section of its own at `vma`.
  asection *place(const char *name, zorv_vma vma) {
    asection *sec = zorv_get_section_by_name(input, name);
    EXPECT_NE(sec, nullptr) << name;
    if (sec == nullptr) return nullptr;
    asection *osec = zorv_make_section_with_flags(link.output.get(), name, sec->flags);
    EXPECT_NE(osec, nullptr);
    osec->vma = vma;
    osec->alignment_power = sec->alignment_power;
    osec->size = sec->size;
    sec->output_section = osec;
    sec->output_offset = 0;
    return sec;
  }

  // Defines a global absolute symbol, as a script or --defsym would.
  void define_absolute(const char *name, zorv_vma value) {
    elf_link_hash_entry *h = elf_link_hash_lookup(&link.htab->elf, name, true, true, false);
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = zorv_abs_section_ptr;
    h->root.u.def.value = value;
  }

  // Runs the pass over `sec` until it stops changing; the number of calls.
  int relax(asection *sec, int pass = 0) {
    link.info.relax_pass = pass;
    int calls = 0;
    bool again = true;
    while (again && calls < 20) {
      EXPECT_TRUE(_zorv_riscv_relax_section(input, sec, &link.info, &again)) << zorv_get_error();
      calls++;
    }
    return calls;
  }

  std::vector<unsigned> types(asection *sec) {
    std::vector<unsigned> out;
    Elf_Internal_Rela *relocs = elf_section_data_of(sec)->relocs;
    for (uint32_t i = 0; relocs != nullptr && i < sec->reloc_count; i++) {
      unsigned type = link.info.output_zorv->target->name[3] == '6'
                          ? riscv_elf_r_type<64>(relocs[i].r_info)
                          : riscv_elf_r_type<32>(relocs[i].r_info);
      if (type != R_RISCV_NONE && type != R_RISCV_RELAX) out.push_back(type);
    }
    return out;
  }

  static uint32_t word(asection *sec, zorv_vma offset) {
    return riscv_read_insn32(elf_section_data_of(sec)->this_hdr.contents + offset);
  }
  static uint16_t half(asection *sec, zorv_vma offset) {
    return uint16_t(zorv_get_le16(elf_section_data_of(sec)->this_hdr.contents + offset));
  }

  riscv_link link;
  std::string triple;
  riscv_link_options options;
  zorv *input = nullptr;
};

// ---------------------------------------------------------------------------
// Calls

struct call_case {
  const char *name;
  bool is64;
  const char *attrs;
  const char *insn; // "call" (rd ra) or "tail" (rd x0)
  bool marked;      // R_RISCV_RELAX beside the call
  zorv_size_type size_after;
  unsigned type_after;
  uint32_t first_insn; // the low 16 bits of a compressed form, else the word
};

class relax_call : public testing::TestWithParam<call_case> {};

TEST_P(relax_call, shrinks_to_the_shortest_reach) {
  const call_case &c = GetParam();
  relax_case_link l(c.is64);
  std::string src = std::string(c.marked ? "" : ".option norelax\n") + "  .globl f\nf:\n  " +
                    c.insn +
                    " g\n  .option norelax\n  .fill 24, 4, 0x13\n"
                    "  .globl g\ng:\n  ret\n";
  ASSERT_NE(l.add(src, c.attrs), nullptr);
  asection *text = l.place(".text", 0x10000);
  zorv_size_type before = text->size;
  l.relax(text);
  EXPECT_EQ(text->size, c.size_after) << "from " << before;
  if (!c.marked) {
    EXPECT_EQ(elf_section_data_of(text)->this_hdr.contents, nullptr);
    return;
  }
  ASSERT_FALSE(l.types(text).empty());
  EXPECT_EQ(l.types(text)[0], c.type_after);
  if (c.type_after == R_RISCV_RVC_JUMP)
    EXPECT_EQ(l.half(text, 0), uint16_t(c.first_insn));
  else
    EXPECT_EQ(l.word(text, 0), c.first_insn);
}

// 8 bytes of call, 96 of nops, 2 of c.ret (or 4 of ret).
INSTANTIATE_TEST_SUITE_P(
    table, relax_call,
    testing::Values(call_case{"tail_rvc_rv64", true, "+relax,+c", "tail", true, 2 + 96 + 2,
                              R_RISCV_RVC_JUMP, 0xa001},
                    call_case{"call_rvc_rv64_is_jal", true, "+relax,+c", "call", true, 4 + 96 + 2,
                              R_RISCV_JAL, 0x000000ef},
                    call_case{"call_rvc_rv32_is_c_jal", false, "+relax,+c", "call", true,
                              2 + 96 + 2, R_RISCV_RVC_JUMP, 0x2001},
                    call_case{"tail_without_rvc_is_jal", true, "+relax", "tail", true, 4 + 96 + 4,
                              R_RISCV_JAL, 0x0000006f},
                    call_case{"unmarked_stays", true, "+relax,+c", "call", false, 8 + 96 + 2,
                              R_RISCV_CALL_PLT, 0}),
    [](const testing::TestParamInfo<call_case> &i) { return std::string(i.param.name); });

TEST(relax_call_reach, near_absolute_zero_becomes_jalr_from_x0) {
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  call low\n  ret\n"), nullptr);
  l.define_absolute("low", 0x100);
  asection *text = l.place(".text", 0x40000000);
  l.relax(text);
  EXPECT_EQ(text->size, 4u + 2u);
  EXPECT_EQ(l.types(text), std::vector<unsigned>{R_RISCV_LO12_I});
  EXPECT_EQ(l.word(text, 0), 0x000000e7u); // jalr ra, 0(x0)
}

TEST(relax_call_reach, far_call_in_another_section_keeps_room_for_alignment) {
  // 1 MiB - 8 bytes away is a valid jal distance, but an alignment of the
  // output could still push the target out of reach.
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  call far\n  ret\n"
                  "  .section .far,\"ax\"\n  .globl far\nfar:\n  ret\n"),
            nullptr);
  asection *text = l.place(".text", 0x10000);
  asection *far = l.place(".far", 0x10000 + 0x100000 - 8);
  far->output_section->alignment_power = 12;
  l.relax(text);
  EXPECT_EQ(text->size, 8u + 2u);
  EXPECT_EQ(l.types(text), std::vector<unsigned>{R_RISCV_CALL_PLT});
}

TEST(relax_bounds, sequences_running_past_the_section_end_are_left_alone) {
  // A hostile object can put a relaxable pair where its instructions do not
  // fit: the call 4 bytes short of its 8, a lui 2 bytes short of its 4.
  struct bounds_case {
    const char *source;
    zorv_vma short_by;
    unsigned type;
  };
  for (const bounds_case &c :
       {bounds_case{"  .globl f\nf:\n  call g\ng:\n  ret\n", 4, R_RISCV_CALL_PLT},
        bounds_case{"  .globl f\nf:\n  lui a0, %hi(g)\n  .globl g\ng:\n  ret\n", 2,
                    R_RISCV_HI20}}) {
    relax_case_link l(true);
    ASSERT_NE(l.add(c.source), nullptr);
    asection *text = l.place(".text", 0x10);
    zorv_size_type size = text->size;
    Elf_Internal_Rela *relocs = l.link.relocs(l.input, ".text");
    ASSERT_NE(relocs, nullptr);
    relocs[0].r_offset = relocs[1].r_offset = size - c.short_by;
    l.relax(text);
    EXPECT_EQ(text->size, size) << c.source;
    EXPECT_EQ(l.types(text), std::vector<unsigned>{c.type}) << c.source;
  }
}

// ---------------------------------------------------------------------------
// Symbols move with the code

TEST(relax_symbols, spanning_symbols_shrink_and_later_ones_move) {
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\n  .type f,@function\nf:\n  call g\n.Lafter:\n  ret\n"
                  "  .size f, .-f\n  .globl g\n  .type g,@function\ng:\n  ret\n  .size g, .-g\n"
                  "  .data\n  .quad .Lafter\n"),
            nullptr);
  asection *text = l.place(".text", 0x10000);
  l.place(".data", 0x20000);
  elf_link_hash_entry *f = l.link.entry("f");
  elf_link_hash_entry *g = l.link.entry("g");
  ASSERT_EQ(f->size, 10u);
  ASSERT_EQ(g->root.u.def.value, 10u);
  l.relax(text);
  EXPECT_EQ(f->root.u.def.value, 0u);
  EXPECT_EQ(f->size, 10u - 4u); // jal: 4 bytes gone inside f
  EXPECT_EQ(g->root.u.def.value, 10u - 4u);
  // The local label behind the call moved too.
  uint64_t index = riscv_link::symbol_index(l.input, ".Lafter");
  ASSERT_NE(index, ~uint64_t(0));
  auto *locals = reinterpret_cast<Elf_Internal_Sym *>(elf_tdata(l.input)->symtab_hdr.contents);
  ASSERT_NE(locals, nullptr);
  EXPECT_EQ(locals[index].st_value, 4u);
}

TEST(relax_symbols, section_relative_references_follow_the_code) {
  // A relocation against the section itself holds its target in the addend.
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  tail g\n  .reloc ., R_RISCV_32, .text+12\n  .word 0\n"
                  "  .globl g\ng:\n  ret\n"),
            nullptr);
  asection *text = l.place(".text", 0x10000);
  l.relax(text);
  EXPECT_EQ(text->size, 2u + 4u + 2u);
  Elf_Internal_Rela *r = elf_section_data_of(text)->relocs;
  ASSERT_EQ(text->reloc_count, 3u);
  EXPECT_EQ(riscv_elf_r_type<64>(r[2].r_info), unsigned(R_RISCV_32));
  EXPECT_EQ(r[2].r_offset, 2u);
  EXPECT_EQ(r[2].r_addend, 6);
  EXPECT_EQ(l.link.entry("g")->root.u.def.value, 6u);
}

TEST(relax_symbols, an_entry_in_two_slots_moves_once_with_wrap) {
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  tail g\n  .globl g\ng:\n  ret\n  .globl h\nh:\n  ret\n"),
            nullptr);
  asection *text = l.place(".text", 0x10000);
  // Under --wrap two names of the file can stand for one entry.
  elf_link_hash_entry **hashes = elf_tdata(l.input)->sym_hashes;
  elf_link_hash_entry *g = l.link.entry("g");
  elf_link_hash_entry *h = l.link.entry("h");
  for (int i = 0; i < 3; i++)
    if (hashes[i] == h) hashes[i] = g;
  zorv_hash_table wrap{};
  l.link.info.wrap_hash = &wrap;
  l.relax(text);
  EXPECT_EQ(g->root.u.def.value, 8u - 6u);
  l.link.info.wrap_hash = nullptr;
}

// ---------------------------------------------------------------------------
// Data addresses: lui/addi and auipc/addi pairs

struct lui_case {
  const char *name;
  const char *insns;
  zorv_vma data; // where .data (and "sym", its first word) lies
  int gp_kind;   // 0 none, 1 defined, 2 weakly defined at `gp`
  zorv_vma gp;
  bool relax_gp;
  zorv_size_type size_after;
  std::vector<unsigned> types_after;
};

const char *const data_section = "  .data\n  .globl sym\nsym:\n  .word 0\n  .zero 12\n";

class relax_lui : public testing::TestWithParam<lui_case> {};

TEST_P(relax_lui, reaches_from_gp_x0_or_c_lui) {
  const lui_case &c = GetParam();
  relax_case_link l(true);
  ASSERT_NE(l.add(std::string("  .globl f\nf:\n") + c.insns + "  ret\n" + data_section), nullptr);
  if (c.gp_kind != 0) {
    l.define_absolute("__global_pointer$", c.gp);
    if (c.gp_kind == 2) l.link.entry("__global_pointer$")->root.type = zorv_link_hash_defweak;
  }
  l.options.relax_gp = c.relax_gp;
  asection *text = l.place(".text", 0x10000);
  l.place(".data", c.data);
  l.relax(text);
  EXPECT_EQ(text->size, c.size_after);
  EXPECT_EQ(l.types(text), c.types_after);
}

const char *const lui_addi = "  lui a0, %hi(sym)\n  addi a0, a0, %lo(sym)\n";
const char *const lui_sp = "  lui sp, %hi(sym)\n  addi sp, sp, %lo(sym)\n";
const char *const auipc_addi = "1:\n  auipc a0, %pcrel_hi(sym)\n  addi a0, a0, %pcrel_lo(1b)\n";

INSTANTIATE_TEST_SUITE_P(
    table, relax_lui,
    testing::Values(
        lui_case{"below_2k_without_gp", lui_addi, 0x100, 0, 0, true, 4 + 2, {R_RISCV_GPREL_I}},
        lui_case{
            "below_2k_relax_gp_off", lui_addi, 0x100, 1, 0x100000, false, 4 + 2, {R_RISCV_GPREL_I}},
        lui_case{"near_gp", lui_addi, 0x100010, 1, 0x100000, true, 4 + 2, {R_RISCV_GPREL_I}},
        lui_case{"near_gp_relax_gp_off",
                 lui_addi,
                 0x100010,
                 1,
                 0x100000,
                 false,
                 8 + 2,
                 {R_RISCV_HI20, R_RISCV_LO12_I}},
        lui_case{"weak_gp_does_not_count",
                 lui_addi,
                 0x100010,
                 2,
                 0x100000,
                 true,
                 8 + 2,
                 {R_RISCV_HI20, R_RISCV_LO12_I}},
        lui_case{"out_of_gp_reach_becomes_c_lui",
                 lui_addi,
                 0x10010,
                 1,
                 0x100000,
                 true,
                 2 + 4 + 2,
                 {R_RISCV_RVC_LUI, R_RISCV_LO12_I}},
        lui_case{"sp_is_never_c_lui",
                 lui_sp,
                 0x10010,
                 0,
                 0,
                 true,
                 8 + 2,
                 {R_RISCV_HI20, R_RISCV_LO12_I}},
        lui_case{
            "pcrel_near_gp", auipc_addi, 0x100010, 1, 0x100000, true, 4 + 2, {R_RISCV_GPREL_I}},
        lui_case{"pcrel_far_from_gp",
                 auipc_addi,
                 0x200010,
                 1,
                 0x100000,
                 true,
                 8 + 2,
                 {R_RISCV_PCREL_HI20, R_RISCV_PCREL_LO12_I}}),
    [](const testing::TestParamInfo<lui_case> &i) { return std::string(i.param.name); });

TEST(relax_pc, a_low_half_before_its_high_half_keeps_the_auipc) {
  relax_case_link l(true);
  ASSERT_NE(l.add(std::string("  .globl f\nf:\n") + auipc_addi + "  ret\n" + data_section),
            nullptr);
  l.define_absolute("__global_pointer$", 0x100000);
  asection *text = l.place(".text", 0x10000);
  l.place(".data", 0x100010);
  // hi, relax, lo, relax -> lo, relax, hi, relax
  Elf_Internal_Rela *r = l.link.relocs(l.input, ".text");
  ASSERT_EQ(text->reloc_count, 4u);
  std::swap(r[0], r[2]);
  std::swap(r[1], r[3]);
  l.relax(text);
  EXPECT_EQ(text->size, 8u + 2u);
}

TEST(relax_pc, position_independent_output_keeps_pc_relative_pairs) {
  relax_case_link l(true, zorv_link_output_pie);
  ASSERT_NE(l.add(std::string("  .globl f\nf:\n") + auipc_addi + "  ret\n" + data_section),
            nullptr);
  l.define_absolute("__global_pointer$", 0x100000);
  asection *text = l.place(".text", 0x10000);
  l.place(".data", 0x100010);
  l.relax(text);
  EXPECT_EQ(text->size, 8u + 2u);
}

TEST(relax_tls, local_exec_without_high_part_loses_lui_and_add) {
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  lui a0, %tprel_hi(v)\n  add a0, a0, tp, %tprel_add(v)\n"
                  "  lw a0, %tprel_lo(v)(a0)\n  ret\n"
                  "  .section .tbss,\"awT\",@nobits\n  .globl v\n  .zero 16\nv:\n  .word 0\n"),
            nullptr);
  asection *text = l.place(".text", 0x10000);
  asection *tbss = l.place(".tbss", 0x30000);
  elf_hash_table(&l.link.info)->tls_sec = tbss->output_section;
  l.relax(text);
  EXPECT_EQ(text->size, 4u + 2u);
  EXPECT_EQ(l.types(text), std::vector<unsigned>{R_RISCV_TPREL_I});
}

// ---------------------------------------------------------------------------
// What each pass may act on is listed once per section

TEST(relax_lists, a_relocation_brought_beside_its_relax_by_a_cut_is_relaxed) {
  // A hostile object: the lui's relocation sits on the call's jalr, 4 bytes
  // before the R_RISCV_RELAX that follows it. Cutting the jalr brings the
  // two together (on the lui), and the next round drops the lui.
  relax_case_link l(true);
  ASSERT_NE(l.add("  .option norelax\n  .globl f\nf:\n"
                  "  .reloc ., R_RISCV_CALL_PLT, g\n  .reloc ., R_RISCV_RELAX\n  auipc ra, 0\n"
                  "  .reloc ., R_RISCV_HI20, sym\n  jalr ra, 0(ra)\n"
                  "  .reloc ., R_RISCV_RELAX\n  lui a0, 0\n  ret\n  .globl g\ng:\n  ret\n",
                  "+relax"),
            nullptr);
  l.define_absolute("sym", 0x100);
  asection *text = l.place(".text", 0x10000);
  ASSERT_EQ(text->reloc_count, 4u);
  EXPECT_EQ(l.relax(text), 3);
  EXPECT_EQ(text->size, 4u + 4u + 4u);
  EXPECT_EQ(l.word(text, 4), 0x00008067u); // ret, behind the jal
  EXPECT_EQ(l.types(text), std::vector<unsigned>{R_RISCV_JAL});
}

TEST(relax_lists, replaced_relocations_are_looked_at_again) {
  // Relocations with nothing to relax leave a section that later calls pass
  // over; once the section holds other relocations they are looked at anew.
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  tail g\n  .globl g\ng:\n  ret\n"), nullptr);
  asection *text = l.place(".text", 0x10000);
  Elf_Internal_Rela *kept = l.link.relocs(l.input, ".text");
  ASSERT_EQ(text->reloc_count, 2u);
  std::vector<Elf_Internal_Rela> none(kept, kept + 2);
  for (Elf_Internal_Rela &r : none)
    r.r_info = riscv_elf_r_info<64>(0, R_RISCV_NONE);
  elf_section_data *esd = elf_section_data_of(text);
  esd->relocs = none.data();
  EXPECT_EQ(l.relax(text), 1);
  EXPECT_EQ(l.relax(text), 1);
  EXPECT_EQ(text->size, 8u + 2u);
  esd->relocs = kept;
  EXPECT_EQ(l.relax(text), 2);
  EXPECT_EQ(text->size, 2u + 2u);
  EXPECT_EQ(l.types(text), std::vector<unsigned>{R_RISCV_RVC_JUMP});
}

TEST(relax_lists, alignment_after_the_calls_of_pass_0) {
  // Pass 1's list is made on the section's first visit, in pass 0; the
  // padding it names has moved by the call's cut by the time pass 1 trims it.
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  tail g\n  .balign 8\n  .option norelax\n"
                  "  .globl g\ng:\n  ret\n"),
            nullptr);
  asection *text = l.place(".text", 0x10004);
  ASSERT_EQ(text->size, 8u + 6u + 2u);
  EXPECT_EQ(l.relax(text, 0), 2);
  EXPECT_EQ(text->size, 2u + 6u + 2u);
  l.relax(text, 1);
  EXPECT_TRUE(riscv_relax_alignment_handled(text));
  // The padding from 0x10006 needs 2 bytes to reach 0x10008.
  EXPECT_EQ(text->size, 2u + 2u + 2u);
  EXPECT_EQ(l.half(text, 2), 0x0001);
  EXPECT_EQ(l.half(text, 4), 0x8082);
  EXPECT_EQ(l.link.entry("g")->root.u.def.value, 4u);
  EXPECT_EQ(l.types(text), std::vector<unsigned>{R_RISCV_RVC_JUMP});
}

// ---------------------------------------------------------------------------
// Alignment padding

struct align_case {
  const char *name;
  const char *attrs;
  zorv_vma vma; // of .text; the padding starts 2 bytes in
  zorv_size_type size_after;
  uint16_t first_pad; // what the padding's first half-word becomes
  bool fails;
};

class relax_align : public testing::TestWithParam<align_case> {};

TEST_P(relax_align, trims_the_padding_to_what_the_address_needs) {
  const align_case &c = GetParam();
  relax_case_link l(true);
  // With RVC the assembler leaves 6 bytes for an 8-byte boundary, without
  // it 4 (it assumes the padding starts on an instruction boundary).
  ASSERT_NE(l.add("  .globl f\nf:\n  c.nop\n  .balign 8\n  .option norelax\n  ret\n", c.attrs),
            nullptr);
  asection *text = l.place(".text", c.vma);
  l.link.info.relax_pass = 1;
  bool again = false;
  bool ok = _zorv_riscv_relax_section(l.input, text, &l.link.info, &again);
  EXPECT_FALSE(again);
  EXPECT_EQ(ok, !c.fails);
  EXPECT_TRUE(riscv_relax_alignment_handled(text));
  if (c.fails) {
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    return;
  }
  EXPECT_EQ(text->size, c.size_after);
  if (c.first_pad != 0) EXPECT_EQ(l.half(text, 2), c.first_pad);
  EXPECT_EQ(l.types(text), std::vector<unsigned>{});
}

INSTANTIATE_TEST_SUITE_P(
    table, relax_align,
    testing::Values(
        // padding at 0x...2 needs 6 of 6: all stay, as nops
        align_case{"needs_all", "+relax,+c", 0x10000, 2 + 6 + 2, 0, false},
        // padding at 0x...6 needs 2: one c.nop stays, 4 bytes go
        align_case{"needs_two", "+relax,+c", 0x10004, 2 + 2 + 2, 0x0001, false},
        // padding at 0x...0 needs none
        align_case{"needs_none", "+relax,+c", 0x0fffe, 2 + 0 + 2, 0x8082, false}),
    [](const testing::TestParamInfo<align_case> &i) { return std::string(i.param.name); });

TEST(relax_align_errors, too_little_padding_is_reported) {
  // Without RVC the assembler left 4 bytes; starting 2 above a boundary the
  // padding needs 6.
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  .balign 8\n  .option norelax\n  ret\n", "+relax"), nullptr);
  asection *text = l.place(".text", 0x10002);
  Elf_Internal_Rela *r = l.link.relocs(l.input, ".text");
  ASSERT_EQ(text->reloc_count, 1u);
  ASSERT_EQ(r[0].r_addend, 4);
  std::vector<std::string> said;
  static std::vector<std::string> *sink;
  sink = &said;
  auto previous = zorv_set_error_handler([](const char *fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    sink->push_back(buf);
  });
  l.link.info.relax_pass = 1;
  bool again = false;
  EXPECT_FALSE(_zorv_riscv_relax_section(l.input, text, &l.link.info, &again));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  // A padding that claims more bytes than the section has fails the same way.
  relax_case_link m(true);
  ASSERT_NE(m.add("  .globl f\nf:\n  .balign 8\n  .option norelax\n  ret\n", "+relax"), nullptr);
  asection *text2 = m.place(".text", 0x10000);
  m.link.relocs(m.input, ".text")[0].r_addend = 1000;
  m.link.info.relax_pass = 1;
  EXPECT_FALSE(_zorv_riscv_relax_section(m.input, text2, &m.link.info, &again));
  EXPECT_EQ(text2->size, 4u + 4u);
  zorv_set_error_handler(previous);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find("6 bytes required for alignment to 8-byte boundary, but only 4 present"),
            std::string::npos)
      << said[0];
}

TEST(relax_align, later_paddings_see_the_earlier_cuts) {
  // At 0x10004 the first padding (6 bytes, from 0x10006) needs 2; the c.nop
  // after it then sits at 0x10008 and the second padding (14 bytes, for 16)
  // needs 6 from 0x1000a. Everything behind moves by both cuts.
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  c.nop\n  .balign 8\nmid:\n  c.nop\n  .balign 16\n"
                  "  .globl g\n  .type g,@function\ng:\n  ret\n  .size g, .-g\n"
                  "  .reloc ., R_RISCV_32, .text+24\n  .word 0\n"),
            nullptr);
  asection *text = l.place(".text", 0x10004);
  ASSERT_EQ(text->size, 2u + 6u + 2u + 14u + 2u + 4u);
  l.relax(text, 1);
  EXPECT_EQ(text->size, 2u + 2u + 2u + 6u + 2u + 4u);
  EXPECT_EQ(l.half(text, 2), 0x0001); // the c.nop left of the first padding
  EXPECT_EQ(l.word(text, 6), 0x13u);  // the second: a nop and a c.nop
  EXPECT_EQ(l.half(text, 10), 0x0001);
  EXPECT_EQ(l.half(text, 12), 0x8082); // ret at 0x10010
  elf_link_hash_entry *g = l.link.entry("g");
  EXPECT_EQ(g->root.u.def.value, 12u);
  EXPECT_EQ(g->size, 2u);
  uint64_t mid = riscv_link::symbol_index(l.input, "mid");
  ASSERT_NE(mid, ~uint64_t(0));
  auto *locals = reinterpret_cast<Elf_Internal_Sym *>(elf_tdata(l.input)->symtab_hdr.contents);
  ASSERT_NE(locals, nullptr);
  EXPECT_EQ(locals[mid].st_value, 4u);
  Elf_Internal_Rela *r = elf_section_data_of(text)->relocs;
  for (uint32_t i = 0; i < text->reloc_count; i++) {
    if (riscv_elf_r_type<64>(r[i].r_info) != R_RISCV_32) continue;
    EXPECT_EQ(r[i].r_offset, 14u);
    EXPECT_EQ(r[i].r_addend, 12); // .text+24 was g
  }
  EXPECT_EQ(l.types(text), (std::vector<unsigned>{R_RISCV_32}));
}

// ---------------------------------------------------------------------------
// Cutting many pieces at once gives what cutting them one by one gives

// A section of labelled words: local and global symbols at every few bytes,
// some spanning others, one ending at the section's end, words that point
// into the section through its section symbol, and a call whose target is
// out of reach (so that relaxing keeps the section's data and cuts nothing).
std::string cut_source() {
  std::string s = "  .globl start\nstart:\n  call far\n";
  for (int i = 0; i < 16; i++) {
    std::string n = std::to_string(i);
    s += "l" + n + ":\n";
    if (i % 3 == 0) s += "  .globl g" + n + "\n  .type g" + n + ",@object\ng" + n + ":\n";
    s += "  .reloc ., R_RISCV_32, .text+" + std::to_string(8 + 4 * ((i * 7) % 16)) + "\n";
    s += "  .word " + std::to_string(0x1000 + i) + "\n";
    if (i % 3 == 0) s += "  .size g" + n + ", " + std::to_string(4 * (1 + i % 5)) + "\n";
  }
  s += "  .globl whole\n  .set whole, start\n  .size whole, 72\nend:\n";
  s += "  .section .text.far,\"ax\",@progbits\n  .globl far\nfar:\n  ret\n";
  return s;
}

struct cut_snapshot {
  zorv_size_type size;
  std::vector<zorv_byte> bytes;
  std::vector<std::tuple<zorv_vma, uint64_t, int64_t>> relocs;
  std::vector<std::pair<zorv_vma, uint64_t>> symbols;
  bool operator==(const cut_snapshot &) const = default;
};

cut_snapshot snapshot(zorv *input, asection *sec) {
  cut_snapshot c;
  c.size = sec->size;
  zorv_byte *contents = elf_section_data_of(sec)->this_hdr.contents;
  c.bytes.assign(contents, contents + sec->size);
  Elf_Internal_Rela *r = elf_section_data_of(sec)->relocs;
  for (uint32_t i = 0; i < sec->reloc_count; i++)
    c.relocs.emplace_back(r[i].r_offset, r[i].r_info, r[i].r_addend);
  const Elf_Internal_Shdr &hdr = elf_tdata(input)->symtab_hdr;
  auto *locals = reinterpret_cast<Elf_Internal_Sym *>(hdr.contents);
  for (unsigned i = 0; i < hdr.sh_info; i++)
    c.symbols.emplace_back(locals[i].st_value, locals[i].st_size);
  size_t globals = hdr.sh_size / 24 - hdr.sh_info; // 64-bit symbols
  for (size_t i = 0; i < globals; i++) {
    elf_link_hash_entry *h = elf_tdata(input)->sym_hashes[i];
    if (h != nullptr) c.symbols.emplace_back(h->root.u.def.value, h->size);
  }
  return c;
}

class relax_cut_pieces : public testing::TestWithParam<std::vector<riscv_relax_piece>> {};

TEST_P(relax_cut_pieces, at_once_as_one_by_one) {
  const std::vector<riscv_relax_piece> &pieces = GetParam();
  relax_case_link one(true), all(true);
  ASSERT_NE(one.add(cut_source()), nullptr);
  ASSERT_NE(all.add(cut_source()), nullptr);
  asection *sec_one = one.place(".text", 0x10000);
  asection *sec_all = all.place(".text", 0x10000);
  one.place(".text.far", 0x10000000);
  all.place(".text.far", 0x10000000);
  one.relax(sec_one);
  all.relax(sec_all);
  ASSERT_EQ(sec_one->size, 8u + 16u * 4u);
  ASSERT_EQ(snapshot(one.input, sec_one), snapshot(all.input, sec_all));

  zorv_size_type cut = 0;
  for (const riscv_relax_piece &p : pieces) {
    riscv_relax_remove_bytes(one.input, sec_one, p.offset - cut, p.count, &one.link.info, nullptr,
                             0, sec_one->size);
    cut += p.count;
  }
  riscv_relax_remove_pieces(all.input, sec_all, &all.link.info, nullptr, pieces);
  EXPECT_EQ(sec_all->size, 8u + 16u * 4u - cut);
  EXPECT_TRUE(snapshot(one.input, sec_one) == snapshot(all.input, sec_all));
}

INSTANTIATE_TEST_SUITE_P(
    table, relax_cut_pieces,
    testing::Values(
        // one piece inside a word, one at a symbol's start
        std::vector<riscv_relax_piece>{{10, 2}}, std::vector<riscv_relax_piece>{{8, 4}},
        // pieces that touch, pieces ending a spanning symbol, the last bytes
        std::vector<riscv_relax_piece>{{12, 4}, {16, 4}, {28, 2}, {44, 8}},
        std::vector<riscv_relax_piece>{{0, 8}, {20, 4}, {36, 2}, {60, 4}, {68, 4}},
        // many small pieces
        std::vector<riscv_relax_piece>{
            {2, 2}, {6, 2}, {14, 2}, {22, 2}, {30, 2}, {38, 2}, {46, 2}, {54, 2}, {62, 2},
            {70, 2}},
        // a byte of every two: the section-relative words hop over many
        // pieces at once, forwards and back, from one lookup to the next
        [] {
          std::vector<riscv_relax_piece> p;
          for (zorv_vma at = 1; at < 72; at += 2)
            p.push_back({at, 1});
          return p;
        }()));

// Cuts in one section move only that section's symbols, however the file's
// symbols of several sections interleave (the cuts find them through an index
// of the file's symbols by section, built on the first cut).
// cut_source with a second section of labelled words, .text.b.
std::string two_section_source() {
  std::string s = cut_source();
  s += "  .section .text.b,\"ax\",@progbits\n  .globl startb\nstartb:\n  call far\n";
  for (int i = 0; i < 12; i++) {
    std::string n = std::to_string(i);
    s += "m" + n + ":\n";
    if (i % 2 == 0) s += "  .globl h" + n + "\n  .type h" + n + ",@object\nh" + n + ":\n";
    s += "  .word " + std::to_string(0x2000 + i) + "\n";
    if (i % 2 == 0) s += "  .size h" + n + ", " + std::to_string(4 * (1 + i % 3)) + "\n";
  }
  return s;
}

// Rounds of cuts in .text (false) and .text.b (true).
const std::vector<std::pair<bool, std::vector<riscv_relax_piece>>> two_section_rounds = {
    {true, {{12, 4}, {30, 2}}},
    {false, {{8, 4}, {20, 2}}},
    {true, {{2, 2}, {40, 4}}},
    {false, {{0, 4}, {14, 2}, {30, 4}}},
    // the section's first bytes and its last
    {false, {{0, 2}, {50, 2}}},
    {true, {{0, 2}, {32, 2}}}};

TEST(relax_cut_pieces_sections, each_section_moves_only_its_own_symbols) {
  relax_case_link one(true), all(true);
  ASSERT_NE(one.add(two_section_source()), nullptr);
  ASSERT_NE(all.add(two_section_source()), nullptr);
  asection *a_one = one.place(".text", 0x10000), *a_all = all.place(".text", 0x10000);
  asection *b_one = one.place(".text.b", 0x20000), *b_all = all.place(".text.b", 0x20000);
  one.place(".text.far", 0x10000000);
  all.place(".text.far", 0x10000000);
  for (relax_case_link *l : {&one, &all}) {
    l->relax(l == &one ? a_one : a_all);
    l->relax(l == &one ? b_one : b_all);
  }
  ASSERT_EQ(snapshot(one.input, a_one), snapshot(all.input, a_all));
  ASSERT_EQ(snapshot(one.input, b_one), snapshot(all.input, b_all));

  for (const auto &[in_b, pieces] : two_section_rounds) {
    asection *sec_one = in_b ? b_one : a_one, *sec_all = in_b ? b_all : a_all;
    zorv_size_type cut = 0;
    for (const riscv_relax_piece &p : pieces) {
      riscv_relax_remove_bytes(one.input, sec_one, p.offset - cut, p.count, &one.link.info,
                               nullptr, 0, sec_one->size);
      cut += p.count;
    }
    riscv_relax_remove_pieces(all.input, sec_all, &all.link.info, nullptr, pieces);
    EXPECT_TRUE(snapshot(one.input, a_one) == snapshot(all.input, a_all));
    EXPECT_TRUE(snapshot(one.input, b_one) == snapshot(all.input, b_all));
  }
}

// With more than one thread the indexes of the inputs whose local symbols are
// read already are built on the pool when relaxation starts; they move the
// symbols as the index the first cut builds does.
TEST(relax_cut_pieces_sections, indexes_built_ahead_move_what_the_first_cut_would) {
  const unsigned threads_before = util_thread_count();
  // The cuts one by one, and a snapshot of both sections after each round.
  std::vector<std::pair<cut_snapshot, cut_snapshot>> expected;
  {
    relax_case_link one(true);
    ASSERT_NE(one.add(two_section_source()), nullptr);
    asection *a = one.place(".text", 0x10000), *b = one.place(".text.b", 0x20000);
    one.place(".text.far", 0x10000000);
    one.relax(a);
    one.relax(b);
    for (const auto &[in_b, pieces] : two_section_rounds) {
      asection *sec = in_b ? b : a;
      zorv_size_type cut = 0;
      for (const riscv_relax_piece &p : pieces) {
        riscv_relax_remove_bytes(one.input, sec, p.offset - cut, p.count, &one.link.info,
                                 nullptr, 0, sec->size);
        cut += p.count;
      }
      expected.emplace_back(snapshot(one.input, a), snapshot(one.input, b));
    }
  }
  for (unsigned threads : {1u, 2u, 3u, 16u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    util_set_thread_count(threads);
    relax_case_link all(true);
    ASSERT_NE(all.add(two_section_source()), nullptr);
    asection *a = all.place(".text", 0x10000), *b = all.place(".text.b", 0x20000);
    all.place(".text.far", 0x10000000);
    // The local symbols read before relaxation, as earlier passes of a link do.
    Elf_Internal_Shdr *hdr = &elf_tdata(all.input)->symtab_hdr;
    hdr->contents = reinterpret_cast<zorv_byte *>(
        zorv_elf_get_elf_syms(all.input, hdr, hdr->sh_info, 0, nullptr, nullptr, nullptr));
    ASSERT_NE(hdr->contents, nullptr);
    all.relax(a);
    // Nothing was cut yet: an index now is one built ahead.
    EXPECT_EQ(riscv_elf_tdata(all.input)->relax_symbols != nullptr, threads > 1);
    all.relax(b);
    for (size_t r = 0; r < two_section_rounds.size(); r++) {
      const auto &[in_b, pieces] = two_section_rounds[r];
      riscv_relax_remove_pieces(all.input, in_b ? b : a, &all.link.info, nullptr, pieces);
      EXPECT_TRUE(snapshot(all.input, a) == expected[r].first) << "round " << r;
      EXPECT_TRUE(snapshot(all.input, b) == expected[r].second) << "round " << r;
    }
  }
  util_set_thread_count(threads_before);
}

TEST(relax_lists, rounds_in_another_order_cut_the_same) {
  // A new round starts when the first section relaxed is met again; rounds
  // that come to the sections in another order, or leave some out (the
  // first among them), cut the same.
  std::string source;
  constexpr int sections = 24;
  for (int k = 0; k < sections; k++) {
    std::string n = std::to_string(k);
    source += "  .section .text." + n + ",\"ax\",@progbits\n  .globl f" + n + "\nf" + n +
              ":\n  call g" + n + "\n  tail f" + n + "\n  .balign 8\ng" + n + ":\n  ret\n";
  }
  relax_case_link fixed(true), moved(true);
  ASSERT_NE(fixed.add(source), nullptr);
  ASSERT_NE(moved.add(source), nullptr);
  std::vector<asection *> a, b;
  for (int k = 0; k < sections; k++) {
    std::string name = ".text." + std::to_string(k);
    a.push_back(fixed.place(name.c_str(), 0x10000 + 0x1000 * k));
    b.push_back(moved.place(name.c_str(), 0x10000 + 0x1000 * k));
  }
  for (int pass = 0; pass < 2; pass++) {
    fixed.link.info.relax_pass = moved.link.info.relax_pass = pass;
    for (int round = 0; round < 6; round++) {
      bool again = false;
      for (asection *sec : a)
        ASSERT_TRUE(_zorv_riscv_relax_section(fixed.input, sec, &fixed.link.info, &again));
      // Reversed every other round, one section left out (and two, the
      // section of the first call among them, in the third round).
      for (int i = 0; i < sections; i++) {
        int k = round % 2 == 0 ? i : sections - 1 - i;
        if (k == (round * 5) % sections || (round == 2 && k == 0)) continue;
        ASSERT_TRUE(_zorv_riscv_relax_section(moved.input, b[k], &moved.link.info, &again));
      }
    }
    // Then once more each in order, so that the sections left out catch up.
    for (int round = 0; round < 2; round++)
      for (asection *sec : b) {
        bool again = false;
        ASSERT_TRUE(_zorv_riscv_relax_section(moved.input, sec, &moved.link.info, &again));
      }
  }
  for (int k = 0; k < sections; k++) {
    SCOPED_TRACE(".text." + std::to_string(k));
    // call and tail: a jal and a c.j; the padding trimmed to what 8 needs.
    EXPECT_EQ(a[k]->size, 4u + 2u + 2u + 2u);
    EXPECT_TRUE(snapshot(fixed.input, a[k]) == snapshot(moved.input, b[k]));
  }
}

// ---------------------------------------------------------------------------
// Sections that no pass can act on are told from their records

// One relocation of a crafted section: its offset, its type (a number, as a
// file may carry any) and whether it names the section's symbol `a`.
struct crafted_reloc {
  unsigned offset;
  unsigned type;
  bool against_a = true;
};

struct record_case {
  const char *name;
  bool is64;
  bool big_endian;
  bool alloc; // an allocated, executable section; else like debug data
  bool rela;  // RELA records; else REL
  bool pic;   // position-independent output
  std::vector<crafted_reloc> relocs;
  bool acted_on; // a pass may act on one of them: they are read (and kept)
};

// A file with one 64-byte section `.s` of nops, a local symbol `a` at its
// offset 32 and the case's relocations.
// `header` adds lines to the relocation section's description.
std::string record_case_yaml(const record_case &c, uint64_t symbol_index = 0,
                             const std::string &header = "") {
  std::string yaml =
      std::string("--- !ELF\nFileHeader:\n  Class: ") + (c.is64 ? "ELFCLASS64" : "ELFCLASS32") +
      "\n  Data: " + (c.big_endian ? "ELFDATA2MSB" : "ELFDATA2LSB") +
      "\n  Type: ET_REL\n  Machine: EM_RISCV\n  Flags: [ EF_RISCV_RVC ]\n"
      "Sections:\n  - Name: .s\n    Type: SHT_PROGBITS\n    Flags: " +
      (c.alloc ? "[ SHF_ALLOC, SHF_EXECINSTR ]" : "[ ]") + "\n    AddressAlign: 8\n    Content: \"";
  for (int i = 0; i < 16; i++)
    yaml += c.big_endian ? "00000013" : "13000000";
  yaml += std::string("\"\n  - Name: ") + (c.rela ? ".rela.s" : ".rel.s") +
          "\n    Type: " + (c.rela ? "SHT_RELA" : "SHT_REL") + "\n    Info: .s\n" + header +
          "    Relocations:\n";
  for (const crafted_reloc &r : c.relocs) {
    yaml += "      - Offset: " + std::to_string(r.offset) +
            "\n        Type: " + std::to_string(r.type) + "\n";
    if (symbol_index != 0)
      yaml += "        Symbol: " + std::to_string(symbol_index) + "\n";
    else if (r.against_a)
      yaml += "        Symbol: a\n";
    if (c.rela && r.type == R_RISCV_ALIGN) yaml += "        Addend: 6\n";
  }
  yaml += "Symbols:\n  - Name: a\n    Section: .s\n    Value: 32\n";
  return yaml;
}

// Relaxes `.s` of the case's file through both passes; `read_first` reads
// and keeps its relocations beforehand, which makes the passes list them
// from the array as they always did.
struct record_case_run {
  record_case_run(const record_case &c, bool read_first, uint64_t symbol_index = 0,
                  const std::string &header = "")
      : link(c.is64 ? (c.big_endian ? "elf64-bigriscv" : "elf64-littleriscv")
                    : (c.big_endian ? "elf32-bigriscv" : "elf32-littleriscv"),
             c.pic ? zorv_link_output_pie : zorv_link_output_executable) {
    link.info.disable_target_specific_optimizations = 0;
    link.info.keep_memory = 1;
    options = {1, 0};
    link.htab->options = &options;
    std::string path =
        link.dir.write("in.o", from_yaml(link.dir, record_case_yaml(c, symbol_index, header)));
    input = link.add_object(path);
    if (input == nullptr) return;
    sec = zorv_get_section_by_name(input, ".s");
    if (sec == nullptr) return;
    asection *osec = zorv_make_section_with_flags(link.output.get(), ".s", sec->flags);
    osec->vma = 0x10004;
    osec->size = sec->size;
    sec->output_section = osec;
    if (read_first) link.relocs(input, ".s");
    for (int pass = 0; pass < 2 && ok; pass++) {
      link.info.relax_pass = pass;
      bool again = true;
      for (int calls = 0; again && calls < 10 && ok; calls++)
        ok = _zorv_riscv_relax_section(input, sec, &link.info, &again);
      kept_after[pass] = elf_section_data_of(sec)->relocs != nullptr;
    }
    if (!ok) error = zorv_get_error();
  }

  std::string contents() const {
    const zorv_byte *c = elf_section_data_of(sec)->this_hdr.contents;
    return c == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(c), sec->size);
  }

  riscv_link link;
  riscv_link_options options;
  zorv *input = nullptr;
  asection *sec = nullptr;
  bool ok = true;
  bool kept_after[2] = {false, false};
  zorv_error_type error = zorv_error_none;
};

class relax_records : public testing::TestWithParam<record_case> {};

TEST_P(relax_records, passed_over_exactly_when_no_pass_can_act) {
  const record_case &c = GetParam();
  record_case_run looked(c, false), listed(c, true);
  ASSERT_NE(looked.sec, nullptr);
  ASSERT_NE(listed.sec, nullptr);
  EXPECT_TRUE(looked.ok) << zorv_get_error();
  EXPECT_TRUE(listed.ok);
  // Nothing to act on: the relocations stay in the file through both passes.
  EXPECT_EQ(looked.kept_after[0], c.acted_on);
  EXPECT_EQ(looked.kept_after[1], c.acted_on);
  // And the passes come to the same section either way.
  EXPECT_EQ(looked.sec->size, listed.sec->size);
  EXPECT_EQ(looked.contents(), listed.contents());
  EXPECT_EQ(riscv_relax_alignment_handled(looked.sec), riscv_relax_alignment_handled(listed.sec));
}

constexpr unsigned add32 = 35, sub32 = 39, set6 = 53, rvc_lui_file = 46;

// clang-format off
const record_case record_cases[] = {
    // Debug-like data: absolute words, differences, a lone R_RISCV_RELAX.
    //  name                   is64   big    alloc  rela   pic
    {"data_words_rv64",        true,  false, false, true,  false,
     {{0, R_RISCV_64}, {8, R_RISCV_32}, {12, add32}, {12, sub32}, {16, set6}}, false},
    {"data_words_rv32_rel",    false, false, false, false, false,
     {{0, R_RISCV_32}, {4, add32}, {4, sub32}}, false},
    {"lone_relax_in_data",     true,  false, false, true,  false,
     {{0, R_RISCV_32}, {0, R_RISCV_RELAX, false}}, false},
    {"big_endian_rv64_data",   true,  true,  false, true,  false, {{0, R_RISCV_64}}, false},
    {"big_endian_rv32_data",   false, true,  false, true,  false, {{0, R_RISCV_32}}, false},
    {"file_c_lui_and_none",    true,  false, true,  true,  false,
     {{0, rvc_lui_file}, {4, R_RISCV_NONE, false}}, false},
    // Each kind a pass acts on, marked or not, in any section.
    {"marked_call",            true,  false, true,  true,  false,
     {{0, R_RISCV_CALL_PLT}, {0, R_RISCV_RELAX, false}}, true},
    {"unmarked_call",          true,  false, true,  true,  false, {{0, R_RISCV_CALL}}, true},
    {"lui_pair_rv32",          false, false, true,  true,  false,
     {{0, R_RISCV_HI20}, {0, R_RISCV_RELAX, false}, {4, R_RISCV_LO12_I}}, true},
    {"tls_le_add",             true,  false, true,  true,  false, {{0, R_RISCV_TPREL_ADD}}, true},
    {"pc_pair_executable",     true,  false, true,  true,  false,
     {{0, R_RISCV_PCREL_HI20}, {0, R_RISCV_RELAX, false}}, true},
    {"pc_pair_position_independent", true, false, true, true, true,
     {{0, R_RISCV_PCREL_HI20}, {0, R_RISCV_RELAX, false}, {4, R_RISCV_PCREL_LO12_I}}, false},
    {"delete_record",          true,  false, false, true,  false, {{8, R_RISCV_DELETE, false}}, true},
    {"alignment_in_data",      true,  false, false, true,  false, {{0, R_RISCV_ALIGN, false}}, true},
    {"alignment_in_data_rv32_big_endian", false, true, false, true, false,
     {{0, R_RISCV_ALIGN, false}}, true},
    // Past the first run of records the look takes.
    {"relaxable_after_many_data_words", true, false, false, false, false,
     [] {
       std::vector<crafted_reloc> r;
       for (unsigned i = 0; i < 600; i++)
         r.push_back({i % 64, R_RISCV_32});
       r.push_back({0, R_RISCV_LO12_S});
       return r;
     }(),
     true},
    // Records more than the look takes from the file's own map: mapped apart.
    {"many_data_words_rv64",   true,  false, false, true,  false,
     [] {
       std::vector<crafted_reloc> r;
       for (unsigned i = 0; i < 1500; i++)
         r.push_back({i % 64, R_RISCV_32});
       return r;
     }(),
     false},
    {"relaxable_after_very_many_data_words", true, false, false, true, false,
     [] {
       std::vector<crafted_reloc> r;
       for (unsigned i = 0; i < 1500; i++)
         r.push_back({i % 64, R_RISCV_32});
       r.push_back({0, R_RISCV_LO12_S});
       return r;
     }(),
     true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(table, relax_records, testing::ValuesIn(record_cases),
                         [](const testing::TestParamInfo<record_case> &i) {
                           return std::string(i.param.name);
                         });

TEST(relax_records_errors, a_bad_symbol_number_is_reported_by_the_read_as_before) {
  // The look at the records leaves such a section to the read, which
  // reports it, and the pass fails.
  static std::vector<std::string> said;
  said.clear();
  auto previous = zorv_set_error_handler([](const char *fmt, va_list) { said.push_back(fmt); });
  const record_case data = {"", true, false, false, true, false, {{0, R_RISCV_32}}, false};
  record_case_run run(data, false, 9);
  zorv_set_error_handler(previous);
  ASSERT_NE(run.sec, nullptr);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("bad reloc symbol index"), std::string::npos) << said[0];
}

TEST(relax_records_errors, odd_relocation_headers_fare_as_when_read) {
  // Relocation headers that claim more than the file holds, lie past its
  // end, point at the nops (records with symbol numbers past the table), or
  // end inside a record: the passes end as they do when the relocations were
  // read first, failing with the read's error or passing the section over.
  const record_case data = {
      "", true, false, false, true, false, {{0, R_RISCV_32}, {8, R_RISCV_64}}, false};
  for (const char *header : {"    ShSize: 0x100000\n", "    ShOffset: 0x100000\n",
                             "    ShOffset: 0x38\n", "    ShSize: 53\n", "    ShSize: 24\n"}) {
    SCOPED_TRACE(header);
    zorv_clear_error();
    record_case_run looked(data, false, 0, header);
    zorv_clear_error();
    record_case_run listed(data, true, 0, header);
    ASSERT_EQ(looked.sec == nullptr, listed.sec == nullptr) << header;
    if (looked.sec == nullptr) continue;
    EXPECT_EQ(looked.ok, listed.ok) << header;
    EXPECT_EQ(looked.error, listed.error) << header;
    EXPECT_EQ(looked.sec->size, listed.sec->size) << header;
    EXPECT_EQ(looked.sec->reloc_count, listed.sec->reloc_count) << header;
  }
}

// Many sections in one file, each with the relocations of a case above: the
// first round's looks at their records are taken ahead by the helper thread
// (the sections whose relocations were read first have none to take), and
// every section comes out as when its relocations were read first.
TEST(relax_records, looks_taken_ahead_give_what_the_round_would_find) {
  std::vector<const record_case *> cases;
  for (const record_case &c : record_cases)
    if (c.is64 && !c.big_endian && !c.pic) cases.push_back(&c);
  constexpr unsigned sections = 100;
  std::string yaml = "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                     "  Type: ET_REL\n  Machine: EM_RISCV\n  Flags: [ EF_RISCV_RVC ]\nSections:\n";
  std::string symbols = "Symbols:\n";
  for (unsigned k = 0; k < sections; k++) {
    const record_case &c = *cases[k % cases.size()];
    std::string name = ".s" + std::to_string(k);
    yaml += "  - Name: " + name + "\n    Type: SHT_PROGBITS\n    Flags: " +
            (c.alloc ? "[ SHF_ALLOC, SHF_EXECINSTR ]" : "[ ]") +
            "\n    AddressAlign: 8\n    Content: \"" + std::string(16 * 8, '0') + "\"\n";
    for (int i = 0; i < 16; i++)
      yaml.replace(yaml.size() - 2 - 8 * (16 - i), 8, "13000000");
    yaml += std::string("  - Name: ") + (c.rela ? ".rela" : ".rel") + name +
            "\n    Type: " + (c.rela ? "SHT_RELA" : "SHT_REL") + "\n    Info: " + name +
            "\n    Relocations:\n";
    for (const crafted_reloc &r : c.relocs) {
      yaml += "      - Offset: " + std::to_string(r.offset) +
              "\n        Type: " + std::to_string(r.type) + "\n";
      if (r.against_a) yaml += "        Symbol: a" + std::to_string(k) + "\n";
      if (c.rela && r.type == R_RISCV_ALIGN) yaml += "        Addend: 6\n";
    }
    symbols += "  - Name: a" + std::to_string(k) + "\n    Section: " + name + "\n    Value: 32\n";
  }
  yaml += symbols;

  struct run {
    explicit run(const std::string &yaml, bool read_first)
        : link("elf64-littleriscv", zorv_link_output_executable) {
      link.info.disable_target_specific_optimizations = 0;
      link.info.keep_memory = 1;
      options = {1, 0};
      link.htab->options = &options;
      input = link.add_object(link.dir.write("in.o", from_yaml(link.dir, yaml)));
      if (input == nullptr) return;
      // Code and data each in an output section of their own.
      asection *outs[2] = {};
      for (unsigned k = 0; k < sections; k++) {
        std::string name = ".s" + std::to_string(k);
        asection *sec = zorv_get_section_by_name(input, name.c_str());
        if (sec == nullptr) return;
        asection *&osec = outs[(sec->flags & SEC_ALLOC) != 0];
        if (osec == nullptr) {
          osec = zorv_make_section_with_flags(link.output.get(), sec->name, sec->flags);
          if (osec == nullptr) return;
          osec->vma = (sec->flags & SEC_ALLOC) != 0 ? 0x10004 : 0;
        }
        sec->output_section = osec;
        sec->output_offset = osec->size;
        osec->size += 0x100;
        if (read_first) link.relocs(input, name.c_str());
        secs.push_back(sec);
      }
      // As the sizing passes call it: round after round over every section.
      for (int pass = 0; pass < 2 && ok; pass++) {
        link.info.relax_pass = pass;
        bool again = true;
        for (int round = 0; again && round < 10 && ok; round++) {
          again = false;
          for (asection *sec : secs) {
            bool more = false;
            ok = ok && _zorv_riscv_relax_section(input, sec, &link.info, &more);
            again |= more;
            // The helper's looks all made before the round goes on, so that
            // the round takes every answer from them.
            if (pass == 0 && round == 0 && sec == secs.front()) {
              started_ahead = link.htab->relax_lookahead != nullptr;
              riscv_relax_finish_lookahead(link.htab);
            }
          }
          if (pass == 0 && round == 0)
            for (asection *sec : secs)
              kept.push_back(elf_section_data_of(sec)->relocs != nullptr);
        }
      }
    }
    std::string contents(unsigned k) const {
      const zorv_byte *c = elf_section_data_of(secs[k])->this_hdr.contents;
      return c == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char *>(c), secs[k]->size);
    }
    riscv_link link;
    riscv_link_options options;
    zorv *input = nullptr;
    std::vector<asection *> secs;
    std::vector<bool> kept;
    bool ok = true;
    bool started_ahead = false;
  };
  // The helper is the link's second thread: with one thread allowed there is none.
  util_set_thread_count(2);
  run looked(yaml, false), listed(yaml, true);
  util_set_thread_count(1);
  run alone(yaml, false);
  ASSERT_EQ(looked.secs.size(), sections);
  ASSERT_EQ(listed.secs.size(), sections);
  ASSERT_EQ(alone.secs.size(), sections);
  EXPECT_TRUE(looked.ok) << zorv_get_error();
  EXPECT_TRUE(listed.ok);
  EXPECT_TRUE(alone.ok);
  EXPECT_TRUE(looked.started_ahead);
  EXPECT_FALSE(listed.started_ahead);
  EXPECT_FALSE(alone.started_ahead);
  // The helper is stopped once the first round is over.
  EXPECT_EQ(looked.link.htab->relax_lookahead, nullptr);
  ASSERT_EQ(looked.kept.size(), size_t(sections));
  for (unsigned k = 0; k < sections; k++) {
    const record_case &c = *cases[k % cases.size()];
    SCOPED_TRACE(std::string(c.name) + " in .s" + std::to_string(k));
    EXPECT_EQ(looked.kept[k], c.acted_on);
    EXPECT_EQ(looked.secs[k]->size, listed.secs[k]->size);
    EXPECT_EQ(looked.contents(k), listed.contents(k));
    EXPECT_EQ(alone.secs[k]->size, listed.secs[k]->size);
    EXPECT_EQ(alone.contents(k), listed.contents(k));
  }
}

// ---------------------------------------------------------------------------
// When relaxation does nothing

TEST(relax_switches, no_relax_still_trims_alignment_and_relro_adjust_waits) {
  relax_case_link l(true);
  ASSERT_NE(l.add("  .globl f\nf:\n  tail g\n  .balign 8\n  .globl g\ng:\n  ret\n"), nullptr);
  asection *text = l.place(".text", 0x10000);
  int phase = 4;
  l.link.htab->segment_phase = &phase;
  bool again = false;
  EXPECT_TRUE(_zorv_riscv_relax_section(l.input, text, &l.link.info, &again));
  EXPECT_EQ(text->size, 8u + 6u + 2u);
  phase = 0;
  // --no-relax: the call stays, the padding is trimmed in the second pass.
  l.link.info.disable_target_specific_optimizations = 1;
  l.relax(text, 0);
  EXPECT_EQ(text->size, 8u + 6u + 2u);
  l.relax(text, 1);
  EXPECT_EQ(text->size, 8u + 0u + 2u);
  // Once trimmed, the section is never relaxed again.
  l.link.info.disable_target_specific_optimizations = 0;
  l.relax(text, 0);
  EXPECT_EQ(text->size, 8u + 2u);
}

TEST(relax_switches, round_state_belongs_to_the_link) {
  relax_case_link a(true), b(true);
  ASSERT_NE(a.add("  .globl f\nf:\n  tail f\n"), nullptr);
  ASSERT_NE(b.add("  .globl f\nf:\n  tail f\n"), nullptr);
  asection *ta = a.place(".text", 0x10000);
  asection *tb = b.place(".text", 0x10000);
  a.relax(ta);
  b.relax(tb);
  EXPECT_EQ(a.link.htab->first_relaxed_section, ta);
  EXPECT_EQ(b.link.htab->first_relaxed_section, tb);
  EXPECT_EQ(tb->size, 2u);
}

} // namespace
