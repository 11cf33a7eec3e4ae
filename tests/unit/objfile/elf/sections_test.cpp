// Sections from section headers: what each kind of header becomes, the
// flags a header gives its section, relocation sections attached to their
// sections, the refusals, compressed debugging sections, the mapping
// between ELF indices and sections, and the special names that give a new
// section its ELF type and flags.
#include "elf_fixture.h"

#include <zlib.h>

#include <random>
#include <vector>

namespace {

using namespace elf_fixture;

// The `sections` text is pasted straight after the `Sections:` key, so each entry must already
// carry its two-space indent and end in a newline. `extra_header` lands inside `FileHeader`, so it
// needs the same indent and its own newline, as in "  OSABI: ELFOSABI_GNU\n". The machine is fixed
// at EM_X86_64, which any back end that is to accept these files has to match.
std::string yaml_file(const std::string &sections, const char *cls = "ELFCLASS64",
                      const char *extra_header = "") {
  return std::string("--- !ELF\nFileHeader:\n  Class: ") + cls +
         "\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: EM_X86_64\n" + extra_header +
         "Sections:\n" + sections;
}

// ---------------------------------------------------------------------------
// Flags

TEST(ElfSections, FlagsFromTheHeaderAndTheName) {
  temp_dir dir;
  // Several entries differ from a neighbour in one respect, to show which property decides.
  // `.debug_info` and `.debug_alloc` both have a debugging prefix, but the second is allocated and
  // so counts as ordinary data. `.gdb_index` and `.gdb_indexes` differ by two letters, and the
  // longer name gets no debugging flag, so that name is not matched as a prefix.
  const std::string sections = R"(  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 16
    Content: "00"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Content: "00"
  - Name: .bss
    Type: SHT_NOBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Size: 8
  - Name: .rodata.cst4
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_MERGE ]
    EntSize: 4
    Content: "00000000"
  - Name: .tdata
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_TLS ]
    Content: "00"
  - Name: .tbss
    Type: SHT_NOBITS
    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_TLS ]
    Size: 4
  - Name: .excluded
    Type: SHT_PROGBITS
    Flags: [ SHF_EXCLUDE ]
    Content: "00"
  - Name: .debug_info
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .debug_alloc
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC ]
    Content: "00"
  - Name: .zdebug_line
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .gnu.debuglto_.debug_info
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .gnu.linkonce.wi.x
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .note.gnu.property
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .gnu.build.attributes
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .stab
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .line
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .gdb_index
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .gdb_indexes
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .gnu.linkonce.t.f
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "00"
  - Name: .aligned
    Type: SHT_PROGBITS
    AddressAlign: 24
    Content: "00"
  - Name: .os.thing
    Type: 0x6fff4c03
    Content: "00"
  - Name: .user.thing
    Type: 0x80000001
    Content: "00"
)";
  struct row {
    const char *name;
    // The whole flag word is compared, so an extra flag fails as surely as a missing one. The rows
    // follow a pattern: no SHF_WRITE gives SEC_READONLY, SHT_NOBITS drops both SEC_HAS_CONTENTS
    // and SEC_LOAD, and SEC_CODE or SEC_DATA appears on allocated sections with contents.
    // SEC_DEBUGGING and SEC_ELF_OCTETS are independent: `.stab` has the first alone,
    // `.note.gnu.property` the second alone.
    flagword flags;
    // Base-2 logarithm of the alignment: 16 for `.text` gives 4, and an entry that states no
    // alignment gives 0.
    unsigned alignment_power;
  } rows[] = {
      {".text", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE, 4},
      {".data", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA, 0},
      {".bss", SEC_ALLOC, 0},
      {".rodata.cst4",
       SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_DATA | SEC_MERGE, 0},
      {".tdata", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_THREAD_LOCAL, 0},
      {".tbss", SEC_ALLOC | SEC_THREAD_LOCAL, 0},
      {".excluded", SEC_HAS_CONTENTS | SEC_READONLY | SEC_EXCLUDE, 0},
      {".debug_info", SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING | SEC_ELF_OCTETS, 0},
      {".debug_alloc", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_DATA, 0},
      {".zdebug_line", SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING | SEC_ELF_OCTETS, 0},
      {".gnu.debuglto_.debug_info",
       SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING | SEC_ELF_OCTETS, 0},
      {".gnu.linkonce.wi.x",
       SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING | SEC_ELF_OCTETS | SEC_LINK_ONCE, 0},
      {".note.gnu.property", SEC_HAS_CONTENTS | SEC_READONLY | SEC_ELF_OCTETS, 0},
      {".gnu.build.attributes", SEC_HAS_CONTENTS | SEC_READONLY | SEC_ELF_OCTETS, 0},
      {".stab", SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING, 0},
      {".line", SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING, 0},
      {".gdb_index", SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING, 0},
      {".gdb_indexes", SEC_HAS_CONTENTS | SEC_READONLY, 0},
      {".gnu.linkonce.t.f",
       SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_LINK_ONCE, 0},
      {".aligned", SEC_HAS_CONTENTS | SEC_READONLY, 3}, // 24: its lowest set bit, 8
      {".os.thing", SEC_HAS_CONTENTS | SEC_READONLY, 0},
      {".user.thing", SEC_HAS_CONTENTS | SEC_READONLY, 0},
  };
  // One table serves both classes, so none of the expected flags or alignments may depend on
  // whether the headers are 32-bit or 64-bit.
  for (const char *cls : {"ELFCLASS64", "ELFCLASS32"}) {
    SCOPED_TRACE(cls);
    file_handle f = open_object(dir.write("flags.o", from_yaml(dir, yaml_file(sections, cls))));
    ASSERT_NE(f, nullptr);
    std::map<std::string, asection *> s = sections_by_name(f.get());
    for (const row &r : rows) {
      SCOPED_TRACE(r.name);
      // This has to stop the test, because `s[r.name]` on a missing key would insert a null
      // pointer and the next lines would dereference it.
      ASSERT_EQ(s.count(r.name), 1u);
      EXPECT_EQ(s[r.name]->flags, r.flags);
      EXPECT_EQ(s[r.name]->alignment_power, r.alignment_power);
    }
    EXPECT_EQ(s[".rodata.cst4"]->entsize, 4u);
  }
}

