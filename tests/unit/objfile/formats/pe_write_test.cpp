// Writing PE images through the library: headers, section placement, the
// section table, symbols and strings, relocations and their overflow, line
// numbers, the checksum, and copying private data between two files.
#include "pe_fixture.h"

#include "objfile/formats/pe.h"

#include <cstring>
#include <map>

using namespace formats_fixture;
using namespace pe_fixture;

namespace {

constexpr const char *pei = "pei-riscv64-little";

// Builds one output file step by step. It has no destructor, so each test must call zorv_close
// itself, and that call is also where many of the tested failures appear. Sections and symbols
// belong to f and must not be used after it is closed.
struct writer {
  zorv *f;
  std::vector<asection *> secs;
  explicit writer(const std::string &path) {
    f = zorv_openw(path.c_str(), pei);
    EXPECT_TRUE(f != nullptr);
    EXPECT_TRUE(zorv_set_format(f, zorv_object));
    EXPECT_TRUE(f->target->set_arch_mach(f, zorv_arch_riscv, pe_mach_riscv64));
  }
  asection *section(const char *name, zorv_vma vma, zorv_size_type size, flagword flags) {
    asection *s = zorv_make_section_anyway_with_flags(f, name, flags);
    s->vma = s->lma = vma;
    s->size = size;
    // No linker runs here to map input sections to output ones, so each section serves as its own
    // output section.
    s->output_section = s;
    secs.push_back(s);
    return s;
  }
  // Creates the symbol without adding it to the file; it is written only if it is also passed to
  // symtab. The relocation test below depends on this to get a symbol that the output lacks.
  asymbol *symbol(const char *name, asection *sec, zorv_vma value, flagword flags) {
    asymbol *s = f->target->make_empty_symbol(f);
    s->name = name;
    s->section = sec;
    s->value = value;
    s->flags = flags;
    return s;
  }
  void symtab(std::vector<asymbol *> syms) {
    // The copy lives in memory taken from f, because the vector is gone when this call returns.
    // The extra slot holds a closing null that is not part of the count.
    auto **table = static_cast<asymbol **>(zorv_alloc(f, (syms.size() + 1) * sizeof(asymbol *)));
    for (size_t i = 0; i < syms.size(); ++i)
      table[i] = syms[i];
    table[syms.size()] = nullptr;
    zorv_set_symtab(f, table, unsigned(syms.size()));
  }
  bool contents(asection *s, const std::string &bytes) {
    return zorv_set_section_contents(f, s, bytes.data(), 0, bytes.size());
  }
};

constexpr flagword code = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS | SEC_READONLY;
constexpr flagword data = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;
constexpr flagword bss = SEC_ALLOC;

std::string section_header(const std::string &file, unsigned i) {
  // Offset 148 holds the size of the optional header. It is zero in an object file, whose section
  // table then starts at 152 rather than at 152 + 240 = 392.
  size_t at = 152 + (get16(file, 148) ? 240 : 0) + 40 * i;
  return file.substr(at, 40);
}

TEST(pe_write, executable_headers_layout_and_checksum) {
  temp_dir dir;
  std::string path = dir.path("a.exe");
  {
    writer w(path);
    // The sections are made out of address order on purpose, .data before .text, so that the
    // sorted section table checked below is the writer's work.
    asection *d = w.section(".data", 0x3000, 0x10, data);
    asection *t = w.section(".text", 0x1000, 0x20, code);
    w.section(".bss", 0x4000, 0x40, bss);
    zorv_set_start_address(w.f, 0x1008);
    ASSERT_TRUE(w.contents(t, std::string(0x20, '\x13')));
    ASSERT_TRUE(w.contents(d, std::string(0x10, 'd')));
    ASSERT_TRUE(zorv_close(w.f));
  }
  std::string f = read_file(path);
  EXPECT_EQ(get16(f, 0), 0x5a4du);
  EXPECT_EQ(get16(f, 2), 0x90u);
  EXPECT_EQ(get16(f, 16), 0xb8u);
  EXPECT_EQ(get32(f, 60), 0x80u);
  EXPECT_EQ(f.substr(64, 14), bytes_of({0x0e, 0x1f, 0xba, 0x0e, 0x00, 0xb4, 0x09, 0xcd, 0x21, 0xb8,
                                        0x01, 0x4c, 0xcd, 0x21}));
  // The message starts right after the 14 bytes before it, at 64 + 14, and is 39 characters long.
  EXPECT_EQ(f.substr(78, 39), "This program cannot be run in DOS mode.");
  EXPECT_EQ(get32(f, 128), 0x4550u);
  EXPECT_EQ(get16(f, 132), 0x5064u);
  EXPECT_EQ(get16(f, 134), 3u);
  EXPECT_EQ(get32(f, 136), 0u); // time stamp
  EXPECT_EQ(get32(f, 140), 0u); // no symbols
  EXPECT_EQ(get16(f, 148), 240u);
  // relocations stripped, executable, line numbers stripped, symbols
  // stripped, debugging information removed
  EXPECT_EQ(get16(f, 150), 0x0001u | 0x0002 | 0x0004 | 0x0008 | 0x0200);
  size_t o = 152;
  EXPECT_EQ(get16(f, o), 0x20bu);
  EXPECT_EQ(get16(f, o + 2), 0x2c02u); // linker version 2.44
  // FileAlignment is 0 in a file the library creates: the sizes rounded to
  // it come out 0.
  EXPECT_EQ(get32(f, o + 4), 0u);
  EXPECT_EQ(get32(f, o + 56), 0u);
  EXPECT_EQ(get32(f, o + 16), 0x1008u);
  EXPECT_EQ(get32(f, o + 20), 0x1000u);
  EXPECT_EQ(get32(f, o + 108), 16u);
  // The expected sum is computed from the finished file, so the writer has to fill in this field
  // after everything the sum covers.
  EXPECT_EQ(get32(f, o + 64), checksum(f));
  // Sections in address order, data at multiples of 512.
  const char *names[] = {".text", ".data", ".bss"};
  uint32_t addrs[] = {0x1000, 0x3000, 0x4000};
  for (unsigned i = 0; i < 3; ++i) {
    std::string h = section_header(f, i);
    EXPECT_EQ(h.substr(0, std::strlen(names[i])), names[i]);
    EXPECT_EQ(get32(h, 12), addrs[i]);
  }
  std::string t = section_header(f, 0);
  EXPECT_EQ(get32(t, 8), 0x20u);   // VirtualSize
  // Raw data is rounded up to 512 while VirtualSize keeps the true 0x20, which is how a reader can
  // tell contents from padding.
  EXPECT_EQ(get32(t, 16), 0x200u); // SizeOfRawData
  EXPECT_EQ(get32(t, 20) % 512, 0u);
  EXPECT_EQ(get32(t, 36), 0x60000020u);
  EXPECT_EQ(f.substr(get32(t, 20), 0x20), std::string(0x20, '\x13'));
  std::string b = section_header(f, 2);
  // .bss has only a virtual size. Its raw size and file pointer are both 0, since it takes up no
  // room in the file.
  EXPECT_EQ(get32(b, 8), 0x40u);
  EXPECT_EQ(get32(b, 16), 0u);
  EXPECT_EQ(get32(b, 20), 0u);
  EXPECT_EQ(get32(b, 36), 0xc0000080u);
  EXPECT_EQ(get32(section_header(f, 1), 36), 0xc0000040u);

  // And it reads back.
  message_log log;
  file_handle in = open_input(path, nullptr);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->start_address, 0x1008u);
  EXPECT_EQ(section_bytes(in.get(), zorv_get_section_by_name(in.get(), ".data")).substr(0, 0x10),
            std::string(0x10, 'd'));
}

