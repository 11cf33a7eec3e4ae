// Storing resolved relocation values into RISC-V instruction and data
// fields.
//
// Section relocation resolves each relocation to a value (a symbol's
// address, a GOT or PLT slot, an offset into the TLS block) and hands it
// here with the relocation's record; nothing in this module knows about
// symbols. What it knows is the shape of every field: which bits of which
// instruction format take which bits of the value, how far a branch or a
// jump can reach, and how a ULEB128 number is rewritten without changing
// its length (the bytes around it have been laid out already).
#include "objfile/riscv/riscv-fields.h"

#include "objfile/core/libzorv.h"
#include "objfile/riscv/elfxx-riscv.h"

#include <cstring>

namespace {

// The address the section's contents are placed at in the output.
zorv_vma section_address(const asection *sec) {
  zorv_vma base = sec->output_section != nullptr ? sec->output_section->vma : 0;
  return base + sec->output_offset;
}

// The bytes of a field of `bitsize` bits; the process stops for any size a
// RISC-V relocation cannot have.
zorv_size_type field_bytes(unsigned bitsize) {
  switch (bitsize) {
  case 8:
  case 16:
  case 32:
  case 64:
    return bitsize / 8;
  default:
    ZORV_FAIL();
  }
}

// The number of bytes the minimal ULEB128 form of `value` takes.
unsigned uleb128_length(uint64_t value) {
  unsigned n = 1;
  while ((value >>= 7) != 0)
    ++n;
  return n;
}

// Rewrites the ULEB128 number at `offset` with `value`, keeping exactly its
// length: the bytes after it were placed for that length.
zorv_reloc_status_type write_uleb128_in_place(zorv_vma offset, uint64_t value,
                                              asection *input_section, zorv *input_file,
                                              zorv_byte *contents) {
  if (contents == nullptr || !riscv_field_in_section(input_section, offset, 1))
    return zorv_reloc_outofrange;
  zorv_byte *start = contents + offset;
  const zorv_byte *end = contents + input_section->size;
  const zorv_byte *cursor = start;
  zorv_safe_read_leb128(input_file, &cursor, false, end);
  // A number the section's end cuts off has no length to keep.
  if (cursor == start || (cursor[-1] & 0x80) != 0) return zorv_reloc_outofrange;
  size_t length = size_t(cursor - start);

  std::memset(start, 0x80, length - 1);
  start[length - 1] = 0;
  if (uleb128_length(value) > length) {
    _zorv_error_handler("final size of uleb128 value at offset 0x%lx in %pA from %pB exceeds "
                        "available space",
                        (unsigned long)offset, input_section, input_file);
    return zorv_reloc_dangerous;
  }
  zorv_byte *after = zorv_write_uleb128(start, start + length - 1, value);
  // A shorter number goes on through the reset bytes to the final 0x00.
  if (after != nullptr && after < start + length) after[-1] |= 0x80;
  return zorv_reloc_ok;
}

// A field of `bitsize` bits read little-endian, or through the file's byte
// order when `little` is false.
uint64_t read_bits(zorv *zfile, bool little, unsigned bitsize, const zorv_byte *location) {
  switch (bitsize) {
  case 8:
    return location[0];
  case 16:
    return little ? zorv_get_le16(location) : zorv_get_16(zfile, location);
  case 32:
    return little ? zorv_get_le32(location) : zorv_get_32(zfile, location);
  case 64:
    return little ? zorv_get_le64(location) : zorv_get_64(zfile, location);
  default:
    ZORV_FAIL();
  }
}

} // namespace

bool riscv_field_in_section(const asection *sec, zorv_vma offset, zorv_size_type bytes) {
  // Relocations of an edited section (.eh_frame) are at input offsets: its
  // contents keep the input size until they are rearranged.
  zorv_size_type limit = sec->rawsize > sec->size ? sec->rawsize : sec->size;
  return offset <= limit && limit - offset >= bytes;
}

