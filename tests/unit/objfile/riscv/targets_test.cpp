// The four RISC-V ELF targets and their two back-end records: the constants
// they carry, recognition of real compiler and assembler output in both
// classes and byte orders, the relocation types read from those files, the
// per-file data and the special-symbol test.
#include "objfile/riscv/elfnn-riscv.h"

#include "objfile/core/zorv.h"
#include "objfile/elf/elf-target.h"
#include "objfile/riscv/elfxx-riscv.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace elf_fixture;

// ---------------------------------------------------------------------------
// Constants

TEST(RiscvTargets, VectorConstants) {
  // The two byte orders of a class share one back-end record and name each other as opposite. A
  // wrong pairing shows up here as a pointer mismatch.
  struct vector_case {
    const zorv_target *target;
    const char *name;
    zorv_endian order;
    const zorv_target *opposite;
    const elf_backend_data *backend;
  } cases[] = {
      {&riscv_elf64_vec, "elf64-littleriscv", ZORV_ENDIAN_LITTLE, &riscv_elf64_be_vec,
       &riscv_elf64_backend},
      {&riscv_elf64_be_vec, "elf64-bigriscv", ZORV_ENDIAN_BIG, &riscv_elf64_vec,
       &riscv_elf64_backend},
      {&riscv_elf32_vec, "elf32-littleriscv", ZORV_ENDIAN_LITTLE, &riscv_elf32_be_vec,
       &riscv_elf32_backend},
      {&riscv_elf32_be_vec, "elf32-bigriscv", ZORV_ENDIAN_BIG, &riscv_elf32_vec,
       &riscv_elf32_backend},
  };
  for (const vector_case &c : cases) {
    const zorv_target *t = c.target;
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(t->name, c.name);
    EXPECT_EQ(t->flavour, zorv_target_elf_flavour);
    EXPECT_EQ(t->byteorder, c.order);
    // Headers and section data use the same order in all four targets.
    EXPECT_EQ(t->header_byteorder, c.order);
    EXPECT_EQ(t->object_flags, 0xcec1ffu);
    EXPECT_EQ(t->section_flags, 0x3c1a13fu);
    EXPECT_EQ(t->symbol_leading_char, 0);
    EXPECT_EQ(t->ar_pad_char, '/');
    // The name field of an archive member header is 16 bytes: 15 characters and the '/' that ends
    // them.
    EXPECT_EQ(t->ar_max_namelen, 15);
    EXPECT_EQ(t->match_priority, 1);
    EXPECT_TRUE(t->keep_unused_section_symbols);
    EXPECT_EQ(t->opposite_endian_target, c.opposite);
    EXPECT_EQ(t->backend_data, c.backend);
    EXPECT_EQ(t->set_format[zorv_object], riscv_elf_mkobject);
    EXPECT_EQ(t->is_target_special_symbol, riscv_elf_is_target_special_symbol);
    EXPECT_EQ(t->reloc_type_lookup, riscv_reloc_type_lookup);
    EXPECT_EQ(t->reloc_name_lookup, riscv_reloc_name_lookup);
    // The recognition function depends on the class alone. Both byte orders of a class share it.
    EXPECT_EQ(t->check_format[zorv_object],
              c.backend == &riscv_elf64_backend ? zorv_elf64_object_p : zorv_elf32_object_p);
  }
}