TEST(pe_write, checksum_of_odd_length_and_known_values) {
  // The last odd byte counts as a word with a zero high byte.
  const zorv_byte odd[] = {0x01, 0x02, 0x03};
  // Words are little-endian: 0x0201 + 0x0003 = 0x0204, and adding the length 3 gives 0x0207.
  EXPECT_EQ(pei_checksum_bytes(odd, 3, 0, 3), 0x0201u + 0x03 + 3);
  // End-around carry.
  const zorv_byte carry[] = {0xff, 0xff, 0x02, 0x00};
  // 0xffff + 0x0002 = 0x10001. The bit above the low 16 is added back at the bottom, which gives
  // 0x0002, and the length 4 makes it 6.
  EXPECT_EQ(pei_checksum_bytes(carry, 4, 0, 4), 0x0002u + 4);
}

TEST(pe_write, zero_size_sections_and_object_alignment) {
  temp_dir dir;
  std::string path = dir.path("a.obj");
  {
    writer w(path);
    asection *t = w.section(".text", 0, 6, code);
    asection *e = w.section(".empty", 0x10, 0, data);
    w.section(".data", 0x20, 4, data)->alignment_power = 4;
    ASSERT_TRUE(w.contents(t, "abcdef"));
    ASSERT_TRUE(zorv_close(w.f));
    (void)e;
  }
  std::string f = read_file(path);
  EXPECT_EQ(get16(f, 148), 0u); // no optional header
  EXPECT_EQ(get16(f, 134), 2u); // the empty section has no entry
  std::string t = section_header(f, 0);
  // Space is set aside for all three sections, the empty one included, so the data starts at 272
  // although only two headers are written.
  EXPECT_EQ(get32(t, 20), 152u + 3 * 40);    // no page rounding in an object
  EXPECT_EQ(get32(t, 16), 512u);             // size rounded to the page size
  // The alignment field stores the power plus one, because 0 means that no alignment is given.
  // .text has its default power of 2 here, and .data the 4 set above.
  EXPECT_EQ((get32(t, 36) >> 20) & 0xf, 3u); // 2**2 + 1
  EXPECT_EQ((get32(section_header(f, 1), 36) >> 20) & 0xf, 5u);
}

