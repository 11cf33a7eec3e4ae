// Opens arbitrary bytes as a CTF dictionary, with or without a small
// synthetic ELF symbol table (32- or 64-bit, either byte order, chosen by
// the first input byte), then runs every query over it and writes it back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_ctf_support.h"

namespace {

// Eight symbols: data objects and functions with names from `strtab`, one
// undefined, one absolute.
std::vector<unsigned char> symtab(bool elf64, bool big) {
  const size_t entsize = elf64 ? 24 : 16;
  std::vector<unsigned char> out(8 * entsize, 0);
  auto put = [&](size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; i++)
      out[at + (big ? width - 1 - i : i)] = static_cast<unsigned char>(v >> (8 * i));
  };
  const uint32_t names[8] = {0, 1, 3, 5, 7, 9, 11, 13};
  for (size_t i = 0; i < 8; i++) {
    size_t at = i * entsize;
    unsigned type = i % 3 == 0 ? 2 : 1;
    unsigned shndx = i == 6 ? 0 : i == 7 ? 0xfff1 : 1;
    put(at, names[i], 4);
    if (elf64) {
      out[at + 4] = static_cast<unsigned char>(type);
      put(at + 6, shndx, 2);
      put(at + 8, i * 0x10, 8);
    } else {
      put(at + 4, i * 0x10, 4);
      out[at + 12] = static_cast<unsigned char>(type);
      put(at + 14, shndx, 2);
    }
  }
  return out;
}

const char strtab[] = "\0a\0b\0c\0d\0e\0f\0g\0h";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  data++;
  size--;
  std::vector<unsigned char> copy(data, data + size); // exact bounds for the sanitizer
  std::vector<unsigned char> syms = symtab(mode & 2, mode & 4);
  int err = 0;
  ctf_dict *fp;
  if (mode & 1)
    fp = ctf_simple_open(reinterpret_cast<const char *>(copy.data()), copy.size(),
                         reinterpret_cast<const char *>(syms.data()), syms.size(),
                         (mode & 2) ? 24 : 16, strtab, sizeof(strtab), &err);
  else
    fp = ctf_simple_open(reinterpret_cast<const char *>(copy.data()), copy.size(), nullptr, 0, 0,
                         nullptr, 0, &err);
  if (fp != nullptr) {
    if (mode & 4) ctf_symsect_endianness(fp, 0);
    ctf_fuzz::exercise(fp, true);
    ctf_fuzz::drain_all(fp);
    ctf_dict_close(fp);
  }
  ctf_fuzz::drain_all(nullptr);
  return 0;
}
