// Reading ELF symbols: compiler objects and the riscv64 C library converted
// the way an independent reader reads them, dynamic symbols rebuilt from the
// dynamic segment of files stripped of their section headers (System V and
// GNU hash tables), damaged dynamic segments, raw symbol reads with extended
// section indices, the linker's local-symbol cache, the symbol printer and
// the import-library filter.
#include "symbols_fixture.h"

#include "objfile/core/linker.h"

#include <cstring>

namespace {

using namespace symbols_fixture;

// The source gives one symbol of each kind that the tests look up. An extern variable that nothing
// uses gets no symbol, and an unused static can be dropped, so add() has to touch ext, zeros and
// tls_var. hid() has hidden visibility so that at least one symbol carries a nonzero st_other.
const char *const source = R"(
int counter = 3;
static int zeros[16];
int common_thing __attribute__((common));
__thread int tls_var;
extern int ext;
__attribute__((weak)) int weak_fn(void) { return 1; }
__attribute__((visibility("hidden"))) int hid(void) { return 2; }
int add(int a, int b) { zeros[a & 15] += b; return a + b + counter + ext + tls_var + hid(); }
)";

// The compiler's object for a class; the big-endian form through yaml2obj,
// which rewrites every field in the other order.
std::string compile(const temp_dir &dir, int bits, bool big_endian) {
  // Each call writes t.c again with the same text. The object's name holds the class (t64.o,
  // t32.o), so objects of both classes can stand in one directory and stay open together, as the
  // cache test needs.
  std::string c = dir.write("t.c", source);
  std::string le = dir.path("t" + std::to_string(bits) + ".o");
  std::string flags =
      bits == 64 ? "--target=riscv64-linux-gnu" : "--target=riscv32-unknown-elf -march=rv32imac";
  // -fcommon keeps tentative definitions common, and -g brings in the debug sections whose section
  // symbols the first test looks for. Standard error is joined to the output so that a failed
  // compile shows its diagnostics in the test log.
  command_result r = run("clang-19 " + flags + " -fcommon -O1 -g -c " + c + " -o " + le + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  if (!big_endian) return le;
  std::string yaml = run("/usr/lib/llvm-19/bin/obj2yaml " + le + " 2>/dev/null").output;
  // replaced() also fails the test when the byte order line is absent; otherwise a little-endian
  // file could pass for the big-endian one.
  yaml = replaced(yaml, "ELFDATA2LSB", "ELFDATA2MSB");
  return dir.write("t" + std::to_string(bits) + "be.o", from_yaml(dir, yaml));
}

// The flags a symbol gets from its binding and type.
flagword expected_flags(const readobj_symbol &r, bool dynamic) {
  // The result is built in two independent steps, binding first and type second. A global STT_FUNC
  // defined in a section and read as dynamic gives SYM_DYNAMIC | SYM_GLOBAL | SYM_FUNCTION; an
  // undefined global with no type gives SYM_DYNAMIC alone.
  flagword flags = dynamic ? SYM_DYNAMIC : 0;
  switch (r.binding) {
  case STB_LOCAL:
    flags |= SYM_LOCAL;
    break;
  case STB_GLOBAL:
    // Undefined and common symbols are neither local nor global.
    if (r.section != 0 && r.section != 0xfff2) flags |= SYM_GLOBAL;
    break;
  case STB_WEAK:
    flags |= SYM_WEAK;
    break;
  case STB_GNU_UNIQUE:
    flags |= SYM_UNIQUE;
    break;
  }
  // Types that are not listed, such as STT_NOTYPE, add no flag. Section and file symbols count as
  // debugging symbols too, so a local section symbol ends with SYM_LOCAL and the three flags of
  // its entry.
  static const std::map<unsigned, flagword> by_type = {
      {STT_OBJECT, SYM_OBJECT},
      {STT_FUNC, SYM_FUNCTION},
      {STT_SECTION, SYM_SECTION | SYM_DEBUGGING | SYM_SECTION_USED},
      {STT_FILE, SYM_FILE | SYM_DEBUGGING},
      {STT_COMMON, SYM_ELF_COMMON | SYM_OBJECT},
      {STT_TLS, SYM_THREAD_LOCAL},
      {STT_GNU_IFUNC, SYM_IFUNC},
  };
  if (auto it = by_type.find(r.type); it != by_type.end()) flags |= it->second;
  return flags;
}

// Turns the section index that llvm-readobj prints into the section object the conversion must
// have chosen. The three reserved indices map to the library's shared pseudo sections, so callers
// can compare pointers.
asection *expected_section(zorv *zfile, const readobj_symbol &r) {
  switch (r.section) {
  case 0:
    return zorv_und_section_ptr;
  case 0xfff1:
    return zorv_abs_section_ptr;
  case 0xfff2:
    return zorv_com_section_ptr;
  default: {
    // An index for which the library keeps no section object is expected to land in the absolute
    // section, not to give a null pointer.
    asection *sec = zorv_elf_index_to_section(zfile, unsigned(r.section));
    return sec != nullptr ? sec : zorv_abs_section_ptr;
  }
  }
}

// Every converted symbol against the independent reader: name, section,
// value (section-relative in executables and shared objects; the size for
// commons), flags and the ELF record kept with it.
void expect_same_symbols(zorv *zfile, const std::vector<asymbol *> &symbols,
                         const std::vector<readobj_symbol> &expected, bool dynamic) {
  // llvm-readobj lists the NULL symbol at index 0 and the conversion leaves it out, hence the one
  // extra entry here and the shift by one in the loop. The assertion has to come first, as
  // expected[i + 1] would otherwise run past the end.
  ASSERT_EQ(symbols.size() + 1, expected.size());
  for (size_t i = 0; i < symbols.size(); ++i) {
    const readobj_symbol &r = expected[i + 1];
    asymbol *sym = symbols[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sym->owner_file, zfile);
    EXPECT_EQ(dynamic ? versioned_name(zfile, sym) : std::string(sym->name), r.name);
    EXPECT_EQ(sym->section, expected_section(zfile, r));
    // A common symbol's st_value holds its alignment, so the converted value is compared with the
    // size instead, and no section address is added. For other symbols the section's address is
    // added back: a symbol at 0x204 in a section at 0x200 converts to value 4, and 4 + 0x200 is
    // what llvm-readobj prints. In relocatable objects the section addresses are 0 and the sum
    // changes nothing.
    uint64_t value = r.section == 0xfff2 ? r.size : r.value;
    EXPECT_EQ(sym->value + (r.section == 0xfff2 ? 0 : sym->section->vma), value);
    EXPECT_EQ(sym->flags, expected_flags(r, dynamic));
    // The record kept beside the converted symbol holds the fields as the file has them: st_value
    // is still the full address, or the alignment for a common, even where sym->value was made
    // section-relative or replaced by the size.
    const Elf_Internal_Sym &isym = as_elf(sym)->internal_elf_sym;
    EXPECT_EQ(isym.st_value, r.value);
    EXPECT_EQ(isym.st_size, r.size);
    EXPECT_EQ(isym.st_other, r.other);
  }
}

// ---------------------------------------------------------------------------
// Symbol tables of relocatable objects

TEST(ElfSymbols, CompilerObjectsConvertAsAnIndependentReaderReadsThem) {
  if (!have_tool("clang-19") || !have_tool("llvm-readobj-19")) GTEST_SKIP();
  temp_dir dir;
  for (int bits : {64, 32})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (big ? " big" : " little"));
      std::string path = compile(dir, bits, big);
      std::vector<readobj_symbol> expected = readobj_symbols(path, false);
      // A lower bound on the reader's list keeps the comparison from passing on two empty or
      // nearly empty lists, for example if the text format of the tool had changed.
      ASSERT_GT(expected.size(), 20u);

      file_handle f = open_object(path);
      ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
      long count = 0;
      std::vector<asymbol *> symbols = converted_symbols(f.get(), false, &count);
      // The returned count leaves out the NULL symbol, so it is one less than the number of
      // entries llvm-readobj lists.
      EXPECT_EQ(size_t(count), expected.size() - 1);
      expect_same_symbols(f.get(), symbols, expected, false);

      // Relocatable objects carry no versions; the kinds of symbols the
      // source asks for are all there.
      std::map<std::string, asymbol *> by_name;
      // emplace keeps the first symbol of a given name, so a later duplicate does not displace it
      // from the lookups below.
      for (asymbol *sym : symbols) {
        EXPECT_EQ(as_elf(sym)->version, 0u);
        by_name.emplace(sym->name, sym);
      }
      // These names must be checked before operator[] is used below: for a missing name it would
      // insert a null pointer, which the next lines would dereference. "t.c" stands for the file
      // symbol and ".debug_abbrev" for a section symbol.
      ASSERT_TRUE(by_name.count("common_thing") && by_name.count("tls_var") &&
                  by_name.count("weak_fn") && by_name.count("ext") && by_name.count("t.c") &&
                  by_name.count(".debug_abbrev"));
      EXPECT_EQ(by_name["common_thing"]->section, zorv_com_section_ptr);
      // The value of a converted common is its size, here the 4 bytes of an int.
      EXPECT_EQ(by_name["common_thing"]->value, 4u);
      EXPECT_EQ(by_name["ext"]->section, zorv_und_section_ptr);
      EXPECT_STREQ(by_name[".debug_abbrev"]->section->name, ".debug_abbrev");
    }
}

