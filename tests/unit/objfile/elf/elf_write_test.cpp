// Writing ELF files: objects made by the compiler copied through the library
// read back the same; the symbol table of a file written without a link;
// the file-header hooks; compressed debug sections and their names; the
// order of the last writes.
#include "objfile/elf/elf-write.h"

#include "objfile/core/linker.h"
#include "objfile/elf/elf-layout.h"
#include "objfile/elf/elf-strtab.h"
#include "tests/unit/objfile/elf/elf_fixture.h"
#include "tests/unit/objfile/elf/elf_out_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace elf_fixture;
using namespace elf_out_fixture;

namespace {

// Points into the section's own ELF data, so a later change of the header is seen through it.
Elf_Internal_Shdr *header_of_text(asection *sec) {
  return &elf_section_data_of(sec)->this_hdr;
}

// ---------------------------------------------------------------------------
// What llvm-readelf says, with the indices (which a copy may change)
// replaced by names.

std::vector<std::string> lines_of(const std::string &text) {
  // A last line without a newline still counts, and empty text gives no lines at all.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

// Runs of blanks separate words without giving empty ones, and a blank line gives an empty vector.
// Callers therefore check the size before they look at w[0].
std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w)
    out.push_back(w);
  return out;
}

// The writer builds these three tables afresh, so a copy may order and size them differently. The
// summaries leave them out.
bool is_string_or_symbol_table(const std::string &name) {
  return name == ".strtab" || name == ".symtab" || name == ".shstrtab";
}

// Sections by name: type, flags, address, size, entry size, alignment, and
// the names their sh_link and sh_info point to. The writer marks every
// relocation section's sh_info as a section index (SHF_INFO_LINK), which
// compilers leave out for those in groups: that flag is not compared.
std::map<std::string, std::string> section_summary(const std::string &path) {
  std::vector<section_header_view> headers = read_section_headers(path);
  std::map<unsigned, std::string> names;
  for (const section_header_view &h : headers)
    names[h.index] = h.name;
  // An index without a section gives "#" and the number, so a dangling link shows up in a
  // comparison instead of being lost.
  auto name_of = [&](uint64_t index) {
    auto it = names.find(unsigned(index));
    return it == names.end() ? "#" + std::to_string(index) : it->second;
  };
  std::map<std::string, std::string> out;
  for (const section_header_view &h : headers) {
    // Index 0 is the null entry that begins the section header table.
    if (h.index == 0 || is_string_or_symbol_table(h.name)) continue;
    std::ostringstream s;
    uint64_t flags = h.flags;
    // Cleared on both sides of a comparison, as the same function summarises the input and the
    // output.
    if (h.type == SHT_REL || h.type == SHT_RELA) flags &= ~uint64_t(SHF_INFO_LINK);
    s << "type=" << h.type << " flags=" << flags << " addr=" << h.address << " size=" << h.size
      << " entsize=" << h.entsize << " align=" << h.align << " link=" << name_of(h.link);
    // sh_info names a section for relocation sections; for a group it is a
    // symbol index, compared through the group listing.
    if (h.type == SHT_REL || h.type == SHT_RELA) s << " info=" << name_of(h.info);
    // The key is the name, so of several sections with one name, such as .group, the last one
    // stays.
    out[h.name] = s.str();
  }
  return out;
}

