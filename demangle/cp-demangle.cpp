// Itanium C++ demangler: tables, component makers, the parser that turns a
// mangled name into a component tree, and the entry points. The printer
// lives in cp-demangle-print.cpp.
#include "demangle/cp-demangle.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

// Recursive descent over a mangled string that ends in a component tree for the printer. The entry
// points classify the input, set up a cxx_parse_info and call productions that read at the shared
// cursor di->n and return a node, or null on failure, which travels up without the cursor being
// put back. Nodes come from one array sized from the input length, and names point into the input
// text, so both must outlive the tree. Substitution candidates are numbered by the order of
// add_substitution calls, so moving such a call changes what later back references mean.
const cxx_operator_info cxx_operator_table[73] = {
    {"aN", "&=", 2, 2},
    {"aS", "=", 1, 2},
    {"aa", "&&", 2, 2},
    {"ad", "&", 1, 1},
    {"an", "&", 1, 2},
    {"at", "alignof ", 8, 1},
    {"aw", "co_await ", 9, 1},
    {"az", "alignof ", 8, 1},
    {"cc", "const_cast", 10, 2},
    {"cl", "()", 2, 2},
    {"cm", ",", 1, 2},
    {"co", "~", 1, 1},
    {"dV", "/=", 2, 2},
    {"dX", "[...]=", 6, 3},
    {"da", "delete[] ", 9, 1},
    {"dc", "dynamic_cast", 12, 2},
    {"de", "*", 1, 1},
    {"di", "=", 1, 2},
    {"dl", "delete ", 7, 1},
    {"ds", ".*", 2, 2},
    {"dt", ".", 1, 2},
    {"dv", "/", 1, 2},
    {"dx", "]=", 2, 2},
    {"eO", "^=", 2, 2},
    {"eo", "^", 1, 2},
    {"eq", "==", 2, 2},
    {"fL", "...", 3, 3},
    {"fR", "...", 3, 3},
    {"fl", "...", 3, 2},
    {"fr", "...", 3, 2},
    {"ge", ">=", 2, 2},
    {"gs", "::", 2, 1},
    {"gt", ">", 1, 2},
    {"ix", "[]", 2, 2},
    {"lS", "<<=", 3, 2},
    {"le", "<=", 2, 2},
    {"li", "operator\"\" ", 11, 1},
    {"ls", "<<", 2, 2},
    {"lt", "<", 1, 2},
    {"mI", "-=", 2, 2},
    {"mL", "*=", 2, 2},
    {"mi", "-", 1, 2},
    {"ml", "*", 1, 2},
    {"mm", "--", 2, 1},
    {"na", "new[]", 5, 3},
    {"ne", "!=", 2, 2},
    {"ng", "-", 1, 1},
    {"nt", "!", 1, 1},
    {"nw", "new", 3, 3},
    {"nx", "noexcept", 8, 1},
    {"oR", "|=", 2, 2},
    {"oo", "||", 2, 2},
    {"or", "|", 1, 2},
    {"pL", "+=", 2, 2},
    {"pl", "+", 1, 2},
    {"pm", "->*", 3, 2},
    {"pp", "++", 2, 1},
    {"ps", "+", 1, 1},
    {"pt", "->", 2, 2},
    {"qu", "?", 1, 3},
    {"rM", "%=", 2, 2},
    {"rS", ">>=", 3, 2},
    {"rc", "reinterpret_cast", 16, 2},
    {"rm", "%", 1, 2},
    {"rs", ">>", 2, 2},
    {"sP", "sizeof...", 9, 1},
    {"sZ", "sizeof...", 9, 1},
    {"sc", "static_cast", 11, 2},
    {"ss", "<=>", 3, 2},
    {"st", "sizeof ", 7, 1},
    {"sz", "sizeof ", 7, 1},
    {"tr", "throw", 5, 0},
    {"tw", "throw ", 6, 1},
};

// Lengths come from sizeof less the terminator, so "bool" gives 5 - 1 = 4. That works for string
// literals but would be wrong for a pointer.
#define B(n, j, p) {n, sizeof n - 1, j, sizeof j - 1, p}
// The first 26 rows are indexed by type letter minus 'a', so 'v' picks row 21, void, and the null
// rows keep the place of letters that name no builtin. Rows from 26 on are picked by literal index
// in parse_type_impl and parse_expr_primary_impl, so a row can't be inserted or moved without
// changing those.
const cxx_builtin_info cxx_builtin_table[36] = {
    B("signed char", "signed char", CXX_PRINT_DEFAULT),
    B("bool", "boolean", CXX_PRINT_BOOL),
    B("char", "byte", CXX_PRINT_DEFAULT),
    B("double", "double", CXX_PRINT_FLOAT),
    B("long double", "long double", CXX_PRINT_FLOAT),
    B("float", "float", CXX_PRINT_FLOAT),
    B("__float128", "__float128", CXX_PRINT_FLOAT),
    B("unsigned char", "unsigned char", CXX_PRINT_DEFAULT),
    B("int", "int", CXX_PRINT_INT),
    B("unsigned int", "unsigned", CXX_PRINT_UNSIGNED),
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    B("long", "long", CXX_PRINT_LONG),
    B("unsigned long", "unsigned long", CXX_PRINT_UNSIGNED_LONG),
    B("__int128", "__int128", CXX_PRINT_DEFAULT),
    B("unsigned __int128", "unsigned __int128", CXX_PRINT_DEFAULT),
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    B("short", "short", CXX_PRINT_DEFAULT),
    B("unsigned short", "unsigned short", CXX_PRINT_DEFAULT),
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    B("void", "void", CXX_PRINT_VOID),
    B("wchar_t", "char", CXX_PRINT_DEFAULT),
    B("long long", "long", CXX_PRINT_LONG_LONG),
    B("unsigned long long", "unsigned long long", CXX_PRINT_UNSIGNED_LONG_LONG),
    B("...", "...", CXX_PRINT_DEFAULT),
    B("decimal32", "decimal32", CXX_PRINT_DEFAULT),
    B("decimal64", "decimal64", CXX_PRINT_DEFAULT),
    B("decimal128", "decimal128", CXX_PRINT_DEFAULT),
    B("half", "half", CXX_PRINT_FLOAT),
    B("char8_t", "char8_t", CXX_PRINT_DEFAULT),
    B("char16_t", "char16_t", CXX_PRINT_DEFAULT),
    B("char32_t", "char32_t", CXX_PRINT_DEFAULT),
    B("decltype(nullptr)", "decltype(nullptr)", CXX_PRINT_DEFAULT),
    B("_Float", "_Float", CXX_PRINT_FLOAT),
    B("std::bfloat16_t", "std::bfloat16_t", CXX_PRINT_FLOAT),
};
#undef B