// A plugin's commons go to a section of its own; a name past the string
// table is the marker name; an empty table has no symbols.
TEST(ElfSymbols, CommonsOfPluginsMarkerNamesAndEmptyTables) {
  temp_dir dir;
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 16
Symbols:
  - Name: shared_buffer
    Index: SHN_COMMON
    Binding: STB_GLOBAL
    Value: 16
    Size: 64
  - Name: lost
    StName: 0x1000
    Binding: STB_GLOBAL
    Section: .text
)";
  std::string path = dir.write("c.o", from_yaml(dir, yaml));
  message_capture messages;
  // The same file is opened anew for each round, because the flag belongs to the open handle and
  // the conversion depends on it.
  for (bool plugin : {false, true}) {
    SCOPED_TRACE(plugin ? "plugin" : "object");
    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr);
    // The flag is set after the format check and before the conversion, since the conversion is
    // where a common symbol's section is chosen.
    if (plugin) f->flags |= FILE_PLUGIN;
    std::vector<asymbol *> symbols = converted_symbols(f.get(), false);
    ASSERT_EQ(symbols.size(), 2u);
    asymbol *common = symbols[0];
    EXPECT_EQ(common->value, 64u); // the size, not the alignment
    if (!plugin) {
      EXPECT_EQ(common->section, zorv_com_section_ptr);
    } else {
      EXPECT_STREQ(common->section->name, "COMMON");
      EXPECT_EQ(common->section->owner, f.get());
      EXPECT_EQ(common->section->flags, 0x209001u);
    }
    // The name offset 0x1000 lies far beyond this file's short string table. The symbol is still
    // converted and counted, with the marker in place of its name, so one bad name does not cost
    // the caller the whole table.
    EXPECT_EQ(symbols[1]->name, zorv_symbol_error_name);
  }
  EXPECT_FALSE(messages.messages().empty());

  // The symbol list is swapped for an explicit .symtab section of size 0. The replacement text
  // continues the Sections list, and the made-up key "Unused:" marks where the old list of symbols
  // now begins.
  std::string empty = replaced(yaml, "Symbols:",
                               "  - Name: .symtab\n    Type: SHT_SYMTAB\n"
                               "    Size: 0\nUnused:");
  // Cuts the text at the marker, so that the old symbols and the unknown key do not reach
  // yaml2obj.
  empty = empty.substr(0, empty.find("Unused:"));
  file_handle f = open_object(dir.write("e.o", from_yaml(dir, empty)));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(elf_tdata(f.get())->symtab_hdr.sh_size, 0u);
  // The helper returns an empty vector both for an empty table and for a failed conversion. The
  // count tells them apart: 0 for empty, negative for failure. Starting from -1 shows that the 0
  // was really stored.
  long count = -1;
  EXPECT_TRUE(converted_symbols(f.get(), false, &count).empty());
  EXPECT_EQ(count, 0);
}

