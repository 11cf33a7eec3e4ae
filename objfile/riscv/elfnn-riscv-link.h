// The RISC-V link hash table: what the RISC-V back end remembers about a link.
//
// A dynamically linked program reaches data and functions that live in other
// modules through two tables the linker builds. The GOT (global offset table)
// holds one address-sized word per symbol whose address is only known at run
// time; code loads the address from there. The PLT (procedure linkage table)
// holds a small stub per called function that jumps through that function's
// word in ".got.plt", which the dynamic linker fills lazily. Thread-local
// variables get GOT words too: two for a general-dynamic access (module and
// offset), one for an initial-exec access (offset from the thread pointer),
// two for a TLS descriptor (resolver and argument).
//
// The relocation scan counts what each symbol needs, the sizing turns the
// counts into offsets, section relocation and the finishing of dynamic
// symbols fill the words. They share the conventions kept in this header:
//  - a GOT offset of (zorv_vma)-1 means "no slot"; bit 0 set means the slot
//    has already been written; the offset proper is a multiple of the word;
//  - a symbol's TLS slots lie together in the order general-dynamic (2
//    words), initial-exec (1 word), descriptor (2 words), each only when its
//    kind bit is set;
//  - PLT entry i lies at 32 + 16i in ".plt" and its ".got.plt" slot at
//    2W + iW; in ".iplt" (static links) entry i lies at 16i and its
//    ".igot.plt" slot at iW.
// The 32- and 64-bit back ends share all of this; W comes from the output's
// ELF class.
#pragma once

#include <cstdint>

#include "objfile/elflink/elflink.h"
#include "objfile/riscv/elfnn-riscv.h"
#include "utility/hashtab.h"
#include "utility/object_stack.h"

// ---------------------------------------------------------------------------
// TLS access kinds, one byte per symbol

enum : unsigned char {
  GOT_UNKNOWN = 0,
  GOT_NORMAL = 1,  // an ordinary GOT slot
  GOT_TLS_GD = 2,  // general dynamic: module and offset words
  GOT_TLS_IE = 4,  // initial exec: one offset word
  GOT_TLS_LE = 8,  // local exec: no slot, but the symbol is thread-local
  GOT_TLSDESC = 16 // a TLS descriptor: two words
};

// ---------------------------------------------------------------------------
// Layout constants

inline constexpr zorv_vma RISCV_PLT_HEADER_SIZE = 32;
inline constexpr zorv_vma RISCV_PLT_ENTRY_SIZE = 16;
inline constexpr unsigned RISCV_PLT_HEADER_WORDS = 8;
inline constexpr unsigned RISCV_PLT_ENTRY_WORDS = 4;

// The sizes that depend on the word size W (8 for RV64, 4 for RV32).
inline constexpr zorv_vma riscv_got_entry_size(unsigned word) {
  return word;
}
inline constexpr zorv_vma riscv_gotplt_header_size(unsigned word) {
  return 2 * word;
}
inline constexpr zorv_vma riscv_tls_gd_got_entry_size(unsigned word) {
  return 2 * word;
}
inline constexpr zorv_vma riscv_tls_ie_got_entry_size(unsigned word) {
  return word;
}
inline constexpr zorv_vma riscv_tlsdesc_got_entry_size(unsigned word) {
  return 2 * word;
}

// The "variant calling convention" bit of st_other.
inline constexpr unsigned STO_RISCV_VARIANT_CC = 0x80;
// The dynamic tag that tells the dynamic linker such symbols have PLT entries.
inline constexpr int64_t DT_RISCV_VARIANT_CC = 0x70000001;

// The word size W of an output (or any RISC-V ELF file), from its ELF class.
unsigned riscv_elf_word_bytes(const zorv *zfile);

// The offset of the ".got.plt" (or ".igot.plt") slot of the PLT entry at
// `plt_offset`; `has_plt` says whether the link has a ".plt" (else the entry
// is in ".iplt").
inline zorv_vma riscv_plt_index(zorv_vma plt_offset, bool has_plt) {
  return has_plt ? (plt_offset - RISCV_PLT_HEADER_SIZE) / RISCV_PLT_ENTRY_SIZE
                 : plt_offset / RISCV_PLT_ENTRY_SIZE;
}
inline zorv_vma riscv_plt_got_slot_offset(zorv_vma plt_offset, bool has_plt, unsigned word) {
  zorv_vma index = riscv_plt_index(plt_offset, has_plt);
  return has_plt ? riscv_gotplt_header_size(word) + index * word : index * word;
}

