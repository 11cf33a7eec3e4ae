// The segment map: where PT_LOAD segments are cut, which other program
// headers an output gets, what a script's map keeps, and the estimate of
// the program headers' size.
#include "segments_fixture.h"

#include <cstdlib>

namespace {

using namespace segments_fixture;

// One ELF64 program header takes 56 bytes. The code under test reports sizes in bytes, so the
// expectations multiply a header count by this: three headers make 168.
constexpr uint64_t phdr64 = 56;

// Pairs map_types with map_sections by position, so both have to list the segments in map order. A
// map of PT_LOAD "a b" and PT_NOTE "n" gives {"a b"}; the sections of one segment are joined by a
// space.
std::vector<std::string> load_sections(const zorv *zfile) {
  std::vector<std::string> result;
  std::vector<uint64_t> types = map_types(zfile);
  std::vector<std::string> names = map_sections(zfile);
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == PT_LOAD) result.push_back(names[i]);
  return result;
}

// ---------------------------------------------------------------------------
// Where PT_LOAD segments are cut

struct cut_case {
  const char *what;
  // Section a is fixed at 0x10000 with size 0x100, so a row varies its flags but not its place.
  flagword a_flags;
  flagword b_flags;
  zorv_vma b_vma;
  // Kept apart from b_vma so that a row can move the load address and leave the run address alone.
  zorv_vma b_lma;
  bool demand_paged;
  bool separate_code;
  std::vector<std::string> loads;
};

// A PT_LOAD maps one run of file bytes followed by zero-filled memory, with one set of
// permissions. That is why contents after unloaded space start a new segment, and why a writable
// section in the next page does too when the file is demand-paged. Within one page a cut would
// gain nothing, as the page is mapped with a single protection.
TEST(ElfSegmentMap, LoadSegmentsAreCutWhereTheLoaderNeedsIt) {
  // Section a ends at 0x10100 and a page is 0x1000 bytes. From there 0x11000 is the very next
  // page, while 0x15000 skips the pages from 0x11000 to 0x14fff, which is worth a new segment. In
  // the overlap row b starts at 0x10080, inside a. Where load and run addresses part, b runs 0x100
  // above the start of a but loads 0x20100 above it, and one segment cannot hold two such
  // distances.
  const cut_case cases[] = {
      {"same page", text_flags, rodata_flags, 0x10100, 0x10100, true, false, {"a b"}},
      {"next page", text_flags, rodata_flags, 0x11000, 0x11000, true, false, {"a b"}},
      {"five pages apart", text_flags, rodata_flags, 0x15000, 0x15000, true, false, {"a", "b"}},
      {"writable after read-only",
       text_flags,
       data_flags,
       0x11000,
       0x11000,
       true,
       false,
       {"a", "b"}},
      {"writable in the same page", text_flags, data_flags, 0x10100, 0x10100, true, false, {"a b"}},
      {"read-only after writable",
       data_flags,
       rodata_flags,
       0x11000,
       0x11000,
       true,
       false,
       {"a b"}},
      {"not paged: permissions do not cut",
       text_flags,
       data_flags,
       0x11000,
       0x11000,
       false,
       false,
       {"a b"}},
      {"not paged: a skipped page cuts",
       text_flags,
       data_flags,
       0x15000,
       0x15000,
       false,
       false,
       {"a", "b"}},
      {"separate code", text_flags, rodata_flags, 0x11000, 0x11000, true, true, {"a", "b"}},
      {"load and run addresses part",
       text_flags,
       rodata_flags,
       0x10100,
       0x30100,
       true,
       false,
       {"a", "b"}},
      {"overlap", text_flags, rodata_flags, 0x10080, 0x10080, true, false, {"a", "b"}},
      {"loaded after unloaded", bss_flags, data_flags, 0x11000, 0x11000, true, false, {"a", "b"}},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f(64, c.demand_paged ? FILE_EXEC | FILE_D_PAGED : FILE_EXEC);
    f.add("a", c.a_flags, 0x10000, 0x100);
    asection *b = f.add("b", c.b_flags, c.b_vma, 0x100);
    // Set after the section is added, because add is given only the run address.
    b->lma = c.b_lma;
    zorv_link_info info{};
    info.separate_code = c.separate_code;
    ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), &info, nullptr));
    EXPECT_EQ(load_sections(f.get()), c.loads);
    // The recorded size has to agree with the map just built: one segment gives 56 bytes, two give
    // 112.
    EXPECT_EQ(f.out()->program_header_size,
              _zorv_elf_segment_map_count(f.out()->segment_map) * phdr64);
  }
}

