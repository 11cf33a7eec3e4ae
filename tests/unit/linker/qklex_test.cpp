// The scanner of the command language: token dumps over a table of texts in
// each state, the line counter, nested inputs and pushing a token back, and
// the scanner's messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkgram.h"
#include "linker/qklex.h"
#include "linker/qklex_inputs.h"
#include "linker/qkmisc.h"
#include "linker/qktokens.h"

namespace {

// The scanner keeps its inputs, states and line counter in globals, so the reset on both sides of
// a test keeps what a failed test left open from reaching the next one.
class Scanner : public ::testing::Test {
protected:
  void SetUp() override {
    // The scanner's messages begin with this name, and the tests compare them whole, as in
    // "qk:t.ld:2: ignoring invalid character".
    program_name = "qk";
    qklex_reset();
  }
  void TearDown() override { qklex_reset(); }
};

// One token as the dumps write it: NAME(text), INT(value) or INT(value,digits),
// a character token as itself, any other token by its name.
std::string describe(int token) {
  // The value is read from the global yylval, which the next yylex may overwrite, so a token has
  // to be described before another one is scanned.
  switch (token) {
  case NAME:
  case LNAME:
  case VERS_TAG:
  case VERS_IDENTIFIER:
    return std::string(qk_token_name(token)) + "(" + yylval.name + ")";
  case INT: {
    std::string text = "INT(" + std::to_string(yylval.bigint.integer);
    // The digits are set just for numbers written with 0x, so 0x1f becomes INT(31,1f) while $1F,
    // the same value, becomes INT(31).
    if (yylval.bigint.str != nullptr) text += std::string(",") + yylval.bigint.str;
    return text + ")";
  }
  default:
    // Codes below 256 stand for the character itself. It is written bare here because
    // qk_token_name would put quotes around it.
    if (token > 0 && token < 256) return std::string(1, static_cast<char>(token));
    return qk_token_name(token);
  }
}

// Every token of `text` scanned from `state` to the end, blank-separated.
std::string dump(qklex_state state, const char *text) {
  // The reset lets one test dump several texts in a row: each begins with no other input open, no
  // state entered and the line counter at 1.
  qklex_reset();
  qklex_redirect_to_string(text, "t.ld", 1);
  switch (state) {
  case qklex_script_state:
    qklex_enter_script();
    break;
  case qklex_input_list_state:
    qklex_enter_input_list();
    break;
  case qklex_expression_state:
    qklex_enter_expression();
    break;
  case qklex_mri_state:
    qklex_enter_mri_script();
    break;
  case qklex_wildcard_state:
    qklex_enter_wildcard();
    break;
  case qklex_version_start_state:
    qklex_enter_version_file();
    break;
  case qklex_version_script_state:
    qklex_enter_version_script();
    break;
  // The initial state has no function to enter it; the reset has already put the scanner there.
  default:
    break;
  }
  std::string out;
  // yylex gives 0 when the last open input has ended, which stops the loop before a token 0 is
  // described.
  for (int token; (token = yylex()) != 0;) {
    if (!out.empty()) out += ' ';
    out += describe(token);
  }
  return out;
}

struct token_case {
  qklex_state state;
  const char *text;
  const char *tokens;
};

TEST_F(Scanner, TokensOfEachState) {
  // Some values worked out: 0x10K is 16 * 1024 = 16384, and 09 is read as octal and stops at the
  // 9, giving 0. In the expression state the last letter may be the base: ah is hexadecimal a =
  // 10, 17o is 8 + 7 = 15, and ab is binary with no binary digit, so 0. The word deadbeef ends in
  // no base letter and stays a name. 18446744073709551617 is 2^64 + 1 and wraps to 1.
  const token_case cases[] = {
      // Names take '=' and ',' in the script state, so blanks matter.
      {qklex_script_state, "a=1", "NAME(a=1)"},
      {qklex_script_state, "a = 1", "NAME(a) = INT(1)"},
      {qklex_script_state, "x += 4; y <<= 1", "NAME(x) PLUSEQ INT(4) ; NAME(y) LSHIFTEQ INT(1)"},
      {qklex_script_state,
       "-= *= /= >>= &= |= ^=", "MINUSEQ MULTEQ DIVEQ RSHIFTEQ ANDEQ OREQ XOREQ"},
      {qklex_script_state, "l o la oa len org", "LENGTH ORIGIN NAME(la) NAME(oa) LENGTH ORIGIN"},
      {qklex_script_state, "SECTIONS SECTIONSX ALIGN MAX TARGET VERSION INSERT",
       "SECTIONS NAME(SECTIONSX) ALIGN_K MAX_K TARGET_K VERSIONK INSERT_K"},
      {qklex_script_state, "KEEP SORT COPY", "NAME(KEEP) NAME(SORT) NAME(COPY)"},
      // Numbers: octal, K and M, "$" hexadecimal; only 0x keeps its digits.
      {qklex_script_state, "010 09 0x10K 2M $1F 0x1f 0X00ff",
       "INT(8) INT(0) INT(16384) INT(2097152) INT(31) INT(31,1f) INT(255,00ff)"},
      {qklex_script_state, "$abc $xyz ab", "INT(2748) NAME($xyz) NAME(ab)"},
      {qklex_script_state, "\"a b;\nc\" ~x ~ !", "NAME(a b;\nc) NAME(~x) ~ !"},
      {qklex_script_state, "a /* c\nd */ b # to the end\nc", "NAME(a) NAME(b) NAME(c)"},
      {qklex_script_state, "/DISCARD/ : { }", "NAME(/DISCARD/) : { }"},
      // Expressions: '-' and '/' are operators, words of hex digits and a
      // base letter are numbers.
      {qklex_expression_state, "a-b a.b /x /DISCARD/",
       "NAME(a) - NAME(b) NAME(a.b) / NAME(x) NAME(/DISCARD/)"},
      {qklex_expression_state, "1010b 7fH 17o 99d ah ab dead deadbeef",
       "INT(10) INT(127) INT(15) INT(99) INT(10) INT(0) INT(0) NAME(deadbeef)"},
      {qklex_expression_state, "0x10 0x10k 10K $10 $10K",
       "INT(16,10) INT(16384) INT(10240) INT(16) INT(16384)"},
      {qklex_expression_state, "== != <= >= << >> && || < > ? : % ^ | &",
       "EQ NE LE GE LSHIFT RSHIFT ANDAND OROR < > ? : % ^ | &"},
      {qklex_expression_state, "ALIGN(8) SECTIONS NOLOAD BLOCK SORT",
       "ALIGN_K ( INT(8) ) NAME(SECTIONS) NOLOAD BLOCK NAME(SORT)"},
      {qklex_expression_state, "18446744073709551617", "INT(1)"},
      // MRI: keywords in capitals or lower case, LIST takes the line, '*'
      // and ';' followed by text start comments.
      {qklex_mri_state, "LOAD load Load\n", "LOAD LOAD NAME(Load) NEWLINE"},
      {qklex_mri_state, "LIST anything, at all\nEND end NAME name\n",
       "LIST NEWLINE ENDWORD ENDWORD NAMEWORD NAMEWORD NEWLINE"},
      {qklex_mri_state, "INCLUDE include\n", "INCLUDE NAME(include) NEWLINE"},
      {qklex_mri_state, "a-b:c # comment\nx * 2\n*\n;\n",
       "NAME(a-b:c) NAME(x) NEWLINE * NEWLINE ; NEWLINE"},
      {qklex_mri_state, "SECT .text 0x100 [ ] /* x", "SECT NAME(.text) INT(256,100) [ ] /"},
      // Wildcards: patterns take almost every character.
      {qklex_wildcard_state, "*(.text .text.*) x=1 x = 1;",
       "NAME(*) ( NAME(.text) NAME(.text.*) ) NAME(x=1) NAME(x) = NAME(1) ;"},
      {qklex_wildcard_state, "a,b [ ] & *= SORT SORT_BY_NAME KEEP EXCLUDE_FILE",
       "NAME(a,b) [ ] & MULTEQ SORT_BY_NAME SORT_BY_NAME KEEP EXCLUDE_FILE"},
      {qklex_wildcard_state, "/*c*/x /*c*/.y", "NAME(x) NAME(.y)"},
      {qklex_wildcard_state, "\"a b\" QUAD ASSERT", "NAME(a b) QUAD ASSERT_K"},
      // Input lists: "-l" names, a leading '='.
      {qklex_input_list_state, "a.o -lc =x AS_NEEDED(b) c,d",
       "NAME(a.o) LNAME(c) NAME(=x) AS_NEEDED ( NAME(b) ) NAME(c,d)"},
      // Version scripts: the braces move between the three version states.
      {qklex_version_start_state, "{ V1 { a::b; a:b; } V0 ; }",
       "{ VERS_TAG(V1) { VERS_IDENTIFIER(a::b) ; VERS_IDENTIFIER(a) : VERS_IDENTIFIER(b) ; } "
       "VERS_TAG(V0) ; }"},
      {qklex_version_script_state, "V { global: GLOBAL; local: *; extern \"C++\" { x; }; y; } W;",
       "VERS_TAG(V) { GLOBAL : VERS_IDENTIFIER(GLOBAL) ; LOCAL : VERS_IDENTIFIER(*) ; EXTERN "
       "NAME(C++) { VERS_IDENTIFIER(x) ; } ; VERS_IDENTIFIER(y) ; } VERS_TAG(W) ;"},
      // No rule applies in the initial state.
      {qklex_initial_state, "", ""},
  };
  // A mismatch prints the scanned text and the loop goes on, so one run shows each row that
  // differs.
  for (const token_case &c : cases)
    EXPECT_EQ(dump(c.state, c.text), c.tokens) << c.text;
}

TEST_F(Scanner, UnmatchedCharactersAreCopiedInTheInitialAndInputListStates) {
  testing::internal::CaptureStdout();
  // Both dumps run while standard output is captured. Their results are kept and compared after
  // the capture has ended.
  std::string tokens = dump(qklex_input_list_state, "a @ b");
  std::string initial = dump(qklex_initial_state, "x=1\n");
  // The '@' comes from the first dump, whose other characters became names. The second dump
  // matches nothing, so its whole text follows, newline included.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "@x=1\n");
  EXPECT_EQ(tokens, "NAME(a) NAME(b)");
  EXPECT_EQ(initial, "");
}

TEST_F(Scanner, InvalidCharactersAreReportedAndSkipped) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(dump(qklex_script_state, "a\n@ b"), "NAME(a) NAME(b)");
  // The blank ends the hexadecimal escape, so the text holds the single character 1. The message
  // shows it in octal, as \001.
  EXPECT_EQ(dump(qklex_expression_state, "1 \x01 2"), "INT(1) INT(2)");
  EXPECT_EQ(dump(qklex_version_script_state, "V ="), "VERS_TAG(V)");
  // The wording depends on the state: the expression state says "in expression", the script and
  // version script states say "in script".
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk:t.ld:2: ignoring invalid character `@' in script\n"
            "qk:t.ld:1: ignoring invalid character `\\001' in expression\n"
            "qk:t.ld:1: ignoring invalid character `=' in script\n");
}