TEST(ElfSections, OsAbiFeaturesOfSectionFlags) {
  temp_dir dir;
  // Each flags value is a feature bit plus 0x2, SHF_ALLOC: 0x200002 carries the retain bit,
  // 0x1000002 the mbind bit and 0x1200002 both. The rows show that the two bits are judged
  // separately. With ELFOSABI_NONE the retain bit is ignored while the mbind bit still counts, and
  // with ELFOSABI_SOLARIS neither does.
  struct row {
    const char *osabi;
    const char *flags;
    unsigned features;
  } rows[] = {
      {"ELFOSABI_NONE", "0x200002", 0}, // SHF_GNU_RETAIN
      {"ELFOSABI_GNU", "0x200002", elf_gnu_osabi_retain},
      {"ELFOSABI_FREEBSD", "0x200002", elf_gnu_osabi_retain},
      {"ELFOSABI_NONE", "0x1000002", elf_gnu_osabi_mbind}, // SHF_GNU_MBIND
      {"ELFOSABI_GNU", "0x1200002", elf_gnu_osabi_mbind | elf_gnu_osabi_retain},
      {"ELFOSABI_SOLARIS", "0x1200002", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.osabi) + " " + r.flags);
    std::string header = std::string("  OSABI: ") + r.osabi + "\n";
    // The flags are given as a raw number through `ShFlags`, so the same bits reach the header
    // whatever OS ABI the row names.
    std::string sections = std::string("  - Name: .kept\n    Type: SHT_PROGBITS\n    ShFlags: ") +
                           r.flags + "\n    Content: \"00\"\n";
    file_handle f = open_object(
        dir.write("abi.o", from_yaml(dir, yaml_file(sections, "ELFCLASS64", header.c_str()))));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(elf_tdata(f.get())->gnu_osabi_features, r.features);
  }
}

// ---------------------------------------------------------------------------
// What each kind of header becomes

TEST(ElfSections, SymbolTablesAndTheirIndexTables) {
  temp_dir dir;
  // The SHT_SYMTAB_SHNDX table may come before or after its symbol table.
  for (bool index_table_first : {false, true}) {
    SCOPED_TRACE(index_table_first ? "index table first" : "index table last");
    // Eight zero bytes make two 4-byte entries, one for each of the two 24-byte symbols in the
    // 48-byte symbol table below.
    std::string shndx = R"(  - Name: .symtab_shndx
    Type: SHT_SYMTAB_SHNDX
    Link: .symtab
    EntSize: 4
    Content: "0000000000000000"
)";
    std::string symtab = R"(  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    Info: 1
    EntSize: 24
    Size: 48
)";
    std::string sections = index_table_first ? shndx + symtab : symtab + shndx;
    // The string table is added last in both orders, so it is header 3 each time and only the
    // first two headers trade places.
    sections += "  - Name: .strtab\n    Type: SHT_STRTAB\n";
    file_handle f = open_object(dir.write("sym.o", from_yaml(dir, yaml_file(sections))));
    ASSERT_NE(f, nullptr);
    elf_object_data *tdata = elf_tdata(f.get());
    // Header 0 is the reserved null entry, so the first section listed in the YAML has index 1.
    unsigned symtab_index = index_table_first ? 2 : 1;
    EXPECT_EQ(tdata->symtab_section, symtab_index);
    // The slot in the header table must point at the copy kept in the object data, not at a
    // separate one. A change made through either route is then seen by the other. The same holds
    // for the index table and the string table further down.
    EXPECT_EQ(tdata->section_headers[symtab_index], &tdata->symtab_hdr);
    ASSERT_NE(tdata->symtab_shndx_list, nullptr);
    // One index table gives a list of exactly one node. A second node would mean the table was
    // entered twice, once through its own header and once while its symbol table was handled.
    EXPECT_EQ(tdata->symtab_shndx_list->next, nullptr);
    EXPECT_EQ(tdata->symtab_shndx_list->hdr.sh_link, symtab_index);
    EXPECT_EQ(tdata->symtab_shndx_list->ndx, index_table_first ? 1u : 2u);
    EXPECT_EQ(tdata->section_headers[tdata->symtab_shndx_list->ndx],
              &tdata->symtab_shndx_list->hdr);
    EXPECT_EQ(tdata->section_headers[3], &tdata->strtab_hdr);
    EXPECT_EQ(f->flags & FILE_HAS_SYMS, FILE_HAS_SYMS);
    // None of the three headers turns into a section; they are reachable through the object data
    // alone, so the file's section list stays empty.
    EXPECT_EQ(f->sections, nullptr);
  }
}