TEST(pe_write, alignment_not_representable) {
  temp_dir dir;
  message_log log;
  writer w(dir.path("a.obj"));
  // The largest power that the field can carry is 13, stored as 14, so 14 is the first that fails.
  // The error comes from closing the file, when the headers are written.
  w.section(".data", 0, 4, data)->alignment_power = 14;
  EXPECT_FALSE(zorv_close(w.f));
  EXPECT_EQ(zorv_get_error(), zorv_error_nonrepresentable_section);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].find(": section .data: alignment 2**14 not representable"),
            std::string::npos)
      << log.lines[0];
}

TEST(pe_write, long_section_names) {
  // Eight name bytes and a terminator. Seven decimal digits fit after one slash, so 9999999 is the
  // last decimal offset. From 10000000 on, two slashes and six base-64 digits are used: 38, 9, 26
  // and 0 after two leading zeros, written m, J, a and A.
  char buf[9];
  pe_long_section_name(4, buf);
  EXPECT_STREQ(buf, "/4");
  pe_long_section_name(9999999, buf);
  EXPECT_STREQ(buf, "/9999999");
  pe_long_section_name(10000000, buf);
  EXPECT_STREQ(buf, "//AAmJaA");

  for (bool on : {false, true}) {
    temp_dir dir;
    std::string path = dir.path("a.obj");
    {
      writer w(path);
      pe_data(w.f)->long_section_names = on;
      asection *t = w.section(".text.startup", 0, 4, code);
      ASSERT_TRUE(w.contents(t, "abcd"));
      ASSERT_TRUE(zorv_close(w.f));
    }
    std::string f = read_file(path);
    std::string h = section_header(f, 0);
    if (!on) {
      // With long names off the name is cut to the 8 bytes of the field, and no string table is
      // written, so the symbol pointer stays 0.
      EXPECT_EQ(h.substr(0, 8), ".text.st");
      EXPECT_EQ(get32(f, 140), 0u);
      continue;
    }
    EXPECT_EQ(h.substr(0, 3), std::string("/4\0", 3));
    uint32_t symptr = get32(f, 140);
    ASSERT_NE(symptr, 0u);
    // There are no symbols, so the string table starts right at the symbol pointer, which has to
    // be set even so. Its length counts itself, 4, and the 13 characters with their terminator,
    // 14.
    EXPECT_EQ(get32(f, symptr), 4u + 14);
    EXPECT_EQ(f.substr(symptr + 4, 14), std::string(".text.startup\0", 14));
    message_log log;
    file_handle in = open_input(path, nullptr);
    ASSERT_TRUE(in);
    EXPECT_STREQ(in->sections->name, ".text.startup");
  }
}