// The three sections touch and share their flags, so nothing but the callback asks for a cut. Its
// answer decides: no before b, yes before c.
TEST(ElfSegmentMap, TheLinkMayOverrideEveryCut) {
  output_file f;
  f.add("a", text_flags, 0x10000, 0x10);
  f.add("b", text_flags, 0x10010, 0x10);
  f.add("c", text_flags, 0x10020, 0x10);
  zorv_link_callbacks cb{};
  // Returns true when a new segment has to begin at current. Going through std::string compares
  // the text of the name instead of its pointer.
  cb.override_segment_assignment = [](zorv_link_info *, zorv *, asection *current, asection *,
                                      bool) { return std::string(current->name) == "c"; };
  zorv_link_info info{};
  info.callbacks = &cb;
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), &info, nullptr));
  EXPECT_EQ(load_sections(f.get()), (std::vector<std::string>{"a b", "c"}));
}

// A .tbss section takes no address space in the loaded image, since its memory is set aside per
// thread. A trailing one therefore adds no third PT_LOAD, although its address of 0x20000 is many
// pages past .data.
TEST(ElfSegmentMap, TrailingTbssGetsNoLoadSegmentButATlsOne) {
  output_file f;
  f.add("text", text_flags, 0x10000, 0x100);
  f.add("data", data_flags, 0x11000, 0x100);
  f.add("tbss", tbss_flags, 0x20000, 0x40);
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
  EXPECT_EQ(map_types(f.get()), (std::vector<uint64_t>{PT_LOAD, PT_LOAD, PT_TLS}));
  EXPECT_EQ(map_sections(f.get()), (std::vector<std::string>{"text", "data", "tbss"}));
  // The third entry is PT_TLS. It is read-only because it describes the template that threads
  // copy, not the copies they write to.
  EXPECT_EQ(f.out()->segment_map->next->next->p_flags, PF_R);
}

// One PT_TLS header describes one contiguous run, so .data between .tdata and .tbss cannot be
// expressed. The build fails and lists the sections with their kind, which shows the user where
// the run is broken.
TEST(ElfSegmentMap, TlsSectionsMustBeAdjacent) {
  output_file f;
  f.add(".tdata", tdata_flags, 0x11000, 0x10);
  f.add(".data", data_flags, 0x11010, 0x10);
  f.add(".tbss", tbss_flags, 0x11020, 0x10);
  message_capture messages;
  // An error left over from an earlier call must not satisfy the check below.
  zorv_clear_error();
  EXPECT_FALSE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  // Fatal on a wrong count, because the lines below index the list. One heading and three sections
  // make four.
  ASSERT_EQ(messages.messages().size(), 4u);
  EXPECT_EQ(messages.messages()[0], f.path("out") + ": TLS sections are not adjacent:");
  EXPECT_EQ(messages.messages()[1], "\t    TLS: .tdata");
  EXPECT_EQ(messages.messages()[2], "\tnon-TLS: .data");
  EXPECT_EQ(messages.messages()[3], "\t    TLS: .tbss");
}

// ---------------------------------------------------------------------------
// Notes

struct note_case {
  const char *what;
  zorv_vma second_vma;
  // An exponent of two: 2 stands for 4 bytes, 3 for 8.
  unsigned int second_align;
  std::vector<std::string> notes;
};

