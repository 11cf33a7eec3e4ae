// The section table of PE images: reading section headers into sections,
// the flags each way, COMDAT sections, the layout of an output file and the
// writer's main line.
//
// In an image every section with contents starts on a FileAlignment
// boundary in the file; the section table lists the sections in address
// order. Names longer than eight bytes are "/offset" references to the
// string table (or "//" and six base-64 digits for large offsets).
#include "objfile/core/linker.h"
#include "objfile/formats/pe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The position of a character is its value, used in both directions: pe_long_section_name indexes
// the array and decode_long_name searches it. The search covers 64 characters, which leaves out
// the terminating zero.
constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A row gives the alignment for a section name. It applies only if min is -1 or not above the
// default power of 2.
struct align_row {
  const char *name;
  unsigned len; // 0: whole name
  int min;      // -1: none
  unsigned power;
};

// The first match wins, so ".stabstr" has to stand before ".stab", whose five-character prefix
// would match it as well.
constexpr align_row align_table[] = {
    {".bss", 0, -1, 2},    {".data", 0, -1, 2},
    {".rdata", 0, -1, 2},  {".text", 0, -1, 2},
    {".idata", 6, -1, 2},  {".pdata", 0, -1, 2},
    {".debug", 6, -1, 0},  {".gnu.linkonce.wi.", 17, -1, 0},
    {".stabstr", 8, 1, 0}, {".stab", 5, 3, 2},
    {".ctors", 0, 3, 2},   {".dtors", 0, 3, 2},
};

} // namespace

bool pei_new_section(zorv *zfile, asection *sec) {
  sec->alignment_power = 2;
  if (!_zorv_generic_new_section_hook(zfile, sec)) return false;
  // Room for the section symbol and the auxiliary entries that follow it in place, such as the one
  // at native[1] that receives the COMDAT selection on output. The memory is zeroed, so numaux
  // starts at 0.
  auto *native =
      static_cast<combined_entry_type *>(zorv_zalloc(zfile, 10 * sizeof(combined_entry_type)));
  if (native == nullptr) return false;
  native->is_sym = 1;
  native->u.syment.type = 0;
  native->u.syment.sclass = C_STAT;
  coff_symbol_type *cs = coff_symbol_from(sec->symbol);
  if (cs != nullptr) cs->native = native;
  for (const align_row &r : align_table) {
    bool match = r.len == 0 ? std::strcmp(sec->name, r.name) == 0
                            : std::strncmp(sec->name, r.name, r.len) == 0;
    if (!match) continue;
    // For ".stabstr" min is 1, so its power 0 replaces the default. For ".ctors" min is 3, which
    // is above 2, and the default stays.
    if (r.min < 0 || unsigned(r.min) <= 2) sec->alignment_power = r.power;
    break;
  }
  return true;
}

bool pei_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach) {
  // An unknown architecture is let through so that a file can be set up before its machine is
  // known; apart from that only RISC-V is accepted.
  if (arch != zorv_arch_unknown && arch != zorv_arch_riscv) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  return zorv_default_set_arch_mach(zfile, arch, mach);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Builds one entry per section number in a single pass over the symbols. The first symbol seen for
// a section supplies the selection rule, and a later one supplies the COMDAT name. The flag is set
// before any work, so the pass and its messages come once per file.
bool fill_comdat_table(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  if (pe->comdat_filled) return true;
  pe->comdat_filled = true;
  if (!coff_read_symbols(zfile)) return false;
  uint64_t n = pe->raw_syment_count;
  std::vector<pe_comdat_entry> entries;
  for (uint64_t i = 0; i < n; ++i) {
    combined_entry_type *e = &pe->raw_syments[i];
    const internal_syment &s = e->u.syment;
    uint64_t numaux = s.numaux;
    const char *name = s.name;
    if (name == nullptr || name == zorv_symbol_error_name) {
      _zorv_error_handler("%pB: unable to load COMDAT section name", zfile);
      i += numaux;
      continue;
    }
    pe_comdat_entry *found = nullptr;
    for (auto &c : entries)
      if (c.scnum == s.scnum) found = &c;
    if (found == nullptr) {
      pe_comdat_entry c{};
      c.scnum = s.scnum;
      c.name = name;
      c.sym = s;
      c.comdat_symbol = -1;
      if (numaux == 1) {
        if (i + 1 >= n) {
          _zorv_error_handler("%pB: warning: no symbol for section '%s' found", zfile, name);
          i += numaux;
          continue;
        }
        // Byte 14 of a section symbol's auxiliary entry is the selection rule. It is read only
        // when there is exactly one such entry and it lies inside the table.
        switch (pe->raw_syments[i + 1].u.auxent.raw[14]) {
        case PE_COMDAT_NODUPLICATES:
        case PE_COMDAT_ASSOCIATIVE:
          // With no link-once flag, coff_section_already_linked returns at once for such a
          // section, so it is not matched against earlier copies by name.
          c.flags = 0;
          break;
        case PE_COMDAT_SAME_SIZE:
          c.flags = SEC_LINK_ONCE | SEC_LINK_DUPLICATES_SAME_SIZE;
          break;
        case PE_COMDAT_EXACT_MATCH:
          c.flags = SEC_LINK_ONCE | SEC_LINK_DUPLICATES_SAME_CONTENTS;
          break;
        default:
          c.flags = SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD;
          break;
        }
      } else {
        c.flags = SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD;
      }
      entries.push_back(c);
    } else if (found->comdat_symbol < 0) {
      // For a section symbol ".text$foo" only a symbol named "foo" is accepted, and others are
      // passed over until it turns up. A name without a dollar sign takes the next symbol of the
      // section, whatever its name.
      const char *dollar = std::strchr(found->name, '$');
      if (dollar == nullptr || std::strcmp(dollar + 1, name) == 0) {
        found->comdat_symbol = int64_t(i);
        found->comdat_name = name;
      }
    }
    i += numaux;
  }
  // The entries move into memory owned by the file, since the vector goes away on return. The
  // extra element keeps the request above zero when no entries were found.
  pe->comdat = static_cast<pe_comdat_entry *>(
      zorv_alloc(zfile, (entries.size() + 1) * sizeof(pe_comdat_entry)));
  if (pe->comdat == nullptr) return false;
  std::copy(entries.begin(), entries.end(), pe->comdat);
  pe->comdat_count = uint32_t(entries.size());
  return true;
}

// Adds the link-once flags of a section and stores its COMDAT name for the linker. If no symbol
// carries the section number, the section counts as one of which any copy will do.
bool handle_comdat(zorv *zfile, asection *sec, const char *name, int32_t scnum, flagword *flags) {
  pe_tdata *pe = pe_data(zfile);
  if (!fill_comdat_table(zfile)) return false;
  for (uint32_t i = 0; i < pe->comdat_count; ++i) {
    pe_comdat_entry &c = pe->comdat[i];
    if (c.scnum != scnum) continue;
    // The entry must look like a section definition: external or static, no base type, value 0.
    // Anything else fails the header, while a mere difference in names gives a warning.
    if ((c.sym.sclass != C_EXT && c.sym.sclass != C_STAT) || (c.sym.type & 0xf) != 0 ||
        c.sym.value != 0) {
      _zorv_error_handler("%pB: error: unexpected symbol '%s' in COMDAT section", zfile, c.name);
      return false;
    }
    if (c.sym.sclass == C_STAT && std::strcmp(c.name, name) != 0)
      _zorv_error_handler("%pB: warning: COMDAT symbol '%s' does not match section name '%s'",
                          zfile, c.name, name);
    if (c.comdat_symbol >= 0) {
      coff_section_tdata *cs = coff_section_data(zfile, sec);
      if (cs == nullptr) return false;
      cs->comdat_name = c.comdat_name;
      cs->comdat_symbol = c.comdat_symbol;
    }
    *flags |= c.flags;
    return true;
  }
  *flags |= SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD;
  return true;
}

} // namespace