// ---------------------------------------------------------------------------
// Dynamic symbols

TEST(ElfSymbols, SharedObjectsOfTheCLibrary) {
  if (!have_file(libc_path) || !have_tool("llvm-readobj-19")) GTEST_SKIP();
  for (const char *path : {libc_path, loader_path}) {
    SCOPED_TRACE(path);
    std::vector<readobj_symbol> expected = readobj_symbols(path, true);
    ASSERT_GT(expected.size(), 30u);
    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    // With section headers present the symbols come from the .dynsym section, and the count
    // derived from the dynamic segment stays 0. The files stripped of their headers show the
    // opposite.
    EXPECT_EQ(elf_tdata(f.get())->dt_symtab_count, 0u);
    std::vector<asymbol *> symbols = converted_symbols(f.get(), true);
    expect_same_symbols(f.get(), symbols, expected, true);
  }
}

// The same symbols, with the same versions, through the dynamic segment
// alone: the C library and its loader (GNU hash tables) and a small object
// with a System V hash table in both classes and byte orders.
TEST(ElfSymbols, FilesWithoutSectionHeadersReadThroughTheirDynamicSegment) {
  temp_dir dir;
  std::vector<std::string> paths;
  if (have_file(libc_path)) paths = {libc_path, loader_path};
  for (int bits : {64, 32})
    for (bool big : {false, true})
      paths.push_back(dir.write("dso" + std::to_string(bits) + (big ? "be" : "le") + ".so",
                                from_yaml(dir, small_dso_yaml(bits, big))));

  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    // The expected list is read from the file while it still has its section headers; the stripped
    // copy is what the library has to read to the same result.
    std::vector<readobj_symbol> expected = readobj_symbols(path, true);
    ASSERT_GE(expected.size(), 4u);
    std::string stripped = dir.write("stripped.so", without_section_headers(read_file(path)));

    file_handle f = open_object(stripped);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    zorv *zfile = f.get();
    elf_object_data *tdata = elf_tdata(zfile);
    ASSERT_EQ(tdata->section_headers, nullptr);
    // The count rebuilt from the hash table includes the NULL symbol, so it equals the length of
    // the reader's list with no adjustment. For the small object that is 4: NULL, f1, o2 and u3.
    EXPECT_EQ(tdata->dt_symtab_count, expected.size());
    ASSERT_NE(tdata->dt_versym, nullptr);
    ASSERT_NE(tdata->dt_verdef, nullptr);

    std::vector<asymbol *> symbols = converted_symbols(zfile, true);
    ASSERT_EQ(symbols.size() + 1, expected.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
      const readobj_symbol &r = expected[i + 1];
      asymbol *sym = symbols[i];
      SCOPED_TRACE(r.name);
      // Section symbols have no name of their own without section headers.
      if (r.type != STT_SECTION) EXPECT_EQ(versioned_name(zfile, sym), r.name);
      EXPECT_EQ(sym->flags, expected_flags(r, true));
      // The value is compared as it stands, with no section address added: an address read through
      // the dynamic segment is not made relative to a real section, unlike in expect_same_symbols.
      EXPECT_EQ(sym->value, r.section == 0xfff2 ? r.size : r.value);
      // Without section headers the type says where a symbol lives.
      const char *section = r.section == 0                                  ? "*UND*"
                            : r.section == 0xfff1                           ? "*ABS*"
                            : r.section == 0xfff2                           ? "*COM*"
                            : r.type == STT_FUNC || r.type == STT_GNU_IFUNC ? ".text"
                            : r.type == STT_OBJECT                          ? ".data"
                            : r.type == STT_TLS                             ? ".tdata"
                                                                            : "*ABS*";
      // In the small object f1 has the index of .hash but the type STT_FUNC, so it is expected in
      // ".text"; o2 is STT_OBJECT and goes to ".data"; u3 has index 0 and stays "*UND*". The
      // reserved indices are tested before the type, so an undefined function is still undefined.
      // A defined symbol of some other type counts as absolute.
      EXPECT_STREQ(sym->section->name, section);
    }
    // A file need not have a symbol of each kind, so a section that is not found is no failure;
    // the flags are checked where the section exists.
    if (asection *text = zorv_get_section_by_name(zfile, ".text"))
      EXPECT_EQ(text->flags, SEC_ALLOC | SEC_LOAD | SEC_CODE);
    if (asection *data = zorv_get_section_by_name(zfile, ".data"))
      EXPECT_EQ(data->flags, SEC_ALLOC | SEC_LOAD | SEC_DATA);
  }
}