namespace {

// One abbreviation of the form 'S' plus a letter. The parser picks between the two spellings: full
// for verbose output or in front of a constructor or destructor, simple otherwise.
struct std_sub_info {
  char code;
  const char *simple;
  const char *full;
  // Stored in di->last_name so that a constructor or destructor that follows has a class name to
  // use. Null leaves last_name as it was.
  const char *last_name;
};

const std_sub_info cxx_std_subs[] = {
    {'t', "std", "std", nullptr},
    {'a', "std::allocator", "std::allocator", "allocator"},
    {'b', "std::basic_string", "std::basic_string", "basic_string"},
    {'s', "std::string", "std::basic_string<char, std::char_traits<char>, std::allocator<char> >",
     "basic_string"},
    {'i', "std::istream", "std::basic_istream<char, std::char_traits<char> >", "basic_istream"},
    {'o', "std::ostream", "std::basic_ostream<char, std::char_traits<char> >", "basic_ostream"},
    {'d', "std::iostream", "std::basic_iostream<char, std::char_traits<char> >", "basic_iostream"},
};

// Component limit and function-type nesting limit without
// DEMANGLE_NO_RECURSION_LIMIT.
constexpr int max_components = 2048;
constexpr int recursion_limit = 2048;
// Parse work allowed per input character (see cxx_parse_info::work_left).
// A parse without backing up costs a few units per character; only nested
// tentative readings of conversion operators' template arguments, each of
// which may read the same text twice, come near the bound.
constexpr long parse_work_per_char = 64;
// Flat allowance on top of the per-character one, so short names are not cut off: 5 characters get
// 5 * 64 + 4096 = 4416 units.
constexpr long parse_work_floor = 4096;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

// Gives '\0' at the end of input, which lets the productions switch on the result without a bounds
// check of their own. The bound is di->send, not a terminator in the text.
char peek(cxx_parse_info *di) {
  return di->n < di->send ? *di->n : '\0';
}
char peek_next(cxx_parse_info *di) {
  return di->n + 1 < di->send ? di->n[1] : '\0';
}
// Stops at send when asked to go further. The characters passed over are charged to work_left, and
// backing up gives nothing back, so text that is read twice is paid for twice.
void advance(cxx_parse_info *di, int i) {
  const char *to = (di->send - di->n < i) ? di->send : di->n + i;
  di->work_left -= to - di->n;
  di->n = to;
}
// The test against '\0' keeps the end of input from counting as a match.
bool check_char(cxx_parse_info *di, char c) {
  if (peek(di) == c && c != '\0') {
    advance(di, 1);
    return true;
  }
  return false;
}
char next_char(cxx_parse_info *di) {
  char c = peek(di);
  if (c != '\0') advance(di, 1);
  return c;
}
// Charges one production; false once the parse has used up its work.
bool enter(cxx_parse_info *di) {
  // Nothing raises work_left during a parse, so once it is below zero each later charged
  // production fails at once and the whole parse unwinds with null.
  return --di->work_left >= 0;
}

// Kinds that wrap a function or its name through left. has_return_type and cxx_parse_encoding step
// through them, so a new function qualifier has to be listed here for both to see past it.
bool is_fnqual(cxx_kind k) {
  switch (k) {
  case CK_RESTRICT_THIS:
  case CK_VOLATILE_THIS:
  case CK_CONST_THIS:
  case CK_REF_THIS:
  case CK_RVALUE_REF_THIS:
  case CK_EXPLICIT_OBJECT:
  case CK_TRANSACTION_SAFE:
  case CK_NOEXCEPT:
  case CK_THROW_SPEC:
    return true;
  default:
    return false;
  }
}

// Takes the next slot of the fixed array and clears it. Clearing matters because the array may be
// raw malloc memory, and because backing up in parse_type_impl lowers next_comp and lets slots be
// used again.
cxx_component *make_empty(cxx_parse_info *di) {
  if (di->next_comp >= di->num_comps) return nullptr;
  cxx_component *p = &di->comps[di->next_comp++];
  *p = cxx_component{};
  return p;
}

// Checks the children against what the kind requires before taking a slot. Callers lean on this:
// they pass the result of a parse straight in, and a failed child turns into a failed parent
// without a test of their own.
cxx_component *make_comp(cxx_parse_info *di, cxx_kind kind, cxx_component *left,
                         cxx_component *right) {
  if (kind < CK_QUAL_NAME || kind > CK_CONSTRAINTS) return nullptr;
  // These kinds carry a number, a text or a table pointer next to or instead of two children, so
  // they have to be built by the other makers or filled in by hand.
  switch (kind) {
  case CK_TEMPLATE_PARAM:
  case CK_FUNCTION_PARAM:
  case CK_CTOR:
  case CK_DTOR:
  case CK_STD_SUB:
  case CK_BUILTIN:
  case CK_OPERATOR:
  case CK_EXTENDED_OPERATOR:
  case CK_CHARACTER:
  case CK_NUMBER:
  case CK_LAMBDA:
  case CK_DEFAULT_ARG:
  case CK_UNNAMED_TYPE:
  case CK_FIXED_TYPE:
    return nullptr;
  default:
    break;
  }
  // Kinds that may start without a left child: qualifiers are created before the thing they
  // qualify has been read, and lists may be empty. The range tests here and below depend on the
  // order of the cxx_kind enumerators.
  bool left_optional = (kind >= CK_RESTRICT && kind <= CK_EXPLICIT_OBJECT) ||
                       kind == CK_FUNCTION_TYPE || kind == CK_ARRAY_TYPE || kind == CK_ARGLIST ||
                       kind == CK_TEMPLATE_ARGLIST || kind == CK_INIT_LIST ||
                       kind == CK_TRANSACTION_SAFE || kind == CK_NOEXCEPT ||
                       kind == CK_THROW_SPEC || kind == CK_MODULE_NAME ||
                       kind == CK_MODULE_PARTITION || kind == CK_TEMPLATE_TYPE_PARM;
  if (!left && !left_optional) return nullptr;
  // Kinds that are meaningless without a right child. CK_TRINARY_ARG2 must stay out of this list,
  // because a new expression without an initialiser passes null there.
  bool right_required =
      (kind >= CK_QUAL_NAME && kind <= CK_TEMPLATE) || kind == CK_CONSTRUCTION_VTABLE ||
      kind == CK_VENDOR_QUAL || kind == CK_PTRMEM_TYPE || kind == CK_VECTOR_TYPE ||
      (kind >= CK_UNARY && kind <= CK_TRINARY_ARG1) || kind == CK_LITERAL ||
      kind == CK_LITERAL_NEG || kind == CK_VENDOR_EXPR || kind == CK_COMPOUND_NAME ||
      kind == CK_TAGGED_NAME || kind == CK_CLONE || kind == CK_MODULE_ENTITY ||
      kind == CK_CONSTRAINTS || kind == CK_ARRAY_TYPE || kind == CK_INIT_LIST ||
      kind == CK_MODULE_NAME || kind == CK_MODULE_PARTITION;
  if (!right && right_required) return nullptr;
  cxx_component *p = make_empty(di);
  if (p) {
    p->kind = kind;
    p->left = left;
    p->right = right;
  }
  return p;
}

// Keeps the pointer, not a copy of the text. A length of zero or less fails in cxx_fill_name.
cxx_component *make_name(cxx_parse_info *di, const char *s, int len) {
  cxx_component *p = make_empty(di);
  if (!p || !cxx_fill_name(p, s, len)) return nullptr;
  return p;
}

// The text is kept by pointer, and the callers pass strings from cxx_std_subs, which live for the
// whole program.
cxx_component *make_sub(cxx_parse_info *di, const char *s) {
  cxx_component *p = make_empty(di);
  if (p) {
    p->kind = CK_STD_SUB;
    p->text = s;
    p->len = static_cast<int>(strlen(s));
  }
  return p;
}

cxx_component *make_number_comp(cxx_parse_info *di, cxx_kind kind, long n) {
  cxx_component *p = make_empty(di);
  if (p) {
    p->kind = kind;
    p->number = n;
  }
  return p;
}

// Placeholder rows of the builtin table have a null name and are turned down here.
cxx_component *make_builtin(cxx_parse_info *di, const cxx_builtin_info *t) {
  if (!t || !t->name) return nullptr;
  cxx_component *p = make_empty(di);
  if (p) {
    p->kind = CK_BUILTIN;
    p->type = t;
  }
  return p;
}

// The position in subs is the number a later reference uses: the first candidate is "S_", the
// second "S0_". A null component counts as failure, so callers can hand over an unchecked parse
// result.
bool add_substitution(cxx_parse_info *di, cxx_component *dc) {
  if (!dc || di->next_sub >= di->num_subs) return false;
  di->subs[di->next_sub++] = dc;
  return true;
}

// Forward declarations of the productions.
cxx_component *parse_name(cxx_parse_info *di, int substable);
cxx_component *parse_prefix(cxx_parse_info *di, int substable);
cxx_component *parse_unqualified_name(cxx_parse_info *di, cxx_component *scope,
                                      cxx_component *module);
cxx_component *parse_template_args(cxx_parse_info *di);
cxx_component *parse_template_args_1(cxx_parse_info *di);
cxx_component *parse_template_arg(cxx_parse_info *di);
cxx_component *parse_expression(cxx_parse_info *di);
cxx_component *parse_expression_1(cxx_parse_info *di);
cxx_component *parse_exprlist(cxx_parse_info *di, char terminator);
cxx_component *parse_expr_primary(cxx_parse_info *di);
cxx_component *parse_substitution(cxx_parse_info *di, int prefix);
cxx_component *parse_parmlist(cxx_parse_info *di);
cxx_component *parse_function_type(cxx_parse_info *di);
cxx_component *parse_operator_name(cxx_parse_info *di);

// Reads an optional 'n' for minus and then decimal digits; no digits give 0. Overflow gives -1,
// which callers can't tell from "n1", so those that need a count treat a negative result as an
// error.
int parse_number(cxx_parse_info *di) {
  bool negative = false;
  if (peek(di) == 'n') {
    negative = true;
    advance(di, 1);
  }
  int ret = 0;
  while (is_digit(peek(di))) {
    int digit = peek(di) - '0';
    // Tests before multiplying. With a 32-bit int and ret = 214748364, the digit 7 passes and
    // gives INT_MAX, while 8 fails because (INT_MAX - 8) / 10 is 214748363.
    if (ret > (INT_MAX - digit) / 10) return -1;
    ret = ret * 10 + digit;
    advance(di, 1);
  }
  return negative ? -ret : ret;
}

// Index form in which the bare "_" is the first item: "_" gives 0, "0_" gives 1 and "5_" gives 6.
// A result of -1 means malformed input.
int parse_compact_number(cxx_parse_info *di) {
  int num;
  if (peek(di) == '_')
    num = 0;
  else if (peek(di) == 'n')
    return -1;
  else {
    num = parse_number(di);
    // INT_MAX is turned down as well, since the increment that follows would overflow.
    if (num < 0 || num == INT_MAX) return -1;
    num += 1;
  }
  if (!check_char(di, '_')) return -1;
  return num;
}

cxx_component *make_number_from_input(cxx_parse_info *di) {
  return make_number_comp(di, CK_NUMBER, parse_number(di));
}

// The length comes from the input itself, so it is compared with what is left before any byte is
// used.
cxx_component *parse_identifier(cxx_parse_info *di, int len) {
  const char *name = di->n;
  if (di->send - name < len) return nullptr;
  advance(di, len);
  // Java names may carry a '$' after the identifier.
  if ((di->options & DEMANGLE_JAVA) && peek(di) == '$') advance(di, 1);
  // At least ten bytes are needed because name[8] and name[9] are read. For example "_GLOBAL__N_1"
  // has '_' and 'N' there and becomes the anonymous namespace text.
  if (len >= 10 && memcmp(name, "_GLOBAL_", 8) == 0) {
    char c = name[8];
    if ((c == '.' || c == '_' || c == '$') && name[9] == 'N')
      return make_name(di, "(anonymous namespace)", 21);
  }
  return make_name(di, name, len);
}

// Length-prefixed name, so "3foo" gives foo. It is also remembered in di->last_name, from which a
// later "C1" or "D1" takes the class name.
cxx_component *parse_source_name(cxx_parse_info *di) {
  int len = parse_number(di);
  if (len <= 0) return nullptr;
  cxx_component *ret = parse_identifier(di, len);
  di->last_name = ret;
  return ret;
}

// A missing discriminator is fine, and a present one is read and dropped. "_3" and "__5" are
// complete as they stand, while a value of 10 or more after two underscores needs a closing one,
// as in "__12_".
bool parse_discriminator(cxx_parse_info *di) {
  if (peek(di) != '_') return true;
  advance(di, 1);
  int underscores = 1;
  if (peek(di) == '_') {
    ++underscores;
    advance(di, 1);
  }
  int num = parse_number(di);
  if (num < 0) return false;
  if (underscores > 1 && num >= 10) {
    if (peek(di) == '_')
      advance(di, 1);
    else
      return false;
  }
  return true;
}

// Tags nest outward, so foo followed by "B1aB1b" becomes tagged(tagged(foo, a), b). Reading a tag
// goes through parse_source_name, which overwrites last_name; without the restore a constructor
// could be named after a tag.
cxx_component *parse_abi_tags(cxx_parse_info *di, cxx_component *dc) {
  cxx_component *hold = di->last_name;
  while (dc && peek(di) == 'B') {
    advance(di, 1);
    cxx_component *tag = parse_source_name(di);
    dc = make_comp(di, CK_TAGGED_NAME, dc, tag);
  }
  di->last_name = hold;
  return dc;
}

// Each part wraps the ones before it and becomes a candidate by itself: "W3fooW3bar" gives
// name(name(null, foo), bar) and takes two substitution numbers. The incoming module may be null
// or come from a substitution.
bool parse_module_names(cxx_parse_info *di, cxx_component **module) {
  while (peek(di) == 'W') {
    advance(di, 1);
    cxx_kind kind = CK_MODULE_NAME;
    if (peek(di) == 'P') {
      kind = CK_MODULE_PARTITION;
      advance(di, 1);
    }
    *module = make_comp(di, kind, *module, parse_source_name(di));
    if (!*module || !add_substitution(di, *module)) return false;
  }
  return true;
}

cxx_component *make_ctor_dtor(cxx_parse_info *di, bool ctor, int kind, cxx_component *name) {
  cxx_component *p = make_empty(di);
  if (!p) return nullptr;
  if (!(ctor ? cxx_fill_ctor(p, kind, name) : cxx_fill_dtor(p, kind, name))) return nullptr;
  return p;
}

// The mangled form holds no class name here, so the name last read is used: in "N3FooC1E" that is
// Foo. With no name read yet, last_name is null and the fill functions refuse it.
cxx_component *parse_ctor_dtor_name(cxx_parse_info *di) {
  if (peek(di) == 'C') {
    bool inheriting = false;
    if (peek_next(di) == 'I') {
      inheriting = true;
      // Moves onto the 'I' so that the digit is again the next character and the common advance by
      // two below fits both "C1" and "CI1".
      advance(di, 1);
    }
    char c = peek_next(di);
    if (c < '1' || c > '5') return nullptr;
    advance(di, 2);
    // An inheriting constructor is still named after its own class, not
    // after the base class type that follows.
    cxx_component *name = di->last_name;
    if (inheriting && !cxx_parse_type(di)) return nullptr;
    di->last_name = name;
    return make_ctor_dtor(di, true, c - '0', name);
  }
  if (peek(di) == 'D') {
    // Not the digit itself: '0', '1' and '2' shift up to 1, 2 and 3, while '4' and '5' stand for
    // themselves and '3' is rejected. This keeps the value inside the range 1 to 5 that
    // cxx_fill_dtor accepts.
    int kind;
    switch (peek_next(di)) {
    case '0':
      kind = 1;
      break;
    case '1':
      kind = 2;
      break;
    case '2':
      kind = 3;
      break;
    case '4':
      kind = 4;
      break;
    case '5':
      kind = 5;
      break;
    default:
      return nullptr;
    }
    advance(di, 2);
    return make_ctor_dtor(di, false, kind, di->last_name);
  }
  return nullptr;
}

cxx_component *parse_template_parm_decl(cxx_parse_info *di, bool *bad);

// Links the declarations directly through their right pointers, with no list nodes between them.
// Null with bad unset means there was no head at all; callers must look at bad, because a partial
// head can be returned along with it.
cxx_component *parse_template_head(cxx_parse_info *di, bool *bad) {
  cxx_component *res = nullptr;
  cxx_component **slot = &res;
  cxx_component *op;
  while ((op = parse_template_parm_decl(di, bad))) {
    *slot = op;
    slot = &op->right;
  }
  if (res) res = make_comp(di, CK_TEMPLATE_HEAD, res, nullptr);
  return res;
}

// Returns null for two reasons: with bad unset there is no further declaration and the list simply
// ends, with bad set the text is malformed. "TpTy" nests, giving a pack declaration around a type
// declaration.
cxx_component *parse_template_parm_decl(cxx_parse_info *di, bool *bad) {
  if (peek(di) != 'T') return nullptr;
  cxx_component *op = nullptr;
  cxx_kind kind;
  switch (peek_next(di)) {
  case 'p':
    advance(di, 2);
    op = parse_template_parm_decl(di, bad);
    kind = CK_TEMPLATE_PACK_PARM;
    if (!op) {
      *bad = true;
      return nullptr;
    }
    break;
  case 'y':
    advance(di, 2);
    kind = CK_TEMPLATE_TYPE_PARM;
    break;
  case 'n':
    advance(di, 2);
    op = cxx_parse_type(di);
    kind = CK_TEMPLATE_NON_TYPE_PARM;
    if (!op) {
      *bad = true;
      return nullptr;
    }
    break;
  case 't':
    advance(di, 2);
    op = parse_template_head(di, bad);
    kind = CK_TEMPLATE_TEMPLATE_PARM;
    // The inner head ends with its own 'E', as in "TtTyE". An empty inner head is an error, unlike
    // the optional head of a lambda.
    if (!op || *bad || !check_char(di, 'E')) {
      *bad = true;
      return nullptr;
    }
    break;
  default:
    return nullptr;
  }
  cxx_component *r = make_comp(di, kind, op, nullptr);
  if (!r) *bad = true;
  return r;
}

// Reads "Ul", an optional template head, the parameters, 'E' and an index: "UlvE_" has index 0 and
// "UlvE0_" has index 1.
cxx_component *parse_lambda(cxx_parse_info *di) {
  if (!check_char(di, 'U') || !check_char(di, 'l')) return nullptr;
  bool bad = false;
  cxx_component *head = parse_template_head(di, &bad);
  if (bad) return nullptr;
  cxx_component *tl = parse_parmlist(di);
  if (!tl) return nullptr;
  if (head) {
    // The right pointer of the head is still free, so it carries the parameter list and one left
    // pointer of the lambda node reaches both.
    head->right = tl;
    tl = head;
  }
  if (!check_char(di, 'E')) return nullptr;
  int num = parse_compact_number(di);
  if (num < 0) return nullptr;
  cxx_component *ret = make_empty(di);
  if (ret) {
    ret->kind = CK_LAMBDA;
    ret->left = tl;
    ret->number = num;
  }
  return ret;
}

// "Ut_" has index 0 and "Ut0_" index 1. The type registers itself as a candidate here, before any
// enclosing production adds its own, and that order fixes the numbers that follow.
cxx_component *parse_unnamed_type(cxx_parse_info *di) {
  if (!check_char(di, 'U') || !check_char(di, 't')) return nullptr;
  int num = parse_compact_number(di);
  if (num < 0) return nullptr;
  cxx_component *ret = make_number_comp(di, CK_UNNAMED_TYPE, num);
  if (!add_substitution(di, ret)) return nullptr;
  return ret;
}

cxx_component *parse_unqualified_name(cxx_parse_info *di, cxx_component *scope,
                                      cxx_component *module) {
  if (!parse_module_names(di, &module)) return nullptr;
  char c = peek(di);
  bool member = false;
  if (c == 'F') {
    member = true;
    advance(di, 1);
    c = peek(di);
  }
  cxx_component *ret;
  if (is_digit(c))
    ret = parse_source_name(di);
  else if (is_lower(c)) {
    // "on" clears the expression flag for this one operator name, so that "cv" becomes a
    // conversion operator rather than a cast. The old value goes back afterwards even when the
    // parse failed.
    int was_expr = di->is_expression;
    if (c == 'o' && peek_next(di) == 'n') {
      advance(di, 2);
      // "cv" after "on" names a conversion operator.
      di->is_expression = 0;
    }
    ret = parse_operator_name(di);
    di->is_expression = was_expr;
    // The literal operator takes a further source name for its suffix, kept as the operand of a
    // unary node.
    if (ret && ret->kind == CK_OPERATOR && strcmp(ret->op->code, "li") == 0)
      ret = make_comp(di, CK_UNARY, ret, parse_source_name(di));
  } else if (c == 'D' && peek_next(di) == 'C') {
    advance(di, 2);
    // Bindings are chained through right: "DC1a1bE" gives a and then b. A failed name leaves prev
    // null, which ends the loop and drops what was built, and at least one name is required.
    cxx_component *prev = nullptr;
    ret = nullptr;
    do {
      cxx_component *next = make_comp(di, CK_STRUCTURED_BINDING, parse_source_name(di), nullptr);
      if (prev)
        prev->right = next;
      else
        ret = next;
      prev = next;
    } while (prev && peek(di) != 'E');
    if (prev)
      advance(di, 1);
    else
      ret = nullptr;
  } else if (c == 'C' || c == 'D')
    ret = parse_ctor_dtor_name(di);
  else if (c == 'L') {
    // The leading 'L' and the discriminator after the name are consumed without leaving a trace in
    // the tree.
    advance(di, 1);
    ret = parse_source_name(di);
    if (!ret || !parse_discriminator(di)) return nullptr;
  } else if (c == 'U') {
    switch (peek_next(di)) {
    case 'l':
      ret = parse_lambda(di);
      break;
    case 't':
      ret = parse_unnamed_type(di);
      break;
    default:
      return nullptr;
    }
  } else
    return nullptr;

  // The wrapping order is fixed from the inside out: module, tags, friend, scope. The scope goes
  // on last, so a prefix such as A::B ends up as the left child of the finished name.
  if (module) ret = make_comp(di, CK_MODULE_ENTITY, ret, module);
  if (peek(di) == 'B') ret = parse_abi_tags(di, ret);
  if (member) ret = make_comp(di, CK_FRIEND, ret, nullptr);
  if (scope) ret = make_comp(di, CK_QUAL_NAME, scope, ret);
  return ret;
}

// sub may be null: parse_nested_name reads the qualifier before the name exists and fills in the
// left child later.
cxx_component *parse_ref_qualifier(cxx_parse_info *di, cxx_component *sub) {
  char c = peek(di);
  if (c == 'R' || c == 'O') {
    advance(di, 1);
    return make_comp(di, c == 'R' ? CK_REF_THIS : CK_RVALUE_REF_THIS, sub, nullptr);
  }
  return sub;
}

// A 'D' alone is not enough, since it also starts types such as "Dn" and the destructor names; the
// second letter decides.
bool next_is_type_qual(cxx_parse_info *di) {
  char c = peek(di);
  if (c == 'r' || c == 'V' || c == 'K') return true;
  if (c == 'D') {
    c = peek_next(di);
    if (c == 'x' || c == 'o' || c == 'O' || c == 'w') return true;
  }
  return false;
}

// Builds a chain through left and returns the address of the empty slot at its end, where the
// caller puts the qualified item. "VKi" gives volatile(const(slot)), with the outermost node in
// the caller's variable. Null means failure; with no qualifiers the incoming address comes back
// unchanged.
cxx_component **parse_cv_qualifiers(cxx_parse_info *di, cxx_component **pret, int member_fn) {
  cxx_component **pstart = pret;
  char c = peek(di);
  while (next_is_type_qual(di)) {
    cxx_kind t;
    cxx_component *right = nullptr;
    advance(di, 1);
    if (c == 'r')
      t = member_fn ? CK_RESTRICT_THIS : CK_RESTRICT;
    else if (c == 'V')
      t = member_fn ? CK_VOLATILE_THIS : CK_VOLATILE;
    else if (c == 'K')
      t = member_fn ? CK_CONST_THIS : CK_CONST;
    else {
      c = next_char(di);
      if (c == 'x')
        t = CK_TRANSACTION_SAFE;
      else if (c == 'o' || c == 'O') {
        t = CK_NOEXCEPT;
        if (c == 'O') {
          right = parse_expression(di);
          if (!right || !check_char(di, 'E')) return nullptr;
        }
      } else if (c == 'w') {
        t = CK_THROW_SPEC;
        right = parse_parmlist(di);
        if (!right || !check_char(di, 'E')) return nullptr;
      } else
        return nullptr;
    }
    *pret = make_comp(di, t, nullptr, right);
    if (!*pret) return nullptr;
    pret = &(*pret)->left;
    c = peek(di);
  }
  // Ordinary qualifiers turn out to belong to "this" once a function type follows, which is known
  // only after they have been read. The walk from the first to the last node rewrites them in
  // place, so "KF" starts with the const-this kind.
  if (!member_fn && c == 'F') {
    while (pstart != pret) {
      switch ((*pstart)->kind) {
      case CK_RESTRICT:
        (*pstart)->kind = CK_RESTRICT_THIS;
        break;
      case CK_VOLATILE:
        (*pstart)->kind = CK_VOLATILE_THIS;
        break;
      case CK_CONST:
        (*pstart)->kind = CK_CONST_THIS;
        break;
      default:
        break;
      }
      pstart = &(*pstart)->left;
    }
  }
  return pret;
}

// Qualifiers stand before the name in the text but wrap it in the tree: "NK3Foo3barE" becomes
// const-this(qualified(Foo, bar)). The prefix result goes through pret, at the inner end of that
// chain.
cxx_component *parse_nested_name(cxx_parse_info *di) {
  if (!check_char(di, 'N')) return nullptr;
  cxx_component *ret = nullptr;
  cxx_component *rqual;
  cxx_component **pret;
  if (peek(di) == 'H') {
    advance(di, 1);
    pret = &ret;
    rqual = make_comp(di, CK_EXPLICIT_OBJECT, nullptr, nullptr);
    if (!rqual) return nullptr;
  } else {
    pret = parse_cv_qualifiers(di, &ret, 1);
    if (!pret) return nullptr;
    rqual = parse_ref_qualifier(di, nullptr);
  }
  *pret = parse_prefix(di, 1);
  if (!*pret) return nullptr;
  // The reference or explicit-object node was made with an empty left child and now takes the
  // whole chain, so it ends up outermost.
  if (rqual) {
    rqual->left = ret;
    ret = rqual;
  }
  if (!check_char(di, 'E')) return nullptr;
  return ret;
}

// Stores the index alone, 0 for "T_" and 1 for "T0_". No argument is looked up while parsing.
cxx_component *parse_template_param(cxx_parse_info *di) {
  if (!check_char(di, 'T')) return nullptr;
  int param = parse_compact_number(di);
  if (param < 0) return nullptr;
  return make_number_comp(di, CK_TEMPLATE_PARAM, param);
}

// Builds the scope from left to right, each round wrapping the result so far. For "N1A1B1cE" the
// candidates are A and then A::B, while A::B::c stops at 'E' and is not added. The first round
// must produce something other than arguments, since 'I' needs a name to apply to.
cxx_component *parse_prefix_impl(cxx_parse_info *di, int substable) {
  cxx_component *ret = nullptr;
  for (;;) {
    char c = peek(di);
    if (c == 'D' && (peek_next(di) == 'T' || peek_next(di) == 't')) {
      if (ret) return nullptr;
      ret = cxx_parse_type(di);
    } else if (c == 'I') {
      if (!ret) return nullptr;
      cxx_component *args = parse_template_args(di);
      if (!args) return nullptr;
      ret = make_comp(di, CK_TEMPLATE, ret, args);
    } else if (c == 'T') {
      if (ret) return nullptr;
      ret = parse_template_param(di);
    } else if (c == 'M') {
      // Scope of a lambda initialiser: already a candidate.
      advance(di, 1);
      continue;
    } else {
      cxx_component *module = nullptr;
      if (c == 'S') {
        module = parse_substitution(di, 1);
        if (!module) return nullptr;
        // A module name may come in the middle of a prefix and then belongs to the next name.
        // Another substitution can only open the prefix, and the continue skips add_substitution
        // because the item already has its number.
        if (module->kind != CK_MODULE_NAME && module->kind != CK_MODULE_PARTITION) {
          if (ret) return nullptr;
          ret = module;
          continue;
        }
      }
      ret = parse_unqualified_name(di, ret, module);
    }
    if (!ret) break;
    // The complete name is left to the caller: parse_type_impl adds it when the name is used as a
    // type. Adding it here as well would shift the numbers after it.
    if (peek(di) == 'E') break;
    if (substable && !add_substitution(di, ret)) return nullptr;
  }
  return ret;
}

// Follows the right side of qualified and local names to the last part, which is the one that
// decides.
bool has_ctor_dtor_or_conversion(cxx_component *dc) {
  while (dc) {
    switch (dc->kind) {
    case CK_QUAL_NAME:
    case CK_LOCAL_NAME:
      dc = dc->right;
      break;
    case CK_CTOR:
    case CK_DTOR:
    case CK_CONVERSION:
      return true;
    default:
      return false;
    }
  }
  return false;
}

// Function templates encode a return type and plain functions do not: after "1fIiE" the first type
// is the result, after "1f" it is a parameter. Templates of constructors, destructors and
// conversion operators have none. Misjudging this would shift the parameter list by one.
bool has_return_type(cxx_component *dc) {
  while (dc) {
    if (dc->kind == CK_LOCAL_NAME)
      dc = dc->right;
    else if (dc->kind == CK_TEMPLATE)
      return !has_ctor_dtor_or_conversion(dc->left);
    else if (is_fnqual(dc->kind))
      dc = dc->left;
    else
      return false;
  }
  return false;
}

// A 'J' in front states that a return type follows, whatever the caller worked out from the name.
// The parameter list is required, with "v" for an empty one.
cxx_component *parse_bare_function_type(cxx_parse_info *di, bool has_return) {
  if (peek(di) == 'J') {
    advance(di, 1);
    has_return = true;
  }
  cxx_component *return_type = nullptr;
  if (has_return) {
    return_type = cxx_parse_type(di);
    if (!return_type) return nullptr;
  }
  cxx_component *tl = parse_parmlist(di);
  if (!tl) return nullptr;
  return make_comp(di, CK_FUNCTION_TYPE, return_type, tl);
}

cxx_component *parse_maybe_constraints(cxx_parse_info *di, cxx_component *dc) {
  if (peek(di) == 'Q') {
    advance(di, 1);
    cxx_component *expr = parse_expression(di);
    if (!expr) return nullptr;
    dc = make_comp(di, CK_CONSTRAINTS, dc, expr);
  }
  return dc;
}

// An entity inside a function: 'Z', the function's encoding, 'E', then the entity, so "Z1fvE1x"
// puts f() on the left and x on the right.
cxx_component *parse_local_name(cxx_parse_info *di) {
  if (!check_char(di, 'Z')) return nullptr;
  cxx_component *function = cxx_parse_encoding(di, 0);
  if (!function || !check_char(di, 'E')) return nullptr;
  cxx_component *name;
  if (peek(di) == 's') {
    advance(di, 1);
    if (!parse_discriminator(di)) return nullptr;
    name = make_name(di, "string literal", 14);
  } else {
    int num = -1;
    // 'd' places the entity in a default argument. Its index is read first and kept until the name
    // exists, which is then wrapped; -1 means no such index was given.
    if (peek(di) == 'd') {
      advance(di, 1);
      num = parse_compact_number(di);
      if (num < 0) return nullptr;
    }
    name = parse_name(di, 0);
    // Lambdas and unnamed types already carry an index of their own, so no discriminator is looked
    // for after them.
    if (name && name->kind != CK_LAMBDA && name->kind != CK_UNNAMED_TYPE) {
      if (!parse_discriminator(di)) return nullptr;
    }
    if (name && num >= 0) {
      cxx_component *d = make_empty(di);
      if (!d) return nullptr;
      d->kind = CK_DEFAULT_ARG;
      d->left = name;
      d->number = num;
      name = d;
    }
  }
  // The enclosing function's return type would read as the entity's.
  if (function->kind == CK_TYPED_NAME && function->right &&
      function->right->kind == CK_FUNCTION_TYPE)
    function->right->left = nullptr;
  return make_comp(di, CK_LOCAL_NAME, function, name);
}

// A nonzero c is the offset letter the caller has already consumed; '\0' means it is still in the
// input, as for the two offsets of a covariant thunk. The numbers may be negative and are dropped.
bool parse_call_offset(cxx_parse_info *di, char c) {
  if (c == '\0') c = next_char(di);
  if (c == 'h')
    parse_number(di);
  else if (c == 'v') {
    parse_number(di);
    if (!check_char(di, '_')) return false;
    parse_number(di);
  } else
    return false;
  if (!check_char(di, '_')) return false;
  return true;
}

// The length counts the underscore after it, so it must be at least 2 and is lowered once that is
// read. Escapes become single characters: "$S" is '/', "$_" is '.' and "$$" is '$'.
cxx_component *parse_java_resource(cxx_parse_info *di) {
  int len = parse_number(di);
  if (len <= 1 || next_char(di) != '_') return nullptr;
  len--;
  cxx_component *p = nullptr;
  while (len > 0) {
    const char *str = di->n;
    if (str >= di->send) return nullptr;
    cxx_component *next;
    if (*str == '$') {
      if (di->send - str < 2) return nullptr;
      char c;
      switch (str[1]) {
      case 'S':
        c = '/';
        break;
      case '_':
        c = '.';
        break;
      case '$':
        c = '$';
        break;
      default:
        return nullptr;
      }
      next = make_number_comp(di, CK_CHARACTER, static_cast<unsigned char>(c));
      advance(di, 2);
      len -= 2;
    } else {
      int i = 0;
      // A run of plain text goes up to the next '$', the declared length or the end of input. It
      // is never empty, because the character at str is not '$' and len is above 0, so each round
      // makes progress.
      while (i < len && str + i < di->send && str[i] != '$')
        i++;
      next = make_name(di, str, i);
      advance(di, i);
      len -= i;
    }
    if (!next) return nullptr;
    p = p ? make_comp(di, CK_COMPOUND_NAME, p, next) : next;
    if (!p) return nullptr;
  }
  return make_comp(di, CK_JAVA_RESOURCE, p, nullptr);
}

// Many cases pass the inner parse straight to make_comp and rely on it to turn a null child into a
// failure. The text after the letters is a type, a name or a full encoding depending on the case.
cxx_component *parse_special_name(cxx_parse_info *di) {
  if (check_char(di, 'T')) {
    switch (next_char(di)) {
    case 'V':
      return make_comp(di, CK_VTABLE, cxx_parse_type(di), nullptr);
    case 'T':
      return make_comp(di, CK_VTT, cxx_parse_type(di), nullptr);
    case 'I':
      return make_comp(di, CK_TYPEINFO, cxx_parse_type(di), nullptr);
    case 'S':
      return make_comp(di, CK_TYPEINFO_NAME, cxx_parse_type(di), nullptr);
    case 'F':
      return make_comp(di, CK_TYPEINFO_FN, cxx_parse_type(di), nullptr);
    case 'J':
      return make_comp(di, CK_JAVA_CLASS, cxx_parse_type(di), nullptr);
    case 'A':
      return make_comp(di, CK_TPARM_OBJ, parse_template_arg(di), nullptr);
    case 'h':
      if (!parse_call_offset(di, 'h')) return nullptr;
      return make_comp(di, CK_THUNK, cxx_parse_encoding(di, 0), nullptr);
    case 'v':
      if (!parse_call_offset(di, 'v')) return nullptr;
      return make_comp(di, CK_VIRTUAL_THUNK, cxx_parse_encoding(di, 0), nullptr);
    case 'c':
      if (!parse_call_offset(di, '\0') || !parse_call_offset(di, '\0')) return nullptr;
      return make_comp(di, CK_COVARIANT_THUNK, cxx_parse_encoding(di, 0), nullptr);
    // The derived type stands first in the text, the base type after the offset, yet the node
    // holds the base on the left. A failed derived type is caught at the end, since this kind
    // needs both children.
    case 'C': {
      cxx_component *derived = cxx_parse_type(di);
      int offset = parse_number(di);
      if (offset < 0 || !check_char(di, '_')) return nullptr;
      cxx_component *base = cxx_parse_type(di);
      return make_comp(di, CK_CONSTRUCTION_VTABLE, base, derived);
    }
    case 'H':
      return make_comp(di, CK_TLS_INIT, parse_name(di, 0), nullptr);
    case 'W':
      return make_comp(di, CK_TLS_WRAPPER, parse_name(di, 0), nullptr);
    default:
      return nullptr;
    }
  }
  if (check_char(di, 'G')) {
    switch (next_char(di)) {
    case 'V':
      return make_comp(di, CK_GUARD, parse_name(di, 0), nullptr);
    case 'R': {
      // Read in a statement of its own, because C++ does not fix the order in which arguments of
      // one call are evaluated and the name must be consumed before the number.
      cxx_component *name = parse_name(di, 0);
      return make_comp(di, CK_REFTEMP, name, make_number_from_input(di));
    }
    case 'A':
      return make_comp(di, CK_HIDDEN_ALIAS, cxx_parse_encoding(di, 0), nullptr);
    case 'T':
      // The letter is consumed whether or not it is 'n', and any other letter gives the
      // transaction clone.
      if (next_char(di) == 'n')
        return make_comp(di, CK_NONTRANSACTION_CLONE, cxx_parse_encoding(di, 0), nullptr);
      return make_comp(di, CK_TRANSACTION_CLONE, cxx_parse_encoding(di, 0), nullptr);
    case 'r':
      return parse_java_resource(di);
    case 'I': {
      cxx_component *module = nullptr;
      // At least one module part must follow, since the loop in parse_module_names would accept
      // none and leave module null.
      if (peek(di) != 'W' || !parse_module_names(di, &module) || !module) return nullptr;
      return make_comp(di, CK_MODULE_INIT, module, nullptr);
    }
    default:
      return nullptr;
    }
  }
  return nullptr;
}

// Takes one dotted word and the numeric groups after it. For ".part.0.cold" that is ".part.0", and
// the caller's loop comes back for ".cold", which wraps the first clone node.
cxx_component *parse_clone_suffix(cxx_parse_info *di, cxx_component *encoding) {
  const char *suffix = di->n;
  const char *pend = suffix;
  // Looks ahead without moving the cursor and yields '\0' past the end, so pend + 1 can be tested
  // at any point.
  auto at = [&](const char *p) { return p < di->send ? *p : '\0'; };
  if (at(pend) == '.' &&
      (is_lower(at(pend + 1)) || is_digit(at(pend + 1)) || at(pend + 1) == '_')) {
    pend += 2;
    while (is_lower(at(pend)) || is_digit(at(pend)) || at(pend) == '_')
      ++pend;
  }
  while (at(pend) == '.' && is_digit(at(pend + 1))) {
    pend += 2;
    while (is_digit(at(pend)))
      ++pend;
  }
  advance(di, static_cast<int>(pend - suffix));
  cxx_component *n = make_name(di, suffix, static_cast<int>(pend - suffix));
  return make_comp(di, CK_CLONE, encoding, n);
}

// The bound has three forms: none, as in "A_i", digits kept as text, as in "A10_i", or an
// expression. Keeping the digits as text means a large bound can't overflow.
cxx_component *parse_array_type(cxx_parse_info *di) {
  if (!check_char(di, 'A')) return nullptr;
  cxx_component *dim;
  char c = peek(di);
  if (c == '_')
    dim = nullptr;
  else if (is_digit(c)) {
    const char *s = di->n;
    while (is_digit(peek(di)))
      advance(di, 1);
    dim = make_name(di, s, static_cast<int>(di->n - s));
    if (!dim) return nullptr;
  } else {
    dim = parse_expression(di);
    if (!dim) return nullptr;
  }
  if (!check_char(di, '_')) return nullptr;
  return make_comp(di, CK_ARRAY_TYPE, dim, cxx_parse_type(di));
}

// Entered after "Dv". "Dv4_f" has the number 4 as its size, while an extra '_' in front announces
// an expression.
cxx_component *parse_vector_type(cxx_parse_info *di) {
  cxx_component *dim;
  if (peek(di) == '_') {
    advance(di, 1);
    dim = parse_expression(di);
  } else
    dim = make_number_from_input(di);
  if (!dim || !check_char(di, '_')) return nullptr;
  return make_comp(di, CK_VECTOR_TYPE, dim, cxx_parse_type(di));
}

// The class comes first and the member type second, in separate statements so that they are read
// in that order.
cxx_component *parse_ptrmem_type(cxx_parse_info *di) {
  if (!check_char(di, 'M')) return nullptr;
  cxx_component *cl = cxx_parse_type(di);
  if (!cl) return nullptr;
  cxx_component *mem = cxx_parse_type(di);
  return make_comp(di, CK_PTRMEM_TYPE, cl, mem);
}

// Most types become candidates after their inner types, so "PKi" numbers const int as 0 and the
// pointer as 1. can_subst is cleared for builtins and for references to something already
// numbered, since counting those would shift every later reference.
cxx_component *parse_type_impl(cxx_parse_info *di) {
  if (next_is_type_qual(di)) {
    cxx_component *ret = nullptr;
    cxx_component **pret = parse_cv_qualifiers(di, &ret, 0);
    if (!pret) return nullptr;
    // Qualifiers before a function type apply to "this": the bare function
    // type is not a candidate on its own.
    if (peek(di) == 'F')
      *pret = parse_function_type(di);
    else
      *pret = cxx_parse_type(di);
    if (!*pret) return nullptr;
    if ((*pret)->kind == CK_RVALUE_REF_THIS || (*pret)->kind == CK_REF_THIS) {
      // Print the ref-qualifier after the cv-qualifiers.
      cxx_component *fn = (*pret)->left;
      (*pret)->left = ret;
      ret = *pret;
      *pret = fn;
    }
    if (!add_substitution(di, ret)) return nullptr;
    return ret;
  }

  bool can_subst = true;
  cxx_component *ret;
  char c = peek(di);
  switch (c) {
  case 'a':
  case 'b':
  case 'c':
  case 'd':
  case 'e':
  case 'f':
  case 'g':
  case 'h':
  case 'i':
  case 'j':
  case 'l':
  case 'm':
  case 'n':
  case 'o':
  case 's':
  case 't':
  case 'v':
  case 'w':
  case 'x':
  case 'y':
  case 'z':
    ret = make_builtin(di, &cxx_builtin_table[c - 'a']);
    can_subst = false;
    advance(di, 1);
    break;
  case 'u':
    advance(di, 1);
    ret = make_comp(di, CK_VENDOR_TYPE, parse_source_name(di), nullptr);
    break;
  case 'F':
    ret = parse_function_type(di);
    break;
  case 'A':
    ret = parse_array_type(di);
    break;
  case 'M':
    ret = parse_ptrmem_type(di);
    break;
  case 'T':
    ret = parse_template_param(di);
    if (peek(di) == 'I') {
      if (!di->is_conversion) {
        // The bare parameter gets its number before its arguments are read, as those may add
        // candidates of their own. The finished template gets another at the end of this function.
        if (!add_substitution(di, ret)) return nullptr;
        ret = make_comp(di, CK_TEMPLATE, ret, parse_template_args(di));
      } else {
        // In a conversion operator's type the arguments may belong to the
        // enclosing name: take them only when more arguments follow.
        const char *hold_n = di->n;
        int hold_comps = di->next_comp, hold_subs = di->next_sub;
        cxx_component *hold_last = di->last_name;
        cxx_component *args = parse_template_args(di);
        // Another 'I' here shows that the arguments just read were the type's own and that the
        // next ones belong to the operator. If the trial failed, args is null and make_comp turns
        // it down on this path.
        if (peek(di) == 'I') {
          if (!add_substitution(di, ret)) return nullptr;
          ret = make_comp(di, CK_TEMPLATE, ret, args);
        } else {
          // Undoes the trial: the cursor returns to the 'I', nodes and candidates made meanwhile
          // are forgotten, and last_name is put back. Leaving the candidates in place would
          // renumber later ones. work_left is not restored, which bounds nested trials.
          di->n = hold_n;
          di->next_comp = hold_comps;
          di->next_sub = hold_subs;
          di->last_name = hold_last;
        }
      }
    }
    break;
  case 'O':
    advance(di, 1);
    ret = make_comp(di, CK_RVALUE_REFERENCE, cxx_parse_type(di), nullptr);
    break;
  case 'P':
    advance(di, 1);
    ret = make_comp(di, CK_POINTER, cxx_parse_type(di), nullptr);
    break;
  case 'R':
    advance(di, 1);
    ret = make_comp(di, CK_REFERENCE, cxx_parse_type(di), nullptr);
    break;
  case 'C':
    advance(di, 1);
    ret = make_comp(di, CK_COMPLEX, cxx_parse_type(di), nullptr);
    break;
  case 'G':
    advance(di, 1);
    ret = make_comp(di, CK_IMAGINARY, cxx_parse_type(di), nullptr);
    break;
  case 'U': {
    advance(di, 1);
    // The qualifier and its optional arguments precede the type, so they are held in q and become
    // the right child.
    cxx_component *q = parse_source_name(di);
    if (q && peek(di) == 'I') q = make_comp(di, CK_TEMPLATE, q, parse_template_args(di));
    ret = make_comp(di, CK_VENDOR_QUAL, cxx_parse_type(di), q);
    break;
  }
  case 'S': {
    char n = peek_next(di);
    // Digits, '_' and capitals mean a back reference such as "S_" or "SA_". Lower-case letters are
    // standard abbreviations, which may begin a longer name such as "St3foo" and so go through
    // parse_name.
    if (is_digit(n) || n == '_' || is_upper(n)) {
      ret = parse_substitution(di, 0);
      // A back reference with arguments is a new type and gets a number; without them it is
      // already in subs.
      if (ret && peek(di) == 'I')
        ret = make_comp(di, CK_TEMPLATE, ret, parse_template_args(di));
      else
        can_subst = false;
    } else {
      ret = parse_name(di, 0);
      // A plain abbreviation such as "Ss" takes no number, whereas one with arguments has become a
      // template by now and does.
      if (ret && ret->kind == CK_STD_SUB) can_subst = false;
    }
    break;
  }
  case 'D':
    // Builtins and placeholders spelled with 'D' are not candidates. The compound cases below turn
    // can_subst back on.
    can_subst = false;
    advance(di, 1);
    c = next_char(di);
    switch (c) {
    case 'T':
    case 't':
      ret = make_comp(di, CK_DECLTYPE, parse_expression(di), nullptr);
      if (ret && next_char(di) != 'E') ret = nullptr;
      can_subst = true;
      break;
    case 'p':
      ret = make_comp(di, CK_PACK_EXPANSION, cxx_parse_type(di), nullptr);
      can_subst = true;
      break;
    case 'a':
      ret = make_name(di, "auto", 4);
      break;
    case 'c':
      ret = make_name(di, "decltype(auto)", 14);
      break;
    case 'f':
      ret = make_builtin(di, &cxx_builtin_table[26]);
      break;
    case 'd':
      ret = make_builtin(di, &cxx_builtin_table[27]);
      break;
    case 'e':
      ret = make_builtin(di, &cxx_builtin_table[28]);
      break;
    case 'h':
      ret = make_builtin(di, &cxx_builtin_table[29]);
      break;
    case 'u':
      ret = make_builtin(di, &cxx_builtin_table[30]);
      break;
    case 's':
      ret = make_builtin(di, &cxx_builtin_table[31]);
      break;
    case 'i':
      ret = make_builtin(di, &cxx_builtin_table[32]);
      break;
    case 'n':
      ret = make_builtin(di, &cxx_builtin_table[33]);
      break;
    case 'F': {
      // The width comes first and the next character decides: "DF16b" is a separate builtin,
      // "DF32_" stores 32 without a suffix and "DF64x" stores 64 with 'x'. The advance after the
      // node is filled consumes that '_' or 'x'.
      int arg = parse_number(di);
      if (peek(di) == 'b') {
        if (arg != 16) return nullptr;
        advance(di, 1);
        ret = make_builtin(di, &cxx_builtin_table[35]);
        break;
      }
      char suffix = 0;
      if (peek(di) == 'x') suffix = 'x';
      if (!suffix && peek(di) != '_') return nullptr;
      if (arg < 0 || arg > 0xffff) return nullptr;
      ret = make_empty(di);
      if (ret) {
        ret->kind = CK_EXTENDED_BUILTIN;
        ret->type = &cxx_builtin_table[34];
        ret->number = arg;
        ret->suffix = suffix;
      }
      advance(di, 1);
      break;
    }
    case 'v':
      ret = parse_vector_type(di);
      can_subst = true;
      break;
    default:
      return nullptr;
    }
    break;
  default:
    ret = parse_name(di, 0);
    break;
  }
  // add_substitution refuses null, so this also catches a failed parse in the cases that can be
  // candidates.
  if (can_subst && !add_substitution(di, ret)) return nullptr;
  return ret;
}

// Base 36 with '_' at the end, shifted by one because the bare "_" is number 0: "S0_" is 1, "SA_"
// is 10 + 1 = 11 and "S10_" is 36 + 1 = 37.
cxx_component *parse_substitution_impl(cxx_parse_info *di, int prefix) {
  if (!check_char(di, 'S')) return nullptr;
  char c = next_char(di);
  if (c == '_' || is_digit(c) || is_upper(c)) {
    uint64_t id = 0;
    if (c != '_') {
      do {
        unsigned digit;
        if (is_digit(c))
          digit = static_cast<unsigned>(c - '0');
        else if (is_upper(c))
          digit = static_cast<unsigned>(c - 'A' + 10);
        else
          return nullptr;
        id = id * 36 + digit;
        // Testing after each digit keeps id within 32 bits, so the next id * 36 + digit can't wrap
        // in 64 bits. Reaching the end of input gives '\0', which fails as a digit.
        if (id > UINT32_MAX) return nullptr;
        c = next_char(di);
      } while (c != '_');
      ++id;
    }
    // Only candidates already recorded can be meant, so a reference to a later one, or to the item
    // still being parsed, fails.
    if (id >= static_cast<uint64_t>(di->next_sub)) return nullptr;
    return di->subs[id];
  }
  bool verbose = (di->options & DEMANGLE_VERBOSE) != 0;
  // With a constructor or destructor next, the full spelling is used, so that the class in front
  // matches the last_name printed for the member.
  if (!verbose && prefix) {
    char n = peek(di);
    if (n == 'C' || n == 'D') verbose = true;
  }
  for (const std_sub_info &p : cxx_std_subs) {
    if (c != p.code) continue;
    if (p.last_name) di->last_name = make_sub(di, p.last_name);
    cxx_component *dc = make_sub(di, verbose ? p.full : p.simple);
    if (dc && peek(di) == 'B') {
      // Tags make a new entity of the abbreviation, which therefore gets a number, unlike the bare
      // abbreviation.
      dc = parse_abi_tags(di, dc);
      if (!add_substitution(di, dc)) return nullptr;
    }
    return dc;
  }
  return nullptr;
}

cxx_component *parse_operator_name_impl(cxx_parse_info *di) {
  char c1 = next_char(di);
  char c2 = next_char(di);
  // The digit is the number of operands and the name follows: "v23foo" is foo with two operands.
  if (c1 == 'v' && is_digit(c2)) {
    cxx_component *p = make_empty(di);
    if (!p || !cxx_fill_extended_operator(p, c2 - '0', parse_source_name(di))) return nullptr;
    return p;
  }
  if (c1 == 'c' && c2 == 'v') {
    int was_conversion = di->is_conversion;
    // Outside an expression "cv" names a conversion operator, inside one it is a cast. The flag
    // has to be set before the type is read, because parse_type_impl consults it for template
    // arguments, and restored after the node kind has been chosen from it.
    di->is_conversion = !di->is_expression;
    cxx_component *type = cxx_parse_type(di);
    cxx_component *res = make_comp(di, di->is_conversion ? CK_CONVERSION : CK_CAST, type, nullptr);
    di->is_conversion = was_conversion;
    return res;
  }
  // Binary search on the two code characters, so the table must stay sorted by character value,
  // with capitals before lower case: "aS" comes before "aa". A row out of place could make codes
  // impossible to find.
  int low = 0;
  int high = static_cast<int>(sizeof cxx_operator_table / sizeof cxx_operator_table[0]);
  while (low < high) {
    int i = low + (high - low) / 2;
    const cxx_operator_info *p = &cxx_operator_table[i];
    if (c1 == p->code[0] && c2 == p->code[1]) {
      cxx_component *r = make_empty(di);
      if (r) {
        r->kind = CK_OPERATOR;
        r->op = p;
      }
      return r;
    }
    if (c1 < p->code[0] || (c1 == p->code[0] && c2 < p->code[1]))
      high = i;
    else
      low = i + 1;
  }
  return nullptr;
}

// Reads types until something that can't start one. An empty run is an error, because having no
// parameters is spelled "v"; the node for it is kept with a null left child, so success still
// differs from failure.
cxx_component *parse_parmlist_impl(cxx_parse_info *di) {
  cxx_component *tl = nullptr;
  cxx_component **ptl = &tl;
  for (;;) {
    char c = peek(di);
    if (c == '\0' || c == 'E' || c == '.' || c == 'Q') break;
    // An 'R' or 'O' right before 'E' has no type to refer to. It is the function's own
    // ref-qualifier and stays for parse_ref_qualifier.
    if ((c == 'R' || c == 'O') && peek_next(di) == 'E') break;
    cxx_component *type = cxx_parse_type(di);
    if (!type) return nullptr;
    *ptl = make_comp(di, CK_ARGLIST, type, nullptr);
    if (!*ptl) return nullptr;
    ptl = &(*ptl)->right;
  }
  if (!tl) return nullptr;
  // A lone "void" is an empty list.
  if (!tl->right && tl->left->kind == CK_BUILTIN && tl->left->type->print == CXX_PRINT_VOID)
    tl->left = nullptr;
  return tl;
}

cxx_component *parse_function_type_impl(cxx_parse_info *di) {
  bool limited = (di->options & DEMANGLE_NO_RECURSION_LIMIT) == 0;
  if (limited) {
    // Leaves before the increment, so the decrement at the end matches on every path and the level
    // is right again after a failure.
    if (di->recursion_level > recursion_limit) return nullptr;
    di->recursion_level++;
  }
  cxx_component *ret = nullptr;
  if (check_char(di, 'F')) {
    // 'Y' is accepted and dropped, and the tree does not record it. A function type always spells
    // out its return type, hence the true below.
    if (peek(di) == 'Y') advance(di, 1);
    ret = parse_bare_function_type(di, true);
    if (ret) ret = parse_ref_qualifier(di, ret);
    if (!check_char(di, 'E')) ret = nullptr;
  }
  if (limited) di->recursion_level--;
  return ret;
}

// Entered after the opening letter and reads through the closing 'E'. last_name is restored so
// that in "N3FooI3BarEC1E" the constructor is named Foo and not Bar.
cxx_component *parse_template_args_1_impl(cxx_parse_info *di) {
  cxx_component *hold_last_name = di->last_name;
  if (peek(di) == 'E') {
    advance(di, 1);
    // An empty list is a node with null children, since a null pointer would read as failure.
    return make_comp(di, CK_TEMPLATE_ARGLIST, nullptr, nullptr);
  }
  cxx_component *al = nullptr;
  cxx_component **pal = &al;
  for (;;) {
    cxx_component *a = parse_template_arg(di);
    if (!a) return nullptr;
    *pal = make_comp(di, CK_TEMPLATE_ARGLIST, a, nullptr);
    if (!*pal) return nullptr;
    pal = &(*pal)->right;
    char c = peek(di);
    if (c == 'E' || c == 'Q') break;
  }
  al = parse_maybe_constraints(di, al);
  if (!al || !check_char(di, 'E')) return nullptr;
  di->last_name = hold_last_name;
  return al;
}

// The first letter picks the form: 'X' for an expression closed by 'E', 'L' for a literal, 'I' or
// 'J' for a nested pack, and a type otherwise.
cxx_component *parse_template_arg_impl(cxx_parse_info *di) {
  switch (peek(di)) {
  case 'X': {
    advance(di, 1);
    int hold = di->is_expression;
    di->is_expression = 1;
    cxx_component *ret = parse_expression_1(di);
    di->is_expression = hold;
    if (!check_char(di, 'E')) return nullptr;
    return ret;
  }
  case 'L':
    return parse_expr_primary(di);
  case 'I':
  case 'J':
    return parse_template_args(di);
  default:
    return cxx_parse_type(di);
  }
}

// A literal is a type followed by its value: "Lb1E" holds bool and "1", and "Lin5E" gives the
// negative kind with "5". With '_' or 'Z' it names an entity instead, as in "L_Z3foovE".
cxx_component *parse_expr_primary_impl(cxx_parse_info *di) {
  if (!check_char(di, 'L')) return nullptr;
  cxx_component *ret;
  if (peek(di) == '_' || peek(di) == 'Z')
    ret = cxx_parse_mangled_name(di, 0);
  else {
    cxx_component *type = cxx_parse_type(di);
    if (!type) return nullptr;
    // The null pointer type needs no value, so "LDnE" is complete and the type node itself is
    // returned.
    if (type->kind == CK_BUILTIN && type->type == &cxx_builtin_table[33] && peek(di) == 'E') {
      advance(di, 1);
      return type;
    }
    cxx_kind t = CK_LITERAL;
    if (peek(di) == 'n') {
      t = CK_LITERAL_NEG;
      advance(di, 1);
    }
    // The value is kept as raw text up to the 'E' and is not converted, so its size does not
    // matter here. Hitting the end of input first is a failure.
    const char *s = di->n;
    while (peek(di) != 'E') {
      if (peek(di) == '\0') return nullptr;
      advance(di, 1);
    }
    ret = make_comp(di, t, type, make_name(di, s, static_cast<int>(di->n - s)));
  }
  if (!check_char(di, 'E')) return nullptr;
  return ret;
}

// Consumes the terminator as well. The caller chooses it: 'E' for call arguments and initialisers,
// '_' for the placement list of a new expression. An empty list is a node with null children.
cxx_component *parse_exprlist_impl(cxx_parse_info *di, char terminator) {
  if (peek(di) == terminator) {
    advance(di, 1);
    return make_comp(di, CK_ARGLIST, nullptr, nullptr);
  }
  cxx_component *list = nullptr;
  cxx_component **p = &list;
  for (;;) {
    cxx_component *arg = parse_expression_1(di);
    if (!arg) return nullptr;
    *p = make_comp(di, CK_ARGLIST, arg, nullptr);
    if (!*p) return nullptr;
    p = &(*p)->right;
    if (peek(di) == terminator) {
      advance(di, 1);
      break;
    }
  }
  return list;
}

// Recognises the codes "cc", "dc", "rc" and "sc", whose first operand is a type and not an
// expression.
bool op_is_new_cast(cxx_component *op) {
  if (op->kind != CK_OPERATOR) return false;
  const char *code = op->op->code;
  return code[1] == 'c' && (code[0] == 's' || code[0] == 'd' || code[0] == 'c' || code[0] == 'r');
}

// Forms that are not operator codes come first, since "sr", "sp", "fp", "il" and "tl" have no row
// in the operator table and would fail there. After that the operand count of the operator decides
// how much more is read.
cxx_component *parse_expression_1_impl(cxx_parse_info *di) {
  char c = peek(di);
  if (c == 'L') return parse_expr_primary(di);
  if (c == 'T') return parse_template_param(di);
  if (c == 's' && peek_next(di) == 'r') {
    advance(di, 2);
    cxx_component *type;
    c = peek(di);
    // A scope may be closed by 'E', as in "sr1AE1x", or follow the older form "sr1A1x", and the
    // two can't be told apart here. The closed form is tried first and -1 records that; if the
    // parse fails, demangle_itanium_core starts over with 0, which selects the plain type reading.
    if (di->unresolved_name_state &&
        (is_digit(c) || is_lower(c) || c == 'C' || c == 'U' || c == 'L')) {
      di->unresolved_name_state = -1;
      type = parse_prefix(di, 0);
      if (peek(di) == 'E') advance(di, 1);
    } else
      type = cxx_parse_type(di);
    if (!type) return nullptr;
    cxx_component *name = parse_unqualified_name(di, type, nullptr);
    if (name && peek(di) == 'I') name = make_comp(di, CK_TEMPLATE, name, parse_template_args(di));
    return name;
  }
  if (c == 's' && peek_next(di) == 'p') {
    advance(di, 2);
    return make_comp(di, CK_PACK_EXPANSION, parse_expression_1(di), nullptr);
  }
  if (c == 'f' && peek_next(di) == 'p') {
    advance(di, 2);
    // Zero is kept for "fpT", so the numbered parameters move up by one: "fp_" is 1 and "fp0_" is
    // 2.
    int index;
    if (peek(di) == 'T') {
      advance(di, 1);
      index = 0;
    } else {
      index = parse_compact_number(di);
      if (index == INT_MAX || index == -1) return nullptr;
      index++;
    }
    return make_number_comp(di, CK_FUNCTION_PARAM, index);
  }
  if (is_digit(c) || (c == 'o' && peek_next(di) == 'n')) {
    if (c == 'o') advance(di, 2);
    cxx_component *name = parse_unqualified_name(di, nullptr, nullptr);
    if (!name) return nullptr;
    if (peek(di) == 'I') return make_comp(di, CK_TEMPLATE, name, parse_template_args(di));
    return name;
  }
  if ((c == 'i' || c == 't') && peek_next(di) == 'l') {
    cxx_component *type = nullptr;
    advance(di, 2);
    // "tl" names the type being initialised, while "il" leaves it null, which make_comp allows for
    // this kind.
    if (c == 't') {
      type = cxx_parse_type(di);
      if (!type) return nullptr;
    }
    if (!peek(di) || !peek_next(di)) return nullptr;
    return make_comp(di, CK_INIT_LIST, type, parse_exprlist(di, 'E'));
  }
  if (c == 'u') {
    advance(di, 1);
    cxx_component *name = parse_source_name(di);
    cxx_component *args = parse_template_args_1(di);
    return make_comp(di, CK_VENDOR_EXPR, name, args);
  }

  cxx_component *op = parse_operator_name(di);
  if (!op) return nullptr;
  const char *code = nullptr;
  if (op->kind == CK_OPERATOR) {
    code = op->op->code;
    // This operand is a type. The general one-operand path below would read an expression, so it
    // has to be handled first.
    if (strcmp(code, "st") == 0) return make_comp(di, CK_UNARY, op, cxx_parse_type(di));
  }
  int args;
  // The count comes from the table, or from the digit in the name of a vendor operator. A
  // conversion operator has no place in an expression and ends in the default case.
  switch (op->kind) {
  case CK_OPERATOR:
    args = op->op->args;
    break;
  case CK_EXTENDED_OPERATOR:
    args = static_cast<int>(op->number);
    break;
  case CK_CAST:
    args = 1;
    break;
  default:
    return nullptr;
  }
  switch (args) {
  case 0:
    return make_comp(di, CK_NULLARY, op, nullptr);
  case 1: {
    // "pp" and "mm" stand for the suffix form unless '_' follows. The suffix form is marked in the
    // tree by a pair node holding the same operand twice.
    bool suffix = false;
    if (code && (code[0] == 'p' || code[0] == 'm') && code[1] == code[0])
      suffix = !check_char(di, '_');
    cxx_component *operand;
    // "cvi_" followed by a list up to 'E' is a cast with any number of arguments; without the '_'
    // exactly one expression follows.
    if (op->kind == CK_CAST && check_char(di, '_'))
      operand = parse_exprlist(di, 'E');
    else if (code && strcmp(code, "sP") == 0)
      operand = parse_template_args_1(di);
    else
      operand = parse_expression_1(di);
    if (suffix) operand = make_comp(di, CK_BINARY_ARGS, operand, operand);
    return make_comp(di, CK_UNARY, op, operand);
  }
  case 2: {
    // Vendor operators have no code, so those with two or three operands are not accepted.
    if (!code) return nullptr;
    cxx_component *left, *right;
    // What the first operand is depends on the operator: a type for the named casts, another
    // operator for a fold, a field name for "di" and an expression for the rest.
    if (op_is_new_cast(op))
      left = cxx_parse_type(di);
    else if (code[0] == 'f')
      left = parse_operator_name(di);
    else if (strcmp(code, "di") == 0)
      left = parse_unqualified_name(di, nullptr, nullptr);
    else
      left = parse_expression_1(di);
    if (!left) return nullptr;
    if (strcmp(code, "cl") == 0)
      right = parse_exprlist(di, 'E');
    else if (strcmp(code, "dt") == 0 || strcmp(code, "pt") == 0) {
      c = peek(di);
      // "gs" and "sr" begin a qualified member name, which the expression parser knows. Anything
      // else is a bare member name with optional template arguments.
      if ((c == 'g' && peek_next(di) == 's') || (c == 's' && peek_next(di) == 'r'))
        right = parse_expression_1(di);
      else {
        right = parse_unqualified_name(di, nullptr, nullptr);
        if (right && peek(di) == 'I')
          right = make_comp(di, CK_TEMPLATE, right, parse_template_args(di));
      }
    } else
      right = parse_expression_1(di);
    return make_comp(di, CK_BINARY, op, make_comp(di, CK_BINARY_ARGS, left, right));
  }
  case 3: {
    if (!code) return nullptr;
    cxx_component *first, *second, *third;
    if (strcmp(code, "qu") == 0 || strcmp(code, "dX") == 0) {
      first = parse_expression_1(di);
      second = first ? parse_expression_1(di) : nullptr;
      third = second ? parse_expression_1(di) : nullptr;
      // A null third operand has to be caught here, because make_comp accepts one for the sake of
      // new expressions without an initialiser.
      if (!third) return nullptr;
    } else if (code[0] == 'f') {
      first = parse_operator_name(di);
      second = first ? parse_expression_1(di) : nullptr;
      third = second ? parse_expression_1(di) : nullptr;
      if (!third) return nullptr;
    } else if (code[0] == 'n') {
      if (code[1] != 'w' && code[1] != 'a') return nullptr;
      // Placement arguments up to '_', then the type, then one of three endings: 'E' for no
      // initialiser, "pi" with a list up to 'E', or a braced "il" list. "nw_iE" has an empty
      // placement list, type int and no initialiser.
      first = parse_exprlist(di, '_');
      second = first ? cxx_parse_type(di) : nullptr;
      if (!second) return nullptr;
      if (peek(di) == 'E') {
        advance(di, 1);
        third = nullptr;
      } else if (peek(di) == 'p' && peek_next(di) == 'i') {
        advance(di, 2);
        third = parse_exprlist(di, 'E');
        if (!third) return nullptr;
      } else if (peek(di) == 'i' && peek_next(di) == 'l') {
        third = parse_expression_1(di);
        if (!third) return nullptr;
      } else
        return nullptr;
    } else
      return nullptr;
    return make_comp(
        di, CK_TRINARY, op,
        make_comp(di, CK_TRINARY_ARG1, first, make_comp(di, CK_TRINARY_ARG2, second, third)));
  }
  default:
    return nullptr;
  }
}

// subst stays true while dc is exactly what a substitution gave back, and it keeps such an item
// from being numbered again.
cxx_component *parse_name_impl(cxx_parse_info *di, int substable) {
  cxx_component *dc = nullptr;
  cxx_component *module = nullptr;
  bool subst = false;
  switch (peek(di)) {
  case 'N':
    dc = parse_nested_name(di);
    break;
  case 'Z':
    dc = parse_local_name(di);
    break;
  case 'U':
    dc = parse_unqualified_name(di, nullptr, nullptr);
    break;
  case 'S':
    // "St" becomes the scope of the name after it, so "St3foo" is std::foo. A module substitution
    // may stand between the two, which is why the next character is checked for 'S' again.
    if (peek_next(di) == 't') {
      advance(di, 2);
      dc = make_name(di, "std", 3);
      if (!dc) return nullptr;
    }
    if (peek(di) == 'S') {
      module = parse_substitution(di, 0);
      if (!module) return nullptr;
      if (module->kind != CK_MODULE_NAME && module->kind != CK_MODULE_PARTITION) {
        // Something other than a module is a complete name already and can't be placed inside std.
        if (dc) return nullptr;
        subst = true;
        dc = module;
        module = nullptr;
      }
    }
    [[fallthrough]];
  default:
    if (!subst) dc = parse_unqualified_name(di, dc, module);
    if (dc && peek(di) == 'I') {
      // An unscoped template name is a candidate before its arguments.
      if (!subst && !add_substitution(di, dc)) return nullptr;
      dc = make_comp(di, CK_TEMPLATE, dc, parse_template_args(di));
      // The template with its arguments is a new entity even when its name came from a
      // substitution, so it may be numbered below.
      subst = false;
    }
    break;
  }
  if (substable && !subst && !add_substitution(di, dc)) return nullptr;
  return dc;
}

// The recursive productions go through these wrappers, which charge each
// entry to the parse's work: every nesting consumes input, so the component
// array bounds the depth, and the work bounds the time that backing up in
// conversion operators could otherwise make exponential.
cxx_component *parse_name(cxx_parse_info *di, int substable) {
  if (!enter(di)) return nullptr;
  return parse_name_impl(di, substable);
}
cxx_component *parse_prefix(cxx_parse_info *di, int substable) {
  if (!enter(di)) return nullptr;
  return parse_prefix_impl(di, substable);
}
cxx_component *parse_template_args(cxx_parse_info *di) {
  if (peek(di) != 'I' && peek(di) != 'J') return nullptr;
  advance(di, 1);
  return parse_template_args_1(di);
}
cxx_component *parse_template_args_1(cxx_parse_info *di) {
  if (!enter(di)) return nullptr;
  return parse_template_args_1_impl(di);
}
cxx_component *parse_template_arg(cxx_parse_info *di) {
  if (!enter(di)) return nullptr;
  return parse_template_arg_impl(di);
}
// Sets the expression flag for the nested parse and puts it back on failure too.
// parse_expression_1 leaves the flag alone and is meant for code already inside an expression.
cxx_component *parse_expression(cxx_parse_info *di) {
  int was = di->is_expression;
  di->is_expression = 1;
  cxx_component *ret = parse_expression_1(di);
  di->is_expression = was;
  return ret;
}
cxx_component *parse_expression_1(cxx_parse_info *di) {
  if (!enter(di)) return nullptr;
  return parse_expression_1_impl(di);
}
cxx_component *parse_exprlist(cxx_parse_info *di, char terminator) {
  if (!enter(di)) return nullptr;
  return parse_exprlist_impl(di, terminator);
}
cxx_component *parse_expr_primary(cxx_parse_info *di) {
  if (!enter(di)) return nullptr;
  return parse_expr_primary_impl(di);
}
cxx_component *parse_substitution(cxx_parse_info *di, int prefix) {
  if (!enter(di)) return nullptr;
  return parse_substitution_impl(di, prefix);
}
cxx_component *parse_parmlist(cxx_parse_info *di) {
  if (!enter(di)) return nullptr;
  return parse_parmlist_impl(di);
}
cxx_component *parse_function_type(cxx_parse_info *di) {
  if (!enter(di)) return nullptr;
  return parse_function_type_impl(di);
}
cxx_component *parse_operator_name(cxx_parse_info *di) {
  if (!enter(di)) return nullptr;
  return parse_operator_name_impl(di);
}

// Growable result buffer for the string entry points.
struct growable_string {
  // Grown with realloc and handed to the caller of the string entry points, who releases it with
  // free.
  char *buf;
  size_t len;
  size_t alc;
  // Once set, the sink ignores further pieces, so the output is not resumed with a hole in it.
  bool failed;
};

// Keeps the text terminated after each piece. The capacity doubles from at least 2, so a first
// piece of 5 bytes needs 6 and gets 8.
void growable_string_sink(const char *s, size_t l, void *opaque) {
  auto *dgs = static_cast<growable_string *>(opaque);
  if (dgs->failed) return;
  size_t need = dgs->len + l + 1;
  if (need > dgs->alc) {
    size_t newalc = dgs->alc ? dgs->alc : 2;
    while (newalc < need) {
      // Doubling again would wrap, so 0 stands for an impossible size and takes the same path as a
      // failed allocation.
      if (newalc > SIZE_MAX / 2) {
        newalc = 0;
        break;
      }
      newalc *= 2;
    }
    char *nb = newalc ? static_cast<char *>(realloc(dgs->buf, newalc)) : nullptr;
    if (!nb) {
      // realloc leaves the old block alone when it fails, so it is released here. The reset to a
      // null buffer makes the later free in the entry points harmless.
      free(dgs->buf);
      *dgs = growable_string{nullptr, 0, 0, true};
      return;
    }
    dgs->buf = nb;
    dgs->alc = newalc;
  }
  memcpy(dgs->buf + dgs->len, s, l);
  dgs->len += l;
  dgs->buf[dgs->len] = '\0';
}

} // namespace

