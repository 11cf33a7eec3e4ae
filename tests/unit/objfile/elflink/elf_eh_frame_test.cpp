// .eh_frame parsing and editing, the offsets relocations and symbols move
// to, the rewritten contents, and the .eh_frame_hdr search table: inputs made
// by llvm-mc-19 from hand-written call-frame data (for exact layouts and the
// error paths) and by clang-19 (what compilers really emit), run through the
// ELF linker's discard pass and, for whole programs, its final link.
#include "elflink_fixture.h"

#include "objfile/elf/elf-segments.h"
#include "objfile/elflink/elf-eh-frame.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-gc.h"
#include "objfile/elflink/elflink-relocs.h"
#include "utility/thread-pool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace elflink_fixture;

// ---------------------------------------------------------------------------
// Hand-made call-frame data

const char *const code = R"(
  .option norelax
  .text
  .globl f
f:
  nop
  nop
  ret
  .globl g
g:
  nop
  ret
)";

// An entry with its length word; `body` follows the length.
std::string entry(const std::string &label, const std::string &body) {
  return label + ":\n  .4byte " + label + "_end - " + label + "_start\n" + label + "_start:\n" +
         body + "  .p2align 2\n" + label + "_end:\n";
}
std::string cie(const std::string &label, const std::string &body) {
  return entry(label, "  .4byte 0\n" + body);
}
std::string fde(const std::string &label, const std::string &cie_label, const std::string &body) {
  return entry(label, "  .4byte " + label + "_start - " + cie_label + "\n" + body);
}

// The CIE compilers emit for RISC-V: "zR" with pc-relative 4-byte pointers.
const char *const zr_cie = R"(  .byte 1
  .asciz "zR"
  .byte 1, 0x7c, 1
  .byte 1, 0x1b
  .byte 0x0c, 2, 0
)";
std::string zr_fde(const std::string &function, const std::string &range) {
  return "  .4byte " + function + " - .\n  .4byte " + range + "\n  .byte 0\n";
}

std::string eh_frame_source(const std::string &entries) {
  return std::string(code) + "  .section .eh_frame,\"a\",@progbits\n" + entries;
}

class EhFrameTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "clang-19, clang++-19 and llvm-mc-19 are needed";
  }

  file_handle load(test_link &link, const std::string &name, const std::string &source_name,
                   const std::string &source, const std::string &flags = "") {
    file_handle f = make_input(dir_, name, source_name, source, flags);
    if (f != nullptr) {
      EXPECT_TRUE(link.add(f.get())) << name;
    }
    return f;
  }

  // The output .eh_frame holding the inputs' .eh_frame sections in order,
  // chained as the discard pass finds them.
  static asection *chain_eh_frames(test_link &link, const std::vector<zorv *> &inputs,
                                   zorv *output = nullptr) {
    zorv *out = output != nullptr ? output : link.output.get();
    if (out->format != zorv_object) EXPECT_TRUE(zorv_set_format(out, zorv_object));
    asection *o = zorv_get_section_by_name(out, ".eh_frame");
    if (o == nullptr)
      o = zorv_make_section_with_flags(out, ".eh_frame",
                                       SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS);
    EXPECT_NE(o, nullptr);
    o->alignment_power = 2;
    asection **tail = &o->map_head.s;
    zorv_vma offset = 0;
    for (zorv *in : inputs) {
      asection *s = zorv_get_section_by_name(in, ".eh_frame");
      if (s == nullptr) continue;
      s->output_section = o;
      s->output_offset = offset;
      offset += s->size;
      *tail = s;
      tail = &s->map_head.s;
    }
    *tail = nullptr;
    o->size = offset;
    return o;
  }

  static eh_frame_sec_info *info_of(zorv *in) {
    asection *s = zorv_get_section_by_name(in, ".eh_frame");
    if (s == nullptr || s->sec_info_type != SEC_INFO_TYPE_EH_FRAME) return nullptr;
    return static_cast<eh_frame_sec_info *>(elf_section_data_of(s)->sec_info);
  }

  static std::vector<std::string> error_messages(const message_capture &m) { return m.messages(); }

  // A real output file for a shared link, so that rewritten sections can be
  // written; null (with a test failure) when it cannot be made.
  file_handle shared_output(test_link &link) {
    file_handle out(zorv_openw(dir_.path("lib.so").c_str(), "elf64-littleriscv"));
    if (out == nullptr || !zorv_set_format(out.get(), zorv_object)) {
      ADD_FAILURE() << "cannot make the output file";
      return nullptr;
    }
    link.info.output_zorv = out.get();
    return out;
  }

  void check_zero_range_fde_is_dropped(const std::string &more);

  temp_dir dir_;
};

// ---------------------------------------------------------------------------
// Scanning: sections that cannot be understood stay as they are

