// A small PE32+ image builder and field readers for the PE tests, written
// from the record layouts alone so that it checks the library rather than
// sharing its code.
#pragma once

#include "formats_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pe_fixture {

// Builds small PE32+ images, import members and archives as byte strings, and reads fields back
// out of them. A test fills in an image, and build() turns it into file bytes using the
// little-endian put helpers, which lengthen the string as needed. The fields are not checked
// against each other, so a test can describe a malformed file by changing one value. The get
// helpers do no bounds checks, so the caller must know that the field lies inside the string.
inline void put16(std::string &s, size_t at, uint32_t v) {
  if (s.size() < at + 2) s.resize(at + 2);
  s[at] = char(v);
  s[at + 1] = char(v >> 8);
}
// Takes 64 bits so that sizes and offsets can be passed directly; anything above the low 32 bits
// is dropped.
inline void put32(std::string &s, size_t at, uint64_t v) {
  put16(s, at, uint32_t(v & 0xffff));
  put16(s, at + 2, uint32_t((v >> 16) & 0xffff));
}
inline void put64(std::string &s, size_t at, uint64_t v) {
  put32(s, at, v & 0xffffffff);
  put32(s, at + 4, v >> 32);
}
inline uint32_t get16(const std::string &s, size_t at) {
  // The uint8_t casts stop bytes of 0x80 and above from being sign-extended over the other half.
  return uint8_t(s[at]) | uint32_t(uint8_t(s[at + 1])) << 8;
}
inline uint32_t get32(const std::string &s, size_t at) {
  return get16(s, at) | get16(s, at + 2) << 16;
}
inline uint64_t get64(const std::string &s, size_t at) {
  return get32(s, at) | uint64_t(get32(s, at + 4)) << 32;
}

// A vsize of 0 stands for the data size. The relocation and line number fields are copied into the
// header as given, and build() writes no such tables.
struct raw_section {
  std::string name; // up to 8 bytes as written (may be "/4")
  uint32_t vaddr = 0;
  uint32_t vsize = 0;
  std::string data;
  uint32_t flags = 0x60000020;
  uint16_t nreloc = 0, nlnno = 0;
  uint32_t lnnoptr = 0, relptr = 0;
  uint32_t rawsize = ~0u; // default: data size
};

struct raw_symbol {
  std::string name; // inline (<= 8) or into the string table
  uint32_t value = 0;
  int16_t scnum = 0;
  uint16_t type = 0;
  uint8_t sclass = 2;
  std::vector<std::string> aux; // 18-byte entries
};

// The overrides use ~0u or -1 for "not set", so 0 remains a value that a test can force.
struct image {
  uint16_t machine = 0x5064;
  bool optional = true;
  uint16_t opt_size = 240;
  uint16_t opt_magic = 0x20b;
  uint16_t characteristics = 0x0002;
  uint64_t image_base = 0x140000000;
  uint32_t section_alignment = 0x1000;
  uint32_t file_alignment = 0x200;
  uint32_t entry = 0;
  uint32_t number_of_rva = 16;
  // build() reads exactly 16 entries whatever number_of_rva says, so this vector must not be made
  // shorter.
  std::vector<std::pair<uint32_t, uint32_t>> dirs = std::vector<std::pair<uint32_t, uint32_t>>(16);
  std::vector<raw_section> sections;
  std::vector<raw_symbol> symbols;
  std::string strings;        // after the length field
  bool write_symtab = true;   // symbols and string table present
  int32_t string_length = -1; // override of the length field
  uint32_t nsyms_override = ~0u;
};

// An image of one section at 0x1000 with the bytes and flags.
inline image one_section(const char *name, const std::string &bytes,
                         uint32_t flags = 0x40000040) {
  image im;
  raw_section sec;
  sec.name = name;
  sec.vaddr = 0x1000;
  sec.data = bytes;
  sec.flags = flags;
  im.sections.push_back(sec);
  return im;
}

