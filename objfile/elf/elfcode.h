// The class-specific half of the ELF format: the file's own record layouts
// and the routines that depend on the word size.
//
// ELF has two classes: ELF32 and ELF64 files differ in the width of
// addresses, offsets and some counts, and in the order of a few fields of
// the program header and symbol records. Each class exists in both byte
// orders. The external records below are plain structs of integers that
// carry their byte order in their type and convert themselves on every load
// and store, so the reader and writer are written once, as templates over a
// format (class and byte order), and instantiated four times. The
// zorv_elf64_* and zorv_elf32_* functions are those instances for each
// class; they choose the byte order from the file's target at run time.
#pragma once

#include "objfile/elf/elf.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

// ---------------------------------------------------------------------------
// Integers in a given byte order

// An integer stored in byte order E: loads and stores convert, nothing else
// does. Its alignment is 1, so records made of them have no padding.
template <typename T, std::endian E> struct packed_int {
  using value_type = T;
  using unsigned_type = std::make_unsigned_t<T>;
  unsigned char bytes[sizeof(T)];

  constexpr operator T() const {
    unsigned_type v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      size_t at = E == std::endian::big ? i : sizeof(T) - 1 - i;
      v = static_cast<unsigned_type>(v << 8 | bytes[at]);
    }
    return static_cast<T>(v);
  }
  // The stored bits, zero-extended.
  constexpr uint64_t zext() const { return static_cast<unsigned_type>(T(*this)); }
  constexpr packed_int &operator=(T value) {
    auto v = static_cast<unsigned_type>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
      size_t at = E == std::endian::big ? sizeof(T) - 1 - i : i;
      bytes[at] = static_cast<unsigned char>(v & 0xff);
      v = static_cast<unsigned_type>(v >> 8);
    }
    return *this;
  }
};

// Stores `value` cut to the width of `field`.
template <typename P> constexpr void put_field(P &field, uint64_t value) {
  field = static_cast<typename P::value_type>(value);
}

// ---------------------------------------------------------------------------
// The external records of each class

template <std::endian E> struct elf32_types {
  using half = packed_int<uint16_t, E>;
  using word = packed_int<uint32_t, E>;
  using sword = packed_int<int32_t, E>;
  using addr = packed_int<uint32_t, E>;
  using off = packed_int<uint32_t, E>;
  using xword = packed_int<uint32_t, E>; // fields 32-bit in ELF32, 64-bit in ELF64
  using sxword = packed_int<int32_t, E>;
};

template <std::endian E> struct elf64_types {
  using half = packed_int<uint16_t, E>;
  using word = packed_int<uint32_t, E>;
  using sword = packed_int<int32_t, E>;
  using addr = packed_int<uint64_t, E>;
  using off = packed_int<uint64_t, E>;
  using xword = packed_int<uint64_t, E>;
  using sxword = packed_int<int64_t, E>;
};

template <typename T> struct elf_ehdr_external {
  unsigned char e_ident[EI_NIDENT];
  typename T::half e_type;
  typename T::half e_machine;
  typename T::word e_version;
  typename T::addr e_entry;
  typename T::off e_phoff;
  typename T::off e_shoff;
  typename T::word e_flags;
  typename T::half e_ehsize;
  typename T::half e_phentsize;
  typename T::half e_phnum;
  typename T::half e_shentsize;
  typename T::half e_shnum;
  typename T::half e_shstrndx;
};

template <typename T> struct elf_shdr_external {
  typename T::word sh_name;
  typename T::word sh_type;
  typename T::xword sh_flags;
  typename T::addr sh_addr;
  typename T::off sh_offset;
  typename T::xword sh_size;
  typename T::word sh_link;
  typename T::word sh_info;
  typename T::xword sh_addralign;
  typename T::xword sh_entsize;
};

template <typename T> struct elf32_phdr_external {
  typename T::word p_type;
  typename T::off p_offset;
  typename T::addr p_vaddr;
  typename T::addr p_paddr;
  typename T::word p_filesz;
  typename T::word p_memsz;
  typename T::word p_flags;
  typename T::word p_align;
};

