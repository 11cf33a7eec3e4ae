// Reading PE images: recognition, the optional header and its repairs,
// section names, sizes and flags, symbols, the string table, line numbers
// and COMDAT sections, with the hostile-input checks.
#include "pe_fixture.h"

#include "objfile/formats/pe.h"

#include <algorithm>
#include <cstring>

using namespace formats_fixture;
using namespace pe_fixture;

namespace {

// These five wrappers call through the target vector of the open file, so a test exercises the
// functions that the recognised target really supplies rather than fixed ones. The file must
// already have been opened with success, since f->target is read without a check.
long zorv_get_symtab_upper_bound(zorv *f) {
  return f->target->symtab_upper_bound(f);
}
long zorv_canonicalize_symtab(zorv *f, asymbol **v) {
  return f->target->canonicalize_symtab(f, v);
}
bool zorv_find_nearest_line(zorv *f, asymbol **syms, asection *sec, zorv_vma off, const char **file,
                            const char **fn, unsigned *line, unsigned *disc) {
  return f->target->find_nearest_line(f, syms, sec, off, file, fn, line, disc);
}
const char *zorv_group_name(zorv *f, asection *sec) {
  return f->target->group_name(f, sec);
}
void zorv_get_symbol_info(zorv *f, asymbol *sym, struct zorv_symbol_info *info) {
  f->target->get_symbol_info(f, sym, info);
}

// The smallest image the tests start from. Its single section sits at relative address 0x1000 and
// holds 0x200 bytes of one repeated value, so a wrong file position shows up in a content check.
// Callers change the returned description before passing it to build, or patch the built bytes
// afterwards.
image text_image() {
  image im;
  raw_section t;
  t.name = ".text";
  t.vaddr = 0x1000;
  t.data = std::string(0x200, '\x13');
  im.sections.push_back(t);
  return im;
}

// Keeps the directory alive for as long as the handle is in use. Members are destroyed in reverse
// order of declaration, so f is released before dir; swapping the two would end the directory
// first. After a failed open f tests false, which the rejection tests rely on.
struct opened {
  temp_dir dir;
  file_handle f;
  opened(const std::string &bytes) { f = open_input(dir.write("in.exe", bytes), nullptr); }
};

// Returns the canonical symbols, or an empty vector when the table can't be read. The bound is in
// bytes, hence the division by the pointer size. With a bound of -1 the vector still gets one
// slot, so canonicalize_symtab is handed a valid address, and a negative count then shrinks the
// vector to nothing.
std::vector<asymbol *> symbols_of(zorv *f) {
  long n = zorv_get_symtab_upper_bound(f);
  std::vector<asymbol *> v(n > 0 ? size_t(n) / sizeof(asymbol *) : 1);
  long c = zorv_canonicalize_symtab(f, v.data());
  v.resize(c > 0 ? size_t(c) : 0);
  return v;
}

TEST(pe_read, recognises_image_and_fills_the_descriptor) {
  message_log log;
  image im = text_image();
  im.entry = 0x1010;
  opened o(build(im));
  ASSERT_TRUE(o.f);
  EXPECT_STREQ(o.f->target->name, "pei-riscv64-little");
  // Entry points and section addresses are stored relative to the image base and reported with it
  // added: 0x140000000 + 0x1010 here, and 0x140000000 + 0x1000 for .text below.
  EXPECT_EQ(o.f->start_address, 0x140001010u);
  EXPECT_TRUE(o.f->flags & FILE_EXEC);
  EXPECT_TRUE(o.f->flags & FILE_D_PAGED);
  EXPECT_EQ(zorv_get_arch(o.f.get()), zorv_arch_riscv);
  asection *t = zorv_get_section_by_name(o.f.get(), ".text");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->vma, 0x140001000u);
  EXPECT_EQ(t->size, 0x200u);
  EXPECT_EQ(t->flags & (SEC_CODE | SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_READONLY),
            SEC_CODE | SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_READONLY);
  EXPECT_EQ(section_bytes(o.f.get(), t), std::string(0x200, '\x13'));
  // Section numbers start at 1, because 0 in a symbol's section field means undefined or common.
  EXPECT_EQ(t->target_index, 1);
  EXPECT_TRUE(log.lines.empty());
}

