// Printing a PE image's private data: file characteristics, the optional
// header, the data directory, and the tables it points at (imports,
// exports, the exception table, base relocations, resources and the debug
// directory). Every table is read through bounds checks against its
// section: a corrupt image prints what it can and a message.
#include "objfile/formats/pe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Indexed by data directory slot, so the order must match opt.data_directory. The printers below
// use slot 0 for exports, 1 for imports and 6 for the debug directory.
const char *const dir_names[pe_num_dirs] = {
    "Export Directory [.edata (or where ever we found it)]",
    "Import Directory [parts of .idata]",
    "Resource Directory [.rsrc]",
    "Exception Directory [.pdata]",
    "Security Directory",
    "Base Relocation Directory [.reloc]",
    "Debug Directory",
    "Description Directory",
    "Special Directory",
    "Thread Storage Directory [.tls]",
    "Load Configuration Directory",
    "Bound Import Directory",
    "Import Address Table Directory",
    "Delay Import Directory",
    "CLR Runtime Header",
    "Reserved",
};

// A section's contents read whole, with its address.
struct section_bytes {
  // Set even when the read fails, so it can be NULL or name a section whose bytes are not held.
  asection *sec = nullptr;
  // Holds exactly sec->size bytes once ok is true. After a failed read it may already be resized,
  // so its size alone proves nothing.
  std::vector<zorv_byte> data;
  // Callers test this before touching data. It stays false for a NULL, empty or contentless
  // section, for one larger than the file, and for a failed read.
  bool ok = false;
};

// Reads the whole section at once so that the printers can check every offset against one buffer.
// Failure is reported only through ok; nothing is printed here.
section_bytes read_section(zorv *zfile, asection *sec) {
  section_bytes r;
  r.sec = sec;
  if (sec == nullptr || !(sec->flags & SEC_HAS_CONTENTS) || sec->size == 0) return r;
  ufile_ptr fsize = zorv_get_file_size(zfile);
  // A header can claim any size, so a section larger than the file is turned down before the
  // buffer is allocated. A file size of zero skips this test.
  if (fsize != 0 && sec->size > fsize) return r;
  r.data.resize(sec->size);
  r.ok = zorv_get_section_contents(zfile, sec, r.data.data(), 0, sec->size);
  return r;
}

// The section holding an absolute address, or NULL.
asection *section_at(zorv *zfile, uint64_t addr) {
  // Subtracting the start first avoids computing vma + size, which could wrap. With vma 0x1000 and
  // size 0x200, 0x11ff matches and 0x1200 does not. An empty section never matches, and where
  // sections overlap the first in the list wins.
  for (asection *s = zfile->sections; s != nullptr; s = s->next)
    if (addr >= s->vma && addr - s->vma < s->size) return s;
  return nullptr;
}

// Tests that len bytes at off lie inside the buffer without adding the two, since a sum of values
// from the file could wrap. For 40 bytes, off 36 with len 4 passes and off 37 fails. An offset
// that wrapped below zero is huge and fails the first test.
bool in_range(const section_bytes &b, uint64_t off, uint64_t len) {
  return off <= b.data.size() && len <= b.data.size() - off;
}

