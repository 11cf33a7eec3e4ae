// The dynamic symbol table, its two hash tables and .dynstr.
//
// The dynamic loader finds a symbol by name through a hash table: the
// System V .hash (buckets and chains) or the GNU .gnu.hash (a bloom filter
// that rejects most misses, then buckets over a .dynsym sorted by bucket).
// After the dynamic sections are sized this module fixes the final order of
// .dynsym, sizes it and .gnu.version, builds .gnu.hash in full and the .hash
// header, finalises .dynstr and rewrites every string index recorded so far
// into its final offset. The symbols, .hash chains and version indexes are
// written by the final link with the indexes fixed here.
#pragma once

#include "objfile/elflink/elflink.h"

#include <cstddef>
#include <cstdint>

// Second sizing step of a dynamic link; true at once on a non-ELF table.
bool zorv_elf_size_dynsym_hash_dynstr(zorv *output, zorv_link_info *info);

// Gives every dynamic symbol its final index (section symbols, forced-local
// entries, promoted locals, the rest) and returns the new dynsym_count. With
// `section_sym_count` the output sections record their dynamic indexes.
size_t _zorv_elf_link_renumber_dynsyms(zorv *output, zorv_link_info *info,
                                       size_t *section_sym_count);

// The number of hash buckets for `count` hash values; 0 when out of memory.
size_t elf_link_compute_bucket_count(zorv_link_info *info, const uint64_t *hashcodes, size_t count,
                                     bool gnu);

// The default hash_symbol: whether `h` goes into .gnu.hash.
bool _zorv_elf_hash_symbol(elf_link_hash_entry *h);
