// RISC-V linker relaxation: shrinking code once addresses are known.
//
// A RISC-V assembler cannot know how far a call or a data access will reach,
// so it emits the long forms: auipc+jalr for a call, lui+addi or auipc+addi
// for an address, lui+add+addi for a thread-local offset. When it may, it
// puts an R_RISCV_RELAX relocation beside the first relocation of such a
// sequence. While the front end sizes the output, it asks every input section
// to relax: once the target turns out to be near, the sequence shrinks (a jal
// or c.j, one instruction based on the global pointer, x0 or the thread
// pointer, a c.lui) and the bytes no longer needed are cut out of the
// section, pulling the code, relocations and symbols behind them down. Every
// cut can bring other targets in reach, so the front end repeats the pass
// until nothing changes.
//
// Alignment directives in relaxable code leave the largest padding that could
// be needed, marked with R_RISCV_ALIGN; a second pass trims each padding to
// what the final addresses need. Even a link that does not relax must do
// that, or aligned code would sit at the wrong place.
//
// Pass 0 only records what to cut (R_RISCV_DELETE relocations) and cuts it in
// one sweep at the end of the call, so each byte moves once per call; pass 1
// (alignment) cuts at once. Relaxed relocations get internal types
// (R_RISCV_GPREL_I, R_RISCV_RVC_LUI, ...) that section relocation applies.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"

#include <cstdint>
#include <vector>

// The relax_section operation of the four RISC-V targets. Clears *again and
// sets it when pass 0 cut bytes. False when relocations, contents or symbols
// cannot be read, or when alignment padding is too short.
bool _zorv_riscv_relax_section(zorv *zfile, asection *sec, zorv_link_info *info, bool *again);

// ---------------------------------------------------------------------------
// The state of one call: pc-relative pairs (auipc, then an instruction with
// the low half) relax as a unit, and the low half's relocation names the
// auipc, not the target.

// An auipc that was relaxed away, with what its low halves need.
struct riscv_pcgp_hi_reloc {
  zorv_vma auipc_offset;
  zorv_vma auipc_addend;
  zorv_vma target_address;
  unsigned long symbol_index;
  asection *target_section;
  bool target_weak_undefined;
  riscv_pcgp_hi_reloc *next;
};

// A low half seen before its auipc: that auipc must then stay.
struct riscv_pcgp_lo_reloc {
  zorv_vma auipc_offset;
  riscv_pcgp_lo_reloc *next;
};

struct riscv_relax_sweep;
// Both lists newest first; the nodes live until the end of the call.
// `sweep`, when set, collects pass 1's cuts to make them all at once at the
// end of the call. The global pointer and its section are looked up once a
// call (`gp_known`): pass 0 moves nothing before the call ends.
struct riscv_pcgp_relocs {
  riscv_pcgp_hi_reloc *hi;
  riscv_pcgp_lo_reloc *lo;
  riscv_relax_sweep *sweep;
  bool gp_known;
  zorv_vma gp;
  asection *gp_sec;
};

void riscv_free_pcgp_relocs(riscv_pcgp_relocs *p);
// The hi record of the auipc at `auipc_offset`, or null.
riscv_pcgp_hi_reloc *riscv_find_pcgp_hi_reloc(riscv_pcgp_relocs *p, zorv_vma auipc_offset);
bool riscv_find_pcgp_lo_reloc(riscv_pcgp_relocs *p, zorv_vma auipc_offset);

// ---------------------------------------------------------------------------
// The relaxation of one relocation kind. `sym_sec` and `symval` are the
// target's section and address (addend included), `max_alignment` the
// largest alignment of the output, `reserve_size` the bytes of the target
// object beyond the address. True unless something could not be done.

using riscv_relax_fn = bool (*)(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                                Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                                zorv_vma reserve_size, bool *again, riscv_pcgp_relocs *pcgp,
                                bool undefined_weak);

bool _zorv_riscv_relax_call(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                            Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                            zorv_vma reserve_size, bool *again, riscv_pcgp_relocs *pcgp,
                            bool undefined_weak);
bool _zorv_riscv_relax_lui(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                           Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                           zorv_vma reserve_size, bool *again, riscv_pcgp_relocs *pcgp,
                           bool undefined_weak);
bool _zorv_riscv_relax_tls_le(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                              Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                              zorv_vma reserve_size, bool *again, riscv_pcgp_relocs *pcgp,
                              bool undefined_weak);
bool _zorv_riscv_relax_pc(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                          Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                          zorv_vma reserve_size, bool *again, riscv_pcgp_relocs *pcgp,
                          bool undefined_weak);
