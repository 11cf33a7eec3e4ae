// Itanium C++ demangler printer: walks a component tree and hands C++
// declaration text to a sink in pieces of at most 255 characters. Declarator
// syntax is inside-out, so pending modifiers (qualifiers, pointers, function
// and array types) are kept on a stack and printed around the name by the
// innermost type; template instances in scope are kept on another stack so
// that template parameters print as their arguments. No heap memory is used.
#include "demangle/cp-demangle.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Limit on nested print_comp calls. The test runs before the increment, so a call entered with
// recursion at 1024 still prints and the next deeper one fails. Raising the value raises the
// machine stack a deep tree can use, because the printing helpers keep their pending modifiers in
// their own frames.
constexpr int max_recursion = 1024;
// Among its uses, this bounds the depth of find_pack: a node more than 2048 levels below the start
// of the search is treated as holding no pack.
constexpr int counting_limit = 2048;
// Bound on the nodes one pack search may visit: substitutions share
// subtrees, so an unbounded search could take exponential time.
constexpr long find_pack_budget = 1L << 16;
// Printing work allowed per unit of the tree's size (a node, or a character
// of a name's text): substitutions share subtrees, so a small tree can stand
// for text that doubles with every level; its printing stops once it has
// entered components and appended characters this many times per unit.
constexpr long print_work_per_unit = 256;
// Added on top of the per-unit allowance, so that a tiny tree still has room for fixed texts such
// as "construction vtable for ", which cost one unit of work per character but add nothing to the
// tree's size.
constexpr long print_work_floor = 4096;

// One template whose arguments are in scope. The list runs from the innermost template outwards.
// Entries live in the frames of the functions that push them, or in the copy pool filled by
// save_scope, so a pointer to a frame entry must be popped before its function returns.
struct print_template {
  print_template *next;
  cxx_component *template_decl;
};

// A modifier that has been met in the tree but may not be printed yet. Entries live in the frames
// of the functions that push them. Whoever prints one through print_mod_list sets its printed
// flag, and the pushing function reads the flag afterwards to learn whether it still has to print
// the modifier itself.
struct pending_mod {
  pending_mod *next;
  cxx_component *mod;
  int printed;
  // Template scope at the time of the push. print_mod_list switches to it while printing the
  // modifier, because the scope current at that later moment may belong to another template.
  print_template *templates;
};

// Remembers which templates were in scope when the template parameter under a reference was first
// printed. The container pointer is the key: it is compared by address, so a shared node met again
// through a substitution finds the same entry.
struct saved_scope {
  const cxx_component *container;
  print_template *templates;
};

// Chain of the components being printed right now, innermost first, with one link in the frame of
// each active print_comp. The reference case of print_modifier walks it to learn whether it is
// still below a given node.
struct component_stack {
  const cxx_component *dc;
  const component_stack *parent;
};

// State of one print run, shared by the functions below. The counting pass fills the size fields
// first, the entry point then sets up the tables and the work allowance, and after that the
// printing functions push and pop the list heads as they descend.
struct cxx_print_info {
  char buf[256];
  size_t len;
  // Last character appended. It is kept apart from the buffer so that spacing decisions still work
  // right after a flush has emptied the buffer.
  char last_char;
  demangle_sink_fn sink;
  void *opaque;
  print_template *templates;
  pending_mod *modifiers;
  // Sticky error flag. Once set it stays set for the rest of the run: print_comp then returns
  // without printing, and the entry point turns the flag into a return value of 0.
  int failure;
  int recursion;
  // Zero outside lambdas. Inside a lambda's parameter list it is the number of explicit template
  // parameters plus one; while the template head is being printed it counts the parameters reached
  // so far.
  int lambda_tpl_parms;
  int is_lambda_arg;
  unsigned long flush_count;
  const component_stack *stack;
  saved_scope *saved_scopes;
  int next_saved_scope;
  int num_saved_scopes;
  print_template *copy_templates;
  int next_copy_template;
  // Has two meanings over time: during the counting pass it is the number of template instances
  // met, and before printing starts it is replaced by the capacity of the copy pool.
  int num_copy_templates;
  // Innermost template instance being printed. It is not yet in the templates list at that point;
  // print_conversion pushes it when a conversion operator's target type needs its arguments.
  cxx_component *current_template;
  // Element chosen when a template parameter stands for a pack. A value of -1, set by fold
  // expressions, selects the whole pack.
  int pack_index;
  long find_budget;
  long tree_size;  // what the counting pass met: nodes and text characters
  long work_left;  // components entered and characters appended still allowed
};

// Tells the qualifiers that belong to a function as a whole from those of ordinary types.
// print_typed_name peels these off the name, and print_mod_list holds them back until the
// parameter list has been printed, which gives "A::f() const".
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

bool is_cv(cxx_kind k) {
  return k == CK_RESTRICT || k == CK_VOLATILE || k == CK_CONST;
}

// Returns an empty string for a null node or one that is not an operator, so callers can compare
// codes without checking the kind first. With the empty string only index 0 may be read; index 1
// needs a check that the first character is not the terminator.
const char *op_code(const cxx_component *dc) {
  return dc && dc->kind == CK_OPERATOR ? dc->op->code : "";
}

void print_error(cxx_print_info *dpi) {
  dpi->failure = 1;
}

// Hands the buffered text to the sink with a terminating zero that is not part of the length. len
// is at most 255 here, so the terminator fits in the 256-byte buffer. With an empty buffer the
// sink is still called, with length 0.
void print_flush(cxx_print_info *dpi) {
  dpi->buf[dpi->len] = '\0';
  dpi->sink(dpi->buf, dpi->len, dpi->opaque);
  dpi->len = 0;
  dpi->flush_count++;
}

void append_char(cxx_print_info *dpi, char c) {
  // One unit is charged per character. When the allowance runs out the character is dropped and
  // the run is marked as failed, so text that doubles with each level of shared subtrees stops
  // growing.
  if (--dpi->work_left < 0) {
    print_error(dpi);
    return;
  }
  // Flushes before storing, at 255 characters, which leaves the last byte free for the terminator
  // written by print_flush.
  if (dpi->len == sizeof dpi->buf - 1) print_flush(dpi);
  dpi->buf[dpi->len++] = c;
  dpi->last_char = c;
}

void append_buffer(cxx_print_info *dpi, const char *s, size_t l) {
  for (size_t i = 0; i < l; i++)
    append_char(dpi, s[i]);
}

void append_string(cxx_print_info *dpi, const char *s) {
  append_buffer(dpi, s, strlen(s));
}

void append_num(cxx_print_info *dpi, long l) {
  char buf[32];
  snprintf(buf, sizeof buf, "%ld", l);
  append_string(dpi, buf);
}

char last_char(cxx_print_info *dpi) {
  return dpi->last_char;
}

void print_comp(cxx_print_info *dpi, int options, cxx_component *dc);
void print_mod_list(cxx_print_info *dpi, int options, pending_mod *mods, int suffix);
void print_mod(cxx_print_info *dpi, int options, cxx_component *mod);
void print_function_type(cxx_print_info *dpi, int options, cxx_component *dc, pending_mod *mods);
void print_array_type(cxx_print_info *dpi, int options, cxx_component *dc, pending_mod *mods);

// Counts template instances and references to template parameters, to size
// the saved-scope array and the copy pool.
void count_templates_scopes(cxx_print_info *dpi, cxx_component *dc) {
  // A shared node is visited at most twice, which keeps the pass from growing with the number of
  // paths through the tree. Templates and references below a node visited twice are also counted
  // up to twice, which only makes the tables larger.
  if (!dc || dc->counting > 1 || dpi->recursion > max_recursion) return;
  ++dc->counting;
  ++dpi->tree_size;
  // Text length counts towards the size because printing a name costs one unit per character; a
  // long name then brings its own allowance. A five-letter name adds 6: one for the node and five
  // for its text.
  if (dc->kind == CK_NAME || dc->kind == CK_STD_SUB) dpi->tree_size += dc->len;
  switch (dc->kind) {
  case CK_NAME:
  case CK_TEMPLATE_PARAM:
  case CK_FUNCTION_PARAM:
  case CK_STD_SUB:
  case CK_BUILTIN:
  case CK_EXTENDED_BUILTIN:
  case CK_OPERATOR:
  case CK_CHARACTER:
  case CK_NUMBER:
  case CK_UNNAMED_TYPE:
  case CK_STRUCTURED_BINDING:
  case CK_MODULE_NAME:
  case CK_MODULE_PARTITION:
  case CK_MODULE_INIT:
  case CK_FIXED_TYPE:
  case CK_TEMPLATE_HEAD:
  case CK_TEMPLATE_TYPE_PARM:
  case CK_TEMPLATE_NON_TYPE_PARM:
  case CK_TEMPLATE_TEMPLATE_PARM:
  case CK_TEMPLATE_PACK_PARM:
    return;
  // For these kinds just the left child is followed. The right child is not looked at.
  case CK_CTOR:
  case CK_DTOR:
  case CK_EXTENDED_OPERATOR:
  case CK_GLOBAL_CTORS:
  case CK_GLOBAL_DTORS:
  case CK_MODULE_ENTITY:
  case CK_FRIEND:
  case CK_LAMBDA:
  case CK_DEFAULT_ARG:
    count_templates_scopes(dpi, dc->left);
    return;
  case CK_TEMPLATE:
    dpi->num_copy_templates++;
    break;
  case CK_REFERENCE:
  case CK_RVALUE_REFERENCE:
    // Matches the test in print_modifier that calls save_scope. The two must stay in step, because
    // this count becomes the capacity of the saved-scope table and save_scope fails when the table
    // is full.
    if (dc->left && dc->left->kind == CK_TEMPLATE_PARAM) dpi->num_saved_scopes++;
    break;
  default:
    break;
  }
  if (dpi->recursion > counting_limit) return;
  ++dpi->recursion;
  count_templates_scopes(dpi, dc->left);
  count_templates_scopes(dpi, dc->right);
  --dpi->recursion;
}

