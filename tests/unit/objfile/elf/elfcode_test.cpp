// The class routines: each record converted to and from the file's bytes in
// all four formats (class and byte order), with the reserved section
// indices, sign extension, the extended counts of the file header, and the
// header writers and checksum feed of an output.
#include "elf_fixture.h"

namespace {

using namespace elf_fixture;

// `bits` and `big` repeat what the target already implies, so the tests can build expected bytes
// by hand instead of asking the code under test. `bits` also picks between the elf64 and elf32
// functions that the tests call by name.
struct format {
  const zorv_target *target;
  const elf_class_info *cls;
  int bits;
  bool big;
};
// The order matters to tests that index the table: `formats[0]` must stay 64-bit little-endian and
// `formats[3]` 32-bit big-endian.
const format formats[] = {
    {&elf64_le_vec, &zorv_elf64_class_info, 64, false},
    {&elf64_be_vec, &zorv_elf64_class_info, 64, true},
    {&elf32_le_vec, &zorv_elf32_class_info, 32, false},
    {&elf32_be_vec, &zorv_elf32_class_info, 32, true},
};

// A descriptor of a target, with nothing behind it.
struct scratch {
  zorv *zfile;
  // Only the target is set and no file is opened, so this suits routines that convert between
  // buffers. The target pointer is stored as given: a test that builds its own target must declare
  // it before the scratch, so that it is destroyed after it.
  explicit scratch(const zorv_target *target) : zfile(_zorv_new_descriptor()) {
    zfile->target = target;
  }
  ~scratch() { _zorv_delete_descriptor(zfile); }
};

// Field positions of a symbol record: (offset, width) per field.
struct symbol_layout {
  // The class changes the order of the fields as well as their width: the 64-bit record puts info,
  // other and shndx ahead of value and size, giving 24 bytes against 16.
  size_t name, value, size, info, other, shndx;
  int addr_width;
};
symbol_layout layout_of(int bits) {
  if (bits == 64) return {0, 8, 16, 4, 5, 6, 8};
  return {0, 4, 8, 12, 13, 14, 4};
}

TEST(ElfConversion, SymbolsInEveryFormat) {
  for (const format &f : formats) {
    SCOPED_TRACE(f.target->name);
    scratch s(f.target);
    symbol_layout l = layout_of(f.bits);
    Elf_Internal_Sym sym{};
    sym.st_name = 0x11223344;
    // Each byte of the value differs from its neighbours, so a wrong byte order or a shifted field
    // shows in the comparison. The 32-bit value is cut to what four bytes can hold.
    sym.st_value = f.bits == 64 ? 0x0102030405060708 : 0x05060708;
    sym.st_size = 0x1122;
    sym.st_info = ELF_ST_INFO(STB_GLOBAL, STT_FUNC);
    sym.st_other = 2;
    sym.st_shndx = 5;

    patchable want{std::string(f.cls->sizeof_sym, '\0')};
    want.put(l.name, 0x11223344, 4, f.big);
    want.put(l.value, sym.st_value, l.addr_width, f.big);
    want.put(l.size, 0x1122, l.addr_width, f.big);
    want.bytes[l.info] = char(sym.st_info);
    want.bytes[l.other] = 2;
    want.put(l.shndx, 5, 2, f.big);

    // The filler is not zero, so a byte that the writer leaves alone would differ from `want`.
    std::string out(f.cls->sizeof_sym, '\x55');
    // No extended index entry is needed here, since index 5 fits the 16-bit field.
    f.cls->swap_symbol_out(s.zfile, &sym, out.data(), nullptr);
    EXPECT_EQ(out, want.bytes);

    Elf_Internal_Sym back{};
    // Preset to a non-zero value to prove that reading a symbol clears this field, which has no
    // place in the file record.
    back.st_target_private = 9;
    ASSERT_TRUE(f.cls->swap_symbol_in(s.zfile, out.data(), nullptr, &back));
    EXPECT_EQ(back.st_name, sym.st_name);
    EXPECT_EQ(back.st_value, sym.st_value);
    EXPECT_EQ(back.st_size, sym.st_size);
    EXPECT_EQ(back.st_info, sym.st_info);
    EXPECT_EQ(back.st_other, sym.st_other);
    EXPECT_EQ(back.st_shndx, 5u);
    EXPECT_EQ(back.st_target_private, 0);
  }
}

TEST(ElfConversion, SectionIndicesOfSymbols) {
  struct row {
    uint32_t in_file;     // the 16-bit field
    bool entry;           // an SHT_SYMTAB_SHNDX entry is given
    uint32_t entry_value; // its value
    bool ok;
    // Reserved file values 0xff00 to 0xfffe move to the top of the 32-bit range, so 0xff00 becomes
    // 0xffffff00. That leaves 0xff00 and up free for real section numbers, such as the 0xff05 that
    // arrives through an entry. The value 0xffff is an escape and fails to read when no entry is
    // given.
    uint32_t internal;
  } rows[] = {
      {0, false, 0, true, SHN_UNDEF},         {5, false, 0, true, 5},
      {0xfeff, false, 0, true, 0xfeff},       {0xff00, false, 0, true, 0xffffff00},
      {0xfff1, false, 0, true, SHN_ABS},      {0xfff2, false, 0, true, SHN_COMMON},
      {0xfffe, true, 7, true, 0xfffffffe}, // the entry is only for 0xffff
      {0xffff, true, 0x12345, true, 0x12345}, {0xffff, true, 0xff05, true, 0xff05},
      {0xffff, false, 0, false, 0},
  };
  for (const format &f : formats) {
    scratch s(f.target);
    symbol_layout l = layout_of(f.bits);
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(f.target->name) + " " + std::to_string(r.in_file));
      patchable ext{std::string(f.cls->sizeof_sym, '\0')};
      ext.put(l.shndx, r.in_file, 2, f.big);
      patchable entry{std::string(4, '\0')};
      entry.put(0, r.entry_value, 4, f.big);
      Elf_Internal_Sym sym{};
      bool ok = f.cls->swap_symbol_in(s.zfile, ext.bytes.data(),
                                      r.entry ? entry.bytes.data() : nullptr, &sym);
      EXPECT_EQ(ok, r.ok);
      // A failed read leaves no index worth writing back.
      if (!ok) continue;
      EXPECT_EQ(sym.st_shndx, r.internal);

      // And back: the reserved values return to 16 bits, real indices that
      // do not fit go to the entry.
      patchable out{std::string(f.cls->sizeof_sym, '\0')};
      // The pattern reads as 0x5a5a5a5a in either byte order, so an entry that was not written can
      // be recognised.
      patchable out_entry{std::string(4, '\x5a')};
      f.cls->swap_symbol_out(s.zfile, &sym, out.bytes.data(), out_entry.bytes.data());
      // True for real indices too large for the field. 0x12345 is written as 0xffff with 0x12345
      // in the entry, while 0xffffff00 is reserved and is just masked to 0xff00, leaving the entry
      // untouched.
      bool extended = r.internal >= 0xff00 && r.internal < SHN_LORESERVE;
      EXPECT_EQ(out.get(l.shndx, 2, f.big), extended ? 0xffffu : (r.internal & 0xffff));
      EXPECT_EQ(out_entry.get(0, 4, f.big), extended ? r.internal : 0x5a5a5a5au);
    }
  }
}

