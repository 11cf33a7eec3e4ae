// File positions of an output with program headers: offsets congruent with
// addresses, memory-only segments, the headers' own room, the placement of
// what lies outside the loaded segments, the program headers of the other
// segment types, the permission reports and __ehdr_start.
#include "segments_fixture.h"

#include "objfile/elf/elf-write.h"
#include "objfile/elflink/elflink.h"

#include <random>

namespace {

using namespace segments_fixture;

// The usual small executable: code and constants, then data and .bss a page
// further, with room before the code for the file and program headers.
void add_executable_sections(output_file &f) {
  // The sections of each pair touch: .text ends at 0x10150 and .data at 0x11170. .data has the
  // same offset in its page, 0x160, at which .rodata ends, so the file needs no padding between
  // the two segments. .comment is not allocated and belongs to neither.
  f.add(".text", text_flags, 0x10120, 0x30);
  f.add(".rodata", rodata_flags, 0x10150, 0x10);
  f.add(".data", data_flags, 0x11160, 0x10, 3);
  f.add(".bss", bss_flags, 0x11170, 0x20, 3);
  f.add(".comment", SEC_HAS_CONTENTS | SEC_READONLY, 0, 0x13, 0);
}

// With a link, the segment map is built from info first; without one, the map recorded by the test
// is used, or a default one is made. Sections must be numbered before any are placed, and the
// loaded ones come first because the others go after them. A failing step stops the rest.
bool lay_out(output_file &f, zorv_link_info *info = nullptr) {
  if (info != nullptr && !_zorv_elf_build_segment_map(f.get(), info, nullptr)) return false;
  f.number_sections();
  return assign_file_positions_for_load_sections(f.get(), info) &&
         assign_file_positions_for_non_load_sections(f.get(), info);
}

// Gives null for an unknown name, and callers use the result unchecked, so ask only for sections
// the test has added.
asection *section(output_file &f, const char *name) {
  return zorv_get_section_by_name(f.get(), name);
}

// ---------------------------------------------------------------------------
// Loaded segments

TEST(ElfFilePositions, AnExecutableMapsEachSegmentAtItsAddressModuloThePage) {
  // The headers take 64 + 2 * 56 = 176 bytes in the 64-bit class and 52 + 2 * 32 = 116 in the
  // 32-bit one. Both fit below 0x120, so the same expected numbers hold for both classes.
  for (int bits : {64, 32}) {
    SCOPED_TRACE(bits);
    output_file f(bits);
    add_executable_sections(f);
    ASSERT_TRUE(lay_out(f));
    uint64_t ehdr = f.cls()->sizeof_ehdr;
    uint64_t table = 2 * uint64_t(f.cls()->sizeof_phdr);
    EXPECT_EQ(f.tdata()->elf_header.e_phoff, ehdr);
    EXPECT_EQ(f.tdata()->elf_header.e_phnum, 2u);
    std::vector<Elf_Internal_Phdr> p = f.phdrs();
    ASSERT_EQ(p.size(), 2u);

    // Headers and code: from offset 0, at the page of the code.
    EXPECT_EQ(p[0].p_type, PT_LOAD);
    // .text keeps its page offset, 0x120, so stretching the segment down to file offset 0 takes
    // its address down to 0x10000. Its size then runs from there to the end of .rodata, 0x160.
    EXPECT_EQ(p[0].p_offset, 0u);
    EXPECT_EQ(p[0].p_vaddr, 0x10000u);
    EXPECT_EQ(p[0].p_paddr, 0x10000u);
    EXPECT_EQ(p[0].p_filesz, 0x160u);
    EXPECT_EQ(p[0].p_memsz, 0x160u);
    EXPECT_EQ(p[0].p_flags, PF_R | PF_X);
    EXPECT_EQ(p[0].p_align, 0x1000u);
    // Guards the numbers around it: were the headers larger than 0x120, the segment could not
    // begin with them.
    EXPECT_GE(0x120u, ehdr + table);
    EXPECT_EQ(section(f, ".text")->filepos, 0x120);
    EXPECT_EQ(section(f, ".rodata")->filepos, 0x150);

    // Data and .bss: .bss takes memory only.
    EXPECT_EQ(p[1].p_offset, 0x160u);
    EXPECT_EQ(p[1].p_vaddr, 0x11160u);
    EXPECT_EQ(p[1].p_filesz, 0x10u);
    // 0x10 bytes of .data and 0x20 of .bss.
    EXPECT_EQ(p[1].p_memsz, 0x30u);
    EXPECT_EQ(p[1].p_flags, PF_R | PF_W);
    EXPECT_EQ(p[1].p_offset % 0x1000, p[1].p_vaddr % 0x1000);

    // The rest follows the loaded contents; the section names are the writer's.
    EXPECT_EQ(elf_section_data_of(section(f, ".comment"))->this_hdr.sh_offset, 0x170);
    // -1 means that no position has been given yet. The next free position is therefore right
    // after .comment: 0x170 + 0x13 = 0x183.
    EXPECT_EQ(f.tdata()->shstrtab_hdr.sh_offset, -1);
    EXPECT_EQ(f.out()->next_file_pos, 0x183);
  }
}

TEST(ElfFilePositions, ASegmentOfOnlyBssTakesNoFileRoom) {
  output_file f;
  f.add(".text", text_flags, 0x10120, 0x30);
  // The address modulo the 0x1000 page is 0x10, and the segment takes that as its offset although
  // the file already reaches 0x150. Nothing is read from there, since the file size is 0.
  f.add(".bss", bss_flags, 0x12010, 0x100, 4);
  ASSERT_TRUE(lay_out(f));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].p_type, PT_LOAD);
  EXPECT_EQ(p[1].p_filesz, 0u);
  EXPECT_EQ(p[1].p_memsz, 0x100u);
  EXPECT_EQ(p[1].p_offset, 0x10u); // inside the first page
  EXPECT_EQ(p[1].p_flags, PF_R | PF_W);
  EXPECT_EQ(elf_section_data_of(section(f, ".bss"))->this_hdr.sh_type, SHT_NOBITS);
  EXPECT_EQ(f.out()->next_file_pos, 0x150); // nothing was written for it
}

