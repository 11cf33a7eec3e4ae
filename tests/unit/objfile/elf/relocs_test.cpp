// ELF relocations in and out: the relocations of compiler objects read the
// way an independent reader lists them (both classes, both byte orders),
// the order and the symbols of hand-made tables, section-relative and
// absolute addresses, damaged tables, and relocation entries written back.
#include "elf_fixture.h"

#include "objfile/elf/elf-target.h"

#include <cstring>
#include <functional>

namespace {

using namespace elf_fixture;

// ---------------------------------------------------------------------------
// Helpers

// The file's canonical symbol table (which also sets its symbol count).
std::vector<asymbol *> canonical_symbols(zorv *zfile) {
  long bytes = zfile->target->symtab_upper_bound(zfile);
  EXPECT_GE(bytes, long(sizeof(asymbol *)));
  // The bound is in bytes, so it is turned into a number of pointers, with one slot to spare.
  std::vector<asymbol *> symbols(size_t(bytes) / sizeof(asymbol *) + 1);
  long count = zfile->target->canonicalize_symtab(zfile, symbols.data());
  EXPECT_GE(count, 0) << zorv_error_message(zorv_get_error());
  // A negative count means failure and yields an empty table, so callers do not see slots that
  // were never filled in.
  symbols.resize(size_t(count < 0 ? 0 : count));
  return symbols;
}

// The name of a section's relocation header.
std::string reloc_section_name(zorv *zfile, asection *sec) {
  elf_section_data *d = elf_section_data_of(sec);
  // A section with both kinds of table is named by its RELA one, and the REL header is used just
  // when there is no other.
  Elf_Internal_Shdr *hdr = d->rela.hdr != nullptr ? d->rela.hdr : d->rel.hdr;
  if (hdr == nullptr) return "";
  const char *name =
      zorv_elf_string_from_section(zfile, elf_tdata(zfile)->elf_header.e_shstrndx, hdr->sh_name);
  return name != nullptr ? name : "";
}

// One relocation as llvm-readelf lists it.
struct listed_reloc {
  uint64_t offset = 0;
  uint64_t symbol_index = 0;
  std::string type;
  std::string symbol; // empty for symbol 0
  int64_t addend = 0;
};

// `llvm-readelf -r`: relocation section name -> its entries in order.
std::map<std::string, std::vector<listed_reloc>> readelf_relocs(const std::string &path, int bits) {
  command_result r = run("llvm-readelf-19 -r " + path);
  EXPECT_EQ(r.status, 0);
  std::map<std::string, std::vector<listed_reloc>> result;
  std::istringstream in(r.output);
  std::string line;
  // Points into the map while its entries are being added. Later insertions do not move the values
  // of a std::map, so it stays valid.
  std::vector<listed_reloc> *current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("Relocation section '", 0) == 0) {
      // The heading text is 20 characters long, so the section name starts at 20 and runs to the
      // next quote.
      size_t end = line.find('\'', 20);
      current = &result[line.substr(20, end - 20)];
      continue;
    }
    // Skips whatever comes before the first heading, and the blank lines between tables.
    if (current == nullptr || line.empty()) continue;
    std::istringstream fields(line);
    std::string offset, info, type;
    fields >> offset >> info >> type;
    // Drops the line of column titles and lines with fewer than two fields.
    if (offset == "Offset" || info.empty()) continue;
    listed_reloc rel;
    rel.offset = std::stoull(offset, nullptr, 16);
    uint64_t i = std::stoull(info, nullptr, 16);
    // Splits the info word by class: 0x0000000500000017 in 64 bits and 0x517 in 32 bits both name
    // symbol 5.
    rel.symbol_index = bits == 64 ? i >> 32 : i >> 8;
    rel.type = type;
    std::string rest;
    std::getline(fields, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    // The last separator is used, so a name that contains " + " itself keeps its front part.
    size_t plus = rest.rfind(" + ");
    size_t minus = rest.rfind(" - ");
    size_t sign = plus != std::string::npos ? plus : minus;
    // Entries for symbol 0 have no name or separator, just the addend in hexadecimal, perhaps with
    // a minus sign attached to it.
    if (sign == std::string::npos) {
      bool negative = !rest.empty() && rest[0] == '-';
      rel.addend = int64_t(std::stoull(rest.substr(negative ? 1 : 0), nullptr, 16));
      if (negative) rel.addend = -rel.addend;
    } else {
      // The text starts with the symbol's value, so the name begins at the first non-blank after
      // the space that ends the value.
      size_t name_start = rest.find_first_not_of(' ', rest.find(' '));
      rel.symbol = rest.substr(name_start, sign - name_start);
      rel.addend = int64_t(std::stoull(rest.substr(sign + 3), nullptr, 16));
      if (sign == minus) rel.addend = -rel.addend;
    }
    current->push_back(rel);
  }
  return result;
}