// Lays the image out: headers, data at file alignment, symbols, strings.
inline std::string build(const image &im) {
  std::string out(128, '\0');
  put16(out, 0, 0x5a4d);
  // The offset of the signature, 0x80 = 128, is where the next line appends it.
  put32(out, 60, 0x80);
  put32(out, 128, 0x00004550);
  size_t fh = 132;
  put16(out, fh, im.machine);
  put16(out, fh + 2, uint32_t(im.sections.size()));
  put16(out, fh + 16, im.optional ? im.opt_size : 0);
  put16(out, fh + 18, im.characteristics);
  // 132 plus the 20-byte file header. Writing the last field at fh + 18 has made the string
  // exactly 152 bytes long, so the optional header can simply be appended.
  size_t oh = 152;
  if (im.optional) {
    std::string opt(240, '\0');
    put16(opt, 0, im.opt_magic);
    put32(opt, 16, im.entry);
    put64(opt, 24, im.image_base);
    put32(opt, 32, im.section_alignment);
    put32(opt, 36, im.file_alignment);
    put32(opt, 108, im.number_of_rva);
    for (size_t i = 0; i < 16; ++i) {
      put32(opt, 112 + 8 * i, im.dirs[i].first);
      put32(opt, 116 + 8 * i, im.dirs[i].second);
    }
    // A smaller opt_size cuts the header short. A larger one is filled with zeros by the resize
    // below.
    out += opt.substr(0, im.opt_size);
  }
  size_t st = oh + (im.optional ? im.opt_size : 0);
  out.resize(st + 40 * im.sections.size());
  size_t pos = out.size();
  // An alignment of 0 may be written to the header, but dividing by it below would crash.
  uint32_t fa = im.file_alignment ? im.file_alignment : 1;
  for (size_t i = 0; i < im.sections.size(); ++i) {
    const raw_section &s = im.sections[i];
    size_t h = st + 40 * i;
    for (size_t k = 0; k < 8 && k < s.name.size(); ++k)
      out[h + k] = s.name[k];
    put32(out, h + 8, s.vsize ? s.vsize : uint32_t(s.data.size()));
    put32(out, h + 12, s.vaddr);
    uint32_t ptr = 0;
    if (!s.data.empty()) {
      // Rounds up to the file alignment. With one section and the defaults, the headers end at 152
      // + 240 + 40 = 432, so the data starts at 512. An empty section takes no space and keeps a
      // pointer of 0.
      pos = (pos + fa - 1) / fa * fa;
      ptr = uint32_t(pos);
      out.resize(pos);
      out += s.data;
      pos = out.size();
    }
    put32(out, h + 16, s.rawsize != ~0u ? s.rawsize : uint32_t(s.data.size()));
    put32(out, h + 20, ptr);
    put32(out, h + 24, s.relptr);
    put32(out, h + 28, s.lnnoptr);
    put16(out, h + 32, s.nreloc);
    put16(out, h + 34, s.nlnno);
    put32(out, h + 36, s.flags);
  }
  if (im.write_symtab && (!im.symbols.empty() || !im.strings.empty())) {
    size_t symptr = out.size();
    std::string strings = im.strings;
    uint32_t count = 0;
    for (const raw_symbol &sym : im.symbols) {
      std::string e(18, '\0');
      // A name of exactly 8 characters fills the field with no terminating null. A longer one
      // leaves the first four bytes zero and stores a string table offset in the next four.
      if (sym.name.size() <= 8) {
        for (size_t k = 0; k < sym.name.size(); ++k)
          e[k] = sym.name[k];
      } else {
        // Offsets count from the length field, hence the 4. The image's own strings come first, so
        // a section name such as "/4" still finds the first of them.
        put32(e, 4, 4 + strings.size());
        strings += sym.name + '\0';
      }
      put32(e, 8, sym.value);
      put16(e, 12, uint16_t(sym.scnum));
      put16(e, 14, sym.type);
      e[16] = char(sym.sclass);
      e[17] = char(sym.aux.size());
      out += e;
      ++count;
      for (const std::string &a : sym.aux) {
        std::string ae = a;
        ae.resize(18, '\0');
        out += ae;
        // Auxiliary entries count as symbols in the header's total.
        ++count;
      }
    }
    std::string len;
    // The length includes its own four bytes.
    put32(len, 0, im.string_length >= 0 ? uint32_t(im.string_length) : 4 + strings.size());
    out += len + strings;
    put32(out, fh + 8, symptr);
    put32(out, fh + 12, im.nsyms_override != ~0u ? im.nsyms_override : count);
  }
  return out;
}

// An Import Library Format member: header and string block.
inline std::string ilf_member(uint16_t machine, uint16_t ordinal, unsigned import_type,
                              unsigned name_type, const std::string &strings,
                              int32_t size_override = -1) {
  std::string m(20, '\0');
  put16(m, 0, 0);
  put16(m, 2, 0xffff);
  put16(m, 4, 0);
  put16(m, 6, machine);
  put32(m, 12, size_override >= 0 ? uint32_t(size_override) : uint32_t(strings.size()));
  put16(m, 16, ordinal);
  // The import type takes the low two bits and the name type starts at bit 2: 1 and 1 give 1 | 4 =
  // 5.
  put16(m, 18, import_type | name_type << 2);
  return m + strings;
}

// A System V archive of named members.
inline std::string archive(const std::vector<std::pair<std::string, std::string>> &members) {
  std::string out = "!<arch>\n";
  for (const auto &m : members) {
    // The fields add up to 60 characters, plus the terminating null. A member name may have at
    // most 15 characters, because with its slash it must fit in 16.
    char hdr[61];
    snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (m.first + "/").c_str(), "0", "0",
             "0", "644", m.second.size());
    out += std::string(hdr, 60) + m.second;
    // Members start at even offsets. The padding byte is not counted in the member's size field.
    if (out.size() & 1) out += '\n';
  }
  return out;
}

// The image checksum computed independently.
inline uint32_t checksum(std::string file) {
  size_t h = get16(file, 60);
  // Zeroes the checksum field, which lies 4 + 20 + 64 bytes after the signature's start, so that a
  // stored value does not affect the sum. The file is passed by value, so the caller's copy keeps
  // it.
  put32(file, h + 88, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    uint32_t w = uint8_t(file[i]);
    if (i + 1 < file.size()) w |= uint32_t(uint8_t(file[i + 1])) << 8;
    sum += w;
    // Adds the carry back into the low 16 bits: 0xffff + 2 = 0x10001 becomes 2. The file length is
    // added at the end without folding.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return (sum & 0xffff) + uint32_t(file.size());
}

} // namespace pe_fixture