bool pei_section_flags_from_header(zorv *zfile, const internal_scnhdr *hdr, const char *name,
                                   asection *sec, flagword *flags_out) {
  bool is_dbg = pe_is_debug_section_name(name, true);
  // Sections start out read-only, and the write bit takes that away. Bits are handled from low to
  // high and the write bit is the topmost, so it has the last word even over the discardable case,
  // which sets SEC_READONLY again.
  flagword flags = SEC_READONLY;
  if (!(hdr->flags & PE_SCN_MEM_READ)) flags |= SEC_COFF_NOREAD_BIT;
  bool ok = true;
  uint32_t styp = hdr->flags;
  // The shift drops bit 31 out of the 32-bit value and leaves 0, which ends the loop at the
  // latest; it ends earlier once no bits are left in styp.
  for (uint32_t bit = 1; bit != 0 && styp != 0; bit <<= 1) {
    if (!(styp & bit)) continue;
    styp &= ~bit;
    const char *unhandled = nullptr;
    switch (bit) {
    case PE_SCN_DSECT:
      unhandled = "STYP_DSECT";
      break;
    case PE_SCN_GROUP:
      unhandled = "STYP_GROUP";
      break;
    case PE_SCN_COPY:
      unhandled = "STYP_COPY";
      break;
    case PE_SCN_OVER:
      unhandled = "STYP_OVER";
      break;
    case PE_SCN_LNK_OTHER:
      unhandled = "IMAGE_SCN_LNK_OTHER";
      break;
    case PE_SCN_MEM_NOT_CACHED:
      unhandled = "IMAGE_SCN_MEM_NOT_CACHED";
      break;
    case PE_SCN_NOLOAD:
      flags |= SEC_NEVER_LOAD;
      break;
    case PE_SCN_CNT_CODE:
      flags |= SEC_CODE | SEC_ALLOC | SEC_LOAD;
      break;
    case PE_SCN_CNT_INITIALIZED_DATA:
      // Debugging data is neither allocated nor loaded, although its header calls it initialized
      // data like any other.
      flags |= is_dbg ? SEC_DEBUGGING : SEC_DATA | SEC_ALLOC | SEC_LOAD;
      break;
    case PE_SCN_CNT_UNINITIALIZED_DATA:
      flags |= SEC_ALLOC;
      break;
    case PE_SCN_LNK_REMOVE:
      // The remove flag is ignored on debugging sections, which would otherwise be left out of the
      // link.
      if (!is_dbg) flags |= SEC_EXCLUDE;
      break;
    case PE_SCN_LNK_COMDAT:
      if (!handle_comdat(zfile, sec, name, int32_t(sec->target_index), &flags)) ok = false;
      break;
    case PE_SCN_MEM_DISCARDABLE:
      // Being discardable doesn't make a section debugging data, as base relocations are often
      // discardable too. So the name decides.
      if (is_dbg || std::strcmp(name, ".comment") == 0) flags |= SEC_DEBUGGING | SEC_READONLY;
      break;
    case PE_SCN_MEM_NOT_PAGED:
      // Reported here and not through unhandled, because this flag is not meant to make the read
      // fail.
      _zorv_error_handler("%pB: warning: ignoring section flag %s in section %s", zfile,
                          "IMAGE_SCN_MEM_NOT_PAGED", name);
      break;
    case PE_SCN_MEM_SHARED:
      flags |= SEC_COFF_SHARED;
      break;
    case PE_SCN_MEM_EXECUTE:
      flags |= SEC_CODE;
      break;
    case PE_SCN_MEM_READ:
      flags &= ~SEC_COFF_NOREAD_BIT;
      break;
    case PE_SCN_MEM_WRITE:
      flags &= ~SEC_READONLY;
      break;
    default:
      break;
    }
    // An unsupported flag makes the result false, but the loop goes on so that each such flag is
    // reported and the flags are complete.
    if (unhandled != nullptr) {
      _zorv_error_handler("%pB (%s): section flag %s (%#lx) ignored", zfile, name, unhandled,
                          (unsigned long)bit);
      ok = false;
    }
  }
  *flags_out = flags;
  return ok;
}