// Files that are refused or accepted because of one header, with the
// messages they give.
TEST(ElfSections, HeadersThatDecideRecognition) {
  temp_dir dir;
  struct row {
    const char *what;
    // The sizes decide most of the symbol table rows. With 24-byte entries, a size of 48 holds two
    // symbols, so an `Info` of 3 claims too many locals and the file is refused. A size of 0 with
    // an `Info` of 1 is let through without a message. Entry sizes of 16 for symbols and 12 for
    // RELA are those of 32-bit files, and these files are 64-bit.
    std::string sections;
    bool recognised;
    // An empty list is a check too: the row must produce no message at all, even when the file is
    // refused.
    std::vector<std::string> messages; // after "<file>: "
  } rows[] = {
      {"empty symbol table claiming a local",
       R"(  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    Info: 1
    EntSize: 24
    Size: 0
  - Name: .strtab
    Type: SHT_STRTAB
)",
       true,
       {}},
      {"symbol table claiming more locals than it holds",
       R"(  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    Info: 3
    EntSize: 24
    Size: 48
  - Name: .strtab
    Type: SHT_STRTAB
)",
       false,
       {}},
      {"symbol table with the other class's entry size",
       R"(  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    EntSize: 16
    Size: 48
  - Name: .strtab
    Type: SHT_STRTAB
)",
       false,
       {}},
      {"two symbol tables",
       R"(  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    EntSize: 24
    Size: 24
  - Name: .symtab2
    Type: SHT_SYMTAB
    Link: .strtab
    EntSize: 24
    Size: 24
  - Name: .strtab
    Type: SHT_STRTAB
)",
       true,
       {"warning: multiple symbol tables detected - ignoring the table in section 2"}},
      {"two dynamic symbol tables",
       R"(  - Name: .dynsym
    Type: SHT_DYNSYM
    Link: .dynstr
    EntSize: 24
    Size: 24
  - Name: .dynsym2
    Type: SHT_DYNSYM
    Link: .dynstr
    EntSize: 24
    Size: 24
  - Name: .dynstr
    Type: SHT_STRTAB
    Content: "00"
)",
       true,
       {"warning: multiple dynamic symbol tables detected - ignoring the table in section 2"}},
      {"versym entries of 4 bytes",
       R"(  - Name: .gnu.version
    Type: SHT_GNU_versym
    EntSize: 4
    Content: "0000"
)",
       false,
       {}},
      {"relocations of the other class's entry size",
       R"(  - Name: .text
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    EntSize: 12
    Size: 0
  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    EntSize: 24
    Size: 24
  - Name: .strtab
    Type: SHT_STRTAB
)",
       false,
       {}},
      {"relocations of the symbols' string table",
       R"(  - Name: .rela.strtab
    Type: SHT_RELA
    Link: .symtab
    Info: .strtab
    EntSize: 24
    Size: 0
  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    EntSize: 24
    Size: 24
  - Name: .strtab
    Type: SHT_STRTAB
)",
       false,
       {}},
      {"string table linked to itself",
       R"(  - Name: .odd
    Type: SHT_STRTAB
    Link: 1
    Content: "00"
)",
       false,
       {}},
      {"OS-specific type that must be understood",
       R"(  - Name: .os
    Type: 0x60000010
    Flags: [ SHF_OS_NONCONFORMING ]
)",
       false,
       {"unknown type [0x60000010] section `.os'"}},
      {"allocated user type",
       R"(  - Name: .user
    Type: 0x80000010
    Flags: [ SHF_ALLOC ]
)",
       false,
       {"unknown type [0x80000010] section `.user'"}},
      {"processor type",
       R"(  - Name: .riscv.attributes
    Type: 0x70000003
)",
       false,
       {"unknown type [0x70000003] section `.riscv.attributes'"}},
      {"alignment beyond 2^62",
       R"(  - Name: .huge
    Type: SHT_PROGBITS
    ShAddrAlign: 0x8000000000000000
)",
       false,
       {}},
  };
  // A back end that understands no section type of its own.
  test_target t(elf64_le_vec);
  // With this hook in place the processor type 0x70000003 and the allocated user type 0x80000010
  // are refused with an "unknown type" message. The test that follows opens headers of the same
  // types without this target and gets sections from them.
  t.backend.section_from_header = [](zorv *, Elf_Internal_Shdr *, const char *, unsigned) {
    return false;
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string path = dir.write("h.o", from_yaml(dir, yaml_file(r.sections)));
    // The capture has to be set up before the file is opened and checked, since the messages come
    // out while its headers are being read.
    message_capture capture;
    file_handle f = open_for_reading(path);
    EXPECT_EQ(check_object(f.get(), &t.target), r.recognised);
    // The path belongs to a temporary directory and is known only at run time, so the expected
    // texts get their file prefix here rather than in the table.
    std::vector<std::string> want;
    for (const std::string &m : r.messages)
      want.push_back(path + ": " + m);
    EXPECT_EQ(capture.messages(), want);
  }
}

TEST(ElfSections, TypesOfOtherRangesAreSectionsForTheGenericTargets) {
  temp_dir dir;
  // Both headers have the types that the previous test saw refused, one in the processor range and
  // one in the user range with SHF_ALLOC.
  std::string sections = R"(  - Name: .riscv.attributes
    Type: 0x70000003
    Content: "41"
  - Name: .user
    Type: 0x80000010
    Flags: [ SHF_ALLOC ]
)";
  file_handle f = open_object(dir.write("p.o", from_yaml(dir, yaml_file(sections))));
  ASSERT_NE(f, nullptr);
  std::map<std::string, asection *> s = sections_by_name(f.get());
  EXPECT_EQ(s.count(".riscv.attributes"), 1u);
  EXPECT_EQ(s.count(".user"), 1u);
}

