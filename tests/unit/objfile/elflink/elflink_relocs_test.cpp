// Reading the relocations of ELF input sections: the internal form, the
// checks against the symbol table, keeping them in memory, the walk over a
// file's sections, and writing them back out for a relocatable link.
#include "elflink_fixture.h"

#include "objfile/elflink/elflink-relocs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace elflink_fixture;

// Two sections with relocations: .text (calls and an absolute address pair)
// and .data (64-bit addresses); .bss has none.
const char *const source = R"(
  .text
  .globl f
f:
  call g
  lui a0, %hi(var)
  addi a0, a0, %lo(var)
  ret
  .data
  .globl var
var:
  .quad f
  .quad g + 8
  .bss
  .zero 8
)";

class RelocsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "clang-19, clang++-19 and llvm-mc-19 are needed";
    path_ = compile(dir_, "a.s", source);
    file_ = open_input(path_, "a.o");
    ASSERT_NE(file_, nullptr);
  }
  asection *section(const char *name) {
    asection *s = zorv_get_section_by_name(file_.get(), name);
    EXPECT_NE(s, nullptr) << name;
    return s;
  }
  // The relocations of a section as llvm-readelf-19 prints them: offset, type
  // number, symbol index and addend.
  std::vector<Elf_Internal_Rela> expected(const char *relsec) {
    elf_fixture::command_result r = run("llvm-readelf-19 --relocs -W '" + path_ + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<Elf_Internal_Rela> out;
    std::istringstream in(r.output);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
      if (line.find("Relocation section '") != std::string::npos) {
        inside = line.find(std::string("'") + relsec + "'") != std::string::npos;
        continue;
      }
      if (!inside || line.size() < 20 || !isxdigit(static_cast<unsigned char>(line[0]))) continue;
      std::istringstream fields(line);
      std::string offset, info;
      fields >> offset >> info;
      Elf_Internal_Rela rel{};
      rel.r_offset = std::stoull(offset, nullptr, 16);
      rel.r_info = std::stoull(info, nullptr, 16);
      size_t plus = line.rfind(" + ");
      size_t minus = line.rfind(" - ");
      if (plus != std::string::npos)
        rel.r_addend = int64_t(std::stoull(line.substr(plus + 3), nullptr, 16));
      else if (minus != std::string::npos)
        rel.r_addend = -int64_t(std::stoull(line.substr(minus + 3), nullptr, 16));
      out.push_back(rel);
    }
    return out;
  }

  temp_dir dir_;
  std::string path_;
  file_handle file_;
};

TEST_F(RelocsTest, ReadsEveryRelocationInTheInternalForm) {
  for (const char *name : {".text", ".data"}) {
    SCOPED_TRACE(name);
    asection *sec = section(name);
    std::vector<Elf_Internal_Rela> want = expected((std::string(".rela") + name).c_str());
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(sec->reloc_count, want.size());
    Elf_Internal_Rela *got = _zorv_elf_link_read_relocs(file_.get(), sec, nullptr, nullptr, false);
    ASSERT_NE(got, nullptr);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].r_offset, want[i].r_offset) << i;
      EXPECT_EQ(got[i].r_info, want[i].r_info) << i;
      EXPECT_EQ(got[i].r_addend, want[i].r_addend) << i;
    }
    // Not kept: a second read makes a new array.
    EXPECT_EQ(elf_section_data_of(sec)->relocs, nullptr);
    free(got);
  }
  // A section without relocations has none to give.
  EXPECT_EQ(_zorv_elf_link_read_relocs(file_.get(), section(".bss"), nullptr, nullptr, false),
            nullptr);
}

