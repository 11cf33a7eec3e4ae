// Mergeable sections.
//
// Compilers put string literals and constants into sections flagged
// SEC_MERGE: NUL-terminated strings (SEC_STRINGS) or fixed-size entries of
// `entsize` bytes. Since every input carries its own copy of common strings,
// the link stores each distinct entry once: all mergeable input sections that
// go to the same output section with the same properties form a group, whose
// first section (the representative) receives the merged contents while the
// others are excluded. For strings, a string that is the tail of a longer
// one ("bc" of "abc") is not stored at all but points into the longer one.
//
// Every reference into a merged input section must then be translated: an
// offset in the input becomes an offset in the representative, through a
// per-section map from each input entry to its place in the merged data.
#pragma once

#include "objfile/core/zorv.h"

#include <cstring>

struct merge_section_info;

// One distinct entry of a group, allocated from its table's arena with its
// bytes right behind the record.
struct merge_hash_entry {
  uint32_t len;       // bytes, terminator included
  uint32_t alignment; // bytes; 0 once it is stored as the tail of another entry
  union {
    zorv_size_type merged_offset; // its offset in the merged section
    merge_hash_entry *host;       // while tails are shared: the entry holding it
  };
};

inline zorv_byte *merge_entry_bytes(merge_hash_entry *entry) {
  return reinterpret_cast<zorv_byte *>(entry + 1);
}

// One slot of a group's open-addressing table.
struct merge_hash_slot {
  uint64_t key_len;
  merge_hash_entry *value;
};

// The distinct entries of one group, found by open addressing. The generic
// table supplies the arena and counts the entries.
struct merge_hash_table {
  zorv_hash_table table;
  // Entries in order of first appearance, heap; once merged, only those
  // stored in the merged data, `stored` of them. Tables sharing a group's
  // entries keep none: the group's table orders them.
  merge_hash_entry **order;
  uint32_t order_capacity;
  uint32_t stored;
  uint32_t entsize;
  bool strings;
  uint32_t nbuckets; // a power of two
  // Input bytes of the group's sections, and of those recorded so far (the
  // one being recorded included): growth goes by what the rest promises.
  uint64_t input_total;
  uint64_t input_seen;
  // Per slot: hash << 32 | length, 0 when empty, beside the entry; hash and
  // length side by side let most probes decide without touching the entry,
  // and a probe touches one cache line. Heap; freed once the group's
  // sections are recorded, since only recording looks entries up.
  merge_hash_slot *slots;
  // A large group entered by several threads: the tables that hold its
  // entries, each those whose hashes fall to it, heap. This table then only
  // orders and counts them.
  merge_hash_table **shards;
  uint32_t shard_count;
};

// The mergeable input sections going together into one output section.
struct merge_group {
  merge_group *next;
  merge_section_info *chain; // registration order; the first is the representative
  merge_section_info *chain_tail;
  merge_hash_table *merge_table;
};

// Per recorded entry of a section: its input offset and, beside it, first
// its table entry, after merging its output offset. The value is kept in
// 32-bit halves so that a record takes 12 bytes, and a translation finds
// the offsets it compares and the one it answers in one place.
struct merge_map_record {
  uint32_t input;
  uint32_t value[2];
};

inline merge_hash_entry *merge_record_entry(const merge_map_record &r) {
  merge_hash_entry *e;
  static_assert(sizeof e <= sizeof r.value);
  memcpy(&e, r.value, sizeof e);
  return e;
}
inline void merge_set_record_entry(merge_map_record &r, merge_hash_entry *e) {
  memcpy(r.value, &e, sizeof e);
}
inline zorv_size_type merge_record_offset(const merge_map_record &r) {
  zorv_size_type v;
  static_assert(sizeof v == sizeof r.value);
  memcpy(&v, r.value, sizeof v);
  return v;
}
inline void merge_set_record_offset(merge_map_record &r, zorv_size_type v) {
  memcpy(r.value, &v, sizeof v);
}

// One registered input section; the caller keeps a pointer to it as the
// section's merge information.
struct merge_section_info {
  merge_section_info *next;
  asection *sec;
  void **psecinfo; // the caller's pointer to this record
  merge_group *group;
  asection *representative;
  merge_hash_table *merged;      // set only for the representative: its entries
  uint32_t map_count;            // entries recorded, without the end sentinel
  merge_map_record *map;         // per entry, and the end sentinel; heap
  uint32_t *low_bound;           // per 2^index_shift input bytes: the first entry beyond, heap
  uint32_t index_shift;
  uint32_t fast_state;           // merge_map_ready once translation can use the map
};

inline constexpr uint32_t merge_map_ready = 2;

// Orders string entries, which end in a terminator of `terminator` bytes
// and hold no zero unit before it, by their bytes read from the end, the
// terminator left out, so that every string comes right before those it is
// a tail of; first by length without the terminator modulo `modulus` unless
// that is 0. False when memory runs out, the order then unchanged.
bool merge_sort_tails(merge_hash_entry **entries, size_t count, uint32_t modulus,
                      uint32_t terminator);

// With several threads, a group's sections are read, scanned and entered
// about this many input bytes at a time, and a group of at least
// `merge_shared_minimum` input bytes is entered by the threads together.
inline constexpr uint64_t merge_batch_bytes = uint64_t(8) << 20;
inline constexpr uint64_t merge_shared_minimum = uint64_t(2) << 20;

using merge_remove_hook = void (*)(zorv *output, asection *sec);

// Registers a mergeable input section (true without registering when it
// cannot be merged; it is then linked as it is). False only when memory runs
// out, with *psecinfo NULL.
bool _zorv_add_merge_section(zorv *output, merge_group **groups, asection *sec, void **psecinfo);
// Merges every group. Sections that cannot be read, or for some of whose
// entries memory runs out, are left unmerged, whatever the thread count:
// their merge information is cleared and `remove_hook` is told.
bool _zorv_merge_sections(zorv *output, zorv_link_info *info, merge_group *groups,
                          merge_remove_hook remove_hook);
// The place of `offset` of a merged input section: an offset in the
// representative, to which *psec then points.
zorv_vma _zorv_merged_section_offset(zorv *output, asection **psec, void *psecinfo,
                                     zorv_vma offset);
// Writes the merged contents of a representative section; other sections of
// the group write nothing.
bool _zorv_write_merged_section(zorv *output, asection *sec, void *psecinfo);
void _zorv_merge_sections_free(merge_group *groups);

struct arena;
// Tests replace the allocator of the entries' records to make entering
// fail; it is called from any thread. Null restores the table's arena.
void _zorv_merge_set_entry_allocator_for_testing(void *(*alloc)(arena *a, size_t n));
