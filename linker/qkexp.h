// Expressions of the linker command language.
//
// Every value in a script is an expression tree: symbol assignments, section
// addresses and alignments, fill patterns, data statements, region origins
// and lengths, program-header types, assertions, --defsym values and the
// segment options. Each node records the script file and line it came from,
// so that messages can point at it (%pS).
//
// The constructors fold constant subtrees at once, so most trees the
// grammar builds are single value nodes. The rest are evaluated by the link
// driver in each of its phases: a value can be a plain number, an absolute
// address, or an offset within an output section (its address is then the
// offset plus the section's address, which is only known late in the link).
// DATA_SEGMENT_ALIGN, DATA_SEGMENT_RELRO_END and DATA_SEGMENT_END drive a
// small state machine that sizing reads to lay out the RELRO part of the
// data segment and to save a page of memory where it can.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linker/qktokens.h"
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"

struct lang_output_section_statement_type;

// The kinds of node.
enum exp_node_class : int32_t {
  exp_binary = 0,
  exp_trinary = 1,
  exp_unary = 2,
  exp_name = 3,
  exp_assign = 4,
  exp_provide = 5,
  exp_provided = 6, // a PROVIDE that has taken effect
  exp_value = 7,
  exp_assert = 8,
  exp_rel = 9,
};

struct exp_node_type {
  // The header every node has.
  int32_t node_code;    // the token of the operator or kind
  uint32_t lineno;      // where the node was read
  const char *filename; // the script it was read from, or null
  exp_node_class node_class;
  union {
    struct {
      exp_node_type *lhs;
      exp_node_type *rhs;
    } binary;
    struct {
      exp_node_type *cond;
      exp_node_type *lhs; // the value when the condition holds
      exp_node_type *rhs; // the value otherwise
    } trinary;
    struct {
      exp_node_type *child;
    } unary;
    struct {
      const char *name; // absent for SIZEOF_HEADERS
    } name;
    struct { // exp_assign, exp_provide, exp_provided
      const char *dst;
      exp_node_type *src;
      bool hidden;
    } assign;
    struct {
      zorv_vma value;
      const char *str; // the digits of a "0x" literal, or null
    } value;
    struct {
      exp_node_type *child;
      const char *message;
    } assert_s;
    struct {
      asection *section; // an input section
      zorv_vma offset;
    } rel;
  } u;
};

// The result of an evaluation. With a section, `value` is an offset in it;
// without one it is a plain number that takes the section of whatever it
// is combined with.
struct exp_value_type {
  zorv_vma value;
  const char *str;   // digit text carried from a value node, or null
  asection *section; // an output section, the absolute section, or null
  bool valid;
};

// A fill pattern, repeated over gaps; `size` bytes follow the record.
struct fill_type {
  size_t size;
  unsigned char data[1];
};

// The phases of the link in which expressions are evaluated.
enum exp_phase : int32_t {
  lang_first_phase_enum = 0,      // while the scripts are read
  lang_mark_phase_enum = 1,       // marking pass: which sections an assignment to "." keeps
  lang_allocating_phase_enum = 2, // sizing
  lang_assigning_phase_enum = 3,  // assignments between sizing passes
  lang_final_phase_enum = 4,      // the last assignments: everything must resolve
  lang_fixed_phase_enum = 5,      // the map: symbols are read back, not defined
};

// The data-segment state (data_segment_record.phase).
inline constexpr int exp_seg_none = 0;
inline constexpr int exp_seg_align_seen = 1;
inline constexpr int exp_seg_relro_seen = 2;
inline constexpr int exp_seg_end_seen = 3;
inline constexpr int exp_seg_relro_adjust = 4;
inline constexpr int exp_seg_adjust = 5;
inline constexpr int exp_seg_done = 6;

// Which data-segment operator was evaluated last (data_segment_record.relro).
inline constexpr int exp_seg_relro_none = 0;
inline constexpr int exp_seg_relro_start = 1; // DATA_SEGMENT_ALIGN
inline constexpr int exp_seg_relro_end = 2;   // DATA_SEGMENT_RELRO_END

struct data_segment_record {
  int phase; // exp_seg_*; the RISC-V back end reads it through a pointer
  zorv_vma base;
  zorv_vma relro_offset;
  zorv_vma relro_end;
  zorv_vma end;
  zorv_vma maxpagesize;
  zorv_vma commonpagesize;
  zorv_vma relropagesize;
  int relro; // exp_seg_relro_*
};

// The evaluator's state. Nested evaluations (a LOADADDR's load-address
// expression, a conditional's condition) share it.
struct exp_state_type {
  exp_phase phase;
  exp_value_type result;
  zorv_vma dot;      // "." for this evaluation
  zorv_vma *dotp;    // the caller's dot variable; null outside SECTIONS
  asection *section; // the section the expression stands in (or the absolute section)
  lang_output_section_statement_type *os;
  bool rel_from_abs;       // the result was made relative from an absolute value
  bool assigning_to_dot;   // the source of an assignment to "." is evaluated
  const char *assign_name; // the symbol being assigned while its source is evaluated
  // The single symbol the source of an assignment read: null for none,
  // exp_assign_src_several when it read more than one.
  zorv_link_hash_entry *assign_src;
  data_segment_record dataseg;
};
extern exp_state_type exp_state;
// The mark stored in assign_src for a source that read several symbols.
extern zorv_link_hash_entry *const exp_assign_src_several;