TEST(ElfSections, RelocationSectionsAreAttachedToTheirSections) {
  temp_dir dir;
  // The list aims several relocation sections at `.text`: a first REL and RELA, a second of each,
  // and one whose `Link` is 0. Others are aimed at a relocation section and at `.debug_info`. The
  // empty ones use `EntSize` and `Size: 0`, because it is how the header is classified that
  // matters for them, not its entries.
  std::string sections = R"(  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "0000000000000000"
  - Name: .rel.text
    Type: SHT_REL
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: f
        Type: R_X86_64_64
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: f
        Type: R_X86_64_64
      - Offset: 4
        Symbol: f
        Type: R_X86_64_64
  - Name: .rela.again
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    EntSize: 24
    Size: 0
  - Name: .rel.again
    Type: SHT_REL
    Link: .symtab
    Info: .text
    EntSize: 16
    Size: 0
  - Name: .rela.of.rela
    Type: SHT_RELA
    Link: .symtab
    Info: .rela.text
    EntSize: 24
    Size: 0
  - Name: .rela.unlinked
    Type: SHT_RELA
    Link: 0
    Info: .text
    EntSize: 24
    Size: 0
  - Name: .relr.dyn
    Type: SHT_RELR
    EntSize: 8
    Size: 0
  - Name: .debug_info
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .rela.debug_info
    Type: SHT_RELA
    Link: 0
    Info: .debug_info
    EntSize: 24
    Size: 0
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
)";
  std::string path = dir.write("r.o", from_yaml(dir, yaml_file(sections)));
  message_capture capture;
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr);
  std::map<std::string, asection *> s = sections_by_name(f.get());
  asection *text = s[".text"];
  elf_section_data *data = elf_section_data_of(text);
  // Both pointers are dereferenced right below, so a missing header must end the test here.
  ASSERT_NE(data->rel.hdr, nullptr);
  ASSERT_NE(data->rela.hdr, nullptr);
  // One REL entry takes 16 bytes in a 64-bit file and one RELA entry 24, so the single REL
  // relocation gives 16 and the two RELA ones 48.
  EXPECT_EQ(data->rel.hdr->sh_size, 16u);
  EXPECT_EQ(data->rela.hdr->sh_size, 48u);
  // The count adds up both headers: 16 / 16 = 1 from `.rel.text` and 48 / 24 = 2 from
  // `.rela.text`, 3 in all.
  EXPECT_EQ(text->reloc_count, 3u);
  EXPECT_EQ(text->flags & SEC_RELOC, SEC_RELOC);
  // When a section has relocations of both kinds, RELA is the one it reports: `use_rela` is set
  // and `rel_filepos` is the file offset of the RELA header, although the REL header comes first
  // in the file.
  EXPECT_EQ(text->use_rela, 1u);
  EXPECT_EQ(uint64_t(text->rel_filepos), uint64_t(data->rela.hdr->sh_offset));
  EXPECT_EQ(f->flags & FILE_HAS_RELOCS, FILE_HAS_RELOCS);

  // A second RELA section becomes a secondary relocation section; a second
  // REL one is ignored with a warning.
  EXPECT_TRUE(data->has_secondary_relocs);
  // The section must exist before its data is read in the next line, as the map would otherwise
  // hand out a null pointer.
  ASSERT_EQ(s.count(".rela.again"), 1u);
  EXPECT_EQ(elf_section_data_of(s[".rela.again"])->this_hdr.sh_type, SHT_SECONDARY_RELOC);
  EXPECT_EQ(s.count(".rel.again"), 0u);
  // Comparing the complete list also proves that the other sections pass silently, including the
  // second RELA section, which is kept instead of being warned about.
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{path + ": warning: secondary relocation section '.rel.again' "
                                            "for section .text found - ignoring"});

  // Relocations of relocations, without a symbol table, and RELR: sections.
  EXPECT_EQ(s.count(".rela.of.rela"), 1u);
  EXPECT_EQ(s.count(".rela.unlinked"), 1u);
  EXPECT_EQ(s.count(".relr.dyn"), 1u);
  // Relocations of debugging information are debugging information.
  EXPECT_EQ(s[".rela.debug_info"]->flags & SEC_DEBUGGING, SEC_DEBUGGING);
  // `.rela.unlinked` also has `Link: 0`, but it applies to `.text`. The debugging flag therefore
  // comes from the section the relocations are for and not from the missing symbol table.
  EXPECT_EQ(s[".rela.unlinked"]->flags & SEC_DEBUGGING, 0u);
}

TEST(ElfSections, RelocationLinksPastTheTableOnMachinesThatOrderSections) {
  temp_dir dir;
  // The link 0xff00 is far past the last header of this small file. It is 65280 in decimal, which
  // is how the expected message prints it.
  std::string sections = R"(  - Name: .text
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .rela.text
    Type: SHT_RELA
    Link: 0xff00
    Info: .text
    EntSize: 24
    Size: 0
)";
  std::string path = dir.write("l.o", from_yaml(dir, yaml_file(sections)));
  test_target t(elf64_le_vec);
  // The machine code must agree with the EM_X86_64 that `yaml_file` writes, or the file would not
  // be recognised. The architecture is set to a different machine on the next line to get the
  // behaviour under test without needing a file for that machine.
  t.backend.elf_machine_code = EM_X86_64;
  t.backend.arch = zorv_arch_riscv;
  message_capture capture;
  file_handle f = open_for_reading(path);
  ASSERT_TRUE(check_object(f.get(), &t.target));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{path + ": invalid link 65280 for reloc "
                                                                "section .rela.text (index 2)"});
  // The bad link costs a message and nothing more: the file is still recognised and the relocation
  // header still becomes a section.
  EXPECT_NE(zorv_get_section_by_name(f.get(), ".rela.text"), nullptr);
}

