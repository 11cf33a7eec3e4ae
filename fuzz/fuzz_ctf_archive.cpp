// Opens arbitrary bytes as a CTF archive (or a single dictionary), then
// opens every member, by iteration and by name, and runs every query over
// each, including symbol lookups across the members.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_ctf_support.h"

namespace {

int raw_member(const char *, const void *, size_t, void *) {
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<unsigned char> copy(data, data + size);
  ctf_sect_t sect{".ctf", copy.data(), copy.size(), 1};
  int err = 0;
  ctf_archive_t *arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  if (arc != nullptr) {
    ctf_archive_count(arc);
    ctf_archive_raw_iter(arc, raw_member, nullptr);
    ctf_next_t *it = nullptr;
    const char *name;
    int n = 0;
    while (ctf_dict *fp = ctf_archive_next(arc, &it, &name, 0, &err)) {
      ctf_fuzz::exercise(fp, n < 2);
      ctf_fuzz::drain_all(fp);
      ctf_dict *again = ctf_dict_open(arc, name, &err);
      ctf_dict_close(again);
      ctf_dict_close(fp);
      if (++n > 64) {
        ctf_next_destroy(it);
        break;
      }
    }
    ctf_id_t type;
    ctf_dict_close(ctf_arc_lookup_symbol_name(arc, "a", &type, &err));
    ctf_arc_close(arc);
  }
  ctf_fuzz::drain_all(nullptr);
  return 0;
}
