// PE32+ headers: the DOS header and stub, the COFF file header, the optional
// header with its data directory, section headers, the image checksum and
// the CodeView record of the debug directory that carries a build id.
//
// The optional header tells a loader where the image wants to live
// (ImageBase), how sections are aligned in memory and in the file, and
// where the tables it needs are (the data directory, as addresses relative
// to ImageBase). Internally every address is kept absolute; the swap-outs
// subtract ImageBase and the swap-in adds it.
#include "objfile/formats/pe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The mask form needs x to be a power of two: 0x1201 rounded to 0x200 is (0x1201 + 0x1ff) & ~0x1ff
// = 0x1400. An x of 0 makes the mask 0, so the result is 0 whatever r is.
uint64_t round_up(uint64_t r, uint64_t x) {
  return (r + x - 1) & -x;
}

} // namespace

// Builds the first 152 bytes of an image in one buffer: a 64-byte DOS header, the 64-byte stub
// from dos_message, the 4-byte signature and the 20-byte COFF file header. `in` is left alone;
// flag changes go to a local copy.
void pei_swap_file_header_out(zorv *zfile, const internal_filehdr *in, zorv_byte out[pe_filhsz]) {
  pe_tdata *pe = pe_data(zfile);
  std::memset(out, 0, pe_filhsz);
  zorv_put_le16(pe_dos_magic, out + 0);
  zorv_put_le16(0x0090, out + 2);
  zorv_put_le16(3, out + 4);
  zorv_put_le16(4, out + 8);
  zorv_put_le16(0xffff, out + 12);
  zorv_put_le16(0x00b8, out + 16);
  zorv_put_le16(0x0040, out + 24);
  // Offset 60 of the DOS header holds the file position of the PE signature. It must agree with
  // the 128 used below, and pei_write_checksum reads it back to find the checksum field.
  zorv_put_le32(0x80, out + 60);
  std::memcpy(out + 64, pe->dos_message, 64);
  zorv_put_le32(pe_magic, out + 128);
  uint16_t flags = in->flags;
  // PE_F_RELFLG tells a loader that base relocations were stripped. It must not be set when the
  // image carries them, nor when copy_pe_data has recorded that the input lacked them without
  // claiming they were stripped.
  if (pe->has_reloc_section || pe->dont_strip_reloc) flags &= uint16_t(~PE_F_RELFLG);
  if (pe->dll) flags |= PE_F_DLL;
  zorv_byte *f = out + 132;
  zorv_put_le16(in->magic, f + 0);
  zorv_put_le16(in->nscns, f + 2);
  zorv_put_le32(uint32_t(pe->insert_timestamp), f + 4);
  zorv_put_le32(in->symptr, f + 8);
  zorv_put_le32(in->nsyms, f + 12);
  zorv_put_le16(in->opthdr, f + 16);
  zorv_put_le16(flags, f + 18);
}

// Takes the bytes that follow the signature and checks nothing, so judging machine, counts and
// offsets is left to the caller.
void coff_swap_file_header_in(const zorv_byte *f, internal_filehdr *out) {
  out->magic = uint16_t(zorv_get_le16(f));
  out->nscns = uint32_t(zorv_get_le16(f + 2));
  out->timdat = uint32_t(zorv_get_le32(f + 4));
  out->symptr = zorv_get_le32(f + 8);
  out->nsyms = zorv_get_le32(f + 12);
  out->opthdr = uint16_t(zorv_get_le16(f + 16));
  out->flags = uint16_t(zorv_get_le16(f + 18));
}