// Each case spoils one property of an otherwise valid image, so a rejection can be put down to
// that property. Fields the builder knows about are changed through edit_image before the build;
// damage it can't express is done by edit_bytes on the result. Either pointer may be null.
TEST(pe_read, rejects_what_is_not_a_riscv_pe32plus_image) {
  struct bad_case {
    const char *what;
    void (*edit_image)(image &);
    void (*edit_bytes)(std::string &);
  };
  // The fixed offsets follow from the PE header starting at 128: byte 129 is the E of its
  // signature and 134 the section count. 60 is where the DOS header keeps the position of the PE
  // header. An optional header for PE32+ takes 240 bytes, so 241 is the first size that is too
  // large.
  const bad_case cases[] = {
      {"machine x86-64", [](image &im) { im.machine = 0x8664; }, nullptr},
      {"optional header too large", [](image &im) { im.opt_size = 241; }, nullptr},
      {"PE32 magic", [](image &im) { im.opt_magic = 0x10b; }, nullptr},
      {"no MZ", nullptr, [](std::string &b) { b[0] = 'X'; }},
      {"no PE magic", nullptr, [](std::string &b) { b[129] = 'X'; }},
      {"e_lfanew past the end", nullptr, [](std::string &b) { put32(b, 60, 0x7fffff00); }},
      {"section table past the end", nullptr,
       [](std::string &b) {
         put16(b, 134, 0xffff);
         // The section table starts at 152 + 240 = 392, so cutting the file to 400 bytes leaves 8
         // bytes for a table that claims 0xffff entries of 40 bytes.
         b.resize(400);
       }},
      {"short file", nullptr, [](std::string &b) { b.resize(100); }},
  };
  for (const bad_case &c : cases) {
    message_log log;
    image im = text_image();
    if (c.edit_image) c.edit_image(im);
    std::string bytes = build(im);
    if (c.edit_bytes) c.edit_bytes(bytes);
    temp_dir dir;
    // The target is named here, so a refusal by this reader can't be hidden by another target
    // accepting the file.
    EXPECT_FALSE(open_input(dir.write("x", bytes), "pei-riscv64-little")) << c.what;
  }
}

TEST(pe_read, optional_header_repairs_and_directories) {
  struct align_case {
    uint32_t sa, fa, want_sa, want_fa;
    const char *message;
  };
  // A value that is not a power of two is cut to its lowest set bit: 0x3000 becomes 0x1000 and
  // 0x300 becomes 0x100. 0x80000000 is a power of two but lies above the largest accepted value,
  // 0x40000000. A file alignment above the section alignment is lowered to it, so 0x2000 becomes
  // 0x1000. The last row is valid and must stay silent.
  const align_case cases[] = {
      {0x3000, 0x200, 0x1000, 0x200, "adjusting invalid SectionAlignment"},
      {0x80000000, 0x200, 0x40000000, 0x200, "adjusting invalid SectionAlignment"},
      {0x1000, 0x300, 0x1000, 0x100, "adjusting invalid FileAlignment"},
      {0x1000, 0x2000, 0x1000, 0x1000, "adjusting invalid FileAlignment"},
      {0x1000, 0x200, 0x1000, 0x200, nullptr},
  };
  for (const align_case &c : cases) {
    message_log log;
    image im = text_image();
    im.section_alignment = c.sa;
    im.file_alignment = c.fa;
    im.file_alignment = c.fa;
    std::string bytes = build(im);
    // The builder lays data out with the given alignment; make the header
    // say what the case wants.
    put32(bytes, 152 + 32, c.sa);
    put32(bytes, 152 + 36, c.fa);
    opened o(bytes);
    ASSERT_TRUE(o.f) << c.sa;
    EXPECT_EQ(pe_data(o.f.get())->pe_opthdr.section_alignment, c.want_sa);
    EXPECT_EQ(pe_data(o.f.get())->pe_opthdr.file_alignment, c.want_fa);
    std::string joined;
    for (auto &l : log.lines)
      joined += l + "\n";
    if (c.message)
      EXPECT_NE(joined.find(c.message), std::string::npos) << joined;
    else
      EXPECT_TRUE(log.lines.empty()) << joined;
  }
}

TEST(pe_read, data_directory_count_and_zero_sizes) {
  message_log log;
  image im = text_image();
  // The format defines 16 directories, so 20 is out of range. Entry 2 carries an address with a
  // zero size, and must read back with a zero address too.
  im.number_of_rva = 20;
  im.dirs[2] = {0x5000, 0};
  opened o(build(im));
  ASSERT_TRUE(o.f);
  // Exactly one line is expected: the count is reported, while clearing the address of the empty
  // entry adds no message.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("invalid NumberOfRvaAndSizes"), std::string::npos);
  const pe_opthdr &opt = pe_data(o.f.get())->pe_opthdr;
  EXPECT_EQ(opt.data_directory[2].virtual_address, 0u);
  EXPECT_EQ(opt.data_directory[2].size, 0);
}