// The relocations of `sec` as the target reads them.
std::vector<arelent *> read_relocs(zorv *zfile, asection *sec, std::vector<asymbol *> &symbols) {
  long bytes = zfile->target->reloc_upper_bound(zfile, sec);
  EXPECT_GT(bytes, 0);
  std::vector<arelent *> relocs(size_t(bytes) / sizeof(arelent *) + 1);
  // The reader gets a null-terminated symbol array. Adding the terminator may move the vector, and
  // the relocations point into it, so callers have to take addresses such as &symbols[i] after
  // this call and must not grow the vector while they use the relocations.
  symbols.push_back(nullptr);
  long count = zfile->target->canonicalize_reloc(zfile, sec, relocs.data(), symbols.data());
  symbols.pop_back();
  EXPECT_GE(count, 0) << zorv_error_message(zorv_get_error());
  relocs.resize(size_t(count < 0 ? 0 : count));
  return relocs;
}

// The compiler's object for a class, and the same object in the other byte
// order (through yaml2obj, which rewrites every field in the new order).
std::string compile(const temp_dir &dir, int bits, bool big_endian) {
  // The initialised pointer needs a relocation in data, the call and the variables need some in
  // code, and -g adds those of the debugging sections, so one source yields several tables.
  const char *source = R"(
int counter = 3;
static int zeros[16];
extern int ext(int);
int *ptr = &counter;
int add(int a, int b) { zeros[a & 15] += b; return ext(a) + b + counter - 1; }
)";
  std::string c = dir.write("t.c", source);
  std::string le = dir.path("t" + std::to_string(bits) + ".o");
  std::string flags =
      bits == 64 ? "--target=riscv64-linux-gnu" : "--target=riscv32-unknown-elf -march=rv32imac";
  command_result r = run("clang-19 " + flags + " -O1 -g -c " + c + " -o " + le + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  if (!big_endian) return le;
  std::string yaml = run("/usr/lib/llvm-19/bin/obj2yaml " + le + " 2>/dev/null").output;
  size_t at = yaml.find("ELFDATA2LSB");
  EXPECT_NE(at, std::string::npos);
  // Only the name of the byte order is replaced, 11 characters by 11. The values in the YAML are
  // numbers, which yaml2obj then lays out big-endian.
  yaml.replace(at, 11, "ELFDATA2MSB");
  return dir.write("t" + std::to_string(bits) + "be.o", from_yaml(dir, yaml));
}

// ---------------------------------------------------------------------------
// Reading

TEST(ElfRelocs, CompilerObjectsReadAsReadelfListsThem) {
  if (!have_tool("clang-19") || !have_tool("llvm-readelf-19")) GTEST_SKIP();
  temp_dir dir;
  for (int bits : {64, 32})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (big ? " big" : " little"));
      std::string path = compile(dir, bits, big);
      std::map<std::string, std::vector<listed_reloc>> expected = readelf_relocs(path, bits);
      // Guards against a listing that the parser failed to understand: with no expected tables,
      // the comparison below would have little to check.
      ASSERT_GE(expected.size(), 4u);

      file_handle f = open_object(path);
      ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
      zorv *zfile = f.get();
      std::vector<asymbol *> symbols = canonical_symbols(zfile);
      ASSERT_FALSE(symbols.empty());

      size_t sections_seen = 0;
      for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
        if ((sec->flags & SEC_RELOC) == 0) continue;
        std::string name = reloc_section_name(zfile, sec);
        SCOPED_TRACE(name);
        // Both directions are covered: each section with relocations has to be in the listing, and
        // the count after the loop shows that no listed table was passed over.
        ASSERT_EQ(expected.count(name), 1u);
        const std::vector<listed_reloc> &want = expected[name];
        std::vector<arelent *> got = read_relocs(zfile, sec, symbols);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          SCOPED_TRACE(i);
          EXPECT_EQ(got[i]->address, want[i].offset);
          ASSERT_NE(got[i]->howto, nullptr);
          EXPECT_EQ(got[i]->howto->name, want[i].type);
          EXPECT_EQ(int64_t(got[i]->addend), want[i].addend);
          if (want[i].symbol_index == 0) {
            // Symbol 0 means no symbol, and the reader stands in the absolute section's own symbol
            // for it, so the pointer is not null.
            EXPECT_EQ(got[i]->sym_ptr_ptr, zorv_abs_section_ptr->symbol_ptr_ptr);
          } else {
            // The canonical table leaves out the null symbol.
            EXPECT_EQ(got[i]->sym_ptr_ptr, &symbols[want[i].symbol_index - 1]);
            EXPECT_EQ(std::string((*got[i]->sym_ptr_ptr)->name), want[i].symbol);
          }
        }
        // Read once: a second request gives the same records.
        arelent *first = sec->relocation;
        EXPECT_TRUE(
            get_elf_backend_data(zfile)->s->slurp_reloc_table(zfile, sec, symbols.data(), false));
        EXPECT_EQ(sec->relocation, first);
        ++sections_seen;
      }
      EXPECT_EQ(sections_seen, expected.size());
    }
}

