/*
 * These tests assemble .stab and .stabstr bytes in memory, hang them on a test file as sections
 * and check the source file, function and line that _zorv_stab_find_nearest_line reports for an
 * address. stabs_builder collects the bytes, stabs_file keeps its own copy and points the sections
 * at it, and lookup runs one query and packs the answer into a line_result. The info pointer in
 * stabs_file carries what one lookup learned to the next and is released when the object goes
 * away. The relocation tests feed entries through the static members of fake_relocs, which must be
 * filled in before the first lookup on a file.
 */
#include "objfile/core/zorv.h"

#include "section_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace section_fixture;

namespace {

constexpr uint8_t n_fun = 0x24, n_sline = 0x44, n_dsline = 0x46, n_bsline = 0x48, n_so = 0x64,
                  n_sol = 0x84;

// Builds .stab and .stabstr contents unit by unit, in either byte order.
struct stabs_builder {
  bool big_endian;
  std::vector<uint8_t> stab, str;
  size_t unit_base = 0;
  // SIZE_MAX means that no unit has been started, which makes end_unit do nothing.
  size_t unit_header = SIZE_MAX;

  explicit stabs_builder(bool big) : big_endian(big) {}

  // Overwrites bytes that must already exist in v. The low bytes of value are kept, so 0x100 in
  // four bytes becomes 00 00 01 00 in big-endian order and 00 01 00 00 in little-endian order.
  void put(std::vector<uint8_t> &v, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
      v[at + size_t(i)] = uint8_t(value >> (8 * (big_endian ? bytes - 1 - i : i)));
  }
  // Appends one 12-byte entry: string index at 0, type at 4, a zero byte at 5, desc at 6 and value
  // at 8. The vector grows first because put never extends it.
  void entry(uint8_t type, uint32_t strx, uint16_t desc, uint32_t value) {
    size_t at = stab.size();
    stab.resize(at + 12);
    put(stab, at, strx, 4);
    stab[at + 4] = type;
    stab[at + 5] = 0;
    put(stab, at + 6, desc, 2);
    put(stab, at + 8, value, 4);
  }
  // A compilation unit: a type-0 entry whose value is the size of the
  // unit's strings, which start with an empty name.
  void begin_unit() {
    // The previous unit must be closed before unit_base moves, since its string size is measured
    // from the old base.
    end_unit();
    unit_base = str.size();
    str.push_back(0);
    // The header's offset is noted before entry appends it. Its value stays 0 until end_unit knows
    // how long the strings became.
    unit_header = stab.size();
    entry(0, 0, 0, 0);
  }
  // Patches the string size into the open unit's header. Calling it twice is harmless, but the
  // last unit needs an explicit call because no begin_unit follows to close it.
  void end_unit() {
    if (unit_header != SIZE_MAX) put(stab, unit_header + 8, str.size() - unit_base, 4);
  }
  void add(uint8_t type, const std::string &name, uint16_t desc, uint32_t value) {
    uint32_t strx = 0;
    if (!name.empty()) {
      // Indexes count from the start of the unit's own strings, so the first name in each unit
      // gets 1. An empty name keeps index 0, the NUL that begin_unit stored.
      strx = uint32_t(str.size() - unit_base);
      str.insert(str.end(), name.begin(), name.end());
      str.push_back(0);
    }
    entry(type, strx, desc, value);
  }
};

// Two units: main.c (in /src/, with functions and an included file) and a
// file without functions; then lib.c with its own block of strings.
stabs_builder sample_stabs(bool big_endian) {
  stabs_builder b(big_endian);
  b.begin_unit();
  // A name ending in a slash is the directory for the file name that follows; the lookups expect
  // the two joined as /src/main.c.
  b.add(n_so, "/src/", 0, 0x100);
  b.add(n_so, "main.c", 0, 0x100);
  b.add(n_fun, "main:F(0,1)", 0, 0x100);
  b.add(n_sline, "", 10, 0);
  // Inside a function, line values count from the function's start, so 8 here stands for 0x108.
  b.add(n_sline, "", 11, 8);
  b.add(n_sol, "inc.h", 0, 0x110);
  b.add(n_dsline, "", 3, 0x10);
  b.add(n_sol, "main.c", 0, 0x118); // back in the main file
  b.add(n_sline, "", 4, 0x18);
  b.add(n_fun, "helper:f(0,1)", 0, 0x200);
  b.add(n_sline, "", 20, 0);
  b.add(n_bsline, "", 21, 4);
  // An N_SO with an empty name ends the file at its value. Addresses up to 0x2ff therefore still
  // belong to helper.
  b.add(n_so, "", 0, 0x300);
  b.add(n_so, "nofunc.c", 0, 0x400);
  // No function is open here, so the line value is the whole address 0x400 and not an offset.
  b.add(n_sline, "", 7, 0x400);
  b.add(n_sline, "", 8, 0x408);
  b.add(n_so, "", 0, 0x410);
  b.begin_unit();
  b.add(n_so, "lib.c", 0, 0x500);
  b.add(n_fun, "util:F1", 0, 0x500);
  b.add(n_sline, "", 30, 0);
  b.add(n_sline, "", 31, 6);
  b.add(n_so, "", 0, 0x520);
  b.end_unit();
  return b;
}

// A file whose stab sections hold the builder's bytes in memory.
struct stabs_file {
  file_handle file;
  std::vector<uint8_t> stab, str;
  asection *text;
  void *info = nullptr;

