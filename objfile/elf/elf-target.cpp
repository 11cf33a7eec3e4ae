// The ELF target vectors' operations, the defaults of the ELF back-end
// records, and the generic ELF targets.
//
// The library asks every format the same questions through its target
// vector: how much room the symbol or relocation pointers of a file need,
// what they are, where an address comes from in the source, how big the
// headers before the first section are. For ELF the answers come from the
// class routines (ELF32 or ELF64, reached through the back-end record's
// class record) and from the file's ELF data; this module holds the
// contracts that sit between the two, and the checks that keep a hostile
// file from making the library allocate or read what is not there.
//
// It also resolves local symbols of edited sections for relocations: when
// mergeable sections are merged, stabs are compacted or .eh_frame is edited,
// an input offset no longer says where a byte lands, so the value of a
// section symbol plus addend must be translated. And it makes the synthetic
// "name@plt" symbols that let a disassembler or profiler name the PLT entry
// of each imported function, and handles secondary relocation sections
// (SHT_SECONDARY_RELOC), which some producers add beside a section's
// ordinary relocation section.
//
// The generic ELF targets read ELF files of machines this program has no
// back end for. They can take such a file's symbols into a link, but not
// its relocations: without a back end nothing knows how to apply them.
#include "objfile/elf/elf-target.h"

#include "objfile/core/linker.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elfcode.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

// Signed, so that the bounds below can be returned as a long whose -1 means failure.
constexpr long pointer_size = sizeof(void *);
// The visibility of a symbol, in the low bits of st_other.
constexpr unsigned stv_hidden = 2;
// More symbols than this cannot be described by a file.
constexpr uint64_t max_symbol_count = uint64_t(1) << 60;

const elf_class_info *class_of(const zorv *zfile) {
  return get_elf_backend_data(zfile)->s;
}

// Guards the casts made through elf_tdata and elf_record_of. The flavour alone is not enough: the
// back-end record and the per-file data must exist as well. A null file is simply not an ELF file,
// which lets callers pass a symbol's owner_file unchecked.
bool is_elf_file(const zorv *zfile) {
  return zfile != nullptr && zfile->target->flavour == zorv_target_elf_flavour &&
         zfile->target->backend_data != nullptr && zfile->tdata != nullptr;
}

