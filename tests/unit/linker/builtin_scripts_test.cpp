// The built-in linker scripts: every variant's header and statements against
// a hand-checked listing, for all four emulations, and every script read by
// the grammar into the statements of its listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkcref.h"
#include "linker/qkdump.h"
#include "linker/qkemul-riscv-scripts.h"
#include "linker/qkemul-riscv.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "utility/object_stack.h"

namespace {

// A script as a listing: its first line (the header comment) as it stands,
// then one statement per line with comments dropped and blanks collapsed;
// an output section is written on one line with its contents, and SECTIONS
// opens with "SECTIONS {" and closes with "}". Layout then no longer counts.
std::string listing(const std::string &text) {
  size_t eol = text.find('\n');
  std::string out = text.substr(0, eol) + "\n";
  std::string body;
  bool blank = false;
  // The first pass drops comments and squeezes blanks into body, so the second pass can match
  // fixed strings such as "SECTIONS {" whatever the script's line breaks.
  for (size_t i = eol + 1; i < text.size(); ++i) {
    if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      // The marker goes into the result, so a script with an unclosed comment fails the comparison
      // instead of looking merely short.
      if (end == std::string::npos) return out + "<unterminated comment>\n";
      i = end + 1;
      blank = true;
      continue;
    }
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      blank = true;
      continue;
    }
    // A pending blank is written only when another character follows, so a run becomes one space
    // and body neither starts nor ends with one.
    if (blank && !body.empty()) body += ' ';
    blank = false;
    body += c;
  }

  std::string current;
  int paren = 0, brace = 0;
  bool in_sections = false;
  auto flush = [&] {
    out += current + "\n";
    current.clear();
  };
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // The blank between two statements is dropped here; otherwise lines would start with a space
    // and the test for "SECTIONS {" would fail.
    if (c == ' ' && current.empty()) continue;
    current += c;
    if (c == '(') {
      ++paren;
    } else if (c == ')') {
      // Outside SECTIONS a command ends with its closing parenthesis.
      if (--paren == 0 && !in_sections) {
        // A semicolon directly after the parenthesis belongs to the same command. Taking it here
        // advances i, so it does not start a line of its own.
        if (i + 1 < body.size() && body[i + 1] == ';') current += body[++i];
        flush();
      }
    } else if (c == '{') {
      ++brace;
      if (!in_sections && current == "SECTIONS {") {
        flush();
        in_sections = true;
      }
    } else if (c == '}') {
      // Inside SECTIONS the depth is 1, and 2 within an output section. For ".text : { *(.text) }"
      // it goes 1, 2, 1 and the whole section is flushed; the drop to 0 writes the closing brace
      // of SECTIONS itself. Deeper braces end nothing.
      if (--brace <= 1) flush();
      if (brace == 0) in_sections = false;
    } else if (c == ';' && in_sections && paren == 0 && brace == 1) {
      // Only a semicolon directly in SECTIONS ends a statement. One inside an output section is
      // met at depth 2 and stays on that section's line.
      flush();
    }
  }
  // Text that never completed a statement is marked rather than dropped, so that unbalanced braces
  // or parentheses show up as a difference.
  if (!current.empty()) out += "<left over> " + current + "\n";
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so callers have to check for
// that where it matters.
std::string read_golden(const std::string &name) {
  std::filesystem::path path = std::filesystem::path(QK_UNIT_SOURCE_DIR) / "linker" / "golden" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct variant_case {
  riscv_script_variant variant;
  const char *golden;
};
constexpr variant_case variants[] = {
    {riscv_script_ur, "script-Ur.txt"},
    {riscv_script_r, "script-r.txt"},
    {riscv_script_n_text, "script-omagic.txt"},
    {riscv_script_n_page, "script-nmagic.txt"},
    {riscv_script_pie_combreloc_sep_now_ro,
     "script-pie-combreloc-separate-code-relro-now-rosegment.txt"},
    {riscv_script_pie_combreloc_sep_now, "script-pie-combreloc-separate-code-relro-now.txt"},
    {riscv_script_pie_combreloc_relro_now, "script-pie-combreloc-relro-now.txt"},
    {riscv_script_pie_combreloc_sep_ro, "script-pie-combreloc-separate-code-rosegment.txt"},
    {riscv_script_pie_combreloc_sep, "script-pie-combreloc-separate-code.txt"},
    {riscv_script_pie_combreloc, "script-pie-combreloc.txt"},
    {riscv_script_pie_sep_ro, "script-pie-separate-code-rosegment.txt"},
    {riscv_script_pie_sep, "script-pie-separate-code.txt"},
    {riscv_script_pie, "script-pie.txt"},
    {riscv_script_shared_combreloc_sep_now_ro,
     "script-shared-combreloc-separate-code-relro-now-rosegment.txt"},
    {riscv_script_shared_combreloc_sep_now, "script-shared-combreloc-separate-code-relro-now.txt"},
    {riscv_script_shared_combreloc_relro_now, "script-shared-combreloc-relro-now.txt"},
    {riscv_script_shared_combreloc_sep_ro, "script-shared-combreloc-separate-code-rosegment.txt"},
    {riscv_script_shared_combreloc_sep, "script-shared-combreloc-separate-code.txt"},
    {riscv_script_shared_combreloc, "script-shared-combreloc.txt"},
    {riscv_script_shared_sep_ro, "script-shared-separate-code-rosegment.txt"},
    {riscv_script_shared_sep, "script-shared-separate-code.txt"},
    {riscv_script_shared, "script-shared.txt"},
    {riscv_script_combreloc_sep_now, "script-combreloc-separate-code-relro-now.txt"},
    {riscv_script_combreloc_relro_now, "script-combreloc-relro-now.txt"},
    {riscv_script_combreloc_sep_ro, "script-combreloc-separate-code-rosegment.txt"},
    {riscv_script_combreloc_sep, "script-combreloc-separate-code.txt"},
    {riscv_script_combreloc, "script-combreloc.txt"},
    {riscv_script_sep_ro, "script-separate-code-rosegment.txt"},
    {riscv_script_sep, "script-separate-code.txt"},
    {riscv_script_default, "script-default.txt"},
};
// A variant added to the enumeration without a row here stops the build. Only the number is
// compared, so a duplicated row that displaces another would pass.
static_assert(std::size(variants) == riscv_script_count);

TEST(BuiltinScripts, DefaultEmulationMatchesTheListings) {
  for (const variant_case &c : variants) {
    SCOPED_TRACE(c.golden);
    std::string golden = read_golden(c.golden);
    ASSERT_FALSE(golden.empty());
    const char *text = riscv_builtin_script(64, false, c.variant);
    ASSERT_NE(text, nullptr);
    // The golden text is compared as it stands, so the files must already have the form listing()
    // writes, down to the newline after the last statement.
    EXPECT_EQ(listing(text), golden);
  }
}

struct emulation_case {
  int elfsize;
  bool big_endian;
  const char *target;
};
constexpr emulation_case emulations[] = {
    {64, false, "elf64-littleriscv"},
    {32, false, "elf32-littleriscv"},
    {64, true, "elf64-bigriscv"},
    {32, true, "elf32-bigriscv"},
};

// The listing of a variant for an emulation: the other emulations name their
// own format, and the 32-bit ones align to 4 bytes and keep a smaller PLT
// header out of the relro part of the GOT.
std::string expected_listing(const emulation_case &e, const variant_case &c) {
  // The golden files are written for 64-bit little-endian, and the other three emulations are
  // derived from them by text replacement.
  std::string expected = read_golden(c.golden);
  // The quotes are part of the pattern, so only the complete quoted format name is replaced. For
  // the default emulation the replacement changes nothing.
  replace_all(expected, "\"elf64-littleriscv\"", std::string("\"") + e.target + "\"");
  if (e.elfsize == 32) {
    replace_all(expected, "64 / 8", "32 / 8");
    replace_all(expected, "SIZEOF (.got.plt) >= 16 ? 16 : 0", "SIZEOF (.got.plt) >= 8 ? 8 : 0");
  }
  return expected;
}

TEST(BuiltinScripts, OtherEmulationsDifferOnlyInFormatAndWordSize) {
  for (const emulation_case &e : emulations) {
    // The default emulation is compared with the unedited files in the test above.
    if (e.elfsize == 64 && !e.big_endian) continue;
    for (const variant_case &c : variants) {
      SCOPED_TRACE(std::string(e.target) + " " + c.golden);
      const char *text = riscv_builtin_script(e.elfsize, e.big_endian, c.variant);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(listing(text), expected_listing(e, c));
    }
  }
}

// The outline of a listing's SECTIONS: "section NAME" for an output section,
// "statement" for anything else.
std::string outline_of_listing(const std::string &listing) {
  std::istringstream in(listing);
  std::string line, out;
  bool in_sections = false;
  while (std::getline(in, line)) {
    if (line == "SECTIONS {") {
      in_sections = true;
    } else if (line == "}") {
      // Only a line holding nothing but the brace closes SECTIONS; an output section also ends in
      // a brace but has its name in front.
      in_sections = false;
    } else if (in_sections) {
      size_t brace = line.find(" {");
      // The colon has to come before the opening brace. In ".text : { *(.text) }" it is found at 5
      // and the brace at 7, so this is a section; a colon found only within the contents, as in a
      // conditional expression, does not count.
      bool section = brace != std::string::npos && line.back() == '}' &&
                     line.find(" : ") != std::string::npos && line.find(" : ") < brace;
      out += section ? "section " + line.substr(0, line.find(' ')) + "\n" : "statement\n";
    }
  }
  return out;
}

// The same outline of the statements a parse built, from their dump (the
// top-level lines before the regions and settings that follow them).
std::string outline_of_dump(const std::string &dump) {
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line == "MEMORY {") break;
    // Indented lines are the contents of a statement already counted, and a lone brace only closes
    // one, so neither adds to the outline.
    if (line.empty() || line[0] == ' ' || line == "}") continue;
    // The prefix "section " is 8 characters long, so the search from 8 finds the blank after the
    // name: "section .text {" is cut at 13 to "section .text".
    out += line.starts_with("section ") ? line.substr(0, line.find(' ', 8)) + "\n" : "statement\n";
  }
  return out;
}