// The flag word of a back-end record, bit by bit as the format numbers it.
uint32_t backend_flags(const elf_backend_data &d) {
  // Apart from plt_alignment, the fields take one bit each. That one starts at bit 13 and has the
  // four bits up to 16, which is why can_gc_sections is at 17. An alignment of 4 contributes 4 <<
  // 13 = 0x8000.
  return d.collect | d.type_change_ok << 1 | d.may_use_rel_p << 2 | d.may_use_rela_p << 3 |
         d.default_use_rela_p << 4 | d.rela_plts_and_copies_p << 5 | d.rela_normal << 6 |
         d.dtrel_excludes_plt << 7 | d.sign_extend_vma << 8 | d.want_got_plt << 9 |
         d.plt_readonly << 10 | d.want_plt_sym << 11 | d.plt_not_loaded << 12 |
         d.plt_alignment << 13 | d.can_gc_sections << 17 | d.can_refcount << 18 |
         d.want_got_sym << 19 | d.want_dynbss << 20 | d.want_dynrelro << 21 |
         d.want_p_paddr_set_to_zero << 22 | d.no_page_alias << 23 | d.default_execstack << 24 |
         d.caches_rawsize << 25 | d.extern_protected_data << 26 | d.always_renumber_dynsyms << 27 |
         d.linux_prpsinfo32_ugid16 << 28 | d.linux_prpsinfo64_ugid16 << 29 | d.use_mmap << 30;
}

TEST(RiscvTargets, BackEndRecords) {
  struct record_case {
    const elf_backend_data *record;
    const elf_class_info *cls;
    // One GOT word of the class: 8 bytes for RV64, 4 for RV32.
    uint64_t got_header_size;
  } cases[] = {
      {&riscv_elf64_backend, &zorv_elf64_class_info, 8},
      {&riscv_elf32_backend, &zorv_elf32_class_info, 4},
  };
  // The generic record's word, as a check of the bit numbering itself.
  EXPECT_EQ(backend_flags(zorv_elf64_generic_backend), 0x1184038u);
  for (const record_case &c : cases) {
    const elf_backend_data &d = *c.record;
    SCOPED_TRACE(c.got_header_size);
    EXPECT_EQ(d.s, c.cls);
    EXPECT_EQ(d.arch, zorv_arch_riscv);
    EXPECT_EQ(d.target_id, 32u);
    EXPECT_EQ(d.target_os, is_normal);
    // The e_machine value that ELF assigns to RISC-V, the same one the YAML below spells EM_RISCV.
    EXPECT_EQ(d.elf_machine_code, 243u);
    EXPECT_EQ(d.elf_osabi, 0u);
    EXPECT_EQ(d.alt_machine_code_1, 0u);
    EXPECT_EQ(d.alt_machine_code_2, 0u);
    EXPECT_EQ(d.max_page_size, 0x1000u);
    EXPECT_EQ(d.min_page_size, 0x1000u);
    EXPECT_EQ(d.common_page_size, 0x1000u);
    EXPECT_EQ(d.load_segment_align, 0u);
    EXPECT_EQ(d.dynamic_section_flags, 0x104103u);
    EXPECT_EQ(d.rela_to_howto, riscv_elf_info_to_howto);
    // Goes with may_use_rel_p being clear in the flag word: there is no hook for relocations
    // without an addend field.
    EXPECT_EQ(d.rel_to_howto, nullptr);
    EXPECT_EQ(d.object_p_hook, riscv_elf_object_p);
    EXPECT_EQ(d.got_header_size, c.got_header_size);
    EXPECT_STREQ(d.obj_attrs_vendor, "riscv");
    EXPECT_STREQ(d.obj_attrs_section, ".riscv.attributes");
    EXPECT_EQ(d.obj_attrs_section_type, 0x70000003u);
    EXPECT_EQ(d.static_tls_alignment, 1u);
    EXPECT_EQ(d.stack_align, 16u);
    // RELA only, addends in the record, a read-only PLT aligned to 16 with
    // its own symbol and .got.plt, collectable and reference-counted
    // sections, GOT symbol, .dynbss and a RELRO copy area; the rest generic.
    EXPECT_EQ(backend_flags(d), 0x13e8e78u);
    // The generic defaults where RISC-V has nothing of its own.
    EXPECT_EQ(d.special_section_lookup, zorv_elf64_generic_backend.special_section_lookup);
    EXPECT_EQ(d.section_from_header, zorv_elf64_generic_backend.section_from_header);
    EXPECT_EQ(d.link_order_error_handler, zorv_elf64_generic_backend.link_order_error_handler);
  }
}

