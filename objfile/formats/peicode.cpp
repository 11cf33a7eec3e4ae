// Recognising PE images and import-library members, and the per-file PE
// private data.
//
// An import library lists what a DLL exports. In the short Import Library
// Format each archive member is a 20-byte header and two or three strings
// (symbol name, DLL name, optionally the name to import); the linker
// expands it into the object a traditional import library would have held:
// an import lookup entry (.idata$4), an import address entry (.idata$5), a
// hint/name entry (.idata$6), for code a one-instruction stub (.text), and
// the symbols "__imp_NAME", NAME and "__IMPORT_DESCRIPTOR_DLL". The object
// is built in one memory buffer, which then becomes the member's file.
#include "objfile/formats/pe.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Decides whether a file is one this target can open and attaches the PE private data it then
// needs. pe_recognise_image looks at the first six bytes: an import-library signature sends it to
// ilf_recognise, anything else must pass as a DOS header, a PE header and an optional header.
// ilf_recognise checks the member's header and strings, then ilf_build lays out symbols, strings
// and section contents through the cursors of one ilf_vars. Success returns a cleanup function
// that undoes the recognition; failure returns null with the library error set. Both routes depend
// on pe_tdata being in zfile->tdata before its fields are filled.
const zorv_byte pe_default_dos_stub[64] = {
    0x0e, 0x1f, 0xba, 0x0e, 0x00, 0xb4, 0x09, 0xcd, 0x21, 0xb8, 0x01, 0x4c, 0xcd, 0x21, 'T', 'h',
    'i',  's',  ' ',  'p',  'r',  'o',  'g',  'r',  'a',  'm',  ' ',  'c',  'a',  'n',  'n', 'o',
    't',  ' ',  'b',  'e',  ' ',  'r',  'u',  'n',  ' ',  'i',  'n',  ' ',  'D',  'O',  'S', ' ',
    'm',  'o',  'd',  'e',  '.',  0x0d, 0x0d, 0x0a, 0x24, 0,    0,    0,    0,    0,    0,   0};

// Gives the file zeroed private data with the default DOS message. For an image,
// pe_recognise_image later overwrites that message with the file's own 64 bytes.
bool pei_make_private_data(zorv *zfile) {
  auto *pe = static_cast<pe_tdata *>(zorv_zalloc(zfile, sizeof(pe_tdata)));
  if (pe == nullptr) return false;
  std::memcpy(pe->dos_message, pe_default_dos_stub, 64);
  pe->long_section_names = coff_backend(zfile)->long_section_names;
  zfile->tdata = pe;
  return true;
}

// Copies the header facts into new private data. With a null opt, as ilf_build passes, the
// optional header stays all zero. ilf_build also passes a header with no symbols and sets the
// symbol count itself once the symbols exist.
pe_tdata *pei_mkobject_hook(zorv *zfile, const internal_filehdr *fhdr, const pe_opthdr *opt) {
  if (!pei_make_private_data(zfile)) return nullptr;
  pe_tdata *pe = pe_data(zfile);
  pe->sym_filepos = file_ptr(fhdr->symptr);
  pe->raw_syment_count = fhdr->nsyms;
  pe->timestamp = fhdr->timdat;
  pe->real_flags = fhdr->flags;
  if (fhdr->flags & PE_F_DLL) pe->dll = 1;
  if (opt != nullptr) pe->pe_opthdr = *opt;
  return pe;
}

// ---------------------------------------------------------------------------
// Import Library Format members