TEST(ElfFilePositions, ABssSegmentAlignedBeyondThePageKeepsItsOffsetCongruent) {
  output_file f;
  f.add(".text", text_flags, 0x10120, 0x30);
  f.add(".bss", bss_flags, 0x13000, 0x1000, 4);
  // A power of 14 asks for 0x4000, more than the page, and the whole segment takes that alignment.
  // Congruence modulo the page alone would have allowed offset 0, whereas 0x13000 modulo 0x4000 is
  // 0x3000.
  f.add(".bss.big", bss_flags, 0x14000, 0x100, 14);
  ASSERT_TRUE(lay_out(f));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].p_align, 0x4000u);
  EXPECT_EQ(p[1].p_vaddr, 0x13000u);
  EXPECT_EQ(p[1].p_offset, 0x3000u); // 0x13000 modulo 0x4000
  EXPECT_EQ(p[1].p_filesz, 0u);
  EXPECT_EQ(p[1].p_memsz, 0x1100u);
}

// One choice of p_align. load_segment_align is the back end's wish, with 0 for none; section_power
// is the power of two of the only section; expected is the resulting segment alignment.
struct align_case {
  const char *what;
  uint64_t load_segment_align;
  bool page_size_given;
  unsigned int section_power;
  uint64_t expected;
};

TEST(ElfFilePositions, LoadAlignmentIsThePageOrWhatTheSectionsNeed) {
  // The back end's value replaces the page size unless the user gave one, and a larger section
  // alignment wins over either: a power of 13 makes 0x2000 out of a 0x1000 page, and a power of 15
  // makes 0x8000 out of 0x4000.
  const align_case cases[] = {
      {"the page", 0, false, 2, 0x1000},
      {"a larger section alignment", 0, false, 13, 0x2000},
      {"the back end's segment alignment", 0x10000, false, 2, 0x10000},
      {"unless the user set the page size", 0x10000, true, 2, 0x1000},
      {"unless the sections need more", 0x4000, false, 15, 0x8000},
  };
  for (const align_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    f.backend().load_segment_align = c.load_segment_align;
    // 0x10000 is a multiple of every alignment in the table, so the address fits each case. It
    // also leaves no room in its page for the headers, hence the single segment.
    f.add(".text", text_flags, 0x10000, 0x30, c.section_power);
    zorv_link_info info{};
    info.maxpagesize = 0x1000;
    info.maxpagesize_given = c.page_size_given;
    ASSERT_TRUE(lay_out(f, &info));
    ASSERT_EQ(f.phdrs().size(), 1u);
    EXPECT_EQ(f.phdrs()[0].p_align, c.expected);
  }
}

TEST(ElfFilePositions, HeadersInTheirOwnSegmentLieOnePageBelowTheCode) {
  output_file f;
  f.add(".text", text_flags, 0x10200, 0x30);
  zorv_link_info info{};
  // separate_code keeps the headers out of the executable segment, and load_phdrs asks for them to
  // be loaded all the same, so they get a read-only segment of their own.
  info.separate_code = 1;
  info.load_phdrs = 1;
  ASSERT_TRUE(lay_out(f, &info));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].p_type, PT_LOAD);
  EXPECT_EQ(p[0].p_offset, 0u);
  // The code lies in the page at 0x10000, and the header segment goes one 0x1000 page below it.
  EXPECT_EQ(p[0].p_vaddr, 0xf000u);
  EXPECT_EQ(p[0].p_paddr, 0xf000u);
  EXPECT_EQ(p[0].p_filesz, 64u + 2 * 56u);
  EXPECT_EQ(p[0].p_flags, PF_R);
  EXPECT_EQ(p[1].p_vaddr, 0x10200u);
  EXPECT_EQ(p[1].p_offset % 0x1000, 0x200u);
  EXPECT_EQ(p[1].p_flags, PF_R | PF_X);
}

TEST(ElfFilePositions, HeadersThatDoNotFitBelowTheFirstSectionFail) {
  output_file f;
  asection *text = f.add(".text", text_flags, 0x40, 0x30);
  // The two true arguments put the file header and the program headers into the segment. They need
  // 64 + 56 = 120 bytes, but only 0x40 = 64 lie below .text.
  ASSERT_TRUE(zorv_record_phdr(f.get(), PT_LOAD, false, 0, false, 0, true, true, 1, &text));
  message_capture messages;
  // Cleared so that the error checked below can only come from the placement.
  zorv_clear_error();
  f.number_sections();
  EXPECT_FALSE(assign_file_positions_for_load_sections(f.get(), nullptr));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  EXPECT_EQ(messages.messages(),
            (std::vector<std::string>{
                f.path("out") + ": not enough room for program headers, try linking with -N"}));
}

TEST(ElfFilePositions, TlsSegmentCoversTheTemplateAndItsZeroedPart) {
  output_file f;
  f.add(".text", text_flags, 0x10120, 0x30);
  f.add(".tdata", tdata_flags, 0x11150, 0x10, 3);
  // Shares address 0x11160 with .data, because zeroed thread-local data has room only in the TLS
  // template. That gives the TLS segment 0x10 file bytes and 0x10 + 0x20 memory bytes, while the
  // data segment counts 0x10 + 0x8 = 0x18.
  f.add(".tbss", tbss_flags, 0x11160, 0x20, 3);
  f.add(".data", data_flags, 0x11160, 0x8, 3);
  ASSERT_TRUE(lay_out(f));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].p_type, PT_TLS);
  EXPECT_EQ(p[2].p_vaddr, 0x11150u);
  EXPECT_EQ(p[2].p_offset, uint64_t(section(f, ".tdata")->filepos));
  EXPECT_EQ(p[2].p_filesz, 0x10u);
  EXPECT_EQ(p[2].p_memsz, 0x30u);
  EXPECT_EQ(p[2].p_align, 8u);
  // .tbss takes no room in the data segment: .data shares its address.
  EXPECT_EQ(p[1].p_memsz, 0x18u);
  EXPECT_EQ(p[1].p_filesz, 0x18u);
}

