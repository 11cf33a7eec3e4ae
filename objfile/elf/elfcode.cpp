// The size-specific half of the ELF format: converting the file's records
// to and from their in-memory forms, recognising an ELF object file, and
// writing the header tables of an output.
//
// Everything here is written once, as a template over a format (ELF32 or
// ELF64 in one byte order, elfcode.h), and instantiated four times; the
// zorv_elf64_* and zorv_elf32_* entry points pick the instance of the file's
// byte order.
//
// Recognition is the road by which a file becomes an ELF descriptor: the
// file header is checked against the target (class, byte order, machine),
// the section header table and the program header table are read with the
// counts that did not fit the header kept in section 0, and every section
// header is turned into a library section or into the file's symbol,
// string, version and relocation state. Every offset, size and count comes
// from a file that may be hostile, so each is checked before it is used to
// seek, read or allocate.
#include "objfile/elf/elfcode.h"

#include "objfile/core/zorvio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>

namespace {

constexpr std::endian little = std::endian::little;
constexpr std::endian big = std::endian::big;

// Runs fn.operator()<Format>() for the format of class Bits in the byte
// order of the file's headers.
template <unsigned Bits, typename Fn> decltype(auto) by_order(const zorv *zfile, Fn &&fn) {
  if constexpr (Bits == 64) {
    if (zorv_header_big_endian(zfile)) return fn.template operator()<elf64_format<big>>();
    return fn.template operator()<elf64_format<little>>();
  } else {
    if (zorv_header_big_endian(zfile)) return fn.template operator()<elf32_format<big>>();
    return fn.template operator()<elf32_format<little>>();
  }
}

// Reads a record of a file's layout out of unaligned bytes.
template <typename R> R load_record(const void *bytes) {
  R r;
  memcpy(&r, bytes, sizeof r);
  return r;
}

bool sign_extending(const zorv *zfile) {
  return get_elf_backend_data(zfile)->sign_extend_vma;
}

template <typename F> zorv_vma read_vma(bool sign_extend, uint64_t value) {
  return sign_extend ? F::sign_extend(value) : value;
}

// ---------------------------------------------------------------------------
// Conversions

template <typename F>
void swap_ehdr_in(zorv *zfile, const typename F::ehdr &src, Elf_Internal_Ehdr *dst) {
  memcpy(dst->e_ident, src.e_ident, EI_NIDENT);
  dst->e_type = src.e_type;
  dst->e_machine = src.e_machine;
  dst->e_version = src.e_version;
  dst->e_entry = read_vma<F>(sign_extending(zfile), src.e_entry);
  dst->e_phoff = src.e_phoff;
  dst->e_shoff = src.e_shoff;
  dst->e_flags = src.e_flags;
  dst->e_ehsize = src.e_ehsize;
  dst->e_phentsize = src.e_phentsize;
  dst->e_phnum = src.e_phnum;
  dst->e_shentsize = src.e_shentsize;
  dst->e_shnum = src.e_shnum;
  dst->e_shstrndx = src.e_shstrndx;
}

template <typename F>
void swap_ehdr_out(zorv *zfile, const Elf_Internal_Ehdr *src, typename F::ehdr *dst) {
  memcpy(dst->e_ident, src->e_ident, EI_NIDENT);
  put_field(dst->e_type, src->e_type);
  put_field(dst->e_machine, src->e_machine);
  put_field(dst->e_version, src->e_version);
  put_field(dst->e_entry, src->e_entry);
  put_field(dst->e_phoff, src->e_phoff);
  put_field(dst->e_flags, src->e_flags);
  put_field(dst->e_ehsize, src->e_ehsize);
  put_field(dst->e_phentsize, src->e_phentsize);
  // Counts that do not fit 16 bits are in section 0's header.
  put_field(dst->e_phnum, src->e_phnum < PN_XNUM ? src->e_phnum : PN_XNUM);
  if (zfile->flags & FILE_NO_SECTION_HEADER) {
    put_field(dst->e_shoff, 0);
    put_field(dst->e_shentsize, 0);
    put_field(dst->e_shnum, 0);
    put_field(dst->e_shstrndx, 0);
  } else {
    put_field(dst->e_shoff, src->e_shoff);
    put_field(dst->e_shentsize, src->e_shentsize);
    put_field(dst->e_shnum, src->e_shnum >= SHN_FILE_LORESERVE ? 0 : src->e_shnum);
    put_field(dst->e_shstrndx,
              src->e_shstrndx >= SHN_FILE_LORESERVE ? SHN_FILE_XINDEX : src->e_shstrndx);
  }
}

// Prints one of the header warnings unless the file already had one.
void warn_once(zorv *zfile, const char *text) {
  if (zfile->read_only) return;
  _zorv_error_handler(text, zfile);
  zfile->read_only = 1;
}

template <typename F>
void swap_shdr_in(zorv *zfile, const typename F::shdr &src, Elf_Internal_Shdr *dst) {
  dst->sh_name = src.sh_name;
  dst->sh_type = src.sh_type;
  dst->sh_flags = src.sh_flags.zext();
  dst->sh_addr = read_vma<F>(sign_extending(zfile), src.sh_addr);
  dst->sh_offset = file_ptr(src.sh_offset.zext());
  dst->sh_size = src.sh_size.zext();
  dst->sh_link = src.sh_link;
  dst->sh_info = src.sh_info;
  dst->sh_addralign = src.sh_addralign.zext();
  dst->sh_entsize = src.sh_entsize.zext();
  dst->owner_section = nullptr;
  dst->contents = nullptr;
  if (dst->sh_type != SHT_NOBITS) {
    ufile_ptr filesize = zorv_get_file_size(zfile);
    uint64_t offset = uint64_t(dst->sh_offset);
    if (filesize != 0 && (offset > filesize || dst->sh_size > filesize - offset))
      warn_once(zfile, "warning: %pB has a section extending past end of file");
  }
}

template <typename F>
void swap_shdr_out(zorv *, const Elf_Internal_Shdr *src, typename F::shdr *dst) {
  put_field(dst->sh_name, src->sh_name);
  put_field(dst->sh_type, src->sh_type);
  put_field(dst->sh_flags, src->sh_flags);
  put_field(dst->sh_addr, src->sh_addr);
  put_field(dst->sh_offset, uint64_t(src->sh_offset));
  put_field(dst->sh_size, src->sh_size);
  put_field(dst->sh_link, src->sh_link);
  put_field(dst->sh_info, src->sh_info);
  put_field(dst->sh_addralign, src->sh_addralign);
  put_field(dst->sh_entsize, src->sh_entsize);
}

template <typename F>
void swap_phdr_in(zorv *zfile, const typename F::phdr &src, Elf_Internal_Phdr *dst) {
  bool sign_extend = sign_extending(zfile);
  dst->p_type = src.p_type;
  dst->p_flags = src.p_flags;
  dst->p_offset = src.p_offset.zext();
  dst->p_vaddr = read_vma<F>(sign_extend, src.p_vaddr);
  dst->p_paddr = read_vma<F>(sign_extend, src.p_paddr);
  dst->p_filesz = src.p_filesz.zext();
  dst->p_memsz = src.p_memsz.zext();
  dst->p_align = src.p_align.zext();
}

template <typename F>
void swap_phdr_out(zorv *zfile, const Elf_Internal_Phdr *src, typename F::phdr *dst) {
  put_field(dst->p_type, src->p_type);
  put_field(dst->p_flags, src->p_flags);
  put_field(dst->p_offset, src->p_offset);
  put_field(dst->p_vaddr, src->p_vaddr);
  put_field(dst->p_paddr, get_elf_backend_data(zfile)->want_p_paddr_set_to_zero ? 0 : src->p_paddr);
  put_field(dst->p_filesz, src->p_filesz);
  put_field(dst->p_memsz, src->p_memsz);
  put_field(dst->p_align, src->p_align);
}

template <typename F>
bool swap_symbol_in(bool sign_extend, const void *ext, const void *ext_shndx,
                    Elf_Internal_Sym *dst) {
  auto src = load_record<typename F::sym>(ext);
  dst->st_name = src.st_name;
  dst->st_value = read_vma<F>(sign_extend, src.st_value);
  dst->st_size = src.st_size.zext();
  dst->st_info = src.st_info;
  dst->st_other = src.st_other;
  dst->st_target_private = 0;
  uint32_t shndx = src.st_shndx;
  if (shndx == SHN_FILE_XINDEX) {
    // The real index is in the symbol's SHT_SYMTAB_SHNDX entry.
    if (ext_shndx == nullptr) return false;
    dst->st_shndx = load_record<typename F::shndx>(ext_shndx);
  } else if (shndx >= SHN_FILE_LORESERVE) {
    dst->st_shndx = shndx + (SHN_LORESERVE - SHN_FILE_LORESERVE);
  } else {
    dst->st_shndx = shndx;
  }
  return true;
}

template <typename F>
bool swap_symbol_in(zorv *zfile, const void *ext, const void *ext_shndx, Elf_Internal_Sym *dst) {
  return swap_symbol_in<F>(sign_extending(zfile), ext, ext_shndx, dst);
}

template <typename F>
size_t swap_symbols_in(zorv *zfile, const void *ext, const void *ext_shndx, size_t count,
                       Elf_Internal_Sym *dst) {
  const bool sign_extend = sign_extending(zfile);
  const auto *record = static_cast<const zorv_byte *>(ext);
  const auto *index = static_cast<const zorv_byte *>(ext_shndx);
  for (size_t i = 0; i < count; ++i) {
    const zorv_byte *entry = index != nullptr ? index + i * sizeof(typename F::shndx) : nullptr;
    if (!swap_symbol_in<F>(sign_extend, record + i * sizeof(typename F::sym), entry, &dst[i]))
      return i;
  }
  return count;
}

template <typename F>
void swap_symbol_out(zorv *, const Elf_Internal_Sym *src, void *ext, void *ext_shndx) {
  typename F::sym dst;
  put_field(dst.st_name, src->st_name);
  put_field(dst.st_value, src->st_value);
  put_field(dst.st_size, src->st_size);
  dst.st_info = src->st_info;
  dst.st_other = src->st_other;
  uint32_t shndx = src->st_shndx;
  if (shndx >= SHN_FILE_LORESERVE && shndx < SHN_LORESERVE) {
    // A real index that does not fit 16 bits.
    if (ext_shndx == nullptr)
      _zorv_abort("elfcode", 224,
                  F::bits == 64 ? "void zorv_elf64_swap_symbol_out(zorv *, const Elf_Internal_Sym "
                                  "*, void *, void *)"
                                : "void zorv_elf32_swap_symbol_out(zorv *, const Elf_Internal_Sym "
                                  "*, void *, void *)");
    typename F::shndx x;
    x = shndx;
    memcpy(ext_shndx, &x, sizeof x);
    shndx = SHN_FILE_XINDEX;
  }
  put_field(dst.st_shndx, shndx & 0xffff);
  memcpy(ext, &dst, sizeof dst);
}

template <typename F> void swap_reloc_in(zorv *, const zorv_byte *ext, Elf_Internal_Rela *dst) {
  auto src = load_record<typename F::rel>(ext);
  dst->r_offset = src.r_offset.zext();
  dst->r_info = src.r_info.zext();
  dst->r_addend = 0;
}

template <typename F> void swap_reloca_in(zorv *, const zorv_byte *ext, Elf_Internal_Rela *dst) {
  auto src = load_record<typename F::rela>(ext);
  dst->r_offset = src.r_offset.zext();
  dst->r_info = src.r_info.zext();
  dst->r_addend = src.r_addend; // sign-extended
}

template <typename F> void swap_reloc_out(zorv *, const Elf_Internal_Rela *src, zorv_byte *ext) {
  typename F::rel dst;
  put_field(dst.r_offset, src->r_offset);
  put_field(dst.r_info, src->r_info);
  memcpy(ext, &dst, sizeof dst);
}

template <typename F> void swap_reloca_out(zorv *, const Elf_Internal_Rela *src, zorv_byte *ext) {
  typename F::rela dst;
  put_field(dst.r_offset, src->r_offset);
  put_field(dst.r_info, src->r_info);
  put_field(dst.r_addend, uint64_t(src->r_addend));
  memcpy(ext, &dst, sizeof dst);
}

template <typename F> void swap_dyn_in(zorv *, const void *ext, Elf_Internal_Dyn *dst) {
  auto src = load_record<typename F::dyn>(ext);
  dst->d_tag = int64_t(src.d_tag.zext());
  dst->d_un.d_val = src.d_val.zext();
}

template <typename F> void swap_dyn_out(zorv *, const Elf_Internal_Dyn *src, void *ext) {
  typename F::dyn dst;
  put_field(dst.d_tag, uint64_t(src->d_tag));
  put_field(dst.d_val, src->d_un.d_val);
  memcpy(ext, &dst, sizeof dst);
}

// ---------------------------------------------------------------------------
// Writing the header tables

template <typename F> int write_out_phdrs(zorv *zfile, const Elf_Internal_Phdr *phdrs, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    typename F::phdr ext;
    swap_phdr_out<F>(zfile, &phdrs[i], &ext);
    if (zorv_write(&ext, sizeof ext, zfile) != sizeof ext) return -1;
  }
  return 0;
}