bool pei_read_optional_header(zorv *zfile, uint16_t size, pe_opthdr *out) {
  // At least 240 bytes: a short header reads as zeros past its end.
  zorv_byte buf[pe_aouthsz] = {};
  // The size is tested before the read, so a header longer than 240 bytes is refused and can't run
  // past buf.
  if (size > pe_aouthsz || zorv_read(buf, size, zfile) != size) {
    // A system-call error is kept as it is, so that the caller can tell a failed read from a file
    // of another format.
    if (zorv_get_error() != zorv_error_system_call) zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  pei_swap_optional_header_in(buf, out);
  return true;
}

// Decodes 240 bytes and turns the entry point and code base into absolute addresses. The data
// directory addresses stay relative to the image base, and readers such as pei_find_build_id add
// it themselves.
void pei_swap_optional_header_in(const zorv_byte *in, pe_opthdr *a) {
  a->magic = uint16_t(zorv_get_le16(in + 0));
  a->major_linker_version = in[2];
  a->minor_linker_version = in[3];
  a->size_of_code = zorv_get_le32(in + 4);
  a->size_of_initialized_data = zorv_get_le32(in + 8);
  a->size_of_uninitialized_data = zorv_get_le32(in + 12);
  a->address_of_entry_point = zorv_get_le32(in + 16);
  a->base_of_code = zorv_get_le32(in + 20);
  a->image_base = zorv_get_le64(in + 24);
  a->section_alignment = zorv_get_le32(in + 32);
  a->file_alignment = zorv_get_le32(in + 36);
  a->major_os_version = uint16_t(zorv_get_le16(in + 40));
  a->minor_os_version = uint16_t(zorv_get_le16(in + 42));
  a->major_image_version = uint16_t(zorv_get_le16(in + 44));
  a->minor_image_version = uint16_t(zorv_get_le16(in + 46));
  a->major_subsystem_version = uint16_t(zorv_get_le16(in + 48));
  a->minor_subsystem_version = uint16_t(zorv_get_le16(in + 50));
  a->win32_version = uint32_t(zorv_get_le32(in + 52));
  a->size_of_image = zorv_get_le32(in + 56);
  a->size_of_headers = zorv_get_le32(in + 60);
  a->checksum = uint32_t(zorv_get_le32(in + 64));
  a->subsystem = uint16_t(zorv_get_le16(in + 68));
  a->dll_characteristics = uint16_t(zorv_get_le16(in + 70));
  a->stack_reserve = zorv_get_le64(in + 72);
  a->stack_commit = zorv_get_le64(in + 80);
  a->heap_reserve = zorv_get_le64(in + 88);
  a->heap_commit = zorv_get_le64(in + 96);
  a->loader_flags = uint32_t(zorv_get_le32(in + 104));
  a->number_of_rva_and_sizes = uint32_t(zorv_get_le32(in + 108));
  // The stored count may exceed 16, so the loop uses a clamped one. Slots past the count are
  // zeroed whatever bytes the header holds there, while number_of_rva_and_sizes keeps the value
  // read.
  unsigned n = a->number_of_rva_and_sizes < pe_num_dirs ? a->number_of_rva_and_sizes : pe_num_dirs;
  for (unsigned i = 0; i < pe_num_dirs; ++i) {
    if (i < n) {
      // The size is sign-extended, so 0xffffffff becomes -1. copy_pe_data relies on this to skip
      // sizes that are not positive, while pei_find_build_id converts back to unsigned.
      int64_t size = int32_t(uint32_t(zorv_get_le32(in + 112 + 8 * i + 4)));
      a->data_directory[i].size = size;
      // An entry of size 0 loses its address too, so an empty entry looks the same whether a
      // reader tests the size or the address.
      a->data_directory[i].virtual_address = size != 0 ? zorv_get_le32(in + 112 + 8 * i) : 0;
    } else {
      a->data_directory[i] = {0, 0};
    }
  }
  // Zero means no entry point and has to stay zero rather than become the image base. With base
  // 0x140000000, a stored 0x1000 becomes 0x140001000. pei_swap_optional_header_out applies the
  // same two conditions in reverse, so values survive a round trip.
  if (a->address_of_entry_point != 0) a->address_of_entry_point += a->image_base;
  if (a->size_of_code != 0) a->base_of_code += a->image_base;
}

namespace {

// Fills a data directory entry from a section's virtual size and address.
void add_data_entry(zorv *zfile, pe_opthdr *opt, unsigned idx, const char *name, uint64_t ib) {
  // With no such section, or one without PE data, the entry keeps what the caller's copy already
  // held. A virtual size of 0 clears the size but leaves the address as it was.
  asection *sec = zorv_get_section_by_name(zfile, name);
  if (sec == nullptr) return;
  coff_section_tdata *cs = coff_section_data_if(sec);
  if (cs == nullptr || !cs->has_pe) return;
  int64_t size = int32_t(uint32_t(cs->virt_size));
  opt->data_directory[idx].size = size;
  if (size != 0) {
    opt->data_directory[idx].virtual_address = uint32_t(sec->vma - ib);
    // This changes the section itself, not just the header copy. The totals loop in
    // pei_swap_optional_header_out counts SEC_DATA sections, so the directory has to be filled
    // before that loop runs.
    sec->flags |= SEC_DATA;
  }
}

} // namespace

// Makes the addresses relative in a copy, fills directory entries from sections by name,
// recomputes the size totals from the section list, then stores the 240 bytes. Section addresses,
// sizes and file positions must be final by now, since the totals are derived from them.
void pei_swap_optional_header_out(zorv *zfile, zorv_byte out[pe_aouthsz]) {
  pe_tdata *pe = pe_data(zfile);
  pe_opthdr *opt = &pe->pe_opthdr;
  uint64_t ib = opt->image_base, fa = opt->file_alignment, sa = opt->section_alignment;

  pe_data_dir idata2 = opt->data_directory[1], idata5 = opt->data_directory[12],
              tls = opt->data_directory[9];

  // Work on a copy of the computed fields: the settings keep what the file
  // holds, the header gets the image-relative forms.
  pe_opthdr a = *opt;
  // This tests the size from the settings, the value the swap-in used when it added the base, so
  // it has to come before size_of_code is replaced by the computed total.
  if (a.size_of_code != 0) a.base_of_code -= ib;
  if (a.address_of_entry_point != 0) a.address_of_entry_point -= ib;
  a.size_of_uninitialized_data = round_up(a.size_of_uninitialized_data, fa);
  a.number_of_rva_and_sizes = pe_num_dirs;

  add_data_entry(zfile, &a, 0, ".edata", ib);
  add_data_entry(zfile, &a, 2, ".rsrc", ib);
  add_data_entry(zfile, &a, 3, ".pdata", ib);
  a.data_directory[1] = idata2;
  a.data_directory[12] = idata5;
  a.data_directory[9] = tls;
  // The import entry from the settings wins, because it may describe a table inside a larger
  // section. The whole .idata section is used when no address was set.
  if (a.data_directory[1].virtual_address == 0) add_data_entry(zfile, &a, 1, ".idata", ib);
  if (pe->has_reloc_section) add_data_entry(zfile, &a, 5, ".reloc", ib);

  // Sums file-aligned sizes: with a file alignment of 0x200, a code section of 0x1201 bytes adds
  // 0x1400 to tsize. A section flagged as both code and data counts in both totals.
  uint64_t hsize = 0, tsize = 0, dsize = 0, isize = 0;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    uint64_t rounded = round_up(sec->size, fa);
    if (rounded == 0) continue;
    // The headers are taken to fill the file up to the first non-empty section's data. A section
    // with file position 0 leaves hsize at 0, so the next one is tried.
    if (hsize == 0) hsize = uint64_t(sec->filepos);
    if (sec->flags & SEC_DATA) dsize += rounded;
    if (sec->flags & SEC_CODE) tsize += rounded;
    coff_section_tdata *cs = coff_section_data_if(sec);
    // Each section overwrites isize, so the last one in the list decides and the list must be in
    // address order. At offset 0x3000 with virtual size 0x1234, file alignment 0x200 and section
    // alignment 0x1000, the end is 0x3000 + 0x1400 = 0x4400, rounded to 0x5000.
    if (cs != nullptr && cs->has_pe)
      isize = round_up(sec->vma - ib + round_up(cs->virt_size, fa), sa);
  }
  a.size_of_initialized_data = dsize;
  a.size_of_code = tsize;
  a.size_of_headers = hsize;
  a.size_of_image = isize;

  std::memset(out, 0, pe_aouthsz);
  zorv_put_le16(pe_opt_magic, out + 0);
  if (a.major_linker_version != 0 || a.minor_linker_version != 0) {
    out[2] = a.major_linker_version;
    out[3] = a.minor_linker_version;
  } else {
    // The low byte goes first, so this default stores major version 2 and minor version 0x2c, in
    // the same places as the two bytes above.
    zorv_put_le16(0x2c02, out + 2);
  }
  zorv_put_le32(a.size_of_code, out + 4);
  zorv_put_le32(a.size_of_initialized_data, out + 8);
  zorv_put_le32(a.size_of_uninitialized_data, out + 12);
  zorv_put_le32(a.address_of_entry_point, out + 16);
  zorv_put_le32(a.base_of_code, out + 20);
  zorv_put_le64(a.image_base, out + 24);
  zorv_put_le32(a.section_alignment, out + 32);
  zorv_put_le32(a.file_alignment, out + 36);
  zorv_put_le16(a.major_os_version, out + 40);
  zorv_put_le16(a.minor_os_version, out + 42);
  zorv_put_le16(a.major_image_version, out + 44);
  zorv_put_le16(a.minor_image_version, out + 46);
  zorv_put_le16(a.major_subsystem_version, out + 48);
  zorv_put_le16(a.minor_subsystem_version, out + 50);
  zorv_put_le32(a.win32_version, out + 52);
  zorv_put_le32(a.size_of_image, out + 56);
  zorv_put_le32(a.size_of_headers, out + 60);
  // This is the value from the settings. pei_write_checksum replaces it in the file once the image
  // is complete.
  zorv_put_le32(a.checksum, out + 64);
  zorv_put_le16(a.subsystem, out + 68);
  zorv_put_le16(a.dll_characteristics, out + 70);
  zorv_put_le64(a.stack_reserve, out + 72);
  zorv_put_le64(a.stack_commit, out + 80);
  zorv_put_le64(a.heap_reserve, out + 88);
  zorv_put_le64(a.heap_commit, out + 96);
  zorv_put_le32(a.loader_flags, out + 104);
  zorv_put_le32(pe_num_dirs, out + 108);
  for (unsigned i = 0; i < pe_num_dirs; ++i) {
    zorv_put_le32(uint32_t(a.data_directory[i].virtual_address), out + 112 + 8 * i);
    zorv_put_le32(uint32_t(a.data_directory[i].size), out + 112 + 8 * i + 4);
  }
}

