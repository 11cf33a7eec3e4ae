// Orphan placement and INSERT.
//
// An orphan is an input section that no rule of the script took. After the
// script's rules are mapped, each orphan goes to an existing output section
// of its name with compatible flags, else to a new output section placed
// after the output section that holds sections of the same kind (code,
// read-only data, TLS, data, small data, bss, relocations, notes,
// non-allocated), else at the end. Where the new section goes in the
// output file's section list is decided at the same time; load notes are
// kept together and ordered by alignment so that they can share one
// PT_NOTE segment.
//
// INSERT AFTER / INSERT BEFORE lets a script add its output sections to
// the default script's: the statements before the INSERT are moved to the
// named place before orphans are placed.
//
// The ELF emulation's hooks qkelf_place_orphan and qkelf_before_place_orphans
// (qkelf.h) do their work through qkorphan_elf_place and
// qkorphan_elf_before_place_orphans below; qkelf_finish calls
// qkorphan_elf_reset so that the object-only link starts afresh.
#pragma once

#include <cstdint>

#include "linker/qklang.h"

// One kind of orphan of the ELF placement: where output sections of that
// kind go. `section_link` is where the next new output section goes in the
// output file's section list (the link after the last one put there),
// `stmt_link` where its statements go in the statement list and
// `os_chain_link` where it goes on output_section_chain.
struct orphan_save {
  const char *name; // the output section that holds this kind, or NULL
  flagword flags;
  lang_output_section_statement_type *os;
  asection **section_link;
  lang_statement_union_type **stmt_link;
  lang_output_section_statement_type **os_chain_link;
};

// The rows of the orphan-kind table.
enum orphan_kind : int {
  orphan_text = 0,
  orphan_rodata = 1,
  orphan_tdata = 2,
  orphan_data = 3,
  orphan_bss = 4,
  orphan_rel = 5,
  orphan_interp = 6,
  orphan_sdata = 7,
  orphan_nonalloc = 8,
  orphan_kind_count = 9,
};

// Compares an input section with an output section for placement; true
// when they may share the output section.
using lang_match_sec_type_func = bool (*)(zorv *, const asection *, zorv *, const asection *);

// Places every orphan of every input file.
void lang_place_orphans();
// Makes a new output-section statement `name` for `s`, after `after` (or
// at the end when NULL), and moves its output section in the output file's
// section list; `place` is the orphan-table row (may be NULL), `address`
// the address expression or NULL, `add_child` the list to add the section
// to (NULL: the new statement's children).
lang_output_section_statement_type *lang_insert_orphan(asection *s, const char *secname,
                                                       int constraint,
                                                       lang_output_section_statement_type *after,
                                                       orphan_save *place, exp_node_type *address,
                                                       lang_statement_list_type *add_child);
// The output-section statement whose flags fit `sec` (or `sflags` when
// `sec` is NULL) best; an exact match is also stored in *exact.
lang_output_section_statement_type *
lang_output_section_find_by_flags(const asection *sec, flagword sflags,
                                  lang_output_section_statement_type **exact,
                                  lang_match_sec_type_func match_type);
// The next statement after `os` with the same name and the constraint
// (for 0: any non-negative constraint), or NULL.
lang_output_section_statement_type *
next_matching_output_section_statement(lang_output_section_statement_type *os, int constraint);
// The link at which statements placed after `after` go.
lang_statement_union_type **insert_os_after(lang_statement_union_type *after);
// Where a relocation orphan goes.
lang_output_section_statement_type *qkelf_output_rel_find(int isdyn, int rela);
// INSERT AFTER / BEFORE: moves the statements before each INSERT.
void process_insert_statements(lang_statement_union_type **start);

// The ELF placement of one orphan (the work of qkelf_place_orphan); NULL
// when the generic placement is to decide.
lang_output_section_statement_type *qkorphan_elf_place(asection *s, const char *secname,
                                                       int constraint);
// Discards sections whose SHF_LINK_ORDER target was discarded (the work of
// qkelf_before_place_orphans).
void qkorphan_elf_before_place_orphans();
// Makes the next ELF placement copy the orphan-kind table again.
void qkorphan_elf_reset();
// The note ordering's first load note, kept between placements.
extern asection *first_orphan_note;
// The ELF orphan-kind table (valid once the first ELF placement ran).
extern orphan_save qkelf_orphan_table[orphan_kind_count];