TEST_F(EhFrameTest, SectionsThatCannotBeParsedAreLeftUnedited) {
  struct row {
    const char *title;
    std::string entries;
  };
  const std::string good_fde = fde("fde1", "cie1", zr_fde("f", "12"));
  const row rows[] = {
      {"64-bit DWARF length", "  .4byte 0xffffffff\n  .8byte 16\n  .zero 16\n"},
      {"CIE version 2",
       cie("cie1", "  .byte 2\n  .asciz \"zR\"\n  .byte 1, 0x7c, 1, 1, 0x1b\n") + good_fde},
      {"unknown augmentation letter",
       cie("cie1", "  .byte 1\n  .asciz \"zQ\"\n  .byte 1, 0x7c, 1, 1, 0x1b\n") + good_fde},
      {"augmentation string of 20 characters",
       cie("cie1", "  .byte 1\n  .asciz \"zRRRRRRRRRRRRRRRRRRR\"\n  .byte 1, 0x7c, 1, 1, 0x1b\n")},
      {"FDE whose CIE pointer misses every CIE",
       cie("cie1", zr_cie) + entry("fde1", "  .4byte fde1_start - cie1 - 4\n" + zr_fde("f", "12"))},
      {"FDE before any CIE", entry("fde1", "  .4byte 4\n" + zr_fde("f", "12"))},
      {"entry longer than the section", "  .4byte 100\n  .4byte 0\n"},
      {"unknown call-frame opcode", cie("cie1", std::string(zr_cie) + "  .byte 0x3f\n") + good_fde},
      {"DW_CFA_set_loc in a CIE",
       cie("cie1", std::string(zr_cie) + "  .byte 0x01, 0, 0, 0, 0\n") + good_fde},
      {"FDE without a relocation on its location",
       cie("cie1", zr_cie) + fde("fde1", "cie1", "  .4byte 0\n  .4byte 12\n  .byte 0\n")},
      {"data after the terminator", cie("cie1", zr_cie) + good_fde + "  .4byte 0\n  .4byte 7\n"},
      {"augmentation data length cut by the entry's end",
       cie("cie1", "  .byte 1\n  .asciz \"zR\"\n  .byte 1, 0x7c, 1, 0x80\n")},
      {"LSDA encoding of no fixed width",
       cie("cie1", "  .byte 1\n  .asciz \"zLR\"\n  .byte 1, 0x7c, 1, 2, 0x01, 0x1b\n") + good_fde},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    message_capture messages;
    test_link link;
    link.info.eh_frame_hdr_type = 1;
    link.htab->eh_info.want_table = true;
    file_handle e = load(link, "e.o", "e.s", eh_frame_source(r.entries));
    ASSERT_NE(e, nullptr);
    chain_eh_frames(link, {e.get()});
    asection *s = zorv_get_section_by_name(e.get(), ".eh_frame");
    zorv_size_type size = s->size;
    EXPECT_EQ(zorv_elf_discard_info(link.output.get(), &link.info), 0);
    EXPECT_EQ(messages.messages(),
              std::vector<std::string>{
                  "error in e.o(.eh_frame); no .eh_frame_hdr table will be created"});
    EXPECT_EQ(s->sec_info_type, SEC_INFO_TYPE_NONE);
    EXPECT_EQ(s->size, size);
    EXPECT_FALSE(link.htab->eh_info.want_table);
    EXPECT_EQ(elf_section_data_of(zorv_get_section_by_name(e.get(), ".text"))->fde_list, nullptr);
    // Offsets into it map to themselves.
    EXPECT_EQ(_zorv_elf_eh_frame_section_offset(link.output.get(), &link.info, s, 8), 8u);
  }
}

// The scan checks relocations in offset order. Here one that writes into
// the CIE's augmentation string comes last in .rela.eh_frame, after the
// FDE's: walked in list order it would be stepped over unseen, and the CIE
// edited from bytes the link later changes. Such a section is not edited.
TEST_F(EhFrameTest, RelocationsOutOfOrderAreNotTrusted) {
  const std::string entries =
      cie("cie1", zr_cie) + fde("fde1", "cie1", zr_fde("f", "12")) + "  .4byte 0\n";
  for (const bool out_of_order : {false, true}) {
    SCOPED_TRACE(out_of_order ? "out of order" : "in order");
    std::string obj = compile(dir_, out_of_order ? "u.s" : "o.s",
                              eh_frame_source(entries) +
                                  (out_of_order ? "  .reloc cie1_start+5, R_RISCV_SET8, g\n" : ""));
    if (out_of_order) {
      // Move the first relocation (the one on the CIE) to the end.
      std::string bytes = elf_fixture::read_file(obj);
      elf_fixture::section_header_view rela{};
      for (const auto &h : elf_fixture::read_section_headers(obj))
        if (h.name == ".rela.eh_frame") rela = h;
      ASSERT_GE(rela.size, 48u);
      std::string relocs = bytes.substr(rela.offset, rela.size);
      std::rotate(relocs.begin(), relocs.begin() + 24, relocs.end());
      bytes.replace(rela.offset, rela.size, relocs);
      obj = dir_.write("rotated.o", bytes);
    }
    file_handle e = open_input(obj, "e.o");
    ASSERT_NE(e, nullptr);
    message_capture messages;
    test_link link;
    link.info.eh_frame_hdr_type = 1;
    link.htab->eh_info.want_table = true;
    ASSERT_TRUE(link.add(e.get()));
    chain_eh_frames(link, {e.get()});
    zorv_elf_discard_info(link.output.get(), &link.info);
    asection *s = zorv_get_section_by_name(e.get(), ".eh_frame");
    if (!out_of_order) {
      EXPECT_TRUE(messages.messages().empty()) << ::testing::PrintToString(messages.messages());
      EXPECT_EQ(s->sec_info_type, SEC_INFO_TYPE_EH_FRAME);
      continue;
    }
    EXPECT_EQ(messages.messages(),
              std::vector<std::string>{
                  "error in e.o(.eh_frame); no .eh_frame_hdr table will be created"});
    EXPECT_EQ(s->sec_info_type, SEC_INFO_TYPE_NONE);
    EXPECT_FALSE(link.htab->eh_info.want_table);
  }
}

// A zero address range without a relocation drops its FDE; a local symbol
// on it moves to the next kept entry; the rest is edited as usual. With
// enough local symbols elsewhere in the file, the pool reads them ahead and
// finds the section's own: the same symbols move, whatever the threads.
TEST_F(EhFrameTest, ZeroRangeFdeIsDroppedAndItsSymbolMoves) {
  std::string labels = "  .text\n";
  for (int i = 0; i < 70000; ++i)
    labels += "many" + std::to_string(i) + ":\n";
  const unsigned saved_threads = util_thread_count();
  for (unsigned threads : {1u, 2u, 3u, 16u})
    for (bool many : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, many locals " << many);
      util_set_thread_count(threads);
      check_zero_range_fde_is_dropped(many ? labels : std::string());
    }
  util_set_thread_count(saved_threads);
}

