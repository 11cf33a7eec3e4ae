// The ELF target vectors' operations and back-end defaults: the room the
// symbol and relocation readers ask for and when a file is too short for
// it, local labels, the synthetic PLT symbols, the enclosing function of an
// address, relocations against symbols of other formats, local symbols of
// merged sections, deferred section contents, secondary relocation
// sections, and the generic ELF targets.
#include "elf_fixture.h"

#include "objfile/core/linker.h"
#include "objfile/elf/elf-target.h"

#include <cstring>
#include <regex>

namespace {

using namespace elf_fixture;

// Builds the start of a YAML description of an ELF file, up to the newline after Machine, so a
// caller can append a Sections block directly. The byte order is fixed to little-endian; class,
// type and machine are pasted in unchecked.
std::string yaml_header(const char *cls, const char *type, const char *machine) {
  return std::string("--- !ELF\nFileHeader:\n  Class: ") + cls +
         "\n  Data: ELFDATA2LSB\n  Type: " + type + "\n  Machine: " + machine + "\n";
}

// Messages without the directories of the files they name.
std::vector<std::string> file_names_only(const std::vector<std::string> &messages) {
  std::vector<std::string> out;
  // The pattern is greedy: it eats a run of non-blank characters up to the last slash in that run,
  // so "/tmp/d/x.o: R_OTHER unsupported" becomes "x.o: R_OTHER unsupported". The expected messages
  // can then be compared whole although the temporary directory changes from run to run.
  for (const std::string &m : messages)
    out.push_back(std::regex_replace(m, std::regex(R"(\S*/)"), ""));
  return out;
}

// The symbols of a file through its target (the pointer array, NULL-ended).
std::vector<asymbol *> read_symbols(zorv *zfile, bool dynamic = false) {
  // The bound is a size in bytes, not a count of symbols, and a negative value means failure. The
  // checks here are EXPECT and not ASSERT because an ASSERT cannot be used in a function that
  // returns a value.
  long bound = dynamic ? zfile->target->dynamic_symtab_upper_bound(zfile)
                       : zfile->target->symtab_upper_bound(zfile);
  EXPECT_GE(bound, 0) << zorv_error_message(zorv_get_error());
  // A failed bound counts as 0 here, and one slot is added in either case, so the reader has a
  // valid array to work with: a bound of -1 gives 1 slot, a bound of 40 gives 6.
  std::vector<asymbol *> syms(size_t(bound < 0 ? 0 : bound) / sizeof(asymbol *) + 1, nullptr);
  long n = dynamic ? zfile->target->canonicalize_dynamic_symtab(zfile, syms.data())
                   : zfile->target->canonicalize_symtab(zfile, syms.data());
  EXPECT_GE(n, 0) << zorv_error_message(zorv_get_error());
  // Cut to the symbols read plus one, so the last element is the closing NULL. Callers rely on
  // this: size() - 1 is the number of symbols, and a failed read leaves a single element.
  syms.resize(size_t(n < 0 ? 0 : n) + 1);
  return syms;
}

// ---------------------------------------------------------------------------
// Local labels

TEST(ElfTarget, LocalLabelNames) {
  struct row {
    const char *name;
    bool local;
  };
  // The rows show which names count as local: those starting with .L, .. or _.L_, and an L
  // followed by digits and then a byte 1 or 2, whatever comes after that byte. L12 alone or L12
  // followed by byte 3 is an ordinary name. Two literals are split in the middle because a hex
  // escape takes in all hex digits that follow: "\x0134" would be one character.
  const row rows[] = {
      {".L5", true},
      {".Lfoo", true},
      {"..x", true},
      {"_.L_x", true},
      {"L12", false},
      {"L1", false},
      {"L1\x01", true},
      {"L1\x01xyz", true},
      {"L12\x01"
       "34",
       true},
      {"L7\x02"
       "1",
       true},
      {"L1x", false},
      {"L1\x01\x03", true},
      {"L12\x03", false},
      {"Lfoo", false},
      {"L", false},
      {"", false},
      {"_.L", false},
      {".x", false},
      {"foo", false},
      {"_.Lx", false},
  };
  // The file argument is null, so the answer has to come from the name alone.
  for (const row &r : rows)
    EXPECT_EQ(_zorv_elf_is_local_label_name(nullptr, r.name), r.local) << '"' << r.name << '"';
}

// ---------------------------------------------------------------------------
// Upper bounds

TEST(ElfTarget, FileWithoutSymbolsAsksForOnePointer) {
  temp_dir dir;
  std::string yaml = yaml_header("ELFCLASS64", "ET_REL", "EM_X86_64") +
                     "Sections:\n  - Name: .text\n    Type: SHT_PROGBITS\n    Content: \"00\"\n";
  file_handle f = open_object(dir.write("nosyms.o", from_yaml(dir, yaml)));
  ASSERT_NE(f, nullptr);
  // Section index 0 is the reserved null section, so here it means that the file has no symbol
  // table.
  EXPECT_EQ(elf_tdata(f.get())->symtab_section, 0u);
  EXPECT_EQ(_zorv_elf_symtab_upper_bound(f.get()), long(sizeof(asymbol *)));
  // The slot starts with a non-null value so that the check below proves the reader stored the
  // closing NULL itself, even with 0 symbols to return.
  asymbol *one[1] = {reinterpret_cast<asymbol *>(1)};
  EXPECT_EQ(_zorv_elf_canonicalize_symtab(f.get(), one), 0);
  EXPECT_EQ(one[0], nullptr);
  // Without .dynsym and without symbols from the dynamic segment.
  zorv_clear_error();
  // Unlike the ordinary table, where a missing table is simply empty, a missing dynamic table is
  // an error: -1 instead of room for one pointer.
  EXPECT_EQ(_zorv_elf_dynamic_symtab_upper_bound(f.get()), -1);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  for (long r : {_zorv_elf_dynamic_reloc_upper_bound(f.get()),
                 _zorv_elf_canonicalize_dynamic_reloc(f.get(), nullptr, nullptr)}) {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  }
}

// Checks how the byte bound, the returned count and the file's own symbol count relate for a real
// compiled object. The test needs clang-19 with the RISC-V target on the machine that runs it.
TEST(ElfTarget, CountsBecomeTheFilesSymbolCounts) {
  temp_dir dir;
  std::string c = dir.write("a.c", "int x = 1; static int y; int f(void) { return x + y; }\n");
  std::string o = dir.path("a.o");
  ASSERT_EQ(run("clang-19 --target=riscv64-linux-gnu -O1 -c " + c + " -o " + o).status, 0);
  file_handle f = open_object(o);
  ASSERT_NE(f, nullptr);
  std::vector<asymbol *> syms = read_symbols(f.get());
  // A 64-bit ELF symbol takes 24 bytes, so this counts the table's entries including the null
  // symbol at index 0. A table of 120 bytes has 5 entries: the bound is 40 bytes, 4 symbols are
  // returned, and with the closing NULL the vector again has 5 elements.
  uint64_t entries = elf_tdata(f.get())->symtab_hdr.sh_size / 24;
  // The null symbol's slot holds the closing NULL.
  EXPECT_EQ(_zorv_elf_symtab_upper_bound(f.get()), long(entries * sizeof(asymbol *)));
  EXPECT_EQ(syms.size(), entries);
  EXPECT_EQ(f->symcount, entries - 1);
  EXPECT_EQ(syms.back(), nullptr);
}

// A relocatable object whose .symtab and .rela.text claim more than the file
// holds: refused for reading, accepted for a file being written.
TEST(ElfTarget, SizesLargerThanTheFileAreTruncation) {
  temp_dir dir;
  std::string yaml = yaml_header("ELFCLASS64", "ET_REL", "EM_X86_64") + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Content: "0000000000000000"
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - { Offset: 0, Symbol: s, Type: R_X86_64_64 }
Symbols:
  - { Name: s, Section: .text, Binding: STB_GLOBAL }
)";
  file_handle f = open_object(dir.write("big.o", from_yaml(dir, yaml)));
  ASSERT_NE(f, nullptr);
  zorv *zfile = f.get();
  elf_object_data *tdata = elf_tdata(zfile);
  asection *text = zorv_get_section_by_name(zfile, ".text");
  ASSERT_NE(text, nullptr);
  // The real size on disk is the yardstick for the rows below, which change the section headers in
  // memory and leave the file itself alone.
  ufile_ptr size = zorv_get_file_size(zfile);
  // One relocation and the closing NULL make two pointers.
  EXPECT_EQ(_zorv_elf_reloc_upper_bound(zfile, text), long(2 * sizeof(arelent *)));

