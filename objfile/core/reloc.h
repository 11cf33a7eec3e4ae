// Relocations and their howto records.
//
// A relocation asks the linker to patch a field of a section's contents with
// a value computed from a symbol: the symbol's final address plus an addend,
// made relative to the field's own address for pc-relative kinds. Every
// format presents its relocations as arelent records, each pointing at a
// reloc_howto_type that says how wide the field is, which of its bits take
// the value, how the value is shifted and how overflow is judged, so that the
// generic code here can apply any format's relocations and check them.
#pragma once

#include "objfile/core/reloc-codes.h"
#include "objfile/core/zorv.h"

// The howto of constructor-table entries for 32-bit addresses ("VRT32").
extern const reloc_howto_type zorv_ctor32_howto;
// The howto that discarded relocations are pointed at ("unused"): it
// touches nothing.
extern const reloc_howto_type zorv_unused_howto;

// Reading a section's relocations through its file's target; only for object
// files (else error invalid operation and -1).
long zorv_get_reloc_upper_bound(zorv *zfile, asection *sec);
long zorv_canonicalize_reloc(zorv *zfile, asection *sec, arelent **relocs, asymbol **symbols);
// The generic set_reloc operation: stores the array and count, and SEC_RELOC
// when there are any.
void _zorv_generic_set_reloc(zorv *zfile, asection *sec, arelent **relocs, unsigned int count);

// The target's howto for a generic code or a name, or NULL.
const reloc_howto_type *zorv_reloc_type_lookup(zorv *zfile, zorv_reloc_code_real_type code);
const reloc_howto_type *zorv_reloc_name_lookup(zorv *zfile, const char *name);
// The default reloc_type_lookup: "VRT32" for ZORV_RELOC_CTOR on a 32-bit
// architecture, else NULL.
const reloc_howto_type *zorv_default_reloc_type_lookup(zorv *zfile, zorv_reloc_code_real_type code);
// The name of a code; NULL beyond the table.
const char *zorv_get_reloc_code_name(zorv_reloc_code_real_type code);

// Whether `value`, seen through `addrsize` address bits, fits a field of
// `bitsize` bits after the right shift: ok or overflow.
zorv_reloc_status_type zorv_check_overflow(complain_overflow how, unsigned int bitsize,
                                           unsigned int rightshift, unsigned int addrsize,
                                           zorv_vma value);
// Whether a field of the howto's size fits the section at `octet`.
bool zorv_reloc_offset_in_range(const reloc_howto_type *howto, zorv *zfile, asection *section,
                                zorv_size_type octet);

// The field at `location` in the target's data byte order, and its store.
uint64_t read_reloc(zorv *zfile, const zorv_byte *location, const reloc_howto_type *howto);
void write_reloc(zorv *zfile, uint64_t value, zorv_byte *location, const reloc_howto_type *howto);

// Applies one relocation to `data`, the contents of `input_section`. With
// `output_file` NULL the link is final, otherwise relocatable into that file.
// `error_message` receives the message of a dangerous relocation.
zorv_reloc_status_type zorv_perform_relocation(zorv *zfile, arelent *reloc_entry, void *data,
                                               asection *input_section, zorv *output_file,
                                               char **error_message);
// The assembler's counterpart: installs a relocation into `data_start`, the
// contents of `input_section` from octet `data_start_offset` on.
zorv_reloc_status_type zorv_install_relocation(zorv *zfile, arelent *reloc_entry, void *data_start,
                                               zorv_vma data_start_offset, asection *input_section,
                                               char **error_message);
// Relocates the field at `address` (in target bytes) of `contents` with
// value + addend, in a final link.
zorv_reloc_status_type _zorv_final_link_relocate(const reloc_howto_type *howto, zorv *input_file,
                                                 asection *input_section, zorv_byte *contents,
                                                 zorv_vma address, zorv_vma value, zorv_vma addend);
// Adds `relocation` into the field at `location` the way the howto says,
// checking overflow; the field is written even when it overflows.
zorv_reloc_status_type _zorv_relocate_contents(const reloc_howto_type *howto, zorv *input_file,
                                               zorv_vma relocation, zorv_byte *location);
// Clears the destination bits of the field at octet `offset`.
zorv_reloc_status_type _zorv_clear_contents(const reloc_howto_type *howto, zorv *input_file,
                                            asection *input_section, zorv_byte *contents,
                                            zorv_vma offset);
// Whether fields cleared in `section` keep their low bit set: in a range
// list a pair of zeros would end the list early.
bool _zorv_cleared_fields_keep_low_bit(const asection *section);
// What _zorv_clear_contents leaves of `field`, given what
// _zorv_cleared_fields_keep_low_bit says of its section.
inline uint64_t _zorv_cleared_field(const reloc_howto_type *howto, uint64_t field,
                                    bool keep_low_bit) {
  field &= ~howto->dst_mask;
  if (keep_low_bit && (howto->dst_mask & 1) != 0) field |= 1;
  return field;
}

// The contents of an indirect link order's input section with its
// relocations applied, through the target of the section's owner.
zorv_byte *zorv_get_relocated_section_contents(zorv *zfile, zorv_link_info *link_info,
                                               zorv_link_order *link_order, zorv_byte *data,
                                               bool relocatable, asymbol **symbols);
// The generic get_relocated_section_contents operation, applying each
// relocation through its howto. `data` may be NULL (a heap buffer is made).
zorv_byte *zorv_generic_get_relocated_section_contents(zorv *zfile, zorv_link_info *link_info,
                                                       zorv_link_order *link_order, zorv_byte *data,
                                                       bool relocatable, asymbol **symbols);

// Reports a relocation type a format does not know; error bad value, false.
bool _zorv_unrecognized_reloc(zorv *zfile, asection *section, unsigned int r_type);