// Symbols as "name value size type bind visibility section", sorted; the
// section is given by name. With `tls_in_tls_sections`, a symbol of a
// thread-local section counts as STT_TLS whatever its type says: the writer
// gives every symbol there that type.
std::vector<std::string> symbol_summary(const std::string &path, bool tls_in_tls_sections = false) {
  // Needed because the symbol listing gives a section as its number, and numbers may change in a
  // copy.
  std::map<unsigned, std::string> names;
  std::set<unsigned> tls_sections;
  for (const section_header_view &h : read_section_headers(path)) {
    names[h.index] = h.name;
    if ((h.flags & SHF_TLS) != 0) tls_sections.insert(h.index);
  }
  command_result r = run("llvm-readelf-19 -s -W " + path);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> out;
  for (const std::string &line : lines_of(r.output)) {
    std::vector<std::string> w = words_of(line);
    // A symbol row has the columns number, value, size, type, binding, visibility, section and
    // name. The heading also begins with a word ending in a colon, "Num:", so it is excluded by
    // name. The size test comes first and keeps back() away from an empty word list.
    if (w.size() < 7 || w[0].back() != ':' || w[0] == "Num:") continue;
    std::string ndx = w[6];
    // The three special names are tested before std::stoul, which would throw on them. Only NOTYPE
    // is replaced; a symbol with another type keeps it.
    if (tls_in_tls_sections && ndx != "UND" && ndx != "ABS" && ndx != "COM" &&
        tls_sections.count(unsigned(std::stoul(ndx))) != 0 && w[3] == "NOTYPE")
      w[3] = "TLS";
    if (ndx != "UND" && ndx != "ABS" && ndx != "COM")
      ndx = names.count(unsigned(std::stoul(ndx))) != 0 ? names[unsigned(std::stoul(ndx))] : ndx;
    // A symbol without a name has just seven words, and its name becomes empty.
    std::string name = w.size() > 7 ? w[7] : "";
    out.push_back(name + " " + w[1] + " " + w[2] + " " + w[3] + " " + w[4] + " " + w[5] + " " +
                  ndx);
  }
  // A copy may place the symbols in another order, so only the sorted sets are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Relocations without the r_info word (which holds a symbol index).
std::vector<std::string> relocation_summary(const std::string &path) {
  command_result r = run("llvm-readelf-19 -r -W " + path);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> out;
  std::string section;
  for (const std::string &line : lines_of(r.output)) {
    // The prefix is 20 characters long, so the section name starts at 20 and runs to the next
    // quote. It applies to the rows that follow until another heading is met.
    if (line.rfind("Relocation section '", 0) == 0) {
      section = line.substr(20, line.find('\'', 20) - 20);
      continue;
    }
    std::vector<std::string> w = words_of(line);
    if (w.size() < 3 || w[0] == "Offset") continue;
    // w[1] is the information word and is left out. Type, symbol and addend follow from w[2] on,
    // and the rows keep their order because the order of relocations can matter.
    std::string rest;
    for (size_t i = 2; i < w.size(); ++i)
      rest += " " + w[i];
    out.push_back(section + " " + w[0] + rest);
  }
  return out;
}

// The group listing with the section indices taken out.
std::string group_summary(const std::string &path) {
  command_result r = run("llvm-readelf-19 -g " + path);
  EXPECT_EQ(r.status, 0);
  std::string out;
  for (const std::string &line : lines_of(r.output)) {
    std::string l = line;
    // Each pass removes one opening bracket, so the loop ends. Brackets around a number vanish
    // with it, while "[_Z5twicei]" becomes "<_Z5twicei>", because a group's signature has to stay
    // comparable.
    for (size_t open; (open = l.find('[')) != std::string::npos;) {
      size_t close = l.find(']', open);
      std::string inside = l.substr(open + 1, close - open - 1);
      bool number = inside.find_first_not_of(" 0123456789") == std::string::npos;
      l = l.substr(0, open) + (number ? "" : "<" + inside + ">") + l.substr(close + 1);
    }
    out += l + "\n";
  }
  return out;
}

// A failing command marks the test as failed but still returns its output, so the comparison that
// follows can show what differs.
std::string command_output(const std::string &command) {
  command_result r = run(command);
  EXPECT_EQ(r.status, 0) << command;
  return r.output;
}

// The contents of the sections whose bytes a copy keeps unchanged.
std::map<std::string, std::string> contents_summary(const std::string &path) {
  std::map<std::string, std::string> out;
  for (const section_header_view &h : read_section_headers(path)) {
    // Groups and relocations hold section or symbol indices, which a copy may renumber; they are
    // compared through their own listings. SHT_NOBITS and empty sections have no bytes to dump.
    if (h.index == 0 || is_string_or_symbol_table(h.name) || h.type == SHT_GROUP ||
        h.type == SHT_RELA || h.type == SHT_REL || h.type == SHT_NOBITS || h.size == 0)
      continue;
    // The section name is quoted for the shell, and tail drops the first two lines of the listing.
    out[h.name] = command_output("llvm-readelf-19 -x '" + h.name + "' " + path + " | tail -n +3");
  }
  return out;
}

// The three lines left out depend on where the section header table lies and how many entries it
// has, which a copy may change.
std::string header_summary(const std::string &path) {
  std::string out;
  for (const std::string &line : lines_of(command_output("llvm-readelf-19 -h " + path)))
    if (line.find("Start of section headers") == std::string::npos &&
        line.find("Number of section headers") == std::string::npos &&
        line.find("Section header string table index") == std::string::npos)
      out += line + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Copies of compiler-made objects

struct copy_case {
  const char *name;
  const char *compile; // the compiler command without its output
  const char *source_name;
  const char *source;
};

// Chosen for the variety of what it produces: the inline function goes into a COMDAT group,
// per_thread into thread-local storage, zeroed into a section without contents, and external_value
// stays an undefined symbol.
const char *const cxx_source = R"(
__attribute__((noinline)) inline int twice(int x) { return 2 * x; }
static const char *greeting = "hello";
int counter = 3;
int zeroed[16];
thread_local int per_thread = 7;
extern int external_value;
int use(int v) {
  per_thread += v;
  zeroed[v & 15] = counter;
  return twice(v) + external_value + greeting[v];
}
)";

// Adds a weak definition and, through the struct, a type for the debug information to describe.
const char *const c_source = R"(
struct point { int x, y; };
static struct point origin;
__attribute__((weak)) int hook(void) { return 0; }
long scale(struct point *p, long k) { return (p->x + origin.y) * k + hook(); }
)";

class copy_round_trip : public ::testing::TestWithParam<copy_case> {};