TEST(ElfSegmentMap, BackToBackNotesOfOneAlignmentShareASegment) {
  // n1 ends at 0x10000 + 0x24 = 0x10024. With 4-byte alignment a note at 0x10024 follows directly,
  // and one at 0x10028 leaves a gap of 4 bytes. With 8-byte alignment 0x10028 is the first place
  // n2 could go, so there the change of alignment is what splits the notes, not the gap.
  const note_case cases[] = {
      {"back to back", 0x10024, 2, {"n1 n2"}},
      {"gap", 0x10028, 2, {"n1", "n2"}},
      {"other alignment", 0x10028, 3, {"n1", "n2"}},
  };
  for (const note_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    f.add("n1", rodata_flags, 0x10000, 0x24, 2, SHT_NOTE);
    f.add("n2", rodata_flags, c.second_vma, 0x20, c.second_align, SHT_NOTE);
    ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
    // Only the PT_NOTE entries are collected, because the same sections are also listed under a
    // PT_LOAD.
    std::vector<std::string> notes;
    std::vector<uint64_t> types = map_types(f.get());
    std::vector<std::string> names = map_sections(f.get());
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == PT_NOTE) notes.push_back(names[i]);
    EXPECT_EQ(notes, c.notes);
  }
}

// ---------------------------------------------------------------------------
// The file and program headers

TEST(ElfSegmentMap, AnInterpreterBringsPhdrAndInterpAndLoadedHeaders) {
  // The first section starts 0x200 bytes into its page. The ELF header of 64 bytes and five
  // program headers of 56 need 344 bytes, or 0x158, so they fit in front of it and the first
  // PT_LOAD can cover them.
  output_file f;
  f.add(".interp", rodata_flags, 0x10200, 0x20, 0);
  f.add(".text", text_flags, 0x10220, 0x100);
  f.add(".dynamic", data_flags, 0x11000, 0x100, 3);
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
  EXPECT_EQ(map_types(f.get()),
            (std::vector<uint64_t>{PT_PHDR, PT_INTERP, PT_LOAD, PT_LOAD, PT_DYNAMIC}));
  // A section can stand under two headers: .interp and .dynamic are loaded with the rest and also
  // have a header of their own. PT_PHDR describes the header table itself and so lists no section.
  EXPECT_EQ(map_sections(f.get()),
            (std::vector<std::string>{"", ".interp", ".interp .text", ".dynamic", ".dynamic"}));
  const elf_segment_map_entry *phdr = f.out()->segment_map;
  EXPECT_TRUE(phdr->has_program_headers && phdr->flags_valid);
  EXPECT_EQ(phdr->p_flags, PF_R);
  // PT_PHDR and PT_INTERP come before the loads, which makes the first PT_LOAD the third entry.
  const elf_segment_map_entry *first_load = phdr->next->next;
  EXPECT_TRUE(first_load->has_file_header && first_load->has_program_headers);
  EXPECT_FALSE(first_load->next->has_file_header);
}

struct headers_case {
  const char *what;
  zorv_vma text_vma;
  // Asks for the headers to be in memory even if no room was left for them.
  bool load_phdrs;
  bool separate_code;
  bool demand_paged;
  // Results: a PT_LOAD of their own at this address (0: none), or the
  // headers inside the first section's segment.
  zorv_vma own_segment;
  // True when the segment that holds .text also covers the file header and the program headers.
  bool in_first_segment;
};