saved_scope *get_saved_scope(cxx_print_info *dpi, const cxx_component *container) {
  // Linear search, one unit of work per entry passed. The allowance may drop below zero here
  // without an error; the next print_comp or append_char notices and fails the run.
  for (int i = 0; i < dpi->next_saved_scope; i++, --dpi->work_left)
    if (dpi->saved_scopes[i].container == container) return &dpi->saved_scopes[i];
  return nullptr;
}

// Copies the current template list into the pool and files it under the container. A copy is
// needed because the original entries sit in frames that may have returned by the time the same
// node is met again. Running out of scope slots or pool entries fails the run.
void save_scope(cxx_print_info *dpi, const cxx_component *container) {
  if (dpi->next_saved_scope >= dpi->num_saved_scopes) {
    print_error(dpi);
    return;
  }
  saved_scope *scope = &dpi->saved_scopes[dpi->next_saved_scope++];
  scope->container = container;
  // link points at the place where the next copy must be hooked in: first the scope's own head,
  // then the next field of the latest copy. The order of the list is kept, and an empty template
  // list gives a null head.
  print_template **link = &scope->templates;
  for (print_template *src = dpi->templates; src; src = src->next) {
    if (dpi->next_copy_template >= dpi->num_copy_templates) {
      print_error(dpi);
      return;
    }
    print_template *dst = &dpi->copy_templates[dpi->next_copy_template++];
    dst->template_decl = src->template_decl;
    *link = dst;
    link = &dst->next;
  }
  *link = nullptr;
}

// Walks, like the other searches below, are charged to the printing work.
cxx_component *index_template_argument(cxx_print_info *dpi, cxx_component *args, int i) {
  // A negative index asks for the whole pack. Fold expressions set pack_index to -1 for this, and
  // the returned list then prints as comma-separated arguments.
  if (i < 0) return args;
  cxx_component *a;
  // Steps one cell per index. With i = 1 the first cell lowers i to 0, the second stops the loop,
  // and its left child is returned. An index past the end, or a cell that is not an argument list,
  // gives null.
  for (a = args; a; a = a->right, --dpi->work_left) {
    if (a->kind != CK_TEMPLATE_ARGLIST) return nullptr;
    if (i <= 0) break;
    --i;
  }
  if (i != 0 || !a) return nullptr;
  return a->left;
}

// Resolves a template parameter against the innermost template only. The result may itself be an
// argument list when the parameter is a pack; callers then select one element with pack_index.
// Having no template in scope is an error, while an index past the arguments just gives null.
cxx_component *lookup_template_argument(cxx_print_info *dpi, const cxx_component *dc) {
  if (!dpi->templates || !dpi->templates->template_decl) {
    print_error(dpi);
    return nullptr;
  }
  // The index is narrowed to int below, so a larger number is rejected first; otherwise it could
  // wrap to a small or negative index and select a wrong argument.
  if (dc->number > INT_MAX) return nullptr;
  return index_template_argument(dpi, dpi->templates->template_decl->right,
                                 static_cast<int>(dc->number));
}

// Depth-first search, left before right, for the first template parameter whose argument is a
// pack. The pack's argument list is returned, and null means none was found or a limit was
// reached. A parameter met with no template in scope also marks the run as failed, through
// lookup_template_argument.
cxx_component *find_pack(cxx_print_info *dpi, cxx_component *dc, int depth) {
  if (!dc || depth > counting_limit || --dpi->find_budget < 0 || --dpi->work_left < 0)
    return nullptr;
  switch (dc->kind) {
  case CK_TEMPLATE_PARAM: {
    cxx_component *a = lookup_template_argument(dpi, dc);
    if (a && a->kind == CK_TEMPLATE_ARGLIST) return a;
    return nullptr;
  }
  // The search ends at these kinds. A nested pack expansion, for instance, expands its own pack,
  // so a pack below it must not drive the outer expansion.
  case CK_PACK_EXPANSION:
  case CK_LAMBDA:
  case CK_NAME:
  case CK_TAGGED_NAME:
  case CK_OPERATOR:
  case CK_BUILTIN:
  case CK_EXTENDED_BUILTIN:
  case CK_STD_SUB:
  case CK_CHARACTER:
  case CK_FUNCTION_PARAM:
  case CK_UNNAMED_TYPE:
  case CK_FIXED_TYPE:
  case CK_DEFAULT_ARG:
  case CK_NUMBER:
    return nullptr;
  default: {
    cxx_component *a = find_pack(dpi, dc->left, depth + 1);
    if (a) return a;
    return find_pack(dpi, dc->right, depth + 1);
  }
  }
}

cxx_component *find_pack(cxx_print_info *dpi, cxx_component *dc) {
  // The node budget starts afresh for each search, while the charge against work_left carries
  // over, so many searches in one run still add up.
  dpi->find_budget = find_pack_budget;
  return find_pack(dpi, dc, 0);
}

// Counts cells up to the first one without an element. An empty pack, held as a cell whose left
// child is null, therefore has length 0, as does a null list.
int pack_length(cxx_print_info *dpi, const cxx_component *dc) {
  int count = 0;
  while (dc && dc->kind == CK_TEMPLATE_ARGLIST && dc->left) {
    ++count;
    --dpi->work_left;
    dc = dc->right;
  }
  return count;
}

// Counts arguments after expansion. A list of one plain argument and one expansion over a pack of
// three gives 1 + 3 = 4, and an expansion for which no pack is found adds nothing.
int args_length(cxx_print_info *dpi, const cxx_component *dc) {
  int count = 0;
  for (; dc && dc->kind == CK_TEMPLATE_ARGLIST; dc = dc->right) {
    cxx_component *elt = dc->left;
    if (!elt) break;
    if (elt->kind == CK_PACK_EXPANSION)
      count += pack_length(dpi, find_pack(dpi, elt->left));
    else
      ++count;
  }
  return count;
}

// Decodes escapes of the form "__U", hexadecimal digits, "_". For "__U41_" the value is 0x41 and
// one 'A' is printed. An escape without the closing underscore, or with a value of 256 or more, is
// copied as it stands.
void print_java_identifier(cxx_print_info *dpi, const char *name, int len) {
  const char *end = name + len;
  for (const char *p = name; p < end; ++p) {
    if (end - p > 3 && p[0] == '_' && p[1] == '_' && p[2] == 'U') {
      unsigned long c = 0;
      const char *q;
      for (q = p + 3; q < end; ++q) {
        int dig;
        if (*q >= '0' && *q <= '9')
          dig = *q - '0';
        else if (*q >= 'A' && *q <= 'F')
          dig = *q - 'A' + 10;
        else if (*q >= 'a' && *q <= 'f')
          dig = *q - 'a' + 10;
        else
          break;
        // Below 0x10000000 the next digit still fits in 32 bits. Above that the value sticks at
        // ULONG_MAX, so a long run of digits cannot wrap around to a value under 256 and be taken
        // for a character.
        if (c < 0x10000000UL)
          c = c * 16 + static_cast<unsigned long>(dig);
        else
          c = ULONG_MAX;
      }
      if (q < end && *q == '_' && c < 256) {
        append_char(dpi, static_cast<char>(c));
        // p moves to the closing underscore and the loop's increment steps past it.
        p = q;
        continue;
      }
    }
    append_char(dpi, *p);
  }
}

// Adds parentheses unless the operand is a kind that reads as one unit. A null operand is not
// treated as simple: it goes on to print_comp, which reports the error.
void print_subexpr(cxx_print_info *dpi, int options, cxx_component *dc) {
  bool simple = dc && (dc->kind == CK_NAME || dc->kind == CK_QUAL_NAME ||
                       dc->kind == CK_INIT_LIST || dc->kind == CK_FUNCTION_PARAM);
  if (!simple) append_char(dpi, '(');
  print_comp(dpi, options, dc);
  if (!simple) append_char(dpi, ')');
}

// Inside an expression an operator prints as its bare symbol. Going through print_comp instead
// would give the "operator" form used for function names.
void print_expr_op(cxx_print_info *dpi, int options, cxx_component *dc) {
  if (dc && dc->kind == CK_OPERATOR)
    append_buffer(dpi, dc->op->name, static_cast<size_t>(dc->op->len));
  else
    print_comp(dpi, options, dc);
}

void print_lambda_parm_name(cxx_print_info *dpi, cxx_kind kind, long index) {
  const char *str;
  switch (kind) {
  case CK_TEMPLATE_TYPE_PARM:
    str = "$T";
    break;
  case CK_TEMPLATE_NON_TYPE_PARM:
    str = "$N";
    break;
  case CK_TEMPLATE_TEMPLATE_PARM:
    str = "$TT";
    break;
  default:
    print_error(dpi);
    return;
  }
  append_string(dpi, str);
  append_num(dpi, index);
}

void print_conversion(cxx_print_info *dpi, int options, cxx_component *dc) {
  print_template dpt;
  // The target type of a conversion operator can use the parameters of the template being printed,
  // which print_template_instance records but does not push. It is pushed just for this type.
  // current_template has the same value in both tests because nested instances restore it.
  if (dpi->current_template) {
    dpt.next = dpi->templates;
    dpt.template_decl = dpi->current_template;
    dpi->templates = &dpt;
  }
  print_comp(dpi, options, dc->left);
  if (dpi->current_template) dpi->templates = dpt.next;
}

