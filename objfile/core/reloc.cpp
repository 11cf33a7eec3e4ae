// Relocations: the generic, howto-driven application of a relocation to
// section contents with its overflow check, the generic reader of relocated
// section contents, and the names of the generic relocation codes.
//
// A howto describes a field: `size` bytes read in the target's data byte
// order, of which `dst_mask` selects the bits that are replaced and
// `src_mask` the bits that already hold an addend (formats that keep the
// addend in the contents, "partial in place"). The value is shifted right by
// `rightshift` and placed at `bitpos`; `bitsize` and `complain_on_overflow`
// decide whether the value fits. A relocatable link does not resolve the
// value but carries it into the output relocation (or into the contents, for
// partial-in-place formats).
#include "objfile/core/reloc.h"

#include "objfile/core/linker.h"

#include <cstdlib>
#include <cstring>

// Computes the value of a relocation, checks that it fits its field, and merges it into section
// contents or leaves it in the relocation record for a later link. The generic contents reader
// drives this for a whole section: it loads the bytes, has the target canonicalize the
// relocations, then applies each one or clears its field when the symbol's section was dropped.
// Final-link and install entry points share the same field access and masks, and the low-level
// reads and writes rely on a range check made beforehand. Records and output section counts are
// updated in place, so applying the same record twice would count its offset twice.
const reloc_howto_type zorv_ctor32_howto = {
    .type = 0,
    .size = 4,
    .bitsize = 32,
    .rightshift = 0,
    .bitpos = 0,
    .complain_on_overflow = complain_overflow_dont,
    .negate = 0,
    .pc_relative = 0,
    .partial_inplace = 0,
    .pcrel_offset = 1,
    .install_addend = 0,
    .src_mask = 0xffffffff,
    .dst_mask = 0xffffffff,
    .special_function = nullptr,
    .name = "VRT32",
};

// With size 0, read_reloc yields 0 and write_reloc stores nothing, and the overflow check is off,
// so a relocation pointed here passes through the generic code without changing a byte.
const reloc_howto_type zorv_unused_howto = {
    .type = 0,
    .size = 0,
    .bitsize = 0,
    .rightshift = 0,
    .bitpos = 0,
    .complain_on_overflow = complain_overflow_dont,
    .negate = 0,
    .pc_relative = 0,
    .partial_inplace = 0,
    .pcrel_offset = 0,
    .install_addend = 0,
    .src_mask = 0,
    .dst_mask = 0,
    .special_function = nullptr,
    .name = "unused",
};