TEST(pe_write, symbols_and_strings_round_trip) {
  temp_dir dir;
  std::string path = dir.path("a.exe");
  {
    writer w(path);
    asection *t = w.section(".text", 0x1000, 0x10, code);
    asection *d = w.section(".data", 0x2000, 0x10, data);
    zorv_set_start_address(w.f, 0x1000);
    // The undefined symbol is given first, so finding it last in the output proves that the writer
    // reorders the table.
    w.symtab({
        w.symbol("undefined_thing", zorv_und_section_ptr, 0, 0),
        w.symbol("main", t, 4, SYM_GLOBAL | SYM_FUNCTION),
        w.symbol("a_long_data_symbol", d, 8, SYM_GLOBAL),
        w.symbol("loc", d, 2, SYM_LOCAL),
        w.symbol("weakone", t, 0, SYM_WEAK),
        w.symbol("absval", zorv_abs_section_ptr, 0x100001000ull, SYM_GLOBAL),
    });
    ASSERT_TRUE(w.contents(t, std::string(0x10, 'x')));
    ASSERT_TRUE(w.contents(d, std::string(0x10, 'y')));
    ASSERT_TRUE(zorv_close(w.f));
  }
  std::string f = read_file(path);
  uint32_t symptr = get32(f, 140), nsyms = get32(f, 144);
  // Section symbols of the two sections plus six.
  EXPECT_GE(nsyms, 6u);
  EXPECT_EQ(get16(f, 150) & 0x0008, 0u);
  uint32_t strsize = get32(f, symptr + 18 * nsyms);
  // The string table is the last thing in the file and its length includes the length field, so
  // the three parts must add up to the exact file size.
  EXPECT_EQ(f.size(), symptr + 18 * nsyms + strsize);

  message_log log;
  file_handle in = open_input(path, nullptr);
  ASSERT_TRUE(in);
  long n = in->target->symtab_upper_bound(in.get());
  std::vector<asymbol *> syms(size_t(n) / sizeof(asymbol *));
  long c = in->target->canonicalize_symtab(in.get(), syms.data());
  ASSERT_GT(c, 0);
  std::map<std::string, asymbol *> by;
  for (long i = 0; i < c; ++i)
    by[syms[size_t(i)]->name] = syms[size_t(i)];
  ASSERT_TRUE(by.count("main"));
  EXPECT_EQ(by["main"]->value, 4u);
  EXPECT_STREQ(by["main"]->section->name, ".text");
  EXPECT_TRUE(by["main"]->flags & SYM_GLOBAL);
  ASSERT_TRUE(by.count("a_long_data_symbol"));
  EXPECT_EQ(by["a_long_data_symbol"]->value, 8u);
  EXPECT_TRUE(zorv_is_und_section(by["undefined_thing"]->section));
  EXPECT_EQ(by["loc"]->flags, SYM_LOCAL);
  EXPECT_TRUE(by["weakone"]->flags & SYM_WEAK);
  // A value above 32 bits is made relative to the first section within
  // 4 GiB below it: .data at 0x2000 (.text at 0x1000 ends its range just
  // before the value).
  EXPECT_STREQ(by["absval"]->section->name, ".data");
  // 0x100001000 - 0x2000 = 0xfffff000 fits in 32 bits. Relative to .text at 0x1000 the difference
  // would be 0x100000000, one more than the field can hold.
  EXPECT_EQ(by["absval"]->value, 0xfffff000u);
  // Undefined symbols come last.
  EXPECT_STREQ(syms[size_t(c - 1)]->name, "undefined_thing");
}