void EhFrameTest::check_zero_range_fde_is_dropped(const std::string &more) {
  message_capture messages;
  test_link link;
  link.info.eh_frame_hdr_type = 1;
  file_handle e =
      load(link, "z.o", "z.s",
           eh_frame_source(cie("cie1", zr_cie) + fde("fde1", "cie1", zr_fde("f", "12")) +
                           fde("fde2", "cie1", zr_fde("g", "0")) + "zero_fde:\n" +
                           fde("fde3", "cie1", zr_fde("g", "0")) +
                           fde("fde4", "cie1", zr_fde("g", "8")) + "  .4byte 0\n") +
               more);
  ASSERT_NE(e, nullptr);
  asection *o = chain_eh_frames(link, {e.get()});
  (void)o;
  EXPECT_EQ(zorv_elf_discard_info(link.output.get(), &link.info), 1);
  EXPECT_TRUE(messages.messages().empty()) << ::testing::PrintToString(messages.messages());
  EXPECT_EQ(link_log(), std::vector<std::string>(
                            2, "map:discarding zero address range FDE in z.o(.eh_frame).\n"));

  eh_frame_sec_info *info = info_of(e.get());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->entry_count, 6u);
  // CIE 0..20, FDEs of 20 bytes (17 without padding) at 20, 40, 60 and 80,
  // the terminator at 100.
  struct expect_row {
    uint32_t offset;
    bool removed;
    uint32_t out_offset;
  };
  const expect_row expected[] = {{0, false, 0}, {20, false, 20}, {40, true, 0},
                                 {60, true, 0}, {80, false, 40}, {100, false, 60}};
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(info->records[i].offset, expected[i].offset);
    EXPECT_EQ(bool(info->records[i].removed), expected[i].removed);
    if (!expected[i].removed) EXPECT_EQ(info->records[i].out_offset, expected[i].out_offset);
  }
  asection *s = zorv_get_section_by_name(e.get(), ".eh_frame");
  EXPECT_EQ(s->rawsize, 104u);
  EXPECT_EQ(s->size, 64u);
  EXPECT_EQ(link.htab->eh_info.kept_fdes, 2u);

  // Local symbols move with their entries; those on dropped FDEs name the
  // next kept entry.
  Elf_Internal_Shdr *symtab = &elf_tdata(e.get())->symtab_hdr;
  auto *locsyms = reinterpret_cast<Elf_Internal_Sym *>(symtab->contents);
  ASSERT_NE(locsyms, nullptr);
  const std::map<std::string, zorv_vma> moved = {
      {"cie1", 0},        {"fde1", 20}, {"fde1_start", 24}, {"fde2", 40},    {"zero_fde", 40},
      {"fde3_start", 44}, {"fde4", 40}, {"fde4_start", 44}, {"fde4_end", 60}};
  size_t seen = 0;
  for (unsigned i = 1; i < symtab->sh_info; ++i) {
    const char *name = zorv_elf_symbol_name(e.get(), symtab, &locsyms[i], nullptr);
    auto it = name != nullptr ? moved.find(name) : moved.end();
    if (it == moved.end()) continue;
    EXPECT_EQ(locsyms[i].st_value, it->second) << name;
    ++seen;
  }
  EXPECT_EQ(seen, moved.size());

  // Offsets: removed entries, moved entries, the part past the old end.
  struct offset_row {
    zorv_vma in, out;
  };
  const offset_row offsets[] = {{0, 0},   {28, 28},  {44, ~zorv_vma(0)}, {64, ~zorv_vma(0)},
                                {88, 48}, {100, 60}, {104, 64}};
  for (const offset_row &r : offsets)
    EXPECT_EQ(_zorv_elf_eh_frame_section_offset(link.output.get(), &link.info, s, r.in), r.out)
        << r.in;
  EXPECT_EQ(eh_frame_symbol_delta(44, s), 0);
  EXPECT_EQ(eh_frame_symbol_delta(64, s), -20);
  EXPECT_EQ(eh_frame_symbol_delta(84, s), -40);
}

// ---------------------------------------------------------------------------
// CIE sharing

TEST_F(EhFrameTest, IdenticalCiesAreSharedAcrossInputs) {
  struct row {
    const char *title;
    std::string second_cie;
    bool shared;
  };
  // 50 bytes of initial instructions can be compared, 51 cannot.
  auto insns = [](int count) {
    std::string s = std::string(zr_cie);
    for (int i = 0; i < count - 3; ++i)
      s += "  .byte 0x0a\n"; // remember_state
    return s;
  };
  const row rows[] = {
      {"byte-identical", zr_cie, true},
      {"another data alignment",
       "  .byte 1\n  .asciz \"zR\"\n  .byte 1, 0x78, 1, 1, 0x1b\n"
       "  .byte 0x0c, 2, 0\n",
       false},
      {"50 bytes of instructions", insns(50), true},
      {"51 bytes of instructions", insns(51), false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    message_capture messages;
    test_link link;
    bool long_first = std::string(r.title).find("bytes") != std::string::npos;
    std::string first_cie = long_first ? r.second_cie : std::string(zr_cie);
    file_handle a =
        load(link, "a.o", "a.s",
             eh_frame_source(cie("cie1", first_cie) + fde("fde1", "cie1", zr_fde("f", "12"))));
    file_handle b = load(link, "b.o", "b.s",
                         std::string(".option norelax\n.text\n.globl h\nh:\n nop\n ret\n") +
                             "  .section .eh_frame,\"a\",@progbits\n" + cie("cie1", r.second_cie) +
                             fde("fde1", "cie1", zr_fde("h", "4")) + "  .4byte 0\n");
    ASSERT_TRUE(a && b);
    chain_eh_frames(link, {a.get(), b.get()});
    EXPECT_GE(zorv_elf_discard_info(link.output.get(), &link.info), 0);
    EXPECT_TRUE(messages.messages().empty()) << ::testing::PrintToString(messages.messages());
    eh_frame_sec_info *ia = info_of(a.get());
    eh_frame_sec_info *ib = info_of(b.get());
    ASSERT_TRUE(ia && ib);
    eh_cie_fde_record *cie_a = &ia->records[0];
    eh_cie_fde_record *cie_b = &ib->records[0];
    EXPECT_FALSE(cie_a->removed);
    EXPECT_EQ(bool(cie_b->removed), r.shared);
    EXPECT_EQ(bool(cie_b->u.cie.merged), r.shared);
    // b's FDE uses the shared CIE and moves to the front of b's section.
    eh_cie_fde_record *fde_b = &ib->records[1];
    EXPECT_FALSE(fde_b->removed);
    EXPECT_EQ(fde_b->cie_link.fde_cie, r.shared ? cie_a : cie_b);
    EXPECT_EQ(fde_b->out_offset, r.shared ? 0u : (cie_b->size + 3) & ~3u);
    asection *sb = zorv_get_section_by_name(b.get(), ".eh_frame");
    EXPECT_EQ(sb->size, r.shared ? ((fde_b->size + 3) & ~3u) + 4u : sb->rawsize);
    if (r.shared) {
      // A pointer to the merged CIE goes to the kept one.
      asection *sa = zorv_get_section_by_name(a.get(), ".eh_frame");
      EXPECT_EQ(eh_frame_symbol_delta(0, sb),
                int64_t(sa->output_offset) - int64_t(sb->output_offset));
    }
  }
}

// Only the last input of the output section ends it with a terminator.
TEST_F(EhFrameTest, TerminatorIsKeptInTheLastInputOnly) {
  test_link link;
  std::vector<file_handle> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(load(link, "t" + std::to_string(i) + ".o", "t" + std::to_string(i) + ".s",
                         "  .section .eh_frame,\"a\",@progbits\n  .4byte 0\n"));
    ASSERT_NE(files.back(), nullptr);
  }
  chain_eh_frames(link, {files[0].get(), files[1].get(), files[2].get()});
  EXPECT_EQ(zorv_elf_discard_info(link.output.get(), &link.info), 1);
  const zorv_size_type sizes[] = {0, 0, 4};
  for (int i = 0; i < 3; ++i) {
    asection *s = zorv_get_section_by_name(files[i].get(), ".eh_frame");
    EXPECT_EQ(s->size, sizes[i]) << i;
    EXPECT_EQ(info_of(files[i].get())->records[0].removed, i != 2) << i;
  }
}

