// Call-frame information in the link: .eh_frame editing and .eh_frame_hdr.
//
// Compilers describe how to unwind each function in ".eh_frame": a sequence
// of CIEs (common information: code and data alignment, the return-address
// column, pointer encodings, a personality routine, initial instructions)
// and FDEs (one per function: its code range, optional LSDA pointer and
// call-frame instructions), in the DWARF call-frame format with the
// pointer encodings (DW_EH_PE_*) of the exception-handling variant.
//
// The linker parses every input .eh_frame into a table of entries, drops
// the FDEs of code that was removed (garbage collection, discarded COMDAT
// copies, zero-length ranges), shares identical CIEs across all inputs,
// turns absolute pointers into PC-relative ones where a position-
// independent output would otherwise need run-time relocations, and gives
// every kept entry its new offset. When the output section is written the
// entries are moved and patched, and every kept FDE's code range goes into
// the ".eh_frame_hdr" search table that unwinders binary-search instead of
// walking .eh_frame.
#pragma once

#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink.h"

struct eh_frame_cie;

// DW_EH_PE_* pointer encodings.
enum : unsigned char {
  DW_EH_PE_absptr = 0x00,
  DW_EH_PE_uleb128 = 0x01,
  DW_EH_PE_udata2 = 0x02,
  DW_EH_PE_udata4 = 0x03,
  DW_EH_PE_udata8 = 0x04,
  DW_EH_PE_signed = 0x08,
  DW_EH_PE_sdata2 = 0x0a,
  DW_EH_PE_sdata4 = 0x0b,
  DW_EH_PE_sdata8 = 0x0c,
  DW_EH_PE_pcrel = 0x10,
  DW_EH_PE_textrel = 0x20,
  DW_EH_PE_datarel = 0x30,
  DW_EH_PE_funcrel = 0x40,
  DW_EH_PE_aligned = 0x50,
  DW_EH_PE_indirect = 0x80,
  DW_EH_PE_omit = 0xff,
};

// One CIE, FDE or terminator of a scanned input .eh_frame.
struct eh_cie_fde_record {
  // FDE: the record of its CIE (null once dropped as a zero-range FDE).
  // CIE: its parsed CIE while scanned (null in relocatable links), the
  // section holding it once kept, the CIE it was merged with once merged.
  union {
    eh_cie_fde_record *fde_cie;
    eh_frame_cie *parsed;
    asection *section;
    eh_cie_fde_record *merged_with;
  } cie_link;
  union {
    eh_cie_fde_record *next_fde; // FDE: the next FDE of the same code section
    struct {
      unsigned gc_marked : 1;
      unsigned lsda_to_pcrel : 1;
      unsigned personality_to_pcrel : 1;
      unsigned personality_is_pcrel : 1;
      unsigned personality_align8 : 1;
      unsigned adds_fde_enc : 1;
      unsigned merged : 1;
      unsigned aug_letters_len : 3; // augmentation string with its NUL, mod 8
      unsigned aug_bytes_len : 5;   // bytes from the string's end to the augmentation data, mod 32
      unsigned personality_pos : 8; // personality pointer, from the version byte
    } cie;
  } u;
  uint32_t first_reloc; // index of the first relocation at or after the entry
  uint32_t size;        // with the length word, less trailing DW_CFA_nop padding
  uint32_t offset;      // in the input section
  uint32_t out_offset;  // in the edited section
  unsigned char fde_enc;
  unsigned char lsda_enc;
  unsigned char lsda_pos; // LSDA pointer, from the initial-location field
  unsigned cie : 1;
  unsigned removed : 1;
  unsigned adds_aug_length : 1;
  unsigned to_pcrel : 1;
  // Null, or: [0] the number of DW_CFA_set_loc instructions, then each one's
  // operand offset from the initial-location field.
  uint32_t *setloc_list;
};

// The parse of one input .eh_frame (the section's sec_info).
struct eh_frame_sec_info {
  uint32_t entry_count; // the terminator included
  bool edited;          // new offsets given; later edits leave it alone
  eh_frame_cie *parsed_cies;
  eh_cie_fde_record *records;
};

// The personality of a CIE: while scanning, the index of its relocation;
// from merging on the global symbol or a file's local symbol.
union eh_frame_personality {
  uint64_t reloc_index;
  elf_link_hash_entry *h;
  struct {
    uint32_t file_id;
    uint32_t index;
  } local;
};