// ---------------------------------------------------------------------------
// Real files

const char *const c_source = R"(
extern int ext;
extern void callee(void);
__thread int tls_counter;
static const unsigned char table[] = {3, 7, 11, 19, 5, 23};
int pick(int x) {
  if ((unsigned)x < sizeof table) return table[x];
  callee();
  return ext + tls_counter++;
}
)";

// An object with one relocation of every type the format assigns a name to.
std::string every_type_source() {
  // The label x is both the place and the target of the relocations, so they all sit at offset 0
  // and need no other symbol.
  std::string text = "x:\n  .space 64\n";
  // Table entries without a name cannot be written in a .reloc and are skipped. A name that the
  // assembler does not know makes assembling fail, which make_objects reports, so the loop also
  // checks the table's spelling.
  for (const reloc_howto_type &h : riscv_reloc_howtos)
    if (h.name != nullptr) text += "  .reloc x, " + std::string(h.name) + ", x\n";
  return text;
}

// The file at `path` rewritten in big-endian byte order.
std::string big_endian_copy(const temp_dir &dir, const std::string &path, const std::string &out) {
  // YAML describes headers, symbols and relocations as values, so writing them out again encodes
  // them in the new order. Section contents are carried as raw bytes and keep theirs.
  std::string yaml = run("/usr/lib/llvm-19/bin/obj2yaml " + path).output;
  size_t at = yaml.find("ELFDATA2LSB");
  EXPECT_NE(at, std::string::npos);
  // 11 is the length of ELFDATA2LSB. Both names are equally long, and the first occurrence is the
  // one replaced.
  yaml.replace(at, 11, "ELFDATA2MSB");
  return dir.write(out, from_yaml(dir, yaml));
}

// An object file together with what the library is expected to make of it.
struct compiled {
  std::string path;
  const zorv_target *target;
  uint64_t mach;
  bool from_compiler; // the assembler writes no attributes unless asked
};

// The C source and the every-type assembly for riscv64 and riscv32, each
// also in big-endian order.
std::vector<compiled> make_objects(const temp_dir &dir) {
  // The result has eight entries: two sources for each of two classes, each in little-endian and
  // big-endian form. A big-endian copy directly follows the file it was made from.
  std::vector<compiled> objects;
  std::string c = dir.write("t.c", c_source);
  std::string s = dir.write("every.s", every_type_source());
  struct variant {
    int bits;
    const char *clang_flags;
    const char *mc_triple;
    const zorv_target *little;
    const zorv_target *big;
  } variants[] = {
      {64, "--target=riscv64-linux-gnu -O1", "riscv64", &riscv_elf64_vec, &riscv_elf64_be_vec},
      {32, "--target=riscv32-unknown-elf -march=rv32imac -O1", "riscv32", &riscv_elf32_vec,
       &riscv_elf32_be_vec},
  };
  for (const variant &v : variants) {
    // The machine numbers the library should report; the recognition test pairs 164 with
    // riscv:rv64 and 132 with riscv:rv32.
    uint64_t mach = v.bits == 64 ? 164 : 132;
    std::string b = std::to_string(v.bits);
    std::string cobj = dir.path("c" + b + ".o");
    command_result r =
        run(std::string("clang-19 ") + v.clang_flags + " -c " + c + " -o " + cobj + " 2>&1");
    // GoogleTest's fatal assertions need a function returning void, so a failed tool run is
    // recorded here and the remaining objects are still built.
    EXPECT_EQ(r.status, 0) << r.output;
    std::string sobj = dir.path("every" + b + ".o");
    r = run(std::string("llvm-mc-19 --triple=") + v.mc_triple + " -filetype=obj " + s + " -o " +
            sobj + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string &obj : {cobj, sobj}) {
      bool from_compiler = obj == cobj;
      objects.push_back({obj, v.little, mach, from_compiler});
      // For a path ending in c64.o this drops the last two characters and yields c64be.o. The
      // directory is then cut off below, because big_endian_copy hands the name to dir.write,
      // which supplies the directory itself.
      std::string be = obj.substr(0, obj.size() - 2) + "be.o";
      objects.push_back(
          {big_endian_copy(dir, obj, be.substr(be.rfind('/') + 1)), v.big, mach, from_compiler});
    }
  }
  return objects;
}

