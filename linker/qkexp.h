// Expressions of the linker command language.
//
// Every value in a script is an expression tree: symbol assignments, section
// addresses and alignments, fill patterns, data statements, region origins
// and lengths, assertions and --defsym values. Each node records the script
// file and line it came from, so that messages can point at it (%pS).
#pragma once

#include <cstdint>

#include "objfile/core/zorv.h"

// The kinds of node.
enum exp_node_class : int32_t {
  exp_binary = 0,
  exp_trinary = 1,
  exp_unary = 2,
  exp_name = 3,
  exp_assign = 4,
  exp_provide = 5,
  exp_provided = 6,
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
      exp_node_type *lhs;
      exp_node_type *rhs;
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
      asection *section;
      zorv_vma offset;
    } rel;
  } u;
};

// Prepares the expression module for a link; `again` for the second
// (object-only) pass.
void qkexp_init(bool again);
// Releases what the expression module kept for the link.
void qkexp_finish(bool again);

// A value node (no digit text).
exp_node_type *exp_new_integer(zorv_vma value);

// The address a segment option (-Ttext-segment, --image-base, -Tbss ...)
// gives a segment; SEGMENT_START consults the list and marks what it used.
struct segment_type {
  segment_type *next;
  const char *name; // the segment's name: the section name without its dot
  zorv_vma value;
  bool used;
};
extern segment_type *segment_start_list;

// The data-segment phase of the evaluator (0 none, 1 ALIGN seen, 2 RELRO_END
// seen, 3 END seen, 4 RELRO adjust, 5 adjust, 6 done); the RISC-V back end
// keeps this address and reads the phase during relaxation.
const int *qkexp_data_segment_phase();