namespace {

// The fullest member, a function imported by name, needs seven symbols: four for its sections,
// then "__imp_NAME", NAME and the descriptor symbol.
constexpr unsigned ilf_max_syms = 8;
// At most three are used: one each for .idata$4, .idata$5 and .text.
constexpr unsigned ilf_max_relocs = 8;
// At most four are made: .idata$4, .idata$5, .idata$6 and .text.
constexpr unsigned ilf_max_sections = 6;

// Working state of one build. The external symbols, strings and section contents lie in the buffer
// at data; the other tables are separate allocations. Each *_ptr field is the next free place in
// its table, while reltab and int_reltab themselves move forward as sections claim their
// relocations.
struct ilf_vars {
  zorv *zfile;
  zorv_byte *data;
  size_t data_size;
  coff_symbol_type *sym_cache;
  coff_symbol_type *sym_ptr;
  uint32_t *sym_index;
  combined_entry_type *native_syms;
  combined_entry_type *native_ptr;
  asymbol **sym_table;
  zorv_byte *esym_table;
  zorv_byte *esym_ptr;
  arelent *reltab;
  internal_reloc *int_reltab;
  char *string_table;
  char *string_ptr;
  char *end_string_ptr;
  zorv_byte *contents; // running pointer into the section contents region
  zorv_byte *end;
  unsigned relcount;
  unsigned sym_count;
  unsigned sec_count;
  // Set by a failed bounds or count check and not cleared again, so ilf_build can test it once
  // after several calls.
  bool overflow;
  // Per-section: symbol index of the section symbol.
  asection *secs[ilf_max_sections];
  unsigned sec_sym_index[ilf_max_sections];
};

// Checks that n bytes at p lie inside the buffer. Ending exactly at v.end is allowed. A failure
// also marks the whole build as failed through overflow.
bool guard(ilf_vars &v, const void *p, size_t n) {
  auto *b = static_cast<const zorv_byte *>(p);
  if (b < v.data || b + n > v.end) {
    ZORV_ASSERT_FAIL();
    v.overflow = true;
    return false;
  }
  return true;
}

// Appends one symbol in three forms: the external record, the native entry and the library's own
// symbol. A null sec makes it undefined. The return value is its index, but failure returns 0,
// which is also the index of the first symbol, so callers must rely on v.overflow to tell them
// apart.
unsigned add_symbol(ilf_vars &v, const char *prefix, const char *name, asection *sec,
                    flagword extra) {
  if (v.sym_count >= ilf_max_syms) {
    ZORV_ASSERT_FAIL();
    v.overflow = true;
    return 0;
  }
  size_t plen = std::strlen(prefix), nlen = std::strlen(name);
  if (v.string_ptr + plen + nlen + 1 > v.end_string_ptr) {
    ZORV_ASSERT_FAIL();
    v.overflow = true;
    return 0;
  }
  char *s = v.string_ptr;
  std::memcpy(s, prefix, plen);
  std::memcpy(s + plen, name, nlen);
  s[plen + nlen] = 0;
  v.string_ptr += plen + nlen + 1;

  bool local = (extra & SYM_LOCAL) != 0;
  zorv_byte *esym = v.esym_ptr;
  // The name is given as an offset from the start of the string table, counting its 4-byte length
  // field: ".idata$4" gets 4 and, being nine bytes with its null, puts ".idata$5" at 13. The first
  // four bytes of the record stay zero, which in COFF marks a name held in the string table.
  zorv_put_le32(uint64_t(s - v.string_table), esym + 4);
  zorv_put_le16(sec != nullptr ? uint16_t(sec->target_index) : 0, esym + 12);
  esym[16] = local ? C_STAT : C_EXT;

  combined_entry_type *native = v.native_ptr;
  native->is_sym = 1;
  native->u.syment.name = s;
  native->u.syment.scnum = sec != nullptr ? sec->target_index : 0;
  native->u.syment.sclass = local ? C_STAT : C_EXT;

  coff_symbol_type *sym = v.sym_ptr;
  sym->symbol.owner_file = v.zfile;
  sym->symbol.name = s;
  sym->symbol.section = sec != nullptr ? sec : zorv_und_section_ptr;
  // Section symbols are local only: a global one would make every member
  // define its import sections.
  sym->symbol.flags = local ? extra : SYM_GLOBAL | extra;
  sym->symbol.value = 0;
  sym->native = native;
  native->symbol = sym;

  // The tables advance together, so one index is valid in all of them. Relocations depend on this:
  // they use it both for the sym_table slot and for r_symndx.
  unsigned index = v.sym_count;
  v.sym_index[index] = index;
  v.sym_table[index] = &sym->symbol;
  ++v.sym_ptr;
  ++v.native_ptr;
  v.esym_ptr += pe_symesz;
  ++v.sym_count;
  return index;
}

// Makes a section whose contents are the next size bytes of the buffer, already zero, and gives it
// a local section symbol. The cursor moves on by the size rounded up to four, so a 10-byte section
// takes 12 bytes while its recorded size stays 10. target_index must be set before add_symbol,
// which copies it into the symbol records.
asection *add_section(ilf_vars &v, const char *name, size_t size, flagword extra) {
  if (v.sec_count >= ilf_max_sections) {
    ZORV_ASSERT_FAIL();
    v.overflow = true;
    return nullptr;
  }
  if (!guard(v, v.contents, size)) return nullptr;
  asection *sec = zorv_make_section_with_flags(
      v.zfile, name, SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_KEEP | SEC_IN_MEMORY | extra);
  if (sec == nullptr) return nullptr;
  sec->alignment_power = 2;
  sec->size = size;
  sec->contents = v.contents;
  sec->rawsize = size;
  // Sections are numbered from 1; 0 is the undefined section.
  sec->target_index = int32_t(v.sec_count + 1);
  // Keep contents word aligned.
  v.contents += (size + 3) & ~size_t(3);
  v.secs[v.sec_count] = sec;
  // Asked for now because save_relocs expects the section's COFF data to exist and treats its
  // absence as fatal.
  coff_section_tdata *cs = coff_section_data(v.zfile, sec);
  if (cs == nullptr) return nullptr;
  v.sec_sym_index[v.sec_count] = add_symbol(v, "", name, sec, SYM_LOCAL);
  ++v.sec_count;
  if (v.overflow) return nullptr;
  return sec;
}

// Adds a relocation to the current run, which belongs to no section until save_relocs is called.
// sym points at a slot of sym_table, not at the symbol itself, so that table must stay where it
// is.
void add_reloc(ilf_vars &v, zorv_vma address, zorv_reloc_code_real_type code, asymbol **sym,
               unsigned symindex) {
  if (v.relcount >= ilf_max_relocs) {
    ZORV_ASSERT_FAIL();
    v.overflow = true;
    return;
  }
  arelent *r = &v.reltab[v.relcount];
  r->address = address;
  r->addend = 0;
  r->howto = zorv_reloc_type_lookup(v.zfile, code);
  // A failed lookup leaves a null howto and type 0 without stopping the build. Its error is
  // cleared so that it isn't taken for the reason of a later failure.
  zorv_clear_error();
  r->sym_ptr_ptr = sym;
  internal_reloc *ir = &v.int_reltab[v.relcount];
  ir->r_vaddr = address;
  ir->r_symndx = symindex;
  ir->r_type = r->howto != nullptr ? uint16_t(r->howto->type) : 0;
  ++v.relcount;
}

// Hands the pending relocations to sec, then moves both table pointers past them and restarts the
// count. It must be called before relocations for another section are added, or they would all go
// to the same one.
void save_relocs(ilf_vars &v, asection *sec) {
  coff_section_tdata *cs = coff_section_data_if(sec);
  if (cs == nullptr) ZORV_FAIL();
  sec->relocation = v.reltab;
  sec->reloc_count = v.relcount;
  sec->flags |= SEC_RELOC;
  cs->relocs = v.int_reltab;
  cs->keep_relocs = true;
  v.reltab += v.relcount;
  v.int_reltab += v.relcount;
  v.relcount = 0;
}

// Cleanup returned by ilf_recognise. Freeing the buffer also removes the section contents,
// external symbols and string table, which are parts of it.
void ilf_release(zorv *zfile) {
  // The try that built the member is being undone: the in-memory file goes.
  if (zfile->flags & FILE_IN_MEMORY) {
    auto *bim = static_cast<zorv_in_memory *>(zfile->stream);
    if (bim != nullptr) {
      free(bim->buffer);
      free(bim);
    }
    zfile->stream = nullptr;
  }
}

// The header fields used after the signature and version. The time stamp is skipped.
struct ilf_header {
  uint16_t machine;
  uint32_t size_of_data;
  uint16_t ordinal;
  uint16_t types;
};

// Only chooses the message and error for a machine this target refuses: a listed one gives wrong
// format, any other a malformed archive.
bool is_known_foreign_machine(uint16_t m) {
  static constexpr uint16_t machines[] = {0x0000, 0x014c, 0x0162, 0x0166, 0x0168, 0x0184,
                                          0x01a2, 0x01a6, 0x01c0, 0x01c2, 0x0200, 0x0266,
                                          0x0284, 0x0366, 0x0466, 0x6264, 0x8664, 0xaa64};
  for (uint16_t k : machines)
    if (k == m) return true;
  return false;
}

// Builds the object of one member; false when the member is not usable.
bool ilf_build(zorv *zfile, const ilf_header &h, const char *symbol_name, const char *dll,
               const char *import_name) {
  // Bits 0-1 hold the import type and bits 2-4 the name type. A types value of 0x0004 therefore
  // means import type 0, a function, with name type 1, its name used unchanged.
  unsigned import_type = h.types & 3;
  unsigned name_type = (h.types >> 2) & 7;
  size_t sym_len = std::strlen(symbol_name), dll_len = std::strlen(dll),
         imp_len = std::strlen(import_name);
  // The variable part covers the names stored as strings; the constant leaves room for the symbol
  // records, the fixed prefixes and section names, and the section contents. The bounds checks
  // catch what still does not fit.
  size_t size = 2 * (sym_len + dll_len) + imp_len + 2457;

  ilf_vars v{};
  v.zfile = zfile;
  // Allocated apart from the file's other memory because it later becomes the in-memory file.
  // Until bim takes it over, each failing exit has to free it.
  v.data = static_cast<zorv_byte *>(zorv_zmalloc(size));
  if (v.data == nullptr) return false;
  std::memset(v.data, 0, size);
  v.data_size = size;
  v.end = v.data + size;
  v.sym_cache =
      static_cast<coff_symbol_type *>(zorv_zalloc(zfile, ilf_max_syms * sizeof(coff_symbol_type)));
  // This table and sym_table have one entry more than the symbol limit, so a zero or null entry
  // always follows the last symbol.
  v.sym_index = static_cast<uint32_t *>(zorv_zalloc(zfile, (ilf_max_syms + 1) * sizeof(uint32_t)));
  v.native_syms = static_cast<combined_entry_type *>(
      zorv_zalloc(zfile, ilf_max_syms * sizeof(combined_entry_type)));
  v.sym_table = static_cast<asymbol **>(zorv_zalloc(zfile, (ilf_max_syms + 1) * sizeof(asymbol *)));
  v.reltab = static_cast<arelent *>(zorv_zalloc(zfile, ilf_max_relocs * sizeof(arelent)));
  v.int_reltab =
      static_cast<internal_reloc *>(zorv_zalloc(zfile, ilf_max_relocs * sizeof(internal_reloc)));
  if (!v.sym_cache || !v.sym_index || !v.native_syms || !v.sym_table || !v.reltab ||
      !v.int_reltab) {
    free(v.data);
    return false;
  }
  v.sym_ptr = v.sym_cache;
  v.native_ptr = v.native_syms;
  // Buffer regions: external symbols, the string table, section contents.
  v.esym_table = v.data;
  v.esym_ptr = v.esym_table;
  v.string_table = reinterpret_cast<char *>(v.data + ilf_max_syms * pe_symesz);
  // The first four bytes are kept for the table's length, which is known only when all names are
  // in.
  v.string_ptr = v.string_table + 4;
  size_t strings_size = 2 * (sym_len + dll_len) + imp_len + 160;
  v.end_string_ptr = v.string_table + strings_size;
  v.contents = reinterpret_cast<zorv_byte *>(v.end_string_ptr);
  // Rounds the start up to a multiple of four from the buffer's start: offset 317 has remainder 1,
  // so 3 is added to give 320.
  v.contents += (4 - (uintptr_t(v.contents - v.data) & 3)) & 3;

  // The object's private data.
  internal_filehdr fh{};
  fh.magic = pe_machine_riscv64;
  fh.flags = 0x0104;
  if (pei_mkobject_hook(zfile, &fh, nullptr) == nullptr) {
    free(v.data);
    return false;
  }
  if (!zfile->target->set_arch_mach(zfile, zorv_arch_riscv, pe_mach_riscv64)) {
    free(v.data);
    return false;
  }

  bool ok = true;
  // The order of the sections matters: .idata$6, if made, must be the third, since its symbol is
  // looked up as sec_sym_index[2].
  asection *id4 = add_section(v, ".idata$4", 8, 0);
  asection *id5 = id4 ? add_section(v, ".idata$5", 8, 0) : nullptr;
  asection *id6 = nullptr;
  if (id4 == nullptr || id5 == nullptr) ok = false;

  // Import by ordinal needs no name entry and no relocations. Both 8-byte entries hold the ordinal
  // with the top bit set, so ordinal 5 is stored as 0x8000000000000005. Ordinal 0 is refused.
  if (ok && name_type == 0) {
    if (h.ordinal == 0)
      ok = false;
    else {
      zorv_put_le32(h.ordinal, id4->contents);
      zorv_put_le32(0x80000000u, id4->contents + 4);
      zorv_put_le32(h.ordinal, id5->contents);
      zorv_put_le32(0x80000000u, id5->contents + 4);
    }
  } else if (ok) {
    std::string name = import_name;
    // Name types 2 and 3 drop one leading '?' or '@', or a '_' when the target puts a leading
    // character on its symbols.
    if ((name_type == 2 || name_type == 3) && !name.empty() &&
        (name[0] == '?' || name[0] == '@' ||
         (name[0] == '_' && zfile->target->symbol_leading_char != 0)))
      name.erase(0, 1);
    // Type 3 also cuts at the next '@'. The prefix has to go first: "@Foo@8" becomes "Foo@8" and
    // then "Foo", while cutting first would leave nothing.
    if (name_type == 3) {
      size_t at = name.find('@');
      if (at != std::string::npos) name.resize(at);
    }
    // Room for the 2-byte hint, the name and its null. The edits above only shorten the name, so
    // imp_len is enough.
    id6 = add_section(v, ".idata$6", imp_len + 4, 0);
    if (id6 == nullptr)
      ok = false;
    else {
      // For an import by name the header's ordinal field serves as the hint.
      zorv_put_le16(h.ordinal, id6->contents);
      std::memcpy(id6->contents + 2, name.c_str(), name.size() + 1);
      unsigned id6_sym = v.sec_sym_index[2];
      // Both table entries start as zero and get the address of the hint/name entry through this
      // relocation against the .idata$6 section symbol. Each section needs its own copy.
      add_reloc(v, 0, ZORV_RELOC_RVA, &v.sym_table[id6_sym], id6_sym);
      save_relocs(v, id4);
      add_reloc(v, 0, ZORV_RELOC_RVA, &v.sym_table[id6_sym], id6_sym);
      save_relocs(v, id5);
    }
  }

  unsigned imp_sym = 0;
  // Names the import address entry itself, so it is defined in .idata$5. Import type 1, data, gets
  // this symbol and no plain NAME.
  if (ok) imp_sym = add_symbol(v, "__imp_", symbol_name, id5, 0);
  if (ok && import_type == 0) {
    asection *text = add_section(v, ".text", 4, SEC_CODE);
    if (text == nullptr)
      ok = false;
    else {
      zorv_put_le32(0x00100073, text->contents);
      // The stub refers to the import address entry through "__imp_NAME".
      add_reloc(v, 0, ZORV_RELOC_32, &v.sym_table[imp_sym], imp_sym);
      save_relocs(v, text);
      add_symbol(v, "", symbol_name, text, SYM_FUNCTION | SYM_NOT_AT_END);
    }
  } else if (ok && import_type == 2) {
    // Import type 2, a constant, makes NAME a second name for the address entry, with no stub.
    add_symbol(v, "", symbol_name, id5, 0);
  }
  if (ok) {
    // Only the last extension is dropped: "foo.bar.dll" gives "__IMPORT_DESCRIPTOR_foo.bar". The
    // symbol is left undefined, so linking this member also pulls in the one that defines the
    // DLL's import descriptor.
    std::string base = dll;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    add_symbol(v, "__IMPORT_DESCRIPTOR_", base.c_str(), nullptr, 0);
  }
  if (v.overflow) {
    // A guard failure fails the build rather than writing past the buffer.
    ok = false;
  }
  if (!ok) {
    free(v.data);
    return false;
  }
  // COFF counts the length field itself in the string table's length, so this is the offset just
  // past the last null.
  zorv_put_le32(uint64_t(v.string_ptr - v.string_table), v.string_table);

  pe_tdata *pe = pe_data(zfile);
  // From here the private data points at the finished tables, so symbols_read is set and no symbol
  // table is looked for in a file.
  pe->symbols = v.sym_cache;
  pe->symbol_count = v.sym_count;
  pe->raw_syments = v.native_syms;
  pe->raw_syment_count = v.sym_count;
  pe->conversion_table = v.sym_index;
  pe->external_syms = v.esym_table;
  pe->strings = v.string_table;
  pe->strings_len = uint64_t(v.string_ptr - v.string_table);
  // external_syms is the start of the buffer and strings lies within it. Neither may be freed by
  // itself; both go when the buffer does.
  pe->keep_syms = pe->keep_strings = pe->keep_raw = true;
  pe->symbols_read = true;
  pe->sym_filepos = 0;

  // The buffer becomes the member's file. A file of its own is closed
  // first (a member's stream is its archive's); should the recognition be
  // undone, the format check reopens it.
  if (zfile->iovec == &_zorv_cache_iovec && zfile->my_archive == nullptr) zorv_cache_close(zfile);
  auto *bim = static_cast<zorv_in_memory *>(zorv_malloc(sizeof(zorv_in_memory)));
  if (bim == nullptr) {
    free(v.data);
    return false;
  }
  // From here bim owns the buffer, and ilf_release frees both.
  bim->size = size;
  bim->buffer = v.data;
  zfile->iovec = &_zorv_memory_iovec;
  zfile->stream = bim;
  // Positions now count from the start of the buffer, not from the member's place in the archive.
  zfile->origin = 0;
  zfile->where = 0;
  // ilf_release tests FILE_IN_MEMORY before it frees anything.
  zfile->flags |= FILE_IN_MEMORY | FILE_HAS_SYMS;
  zfile->flags &= ~flagword(FILE_HAS_LINENO);
  zfile->symcount = v.sym_count;
  zfile->start_address = 0;
  return true;
}

// Handles a member whose first six bytes the caller has already read, so the file must be
// positioned at offset 6. Everything in the header and strings is checked here, because ilf_build
// takes its arguments as valid.
zorv_cleanup ilf_recognise(zorv *zfile) {
  zorv_byte rest[14];
  if (zorv_read(rest, 14, zfile) != 14) {
    if (zorv_get_error() != zorv_error_system_call) zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  ilf_header h;
  // Offsets in rest are six less than in the header: the data size at rest + 6 is at header offset
  // 12. Bytes 2 to 5, the time stamp, are not used.
  h.machine = uint16_t(zorv_get_le16(rest + 0));
  h.size_of_data = uint32_t(zorv_get_le32(rest + 6));
  h.ordinal = uint16_t(zorv_get_le16(rest + 10));
  h.types = uint16_t(zorv_get_le16(rest + 12));
  if (h.machine != pe_machine_riscv64) {
    if (is_known_foreign_machine(h.machine)) {
      _zorv_error_handler(
          "%pB: recognised but unhandled machine type (0x%x) in Import Library Format archive",
          zfile, unsigned(h.machine));
      zorv_set_error(zorv_error_wrong_format);
    } else {
      _zorv_error_handler("%pB: unrecognised machine type (0x%x) in Import Library Format archive",
                          zfile, unsigned(h.machine));
      zorv_set_error(zorv_error_malformed_archive);
    }
    return nullptr;
  }
  // Must be refused before the string checks, which use size_of_data - 1.
  if (h.size_of_data == 0) {
    _zorv_error_handler("%pB: size field is zero in Import Library Format header", zfile);
    zorv_set_error(zorv_error_malformed_archive);
    return nullptr;
  }
  // The strings must fit in the member after its 20-byte header.
  ufile_ptr fsize = zorv_get_file_size(zfile);
  // A file size of 0 skips this test and leaves a short member to the read below. Testing fsize <
  // 20 first keeps fsize - 20 from wrapping round.
  if (fsize != 0 && (fsize < 20 || h.size_of_data > fsize - 20)) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  auto *block = static_cast<char *>(zorv_alloc(zfile, h.size_of_data));
  if (block == nullptr) return nullptr;
  if (zorv_read(block, h.size_of_data, zfile) != h.size_of_data) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  // The last byte must be null, which bounds every later strlen in the block. The symbol's null
  // must also come before that byte, so that a DLL string follows. "foo", null, "bar.dll", null is
  // 12 bytes with symlen 3 and the DLL name at 4; "foo" and its null alone, 4 bytes, is refused
  // since 3 + 1 >= 4.
  size_t symlen = strnlen(block, h.size_of_data - 1);
  if (block[h.size_of_data - 1] != 0 || symlen + 1 >= h.size_of_data) {
    _zorv_error_handler("%pB: string not null terminated in ILF object file", zfile);
    zorv_set_error(zorv_error_malformed_archive);
    return nullptr;
  }
  const char *symbol_name = block;
  const char *dll = block + symlen + 1;
  unsigned import_type = h.types & 3;
  unsigned name_type = (h.types >> 2) & 7;
  if (import_type == 3) {
    _zorv_error_handler("%pB: unrecognized import type; %x", zfile, import_type);
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  const char *import_name = symbol_name;
  // Name type 4 takes the import name from a third string. In the 12-byte example it would start
  // at 3 + 1 + 7 + 1 = 12, past the end, so it counts as missing; an empty third string does too.
  if (name_type == 4) {
    size_t dll_len = std::strlen(dll);
    size_t at = symlen + 1 + dll_len + 1;
    if (at >= h.size_of_data || block[at] == 0) {
      _zorv_error_handler("%pB: missing import name for IMPORT_NAME_EXPORTAS for %s", zfile,
                          symbol_name);
      zorv_set_error(zorv_error_wrong_format);
      return nullptr;
    }
    import_name = block + at;
  } else if (name_type > 4) {
    _zorv_error_handler("%pB: unrecognized import name type; %x", zfile, name_type);
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  if (!ilf_build(zfile, h, symbol_name, dll, import_name)) {
    // ilf_build can fail without setting an error, for example on ordinal 0. Callers still need a
    // reason, so wrong format is supplied.
    if (zorv_get_error() == zorv_error_none) zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  return ilf_release;
}

} // namespace

// ---------------------------------------------------------------------------
// Recognition

zorv_cleanup pe_recognise_image(zorv *zfile) {
  // The format check keeps what was there; this try starts with no data.
  zfile->tdata = nullptr;
  zorv_byte first[6];
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return nullptr;
  if (zorv_read(first, 6, zfile) != 6) {
    if (zorv_get_error() != zorv_error_system_call) zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  // Bytes 0, 0, 0xff, 0xff and a zero version mark an import-library member. With another version
  // the file goes on to the DOS header test.
  if (zorv_get_le32(first) == 0xffff0000u && zorv_get_le16(first + 4) == 0)
    return ilf_recognise(zfile);

  zorv_byte dos[pe_dos_size];
  // Starts again from offset 0, since the signature test has used up the first six bytes.
  if (zorv_seek(zfile, 0, SEEK_SET) != 0 || zorv_read(dos, pe_dos_size, zfile) != pe_dos_size) {
    if (zorv_get_error() != zorv_error_system_call) zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  if (zorv_get_le16(dos) != pe_dos_magic) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  // The DOS header's field at offset 60 gives the position of the PE header. The 24 bytes read
  // there are the 4-byte signature and the 20-byte COFF file header.
  uint64_t lfanew = zorv_get_le32(dos + 60);
  zorv_byte hdr[24];
  if (zorv_seek(zfile, file_ptr(lfanew), SEEK_SET) != 0 || zorv_read(hdr, 24, zfile) != 24) {
    if (zorv_get_error() != zorv_error_system_call) zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  if (zorv_get_le32(hdr) != pe_magic) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  const zorv_byte *f = hdr + 4;
  internal_filehdr fh{};
  coff_swap_file_header_in(f, &fh);
  // A symbol count without a table position can't be used, so the file is treated as having no
  // symbols instead of being refused.
  if (fh.nsyms != 0 && fh.symptr == 0) {
    fh.nsyms = 0;
    fh.flags |= PE_F_LSYMS;
  }
  if (!coff_backend(zfile)->bad_format_hook(&fh) || fh.opthdr > pe_aouthsz) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }

  // Without an optional header this stays zero, and coff_accept_headers is told so by its last
  // argument.
  pe_opthdr opt{};
  if (fh.opthdr != 0) {
    if (!pei_read_optional_header(zfile, fh.opthdr, &opt)) return nullptr;
    if (opt.magic != pe_opt_magic) {
      zorv_set_error(zorv_error_wrong_format);
      return nullptr;
    }
    // An alignment must be a power of two below 0x80000000. Otherwise the lowest set bit is used:
    // 0x3000 becomes 0x1000, and 0x80000000 itself becomes 0x40000000. Zero passes unchanged.
    uint64_t sa = opt.section_alignment;
    if ((sa & (sa - 1)) != 0 || (sa & 0x80000000u)) {
      _zorv_error_handler("%pB: adjusting invalid SectionAlignment", zfile);
      uint64_t low = sa & -sa;
      sa = low == 0x80000000u ? 0x40000000u : low;
      opt.section_alignment = sa;
    }
    // Checked after the section alignment because it may not exceed the corrected value. 0x600
    // becomes 0x200; 0x2000 with a section alignment of 0x1000 becomes 0x1000.
    uint64_t fa = opt.file_alignment;
    if ((fa & (fa - 1)) != 0 || fa > sa) {
      _zorv_error_handler("%pB: adjusting invalid FileAlignment", zfile);
      uint64_t low = fa & -fa;
      opt.file_alignment = low < sa ? low : sa;
    }
    if (opt.number_of_rva_and_sizes > pe_num_dirs)
      _zorv_error_handler("%pB: invalid NumberOfRvaAndSizes", zfile);
  }
  if (!coff_accept_headers(zfile, fh.nscns, &fh, &opt, fh.opthdr != 0)) {
    // tdata was cleared on entry, so a value here was set during this attempt and has to be
    // released.
    if (zfile->tdata != nullptr) coff_release_raw(zfile);
    // A missing reason or a system error is reported as wrong format; a more specific error is
    // kept.
    if (zorv_get_error() == zorv_error_none || zorv_get_error() == zorv_error_system_call)
      zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  // Replaces the default message, so it has to come after the headers are accepted, when the
  // private data exists.
  std::memcpy(pe_data(zfile)->dos_message, dos + 64, 64);
  pei_find_build_id(zfile);
  // Should the format check undo this recognition, the tables read into
  // the heap go with it.
  return coff_release_raw;
}