// (offset, type name) of every relocation, section by section, as
// llvm-readelf prints them.
std::vector<std::pair<uint64_t, std::string>> readelf_relocations(const std::string &path) {
  command_result r = run("llvm-readelf-19 -r " + path);
  EXPECT_EQ(r.status, 0);
  std::vector<std::pair<uint64_t, std::string>> result;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string offset, info, type;
    // Titles, column headings and blank lines lack a third field starting with R_RISCV_ and are
    // dropped. In a relocation line, the fields are offset, info and type, in that order.
    if (!(fields >> offset >> info >> type) || type.rfind("R_RISCV_", 0) != 0) continue;
    // Offsets are printed in hexadecimal without a prefix, so the base must be given:
    // 0000000000000010 is 16.
    result.emplace_back(std::stoull(offset, nullptr, 16), type);
  }
  return result;
}

// The same through the library: each RELA section's entries converted by
// the class record and given their records by the back end's hook.
std::vector<std::pair<uint64_t, std::string>> library_relocations(zorv *zfile) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  elf_object_data *tdata = elf_tdata(zfile);
  std::vector<std::pair<uint64_t, std::string>> result;
  // Section 0 is the reserved null entry of an ELF section table, so the walk starts at 1. Going
  // in header order also makes the result comparable, element by element, with the readelf list.
  for (uint32_t i = 1; i < tdata->num_sections; ++i) {
    const Elf_Internal_Shdr *hdr = tdata->section_headers[i];
    if (hdr->sh_type != SHT_RELA) continue;
    std::vector<zorv_byte> bytes(hdr->sh_size);
    EXPECT_EQ(zorv_seek(zfile, hdr->sh_offset, SEEK_SET), 0);
    EXPECT_EQ(zorv_read(bytes.data(), bytes.size(), zfile), file_ptr(bytes.size()));
    // The entry size comes from the class record, 24 bytes for ELF64 and 12 for ELF32. The bound
    // keeps the conversion from reading past the buffer if the size is not a multiple of it.
    for (size_t at = 0; at + bed->s->sizeof_rela <= bytes.size(); at += bed->s->sizeof_rela) {
      Elf_Internal_Rela rela;
      bed->s->swap_reloca_in(zfile, bytes.data() + at, &rela);
      // Zeroed first, so that howto stays null if the hook does not set it.
      arelent reloc{};
      EXPECT_TRUE(bed->rela_to_howto(zfile, &reloc, &rela));
      // A missing record or name becomes "?", which cannot match a name from readelf. Building a
      // std::string from a null name would be undefined.
      result.emplace_back(rela.r_offset, reloc.howto != nullptr && reloc.howto->name != nullptr
                                             ? reloc.howto->name
                                             : "?");
    }
  }
  return result;
}

