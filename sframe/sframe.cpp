// SFrame section decoding, byte-order conversion and encoding.
//
// A decoder context holds its own host-order copies of the header, the FDE
// array and the FRE bytes, so the caller may drop the image at once. Images
// come from input files: every count, offset and type is checked before it
// is used, and a walk that would leave the image fails instead.
//
// The encoder keeps FDEs and FREs in the order they were added (an FDE, then
// its FREs) and only sorts the FDEs into the image when it writes it; each
// FDE keeps pointing at its own FREs through its FRE offset.
#include "sframe/sframe.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Made by sframe_decode and released only by sframe_decoder_free. The three pointers are separate
// heap blocks that the context owns. The header is in host order and has passed header_valid, so
// the queries read its counts without testing them again.
struct sframe_decoder_ctx {
  sframe_header header;
  sframe_func_desc_entry *fdes; // sfh_num_fdes records
  unsigned char *fres;          // sfh_fre_len bytes
  // Equals sfh_fre_len. The FRE walks compare their position with it before each decode, because
  // the FRE offsets and counts in the FDEs are not checked against it when a native image is
  // loaded.
  size_t fre_bytes;
  unsigned char *swapped; // the converted copy of a foreign image
};

namespace {

// Calls free and nothing more, so it suits malloc and calloc blocks. On a decoder context it
// releases the struct alone, not the arrays inside it, which is why sframe_decode guards those
// separately until the end.
struct free_deleter {
  void operator()(void *p) const { free(p); }
};

// Tracing: -1 until the first decode reads SFRAME_DEBUG, then 0 or 1.
int debug_state = -1;

// The environment is read once per process. Later changes to the variable have no effect, since
// the state is no longer negative.
void init_debug() {
  if (debug_state < 0) debug_state = getenv("SFRAME_DEBUG") != nullptr ? 1 : 0;
}

// Lets callers pass a null errp when they don't need the reason for a failure.
void set_error(int *errp, int code) {
  if (errp != nullptr) *errp = code;
}

// The bytes may sit at any address, since FREs are packed without padding. Copying through memcpy
// avoids a misaligned access.
uint16_t load16(const unsigned char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t load32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void swap16_at(unsigned char *p) {
  uint16_t v = __builtin_bswap16(load16(p));
  memcpy(p, &v, 2);
}
void swap32_at(unsigned char *p) {
  uint32_t v = __builtin_bswap32(load32(p));
  memcpy(p, &v, 4);
}

// The magic and the five 32-bit fields; the bytes between are single bytes.
void swap_header_fields(unsigned char *image) {
  // The magic is two bytes, so it is swapped apart from the 32-bit fields that start at offset 8.
  // Applying the function twice restores the header, so it serves both reading and writing.
  swap16_at(image);
  for (size_t off = 8; off < sframe_header_size; off += 4)
    swap32_at(image + off);
}

// Expects a header already in host order: a swapped magic fails here, so a foreign header must go
// through swap_header_fields first. It tests the header's own consistency only, not whether the
// tables fit in the image.
bool header_valid(const sframe_header &h) {
  return h.sfh_magic == sframe_magic &&
         (h.sfh_version == sframe_version_1 || h.sfh_version == sframe_version_2) &&
         h.sfh_flags <= sframe_f_mask && h.sfh_fde_off <= h.sfh_fre_off;
}

// Encoded length of an FRE from its start-address size and info byte.
size_t fre_encoded_size(unsigned addr_size, uint8_t info) {
  // The start address, one info byte, then the offsets. A 2-byte address with three 1-byte offsets
  // takes 2 + 1 + 3 = 6 bytes, and a 1-byte address with two 2-byte offsets takes 1 + 1 + 4 = 6.
  return addr_size + 1 +
         size_t(sframe_fre_info_offset_count(info)) *
             sframe_fre_offset_bytes(sframe_fre_info_offset_size(info));
}

// Decodes the FRE at `bytes` with `avail` bytes left; -1 when it is cut off,
// its type is unknown or its info byte invalid.
int decode_fre_bounded(const unsigned char *bytes, size_t avail, unsigned fre_type,
                       sframe_frame_row_entry *fre, size_t *fre_size) {
  unsigned addr_size = sframe_fre_start_addr_size(fre_type);
  // The info byte follows the address, so addr_size + 1 bytes must be there before it can be read.
  // Only then is the full length known and compared with what is left.
  if (addr_size == 0 || avail < addr_size + 1) return -1;
  uint8_t info = bytes[addr_size];
  if (!sframe_fre_info_valid(info) || fre_encoded_size(addr_size, info) > avail) return -1;
  return sframe_decode_fre(reinterpret_cast<const char *>(bytes), fre, fre_type, fre_size);
}

// Reads the stored offset of the given index and widens it with its sign, so a 1-byte 0xf0 gives
// -16. The index isn't checked here: callers compare it with the offset count of the info byte
// first.
int64_t offset_value(const sframe_frame_row_entry *fre, unsigned index) {
  unsigned size = sframe_fre_offset_bytes(sframe_fre_info_offset_size(fre->fre_info));
  const unsigned char *p = fre->fre_offsets + index * size;
  switch (size) {
  case 1:
    return int8_t(p[0]);
  case 2:
    return int16_t(load16(p));
  default:
    return int32_t(load32(p));
  }
}

bool fre_valid(const sframe_frame_row_entry *fre) {
  return fre != nullptr && sframe_fre_info_valid(fre->fre_info);
}

} // namespace

// Size code 3 has no width assigned, and the count limit keeps the offsets within what an entry is
// meant to hold. Code that copies offsets into an entry relies on this test having passed.
bool sframe_fre_info_valid(uint8_t info) {
  return sframe_fre_info_offset_size(info) != 3 &&
         sframe_fre_info_offset_count(info) <= sframe_fre_max_offsets;
}

unsigned sframe_fre_offset_bytes(unsigned size_code) {
  switch (size_code) {
  case sframe_fre_offset_2b:
    return 2;
  case sframe_fre_offset_4b:
    return 4;
  default:
    return 1;
  }
}

// Returns 0 for an unknown type. Callers use that as their validity test and must do so before
// using the width.
unsigned sframe_fre_start_addr_size(unsigned fre_type) {
  switch (fre_type) {
  case sframe_fre_type_addr1:
    return 1;
  case sframe_fre_type_addr2:
    return 2;
  case sframe_fre_type_addr4:
    return 4;
  default:
    return 0;
  }
}

void sframe_debug_printf(const char *format, ...) {
  if (debug_state <= 0) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

// Converts FDEs and FREs in place, in either direction. The header must be in host order both
// times: the reader swaps it before this call, the writer after it. On failure the image may be
// left half converted, so callers discard it.
bool sframe_flip_section(unsigned char *image, size_t size, bool foreign) {
  if (image == nullptr || size < sframe_header_size) return false;
  sframe_header h;
  memcpy(&h, image, sizeof h);
  if (!header_valid(h)) return false;

  // Positions are kept in 64 bits. Sums of 32-bit header and FDE fields can't wrap there, so the
  // comparisons with size stay meaningful for any input.
  const uint64_t base = sframe_header_size + uint64_t(h.sfh_auxhdr_len);
  if (base > size) return false;
  uint64_t fde_pos = base + h.sfh_fde_off;
  const uint64_t fre_base = base + h.sfh_fre_off;
  uint64_t fres_walked = 0;
  uint64_t fre_bytes = 0;

  for (uint32_t i = 0; i < h.sfh_num_fdes; ++i, fde_pos += sframe_fde_size) {
    if (fde_pos + sframe_fde_size > size) return false;
    unsigned char *fde = image + fde_pos;
    // The FDE has to be read in host order. A foreign record is therefore swapped before the copy
    // into e, and a native one after it. Its first 16 bytes are four 32-bit fields; the rest is
    // left as it is.
    if (foreign)
      for (size_t off = 0; off < 16; off += 4)
        swap32_at(fde + off);
    sframe_func_desc_entry e;
    memcpy(&e, fde, sizeof e);
    if (!foreign) // read before swapping
      for (size_t off = 0; off < 16; off += 4)
        swap32_at(fde + off);

    unsigned fre_type = sframe_fde_fre_type(e.sfde_info);
    unsigned addr_size = sframe_fre_start_addr_size(fre_type);
    uint64_t pos = fre_base + e.sfde_fre_off;
    for (uint32_t j = 0; j < e.sfde_num_fres; ++j) {
      // Tested inside the loop, so an unknown FRE type is accepted on an FDE without FREs, where
      // no address width is needed.
      if (addr_size == 0) return false;
      if (pos + addr_size + 1 > size) return false;
      unsigned char *p = image + pos;
      if (addr_size == 2)
        swap16_at(p);
      else if (addr_size == 4)
        swap32_at(p);
      // The info byte is a single byte and reads the same in both orders. It gives the count and
      // width of the offsets, and so the distance to the next FRE.
      uint8_t info = p[addr_size];
      unsigned count = sframe_fre_info_offset_count(info);
      unsigned osize = sframe_fre_offset_bytes(sframe_fre_info_offset_size(info));
      uint64_t length = addr_size + 1 + uint64_t(count) * osize;
      sframe_debug_printf("offset_size =  %u\n", osize);
      // Checked before any offset is swapped, so the loop below can't write past the image.
      if (pos + length > size) return false;
      for (unsigned k = 0; k < count; ++k) {
        unsigned char *q = p + addr_size + 1 + size_t(k) * osize;
        if (osize == 2)
          swap16_at(q);
        else if (osize == 4)
          swap32_at(q);
      }
      pos += length;
      fre_bytes += length;
      ++fres_walked;
    }
  }
  // Every FRE named by the header must have been walked, and the FDEs and FREs together must fill
  // everything after the auxiliary header. An image with trailing bytes, gaps or FREs shared by
  // two FDEs is refused, the last because shared bytes would be swapped twice.
  return fres_walked == h.sfh_num_fres &&
         uint64_t(h.sfh_num_fdes) * sframe_fde_size + fre_bytes == size - base;
}

// ---------------------------------------------------------------------------
// Decoder

sframe_decoder_ctx *sframe_decode(const char *buf, size_t size, int *errp) {
  init_debug();
  if (buf == nullptr || size == 0) {
    set_error(errp, sframe_err_inval);
    return nullptr;
  }
  if (size < sframe_header_size) {
    set_error(errp, sframe_err_buf_inval);
    return nullptr;
  }
  auto *bytes = reinterpret_cast<const unsigned char *>(buf);
  uint16_t magic = load16(bytes);
  sframe_debug_printf("sframe_decode: magic=0x%x version=%u flags=%u\n", magic, bytes[2], bytes[3]);
  // The magic tells the byte order: read in host order it matches either as it stands or with its
  // two bytes exchanged. Anything else is not an SFrame image.
  bool foreign;
  if (magic == sframe_magic)
    foreign = false;
  else if (magic == __builtin_bswap16(sframe_magic))
    foreign = true;
  else {
    set_error(errp, sframe_err_buf_inval);
    return nullptr;
  }

  std::unique_ptr<sframe_decoder_ctx, free_deleter> ctx(
      static_cast<sframe_decoder_ctx *>(calloc(1, sizeof(sframe_decoder_ctx))));
  if (!ctx) {
    set_error(errp, sframe_err_nomem);
    return nullptr;
  }
  std::unique_ptr<unsigned char, free_deleter> swapped;
  if (foreign) {
    swapped.reset(static_cast<unsigned char *>(malloc(size)));
    if (!swapped) {
      set_error(errp, sframe_err_nomem);
      return nullptr;
    }
    // The caller's buffer is const, so the conversion works on a private copy. The header is
    // swapped first because sframe_flip_section reads its counts and offsets in host order.
    memcpy(swapped.get(), bytes, size);
    swap_header_fields(swapped.get());
    if (!sframe_flip_section(swapped.get(), size, true)) {
      set_error(errp, sframe_err_buf_inval);
      return nullptr;
    }
    bytes = swapped.get();
  }

  sframe_header &h = ctx->header;
  memcpy(&h, bytes, sizeof h);
  if (!header_valid(h)) {
    set_error(errp, sframe_err_buf_inval);
    return nullptr;
  }
  const uint64_t fde_start = sframe_header_size + uint64_t(h.sfh_auxhdr_len);
  const uint64_t fde_bytes = uint64_t(h.sfh_num_fdes) * sframe_fde_size;
  // One test covers both copies below, because the FDEs and the FRE bytes are read one after the
  // other from fde_start. The 64-bit sum can't wrap.
  if (fde_start + fde_bytes + h.sfh_fre_len > size) {
    set_error(errp, sframe_err_buf_inval);
    return nullptr;
  }

  // At least one byte is requested, since malloc(0) may return null and an empty table would then
  // look like a lack of memory. The FRE buffer below does the same.
  std::unique_ptr<sframe_func_desc_entry, free_deleter> fdes(
      static_cast<sframe_func_desc_entry *>(malloc(std::max<uint64_t>(fde_bytes, 1))));
  if (!fdes) {
    set_error(errp, sframe_err_nomem);
    return nullptr;
  }
  memcpy(fdes.get(), bytes + fde_start, fde_bytes);
  sframe_debug_printf("%u total fidx size\n", unsigned(fde_bytes));

  std::unique_ptr<unsigned char, free_deleter> fres(
      static_cast<unsigned char *>(malloc(std::max<uint64_t>(h.sfh_fre_len, 1))));
  if (!fres) {
    set_error(errp, sframe_err_nomem);
    return nullptr;
  }
  memcpy(fres.get(), bytes + fde_start + fde_bytes, h.sfh_fre_len);
  sframe_debug_printf("%u total fre bytes\n", unsigned(h.sfh_fre_len));

  // Ownership moves to the context only after the last step that can fail. Until here each early
  // return frees all the blocks through their guards.
  ctx->fdes = fdes.release();
  ctx->fres = fres.release();
  ctx->fre_bytes = h.sfh_fre_len;
  ctx->swapped = swapped.release();
  return ctx.release();
}

// Also clears the caller's pointer, so a second call with the same variable does nothing.
void sframe_decoder_free(sframe_decoder_ctx **dctx) {
  if (dctx == nullptr || *dctx == nullptr) return;
  free((*dctx)->fdes);
  free((*dctx)->fres);
  free((*dctx)->swapped);
  free(*dctx);
  *dctx = nullptr;
}

// This and the four queries after it need a context that isn't null. sframe_decoder_num_fdes
// accepts null and answers 0.
uint8_t sframe_decoder_version(const sframe_decoder_ctx *dctx) {
  return dctx->header.sfh_version;
}
uint8_t sframe_decoder_abi_arch(const sframe_decoder_ctx *dctx) {
  return dctx->header.sfh_abi_arch;
}
int8_t sframe_decoder_fixed_fp_offset(const sframe_decoder_ctx *dctx) {
  return dctx->header.sfh_fixed_fp_offset;
}
int8_t sframe_decoder_fixed_ra_offset(const sframe_decoder_ctx *dctx) {
  return dctx->header.sfh_fixed_ra_offset;
}
unsigned sframe_decoder_header_size(const sframe_decoder_ctx *dctx) {
  return unsigned(sframe_header_size) + dctx->header.sfh_auxhdr_len;
}
uint32_t sframe_decoder_num_fdes(const sframe_decoder_ctx *dctx) {
  return dctx != nullptr ? dctx->header.sfh_num_fdes : 0;
}

// Fails with -1, leaving the outputs untouched, on a bad index or a missing required pointer. Only
// func_info may be null.
int sframe_decoder_get_fde_basic(const sframe_decoder_ctx *dctx, uint32_t i, uint32_t *num_fres,
                                 uint32_t *func_size, int32_t *func_start, uint8_t *func_info) {
  if (dctx == nullptr || num_fres == nullptr || func_size == nullptr || func_start == nullptr ||
      i >= dctx->header.sfh_num_fdes || dctx->fdes == nullptr)
    return -1;
  const sframe_func_desc_entry &e = dctx->fdes[i];
  *num_fres = e.sfde_num_fres;
  *func_size = e.sfde_func_size;
  *func_start = e.sfde_func_start;
  if (func_info != nullptr) *func_info = e.sfde_info;
  return 0;
}

int sframe_decoder_get_fde(const sframe_decoder_ctx *dctx, uint32_t i, uint32_t *num_fres,
                           uint32_t *func_size, int32_t *func_start, uint8_t *func_info,
                           uint8_t *rep_size) {
  // Version 1 is refused here, so its FDEs can be read only through sframe_decoder_get_fde_basic,
  // which doesn't return the repetition size.
  if (dctx == nullptr || dctx->header.sfh_version == sframe_version_1) return -1;
  if (sframe_decoder_get_fde_basic(dctx, i, num_fres, func_size, func_start, func_info) != 0)
    return -1;
  if (rep_size != nullptr) *rep_size = dctx->fdes[i].sfde_rep_size;
  return 0;
}

// Takes no length, so the caller must know that the whole FRE is readable. Walks over a decoder's
// bytes go through decode_fre_bounded, which makes sure of that before calling.
int sframe_decode_fre(const char *bytes, sframe_frame_row_entry *fre, unsigned fre_type,
                      size_t *fre_size) {
  if (bytes == nullptr || fre == nullptr || fre_size == nullptr) return -1;
  unsigned addr_size = sframe_fre_start_addr_size(fre_type);
  if (addr_size == 0) return -1;
  auto *p = reinterpret_cast<const unsigned char *>(bytes);
  uint32_t start;
  if (addr_size == 1)
    start = p[0];
  else if (addr_size == 2)
    start = load16(p);
  else
    start = load32(p);
  uint8_t info = p[addr_size];
  if (!sframe_fre_info_valid(info)) return -1;
  size_t offset_bytes = fre_encoded_size(addr_size, info) - addr_size - 1;
  // Clearing first leaves the unused tail zero, so no offsets of an earlier FRE stay behind when
  // the caller reuses the entry.
  memset(fre->fre_offsets, 0, sizeof fre->fre_offsets);
  memcpy(fre->fre_offsets, p + addr_size + 1, offset_bytes);
  fre->fre_start_addr = start;
  fre->fre_info = info;
  *fre_size = addr_size + 1 + offset_bytes;
  return 0;
}

// FREs differ in length and have no index, so reaching number n means decoding the n before it.
// Visiting all FREs of a function this way takes quadratic time. *fre is written only on success.
int sframe_decoder_get_fre(const sframe_decoder_ctx *dctx, uint32_t fde_index, uint32_t fre_index,
                           sframe_frame_row_entry *fre) {
  if (dctx == nullptr || fre == nullptr || fde_index >= dctx->header.sfh_num_fdes ||
      dctx->fdes == nullptr)
    return -1;
  const sframe_func_desc_entry &e = dctx->fdes[fde_index];
  if (e.sfde_num_fres == 0 || fre_index >= e.sfde_num_fres) return -1;
  unsigned fre_type = sframe_fde_fre_type(e.sfde_info);
  size_t pos = e.sfde_fre_off;
  sframe_frame_row_entry cur;
  for (uint32_t j = 0;; ++j) {
    if (pos > dctx->fre_bytes) return -1;
    size_t length = 0;
    if (decode_fre_bounded(dctx->fres + pos, dctx->fre_bytes - pos, fre_type, &cur, &length) != 0)
      return -1;
    if (j == fre_index) break;
    pos += length;
  }
  if (!sframe_fre_info_valid(cur.fre_info)) return -1;
  // The start address is relative to the function and must lie inside it. In a function of size
  // 0x40, 0x3f is accepted and 0x40 is not; a function of size 0 accepts only 0.
  if (e.sfde_func_size == 0 ? cur.fre_start_addr != 0 : cur.fre_start_addr >= e.sfde_func_size)
    return -1;
  *fre = cur;
  return 0;
}

// Finds the last FDE that starts at or before pc, then the FRE of that function whose range holds
// it. The binary search needs the FDEs in ascending order, so a section without the sorted flag is
// refused.
int sframe_find_fre(const sframe_decoder_ctx *dctx, int32_t pc, sframe_frame_row_entry *fre) {
  if (dctx == nullptr || fre == nullptr || dctx->header.sfh_num_fdes == 0 ||
      dctx->fdes == nullptr || (dctx->header.sfh_flags & sframe_f_fde_sorted) == 0)
    return -1;
  const uint32_t count = dctx->header.sfh_num_fdes;
  const sframe_func_desc_entry *fdes = dctx->fdes;
  const sframe_func_desc_entry *found = nullptr;
  int64_t low = 0, high = count;
  // With starts 0x10, 0x20 and 0x30 and pc 0x25, mid is 1: 0x20 is below pc and the next start
  // 0x30 is above it, so entry 1 is taken. A pc of 0x05 moves high down to -1 and nothing is
  // found.
  while (low <= high) {
    int64_t mid = low + (high - low) / 2;
    if (mid >= int64_t(count)) break;
    if (fdes[mid].sfde_func_start == pc) {
      found = &fdes[mid];
      break;
    }
    if (fdes[mid].sfde_func_start > pc) {
      high = mid - 1;
      continue;
    }
    // The last FDE has no successor to compare with, so it is taken for any later pc. This test
    // also keeps the read of fdes[mid + 1] within the table. Whether the function really reaches
    // pc is decided by the FRE ranges below.
    if (mid == int64_t(count) - 1) {
      found = &fdes[mid];
      break;
    }
    low = mid + 1;
    if (fdes[mid + 1].sfde_func_start > pc) {
      found = &fdes[mid];
      break;
    }
  }
  if (found == nullptr || found->sfde_num_fres == 0) return -1;

  unsigned fre_type = sframe_fde_fre_type(found->sfde_info);
  bool mask = sframe_fde_type(found->sfde_info) == sframe_fde_type_pcmask;
  int64_t pcx;
  // The FREs of such an FDE describe one block that repeats every sfde_rep_size bytes, so pc is
  // reduced to its place in the block: with size 16, 0x1234 becomes 4. A size of 0 would divide by
  // zero.
  if (mask) {
    if (found->sfde_rep_size == 0) return -1;
    pcx = int64_t(pc) % found->sfde_rep_size;
  } else {
    pcx = int64_t(pc) - found->sfde_func_start;
  }

  // Walk the FREs once, keeping each one until the next gives its end.
  size_t pos = found->sfde_fre_off;
  // Only two entries are held at a time. An FRE stores no end of its own, so the next one's start
  // serves as its end, and the function size does for the last.
  sframe_frame_row_entry cur, next;
  size_t length = 0;
  if (pos > dctx->fre_bytes ||
      decode_fre_bounded(dctx->fres + pos, dctx->fre_bytes - pos, fre_type, &cur, &length) != 0)
    return -1;
  if (!mask && pcx < int64_t(cur.fre_start_addr)) return -1;
  for (uint32_t k = 0; k < found->sfde_num_fres; ++k) {
    int64_t end;
    bool last = k + 1 == found->sfde_num_fres;
    if (!last) {
      pos += length;
      if (pos > dctx->fre_bytes || decode_fre_bounded(dctx->fres + pos, dctx->fre_bytes - pos,
                                                      fre_type, &next, &length) != 0)
        return -1;
      end = next.fre_start_addr;
    } else {
      end = found->sfde_func_size;
    }
    // The end is exclusive. With FREs starting at 0, 1 and 4 and pcx 3, the first covers only 0,
    // while the second covers 1 to 3 and matches. The 64-bit arithmetic keeps end - 1 from
    // wrapping when end is 0.
    if (int64_t(cur.fre_start_addr) <= pcx && pcx <= end - 1) {
      *fre = cur;
      return 0;
    }
    if (!last) cur = next;
  }
  return -1;
}

// Checks only for null, not the info byte. A null entry gives 255.
uint8_t sframe_fre_base_reg_id(const sframe_frame_row_entry *fre, int *errp) {
  if (fre == nullptr) {
    set_error(errp, sframe_err_fre_inval);
    return 255;
  }
  return sframe_fre_info_base_reg(fre->fre_info);
}

// The CFA offset is the first one stored. -1 can also be a real offset, so *errp decides, and this
// function sets it to 0 on success.
int32_t sframe_fre_cfa_offset(const sframe_decoder_ctx *, const sframe_frame_row_entry *fre,
                              int *errp) {
  if (!fre_valid(fre)) {
    set_error(errp, sframe_err_fre_inval);
    return -1;
  }
  if (sframe_fre_info_offset_count(fre->fre_info) == 0) {
    set_error(errp, sframe_err_freoffset_nopresent);
    return -1;
  }
  set_error(errp, 0);
  return int32_t(offset_value(fre, 0));
}

// A nonzero fixed offset in the header applies to every function and wins before the FRE is looked
// at, so fre may then be null. Success leaves *errp as it was: a caller that tests it must clear
// it beforehand.
int32_t sframe_fre_ra_offset(const sframe_decoder_ctx *dctx, const sframe_frame_row_entry *fre,
                             int *errp) {
  if (dctx == nullptr) {
    set_error(errp, sframe_err_inval);
    return -1;
  }
  if (dctx->header.sfh_fixed_ra_offset != 0) return dctx->header.sfh_fixed_ra_offset;
  if (!fre_valid(fre)) {
    set_error(errp, sframe_err_fre_inval);
    return -1;
  }
  if (sframe_fre_info_offset_count(fre->fre_info) < 2) {
    set_error(errp, sframe_err_freoffset_nopresent);
    return -1;
  }
  return int32_t(offset_value(fre, 1));
}

int32_t sframe_fre_fp_offset(const sframe_decoder_ctx *dctx, const sframe_frame_row_entry *fre,
                             int *errp) {
  if (dctx == nullptr) {
    set_error(errp, sframe_err_inval);
    return -1;
  }
  if (dctx->header.sfh_fixed_fp_offset != 0) return dctx->header.sfh_fixed_fp_offset;
  if (!fre_valid(fre)) {
    set_error(errp, sframe_err_fre_inval);
    return -1;
  }
  // The FRE stores CFA, RA and FP offsets in that order, leaving out RA when the header fixes it.
  // FP is then at index 1 instead of 2, and the count must be greater than that index.
  unsigned k = dctx->header.sfh_fixed_ra_offset != 0 ? 1 : 2;
  if (sframe_fre_info_offset_count(fre->fre_info) <= k) {
    set_error(errp, sframe_err_freoffset_nopresent);
    return -1;
  }
  return int32_t(offset_value(fre, k));
}

// An invalid FRE also answers true, so only *errp tells it from a mangled return address.
bool sframe_fre_ra_mangled(const sframe_decoder_ctx *, const sframe_frame_row_entry *fre,
                           int *errp) {
  if (!fre_valid(fre)) {
    set_error(errp, sframe_err_fre_inval);
    return true;
  }
  return sframe_fre_info_mangled_ra(fre->fre_info);
}

uint8_t sframe_fde_create_func_info(unsigned fre_type, unsigned fde_type) {
  // The FRE type fills the low four bits and the FDE type starts at bit 4: types 2 and 1 give 2 +
  // 16 = 18. Neither is range-checked, and an FRE type above 15 would spill into the FDE type.
  return uint8_t(fre_type + 16 * fde_type);
}

// Picks the narrowest address that can hold every offset inside the function. Size 0xff gives
// 1-byte addresses and 0x100 gives 2-byte ones.
unsigned sframe_fre_type_for_size(uint64_t func_size) {
  if (func_size < 0x100) return sframe_fre_type_addr1;
  if (func_size < 0x10000) return sframe_fre_type_addr2;
  if (func_size < 0x100000000) return sframe_fre_type_addr4;
  return sframe_fre_type_addr1;
}

int sframe_decoder_unsupported_query(const sframe_decoder_ctx *, uint32_t, int *errp) {
  set_error(errp, sframe_err_inval);
  return 0;
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

constexpr uint32_t table_growth = 64;

// The FRE table keeps whole entries; their encoded form is made on write.
struct fre_table {
  // Entries below count are in use; those from count to capacity are zero-filled. An all-zero
  // table is a valid empty one, which is what calloc of the encoder context provides.
  uint32_t count;
  uint32_t capacity;
  sframe_frame_row_entry *entries;
};
struct fde_table {
  uint32_t count;
  uint32_t capacity;
  sframe_func_desc_entry *entries;
};

// Room for one more record, growing by 64 zero-filled records; false when
// memory is short (the table is then released by the caller).
template <typename Table> bool reserve_one(Table &t) {
  if (t.count < t.capacity) return true;
  using entry = std::remove_pointer_t<decltype(t.entries)>;
  if (t.capacity > UINT32_MAX - table_growth) return false;
  uint32_t capacity = t.capacity + table_growth;
  auto *entries = static_cast<entry *>(realloc(t.entries, size_t(capacity) * sizeof(entry)));
  // A failed realloc leaves the old block allocated and t unchanged, so the caller still has a
  // valid pointer to free.
  if (entries == nullptr) return false;
  memset(entries + t.capacity, 0, size_t(table_growth) * sizeof(entry));
  t.entries = entries;
  t.capacity = capacity;
  return true;
}

} // namespace

// Holds everything in host order until it is written. The header's FDE and FRE counts follow the
// table counts, and fre_bytes is the encoded size of the FREs added so far. sfe_data is the last
// image written, owned by the context.
struct sframe_encoder_ctx {
  sframe_header header;
  fde_table fdes;
  fre_table fres; // entries null until the first FRE
  uint32_t fre_bytes;
  unsigned char *sfe_data;
  size_t sfe_data_size;
};

sframe_encoder_ctx *sframe_encoder_create(uint8_t version, uint8_t flags, uint8_t abi_arch,
                                          int8_t fixed_fp_offset, int8_t fixed_ra_offset,
                                          int *errp) {
  // Other versions can be decoded but not produced.
  if (version != sframe_version_2) {
    set_error(errp, sframe_err_version_inval);
    return nullptr;
  }
  auto *ctx = static_cast<sframe_encoder_ctx *>(calloc(1, sizeof(sframe_encoder_ctx)));
  if (ctx == nullptr) {
    set_error(errp, sframe_err_nomem);
    return nullptr;
  }
  sframe_header &h = ctx->header;
  h.sfh_magic = sframe_magic;
  h.sfh_version = version;
  h.sfh_flags = flags;
  h.sfh_abi_arch = abi_arch;
  h.sfh_fixed_fp_offset = fixed_fp_offset;
  h.sfh_fixed_ra_offset = fixed_ra_offset;
  return ctx;
}

void sframe_encoder_free(sframe_encoder_ctx **ectx) {
  if (ectx == nullptr || *ectx == nullptr) return;
  free((*ectx)->fdes.entries);
  free((*ectx)->fres.entries);
  free((*ectx)->sfe_data);
  free(*ectx);
  *ectx = nullptr;
}

uint8_t sframe_encoder_version(const sframe_encoder_ctx *ectx) {
  return ectx->header.sfh_version;
}
uint8_t sframe_encoder_abi_arch(const sframe_encoder_ctx *ectx) {
  return ectx != nullptr ? ectx->header.sfh_abi_arch : 0;
}
uint32_t sframe_encoder_num_fdes(const sframe_encoder_ctx *ectx) {
  return ectx != nullptr ? ectx->header.sfh_num_fdes : 0;
}
unsigned sframe_encoder_header_size(const sframe_encoder_ctx *ectx) {
  return unsigned(sframe_header_size) + ectx->header.sfh_auxhdr_len;
}

// When memory runs out the whole FDE table is dropped, not just the new record, so the encoder
// can't be continued as if only one call had failed.
int sframe_encoder_add_fde_basic(sframe_encoder_ctx *ectx, int32_t func_start, uint32_t func_size,
                                 uint8_t func_info) {
  if (ectx == nullptr) return -1;
  if (!reserve_one(ectx->fdes)) {
    free(ectx->fdes.entries);
    ectx->fdes = {};
    ectx->header.sfh_num_fdes = 0;
    return -1;
  }
  sframe_func_desc_entry &e = ectx->fdes.entries[ectx->fdes.count++];
  e = {};
  e.sfde_func_start = func_start;
  e.sfde_func_size = func_size;
  // The FDE's FREs will start where the bytes added so far end. After a first function with two
  // 6-byte FREs, the next FDE gets offset 12. This is why an FDE must be added before its own FREs
  // and after all earlier ones.
  e.sfde_fre_off = ectx->fre_bytes;
  e.sfde_info = func_info;
  ectx->header.sfh_num_fdes = ectx->fdes.count;
  return 0;
}

int sframe_encoder_add_fde(sframe_encoder_ctx *ectx, int32_t func_start, uint32_t func_size,
                           uint8_t func_info, uint8_t rep_size, uint32_t) {
  if (ectx == nullptr || ectx->header.sfh_version == sframe_version_1) return -1;
  if (sframe_encoder_add_fde_basic(ectx, func_start, func_size, func_info) != 0) return -1;
  // The basic call has just appended the record, so it is the last in the table.
  ectx->fdes.entries[ectx->fdes.count - 1].sfde_rep_size = rep_size;
  return 0;
}

// Give the FREs to the FDE added last. The writer hands out table entries in FDE order by count
// alone, so an FRE added to an earlier FDE after a later one has entries would end up under the
// wrong function.
int sframe_encoder_add_fre(sframe_encoder_ctx *ectx, uint32_t fde_index,
                           const sframe_frame_row_entry *fre) {
  if (ectx == nullptr || fre == nullptr || !sframe_fre_info_valid(fre->fre_info) ||
      fde_index >= ectx->header.sfh_num_fdes || fde_index >= ectx->fdes.count)
    return -1;
  sframe_func_desc_entry &fde = ectx->fdes.entries[fde_index];
  unsigned addr_size = sframe_fre_start_addr_size(sframe_fde_fre_type(fde.sfde_info));
  if (addr_size == 0) return -1;
  if (fde.sfde_func_size == 0 ? fre->fre_start_addr != 0
                              : fre->fre_start_addr >= fde.sfde_func_size)
    return -1;
  // A start address wider than the FDE's FRE type cannot be written.
  if (addr_size < 4 && fre->fre_start_addr >> (8 * addr_size) != 0) return -1;
  size_t length = fre_encoded_size(addr_size, fre->fre_info);
  // The running total becomes the header's 32-bit FRE length and the offset of later FDEs, so an
  // FRE that would overflow it is refused before anything is changed.
  if (length > UINT32_MAX - ectx->fre_bytes) return -1;

  if (!reserve_one(ectx->fres)) {
    free(ectx->fres.entries);
    ectx->fres = {};
    ectx->fre_bytes = 0;
    return -1;
  }
  sframe_frame_row_entry &e = ectx->fres.entries[ectx->fres.count++];
  e = {};
  e.fre_start_addr = fre->fre_start_addr;
  e.fre_info = fre->fre_info;
  unsigned osize = sframe_fre_offset_bytes(sframe_fre_info_offset_size(fre->fre_info));
  // Copies just the offset bytes that the info byte announces; the rest of the entry stays zero.
  memcpy(e.fre_offsets, fre->fre_offsets, length - addr_size - 1);
  sframe_debug_printf("offset_size =  %u\n", osize);

  ectx->fre_bytes += uint32_t(length);
  ectx->header.sfh_num_fres = ectx->fres.count;
  // The writer relies on this count to know how many table entries belong to the FDE.
  ++fde.sfde_num_fres;
  return 0;
}

namespace {

// The start address in the width of the FRE type, in host order.
void sframe_encoder_write_fre_start_addr(unsigned char *p, uint32_t start, unsigned addr_size) {
  if (addr_size == 1) {
    p[0] = uint8_t(start);
  } else if (addr_size == 2) {
    uint16_t v = uint16_t(start);
    memcpy(p, &v, 2);
  } else {
    memcpy(p, &start, 4);
  }
}

// Compares instead of subtracting, since the difference of two signed 32-bit starts may overflow.
int sframe_fde_compare_start(const sframe_func_desc_entry &a, const sframe_func_desc_entry &b) {
  return a.sfde_func_start < b.sfde_func_start ? -1 : a.sfde_func_start > b.sfde_func_start;
}

} // namespace

// Writes the FRE sub-section: each FDE, in the order added, takes the next
// sfde_num_fres entries of the FRE table. Returns the end position.
static size_t sframe_encoder_write_fre(const sframe_encoder_ctx *ectx, unsigned char *image,
                                       size_t pos, size_t size, uint32_t *fres_written) {
  uint32_t next = 0;
  for (uint32_t i = 0; i < ectx->fdes.count; ++i) {
    const sframe_func_desc_entry &fde = ectx->fdes.entries[i];
    unsigned addr_size = sframe_fre_start_addr_size(sframe_fde_fre_type(fde.sfde_info));
    for (uint32_t j = 0; j < fde.sfde_num_fres; ++j, ++next) {
      // SIZE_MAX reports failure: it can't equal the real image size, so the caller's comparison
      // catches it. This case arises when the FDEs claim more FREs than the table holds.
      if (next >= ectx->fres.count) return SIZE_MAX;
      const sframe_frame_row_entry &e = ectx->fres.entries[next];
      size_t length = fre_encoded_size(addr_size, e.fre_info);
      // pos never exceeds size, because each step forward was checked here first, so the
      // subtraction can't wrap.
      if (length > size - pos) return SIZE_MAX;
      sframe_encoder_write_fre_start_addr(image + pos, e.fre_start_addr, addr_size);
      image[pos + addr_size] = e.fre_info;
      memcpy(image + pos + addr_size + 1, e.fre_offsets, length - addr_size - 1);
      pos += length;
    }
  }
  *fres_written = next;
  return pos;
}

// The returned image belongs to the encoder and lasts until the next write that gets past the
// argument checks, or until the encoder is freed. The caller must not free it. *size is zeroed
// first, so it is 0 after any failure.
char *sframe_encoder_write_sframe(sframe_encoder_ctx *ectx, size_t *size, int *errp) {
  if (size != nullptr) *size = 0;
  if (ectx == nullptr || errp == nullptr) {
    set_error(errp, sframe_err_inval);
    return nullptr;
  }
  if (size == nullptr) {
    set_error(errp, sframe_err_inval);
    return nullptr;
  }
  // An encoder that never received an FRE has nothing to write and is refused, even if it has
  // FDEs.
  if (ectx->fres.entries == nullptr) {
    *errp = sframe_err_buf_inval;
    return nullptr;
  }
  sframe_header &h = ectx->header;
  const size_t fde_start = sframe_header_size + h.sfh_auxhdr_len;
  const size_t fde_bytes = size_t(h.sfh_num_fdes) * sframe_fde_size;
  const size_t image_size = fde_start + fde_bytes + ectx->fre_bytes;

  // The earlier image goes before the new one is built, so a pointer from a previous call is
  // invalid even if this call fails.
  free(ectx->sfe_data);
  ectx->sfe_data = nullptr;
  ectx->sfe_data_size = 0;
  std::unique_ptr<unsigned char, free_deleter> image(
      static_cast<unsigned char *>(calloc(1, image_size)));
  if (!image) {
    *errp = sframe_err_nomem;
    return nullptr;
  }
  // Both offsets count from the end of the header and its auxiliary part: the FDEs come first and
  // the FREs directly after them.
  h.sfh_fde_off = 0;
  h.sfh_fre_off = uint32_t(fde_bytes);
  h.sfh_fre_len = ectx->fre_bytes;

  uint32_t fres_written = 0;
  // The FREs are laid out from the unsorted table. The checks that follow confirm that the bytes
  // and entries written agree with the totals kept while adding.
  size_t end =
      sframe_encoder_write_fre(ectx, image.get(), fde_start + fde_bytes, image_size, &fres_written);
  if (end != image_size || fres_written != h.sfh_num_fres ||
      end - fde_start - fde_bytes != h.sfh_fre_len) {
    *errp = sframe_err_buf_inval;
    return nullptr;
  }

  // The table keeps the order of adding (which the FRE layout follows);
  // only the image's copy is sorted.
  h.sfh_flags |= sframe_f_fde_sorted;
  auto *fdes = reinterpret_cast<sframe_func_desc_entry *>(image.get() + fde_start);
  if (fde_bytes != 0) memcpy(image.get() + fde_start, ectx->fdes.entries, fde_bytes);
  // Moving the records is harmless because each carries the offset of its own FREs.
  // sframe_find_fre depends on this order and on the flag that announces it.
  std::sort(fdes, fdes + h.sfh_num_fdes,
            [](const sframe_func_desc_entry &a, const sframe_func_desc_entry &b) {
              return sframe_fde_compare_start(a, b) < 0;
            });
  // Copied once offsets, length and flags are final, but before any byte swapping, since
  // sframe_flip_section reads the header from the image.
  memcpy(image.get(), &h, sizeof h);

  if (h.sfh_abi_arch == sframe_abi_big_endian) {
    if (!sframe_flip_section(image.get(), image_size, false)) {
      *errp = sframe_err_buf_inval;
      return nullptr;
    }
    // The header goes last: swapped any earlier, its magic would fail the validity test in
    // sframe_flip_section. The encoder's own header stays in host order, so more entries can be
    // added and written later.
    swap_header_fields(image.get());
  }
  ectx->sfe_data = image.release();
  ectx->sfe_data_size = image_size;
  *size = image_size;
  return reinterpret_cast<char *>(ectx->sfe_data);
}