TEST(pe_write, absolute_symbol_above_4gib_made_section_relative) {
  temp_dir dir;
  std::string path = dir.path("a.exe");
  {
    writer w(path);
    asection *t = w.section(".text", 0x100000000ull, 0x10, code);
    zorv_set_start_address(w.f, 0x100000000ull);
    w.symtab({w.symbol("far", zorv_abs_section_ptr, 0x100001000ull, SYM_GLOBAL)});
    ASSERT_TRUE(w.contents(t, std::string(0x10, 'x')));
    ASSERT_TRUE(zorv_close(w.f));
  }
  std::string f = read_file(path);
  uint32_t symptr = get32(f, 140), nsyms = get32(f, 144);
  bool found = false;
  for (uint32_t i = 0; i < nsyms; ++i) {
    std::string e = f.substr(symptr + 18 * i, 18);
    if (e.substr(0, 4) == "far\0" || e.substr(0, 3) == "far") {
      // The value field is 32 bits wide, so the address is stored as 0x100001000 - 0x100000000 =
      // 0x1000 with section number 1 instead of the absolute number.
      EXPECT_EQ(get32(e, 8), 0x1000u);
      EXPECT_EQ(get16(e, 12), 1u);
      found = true;
    }
    // Byte 17 is the number of auxiliary entries that follow. They are skipped, since their bytes
    // could otherwise be taken for a symbol.
    i += uint8_t(e[17]);
  }
  EXPECT_TRUE(found);
}

// 70000 relocations do not fit in a 16-bit count. The writer must store 0xffff with the overflow
// flag and put the real number in an extra first entry, the form that the reading test for
// overflow takes apart.
TEST(pe_write, relocation_count_overflow) {
  temp_dir dir;
  std::string path = dir.path("a.obj");
  constexpr unsigned count = 70000;
  {
    writer w(path);
    asection *d = w.section(".data", 0, 8, data);
    w.symtab({w.symbol("x", d, 0, SYM_GLOBAL)});
    auto *rels = static_cast<arelent *>(zorv_zalloc(w.f, count * sizeof(arelent)));
    auto **ptrs = static_cast<arelent **>(zorv_alloc(w.f, count * sizeof(arelent *)));
    for (unsigned i = 0; i < count; ++i) {
      // Relocations reach their symbol through a pointer to a pointer. The symbol of the absolute
      // section has no entry in the file's table, so index -1 is expected for it.
      rels[i].sym_ptr_ptr = &zorv_abs_section_ptr->symbol;
      rels[i].address = 0;
      ptrs[i] = &rels[i];
    }
    d->orelocation = ptrs;
    d->reloc_count = count;
    d->flags |= SEC_RELOC;
    ASSERT_TRUE(w.contents(d, "12345678"));
    ASSERT_TRUE(zorv_close(w.f));
  }
  std::string f = read_file(path);
  std::string h = section_header(f, 0);
  EXPECT_EQ(get16(h, 32), 0xffffu);
  EXPECT_TRUE(get32(h, 36) & 0x01000000);
  uint32_t relptr = get32(h, 24);
  EXPECT_EQ(relptr % 4, 0u);
  // The extra entry counts itself, giving 70001. Every later position shifts by its 14 bytes, as
  // the check on the symbol pointer confirms.
  EXPECT_EQ(get32(f, relptr), count + 1);
  EXPECT_EQ(get32(f, relptr + 14 + 4), 0xffffffffu);   // against the absolute section
  EXPECT_EQ(get32(f, 140), relptr + 14 * (count + 1)); // symbols follow
}