// Symbols from the dynamic segment are handed out only as a whole tail.
TEST(ElfSymbols, RangesOfSymbolsFromTheDynamicSegment) {
  temp_dir dir;
  std::string path =
      dir.write("s.so", without_section_headers(from_yaml(dir, small_dso_yaml(64, false))));
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr);
  elf_object_data *tdata = elf_tdata(f.get());
  ASSERT_EQ(tdata->dt_symtab_count, 4u);
  // A request for count symbols starting at first is accepted here when first + count is exactly
  // 4, the size of the table. {1, 3} and {3, 1} end at 4; {1, 2} ends at 3 and {2, 3} at 5, and
  // both are refused.
  struct range {
    size_t first, count;
    bool ok;
  };
  for (range r : {range{1, 3, true}, range{0, 4, true}, range{1, 2, false}, range{0, 3, false},
                  range{3, 1, true}, range{2, 3, false}}) {
    SCOPED_TRACE(std::to_string(r.first) + "+" + std::to_string(r.count));
    // Clears what an earlier round left behind, so the error checked below can come from this call
    // alone.
    zorv_clear_error();
    Elf_Internal_Sym *syms = zorv_elf_get_elf_syms(f.get(), &tdata->dynsymtab_hdr, r.count, r.first,
                                                   nullptr, nullptr, nullptr);
    if (r.ok) {
      // The result points straight into the array kept in tdata. It belongs to the file and must
      // not be freed, unlike the arrays the same function allocates when it reads a section from
      // the file.
      EXPECT_EQ(syms, tdata->dt_symtab + r.first);
    } else {
      EXPECT_EQ(syms, nullptr);
      EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
    }
  }
}

// A GNU hash table whose buckets are all empty: no symbols, and the string
// table, whose last byte is not NUL, is repaired with a message.
std::string gnu_hash_dso_yaml(const std::string &buckets, const std::string &values,
                              unsigned symndx, unsigned strsz) {
  // The sections lie 0x100 apart, and the dynamic entries name them by those addresses. The four
  // placeholders are what the cases vary: the buckets, the chain values, the index of the first
  // hashed symbol and the declared size of the string table.
  std::string yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_DYN
  Machine: EM_RISCV
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W ]
    FirstSec: .gnu.hash
    LastSec: .dynamic
    VAddr: 0x100
    Align: 0x100
  - Type: PT_DYNAMIC
    Flags: [ PF_R, PF_W ]
    FirstSec: .dynamic
    LastSec: .dynamic
    VAddr: 0x400
Sections:
  - Name: .gnu.hash
    Type: SHT_GNU_HASH
    Flags: [ SHF_ALLOC ]
    Address: 0x100
    AddressAlign: 0x100
    Link: .dynsym
    Header:
      SymNdx: @SYMNDX@
      Shift2: 0
    BloomFilter: [ 0 ]
    HashBuckets: [ @BUCKETS@ ]
    HashValues: [ @VALUES@ ]
  - Name: .dynsym
    Type: SHT_DYNSYM
    Flags: [ SHF_ALLOC ]
    Address: 0x200
    AddressAlign: 0x100
    Link: .dynstr
  - Name: .dynstr
    Type: SHT_STRTAB
    Flags: [ SHF_ALLOC ]
    Address: 0x300
    AddressAlign: 0x100
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x400
    AddressAlign: 0x100
    Link: .dynstr
    Entries:
      - Tag: DT_GNU_HASH
        Value: 0x100
      - Tag: DT_SYMTAB
        Value: 0x200
      - Tag: DT_STRTAB
        Value: 0x300
      - Tag: DT_STRSZ
        Value: @STRSZ@
      - Tag: DT_NULL
        Value: 0
DynamicSymbols:
  - Name: a
    Binding: STB_GLOBAL
  - Name: b
    Binding: STB_GLOBAL
  - Name: c
    Binding: STB_GLOBAL
)";
  // Each placeholder occurs once, and replaced() fails the test if one is missing. An empty values
  // argument leaves an empty list, which suits a table whose buckets are all 0.
  yaml = replaced(yaml, "@BUCKETS@", buckets);
  yaml = replaced(yaml, "@VALUES@", values);
  yaml = replaced(yaml, "@SYMNDX@", std::to_string(symndx));
  return replaced(yaml, "@STRSZ@", std::to_string(strsz));
}

// In a GNU hash table a bucket holds the first symbol of its chain, and a chain value with its
// lowest bit set ends the chain. The symbol count is therefore one more than the last symbol of
// the last chain. With SymNdx 1, bucket 3 and value 0x31 for symbol 3 the count is 4. With bucket
// 1 alone and 0x11 for symbol 1, the chain ends at once and the count is 2, though the table holds
// more symbols.
TEST(ElfSymbols, GnuHashTablesGiveTheSymbolCount) {
  temp_dir dir;
  struct gnu_case {
    const char *name;
    std::string buckets, values;
    unsigned symndx;
    unsigned strsz;
    // False when the file must be refused at opening. In the last case bucket 1 lies below SymNdx
    // 2, so it has no chain value to start from.
    bool recognised;
    uint64_t count;
    // True when DT_STRSZ ends the strings on a byte other than NUL. A size of 2 covers "\0a",
    // whose last byte is the letter.
    bool corrupt_message;
  };
  // The .dynstr holds "\0a\0b\0c\0": 7 bytes; 2 bytes end inside "a".
  const gnu_case cases[] = {
      {"two chains", "1, 3", "0x10, 0x21, 0x31", 1, 7, true, 4, false},
      {"one chain over all", "1, 0", "0x10, 0x20, 0x31", 1, 7, true, 4, false},
      {"a chain that ends early", "1, 0", "0x11, 0x20, 0x31", 1, 7, true, 2, false},
      {"all buckets empty", "0, 0", "", 1, 2, true, 0, true},
      {"a bucket below symoffset", "1, 3", "0x11, 0x21, 0x31", 2, 7, false, 0, false},
  };
  for (const gnu_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path =
        dir.write("g.so", without_section_headers(from_yaml(
                              dir, gnu_hash_dso_yaml(c.buckets, c.values, c.symndx, c.strsz))));
    message_capture messages;
    file_handle f = open_object(path);
    // A refused file shows as a null handle, and nothing further can be checked on it. Both
    // outcomes go through one assertion so that an unexpected success fails too.
    ASSERT_EQ(f != nullptr, c.recognised);
    if (!c.recognised) continue;
    elf_object_data *tdata = elf_tdata(f.get());
    EXPECT_EQ(tdata->dt_symtab_count, c.count);
    EXPECT_EQ(tdata->dt_strsz, c.strsz);
    ASSERT_NE(tdata->dt_strtab, nullptr);
    // Holds in all the recognised cases: with size 7 the byte is NUL in the file, and with size 2
    // it has been written over the "a" in memory. Names can then be used as C strings without
    // running past the table.
    EXPECT_EQ(tdata->dt_strtab[c.strsz - 1], '\0');
    if (c.corrupt_message) {
      ASSERT_EQ(messages.messages().size(), 1u);
      EXPECT_NE(messages.messages()[0].find("DT_STRTAB table is corrupt"), std::string::npos);
    } else {
      EXPECT_TRUE(messages.messages().empty());
    }
    std::vector<asymbol *> symbols = converted_symbols(f.get(), true);
    // The NULL symbol is part of the count but not of the result, so count 2 leaves just "a". A
    // count of 0 has to be handled apart, because the unsigned subtraction would wrap around.
    ASSERT_EQ(symbols.size(), c.count == 0 ? 0 : c.count - 1);
    for (size_t i = 0; i < symbols.size(); ++i)
      EXPECT_EQ(std::string(symbols[i]->name), std::string(1, char('a' + i)));
  }
}

