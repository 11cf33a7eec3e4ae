// .sframe merging: inputs assembled by llvm-mc-19 from hand-written SFrame
// sections (one PC-relative relocation per FDE start field),
// read and edited by the discard pass, merged into the link's encoder and
// written into the output section.
#include "elflink_fixture.h"

#include "objfile/elflink/elf-sframe.h"
#include "objfile/elflink/elflink-discard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace elflink_fixture;

// Input to sframe_source for one function descriptor entry (FDE) and its rows. The name has to be
// f, g or h, the only functions the generated assembly defines; any other would leave the
// relocation against an undefined symbol.
struct fde_src {
  std::string function; // its start field is PC-relative to this function
  unsigned size;
  // The byte count of a row is taken from its commas, so an operand must not contain a comma of
  // its own and a row must not be empty.
  std::vector<std::string> fres; // ".byte" operands of each FRE (type 0)
};

// A .sframe section of version `version`, ABI byte `abi`, FRE type 0.
std::string sframe_source(const std::vector<fde_src> &fdes, int abi = 3, int version = 2,
                          int fixed_ra = 0) {
  // Each function gets its own text section, so a test can discard the code of one FDE and leave
  // the others in place.
  std::string s = R"(
  .option norelax
  .section .text.f,"ax",@progbits
f:
  nop
  nop
  ret
  .section .text.g,"ax",@progbits
g:
  nop
  ret
  .section .text.h,"ax",@progbits
h:
  ret
  .section .sframe,"a",@progbits
  .2byte 0xdee2
)";
  // The header stores the totals ahead of the data, so they are summed first. For three_fdes that
  // is 4 rows and 3 + 4 + 3 + 3 = 13 row bytes.
  unsigned nfres = 0, fre_len = 0;
  for (const fde_src &f : fdes)
    for (const std::string &r : f.fres) {
      ++nfres;
      fre_len += unsigned(std::count(r.begin(), r.end(), ',')) + 1;
    }
  // These six bytes complete the eight that start with the two-byte magic. With the five words
  // that follow, the header is 28 bytes, the base of the field offsets used throughout the tests.
  s += "  .byte " + std::to_string(version) + ", 1, " + std::to_string(abi) + ", 0, " +
       std::to_string(fixed_ra) + ", 0\n";
  // The last two words are subsection offsets counted from the end of the header: the FDEs start
  // at 0 and the rows follow them, 20 bytes per FDE. Three FDEs put the rows at 60.
  s += "  .4byte " + std::to_string(fdes.size()) + ", " + std::to_string(nfres) + ", " +
       std::to_string(fre_len) + ", 0, " + std::to_string(fdes.size() * 20) + "\n";
  // Running offset of an FDE's first row within the row subsection. For three_fdes it is 0 for f,
  // 7 for g and 10 for h.
  unsigned fre_off = 0;
  for (const fde_src &f : fdes) {
    // The .reloc applies to the current position, so it has to come directly before the zero word
    // that is the start field. The entry adds up to 20 bytes: four words, two single bytes and two
    // bytes of padding.
    s += "  .reloc ., R_RISCV_32_PCREL, " + f.function + "\n  .4byte 0\n  .4byte " +
         std::to_string(f.size) + ", " + std::to_string(fre_off) + ", " +
         std::to_string(f.fres.size()) + "\n  .byte 0, 0\n  .2byte 0\n";
    for (const std::string &r : f.fres)
      fre_off += unsigned(std::count(r.begin(), r.end(), ',')) + 1;
  }
  // Rows are emitted in the same order in which fre_off was advanced; another order would make the
  // stored offsets point at the wrong rows.
  for (const fde_src &f : fdes)
    for (const std::string &r : f.fres)
      s += "  .byte " + r + "\n";
  return s;
}