// .rela.text comes before .rel.text in the file; the REL entries still come
// first. Symbol 2 is the last of the table; symbol 3 is past its end.
const char *const two_tables_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 0x40
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 0x10
        Symbol: 2
        Type: R_RISCV_64
        Addend: -2
      - Offset: 0x18
        Symbol: 3
        Type: R_RISCV_64
        Addend: 7
      - Offset: 0x20
        Type: R_RISCV_NONE
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 0x4
        Symbol: 1
        Type: R_RISCV_32
Symbols:
  - Name: a
    Section: .text
  - Name: b
    Binding: STB_GLOBAL
)";

TEST(ElfRelocs, RelBeforeRelaAndSymbolIndicesChecked) {
  temp_dir dir;
  std::string path = dir.write("two.o", from_yaml(dir, two_tables_yaml));
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  zorv *zfile = f.get();
  asection *text = zorv_get_section_by_name(zfile, ".text");
  ASSERT_NE(text, nullptr);
  // Both tables count towards the section, 1 REL entry and 3 RELA entries.
  EXPECT_EQ(text->reloc_count, 4u);
  std::vector<asymbol *> symbols = canonical_symbols(zfile);
  ASSERT_EQ(symbols.size(), 2u);

  message_capture messages;
  zorv_clear_error();
  std::vector<arelent *> relocs = read_relocs(zfile, text, symbols);
  ASSERT_EQ(relocs.size(), 4u);

  struct expectation {
    uint64_t address;
    const char *type;
    asymbol **symbol;
    int64_t addend;
  };
  // The expected addresses are taken after the relocations were read, when the symbol vector no
  // longer moves.
  asymbol **abs = zorv_abs_section_ptr->symbol_ptr_ptr;
  // With two canonical symbols and the null symbol left out, index 2 is the last valid one and
  // maps to symbols[1]. Index 3 falls back to the absolute symbol but keeps its addend of 7.
  const expectation want[] = {
      {0x4, "R_RISCV_32", &symbols[0], 0},   // REL: no addend
      {0x10, "R_RISCV_64", &symbols[1], -2}, // the last symbol of the table
      {0x18, "R_RISCV_64", abs, 7},          // one past it
      {0x20, "R_RISCV_NONE", abs, 0},        // symbol 0
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(relocs[i]->address, want[i].address);
    EXPECT_STREQ(relocs[i]->howto->name, want[i].type);
    EXPECT_EQ(relocs[i]->sym_ptr_ptr, want[i].symbol);
    EXPECT_EQ(int64_t(relocs[i]->addend), want[i].addend);
  }
  // The bad index is reported and does not stop the reading.
  ASSERT_EQ(messages.messages().size(), 1u);
  // The number counts from 0 within one table: the entry at 0x18 is the second of .rela.text,
  // though the third of the section.
  EXPECT_EQ(messages.messages()[0], path + "(.text): relocation 1 has invalid symbol index 3");
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
}

