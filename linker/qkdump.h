// A stable text form of statement trees and expressions.
//
// Tests compare what the scripts and options built against this text, and
// it serves for looking at a tree while debugging. Every construct of the
// command language has one line form; the lists of groups and output
// sections follow their owner's line indented by two blanks, closed by "}".
// Numbers are written in hexadecimal; expressions fully parenthesised, so the
// shape of a tree shows in its text.
//
// Line forms (an absent expression is "-"):
//   input FILE [as LOCAL] [target=T] [flag,flag...]      input file (FILE "-" for none)
//   address NAME = EXP [segment=NAME]                    -Ttext, --section-start
//   EXP;                                                 assignment, PROVIDE, ASSERT
//   BYTE(EXP) / SHORT / LONG / QUAD / SQUAD               data
//   FILL(0xBYTES)                                        fill
//   GROUP {                                              group
//   section NAME [attr=value ...] {                      output section (attributes below)
//   WILD                                                 wildcard rule in script syntax,
//                                                        KEEP(...) around a kept one
//   INSERT AFTER|BEFORE NAME, OUTPUT(NAME), TARGET(NAME), CONSTRUCTORS,
//   CREATE_OBJECT_SYMBOLS, padding ..., reloc ..., input-section ...
//
// Output-section attributes, in this order and only when set: addr, type
// (NOLOAD, NOALLOC, TYPE, READONLY, READONLY_TYPE, OVERLAY_FIRST,
// OVERLAY_NEXT), type_exp, flags, lma, align, align_with_input, subalign,
// constraint (ONLY_IF_RO, ONLY_IF_RW, SPECIAL, DISABLED), region, lma_region,
// phdrs (as stored, comma-separated), fill, update_dot, update_dot_tree,
// block (when not 1).
//
// INPUT_SECTION_FLAGS lists are written in the order they are stored.
#pragma once

#include <string>

#include "linker/qklang.h"

struct exp_node_type;

// An expression in script syntax.
std::string lang_dump_expression(const exp_node_type *tree);
// The statements of a list from `first` on, children indented.
std::string lang_dump_statements(const lang_statement_union_type *first);
// Everything the scripts have built: the statement tree from the root
// (without the first-input marker and the *ABS* section that lang_init
// makes, while nothing has changed them), then the MEMORY regions, PHDRS entries, NOCROSSREFS
// lists, the entry symbol and the output format, each section headed by its keyword and present
// only when it has something.
std::string lang_dump_script();