template <typename F> bool write_shdrs_and_ehdr(zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  Elf_Internal_Ehdr *ehdr = &tdata->elf_header;

  typename F::ehdr x_ehdr;
  swap_ehdr_out<F>(zfile, ehdr, &x_ehdr);
  if (zorv_seek(zfile, 0, SEEK_SET) != 0 ||
      zorv_write(&x_ehdr, sizeof x_ehdr, zfile) != sizeof x_ehdr)
    return false;

  if (zfile->flags & FILE_NO_SECTION_HEADER) return true;

  uint32_t count = ehdr->e_shnum;
  if (count == 0) return true;
  Elf_Internal_Shdr **headers = tdata->section_headers;
  if (headers == nullptr || count > tdata->num_sections) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  // What the file header could not hold goes into section 0.
  if (Elf_Internal_Shdr *zero = headers[0]; zero != nullptr) {
    if (ehdr->e_phnum >= PN_XNUM) zero->sh_info = ehdr->e_phnum;
    if (ehdr->e_shnum >= SHN_FILE_LORESERVE) zero->sh_size = ehdr->e_shnum;
    if (ehdr->e_shstrndx >= SHN_FILE_LORESERVE) zero->sh_link = ehdr->e_shstrndx;
  }

  using shdr = typename F::shdr;
  zorv_size_type amount = zorv_size_type(count) * sizeof(shdr);
  auto *x_shdrs = static_cast<shdr *>(zorv_alloc(zfile, amount));
  if (x_shdrs == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    Elf_Internal_Shdr none{};
    swap_shdr_out<F>(zfile, headers[i] != nullptr ? headers[i] : &none, &x_shdrs[i]);
  }
  bool ok = ehdr->e_shoff <= uint64_t(INT64_MAX) &&
            zorv_seek(zfile, file_ptr(ehdr->e_shoff), SEEK_SET) == 0 &&
            zorv_write(x_shdrs, amount, zfile) == amount;
  zorv_release(zfile, x_shdrs);
  return ok;
}