TEST(ElfFilePositions, ATrailingTbssOutsideTheLoadsStillGetsItsTlsSegment) {
  output_file f;
  f.add(".text", text_flags, 0x10120, 0x30);
  f.add(".data", data_flags, 0x11150, 0x10, 3);
  // Far from the other sections and with nothing to load, so the two loaded segments do not
  // include it. The data ends at 0x160, already a multiple of 8 as is 0x20008, so no padding goes
  // before it. Congruence modulo the page is not asked for here.
  asection *tbss = f.add(".tbss", tbss_flags, 0x20008, 0x40, 3);
  ASSERT_TRUE(lay_out(f));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].p_type, PT_TLS);
  EXPECT_EQ(p[2].p_vaddr, 0x20008u);
  EXPECT_EQ(p[2].p_filesz, 0u);
  EXPECT_EQ(p[2].p_memsz, 0x40u);
  // Placed after the data, congruent with its address modulo its alignment.
  Elf_Internal_Shdr &h = elf_section_data_of(tbss)->this_hdr;
  EXPECT_EQ(h.sh_offset, 0x160);
  EXPECT_EQ(tbss->filepos, h.sh_offset);
  EXPECT_EQ(p[2].p_offset, 0x160u);
}

TEST(ElfFilePositions, OverlappingLoadAddressesAreMovedWithAMessage) {
  output_file f;
  asection *sections[] = {f.add("a", text_flags, 0x10000, 0x100),
                          f.add("b", text_flags, 0x10100, 0x10)};
  // Puts b's load address inside a, which occupies 0x10000 to 0x10100, while its virtual address
  // stays right behind a. The layout moves it up to the end of a, so the segment holds 0x100 +
  // 0x10 bytes.
  sections[1]->lma = 0x10080;
  ASSERT_TRUE(zorv_record_phdr(f.get(), PT_LOAD, false, 0, false, 0, false, false, 2, sections));
  message_capture messages;
  f.number_sections();
  ASSERT_TRUE(assign_file_positions_for_load_sections(f.get(), nullptr));
  EXPECT_EQ(
      messages.messages(),
      (std::vector<std::string>{f.path("out") + ": section b lma 0x10080 adjusted to 0x10100"}));
  EXPECT_EQ(sections[1]->lma, 0x10100u);
  EXPECT_EQ(f.phdrs()[0].p_filesz, 0x110u);
}

TEST(ElfFilePositions, ASectionOutsideItsSegmentIsReportedWithTheSegment) {
  output_file f;
  asection *sections[] = {f.add("a", text_flags, 0x10000, 0x100),
                          f.add("b", text_flags, 0x50000, 0x10)};
  // The load address follows a without a gap, so nothing is adjusted; it is the virtual address
  // 0x50000 that does not fit the segment.
  sections[1]->lma = 0x10100;
  ASSERT_TRUE(zorv_record_phdr(f.get(), PT_LOAD, false, 0, false, 0, false, false, 2, sections));
  message_capture messages;
  f.number_sections();
  // The list of the segment's sections goes to stderr and not through the message handler, so it
  // needs a capture of its own, ended before the first check.
  testing::internal::CaptureStderr();
  bool ok = assign_file_positions_for_load_sections(f.get(), nullptr);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok); // reported, and the layout goes on
  EXPECT_EQ(
      messages.messages(),
      (std::vector<std::string>{f.path("out") + ": section `b' can't be allocated in segment 0"}));
  EXPECT_EQ(printed, "LOAD: a b\n");
}

TEST(ElfFilePositions, SizesBeyondAnyFileOffsetFailInsteadOfWrapping) {
  // The size used is 2^63, one more than the largest signed 64-bit file offset. at_load tells
  // which of the two placements has to notice it.
  struct huge_case {
    const char *what;
    flagword flags;
    zorv_vma vma;
    bool at_load; // fails in the load placement, else in the other one
  };
  const huge_case cases[] = {
      {"a loaded section", text_flags, 0x10120, true},
      {"a section outside the segments", SEC_HAS_CONTENTS | SEC_READONLY, 0, false},
  };
  for (const huge_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    f.add(".text", text_flags, 0x10000, 0x30);
    f.add(".huge", c.flags, c.vma, zorv_size_type(1) << 63, 0);
    f.number_sections();
    zorv_clear_error();
    // The two steps are called one by one, not through lay_out, to show which of them fails. The
    // second runs only on a layout whose loaded part succeeded.
    bool loads = assign_file_positions_for_load_sections(f.get(), nullptr);
    EXPECT_EQ(loads, !c.at_load);
    if (loads) EXPECT_FALSE(assign_file_positions_for_non_load_sections(f.get(), nullptr));
    EXPECT_EQ(zorv_get_error(), zorv_error_file_too_big);
  }
}