TEST(pe_read, long_section_names) {
  struct name_case {
    std::string raw;
    std::string strings;
    const char *want; // nullptr: the file is rejected
  };
  // A slash with digits is a decimal offset into the string table, and two slashes introduce a
  // base-64 offset, where AAAAAE is 4. Offsets count the table's own 4-byte length, so 4 is the
  // first string. The table here is 8 bytes long, which puts 9 outside it. A slash followed by
  // letters is an ordinary name, but a bad base-64 digit rejects the file. The name .textlon fills
  // all 8 bytes and has no terminator.
  const name_case cases[] = {
      {"/4", std::string("abc\0", 4), "abc"},
      {"/abc", std::string("abc\0", 4), "/abc"},
      {"//AAAAAE", std::string("xyz\0", 4), "xyz"},
      {"//AAAA!E", std::string("xyz\0", 4), nullptr},
      {"/9", std::string("abc\0", 4), nullptr},
      {".text", "", ".text"},
      {".textlon", "", ".textlon"},
  };
  for (const name_case &c : cases) {
    image im = text_image();
    im.sections[0].name = c.raw;
    im.strings = c.strings;
    // Rows without strings also drop the symbol table, so short names are shown to need neither.
    if (c.strings.empty()) im.write_symtab = false;
    message_log log;
    opened o(build(im));
    if (c.want == nullptr) {
      EXPECT_FALSE(o.f) << c.raw;
      continue;
    }
    ASSERT_TRUE(o.f) << c.raw;
    EXPECT_STREQ(o.f->sections->name, c.want) << c.raw;
  }
}

TEST(pe_read, section_sizes_and_flags) {
  image im = text_image();
  raw_section bss;
  bss.name = ".bss";
  bss.vaddr = 0x3000;
  bss.vsize = 0x80;
  // 0xc0000080 marks uninitialised data that can be read and written. With no raw data in the
  // file, the size has to come from the virtual size, 0x80.
  bss.flags = 0xc0000080;
  bss.rawsize = 0;
  im.sections.push_back(bss);
  raw_section data;
  data.name = ".data";
  data.vaddr = 0x2000;
  data.vsize = 0x10;
  data.data = std::string(0x200, 'd');
  data.flags = 0xc0000040 | 0x00500000; // alignment field 5: 2**4
  im.sections.push_back(data);
  raw_section dbg;
  dbg.name = ".debug_x";
  dbg.data = std::string(16, 'g');
  // 0x42000040 is initialised data, discardable and readable. The section must come out as
  // debugging information that takes no memory, which the combined mask below checks.
  dbg.flags = 0x42000040;
  im.sections.push_back(dbg);
  message_log log;
  opened o(build(im));
  ASSERT_TRUE(o.f);
  asection *b = zorv_get_section_by_name(o.f.get(), ".bss");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 0x80u);
  // The mask names four flags and expects one, so this also proves that .bss is neither loaded,
  // nor read-only, nor given contents.
  EXPECT_EQ(b->flags & (SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS), SEC_ALLOC);
  asection *d = zorv_get_section_by_name(o.f.get(), ".data");
  EXPECT_EQ(d->size, 0x10u); // raw size above the virtual size
  EXPECT_EQ(d->alignment_power, 4u);
  EXPECT_EQ(d->flags & (SEC_DATA | SEC_READONLY), SEC_DATA);
  asection *g = zorv_get_section_by_name(o.f.get(), ".debug_x");
  EXPECT_EQ(g->flags & (SEC_DEBUGGING | SEC_ALLOC), SEC_DEBUGGING);
}

// Only alignment fields 1-14 set a power; 0 and 15 (what images usually
// carry) leave the power that a new section of that name gets.
TEST(pe_read, alignment_field_sets_power_only_from_1_to_14) {
  const struct {
    const char *name;
    unsigned field;
    unsigned power;
  } cases[] = {
      {".text", 0, 2},     {".text", 15, 2},       {".text", 1, 0},  {".text", 14, 13},
      {".data", 5, 4},     {".mine", 0, 2},        {".mine", 15, 2}, {".debug_x", 0, 0},
      {".debug_x", 15, 0}, {".stabstr", 15, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " field " + std::to_string(c.field));
    message_log log;
    // The shift binds tighter than the bitwise or, so the field lands in bits 20 to 23 of the
    // flags 0x60000020, which mean readable, executable code.
    opened o(build(one_section(c.name, std::string(16, '\x13'), 0x60000020 | c.field << 20)));
    ASSERT_TRUE(o.f);
    asection *t = zorv_get_section_by_name(o.f.get(), c.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->alignment_power, c.power);
  }
}

