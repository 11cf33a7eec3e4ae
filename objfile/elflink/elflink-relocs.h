// Reading the relocations of ELF input sections for the link.
//
// An input section may carry its relocations in a REL section, a RELA
// section or both; the link wants them in one class- and byte-order-free
// array of Elf_Internal_Rela (REL entries first, read with addend 0). Several
// stages read them -- the back end's scan that counts GOT, PLT and dynamic
// relocation needs, the reference marking for link-time optimisation,
// garbage collection, the final link -- so an array may be kept with the
// section until the kept bytes reach --max-cache-size. Relocatable and
// --emit-relocs links also write input relocations back out through here.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"

// The relocations of `section`: its cached array when it has one; else read
// into `internal` (or a new array: from the file's memory with `keep`, which
// also caches it in the section, else from the heap, which the caller frees
// unless it is the cached one). `external` is an optional scratch buffer of
// the external records. With `info`, a kept array counts towards the link's
// cache size. NULL (error set) on failure or for a section without relocations.
Elf_Internal_Rela *_zorv_elf_link_info_read_relocs(zorv *zfile, zorv_link_info *info,
                                                   asection *section, void *external,
                                                   Elf_Internal_Rela *internal, bool keep);
// The same without link information (for the back end).
Elf_Internal_Rela *_zorv_elf_link_read_relocs(zorv *zfile, asection *section, void *external,
                                              Elf_Internal_Rela *internal, bool keep);
// The relocations of `section` as _zorv_elf_link_info_read_relocs reads them,
// into a new heap array, taken only from where the file is mapped whole
// (`file_size` is the file's, non-zero). It changes nothing and reports
// nothing, so worker threads may read many sections at once; null where that
// read would read the file, fail or report, and the caller then reads them
// the ordinary way.
Elf_Internal_Rela *_zorv_elf_link_read_relocs_ahead(zorv *zfile, ufile_ptr file_size,
                                                    asection *section);

// Relocations taken where a map made for the moment holds them.
struct elf_mapped_relocs {
  Elf_Internal_Rela *relocs = nullptr;
  void *map_base = nullptr; // null when the records lie in a window
  size_t map_size = 0;
};
// A stretch of a file mapped for the moment (privately: it may be written)
// from which the records of several sections may be taken.
struct elf_reloc_window {
  zorv_byte *bytes = nullptr;
  ufile_ptr offset = 0; // in the file, where `bytes` starts
  size_t size = 0;
  void *map_base = nullptr;
  size_t map_size = 0;
};
// The RELA header of `section` when its records in the file are laid out as
// the array _zorv_elf_link_info_read_relocs would make (one RELA header of
// 64-bit records in the host's byte order, as many as the section counts,
// many of them, all inside the file) and are not kept already; else null.
const Elf_Internal_Shdr *_zorv_elf_link_relocs_for_map(zorv *zfile, asection *section);
// Maps `size` bytes of the file from `offset`; false, with nothing kept,
// when they cannot be.
bool _zorv_elf_link_map_reloc_window(zorv *zfile, ufile_ptr offset, size_t size,
                                     elf_reloc_window *window);
void _zorv_elf_link_unmap_reloc_window(elf_reloc_window *window);
// The relocations of such a section without a copy: the records where
// `window` (may be null) holds them, else in a private map of their own.
// 1 with `*out` filled (released by _zorv_elf_link_unmap_relocs); 0, with
// nothing said or done, for other sections or records that cannot be mapped
// (the caller reads them); -1 when their symbol numbers are bad, said as the
// read says it. `symbols_checked` says the caller has seen every symbol
// number of the records to name a symbol of the file, as the read checks.
int _zorv_elf_link_map_relocs(zorv *zfile, asection *section, const elf_reloc_window *window,
                              elf_mapped_relocs *out, bool symbols_checked = false);
void _zorv_elf_link_unmap_relocs(elf_mapped_relocs *mapped);