// Dynamic segments that cannot be read: the file is not recognised (a file
// without section headers has nothing else to offer), never read out of
// bounds.
TEST(ElfSymbols, DamagedDynamicSegmentsAreRefused) {
  temp_dir dir;
  std::string good = small_dso_yaml(64, false);
  // One textual change to the good YAML: the first occurrence of from becomes to. Where a value
  // such as 0x100 appears under several tags, from also takes in the following tag to pick out the
  // right one.
  struct damage {
    const char *name;
    std::string from, to;
  };
  // The loaded segment spans 0x100 to 0x790, which decides the address cases: strings at 0x9300
  // start outside it, and strings at 0x300 with size 0x800 would end at 0xb00. A tag that is to go
  // missing is turned into DT_DEBUG instead of being removed, so the other entries keep their
  // places.
  const damage cases[] = {
      {"symbol entry size", "Value: 24", "Value: 23"},
      {"strings outside every segment", "Value: 0x300\n      - Tag: DT_STRSZ",
       "Value: 0x9300\n      - Tag: DT_STRSZ"},
      {"strings running past the segment", "Value: 0x100\n      - Tag: DT_SYMENT",
       "Value: 0x800\n      - Tag: DT_SYMENT"},
      {"names past the strings", "Value: 0x100\n      - Tag: DT_SYMENT",
       "Value: 0x2\n      - Tag: DT_SYMENT"},
      {"no hash table", "- Tag: DT_HASH\n        Value: 0x100",
       "- Tag: DT_DEBUG\n        Value: 0"},
      {"no symbol table", "- Tag: DT_SYMTAB\n        Value: 0x200",
       "- Tag: DT_DEBUG\n        Value: 0x200"},
      {"a symbol count past the file", "Chain: [ 0, 2, 3, 0 ]",
       "Chain: [ 0, 2, 3, 0 ]\n    NChain: 0xfffffff"},
      {"definitions outside every segment", "Value: 0x500", "Value: 0x9500"},
      {"symbol versions outside every segment", "Value: 0x400\n      - Tag: DT_VERDEF",
       "Value: 0x9400\n      - Tag: DT_VERDEF"},
      {"an extended section index", "Section: .dynsym", "Index: SHN_XINDEX"},
  };
  message_capture quiet;
  // The undamaged file is opened first, stripped in the same way. Without this check the refusals
  // below could come from the stripping and not from the damage.
  std::string path = dir.write("ok.so", without_section_headers(from_yaml(dir, good)));
  ASSERT_NE(open_object(path), nullptr);
  for (const damage &d : cases) {
    SCOPED_TRACE(d.name);
    std::string bytes = without_section_headers(from_yaml(dir, replaced(good, d.from, d.to)));
    // The file is opened without a format check, so that the check can be called here and its
    // result and error code examined.
    file_handle f = open_for_reading(dir.write("bad.so", bytes));
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(zorv_check_format(f.get(), zorv_object));
    EXPECT_EQ(zorv_get_error(), zorv_error_file_not_recognized);
  }

  // A dynamic segment smaller than one entry.
  patchable p{without_section_headers(from_yaml(dir, good))};
  // The second program header follows the 64-byte ELF header and one 56-byte program header, at
  // offset 120. The next line confirms that it is the PT_DYNAMIC one before it is patched.
  size_t dynamic_phdr = 64 + 56;
  ASSERT_EQ(p.get(dynamic_phdr, 4, false), PT_DYNAMIC);
  // A 64-bit dynamic entry takes 16 bytes, so a segment of 8 bytes does not hold even one.
  p.put(dynamic_phdr + 32, 8, 8, false); // p_filesz
  file_handle f = open_for_reading(dir.write("short.so", p.bytes));
  EXPECT_FALSE(zorv_check_format(f.get(), zorv_object));
}

// ---------------------------------------------------------------------------
// Raw symbols