  stabs_file(const zorv_target *target, const stabs_builder &b, const char *stab_name = ".stab",
             const char *str_name = ".stabstr")
      : file(new_file(target, read_direction)), stab(b.stab), str(b.str) {
    add_section(stab_name, stab);
    add_section(str_name, str);
    text = zorv_make_section_with_flags(file.get(), ".text", SEC_CODE | SEC_HAS_CONTENTS);
  }
  // The destructor body runs before the members are destroyed, so the file and the section bytes
  // still exist during the cleanup.
  ~stabs_file() { _zorv_stab_cleanup(file.get(), info); }
  // The section points straight into bytes, so the vector must outlive the file's use of it and
  // must not be resized afterwards. This is why the members are passed and not the builder's
  // vectors.
  void add_section(const char *name, std::vector<uint8_t> &bytes) {
    asection *s = zorv_make_section_with_flags(file.get(), name, SEC_HAS_CONTENTS | SEC_IN_MEMORY);
    s->contents = bytes.data();
    s->size = bytes.size();
  }
};

// ok is the return value of the call, while found is its separate output flag: a lookup can
// succeed and still find nothing.
struct line_result {
  bool ok, found;
  std::string file, function;
  unsigned line;
  bool operator==(const line_result &) const = default;
};

std::ostream &operator<<(std::ostream &os, const line_result &r) {
  return os << "{ok " << r.ok << ", found " << r.found << ", " << r.file << ", " << r.function
            << ", line " << r.line << "}";
}

// The outputs start with values no test expects, so one that the lookup fails to set shows up as
// "junk", 99 or a wrong found. Null names become "(null)" to make them comparable.
line_result lookup(zorv *zfile, asection *sec, zorv_vma offset, void **info,
                   asymbol **symbols = nullptr) {
  bool found = true;
  const char *file = "junk";
  const char *function = "junk";
  unsigned line = 99;
  bool ok = _zorv_stab_find_nearest_line(zfile, symbols, sec, offset, &found, &file, &function,
                                         &line, info);
  return {ok, found, file ? file : "(null)", function ? function : "(null)", line};
}

// The address looked up is vma plus offset, so the pairs 0 and 0x108, and 0x100 and 0x8, must give
// the same answer.
struct lookup_case {
  zorv_vma vma, offset;
  line_result want;
};

const lookup_case sample_cases[] = {
    {0, 0x100, {true, true, "/src/main.c", "main", 10}},
    {0, 0x107, {true, true, "/src/main.c", "main", 10}},
    {0, 0x108, {true, true, "/src/main.c", "main", 11}}, // the function's 0x100 plus 8
    {0x100, 0x8, {true, true, "/src/main.c", "main", 11}},
    {0, 0x10c, {true, true, "/src/main.c", "main", 11}},
    {0, 0x112, {true, true, "/src/inc.h", "main", 3}},
    {0, 0x11a, {true, true, "/src/main.c", "main", 4}},
    {0, 0x200, {true, true, "/src/main.c", "helper", 20}},
    {0, 0x2ff, {true, true, "/src/main.c", "helper", 21}},
    {0, 0x404, {true, true, "nofunc.c", "(null)", 7}},
    {0, 0x40c, {true, true, "nofunc.c", "(null)", 8}},
    {0, 0x504, {true, true, "lib.c", "util", 30}},
    {0, 0x50a, {true, true, "lib.c", "util", 31}},
    {0, 0x50, {true, false, "test.o", "(null)", 0}},
};

TEST(Stabs, LineLookupBothByteOrders) {
  for (bool big : {false, true}) {
    static zorv_target targets[2] = {make_target(false), make_target(true)};
    stabs_builder b = sample_stabs(big);
    for (const lookup_case &c : sample_cases) {
      // A new file for each case starts with a null info, so no answer can come from an earlier
      // lookup.
      stabs_file sf(&targets[big], b);
      sf.text->vma = c.vma;
      EXPECT_EQ(lookup(sf.file.get(), sf.text, c.offset, &sf.info), c.want)
          << (big ? "big" : "little") << " " << std::hex << c.vma << "+" << c.offset;
    }
  }
}

TEST(Stabs, CachedLookupsAgreeWithFreshOnes) {
  static zorv_target target = make_target();
  stabs_builder b = sample_stabs(false);
  stabs_file shared(&target, b);
  // The order mixes repeats, steps backwards, jumps between units and a miss at 0x50, so that
  // remembered state from one lookup would spoil the next if it were reused wrongly.
  const zorv_vma offsets[] = {0x100, 0x104, 0x108, 0x10c, 0x112, 0x11a, 0x10c, 0x100, 0x204,
                              0x200, 0x404, 0x50,  0x40c, 0x108, 0x112, 0x50a, 0x504, 0x11a};
  for (zorv_vma offset : offsets) {
    stabs_file fresh(&target, b);
    EXPECT_EQ(lookup(shared.file.get(), shared.text, offset, &shared.info),
              lookup(fresh.file.get(), fresh.text, offset, &fresh.info))
        << std::hex << offset;
  }
}

TEST(Stabs, AlternativeSectionNamesAndMissingSections) {
  static zorv_target target = make_target();
  stabs_builder b = sample_stabs(false);
  {
    stabs_file sf(&target, b, "$GDB_SYMBOLS$", "$GDB_STRINGS$");
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0x108, &sf.info),
              (line_result{true, true, "/src/main.c", "main", 11}));
  }
  {
    stabs_file sf(&target, b, ".stab", "$GDB_STRINGS$"); // not a pair
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0x108, &sf.info),
              (line_result{true, false, "test.o", "(null)", 0}));
    EXPECT_NE(sf.info, nullptr); // later calls return at once
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0x108, &sf.info),
              (line_result{true, false, "test.o", "(null)", 0}));
  }
  {
    stabs_builder only_lines(false);
    only_lines.begin_unit();
    // The unit has neither a file entry nor a function to which this line could belong.
    only_lines.add(n_sline, "", 1, 0);
    only_lines.end_unit();
    stabs_file sf(&target, only_lines); // nothing to index
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0, &sf.info),
              (line_result{true, false, "test.o", "(null)", 0}));
  }
}