TEST_F(Scanner, LinesAreCountedOutsideQuotes) {
  qklex_redirect_to_string("a\n/* 1\n2 */ b \"x\ny\" c\r\n\n# z\nd", "t.ld", 7);
  qklex_enter_script();
  std::vector<std::string> seen;
  // The counter is read right after each token, before the scanner moves on to later lines.
  for (int token; (token = yylex()) != 0;)
    seen.push_back(describe(token) + "@" + std::to_string(lineno));
  EXPECT_EQ(seen, (std::vector<std::string>{"NAME(a)@7", "NAME(b)@9", "NAME(x\ny)@9", "NAME(c)@9",
                                            "NAME(d)@12"}));
  // With the last input ended there is no line to report and the counter goes back to 0.
  EXPECT_EQ(lineno, 0u);
  // The ended input still names the position of a syntax error at its end.
  EXPECT_EQ(qklex_current_file_name(), nullptr);
  EXPECT_STREQ(qklex_last_file_name(), "t.ld");
}

TEST_F(Scanner, StartTokenComesFirstAndOnce) {
  const std::pair<parser_input_type, int> forms[] = {
      {input_script, INPUT_SCRIPT},
      {input_mri_script, INPUT_MRI_SCRIPT},
      {input_version_script, INPUT_VERSION_SCRIPT},
      {input_section_ordering_script, INPUT_SECTION_ORDERING_SCRIPT},
      {input_dynamic_list, INPUT_DYNAMIC_LIST},
      {input_defsym, INPUT_DEFSYM},
  };
  for (auto [form, token] : forms) {
    qklex_reset();
    qklex_redirect_to_string("x", "t", 1);
    qklex_enter_script();
    // The form is set after the reset and after the input is pushed, so that the next yylex finds
    // it pending with text still to scan.
    parser_input = form;
    EXPECT_EQ(yylex(), token);
    // Handing out the start token clears the form. Without that the second call would give the
    // start token again instead of the name.
    EXPECT_EQ(parser_input, input_none);
    EXPECT_EQ(yylex(), NAME);
    EXPECT_EQ(yylex(), 0);
  }
  // A value without a start token ends the run. That happens in the child process of the death
  // test, so this process carries on.
  parser_input = static_cast<parser_input_type>(7);
  EXPECT_EXIT(yylex(), ::testing::ExitedWithCode(1), "internal error: aborting at qklex:130");
}

