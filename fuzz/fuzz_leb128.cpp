// Decodes arbitrary bytes as a stream of LEB128 numbers with the bounded
// reader, which must never read at or past the end, must always advance,
// and must agree with the unbounded reader on every number that ends inside
// the data; each unsigned number is encoded again and read back.
#include "objfile/core/zorv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input size, so that the sanitizer sees any read
  // beyond the end.
  std::vector<zorv_byte> bytes(data, data + size);
  const zorv_byte *start = bytes.data();
  const zorv_byte *end = start + size;
  const zorv_byte *p = start;
  bool is_signed = false;
  while (p < end) {
    const zorv_byte *before = p;
    uint64_t value = zorv_safe_read_leb128(nullptr, &p, is_signed, end);
    if (p <= before || p > end) abort();
    // A number that ended inside the data reads the same without a bound.
    if (!(p[-1] & 0x80)) {
      unsigned length = 0;
      uint64_t unbounded = is_signed ? uint64_t(zorv_read_sleb128(nullptr, before, &length))
                                     : zorv_read_uleb128(nullptr, before, &length);
      if (unbounded != value || before + length != p) abort();
    }
    if (!is_signed) {
      zorv_byte encoded[10];
      zorv_byte *stop = zorv_write_uleb128(encoded, encoded + sizeof encoded - 1, value);
      if (!stop) abort();
      unsigned length = 0;
      if (zorv_read_uleb128(nullptr, encoded, &length) != value || encoded + length != stop)
        abort();
      // One byte short of the encoding does not fit.
      if (stop - encoded > 1 && zorv_write_uleb128(encoded, stop - 2, value) != nullptr) abort();
    }
    is_signed = !is_signed;
  }
  return 0;
}