// Returns 1 on success and 0 for bad arguments, which like the other fill functions it checks
// before writing, so a refused component is unchanged. The text is not copied and must outlive the
// component.
int cxx_fill_name(cxx_component *p, const char *s, int len) {
  if (!p || !s || len <= 0) return 0;
  p->kind = CK_NAME;
  p->text = s;
  p->len = len;
  return 1;
}

int cxx_fill_extended_operator(cxx_component *p, int args, cxx_component *name) {
  if (!p || args < 0 || !name) return 0;
  p->kind = CK_EXTENDED_OPERATOR;
  p->number = args;
  p->left = name;
  return 1;
}

// The null check on name is what rejects a mangled constructor with no class name before it.
int cxx_fill_ctor(cxx_component *p, int kind, cxx_component *name) {
  if (!p || !name || kind < 1 || kind > 5) return 0;
  p->kind = CK_CTOR;
  p->number = kind;
  p->left = name;
  return 1;
}

int cxx_fill_dtor(cxx_component *p, int kind, cxx_component *name) {
  if (!p || !name || kind < 1 || kind > 5) return 0;
  p->kind = CK_DTOR;
  p->number = kind;
  p->left = name;
  return 1;
}

cxx_component *cxx_parse_type(cxx_parse_info *di) {
  if (!enter(di)) return nullptr;
  return parse_type_impl(di);
}