TEST_F(Scanner, NestedInputsEndWithEndAndResumeTheirLine) {
  // The opposite of the present flag is pushed with the file, so the change and its return show
  // whichever value the flag starts with.
  bool sysrooted = input_flags.sysrooted;
  FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs("f1\nf2", file);
  // The stream stands at its end after writing; the scanner reads from wherever the stream stands.
  std::rewind(file);

  qklex_redirect_to_string("a\nb c", "outer", 5);
  qklex_enter_script();
  std::vector<std::string> seen;
  // Records token, line and file name together right after the scan, so an END shows the input
  // that was returned to, not the one that ended.
  auto next = [&] {
    int token = yylex();
    seen.push_back(describe(token) + "@" + std::to_string(lineno) + ":" +
                   (qklex_current_file_name() ? qklex_current_file_name() : "-"));
    return token;
  };
  next(); // a
  next(); // b
  qklex_push_include_file(file, "inc.ld", !sysrooted);
  EXPECT_EQ(input_flags.sysrooted, !sysrooted);
  next(); // f1
  qklex_redirect_to_string("s", "--defsym", 3);
  // The call in the condition does all the work. The final 0 is recorded too: the outermost input
  // ends with 0 and not with END.
  while (next() != 0) {
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"NAME(a)@5:outer", "NAME(b)@6:outer", "NAME(f1)@1:inc.ld",
                                      "NAME(s)@3:--defsym", "END@1:inc.ld", "NAME(f2)@2:inc.ld",
                                      "END@6:outer", "NAME(c)@6:outer", "end of file@0:-"}));
  EXPECT_EQ(input_flags.sysrooted, sysrooted);
  // Pushing the file did not hand over its ownership, so the test closes it.
  std::fclose(file);
}