  struct row {
    const char *what;
    uint64_t symtab_size;
    uint64_t rela_size;
    zorv_error_type symtab_error; // none: the bound is 8 * entries
    zorv_error_type rela_error;
  };
  // The first row claims size / 8 + 1 symbols: for a file of 1000 bytes that is 126 entries, a
  // table of 3024 bytes and a pointer array of 1008, both more than the file holds. 48 bytes is
  // the honest size, the null symbol and s. With a relocation size of all ones, adding a file
  // offset would wrap round to a small number, so an end computed that way would seem to fit.
  const row rows[] = {
      {"symbols past the file", (size / 8 + 1) * 24, 24, zorv_error_file_truncated,
       zorv_error_none},
      {"relocations past the file", 48, size + 1, zorv_error_none, zorv_error_file_truncated},
      {"relocation sizes that overflow", 48, ~uint64_t(0), zorv_error_none,
       zorv_error_file_truncated},
  };
  // Both headers are kept and put back after the loop, since the rows overwrite the ones the open
  // file goes on using.
  Elf_Internal_Shdr saved_symtab = tdata->symtab_hdr;
  Elf_Internal_Shdr saved_rela = *elf_section_data_of(text)->rela.hdr;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tdata->symtab_hdr.sh_size = r.symtab_size;
    elf_section_data_of(text)->rela.hdr->sh_size = r.rela_size;
    zorv_clear_error();
    long bound = _zorv_elf_symtab_upper_bound(zfile);
    if (r.symtab_error == zorv_error_none) {
      EXPECT_EQ(bound, long(r.symtab_size / 24 * sizeof(asymbol *)));
    } else {
      EXPECT_EQ(bound, -1);
      EXPECT_EQ(zorv_get_error(), r.symtab_error);
    }
    zorv_clear_error();
    long rbound = _zorv_elf_reloc_upper_bound(zfile, text);
    // A relocation bound that is granted stays at two pointers whatever size the row puts in the
    // header. The header's size decides whether the request is refused, not how much room is asked
    // for.
    EXPECT_EQ(rbound, r.rela_error == zorv_error_none ? long(2 * sizeof(arelent *)) : -1);
    if (r.rela_error != zorv_error_none) EXPECT_EQ(zorv_get_error(), r.rela_error);

    // A file being written is not measured against its size.
    zfile->direction = write_direction;
    if (r.symtab_error == zorv_error_file_truncated)
      EXPECT_EQ(_zorv_elf_symtab_upper_bound(zfile), long(r.symtab_size / 24 * 8));
    EXPECT_EQ(_zorv_elf_reloc_upper_bound(zfile, text), long(2 * sizeof(arelent *)));
    zfile->direction = read_direction;
  }
  tdata->symtab_hdr = saved_symtab;
  *elf_section_data_of(text)->rela.hdr = saved_rela;

  // Symbols counted through the dynamic segment: no file holds 2^60 of them.
  tdata->dt_symtab_count = 5;
  // Here the count alone gives the room, 5 pointers or 40 bytes, although the file has no .dynsym
  // section.
  EXPECT_EQ(_zorv_elf_dynamic_symtab_upper_bound(zfile), long(5 * sizeof(asymbol *)));
  // 2^60 pointers of 8 bytes need 2^63 bytes, one more than a signed 64-bit long can hold, so the
  // product would turn negative if it were returned as it is.
  tdata->dt_symtab_count = uint64_t(1) << 60;
  zorv_clear_error();
  EXPECT_EQ(_zorv_elf_dynamic_symtab_upper_bound(zfile), -1);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_too_big);
  tdata->dt_symtab_count = 0;
}

// ---------------------------------------------------------------------------
// Synthetic PLT symbols

struct plt_case {
  const char *cls;
  const char *machine;
  const char *slot_type;
  // The generic target that the test copies and gives a PLT layout.
  const zorv_target *base;
  // The expected names in relocation order. The relocation without a slot has no name here, so
  // positions after it are one lower than its index in .rela.plt.
  std::vector<std::string> names;
};

// Stands in for a back end's PLT layout. The first 16 bytes are left for the PLT's own header, so
// with .plt at 0x1000 relocation 0 has its stub at 0x1010, relocation 1 at 0x1020 and relocation 3
// at 0x1040. The value -1 tells the caller to make no symbol.
zorv_vma plt_value(zorv_vma index, const asection *plt, const arelent *) {
  // The third entry has no PLT slot of its own.
  return index == 2 ? zorv_vma(-1) : plt->vma + 16 * (index + 1);
}

TEST(ElfTarget, SyntheticPltSymbols) {
  // A non-zero addend is added to the name in hexadecimal at the width of the class: -16 is
  // 0xfffffffffffffff0 in 64 bits and 0xfffffff0 in 32. bar has addend 0 and gets no suffix but
  // @plt.
  const plt_case cases[] = {
      {"ELFCLASS64",
       "EM_X86_64",
       "R_X86_64_JUMP_SLOT",
       &elf64_le_vec,
       {"foo+0x10@plt", "bar@plt", "neg+0xfffffffffffffff0@plt"}},
      {"ELFCLASS32",
       "EM_386",
       "R_386_JUMP_SLOT",
       &elf32_le_vec,
       {"foo+0x10@plt", "bar@plt", "neg+0xfffffff0@plt"}},
  };
  for (const plt_case &c : cases) {
    SCOPED_TRACE(c.cls);
    temp_dir dir;
    std::string yaml = yaml_header(c.cls, "ET_DYN", c.machine) + R"(Sections:
  - { Name: .plt, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], Address: 0x1000,
      Size: 0x60 }
  - Name: .rela.plt
    Type: SHT_RELA
    Flags: [ SHF_ALLOC ]
    Link: .dynsym
    Info: .plt
    Relocations:
      - { Offset: 0x2000, Symbol: foo, Type: @TYPE@, Addend: 0x10 }
      - { Offset: 0x2008, Symbol: bar, Type: @TYPE@ }
      - { Offset: 0x2010, Symbol: skipped, Type: @TYPE@ }
      - { Offset: 0x2018, Symbol: neg, Type: @TYPE@, Addend: -16 }
DynamicSymbols:
  - { Name: foo, Type: STT_FUNC, Binding: STB_GLOBAL }
  - { Name: bar, Type: STT_FUNC, Binding: STB_WEAK }
  - { Name: skipped, Type: STT_FUNC, Binding: STB_GLOBAL }
  - { Name: neg, Type: STT_FUNC, Binding: STB_LOCAL }
)";
    // The raw string cannot take the relocation type as a parameter, so each of the 4
    // placeholders, 6 characters long, is replaced afterwards. The loop ends because the inserted
    // names do not contain the placeholder.
    for (size_t at; (at = yaml.find("@TYPE@")) != std::string::npos;)
      yaml.replace(at, 6, c.slot_type);
    std::string path = dir.write("libplt.so", from_yaml(dir, yaml));

    // The generic back end has no PLT layout: nothing is made.
    {
      file_handle f = open_object(path);
      ASSERT_NE(f, nullptr);
      std::vector<asymbol *> dyn = read_symbols(f.get(), true);
      // Starts non-null, so the check below shows that the call clears the result even when it
      // makes nothing.
      asymbol *ret = reinterpret_cast<asymbol *>(1);
      // The symbol count leaves out the closing NULL, hence size() - 1. The static table is passed
      // as empty because PLT relocations refer to the dynamic symbols.
      EXPECT_EQ(_zorv_elf_get_synthetic_symtab(f.get(), 0, nullptr, long(dyn.size() - 1),
                                               dyn.data(), &ret),
                0);
      EXPECT_EQ(ret, nullptr);
    }

    // The altered target has to be in the list before the file is opened, because opening is what
    // picks the target. The order of declarations matters at the end as well: f is closed first,
    // then the list is restored, and t, which the file's target pointer refers to, goes last.
    test_target t(*c.base);
    t.backend.plt_symbol_value = plt_value;
    target_list_scope scope(&t.target);
    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr);
    std::vector<asymbol *> dyn = read_symbols(f.get(), true);
    asymbol *ret = nullptr;
    long n =
        _zorv_elf_get_synthetic_symtab(f.get(), 0, nullptr, long(dyn.size() - 1), dyn.data(), &ret);
    ASSERT_EQ(n, 3);
    ASSERT_NE(ret, nullptr);
    asection *plt = zorv_get_section_by_name(f.get(), ".plt");
    // Values are offsets from the start of .plt, not addresses: 0x1010 - 0x1000 is 16. The gap
    // between 32 and 64 is the relocation without a slot at 48.
    const zorv_vma values[] = {16, 32, 64};
    // A synthetic symbol takes over the binding of the symbol it was made from. bar is weak in the
    // file and carries both the global and the weak flag.
    const flagword binding[] = {SYM_GLOBAL, SYM_GLOBAL | SYM_WEAK, SYM_LOCAL};
    for (long i = 0; i < n; ++i) {
      EXPECT_EQ(ret[i].name, c.names[size_t(i)]);
      EXPECT_EQ(ret[i].section, plt);
      EXPECT_EQ(ret[i].value, values[i]);
      EXPECT_EQ(ret[i].udata.p, nullptr);
      EXPECT_EQ(ret[i].flags & (SYM_SYNTHETIC | SYM_GLOBAL | SYM_LOCAL | SYM_WEAK),
                SYM_SYNTHETIC | binding[i])
          << i;
    }
    // The array belongs to the caller, who gives it back with a single free. The names must not be
    // used after this point, and ret itself is stale until the next call overwrites it.
    free(ret);

    // No dynamic symbols, or not an executable or shared object: nothing.
    EXPECT_EQ(_zorv_elf_get_synthetic_symtab(f.get(), 0, nullptr, 0, dyn.data(), &ret), 0);
    EXPECT_EQ(ret, nullptr);
    // Clearing the flag makes the same file look like a plain relocatable object, so the 3 symbols
    // offered below must not lead to any PLT symbols.
    f->flags &= ~FILE_DYNAMIC;
    EXPECT_EQ(_zorv_elf_get_synthetic_symtab(f.get(), 0, nullptr, 3, dyn.data(), &ret), 0);
  }
}