// Three functions: f (two rows), g (one), h (one).
std::vector<fde_src> three_fdes() {
  // Sizes count four bytes per instruction, so f with three instructions is 12. Only f has two
  // rows, which lets a test recognise it by row count after sorting.
  return {{"f", 12, {"0, 0x03, 16", "4, 0x05, 32, -8"}},
          {"g", 8, {"0, 0x03, 16"}},
          {"h", 4, {"0, 0x03, 0"}}};
}

// Shared steps for the tests: load assembles an input, chain attaches its .sframe to an output
// section, the discard pass reads it, relocated supplies patched contents for the merge, and
// merged decodes the result. A test ends with release, and frees the encoder itself unless the
// write function has already done so.
class SframeMergeTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "clang-19, clang++-19 and llvm-mc-19 are needed";
  }
  // Frees the decoders that no merge consumed; called while the inputs
  // are still open.
  void release() {
    // A section that was rejected or never read does not have the SFRAME type, so its sec_info is
    // not touched. A merged section keeps the type but has a null decoder, which the free function
    // accepts.
    for (asection *s : read_)
      if (s->sec_info_type == SEC_INFO_TYPE_SFRAME) {
        auto *rec = static_cast<sframe_sec_info *>(elf_section_data_of(s)->sec_info);
        sframe_decoder_free(&rec->decoder);
      }
    // The pointers refer to sections owned by the input files, so they must not outlive the file
    // handles of the test body.
    read_.clear();
  }

  // Returns null when the input could not be made, so callers assert on the handle before they use
  // its sections.
  file_handle load(test_link &link, const std::string &name, const std::string &source) {
    file_handle f = make_input(dir_, name, name + ".s", source);
    if (f != nullptr) EXPECT_TRUE(link.add(f.get())) << name;
    return f;
  }

  // The output .sframe fed by the inputs' .sframe sections in order.
  asection *chain(test_link &link, const std::vector<zorv *> &inputs, zorv *output = nullptr) {
    // Tests that write the section pass a real output file; the others use the link's own output.
    zorv *out = output != nullptr ? output : link.output.get();
    if (out->format != zorv_object) EXPECT_TRUE(zorv_set_format(out, zorv_object));
    asection *o = zorv_get_section_by_name(out, ".sframe");
    if (o == nullptr)
      o = zorv_make_section_with_flags(out, ".sframe",
                                       SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS);
    EXPECT_NE(o, nullptr);
    o->output_section = o;
    // tail points at the link to fill in next, first the output section's head and then each
    // input's own link. The first input needs no special case, and an empty list ends up as a null
    // head.
    asection **tail = &o->map_head.s;
    zorv_vma offset = 0;
    for (zorv *in : inputs) {
      asection *s = zorv_get_section_by_name(in, ".sframe");
      if (s == nullptr) continue;
      s->output_section = o;
      // Inputs are packed without alignment padding. The section from three_fdes is 28 + 60 + 13 =
      // 101 bytes, so a second input starts at 101.
      s->output_offset = offset;
      offset += s->size;
      *tail = s;
      tail = &s->map_head.s;
      read_.push_back(s);
    }
    *tail = nullptr;
    o->size = offset;
    return o;
  }

  // From here on the output section lists its inputs through link orders,
  // as during the final link.
  void to_link_orders(asection *o) {
    // The list is collected before map_head is switched to link orders, because afterwards the
    // output section no longer leads to its first input.
    std::vector<asection *> inputs;
    for (asection *i = o->map_head.s; i != nullptr; i = i->map_head.s)
      inputs.push_back(i);
    // The vector gets its full size before addresses are taken, since growing it later would
    // invalidate the next pointers. It is a member so that the orders outlive this call.
    orders_.assign(inputs.size(), zorv_link_order{});
    for (size_t k = 0; k < inputs.size(); ++k) {
      orders_[k].type = zorv_link_order_indirect;
      orders_[k].u.indirect.section = inputs[k];
      orders_[k].next = k + 1 < inputs.size() ? &orders_[k + 1] : nullptr;
    }
    o->map_head.link_order = orders_.empty() ? nullptr : &orders_[0];
  }

  // Null means the discard pass did not accept the section, or the input has none. The type is
  // checked first because sec_info is only a sframe_sec_info under that type.
  static sframe_sec_info *record_of(zorv *in) {
    asection *s = zorv_get_section_by_name(in, ".sframe");
    if (s == nullptr || s->sec_info_type != SEC_INFO_TYPE_SFRAME) return nullptr;
    return static_cast<sframe_sec_info *>(elf_section_data_of(s)->sec_info);
  }

  // The section's contents with each FDE start field holding `values[i]`,
  // as the final link's relocation would leave them.
  static std::vector<zorv_byte> relocated(zorv *in, const std::vector<int32_t> &values) {
    // Start fields sit at 28 + 20 * i, so three values land at 28, 48 and 68. This changes only
    // the returned copy; values must not outnumber the section's FDEs.
    asection *s = zorv_get_section_by_name(in, ".sframe");
    std::vector<zorv_byte> c(s->size);
    EXPECT_TRUE(zorv_get_section_contents(in, s, c.data(), 0, s->size));
    for (size_t i = 0; i < values.size(); ++i)
      zorv_put_le32(uint32_t(values[i]), c.data() + 28 + 20 * i);
    return c;
  }

  // Starts and row counts of the encoder's image, decoded back.
  static std::vector<std::pair<int32_t, uint32_t>> merged(test_link &link) {
    std::vector<std::pair<int32_t, uint32_t>> out;
    int err = 0;
    size_t size = 0;
    // A null image gives an empty result. The encoder is left in place, so a test can still write
    // the output section or free the encoder afterwards.
    char *image = sframe_encoder_write_sframe(link.htab->sframe_info.encoder, &size, &err);
    if (image == nullptr) return out;
    sframe_decoder_ctx *d = sframe_decode(image, size, &err);
    EXPECT_NE(d, nullptr);
    for (uint32_t i = 0; i < sframe_decoder_num_fdes(d); ++i) {
      uint32_t n = 0, fsize = 0;
      int32_t start = 0;
      uint8_t info = 0, rep = 0;
      EXPECT_EQ(sframe_decoder_get_fde(d, i, &n, &fsize, &start, &info, &rep), 0);
      out.emplace_back(start, n);
    }
    sframe_decoder_free(&d);
    return out;
  }

  temp_dir dir_;
  // Input sections that chain attached, kept so that release can find their decoders.
  std::vector<asection *> read_;
  std::vector<zorv_link_order> orders_;
};