bool is_exec_or_dynamic(const zorv *zfile) {
  return (zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes a pointer array for n symbols (the null symbol's slot holds the
// closing NULL) may take, checked against what the file can describe.
long symbol_pointer_bytes(zorv *zfile, uint64_t n) {
  // The limit keeps the product below inside a long: with 8-byte pointers, fewer than 2^60 entries
  // take fewer than 2^63 bytes. Ten table entries give 80 bytes, enough for nine real symbols and
  // the closing NULL, since the null symbol is not handed out. An empty table still needs one
  // pointer for the NULL.
  if (n >= max_symbol_count) {
    zorv_set_error(zorv_error_file_too_big);
    return -1;
  }
  if (n == 0) return pointer_size;
  uint64_t bytes = n * pointer_size;
  if (zfile->direction == read_direction) {
    // Every symbol takes more room in the file than its pointer.
    ufile_ptr filesize = zorv_get_file_size(zfile);
    // A size of zero is taken as unknown and skips the test. Otherwise a header that claims more
    // symbols than the file could hold is refused here, before the caller allocates an array of
    // the claimed size.
    if (filesize != 0 && filesize < bytes) {
      zorv_set_error(zorv_error_file_truncated);
      return -1;
    }
  }
  return long(bytes);
}

// A section holding dynamic relocations: SHT_REL or SHT_RELA linked to
// .dynsym, and not compressed.
bool is_dynamic_reloc_section(const elf_object_data *tdata, const asection *sec) {
  // The upper bound and the canonicalizer of dynamic relocations both choose sections by this
  // test. They must go on sharing it, or the second could write more pointers than the first made
  // room for.
  const elf_section_data *data = elf_section_data_of(sec);
  if (data == nullptr) return false;
  const Elf_Internal_Shdr &hdr = data->this_hdr;
  return hdr.sh_link == tdata->dynsymtab_section &&
         (hdr.sh_type == SHT_REL || hdr.sh_type == SHT_RELA) &&
         (hdr.sh_flags & SHF_COMPRESSED) == 0;
}

uint64_t dynamic_reloc_count(const asection *sec) {
  const Elf_Internal_Shdr &hdr = elf_section_data_of(sec)->this_hdr;
  // An entry size of zero comes straight from the file's header and would divide by zero, so it
  // counts as no entries. A partial entry at the end is dropped: 100 bytes of 24-byte entries give
  // 4.
  if (hdr.sh_entsize == 0) return 0;
  // The reader read the header's entries; never more than it read.
  uint64_t size = sec->size < hdr.sh_size ? sec->size : hdr.sh_size;
  return size / hdr.sh_entsize;
}

bool is_ctf_section(const char *name) {
  // Reading name[4] is valid because the first four characters have just matched. ".ctf" and
  // ".ctf.x" pass, ".ctfx" does not.
  return strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
}

// The output address of the section's first byte. A section with no output section contributes
// only its output_offset.
zorv_vma output_base(const asection *sec) {
  zorv_vma base = sec->output_offset;
  if (sec->output_section != nullptr) base += sec->output_section->vma;
  return base;
}

// The ELF record of a symbol read from an ELF file, or NULL for a symbol the
// library made (a synthetic one, one of another format).
const elf_symbol *elf_record_of(const asymbol *sym) {
  // The synthetic flag must be tested as well as the owner. _zorv_elf_get_synthetic_symtab copies
  // plain asymbol records out of ELF symbols, owner_file included, so such a copy looks like an
  // ELF symbol but has no ELF fields behind it. The cast relies on the asymbol being at the start
  // of elf_symbol, as _zorv_elf_make_empty_symbol also does.
  if ((sym->flags & SYM_SYNTHETIC) != 0 || !is_elf_file(sym->owner_file)) return nullptr;
  return reinterpret_cast<const elf_symbol *>(sym);
}

// Symbols without an ELF record count as untyped, so in a tie in _zorv_elf_find_function they rank
// below symbols with a real type.
unsigned elf_type_of(const asymbol *sym) {
  const elf_symbol *e = elf_record_of(sym);
  return e != nullptr ? ELF_ST_TYPE(e->internal_elf_sym.st_info) : STT_NOTYPE;
}

} // namespace

// ---------------------------------------------------------------------------
// Symbols

long _zorv_elf_symtab_upper_bound(zorv *zfile) {
  // The count includes the null symbol at index 0, whose slot pays for the closing NULL. Nothing
  // is read from the table here, only its header is used.
  const elf_object_data *tdata = elf_tdata(zfile);
  return symbol_pointer_bytes(zfile, tdata->symtab_hdr.sh_size / class_of(zfile)->sizeof_sym);
}

long _zorv_elf_canonicalize_symtab(zorv *zfile, asymbol **symbols) {
  long count = class_of(zfile)->slurp_symbol_table(zfile, symbols, false);
  if (count < 0) return count;
  if (uint64_t(count) > UINT32_MAX) {
    zorv_set_error(zorv_error_file_too_big);
    return -1;
  }
  // Set only after a successful read, because _zorv_elf_slurp_secondary_relocs later uses this
  // count as the limit for symbol indexes. Until the table has been canonicalized, that limit does
  // not describe the caller's array.
  zfile->symcount = uint32_t(count);
  return count;
}

long _zorv_elf_dynamic_symtab_upper_bound(zorv *zfile) {
  const elf_object_data *tdata = elf_tdata(zfile);
  uint64_t n;
  // The section header wins when there is one; the count from the dynamic segment serves only
  // files without a .dynsym section. With neither, the answer is an error rather than zero, so the
  // caller can tell a file without dynamic symbols from one whose table is empty.
  if (tdata->dynsymtab_section != 0) {
    n = tdata->dynsymtab_hdr.sh_size / class_of(zfile)->sizeof_sym;
  } else if (tdata->dt_symtab_count != 0) {
    // Symbols rebuilt from the dynamic segment of a file without sections.
    n = tdata->dt_symtab_count;
  } else {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  return symbol_pointer_bytes(zfile, n);
}

long _zorv_elf_canonicalize_dynamic_symtab(zorv *zfile, asymbol **symbols) {
  long count = class_of(zfile)->slurp_symbol_table(zfile, symbols, true);
  if (count < 0) return count;
  if (uint64_t(count) > UINT32_MAX) {
    zorv_set_error(zorv_error_file_too_big);
    return -1;
  }
  // The dynamic counterpart of symcount, kept apart because the two tables number their symbols
  // independently.
  zfile->dynsymcount = uint32_t(count);
  return count;
}

asymbol *_zorv_elf_make_empty_symbol(zorv *zfile) {
  // The whole elf_symbol is allocated although only its asymbol part is returned, since
  // elf_record_of casts back to the full record. It comes zeroed, so the ELF type and size start
  // as "no type" and 0.
  auto *sym = static_cast<elf_symbol *>(zorv_zalloc(zfile, sizeof(elf_symbol)));
  if (sym == nullptr) return nullptr;
  sym->symbol.owner_file = zfile;
  return &sym->symbol;
}

void _zorv_elf_get_symbol_info(zorv *, asymbol *symbol, struct zorv_symbol_info *info) {
  zorv_symbol_info(symbol, info);
}

bool _zorv_elf_is_local_label_name(zorv *, const char *name) {
  // Compilers' local labels: ".L...", "..." and "_.L_...".
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (name[0] == '_' && name[1] == '.' && name[2] == 'L' && name[3] == '_') return true;

  // The assembler's own labels: 'L', the label's number, and a marker byte
  // (0x01 for a numbered "1:" label, 0x02 for a dollar label) followed by
  // the instance number. A plain "L12" is an ordinary name.
  if (name[0] != 'L' || !is_digit(name[1])) return false;
  // Accepts 'L', one digit and 0x01 whatever follows; the loop below is stricter and wants only
  // digits and marker bytes.
  if (name[2] == '\x01') return true;
  bool marker = false;
  // The scan starts after the first digit. "L12", 0x02, "3" passes because a marker is found among
  // digits, "L12" ends with no marker and fails, and "L1x" fails at the 'x'.
  for (const char *p = name + 2; *p != '\0'; ++p) {
    if (*p == '\x01' || *p == '\x02')
      marker = true;
    else if (!is_digit(*p))
      return false;
  }
  return marker;
}

alent *_zorv_elf_get_lineno(zorv *, asymbol *) {
  ZORV_FAIL();
}

// ---------------------------------------------------------------------------
// Relocations

long _zorv_elf_reloc_upper_bound(zorv *zfile, asection *sec) {
  if ((sec->flags & SEC_RELOC) != 0 && zfile->direction == read_direction) {
    ufile_ptr filesize = zorv_get_file_size(zfile);
    const elf_section_data *data = elf_section_data_of(sec);
    // As the caller is about to allocate from reloc_count, the tables that count stands for are
    // first compared with the file. A section can have both a REL and a RELA table, so their sizes
    // are added, and a sum that wraps is treated like one that is too large.
    if (filesize != 0 && data != nullptr) {
      uint64_t total = 0;
      bool overflow = false;
      if (data->rel.hdr != nullptr)
        overflow |= __builtin_add_overflow(total, data->rel.hdr->sh_size, &total);
      if (data->rela.hdr != nullptr)
        overflow |= __builtin_add_overflow(total, data->rela.hdr->sh_size, &total);
      if (overflow || total > filesize) {
        zorv_set_error(zorv_error_file_truncated);
        return -1;
      }
    }
  }
  // Widened before adding one, so the largest 32-bit count cannot wrap to zero. Three relocations
  // need four pointers, the last for the closing NULL.
  return long((uint64_t(sec->reloc_count) + 1) * pointer_size);
}

long _zorv_elf_canonicalize_reloc(zorv *zfile, asection *sec, arelent **relocs, asymbol **symbols) {
  if (!class_of(zfile)->slurp_reloc_table(zfile, sec, symbols, false)) return -1;
  // The pointers stored below refer to the section's own relocation array, so they are valid only
  // as long as that array and the caller must not free them one by one. A section with no array
  // yields just the closing NULL and a count of 0.
  uint32_t count = sec->relocation != nullptr ? sec->reloc_count : 0;
  for (uint32_t i = 0; i < count; ++i)
    relocs[i] = &sec->relocation[i];
  relocs[count] = nullptr;
  return long(count);
}

long _zorv_elf_dynamic_reloc_upper_bound(zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->dynsymtab_section == 0) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  // The byte total exists only for the comparison with the file size; the result is built from the
  // entry count. Both cover all the dynamic relocation sections together, because the caller gets
  // a single array for them.
  uint64_t total = 0;
  uint64_t count = 1; // the closing NULL
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if (!is_dynamic_reloc_section(tdata, sec)) continue;
    if (__builtin_add_overflow(total, sec->size, &total)) {
      zorv_set_error(zorv_error_file_truncated);
      return -1;
    }
    uint64_t entsize = elf_section_data_of(sec)->this_hdr.sh_entsize;
    if (entsize != 0) {
      count += sec->size / entsize;
      // Keeps the final multiplication by the pointer size within a long, as in
      // symbol_pointer_bytes.
      if (count >= max_symbol_count) {
        zorv_set_error(zorv_error_file_too_big);
        return -1;
      }
    }
  }
  if (zfile->direction == read_direction) {
    ufile_ptr filesize = zorv_get_file_size(zfile);
    if (filesize != 0 && total > filesize) {
      zorv_set_error(zorv_error_file_truncated);
      return -1;
    }
  }
  return long(count * pointer_size);
}

long _zorv_elf_canonicalize_dynamic_reloc(zorv *zfile, arelent **relocs, asymbol **symbols) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->dynsymtab_section == 0) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  const elf_class_info *s = class_of(zfile);
  long total = 0;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if (!is_dynamic_reloc_section(tdata, sec)) continue;
    // Here the section is itself a relocation table, not one that relocations apply to, and the
    // last argument says so. A failure returns at once and leaves the caller's array partly filled
    // without its closing NULL, so the array must not be used after -1.
    if (!s->slurp_reloc_table(zfile, sec, symbols, true)) return -1;
    if (sec->relocation == nullptr) continue;
    // Counted from the table's size rather than from reloc_count. The count cannot exceed what
    // _zorv_elf_dynamic_reloc_upper_bound allowed for the section, which divides the full section
    // size by the same entry size.
    uint64_t count = dynamic_reloc_count(sec);
    for (uint64_t i = 0; i < count; ++i)
      relocs[total++] = &sec->relocation[i];
  }
  relocs[total] = nullptr;
  return total;
}