TEST(ElfSegmentMap, HeadersGoInsideOrBeforeTheFirstSegment) {
  // One program header and the ELF header need 56 + 64 = 120 bytes. At 0x10200 there are 0x200
  // bytes free in the page, at 0x10000 none. With separate code the headers keep out of the code's
  // page: .text at 0x11000 leaves them 0x10000, while .text at 0x10200 occupies that page and
  // pushes them to 0xf000. For .text at 0x200 no lower page exists, so they share its segment.
  const headers_case cases[] = {
      {"no room before the first section", 0x10000, false, false, true, 0, false},
      {"room left before the first section", 0x10200, false, false, true, 0, true},
      {"asked for: the segment starts a page lower", 0x10000, true, false, true, 0, true},
      {"asked for with room", 0x10200, true, false, true, 0, true},
      {"not demand-paged", 0x10200, true, false, false, 0, false},
      {"separate code, a page of their own", 0x11000, true, true, true, 0x10000, false},
      {"separate code, moved one page down", 0x10200, true, true, true, 0xf000, false},
      {"separate code in the first page", 0x200, true, true, true, 0, true},
  };
  for (const headers_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f(64, c.demand_paged ? FILE_EXEC | FILE_D_PAGED : FILE_EXEC);
    f.add(".text", text_flags, c.text_vma, 0x100);
    zorv_link_info info{};
    info.load_phdrs = c.load_phdrs;
    info.separate_code = c.separate_code;
    ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), &info, nullptr));
    const elf_segment_map_entry *m = f.out()->segment_map;
    ASSERT_NE(m, nullptr);
    // A segment made of headers alone has no section to take an address from, so the entry itself
    // carries it, in p_paddr and vaddr_offset.
    if (c.own_segment != 0) {
      EXPECT_EQ(m->p_type, PT_LOAD);
      EXPECT_EQ(m->count, 0u);
      EXPECT_TRUE(m->has_file_header && m->has_program_headers && m->paddr_valid);
      EXPECT_EQ(m->p_paddr, c.own_segment);
      EXPECT_EQ(m->vaddr_offset, c.own_segment);
      // Step on to the segment of .text, so that the checks after this block apply to it in both
      // shapes of the map.
      m = m->next;
      ASSERT_NE(m, nullptr);
    }
    EXPECT_EQ(m->count, 1u);
    EXPECT_EQ(bool(m->has_file_header), c.in_first_segment);
    EXPECT_EQ(bool(m->has_program_headers), c.in_first_segment);
  }
}

// ---------------------------------------------------------------------------
// The other program headers

TEST(ElfSegmentMap, StackPropertyAndRelroHeadersFollowTheLoads) {
  output_file f;
  f.add(".note.gnu.property", rodata_flags, 0x10200, 0x20, 3, SHT_NOTE);
  f.add(".text", text_flags, 0x10220, 0x100);
  f.add(".data.rel.ro", data_flags, 0x11000, 0x100);
  f.add(".data", data_flags, 0x11100, 0x100);
  // Nonzero stack flags bring the PT_GNU_STACK header and become its p_flags.
  f.out()->stack_flags = PF_R | PF_W;
  zorv_link_info info{};
  info.relro = 1;
  // The range covers exactly .data.rel.ro, and the writable segment starts at its first byte.
  info.relro_start = 0x11000;
  info.relro_end = 0x11100;
  info.stacksize = 0x200000;
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), &info, nullptr));
  EXPECT_EQ(map_types(f.get()), (std::vector<uint64_t>{PT_LOAD, PT_LOAD, PT_NOTE, PT_GNU_PROPERTY,
                                                       PT_GNU_STACK, PT_GNU_RELRO}));
  const elf_segment_map_entry *m = f.out()->segment_map;
  while (m->p_type != PT_GNU_STACK)
    m = m->next;
  EXPECT_EQ(m->p_flags, PF_R | PF_W);
  EXPECT_TRUE(m->flags_valid && m->align_valid && m->extent_valid);
  EXPECT_EQ(m->p_align, 16u);
  EXPECT_EQ(m->extent, 0x200000u);
  EXPECT_EQ(m->next->count, 0u); // RELRO gets its range when offsets are known

  // A range in which no segment starts gives no PT_GNU_RELRO.
  f.out()->segment_map = nullptr;
  // The writable segment starts at 0x11000, which is now below the range of 0x11080 to 0x11100.
  // The map had to be cleared first, because an existing map is pruned instead of rebuilt.
  info.relro_start = 0x11080;
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), &info, nullptr));
  EXPECT_EQ(map_types(f.get()).back(), PT_GNU_STACK);
}