// ---------------------------------------------------------------------------
// Function extents and the enclosing function

TEST(ElfTarget, EnclosingFunctionFromTheSymbolTable) {
  temp_dir dir;
  std::string yaml = yaml_header("ELFCLASS64", "ET_REL", "EM_X86_64") + R"(Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], Size: 0x60 }
  - { Name: .data, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_WRITE ], Size: 0x10 }
Symbols:
  - { Name: one.c, Type: STT_FILE, Index: SHN_ABS }
  - { Name: inner, Type: STT_FUNC, Section: .text, Value: 0x10, Size: 0x10 }
  - { Name: label, Section: .text, Value: 0x24, Other: [ STV_HIDDEN ] }
  - { Name: blob, Type: STT_OBJECT, Section: .text, Value: 0x28, Size: 8 }
  - { Name: .text, Type: STT_SECTION, Section: .text }
  - { Name: two.c, Type: STT_FILE, Index: SHN_ABS }
  - { Name: tail, Type: STT_FUNC, Section: .text, Value: 0x40, Size: 0x8 }
  - { Name: mark, Section: .text, Value: 0x50 }
  - { Name: outer, Type: STT_FUNC, Section: .text, Value: 0x0, Size: 0x38, Binding: STB_GLOBAL }
  - { Name: datum, Type: STT_FUNC, Section: .data, Value: 0x0, Size: 0x8, Binding: STB_GLOBAL }
)";
  file_handle f = open_object(dir.write("fn.o", from_yaml(dir, yaml)));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->target, &elf64_le_vec);
  std::vector<asymbol *> syms = read_symbols(f.get());
  asection *text = zorv_get_section_by_name(f.get(), ".text");

  // The extent of each symbol in .text.
  struct extent {
    const char *name;
    zorv_size_type size;
  };
  // Zero means that the symbol cannot be the enclosing function. File and section symbols, the
  // data object blob, the hidden label without type and datum, which lies in another section, all
  // give 0. mark has neither type nor size and counts as 1 byte, so that it can still be found;
  // the functions give their own size.
  const extent extents[] = {{"one.c", 0},    {"inner", 0x10}, {"label", 0}, {"blob", 0},
                            {".text", 0},    {"two.c", 0},    {"tail", 8},  {"mark", 1},
                            {"outer", 0x38}, {"datum", 0}};
  // Symbols come back in table order without the null entry. Local symbols precede global ones in
  // an ELF table, which is why outer and datum are last although outer starts at offset 0.
  ASSERT_EQ(syms.size(), std::size(extents) + 1);
  for (size_t i = 0; i < std::size(extents); ++i) {
    // Begins as all ones so that a start offset the call failed to store cannot pass for the real
    // value, least of all for outer, whose start is 0.
    zorv_vma code = ~zorv_vma(0);
    EXPECT_STREQ(syms[i]->name, extents[i].name);
    EXPECT_EQ(_zorv_elf_symbol_function_extent(syms[i], text, &code), extents[i].size)
        << extents[i].name;
    if (extents[i].size != 0) EXPECT_EQ(code, syms[i]->value);
  }

  struct lookup {
    zorv_vma offset;
    const char *function;
    const char *file; // nullptr: none recorded
  };
  // Offset 0x14 lies both in inner, 0x10 to 0x20, and in outer, 0x0 to 0x38. At 0x26 inner has
  // ended, and neither the hidden label at 0x24 nor the object blob at 0x28 gets in the way of
  // outer. The first lookup is repeated at the end, after others have changed what was found last.
  const lookup lookups[] = {
      {0x14, "inner", "one.c"}, // starts after outer: the later start wins
      {0x02, "outer", nullptr}, // a global after a later file symbol has no file
      {0x26, "outer", nullptr}, // the hidden label covers nothing
      {0x42, "tail", "two.c"},
      {0x52, "mark", "two.c"},  // a symbol without size covers its first byte and beyond
      {0x14, "inner", "one.c"}, // from the cache
  };
  for (const lookup &l : lookups) {
    SCOPED_TRACE(l.offset);
    // A marker text rather than null, so the rows without a file show that the call really stored
    // a null.
    const char *file = "unset";
    const char *function = nullptr;
    asymbol *found =
        _zorv_elf_find_function(f.get(), syms.data(), text, l.offset, &file, &function);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(function, l.function);
    EXPECT_STREQ(found->name, l.function);
    if (l.file == nullptr)
      EXPECT_EQ(file, nullptr);
    else
      EXPECT_STREQ(file, l.file);

    // Without line information the nearest line is the function, line 0.
    file = nullptr;
    function = nullptr;
    // Both start at 99 to prove that the call sets them to 0 and does not leave them as they were.
    unsigned line = 99, discriminator = 99;
    EXPECT_TRUE(f->target->find_nearest_line(f.get(), syms.data(), text, l.offset, &file, &function,
                                             &line, &discriminator));
    EXPECT_STREQ(function, l.function);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(discriminator, 0u);
  }
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  // Without symbols there is nothing to search, even though 0x14 was found a moment ago: a
  // remembered answer must not be used for a call that brings no table. The discriminator pointer
  // may be null.
  EXPECT_FALSE(
      f->target->find_nearest_line(f.get(), nullptr, text, 0x14, &file, &function, &line, nullptr));
  EXPECT_EQ(_zorv_elf_find_function(f.get(), nullptr, text, 0x14, &file, &function), nullptr);
}

// ---------------------------------------------------------------------------
// Relocations against symbols of another format

zorv_reloc_code_real_type asked_code;
reloc_howto_type found_howto;

// Notes which code was asked for and hands out the shared found_howto, whose fields the test sets
// before each call. Both variables are globals because a target's lookup is a plain function
// pointer and cannot carry state.
const reloc_howto_type *recording_lookup(zorv *, zorv_reloc_code_real_type code) {
  asked_code = code;
  return &found_howto;
}
// Also notes the code, but answers like a target that has no howto for it.
const reloc_howto_type *no_lookup(zorv *, zorv_reloc_code_real_type code) {
  asked_code = code;
  return nullptr;
}