// Compiles the source, copies the object through the library and compares the two files as
// llvm-readelf shows them. Using a separate reader means that a mistake made alike in the
// library's reading and writing is still noticed.
TEST_P(copy_round_trip, reads_back_the_same) {
  const copy_case &c = GetParam();
  temp_dir dir;
  std::string src = dir.write(c.source_name, c.source);
  std::string in = dir.path("in.o");
  std::string out = dir.path("out.o");
  // The compiler's messages are joined to the output so that a failed compile explains itself.
  command_result r = run(std::string(c.compile) + " -c " + src + " -o " + in + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;

  {
    file_handle ifile = open_object(in);
    ASSERT_NE(ifile, nullptr);
    // copy_object stores here which step failed, for the message below.
    std::string step;
    ASSERT_TRUE(copy_object(ifile.get(), out.c_str(), 0, &step))
        << step << ": " << zorv_error_message(zorv_get_error());
  }

  EXPECT_EQ(header_summary(out), header_summary(in));
  EXPECT_EQ(section_summary(out), section_summary(in));
  // Only the input is adjusted: there the compiler may leave NOTYPE in a thread-local section,
  // where the output already says TLS.
  EXPECT_EQ(symbol_summary(out), symbol_summary(in, true));
  EXPECT_EQ(relocation_summary(out), relocation_summary(in));
  EXPECT_EQ(group_summary(out), group_summary(in));
  EXPECT_EQ(command_output("llvm-readelf-19 -A " + out),
            command_output("llvm-readelf-19 -A " + in));
  EXPECT_EQ(contents_summary(out), contents_summary(in));

  // Locals first, and sh_info at the first global.
  std::vector<section_header_view> headers = read_section_headers(out);
  auto symtab = std::find_if(headers.begin(), headers.end(),
                             [](const section_header_view &h) { return h.type == SHT_SYMTAB; });
  ASSERT_NE(symtab, headers.end());
  // Row 0, the null symbol, is kept here and counts as LOCAL. A position in binds is therefore the
  // symbol's index in the table and can be compared with sh_info.
  std::vector<std::string> binds;
  for (const std::string &line : lines_of(command_output("llvm-readelf-19 -s -W " + out))) {
    std::vector<std::string> w = words_of(line);
    if (w.size() >= 5 && w[0].back() == ':' && w[0] != "Num:") binds.push_back(w[4]);
  }
  size_t first_global =
      std::find_if(binds.begin(), binds.end(), [](const std::string &b) { return b != "LOCAL"; }) -
      binds.begin();
  // ELF defines the symbol table's sh_info as one more than the index of the last local symbol,
  // which is the index of the first global.
  EXPECT_EQ(symtab->info, first_global);
  EXPECT_TRUE(std::all_of(binds.begin() + long(first_global), binds.end(),
                          [](const std::string &b) { return b != "LOCAL"; }));
}

// The option -fno-addrsig suppresses a table that clang would add and that refers to symbols by
// index. The targets cover 64-bit and 32-bit files, with groups and thread-local data in the first
// and debug information in the second.
INSTANTIATE_TEST_SUITE_P(
    compiler_objects, copy_round_trip,
    ::testing::Values(
        copy_case{"cxx_riscv64_groups_tls_attributes",
                  "clang++-19 --target=riscv64-linux-gnu -O1 -fno-addrsig", "t.cpp", cxx_source},
        copy_case{"c_riscv64_debug_info", "clang-19 --target=riscv64-linux-gnu -O1 -g -fno-addrsig",
                  "t.c", c_source},
        copy_case{"c_riscv32_bare",
                  "clang-19 --target=riscv32-unknown-elf -march=rv32imac -O2 -fno-addrsig", "t.c",
                  c_source}),
    [](const ::testing::TestParamInfo<copy_case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The symbol table of a file written without a link

// The symbols as llvm-readelf lists them, in table order: "name type bind
// visibility section value size".
std::vector<std::string> symbol_table_rows(const std::string &path) {
  // Unlike symbol_summary this keeps the table's order, since the order is part of what the tests
  // check.
  std::map<unsigned, std::string> names;
  for (const section_header_view &h : read_section_headers(path))
    names[h.index] = h.name;
  std::vector<std::string> out;
  for (const std::string &line : lines_of(command_output("llvm-readelf-19 -s -W " + path))) {
    std::vector<std::string> w = words_of(line);
    // Leaves out the headings and the null symbol at index 0, so the first string describes index
    // 1.
    if (w.size() < 7 || w[0].back() != ':' || w[0] == "Num:" || w[0] == "0:") continue;
    std::string ndx = w[6];
    if (ndx.find_first_not_of("0123456789") == std::string::npos)
      ndx = names[unsigned(std::stoul(ndx))];
    std::string name = w.size() > 7 ? w[7] : "-";
    // The listing gives values in hexadecimal. They are turned into decimal, so 0000000000000020
    // appears as 32, which makes the expected rows shorter.
    out.push_back(name + " " + w[3] + " " + w[4] + " " + w[5] + " " + ndx + " " +
                  std::to_string(std::stoull(w[1], nullptr, 16)) + " " + w[2]);
  }
  return out;
}

// Relies on the generic symbol being the first part of an elf_symbol. It may only be used on
// symbols that an ELF target made.
elf_symbol *as_elf(asymbol *sym) {
  return reinterpret_cast<elf_symbol *>(sym);
}

// Owns an output file together with the temporary directory it is written to. A test either calls
// close() and looks at the result, or leaves the closing to the destructor.
struct written_output {
  temp_dir dir;
  // Initialised from dir, so it has to be declared after it.
  std::string path = dir.path("out.o");
  built_output out;
  written_output(flagword flags = 0, const char *target = "elf64-littleriscv") {
    out.zfile = create_output(path, target, flags);
    EXPECT_NE(out.zfile, nullptr);
  }
  // Runs before the members are destroyed, so the file is closed while its directory still exists.
  ~written_output() {
    if (out.zfile != nullptr) zorv_close(out.zfile);
  }
  zorv *zfile() const { return out.zfile; }
  // The handle is cleared even when closing fails, so the destructor does not close it a second
  // time.
  bool close() {
    bool ok = zorv_close(out.zfile);
    out.zfile = nullptr;
    return ok;
  }
};

constexpr flagword code = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS;
constexpr flagword data = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;

// The symbols are added with locals and globals mixed. The writer has to move the locals to the
// front and otherwise keep the order given: l2 is added last but becomes the fourth entry, ahead
// of f.
TEST(elf_write, symbol_table_puts_locals_first_and_encodes_each_kind) {
  written_output w;
  built_output &o = w.out;
  asection *text = o.section(".text", code, 16, 2);
  asection *dat = o.section(".data", data, 16, 3);
  asection *tdata = o.section(".tdata", data | SEC_THREAD_LOCAL, 4, 2);
  dat->vma = 0x1000; // relocatable output: values stay section-relative

  o.symbol("a.c", zorv_abs_section_ptr, 0, SYM_FILE | SYM_LOCAL | SYM_DEBUGGING);
  asymbol *f = o.symbol("f", text, 0, SYM_GLOBAL | SYM_FUNCTION);
  as_elf(f)->internal_elf_sym.st_size = 12;
  o.symbol("l", dat, 4, SYM_LOCAL);
  // The section symbol is put into the table by hand here, with the flag that marks it as used.
  dat->symbol->flags |= SYM_SECTION_USED;
  o.symbols.push_back(dat->symbol);
  asymbol *weak = o.symbol("w", dat, 8, SYM_WEAK | SYM_OBJECT);
  // The visibility is taken from st_other, and the row for w shows it as HIDDEN.
  as_elf(weak)->internal_elf_sym.st_other = STV_HIDDEN;
  o.symbol("uw", zorv_und_section_ptr, 0, SYM_WEAK);
  // No binding flag at all: an undefined symbol is then written as GLOBAL, as something else has
  // to define it.
  o.symbol("u", zorv_und_section_ptr, 0, 0);
  // A size of 24 would round up to 32, but the alignment is capped at 16. The 6 bytes of c6 round
  // up to 8, and c40 brings its own 32.
  o.symbol("c24", zorv_com_section_ptr, 24, SYM_GLOBAL);
  o.symbol("c6", zorv_com_section_ptr, 6, SYM_GLOBAL | SYM_ELF_COMMON);
  asymbol *aligned = o.symbol("c40", zorv_com_section_ptr, 40, SYM_GLOBAL);
  as_elf(aligned)->internal_elf_sym.st_value = 32;
  // Has no thread-local flag of its own; the type TLS follows from its section.
  o.symbol("t", tdata, 0, SYM_GLOBAL);
  o.symbol("uq", dat, 12, SYM_UNIQUE);
  o.symbol("i", text, 8, SYM_GLOBAL | SYM_IFUNC);
  // Comes after the globals on purpose, to show that locals are moved forward.
  o.symbol("l2", text, 2, SYM_LOCAL);
  ASSERT_TRUE(o.set_symbols());
  ASSERT_TRUE(w.close()) << zorv_error_message(zorv_get_error());

  EXPECT_EQ(symbol_table_rows(w.path),
            (std::vector<std::string>{
                "a.c FILE LOCAL DEFAULT ABS 0 0",
                "l NOTYPE LOCAL DEFAULT .data 4 0",
                // No name of its own: the reader shows the section's.
                ".data SECTION LOCAL DEFAULT .data 0 0",
                "l2 NOTYPE LOCAL DEFAULT .text 2 0",
                "f FUNC GLOBAL DEFAULT .text 0 12",
                "w OBJECT WEAK HIDDEN .data 8 0",
                "uw NOTYPE WEAK DEFAULT UND 0 0",
                "u NOTYPE GLOBAL DEFAULT UND 0 0",
                // A common symbol's value is its alignment: 16 at most, else the
                // next power of two, unless the symbol carries its own.
                "c24 OBJECT GLOBAL DEFAULT COM 16 24",
                "c6 COMMON GLOBAL DEFAULT COM 8 6",
                "c40 OBJECT GLOBAL DEFAULT COM 32 40",
                "t TLS GLOBAL DEFAULT .tdata 0 0",
                "uq NOTYPE UNIQUE DEFAULT .data 12 0",
                "i IFUNC GLOBAL DEFAULT .text 8 0",
            }));
  std::vector<section_header_view> headers = read_section_headers(w.path);
  for (const section_header_view &h : headers)
    if (h.name == ".symtab") {
      // The null symbol and the four locals a.c, l, .data and l2 take the indices 0 to 4, so the
      // first global is 5.
      EXPECT_EQ(h.info, 5u);
      EXPECT_EQ(h.entsize, 24u);
      // Fourteen symbols and the null entry, at 24 bytes each in ELF64, make 360 bytes.
      EXPECT_EQ(h.size, 24u * 15);
    }
}

TEST(elf_write, common_symbols_of_a_converting_output_take_the_type_it_asks_for) {
  struct row {
    flagword file_flags;
    flagword symbol_flags;
    const char *type;
  };
  // With FILE_CONVERT_ELF_COMMON the file decides the type: COMMON if FILE_USE_ELF_STT_COMMON is
  // set as well, else OBJECT, even against the symbol's own flag. Without it SYM_ELF_COMMON on the
  // symbol decides, and a thread-local symbol becomes TLS.
  for (const row &r :
       {row{FILE_CONVERT_ELF_COMMON | FILE_USE_ELF_STT_COMMON, 0, "COMMON"},
        row{FILE_CONVERT_ELF_COMMON, SYM_ELF_COMMON, "OBJECT"}, row{0, SYM_ELF_COMMON, "COMMON"},
        row{0, 0, "OBJECT"}, row{0, SYM_THREAD_LOCAL, "TLS"}}) {
    written_output w(r.file_flags);
    w.out.symbol("c", zorv_com_section_ptr, 4, SYM_GLOBAL | r.symbol_flags);
    ASSERT_TRUE(w.out.set_symbols());
    ASSERT_TRUE(w.close());
    EXPECT_EQ(symbol_table_rows(w.path),
              std::vector<std::string>{std::string("c ") + r.type + " GLOBAL DEFAULT COM 4 4"})
        << r.file_flags << " " << r.symbol_flags;
  }
}

// Looks up indices in a file whose layout is computed but which has not been written. A lookup can
// succeed directly, through the output section of a foreign section symbol, or fail with a
// message.
TEST(elf_write, symbol_index_of_finds_symbols_and_section_symbols_standing_in) {
  message_capture messages;
  written_output w;
  built_output &o = w.out;
  asection *text = o.section(".text", code, 16, 2);
  asection *dat = o.section(".data", data, 16, 3);
  asymbol *f = o.symbol("f", text, 0, SYM_GLOBAL | SYM_FUNCTION);
  dat->symbol->flags |= SYM_SECTION_USED;
  o.symbols.push_back(dat->symbol);
  ASSERT_TRUE(o.set_symbols());
  // The symbol indices are assigned here, so the lookups have to come after it.
  ASSERT_TRUE(_zorv_elf_compute_file_layout(w.zfile(), nullptr));

  // The section symbol comes first (local), then f.
  asymbol *ref = f;
  EXPECT_EQ(_zorv_elf_symbol_index_of(w.zfile(), &ref), 2);
  ref = dat->symbol;
  EXPECT_EQ(_zorv_elf_symbol_index_of(w.zfile(), &ref), 1);

  // A section symbol of another file's section placed in .data stands for
  // .data's own.
  temp_dir other_dir;
  zorv *other = create_output(other_dir.path("in.o"), "elf64-littleriscv");
  ASSERT_NE(other, nullptr);
  asection *in_data = zorv_make_section_anyway_with_flags(other, ".data", data);
  // This link from the input section to .data is what lets the lookup find the symbol that stands
  // in.
  in_data->output_section = dat;
  asymbol *in_sym = in_data->symbol;
  // Zero means that no index is known yet, since index 0 belongs to the null symbol. The lookup
  // then stores what it finds, so udata.i is 1 afterwards.
  in_sym->udata.i = 0;
  EXPECT_EQ(_zorv_elf_symbol_index_of(w.zfile(), &in_sym), 1);
  EXPECT_EQ(in_sym->udata.i, 1u);

  // A symbol that is not in the table.
  asymbol *ghost = w.zfile()->target->make_empty_symbol(w.zfile());
  // Built after the table was set, with a section and flags that look ordinary, so its absence
  // from the table is the one reason for the failure.
  ghost->name = "ghost";
  ghost->section = text;
  ghost->flags = SYM_GLOBAL;
  zorv_clear_error();
  EXPECT_EQ(_zorv_elf_symbol_index_of(w.zfile(), &ghost), -1);
  EXPECT_EQ(zorv_get_error(), zorv_error_no_symbols);
  EXPECT_EQ(messages.messages(),
            std::vector<std::string>{w.path + ": symbol `ghost' required but not present"});
  // Closed last, because in_sym and its section belong to this file.
  zorv_close(other);
}

TEST(elf_write, symbols_standing_for_uncopied_tables_get_the_output_indices) {
  message_capture messages;
  written_output w;
  built_output &o = w.out;
  o.section(".text", code, 4, 2);
  struct row {
    const char *name;
    uint32_t shndx;
    const char *section;
  };
  // The first three values stand for tables that the writer creates itself, so they are translated
  // to wherever those tables end up in the output. The remaining rows come out as ABS.
  const row rows[] = {{"m_symtab", 0xffffff40, ".symtab"},     {"m_strtab", 0xffffff42, ".strtab"},
                      {"m_shstrtab", 0xffffff43, ".shstrtab"}, {"m_abs", SHN_ABS, "ABS"},
                      {"m_common", SHN_COMMON, "ABS"},         {"m_odd", 0xffffff50, "ABS"}};
  for (const row &r : rows) {
    asymbol *sym = o.symbol(r.name, zorv_abs_section_ptr, 0, SYM_LOCAL);
    // The symbol lies in the absolute section, and st_shndx alone carries the number that the
    // writer has to interpret.
    as_elf(sym)->internal_elf_sym.st_shndx = r.shndx;
  }
  ASSERT_TRUE(o.set_symbols());
  ASSERT_TRUE(w.close());
  std::vector<std::string> expected;
  for (const row &r : rows)
    expected.push_back(std::string(r.name) + " NOTYPE LOCAL DEFAULT " + r.section + " 0 0");
  EXPECT_EQ(symbol_table_rows(w.path), expected);
  // Only m_odd is reported. The message shows the low 16 bits of 0xffffff50, while SHN_ABS and
  // SHN_COMMON become ABS silently.
  EXPECT_EQ(
      messages.messages(),
      std::vector<std::string>{
          w.path + ": Unable to handle section index ff50 in ELF symbol.  Using ABS instead."});
}

// ---------------------------------------------------------------------------
// The file-header hooks

struct file_header_case {
  const char *name;
  const char *target;
  flagword flags;
  zorv_vma start;
  unsigned char elfclass;
  unsigned char data;
  uint16_t type;
  uint16_t machine;
  uint32_t ehsize;
  uint32_t shentsize;
};

class file_header : public ::testing::TestWithParam<file_header_case> {};

// Calls the header hook directly, without writing a file, and looks at the header in memory.
TEST_P(file_header, identification_type_machine_and_sizes) {
  const file_header_case &c = GetParam();
  written_output w(c.flags, c.target);
  // Has to come before the hook, which copies the start address into e_entry.
  zorv_set_start_address(w.zfile(), c.start);
  ASSERT_TRUE(_zorv_elf_default_init_file_header(w.zfile(), nullptr));
  const Elf_Internal_Ehdr *h = elf_elfheader(w.zfile());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(h->e_ident), 4), "\177ELF");
  EXPECT_EQ(h->e_ident[EI_CLASS], c.elfclass);
  EXPECT_EQ(h->e_ident[EI_DATA], c.data);
  EXPECT_EQ(h->e_ident[EI_VERSION], 1);
  EXPECT_EQ(h->e_ident[EI_OSABI], 0);
  EXPECT_EQ(h->e_type, c.type);
  EXPECT_EQ(h->e_machine, c.machine);
  EXPECT_EQ(h->e_version, 1u);
  EXPECT_EQ(h->e_ehsize, c.ehsize);
  EXPECT_EQ(h->e_shentsize, c.shentsize);
  EXPECT_EQ(h->e_entry, c.start);
  EXPECT_EQ(h->e_phnum, 0u);
  elf_object_data *t = elf_tdata(w.zfile());
  ASSERT_NE(t->output_part->shstrtab, nullptr);
  // Offset 0 of a string table is the empty name, so a nonzero value shows that the names of the
  // three tables were entered.
  EXPECT_NE(t->symtab_hdr.sh_name, 0u);
  EXPECT_NE(t->strtab_hdr.sh_name, 0u);
  EXPECT_NE(t->shstrtab_hdr.sh_name, 0u);
}

// The file flags choose the type: none gives ET_REL, FILE_EXEC gives ET_EXEC and FILE_DYNAMIC
// gives ET_DYN. A 32-bit file has an ELF header of 52 bytes and section headers of 40, against 64
// and 64 in a 64-bit one.
INSTANTIATE_TEST_SUITE_P(
    targets, file_header,
    ::testing::Values(file_header_case{"riscv64_relocatable", "elf64-littleriscv", 0, 0, ELFCLASS64,
                                       ELFDATA2LSB, ET_REL, EM_RISCV, 64, 64},
                      file_header_case{"riscv32_big_executable", "elf32-bigriscv",
                                       FILE_EXEC | FILE_D_PAGED, 0x10074, ELFCLASS32, ELFDATA2MSB,
                                       ET_EXEC, EM_RISCV, 52, 40},
                      file_header_case{"riscv64_shared", "elf64-littleriscv", FILE_DYNAMIC, 0x400,
                                       ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_RISCV, 64, 64},
                      file_header_case{"generic_any_machine", "elf64-little", 0, 0, ELFCLASS64,
                                       ELFDATA2LSB, ET_REL, EM_NONE, 64, 64}),
    [](const ::testing::TestParamInfo<file_header_case> &info) {
      return std::string(info.param.name);
    });

TEST(elf_write, a_pie_not_based_at_zero_becomes_an_executable) {
  struct row {
    zorv_link_output_type output;
    std::vector<zorv_vma> loads; // p_vaddr of the PT_LOAD headers
    uint16_t type;
  };
  // A position-independent executable stays ET_DYN when its first load address is 0. At 0x10000,
  // or without a PT_LOAD, it becomes ET_EXEC. A shared library keeps its type at the same address,
  // as the rule looks at the kind of link first.
  const row rows[] = {{zorv_link_output_pie, {0, 0x2000}, ET_DYN},
                      {zorv_link_output_pie, {0x10000, 0x12000}, ET_EXEC},
                      {zorv_link_output_pie, {}, ET_EXEC},
                      {zorv_link_output_shared, {0x10000}, ET_DYN}};
  for (const row &r : rows) {
    written_output w(FILE_DYNAMIC);
    elf_object_data *t = elf_tdata(w.zfile());
    t->elf_header.e_type = ET_DYN;
    std::vector<Elf_Internal_Phdr> phdrs;
    // Its address is 0. If it were counted, the second row would look based at zero and wrongly
    // stay ET_DYN.
    Elf_Internal_Phdr note{};
    note.p_type = PT_NOTE; // not a PT_LOAD: its address does not count
    phdrs.push_back(note);
    for (zorv_vma v : r.loads) {
      Elf_Internal_Phdr p{};
      p.p_type = PT_LOAD;
      p.p_vaddr = v;
      phdrs.push_back(p);
    }
    t->program_headers = phdrs.data();
    t->elf_header.e_phnum = uint32_t(phdrs.size());
    zorv_link_info info{};
    info.output_type = r.output;
    EXPECT_TRUE(_zorv_elf_default_modify_headers(w.zfile(), &info));
    EXPECT_EQ(t->elf_header.e_type, r.type) << r.loads.size();
    // The hook also has to accept a null link info, as when a file is written without a link.
    EXPECT_TRUE(_zorv_elf_default_modify_headers(w.zfile(), nullptr));
    // The headers are borrowed from the local vector, so the pointer and the count are reset
    // before the vector goes and before w closes the file.
    t->program_headers = nullptr;
    t->elf_header.e_phnum = 0;
  }
}

// A row gives the OSABI byte and the GNU features in use, then the outcome: success or not, the
// byte afterwards, and the messages.
struct osabi_case {
  const char *name;
  unsigned char osabi;
  unsigned features;
  bool ok;
  unsigned char result;
  std::vector<std::string> messages;
};

class final_write : public ::testing::TestWithParam<osabi_case> {};

// Features that need GNU semantics turn an unset OSABI into ELFOSABI_GNU. GNU and FreeBSD stay as
// they are, and another system's value makes the step fail and remains unchanged.
TEST_P(final_write, osabi_follows_the_gnu_features) {
  const osabi_case &c = GetParam();
  message_capture messages;
  written_output w;
  elf_object_data *t = elf_tdata(w.zfile());
  t->elf_header.e_ident[EI_OSABI] = c.osabi;
  t->gnu_osabi_features = c.features;
  zorv_clear_error();
  EXPECT_EQ(_zorv_elf_final_write_processing(w.zfile()), c.ok);
  EXPECT_EQ(t->elf_header.e_ident[EI_OSABI], c.result);
  EXPECT_EQ(messages.messages(), c.messages);
  if (!c.ok) EXPECT_EQ(zorv_get_error(), zorv_error_sorry);
  // Cleared before the destructor of w closes the file, so the refused features do not come up
  // again there.
  t->gnu_osabi_features = 0;
}

INSTANTIATE_TEST_SUITE_P(
    features, final_write,
    ::testing::Values(
        osabi_case{"none", 0, 0, true, 0, {}},
        osabi_case{"ifunc_makes_gnu", 0, elf_gnu_osabi_ifunc, true, ELFOSABI_GNU, {}},
        osabi_case{
            "freebsd_stays", ELFOSABI_FREEBSD, elf_gnu_osabi_unique, true, ELFOSABI_FREEBSD, {}},
        osabi_case{"gnu_stays", ELFOSABI_GNU, elf_gnu_osabi_retain, true, ELFOSABI_GNU, {}},
        osabi_case{"other_osabi_refuses",
                   6,
                   elf_gnu_osabi_mbind | elf_gnu_osabi_ifunc | elf_gnu_osabi_unique |
                       elf_gnu_osabi_retain,
                   false,
                   6,
                   {"GNU_MBIND section is supported only by GNU and FreeBSD targets",
                    "symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets",
                    "symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets",
                    "GNU_RETAIN section is supported only by GNU and FreeBSD targets"}},
        osabi_case{"other_osabi_without_features", 6, 0, true, 6, {}}),
    [](const ::testing::TestParamInfo<osabi_case> &info) { return std::string(info.param.name); });

// The z goes in right after the leading dot and the rest is copied, which the shortest name shows:
// ".d" becomes ".zd".
TEST(elf_write, zdebug_names) {
  written_output w;
  for (auto [in, out] : {std::pair{".debug_info", ".zdebug_info"},
                         std::pair{".debug_line", ".zdebug_line"}, std::pair{".d", ".zd"}}) {
    char *name = _zorv_elf_zdebug_name(w.zfile(), in);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, out);
  }
}