TEST(ElfSegmentMap, MemoryBindingSectionsGetASegmentEach) {
  output_file f;
  f.tdata()->gnu_osabi_features |= elf_gnu_osabi_mbind;
  f.add(".text", text_flags, 0x10000, 0x100);
  asection *bound = f.add(".mbind.data", data_flags, 0x20000, 0x100);
  elf_section_data_of(bound)->this_hdr.sh_flags |= SHF_GNU_MBIND;
  // The segment type is derived from sh_info: 3 leads to PT_GNU_MBIND_LO + 3.
  elf_section_data_of(bound)->this_hdr.sh_info = 3;
  asection *bad = f.add(".mbind.bad", rodata_flags, 0x30000, 0x100);
  elf_section_data_of(bad)->this_hdr.sh_flags |= SHF_GNU_MBIND;
  // An invalid number is reported and the section gets no binding segment, but neither the
  // estimate nor the build fails because of it.
  elf_section_data_of(bad)->this_hdr.sh_info = 5000;

  message_capture messages;
  // Code, data, and one for the valid binding section.
  EXPECT_EQ(_zorv_elf_get_program_header_size(f.get(), nullptr), 3 * phdr64);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0],
            f.path("out") + ": GNU_MBIND section `.mbind.bad' has invalid sh_info field: 5000");
  EXPECT_EQ(bound->alignment_power, 12u); // a page of its own

  // Runs after the estimate, which has already raised the alignment of the valid binding section
  // to 2^12 = 4096 bytes.
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
  const elf_segment_map_entry *m = f.out()->segment_map;
  while (m != nullptr && m->p_type != PT_GNU_MBIND_LO + 3)
    m = m->next;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->p_flags, PF_R | PF_W);
  EXPECT_EQ(m->sections[0], bound);
  for (m = f.out()->segment_map; m != nullptr; m = m->next)
    EXPECT_NE(m->p_type, PT_GNU_MBIND_LO + 5000);
}

// ---------------------------------------------------------------------------
// A script's map, pruning and the back end's hooks

TEST(ElfSegmentMap, AScriptMapIsPrunedNotRebuilt) {
  // Both runs start from the same recorded map and differ only in whether a link info is passed.
  for (bool in_link : {true, false}) {
    SCOPED_TRACE(in_link ? "in a link" : "without a link");
    output_file f;
    asection *text = f.add(".text", text_flags, 0x10000, 0x100);
    // Without SEC_ALLOC the section is not part of the memory image, so pruning takes it out of
    // the PT_LOAD. The PT_NOTE recorded below keeps the same section.
    asection *comment = f.add(".comment", SEC_HAS_CONTENTS | SEC_READONLY, 0, 0x10);
    // SEC_EXCLUDE leaves the section out of the output, so it must go from the map even though its
    // other flags make it loadable.
    asection *gone = f.add(".gone", text_flags | SEC_EXCLUDE, 0x10100, 0x10);
    asection *load[] = {text, comment, gone};
    ASSERT_TRUE(zorv_record_phdr(f.get(), PT_LOAD, false, 0, false, 0, false, false, 3, load));
    // A header without sections. A link keeps it, as a script may ask for one; without a link it
    // is dropped.
    ASSERT_TRUE(zorv_record_phdr(f.get(), PT_LOAD, false, 0, false, 0, false, false, 0, nullptr));
    ASSERT_TRUE(
        zorv_record_phdr(f.get(), PT_NOTE, true, PF_R, true, 0x400, false, false, 1, &comment));
    zorv_link_info info{};
    ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), in_link ? &info : nullptr, nullptr));
    if (in_link) {
      EXPECT_TRUE(info.user_phdrs);
      EXPECT_EQ(map_types(f.get()), (std::vector<uint64_t>{PT_LOAD, PT_LOAD, PT_NOTE}));
      EXPECT_EQ(map_sections(f.get()), (std::vector<std::string>{".text", "", ".comment"}));
    } else {
      EXPECT_EQ(map_types(f.get()), (std::vector<uint64_t>{PT_LOAD, PT_NOTE}));
      EXPECT_EQ(map_sections(f.get()), (std::vector<std::string>{".text", ".comment"}));
    }
    const elf_segment_map_entry *note = f.out()->segment_map;
    while (note->p_type != PT_NOTE)
      note = note->next;
    EXPECT_TRUE(note->flags_valid && note->paddr_valid);
    EXPECT_EQ(note->p_paddr, 0x400u);
    // The size is that of the pruned map: 3 * 56 = 168 bytes in a link, 2 * 56 = 112 without.
    EXPECT_EQ(f.out()->program_header_size, (in_link ? 3 : 2) * phdr64);
  }
}

