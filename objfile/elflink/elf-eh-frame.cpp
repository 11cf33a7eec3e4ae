// .eh_frame parsing, editing and writing, and the .eh_frame_hdr search table.
//
// Each input .eh_frame is scanned once into a table of its entries; an
// input that cannot be understood is copied to the output as it is and only
// costs the link its search table. Editing decides which FDEs survive (the
// code they describe must still be in the link), shares identical CIEs
// through a hash table keyed on everything that matters to an unwinder, and
// lays out the survivors. Writing moves the entries in the relocated
// contents, fixes lengths and CIE pointers, turns absolute pointers into
// PC-relative ones where that was decided, and records each FDE's code range
// for .eh_frame_hdr, whose sorted table lets an unwinder find the FDE of an
// address by binary search.
#include "objfile/elflink/elf-eh-frame.h"
#include "objfile/elflink/elflink-dynamic.h"
#include "objfile/elflink/elflink-gc.h"

#include "objfile/core/zorv.h"
#include "objfile/elf/elf-defs.h"
#include "utility/checked_alloc.h"
#include "utility/hashtab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned char dw_cfa_nop = 0x00;
constexpr unsigned char dw_cfa_set_loc = 0x01;
// Value of `eh_frame_hdr_type` that selects the compact search table. Other non-zero values get
// the sorted table with two words per FDE.
constexpr unsigned compact_eh_hdr = 2;
// Longest augmentation string accepted, the NUL not counted. scan_entries copies the NUL as well,
// so `aug_string` has to hold at least 20 bytes.
constexpr size_t max_aug_chars = 19;
constexpr unsigned max_fde_encoding_warnings = 10;

// Removed entries map to all ones; fields that need no run-time relocation
// any more to all ones but the last bit.
constexpr zorv_vma offset_removed = ~zorv_vma(0);
// Both markers are returned by _zorv_elf_eh_frame_section_offset in place of an offset, so its
// callers must compare against them before they use the result as a position.
constexpr zorv_vma offset_no_reloc = ~zorv_vma(1);

// The process-wide count of "FDE encoding ... prevents" warnings.
unsigned fde_encoding_warnings = 0;

elf_link_hash_table *eh_htab(zorv_link_info *info) {
  return elf_hash_table(info);
}

// The back end's answer wins; without a hook it is 8 for 64-bit ELF files and 4 for others. An
// answer of 0 makes the scan refuse the section.
unsigned int eh_pointer_size(zorv *zfile, const asection *sec) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  return bed->eh_frame_address_size != nullptr
             ? bed->eh_frame_address_size(zfile, sec)
             : _zorv_elf_default_eh_frame_address_size(zfile, sec);
}

// Asked in position-independent links before absolute code or personality pointers are turned into
// PC-relative ones. Without a hook the default says yes.
bool can_make_relative(zorv *zfile, zorv_link_info *info, asection *sec) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  return bed->can_make_relative_eh_frame != nullptr
             ? bed->can_make_relative_eh_frame(zfile, info, sec)
             : _zorv_elf_default_can_make_relative(zfile, info, sec);
}

// The fallback is the general default, not the back end's `can_make_relative_eh_frame` hook. A
// back end that restricts code pointers but leaves this hook empty still has its LSDA pointers
// converted.
bool can_make_lsda_relative(zorv *zfile, zorv_link_info *info, asection *sec) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  return bed->can_make_lsda_relative_eh_frame != nullptr
             ? bed->can_make_lsda_relative_eh_frame(zfile, info, sec)
             : _zorv_elf_default_can_make_relative(zfile, info, sec);
}

// The bytes a pointer of this encoding takes; 0 for omitted and for
// variable-length formats.
unsigned int encoding_width(unsigned char encoding, unsigned int ptr_size) {
  // Catches DW_EH_PE_omit as well as the two applications that have both bits set: 0xff & 0x60 is
  // 0x60, so an omitted pointer has width 0. The aligned application (0x50) passes on and is sized
  // by its low bits.
  if ((encoding & 0x60) == 0x60) return 0;
  // The signed bit is masked away, so sdata4 (0x0b) and udata4 (0x03) both give 4. Both LEB128
  // formats end up as 1 and take the default branch.
  switch (encoding & 7) {
  case DW_EH_PE_absptr:
    return ptr_size;
  case DW_EH_PE_udata2:
    return 2;
  case DW_EH_PE_udata4:
    return 4;
  case DW_EH_PE_udata8:
    return 8;
  default:
    return 0;
  }
}

// Drops the format bits and the indirect bit. DW_EH_PE_omit comes out as 0x70, which equals none
// of the applications tested in this file, so an omitted pointer is not mistaken for an absolute
// one.
unsigned char application(unsigned char encoding) {
  return encoding & 0x70;
}

bool is_signed_encoding(unsigned char encoding) {
  return (encoding & DW_EH_PE_signed) != 0;
}

// The PC-relative form of an encoding whose application is absptr.
unsigned char make_pc_relative(unsigned char encoding, unsigned int ptr_size) {
  // A bare absptr names no size, and a distance can be negative, so a signed format of pointer
  // size is put in. With 8-byte pointers 0x00 becomes 0x1c, and an indirect 0x80 becomes 0x9c. An
  // explicit format is kept, as in 0x03 to 0x13. The width stays the same either way, which is
  // what allows pointers to be converted in place.
  if ((encoding & 0x7f) == 0) {
    switch (ptr_size) {
    case 2:
      encoding |= DW_EH_PE_sdata2;
      break;
    case 4:
      encoding |= DW_EH_PE_sdata4;
      break;
    case 8:
      encoding |= DW_EH_PE_sdata8;
      break;
    default:
      break;
    }
  }
  return (encoding & ~0x70) | DW_EH_PE_pcrel;
}

// Signed values are extended to the full address width, because callers add them to addresses: a
// 4-byte 0xfffffff0 is read as -16, not as 4294967280. At width 8 there is nothing to extend.
// Other widths assert, so callers have to rule out a width of 0 from encoding_width first.
zorv_vma eh_read_encoded_value(zorv *zfile, const zorv_byte *p, unsigned int width,
                               bool is_signed) {
  switch (width) {
  case 8:
    return zorv_get_64(zfile, p);
  case 4:
    return is_signed ? zorv_vma(int64_t(int32_t(uint32_t(zorv_get_32(zfile, p)))))
                     : zorv_get_32(zfile, p);
  case 2:
    return is_signed ? zorv_vma(int64_t(int16_t(uint16_t(zorv_get_16(zfile, p)))))
                     : zorv_get_16(zfile, p);
  default:
    ZORV_ASSERT_FAIL();
    return 0;
  }
}

// Stores the low `width` bytes of the value. A negative distance that fits the width reads back
// unchanged through the sign extension in eh_read_encoded_value.
void eh_write_encoded_value(zorv *zfile, zorv_byte *p, unsigned int width, zorv_vma value) {
  switch (width) {
  case 8:
    zorv_put_64(zfile, value, p);
    break;
  case 4:
    zorv_put_32(zfile, value, p);
    break;
  case 2:
    zorv_put_16(zfile, value, p);
    break;
  default:
    ZORV_ASSERT_FAIL();
    break;
  }
}