// Special names aside, this reads a name and then its parameter types. top_level matters in two
// ways: it allows the parameters to be left unread when they are not wanted, and it keeps the
// return type of a function in a local scope.
cxx_component *cxx_parse_encoding(cxx_parse_info *di, int top_level) {
  if (!enter(di)) return nullptr;
  char c = peek(di);
  if (c == 'G' || c == 'T') return parse_special_name(di);
  cxx_component *dc = parse_name(di, 0);
  if (!dc) return nullptr;
  if (top_level && (di->options & DEMANGLE_SHOW_PARAMS) == 0) {
    // Without parameters the function qualifiers would dangle.
    while (is_fnqual(dc->kind) && dc->left)
      dc = dc->left;
    // A function inside another one carries its qualifiers on the right side of the local name,
    // out of reach of the loop above, so they are stripped there as well.
    if (dc->kind == CK_LOCAL_NAME) {
      cxx_component *dcr = dc->right;
      while (dcr && is_fnqual(dcr->kind) && dcr->left)
        dcr = dcr->left;
      dc->right = dcr;
    }
    return dc;
  }
  c = peek(di);
  // Nothing after the name means a variable or other data, which has no function type.
  if (c == '\0' || c == 'E') return dc;
  cxx_component *ftype = parse_bare_function_type(di, has_return_type(dc));
  if (!ftype) return nullptr;
  if (!top_level && dc->kind == CK_LOCAL_NAME && ftype->kind == CK_FUNCTION_TYPE)
    ftype->left = nullptr;
  ftype = parse_maybe_constraints(di, ftype);
  if (!ftype) return nullptr;
  return make_comp(di, CK_TYPED_NAME, dc, ftype);
}