// Where the initial-exec word and the descriptor lie from a symbol's first
// TLS slot, given its TLS kind.
inline zorv_vma riscv_tls_ie_position(unsigned char tls_kind, unsigned word) {
  return (tls_kind & GOT_TLS_GD) != 0 ? riscv_tls_gd_got_entry_size(word) : 0;
}
inline zorv_vma riscv_tlsdesc_position(unsigned char tls_kind, unsigned word) {
  return riscv_tls_ie_position(tls_kind, word) +
         ((tls_kind & GOT_TLS_IE) != 0 ? riscv_tls_ie_got_entry_size(word) : 0);
}

// ---------------------------------------------------------------------------
// The records

struct riscv_elf_link_hash_entry {
  elf_link_hash_entry elf;
  unsigned char tls_kind; // GOT_* bits; 0 while unknown
};

struct riscv_relax_lookahead;

struct riscv_elf_link_hash_table {
  elf_link_hash_table elf;
  riscv_link_options *options; // the emulation's settings; null until handed over
  asection *tdata_dyn_section; // ".tdata.dyn": copy-relocated thread-local variables
  uint64_t largest_alignment;  // all ones until computed (relaxation)
  uint64_t gp_range_alignment; // all ones until computed (relaxation)
  // Local STT_GNU_IFUNC symbols, keyed by (input file id, symbol number).
  hashtab *local_ifunc_table;
  object_stack local_ifunc_memory;
  bool local_ifunc_memory_live; // local_ifunc_memory was begun
  // The next ".rela.iplt" slot to be filled from the end (static links put
  // the IRELATIVE records of GOT-only references there).
  zorv_vma iplt_tail_index;
  const int *segment_phase; // the front end's data-segment phase; null until handed over
  bool variant_cc_seen;     // a variant-CC symbol got a PLT entry
  // The scan of some input section stopped at an error (the link fails):
  // what it had not reached yet has no dynamic relocations reserved.
  bool scan_stopped;
  // The first section relaxation looked at: meeting it again starts a new
  // round over all sections (relaxation resets its gp-range cache then).
  asection *first_relaxed_section;
  // The variables of shared libraries by the place that defines them
  // (section and value), gathered at the first copy relocation so that the
  // aliases of a copied variable share its copy; null before.
  hashtab *copy_places;
  // Relaxation's looks at the sections' records taken ahead by helper
  // threads during its first round; null when none run.
  riscv_relax_lookahead *relax_lookahead;
};

inline riscv_elf_link_hash_entry *riscv_elf_hash_entry(elf_link_hash_entry *h) {
  return reinterpret_cast<riscv_elf_link_hash_entry *>(h);
}

// The link's RISC-V hash table, or null when the link's table is not an ELF
// table of RISC-V identity.
riscv_elf_link_hash_table *riscv_elf_hash_table(const zorv_link_info *info);

// The TLS kinds of the local symbols of an input (one byte per local symbol,
// right behind the local GOT counts); null before the first local GOT use.
inline unsigned char *riscv_elf_local_tls_kinds(const zorv *zfile) {
  return riscv_elf_tdata(zfile)->local_tls_kinds;
}

// The local-IFUNC entry of symbol `symbol_index` of `input`: found, or when
// `create` is set made (zeroed, with dynamic index -1). Null when absent or
// when memory runs out.
riscv_elf_link_hash_entry *riscv_elf_get_local_sym_hash(riscv_elf_link_hash_table *htab,
                                                        zorv *input, unsigned long symbol_index,
                                                        bool create);

// The hash of a local-IFUNC key: the file id with its bytes rotated, xor
// the symbol number.
uint32_t riscv_local_ifunc_key_hash(uint32_t file_id, uint32_t symbol_index);
// Tests replace the allocator of the local-IFUNC table to make it fail;
// null restores calloc.
void _riscv_elf_set_local_ifunc_allocator_for_testing(hashtab_alloc_fn alloc);

