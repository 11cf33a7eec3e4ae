// Builds import-library members from arbitrary bytes behind the member
// magic: the header fields, the string block and the object made of them,
// whose symbols and relocations are then read back.
#include "fuzz_pe_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pe_fuzz::init();
  std::vector<uint8_t> member = {0x00, 0x00, 0xff, 0xff, 0x00, 0x00};
  member.insert(member.end(), data, data + size);
  zorv *zfile = pe_fuzz::open_in_memory(member.data(), member.size(), "fuzz.o");
  if (zfile == nullptr) return 0;
  if (zorv_check_format(zfile, zorv_object) && zfile->target == &riscv64_pei_vec)
    pe_fuzz::walk(zfile);
  pe_fuzz::close(zfile);
  return 0;
}