// A finished output is summed through views of its pages, a piece at a
// time: reading it back would copy every byte once more only to digest it.
// Each piece's page table entries are filled in one call and dropped once
// summed, so the view never adds more than a piece to the resident size.
constexpr size_t checksum_view_piece = size_t(1) << 20;

// Sums `size` bytes at `position` of the output `zfile` through a read-only
// view; false, with nothing summed, when the file gives none (not a regular
// file, or the bytes lie past its end), and the caller reads them instead.
bool checksum_through_view(zorv *zfile, ufile_ptr position, zorv_size_type size,
                           void (*process)(const void *, size_t, void *), void *arg) {
  if (zfile->direction == read_direction || (zfile->flags & FILE_IN_MEMORY) != 0 || size == 0)
    return false;
  // The size also puts every gathered write on the file.
  const ufile_ptr file_size = zorv_get_size(zfile);
  if (file_size == 0 || position > file_size || size > file_size - position ||
      size > SIZE_MAX || position > ufile_ptr(INT64_MAX))
    return false;
  void *map_base = nullptr;
  size_t map_len = 0;
  void *view = _zorv_mmap(zfile, nullptr, size_t(size), PROT_READ, MAP_SHARED, file_ptr(position),
                          &map_base, &map_len);
  if (view == MAP_FAILED) return false;
  const auto *bytes = static_cast<const zorv_byte *>(view);
  auto *page = static_cast<zorv_byte *>(map_base);
  zorv_byte *const map_end = page + map_len;
  auto page_floor = [](const zorv_byte *p) {
    return reinterpret_cast<zorv_byte *>(uintptr_t(p) & ~uintptr_t(_zorv_page_mask));
  };
  for (zorv_size_type done = 0; done < size;) {
    const size_t piece = size_t(std::min<zorv_size_type>(size - done, checksum_view_piece));
    const zorv_byte *piece_end = bytes + done + piece;
    const bool last = done + piece == size;
    // The pages from the first not given back to the one holding the
    // piece's last byte; the page it ends inside is given back with the
    // next piece. Without the call (an older kernel) the pages come in as
    // they are read.
    zorv_byte *fill_end = std::min(map_end, page_floor(piece_end - 1) + _zorv_page_mask + 1);
#ifdef MADV_POPULATE_READ
    madvise(page, size_t(fill_end - page), MADV_POPULATE_READ);
#else
    (void)fill_end;
#endif
    process(bytes + done, piece, arg);
    // The last piece's pages go with the map.
    if (last) break;
    zorv_byte *release_end = page_floor(piece_end);
    madvise(page, size_t(release_end - page), MADV_DONTNEED);
    page = release_end;
    done += piece;
  }
  munmap(map_base, map_len);
  return true;
}