TEST(ElfSections, VersionTablesAndDynamicStrings) {
  temp_dir dir;
  // The headers are numbered in the order listed, from `.dynsym` at 1 to `.dynamic` at 6, and the
  // checks below use those numbers. The link of `.dynamic` deliberately names header 3,
  // `.gnu.version`, so that it has to be corrected.
  std::string sections = R"(  - Name: .dynsym
    Type: SHT_DYNSYM
    Flags: [ SHF_ALLOC ]
    Link: .dynstr
    EntSize: 24
    Size: 48
  - Name: .dynstr
    Type: SHT_STRTAB
    Flags: [ SHF_ALLOC ]
    Content: "00"
  - Name: .gnu.version
    Type: SHT_GNU_versym
    Flags: [ SHF_ALLOC ]
    Link: .dynsym
    EntSize: 2
    Content: "00000100"
  - Name: .gnu.version_d
    Type: SHT_GNU_verdef
    Flags: [ SHF_ALLOC ]
    Link: .dynstr
    Info: 1
    Content: "00"
  - Name: .gnu.version_r
    Type: SHT_GNU_verneed
    Flags: [ SHF_ALLOC ]
    Link: .dynstr
    Info: 0
    Content: "00"
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC ]
    Link: .gnu.version
    EntSize: 16
    Content: "00000000000000000000000000000000"
)";
  file_handle f = open_object(dir.write("v.o", from_yaml(dir, yaml_file(sections))));
  ASSERT_NE(f, nullptr);
  elf_object_data *tdata = elf_tdata(f.get());
  EXPECT_EQ(tdata->dynsymtab_section, 1u);
  EXPECT_EQ(tdata->section_headers[2], &tdata->dynstrtab_hdr);
  // The version symbol table and the definitions table are recorded by index. The definitions
  // count because their `Info` is 1, the number of entries they claim.
  EXPECT_EQ(tdata->dynversym_section, 3u);
  EXPECT_EQ(tdata->dynverdef_section, 4u);
  EXPECT_EQ(tdata->dynverref_section, 0u); // sh_info 0
  // The header of the needed-versions table is kept even though its index was left at 0, so a zero
  // index alone does not tell that the file has no such header.
  EXPECT_EQ(tdata->dynverref_hdr.sh_type, SHT_GNU_verneed);
  std::map<std::string, asection *> s = sections_by_name(f.get());
  // Unlike `.symtab` and its strings, the dynamic tables each become a section as well as being
  // recorded in the object data.
  for (const char *name :
       {".dynsym", ".dynstr", ".gnu.version", ".gnu.version_d", ".gnu.version_r", ".dynamic"})
    EXPECT_EQ(s.count(name), 1u) << name;
  // .dynamic named a table that is not a string table: it takes the dynamic
  // symbols' string table.
  EXPECT_EQ(tdata->section_headers[6]->sh_link, 2u);
}

TEST(ElfSections, StringTablesBeforeTheirSymbolTables) {
  temp_dir dir;
  // With the string tables first, nothing seen so far says what header 1 or 2 is for. Their role
  // can be found only by looking ahead to headers 4 and 5, whose links name them. `.other` is
  // named by no header and stays an ordinary section.
  std::string sections = R"(  - Name: .strtab
    Type: SHT_STRTAB
    Content: "00"
  - Name: .dynstr
    Type: SHT_STRTAB
    Content: "00"
  - Name: .other
    Type: SHT_STRTAB
    Content: "00"
  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    EntSize: 24
    Size: 24
  - Name: .dynsym
    Type: SHT_DYNSYM
    Link: .dynstr
    EntSize: 24
    Size: 24
)";
  file_handle f = open_object(dir.write("st.o", from_yaml(dir, yaml_file(sections))));
  ASSERT_NE(f, nullptr);
  elf_object_data *tdata = elf_tdata(f.get());
  EXPECT_EQ(tdata->symtab_section, 4u);
  EXPECT_EQ(tdata->dynsymtab_section, 5u);
  // Each string table must end up in the slot of the symbol table that links to it, although both
  // have the same type and the same contents.
  EXPECT_EQ(tdata->section_headers[1], &tdata->strtab_hdr);
  EXPECT_EQ(tdata->section_headers[2], &tdata->dynstrtab_hdr);
  // The dynamic symbols were made while their strings were looked for, so
  // they come first; the symbol table and its strings are no sections.
  std::vector<std::string> names;
  for (asection *s = f->sections; s != nullptr; s = s->next)
    names.push_back(s->name);
  // The order is part of the check. By header index the three would be 2, 3, 5, but `.dynsym`,
  // header 5, comes out in front.
  EXPECT_EQ(names, (std::vector<std::string>{".dynsym", ".dynstr", ".other"}));
}

TEST(ElfSections, LoopsInSectionDependenciesAreReported) {
  temp_dir dir;
  std::string sections = "  - Name: .text\n    Type: SHT_PROGBITS\n    Content: \"00\"\n";
  std::string path = dir.write("loop.o", from_yaml(dir, yaml_file(sections)));
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr);
  elf_object_data *tdata = elf_tdata(f.get());
  // The count is taken before the headers are handled again, so that a duplicate section made by a
  // repeated call would show.
  unsigned count = zorv_count_sections(f.get());
  message_capture capture;
  // A real loop would need headers that depend on one another, so the test sets the in-progress
  // mark by hand. Meeting a header whose mark is already set is what the reader takes for a loop.
  tdata->section_being_created[1] = 1; // as while .text's own header is handled
  EXPECT_FALSE(zorv_elf_section_from_header(f.get(), 1));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{path + ": warning: loop in section dependencies detected"});
  // The mark must be cleared again, or the next call for header 1 would report the loop once more
  // instead of finding the finished section.
  tdata->section_being_created[1] = 0;
  // A header that already has its section is done.
  EXPECT_TRUE(zorv_elf_section_from_header(f.get(), 1));
  EXPECT_EQ(zorv_count_sections(f.get()), count);
  // Valid indices run from 0 to `num_sections` - 1, so this is the first one past the table and
  // must be refused rather than read.
  EXPECT_FALSE(zorv_elf_section_from_header(f.get(), tdata->num_sections));
}

