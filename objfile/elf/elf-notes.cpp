// ELF notes, sections made from segments, core files and images of loaded
// files.
//
// A note is a small tagged record: the size of an owner name, the size of a
// descriptor, a type, then the name and the descriptor, each padded to the
// note alignment (4, or 8 for some 64-bit notes). Objects carry notes in
// SHT_NOTE sections: the "GNU" build-id (a digest that names one build of a
// program, so that debuggers can find its separate debug file), the "GNU"
// property note, and the "stapsdt" probes of SystemTap. Core files carry
// theirs in PT_NOTE segments, where they describe the dumped process.
//
// A core file is the memory image of a crashed process: an ELF file of type
// ET_CORE with program headers but usually no section headers. The library
// shows it as sections made from its segments ("load1", "note0", ...) and
// from its notes. A loaded ELF object can also be read back from the memory
// of another process, through a routine that fetches bytes by address; the
// result is an in-memory file that reads like the original.
//
// The class-dependent routines are written once, as templates over the
// class, and instantiated for ELF64 and ELF32.
#include "objfile/elf/elfcode.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

// ---------------------------------------------------------------------------
// What the two classes differ in here

template <unsigned Bits> struct core_class;

template <> struct core_class<64> {
  static constexpr unsigned ehdr_size = 64;
  static constexpr unsigned shdr_size = 64;
  static constexpr unsigned phdr_size = 56;
  static constexpr unsigned char elfclass = ELFCLASS64;
  // Where the section-header fields of the file header lie, and how wide
  // e_shoff is.
  static constexpr unsigned e_shoff_at = 40;
  static constexpr unsigned e_shoff_size = 8;
  static constexpr unsigned e_shnum_at = 60;
  static constexpr unsigned e_shstrndx_at = 62;
  static void swap_ehdr_in(zorv *zfile, const void *ext, Elf_Internal_Ehdr *dst) {
    zorv_elf64_swap_ehdr_in(zfile, ext, dst);
  }
  static void swap_shdr_in(zorv *zfile, const void *ext, Elf_Internal_Shdr *dst) {
    zorv_elf64_swap_shdr_in(zfile, ext, dst);
  }
  static void swap_phdr_in(zorv *zfile, const void *ext, Elf_Internal_Phdr *dst) {
    zorv_elf64_swap_phdr_in(zfile, ext, dst);
  }
};

template <> struct core_class<32> {
  static constexpr unsigned ehdr_size = 52;
  static constexpr unsigned shdr_size = 40;
  static constexpr unsigned phdr_size = 32;
  static constexpr unsigned char elfclass = ELFCLASS32;
  static constexpr unsigned e_shoff_at = 32;
  static constexpr unsigned e_shoff_size = 4;
  static constexpr unsigned e_shnum_at = 48;
  static constexpr unsigned e_shstrndx_at = 50;
  static void swap_ehdr_in(zorv *zfile, const void *ext, Elf_Internal_Ehdr *dst) {
    zorv_elf32_swap_ehdr_in(zfile, ext, dst);
  }
  static void swap_shdr_in(zorv *zfile, const void *ext, Elf_Internal_Shdr *dst) {
    zorv_elf32_swap_shdr_in(zfile, ext, dst);
  }
  static void swap_phdr_in(zorv *zfile, const void *ext, Elf_Internal_Phdr *dst) {
    zorv_elf32_swap_phdr_in(zfile, ext, dst);
  }
};

// Whether the identification of a file header is that of the class Bits in
// the byte order of `target`'s headers. The version is checked on request.
template <unsigned Bits>
bool ident_matches(const zorv_target *target, const unsigned char *ident, bool check_version) {
  if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
      ident[EI_MAG3] != ELFMAG3)
    return false;
  if (check_version && ident[EI_VERSION] != EV_CURRENT) return false;
  if (ident[EI_CLASS] != core_class<Bits>::elfclass) return false;
  if (ident[EI_DATA] == ELFDATA2LSB) return target->header_byteorder == ZORV_ENDIAN_LITTLE;
  if (ident[EI_DATA] == ELFDATA2MSB) return target->header_byteorder == ZORV_ENDIAN_BIG;
  return false;
}

