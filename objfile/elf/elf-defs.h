// Numbers of the ELF file format: identification bytes, file types,
// machines, section types and flags, special section indices, segment types
// and flags, symbol bindings and types, dynamic tags.
//
// ELF (the System V gABI object format) stores these in fixed-width fields;
// the names below are the format's own. Special section indices come in two
// forms: the 16-bit values a file stores (0xff00 and up), and the 32-bit
// values the library uses internally, where the reserved range is moved to
// 0xffffff00 and up so that real section numbers of 0xff00 and more (written
// through the extended numbering) do not collide with it.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// e_ident

inline constexpr unsigned EI_MAG0 = 0;
inline constexpr unsigned EI_MAG1 = 1;
inline constexpr unsigned EI_MAG2 = 2;
inline constexpr unsigned EI_MAG3 = 3;
inline constexpr unsigned EI_CLASS = 4;
inline constexpr unsigned EI_DATA = 5;
inline constexpr unsigned EI_VERSION = 6;
inline constexpr unsigned EI_OSABI = 7;
inline constexpr unsigned EI_ABIVERSION = 8;
inline constexpr unsigned EI_NIDENT = 16;

inline constexpr unsigned char ELFMAG0 = 0x7f;
inline constexpr unsigned char ELFMAG1 = 'E';
inline constexpr unsigned char ELFMAG2 = 'L';
inline constexpr unsigned char ELFMAG3 = 'F';

inline constexpr unsigned char ELFCLASSNONE = 0;
inline constexpr unsigned char ELFCLASS32 = 1;
inline constexpr unsigned char ELFCLASS64 = 2;

inline constexpr unsigned char ELFDATANONE = 0;
inline constexpr unsigned char ELFDATA2LSB = 1;
inline constexpr unsigned char ELFDATA2MSB = 2;

inline constexpr unsigned char EV_NONE = 0;
inline constexpr unsigned char EV_CURRENT = 1;

inline constexpr unsigned char ELFOSABI_NONE = 0;
inline constexpr unsigned char ELFOSABI_GNU = 3;
inline constexpr unsigned char ELFOSABI_FREEBSD = 9;

// ---------------------------------------------------------------------------
// e_type

inline constexpr unsigned ET_NONE = 0;
inline constexpr unsigned ET_REL = 1;
inline constexpr unsigned ET_EXEC = 2;
inline constexpr unsigned ET_DYN = 3;
inline constexpr unsigned ET_CORE = 4;

// ---------------------------------------------------------------------------
// e_machine: the machines whose files carry SHN_BEFORE/SHN_AFTER in sh_link

inline constexpr unsigned EM_NONE = 0;
inline constexpr unsigned EM_SPARC = 2;
inline constexpr unsigned EM_386 = 3;
inline constexpr unsigned EM_IAMCU = 6;
inline constexpr unsigned EM_OLD_SPARCV9 = 11;
inline constexpr unsigned EM_SPARC32PLUS = 18;
inline constexpr unsigned EM_SPARCV9 = 43;
inline constexpr unsigned EM_X86_64 = 62;
inline constexpr unsigned EM_RISCV = 243;

// e_phnum that says "the count is in section 0's sh_info".
inline constexpr unsigned PN_XNUM = 0xffff;

// ---------------------------------------------------------------------------
// Section indices

// As the library holds them (32 bits).
inline constexpr uint32_t SHN_UNDEF = 0;
inline constexpr uint32_t SHN_LORESERVE = 0xffffff00;
inline constexpr uint32_t SHN_ABS = 0xfffffff1;
inline constexpr uint32_t SHN_COMMON = 0xfffffff2;
inline constexpr uint32_t SHN_XINDEX = 0xffffffff;
// No ELF section stands for this library section.
inline constexpr uint32_t SHN_NOT_REPRESENTABLE = 0xfffffeff;

// As a file stores them in its 16-bit fields.
inline constexpr uint32_t SHN_FILE_LORESERVE = 0xff00;
inline constexpr uint32_t SHN_FILE_XINDEX = 0xffff;
// Ordering values some machines put in sh_link (stored as they are).
inline constexpr uint32_t SHN_BEFORE = 0xff00;
inline constexpr uint32_t SHN_AFTER = 0xff01;

// ---------------------------------------------------------------------------
// sh_type

inline constexpr uint32_t SHT_NULL = 0;
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_HASH = 5;
inline constexpr uint32_t SHT_DYNAMIC = 6;
inline constexpr uint32_t SHT_NOTE = 7;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHT_SHLIB = 10;
inline constexpr uint32_t SHT_DYNSYM = 11;
inline constexpr uint32_t SHT_INIT_ARRAY = 14;
inline constexpr uint32_t SHT_FINI_ARRAY = 15;
inline constexpr uint32_t SHT_PREINIT_ARRAY = 16;
inline constexpr uint32_t SHT_GROUP = 17;
inline constexpr uint32_t SHT_SYMTAB_SHNDX = 18;
inline constexpr uint32_t SHT_RELR = 19;
inline constexpr uint32_t SHT_LOOS = 0x60000000;
// Extra relocations of a section besides its ordinary Rel/Rela section.
inline constexpr uint32_t SHT_SECONDARY_RELOC = 0x60000004;
inline constexpr uint32_t SHT_GNU_ATTRIBUTES = 0x6ffffff5;
inline constexpr uint32_t SHT_GNU_HASH = 0x6ffffff6;
inline constexpr uint32_t SHT_GNU_LIBLIST = 0x6ffffff7;
// The section carrying an object-only copy of an intermediate-language object.
inline constexpr uint32_t SHT_GNU_OBJECT_ONLY = 0x6ffffff9;
inline constexpr uint32_t SHT_GNU_verdef = 0x6ffffffd;
inline constexpr uint32_t SHT_GNU_verneed = 0x6ffffffe;
inline constexpr uint32_t SHT_GNU_versym = 0x6fffffff;
inline constexpr uint32_t SHT_HIOS = 0x6fffffff;
inline constexpr uint32_t SHT_LOPROC = 0x70000000;
inline constexpr uint32_t SHT_HIPROC = 0x7fffffff;
inline constexpr uint32_t SHT_LOUSER = 0x80000000;