// Walks the 20-byte import descriptors and, for each DLL, its table of 8-byte lookup entries.
// Addresses in the tables are relative to the image base, so each one becomes a buffer offset as
// value + ib - sec->vma. Everything is looked up in the one section that holds the descriptors.
void print_imports(zorv *zfile, FILE *f, const pe_opthdr &opt) {
  uint64_t ib = opt.image_base;
  uint64_t addr = opt.data_directory[1].virtual_address;
  // With an empty directory slot the start of .idata serves as the table. The base is taken off
  // here because the code below expects a relative address and adds it again.
  if (addr == 0 && opt.data_directory[1].size == 0) {
    asection *s = zorv_get_section_by_name(zfile, ".idata");
    if (s == nullptr) return;
    addr = s->vma - ib;
  }
  asection *sec = section_at(zfile, addr + ib);
  if (sec == nullptr) {
    std::fprintf(f,
                 "\nThere is an import table, but the section containing it could not be found\n");
    return;
  }
  if (!(sec->flags & SEC_HAS_CONTENTS)) {
    std::fprintf(f, "\nThere is an import table in %s, but that section has no contents\n",
                 sec->name);
    return;
  }
  std::fprintf(f, "\nThere is an import table in %s at 0x%lx\n", sec->name, (unsigned long)addr);
  section_bytes b = read_section(zfile, sec);
  if (!b.ok) return;
  std::fprintf(f, "\nThe Import Tables (interpreted %s section contents)\n", sec->name);
  std::fprintf(f, " vma:            Hint    Time      Forward  DLL       First\n"
                  "                 Table   Stamp     Chain    Name      Thunk\n");
  uint64_t off = addr + ib - sec->vma;
  // The walk normally ends at a null descriptor. The section end and the guard count stop it when
  // that terminator is missing.
  for (unsigned guard = 0; in_range(b, off, 20) && guard < 65536; off += 20, ++guard) {
    const zorv_byte *d = b.data.data() + off;
    uint64_t hint = zorv_get_le32(d), time = zorv_get_le32(d + 4), fwd = zorv_get_le32(d + 8),
             name = zorv_get_le32(d + 12), thunk = zorv_get_le32(d + 16);
    std::fprintf(f, " %08lx\t%08lx %08lx %08lx %08lx %08lx\n", (unsigned long)(off + sec->vma - ib),
                 (unsigned long)hint, (unsigned long)time, (unsigned long)fwd, (unsigned long)name,
                 (unsigned long)thunk);
    // The terminator is tested after its row is printed, so the all-zero row appears in the dump.
    // Only the hint table and first thunk decide; the other three fields are ignored.
    if (hint == 0 && thunk == 0) break;
    uint64_t noff = name + ib - sec->vma;
    // The first test catches a name below the section, where the subtraction above wraps. A bad
    // name ends the whole import dump, not just this descriptor.
    if (name + ib < sec->vma || noff >= b.data.size()) break;
    // The name may run to the section end without a NUL, so strnlen gets the bytes that are left
    // and the print is limited to that length.
    size_t maxlen = b.data.size() - noff;
    const char *dll = reinterpret_cast<const char *>(b.data.data() + noff);
    std::fprintf(f, "\n\tDLL Name: %.*s\n", int(strnlen(dll, maxlen)), dll);
    std::fprintf(f, "\tvma:     Ordinal  Hint  Member-Name  Bound-To\n");
    // Without a hint table the first thunk table is read instead. Then lookup equals thunk, which
    // also turns off the bound address column below.
    uint64_t lookup = hint != 0 ? hint : thunk;
    if (lookup + ib < sec->vma) continue;
    uint64_t loff = lookup + ib - sec->vma, toff = thunk + ib - sec->vma;
    // A first thunk below the section has no bound addresses to show.
    bool thunk_in_section = thunk + ib >= sec->vma;
    // The entry index is limited both by the section and by a fixed count, so a table without its
    // zero entry still ends.
    for (unsigned j = 0; in_range(b, loff + 8 * uint64_t(j), 8) && j < 65536; ++j) {
      uint64_t e = zorv_get_le64(b.data.data() + loff + 8 * j);
      if (e == 0) break;
      // The top bit marks an import by ordinal, held in the low 16 bits: 0x8000000000000005 prints
      // ordinal 5. Otherwise the low 31 bits are the relative address of a 2-byte hint followed by
      // the member name.
      if (e >> 63) {
        std::fprintf(f, "\t%08lx  %5u  <none> <none>", (unsigned long)(lookup + 8 * j),
                     unsigned(e & 0xffff));
      } else {
        uint64_t hoff = (e & 0x7fffffff) + ib - sec->vma;
        // Only the two hint bytes must fit. The name after them is limited by what remains, which
        // may be nothing. A bad entry is marked corrupt and the loop goes on to the next.
        if ((e & 0x7fffffff) + ib < sec->vma || !in_range(b, hoff, 2)) {
          std::fprintf(f, "\t<corrupt: 0x%08lx>", (unsigned long)e);
        } else {
          const char *member = reinterpret_cast<const char *>(b.data.data() + hoff + 2);
          std::fprintf(f, "\t%08lx  <none>  %04x  %.*s", (unsigned long)(lookup + 8 * j),
                       unsigned(zorv_get_le16(b.data.data() + hoff)),
                       int(strnlen(member, b.data.size() - hoff - 2)), member);
        }
      }
      // Bound addresses sit in the first thunk table, parallel to the lookup table. They are shown
      // only when the descriptor has a nonzero time stamp and the two tables differ, since
      // otherwise the column would repeat the entry just printed.
      if (time != 0 && thunk != lookup && thunk_in_section &&
          in_range(b, toff + 8 * uint64_t(j), 8))
        std::fprintf(f, "\t%08lx",
                     (unsigned long)zorv_get_le64(b.data.data() + (toff + 8 * uint64_t(j))));
      std::fprintf(f, "\n");
    }
    std::fprintf(f, "\n");
  }
}

