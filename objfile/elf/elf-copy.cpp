// Carrying ELF-specific data from one ELF file to another, and printing it.
//
// A copy of a file (or a link) makes its output sections and symbols through
// the generic records, which know nothing of ELF section types, groups,
// linked-to sections or program headers. The routines here move that data
// across: per section when a section is placed or copied, per symbol for the
// symbols that stand for tables, and per file for the header, the object
// attributes, the special sections' sh_link/sh_info and the program headers.
//
// Program headers are copied as they are when every section of every segment
// kept its place; otherwise a new segment map is derived from where the
// sections went ("rewriting"), which may split a segment whose sections no
// longer fit it.
#include "objfile/elf/elf-copy.h"

#include "objfile/core/linker.h"
#include "objfile/elf/elf-attrs.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf-versions.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

namespace {

// The entry points that may be given files of other formats ask this before using elf_tdata, and
// report success with nothing done when it fails.
bool is_elf(const zorv *zfile) {
  return zfile != nullptr && zorv_get_flavour(zfile) == zorv_target_elf_flavour &&
         zfile->tdata != nullptr;
}

// Null for a missing table, an index past its end or an empty slot, so an index read from a file
// can be passed in unchecked.
Elf_Internal_Shdr *header_at(zorv *zfile, unsigned int index) {
  elf_object_data *t = elf_tdata(zfile);
  if (t->section_headers == nullptr || index >= t->num_sections) return nullptr;
  return t->section_headers[index];
}

// Bits 20 to 31, the flag ranges ELF sets aside for operating systems and processors.
constexpr uint64_t shf_os_proc_mask = 0xfff00000;

// ---------------------------------------------------------------------------
// Section headers

bool headers_match(const Elf_Internal_Shdr *a, const Elf_Internal_Shdr *b) {
  if (a->sh_type != b->sh_type) return false;
  // SHF_INFO_LINK is left out of the comparison because _zorv_elf_copy_link_fields sets it on an
  // output header only once the target has been found, so alike headers may differ in it for a
  // while.
  if ((a->sh_flags & ~SHF_INFO_LINK) != (b->sh_flags & ~SHF_INFO_LINK)) return false;
  if (a->sh_addralign != b->sh_addralign || a->sh_entsize != b->sh_entsize) return false;
  // A string or symbol table of the output is laid out anew: its size says
  // nothing about which input table it came from.
  if (a->sh_type == SHT_SYMTAB || a->sh_type == SHT_STRTAB) return true;
  return a->sh_size == b->sh_size;
}

// Whether output header `ohdr` is the header of the output section that the
// input section of `ihdr` went to.
bool is_output_of(const Elf_Internal_Shdr *ihdr, const Elf_Internal_Shdr *ohdr) {
  asection *isec = ihdr->owner_section;
  if (isec == nullptr || isec->output_section == nullptr) return false;
  elf_section_data *od = elf_section_data_of(isec->output_section);
  // Tests identity, not likeness: the header in the output's table must be the very object inside
  // the output section's ELF data.
  return od != nullptr && &od->this_hdr == ohdr;
}

} // namespace

unsigned int _zorv_elf_find_matching_header(zorv *ofile, const Elf_Internal_Shdr *ihdr,
                                            unsigned int hint) {
  if (ihdr == nullptr) ZORV_FAIL();
  elf_object_data *t = elf_tdata(ofile);
  if (t->section_headers == nullptr) return 0;
  Elf_Internal_Shdr *h = header_at(ofile, hint);
  // The hint is the input's own index. It is right at once when a copy keeps the section order,
  // and it tells like headers apart: with string tables at 5 and 9, hint 9 gives 9, where the scan
  // would stop at 5. Index 0 is ELF's reserved null header, which is why 0 can mean "not found".
  if (hint != 0 && h != nullptr && headers_match(h, ihdr)) return hint;
  for (unsigned int i = 1; i < t->num_sections; ++i) {
    h = t->section_headers[i];
    if (h != nullptr && headers_match(h, ihdr)) return i;
  }
  return 0;
}