// Checks the pairing on which later steps depend: FDE i is tied to relocation i at offset 28 + 20
// * i, here 28, 48 and 68, and nothing is marked discarded while all code is kept.
TEST_F(SframeMergeTest, DiscardPassRecordsOneRelocationPerFde) {
  message_capture messages;
  test_link link;
  file_handle a = load(link, "a.o", sframe_source(three_fdes()));
  ASSERT_NE(a, nullptr);
  chain(link, {a.get()});
  EXPECT_GE(zorv_elf_discard_info(link.output.get(), &link.info), 0);
  EXPECT_TRUE(messages.messages().empty()) << ::testing::PrintToString(messages.messages());
  sframe_sec_info *rec = record_of(a.get());
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->fde_count, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rec->func_info[i].reloc_offset, 28 + 20 * i);
    EXPECT_EQ(rec->func_info[i].reloc_index, i);
    EXPECT_EQ(rec->func_info[i].discarded, 0);
  }
  // The pass also stores the output section in the output's private data.
  EXPECT_EQ(elf_tdata(link.output.get())->output_part->sframe_section,
            zorv_get_section_by_name(link.output.get(), ".sframe"));
  release();
}

// Only g's FDE may go. Its field value 0x777 must not show up in the result, and f must keep its
// two rows.
TEST_F(SframeMergeTest, FdeOfCollectedCodeIsDroppedWithItsRows) {
  message_capture messages;
  test_link link;
  file_handle a = load(link, "a.o", sframe_source(three_fdes()));
  ASSERT_NE(a, nullptr);
  // g's section was removed by garbage collection.
  zorv_get_section_by_name(a.get(), ".text.g")->output_section = zorv_abs_section_ptr;
  chain(link, {a.get()});
  EXPECT_GE(zorv_elf_discard_info(link.output.get(), &link.info), 0);
  sframe_sec_info *rec = record_of(a.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->func_info[0].discarded, 0);
  EXPECT_NE(rec->func_info[1].discarded, 0);
  EXPECT_EQ(rec->func_info[2].discarded, 0);

  // Rebased starts: field value + field offset + the section's output offset.
  asection *s = zorv_get_section_by_name(a.get(), ".sframe");
  // A nonzero output offset makes its share of the rebased start visible; at 0 a merge that left
  // it out would still pass.
  s->output_offset = 0x40;
  std::vector<zorv_byte> c = relocated(a.get(), {-0x1000, 0x777, -0x900});
  ASSERT_TRUE(_zorv_elf_sframe_merge_input(link.output.get(), &link.info, s, c.data()));
  // A successful merge takes the decoder over and clears the pointer, which keeps release from
  // freeing it again.
  EXPECT_EQ(rec->decoder, nullptr);
  // Offsets are those of the field in the input, so h still counts from 68 although g before it
  // was dropped. The starts are -4096 + 28 + 64 = -4004 and -2304 + 68 + 64 = -2172.
  std::vector<std::pair<int32_t, uint32_t>> want = {{-0x1000 + 28 + 0x40, 2},
                                                    {-0x900 + 68 + 0x40, 1}};
  EXPECT_EQ(merged(link), want);
  EXPECT_TRUE(messages.messages().empty()) << ::testing::PrintToString(messages.messages());
  // Nothing wrote the output section here, so the encoder is still held by the link and is freed
  // by the test.
  sframe_encoder_free(&link.htab->sframe_info.encoder);
  release();
}