namespace {

// Decodes a "/nnn" or "//XXXXXX" long name; NULL with *fail when the
// reader must fail, NULL without it when the name is taken literally.
const char *decode_long_name(zorv *zfile, const char raw[8], bool *fail) {
  pe_tdata *pe = pe_data(zfile);
  uint64_t off = 0;
  if (raw[1] == '/') {
    for (int i = 2; i < 8; ++i) {
      // Digits come most significant first: "//AAAABA" has B, worth 1, in the second-last place
      // and gives 64. A zero byte or a foreign character is an error here, not a literal name.
      const char *p = static_cast<const char *>(std::memchr(base64_digits, raw[i], 64));
      if (raw[i] == 0 || p == nullptr) {
        *fail = true;
        return nullptr;
      }
      off = off << 6 | uint64_t(p - base64_digits);
    }
    // Six digits carry 36 bits, more than a 32-bit offset can hold.
    if (off > 0xffffffffu) {
      *fail = true;
      return nullptr;
    }
  } else {
    // Seven bytes go into a zeroed array of eight, so the digits are terminated even when the
    // field is full. "/4" gives offset 4, while "/" alone or "/abc" is an ordinary name.
    char digits[8] = {};
    std::memcpy(digits, raw + 1, 7);
    if (digits[0] == 0) return nullptr;
    for (int i = 0; i < 7 && digits[i] != 0; ++i)
      if (digits[i] < '0' || digits[i] > '9') return nullptr;
    off = std::strtoull(digits, nullptr, 10);
  }
  if (coff_load_string_table(zfile) == nullptr) {
    *fail = true;
    return nullptr;
  }
  // Offsets count from the start of the table, including its four-byte length, so strings can be
  // indexed directly. An offset at the very end is refused.
  if (off + 2 >= pe->strings_len) {
    *fail = true;
    return nullptr;
  }
  return pe->strings + off;
}

// Turns one section header into a section. The steps depend on each other: the number must be set
// before the flags are read, because COMDAT lookup goes by it, and the relocation count must be
// final before SEC_RELOC is decided.
bool make_section(zorv *zfile, const zorv_byte *ext, unsigned target_index) {
  pe_tdata *pe = pe_data(zfile);
  internal_scnhdr hdr{};
  std::memcpy(hdr.name, ext, 8);
  hdr.vaddr = zorv_get_le32(ext + 12);
  // Headers hold addresses relative to the image base, while sections hold absolute ones. An
  // address of 0 stays 0 and does not become the image base.
  if (hdr.vaddr != 0) hdr.vaddr += pe->pe_opthdr.image_base;
  uint64_t vsize = zorv_get_le32(ext + 8);
  uint64_t rawsize = zorv_get_le32(ext + 16);
  hdr.virt_size = vsize;
  hdr.size = rawsize;
  hdr.scnptr = zorv_get_le32(ext + 20);
  hdr.relptr = zorv_get_le32(ext + 24);
  hdr.lnnoptr = zorv_get_le32(ext + 28);
  uint64_t nreloc = zorv_get_le16(ext + 32);
  uint64_t nlnno = zorv_get_le16(ext + 34);
  hdr.flags = uint32_t(zorv_get_le32(ext + 36));
  // The file size is rounded up to the file alignment, so the smaller virtual size is the real
  // one: 0x3a4 virtual and 0x400 in the file give 0x3a4. Uninitialized data with nothing in the
  // file also takes its virtual size. If the virtual size is larger than existing file data, the
  // file size stays.
  if (vsize != 0 &&
      (((hdr.flags & PE_SCN_CNT_UNINITIALIZED_DATA) && rawsize == 0) || rawsize > vsize))
    hdr.size = vsize;
  // In an image the relocation count field extends the line-number count.
  hdr.nlnno = nlnno + (nreloc << 16);
  // The relocation count is therefore zero here, unless the overflow flag below supplies one.
  hdr.nreloc = 0;

  const char *name;
  coff_backend(zfile)->set_long_section_names(zfile, pe->long_section_names);
  if (hdr.name[0] == '/') {
    // Remembered for the file, as the writer uses "/offset" names only when this is set.
    pe->long_section_names = true;
    bool fail = false;
    name = decode_long_name(zfile, hdr.name, &fail);
    if (fail) return false;
    if (name == nullptr) name = nullptr;
  } else {
    name = nullptr;
  }
  char *copy;
  if (name != nullptr) {
    size_t len = std::strlen(name);
    copy = static_cast<char *>(zorv_alloc(zfile, len + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, name, len + 1);
  } else {
    // An eight-character name fills the field without a terminator, hence the ninth byte.
    copy = static_cast<char *>(zorv_alloc(zfile, 9));
    if (copy == nullptr) return false;
    std::memcpy(copy, hdr.name, 8);
    copy[8] = 0;
  }
  asection *sec = zorv_make_section_anyway(zfile, copy);
  if (sec == nullptr) return false;
  sec->vma = hdr.vaddr;
  sec->lma = hdr.vaddr;
  sec->size = hdr.size;
  sec->filepos = file_ptr(hdr.scnptr);
  sec->rel_filepos = file_ptr(hdr.relptr);
  sec->reloc_count = uint32_t(hdr.nreloc);
  sec->line_filepos = file_ptr(hdr.lnnoptr);
  sec->lineno_count = uint32_t(hdr.nlnno);
  // Numbers start at 1, as in the section numbers of symbols.
  sec->target_index = int32_t(target_index);

  // Alignment, the load address and the PE data.
  if (coff_section_data(zfile, sec) == nullptr) return false;
  coff_backend(zfile)->set_alignment_hook(zfile, sec, &hdr);

  // An overflowing relocation count lives in the first relocation entry:
  // the count + 1, which must be at least 65536.
  if (hdr.flags & PE_SCN_LNK_NRELOC_OVFL) {
    zorv_byte first[pe_relsz];
    // The position is saved and put back because reading the entry moves it.
    file_ptr here = zorv_tell(zfile);
    if (zorv_seek(zfile, file_ptr(hdr.relptr), SEEK_SET) == 0 &&
        zorv_read(first, pe_relsz, zfile) == pe_relsz) {
      uint64_t count = zorv_get_le32(first);
      if (count < 65536) {
        _zorv_error_handler("%pB: overflow reloc count too small", zfile);
        zorv_set_error(zorv_error_bad_value);
      } else {
        // The stored count includes the entry that holds it. A stored 70001 means 70000 real
        // relocations, which begin one entry further on.
        sec->reloc_count = uint32_t(count - 1);
        sec->rel_filepos += pe_relsz;
      }
    }
    zorv_seek(zfile, here, SEEK_SET);
  } else if (nreloc == 0xffff) {
    _zorv_error_handler("%pB: warning: claims to have 0xffff relocs, without overflow", zfile);
  }

  flagword flags = 0;
  // A false result is kept until the end, so the section still gets its flags before the caller is
  // told to stop.
  bool flags_ok = coff_backend(zfile)->styp_to_sec_flags_hook(zfile, &hdr, copy, sec, &flags);
  if (sec->reloc_count != 0) flags |= SEC_RELOC;
  if (hdr.scnptr != 0) flags |= SEC_HAS_CONTENTS;
  sec->flags = flags;

  if ((flags & SEC_HAS_CONTENTS) &&
      (std::strncmp(copy, ".debug_", 7) == 0 || std::strncmp(copy, ".zdebug_", 8) == 0 ||
       std::strncmp(copy, ".gnu.debuglto_.debug_", 21) == 0 ||
       std::strncmp(copy, ".gnu.linkonce.wi.", 17) == 0)) {
    if (zorv_is_section_compressed(zfile, sec)) {
      if ((zfile->flags & FILE_DECOMPRESS) && !zorv_init_section_decompress_status(zfile, sec)) {
        _zorv_error_handler("%pB: unable to decompress section %s", zfile, copy);
        return false;
      }
      // ".zdebug_info" becomes ".debug_info". The new name is one character shorter, so len bytes
      // hold it with its terminator, and the copy of len - 1 bytes from after the "z" brings the
      // terminator along.
      if (zfile->link_input && copy[1] == 'z') {
        size_t len = std::strlen(copy);
        char *renamed = static_cast<char *>(zorv_alloc(zfile, len));
        if (renamed == nullptr) return false;
        renamed[0] = '.';
        std::memcpy(renamed + 1, copy + 2, len - 1);
        sec->name = renamed;
      }
    } else if ((zfile->flags & FILE_COMPRESS) && sec->size != 0 &&
               !zorv_init_section_compress_status(zfile, sec)) {
      _zorv_error_handler("%pB: unable to compress section %s", zfile, copy);
      return false;
    }
  }
  return flags_ok;
}

} // namespace

// Expects the file to be positioned at the section table, which it reads without seeking.
bool coff_accept_headers(zorv *zfile, uint32_t nscns, const internal_filehdr *fhdr,
                         const pe_opthdr *opt, bool have_opt) {
  flagword oflags = 0;
  // Several header bits say that something was stripped, so the file flag is set when the bit is
  // absent.
  if (!(fhdr->flags & PE_F_RELFLG)) oflags |= FILE_HAS_RELOCS;
  if (fhdr->flags & PE_F_EXEC) oflags |= FILE_EXEC | FILE_D_PAGED;
  if (!(fhdr->flags & PE_F_LNNO)) oflags |= FILE_HAS_LINENO;
  if (!(fhdr->flags & PE_F_DEBUG_STRIPPED)) oflags |= FILE_HAS_DEBUG;
  if (fhdr->nsyms != 0) oflags |= FILE_HAS_SYMS;
  if (!(fhdr->flags & PE_F_LSYMS)) oflags |= FILE_HAS_LOCALS;
  zfile->flags |= oflags;
  zfile->symcount = uint32_t(fhdr->nsyms);
  zfile->start_address = have_opt ? opt->address_of_entry_point : 0;

  // Must come before the sections are made, since make_section adds the image base kept in this
  // data.
  pe_tdata *pe = coff_backend(zfile)->mkobject_hook(zfile, fhdr, have_opt ? opt : nullptr);
  if (pe == nullptr) return false;

  // The size is computed in 64 bits and compared with the file before any memory is taken, so a
  // huge section count in a short file is refused early.
  uint64_t size = uint64_t(nscns) * pe_scnhsz;
  ufile_ptr fsize = zorv_get_file_size(zfile);
  if (fsize != 0 && size > fsize) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  // The whole table is read first, because make_section may seek elsewhere for symbols, strings or
  // relocations.
  std::vector<zorv_byte> table(size);
  if (size != 0 && zorv_read(table.data(), size, zfile) != size) return false;

  if (!coff_backend(zfile)->set_arch_mach_hook(zfile)) return false;

  bool ok = true;
  for (uint32_t i = 0; i < nscns; ++i) {
    if (!make_section(zfile, table.data() + i * pe_scnhsz, i + 1)) {
      ok = false;
      break;
    }
  }
  // Runs after success and failure alike, once no section needs the raw tables for its names or
  // COMDAT data.
  coff_free_raw(zfile);
  return ok;
}

// ---------------------------------------------------------------------------
// Writing

uint32_t pei_sec_to_styp_flags(const char *name, flagword flags) {
  bool is_dbg = pe_is_debug_section_name(name, false);
  // For a debugging name the section's own flags are replaced. The result is initialized data,
  // discardable and readable, but not writable, whatever was set before.
  if (is_dbg) flags = SEC_DEBUGGING | SEC_READONLY;
  uint32_t styp = 0;
  if (flags & SEC_CODE) styp |= PE_SCN_CNT_CODE | PE_SCN_MEM_EXECUTE;
  if (flags & (SEC_DATA | SEC_DEBUGGING)) styp |= PE_SCN_CNT_INITIALIZED_DATA;
  // Memory that is allocated but not loaded has no bytes in the file, as with ".bss".
  if ((flags & SEC_ALLOC) && !(flags & SEC_LOAD)) styp |= PE_SCN_CNT_UNINITIALIZED_DATA;
  if (flags & SEC_DEBUGGING) styp |= PE_SCN_MEM_DISCARDABLE;
  if ((flags & (SEC_EXCLUDE | SEC_NEVER_LOAD)) && !is_dbg) styp |= PE_SCN_MEM_DISCARDABLE;
  if (!(flags & SEC_COFF_NOREAD_BIT)) styp |= PE_SCN_MEM_READ;
  if (!(flags & SEC_READONLY)) styp |= PE_SCN_MEM_WRITE;
  if (flags & SEC_COFF_SHARED) styp |= PE_SCN_MEM_SHARED;
  return styp;
}

void pe_long_section_name(uint64_t offset, char out[9]) {
  // A slash and seven digits fill the eight-byte field, so 9999999 is the last decimal offset.
  if (offset <= 9999999) {
    std::snprintf(out, 9, "/%lu", (unsigned long)offset);
    return;
  }
  out[0] = out[1] = '/';
  // Digits are filled in from the right, and unused places on the left become "A", the digit for
  // 0. Offset 10000000 gives "//AAmJaA".
  for (int i = 7; i >= 2; --i) {
    out[i] = base64_digits[offset & 63];
    offset >>= 6;
  }
  out[8] = 0;
}

int pei_sizeof_headers(zorv *zfile, zorv_link_info *info) {
  const coff_format_record *be = coff_backend(zfile);
  int size = int(be->filhsz);
  // Without link information the optional header is counted, as for a final link; a relocatable
  // link has none.
  if (info == nullptr || !zorv_link_relocatable(info)) size += int(be->aouthsz);
  return size + int(zfile->section_count * be->scnhsz);
}

namespace {

// Works for any alignment, not just powers of two: 0x3a4 with 0x200 gives 0x400. An alignment of 0
// changes nothing, and a sum that would wrap gives the largest value instead.
uint64_t round_to(uint64_t v, uint64_t a) {
  if (a == 0) return v;
  uint64_t r = v + a - 1;
  if (r < v) return ~uint64_t(0);
  return r / a * a;
}

} // namespace

// Puts the sections in address order, numbers them and gives them their file positions. It has to
// run before any contents are written, and it sets output_begun so that the writers don't run it
// again.
bool pei_place_sections(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  uint64_t page;
  if (pe->link_info != nullptr)
    page = pe->pe_opthdr.file_alignment != 0 ? pe->pe_opthdr.file_alignment : 1;
  else
    page = pe->pe_opthdr.file_alignment != 0 ? pe->pe_opthdr.file_alignment : 512;
  // Decided before the first position is computed, because an executable needs room for the
  // optional header.
  if (zfile->start_address != 0) zfile->flags |= FILE_EXEC;
  bool exec = (zfile->flags & FILE_EXEC) != 0;
  // Room is kept for a header per section, including empty ones whose headers are later skipped,
  // so the data can't overlap the table.
  uint64_t pos = pe_filhsz + (exec ? pe_aouthsz : 0) + uint64_t(zfile->section_count) * pe_scnhsz;

  coff_section_number_reset(zfile);
  // Sort by address, keeping equal addresses in their order.
  std::vector<asection *> secs;
  for (asection *s = zfile->sections; s != nullptr; s = s->next)
    secs.push_back(s);
  // Equal addresses keep their order: the position breaks ties.
  std::vector<std::pair<zorv_vma, size_t>> keys;
  for (size_t i = 0; i < secs.size(); ++i)
    keys.emplace_back(secs[i]->vma, i);
  std::sort(keys.begin(), keys.end());
  std::vector<asection *> sorted;
  for (const auto &k : keys)
    sorted.push_back(secs[k.second]);
  secs.swap(sorted);
  asection *prev = nullptr;
  // The list itself is relinked, so later walks over it, including the one that writes the section
  // table, see address order.
  for (asection *s : secs) {
    s->prev = prev;
    s->next = nullptr;
    if (prev != nullptr)
      prev->next = s;
    else
      zfile->sections = s;
    prev = s;
  }
  zfile->section_last = prev;

  unsigned target_index = 1;
  for (asection *s : secs) {
    // Empty sections get no header, so they must not use up a number: with ".text", an empty
    // section and ".data", ".data" is number 2 and matches the second header.
    if (s->size != 0) {
      s->target_index = int32_t(target_index++);
      if (target_index >= coff_backend(zfile)->max_nscns) {
        zorv_set_error(zorv_error_file_too_big);
        _zorv_error_handler("%pB: too many sections (%d)", zfile, int(target_index));
        return false;
      }
    } else {
      s->target_index = 1;
    }
  }

  asection *prev_placed = nullptr;
  bool need_final_byte = false;
  for (asection *s : secs) {
    coff_section_tdata *cs = coff_section_data(zfile, s);
    if (cs == nullptr) return false;
    cs->has_pe = true;
    // Saved before the size is padded below, so that the header can show both: a section of 0x3a4
    // bytes keeps that as its virtual size and takes 0x400 in the file when the alignment is
    // 0x200.
    if (cs->virt_size == 0) cs->virt_size = s->size;
    if (!(s->flags & SEC_HAS_CONTENTS) || s->size == 0) continue;
    // The unpadded size: what the postscript sorts and merges.
    if (s->rawsize == 0) s->rawsize = s->size;
    if (exec) {
      uint64_t old = pos;
      pos = round_to(pos, page);
      // The gap before this section is counted as part of the loaded section in front of it, so no
      // bytes lie between the two.
      if (prev_placed != nullptr && (prev_placed->flags & SEC_LOAD)) prev_placed->size += pos - old;
    }
    s->filepos = file_ptr(pos);
    s->size = round_to(s->size, page);
    uint64_t end = pos + s->size;
    bool padded = false;
    if (exec) {
      uint64_t rounded = round_to(end, page);
      if (rounded != end) padded = true;
      s->size += rounded - end;
      end = rounded;
    } else {
      s->size = round_to(s->size, uint64_t(1) << std::min(s->alignment_power, 63u));
      end = pos + s->size;
    }
    if (std::strcmp(s->name, ".lib") == 0) {
      s->vma = s->lma = 0;
      s->user_set_vma = 1;
    }
    // Overwritten for each placed section, so after the loop it speaks for the last one, the only
    // one whose padding might not reach the disk through later data.
    need_final_byte = padded || cs->virt_size < s->size;
    pos = end;
    prev_placed = s;
  }
  if (need_final_byte) {
    zorv_byte zero = 0;
    // One zero byte at the last position stretches the file over the padding. Contents are written
    // after the layout, so real data at that spot replaces it.
    if (zorv_seek(zfile, file_ptr(pos - 1), SEEK_SET) != 0 || zorv_write(&zero, 1, zfile) != 1)
      return false;
  }
  // Relocations, then line numbers, then symbols follow from here.
  pe->relocbase = file_ptr(round_to(pos, 4));
  zfile->output_begun = 1;
  return true;
}

bool pei_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                              zorv_size_type count) {
  // The first write triggers the layout, as file positions don't exist before it.
  if (!zfile->output_begun && !coff_backend(zfile)->compute_section_file_positions(zfile))
    return false;
  if (std::strcmp(sec->name, ".lib") == 0 && count >= 4) {
    // Each record starts with its length in words.
    const auto *rec = static_cast<const zorv_byte *>(data);
    const zorv_byte *end = rec + count;
    uint64_t records = 0;
    while (end - rec >= 4) {
      uint64_t len = zorv_get_le32(rec);
      // A zero length would never move rec, and a length beyond the data would pass its end.
      // Either stops the count and leaves rec short of end.
      if (len == 0 || len > uint64_t(end - rec) / 4) break;
      rec += len * 4;
      ++records;
    }
    sec->lma += records;
    if (rec != end) ZORV_ASSERT_FAIL();
  }
  // The headers occupy the start of the file, so position 0 means that the section was given no
  // place there. The data is dropped and the call still succeeds.
  if (sec->filepos == 0) return true;
  if (count == 0) return true;
  if (zorv_seek(zfile, sec->filepos + offset, SEEK_SET) != 0) return false;
  return zorv_write(data, count, zfile) == count;
}