template <typename F>
bool checksum_contents(zorv *zfile, void (*process)(const void *, size_t, void *), void *arg) {
  elf_object_data *tdata = elf_tdata(zfile);

  // Positions in the file do not count: the same contents laid out
  // differently give the same sum.
  Elf_Internal_Ehdr ehdr = tdata->elf_header;
  ehdr.e_phoff = 0;
  ehdr.e_shoff = 0;
  typename F::ehdr x_ehdr;
  swap_ehdr_out<F>(zfile, &ehdr, &x_ehdr);
  process(&x_ehdr, sizeof x_ehdr, arg);

  if (tdata->program_headers != nullptr)
    for (uint32_t i = 0; i < tdata->elf_header.e_phnum; ++i) {
      typename F::phdr x_phdr;
      swap_phdr_out<F>(zfile, &tdata->program_headers[i], &x_phdr);
      process(&x_phdr, sizeof x_phdr, arg);
    }

  // Sections read back from the file share one buffer, grown to the largest:
  // a fresh block for each would be faulted in page by page.
  std::unique_ptr<zorv_byte, decltype(&free)> scratch(nullptr, free);
  zorv_size_type scratch_size = 0;
  const bool mapping = get_elf_backend_data(zfile)->use_mmap;

  uint32_t count = tdata->elf_header.e_shnum;
  if (tdata->section_headers == nullptr || count > tdata->num_sections) count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Elf_Internal_Shdr *hdr = tdata->section_headers[i];
    if (hdr == nullptr) continue;
    Elf_Internal_Shdr copy = *hdr;
    copy.sh_offset = 0;
    typename F::shdr x_shdr;
    swap_shdr_out<F>(zfile, &copy, &x_shdr);
    process(&x_shdr, sizeof x_shdr, arg);

    if (hdr->sh_type == SHT_NOBITS) continue;
    if (hdr->contents != nullptr) {
      process(hdr->contents, hdr->sh_size, arg);
      continue;
    }
    asection *sec = zorv_elf_index_to_section(zfile, i);
    if (sec == nullptr) continue;
    // Never more than the section holds, whatever its header says.
    zorv_size_type held = sec->rawsize > sec->size ? sec->rawsize : sec->size;
    zorv_size_type size = hdr->sh_size < held ? hdr->sh_size : held;
    if (sec->contents != nullptr) {
      process(sec->contents, size, arg);
      continue;
    }
    // Read again from the file.
    sec->flags &= ~SEC_IN_MEMORY;
    if (!mapping && !sec->mmapped && sec->compress_status == COMPRESS_SECTION_NONE &&
        size <= (zfile->direction != write_direction && sec->rawsize != 0 ? sec->rawsize
                                                                          : sec->size) &&
        sec->filepos >= 0 && !_zorv_section_size_implausible(zfile, sec) &&
        checksum_through_view(zfile, ufile_ptr(sec->filepos), size, process, arg))
      continue;
    // Into the shared buffer when the section is read plainly, never
    // mapped, and its size is one the file can back; the read makes the
    // same checks as into a block of its own.
    if (!mapping && !sec->mmapped && sec->compress_status == COMPRESS_SECTION_NONE &&
        !_zorv_section_size_implausible(zfile, sec)) {
      if (held > scratch_size) {
        scratch.reset(static_cast<zorv_byte *>(malloc(held)));
        scratch_size = scratch != nullptr ? held : 0;
      }
      if (scratch != nullptr) {
        zorv_byte *contents = scratch.get();
        // A section of no size gives no buffer and nothing to sum.
        if (zorv_get_full_section_contents(zfile, sec, &contents) && contents != nullptr)
          process(contents, size, arg);
        continue;
      }
    }
    zorv_byte *contents = nullptr;
    if (!_zorv_elf_mmap_section_contents(zfile, sec, &contents)) continue;
    if (contents != nullptr) process(contents, size, arg);
    _zorv_elf_munmap_section_contents(sec, contents);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Recognition

zorv_cleanup wrong_format() {
  zorv_set_error(zorv_error_wrong_format);
  return nullptr;
}

// Seeks to a position read from the file; one past what a file offset can
// hold is past every end.
bool seek_to(zorv *zfile, uint64_t position) {
  if (position > uint64_t(INT64_MAX)) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  return zorv_seek(zfile, file_ptr(position), SEEK_SET) == 0;
}

template <typename R> bool read_record(zorv *zfile, R *record) {
  return zorv_read(record, sizeof *record, zfile) == sizeof *record;
}

bool machine_may_link_before_after(uint32_t machine) {
  switch (machine) {
  case EM_SPARC:
  case EM_386:
  case EM_IAMCU:
  case EM_OLD_SPARCV9:
  case EM_SPARC32PLUS:
  case EM_SPARCV9:
  case EM_X86_64:
    return true;
  default:
    return false;
  }
}

// More section headers than this cannot be meant.
constexpr uint64_t max_section_count = 53687091;

template <typename F> zorv_cleanup object_p(zorv *zfile) {
  using ehdr_t = typename F::ehdr;
  using shdr_t = typename F::shdr;
  using phdr_t = typename F::phdr;
  constexpr uint64_t ehdr_size = sizeof(ehdr_t);
  constexpr uint64_t shdr_size = sizeof(shdr_t);
  constexpr uint64_t phdr_size = sizeof(phdr_t);

  // The identification, before anything is allocated.
  ehdr_t x_ehdr;
  if (!read_record(zfile, &x_ehdr)) {
    if (zorv_get_error() != zorv_error_system_call) return wrong_format();
    return nullptr;
  }
  const unsigned char *ident = x_ehdr.e_ident;
  if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
      ident[EI_MAG3] != ELFMAG3 || ident[EI_VERSION] != EV_CURRENT ||
      ident[EI_CLASS] != F::elfclass)
    return wrong_format();
  if (ident[EI_DATA] == ELFDATA2LSB) {
    if (F::order != little) return wrong_format();
  } else if (ident[EI_DATA] == ELFDATA2MSB) {
    if (F::order != big) return wrong_format();
  } else {
    return wrong_format();
  }

  if (!zfile->target->set_format[zorv_object](zfile)) return nullptr;
  const elf_backend_data *ebd = get_elf_backend_data(zfile);
  elf_object_data *tdata = elf_tdata(zfile);
  Elf_Internal_Ehdr *ehdr = &tdata->elf_header;
  swap_ehdr_in<F>(zfile, x_ehdr, ehdr);

  if (ehdr->e_type == ET_CORE) return wrong_format(); // core files are read elsewhere
  if (ehdr->e_shoff < ehdr_size && ehdr->e_type == ET_REL) return wrong_format();
  if (ehdr->e_shentsize != shdr_size && ehdr->e_shnum != 0) return wrong_format();
  if (ehdr->e_shoff < ehdr_size && ehdr->e_shnum != 0) return wrong_format();
  if (ebd->s->arch_size != F::bits) return wrong_format();
  if (ehdr->e_machine != ebd->elf_machine_code &&
      (ebd->alt_machine_code_1 == 0 || ehdr->e_machine != ebd->alt_machine_code_1) &&
      ebd->elf_machine_code != EM_NONE &&
      (ebd->alt_machine_code_2 == 0 || ehdr->e_machine != ebd->alt_machine_code_2))
    return wrong_format();

  if (ehdr->e_type == ET_EXEC)
    zfile->flags |= FILE_EXEC;
  else if (ehdr->e_type == ET_DYN)
    zfile->flags |= FILE_DYNAMIC;
  if (ehdr->e_phnum != 0) zfile->flags |= FILE_D_PAGED;

  if (!zorv_default_set_arch_mach(zfile, zorv_architecture(ebd->arch), 0)) {
    // The generic targets take any machine and carry on.
    if (ebd->elf_machine_code != EM_NONE) return nullptr;
  } else if (ebd->elf_machine_code != EM_NONE && ebd->elf_osabi != 0 &&
             ebd->elf_osabi != ehdr->e_ident[EI_OSABI]) {
    return wrong_format();
  }

  // Section 0 holds the counts that do not fit the file header.
  Elf_Internal_Shdr shdr0{};
  if (ehdr->e_shoff >= ehdr_size) {
    shdr_t x_shdr;
    if (!seek_to(zfile, ehdr->e_shoff) || !read_record(zfile, &x_shdr)) return nullptr;
    swap_shdr_in<F>(zfile, x_shdr, &shdr0);

    if (ehdr->e_shnum == 0) {
      if (shdr0.sh_size == 0 || shdr0.sh_size > UINT32_MAX || shdr0.sh_size >= SHN_LORESERVE)
        return wrong_format();
      ehdr->e_shnum = uint32_t(shdr0.sh_size);
    }
    if (ehdr->e_shstrndx == SHN_FILE_XINDEX) ehdr->e_shstrndx = shdr0.sh_link;
    if (ehdr->e_phnum == PN_XNUM && shdr0.sh_info != 0) ehdr->e_phnum = shdr0.sh_info;

    if (ehdr->e_shnum > 1) {
      if (ehdr->e_shnum > max_section_count) return wrong_format();
      // The last header must be there before the table is allocated.
      uint64_t last = ehdr->e_shoff + (uint64_t(ehdr->e_shnum) - 1) * shdr_size;
      if (last <= ehdr->e_shoff) return wrong_format();
      if (!seek_to(zfile, last) || !read_record(zfile, &x_shdr)) return nullptr;
      if (!seek_to(zfile, ehdr->e_shoff + shdr_size)) return nullptr;
    }
  }

  if (ehdr->e_shnum != 0) {
    uint32_t count = ehdr->e_shnum;
    auto *shdrs = static_cast<Elf_Internal_Shdr *>(
        zorv_alloc(zfile, uint64_t(count) * sizeof(Elf_Internal_Shdr)));
    auto **headers = static_cast<Elf_Internal_Shdr **>(
        zorv_alloc(zfile, uint64_t(count) * sizeof(Elf_Internal_Shdr *)));
    auto *being_created = static_cast<unsigned char *>(zorv_zalloc(zfile, count));
    if (shdrs == nullptr || headers == nullptr || being_created == nullptr) return nullptr;
    tdata->section_headers = headers;
    tdata->section_being_created = being_created;
    tdata->num_sections = count;
    shdrs[0] = shdr0;
    headers[0] = &shdrs[0];

    // Where the file is mapped whole, the rest of the table is swapped in
    // where it lies, and the file left where reading it would leave it.
    const zorv_byte *table =
        count > 1 ? _zorv_mapped_bytes(zfile, ufile_ptr(ehdr->e_shoff + shdr_size),
                                       size_t(count - 1) * size_t(shdr_size))
                  : nullptr;
    if (table != nullptr && !seek_to(zfile, ehdr->e_shoff + uint64_t(count) * shdr_size))
      return nullptr;
    for (uint32_t i = 1; i < count; ++i) {
      shdr_t x_shdr;
      if (table != nullptr)
        x_shdr = load_record<shdr_t>(table + size_t(i - 1) * shdr_size);
      else if (!read_record(zfile, &x_shdr))
        return nullptr;
      Elf_Internal_Shdr *hdr = &shdrs[i];
      swap_shdr_in<F>(zfile, x_shdr, hdr);
      headers[i] = hdr;

      if (hdr->sh_link >= count && !(machine_may_link_before_after(ebd->elf_machine_code) &&
                                     (hdr->sh_link == SHN_BEFORE || hdr->sh_link == SHN_AFTER)))
        return wrong_format();
      if (((hdr->sh_flags & SHF_INFO_LINK) != 0 || hdr->sh_type == SHT_REL ||
           hdr->sh_type == SHT_RELA) &&
          hdr->sh_info >= count)
        return wrong_format();
      // A loaded section that does not sit at its page offset cannot be
      // paged in from the file.
      if ((hdr->sh_flags & SHF_ALLOC) != 0 && hdr->sh_size != 0 && hdr->sh_type != SHT_NOBITS &&
          ebd->min_page_size != 0 &&
          (hdr->sh_addr - uint64_t(hdr->sh_offset)) % ebd->min_page_size != 0)
        zfile->flags &= ~FILE_D_PAGED;
    }

    if (ehdr->e_shstrndx >= count || headers[ehdr->e_shstrndx]->sh_type != SHT_STRTAB) {
      // Recognition goes on, but no section gets a name from such a table.
      ehdr->e_shstrndx = 0;
      warn_once(zfile, "warning: %pB has a corrupt string table index");
    }
  } else if (ehdr->e_shstrndx != 0) {
    return wrong_format();
  }

  bool segment_past_end = false;
  ufile_ptr filesize = zorv_get_file_size(zfile);
  if (ehdr->e_phnum == 0) {
    tdata->program_headers = nullptr;
  } else {
    uint32_t count = ehdr->e_phnum;
    if (filesize != 0 && count > filesize / phdr_size) return wrong_format();
    if (filesize == 0) {
      // Without a size to check against, make sure the table is there before
      // allocating room for it.
      uint64_t last;
      phdr_t probe;
      if (__builtin_mul_overflow(uint64_t(count) - 1, phdr_size, &last) ||
          __builtin_add_overflow(last, ehdr->e_phoff, &last) || !seek_to(zfile, last) ||
          !read_record(zfile, &probe))
        return nullptr;
    }
    auto *phdrs = static_cast<Elf_Internal_Phdr *>(
        zorv_alloc(zfile, uint64_t(count) * sizeof(Elf_Internal_Phdr)));
    if (phdrs == nullptr) return nullptr;
    tdata->program_headers = phdrs;
    if (!seek_to(zfile, ehdr->e_phoff)) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      phdr_t x_phdr;
      if (!read_record(zfile, &x_phdr)) return nullptr;
      Elf_Internal_Phdr *phdr = &phdrs[i];
      swap_phdr_in<F>(zfile, x_phdr, phdr);
      if ((phdr->p_align & (phdr->p_align - 1)) != 0) {
        phdr->p_align &= -phdr->p_align; // its lowest set bit
        warn_once(zfile, "warning: %pB has a program header with invalid alignment");
      }
      if (phdr->p_filesz != 0 && (filesize == 0 || phdr->p_filesz > filesize ||
                                  phdr->p_offset > filesize - phdr->p_filesz))
        segment_past_end = true;
    }
  }

  // A file without section headers may still name its dynamic symbols
  // through its dynamic segment.
  if (ehdr->e_shoff == 0 && ehdr->e_shstrndx == 0 && !segment_past_end &&
      tdata->program_headers != nullptr) {
    for (uint32_t i = 0; i < ehdr->e_phnum; ++i) {
      Elf_Internal_Phdr *phdr = &tdata->program_headers[i];
      if (phdr->p_type != PT_DYNAMIC) continue;
      if (phdr->p_filesz != 0 &&
          !_zorv_elf_get_dynamic_symbols(zfile, phdr, tdata->program_headers, filesize))
        return nullptr;
      break;
    }
  }

  if (ehdr->e_shstrndx != 0 && ehdr->e_shoff >= ehdr_size) {
    for (uint32_t i = 1; i < tdata->num_sections; ++i)
      if (!zorv_elf_section_from_header(zfile, i)) return nullptr;
    if (!_zorv_elf_setup_sections(zfile)) return wrong_format();
  }

  if (ebd->object_p_hook != nullptr && !ebd->object_p_hook(zfile)) return wrong_format();

  zfile->start_address = ehdr->e_entry;

  // Relocations of debugging sections are debugging information too.
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *data = elf_section_data_of(sec);
    if (data == nullptr) continue;
    const Elf_Internal_Shdr *hdr = &data->this_hdr;
    if ((hdr->sh_type != SHT_REL && hdr->sh_type != SHT_RELA) || hdr->sh_info == 0) continue;
    asection *target = zorv_elf_index_to_section(zfile, hdr->sh_info);
    if (target != nullptr && (target->flags & SEC_DEBUGGING) != 0) sec->flags |= SEC_DEBUGGING;
  }

  return _zorv_no_cleanup;
}

} // namespace