TEST(pe_read, ignored_section_flags_fail_the_reader) {
  const struct {
    uint32_t flag;
    const char *name;
    bool rejected;
  } cases[] = {
      {0x1, "STYP_DSECT", true},
      {0x4, "STYP_GROUP", true},
      {0x10, "STYP_COPY", true},
      {0x400, "STYP_OVER", true},
      {0x100, "IMAGE_SCN_LNK_OTHER", true},
      {0x04000000, "IMAGE_SCN_MEM_NOT_CACHED", true},
      {0x08000000, "IMAGE_SCN_MEM_NOT_PAGED", false},
  };
  for (const auto &c : cases) {
    image im = text_image();
    im.sections[0].flags |= c.flag;
    message_log log;
    temp_dir dir;
    std::string path = dir.write("x", build(im));
    // raw_error runs the one reader given and returns its error, so the outcome is not blurred by
    // the search through other targets.
    EXPECT_EQ(raw_error(path, &riscv64_pei_vec) != zorv_error_none, c.rejected) << c.name;
    ASSERT_FALSE(log.lines.empty()) << c.name;
    EXPECT_NE(log.lines[0].find(c.name), std::string::npos) << log.lines[0];
  }
}

// The symbols cover the ways in which storage class, section number and value together decide the
// canonical section and flags. The numbers are COFF classes: 2 external, 3 static, 101 function
// begin or end, 103 file, 105 weak external.
TEST(pe_read, symbols_by_storage_class) {
  image im = text_image();
  raw_symbol f;
  f.name = "file.c";
  f.sclass = 103;
  f.scnum = -2;
  // The name of a file symbol comes from its auxiliary entry, not from the name field. This one is
  // exactly 18 characters, a whole entry with no room for a terminator, so the reader has to bound
  // the copy itself.
  f.aux = {std::string("a_long_file_name.c", 18)};
  im.symbols.push_back(f);
  auto sym = [](const char *n, uint32_t v, int16_t sc, uint8_t cls, uint16_t type = 0) {
    raw_symbol s;
    s.name = n;
    s.value = v;
    s.scnum = sc;
    s.sclass = cls;
    s.type = type;
    return s;
  };
  // Type 0x20 marks a function and is what adds SYM_FUNCTION to main; the external symbols below
  // have type 0.
  im.symbols.push_back(sym("main", 0x10, 1, 2, 0x20));
  im.symbols.push_back(sym("a_very_long_global_name", 0x20, 1, 2));
  // An external symbol with section number 0 is common if its value is nonzero, the value being
  // the size, and undefined if it is zero. This symbol and the next form the pair.
  im.symbols.push_back(sym("common", 16, 0, 2));
  im.symbols.push_back(sym("undef", 0, 0, 2));
  im.symbols.push_back(sym("weak", 4, 1, 105));
  im.symbols.push_back(sym("local", 8, 1, 3));
  im.symbols.push_back(sym("abs", 0x1234, -1, 3));
  im.symbols.push_back(sym(".bf", 0, 1, 101));
  message_log log;
  opened o(build(im));
  ASSERT_TRUE(o.f);
  auto syms = symbols_of(o.f.get());
  // The auxiliary entry takes a slot in the file's table but is not a symbol, so ten entries yield
  // nine symbols, in file order.
  ASSERT_EQ(syms.size(), 9u);
  EXPECT_STREQ(syms[0]->name, "a_long_file_name.c");
  EXPECT_EQ(syms[0]->flags, SYM_FILE | SYM_DEBUGGING);
  EXPECT_STREQ(syms[1]->name, "main");
  EXPECT_EQ(syms[1]->flags, SYM_GLOBAL | SYM_FUNCTION | SYM_NOT_AT_END);
  EXPECT_EQ(syms[1]->value, 0x10u);
  EXPECT_STREQ(syms[1]->section->name, ".text");
  EXPECT_STREQ(syms[2]->name, "a_very_long_global_name");
  EXPECT_TRUE(zorv_is_com_section(syms[3]->section));
  EXPECT_EQ(syms[3]->value, 16u);
  EXPECT_TRUE(zorv_is_und_section(syms[4]->section));
  EXPECT_EQ(syms[5]->flags, SYM_GLOBAL | SYM_WEAK);
  EXPECT_EQ(syms[6]->flags, SYM_LOCAL);
  EXPECT_TRUE(zorv_is_abs_section(syms[7]->section));
  EXPECT_EQ(syms[8]->flags, SYM_DEBUGGING | SYM_DEBUGGING_RELOC);
  EXPECT_TRUE(log.lines.empty());
}

