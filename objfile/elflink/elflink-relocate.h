// Relocating and writing one input file of an ELF final link.
//
// Each ELF input of the output's class is handled by one call, at the first
// link order that names one of its sections: its local symbols are read once
// and those that belong in the output .symtab are staged; then, section by
// section, the contents are fetched, relocations naming symbols of discarded
// sections are checked, the back end applies the relocations, the
// relocations are rewritten for the output when the output keeps them, and
// the contents are written at their output offset (or handed to the writer
// of edited sections: merged strings, stabs, .eh_frame, .sframe).
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elflink/elflink-final.h"

#include <vector>

// What to do with a relocation naming a symbol in a discarded section (bits
// of the back end's action_discarded): report it, and/or redirect it to the
// kept copy of the section.
enum : unsigned {
  ACTION_COMPLAIN = 1,
  ACTION_PRETEND = 2,
};

// Relocates and writes every marked section of one input, staging its local
// symbols. A shared object is skipped.
bool elf_link_input_zorv(elf_final_link_info *flinfo, zorv *input);

// Relocating on other threads. While the inputs are linked, sections with
// no ordered effect (in a final link written in place: those the program
// never loads, and loaded ones whose relocations the back end finds
// unordered) are queued rather than relocated in turn, and relocated by the
// thread pool at times the link chooses, their messages kept in sequence
// (elflink-deferred.h). Begin (before the first input) turns it on when the
// link can use it; it is off with one thread. Input-done follows every input
// and may run the queue; end runs what is left and turns it off. Both
// return false, with the first failing section's error, when a queued
// section failed: the link fails there.
void elf_link_deferral_begin(elf_final_link_info *flinfo);
// The inputs in the order the link will take them (each at its first link
// order), for their local symbols to be read and sorted out by the pool a
// few inputs ahead; an input the link takes out of this order is linked the
// ordinary way.
void elf_link_deferral_plan(elf_final_link_info *flinfo, std::vector<zorv *> order);
bool elf_link_deferral_input_done(elf_final_link_info *flinfo);
bool elf_link_deferral_end(elf_final_link_info *flinfo);

// Writes the one relocation a RELOC statement of the script asks for.
bool elf_reloc_link_order(zorv *output, zorv_link_info *info, asection *output_section,
                          zorv_link_order *link_order);

// The back-end default of action_discarded.
unsigned int _zorv_elf_default_action_discarded(asection *sec);

// Whether the relocation sections of an input section lie within its file.
// The final link sizes its shared buffers only by sections that do, and
// refuses the others before reading them.
bool elf_reloc_headers_fit_file(zorv *input, asection *sec);

// ---------------------------------------------------------------------------
// Services of the editors of special sections that the final link calls.
// The stabs merger, the .eh_frame editor and its search table, the .sframe
// merger and the complex-relocation evaluator are modules of their own; until
// each is part of the library, elflink-final-interim.cpp stands in for it (nothing
// marks a section as edited yet, so contents are written as they are).

// Writes one input .stab section with its merged string offsets.
bool _zorv_write_section_stabs(zorv *output, zorv_link_info *info, asection *stabsec,
                               void **psecinfo, zorv_byte *contents);
// Writes the merged .stabstr.
bool _zorv_write_stab_strings(zorv *output, zorv_link_info *info);
// Writes one edited input .eh_frame section from its relocated contents.
bool _zorv_elf_write_eh_frame(zorv *zfile, zorv_link_info *info, asection *sec,
                              zorv_byte *contents);
// Writes one input .eh_frame_entry section (the compact search table).
bool _zorv_elf_write_eh_frame_entry(zorv *zfile, zorv_link_info *info, asection *sec,
                                    zorv_byte *contents);
// Before any section is written: the output offsets of the compact table.
bool _zorv_elf_fixup_eh_frame_hdr(zorv_link_info *info);
// After every input section is written: .eh_frame_hdr.
bool _zorv_elf_write_eh_frame_hdr(zorv *output, zorv_link_info *info);
// Merges one relocated input .sframe section into the output's encoder.
bool _zorv_elf_sframe_merge_input(zorv *output, zorv_link_info *info, asection *sec,
                                  zorv_byte *contents);
// Writes the merged .sframe.
bool _zorv_elf_sframe_write_output(zorv *output, zorv_link_info *info);
// Evaluates the expression that names an STT_RELC/STT_SRELC symbol, at the
// relocation's address `dot`; advances *expr past it.
bool elf_link_eval_complex_symbol(zorv_vma *result, const char **expr, zorv *input,
                                  elf_final_link_info *flinfo, zorv_vma dot,
                                  Elf_Internal_Sym *local_syms, size_t local_count, bool is_signed);