zorv_cleanup wrong_format() {
  zorv_set_error(zorv_error_wrong_format);
  return nullptr;
}

bool seek_to(zorv *zfile, uint64_t position) {
  if (position > uint64_t(INT64_MAX)) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  return zorv_seek(zfile, file_ptr(position), SEEK_SET) == 0;
}

// ---------------------------------------------------------------------------
// Notes

// The build-id and property notes of owner "GNU".
bool read_gnu_note(zorv *zfile, Elf_Internal_Note *note) {
  switch (note->type) {
  case 3: { // NT_GNU_BUILD_ID
    if (note->descsz == 0) return false;
    auto *id = static_cast<zorv_build_id *>(
        zorv_alloc(zfile, offsetof(zorv_build_id, data) + note->descsz));
    if (id == nullptr) return false;
    id->size = note->descsz;
    memcpy(id->data, note->descdata, note->descsz);
    zfile->build_id = id;
    return true;
  }
  case 5: // NT_GNU_PROPERTY_TYPE_0
    return _zorv_elf_parse_gnu_properties(zfile, note);
  default:
    return true;
  }
}

// A SystemTap probe note, kept whole for the tools that list probes.
bool read_stapsdt_note(zorv *zfile, const Elf_Internal_Note *note) {
  auto *sdt =
      static_cast<elf_sdt_note *>(zorv_alloc(zfile, offsetof(elf_sdt_note, data) + note->descsz));
  if (sdt == nullptr) return false;
  sdt->size = note->descsz;
  memcpy(sdt->data, note->descdata, note->descsz);
  elf_object_data *tdata = elf_tdata(zfile);
  sdt->next = tdata->sdt_notes;
  tdata->sdt_notes = sdt;
  return true;
}

bool read_object_note(zorv *zfile, Elf_Internal_Note *note) {
  if (note->namesz == 4 && memcmp(note->namedata, "GNU", 4) == 0)
    return note->type == 3 || note->type == 5 ? read_gnu_note(zfile, note) : true;
  if (note->namesz == 8 && memcmp(note->namedata, "stapsdt", 8) == 0 && note->type == 3)
    return read_stapsdt_note(zfile, note);
  return true;
}

// The readers of core-file notes by owner. The table is tried from its end:
// the first row whose owner is a prefix of the note's owner name wins, and
// the empty owner of the first row takes every note left.
struct core_note_owner {
  const char *prefix;
  size_t length;
  bool (*reader)(zorv *zfile, Elf_Internal_Note *note);
};

constexpr core_note_owner zorv_elfcore_note_owners[] = {
    {"", 0, _zorv_elfcore_read_note},
    {"FreeBSD", 7, _zorv_elfcore_read_freebsd_note},
    {"NetBSD-CORE", 11, _zorv_elfcore_read_netbsd_note},
    {"OpenBSD", 7, _zorv_elfcore_read_openbsd_note},
    {"QNX", 3, _zorv_elfcore_read_qnx_note},
    {"SPU/", 4, _zorv_elfcore_read_spu_note},
    {"GNU", 3, _zorv_elf_read_gnu_core_note},
    {"CORE", 4, _zorv_elfcore_read_solaris_note},
};

bool read_core_note(zorv *zfile, Elf_Internal_Note *note) {
  for (size_t i = std::size(zorv_elfcore_note_owners); i-- > 0;) {
    const core_note_owner &row = zorv_elfcore_note_owners[i];
    if (note->namesz >= row.length && strncmp(note->namedata, row.prefix, row.length) == 0)
      return row.reader(zfile, note);
  }
  return true;
}

} // namespace

bool _zorv_elf_read_gnu_core_note(zorv *zfile, Elf_Internal_Note *note) {
  return read_gnu_note(zfile, note);
}