template <typename T> struct elf64_phdr_external {
  typename T::word p_type;
  typename T::word p_flags;
  typename T::off p_offset;
  typename T::addr p_vaddr;
  typename T::addr p_paddr;
  typename T::xword p_filesz;
  typename T::xword p_memsz;
  typename T::xword p_align;
};

template <typename T> struct elf32_sym_external {
  typename T::word st_name;
  typename T::addr st_value;
  typename T::word st_size;
  unsigned char st_info;
  unsigned char st_other;
  typename T::half st_shndx;
};

template <typename T> struct elf64_sym_external {
  typename T::word st_name;
  unsigned char st_info;
  unsigned char st_other;
  typename T::half st_shndx;
  typename T::addr st_value;
  typename T::xword st_size;
};

template <typename T> struct elf_rel_external {
  typename T::addr r_offset;
  typename T::xword r_info;
};

template <typename T> struct elf_rela_external {
  typename T::addr r_offset;
  typename T::xword r_info;
  typename T::sxword r_addend;
};

template <typename T> struct elf_dyn_external {
  typename T::xword d_tag; // signed in the format; read zero-extended all the same
  typename T::xword d_val;
};

// ---------------------------------------------------------------------------
// Formats: one class in one byte order

template <std::endian E> struct elf32_format {
  using types = elf32_types<E>;
  using ehdr = elf_ehdr_external<types>;
  using shdr = elf_shdr_external<types>;
  using phdr = elf32_phdr_external<types>;
  using sym = elf32_sym_external<types>;
  using rel = elf_rel_external<types>;
  using rela = elf_rela_external<types>;
  using dyn = elf_dyn_external<types>;
  using shndx = packed_int<uint32_t, E>;
  static constexpr unsigned bits = 32;
  static constexpr unsigned char elfclass = ELFCLASS32;
  static constexpr std::endian order = E;
  // An address read from a 32-bit field on a target whose addresses are signed.
  static constexpr zorv_vma sign_extend(zorv_vma v) { return zorv_vma(int64_t(int32_t(v))); }
};

template <std::endian E> struct elf64_format {
  using types = elf64_types<E>;
  using ehdr = elf_ehdr_external<types>;
  using shdr = elf_shdr_external<types>;
  using phdr = elf64_phdr_external<types>;
  using sym = elf64_sym_external<types>;
  using rel = elf_rel_external<types>;
  using rela = elf_rela_external<types>;
  using dyn = elf_dyn_external<types>;
  using shndx = packed_int<uint32_t, E>;
  static constexpr unsigned bits = 64;
  static constexpr unsigned char elfclass = ELFCLASS64;
  static constexpr std::endian order = E;
  static constexpr zorv_vma sign_extend(zorv_vma v) { return v; }
};

static_assert(sizeof(elf64_format<std::endian::little>::ehdr) == 64);
static_assert(sizeof(elf64_format<std::endian::little>::shdr) == 64);
static_assert(sizeof(elf64_format<std::endian::little>::phdr) == 56);
static_assert(sizeof(elf64_format<std::endian::little>::sym) == 24);
static_assert(sizeof(elf64_format<std::endian::little>::rel) == 16);
static_assert(sizeof(elf64_format<std::endian::little>::rela) == 24);
static_assert(sizeof(elf64_format<std::endian::little>::dyn) == 16);
static_assert(sizeof(elf32_format<std::endian::big>::ehdr) == 52);
static_assert(sizeof(elf32_format<std::endian::big>::shdr) == 40);
static_assert(sizeof(elf32_format<std::endian::big>::phdr) == 32);
static_assert(sizeof(elf32_format<std::endian::big>::sym) == 16);
static_assert(sizeof(elf32_format<std::endian::big>::rel) == 8);
static_assert(sizeof(elf32_format<std::endian::big>::rela) == 12);
static_assert(sizeof(elf32_format<std::endian::big>::dyn) == 8);

// ---------------------------------------------------------------------------
// r_info: the symbol index and the relocation type in one word