// Prints the 40-byte export header, then the address table, then the name and ordinal tables as
// pairs. Each table is checked separately, so a bad address table does not keep the names from
// being printed.
void print_exports(zorv *zfile, FILE *f, const pe_opthdr &opt) {
  uint64_t ib = opt.image_base;
  uint64_t addr = opt.data_directory[0].virtual_address;
  int64_t dsize = opt.data_directory[0].size;
  // The size is held signed, so a negative directory size counts as no table, just like zero.
  if (addr == 0 || dsize <= 0) return;
  asection *sec = section_at(zfile, addr + ib);
  if (sec == nullptr) {
    std::fprintf(f,
                 "\nThere is an export table, but the section containing it could not be found\n");
    return;
  }
  section_bytes b = read_section(zfile, sec);
  if (!b.ok) return;
  uint64_t off = addr + ib - sec->vma;
  // The fixed header must fit whole, because the fields below are read from d with no further
  // checks.
  if (!in_range(b, off, 40)) {
    std::fprintf(f, "\nThere is an export table in %s, but it does not fit into that section\n",
                 sec->name);
    return;
  }
  std::fprintf(f, "\nThere is an export table in %s at 0x%lx\n", sec->name, (unsigned long)addr);
  std::fprintf(f, "\nThe Export Tables (interpreted %s section contents)\n\n", sec->name);
  const zorv_byte *d = b.data.data() + off;
  uint64_t base = zorv_get_le32(d + 16), naddr = zorv_get_le32(d + 20),
           nnames = zorv_get_le32(d + 24), eat = zorv_get_le32(d + 28), npt = zorv_get_le32(d + 32),
           ot = zorv_get_le32(d + 36);
  std::fprintf(f, "Export Flags \t\t\t%lx\n", (unsigned long)zorv_get_le32(d));
  std::fprintf(f, "Time/Date stamp \t\t%lx\n", (unsigned long)zorv_get_le32(d + 4));
  std::fprintf(f, "Major/Minor \t\t\t%d/%d\n", int(zorv_get_le16(d + 8)),
               int(zorv_get_le16(d + 10)));
  std::fprintf(f, "Name \t\t\t\t%08lx\n", (unsigned long)zorv_get_le32(d + 12));
  std::fprintf(f, "Ordinal Base \t\t\t%ld\n", (long)base);
  std::fprintf(
      f, "Number in:\n\tExport Address Table \t\t%08lx\n\t[Name Pointer/Ordinal] Table\t%08lx\n",
      (unsigned long)naddr, (unsigned long)nnames);
  std::fprintf(f,
               "Table Addresses\n\tExport Address Table \t\t%08lx\n\tName Pointer Table \t\t%08lx\n"
               "\tOrdinal Table \t\t\t%08lx\n\n",
               (unsigned long)eat, (unsigned long)npt, (unsigned long)ot);
  std::fprintf(f, "Export Address Table -- Ordinal Base %ld\n", (long)base);
  uint64_t eoff = eat + ib - sec->vma;
  // Three tests guard the table: its start must not lie below the section, the count must be
  // possible for a section this size, and all naddr entries of 4 bytes must fit. The loop can then
  // read without checking each entry.
  if (eat + ib < sec->vma || naddr > b.data.size() / 4 || !in_range(b, eoff, naddr * 4)) {
    std::fprintf(f, "\tInvalid Export Address Table rva (0x%lx) or entry count (0x%lx)\n",
                 (unsigned long)eat, (unsigned long)naddr);
  } else {
    for (uint64_t i = 0; i < naddr; ++i) {
      uint64_t rva = zorv_get_le32(b.data.data() + eoff + 4 * i);
      // Zero marks an unused ordinal. It is skipped but still takes up an index, so the printed
      // numbers can have gaps.
      if (rva == 0) continue;
      // An address inside the export directory itself points at a forwarder string rather than at
      // code or data. For a directory at 0x2000 of size 0x100, 0x2080 is a forwarder and 0x2100 is
      // an ordinary export.
      bool fwd = rva >= addr && rva < addr + uint64_t(dsize);
      std::fprintf(f, "\t[%4ld] %s %08lx\n", (long)i, fwd ? "Forwarder RVA" : "Export RVA",
                   (unsigned long)rva);
    }
  }
  std::fprintf(f, "\n[Ordinal/Name Pointer] Table\n");
  uint64_t noff = npt + ib - sec->vma, ooff = ot + ib - sec->vma;
  if (npt + ib < sec->vma || nnames > b.data.size() / 4 || !in_range(b, noff, nnames * 4)) {
    std::fprintf(f, "\tInvalid Name Pointer Table rva (0x%lx) or entry count (0x%lx)\n",
                 (unsigned long)npt, (unsigned long)nnames);
  } else if (ot + ib < sec->vma || !in_range(b, ooff, nnames * 2)) {
    std::fprintf(f, "\tInvalid Ordinal Table rva (0x%lx) or entry count (0x%lx)\n",
                 (unsigned long)ot, (unsigned long)nnames);
  } else {
    for (uint64_t i = 0; i < nnames; ++i) {
      // Entry i of the ordinal table belongs to entry i of the name table. It holds an index into
      // the address table without the base, so index 3 with base 1 prints as [3] and +base[4].
      uint64_t ord = zorv_get_le16(b.data.data() + ooff + 2 * i);
      uint64_t name = zorv_get_le32(b.data.data() + noff + 4 * i);
      uint64_t nmoff = name + ib - sec->vma;
      // One bad name loses only its own row, and the ordinal is still shown.
      if (name + ib < sec->vma || nmoff >= b.data.size()) {
        std::fprintf(f, "\t[%4ld] +base[%4ld] %04lx <corrupt offset: %lx>\n", (long)ord,
                     (long)(ord + base), (unsigned long)i, (unsigned long)name);
        continue;
      }
      const char *s = reinterpret_cast<const char *>(b.data.data() + nmoff);
      std::fprintf(f, "\t[%4ld] +base[%4ld] %04lx %.*s\n", (long)ord, (long)(ord + base),
                   (unsigned long)i, int(strnlen(s, b.data.size() - nmoff)), s);
    }
  }
}