// Garbage collection follows a kept function's FDE to its LSDA and, once
// per CIE, to the personality routine; the FDEs hang on their code sections.
TEST_F(EhFrameTest, CollectorMarksWhatFdesReach) {
  file_handle e = make_input(
      dir_, "gc.o", "gc.s",
      R"(
  .option norelax
  .section .text.f,"ax",@progbits
f:
  nop
  ret
  .section .text.g,"ax",@progbits
g:
  nop
  ret
  .section .text.pers,"ax",@progbits
pers:
  ret
  .section .gcc_except_table.f,"a",@progbits
lsda_f:
  .4byte 1
  .section .gcc_except_table.g,"a",@progbits
lsda_g:
  .4byte 2
  .section .eh_frame,"a",@progbits
)" +
          cie("cie1", "  .byte 1\n  .asciz \"zPLR\"\n  .byte 1, 0x7c, 1\n  .byte 7, 0x1b\n"
                      "  .4byte pers - .\n  .byte 0x1b, 0x1b\n  .byte 0x0c, 2, 0\n") +
          fde("fde1", "cie1",
              "  .4byte f - .\n  .4byte 4\n  .byte 4\n"
              "  .4byte lsda_f - .\n") +
          fde("fde2", "cie1",
              "  .4byte g - .\n  .4byte 4\n  .byte 4\n"
              "  .4byte lsda_g - .\n"));
  ASSERT_NE(e, nullptr);
  test_link link;
  ASSERT_TRUE(link.add(e.get()));
  asection *eh = zorv_get_section_by_name(e.get(), ".eh_frame");
  elf_reloc_cursor cursor;
  ASSERT_TRUE(_zorv_elf_init_reloc_cursor_for_section(&cursor, &link.info, eh, false));
  _zorv_elf_scan_eh_frame(e.get(), &link.info, eh, &cursor);
  ASSERT_EQ(eh->sec_info_type, SEC_INFO_TYPE_EH_FRAME);
  // A second scan changes nothing.
  _zorv_elf_scan_eh_frame(e.get(), &link.info, eh, &cursor);
  auto section = [&](const char *name) { return zorv_get_section_by_name(e.get(), name); };
  eh_frame_sec_info *info = info_of(e.get());
  for (const char *code : {".text.f", ".text.g"}) {
    eh_cie_fde_record *list = elf_section_data_of(section(code))->fde_list;
    ASSERT_NE(list, nullptr) << code;
    EXPECT_EQ(list->u.next_fde, nullptr) << code;
    EXPECT_EQ(list, &info->records[std::string(code) == ".text.f" ? 1 : 2]) << code;
  }
  EXPECT_EQ(elf_section_data_of(section(".text.pers"))->fde_list, nullptr);

  // The collector does not follow .eh_frame's own relocations.
  elf_tdata(e.get())->eh_frame_section = eh;
  EXPECT_TRUE(_zorv_elf_gc_mark_section_fdes(&link.info, section(".text.f"), eh,
                                             _zorv_elf_gc_mark_hook, &cursor));
  _zorv_elf_fini_reloc_cursor_for_section(&cursor, eh);
  EXPECT_TRUE(section(".gcc_except_table.f")->gc_mark);
  EXPECT_TRUE(section(".text.pers")->gc_mark);
  EXPECT_TRUE(info->records[0].u.cie.gc_marked);
  EXPECT_FALSE(section(".gcc_except_table.g")->gc_mark);
  EXPECT_FALSE(section(".text.g")->gc_mark);
}

// ---------------------------------------------------------------------------
// Position-independent output: absolute pointers become PC-relative

