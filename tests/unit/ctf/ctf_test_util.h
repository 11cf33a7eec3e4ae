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

// `fp` written uncompressed and opened again; null when either step fails.
inline ctf_dict_ptr write_and_reopen(ctf_dict *fp) {
  size_t size;
  unsigned char *img = ctf_write_mem(fp, &size, size_t(-1));
  if (img == nullptr) return nullptr;
  std::vector<unsigned char> kept(img, img + size);
  free(img);
  return open_image(std::move(kept));
}

inline void put32(std::vector<unsigned char> &img, size_t off, uint32_t v) {
  memcpy(img.data() + off, &v, 4);
}

// A minimal little-endian ELF64 RISC-V relocatable object: .text, .ctf
// holding `ctf`, and a symbol table of data objects and functions defined
// in .text (names with an 'f' prefix are functions).
inline std::vector<unsigned char> make_elf_object(const std::vector<unsigned char> &ctf,
                                                  const std::vector<std::string> &symbols) {
  std::string strtab(1, '\0'), shstrtab(1, '\0');
  auto add = [](std::string &tab, const std::string &s) {
    uint32_t off = uint32_t(tab.size());
    tab += s;
    tab.push_back('\0');
    return off;
  };
  std::vector<unsigned char> symtab(24, 0);
  for (const std::string &name : symbols) {
    unsigned char sym[24] = {};
    uint32_t n = add(strtab, name);
    memcpy(sym, &n, 4);
    sym[4] = uint8_t(0x10 | (name[0] == 'f' ? 2 : 1)); // global
    uint16_t shndx = 1;
    memcpy(sym + 6, &shndx, 2);
    symtab.insert(symtab.end(), sym, sym + 24);
  }
  struct section {
    uint32_t name, type;
    std::vector<unsigned char> data;
    uint32_t link, info;
    uint64_t entsize;
  };
  std::vector<section> secs;
  secs.push_back({0, 0, {}, 0, 0, 0});
  secs.push_back({add(shstrtab, ".text"), 1, std::vector<unsigned char>(16, 0), 0, 0, 0});
  secs.push_back({add(shstrtab, ".ctf"), 1, ctf, 0, 0, 0});
  secs.push_back({add(shstrtab, ".symtab"), 2, symtab, 4, 1, 24});
  secs.push_back({add(shstrtab, ".strtab"), 3, {strtab.begin(), strtab.end()}, 0, 0, 0});
  uint32_t shstr_name = add(shstrtab, ".shstrtab");
  secs.push_back({shstr_name, 3, {shstrtab.begin(), shstrtab.end()}, 0, 0, 0});

  std::vector<unsigned char> out(64, 0);
  std::vector<uint64_t> offsets;
  for (section &s : secs) {
    while (out.size() % 8) out.push_back(0);
    offsets.push_back(out.size());
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  while (out.size() % 8) out.push_back(0);
  uint64_t shoff = out.size();
  for (size_t i = 0; i < secs.size(); i++) {
    unsigned char sh[64] = {};
    memcpy(sh, &secs[i].name, 4);
    memcpy(sh + 4, &secs[i].type, 4);
    uint64_t off = i == 0 ? 0 : offsets[i], size = secs[i].data.size(), align = 1;
    memcpy(sh + 24, &off, 8);
    memcpy(sh + 32, &size, 8);
    memcpy(sh + 40, &secs[i].link, 4);
    memcpy(sh + 44, &secs[i].info, 4);
    if (secs[i].type == 2) align = 8;
    memcpy(sh + 48, &align, 8);
    memcpy(sh + 56, &secs[i].entsize, 8);
    out.insert(out.end(), sh, sh + 64);
  }
  const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  memcpy(out.data(), ident, 16);
  uint16_t type = 1, machine = 243, ehsize = 64, shentsize = 64, shnum = uint16_t(secs.size()),
           shstrndx = uint16_t(secs.size() - 1);
  uint32_t version = 1;
  memcpy(out.data() + 16, &type, 2);
  memcpy(out.data() + 18, &machine, 2);
  memcpy(out.data() + 20, &version, 4);
  memcpy(out.data() + 40, &shoff, 8);
  memcpy(out.data() + 52, &ehsize, 2);
  memcpy(out.data() + 58, &shentsize, 2);
  memcpy(out.data() + 60, &shnum, 2);
  memcpy(out.data() + 62, &shstrndx, 2);
  return out;
}