// Writes everything but the section contents. Counts and positions come first, then the section
// table, symbols, line numbers and relocations. The file header comes near the end, since it needs
// the number of symbols that were written.
bool pei_write_contents(zorv *zfile) {
  pe_tdata *pe = pe_data(zfile);
  // Set in advance so that a failed seek or write below, which returns without naming an error,
  // still leaves one behind. It is cleared on success.
  zorv_set_error(zorv_error_system_call);

  if (!zfile->output_begun && !coff_backend(zfile)->compute_section_file_positions(zfile))
    return false;

  // Line numbers the output will hold.
  if (zfile->outsymbols == nullptr || zfile->symcount == 0) {
    // The sections' own counts stand.
  } else {
    // Counts from the input would be stale, so they are reset and built up again from the symbols
    // that go out.
    for (asection *s = zfile->sections; s != nullptr; s = s->next)
      s->lineno_count = 0;
    for (uint32_t i = 0; i < zfile->symcount; ++i) {
      coff_symbol_type *cs = coff_symbol_from(zfile->outsymbols[i]);
      if (cs == nullptr || cs->lineno == nullptr) continue;
      asection *out = cs->symbol.section->output_section;
      if (out == nullptr || zorv_is_const_section(out)) continue;
      // A list opens with an entry whose line number is 0, so the first is taken without a test
      // and the next 0 ends it: 0, 1, 2, 0 counts as three.
      for (alent *l = cs->lineno; l == cs->lineno || l->line_number != 0; ++l)
        ++out->lineno_count;
    }
  }

  // Relocations and line numbers follow the data.
  uint64_t pos = uint64_t(pe->relocbase);
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if (s->reloc_count == 0) continue;
    s->rel_filepos = file_ptr(pos);
    pos += uint64_t(s->reloc_count) * pe_relsz;
    // From 0xffff on, the 16-bit count field is not enough and one more entry carries the real
    // count, so 70000 relocations take 70001 entries.
    if (s->reloc_count >= 0xffff) pos += pe_relsz;
  }
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if (s->lineno_count == 0) continue;
    s->line_filepos = file_ptr(pos);
    s->moving_line_filepos = file_ptr(pos);
    pos += uint64_t(s->lineno_count) * pe_linesz;
  }
  pe->sym_filepos = file_ptr(pos);

  bool exec = (zfile->flags & FILE_EXEC) != 0;
  // The space before the section table is left open and filled at the end.
  if (zorv_seek(zfile, pe_filhsz + (exec ? pe_aouthsz : 0), SEEK_SET) != 0) return false;

  bool has_lines = false, has_debug = false;
  uint32_t nscns = 0;
  // The string table begins with its own four-byte length, so the first name is at offset 4.
  uint64_t string_offset = 4;
  bool long_names_used = false;
  bool relocatable_link = pe->link_info != nullptr && zorv_link_relocatable(pe->link_info);
  bool plain_exec = pe->link_info != nullptr && !zorv_link_relocatable(pe->link_info) &&
                    !zorv_link_pic(pe->link_info);
  asection *text = nullptr, *data = nullptr, *bss = nullptr;
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if (std::strcmp(s->name, ".reloc") == 0) pe->has_reloc_section = 1;
    if (std::strcmp(s->name, ".text") == 0)
      text = s;
    else if (std::strcmp(s->name, ".data") == 0)
      data = s;
    else if (std::strcmp(s->name, ".bss") == 0)
      bss = s;
    internal_scnhdr hdr{};
    size_t len = std::strlen(s->name);
    std::strncpy(hdr.name, s->name, 8);
    if (pe->long_section_names && len > 8) {
      // Tested before adding, so the offset itself can't pass 32 bits.
      if (string_offset > 0xffffffffu - (len + 1)) {
        zorv_set_error(zorv_error_file_too_big);
        _zorv_error_handler("%pB: section %pA: string table overflow at offset %ld", zfile, s,
                            long(string_offset));
        return false;
      }
      char buf[9];
      // With ".debug_info" as the first long name the field holds "/4"; its 11 characters and
      // terminator put the next one at "/16". The string table has to hold the names in this same
      // order.
      pe_long_section_name(string_offset, buf);
      std::memset(hdr.name, 0, sizeof hdr.name);
      std::memcpy(hdr.name, buf, std::min<size_t>(std::strlen(buf), 8));
      string_offset += len + 1;
      long_names_used = true;
    }
    hdr.vaddr = std::strcmp(s->name, ".lib") == 0 ? 0 : s->vma;
    coff_section_tdata *cs = coff_section_data_if(s);
    hdr.virt_size = cs != nullptr && cs->has_pe ? cs->virt_size : 0;
    hdr.size = s->size;
    hdr.scnptr =
        s->size != 0 && (s->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) ? uint64_t(s->filepos) : 0;
    hdr.relptr = s->reloc_count != 0 ? uint64_t(s->rel_filepos) : 0;
    hdr.lnnoptr = s->lineno_count != 0 ? uint64_t(s->line_filepos) : 0;
    hdr.nreloc = s->reloc_count;
    hdr.nlnno = s->lineno_count;
    if (s->lineno_count != 0) has_lines = true;
    if ((s->flags & SEC_DEBUGGING) && std::strcmp(s->name, ".reloc") != 0) has_debug = true;
    hdr.flags = pei_sec_to_styp_flags(s->name, s->flags);
    if (!exec && !(zfile->flags & FILE_DYNAMIC)) {
      unsigned power = s->alignment_power;
      if (power > 13) {
        bool warn = pe->link_info != nullptr && !relocatable_link;
        _zorv_error_handler("%pB:%s section %s: alignment 2**%u not representable", zfile,
                            warn ? " warning:" : "", s->name, power);
        if (!warn) {
          zorv_set_error(zorv_error_nonrepresentable_section);
          return false;
        }
      }
      // The header stores the power plus one from bit 20 up, as 0 means no alignment given: 16
      // bytes is power 4 and gives 0x500000. The highest power is 13; above it a final link warns
      // and uses 13, while other output fails.
      hdr.flags |= (std::min(power, 13u) + 1) << 20;
    }
    // Skipped only now, since the section has already been noted above and a long name has taken
    // its string offset. The count nscns covers just the headers written.
    if (s->size == 0) continue;
    zorv_byte out[pe_scnhsz];
    bool is_text = plain_exec && std::strcmp(s->name, ".text") == 0;
    if (!pei_swap_section_header_out(zfile, &hdr, is_text, out)) return false;
    if (zorv_write(out, pe_scnhsz, zfile) != pe_scnhsz) return false;
    ++nscns;
  }

  // COMDAT selections for link-once output sections.
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if (!(s->flags & SEC_LINK_ONCE) || zfile->outsymbols == nullptr) continue;
    uint32_t first = zfile->symcount, found = zfile->symcount;
    for (uint32_t i = 0; i < zfile->symcount; ++i) {
      asymbol *sym = zfile->outsymbols[i];
      asection *os = sym->section->output_section ? sym->section->output_section : sym->section;
      if (os != s) continue;
      if (first == zfile->symcount) first = i;
      coff_symbol_type *cs = coff_symbol_from(sym);
      // Looks for the section symbol: static, type 0, the section's own name and an auxiliary
      // entry to hold the selection. Without one the section keeps its symbols as they are.
      if (cs && cs->native && std::strcmp(sym->name, s->name) == 0 &&
          cs->native->u.syment.sclass == C_STAT && cs->native->u.syment.type == 0 &&
          cs->native->u.syment.numaux > 0) {
        found = i;
        break;
      }
    }
    if (found == zfile->symcount) continue;
    coff_symbol_type *cs = coff_symbol_from(zfile->outsymbols[found]);
    uint8_t sel;
    // The counterpart of the switch in fill_comdat_table, so a selection survives being read and
    // written again.
    switch (s->flags & SEC_LINK_DUPLICATES) {
    case SEC_LINK_DUPLICATES_ONE_ONLY:
      sel = PE_COMDAT_NODUPLICATES;
      break;
    case SEC_LINK_DUPLICATES_SAME_SIZE:
      sel = PE_COMDAT_SAME_SIZE;
      break;
    case SEC_LINK_DUPLICATES_SAME_CONTENTS:
      sel = PE_COMDAT_EXACT_MATCH;
      break;
    default:
      sel = PE_COMDAT_ANY;
      break;
    }
    cs->native[1].u.auxent.raw[14] = sel;
    asymbol *moved = zfile->outsymbols[found];
    // The section symbol has to be the first one of its section, because that is where a reader
    // looks for the selection. The symbols between move up by one and keep their order: with first
    // 3 and found 6, symbols 3 to 5 become 4 to 6. This must happen before the symbols are
    // written.
    for (uint32_t i = found; i > first; --i)
      zfile->outsymbols[i] = zfile->outsymbols[i - 1];
    zfile->outsymbols[first] = moved;
  }

  internal_filehdr fhdr{};
  fhdr.flags = 0;
  if (!pe->has_reloc_section) fhdr.flags |= PE_F_RELFLG;
  if (!has_lines) fhdr.flags |= PE_F_LNNO;
  if (exec) fhdr.flags |= PE_F_EXEC;
  if (!has_debug) fhdr.flags |= PE_F_DEBUG_STRIPPED;
  if (pe->real_flags & PE_F_LARGE_ADDRESS_AWARE) fhdr.flags |= PE_F_LARGE_ADDRESS_AWARE;
  fhdr.opthdr = exec ? pe_aouthsz : 0;
  fhdr.magic = zorv_get_arch(zfile) == zorv_arch_riscv ? pe_machine_riscv64 : 0;
  fhdr.nscns = nscns;

  // Starts from zero so that the test further down tells whether the symbol writer produced
  // anything.
  pe->raw_syment_count = 0;
  bool strings_written = false;
  if (zfile->symcount != 0 && zfile->outsymbols != nullptr) {
    // Symbols go first, because relocations and line numbers refer to them by their index in the
    // written table.
    if (!coff_order_and_write_symbols(zfile, &strings_written)) return false;
    if (!coff_emit_line_numbers(zfile)) return false;
    if (!coff_emit_relocs(zfile)) return false;
  } else {
    if (!coff_emit_relocs(zfile)) return false;
    // Long section names need a string table even without symbols. It is found through the symbol
    // table position, which is why symptr is set below while nsyms stays 0.
    if (long_names_used && !coff_write_empty_symbols_and_strings(zfile)) return false;
  }
  if (pe->raw_syment_count != 0) {
    fhdr.symptr = uint64_t(pe->sym_filepos);
  } else {
    fhdr.symptr = long_names_used ? uint64_t(pe->sym_filepos) : 0;
    fhdr.flags |= PE_F_LSYMS;
  }
  fhdr.nsyms = pe->raw_syment_count;

  // Optional-header inputs.
  pe_opthdr &opt = pe->pe_opthdr;
  if (text != nullptr) {
    opt.size_of_code = text->size;
    // The base is left alone for an empty ".text", whose address need not mean anything.
    if (text->size != 0) opt.base_of_code = text->vma;
  }
  if (bss != nullptr) opt.size_of_uninitialized_data = bss->size;
  (void)data;
  opt.address_of_entry_point = zfile->start_address;

  zorv_byte head[pe_filhsz];
  pei_swap_file_header_out(zfile, &fhdr, head);
  if (zorv_seek(zfile, 0, SEEK_SET) != 0 || zorv_write(head, pe_filhsz, zfile) != pe_filhsz)
    return false;
  if (exec) {
    zorv_byte aout[pe_aouthsz];
    pei_swap_optional_header_out(zfile, aout);
    if (zorv_write(aout, pe_aouthsz, zfile) != pe_aouthsz) return false;
    // The checksum covers the whole file, so it must be the last thing written.
    if (!pei_write_checksum(zfile)) return false;
  }
  zorv_clear_error();
  return true;
}