// Handles operators whose code begins with 'f' and returns false for others, so callers can try it
// first. Unary folds have one operand and binary folds two, the latter held under a
// CK_TRINARY_ARG2 node. For "fl" with a + operator and the first function parameter the text is
// "(...+{parm#1})".
bool print_fold_expression(cxx_print_info *dpi, int options, cxx_component *dc) {
  const char *code = op_code(dc->left);
  if (code[0] != 'f') return false;
  cxx_component *ops = dc->right;
  cxx_component *oper = ops->left;
  cxx_component *op1 = ops->right;
  cxx_component *op2 = nullptr;
  if (op1 && op1->kind == CK_TRINARY_ARG2) {
    op2 = op1->right;
    op1 = op1->left;
  }
  int save_idx = dpi->pack_index;
  // A fold names the pack as a whole, so an element index left by an enclosing pack expansion must
  // not apply to its operands. The old index comes back after the switch, also when the code was
  // unknown.
  dpi->pack_index = -1;
  switch (code[1]) {
  case 'l':
    append_string(dpi, "(...");
    print_expr_op(dpi, options, oper);
    print_subexpr(dpi, options, op1);
    append_char(dpi, ')');
    break;
  case 'r':
    append_char(dpi, '(');
    print_subexpr(dpi, options, op1);
    print_expr_op(dpi, options, oper);
    append_string(dpi, "...)");
    break;
  case 'L':
  case 'R':
    append_char(dpi, '(');
    print_subexpr(dpi, options, op1);
    print_expr_op(dpi, options, oper);
    append_string(dpi, "...");
    print_expr_op(dpi, options, oper);
    print_subexpr(dpi, options, op2);
    append_char(dpi, ')');
    break;
  default:
    print_error(dpi);
    break;
  }
  dpi->pack_index = save_idx;
  return true;
}

bool is_member_init(const cxx_component *op) {
  if (!op || (op->kind != CK_BINARY && op->kind != CK_TRINARY)) return false;
  const char *code = op_code(op->left);
  return code[0] == 'd' && (code[1] == 'i' || code[1] == 'x' || code[1] == 'X');
}

// Prints ".name=value" for code "di", "[index]=value" for "dx" and "[first ... last]=value" for
// "dX". Returns true once it has recognised the form, even when it fails, so that the caller does
// not print the expression a second time.
bool print_member_init(cxx_print_info *dpi, int options, cxx_component *dc) {
  if (!is_member_init(dc)) return false;
  const char *code = op_code(dc->left);
  cxx_component *operands = dc->right;
  cxx_component *op1 = operands->left;
  cxx_component *op2 = operands->right;
  append_char(dpi, code[1] == 'i' ? '.' : '[');
  print_comp(dpi, options, op1);
  if (code[1] == 'X') {
    if (!op2) {
      print_error(dpi);
      return true;
    }
    append_string(dpi, " ... ");
    print_comp(dpi, options, op2->left);
    op2 = op2->right;
  }
  if (code[1] != 'i') append_char(dpi, ']');
  // A nested designator follows directly, which gives ".a.b=1" rather than ".a=.b=1".
  if (is_member_init(op2))
    print_comp(dpi, options, op2);
  else {
    append_char(dpi, '=');
    print_subexpr(dpi, options, op2);
  }
  return true;
}