// Death test messages are matched as regular expressions, and the signatures contain parentheses
// and asterisks. A backslash before each special character makes them match literally.
std::string escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("()*[]{}.+?|^$\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

TEST(ElfConversionDeathTest, ExtendedIndexWithoutEntryStopsTheProgram) {
  // This style starts the test program afresh for the child process instead of continuing from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One row for each class, because the message names the function that stopped, and that name
  // differs between the classes. The two rows also cover both byte orders.
  struct row {
    const format *f;
    const char *function;
  } rows[] = {
      {&formats[0], "void zorv_elf64_swap_symbol_out(zorv *, const Elf_Internal_Sym *, void *, "
                    "void *)"},
      {&formats[3], "void zorv_elf32_swap_symbol_out(zorv *, const Elf_Internal_Sym *, void *, "
                    "void *)"},
  };
  for (const row &r : rows) {
    Elf_Internal_Sym sym{};
    // The smallest range that needs an entry starts at 0xff00, so 0xff05 cannot be written with
    // the null entry pointer passed below.
    sym.st_shndx = 0xff05;
    // The statement runs in the child, which builds its own descriptor. Its 24-byte buffer holds
    // the record of either class. The expected text includes the position elfcode:224, so moving
    // the abort within its source means updating the text here.
    EXPECT_EXIT(
        {
          scratch s(r.f->target);
          char out[24];
          r.f->cls->swap_symbol_out(s.zfile, &sym, out, nullptr);
        },
        ::testing::ExitedWithCode(1),
        "internal error, aborting at elfcode:224 in " + escaped(r.function));
  }
}

TEST(ElfConversion, AddressesAreSignExtendedWhenTheBackEndSaysSo) {
  for (const format &f : formats) {
    for (bool sign : {false, true}) {
      SCOPED_TRACE(std::string(f.target->name) + (sign ? " signed" : " unsigned"));
      test_target t(*f.target);
      // The flag is set on this iteration's `test_target`, before the descriptor is pointed at it.
      t.backend.sign_extend_vma = sign;
      scratch s(&t.target);
      // 0x80000000 has the top bit of a 32-bit field set, so it extends to 0xffffffff80000000 when
      // the flag is on. In a 64-bit field the same number is positive, and the flag changes
      // nothing.
      zorv_vma want = f.bits == 32 && sign ? 0xffffffff80000000 : 0x80000000;

      patchable sym{std::string(f.cls->sizeof_sym, '\0')};
      sym.put(layout_of(f.bits).value, 0x80000000, f.bits / 8, f.big);
      Elf_Internal_Sym isym{};
      ASSERT_TRUE(f.cls->swap_symbol_in(s.zfile, sym.bytes.data(), nullptr, &isym));
      EXPECT_EQ(isym.st_value, want);

      // sh_addr, then sh_offset, which is never sign-extended.
      patchable shdr{std::string(f.cls->sizeof_shdr, '\0')};
      // The address follows two 4-byte fields and the flags, which are 8 bytes wide in the 64-bit
      // class and 4 in the other: 8 + 8 = 16 or 8 + 4 = 12. The offset comes straight after it.
      size_t addr = f.bits == 64 ? 16 : 12;
      shdr.put(addr, 0x80000000, f.bits / 8, f.big);
      shdr.put(addr + size_t(f.bits / 8), 0x80000000, f.bits / 8, f.big);
      Elf_Internal_Shdr ishdr{};
      (f.bits == 64 ? zorv_elf64_swap_shdr_in : zorv_elf32_swap_shdr_in)(s.zfile, shdr.bytes.data(),
                                                                         &ishdr);
      EXPECT_EQ(ishdr.sh_addr, want);
      EXPECT_EQ(uint64_t(ishdr.sh_offset), 0x80000000u);

      // p_vaddr and p_paddr.
      patchable phdr{std::string(f.cls->sizeof_phdr, '\0')};
      // The 64-bit record has type, flags and an 8-byte offset before the address. The 32-bit one
      // has only type and a 4-byte offset there, as its flags come later.
      size_t vaddr = f.bits == 64 ? 16 : 8;
      phdr.put(vaddr, 0x80000000, f.bits / 8, f.big);
      phdr.put(vaddr + size_t(f.bits / 8), 0x80000000, f.bits / 8, f.big);
      Elf_Internal_Phdr iphdr{};
      (f.bits == 64 ? zorv_elf64_swap_phdr_in : zorv_elf32_swap_phdr_in)(s.zfile, phdr.bytes.data(),
                                                                         &iphdr);
      EXPECT_EQ(iphdr.p_vaddr, want);
      EXPECT_EQ(iphdr.p_paddr, want);

      // Relocation offsets are not addresses of this kind; addends are always
      // signed.
      patchable rela{std::string(f.cls->sizeof_rela, '\0')};
      int w = f.bits / 8;
      rela.put(0, 0x80000000, w, f.big);
      // Both constants are -8 at the width of the field. The 32-bit one must come back as -8
      // whether or not the back end asks for signed addresses.
      rela.put(size_t(2 * w), f.bits == 64 ? ~uint64_t(7) : 0xfffffff8, w, f.big);
      Elf_Internal_Rela irela{};
      f.cls->swap_reloca_in(s.zfile, reinterpret_cast<const zorv_byte *>(rela.bytes.data()),
                            &irela);
      EXPECT_EQ(irela.r_offset, 0x80000000u);
      EXPECT_EQ(irela.r_addend, -8);
    }
  }
}

TEST(ElfConversion, RelocationsAndDynamicEntries) {
  for (const format &f : formats) {
    SCOPED_TRACE(f.target->name);
    scratch s(f.target);
    int w = f.bits / 8;
    // Symbol 5 and type 2 are packed differently by class: the symbol sits above bit 32 in the
    // 64-bit form and above bit 8 in the 32-bit form, where the result is 0x502.
    uint64_t info = f.bits == 64 ? (uint64_t(5) << 32 | 2) : (5 << 8 | 2);

    Elf_Internal_Rela rela{0x1234, info, -16};
    patchable want{std::string(f.cls->sizeof_rela, '\0')};
    want.put(0, 0x1234, w, f.big);
    want.put(size_t(w), info, w, f.big);
    want.put(size_t(2 * w), uint64_t(-16), w, f.big);
    std::string out(f.cls->sizeof_rela, '\0');
    f.cls->swap_reloca_out(s.zfile, &rela, reinterpret_cast<zorv_byte *>(out.data()));
    EXPECT_EQ(out, want.bytes);
    Elf_Internal_Rela back{};
    f.cls->swap_reloca_in(s.zfile, reinterpret_cast<const zorv_byte *>(out.data()), &back);
    EXPECT_EQ(back.r_offset, rela.r_offset);
    EXPECT_EQ(back.r_info, rela.r_info);
    EXPECT_EQ(back.r_addend, rela.r_addend);

    // A REL entry has no addend and reads as 0.
    std::string rel(f.cls->sizeof_rel, '\0');
    f.cls->swap_reloc_out(s.zfile, &rela, reinterpret_cast<zorv_byte *>(rel.data()));
    // A REL record is the first two fields of the RELA record, so the expected bytes are a prefix
    // of `want` and the addend of -16 is dropped.
    EXPECT_EQ(rel, want.bytes.substr(0, f.cls->sizeof_rel));
    // The addend starts at 99 to prove that the reader stores 0 rather than leaving the field
    // alone.
    back = Elf_Internal_Rela{0, 0, 99};
    f.cls->swap_reloc_in(s.zfile, reinterpret_cast<const zorv_byte *>(rel.data()), &back);
    EXPECT_EQ(back.r_info, info);
    EXPECT_EQ(back.r_addend, 0);

    // Dynamic tags read zero-extended, negative ones included.
    Elf_Internal_Dyn dyn{};
    // In the 32-bit formats -16 is stored as 0xfffffff0 and comes back as that positive number, so
    // this tag does not survive the round trip unchanged.
    dyn.d_tag = f.bits == 64 ? int64_t(0x6ffffffe) : int64_t(-16);
    dyn.d_un.d_val = 0x4000;
    std::string dout(f.cls->sizeof_dyn, '\0');
    f.cls->swap_dyn_out(s.zfile, &dyn, dout.data());
    patchable dwant{std::string(f.cls->sizeof_dyn, '\0')};
    dwant.put(0, uint64_t(dyn.d_tag), w, f.big);
    dwant.put(size_t(w), 0x4000, w, f.big);
    EXPECT_EQ(dout, dwant.bytes);
    Elf_Internal_Dyn dback{};
    f.cls->swap_dyn_in(s.zfile, dout.data(), &dback);
    EXPECT_EQ(dback.d_tag, f.bits == 64 ? int64_t(0x6ffffffe) : int64_t(0xfffffff0));
    EXPECT_EQ(dback.d_un.d_val, 0x4000u);
  }
}

// A run of relocations read at once gives what reading them one by one
// gives, in every format and for both record kinds, at a stride larger than
// the record too; a reader of another module is called for each record.
TEST(ElfConversion, RelocationRunsReadAsEachRecord) {
  for (const format &f : formats) {
    SCOPED_TRACE(f.target->name);
    scratch s(f.target);
    // Some values do not fit the 32-bit records and lose their upper half when written. That does
    // no harm, because the run is compared with single reads of the same bytes and not with these
    // rows.
    const Elf_Internal_Rela rows[] = {{0x10, 0x0102030405060708, -3},
                                      {0xfffffff0, 0x0000000700000012, 0x7fff},
                                      {0, 0, 0},
                                      {0x8000, 0xffffffff, -1}};
    const size_t n = std::size(rows);
    // Keeps a record size together with the reader and writer that belong to it, so that RELA and
    // REL go through the same loop.
    struct kind {
      size_t size;
      zorv_elf_reloc_swap_in in;
      void (*out)(zorv *, const Elf_Internal_Rela *, zorv_byte *);
    };
    for (const kind &k : {kind{f.cls->sizeof_rela, f.cls->swap_reloca_in, f.cls->swap_reloca_out},
                          kind{f.cls->sizeof_rel, f.cls->swap_reloc_in, f.cls->swap_reloc_out}}) {
      // The second stride leaves eight bytes of padding after each record, which the run reader
      // must step over.
      for (size_t stride : {k.size, k.size + 8}) {
        SCOPED_TRACE(testing::Message() << "record " << k.size << ", stride " << stride);
        // Padding keeps the 0xee filler, so a reader that advances by the record size instead of
        // the stride picks up visibly wrong values.
        std::vector<zorv_byte> bytes(n * stride, 0xee);
        for (size_t i = 0; i < n; ++i)
          k.out(s.zfile, &rows[i], bytes.data() + i * stride);
        // `run` starts with ones and `one` with zeros, so a record skipped by the run reader
        // cannot match by chance, even for the all-zero row.
        std::vector<Elf_Internal_Rela> one(n), run(n, Elf_Internal_Rela{1, 1, 1});
        for (size_t i = 0; i < n; ++i)
          k.in(s.zfile, bytes.data() + i * stride, &one[i]);
        zorv_elf_swap_relocs_in(s.zfile, k.in, bytes.data(), stride, n, run.data());
        for (size_t i = 0; i < n; ++i) {
          EXPECT_EQ(run[i].r_offset, one[i].r_offset) << i;
          EXPECT_EQ(run[i].r_info, one[i].r_info) << i;
          EXPECT_EQ(run[i].r_addend, one[i].r_addend) << i;
        }
      }
    }
  }
  // Static because a lambda without captures is needed to convert to a plain function pointer, and
  // such a lambda can still reach a static. It is reset by assignment since the initial value
  // applies only once, even if the test is repeated in one process.
  static int calls;
  calls = 0;
  auto other = [](zorv *, const zorv_byte *ext, Elf_Internal_Rela *dst) {
    *dst = Elf_Internal_Rela{ext[0], uint64_t(++calls), 0};
  };
  scratch s(formats[0].target);
  // With a stride of 2 the records start at 7, 9 and 11, and the zeros between them are skipped.
  const zorv_byte bytes[] = {7, 0, 9, 0, 11, 0};
  Elf_Internal_Rela out[3];
  zorv_elf_swap_relocs_in(s.zfile, other, bytes, 2, 3, out);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(out[0].r_offset, 7u);
  EXPECT_EQ(out[2].r_offset, 11u);
  // The reader stores its call number here, so 3 in the last record shows that the records were
  // visited front to back.
  EXPECT_EQ(out[2].r_info, 3u);
}

// Field positions of the file header that change with the class.
struct header_layout {
  size_t phoff, shoff, phnum, shentsize, shnum, shstrndx;
  int off_width;
};
header_layout header_layout_of(int bits) {
  // Entry point, phoff and shoff are each four bytes wider in this class, which moves the later
  // fields by 12: phnum is at 56 here and at 44 below.
  if (bits == 64) return {32, 40, 56, 58, 60, 62, 8};
  return {28, 32, 44, 46, 48, 50, 4};
}

TEST(ElfConversion, FileHeaderCountsThatDoNotFitAreLeftToSectionZero) {
  // The limits differ by field. A section count of 0xff00 or more is written as 0 and a name table
  // index from 0xff00 on as 0xffff, while a segment count up to 0xfffe is still stored directly.
  // The second row holds the last values that fit, the third the first that do not.
  struct row {
    uint32_t shnum, shstrndx, phnum;
    // With this set, the section header offset, entry size, count and name table index are all
    // written as 0, even when the internal header holds values. The segment count is kept.
    bool no_section_headers;
    uint64_t want_shnum, want_shstrndx, want_phnum, want_shoff, want_shentsize;
  } rows[] = {
      {5, 4, 3, false, 5, 4, 3, 0x1000, 64},
      {0xfeff, 0xfefe, 0xfffe, false, 0xfeff, 0xfefe, 0xfffe, 0x1000, 64},
      {0xff00, 0xff00, 0xffff, false, 0, 0xffff, 0xffff, 0x1000, 64},
      {70000, 69999, 70000, false, 0, 0xffff, 0xffff, 0x1000, 64},
      {70000, 69999, 3, true, 0, 0, 3, 0, 0},
  };
  for (const format &f : formats) {
    header_layout l = header_layout_of(f.bits);
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(f.target->name) + " " + std::to_string(r.shnum));
      scratch s(f.target);
      if (r.no_section_headers) s.zfile->flags |= FILE_NO_SECTION_HEADER;
      Elf_Internal_Ehdr h{};
      h.e_shoff = 0x1000;
      h.e_phoff = 0x40;
      // The writer copies this size rather than deriving it from the class, so 64 is expected in
      // the 32-bit formats as well.
      h.e_shentsize = 64;
      h.e_shnum = r.shnum;
      h.e_shstrndx = r.shstrndx;
      h.e_phnum = r.phnum;
      patchable out{std::string(f.cls->sizeof_ehdr, '\0')};
      (f.bits == 64 ? zorv_elf64_swap_ehdr_out : zorv_elf32_swap_ehdr_out)(s.zfile, &h,
                                                                           out.bytes.data());
      EXPECT_EQ(out.get(l.shnum, 2, f.big), r.want_shnum);
      EXPECT_EQ(out.get(l.shstrndx, 2, f.big), r.want_shstrndx);
      EXPECT_EQ(out.get(l.phnum, 2, f.big), r.want_phnum);
      EXPECT_EQ(out.get(l.shoff, l.off_width, f.big), r.want_shoff);
      EXPECT_EQ(out.get(l.shentsize, 2, f.big), r.want_shentsize);
      // The program header offset is written in each row, including the one without section
      // headers.
      EXPECT_EQ(out.get(l.phoff, l.off_width, f.big), 0x40u);
    }
  }
}