// An executable: relocations kept in the output (.rela.text) name places
// relative to their section; dynamic relocations stay absolute.
TEST(ElfRelocs, ExecutableAddressesSectionRelativeDynamicOnesAbsolute) {
  temp_dir dir;
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x11000
    AddressAlign: 0x1000
    Size: 0x40
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 0x11008
        Symbol: f
        Type: R_RISCV_64
  - Name: .rela.dyn
    Type: SHT_RELA
    Flags: [ SHF_ALLOC ]
    Link: .dynsym
    Address: 0x12000
    Relocations:
      - Offset: 0x13010
        Symbol: d
        Type: R_RISCV_64
        Addend: 16
      - Offset: 0x13018
        Type: R_RISCV_RELATIVE
        Addend: 0x11000
Symbols:
  - Name: f
    Section: .text
    Value: 0x11000
DynamicSymbols:
  - Name: d
    Binding: STB_GLOBAL
)";
  std::string path = dir.write("exec", from_yaml(dir, yaml));
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  zorv *zfile = f.get();

  std::vector<asymbol *> symbols = canonical_symbols(zfile);
  std::vector<arelent *> relocs =
      read_relocs(zfile, zorv_get_section_by_name(zfile, ".text"), symbols);
  ASSERT_EQ(relocs.size(), 1u);
  // The stored 0x11008 less the section's address 0x11000.
  EXPECT_EQ(relocs[0]->address, 0x8u);

  // Dynamic relocations index the dynamic symbol table, so that one has to be read and passed
  // instead of the ordinary one.
  long bytes = zfile->target->dynamic_symtab_upper_bound(zfile);
  ASSERT_GT(bytes, 0);
  std::vector<asymbol *> dynsyms(size_t(bytes) / sizeof(asymbol *) + 1);
  ASSERT_EQ(zfile->target->canonicalize_dynamic_symtab(zfile, dynsyms.data()), 1);
  asection *dyn = zorv_get_section_by_name(zfile, ".rela.dyn");
  ASSERT_NE(dyn, nullptr);
  // The last argument selects dynamic reading, in which .rela.dyn itself holds the entries instead
  // of being a table for another section.
  ASSERT_TRUE(get_elf_backend_data(zfile)->s->slurp_reloc_table(zfile, dyn, dynsyms.data(), true))
      << zorv_error_message(zorv_get_error());
  // Still the address in the file. Neither the address of .rela.dyn, 0x12000, nor that of any
  // other section is taken off.
  EXPECT_EQ(dyn->relocation[0].address, 0x13010u);
  EXPECT_EQ(dyn->relocation[0].sym_ptr_ptr, &dynsyms[0]);
  EXPECT_EQ(dyn->relocation[0].addend, 16u);
  EXPECT_EQ(dyn->relocation[1].address, 0x13018u);
  EXPECT_STREQ(dyn->relocation[1].howto->name, "R_RISCV_RELATIVE");
}

// Damaged relocation tables: the read fails with the library's error and
// leaves the section without relocations.
TEST(ElfRelocs, DamagedTablesFailCleanly) {
  temp_dir dir;
  std::string good = from_yaml(dir, two_tables_yaml);
  // Section headers: .text is 1, .rela.text 2, .rel.text 3.
  patchable base{good};
  // In the 64-bit ELF header, the 8 bytes at 0x28 are the file offset of the section headers.
  uint64_t shoff = base.get(0x28, 8, false);
  // A 64-bit section header has 64 bytes, with the file offset of the contents at 24 and their
  // size at 32.
  auto shdr_field = [&](unsigned index, unsigned at) { return size_t(shoff + 64 * index + at); };
  uint64_t rela_offset = base.get(shdr_field(2, 24), 8, false);

  struct damage {
    const char *what;
    // Changes the bytes before the file is opened, while the next member changes the section in
    // memory afterwards. A case uses one or the other.
    std::function<void(patchable &)> apply;
    std::function<void(zorv *, asection *)> after_open;
    zorv_error_type error; // none: the error of the howto lookup, whatever it is
  };
  // The oversized table is still a multiple of the 24-byte entry, so its size fails against the
  // file and not for being uneven. The moved table starts 24 bytes before the end, so 48 of its 72
  // bytes lie outside. The type is changed in the low 4 bytes of the little-endian info word,
  // which leaves the symbol index alone.
  const damage cases[] = {
      {"table larger than the file",
       [&](patchable &p) { p.put(shdr_field(2, 32), 0x10000 * 24, 8, false); }, nullptr,
       zorv_error_file_truncated},
      {"table past the end of the file",
       [&](patchable &p) { p.put(shdr_field(2, 24), good.size() - 24, 8, false); }, nullptr,
       zorv_error_file_truncated},
      {"count that disagrees with the tables", nullptr,
       [](zorv *, asection *text) { text->reloc_count = 3; }, zorv_error_none},
      {"unknown relocation type",
       [&](patchable &p) { p.put(size_t(rela_offset + 8), 250, 4, false); }, nullptr,
       zorv_error_none},
  };
  for (const damage &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so the changes do not add up.
    patchable p{good};
    if (c.apply) c.apply(p);
    std::string path = dir.write("damaged.o", p.bytes);
    message_capture messages;
    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    zorv *zfile = f.get();
    asection *text = zorv_get_section_by_name(zfile, ".text");
    if (c.after_open) c.after_open(zfile, text);
    std::vector<asymbol *> symbols = canonical_symbols(zfile);
    symbols.push_back(nullptr);
    // Cleared after the symbols are read, so that the error checked below belongs to the
    // relocations.
    zorv_clear_error();
    EXPECT_FALSE(
        get_elf_backend_data(zfile)->s->slurp_reloc_table(zfile, text, symbols.data(), false));
    EXPECT_EQ(text->relocation, nullptr);
    if (c.error != zorv_error_none) EXPECT_EQ(zorv_get_error(), c.error);
  }
}