// A parsed CIE: what decides whether two CIEs can be shared.
struct eh_frame_cie {
  uint32_t length;
  uint32_t hash;
  unsigned char version;
  bool personality_is_local;
  char aug_string[20];
  uint64_t code_factor;
  int64_t data_factor;
  uint64_t return_column;
  uint64_t aug_length;
  eh_frame_personality personality;
  eh_cie_fde_record *cie_record;
  unsigned char per_enc;
  unsigned char lsda_enc;
  unsigned char fde_enc;
  unsigned char insns_length; // saturates at 255: longer ones are never shared
  bool lsda_may_be_pcrel;
  unsigned char insns_head[50];
};

// The back end's hook that names the section a relocation keeps alive.
using elf_gc_mark_hook_fn = asection *(*)(asection *sec, zorv_link_info *info,
                                          Elf_Internal_Rela *rel, elf_link_hash_entry *h,
                                          Elf_Internal_Sym *sym);

// ---------------------------------------------------------------------------
// .eh_frame parsing and editing

// Parses one input .eh_frame; a failure is reported and leaves the section
// unedited (and the link without a search table).
void _zorv_elf_scan_eh_frame(zorv *zfile, zorv_link_info *info, asection *sec,
                             elf_reloc_cursor *cursor);
// Marks what the FDEs of code section `sec` reach (their CIEs' personality
// routines and LSDAs).
bool _zorv_elf_gc_mark_section_fdes(zorv_link_info *info, asection *sec, asection *eh_frame,
                                    elf_gc_mark_hook_fn hook, elf_reloc_cursor *cursor);
// Decides which entries stay and their new offsets; true when anything
// moved or the size changed.
bool _zorv_elf_edit_eh_frame(zorv *zfile, zorv_link_info *info, asection *sec,
                             elf_deleted_test deleted, elf_reloc_cursor *cursor);
// Link-hash traversal: moves a global symbol defined in an edited .eh_frame.
bool eh_frame_adjust_global_symbol(elf_link_hash_entry *h, void *data);
// How far a symbol at input offset `offset` of an edited .eh_frame moves.
int64_t eh_frame_symbol_delta(zorv_vma offset, asection *sec);

// Back-end defaults.
unsigned int _zorv_elf_default_eh_frame_address_size(zorv *zfile, const asection *sec);
bool _zorv_elf_default_can_make_relative(zorv *input, zorv_link_info *info, asection *eh_frame);
unsigned char _zorv_elf_default_encode_eh_address(zorv *output, zorv_link_info *info,
                                                  asection *osec, zorv_vma offset,
                                                  asection *loc_sec, zorv_vma loc_offset,
                                                  zorv_vma *encoded);

// ---------------------------------------------------------------------------
// Writing the edited .eh_frame

// The output offset of an input offset of `sec`: all ones for a removed
// entry, all ones but the lowest bit for a field that needs no run-time
// relocation any more.
zorv_vma _zorv_elf_eh_frame_section_offset(zorv *output, zorv_link_info *info, asection *sec,
                                           zorv_vma offset);
bool _zorv_elf_write_eh_frame(zorv *zfile, zorv_link_info *info, asection *sec,
                              zorv_byte *contents);

// ---------------------------------------------------------------------------
// .eh_frame_hdr

// Before allocation: keeps the linker-made .eh_frame_hdr and defines
// __GNU_EH_FRAME_HDR, or drops it when there is nothing to index.
bool _zorv_elf_keep_or_drop_eh_frame_hdr(zorv_link_info *info);
// End of the discard pass; true when the section was sized.
bool _zorv_elf_size_eh_frame_hdr(zorv_link_info *info);
// After every input section is written.
bool _zorv_elf_write_eh_frame_hdr(zorv *output, zorv_link_info *info);
bool _zorv_elf_has_eh_frame_content(zorv_link_info *info);
bool _zorv_elf_has_eh_frame_entry_sections(zorv_link_info *info);

// The compact form: the .eh_frame_entry sections of the inputs, sorted by
// their code, follow an 8-byte header.
bool _zorv_elf_attach_eh_frame_entry(zorv_link_info *info, asection *sec, elf_reloc_cursor *cursor);
bool _zorv_elf_finish_eh_frame_entries(zorv_link_info *info);
bool _zorv_elf_fixup_eh_frame_hdr(zorv_link_info *info);
bool _zorv_elf_write_eh_frame_entry(zorv *output, zorv_link_info *info, asection *sec,
                                    zorv_byte *contents);