namespace {

// The array is zero-padded by its initialiser, so comparing all 8 bytes matches whole names:
// ".text$a" does not match ".text". The strcmp in pei_swap_section_header_out also needs a
// terminator, so a listed name may have at most 7 characters.
struct name_flags {
  const char name[8];
  uint32_t flags;
};

// Sections whose whole 8-byte name is listed get their loader flags forced.
constexpr name_flags known_sections[] = {
    {".CRT", 0x40000040},   {".arch", 0x42400040},  {".bss", 0xc0000080},   {".data", 0xc0000040},
    {".edata", 0x40000040}, {".idata", 0x40000040}, {".pdata", 0x40000040}, {".rdata", 0x40000040},
    {".reloc", 0x42000040}, {".rsrc", 0x40000040},  {".text", 0x60000020},  {".tls", 0xc0000040},
    {".xdata", 0x40000040},
};

} // namespace

bool pei_swap_section_header_out(zorv *zfile, const internal_scnhdr *in, bool is_text,
                                 zorv_byte out[pe_scnhsz]) {
  pe_tdata *pe = pe_data(zfile);
  uint64_t ib = pe->pe_opthdr.image_base;
  std::memset(out, 0, pe_scnhsz);
  // The on-disk field has no room for a terminator, so a name of exactly 8 characters is stored
  // without one.
  std::memcpy(out, in->name, 8);
  uint64_t vaddr = in->vaddr;
  if (vaddr < ib) _zorv_error_handler("%pB:%.8s: section below image base", zfile, in->name);
  zorv_put_le32(vaddr - ib, out + 12);
  // Uninitialized data takes no bytes in the file: its size goes into VirtualSize and the raw size
  // is 0. Other sections keep the two apart, because the raw size may include alignment padding.
  if (in->flags & PE_SCN_CNT_UNINITIALIZED_DATA) {
    zorv_put_le32(in->size, out + 8);
    zorv_put_le32(0, out + 16);
  } else {
    zorv_put_le32(in->virt_size, out + 8);
    zorv_put_le32(in->size, out + 16);
  }
  zorv_put_le32(in->scnptr, out + 20);
  zorv_put_le32(in->relptr, out + 24);
  zorv_put_le32(in->lnnoptr, out + 28);

  uint32_t flags = in->flags;
  for (const name_flags &k : known_sections)
    if (std::memcmp(in->name, k.name, 8) == 0) {
      // Write permission is dropped first and comes back if the table entry has it, so .data stays
      // writable and .rdata cannot be. A .text section keeps a write flag it came with unless the
      // file is marked FILE_WP_TEXT. Other incoming flags survive, as the table's are merely
      // added.
      if (std::strcmp(k.name, ".text") != 0 || (zfile->flags & FILE_WP_TEXT))
        flags &= ~PE_SCN_MEM_WRITE;
      flags |= k.flags;
      break;
    }
  zorv_put_le32(flags, out + 36);

  bool ok = true;
  // For text, the two 16-bit count fields together hold a 32-bit line-number count: 0x12345 puts
  // 0x2345 at offset 34 and 1 at offset 32. The relocation count is therefore not stored here.
  if (is_text) {
    zorv_put_le16(in->nlnno & 0xffff, out + 34);
    zorv_put_le16((in->nlnno >> 16) & 0xffff, out + 32);
  } else {
    if (in->nlnno <= 0xffff) {
      zorv_put_le16(in->nlnno, out + 34);
    } else {
      _zorv_error_handler("%pB: line number overflow: 0x%lx > 0xffff", zfile,
                          (unsigned long)in->nlnno);
      // The header is still completed with the count capped at 0xffff; the false result and the
      // error tell the caller that line numbers were lost.
      zorv_set_error(zorv_error_file_truncated);
      zorv_put_le16(0xffff, out + 34);
      ok = false;
    }
    // 0xffff is itself the overflow marker, so a count of exactly 65535 also takes the other
    // branch. There the flags word is stored again with the overflow bit, which in PE means the
    // real count is in the first relocation entry.
    if (in->nreloc < 0xffff) {
      zorv_put_le16(in->nreloc, out + 32);
    } else {
      zorv_put_le16(0xffff, out + 32);
      zorv_put_le32(flags | PE_SCN_LNK_NRELOC_OVFL, out + 36);
    }
  }
  return ok;
}