// (riscv_elf_link_hash_table_create, the target vectors' operation, is
// declared with the target records in elfnn-riscv.h.)
// The entry constructor of the RISC-V table.
zorv_hash_entry *riscv_elf_link_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                             const char *name);
void riscv_elf_link_hash_table_free(zorv *output);

// Back-end hooks of the link hash table.
void riscv_elf_copy_indirect_symbol(zorv_link_info *info, elf_link_hash_entry *dir,
                                    elf_link_hash_entry *ind);
void riscv_elf_merge_symbol_attribute(elf_link_hash_entry *h, unsigned int st_other,
                                      bool definition, bool dynamic);

// ---------------------------------------------------------------------------
// Decisions shared by scanning, sizing, relocation and finishing

// Whether an undefined weak symbol resolves to zero at link time: it is not
// linker-defined and is either non-default visibility or the link asked for
// no dynamic undefined weak symbols.
bool riscv_elf_resolved_to_zero(const zorv_link_info *info, const elf_link_hash_entry *h);

// The dynamic index that the TLS GOT slots of a symbol are relocated
// against (0: the module itself) and whether they need dynamic relocations
// at all. `h` is null for a local symbol.
struct riscv_tls_dyn_decision {
  long indx;
  bool need_relocs;
};
riscv_tls_dyn_decision riscv_elf_tls_dynamic_index(const zorv_link_info *info,
                                                   elf_link_hash_entry *h);

// Whether the dynamic symbol of an entry will be finished: the output is
// position-independent or the entry is not forced local, and the entry has a
// dynamic index or is forced local.
bool riscv_elf_will_finish_dynamic_symbol(const zorv_link_info *info, bool dynamic_sections,
                                          const elf_link_hash_entry *h);

// Whether an entry is an absolute symbol: defined in the absolute section
// and not made relative by a script. Its value is the same wherever the
// output is loaded.
bool riscv_elf_absolute_symbol(const elf_link_hash_entry *h);

// Whether the dynamic relocation of a word that holds the entry's address
// names the entry (the word's own type against its dynamic index) rather
// than the module (R_RISCV_RELATIVE). `h` is null for a local symbol.
bool riscv_elf_word_reloc_names_symbol(const zorv_link_info *info, const elf_link_hash_entry *h);

// Whether a word that holds the address of absolute symbol `h` keeps its
// link-time value with no dynamic relocation: the symbol binds within the
// output, or the run-time linker would not look it up by name (and moving
// it with the load base would be wrong). Sizing and relocation must agree
// on it.
bool riscv_elf_absolute_word(const zorv_link_info *info, elf_link_hash_entry *h);

// Whether the GOT slot of `h` holds the symbol's absolute value with no
// dynamic relocation: position-independent output in which `h` binds
// locally and is absolute (elsewhere the slot gets R_RISCV_RELATIVE).
bool riscv_elf_absolute_got_slot(const zorv_link_info *info, elf_link_hash_entry *h);

// Appends one RELA record to a relocation section, at its relocation count
// (which then grows) times the record size, through the output's writer.
void riscv_elf_append_rela(zorv *output, asection *sreloc, const Elf_Internal_Rela *rela);

// Offsets from the start of the output's TLS segment: DTP offset = address -
// TLS base - 0x800, TP offset = address - TLS base; both 0 without TLS.
zorv_vma riscv_dtpoff(const zorv_link_info *info, zorv_vma address);
zorv_vma riscv_tpoff(const zorv_link_info *info, zorv_vma address);

// ---------------------------------------------------------------------------
// The back-end hooks of scanning, sizing and finishing

bool riscv_elf_check_relocs(zorv *input, zorv_link_info *info, asection *sec,
                            const Elf_Internal_Rela *relocs);
bool riscv_elf_make_got_sections(zorv *dynobj, zorv_link_info *info);
bool riscv_elf_create_dynamic_sections(zorv *dynobj, zorv_link_info *info);
bool riscv_elf_adjust_dynamic_symbol(zorv_link_info *info, elf_link_hash_entry *h);
bool riscv_elf_late_size_sections(zorv *output, zorv_link_info *info);
bool riscv_elf_finish_dynamic_symbol(zorv *output, zorv_link_info *info, elf_link_hash_entry *h,
                                     Elf_Internal_Sym *sym);
bool riscv_elf_finish_dynamic_sections(zorv *output, zorv_link_info *info);
bool riscv_elf_finish_local_ifuncs(zorv *output, zorv_link_info *info, void *flaginfo,
                                   elf_output_symbol_fn func);