TEST(RiscvTargets, CompilerAndAssemblerOutputIsRecognisedWithItsRelocations) {
  if (!have_tool("clang-19") || !have_tool("llvm-mc-19") || !have_tool("llvm-readelf-19"))
    GTEST_SKIP();
  temp_dir dir;
  for (const compiled &o : make_objects(dir)) {
    SCOPED_TRACE(o.path);
    // Opened before the file, so that complaints made during recognition are caught as well.
    message_capture messages;
    file_handle f = open_object(o.path);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    zorv *zfile = f.get();
    // No target name is passed to open_object, so the library has to choose among the targets
    // itself, and the choice must fit both class and byte order.
    EXPECT_EQ(zfile->target, o.target);
    EXPECT_EQ(zorv_get_arch(zfile), zorv_arch_riscv);
    EXPECT_EQ(zorv_get_mach(zfile), o.mach);
    EXPECT_STREQ(zorv_printable_arch_name(zfile), o.mach == 164 ? "riscv:rv64" : "riscv:rv32");
    EXPECT_TRUE(riscv_elf_has_riscv_data(zfile));
    EXPECT_EQ(elf_tdata(zfile)->object_id, RISCV_ELF_DATA);
    EXPECT_EQ(riscv_elf_tdata(zfile)->local_tls_kinds, nullptr);
    asection *attributes = zorv_get_section_by_name(zfile, ".riscv.attributes");
    // The section is required in compiled objects only. For assembled ones its presence is not
    // checked.
    if (o.from_compiler) {
      ASSERT_NE(attributes, nullptr);
      EXPECT_EQ(elf_section_data_of(attributes)->this_hdr.sh_type, SHT_RISCV_ATTRIBUTES);
    }
    EXPECT_TRUE(messages.messages().empty());

    std::vector<std::pair<uint64_t, std::string>> expected = readelf_relocations(o.path);
    // Keeps two empty lists from passing as equal, for example if the output layout of readelf
    // changed and the filter dropped every line.
    EXPECT_GT(expected.size(), 10u);
    EXPECT_EQ(library_relocations(zfile), expected);
  }
}

TEST(RiscvTargets, AnUnknownRelocationTypeFailsTheReading) {
  temp_dir dir;
  for (const char *cls : {"ELFCLASS64", "ELFCLASS32"}) {
    SCOPED_TRACE(cls);
    // The class name is spliced in between two raw strings. The first relocation is valid and the
    // second has the number 0x48, so the reading must fail after it has already converted an
    // entry.
    std::string yaml = std::string(R"(--- !ELF
FileHeader:
  Class: )") + cls + R"(
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "1300000013000000"
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: f
        Type: R_RISCV_CALL_PLT
      - Offset: 4
        Symbol: f
        Type: 0x48
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
)";
    message_capture messages;
    std::string path = dir.write("bad.o", from_yaml(dir, yaml));
    file_handle f = open_object(path);
    // The file still opens as an object; the bad type is expected to surface when the relocations
    // are read.
    ASSERT_NE(f, nullptr);
    zorv *zfile = f.get();
    // The upper bounds are in bytes, so they are divided by the pointer size to get the number of
    // array slots. The relocation array below is sized the same way.
    std::vector<asymbol *> symbols(size_t(zfile->target->symtab_upper_bound(zfile)) /
                                   sizeof(asymbol *));
    // Has to come first, because canonicalize_reloc takes the symbol array filled here.
    ASSERT_GE(zfile->target->canonicalize_symtab(zfile, symbols.data()), 1);
    asection *text = zorv_get_section_by_name(zfile, ".text");
    std::vector<arelent *> relocs(size_t(zfile->target->reloc_upper_bound(zfile, text)) /
                                  sizeof(arelent *));
    zorv_clear_error();
    // One bad entry fails the whole section: the result is -1, not the count of entries converted
    // before it.
    EXPECT_EQ(zfile->target->canonicalize_reloc(zfile, text, relocs.data(), symbols.data()), -1);
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    // Fatal, since back() on an empty list is undefined.
    ASSERT_FALSE(messages.messages().empty());
    EXPECT_EQ(messages.messages().back(), path + ": unsupported relocation type 0x48");
  }
}