TEST(pe_write, relocation_against_symbol_not_written) {
  // One symbol is written: index 1 is the count itself.
  for (uint64_t index : {uint64_t(1), uint64_t(50)}) {
    temp_dir dir;
    message_log log;
    writer w(dir.path("a.obj"));
    asection *d = w.section(".data", 0, 8, data);
    asymbol *x = w.symbol("x", d, 0, SYM_GLOBAL);
    w.symtab({x});
    // A symbol of another file whose index lies at or past the count.
    asymbol *other = w.symbol("nowhere", zorv_und_section_ptr, 0, 0);
    // The index is set by hand, since this symbol is not passed to symtab. With one symbol written
    // only index 0 is valid: 1 tests the exact limit and 50 a value well beyond it.
    other->udata.i = index;
    auto *rel = static_cast<arelent *>(zorv_zalloc(w.f, sizeof(arelent)));
    auto **ptrs = static_cast<arelent **>(zorv_alloc(w.f, sizeof(arelent *)));
    // The relocation is read when the file is closed, so the slot that it points to is taken from
    // f's memory and lasts until then.
    auto **sp = static_cast<asymbol **>(zorv_alloc(w.f, sizeof(asymbol *)));
    *sp = other;
    rel->sym_ptr_ptr = sp;
    ptrs[0] = rel;
    d->orelocation = ptrs;
    d->reloc_count = 1;
    d->flags |= SEC_RELOC;
    EXPECT_FALSE(zorv_close(w.f));
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines.back().find("reloc against a non-existent symbol index: " +
                                    std::to_string(index)),
              std::string::npos)
        << log.lines.back();
  }
}

TEST(pe_write, line_number_overflow_fails_the_write) {
  temp_dir dir;
  message_log log;
  writer w(dir.path("a.obj"));
  asection *d = w.section(".data", 0, 8, data);
  // One more than a 16-bit count can hold. Unlike relocations, line numbers get no overflow entry,
  // so the write has to fail. No line table is attached; the count alone is enough.
  d->lineno_count = 0x10000;
  EXPECT_FALSE(zorv_close(w.f));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].find("line number overflow: 0x10000 > 0xffff"), std::string::npos);
}

TEST(pe_write, write_protected_text) {
  temp_dir dir;
  std::string path = dir.path("a.exe");
  {
    writer w(path);
    zorv_set_file_flags(w.f, FILE_WP_TEXT);
    // The read-only flag is removed, so the missing write bit 0x80000000 in the output can only
    // come from FILE_WP_TEXT. .data is there to show that other sections stay writable.
    asection *t = w.section(".text", 0x1000, 4, code & ~flagword(SEC_READONLY));
    asection *d = w.section(".data", 0x2000, 4, data);
    zorv_set_start_address(w.f, 0x1000);
    ASSERT_TRUE(w.contents(t, "abcd"));
    ASSERT_TRUE(w.contents(d, "efgh"));
    ASSERT_TRUE(zorv_close(w.f));
  }
  std::string f = read_file(path);
  EXPECT_EQ(get32(section_header(f, 0), 36) & 0x80000000u, 0u);
  EXPECT_EQ(get32(section_header(f, 1), 36) & 0x80000000u, 0x80000000u);
}