// The parser and the statement lists live in globals, so this fixture rebuilds them before a
// script is read and releases them afterwards.
class BuiltinScriptParse : public ::testing::Test {
protected:
  void SetUp() override {
    qk_settings_init(nullptr);
    program_name = "qk";
    // An empty list has its tail pointing at its own head, so that the first append fills the
    // head.
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
    qkexp_init(false);
    nocrossref_list = nullptr;
    entry_symbol_chain = {};
    entry_from_cmdline = false;
    output_target_name = nullptr;
  }
  void TearDown() override {
    qkexp_finish(false);
    lang_finish();
    // The two stacks are released after the finish calls above, and the list heads are reset last,
    // so that nothing from this parse is carried into the next.
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    nocrossref_list = nullptr;
  }
};

TEST_F(BuiltinScriptParse, EveryScriptParsesIntoItsStatements) {
  for (const emulation_case &e : emulations) {
    for (const variant_case &c : variants) {
      SCOPED_TRACE(std::string(e.target) + " " + c.golden);
      // Each script needs fresh state. The framework has already run SetUp once, so tearing down
      // first keeps the calls paired, and the last SetUp is matched by the framework's own
      // TearDown.
      TearDown();
      SetUp();
      // Capturing starts before the lexer gets the text, so a mere warning also fails the test,
      // even when yyparse returns 0.
      testing::internal::CaptureStderr();
      qklex_redirect_to_string(riscv_builtin_script(e.elfsize, e.big_endian, c.variant),
                               "built in linker script", 1);
      // yyparse takes no arguments: the text and the kind of input both have to be set before it
      // is called.
      parser_input = input_script;
      EXPECT_EQ(yyparse(), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_TRUE(config.make_executable);

      std::string dump = lang_dump_script();
      std::string outline = outline_of_listing(expected_listing(e, c));
      // Two empty outlines would compare equal, so the expected one must first be shown to hold a
      // real section.
      ASSERT_NE(outline.find("section .text"), std::string::npos);
      EXPECT_EQ(outline_of_dump(dump), outline);
      bool relocatable = c.variant == riscv_script_r || c.variant == riscv_script_ur;
      // Comparing two truth values checks both directions: the entry line must be missing for the
      // two relocatable variants and present for the others. The newlines in the pattern make it
      // match a whole line.
      EXPECT_EQ(dump.find("\nENTRY(_start)\n") != std::string::npos, !relocatable);
      EXPECT_NE(dump.find(std::string("\nOUTPUT_FORMAT(") + e.target + ")\n"), std::string::npos);
    }
  }
}

TEST(BuiltinScripts, TextsAreMadeOnceAndKept) {
  const char *first = riscv_builtin_script(64, false, riscv_script_combreloc);
  // These are pointer comparisons, not text comparisons: a repeated request must return the same
  // address, and another word size a different one.
  EXPECT_EQ(riscv_builtin_script(64, false, riscv_script_combreloc), first);
  EXPECT_NE(riscv_builtin_script(32, false, riscv_script_combreloc), first);
}

TEST(BuiltinScripts, UnknownRequestsGiveNothing) {
  // The count is one past the last variant, and -1 below lies before the first, so both ends of
  // the range are tried; 16 is a word size that no emulation has.
  EXPECT_EQ(riscv_builtin_script(64, false, riscv_script_count), nullptr);
  EXPECT_EQ(riscv_builtin_script(64, false, static_cast<riscv_script_variant>(-1)), nullptr);
  EXPECT_EQ(riscv_builtin_script(16, false, riscv_script_default), nullptr);
}

} // namespace