TEST(ElfConversion, PhysicalAddressesCanBeWrittenAsZero) {
  for (const format &f : formats) {
    for (bool zero : {false, true}) {
      SCOPED_TRACE(std::string(f.target->name) + (zero ? " zero" : ""));
      test_target t(*f.target);
      t.backend.want_p_paddr_set_to_zero = zero;
      scratch s(&t.target);
      // The virtual and physical addresses differ, so swapping the two fields would be noticed.
      Elf_Internal_Phdr p{PT_LOAD, PF_R, 0x1000, 0x401000, 0x8000000, 0x20, 0x30, 0x1000};
      patchable out{std::string(f.cls->sizeof_phdr, '\0')};
      (f.bits == 64 ? zorv_elf64_swap_phdr_out : zorv_elf32_swap_phdr_out)(s.zfile, &p,
                                                                           out.bytes.data());
      Elf_Internal_Phdr back{};
      (f.bits == 64 ? zorv_elf64_swap_phdr_in : zorv_elf32_swap_phdr_in)(s.zfile, out.bytes.data(),
                                                                         &back);
      EXPECT_EQ(back.p_type, p.p_type);
      EXPECT_EQ(back.p_flags, p.p_flags);
      EXPECT_EQ(back.p_offset, p.p_offset);
      EXPECT_EQ(back.p_vaddr, p.p_vaddr);
      // Only the physical address is affected by the flag. The other fields must survive the round
      // trip in both cases.
      EXPECT_EQ(back.p_paddr, zero ? 0 : p.p_paddr);
      EXPECT_EQ(back.p_filesz, p.p_filesz);
      EXPECT_EQ(back.p_memsz, p.p_memsz);
      EXPECT_EQ(back.p_align, p.p_align);
    }
  }
}