// A damaged symbol table must not stop the file from being opened; the damage shows only when
// symbols are asked for. Where it is confined to one name the table stays usable, and otherwise
// the upper bound is -1.
TEST(pe_read, hostile_symbol_tables) {
  struct sym_case {
    const char *what;
    void (*edit)(image &);
    bool symtab_ok;
    const char *message;
  };
  const sym_case cases[] = {
      {"string offset past the table",
       [](image &im) {
         raw_symbol s;
         // Four zero bytes mean that the name lies in the string table, and the next four give its
         // offset, here 0xff, well past a table without strings.
         s.name = std::string("\0\0\0\0\xff\0\0\0", 8);
         im.symbols.push_back(s);
       },
       true, nullptr},
      {"aux count past the table",
       [](image &im) {
         raw_symbol s;
         s.name = "x";
         s.aux = {std::string(18, '\0')};
         im.symbols.push_back(s);
         im.nsyms_override = 1; // the auxiliary entry lies outside the table
       },
       false, nullptr},
      {"string table length below 4",
       [](image &im) {
         raw_symbol s;
         s.name = "a_long_name_here";
         im.symbols.push_back(s);
         // The length field counts its own 4 bytes, so 4 is the smallest possible value and 3
         // contradicts itself. The name is longer than 8 characters, which makes the reader
         // consult the string table at all.
         im.string_length = 3;
       },
       false, "bad string table size 3"},
      {"string table length past the file",
       [](image &im) {
         raw_symbol s;
         s.name = "a_long_name_here";
         im.symbols.push_back(s);
         im.string_length = 0x7ffffff0;
       },
       false, "bad string table size"},
      {"symbol count past the file",
       [](image &im) {
         raw_symbol s;
         s.name = "x";
         im.symbols.push_back(s);
         // At 18 bytes an entry this count asks for 0x120000000 bytes. That no longer fits in 32
         // bits, where it would wrap to 0x20000000, so the size has to be worked out in a wider
         // type.
         im.nsyms_override = 0x10000000;
       },
       false, nullptr},
      {"unknown storage class",
       [](image &im) {
         raw_symbol s;
         s.name = "odd";
         s.sclass = 77;
         s.scnum = 1;
         im.symbols.push_back(s);
       },
       false, "unrecognized storage class 77 for .text symbol `odd'"},
  };
  for (const sym_case &c : cases) {
    image im = text_image();
    c.edit(im);
    message_log log;
    opened o(build(im));
    ASSERT_TRUE(o.f) << c.what;
    auto syms = symbols_of(o.f.get());
    // The bound is asked for again after symbols_of has already tried to read the table, so a
    // failure must be repeated and not turn into an empty success.
    long n = zorv_get_symtab_upper_bound(o.f.get());
    if (c.symtab_ok)
      EXPECT_GT(n, 0) << c.what;
    else
      EXPECT_EQ(n, -1) << c.what;
    if (c.message) {
      std::string joined;
      for (auto &l : log.lines)
        joined += l + "\n";
      EXPECT_NE(joined.find(c.message), std::string::npos) << c.what << ": " << joined;
    }
  }
}

TEST(pe_read, file_ending_with_its_symbols_has_an_empty_string_table) {
  image im = text_image();
  raw_symbol s;
  s.name = std::string("\0\0\0\0\x04\0\0\0", 8); // offset 4 of an empty table
  s.scnum = 1;
  im.symbols.push_back(s);
  std::string bytes = build(im);
  // With no strings the builder ends the file with the 4-byte length, so dropping 4 bytes makes
  // the file stop right after its last symbol.
  bytes.resize(bytes.size() - 4); // no length field at all
  message_log log;
  opened o(bytes);
  ASSERT_TRUE(o.f);
  auto syms = symbols_of(o.f.get());
  ASSERT_EQ(syms.size(), 1u);
  // EXPECT_EQ on two character pointers compares addresses, not text. The name must be the
  // library's own marker, because get_symbol_info has to tell it from a symbol that merely has the
  // same spelling.
  EXPECT_EQ(syms[0]->name, zorv_symbol_error_name);
  EXPECT_TRUE(log.lines.empty());
}

TEST(pe_read, corrupt_string_offset_reads_as_the_corrupt_name) {
  image im = text_image();
  raw_symbol s;
  // Offset 0x40 lies past the string table, which consists of its length field alone.
  s.name = std::string("\0\0\0\0\x40\0\0\0", 8);
  s.scnum = 1;
  im.symbols.push_back(s);
  message_log log;
  opened o(build(im));
  ASSERT_TRUE(o.f);
  auto syms = symbols_of(o.f.get());
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_EQ(syms[0]->name, zorv_symbol_error_name);
  struct zorv_symbol_info info;
  zorv_get_symbol_info(o.f.get(), syms[0], &info);
  EXPECT_STREQ(info.name, "<corrupt>");
}

TEST(pe_read, section_class_symbol_makes_a_missing_section) {
  image im = text_image();
  raw_symbol s;
  s.name = ".extra";
  // Class 104 names a section. No section is called .extra, so one is made with the next free
  // number, 2, after .text. The 99 shows that the stored value is not kept: the symbol must come
  // back with value 0.
  s.sclass = 104;
  s.value = 99;
  im.symbols.push_back(s);
  message_log log;
  opened o(build(im));
  ASSERT_TRUE(o.f);
  auto syms = symbols_of(o.f.get());
  asection *sec = zorv_get_section_by_name(o.f.get(), ".extra");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->target_index, 2);
  EXPECT_EQ(sec->flags & (SEC_DATA | SEC_LINKER_CREATED), SEC_DATA | SEC_LINKER_CREATED);
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_EQ(syms[0]->section, sec);
  EXPECT_EQ(syms[0]->value, 0u);
  EXPECT_EQ(syms[0]->flags, SYM_LOCAL);
}