TEST(pe_write, copy_private_data_between_files) {
  // An input image marked as a DLL, with its own stub.
  image im;
  // The input is a DLL (0x2000), executable (0x0002) and aware of large addresses (0x0020). The
  // first and last of these are looked for in the output.
  im.characteristics = 0x2000 | 0x0002 | 0x0020;
  raw_section t;
  t.name = ".text";
  t.vaddr = 0x1000;
  t.data = std::string(0x200, 'x');
  im.sections.push_back(t);
  std::string bytes = build(im);
  // Overwrites the 64 bytes between the DOS header and the PE header with a recognisable pattern,
  // so a copied stub can't be confused with the one the writer supplies by default.
  for (int i = 64; i < 128; ++i)
    bytes[size_t(i)] = char(i);
  temp_dir dir;
  message_log log;
  file_handle in = open_input(dir.write("in.dll", bytes), nullptr);
  ASSERT_TRUE(in);
  std::string path = dir.path("out.dll");
  {
    writer w(path);
    asection *o = w.section(".text", 0x1000, 4, code);
    ASSERT_TRUE(w.f->target->copy_private_file_data(in.get(), w.f));
    ASSERT_TRUE(w.f->target->copy_private_section_data(
        in.get(), zorv_get_section_by_name(in.get(), ".text"), w.f, o, nullptr));
    // The virtual size comes from the input section, although the output section holds only 4
    // bytes.
    EXPECT_EQ(coff_section_data_if(o)->virt_size, 0x200u);
    zorv_set_start_address(w.f, 0x1000);
    ASSERT_TRUE(w.contents(o, "abcd"));
    ASSERT_TRUE(zorv_close(w.f));
  }
  std::string f = read_file(path);
  EXPECT_TRUE(get16(f, 150) & 0x2000);
  EXPECT_TRUE(get16(f, 150) & 0x0020);
  // The input keeps its relocations (no .reloc, not stripped): the output
  // does not claim them stripped.
  EXPECT_EQ(get16(f, 150) & 0x0001, 0u);
  EXPECT_EQ(f.substr(64, 64), bytes.substr(64, 64));
}

TEST(pe_write, lib_records_counted_into_the_load_address) {
  struct lib_case {
    std::string bytes;
    zorv_vma records;
    bool asserts;
  };
  // A record begins with its length in 4-byte words, that word included. The first one has length
  // 2, the word and "abcd"; the second has length 1, just the word. Together they fill 12 bytes
  // and count as two.
  std::string two;
  put32(two, 0, 2);
  two += "abcd";
  put32(two, 8, 1);
  // In the last row the length 9 means 36 bytes where only 8 exist, so the walk stops before
  // counting anything. In the middle row the two good records still count.
  const lib_case cases[] = {
      {two, 2, false},
      {two + "xy", 2, true},                       // 2 bytes left: no length read
      {std::string("\x09\0\0\0abcd", 8), 0, true}, // a length past the data
  };
  for (const lib_case &c : cases) {
    temp_dir dir;
    message_log log;
    writer w(dir.path("a.obj"));
    asection *lib = w.section(".lib", 0x5000, c.bytes.size(), data);
    ASSERT_TRUE(w.contents(lib, c.bytes));
    // Writing the contents replaces both addresses given as 0x5000: the load address becomes the
    // record count and the virtual address 0. Malformed data is reported but does not make the
    // write fail.
    EXPECT_EQ(lib->vma, 0u);
    EXPECT_EQ(lib->lma, c.records);
    EXPECT_EQ(!log.lines.empty(), c.asserts);
    ASSERT_TRUE(zorv_close(w.f));
  }
}

TEST(pe_write, equal_addresses_keep_their_order) {
  temp_dir dir;
  std::string path = dir.path("a.obj");
  {
    writer w(path);
    // All sections exist before the first contents fix the layout.
    std::vector<asection *> made;
    // The order is neither ascending nor descending by name, so with equal addresses only a stable
    // sort keeps .c, .a, .b as they were made.
    for (const char *n : {".c", ".a", ".b"})
      made.push_back(w.section(n, 0x100, 4, data));
    for (asection *s : made)
      ASSERT_TRUE(w.contents(s, "1234"));
    ASSERT_TRUE(zorv_close(w.f));
  }
  std::string f = read_file(path);
  EXPECT_EQ(section_header(f, 0).substr(0, 2), ".c");
  EXPECT_EQ(section_header(f, 1).substr(0, 2), ".a");
  EXPECT_EQ(section_header(f, 2).substr(0, 2), ".b");
}

} // namespace