// Many generated layouts: whatever the sections, a layout that reports no
// misplaced section maps every loaded section's bytes at its address (file
// offset minus segment offset equals address minus segment address), no
// segment has more file than memory bytes, and a demand-paged segment's
// offset is congruent with its address modulo its alignment.
TEST(ElfFilePositions, GeneratedLayoutsKeepFileAndMemoryImagesInStep) {
  static const char *const names[] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};
  // The last two kinds are a section that is not allocated, which gets address 0 below, and a
  // read-only one spelled out flag by flag.
  const flagword kinds[] = {
      text_flags,       rodata_flags,
      data_flags,       bss_flags,
      tdata_flags,      tbss_flags,
      SEC_HAS_CONTENTS, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_READONLY};
  // The seed is fixed, so an iteration number from a failure report leads back to the same layout.
  std::mt19937_64 rng(20261217);
  int checked = 0;
  for (int iteration = 0; iteration < 600; ++iteration) {
    SCOPED_TRACE(iteration);
    output_file f(rng() % 2 ? 64 : 32, rng() % 4 ? FILE_EXEC | FILE_D_PAGED : FILE_EXEC);
    unsigned int n = 1 + rng() % 8;
    // Starts in one of the first four pages, address 0 included, and in at least one case out of
    // three exactly at the start of a page.
    zorv_vma addr = (rng() % 4) * 0x1000 + (rng() % 3 == 0 ? 0 : rng() % 0x400);
    for (unsigned int i = 0; i < n; ++i) {
      flagword flags = kinds[rng() % 8];
      // About one section in seven asks for 4, 8 or 16 KiB alignment, at or above the page; the
      // others ask for at most 32 bytes.
      unsigned int power = rng() % 7 == 0 ? 12 + rng() % 3 : rng() % 6;
      zorv_size_type size = rng() % 5 == 0 ? 0 : rng() % 0x3000;
      zorv_vma mask = (zorv_vma(1) << power) - 1;
      // Rounds up to the alignment: with a power of 4, mask is 0xf and 0x1234 becomes 0x1240.
      addr = (addr + mask) & ~mask;
      if (rng() % 5 == 0) addr += (rng() % 6) * 0x1000;
      uint32_t type = rng() % 9 == 0 ? SHT_NOTE : 0;
      asection *s = f.add(names[i], flags, (flags & SEC_ALLOC) != 0 ? addr : 0, size, power, type);
      // Now and then a load address lies 0x100000 above the virtual one, so the two images cannot
      // be treated as one.
      if (rng() % 10 == 0) s->lma += 0x100000;
      // Thread-local sections without SEC_LOAD do not advance the address, so the next section
      // starts at the same place, as .data does after .tbss in the TLS test. Unallocated ones do
      // not advance it either.
      if ((flags & SEC_ALLOC) != 0 && (flags & (SEC_THREAD_LOCAL | SEC_LOAD)) != SEC_THREAD_LOCAL)
        addr += size;
    }
    zorv_link_info info{};
    info.separate_code = rng() % 3 == 0;
    info.load_phdrs = rng() % 3 == 0;
    info.relro = rng() % 2;
    // The range is drawn without regard to the sections, so it may cover several, part of one or
    // none.
    info.relro_start = rng() % 0x8000;
    info.relro_end = info.relro_start + rng() % 0x4000;
    f.out()->stack_flags = rng() % 2 ? PF_R | PF_W : 0;

    message_capture messages;
    // Misplaced sections also print their segment to stderr; the text is caught and dropped, and
    // the messages decide.
    testing::internal::CaptureStderr();
    bool ok = lay_out(f, &info);
    testing::internal::GetCapturedStderr();
    // A reported section has been moved or does not fit its segment, so the rules checked below
    // are not expected to hold for that layout.
    bool misplaced = false;
    for (const std::string &m : messages.messages())
      misplaced |= m.find("can't be allocated") != std::string::npos ||
                   m.find("adjusted to") != std::string::npos;
    if (!ok || misplaced) continue;
    // Counted so that the test cannot pass by skipping nearly everything.
    ++checked;

    std::vector<Elf_Internal_Phdr> p = f.phdrs();
    unsigned int k = 0;
    // Program header k is made from the k-th entry of the map, so both advance together. The step
    // is in the loop header, where continue does not bypass it.
    for (const elf_segment_map_entry *m = f.out()->segment_map; m != nullptr; m = m->next, ++k) {
      if (p[k].p_type != PT_LOAD) continue;
      EXPECT_LE(p[k].p_filesz, p[k].p_memsz) << "segment " << k;
      if ((f.get()->flags & FILE_D_PAGED) != 0 && p[k].p_align != 0)
        EXPECT_EQ(p[k].p_offset % p[k].p_align, p[k].p_vaddr % p[k].p_align) << "segment " << k;
      for (unsigned int i = 0; i < m->count; ++i) {
        const Elf_Internal_Shdr &h = elf_section_data_of(m->sections[i])->this_hdr;
        // Such sections have an address but no bytes in the file, so their offset says nothing.
        if (h.sh_type == SHT_NOBITS) continue;
        // Both differences are unsigned, so a section placed below its segment would wrap to a
        // huge value and show up as a mismatch, unless both sides were off by the same amount.
        EXPECT_EQ(uint64_t(h.sh_offset) - p[k].p_offset, h.sh_addr - p[k].p_vaddr)
            << m->sections[i]->name << " in segment " << k;
      }
    }
  }
  EXPECT_GT(checked, 300); // most layouts are sound ones
}

// ---------------------------------------------------------------------------
// Program header tables outside the loaded segments