// Every byte of a compiler object's relocation tables turned to 0xff: the
// relocations read or the read fails with an error, and nothing else.
TEST(ElfRelocs, CorruptedEntriesNeverReadOutOfBounds) {
  if (!have_tool("clang-19")) GTEST_SKIP();
  temp_dir dir;
  std::string path = compile(dir, 32, false);
  std::string bytes = read_file(path);
  std::vector<std::pair<uint64_t, uint64_t>> tables;
  for (const section_header_view &h : read_section_headers(path))
    if (h.type == SHT_RELA && h.name == ".rela.text") tables.push_back({h.offset, h.size});
  // The loop below needs this table to exist, or it would have nothing to damage and would pass
  // regardless.
  ASSERT_EQ(tables.size(), 1u);

  // Damaged symbol indices or types may be reported, and those messages are kept out of the test's
  // output.
  message_capture messages;
  for (uint64_t at = tables[0].first; at < tables[0].first + tables[0].second; ++at) {
    std::string damaged = bytes;
    damaged[at] = char(0xff);
    file_handle f = open_object(dir.write("flipped.o", damaged));
    // Only relocation entries are damaged, so the file has to open whatever byte was changed.
    ASSERT_NE(f, nullptr);
    zorv *zfile = f.get();
    std::vector<asymbol *> symbols = canonical_symbols(zfile);
    symbols.push_back(nullptr);
    asection *text = zorv_get_section_by_name(zfile, ".text");
    zorv_clear_error();
    // Both outcomes are allowed, but a failure has to leave an error behind. An access outside the
    // buffers would show as a crash or in a sanitizer, not in a check here.
    if (!get_elf_backend_data(zfile)->s->slurp_reloc_table(zfile, text, symbols.data(), false))
      EXPECT_NE(zorv_get_error(), zorv_error_none);
  }
}

// ---------------------------------------------------------------------------
// Small services

TEST(ElfRelocs, RInfoPacking) {
  // The 64-bit form puts the symbol in the upper 32 bits and the type in the lower ones. The
  // 32-bit form leaves 24 bits for the symbol and 8 for the type, so 0x117 is cut to 0x17.
  EXPECT_EQ(zorv_elf64_r_info(5, 0x17), 0x0000000500000017u);
  EXPECT_EQ(zorv_elf64_r_sym(0x0000000500000017u), 5u);
  EXPECT_EQ(zorv_elf32_r_info(5, 0x117), 0x517u);   // the type keeps 8 bits
  EXPECT_EQ(zorv_elf32_r_info(0x1000000, 1), 0x1u); // computed in 32 bits
  EXPECT_EQ(zorv_elf32_r_sym(0x517), 5u);
}

TEST(ElfRelocs, SingleRelocHeaderAndPltTarget) {
  temp_dir dir;
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_DYN
  Machine: EM_RISCV
Sections:
  - Name: .plt
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 0x20
  - Name: .got
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Size: 0x10
  - Name: .got.plt
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Size: 0x10
)";
  file_handle f = open_object(dir.write("plt.so", from_yaml(dir, yaml)));
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  zorv *zfile = f.get();
  // The map was filled under the opening names, so the rename below affects the library's lookups
  // by name and not this map.
  std::map<std::string, asection *> s = sections_by_name(zfile);

  // The RISC-V back end wants a separate .got.plt, and then finds it, else .got.
  ASSERT_TRUE(get_elf_backend_data(zfile)->want_got_plt);
  EXPECT_EQ(_zorv_elf_plt_reloc_target_section(zfile, ".plt"), s[".got.plt"]);
  zorv_rename_section(s[".got.plt"], ".got.plt.old");
  EXPECT_EQ(_zorv_elf_plt_reloc_target_section(zfile, ".plt"), s[".got"]);
  // A name other than .plt leads to the section of that very name, and an unknown one to null.
  EXPECT_EQ(_zorv_elf_plt_reloc_target_section(zfile, ".got"), s[".got"]);
  EXPECT_EQ(_zorv_elf_plt_reloc_target_section(zfile, ".none"), nullptr);
  EXPECT_EQ(get_elf_backend_data(zfile)->reloc_target_section, _zorv_elf_plt_reloc_target_section);

  // A section with both headers gives its REL one, with an assertion.
  elf_section_data *d = elf_section_data_of(s[".plt"]);
  // Headers on the stack are enough, as the function is compared by the address it returns.
  Elf_Internal_Shdr rel{}, rela{};
  d->rela.hdr = &rela;
  EXPECT_EQ(_zorv_elf_single_reloc_header(s[".plt"]), &rela);
  d->rel.hdr = &rel;
  std::vector<std::string> assertions;
  // A lambda that is passed as a function pointer cannot capture, so it reaches the local vector
  // through this static pointer.
  static std::vector<std::string> *seen;
  seen = &assertions;
  zorv_assert_handler_type previous =
      zorv_set_assert_handler([](const char *, const char *, const char *file, int line) {
        seen->push_back(std::string(file) + ":" + std::to_string(line));
      });
  EXPECT_EQ(_zorv_elf_single_reloc_header(s[".plt"]), &rel);
  // Restored before the vector goes out of scope, since the handler writes to it.
  zorv_set_assert_handler(previous);
  EXPECT_EQ(assertions, std::vector<std::string>{"elf:3436"});
  // The file outlives both local headers, so the section must not keep pointing at them when it is
  // closed.
  d->rel.hdr = d->rela.hdr = nullptr;
}

