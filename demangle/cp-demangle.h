// The Itanium C++ ABI demangler (and its Java variant): the component tree
// that the parser builds from a mangled name and the printer walks, the
// per-call parse state, and the published entry points. Parsing allocates
// nothing on the heap; the component array and the substitution table are
// sized from the input length and kept in the caller's frame.
#pragma once

#include "demangle/demangle.h"

#include <cstddef>
#include <cstdint>

enum cxx_kind : int32_t {
  CK_NAME,
  CK_QUAL_NAME,
  CK_LOCAL_NAME,
  CK_TYPED_NAME,
  CK_TEMPLATE,
  CK_TEMPLATE_PARAM,
  CK_FUNCTION_PARAM,
  CK_CTOR,
  CK_DTOR,
  CK_VTABLE,
  CK_VTT,
  CK_CONSTRUCTION_VTABLE,
  CK_TYPEINFO,
  CK_TYPEINFO_NAME,
  CK_TYPEINFO_FN,
  CK_THUNK,
  CK_VIRTUAL_THUNK,
  CK_COVARIANT_THUNK,
  CK_JAVA_CLASS,
  CK_GUARD,
  CK_TLS_INIT,
  CK_TLS_WRAPPER,
  CK_REFTEMP,
  CK_HIDDEN_ALIAS,
  CK_STD_SUB,
  CK_RESTRICT,
  CK_VOLATILE,
  CK_CONST,
  CK_RESTRICT_THIS,
  CK_VOLATILE_THIS,
  CK_CONST_THIS,
  CK_REF_THIS,
  CK_RVALUE_REF_THIS,
  CK_EXPLICIT_OBJECT,
  CK_VENDOR_QUAL,
  CK_POINTER,
  CK_REFERENCE,
  CK_RVALUE_REFERENCE,
  CK_COMPLEX,
  CK_IMAGINARY,
  CK_BUILTIN,
  CK_VENDOR_TYPE,
  CK_FUNCTION_TYPE,
  CK_ARRAY_TYPE,
  CK_PTRMEM_TYPE,
  CK_FIXED_TYPE,
  CK_VECTOR_TYPE,
  CK_ARGLIST,
  CK_TEMPLATE_ARGLIST,
  CK_TPARM_OBJ,
  CK_INIT_LIST,
  CK_OPERATOR,
  CK_EXTENDED_OPERATOR,
  CK_CAST,
  CK_CONVERSION,
  CK_NULLARY,
  CK_UNARY,
  CK_BINARY,
  CK_BINARY_ARGS,
  CK_TRINARY,
  CK_TRINARY_ARG1,
  CK_TRINARY_ARG2,
  CK_LITERAL,
  CK_LITERAL_NEG,
  CK_VENDOR_EXPR,
  CK_JAVA_RESOURCE,
  CK_COMPOUND_NAME,
  CK_CHARACTER,
  CK_NUMBER,
  CK_DECLTYPE,
  CK_GLOBAL_CTORS,
  CK_GLOBAL_DTORS,
  CK_LAMBDA,
  CK_DEFAULT_ARG,
  CK_UNNAMED_TYPE,
  CK_TRANSACTION_CLONE,
  CK_NONTRANSACTION_CLONE,
  CK_PACK_EXPANSION,
  CK_TAGGED_NAME,
  CK_TRANSACTION_SAFE,
  CK_CLONE,
  CK_FRIEND,
  CK_NOEXCEPT,
  CK_THROW_SPEC,
  CK_STRUCTURED_BINDING,
  CK_MODULE_NAME,
  CK_MODULE_PARTITION,
  CK_MODULE_ENTITY,
  CK_MODULE_INIT,
  CK_TEMPLATE_HEAD,
  CK_TEMPLATE_TYPE_PARM,
  CK_TEMPLATE_NON_TYPE_PARM,
  CK_TEMPLATE_TEMPLATE_PARM,
  CK_TEMPLATE_PACK_PARM,
  CK_CONSTRAINTS,
  CK_EXTENDED_BUILTIN,
};

// How literals of a builtin type print.
enum cxx_print_class : int32_t {
  CXX_PRINT_DEFAULT,
  CXX_PRINT_INT,
  CXX_PRINT_UNSIGNED,
  CXX_PRINT_LONG,
  CXX_PRINT_UNSIGNED_LONG,
  CXX_PRINT_LONG_LONG,
  CXX_PRINT_UNSIGNED_LONG_LONG,
  CXX_PRINT_BOOL,
  CXX_PRINT_FLOAT,
  CXX_PRINT_VOID,
};

struct cxx_operator_info {
  const char *code;
  const char *name;
  int len;
  int args;
};

struct cxx_builtin_info {
  const char *name;
  int len;
  const char *java_name;
  int java_len;
  cxx_print_class print;
};

extern const cxx_operator_info cxx_operator_table[73];
extern const cxx_builtin_info cxx_builtin_table[36];

// One node of the tree. Kinds with children use left/right; the others keep
// their payload in the remaining fields (text: name, std sub; number:
// parameters, numbers, unnamed types, lambda and default-arg numbers, ctor
// and dtor kinds, operand counts, characters, bit counts).
struct cxx_component {
  cxx_kind kind;
  int32_t printing;
  int32_t counting;
  cxx_component *left;
  cxx_component *right;
  const char *text;
  int len;
  long number;
  const cxx_operator_info *op;
  const cxx_builtin_info *type;
  char suffix;
};

struct cxx_parse_info {
  const char *s;
  const char *send;
  int options;
  const char *n;
  cxx_component *comps;
  int next_comp;
  int num_comps;
  cxx_component **subs;
  int next_sub;
  int num_subs;
  cxx_component *last_name;
  int is_expression;
  int is_conversion;
  int unresolved_name_state;
  int recursion_level;
  // Work left for this parse: every production entered and every character
  // consumed (again, after backing up) costs one unit. A name that runs out
  // is refused, so no input makes the parser take more than a fixed number
  // of steps per character.
  long work_left;
};

char *demangle_itanium(const char *mangled, int options);
char *demangle_java(const char *mangled);
int demangle_itanium_with_callback(const char *mangled, int options, demangle_sink_fn sink,
                                   void *opaque);
int demangle_java_with_callback(const char *mangled, demangle_sink_fn sink, void *opaque);
int demangle_itanium_core(const char *mangled, int options, demangle_sink_fn sink, void *opaque);
int demangle_itanium_print_callback(int options, cxx_component *tree, demangle_sink_fn sink,
                                    void *opaque);
char *demangle_itanium_print(int options, cxx_component *tree, int estimate, size_t *palc);
void demangle_itanium_init_info(const char *mangled, int options, size_t len, cxx_parse_info *di);
int demangle_itanium_ctor_kind(const char *mangled);
int demangle_itanium_dtor_kind(const char *mangled);
int cxx_fill_name(cxx_component *p, const char *s, int len);
int cxx_fill_extended_operator(cxx_component *p, int args, cxx_component *name);
int cxx_fill_ctor(cxx_component *p, int kind, cxx_component *name);
int cxx_fill_dtor(cxx_component *p, int kind, cxx_component *name);

// Parser entry points used by the core.
cxx_component *cxx_parse_mangled_name(cxx_parse_info *di, int top_level);
cxx_component *cxx_parse_encoding(cxx_parse_info *di, int top_level);
cxx_component *cxx_parse_type(cxx_parse_info *di);