TEST(ElfWriting, WithoutSectionHeadersOnlyTheFileHeaderIsWritten) {
  temp_dir dir;
  for (const format &f : formats) {
    SCOPED_TRACE(f.target->name);
    std::string path = dir.path("nosh.o");
    zorv *out = zorv_openw(path.c_str(), f.target->name);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(zorv_set_format(out, zorv_object));
    elf_object_data *tdata = elf_tdata(out);
    ASSERT_NE(tdata->output_part, nullptr);
    // Right after the format is set this size holds all ones, not 0, so 0 stays distinguishable as
    // a real size.
    EXPECT_EQ(tdata->output_part->program_header_size, ~uint64_t(0));
    Elf_Internal_Shdr zero{}, one{};
    Elf_Internal_Shdr *headers[2] = {&zero, &one};
    tdata->section_headers = headers;
    tdata->num_sections = 2;
    // The count and offset are deliberately non-zero, so the zeros read back at the end must come
    // from the writer honouring the flag.
    tdata->elf_header.e_shnum = 2;
    tdata->elf_header.e_shoff = 0x100;
    out->flags |= FILE_NO_SECTION_HEADER;
    EXPECT_TRUE(f.cls->write_shdrs_and_ehdr(out));
    // The header array lives on this stack frame, so the descriptor must let go of it before it is
    // closed.
    tdata->section_headers = nullptr;
    EXPECT_TRUE(zorv_close_all_done(out));
    std::string bytes = read_file(path);
    // Exactly one file header and nothing after it: no table was written at 0x100, although two
    // headers were supplied.
    EXPECT_EQ(bytes.size(), f.cls->sizeof_ehdr);
    header_layout l = header_layout_of(f.bits);
    EXPECT_EQ(patchable{bytes}.get(l.shoff, l.off_width, f.big), 0u);
    EXPECT_EQ(patchable{bytes}.get(l.shnum, 2, f.big), 0u);
  }
}