TEST(RiscvTargets, EachTargetTakesOnlyItsOwnClassAndByteOrder) {
  if (!have_tool("clang-19")) GTEST_SKIP();
  temp_dir dir;
  std::vector<compiled> objects = make_objects(dir);
  const zorv_target *targets[] = {&riscv_elf64_vec, &riscv_elf64_be_vec, &riscv_elf32_vec,
                                  &riscv_elf32_be_vec};
  for (const compiled &o : objects)
    for (const zorv_target *t : targets) {
      SCOPED_TRACE(o.path + " as " + t->name);
      // A new handle for each pairing, so that one check leaves no state behind for the next.
      // Eight objects against four targets make 32 pairings, of which 8 must match.
      file_handle f = open_for_reading(o.path, t->name);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(check_object(f.get(), t), t == o.target);
      // A file of the wrong kind must give this particular error, which sets it apart from a read
      // failure or a damaged file.
      if (t != o.target) EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
    }

  // Another machine is not RISC-V's, even in the right class.
  const char *other_machine = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
)";
  file_handle f = open_for_reading(dir.write("x86.o", from_yaml(dir, other_machine)));
  ASSERT_NE(f, nullptr);
  // Class and byte order both fit this target, so the machine number is what must cause the
  // refusal.
  EXPECT_FALSE(check_object(f.get(), &riscv_elf64_vec));
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
}

TEST(RiscvTargets, OutputFilesGetRiscvData) {
  temp_dir dir;
  for (const char *name :
       {"elf64-littleriscv", "elf64-bigriscv", "elf32-littleriscv", "elf32-bigriscv"}) {
    SCOPED_TRACE(name);
    file_handle f(zorv_openw(dir.path(std::string(name) + ".o").c_str(), name));
    ASSERT_NE(f, nullptr);
    // Opening for writing selects a target but attaches no back-end data. That comes with
    // zorv_set_format, so code that uses riscv_elf_tdata on an output file must run after it.
    EXPECT_FALSE(riscv_elf_has_riscv_data(f.get()));
    ASSERT_TRUE(zorv_set_format(f.get(), zorv_object));
    EXPECT_TRUE(riscv_elf_has_riscv_data(f.get()));
    EXPECT_NE(elf_tdata(f.get())->output_part, nullptr);
    EXPECT_EQ(riscv_elf_tdata(f.get())->local_tls_kinds, nullptr);
  }
  // Files of other targets carry no RISC-V data.
  file_handle g(zorv_openw(dir.path("generic.o").c_str(), "elf64-little"));
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(zorv_set_format(g.get(), zorv_object));
  // The format was set successfully just before, so the answer is due to the target and not to
  // missing object data.
  EXPECT_FALSE(riscv_elf_has_riscv_data(g.get()));
}