// Runs the same two inputs through both link kinds. The values given to a, 500, 100 and 300, are
// out of order on purpose, so input order and sorted order differ.
TEST_F(SframeMergeTest, InputsMergeSortedAndRelocatableKeepsStarts) {
  for (bool relocatable : {false, true}) {
    SCOPED_TRACE(relocatable ? "relocatable" : "executable");
    message_capture messages;
    test_link link(relocatable ? zorv_link_output_relocatable : zorv_link_output_executable);
    file_handle a = load(link, "a.o", sframe_source(three_fdes()));
    file_handle b = load(link, "b.o", sframe_source({{"h", 4, {"0, 0x03, 8"}}}));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A real output file, so the merged section can be written.
    file_handle out(zorv_openw(dir_.path("out").c_str(), "elf64-littleriscv"));
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
    // The link's output must be switched before chain and the discard pass run, so that they and
    // the later write agree on one file.
    link.info.output_zorv = out.get();
    asection *o = chain(link, {a.get(), b.get()}, out.get());
    EXPECT_GE(zorv_elf_discard_info(out.get(), &link.info), 0);
    to_link_orders(o);
    asection *sa = zorv_get_section_by_name(a.get(), ".sframe");
    asection *sb = zorv_get_section_by_name(b.get(), ".sframe");
    std::vector<zorv_byte> ca = relocated(a.get(), {500, 100, 300});
    std::vector<zorv_byte> cb = relocated(b.get(), {-50});
    ASSERT_TRUE(_zorv_elf_sframe_merge_input(out.get(), &link.info, sa, ca.data()));
    ASSERT_TRUE(_zorv_elf_sframe_merge_input(out.get(), &link.info, sb, cb.data()));
    std::vector<std::pair<int32_t, uint32_t>> got = merged(link);
    if (relocatable) {
      // The decoded fields as the assembler left them (0 before relocation).
      ASSERT_EQ(got.size(), 4u);
      for (auto &g : got)
        EXPECT_EQ(g.first, 0);
    } else {
      // b's offset is read back instead of written as a constant. With the 101 that chain assigns,
      // its start is -50 + 28 + 101 = 79, which sorts ahead of a's 148, 368 and 528.
      int32_t bo = int32_t(sb->output_offset);
      std::vector<std::pair<int32_t, uint32_t>> want = {
          {-50 + 28 + bo, 1}, {100 + 48, 1}, {300 + 68, 1}, {500 + 28, 2}};
      EXPECT_EQ(got, want);
    }

    // The written section replaces the output's contents; in a final link
    // its header size follows the image.
    bool ok = _zorv_elf_sframe_write_output(out.get(), &link.info);
    // Writing gives up the encoder; this is checked before the result, and no free is needed in
    // this test.
    EXPECT_EQ(link.htab->sframe_info.encoder, nullptr);
    EXPECT_TRUE(ok);
    if (ok) {
      // Header, four FDEs, four rows of three bytes and f's second row of four: 28 + 80 + 12 + 4 =
      // 124. The row bytes are carried over without padding.
      EXPECT_EQ(o->size, 28u + 4 * 20 + 4 * 3 + 4);
      if (!relocatable) EXPECT_EQ(elf_section_data_of(o)->this_hdr.sh_size, o->size);
    }
    EXPECT_TRUE(messages.messages().empty()) << ::testing::PrintToString(messages.messages());
    release();
  }
}