// ---------------------------------------------------------------------------
// The instances

#define ZORV_ELF_BY_ORDER(bits, call) by_order<bits>(zfile, [&]<typename F>() { return call; })

zorv_cleanup zorv_elf64_object_p(zorv *zfile) {
  return ZORV_ELF_BY_ORDER(64, object_p<F>(zfile));
}
zorv_cleanup zorv_elf32_object_p(zorv *zfile) {
  return ZORV_ELF_BY_ORDER(32, object_p<F>(zfile));
}

void zorv_elf64_swap_ehdr_in(zorv *zfile, const void *ext, Elf_Internal_Ehdr *dst) {
  ZORV_ELF_BY_ORDER(64, swap_ehdr_in<F>(zfile, load_record<typename F::ehdr>(ext), dst));
}
void zorv_elf32_swap_ehdr_in(zorv *zfile, const void *ext, Elf_Internal_Ehdr *dst) {
  ZORV_ELF_BY_ORDER(32, swap_ehdr_in<F>(zfile, load_record<typename F::ehdr>(ext), dst));
}
void zorv_elf64_swap_ehdr_out(zorv *zfile, const Elf_Internal_Ehdr *src, void *ext) {
  ZORV_ELF_BY_ORDER(64, swap_ehdr_out<F>(zfile, src, static_cast<typename F::ehdr *>(ext)));
}
void zorv_elf32_swap_ehdr_out(zorv *zfile, const Elf_Internal_Ehdr *src, void *ext) {
  ZORV_ELF_BY_ORDER(32, swap_ehdr_out<F>(zfile, src, static_cast<typename F::ehdr *>(ext)));
}
void zorv_elf64_swap_shdr_in(zorv *zfile, const void *ext, Elf_Internal_Shdr *dst) {
  ZORV_ELF_BY_ORDER(64, swap_shdr_in<F>(zfile, load_record<typename F::shdr>(ext), dst));
}
void zorv_elf32_swap_shdr_in(zorv *zfile, const void *ext, Elf_Internal_Shdr *dst) {
  ZORV_ELF_BY_ORDER(32, swap_shdr_in<F>(zfile, load_record<typename F::shdr>(ext), dst));
}
void zorv_elf64_swap_shdr_out(zorv *zfile, const Elf_Internal_Shdr *src, void *ext) {
  ZORV_ELF_BY_ORDER(64, swap_shdr_out<F>(zfile, src, static_cast<typename F::shdr *>(ext)));
}
void zorv_elf32_swap_shdr_out(zorv *zfile, const Elf_Internal_Shdr *src, void *ext) {
  ZORV_ELF_BY_ORDER(32, swap_shdr_out<F>(zfile, src, static_cast<typename F::shdr *>(ext)));
}
void zorv_elf64_swap_phdr_in(zorv *zfile, const void *ext, Elf_Internal_Phdr *dst) {
  ZORV_ELF_BY_ORDER(64, swap_phdr_in<F>(zfile, load_record<typename F::phdr>(ext), dst));
}
void zorv_elf32_swap_phdr_in(zorv *zfile, const void *ext, Elf_Internal_Phdr *dst) {
  ZORV_ELF_BY_ORDER(32, swap_phdr_in<F>(zfile, load_record<typename F::phdr>(ext), dst));
}
void zorv_elf64_swap_phdr_out(zorv *zfile, const Elf_Internal_Phdr *src, void *ext) {
  ZORV_ELF_BY_ORDER(64, swap_phdr_out<F>(zfile, src, static_cast<typename F::phdr *>(ext)));
}
void zorv_elf32_swap_phdr_out(zorv *zfile, const Elf_Internal_Phdr *src, void *ext) {
  ZORV_ELF_BY_ORDER(32, swap_phdr_out<F>(zfile, src, static_cast<typename F::phdr *>(ext)));
}
bool zorv_elf64_swap_symbol_in(zorv *zfile, const void *ext, const void *ext_shndx,
                               Elf_Internal_Sym *dst) {
  return ZORV_ELF_BY_ORDER(64, swap_symbol_in<F>(zfile, ext, ext_shndx, dst));
}
bool zorv_elf32_swap_symbol_in(zorv *zfile, const void *ext, const void *ext_shndx,
                               Elf_Internal_Sym *dst) {
  return ZORV_ELF_BY_ORDER(32, swap_symbol_in<F>(zfile, ext, ext_shndx, dst));
}
size_t zorv_elf64_swap_symbols_in(zorv *zfile, const void *ext, const void *ext_shndx,
                                  size_t count, Elf_Internal_Sym *dst) {
  return ZORV_ELF_BY_ORDER(64, swap_symbols_in<F>(zfile, ext, ext_shndx, count, dst));
}
size_t zorv_elf32_swap_symbols_in(zorv *zfile, const void *ext, const void *ext_shndx,
                                  size_t count, Elf_Internal_Sym *dst) {
  return ZORV_ELF_BY_ORDER(32, swap_symbols_in<F>(zfile, ext, ext_shndx, count, dst));
}
void zorv_elf64_swap_symbol_out(zorv *zfile, const Elf_Internal_Sym *src, void *ext,
                                void *ext_shndx) {
  ZORV_ELF_BY_ORDER(64, swap_symbol_out<F>(zfile, src, ext, ext_shndx));
}
void zorv_elf32_swap_symbol_out(zorv *zfile, const Elf_Internal_Sym *src, void *ext,
                                void *ext_shndx) {
  ZORV_ELF_BY_ORDER(32, swap_symbol_out<F>(zfile, src, ext, ext_shndx));
}
void zorv_elf64_swap_reloc_in(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst) {
  ZORV_ELF_BY_ORDER(64, swap_reloc_in<F>(zfile, ext, dst));
}
void zorv_elf32_swap_reloc_in(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst) {
  ZORV_ELF_BY_ORDER(32, swap_reloc_in<F>(zfile, ext, dst));
}
void zorv_elf64_swap_reloc_out(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext) {
  ZORV_ELF_BY_ORDER(64, swap_reloc_out<F>(zfile, src, ext));
}
void zorv_elf32_swap_reloc_out(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext) {
  ZORV_ELF_BY_ORDER(32, swap_reloc_out<F>(zfile, src, ext));
}
void zorv_elf64_swap_reloca_in(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst) {
  ZORV_ELF_BY_ORDER(64, swap_reloca_in<F>(zfile, ext, dst));
}
void zorv_elf32_swap_reloca_in(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst) {
  ZORV_ELF_BY_ORDER(32, swap_reloca_in<F>(zfile, ext, dst));
}
void zorv_elf_swap_relocs_in(zorv *zfile, zorv_elf_reloc_swap_in swap_in, const zorv_byte *ext,
                             size_t entsize, size_t count, Elf_Internal_Rela *dst) {
  // The byte order is settled once for the whole run.
  auto each = [&](auto one) {
    for (size_t i = 0; i < count; ++i)
      one(zfile, ext + i * entsize, dst + i);
  };
  if (swap_in == zorv_elf64_swap_reloca_in)
    ZORV_ELF_BY_ORDER(64, each(swap_reloca_in<F>));
  else if (swap_in == zorv_elf32_swap_reloca_in)
    ZORV_ELF_BY_ORDER(32, each(swap_reloca_in<F>));
  else if (swap_in == zorv_elf64_swap_reloc_in)
    ZORV_ELF_BY_ORDER(64, each(swap_reloc_in<F>));
  else if (swap_in == zorv_elf32_swap_reloc_in)
    ZORV_ELF_BY_ORDER(32, each(swap_reloc_in<F>));
  else
    each(swap_in);
}
void zorv_elf64_swap_reloca_out(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext) {
  ZORV_ELF_BY_ORDER(64, swap_reloca_out<F>(zfile, src, ext));
}
void zorv_elf32_swap_reloca_out(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext) {
  ZORV_ELF_BY_ORDER(32, swap_reloca_out<F>(zfile, src, ext));
}
void zorv_elf64_swap_dyn_in(zorv *zfile, const void *ext, Elf_Internal_Dyn *dst) {
  ZORV_ELF_BY_ORDER(64, swap_dyn_in<F>(zfile, ext, dst));
}
void zorv_elf32_swap_dyn_in(zorv *zfile, const void *ext, Elf_Internal_Dyn *dst) {
  ZORV_ELF_BY_ORDER(32, swap_dyn_in<F>(zfile, ext, dst));
}
void zorv_elf64_swap_dyn_out(zorv *zfile, const Elf_Internal_Dyn *src, void *ext) {
  ZORV_ELF_BY_ORDER(64, swap_dyn_out<F>(zfile, src, ext));
}
void zorv_elf32_swap_dyn_out(zorv *zfile, const Elf_Internal_Dyn *src, void *ext) {
  ZORV_ELF_BY_ORDER(32, swap_dyn_out<F>(zfile, src, ext));
}