bool zorv_elf_parse_notes(zorv *zfile, char *buf, size_t size, file_ptr offset, size_t align) {
  if (align < 4) align = 4;
  if (align != 4 && align != 8) return false;

  // Positions are kept as distances from the start of the buffer, so no
  // pointer is ever formed past its end.
  size_t at = 0;
  while (size - at >= 12) {
    Elf_Internal_Note note;
    note.namesz = zorv_get_32(zfile, buf + at);
    note.descsz = zorv_get_32(zfile, buf + at + 4);
    note.type = zorv_get_32(zfile, buf + at + 8);
    note.namedata = buf + at + 12;
    if (note.namesz > size - at - 12) return false;

    uint64_t descoff = at + ((12 + note.namesz + align - 1) & ~uint64_t(align - 1));
    if (note.descsz != 0 && (descoff >= size || note.descsz > size - descoff)) return false;
    note.descdata = note.descsz != 0 ? buf + descoff : nullptr;
    note.descpos = offset + file_ptr(descoff);

    switch (zfile->format) {
    case zorv_object:
      if (!read_object_note(zfile, &note)) return false;
      break;
    case zorv_core:
      if (!read_core_note(zfile, &note)) return false;
      break;
    default:
      return true;
    }

    uint64_t next = descoff + ((note.descsz + align - 1) & ~uint64_t(align - 1));
    if (next >= size) return true;
    at = size_t(next);
  }
  return true;
}

bool zorv_elf_read_notes(zorv *zfile, file_ptr offset, zorv_size_type size, size_t align) {
  if (size == 0 || size == ~zorv_size_type(0)) return true;
  if (offset < 0 || zorv_seek(zfile, offset, SEEK_SET) != 0) return false;
  ufile_ptr filesize = zorv_get_file_size(zfile);
  if (filesize != 0 && (filesize < size || ufile_ptr(offset) > filesize - size)) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  // One byte more, a NUL, so that a name at the very end is terminated.
  auto *buf = static_cast<char *>(zorv_malloc(size + 1));
  if (buf == nullptr) return false;
  if (zorv_read(buf, size, zfile) != size) {
    free(buf);
    return false;
  }
  buf[size] = '\0';
  bool ok = zorv_elf_parse_notes(zfile, buf, size_t(size), offset, align);
  free(buf);
  return ok;
}

// ---------------------------------------------------------------------------
// Sections from program headers

bool _zorv_elf_make_section_from_phdr(zorv *zfile, Elf_Internal_Phdr *hdr, int hdr_index,
                                      const char *type_name) {
  unsigned int opb = zorv_octets_per_byte(zfile, nullptr);
  if (opb == 0) opb = 1;
  // A segment with more memory than file image becomes two sections.
  bool split = hdr->p_memsz > 0 && hdr->p_filesz > 0 && hdr->p_memsz > hdr->p_filesz;

  auto make = [&](const char *suffix) -> asection * {
    int length = snprintf(nullptr, 0, "%s%d%s", type_name, hdr_index, suffix);
    if (length < 0) return nullptr;
    auto *name = static_cast<char *>(zorv_alloc(zfile, size_t(length) + 1));
    if (name == nullptr) return nullptr;
    snprintf(name, size_t(length) + 1, "%s%d%s", type_name, hdr_index, suffix);
    return zorv_make_section_anyway(zfile, name);
  };

  if (hdr->p_filesz > 0) {
    asection *newsect = make(split ? "a" : "");
    if (newsect == nullptr) return false;
    newsect->vma = hdr->p_vaddr / opb;
    newsect->lma = hdr->p_paddr / opb;
    newsect->size = hdr->p_filesz;
    newsect->filepos = file_ptr(hdr->p_offset);
    newsect->flags |= SEC_HAS_CONTENTS;
    newsect->alignment_power = zorv_log2(hdr->p_align);
    if (hdr->p_type == PT_LOAD) {
      newsect->flags |= SEC_ALLOC | SEC_LOAD;
      if ((hdr->p_flags & PF_X) != 0) newsect->flags |= SEC_CODE;
    }
    if ((hdr->p_flags & PF_W) == 0) newsect->flags |= SEC_READONLY;
  }

  if (hdr->p_memsz > hdr->p_filesz) {
    asection *newsect = make(split ? "b" : "");
    if (newsect == nullptr) return false;
    newsect->vma = (hdr->p_vaddr + hdr->p_filesz) / opb;
    newsect->lma = (hdr->p_paddr + hdr->p_filesz) / opb;
    newsect->size = hdr->p_memsz - hdr->p_filesz;
    newsect->filepos = file_ptr(hdr->p_offset + hdr->p_filesz);
    // The memory part starts inside the segment: its alignment is what its
    // address allows, never more than the segment's.
    zorv_vma align = newsect->vma & -newsect->vma;
    if (align == 0 || align > hdr->p_align) align = hdr->p_align;
    newsect->alignment_power = zorv_log2(align);
    if (hdr->p_type == PT_LOAD) {
      newsect->flags |= SEC_ALLOC;
      if ((hdr->p_flags & PF_X) != 0) newsect->flags |= SEC_CODE;
    }
    if ((hdr->p_flags & PF_W) == 0) newsect->flags |= SEC_READONLY;
  }
  return true;
}