TEST(ElfSymbols, ExtendedSectionIndicesComeFromTheirTable) {
  temp_dir dir;
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2MSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 16
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Size: 16
@SHNDX@Symbols:
  - Name: plain
    Section: .text
  - Name: far
    Index: SHN_XINDEX
    Binding: STB_GLOBAL
  - Name: absolute
    Index: SHN_ABS
    Binding: STB_GLOBAL
)";
  // The table has one entry per symbol, the NULL symbol included: NULL, plain, far, absolute.
  // Symbol 2, far, gets index 2, which is .data, while the zeros belong to symbols whose own
  // st_shndx is enough.
  const std::string shndx = R"(  - Name: .symtab_shndx
    Type: SHT_SYMTAB_SHNDX
    Link: .symtab
    Entries: [ 0, 0, 2, 0 ]
)";
  message_capture messages;
  {
    file_handle f = open_object(dir.write("x.o", from_yaml(dir, replaced(yaml, "@SHNDX@", shndx))));
    ASSERT_NE(f, nullptr);
    elf_object_data *tdata = elf_tdata(f.get());
    // The count comes before the start: three symbols from symbol 1 on, so syms[0] is plain. With
    // no buffers passed, the function allocates the result and the caller has to free it.
    Elf_Internal_Sym *syms =
        zorv_elf_get_elf_syms(f.get(), &tdata->symtab_hdr, 3, 1, nullptr, nullptr, nullptr);
    ASSERT_NE(syms, nullptr);
    EXPECT_EQ(syms[0].st_shndx, 1u);
    EXPECT_EQ(syms[1].st_shndx, 2u); // from the index table
    EXPECT_EQ(syms[2].st_shndx, SHN_ABS);
    free(syms);

    // With the caller's buffers.
    Elf_Internal_Sym mine[2];
    // Room for two raw ELF64 symbols of 24 bytes each, matching the two symbols asked for below.
    unsigned char external[2 * 24];
    Elf_External_Sym_Shndx indices[2];
    // Reads far and absolute, starting at symbol 2. The index entries have to be read from the
    // same start, so indices[0] belongs to far. A caller's own result buffer is what comes back,
    // and there is nothing to free.
    EXPECT_EQ(zorv_elf_get_elf_syms(f.get(), &tdata->symtab_hdr, 2, 2, mine, external, indices),
              mine);
    EXPECT_EQ(mine[0].st_shndx, 2u);
    // The buffer keeps the bytes in file order, so the value 2 sits in the last of the four bytes.
    EXPECT_EQ(indices[0].est_shndx[3], 2); // big-endian entry as read
    // A count of 0 is a success that hands back the caller's buffer; a null pointer would look
    // like a failed read.
    EXPECT_EQ(zorv_elf_get_elf_syms(f.get(), &tdata->symtab_hdr, 0, 2, mine, nullptr, nullptr),
              mine);

    std::vector<asymbol *> symbols = converted_symbols(f.get(), false);
    ASSERT_EQ(symbols.size(), 3u);
    EXPECT_STREQ(symbols[1]->section->name, ".data");

    // Read ahead from the file's map: the same symbols, the big-endian
    // records swapped and the index taken from its table.
    Elf_Internal_Sym *own =
        zorv_elf_get_elf_syms(f.get(), &tdata->symtab_hdr, 4, 0, nullptr, nullptr, nullptr);
    Elf_Internal_Sym *ahead = _zorv_elf_read_syms_ahead(f.get(), &tdata->symtab_hdr, 4);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(ahead, nullptr);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ahead[i].st_name, own[i].st_name) << i;
      EXPECT_EQ(ahead[i].st_shndx, own[i].st_shndx) << i;
      EXPECT_EQ(ahead[i].st_info, own[i].st_info) << i;
    }
    EXPECT_EQ(ahead[2].st_shndx, 2u);
    // From a later symbol on, and into the caller's buffer: the index
    // entries from the same symbol on.
    for (size_t first = 1; first < 4; ++first) {
      // With no destination the function allocates the array, which is freed at the end of the
      // round; the call below fills a caller's buffer instead. For first = 2, tail[0] is far and
      // has to pick up index entry 2, not entry 0.
      Elf_Internal_Sym *tail =
          _zorv_elf_read_syms_ahead(f.get(), &tdata->symtab_hdr, 4 - first, first);
      Elf_Internal_Sym into[4];
      ASSERT_NE(tail, nullptr) << first;
      ASSERT_TRUE(_zorv_elf_read_syms_ahead(f.get(), &tdata->symtab_hdr, 4 - first, first, into));
      for (size_t i = 0; i + first < 4; ++i) {
        EXPECT_EQ(tail[i].st_name, own[first + i].st_name) << first << ' ' << i;
        EXPECT_EQ(tail[i].st_shndx, own[first + i].st_shndx) << first << ' ' << i;
        EXPECT_EQ(into[i].st_value, own[first + i].st_value) << first << ' ' << i;
        EXPECT_EQ(into[i].st_shndx, own[first + i].st_shndx) << first << ' ' << i;
      }
      free(tail);
    }
    free(own);
    free(ahead);
    // Past the table's end, or a start that overflows: nothing read, and no
    // error left behind.
    zorv_set_error(zorv_error_none);
    // With a 64-bit size_t, SIZE_MAX / 8 is 2^61 - 1. One symbol of 24 bytes from there would end
    // at 2^61 * 24, which wraps to 0, so a plain comparison of the end with the table size would
    // let it through. The start 1 << 20 does not wrap and is simply past the end.
    Elf_Internal_Sym one;
    EXPECT_FALSE(_zorv_elf_read_syms_ahead(f.get(), &tdata->symtab_hdr, 1, 1u << 20, &one));
    EXPECT_FALSE(_zorv_elf_read_syms_ahead(f.get(), &tdata->symtab_hdr, 1, SIZE_MAX / 8, &one));
    EXPECT_EQ(_zorv_elf_read_syms_ahead(f.get(), &tdata->symtab_hdr, 1, SIZE_MAX / 8), nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_none);
    // A table that is not all in the file is left to the ordinary read.
    Elf_Internal_Shdr moved = tdata->symtab_hdr;
    // A copy of the header is changed, so the file's own header stays usable for the next call,
    // which asks for far more symbols than the table holds.
    moved.sh_offset = 1u << 30;
    EXPECT_EQ(_zorv_elf_read_syms_ahead(f.get(), &moved, 2), nullptr);
    EXPECT_EQ(_zorv_elf_read_syms_ahead(f.get(), &tdata->symtab_hdr, 1u << 20), nullptr);
  }
  // Covers the whole block above: neither the good reads nor the refused reads ahead may report
  // anything.
  EXPECT_TRUE(messages.messages().empty());

  // Without the index table, the whole read fails, naming the symbol; the
  // read ahead gives nothing and says nothing, leaving that to it.
  file_handle f = open_object(dir.write("y.o", from_yaml(dir, replaced(yaml, "@SHNDX@", ""))));
  ASSERT_NE(f, nullptr);
  // This has to come before the conversion, which does report the problem; the empty message list
  // after it then shows that the read ahead was silent.
  EXPECT_EQ(_zorv_elf_read_syms_ahead(f.get(), &elf_tdata(f.get())->symtab_hdr, 4), nullptr);
  EXPECT_TRUE(messages.messages().empty());
  long count = 0;
  EXPECT_TRUE(converted_symbols(f.get(), false, &count).empty());
  // A failed conversion is -1, not 0, so a caller can tell it from a file without symbols. One
  // unreadable symbol fails the table as a whole, though plain and absolute could be read.
  EXPECT_EQ(count, -1);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_NE(messages.messages()[0].find(
                "y.o symbol number 2 references nonexistent SHT_SYMTAB_SHNDX section"),
            std::string::npos)
      << messages.messages()[0];
}