TEST(ElfTarget, ForeignRelocationsTakeThisTargetsHowto) {
  temp_dir dir;
  std::string yaml = yaml_header("ELFCLASS64", "ET_REL", "EM_X86_64") +
                     "Sections:\n  - { Name: .text, Type: SHT_PROGBITS, Size: 16 }\n";
  std::string path = dir.write("x.o", from_yaml(dir, yaml));
  test_target t(elf64_le_vec);
  t.target.reloc_type_lookup = recording_lookup;
  // The same file is opened under two targets, since what decides is whether the symbol's owner
  // has the same target as the file being written. The contents play no part.
  file_handle own = open_for_reading(path, "elf64-little");
  file_handle foreign = open_for_reading(path, "elf64-big");
  ASSERT_NE(own, nullptr);
  // Done after opening, so that lookups from here on reach the recording function while foreign
  // keeps its big-endian target.
  own->target = &t.target;
  asymbol foreign_sym{};
  foreign_sym.owner_file = foreign.get();
  foreign_sym.name = "far";
  asymbol own_sym = foreign_sym;
  own_sym.owner_file = own.get();

  struct row {
    bool pc_relative;
    unsigned bits;
    zorv_reloc_code_real_type code; // UNINITIALIZED: no howto of that width
    bool old_pcrel_offset;
    bool new_pcrel_offset;
    zorv_vma addend; // after the call, from 0x100 at address 0x20
  };
  // When the two howtos disagree about whether the place is already counted in, the addend is
  // corrected by the address 0x20: the 32-bit row gains it, 0x100 + 0x20 = 0x120, and the 64-bit
  // row loses it, 0x100 - 0x20 = 0xe0. The absolute 8-bit row also disagrees and stays at 0x100,
  // as only pc-relative relocations are corrected. A width of 24 has a code when pc-relative and
  // none when absolute.
  const row rows[] = {
      {true, 8, ZORV_RELOC_8_PCREL, false, false, 0x100},
      {true, 12, ZORV_RELOC_12_PCREL, false, false, 0x100},
      {true, 16, ZORV_RELOC_16_PCREL, false, false, 0x100},
      {true, 24, ZORV_RELOC_24_PCREL, false, false, 0x100},
      {true, 32, ZORV_RELOC_32_PCREL, false, true, 0x120},
      {true, 64, ZORV_RELOC_64_PCREL, true, false, 0xe0},
      {false, 8, ZORV_RELOC_8, false, true, 0x100},
      {false, 14, ZORV_RELOC_14, false, false, 0x100},
      {false, 16, ZORV_RELOC_16, false, false, 0x100},
      {false, 26, ZORV_RELOC_26, false, false, 0x100},
      {false, 32, ZORV_RELOC_32, false, false, 0x100},
      {false, 64, ZORV_RELOC_64, false, false, 0x100},
      {true, 7, ZORV_RELOC_UNINITIALIZED, false, false, 0x100},
      {false, 24, ZORV_RELOC_UNINITIALIZED, false, false, 0x100},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.bits) + (r.pc_relative ? " pc-relative" : ""));
    reloc_howto_type old{};
    old.pc_relative = r.pc_relative;
    old.bitsize = r.bits;
    old.pcrel_offset = r.old_pcrel_offset;
    old.name = "R_OTHER";
    found_howto = reloc_howto_type{};
    found_howto.pcrel_offset = r.new_pcrel_offset;
    asymbol *sym = &foreign_sym;
    arelent reloc{&sym, 0x20, 0x100, &old};
    // Reset for each row, so a code left by the row before cannot satisfy the check. For widths
    // without a code the value must still be this one afterwards.
    asked_code = ZORV_RELOC_UNINITIALIZED;
    message_capture messages;
    bool ok = _zorv_elf_validate_reloc(own.get(), &reloc);
    EXPECT_EQ(asked_code, r.code);
    if (r.code == ZORV_RELOC_UNINITIALIZED) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(zorv_get_error(), zorv_error_sorry);
      EXPECT_EQ(file_names_only(messages.messages()),
                std::vector<std::string>{"x.o: R_OTHER unsupported"});
      continue;
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(reloc.howto, &found_howto);
    EXPECT_EQ(reloc.addend, r.addend);
  }

  // A width with a code but no howto in this target.
  t.target.reloc_type_lookup = no_lookup;
  reloc_howto_type old{};
  old.bitsize = 32;
  old.name = "R_WORD";
  asymbol *sym = &foreign_sym;
  arelent reloc{&sym, 0, 0, &old};
  {
    message_capture messages;
    EXPECT_FALSE(_zorv_elf_validate_reloc(own.get(), &reloc));
    EXPECT_EQ(file_names_only(messages.messages()),
              std::vector<std::string>{"x.o: R_WORD unsupported"});
  }
  // A symbol of the same target needs nothing.
  sym = &own_sym;
  // The lookup in place still refuses everything, so success with the old howto untouched shows
  // that it was not needed.
  EXPECT_TRUE(_zorv_elf_validate_reloc(own.get(), &reloc));
  EXPECT_EQ(reloc.howto, &old);
}

// ---------------------------------------------------------------------------
// Local symbols of merged and reversed sections

TEST(ElfTarget, LocalSymbolOfAMergedSection) {
  temp_dir dir;
  // The lengths are given because the strings contain NUL bytes, at which a plain literal would be
  // cut. a holds xyz at offset 0 and def at 4; b holds def alone, a duplicate that merging can
  // drop.
  std::string path_a = dir.write("a.bin", std::string("xyz\0def\0", 8));
  std::string path_b = dir.write("b.bin", std::string("def\0", 4));
  file_handle out(zorv_openw(dir.path("out").c_str(), "elf64-little"));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
  asection *osec = zorv_make_section_with_flags(out.get(), ".rodata", SEC_ALLOC | SEC_HAS_CONTENTS);
  osec->vma = 0x1000;

  std::vector<file_handle> inputs;
  std::vector<asection *> secs;
  merge_group *groups = nullptr;
  for (const std::string &p : {path_a, path_b}) {
    inputs.push_back(file_handle(zorv_openr(p.c_str(), "elf64-little")));
    zorv *in = inputs.back().get();
    // The inputs are raw bytes and no ELF files, so the format and the ELF data are set up by
    // hand. The section data used below depends on both.
    in->format = zorv_object;
    ASSERT_TRUE(zorv_elf_make_object(in));
    asection *sec = zorv_make_section_with_flags(
        in, ".rodata.str", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_MERGE | SEC_STRINGS);
    // Each section covers its whole file from offset 0, 8 bytes for a and 4 for b, with entries of
    // 1 byte. b's part is laid out at output offset 8, right behind a's.
    sec->size = zorv_get_file_size(in);
    sec->filepos = 0;
    sec->entsize = 1;
    sec->output_section = osec;
    sec->output_offset = secs.empty() ? 0 : 8;
    void **info = &elf_section_data_of(sec)->sec_info;
    ASSERT_TRUE(_zorv_add_merge_section(out.get(), &groups, sec, info));
    ASSERT_NE(*info, nullptr);
    sec->sec_info_type = SEC_INFO_TYPE_MERGE;
    secs.push_back(sec);
  }
  ASSERT_TRUE(_zorv_merge_sections(out.get(), nullptr, groups, nullptr));
  // The only string of b is found in a, so nothing of its section is left for the output. The
  // lookups below depend on this having happened.
  ASSERT_NE(secs[1]->flags & SEC_EXCLUDE, 0u);

  // A section symbol of b's section plus 1 ("ef"): the bytes now live in a's.
  Elf_Internal_Sym sym{};
  sym.st_info = ELF_ST_INFO(STB_LOCAL, STT_SECTION);
  Elf_Internal_Rela rel{0, 0, 1};
  asection *psec = secs[1];
  // The returned value is where the symbol stood before merging: 0x1000 + 8 = 0x1008. The move is
  // expressed in the addend: the byte 1 into def is now at offset 4 + 1 = 5 of a, address 0x1005,
  // so the addend changes from 1 to -3. The section pointer is passed by address because it is
  // redirected to a's section too.
  zorv_vma value = _zorv_elf_local_sym_value_rela(out.get(), &sym, &psec, &rel);
  EXPECT_EQ(value, 0x1008u);
  EXPECT_EQ(psec, secs[0]);
  EXPECT_EQ(secs[1]->kept_section, secs[0]);
  EXPECT_EQ(value + zorv_vma(rel.r_addend), 0x1005u);

  // The Rel form hands back the merged offset itself.
  psec = secs[1];
  EXPECT_EQ(_zorv_elf_local_sym_value_rel(out.get(), &sym, &psec, 1), 5u);
  EXPECT_EQ(psec, secs[0]);

  // Not a section symbol: the symbol's own value, addend untouched.
  Elf_Internal_Sym plain{};
  plain.st_value = 3;
  plain.st_info = ELF_ST_INFO(STB_LOCAL, STT_OBJECT);
  Elf_Internal_Rela rel2{0, 0, 7};
  psec = secs[0];
  // 0x1000 + 0 + 3: output address, output offset and symbol value. The merge data is not
  // consulted, although this section has some.
  EXPECT_EQ(_zorv_elf_local_sym_value_rela(out.get(), &plain, &psec, &rel2), 0x1003u);
  EXPECT_EQ(rel2.r_addend, 7);
  // The merge data is released while the input files that own the sections are still open, and
  // after the last lookup that needs it.
  _zorv_merge_sections_free(groups);

  // A section copied back to front: the first slot of the input is the last.
  asection *ctors = zorv_make_section_with_flags(out.get(), ".ctors", SEC_ALLOC);
  // The size is 4 addresses of 8 bytes. Reversed, an offset maps to size - 8 - offset, so 0
  // becomes 24 and 8 becomes 16; with the flag cleared below, 8 stays 8.
  ctors->size = 32;
  ctors->flags |= SEC_ELF_REVERSE_COPY;
  EXPECT_EQ(_zorv_elf_map_section_offset(out.get(), nullptr, ctors, 0), 24u);
  EXPECT_EQ(_zorv_elf_map_section_offset(out.get(), nullptr, ctors, 8), 16u);
  ctors->flags &= ~SEC_ELF_REVERSE_COPY;
  EXPECT_EQ(_zorv_elf_map_section_offset(out.get(), nullptr, ctors, 8), 8u);
}