TEST(Stabs, HostileStabsStayInBounds) {
  static zorv_target target = make_target();
  stabs_builder b(false);
  b.str = {0, 'd', 'i', 'r', '/', 'x'}; // strings without a final NUL
  b.entry(0, 0, 0, 0xffffffff);         // a unit claiming more strings than exist
  b.entry(n_so, 1, 0, 0x100);
  b.entry(n_so, 0x7fffffff, 0, 0x100); // file name far outside the strings
  b.entry(n_fun, 0xfffffff0, 0, 0x100);
  b.entry(n_sline, 0, 5, 0);
  b.entry(0, 0, 0, 0); // would move past the strings: ignored
  b.entry(n_fun, 1, 0, 0x200);
  b.entry(n_sline, 0, 6, 0);
  // Eight whole entries take 96 bytes; the five added here make 101, which is not a multiple of
  // 12.
  b.stab.resize(b.stab.size() + 5); // and a partial last entry
  stabs_file sf(&target, b);
  EXPECT_EQ(lookup(sf.file.get(), sf.text, 0x100, &sf.info),
            (line_result{true, true, "(null)", "(null)", 5}));
  line_result second = lookup(sf.file.get(), sf.text, 0x200, &sf.info);
  EXPECT_TRUE(second.found);
  EXPECT_EQ(second.line, 6u);
  // Index 1 starts at "dir/x", yet the expected name lacks the x: the last string byte gives way
  // to the terminator.
  EXPECT_EQ(second.function, "dir/"); // the first unit's strings stay in force
}

