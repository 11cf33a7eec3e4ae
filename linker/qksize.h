// Section sizing and address assignment.
//
// Once input sections are mapped, each output section knows what it holds
// but not where it goes. Sizing walks the statement tree in order, moving
// the location counter "." through every output section: it aligns, gives
// each output section its address (VMA) and load address (LMA), each input
// section its offset, inserts padding where alignment or an assignment moves
// ".", and advances the cursors of the memory regions. Relaxation may shrink
// code and so change every address after it, so sizing is repeated while the
// target reports changes. DATA_SEGMENT_ALIGN/RELRO_END/END in a script make
// a second pass that puts the end of the RELRO part of the data segment on a
// page boundary, or that saves a page of memory. At the end the addresses
// are checked for wrap-around, overlap and region overflow.
//
// Sizes are kept in octets; addresses and "." are in address units. A size
// shifted right by `octets_per_byte_shift` is a length in units.
#pragma once

#include <cstdint>

#include "linker/qkexp.h"
#include "linker/qklang.h"
#include "objfile/core/zorv.h"

// log2 of the output's octets per address unit (0 for RISC-V).
extern uint32_t octets_per_byte_shift;
// Sizing passes made so far (the mark phase's pass does not count).
extern int32_t sizing_iteration;
// The assignments whose expressions use DATA_SEGMENT_ALIGN and
// DATA_SEGMENT_RELRO_END, found by the first sizing pass.
extern lang_statement_union_type *data_segment_align_statement;
extern lang_statement_union_type *data_segment_relro_end_statement;

// Bytes of a data statement of the token QUAD, SQUAD, LONG, SHORT or BYTE;
// 0 for any other.
zorv_size_type lang_data_statement_size(int32_t type);

// Sets `octets_per_byte_shift` for the output architecture, or for
// `section` of the output when given (an ELF section that counts octets
// has shift 0), and returns it.
uint32_t lang_compute_octets_shift(const asection *section);

// Sizes one statement list, `prev` being the address of its `head`, inside
// output-section statement `os`, starting at `dot`; returns the new dot.
// `relax` (may be null) asks the inputs to relax and is set when one
// changed.
zorv_vma lang_size_sections_1(lang_statement_union_type **prev,
                              lang_output_section_statement_type *os, fill_type *fill, zorv_vma dot,
                              bool *relax, bool check_regions);
// One full sizing of the tree, with the data-segment adjustment pass.
void lang_size_sections(bool *relax, bool check_regions);
// One walk of the whole tree.
void one_lang_size_sections_pass(bool *relax, bool check_regions);
// Rewinds region cursors and output-section sizes before another pass.
void lang_reset_memory_regions();

// Whether "." after `section` (an output section) lies past it. A section
// with contents that is not allocated has an address of its own (an
// orphan's is 0) and takes no room in memory: "." after it is where it was
// before it, so it never moves the allocated sections that follow.
bool lang_section_advances_dot(const asection *section);

// Evaluates every assignment of the tree in `phase`.
void lang_do_assignments(exp_phase phase);
zorv_vma lang_do_assignments_1(lang_statement_union_type *s, lang_output_section_statement_type *os,
                               fill_type *fill, zorv_vma dot, bool *found_end);

// Relaxes the inputs and sizes the sections again until nothing changes;
// `need_layout` forces one more layout even when relaxation is off.
void lang_relax_sections(bool need_layout);
// Removes output sections that received nothing and are not needed.
void strip_excluded_output_sections();
// Empties the map lists of the output sections once, for the writer.
void lang_clear_os_map();
// The output section "." belongs to at the current assignment (the
// evaluator asks, to make a script's absolute symbols section-relative).
asection *section_for_dot();
// Sets *found when a section with contents lies between the
// DATA_SEGMENT_ALIGN and DATA_SEGMENT_RELRO_END assignments, walking from
// `first`.
void lang_find_relro_sections(lang_statement_union_type *first, bool *found);

// Inserts (or reuses) a padding statement of `size` octets at *ptr.
void insert_pad(lang_statement_union_type **ptr, fill_type *fill, zorv_size_type size,
                asection *output_section, zorv_vma dot);
// Reports a region that `os` overflowed.
void os_region_check(lang_output_section_statement_type *os, lang_memory_region_type *region,
                     exp_node_type *tree, zorv_vma base);
// Checks the output sections for wrap-around and overlap, and reports the
// regions that overflowed.
void lang_check_section_addresses();
// Orderings of output sections by load or run address; ties by index.
bool sort_sections_by_lma(const asection *a, const asection *b);
bool sort_sections_by_vma(const asection *a, const asection *b);
