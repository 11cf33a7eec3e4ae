#include "objfile/core/dwarf2.h"
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "objfile/elf/elf-target.h"

#include "../elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace elf_fixture;

namespace {

// An object compiled or assembled at test time, opened with its symbols.
struct object {
  temp_dir dir;
  file_handle file;
  asymbol **syms = nullptr;

  bool compile(const std::string &source, const std::string &flags, const char *lang = "c") {
    std::string src = dir.write(std::string("t.") + lang, source);
    std::string out = dir.path("t.o");
    command_result r =
        run("clang-19 --target=riscv64-linux-gnu -c " + flags + " " + src + " -o " + out + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return open(out);
  }
  bool assemble(const std::string &source) {
    std::string src = dir.write("t.s", source);
    std::string out = dir.path("t.o");
    command_result r =
        run("llvm-mc-19 -triple=riscv64 -filetype=obj " + src + " -o " + out + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return open(out);
  }
  bool open(const std::string &path) {
    file = open_object(path);
    if (!file) return false;
    if (!zorv_generic_link_read_symbols(file.get())) return false;
    syms = file->outsymbols;
    return true;
  }
  asymbol *symbol(const char *name) const {
    for (asymbol **s = syms; *s; ++s)
      if (strcmp((*s)->name, name) == 0) return *s;
    return nullptr;
  }
};

struct answer {
  int found = 0;
  std::string file;
  std::string function;
  unsigned line = 0;
};

std::string basename_of(const char *path) {
  if (!path) return "";
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

answer nearest(object &o, asection *sec, zorv_vma offset) {
  answer a;
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0, discriminator = 0;
  a.found = _zorv_dwarf2_find_nearest_line(o.file.get(), o.syms, nullptr, sec, offset, &file,
                                           &function, &line, &discriminator, dwarf_debug_sections,
                                           &elf_tdata(o.file.get())->dwarf2_info);
  a.file = basename_of(file);
  a.function = function ? function : "";
  a.line = line;
  return a;
}

answer nearest_at(object &o, const char *name, zorv_vma delta = 0) {
  asymbol *s = o.symbol(name);
  EXPECT_NE(s, nullptr) << name;
  if (!s) return {};
  return nearest(o, s->section, s->value + delta);
}

const char *const program = R"(int counter = 5;
static int bump(int x) {
  return x + counter;
}
int twice(int x) {
  int y = bump(x);
  return y * 2;
}
int main(void) {
  return twice(3);
}
)";

struct build_case {
  const char *name;
  const char *flags;
};

class DwarfObjects : public ::testing::TestWithParam<build_case> {};

// Every function of unoptimised objects of each DWARF version, with one or
// several code sections, is found with its file, its first line and its
// name; the temporary section addresses are gone after the call.
TEST_P(DwarfObjects, FunctionsHaveTheirFileLineAndName) {
  object o;
  ASSERT_TRUE(o.compile(program, GetParam().flags));
  struct {
    const char *function;
    unsigned line;
  } const cases[] = {{"bump", 2}, {"twice", 5}, {"main", 9}};
  message_capture capture;
  for (const auto &c : cases) {
    answer a = nearest_at(o, c.function);
    EXPECT_EQ(a.found, 1) << c.function;
    EXPECT_EQ(a.file, "t.c") << c.function;
    EXPECT_EQ(a.function, c.function);
    EXPECT_EQ(a.line, c.line) << c.function;
  }
  // An address inside a body maps to the body's line.
  answer a = nearest_at(o, "twice", 8);
  EXPECT_GE(a.line, 5u);
  EXPECT_LE(a.line, 7u);
  EXPECT_EQ(a.function, "twice");
  for (asection *s = o.file->sections; s; s = s->next)
    EXPECT_EQ(s->vma, 0u) << s->name;
  EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
}

// A data symbol in a non-code section is looked up by symbol: the answer is
// the variable's declaration line.
TEST_P(DwarfObjects, DataSymbolsGetTheirDeclarationLine) {
  object o;
  ASSERT_TRUE(o.compile(program, GetParam().flags));
  answer a = nearest_at(o, "counter");
  EXPECT_EQ(a.found, 1);
  EXPECT_EQ(a.file, "t.c");
  EXPECT_EQ(a.line, 1u);
}

// Lookups by symbol give the same answers before and after the switch to
// name tables (on the 101st such lookup).
TEST_P(DwarfObjects, LookupsBySymbolAreStableAcrossTheSwitchToNameTables) {
  object o;
  ASSERT_TRUE(o.compile(program, GetParam().flags));
  struct {
    const char *name;
    unsigned line;
  } const cases[] = {{"twice", 5}, {"main", 9}, {"counter", 1}};
  message_capture capture;
  for (int round = 0; round < 60; ++round)
    for (const auto &c : cases) {
      asymbol *s = o.symbol(c.name);
      ASSERT_NE(s, nullptr);
      const char *file = nullptr;
      unsigned line = 0;
      EXPECT_EQ(_zorv_dwarf2_find_nearest_line(o.file.get(), o.syms, s, nullptr, 0, &file, nullptr,
                                               &line, nullptr, dwarf_debug_sections,
                                               &elf_tdata(o.file.get())->dwarf2_info),
                1)
          << c.name << " round " << round;
      EXPECT_EQ(basename_of(file), "t.c") << c.name << " round " << round;
      EXPECT_EQ(line, c.line) << c.name << " round " << round;
    }
  EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
}

// A linked program: addresses are the final ones, nothing is placed, and
// DWARF and symbol addresses agree (no bias).
TEST_P(DwarfObjects, LinkedProgramsAnswerAtFinalAddresses) {
  object o;
  ASSERT_TRUE(o.compile(program, GetParam().flags));
  // The link editor of this build sits two levels above the test binary.
  std::filesystem::path qk =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / ".." / "qk";
  if (!std::filesystem::exists(qk)) GTEST_SKIP() << "qk is not built";
  std::string exe = o.dir.path("prog");
  command_result r = run(qk.string() + " -e main -o " + exe + " " + o.dir.path("t.o") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  object linked;
  ASSERT_TRUE(linked.open(exe));
  answer a = nearest_at(linked, "twice");
  EXPECT_EQ(a.found, 1);
  EXPECT_EQ(a.file, "t.c");
  EXPECT_EQ(a.function, "twice");
  EXPECT_EQ(a.line, 5u);
  EXPECT_EQ(_zorv_dwarf2_find_symbol_bias(linked.syms, &elf_tdata(linked.file.get())->dwarf2_info),
            0);
}

// Debug data only in a separate file named by ".gnu_debuglink" next to the
// program is found there, and the cleanup closes that file.
TEST_P(DwarfObjects, SeparateDebugFileIsFollowed) {
  object o;
  ASSERT_TRUE(o.compile(program, GetParam().flags));
  std::filesystem::path qk =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / ".." / "qk";
  if (!std::filesystem::exists(qk)) GTEST_SKIP() << "qk is not built";
  std::string exe = o.dir.path("prog");
  command_result r = run(qk.string() + " -e main -o " + exe + " " + o.dir.path("t.o") +
                         " 2>&1 && cd " + o.dir.path("") +
                         " && llvm-objcopy-19 --only-keep-debug prog prog.debug && "
                         "llvm-objcopy-19 --strip-debug --add-gnu-debuglink=prog.debug prog "
                         "stripped 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  object stripped;
  ASSERT_TRUE(stripped.open(o.dir.path("stripped")));
  for (asection *s = stripped.file->sections; s; s = s->next)
    ASSERT_NE(strcmp(s->name, ".debug_info"), 0);
  answer a = nearest_at(stripped, "twice");
  EXPECT_EQ(a.found, 1);
  EXPECT_EQ(a.file, "t.c");
  EXPECT_EQ(a.line, 5u);
  EXPECT_EQ(a.function, "twice");
  // The answer stays valid until the state is dropped.
  _zorv_dwarf2_cleanup_debug_info(stripped.file.get(),
                                  &elf_tdata(stripped.file.get())->dwarf2_info);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, DwarfObjects,
    ::testing::Values(build_case{"dwarf4", "-g -gdwarf-4 -O0"},
                      build_case{"dwarf5", "-g -gdwarf-5 -O0"},
                      build_case{"dwarf4_sections", "-g -gdwarf-4 -O0 -ffunction-sections "
                                                    "-fdata-sections"},
                      build_case{"dwarf5_sections", "-g -gdwarf-5 -O0 -ffunction-sections "
                                                    "-fdata-sections"}),
    [](const auto &info) { return std::string(info.param.name); });

// Code inlined into a caller reports the inlined function, and the inliner
// chain then gives the caller's name with the line of the call.
TEST(DwarfLookup, InlinedCodeGivesTheCallChain) {
  for (const char *version : {"-gdwarf-4", "-gdwarf-5"}) {
    object o;
    ASSERT_TRUE(o.compile(R"(extern volatile int sink;
static inline __attribute__((always_inline)) void store(int v) {
  sink = v * 3;
}
void caller(int v) {
  store(v);
}
)",
                          std::string("-g -O1 ") + version));
    asymbol *s = o.symbol("caller");
    ASSERT_NE(s, nullptr);
    bool inlined = false;
    for (zorv_vma off = 0; off < 16 && !inlined; off += 2) {
      answer a = nearest(o, s->section, s->value + off);
      if (a.line != 3) continue;
      inlined = true;
      const char *file = nullptr, *function = nullptr;
      unsigned line = 0;
      ASSERT_TRUE(_zorv_dwarf2_find_inliner_info(o.file.get(), &file, &function, &line,
                                                 &elf_tdata(o.file.get())->dwarf2_info))
          << version;
      EXPECT_EQ(basename_of(file), "t.c");
      EXPECT_STREQ(function, "caller");
      EXPECT_EQ(line, 6u);
      EXPECT_FALSE(_zorv_dwarf2_find_inliner_info(o.file.get(), &file, &function, &line,
                                                  &elf_tdata(o.file.get())->dwarf2_info));
    }
    EXPECT_TRUE(inlined) << version;
  }
}

// Without any DWARF the lookup finds nothing, quickly and again.
TEST(DwarfLookup, NoDebugInformationFindsNothing) {
  object o;
  ASSERT_TRUE(o.compile(program, "-O0"));
  for (int i = 0; i < 2; ++i) {
    asymbol *s = o.symbol("main");
    ASSERT_NE(s, nullptr);
    const char *file = nullptr, *function = nullptr;
    unsigned line = 7;
    EXPECT_EQ(_zorv_dwarf2_find_nearest_line(o.file.get(), o.syms, nullptr, s->section, s->value,
                                             &file, &function, &line, nullptr, dwarf_debug_sections,
                                             &elf_tdata(o.file.get())->dwarf2_info),
              0);
    EXPECT_EQ(line, 0u);
  }
}

// ---------------------------------------------------------------------------
// Hand-made DWARF

// A unit of DWARF 4 with one subprogram "f" over [0, 0x10) of .text and a
// line program given by the caller (the bytes after the standard header).
struct unit_parts {
  std::string info_header = ".4byte .Linfo_end - .Linfo_start\n.Linfo_start:\n.2byte 4\n"
                            ".4byte 0\n.byte 8\n";
  std::string line_version = "4";
  std::string line_program;
  std::string extra;
  std::string comp_dir = "/src";
  std::string stmt_list = ".4byte 0"; // offset-size reference to .debug_line
  // Minimum instruction length, maximum operations per instruction,
  // default is_stmt.
  std::string instruction_fields = "1, 1, 1";
  std::string dies; // more DIEs of the unit, after "f"
};

std::string hand_made(const unit_parts &u) {
  return R"(.text
.globl f
f:
  .fill 32, 1, 0
.section .debug_abbrev,"",@progbits
  .byte 1, 0x11, 1
  .byte 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x07, 0x1b, 0x08, 0, 0
  .byte 2, 0x2e, 0
  .byte 0x03, 0x08, 0x11, 0x01, 0x12, 0x07, 0x3a, 0x0b, 0x3b, 0x0b, 0, 0
  .byte 3, 0x2e, 0
  .byte 0x03, 0x08, 0x47, 0x13, 0, 0
  .byte 0
.section .debug_info,"",@progbits
)" + u.info_header +
         R"(  .uleb128 1
  .asciz "h.c"
  )" + u.stmt_list +
         R"(
  .8byte f
  .8byte 0x20
  .asciz ")" +
         u.comp_dir + R"("
  .uleb128 2
  .asciz "f"
  .8byte f
  .8byte 0x10
  .byte 1, 3
)" + u.dies +
         R"(
  .byte 0
.Linfo_end:
.section .debug_line,"",@progbits
  .4byte .Lline_end - .Lline_start
.Lline_start:
  .2byte )" +
         u.line_version +
         R"(
  .4byte .Lhdr_end - .Lhdr_start
.Lhdr_start:
  .byte )" +
         u.instruction_fields +
         R"(
  .byte -5, 14, 13
  .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1
  .byte 0
  .asciz "h.c"
  .byte 0, 0, 0
  .byte 0