TEST_F(RelocsTest, KeptRelocationsAreCachedAndCounted) {
  test_link link;
  asection *sec = section(".text");
  Elf_Internal_Rela *first =
      _zorv_elf_link_info_read_relocs(file_.get(), &link.info, sec, nullptr, nullptr, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(elf_section_data_of(sec)->relocs, first);
  EXPECT_EQ(link.info.cache_size, sec->reloc_count * sizeof(Elf_Internal_Rela));
  // Later readers get the cached array, whatever they ask for.
  EXPECT_EQ(_zorv_elf_link_info_read_relocs(file_.get(), &link.info, sec, nullptr, nullptr, false),
            first);
  EXPECT_EQ(link.info.cache_size, sec->reloc_count * sizeof(Elf_Internal_Rela));
}

TEST_F(RelocsTest, CallerBuffersAreFilled) {
  asection *sec = section(".data");
  std::vector<Elf_Internal_Rela> internal(sec->reloc_count);
  std::vector<zorv_byte> external(sec->reloc_count * 24);
  Elf_Internal_Rela *got =
      _zorv_elf_link_read_relocs(file_.get(), sec, external.data(), internal.data(), false);
  EXPECT_EQ(got, internal.data());
  EXPECT_EQ(internal[0].r_offset, 0u);
  EXPECT_EQ(internal[1].r_offset, 8u);
  EXPECT_EQ(internal[1].r_addend, 8);
}

// The symbol index of every relocation is checked against the symbol table.
TEST_F(RelocsTest, SymbolIndexesAreChecked) {
  asection *sec = section(".data");
  Elf_Internal_Rela *rels = _zorv_elf_link_read_relocs(file_.get(), sec, nullptr, nullptr, false);
  ASSERT_NE(rels, nullptr);
  uint64_t sym = rels[0].r_info >> 32;
  uint64_t offset = rels[0].r_offset;
  free(rels);
  ASSERT_GT(sym, 0u);

  struct row {
    uint64_t symtab_entries; // what the symbol table is made to hold
    std::string message;
  };
  // The numbers as "%#lx" prints them (0 without a prefix).
  auto hex = [](uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%#lx", (unsigned long)v);
    return std::string(buf);
  };
  const row rows[] = {
      {sym, "a.o: bad reloc symbol index (" + hex(sym) + " >= " + hex(sym) + ") for offset " +
                hex(offset) + " in section `.data'"},
      {0, "a.o: non-zero symbol index (" + hex(sym) + ") for offset " + hex(offset) +
              " in section `.data' when the object file has no symbol table"},
  };
  Elf_Internal_Shdr &symtab = elf_tdata(file_.get())->symtab_hdr;
  uint64_t saved = symtab.sh_size;
  for (const row &r : rows) {
    symtab.sh_size = r.symtab_entries * symtab.sh_entsize;
    message_capture messages;
    zorv_clear_error();
    EXPECT_EQ(_zorv_elf_link_read_relocs(file_.get(), sec, nullptr, nullptr, true), nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    EXPECT_EQ(messages.messages(), std::vector<std::string>{r.message});
    // Nothing half-read stays behind.
    EXPECT_EQ(elf_section_data_of(sec)->relocs, nullptr);
  }
  symtab.sh_size = saved;
}

// A file mapped whole is swapped in where its bytes are, leaving the
// caller's scratch buffer alone; without the map the bytes are read. Both
// give the same relocations, with and without caller buffers.
TEST_F(RelocsTest, MappedAndReadFilesGiveTheSameRelocations) {
  zorv *file = file_.get();
  ASSERT_NE(file->read_map, nullptr);
  const zorv_byte *map = file->read_map;
  for (const char *name : {".text", ".data"}) {
    asection *sec = section(name);
    std::vector<Elf_Internal_Rela> want = expected((std::string(".rela") + name).c_str());
    ASSERT_EQ(sec->reloc_count, want.size());
    for (bool mapped : {true, false}) {
      for (bool buffers : {true, false}) {
        SCOPED_TRACE(std::string(name) + (mapped ? " mapped" : " read") +
                     (buffers ? " into caller buffers" : ""));
        file->read_map = mapped ? map : nullptr;
        std::vector<Elf_Internal_Rela> internal(sec->reloc_count);
        std::vector<zorv_byte> external(sec->reloc_count * 24, 0xa5);
        Elf_Internal_Rela *got = _zorv_elf_link_read_relocs(
            file, sec, buffers ? external.data() : nullptr, buffers ? internal.data() : nullptr,
            false);
        file->read_map = map;
        ASSERT_NE(got, nullptr);
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got[i].r_offset, want[i].r_offset) << i;
          EXPECT_EQ(got[i].r_info, want[i].r_info) << i;
          EXPECT_EQ(got[i].r_addend, want[i].r_addend) << i;
        }
        if (buffers) {
          EXPECT_EQ(got, internal.data());
          bool untouched = std::all_of(external.begin(), external.end(),
                                       [](zorv_byte b) { return b == 0xa5; });
          EXPECT_EQ(untouched, mapped);
        } else {
          free(got);
        }
      }
    }
  }
}