// Howtos of the widths the writer cares about.
constexpr reloc_howto_type howto_of(uint32_t type, unsigned bits, const char *name) {
  // Everything that is not set stays zero, so these howtos are neither pc-relative nor partial in
  // place unless a test says so.
  reloc_howto_type h{};
  h.type = type;
  h.size = bits / 8;
  h.bitsize = bits;
  h.name = name;
  return h;
}
constexpr reloc_howto_type abs32 = howto_of(1, 32, "ABS32");
constexpr reloc_howto_type howto_of_width(unsigned bits) {
  return howto_of(1, bits, "PLAIN");
}
constexpr reloc_howto_type abs64 = howto_of(2, 64, "ABS64");

// The special function of generic howtos: in a relocatable link a
// relocation against a symbol moves with its section; in a final link,
// debugging sections refer to each other by offset.
TEST(ElfRelocs, GenericSpecialFunction) {
  asection out_debug{}, out_text{};
  out_debug.vma = 0x1000;
  out_text.vma = 0x2000;
  asection debug_a{}, debug_b{}, text{};
  debug_a.flags = debug_b.flags = SEC_DEBUGGING;
  debug_a.output_section = &out_debug;
  debug_b.output_section = &out_debug;
  text.output_section = &out_text;
  // The offset of the input section in its output section, which is the amount a relocation moves
  // by in a relocatable link.
  debug_b.output_offset = text.output_offset = 0x40;
  reloc_howto_type plain = howto_of_width(32), pcrel = plain, inplace = plain;
  pcrel.pc_relative = 1;
  inplace.partial_inplace = 1;
  // Passed just to be non-null, which is how the function tells a relocatable link from a final
  // one.
  zorv output{};

  struct row {
    const char *what;
    bool relocatable;
    flagword symbol_flags;
    asection *symbol_section;
    asection *input;
    const reloc_howto_type *howto;
    zorv_vma addend;
    zorv_reloc_status_type status;
    zorv_size_type address; // from 0x10
    zorv_vma addend_after;
  };
  // In a relocatable link the address becomes 0x10 + 0x40 = 0x50 and the status says the work is
  // done. A section symbol, or an in-place howto with an addend, is left to the caller unchanged.
  // In the final link between debugging sections the output section's address is taken off the
  // addend, 0x1010 - 0x1000 = 0x10.
  const row rows[] = {
      {"relocatable, plain symbol", true, SYM_GLOBAL, &text, &debug_b, &plain, 4, zorv_reloc_ok,
       0x50, 4},
      {"relocatable, section symbol", true, SYM_SECTION, &text, &debug_b, &plain, 4,
       zorv_reloc_continue, 0x10, 4},
      {"relocatable, in place without addend", true, SYM_GLOBAL, &text, &debug_b, &inplace, 0,
       zorv_reloc_ok, 0x50, 0},
      {"relocatable, in place with addend", true, SYM_GLOBAL, &text, &debug_b, &inplace, 4,
       zorv_reloc_continue, 0x10, 4},
      {"final, debugging to debugging", false, SYM_GLOBAL, &debug_a, &debug_b, &plain, 0x1010,
       zorv_reloc_continue, 0x10, 0x10},
      {"final, pc-relative", false, SYM_GLOBAL, &debug_a, &debug_b, &pcrel, 0x1010,
       zorv_reloc_continue, 0x10, 0x1010},
      {"final, from code", false, SYM_GLOBAL, &debug_a, &text, &plain, 0x1010, zorv_reloc_continue,
       0x10, 0x1010},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    asymbol sym{};
    sym.flags = r.symbol_flags;
    sym.section = r.symbol_section;
    // A relocation refers to its symbol through a pointer to a pointer, so this variable has to
    // live as long as the record.
    asymbol *symp = &sym;
    arelent rel{&symp, 0x10, r.addend, r.howto};
    char *message = nullptr;
    EXPECT_EQ(zorv_elf_generic_reloc(nullptr, &rel, &sym, nullptr, r.input,
                                     r.relocatable ? &output : nullptr, &message),
              r.status);
    EXPECT_EQ(rel.address, r.address);
    EXPECT_EQ(rel.addend, r.addend_after);
  }
}