.Lhdr_end:
)" + u.line_program +
         R"(
.Lline_end:
)" + u.extra;
}

answer hand_lookup(object &o, zorv_vma offset) {
  asymbol *s = o.symbol("f");
  EXPECT_NE(s, nullptr);
  if (!s) return {};
  return nearest(o, s->section, offset);
}

// set_address f + N as an extended opcode.
std::string set_address(int offset) {
  return "  .byte 0, 9, 2\n  .8byte f + " + std::to_string(offset) + "\n";
}
const char *const end_sequence = "  .byte 0, 1, 1\n";
// DW_LNS_advance_line by n, then DW_LNS_copy.
std::string row_at_line(int delta) {
  return "  .byte 3\n  .sleb128 " + std::to_string(delta) + "\n  .byte 1\n";
}

// Rows are found by address: rows given out of order come back sorted, a
// later row at the same address replaces the earlier one, and an address at
// or past the end of the sequence has no line.
TEST(DwarfLines, RowsAreFoundByAddress) {
  unit_parts u;
  // Rows at 8 (line 20), then 0 (line 10), 4 (line 15), and 12 twice (line
  // 30, then 31).
  u.line_program = set_address(8) + row_at_line(19) + set_address(0) + row_at_line(-10) +
                   set_address(4) + row_at_line(5) + set_address(12) + row_at_line(15) +
                   row_at_line(1) + set_address(16) + end_sequence;
  object o;
  ASSERT_TRUE(o.assemble(hand_made(u)));
  struct {
    zorv_vma offset;
    unsigned line;
  } const cases[] = {{0, 10}, {3, 10}, {4, 15}, {7, 15}, {8, 20}, {11, 20}, {12, 31}, {15, 31}};
  for (const auto &c : cases) {
    answer a = hand_lookup(o, c.offset);
    EXPECT_EQ(a.found, 1) << c.offset;
    EXPECT_EQ(a.line, c.line) << c.offset;
    EXPECT_EQ(a.file, "h.c") << c.offset;
    EXPECT_EQ(a.function, "f") << c.offset;
  }
  // Past the sequence and past the function: nothing from DWARF.
  answer a = hand_lookup(o, 16);
  EXPECT_EQ(a.line, 0u);
}