int zorv_elf64_write_out_phdrs(zorv *zfile, const Elf_Internal_Phdr *phdrs, unsigned int count) {
  return ZORV_ELF_BY_ORDER(64, write_out_phdrs<F>(zfile, phdrs, count));
}
int zorv_elf32_write_out_phdrs(zorv *zfile, const Elf_Internal_Phdr *phdrs, unsigned int count) {
  return ZORV_ELF_BY_ORDER(32, write_out_phdrs<F>(zfile, phdrs, count));
}
bool zorv_elf64_write_shdrs_and_ehdr(zorv *zfile) {
  return ZORV_ELF_BY_ORDER(64, write_shdrs_and_ehdr<F>(zfile));
}
bool zorv_elf32_write_shdrs_and_ehdr(zorv *zfile) {
  return ZORV_ELF_BY_ORDER(32, write_shdrs_and_ehdr<F>(zfile));
}
bool zorv_elf64_checksum_contents(zorv *zfile, void (*process)(const void *, size_t, void *),
                                  void *arg) {
  return ZORV_ELF_BY_ORDER(64, checksum_contents<F>(zfile, process, arg));
}
bool zorv_elf32_checksum_contents(zorv *zfile, void (*process)(const void *, size_t, void *),
                                  void *arg) {
  return ZORV_ELF_BY_ORDER(32, checksum_contents<F>(zfile, process, arg));
}

