// Library memory, variable-width byte order, LEB128 and address formatting.
//
// The library never ends the process for lack of memory: heap blocks and
// blocks from a descriptor's arena both report exhaustion as error "memory
// exhausted" and a null result, and the caller fails its own operation.
//
// LEB128 is the variable-length integer encoding of DWARF, of ELF attribute
// sections and of some relocations: seven bits per byte, lowest group first,
// the top bit set on every byte but the last; signed numbers sign-extend from
// bit 6 of the last byte.
#include "objfile/core/zorv.h"

#include "utility/arena.h"

#include <cstdlib>
#include <cstring>

namespace {

// Sizes are unsigned, but a size that is negative as a signed number is a
// computation gone wrong and never a real request.
bool size_is_negative(zorv_size_type size) {
  return int64_t(size) < 0;
}

void *no_memory() {
  zorv_set_error(zorv_error_no_memory);
  return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Library memory

void *zorv_malloc(zorv_size_type size) {
  if (size_is_negative(size)) return no_memory();
  void *block = malloc(size ? size : 1);
  return block ? block : no_memory();
}

void *zorv_realloc(void *block, zorv_size_type size) {
  if (size_is_negative(size)) return no_memory();
  void *grown = block ? realloc(block, size ? size : 1) : malloc(size ? size : 1);
  return grown ? grown : no_memory();
}

void *zorv_realloc_or_free(void *block, zorv_size_type size) {
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void *grown = zorv_realloc(block, size);
  if (!grown) free(block);
  return grown;
}

void *zorv_zmalloc(zorv_size_type size) {
  if (size_is_negative(size)) return no_memory();
  void *block = calloc(1, size ? size : 1);
  return block ? block : no_memory();
}

void *zorv_alloc(zorv *zfile, zorv_size_type size) {
  if (size_is_negative(size) || !zfile->memory) return no_memory();
  void *block = arena_alloc_fast(zfile->memory, size);
  if (!block) return no_memory();
  zfile->alloc_size += size;
  return block;
}

void *zorv_zalloc(zorv *zfile, zorv_size_type size) {
  void *block = zorv_alloc(zfile, size);
  if (block) memset(block, 0, size);
  return block;
}

void zorv_release(zorv *zfile, void *block) {
  arena_release_to(zfile->memory, block);
}

// ---------------------------------------------------------------------------
// Variable-width byte order

void zorv_put_bits(uint64_t value, void *buffer, int bits, bool big_endian) {
  if (bits % 8 != 0) ZORV_FAIL();
  auto *bytes = static_cast<uint8_t *>(buffer);
  int count = bits / 8;
  for (int i = 0; i < count; ++i) {
    bytes[big_endian ? count - 1 - i : i] = uint8_t(value);
    value >>= 8;
  }
}

uint64_t zorv_get_bits(const void *buffer, int bits, bool big_endian) {
  if (bits % 8 != 0) ZORV_FAIL();
  auto *bytes = static_cast<const uint8_t *>(buffer);
  int count = bits / 8;
  uint64_t value = 0;
  for (int i = 0; i < count; ++i)
    value = value << 8 | bytes[big_endian ? i : count - 1 - i];
  return value;
}

// ---------------------------------------------------------------------------
// LEB128

namespace {

// Decodes from p while p < end (end NULL: no bound). Groups that would start
// at bit 64 or above are dropped.
uint64_t decode_leb128(const zorv_byte *&p, const zorv_byte *end, bool is_signed) {
  uint64_t result = 0;
  unsigned shift = 0;
  zorv_byte byte = 0;
  while (!end || p < end) {
    byte = *p++;
    if (shift < 64) {
      result |= uint64_t(byte & 0x7f) << shift;
      shift += 7;
    }
    if (!(byte & 0x80)) break;
  }
  if (is_signed && shift < 64 && (byte & 0x40)) result |= ~uint64_t(0) << shift;
  return result;
}

} // namespace

uint64_t zorv_read_uleb128(zorv *, const zorv_byte *buffer, unsigned int *length) {
  const zorv_byte *p = buffer;
  uint64_t value = decode_leb128(p, nullptr, false);
  *length = unsigned(p - buffer);
  return value;
}

int64_t zorv_read_sleb128(zorv *, const zorv_byte *buffer, unsigned int *length) {
  const zorv_byte *p = buffer;
  uint64_t value = decode_leb128(p, nullptr, true);
  *length = unsigned(p - buffer);
  return int64_t(value);
}

uint64_t zorv_safe_read_leb128(zorv *, const zorv_byte **cursor, bool is_signed,
                               const zorv_byte *end) {
  if (*cursor >= end) return 0;
  return decode_leb128(*cursor, end, is_signed);
}

uint64_t zorv_safe_read_leb128(zorv *zfile, zorv_byte **cursor, bool is_signed,
                               const zorv_byte *end) {
  const zorv_byte *p = *cursor;
  uint64_t value = zorv_safe_read_leb128(zfile, &p, is_signed, end);
  *cursor += p - *cursor;
  return value;
}

zorv_byte *zorv_write_uleb128(zorv_byte *p, zorv_byte *end, uint64_t value) {
  do {
    if (p > end) return nullptr;
    zorv_byte byte = value & 0x7f;
    value >>= 7;
    if (value) byte |= 0x80;
    *p++ = byte;
  } while (value);
  return p;
}

// ---------------------------------------------------------------------------
// Numbers

unsigned int zorv_log2(uint64_t x) {
  if (x <= 1) return 0;
  return 64 - unsigned(__builtin_clzll(x - 1));
}

zorv_vma zorv_parse_vma(const char *text, const char **end, int base) {
  char *stop;
  zorv_vma value = strtoul(text, &stop, base);
  if (end) *end = stop;
  return value;
}

void zorv_format_vma(zorv *zfile, char *buffer, zorv_vma value) {
  if (zorv_get_arch_size(zfile) == 32)
    snprintf(buffer, 17, "%08lx", static_cast<unsigned long>(value & 0xffffffff));
  else
    snprintf(buffer, 17, "%016lx", static_cast<unsigned long>(value));
}

void zorv_print_vma(zorv *zfile, FILE *stream, zorv_vma value) {
  char text[17];
  zorv_format_vma(zfile, text, value);
  fputs(text, stream);
}