void print_pdata(zorv *zfile, FILE *f) {
  asection *sec = zorv_get_section_by_name(zfile, ".pdata");
  if (sec == nullptr) return;
  coff_section_tdata *cs = coff_section_data_if(sec);
  // The virtual size is preferred because the stored size may include padding. It is known only
  // when the PE section data was filled in; without it, or when it is zero, the stored size is
  // used.
  uint64_t vsize = cs != nullptr && cs->has_pe ? cs->virt_size : sec->size;
  if (vsize == 0) vsize = sec->size;
  std::fprintf(f, "\nThe Function Table (interpreted .pdata section contents)\n");
  std::fprintf(f, " vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData\n");
  // Rows of this target's exception table are 12 bytes: begin, end, unwind data.
  if (vsize % 12 != 0)
    std::fprintf(f, "warning, .pdata section size (%ld) is not a multiple of %d\n", long(vsize),
                 12);
  // The buffer holds only sec->size bytes, and the row loop below is limited by vsize alone, so a
  // larger virtual size must stop here.
  if (vsize > sec->size) {
    std::fprintf(f, "Virtual size of .pdata section (%ld) larger than real size (%ld)\n",
                 long(vsize), long(sec->size));
    return;
  }
  section_bytes b = read_section(zfile, sec);
  if (!b.ok) return;
  // A partial row at the end is never read: 40 bytes give three rows and leave 4 bytes, after the
  // warning above.
  for (uint64_t i = 0; i + 12 <= vsize; i += 12) {
    const zorv_byte *d = b.data.data() + i;
    uint64_t w0 = zorv_get_le32(d), w1 = zorv_get_le32(d + 4), w2 = zorv_get_le32(d + 8);
    // An all-zero row is taken as the start of padding and ends the table.
    if ((w0 | w1 | w2) == 0) break;
    std::fprintf(f, " %016llx\t%08lx\t %08lx\t  %08lx\n", (unsigned long long)(i + sec->vma),
                 (unsigned long)w0, (unsigned long)w1, (unsigned long)w2);
  }
}

// Indexed by the top four bits of a fixup, so it needs all 16 entries to cover every value.
const char *const reloc_type_names[16] = {"ABSOLUTE",  "HIGH",           "LOW",     "HIGHLOW",
                                          "HIGHADJ",   "MIPS_JMPADDR",   "SECTION", "REL32",
                                          "RESERVED1", "MIPS_JMPADDR16", "DIR64",   "HIGH3ADJ",
                                          "UNKNOWN",   "UNKNOWN",        "UNKNOWN", "UNKNOWN"};

// Walks the chunks one after another. Each has an 8-byte header, page address and total size,
// followed by 2-byte fixups. The section is found by name, not through the data directory.
void print_relocs(zorv *zfile, FILE *f) {
  asection *sec = zorv_get_section_by_name(zfile, ".reloc");
  if (sec == nullptr || sec->size == 0 || !(sec->flags & SEC_HAS_CONTENTS)) return;
  section_bytes b = read_section(zfile, sec);
  if (!b.ok) return;
  std::fprintf(f, "\n\nPE File Base Relocations (interpreted .reloc section contents)\n");
  uint64_t off = 0;
  while (off + 8 <= b.data.size()) {
    uint64_t va = zorv_get_le32(b.data.data() + off);
    uint64_t size = zorv_get_le32(b.data.data() + off + 4);
    // Zero size is a quiet end, as in padding after the last chunk, so it is tested before the
    // corrupt case. Without either exit, off would not advance.
    if (size == 0) break;
    // Chunks shorter than their header or running past the section end the dump.
    if (size < 8 || size > b.data.size() - off) {
      std::fprintf(f, "\ncorrupt block: size %#lx at offset %#lx\n", (unsigned long)size,
                   (unsigned long)off);
      break;
    }
    // The size counts the header, so a chunk of 12 bytes has (12 - 8) / 2 = 2 fixups. An odd last
    // byte is ignored.
    uint64_t n = (size - 8) / 2;
    std::fprintf(f, "\nVirtual Address: %08lx Chunk size %ld (0x%lx) Number of fixups %ld\n",
                 (unsigned long)va, long(size), (unsigned long)size, long(n));
    for (uint64_t j = 0; j < n; ++j) {
      uint64_t e = zorv_get_le16(b.data.data() + off + 8 + 2 * j);
      // The top 4 bits are the type and the low 12 the offset within the page. 0xa010 is type 10,
      // DIR64, at offset 0x10; with page address 0x3000 it prints 3010.
      unsigned type = unsigned(e >> 12);
      unsigned offset = unsigned(e & 0xfff);
      std::fprintf(f, "\treloc %4d offset %4x [%4lx] %s", int(j), offset,
                   (unsigned long)(va + offset), reloc_type_names[type]);
      // HIGHADJ takes a second slot that holds a parameter, not a fixup. The extra step of j keeps
      // it from being decoded as one, so the printed numbers skip it. In the last slot there is no
      // parameter to read.
      if (type == 4 && j + 1 < n) {
        ++j;
        std::fprintf(f, " (%4x)", unsigned(zorv_get_le16(b.data.data() + off + 8 + 2 * j)));
      }
      std::fprintf(f, "\n");
    }
    off += size;
  }
}

// The resource tree, bounded by depth and by the section.
struct rsrc_printer {
  FILE *f;
  // A reference, so the section bytes must outlive the printer. The first three fields are filled
  // by position in print_resources, which makes their order matter.
  const section_bytes &b;
  // Address of the section relative to the image base. Leaf addresses, and names without the top
  // bit, are relative to the image, and this turns them into section offsets.
  uint64_t rva;
  // One past the last byte that the tables, strings and leaves have used so far. What lies beyond
  // it after the walk is extra data.
  uint64_t highest = 0;
  // All ones means that no string was seen. Taking the minimum then works from the first string
  // on, and print_resources leaves the line out if the value never changed. data_start works the
  // same way.
  uint64_t strings_start = ~uint64_t(0);
  uint64_t data_start = ~uint64_t(0);
  bool corrupt = false;