// With two operations per instruction (4-byte instructions) the address
// moves by whole instructions and the op index keeps the remainder, for
// special opcodes, DW_LNS_advance_pc and DW_LNS_const_add_pc alike.
TEST(DwarfLines, SeveralOperationsPerInstruction) {
  unit_parts u;
  u.instruction_fields = "4, 2, 1";
  u.line_program = set_address(0) + row_at_line(0) +
                   // special: three operations, one line -> 4 (op 1), line 2
                   "  .byte 61\n" +
                   // advance_pc 1 -> op 2 = 8 (op 0), line 3
                   "  .byte 2\n  .uleb128 1\n" + row_at_line(1) +
                   // const_add_pc: (255 - 13) / 14 = 17 ops -> 8 + 8 * 4 = 40 (op 1)
                   "  .byte 8\n" + row_at_line(1) + set_address(100) + end_sequence;
  object o;
  ASSERT_TRUE(o.assemble(hand_made(u)));
  struct {
    zorv_vma offset;
    unsigned line;
  } const cases[] = {{0, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {39, 3}, {40, 4}, {99, 4}};
  for (const auto &c : cases)
    EXPECT_EQ(hand_lookup(o, c.offset).line, c.line) << c.offset;
}

// Overlapping sequences: the later one is trimmed to start where the first
// ends; one inside another disappears.
TEST(DwarfLines, OverlappingSequencesAreTrimmed) {
  unit_parts u;
  u.line_program = set_address(0) + row_at_line(9) + set_address(8) + end_sequence +
                   set_address(4) + row_at_line(99) + set_address(12) + end_sequence +
                   set_address(2) + row_at_line(199) + set_address(6) + end_sequence;
  object o;
  ASSERT_TRUE(o.assemble(hand_made(u)));
  struct {
    zorv_vma offset;
    unsigned line;
  } const cases[] = {{0, 10}, {2, 10}, {6, 10}, {8, 100}, {11, 100}};
  for (const auto &c : cases)
    EXPECT_EQ(hand_lookup(o, c.offset).line, c.line) << c.offset;
}

// Bad headers and programs: each gives its message and no line.
TEST(DwarfLines, MalformedDataIsReported) {
  struct {
    const char *name;
    unit_parts parts;
    const char *message;
  } cases[] = {
      {"unit version",
       {".4byte .Linfo_end - .Linfo_start\n.Linfo_start:\n.2byte 7\n.4byte 0\n.byte 8\n", "4",
        set_address(0) + row_at_line(1) + set_address(8) + end_sequence, ""},
       "DWARF error: found dwarf version '7', this reader only handles version 2, 3, 4 and 5 "
       "information"},
      {"address size",
       {".4byte .Linfo_end - .Linfo_start\n.Linfo_start:\n.2byte 4\n.4byte 0\n.byte 3\n", "4",
        set_address(0) + row_at_line(1) + set_address(8) + end_sequence, ""},
       "DWARF error: found address size '3', this reader can only handle address sizes '2', '4' "
       "and '8'"},
      {"large address size",
       {".4byte .Linfo_end - .Linfo_start\n.Linfo_start:\n.2byte 4\n.4byte 0\n.byte 16\n", "4",
        set_address(0) + row_at_line(1) + set_address(8) + end_sequence, ""},
       "DWARF error: found address size '16', this reader can not handle sizes greater than '8'"},
      {"line version",
       {unit_parts().info_header, "9",
        set_address(0) + row_at_line(1) + set_address(8) + end_sequence, ""},
       "DWARF error: unhandled .debug_line version 9"},
      {"extended opcode",
       {unit_parts().info_header, "4", set_address(0) + row_at_line(1) + "  .byte 0, 1, 0x55\n",
        ""},
       "DWARF error: mangled line number section"},
      {"bad file number",
       {unit_parts().info_header, "4",
        set_address(0) + "  .byte 4, 7\n" + row_at_line(1) + set_address(8) + end_sequence, ""},
       "DWARF error: mangled line number section (bad file number)"},
      {"abbrev offset",
       {".4byte .Linfo_end - .Linfo_start\n.Linfo_start:\n.2byte 4\n.4byte 0x1000\n.byte 8\n", "4",
        set_address(0) + row_at_line(1) + set_address(8) + end_sequence, ""},
       "DWARF error: offset (4096) greater than or equal to .debug_abbrev size"},
  };
  for (auto &c : cases) {
    object o;
    ASSERT_TRUE(o.assemble(hand_made(c.parts))) << c.name;
    message_capture capture;
    answer a = hand_lookup(o, 0);
    bool seen = false;
    for (const std::string &m : capture.messages())
      if (m.find(c.message) != std::string::npos) seen = true;
    EXPECT_TRUE(seen) << c.name << ": " << ::testing::PrintToString(capture.messages());
    if (std::string(c.name) != "bad file number") EXPECT_EQ(a.line, 0u) << c.name;
  }
}

// File paths join the compilation directory and the name; a directory of
// the form "host.:/path" keeps only the path.
TEST(DwarfLines, CompilationDirectoryForms) {
  struct {
    const char *comp_dir;
    const char *path;
  } const cases[] = {
      {"/src", "/src/h.c"},
      {"build.example.:/work/tree", "/work/tree/h.c"},
      {"host:/work/tree", "host:/work/tree/h.c"},
      {":/x", ":/x/h.c"},
  };
  for (const auto &c : cases) {
    unit_parts u;
    u.comp_dir = c.comp_dir;
    u.line_program = set_address(0) + row_at_line(1) + set_address(8) + end_sequence;
    object o;
    ASSERT_TRUE(o.assemble(hand_made(u)));
    asymbol *s = o.symbol("f");
    ASSERT_NE(s, nullptr);
    const char *file = nullptr, *function = nullptr;
    unsigned line = 0;
    EXPECT_EQ(_zorv_dwarf2_find_nearest_line(o.file.get(), o.syms, nullptr, s->section, 0, &file,
                                             &function, &line, nullptr, dwarf_debug_sections,
                                             &elf_tdata(o.file.get())->dwarf2_info),
              1);
    EXPECT_STREQ(file, c.path) << c.comp_dir;
  }
}

// Unit headers with 64-bit offsets: an initial length of 0xffffffff followed
// by an 8-byte length, and one of 0 followed by a 4-byte length.
TEST(DwarfLines, SixtyFourBitUnitHeaders) {
  const char *const headers[] = {
      ".4byte 0xffffffff\n.8byte .Linfo_end - .Linfo_start\n.Linfo_start:\n.2byte 4\n"
      ".8byte 0\n.byte 8\n",
      ".4byte 0\n.4byte .Linfo_end - .Linfo_start\n.Linfo_start:\n.2byte 4\n.8byte 0\n"
      ".byte 8\n",
  };
  for (const char *header : headers) {
    unit_parts u;
    u.info_header = header;
    u.stmt_list = ".8byte 0";
    u.line_program = set_address(0) + row_at_line(6) + set_address(8) + end_sequence;
    object o;
    ASSERT_TRUE(o.assemble(hand_made(u)));
    answer a = hand_lookup(o, 2);
    EXPECT_EQ(a.found, 1) << header;
    EXPECT_EQ(a.line, 7u) << header;
    EXPECT_EQ(a.function, "f") << header;
  }
}

// A DW_AT_specification chain that never ends stops at depth 100 with a
// message; the unit is then unusable but the lookup returns safely.
TEST(DwarfLines, SpecificationRecursionIsCut) {
  unit_parts u;
  u.line_program = set_address(0) + row_at_line(1) + set_address(8) + end_sequence;
  u.dies = ".Lself:\n  .uleb128 3\n  .asciz \"g\"\n  .4byte .Lself - .Linfo_start + 4\n";
  object o;
  ASSERT_TRUE(o.assemble(hand_made(u)));
  message_capture capture;
  answer a = hand_lookup(o, 2);
  // No line from the failed unit; the symbol table still names the function.
  EXPECT_EQ(a.found, 2);
  EXPECT_EQ(a.line, 0u);
  EXPECT_EQ(a.function, "f");
  EXPECT_NE(std::find(capture.messages().begin(), capture.messages().end(),
                      "DWARF error: abstract instance recursion detected"),
            capture.messages().end())
      << ::testing::PrintToString(capture.messages());
}

// A one-based file number 0 names no file, without a message.
TEST(DwarfLines, FileNumberZeroIsUnknown) {
  unit_parts u;
  u.line_program =
      set_address(0) + "  .byte 4, 0\n" + row_at_line(1) + set_address(8) + end_sequence;
  object o;
  ASSERT_TRUE(o.assemble(hand_made(u)));
  message_capture capture;
  answer a = hand_lookup(o, 0);
  EXPECT_EQ(a.file, "<unknown>");
  EXPECT_EQ(a.line, 2u);
  EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
}

// Truncated sections never read past their ends: a unit whose length cuts
// its header or its first DIE gives no line and no function of its own, the
// symbol table still names the function, and the broken unit is reported
// once (a length too short for even the version is passed over silently).
TEST(DwarfLookup, TruncatedInfoIsSafe) {
  unit_parts u;
  u.line_program = set_address(0) + row_at_line(1) + set_address(8) + end_sequence;
  const std::string past_attributes = "DWARF error: info pointer extends beyond end of attributes";
  const struct {
    int cut;
    std::string message; // empty: none
  } cases[] = {
      {1, ""},
      {4, "DWARF error: found address size '0', this reader can only handle address sizes '2', "
          "'4' and '8'"},
      {8, past_attributes},
      {11, past_attributes},
      {12, past_attributes},
      {20, past_attributes},
      {30, past_attributes},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cut);
    unit_parts t = u;
    t.info_header = ".4byte " + std::to_string(c.cut) + "\n.2byte 4\n.4byte 0\n.byte 8\n";
    object o;
    ASSERT_TRUE(o.assemble(hand_made(t)));
    message_capture capture;
    for (zorv_vma at : {0, 4}) {
      answer a = hand_lookup(o, at);
      EXPECT_EQ(a.found, 2) << at;
      EXPECT_EQ(a.function, "f") << at;
      EXPECT_EQ(a.line, 0u) << at;
      EXPECT_EQ(a.file, "") << at;
    }
    std::vector<std::string> expected;
    if (!c.message.empty()) expected.push_back(c.message);
    EXPECT_EQ(capture.messages(), expected);
  }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// DWARF version 1

// .debug entries: {u32 length, u16 tag, attributes}; attribute codes carry
// their form in the low four bits.
std::string v1_unit(const char *label, const char *name, const char *low, const char *high,
                    const char *stmt, const char *sibling) {
  std::string s = std::string(label) + ":\n  .4byte " + label + "_end - " + label +
                  "\n  .2byte 0x11\n  .2byte 0x0038\n  .asciz \"" + name + "\"\n";
  s += std::string("  .2byte 0x0111\n  .4byte ") + low + "\n  .2byte 0x0121\n  .4byte " + high +
       "\n";
  if (stmt) s += std::string("  .2byte 0x0106\n  .4byte ") + stmt + "\n";
  if (sibling) s += std::string("  .2byte 0x0012\n  .4byte ") + sibling + " - .Ldebug\n";
  s += std::string(label) + "_end:\n";
  return s;
}

std::string v1_function(const char *label, const char *name, const char *low, const char *high,
                        const char *sibling) {
  return std::string(label) + ":\n  .4byte " + label + "_end - " + label +
         "\n  .2byte 0x0006\n  .2byte 0x0038\n  .asciz \"" + name +
         "\"\n  .2byte 0x0111\n  .4byte " + low + "\n  .2byte 0x0121\n  .4byte " + high +
         "\n  .2byte 0x0012\n  .4byte " + sibling + " - .Ldebug\n" + label + "_end:\n";
}

answer v1_lookup(object &o, zorv_vma offset) {
  answer a;
  asection *text = nullptr;
  for (asection *s = o.file->sections; s; s = s->next)
    if (strcmp(s->name, ".text") == 0) text = s;
  EXPECT_NE(text, nullptr);
  if (!text) return a;
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  a.found =
      _zorv_dwarf1_find_nearest_line(o.file.get(), nullptr, text, offset, &file, &function, &line);
  a.file = file ? file : "";
  a.function = function ? function : "";
  a.line = line;
  return a;
}

// Units are read as lookups need them: the first has lines and a function,
// a padding entry follows, the second has lines but no functions, the third
// has no line table, and its ".line" table would be too short anyway.
TEST(Dwarf1, UnitsLinesAndFunctions) {
  std::string s = ".text\n  .fill 0x40, 1, 0\n.section .debug,\"\",@progbits\n.Ldebug:\n";
  s += v1_unit(".Lu1", "one.c", "0", "0x10", ".Lt1 - .Lline", ".Lpad");
  s += v1_function(".Lf1", "fn_one", "0", "0x10", ".Lfend");
  s += ".Lfend:\n  .4byte 6\n  .2byte 0\n";
  s += ".Lpad:\n  .4byte 5\n  .byte 0\n";
  s += v1_unit(".Lu2", "two.c", "0x10", "0x20", ".Lt2 - .Lline", nullptr);
  s += v1_unit(".Lu3", "three.c", "0x20", "0x30", nullptr, nullptr);
  s += v1_unit(".Lu4", "four.c", "0x20", "0x40", ".Lt3 - .Lline", nullptr);
  s += R"(.section .line,"",@progbits
.Lline:
.Lt1:
  .4byte 8 + 3 * 10
  .4byte 0
  .4byte 100
  .2byte 0
  .4byte 0
  .4byte 104
  .2byte 0
  .4byte 8
  .4byte 0
  .2byte 0
  .4byte 0x10
.Lt2:
  .4byte 8 + 2 * 10
  .4byte 0x10
  .4byte 200
  .2byte 0
  .4byte 0
  .4byte 0
  .2byte 0
  .4byte 0x10
.Lt3:
  .4byte 4
  .4byte 0x20
)";
  object o;
  ASSERT_TRUE(o.assemble(s));
  struct {
    zorv_vma offset;
    bool found;
    const char *file;
    const char *function;
    unsigned line;
  } const cases[] = {
      {0, true, "one.c", "fn_one", 100}, {7, true, "one.c", "fn_one", 100},
      {8, true, "one.c", "fn_one", 104}, {0x12, true, "two.c", "", 200},
      {0x22, false, "", "", 0},          {0x38, false, "", "", 0},
      {0x50, false, "", "", 0},          {0x4, true, "one.c", "fn_one", 100},
  };
  for (const auto &c : cases) {
    answer a = v1_lookup(o, c.offset);
    EXPECT_EQ(a.found, int(c.found)) << c.offset;
    EXPECT_EQ(a.file, c.file) << c.offset;
    EXPECT_EQ(a.function, c.function) << c.offset;
    EXPECT_EQ(a.line, c.line) << c.offset;
  }
}

// Malformed entries end the walk without a fault: a length past the end, a
// block longer than its entry, and a sibling pointing backwards.
TEST(Dwarf1, MalformedEntriesFindNothing) {
  const char *const bodies[] = {
      "  .4byte 0x1000\n  .2byte 0x11\n",
      "  .4byte 12\n  .2byte 0x11\n  .2byte 0x0003\n  .2byte 50\n  .byte 0, 0\n",
      ("  .4byte 14\n  .2byte 0x11\n  .2byte 0x0012\n  .4byte 0\n  .2byte 0\n"
       "  .4byte 10\n  .2byte 0x11\n  .2byte 0x0012\n  .4byte 2\n"),
  };
  for (const char *body : bodies) {
    object o;
    ASSERT_TRUE(o.assemble(
        std::string(".text\n  .fill 16, 1, 0\n.section .debug,\"\",@progbits\n") + body));
    EXPECT_EQ(v1_lookup(o, 4).found, 0) << body;
    EXPECT_EQ(v1_lookup(o, 4).found, 0) << body;
  }
}

} // namespace