inline constexpr uint64_t zorv_elf64_r_info(uint64_t symbol, uint64_t type) {
  return (symbol << 32) + type;
}
inline constexpr uint64_t zorv_elf64_r_sym(uint64_t info) {
  return info >> 32;
}
inline constexpr uint64_t zorv_elf64_r_type(uint64_t info) {
  return info & 0xffffffff;
}
inline constexpr uint64_t zorv_elf32_r_info(uint64_t symbol, uint64_t type) {
  return uint32_t(symbol << 8 | (type & 0xff));
}
inline constexpr uint64_t zorv_elf32_r_sym(uint64_t info) {
  return uint32_t(info) >> 8;
}
inline constexpr uint64_t zorv_elf32_r_type(uint64_t info) {
  return info & 0xff;
}

// ---------------------------------------------------------------------------
// The class records and the generic back-end records

extern const elf_class_info zorv_elf64_class_info;
extern const elf_class_info zorv_elf32_class_info;
extern const elf_backend_data zorv_elf64_generic_backend;
extern const elf_backend_data zorv_elf32_generic_backend;

// ---------------------------------------------------------------------------
// The class routines, ELF64 then ELF32

// Object recognition: the cleanup of a recognised file, or NULL.
zorv_cleanup zorv_elf64_object_p(zorv *zfile);
zorv_cleanup zorv_elf32_object_p(zorv *zfile);

void zorv_elf64_swap_ehdr_in(zorv *zfile, const void *ext, Elf_Internal_Ehdr *dst);
void zorv_elf32_swap_ehdr_in(zorv *zfile, const void *ext, Elf_Internal_Ehdr *dst);
void zorv_elf64_swap_ehdr_out(zorv *zfile, const Elf_Internal_Ehdr *src, void *ext);
void zorv_elf32_swap_ehdr_out(zorv *zfile, const Elf_Internal_Ehdr *src, void *ext);
void zorv_elf64_swap_shdr_in(zorv *zfile, const void *ext, Elf_Internal_Shdr *dst);
void zorv_elf32_swap_shdr_in(zorv *zfile, const void *ext, Elf_Internal_Shdr *dst);
void zorv_elf64_swap_shdr_out(zorv *zfile, const Elf_Internal_Shdr *src, void *ext);
void zorv_elf32_swap_shdr_out(zorv *zfile, const Elf_Internal_Shdr *src, void *ext);
void zorv_elf64_swap_phdr_in(zorv *zfile, const void *ext, Elf_Internal_Phdr *dst);
void zorv_elf32_swap_phdr_in(zorv *zfile, const void *ext, Elf_Internal_Phdr *dst);
void zorv_elf64_swap_phdr_out(zorv *zfile, const Elf_Internal_Phdr *src, void *ext);
void zorv_elf32_swap_phdr_out(zorv *zfile, const Elf_Internal_Phdr *src, void *ext);
bool zorv_elf64_swap_symbol_in(zorv *zfile, const void *ext, const void *ext_shndx,
                               Elf_Internal_Sym *dst);
bool zorv_elf32_swap_symbol_in(zorv *zfile, const void *ext, const void *ext_shndx,
                               Elf_Internal_Sym *dst);
size_t zorv_elf64_swap_symbols_in(zorv *zfile, const void *ext, const void *ext_shndx,
                                  size_t count, Elf_Internal_Sym *dst);
size_t zorv_elf32_swap_symbols_in(zorv *zfile, const void *ext, const void *ext_shndx,
                                  size_t count, Elf_Internal_Sym *dst);
void zorv_elf64_swap_symbol_out(zorv *zfile, const Elf_Internal_Sym *src, void *ext,
                                void *ext_shndx);
void zorv_elf32_swap_symbol_out(zorv *zfile, const Elf_Internal_Sym *src, void *ext,
                                void *ext_shndx);