TEST(RiscvTargets, MappingSymbolsAndLabelsAreNotFunctions) {
  if (!have_tool("clang-19")) GTEST_SKIP();
  temp_dir dir;
  // The constant table sits outside .text and brings in a $d symbol, while the two functions
  // supply the $x symbols and the names checked below.
  std::string c = dir.write("f.c", R"(
extern void callee(int);
int twice(int x) { if (x > 3) callee(x); return 2 * x; }
static const int table[] = {1, 2, 3};
const int *get(void) { return table; }
)");
  // Both classes are compiled, and the object file of the first round is overwritten by the
  // second.
  for (const char *flags :
       {"--target=riscv64-linux-gnu -O1", "--target=riscv32-unknown-elf -march=rv32imac -O1"}) {
    SCOPED_TRACE(flags);
    std::string obj = dir.path("f.o");
    command_result r = run(std::string("clang-19 ") + flags + " -c " + c + " -o " + obj + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    file_handle f = open_object(obj);
    ASSERT_NE(f, nullptr);
    zorv *zfile = f.get();
    long bound = zfile->target->symtab_upper_bound(zfile);
    ASSERT_GT(bound, 0);
    std::vector<asymbol *> symbols(size_t(bound) / sizeof(asymbol *));
    long count = zfile->target->canonicalize_symtab(zfile, symbols.data());
    ASSERT_GT(count, 0);
    asection *text = zorv_get_section_by_name(zfile, ".text");
    ASSERT_NE(text, nullptr);
    const elf_backend_data *bed = get_elf_backend_data(zfile);
    EXPECT_EQ(bed->function_symbol_extent, riscv_elf_function_symbol_extent);

    std::set<std::string> special, functions;
    bool saw_mapping = false, saw_label = false;
    // count is the number of symbols actually stored. The array was sized from an upper bound and
    // may have unused slots beyond it.
    for (long i = 0; i < count; ++i) {
      asymbol *sym = symbols[size_t(i)];
      std::string name = sym->name;
      // Done before the section filter, because special symbols such as $d may lie outside .text
      // and must still be collected.
      if (zfile->target->is_target_special_symbol(zfile, sym)) special.insert(name);
      if (sym->section != text) continue;
      // Set to all ones so that a function which reports a size but leaves the offset unwritten
      // fails the comparison with the symbol's value.
      zorv_vma offset = ~zorv_vma(0);
      // A size of 0 means that the symbol is not a function. Other results are the extent, with
      // the start stored in offset.
      zorv_size_type size = bed->function_symbol_extent(sym, text, &offset);
      if (name == "$x") {
        saw_mapping = true;
        EXPECT_EQ(size, 0u);
        // Without the RISC-V test it would count as a one-byte function.
        EXPECT_NE(_zorv_elf_symbol_function_extent(sym, text, &offset), 0u);
      } else if (name.rfind(".L", 0) == 0) {
        saw_label = true;
        EXPECT_EQ(size, 0u) << name;
      } else if (name == "twice") {
        EXPECT_GT(size, 8u);
        EXPECT_EQ(offset, sym->value);
        functions.insert(name);
      } else if (name == "get") {
        EXPECT_GT(size, 4u);
        functions.insert(name);
      }
    }
    // Without these two flags the zero-size checks above could pass simply because no such symbol
    // was present.
    EXPECT_TRUE(saw_mapping);
    EXPECT_TRUE(saw_label);
    // Checks that the functions are still recognised, so a test that rejected everything would
    // fail here.
    EXPECT_EQ(functions, (std::set<std::string>{"get", "twice"}));
    EXPECT_EQ(special.count("$x"), 1u);
    EXPECT_EQ(special.count("$d"), 1u);
    // These cover a defined function, an undefined symbol and the source file's name, none of
    // which may be taken for special.
    for (const char *ordinary : {"twice", "get", "callee", "f.c"})
      EXPECT_EQ(special.count(ordinary), 0u) << ordinary;
  }
}

TEST(RiscvTargets, SpecialSymbols) {
  // The cases fix the edges of the rule. $x and $d match exactly, $x may be followed by an
  // architecture string such as rv64i2p1, and names starting with .L match. $d1 and $xr show that
  // a longer name with the same start is not enough.
  struct symbol_case {
    const char *name;
    bool special;
  } cases[] = {
      {"$x", true},     {"$d", true},   {"$xrv64i2p1", true}, {".L1", true},
      {".Ltmp0", true}, {"", true},     {"main", false},      {"$d1", false},
      {"$xr", false},   {"x$x", false}, {"_start", false},
  };
  // The descriptor is built by hand with just a target, as the test looks at symbol names and
  // needs no file contents.
  zorv *zfile = _zorv_new_descriptor();
  zfile->target = &riscv_elf64_vec;
  for (const symbol_case &c : cases) {
    asymbol sym{};
    sym.name = c.name;
    sym.flags = SYM_LOCAL;
    EXPECT_EQ(riscv_elf64_vec.is_target_special_symbol(zfile, &sym), c.special) << c.name;
  }
  asymbol unnamed{};
  // Here the name is a null pointer, not an empty string. The function must handle it without
  // reading through it, and it gives the same answer as for "".
  EXPECT_TRUE(riscv_elf_is_target_special_symbol(zfile, &unnamed));
  zorv_close_all_done(zfile);
}

} // namespace
