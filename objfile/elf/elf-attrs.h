// Object attributes: the build properties an ELF object records for the
// linker and loader to check (for RISC-V the ISA string, stack alignment,
// unaligned-access use and so on).
//
// A file holds two vendors' attributes: vendor 0, the processor's (named by
// the back end's obj_attrs_vendor, "riscv" for RISC-V; none for the generic
// back ends), and vendor 1, "gnu". Tags 0 to 76 of each vendor live in a
// fixed array of the file's ELF data, larger tags in a list kept in
// ascending tag order. This module reads an attributes section into those
// tables (_zorv_elf_parse_attributes, declared with the reader's services in
// elf.h), sizes and writes the section of an output, copies attributes from
// file to file and holds the merge steps every vendor shares; what a
// processor attribute means, and how it merges, is the back end's.
//
// The section: the format version 'A', then per vendor a u32 length (counting
// itself), the vendor's name with its NUL and sub-subsections of a ULEB128
// tag and a u32 length (counting tag and length); the file-scope one (tag 1)
// holds pairs of ULEB128 attribute tag and value (a ULEB128 integer, a
// NUL-terminated string or both, as the tag's value type says). Numbers are
// in the file's data byte order.
#pragma once

#include "objfile/elf/elf.h"

#include <cstdint>

// The two vendors of a file.
inline constexpr int elf_attr_vendor_proc = 0;
inline constexpr int elf_attr_vendor_gnu = 1;

// Bits of elf_obj_attr::type.
inline constexpr int elf_attr_type_int = 1;        // has an integer value
inline constexpr int elf_attr_type_string = 2;     // has a string value
inline constexpr int elf_attr_type_no_default = 4; // written even when 0 or empty
inline constexpr int elf_attr_type_error = 8;      // never written

// Tags with a meaning for every vendor.
inline constexpr unsigned elf_attr_tag_file = 1; // sub-subsection of the whole file
inline constexpr unsigned elf_attr_tag_compatibility = 32;

// One attribute with a tag above 76.
struct elf_obj_attr_node {
  elf_obj_attr_node *next;
  uint32_t tag;
  elf_obj_attr attr;
};

inline elf_obj_attr *elf_known_obj_attributes_of(zorv *zfile, int vendor) {
  return elf_tdata(zfile)->known_obj_attributes[vendor];
}
inline elf_obj_attr_node **elf_other_obj_attributes_of(zorv *zfile, int vendor) {
  return &elf_tdata(zfile)->other_obj_attributes[vendor];
}

// The value type of a tag (a mask of the integer and string bits): for
// "gnu" both for Tag_compatibility, a string for odd tags, an integer for
// even ones; for the processor vendor the back end's obj_attrs_arg_type (0
// when it has none). Any other vendor stops the process.
int _zorv_elf_obj_attrs_arg_type(zorv *zfile, int vendor, unsigned tag);

// The integer of a tag; for a tag above 76 that of the first node with it,
// 0 when there is none.
int zorv_elf_get_obj_attr_int(zorv *zfile, int vendor, unsigned tag);

// Set an attribute (the array slot for tags up to 76; for larger tags a new
// node after every node whose tag is not larger) to the tag's value type and
// the value(s). A string is copied into the file's arena, at most up to
// `end` when given. NULL when memory runs out.
elf_obj_attr *zorv_elf_add_obj_attr_int(zorv *zfile, int vendor, unsigned tag, unsigned value);
elf_obj_attr *zorv_elf_add_obj_attr_string(zorv *zfile, int vendor, unsigned tag, const char *s,
                                           const char *end = nullptr);
elf_obj_attr *zorv_elf_add_obj_attr_int_string(zorv *zfile, int vendor, unsigned tag,
                                               unsigned value, const char *s,
                                               const char *end = nullptr);

// A copy of `s` in the file's arena, or NULL.
char *zorv_elf_obj_attr_strdup(zorv *zfile, const char *s);

// The bytes one attribute takes in the section: 0 for a default value.
zorv_size_type zorv_elf_obj_attr_entry_size(unsigned tag, const elf_obj_attr *attr);
// Encodes one attribute at p (room for its size is the caller's) and
// returns the position after it.
zorv_byte *zorv_elf_write_obj_attr_entry(zorv_byte *p, unsigned tag, const elf_obj_attr *attr);

// The size of the output's attributes section, 0 when nothing is to be
// written, and its contents; a size other than the first's result stops the
// process.
zorv_size_type zorv_elf_obj_attr_size(zorv *out);
void zorv_elf_set_obj_attr_contents(zorv *out, zorv_byte *buf, zorv_size_type size);

// Copies every attribute of both vendors from one ELF file to another.
void _zorv_elf_copy_obj_attributes(zorv *in, zorv *out);

// The merge steps shared by the vendors, called by the back end's merge.
// Tag_compatibility of the input against that of the link's output.
bool _zorv_elf_merge_compatibility_tags(zorv *in, zorv_link_info *info);
// One processor tag up to 76 the back end has no rule for.
bool _zorv_elf_merge_unknown_attribute_low(zorv *in, zorv *out, int tag);
// The processor tags above 76.
bool _zorv_elf_merge_unknown_attribute_list(zorv *in, zorv *out);