TEST(ElfFilePositions, APhdrSegmentMustLieInALoadedOne) {
  // messages counts the reports, and marks counts the "%X" lines sent to the link's callbacks; ok
  // is the expected return value.
  struct phdr_case {
    const char *what;
    bool in_link;
    bool back_end_allows;
    bool ok;
    size_t messages;
    size_t marks;
  };
  const phdr_case cases[] = {
      {"written without a link", false, false, false, 1, 0},
      {"in a link: marked failed, layout goes on", true, false, true, 1, 1},
      {"the back end allows it", false, true, true, 0, 0},
  };
  for (const phdr_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    if (c.back_end_allows)
      f.backend().allow_non_load_phdr = [](zorv *, const Elf_Internal_Phdr *, unsigned int) {
        return true;
      };
    asection *text = f.add(".text", text_flags, 0x10000, 0x30);
    ASSERT_TRUE(zorv_record_phdr(f.get(), PT_PHDR, false, 0, false, 0, false, true, 0, nullptr));
    // The loaded segment is recorded without either header, so the program headers lie in no
    // loaded segment, and only the back end can let that pass.
    ASSERT_TRUE(zorv_record_phdr(f.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &text));
    zorv_link_callbacks cb = recording_callbacks();
    // The recorded lines are shared by all cases, so those of the previous one have to go first.
    recorded_printf::lines().clear();
    zorv_link_info info{};
    info.callbacks = &cb;
    message_capture messages;
    f.number_sections();
    // With a link the failure is passed on through the callbacks and the call still returns true;
    // without one there is nobody to tell, so it returns false.
    EXPECT_EQ(assign_file_positions_for_load_sections(f.get(), c.in_link ? &info : nullptr), c.ok);
    ASSERT_EQ(messages.messages().size(), c.messages);
    if (c.messages != 0)
      EXPECT_EQ(messages.messages()[0],
                f.path("out") + ": error: PHDR segment not covered by LOAD segment");
    EXPECT_EQ(recorded_printf::lines().size(), c.marks);
    if (c.marks != 0) EXPECT_EQ(recorded_printf::lines()[0], "%X");
  }
}

TEST(ElfFilePositions, PhdrSegmentFollowsTheFileHeaderOfItsLoad) {
  output_file f;
  // An .interp section adds a PT_PHDR and a PT_INTERP entry before the loaded segment, three
  // headers in all. 64 + 3 * 56 = 232 bytes fit below 0x200, so the loaded segment starts with the
  // headers and covers the table.
  f.add(".interp", rodata_flags, 0x10200, 0x20, 0);
  f.add(".text", text_flags, 0x10220, 0x100);
  ASSERT_TRUE(lay_out(f));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].p_type, PT_PHDR);
  EXPECT_EQ(p[0].p_offset, 64u);
  EXPECT_EQ(p[0].p_vaddr, p[2].p_vaddr + 64);
  EXPECT_EQ(p[0].p_filesz, 3 * 56u);
  EXPECT_EQ(p[1].p_type, PT_INTERP);
  EXPECT_EQ(p[1].p_offset, uint64_t(section(f, ".interp")->filepos));
  EXPECT_EQ(p[1].p_filesz, 0x20u);
  EXPECT_EQ(p[1].p_vaddr, 0x10200u);
  EXPECT_EQ(p[2].p_offset, 0u);
  EXPECT_EQ(p[2].p_vaddr, 0x10000u);
}

TEST(ElfFilePositions, MisplacedSegmentsOfOtherTypesFail) {
  struct misplaced_case {
    const char *what;
    bool at_load; // fails in the load placement, else in the other one
    std::string message;
  };
  const misplaced_case cases[] = {
      {"PT_DYNAMIC not led by .dynamic", true,
       ": The first section in the PT_DYNAMIC segment is not the .dynamic section"},
      {"a note with the program headers", false,
       ": error: non-load segment 1 includes file header and/or program header"},
  };
  for (const misplaced_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    asection *text = f.add(".text", text_flags, 0x10200, 0x100);
    asection *dynstr = f.add(".dynstr", rodata_flags, 0x10300, 0x10);
    asection *dynamic = f.add(".dynamic", rodata_flags, 0x10310, 0x10);
    asection *load[] = {text, dynstr, dynamic};
    ASSERT_TRUE(zorv_record_phdr(f.get(), PT_LOAD, false, 0, false, 0, true, true, 3, load));
    // load + 1 skips .text, so the PT_DYNAMIC segment starts with .dynstr and has .dynamic second.
    // The other case records a note segment that claims the program headers. Either is the second
    // entry of the map, hence "segment 1" in the message.
    if (c.at_load)
      ASSERT_TRUE(
          zorv_record_phdr(f.get(), PT_DYNAMIC, false, 0, false, 0, false, false, 2, load + 1));
    else
      ASSERT_TRUE(zorv_record_phdr(f.get(), PT_NOTE, false, 0, false, 0, false, true, 1, &dynstr));
    message_capture messages;
    zorv_clear_error();
    f.number_sections();
    // Each mistake is found at its own step: the leading section while loaded contents are placed,
    // the headers in a note only when the remaining segments are filled in.
    bool loads = assign_file_positions_for_load_sections(f.get(), nullptr);
    EXPECT_EQ(loads, !c.at_load);
    if (loads) EXPECT_FALSE(assign_file_positions_for_non_load_sections(f.get(), nullptr));
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    EXPECT_EQ(messages.messages(), (std::vector<std::string>{f.path("out") + c.message}));
  }
}

TEST(ElfFilePositions, AllocatedSectionsOutsideSegmentsAreWarnedAboutUnlessDebugInfo) {
  struct outside_case {
    const char *what;
    bool with_code;
    std::vector<std::string> warnings;
  };
  // The same allocated .note lies outside the segments in both cases. Alone it draws no warning;
  // once there is code, both sections are named, in section order.
  const outside_case cases[] = {
      {"a debug-information file", false, {}},
      {"a file with code",
       true,
       {": warning: allocated section `.note' not in segment",
        ": warning: allocated section `.text' not in segment"}},
  };
  for (const outside_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    f.add(".note", rodata_flags, 0x20008, 0x10, 2, SHT_NOTE);
    if (c.with_code) f.add(".text", text_flags, 0x30124, 0x10);
    // A map with nothing loaded in it: everything lies outside.
    ASSERT_TRUE(zorv_record_phdr(f.get(), PT_GNU_STACK, true, PF_R | PF_W, false, 0, false, false,
                                 0, nullptr));
    message_capture messages;
    ASSERT_TRUE(lay_out(f));
    std::vector<std::string> expected;
    for (const std::string &w : c.warnings)
      expected.push_back(f.path("out") + w);
    EXPECT_EQ(messages.messages(), expected);
    // Placed where a loader could still map them: offset = address modulo the page.
    for (asection *s = f.get()->sections; s != nullptr; s = s->next)
      EXPECT_EQ(uint64_t(elf_section_data_of(s)->this_hdr.sh_offset) % 0x1000, s->vma % 0x1000)
          << s->name;
  }
}