TEST_F(EhFrameTest, SharedLibraryMakesAbsolutePointersRelative) {
  struct row {
    const char *title;
    std::string cie_body;
    std::string fde_body;
    bool adds_fde_enc;
    uint32_t cie_growth, fde_growth;
    std::vector<uint8_t> cie_aug; // the rewritten augmentation string and data
  };
  const row rows[] = {
      {"empty augmentation",
       "  .byte 1\n  .asciz \"\"\n  .byte 1, 0x7c, 1\n  .byte 0x0c, 2, 0\n",
       "  .8byte f\n  .8byte 12\n",
       true,
       4,
       1,
       {'z', 'R', 0, 1, 0x7c, 1, 1, 0x1c}},
      {"zR with absptr",
       "  .byte 1\n  .asciz \"zR\"\n  .byte 1, 0x7c, 1, 1, 0\n  .byte 0x0c, 2, 0\n",
       "  .8byte f\n  .8byte 12\n  .byte 0\n",
       false,
       0,
       0,
       {'z', 'R', 0, 1, 0x7c, 1, 1, 0x1c}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    message_capture messages;
    // The input outlives the link: a shared link makes its dynamic
    // sections in it.
    file_handle e = make_input(dir_, "p.o", "p.s",
                               eh_frame_source(cie("cie1", r.cie_body) +
                                               fde("fde1", "cie1", r.fde_body) + "  .4byte 0\n"));
    ASSERT_NE(e, nullptr);
    test_link link(zorv_link_output_shared);
    ASSERT_TRUE(link.add(e.get()));
    file_handle out = shared_output(link);
    ASSERT_NE(out, nullptr);
    asection *o = chain_eh_frames(link, {e.get()}, out.get());
    EXPECT_EQ(zorv_elf_discard_info(out.get(), &link.info), 1);
    EXPECT_TRUE(messages.messages().empty()) << ::testing::PrintToString(messages.messages());
    eh_frame_sec_info *info = info_of(e.get());
    ASSERT_NE(info, nullptr);
    eh_cie_fde_record *c = &info->records[0];
    eh_cie_fde_record *d = &info->records[1];
    EXPECT_TRUE(c->to_pcrel);
    EXPECT_EQ(bool(c->u.cie.adds_fde_enc), r.adds_fde_enc);
    EXPECT_EQ(bool(c->adds_aug_length), r.adds_fde_enc);
    EXPECT_TRUE(d->to_pcrel);
    // FDEs with 8-byte pointers are 8-byte aligned.
    uint32_t cie_out = (c->size + r.cie_growth + 7) & ~7u;
    EXPECT_EQ(d->out_offset, cie_out);
    asection *s = zorv_get_section_by_name(e.get(), ".eh_frame");
    EXPECT_EQ(s->size, ((cie_out + d->size + r.fde_growth + 3) & ~3u) + 4);
    // The initial location needs no dynamic relocation any more; the range
    // field after it does not move.
    EXPECT_EQ(_zorv_elf_eh_frame_section_offset(link.output.get(), &link.info, s, d->offset + 8),
              ~zorv_vma(1));
    EXPECT_EQ(_zorv_elf_eh_frame_section_offset(link.output.get(), &link.info, s, d->offset + 16),
              d->out_offset + 16);

    // Write it: the relocated contents hold f's address at the location.
    o->vma = 0x2000;
    s->output_offset = 0;
    std::vector<zorv_byte> contents(std::max(s->size, s->rawsize));
    ASSERT_TRUE(zorv_get_section_contents(e.get(), s, contents.data(), 0, s->rawsize));
    const zorv_vma f_address = 0x1000;
    zorv_put_64(e.get(), f_address, contents.data() + d->offset + 8);
    _zorv_elf_write_eh_frame(e.get(), &link.info, s, contents.data());
    const zorv_byte *cb = contents.data();
    EXPECT_EQ(zorv_get_32(e.get(), cb), cie_out - 4);
    EXPECT_EQ(std::vector<uint8_t>(cb + 9, cb + 9 + r.cie_aug.size()), r.cie_aug);
    const zorv_byte *fb = cb + d->out_offset;
    uint32_t fde_out = uint32_t(s->size) - 4 - d->out_offset;
    EXPECT_EQ(zorv_get_32(e.get(), fb), fde_out - 4);
    EXPECT_EQ(zorv_get_32(e.get(), fb + 4), d->out_offset + 4); // back to the CIE at 0
    EXPECT_EQ(zorv_get_64(e.get(), fb + 8), f_address - (0x2000 + d->out_offset + 8));
    EXPECT_EQ(zorv_get_64(e.get(), fb + 16), 12u);
    EXPECT_EQ(fb[24], 0); // the augmentation data length, inserted or kept
    EXPECT_EQ(zorv_get_32(e.get(), cb + s->size - 4), 0u);
  }
}

// A CIE that is rewritten is read again from its relocated bytes. When those
// no longer have the layout the scan found, writing refuses it rather than
// move bytes by lengths read from them.
TEST_F(EhFrameTest, RewritingChecksTheCieAgainstWhatWasScanned) {
  struct row {
    const char *title;
    uint32_t at; // offset in the CIE
    uint8_t value;
  };
  const row rows[] = {
      {"augmentation string no longer ends inside the entry", 9, 'x'},
      {"version 4, with fields the scan did not see", 8, 4},
      {"code alignment running past the entry", 10, 0x81},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    // An empty augmentation: the shared link adds "zR" and its data.
    file_handle e = make_input(
        dir_, "p.o", "p.s",
        eh_frame_source(cie("cie1", "  .byte 1\n  .asciz \"\"\n  .byte 1, 0x7c, 1\n") +
                        fde("fde1", "cie1", "  .8byte f\n  .8byte 12\n") + "  .4byte 0\n"));
    ASSERT_NE(e, nullptr);
    test_link link(zorv_link_output_shared);
    ASSERT_TRUE(link.add(e.get()));
    file_handle out = shared_output(link);
    ASSERT_NE(out, nullptr);
    chain_eh_frames(link, {e.get()}, out.get());
    message_capture messages;
    EXPECT_EQ(zorv_elf_discard_info(out.get(), &link.info), 1);
    eh_frame_sec_info *info = info_of(e.get());
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->records[0].u.cie.adds_fde_enc);
    asection *s = zorv_get_section_by_name(e.get(), ".eh_frame");
    s->output_offset = 0;
    std::vector<zorv_byte> contents(std::max(s->size, s->rawsize));
    ASSERT_TRUE(zorv_get_section_contents(e.get(), s, contents.data(), 0, s->rawsize));
    // The CIE ends in zero padding up to the FDE; from there on no zero
    // byte follows for a while.
    std::fill(contents.begin() + info->records[0].size, contents.end(), zorv_byte(0x81));
    contents[r.at] = r.value;
    zorv_set_error(zorv_error_none);
    EXPECT_FALSE(_zorv_elf_write_eh_frame(e.get(), &link.info, s, contents.data()));
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    EXPECT_EQ(messages.messages(),
              std::vector<std::string>{"p.o(.eh_frame): relocations change the CIE at offset 0; "
                                       "it cannot be rewritten"});
  }
}

// ---------------------------------------------------------------------------
// .eh_frame_hdr