// LEB128 numbers that must end before `end`.
bool eh_read_uleb128(const zorv_byte **p, const zorv_byte *end, uint64_t *value) {
  uint64_t result = 0;
  unsigned shift = 0;
  while (*p < end) {
    zorv_byte b = *(*p)++;
    // Shifting by 64 or more is undefined, so surplus groups are dropped. Their bytes are still
    // consumed, which leaves the cursor behind the number however long its encoding is.
    if (shift < 64) result |= uint64_t(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

bool eh_read_sleb128(const zorv_byte **p, const zorv_byte *end, int64_t *value) {
  uint64_t result = 0;
  unsigned shift = 0;
  while (*p < end) {
    zorv_byte b = *(*p)++;
    if (shift < 64) result |= uint64_t(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) {
      // Bit 0x40 of the last byte is the sign. The single byte 0x78 leaves 120 with a shift of 7,
      // and setting the bits from 7 upwards makes it -8, a usual data alignment factor. Once the
      // shift has reached 64 there are no higher bits left to fill.
      if (shift < 64 && (b & 0x40) != 0) result |= ~uint64_t(0) << shift;
      *value = int64_t(result);
      return true;
    }
  }
  return false;
}

// Serves signed and unsigned numbers alike, since just the continuation bit decides where a number
// ends.
bool skip_leb128(const zorv_byte **p, const zorv_byte *end) {
  while (*p < end)
    if ((*(*p)++ & 0x80) == 0) return true;
  return false;
}

// Compares the count with what is left instead of advancing first, so a huge length taken from the
// input cannot wrap the pointer. It relies on `*p` being at or before `end`. A failed call leaves
// the cursor where it was.
bool skip_bytes(const zorv_byte **p, const zorv_byte *end, uint64_t count) {
  if (uint64_t(end - *p) < count) return false;
  *p += count;
  return true;
}

// Steps over one call-frame instruction; false when it is unknown or its
// operands run past `end`.
bool eh_cfa_skip_op(const zorv_byte **p, const zorv_byte *end, unsigned int setloc_width) {
  if (*p >= end) return false;
  zorv_byte op = *(*p)++;
  // From 0x40 upwards the low six bits are an operand packed into the opcode byte, so just the top
  // two bits pick the case. For example 0x8e becomes 0x80, the offset instruction, which has one
  // LEB128 number behind it.
  if (op >= 0x40) op &= 0xc0;
  uint64_t length = 0;
  switch (op) {
  case 0x00: // nop
  case 0x0a: // remember_state
  case 0x0b: // restore_state
  case 0x2c:
  case 0x2d: // GNU_window_save
  case 0x40: // advance_loc
  case 0xc0: // restore
    return true;
  case 0x06: // restore_extended
  case 0x07: // undefined
  case 0x08: // same_value
  case 0x0d: // def_cfa_register
  case 0x0e: // def_cfa_offset
  case 0x13: // def_cfa_offset_sf
  case 0x2e: // GNU_args_size
  case 0x80: // offset
    return skip_leb128(p, end);
  case 0x05: // offset_extended
  case 0x09: // register
  case 0x0c: // def_cfa
  case 0x11: // offset_extended_sf
  case 0x12: // def_cfa_sf
  case 0x14: // val_offset
  case 0x15: // val_offset_sf
  case 0x2f: // GNU_negative_offset_extended
    return skip_leb128(p, end) && skip_leb128(p, end);
  // The expression is a block with its byte length in front, so it can be stepped over without
  // being understood.
  case 0x0f: // def_cfa_expression
    return eh_read_uleb128(p, end, &length) && skip_bytes(p, end, length);
  case 0x10: // expression
  case 0x16: // val_expression
    return skip_leb128(p, end) && eh_read_uleb128(p, end, &length) && skip_bytes(p, end, length);
  // The operand is a code address in the pointer encoding of the CIE, which is why its width has
  // to come from the caller.
  case 0x01: // set_loc
    return skip_bytes(p, end, setloc_width);
  case 0x02: // advance_loc1
    return skip_bytes(p, end, 1);
  case 0x03: // advance_loc2
    return skip_bytes(p, end, 2);
  case 0x04: // advance_loc4
    return skip_bytes(p, end, 4);
  case 0x1d: // advance_loc8
    return skip_bytes(p, end, 8);
  // The operand size of an unknown instruction cannot be told, so nothing behind it can be
  // located. The failure goes up through eh_cfa_trim_padding and ends the scan of the section.
  default:
    return false;
  }
}

// The end of the last instruction that is not a DW_CFA_nop (what follows is
// padding), counting DW_CFA_set_loc; null when an instruction is bad.
const zorv_byte *eh_cfa_trim_padding(const zorv_byte *p, const zorv_byte *end,
                                     unsigned int setloc_width, uint32_t *setloc_count) {
  // Starting at `p` makes a program of nothing but nops trim to length zero. For the bytes 0c 07
  // 08 00 00 the result points behind 08, leaving two bytes of padding.
  const zorv_byte *last = p;
  while (p < end) {
    // A nop moves the cursor but not `last`, so nops between real instructions are kept and just
    // the trailing run is cut. A zero operand is not taken for a nop, because eh_cfa_skip_op
    // consumes operands together with their opcode.
    if (*p == dw_cfa_nop) {
      ++p;
      continue;
    }
    if (*p == dw_cfa_set_loc) ++*setloc_count;
    if (!eh_cfa_skip_op(&p, end, setloc_width)) return nullptr;
    last = p;
  }
  return last;
}

// The entry of `sec_info` whose input bytes hold `offset`; null when none.
eh_cie_fde_record *find_entry(eh_frame_sec_info *sec_info, zorv_vma offset) {
  // Works because scan_entries fills the records in ascending input order without overlap. Sizes
  // no longer include trailing nops, so an offset inside trimmed padding belongs to no entry and
  // gives null.
  uint32_t lo = 0, hi = sec_info->entry_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    eh_cie_fde_record *ent = &sec_info->records[mid];
    if (offset < ent->offset)
      hi = mid;
    else if (offset >= zorv_vma(ent->offset) + ent->size)
      lo = mid + 1;
    else
      return ent;
  }
  return nullptr;
}

// The last entry that starts at or before `offset`; null when none.
eh_cie_fde_record *find_entry_at_or_before(eh_frame_sec_info *sec_info, zorv_vma offset) {
  // The search ends with `lo` at the first entry that starts after `offset`. With entries at 0, 24
  // and 64, offset 60 ends with `lo` at 2 and yields the entry at 24.
  uint32_t lo = 0, hi = sec_info->entry_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (sec_info->records[mid].offset <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == 0 ? nullptr : &sec_info->records[lo - 1];
}

// The type has to be tested before the cast, since `sec_info` holds other things for other section
// types; for a .eh_frame_entry section it is the code section. Null also covers sections whose
// scan failed, which the callers then treat as unedited.
eh_frame_sec_info *eh_info_of(const asection *sec) {
  if (sec->sec_info_type != SEC_INFO_TYPE_EH_FRAME) return nullptr;
  elf_section_data *esd = elf_section_data_of(sec);
  return esd != nullptr ? static_cast<eh_frame_sec_info *>(esd->sec_info) : nullptr;
}

// A CIE or FDE has at least a length word and an id word, and trimming stops at its first
// instruction, so no such entry can shrink to 4 bytes.
bool is_terminator(const eh_cie_fde_record *ent) {
  return ent->size == 4;
}

// The growth of a CIE or FDE when it is written.
uint32_t entry_growth(const eh_cie_fde_record *ent) {
  // Either flag puts one letter into the string and one byte into the augmentation data. An empty
  // string that becomes "zR" therefore costs 4 bytes: two letters, the data length and the
  // encoding. The FDE counterpart is a single length byte.
  if (ent->cie) return 2 * (ent->adds_aug_length + ent->u.cie.adds_fde_enc);
  return ent->adds_aug_length;
}

// How far bytes at `in_entry` inside a kept entry move because of inserted
// augmentation bytes.
uint32_t insertion_shift(const eh_cie_fde_record *ent, zorv_vma in_entry, unsigned ptr_size) {
  if (ent->cie) {
    // Follows the two gaps that rewrite_cie opens. The 9 stands for the length word, the id word
    // and the version byte in front of the string. Bytes past the string move by the inserted
    // letters, and bytes past the augmentation data length move by the inserted data as well. If
    // "zP" gains an 'R', `extra` is 1 and the personality pointer moves by 2.
    unsigned extra = ent->adds_aug_length + ent->u.cie.adds_fde_enc;
    if (extra == 0) return 0;
    uint32_t shift = 0;
    if (in_entry > 9u + ent->u.cie.aug_letters_len) shift += extra;
    if (in_entry > 9u + ent->u.cie.aug_letters_len + ent->u.cie.aug_bytes_len) shift += extra;
    return shift;
  }
  if (!ent->adds_aug_length) return 0;
  // The new length byte goes in behind the start and range fields, which end at 8 + 2 * width.
  // With 8-byte pointers that is 24, so a DW_CFA_set_loc operand at 25 moves to 26 while both code
  // fields stay.
  unsigned width = encoding_width(ent->fde_enc, ptr_size);
  if (width == 0) width = 8;
  return in_entry >= 13 && in_entry > 8 + 2 * zorv_vma(width) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Scanning

// The state of one scan: the cursor and the checks on relocations.
struct scan_state {
  // Belongs to the caller. During a scan its `rel` moves forward only, in step with the bytes
  // being parsed.
  elf_reloc_cursor *cursor;
  const zorv_byte *base;

  zorv_vma at(const zorv_byte *p) const { return zorv_vma(p - base); }
  // Looks at the current relocation alone, so the earlier ones must have been passed by no_relocs
  // or skip_relocs before the answer means anything.
  bool has_reloc_at(zorv_vma offset) const {
    return cursor->rel < cursor->relend && cursor->rel->r_offset == offset;
  }
  // Every relocation before `offset` must be a null one.
  bool no_relocs(zorv_vma offset) {
    // Called after a field has been read as plain data. A relocation on such a field would change
    // the value later, so the parse could not be trusted and the scan has to fail. Relocations at
    // `offset` itself are left for the next field.
    for (; cursor->rel < cursor->relend && cursor->rel->r_offset < offset; ++cursor->rel)
      if (cursor->rel->r_info != 0) return false;
    return true;
  }
  // For ranges where relocations are expected, such as pointers and FDE instructions.
  void skip_relocs(zorv_vma offset) {
    while (cursor->rel < cursor->relend && cursor->rel->r_offset < offset)
      ++cursor->rel;
  }
};

// An FDE whose code section is known: chained on that section once the
// scan succeeded.
struct pending_fde {
  asection *code;
  eh_cie_fde_record *fde;
};

// Counts the entries; 0 when the layout is broken.
bool count_entries(const zorv_byte *p, const zorv_byte *end, zorv *zfile, uint32_t *entries,
                   uint32_t *cies) {
  *entries = 0;
  *cies = 0;
  while (p < end) {
    if (end - p < 4) return false;
    uint32_t length = uint32_t(zorv_get_32(zfile, p));
    // This length announces the 64-bit DWARF format, which has a longer header. Nothing here
    // handles it, so the section is refused.
    if (length == 0xffffffff) return false;
    ++*entries;
    // A terminator counts as an entry and ends the walk, as it does in scan_entries; the two must
    // agree on the total. What lies behind it is checked there.
    if (length == 0) break;
    // The length has to cover the id word at least. The overrun test subtracts instead of adding,
    // so a large length cannot wrap.
    if (length < 4 || uint64_t(end - p - 4) < length) return false;
    // An id word of zero marks a CIE. The total sizes the array that scan_entries fills.
    if (zorv_get_32(zfile, p + 4) == 0) ++*cies;
    p += 4 + uint64_t(length);
  }
  return true;
}

// Makes one forward pass in which the byte pointer and the relocation cursor advance together.
// Everything not understood returns false at once, and the caller then abandons the whole table,
// so half-filled records do no harm. Records and CIEs have to arrive zeroed, since flags are set
// here but not cleared. FDEs are reported through `pending` and not chained here.
bool scan_entries(zorv *zfile, zorv_link_info *info, asection *sec, elf_reloc_cursor *cursor,
                  const zorv_byte *contents, unsigned ptr_size, eh_frame_sec_info *sec_info,
                  eh_frame_cie *cies, uint32_t cie_capacity, std::vector<pending_fde> *pending) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const zorv_byte *end = contents + sec->size;
  const zorv_byte *p = contents;
  scan_state st{cursor, contents};
  bool relocatable = zorv_link_relocatable(info);
  bool pic = zorv_link_pic(info);
  uint32_t count = 0, cie_count = 0;
  // In such a section the code fields already hold their values. There is no relocation to name
  // the code section, so its FDEs are not chained to one, and editing judges them by their range
  // field.
  bool linker_made_without_relocs =
      (sec->flags & SEC_LINKER_CREATED) != 0 && cursor->rels == cursor->relend;
  // The checks below walk the relocations in offset order; out of order,
  // one could land unseen inside a field that is read here and rewritten
  // when the section is written.
  for (const Elf_Internal_Rela *r = cursor->rels; r != nullptr && r + 1 < cursor->relend; ++r)
    if (r[1].r_offset < r->r_offset) return false;

  while (p < end) {
    // The record array was sized by count_entries; this keeps the second walk inside it.
    if (count >= sec_info->entry_count) return false;
    eh_cie_fde_record *ent = &sec_info->records[count];
    if (end - p < 4) return false;
    uint32_t length = uint32_t(zorv_get_32(zfile, p));
    if (length == 0xffffffff || uint64_t(end - p - 4) < length) return false;
    // 32 bits are enough because _zorv_elf_scan_eh_frame refuses larger sections.
    ent->offset = uint32_t(p - contents);
    ent->size = 4 + length;
    // Marking and editing restart the cursor from this index. It is the first relocation of this
    // entry because the previous one ended by passing all relocations before its own end.
    ent->first_reloc = uint32_t(cursor->rel - cursor->rels);

    if (length == 0) {
      // The terminator: nothing but zero words may follow.
      for (const zorv_byte *q = p + 4; end - q >= 4; q += 4)
        if (zorv_get_32(zfile, q) != 0) return false;
      // A relocation behind the terminator would have no entry to belong to.
      if (!st.no_relocs(sec->size)) return false;
      ent->removed = 1;
      ++count;
      break;
    }
    if (length < 4) return false;
    const zorv_byte *entry_end = p + 4 + length;
    const zorv_byte *q = p + 4;
    uint32_t id = uint32_t(zorv_get_32(zfile, q));
    q += 4;

    eh_frame_cie *cie = nullptr;
    eh_cie_fde_record *cie_rec = nullptr;
    const zorv_byte *insns;
    unsigned fde_width;

    if (id == 0) {
      if (cie_count >= cie_capacity) return false;
      cie = &cies[cie_count++];
      cie_rec = ent;
      ent->cie = 1;
      cie->cie_record = ent;
      cie->length = length;
      const zorv_byte *version_at = q;
      if (q >= entry_end) return false;
      cie->version = *q++;
      if (cie->version != 1 && cie->version != 3 && cie->version != 4) return false;
      // Bounding the search by the entry keeps an unterminated string from being read past its
      // end.
      const zorv_byte *nul = static_cast<const zorv_byte *>(memchr(q, 0, size_t(entry_end - q)));
      if (nul == nullptr || size_t(nul - q) > max_aug_chars) return false;
      memcpy(cie->aug_string, q, size_t(nul - q) + 1);
      // The count includes the NUL, so "zR" gives 3. It is kept modulo 8, and rewrite_cie compares
      // it under the same mask.
      ent->u.cie.aug_letters_len = unsigned(nul - q + 1) & 7;
      q = nul + 1;
      const zorv_byte *string_end = q;
      if (!st.no_relocs(st.at(q))) return false;
      const char *aug = cie->aug_string;
      bool eh_aug = aug[0] == 'e' && aug[1] == 'h';
      // The old "eh" augmentation puts a pointer-sized field straight behind the string. It may be
      // relocated, so its relocations are skipped, not refused.
      if (eh_aug) {
        if (!skip_bytes(&q, entry_end, ptr_size)) return false;
        st.skip_relocs(st.at(q));
      }
      if (cie->version >= 4) {
        // Version 4 adds an address size and a segment selector size. Other values would change
        // the shape of the FDE fields, so just the expected pointer size with no selector is
        // accepted.
        if (entry_end - q < 2 || q[0] != ptr_size || q[1] != 0) return false;
        q += 2;
      }
      if (!eh_read_uleb128(&q, entry_end, &cie->code_factor)) return false;
      if (!eh_read_sleb128(&q, entry_end, &cie->data_factor)) return false;
      // Version 1 stores the return address register in one byte; the later versions use a ULEB128
      // number.
      if (cie->version == 1) {
        if (q >= entry_end) return false;
        cie->return_column = *q++;
      } else if (!eh_read_uleb128(&q, entry_end, &cie->return_column)) {
        return false;
      }
      if (!st.no_relocs(st.at(q))) return false;

      // Omit means that the letter was absent. The position-independent decisions below need to
      // tell that apart from an explicit absolute encoding.
      cie->per_enc = cie->lsda_enc = cie->fde_enc = DW_EH_PE_omit;
      if (!eh_aug) {
        if (aug[0] == 'z') {
          ++aug;
          if (!eh_read_uleb128(&q, entry_end, &cie->aug_length)) return false;
          if (!st.no_relocs(st.at(q))) return false;
        }
        // The distance from the end of the string to the augmentation data, modulo 32. A version 1
        // CIE "zR" with one-byte factors gives 4: two factors, the return column and the data
        // length. insertion_shift and rewrite_cie find the data with it.
        ent->u.cie.aug_bytes_len = unsigned(q - string_end) & 31;
        for (; *aug != '\0'; ++aug) {
          // Letters and data bytes run in the same order, and the size of one item decides where
          // the next begins. An unknown letter therefore makes the rest unreadable.
          switch (*aug) {
          case 'L':
            if (q >= entry_end) return false;
            cie->lsda_enc = *q++;
            // The pointers that use this encoding are rewritten in place later, so they need a
            // fixed width. The encoding byte itself must not be relocated either.
            if (!st.no_relocs(st.at(q)) || encoding_width(cie->lsda_enc, ptr_size) == 0)
              return false;
            break;
          case 'R':
            if (q >= entry_end) return false;
            cie->fde_enc = *q++;
            if (!st.no_relocs(st.at(q)) || encoding_width(cie->fde_enc, ptr_size) == 0)
              return false;
            break;
          // These two letters have no augmentation data.
          case 'S':
          case 'B':
            break;
          case 'P': {
            if (q >= entry_end) return false;
            cie->per_enc = *q++;
            unsigned width = encoding_width(cie->per_enc, ptr_size);
            if (width == 0) return false;
            if (application(cie->per_enc) == DW_EH_PE_aligned) {
              // Rounds the position, counted from the start of the section, up to a multiple of
              // the width: at 21 with width 8 the padding is 8 - 5 = 3, which leads to 24. For
              // 8-byte pointers the layout must then keep the CIE 8-aligned, or the padding bytes
              // already there would have the wrong count.
              zorv_vma pad = (width - st.at(q) % width) % width;
              if (!skip_bytes(&q, entry_end, pad)) return false;
              if (width == 8) ent->u.cie.personality_align8 = 1;
            }
            if (q - version_at > 255) return false;
            // Counted from the version byte, which is 8 bytes into the entry. This is why the
            // field is later looked for at 8 + personality_pos. The test before it keeps the value
            // within one byte.
            ent->u.cie.personality_pos = unsigned(q - version_at);
            // The pointer has to be relocated, because the symbol of that relocation is what
            // identifies the personality when CIEs are compared.
            if (!st.no_relocs(st.at(q)) || !st.has_reloc_at(st.at(q))) return false;
            cie->personality.reloc_index = uint64_t(cursor->rel - cursor->rels);
            // Several relocations may apply to the same field; all of them are passed so that the
            // next check starts behind it.
            while (st.has_reloc_at(st.at(q)))
              ++cursor->rel;
            if (!skip_bytes(&q, entry_end, width)) return false;
            break;
          }
          default:
            return false;
          }
        }
      } else {
        ent->u.cie.aug_bytes_len = unsigned(q - string_end) & 31;
      }

      // In position-independent output an absolute pointer would need a run-time relocation, while
      // a distance inside the output is fixed at link time. The decision is made for the CIE and
      // inherited by its FDEs.
      if (pic && can_make_relative(zfile, info, sec)) {
        if (application(cie->fde_enc) == DW_EH_PE_absptr) {
          ent->to_pcrel = 1;
        } else if (cie->fde_enc == DW_EH_PE_omit && !eh_aug &&
                   application(cie->per_enc) != DW_EH_PE_aligned) {
          // The old "eh" layout has no room for an 'R' letter and its data.
          ent->u.cie.adds_fde_enc = 1;
          ent->to_pcrel = 1;
          // An 'R' needs a data byte, and the length announced by 'z' is what covers it. An empty
          // string has neither, so it becomes "zR" and the FDEs gain a length byte too.
          if (cie->aug_string[0] == '\0') ent->adds_aug_length = 1;
        }
      }
      // Just a permission so far. The LSDA encoding changes once an FDE of this CIE turns out to
      // have a relocated LSDA pointer.
      if (pic && can_make_lsda_relative(zfile, info, sec) &&
          application(cie->lsda_enc) == DW_EH_PE_absptr)
        cie->lsda_may_be_pcrel = true;
      // Without an 'R' the FDE pointers are absolute. This has to come after the tests above,
      // which treat an absent encoding differently from an explicit absolute one.
      if (cie->fde_enc == DW_EH_PE_omit) cie->fde_enc = DW_EH_PE_absptr;

      insns = q;
      if (!st.no_relocs(st.at(entry_end))) return false;
      // In a relocatable link `parsed` stays null, and find_merged_cie takes that as the sign to
      // keep a used CIE without sharing it.
      if (!relocatable) {
        ent->cie_link.parsed = cie;
        ent->u.cie.personality_is_pcrel = application(cie->per_enc) == DW_EH_PE_pcrel;
      }
      fde_width = encoding_width(cie->fde_enc, ptr_size);
    } else {
      // An FDE: its CIE is an earlier entry of this section.
      if (id > uint64_t(ent->offset) + 4) return false;
      uint32_t cie_offset = ent->offset + 4 - id;
      // CIEs were stored in the order they were met, so their offsets ascend and can be searched.
      // The match must be exact, which also refuses a CIE that comes after its FDE.
      uint32_t lo = 0, hi = cie_count;
      while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (cies[mid].cie_record->offset < cie_offset)
          lo = mid + 1;
        else
          hi = mid;
      }
      if (lo == cie_count || cies[lo].cie_record->offset != cie_offset) return false;
      cie = &cies[lo];
      cie_rec = cie->cie_record;
      ent->cie_link.fde_cie = cie_rec;
      // The CIE declares how FDE pointers are encoded, so its FDEs have to change exactly when it
      // does.
      ent->to_pcrel = cie_rec->to_pcrel;
      ent->adds_aug_length = cie_rec->adds_aug_length;
      if (!st.no_relocs(st.at(q))) return false;
      const zorv_byte *initial_loc = q;

      if (!linker_made_without_relocs) {
        // The relocation on the start address is what ties the FDE to its code. Without it nothing
        // could tell whether that code is still in the link.
        if (!st.has_reloc_at(st.at(q))) return false;
        asection *rsec = _zorv_elf_gc_mark_rsec(info, sec, bed->gc_mark_hook, cursor, nullptr);
        if (rsec != nullptr) {
          // Code in another input file makes the whole scan fail.
          if (rsec->owner != zfile) return false;
          pending->push_back({rsec, ent});
        }
      }

      fde_width = encoding_width(cie->fde_enc, ptr_size);
      // The start address and the range have the same width, and both must lie inside the entry.
      if (fde_width == 0 || uint64_t(entry_end - q) < 2 * uint64_t(fde_width)) return false;
      q += fde_width;
      st.skip_relocs(st.at(q));
      // The range is a plain number here if no relocation will fill it in, and a zero range
      // describes no code.
      if (!st.has_reloc_at(st.at(q)) && eh_read_encoded_value(zfile, q, fde_width, false) == 0) {
        if (info->callbacks != nullptr && info->callbacks->map_printf != nullptr)
          info->callbacks->map_printf("discarding zero address range FDE in %pB(%pA).\n", zfile,
                                      sec);
        // A null CIE link is the mark of a discarded FDE: editing passes over it, so it stays
        // removed, and garbage collection looks for no CIE behind it.
        ent->cie_link.fde_cie = nullptr;
      }
      q += fde_width;

      uint64_t aug_length = 0;
      bool has_z = cie->aug_string[0] == 'z';
      if (has_z && !eh_read_uleb128(&q, entry_end, &aug_length)) return false;
      if (cie->lsda_enc != DW_EH_PE_omit) {
        st.skip_relocs(st.at(q));
        // One relocated LSDA pointer is enough to change the encoding, which lives in the CIE and
        // holds for all its FDEs. FDEs whose pointer is zero are unaffected, since rewrite_fde
        // leaves zero alone.
        if (cie->lsda_may_be_pcrel && st.has_reloc_at(st.at(q))) cie_rec->u.cie.lsda_to_pcrel = 1;
        if (q - initial_loc > 255) return false;
        // Counted from the start address field, 8 bytes into the entry.
        ent->lsda_pos = (unsigned char)(q - initial_loc);
        // Without 'z' there is no length that tells where the LSDA data ends. The rest of the
        // entry is taken as data, which leaves no instructions and so nothing to trim.
        if (!has_z) aug_length = uint64_t(entry_end - q);
      }
      if (!skip_bytes(&q, entry_end, aug_length)) return false;
      insns = q;
      st.skip_relocs(st.at(entry_end));
    }

    // Trailing DW_CFA_nop bytes are padding the layout may drop.
    uint32_t setloc_count = 0;
    const zorv_byte *last = eh_cfa_trim_padding(insns, entry_end, fde_width, &setloc_count);
    if (last == nullptr) return false;
    // The rewriting of DW_CFA_set_loc operands is done for FDEs, so a CIE that contains one cannot
    // be handled.
    if (ent->cie && setloc_count != 0) return false;
    uint32_t padding = uint32_t(entry_end - last);
    ent->size -= padding;
    if (ent->cie) {
      // The trimmed length goes into the comparison, so CIEs that differ in nothing but padding
      // can still be shared.
      cie->length -= padding;
      size_t insns_length = size_t(last - insns);
      // The count saturates at 255 and just the head of the instructions is saved.
      // eh_frame_cie_equal refuses counts beyond that head, so two long programs are not taken as
      // equal because of their first bytes.
      cie->insns_length = (unsigned char)std::min<size_t>(insns_length, 255);
      memcpy(cie->insns_head, insns, std::min<size_t>(insns_length, sizeof cie->insns_head));
    } else if (setloc_count != 0 &&
               (application(cie->fde_enc) == DW_EH_PE_pcrel || ent->to_pcrel)) {
      // Element 0 holds the count; the others hold operand positions relative to the start address
      // field. The list is needed when the operands depend on their own address or are about to,
      // because then moving the entry changes them.
      auto *list = static_cast<uint32_t *>(
          zorv_alloc(zfile, (zorv_size_type(setloc_count) + 1) * sizeof(uint32_t)));
      if (list == nullptr) return false;
      list[0] = setloc_count;
      const zorv_byte *initial_loc = p + 8;
      uint32_t n = 0;
      for (const zorv_byte *r = insns; r < entry_end && n < setloc_count;) {
        // The operand begins one byte behind the opcode.
        if (*r == dw_cfa_set_loc) list[++n] = uint32_t(r + 1 - initial_loc);
        if (!eh_cfa_skip_op(&r, entry_end, fde_width)) break;
      }
      if (n != setloc_count) return false;
      ent->setloc_list = list;
    }

    // Entries start out removed. Editing brings back the FDEs whose code survives, and through
    // them the CIEs they need.
    ent->removed = 1;
    ent->fde_enc = cie->fde_enc;
    ent->lsda_enc = cie->lsda_enc;
    ++count;
    p = entry_end;
  }
  ZORV_ASSERT(count == sec_info->entry_count);
  return count == sec_info->entry_count;
}

// ---------------------------------------------------------------------------
// CIE sharing

uint32_t eh_frame_cie_hash(const void *entry) {
  return static_cast<const eh_frame_cie *>(entry)->hash;
}

// `cie_link` has to hold the section by the time this runs. find_merged_cie stores it there before
// it hashes or compares a CIE.
asection *cie_output_section(const eh_frame_cie *cie) {
  asection *sec = cie->cie_record->cie_link.section;
  return sec != nullptr ? sec->output_section : nullptr;
}

// An FDE reaches its CIE by a distance within one output section, so the output section is part of
// the identity. The "eh" form is not shared, because its extra pointer field is not among the
// values compared. The personality is compared as raw bytes, which relies on the CIE having been
// allocated zeroed.
int eh_frame_cie_equal(const void *a_entry, const void *b_entry) {
  const auto *a = static_cast<const eh_frame_cie *>(a_entry);
  const auto *b = static_cast<const eh_frame_cie *>(b_entry);
  return a->hash == b->hash && a->length == b->length && a->version == b->version &&
         a->personality_is_local == b->personality_is_local &&
         strcmp(a->aug_string, b->aug_string) == 0 && strcmp(a->aug_string, "eh") != 0 &&
         a->code_factor == b->code_factor && a->data_factor == b->data_factor &&
         a->return_column == b->return_column && a->aug_length == b->aug_length &&
         memcmp(&a->personality, &b->personality, sizeof a->personality) == 0 &&
         cie_output_section(a) == cie_output_section(b) && a->per_enc == b->per_enc &&
         a->lsda_enc == b->lsda_enc && a->fde_enc == b->fde_enc &&
         a->insns_length == b->insns_length && a->insns_length <= sizeof a->insns_head &&
         memcmp(a->insns_head, b->insns_head, a->insns_length) == 0;
}

uint32_t hash_piece(const void *bytes, size_t length, uint32_t previous) {
  return lookup2_hash(bytes, uint32_t(length), previous);
}

// Each piece seeds the next one. Whatever is hashed here must also be compared by
// eh_frame_cie_equal, or equal CIEs would land in different places and not be found. The
// personality must be resolved first: before that it holds a relocation index, which says nothing
// across files.
uint32_t compute_cie_hash(const eh_frame_cie *c) {
  uint32_t h = hash_piece(&c->length, 4, 0);
  h = hash_piece(&c->version, 1, h);
  h = hash_piece(c->aug_string, strlen(c->aug_string) + 1, h);
  h = hash_piece(&c->code_factor, 8, h);
  h = hash_piece(&c->data_factor, 8, h);
  h = hash_piece(&c->return_column, 8, h);
  h = hash_piece(&c->aug_length, 8, h);
  h = hash_piece(&c->personality, 8, h);
  uint64_t osec = uint64_t(reinterpret_cast<uintptr_t>(cie_output_section(c)));
  h = hash_piece(&osec, 8, h);
  h = hash_piece(&c->per_enc, 1, h);
  h = hash_piece(&c->lsda_enc, 1, h);
  h = hash_piece(&c->fde_enc, 1, h);
  h = hash_piece(&c->insns_length, 1, h);
  h = hash_piece(c->insns_head, std::min<size_t>(c->insns_length, sizeof c->insns_head), h);
  return h;
}

// The CIE record an FDE of `sec` is to use: the CIE itself (now kept) or
// an identical one kept earlier.
eh_cie_fde_record *find_merged_cie(zorv *zfile, zorv_link_info *info, asection *sec,
                                   eh_frame_hdr_info *hdr_info, elf_reloc_cursor *cursor,
                                   eh_cie_fde_record *cie_rec) {
  // Already kept because of an earlier FDE.
  if (!cie_rec->removed) return cie_rec;
  if (cie_rec->u.cie.merged) return cie_rec->cie_link.merged_with;

  eh_frame_cie *cie = cie_rec->cie_link.parsed;
  // Kept before anything is checked, so the early returns below all leave a valid CIE that is
  // simply not shared. `parsed` has to be read first, as the link now takes on its next meaning.
  cie_rec->removed = 0;
  cie_rec->cie_link.section = sec;
  if (cie == nullptr) return cie_rec;

  if (cie->per_enc != DW_EH_PE_omit) {
    uint64_t index = cie->personality.reloc_index;
    if (cursor->rels == nullptr || index >= uint64_t(cursor->relend - cursor->rels)) {
      ZORV_ASSERT_FAIL();
      return cie_rec;
    }
    cursor->rel = cursor->rels + index;
    // The symbol index sits in the upper 32 bits of `r_info` for 64-bit files and above the low 8
    // bits for 32-bit ones.
    int shift = elf_elfheader(zfile)->e_ident[EI_CLASS] == ELFCLASS64 ? 32 : 8;
    uint64_t r_symndx = cursor->rel->r_info >> shift;
    bool binds_locally;
    // A local symbol is identified by its file and its index there, so CIEs with a local
    // personality can be shared within one input file but not across files.
    if (r_symndx < cursor->locsymcount && cursor->locsyms != nullptr &&
        ELF_ST_BIND(cursor->locsyms[r_symndx].st_info) == STB_LOCAL) {
      const Elf_Internal_Sym *sym = &cursor->locsyms[r_symndx];
      asection *sym_sec = zorv_elf_index_to_section(zfile, sym->st_shndx);
      // If the symbol's section was dropped as a duplicate, the copy that was kept stands in for
      // it when checking that the personality reaches the output.
      if (sym_sec != nullptr && sym_sec->kept_section != nullptr) sym_sec = sym_sec->kept_section;
      if (sym_sec == nullptr || sym_sec->output_section == nullptr) return cie_rec;
      cie->personality_is_local = true;
      // Cleared before the local fields are stored, so that no part of the relocation index is
      // left in the bytes that are compared.
      cie->personality.reloc_index = 0;
      cie->personality.local.file_id = zfile->id;
      cie->personality.local.index = uint32_t(r_symndx);
      binds_locally = true;
    } else {
      const elf_backend_data *bed = get_elf_backend_data(zfile);
      uint64_t symcount = elf_tdata(zfile)->symtab_hdr.sh_size / bed->s->sizeof_sym;
      if (cursor->sym_hashes == nullptr || r_symndx < cursor->extsymoff || r_symndx >= symcount)
        return cie_rec;
      elf_link_hash_entry *h = cursor->sym_hashes[r_symndx - cursor->extsymoff];
      if (h == nullptr) return cie_rec;
      // Indirect entries lead to the final symbol, so files that reach the same routine under
      // different entries get the same pointer here.
      h = elf_follow_link(h);
      cie->personality.h = h;
      binds_locally = _zorv_elf_symbol_refs_local_p(h, info, false);
    }
    // The distance to the personality is fixed at link time only if the symbol cannot be replaced
    // from outside. The second flag is set as well because the pointer will be PC-relative once
    // written, and rewrite_cie decides by it whether the value needs adjusting.
    if (binds_locally && zorv_link_pic(info) && application(cie->per_enc) == DW_EH_PE_absptr &&
        can_make_relative(zfile, info, sec)) {
      cie_rec->u.cie.personality_to_pcrel = 1;
      cie_rec->u.cie.personality_is_pcrel = 1;
    }
  }

  cie->hash = compute_cie_hash(cie);
  // Created on first use. The table owns malloc'd copies and releases them with `free`, so it does
  // not depend on the array the scan made.
  if (hdr_info->cie_table == nullptr) {
    hdr_info->cie_table = hashtab_try_create(1, eh_frame_cie_hash, eh_frame_cie_equal, free);
    if (hdr_info->cie_table == nullptr) return cie_rec;
  }
  // Allocated before the slot is asked for, so a failed allocation cannot leave a reserved slot
  // without an entry.
  auto *copy = static_cast<eh_frame_cie *>(malloc(sizeof(eh_frame_cie)));
  if (copy == nullptr) return cie_rec;
  *copy = *cie;
  void **slot = hashtab_find_slot_with_hash(hdr_info->cie_table, cie, cie->hash, HASHTAB_INSERT);
  if (slot == nullptr) {
    free(copy);
    return cie_rec;
  }
  if (*slot == nullptr) {
    *slot = copy;
    return cie_rec;
  }
  free(copy);
  eh_cie_fde_record *kept = static_cast<eh_frame_cie *>(*slot)->cie_record;
  // An identical CIE was kept earlier: this one goes back to removed, and the link now leads to
  // its replacement. Later FDEs of this CIE take the shortcut at the top.
  cie_rec->removed = 1;
  cie_rec->u.cie.merged = 1;
  cie_rec->cie_link.merged_with = kept;
  // The kept CIE now also serves these FDEs, so its encoding byte has to change if their LSDA
  // pointers do.
  if (cie_rec->u.cie.lsda_to_pcrel) kept->u.cie.lsda_to_pcrel = 1;
  return kept;
}

// Moves the section's local symbols by the edit.
void adjust_local_symbols(zorv *zfile, asection *sec, elf_reloc_cursor *cursor) {
  if (cursor->locsymcount <= 1 || cursor->locsyms == nullptr) return;
  elf_section_data *esd = elf_section_data_of(sec);
  if (esd == nullptr || esd->this_idx == 0) return;
  bool moved = false;
  auto move = [&](Elf_Internal_Sym *sym) {
    // Values up to 1 are local symbols without a type or of object type. Section symbols have a
    // higher value and stay at the start of the section.
    if (sym->st_info > 1 || sym->st_shndx != esd->this_idx) return;
    int64_t delta = eh_frame_symbol_delta(sym->st_value, sec);
    if (delta != 0) {
      sym->st_value += zorv_vma(delta);
      moved = true;
    }
  };
  // The symbols of the section are known when they were found ahead.
  if (cursor->section_locals != nullptr) {
    for (uint32_t i : *cursor->section_locals)
      if (i < cursor->locsymcount) move(&cursor->locsyms[i]);
  } else {
    for (size_t i = 1; i < cursor->locsymcount; ++i)
      move(&cursor->locsyms[i]);
  }
  if (!moved) return;
  // Later readers of the symbols must see the moved values.
  Elf_Internal_Shdr *hdr = &elf_tdata(zfile)->symtab_hdr;
  // The symbol header takes over the edited array and the previous one is freed. From here on the
  // cursor and the header point to the same memory, so it must be freed once.
  if (hdr->contents != reinterpret_cast<zorv_byte *>(cursor->locsyms)) {
    free(hdr->contents);
    hdr->contents = reinterpret_cast<zorv_byte *>(cursor->locsyms);
  }
}

// ---------------------------------------------------------------------------
// The compact search table

uint32_t read_u32(zorv *zfile, const zorv_byte *p) {
  return uint32_t(zorv_get_32(zfile, p));
}

// Needs an output section and an output offset already assigned.
zorv_vma code_address(asection *code) {
  return code->output_section->vma + code->output_offset;
}

bool write_compact_eh_frame_hdr(zorv *output, zorv_link_info *info) {
  eh_frame_hdr_info *hdr_info = &eh_htab(info)->eh_info;
  asection *sec = hdr_info->header_section;
  // _zorv_elf_size_eh_frame_hdr gives the compact header exactly 8 bytes; the entries behind it
  // are written by their own sections.
  if (sec->size != 8) _zorv_abort("elf-eh-frame", __LINE__, "write_compact_eh_frame_hdr");
  const elf_backend_data *bed = get_elf_backend_data(output);
  zorv_byte contents[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  if (bed->compact_eh_encoding != nullptr)
    contents[1] = zorv_byte(bed->compact_eh_encoding(info));
  else
    ZORV_ASSERT_FAIL();
  zorv_size_type osize = sec->output_section->size;
  // The output section consists of this 8-byte header and 8-byte entries, so a size of 40 gives a
  // count of 4.
  zorv_put_32(output, osize >= 8 ? (osize - 8) / 8 : 0, contents + 4);
  return zorv_set_section_contents(output, sec->output_section, contents,
                                   file_ptr(sec->output_offset), 8);
}

bool write_table_eh_frame_hdr(zorv *output, zorv_link_info *info) {
  elf_link_hash_table *htab = eh_htab(info);
  eh_frame_hdr_info *hdr_info = &htab->eh_info;
  asection *sec = hdr_info->header_section;
  // Eight bytes of header, four for the count and eight for each FDE: three FDEs need 12 + 24 =
  // 36. The table is written only if all kept FDEs were recorded, since a missing row would send a
  // lookup to a neighbouring FDE.
  uint64_t table_size = 12 + 8 * uint64_t(hdr_info->kept_fdes);
  // A table of no rows needs no array (no .eh_frame piece may have been
  // written at all).
  bool with_table = (hdr_info->search_array != nullptr || hdr_info->kept_fdes == 0) &&
                    hdr_info->recorded_count == hdr_info->kept_fdes && sec->size >= table_size;
  // The buffer covers the whole section, so a header sized for a table that
  // could not be made is written without reading past it.
  uint64_t buffer_size = std::max<uint64_t>(sec->size, with_table ? table_size : 8);
  auto *contents = static_cast<zorv_byte *>(calloc(size_t(buffer_size), 1));
  if (contents == nullptr) return false;
  asection *eh_frame = zorv_get_section_by_name(output, ".eh_frame");
  if (eh_frame == nullptr) {
    free(contents);
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(output);
  zorv_vma encoded = 0;
  contents[0] = 1;
  // Encodes the start of .eh_frame as seen from offset 4 of this section, where the pointer is
  // stored.
  contents[1] =
      bed->encode_eh_address != nullptr
          ? bed->encode_eh_address(output, info, eh_frame, 0, sec, 4, &encoded)
          : _zorv_elf_default_encode_eh_address(output, info, eh_frame, 0, sec, 4, &encoded);
  zorv_put_32(output, encoded, contents + 4);

  bool ok = true;
  if (with_table) {
    contents[2] = DW_EH_PE_udata4;
    contents[3] = DW_EH_PE_datarel | DW_EH_PE_sdata4;
    zorv_put_32(output, hdr_info->kept_fdes, contents + 8);
    eh_frame_hdr_table_entry *array = hdr_info->search_array;
    uint32_t n = hdr_info->kept_fdes;
    // Rows were recorded in the order the sections were written, while the binary search needs
    // ascending addresses. At equal starts the shorter range comes first, so an empty range does
    // not count as overlapping the one that shares its start.
    std::sort(array, array + n,
              [](const eh_frame_hdr_table_entry &a, const eh_frame_hdr_table_entry &b) {
                if (a.code_start != b.code_start) return a.code_start < b.code_start;
                return a.code_length < b.code_length;
              });
    // Both columns are distances from the start of the header's output section, as the datarel
    // encoding below byte 3 announces.
    zorv_vma base = sec->output_section->vma;
    bool elf64 = elf_elfheader(output)->e_ident[EI_CLASS] == ELFCLASS64;
    bool overflow = false, overlap = false;
    for (uint32_t i = 0; i < n; ++i) {
      zorv_vma start = array[i].code_start - base;
      zorv_vma fde = array[i].fde_address - base;
      // The columns have 32 bits, so a 64-bit distance must survive sign extension: 0x7fffffff
      // does, 0x80000000 comes back as 0xffffffff80000000 and does not. In a 32-bit file addresses
      // wrap at the same width, so there is nothing to test.
      if (elf64 && (zorv_vma(int64_t(int32_t(uint32_t(start)))) != start ||
                    zorv_vma(int64_t(int32_t(uint32_t(fde)))) != fde))
        overflow = true;
      // Ranges that merely touch are fine; a start below the previous end would make the lookup
      // ambiguous.
      if (i > 0 && array[i].code_start < array[i - 1].code_start + array[i - 1].code_length)
        overlap = true;
      zorv_put_32(output, start, contents + 12 + 8 * uint64_t(i));
      zorv_put_32(output, fde, contents + 16 + 8 * uint64_t(i));
    }
    if (overflow) _zorv_error_handler(".eh_frame_hdr entry overflow");
    if (overlap) _zorv_error_handler(".eh_frame_hdr refers to overlapping FDEs");
    // The bytes are still written, but the result is false, so the link reports an error.
    if (overflow || overlap) {
      zorv_set_error(zorv_error_bad_value);
      ok = false;
    }
  } else {
    // The header stays valid without a table: the omitted encodings tell a reader that there is no
    // count and no rows, and that it has to walk .eh_frame itself.
    contents[2] = DW_EH_PE_omit;
    contents[3] = DW_EH_PE_omit;
  }

  if (!zorv_set_section_contents(output, sec->output_section, contents,
                                 file_ptr(sec->output_offset), sec->size))
    ok = false;
  free(contents);
  // The array is used up here. The early returns above leave it to
  // _zorv_elf_eh_frame_hdr_info_free.
  free(hdr_info->search_array);
  hdr_info->search_array = nullptr;
  return ok;
}

} // namespace

// ---------------------------------------------------------------------------
// Back-end defaults

unsigned int _zorv_elf_default_eh_frame_address_size(zorv *zfile, const asection *) {
  return elf_elfheader(zfile)->e_ident[EI_CLASS] == ELFCLASS64 ? 8 : 4;
}

bool _zorv_elf_default_can_make_relative(zorv *, zorv_link_info *, asection *) {
  return true;
}

// Gives the distance from the place where the pointer is stored to its target. With .eh_frame at
// 0x2100, the header at 0x2000 and a location offset of 4, the result is 0x2100 - 0x2004 = 0xfc.
unsigned char _zorv_elf_default_encode_eh_address(zorv *, zorv_link_info *, asection *osec,
                                                  zorv_vma offset, asection *loc_sec,
                                                  zorv_vma loc_offset, zorv_vma *encoded) {
  zorv_vma address = osec->vma + offset;
  zorv_vma location = loc_sec->output_section->vma + loc_sec->output_offset + loc_offset;
  *encoded = address - location;
  return DW_EH_PE_pcrel | DW_EH_PE_sdata4;
}

// ---------------------------------------------------------------------------
// Scanning

void _zorv_elf_scan_eh_frame(zorv *zfile, zorv_link_info *info, asection *sec,
                             elf_reloc_cursor *cursor) {
  // Skips sections without bytes, sections already claimed for some other handling or an earlier
  // scan, and sections dropped from the output. These do not cost the link its table.
  if (sec->size == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0 ||
      sec->sec_info_type != SEC_INFO_TYPE_NONE ||
      (sec->output_section != nullptr && zorv_is_abs_section(sec->output_section)))
    return;
  eh_frame_hdr_info *hdr_info = &eh_htab(info)->eh_info;

  zorv_byte *contents = nullptr;
  eh_frame_cie *cies = nullptr;
  bool ok = false;
  std::vector<pending_fde> pending;
  eh_frame_sec_info *sec_info = nullptr;
  unsigned ptr_size = eh_pointer_size(zfile, sec);
  cursor->rel = cursor->rels;

  // Entry offsets are stored in 32 bits, hence the size limit.
  if (_zorv_elf_mmap_section_contents(zfile, sec, &contents) && contents != nullptr &&
      sec->size <= 0xffffffff && ptr_size != 0) {
    uint32_t entries = 0, cie_total = 0;
    if (count_entries(contents, contents + sec->size, zfile, &entries, &cie_total)) {
      // One zeroed block holds the header and, directly behind it, the records. The scan and the
      // edit both rely on flags and links starting at zero.
      sec_info = static_cast<eh_frame_sec_info *>(zorv_zalloc(
          zfile, sizeof(eh_frame_sec_info) + zorv_size_type(entries) * sizeof(eh_cie_fde_record)));
      if (cie_total != 0)
        // From the file's memory, so a section never edited leaks nothing.
        cies = static_cast<eh_frame_cie *>(
            zorv_zalloc(zfile, zorv_size_type(cie_total) * sizeof(eh_frame_cie)));
      if (sec_info != nullptr && (cie_total == 0 || cies != nullptr)) {
        sec_info->entry_count = entries;
        sec_info->records = reinterpret_cast<eh_cie_fde_record *>(sec_info + 1);
        ok = scan_entries(zfile, info, sec, cursor, contents, ptr_size, sec_info, cies, cie_total,
                          &pending);
      }
    }
  }

  if (!ok) {
    _zorv_error_handler("error in %pB(%pA); no .eh_frame_hdr table will be created", zfile, sec);
    // The section keeps its plain type, so it is written unedited. Its FDEs are then unknown, and
    // a table that lacks them would give wrong answers.
    hdr_info->want_table = false;
  } else {
    // Only a section scanned whole puts its FDEs on their code sections.
    for (const pending_fde &p : pending) {
      // Each FDE goes to the front of the list, so a code section holds its FDEs in the reverse of
      // their input order.
      elf_section_data *esd = elf_section_data_of(p.code);
      p.fde->u.next_fde = esd->fde_list;
      esd->fde_list = p.fde;
    }
    elf_section_data_of(sec)->sec_info = sec_info;
    sec->sec_info_type = SEC_INFO_TYPE_EH_FRAME;
    // In a relocatable link no record points to the parsed CIEs, so they are not kept.
    if (!zorv_link_relocatable(info)) sec_info->parsed_cies = cies;
  }
  if (contents != nullptr) _zorv_elf_munmap_section_contents(sec, contents);
}

// ---------------------------------------------------------------------------
// Garbage collection

bool _zorv_elf_gc_mark_section_fdes(zorv_link_info *info, asection *sec, asection *eh_frame,
                                    elf_gc_mark_hook_fn hook, elf_reloc_cursor *cursor) {
  // Marks the target of each relocation within one entry: the code, the LSDA and, for a CIE, the
  // personality. It starts at the index saved by the scan. The cursor must belong to `eh_frame`,
  // not to the code section `sec`.
  auto mark_entry = [&](const eh_cie_fde_record *ent) {
    if (cursor->rels == nullptr) return true;
    zorv_vma end = zorv_vma(ent->offset) + ent->size;
    for (cursor->rel = cursor->rels + ent->first_reloc;
         cursor->rel < cursor->relend && cursor->rel->r_offset < end; ++cursor->rel)
      if (!_zorv_elf_gc_mark_reloc(info, eh_frame, hook, cursor)) return false;
    return true;
  };
  for (eh_cie_fde_record *fde = elf_section_data_of(sec)->fde_list; fde != nullptr;
       fde = fde->u.next_fde) {
    if (!mark_entry(fde)) return false;
    eh_cie_fde_record *cie = fde->cie_link.fde_cie;
    // Many FDEs can share a CIE; the flag lets its relocations be followed once. An FDE discarded
    // for its empty range has no CIE to mark.
    if (cie != nullptr && !cie->u.cie.gc_marked) {
      cie->u.cie.gc_marked = 1;
      if (!mark_entry(cie)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Editing

bool _zorv_elf_edit_eh_frame(zorv *zfile, zorv_link_info *info, asection *sec,
                             elf_deleted_test deleted, elf_reloc_cursor *cursor) {
  eh_frame_sec_info *sec_info = eh_info_of(sec);
  // Records hold input offsets and the section size is replaced below, so a second edit would
  // start from mixed values. The result says whether anything changed, so nothing to do is also
  // false.
  if (sec_info == nullptr || sec_info->edited) return false;
  elf_link_hash_table *htab = eh_htab(info);
  eh_frame_hdr_info *hdr_info = &htab->eh_info;
  unsigned ptr_size = eh_pointer_size(zfile, sec);
  bool pic = zorv_link_pic(info);
  bool linker_made_without_relocs =
      (sec->flags & SEC_LINKER_CREATED) != 0 && cursor->rels == cursor->relend;

  // The first pass decides what survives, the second assigns offsets. They cannot be one, because
  // a CIE comes before its FDEs and is not known to be needed until one of them is kept.
  for (uint32_t i = 0; i < sec_info->entry_count; ++i) {
    eh_cie_fde_record *ent = &sec_info->records[i];
    if (is_terminator(ent)) {
      // Only the last input of the output section ends it.
      ent->removed = sec->map_head.s != nullptr;
      continue;
    }
    // CIEs are not judged by themselves. A surviving FDE brings its CIE back through
    // find_merged_cie.
    if (ent->cie || ent->cie_link.fde_cie == nullptr) continue;
    bool keep;
    if (linker_made_without_relocs) {
      unsigned width = encoding_width(ent->fde_enc, ptr_size);
      ZORV_ASSERT(width != 0);
      // Without relocations the range field, `width` bytes behind the start address, is the
      // evidence: zero means that the FDE covers no code.
      keep = width != 0 && sec->contents != nullptr &&
             zorv_vma(ent->offset) + 8 + 2 * zorv_vma(width) <= sec->size &&
             eh_read_encoded_value(zfile, sec->contents + ent->offset + 8 + width, width,
                                   is_signed_encoding(ent->fde_enc)) != 0;
    } else {
      cursor->rel = cursor->rels + ent->first_reloc;
      // The callback looks at the relocation under the cursor, which therefore has to be the one
      // on the start address, 8 bytes into the entry.
      bool on_field =
          cursor->rel < cursor->relend && cursor->rel->r_offset == zorv_vma(ent->offset) + 8;
      ZORV_ASSERT(on_field);
      keep = on_field && !deleted(zorv_vma(ent->offset) + 8, cursor);
    }
    if (!keep) continue;

    // In position-independent output such a start address is not known until load time, so it
    // cannot be put into a table sorted at link time. The FDE itself is still kept.
    if (pic && ((application(ent->fde_enc) == DW_EH_PE_absptr && !ent->to_pcrel) ||
                application(ent->fde_enc) == DW_EH_PE_aligned)) {
      hdr_info->want_table = false;
      if (info->eh_frame_hdr_type != 0) {
        if (fde_encoding_warnings < max_fde_encoding_warnings)
          _zorv_error_handler("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created",
                              zfile, sec);
        else if (fde_encoding_warnings == max_fde_encoding_warnings)
          _zorv_error_handler(
              "further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
        // The counter stops at 11: values 0 to 9 print the warning, 10 prints the closing note,
        // and 11 stays silent.
        if (fde_encoding_warnings <= max_fde_encoding_warnings) ++fde_encoding_warnings;
      }
    }
    ent->removed = 0;
    // Sizes the search table, so all sections must be edited before the header is sized.
    ++hdr_info->kept_fdes;
    // From here on the link names the CIE that will be written, which may lie in another input
    // section.
    ent->cie_link.fde_cie =
        find_merged_cie(zfile, info, sec, hdr_info, cursor, ent->cie_link.fde_cie);
  }

  sec_info->parsed_cies = nullptr;

  // New offsets for the survivors.
  bool changed = false;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < sec_info->entry_count; ++i) {
    eh_cie_fde_record *ent = &sec_info->records[i];
    if (ent->removed) continue;
    uint64_t align;
    if (is_terminator(ent))
      align = 4;
    else if (ent->cie)
      align = ent->u.cie.personality_align8 ? 8 : 4;
    else
      align = std::max<uint64_t>(4, encoding_width(ent->fde_enc, ptr_size));
    // Rounds up to the alignment: an entry that ends at 21 puts a 4-aligned successor at 24. The
    // gap is not lost; when written, the earlier entry is lengthened over it and filled with nops.
    offset = (offset + align - 1) & ~(align - 1);
    ent->out_offset = uint32_t(offset);
    if (ent->out_offset != ent->offset) changed = true;
    offset += is_terminator(ent) ? 4 : uint64_t(ent->size) + entry_growth(ent);
  }
  // The input size is kept because relocation offsets still refer to the input layout.
  sec->rawsize = sec->size;
  sec->size = (offset + 3) & ~uint64_t(3);
  if (sec->size != sec->rawsize) changed = true;
  // Must be set before the symbols are moved, since eh_frame_symbol_delta answers 0 for a section
  // not yet edited.
  sec_info->edited = true;

  if (changed) adjust_local_symbols(zfile, sec, cursor);
  return changed;
}

int64_t eh_frame_symbol_delta(zorv_vma offset, asection *sec) {
  eh_frame_sec_info *sec_info = eh_info_of(sec);
  if (sec_info == nullptr || sec_info->entry_count == 0 || !sec_info->edited) return 0;
  eh_cie_fde_record *ent = find_entry(sec_info, offset);
  // A symbol in trimmed padding or behind the last entry belongs to no entry and moves with the
  // one before it.
  if (ent == nullptr) ent = find_entry_at_or_before(sec_info, offset);
  if (ent == nullptr) return 0;
  unsigned ptr_size = eh_pointer_size(sec->owner, sec);
  int64_t delta;
  if (ent->removed) {
    if (!(ent->cie && ent->u.cie.merged)) {
      // A symbol on a dropped entry goes to the next survivor, or to the end of the section when
      // there is none. If the entry was at 72 and the next survivor is placed at 48, the delta is
      // -24 and a symbol at 72 lands on 48.
      zorv_vma next = sec->size;
      for (eh_cie_fde_record *e = ent + 1; e < sec_info->records + sec_info->entry_count; ++e)
        if (!e->removed) {
          next = e->out_offset;
          break;
        }
      return int64_t(next) - int64_t(ent->offset);
    }
    eh_cie_fde_record *kept = ent->cie_link.merged_with;
    asection *kept_sec = kept->cie_link.section;
    // The symbol stays relative to `sec` although its CIE now lives elsewhere, so both positions
    // are taken within the output section before they are subtracted.
    delta = int64_t(kept->out_offset + kept_sec->output_offset) -
            int64_t(ent->offset + sec->output_offset);
  } else {
    delta = int64_t(ent->out_offset) - int64_t(ent->offset);
  }
  return delta + insertion_shift(ent, offset - ent->offset, ptr_size);
}

// Traversal callback; it returns true so that the walk goes on past symbols that do not concern
// it. The value is changed in place from an input to an output offset, so a second walk over the
// same symbols would move them again.
bool eh_frame_adjust_global_symbol(elf_link_hash_entry *h, void *) {
  if (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak) return true;
  asection *sec = h->root.u.def.section;
  if (sec == nullptr || eh_info_of(sec) == nullptr) return true;
  h->root.u.def.value += zorv_vma(eh_frame_symbol_delta(h->root.u.def.value, sec));
  return true;
}

// ---------------------------------------------------------------------------
// Writing

zorv_vma _zorv_elf_eh_frame_section_offset(zorv *, zorv_link_info *, asection *sec,
                                           zorv_vma offset) {
  eh_frame_sec_info *sec_info = eh_info_of(sec);
  if (sec_info == nullptr || !sec_info->edited) return offset;
  // Offsets at or past the input end keep their distance from the end: with 100 input and 80
  // output bytes, 100 maps to 80.
  if (offset >= sec->rawsize) return offset - sec->rawsize + sec->size;
  eh_cie_fde_record *ent = find_entry(sec_info, offset);
  // Relocations lie in entries, and trimmed nops have none, so an offset that belongs to no entry
  // is unexpected and treated as removed.
  if (ent == nullptr) {
    ZORV_ASSERT_FAIL();
    return offset_removed;
  }
  if (ent->removed) return offset_removed;
  zorv_vma in_entry = offset - ent->offset;
  if (ent->cie) {
    // The field will hold a distance fixed at link time, so no run-time relocation may be made for
    // it. The cases for FDEs below follow the same reasoning for the start address, the LSDA
    // pointer and the DW_CFA_set_loc operands.
    if (ent->u.cie.personality_to_pcrel && in_entry == 8u + ent->u.cie.personality_pos)
      return offset_no_reloc;
  } else {
    if (ent->to_pcrel && in_entry == 8) return offset_no_reloc;
    eh_cie_fde_record *cie = ent->cie_link.fde_cie;
    if (cie != nullptr && cie->u.cie.lsda_to_pcrel && in_entry == 8u + ent->lsda_pos)
      return offset_no_reloc;
    if (ent->setloc_list != nullptr && ent->to_pcrel)
      for (uint32_t i = 1; i <= ent->setloc_list[0]; ++i)
        if (in_entry == 8u + ent->setloc_list[i]) return offset_no_reloc;
  }
  // Bytes after inserted augmentation bytes move with them; the fields
  // before them (a range field's relocations among them) do not.
  return offset + ent->out_offset - ent->offset +
         insertion_shift(ent, in_entry, eh_pointer_size(sec->owner, sec));
}

namespace {

// Rewrites one kept CIE whose encodings or personality pointer change. Its
// relocated bytes are read again, so every position found in them is checked
// against the entry as it was scanned: false when they no longer describe
// the same layout.
bool rewrite_cie(zorv *zfile, asection *sec, zorv_byte *contents, eh_cie_fde_record *ent,
                 uint32_t new_size, unsigned ptr_size) {
  zorv_byte *buf = contents + ent->out_offset;
  zorv_byte *entry_end = buf + new_size;
  // The entry as scanned, before its growth.
  const zorv_byte *record_end = buf + ent->size;
  unsigned extra = ent->adds_aug_length + ent->u.cie.adds_fde_enc;
  // Bit 1 is the FDE encoding, bit 2 the LSDA encoding and bit 4 the personality pointer. Each is
  // cleared once handled, which lets the walk over the letters stop early.
  unsigned action = (ent->to_pcrel ? 1 : 0) | (ent->u.cie.lsda_to_pcrel ? 2 : 0) |
                    (ent->u.cie.personality_is_pcrel ? 4 : 0);
  // Ten bytes are the length, the id, the version and an empty string. The second test makes sure
  // that the inserted bytes have room before the next entry.
  if (ent->size < 10 || uint64_t(new_size) < uint64_t(ent->size) + 2 * extra) return false;
  zorv_byte *version = buf + 8;
  const zorv_byte *q = buf + 9;
  auto *aug = reinterpret_cast<char *>(buf + 9);
  const auto *nul = static_cast<const zorv_byte *>(memchr(q, 0, size_t(record_end - q)));
  if (nul == nullptr || (unsigned(nul - q + 1) & 7) != ent->u.cie.aug_letters_len) return false;
  q = nul + 1;
  const zorv_byte *string_end = q;
  // Repeats the steps of the scan over the fixed fields: two size bytes in version 4, both
  // factors, then the return column, which is one byte in version 1.
  if (*version >= 4 && !skip_bytes(&q, record_end, 2)) return false;
  if (!skip_leb128(&q, record_end) || !skip_leb128(&q, record_end)) return false;
  if (*version == 1 ? !skip_bytes(&q, record_end, 1) : !skip_leb128(&q, record_end)) return false;
  zorv_byte *p = const_cast<zorv_byte *>(q);
  if (*aug == 'z') {
    // The augmentation data length: one byte, and one byte still once grown.
    if (p >= record_end || *p + extra >= 0x80) return false;
    ++aug;
    *p++ += zorv_byte(extra);
  }
  // The data must begin where the scan found it, or the insertion below would cut into other
  // fields.
  if ((unsigned(p - string_end) & 31) != ent->u.cie.aug_bytes_len) return false;
  zorv_byte *aug_data = p;
  if (extra != 0) {
    // The data and instructions go first, by twice the amount, which clears the room into which
    // the rest of the string and the fixed fields then move by `extra`. This leaves one gap for
    // letters and one for data. For an empty string `extra` is 2: the instructions move by 4, the
    // NUL and the factors by 2.
    memmove(aug_data + 2 * extra, aug_data, size_t(record_end - aug_data));
    memmove(aug + extra, aug, size_t(aug_data - reinterpret_cast<zorv_byte *>(aug)));
    zorv_byte *data = aug_data + extra;
    // The new data length does not count itself, so with an added encoding byte it is 2 - 1 = 1.
    if (ent->adds_aug_length) {
      *aug++ = 'z';
      *data++ = zorv_byte(extra - 1);
    }
    if (ent->u.cie.adds_fde_enc) {
      ZORV_ASSERT((action & 1) != 0);
      *aug++ = 'R';
      *data++ = make_pc_relative(DW_EH_PE_absptr, ptr_size);
      // The inserted encoding is PC-relative from the start, so the walk below has no 'R' left to
      // convert.
      action &= ~1u;
    }
    // The inserted letters and their data come first, so the walk resumes at the original letters
    // with the original data.
    p = data;
  }
  while (action != 0 && *aug != '\0' && p < entry_end) {
    switch (*aug++) {
    case 'L':
      if (action & 2) {
        ZORV_ASSERT(*p == ent->lsda_enc);
        *p = make_pc_relative(*p, ptr_size);
        action &= ~2u;
      }
      ++p;
      break;
    case 'R':
      if (action & 1) {
        ZORV_ASSERT(*p == ent->fde_enc);
        *p = make_pc_relative(*p, ptr_size);
        action &= ~1u;
      }
      ++p;
      break;
    case 'P': {
      unsigned char per_enc = *p;
      // The encoding changes before the pointer is read. That is harmless to the width, which
      // make_pc_relative preserves, but the value is now read as signed.
      if (ent->u.cie.personality_to_pcrel) per_enc = make_pc_relative(per_enc, ptr_size);
      *p++ = per_enc;
      unsigned width = encoding_width(per_enc, ptr_size);
      ZORV_ASSERT(width != 0);
      ZORV_ASSERT((application(per_enc) == DW_EH_PE_pcrel) == ent->u.cie.personality_is_pcrel);
      if (width == 0) return true;
      if (application(per_enc) == DW_EH_PE_aligned) {
        // Counts from the start of the section, as the scan did, because that is what aligned
        // positions refer to.
        size_t at = size_t(p - contents);
        p = contents + (at + width - 1) / width * width;
      }
      if (p > entry_end || uint64_t(entry_end - p) < width) return false;
      if (action & 4) {
        zorv_vma value = eh_read_encoded_value(zfile, p, width, is_signed_encoding(per_enc));
        // An absolute value becomes a distance by subtracting the address of the field. A value
        // that was PC-relative already was relocated for its input position, so it is corrected by
        // how far the field moved, including the letters and data inserted in front of it. Moving
        // a CIE from 0x40 to 0x20 without insertions adds 0x20.
        if (ent->u.cie.personality_to_pcrel)
          value -= sec->output_section->vma + sec->output_offset + zorv_vma(p - contents);
        else
          value += zorv_vma(ent->offset) - ent->out_offset - 2 * zorv_vma(extra);
        eh_write_encoded_value(zfile, p, width, value);
        action &= ~4u;
      }
      p += width;
      break;
    }
    case 'S':
      break;
    default:
      ZORV_ASSERT_FAIL();
      break;
    }
  }
  return true;
}

// Rewrites one kept FDE; records its code range in the search table.
void rewrite_fde(zorv *zfile, zorv_link_info *info, asection *sec, zorv_byte *contents,
                 eh_cie_fde_record *ent, uint32_t new_size, unsigned ptr_size) {
  elf_link_hash_table *htab = eh_htab(info);
  eh_frame_hdr_info *hdr_info = &htab->eh_info;
  zorv_byte *buf = contents + ent->out_offset;
  eh_cie_fde_record *cie = ent->cie_link.fde_cie;
  asection *cie_sec = cie != nullptr ? cie->cie_link.section : nullptr;
  if (cie_sec != nullptr) {
    zorv_vma pointer =
        (ent->out_offset + sec->output_offset + 4) - (cie->out_offset + cie_sec->output_offset);
    // The distance from this word back to the CIE, measured in the output section since both may
    // come from different inputs. An FDE at 0x18 of an input placed at 0x100, with its CIE at the
    // very start, gets 0x18 + 0x100 + 4 = 0x11c.
    zorv_put_32(zfile, pointer, buf + 4);
  } else {
    ZORV_ASSERT_FAIL();
  }
  // Relocatable output keeps its relocations, so the pointers get their values in a later link;
  // just the CIE pointer, which has none, must be right now.
  if (zorv_link_relocatable(info)) return;

  zorv_vma out_base = sec->output_section->vma + sec->output_offset;
  unsigned width = encoding_width(ent->fde_enc, ptr_size);
  if (width == 0 || 8 + 2 * uint64_t(width) > ent->size) {
    ZORV_ASSERT_FAIL();
    return;
  }
  zorv_byte *p = buf + 8;
  zorv_vma value = eh_read_encoded_value(zfile, p, width, is_signed_encoding(ent->fde_enc));
  // Two results are derived from here: `value` goes back into the entry, `address` becomes the
  // absolute start for the search table.
  zorv_vma address = value;
  if (value != 0) {
    switch (application(ent->fde_enc)) {
    case DW_EH_PE_textrel:
      ZORV_ASSERT(hdr_info->search_array == nullptr);
      break;
    case DW_EH_PE_datarel: {
      _zorv_error_handler("DW_EH_PE_datarel unspecified for this architecture");
      elf_link_hash_entry *got = htab->hgot;
      bool defined = got != nullptr && (got->root.type == zorv_link_hash_defined ||
                                        got->root.type == zorv_link_hash_defweak);
      ZORV_ASSERT(defined);
      if (defined) {
        asection *gsec = got->root.u.def.section;
        address += got->root.u.def.value + gsec->output_offset + gsec->output_section->vma;
      }
      break;
    }
    case DW_EH_PE_pcrel:
      // The field was relocated as if it still stood at its input offset. Moving the entry from
      // 0x60 to 0x40 makes the distance 0x20 longer, while the absolute address is computed from
      // the old position, to which the value read refers.
      value += zorv_vma(ent->offset) - ent->out_offset;
      address += out_base + ent->offset + 8;
      break;
    default:
      break;
    }
    // Comes after `address` was taken, because the value stops being absolute here.
    if (ent->to_pcrel) value -= out_base + ent->out_offset + 8;
    eh_write_encoded_value(zfile, p, width, value);
  }
  if (hdr_info->search_array != nullptr) {
    if (hdr_info->recorded_count < hdr_info->kept_fdes) {
      eh_frame_hdr_table_entry *row = &hdr_info->search_array[hdr_info->recorded_count++];
      // With 4-byte pointers, addresses wrap at 32 bits; cutting the upper half keeps a
      // sign-extended start from sorting behind all others.
      row->code_start = ptr_size == 4 ? zorv_vma(uint32_t(address)) : address;
      row->code_length = eh_read_encoded_value(zfile, p + width, width, false);
      row->fde_address = out_base + ent->out_offset;
    } else {
      ZORV_ASSERT_FAIL();
    }
  }

  // The LSDA pointer, or the augmentation length an empty augmentation
  // string now needs.
  unsigned lsda_width = encoding_width(ent->lsda_enc, ptr_size);
  if (ent->lsda_enc != DW_EH_PE_omit && (application(ent->lsda_enc) == DW_EH_PE_pcrel ||
                                         (cie != nullptr && cie->u.cie.lsda_to_pcrel))) {
    zorv_byte *lsda = buf + 8 + ent->lsda_pos;
    if (lsda_width != 0 && uint64_t(ent->lsda_pos) + 8 + lsda_width <= ent->size) {
      zorv_vma v =
          eh_read_encoded_value(zfile, lsda, lsda_width, is_signed_encoding(ent->lsda_enc));
      // Zero means that the function has no LSDA. Subtracting the field's address would turn it
      // into a pointer to something.
      if (v != 0) {
        if (application(ent->lsda_enc) == DW_EH_PE_pcrel)
          v += zorv_vma(ent->offset) - ent->out_offset;
        else
          v -= out_base + ent->out_offset + 8 + ent->lsda_pos;
        eh_write_encoded_value(zfile, lsda, lsda_width, v);
      }
    } else {
      ZORV_ASSERT_FAIL();
    }
  } else if (ent->adds_aug_length) {
    // An added length byte means the CIE had an empty string and so no LSDA, which is why this is
    // the other branch. The instructions move up by one into the space reserved by the layout, and
    // the zero says that the augmentation data is empty.
    zorv_byte *at = buf + 8 + 2 * width;
    memmove(at + 1, at, size_t(buf + ent->size - at));
    *at = 0;
  }

  if (ent->setloc_list != nullptr) {
    // List positions were taken before the length byte went in, so the base includes it. The
    // operands must be read after the move above for the same reason.
    zorv_vma base = zorv_vma(ent->out_offset) + 8 + ent->adds_aug_length;
    for (uint32_t i = 1; i <= ent->setloc_list[0]; ++i) {
      zorv_vma at = base + ent->setloc_list[i];
      if (at + width > zorv_vma(ent->out_offset) + new_size) {
        ZORV_ASSERT_FAIL();
        continue;
      }
      zorv_byte *op = contents + at;
      zorv_vma v = eh_read_encoded_value(zfile, op, width, is_signed_encoding(ent->fde_enc));
      if (v == 0) continue;
      // Adds the old position of the operand minus its new one; its place in the list cancels out.
      if (application(ent->fde_enc) == DW_EH_PE_pcrel) v += zorv_vma(ent->offset) + 8 - base;
      if (ent->to_pcrel) v -= out_base + base + ent->setloc_list[i];
      eh_write_encoded_value(zfile, op, width, v);
    }
  }
}

} // namespace

// `contents` holds the relocated bytes at their input offsets, and they are rearranged in place.
// An FDE may refer to a CIE kept in another section, so all sections must have been edited and
// given output offsets before the first one is written.
bool _zorv_elf_write_eh_frame(zorv *zfile, zorv_link_info *info, asection *sec,
                              zorv_byte *contents) {
  zorv *output = info->output_zorv;
  eh_frame_sec_info *sec_info = eh_info_of(sec);
  if (sec_info == nullptr || !sec_info->edited) {
    if ((sec->flags & SEC_EXCLUDE) != 0 || sec->output_section == nullptr) return true;
    return zorv_set_section_contents(output, sec->output_section, contents,
                                     file_ptr(sec->output_offset), sec->size);
  }
  eh_frame_hdr_info *hdr_info = &eh_htab(info)->eh_info;
  unsigned ptr_size = eh_pointer_size(zfile, sec);
  ZORV_ASSERT(ptr_size != 0);

  if (hdr_info->want_table && hdr_info->search_array == nullptr) {
    hdr_info->is_compact = false;
    // Also without FDEs: an empty table is still written as one.
    hdr_info->search_array = static_cast<eh_frame_hdr_table_entry *>(
        calloc(std::max<uint32_t>(hdr_info->kept_fdes, 1), sizeof(eh_frame_hdr_table_entry)));
  }

  eh_cie_fde_record *records = sec_info->records;
  uint32_t n = sec_info->entry_count;
  // Moves that never overwrite bytes not yet moved: up from the back, then
  // down from the front.
  for (uint32_t i = n; i-- > 0;)
    if (!records[i].removed && records[i].out_offset > records[i].offset)
      memmove(contents + records[i].out_offset, contents + records[i].offset, records[i].size);
  for (uint32_t i = 0; i < n; ++i)
    if (!records[i].removed && records[i].out_offset < records[i].offset)
      memmove(contents + records[i].out_offset, contents + records[i].offset, records[i].size);

  // Entries are finished after all of them have been moved, because padding and inserted bytes go
  // into space that may have held entries not yet moved.
  for (uint32_t i = 0; i < n; ++i) {
    eh_cie_fde_record *ent = &records[i];
    if (ent->removed) continue;
    if (is_terminator(ent)) {
      ZORV_ASSERT(i + 1 == n);
      continue;
    }
    uint32_t j = i + 1;
    while (j < n && records[j].removed)
      ++j;
    // An entry reaches up to the next survivor, so alignment gaps become part of it. With size 21
    // and the next entry at 24, the new size is 24, the length word says 20, and three nops fill
    // the rest.
    uint64_t next = j < n ? records[j].out_offset : sec->size;
    if (next < uint64_t(ent->out_offset) + ent->size + entry_growth(ent)) {
      ZORV_ASSERT_FAIL();
      continue;
    }
    uint32_t new_size = uint32_t(next - ent->out_offset);
    zorv_byte *buf = contents + ent->out_offset;
    zorv_put_32(zfile, new_size - 4, buf);
    // Zero bytes are DW_CFA_nop, so the padding does nothing when the instructions are run. The
    // same space takes the bytes that the rewriting inserts.
    memset(buf + ent->size, 0, new_size - ent->size);

    if (ent->cie) {
      // CIEs without any such flag are right as moved: nothing in them depends on their position.
      if ((ent->to_pcrel || ent->u.cie.lsda_to_pcrel || ent->u.cie.personality_is_pcrel) &&
          !rewrite_cie(zfile, sec, contents, ent, new_size, ptr_size)) {
        _zorv_error_handler("%pB(%pA): relocations change the CIE at offset %#x; it cannot be "
                            "rewritten",
                            zfile, sec, unsigned(ent->offset));
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
    } else {
      rewrite_fde(zfile, info, sec, contents, ent, new_size, ptr_size);
    }
  }

  return zorv_set_section_contents(output, sec->output_section, contents,
                                   file_ptr(sec->output_offset), sec->size);
}

// ---------------------------------------------------------------------------
// .eh_frame_hdr

bool _zorv_elf_has_eh_frame_content(zorv_link_info *info) {
  asection *o = zorv_get_section_by_name(info->output_zorv, ".eh_frame");
  if (o == nullptr) return false;
  // Walks the inputs of the output section. One of 8 bytes or less is too small for a CIE or FDE
  // and does not justify a header.
  for (asection *i = o->map_head.s; i != nullptr; i = i->map_head.s)
    if (i->size > 8) return true;
  return false;
}

// Looks at the input files instead of the output, skipping sections that were discarded or
// excluded.
bool _zorv_elf_has_eh_frame_entry_sections(zorv_link_info *info) {
  for (zorv *input = info->input_zorvs; input != nullptr; input = input->link.next)
    for (asection *s = input->sections; s != nullptr; s = s->next)
      if (strcmp(s->name, ".eh_frame_entry") == 0 &&
          !(s->output_section != nullptr && zorv_is_abs_section(s->output_section)) &&
          (s->flags & SEC_EXCLUDE) == 0)
        return true;
  return false;
}

bool _zorv_elf_keep_or_drop_eh_frame_hdr(zorv_link_info *info) {
  elf_link_hash_table *htab = eh_htab(info);
  eh_frame_hdr_info *hdr_info = &htab->eh_info;
  asection *sec = hdr_info->header_section;
  if (sec == nullptr) return true;
  bool compact = info->eh_frame_hdr_type == compact_eh_hdr;
  if ((sec->output_section != nullptr && zorv_is_abs_section(sec->output_section)) ||
      info->eh_frame_hdr_type == 0 || (!compact && !_zorv_elf_has_eh_frame_content(info)) ||
      (compact && !_zorv_elf_has_eh_frame_entry_sections(info))) {
    // Clearing the pointer is what the later steps go by: sizing and writing both return early
    // without a header section.
    sec->flags |= SEC_EXCLUDE;
    hdr_info->header_section = nullptr;
    return true;
  }
  zorv_link_hash_entry *entry = nullptr;
  if (!_zorv_generic_link_add_one_symbol(info, sec->owner, "__GNU_EH_FRAME_HDR", SYM_LOCAL, sec, 0,
                                         nullptr, false, false, &entry))
    return false;
  elf_link_hash_entry *h = elf_entry(entry);
  h->regular_definition = 1;
  // The low two bits of `other` are the visibility; the remaining bits are preserved.
  h->other = (h->other & ~0x3u) | STV_HIDDEN;
  const elf_backend_data *bed = get_elf_backend_data(info->output_zorv);
  if (bed->hide_symbol != nullptr)
    bed->hide_symbol(info, h, true);
  else
    _zorv_elf_link_hash_hide_symbol(info, h, true);
  // Turns the table on. A failed scan or an unsuitable FDE encoding met after this turns it off
  // again.
  if (!compact) hdr_info->want_table = true;
  return true;
}

bool _zorv_elf_size_eh_frame_hdr(zorv_link_info *info) {
  elf_link_hash_table *htab = eh_htab(info);
  eh_frame_hdr_info *hdr_info = &htab->eh_info;
  bool compact = hdr_info->is_compact || info->eh_frame_hdr_type == compact_eh_hdr;
  // CIEs are shared while sections are edited, so by the time the header is sized the hash table
  // has done its work.
  if (!compact && hdr_info->cie_table != nullptr) {
    hashtab_delete(hdr_info->cie_table);
    hdr_info->cie_table = nullptr;
  }
  asection *sec = hdr_info->header_section;
  if (info->eh_frame_hdr_type == 0 || zorv_link_relocatable(info) || sec == nullptr) return false;
  sec->size = 8;
  // The count word and two words for each FDE. `kept_fdes` must be final; write_table_eh_frame_hdr
  // gives up the table if the section turns out too small for it.
  if (!compact && hdr_info->want_table) sec->size += 4 + 8 * zorv_size_type(hdr_info->kept_fdes);
  return true;
}

bool _zorv_elf_write_eh_frame_hdr(zorv *output, zorv_link_info *info) {
  eh_frame_hdr_info *hdr_info = &eh_htab(info)->eh_info;
  if (info->eh_frame_hdr_type == 0 || hdr_info->header_section == nullptr) return true;
  if (hdr_info->is_compact) return write_compact_eh_frame_hdr(output, info);
  return write_table_eh_frame_hdr(output, info);
}

// Pointers are cleared as they are freed, so calling this again does nothing, and the entry array
// can grow again from a capacity of zero.
void _zorv_elf_eh_frame_hdr_info_free(eh_frame_hdr_info *hdr_info) {
  if (hdr_info->cie_table != nullptr) hashtab_delete(hdr_info->cie_table);
  hdr_info->cie_table = nullptr;
  free(hdr_info->search_array);
  hdr_info->search_array = nullptr;
  free(hdr_info->entry_sections);
  hdr_info->entry_sections = nullptr;
  hdr_info->entry_capacity = 0;
}

// ---------------------------------------------------------------------------
// The compact form

bool _zorv_elf_attach_eh_frame_entry(zorv_link_info *info, asection *sec,
                                     elf_reloc_cursor *cursor) {
  if (sec->size == 0 || sec->sec_info_type != SEC_INFO_TYPE_NONE ||
      (sec->output_section != nullptr && zorv_is_abs_section(sec->output_section)))
    return true;
  // The first relocation names the start of the code that the section describes. Without it, or
  // with symbol 0, the section cannot be placed in address order.
  if (cursor->rels == nullptr || cursor->rels == cursor->relend) return false;
  unsigned long r_symndx = (unsigned long)(cursor->rels->r_info >> cursor->r_sym_shift);
  if (r_symndx == 0) return false;
  asection *code = _zorv_elf_section_for_symbol(cursor, r_symndx, false);
  if (code == nullptr) return false;

  eh_frame_hdr_info *hdr_info = &eh_htab(info)->eh_info;
  // The two sections are linked both ways: the code finds its entry through this field, and the
  // entry finds its code through `sec_info`, which the sorting and writing below depend on.
  elf_section_data_of(code)->eh_frame_entry = sec;
  // Unwind entries for discarded code go with it.
  if (code->output_section != nullptr && zorv_is_abs_section(code->output_section))
    sec->flags |= SEC_EXCLUDE;
  sec->sec_info_type = SEC_INFO_TYPE_EH_FRAME_ENTRY;
  elf_section_data_of(sec)->sec_info = code;

  if (hdr_info->recorded_count == hdr_info->entry_capacity) {
    // The capacity runs 2, 4, 8 and so on. In the compact form `recorded_count` counts these
    // sections; in the table form it counts the rows filled.
    uint32_t capacity = hdr_info->entry_capacity == 0 ? 2 : hdr_info->entry_capacity * 2;
    hdr_info->entry_sections = static_cast<asection **>(
        checked_realloc(hdr_info->entry_sections, capacity * sizeof(asection *)));
    hdr_info->entry_capacity = capacity;
  }
  hdr_info->entry_sections[hdr_info->recorded_count++] = sec;
  hdr_info->is_compact = true;
  return true;
}

bool _zorv_elf_finish_eh_frame_entries(zorv_link_info *info) {
  eh_frame_hdr_info *hdr_info = &eh_htab(info)->eh_info;
  if (!hdr_info->is_compact || hdr_info->recorded_count == 0) return false;
  asection **entries = hdr_info->entry_sections;
  uint32_t kept = 0;
  // Closes the gaps left by excluded sections in place; `kept` does not run ahead of `i`, so no
  // unread element is overwritten.
  for (uint32_t i = 0; i < hdr_info->recorded_count; ++i)
    if ((entries[i]->flags & SEC_EXCLUDE) == 0) entries[kept++] = entries[i];
  hdr_info->recorded_count = kept;
  auto code_of = [](asection *s) {
    return static_cast<asection *>(elf_section_data_of(s)->sec_info);
  };
  // The unwinder searches by code address, so entry sections must follow the order of their code.
  // Code addresses have to be assigned by now. Equal addresses fall back to the section id, which
  // makes the order repeatable.
  std::sort(entries, entries + kept, [&](asection *a, asection *b) {
    zorv_vma x = code_address(code_of(a)), y = code_address(code_of(b));
    return x != y ? x < y : a->id < b->id;
  });
  for (uint32_t i = 0; i < kept; ++i) {
    asection *code = code_of(entries[i]);
    zorv_vma code_end = code_address(code) + code->size;
    // If the next code section does not begin exactly where this one ends, addresses in between
    // would be taken as covered by the last entry. Code from 0x1000 to 0x1080 followed by code at
    // 0x1100 therefore needs an entry that stops it at 0x1080.
    if (i + 1 == kept || code_address(code_of(entries[i + 1])) != code_end) {
      // A terminator entry for the code that follows without unwind data.
      if (entries[i]->rawsize == 0) {
        entries[i]->rawsize = entries[i]->size;
        entries[i]->size += 8;
      }
    }
  }
  return true;
}

bool _zorv_elf_fixup_eh_frame_hdr(zorv_link_info *info) {
  eh_frame_hdr_info *hdr_info = &eh_htab(info)->eh_info;
  if (!hdr_info->is_compact || hdr_info->header_section == nullptr || hdr_info->recorded_count == 0)
    return true;
  asection **entries = hdr_info->entry_sections;
  // The entries form one table, which cannot be spread over several output sections.
  asection *osec = entries[0]->output_section;
  for (uint32_t i = 0; i < hdr_info->recorded_count; ++i)
    if (entries[i]->output_section != osec) {
      _zorv_error_handler("invalid output section for .eh_frame_entry: %pA",
                          entries[i]->output_section);
      return false;
    }
  // Starts behind the 8-byte header and packs the sections in their sorted order.
  zorv_vma offset = 8;
  for (uint32_t i = 0; i < hdr_info->recorded_count; ++i) {
    entries[i]->output_offset = offset;
    offset += entries[i]->size;
  }
  uint32_t orders = 0;
  for (zorv_link_order *p = osec->map_head.link_order; p != nullptr; p = p->next) {
    if (p->type != zorv_link_order_indirect)
      _zorv_abort("elf-eh-frame", __LINE__, "_zorv_elf_fixup_eh_frame_hdr");
    // The link order list still has the old positions and must follow the new ones.
    p->offset = p->u.indirect.section->output_offset;
    ++orders;
  }
  // One more than the entry sections, for the header. Anything else in the output section would
  // sit inside the table.
  if (orders != hdr_info->recorded_count + 1) {
    _zorv_error_handler("invalid contents in %pA section", osec);
    return false;
  }
  return true;
}

bool _zorv_elf_write_eh_frame_entry(zorv *output, zorv_link_info *info, asection *sec,
                                    zorv_byte *contents) {
  // Zero means that no terminator was added. Setting it makes the size comparison further down
  // come out equal.
  if (sec->rawsize == 0) sec->rawsize = sec->size;
  ZORV_ASSERT(sec->sec_info_type == SEC_INFO_TYPE_EH_FRAME_ENTRY);
  auto *code = static_cast<asection *>(elf_section_data_of(sec)->sec_info);
  if ((sec->flags & SEC_EXCLUDE) != 0 || code == nullptr || (code->flags & SEC_EXCLUDE) != 0)
    return true;
  // Just the input bytes; the terminator is not in `contents`.
  if (!zorv_set_section_contents(output, sec->output_section, contents,
                                 file_ptr(sec->output_offset), sec->rawsize))
    return false;
  zorv *input = sec->owner;
  int64_t last = 0;
  for (zorv_size_type at = 0; at + 8 <= sec->rawsize; at += 8) {
    // Each entry begins with a distance from its own position. Adding `at` turns it into a
    // distance from the start of the section, so that entries can be compared: 0x100 at 0 and
    // 0x100 at 8 give 0x100 and 0x108.
    int64_t start = int64_t(int32_t(read_u32(input, contents + at))) + int64_t(at);
    if (at > 0 && start <= last) {
      _zorv_error_handler("%pB: %pA not in order", input, sec);
      return false;
    }
    last = start;
  }
  zorv_vma code_end = (code_address(code) + code->size) & ~zorv_vma(1);
  // The distance from the terminator's place, right behind the input bytes, to the end of the
  // code. This is the same self-relative form as in the other entries.
  int64_t d = int64_t(code_end - (sec->output_section->vma + sec->output_offset + sec->rawsize));
  if ((d & 1) != 0) {
    _zorv_error_handler("%pB: %pA invalid input section size", input, sec);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  // `last` counts from the start of the section and `d` from its input end, so `rawsize` bridges
  // them. With 16 input bytes and a `d` of 0x100, the last entry must start below 0x110.
  if (last >= d + int64_t(sec->rawsize)) {
    _zorv_error_handler("%pB: %pA points past end of text section", input, sec);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (sec->size != sec->rawsize) {
    ZORV_ASSERT(sec->size == sec->rawsize + 8);
    const elf_backend_data *bed = get_elf_backend_data(output);
    ZORV_ASSERT(bed->cant_unwind_opcode != nullptr);
    zorv_byte terminator[8];
    // The terminator begins at the end of the code and its second word says that unwinding is not
    // possible there, which closes the range of the last real entry.
    zorv_put_32(output, zorv_vma(d), terminator);
    zorv_put_32(output, bed->cant_unwind_opcode != nullptr ? bed->cant_unwind_opcode(info) : 0,
                terminator + 4);
    if (!zorv_set_section_contents(output, sec->output_section, terminator,
                                   file_ptr(sec->output_offset + sec->rawsize), 8))
      return false;
  }
  return true;
}