// Fills sh_link and sh_info of an output header from an input one. Section indexes differ between
// the files, so an index is followed to the input header it names and that header is looked up in
// the output. True means the fields were dealt with; false lets the caller try another input
// header. For NOBITS the input's numbers are taken untranslated.
bool _zorv_elf_copy_link_fields(zorv *ifile, zorv *ofile, const Elf_Internal_Shdr *ihdr,
                                Elf_Internal_Shdr *ohdr, unsigned int ohdr_index) {
  if (ohdr->sh_type == SHT_NOBITS) {
    // NOBITS sections carry no meaning in these fields that the layout
    // would have set; fill only what is still empty.
    if (ohdr->sh_link == 0) ohdr->sh_link = ihdr->sh_link;
    if (ohdr->sh_info == 0) ohdr->sh_info = ihdr->sh_info;
    return true;
  }
  const elf_backend_data *obed = get_elf_backend_data(ofile);
  if (obed->copy_special_section_fields != nullptr &&
      obed->copy_special_section_fields(ifile, ofile, ihdr, ohdr))
    return true;

  elf_object_data *it = elf_tdata(ifile);
  bool changed = false;
  if (ihdr->sh_link != 0) {
    // A link that names no input header ends the work before sh_info is looked at. A valid link
    // without a counterpart in the output is only reported, and sh_info is still tried.
    if (ihdr->sh_link >= it->num_sections || it->section_headers == nullptr ||
        it->section_headers[ihdr->sh_link] == nullptr) {
      _zorv_error_handler("%pB: invalid sh_link field (%d) in section number %d", ifile,
                          int(ihdr->sh_link), int(ohdr_index));
      return false;
    }
    // If the input's string table is section 7 and the output's only one is section 5, hint 7 does
    // not match and the scan returns 5.
    unsigned int link =
        _zorv_elf_find_matching_header(ofile, it->section_headers[ihdr->sh_link], ihdr->sh_link);
    if (link != 0) {
      ohdr->sh_link = link;
      changed = true;
    } else {
      _zorv_error_handler("%pB: failed to find link section for section %d", ofile,
                          int(ohdr_index));
    }
  }
  if (ihdr->sh_info != 0) {
    // sh_info is a section index only when this flag says so. Otherwise it is a plain number, such
    // as a count, and is copied unchanged below.
    if ((ihdr->sh_flags & SHF_INFO_LINK) != 0) {
      // An index past the input's headers names nothing: it cannot be
      // matched (a hostile file must not reach the lookup with it).
      Elf_Internal_Shdr *target = header_at(ifile, ihdr->sh_info);
      unsigned int link =
          target == nullptr ? 0 : _zorv_elf_find_matching_header(ofile, target, ihdr->sh_info);
      if (link != 0) {
        ohdr->sh_info = link;
        // Set together with the translated index, so a failed lookup does not add the flag.
        ohdr->sh_flags |= SHF_INFO_LINK;
        changed = true;
      } else {
        _zorv_error_handler("%pB: failed to find info section for section %d", ofile,
                            int(ohdr_index));
      }
    } else {
      ohdr->sh_info = ihdr->sh_info;
      changed = true;
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------
// File data

bool _zorv_elf_copy_private_file_data(zorv *ifile, zorv *ofile) {
  if (!is_elf(ifile) || !is_elf(ofile)) return true;
  elf_object_data *it = elf_tdata(ifile);
  elf_object_data *ot = elf_tdata(ofile);

  // The header flags are taken once: if flags_init is already set, the output keeps the flags it
  // has.
  if (ot->output_part != nullptr && !ot->output_part->flags_init) {
    ot->elf_header.e_flags = it->elf_header.e_flags;
    ot->output_part->flags_init = true;
  }
  ot->gp = it->gp;
  ot->elf_header.e_ident[EI_OSABI] = it->elf_header.e_ident[EI_OSABI];
  // A zero ABI version in the input does not overwrite one the output already has.
  if (it->elf_header.e_ident[EI_ABIVERSION] != 0)
    ot->elf_header.e_ident[EI_ABIVERSION] = it->elf_header.e_ident[EI_ABIVERSION];

  _zorv_elf_copy_obj_attributes(ifile, ofile);

  // The rest repairs header fields and needs both header tables. Called before the output's
  // exists, the function ends here with the flags, identification bytes and attributes copied.
  if (it->section_headers == nullptr || ot->section_headers == nullptr) return true;

  const elf_backend_data *obed = get_elf_backend_data(ofile);
  for (unsigned int n = 1; n < ot->num_sections; ++n) {
    Elf_Internal_Shdr *ohdr = ot->section_headers[n];
    if (ohdr == nullptr) continue;
    // Of the types below SHT_LOOS only NOBITS is handled; the others keep the fields the output
    // has.
    if (ohdr->sh_type != SHT_NOBITS && ohdr->sh_type < SHT_LOOS) continue;
    if (ohdr->sh_size == 0) continue;
    if (ohdr->sh_info != 0 && ohdr->sh_link != 0) continue;

    // The input section that went into this output section tells best.
    bool done = false;
    for (unsigned int i = 1; i < it->num_sections && !done; ++i) {
      Elf_Internal_Shdr *ihdr = it->section_headers[i];
      if (ihdr == nullptr || !is_output_of(ihdr, ohdr)) continue;
      if (_zorv_elf_copy_link_fields(ifile, ofile, ihdr, ohdr, n)) done = true;
      // Only the first input section found to have gone here is tried, even if others were merged
      // into the same output. If its fields could not be copied, the search by likeness follows.
      break;
    }
    if (done) continue;

    // Else one that looks the same.
    bool matched = false;
    for (unsigned int i = 1; i < it->num_sections; ++i) {
      Elf_Internal_Shdr *ihdr = it->section_headers[i];
      if (ihdr == nullptr) continue;
      // The type is not compared for a NOBITS output, because a copy that drops contents, such as
      // a file of debugging data alone, turns sections with contents into NOBITS. Flags,
      // alignment, entry size, size and address must still agree.
      if (ohdr->sh_type != SHT_NOBITS && ihdr->sh_type != ohdr->sh_type) continue;
      if ((ihdr->sh_flags & ~SHF_INFO_LINK) != (ohdr->sh_flags & ~SHF_INFO_LINK)) continue;
      if (ihdr->sh_addralign != ohdr->sh_addralign || ihdr->sh_entsize != ohdr->sh_entsize ||
          ihdr->sh_size != ohdr->sh_size || ihdr->sh_addr != ohdr->sh_addr)
        continue;
      // An input header with the same two fields has nothing to give and does not count as a
      // match.
      if (ihdr->sh_info == ohdr->sh_info && ihdr->sh_link == ohdr->sh_link) continue;
      matched = true;
      if (_zorv_elf_copy_link_fields(ifile, ofile, ihdr, ohdr, n)) break;
    }
    // The null input header tells the back end that no counterpart was found, leaving it to fill
    // the fields from the files alone.
    if (!matched && ohdr->sh_type >= SHT_LOOS && obed->copy_special_section_fields != nullptr)
      obed->copy_special_section_fields(ifile, ofile, nullptr, ohdr);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Section data

bool _zorv_elf_init_private_section_data(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                         zorv_link_info *info) {
  if (!is_elf(ifile) || !is_elf(ofile)) return true;
  elf_section_data *id = elf_section_data_of(isec);
  elf_section_data *od = elf_section_data_of(osec);
  // The output section must already have its ELF data. An input section without any simply has
  // nothing to pass on.
  if (od == nullptr) ZORV_FAIL();
  if (id == nullptr) return true;
  Elf_Internal_Shdr *ohdr = &od->this_hdr;
  const Elf_Internal_Shdr *ihdr = &id->this_hdr;
  bool final_link = info != nullptr && !zorv_link_relocatable(info);

  // The layout decides these types from the flags, unless the input's type
  // fits the output section exactly.
  if (ohdr->sh_type == SHT_PROGBITS || ohdr->sh_type == SHT_NOTE || ohdr->sh_type == SHT_NOBITS)
    ohdr->sh_type = SHT_NULL;
  // SHT_NULL stands for "undecided" here; a more specific type set earlier is kept. The XOR leaves
  // the flags in which the sections differ, and a final link overlooks the relocation and
  // link-once ones. A section that differs only in SEC_RELOC thus passes on its type in a final
  // link, but not in a copy.
  if (ohdr->sh_type == SHT_NULL) {
    flagword differ = isec->flags ^ osec->flags;
    if (differ == 0 ||
        (final_link && (differ & ~(SEC_RELOC | SEC_LINK_ONCE | SEC_LINK_DUPLICATES)) == 0))
      ohdr->sh_type = ihdr->sh_type;
  }

  // An assignment, so it clears whatever flags were set. The group, compression and link-order
  // bits have to be added after it.
  ohdr->sh_flags = ihdr->sh_flags & shf_os_proc_mask;

  // The mbind bit lies in the OS-specific range, where another system may use it otherwise, so it
  // is believed only in a file marked as using that GNU feature.
  if ((elf_tdata(ifile)->gnu_osabi_features & elf_gnu_osabi_mbind) != 0 &&
      (ihdr->sh_flags & SHF_GNU_MBIND) != 0)
    ohdr->sh_info = ihdr->sh_info;

  // Membership is carried over unless the link resolves groups or the linker made the group
  // itself. The ring pointer copied below still leads to the input's sections.
  bool group_by_linker = id->sec_group != nullptr && (id->sec_group->flags & SEC_LINKER_CREATED);
  if ((info == nullptr || !info->resolve_section_groups) && !group_by_linker) {
    ohdr->sh_flags |= ihdr->sh_flags & SHF_GROUP;
    od->next_in_group = id->next_in_group;
    od->group_name = id->group_name;
  }

  // A link decompresses what it reads; only a copy keeps compression.
  if (!final_link && (ifile->flags & FILE_DECOMPRESS) == 0)
    ohdr->sh_flags |= ihdr->sh_flags & SHF_COMPRESSED;

  // The input's linked-to section, not its output section: that may not
  // exist yet.
  if ((ihdr->sh_flags & SHF_LINK_ORDER) != 0) {
    ohdr->sh_flags |= SHF_LINK_ORDER;
    od->linked_to = id->linked_to;
  }

  // Keeps the relocations in the input's form, with or without explicit addends.
  osec->use_rela = isec->use_rela;
  return true;
}

bool _zorv_elf_copy_private_section_data(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                         zorv_link_info *) {
  if (!is_elf(ifile) || !is_elf(ofile)) return true;
  elf_section_data *id = elf_section_data_of(isec);
  elf_section_data *od = elf_section_data_of(osec);
  if (id != nullptr && od != nullptr) {
    const Elf_Internal_Shdr *ihdr = &id->this_hdr;
    Elf_Internal_Shdr *ohdr = &od->this_hdr;
    ohdr->sh_entsize = ihdr->sh_entsize;
    // For these types sh_info belongs to the contents: one past the last local symbol in a symbol
    // table, the number of entries in a version table.
    if (ihdr->sh_type == SHT_SYMTAB || ihdr->sh_type == SHT_DYNSYM ||
        ihdr->sh_type == SHT_GNU_verdef || ihdr->sh_type == SHT_GNU_verneed)
      ohdr->sh_info = ihdr->sh_info;
  }
  // Passing no link information makes this a plain copy: group data is carried over unless the
  // linker made the group, and compression is kept unless the input is being decompressed.
  return _zorv_elf_init_private_section_data(ifile, isec, ofile, osec, nullptr);
}

// ---------------------------------------------------------------------------
// Symbol data

bool _zorv_elf_copy_private_symbol_data(zorv *ifile, asymbol *isym, zorv *ofile, asymbol *osym) {
  if (!is_elf(ifile) || !is_elf(ofile)) return true;
  // The casts below are valid only for symbols made by ELF files, so the owner of each is checked
  // as well as the two files passed in.
  if (isym->owner_file == nullptr || !is_elf(isym->owner_file) || osym->owner_file == nullptr ||
      !is_elf(osym->owner_file))
    return true;
  auto *ie = reinterpret_cast<elf_symbol *>(isym);
  auto *oe = reinterpret_cast<elf_symbol *>(osym);
  uint32_t shndx = ie->internal_elf_sym.st_shndx;
  // Only a symbol that reads as absolute yet has a nonzero index goes on: the index may name a
  // table that has no generic section. A symbol in an ordinary section is not changed here.
  if (shndx == SHN_UNDEF || !zorv_is_abs_section(isym->section)) return true;

  elf_object_data *it = elf_tdata(ifile);
  // An index that matches none of the tables, such as SHN_ABS, is passed on as it is. A match
  // becomes a marker, since the table's place in the output may differ: if the input's symbol
  // table is section 30, its symbol gets elf_marker_symtab and not 30.
  uint32_t mark = shndx;
  if (shndx == it->symtab_section && shndx != 0)
    mark = elf_marker_symtab;
  else if (shndx == it->dynsymtab_section && shndx != 0)
    mark = elf_marker_dynsym;
  else if (shndx == it->symtab_hdr.sh_link && shndx != 0)
    mark = elf_marker_strtab;
  else if (shndx == it->elf_header.e_shstrndx && shndx != 0)
    mark = elf_marker_shstrtab;
  else {
    for (elf_shndx_list_entry *e = it->symtab_shndx_list; e != nullptr; e = e->next)
      if (e->ndx == shndx) {
        mark = elf_marker_symtab_shndx;
        break;
      }
  }
  oe->internal_elf_sym.st_shndx = mark;
  return true;
}

// ---------------------------------------------------------------------------
// Groups

bool _zorv_elf_adjust_group_sections(zorv *zfile, asection *discarded) {
  // Brings group sizes into line with the members that were dropped. `discarded` is the
  // output_section value that means dropped: a particular section in a link, null in a copy, where
  // a removed section has no output. The same comparisons serve both.
  if (!is_elf(zfile)) return true;
  for (asection *g = zfile->sections; g != nullptr; g = g->next) {
    elf_section_data *gd = elf_section_data_of(g);
    if (gd == nullptr || gd->this_hdr.sh_type != SHT_GROUP) continue;
    bool group_gone = g->output_section == discarded;
    zorv_size_type removed = 0;

    asection *first = gd->next_in_group;
    // The member list is a ring; a hostile file could make it one that never
    // comes back to its first member, so the walk is bounded too.
    size_t limit = size_t(zfile->section_count) + 1;
    for (asection *s = first; s != nullptr && limit-- != 0;) {
      elf_section_data *sd = elf_section_data_of(s);
      if (sd == nullptr) break;
      bool member_gone = s->output_section == discarded;
      // The member outlives its group, so its output section must no longer claim to belong to
      // one.
      if (!member_gone && group_gone) {
        elf_section_data *od = elf_section_data_of(s->output_section);
        if (od != nullptr) {
          od->this_hdr.sh_flags &= ~SHF_GROUP;
          od->group_name.name = nullptr;
        }
      } else if (member_gone && !group_gone) {
        // A group holds a 4-byte flag word and a 4-byte index per member, counting relocation
        // sections that are members themselves. A group of three takes 16 bytes; dropping a
        // section together with its grouped relocations removes 8 and leaves 8.
        removed += 4;
        if (sd->rel.hdr != nullptr && (sd->rel.hdr->sh_flags & SHF_GROUP) != 0) removed += 4;
        if (sd->rela.hdr != nullptr && (sd->rela.hdr->sh_flags & SHF_GROUP) != 0) removed += 4;
      } else {
        // Member and group share the same fate here. A relocation section that has become empty
        // still gives up its entry.
        if (sd->rel.hdr != nullptr && sd->rel.hdr->sh_size == 0) removed += 4;
        if (sd->rela.hdr != nullptr && sd->rela.hdr->sh_size == 0) removed += 4;
      }
      s = sd->next_in_group;
      if (s == first) break;
    }
    if (removed == 0) continue;

    if (discarded != nullptr) {
      // rawsize keeps the size before any shrinking, so a repeated call subtracts from the
      // original and not from an already reduced size.
      if (g->rawsize == 0) g->rawsize = g->size;
      g->size = g->rawsize > removed ? g->rawsize - removed : 0;
      // Four bytes are the flag word alone: a group without members is left out altogether.
      if (g->size <= 4) {
        g->size = 0;
        g->flags |= SEC_EXCLUDE;
      }
    } else if (g->output_section != nullptr) {
      // In a copy the output section shrinks and the input keeps its size. No earlier size is
      // remembered here, so a second call would take the bytes off again.
      asection *os = g->output_section;
      os->size = os->size > removed ? os->size - removed : 0;
      if (os->size <= 4) {
        os->size = 0;
        os->flags |= SEC_EXCLUDE;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Program headers

namespace {

const Elf_Internal_Shdr *section_header(asection *sec) {
  elf_section_data *d = elf_section_data_of(sec);
  return d == nullptr ? nullptr : &d->this_hdr;
}

// Whether a section lies in a segment: TLS sections only in PT_LOAD and
// PT_TLS, others in neither PT_TLS nor PT_PHDR; the file image must hold a
// section with contents and the memory image an allocated one (addresses by
// LMA against p_paddr when `by_lma`).
bool section_in_segment(const asection *sec, const Elf_Internal_Shdr *hdr,
                        const Elf_Internal_Phdr *phdr, bool by_lma) {
  bool tls = (hdr->sh_flags & SHF_TLS) != 0;
  if (tls ? phdr->p_type != PT_LOAD && phdr->p_type != PT_TLS
          : phdr->p_type == PT_TLS || phdr->p_type == PT_PHDR)
    return false;
  if (hdr->sh_type != SHT_NOBITS) {
    uint64_t offset = uint64_t(hdr->sh_offset);
    if (offset < phdr->p_offset) return false;
    // Comparing distances into the segment avoids sums that could wrap. For a segment at 0x1000
    // with 0x200 file bytes, a section at 0x1180 has 0x80 bytes left: size 0x80 fits, 0x81 does
    // not.
    uint64_t into = offset - phdr->p_offset;
    if (into > phdr->p_filesz || hdr->sh_size > phdr->p_filesz - into) return false;
  }
  if ((hdr->sh_flags & SHF_ALLOC) != 0) {
    // Uninitialized thread data has its memory in each thread's own block and takes no room in the
    // load segment. Outside PT_TLS it counts as size 0, so its nominal size cannot push it out of
    // the segment.
    uint64_t size = tls && hdr->sh_type == SHT_NOBITS && phdr->p_type != PT_TLS ? 0 : hdr->sh_size;
    zorv_vma addr = by_lma ? sec->lma : hdr->sh_addr;
    zorv_vma base = by_lma ? phdr->p_paddr : phdr->p_vaddr;
    if (addr < base) return false;
    uint64_t into = addr - base;
    if (into > phdr->p_memsz || size > phdr->p_memsz - into) return false;
  }
  return true;
}

bool covers_file_header(const Elf_Internal_Phdr *p, const elf_object_data *t) {
  return p->p_offset == 0 && p->p_filesz >= t->elf_header.e_ehsize;
}

bool covers_program_headers(const Elf_Internal_Phdr *p, const elf_object_data *t) {
  // Widened before multiplying so the product is formed in 64 bits. The whole table has to lie in
  // the segment's file bytes, not just its start.
  uint64_t table = uint64_t(t->elf_header.e_phnum) * t->elf_header.e_phentsize;
  uint64_t start = t->elf_header.e_phoff;
  if (start < p->p_offset) return false;
  uint64_t into = start - p->p_offset;
  return into <= p->p_filesz && table <= p->p_filesz - into;
}

// Uses the input's header sizes and count: a 64-byte file header with 9 program headers of 56
// bytes gives 64 + 504 = 568. The two header bits of the entry must be set before this is called.
uint64_t header_bytes(const elf_segment_map_entry *m, const elf_object_data *t) {
  uint64_t n = 0;
  if (m->has_file_header) n += t->elf_header.e_ehsize;
  if (m->has_program_headers) n += uint64_t(t->elf_header.e_phnum) * t->elf_header.e_phentsize;
  return n;
}

// The tail points at the list's last link; the extra level of pointer lets this move the caller's
// tail on to the new entry.
void append_entry(elf_segment_map_entry ***tail, elf_segment_map_entry *m) {
  **tail = m;
  *tail = &m->next;
}

// Whether the output's sections are where the input's were, so the program
// headers can be copied as they are.
bool can_copy_program_headers(zorv *ifile, zorv *ofile) {
  if (ifile->target != ofile->target) return false;
  if (get_elf_backend_data(ifile)->want_p_paddr_set_to_zero) return false;
  elf_object_data *it = elf_tdata(ifile);
  const Elf_Internal_Phdr *phdrs = it->program_headers;
  unsigned int count = it->elf_header.e_phnum;

  // An interpreter or dynamic header with neither a physical address nor a memory size has no
  // placement worth copying, so the headers are rewritten.
  for (unsigned int i = 0; i < count; ++i)
    if ((phdrs[i].p_type == PT_INTERP || phdrs[i].p_type == PT_DYNAMIC) && phdrs[i].p_paddr == 0 &&
        phdrs[i].p_memsz == 0)
      return false;

  // segment_mark is scratch space shared by the output's sections: cleared here, set for sections
  // reached through a segment, and cleared again by the last loop.
  for (asection *o = ofile->sections; o != nullptr; o = o->next)
    o->segment_mark = 0;

  bool ok = true;
  for (unsigned int i = 0; i < count && ok; ++i) {
    bool have_diff = false;
    zorv_vma diff = 0;
    for (asection *s = ifile->sections; s != nullptr && ok; s = s->next) {
      const Elf_Internal_Shdr *hdr = section_header(s);
      if (hdr == nullptr || !section_in_segment(s, hdr, &phdrs[i], false)) continue;
      asection *o = s->output_section;
      // A removed section, or any change in flags, addresses, sizes or alignment, could make the
      // old header wrong, so one difference is enough to require rewriting.
      if (o == nullptr || o->flags != s->flags || o->lma != s->lma || o->vma != s->vma ||
          o->size != s->size || o->rawsize != s->rawsize ||
          o->alignment_power != s->alignment_power) {
        ok = false;
        break;
      }
      if ((s->flags & SEC_ALLOC) != 0) {
        // A program header has one virtual and one physical address, so its allocated sections
        // must share one distance between the two. Distances of 0 and 0x8000 in the same segment
        // rule out a plain copy.
        zorv_vma d = o->lma - o->vma;
        if (have_diff && d != diff) ok = false;
        diff = d;
        have_diff = true;
      }
      o->segment_mark = 1;
    }
  }
  // Every loaded output section must have come from such a section; those
  // that no segment holds (symbol tables, debugging data) do not count.
  for (asection *o = ofile->sections; o != nullptr; o = o->next) {
    // An allocated section without a mark, such as one added by the copy, is covered by no old
    // header. The loop runs to the end even after a failure, because it also clears the marks.
    if (ok && (o->flags & SEC_ALLOC) != 0 && !o->segment_mark) ok = false;
    o->segment_mark = 0;
  }
  return ok;
}

} // namespace

// Turns each input header into one segment map entry, in the same order, naming the output
// sections in place of the input's. It relies on can_copy_program_headers having found the
// sections unmoved. The map is attached only at the end, so a failed allocation leaves the output
// without a partial one.
bool _zorv_elf_copy_program_headers(zorv *ifile, zorv *ofile) {
  elf_object_data *it = elf_tdata(ifile);
  elf_object_data *ot = elf_tdata(ofile);
  if (ot->output_part == nullptr) return true;
  const Elf_Internal_Phdr *phdrs = it->program_headers;
  unsigned int count = it->elf_header.e_phnum;
  const elf_backend_data *bed = get_elf_backend_data(ofile);

  // If every physical address is 0 the file is taken not to use them. A single nonzero one makes
  // them all count, including those that are 0.
  bool paddr_valid = false;
  for (unsigned int i = 0; i < count; ++i)
    if (phdrs[i].p_paddr != 0) paddr_valid = true;

  // One unfit PT_LOAD makes the alignments of all headers except PT_GNU_STACK invalid. With pages
  // of 0x1000, address 0x401200 and offset 0x1200 agree (both leave 0x200), while offset 0x1300
  // would not.
  bool align_valid = true;
  if (bed->load_segment_align != 0 && bed->max_page_size != bed->min_page_size &&
      bed->max_page_size != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      const Elf_Internal_Phdr &p = phdrs[i];
      if (p.p_type != PT_LOAD) continue;
      if (p.p_align != bed->load_segment_align ||
          p.p_vaddr % bed->max_page_size != p.p_offset % bed->max_page_size) {
        align_valid = false;
        break;
      }
    }
  }

  elf_segment_map_entry *head = nullptr;
  elf_segment_map_entry **tail = &head;
  bool phdrs_placed = false;
  std::vector<asection *> members;
  for (unsigned int i = 0; i < count; ++i) {
    const Elf_Internal_Phdr &p = phdrs[i];
    members.clear();
    for (asection *s = ifile->sections; s != nullptr; s = s->next) {
      const Elf_Internal_Shdr *hdr = section_header(s);
      if (hdr != nullptr && s->output_section != nullptr && section_in_segment(s, hdr, &p, false))
        members.push_back(s);
    }
    elf_segment_map_entry *m = _zorv_elf_new_segment_map_entry(ofile, unsigned(members.size()));
    if (m == nullptr) return false;
    m->count = 0; // room for the members; filled below
    m->p_type = p.p_type;
    m->p_flags = p.p_flags;
    m->flags_valid = 1;
    m->p_paddr = p.p_paddr;
    m->paddr_valid = paddr_valid;
    m->p_align = p.p_align;
    m->align_valid = align_valid || p.p_type == PT_GNU_STACK;
    m->extent = p.p_memsz;
    // The size of these two is recorded explicitly because their sections do not give it: a stack
    // header has none, and a RELRO range need not end where its last section does.
    m->extent_valid = p.p_type == PT_GNU_RELRO || p.p_type == PT_GNU_STACK;
    m->has_file_header = covers_file_header(&p, it);
    // Of the PT_LOAD headers only the first that covers the table may claim it, while headers of
    // other types, such as PT_PHDR, may claim it as well.
    if (covers_program_headers(&p, it) && (p.p_type != PT_LOAD || !phdrs_placed)) {
      m->has_program_headers = 1;
      if (p.p_type == PT_LOAD) phdrs_placed = true;
    }

    bool have_low = false;
    zorv_vma low = 0;
    for (asection *s : members) {
      asection *o = s->output_section;
      m->sections[m->count++] = o;
      if ((s->flags & SEC_ALLOC) == 0) continue;
      const Elf_Internal_Shdr *hdr = section_header(s);
      // A section's distance into the segment is measured in the file if it is loaded, else by
      // address. Its load address must lie equally far from p_paddr: 0x200 into the file part
      // means p_paddr + 0x200. One that does not makes the physical address invalid.
      uint64_t where = (s->flags & SEC_LOAD) != 0 ? uint64_t(hdr->sh_offset) - p.p_offset
                                                  : hdr->sh_addr - p.p_vaddr;
      if (s->lma - p.p_paddr != where) m->paddr_valid = 0;
      if (!have_low || o->lma < low) low = o->lma;
      have_low = true;
    }
    // Without sections there is nothing to derive an address from, so the field holds the virtual
    // address itself.
    if (m->count == 0)
      m->vaddr_offset = p.p_vaddr;
    else if (m->paddr_valid && have_low)
      m->vaddr_offset = p.p_paddr + header_bytes(m, it) - low;
    else
      m->vaddr_offset = 0;
    append_entry(&tail, m);
  }
  ot->output_part->segment_map = head;
  return true;
}

namespace {

zorv_vma align_up(zorv_vma v, zorv_vma a) {
  // The alignment must be a power of two, here and in align_down; 0 and 1 leave the value alone.
  // 0x1234 rounds up to 0x2000 for 0x1000.
  return a <= 1 ? v : (v + a - 1) & ~(a - 1);
}

zorv_vma align_down(zorv_vma v, zorv_vma a) {
  return a <= 1 ? v : v & ~(a - 1);
}

// The ends are exclusive: 0x200 bytes at 0x1000 do not overlap a range that starts at 0x1200.
bool ranges_overlap(zorv_vma a, uint64_t alen, zorv_vma b, uint64_t blen) {
  return a < b + blen && b < a + alen;
}

// Merges PT_LOAD headers that overlap in both address spaces into the one
// at the lower address, until none do.
void merge_overlapping_loads(std::vector<Elf_Internal_Phdr> &phdrs) {
  // The search starts over after each merge, because the grown header may now reach another one.
  // It ends because each merge turns one PT_LOAD into PT_NULL; those stay in the vector and the
  // caller skips them.
  bool again = true;
  while (again) {
    again = false;
    for (size_t i = 0; i < phdrs.size() && !again; ++i) {
      if (phdrs[i].p_type != PT_LOAD) continue;
      for (size_t j = 0; j < phdrs.size(); ++j) {
        if (j == i || phdrs[j].p_type != PT_LOAD) continue;
        Elf_Internal_Phdr &a = phdrs[i];
        Elf_Internal_Phdr &b = phdrs[j];
        if (!ranges_overlap(a.p_vaddr, a.p_memsz, b.p_vaddr, b.p_memsz) ||
            !ranges_overlap(a.p_paddr, a.p_memsz, b.p_paddr, b.p_memsz))
          continue;
        Elf_Internal_Phdr &low = a.p_vaddr <= b.p_vaddr ? a : b;
        Elf_Internal_Phdr &high = a.p_vaddr <= b.p_vaddr ? b : a;
        zorv_vma low_end = low.p_vaddr + low.p_memsz;
        zorv_vma high_end = high.p_vaddr + high.p_memsz;
        // 0x1000 to 0x3000 merged with 0x2000 to 0x3800 grows by 0x800. A header lying wholly
        // inside the lower one adds nothing.
        if (high_end > low_end) {
          uint64_t extra = high_end - low_end;
          low.p_memsz += extra;
          low.p_filesz += extra;
        }
        high.p_type = PT_NULL;
        again = true;
        break;
      }
    }
  }
}

// Whether an input section belongs to a header being rewritten.
bool rewrite_member(const asection *s, const Elf_Internal_Shdr *hdr, const Elf_Internal_Phdr &p,
                    bool first_in_dynamic) {
  if (s->output_section == nullptr) return false;
  bool alloc = (s->flags & SEC_ALLOC) != 0;
  // Sections that take no memory are left out, except note sections in a PT_NOTE header.
  if (!alloc && !(p.p_type == PT_NOTE && hdr->sh_type == SHT_NOTE)) return false;
  if (p.p_type == PT_GNU_STACK) return false;
  bool tls = (s->flags & SEC_THREAD_LOCAL) != 0;
  if (p.p_type == PT_TLS && !tls) return false;
  if (tls && p.p_type != PT_TLS && p.p_type != PT_LOAD) return false;
  // Goes by load address when the header has a physical one, so files whose load and run addresses
  // differ still find their sections.
  if (!section_in_segment(s, hdr, &p, p.p_paddr != 0)) return false;
  // An empty section that merely borders on the dynamic segment must not become its first member;
  // only .dynamic itself may do so while empty.
  if (p.p_type == PT_DYNAMIC && s->size == 0 && first_in_dynamic &&
      strcmp(s->name, ".dynamic") != 0)
    return false;
  return true;
}

} // namespace

// Builds a new map from where the output sections now lie. A header without members becomes an
// empty entry, one whose sections all still fit keeps its address, and any other gets a new
// address and may be split into several entries. The map is attached only on success.
bool _zorv_elf_rewrite_program_headers(zorv *ifile, zorv *ofile, zorv_vma max_page_size) {
  elf_object_data *it = elf_tdata(ifile);
  elf_object_data *ot = elf_tdata(ofile);
  if (ot->output_part == nullptr) return true;
  unsigned int in_count = it->elf_header.e_phnum;
  uint64_t phdr_size = it->elf_header.e_phentsize;
  uint64_t ehdr_size = it->elf_header.e_ehsize;
  if (max_page_size == 0) max_page_size = 1;

  // A power above 62 is unusable for the shifts below and is replaced by 0, meaning alignment 1.
  for (asection *o = ofile->sections; o != nullptr; o = o->next)
    if (o->alignment_power > 62) o->alignment_power = 0;

  // Works on a copy, so the merging and address changes below do not touch the input's headers.
  // PT_GNU_RELRO headers are left out and no entry is made for them.
  std::vector<Elf_Internal_Phdr> phdrs;
  for (unsigned int i = 0; i < in_count; ++i)
    if (it->program_headers[i].p_type != PT_GNU_RELRO) phdrs.push_back(it->program_headers[i]);

  // An interpreter header without addresses takes them from its section.
  for (Elf_Internal_Phdr &p : phdrs) {
    if (p.p_type != PT_INTERP || p.p_vaddr != 0 || p.p_paddr != 0 || p.p_memsz != 0) continue;
    for (asection *s = ifile->sections; s != nullptr; s = s->next) {
      const Elf_Internal_Shdr *hdr = section_header(s);
      if (hdr == nullptr || uint64_t(hdr->sh_offset) < p.p_offset ||
          uint64_t(hdr->sh_offset) - p.p_offset >= p.p_filesz)
        continue;
      p.p_vaddr = s->vma;
      p.p_paddr = s->vma;
      break;
    }
  }
  merge_overlapping_loads(phdrs);

  // One mark per input section, by position in the list. It gives a section to the first PT_LOAD
  // that holds it and to no other, while headers of other types may name it as well.
  std::vector<char> placed(size_t(ifile->section_count) + 1, 0);
  std::vector<asection *> in_members;
  std::vector<asection *> out_members;
  elf_segment_map_entry *head = nullptr;
  elf_segment_map_entry **tail = &head;
  unsigned int made = 0;
  elf_segment_map_entry *remembers_headers = nullptr;
  bool phdrs_placed = false;

  for (const Elf_Internal_Phdr &p : phdrs) {
    if (p.p_type == PT_NULL) continue;
    in_members.clear();
    unsigned int position = 0;
    for (asection *s = ifile->sections; s != nullptr; s = s->next, ++position) {
      const Elf_Internal_Shdr *hdr = section_header(s);
      if (hdr == nullptr || position >= placed.size()) continue;
      if (p.p_type == PT_LOAD && placed[position]) continue;
      if (!rewrite_member(s, hdr, p, in_members.empty())) continue;
      in_members.push_back(s);
      if (p.p_type == PT_LOAD) placed[position] = 1;
    }

    auto new_entry = [&](unsigned int n) -> elf_segment_map_entry * {
      elf_segment_map_entry *m = _zorv_elf_new_segment_map_entry(ofile, n);
      if (m == nullptr) return nullptr;
      m->count = 0; // room for n sections; filled as they are placed
      m->p_type = p.p_type;
      m->p_flags = p.p_flags;
      m->flags_valid = 1;
      // Only demand-paged files keep an alignment, limited to the page size: 0x200000 with a page
      // size of 0x1000 becomes 0x1000.
      if (p.p_type == PT_LOAD && (ifile->flags & FILE_D_PAGED) != 0 && p.p_align > 1) {
        m->p_align = std::min<uint64_t>(p.p_align, max_page_size);
        m->align_valid = 1;
      }
      // Counts split-off entries too, for the correction at the end.
      ++made;
      return m;
    };

    elf_segment_map_entry *m = new_entry(unsigned(in_members.size()));
    if (m == nullptr) return false;
    m->has_file_header = covers_file_header(&p, it);
    if (covers_program_headers(&p, it) && (p.p_type != PT_LOAD || !phdrs_placed)) {
      m->has_program_headers = 1;
      if (p.p_type == PT_LOAD) phdrs_placed = true;
    }

    if (in_members.empty()) {
      // A segment with memory but no file bytes can be a plain reservation and passes without a
      // warning, as does one that holds the program headers.
      if (p.p_type == PT_LOAD && !m->has_program_headers && (p.p_filesz != 0 || p.p_memsz == 0))
        _zorv_error_handler("%pB: warning: empty loadable segment detected at vaddr=%#" PRIx64
                            ", is this intentional?",
                            ifile, uint64_t(p.p_vaddr));
      m->vaddr_offset = p.p_vaddr;
      append_entry(&tail, m);
      continue;
    }
    m->p_paddr = p.p_paddr;
    m->paddr_valid = 1;

    // The output sections, by load address.
    out_members.clear();
    for (asection *s : in_members)
      out_members.push_back(s->output_section);
    // Stable: sections at one address keep the input's order.
    std::vector<std::pair<zorv_vma, size_t>> order;
    for (size_t k = 0; k < out_members.size(); ++k)
      order.emplace_back(out_members[k]->lma, k);
    // Pairs compare by address first and then by index, so equal addresses keep their order
    // although std::sort itself is not stable.
    std::sort(order.begin(), order.end());
    std::vector<asection *> sorted;
    for (const auto &o : order)
      sorted.push_back(out_members[o.second]);
    out_members.swap(sorted);
    auto fits = [&](const asection *o) {
      return o->lma >= p.p_paddr && o->lma - p.p_paddr <= p.p_memsz &&
             o->size <= p.p_memsz - (o->lma - p.p_paddr);
    };
    // Output addresses and sizes are tested against the input header's range, so a section that
    // grew past the end counts as moved too.
    bool all_fit = std::all_of(out_members.begin(), out_members.end(), fits);

    if (all_fit) {
      zorv_vma low = out_members.front()->lma;
      for (asection *o : out_members)
        m->sections[m->count++] = o;
      m->vaddr_offset = p.p_paddr + header_bytes(m, it) - low;
      append_entry(&tail, m);
      continue;
    }

    // The sections moved: the entry starts at the lowest one that still
    // fits (or the first that does not), with room for the headers it holds.
    const asection *start = nullptr;
    for (const asection *o : out_members)
      if (fits(o)) {
        start = o;
        break;
      }
    if (start == nullptr) start = out_members.front();
    zorv_vma paddr = start->lma;
    if (m->has_program_headers) {
      // Room for the input's number of headers; if splitting makes more, the start is lowered
      // again after the loop.
      paddr -= uint64_t(in_count) * phdr_size;
      remembers_headers = m;
    }
    if (m->has_file_header) {
      uint64_t align = uint64_t(1) << std::min<uint32_t>(start->alignment_power, 62);
      if (p.p_align != 0 && p.p_align < align) align = p.p_align;
      // With a section at 0x11000 aligned to 0x1000, two 56-byte headers and a 64-byte file header
      // lead back to 0x10f50, rounded down to 0x10000. The check below then goes forward: 0x100b0
      // rounds up to 0x11000, where the section is.
      paddr = align_down(paddr - ehdr_size, align);
    }
    m->p_paddr = paddr;
    m->vaddr_offset = 0;

    elf_segment_map_entry *cur = m;
    zorv_vma prev_end = 0;
    for (asection *o : out_members) {
      if (cur->count == 0) {
        uint64_t align = uint64_t(1) << std::min<uint32_t>(o->alignment_power, 62);
        // The first section of an entry must sit exactly where the headers and its alignment put
        // it; anything else cannot be expressed by this map and fails. In a split-off entry this
        // means its address must be aligned.
        zorv_vma expected = align_up(cur->p_paddr + header_bytes(cur, it), align);
        if (o->lma != expected) {
          zorv_set_error(zorv_error_sorry);
          _zorv_error_handler("sorry, cannot handle this file");
          return false;
        }
      } else {
        bool overlap = o->lma < prev_end;
        // With pages of 0x1000 and a previous end of 0x11234, rounded to 0x12000, the limit is
        // 0x13000. A section at 0x12800 rounds to just that and stays, one at 0x13800 rounds to
        // 0x14000 and starts a new entry.
        bool gap =
            align_up(o->lma, max_page_size) > align_up(prev_end, max_page_size) + max_page_size;
        if (overlap || gap) {
          append_entry(&tail, cur);
          cur = new_entry(unsigned(out_members.size()));
          if (cur == nullptr) return false;
          // The new entry keeps the type and flags of the header being split but starts directly
          // at this section, as the headers stay with the first entry.
          cur->p_paddr = o->lma;
          cur->paddr_valid = 1;
        }
      }
      cur->sections[cur->count++] = o;
      prev_end = o->lma + o->size;
    }
    append_entry(&tail, cur);
  }

  // Extra headers push the table's start down.
  if (remembers_headers != nullptr && made > in_count) {
    // Four input headers and six entries need two more 56-byte headers, so the segment starts 112
    // bytes lower. PT_PHDR entries then follow the table, which lies after the file header if the
    // segment holds that too.
    remembers_headers->p_paddr -= uint64_t(made - in_count) * phdr_size;
    for (elf_segment_map_entry *e = head; e != nullptr; e = e->next)
      if (e->p_type == PT_PHDR) {
        e->p_paddr =
            remembers_headers->p_paddr + (remembers_headers->has_file_header ? ehdr_size : 0);
        e->paddr_valid = 1;
      }
  }
  ot->output_part->segment_map = head;
  return true;
}

bool _zorv_elf_copy_private_header_data(zorv *ifile, zorv *ofile) {
  if (!is_elf(ifile) || !is_elf(ofile)) return true;
  elf_object_data *it = elf_tdata(ifile);
  elf_object_data *ot = elf_tdata(ofile);
  // A map that already exists is kept, so headers chosen by someone else are not replaced.
  if (ot->output_part != nullptr && ot->output_part->segment_map == nullptr &&
      it->program_headers != nullptr && it->elf_header.e_phnum != 0) {
    bool ok;
    if (can_copy_program_headers(ifile, ofile)) {
      ok = _zorv_elf_copy_program_headers(ifile, ofile);
    } else {
      // For files of one target the largest PT_LOAD alignment serves as page size, skipping ones
      // above 2^62. If none remains, or the targets differ, the output's back end supplies it.
      zorv_vma page = 0;
      if (ifile->target == ofile->target) {
        for (unsigned int i = 0; i < it->elf_header.e_phnum; ++i) {
          const Elf_Internal_Phdr &p = it->program_headers[i];
          if (p.p_type != PT_LOAD) continue;
          if (p.p_align > (uint64_t(1) << 62)) {
            _zorv_error_handler("%pB: warning: segment alignment of %#" PRIx64 " is too large",
                                ifile, uint64_t(p.p_align));
            continue;
          }
          page = std::max<zorv_vma>(page, p.p_align);
        }
      }
      if (page == 0) page = get_elf_backend_data(ofile)->max_page_size;
      ok = _zorv_elf_rewrite_program_headers(ifile, ofile, page);
    }
    if (!ok) return false;
  }
  // Runs even when no map was needed; the null argument marks this as a copy, where a dropped
  // section has no output section.
  return _zorv_elf_adjust_group_sections(ifile, nullptr);
}

// ---------------------------------------------------------------------------
// Printing

namespace {

struct tag_name {
  int64_t tag;
  const char *name;
};

// Searched from front to back, so the order does not matter. A tag that is not listed makes the
// lookup return null.
constexpr tag_name dynamic_tag_names[] = {
    {1, "NEEDED"},
    {2, "PLTRELSZ"},
    {3, "PLTGOT"},
    {4, "HASH"},
    {5, "STRTAB"},
    {6, "SYMTAB"},
    {7, "RELA"},
    {8, "RELASZ"},
    {9, "RELAENT"},
    {10, "STRSZ"},
    {11, "SYMENT"},
    {12, "INIT"},
    {13, "FINI"},
    {14, "SONAME"},
    {15, "RPATH"},
    {16, "SYMBOLIC"},
    {17, "REL"},
    {18, "RELSZ"},
    {19, "RELENT"},
    {20, "PLTREL"},
    {21, "DEBUG"},
    {22, "TEXTREL"},
    {23, "JMPREL"},
    {24, "BIND_NOW"},
    {25, "INIT_ARRAY"},
    {26, "FINI_ARRAY"},
    {27, "INIT_ARRAYSZ"},
    {28, "FINI_ARRAYSZ"},
    {29, "RUNPATH"},
    {30, "FLAGS"},
    {32, "PREINIT_ARRAY"},
    {33, "PREINIT_ARRAYSZ"},
    {35, "RELRSZ"},
    {36, "RELR"},
    {37, "RELRENT"},
    {0x6ffffdf8, "CHECKSUM"},
    {0x6ffffdf9, "PLTPADSZ"},
    {0x6ffffdfa, "MOVEENT"},
    {0x6ffffdfb, "MOVESZ"},
    {0x6ffffdfc, "FEATURE"},
    {0x6ffffdfd, "POSFLAG_1"},
    {0x6ffffdfe, "SYMINSZ"},
    {0x6ffffdff, "SYMINENT"},
    {0x6ffffef5, "GNU_HASH"},
    {0x6ffffefa, "CONFIG"},
    {0x6ffffefb, "DEPAUDIT"},
    {0x6ffffefc, "AUDIT"},
    {0x6ffffefd, "PLTPAD"},
    {0x6ffffefe, "MOVETAB"},
    {0x6ffffeff, "SYMINFO"},
    {0x6ffffff0, "VERSYM"},
    {0x6ffffff9, "RELACOUNT"},
    {0x6ffffffa, "RELCOUNT"},
    {0x6ffffffb, "FLAGS_1"},
    {0x6ffffffc, "VERDEF"},
    {0x6ffffffd, "VERDEFNUM"},
    {0x6ffffffe, "VERNEED"},
    {0x6fffffff, "VERNEEDNUM"},
    {0x7ffffffd, "AUXILIARY"},
    {0x7ffffffe, "USED"},
    {0x7fffffff, "FILTER"},
};

// Tags whose value is an offset into the dynamic string table.
bool tag_names_string(int64_t tag) {
  // The printer passes these values to the string lookup and prints others in hexadecimal, so a
  // tag listed here must hold a string table offset.
  switch (tag) {
  case 1:          // NEEDED
  case 14:         // SONAME
  case 15:         // RPATH
  case 29:         // RUNPATH
  case 0x6ffffefa: // CONFIG
  case 0x6ffffefb: // DEPAUDIT
  case 0x6ffffefc: // AUDIT
  case 0x7ffffffd: // AUXILIARY
  case 0x7fffffff: // FILTER
    return true;
  default:
    return false;
  }
}

// Null tells the caller to print the number instead.
const char *segment_type_name(uint64_t type) {
  switch (type) {
  case PT_NULL:
    return "NULL";
  case PT_LOAD:
    return "LOAD";
  case PT_DYNAMIC:
    return "DYNAMIC";
  case PT_INTERP:
    return "INTERP";
  case PT_NOTE:
    return "NOTE";
  case PT_SHLIB:
    return "SHLIB";
  case PT_PHDR:
    return "PHDR";
  case PT_TLS:
    return "TLS";
  case PT_GNU_EH_FRAME:
    return "EH_FRAME";
  case PT_GNU_STACK:
    return "STACK";
  case PT_GNU_RELRO:
    return "RELRO";
  case PT_GNU_SFRAME:
    return "SFRAME";
  default:
    return nullptr;
  }
}

void print_program_headers(zorv *zfile, FILE *f) {
  elf_object_data *t = elf_tdata(zfile);
  fprintf(f, "\nProgram Header:\n");
  for (unsigned int i = 0; i < t->elf_header.e_phnum; ++i) {
    const Elf_Internal_Phdr &p = t->program_headers[i];
    // Declared inside the loop because `name` may point into it until the line has been printed.
    char buf[32];
    const char *name = segment_type_name(p.p_type);
    if (name == nullptr) {
      snprintf(buf, sizeof buf, "0x%" PRIx64, p.p_type);
      name = buf;
    }
    fprintf(f, "%8s off    0x", name);
    zorv_print_vma(zfile, f, p.p_offset);
    fprintf(f, " vaddr 0x");
    zorv_print_vma(zfile, f, p.p_vaddr);
    fprintf(f, " paddr 0x");
    zorv_print_vma(zfile, f, p.p_paddr);
    // Shown as an exponent: an alignment of 0x1000 prints as 2**12.
    fprintf(f, " align 2**%u\n", zorv_log2(p.p_align));
    fprintf(f, "         filesz 0x");
    zorv_print_vma(zfile, f, p.p_filesz);
    fprintf(f, " memsz 0x");
    zorv_print_vma(zfile, f, p.p_memsz);
    fprintf(f, " flags %c%c%c", (p.p_flags & PF_R) != 0 ? 'r' : '-',
            (p.p_flags & PF_W) != 0 ? 'w' : '-', (p.p_flags & PF_X) != 0 ? 'x' : '-');
    // Bits beyond read, write and execute have no letter and follow as a hexadecimal number.
    if ((p.p_flags & ~uint64_t(PF_R | PF_W | PF_X)) != 0)
      fprintf(f, " %" PRIx64, p.p_flags & ~uint64_t(PF_R | PF_W | PF_X));
    fprintf(f, "\n");
  }
}

bool print_dynamic_section(zorv *zfile, FILE *f) {
  asection *dyn = zorv_get_section_by_name(zfile, ".dynamic");
  // A file without a loaded dynamic section is not an error; there is just nothing to print.
  if (dyn == nullptr || (dyn->flags & SEC_ALLOC) == 0) return true;
  fprintf(f, "\nDynamic Section:\n");

  zorv_byte *contents = nullptr;
  // Each way out from here on hands the contents back, the failed mapping included.
  if (!elf_mmap_section_contents(zfile, dyn, &contents)) {
    _zorv_elf_munmap_section_contents(dyn, contents);
    return false;
  }
  unsigned int index = _zorv_elf_section_to_index(zfile, dyn);
  // The header is needed for its sh_link, the index of the string table the entries refer to.
  // Without it the names cannot be looked up and printing fails.
  Elf_Internal_Shdr *hdr = index == SHN_NOT_REPRESENTABLE ? nullptr : header_at(zfile, index);
  if (hdr == nullptr) {
    _zorv_elf_munmap_section_contents(dyn, contents);
    return false;
  }
  unsigned int strndx = hdr->sh_link;

  const elf_backend_data *bed = get_elf_backend_data(zfile);
  // The entry size depends on the file's class, 8 bytes for 32-bit ELF and 16 for 64-bit. Of 40
  // bytes with 16-byte entries two are read, and the 8 left over are ignored.
  size_t entsize = bed->s->sizeof_dyn;
  zorv_size_type size = dyn->size;
  bool ok = true;
  // `at` never passes `size`: it moves only by whole entries that fit.
  for (zorv_size_type at = 0; contents != nullptr && entsize != 0 && size - at >= entsize;
       at += entsize) {
    Elf_Internal_Dyn d;
    bed->s->swap_dyn_in(zfile, contents + at, &d);
    // DT_NULL ends the array even when the section is larger; spare entries after it are not
    // shown.
    if (d.d_tag == DT_NULL) break;

    const char *name = _zorv_elf_dynamic_tag_name(d.d_tag);
    char buf[32];
    // The shared table comes first and the back end is asked only about tags it lacks; failing
    // both, the number is printed.
    if (name == nullptr && bed->dynamic_tag_name != nullptr) name = bed->dynamic_tag_name(d.d_tag);
    if (name == nullptr) {
      snprintf(buf, sizeof buf, "%#" PRIx64, uint64_t(d.d_tag));
      name = buf;
    }
    fprintf(f, "  %-20s ", name);
    if (tag_names_string(d.d_tag)) {
      // The lookup takes a 32-bit offset, so a larger value would be cut down and name an
      // unrelated string. What has been printed so far stays, and the result is false.
      if (d.d_un.d_val > UINT32_MAX) {
        ok = false;
        break;
      }
      const char *s = zorv_elf_string_from_section(zfile, strndx, uint32_t(d.d_un.d_val));
      if (s == nullptr) {
        ok = false;
        break;
      }
      fprintf(f, "%s", s);
    } else {
      fprintf(f, "0x");
      zorv_print_vma(zfile, f, d.d_un.d_val);
    }
    fprintf(f, "\n");
  }
  _zorv_elf_munmap_section_contents(dyn, contents);
  return ok;
}

void print_versions(zorv *zfile, FILE *f) {
  elf_object_data *t = elf_tdata(zfile);
  if (t->verdef != nullptr && t->verdef_count != 0) {
    fprintf(f, "\nVersion definitions:\n");
    for (Elf_Internal_Verdef *d = &t->verdef[0]; d != nullptr; d = d->vd_next_def) {
      fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", int(d->vd_ndx), unsigned(d->vd_flags),
              static_cast<unsigned long>(d->vd_hash),
              d->vd_name_string != nullptr ? d->vd_name_string : "<corrupt>");
      Elf_Internal_Verdaux *a = d->vd_aux_list;
      // The first auxiliary entry names the version itself, already printed above. Only the ones
      // after it, the versions this one builds on, go on a line of their own.
      if (a != nullptr && a->vda_next_aux != nullptr) {
        fprintf(f, "\t");
        for (a = a->vda_next_aux; a != nullptr; a = a->vda_next_aux)
          fprintf(f, "%s ", a->vda_name_string != nullptr ? a->vda_name_string : "<corrupt>");
        fprintf(f, "\n");
      }
    }
  }
  if (t->verref != nullptr) {
    fprintf(f, "\nVersion References:\n");
    for (Elf_Internal_Verneed *n = t->verref; n != nullptr; n = n->vn_next_need) {
      fprintf(f, "  required from %s:\n",
              n->vn_file_name != nullptr ? n->vn_file_name : "<corrupt>");
      for (Elf_Internal_Vernaux *a = n->vn_aux_list; a != nullptr; a = a->vna_next_aux)
        fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->vna_hash),
                unsigned(a->vna_flags), int(a->vna_other),
                a->vna_name_string != nullptr ? a->vna_name_string : "<corrupt>");
    }
  }
}

} // namespace

const char *_zorv_elf_dynamic_tag_name(int64_t tag) {
  for (const tag_name &t : dynamic_tag_names)
    if (t.tag == tag) return t.name;
  return nullptr;
}

// Prints program headers, dynamic section and versions in that order and stops at the first
// failure, with the earlier parts already written.
bool _zorv_elf_print_private_file_data(zorv *zfile, void *stream) {
  if (!is_elf(zfile)) return true;
  auto *f = static_cast<FILE *>(stream);
  elf_object_data *t = elf_tdata(zfile);

  if (t->program_headers != nullptr && t->elf_header.e_phnum != 0) print_program_headers(zfile, f);
  if (!print_dynamic_section(zfile, f)) return false;

  // The version tables may not have been read yet: a section index without a table says so, and
  // both are then loaded before printing.
  bool unread_defs = t->dynverdef_section != 0 && t->verdef == nullptr;
  bool unread_refs = t->dynverref_section != 0 && t->verref == nullptr;
  if ((unread_defs || unread_refs) && !_zorv_elf_read_version_tables(zfile, false)) return false;
  print_versions(zfile, f);
  return true;
}