// Hits come from the cache, misses read the file, another file starts
// afresh, and a failed read leaves the slot as it was.
TEST(ElfSymbols, LocalSymbolCacheFollowsItsFile) {
  if (!have_tool("clang-19")) GTEST_SKIP();
  temp_dir dir;
  file_handle a = open_object(compile(dir, 64, false));
  file_handle b = open_object(compile(dir, 32, false));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Reads one symbol straight from the file into a local buffer, past the cache, to give the value
  // a cache slot should hold.
  auto read_one = [](zorv *zfile, unsigned long index) {
    Elf_Internal_Sym sym;
    EXPECT_NE(zorv_elf_get_elf_syms(zfile, &elf_tdata(zfile)->symtab_hdr, 1, index, &sym, nullptr,
                                    nullptr),
              nullptr);
    return sym;
  };

  // Zeroed, so it belongs to no file yet and the first lookup has to read.
  elf_link_sym_cache cache{};
  Elf_Internal_Sym *first = zorv_elf_local_symbol_cached(&cache, a.get(), 3);
  ASSERT_EQ(first, &cache.syms[3]);
  EXPECT_EQ(first->st_name, read_one(a.get(), 3).st_name);
  EXPECT_EQ(cache.file, a.get());
  // The cached copy is altered on purpose: if the next lookup still shows 0xfeed it used the slot,
  // while a new read would have restored the value from the file.
  first->st_value = 0xfeed; // a hit must not read the file again
  EXPECT_EQ(zorv_elf_local_symbol_cached(&cache, a.get(), 3)->st_value, 0xfeedu);

  // Fills a second slot for the first file. Its only use is to show below that a change of file
  // empties slots other than the one being asked for.
  ASSERT_NE(zorv_elf_local_symbol_cached(&cache, a.get(), 5), nullptr);
  // The same index in another file must not count as a hit, or the caller would get the first
  // file's symbol.
  Elf_Internal_Sym *other = zorv_elf_local_symbol_cached(&cache, b.get(), 3);
  ASSERT_EQ(other, &cache.syms[3]);
  EXPECT_EQ(cache.file, b.get());
  EXPECT_EQ(other->st_name, read_one(b.get(), 3).st_name);
  // All ones marks an empty slot. Zero would not do, as 0 is itself a symbol index.
  EXPECT_EQ(cache.indices[5], ~0ul);

  // 16 is the size of an ELF32 symbol, so the quotient is the number of symbols in the table, and
  // the index lies 32003 beyond that.
  unsigned long past = elf_tdata(b.get())->symtab_hdr.sh_size / 16 + 32 * 1000 + 3;
  EXPECT_EQ(zorv_elf_local_symbol_cached(&cache, b.get(), past), nullptr);
  // The earlier entry must still be whole after the failed read: its index and its symbol have to
  // go together, or a later lookup would take wrong contents for a hit.
  EXPECT_EQ(cache.indices[3], 3u);
  EXPECT_EQ(cache.syms[3].st_name, read_one(b.get(), 3).st_name);
}

// ---------------------------------------------------------------------------
// Printing

std::string printed(zorv *zfile, asymbol *sym, zorv_print_symbol_type how) {
  // open_memstream allocates the buffer and sets text and size when the stream is flushed or
  // closed. The stream is therefore closed before the string is built, and the buffer is freed by
  // hand afterwards.
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  zorv_elf_print_symbol(zfile, stream, sym, how);
  fclose(stream);
  std::string result(text, size);
  free(text);
  return result;
}

