// Segments of an ELF output: the segment map, the program headers made from
// it, and the file positions of segments and sections.
//
// A loadable ELF file carries, besides its sections, a table of program
// headers: each describes a segment, a range of the file that the loader maps
// (PT_LOAD) or that tells it something (PT_INTERP names the dynamic loader,
// PT_DYNAMIC locates the dynamic section, PT_TLS the thread-local template,
// PT_GNU_STACK the stack permissions, ...). Before any file offset is known
// an output gets a segment map: one entry per program header, with the
// sections it covers. It comes from a script's PHDRS command or is derived
// from the allocated sections. When the output is laid out, the map is
// walked in load-address order to give every loaded section a file offset
// congruent with its address modulo the page size, so the loader can map it
// directly, and then every other section is placed after them.
#pragma once

#include "objfile/elf/elf.h"

#include <cstdint>

// Program header types beyond those of elf-defs.h: one PT_GNU_MBIND type per
// memory-binding number 0 to 4096, and the OS and processor ranges.
inline constexpr uint32_t PT_GNU_MBIND_NUM = 4096;
inline constexpr uint32_t PT_GNU_MBIND_LO = 0x6474e555;
inline constexpr uint32_t PT_GNU_MBIND_HI = PT_GNU_MBIND_LO + PT_GNU_MBIND_NUM - 1;
inline constexpr uint32_t PT_LOOS = 0x60000000;
inline constexpr uint32_t PT_HIOS = 0x6fffffff;
inline constexpr uint32_t PT_LOPROC = 0x70000000;
inline constexpr uint32_t PT_HIPROC = 0x7fffffff;

// One program header an ELF output will get, in the order they are written.
struct elf_segment_map_entry {
  elf_segment_map_entry *next;
  uint64_t p_type;
  uint64_t p_flags; // used as is when flags_valid, else computed from the sections
  zorv_vma p_paddr; // used when paddr_valid
  // Added to the first section's VMA and LMA to give p_vaddr and p_paddr;
  // the whole address when the entry has no sections.
  zorv_vma vaddr_offset;
  uint64_t p_align; // used when align_valid
  // PT_GNU_STACK: p_memsz; PT_GNU_RELRO written without a link: the length
  // of the read-only-after-relocation range. Used when extent_valid.
  uint64_t extent;

  unsigned flags_valid : 1;
  unsigned paddr_valid : 1;
  unsigned align_valid : 1;
  unsigned extent_valid : 1;
  unsigned has_file_header : 1;     // begins with the ELF file header
  unsigned has_program_headers : 1; // holds the program header table
  unsigned keep_order : 1;          // a PT_LOAD placed at its map position

  unsigned int index; // position in the map, set when offsets are assigned
  unsigned int count;
  asection **sections; // `count` entries, in address order once placed
};

// One allocated section being ordered for segments: its position in the
// section list keeps the order stable.
struct elf_segment_sort_item {
  asection *section;
  uint32_t position;
};

// A zeroed map entry with room for `count` sections, from the file's arena.
// NULL (error memory exhausted) when memory runs out.
elf_segment_map_entry *_zorv_elf_new_segment_map_entry(zorv *zfile, unsigned int count);

// Appends an entry for a PHDRS command of a script: the record_phdr hook of
// the ELF format. `at` is already in octets.
bool _zorv_elf_record_phdr(zorv *zfile, unsigned long type, bool flags_valid, flagword flags,
                           bool at_valid, zorv_vma at, bool includes_filehdr, bool includes_phdrs,
                           unsigned int count, asection **sections);

// Builds the standard map when none exists, prunes it, lets the back end
// change it and records the room for the program headers. `info` and
// `need_layout` may be NULL.
bool _zorv_elf_build_segment_map(zorv *zfile, zorv_link_info *info, bool *need_layout);

// Drops excluded and unallocated sections from the entries; with
// `remove_empty_load`, also PT_LOAD entries left empty. Then runs the back
// end's modify_segment_map.
bool _zorv_elf_prune_segment_map(zorv *zfile, zorv_link_info *info, bool remove_empty_load);

// The estimated number of program headers times the size of one, before the
// map exists (the room reserved ahead of the first section).
zorv_size_type _zorv_elf_get_program_header_size(zorv *zfile, zorv_link_info *info);

// Number of entries of a map.
unsigned int _zorv_elf_segment_map_count(const elf_segment_map_entry *map);

// qsort order of allocated sections for segments, over elf_segment_sort_item.
int _zorv_elf_compare_sections_for_segments(const void *a, const void *b);

// qsort order of map entries for offset assignment, over
// elf_segment_map_entry pointers.
int _zorv_elf_compare_segments(const void *a, const void *b);

// The program header whose entry lists `sec`; NULL when none.
Elf_Internal_Phdr *_zorv_elf_find_segment_of_section(zorv *zfile, asection *sec);

// A PT_DYNAMIC entry holding the one section `dynamic`.
elf_segment_map_entry *_zorv_elf_new_dynamic_segment_entry(zorv *zfile, asection *dynamic);

// File positions of an output with program headers, in this order: the
// segments and the sections inside them, then everything else and the
// headers of the segments that are not loaded. `info` is NULL outside a link.
bool assign_file_positions_for_load_sections(zorv *zfile, zorv_link_info *info);
bool assign_file_positions_for_non_load_sections(zorv *zfile, zorv_link_info *info);

// Reports TLS segments with execute permission and LOAD segments with all
// three permissions, once each; false when the link makes them errors.
bool _zorv_elf_check_segment_permissions(zorv *zfile, zorv_link_info *info);