// A line-number table of (address or symbol index, line) entries.
std::string line_table(std::initializer_list<std::pair<uint32_t, uint16_t>> entries) {
  std::string lines;
  for (auto [addr, line] : entries) {
    // An entry is 6 bytes with no padding: 4 for the address or symbol index and 2 for the line. A
    // line of 0 marks the start of a function and makes the first field an index.
    std::string e(6, '\0');
    put32(e, 0, addr);
    put16(e, 4, line);
    lines += e;
  }
  return lines;
}

// Line numbers: two functions in descending address order come back sorted.
TEST(pe_read, line_numbers_sorted_by_function) {
  image im = text_image();
  raw_symbol source;
  source.name = ".file";
  source.scnum = -2;
  source.sclass = 103;
  // This auxiliary entry occupies index 1 of the raw table, which is why the functions below are
  // numbers 2 and 3. Line entries use raw indexes, not positions among the canonical symbols.
  source.aux = {std::string("lines.c")};
  im.symbols.push_back(source);
  raw_symbol f1;
  f1.name = "late";
  f1.value = 0x40;
  f1.scnum = 1;
  f1.type = 0x20;
  im.symbols.push_back(f1);
  raw_symbol f2 = f1;
  f2.name = "early";
  f2.value = 0x10;
  im.symbols.push_back(f2);
  raw_symbol bf;
  bf.name = ".bf";
  bf.scnum = 1;
  bf.sclass = 101;
  std::string bfaux(18, '\0');
  put16(bfaux, 4, 10); // base line of "early"
  bf.aux = {bfaux};
  im.symbols.push_back(bf);
  // Function entries name symbols 2 (late) and 3 (early).
  std::string lines = line_table({{2, 0}, {0x40001044, 3}, {3, 0}, {0x40001014, 7}});
  std::string bytes = build(im);
  uint32_t at = uint32_t(bytes.size());
  bytes += lines;
  // Point .text's line numbers at the table.
  put32(bytes, 152 + 240 + 28, at);
  put16(bytes, 152 + 240 + 34, 4);
  message_log log;
  opened o(bytes);
  ASSERT_TRUE(o.f);
  auto syms = symbols_of(o.f.get());
  asection *t = zorv_get_section_by_name(o.f.get(), ".text");
  ASSERT_EQ(t->lineno_count, 4u);
  EXPECT_STREQ(t->lineno[0].u.sym->name, "early");
  // The address field has only 32 bits, so 0x140001014 was stored as 0x40001014; less the section
  // address it gives offset 0x14. Each function must keep its own lines behind it when the groups
  // are reordered.
  EXPECT_EQ(t->lineno[1].u.offset, 0x14u);
  EXPECT_STREQ(t->lineno[2].u.sym->name, "late");
  EXPECT_EQ(t->lineno[3].line_number, 3u);

  const char *file = nullptr, *fn = nullptr;
  unsigned line = 0;
  ASSERT_TRUE(zorv_find_nearest_line(o.f.get(), syms.data(), t, 0x18, &file, &fn, &line, nullptr));
  EXPECT_STREQ(fn, "early");
  EXPECT_EQ(line, 16u); // 7 + base 10 - 1
  EXPECT_STREQ(file, "lines.c");
  ASSERT_TRUE(zorv_find_nearest_line(o.f.get(), syms.data(), t, 0x44, &file, &fn, &line, nullptr));
  EXPECT_STREQ(fn, "late");
  EXPECT_EQ(line, 2u); // no .bf after it: base 0
  // A walk resumed from the cached place measures from the last function,
  // as a fresh walk does.
  ASSERT_TRUE(zorv_find_nearest_line(o.f.get(), syms.data(), t, 0x120, &file, &fn, &line, nullptr));
  EXPECT_STREQ(fn, "late");
  EXPECT_EQ(line, 2u);
  // More than 0x100 past the last function: nothing.
  ASSERT_TRUE(
      zorv_find_nearest_line(o.f.get(), syms.data(), t, 0x40 + 0x101, &file, &fn, &line, nullptr));
  EXPECT_EQ(fn, nullptr);
  EXPECT_EQ(line, 0u);
}