// What the script-definedness table keeps per symbol a script assigned.
struct definedness_hash_entry {
  zorv_hash_entry root;
  asection *final_section;        // where exp_finalize_syms puts the symbol
  uint32_t iteration : 8;         // low byte of statement_iteration at the last assignment
  uint32_t defined_by_object : 1; // an input defined the symbol before a script did
};

// The address a segment option (-Ttext-segment, --image-base, -Tbss ...)
// gives a segment; SEGMENT_START consults the list and marks what it used.
struct segment_type {
  segment_type *next;
  const char *name; // the segment's name: the section name without its dot
  zorv_vma value;
  bool used;
};
extern segment_type *segment_start_list;

// ---------------------------------------------------------------------------
// Constructors. Nodes come from the statement object stack and take the
// scanner's file and line (inner nodes: those of their first operand).

// A value node (no digit text).
exp_node_type *exp_new_integer(zorv_vma value);
// A value node that keeps the digits of a "0x" literal (for fill patterns).
exp_node_type *exp_new_big_integer(zorv_vma value, const char *str);
// An offset in an input section.
exp_node_type *exp_new_relative(asection *section, zorv_vma offset);
// Folded when both operands are value nodes, except for ALIGN_K,
// DATA_SEGMENT_ALIGN and DATA_SEGMENT_RELRO_END.
exp_node_type *exp_new_binary(int code, exp_node_type *lhs, exp_node_type *rhs);
// Folded when all three are value nodes; `code` is '?'.
exp_node_type *exp_new_trinary(int code, exp_node_type *cond, exp_node_type *lhs,
                               exp_node_type *rhs);
// Folded when the child is a value node, except for DATA_SEGMENT_END, NEXT,
// ABSOLUTE and ALIGN_K.
exp_node_type *exp_new_unary(int code, exp_node_type *child);
// NAME, DEFINED, SIZEOF_HEADERS (no name), SIZEOF, ALIGNOF, ADDR, LOADADDR,
// ORIGIN, LENGTH, CONSTANT.
exp_node_type *exp_new_name(int code, const char *name);
// dst = src; `hidden` for HIDDEN (...).
exp_node_type *exp_new_assign(const char *dst, exp_node_type *src, bool hidden);
// PROVIDE / PROVIDE_HIDDEN: takes effect only for a symbol that is referenced
// and not defined (or that the linker itself defined).
exp_node_type *exp_new_provide(const char *dst, exp_node_type *src, bool hidden);
// ASSERT (exp, message).
exp_node_type *exp_new_assert(exp_node_type *exp, const char *message);
// dst = src, not hidden.
exp_node_type *exp_new_plain_assign(const char *dst, exp_node_type *src);

// ---------------------------------------------------------------------------
// Evaluation. The result is left in exp_state.result.

// Evaluates in the given output section and section with dot from *dotp
// (which an assignment to "." updates).
void exp_fold_tree(exp_node_type *tree, lang_output_section_statement_type *os,
                   asection *current_section, zorv_vma *dotp);
// Evaluates without dot, in the absolute section.
void exp_fold_tree_no_dot(exp_node_type *tree, lang_output_section_statement_type *os);

// The value of a tree (relative to its section), `def` for no tree. An
// invalid result gives `def`; with a context `name`, outside the mark phase,
// it ends the run.
zorv_vma exp_get_vma(exp_node_type *tree, lang_output_section_statement_type *os, zorv_vma def,
                     const char *name);
// The power of two not below the value (-1 for no tree, an invalid result
// or all ones; 0 for 0 and 1; at most 64, which callers must not shift by).
int exp_get_power(exp_node_type *tree, lang_output_section_statement_type *os, const char *name);
// The absolute value of a tree, `def` for no tree or an invalid result.
zorv_vma exp_get_abs_int(exp_node_type *tree, zorv_vma def, const char *name);
// The fill pattern of a tree: the digits of a "0x" literal, two per byte,
// else the low 32 bits of the value in big-endian order.
fill_type *exp_get_fill(exp_node_type *tree, fill_type *def, const char *name);

// Prints a tree in script syntax to the map file (standard error becomes
// the map file when none is open).
void exp_print_tree(exp_node_type *tree);

// Makes (`again` false) or keeps the script-definedness table.
void qkexp_init(bool again);
void qkexp_finish(bool again);

// After layout: symbols a script defined as absolute values in an output
// section's context become relative to that section.
void exp_finalize_syms();

// The output-section statement of that name. "NEXT_SECTION", when no
// section has that name, is the next output section after the current one
// (or the "*ABS*" statement).
lang_output_section_statement_type *exp_lookup_output_section(const char *name);

// Patterns of an assignment to "." that do not keep the section they stand
// in during the mark phase.
// A name node for a symbol the script defined in this iteration as
// absolute 0.
bool is_script_zero_symbol(const exp_node_type *tree);
// ". + 0", or "." plus such a symbol.
bool is_dot_plus_zero(const exp_node_type *tree);
// ALIGN (. != 0 ? n : 1).
bool is_align_conditional(const exp_node_type *tree);
// Whether a defined symbol is an absolute symbol that a script defined.
bool is_sym_script_absolute(const zorv_link_hash_entry *entry);

// The data-segment phase of the evaluator (exp_seg_*); the RISC-V back end
// keeps this address and reads the phase during relaxation.
const int *qkexp_data_segment_phase();