bool riscv_is_instruction_field(const reloc_howto_type *howto) {
  if (howto->bitsize <= 8 || howto->dst_mask == 0) return false;
  uint64_t all = howto->bitsize >= 64 ? ~uint64_t(0) : (uint64_t(1) << howto->bitsize) - 1;
  return (howto->dst_mask & all) != all;
}

// Data follows the file's byte order; the common little-endian file is read
// with plain loads instead of the byte-order callbacks.
uint64_t riscv_read_data(zorv *zfile, unsigned bitsize, const zorv_byte *location) {
  return read_bits(zfile, zorv_little_endian(zfile), bitsize, location);
}

uint64_t riscv_read_field(zorv *zfile, const reloc_howto_type *howto, const zorv_byte *location) {
  bool little = riscv_is_instruction_field(howto) || zorv_little_endian(zfile);
  return read_bits(zfile, little, howto->bitsize, location);
}

void riscv_write_field(zorv *zfile, const reloc_howto_type *howto, zorv_byte *location,
                       uint64_t value) {
  bool little = riscv_is_instruction_field(howto) || zorv_little_endian(zfile);
  switch (howto->bitsize) {
  case 8:
    location[0] = zorv_byte(value);
    return;
  case 16:
    little ? zorv_put_le16(value, location) : zorv_put_16(zfile, value, location);
    return;
  case 32:
    little ? zorv_put_le32(value, location) : zorv_put_32(zfile, value, location);
    return;
  case 64:
    little ? zorv_put_le64(value, location) : zorv_put_64(zfile, value, location);
    return;
  default:
    ZORV_FAIL();
  }
}