// One relocation of the test's choice against the .stab section.
struct fake_relocs {
  static inline reloc_howto_type howto;
  static inline asection symsec;
  static inline asymbol sym;
  // A relocation refers to its symbol through a pointer to a symbol pointer, so that pointer needs
  // storage of its own.
  static inline asymbol *symp = &sym;
  static inline arelent rel;
  static inline long count = 1;
  // The extra slot is for the null pointer that canonicalize writes after the last relocation.
  static long upper_bound(zorv *, asection *) { return (count + 1) * long(sizeof(arelent *)); }
  static long canonicalize(zorv *, asection *, arelent **out, asymbol **) {
    for (long i = 0; i < count; i++)
      out[i] = &rel;
    out[count] = nullptr;
    return count;
  }
};

// A plain 32-bit absolute relocation; the zeroed fields mean no shift, bit position 0 and not
// pc-relative. UnsupportedRelocations spoils one property at a time.
reloc_howto_type abs32_howto() {
  reloc_howto_type h{};
  h.size = 4;
  h.bitsize = 32;
  h.src_mask = 0xffffffff;
  h.dst_mask = 0xffffffff;
  h.name = "ABS32";
  return h;
}

TEST(Stabs, RelocatableFileIsRelocatedFirst) {
  static zorv_target target = make_target();
  target.reloc_upper_bound = fake_relocs::upper_bound;
  target.canonicalize_reloc = fake_relocs::canonicalize;
  stabs_builder b = sample_stabs(false);
  // helper's N_FUN is the eleventh entry; its value word is at offset 8.
  const zorv_size_type helper_value = 10 * 12 + 8;
  // Guards the hand-counted index: if sample_stabs gains or loses an entry before helper, the test
  // stops here.
  ASSERT_EQ(b.stab[10 * 12 + 4], n_fun);

  fake_relocs::howto = abs32_howto();
  fake_relocs::symsec = {};
  fake_relocs::symsec.vma = 0x800;
  fake_relocs::sym = {};
  fake_relocs::sym.section = &fake_relocs::symsec;
  fake_relocs::sym.value = 0x40;
  fake_relocs::rel = {&fake_relocs::symp, helper_value, 0x10, &fake_relocs::howto};
  {
    stabs_file sf(&target, b);
    sf.file->flags |= FILE_HAS_RELOCS;
    // 0x200 + 0x40 + 0x800 + 0x10
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0xa54, &sf.info),
              (line_result{true, true, "/src/main.c", "helper", 21}));
    // main now reaches up to nofunc.c.
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0x200, &sf.info),
              (line_result{true, true, "/src/main.c", "main", 4}));
  }
  {
    // The same stabs in a file that is not relocatable are taken as they are.
    stabs_file sf(&target, b);
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0x204, &sf.info),
              (line_result{true, true, "/src/main.c", "helper", 21}));
  }
  {
    // A relocation that changes nothing is skipped, whatever it looks like.
    fake_relocs::howto = abs32_howto();
    fake_relocs::howto.dst_mask = 0;
    // A pc-relative relocation is refused in UnsupportedRelocations, so success here shows that
    // the zero mask is considered first.
    fake_relocs::howto.pc_relative = 1;
    stabs_file sf(&target, b);
    sf.file->flags |= FILE_HAS_RELOCS;
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0x204, &sf.info),
              (line_result{true, true, "/src/main.c", "helper", 21}));
  }
}