// ---------------------------------------------------------------------------
// Architecture, line numbers, headers, contents, cleanup

bool _zorv_elf_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach) {
  // Unknown on either side is let through: a back end with no architecture of its own accepts the
  // one asked for, and a request for the unknown architecture is passed on by any back end.
  zorv_architecture own = zorv_architecture(get_elf_backend_data(zfile)->arch);
  // A back end for one architecture takes no other.
  if (arch != zorv_arch_unknown && own != zorv_arch_unknown && arch != own) return false;
  return zorv_default_set_arch_mach(zfile, arch, mach);
}

bool _zorv_elf_find_nearest_line(zorv *zfile, asymbol **symbols, asection *sec, zorv_vma offset,
                                 const char **filename, const char **function, unsigned int *line,
                                 unsigned int *discriminator) {
  return _zorv_elf_find_nearest_line_with_alt(zfile, nullptr, symbols, sec, offset, filename,
                                              function, line, discriminator);
}

bool _zorv_elf_find_nearest_line_with_alt(zorv *zfile, const char *alt_filename, asymbol **symbols,
                                          asection *sec, zorv_vma offset, const char **filename,
                                          const char **function, unsigned int *line,
                                          unsigned int *discriminator) {
  elf_object_data *tdata = elf_tdata(zfile);
  // Cleared at the start because neither the DWARF 1 nor the stabs lookup is given the
  // discriminator, and the caller should not see a stale value from an earlier call.
  if (discriminator != nullptr) *discriminator = 0;
  // The file's tables describe the section as read, before relaxation cut
  // bytes out of it.
  offset = _zorv_elf_offset_as_read(sec, offset);

  // The best source first: DWARF 2 to 5, then DWARF 1, then stabs.
  if (_zorv_dwarf2_find_nearest_line_with_alt(zfile, alt_filename, symbols, nullptr, sec, offset,
                                              filename, function, line, discriminator,
                                              dwarf_debug_sections, &tdata->dwarf2_info) != 0)
    return true;

  if (_zorv_dwarf1_find_nearest_line(zfile, symbols, sec, offset, filename, function, line)) {
    // DWARF 1 may know the line but not the function, in which case the symbol table supplies the
    // name. The file name is requested from it only when DWARF 1 gave none; passing null otherwise
    // keeps the better name from being overwritten.
    if (*function == nullptr)
      _zorv_elf_find_function(zfile, symbols, sec, offset,
                              *filename != nullptr ? nullptr : filename, function);
    return true;
  }

  // Two results are kept apart here: the return value says whether the stabs could be processed,
  // and this flag says whether they matched. Only the first ends the search with false; a plain
  // miss goes on to the symbol table.
  bool found = false;
  if (!_zorv_stab_find_nearest_line(zfile, symbols, sec, offset, &found, filename, function, line,
                                    &tdata->line_info))
    return false;
  // A match that gives neither a function nor a line tells the caller nothing, so it is treated as
  // a miss.
  if (found && (*function != nullptr || *line != 0)) return true;

  // Without line information the symbol table still names the function.
  if (symbols == nullptr) return false;
  if (_zorv_elf_find_function(zfile, symbols, sec, offset, filename, function) == nullptr)
    return false;
  *line = 0;
  return true;
}

bool _zorv_elf_find_line(zorv *zfile, asymbol **symbols, asymbol *symbol, const char **filename,
                         unsigned int *line) {
  // This looks up where a symbol is declared, not what an address belongs to. The symbol is
  // therefore passed in place of a section and offset, and no function name is requested. The
  // DWARF state is the one shared with the nearest-line lookup.
  return _zorv_dwarf2_find_nearest_line(zfile, symbols, symbol, nullptr, 0, filename, nullptr, line,
                                        nullptr, dwarf_debug_sections,
                                        &elf_tdata(zfile)->dwarf2_info) != 0;
}

bool _zorv_elf_find_inliner_info(zorv *zfile, const char **filename, const char **function,
                                 unsigned int *line) {
  // No address is passed. What links this call to a position in the program is the state in
  // dwarf2_info, which the nearest-line lookup is also given, so that lookup has to come first.
  return _zorv_dwarf2_find_inliner_info(zfile, filename, function, line,
                                        &elf_tdata(zfile)->dwarf2_info);
}

int _zorv_elf_sizeof_headers(zorv *zfile, zorv_link_info *info) {
  const elf_class_info *s = class_of(zfile);
  uint64_t size = s->sizeof_ehdr;
  // A relocatable link produces no program headers, so only the ELF header counts. A null info is
  // treated as a final link. For ELF64 with three segments the result is 64 + 3 * 56 = 232 bytes.
  if (info == nullptr || !zorv_link_relocatable(info)) {
    elf_object_data *tdata = elf_tdata(zfile);
    elf_output_data *output = tdata->output_part;
    // All ones marks a size not yet decided; zero cannot, as it is a valid size. A file without
    // output data has nowhere to keep the answer and works it out on each call.
    uint64_t phdr_size = output != nullptr ? output->program_header_size : ~uint64_t(0);
    if (phdr_size == ~uint64_t(0)) {
      // Not decided yet: one header per segment when the map exists, else
      // the estimate; kept, so that the layout reserves the same room.
      if (output != nullptr && output->segment_map != nullptr)
        phdr_size = uint64_t(_zorv_elf_segment_map_count(output->segment_map)) * s->sizeof_phdr;
      else
        phdr_size = _zorv_elf_get_program_header_size(zfile, info);
      if (output != nullptr) output->program_header_size = phdr_size;
    }
    size += phdr_size;
  }
  return size > uint64_t(INT32_MAX) ? INT32_MAX : int(size);
}