TEST_F(Scanner, PopInputEndsTheCurrentInput) {
  qklex_redirect_to_string("a", "outer", 1);
  qklex_redirect_to_string("b", "inner", 4);
  qklex_pop_input();
  EXPECT_STREQ(qklex_current_file_name(), "outer");
  EXPECT_EQ(lineno, 1u);
  qklex_pop_input();
  EXPECT_EQ(qklex_current_file_name(), nullptr);
  // Popping the last input also forgets its name, unlike an input read to its end, whose name
  // stays for messages.
  EXPECT_EQ(qklex_last_file_name(), nullptr);
  // With no input open the scanner reports the end at once.
  EXPECT_EQ(yylex(), 0);
}

TEST_F(Scanner, BackedUpTokenIsReadAgainInTheRestoredState) {
  qklex_redirect_to_string("a-b c", "t", 1);
  qklex_enter_script();
  // The expression state lies on top of the script state. There '-' is an operator, so the first
  // token of "a-b c" is just a.
  qklex_enter_expression();
  ASSERT_EQ(yylex(), NAME);
  EXPECT_STREQ(yylval.name, "a");
  // Backing up puts the a back into the input. It comes before the state change so that the same
  // characters are scanned again by the rules of the script state, where '-' belongs to a name and
  // the token is a-b.
  qklex_backup();
  qklex_pop_state();
  EXPECT_EQ(qklex_current_state(), qklex_script_state);
  ASSERT_EQ(yylex(), NAME);
  EXPECT_STREQ(yylval.name, "a-b");
}

TEST_F(Scanner, StatesNestAndPopInOrder) {
  qklex_enter_script();
  qklex_enter_wildcard();
  qklex_enter_expression();
  EXPECT_EQ(qklex_current_state(), qklex_expression_state);
  // Three states were entered over the initial one, so three pops lead back through wildcard and
  // script to the initial state.
  qklex_pop_state();
  EXPECT_EQ(qklex_current_state(), qklex_wildcard_state);
  qklex_pop_state();
  qklex_pop_state();
  EXPECT_EQ(qklex_current_state(), qklex_initial_state);
}