// ---------------------------------------------------------------------------
// Compressed debugging sections

std::string legacy_compressed(const std::string &data) {
  // `compress` uses `len` both ways: on entry it is the room in the buffer, here the worst case
  // from `compressBound`, and on return the number of bytes written.
  uLongf len = compressBound(data.size());
  std::string z(len, '\0');
  // This is an EXPECT because an ASSERT returns without a value, which a function returning a
  // string does not allow.
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(z.data()), &len,
                     reinterpret_cast<const Bytef *>(data.data()), data.size()),
            Z_OK);
  // The buffer was sized for the worst case, so the unused tail is cut off before the stream is
  // appended; otherwise zero bytes would follow it in the section.
  z.resize(len);
  // The legacy form has no compression header of its own kind in ELF: the contents start with
  // these four letters and the uncompressed size in 8 bytes, and the zlib stream follows at offset
  // 12.
  std::string out = "ZLIB";
  // The size is written most significant byte first, whatever the byte order of the file. For 100
  // bytes that is seven zero bytes and then 0x64.
  for (int i = 7; i >= 0; --i)
    out += char((uint64_t(data.size()) >> (8 * i)) & 0xff);
  return out + z;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15 for the high
  // digit; with a signed char the shift could give a negative index. The byte 0x9c becomes "9c".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ElfSections, CompressedDebugSectionsOfLinkInputs) {
  temp_dir dir;
  // A run of 100 equal bytes compresses to far less than 100, even with the 12-byte prefix. The
  // stored and the decompressed size therefore differ, which the rows and the choice of expected
  // contents below both rely on.
  std::string data(100, 'x');
  std::string stored = legacy_compressed(data);
  std::string sections =
      "  - Name: .zdebug_info\n    Type: SHT_PROGBITS\n    Content: \"" + hex(stored) + "\"\n";
  std::string path = dir.write("z.o", from_yaml(dir, yaml_file(sections)));
  struct row {
    const char *what;
    flagword flags;
    bool link_input;
    // The name changes in the last row alone: it takes both the decompress flag and a link input
    // to turn `.zdebug_info` into `.debug_info`. Decompressing without a link keeps the old name.
    const char *name;
    zorv_size_type size;
  } rows[] = {
      {"left as it is", 0, true, ".zdebug_info", stored.size()},
      {"decompressed", FILE_DECOMPRESS, false, ".zdebug_info", 100},
      {"decompressed for the link", FILE_DECOMPRESS, true, ".debug_info", 100},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    file_handle f = open_for_reading(path);
    // The flag and the link mark have to be set between opening and `zorv_check_format`, because
    // the sections, with their names and sizes, are made during that check.
    f->flags |= r.flags;
    f->link_input = r.link_input;
    ASSERT_TRUE(zorv_check_format(f.get(), zorv_object));
    asection *sec = f->sections;
    ASSERT_NE(sec, nullptr);
    EXPECT_STREQ(sec->name, r.name);
    // Looking the section up by name checks that a renamed section can be found under its new
    // name, not merely that its `name` field was changed.
    EXPECT_EQ(zorv_get_section_by_name(f.get(), r.name), sec);
    EXPECT_EQ(sec->size, r.size);
    // The pointer starts out null and is filled in by the call; the buffer then belongs to the
    // test, which frees it at the end of each row.
    zorv_byte *contents = nullptr;
    ASSERT_TRUE(zorv_get_full_section_contents(f.get(), sec, &contents));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), size_t(sec->size)),
              r.size == 100 ? data : stored);
    free(contents);
  }
}

// ---------------------------------------------------------------------------
// Indices and sections

TEST(ElfSections, IndicesOfSections) {
  temp_dir dir;
  std::string sections = "  - Name: .text\n    Type: SHT_PROGBITS\n    Content: \"00\"\n";
  file_handle f = open_object(dir.write("i.o", from_yaml(dir, yaml_file(sections))));
  ASSERT_NE(f, nullptr);
  zorv *zfile = f.get();
  asection *text = zorv_get_section_by_name(zfile, ".text");
  // This section is added after the file was read, so no ELF header stands behind it. That makes
  // it the case with no index to give.
  asection *made = zorv_make_section(zfile, ".made");
  asection *common = zorv_make_section_with_flags(zfile, ".common", SEC_IS_COMMON);
  ASSERT_NE(made, nullptr);
  struct row {
    asection *sec;
    unsigned index;
    zorv_error_type error;
  } rows[] = {
      {text, 1, zorv_error_none},
      {zorv_abs_section_ptr, SHN_ABS, zorv_error_none},
      {zorv_com_section_ptr, SHN_COMMON, zorv_error_none},
      {common, SHN_COMMON, zorv_error_none},
      {zorv_und_section_ptr, SHN_UNDEF, zorv_error_none},
      {made, SHN_NOT_REPRESENTABLE, zorv_error_nonrepresentable_section},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.sec->name);
    // The error value outlasts a call, so it is cleared for each row; otherwise an error left by
    // an earlier call could be mistaken for one from this row.
    zorv_set_error(zorv_error_none);
    EXPECT_EQ(_zorv_elf_section_to_index(zfile, r.sec), r.index);
    EXPECT_EQ(zorv_get_error(), r.error);
  }
  EXPECT_EQ(zorv_elf_index_to_section(zfile, 1), text);
  // Header 0 is the null entry and has no section, and `num_sections` is one past the last header;
  // both must give null.
  EXPECT_EQ(zorv_elf_index_to_section(zfile, 0), nullptr);
  EXPECT_EQ(zorv_elf_index_to_section(zfile, elf_tdata(zfile)->num_sections), nullptr);

  // The back end may answer for sections it knows.
  test_target t(elf64_le_vec);
  // Returning true means the hook has answered through `index`; returning false leaves the section
  // to the normal rules. That is why the absolute section still maps to SHN_ABS below while
  // `.made` now has an index.
  t.backend.section_index_hook = [](zorv *, asection *sec, unsigned *index) {
    if (strcmp(sec->name, ".made") != 0) return false;
    *index = 0xff10;
    return true;
  };
  zfile->target = &t.target;
  EXPECT_EQ(_zorv_elf_section_to_index(zfile, made), 0xff10u);
  EXPECT_EQ(_zorv_elf_section_to_index(zfile, zorv_abs_section_ptr), SHN_ABS);
  // The target must be put back before the test ends. `t` is declared after `f` and so is
  // destroyed first, and closing the file would then go through a target that no longer exists.
  zfile->target = &elf64_le_vec;
}