// ---------------------------------------------------------------------------
// Compressed debug sections of a link

struct compress_case {
  const char *name;
  flagword file_flags;
  bool compressible;
  zorv_size_type size;
  // The names expected in the finished file, which depend on whether and how the section was
  // compressed.
  const char *section;
  const char *relocations;
  bool compressed;
};

class compressed_debug : public ::testing::TestWithParam<compress_case> {};

// Follows a debug section through a link's output: the layout leaves its name and offset open, the
// contents are collected in memory, and the close compresses them, picks the name and places the
// section. Reading the file back has to give the original bytes.
TEST_P(compressed_debug, compressed_when_it_pays_and_named_by_its_form) {
  const compress_case &c = GetParam();
  written_output w(FILE_COMPRESS | c.file_flags);
  // Marks the file as the output of a linker, the case in which debug sections are deferred.
  w.zfile()->link_output = 1;
  asection *text = w.out.section(".text", code, 4, 2);
  asection *dbg = w.out.section(
      ".debug_line", SEC_HAS_CONTENTS | SEC_DEBUGGING | SEC_READONLY | SEC_RELOC, c.size);
  // One relocation makes the layout create a relocation section, whose name has to follow any
  // renaming of .debug_line.
  elf_section_data_of(dbg)->rela.count = 1;
  zorv_link_info info{};
  info.output_type = zorv_link_output_relocatable;
  ASSERT_TRUE(_zorv_elf_compute_file_layout(w.zfile(), &info));
  Elf_Internal_Shdr *hdr = &elf_section_data_of(dbg)->this_hdr;
  // Neither can be known yet: the name depends on the compressed form and the offset on the final
  // size. An ordinary section such as .text gets its offset at once.
  EXPECT_EQ(hdr->sh_name, elf_deferred_name);
  EXPECT_EQ(hdr->sh_offset, elf_deferred_offset);
  EXPECT_NE(header_of_text(text)->sh_offset, elf_deferred_offset);

  // The link writes the contents into the header's buffer.
  std::string bytes(c.size, '\0');
  // A fixed seed gives the same bytes in every run. The arithmetic is unsigned, so its overflow
  // wraps around and is well defined.
  unsigned seed = 12345;
  for (size_t i = 0; i < bytes.size(); ++i) {
    seed = seed * 1103515245 + 12345;
    // A repeated text of 13 characters shrinks well, while the pseudo-random bytes leave nothing
    // to gain, so those contents must be stored plain.
    bytes[i] = c.compressible ? "line program "[i % 13] : char(seed >> 16);
  }
  // The linker's part is played by hand: it provides the buffer for a deferred section. At least
  // one byte is requested, because malloc(0) may return null.
  hdr->contents = static_cast<zorv_byte *>(malloc(c.size == 0 ? 1 : c.size));
  if (c.size != 0) ASSERT_TRUE(zorv_set_section_contents(w.zfile(), dbg, bytes.data(), 0, c.size));
  ASSERT_TRUE(zorv_set_section_contents(w.zfile(), text, "\x13\0\0\0", 0, 4));
  // Kept aside because the header may no longer hold the pointer after the close, and the empty
  // case still has to free it.
  zorv_byte *buffer = hdr->contents;
  ASSERT_TRUE(w.close()) << zorv_error_message(zorv_get_error());
  if (c.size == 0) free(buffer); // nothing took it over

  std::vector<section_header_view> headers = read_section_headers(w.path);
  auto find = [&](const std::string &name) {
    return std::find_if(headers.begin(), headers.end(),
                        [&](const section_header_view &h) { return h.name == name; });
  };
  auto sec = find(c.section);
  ASSERT_NE(sec, headers.end()) << c.section;
  auto rel = find(c.relocations);
  ASSERT_NE(rel, headers.end()) << c.relocations;
  // The relocation section must point at the section by its index, whichever name that ended up
  // with.
  EXPECT_EQ(rel->info, sec->index);
  bool gabi = (c.file_flags & FILE_COMPRESS_GABI) != 0;
  // Only the gABI form sets SHF_COMPRESSED. The GNU form is recognised by its .zdebug name
  // instead.
  EXPECT_EQ((sec->flags & SHF_COMPRESSED) != 0, c.compressed && gabi);
  if (c.compressed) {
    EXPECT_LT(sec->size, c.size);
  } else {
    EXPECT_EQ(sec->size, c.size);
  }
  // Whatever the form, the contents read back as written.
  if (c.size != 0) {
    file_handle back = open_object(w.path);
    ASSERT_NE(back, nullptr);
    asection *s = zorv_get_section_by_name(back.get(), c.section);
    ASSERT_NE(s, nullptr);
    zorv_byte *got = nullptr;
    // Prepares the section for decompression before its contents are read. The result only has to
    // be true if the row expects a compressed section.
    ASSERT_TRUE(zorv_init_section_decompress_status(back.get(), s) || !c.compressed);
    ASSERT_TRUE(zorv_get_full_section_contents(back.get(), s, &got));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), c.size), bytes);
    // The read allocated this buffer and left it to the caller.
    free(got);
  }
}

