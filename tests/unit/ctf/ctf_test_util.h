// Helpers of the CTF unit tests: a small image builder that writes the
// version-4 layout word by word (so that tests can make exactly the
// corrupt or foreign images they need), and RAII holders.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ctf/ctf-api.h"
#include "ctf/ctf-impl.h"

struct ctf_dict_closer {
  void operator()(ctf_dict *fp) const { ctf_dict_close(fp); }
};
using ctf_dict_ptr = std::unique_ptr<ctf_dict, ctf_dict_closer>;

struct ctf_arc_closer {
  void operator()(ctf_archive_t *arc) const { ctf_arc_close(arc); }
};
using ctf_arc_ptr = std::unique_ptr<ctf_archive_t, ctf_arc_closer>;

// Drains and returns the queued messages of `fp` (the global queue for null).
inline std::vector<std::string> drain(ctf_dict *fp) {
  std::vector<std::string> out;
  ctf_next_t *it = nullptr;
  int err = 0;
  while (char *text = ctf_drain_warnings(fp, &it, nullptr, &err)) {
    out.emplace_back(text);
    free(text);
  }
  return out;
}

// A version-4 image assembled from its sections.
struct image_builder {
  uint8_t version = 4;
  uint8_t flags = 0;
  uint32_t parlabel = 0, parname = 0, cuname = 0;
  std::vector<uint32_t> labels, objts, funcs, objtidx, funcidx, vars, types;
  std::string strs = std::string(1, '\0');

  uint32_t str(const std::string &s) {
    uint32_t off = uint32_t(strs.size());
    strs += s;
    strs.push_back('\0');
    return off;
  }
  void type(uint32_t name, uint32_t kind, uint32_t root, uint32_t vlen, uint32_t size_or_type,
            std::vector<uint32_t> data = {}) {
    types.insert(types.end(), {name, (kind << 26) | (root << 25) | vlen, size_or_type});
    types.insert(types.end(), data.begin(), data.end());
  }
  void integer(uint32_t name, uint32_t bits, uint32_t offset = 0, uint32_t format = 1) {
    type(name, CTF_K_INTEGER, 1, 0, (bits + 7) / 8, {(format << 24) | (offset << 16) | bits});
  }

  std::vector<unsigned char> build() const {
    ctf_header_t h{};
    h.cth_preamble = {CTF_MAGIC, version, flags};
    h.cth_parlabel = parlabel;
    h.cth_parname = parname;
    h.cth_cuname = cuname;
    uint32_t off = 0;
    h.cth_lbloff = off;
    off += uint32_t(labels.size() * 4);
    h.cth_objtoff = off;
    off += uint32_t(objts.size() * 4);
    h.cth_funcoff = off;
    off += uint32_t(funcs.size() * 4);
    h.cth_objtidxoff = off;
    off += uint32_t(objtidx.size() * 4);
    h.cth_funcidxoff = off;
    off += uint32_t(funcidx.size() * 4);
    h.cth_varoff = off;
    off += uint32_t(vars.size() * 4);
    h.cth_typeoff = off;
    off += uint32_t(types.size() * 4);
    h.cth_stroff = off;
    h.cth_strlen = uint32_t(strs.size());
    std::vector<unsigned char> out(sizeof(h));
    memcpy(out.data(), &h, sizeof(h));
    for (auto *sec : {&labels, &objts, &funcs, &objtidx, &funcidx, &vars, &types}) {
      size_t at = out.size();
      out.resize(at + sec->size() * 4);
      if (!sec->empty()) memcpy(out.data() + at, sec->data(), sec->size() * 4);
    }
    out.insert(out.end(), strs.begin(), strs.end());
    return out;
  }
};

// A native uncompressed image is read in place: `img` must outlive the
// dictionary. The overload for temporaries keeps them for the whole run.
inline ctf_dict_ptr open_image(const std::vector<unsigned char> &img, int *errp = nullptr) {
  int err = 0;
  ctf_dict *fp = ctf_simple_open(reinterpret_cast<const char *>(img.data()), img.size(), nullptr, 0,
                                 0, nullptr, 0, &err);
  if (errp != nullptr) *errp = err;
  return ctf_dict_ptr(fp);
}

inline ctf_dict_ptr open_image(std::vector<unsigned char> &&img, int *errp = nullptr) {
  static std::deque<std::vector<unsigned char>> kept;
  kept.push_back(std::move(img));
  return open_image(kept.back(), errp);
}

inline void put32(std::vector<unsigned char> &img, size_t off, uint32_t v) {
  memcpy(img.data() + off, &v, 4);
}