// ---------------------------------------------------------------------------
// The image checksum: 16-bit words summed with end-around carry, plus the
// file length. Summed through a small buffer, so it cannot fail for memory.

uint32_t pei_checksum_bytes(const zorv_byte *data, size_t len, uint32_t sum, size_t total) {
  // The sum passed in lets a caller go on from an earlier chunk. With total 0 the bare 16-bit sum
  // is returned, ready to pass in again; a nonzero total adds the length. Chunks before the last
  // must have even length, or words would pair up differently.
  size_t i = 0;
  for (; i + 1 < len; i += 2) {
    sum += uint32_t(data[i]) | uint32_t(data[i + 1]) << 8;
    // The carry is folded back at once: 0xffff + 2 = 0x10001 becomes 1 + 1 = 2. A sum that starts
    // within 16 bits stays within them after each step.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  // An odd last byte counts as the low half of a word whose high half is zero.
  if (i < len) {
    sum += data[i];
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum &= 0xffff;
  return total != 0 ? uint32_t(sum + total) : sum;
}

// Must run after all other bytes of the image are written, on a file open for both reading and
// writing, since it sums the file as stored. If it fails after the field is cleared, the checksum
// in the file stays 0.
bool pei_write_checksum(zorv *zfile) {
  zorv_byte hbuf[2] = {0, 0};
  if (zorv_seek(zfile, 60, SEEK_SET) != 0) return false;
  zorv_size_type got = zorv_read(hbuf, 2, zfile);
  if (got == zorv_size_type(-1) || got == 0) return false;
  uint64_t h = zorv_get_le16(hbuf);
  zorv_byte zero[4] = {0, 0, 0, 0};
  // The field lies 4 bytes of signature, 20 of file header and 64 of optional header past the PE
  // offset: 128 + 88 = 216 for headers written here. It is cleared first so that an old checksum
  // does not enter the new sum.
  if (zorv_seek(zfile, file_ptr(h + 88), SEEK_SET) != 0 || zorv_write(zero, 4, zfile) != 4)
    return false;
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return false;
  zorv_byte buf[65536];
  uint32_t sum = 0;
  uint64_t total = 0;
  // Chunks have even length, so a word never straddles two reads.
  for (;;) {
    zorv_size_type n = zorv_read(buf, sizeof buf, zfile);
    if (n == zorv_size_type(-1)) {
      // A read that fails as truncated counts as the end of the file, and the sum so far stands.
      // Any other failure gives up.
      if (zorv_get_error() == zorv_error_file_truncated) break;
      return false;
    }
    if (n == 0) break;
    sum = pei_checksum_bytes(buf, size_t(n), sum, 0);
    total += n;
    if (n < sizeof buf) break;
  }
  // Reaching the end may have left an error set, which a caller would otherwise see after a
  // successful run.
  zorv_clear_error();
  zorv_byte out[4];
  // The chunks were summed with a total of 0, so the file length is added here, once: a sum of
  // 0x1234 over 0x600 bytes gives 0x1834.
  zorv_put_le32(uint32_t(sum + total), out);
  if (zorv_seek(zfile, file_ptr(h + 88), SEEK_SET) != 0 || zorv_write(out, 4, zfile) != 4)
    return false;
  return true;
}

// ---------------------------------------------------------------------------
// Build id from the CodeView record of the debug directory.

namespace {

// id_len says how many bytes of id count: 16 for a GUID, in textual order, or 4 for the older
// record's signature.
struct codeview_info {
  uint32_t signature;
  zorv_byte id[16];
  unsigned id_len;
};

// Reads the record from a file position, not from section contents, and moves the file's position.
// It returns true just for the two layouts below; otherwise id_len is not set.
bool pei_read_codeview(zorv *zfile, file_ptr where, uint64_t length, codeview_info *cv) {
  if (length <= 16) return false;
  if (zorv_seek(zfile, where, SEEK_SET) != 0) return false;
  zorv_byte buf[257];
  // Longer records are cut to 256 bytes, which is enough because the identifying fields come
  // first. The rest of the buffer is zeroed, leaving at least one zero byte after the data.
  uint64_t want = length > 256 ? 256 : length;
  if (zorv_read(buf, want, zfile) != want) return false;
  std::memset(buf + want, 0, sizeof buf - want);
  cv->signature = uint32_t(zorv_get_le32(buf));
  // In file order the signature bytes spell RSDS. The fixed part takes 4 + 16 + 4 = 24 bytes, and
  // one more is needed for at least the path's terminator.
  if (cv->signature == 0x53445352 && length > 24) {
    // The GUID's first three fields are kept big-endian, so the bytes read
    // in the conventional textual order.
    zorv_put_be32(zorv_get_le32(buf + 4), cv->id);
    // File bytes 34 12 are read as 0x1234 and stored as 12 34. The last 8 GUID bytes are a plain
    // byte array and are copied as they stand.
    zorv_put_be16(zorv_get_le16(buf + 8), cv->id + 4);
    zorv_put_be16(zorv_get_le16(buf + 10), cv->id + 6);
    std::memcpy(cv->id + 8, buf + 12, 8);
    cv->id_len = 16;
    return true;
  }
  // These signature bytes spell NB10. This record has a 4-byte identifier at offset 8, kept in
  // file order; the length check at the top already covers it.
  if (cv->signature == 0x3031424e) {
    std::memcpy(cv->id, buf + 8, 4);
    cv->id_len = 4;
    return true;
  }
  return false;
}

} // namespace

// Walks from data directory entry 6 to its section, then through the 28-byte debug entries to the
// first CodeView one. The headers and section list must have been read. Nothing is returned: when
// a step fails, zfile->build_id is left as it was.
void pei_find_build_id(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  const pe_opthdr &opt = pe->pe_opthdr;
  // The size is unsigned here; every bound below is checked in 64 bits.
  uint64_t dsize = uint32_t(opt.data_directory[6].size);
  if (dsize == 0) return;
  uint64_t addr = opt.data_directory[6].virtual_address + opt.image_base;
  asection *section = nullptr;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next)
    if (addr >= sec->vma && addr - sec->vma < sec->size) {
      section = sec;
      break;
    }
  if (section == nullptr || !(section->flags & SEC_HAS_CONTENTS)) return;
  uint64_t off = addr - section->vma;
  // off is below the section size, so the subtraction cannot wrap, and passing this test keeps
  // each entry read below inside the loaded section.
  if (dsize > section->size - off) {
    _zorv_error_handler("%pB: error: debug data ends beyond end of debug directory", zfile);
    return;
  }
  zorv_byte *data = nullptr;
  if (!zorv_malloc_and_get_section(zfile, section, &data)) {
    free(data);
    return;
  }
  // The division drops an incomplete entry at the end. Within an entry, offset 12 is the type (2
  // is CodeView), 16 the record's size and 24 its file position.
  for (uint64_t i = 0; i < dsize / 28; ++i) {
    const zorv_byte *e = data + off + 28 * i;
    if (zorv_get_le32(e + 12) != 2) continue;
    codeview_info cv{};
    if (pei_read_codeview(zfile, file_ptr(zorv_get_le32(e + 24)), zorv_get_le32(e + 16), &cv)) {
      // One block holds the size header and the id bytes after it. It comes from zfile's allocator
      // and is not freed here, unlike the section contents.
      auto *id = static_cast<zorv_build_id *>(zorv_alloc(zfile, sizeof(zorv_build_id) + cv.id_len));
      if (id != nullptr) {
        id->size = cv.id_len;
        std::memcpy(id->data, cv.id, cv.id_len);
        zfile->build_id = id;
      }
    }
    // The first CodeView entry ends the search even if its record could not be read.
    break;
  }
  free(data);
}

// ---------------------------------------------------------------------------
// Copying private data between two files of this target

namespace {

// The flavour is tested first because pe_data is an unchecked cast, which makes sense just for
// files of this flavour.
bool both_pe(zorv *a, zorv *b) {
  return a->target->flavour == zorv_target_coff_flavour &&
         b->target->flavour == zorv_target_coff_flavour && pe_data(a) != nullptr &&
         pe_data(b) != nullptr;
}

// Carries over per-file settings, then repairs the file offsets in the output's debug directory,
// since its sections may lie elsewhere than in the input. The output's sections must already have
// their file positions and contents.
bool copy_pe_data(zorv *ifile, zorv *ofile) {
  pe_tdata *ipe = pe_data(ifile);
  pe_tdata *ope = pe_data(ofile);
  ope->dll = ipe->dll;
  if (ifile->target != ofile->target) ope->pe_opthdr.subsystem = 0;
  // Without a relocation section in the output, a leftover directory entry would point the loader
  // at a table that is gone.
  if (!ope->has_reloc_section) {
    ope->pe_opthdr.data_directory[5].virtual_address = 0;
    ope->pe_opthdr.data_directory[5].size = 0;
  }
  // The input has no relocations but does not say they were stripped. Recording that keeps
  // pei_swap_file_header_out from setting the stripped flag in the copy.
  if (!ipe->has_reloc_section && !(ipe->real_flags & PE_F_RELFLG)) ope->dont_strip_reloc = 1;
  std::memcpy(ope->dos_message, ipe->dos_message, sizeof ope->dos_message);

  const pe_opthdr &opt = ope->pe_opthdr;
  int64_t size = opt.data_directory[6].size;
  if (size <= 0) return true;
  uint64_t ib = opt.image_base;
  uint64_t addr = ib + opt.data_directory[6].virtual_address;
  // The section is looked up by the directory's last byte, so a directory starting before that
  // section is caught by the check below. At 0x3000 with size 56, two entries, the last byte is
  // 0x3037.
  uint64_t last = addr + uint64_t(size) - 1;
  asection *section = nullptr;
  for (asection *s = ofile->sections; s != nullptr; s = s->next)
    if (last >= s->vma && last - s->vma < s->size) {
      section = s;
      break;
    }
  if (section == nullptr) return true;
  if (addr < section->vma) {
    _zorv_error_handler("%pB: Data Directory (%lx bytes at %lx) extends across section boundary "
                        "at %lx",
                        ofile, (unsigned long)size, (unsigned long)(addr - ib),
                        (unsigned long)(section->vma - ib));
    return false;
  }
  zorv_byte *data = nullptr;
  if (!(section->flags & SEC_HAS_CONTENTS) || !zorv_malloc_and_get_section(ofile, section, &data)) {
    _zorv_error_handler("%pB: failed to read debug data section", ofile);
    free(data);
    return false;
  }
  uint64_t off = addr - section->vma;
  for (uint64_t i = 0; i < uint64_t(size) / 28; ++i) {
    zorv_byte *e = data + off + 28 * i;
    uint64_t raw = zorv_get_le32(e + 20);
    // An address of 0 means the debug data is not mapped into memory, so no section can give its
    // new position and the stored file pointer stays.
    if (raw == 0) continue;
    uint64_t target = ib + raw;
    for (asection *s = ofile->sections; s != nullptr; s = s->next)
      if (target >= s->vma && target - s->vma < s->size) {
        // With raw address 0x3040 in a section at image offset 0x3000 and file position 0x600, the
        // pointer becomes 0x640. If no section holds the address, the pointer is unchanged.
        zorv_put_le32(uint64_t(s->filepos) + (target - s->vma), e + 24);
        break;
      }
  }
  bool ok = zorv_set_section_contents(ofile, section, data, 0, section->size);
  free(data);
  if (!ok) {
    _zorv_error_handler("failed to update file offsets in debug directory");
    return false;
  }
  return true;
}

} // namespace

bool pei_copy_private_file_data(zorv *ifile, zorv *ofile) {
  // A pair that is not both PE has nothing to copy, which counts as success so that a conversion
  // between formats can go on.
  if (!both_pe(ifile, ofile)) return true;
  if (pe_data(ifile)->real_flags & PE_F_LARGE_ADDRESS_AWARE)
    pe_data(ofile)->real_flags |= PE_F_LARGE_ADDRESS_AWARE;
  return copy_pe_data(ifile, ofile);
}

bool pei_copy_private_section_data(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                   zorv_link_info *) {
  if (ifile->target->flavour != zorv_target_coff_flavour ||
      ofile->target->flavour != zorv_target_coff_flavour)
    return true;
  coff_section_tdata *in = coff_section_data_if(isec);
  if (in == nullptr || !in->has_pe) return true;
  // The output record is made on demand, so null means it could not be made. The sizes and flags
  // are the only parts copied; cached relocations, contents and COMDAT data stay with the input
  // section.
  coff_section_tdata *out = coff_section_data(ofile, osec);
  if (out == nullptr) return false;
  out->virt_size = in->virt_size;
  out->pe_flags = in->pe_flags;
  out->has_pe = true;
  return true;
}

// ---------------------------------------------------------------------------
// Public record writers and readers that the library's own paths do not use

unsigned coff_swap_plain_file_header_out(const internal_filehdr *in, zorv_byte out[20]) {
  // Stores the fields as given, including timdat and the flags, without the DOS part or the
  // adjustments that pei_swap_file_header_out makes.
  zorv_put_le16(in->magic, out);
  zorv_put_le16(in->nscns, out + 2);
  zorv_put_le32(in->timdat, out + 4);
  zorv_put_le32(in->symptr, out + 8);
  zorv_put_le32(in->nsyms, out + 12);
  zorv_put_le16(in->opthdr, out + 16);
  zorv_put_le16(in->flags, out + 18);
  return 20;
}

// Uses the same offsets that pei_find_build_id and copy_pe_data read: type at 12, size at 16,
// memory address at 20 and file pointer at 24.
unsigned pei_swap_debug_entry_out(const pe_debug_entry *in, zorv_byte out[28]) {
  zorv_put_le32(in->characteristics, out);
  zorv_put_le32(in->time_date_stamp, out + 4);
  zorv_put_le16(in->major_version, out + 8);
  zorv_put_le16(in->minor_version, out + 10);
  zorv_put_le32(in->type, out + 12);
  zorv_put_le32(in->size_of_data, out + 16);
  zorv_put_le32(in->address_of_raw_data, out + 20);
  zorv_put_le32(in->pointer_to_raw_data, out + 24);
  return 28;
}

unsigned pei_write_codeview(zorv *zfile, file_ptr where, const zorv_byte guid[16], uint32_t age,
                            const char *pdb) {
  size_t name_len = pdb != nullptr ? std::strlen(pdb) : 0;
  // The zero fill supplies the path's terminator. "a.pdb" gives 24 + 5 + 1 = 30 bytes; a null path
  // gives 25, the shortest RSDS record pei_read_codeview accepts.
  std::vector<zorv_byte> rec(24 + name_len + 1, 0);
  zorv_put_le32(0x53445352, rec.data());
  // Back from the textual order of the in-memory GUID to the file's.
  zorv_put_le32(zorv_get_be32(guid), rec.data() + 4);
  zorv_put_le16(zorv_get_be16(guid + 4), rec.data() + 8);
  zorv_put_le16(zorv_get_be16(guid + 6), rec.data() + 10);
  std::memcpy(rec.data() + 12, guid + 8, 8);
  zorv_put_le32(age, rec.data() + 20);
  if (name_len != 0) std::memcpy(rec.data() + 24, pdb, name_len);
  if (zorv_seek(zfile, where, SEEK_SET) != 0 ||
      zorv_write(rec.data(), rec.size(), zfile) != rec.size())
    return 0;
  return unsigned(rec.size());
}

bool section_range_readable(zorv *zfile, asection *sec, uint64_t offset, uint64_t size) {
  if (!(sec->flags & SEC_HAS_CONTENTS)) return false;
  // Testing the offset first keeps the subtraction from wrapping. In a section of 0x100 bytes, 8
  // bytes at 0xf8 pass and 8 bytes at 0xf9 do not.
  if (offset > sec->size || size > sec->size - offset) return false;
  ufile_ptr fsize = zorv_get_file_size(zfile);
  // A file size of 0 is treated as unknown, so the section bounds alone decide.
  if (fsize == 0) return true;
  uint64_t pos = uint64_t(sec->filepos) + offset;
  return pos <= fsize && size <= fsize - pos;
}

bool pei_print_two_word_pdata(zorv *zfile, void *stream) {
  auto *f = static_cast<FILE *>(stream);
  asection *pdata = zorv_get_section_by_name(zfile, ".pdata");
  if (pdata == nullptr || !(pdata->flags & SEC_HAS_CONTENTS)) return true;
  coff_section_tdata *cs = coff_section_data_if(pdata);
  // The virtual size is preferred because the raw size may include padding that would print as
  // empty rows. It is then capped at the raw size, since no more bytes than that can be read.
  uint64_t size = cs != nullptr && cs->has_pe && cs->virt_size != 0 ? cs->virt_size : pdata->size;
  if (size > pdata->size) size = pdata->size;
  std::fprintf(f, "\nThe Function Table (interpreted .pdata section contents)\n");
  std::fprintf(f, " vma:\t\t\tBegin Address    End Address      Unwind Info\n");
  if (size % 8 != 0)
    std::fprintf(f, "warning, .pdata section size (%ld) is not a multiple of %d\n", long(size), 8);
  std::vector<zorv_byte> data(size);
  if (size != 0 && !zorv_get_section_contents(zfile, pdata, data.data(), 0, size)) return false;
  asection *text = zorv_get_section_by_name(zfile, ".text");
  for (uint64_t i = 0; i + 8 <= size; i += 8) {
    uint64_t begin = zorv_get_le32(data.data() + i);
    uint64_t other = zorv_get_le32(data.data() + i + 4);
    // The second word packs four fields: bits 0-7 prolog, 8-29 length, 30 and 31 flags. For
    // 0x40000a02 that gives prolog 2, length 10, flag32 1 and except 0.
    unsigned prolog = unsigned(other & 0xff);
    unsigned length = unsigned((other >> 8) & 0x3fffff);
    unsigned flag32 = unsigned((other >> 30) & 1), except = unsigned((other >> 31) & 1);
    std::fprintf(f, "  %016llx  %08lx %08x %08x %d %d", (unsigned long long)(pdata->vma + i),
                 (unsigned long)begin, prolog, length, flag32, except);
    // The handler and its data lie 8 bytes before the function in .text.
    uint64_t addr = begin + pe_data(zfile)->pe_opthdr.image_base;
    // Requiring 8 bytes between the start of .text and the function keeps the offset from
    // wrapping. When the words cannot be read, the row simply ends without handler columns.
    if (except && text != nullptr && addr >= text->vma + 8 &&
        section_range_readable(zfile, text, addr - 8 - text->vma, 8)) {
      zorv_byte hd[8];
      if (zorv_get_section_contents(zfile, text, hd, file_ptr(addr - 8 - text->vma), 8)) {
        uint64_t handler = zorv_get_le32(hd), hdata = zorv_get_le32(hd + 4);
        std::fprintf(f, " %08lx %08lx", (unsigned long)handler, (unsigned long)hdata);
        pe_tdata *pe = pe_data(zfile);
        // Names appear just when the symbols have been loaded already, as nothing here loads them.
        // The first symbol at the address wins, and those in constant sections are passed over
        // because they have no section address to compare.
        for (uint64_t k = 0; pe->symbols != nullptr && k < pe->symbol_count; ++k) {
          asymbol *s = &pe->symbols[k].symbol;
          if (!zorv_is_const_section(s->section) && s->section->vma + s->value == handler) {
            std::fprintf(f, " <%s>", s->name);
            break;
          }
        }
      }
    }
    std::fprintf(f, "\n");
  }
  return true;
}