[[gnu::noinline]] void print_name_text(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_NAME:
    if (options & DEMANGLE_JAVA)
      print_java_identifier(dpi, dc->text, dc->len);
    else
      append_buffer(dpi, dc->text, static_cast<size_t>(dc->len));
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_tagged_name(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_TAGGED_NAME:
    print_comp(dpi, options, dc->left);
    append_string(dpi, "[abi:");
    print_comp(dpi, options, dc->right);
    append_char(dpi, ']');
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_structured_binding(cxx_print_info *dpi, int options,
                                                cxx_component *dc) {
  switch (dc->kind) {
  case CK_STRUCTURED_BINDING:
    append_char(dpi, '[');
    for (;;) {
      print_comp(dpi, options, dc->left);
      dc = dc->right;
      if (!dc || dpi->failure) break;
      append_string(dpi, ", ");
    }
    append_char(dpi, ']');
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_module_entity(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_MODULE_ENTITY:
    print_comp(dpi, options, dc->left);
    append_char(dpi, '@');
    print_comp(dpi, options, dc->right);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_module_name(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_MODULE_NAME:
  case CK_MODULE_PARTITION: {
    if (dc->left) print_comp(dpi, options, dc->left);
    // A partition takes ':' even without a parent, while a plain name takes '.' only after one.
    // This gives "foo.bar", "foo:part" and ":part".
    char c = dc->kind == CK_MODULE_PARTITION ? ':' : dc->left ? '.' : 0;
    if (c) append_char(dpi, c);
    print_comp(dpi, options, dc->right);
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_qual_name(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_QUAL_NAME:
  case CK_LOCAL_NAME: {
    print_comp(dpi, options, dc->left);
    if (options & DEMANGLE_JAVA)
      append_char(dpi, '.');
    else
      append_string(dpi, "::");
    cxx_component *local = dc->right;
    if (local && local->kind == CK_DEFAULT_ARG) {
      append_string(dpi, "{default arg#");
      // The stored number counts from zero and the printed one from one, so 0 prints as "{default
      // arg#1}::".
      append_num(dpi, local->number + 1);
      append_string(dpi, "}::");
      local = local->left;
    }
    print_comp(dpi, options, local);
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_typed_name(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_TYPED_NAME: {
    // Room for the name itself and up to three function qualifiers. A fifth entry ends the run
    // with an error instead of writing past the array.
    pending_mod adpm[4];
    print_template dpt;
    unsigned i = 0;
    // The name and its qualifiers print inside the function type; outer
    // modifiers are not its business.
    pending_mod *hold_modifiers = dpi->modifiers;
    dpi->modifiers = nullptr;
    cxx_component *typed_name = dc->left;
    // Pushes the qualifiers from the outside in and the name last, so the name is on top of the
    // list. For a const member function the list is name, then const; the function type prints the
    // name before "()" and the const after it, giving "A::f() const".
    while (typed_name) {
      if (i >= 4) {
        print_error(dpi);
        return;
      }
      adpm[i].next = dpi->modifiers;
      dpi->modifiers = &adpm[i];
      adpm[i].mod = typed_name;
      adpm[i].printed = 0;
      adpm[i].templates = dpi->templates;
      ++i;
      if (!is_fnqual(typed_name->kind)) break;
      typed_name = typed_name->left;
    }
    if (!typed_name) {
      if (i > 0) dpi->modifiers = hold_modifiers;
      print_error(dpi);
      return;
    }
    // Qualifiers on the right side of a local name apply to the function.
    if (typed_name->kind == CK_LOCAL_NAME) {
      typed_name = typed_name->right;
      if (typed_name && typed_name->kind == CK_DEFAULT_ARG) typed_name = typed_name->left;
      while (typed_name && is_fnqual(typed_name->kind)) {
        if (i >= 4) {
          dpi->modifiers = hold_modifiers;
          print_error(dpi);
          return;
        }
        // Slides the name up one slot and puts the qualifier beneath it. The name must stay on top
        // of the list, because print_mod_list prints from the top and stops once it has handled a
        // local name.
        adpm[i] = adpm[i - 1];
        adpm[i].next = &adpm[i - 1];
        dpi->modifiers = &adpm[i];
        adpm[i - 1].mod = typed_name;
        adpm[i - 1].printed = 0;
        adpm[i - 1].templates = dpi->templates;
        ++i;
        typed_name = typed_name->left;
      }
      if (!typed_name) {
        dpi->modifiers = hold_modifiers;
        print_error(dpi);
        return;
      }
    }
    // The parameter and return types are written in terms of this template's parameters, so the
    // template is in scope while the function type prints.
    if (typed_name->kind == CK_TEMPLATE) {
      dpt.next = dpi->templates;
      dpi->templates = &dpt;
      dpt.template_decl = typed_name;
      // Constraints on the template arguments print after the parameters.
      cxx_component *tlist = typed_name->right;
      if (tlist && tlist->kind == CK_CONSTRAINTS) {
        // Relinks the tree: the template keeps its plain argument list, and the constraints node
        // now wraps the function type. The change stays after printing, so a later visit finds the
        // constraints already moved and takes the same path without doing it again.
        typed_name->right = tlist->left;
        tlist->left = dc->right;
        dc->right = tlist;
      }
    }
    print_comp(dpi, options, dc->right);
    if (typed_name->kind == CK_TEMPLATE) dpi->templates = dpt.next;
    // Reached with entries unprinted when the right side did not print them, for example because
    // it was no function type. They follow the type, each after a space.
    while (i > 0) {
      --i;
      if (!adpm[i].printed) {
        append_char(dpi, ' ');
        print_mod(dpi, options, adpm[i].mod);
      }
    }
    dpi->modifiers = hold_modifiers;
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_template_instance(cxx_print_info *dpi, int options,
                                               cxx_component *dc) {
  switch (dc->kind) {
  case CK_TEMPLATE: {
    cxx_component *hold_current = dpi->current_template;
    dpi->current_template = dc;
    pending_mod *hold_dpm = dpi->modifiers;
    // Modifiers waiting outside apply to the finished template name. If they stayed visible, a
    // function type among the arguments would print them inside the angle brackets.
    dpi->modifiers = nullptr;
    cxx_component *dcl = dc->left;
    if ((options & DEMANGLE_JAVA) && dcl->kind == CK_NAME && dcl->len == 6 &&
        strncmp(dcl->text, "JArray", 6) == 0) {
      print_comp(dpi, options, dc->right);
      append_string(dpi, "[]");
    } else {
      print_comp(dpi, options, dcl);
      // For a name that ends in '<', such as "operator<", the space gives "operator< <int>"
      // instead of running the two characters together.
      if (last_char(dpi) == '<') append_char(dpi, ' ');
      append_char(dpi, '<');
      print_comp(dpi, options, dc->right);
      // "> >": two '>' in a row would read as a shift.
      if (last_char(dpi) == '>') append_char(dpi, ' ');
      append_char(dpi, '>');
    }
    dpi->modifiers = hold_dpm;
    dpi->current_template = hold_current;
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_template_param(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_TEMPLATE_PARAM:
    // After the head of a lambda with one explicit parameter the counter is 2. Parameter 0 passes
    // the test, 2 > 1, and prints by its generated name such as "$T0". Parameter 1 fails it, 2 >
    // 2, and prints as "auto:2". A number beyond the explicit ones therefore denotes an auto
    // parameter.
    if (dpi->lambda_tpl_parms > dc->number + 1) {
      cxx_component *a = dpi->templates && dpi->templates->template_decl
                             ? dpi->templates->template_decl->left
                             : nullptr;
      for (long c = dc->number; a && c; c--)
        a = a->right;
      if (a && a->kind == CK_TEMPLATE_PACK_PARM) a = a->left;
      if (!a)
        print_error(dpi);
      else
        print_lambda_parm_name(dpi, a->kind, dc->number);
    } else if (dpi->lambda_tpl_parms) {
      append_string(dpi, "auto:");
      append_num(dpi, dc->number + 1);
    } else {
      cxx_component *a = lookup_template_argument(dpi, dc);
      if (a && a->kind == CK_TEMPLATE_ARGLIST) a = index_template_argument(dpi, a, dpi->pack_index);
      if (!a) {
        print_error(dpi);
        return;
      }
      // The argument may refer to the enclosing template's parameters.
      print_template *hold = dpi->templates;
      // One template is taken off the scope while its argument prints, and put back afterwards.
      // Without this an argument that itself mentions parameter 0 would resolve to itself and
      // recurse until a limit stopped it.
      dpi->templates = hold->next;
      print_comp(dpi, options, a);
      dpi->templates = hold;
    }
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_tparm_obj(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_TPARM_OBJ:
    append_string(dpi, "template parameter object for ");
    print_comp(dpi, options, dc->left);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_ctor(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_CTOR:
    print_comp(dpi, options, dc->left);
    return;
  default:
    return;
  }
}

[[gnu::noinline]] void print_dtor(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_DTOR:
    append_char(dpi, '~');
    print_comp(dpi, options, dc->left);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_special_name(cxx_print_info *dpi, int options, cxx_component *dc) {
  // The outer switch lists the kinds handled here and the inner one picks their prefix. A new kind
  // must be added to both, and to the dispatch in print_comp_inner; missing from the inner switch
  // it would print with no prefix.
  switch (dc->kind) {
  case CK_VTABLE:
  case CK_VTT:
  case CK_TYPEINFO:
  case CK_TYPEINFO_NAME:
  case CK_TYPEINFO_FN:
  case CK_THUNK:
  case CK_VIRTUAL_THUNK:
  case CK_COVARIANT_THUNK:
  case CK_JAVA_CLASS:
  case CK_GUARD:
  case CK_TLS_INIT:
  case CK_TLS_WRAPPER:
  case CK_HIDDEN_ALIAS:
  case CK_TRANSACTION_CLONE:
  case CK_NONTRANSACTION_CLONE:
  case CK_GLOBAL_CTORS:
  case CK_GLOBAL_DTORS:
  case CK_JAVA_RESOURCE:
  case CK_MODULE_INIT: {
    const char *text = "";
    switch (dc->kind) {
    case CK_VTABLE:
      text = "vtable for ";
      break;
    case CK_VTT:
      text = "VTT for ";
      break;
    case CK_TYPEINFO:
      text = "typeinfo for ";
      break;
    case CK_TYPEINFO_NAME:
      text = "typeinfo name for ";
      break;
    case CK_TYPEINFO_FN:
      text = "typeinfo fn for ";
      break;
    case CK_THUNK:
      text = "non-virtual thunk to ";
      break;
    case CK_VIRTUAL_THUNK:
      text = "virtual thunk to ";
      break;
    case CK_COVARIANT_THUNK:
      text = "covariant return thunk to ";
      break;
    case CK_JAVA_CLASS:
      text = "java Class for ";
      break;
    case CK_GUARD:
      text = "guard variable for ";
      break;
    case CK_TLS_INIT:
      text = "TLS init function for ";
      break;
    case CK_TLS_WRAPPER:
      text = "TLS wrapper function for ";
      break;
    case CK_HIDDEN_ALIAS:
      text = "hidden alias for ";
      break;
    case CK_TRANSACTION_CLONE:
      text = "transaction clone for ";
      break;
    case CK_NONTRANSACTION_CLONE:
      text = "non-transaction clone for ";
      break;
    case CK_GLOBAL_CTORS:
      text = "global constructors keyed to ";
      break;
    case CK_GLOBAL_DTORS:
      text = "global destructors keyed to ";
      break;
    case CK_JAVA_RESOURCE:
      text = "java resource ";
      break;
    case CK_MODULE_INIT:
      text = "initializer for module ";
      break;
    default:
      break;
    }
    append_string(dpi, text);
    print_comp(dpi, options, dc->left);
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_construction_vtable(cxx_print_info *dpi, int options,
                                                 cxx_component *dc) {
  switch (dc->kind) {
  case CK_CONSTRUCTION_VTABLE:
    append_string(dpi, "construction vtable for ");
    print_comp(dpi, options, dc->left);
    append_string(dpi, "-in-");
    print_comp(dpi, options, dc->right);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_reftemp(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_REFTEMP:
    append_string(dpi, "reference temporary #");
    // The children print in reverse order: the number on the right comes first, as in "reference
    // temporary #0 for x".
    print_comp(dpi, options, dc->right);
    append_string(dpi, " for ");
    print_comp(dpi, options, dc->left);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_std_sub(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_STD_SUB:
    append_buffer(dpi, dc->text, static_cast<size_t>(dc->len));
    return;

  default:
    return;
  }
}

// Pushes the modifier, prints what it applies to, and prints the modifier afterwards unless
// something inside already did. A pointer to int prints "int" and then "*". For a pointer to a
// function the function type places the "*" itself, as in "int (*)()", and sets printed.
[[gnu::noinline]] void print_modifier(cxx_print_info *dpi, int options, cxx_component *dc) {
  cxx_component *mod_inner = nullptr;
  print_template *saved_templates = nullptr;
  bool need_template_restore = false;
  switch (dc->kind) {
  case CK_RESTRICT:
  case CK_VOLATILE:
  case CK_CONST:
    // An array may have pushed the same qualifier already: print it once.
    for (pending_mod *pdpm = dpi->modifiers; pdpm; pdpm = pdpm->next) {
      if (!pdpm->printed) {
        if (!is_cv(pdpm->mod->kind)) break;
        if (pdpm->mod == dc) {
          print_comp(dpi, options, dc->left);
          return;
        }
      }
    }
    goto modifier;

  case CK_REFERENCE:
  case CK_RVALUE_REFERENCE: {
    // Reference collapsing: "T&" with T = int&& is "int&".
    cxx_component *sub = dc->left;
    // Inside a lambda's parameter list a template parameter prints as a generated name and has no
    // argument to look up, so references to it are left uncollapsed.
    if (!dpi->lambda_tpl_parms && sub && sub->kind == CK_TEMPLATE_PARAM) {
      saved_scope *scope = get_saved_scope(dpi, sub);
      if (!scope) {
        save_scope(dpi, sub);
        if (dpi->failure) return;
      } else {
        bool found_self_or_parent = false;
        // Second or later visit to this parameter. If the parameter, or an outer visit of this
        // same reference, is still being printed, the current scope is the right one. The top of
        // the stack is this visit itself and is skipped. Otherwise the node was reached through a
        // substitution, and the scope saved on the first visit is put back.
        for (const component_stack *e = dpi->stack; e; e = e->parent) {
          if (e->dc == sub || (e->dc == dc && e != dpi->stack)) {
            found_self_or_parent = true;
            break;
          }
        }
        if (!found_self_or_parent) {
          saved_templates = dpi->templates;
          dpi->templates = scope->templates;
          need_template_restore = true;
        }
      }
      cxx_component *a = lookup_template_argument(dpi, sub);
      if (a && a->kind == CK_TEMPLATE_ARGLIST) a = index_template_argument(dpi, a, dpi->pack_index);
      if (!a) {
        if (need_template_restore) dpi->templates = saved_templates;
        print_error(dpi);
        return;
      }
      sub = a;
    }
    // An lvalue reference wins. "T&&" with T = int& takes the argument's node and prints "int&";
    // with T = int&& both kinds match and the result is "int&&". For "T&" with T = int&& this node
    // is kept and only the referred type is taken from the argument.
    if (sub && (sub->kind == CK_REFERENCE || sub->kind == dc->kind))
      dc = sub;
    else if (sub && sub->kind == CK_RVALUE_REFERENCE)
      mod_inner = sub->left;
  }
    [[fallthrough]];
  case CK_VENDOR_QUAL:
  case CK_POINTER:
  case CK_COMPLEX:
  case CK_IMAGINARY:
  case CK_RESTRICT_THIS:
  case CK_VOLATILE_THIS:
  case CK_CONST_THIS:
  case CK_REF_THIS:
  case CK_RVALUE_REF_THIS:
  case CK_EXPLICIT_OBJECT:
  case CK_TRANSACTION_SAFE:
  case CK_NOEXCEPT:
  case CK_THROW_SPEC:
  modifier: {
    pending_mod dpm;
    dpm.next = dpi->modifiers;
    dpi->modifiers = &dpm;
    dpm.mod = dc;
    dpm.printed = 0;
    dpm.templates = dpi->templates;
    if (!mod_inner) mod_inner = dc->left;
    print_comp(dpi, options, mod_inner);
    // The original dc may have been replaced by the argument's reference above, so what prints
    // here is the collapsed modifier.
    if (!dpm.printed) print_mod(dpi, options, dc);
    dpi->modifiers = dpm.next;
    // Restored after the modifier has printed, since print_mod can itself print components that
    // depend on the scope.
    if (need_template_restore) dpi->templates = saved_templates;
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_builtin(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_BUILTIN:
    if (options & DEMANGLE_JAVA)
      append_buffer(dpi, dc->type->java_name, static_cast<size_t>(dc->type->java_len));
    else
      append_buffer(dpi, dc->type->name, static_cast<size_t>(dc->type->len));
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_extended_builtin(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_EXTENDED_BUILTIN:
    append_buffer(dpi, dc->type->name, static_cast<size_t>(dc->type->len));
    // The number becomes part of the name: a name of "_Float", the number 32 and the suffix 'x'
    // give "_Float32x". A zero suffix means there is none.
    append_num(dpi, dc->number);
    if (dc->suffix) append_char(dpi, dc->suffix);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_vendor_type(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_VENDOR_TYPE:
  case CK_TEMPLATE_NON_TYPE_PARM:
    print_comp(dpi, options, dc->left);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_function_type(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_FUNCTION_TYPE: {
    // The two return-type options apply to the outermost function type only. They are cleared here
    // so that function types among the parameters or in the return type print in the normal way.
    int inner = options & ~(DEMANGLE_RETURN_TYPE_AFTER | DEMANGLE_OMIT_RETURN_TYPE);
    if (options & DEMANGLE_RETURN_TYPE_AFTER) print_function_type(dpi, inner, dc, dpi->modifiers);
    if (dc->left && (options & DEMANGLE_RETURN_TYPE_AFTER))
      print_comp(dpi, inner, dc->left);
    else if (dc->left && (options & DEMANGLE_OMIT_RETURN_TYPE) == 0) {
      // The function type goes down as a modifier so that it prints where
      // the return type's declarator needs it.
      pending_mod dpm;
      dpm.next = dpi->modifiers;
      dpi->modifiers = &dpm;
      dpm.mod = dc;
      dpm.printed = 0;
      dpm.templates = dpi->templates;
      print_comp(dpi, inner, dc->left);
      dpi->modifiers = dpm.next;
      // A return type that is itself a declarator, such as a pointer to a function, has printed
      // this function type in its middle. Nothing is left to add; printing again would repeat the
      // parameter list.
      if (dpm.printed) return;
      append_char(dpi, ' ');
    }
    if ((options & DEMANGLE_RETURN_TYPE_AFTER) == 0)
      print_function_type(dpi, inner, dc, dpi->modifiers);
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_array_type(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_ARRAY_TYPE: {
    pending_mod adpm[4];
    adpm[0].mod = dc;
    adpm[0].printed = 0;
    adpm[0].templates = dpi->templates;
    pending_mod *hold_modifiers = dpi->modifiers;
    adpm[0].next = hold_modifiers;
    dpi->modifiers = &adpm[0];
    // Qualifiers right above the array belong under it.
    unsigned i = 1;
    // For a const array of int the const entry is copied above the array and its original marked
    // as printed, so it does not appear again outside. The element type prints first, then "
    // const", then the bounds: "int const [4]". At most three qualifiers fit.
    for (pending_mod *pdpm = hold_modifiers; pdpm && is_cv(pdpm->mod->kind); pdpm = pdpm->next) {
      if (!pdpm->printed) {
        if (i >= 4) {
          dpi->modifiers = hold_modifiers;
          print_error(dpi);
          return;
        }
        adpm[i] = *pdpm;
        adpm[i].next = dpi->modifiers;
        dpi->modifiers = &adpm[i];
        pdpm->printed = 1;
        ++i;
      }
    }
    print_comp(dpi, options, dc->right);
    dpi->modifiers = hold_modifiers;
    // Set when the element type consumed the array as a modifier, as a function or array type
    // inside it does. Otherwise the moved qualifiers and the bounds are printed here.
    if (adpm[0].printed) return;
    while (i > 1) {
      --i;
      print_mod(dpi, options, adpm[i].mod);
    }
    print_array_type(dpi, options, dc, dpi->modifiers);
    return;
  }

  default:
    return;
  }
}

// Works like print_modifier except that the modified type is the right child; the left holds the
// class, or the vector size. A pointer to a member function gives "int (A::*)()", a pointer to a
// data member "int A::*".
[[gnu::noinline]] void print_ptrmem_type(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_PTRMEM_TYPE:
  case CK_VECTOR_TYPE: {
    pending_mod dpm;
    dpm.next = dpi->modifiers;
    dpi->modifiers = &dpm;
    dpm.mod = dc;
    dpm.printed = 0;
    dpm.templates = dpi->templates;
    print_comp(dpi, options, dc->right);
    if (!dpm.printed) print_mod(dpi, options, dc);
    dpi->modifiers = dpm.next;
    return;
  }

  default:
    return;
  }
}

// Lists are chains linked through the right child, and each further cell is a nested print_comp
// call. The recursion limit therefore also bounds how long a list can be printed.
[[gnu::noinline]] void print_arglist(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_ARGLIST:
  case CK_TEMPLATE_ARGLIST:
    if (dc->left) print_comp(dpi, options, dc->left);
    if (dc->right) {
      // Keep ", " in the buffer so that it can be taken back.
      if (dpi->len >= sizeof dpi->buf - 2) print_flush(dpi);
      append_string(dpi, ", ");
      size_t len = dpi->len;
      unsigned long flush_count = dpi->flush_count;
      print_comp(dpi, options, dc->right);
      if (dpi->flush_count == flush_count && dpi->len == len) dpi->len -= 2;
    }
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_init_list(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_INIT_LIST:
    if (dc->left) print_comp(dpi, options, dc->left);
    append_char(dpi, '{');
    print_comp(dpi, options, dc->right);
    append_char(dpi, '}');
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_operator(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_OPERATOR: {
    const cxx_operator_info *op = dc->op;
    int len = op->len;
    append_string(dpi, "operator");
    // A name that starts with a lower-case letter needs a space to stay apart from the word
    // "operator", while a symbol follows directly: "operator new" but "operator+".
    if (op->name[0] >= 'a' && op->name[0] <= 'z') append_char(dpi, ' ');
    // A trailing space in the table name serves its use inside expressions, where the operand
    // follows. It is dropped when the operator is a function name.
    if (op->name[len - 1] == ' ') --len;
    append_buffer(dpi, op->name, static_cast<size_t>(len));
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_extended_operator(cxx_print_info *dpi, int options,
                                               cxx_component *dc) {
  switch (dc->kind) {
  case CK_EXTENDED_OPERATOR:
    append_string(dpi, "operator ");
    print_comp(dpi, options, dc->left);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_conversion_kind(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_CONVERSION:
    append_string(dpi, "operator ");
    print_conversion(dpi, options, dc);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_nullary(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_NULLARY:
    print_expr_op(dpi, options, dc->left);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_unary(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_UNARY: {
    cxx_component *op = dc->left;
    cxx_component *operand = dc->right;
    const char *code = op_code(op);
    if (op->kind == CK_OPERATOR) {
      // The address of a qualified function prints without its parameter list. The qualified name
      // alone replaces the typed name, giving "&(A::f)" reduced further to "&A::f" by
      // print_subexpr.
      if (strcmp(code, "ad") == 0 && operand->kind == CK_TYPED_NAME && operand->left &&
          operand->left->kind == CK_QUAL_NAME && operand->right &&
          operand->right->kind == CK_FUNCTION_TYPE)
        operand = operand->left;
      if (operand->kind == CK_BINARY_ARGS) {
        // Postfix form.
        print_subexpr(dpi, options, operand->left);
        print_expr_op(dpi, options, op);
        return;
      }
    }
    // The length itself is printed rather than the operator: a pack of three elements gives "3",
    // and an empty one or none found gives "0".
    if (strcmp(code, "sZ") == 0) {
      append_num(dpi, pack_length(dpi, find_pack(dpi, operand)));
      return;
    }
    if (strcmp(code, "sP") == 0) {
      append_num(dpi, args_length(dpi, operand));
      return;
    }
    if (op->kind != CK_CAST)
      print_expr_op(dpi, options, op);
    else {
      append_char(dpi, '(');
      print_comp(dpi, options, op->left);
      append_char(dpi, ')');
    }
    // After the global-scope operator parentheses would be wrong, so the operand follows directly.
    // The next two codes need them even around a simple name, which print_subexpr would leave
    // bare.
    if (strcmp(code, "gs") == 0)
      print_comp(dpi, options, operand);
    else if (strcmp(code, "st") == 0 || strcmp(code, "nx") == 0) {
      append_char(dpi, '(');
      print_comp(dpi, options, operand);
      append_char(dpi, ')');
    } else
      print_subexpr(dpi, options, operand);
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_binary(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_BINARY: {
    if (dc->right->kind != CK_BINARY_ARGS) {
      print_error(dpi);
      return;
    }
    cxx_component *op = dc->left;
    const char *code = op_code(op);
    // Matches the codes "dc", "sc", "cc" and "rc", the named casts. Their left operand is the
    // target type and goes between angle brackets, as in "static_cast<int>(x)". The kind test
    // comes first, so code[1] is read from a real operator code.
    if (op->kind == CK_OPERATOR && code[1] == 'c' &&
        (code[0] == 'd' || code[0] == 's' || code[0] == 'c' || code[0] == 'r')) {
      print_expr_op(dpi, options, op);
      append_char(dpi, '<');
      print_comp(dpi, options, dc->right->left);
      append_string(dpi, ">(");
      print_comp(dpi, options, dc->right->right);
      append_char(dpi, ')');
      return;
    }
    // Both helpers print nothing when they return false, so the ordinary operator form can still
    // follow.
    if (print_fold_expression(dpi, options, dc)) return;
    if (print_member_init(dpi, options, dc)) return;
    // A bare '>' inside template arguments would read as the end of the list, so such a comparison
    // gets its own parentheses: "((a)>(b))" for operands that are not simple.
    bool gt = op->kind == CK_OPERATOR && op->op->len == 1 && op->op->name[0] == '>';
    if (gt) append_char(dpi, '(');
    if (strcmp(code, "cl") == 0 && dc->right->left && dc->right->left->kind == CK_TYPED_NAME) {
      // A call prints the callee without its parameter types.
      cxx_component *func = dc->right->left;
      if (!func->right || func->right->kind != CK_FUNCTION_TYPE) print_error(dpi);
      print_subexpr(dpi, options, func->left);
    } else
      print_subexpr(dpi, options, dc->right->left);
    if (strcmp(code, "ix") == 0) {
      append_char(dpi, '[');
      print_comp(dpi, options, dc->right->right);
      append_char(dpi, ']');
    } else {
      if (strcmp(code, "cl") != 0) print_expr_op(dpi, options, op);
      print_subexpr(dpi, options, dc->right->right);
    }
    if (gt) append_char(dpi, ')');
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_trinary(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_TRINARY: {
    // The fold and designator helpers below follow these links without checking them, so the shape
    // of the node is verified first.
    if (dc->right->kind != CK_TRINARY_ARG1 || !dc->right->right ||
        dc->right->right->kind != CK_TRINARY_ARG2) {
      print_error(dpi);
      return;
    }
    if (print_fold_expression(dpi, options, dc)) return;
    if (print_member_init(dpi, options, dc)) return;
    cxx_component *op = dc->left;
    cxx_component *first = dc->right->left;
    cxx_component *second = dc->right->right->left;
    cxx_component *third = dc->right->right->right;
    if (strcmp(op_code(op), "qu") == 0) {
      print_subexpr(dpi, options, first);
      print_expr_op(dpi, options, op);
      print_subexpr(dpi, options, second);
      append_string(dpi, " : ");
      print_subexpr(dpi, options, third);
    } else {
      append_string(dpi, "new ");
      // The first operand is the placement list. An empty list is a node without a left child and
      // prints nothing, which avoids an empty "()" after "new".
      if (first && first->left) {
        print_subexpr(dpi, options, first);
        append_char(dpi, ' ');
      }
      print_comp(dpi, options, second);
      if (third) print_subexpr(dpi, options, third);
    }
    return;
  }

  default:
    return;
  }
}

// Integers of a built-in type print as the value with a suffix: 5 as unsigned long gives "5ul",
// and a negated 5 as long gives "-5l". One-digit booleans print as words. Other literals print as
// a cast, such as "(char)97", and floating-point text goes between square brackets as it stands.
[[gnu::noinline]] void print_literal(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_LITERAL:
  case CK_LITERAL_NEG: {
    cxx_print_class tp = CXX_PRINT_DEFAULT;
    if (dc->left->kind == CK_BUILTIN) {
      tp = dc->left->type->print;
      switch (tp) {
      case CXX_PRINT_INT:
      case CXX_PRINT_UNSIGNED:
      case CXX_PRINT_LONG:
      case CXX_PRINT_UNSIGNED_LONG:
      case CXX_PRINT_LONG_LONG:
      case CXX_PRINT_UNSIGNED_LONG_LONG:
        if (dc->right->kind == CK_NAME) {
          if (dc->kind == CK_LITERAL_NEG) append_char(dpi, '-');
          print_comp(dpi, options, dc->right);
          switch (tp) {
          case CXX_PRINT_UNSIGNED:
            append_char(dpi, 'u');
            break;
          case CXX_PRINT_LONG:
            append_char(dpi, 'l');
            break;
          case CXX_PRINT_UNSIGNED_LONG:
            append_string(dpi, "ul");
            break;
          case CXX_PRINT_LONG_LONG:
            append_string(dpi, "ll");
            break;
          case CXX_PRINT_UNSIGNED_LONG_LONG:
            append_string(dpi, "ull");
            break;
          default:
            break;
          }
          return;
        }
        break;
      case CXX_PRINT_BOOL:
        // Other boolean values, including negated ones, fall through to the cast form, so a
        // negated 1 gives "(bool)-1".
        if (dc->right->kind == CK_NAME && dc->right->len == 1 && dc->kind == CK_LITERAL) {
          if (dc->right->text[0] == '0') {
            append_string(dpi, "false");
            return;
          }
          if (dc->right->text[0] == '1') {
            append_string(dpi, "true");
            return;
          }
        }
        break;
      default:
        break;
      }
    }
    append_char(dpi, '(');
    print_comp(dpi, options, dc->left);
    append_char(dpi, ')');
    if (dc->kind == CK_LITERAL_NEG) append_char(dpi, '-');
    if (tp == CXX_PRINT_FLOAT) append_char(dpi, '[');
    print_comp(dpi, options, dc->right);
    if (tp == CXX_PRINT_FLOAT) append_char(dpi, ']');
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_number(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_NUMBER:
    append_num(dpi, dc->number);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_vendor_expr(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_VENDOR_EXPR:
    print_comp(dpi, options, dc->left);
    append_char(dpi, '(');
    print_comp(dpi, options, dc->right);
    append_char(dpi, ')');
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_compound_name(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_COMPOUND_NAME:
    print_comp(dpi, options, dc->left);
    print_comp(dpi, options, dc->right);
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_character(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_CHARACTER:
    append_char(dpi, static_cast<char>(dc->number));
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_decltype(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_DECLTYPE:
    append_string(dpi, "decltype (");
    print_comp(dpi, options, dc->left);
    append_char(dpi, ')');
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_pack_expansion(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_PACK_EXPANSION: {
    cxx_component *a = find_pack(dpi, dc->left);
    if (!a || dpi->is_lambda_arg) {
      print_subexpr(dpi, options, dc->left);
      append_string(dpi, "...");
      return;
    }
    int len = pack_length(dpi, a);
    cxx_component *pattern = dc->left;
    for (int i = 0; i < len; ++i) {
      dpi->pack_index = i;
      print_comp(dpi, options, pattern);
      if (i < len - 1) append_string(dpi, ", ");
    }
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_function_param(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_FUNCTION_PARAM:
    if (dc->number == 0)
      append_string(dpi, "this");
    else {
      append_string(dpi, "{parm#");
      append_num(dpi, dc->number);
      append_char(dpi, '}');
    }
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_lambda(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_LAMBDA: {
    append_string(dpi, "{lambda");
    cxx_component *parms = dc->left;
    print_template dpt;
    int saved_tpl_parms = dpi->lambda_tpl_parms;
    dpi->lambda_tpl_parms = 0;
    dpt.template_decl = nullptr;
    dpt.next = dpi->templates;
    // Pushed even when the lambda has no template head, so that the enclosing template does not
    // supply arguments for the lambda's own parameters. The previous scope and counter return
    // after the parameter list.
    dpi->templates = &dpt;
    if (parms && parms->kind == CK_TEMPLATE_HEAD) {
      dpt.template_decl = parms;
      append_char(dpi, '<');
      for (cxx_component *parm = parms->left; parm && !dpi->failure; parm = parm->right) {
        // The counter is raised before the parameter prints, so the head may refer to parameters
        // that came earlier in it. The name index is the counter less one: the first parameter is
        // number 0.
        if (dpi->lambda_tpl_parms++) append_string(dpi, ", ");
        print_comp(dpi, options, parm);
        append_char(dpi, ' ');
        // A pack prints its "..." through its own node, but the generated name depends on the kind
        // of parameter inside the pack.
        cxx_component *decl = parm->kind == CK_TEMPLATE_PACK_PARM ? parm->left : parm;
        print_lambda_parm_name(dpi, decl ? decl->kind : CK_NAME, dpi->lambda_tpl_parms - 1);
      }
      append_char(dpi, '>');
      parms = parms->right;
    }
    // One more than the number of explicit parameters, so the counter is nonzero in the parameter
    // list of a lambda without a head too. That is what makes its parameters print as "auto:1" and
    // so on.
    dpi->lambda_tpl_parms++;
    append_char(dpi, '(');
    dpi->is_lambda_arg++;
    if (parms) print_comp(dpi, options, parms);
    dpi->is_lambda_arg--;
    dpi->lambda_tpl_parms = saved_tpl_parms;
    dpi->templates = dpt.next;
    append_string(dpi, ")#");
    append_num(dpi, dc->number + 1);
    append_char(dpi, '}');
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_unnamed_type(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_UNNAMED_TYPE:
    append_string(dpi, "{unnamed type#");
    append_num(dpi, dc->number + 1);
    append_char(dpi, '}');
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_clone(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_CLONE:
    print_comp(dpi, options, dc->left);
    append_string(dpi, " [clone ");
    print_comp(dpi, options, dc->right);
    append_char(dpi, ']');
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_friend(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_FRIEND:
    print_comp(dpi, options, dc->left);
    append_string(dpi, "[friend]");
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_template_head(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_TEMPLATE_HEAD: {
    append_char(dpi, '<');
    int count = 0;
    for (cxx_component *r = dc->left; r && !dpi->failure; r = r->right) {
      if (count++) append_string(dpi, ", ");
      print_comp(dpi, options, r);
    }
    append_char(dpi, '>');
    return;
  }

  default:
    return;
  }
}

[[gnu::noinline]] void print_template_type_parm(cxx_print_info *dpi, int options,
                                                cxx_component *dc) {
  switch (dc->kind) {
  case CK_TEMPLATE_TYPE_PARM:
    append_string(dpi, "typename");
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_template_template_parm(cxx_print_info *dpi, int options,
                                                    cxx_component *dc) {
  switch (dc->kind) {
  case CK_TEMPLATE_TEMPLATE_PARM:
    append_string(dpi, "template");
    print_comp(dpi, options, dc->left);
    append_string(dpi, " class");
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_template_pack_parm(cxx_print_info *dpi, int options,
                                                cxx_component *dc) {
  switch (dc->kind) {
  case CK_TEMPLATE_PACK_PARM:
    print_comp(dpi, options, dc->left);
    append_string(dpi, "...");
    return;

  default:
    return;
  }
}

[[gnu::noinline]] void print_constraints(cxx_print_info *dpi, int options, cxx_component *dc) {
  switch (dc->kind) {
  case CK_CONSTRAINTS:
    print_comp(dpi, options, dc->left);
    append_string(dpi, " requires ");
    print_comp(dpi, options, dc->right);
    return;

  default:
    return;
  }
}

// Dispatches on the kind. Each helper repeats the switch over its own kinds, so a new kind needs
// an entry in both places: missing here it fails the run, missing in the helper it prints nothing
// and reports no error.
void print_comp_inner(cxx_print_info *dpi, int options, cxx_component *dc) {
  if (dpi->failure) return;
  // Each kind prints in its own function so that the frame on the
  // recursive path stays small.
  switch (dc->kind) {
  case CK_NAME:
    print_name_text(dpi, options, dc);
    return;
  case CK_TAGGED_NAME:
    print_tagged_name(dpi, options, dc);
    return;
  case CK_STRUCTURED_BINDING:
    print_structured_binding(dpi, options, dc);
    return;
  case CK_MODULE_ENTITY:
    print_module_entity(dpi, options, dc);
    return;
  case CK_MODULE_NAME:
  case CK_MODULE_PARTITION:
    print_module_name(dpi, options, dc);
    return;
  case CK_QUAL_NAME:
  case CK_LOCAL_NAME:
    print_qual_name(dpi, options, dc);
    return;
  case CK_TYPED_NAME:
    print_typed_name(dpi, options, dc);
    return;
  case CK_TEMPLATE:
    print_template_instance(dpi, options, dc);
    return;
  case CK_TEMPLATE_PARAM:
    print_template_param(dpi, options, dc);
    return;
  case CK_TPARM_OBJ:
    print_tparm_obj(dpi, options, dc);
    return;
  case CK_CTOR:
    print_ctor(dpi, options, dc);
    return;
  case CK_DTOR:
    print_dtor(dpi, options, dc);
    return;
  case CK_VTABLE:
  case CK_VTT:
  case CK_TYPEINFO:
  case CK_TYPEINFO_NAME:
  case CK_TYPEINFO_FN:
  case CK_THUNK:
  case CK_VIRTUAL_THUNK:
  case CK_COVARIANT_THUNK:
  case CK_JAVA_CLASS:
  case CK_GUARD:
  case CK_TLS_INIT:
  case CK_TLS_WRAPPER:
  case CK_HIDDEN_ALIAS:
  case CK_TRANSACTION_CLONE:
  case CK_NONTRANSACTION_CLONE:
  case CK_GLOBAL_CTORS:
  case CK_GLOBAL_DTORS:
  case CK_JAVA_RESOURCE:
  case CK_MODULE_INIT:
    print_special_name(dpi, options, dc);
    return;
  case CK_CONSTRUCTION_VTABLE:
    print_construction_vtable(dpi, options, dc);
    return;
  case CK_REFTEMP:
    print_reftemp(dpi, options, dc);
    return;
  case CK_STD_SUB:
    print_std_sub(dpi, options, dc);
    return;
  case CK_RESTRICT:
  case CK_VOLATILE:
  case CK_CONST:
  case CK_REFERENCE:
  case CK_RVALUE_REFERENCE:
  case CK_VENDOR_QUAL:
  case CK_POINTER:
  case CK_COMPLEX:
  case CK_IMAGINARY:
  case CK_RESTRICT_THIS:
  case CK_VOLATILE_THIS:
  case CK_CONST_THIS:
  case CK_REF_THIS:
  case CK_RVALUE_REF_THIS:
  case CK_EXPLICIT_OBJECT:
  case CK_TRANSACTION_SAFE:
  case CK_NOEXCEPT:
  case CK_THROW_SPEC:
    print_modifier(dpi, options, dc);
    return;
  case CK_BUILTIN:
    print_builtin(dpi, options, dc);
    return;
  case CK_EXTENDED_BUILTIN:
    print_extended_builtin(dpi, options, dc);
    return;
  case CK_VENDOR_TYPE:
  case CK_TEMPLATE_NON_TYPE_PARM:
    print_vendor_type(dpi, options, dc);
    return;
  case CK_FUNCTION_TYPE:
    print_function_type(dpi, options, dc);
    return;
  case CK_ARRAY_TYPE:
    print_array_type(dpi, options, dc);
    return;
  case CK_PTRMEM_TYPE:
  case CK_VECTOR_TYPE:
    print_ptrmem_type(dpi, options, dc);
    return;
  case CK_ARGLIST:
  case CK_TEMPLATE_ARGLIST:
    print_arglist(dpi, options, dc);
    return;
  case CK_INIT_LIST:
    print_init_list(dpi, options, dc);
    return;
  case CK_OPERATOR:
    print_operator(dpi, options, dc);
    return;
  case CK_EXTENDED_OPERATOR:
    print_extended_operator(dpi, options, dc);
    return;
  case CK_CONVERSION:
    print_conversion_kind(dpi, options, dc);
    return;
  case CK_NULLARY:
    print_nullary(dpi, options, dc);
    return;
  case CK_UNARY:
    print_unary(dpi, options, dc);
    return;
  case CK_BINARY:
    print_binary(dpi, options, dc);
    return;
  case CK_TRINARY:
    print_trinary(dpi, options, dc);
    return;
  case CK_LITERAL:
  case CK_LITERAL_NEG:
    print_literal(dpi, options, dc);
    return;
  case CK_NUMBER:
    print_number(dpi, options, dc);
    return;
  case CK_VENDOR_EXPR:
    print_vendor_expr(dpi, options, dc);
    return;
  case CK_COMPOUND_NAME:
    print_compound_name(dpi, options, dc);
    return;
  case CK_CHARACTER:
    print_character(dpi, options, dc);
    return;
  case CK_DECLTYPE:
    print_decltype(dpi, options, dc);
    return;
  case CK_PACK_EXPANSION:
    print_pack_expansion(dpi, options, dc);
    return;
  case CK_FUNCTION_PARAM:
    print_function_param(dpi, options, dc);
    return;
  case CK_LAMBDA:
    print_lambda(dpi, options, dc);
    return;
  case CK_UNNAMED_TYPE:
    print_unnamed_type(dpi, options, dc);
    return;
  case CK_CLONE:
    print_clone(dpi, options, dc);
    return;
  case CK_FRIEND:
    print_friend(dpi, options, dc);
    return;
  case CK_TEMPLATE_HEAD:
    print_template_head(dpi, options, dc);
    return;
  case CK_TEMPLATE_TYPE_PARM:
    print_template_type_parm(dpi, options, dc);
    return;
  case CK_TEMPLATE_TEMPLATE_PARM:
    print_template_template_parm(dpi, options, dc);
    return;
  case CK_TEMPLATE_PACK_PARM:
    print_template_pack_parm(dpi, options, dc);
    return;
  case CK_CONSTRAINTS:
    print_constraints(dpi, options, dc);
    return;
  // Kinds that make sense only below a particular parent end here, such as argument pairs, casts
  // and default arguments. Their parents read them directly, so reaching one through print_comp
  // means the tree has an unexpected shape.
  default:
    print_error(dpi);
    return;
  }
}

void print_comp(cxx_print_info *dpi, int options, cxx_component *dc) {
  // A node may be active twice on the current path, since a modifier can print through a node that
  // is still open. A third nested entry is taken for a cycle. A null node is also an error, so
  // callers with an optional child must test it first.
  if (!dc || dc->printing > 1 || dpi->recursion > max_recursion || --dpi->work_left < 0) {
    print_error(dpi);
    return;
  }
  if (dpi->failure) return;
  dc->printing++;
  dpi->recursion++;
  // The link lives in this frame and is unhooked before returning. The counters are raised and
  // lowered in pairs for the same reason: the next sibling must see them unchanged.
  component_stack self{dc, dpi->stack};
  dpi->stack = &self;
  print_comp_inner(dpi, options, dc);
  dpi->stack = self.parent;
  dc->printing--;
  dpi->recursion--;
}

void print_mod(cxx_print_info *dpi, int options, cxx_component *mod) {
  switch (mod->kind) {
  case CK_RESTRICT:
  case CK_RESTRICT_THIS:
    append_string(dpi, " restrict");
    return;
  case CK_VOLATILE:
  case CK_VOLATILE_THIS:
    append_string(dpi, " volatile");
    return;
  case CK_CONST:
  case CK_CONST_THIS:
    append_string(dpi, " const");
    return;
  case CK_TRANSACTION_SAFE:
    append_string(dpi, " transaction_safe");
    return;
  case CK_NOEXCEPT:
    append_string(dpi, " noexcept");
    if (mod->right) {
      append_char(dpi, '(');
      print_comp(dpi, options, mod->right);
      append_char(dpi, ')');
    }
    return;
  case CK_THROW_SPEC:
    append_string(dpi, " throw");
    if (mod->right) {
      append_char(dpi, '(');
      print_comp(dpi, options, mod->right);
      append_char(dpi, ')');
    }
    return;
  case CK_VENDOR_QUAL:
    append_char(dpi, ' ');
    print_comp(dpi, options, mod->right);
    return;
  case CK_POINTER:
    if ((options & DEMANGLE_JAVA) == 0) append_char(dpi, '*');
    return;
  case CK_REF_THIS:
    append_string(dpi, " &");
    return;
  case CK_REFERENCE:
    append_char(dpi, '&');
    return;
  case CK_RVALUE_REF_THIS:
    append_string(dpi, " &&");
    return;
  case CK_RVALUE_REFERENCE:
    append_string(dpi, "&&");
    return;
  case CK_EXPLICIT_OBJECT:
    return;
  case CK_COMPLEX:
    append_string(dpi, " _Complex");
    return;
  case CK_IMAGINARY:
    append_string(dpi, " _Imaginary");
    return;
  case CK_PTRMEM_TYPE:
    // Directly after an opening parenthesis no space is wanted, as in "int (A::*)()", but after a
    // type name it is, as in "int A::*".
    if (last_char(dpi) != '(') append_char(dpi, ' ');
    print_comp(dpi, options, mod->left);
    append_string(dpi, "::*");
    return;
  // Only the name is printed; the function type of a typed name is left out when it serves as a
  // modifier.
  case CK_TYPED_NAME:
    print_comp(dpi, options, mod->left);
    return;
  case CK_VECTOR_TYPE:
    append_string(dpi, " __vector(");
    print_comp(dpi, options, mod->left);
    append_char(dpi, ')');
    return;
  // Names and templates pushed by print_typed_name arrive here and print as ordinary components.
  default:
    print_comp(dpi, options, mod);
    return;
  }
}

// Prints the unprinted entries from the innermost outwards. It runs twice around a parameter list:
// with suffix 0 function qualifiers are passed over and stay unprinted, and with suffix 1 they are
// printed along with whatever remains.
void print_mod_list(cxx_print_info *dpi, int options, pending_mod *mods, int suffix) {
  for (; mods && !dpi->failure; mods = mods->next) {
    if (mods->printed || (!suffix && is_fnqual(mods->mod->kind))) continue;
    // Marked before printing, so a nested walk over the same list does not print the entry again.
    mods->printed = 1;
    print_template *hold_dpt = dpi->templates;
    dpi->templates = mods->templates;
    if (mods->mod->kind == CK_FUNCTION_TYPE) {
      // The function type takes the rest of the list as its own modifiers and prints them inside
      // its declarator, so this walk ends here. The array case below does the same.
      print_function_type(dpi, options, mods->mod, mods->next);
      dpi->templates = hold_dpt;
      return;
    }
    if (mods->mod->kind == CK_ARRAY_TYPE) {
      print_array_type(dpi, options, mods->mod, mods->next);
      dpi->templates = hold_dpt;
      return;
    }
    if (mods->mod->kind == CK_LOCAL_NAME) {
      // Qualifiers of its right side were taken off already.
      pending_mod *hold_modifiers = dpi->modifiers;
      // The enclosing function on the left is complete in itself; with the modifiers visible, its
      // function type would print entries that belong to the local name.
      dpi->modifiers = nullptr;
      print_comp(dpi, options, mods->mod->left);
      dpi->modifiers = hold_modifiers;
      if (options & DEMANGLE_JAVA)
        append_char(dpi, '.');
      else
        append_string(dpi, "::");
      cxx_component *dc = mods->mod->right;
      if (dc && dc->kind == CK_DEFAULT_ARG) {
        append_string(dpi, "{default arg#");
        append_num(dpi, dc->number + 1);
        append_string(dpi, "}::");
        dc = dc->left;
      }
      while (dc && is_fnqual(dc->kind))
        dc = dc->left;
      print_comp(dpi, options, dc);
      dpi->templates = hold_dpt;
      return;
    }
    print_mod(dpi, options, mods->mod);
    dpi->templates = hold_dpt;
  }
}

// Prints a function type's declarator: the modifiers that belong before the parameters, the
// parameter list, then the trailing qualifiers. The return type is the caller's business.
void print_function_type(cxx_print_info *dpi, int options, cxx_component *dc, pending_mod *mods) {
  bool need_paren = false, need_space = false, xobj = false;
  for (pending_mod *p = mods; p; p = p->next) {
    // Entries beyond one already printed belong to text that has been written, so they have no say
    // in whether parentheses are needed.
    if (p->printed) break;
    switch (p->mod->kind) {
    case CK_POINTER:
    case CK_REFERENCE:
    case CK_RVALUE_REFERENCE:
      need_paren = true;
      break;
    case CK_RESTRICT:
    case CK_VOLATILE:
    case CK_CONST:
    case CK_VENDOR_QUAL:
    case CK_COMPLEX:
    case CK_IMAGINARY:
    case CK_PTRMEM_TYPE:
      need_space = true;
      need_paren = true;
      break;
    case CK_EXPLICIT_OBJECT:
      xobj = true;
      break;
    default:
      break;
    }
    // The first modifier that needs parentheses settles the matter, as they enclose the whole
    // modifier list.
    if (need_paren) break;
  }
  if (need_paren) {
    // The space is avoided right after '(' or '*', and not doubled after the one that follows the
    // return type. For a function pointer the text runs "int ", then "(*)", then "()".
    if (!need_space && last_char(dpi) != '(' && last_char(dpi) != '*') need_space = true;
    if (need_space && last_char(dpi) != ' ') append_char(dpi, ' ');
    append_char(dpi, '(');
  }
  pending_mod *hold_modifiers = dpi->modifiers;
  // The parameters are separate declarations. With the outer modifiers still visible, a parameter
  // of function type would print them. mods remains reachable as an argument for the two passes
  // here.
  dpi->modifiers = nullptr;
  print_mod_list(dpi, options, mods, 0);
  if (need_paren) append_char(dpi, ')');
  append_char(dpi, '(');
  if (xobj) append_string(dpi, "this ");
  if (dc->right) print_comp(dpi, options, dc->right);
  append_char(dpi, ')');
  print_mod_list(dpi, options, mods, 1);
  dpi->modifiers = hold_modifiers;
}

void print_array_type(cxx_print_info *dpi, int options, cxx_component *dc, pending_mod *mods) {
  bool need_space = true;
  if (mods) {
    bool need_paren = false;
    // The nearest unprinted modifier decides. Another array needs neither space nor parentheses,
    // so "int [2][3]" prints the outer bound first and this one right after it. Anything else is
    // enclosed, as in "int (&) [4]".
    for (pending_mod *p = mods; p; p = p->next) {
      if (!p->printed) {
        if (p->mod->kind == CK_ARRAY_TYPE)
          need_space = false;
        else {
          need_paren = true;
          need_space = true;
        }
        break;
      }
    }
    if (need_paren) append_string(dpi, " (");
    print_mod_list(dpi, options, mods, 0);
    if (need_paren) append_char(dpi, ')');
  }
  if (need_space) append_char(dpi, ' ');
  append_char(dpi, '[');
  // An array without a known bound has no left child and prints as "[]".
  if (dc->left) print_comp(dpi, options, dc->left);
  append_char(dpi, ']');
}

} // namespace

// Returns 1 on success and 0 on failure. Text goes to the sink while printing is under way, so
// after a 0 the sink may already hold part of the output and the caller has to discard it. The
// tree must be writable: the run updates counters in its nodes and may relink constraints.
int demangle_itanium_print_callback(int options, cxx_component *tree, demangle_sink_fn sink,
                                    void *opaque) {
  cxx_print_info dpi{};
  dpi.sink = sink;
  dpi.opaque = opaque;
  dpi.pack_index = 0;
  count_templates_scopes(&dpi, tree);
  if (dpi.recursion < counting_limit) dpi.recursion = 0;
  // The allowance grows with the tree: a size of 100 gives 100 * 256 + 4096 = 29696 units. For
  // very large trees the multiplication would overflow, so half of LONG_MAX is used instead.
  dpi.work_left = dpi.tree_size < LONG_MAX / print_work_per_unit / 2
                      ? dpi.tree_size * print_work_per_unit + print_work_floor
                      : LONG_MAX / 2;
  int nscopes = dpi.num_saved_scopes > 0 ? dpi.num_saved_scopes : 1;
  // Each saved scope may copy the whole template list, so the pool is sized as references times
  // template instances: 3 references and 5 instances give 15 entries. The product is taken in long
  // before it is compared with the int limit.
  long ncopies = static_cast<long>(dpi.num_saved_scopes) * dpi.num_copy_templates;
  if (ncopies < 1) ncopies = 1;
  // Small tables stay in this frame; only unusually many references to
  // template parameters need a larger block.
  saved_scope small_scopes[64];
  print_template small_copies[1024];
  std::vector<saved_scope> big_scopes;
  std::vector<print_template> big_copies;
  saved_scope *scopes = small_scopes;
  print_template *copies = small_copies;
  if (nscopes > 64) {
    big_scopes.resize(static_cast<size_t>(nscopes));
    scopes = big_scopes.data();
  }
  if (ncopies > 1024) {
    // The pool is indexed with int, so a larger one cannot be used. This failure happens before
    // printing starts, and the sink is not called.
    if (ncopies > INT_MAX) return 0;
    big_copies.resize(static_cast<size_t>(ncopies));
    copies = big_copies.data();
  }
  dpi.saved_scopes = scopes;
  dpi.num_saved_scopes = nscopes;
  dpi.copy_templates = copies;
  dpi.num_copy_templates = static_cast<int>(ncopies);
  print_comp(&dpi, options, tree);
  // Sends what is left in the buffer. It runs after a failure too and even with nothing buffered,
  // so the sink gets at least one call once printing has begun.
  print_flush(&dpi);
  return dpi.failure ? 0 : 1;
}