// What _zorv_elf_link_visit_mapped_reloc_infos hands a run of r_info words
// to; false stops the visit.
using elf_reloc_info_visitor = bool (*)(void *closure, const uint64_t *r_info, size_t count);
// Hands the r_info words of the relocations of `section` to `visit` in runs,
// in the order and with the values _zorv_elf_link_info_read_relocs would give
// its array's entries, but read from where the file is mapped into `scratch`
// (room for `scratch_count`) one run after another: nothing is kept, and no
// array of the relocations is made. True when every relocation was handed
// over. False, with no message and no error set, when `visit` stopped, or when
// the section's relocations are kept already, or are not what the read would
// take without a complaint (headers, counts, symbol numbers), or do not lie in
// a map of the file, or the back end reads relocations its own way: the
// caller then reads them the ordinary way, which reports what there is to
// report.
bool _zorv_elf_link_visit_mapped_reloc_infos(zorv *zfile, asection *section, uint64_t *scratch,
                                             size_t scratch_count, elf_reloc_info_visitor visit,
                                             void *closure);

// The runs of records (REL, RELA) _zorv_elf_link_visit_mapped_reloc_infos
// reads for a section, and what it checks them against: made by
// _zorv_elf_link_plan_reloc_infos, which is false where the visit would be
// false before reading a byte. With a plan, the visit is
// _zorv_elf_link_visit_reloc_info_run over each run's bytes where the file
// lies, which anything that holds those bytes can make, on any thread: it
// reads nothing but the plan and the bytes.
struct elf_reloc_info_plan {
  struct run {
    const Elf_Internal_Shdr *hdr; // the section's header, for the owner's use only
    ufile_ptr offset;             // within the file (a member's own bytes)
    size_t size;
    size_t entsize;
  };
  run runs[2];
  unsigned count;
  uint64_t nsyms;
  uint64_t reloc_count;
  bool is64;
  bool big_endian;
};
bool _zorv_elf_link_plan_reloc_infos(zorv *zfile, asection *section, elf_reloc_info_plan *plan);
// Whether `plan` is still what _zorv_elf_link_plan_reloc_infos makes of
// `section`.
bool _zorv_elf_link_plan_current(zorv *zfile, asection *section, const elf_reloc_info_plan &plan);
bool _zorv_elf_link_visit_reloc_info_run(const elf_reloc_info_plan &plan,
                                         const elf_reloc_info_plan::run &run,
                                         const zorv_byte *bytes, uint64_t *scratch,
                                         size_t scratch_count, elf_reloc_info_visitor visit,
                                         void *closure);

// Whether relocations and symbols read now may stay in memory: false once
// the kept bytes reached --max-cache-size (which then turns keeping off for
// the rest of the link).
bool _zorv_elf_link_keep_memory(zorv_link_info *info);

// What to do with one section's relocations.
using elf_reloc_action = bool (*)(zorv *zfile, zorv_link_info *info, asection *section,
                                  const Elf_Internal_Rela *relocs);
// Runs `action` over the relocations of every allocated section of `zfile`
// that goes to the output.
bool _zorv_elf_link_iterate_on_relocs(zorv *zfile, zorv_link_info *info, elf_reloc_action action);
// The link_check_relocs operation: the back end's check_relocs over the file.
bool _zorv_elf_link_check_relocs(zorv *zfile, zorv_link_info *info);
// Frees what the checks read ahead and kept in the link's table.
void _zorv_elf_link_free_checks_ahead(elf_link_hash_table *htab);

// The bits of r_info above the type, in the class `zfile` is of: its
// relocations' symbol numbers.
unsigned _zorv_elf_reloc_symbol_shift(const zorv *zfile);
// Whether every one of `count` relocations read from `zfile` names a symbol
// of its symbol table (none but 0 without one), as every read of them
// checks. Reads nothing but memory: any thread.
bool _zorv_elf_reloc_symbols_in_range(const zorv *zfile, const Elf_Internal_Rela *rels,
                                      uint64_t count);

// The default emit_relocs hook: appends the input section's relocations
// (`input_hdr` says REL or RELA) to its output section's relocation section
// of the same entry size. `hashes`, parallel to `relocs`, marks the global
// symbols an output relocation names.
bool _zorv_elf_link_output_relocs(zorv *output, asection *input_section,
                                  Elf_Internal_Shdr *input_hdr, Elf_Internal_Rela *relocs,
                                  elf_link_hash_entry **hashes);

// Whether relocations of an input of one target may be read for an output
// of another: the default accepts only the same target.
bool _zorv_elf_default_relocs_compatible(const zorv_target *input, const zorv_target *output);
// Same target, or same architecture with the same compatibility rule.
bool _zorv_elf_relocs_compatible(const zorv_target *input, const zorv_target *output);