TEST(ElfSegmentMap, TheBackEndMayChangeTheMap) {
  output_file f;
  f.add(".text", text_flags, 0x10000, 0x100);
  f.backend().modify_segment_map = [](zorv *zfile, zorv_link_info *) {
    elf_segment_map_entry *extra = _zorv_elf_new_segment_map_entry(zfile, 0);
    if (extra == nullptr) return false;
    extra->p_type = PT_LOPROC + 3;
    // Walking the address of the next pointer lets the same assignment append to an empty map and
    // to a filled one.
    elf_segment_map_entry **tail = &elf_tdata(zfile)->output_part->segment_map;
    while (*tail != nullptr)
      tail = &(*tail)->next;
    *tail = extra;
    return true;
  };
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
  EXPECT_EQ(map_types(f.get()), (std::vector<uint64_t>{PT_LOAD, PT_LOPROC + 3}));
  // The appended entry is counted, so the size has to be taken after the hook has run.
  EXPECT_EQ(f.out()->program_header_size, 2 * phdr64);

  // The next build has to start without a map, or it would take the one from above as given.
  f.out()->segment_map = nullptr;
  f.backend().modify_segment_map = [](zorv *, zorv_link_info *) { return false; };
  EXPECT_FALSE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
}

TEST(ElfSegmentMap, FailingToSizeRelativeRelocationsEndsTheLink) {
  output_file f;
  f.add(".text", text_flags, 0x10000, 0x100);
  f.backend().size_relative_relocs = [](zorv_link_info *, bool *) { return false; };
  zorv_link_callbacks cb = recording_callbacks();
  // The recorded lines are shared, so those of an earlier test must go first.
  recorded_printf::lines().clear();
  zorv_link_info info{};
  info.callbacks = &cb;
  bool need_layout = false;
  // Without compact relative relocations the hook is not asked.
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), &info, &need_layout));
  EXPECT_TRUE(recorded_printf::lines().empty());
  f.out()->segment_map = nullptr;
  // Now the hook is called, and its false both fails the build and is reported through the
  // callbacks. The expected text still shows %F%P because the recorder keeps the format string as
  // it was passed.
  info.enable_dt_relr = 1;
  EXPECT_FALSE(_zorv_elf_build_segment_map(f.get(), &info, &need_layout));
  EXPECT_EQ(recorded_printf::lines(),
            (std::vector<std::string>{"%F%P: failed to size relative relocations\n"}));
}

// ---------------------------------------------------------------------------
// The estimate

struct estimate_case {
  const char *what;
  // Adds to an empty file what the row is about. The lambdas capture nothing, so a plain function
  // pointer can hold them.
  void (*setup)(output_file &f, zorv_link_info &info);
  uint64_t headers;
};

TEST(ElfSegmentMap, EstimateCountsWhatTheMapWillHold) {
  // Two headers, for code and data, are counted even for an empty file. A filled .interp adds
  // PT_PHDR and PT_INTERP, and a property note adds PT_NOTE and PT_GNU_PROPERTY. Of the three
  // notes, n1 and n2 touch at 0x10020 with equal alignment and count once, while n3 is aligned
  // differently and counts again. The two thread-local sections share one PT_TLS.
  const estimate_case cases[] = {
      {"code and data", [](output_file &, zorv_link_info &) {}, 2},
      {"interpreter",
       [](output_file &f, zorv_link_info &) { f.add(".interp", rodata_flags, 0x10000, 0x10); }, 4},
      {"empty interpreter",
       [](output_file &f, zorv_link_info &) { f.add(".interp", rodata_flags, 0x10000, 0); }, 2},
      {"dynamic",
       [](output_file &f, zorv_link_info &) { f.add(".dynamic", data_flags, 0x10000, 0x10); }, 3},
      {"relro", [](output_file &, zorv_link_info &info) { info.relro = 1; }, 3},
      {"stack", [](output_file &f, zorv_link_info &) { f.out()->stack_flags = PF_R | PF_W; }, 3},
      {"property note",
       [](output_file &f, zorv_link_info &) {
         f.add(".note.gnu.property", rodata_flags, 0x10000, 0x20, 3, SHT_NOTE);
       },
       4},
      {"two note runs",
       [](output_file &f, zorv_link_info &) {
         f.add("n1", rodata_flags, 0x10000, 0x20, 2, SHT_NOTE);
         f.add("n2", rodata_flags, 0x10020, 0x20, 2, SHT_NOTE);
         f.add("n3", rodata_flags, 0x10040, 0x20, 3, SHT_NOTE);
       },
       4},
      {"thread-local",
       [](output_file &f, zorv_link_info &) {
         f.add(".tdata", tdata_flags, 0x10000, 0x20);
         f.add(".tbss", tbss_flags, 0x10020, 0x20);
       },
       3},
      {"back end's own",
       [](output_file &f, zorv_link_info &) {
         f.backend().additional_program_headers = [](zorv *, zorv_link_info *) { return 2; };
       },
       4},
  };
  for (const estimate_case &c : cases) {
    SCOPED_TRACE(c.what);
    output_file f;
    zorv_link_info info{};
    // The estimate has to work from the sections and the link info alone, as no map has been built
    // yet.
    c.setup(f, info);
    EXPECT_EQ(_zorv_elf_get_program_header_size(f.get(), &info), c.headers * phdr64);
  }
}