// ---------------------------------------------------------------------------
// Writing contents

TEST(ElfTarget, DeferredSectionContents) {
  temp_dir dir;
  file_handle out(zorv_openw(dir.path("out.o").c_str(), "elf64-littleriscv"));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
  zorv *zfile = out.get();
  asection *placed = zorv_make_section_with_flags(zfile, ".data", SEC_HAS_CONTENTS);
  asection *later = zorv_make_section_with_flags(zfile, ".debug_info", SEC_HAS_CONTENTS);
  asection *empty = zorv_make_section_with_flags(zfile, ".debug_line", SEC_HAS_CONTENTS);
  asection *ctf = zorv_make_section_with_flags(zfile, ".ctf", SEC_HAS_CONTENTS);
  ASSERT_TRUE(placed && later && empty && ctf);
  // As if the layout had run: one section placed, three left for later.
  zfile->output_begun = 1;
  placed->size = 4;
  placed->filepos = 0x40;
  elf_section_data_of(placed)->this_hdr.sh_offset = 0x40;
  zorv_byte buffer[8] = {};
  for (asection *s : {later, empty, ctf}) {
    Elf_Internal_Shdr &h = elf_section_data_of(s)->this_hdr;
    // An offset of -1 marks a section that has no place in the file yet. Writes to it go to the
    // buffer in its header, if it has one.
    h.sh_offset = -1;
    h.sh_size = 8;
  }
  elf_section_data_of(later)->this_hdr.contents = buffer;

  const zorv_byte data[4] = {1, 2, 3, 4};
  struct row {
    asection *sec;
    file_ptr offset;
    zorv_size_type count;
    const char *message; // nullptr: written
  };
  // The deferred sections are 8 bytes long: 4 bytes at 4 end exactly at 8 and fit, while 4 at 5
  // would end at 9. A negative offset gets the same message. .ctf is accepted without a buffer,
  // unlike .debug_line, and writing 0 bytes succeeds.
  const row rows[] = {
      {placed, 0, 4, nullptr},
      {later, 4, 4, nullptr},
      {later, 5, 4, "out.o:.debug_info: error: attempting to write over the end of the section"},
      {later, -1, 2, "out.o:.debug_info: error: attempting to write over the end of the section"},
      {empty, 0, 4, "out.o:.debug_line: error: attempting to write section into an empty buffer"},
      {ctf, 0, 4, nullptr},
      {later, 7, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.sec->name) + " at " + std::to_string(r.offset));
    message_capture messages;
    zorv_clear_error();
    bool ok = _zorv_elf_set_section_contents(zfile, r.sec, data, r.offset, r.count);
    if (r.message == nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(messages.messages().empty());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(file_names_only(messages.messages()), std::vector<std::string>{r.message});
      EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
    }
  }
  // The refused writes must not have changed a byte: the first half is still zero and the second
  // holds the one accepted write.
  EXPECT_EQ(std::vector<zorv_byte>(buffer, buffer + 8),
            (std::vector<zorv_byte>{0, 0, 0, 0, 1, 2, 3, 4}));
  // Pushes buffered output to the disk, as the file is read back by name while it is still open
  // for writing.
  zorv_flush(zfile);
  std::string written = read_file(dir.path("out.o"));
  ASSERT_GE(written.size(), 0x44u);
  EXPECT_EQ(written.substr(0x40, 4), std::string("\1\2\3\4"));
  // The buffer lives on this function's stack, so the header lets go of it before the output file
  // is closed.
  elf_section_data_of(later)->this_hdr.contents = nullptr;
}

TEST(ElfTarget, MappedContentsForTheFinalLink) {
  temp_dir dir;
  std::string yaml = yaml_header("ELFCLASS64", "ET_REL", "EM_X86_64") + R"(Sections:
  - { Name: .big, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 0x3000 }
  - { Name: .small, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 0x10 }
)";
  std::string path = dir.write("big.o", from_yaml(dir, yaml));
  test_target t(elf64_le_vec);
  // Mapping is a choice of the back end. It is made on the test's own target, which is listed
  // before the file is opened so that the file picks it up.
  t.backend.use_mmap = 1;
  target_list_scope scope(&t.target);
  file_handle f = open_object(path);
  ASSERT_NE(f, nullptr);
  asection *big = zorv_get_section_by_name(f.get(), ".big");
  asection *small = zorv_get_section_by_name(f.get(), ".small");

  // A section of a page or more is mapped and stays with the section until
  // the final link gives it back.
  zorv_byte *contents = nullptr;
  ASSERT_TRUE(_zorv_elf_link_mmap_section_contents(f.get(), big, &contents));
  ASSERT_NE(contents, nullptr);
  EXPECT_TRUE(big->mmapped);
  EXPECT_EQ(contents, big->contents);
  EXPECT_NE(elf_section_data_of(big)->mmap_addr, nullptr);
  zorv_byte *again = nullptr;
  // A second request returns the mapping already held and makes no new one, so a single release
  // below is enough to clear the section's pointer, address and size.
  ASSERT_TRUE(_zorv_elf_link_mmap_section_contents(f.get(), big, &again));
  EXPECT_EQ(again, contents);
  _zorv_elf_link_munmap_section_contents(big);
  EXPECT_FALSE(big->mmapped);
  EXPECT_EQ(big->contents, nullptr);
  EXPECT_EQ(elf_section_data_of(big)->mmap_addr, nullptr);
  EXPECT_EQ(elf_section_data_of(big)->mmap_size, 0u);

  // A small one is read into a new buffer of the caller's.
  contents = nullptr;
  ASSERT_TRUE(_zorv_elf_link_mmap_section_contents(f.get(), small, &contents));
  ASSERT_NE(contents, nullptr);
  EXPECT_FALSE(small->mmapped);
  // Releasing a section that was not mapped leaves the caller's buffer alone, which is why it can
  // and must still be freed on the next line.
  _zorv_elf_link_munmap_section_contents(small);
  free(contents);
}

// ---------------------------------------------------------------------------
// Header size, architecture, program headers