  void indent(int level) {
    for (int i = 0; i < level; ++i)
      std::fprintf(f, "  ");
  }

  // Prints one 8-byte entry and follows it, to a subtable through table() or to a leaf. False
  // means the tree is damaged; table() passes it up at once, so the first bad entry ends the whole
  // walk.
  bool entry(uint64_t off, int level, bool is_name) {
    if (!in_range(b, off, 8)) return false;
    const zorv_byte *e = b.data.data() + off;
    uint64_t name = zorv_get_le32(e), value = zorv_get_le32(e + 4);
    std::fprintf(f, "%03x", unsigned(off));
    indent(level);
    std::fprintf(f, "Entry: ");
    if (is_name) {
      uint64_t noff = name & 0x7fffffff;
      // With the top bit set the rest is already a section offset: 0x80000120 is offset 0x120.
      // Without it the value is relative to the image. If it lies below the section the
      // subtraction wraps, and the range check rejects the result.
      if (!(name & 0x80000000u)) noff -= rva;
      std::fprintf(f, "name: [val: %08lx len ", (unsigned long)name);
      if (!in_range(b, noff, 2)) {
        std::fprintf(f, "<corrupt string offset: %#lx>\n", (unsigned long)noff);
        return false;
      }
      unsigned len = unsigned(zorv_get_le16(b.data.data() + noff));
      // The length counts 16-bit units, so the bytes needed are twice that, after the 2-byte
      // count.
      if (!in_range(b, noff + 2, uint64_t(len) * 2)) {
        std::fprintf(f, "<corrupt string length: %#x>\n", len);
        return false;
      }
      std::fprintf(f, "%d]: ", int(len));
      strings_start = std::min(strings_start, noff);
      for (unsigned i = 0; i < len; ++i) {
        unsigned c = unsigned(zorv_get_le16(b.data.data() + noff + 2 + 2 * i));
        // Control characters print in caret form, 1 as ^A. Any other unit prints only its low
        // byte, and a zero unit prints nothing.
        if (c > 0 && c < 32)
          std::fprintf(f, "^%c", int(c + 64));
        else
          std::fprintf(f, "%.1s", reinterpret_cast<const char *>(b.data.data() + noff + 2 + 2 * i));
      }
      highest = std::max(highest, noff + 2 + 2 * uint64_t(len));
    } else {
      std::fprintf(f, "ID: %#08lx", (unsigned long)name);
    }
    std::fprintf(f, ", Value: %#08lx\n", (unsigned long)value);
    // The top bit tells a subtable from a leaf: 0x80000018 is a table at section offset 0x18.
    if (value & 0x80000000u) {
      uint64_t sub = value & 0x7fffffff;
      // A subtable must lie after the entry that points to it. Offsets therefore only grow along a
      // path, and a table cannot lead back to itself.
      if (sub <= off || sub >= b.data.size()) {
        corrupt = true;
        return false;
      }
      return table(sub, level + 1);
    }
    if (!in_range(b, value, 16)) return false;
    const zorv_byte *leaf = b.data.data() + value;
    uint64_t addr = zorv_get_le32(leaf), size = zorv_get_le32(leaf + 4);
    std::fprintf(f, "%03x %*.s  Leaf: Addr: %#08lx, Size: %#08lx, Codepage: %d\n", unsigned(value),
                 level * 2, " ", (unsigned long)addr, (unsigned long)size,
                 int(zorv_get_le32(leaf + 8)));
    highest = std::max(highest, value + 16);
    // The leaf holds an image-relative address, unlike the section offsets of tables. Data outside
    // this section is not an error; it just does not count towards the marks. The end is cut to
    // the section size, so a huge leaf size cannot push highest past it.
    if (addr >= rva && addr - rva < b.data.size()) {
      data_start = std::min(data_start, addr - rva);
      highest = std::max(highest, std::min<uint64_t>(addr - rva + size, b.data.size()));
    }
    return true;
  }

  // Prints a 16-byte table header and then its entries. It and entry() call each other, with the
  // level going up by one for each table.
  bool table(uint64_t off, int level) {
    static const char *const kinds[] = {"Type", "Name", "Language"};
    if (!in_range(b, off, 16)) return false;
    const zorv_byte *t = b.data.data() + off;
    unsigned names = unsigned(zorv_get_le16(t + 12)), ids = unsigned(zorv_get_le16(t + 14));
    std::fprintf(f, "%03x", unsigned(off));
    indent(level);
    // A tree has three levels: a table below the language level is
    // garbage, and the walk goes no deeper.
    if (level >= 3) {
      std::fprintf(f, "<unknown directory type: %d>\n", level);
      return false;
    }
    std::fprintf(f, "%s Table: Char: %d, Time: %08lx, Ver: %d/%d, Num Names: %d, IDs: %d\n",
                 kinds[level], int(zorv_get_le32(t)), (unsigned long)zorv_get_le32(t + 4),
                 int(zorv_get_le16(t + 8)), int(zorv_get_le16(t + 10)), int(names), int(ids));
    // Counted before the entries are walked, so the whole entry array is covered. A table at 0
    // with three entries ends at 16 + 24 = 40.
    highest = std::max(highest, off + 16 + 8 * uint64_t(names + ids));
    // Entries with names come first and those with IDs follow, so the position alone decides how
    // an entry is read.
    for (unsigned i = 0; i < names + ids; ++i)
      if (!entry(off + 16 + 8 * uint64_t(i), level, i < names)) return false;
    return true;
  }
};