// ---------------------------------------------------------------------------
// Orders

TEST(ElfSegmentMap, SectionOrderIsByAddressThenRoomThenPosition) {
  // Both sections are reused, so each row sets the load address, run address, flags and size anew.
  asection a{}, b{};
  struct order_case {
    const char *what;
    zorv_vma a_lma, a_vma, b_lma, b_vma;
    flagword a_flags, b_flags;
    zorv_size_type a_size, b_size;
    uint32_t a_pos, b_pos;
    int expected; // sign
  };
  // Where an earlier rule should decide, the positions point the other way, so a comparison that
  // fell through to them would be caught. In the first row a has position 1 against 0 and the
  // higher run address, 0x900 against 0x200, yet its load address of 0x100 puts it first.
  const order_case cases[] = {
      {"lower load address first", 0x100, 0x900, 0x200, 0x200, data_flags, data_flags, 4, 4, 1, 0,
       -1},
      {"then lower run address", 0x100, 0x100, 0x100, 0x200, data_flags, data_flags, 4, 4, 1, 0,
       -1},
      {"unloaded with size after loaded", 0x100, 0x100, 0x100, 0x100, bss_flags, data_flags, 4, 4,
       0, 1, 1},
      {"unloaded empty is not late", 0x100, 0x100, 0x100, 0x100, bss_flags, data_flags, 0, 4, 1, 0,
       -1},
      {"tbss is not late", 0x100, 0x100, 0x100, 0x100, tbss_flags, data_flags, 4, 4, 1, 0, -1},
      {"empty loaded first", 0x100, 0x100, 0x100, 0x100, data_flags, data_flags, 0, 4, 1, 0, -1},
      {"stable by position", 0x100, 0x100, 0x100, 0x100, data_flags, data_flags, 4, 4, 0, 1, -1},
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.what);
    a.lma = c.a_lma, a.vma = c.a_vma, a.flags = c.a_flags, a.size = c.a_size;
    b.lma = c.b_lma, b.vma = c.b_vma, b.flags = c.b_flags, b.size = c.b_size;
    elf_segment_sort_item ia{&a, c.a_pos}, ib{&b, c.b_pos};
    int r = _zorv_elf_compare_sections_for_segments(&ia, &ib);
    // Reduces the result to -1, 0 or 1, since only the sign of a sort comparison has a meaning.
    EXPECT_EQ((r > 0) - (r < 0), c.expected);
    r = _zorv_elf_compare_sections_for_segments(&ib, &ia);
    // Swapping the arguments must flip the sign; a sort with an inconsistent comparison has no
    // defined order.
    EXPECT_EQ((r > 0) - (r < 0), -c.expected);
  }
}