template <unsigned ArchSize>
zorv_reloc_status_type
perform_relocation(const reloc_howto_type *howto, const Elf_Internal_Rela *rel, zorv_vma value,
                   asection *input_section, zorv *input_file, zorv_byte *contents) {
  if (howto->pc_relative) value -= section_address(input_section) + rel->r_offset;

  unsigned type = riscv_elf_r_type<ArchSize>(rel->r_info);
  switch (type) {
  case R_RISCV_SUB6:
  case R_RISCV_SUB8:
  case R_RISCV_SUB16:
  case R_RISCV_SUB32:
  case R_RISCV_SUB64:
    value -= zorv_vma(rel->r_addend);
    break;
  case R_RISCV_SUB_ULEB128:
    // Its addend was never meant to be applied; the pair's value is final.
    break;
  default:
    value += zorv_vma(rel->r_addend);
    break;
  }

  zorv_vma offset = rel->r_offset;
  // Every form that touches the contents is checked against the section
  // before anything is read or written.
  auto field_fits = [&] {
    return contents != nullptr &&
           riscv_field_in_section(input_section, offset, field_bytes(howto->bitsize));
  };

  switch (type) {
  case R_RISCV_32:
  case R_RISCV_64:
  case R_RISCV_TLS_DTPREL32:
  case R_RISCV_TLS_DTPREL64:
  case R_RISCV_ADD8:
  case R_RISCV_ADD16:
  case R_RISCV_ADD32:
  case R_RISCV_ADD64:
  case R_RISCV_SUB6:
  case R_RISCV_SUB8:
  case R_RISCV_SUB16:
  case R_RISCV_SUB32:
  case R_RISCV_SUB64:
  case R_RISCV_SET6:
  case R_RISCV_SET8:
  case R_RISCV_SET16:
  case R_RISCV_SET32:
  case R_RISCV_32_PCREL:
    if (!field_fits()) return zorv_reloc_outofrange;
    break;

  case R_RISCV_GOT_HI20:
  case R_RISCV_TLS_GOT_HI20:
  case R_RISCV_TLS_GD_HI20:
  case R_RISCV_PCREL_HI20:
  case R_RISCV_HI20:
  case R_RISCV_TPREL_HI20:
  case R_RISCV_TLSDESC_HI20: {
    if (!field_fits()) return zorv_reloc_outofrange;
    uint64_t hi = riscv_const_high_part(value);
    if (ArchSize > 32 && !riscv_valid_utype_imm(hi)) return zorv_reloc_overflow;
    value = riscv_encode_utype_imm(hi);
    break;
  }

  case R_RISCV_CALL:
  case R_RISCV_CALL_PLT: {
    // One 64-bit field: the auipc in the low word, the jalr in the high one.
    if (!field_fits()) return zorv_reloc_outofrange;
    uint64_t hi = riscv_const_high_part(value);
    if (ArchSize > 32 && !riscv_valid_utype_imm(hi)) return zorv_reloc_overflow;
    value = uint64_t(riscv_encode_utype_imm(hi)) | uint64_t(riscv_encode_itype_imm(value)) << 32;
    break;
  }

  case R_RISCV_PCREL_LO12_I:
  case R_RISCV_LO12_I:
  case R_RISCV_TPREL_LO12_I:
  case R_RISCV_TLSDESC_LOAD_LO12:
  case R_RISCV_TLSDESC_ADD_LO12:
  case R_RISCV_GPREL_I:
  case R_RISCV_TPREL_I:
    if (!field_fits()) return zorv_reloc_outofrange;
    value = riscv_encode_itype_imm(value);
    break;

  case R_RISCV_PCREL_LO12_S:
  case R_RISCV_LO12_S:
  case R_RISCV_TPREL_LO12_S:
  case R_RISCV_GPREL_S:
  case R_RISCV_TPREL_S:
    if (!field_fits()) return zorv_reloc_outofrange;
    value = riscv_encode_stype_imm(value);
    break;

  case R_RISCV_BRANCH:
    if (!field_fits()) return zorv_reloc_outofrange;
    if (!riscv_valid_btype_imm(value)) return zorv_reloc_overflow;
    value = riscv_encode_btype_imm(value);
    break;

  case R_RISCV_JAL:
    if (!field_fits()) return zorv_reloc_outofrange;
    if (!riscv_valid_jtype_imm(value)) return zorv_reloc_overflow;
    value = riscv_encode_jtype_imm(value);
    break;

  case R_RISCV_RVC_BRANCH:
    if (!field_fits()) return zorv_reloc_outofrange;
    if (!riscv_valid_cbtype_imm(value)) return zorv_reloc_overflow;
    value = riscv_encode_cbtype_imm(value);
    break;

  case R_RISCV_RVC_JUMP:
    if (!field_fits()) return zorv_reloc_outofrange;
    if (!riscv_valid_cjtype_imm(value)) return zorv_reloc_overflow;
    value = riscv_encode_cjtype_imm(value);
    break;

  case R_RISCV_RVC_LUI: {
    if (!field_fits()) return zorv_reloc_outofrange;
    uint64_t hi = riscv_const_high_part(value);
    if (hi == 0) {
      // c.lui cannot load 0; c.li with a zero immediate does the same.
      zorv_byte *location = contents + offset;
      uint16_t insn = uint16_t(riscv_read_field(input_file, howto, location));
      riscv_write_field(input_file, howto, location, riscv_c_lui_to_c_li(insn));
      value = 0;
    } else if (!riscv_valid_citype_lui_imm(hi)) {
      return zorv_reloc_overflow;
    } else {
      value = riscv_encode_citype_lui_imm(hi);
    }
    break;
  }

  case R_RISCV_SUB_ULEB128:
    return write_uleb128_in_place(offset, value, input_section, input_file, contents);

  case R_RISCV_DELETE:
    return zorv_reloc_ok;

  default:
    return zorv_reloc_notsupported;
  }

  zorv_byte *location = contents + offset;
  uint64_t field = riscv_read_field(input_file, howto, location);
  field = (field & ~howto->dst_mask) | (value & howto->dst_mask);
  riscv_write_field(input_file, howto, location, field);
  return zorv_reloc_ok;
}

template zorv_reloc_status_type perform_relocation<64>(const reloc_howto_type *,
                                                       const Elf_Internal_Rela *, zorv_vma,
                                                       asection *, zorv *, zorv_byte *);
template zorv_reloc_status_type perform_relocation<32>(const reloc_howto_type *,
                                                       const Elf_Internal_Rela *, zorv_vma,
                                                       asection *, zorv *, zorv_byte *);