bool zorv_elf_section_from_program_header(zorv *zfile, Elf_Internal_Phdr *hdr, int hdr_index) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const char *type_name = nullptr;
  switch (hdr->p_type) {
  case PT_NULL:
    type_name = "null";
    break;
  case PT_LOAD: {
    if (!_zorv_elf_make_section_from_phdr(zfile, hdr, hdr_index, "load")) return false;
    // A core file may hold the executable's headers, and with them its
    // build-id, at the start of a loaded segment.
    if (zfile->format == zorv_core && zfile->build_id == nullptr &&
        bed->core_find_build_id != nullptr)
      bed->core_find_build_id(zfile, hdr->p_offset);
    return true;
  }
  case PT_DYNAMIC:
    type_name = "dynamic";
    break;
  case PT_INTERP:
    type_name = "interp";
    break;
  case PT_NOTE:
    if (!_zorv_elf_make_section_from_phdr(zfile, hdr, hdr_index, "note")) return false;
    return zorv_elf_read_notes(zfile, file_ptr(hdr->p_offset), hdr->p_filesz, hdr->p_align);
  case PT_SHLIB:
    type_name = "shlib";
    break;
  case PT_PHDR:
    type_name = "phdr";
    break;
  case PT_GNU_EH_FRAME:
    type_name = "eh_frame_hdr";
    break;
  case PT_GNU_STACK:
    type_name = "stack";
    break;
  case PT_GNU_RELRO:
    type_name = "relro";
    break;
  case PT_GNU_SFRAME:
    type_name = "sframe";
    break;
  default: {
    // Types of the processor or the system: the back end's.
    auto hook = bed->section_from_program_header != nullptr ? bed->section_from_program_header
                                                            : _zorv_elf_make_section_from_phdr;
    return hook(zfile, hdr, hdr_index, "proc");
  }
  }
  return _zorv_elf_make_section_from_phdr(zfile, hdr, hdr_index, type_name);
}

// ---------------------------------------------------------------------------
// Core files