// ---------------------------------------------------------------------------
// Special section names

TEST(ElfSections, SpecialNamesGiveNewSectionsTheirTypeAndFlags) {
  constexpr uint64_t WA = SHF_WRITE | SHF_ALLOC;
  struct row {
    const char *name;
    // Says which relocation style the section uses, since the lookup depends on it. `.relx`
    // matches the REL rule when this is false and no rule when it is true, while `.rel.dyn`
    // matches either way.
    bool rela;
    // The near misses mark where names stop matching: `.bss` and `.bss.x` are found but `.bssx` is
    // not, and `.got` is found but `.got.plt` is not. The very short names check that the lookup
    // copes with a name that ends before the part it would compare. For rows that are not found,
    // the type and flags are unused.
    bool found;
    uint32_t type;
    uint64_t flags;
  } rows[] = {
      {".bss", true, true, SHT_NOBITS, WA},
      {".bss.x", true, true, SHT_NOBITS, WA},
      {".bssx", true, false, 0, 0},
      {".data.rel", true, true, SHT_PROGBITS, WA},
      {".datax", true, false, 0, 0},
      {".data1", true, true, SHT_PROGBITS, WA},
      {".debug", true, true, SHT_PROGBITS, 0},
      {".debug_info", true, true, SHT_PROGBITS, 0},
      {".debug_str", true, false, 0, 0},
      {".dynamic", true, true, SHT_DYNAMIC, SHF_ALLOC},
      {".fini_array.5", true, true, SHT_FINI_ARRAY, WA},
      {".gnu.lto_main", true, true, SHT_PROGBITS, SHF_EXCLUDE},
      {".gnu.linkonce.b.x", true, true, SHT_NOBITS, WA},
      {".gnu_object_only", true, true, 0x6ffffff9, SHF_EXCLUDE},
      {".gnu.version", true, true, SHT_GNU_versym, 0},
      {".gnu.conflict", true, true, SHT_RELA, SHF_ALLOC},
      {".got", true, true, SHT_PROGBITS, WA},
      {".got.plt", true, false, 0, 0},
      {".init", true, true, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
      {".note", true, true, SHT_NOTE, 0},
      {".note.ABI-tag", true, true, SHT_NOTE, 0},
      {".note.GNU-stack", true, true, SHT_PROGBITS, 0},
      {".persistent.bss", true, true, SHT_NOBITS, WA},
      {".persistent.x", true, true, SHT_PROGBITS, WA},
      {".rel.dyn", true, true, SHT_REL, 0},
      {".relx", true, false, 0, 0},
      {".relx", false, true, SHT_REL, 0},
      {".rela.dyn", true, true, SHT_RELA, 0},
      {".relr.dyn", true, true, SHT_RELR, SHF_ALLOC},
      {".relro_padding", true, true, SHT_NOBITS, WA},
      {".rodata.str1.1", true, true, SHT_PROGBITS, SHF_ALLOC},
      {".stabstr", true, true, SHT_STRTAB, 0},
      {".stab.excl.str", true, true, SHT_STRTAB, 0},
      {".stab", true, false, 0, 0},
      {".symtab", true, true, SHT_SYMTAB, 0},
      {".tbss", true, true, SHT_NOBITS, WA | SHF_TLS},
      {".text.hot", true, true, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
      {".zdebug_info", true, true, SHT_PROGBITS, 0},
      {".eh_frame", true, false, 0, 0},
      {"text", true, false, 0, 0},
      {".", true, false, 0, 0},
      {".r", true, false, 0, 0},
      {".tb", true, false, 0, 0},
      {".Abc", true, false, 0, 0},
  };
  // The descriptor is built by hand with no file behind it. Target, direction and format are
  // filled in before `zorv_elf_make_object`, so that the object data and the sections made
  // afterwards belong to an ELF file being written.
  zorv *zfile = _zorv_new_descriptor();
  zfile->target = &elf64_le_vec;
  zfile->direction = write_direction;
  zfile->format = zorv_object;
  ASSERT_TRUE(zorv_elf_make_object(zfile));
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.rela ? " rela" : " rel"));
    // The table holds `.relx` twice, so the call that accepts a name already in use is needed
    // here.
    asection *sec = zorv_make_section_anyway(zfile, r.name);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->use_rela, 1u); // the generic back ends use RELA
    // The section was created with `use_rela` at 1 and its header preset on that basis. Changing
    // the value now affects just the lookup below, which is why the header is compared for the
    // RELA rows and not for the others.
    sec->use_rela = r.rela;
    const elf_section_name_rule *rule = _zorv_elf_special_section_lookup(zfile, sec);
    EXPECT_EQ(rule != nullptr, r.found);
    if (rule == nullptr) continue;
    EXPECT_EQ(rule->sh_type, r.type);
    EXPECT_EQ(rule->sh_flags, r.flags);
    if (r.rela) {
      // A new section is preset with the rule's values.
      const Elf_Internal_Shdr &hdr = elf_section_data_of(sec)->this_hdr;
      EXPECT_EQ(hdr.sh_type, r.type);
      EXPECT_EQ(hdr.sh_flags, r.flags);
    }
  }
  _zorv_delete_descriptor(zfile);
}