TEST(ElfFilePositions, RelroCoversTheStartOfTheDataSegment) {
  output_file f;
  f.add(".text", text_flags, 0x10120, 0x30);
  f.add(".data.rel.ro", data_flags, 0x11150, 0x80, 3);
  f.add(".data", data_flags, 0x111d0, 0x20, 3);
  zorv_link_info info{};
  // relro_end lies 0x10 beyond .data, which ends at 0x111f0. The memory size follows the asked
  // range, 0x11200 - 0x11150 = 0xb0, while the file size stops with the contents at 0xa0.
  info.relro = 1;
  info.relro_start = 0x11150;
  info.relro_end = 0x11200; // past the end of .data.rel.ro: page-rounded by the front end
  ASSERT_TRUE(lay_out(f, &info));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].p_type, PT_GNU_RELRO);
  EXPECT_EQ(p[2].p_vaddr, 0x11150u);
  EXPECT_EQ(p[2].p_offset, uint64_t(section(f, ".data.rel.ro")->filepos));
  EXPECT_EQ(p[2].p_memsz, 0xb0u);
  EXPECT_EQ(p[2].p_filesz, 0xa0u); // only as far as the file goes
  EXPECT_EQ(p[2].p_align, 1u);
  EXPECT_EQ(p[2].p_flags, PF_R);
}

TEST(ElfFilePositions, RelroWithoutASectionInRangeIsDropped) {
  // Covers two ways to an empty segment: in a link the range comes from info, without one from the
  // extent stored in the map.
  for (bool in_link : {true, false}) {
    SCOPED_TRACE(in_link ? "in a link" : "without a link");
    output_file f;
    f.add(".text", text_flags, 0x10120, 0x30);
    asection *data = f.add(".data", data_flags, 0x11150, 0x80, 3);
    zorv_link_info info{};
    info.relro = 1;
    info.relro_start = 0x11150;
    info.relro_end = 0x11160;
    // Made while the range still covers .data, so that the map gets its PT_GNU_RELRO entry. The
    // call inside lay_out keeps this map, which is why there are three headers below.
    ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), &info, nullptr));
    // The range moves where no section lies after the map was made.
    info.relro_start = 0x30000;
    info.relro_end = 0x31000;
    if (!in_link) {
      elf_segment_map_entry *m = f.out()->segment_map;
      // Has no check for the end of the list; the entry is there because of the range given above.
      while (m->p_type != PT_GNU_RELRO)
        m = m->next;
      m->sections = &data;
      m->count = 1;
      m->extent = 0; // an empty range
      m->extent_valid = 1;
    }
    message_capture messages;
    ASSERT_TRUE(lay_out(f, in_link ? &info : nullptr));
    std::vector<Elf_Internal_Phdr> p = f.phdrs();
    ASSERT_EQ(p.size(), 3u);
    // The entry becomes PT_NULL and is not removed, so the number of program headers stays at
    // three.
    EXPECT_EQ(p[2].p_type, PT_NULL);
    EXPECT_EQ(p[2].p_memsz, 0u);
    std::vector<std::string> expected;
    if (in_link)
      expected.push_back(f.path("out") +
                         ": warning: unable to allocate any sections to PT_GNU_RELRO segment");
    EXPECT_EQ(messages.messages(), expected);
  }
}

TEST(ElfFilePositions, StackSizeComesFromTheMap) {
  output_file f;
  f.add(".text", text_flags, 0x10120, 0x30);
  // Having stack flags gives the file a PT_GNU_STACK entry after the loaded one. It has no
  // sections: stacksize becomes its memory size, and its offset stays 0.
  f.out()->stack_flags = PF_R | PF_W;
  zorv_link_info info{};
  info.stacksize = 0x100000;
  ASSERT_TRUE(lay_out(f, &info));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].p_type, PT_GNU_STACK);
  EXPECT_EQ(p[1].p_flags, PF_R | PF_W);
  EXPECT_EQ(p[1].p_memsz, 0x100000u);
  EXPECT_EQ(p[1].p_align, 16u);
  EXPECT_EQ(p[1].p_offset, 0u);
}

TEST(ElfFilePositions, APieIsAnExecutableUnlessItsFirstSegmentIsAtZero) {
  // type is the e_type expected after the headers are adjusted; each case starts from ET_DYN.
  struct pie_case {
    const char *what;
    zorv_vma text_vma;
    unsigned int type;
  };
  const pie_case cases[] = {
      {"headers take the first segment down to 0", 0x200, ET_DYN},
      {"based at 0x10000", 0x10200, ET_EXEC},
  };
  for (const pie_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f(64, FILE_DYNAMIC | FILE_D_PAGED);
    // The headers need 64 + 56 = 120 bytes and fit below .text either way, so the first segment
    // starts at the page: 0 for 0x200 and 0x10000 for 0x10200.
    f.add(".text", text_flags, c.text_vma, 0x30);
    f.tdata()->elf_header.e_type = ET_DYN;
    zorv_link_info info{};
    info.output_type = zorv_link_output_pie;
    ASSERT_TRUE(lay_out(f, &info));
    // Has to follow the layout, because the choice depends on the address that the first segment
    // was given.
    ASSERT_TRUE(_zorv_elf_default_modify_headers(f.get(), &info));
    EXPECT_EQ(f.tdata()->elf_header.e_type, c.type);
  }
}