// ---------------------------------------------------------------------------
// Writing

// An output file with one section whose relocations are given by the test.
struct output_fixture {
  // Declared before the file and so destroyed after it: the directory is still there when the file
  // is closed.
  temp_dir dir;
  file_handle file;
  asection *text = nullptr;
  Elf_Internal_Shdr *hdr = nullptr;
  std::vector<arelent> relocs;
  // Filled only when writing, because adding to the vector of records may move them and leave
  // earlier pointers stale.
  std::vector<arelent *> pointers;
  asymbol *named = nullptr;

  output_fixture(const char *target, uint32_t type, unsigned entsize) {
    file.reset(zorv_openw(dir.path("out").c_str(), target));
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(zorv_set_format(file.get(), zorv_object));
    text = zorv_make_section_with_flags(file.get(), ".text", SEC_ALLOC | SEC_LOAD | SEC_CODE);
    text->vma = 0x1000;
    // Allocated from the file's own memory, so it stays valid for as long as the section that
    // refers to it.
    hdr = static_cast<Elf_Internal_Shdr *>(zorv_zalloc(file.get(), sizeof *hdr));
    hdr->sh_type = type;
    hdr->sh_entsize = entsize;
    (type == SHT_RELA ? elf_section_data_of(text)->rela : elf_section_data_of(text)->rel).hdr = hdr;
    // The header goes into the slot that matches its type, since the writer finds the table and
    // its format through it.
    named = file->target->make_empty_symbol(file.get());
    named->name = "named";
    named->section = text;
    named->udata.i = 5; // its index in the output .symtab
  }
  ~output_fixture() {
    // Nothing is to be written.
    if (file) file->direction = read_direction;
  }
  void add(asymbol *sym, zorv_size_type address, zorv_vma addend, const reloc_howto_type *howto) {
    // Gives the symbol pointer an address that outlives this call, which that of the parameter
    // would not.
    asymbol **slot = static_cast<asymbol **>(zorv_alloc(file.get(), sizeof(asymbol *)));
    *slot = sym;
    relocs.push_back({slot, address, addend, howto});
  }
  // Writes the relocations; true when nothing failed.
  bool write(bool failed_before = false) {
    // Appends to the pointer list without emptying it, so a fixture is meant to write once.
    for (arelent &r : relocs)
      pointers.push_back(&r);
    text->orelocation = pointers.data();
    text->reloc_count = uint32_t(pointers.size());
    text->flags |= SEC_RELOC;
    // The flag works both ways: the writer checks it on entry and sets it on failure, so several
    // sections can share one.
    bool failed = failed_before;
    get_elf_backend_data(file.get())->s->write_relocs(file.get(), text, &failed);
    return !failed;
  }
  // Assembles the value from its highest byte down, which reads the little-endian targets these
  // tests use on any host.
  uint64_t word(size_t at, int width) const {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = v << 8 | hdr->contents[at + size_t(i)];
    return v;
  }
};

TEST(ElfRelocs, WritingEntries) {
  output_fixture out("elf64-littleriscv", SHT_RELA, 24);
  asymbol *abs_zero = zorv_abs_section_ptr->symbol;
  out.add(out.named, 0x10, zorv_vma(-8), &abs64);
  // The absolute section's symbol is written as index 0 and needs no output index of its own,
  // unlike the named symbol with its 5.
  out.add(abs_zero, 0x18, 0x100000000, &abs64); // symbol 0, addend kept whole
  out.add(out.named, 0x20, 0, &abs32);          // the same symbol again
  ASSERT_TRUE(out.write());
  EXPECT_EQ(out.hdr->sh_size, 3u * 24);
  struct entry {
    uint64_t offset, info, addend;
  };
  // The info word is the symbol in the upper half and the howto's type in the lower, so 5 and type
  // 2 give 0x0000000500000002. The offsets stay relative to the section, without its address
  // 0x1000, because this is not an executable.
  const entry want[] = {
      {0x10, 5ull << 32 | 2, uint64_t(-8)}, {0x18, 2, 0x100000000}, {0x20, 5ull << 32 | 1, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.word(24 * i, 8), want[i].offset);
    EXPECT_EQ(out.word(24 * i + 8, 8), want[i].info);
    EXPECT_EQ(out.word(24 * i + 16, 8), want[i].addend);
  }
}