// Each case changes one property of b against a, so exactly one message is expected. The first
// input merges and sets the terms; the second is refused.
TEST_F(SframeMergeTest, MismatchedInputsStopTheMergeWithTheirMessage) {
  struct {
    const char *what;
    int abi, version;
    const char *message;
  } cases[] = {
      {"other abi", 2, 2, "input SFrame sections with different abi prevent .sframe generation"},
      {"version 1", 3, 1,
       "input SFrame sections with different format versions prevent .sframe generation"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    message_capture messages;
    test_link link;
    file_handle a = load(link, "a.o", sframe_source(three_fdes()));
    file_handle b = load(link, "b.o", sframe_source({{"h", 4, {"0, 0x03, 8"}}}, c.abi, c.version));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    asection *o = chain(link, {a.get(), b.get()});
    EXPECT_GE(zorv_elf_discard_info(link.output.get(), &link.info), 0);
    to_link_orders(o);
    asection *sa = zorv_get_section_by_name(a.get(), ".sframe");
    asection *sb = zorv_get_section_by_name(b.get(), ".sframe");
    std::vector<zorv_byte> ca = relocated(a.get(), {1, 2, 3});
    std::vector<zorv_byte> cb = relocated(b.get(), {4});
    EXPECT_TRUE(_zorv_elf_sframe_merge_input(link.output.get(), &link.info, sa, ca.data()));
    EXPECT_FALSE(_zorv_elf_sframe_merge_input(link.output.get(), &link.info, sb, cb.data()));
    EXPECT_EQ(messages.messages(), std::vector<std::string>{c.message});
    // The failed link keeps no decoder.
    EXPECT_EQ(record_of(b.get())->decoder, nullptr);
    // The first input decided the output's ABI byte and fixed offsets.
    EXPECT_EQ(sframe_encoder_abi_arch(link.htab->sframe_info.encoder), 3);
    // The refused merge leaves the encoder with a's data in place, so it still has to be freed.
    sframe_encoder_free(&link.htab->sframe_info.encoder);
    release();
  }
}

// A damaged section costs the link its .sframe data but is not an error for the discard pass,
// which still returns a non-negative result. An empty section is passed over silently.
TEST_F(SframeMergeTest, DamagedOrEmptyInputsAreNotRead) {
  struct {
    const char *what;
    std::string source;
    std::vector<std::string> messages;
  } cases[] = {
      {"header cut short",
       "  .section .sframe,\"a\",@progbits\n  .2byte 0xdee2\n  .byte 2, 1\n",
       {"error in a.o(.sframe); no .sframe will be created"}},
      {"bad magic",
       "  .section .sframe,\"a\",@progbits\n  .2byte 0x1234\n  .byte 2, 1, 3, 0, 0, 0\n"
       "  .4byte 0, 0, 0, 0, 0\n",
       {"error in a.o(.sframe); no .sframe will be created"}},
      {"empty section", "  .section .sframe,\"a\",@progbits\n", {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    message_capture messages;
    test_link link;
    file_handle a = load(link, "a.o", c.source);
    ASSERT_NE(a, nullptr);
    chain(link, {a.get()});
    EXPECT_GE(zorv_elf_discard_info(link.output.get(), &link.info), 0);
    EXPECT_EQ(messages.messages(), c.messages);
    // With the type left at NONE there is no record, so the release below has nothing to free for
    // this input.
    EXPECT_EQ(zorv_get_section_by_name(a.get(), ".sframe")->sec_info_type, SEC_INFO_TYPE_NONE);
    release();
  }

  // A section in a discarded output section is not read, without a message.
  message_capture messages;
  test_link link;
  file_handle a = load(link, "a.o", sframe_source(three_fdes()));
  ASSERT_NE(a, nullptr);
  chain(link, {a.get()});
  asection *s = zorv_get_section_by_name(a.get(), ".sframe");
  // Set after chain, which assigns output_section itself and would overwrite the discard mark.
  s->output_section = zorv_abs_section_ptr;
  elf_reloc_cursor cursor;
  ASSERT_TRUE(_zorv_elf_init_reloc_cursor_for_section(&cursor, &link.info, s, false));
  // The reader is called directly to see its own return value. The cursor has to be set up for
  // this section before the call and released after it.
  EXPECT_FALSE(_zorv_elf_sframe_read_input(a.get(), &link.info, s, &cursor));
  _zorv_elf_fini_reloc_cursor_for_section(&cursor, s);
  EXPECT_TRUE(messages.messages().empty());
  EXPECT_EQ(s->sec_info_type, SEC_INFO_TYPE_NONE);
  release();
}

// Relocation i belongs to FDE i; an FDE left without one is reported as an
// inconsistency of this module and dropped rather than placed from a guess.
TEST_F(SframeMergeTest, FdeWithoutRelocationIsReportedAndDropped) {
  message_capture messages;
  test_link link;
  std::string source = sframe_source(three_fdes());
  const std::string g_reloc = "  .reloc ., R_RISCV_32_PCREL, g\n";
  ASSERT_NE(source.find(g_reloc), std::string::npos);
  // Only the relocation line goes; the zero start field stays, so the section still has three FDEs
  // but two relocations.
  source.erase(source.find(g_reloc), g_reloc.size());
  file_handle a = load(link, "a.o", source);
  ASSERT_NE(a, nullptr);
  chain(link, {a.get()});
  EXPECT_GE(zorv_elf_discard_info(link.output.get(), &link.info), 0);
  ASSERT_EQ(messages.messages().size(), 1u);
  // Only the fixed parts of the text are compared, so the test does not depend on the line number
  // after the file name.
  EXPECT_TRUE(messages.messages()[0].starts_with("ZORV ") &&
              messages.messages()[0].find(" assertion fail elf-sframe:") != std::string::npos)
      << messages.messages()[0];
  sframe_sec_info *rec = record_of(a.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->func_info[0].discarded, 0);
  EXPECT_EQ(rec->func_info[1].discarded, 0);
  // Pairing is by index: relocation 0 goes to f, and relocation 1, written for h, goes to g's FDE.
  // The third FDE is therefore the one left over, although g's relocation was the one removed.
  EXPECT_NE(rec->func_info[2].discarded, 0);
  asection *s = zorv_get_section_by_name(a.get(), ".sframe");
  std::vector<zorv_byte> c = relocated(a.get(), {10, 20, 30});
  ASSERT_TRUE(_zorv_elf_sframe_merge_input(link.output.get(), &link.info, s, c.data()));
  EXPECT_EQ(merged(link).size(), 2u);
  sframe_encoder_free(&link.htab->sframe_info.encoder);
  release();
}

// When every FDE was dropped the encoder has nothing to write; the output
// still gets a valid SFrame section: a sorted header with no FDEs.
TEST_F(SframeMergeTest, NothingLeftGivesAnEmptySection) {
  message_capture messages;
  test_link link;
  // The only FDE belongs to g, whose section is discarded next, so the merge has no entry to add.
  file_handle a = load(link, "a.o", sframe_source({{"g", 8, {"0, 0x03, 16"}}}, 1));
  ASSERT_NE(a, nullptr);
  zorv_get_section_by_name(a.get(), ".text.g")->output_section = zorv_abs_section_ptr;
  file_handle out(zorv_openw(dir_.path("out").c_str(), "elf64-littleriscv"));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
  link.info.output_zorv = out.get();
  asection *o = chain(link, {a.get()}, out.get());
  EXPECT_GE(zorv_elf_discard_info(out.get(), &link.info), 0);
  to_link_orders(o);
  asection *s = zorv_get_section_by_name(a.get(), ".sframe");
  std::vector<zorv_byte> c = relocated(a.get(), {0});
  ASSERT_TRUE(_zorv_elf_sframe_merge_input(out.get(), &link.info, s, c.data()));
  // The merge still succeeds and creates an encoder, just without entries. The write step depends
  // on it to produce the bare 28-byte header.
  EXPECT_EQ(sframe_encoder_num_fdes(link.htab->sframe_info.encoder), 0u);
  EXPECT_TRUE(_zorv_elf_sframe_write_output(out.get(), &link.info));
  EXPECT_EQ(o->size, 28u);
  EXPECT_EQ(elf_section_data_of(o)->this_hdr.sh_size, 28u);
  EXPECT_EQ(link.htab->sframe_info.encoder, nullptr);
  EXPECT_TRUE(messages.messages().empty()) << ::testing::PrintToString(messages.messages());
  release();
}

// Links without any .sframe input take this path: the write reports success with no encoder
// present.
TEST_F(SframeMergeTest, WriteWithoutSframeInputDoesNothing) {
  test_link link;
  EXPECT_TRUE(_zorv_elf_sframe_write_output(link.output.get(), &link.info));
  EXPECT_FALSE(_zorv_elf_sframe_inputs_have_data(&link.info));
}

TEST_F(SframeMergeTest, InputsHaveDataOnlyBeyondABareHeader) {
  test_link link;
  file_handle a = load(link, "a.o",
                       "  .section .sframe,\"a\",@progbits\n  .2byte 0xdee2\n"
                       "  .byte 2, 1, 3, 0, 0, 0\n  .4byte 0, 0, 0, 0, 0\n");
  ASSERT_NE(a, nullptr);
  chain(link, {a.get()});
  // No discard pass ran, so no decoder exists and forgetting the sections is enough. Clearing also
  // keeps a from being listed twice when chain runs again.
  read_.clear();
  EXPECT_FALSE(_zorv_elf_sframe_inputs_have_data(&link.info));
  file_handle b = load(link, "b.o", sframe_source(three_fdes()));
  ASSERT_NE(b, nullptr);
  // Chaining again rewrites the list and the offsets from the start, so a can be passed a second
  // time. One input with FDEs is enough to turn the answer to true.
  chain(link, {a.get(), b.get()});
  read_.clear();
  EXPECT_TRUE(_zorv_elf_sframe_inputs_have_data(&link.info));
}

} // namespace