// ---------------------------------------------------------------------------
// __ehdr_start

TEST(ElfFilePositions, EhdrStartIsDefinedWhenTheHeaderIsLoaded) {
  // before is the state of the symbol ahead of the layout and after the state expected once it is
  // done. address is compared only where the layout itself defines the symbol.
  struct ehdr_case {
    const char *what;
    zorv_vma text_vma;
    bool separate_code;
    zorv_link_hash_type before;
    zorv_link_hash_type after;
    zorv_vma address; // of the file header
  };
  // Code at 0x10200 leaves room for the headers in its page, so the file header is at 0x10000, or
  // a page lower when it has its own segment. Code at 0x10000 leaves none, so the symbol stays
  // undefined.
  const ehdr_case cases[] = {
      {"referenced, header loaded", 0x10200, false, zorv_link_hash_undefined,
       zorv_link_hash_defined, 0x10000},
      {"weakly referenced", 0x10200, false, zorv_link_hash_undefweak, zorv_link_hash_defined,
       0x10000},
      {"header in a segment of its own", 0x10200, true, zorv_link_hash_undefined,
       zorv_link_hash_defined, 0xf000},
      {"header not loaded", 0x10000, false, zorv_link_hash_undefined, zorv_link_hash_undefined, 0},
      {"defined by the program", 0x10200, false, zorv_link_hash_defined, zorv_link_hash_defined, 0},
  };
  for (const ehdr_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    asection *text = f.add(".text", text_flags, c.text_vma, 0x30);
    zorv_link_info info{};
    info.separate_code = c.separate_code;
    info.load_phdrs = c.separate_code;
    info.hash = _zorv_elf_link_hash_table_create(f.get());
    ASSERT_NE(info.hash, nullptr);
    elf_link_hash_entry *h =
        elf_link_hash_lookup(elf_hash_table(&info), "__ehdr_start", true, false, false);
    ASSERT_NE(h, nullptr);
    // Stands in for what reading the input files would have recorded.
    h->root.type = c.before;
    // An absolute value of 0x1234 matches no header address, so a definition that was overwritten
    // would be noticed.
    if (c.before == zorv_link_hash_defined) {
      h->root.u.def.section = zorv_abs_section_ptr;
      h->root.u.def.value = 0x1234;
    }
    // Set so that the check below can see the definition clear it.
    h->non_elf = 1;
    ASSERT_TRUE(lay_out(f, &info));
    EXPECT_EQ(h->root.type, c.after);
    if (c.before != zorv_link_hash_defined && c.after == zorv_link_hash_defined) {
      EXPECT_EQ(h->root.u.def.section, text);
      // The value is relative to .text, which lies above the header, so it wraps: 0x10000 -
      // 0x10200 is -0x200 modulo 2^64, and adding the section's address gives the header's address
      // again.
      EXPECT_EQ(h->root.u.def.value + text->vma, c.address);
      EXPECT_TRUE(h->regular_definition);
      EXPECT_FALSE(h->non_elf);
    } else if (c.before == zorv_link_hash_defined) {
      EXPECT_EQ(h->root.u.def.value, 0x1234u);
    }
  }
}

TEST(ElfFilePositions, ProgramHeadersWithoutTheFileHeaderLeadTheirSegment) {
  output_file f;
  asection *text = f.add(".text", text_flags, 0x10100, 0x30);
  // false, true: the segment holds the program headers but not the file header, so the table need
  // not follow the file header at 64.
  ASSERT_TRUE(zorv_record_phdr(f.get(), PT_LOAD, false, 0, false, 0, false, true, 1, &text));
  f.number_sections();
  ASSERT_TRUE(assign_file_positions_for_load_sections(f.get(), nullptr));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 1u);
  // The single 56-byte header ends where .text begins: 0x100 - 0x38 = 0xc8. The segment's address
  // and e_phoff move along with it.
  EXPECT_EQ(p[0].p_offset, 0xc8u);
  EXPECT_EQ(f.tdata()->elf_header.e_phoff, 0xc8u);
  EXPECT_EQ(p[0].p_vaddr, 0x100c8u);
  EXPECT_EQ(p[0].p_filesz, 56u + 0x30);
  EXPECT_EQ(text->filepos, 0x100);
}

TEST(ElfFilePositions, NotesTakeTheirPlaceFromTheirSections) {
  output_file f;
  f.add(".text", text_flags, 0x10120, 0x30);
  // Lies right behind .text and is loaded with it, so its position, 0x150, is settled before the
  // PT_NOTE entry is filled in from it. A power of 2 gives the p_align of 4.
  asection *note = f.add(".note.a", rodata_flags, 0x10150, 0x18, 2, SHT_NOTE);
  ASSERT_TRUE(lay_out(f));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].p_type, PT_NOTE);
  EXPECT_EQ(p[1].p_offset, uint64_t(note->filepos));
  EXPECT_EQ(p[1].p_offset, 0x150u);
  EXPECT_EQ(p[1].p_vaddr, 0x10150u);
  EXPECT_EQ(p[1].p_filesz, 0x18u);
  EXPECT_EQ(p[1].p_memsz, 0x18u);
  EXPECT_EQ(p[1].p_align, 4u);
  EXPECT_EQ(p[1].p_flags, PF_R);
}