INSTANTIATE_TEST_SUITE_P(forms, compressed_debug,
                         ::testing::Values(compress_case{"zlib_gnu_renames", 0, true, 4096,
                                                         ".zdebug_line", ".rela.zdebug_line", true},
                                           compress_case{"gabi_keeps_name", FILE_COMPRESS_GABI,
                                                         true, 4096, ".debug_line",
                                                         ".rela.debug_line", true},
                                           compress_case{"no_gain_stays_plain", 0, false, 4096,
                                                         ".debug_line", ".rela.debug_line", false},
                                           compress_case{"empty_stays_plain", 0, true, 0,
                                                         ".debug_line", ".rela.debug_line", false}),
                         [](const ::testing::TestParamInfo<compress_case> &info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The order of the last writes

std::vector<std::string> &write_order() {
  // A static inside a function, so that the note writers and the test share one list. The writers
  // receive nothing but the file and have no other way to pass results back.
  static std::vector<std::string> order;
  return order;
}

std::string path_of_output;

bool note_build_id(zorv *zfile) {
  // The headers are already in the file: the digest covers the finished file.
  zorv_flush(zfile);
  std::string bytes = read_file(path_of_output);
  // An ELF64 header is 64 bytes long and has e_shoff at offset 0x28. A nonzero byte there shows
  // that the header in the file, and not just the one in memory, already knows the section header
  // table.
  bool done = bytes.size() >= 64 && bytes.compare(0, 4, "\177ELF") == 0 &&
              elf_tdata(zfile)->elf_header.e_shoff != 0 && bytes[0x28] != 0;
  write_order().push_back(done ? "build-id after headers" : "build-id too early");
  return true;
}
bool note_package(zorv *) {
  write_order().push_back("package note");
  return true;
}
// Sets an error before it returns false, so the test can see that the close passes this error on.
bool refuse(zorv *) {
  zorv_set_error(zorv_error_bad_value);
  return false;
}

TEST(elf_write, build_id_and_package_notes_are_written_last) {
  written_output w;
  path_of_output = w.path;
  w.out.section(".text", code, 4, 2);
  elf_output_data *out = elf_tdata(w.zfile())->output_part;
  // Both writers are called from within the close, after which write_order holds the sequence.
  out->build_id_writer = note_build_id;
  out->package_note_writer = note_package;
  write_order().clear();
  ASSERT_TRUE(w.close());
  EXPECT_EQ(write_order(), (std::vector<std::string>{"build-id after headers", "package note"}));

  // A writer's failure fails the close.
  written_output w2;
  w2.out.section(".text", code, 4, 2);
  elf_tdata(w2.zfile())->output_part->package_note_writer = refuse;
  EXPECT_FALSE(w2.close());
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
}

// What the checksum of the finished file was fed, one string per piece.
std::vector<std::string> &summed_pieces() {
  static std::vector<std::string> pieces;
  return pieces;
}

// Installed as a build-id writer, so it runs during the close, when the file is complete. Each
// piece handed to keep is copied, with its length because the bytes may contain zeros.
bool sum_output(zorv *zfile) {
  auto keep = [](const void *bytes, size_t length, void *) {
    summed_pieces().emplace_back(static_cast<const char *>(bytes), length);
  };
  return get_elf_backend_data(zfile)->s->checksum_contents(zfile, keep, nullptr);
}

// Sections read back from the file go through one buffer that grows: each
// is summed with its own bytes and size, whether it is larger or smaller
// than the ones before it.
TEST(elf_write, checksum_reads_each_section_back_whole) {
  written_output w;
  // Large and small sizes alternate, so the buffer has to grow at 70000 and then serve 30 bytes
  // without passing on what the larger section left behind.
  const std::vector<std::pair<const char *, size_t>> sizes = {
      {".text", 100}, {".data", 70000}, {".rodata", 30}, {".sdata", 5000}, {".tdata", 70000}};
  std::vector<asection *> sections;
  for (auto &[name, size] : sizes)
    sections.push_back(w.out.section(name, data, size, 2));
  // The first contents set begin the output: every section exists by then.
  std::vector<std::string> contents;
  for (asection *sec : sections) {
    ASSERT_NE(sec, nullptr);
    std::string bytes(sec->size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = char(contents.size() * 37 + i * 7 + (i >> 8));
    ASSERT_TRUE(zorv_set_section_contents(w.zfile(), sec, bytes.data(), 0, sec->size));
    contents.push_back(bytes);
  }
  elf_tdata(w.zfile())->output_part->build_id_writer = sum_output;
  summed_pieces().clear();
  ASSERT_TRUE(w.close()) << zorv_error_message(zorv_get_error());
  std::vector<std::string> found;
  // Headers and tables are summed as well. Only pieces equal to one section's full contents are
  // kept, and these must appear in the order of the sections.
  for (const std::string &piece : summed_pieces())
    if (std::find(contents.begin(), contents.end(), piece) != contents.end())
      found.push_back(piece);
  // Compared with EXPECT_TRUE, as a failing EXPECT_EQ would print the contents, about 145000
  // bytes.
  EXPECT_TRUE(found == contents) << found.size() << " of " << contents.size() << " found";
}

// The finished file is summed through views of its pages a piece at a
// time: a section larger than a piece, starting off a page boundary, is fed
// in pieces that follow one another and together are exactly its bytes.
TEST(elf_write, checksum_of_a_section_larger_than_a_view_piece_is_its_bytes_in_order) {
  written_output w;
  // Two times 1 MiB and 12345 bytes more, 2109497 in all, so the last piece is a short one.
  const size_t big = (size_t(1) << 20) * 2 + 12345;
  asection *small = w.out.section(".text", code, 4, 2);
  // Alignment 2^0 lets the section follow the four bytes of .text directly instead of moving to a
  // rounder offset.
  asection *large = w.out.section(".data", data, big, 0);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  ASSERT_TRUE(zorv_set_section_contents(w.zfile(), small, "\x13\0\0\0", 0, 4));
  std::string bytes(big, '\0');
  for (size_t i = 0; i < big; ++i)
    bytes[i] = char(i * 131 + (i >> 12));
  ASSERT_TRUE(zorv_set_section_contents(w.zfile(), large, bytes.data(), 0, big));
  // Placed once contents are set; the section goes with the close.
  EXPECT_NE(large->filepos % 4096, 0);
  elf_tdata(w.zfile())->output_part->build_id_writer = sum_output;
  summed_pieces().clear();
  ASSERT_TRUE(w.close()) << zorv_error_message(zorv_get_error());
  std::string all;
  size_t pieces_of_large = 0;
  for (const std::string &piece : summed_pieces()) {
    all += piece;
    // The limit is the size of the remainder: two pieces of 1 MiB and one of 12345 bytes count,
    // while headers and other small pieces do not.
    pieces_of_large += piece.size() >= 12345;
  }
  EXPECT_EQ(pieces_of_large, 3u);
  // Finding the bytes as one run in the joined pieces shows that they came in order, with nothing
  // in between.
  EXPECT_NE(all.find(bytes), std::string::npos);
}

// With no section or symbol added, the null entry and .shstrtab remain, which holds the section
// names. Standard error is captured too, so a warning from the reader fails the test.
TEST(elf_write, a_header_only_write_of_an_empty_object_is_valid) {
  written_output w;
  ASSERT_TRUE(w.close());
  command_result r = run("llvm-readelf-19 -h -S " + w.path + " 2>&1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
  std::vector<section_header_view> headers = read_section_headers(w.path);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].name, ".shstrtab");
  EXPECT_EQ(headers[1].type, SHT_STRTAB);
}

} // namespace