#undef ZORV_ELF_BY_ORDER

// ---------------------------------------------------------------------------
// The class records and the generic back-end records

constinit const elf_class_info zorv_elf64_class_info = {
    .sizeof_ehdr = 64,
    .sizeof_phdr = 56,
    .sizeof_shdr = 64,
    .sizeof_rel = 16,
    .sizeof_rela = 24,
    .sizeof_sym = 24,
    .sizeof_dyn = 16,
    .sizeof_note = 13,
    .sizeof_hash_entry = 4,
    .int_rels_per_ext_rel = 1,
    .arch_size = 64,
    .log_file_align = 3,
    .elfclass = ELFCLASS64,
    .ev_current = EV_CURRENT,
    .write_out_phdrs = zorv_elf64_write_out_phdrs,
    .write_shdrs_and_ehdr = zorv_elf64_write_shdrs_and_ehdr,
    .checksum_contents = zorv_elf64_checksum_contents,
    .write_relocs = zorv_elf64_write_relocs,
    .swap_symbol_in = zorv_elf64_swap_symbol_in,
    .swap_symbols_in = zorv_elf64_swap_symbols_in,
    .swap_symbol_out = zorv_elf64_swap_symbol_out,
    .slurp_reloc_table = zorv_elf64_slurp_reloc_table,
    .slurp_symbol_table = zorv_elf64_slurp_symbol_table,
    .swap_dyn_in = zorv_elf64_swap_dyn_in,
    .swap_dyn_out = zorv_elf64_swap_dyn_out,
    .swap_reloc_in = zorv_elf64_swap_reloc_in,
    .swap_reloc_out = zorv_elf64_swap_reloc_out,
    .swap_reloca_in = zorv_elf64_swap_reloca_in,
    .swap_reloca_out = zorv_elf64_swap_reloca_out,
};

