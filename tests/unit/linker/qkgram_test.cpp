// The grammar of the command language: each construct is parsed from text
// and what it built is compared in the statement tree's dump form; settings,
// version nodes and messages are checked directly. Errors end the run, so
// they are checked in a child process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkcref.h"
#include "linker/qkdump.h"
#include "linker/qkemul-riscv-scripts.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "linker/qkvers.h"

namespace {

// The parser keeps its results in process globals, so the fixture puts back those a script can
// change. The table-driven tests also call TearDown() and SetUp() by hand between cases, so the
// pair has to work in the middle of a test and not just at its ends. Results must be copied out,
// as the dumps are into std::string, before the next reset drops the tree.
class Grammar : public ::testing::Test {
protected:
  void SetUp() override {
    qk_settings_init(nullptr);
    program_name = "qk";
    qklex_reset();
    qkgram_reset();
    // An empty region list has a null head and a tail pointer that refers to the list's own head,
    // so the first append writes the head itself. Clearing only the head would leave the tail
    // pointing into the old list.
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
    qkexp_init(false);
    qkbuild_init();
    nocrossref_list = nullptr;
    entry_symbol_chain = {};
    entry_from_cmdline = false;
    output_target_name = nullptr;
    output_filename = nullptr;
    sort_constructors = false;
    floating_point_support = false;
    version_index = 0;
  }
  void TearDown() override {
    qklex_reset();
    qkgram_reset();
    qkexp_finish(false);
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    // These three are emptied here as well as in SetUp(), so nothing built by the finished case
    // can be reached through them between the two calls.
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    nocrossref_list = nullptr;
  }
};

// Parses `text` in the given form, as the input "t.ld".
void parse(parser_input_type form, const char *text) {
  // The text is queued before yyparse() runs, and parser_input then picks which grammar applies to
  // it. The last argument is the number of the first line, which is why an error in one-line text
  // is reported as "t.ld:1".
  qklex_redirect_to_string(text, "t.ld", 1);
  parser_input = form;
  // A syntax error ends the process instead of returning, so a caller that expects one has to wrap
  // parse() in EXPECT_EXIT. Warnings and recoverable messages still come back as 0.
  EXPECT_EQ(yyparse(), 0);
  // Every form leaves the scanner as it found it.
  EXPECT_EQ(qklex_current_state(), qklex_initial_state) << text;
}

// Everything a script built, in dump form.
std::string script(const char *text) {
  // This dump covers more than the statement tree: the entry symbol, memory regions, program
  // headers and output format appear in it too. Its order is by kind, not by position in the
  // script, so "ENTRY(s) TARGET(t)" comes out with TARGET first.
  parse(input_script, text);
  return lang_dump_script();
}

// The statements after the two that the statement tree starts with.
std::string statements() {
  // The head and its successor exist before any parsing, so the walk starts at the third
  // statement. Only tree statements are shown: an ENTRY(e) inside SECTIONS, for one, leaves no
  // trace in this form.
  const lang_statement_union_type *abs = root_statement_list.head->header.next;
  return lang_dump_statements(abs->header.next);
}

// The dump must match to the last character, newline included. In the expression table it holds
// just the right-hand side, and the test adds the assignment around it.
struct text_case {
  const char *text;
  const char *dump;
};

TEST_F(Grammar, ScriptCommands) {
  // Some results come from a rule and not from the text alone. The first OUTPUT_FORMAT wins, so
  // "g" is dropped; MAP, FLOAT and NOFLOAT add nothing to the dump; a second, empty MEMORY leaves
  // the regions as they were. 1K is 1024, or 0x400, and the attributes (rx) give 0x8 + 0x10 =
  // 0x18. A program header type given as a number is dumped by name, so "data 1" reads PT_LOAD.
  const text_case cases[] = {
      {"ENTRY(s) TARGET(t) ; MAP(m) FLOAT NOFLOAT ;", "TARGET(t)\nENTRY(s)\n"},
      // (Absolute names: relative ones would be searched beside the script.)
      {"INPUT(/x AS_NEEDED(/y), AS_NEEDED(/z) /w) GROUP(/g.a, /h.a)",
       "input /x [search_dirs,real]\n"
       "input /y [search_dirs,as_needed,real]\n"
       "input /z [search_dirs,as_needed,real]\n"
       "input /w [search_dirs,real]\n"
       "GROUP {\n"
       "  input /g.a, [search_dirs,real]\n"
       "  input /h.a [search_dirs,real]\n"
       "}\n"},
      {"INSERT AFTER .x INSERT BEFORE .y", "INSERT AFTER .x\nINSERT BEFORE .y\n"},
      // Lists are kept newest first, each in written order.
      {"NOCROSSREFS(a b c) NOCROSSREFS_TO(d e) NOCROSSREFS()",
       "NOCROSSREFS()\nNOCROSSREFS_TO(d e)\nNOCROSSREFS(a b c)\n"},
      {"ASSERT(1, \"top\") OUTPUT_FORMAT(\"f\") OUTPUT_FORMAT(\"g\")",
       "ASSERT(0x1, \"top\");\nOUTPUT_FORMAT(f)\n"},
      {"a = 1; b += 2, c <<= 3; HIDDEN(h = 4); PROVIDE(p = 5); PROVIDE_HIDDEN(q = 6);",
       "a = 0x1;\nb = (b + 0x2);\nc = (c << 0x3);\nHIDDEN(h = 0x4);\nPROVIDE(p = 0x5);\n"
       "PROVIDE_HIDDEN(q = 0x6);\n"},
      // Region names read ahead in the expression state are read again.
      {"MEMORY { rom (rx) : ORIGIN = 0, LENGTH = 1K ram-2 : o = 0x100, l = 2K, "
       "io (!rwx) : org = 4, len = 4 } REGION_ALIAS(\"alias\", rom) MEMORY { }",
       "MEMORY {\n"
       "  rom alias=alias flags=0x18 : ORIGIN = 0x0, LENGTH = 0x400\n"
       "  ram-2 : ORIGIN = 0x100, LENGTH = 0x800\n"
       "  io not_flags=0x38 : ORIGIN = 0x4, LENGTH = 0x4\n"
       "}\n"},
      {"PHDRS { text PT_LOAD FILEHDR PHDRS ; data 1 AT(0x100) FLAGS(6) ; n PT_NOTE ; "
       "s 0x6474e551 ; t PT_TLS PHDRS FILEHDR ; }",
       "PHDRS {\n"
       "  text PT_LOAD FILEHDR PHDRS;\n"
       "  data PT_LOAD AT(0x100) FLAGS(0x6);\n"
       "  n PT_NOTE;\n"
       "  s PT_GNU_STACK;\n"
       "  t PT_TLS FILEHDR PHDRS;\n"
       "}\n"},
  };
  // Each case starts from an empty tree because the fixture is torn down and set up after it. The
  // last round ends with SetUp(), which leaves a live fixture for the TearDown() that the test
  // framework runs itself.
  for (const text_case &c : cases) {
    EXPECT_EQ(script(c.text), c.dump) << c.text;
    TearDown();
    SetUp();
  }
}

// Inside a region's parentheses every letter is an attribute letter: l and
// o are LENGTH and ORIGIN everywhere else in a script.
TEST_F(Grammar, MemoryAttributeLettersAreNeverKeywords) {
  struct attribute_case {
    const char *attributes;
    const char *dump; // flags and not_flags as the dump shows them
  };
  // The letters map to bits r 0x8, w 0x20, x 0x10, a 0x1, and both i and l 0x2, so the six letters
  // of "rwxail" add up to only 0x3b. A "!" sends the next run of letters to not_flags and a space
  // after that run ends its effect: "!rw l" gives not_flags 0x8 + 0x20 = 0x28 and then flags 0x2.
  // A space between "!" and its letters changes nothing.
  const attribute_case cases[] = {
      {"r", " flags=0x8"},          {"w", " flags=0x20"},         {"x", " flags=0x10"},
      {"a", " flags=0x1"},          {"i", " flags=0x2"},          {"l", " flags=0x2"},
      {"R", " flags=0x8"},          {"W", " flags=0x20"},         {"X", " flags=0x10"},
      {"A", " flags=0x1"},          {"I", " flags=0x2"},          {"L", " flags=0x2"},
      {"!r", " not_flags=0x8"},     {"!w", " not_flags=0x20"},    {"!x", " not_flags=0x10"},
      {"!a", " not_flags=0x1"},     {"!i", " not_flags=0x2"},     {"!l", " not_flags=0x2"},
      {"! l", " not_flags=0x2"},    {"!L", " not_flags=0x2"},
      {"rwxail", " flags=0x3b"},    {"l!x", " flags=0x2 not_flags=0x10"},
      {"!rw l", " flags=0x2 not_flags=0x28"},
      {"a /* c */ l", " flags=0x3"},
  };
  for (const attribute_case &c : cases) {
    // The second region uses l first as an attribute and then as LENGTH on the same line. It
    // parses only if the closing parenthesis of the attributes takes the scanner out of the state
    // in which l is a plain letter.
    std::string text = std::string("MEMORY { ram (") + c.attributes +
                       ") : ORIGIN = 0, LENGTH = 4K\n rom (l) : o = 8, l = 8 }";
    EXPECT_EQ(script(text.c_str()), std::string("MEMORY {\n  ram") + c.dump +
                                        " : ORIGIN = 0x0, LENGTH = 0x1000\n"
                                        "  rom flags=0x2 : ORIGIN = 0x8, LENGTH = 0x8\n}\n")
        << c.attributes;
    TearDown();
    SetUp();
  }
}

TEST_F(Grammar, ScriptSettings) {
  // OUTPUT_FORMAT with three names takes its default, big-endian and little-endian choice
  // according to this setting, so it has to be set before the parse. With ENDIAN_BIG the second
  // name is expected.
  command_line.endian = ENDIAN_BIG;
  testing::internal::CaptureStdout();
  parse(input_script, "SEARCH_DIR(/x) FORCE_COMMON_ALLOCATION FORCE_GROUP_ALLOCATION\n"
                      "INHIBIT_COMMON_ALLOCATION FLOAT EXTERN(u1 u2, u3) ENTRY(e1) ENTRY(e2)\n"
                      "OUTPUT_FORMAT(\"d\", \"big\", \"little\") QK_FEATURE(\"SANE_EXPR\")\n"
                      "HLL(a, b c) HLL() SYSLIB(x y) OUTPUT_ARCH(riscv) STARTUP(crt0.o)");
  // One line is printed per ignored name, and one for an empty list: HLL(a, b c) gives three and
  // HLL() a fourth, then SYSLIB(x y) two more. They go to standard output, and the commands stand
  // on the fourth line of the text.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "t.ld:4 HLL ignored\nt.ld:4 HLL ignored\nt.ld:4 HLL ignored\nt.ld:4 HLL ignored\n"
            "t.ld:4 SYSLIB ignored\nt.ld:4 SYSLIB ignored\n");
  EXPECT_TRUE(command_line.force_common_definition);
  EXPECT_TRUE(command_line.force_group_allocation);
  EXPECT_TRUE(link_info.inhibit_common_definition);
  EXPECT_TRUE(floating_point_support);
  EXPECT_TRUE(config.sane_expr);
  // Between two ENTRY commands of a script the later one wins. The entry is the fixed first link
  // of the chain of undefined symbols, so the EXTERN names start at its next pointer, newest
  // first.
  EXPECT_STREQ(entry_symbol_chain.name, "e2");
  EXPECT_STREQ(output_target_name, "big");
  EXPECT_EQ(output_architecture, zorv_arch_riscv);
  EXPECT_STREQ(first_input_statement->filename, "crt0.o");
  std::vector<std::string> undefined;
  for (zorv_sym_chain *u = entry_symbol_chain.next; u != nullptr; u = u->next)
    undefined.push_back(u->name);
  EXPECT_EQ(undefined, (std::vector<std::string>{"u3", "u2", "u1"}));
}

