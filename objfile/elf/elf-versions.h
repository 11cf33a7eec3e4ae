// Symbol versions of ELF shared objects, and the two symbol hash functions
// of the dynamic hash tables.
//
// A shared object may define versions of its interface (.gnu.version_d:
// "GLIBC_2.27", ...) and name the versions it needs from other objects
// (.gnu.version_r). Each dynamic symbol then carries a 16-bit version index
// (.gnu.version, one entry per .dynsym entry): 0 local, 1 global (the base
// version), and above that a definition's vd_ndx or a need's vna_other.
// Bit 15 of an index hides the version from plain references: only a
// reference naming that version binds to it. A file without section headers
// has the same tables behind DT_VERDEF, DT_VERNEED and DT_VERSYM.
//
// The in-memory records below keep the file's fields and add what the
// reader resolves: the strings, the owner and links between records. They
// live in the owning file's arena.
#pragma once

#include "objfile/core/zorv.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Numbers of the format

inline constexpr uint16_t VER_DEF_CURRENT = 1;
inline constexpr uint16_t VER_NEED_CURRENT = 1;
inline constexpr uint16_t VER_FLG_BASE = 0x1; // the definition naming the file itself
inline constexpr uint16_t VER_FLG_WEAK = 0x2;
inline constexpr uint16_t VER_NDX_LOCAL = 0;
inline constexpr uint16_t VER_NDX_GLOBAL = 1;
inline constexpr uint16_t VERSYM_HIDDEN = 0x8000;
inline constexpr uint16_t VERSYM_VERSION = 0x7fff;

// Sizes of the external records.
inline constexpr unsigned elf_verdef_size = 20;
inline constexpr unsigned elf_verdaux_size = 8;
inline constexpr unsigned elf_verneed_size = 16;
inline constexpr unsigned elf_vernaux_size = 16;
inline constexpr unsigned elf_versym_size = 2;

// ---------------------------------------------------------------------------
// In-memory records

struct Elf_Internal_Verdaux {
  uint64_t vda_name; // string offset
  uint64_t vda_next; // bytes to the next aux entry; 0 ends the list
  const char *vda_name_string;
  Elf_Internal_Verdaux *vda_next_aux;
};

struct Elf_Internal_Verdef {
  uint16_t vd_version;
  uint16_t vd_flags;
  uint16_t vd_ndx;
  uint16_t vd_cnt; // aux entries
  uint64_t vd_hash;
  uint64_t vd_aux;  // bytes to the first aux entry
  uint64_t vd_next; // bytes to the next definition; 0 ends the chain
  zorv *vd_owner;
  const char *vd_name_string; // the first aux entry's name
  Elf_Internal_Verdef *vd_next_def;
  Elf_Internal_Verdaux *vd_aux_list; // vd_cnt entries; NULL when none
  uint32_t vd_export_index;          // the linker's own numbering
};

struct Elf_Internal_Vernaux {
  uint64_t vna_hash;
  uint16_t vna_flags;
  uint16_t vna_other; // the version index symbols use for this need
  uint64_t vna_name;
  uint64_t vna_next;
  const char *vna_name_string;
  Elf_Internal_Vernaux *vna_next_aux;
};

struct Elf_Internal_Verneed {
  uint16_t vn_version;
  uint16_t vn_cnt;
  uint64_t vn_file; // string offset of the needed file's name
  uint64_t vn_aux;
  uint64_t vn_next;
  zorv *vn_owner;
  const char *vn_file_name;
  Elf_Internal_Vernaux *vn_aux_list;
  Elf_Internal_Verneed *vn_next_need;
};

struct Elf_Internal_Versym {
  uint16_t vs_vers;
};

// ---------------------------------------------------------------------------
// Conversions, in the byte order of the file's headers. The fields the
// reader adds (strings, owners, links) are left as they are.

void zorv_elf_swap_verdef_in(zorv *zfile, const void *external, Elf_Internal_Verdef *internal);
void zorv_elf_swap_verdef_out(zorv *zfile, const Elf_Internal_Verdef *internal, void *external);
void zorv_elf_swap_verdaux_in(zorv *zfile, const void *external, Elf_Internal_Verdaux *internal);
void zorv_elf_swap_verdaux_out(zorv *zfile, const Elf_Internal_Verdaux *internal, void *external);
void zorv_elf_swap_verneed_in(zorv *zfile, const void *external, Elf_Internal_Verneed *internal);
void zorv_elf_swap_verneed_out(zorv *zfile, const Elf_Internal_Verneed *internal, void *external);
void zorv_elf_swap_vernaux_in(zorv *zfile, const void *external, Elf_Internal_Vernaux *internal);
void zorv_elf_swap_vernaux_out(zorv *zfile, const Elf_Internal_Vernaux *internal, void *external);
void zorv_elf_swap_versym_in(zorv *zfile, const void *external, Elf_Internal_Versym *internal);
void zorv_elf_swap_versym_out(zorv *zfile, const Elf_Internal_Versym *internal, void *external);

// ---------------------------------------------------------------------------
// Hash functions of symbol names

// The System V hash of .hash tables and of vd_hash/vna_hash (28 bits).
uint32_t zorv_elf_sysv_hash(const char *name);
// The hash of .gnu.hash tables.
uint32_t zorv_elf_gnu_hash(const char *name);

// ---------------------------------------------------------------------------
// Reading

// Reads the file's version needs into `verref` and its definitions into
// `verdef` (by index - 1). With `make_default_version` a definition named
// after the file's DT_SONAME is added at a free index, for the linker to
// give the object's unversioned symbols. False on a bad or unreadable table.
bool _zorv_elf_read_version_tables(zorv *zfile, bool make_default_version);

// The version of an ELF symbol as text: "" for none (and for the base version
// unless `show_base`, which gives "Base"), the definition's or need's name,
// or "<corrupt>"; *hidden tells whether bit 15 was set or the version is one
// the file needs. NULL when the file has no version data.
const char *zorv_elf_symbol_version_string(zorv *zfile, asymbol *symbol, bool show_base,
                                           bool *hidden);