TEST(ElfFilePositions, CoreNotesKeepOnlyTheirFirstSection) {
  output_file f(64, 0);
  // Selects the core-file handling of notes; set before the segment is recorded and laid out.
  f.get()->format = zorv_core;
  asection *notes[] = {f.add("note0", SEC_HAS_CONTENTS | SEC_READONLY, 0, 0x40, 2, SHT_NOTE),
                       f.add("note1", SEC_HAS_CONTENTS | SEC_READONLY, 0, 0x20, 2, SHT_NOTE)};
  ASSERT_TRUE(zorv_record_phdr(f.get(), PT_NOTE, false, 0, false, 0, false, false, 2, notes));
  f.number_sections();
  ASSERT_TRUE(assign_file_positions_for_load_sections(f.get(), nullptr));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 1u);
  // The contents come right after the file header and the one program header. Only the 0x40 bytes
  // of note0 count, and the memory size is 0.
  EXPECT_EQ(p[0].p_offset, 64u + 56u);
  EXPECT_EQ(p[0].p_filesz, 0x40u);
  EXPECT_EQ(p[0].p_memsz, 0u);
  EXPECT_EQ(p[0].p_align, 1u);
  EXPECT_EQ(notes[0]->filepos, 64 + 56);
  EXPECT_EQ(notes[1]->filepos, 0);
  // The second section is emptied and loses its flags and position, so the file ends after note0.
  EXPECT_EQ(notes[1]->size, 0u);
  EXPECT_EQ(notes[1]->flags, 0u);
  EXPECT_EQ(f.out()->next_file_pos, 64 + 56 + 0x40);
}

TEST(ElfFilePositions, RelroOfAFileWrittenWithoutALinkComesFromTheMap) {
  output_file f;
  f.add(".text", text_flags, 0x10120, 0x30);
  asection *relro = f.add(".data.rel.ro", data_flags, 0x11150, 0x80, 3);
  f.add(".data", data_flags, 0x111d0, 0x20, 3);
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
  // Added by hand after the map was built, since without a link there is no range to make it from.
  // The extent set below, 0x80, is the size of .data.rel.ro and gives the segment its size.
  ASSERT_TRUE(zorv_record_phdr(f.get(), PT_GNU_RELRO, false, 0, false, 0, false, false, 1, &relro));
  elf_segment_map_entry *m = f.out()->segment_map;
  while (m->p_type != PT_GNU_RELRO)
    m = m->next;
  m->extent = 0x80;
  m->extent_valid = 1;
  // All ones stands for a size not yet worked out. The map has gained an entry, so the room for
  // the program headers has to be computed for three.
  f.out()->program_header_size = ~uint64_t(0);
  ASSERT_TRUE(lay_out(f));
  std::vector<Elf_Internal_Phdr> p = f.phdrs();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].p_type, PT_GNU_RELRO);
  EXPECT_EQ(p[2].p_vaddr, 0x11150u);
  EXPECT_EQ(p[2].p_memsz, 0x80u);
  EXPECT_EQ(p[2].p_filesz, 0x80u);
  EXPECT_EQ(p[2].p_offset, uint64_t(relro->filepos));
}

// ---------------------------------------------------------------------------
// Permission checks

struct rwx_case {
  const char *what;
  std::vector<std::pair<uint64_t, uint64_t>> segments; // type, flags; memory size 0x10
  // In the cases below, 0 and 2 let the warnings through and 3 silences them.
  unsigned int warn_setting;
  // Turns the reports into errors, which also make the check return false.
  bool errors;
  bool ok;
  // OUT stands for the path of the output, which is known only once the file exists.
  std::vector<std::string> messages;
};

TEST(ElfFilePositions, RwxAndExecutableTlsSegmentsAreReportedOnce) {
  const uint64_t rwx = PF_R | PF_W | PF_X;
  // Warnings do not stop the check, so one of each kind appears however many segments qualify. An
  // error does stop it: with an executable TLS segment first, the writable and executable LOAD
  // after it is not mentioned.
  const rwx_case cases[] = {
      {"one of each, each once",
       {{PT_LOAD, PF_R | PF_X},
        {PT_LOAD, rwx},
        {PT_TLS, PF_R | PF_X},
        {PT_LOAD, rwx},
        {PT_TLS, PF_R | PF_X}},
       0,
       false,
       true,
       {"warning: OUT has a LOAD segment with RWX permissions",
        "warning: OUT has a TLS segment with execute permission"}},
      {"clean", {{PT_LOAD, PF_R | PF_X}, {PT_LOAD, PF_R | PF_W}}, 0, false, true, {}},
      {"warnings turned off", {{PT_LOAD, rwx}}, 3, false, true, {}},
      {"warnings asked for",
       {{PT_LOAD, rwx}},
       2,
       false,
       true,
       {"warning: OUT has a LOAD segment with RWX permissions"}},
      {"errors",
       {{PT_TLS, rwx}, {PT_LOAD, rwx}},
       0,
       true,
       false,
       {"error: OUT has a TLS segment with execute permission"}},
  };
  for (const rwx_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    std::vector<Elf_Internal_Phdr> phdrs;
    for (auto [type, flags] : c.segments)
      phdrs.push_back(Elf_Internal_Phdr{type, flags, 0, 0, 0, 0x10, 0x10, 1});
    // An empty segment says nothing.
    phdrs.push_back(Elf_Internal_Phdr{PT_LOAD, rwx, 0, 0, 0, 0, 0, 1});
    // Points into the vector, so all entries must be in it by now; adding one later could move
    // them.
    f.tdata()->program_headers = phdrs.data();
    f.tdata()->elf_header.e_phnum = uint32_t(phdrs.size());
    zorv_link_info info{};
    info.warn_rwx_segments = c.warn_setting;
    info.error_rwx_segments = c.errors;
    message_capture messages;
    EXPECT_EQ(_zorv_elf_check_segment_permissions(f.get(), &info), c.ok);
    std::vector<std::string> expected;
    // Taken by value because replace() changes the string, and the table is const.
    for (std::string m : c.messages)
      expected.push_back(m.replace(m.find("OUT"), 3, f.path("out")));
    EXPECT_EQ(messages.messages(), expected);
    // phdrs is destroyed before f, so the pointer is taken back while the entries still exist.
    f.tdata()->program_headers = nullptr;
  }
}

} // namespace