TEST_F(Scanner, NumberValuesWrapAndStopAtTheFirstNonDigit) {
  // The second argument is the length of the text and the third the base.
  EXPECT_EQ(qklex_number_value("0777", 4, 8), 0777u);
  // The 9 is no octal digit, so the value is that of 12 in octal, 8 + 2 = 10.
  EXPECT_EQ(qklex_number_value("129", 3, 8), 012u);
  // Seventeen digits do not fit in 64 bits: the first f is shifted out at the top and the last
  // digit, 1, ends up at the bottom.
  EXPECT_EQ(qklex_number_value("ffffffffffffffff1", 17, 16), 0xfffffffffffffff1u);
  EXPECT_EQ(qklex_number_value("1012", 4, 2), 5u);
}

TEST_F(Scanner, TokenNames) {
  EXPECT_STREQ(qk_token_name(INT), "INT");
  EXPECT_STREQ(qk_token_name(INPUT_DYNAMIC_LIST), "INPUT_DYNAMIC_LIST");
  EXPECT_STREQ(qk_token_name(0), "end of file");
  EXPECT_STREQ(qk_token_name('{'), "'{'");
  // Codes that stand for no token have no name and give null, a lowercase letter as well as 257.
  EXPECT_EQ(qk_token_name(257), nullptr);
  EXPECT_EQ(qk_token_name('a'), nullptr);
}

// Fatal messages end the run with status 1.
TEST_F(Scanner, UnterminatedCommentEndsTheRun) {
  // The message is matched from its first to its last character: it names no file and no line.
  EXPECT_EXIT(dump(qklex_script_state, "a /* b\n"), ::testing::ExitedWithCode(1),
              "^qk: EOF in comment\n$");
  // In the wildcard state both '/' and '*' may be part of a pattern, yet the two together still
  // open a comment.
  EXPECT_EXIT(dump(qklex_wildcard_state, "x /*.text"), ::testing::ExitedWithCode(1),
              "^qk: EOF in comment\n$");
}

TEST_F(Scanner, TheEleventhNestedInputEndsTheRun) {
  // Strings fill the stack to its limit, and the input pushed after them is the one refused. Files
  // and strings share the stack, so strings alone can make a file fail.
  auto nest = [](bool files) {
    for (int i = 0; i < qklex_include_stack_size; ++i)
      qklex_redirect_to_string("x", "s", 1);
    if (files)
      qklex_push_include_file(std::tmpfile(), "f", false);
    else
      qklex_redirect_to_string("x", "s", 1);
  };
  // The stack is filled in the child process, so the second check starts from an empty stack
  // again.
  EXPECT_EXIT(nest(true), ::testing::ExitedWithCode(1), "^:includes nested too deeply\n$");
  EXPECT_EXIT(nest(false), ::testing::ExitedWithCode(1), "^: macros nested too deeply\n$");
}

TEST_F(Scanner, AReadErrorEndsTheRun) {
  // The opening, the push and the scan happen in the child process, where the read error ends the
  // run.
  auto scan = [] {
    // A stream open only for writing cannot be read.
    qklex_push_include_file(std::fopen("/dev/null", "w"), "w.ld", false);
    qklex_enter_script();
    yylex();
  };
  EXPECT_EXIT(scan(), ::testing::ExitedWithCode(1), "^qk: read in flex scanner failed\n$");
}

TEST_F(Scanner, AFileReadAsAScriptByDefaultIsNoScriptAtItsFirstBadCharacter) {
  FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs("GROUP ( \x7f", file);
  // Rewinding also writes out the buffered text, so the file holds it before the child process
  // reads.
  std::rewind(file);
  auto scan = [file] {
    // With this flag set, the character that fits no rule is fatal instead of being reported and
    // skipped; GROUP and the parenthesis before it scan normally.
    qklex_assumed_script = true;
    qklex_push_include_file(file, "libx.so", false);
    qklex_enter_script();
    while (yylex() != 0) {
    }
  };
  EXPECT_EXIT(scan(), ::testing::ExitedWithCode(1),
              "^libx.so: file not recognized: file format not recognized\n$");
  std::fclose(file);
}

} // namespace
