// Resource merging by direct call: the input's first byte splits the rest
// into two resource sets laid out one after another; the merged tree must
// be built or refused without reading or writing outside the data.
#include "fuzz_pe_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pe_fuzz::init();
  if (size < 2) return 0;
  static zorv *owner = [] {
    zorv *f = _zorv_new_descriptor();
    zorv_set_filename(f, "fuzz.rsrc");
    f->target = &riscv64_pei_vec;
    return f;
  }();
  std::vector<zorv_byte> buf(data + 1, data + size);
  zorv_size_type total = buf.size();
  zorv_size_type first = zorv_size_type(data[0]) * 8;
  if (first == 0 || first >= total) first = total / 2;
  zorv_size_type sizes[2] = {first, total - first};
  pei_merge_resources(owner, buf.data(), total, 0x1000, sizes, 2);
  return 0;
}