void print_resources(zorv *zfile, FILE *f, const pe_opthdr &opt) {
  asection *sec = zorv_get_section_by_name(zfile, ".rsrc");
  if (sec == nullptr || sec->size == 0) return;
  section_bytes b = read_section(zfile, sec);
  if (!b.ok) return;
  std::fprintf(f, "\nThe .rsrc Resource Directory section:\n");
  rsrc_printer p{f, b, sec->vma - opt.image_base};
  if (!p.table(0, 0)) {
    std::fprintf(f, "Corrupt .rsrc section detected!\n");
    return;
  }
  // Rounded up to 8 so that alignment after the last item is not taken for extra data: 0x4a
  // becomes 0x50.
  uint64_t end = (p.highest + 7) & ~uint64_t(7);
  bool extra = false;
  // Zero bytes up to the section end are plain padding; only a nonzero byte brings the warning.
  for (uint64_t i = end; i < b.data.size(); ++i)
    if (b.data[i] != 0) extra = true;
  if (extra)
    std::fprintf(f, "\nWARNING: Extra data in .rsrc section - it will be ignored by Windows:\n");
  if (p.strings_start != ~uint64_t(0))
    std::fprintf(f, " String table starts at offset: %#03x\n", unsigned(p.strings_start));
  if (p.data_start != ~uint64_t(0))
    std::fprintf(f, " Resources start at offset: %#03x\n", unsigned(p.data_start));
}

// Indexed by debug type. The last index, 16, is also the limit tested in print_debug and the type
// debug_has_repro looks for, so these must change together.
const char *const debug_type_names[] = {
    "Unknown", "COFF",        "CodeView",      "FPO",     "Misc",     "Exception",
    "Fixup",   "OMAP-to-SRC", "OMAP-from-SRC", "Borland", "Reserved", "CLSID",
    "Feature", "CoffGrp",     "ILTCG",         "MPX",     "Repro"};

// Tells whether the header time field is a hash: true if any 28-byte debug entry has type 16. It
// prints nothing on trouble, because print_debug reports the same problems later.
bool debug_has_repro(zorv *zfile, const pe_opthdr &opt) {
  int64_t size = opt.data_directory[6].size;
  if (size <= 0) return false;
  uint64_t addr = opt.data_directory[6].virtual_address + opt.image_base;
  asection *sec = section_at(zfile, addr);
  if (sec == nullptr) return false;
  section_bytes b = read_section(zfile, sec);
  if (!b.ok) return false;
  uint64_t off = addr - sec->vma;
  for (uint64_t i = 0; i < uint64_t(size) / 28 && in_range(b, off + 28 * i, 28); ++i)
    if (zorv_get_le32(b.data.data() + off + 28 * i + 12) == 16) return true;
  return false;
}