// ---------------------------------------------------------------------------
// sh_flags

inline constexpr uint64_t SHF_WRITE = 0x1;
inline constexpr uint64_t SHF_ALLOC = 0x2;
inline constexpr uint64_t SHF_EXECINSTR = 0x4;
inline constexpr uint64_t SHF_MERGE = 0x10;
inline constexpr uint64_t SHF_STRINGS = 0x20;
inline constexpr uint64_t SHF_INFO_LINK = 0x40;
inline constexpr uint64_t SHF_LINK_ORDER = 0x80;
inline constexpr uint64_t SHF_OS_NONCONFORMING = 0x100;
inline constexpr uint64_t SHF_GROUP = 0x200;
inline constexpr uint64_t SHF_TLS = 0x400;
inline constexpr uint64_t SHF_COMPRESSED = 0x800;
inline constexpr uint64_t SHF_GNU_RETAIN = 0x200000;
inline constexpr uint64_t SHF_GNU_MBIND = 0x1000000;
inline constexpr uint64_t SHF_EXCLUDE = 0x80000000;

// Group flag word.
inline constexpr uint32_t GRP_COMDAT = 0x1;

// ---------------------------------------------------------------------------
// Program headers

inline constexpr uint32_t PT_NULL = 0;
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_DYNAMIC = 2;
inline constexpr uint32_t PT_INTERP = 3;
inline constexpr uint32_t PT_NOTE = 4;
inline constexpr uint32_t PT_SHLIB = 5;
inline constexpr uint32_t PT_PHDR = 6;
inline constexpr uint32_t PT_TLS = 7;
inline constexpr uint32_t PT_GNU_EH_FRAME = 0x6474e550;
inline constexpr uint32_t PT_GNU_STACK = 0x6474e551;
inline constexpr uint32_t PT_GNU_RELRO = 0x6474e552;
inline constexpr uint32_t PT_GNU_PROPERTY = 0x6474e553;
inline constexpr uint32_t PT_GNU_SFRAME = 0x6474e554;

inline constexpr uint32_t PF_X = 0x1;
inline constexpr uint32_t PF_W = 0x2;
inline constexpr uint32_t PF_R = 0x4;

// ---------------------------------------------------------------------------
// Symbols

inline constexpr unsigned STB_LOCAL = 0;
inline constexpr unsigned STB_GLOBAL = 1;
inline constexpr unsigned STB_WEAK = 2;
inline constexpr unsigned STB_GNU_UNIQUE = 10;

inline constexpr unsigned STT_NOTYPE = 0;
inline constexpr unsigned STT_OBJECT = 1;
inline constexpr unsigned STT_FUNC = 2;
inline constexpr unsigned STT_SECTION = 3;
inline constexpr unsigned STT_FILE = 4;
inline constexpr unsigned STT_COMMON = 5;
inline constexpr unsigned STT_TLS = 6;
inline constexpr unsigned STT_RELC = 8;
inline constexpr unsigned STT_SRELC = 9;
inline constexpr unsigned STT_GNU_IFUNC = 10;

inline constexpr unsigned ELF_ST_BIND(unsigned info) {
  return info >> 4;
}
inline constexpr unsigned ELF_ST_TYPE(unsigned info) {
  return info & 0xf;
}
inline constexpr unsigned char ELF_ST_INFO(unsigned bind, unsigned type) {
  return static_cast<unsigned char>((bind << 4) | (type & 0xf));
}

// st_other: the low two bits are the symbol's visibility.
inline constexpr unsigned STV_DEFAULT = 0;
inline constexpr unsigned STV_INTERNAL = 1;
inline constexpr unsigned STV_HIDDEN = 2;
inline constexpr unsigned STV_PROTECTED = 3;
inline constexpr unsigned ELF_ST_VISIBILITY(unsigned other) {
  return other & 0x3;
}

// ---------------------------------------------------------------------------
// Dynamic tags

inline constexpr int64_t DT_NULL = 0;
inline constexpr int64_t DT_NEEDED = 1;
inline constexpr int64_t DT_HASH = 4;
inline constexpr int64_t DT_STRTAB = 5;
inline constexpr int64_t DT_SYMTAB = 6;
inline constexpr int64_t DT_STRSZ = 10;
inline constexpr int64_t DT_SYMENT = 11;
inline constexpr int64_t DT_GNU_HASH = 0x6ffffef5;
inline constexpr int64_t DT_VERSYM = 0x6ffffff0;
inline constexpr int64_t DT_VERDEF = 0x6ffffffc;
inline constexpr int64_t DT_VERNEED = 0x6ffffffe;