void zorv_elf64_swap_reloc_in(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst);
void zorv_elf32_swap_reloc_in(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst);
void zorv_elf64_swap_reloc_out(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext);
void zorv_elf32_swap_reloc_out(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext);
void zorv_elf64_swap_reloca_in(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst);
void zorv_elf32_swap_reloca_in(zorv *zfile, const zorv_byte *ext, Elf_Internal_Rela *dst);
// Swaps in `count` relocation records of `entsize` bytes each with
// `swap_in`; the readers above run as one loop.
using zorv_elf_reloc_swap_in = void (*)(zorv *, const zorv_byte *, Elf_Internal_Rela *);
void zorv_elf_swap_relocs_in(zorv *zfile, zorv_elf_reloc_swap_in swap_in, const zorv_byte *ext,
                             size_t entsize, size_t count, Elf_Internal_Rela *dst);
void zorv_elf64_swap_reloca_out(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext);
void zorv_elf32_swap_reloca_out(zorv *zfile, const Elf_Internal_Rela *src, zorv_byte *ext);
void zorv_elf64_swap_dyn_in(zorv *zfile, const void *ext, Elf_Internal_Dyn *dst);
void zorv_elf32_swap_dyn_in(zorv *zfile, const void *ext, Elf_Internal_Dyn *dst);
void zorv_elf64_swap_dyn_out(zorv *zfile, const Elf_Internal_Dyn *src, void *ext);
void zorv_elf32_swap_dyn_out(zorv *zfile, const Elf_Internal_Dyn *src, void *ext);

// Writes the program headers at the current position: 0, or -1 on a short write.
int zorv_elf64_write_out_phdrs(zorv *zfile, const Elf_Internal_Phdr *phdrs, unsigned int count);
int zorv_elf32_write_out_phdrs(zorv *zfile, const Elf_Internal_Phdr *phdrs, unsigned int count);
// Writes the file header and the section header table.
bool zorv_elf64_write_shdrs_and_ehdr(zorv *zfile);
bool zorv_elf32_write_shdrs_and_ehdr(zorv *zfile);
// Feeds the file's headers and contents, without their positions, to `process`.
bool zorv_elf64_checksum_contents(zorv *zfile, void (*process)(const void *, size_t, void *),
                                  void *arg);
bool zorv_elf32_checksum_contents(zorv *zfile, void (*process)(const void *, size_t, void *),
                                  void *arg);

// Relocation and symbol tables of the class.
void zorv_elf64_write_relocs(zorv *zfile, asection *sec, void *failed);
void zorv_elf32_write_relocs(zorv *zfile, asection *sec, void *failed);
bool zorv_elf64_slurp_reloc_table(zorv *zfile, asection *sec, asymbol **symbols, bool dynamic);
bool zorv_elf32_slurp_reloc_table(zorv *zfile, asection *sec, asymbol **symbols, bool dynamic);
// Converts the `count` entries of one relocation section into `relents`.
bool zorv_elf64_slurp_reloc_table_from_section(zorv *zfile, asection *sec,
                                               Elf_Internal_Shdr *rel_hdr, zorv_size_type count,
                                               arelent *relents, asymbol **symbols, bool dynamic);
bool zorv_elf32_slurp_reloc_table_from_section(zorv *zfile, asection *sec,
                                               Elf_Internal_Shdr *rel_hdr, zorv_size_type count,
                                               arelent *relents, asymbol **symbols, bool dynamic);
long zorv_elf64_slurp_symbol_table(zorv *zfile, asymbol **symbols, bool dynamic);
long zorv_elf32_slurp_symbol_table(zorv *zfile, asymbol **symbols, bool dynamic);

// Core files and images of loaded files.
zorv_cleanup zorv_elf64_core_file_p(zorv *zfile);
zorv_cleanup zorv_elf32_core_file_p(zorv *zfile);
bool zorv_elf64_core_file_matches_executable_p(zorv *core, zorv *exec);
bool zorv_elf32_core_file_matches_executable_p(zorv *core, zorv *exec);
bool zorv_elf64_core_find_build_id(zorv *zfile, zorv_vma offset);
bool zorv_elf32_core_find_build_id(zorv *zfile, zorv_vma offset);
zorv *zorv_elf64_read_from_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                                  zorv_vma *loadbase, zorv_read_memory_fn read_memory);
zorv *zorv_elf32_read_from_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                                  zorv_vma *loadbase, zorv_read_memory_fn read_memory);