TEST_F(EhFrameTest, HeaderIsDroppedWithoutFrameContent) {
  struct row {
    const char *title;
    unsigned hdr_type;
    std::string entries;
    bool kept;
  };
  const row rows[] = {
      {"terminator only", 1, "  .4byte 0\n", false},
      {"not asked for", 0, cie("cie1", zr_cie) + fde("fde1", "cie1", zr_fde("f", "12")), false},
      {"a CIE and an FDE", 1, cie("cie1", zr_cie) + fde("fde1", "cie1", zr_fde("f", "12")), true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    test_link link;
    link.info.eh_frame_hdr_type = r.hdr_type;
    file_handle e = load(link, "h.o", "h.s", eh_frame_source(r.entries));
    ASSERT_NE(e, nullptr);
    chain_eh_frames(link, {e.get()});
    asection *hdr =
        zorv_make_section_anyway_with_flags(e.get(), ".eh_frame_hdr",
                                            SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS |
                                                SEC_IN_MEMORY | SEC_LINKER_CREATED);
    ASSERT_NE(hdr, nullptr);
    link.htab->eh_info.header_section = hdr;
    EXPECT_TRUE(_zorv_elf_keep_or_drop_eh_frame_hdr(&link.info));
    elf_link_hash_entry *h = link.lookup("__GNU_EH_FRAME_HDR");
    if (r.kept) {
      EXPECT_EQ(link.htab->eh_info.header_section, hdr);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->root.type, zorv_link_hash_defined);
      EXPECT_EQ(h->root.u.def.section, hdr);
      EXPECT_EQ(elf_entry_visibility(h), STV_HIDDEN);
      EXPECT_TRUE(link.htab->eh_info.want_table);
      // Sized at the end of the discard pass: the header and one row.
      EXPECT_EQ(zorv_elf_discard_info(link.output.get(), &link.info), 1);
      EXPECT_EQ(hdr->size, 12u + 8u);
    } else {
      EXPECT_EQ(link.htab->eh_info.header_section, nullptr);
      EXPECT_NE(hdr->flags & SEC_EXCLUDE, 0u);
      EXPECT_TRUE(h == nullptr || h->root.type == zorv_link_hash_new);
    }
  }
}