TEST(ElfTarget, SizeOfHeaders) {
  temp_dir dir;
  for (const char *name : {"elf64-littleriscv", "elf32-big"}) {
    SCOPED_TRACE(name);
    file_handle out(zorv_openw(dir.path("h.o").c_str(), name));
    ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
    const elf_class_info *s = get_elf_backend_data(out.get())->s;
    elf_output_data *o = elf_tdata(out.get())->output_part;
    zorv_link_info info{};
    // A relocatable output has no program headers, so the answer is the file header alone. All
    // ones in program_header_size means undecided, and this call leaves it so.
    info.output_type = zorv_link_output_relocatable;
    EXPECT_EQ(_zorv_elf_sizeof_headers(out.get(), &info), s->sizeof_ehdr);
    EXPECT_EQ(o->program_header_size, ~uint64_t(0));
    // Once decided, the program headers' room is kept and counted.
    o->program_header_size = 3 * s->sizeof_phdr;
    info.output_type = zorv_link_output_executable;
    // For the 64-bit class this is 64 + 3 * 56 = 232 bytes, for the 32-bit one 52 + 3 * 32 = 148.
    EXPECT_EQ(_zorv_elf_sizeof_headers(out.get(), &info), s->sizeof_ehdr + 3 * s->sizeof_phdr);
    o->program_header_size = ~uint64_t(0);
    // With no link information and the size undecided again, the call estimates the room and also
    // stores it, so later calls see the same number. It must be more than the file header alone.
    int estimated = _zorv_elf_sizeof_headers(out.get(), nullptr);
    EXPECT_GT(estimated, int(s->sizeof_ehdr));
    EXPECT_EQ(o->program_header_size, uint64_t(estimated - s->sizeof_ehdr));
  }
}

TEST(ElfTarget, ArchitectureOfABackEnd) {
  temp_dir dir;
  file_handle rv(zorv_openw(dir.path("a.o").c_str(), "elf64-littleriscv"));
  file_handle generic(zorv_openw(dir.path("b.o").c_str(), "elf64-little"));
  // The setter is given two files that differ in their target: the back end's own architecture
  // decides whether a request is accepted.
  EXPECT_TRUE(_zorv_elf_set_arch_mach(rv.get(), zorv_arch_riscv, 0));
  EXPECT_EQ(zorv_get_arch(rv.get()), zorv_arch_riscv);
  // A RISC-V back end takes no other architecture; the generic one any it knows.
  EXPECT_FALSE(_zorv_elf_set_arch_mach(rv.get(), zorv_architecture(5), 0));
  EXPECT_TRUE(_zorv_elf_set_arch_mach(generic.get(), zorv_arch_riscv, 0));
}

// Reads the headers of a real shared object, so the RISC-V cross libraries have to be installed at
// this path. The upper bound is in bytes and the getter's result is a count.
TEST(ElfTarget, ProgramHeaders) {
  file_handle ld = open_object("/usr/riscv64-linux-gnu/lib/ld-linux-riscv64-lp64d.so.1");
  ASSERT_NE(ld, nullptr);
  uint32_t n = elf_elfheader(ld.get())->e_phnum;
  ASSERT_GT(n, 0u);
  EXPECT_EQ(zorv_elf_phdr_upper_bound(ld.get()), long(n * sizeof(Elf_Internal_Phdr)));
  std::vector<Elf_Internal_Phdr> copy(n);
  EXPECT_EQ(zorv_elf_get_phdrs(ld.get(), copy.data()), int(n));
  // The whole structures are compared byte for byte: the getter copies the table read at open and
  // does not convert it.
  EXPECT_EQ(memcmp(copy.data(), elf_tdata(ld.get())->program_headers, n * sizeof copy[0]), 0);

  temp_dir dir;
  // A file of the raw binary format has no ELF data, so both calls must refuse before they touch
  // any.
  file_handle bin(zorv_openr(dir.write("raw", "abc").c_str(), "binary"));
  zorv_clear_error();
  EXPECT_EQ(zorv_elf_phdr_upper_bound(bin.get()), -1);
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
  EXPECT_EQ(zorv_elf_get_phdrs(bin.get(), copy.data()), -1);
}

TEST(ElfTargetDeath, RoutinesThatMustNeverRun) {
  // The call runs in a child process, and the pattern is matched against what it writes to
  // standard error before dying. Null arguments do no harm here because the routines stop without
  // looking at them.
  EXPECT_DEATH(_zorv_elf_get_lineno(nullptr, nullptr), "internal error.*_zorv_elf_get_lineno");
  EXPECT_DEATH(_zorv_elf_no_info_to_howto(nullptr, nullptr, nullptr),
               "internal error.*_zorv_elf_no_info_to_howto");
  arelent r{};
  // By contrast this routine may be called: it reports success and needs nothing but the
  // relocation.
  EXPECT_EQ(_zorv_elf_reloc_ok(nullptr, &r, nullptr, nullptr, nullptr, nullptr, nullptr),
            zorv_reloc_ok);
}

// ---------------------------------------------------------------------------
// Secondary relocation sections

std::string secondary_yaml(const std::string &second_relocs) {
  // Gives .text two relocation sections; the second is the one the reader treats as secondary. The
  // inserted text has to be indented by six spaces and end with a newline to fit the list. In the
  // symbol table a has index 1 and b, which is undefined, index 2.
  return yaml_header("ELFCLASS64", "ET_REL", "EM_X86_64") + R"(Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], Size: 16 }
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - { Offset: 0, Symbol: a, Type: R_X86_64_64 }
  - Name: .rela.extra
    Type: SHT_RELA
    Info: .text
    Relocations:
)" + second_relocs +
         R"(Symbols:
  - { Name: a, Section: .text, Binding: STB_GLOBAL }
  - { Name: b, Binding: STB_GLOBAL }
)";
}

TEST(ElfTarget, SecondaryRelocationsAreReadBesideTheOrdinaryOnes) {
  temp_dir dir;
  std::string good = "      - { Offset: 4, Symbol: b, Type: R_X86_64_32, Addend: 7 }\n"
                     "      - { Offset: 8, Type: R_X86_64_NONE }\n";
  file_handle f = open_object(dir.write("sec.o", from_yaml(dir, secondary_yaml(good))));
  ASSERT_NE(f, nullptr);
  asection *text = zorv_get_section_by_name(f.get(), ".text");
  asection *extra = zorv_get_section_by_name(f.get(), ".rela.extra");
  ASSERT_NE(extra, nullptr);
  // The type is changed in memory when the file is opened; on disk both sections are SHT_RELA. The
  // mark on .text tells later steps that there is more to read for it than its ordinary
  // relocations.
  EXPECT_EQ(elf_section_data_of(extra)->this_hdr.sh_type, SHT_SECONDARY_RELOC);
  EXPECT_TRUE(elf_section_data_of(text)->has_secondary_relocs);

  std::vector<asymbol *> syms = read_symbols(f.get());
  ASSERT_EQ(syms.size(), 3u);
  std::vector<arelent *> relocs(size_t(_zorv_elf_reloc_upper_bound(f.get(), text)) / 8);
  // The count covers the ordinary relocation alone. The secondary ones are read by the same call
  // but kept with their own section, as an array of structures and not of pointers.
  ASSERT_EQ(_zorv_elf_canonicalize_reloc(f.get(), text, relocs.data(), syms.data()), 1);
  auto *secondary = static_cast<arelent *>(elf_section_data_of(extra)->sec_info);
  ASSERT_NE(secondary, nullptr);
  EXPECT_EQ(secondary[0].address, 4u);
  EXPECT_EQ(secondary[0].addend, 7u);
  // b has index 2 in the file and slot 1 in the array, because the null symbol is left out. Its
  // flag is set so that it is kept for the relocation that refers to it.
  EXPECT_EQ(secondary[0].sym_ptr_ptr, &syms[1]);
  EXPECT_NE(syms[1]->flags & SYM_KEEP, 0u);
  EXPECT_STREQ(secondary[0].howto->name, "UNKNOWN");
  // The second relocation names no symbol, index 0, and is tied to the absolute section's symbol,
  // so its pointer is never null.
  EXPECT_EQ(*secondary[1].sym_ptr_ptr, zorv_abs_section_ptr->symbol);

  // A symbol index past the table: reported, bound to the absolute symbol,
  // and the reading fails.
  std::string bad = "      - { Offset: 4, Symbol: 9, Type: R_X86_64_32 }\n";
  file_handle g = open_object(dir.write("bad.o", from_yaml(dir, secondary_yaml(bad))));
  ASSERT_NE(g, nullptr);
  std::vector<asymbol *> gsyms = read_symbols(g.get());
  asection *gtext = zorv_get_section_by_name(g.get(), ".text");
  message_capture messages;
  // The ordinary relocation of this file is fine, yet the call returns -1 for the section as a
  // whole. The array from the first file is large enough to reuse, since both have one ordinary
  // relocation.
  EXPECT_EQ(_zorv_elf_canonicalize_reloc(g.get(), gtext, relocs.data(), gsyms.data()), -1);
  EXPECT_EQ(file_names_only(messages.messages()),
            std::vector<std::string>{"bad.o(.text): relocation 0 has invalid symbol index 9"});
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
}

