// The string-table builder of ELF outputs.
//
// An ELF string table (.shstrtab, .strtab, .dynstr) is a run of NUL-ended
// strings that other records name by byte offset. While an output is being
// built the offsets are not known yet: a string is added and gets an index,
// its references are counted (up, down, saved and restored while the linker
// tries a file's symbols), and only when every string is in does the builder
// lay the table out. Then a string that is the tail of another kept string
// (".text" of ".rela.text") is not stored again but points into the longer
// one. Each offset query consumes one reference, so that at writing time a
// reference left over shows a caller that counted wrong.
#pragma once

#include "objfile/core/zorv.h"

#include <cstddef>
#include <cstdint>

// One string of the table.
struct elf_strtab_entry {
  zorv_hash_entry root;
  // strlen + 1 while the string is in the table; 0 when it is not (or no
  // longer); after finalisation minus that when it is stored as a tail.
  int32_t length;
  uint32_t refcount;
  union {
    size_t index;             // before finalisation; all ones until added
    zorv_size_type offset;    // after finalisation
    elf_strtab_entry *suffix; // during finalisation: the string it is a tail of
  } u;
};

struct elf_strtab_builder {
  zorv_hash_table table;      // elf_strtab_entry by string
  size_t entry_count;         // index 0 is the empty string, so at least 1
  size_t capacity;            // slots of `entries`
  zorv_size_type final_size;  // 0 until finalised
  elf_strtab_entry **entries; // by index; slot 0 is null
};

// The reference counts at one moment: count, then the counts of entries 1 to
// count - 1. One heap block; the caller releases it with free().
struct elf_strtab_snapshot {
  size_t count;
  uint32_t refcount[1];
};

// The index an add returns when memory ran out.
inline constexpr size_t elf_strtab_no_index = size_t(-1);

// The entry constructor of the builder's hash table.
zorv_hash_entry *_zorv_elf_strtab_new_entry(zorv_hash_entry *entry, zorv_hash_table *table,
                                            const char *string);
elf_strtab_builder *_zorv_elf_strtab_init();
void _zorv_elf_strtab_free(elf_strtab_builder *builder);
// The string's index, with one more reference; elf_strtab_no_index on failure.
// `copy`: the table keeps a copy of the string.
size_t _zorv_elf_strtab_add(elf_strtab_builder *builder, const char *string, bool copy);
void _zorv_elf_strtab_addref(elf_strtab_builder *builder, size_t index);
void _zorv_elf_strtab_delref(elf_strtab_builder *builder, size_t index);
uint32_t _zorv_elf_strtab_refcount(elf_strtab_builder *builder, size_t index);
void _zorv_elf_strtab_clear_refs(elf_strtab_builder *builder);
elf_strtab_snapshot *_zorv_elf_strtab_save(elf_strtab_builder *builder);
// Puts back the counts of a snapshot (null: as if nothing had been added);
// strings added since stay known but count as new when added again.
void _zorv_elf_strtab_restore(elf_strtab_builder *builder, const elf_strtab_snapshot *snapshot);
// The table's size in bytes once finalised; before that the entry count.
zorv_size_type _zorv_elf_strtab_size(elf_strtab_builder *builder);
size_t _zorv_elf_strtab_count(elf_strtab_builder *builder);
// The offset of a string in the finished table; consumes one reference.
zorv_size_type _zorv_elf_strtab_offset(elf_strtab_builder *builder, size_t index);
// The string of an index and, when `offset` is given, its offset; null for
// index 0 and for a string without references. Consumes nothing.
const char *_zorv_elf_strtab_str(elf_strtab_builder *builder, size_t index, zorv_size_type *offset);
void _zorv_elf_strtab_finalize(elf_strtab_builder *builder);
// Writes the finished table at the file's current position.
bool _zorv_elf_strtab_emit(zorv *zfile, elf_strtab_builder *builder);