// The relocation reported is the first one past the symbol table, also when
// relocations before it are good: here the table is cut just below the
// largest symbol number.
TEST_F(RelocsTest, TheFirstRelocationPastTheSymbolTableIsReported) {
  asection *sec = section(".text");
  Elf_Internal_Rela *rels = _zorv_elf_link_read_relocs(file_.get(), sec, nullptr, nullptr, false);
  ASSERT_NE(rels, nullptr);
  uint64_t largest = 0;
  size_t first = 0;
  for (size_t i = 0; i < sec->reloc_count; ++i)
    if ((rels[i].r_info >> 32) > largest) {
      largest = rels[i].r_info >> 32;
      first = i;
    }
  uint64_t offset = rels[first].r_offset;
  bool good_before = false;
  for (size_t i = 0; i < first; ++i)
    if ((rels[i].r_info >> 32) < largest) good_before = true;
  free(rels);
  ASSERT_TRUE(good_before) << "the source must put a smaller number first";

  char want[160];
  snprintf(want, sizeof want,
           "a.o: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in section `.text'",
           (unsigned long)largest, (unsigned long)largest, (unsigned long)offset);
  Elf_Internal_Shdr &symtab = elf_tdata(file_.get())->symtab_hdr;
  uint64_t saved = symtab.sh_size;
  symtab.sh_size = largest * symtab.sh_entsize;
  message_capture messages;
  zorv_clear_error();
  EXPECT_EQ(_zorv_elf_link_read_relocs(file_.get(), sec, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  EXPECT_EQ(messages.messages(), std::vector<std::string>{want});
  symtab.sh_size = saved;
}

// Many records laid out as the array would be are taken where a private
// map holds them, their own or a window over several sections: the same
// relocations the read gives, which the caller may change without changing
// the file's; a few, or relocations kept already, are left to the read; bad
// symbol numbers are reported as the read reports them.
TEST(MappedRelocs, ManyRecordsAreTakenWhereTheyAreMapped) {
  if (!have_tools()) GTEST_SKIP() << "clang-19, clang++-19 and llvm-mc-19 are needed";
  std::string many = "  .text\n  .globl f\nf:\n  ret\n  .data\n";
  for (int i = 0; i < 1000; ++i)
    many += "  .quad f + " + std::to_string(i) + "\n";
  many += "  .section .rodata.x,\"a\"\n";
  for (int i = 0; i < 700; ++i)
    many += "  .quad f - " + std::to_string(i) + "\n";
  temp_dir dir;
  file_handle file = open_input(compile(dir, "m.s", many + "  .text\n  call f\n"), "m.o");
  ASSERT_NE(file, nullptr);
  asection *data = zorv_get_section_by_name(file.get(), ".data");
  asection *rodata = zorv_get_section_by_name(file.get(), ".rodata.x");
  asection *text = zorv_get_section_by_name(file.get(), ".text");
  ASSERT_NE(data, nullptr);
  ASSERT_NE(rodata, nullptr);
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(data->reloc_count, 1000u);
  ASSERT_EQ(rodata->reloc_count, 700u);
  EXPECT_EQ(_zorv_elf_link_relocs_for_map(file.get(), text), nullptr);

  // A window over both sections' records.
  const Elf_Internal_Shdr *hdr1 = _zorv_elf_link_relocs_for_map(file.get(), data);
  const Elf_Internal_Shdr *hdr2 = _zorv_elf_link_relocs_for_map(file.get(), rodata);
  ASSERT_NE(hdr1, nullptr);
  ASSERT_NE(hdr2, nullptr);
  ufile_ptr low = ufile_ptr(std::min(hdr1->sh_offset, hdr2->sh_offset));
  ufile_ptr high = std::max(hdr1->sh_offset + hdr1->sh_size, hdr2->sh_offset + hdr2->sh_size);
  elf_reloc_window window;
  ASSERT_TRUE(_zorv_elf_link_map_reloc_window(file.get(), low, size_t(high - low), &window));

  for (asection *sec : {data, rodata}) {
    Elf_Internal_Rela *read = _zorv_elf_link_read_relocs(file.get(), sec, nullptr, nullptr, false);
    ASSERT_NE(read, nullptr);
    size_t count = sec->reloc_count;
    for (const elf_reloc_window *w : {static_cast<const elf_reloc_window *>(nullptr),
                                      static_cast<const elf_reloc_window *>(&window)}) {
      SCOPED_TRACE(std::string(sec->name) + (w != nullptr ? " in the window" : " on its own"));
      elf_mapped_relocs mapped;
      ASSERT_EQ(_zorv_elf_link_map_relocs(file.get(), sec, w, &mapped), 1);
      ASSERT_NE(mapped.relocs, nullptr);
      auto *at = reinterpret_cast<zorv_byte *>(mapped.relocs);
      EXPECT_EQ(mapped.map_base == nullptr, w != nullptr);
      if (w != nullptr) EXPECT_TRUE(at >= w->bytes && at < w->bytes + w->size);
      EXPECT_EQ(memcmp(mapped.relocs, read, count * sizeof(Elf_Internal_Rela)), 0);
      mapped.relocs[7].r_info = 0;
      _zorv_elf_link_unmap_relocs(&mapped);
      EXPECT_EQ(mapped.relocs, nullptr);
    }
    // What was written went to the maps, not to the file.
    elf_mapped_relocs again;
    ASSERT_EQ(_zorv_elf_link_map_relocs(file.get(), sec, nullptr, &again), 1);
    EXPECT_EQ(again.relocs[7].r_info, read[7].r_info);
    _zorv_elf_link_unmap_relocs(&again);

    // Relocations the section keeps are left to the read.
    elf_section_data_of(sec)->relocs = read;
    EXPECT_EQ(_zorv_elf_link_relocs_for_map(file.get(), sec), nullptr);
    EXPECT_EQ(_zorv_elf_link_map_relocs(file.get(), sec, &window, &again), 0);
    elf_section_data_of(sec)->relocs = nullptr;

    // A symbol table cut below the symbol the records name.
    Elf_Internal_Shdr &symtab = elf_tdata(file.get())->symtab_hdr;
    uint64_t saved = symtab.sh_size;
    symtab.sh_size = (read[0].r_info >> 32) * symtab.sh_entsize;
    std::vector<std::string> said_by_read;
    {
      message_capture messages;
      EXPECT_EQ(_zorv_elf_link_read_relocs(file.get(), sec, nullptr, nullptr, false), nullptr);
      said_by_read = messages.messages();
    }
    ASSERT_EQ(said_by_read.size(), 1u);
    for (const elf_reloc_window *w : {static_cast<const elf_reloc_window *>(nullptr),
                                      static_cast<const elf_reloc_window *>(&window)}) {
      message_capture messages;
      zorv_clear_error();
      EXPECT_EQ(_zorv_elf_link_map_relocs(file.get(), sec, w, &again), -1);
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
      EXPECT_EQ(again.relocs, nullptr);
      EXPECT_EQ(messages.messages(), said_by_read);
    }
    symtab.sh_size = saved;
    free(read);
  }
  _zorv_elf_link_unmap_reloc_window(&window);
  EXPECT_EQ(window.bytes, nullptr);
}

TEST_F(RelocsTest, AnEntrySizeOfNeitherFormIsTheWrongFormat) {
  asection *sec = section(".text");
  Elf_Internal_Shdr *hdr = elf_section_data_of(sec)->rela.hdr;
  ASSERT_NE(hdr, nullptr);
  hdr->sh_entsize = 20;
  zorv_clear_error();
  EXPECT_EQ(_zorv_elf_link_read_relocs(file_.get(), sec, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
}

// A header claiming more entries than the section's count has room for is
// refused instead of written past the array.
TEST_F(RelocsTest, MoreEntriesThanTheCountIsRefused) {
  asection *sec = section(".text");
  sec->reloc_count -= 1;
  zorv_clear_error();
  EXPECT_EQ(_zorv_elf_link_read_relocs(file_.get(), sec, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
}

// Sizes from the file are checked before anything is allocated for them.
TEST_F(RelocsTest, HeadersLargerThanTheFileAreRefused) {
  asection *sec = section(".text");
  Elf_Internal_Shdr *hdr = elf_section_data_of(sec)->rela.hdr;
  struct row {
    uint64_t sh_size;
    uint32_t reloc_count;
  };
  // A header running past the end of the file, with a count to match; and
  // a count that claims four billion entries.
  uint64_t beyond = (zorv_get_file_size(file_.get()) / 24 + 1) * 24;
  const row rows[] = {
      {beyond, uint32_t(beyond / 24)},
      {hdr->sh_size, UINT32_MAX},
  };
  uint64_t size = hdr->sh_size;
  uint32_t count = sec->reloc_count;
  for (const row &r : rows) {
    hdr->sh_size = r.sh_size;
    sec->reloc_count = r.reloc_count;
    zorv_clear_error();
    EXPECT_EQ(_zorv_elf_link_read_relocs(file_.get(), sec, nullptr, nullptr, true), nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  }
  hdr->sh_size = size;
  sec->reloc_count = count;
}

TEST_F(RelocsTest, KeepingStopsAtTheCacheLimit) {
  test_link link;
  file_.get()->link.next = nullptr;
  link.info.input_zorvs = file_.get();
  uint64_t used = file_->alloc_size;
  struct row {
    int64_t max_cache_size;
    bool keep_memory;
    uint64_t cache_size;
    bool expected;
  };
  const row rows[] = {
      {-1, true, 0, true},   // unlimited
      {-1, false, 0, false}, // --no-keep-memory
      {int64_t(used) + 4096, true, 0, true},
      {int64_t(used) + 4096, true, 4096, false}, // reaches the limit exactly
      {1, true, 0, used == 0},
  };
  for (const row &r : rows) {
    link.info.max_cache_size = r.max_cache_size;
    link.info.keep_memory = r.keep_memory;
    link.info.cache_size = r.cache_size;
    EXPECT_EQ(_zorv_elf_link_keep_memory(&link.info), r.expected) << r.max_cache_size;
    // Once turned off it stays off.
    if (!r.expected) EXPECT_FALSE(link.info.keep_memory);
  }
  link.info.input_zorvs = nullptr;
}

// The walk over a file's sections visits the allocated ones with
// relocations that go to the output.
struct visit_log {
  static std::vector<std::string> &sections() {
    static std::vector<std::string> s;
    return s;
  }
  static bool action(zorv *, zorv_link_info *, asection *sec, const Elf_Internal_Rela *rels) {
    sections().push_back(std::string(sec->name) + ":" + std::to_string(rels[0].r_offset));
    return true;
  }
  static bool refuse(zorv *, zorv_link_info *, asection *, const Elf_Internal_Rela *) {
    return false;
  }
};

TEST_F(RelocsTest, IterationVisitsSectionsThatGoToTheOutput) {
  test_link link;
  file_.get()->link.next = nullptr;
  link.info.input_zorvs = file_.get();
  visit_log::sections().clear();
  ASSERT_TRUE(_zorv_elf_link_iterate_on_relocs(file_.get(), &link.info, visit_log::action));
  EXPECT_EQ(visit_log::sections(), (std::vector<std::string>{".text:0", ".data:0"}));

  // A discarded section is passed over; a failing action stops the walk.
  section(".text")->output_section = zorv_abs_section_ptr;
  visit_log::sections().clear();
  ASSERT_TRUE(_zorv_elf_link_iterate_on_relocs(file_.get(), &link.info, visit_log::action));
  EXPECT_EQ(visit_log::sections(), (std::vector<std::string>{".data:0"}));
  EXPECT_FALSE(_zorv_elf_link_iterate_on_relocs(file_.get(), &link.info, visit_log::refuse));

  // Shared objects and files of another back end are not scanned.
  file_->flags |= FILE_DYNAMIC;
  EXPECT_TRUE(_zorv_elf_link_iterate_on_relocs(file_.get(), &link.info, visit_log::refuse));
  file_->flags &= ~FILE_DYNAMIC;
  unsigned id = elf_tdata(file_.get())->object_id;
  elf_tdata(file_.get())->object_id = id + 1;
  EXPECT_TRUE(_zorv_elf_link_iterate_on_relocs(file_.get(), &link.info, visit_log::refuse));
  elf_tdata(file_.get())->object_id = id;
  link.info.input_zorvs = nullptr;
}

// The link_check_relocs operation: the back end's scan over every section
// of an input whose symbols are in the link; what it reads stays cached.
TEST_F(RelocsTest, CheckRelocsRunsTheBackEndScan) {
  test_link link;
  ASSERT_TRUE(link.add(file_.get()));
  EXPECT_EQ(riscv_elf64_vec.link_check_relocs, _zorv_elf_link_check_relocs);
  ASSERT_TRUE(riscv_elf64_vec.link_check_relocs(file_.get(), &link.info));
  for (const char *name : {".text", ".data"})
    EXPECT_NE(elf_section_data_of(section(name))->relocs, nullptr) << name;
}

// An object of either byte order whose loaded sections name local symbols
// and a global one, with addends that tell a swapped word from one that is
// not.
std::string read_ahead_yaml(bool big) {
  return std::string(R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: )") + (big ? "ELFDATA2MSB" : "ELFDATA2LSB") + R"(
  Type: ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 32
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Size: 24
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: local_fn
        Type: R_RISCV_CALL_PLT
      - Offset: 8
        Symbol: g
        Type: R_RISCV_CALL_PLT
  - Name: .rela.data
    Type: SHT_RELA
    Link: .symtab
    Info: .data
    Relocations:
      - Offset: 0
        Symbol: local_data
        Type: R_RISCV_64
        Addend: 0x123456789
      - Offset: 16
        Symbol: local_fn
        Type: R_RISCV_64
        Addend: -3
Symbols:
  - Name: local_fn
    Section: .text
    Value: 16
    Size: 4
  - Name: local_data
    Type: STT_OBJECT
    Section: .data
    Value: 8
    Size: 8
  - Name: g
    Binding: STB_GLOBAL
)";
}

// Relocations and local symbols read ahead from the file's map, in either
// byte order, are what the ordinary reads give; what the ordinary read would
// refuse or report, or could not take from the map, is left to it without a
// word.
TEST(RelocsReadAhead, EitherByteOrderGivesWhatTheReadGives) {
  if (!have_tool(elf_fixture::yaml2obj)) GTEST_SKIP() << "yaml2obj is needed";
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    temp_dir dir;
    std::string path = dir.write("o.o", elf_fixture::from_yaml(dir, read_ahead_yaml(big)));
    file_handle f = elf_fixture::open_object(path, big ? "elf64-bigriscv" : "elf64-littleriscv");
    ASSERT_NE(f, nullptr);
    zorv *file = f.get();
    ASSERT_NE(file->read_map, nullptr);
    ufile_ptr size = zorv_get_file_size(file);
    message_capture messages;

    for (const char *name : {".text", ".data"}) {
      asection *sec = zorv_get_section_by_name(file, name);
      ASSERT_NE(sec, nullptr);
      ASSERT_EQ(sec->reloc_count, 2u);
      Elf_Internal_Rela *ahead = _zorv_elf_link_read_relocs_ahead(file, size, sec);
      Elf_Internal_Rela *own = _zorv_elf_link_read_relocs(file, sec, nullptr, nullptr, false);
      ASSERT_NE(ahead, nullptr) << name;
      ASSERT_NE(own, nullptr) << name;
      for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(ahead[i].r_offset, own[i].r_offset) << name << i;
        EXPECT_EQ(ahead[i].r_info, own[i].r_info) << name << i;
        EXPECT_EQ(ahead[i].r_addend, own[i].r_addend) << name << i;
      }
      if (std::strcmp(name, ".data") == 0) {
        EXPECT_EQ(ahead[0].r_addend, 0x123456789);
        EXPECT_EQ(ahead[1].r_addend, -3);
        EXPECT_EQ(ahead[1].r_offset, 16u);
      }
      free(ahead);
      free(own);
    }

    // The local symbols asked for, each as the ordinary read of one gives it.
    Elf_Internal_Shdr &symtab = elf_tdata(file)->symtab_hdr;
    size_t locals = symtab.sh_info;
    ASSERT_EQ(locals, 3u); // the null symbol, local_fn, local_data
    std::vector<unsigned char> wanted = {0, 1, 1};
    std::vector<Elf_Internal_Sym> some(locals);
    ASSERT_TRUE(_zorv_elf_read_some_syms_ahead(file, &symtab, locals, wanted.data(), some.data()));
    for (size_t i = 1; i < locals; ++i) {
      Elf_Internal_Sym one;
      ASSERT_NE(zorv_elf_get_elf_syms(file, &symtab, 1, i, &one, nullptr, nullptr), nullptr);
      EXPECT_EQ(some[i].st_name, one.st_name) << i;
      EXPECT_EQ(some[i].st_value, one.st_value) << i;
      EXPECT_EQ(some[i].st_size, one.st_size) << i;
      EXPECT_EQ(some[i].st_info, one.st_info) << i;
      EXPECT_EQ(some[i].st_shndx, one.st_shndx) << i;
    }
    EXPECT_EQ(some[1].st_value, 16u);
    EXPECT_EQ(some[2].st_size, 8u);

    // A symbol number past a table cut short: for the ordinary read to say.
    asection *data = zorv_get_section_by_name(file, ".data");
    uint64_t saved_size = symtab.sh_size;
    symtab.sh_size = 2 * symtab.sh_entsize;
    EXPECT_EQ(_zorv_elf_link_read_relocs_ahead(file, size, data), nullptr);
    symtab.sh_size = saved_size;
    // Relocations past the end of the file, or of an entry size of neither
    // form, or a file that is not mapped: for the ordinary read.
    Elf_Internal_Shdr *rela = elf_section_data_of(data)->rela.hdr;
    ASSERT_NE(rela, nullptr);
    file_ptr saved_offset = rela->sh_offset;
    rela->sh_offset = file_ptr(size) - 8;
    EXPECT_EQ(_zorv_elf_link_read_relocs_ahead(file, size, data), nullptr);
    rela->sh_offset = saved_offset;
    rela->sh_entsize = 20;
    EXPECT_EQ(_zorv_elf_link_read_relocs_ahead(file, size, data), nullptr);
    rela->sh_entsize = 24;
    const zorv_byte *map = file->read_map;
    file->read_map = nullptr;
    EXPECT_EQ(_zorv_elf_link_read_relocs_ahead(file, size, data), nullptr);
    EXPECT_FALSE(_zorv_elf_read_some_syms_ahead(file, &symtab, locals, wanted.data(), some.data()));
    file->read_map = map;
    EXPECT_TRUE(messages.messages().empty());
  }
}

TEST(RelocsCompatible, OnlyTheSameTargetByDefault) {
  EXPECT_TRUE(_zorv_elf_default_relocs_compatible(&riscv_elf64_vec, &riscv_elf64_vec));
  EXPECT_FALSE(_zorv_elf_default_relocs_compatible(&riscv_elf64_vec, &elf64_le_vec));
  EXPECT_TRUE(_zorv_elf_relocs_compatible(&riscv_elf64_vec, &riscv_elf64_vec));
  EXPECT_FALSE(_zorv_elf_relocs_compatible(&riscv_elf64_vec, &elf64_le_vec));
}

// Writing input relocations into the output's relocation section.
class OutputRelocsTest : public RelocsTest {
protected:
  void SetUp() override {
    RelocsTest::SetUp();
    if (IsSkipped()) return;
    std::string out = dir_.path("out.o");
    output_.reset(zorv_openw(out.c_str(), "elf64-littleriscv"));
    ASSERT_NE(output_, nullptr);
    ASSERT_TRUE(zorv_set_format(output_.get(), zorv_object));
    osec_ = zorv_make_section_with_flags(output_.get(), ".data", SEC_ALLOC | SEC_LOAD | SEC_DATA);
    ASSERT_NE(osec_, nullptr);
    isec_ = section(".data");
    isec_->output_section = osec_;
  }
  file_handle output_;
  asection *osec_ = nullptr;
  asection *isec_ = nullptr;
};

TEST_F(OutputRelocsTest, AppendsAfterWhatIsAlreadyThereAndMarksEntries) {
  Elf_Internal_Shdr *ihdr = elf_section_data_of(isec_)->rela.hdr;
  ASSERT_NE(ihdr, nullptr);
  uint32_t n = isec_->reloc_count;
  std::vector<zorv_byte> contents(24 * (n + 1), 0xee);
  Elf_Internal_Shdr ohdr{};
  ohdr.sh_type = SHT_RELA;
  ohdr.sh_entsize = 24;
  ohdr.sh_size = contents.size();
  ohdr.contents = contents.data();
  elf_section_data *osd = elf_section_data_of(osec_);
  osd->rela.hdr = &ohdr;
  osd->rela.count = 1; // one already written

  Elf_Internal_Rela *rels = _zorv_elf_link_read_relocs(file_.get(), isec_, nullptr, nullptr, false);
  ASSERT_NE(rels, nullptr);
  std::vector<elf_link_hash_entry> entries(n);
  std::vector<elf_link_hash_entry *> hashes(n, nullptr);
  hashes[1] = &entries[1];
  ASSERT_TRUE(_zorv_elf_link_output_relocs(output_.get(), isec_, ihdr, rels, hashes.data()));
  EXPECT_EQ(osd->rela.count, 1 + n);
  EXPECT_EQ(contents[0], 0xee); // the earlier entry is untouched
  for (uint32_t i = 0; i < n; ++i) {
    const zorv_byte *p = contents.data() + 24 * (1 + i);
    EXPECT_EQ(zorv_get_le64(p), rels[i].r_offset);
    EXPECT_EQ(zorv_get_le64(p + 8), rels[i].r_info);
    EXPECT_EQ(int64_t(zorv_get_le64(p + 16)), rels[i].r_addend);
  }
  EXPECT_FALSE(entries[0].has_output_reloc);
  EXPECT_TRUE(entries[1].has_output_reloc);

  // There is no room for another copy.
  zorv_clear_error();
  EXPECT_FALSE(_zorv_elf_link_output_relocs(output_.get(), isec_, ihdr, rels, nullptr));
  EXPECT_EQ(osd->rela.count, 1 + n);
  free(rels);
  osd->rela.hdr = nullptr;
}

TEST_F(OutputRelocsTest, AnOutputWithoutTheSameEntrySizeIsAMismatch) {
  Elf_Internal_Shdr *ihdr = elf_section_data_of(isec_)->rela.hdr;
  Elf_Internal_Shdr rel_only{};
  rel_only.sh_type = SHT_REL;
  rel_only.sh_entsize = 16;
  elf_section_data *osd = elf_section_data_of(osec_);
  osd->rel.hdr = &rel_only;
  Elf_Internal_Rela *rels = _zorv_elf_link_read_relocs(file_.get(), isec_, nullptr, nullptr, false);
  ASSERT_NE(rels, nullptr);
  message_capture messages;
  zorv_clear_error();
  EXPECT_FALSE(_zorv_elf_link_output_relocs(output_.get(), isec_, ihdr, rels, nullptr));
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
  std::string out_name = zorv_get_filename(output_.get());
  EXPECT_EQ(messages.messages(),
            std::vector<std::string>{out_name + ": relocation size mismatch in a.o section .data"});
  free(rels);
  osd->rel.hdr = nullptr;
}

} // namespace
