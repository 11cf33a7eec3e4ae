// Links two or three fuzzed CTF inputs (dictionaries or archives) into one
// output and writes it: deduplication, variables and symbol types, string
// sharing, linker symbols and the archive writer all see hostile types.
//
// Input: one flag byte (bit 0: three inputs instead of two; bits 1-3: the
// link flags share-duplicated, omit variables, relocatable; bit 4: compress
// the result; bit 5: map the first two inputs to one output unit; bit 6: map
// the third alone to its own unit; bit 7: the empty-CU-mappings link flag),
// then each input but the last preceded by its 16-bit little-endian length.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_ctf_support.h"

namespace {

struct strtab_walk {
  int i = 0;
};

const char *strtab_strings(uint32_t *offset, void *arg) {
  static const char *const names[] = {"int", "a", "b", "foo", "main"};
  auto *w = static_cast<strtab_walk *>(arg);
  if (w->i == 5) return nullptr;
  *offset = uint32_t(1 + 8 * w->i);
  return names[w->i++];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flagbyte = data[0];
  const size_t ninputs = (flagbyte & 1) ? 3 : 2;
  int flags = 0;
  if (flagbyte & 2) flags |= ctf_link_share_duplicated;
  if (flagbyte & 4) flags |= ctf_link_omit_variables;
  if (flagbyte & 8) flags |= ctf_link_relocatable;
  if (flagbyte & 128) flags |= ctf_link_empty_cu_mappings;
  size_t pos = 1;
  std::vector<std::vector<unsigned char>> pieces;
  for (size_t i = 0; i < ninputs; i++) {
    size_t len = size - pos;
    if (i + 1 < ninputs) {
      if (size - pos < 2) return 0;
      len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
      pos += 2;
      if (len > size - pos) len = size - pos;
    }
    pieces.emplace_back(data + pos, data + pos + len);
    pos += len;
  }

  int err = 0;
  ctf_dict *out = ctf_dict_create(&err);
  if (out == nullptr) return 0;
  for (size_t i = 0; i < pieces.size(); i++) {
    ctf_sect_t sect{".ctf", pieces[i].data(), pieces[i].size(), 1};
    ctf_archive_t *arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    if (arc == nullptr) continue;
    // The first two share a name on purpose: the second is keyed a.o#1.
    const char *name = i == 2 ? "c.o" : "a.o";
    if (ctf_link_add_input(out, arc, name) < 0) ctf_arc_close(arc);
  }
  if (flagbyte & 32) {
    ctf_link_add_cu_mapping(out, "a.o", "unit");
    ctf_link_add_cu_mapping(out, "a.o#1", "unit");
  }
  if (flagbyte & 64) ctf_link_add_cu_mapping(out, "c.o", "solo");
  if (ctf_link(out, flags) == 0) {
    strtab_walk walk;
    ctf_link_associate_strtab(out, strtab_strings, &walk);
    for (uint32_t i = 1; i < 6; i++) {
      ctf_link_sym_t sym{nullptr, 1 + 8 * (i - 1), 1, i, 1, i % 2 ? 1u : 2u, i};
      ctf_link_add_symbol(out, &sym);
    }
    ctf_link_shuffle_symbols(out);
    size_t outsize = 0;
    unsigned char *buf = ctf_link_write(out, &outsize, (flagbyte & 16) ? 0 : 4096);
    if (buf != nullptr) {
      // What was written must open again.
      ctf_sect_t sect{".ctf", buf, outsize, 1};
      ctf_archive_t *back = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
      if (back != nullptr) {
        ctf_next_t *it = nullptr;
        const char *name;
        while (ctf_dict *fp = ctf_archive_next(back, &it, &name, 0, &err)) {
          ctf_fuzz::drain_all(fp);
          ctf_dict_close(fp);
        }
        ctf_arc_close(back);
      }
      free(buf);
    }
  }
  ctf_fuzz::drain_all(out);
  ctf_dict_close(out);
  ctf_fuzz::drain_all(nullptr);
  return 0;
}