bool _zorv_riscv_relax_align(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                             Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                             zorv_vma reserve_size, bool *again, riscv_pcgp_relocs *pcgp,
                             bool undefined_weak);

// ---------------------------------------------------------------------------
// Cutting bytes

// Pass 0: `rel` becomes an R_RISCV_DELETE record of `count` bytes at
// `offset`; false when there is no relocation to reuse.
bool riscv_relax_delete_later(zorv *zfile, asection *sec, zorv_vma offset, zorv_size_type count,
                              zorv_link_info *info, riscv_pcgp_relocs *pcgp,
                              Elf_Internal_Rela *rel);
// Pass 1: `rel` (if any) becomes R_RISCV_NONE and the bytes go at once.
bool riscv_relax_delete_now(zorv *zfile, asection *sec, zorv_vma offset, zorv_size_type count,
                            zorv_link_info *info, riscv_pcgp_relocs *pcgp, Elf_Internal_Rela *rel);

// Removes `count` bytes at `offset` of the section's kept contents: the
// bytes up to `end` (which lie `deleted_before` bytes further on in the
// buffer, as earlier cuts of the same sweep have not moved them yet) move
// down, and the section's relocations, the pcgp records, and the local and
// global symbols of the section that lie behind the cut move with them; a
// symbol whose extent spans the cut shrinks. Always true.
bool riscv_relax_remove_bytes(zorv *zfile, asection *sec, zorv_vma offset, zorv_size_type count,
                              zorv_link_info *info, riscv_pcgp_relocs *pcgp,
                              zorv_size_type deleted_before, zorv_vma end);

// One piece of a sweep: `count` bytes at `offset`, an offset into the
// section as it was before the sweep.
using riscv_relax_piece = elf_section_cut;
// Cuts collected for one sweep: the pieces so far, and their total, by which
// the section has already been shrunk.
struct riscv_relax_sweep {
  std::vector<riscv_relax_piece> pieces;
  zorv_size_type cut = 0;
};
// Removes all `pieces` (ascending, disjoint, inside the section) at once:
// every byte moves once, and every relocation, pcgp record and symbol moves
// by the total cut before it (found by binary search), so the cost is
// (relocations + symbols) x log(pieces). The result is exactly that of
// riscv_relax_remove_bytes cutting the pieces one after another, front to
// back. `sec->size` is the size before the sweep. Always true.
bool riscv_relax_remove_pieces(zorv *zfile, asection *sec, zorv_link_info *info,
                               riscv_pcgp_relocs *pcgp,
                               const std::vector<riscv_relax_piece> &pieces);
// Carries out the R_RISCV_DELETE records of `relocs` in one sweep;
// `deletions` holds the indices of all of them, ascending.
bool riscv_relax_apply_deletions(zorv *zfile, asection *sec, zorv_link_info *info,
                                 Elf_Internal_Rela *relocs,
                                 const std::vector<uint32_t> &deletions);

// ---------------------------------------------------------------------------
// --emit-relocs

// The type a file may carry for a relocation that relaxation may have given
// an internal type: the standard type for the instruction now there (the
// thread-pointer forms keep the 12-bit immediate of their low part, so they
// are written as that low part's type), or R_RISCV_NONE for a cut piece and
// for the gp- and x0-relative forms, which no file type describes. Any other
// type is returned as it is.
unsigned riscv_relax_file_type(unsigned type);
// The emit_relocs operation of the RISC-V targets: the default one, after
// turning internal types into the types a file may carry.
bool _zorv_riscv_emit_relocs(zorv *output, asection *input_sec, Elf_Internal_Shdr *rel_hdr,
                             Elf_Internal_Rela *relocs, elf_link_hash_entry **hashes);

struct riscv_elf_link_hash_table;

// Stops the helper thread of relaxation's first round, if one runs, and
// frees what it had (see riscv_relax_lookahead).
void riscv_relax_stop_lookahead(riscv_elf_link_hash_table *htab);
// Waits until the helper has made every look it was given; its answers stay
// for the round.
void riscv_relax_finish_lookahead(riscv_elf_link_hash_table *htab);

// The mark that pass 1 trimmed a section's alignment padding: such a section
// is never relaxed again.
inline bool riscv_relax_alignment_handled(const asection *sec) {
  return sec->format_flag0 != 0;
}
inline void riscv_relax_set_alignment_handled(asection *sec) {
  sec->format_flag0 = 1;
}