TEST(Stabs, UnsupportedRelocations) {
  static zorv_target target = make_target();
  target.reloc_upper_bound = fake_relocs::upper_bound;
  target.canonicalize_reloc = fake_relocs::canonicalize;
  stabs_builder b = sample_stabs(false);
  // The value word of the last entry is the highest place where four bytes still fit, so moving
  // the address up by one runs past the end.
  const zorv_size_type last_word = b.stab.size() - 4;

  struct row {
    const char *what;
    void (*change)(reloc_howto_type &, arelent &);
  };
  const row rows[] = {
      {"pc-relative", [](reloc_howto_type &h, arelent &) { h.pc_relative = 1; }},
      {"16-bit", [](reloc_howto_type &h, arelent &) { h.size = 2; }},
      {"narrow value", [](reloc_howto_type &h, arelent &) { h.bitsize = 16; }},
      {"shifted", [](reloc_howto_type &h, arelent &) { h.rightshift = 2; }},
      {"not at bit 0", [](reloc_howto_type &h, arelent &) { h.bitpos = 1; }},
      {"partial mask", [](reloc_howto_type &h, arelent &) { h.dst_mask = 0xffff; }},
      {"past the stabs", [](reloc_howto_type &, arelent &r) { r.address += 1; }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The howto, symbol and relocation are shared statics, so each row rebuilds them before its
    // single change.
    fake_relocs::howto = abs32_howto();
    fake_relocs::sym = {};
    fake_relocs::rel = {&fake_relocs::symp, last_word, 0, &fake_relocs::howto};
    r.change(fake_relocs::howto, fake_relocs::rel);
    message_capture messages;
    stabs_file sf(&target, b);
    sf.file->flags |= FILE_HAS_RELOCS;
    zorv_set_error(zorv_error_none);
    // The first lookup reports the failure; the second, using the info it left behind, is an
    // ordinary miss that returns true.
    line_result first = lookup(sf.file.get(), sf.text, 0x100, &sf.info);
    EXPECT_FALSE(first.ok);
    EXPECT_FALSE(first.found);
    EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
    EXPECT_EQ(messages.formats, (std::vector<std::string>{"unsupported .stab relocation"}));
    // The file now counts as having no stabs.
    EXPECT_EQ(lookup(sf.file.get(), sf.text, 0x100, &sf.info),
              (line_result{true, false, "test.o", "(null)", 0}));
  }

  // The last word itself may be relocated.
  fake_relocs::howto = abs32_howto();
  // The last row moved the address by one, so the relocation is set up again.
  fake_relocs::rel = {&fake_relocs::symp, last_word, 0, &fake_relocs::howto};
  stabs_file sf(&target, b);
  sf.file->flags |= FILE_HAS_RELOCS;
  EXPECT_TRUE(lookup(sf.file.get(), sf.text, 0x100, &sf.info).ok);
}

} // namespace
