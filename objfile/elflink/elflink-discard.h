// Discarding duplicate and unwanted input sections, and matching input
// sections by their ELF flags.
//
// C++ inline functions and template instances are compiled into every object
// that uses them, each copy in a COMDAT section group named after the
// function (or, in older objects, in a ".gnu.linkonce.t.NAME" section). The
// output must hold one copy: the first group or link-once section with a key
// is kept, later ones are sent to the absolute section with `kept_section`
// naming the copy that stays, and relocations against them are redirected
// there by the final link. After allocation the discard pass removes the
// .stab, .eh_frame and .sframe entries that describe code of such discarded
// sections.
//
// Scripts may restrict a wildcard to sections with (or without) given ELF
// flags: INPUT_SECTION_FLAGS (SHF_ALLOC & !SHF_WRITE).
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"

#include <vector>

// ---------------------------------------------------------------------------
// Relocation cursors

// One input section's relocations with the symbols they name, walked in
// offset order by the discard pass (and by garbage collection and the
// .eh_frame and .sframe editors).
struct elf_reloc_cursor {
  Elf_Internal_Rela *rels;   // first relocation; null without relocations
  Elf_Internal_Rela *rel;    // current relocation
  Elf_Internal_Rela *relend; // one past the last
  Elf_Internal_Sym *locsyms; // the file's local symbols
  zorv *file;
  size_t locsymcount; // all symbols for a file whose table mixes locals and globals
  size_t extsymoff;   // index of the first global in sym_hashes' numbering; 0 when mixed
  elf_link_hash_entry **sym_hashes;
  int r_sym_shift; // 8 for ELF32, 32 for ELF64
  bool bad_symtab;
  // When not null, set by the caller: the numbers of the only local symbols
  // of the file (section symbols aside) defined in the section walked, in
  // order (see elf_local_syms_ahead::take). Editors that move such symbols
  // visit these instead of searching the whole table.
  const std::vector<uint32_t> *section_locals;
};

// Fills a cursor with the file's symbols (kept in the file when `keep` or
// the link's cache allows). False, after "%P%X: can not read symbols: %E\n",
// when they cannot be read.
// `read_ahead`, when not null, holds the file's local symbols as
// _zorv_elf_local_syms_ahead read them; the cursor takes it over (and frees
// it when the file keeps symbols of its own already).
bool _zorv_elf_init_reloc_cursor(elf_reloc_cursor *cursor, zorv_link_info *info, zorv *file,
                                 bool keep, Elf_Internal_Sym *read_ahead = nullptr);
void _zorv_elf_fini_reloc_cursor(elf_reloc_cursor *cursor, zorv *file);
// The same plus the section's relocations.
bool _zorv_elf_init_reloc_cursor_for_section(elf_reloc_cursor *cursor, zorv_link_info *info,
                                             asection *section, bool keep,
                                             Elf_Internal_Sym *read_ahead = nullptr);

// The local symbols the cursors of a list of sections will read, read by the
// pool's threads a stretch of sections at a time ahead of the pass that
// walks them in order. `take(k)` gives section k's array (or null: the
// cursor then reads them itself, and reports what it finds); what is not
// taken is freed with the record.
//
// With `find_section_locals`, the thread that reads a section's array also
// finds there the local symbols (section symbols aside) defined in that
// section, while the array is in its cache: `take(k, &found)` hands their
// numbers over and is true when section k was read ahead, so the pass need
// not search the table for them.
struct elf_local_syms_ahead {
  explicit elf_local_syms_ahead(const std::vector<asection *> &sections,
                                bool find_section_locals = false);
  ~elf_local_syms_ahead();
  elf_local_syms_ahead(const elf_local_syms_ahead &) = delete;
  elf_local_syms_ahead &operator=(const elf_local_syms_ahead &) = delete;
  Elf_Internal_Sym *take(size_t k, std::vector<uint32_t> *found = nullptr, bool *known = nullptr);

  const std::vector<asection *> &sections;
  std::vector<Elf_Internal_Sym *> read; // of the current stretch, by section
  std::vector<std::vector<uint32_t>> section_locals; // of the current stretch, when looked for
  size_t begin = 0, end = 0;            // the current stretch
  bool find_section_locals;
};
void _zorv_elf_fini_reloc_cursor_for_section(elf_reloc_cursor *cursor, asection *section);