TEST(ElfSymbols, PrintedSymbols) {
  temp_dir dir;
  {
    file_handle f = open_object(dir.write("v.so", from_yaml(dir, small_dso_yaml(64, false))));
    ASSERT_NE(f, nullptr);
    std::vector<asymbol *> symbols = converted_symbols(f.get(), true);
    ASSERT_EQ(symbols.size(), 3u);
    EXPECT_EQ(printed(f.get(), symbols[0], zorv_print_symbol_name), "f1");
    // This form prints the section-relative value: f1 lies at 0x100 in .hash, which starts at
    // 0x100, so it shows 0. The full form below prints the address 0x100.
    EXPECT_EQ(printed(f.get(), symbols[0], zorv_print_symbol_more), "elf 0000000000000000 800a");
    EXPECT_EQ(printed(f.get(), symbols[0], zorv_print_symbol_all),
              "0000000000000100 g    DF .hash\t0000000000000008  V1          f1");
    // Parentheses mark a hidden version: the version entry of o2 is 0x8003, definition 3 with the
    // hidden bit 0x8000 set. The needed version of the undefined u3 is put in parentheses too,
    // though its entry is a plain 4.
    EXPECT_EQ(printed(f.get(), symbols[1], zorv_print_symbol_all),
              "0000000000000204 g    DO .dynsym\t0000000000000004 (V2)         o2");
    EXPECT_EQ(printed(f.get(), symbols[2], zorv_print_symbol_all),
              "0000000000000000      D  *UND*\t0000000000000000 (A1)         u3");
  }

  // Visibility and other st_other values; no version without version data.
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 16
Symbols:
  - Name: internal
    Other: [ STV_INTERNAL ]
    Section: .text
    Value: 4
  - Name: prot
    Other: [ STV_PROTECTED ]
    Binding: STB_GLOBAL
    Section: .text
  - Name: odd
    Other: [ 0x80 ]
    Binding: STB_WEAK
    Type: STT_FUNC
    Section: .text
    Size: 2
  - Name: lost
    StName: 0x1000
    Binding: STB_GLOBAL
    Index: SHN_COMMON
    Value: 8
)";
  message_capture quiet;
  file_handle f = open_object(dir.write("o.o", from_yaml(dir, yaml)));
  ASSERT_NE(f, nullptr);
  std::vector<asymbol *> symbols = converted_symbols(f.get(), false);
  ASSERT_EQ(symbols.size(), 4u);
  // ELF32 values take eight digits, and default visibility would print nothing. 0x80 is not a
  // visibility, so it appears as a number. For the common symbol the two numbers change roles: the
  // first is the size, 0, and the second the alignment, 8. For the others they are the address and
  // the size.
  const char *expected[] = {
      "00000004 l       .text\t00000000 .internal internal",
      "00000000 g       .text\t00000000 .protected prot",
      "00000000  w    F .text\t00000002 0x80 odd",
      "00000000         *COM*\t00000008 <corrupt>",
  };
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(printed(f.get(), symbols[i], zorv_print_symbol_all), expected[i]);
  EXPECT_EQ(printed(f.get(), symbols[3], zorv_print_symbol_name), "<corrupt>");
}

// ---------------------------------------------------------------------------
// Import libraries

TEST(ElfSymbols, ImportLibrariesKeepWhatInputsDefine) {
  temp_dir dir;
  file_handle f = open_object(dir.write("v.so", from_yaml(dir, small_dso_yaml(64, false))));
  ASSERT_NE(f, nullptr);
  zorv_link_info info{};
  // The hash table is created for an output file, so one is opened although the test writes
  // nothing to it.
  file_handle out(zorv_openw(dir.path("out").c_str(), "elf64-littleriscv"));
  ASSERT_NE(out, nullptr);
  info.hash = _zorv_generic_link_hash_table_create(out.get());
  ASSERT_NE(info.hash, nullptr);

  // The state a symbol has in the linker's hash table. It is separate from the flags of the symbol
  // in the list, and the filter has to consult both.
  struct entry {
    const char *name;
    zorv_link_hash_type type;
    bool linker_defined, script_defined;
  };
  for (entry e : {entry{"kept", zorv_link_hash_defined, false, false},
                  entry{"weakly", zorv_link_hash_defweak, false, false},
                  entry{"by_linker", zorv_link_hash_defined, true, false},
                  entry{"by_script", zorv_link_hash_defined, false, true},
                  entry{"missing", zorv_link_hash_undefined, false, false},
                  entry{"local", zorv_link_hash_defined, false, false}}) {
    // The first true creates the entry, since the table starts empty; its state is then set by
    // hand in place of a real link.
    zorv_link_hash_entry *h = zorv_link_hash_lookup(info.hash, e.name, true, false, false);
    ASSERT_NE(h, nullptr);
    h->type = e.type;
    h->linker_defined = e.linker_defined;
    h->script_defined = e.script_defined;
  }

  std::vector<asymbol> syms(8);
  // "unknown" has no entry in the hash table. "kept" comes twice, the second time with SYM_LOCAL,
  // to show that a suitable hash entry does not save a local symbol.
  const char *names[] = {"kept",      "local",   "weakly",  "by_linker",
                         "by_script", "missing", "unknown", "kept"};
  flagword flags[] = {SYM_GLOBAL, SYM_LOCAL, SYM_WEAK,   SYM_GLOBAL,
                      SYM_GLOBAL, 0,         SYM_GLOBAL, SYM_LOCAL};
  std::vector<asymbol *> pointers;
  for (size_t i = 0; i < syms.size(); ++i) {
    syms[i].name = names[i];
    syms[i].flags = flags[i];
    // Symbol 5, "missing", is undefined in the list as well as in the hash table; the others get
    // the absolute section so that they count as defined.
    syms[i].section = i == 5 ? zorv_und_section_ptr : zorv_abs_section_ptr;
    pointers.push_back(&syms[i]);
  }
  // The filter ends the list with a null pointer, so the array needs one slot more than there are
  // symbols in case all are kept. The filler is not null, so a null found later was written by the
  // filter.
  pointers.push_back(reinterpret_cast<asymbol *>(1));
  long kept =
      _zorv_elf_filter_import_library_symbols(f.get(), &info, pointers.data(), long(syms.size()));
  // Symbols 0 and 2 remain, the global and the weak one defined by inputs. Symbols 1 and 7 are
  // local, 3 is defined by the linker, 4 by a script, 5 is undefined and 6 unknown. The array is
  // packed in place in its old order, with the closing null right after the last kept symbol.
  ASSERT_EQ(kept, 2);
  EXPECT_EQ(pointers[0], &syms[0]);
  EXPECT_EQ(pointers[1], &syms[2]);
  EXPECT_EQ(pointers[2], nullptr);
}

} // namespace
