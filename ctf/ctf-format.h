// The CTF dictionary image: what a ".ctf" section holds.
//
// An image is a header and a body. The body's sections lie in a fixed
// order (labels, data-object types, function types, their two name
// indexes, variables, types, strings), each running from its offset to the
// next one's; every offset counts from the first byte after the header.
// Types are numbered by their position in the type section, from 1; a type
// record is a fixed part (name, info word, size or referenced type) followed
// by data whose length the kind, the size and the count in the info word
// decide. Names are u32 references: bit 31 clear, an offset into the
// dictionary's own string section; bit 31 set, an offset into the ELF string
// table the dictionary is tied to.
//
// Versions 1 to 4 are read and version 4 is written; older images are
// widened to the version-4 header and version-2 type records when opened.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t CTF_MAGIC = 0xdff2;
inline constexpr uint8_t CTF_VERSION_1 = 1;
inline constexpr uint8_t CTF_VERSION_2 = 2;
inline constexpr uint8_t CTF_VERSION_3 = 3;
inline constexpr uint8_t CTF_VERSION_4 = 4;
inline constexpr uint8_t CTF_VERSION = CTF_VERSION_4;

// Header flags.
inline constexpr uint8_t CTF_F_COMPRESS = 0x1; // body is one zlib stream
inline constexpr uint8_t CTF_F_NEWFUNCINFO = 0x2; // function section is per symbol
inline constexpr uint8_t CTF_F_IDXSORTED = 0x4;   // index sections sorted by name
inline constexpr uint8_t CTF_F_DYNSTR = 0x8;      // tied to .dynsym/.dynstr
inline constexpr uint8_t CTF_F_MAX = 0xf;

// The version-4 header (52 bytes), the one layout kept in memory.
struct ctf_preamble_t {
  uint16_t ctp_magic;
  uint8_t ctp_version;
  uint8_t ctp_flags;
};

struct ctf_header_t {
  ctf_preamble_t cth_preamble;
  uint32_t cth_parlabel;
  uint32_t cth_parname;
  uint32_t cth_cuname;
  uint32_t cth_lbloff;
  uint32_t cth_objtoff;
  uint32_t cth_funcoff;
  uint32_t cth_objtidxoff;
  uint32_t cth_funcidxoff;
  uint32_t cth_varoff;
  uint32_t cth_typeoff;
  uint32_t cth_stroff;
  uint32_t cth_strlen;
};
static_assert(sizeof(ctf_header_t) == 52);

// The header of versions 1 to 3 (40 bytes).
struct ctf_header_v2_t {
  ctf_preamble_t cth_preamble;
  uint32_t cth_parlabel;
  uint32_t cth_parname;
  uint32_t cth_lbloff;
  uint32_t cth_objtoff;
  uint32_t cth_funcoff;
  uint32_t cth_varoff;
  uint32_t cth_typeoff;
  uint32_t cth_stroff;
  uint32_t cth_strlen;
};
static_assert(sizeof(ctf_header_v2_t) == 40);

struct ctf_label_t {
  uint32_t ctl_label;
  uint32_t ctl_type;
};

struct ctf_variable_t {
  uint32_t ctv_name;
  uint32_t ctv_type;
};

// Type records of versions 2 to 4: the short fixed part, and the large one
// announced by a size word of CTF_LSIZE_SENT.
struct ctf_stype_t {
  uint32_t ctt_name;
  uint32_t ctt_info;
  uint32_t ctt_size; // or ctt_type
};
struct ctf_type_t {
  uint32_t ctt_name;
  uint32_t ctt_info;
  uint32_t ctt_size; // or ctt_type
  uint32_t ctt_lsizehi;
  uint32_t ctt_lsizelo;
};

// Version-1 type records.
struct ctf_stype_v1_t {
  uint32_t ctt_name;
  uint16_t ctt_info;
  uint16_t ctt_size;
};
struct ctf_type_v1_t {
  uint32_t ctt_name;
  uint16_t ctt_info;
  uint16_t ctt_size;
  uint32_t ctt_lsizehi;
  uint32_t ctt_lsizelo;
};

inline constexpr uint32_t CTF_MAX_SIZE = 0xfffffffe;
inline constexpr uint32_t CTF_LSIZE_SENT = 0xffffffff;
inline constexpr uint32_t CTF_MAX_LSIZE_SENT = CTF_LSIZE_SENT;
inline constexpr uint16_t CTF_LSIZE_SENT_V1 = 0xffff;
inline constexpr uint32_t CTF_MAX_VLEN = 0xffffff;
inline constexpr uint32_t CTF_MAX_TYPE = 0xfffffffe;
inline constexpr uint32_t CTF_MAX_PTYPE = 0x7fffffff;
inline constexpr uint32_t CTF_MAX_PTYPE_V1 = 0x7fff;
// Members of a struct or union of at least this size are ctf_lmember_t.
inline constexpr uint64_t CTF_LSTRUCT_THRESH = 0x20000000;
inline constexpr uint64_t CTF_LSTRUCT_THRESH_V1 = 8192;