bool _zorv_elf_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                                    zorv_size_type count) {
  // The first write fixes the layout, because until then no section has its place in the file.
  // This happens before the test for an empty write, so even a write of zero bytes settles the
  // layout, and changes to section sizes after it come too late.
  if (!zfile->output_begun && !_zorv_elf_compute_file_layout(zfile, nullptr)) return false;
  if (count == 0) return true;

  elf_section_data *esd = elf_section_data_of(sec);
  if (esd == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  Elf_Internal_Shdr *hdr = &esd->this_hdr;
  // An offset of -1 marks a section that the layout has not placed. Every other section is written
  // straight to the file.
  if (hdr->sh_offset != -1)
    return _zorv_generic_set_section_contents(zfile, sec, data, offset, count);

  // A section placed only once its size is known (compressed debugging
  // sections): its bytes are collected in memory until then.
  if (is_ctf_section(sec->name)) return true; // the CTF writer supplies them later
  uint64_t end;
  // Each condition protects the copy below: a negative offset, a sum that wraps, a sum too large
  // for the signed comparison, and an end beyond the section. With sh_size 100, writing 4 bytes at
  // 96 ends at 100 and passes, while 5 bytes are refused.
  if (offset < 0 || __builtin_add_overflow(uint64_t(offset), count, &end) || int64_t(end) < 0 ||
      int64_t(end) > int64_t(hdr->sh_size)) {
    _zorv_error_handler("%pB:%pA: error: attempting to write over the end of the section", zfile,
                        sec);
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // The buffer is not created here. It must already exist, with room for sh_size bytes, when the
  // first piece of the section arrives.
  if (hdr->contents == nullptr) {
    _zorv_error_handler("%pB:%pA: error: attempting to write section into an empty buffer", zfile,
                        sec);
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  memcpy(hdr->contents + offset, data, count);
  return true;
}

bool _zorv_elf_free_cached_info(zorv *zfile) {
  zorv_format format = zorv_get_format(zfile);
  if ((format == zorv_object || format == zorv_core) && is_elf_file(zfile)) {
    // These blocks are reached only through the ELF data, so they are released before the generic
    // cleanup at the end. The pointers freed directly here are cleared afterwards, so a second
    // call finds nothing left to free.
    elf_object_data *tdata = elf_tdata(zfile);
    if (tdata->output_part != nullptr && tdata->output_part->shstrtab != nullptr) {
      _zorv_elf_strtab_free(tdata->output_part->shstrtab);
      tdata->output_part->shstrtab = nullptr;
    }
    _zorv_dwarf2_cleanup_debug_info(zfile, &tdata->dwarf2_info);
    _zorv_dwarf1_cleanup(zfile, &tdata->dwarf1_info);
    if (tdata->line_info != nullptr) {
      _zorv_stab_cleanup(zfile, tdata->line_info);
      tdata->line_info = nullptr;
    }
    // The symbol table's cached contents (the symbols the linker keeps of an
    // input, the table written for an output) are a heap block of the file.
    free(tdata->symtab_hdr.contents);
    tdata->symtab_hdr.contents = nullptr;
    // The linker's per-file sorted symbols, when a link stopped before the
    // final link released them.
    free(tdata->symbol_cache);
    tdata->symbol_cache = nullptr;
  }
  return _zorv_free_cached_info(zfile);
}

// ---------------------------------------------------------------------------
// Synthetic PLT symbols

long _zorv_elf_get_synthetic_symtab(zorv *zfile, long, asymbol **, long dynsymcount,
                                    asymbol **dynsyms, asymbol **ret) {
  *ret = nullptr;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  // The result has three forms: 0 with a null *ret when there is nothing to name, -1 on failure,
  // and otherwise a count with one block that the caller frees as a whole. A back end without
  // plt_symbol_value cannot say where its PLT entries are, so it gets no symbols.
  if (!is_exec_or_dynamic(zfile) || dynsymcount <= 0 || bed->plt_symbol_value == nullptr) return 0;

  const char *relplt_name = bed->rel_plt_name;
  if (relplt_name == nullptr) relplt_name = bed->rela_plts_and_copies_p ? ".rela.plt" : ".rel.plt";
  asection *relplt = zorv_get_section_by_name(zfile, relplt_name);
  if (relplt == nullptr) return 0;
  const Elf_Internal_Shdr &hdr = elf_section_data_of(relplt)->this_hdr;
  // The symbol indexes in the table are meaningful against dynsyms only if the section is linked
  // to .dynsym, so a section that merely has the right name is not used.
  if (hdr.sh_link != elf_tdata(zfile)->dynsymtab_section ||
      (hdr.sh_type != SHT_REL && hdr.sh_type != SHT_RELA))
    return 0;
  asection *plt = zorv_get_section_by_name(zfile, ".plt");
  if (plt == nullptr) return 0;

  const elf_class_info *s = bed->s;
  // The relocations read here refer to their symbols through the dynsyms array, which must
  // therefore stay in place for both passes below.
  if (!s->slurp_reloc_table(zfile, relplt, dynsyms, true)) return -1;

  if (hdr.sh_entsize == 0) {
    // Nothing to name; the caller still gets a block to free.
    *ret = static_cast<asymbol *>(zorv_malloc(0));
    return *ret == nullptr ? -1 : 0;
  }
  // One relocation was read per entry; each PLT entry takes the class's
  // number of relocations per entry.
  uint64_t read = relplt->relocation != nullptr ? dynamic_reloc_count(relplt) : 0;
  uint64_t step = s->int_rels_per_ext_rel != 0 ? s->int_rels_per_ext_rel : 1;
  uint64_t count = read / step;

  // One block: the symbols, then their names.
  uint64_t addend_room = 3 + 8 + (s->elfclass == ELFCLASS64 ? 8 : 0); // "+0x" and the digits
  uint64_t size;
  if (__builtin_mul_overflow(count, uint64_t(sizeof(asymbol)), &size)) {
    zorv_set_error(zorv_error_file_too_big);
    return -1;
  }
  // The sizing pass counts every entry, including those the second pass skips, so the block can be
  // too large but not too small. On ELF64 "puts" with addend 0x10 reserves 4 + 5 + 19 = 28 bytes,
  // and "puts+0x10@plt" with its NUL uses 14. The sizeof of "@plt" already counts the NUL.
  for (uint64_t i = 0; i < count; ++i) {
    const arelent *p = &relplt->relocation[i * step];
    const char *name = (*p->sym_ptr_ptr)->name;
    uint64_t need = (name != nullptr ? strlen(name) : 0) + sizeof "@plt";
    if (p->addend != 0) need += addend_room;
    if (__builtin_add_overflow(size, need, &size)) {
      zorv_set_error(zorv_error_file_too_big);
      return -1;
    }
  }
  auto *block = static_cast<unsigned char *>(zorv_malloc(size));
  if (block == nullptr) return -1;

  auto *syms = reinterpret_cast<asymbol *>(block);
  // The names begin after room for all count symbols, not just those that are made, because how
  // many will be skipped is not known yet.
  char *names = reinterpret_cast<char *>(block + count * sizeof(asymbol));
  long made = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const arelent *p = &relplt->relocation[i * step];
    zorv_vma address = bed->plt_symbol_value(i, plt, p);
    // The back end answers all ones for a relocation that has no PLT entry. Since made advances
    // only for symbols really produced, the array has no gaps.
    if (address == zorv_vma(-1)) continue;

    asymbol *sym = &syms[made++];
    *sym = **p->sym_ptr_ptr;
    // The copy describes the imported symbol, but the new symbol is defined in .plt. It therefore
    // needs a binding of its own: what is not local becomes global. The synthetic flag is what
    // later stops elf_record_of from treating the copy as a full ELF symbol.
    if ((sym->flags & SYM_LOCAL) == 0) sym->flags |= SYM_GLOBAL;
    sym->flags |= SYM_SYNTHETIC;
    sym->section = plt;
    // Symbol values are relative to their section: an entry at 0x1030 in a .plt at 0x1020 gets the
    // value 0x10.
    sym->value = address - plt->vma;
    // This field was copied along with the rest and belongs to the original symbol's user, so it
    // is cleared.
    sym->udata.p = nullptr;
    sym->name = names;

    const char *name = (*p->sym_ptr_ptr)->name;
    size_t len = name != nullptr ? strlen(name) : 0;
    if (len != 0) memcpy(names, name, len);
    names += len;
    if (p->addend != 0) {
      char digits[17];
      zorv_format_vma(zfile, digits, p->addend);
      const char *d = digits;
      // Strips leading zeros but keeps the last digit, turning "0000000000000010" into "10". This
      // is why the room reserved for an addend is an upper limit.
      while (d[0] == '0' && d[1] != '\0')
        ++d;
      memcpy(names, "+0x", 3);
      names += 3;
      size_t n = strlen(d);
      memcpy(names, d, n);
      names += n;
    }
    memcpy(names, "@plt", sizeof "@plt");
    names += sizeof "@plt";
  }
  *ret = syms;
  return made;
}

// ---------------------------------------------------------------------------
// Back-end defaults

zorv_size_type _zorv_elf_symbol_function_extent(asymbol *symbol, asection *sec,
                                                zorv_vma *code_offset) {
  // Returning 0 means that the symbol cannot name code in this section, and *code_offset is then
  // left untouched; callers must check the size first.
  if ((symbol->flags &
       (SYM_SECTION | SYM_FILE | SYM_OBJECT | SYM_THREAD_LOCAL | SYM_RELC | SYM_SRELC)) != 0 ||
      symbol->section != sec)
    return 0;
  const elf_symbol *e = elf_record_of(symbol);
  if (e != nullptr && e->internal_elf_sym.st_size != 0) {
    *code_offset = symbol->value;
    return e->internal_elf_sym.st_size;
  }
  // A local label without a size covers nothing; other symbols their first byte.
  if (e != nullptr && (symbol->flags & SYM_LOCAL) != 0 &&
      ELF_ST_TYPE(e->internal_elf_sym.st_info) == STT_NOTYPE &&
      (e->internal_elf_sym.st_other & 3) == stv_hidden)
    return 0;
  *code_offset = symbol->value;
  // One byte is enough for _zorv_elf_find_function, which takes the nearest symbol at or below an
  // offset even when the offset lies beyond its size. Labels without a size can thus still name
  // the code after them.
  return 1;
}

bool _zorv_elf_slurp_secondary_relocs(zorv *zfile, asection *sec, asymbol **symbols, bool dynamic) {
  elf_section_data *esd = elf_section_data_of(sec);
  if (esd == nullptr || !esd->has_secondary_relocs) return true;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const elf_class_info *s = bed->s;
  // The limit comes from the matching canonicalize call, which must have run first. Without a
  // symbol array the limit is zero, so every relocation that names a symbol is reported as
  // invalid.
  uint64_t symcount = dynamic ? zfile->dynsymcount : zfile->symcount;
  if (symbols == nullptr) symcount = 0;
  // In executables and shared objects r_offset is an address, in relocatable files an offset
  // within the section. Subtracting the bias makes both section-relative: with vma 0x400000,
  // 0x400010 becomes 0x10. _zorv_elf_write_secondary_relocs adds it back.
  zorv_vma bias = is_exec_or_dynamic(zfile) ? sec->vma : 0;
  bool result = true;

  for (asection *relsec = zfile->sections; relsec != nullptr; relsec = relsec->next) {
    elf_section_data *rd = elf_section_data_of(relsec);
    if (rd == nullptr) continue;
    const Elf_Internal_Shdr &hdr = rd->this_hdr;
    // A secondary table names the section it applies to in sh_info. The entry size must be one of
    // the two that the class can decode; this also rules out a zero divisor below.
    if (hdr.sh_type != SHT_SECONDARY_RELOC || hdr.sh_info != esd->this_idx ||
        (hdr.sh_entsize != s->sizeof_rel && hdr.sh_entsize != s->sizeof_rela))
      continue;
    if (bed->rela_to_howto == nullptr) return false;

    ufile_ptr filesize = zorv_get_file_size(zfile);
    uint64_t end;
    if (hdr.sh_offset < 0 || __builtin_add_overflow(uint64_t(hdr.sh_offset), hdr.sh_size, &end) ||
        (filesize != 0 && end > filesize)) {
      zorv_set_error(zorv_error_file_truncated);
      // A bad table makes the whole call fail but does not stop it, so the remaining tables are
      // still loaded and their errors reported.
      result = false;
      continue;
    }
    uint64_t count = hdr.sh_size / hdr.sh_entsize;
    uint64_t bytes;
    if (__builtin_mul_overflow(count, uint64_t(sizeof(arelent)), &bytes)) {
      zorv_set_error(zorv_error_file_too_big);
      result = false;
      continue;
    }
    // The decoded relocations are allocated with the file because they outlive this call in
    // sec_info, while the raw bytes are a heap block freed after decoding. An empty table still
    // asks for one byte, so a null result always means failure.
    auto *relocs = static_cast<arelent *>(zorv_alloc(zfile, bytes != 0 ? bytes : 1));
    if (relocs == nullptr || zorv_seek(zfile, hdr.sh_offset, SEEK_SET) != 0) {
      result = false;
      continue;
    }
    auto *raw = static_cast<zorv_byte *>(_zorv_malloc_and_read(zfile, hdr.sh_size, hdr.sh_size));
    if (raw == nullptr && hdr.sh_size != 0) {
      result = false;
      continue;
    }

    bool rela = hdr.sh_entsize == s->sizeof_rela;
    for (uint64_t i = 0; i < count; ++i) {
      Elf_Internal_Rela r;
      const zorv_byte *ext = raw + i * hdr.sh_entsize;
      if (rela)
        s->swap_reloca_in(zfile, ext, &r);
      else
        s->swap_reloc_in(zfile, ext, &r);
      arelent *reloc = &relocs[i];
      reloc->address = r.r_offset - bias;
      uint64_t index = s->arch_size == 64 ? zorv_elf64_r_sym(r.r_info) : zorv_elf32_r_sym(r.r_info);
      if (index == 0) {
        reloc->sym_ptr_ptr = zorv_abs_section_ptr->symbol_ptr_ptr;
      } else if (index > symcount) {
        _zorv_error_handler("%pB(%pA): relocation %lu has invalid symbol index %lu", zfile, sec,
                            (unsigned long)i, (unsigned long)index);
        zorv_set_error(zorv_error_bad_value);
        reloc->sym_ptr_ptr = zorv_abs_section_ptr->symbol_ptr_ptr;
        result = false;
      } else {
        reloc->sym_ptr_ptr = &symbols[index - 1];
        // A relocation now depends on this symbol, so it is marked to be kept when symbols are
        // removed from an output.
        symbols[index - 1]->flags |= SYM_KEEP;
      }
      reloc->addend = zorv_vma(r.r_addend);
      // Cleared first, so that a converter which reports success without choosing a howto is
      // caught by the test on the next line.
      reloc->howto = nullptr;
      if (!bed->rela_to_howto(zfile, reloc, &r) || reloc->howto == nullptr) result = false;
    }
    free(raw);
    rd->sec_info = relocs;
  }
  return result;
}

bool _zorv_elf_copy_special_section_fields(const zorv *ifile, zorv *ofile,
                                           const Elf_Internal_Shdr *isection,
                                           Elf_Internal_Shdr *osection) {
  if (isection == nullptr) return false;
  if (isection->sh_type != SHT_SECONDARY_RELOC) return true;
  if (isection->owner_section == nullptr || osection == nullptr ||
      osection->owner_section == nullptr)
    return false;
  asection *isec = isection->owner_section;
  asection *osec = osection->owner_section;
  auto *in_file = const_cast<zorv *>(ifile);

  // The output section takes the relocations read from the input.
  elf_section_data *od = elf_section_data_of(osec);
  // The slot is about to receive the relocations, and overwriting something already there would
  // lose it.
  if (od->sec_info != nullptr) ZORV_FAIL();
  // Only the pointer is handed over. The array was allocated with the input file by
  // _zorv_elf_slurp_secondary_relocs, so the input must stay open until the output's relocations
  // have been written.
  od->sec_info = elf_section_data_of(isec)->sec_info;

  osection->sh_type = SHT_RELA;
  osection->sh_link = elf_tdata(ofile)->symtab_section;
  if (osection->sh_link == 0) {
    _zorv_error_handler("%pB(%pA): link section cannot be set because the output file does not "
                        "have a symbol table",
                        in_file, isec);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  // Section numbers differ between input and output, so sh_info is translated by way of the
  // sections themselves. If input section 5 goes to the output section numbered 3, the new value
  // is 3. This needs the output's section numbers to be assigned already.
  uint32_t info = isection->sh_info;
  if (info == 0 || info >= elf_tdata(ifile)->num_sections) {
    _zorv_error_handler("%pB(%pA): info section index is invalid", in_file, isec);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  asection *target = zorv_elf_index_to_section(in_file, info);
  if (target == nullptr || target->output_section == nullptr ||
      elf_section_data_of(target->output_section) == nullptr) {
    _zorv_error_handler("%pB(%pA): info section index cannot be set because the section is not "
                        "in the output",
                        in_file, isec);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  elf_section_data *td = elf_section_data_of(target->output_section);
  osection->sh_info = td->this_idx;
  td->has_secondary_relocs = true;
  return true;
}

bool _zorv_elf_write_secondary_relocs(zorv *output, asection *sec) {
  if (sec == nullptr) return false;
  elf_section_data *esd = elf_section_data_of(sec);
  if (esd == nullptr) return false;
  const elf_class_info *s = class_of(output);
  // The inverse of the bias in _zorv_elf_slurp_secondary_relocs: section offsets become addresses
  // again in executables and shared objects.
  zorv_vma bias = is_exec_or_dynamic(output) ? sec->vma : 0;
  bool result = true;

  for (asection *relsec = output->sections; relsec != nullptr; relsec = relsec->next) {
    elf_section_data *rd = elf_section_data_of(relsec);
    if (rd == nullptr) continue;
    Elf_Internal_Shdr &hdr = rd->this_hdr;
    if (hdr.sh_type != SHT_RELA || hdr.sh_info != esd->this_idx) continue;

    auto fail = [&](const char *text) {
      _zorv_error_handler(text, output, relsec);
      zorv_set_error(zorv_error_bad_value);
      result = false;
    };
    // Contents that are already present mean that this table was written before. The pointer is
    // set further down only after the checks on the header and the relocations, so a table refused
    // there is not mistaken for a finished one.
    if (hdr.contents != nullptr) {
      fail("%pB(%pA): error: secondary reloc section processed twice");
      continue;
    }
    uint64_t entsize = hdr.sh_entsize;
    if (entsize == 0) {
      fail("%pB(%pA): error: secondary reloc section has zero sized entries");
      continue;
    }
    if (entsize != s->sizeof_rel && entsize != s->sizeof_rela) {
      fail("%pB(%pA): error: secondary reloc section has non-standard sized entries");
      continue;
    }
    uint64_t count = hdr.sh_size / entsize;
    // Drops a partial entry at the end, so that the header, the buffer and the number of entries
    // written agree.
    hdr.sh_size = count * entsize;
    if (count == 0) {
      fail("%pB(%pA): error: secondary reloc section is empty!");
      continue;
    }
    auto *contents = static_cast<zorv_byte *>(zorv_alloc(output, hdr.sh_size));
    if (contents == nullptr) {
      result = false;
      continue;
    }
    auto *relocs = static_cast<arelent *>(rd->sec_info);
    if (relocs == nullptr) {
      fail("%pB(%pA): error: internal relocs missing for secondary reloc section");
      continue;
    }
    hdr.contents = contents;

    bool rela = entsize == s->sizeof_rela;
    asymbol *last_sym = nullptr;
    int last_index = 0;
    for (uint64_t i = 0; i < count; ++i) {
      arelent *reloc = &relocs[i];
      int index = 0;
      asymbol *sym = reloc->sym_ptr_ptr != nullptr ? *reloc->sym_ptr_ptr : nullptr;
      if (sym != nullptr) {
        // Runs of relocations against one symbol are common, and the last answer saves a search
        // for each. A failed search is remembered as index 0, so a missing symbol is reported once
        // per run.
        if (sym == last_sym) {
          index = last_index;
        } else {
          index = _zorv_elf_symbol_index_of(output, reloc->sym_ptr_ptr);
          if (index < 0) {
            _zorv_error_handler("%pB(%pA): error: secondary reloc %lu references a missing symbol",
                                output, relsec, (unsigned long)i);
            zorv_set_error(zorv_error_bad_value);
            result = false;
            index = 0;
          }
          last_sym = sym;
          last_index = index;
        }
        // For a symbol of another format, the check also replaces the relocation's howto, and
        // perhaps its addend, with this target's. It must therefore come before r_info and
        // r_addend are filled in below.
        if (sym->owner_file != nullptr && sym->owner_file->target != output->target &&
            !_zorv_elf_validate_reloc(output, reloc)) {
          _zorv_error_handler("%pB(%pA): error: secondary reloc %lu references a deleted symbol",
                              output, relsec, (unsigned long)i);
          zorv_set_error(zorv_error_bad_value);
          result = false;
          index = 0;
        }
      }
      Elf_Internal_Rela r;
      r.r_offset = reloc->address + bias;
      if (reloc->howto == nullptr) {
        _zorv_error_handler("%pB(%pA): error: secondary reloc %lu is of an unknown type", output,
                            relsec, (unsigned long)i);
        zorv_set_error(zorv_error_bad_value);
        result = false;
        // The entry is still written, with type and symbol 0, so the entries after it keep their
        // positions; the call as a whole reports failure.
        r.r_info = 0;
      } else {
        r.r_info = s->arch_size == 64 ? zorv_elf64_r_info(uint64_t(index), reloc->howto->type)
                                      : zorv_elf32_r_info(uint64_t(index), reloc->howto->type);
      }
      r.r_addend = int64_t(reloc->addend);
      zorv_byte *ext = contents + i * entsize;
      if (rela)
        s->swap_reloca_out(output, &r, ext);
      else
        s->swap_reloc_out(output, &r, ext);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Functions called directly

bool _zorv_elf_validate_reloc(zorv *zfile, arelent *reloc) {
  asymbol *sym = reloc->sym_ptr_ptr != nullptr ? *reloc->sym_ptr_ptr : nullptr;
  // Relocations whose symbol has this target's format, or no owner, already use a suitable howto
  // and pass unchanged.
  if (sym == nullptr || sym->owner_file == nullptr || sym->owner_file->target == zfile->target)
    return true;

  // A relocation of another format: this target's howto of the same kind.
  const reloc_howto_type *old = reloc->howto;
  const reloc_howto_type *found = nullptr;
  // The replacement is found by two properties of the old howto, its width and whether it is
  // relative to the program counter. A 32-bit relative field asks for ZORV_RELOC_32_PCREL, for
  // example. A width not listed leaves the code unset and ends in the "unsupported" error.
  if (old != nullptr) {
    zorv_reloc_code_real_type code = ZORV_RELOC_UNINITIALIZED;
    if (old->pc_relative) {
      switch (old->bitsize) {
      case 8:
        code = ZORV_RELOC_8_PCREL;
        break;
      case 12:
        code = ZORV_RELOC_12_PCREL;
        break;
      case 16:
        code = ZORV_RELOC_16_PCREL;
        break;
      case 24:
        code = ZORV_RELOC_24_PCREL;
        break;
      case 32:
        code = ZORV_RELOC_32_PCREL;
        break;
      case 64:
        code = ZORV_RELOC_64_PCREL;
        break;
      default:
        break;
      }
    } else {
      switch (old->bitsize) {
      case 8:
        code = ZORV_RELOC_8;
        break;
      case 14:
        code = ZORV_RELOC_14;
        break;
      case 16:
        code = ZORV_RELOC_16;
        break;
      case 26:
        code = ZORV_RELOC_26;
        break;
      case 32:
        code = ZORV_RELOC_32;
        break;
      case 64:
        code = ZORV_RELOC_64;
        break;
      default:
        break;
      }
    }
    if (code != ZORV_RELOC_UNINITIALIZED) found = zorv_reloc_type_lookup(zfile, code);
    // With pcrel_offset set, the field's address is subtracted when the relocation is applied;
    // without it, the addend already contains that subtraction. For a field at 0x10, an old addend
    // of -0x14 becomes -4 when the new howto does the subtraction itself. The opposite change
    // subtracts the address.
    if (found != nullptr && old->pc_relative && found->pcrel_offset != old->pcrel_offset) {
      // The two disagree about whether the field's own address is in the addend.
      if (found->pcrel_offset)
        reloc->addend += reloc->address;
      else
        reloc->addend -= reloc->address;
    }
  }
  if (found == nullptr) {
    _zorv_error_handler("%pB: %s unsupported", zfile, old != nullptr ? old->name : "(null)");
    zorv_set_error(zorv_error_sorry);
    return false;
  }
  reloc->howto = found;
  return true;
}

zorv_vma _zorv_elf_local_sym_value_rela(zorv *output, Elf_Internal_Sym *sym, asection **psec,
                                        Elf_Internal_Rela *rel) {
  asection *sec = *psec;
  // The value returned is based on where the section was placed before merging, even when the
  // addend is then adjusted. Callers add the two, so only their sum has to be right.
  zorv_vma relocation = output_base(sec) + sym->st_value;
  if ((sec->flags & SEC_MERGE) != 0 && ELF_ST_TYPE(sym->st_info) == STT_SECTION &&
      sec->sec_info_type == SEC_INFO_TYPE_MERGE) {
    // The addend points into the section's own contents; merging moved them.
    zorv_vma merged = _zorv_merged_section_offset(output, psec, elf_section_data_of(sec)->sec_info,
                                                  sym->st_value + zorv_vma(rel->r_addend));
    if (*psec != sec) {
      // Noted once (ahead of time when other threads relocate meanwhile).
      if ((sec->flags & SEC_EXCLUDE) != 0 && sec->kept_section != *psec) sec->kept_section = *psec;
      sec = *psec;
    }
    // Chosen so that the returned value plus the addend gives the merged address. With the old
    // base at 0x1000, st_value 0, merged offset 8 and the new base at 0x2000, the addend becomes 8
    // - 0x1000 + 0x2000 = 0x1008, and the sum is 0x2008.
    rel->r_addend = int64_t(merged - relocation + output_base(sec));
  }
  return relocation;
}

zorv_vma _zorv_elf_local_sym_value_rel(zorv *output, Elf_Internal_Sym *sym, asection **psec,
                                       zorv_vma addend) {
  asection *sec = *psec;
  // Unlike the RELA form, this returns an offset within the section, not an address. Because *psec
  // may have been changed by the merge lookup, the caller must add the base of the section found
  // there after the call.
  if (sec->sec_info_type != SEC_INFO_TYPE_MERGE) return sym->st_value + addend;
  return _zorv_merged_section_offset(output, psec, elf_section_data_of(sec)->sec_info,
                                     sym->st_value + addend);
}

zorv_vma _zorv_elf_map_section_offset(zorv *output, zorv_link_info *info, asection *sec,
                                      zorv_vma offset) {
  switch (sec->sec_info_type) {
  case SEC_INFO_TYPE_STABS:
    return _zorv_stab_section_offset(sec, elf_section_data_of(sec)->sec_info, offset);
  case SEC_INFO_TYPE_EH_FRAME:
    return _zorv_elf_eh_frame_section_offset(output, info, sec, offset);
  default:
    if ((sec->flags & SEC_ELF_REVERSE_COPY) != 0) {
      // Copied back to front (.ctors into .init_array): the first address
      // slot of the input is the last of the output.
      zorv_size_type address_size = class_of(output)->arch_size / 8;
      // With 8-byte addresses and a 32-byte section, offset 0 maps to 24, offset 8 to 16 and
      // offset 24 to 0, where a byte is one octet. The division converts the size from octets to
      // the units in which offsets are counted.
      return (sec->size - address_size) / zorv_octets_per_byte(output, sec) - offset;
    }
    return offset;
  }
}

bool _zorv_elf_link_mmap_section_contents(zorv *zfile, asection *sec, zorv_byte **buffer) {
  return elf_mmap_section_contents(zfile, sec, buffer);
}

void _zorv_elf_link_munmap_section_contents(asection *sec) {
  elf_section_data *data = elf_section_data_of(sec);
  // Contents that are not a mapping belong to someone else and are left alone. After unmapping,
  // all the fields are cleared, so a second call returns here.
  if (!sec->mmapped || data == nullptr || data->mmap_addr == nullptr) return;
  if (munmap(data->mmap_addr, data->mmap_size) != 0) ZORV_FAIL();
  sec->mmapped = 0;
  sec->contents = nullptr;
  data->mmap_addr = nullptr;
  data->mmap_size = 0;
}

long zorv_elf_phdr_upper_bound(zorv *zfile) {
  if (!is_elf_file(zfile)) {
    zorv_set_error(zorv_error_wrong_format);
    return -1;
  }
  // The result is a size in bytes, not a number of headers. zorv_elf_get_phdrs copies the same
  // e_phnum records, so a buffer of this size is sufficient for it.
  return long(uint64_t(elf_elfheader(zfile)->e_phnum) * sizeof(Elf_Internal_Phdr));
}

int zorv_elf_get_phdrs(zorv *zfile, void *buffer) {
  if (!is_elf_file(zfile)) {
    zorv_set_error(zorv_error_wrong_format);
    return -1;
  }
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->program_headers == nullptr) return 0;
  uint32_t count = tdata->elf_header.e_phnum;
  // Nothing tells this function how large the buffer is; the caller must have sized it with
  // zorv_elf_phdr_upper_bound.
  memcpy(buffer, tdata->program_headers, size_t(count) * sizeof(Elf_Internal_Phdr));
  return int(count);
}

bool _zorv_elf_no_info_to_howto(zorv *, arelent *, Elf_Internal_Rela *) {
  ZORV_FAIL();
}

zorv_reloc_status_type _zorv_elf_reloc_ok(zorv *, arelent *, asymbol *, void *, asection *, zorv *,
                                          char **) {
  return zorv_reloc_ok;
}

// ---------------------------------------------------------------------------
// The enclosing function symbol

namespace {

// Remembers the last function found in a file, since lookups tend to come in runs within one
// function. It is allocated zeroed, and a null function means that nothing is cached. The symbol
// array is not part of the key, so the symbols behind the cached answer must stay valid.
struct function_cache {
  asection *section;
  asymbol *function;
  const char *filename;
  zorv_size_type size;
  zorv_vma code_offset;
};

} // namespace

asymbol *_zorv_elf_find_function(zorv *zfile, asymbol **symbols, asection *sec, zorv_vma offset,
                                 const char **filename, const char **function) {
  if (symbols == nullptr || !is_elf_file(zfile)) return nullptr;
  elf_object_data *tdata = elf_tdata(zfile);
  auto *cache = static_cast<function_cache *>(tdata->function_cache);
  if (cache == nullptr) {
    cache = static_cast<function_cache *>(zorv_zalloc(zfile, sizeof(function_cache)));
    if (cache == nullptr) return nullptr;
    tdata->function_cache = cache;
  }

  // The lower bound is tested first, because the subtraction is unsigned and would wrap for an
  // offset before the function. An offset past the recorded size is a miss and causes a new scan.
  bool hit = cache->function != nullptr && cache->section == sec && offset >= cache->code_offset &&
             offset - cache->code_offset < cache->size;
  if (!hit) {
    const elf_backend_data *bed = get_elf_backend_data(zfile);
    // Tracks whether a file symbol has appeared after other symbols, which suggests that the table
    // covers several source files. A local symbol belongs to the file symbol before it, but
    // globals follow all the locals in ELF, so then the last file symbol says nothing about them.
    enum { nothing_seen, symbol_seen, file_after_symbol_seen } state = nothing_seen;
    const asymbol *file = nullptr;
    asymbol *best = nullptr;
    zorv_size_type best_size = 0;
    zorv_vma best_offset = 0;
    const char *best_file = nullptr;

    for (asymbol **p = symbols; *p != nullptr; ++p) {
      asymbol *sym = *p;
      if ((sym->flags & SYM_FILE) != 0) {
        file = sym;
        if (state == symbol_seen) state = file_after_symbol_seen;
        continue;
      }
      if (state == nothing_seen) state = symbol_seen;

      zorv_vma code_off = 0;
      zorv_size_type size = bed->function_symbol_extent != nullptr
                                ? bed->function_symbol_extent(sym, sec, &code_off)
                                : 0;
      if (size == 0) continue;

      // A symbol beyond the offset cannot contain it, but it limits how far the best one reaches.
      // If the best starts at 0x10 with size 0x40, a symbol at 0x30 cuts it to 0x20, which keeps
      // the cache from answering for the next function's addresses.
      if (code_off > offset) {
        // A later symbol ends the best one where it starts.
        if (best != nullptr && code_off > best_offset && code_off - best_offset < best_size)
          best_size = code_off - best_offset;
        continue;
      }

      bool take;
      // The symbol starting closest below the offset wins, whether or not its size reaches the
      // offset. Sizes and types matter only between symbols with the same start.
      if (best == nullptr || code_off > best_offset) {
        take = true;
      } else if (code_off < best_offset) {
        take = false;
      } else {
        bool in_best = offset - best_offset < best_size;
        bool in_this = offset - code_off < size;
        bool this_func = (sym->flags & SYM_FUNCTION) != 0;
        bool best_func = (best->flags & SYM_FUNCTION) != 0;
        unsigned this_type = elf_type_of(sym);
        unsigned best_type = elf_type_of(best);
        // When both cover the offset, a function beats a non-function. After that a typed symbol
        // beats an untyped one, and a smaller size wins unless that would replace a typed symbol
        // with an untyped one.
        if (in_best && in_this) {
          if (this_func && !best_func)
            take = true;
          else if (best_func && !this_func)
            take = false;
          else
            take = (best_type == STT_NOTYPE && this_type != STT_NOTYPE) ||
                   (size < best_size && (best_type == STT_NOTYPE || this_type != STT_NOTYPE));
        } else if (!in_best) {
          // The current best does not reach the offset, so the larger of the two comes closer to
          // covering it.
          take = size > best_size;
        } else {
          take = false;
        }
      }
      if (!take) continue;
      best = sym;
      best_size = size;
      best_offset = code_off;
      // The file name is kept for a local symbol, or for any symbol while no file symbol has
      // followed another symbol. For a.c, f, b.c, a local g and a global main, g gets b.c and main
      // gets no name; for a.c, f and main alone, main gets a.c.
      best_file =
          file != nullptr && ((sym->flags & SYM_LOCAL) != 0 || state != file_after_symbol_seen)
              ? file->name
              : nullptr;
    }
    // A failed search leaves the cache as it was, so an earlier function can still be found
    // quickly.
    if (best == nullptr) return nullptr;
    cache->section = sec;
    cache->function = best;
    cache->filename = best_file;
    cache->size = best_size;
    cache->code_offset = best_offset;
  }
  if (filename != nullptr) *filename = cache->filename;
  if (function != nullptr) *function = cache->function->name;
  return cache->function;
}

// ---------------------------------------------------------------------------
// The generic ELF targets

template <unsigned Bits>
bool _zorv_elf_generic_reloc_to_howto(zorv *, arelent *reloc, Elf_Internal_Rela *) {
  // Every relocation gets the same placeholder howto, whatever its type. The relocations of such a
  // file can thus be read, while _zorv_elf_generic_reloc_check keeps them out of a link.
  reloc->howto = &_zorv_elf_generic_unknown_howto<Bits>;
  return true;
}
// The template's body is in this source file, so both widths are instantiated here for users
// elsewhere.
template bool _zorv_elf_generic_reloc_to_howto<64>(zorv *, arelent *, Elf_Internal_Rela *);
template bool _zorv_elf_generic_reloc_to_howto<32>(zorv *, arelent *, Elf_Internal_Rela *);

void _zorv_elf_generic_reloc_check(zorv *input, asection *sec, void *failed) {
  // Called once for each section and unable to return a result, so it reports failure through the
  // flag. The flag is only ever set, never cleared, and the caller must start it at false.
  if ((sec->flags & SEC_RELOC) == 0) return;
  int machine = elf_elfheader(input)->e_machine;
  if (class_of(input)->arch_size == 64)
    _zorv_error_handler("%pB: Relocations in generic ELF (EM: %d)", input, machine);
  else
    _zorv_error_handler("%pB: relocations in generic ELF (EM: %d)", input, machine);
  zorv_set_error(zorv_error_wrong_format);
  *static_cast<bool *>(failed) = true;
}

bool _zorv_elf_generic_add_symbols(zorv *input, zorv_link_info *info) {
  // Without a back end nothing could apply the relocations.
  bool failed = false;
  // The walk is completed before failing, so each section with relocations is reported, and no
  // symbol enters the link unless all sections pass.
  zorv_map_over_sections(input, _zorv_elf_generic_reloc_check, &failed);
  if (failed) return false;
  return zorv_elf_link_add_symbols(input, info);
}

namespace {

// Starts from the common defaults and replaces only what the generic targets need. It is constexpr
// so that the two records below are built at compile time, as constinit demands, and can be used
// by other static data without depending on initialization order.
template <unsigned Bits> constexpr elf_backend_data generic_backend(const elf_class_info *s) {
  elf_backend_data d = elf_backend_defaults(s);
  d.rela_to_howto = _zorv_elf_generic_reloc_to_howto<Bits>;
  d.rel_to_howto = _zorv_elf_generic_reloc_to_howto<Bits>;
  d.function_symbol_extent = _zorv_elf_symbol_function_extent;
  return d;
}

} // namespace

// The back ends of the generic ELF targets: any machine, no back-end hooks.
constinit const elf_backend_data zorv_elf64_generic_backend =
    generic_backend<64>(&zorv_elf64_class_info);
constinit const elf_backend_data zorv_elf32_generic_backend =
    generic_backend<32>(&zorv_elf32_class_info);
