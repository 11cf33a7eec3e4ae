// The scanner's helpers that need none of its tables: token names and the
// value of number texts.
#include "linker/qklex.h"

#include "utility/chartab.h"

namespace {

// The named tokens in code order, from INT (258) on.
constexpr const char *token_names[] = {
    "INT",
    "NAME",
    "LNAME",
    "PLUSEQ",
    "MINUSEQ",
    "MULTEQ",
    "DIVEQ",
    "LSHIFTEQ",
    "RSHIFTEQ",
    "ANDEQ",
    "OREQ",
    "XOREQ",
    "OROR",
    "ANDAND",
    "EQ",
    "NE",
    "LE",
    "GE",
    "LSHIFT",
    "RSHIFT",
    "UNARY",
    "END",
    "ALIGN_K",
    "BLOCK",
    "BIND",
    "QUAD",
    "SQUAD",
    "LONG",
    "SHORT",
    "BYTE",
    "ASCIZ",
    "SECTIONS",
    "PHDRS",
    "INSERT_K",
    "AFTER",
    "BEFORE",
    "LINKER_VERSION",
    "DATA_SEGMENT_ALIGN",
    "DATA_SEGMENT_RELRO_END",
    "DATA_SEGMENT_END",
    "SORT_BY_NAME",
    "SORT_BY_ALIGNMENT",
    "SORT_NONE",
    "SORT_BY_INIT_PRIORITY",
    "REVERSE",
    "SIZEOF_HEADERS",
    "OUTPUT_FORMAT",
    "FORCE_COMMON_ALLOCATION",
    "OUTPUT_ARCH",
    "INHIBIT_COMMON_ALLOCATION",
    "FORCE_GROUP_ALLOCATION",
    "SEGMENT_START",
    "INCLUDE",
    "MEMORY",
    "REGION_ALIAS",
    "QK_FEATURE",
    "NOLOAD",
    "DSECT",
    "COPY",
    "INFO",
    "OVERLAY",
    "READONLY",
    "TYPE",
    "DEFINED",
    "TARGET_K",
    "SEARCH_DIR",
    "MAP",
    "ENTRY",
    "NEXT",
    "SIZEOF",
    "ALIGNOF",
    "ADDR",
    "LOADADDR",
    "MAX_K",
    "MIN_K",
    "STARTUP",
    "HLL",
    "SYSLIB",
    "FLOAT",
    "NOFLOAT",
    "NOCROSSREFS",
    "NOCROSSREFS_TO",
    "ORIGIN",
    "FILL",
    "LENGTH",
    "CREATE_OBJECT_SYMBOLS",
    "INPUT",
    "GROUP",
    "OUTPUT",
    "CONSTRUCTORS",
    "ALIGNMOD",
    "AT",
    "SUBALIGN",
    "HIDDEN",
    "PROVIDE",
    "PROVIDE_HIDDEN",
    "AS_NEEDED",
    "CHIP",
    "LIST",
    "SECT",
    "ABSOLUTE",
    "LOAD",
    "NEWLINE",
    "ENDWORD",
    "ORDER",
    "NAMEWORD",
    "ASSERT_K",
    "LOG2CEIL",
    "FORMAT",
    "PUBLIC",
    "DEFSYMEND",
    "BASE",
    "ALIAS",
    "TRUNCATE",
    "REL",
    "INPUT_SCRIPT",
    "INPUT_MRI_SCRIPT",
    "INPUT_DEFSYM",
    "CASE",
    "EXTERN",
    "START",
    "VERS_TAG",
    "VERS_IDENTIFIER",
    "GLOBAL",
    "LOCAL",
    "VERSIONK",
    "INPUT_VERSION_SCRIPT",
    "INPUT_SECTION_ORDERING_SCRIPT",
    "KEEP",
    "ONLY_IF_RO",
    "ONLY_IF_RW",
    "SPECIAL",
    "INPUT_SECTION_FLAGS",
    "ALIGN_WITH_INPUT",
    "EXCLUDE_FILE",
    "CONSTANT",
    "INPUT_DYNAMIC_LIST",
};
// Ties the table to the token enumeration: adding or removing a code without doing the same to the
// names stops the build. It compares counts alone, so two names in the wrong order would still
// pass.
static_assert(sizeof token_names / sizeof token_names[0] == qk_token_last - qk_token_first + 1);

// Printable character tokens, as the grammar writes them.
constexpr const char *char_token_names[] = {
    "'!'", "'%'", "'&'", "'('", "')'", "'*'", "'+'", "','", "'-'", "'/'", "':'", "';'",
    "'<'", "'='", "'>'", "'?'", "'['", "']'", "'^'", "'{'", "'|'", "'}'", "'~'",
};

} // namespace

// The result points to static text and must not be freed. A code with no name gives null, so a
// caller that prints the result has to handle that case.
const char *qk_token_name(int code) {
  if (code == 0) return "end of file";
  if (code == qk_token_error) return "error";
  // The table starts at qk_token_first, so the distance from it is the index: 258 gives "INT" and
  // 259 gives "NAME".
  if (code >= qk_token_first && code <= qk_token_last) return token_names[code - qk_token_first];
  // A character token's code is the character itself, which stands between the quotes at index 1:
  // '+' finds "'+'".
  for (const char *name : char_token_names)
    if (name[1] == code) return name;
  return nullptr;
}

// The length bounds the scan, so the text needs no terminating NUL; an empty text gives 0. A
// prefix such as "0x" must be skipped by the caller, since the 'x' would end the scan with the
// value 0.
uint64_t qklex_number_value(const char *text, size_t length, unsigned base) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    // A digit too large for the base ends the number: "129" in base 8 stops at the 9 and gives 1 *
    // 8 + 2 = 10.
    unsigned digit = hex_value(text[i]);
    if (digit >= base) break;
    // In base 16 sixteen digits fill the value, and a seventeenth pushes the first one out at the
    // top.
    value = value * base + digit; // wraps around, as unsigned arithmetic does
  }
  return value;
}