TEST(pe_read, bad_line_number_entries) {
  image im = text_image();
  raw_symbol f1;
  f1.name = "fn";
  f1.value = 0x10;
  f1.scnum = 1;
  f1.type = 0x20;
  im.symbols.push_back(f1);
  std::string lines = line_table({{5, 0}, {0x40001014, 7}}); // index 5 is past the table
  std::string bytes = build(im);
  uint32_t at = uint32_t(bytes.size());
  bytes += lines;
  put32(bytes, 152 + 240 + 28, at);
  put16(bytes, 152 + 240 + 34, 2);
  message_log log;
  opened o(bytes);
  ASSERT_TRUE(o.f);
  // Line numbers are read along with the symbols, so an entry with an index outside the table
  // makes the symbol table unreadable too, although the file itself has opened.
  EXPECT_EQ(zorv_get_symtab_upper_bound(o.f.get()), -1);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].find("illegal symbol index 0x5 in line number entry 0"),
            std::string::npos);

  // A count that runs past the file is refused before anything is allocated.
  put16(bytes, 152 + 240 + 34, 0xffff);
  put16(bytes, 152 + 240 + 32, 0xffff);
  opened o2(bytes);
  ASSERT_TRUE(o2.f);
  EXPECT_EQ(zorv_get_symtab_upper_bound(o2.f.get()), -1);
}

// The first symbol of a COMDAT section is the section symbol, whose auxiliary entry holds the
// selection rule at byte 14. The second symbol in the same section gives the group its name. Flag
// 0x1000 marks such a section.
TEST(pe_read, comdat_sections) {
  image im = text_image();
  im.sections[0].flags |= 0x1000;
  raw_section r;
  r.name = ".rdata$x";
  r.vaddr = 0x2000;
  r.data = std::string(8, 'r');
  r.flags = 0x40001040;
  im.sections.push_back(r);
  raw_symbol s1;
  s1.name = ".text";
  s1.scnum = 1;
  s1.sclass = 3;
  std::string a(18, '\0');
  a[14] = 3; // same size
  s1.aux = {a};
  im.symbols.push_back(s1);
  raw_symbol s2;
  s2.name = "fn";
  s2.scnum = 1;
  s2.sclass = 2;
  s2.type = 0x20;
  im.symbols.push_back(s2);
  raw_symbol s3;
  s3.name = ".rdata$x";
  s3.scnum = 2;
  s3.sclass = 3;
  std::string b(18, '\0');
  b[14] = 4; // exact match
  s3.aux = {b};
  im.symbols.push_back(s3);
  raw_symbol s4;
  s4.name = "x";
  s4.scnum = 2;
  s4.sclass = 2;
  im.symbols.push_back(s4);
  message_log log;
  opened o(build(im));
  ASSERT_TRUE(o.f);
  asection *t = zorv_get_section_by_name(o.f.get(), ".text");
  EXPECT_EQ(t->flags & (SEC_LINK_ONCE | SEC_LINK_DUPLICATES),
            SEC_LINK_ONCE | SEC_LINK_DUPLICATES_SAME_SIZE);
  EXPECT_STREQ(zorv_group_name(o.f.get(), t), "fn");
  asection *rd = zorv_get_section_by_name(o.f.get(), ".rdata$x");
  EXPECT_EQ(rd->flags & (SEC_LINK_ONCE | SEC_LINK_DUPLICATES),
            SEC_LINK_ONCE | SEC_LINK_DUPLICATES_SAME_CONTENTS);
  // The second symbol and the part of the section name after the dollar sign are both "x" here, so
  // this check holds by either route.
  EXPECT_STREQ(zorv_group_name(o.f.get(), rd), "x");
  EXPECT_TRUE(log.lines.empty());
}

TEST(pe_read, comdat_with_unexpected_symbol_is_rejected) {
  image im = text_image();
  im.sections[0].flags |= 0x1000;
  raw_symbol s1;
  // The first symbol in the section is an external one with its own name and a nonzero value,
  // where the section symbol is required. The reader then gives up on the whole file.
  s1.name = "weird";
  s1.scnum = 1;
  s1.sclass = 2;
  s1.value = 4;
  im.symbols.push_back(s1);
  message_log log;
  temp_dir dir;
  std::string path = dir.write("x", build(im));
  EXPECT_NE(raw_error(path, &riscv64_pei_vec), zorv_error_none);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].find("unexpected symbol 'weird' in COMDAT section"), std::string::npos);
}

