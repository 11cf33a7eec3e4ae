// Reads arbitrary bytes as a RISC-V PE image (or import-library member):
// recognition with the headers, section table, long names, string table,
// COMDAT sections and build id; then symbols, line numbers, relocations,
// source-line lookups and the private-data printer.
#include "fuzz_pe_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pe_fuzz::init();
  zorv *zfile = pe_fuzz::open_in_memory(data, size, "fuzz.exe");
  if (zfile == nullptr) return 0;
  if (zorv_check_format(zfile, zorv_object) && zfile->target == &riscv64_pei_vec)
    pe_fuzz::walk(zfile);
  pe_fuzz::close(zfile);
  return 0;
}