// Lists the debug directory and, for CodeView entries, reads the record itself from the file to
// show its signature, age and PDB name.
void print_debug(zorv *zfile, FILE *f, const pe_opthdr &opt) {
  int64_t size = opt.data_directory[6].size;
  if (size <= 0) return;
  uint64_t rva = opt.data_directory[6].virtual_address;
  uint64_t addr = rva + opt.image_base;
  asection *sec = section_at(zfile, addr);
  if (sec == nullptr) {
    std::fprintf(
        f, "\nThere is a debug directory, but the section containing it could not be found\n");
    return;
  }
  if (!(sec->flags & SEC_HAS_CONTENTS)) {
    std::fprintf(f, "\nThere is a debug directory in %s, but that section has no contents\n",
                 sec->name);
    return;
  }
  section_bytes b = read_section(zfile, sec);
  uint64_t off = addr - sec->vma;
  // The whole directory has to fit, so the loop can read each 28-byte entry without a check of its
  // own.
  if (!b.ok || !in_range(b, off, uint64_t(size))) {
    std::fprintf(f,
                 "\nError: section %s contains the debug data starting address but it is too "
                 "small\n",
                 sec->name);
    return;
  }
  std::fprintf(f, "\nThere is a debug directory in %s at 0x%lx\n\n", sec->name,
               (unsigned long)addr);
  std::fprintf(f, "Type                Size     Rva      Offset\n");
  for (uint64_t i = 0; i < uint64_t(size) / 28; ++i) {
    const zorv_byte *e = b.data.data() + off + 28 * i;
    uint64_t type = zorv_get_le32(e + 12), dsize = zorv_get_le32(e + 16),
             draw = zorv_get_le32(e + 20), dptr = zorv_get_le32(e + 24);
    std::fprintf(f, " %2ld  %14s %08lx %08lx %08lx\n", long(type),
                 type <= 16 ? debug_type_names[type] : "Unknown", (unsigned long)dsize,
                 (unsigned long)draw, (unsigned long)dptr);
    // The record is found by its file offset, not its address, so it need not lie in any section.
    // Moving the file position does not disturb the loop, as the directory is already in memory.
    if (type == 2 && dsize > 16 && zorv_seek(zfile, file_ptr(dptr), SEEK_SET) == 0) {
      // One byte longer than the largest read and zeroed, so the PDB name always ends in a NUL. In
      // a short record, fields past its end read as zero.
      zorv_byte cv[257] = {};
      uint64_t want = dsize > 256 ? 256 : dsize;
      // A short read drops only the detail line; the row above is already printed.
      if (zorv_read(cv, want, zfile) != want) continue;
      uint32_t magic = uint32_t(zorv_get_le32(cv));
      char sig[33] = {};
      // The magic selects the layout. With this value there is a 16-byte id at 4, the age at 20
      // and the name at 24. Any other value is read as a 4-byte id at 8, the age at 12 and the
      // name at 16.
      unsigned idlen = magic == 0x53445352 ? 16 : 4;
      zorv_byte id[16];
      if (magic == 0x53445352) {
        // The first three id fields are stored little-endian and are turned round so that the hex
        // digits read as numbers. Bytes 78 56 34 12 print as 12345678. The last 8 bytes are a
        // plain byte string and keep their order.
        zorv_put_be32(zorv_get_le32(cv + 4), id);
        zorv_put_be16(zorv_get_le16(cv + 8), id + 4);
        zorv_put_be16(zorv_get_le16(cv + 10), id + 6);
        std::memcpy(id + 8, cv + 12, 8);
      } else {
        std::memcpy(id, cv + 8, 4);
      }
      for (unsigned k = 0; k < idlen; ++k)
        std::snprintf(sig + 2 * k, 3, "%02x", id[k]);
      long age = long(zorv_get_le32(cv + (magic == 0x53445352 ? 20 : 12)));
      const char *pdb = reinterpret_cast<const char *>(cv + (magic == 0x53445352 ? 24 : 16));
      std::fprintf(f, "(format %c%c%c%c signature %s age %ld pdb %s)\n", cv[0], cv[1], cv[2], cv[3],
                   sig, age, *pdb ? pdb : "(none)");
    }
  }
  if (uint64_t(size) % 28 != 0)
    std::fprintf(f,
                 "The debug directory size is not a multiple of the debug directory entry size\n");
}

// Gives NULL for a value without a case, and the caller then prints the number alone.
const char *subsystem_name(unsigned s) {
  switch (s) {
  case 0:
    return "unspecified";
  case 1:
    return "NT native";
  case 2:
    return "Windows GUI";
  case 3:
    return "Windows CUI";
  case 7:
    return "POSIX CUI";
  case 9:
    return "Wince CUI";
  case 10:
    return "EFI application";
  case 11:
    return "EFI boot service driver";
  case 12:
    return "EFI runtime driver";
  case 13:
    return "SAL runtime driver";
  case 14:
    return "XBOX";
  default:
    return nullptr;
  }
}

} // namespace