// ---------------------------------------------------------------------------
// The checksum feed

std::vector<std::string> &pieces() {
  // Shared between `collect`, which is a plain function, and the test that checks the result. It
  // lasts for the whole process, so it has to be cleared before each use.
  static std::vector<std::string> p;
  return p;
}
void collect(const void *data, size_t size, void *) {
  // Each call becomes its own string, so the comparison checks where the pieces are split as well
  // as their bytes. The bytes are copied, so nothing depends on the caller's buffer afterwards.
  pieces().emplace_back(static_cast<const char *>(data), size);
}

TEST(ElfWriting, ChecksumSeesContentsAndHeadersWithoutPositions) {
  temp_dir dir;
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2MSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "01020304"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Content: "0506"
  - Name: .bss
    Type: SHT_NOBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Size: 16
)";
  std::string bytes = from_yaml(dir, yaml);
  file_handle f = open_object(dir.write("sum.o", bytes));
  ASSERT_NE(f, nullptr);
  zorv *zfile = f.get();
  // .data's bytes as they are in memory, not as in the file.
  asection *data = zorv_get_section_by_name(zfile, ".data");
  // These differ from the 05 06 in the file, which shows which of the two sources the checksum
  // used.
  zorv_byte in_memory[2] = {0xaa, 0xbb};
  data->contents = in_memory;
  data->flags |= SEC_IN_MEMORY;

  pieces().clear();
  ASSERT_TRUE(zorv_elf32_checksum_contents(zfile, collect, nullptr));
  // The array goes out of scope before the file handle, which was declared earlier, so the section
  // must not keep pointing at it.
  data->contents = nullptr;

  elf_object_data *tdata = elf_tdata(zfile);
  std::vector<std::string> want;
  // 52 bytes is the size of the 32-bit file header. Positions are expected as zero, so moving the
  // tables within a file does not change its checksum.
  patchable ehdr{bytes.substr(0, 52)};
  ehdr.put(32, 0, 4, true); // e_shoff
  want.push_back(ehdr.bytes);
  // Taken from the untouched bytes, because the copy above has already had this field cleared.
  uint64_t shoff = patchable{bytes}.get(32, 4, true);
  for (uint32_t i = 0; i < tdata->num_sections; ++i) {
    patchable shdr{bytes.substr(size_t(shoff) + i * 40, 40)};
    // The offset has to be read before it is cleared below, as it is still needed to find the
    // contents.
    uint64_t offset = shdr.get(16, 4, true);
    uint64_t size = shdr.get(20, 4, true);
    shdr.put(16, 0, 4, true); // sh_offset
    want.push_back(shdr.bytes);
    // Null for headers that have no section of their own. Those add only their header, unless
    // their contents are already loaded.
    asection *sec = zorv_elf_index_to_section(zfile, i);
    bool cached = tdata->section_headers[i]->contents != nullptr; // the name table
    // The in-memory bytes take precedence over the file. A section such as .bss matches neither
    // branch, since it has no contents, and contributes its header alone.
    if (sec == data)
      want.push_back("\xaa\xbb");
    else if ((sec != nullptr && (sec->flags & SEC_HAS_CONTENTS) != 0) || cached)
      want.push_back(bytes.substr(size_t(offset), size_t(size)));
  }
  // The order counts too: the file header first, then each section header directly followed by its
  // contents, if it has them.
  EXPECT_EQ(pieces(), want);
  // Confirms that the name table really was loaded, so the cached case above was exercised.
  EXPECT_NE(tdata->section_headers[tdata->elf_header.e_shstrndx]->contents, nullptr);
}

} // namespace
