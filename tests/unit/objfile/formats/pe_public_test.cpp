// The target's public operations that no path of the library uses, and the
// full symbol printout: plain file headers, debug entries and CodeView
// records, range checks, storage classes, plain COFF objects, the ".debug"
// name section and the two-word exception table.
#include "pe_fixture.h"

#include "objfile/formats/pe.h"

#include <cstdio>
#include <cstring>

using namespace formats_fixture;
using namespace pe_fixture;

namespace {

// Checks operations of the PE target by calling them directly: header and record writers against
// exact bytes, small readers against files built here, and printers against exact text. Results
// are turned into strings so they compare in one step, with explicit lengths because the data
// contains NULs. The printers need a FILE, so their text goes through a temporary file, and the
// file and symbol to print are handed over in two globals that a test must set first.
std::string to_string(const zorv_byte *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything; they read
// print_file and print_symbol instead.
std::string printed(void (*fn)(FILE *)) {
  FILE *out = tmpfile();
  fn(out);
  std::string s(size_t(ftell(out)), '\0');
  rewind(out);
  s.resize(fread(s.data(), 1, s.size(), out));
  fclose(out);
  return s;
}

TEST(pe_public, plain_header_and_debug_entry) {
  internal_filehdr h{0x5064, 3, 0x01020304, 0x400, 9, 0, 0x0104};
  zorv_byte out[20];
  EXPECT_EQ(coff_swap_plain_file_header_out(&h, out), 20u);
  // Every field is little-endian whatever the host: the time 0x01020304 becomes 4, 3, 2, 1 and the
  // symbol offset 0x400 becomes 0, 4, 0, 0.
  EXPECT_EQ(to_string(out, 20),
            bytes_of({0x64, 0x50, 3, 0, 4, 3, 2, 1, 0, 4, 0, 0, 9, 0, 0, 0, 0, 0, 4, 1}));
  pe_debug_entry e{1, 2, 3, 4, 2, 0x20, 0x201c, 0x61c};
  zorv_byte d[28];
  EXPECT_EQ(pei_swap_debug_entry_out(&e, d), 28u);
  std::string ds = to_string(d, 28);
  // Spot checks at the field offsets: flags at 0, major version at 8 as a 16-bit value, type at 12
  // and file position at 24.
  EXPECT_EQ(get32(ds, 0), 1u);
  EXPECT_EQ(get16(ds, 8), 3u);
  EXPECT_EQ(get32(ds, 12), 2u);
  EXPECT_EQ(get32(ds, 24), 0x61cu);
}

TEST(pe_public, codeview_written_and_read_back) {
  temp_dir dir;
  std::string path = dir.path("cv.obj");
  const zorv_byte guid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                              0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
  {
    zorv *f = zorv_openw(path.c_str(), "pei-riscv64-little");
    ASSERT_TRUE(zorv_set_format(f, zorv_object));
    // The returned length is 4 for the signature, 16 for the GUID, 4 for the age and 6 for "a.pdb"
    // with its NUL, 30 in all. A null name still writes its terminator: 24 + 1 = 25.
    EXPECT_EQ(pei_write_codeview(f, 1000, guid, 7, "a.pdb"), 30u);
    EXPECT_EQ(pei_write_codeview(f, 1100, guid, 7, nullptr), 25u);
    // Closing finishes the file, so it has to come before the bytes are read back below.
    ASSERT_TRUE(zorv_close(f));
  }
  std::string s = read_file(path);
  // The second record starts at 1100 and is 25 bytes long, so the file must reach 1125 before the
  // offsets below can be read.
  ASSERT_GE(s.size(), 1125u);
  EXPECT_EQ(s.substr(1000, 4), "RSDS");
  // The GUID's first three fields go back to little-endian in the file.
  EXPECT_EQ(get32(s, 1004), 0x11223344u);
  EXPECT_EQ(get16(s, 1008), 0x5566u);
  EXPECT_EQ(get16(s, 1010), 0x7788u);
  // The last eight GUID bytes are a plain array and keep their order.
  EXPECT_EQ(s.substr(1012, 8), to_string(guid + 8, 8));
  EXPECT_EQ(get32(s, 1020), 7u);
  EXPECT_EQ(s.substr(1024, 6), std::string("a.pdb\0", 6));
  // The last byte of the second record, 1100 + 24, is the empty name's terminator.
  EXPECT_EQ(s[1124], '\0');
}

TEST(pe_public, ranges_storage_classes_and_debug_names) {
  temp_dir dir;
  message_log log;
  image im = one_section(".debug", std::string("names\0", 6));
  raw_section t;
  t.name = ".text";
  t.vaddr = 0x2000;
  t.data = "code";
  im.sections.push_back(t);
  file_handle f = open_input(dir.write("d.exe", build(im)), nullptr);
  ASSERT_TRUE(f);
  asection *dbg = zorv_get_section_by_name(f.get(), ".debug");
  // The section has six bytes. 0 + 6 ends exactly at the limit and is allowed, 4 + 3 is one too
  // many, and the largest offset plus 2 wraps round to 1, so a test of the bare sum would wrongly
  // accept it.
  EXPECT_TRUE(section_range_readable(f.get(), dbg, 0, 6));
  EXPECT_FALSE(section_range_readable(f.get(), dbg, 4, 3));
  EXPECT_FALSE(section_range_readable(f.get(), dbg, ~uint64_t(0), 2));
  zorv_size_type size = 0;
  const char *names = coff_load_debug_names(f.get(), &size);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names, "names");
  // The size counts the terminating NUL, unlike the string length of 5.
  EXPECT_EQ(size, 6u);

  file_handle g = open_input(dir.write("t.exe", build(one_section(".text", "abcd"))), nullptr);
  ASSERT_TRUE(g);
  // A file without the section gives null and sets an error of its own, so callers can tell it
  // from a failed read.
  EXPECT_EQ(coff_load_debug_names(g.get(), &size), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_no_debug_section);

  asymbol *sym = g->target->make_empty_symbol(g.get());
  sym->name = "s";
  sym->section = g->sections;
  // The symbol was made by hand and has no native COFF entry yet; setting the class has to create
  // one and fill in the section number as well.
  ASSERT_TRUE(coff_set_storage_class(g.get(), sym, C_STAT));
  coff_symbol_type *cs = coff_symbol_from(sym);
  ASSERT_NE(cs->native, nullptr);
  EXPECT_EQ(cs->native->u.syment.sclass, C_STAT);
  EXPECT_EQ(cs->native->u.syment.scnum, 1);
  // This symbol belongs to no COFF file, so there is no native entry to change and the call must
  // refuse it.
  asymbol other{};
  other.name = "elf";
  other.section = zorv_abs_section_ptr;
  EXPECT_FALSE(coff_set_storage_class(g.get(), &other, C_EXT));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST(pe_public, plain_coff_object) {
  // A 20-byte header, one section header, the data; no MZ, no PE magic.
  std::string o(20 + 40, '\0');
  put16(o, 0, 0x5064);
  put16(o, 2, 1);
  std::memcpy(&o[20], ".data\0\0\0", 8);
  // Within the section header, offset 16 is the data size, 20 its file position and 36 the flags.
  // The data follows both headers, at 20 + 40 = 60.
  put32(o, 20 + 16, 4);
  put32(o, 20 + 20, 60);
  put32(o, 20 + 36, 0xc0000040);
  o += "wxyz";
  temp_dir dir;
  message_log log;
  zorv *f = zorv_openr(dir.write("p.o", o).c_str(), "pei-riscv64-little");
  ASSERT_NE(f, nullptr);
  // The plain reader is called by hand here, after an open that names the target.
  EXPECT_NE(coff_object_p_plain(f), nullptr);
  ASSERT_NE(f->sections, nullptr);
  EXPECT_STREQ(f->sections->name, ".data");
  EXPECT_EQ(section_bytes(f, f->sections), "wxyz");
  zorv_close(f);
  // Only the machine number changes, so the refusal can come from nothing else.
  put16(o, 0, 0x8664);
  zorv *g = zorv_openr(dir.write("q.o", o).c_str(), "pei-riscv64-little");
  EXPECT_EQ(coff_object_p_plain(g), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
  zorv_close(g);
}

// Arguments for the lambdas given to printed. They are borrowed from the running test and dangle
// once it ends, so each test sets what it uses.
zorv *print_file = nullptr;
asymbol *print_symbol = nullptr;

TEST(pe_public, full_symbol_printout) {
  image im = one_section(".text", std::string(16, 'x'), 0x60000020);
  raw_symbol sec;
  sec.name = ".text";
  sec.scnum = 1;
  sec.sclass = 3;
  // An auxiliary entry is as long as a symbol, 18 bytes. For a section it holds the length at
  // offset 0 and the COMDAT selection at offset 14.
  std::string aux(18, '\0');
  put32(aux, 0, 0x10);
  aux[14] = 2;
  sec.aux = {aux};
  im.symbols.push_back(sec);
  raw_symbol fn;
  fn.name = "fn";
  fn.scnum = 1;
  fn.value = 4;
  fn.sclass = 2;
  fn.type = 0x20;
  std::string faux(18, '\0');
  // For a function, offset 4 holds the total size.
  put32(faux, 4, 0x20);
  fn.aux = {faux};
  im.symbols.push_back(fn);
  temp_dir dir;
  message_log log;
  file_handle f = open_input(dir.write("s.exe", build(im)), nullptr);
  ASSERT_TRUE(f);
  long n = f->target->symtab_upper_bound(f.get());
  std::vector<asymbol *> syms(size_t(n) / sizeof(asymbol *));
  // Two symbols, though the table has four entries: auxiliary entries are not counted here but do
  // take up an index, which is why fn prints as number 2.
  ASSERT_EQ(f->target->canonicalize_symtab(f.get(), syms.data()), 2);
  print_file = f.get();
  print_symbol = syms[0];
  EXPECT_EQ(printed([](FILE *out) {
              print_file->target->print_symbol(print_file, out, print_symbol,
                                               zorv_print_symbol_all);
            }),
            "[  0](sec  1)(fl 0x00)(ty    0)(scl   3) (nx 1) 0x0000000000000000 .text\n"
            "AUX scnlen 0x10 nreloc 0 nlnno 0 checksum 0x0 assoc 0 comdat 2");
  print_symbol = syms[1];
  EXPECT_EQ(printed([](FILE *out) {
              print_file->target->print_symbol(print_file, out, print_symbol,
                                               zorv_print_symbol_all);
            }),
            "[  2](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 1) 0x0000000000000004 fn\n"
            "AUX tagndx 0 ttlsiz 0x20 lnnos 0 next 0");
  EXPECT_EQ(printed([](FILE *out) {
              print_file->target->print_symbol(print_file, out, print_symbol,
                                               zorv_print_symbol_more);
            }),
            "coff n  ");
}

TEST(pe_public, two_word_exception_table) {
  image im = one_section(".text", std::string(16, '\0'), 0x60000020);
  // Handler 0x1000 and data 0x55 eight bytes before the function at 0x1008.
  put32(im.sections[0].data, 0, 0x1000);
  put32(im.sections[0].data, 4, 0x55);
  raw_section p;
  p.name = ".pdata";
  p.vaddr = 0x2000;
  std::string rows;
  put32(rows, 0, 0x1008);
  // The second word is packed: prologue length 4 in the low 8 bits, function length 0x10 in the
  // next 22, then two single-bit flags, bit 30 clear and bit 31 set.
  put32(rows, 4, 4 | 0x10 << 8 | 1u << 31);
  p.data = rows + "xyz"; // 11 bytes: not a multiple of 8
  p.flags = 0x40000040;
  im.sections.push_back(p);
  raw_symbol h;
  h.name = "handler";
  h.scnum = 1;
  h.sclass = 2;
  im.symbols.push_back(h);
  // With a base of 0, section addresses equal the offsets from the image base used in the table.
  im.image_base = 0;
  temp_dir dir;
  message_log log;
  file_handle f = open_input(dir.write("p.exe", build(im)), nullptr);
  ASSERT_TRUE(f);
  f->target->symtab_upper_bound(f.get());
  print_file = f.get();
  std::string out = printed([](FILE *o) { pei_print_two_word_pdata(print_file, o); });
  // The odd size of 8 + 3 bytes gives a warning, but the complete first row must still be printed.
  EXPECT_NE(out.find("warning, .pdata section size (11) is not a multiple of 8"), std::string::npos)
      << out;
  // Function start, prologue, length and the two flag bits, then the handler and its data from the
  // eight bytes before the function. The name is the symbol at 0x1000.
  EXPECT_NE(out.find("00001008 00000004 00000010 0 1 00001000 00000055 <handler>"),
            std::string::npos)
      << out;
}

TEST(pe_public, backend_record) {
  // The target keeps its backend as an untyped pointer. Comparing addresses shows that it is the
  // very record examined below, not an equal copy.
  const auto *be = static_cast<const coff_format_record *>(riscv64_pei_vec.backend_data);
  ASSERT_EQ(be, &pei_riscv64_backend);
  const unsigned sizes[] = {be->filhsz, be->aouthsz, be->scnhsz, be->symesz,
                            be->auxesz, be->relsz,   be->linesz, be->filnmlen};
  EXPECT_EQ(std::vector<unsigned>(sizes, sizes + 8),
            (std::vector<unsigned>{152, 240, 40, 18, 18, 14, 6, 18}));
  EXPECT_FALSE(be->long_filenames);
  EXPECT_FALSE(be->long_section_names);
  EXPECT_EQ(be->default_section_alignment_power, 2u);
  EXPECT_EQ(be->debug_string_prefix_length, 2u);
  EXPECT_EQ(be->max_nscns, 32768u);
  // Two headers that differ in the machine number alone, so that is what the hook decides on.
  internal_filehdr good{0x5064, 0, 0, 0, 0, 0, 0}, bad{0x8664, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(be->bad_format_hook(&good));
  EXPECT_FALSE(be->bad_format_hook(&bad));
  EXPECT_EQ(be->rtype_to_howto(nullptr, 1), nullptr);
  EXPECT_FALSE(be->symname_in_debug(nullptr, nullptr));
  // These link hooks are left empty, so a caller must test them before calling.
  EXPECT_EQ(be->start_final_link, nullptr);
  EXPECT_EQ(be->relocate_section, nullptr);
  EXPECT_EQ(be->final_link_postscript, &pei_link_postscript);
  EXPECT_EQ(be->compute_section_file_positions, &pei_place_sections);
  // The function ends the process, so the check runs it in a child and looks at the exit code.
  EXPECT_EXIT(be->reloc16_estimate(nullptr), ::testing::ExitedWithCode(1), "");

  temp_dir dir;
  zorv *f = zorv_openw(dir.path("x.efi").c_str(), "pei-riscv64-little");
  ASSERT_TRUE(zorv_set_format(f, zorv_object));
  EXPECT_FALSE(pe_data(f)->long_section_names);
  // Changes the setting for this one output; the default in the shared backend record, checked
  // above, is false.
  EXPECT_TRUE(be->set_long_section_names(f, true));
  EXPECT_TRUE(pe_data(f)->long_section_names);
  zorv_close(f);
}

} // namespace