// Kinds.
enum : int {
  CTF_K_UNKNOWN = 0,
  CTF_K_INTEGER = 1,
  CTF_K_FLOAT = 2,
  CTF_K_POINTER = 3,
  CTF_K_ARRAY = 4,
  CTF_K_FUNCTION = 5,
  CTF_K_STRUCT = 6,
  CTF_K_UNION = 7,
  CTF_K_ENUM = 8,
  CTF_K_FORWARD = 9,
  CTF_K_TYPEDEF = 10,
  CTF_K_VOLATILE = 11,
  CTF_K_CONST = 12,
  CTF_K_RESTRICT = 13,
  CTF_K_SLICE = 14,
  CTF_K_MAX = 14,
};

// The version-2..4 info word.
inline constexpr uint32_t CTF_TYPE_INFO(uint32_t kind, uint32_t isroot, uint32_t vlen) {
  return (kind << 26) | ((isroot ? 1u : 0u) << 25) | (vlen & CTF_MAX_VLEN);
}
inline constexpr uint32_t CTF_V2_INFO_KIND(uint32_t info) { return info >> 26; }
inline constexpr uint32_t CTF_V2_INFO_ISROOT(uint32_t info) { return (info >> 25) & 1; }
inline constexpr uint32_t CTF_V2_INFO_VLEN(uint32_t info) { return info & CTF_MAX_VLEN; }
inline constexpr uint32_t CTF_V1_INFO_KIND(uint32_t info) { return (info >> 11) & 0x1f; }
inline constexpr uint32_t CTF_V1_INFO_ISROOT(uint32_t info) { return (info >> 10) & 1; }
inline constexpr uint32_t CTF_V1_INFO_VLEN(uint32_t info) { return info & 0x3ff; }

// The encoding word of integers and floats: flags, bit offset, bit count.
inline constexpr uint32_t CTF_INT_ENCODING(uint32_t data) { return data >> 24; }
inline constexpr uint32_t CTF_INT_OFFSET(uint32_t data) { return (data >> 16) & 0xff; }
inline constexpr uint32_t CTF_INT_BITS(uint32_t data) { return data & 0xffff; }
inline constexpr uint32_t CTF_INT_DATA(uint32_t encoding, uint32_t offset, uint32_t bits) {
  return (encoding << 24) | (offset << 16) | bits;
}
inline constexpr uint32_t CTF_INT_SIGNED = 0x01;
inline constexpr uint32_t CTF_INT_CHAR = 0x02;
inline constexpr uint32_t CTF_INT_BOOL = 0x04;
inline constexpr uint32_t CTF_INT_VARARGS = 0x08;
inline constexpr uint32_t CTF_FP_SINGLE = 1;
inline constexpr uint32_t CTF_FP_DOUBLE = 2;

struct ctf_array_t {
  uint32_t cta_contents;
  uint32_t cta_index;
  uint32_t cta_nelems;
};
struct ctf_array_v1_t {
  uint16_t cta_contents;
  uint16_t cta_index;
  uint32_t cta_nelems;
};

struct ctf_member_t {
  uint32_t ctm_name;
  uint32_t ctm_offset;
  uint32_t ctm_type;
};
struct ctf_lmember_t {
  uint32_t ctlm_name;
  uint32_t ctlm_offsethi;
  uint32_t ctlm_type;
  uint32_t ctlm_offsetlo;
};
struct ctf_member_v1_t {
  uint32_t ctm_name;
  uint16_t ctm_type;
  uint16_t ctm_offset;
};
struct ctf_lmember_v1_t {
  uint32_t ctlm_name;
  uint16_t ctlm_type;
  uint16_t ctlm_pad;
  uint32_t ctlm_offsethi;
  uint32_t ctlm_offsetlo;
};

struct ctf_enum_t {
  uint32_t cte_name;
  int32_t cte_value;
};

struct ctf_slice_t {
  uint32_t cts_type;
  uint16_t cts_offset;
  uint16_t cts_bits;
};

// String references: bit 31 says which table.
inline constexpr uint32_t CTF_STRTAB_0 = 0;
inline constexpr uint32_t CTF_STRTAB_1 = 1;
inline constexpr uint32_t CTF_NAME_STID(uint32_t name) { return name >> 31; }
inline constexpr uint32_t CTF_NAME_OFFSET(uint32_t name) { return name & 0x7fffffff; }
inline constexpr uint32_t CTF_SET_STID(uint32_t name, uint32_t stid) {
  return (name & 0x7fffffff) | (stid << 31);
}

// The archive file's magic and layout.
inline constexpr uint64_t CTFA_MAGIC = 0x8b47f2a4d7623eebULL;
struct ctf_archive {
  uint64_t ctfa_magic;
  uint64_t ctfa_model;
  uint64_t ctfa_ndicts;
  uint64_t ctfa_names;
  uint64_t ctfa_ctfs;
};
struct ctf_archive_member_entry {
  uint64_t name_offset;
  uint64_t ctf_offset;
};
static_assert(sizeof(ctf_archive) == 40);