TEST(ElfSegmentMap, SegmentOrderPutsNullLastAndLoadsByAddress) {
  asection low{}, high{};
  low.lma = 0x1000;
  high.lma = 0x8000;
  // The entries keep the addresses of these pointers as their section lists, so both must outlive
  // the comparisons.
  asection *low_p = &low, *high_p = &high;
  auto entry = [](uint64_t type, asection **sec, unsigned int index) {
    elf_segment_map_entry m{};
    m.p_type = type;
    m.sections = sec;
    m.count = sec != nullptr ? 1 : 0;
    m.index = index;
    return m;
  };
  struct order_case {
    const char *what;
    elf_segment_map_entry a, b;
    int expected;
  };
  // PT_NULL has the value 0 and would come first by number, hence its own rule. The indices mostly
  // oppose the expected order: PT_LOAD with index 5 still precedes PT_NOTE with index 1. For two
  // notes the index decides and the addresses, 0x8000 and 0x1000, are ignored.
  order_case cases[] = {
      {"by type", entry(PT_LOAD, nullptr, 5), entry(PT_NOTE, nullptr, 1), -1},
      {"null last", entry(PT_NULL, nullptr, 0), entry(PT_GNU_STACK, nullptr, 1), 1},
      {"loads by address", entry(PT_LOAD, &high_p, 0), entry(PT_LOAD, &low_p, 1), 1},
      {"others by index", entry(PT_NOTE, &high_p, 0), entry(PT_NOTE, &low_p, 1), -1},
      {"file header first", entry(PT_LOAD, &low_p, 0), entry(PT_LOAD, &high_p, 1), 1},
      {"kept order first", entry(PT_LOAD, &low_p, 0), entry(PT_LOAD, &high_p, 1), 1},
      {"valid physical address", entry(PT_LOAD, &low_p, 0), entry(PT_LOAD, &high_p, 1), 1},
  };
  // These subscripts refer to the rows above and must follow them when a row is inserted or moved.
  // In rows 4 and 5 the flag on b outranks the lower address of a.
  cases[4].b.has_file_header = 1;
  cases[5].b.keep_order = 1;
  // A valid p_paddr replaces the section's load address: 0x9000 instead of 0x1000 puts a behind b
  // at 0x8000.
  cases[6].a.paddr_valid = 1;
  cases[6].a.p_paddr = 0x9000;
  for (order_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The comparison takes pointers to entry pointers, which is what sorting an array of such
    // pointers passes.
    const elf_segment_map_entry *pa = &c.a, *pb = &c.b;
    int r = _zorv_elf_compare_segments(&pa, &pb);
    EXPECT_EQ((r > 0) - (r < 0), c.expected);
    r = _zorv_elf_compare_segments(&pb, &pa);
    EXPECT_EQ((r > 0) - (r < 0), -c.expected);
  }
}

TEST(ElfSegmentMap, SectionsAreFoundInTheirSegment) {
  output_file f;
  asection *text = f.add(".text", text_flags, 0x10000, 0x100);
  asection *data = f.add(".dynamic", data_flags, 0x11000, 0x100);
  asection *other = f.add(".comment", SEC_HAS_CONTENTS, 0, 0x10);
  ASSERT_TRUE(_zorv_elf_build_segment_map(f.get(), nullptr, nullptr));
  // The headers are only there once offsets are assigned.
  EXPECT_EQ(_zorv_elf_find_segment_of_section(f.get(), text), nullptr);
  // The sections need their header numbers before file positions can be assigned to them.
  f.number_sections();
  ASSERT_TRUE(assign_file_positions_for_load_sections(f.get(), nullptr));
  Elf_Internal_Phdr *phdrs = f.tdata()->program_headers;
  EXPECT_EQ(_zorv_elf_find_segment_of_section(f.get(), text), &phdrs[0]);
  // The map is PT_LOAD, PT_LOAD, PT_DYNAMIC, and .dynamic belongs to the last two. The search
  // returns the first match, so the load segment wins over PT_DYNAMIC.
  EXPECT_EQ(_zorv_elf_find_segment_of_section(f.get(), data), &phdrs[1]);
  // An unallocated section is in no segment, which gives null even after the headers exist.
  EXPECT_EQ(_zorv_elf_find_segment_of_section(f.get(), other), nullptr);
  elf_segment_map_entry *dyn = _zorv_elf_new_dynamic_segment_entry(f.get(), data);
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(dyn->p_type, PT_DYNAMIC);
  EXPECT_EQ(dyn->count, 1u);
  EXPECT_EQ(dyn->sections[0], data);
}

} // namespace