// At top level the leading underscore is required. In a nested literal it may be missing, so "LZ"
// is read like "L_Z".
cxx_component *cxx_parse_mangled_name(cxx_parse_info *di, int top_level) {
  if (!check_char(di, '_') && top_level) return nullptr;
  if (!check_char(di, 'Z')) return nullptr;
  cxx_component *p = cxx_parse_encoding(di, top_level);
  // Without parameters the cursor stops after the name and a suffix is left unread, which
  // demangle_itanium_core accepts in that mode.
  if (top_level && (di->options & DEMANGLE_SHOW_PARAMS)) {
    while (p && peek(di) == '.' &&
           (is_lower(peek_next(di)) || peek_next(di) == '_' || is_digit(peek_next(di))))
      p = parse_clone_suffix(di, p);
  }
  return p;
}

// Prepares a parse from the start of the string. It leaves comps, subs and unresolved_name_state
// alone; the caller must set them.
void demangle_itanium_init_info(const char *mangled, int options, size_t len, cxx_parse_info *di) {
  di->s = mangled;
  di->send = mangled + len;
  di->options = options;
  di->n = mangled;
  // Two components and one candidate per character: a name of 10 characters gets room for 20 and
  // 10. Running out makes the parse fail rather than grow the arrays.
  di->num_comps = len > INT_MAX / 2 ? INT_MAX : static_cast<int>(2 * len);
  di->next_comp = 0;
  di->num_subs = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  di->next_sub = 0;
  di->last_name = nullptr;
  di->is_expression = 0;
  di->is_conversion = 0;
  di->recursion_level = 0;
  // Halving the quotient leaves room for the floor to be added without overflow, however long the
  // input is.
  constexpr long max_chars = LONG_MAX / parse_work_per_char / 2;
  long chars = len < static_cast<size_t>(max_chars) ? static_cast<long>(len) : max_chars;
  di->work_left = chars * parse_work_per_char + parse_work_floor;
}

