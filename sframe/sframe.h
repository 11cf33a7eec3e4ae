// SFrame: compact stack-trace sections.
//
// An ".sframe" section tells an unwinder, for every function, how to find
// the canonical frame address (CFA), the return address and the frame
// pointer at each range of program counters, without interpreting DWARF
// call-frame programs. A section is a 28-byte header, an opaque auxiliary
// header, an array of 20-byte function descriptor entries (FDEs) and the
// packed frame row entries (FREs) they point at.
//
// The decoder validates one section image (either byte order) and answers
// questions about its FDEs and FREs; the encoder collects FDEs and FREs and
// serialises them into a new image with the FDEs sorted by start address.
// The ELF linker uses both to merge the .sframe sections of its inputs.
//
// Every operation returns 0 for success and -1 for failure (null for the
// ones returning a pointer) unless stated otherwise; where there is an
// `int *errp` argument (optional) it receives one of the codes below.
#pragma once

#include <cstddef>
#include <cstdint>

// Error codes.
enum : int {
  sframe_err_version_inval = 2000,       // encoder requested for a version other than 2
  sframe_err_nomem = 2001,               // memory could not be allocated
  sframe_err_inval = 2002,               // missing argument, or an unsupported query
  sframe_err_buf_inval = 2003,           // not a valid section, or no image could be built
  sframe_err_fre_inval = 2007,           // missing frame row entry or invalid info byte
  sframe_err_freoffset_nopresent = 2011, // the offset is not in the entry
};

inline constexpr uint16_t sframe_magic = 0xdee2;
inline constexpr uint8_t sframe_version_1 = 1;
inline constexpr uint8_t sframe_version_2 = 2;
inline constexpr uint8_t sframe_f_fde_sorted = 1;
inline constexpr uint8_t sframe_f_mask = 3;         // highest accepted flags value
inline constexpr uint8_t sframe_abi_big_endian = 1; // the one ABI byte with a meaning here

inline constexpr unsigned sframe_fre_type_addr1 = 0;
inline constexpr unsigned sframe_fre_type_addr2 = 1;
inline constexpr unsigned sframe_fre_type_addr4 = 2;
inline constexpr unsigned sframe_fde_type_pcinc = 0;
inline constexpr unsigned sframe_fde_type_pcmask = 1;

inline constexpr unsigned sframe_fre_offset_1b = 0;
inline constexpr unsigned sframe_fre_offset_2b = 1;
inline constexpr unsigned sframe_fre_offset_4b = 2;
inline constexpr unsigned sframe_fre_max_offsets = 3;
inline constexpr size_t sframe_fre_offsets_size = 12;

// The section header, in host order once read.
struct sframe_header {
  uint16_t sfh_magic;
  uint8_t sfh_version;
  uint8_t sfh_flags;
  uint8_t sfh_abi_arch;
  int8_t sfh_fixed_fp_offset;
  int8_t sfh_fixed_ra_offset;
  uint8_t sfh_auxhdr_len;
  uint32_t sfh_num_fdes;
  uint32_t sfh_num_fres;
  uint32_t sfh_fre_len;
  uint32_t sfh_fde_off; // counted from the end of the auxiliary header
  uint32_t sfh_fre_off; // likewise
};
static_assert(sizeof(sframe_header) == 28);
inline constexpr size_t sframe_header_size = sizeof(sframe_header);

// A function descriptor entry, in the on-disk layout.
struct sframe_func_desc_entry {
  int32_t sfde_func_start;
  uint32_t sfde_func_size;
  uint32_t sfde_fre_off; // from the start of the FRE sub-section
  uint32_t sfde_num_fres;
  uint8_t sfde_info; // bits 0-3 FRE type, bit 4 FDE type, bits 5-7 carried
  uint8_t sfde_rep_size;
  uint16_t sfde_padding;
};
static_assert(sizeof(sframe_func_desc_entry) == 20);
inline constexpr size_t sframe_fde_size = sizeof(sframe_func_desc_entry);

// A frame row entry in memory: offsets are kept in their encoded width,
// offset i at byte i * (offset size).
struct sframe_frame_row_entry {
  uint32_t fre_start_addr;
  unsigned char fre_offsets[sframe_fre_offsets_size];
  unsigned char fre_info; // bit 0 base register, 1-4 offset count, 5-6 offset size, 7 RA mangled
};

struct sframe_decoder_ctx;
struct sframe_encoder_ctx;

// Field accessors of the info bytes.
inline unsigned sframe_fde_fre_type(uint8_t info) {
  return info & 0xf;
}
inline unsigned sframe_fde_type(uint8_t info) {
  return (info >> 4) & 1;
}
inline unsigned sframe_fre_info_base_reg(uint8_t info) {
  return info & 1;
}
inline unsigned sframe_fre_info_offset_count(uint8_t info) {
  return (info >> 1) & 0xf;
}
inline unsigned sframe_fre_info_offset_size(uint8_t info) {
  return (info >> 5) & 3;
}
inline bool sframe_fre_info_mangled_ra(uint8_t info) {
  return (info >> 7) & 1;
}
inline uint8_t sframe_fre_create_info(unsigned base_reg, unsigned count, unsigned size,
                                      bool mangled_ra) {
  return uint8_t((base_reg & 1) | (count & 0xf) << 1 | (size & 3) << 5 | (mangled_ra ? 0x80 : 0));
}
// Offset size 3 and more than three offsets are invalid.
bool sframe_fre_info_valid(uint8_t info);
// Bytes of one offset for a valid offset-size code (1, 2 or 4).
unsigned sframe_fre_offset_bytes(unsigned size_code);
// Bytes of an FRE start address for an FRE type; 0 for an invalid type.
unsigned sframe_fre_start_addr_size(unsigned fre_type);

