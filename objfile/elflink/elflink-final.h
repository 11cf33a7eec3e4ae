// The ELF final link: from a laid-out link to the contents of the output.
//
// By the time the front end's writer calls the final link, every output
// section is a list of link orders (copy this input section here, fill these
// bytes, emit this relocation). The final link counts and sizes the output
// relocation sections, fixes the file position of everything but .symtab and
// .strtab, relocates and copies each input file once (staging its local
// symbols for .symtab on the way), stages the global symbols, writes the
// symbol table, finishes the dynamic sections, and hands the merged sections
// (.stab strings, .eh_frame_hdr, .sframe, object attributes) to their
// writers. The ELF header and the section and program headers are written
// later, when the output is closed.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"

#include <cstdint>

struct elf_strtab_builder;
struct elf_link_hash_entry;

// The working record of one final link; zero-filled at the start.
struct elf_final_link_info {
  zorv_link_info *info;
  zorv *output;
  elf_strtab_builder *symbol_strtab; // collects the .strtab names
  asection *hash_section;            // the linker-made ".hash", or null
  asection *versym_section;          // the linker-made ".gnu.version", or null
  // Scratch buffers sized for the largest input and reused for every one.
  zorv_byte *contents;               // one input section's contents
  zorv_byte *ext_relocs;             // one input section's external relocations
  Elf_Internal_Rela *int_relocs;     // ... and their internal form
  zorv_byte *ext_syms;               // one input's external local symbols
  Elf_External_Sym_Shndx *ext_shndx; // ... their SHT_SYMTAB_SHNDX words
  Elf_Internal_Sym *int_syms;        // ... and their internal form
  int64_t *index_map;                // per local symbol: its .symtab index, -1 none
  asection **section_map;            // per local symbol: its section
  uint64_t symbol_capacity;          // symbols int_syms and section_map hold
  // Per symbol of the input being linked, what the discarded-section check
  // of its relocations found (see elflink-relocate.cpp); grown as needed.
  uint8_t *reloc_symbol_state;
  size_t reloc_symbol_state_size;
  // Null; or elf_out_shndx_marker() while the output has more than 0xff00
  // sections, replaced by a real array when the symbols are written.
  uint32_t *out_shndx;
  uint64_t file_symbol_count;          // STT_FILE symbols written for inputs
  zorv_hash_table *unique_local_table; // of elf_unique_local_entry; with unique_local_symbols
  // Sections relocated on other threads (elflink-relocate.cpp), or null
  // when the link relocates every section in turn.
  struct elf_link_deferral *deferral;
};

// The value of out_shndx that asks the symbol writer to allocate the array.
inline uint32_t *elf_out_shndx_marker() {
  return reinterpret_cast<uint32_t *>(~uintptr_t(0));
}

// An entry of the unique-local table: local names get a ".N" suffix so each
// is unique in the output.
struct elf_unique_local_entry {
  zorv_hash_entry root;
  uint64_t base_length; // 0 until first used
  uint64_t next_suffix;
};

zorv_hash_entry *elf_unique_local_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                               const char *name);

// The final-link operation of every ELF target vector.
bool zorv_elf_final_link(zorv *output, zorv_link_info *info);

// Link-hash traversal callback: moves a symbol defined in a merged section
// to its place in the merged output. `data` is the output file.
bool elf_link_adjust_merged_symbol(elf_link_hash_entry *h, void *data);

// Frees the record's string-table builder, scratch buffers, extended-index
// buffer and every output section's relocation hash arrays.
void elf_final_link_release(zorv *output, elf_final_link_info *flinfo);

// The mapping threshold of the final link: contents and relocation data at
// least this large are mapped rather than read into the scratch buffers.
inline constexpr zorv_size_type elf_final_link_mmap_threshold = 4 * 4096;