elf_reloc_type_class riscv_reloc_type_class(const zorv_link_info *info, const asection *rel_sec,
                                            const Elf_Internal_Rela *rela);
zorv_vma riscv_elf_plt_symbol_value(zorv_vma index, const asection *plt, const arelent *rel);

// The PLT words of one entry at `addr` whose slot is at `got`, and of the
// header for a ".plt" at `plt` and a ".got.plt" at `gotplt`.
void riscv_make_plt_entry(unsigned word, zorv_vma got, zorv_vma addr,
                          uint32_t entry[RISCV_PLT_ENTRY_WORDS]);
void riscv_make_plt_header(unsigned word, zorv_vma gotplt, zorv_vma plt,
                           uint32_t entry[RISCV_PLT_HEADER_WORDS]);

// Core notes.
bool riscv_elf_grok_prstatus(zorv *zfile, Elf_Internal_Note *note);
bool riscv_elf_grok_psinfo(zorv *zfile, Elf_Internal_Note *note);
char *riscv_elf_write_core_note(zorv *zfile, char *buf, int *bufsiz, int note_type, ...);

// ---------------------------------------------------------------------------
// Services of the ELF linker (elflink-dynamic, elf-ifunc) and of the ELF
// core-file support that the RISC-V back end calls. The core-file ones are
// still stood in for by elfnn-riscv-interim.cpp (weak; delete each stand-in
// when its real one is written).

// The ".rela" + name section of an input section, made in `dynobj` on first
// use and recorded in the section's ELF data; null on failure.
asection *_zorv_elf_make_dynamic_reloc_section(asection *sec, zorv *dynobj, unsigned int align,
                                               zorv *file, bool is_rela);
// Whether references to `h` bind within the output; with `local_protected`
// set it is the test for calls.
bool _zorv_elf_symbol_refs_local_p(elf_link_hash_entry *h, zorv_link_info *info,
                                   bool local_protected);
// Gives the entry a dynamic index (unless it has one or must stay local).
bool zorv_elf_link_record_dynamic_symbol(zorv_link_info *info, elf_link_hash_entry *h);
// Defines a hidden linker-made symbol at the start of `sec`; null on failure.
elf_link_hash_entry *_zorv_elf_define_linker_symbol(zorv *file, zorv_link_info *info, asection *sec,
                                                    const char *name);
// The generic PLT and copy-relocation sections of a dynamic link.
bool _zorv_elf_create_target_dynamic_sections(zorv *dynobj, zorv_link_info *info);
// ".rela.ifunc" for position-independent output, else ".iplt", ".rela.iplt"
// and ".igot.plt"; once per link.
bool _zorv_elf_create_ifunc_sections(zorv *dynobj, zorv_link_info *info);
// Sizes the PLT, GOT and dynamic relocations of one indirect function.
bool _zorv_elf_allocate_ifunc_dyn_relocs(zorv_link_info *info, elf_link_hash_entry *h,
                                         elf_dyn_relocs **head, unsigned int plt_entry_size,
                                         unsigned int plt_header_size, unsigned int got_entry_size,
                                         bool avoid_plt);
bool _zorv_elf_add_dynamic_entry(zorv_link_info *info, int64_t tag, uint64_t value);
bool _zorv_elf_add_dynamic_tags(zorv *output, zorv_link_info *info, bool need_dynamic_reloc);
// Moves a copy-relocated variable into `dynbss`.
bool _zorv_elf_adjust_dynamic_copy(zorv_link_info *info, elf_link_hash_entry *h, asection *dynbss);
// The input section of the entry's first dynamic relocation in a read-only
// output section; null when none.
asection *_zorv_elf_find_readonly_dynreloc(elf_link_hash_entry *h);

// Core files: a "<name>/<thread>" section over part of a note, a bounded
// copy into the file's memory, and a note appended to a growing buffer.
bool _zorv_elfcore_make_pseudo_section(zorv *zfile, const char *name, size_t size,
                                       file_ptr filepos);
char *_zorv_elfcore_strndup(zorv *zfile, const char *start, size_t max);
char *zorv_elfcore_append_note(zorv *zfile, char *buf, int *bufsiz, const char *name, int type,
                               const void *input, int size);