TEST(pe_read, build_id_from_codeview) {
  image im = text_image();
  raw_section rd;
  rd.name = ".rdata";
  rd.vaddr = 0x2000;
  // A debug directory entry is 28 bytes, with the type at 12, the data size at 16, the relative
  // address at 20 and the file position at 24. The record follows directly, so its address is
  // 0x2000 + 28. Its 24 fixed bytes are the signature, the GUID and the age; 6 more hold the path.
  std::string dir(28, '\0');
  put32(dir, 12, 2);      // CodeView
  put32(dir, 16, 24 + 6); // SizeOfData
  put32(dir, 20, 0x2000 + 28);
  std::string cv = "RSDS";
  std::string guid;
  put32(guid, 0, 0x11223344);
  put16(guid, 4, 0x5566);
  put16(guid, 6, 0x7788);
  guid += "\x99\xaa\xbb\xcc\xdd\xee\xff\x00";
  cv += guid;
  put32(cv, 20, 1);
  cv += std::string("a.pdb", 6);
  rd.data = dir + cv;
  rd.flags = 0x40000040;
  im.sections.push_back(rd);
  // Directory 6 is the debug directory, and its size covers exactly one entry.
  im.dirs[6] = {0x2000, 28};
  std::string bytes = build(im);
  // PointerToRawData: the record's file position.
  size_t rdpos = get32(bytes, 152 + 240 + 40 + 20);
  // The file position is known only once the builder has laid out the sections, so it is read from
  // the second section header and patched in here.
  put32(bytes, rdpos + 24, rdpos + 28);
  message_log log;
  opened o(bytes);
  ASSERT_TRUE(o.f);
  ASSERT_NE(o.f->build_id, nullptr);
  ASSERT_EQ(o.f->build_id->size, 16u);
  // The first three GUID fields are little-endian numbers in the file but appear most significant
  // byte first in the id: 0x11223344 gives 11 22 33 44. The last eight bytes keep their order.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.f->build_id->data), 16),
            std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00", 16));

  // A directory running past its section gives a message and no id; a
  // size with bit 31 set is a large unsigned size, not a negative one.
  for (uint32_t size : {0x2000u, 0x80000000u, 0xffffffe4u}) {
    // Directory entries are 8 bytes and start at offset 112 of the optional header, with the size
    // in the second half. 0xffffffe4 would be -28 as a signed number, which added to an offset
    // could slip under a plain end check.
    put32(bytes, 152 + 112 + 8 * 6 + 4, size);
    message_log log2;
    opened o2(bytes);
    ASSERT_TRUE(o2.f);
    EXPECT_EQ(o2.f->build_id, nullptr);
    ASSERT_FALSE(log2.lines.empty()) << size;
    EXPECT_NE(log2.lines[0].find("debug data ends beyond end of debug directory"),
              std::string::npos);
  }
}

TEST(pe_read, import_member_not_an_image) {
  // 00 00 ff ff 00 00: an import-library member, never read as an image.
  std::string m = ilf_member(0x5064, 1, 0, 1, std::string("f\0x.dll\0", 8));
  temp_dir dir;
  message_log log;
  file_handle f = open_input(dir.write("m", m), nullptr);
  ASSERT_TRUE(f);
  EXPECT_STREQ(f->target->name, "pei-riscv64-little");
  EXPECT_TRUE(f->flags & FILE_IN_MEMORY);
}

TEST(pe_read, relocation_count_overflow) {
  struct ovfl_case {
    uint32_t first;      // address field of the first relocation entry
    uint32_t want_count; // relocations of the section
    const char *message;
  };
  const ovfl_case cases[] = {
      {70001, 70000, nullptr},
      {100, 0, "overflow reloc count too small"},
  };
  for (const ovfl_case &c : cases) {
    image im = text_image();
    // This flag says that the 16-bit count was too small and that the address field of the first
    // relocation entry holds the true number. That number includes the entry itself, so 70001
    // stands for 70000. A count that would have fitted in 16 bits, such as 100, contradicts the
    // flag and leaves none.
    im.sections[0].flags |= 0x01000000;
    std::string bytes = build(im);
    uint32_t at = uint32_t(bytes.size());
    std::string rel(14, '\0');
    put32(rel, 0, c.first);
    bytes += rel + std::string(14, '\0');
    put32(bytes, 152 + 240 + 24, at);
    message_log log;
    opened o(bytes);
    ASSERT_TRUE(o.f);
    asection *t = o.f->sections;
    EXPECT_EQ(t->reloc_count, c.want_count);
    if (c.message) {
      ASSERT_FALSE(log.lines.empty());
      EXPECT_NE(log.lines[0].find(c.message), std::string::npos) << log.lines[0];
      continue;
    }
    // The counting entry is not a relocation, so the table proper begins one 14-byte entry later.
    EXPECT_EQ(t->rel_filepos, file_ptr(at + 14));
    EXPECT_TRUE(t->flags & SEC_RELOC);
  }
  // 0xffff in the count field without the flag: a warning only.
  image im = text_image();
  im.sections[0].nreloc = 0xffff;
  message_log log;
  opened o(build(im));
  ASSERT_TRUE(o.f);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].find("warning: claims to have 0xffff relocs, without overflow"),
            std::string::npos);
}

} // namespace