// Shared by the string and callback entry points. It returns 0 when the input is not a mangled
// name, does not parse or exceeds the limits, and otherwise the result of the printer.
int demangle_itanium_core(const char *mangled, int options, demangle_sink_fn sink, void *opaque) {
  if (!mangled) return 0;
  enum { kind_mangled, kind_ctors, kind_dtors, kind_type } type;
  if (mangled[0] == '_' && mangled[1] == 'Z')
    type = kind_mangled;
  else if (strncmp(mangled, "_GLOBAL_", 8) == 0 &&
           (mangled[8] == '.' || mangled[8] == '_' || mangled[8] == '$') &&
           (mangled[9] == 'D' || mangled[9] == 'I') && mangled[10] == '_')
    type = mangled[9] == 'I' ? kind_ctors : kind_dtors;
  else {
    // Anything without a known prefix could be a bare type, such as "i", but so could an ordinary
    // symbol, so the caller has to ask for that reading.
    if ((options & DEMANGLE_ACCEPT_TYPES) == 0) return 0;
    type = kind_type;
  }

  size_t len = strlen(mangled);
  cxx_parse_info di;
  // Set outside the loop because demangle_itanium_init_info does not touch it and the value chosen
  // for a second round must survive.
  di.unresolved_name_state = 1;
  for (;;) {
    demangle_itanium_init_info(mangled, options, len, &di);
    // With two components per character the limit of 2048 allows names of up to 1024 characters.
    // It also guarantees that the 1024 entries of small_subs are enough.
    if ((options & DEMANGLE_NO_RECURSION_LIMIT) == 0 && di.num_comps > max_components) return 0;

    // Within the limit the arrays live in this frame; only an unlimited
    // caller gets them from the heap, from malloc: a program's new handler
    // may end the process where this only fails.
    cxx_component small_comps[max_components];
    cxx_component *small_subs[max_components / 2];
    std::unique_ptr<cxx_component[], decltype(&free)> big_comps(nullptr, free);
    std::unique_ptr<cxx_component *[], decltype(&free)> big_subs(nullptr, free);
    if (di.num_comps <= max_components) {
      di.comps = small_comps;
      di.subs = small_subs;
    } else {
      big_comps.reset(static_cast<cxx_component *>(
          malloc(static_cast<size_t>(di.num_comps) * sizeof(cxx_component))));
      big_subs.reset(static_cast<cxx_component **>(
          malloc(static_cast<size_t>(di.num_subs) * sizeof(cxx_component *))));
      if (!big_comps || !big_subs) return 0;
      di.comps = big_comps.get();
      di.subs = big_subs.get();
    }

    cxx_component *dc = nullptr;
    switch (type) {
    case kind_type:
      dc = cxx_parse_type(&di);
      break;
    case kind_mangled:
      dc = cxx_parse_mangled_name(&di, 1);
      break;
    case kind_ctors:
    case kind_dtors: {
      // Skips the marker: 8 characters of "_GLOBAL_", a separator, 'I' or 'D', and '_'.
      advance(&di, 11);
      cxx_component *inner;
      if (peek(&di) == '_' && peek_next(&di) == 'Z') {
        advance(&di, 2);
        inner = cxx_parse_encoding(&di, 0);
      } else
        inner = make_name(&di, di.n, static_cast<int>(di.send - di.n));
      dc = make_comp(&di, type == kind_ctors ? CK_GLOBAL_CTORS : CK_GLOBAL_DTORS, inner, nullptr);
      // Moves to the end so that text left over by the inner encoding does not trip the check
      // below.
      di.n = di.send;
      break;
    }
    }
    // Unread text means the input was not understood as a whole. When parameters are not wanted
    // they are expected to be left unread, so the check applies to the other mode.
    if ((options & DEMANGLE_SHOW_PARAMS) && peek(&di) != '\0') dc = nullptr;
    // Starts over once with the other reading of "sr". With the state at 0 it can't become -1
    // again, so there are at most two rounds.
    if (!dc && di.unresolved_name_state == -1) {
      di.unresolved_name_state = 0;
      continue;
    }
    if (!dc) return 0;
    // Printing has to happen here, inside the loop body, because the tree lives in arrays that end
    // with it.
    return demangle_itanium_print_callback(options, dc, sink, opaque);
  }
}