namespace {

// The largest number of program headers a core file is taken to have.
constexpr uint64_t max_core_phnum = 0x3ffffff;

template <unsigned Bits> zorv_cleanup core_file_p(zorv *zfile) {
  using C = core_class<Bits>;

  unsigned char x_ehdr[C::ehdr_size];
  if (zorv_read(x_ehdr, sizeof x_ehdr, zfile) != sizeof x_ehdr) {
    if (zorv_get_error() != zorv_error_system_call) return wrong_format();
    return nullptr;
  }
  // The version is not checked: some dumpers leave it out.
  if (!ident_matches<Bits>(zfile->target, x_ehdr, false)) return wrong_format();

  if (!zfile->target->set_format[zorv_core](zfile)) return nullptr;
  elf_object_data *tdata = elf_tdata(zfile);
  Elf_Internal_Ehdr *ehdr = &tdata->elf_header;
  C::swap_ehdr_in(zfile, x_ehdr, ehdr);

  const elf_backend_data *ebd = get_elf_backend_data(zfile);
  if (ebd->elf_machine_code != EM_NONE) {
    bool machine = ehdr->e_machine == ebd->elf_machine_code ||
                   (ebd->alt_machine_code_1 != 0 && ehdr->e_machine == ebd->alt_machine_code_1) ||
                   (ebd->alt_machine_code_2 != 0 && ehdr->e_machine == ebd->alt_machine_code_2);
    if (!machine) return wrong_format();
    if (ebd->elf_osabi != 0 && ehdr->e_ident[EI_OSABI] != ebd->elf_osabi) return wrong_format();
  }
  if (ehdr->e_phoff == 0 || ehdr->e_type != ET_CORE || ehdr->e_phentsize != C::phdr_size)
    return wrong_format();

  // A count of program headers that does not fit the file header is in
  // section 0's sh_info.
  if (ehdr->e_shoff != 0 && ehdr->e_phnum == PN_XNUM) {
    if (ehdr->e_shoff < C::ehdr_size) return wrong_format();
    unsigned char x_shdr[C::shdr_size];
    if (!seek_to(zfile, ehdr->e_shoff) || zorv_read(x_shdr, sizeof x_shdr, zfile) != sizeof x_shdr)
      return nullptr;
    Elf_Internal_Shdr shdr0;
    C::swap_shdr_in(zfile, x_shdr, &shdr0);
    if (shdr0.sh_info != 0) ehdr->e_phnum = shdr0.sh_info;
  }

  uint32_t phnum = ehdr->e_phnum;
  if (phnum > 1) {
    if (phnum > max_core_phnum) return wrong_format();
    // The last header must be there before the table is allocated.
    uint64_t last;
    if (__builtin_mul_overflow(uint64_t(phnum - 1), C::phdr_size, &last) ||
        __builtin_add_overflow(last, ehdr->e_phoff, &last) || last <= ehdr->e_phoff)
      return wrong_format();
    unsigned char probe[C::phdr_size];
    if (!seek_to(zfile, last) || zorv_read(probe, sizeof probe, zfile) != sizeof probe)
      return nullptr;
  }

  if (!seek_to(zfile, ehdr->e_phoff)) return wrong_format();
  Elf_Internal_Phdr *phdrs = nullptr;
  if (phnum != 0) {
    phdrs = static_cast<Elf_Internal_Phdr *>(
        zorv_alloc(zfile, uint64_t(phnum) * sizeof(Elf_Internal_Phdr)));
    if (phdrs == nullptr) return nullptr;
    for (uint32_t i = 0; i < phnum; ++i) {
      unsigned char x_phdr[C::phdr_size];
      if (zorv_read(x_phdr, sizeof x_phdr, zfile) != sizeof x_phdr) return nullptr;
      C::swap_phdr_in(zfile, x_phdr, &phdrs[i]);
    }
  }
  tdata->program_headers = phdrs;

  if (!zorv_default_set_arch_mach(zfile, zorv_architecture(ebd->arch), 0) &&
      ebd->elf_machine_code != EM_NONE)
    return nullptr;
  if (ebd->object_p_hook != nullptr && !ebd->object_p_hook(zfile)) return wrong_format();

  for (uint32_t i = 0; i < phnum; ++i)
    if (!zorv_elf_section_from_program_header(zfile, &phdrs[i], int(i))) return nullptr;

  ufile_ptr filesize = zorv_get_file_size(zfile);
  if (filesize != 0) {
    for (uint32_t i = 0; i < phnum; ++i) {
      const Elf_Internal_Phdr *p = &phdrs[i];
      if (p->p_filesz == 0) continue;
      if (p->p_offset >= filesize || p->p_filesz > filesize - p->p_offset) {
        _zorv_error_handler("warning: %pB has a segment extending past end of file", zfile);
        zfile->read_only = 1;
        break;
      }
    }
  }

  zfile->start_address = ehdr->e_entry;
  return _zorv_no_cleanup;
}

template <unsigned Bits> bool core_find_build_id(zorv *zfile, zorv_vma offset) {
  using C = core_class<Bits>;

  unsigned char x_ehdr[C::ehdr_size];
  if (!seek_to(zfile, offset) || zorv_read(x_ehdr, sizeof x_ehdr, zfile) != sizeof x_ehdr) {
    if (zorv_get_error() != zorv_error_system_call) zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  if (!ident_matches<Bits>(zfile->target, x_ehdr, true)) {
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  Elf_Internal_Ehdr ehdr;
  C::swap_ehdr_in(zfile, x_ehdr, &ehdr);
  if (ehdr.e_phentsize != C::phdr_size || ehdr.e_phnum == 0) return false;

  uint64_t table;
  if (__builtin_add_overflow(offset, ehdr.e_phoff, &table) || !seek_to(zfile, table)) return false;
  uint64_t amount = uint64_t(ehdr.e_phnum) * C::phdr_size;
  auto *x_phdrs = static_cast<unsigned char *>(zorv_malloc(amount));
  if (x_phdrs == nullptr) return false;
  if (zorv_read(x_phdrs, amount, zfile) != amount) {
    free(x_phdrs);
    return false;
  }
  for (uint32_t i = 0; i < ehdr.e_phnum; ++i) {
    Elf_Internal_Phdr phdr;
    C::swap_phdr_in(zfile, x_phdrs + uint64_t(i) * C::phdr_size, &phdr);
    if (phdr.p_type != PT_NOTE || phdr.p_filesz == 0) continue;
    uint64_t where;
    if (__builtin_add_overflow(offset, phdr.p_offset, &where) || where > uint64_t(INT64_MAX))
      continue;
    zorv_elf_read_notes(zfile, file_ptr(where), phdr.p_filesz, phdr.p_align);
    if (zfile->build_id != nullptr) {
      free(x_phdrs);
      return true;
    }
  }
  free(x_phdrs);
  return false;
}

template <unsigned Bits> bool core_file_matches_executable_p(zorv *core, zorv *exec) {
  if (core->target != exec->target) {
    zorv_set_error(zorv_error_system_call);
    return false;
  }
  // The same build-id is the same program.
  const zorv_build_id *cid = core->build_id;
  const zorv_build_id *eid = exec->build_id;
  if (cid != nullptr && eid != nullptr && cid->size == eid->size &&
      memcmp(cid->data, eid->data, cid->size) == 0)
    return true;

  // Else the program's name, when the core gives one.
  const elf_core_data *cdata = elf_tdata(core)->core;
  const char *corename = cdata != nullptr ? cdata->program : nullptr;
  if (corename == nullptr) return true;
  const char *execname = exec->filename != nullptr ? exec->filename : "";
  if (const char *slash = strrchr(execname, '/'); slash != nullptr) execname = slash + 1;
  return strcmp(execname, corename) == 0;
}

// ---------------------------------------------------------------------------
// Images of loaded files

// A failed read of another process's memory: the routine's error number.
zorv *memory_read_failed(int err) {
  errno = err;
  zorv_set_error(zorv_error_system_call);
  return nullptr;
}

template <unsigned Bits>
zorv *read_from_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size, zorv_vma *loadbasep,
                       zorv_read_memory_fn target_read_memory) {
  using C = core_class<Bits>;

  unsigned char x_ehdr[C::ehdr_size];
  if (int err = target_read_memory(ehdr_vma, x_ehdr, sizeof x_ehdr); err != 0)
    return memory_read_failed(err);
  if (!ident_matches<Bits>(templ->target, x_ehdr, true)) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  Elf_Internal_Ehdr i_ehdr;
  C::swap_ehdr_in(templ, x_ehdr, &i_ehdr);
  if (i_ehdr.e_phentsize != C::phdr_size || i_ehdr.e_phnum == 0) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }

  uint64_t phnum = i_ehdr.e_phnum;
  uint64_t x_amount;
  uint64_t i_amount;
  if (__builtin_mul_overflow(phnum, C::phdr_size, &x_amount) ||
      __builtin_mul_overflow(phnum, sizeof(Elf_Internal_Phdr), &i_amount)) {
    zorv_set_error(zorv_error_file_too_big);
    return nullptr;
  }
  auto *x_phdrs = static_cast<unsigned char *>(zorv_malloc(x_amount));
  auto *i_phdrs = static_cast<Elf_Internal_Phdr *>(zorv_malloc(i_amount));
  auto release = [&]() {
    free(x_phdrs);
    free(i_phdrs);
  };
  if (x_phdrs == nullptr || i_phdrs == nullptr) {
    release();
    return nullptr;
  }
  if (int err = target_read_memory(ehdr_vma + i_ehdr.e_phoff, x_phdrs, x_amount); err != 0) {
    release();
    return memory_read_failed(err);
  }

  unsigned int opb = zorv_octets_per_byte(templ, nullptr);
  if (opb == 0) opb = 1;

  // The image reaches as far as the furthest file image of a segment; the
  // segment whose page holds the file header tells where the file was
  // loaded.
  zorv_size_type contents_size = 0;
  const Elf_Internal_Phdr *first_phdr = nullptr;
  const Elf_Internal_Phdr *last_phdr = nullptr;
  zorv_vma loadbase = ehdr_vma;
  for (uint64_t i = 0; i < phnum; ++i) {
    C::swap_phdr_in(templ, x_phdrs + i * C::phdr_size, &i_phdrs[i]);
    const Elf_Internal_Phdr *p = &i_phdrs[i];
    if (p->p_type != PT_LOAD) continue;
    uint64_t segment_end;
    if (__builtin_add_overflow(p->p_offset, p->p_filesz, &segment_end)) {
      release();
      zorv_set_error(zorv_error_wrong_format);
      return nullptr;
    }
    if (last_phdr == nullptr || segment_end > contents_size) {
      contents_size = segment_end;
      last_phdr = p;
    }
    if (first_phdr == nullptr) {
      uint64_t start = p->p_offset;
      zorv_vma vaddr = p->p_vaddr;
      uint64_t unit;
      if (p->p_align > 1 && !__builtin_mul_overflow(p->p_align, uint64_t(opb), &unit)) {
        start -= start % unit;
        vaddr -= vaddr % unit;
      }
      if (start == 0) {
        loadbase = ehdr_vma - vaddr / opb;
        first_phdr = p;
      }
    }
  }
  if (last_phdr == nullptr) {
    release();
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }

  // The section headers, when the file has them, may lie after the last
  // segment's file image.
  uint64_t shdr_end = 0;
  if (i_ehdr.e_shoff != 0 && i_ehdr.e_shnum != 0 && i_ehdr.e_shentsize != 0) {
    uint64_t table;
    if (__builtin_mul_overflow(uint64_t(i_ehdr.e_shnum), uint64_t(i_ehdr.e_shentsize), &table) ||
        __builtin_add_overflow(table, i_ehdr.e_shoff, &shdr_end))
      shdr_end = ~uint64_t(0);
    if (last_phdr->p_filesz == last_phdr->p_memsz) {
      uint64_t segment_end = last_phdr->p_offset + last_phdr->p_filesz;
      uint64_t page = get_elf_backend_data(templ)->min_page_size;
      if (size >= shdr_end) {
        // Never smaller than what the segments fill.
        if (size > contents_size) contents_size = size;
      } else if (page > 1 && segment_end < shdr_end) {
        uint64_t rounded;
        if (!__builtin_add_overflow(segment_end, page - 1, &rounded) &&
            rounded - rounded % page >= shdr_end)
          contents_size = shdr_end;
      }
    }
  }
  // Room for the file header in any case.
  if (contents_size < C::ehdr_size) contents_size = C::ehdr_size;

  auto *contents = static_cast<zorv_byte *>(zorv_zmalloc(contents_size));
  if (contents == nullptr) {
    release();
    return nullptr;
  }

  for (uint64_t i = 0; i < phnum; ++i) {
    const Elf_Internal_Phdr *p = &i_phdrs[i];
    if (p->p_type != PT_LOAD) continue;
    uint64_t start = p->p_offset;
    uint64_t end = p->p_offset + p->p_filesz;
    zorv_vma vaddr = p->p_vaddr;
    if (p == first_phdr) {
      // From the file header on.
      vaddr -= start;
      start = 0;
    }
    if (p == last_phdr) end = contents_size;
    if (end > contents_size) end = contents_size;
    if (end <= start) continue;
    if (int err = target_read_memory(loadbase + vaddr / opb, contents + start, end - start);
        err != 0) {
      free(contents);
      release();
      return memory_read_failed(err);
    }
  }
  release();

  // The header as read, without section headers when the image does not
  // reach them.
  memcpy(contents, x_ehdr, sizeof x_ehdr);
  if (contents_size < shdr_end) {
    memset(contents + C::e_shoff_at, 0, C::e_shoff_size);
    memset(contents + C::e_shnum_at, 0, 2);
    memset(contents + C::e_shstrndx_at, 0, 2);
  }

  auto *bim = static_cast<zorv_in_memory *>(zorv_malloc(sizeof(zorv_in_memory)));
  if (bim == nullptr) {
    free(contents);
    return nullptr;
  }
  bim->size = contents_size;
  bim->buffer = contents;

  zorv *nfile = _zorv_new_descriptor();
  if (nfile == nullptr || zorv_set_filename(nfile, "<in-memory>") == nullptr) {
    if (nfile != nullptr) _zorv_delete_descriptor(nfile);
    free(contents);
    free(bim);
    return nullptr;
  }
  nfile->target = templ->target;
  nfile->iovec = &_zorv_memory_iovec;
  nfile->stream = bim;
  nfile->flags |= FILE_IN_MEMORY;
  nfile->direction = read_direction;
  nfile->origin = 0;
  nfile->mtime = int64_t(time(nullptr));
  nfile->mtime_set = 1;
  if (loadbasep != nullptr) *loadbasep = loadbase;
  return nfile;
}

} // namespace