constinit const elf_class_info zorv_elf32_class_info = {
    .sizeof_ehdr = 52,
    .sizeof_phdr = 32,
    .sizeof_shdr = 40,
    .sizeof_rel = 8,
    .sizeof_rela = 12,
    .sizeof_sym = 16,
    .sizeof_dyn = 8,
    .sizeof_note = 13,
    .sizeof_hash_entry = 4,
    .int_rels_per_ext_rel = 1,
    .arch_size = 32,
    .log_file_align = 2,
    .elfclass = ELFCLASS32,
    .ev_current = EV_CURRENT,
    .write_out_phdrs = zorv_elf32_write_out_phdrs,
    .write_shdrs_and_ehdr = zorv_elf32_write_shdrs_and_ehdr,
    .checksum_contents = zorv_elf32_checksum_contents,
    .write_relocs = zorv_elf32_write_relocs,
    .swap_symbol_in = zorv_elf32_swap_symbol_in,
    .swap_symbols_in = zorv_elf32_swap_symbols_in,
    .swap_symbol_out = zorv_elf32_swap_symbol_out,
    .slurp_reloc_table = zorv_elf32_slurp_reloc_table,
    .slurp_symbol_table = zorv_elf32_slurp_symbol_table,
    .swap_dyn_in = zorv_elf32_swap_dyn_in,
    .swap_dyn_out = zorv_elf32_swap_dyn_out,
    .swap_reloc_in = zorv_elf32_swap_reloc_in,
    .swap_reloc_out = zorv_elf32_swap_reloc_out,
    .swap_reloca_in = zorv_elf32_swap_reloca_in,
    .swap_reloca_out = zorv_elf32_swap_reloca_out,
};

// The back ends of the generic ELF targets are in elf-target.cpp.