int demangle_itanium_with_callback(const char *mangled, int options, demangle_sink_fn sink,
                                   void *opaque) {
  return demangle_itanium_core(mangled, options, sink, opaque);
}

int demangle_java_with_callback(const char *mangled, demangle_sink_fn sink, void *opaque) {
  return demangle_itanium_core(
      mangled, DEMANGLE_SHOW_PARAMS | DEMANGLE_JAVA | DEMANGLE_RETURN_TYPE_AFTER, sink, opaque);
}

char *demangle_itanium(const char *mangled, int options) {
  growable_string dgs{nullptr, 0, 0, false};
  int status = demangle_itanium_core(mangled, options, growable_string_sink, &dgs);
  // The sink has no return value, so running out of memory shows up in dgs.failed and must be
  // checked along with the status.
  if (status == 0 || dgs.failed) {
    free(dgs.buf);
    return nullptr;
  }
  return dgs.buf;
}

char *demangle_java(const char *mangled) {
  return demangle_itanium(mangled,
                          DEMANGLE_SHOW_PARAMS | DEMANGLE_JAVA | DEMANGLE_RETURN_TYPE_AFTER);
}

// On a null result *palc tells why: 1 means memory ran out, 0 that the tree could not be printed.
// Otherwise it is the size of the buffer, which the caller frees. A positive estimate is rounded
// up to a power of two, 20 to 32, and the buffer can still grow.
char *demangle_itanium_print(int options, cxx_component *tree, int estimate, size_t *palc) {
  growable_string dgs{nullptr, 0, 0, false};
  if (estimate > 0) {
    size_t alc = 2;
    while (alc < static_cast<size_t>(estimate))
      alc *= 2;
    dgs.buf = static_cast<char *>(malloc(alc));
    if (!dgs.buf) {
      *palc = 1;
      return nullptr;
    }
    dgs.alc = alc;
    dgs.buf[0] = '\0';
  }
  if (!demangle_itanium_print_callback(options, tree, growable_string_sink, &dgs)) {
    free(dgs.buf);
    *palc = 0;
    return nullptr;
  }
  *palc = dgs.failed ? 1 : dgs.alc;
  return dgs.buf;
}