// An output with .text at index 1 and one candidate secondary section.
struct secondary_output {
  temp_dir dir;
  file_handle out;
  asection *text;
  asection *relsec;
  std::vector<arelent> relocs;
  asymbol sym{};
  // Points into the object itself, and the first relocation points at this member in turn, so an
  // object of this type must not be copied or moved once built. dir stands before out so that the
  // file is closed before its directory goes.
  asymbol *sym_ptr = &sym;

  secondary_output() : out(zorv_openw(dir.path("out.o").c_str(), "elf64-little")) {
    EXPECT_TRUE(zorv_set_format(out.get(), zorv_object));
    text = zorv_make_section_with_flags(out.get(), ".text", SEC_HAS_CONTENTS);
    relsec = zorv_make_section_with_flags(out.get(), ".rela.extra", SEC_HAS_CONTENTS);
    // The writer matches sections by number: relsec belongs to text because its sh_info equals
    // this index. No layout has run, so both are set by hand.
    elf_section_data_of(text)->this_idx = 1;
    Elf_Internal_Shdr &h = elf_section_data_of(relsec)->this_hdr;
    h.sh_type = SHT_RELA;
    h.sh_info = 1;
    // A 64-bit relocation with addend takes 24 bytes, so 48 bytes is room for the two relocations
    // below.
    h.sh_entsize = 24;
    h.sh_size = 48;
    sym.name = "s";
    sym.owner_file = out.get();
    sym.udata.i = 5; // its .symtab index
    // Static, because the relocations keep its address after the constructor has returned.
    static const reloc_howto_type howto = {.type = 10, .name = "R_TEN"};
    // The second relocation has no symbol and must be written with symbol index 0. Its addend of
    // -2 checks that the sign survives the unsigned field.
    relocs = {arelent{&sym_ptr, 0x10, 3, &howto}, arelent{nullptr, 0x18, zorv_vma(-2), &howto}};
    elf_section_data_of(relsec)->sec_info = relocs.data();
  }
};

TEST(ElfTarget, SecondaryRelocationsWritten) {
  secondary_output o;
  // A non-zero address, so that adding it to the offsets by mistake would show as 0x410 instead of
  // 0x10.
  o.text->vma = 0x400;
  EXPECT_TRUE(_zorv_elf_write_secondary_relocs(o.out.get(), o.text));
  zorv_byte *contents = elf_section_data_of(o.relsec)->this_hdr.contents;
  ASSERT_NE(contents, nullptr);
  Elf_Internal_Rela r[2];
  zorv_elf64_swap_reloca_in(o.out.get(), contents, &r[0]);
  // The entries are packed without gaps, so the second starts at byte 24.
  zorv_elf64_swap_reloca_in(o.out.get(), contents + 24, &r[1]);
  EXPECT_EQ(r[0].r_offset, 0x10u); // a relocatable output: no bias
  EXPECT_EQ(r[0].r_info, zorv_elf64_r_info(5, 10));
  EXPECT_EQ(r[0].r_addend, 3);
  EXPECT_EQ(r[1].r_info, zorv_elf64_r_info(0, 10));
  EXPECT_EQ(r[1].r_addend, -2);
  EXPECT_FALSE(_zorv_elf_write_secondary_relocs(o.out.get(), nullptr));
}