// Tracing to standard error, on when SFRAME_DEBUG was set at the first decode.
void sframe_debug_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Converts the FDEs and FREs of an image between byte orders; the header
// must already be in host order. `foreign`: the fields are in the other
// order now (read after swapping); otherwise they are in host order (read
// before swapping). False when the image does not hold together.
bool sframe_flip_section(unsigned char *image, size_t size, bool foreign);

// ---------------------------------------------------------------------------
// Decoder

sframe_decoder_ctx *sframe_decode(const char *buf, size_t size, int *errp);
void sframe_decoder_free(sframe_decoder_ctx **dctx);

uint8_t sframe_decoder_version(const sframe_decoder_ctx *dctx);
uint8_t sframe_decoder_abi_arch(const sframe_decoder_ctx *dctx);
int8_t sframe_decoder_fixed_fp_offset(const sframe_decoder_ctx *dctx);
int8_t sframe_decoder_fixed_ra_offset(const sframe_decoder_ctx *dctx);
unsigned sframe_decoder_header_size(const sframe_decoder_ctx *dctx);
uint32_t sframe_decoder_num_fdes(const sframe_decoder_ctx *dctx);

int sframe_decoder_get_fde(const sframe_decoder_ctx *dctx, uint32_t i, uint32_t *num_fres,
                           uint32_t *func_size, int32_t *func_start, uint8_t *func_info,
                           uint8_t *rep_size);
int sframe_decoder_get_fde_basic(const sframe_decoder_ctx *dctx, uint32_t i, uint32_t *num_fres,
                                 uint32_t *func_size, int32_t *func_start, uint8_t *func_info);
int sframe_decoder_get_fre(const sframe_decoder_ctx *dctx, uint32_t fde_index, uint32_t fre_index,
                           sframe_frame_row_entry *fre);
int sframe_find_fre(const sframe_decoder_ctx *dctx, int32_t pc, sframe_frame_row_entry *fre);
// Decodes the FRE at `bytes`; the caller guarantees that the whole FRE is
// there (the decoder's own walks check bounds before calling it).
int sframe_decode_fre(const char *bytes, sframe_frame_row_entry *fre, unsigned fre_type,
                      size_t *fre_size);

uint8_t sframe_fre_base_reg_id(const sframe_frame_row_entry *fre, int *errp);
int32_t sframe_fre_cfa_offset(const sframe_decoder_ctx *dctx, const sframe_frame_row_entry *fre,
                              int *errp);
int32_t sframe_fre_ra_offset(const sframe_decoder_ctx *dctx, const sframe_frame_row_entry *fre,
                             int *errp);
int32_t sframe_fre_fp_offset(const sframe_decoder_ctx *dctx, const sframe_frame_row_entry *fre,
                             int *errp);
bool sframe_fre_ra_mangled(const sframe_decoder_ctx *dctx, const sframe_frame_row_entry *fre,
                           int *errp);

uint8_t sframe_fde_create_func_info(unsigned fre_type, unsigned fde_type);
unsigned sframe_fre_type_for_size(uint64_t func_size);
int sframe_decoder_unsupported_query(const sframe_decoder_ctx *dctx, uint32_t ignored, int *errp);

// ---------------------------------------------------------------------------
// Encoder

sframe_encoder_ctx *sframe_encoder_create(uint8_t version, uint8_t flags, uint8_t abi_arch,
                                          int8_t fixed_fp_offset, int8_t fixed_ra_offset,
                                          int *errp);
void sframe_encoder_free(sframe_encoder_ctx **ectx);

uint8_t sframe_encoder_version(const sframe_encoder_ctx *ectx);
uint8_t sframe_encoder_abi_arch(const sframe_encoder_ctx *ectx);
uint32_t sframe_encoder_num_fdes(const sframe_encoder_ctx *ectx);
unsigned sframe_encoder_header_size(const sframe_encoder_ctx *ectx);

// Adds an FDE; its FREs must be added next, with index = the FDE count
// before this call. `num_fres` is not used: the count grows with each FRE.
int sframe_encoder_add_fde(sframe_encoder_ctx *ectx, int32_t func_start, uint32_t func_size,
                           uint8_t func_info, uint8_t rep_size, uint32_t num_fres);
int sframe_encoder_add_fde_basic(sframe_encoder_ctx *ectx, int32_t func_start, uint32_t func_size,
                                 uint8_t func_info);
int sframe_encoder_add_fre(sframe_encoder_ctx *ectx, uint32_t fde_index,
                           const sframe_frame_row_entry *fre);
// The image, owned by the encoder until sframe_encoder_free (or the next
// write), and its size.
char *sframe_encoder_write_sframe(sframe_encoder_ctx *ectx, size_t *size, int *errp);