TEST(ElfSections, BackEndTablesComeFirst) {
  // The 9 is the length of ".text.own", and the entry with a null name ends the table. The type is
  // SHT_NOBITS because the generic rule for `.text` names gives SHT_PROGBITS, so the result shows
  // which table was used.
  static const elf_section_name_rule own[] = {
      {".text.own", 9, 0, SHT_NOBITS, SHF_ALLOC},
      {nullptr, 0, 0, 0, 0},
  };
  test_target t(elf64_le_vec);
  t.backend.special_sections = own;
  zorv *zfile = _zorv_new_descriptor();
  zfile->target = &t.target;
  zfile->direction = write_direction;
  zfile->format = zorv_object;
  ASSERT_TRUE(zorv_elf_make_object(zfile));
  asection *own_sec = zorv_make_section(zfile, ".text.own");
  asection *text = zorv_make_section(zfile, ".text.other");
  EXPECT_EQ(elf_section_data_of(own_sec)->this_hdr.sh_type, SHT_NOBITS);
  // A name that the back end's table does not cover must still reach the generic rules, so
  // supplying a table adds to them and does not replace them.
  EXPECT_EQ(elf_section_data_of(text)->this_hdr.sh_type, SHT_PROGBITS);
  _zorv_delete_descriptor(zfile);
}

// Relaxation cuts a section in several rounds, each in the offsets the
// rounds before it left. Every byte that is left must map back to where it
// was in the section as read, whatever the rounds were.
TEST(ElfSections, OffsetsMapBackAcrossEveryRoundOfCuts) {
  zorv *zfile = _zorv_new_descriptor();
  zfile->target = &elf64_le_vec;
  zfile->direction = write_direction;
  zfile->format = zorv_object;
  ASSERT_TRUE(zorv_elf_make_object(zfile));
  // The fixed seed makes every run use the same cuts, so the trial, round and offset in a failure
  // message can be reproduced.
  std::mt19937 random(31);
  for (int trial = 0; trial < 200; trial++) {
    asection *sec = zorv_make_section_anyway(zfile, ".text");
    ASSERT_NE(sec, nullptr);
    // Each byte left, by its offset as read.
    std::vector<zorv_vma> bytes(64 + random() % 200);
    // Each element starts out holding its own offset. Erasing elements along with the cuts then
    // leaves, at every position, the offset that the recorded cuts are expected to map back to.
    for (size_t i = 0; i < bytes.size(); i++)
      bytes[i] = i;
    EXPECT_EQ(_zorv_elf_offset_as_read(sec, 5), 5u); // nothing cut yet
    for (int round = 0; round < 4 && bytes.size() > 4; round++) {
      std::vector<elf_section_cut> pieces;
      // Pieces come out in ascending order without touching. After a cut of 1 to 4 bytes the
      // position moves past it and then 2 to 25 bytes further, so a cut of 2 at offset 3 is
      // followed by one at 7 or later. When few bytes are left a round may have no piece at all,
      // and recording it must still succeed.
      for (zorv_vma at = random() % 8; at + 4 <= bytes.size(); at += 2 + random() % 24) {
        zorv_size_type count = 1 + random() % 4;
        if (at + count > bytes.size()) break;
        pieces.push_back({at, count});
        at += count;
      }
      // All offsets of one round refer to the section as it was when the round began, not as it is
      // after the earlier pieces of that round are removed.
      ASSERT_TRUE(_zorv_elf_record_section_cuts(zfile, sec, pieces.data(), pieces.size()));
      // The model is cut from the back so that the offsets of the remaining pieces stay valid.
      // With cuts of 2 at 3 and 1 at 10, erasing the front one first would move the byte at 10
      // down to 8.
      for (auto p = pieces.rbegin(); p != pieces.rend(); ++p)
        bytes.erase(bytes.begin() + p->offset, bytes.begin() + p->offset + p->count);
      // Every remaining byte is checked after every round, not just at the end. For example,
      // cutting 2 bytes at 3 makes offset 3 map back to 5; cutting 1 more at 3 in the next round
      // removes that byte, and offset 3 then maps back to 6.
      for (size_t i = 0; i < bytes.size(); i++)
        ASSERT_EQ(_zorv_elf_offset_as_read(sec, i), bytes[i])
            << "trial " << trial << " round " << round << " offset " << i;
    }
  }
  _zorv_delete_descriptor(zfile);
}

TEST(ElfSections, DefaultTypeFromFlags) {
  // Allocated space with neither SEC_LOAD nor SEC_HAS_CONTENTS takes no room in the file and gets
  // SHT_NOBITS, as do common sections. Either of those two flags is enough for SHT_PROGBITS, which
  // is also the answer when no flag is set.
  EXPECT_EQ(zorv_elf_get_default_section_type(SEC_ALLOC), SHT_NOBITS);
  EXPECT_EQ(zorv_elf_get_default_section_type(SEC_IS_COMMON), SHT_NOBITS);
  EXPECT_EQ(zorv_elf_get_default_section_type(SEC_ALLOC | SEC_LOAD), SHT_PROGBITS);
  EXPECT_EQ(zorv_elf_get_default_section_type(SEC_ALLOC | SEC_HAS_CONTENTS), SHT_PROGBITS);
  EXPECT_EQ(zorv_elf_get_default_section_type(0), SHT_PROGBITS);
}

} // namespace