namespace {

// Constructor or destructor kind of a mangled name, found by walking down
// from the root; 0 when the name is neither.
int ctor_dtor_kind(const char *mangled, bool ctor) {
  size_t len = strlen(mangled);
  // Longer names would need more than the 2048 components held in this frame, so they are reported
  // as neither.
  if (len > static_cast<size_t>(max_components / 2)) return 0;
  cxx_parse_info di;
  di.unresolved_name_state = 1;
  // Without the option for parameters, the top-level parse leaves them unread and strips the
  // function qualifiers, so the loop below needs no cases for those.
  demangle_itanium_init_info(mangled, DEMANGLE_STYLE_ITANIUM, len, &di);
  cxx_component comps[max_components];
  cxx_component *subs[max_components / 2];
  di.comps = comps;
  di.subs = subs;
  cxx_component *dc = cxx_parse_mangled_name(&di, 1);
  // Typed names and templates hold the name on the left, scopes hold the innermost part on the
  // right. For "_ZN3FooC1Ev" the walk goes from the qualified name to its right child and returns
  // 1.
  while (dc) {
    switch (dc->kind) {
    case CK_TYPED_NAME:
    case CK_TEMPLATE:
      dc = dc->left;
      break;
    case CK_QUAL_NAME:
    case CK_LOCAL_NAME:
      dc = dc->right;
      break;
    case CK_CTOR:
      return ctor ? static_cast<int>(dc->number) : 0;
    case CK_DTOR:
      return ctor ? 0 : static_cast<int>(dc->number);
    default:
      return 0;
    }
  }
  return 0;
}

} // namespace

int demangle_itanium_ctor_kind(const char *mangled) {
  return ctor_dtor_kind(mangled, true);
}
int demangle_itanium_dtor_kind(const char *mangled) {
  return ctor_dtor_kind(mangled, false);
}