TEST(ElfRelocs, WritingRelEntriesOfAnExecutable) {
  output_fixture out("elf32-littleriscv", SHT_REL, 8);
  // This flag makes the writer add the section's address: 0x1000 + 0x10 = 0x1010.
  out.file->flags |= FILE_EXEC;
  out.add(out.named, 0x10, 0, &abs32);
  ASSERT_TRUE(out.write());
  EXPECT_EQ(out.hdr->sh_size, 8u);
  EXPECT_EQ(out.word(0, 4), 0x1010u); // absolute in an executable
  // A REL entry has just two words, so the table ends after this one: 5 << 8 | 1 = 0x501.
  EXPECT_EQ(out.word(4, 4), 5u << 8 | 1);
}

// ELF32 RELA addends have 32 bits: one that a 64-bit howto needs whole is
// reported, and the entry is written all the same.
TEST(ElfRelocs, Elf32AddendsThatDoNotFit) {
  struct row {
    const reloc_howto_type *howto;
    int64_t addend;
    bool fits;
  };
  // The limits are those of a signed 32-bit field: 0x7fffffff and -0x80000000 still fit, and one
  // step below the latter does not. With a 32-bit howto, 0x100000000 is accepted although the
  // field becomes 0, since that howto uses no more than 32 bits.
  const row rows[] = {
      {&abs64, 0x100000000, false},  {&abs64, -0x80000001ll, false}, {&abs64, 0x7fffffff, true},
      {&abs64, -0x80000000ll, true}, {&abs32, 0x100000000, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.addend);
    output_fixture out("elf32-littleriscv", SHT_RELA, 12);
    out.add(zorv_abs_section_ptr->symbol, 0x20, zorv_vma(r.addend), r.howto);
    message_capture messages;
    zorv_clear_error();
    EXPECT_EQ(out.write(), r.fits);
    // Checked for the rejected addends as well, because the table has to exist even when the write
    // reports failure.
    ASSERT_NE(out.hdr->contents, nullptr);
    EXPECT_EQ(out.word(0, 4), 0x20u);
    EXPECT_EQ(out.word(8, 4), uint32_t(r.addend)); // cut to the field either way
    if (r.fits) {
      EXPECT_TRUE(messages.messages().empty());
    } else {
      char text[128];
      // The addend is printed as an unsigned 64-bit value, so -0x80000001 shows as
      // ffffffff7fffffff.
      snprintf(text, sizeof text, ": .text+20: relocation addend %lx too large",
               (unsigned long)r.addend);
      ASSERT_EQ(messages.messages().size(), 1u);
      EXPECT_EQ(messages.messages()[0], out.dir.path("out") + text);
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    }
  }
}

TEST(ElfRelocs, WritingStopsAtTheFirstFailure) {
  struct row {
    const char *what;
    bool already_failed;
    bool missing_howto;
    bool missing_symbol;
  };
  const row rows[] = {
      {"already failed", true, false, false},
      {"relocation without howto", false, true, false},
      {"symbol without an output index", false, false, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    output_fixture out("elf64-littleriscv", SHT_RELA, 24);
    asymbol *sym = out.named;
    // An output index of 0 on an ordinary symbol means that it is not in the output symbol table,
    // so no entry can refer to it.
    if (r.missing_symbol) sym->udata.i = 0;
    out.add(sym, 0x10, 0, r.missing_howto ? nullptr : &abs64);
    message_capture messages;
    EXPECT_FALSE(out.write(r.already_failed));
    // A failure handed in from before stops the writer ahead of any work, so not even the table's
    // buffer is allocated.
    if (r.already_failed) EXPECT_EQ(out.hdr->contents, nullptr);
    if (r.missing_symbol) {
      ASSERT_EQ(messages.messages().size(), 1u);
      // The message has to name the symbol, since the returned flag alone does not say which
      // relocation was at fault.
      EXPECT_NE(messages.messages()[0].find("symbol `named' required but not present"),
                std::string::npos);
    }
  }
}

} // namespace