// Library names keep a "-l" name of their own that outlives a dropped
// statement tree, so this runs in a child that ends without exit checks.
TEST_F(Grammar, InputListsWithLibraries) {
  // The child compares the dump itself, since its tree is not visible to the parent, and reports
  // the result as its exit code. The dump also goes to standard error, where the framework shows
  // it if the code is wrong. The /c after AS_NEEDED checks that as_needed ends at the closing
  // parenthesis, while -lm inside has it.
  EXPECT_EXIT(
      {
        std::string dump = script("INPUT(/a.o -lc AS_NEEDED(/b -lm) /c)");
        std::fputs(dump.c_str(), stderr);
        std::_Exit(dump == "input /a.o [search_dirs,real]\n"
                           "input c as -lc [maybe_archive,search_dirs,real]\n"
                           "input /b [search_dirs,as_needed,real]\n"
                           "input m as -lm [maybe_archive,search_dirs,as_needed,real]\n"
                           "input /c [search_dirs,real]\n"
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The output name set once stays for the process, so this runs in a child.
TEST_F(Grammar, OutputNamesTheOutputFile) {
  // The first OUTPUT wins, so the later name is ignored. The anchored pattern also demands that
  // nothing else is written to standard error.
  EXPECT_EXIT(
      {
        parse(input_script, "OUTPUT(out.x) OUTPUT(later.x)");
        std::fprintf(stderr, "%s", output_filename);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^out.x$");
}

TEST_F(Grammar, EntryFromTheCommandLineWins) {
  // The second argument marks the entry as coming from the command line, and a script's ENTRY does
  // not replace such an entry. Without that mark the later name would win, as it does between two
  // ENTRY commands.
  lang_add_entry("cmd", true);
  parse(input_script, "ENTRY(script)");
  EXPECT_STREQ(entry_symbol_chain.name, "cmd");
}

TEST_F(Grammar, OutputSectionPassesEveryPartOnEntryAndLeave) {
  testing::internal::CaptureStderr();
  parse(input_script,
        "SECTIONS {\n"
        "  .text 0x1000 (NOLOAD) : AT(0x2000) ALIGN(8) SUBALIGN(4) ONLY_IF_RO { *(.text) }\n"
        "    > rom AT> flash :seg :b = 0x90\n"
        "}");
  // The load address and the load region cannot both be had.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk:t.ld:4: warning: memory region `flash' not declared\n"
            "qk:t.ld:4: warning: memory region `rom' not declared\n"
            "qk:t.ld:4: section has both a load address and a load region\n");
  // Both the load address and the load region stay in the statement despite the message about
  // having both. The program headers are kept newest first, so ":seg :b" is dumped as "b,seg".
  EXPECT_EQ(statements(),
            "section .text addr=0x1000 type=NOLOAD flags=0x200 lma=0x2000 align=0x8 subalign=0x4 "
            "constraint=ONLY_IF_RO region=rom lma_region=flash phdrs=b,seg fill=0x90 {\n"
            "  *(.text)\n"
            "}\n");
}

// GROUP with an address becomes an assignment to dot followed by its contents at the outer level.
// ASCIZ turns into single bytes: "a\101" gives 0x61, then octal 101 as 0x41, then the ending 0x0.
// A lone semicolon or comma after a statement adds nothing, and names in EXCLUDE_FILE are listed
// newest first.
TEST_F(Grammar, SectionsBodies) {
  // In the overlay case .o1 gets the address 0x1000 and the load address 0x2000, and .o2-x starts
  // at ADDR(.o1), so both share one address. After the last member dot moves to ADDR(.o1) plus the
  // larger of the two sizes. The ":q = 0x22" after the closing brace reaches .o2-x, while .o1
  // keeps its own p1 and 0x11. The load symbols drop characters that a symbol name cannot hold, so
  // .o2-x yields __load_start_o2x.
  const text_case cases[] = {
      // A name read ahead after a fill is read again as a section name.
      {"SECTIONS { .a : { *(.a) } = 0x90 .b-x : { *(.b) } .c : { *(.c) } :p =0x1122 "
       ".d 0x100 : { } , . = ALIGN(16); x += 1; ENTRY(e) ASSERT(1, \"m\") }",
       "section .a region=*default* fill=0x90 {\n  *(.a)\n}\n"
       "section .b-x region=*default* {\n  *(.b)\n}\n"
       "section .c region=*default* phdrs=p fill=0x1122 {\n  *(.c)\n}\n"
       "section .d addr=0x100 region=*default* {\n}\n"
       ". = ALIGN(0x10);\nx = (x + 0x1);\nASSERT(0x1, \"m\");\n"},
      {"SECTIONS { .t (NOLOAD) : { } .u (DSECT) : { } .v (COPY) : {} .w (INFO) : {} "
       ".x (OVERLAY) : {} .y (READONLY) : {} .z (READONLY (TYPE = 7)) : {} "
       ".q (TYPE = 1) : {} .r () : {} .b BIND(0x10) BLOCK(4) : {} .c BIND(0x20) (NOLOAD) : {} "
       ".d : ALIGN_WITH_INPUT { } .e : ONLY_IF_RW { } .f : SPECIAL { } }",
       "section .t type=NOLOAD flags=0x200 region=*default* {\n}\n"
       "section .u type=NOALLOC region=*default* {\n}\n"
       "section .v type=NOALLOC region=*default* {\n}\n"
       "section .w type=NOALLOC region=*default* {\n}\n"
       "section .x type=NOALLOC region=*default* {\n}\n"
       "section .y type=READONLY region=*default* {\n}\n"
       "section .z type=READONLY_TYPE type_exp=0x7 region=*default* {\n}\n"
       "section .q type=TYPE type_exp=0x1 region=*default* {\n}\n"
       "section .r region=*default* {\n}\n"
       "section .b addr=0x10 region=*default* {\n}\n"
       "section .c addr=0x20 type=NOLOAD flags=0x200 region=*default* {\n}\n"
       "section .d align_with_input region=*default* {\n}\n"
       "section .e constraint=ONLY_IF_RW region=*default* {\n}\n"
       "section .f constraint=SPECIAL region=*default* {\n}\n"},
      {"SECTIONS { GROUP 0x4000 : { .g : { *(.g) } x = 1; } }",
       ". = 0x4000;\nsection .g region=*default* {\n  *(.g)\n}\nx = 0x1;\n"},
      {"SECTIONS { OVERLAY 0x1000 : NOCROSSREFS AT(0x2000) SUBALIGN(4) "
       "{ .o1 { *(.o1) } :p1 = 0x11 .o2-x { *(.o2) } } :q = 0x22 }",
       "section .o1 addr=0x1000 type=OVERLAY_FIRST lma=0x2000 subalign=0x4 region=*default* "
       "phdrs=p1 fill=0x11 {\n  *(.o1)\n}\n"
       "PROVIDE(__load_start_o1 = LOADADDR(.o1));\n"
       "PROVIDE(__load_stop_o1 = (LOADADDR(.o1) + SIZEOF(.o1)));\n"
       "section .o2-x addr=ADDR(.o1) type=OVERLAY_NEXT subalign=0x4 region=*default* phdrs=q "
       "fill=0x22 update_dot update_dot_tree=(. = (ADDR(.o1) + MAX(SIZEOF(.o1), SIZEOF(.o2-x)))) "
       "{\n  *(.o2)\n}\n"
       "PROVIDE(__load_start_o2x = LOADADDR(.o2-x));\n"
       "PROVIDE(__load_stop_o2x = (LOADADDR(.o2-x) + SIZEOF(.o2-x)));\n"},
      // Statements inside an output section.
      {"SECTIONS { .s : { x = 1; y = 2, ; CREATE_OBJECT_SYMBOLS CONSTRUCTORS LINKER_VERSION "
       "ASCIZ \"a\\101\" BYTE(1) SHORT(2) LONG(3) QUAD(4) SQUAD(5) FILL(0x1234) "
       "ASSERT(1, \"in\"), PROVIDE(p = .); HIDDEN(h = 1); } }",
       "section .s region=*default* {\n"
       "  x = 0x1;\n  y = 0x2;\n  CREATE_OBJECT_SYMBOLS\n  CONSTRUCTORS\n"
       "  BYTE(0x61)\n  BYTE(0x41)\n  BYTE(0x0)\n"
       "  BYTE(0x1)\n  SHORT(0x2)\n  LONG(0x3)\n  QUAD(0x4)\n  SQUAD(0x5)\n  FILL(0x1234)\n"
       "  ASSERT(0x1, \"in\");\n  PROVIDE(p = .);\n  HIDDEN(h = 0x1);\n"
       "}\n"},
      {"SECTIONS { .s : { a.o b.o(.x) INPUT_SECTION_FLAGS(SHF_A & !SHF_B) c.o "
       "INPUT_SECTION_FLAGS(SHF_C) [ .d .e ] [ .f ] INPUT_SECTION_FLAGS(SHF_D) *(.g) "
       "KEEP(*(.h)) KEEP(x.o) EXCLUDE_FILE(x.o y.o) *(.i) *(EXCLUDE_FILE(z.o w.o) .j .k) } }",
       "section .s region=*default* {\n"
       "  a.o\n  b.o(.x)\n  INPUT_SECTION_FLAGS(!SHF_B & SHF_A) c.o\n"
       "  INPUT_SECTION_FLAGS(SHF_C) *(.d .e)\n  *(.f)\n  INPUT_SECTION_FLAGS(SHF_D) *(.g)\n"
       "  KEEP(*(.h))\n  KEEP(x.o)\n  EXCLUDE_FILE(y.o x.o) *(.i)\n"
       "  *(EXCLUDE_FILE(w.o z.o) .j .k)\n"
       "}\n"},
      // Sort kinds of section specs, then of file specs.
      {"SECTIONS { .s : { *(.a) *(SORT(.b)) *(SORT_BY_ALIGNMENT(.c)) *(SORT_NONE(.d)) "
       "*(SORT(SORT_BY_ALIGNMENT(.e))) *(SORT_BY_ALIGNMENT(SORT(.f))) *(SORT(SORT(.g))) "
       "*(SORT_BY_ALIGNMENT(SORT_BY_ALIGNMENT(.h))) *(SORT_BY_INIT_PRIORITY(.i)) "
       "*(REVERSE(SORT(.j))) *(REVERSE(SORT_BY_INIT_PRIORITY(.k))) *(REVERSE(.l)) "
       "*(SORT_NONE(REVERSE(.m))) } }",
       "section .s region=*default* {\n"
       "  *(.a)\n  *(SORT_BY_NAME(.b))\n  *(SORT_BY_ALIGNMENT(.c))\n  *(SORT_NONE(.d))\n"
       "  *(SORT_BY_NAME(SORT_BY_ALIGNMENT(.e)))\n  *(SORT_BY_ALIGNMENT(SORT_BY_NAME(.f)))\n"
       "  *(SORT_BY_NAME(.g))\n  *(SORT_BY_ALIGNMENT(.h))\n  *(SORT_BY_INIT_PRIORITY(.i))\n"
       "  *(SORT_BY_NAME(REVERSE(.j)))\n  *(SORT_BY_INIT_PRIORITY(REVERSE(.k)))\n"
       "  *(SORT_BY_NAME(REVERSE(.l)))\n  *(SORT_NONE(REVERSE(.m)))\n"
       "}\n"},
      {"SECTIONS { .s : { SORT(f*)(.a) SORT_NONE(REVERSE(g*))(.b) REVERSE(h*)(.c) "
       "REVERSE(SORT(i*))(.d) SORT_NONE(j*)(.e) } }",
       "section .s region=*default* {\n"
       "  SORT_BY_NAME(f*)(.a)\n  g*(.b)\n  REVERSE(h*)(.c)\n  REVERSE(i*)(.d)\n  j*(.e)\n"
       "}\n"},
  };
  // The capture spans the whole table, so a warning from any case makes the check after the loop
  // fail.
  testing::internal::CaptureStderr();
  for (const text_case &c : cases) {
    // Among the sort cases, doubling a kind equals using it once, so SORT(SORT(.g)) is a single
    // SORT_BY_NAME. REVERSE on its own around a section name implies sorting by name, whereas
    // around a file name it stays a bare REVERSE. SORT_NONE on a file name leaves no mark in the
    // dump.
    parse(input_script, c.text);
    EXPECT_EQ(statements(), c.dump) << c.text;
    TearDown();
    SetUp();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Grammar, SortConstructors) {
  parse(input_script, "SECTIONS { .ctors : { SORT(CONSTRUCTORS) } }");
  // The tree holds a plain CONSTRUCTORS statement whether or not SORT is written around it. Only
  // this global tells the two apart, hence the separate check and the reset in SetUp().
  EXPECT_TRUE(sort_constructors);
  EXPECT_EQ(statements(), "section .ctors region=*default* {\n  CONSTRUCTORS\n}\n");
}

TEST_F(Grammar, ExpressionsKeepPrecedenceAndOperandOrder) {
  // The dump puts parentheses around every binary operation, so the text shows how operands were
  // grouped. "a << b + c >> d" gives "((a << (b + c)) >> d)": the sum binds tighter and the shifts
  // group from the left. Constant operands are folded, so "1 + 2 * 3" becomes 0x7, while a lone
  // 0x00ff keeps its written digits. DATA_SEGMENT_RELRO_END is dumped with its operands exchanged
  // (24 is 0x18), unary plus vanishes, and BLOCK builds the same node as ALIGN.
  const text_case cases[] = {
      {"a + b * c", "(a + (b * c))"},
      {"a - b - c", "((a - b) - c)"},
      {"a ? b : c ? d : e", "(a ? b : (c ? d : e))"},
      {"a || b && c", "(a || (b && c))"},
      {"a | b ^ c & d", "(a | (b ^ (c & d)))"},
      {"a == b < c != d", "((a == (b < c)) != d)"},
      {"a <= b >= c > d", "(((a <= b) >= c) > d)"},
      {"a << b + c >> d", "((a << (b + c)) >> d)"},
      {"a % b / c * d", "(((a % b) / c) * d)"},
      {"-a * b", "(-a * b)"},
      {"!a + ~b + +c", "((!a + ~b) + c)"},
      {"(a + b) * c", "((a + b) * c)"},
      {"1 + 2 * 3", "0x7"},
      {"0x00ff", "0x00ff"},
      {"DATA_SEGMENT_RELRO_END(24, .)", "DATA_SEGMENT_RELRO_END(., 0x18)"},
      {"DATA_SEGMENT_ALIGN(a, b)", "DATA_SEGMENT_ALIGN(a, b)"},
      {"DATA_SEGMENT_END(.)", "DATA_SEGMENT_END(.)"},
      {"SEGMENT_START(\"text-segment\", 0x1000)", "SEGMENT_START(0x1000, text-segment)"},
      {"SEGMENT_START(text-segment , 0x1000)", "SEGMENT_START(0x1000, text-segment)"},
      {"ALIGN(a)", "ALIGN(a)"},
      {"ALIGN(a, b)", "ALIGN(a, b)"},
      {"BLOCK(a)", "ALIGN(a)"},
      {"SIZEOF(.text-x) + ADDR(.t) + LOADADDR(.d) + ALIGNOF(.t)",
       "(((SIZEOF(.text-x) + ADDR(.t)) + LOADADDR(.d)) + ALIGNOF(.t))"},
      {"ORIGIN(ram) + LENGTH(ram)", "(ORIGIN(ram) + LENGTH(ram))"},
      {"DEFINED(x) ? CONSTANT(MAXPAGESIZE) : SIZEOF_HEADERS",
       "(DEFINED(x) ? CONSTANT(MAXPAGESIZE) : SIZEOF_HEADERS)"},
      {"LOG2CEIL(a) + ABSOLUTE(b) + NEXT(c)", "((LOG2CEIL(a) + ABSOLUTE(b)) + NEXT(c))"},
      {"MAX(a, b) + MIN(c, d)", "(MAX(a, b) + MIN(c, d))"},
      {"ASSERT(a, \"m\")", "ASSERT(a, \"m\")"},
  };
  for (const text_case &c : cases) {
    // Names such as a, ram or .t need no definition here, because the expression is only built and
    // dumped, not evaluated against a layout.
    std::string text = std::string("x = ") + c.text + ";";
    parse(input_script, text.c_str());
    EXPECT_EQ(statements(), std::string("x = ") + c.dump + ";\n") << c.text;
    TearDown();
    SetUp();
  }
}

TEST_F(Grammar, CompoundAssignmentBuildsTheSameTreeAsItsLongForm) {
  parse(input_script, "x += y; x = x + y;");
  EXPECT_EQ(statements(), "x = (x + y);\nx = (x + y);\n");
}

TEST_F(Grammar, DefsymAddsOneAssignment) {
  // This form takes one assignment without a closing semicolon; the error table below shows that a
  // semicolon is refused. The two parses share one tree with no reset between them, so the second
  // statement follows the first. 0x10+1 is folded to 0x11.
  parse(input_defsym, "foo=0x10+1");
  parse(input_defsym, "bar = foo");
  EXPECT_EQ(statements(), "foo = 0x11;\nbar = foo;\n");
}

TEST_F(Grammar, DeepExpressionsGrowTheParserStack) {
  // Each open parenthesis stays on the parser stack until its partner is read, so 3000 of them
  // need a stack of at least that depth. They build no nodes of their own, and the result is the
  // bare constant.
  std::string text = "x = " + std::string(3000, '(') + "1" + std::string(3000, ')') + ";";
  parse(input_script, text.c_str());
  EXPECT_EQ(statements(), "x = 0x1;\n");
}

// Texts come out in the list's own order, which puts later patterns in front of earlier ones. A
// mask that is not exactly C or C++ shows as "?", so a pattern with a wrong or combined mask
// cannot pass for a right one.
std::vector<std::string> pattern_texts(const elf_version_pattern *p) {
  std::vector<std::string> texts;
  for (; p != nullptr; p = p->next)
    texts.push_back(std::string(p->pattern) + (p->literal ? "" : " wildcard") +
                    (p->mask == vers_lang_c           ? " C"
                     : p->mask == vers_lang_cplusplus ? " C++"
                                                      : " ?"));
  return texts;
}

TEST_F(Grammar, VersionScriptRegistersNodesWithTheirDependencies) {
  parse(input_version_script,
        "VERS_1 { global: a; \"b c\"; local: d*; };\n"
        "VERS_2 { global: foo; extern \"C++\" { ns::f*; \"ns::g(int)\" }; local: *; } VERS_1;\n"
        "VERS_3 { e; GLOBAL; global; };");
  // Named nodes are linked in the order they were written. The ASSERT checks stop the test at a
  // missing node, because the lines that follow read through these pointers.
  const elf_version_node *v1 = link_info.version_info;
  ASSERT_NE(v1, nullptr);
  const elf_version_node *v2 = v1->next;
  ASSERT_NE(v2, nullptr);
  const elf_version_node *v3 = v2->next;
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(v3->next, nullptr);

  EXPECT_STREQ(v1->name, "VERS_1");
  EXPECT_EQ(v1->vernum, 1u);
  EXPECT_EQ(pattern_texts(v1->globals.list), (std::vector<std::string>{"b c C", "a C"}));
  EXPECT_EQ(pattern_texts(v1->locals.list), (std::vector<std::string>{"d* wildcard C"}));
  EXPECT_EQ(v1->deps, nullptr);

  EXPECT_STREQ(v2->name, "VERS_2");
  // Named nodes are numbered from 1 in written order. In the global list below, the literal
  // patterns stand before the wildcard: ns::g(int) from the extern block, then foo, and ns::f*
  // last although its block comes in front of foo as a whole.
  EXPECT_EQ(v2->vernum, 2u);
  // The extern block's patterns come in front of those before it.
  EXPECT_EQ(pattern_texts(v2->globals.list),
            (std::vector<std::string>{"ns::g(int) C++", "foo C", "ns::f* wildcard C++"}));
  EXPECT_EQ(pattern_texts(v2->locals.list), (std::vector<std::string>{"* wildcard C"}));
  ASSERT_NE(v2->deps, nullptr);
  // The dependency holds a pointer to the VERS_1 node itself, so the name after the closing brace
  // was looked up among the nodes already registered.
  EXPECT_EQ(v2->deps->version_needed, v1);
  EXPECT_EQ(v2->deps->next, nullptr);

  // Words that are keywords elsewhere are patterns here.
  EXPECT_EQ(pattern_texts(v3->globals.list),
            (std::vector<std::string>{"global C", "GLOBAL C", "e C"}));
}

TEST_F(Grammar, VersionCommandInAScriptAndAnAnonymousNode) {
  // The version rules need a scanner state of their own inside the script. The SECTIONS after the
  // closing brace is a keyword again only if that state was left. A node without a name gets an
  // empty string and number 0, where named nodes count from 1.
  parse(input_script, "VERSION { { global: x; local: y; }; } SECTIONS { }");
  const elf_version_node *v = link_info.version_info;
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->name, "");
  EXPECT_EQ(v->vernum, 0u);
  EXPECT_EQ(pattern_texts(v->globals.list), (std::vector<std::string>{"x C"}));
  EXPECT_EQ(pattern_texts(v->locals.list), (std::vector<std::string>{"y C"}));
}

TEST_F(Grammar, DynamicListAppendsItsPatterns) {
  // Both blocks feed one list, with no node or number for either. Each new pattern goes in front,
  // so e from the second block comes first and a last, and the extern block marks only its own
  // pattern as C++.
  parse(input_dynamic_list, "{ a; \"b\"; extern \"C++\" { c::d; }; };\n{ e; };");
  ASSERT_NE(link_info.dynamic_list, nullptr);
  EXPECT_EQ(pattern_texts(link_info.dynamic_list->head.list),
            (std::vector<std::string>{"e C", "c::d C++", "b C", "a C"}));
}

TEST_F(Grammar, SectionOrderingAddsToExistingSections) {
  parse(input_script, "SECTIONS { .text : { *(.text) } }");
  // The first parse creates .text and the second adds to it, so there must be no reset between
  // them. The flag is on only for the ordering text; it is off again before the lookup that
  // follows.
  command_line.section_ordering_parsing = true;
  parse(input_section_ordering_script, ".text : { *(.text.hot) *(.text.cold) }, x = 1;");
  command_line.section_ordering_parsing = false;
  lang_output_section_statement_type *text = lang_output_section_statement_lookup(".text", 0, 0);
  ASSERT_NE(text, nullptr);
  // The ordering patterns go to sort_children, apart from the section's own statements, which is
  // why the full dump shows them in an "ordered" block after *(.text). The assignment after the
  // comma lands at the outer level.
  EXPECT_EQ(lang_dump_statements(text->sort_children.head), "*(.text.hot)\n*(.text.cold)\n");
  EXPECT_EQ(statements(), "section .text region=*default* {\n  *(.text)\n  ordered {\n"
                          "    *(.text.hot)\n    *(.text.cold)\n  }\n}\nx = 0x1;\n");
}

TEST_F(Grammar, PhdrsMessages) {
  testing::internal::CaptureStderr();
  // An unknown type is reported and becomes PT_NULL, and parsing goes on. The qualifiers of b are
  // reported from last to first, so BOGUS precedes FLAGS and FILEHDR. FILEHDR is refused here
  // because it has a value and FLAGS because it has none.
  parse(input_script, "PHDRS {\n a PT_FOO ;\n b PT_LOAD FILEHDR(1) FLAGS BOGUS ;\n }");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk:t.ld:2: unknown phdr type `PT_FOO' (try integer literal)\n"
            "qk:t.ld:3: PHDRS syntax error at `BOGUS'\n"
            "qk:t.ld:3: PHDRS syntax error at `FLAGS'\n"
            "qk:t.ld:3: PHDRS syntax error at `FILEHDR'\n");
  EXPECT_EQ(lang_dump_script(), "PHDRS {\n  a PT_NULL;\n  b PT_LOAD;\n}\n");
}

TEST_F(Grammar, EveryBuiltInScriptParses) {
  // These are the four pairs of word size and byte order, and every script variant is tried for
  // each pair. The steps of parse() are repeated by hand because the input has another name and
  // standard error must stay empty.
  const std::pair<int, bool> emulations[] = {{64, false}, {32, false}, {64, true}, {32, true}};
  for (auto [size, big] : emulations) {
    for (int v = 0; v < riscv_script_count; ++v) {
      const char *text = riscv_builtin_script(size, big, static_cast<riscv_script_variant>(v));
      ASSERT_NE(text, nullptr);
      testing::internal::CaptureStderr();
      qklex_redirect_to_string(text, "built in linker script", 1);
      parser_input = input_script;
      EXPECT_EQ(yyparse(), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << size << big << " variant " << v;
      EXPECT_NE(lang_dump_script().find("OUTPUT_FORMAT("), std::string::npos);
      TearDown();
      SetUp();
    }
  }
}

// Inputs named by INCLUDE, in a directory of their own.
class Include : public Grammar {
protected:
  void SetUp() override {
    Grammar::SetUp();
    // The process id and the test name together keep the directory apart from those of other
    // tests, also when several test processes run at once.
    dir = std::filesystem::temp_directory_path() /
          ("qkgram-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // The parent removes the files. A child started by EXPECT_EXIT leaves through exit and does
    // not run TearDown(), so it cannot delete them while the parent still needs them.
    std::filesystem::remove_all(dir);
    Grammar::TearDown();
  }
  std::string file(const char *name, const std::string &text) {
    std::filesystem::path path = dir / name;
    // The stream is a temporary, so it is closed at the end of this statement and the text is on
    // disk before the path is returned. The returned path is absolute, so an INCLUDE finds the
    // file without a search.
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir;
};

TEST_F(Include, EveryIncludeFormReadsTheFileInPlace) {
  // Each file holds text that is valid only in its place: top-level commands, a region, an output
  // section, and statements inside one. mem.ld has no final newline, so its last expression is
  // ended by the end of the file. The *default* region shows up in the dump because the output
  // sections name it.
  std::string top = file("top.ld", "a = 1;\n");
  std::string mem = file("mem.ld", "ram : ORIGIN = 0, LENGTH = 4");
  std::string sec = file("sec.ld", ".in : { *(.in) }\n");
  std::string body = file("body.ld", "*(.body)\n");
  std::string text = "INCLUDE " + top + "\nMEMORY { rom : o = 8, l = 8 INCLUDE " + mem +
                     " }\nSECTIONS { INCLUDE " + sec + " .out : { INCLUDE " + body +
                     " *(.x) } }\nb = 2;";
  parse(input_script, text.c_str());
  EXPECT_EQ(lang_dump_script(), "a = 0x1;\n"
                                "section .in region=*default* {\n  *(.in)\n}\n"
                                "section .out region=*default* {\n  *(.body)\n  *(.x)\n}\n"
                                "b = 0x2;\n"
                                "MEMORY {\n"
                                "  rom : ORIGIN = 0x8, LENGTH = 0x8\n"
                                "  ram : ORIGIN = 0x0, LENGTH = 0x4\n"
                                "  *default* : ORIGIN = -, LENGTH = -\n"
                                "}\n");
}

TEST_F(Include, AScriptIncludingItselfStopsAtTenInputs) {
  // The path is formed before the file is written because the file has to contain its own name.
  // The message starts with a bare colon, with neither a program name nor a position in front of
  // it.
  std::string self = (dir / "self.ld").string();
  file("self.ld", "INCLUDE " + self + "\n");
  EXPECT_EXIT(parse(input_script, ("INCLUDE " + self).c_str()), ::testing::ExitedWithCode(1),
              "^:includes nested too deeply\n$");
}

TEST_F(Include, SyntaxErrorsNameTheIncludedFile) {
  std::string bad = file("bad.ld", "\n\nSECTIONS {\n  .t : { } }\n}\n");
  EXPECT_EXIT(parse(input_script, ("a = 1;\nINCLUDE " + bad).c_str()), ::testing::ExitedWithCode(1),
              "^qk:" + bad + ":5: syntax error\n$");
}

struct error_case {
  parser_input_type form;
  const char *text;
  const char *message;
};

TEST_F(Grammar, SyntaxErrorsEndTheRunWithThePosition) {
  const error_case cases[] = {
      {input_script, "FOO BAR", "qk:t.ld:1: syntax error\n"},
      {input_script, "SECTIONS {\n .text : { *(.text) }\n", "qk:t.ld:0: syntax error\n"},
      {input_script, "SECTIONS { .a : { } }\nSECTIONS { ; }", "qk:t.ld:2: syntax error\n"},
      {input_script, "OUTPUT(o)", "qk:t.ld:1: syntax error\n"},
      {input_script, "VERSION { V { a } }", "qk:t.ld:1: syntax error\n"},
      {input_version_script, "V1 { global: foo; };\nV2 { foo }",
       "qk:t.ld:2: syntax error in VERSION script\n"},
      {input_dynamic_list, "{ foo }", "qk:t.ld:1: syntax error in dynamic list\n"},
      {input_section_ordering_script, ".text { }",
       "qk:t.ld:1: syntax error in section-ordering-file script\n"},
      {input_mri_script, "SECT\n", "qk:t.ld:2: syntax error in MRI style script\n"},
      {input_defsym, "foo", "qk:t.ld:0: syntax error\n"},
      {input_defsym, "foo = 1;", "qk:t.ld:1: syntax error\n"},
  };
  // Each message is used as a regular expression anchored at both ends, so any extra output before
  // or after it also fails the case.
  for (const error_case &c : cases)
    EXPECT_EXIT(parse(c.form, c.text), ::testing::ExitedWithCode(1),
                "^" + std::string(c.message) + "$")
        << c.text;
}

TEST_F(Grammar, AFileReadAsAScriptByDefaultSaysSoBeforeItsSyntaxError) {
  // GROUP ( a ) parses and the error comes at the words after it. The extra first line depends on
  // this flag: the same kind of error in the table above is reported without it.
  qklex_assumed_script = true;
  EXPECT_EXIT(parse(input_script, "GROUP ( a ) junk junk"), ::testing::ExitedWithCode(1),
              "^qk:t.ld: file format not recognized; treating as linker script\n"
              "qk:t.ld:1: syntax error\n$");
}

TEST_F(Grammar, AnOverflowingParserStackIsReported) {
  // This is the counterpart of the test with 3000 parentheses: the stack grows on demand up to a
  // limit that lies between the two depths. Changing that limit means checking both tests.
  std::string text = "x = " + std::string(20000, '(') + "1" + std::string(20000, ')') + ";";
  EXPECT_EXIT(parse(input_script, text.c_str()), ::testing::ExitedWithCode(1),
              "^qk:t.ld:1: memory exhausted\n$");
}

TEST_F(Grammar, MriCommands) {
  // A keyword is accepted in upper or lower case but not mixed, so "Load" is refused. The failing
  // parse runs in a child and leaves this process as SetUp() made it for the parse below.
  EXPECT_EXIT(parse(input_mri_script, "Load a.o\n"), ::testing::ExitedWithCode(1),
              "^qk: unrecognised keyword in MRI style script 'Load'\n$");
  // Comments, blank lines, lower-case keywords and commands after END.
  parse(input_mri_script, "* comment\n\nload a.o, b.o\nCHIP 1, 2\nEND\nSTART go\n");
  EXPECT_EQ(lang_dump_script(), "input a.o [real]\ninput b.o [real]\nENTRY(go)\n");
}

} // namespace