// ---------------------------------------------------------------------------
// The instances and the core queries

zorv_cleanup zorv_elf64_core_file_p(zorv *zfile) {
  return core_file_p<64>(zfile);
}
zorv_cleanup zorv_elf32_core_file_p(zorv *zfile) {
  return core_file_p<32>(zfile);
}
bool zorv_elf64_core_file_matches_executable_p(zorv *core, zorv *exec) {
  return core_file_matches_executable_p<64>(core, exec);
}
bool zorv_elf32_core_file_matches_executable_p(zorv *core, zorv *exec) {
  return core_file_matches_executable_p<32>(core, exec);
}
bool zorv_elf64_core_find_build_id(zorv *zfile, zorv_vma offset) {
  return core_find_build_id<64>(zfile, offset);
}
bool zorv_elf32_core_find_build_id(zorv *zfile, zorv_vma offset) {
  return core_find_build_id<32>(zfile, offset);
}
zorv *zorv_elf64_read_from_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                                  zorv_vma *loadbase, zorv_read_memory_fn read_memory) {
  return read_from_memory<64>(templ, ehdr_vma, size, loadbase, read_memory);
}
zorv *zorv_elf32_read_from_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                                  zorv_vma *loadbase, zorv_read_memory_fn read_memory) {
  return read_from_memory<32>(templ, ehdr_vma, size, loadbase, read_memory);
}

char *_zorv_elf_core_file_failing_command(zorv *zfile) {
  const elf_core_data *core = elf_tdata(zfile)->core;
  return core != nullptr ? core->command : nullptr;
}

int _zorv_elf_core_file_failing_signal(zorv *zfile) {
  const elf_core_data *core = elf_tdata(zfile)->core;
  return core != nullptr ? core->signal : 0;
}

int _zorv_elf_core_file_pid(zorv *zfile) {
  const elf_core_data *core = elf_tdata(zfile)->core;
  return core != nullptr ? core->pid : 0;
}