// In a position-independent output, an FDE encoding that cannot be made
// relative costs the search table, with at most ten warnings and one note.
TEST_F(EhFrameTest, UnconvertibleFdeEncodingSwitchesTheTableOff) {
  message_capture messages;
  file_handle e;
  test_link link(zorv_link_output_shared);
  link.info.eh_frame_hdr_type = 1;
  link.htab->eh_info.want_table = true;
  // The aligned application cannot be made relative.
  std::string entries =
      cie("cie1", "  .byte 1\n  .asciz \"zR\"\n  .byte 1, 0x7c, 1, 1, 0x54\n  .byte 0x0c, 2, 0\n");
  for (int i = 0; i < 12; ++i)
    entries += fde("fde" + std::to_string(i), "cie1", "  .8byte f\n  .8byte 12\n  .byte 0\n");
  e = load(link, "w.o", "w.s", eh_frame_source(entries));
  ASSERT_NE(e, nullptr);
  chain_eh_frames(link, {e.get()});
  zorv_elf_discard_info(link.output.get(), &link.info);
  EXPECT_FALSE(link.htab->eh_info.want_table);
  std::vector<std::string> expected;
  // The counter is per process: earlier tests in this binary print none.
  for (int i = 0; i < 10; ++i)
    expected.push_back("FDE encoding in w.o(.eh_frame) prevents .eh_frame_hdr table being created");
  expected.push_back(
      "further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
  EXPECT_EQ(messages.messages(), expected);
}

// ---------------------------------------------------------------------------
// Whole programs: the discard pass and the final link

// The final link's messages use the front end's own directives (%P, %X):
// they are recorded unformatted.
void raw_printf(const char *format, ...) {
  link_log().push_back(std::string("printf:") + format);
}
const zorv_link_callbacks program_callbacks = [] {
  zorv_link_callbacks c = logging_callbacks;
  c.error_printf = raw_printf;
  c.info_printf = raw_printf;
  return c;
}();

// A static executable linked through the library: inputs are chained into
// output sections by name for the discard pass, then placed as link orders
// at fixed addresses and written by the final link.
struct program_link {
  temp_dir &dir;
  std::string path;
  zorv *output = nullptr;
  zorv_link_info info{};
  elf_link_hash_table *htab = nullptr;
  std::vector<file_handle> inputs;
  std::vector<asection *> order;
  bool closed = false;

  program_link(temp_dir &d, const char *name) : dir(d), path(d.path(name)) {
    link_log().clear();
    zorv_clear_error();
    EXPECT_TRUE(zorv_already_linked_table_init());
    output = zorv_openw(path.c_str(), "elf64-littleriscv");
    EXPECT_NE(output, nullptr);
    EXPECT_TRUE(zorv_set_format(output, zorv_object));
    EXPECT_TRUE(output->target->set_arch_mach(output, zorv_arch_riscv, 164));
    info.output_type = zorv_link_output_executable;
    info.callbacks = &program_callbacks;
    info.output_zorv = output;
    info.resolve_section_groups = 1;
    info.max_cache_size = -1;
    info.eh_frame_hdr_type = 1;
    info.input_zorvs_tail = &info.input_zorvs;
    info.hash = output->target->link_hash_table_create(output);
    EXPECT_NE(info.hash, nullptr);
    htab = elf_hash_table(&info);
    output->flags |= FILE_EXEC | FILE_D_PAGED;
  }
  ~program_link() {
    if (!closed && output != nullptr) zorv_close_all_done(output);
    zorv_already_linked_table_free();
  }

  zorv *add(const std::string &object) {
    file_handle f = open_input(object, object.substr(object.rfind('/') + 1));
    if (f == nullptr) return nullptr;
    zorv *input = f.get();
    *info.input_zorvs_tail = input;
    info.input_zorvs_tail = &input->link.next;
    inputs.push_back(std::move(f));
    EXPECT_TRUE(zorv_elf_link_add_symbols(input, &info));
    for (asection *s = input->sections; s != nullptr; s = s->next)
      _zorv_elf_section_already_linked(input, s, &info);
    EXPECT_TRUE(_zorv_elf_link_check_relocs(input, &info));
    return input;
  }

  // The linker-made .eh_frame_hdr input, as the front end makes it.
  void want_header() {
    asection *hdr =
        zorv_make_section_anyway_with_flags(info.input_zorvs, ".eh_frame_hdr",
                                            SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS |
                                                SEC_IN_MEMORY | SEC_LINKER_CREATED);
    ASSERT_NE(hdr, nullptr);
    hdr->alignment_power = 2;
    htab->eh_info.header_section = hdr;
  }

  static const char *output_name(const asection *isec) {
    static const std::pair<const char *, const char *> rules[] = {
        {".text", ".text"},         {".rodata", ".rodata"},
        {".srodata", ".rodata"},    {".eh_frame_hdr", ".eh_frame_hdr"},
        {".eh_frame", ".eh_frame"}, {".data", ".data"},
        {".sdata", ".data"},        {".bss", ".bss"},
        {".sbss", ".bss"}};
    if ((isec->flags & (SEC_EXCLUDE | SEC_GROUP)) != 0 || isec->output_section != nullptr)
      return nullptr;
    for (const auto &[prefix, out] : rules)
      if (strncmp(isec->name, prefix, strlen(prefix)) == 0) return out;
    return nullptr;
  }

  // Chains every input section into its output section (the order of the
  // rules), the rest to the absolute section.
  void chain() {
    const char *outputs[] = {".text", ".rodata", ".eh_frame_hdr", ".eh_frame", ".data", ".bss"};
    for (const char *name : outputs) {
      asection **tail = nullptr;
      for (zorv *in = info.input_zorvs; in != nullptr; in = in->link.next)
        for (asection *isec = in->sections; isec != nullptr; isec = isec->next) {
          const char *out = output_name(isec);
          if (out == nullptr || strcmp(out, name) != 0) continue;
          if (tail == nullptr) {
            asection *o = zorv_make_section_with_flags(
                output, name,
                isec->flags &
                    (SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_DATA | SEC_HAS_CONTENTS));
            ASSERT_NE(o, nullptr);
            o->use_rela = 1;
            order.push_back(o);
            tail = &o->map_head.s;
          }
          isec->output_section = order.back();
          // The output section's alignment is known before the discard
          // pass, which pads the pieces of .eh_frame to it.
          if (isec->alignment_power > order.back()->alignment_power)
            order.back()->alignment_power = isec->alignment_power;
          *tail = isec;
          tail = &isec->map_head.s;
          *tail = nullptr;
        }
    }
    for (zorv *in = info.input_zorvs; in != nullptr; in = in->link.next)
      for (asection *isec = in->sections; isec != nullptr; isec = isec->next)
        if (isec->output_section == nullptr) isec->output_section = zorv_abs_section_ptr;
  }

  // Link orders at fixed addresses from 0x11000, writable sections on the
  // next page, then the segment map.
  void place() {
    zorv_vma cursor = 0x11000;
    bool writable = false;
    for (asection *o : order) {
      asection *first = o->map_head.s;
      o->map_head.link_order = nullptr;
      o->map_tail.link_order = nullptr;
      o->size = 0;
      for (asection *isec = first, *next; isec != nullptr; isec = next) {
        next = isec->map_head.s;
        isec->map_head.s = nullptr;
        if ((isec->flags & SEC_EXCLUDE) != 0) continue;
        zorv_vma a = zorv_vma(1) << isec->alignment_power;
        if (isec->alignment_power > o->alignment_power) o->alignment_power = isec->alignment_power;
        zorv_vma offset = (o->size + a - 1) & ~(a - 1);
        isec->output_offset = offset;
        zorv_link_order *lo = zorv_new_link_order(output, o);
        ASSERT_NE(lo, nullptr);
        lo->type = zorv_link_order_indirect;
        lo->offset = offset;
        lo->size = isec->size;
        lo->u.indirect.section = isec;
        o->size = offset + isec->size;
      }
      if (!writable && (o->flags & SEC_READONLY) == 0) {
        writable = true;
        cursor = ((cursor + 0xfff) & ~zorv_vma(0xfff)) + 0x1000;
      }
      zorv_vma a = zorv_vma(1) << o->alignment_power;
      cursor = (cursor + a - 1) & ~(a - 1);
      o->vma = o->lma = cursor;
      if ((o->flags & SEC_HAS_CONTENTS) != 0 || (o->flags & SEC_ALLOC) != 0) cursor += o->size;
    }
    EXPECT_TRUE(_zorv_elf_build_segment_map(output, &info, nullptr));
  }

  bool finish(const char *entry) {
    elf_link_hash_entry *h = elf_link_hash_lookup(htab, entry, false, false, true);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return false;
    asection *s = h->root.u.def.section;
    zorv_set_start_address(output, h->root.u.def.value + s->output_offset + s->output_section->vma);
    bool ok = output->target->final_link(output, &info);
    closed = true;
    if (!ok) {
      zorv_close_all_done(output);
      return false;
    }
    return zorv_close(output);
  }
};

const char *const start_source = R"(
  .text
  .globl _start
_start:
  call main
  li a7, 93
  ecall
)";

std::string tool_output(const std::string &command) {
  elf_fixture::command_result r = run(command + " 2>&1");
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return r.output;
}

elf_fixture::section_header_view section_header(const std::string &path, const std::string &name) {
  for (const auto &h : elf_fixture::read_section_headers(path))
    if (h.name == name) return h;
  ADD_FAILURE() << "no section " << name << " in " << path;
  return {};
}

std::string section_bytes(const std::string &path, const std::string &name) {
  elf_fixture::section_header_view h = section_header(path, name);
  return elf_fixture::read_file(path).substr(h.offset, h.size);
}