// Prints the header fields first and then each table. The stream must be a FILE pointer. The
// result is true even when a table is damaged, since such trouble is reported in the output
// itself.
bool pei_print_private_file_data(zorv *zfile, void *stream) {
  auto *f = static_cast<FILE *>(stream);
  pe_tdata *pe = pe_data(zfile);
  // An object without PE data has nothing to show, which is not a failure.
  if (pe == nullptr) return true;
  const pe_opthdr &opt = pe->pe_opthdr;

  // Bits without a row here, such as 0x10 and 0x40, show up only in the hex number.
  static const struct {
    uint16_t bit;
    const char *name;
  } characteristics[] = {
      {0x1, "relocations stripped"},
      {0x2, "executable"},
      {0x4, "line numbers stripped"},
      {0x8, "symbols stripped"},
      {0x20, "large address aware"},
      {0x80, "little endian"},
      {0x100, "32 bit words"},
      {0x200, "debugging information removed"},
      {0x400, "copy to swap file if on removable media"},
      {0x800, "copy to swap file if on network media"},
      {0x1000, "system file"},
      {0x2000, "DLL"},
      {0x4000, "run only on uniprocessor machine"},
      {0x8000, "big endian"},
  };
  std::fprintf(f, "\nCharacteristics 0x%x\n", unsigned(pe->real_flags));
  for (const auto &c : characteristics)
    if (pe->real_flags & c.bit) std::fprintf(f, "\t%s\n", c.name);

  // In a reproducible build the field holds a hash, which would print as a meaningless date, so
  // the debug directory is checked first.
  if (debug_has_repro(zfile, opt)) {
    std::fprintf(f, "\nTime/Date\t\t%08lx", (unsigned long)pe->timestamp);
    std::fprintf(f, "\t(This is a reproducible build file hash, not a timestamp)\n");
  } else {
    time_t t = pe->timestamp;
    const char *text = std::ctime(&t);
    // The text from ctime ends with its own newline, so the format has none and the fallback
    // supplies it. The date is in local time.
    std::fprintf(f, "\nTime/Date\t\t%s", text != nullptr ? text : "\n");
  }

  const char *magic_name = opt.magic == 0x10b   ? "PE32"
                           : opt.magic == 0x20b ? "PE32+"
                           : opt.magic == 0x107 ? "ROM"
                                                : nullptr;
  std::fprintf(f, "Magic\t\t\t%04x", unsigned(opt.magic));
  if (magic_name != nullptr) std::fprintf(f, "\t(%s)", magic_name);
  std::fprintf(f, "\nMajorLinkerVersion\t%d\n", int(opt.major_linker_version));
  std::fprintf(f, "MinorLinkerVersion\t%d\n", int(opt.minor_linker_version));
  std::fprintf(f, "SizeOfCode\t\t%016llx\n", (unsigned long long)opt.size_of_code);
  std::fprintf(f, "SizeOfInitializedData\t%016llx\n",
               (unsigned long long)opt.size_of_initialized_data);
  std::fprintf(f, "SizeOfUninitializedData\t%016llx\n",
               (unsigned long long)opt.size_of_uninitialized_data);
  std::fprintf(f, "AddressOfEntryPoint\t%016llx\n", (unsigned long long)opt.address_of_entry_point);
  std::fprintf(f, "BaseOfCode\t\t%016llx", (unsigned long long)opt.base_of_code);
  std::fprintf(f, "\nImageBase\t\t%016llx", (unsigned long long)opt.image_base);
  std::fprintf(f, "\nSectionAlignment\t%08x\n", unsigned(opt.section_alignment));
  std::fprintf(f, "FileAlignment\t\t%08x\n", unsigned(opt.file_alignment));
  std::fprintf(f, "MajorOSystemVersion\t%d\n", int(opt.major_os_version));
  std::fprintf(f, "MinorOSystemVersion\t%d\n", int(opt.minor_os_version));
  std::fprintf(f, "MajorImageVersion\t%d\n", int(opt.major_image_version));
  std::fprintf(f, "MinorImageVersion\t%d\n", int(opt.minor_image_version));
  std::fprintf(f, "MajorSubsystemVersion\t%d\n", int(opt.major_subsystem_version));
  std::fprintf(f, "MinorSubsystemVersion\t%d\n", int(opt.minor_subsystem_version));
  std::fprintf(f, "Win32Version\t\t%08x\n", unsigned(opt.win32_version));
  std::fprintf(f, "SizeOfImage\t\t%08x\n", unsigned(opt.size_of_image));
  std::fprintf(f, "SizeOfHeaders\t\t%08x\n", unsigned(opt.size_of_headers));
  std::fprintf(f, "CheckSum\t\t%08x\n", unsigned(opt.checksum));
  std::fprintf(f, "Subsystem\t\t%08x", unsigned(opt.subsystem));
  if (const char *n = subsystem_name(opt.subsystem)) std::fprintf(f, "\t(%s)", n);
  std::fprintf(f, "\nDllCharacteristics\t%08x\n", unsigned(opt.dll_characteristics));
  static const struct {
    uint16_t bit;
    const char *name;
  } dll_bits[] = {{0x20, "HIGH_ENTROPY_VA"},
                  {0x40, "DYNAMIC_BASE"},
                  {0x80, "FORCE_INTEGRITY"},
                  {0x100, "NX_COMPAT"},
                  {0x200, "NO_ISOLATION"},
                  {0x400, "NO_SEH"},
                  {0x800, "NO_BIND"},
                  {0x1000, "APPCONTAINER"},
                  {0x2000, "WDM_DRIVER"},
                  {0x4000, "GUARD_CF"},
                  {0x8000, "TERMINAL_SERVICE_AWARE"}};
  for (const auto &d : dll_bits)
    if (opt.dll_characteristics & d.bit) std::fprintf(f, "\t\t\t\t\t%s\n", d.name);
  std::fprintf(f, "SizeOfStackReserve\t%016llx\n", (unsigned long long)opt.stack_reserve);
  std::fprintf(f, "SizeOfStackCommit\t%016llx\n", (unsigned long long)opt.stack_commit);
  std::fprintf(f, "SizeOfHeapReserve\t%016llx\n", (unsigned long long)opt.heap_reserve);
  std::fprintf(f, "SizeOfHeapCommit\t%016llx\n", (unsigned long long)opt.heap_commit);
  std::fprintf(f, "LoaderFlags\t\t%08lx\n", (unsigned long)opt.loader_flags);
  std::fprintf(f, "NumberOfRvaAndSizes\t%08lx\n", (unsigned long)opt.number_of_rva_and_sizes);

  std::fprintf(f, "\nThe Data Directory\n");
  for (unsigned i = 0; i < pe_num_dirs; ++i) {
    std::fprintf(f, "Entry %1x ", i);
    // The cast holds the size to 32 bits, so a negative one prints as eight hex digits.
    std::fprintf(f, "%016llx %08lx %s\n", (unsigned long long)opt.data_directory[i].virtual_address,
                 (unsigned long)uint32_t(opt.data_directory[i].size), dir_names[i]);
  }

  // Each printer returns on its own when its table is missing or bad, so the ones after it still
  // run.
  print_imports(zfile, f, opt);
  print_exports(zfile, f, opt);
  print_pdata(zfile, f);
  print_relocs(zfile, f);
  print_resources(zfile, f, opt);
  print_debug(zfile, f, opt);
  return true;
}