namespace {

// ---------------------------------------------------------------------------
// The code-name table, built at compile time

constexpr size_t name_width = 40;
// One fixed-width row per code, indexed by the code itself, so a lookup needs no search and the
// returned pointer stays valid for the whole run.
struct reloc_code_name_table {
  char text[zorv_reloc_code_count][name_width];
};

struct named_code {
  int32_t code;
  const char *name;
};

// Each row pairs a code's value with its name, the prefix being joined to the stringized name by
// the macro. Order does not matter, since make_code_names places rows by value.
constexpr named_code named_codes[] = {
#define ZORV_RELOC_NAME_ROW(name, value) {value, "ZORV_RELOC_" #name},
    ZORV_RELOC_NAMED_CODES(ZORV_RELOC_NAME_ROW)
#undef ZORV_RELOC_NAME_ROW
};

// Runs only during compilation, so reaching the throw stops the build instead of raising an
// exception. The longest name that fits is 39 characters, which leaves one byte for the NUL.
consteval void put_text(char *to, const char *from) {
  size_t i = 0;
  for (; from[i]; ++i) {
    if (i + 1 >= name_width) throw "relocation code name too long";
    to[i] = from[i];
  }
  to[i] = '\0';
}

// Systematic names are written first and the named rows then overwrite theirs, so every code
// strictly between the two end markers has some text even when no row names it.
consteval reloc_code_name_table make_code_names() {
  reloc_code_name_table table{};
  // Codes of kinds this program has no use for get systematic names.
  for (int32_t code = 1; code < ZORV_RELOC_UNUSED; ++code) {
    char *to = table.text[code];
    put_text(to, "ZORV_RELOC_CODE_");
    // The prefix just copied is 16 characters long, so the digits start at its NUL. Changing the
    // prefix means changing this number too.
    size_t length = 16;
    char digits[8]{};
    int count = 0;
    // Digits come out lowest first and are then copied backwards: 207 is stored as 7, 0, 2 and
    // written as 207.
    for (int32_t n = code; n; n /= 10)
      digits[count++] = char('0' + n % 10);
    while (count)
      to[length++] = digits[--count];
    to[length] = '\0';
  }
  bool used[zorv_reloc_code_count]{};
  for (const named_code &row : named_codes) {
    // The range tests come before used[] is indexed. Both end markers are refused because they get
    // their own texts below, and a value listed twice fails the build rather than silently losing
    // a name.
    if (row.code <= ZORV_RELOC_UNINITIALIZED || row.code >= ZORV_RELOC_UNUSED || used[row.code])
      throw "relocation code out of place";
    used[row.code] = true;
    // A shorter name may leave tail bytes of the systematic one behind its NUL; readers stop at
    // the NUL and do not see them.
    put_text(table.text[row.code], row.name);
  }
  put_text(table.text[ZORV_RELOC_UNINITIALIZED], "@@uninitialized@@");
  put_text(table.text[ZORV_RELOC_UNUSED], "@@overflow: ZORV_RELOC_UNUSED@@");
  return table;
}

constexpr reloc_code_name_table code_names = make_code_names();

// ---------------------------------------------------------------------------
// Helpers

// n one bits: 0 for 0, all ones from 64 on.
constexpr zorv_vma ones(unsigned int n) {
  if (n == 0) return 0;
  if (n >= 64) return ~zorv_vma(0);
  // Shifting 2 by n - 1 keeps the shift count below 64. For n = 8 this is 2 << 7 = 256, less one,
  // giving 0xff.
  return (zorv_vma(2) << (n - 1)) - 1;
}

// The octet offset of a field at `address` (in target bytes); false when
// the product does not fit, which no section could hold.
bool field_octets(zorv_vma address, unsigned int octets_per_byte, zorv_size_type *octets) {
  // The builtin returns true on overflow, hence the negation. On a false result the stored product
  // is wrapped and must not be used.
  return !__builtin_mul_overflow(address, zorv_size_type(octets_per_byte), octets);
}

// The limit of field offsets in a section: its size as output while the file
// is being written or no raw size is known, else the size read from the file.
zorv_size_type section_limit(const zorv *zfile, const asection *section) {
  if (zfile->direction == write_direction || section->rawsize == 0) return section->size;
  return section->rawsize;
}

// The field update shared by every way of applying a value: the shifted
// value is added to the bits that hold the addend and the sum replaces the
// destination bits.
void apply_value(const reloc_howto_type *howto, zorv *zfile, zorv_vma value, zorv_byte *location) {
  // The sum is cut to dst_mask, so a carry out of the field is dropped and neighbouring bits
  // survive. With both masks 0xffff, a field of 0x12345678 and a value of 0x10 give 0x12345688.
  // With src_mask 0 the old bits are ignored and the value simply replaces them.
  uint64_t field = read_reloc(zfile, location, howto);
  field = (field & ~howto->dst_mask) | (((field & howto->src_mask) + value) & howto->dst_mask);
  write_reloc(zfile, field, location, howto);
}

// The value of a relocation's symbol as the relocation sees it: its section's
// address counts when the link is final or the howto keeps the addend in
// place.
zorv_vma symbol_base(zorv *zfile, const asymbol *symbol, bool add_section_address) {
  // A common symbol contributes 0 here in place of its value field; only its section's placement
  // and the addend then count.
  zorv_vma value = zorv_is_com_section(symbol->section) ? 0 : symbol->value;
  const asection *output = symbol->section->output_section;
  // A section without an output section counts as address 0, but its output_offset is still added.
  zorv_vma base = add_section_address && output ? output->vma : 0;
  base += symbol->section->output_offset;
  // Only the section's address is scaled to octets for such ELF sections; the symbol's own value
  // is added unscaled afterwards.
  if (zorv_get_flavour(zfile) == zorv_target_elf_flavour &&
      (symbol->section->flags & SEC_ELF_OCTETS))
    base *= zorv_arch_mach_octets_per_byte(zorv_get_arch(zfile), zorv_get_mach(zfile));
  return value + base;
}

// A section whose contents the link dropped.
bool is_discarded(const asection *sec) {
  // A dropped section is recognised by being sent to the absolute section without being that
  // section itself. Merged and symbols-only sections are exempt, so their relocations are still
  // applied.
  return sec->output_section && zorv_is_abs_section(sec->output_section) &&
         !zorv_is_abs_section(sec) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading and lookup

long zorv_get_reloc_upper_bound(zorv *zfile, asection *sec) {
  // The result is a byte size for the caller's array of arelent pointers, so it must be asked for
  // before zorv_canonicalize_reloc fills that array. Negative means failure, and zero means
  // nothing to read.
  if (zorv_get_format(zfile) != zorv_object) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  return zfile->target->reloc_upper_bound(zfile, sec);
}

// Fills the caller's array and returns the number of entries, or a negative value on failure. The
// array must be at least as large as the upper bound reported for the same section.
long zorv_canonicalize_reloc(zorv *zfile, asection *sec, arelent **relocs, asymbol **symbols) {
  if (zorv_get_format(zfile) != zorv_object) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  return zfile->target->canonicalize_reloc(zfile, sec, relocs, symbols);
}

void _zorv_generic_set_reloc(zorv *, asection *sec, arelent **relocs, unsigned int count) {
  // The array is kept by pointer, not copied, so it has to outlive the section's use of it.
  sec->orelocation = relocs;
  sec->reloc_count = count;
  if (count != 0)
    sec->flags |= SEC_RELOC;
  else
    sec->flags &= ~SEC_RELOC;
}

const reloc_howto_type *zorv_reloc_type_lookup(zorv *zfile, zorv_reloc_code_real_type code) {
  return zfile->target->reloc_type_lookup(zfile, code);
}

const reloc_howto_type *zorv_reloc_name_lookup(zorv *zfile, const char *name) {
  return zfile->target->reloc_name_lookup(zfile, name);
}

const reloc_howto_type *zorv_default_reloc_type_lookup(zorv *zfile, zorv_reloc_code_real_type code) {
  // A constructor code on any other address width gets no howto, so callers must be ready for
  // NULL.
  if (code == ZORV_RELOC_CTOR && zorv_arch_bits_per_address(zfile) == 32) return &zorv_ctor32_howto;
  return nullptr;
}

const char *zorv_get_reloc_code_name(zorv_reloc_code_real_type code) {
  // Both ends are tested because the code serves directly as a row index.
  if (code < 0 || code >= zorv_reloc_code_count) return nullptr;
  return code_names.text[code];
}

// ---------------------------------------------------------------------------
// Fields

zorv_reloc_status_type zorv_check_overflow(complain_overflow how, unsigned int bitsize,
                                           unsigned int rightshift, unsigned int addrsize,
                                           zorv_vma value) {
  // A field with no bits has nothing to overflow, whatever the value or the complaint kind.
  if (bitsize == 0) return zorv_reloc_ok;
  zorv_vma fieldmask = ones(bitsize);
  zorv_vma signmask = ~fieldmask;
  // The field's own bits are added to the address bits so that a field reaching above the address
  // size is still judged in full. Shifts of 64 or more are undefined in C++, so they are replaced
  // by 0.
  zorv_vma addrmask = ones(addrsize) | (rightshift < 64 ? fieldmask << rightshift : 0);
  zorv_vma a = rightshift < 64 ? (value & addrmask) >> rightshift : 0;

  switch (how) {
  case complain_overflow_dont:
    return zorv_reloc_ok;
  case complain_overflow_signed:
    signmask = ~(fieldmask >> 1);
    [[fallthrough]];
  case complain_overflow_bitfield: {
    // Bitfield accepts signed and unsigned values alike: n bits hold -2^n
    // to 2^n - 1. Wrapping around the address size is allowed.
    zorv_vma top = rightshift < 64 ? addrmask >> rightshift : 0;
    // The bits above the field must be all clear or all set up to the address size. For a signed
    // 8-bit field and 32-bit addresses the mask is ~0x7f: 0x7f passes, 0x80 overflows, and
    // 0xffffff80, which is -128, passes because its high bits equal those of top.
    if ((a & signmask) != 0 && (a & signmask) != (top & signmask)) return zorv_reloc_overflow;
    return zorv_reloc_ok;
  }
  case complain_overflow_unsigned:
    // No sign is allowed for, so any bit above the field is an overflow: 0xff fits 8 bits, 0x100
    // does not.
    return (a & ~fieldmask) != 0 ? zorv_reloc_overflow : zorv_reloc_ok;
  }
  ZORV_FAIL();
}

bool zorv_reloc_offset_in_range(const reloc_howto_type *howto, zorv *zfile, asection *section,
                                zorv_size_type octet) {
  zorv_size_type limit = section_limit(zfile, section);
  // Comparing before subtracting keeps the unsigned difference from wrapping. With a limit of 10
  // and a 4-byte field, octet 6 passes and octet 7 fails; an octet equal to the limit passes only
  // for a field of size 0.
  return octet <= limit && limit - octet >= howto->size;
}

// The caller must already know that howto->size bytes are readable at location, since no section
// is at hand to check against. Size 0 does not touch memory, and a size outside the listed ones is
// a fatal error.
uint64_t read_reloc(zorv *zfile, const zorv_byte *location, const reloc_howto_type *howto) {
  switch (howto->size) {
  case 0:
    return 0;
  case 1:
    return location[0];
  case 2:
    return zorv_get_16(zfile, location);
  case 3:
    return zorv_little_endian(zfile) ? zorv_get_le24(location) : zorv_get_be24(location);
  case 4:
    return zorv_get_32(zfile, location);
  case 8:
    return zorv_get_64(zfile, location);
  default:
    ZORV_FAIL();
  }
}

// Takes the same sizes as read_reloc, so a field that could be read can be written back. Bits to
// keep must already be merged into value, because the whole width is stored.
void write_reloc(zorv *zfile, uint64_t value, zorv_byte *location, const reloc_howto_type *howto) {
  switch (howto->size) {
  case 0:
    return;
  case 1:
    location[0] = zorv_byte(value);
    return;
  case 2:
    zorv_put_16(zfile, value, location);
    return;
  case 3:
    if (zorv_little_endian(zfile))
      zorv_put_le24(value, location);
    else
      zorv_put_be24(value, location);
    return;
  case 4:
    zorv_put_32(zfile, value, location);
    return;
  case 8:
    zorv_put_64(zfile, value, location);
    return;
  default:
    ZORV_FAIL();
  }
}

zorv_reloc_status_type _zorv_relocate_contents(const reloc_howto_type *howto, zorv *input_file,
                                               zorv_vma relocation, zorv_byte *location) {
  // Negation comes before the overflow check, so the check judges the negated value.
  if (howto->negate) relocation = -relocation;
  uint64_t field = read_reloc(input_file, location, howto);
  zorv_reloc_status_type status = zorv_reloc_ok;

  if (howto->complain_on_overflow != complain_overflow_dont) {
    unsigned rightshift = howto->rightshift;
    unsigned bitpos = howto->bitpos;
    zorv_vma fieldmask = ones(howto->bitsize);
    zorv_vma signmask = ~fieldmask;
    // Here a is the new value and b the addend already in the field, both brought down to bit 0 so
    // they can be added. The shift counts are used unguarded and must be below 64.
    zorv_vma addrmask = ones(zorv_arch_bits_per_address(input_file)) | (fieldmask << rightshift);
    zorv_vma a = (relocation & addrmask) >> rightshift;
    zorv_vma b = (field & howto->src_mask & addrmask) >> bitpos;
    addrmask >>= rightshift;

    switch (howto->complain_on_overflow) {
    case complain_overflow_signed:
      signmask = ~(fieldmask >> 1);
      [[fallthrough]];
    case complain_overflow_bitfield: {
      // The new value is tested alone first, by the same rule as in zorv_check_overflow, because a
      // sum can fit even though one of its inputs did not.
      if ((a & signmask) != 0 && (a & signmask) != (addrmask & signmask))
        status = zorv_reloc_overflow;
      // The addend in the field is signed: extend it from the top bit of
      // src_mask.
      zorv_vma ss = ((~howto->src_mask >> 1) & howto->src_mask) >> bitpos;
      // Flipping the sign bit and subtracting it extends the sign. With src_mask 0xffff, ss is
      // 0x8000 and a stored 0xfffe becomes 0x7ffe - 0x8000 = -2. With src_mask 0, both b and ss
      // are 0 and nothing changes.
      b = (b ^ ss) - ss;
      // In a signed 8-bit field, a = 0x70 and b = 0x20 sum to 0x90: the inputs agree in bit 7 and
      // the sum differs there, so it overflows. Masking with addrmask ignores bits beyond the
      // address size, which lets addresses wrap around.
      zorv_vma sum = a + b;
      // Overflow when both inputs have one sign and the sum the other.
      if ((~(a ^ b) & (a ^ sum) & signmask & addrmask) != 0) status = zorv_reloc_overflow;
      break;
    }
    case complain_overflow_unsigned: {
      zorv_vma sum = (a + b) & addrmask;
      // The inputs are tested along with the sum, since a sum wrapped at the address size could
      // look small. For 8 bits, 0xf0 + 0x20 = 0x110 has bit 8 set and overflows.
      if (((a | b | sum) & ~fieldmask) != 0) status = zorv_reloc_overflow;
      break;
    }
    default:
      ZORV_FAIL();
    }
  }

  // Bits below rightshift are dropped without complaint, so a misaligned value is not reported.
  // With rightshift 2 and bitpos 0, 0x103 is stored as 0x40.
  relocation >>= howto->rightshift;
  relocation <<= howto->bitpos;
  zorv_vma merged =
      (field & ~howto->dst_mask) | (((field & howto->src_mask) + relocation) & howto->dst_mask);
  write_reloc(input_file, merged, location, howto);
  return status;
}

zorv_reloc_status_type _zorv_final_link_relocate(const reloc_howto_type *howto, zorv *input_file,
                                                 asection *input_section, zorv_byte *contents,
                                                 zorv_vma address, zorv_vma value,
                                                 zorv_vma addend) {
  zorv_size_type octets;
  // The range check must pass before contents is indexed. The octet offset locates the bytes,
  // while the pc-relative arithmetic below stays in target bytes and uses address.
  if (!field_octets(address, zorv_octets_per_byte(input_file, input_section), &octets) ||
      !zorv_reloc_offset_in_range(howto, input_file, input_section, octets))
    return zorv_reloc_outofrange;

  zorv_vma relocation = value + addend;
  // With an output address of 0x1000, an output offset of 0x20, address 8, value 0x1100 and addend
  // -4, the relocation is 0x10fc - 0x1020 = 0xdc, and pcrel_offset lowers it to 0xd4. The section
  // must have an output section by now.
  if (howto->pc_relative) {
    relocation -= input_section->output_section->vma + input_section->output_offset;
    if (howto->pcrel_offset) relocation -= address;
  }
  return _zorv_relocate_contents(howto, input_file, relocation, contents + octets);
}

zorv_reloc_status_type _zorv_clear_contents(const reloc_howto_type *howto, zorv *input_file,
                                            asection *input_section, zorv_byte *contents,
                                            zorv_vma offset) {
  // The offset is already in octets here, unlike the address taken by _zorv_final_link_relocate,
  // so callers convert it first.
  if (!zorv_reloc_offset_in_range(howto, input_file, input_section, offset))
    return zorv_reloc_outofrange;
  zorv_byte *location = contents + offset;
  // For a 32-bit field with a full dst_mask this leaves 0, or 1 in a range list. Bits outside
  // dst_mask keep what they held.
  uint64_t field = _zorv_cleared_field(howto, read_reloc(input_file, location, howto),
                                       _zorv_cleared_fields_keep_low_bit(input_section));
  write_reloc(input_file, field, location, howto);
  return zorv_reloc_ok;
}

bool _zorv_cleared_fields_keep_low_bit(const asection *section) {
  // The whole name must match; a section without a name counts as an ordinary one.
  return section->name != nullptr && strcmp(section->name, ".debug_ranges") == 0;
}

// ---------------------------------------------------------------------------
// Applying and installing relocations

zorv_reloc_status_type zorv_perform_relocation(zorv *zfile, arelent *reloc_entry, void *data,
                                               asection *input_section, zorv *output_file,
                                               char **error_message) {
  zorv_reloc_status_type status = zorv_reloc_ok;
  asymbol *symbol = *reloc_entry->sym_ptr_ptr;
  const reloc_howto_type *howto = reloc_entry->howto;

  // An undefined symbol that is not weak is only noted here for a final link. The field is still
  // patched below, and this status is returned at the end unless a later step returns first.
  if (zorv_is_und_section(symbol->section) && !(symbol->flags & SYM_WEAK) && !output_file)
    status = zorv_reloc_undefined;

  if (howto && howto->special_function) {
    // The special function runs before the generic range check, so it has to check the offset
    // itself if it touches data. Any result but zorv_reloc_continue is final.
    zorv_reloc_status_type result = howto->special_function(
        zfile, reloc_entry, symbol, data, input_section, output_file, error_message);
    if (result != zorv_reloc_continue) return result;
  }

  // Nothing in a relocatable link changes a relocation against an absolute
  // symbol but the place of its field.
  if (zorv_is_abs_section(symbol->section) && output_file) {
    reloc_entry->address += input_section->output_offset;
    return zorv_reloc_ok;
  }

  // Tested only now because a special function or an absolute symbol in a relocatable link can
  // finish without a howto.
  if (!howto) return zorv_reloc_undefined;

  // The octet offset is taken from the address relative to the input section, before a relocatable
  // link rebases that address below. Computed later, it would point at the wrong bytes of data.
  zorv_size_type octets;
  if (!field_octets(reloc_entry->address, zorv_octets_per_byte(zfile, input_section), &octets) ||
      !zorv_reloc_offset_in_range(howto, zfile, input_section, octets))
    return zorv_reloc_outofrange;

  // False only when a relocatable link leaves the value in the output relocation. The section's
  // address is then left out, as the output relocation is still to be resolved against a symbol.
  bool add_section_address = !(output_file && !howto->partial_inplace);
  zorv_vma relocation = symbol_base(zfile, symbol, add_section_address) + reloc_entry->addend;
  if (howto->pc_relative) {
    relocation -= input_section->output_section->vma + input_section->output_offset;
    if (howto->pcrel_offset) relocation -= reloc_entry->address;
  }

  if (output_file) {
    // The address becomes relative to the output section. This has to follow the pc-relative step,
    // which subtracts the old address.
    reloc_entry->address += input_section->output_offset;
    if (!howto->partial_inplace) {
      // The output relocation carries the value; the contents stay.
      reloc_entry->addend = relocation;
      return status;
    }
    // For a symbol base of 0x100 and an addend of 8, COFF adds 0x100 to the contents and records
    // an addend of 0, while other formats add 0x108 and record 0x108 as well.
    if (zorv_get_flavour(zfile) == zorv_target_coff_flavour) {
      relocation -= reloc_entry->addend;
      reloc_entry->addend = 0;
    } else {
      reloc_entry->addend = relocation;
    }
  }

  // The check is skipped once the symbol is known to be undefined, so that the first problem is
  // the one reported. It gets the unshifted value because zorv_check_overflow shifts by itself.
  if (howto->complain_on_overflow != complain_overflow_dont && status == zorv_reloc_ok)
    status = zorv_check_overflow(complain_overflow(howto->complain_on_overflow), howto->bitsize,
                                 howto->rightshift, zorv_arch_bits_per_address(zfile), relocation);

  relocation >>= howto->rightshift;
  relocation <<= howto->bitpos;
  // Negation follows the shifts here, so the overflow check above saw the value before its sign
  // was changed.
  if (howto->negate) relocation = -relocation;
  apply_value(howto, zfile, relocation, static_cast<zorv_byte *>(data) + octets);
  return status;
}

zorv_reloc_status_type zorv_install_relocation(zorv *zfile, arelent *reloc_entry, void *data_start,
                                               zorv_vma data_start_offset, asection *input_section,
                                               char **error_message) {
  asymbol *symbol = *reloc_entry->sym_ptr_ptr;
  const reloc_howto_type *howto = reloc_entry->howto;

  if (howto && howto->special_function) {
    // The file is passed as its own output file, so a special function sees a non-NULL output, as
    // it would in a relocatable link.
    zorv_reloc_status_type result = howto->special_function(zfile, reloc_entry, symbol, data_start,
                                                            input_section, zfile, error_message);
    if (result != zorv_reloc_continue) return result;
  }
  if (!howto) return zorv_reloc_undefined;

  zorv_vma relocation;
  // With install_addend the symbol is ignored altogether, including the early return for absolute
  // symbols.
  if (howto->install_addend) {
    relocation = reloc_entry->addend;
  } else {
    if (zorv_is_abs_section(symbol->section)) return zorv_reloc_ok;
    relocation = zorv_is_com_section(symbol->section) ? 0 : symbol->value;
    if (howto->partial_inplace) {
      zorv_vma base = symbol->section->vma;
      if (zorv_get_flavour(zfile) == zorv_target_elf_flavour &&
          (symbol->section->flags & SEC_ELF_OCTETS))
        base *= zorv_arch_mach_octets_per_byte(zorv_get_arch(zfile), zorv_get_mach(zfile));
      relocation += base;
    }
    relocation += reloc_entry->addend;
  }
  if (howto->pc_relative) {
    // The section's own address is used, not that of an output section. The field's address is
    // subtracted only when the value goes into the contents; otherwise the record keeps its
    // address and the addend leaves it out.
    relocation -= input_section->vma;
    if (howto->pcrel_offset && howto->partial_inplace) relocation -= reloc_entry->address;
  }

  // Returns before the overflow and range checks, since no contents are touched and only the
  // record changes.
  if (!howto->partial_inplace) {
    reloc_entry->addend = relocation;
    return zorv_reloc_ok;
  }
  // The addend moves out of the value as in zorv_perform_relocation, except for the one target
  // named here, which keeps it in both the value and the record.
  if (zorv_get_flavour(zfile) == zorv_target_coff_flavour &&
      strcmp(zfile->target->name, "coff-z8k") != 0) {
    relocation -= reloc_entry->addend;
    reloc_entry->addend = 0;
  } else {
    reloc_entry->addend = relocation;
  }

  zorv_reloc_status_type status = zorv_reloc_ok;
  if (howto->complain_on_overflow != complain_overflow_dont)
    status = zorv_check_overflow(complain_overflow(howto->complain_on_overflow), howto->bitsize,
                                 howto->rightshift, zorv_arch_bits_per_address(zfile), relocation);

  // The field must lie in the section and in the part of it the caller holds.
  zorv_size_type octets;
  // An octet before data_start_offset must be refused, because the unsigned subtraction below
  // would wrap. With a start of 0x100, octet 0x104 lands 4 bytes into the buffer.
  if (!field_octets(reloc_entry->address, zorv_octets_per_byte(zfile, input_section), &octets) ||
      octets < data_start_offset || !zorv_reloc_offset_in_range(howto, zfile, input_section, octets))
    return zorv_reloc_outofrange;

  relocation >>= howto->rightshift;
  relocation <<= howto->bitpos;
  if (howto->negate) relocation = -relocation;
  apply_value(howto, zfile, relocation,
              static_cast<zorv_byte *>(data_start) + (octets - data_start_offset));
  return status;
}

// ---------------------------------------------------------------------------
// Relocated section contents

zorv_byte *zorv_get_relocated_section_contents(zorv *zfile, zorv_link_info *link_info,
                                               zorv_link_order *link_order, zorv_byte *data,
                                               bool relocatable, asymbol **symbols) {
  // The input section's owner supplies the operation, since its format knows how to read those
  // relocations; zfile is still the file passed on. An owner of NULL falls back to zfile's target.
  zorv *owner = zfile;
  if (link_order->type == zorv_link_order_indirect && link_order->u.indirect.section->owner)
    owner = link_order->u.indirect.section->owner;
  return owner->target->get_relocated_section_contents(zfile, link_info, link_order, data,
                                                       relocatable, symbols);
}

zorv_byte *zorv_generic_get_relocated_section_contents(zorv *zfile, zorv_link_info *link_info,
                                                       zorv_link_order *link_order, zorv_byte *data,
                                                       bool relocatable, asymbol **symbols) {
  // The order must be an indirect one, because this union member is read without testing the type.
  // The result is either the caller's buffer or a new one, and NULL means failure.
  asection *input_section = link_order->u.indirect.section;
  zorv *input_file = input_section->owner;
  const zorv_link_callbacks *callbacks = link_info->callbacks;

  long reloc_size = zorv_get_reloc_upper_bound(input_file, input_section);
  if (reloc_size < 0) return nullptr;

  // The caller's pointer is remembered because the next call may replace data with a new buffer;
  // fail frees data only when the two differ.
  zorv_byte *given = data;
  if (!zorv_get_full_section_contents(input_file, input_section, &data) || !data) return nullptr;
  if (reloc_size == 0) return data;

  auto fail = [&](arelent **vector) -> zorv_byte * {
    free(vector);
    if (data != given) free(data);
    return nullptr;
  };

  // The bound is in bytes, so it is passed as it stands. The count returned below, not this bound,
  // limits the loop.
  auto **reloc_vector = static_cast<arelent **>(zorv_malloc(zorv_size_type(reloc_size)));
  if (!reloc_vector) return fail(nullptr);
  long reloc_count = zorv_canonicalize_reloc(input_file, input_section, reloc_vector, symbols);
  if (reloc_count < 0) return fail(reloc_vector);

  unsigned int octets_per_byte = zorv_octets_per_byte(input_file, input_section);
  for (long i = 0; i < reloc_count; ++i) {
    arelent *reloc = reloc_vector[i];
    // Checked before anything else because zorv_perform_relocation dereferences both pointers at
    // once.
    if (!reloc->sym_ptr_ptr || !*reloc->sym_ptr_ptr) {
      callbacks->error_printf("%X%P: %pB(%pA): error: relocation for offset %V has no value\n",
                              input_file, input_section, reloc->address);
      return fail(reloc_vector);
    }
    asymbol *symbol = *reloc->sym_ptr_ptr;
    char *error_message = nullptr;
    zorv_reloc_status_type status;

    // A throw-away link of a file against itself: its first input is its
    // output.
    bool self_link = link_info->input_zorvs == link_info->output_zorv;
    // Two cases take this path: a symbol whose section was dropped, and an undefined symbol met in
    // debug contents when a file is linked against itself. The second would otherwise be reported
    // as undefined.
    if ((symbol->section && is_discarded(symbol->section)) ||
        (zorv_is_und_section(symbol->section) && (input_section->flags & SEC_DEBUGGING) &&
         self_link)) {
      // The target went away: the field is cleared and the relocation made
      // harmless, so nothing downstream applies it again.
      zorv_size_type octets;
      // The result is ignored on purpose: a field out of range stays untouched, and the relocation
      // is neutralised below all the same.
      if (reloc->howto && field_octets(reloc->address, octets_per_byte, &octets))
        _zorv_clear_contents(reloc->howto, input_file, input_section, data, octets);
      reloc->sym_ptr_ptr = zorv_abs_section_ptr->symbol_ptr_ptr;
      reloc->addend = 0;
      reloc->howto = &zorv_unused_howto;
      status = zorv_reloc_ok;
    } else {
      status = zorv_perform_relocation(input_file, reloc, data, input_section,
                                       relocatable ? zfile : nullptr, &error_message);
    }

    // The record is stored before its status is looked at, so overflowing or undefined relocations
    // still reach the output. reloc_count serves as the fill position and grows by one each time.
    if (relocatable) {
      // The final link sized the output section's array beforehand.
      asection *os = input_section->output_section;
      ZORV_ASSERT(os && os->orelocation);
      if (os && os->orelocation) os->orelocation[os->reloc_count++] = reloc;
    }

    // Overflow, undefined symbols and dangerous relocations go to the callbacks and the loop
    // carries on, so one pass can report several problems. Out-of-range and unsupported
    // relocations give up the whole section.
    switch (status) {
    case zorv_reloc_ok:
      break;
    case zorv_reloc_overflow:
      callbacks->reloc_overflow(link_info, nullptr, (*reloc->sym_ptr_ptr)->name, reloc->howto->name,
                                reloc->addend, input_file, input_section, reloc->address);
      break;
    case zorv_reloc_undefined:
      callbacks->undefined_symbol(link_info, (*reloc->sym_ptr_ptr)->name, input_file, input_section,
                                  reloc->address, true);
      break;
    case zorv_reloc_dangerous:
      ZORV_ASSERT(error_message != nullptr);
      callbacks->reloc_dangerous(link_info, error_message, input_file, input_section,
                                 reloc->address);
      break;
    case zorv_reloc_outofrange:
      callbacks->error_printf("%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n", input_file,
                              input_section, reloc);
      return fail(reloc_vector);
    case zorv_reloc_notsupported:
      callbacks->error_printf("%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", input_file,
                              input_section, reloc);
      return fail(reloc_vector);
    default:
      callbacks->error_printf("%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized "
                              "value %x\n",
                              input_file, input_section, reloc, unsigned(status));
      break;
    }
  }

  // Only the array of pointers is released. The records themselves stay alive, as a relocatable
  // link has just stored pointers to them in the output section.
  free(reloc_vector);
  return data;
}

// The constant false lets a format's reader report the problem and return failure in one
// statement.
bool _zorv_unrecognized_reloc(zorv *zfile, asection *section, unsigned int r_type) {
  _zorv_error_handler("%pB: unrecognized relocation type %#x in section `%pA'", zfile, r_type,
                      section);
  _zorv_error_handler("is this version of the linker - %s - out of date ?", zorv_version_string);
  zorv_set_error(zorv_error_bad_value);
  return false;
}