uint64_t symbol_address(const std::string &path, const std::string &name) {
  std::istringstream in(tool_output("llvm-nm-19 '" + path + "'"));
  std::string value, type, sym;
  while (in >> value >> type >> sym)
    if (sym == name) return std::stoull(value, nullptr, 16);
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

// Two objects from the compiler with identical CIEs: the program keeps one
// CIE, an FDE per function at the function's address, and a sorted search
// table that points at them; it still runs.
TEST_F(EhFrameTest, ProgramWithSearchTable) {
  const std::string flags = "-O1 -fno-pic -funwind-tables -ffreestanding";
  std::string a = compile(dir_, "a.c",
                          "int twice(int);\nint add_one(int);\n"
                          "int main(void) { return add_one(twice(20)) + 1; }\n",
                          flags);
  std::string b = compile(dir_, "b.c",
                          "int add_one(int x) { return x + 1; }\n"
                          "int twice(int x) { return x * 2; }\n",
                          flags);
  std::string s = compile(dir_, "start.s", start_source);
  program_link link(dir_, "prog");
  ASSERT_NE(link.add(s), nullptr);
  ASSERT_NE(link.add(b), nullptr);
  ASSERT_NE(link.add(a), nullptr);
  link.want_header();
  link.chain();
  ASSERT_TRUE(_zorv_elf_keep_or_drop_eh_frame_hdr(&link.info));
  ASSERT_GE(zorv_elf_discard_info(link.output, &link.info), 0);
  link.place();
  ASSERT_TRUE(link.finish("_start")) << zorv_error_message(zorv_get_error());

  if (have_tool("qemu-riscv64")) {
    elf_fixture::command_result r =
        run("chmod +x '" + link.path + "' && qemu-riscv64 '" + link.path + "'");
    EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.output;
  }

  // One CIE; each FDE covers its function.
  std::string frames = tool_output("llvm-dwarfdump-19 --eh-frame '" + link.path + "'");
  size_t cies = 0;
  std::map<uint64_t, uint64_t> fdes; // start -> end
  std::istringstream in(frames);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" CIE") != std::string::npos && line.find("FDE") == std::string::npos) ++cies;
    size_t pc = line.find("pc=");
    if (line.find("FDE") != std::string::npos && pc != std::string::npos) {
      std::string range = line.substr(pc + 3);
      fdes[std::stoull(range.substr(0, range.find("...")), nullptr, 16)] =
          std::stoull(range.substr(range.find("...") + 3), nullptr, 16);
    }
  }
  EXPECT_EQ(cies, 1u) << frames;
  ASSERT_EQ(fdes.size(), 3u) << frames;
  for (const char *function : {"main", "twice", "add_one"}) {
    uint64_t address = symbol_address(link.path, function);
    EXPECT_EQ(fdes.count(address), 1u) << function << "\n" << frames;
  }

  // The search table: header, count and rows sorted by location, each row
  // pointing at an FDE of that location.
  std::string hdr = section_bytes(link.path, ".eh_frame_hdr");
  elf_fixture::section_header_view hdr_view = section_header(link.path, ".eh_frame_hdr");
  elf_fixture::section_header_view eh_view = section_header(link.path, ".eh_frame");
  ASSERT_EQ(hdr.size(), 12u + 8u * 3);
  auto word = [&](size_t at) {
    uint32_t v;
    memcpy(&v, hdr.data() + at, 4);
    return int64_t(int32_t(v));
  };
  EXPECT_EQ(std::vector<uint8_t>(hdr.begin(), hdr.begin() + 4),
            (std::vector<uint8_t>{1, 0x1b, 0x03, 0x3b}));
  EXPECT_EQ(int64_t(hdr_view.address) + 4 + word(4), int64_t(eh_view.address));
  EXPECT_EQ(word(8), 3);
  std::string eh = section_bytes(link.path, ".eh_frame");
  int64_t previous = -1;
  for (size_t i = 0; i < 3; ++i) {
    int64_t start = int64_t(hdr_view.address) + word(12 + 8 * i);
    int64_t fde = int64_t(hdr_view.address) + word(16 + 8 * i);
    EXPECT_GT(start, previous);
    previous = start;
    EXPECT_EQ(fdes.count(uint64_t(start)), 1u) << std::hex << start;
    // The FDE's initial location, pc-relative, names the same code.
    size_t at = size_t(fde - int64_t(eh_view.address));
    ASSERT_LT(at + 12, eh.size());
    int32_t rel;
    memcpy(&rel, eh.data() + at + 8, 4);
    EXPECT_EQ(fde + 8 + rel, start);
  }
  EXPECT_EQ(symbol_address(link.path, "__GNU_EH_FRAME_HDR"), hdr_view.address);
  EXPECT_NE(
      tool_output("llvm-readelf-19 --program-headers '" + link.path + "'").find("GNU_EH_FRAME"),
      std::string::npos);
}

// A kept header without any FDE still carries a table: of no rows.
TEST_F(EhFrameTest, HeaderWithoutFdesHasAnEmptyTable) {
  std::string e = compile(dir_, "c.s",
                          std::string("  .text\n  .globl _start\n_start:\n  ret\n"
                                      "  .section .eh_frame,\"a\",@progbits\n") +
                              cie("cie1", zr_cie));
  program_link link(dir_, "empty");
  ASSERT_NE(link.add(e), nullptr);
  link.want_header();
  link.chain();
  ASSERT_TRUE(_zorv_elf_keep_or_drop_eh_frame_hdr(&link.info));
  ASSERT_GE(zorv_elf_discard_info(link.output, &link.info), 0);
  link.place();
  ASSERT_TRUE(link.finish("_start")) << zorv_error_message(zorv_get_error());
  std::string hdr = section_bytes(link.path, ".eh_frame_hdr");
  ASSERT_EQ(hdr.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(hdr.begin(), hdr.begin() + 4),
            (std::vector<uint8_t>{1, 0x1b, 0x03, 0x3b}));
  EXPECT_EQ(std::vector<uint8_t>(hdr.begin() + 8, hdr.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// Overlapping code ranges make the table useless: the link fails with the
// message, equal starts sorted shorter first.
TEST_F(EhFrameTest, OverlappingFdesFailTheLink) {
  message_capture messages;
  std::string e = compile(
      dir_, "o.s",
      std::string("  .option norelax\n  .text\n  .globl _start\n_start:\n  nop\n  nop\n  nop\n"
                  "  nop\n  .section .eh_frame,\"a\",@progbits\n") +
          cie("cie1", zr_cie) + fde("fde1", "cie1", zr_fde("_start", "16")) +
          fde("fde2", "cie1", zr_fde("_start", "8")) + "  .4byte 0\n");
  program_link link(dir_, "overlap");
  ASSERT_NE(link.add(e), nullptr);
  link.want_header();
  link.chain();
  ASSERT_TRUE(_zorv_elf_keep_or_drop_eh_frame_hdr(&link.info));
  ASSERT_GE(zorv_elf_discard_info(link.output, &link.info), 0);
  link.place();
  EXPECT_FALSE(link.finish("_start"));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  EXPECT_NE(std::find(messages.messages().begin(), messages.messages().end(),
                      ".eh_frame_hdr refers to overlapping FDEs"),
            messages.messages().end())
      << ::testing::PrintToString(messages.messages());
}

} // namespace