TEST(ElfTarget, SecondaryRelocationsNotWritten) {
  struct row {
    const char *what;
    // A plain function pointer is enough, since the lambdas below capture nothing. Each one spoils
    // a single thing in an output that would otherwise be written.
    void (*change)(secondary_output &);
    std::vector<std::string> messages;
  };
  // A contents pointer that is already set means the section was processed before, and its target
  // is not looked at. An entry size of 20 fits neither the 16-byte nor the 24-byte layout, and 23
  // bytes give 23 / 24 = 0 entries. The missing symbol brings two messages, one about the symbol
  // and one about the relocation; the unknown type is reported at index 1, after relocation 0 went
  // through.
  const row rows[] = {
      {"twice",
       [](secondary_output &o) {
         elf_section_data_of(o.relsec)->this_hdr.contents = reinterpret_cast<zorv_byte *>(&o);
       },
       {"out.o(.rela.extra): error: secondary reloc section processed twice"}},
      {"zero entsize",
       [](secondary_output &o) { elf_section_data_of(o.relsec)->this_hdr.sh_entsize = 0; },
       {"out.o(.rela.extra): error: secondary reloc section has zero sized entries"}},
      {"odd entsize",
       [](secondary_output &o) { elf_section_data_of(o.relsec)->this_hdr.sh_entsize = 20; },
       {"out.o(.rela.extra): error: secondary reloc section has non-standard sized entries"}},
      {"empty",
       [](secondary_output &o) { elf_section_data_of(o.relsec)->this_hdr.sh_size = 23; },
       {"out.o(.rela.extra): error: secondary reloc section is empty!"}},
      {"no relocations",
       [](secondary_output &o) { elf_section_data_of(o.relsec)->sec_info = nullptr; },
       {"out.o(.rela.extra): error: internal relocs missing for secondary reloc section"}},
      {"missing symbol",
       [](secondary_output &o) { o.sym.udata.i = 0; },
       {"out.o: symbol `s' required but not present",
        "out.o(.rela.extra): error: secondary reloc 0 references a missing symbol"}},
      {"unknown type",
       [](secondary_output &o) { o.relocs[1].howto = nullptr; },
       {"out.o(.rela.extra): error: secondary reloc 1 is of an unknown type"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    secondary_output o;
    r.change(o);
    message_capture messages;
    zorv_clear_error();
    EXPECT_FALSE(_zorv_elf_write_secondary_relocs(o.out.get(), o.text));
    EXPECT_EQ(file_names_only(messages.messages()), r.messages);
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    // The pointer set by this row is no allocated buffer, so it is removed before o goes out of
    // scope and its file is closed.
    if (std::string(r.what) == "twice") elf_section_data_of(o.relsec)->this_hdr.contents = nullptr;
  }
}

TEST(ElfTarget, SecondaryRelocationSectionsCopied) {
  temp_dir dir;
  std::string good = "      - { Offset: 4, Symbol: b, Type: R_X86_64_32 }\n";
  file_handle in = open_object(dir.write("in.o", from_yaml(dir, secondary_yaml(good))));
  ASSERT_NE(in, nullptr);
  asection *itext = zorv_get_section_by_name(in.get(), ".text");
  asection *iextra = zorv_get_section_by_name(in.get(), ".rela.extra");
  Elf_Internal_Shdr *ihdr = &elf_section_data_of(iextra)->this_hdr;
  // The link from a header back to its section is set by hand on both sides, since the copy is
  // given headers only and needs the sections for its messages and their data.
  ihdr->owner_section = iextra;
  int marker = 0;
  // Any address will do: the test checks that the pointer reaches the output unchanged and does
  // not look at what it points to.
  elf_section_data_of(iextra)->sec_info = &marker;

  struct row {
    const char *what;
    uint32_t symtab_index;
    uint32_t info;
    bool text_in_output;
    const char *message; // nullptr: copied
  };
  // The input's .text has index 1, so 1 is a valid target, while 0 is the null section and 99 is
  // beyond the table. The first four rows each break one condition of the last.
  const row rows[] = {
      {"no symbol table", 0, 1, true,
       "in.o(.rela.extra): link section cannot be set because the output file does not have a "
       "symbol table"},
      {"info 0", 4, 0, true, "in.o(.rela.extra): info section index is invalid"},
      {"info past the sections", 4, 99, true, "in.o(.rela.extra): info section index is invalid"},
      {"target not in the output", 4, 1, false,
       "in.o(.rela.extra): info section index cannot be set because the section is not in the "
       "output"},
      {"copied", 4, 1, true, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    file_handle out(zorv_openw(dir.path("out.o").c_str(), "elf64-little"));
    ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
    asection *otext = zorv_make_section_with_flags(out.get(), ".text", SEC_HAS_CONTENTS);
    asection *oextra = zorv_make_section_with_flags(out.get(), ".rela.extra", SEC_HAS_CONTENTS);
    // Different from the input's index 1, so the result shows that the target was translated to
    // the output's numbering and not copied over.
    elf_section_data_of(otext)->this_idx = 3;
    Elf_Internal_Shdr *ohdr = &elf_section_data_of(oextra)->this_hdr;
    ohdr->owner_section = oextra;
    elf_tdata(out.get())->symtab_section = r.symtab_index;
    ihdr->sh_info = r.info;
    itext->output_section = r.text_in_output ? otext : nullptr;
    message_capture messages;
    zorv_clear_error();
    bool ok = _zorv_elf_copy_special_section_fields(in.get(), out.get(), ihdr, ohdr);
    if (r.message != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(file_names_only(messages.messages()), std::vector<std::string>{r.message});
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
      continue;
    }
    EXPECT_TRUE(ok);
    // The output gets the ordinary type again, although the input's header holds the secondary one
    // in memory. The link becomes the output's symbol table index 4 and the info the output's
    // index 3.
    EXPECT_EQ(ohdr->sh_type, SHT_RELA);
    EXPECT_EQ(ohdr->sh_link, 4u);
    EXPECT_EQ(ohdr->sh_info, 3u);
    EXPECT_EQ(elf_section_data_of(oextra)->sec_info, &marker);
    EXPECT_TRUE(elf_section_data_of(otext)->has_secondary_relocs);
  }
  // The last output file was closed at the end of its pass, so the pointer to its .text must not
  // stay in the input.
  itext->output_section = nullptr;

  // Other sections are not special; a missing input header is refused.
  Elf_Internal_Shdr plain{};
  plain.sh_type = SHT_PROGBITS;
  // The output may be null here because a section of an ordinary type is left alone before the
  // output is needed.
  EXPECT_TRUE(_zorv_elf_copy_special_section_fields(in.get(), nullptr, &plain, nullptr));
  EXPECT_FALSE(_zorv_elf_copy_special_section_fields(in.get(), nullptr, nullptr, &plain));
}

// ---------------------------------------------------------------------------
// The generic ELF targets

TEST(ElfGenericTargets, RelocationsInGenericElfAreRefused) {
  temp_dir dir;
  std::string c = dir.write("g.c", "extern int e; int f(void) { return e; }\n");
  struct row {
    const char *triple;
    const zorv_target *target;
    const char *message;
  };
  // 62 and 3 are the machine numbers in the ELF header of x86-64 and i386. The two classes begin
  // their message differently, and the comparison is exact.
  const row rows[] = {
      {"x86_64-linux-gnu", &elf64_le_vec, "g.o: Relocations in generic ELF (EM: 62)"},
      {"i386-linux-gnu", &elf32_le_vec, "g.o: relocations in generic ELF (EM: 3)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.triple);
    std::string o = dir.path("g.o");
    ASSERT_EQ(run(std::string("clang-19 --target=") + r.triple + " -c " + c + " -o " + o).status,
              0);
    file_handle f = open_object(o);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->target, r.target);
    // How many sections have relocations is up to the compiler, so they are counted here. Below,
    // the number of messages must match, which shows that checking goes on after the first section
    // is refused.
    unsigned relocated = 0;
    for (asection *s = f->sections; s != nullptr; s = s->next)
      relocated += (s->flags & SEC_RELOC) != 0;
    ASSERT_GE(relocated, 2u); // .text and .eh_frame
    message_capture messages;
    zorv_clear_error();
    // The link information is null: the refusal has to come before any symbol is added.
    EXPECT_FALSE(f->target->link_add_symbols(f.get(), nullptr));
    EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
    EXPECT_EQ(file_names_only(messages.messages()), std::vector<std::string>(relocated, r.message));
  }
}

TEST(ElfGenericTargets, SymbolsOfAnObjectWithoutRelocationsAreAdded) {
  temp_dir dir;
  std::string yaml = yaml_header("ELFCLASS64", "ET_REL", "EM_X86_64") + R"(Sections:
  - { Name: .data, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_WRITE ], Size: 8 }
Symbols:
  - { Name: local_one, Section: .data }
  - { Name: shared_value, Type: STT_OBJECT, Section: .data, Value: 4, Size: 4,
      Binding: STB_GLOBAL }
  - { Name: wanted, Binding: STB_GLOBAL }
)";
  file_handle in = open_object(dir.write("in.o", from_yaml(dir, yaml)));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->target, &elf64_le_vec);

  file_handle out(zorv_openw(dir.path("out").c_str(), "elf64-little"));
  ASSERT_TRUE(zorv_set_format(out.get(), zorv_object));
  zorv_link_callbacks callbacks{};
  zorv_link_info info{};
  info.output_zorv = out.get();
  // The table is made by the output's target and must exist before symbols are added, as the
  // input's routine enters them there.
  info.hash = out->target->link_hash_table_create(out.get());
  info.callbacks = &callbacks;
  info.output_type = zorv_link_output_executable;
  ASSERT_NE(info.hash, nullptr);
  EXPECT_TRUE(in->target->link_add_symbols(in.get(), &info));
  // With these flags a name that is absent yields null and is not created, which the last check
  // for local_one depends on.
  zorv_link_hash_entry *defined =
      zorv_link_hash_lookup(info.hash, "shared_value", false, false, false);
  zorv_link_hash_entry *undefined = zorv_link_hash_lookup(info.hash, "wanted", false, false, false);
  ASSERT_NE(defined, nullptr);
  ASSERT_NE(undefined, nullptr);
  EXPECT_EQ(defined->type, zorv_link_hash_defined);
  // The value is the offset in .data given in the file, not an address, as no layout has taken
  // place.
  EXPECT_EQ(defined->u.def.value, 4u);
  EXPECT_EQ(undefined->type, zorv_link_hash_undefined);
  // Local symbols do not take part in linking between files, so the table has no entry for it.
  EXPECT_EQ(zorv_link_hash_lookup(info.hash, "local_one", false, false, false), nullptr);
}

TEST(ElfGenericTargets, BackEndRecords) {
  struct row {
    const elf_backend_data *bed;
    const reloc_howto_type *howto;
    unsigned bits;
  };
  const row rows[] = {
      {&zorv_elf64_generic_backend, &_zorv_elf_generic_unknown_howto<64>, 64},
      {&zorv_elf32_generic_backend, &_zorv_elf_generic_unknown_howto<32>, 32},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.bits);
    EXPECT_EQ(r.bed->s->arch_size, r.bits);
    EXPECT_EQ(r.bed->elf_machine_code, 0u);
    EXPECT_EQ(r.bed->target_id, 44u);
    arelent a{}, b{};
    // The info field holds an arbitrary number: the generic back ends give the same howto whatever
    // the type is. Both hooks take the form with addend, and the file may be null.
    Elf_Internal_Rela rela{0, 0x1234, 0};
    EXPECT_TRUE(r.bed->rela_to_howto(nullptr, &a, &rela));
    EXPECT_TRUE(r.bed->rel_to_howto(nullptr, &b, &rela));
    // Each class has an "UNKNOWN" howto of its own that touches nothing.
    EXPECT_EQ(a.howto, r.howto);
    EXPECT_EQ(b.howto, r.howto);
    EXPECT_STREQ(r.howto->name, "UNKNOWN");
    // Size 0 and an empty mask mean that applying the howto would change no bits.
    EXPECT_EQ(r.howto->size, 0u);
    EXPECT_EQ(r.howto->dst_mask, 0u);
    EXPECT_EQ(r.howto->special_function, nullptr);
    // Ties the hooks to the routines that the tests above call directly, so that readers and
    // writers going through the back end reach the same code.
    EXPECT_EQ(r.bed->function_symbol_extent, _zorv_elf_symbol_function_extent);
    EXPECT_EQ(r.bed->slurp_secondary_relocs, _zorv_elf_slurp_secondary_relocs);
    EXPECT_EQ(r.bed->write_secondary_relocs, _zorv_elf_write_secondary_relocs);
    EXPECT_EQ(r.bed->copy_special_section_fields, _zorv_elf_copy_special_section_fields);
  }
  EXPECT_NE(&_zorv_elf_generic_unknown_howto<64>, &_zorv_elf_generic_unknown_howto<32>);
}

} // namespace
