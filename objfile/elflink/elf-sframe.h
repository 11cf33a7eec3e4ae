// Merging the .sframe sections of a link.
//
// Each input ".sframe" holds SFrame stack-trace data: one function
// descriptor entry (FDE) per function and the frame row entries (FREs) that
// say where the CFA, return address and frame pointer are. The output holds
// one merged section: FDEs of functions whose code was discarded are
// dropped, every kept FDE's start is rebased to the output section and the
// SFrame encoder writes the result with the FDEs sorted by start.
//
// The discard pass reads each input (recording which relocation fills which
// FDE's start field and which FDEs describe discarded code), the final link
// merges each relocated input into one encoder, and the merged image is
// written at the end of the final link.
#pragma once

#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-relocate.h"
#include "sframe/sframe.h"

// Per FDE of an input section.
struct sframe_func_info {
  uint8_t discarded;     // nonzero: the FDE is dropped
  uint32_t reloc_offset; // offset of the relocation filling the FDE's start field
  uint32_t reloc_index;  // its index in the section's relocation cursor
};

// Per input .sframe section, from the input's arena, hung on sec_info.
struct sframe_sec_info {
  sframe_decoder_ctx *decoder;
  uint32_t fde_count;
  sframe_func_info *func_info;
};

bool _zorv_elf_sframe_record_relocs(zorv *input, asection *section, sframe_sec_info *record,
                                    elf_reloc_cursor *cursor);
// Whether the output has a .sframe section fed by an input larger than a
// bare SFrame header.
bool _zorv_elf_sframe_inputs_have_data(zorv_link_info *info);