// ---------------------------------------------------------------------------
// Duplicate sections

// The section_already_linked operation: true when `section` is (now)
// discarded as a duplicate.
bool _zorv_elf_section_already_linked(zorv *file, asection *section, zorv_link_info *info);
// Whether two sections define the same symbols (names, bindings, types and
// st_other). `info` (may be null) allows keeping per-file sorted symbols.
bool zorv_elf_match_symbols_in_sections(asection *section1, asection *section2,
                                        zorv_link_info *info);
// The kept copy of a discarded section that relocations may be redirected
// to; null when there is none that matches (then `kept_section` is cleared).
asection *_zorv_elf_check_kept_section(asection *section, zorv_link_info *info);
// Makes, on the pool's threads, the sorted symbol buffers that the kept
// copies' checks of the relocations of `inputs` in a final link may ask for
// (those of the inputs with discarded sections whose kept copy is a group,
// and of the groups' files), where the link keeps such buffers and has not
// made them yet. A buffer that cannot be made without reading through the
// file is left to the check.
void _zorv_elf_make_symbol_buffers_ahead(zorv_link_info *info, const std::vector<zorv *> &inputs);
// Whether the relocation at `offset` (asked in ascending order) names a
// symbol of a discarded section.
bool _zorv_elf_reloc_symbol_deleted(zorv_vma offset, void *cursor);

// A file's symbols sorted by section index, for symbol matching: one block
// of a header, one head per section index and one record per symbol.
struct elf_symbuf_symbol {
  uint64_t st_name;
  unsigned char st_info;
  unsigned char st_other;
};
struct elf_symbuf_head {
  elf_symbuf_symbol *ssym; // the header: null
  size_t count;            // the header: number of heads that follow
  uint32_t st_shndx;       // the header: 0
};
// The buffer for `count` symbols (those with a section index only); null
// when memory runs out. One heap block.
elf_symbuf_head *elf_create_symbol_buffer(size_t count, const Elf_Internal_Sym *symbols);
// The same for a table held in two parts: symbols 0 .. first_count - 1 in
// `first`, the others in `rest`.
elf_symbuf_head *elf_create_symbol_buffer(const Elf_Internal_Sym *first, size_t first_count,
                                          const Elf_Internal_Sym *rest, size_t rest_count);

// ---------------------------------------------------------------------------
// Input section flags

// The lookup_section_flags operation: whether `section` has every flag the
// requirements ask for and none they forbid.
bool zorv_elf_lookup_section_flags(zorv_link_info *info, flag_info *requirements,
                                   asection *section);

// ---------------------------------------------------------------------------
// Services of the stabs, .eh_frame and .sframe editors the discard pass
// relies on (their own modules define them)

using elf_deleted_test = bool (*)(zorv_vma offset, void *cursor);

bool _zorv_link_section_stabs(zorv *file, zorv_link_info *info, asection *stabsec,
                              asection *stabstrsec, void **psecinfo,
                              zorv_size_type *pstring_offset);
bool _zorv_discard_section_stabs(zorv *file, asection *stabsec, void *psecinfo,
                                 elf_deleted_test deleted, void *cursor);
void _zorv_elf_scan_eh_frame(zorv *file, zorv_link_info *info, asection *section,
                             elf_reloc_cursor *cursor);
bool _zorv_elf_edit_eh_frame(zorv *file, zorv_link_info *info, asection *section,
                             elf_deleted_test deleted, elf_reloc_cursor *cursor);
bool eh_frame_adjust_global_symbol(elf_link_hash_entry *h, void *data);
bool _zorv_elf_finish_eh_frame_entries(zorv_link_info *info);
bool _zorv_elf_size_eh_frame_hdr(zorv_link_info *info);
bool _zorv_elf_sframe_read_input(zorv *file, zorv_link_info *info, asection *section,
                                 elf_reloc_cursor *cursor);
bool _zorv_elf_sframe_mark_discarded(asection *section, elf_deleted_test deleted,
                                     elf_reloc_cursor *cursor);
bool _zorv_elf_sframe_note_output_section(zorv *output, zorv_link_info *info);
