// Mergeable sections: registering them in groups, merging each group's
// entries, translating offsets and writing the merged data.
//
// A group's distinct entries live in an open-addressing table keyed by the
// entry's bytes. Each input section records, per entry it holds, its input
// offset and the table entry; once the group is merged and every entry has
// its output offset, that record becomes a sorted map from input offsets to
// output offsets, indexed every few entries' worth of input bytes so that a
// translation starts next to its answer.
//
// Which copy of an entry comes first decides the merged contents, so the
// entries are entered in the sections' order. With several threads, the
// rest is shared out: the sections are scanned and hashed by the pool, a
// large group's entries are entered by one table per thread (each taking
// the entries whose hashes fall to it, in the same order), the tails and
// offsets are found a stretch of the order at a time, and the merged bytes
// are put straight into a mapped output. The result is the one-thread
// result, byte for byte.
#include "objfile/core/merge.h"

#include "objfile/core/cache.h"
#include "objfile/core/zorvio.h"
#include "utility/arena.h"
#include "utility/strutil.h"
#include "utility/thread-pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <sys/mman.h>

namespace {

constexpr uint32_t initial_buckets = 8192;
constexpr uint32_t max_buckets = uint32_t(1) << 31;
// A table grows at most this many times over at once.
constexpr uint32_t max_growth = 8;
// The input offsets of a map grow by this many at a time.
constexpr uint32_t map_block = 2048;
// Entries are hashed this many ahead of their lookup.
constexpr uint32_t lookahead = 16;
// Input bytes per element of the translation index: at least 2^5, at most
// 2^12, and about twice the section's mean entry length, so that a
// translation passes few entries while the index stays small.
constexpr uint32_t min_index_shift = 5;
constexpr uint32_t max_index_shift = 12;
// Bytes of merged contents gathered for one write to the output file.
constexpr size_t merge_write_gather = 256 * 1024;

// A quick hash of arbitrary bytes: words are mixed by 64-bit products and
// the halves of each product folded together.
uint32_t hash_blob(const zorv_byte *s, size_t n) {
  constexpr uint32_t mult = 0xA08228AD;
  uint32_t result = 0;
  size_t r = n;
  if (n >= 8) {
    uint32_t acc = uint32_t(n) * 0x9E3779B1u;
    while (r >= 8) {
      uint32_t w1 = uint32_t(zorv_get_le32(s)) ^ (0x396CFEB8u + uint32_t(r));
      uint32_t w2 = uint32_t(zorv_get_le32(s + 4)) ^ (0xBE4BA423u + uint32_t(r));
      uint64_t p = uint64_t(w1) * w2;
      acc += uint32_t(p) ^ uint32_t(p >> 32);
      s += 8;
      r -= 8;
    }
    acc ^= acc >> 7;
    uint64_t p = uint64_t(mult) * acc;
    result = uint32_t(p) ^ uint32_t(p >> 32);
    if (r == 0) return result;
  }
  if (r >= 4) {
    uint32_t w1 = uint32_t(zorv_get_le32(s));
    uint32_t w2 = uint32_t(zorv_get_le32(s + r - 4));
    w1 = (w1 + uint32_t(r)) ^ (w1 >> 7);
    w2 ^= w2 >> 7;
    uint64_t p = uint64_t(mult) * w1 + w2;
    result += uint32_t(p ^ (p >> 32));
  } else if (r > 0) {
    uint32_t c1 = s[0], c2 = s[r / 2], c3 = s[r - 1];
    uint32_t w = c1 << 16 | c2 << 24 | c3 | uint32_t(r) << 8;
    w ^= w >> 7;
    uint64_t p = uint64_t(mult) * w;
    result += uint32_t(p) ^ uint32_t(p >> 32);
  }
  return result;
}

zorv_size_type align_up(zorv_size_type value, zorv_size_type alignment) {
  // Alignments are powers of two but for a corrupt input: a mask spares the
  // division on every entry.
  if ((alignment & (alignment - 1)) == 0)
    return alignment ? (value + alignment - 1) & ~(alignment - 1) : value;
  return (value + alignment - 1) / alignment * alignment;
}

// A zeroed array of `n` slots, heap: the arrays a table outgrows, and its
// last once the group is merged, are freed rather than kept to the end of
// the link.
merge_hash_slot *alloc_slots(uint32_t n) {
  return static_cast<merge_hash_slot *>(zorv_zmalloc(size_t(n) * sizeof(merge_hash_slot)));
}

merge_hash_table *table_create(uint32_t entsize, bool strings) {
  auto *t = static_cast<merge_hash_table *>(zorv_zmalloc(sizeof(merge_hash_table)));
  if (!t) return nullptr;
  // Only the arena and the count of the generic table are used.
  if (!zorv_hash_table_init_with_size(&t->table, zorv_hash_newfunc, sizeof(zorv_hash_entry), 31)) {
    free(t);
    return nullptr;
  }
  t->entsize = entsize;
  t->strings = strings;
  t->nbuckets = initial_buckets;
  t->slots = alloc_slots(t->nbuckets);
  if (!t->slots) {
    zorv_hash_table_free(&t->table);
    free(t);
    zorv_set_error(zorv_error_no_memory);
    return nullptr;
  }
  return t;
}

void table_free(merge_hash_table *t) {
  for (uint32_t j = 0; j < t->shard_count; j++)
    table_free(t->shards[j]);
  free(t->shards);
  free(t->slots);
  free(t->order);
  zorv_hash_table_free(&t->table);
  free(t);
}

// Grows the slot arrays so that one more entry keeps them under two thirds
// full, re-placing every entry by its stored hash. When the entries so far
// came in at a rate that would fill a larger array before the group's input
// ends, the array grows at once to that size, up to `max_growth` times: each
// growth re-places every entry.
bool table_grow(merge_hash_table *t) {
  uint64_t wanted = uint64_t(t->table.count) + 1;
  uint32_t n = t->nbuckets;
  while (wanted > n / 3 * 2) {
    if (n >= max_buckets) return false;
    n *= 2;
  }
  if (t->input_seen != 0 && t->input_total > t->input_seen) {
    uint64_t rate = std::min<uint64_t>(t->input_total / t->input_seen, 2 * max_growth);
    uint64_t expected = wanted * rate;
    uint64_t limit = uint64_t(t->nbuckets) * max_growth;
    while (expected > n / 3 * 2 && n < limit && n < max_buckets)
      n *= 2;
  }
  merge_hash_slot *slots = alloc_slots(n);
  if (!slots) return false;
  uint32_t mask = n - 1;
  for (uint32_t i = 0; i < t->nbuckets; i++) {
    // The new home of an entry a little ahead is fetched meanwhile.
    if (t->nbuckets - i > lookahead) {
      uint64_t next = t->slots[i + lookahead].key_len;
      if (uint32_t(next) != 0) __builtin_prefetch(&slots[uint32_t(next >> 32) & mask]);
    }
    uint64_t key = t->slots[i].key_len;
    if (uint32_t(key) == 0) continue;
    uint32_t slot = uint32_t(key >> 32) & mask;
    while (slots[slot].key_len != 0)
      slot = (slot + 1) & mask;
    slots[slot] = t->slots[i];
  }
  free(t->slots);
  t->slots = slots;
  t->nbuckets = n;
  return true;
}

// Starts fetching the slot where a lookup of `hash` begins.
void table_prefetch(const merge_hash_table *t, uint32_t hash) {
  uint32_t slot = hash & (t->nbuckets - 1);
  __builtin_prefetch(&t->slots[slot]);
}

// Allocates a new entry's record and bytes from its table's arena; tests
// replace it to make entering fail.
void *(*entry_alloc)(arena *a, size_t n) = arena_alloc;

// The entry holding these bytes, whose hash is `hash`, made when new; its
// alignment becomes at least `alignment`. NULL when memory runs out, the
// table then unchanged.
merge_hash_entry *table_lookup(merge_hash_table *t, const zorv_byte *bytes, uint32_t len,
                               uint32_t hash, uint32_t alignment) {
  uint64_t key = uint64_t(hash) << 32 | len;
  uint32_t mask = t->nbuckets - 1;
  uint32_t slot = hash & mask;
  for (;; slot = (slot + 1) & mask) {
    uint64_t k = t->slots[slot].key_len;
    if (uint32_t(k) == 0) break;
    if (k == key && memcmp(merge_entry_bytes(t->slots[slot].value), bytes, len) == 0) {
      merge_hash_entry *e = t->slots[slot].value;
      if (e->alignment < alignment) e->alignment = alignment;
      return e;
    }
  }

  if (uint64_t(t->table.count) + 1 > t->nbuckets / 3 * 2) {
    if (!table_grow(t)) {
      zorv_set_error(zorv_error_no_memory);
      return nullptr;
    }
    mask = t->nbuckets - 1;
    for (slot = hash & mask; t->slots[slot].key_len != 0; slot = (slot + 1) & mask) {
    }
  }
  auto *e = static_cast<merge_hash_entry *>(
      entry_alloc(t->table.memory, sizeof(merge_hash_entry) + size_t(len)));
  if (!e) {
    zorv_set_error(zorv_error_no_memory);
    return nullptr;
  }
  e->len = len;
  e->alignment = alignment;
  e->merged_offset = 0;
  memcpy(merge_entry_bytes(e), bytes, len);
  t->slots[slot] = {key, e};
  t->table.count++;
  return e;
}

void free_map(merge_section_info *s) {
  free(s->map);
  free(s->low_bound);
  s->map = nullptr;
  s->low_bound = nullptr;
  s->map_count = 0;
}

// Appends an input offset to the section's map.
bool map_append(merge_section_info *s, uint32_t &capacity, uint32_t input) {
  if (s->map_count >= capacity) {
    if (capacity > UINT32_MAX - map_block) {
      zorv_set_error(zorv_error_no_memory);
      return false;
    }
    uint32_t grown = capacity + map_block;
    auto *in = static_cast<merge_map_record *>(
        zorv_realloc(s->map, zorv_size_type(grown) * sizeof(merge_map_record)));
    if (!in) return false;
    s->map = in;
    capacity = grown;
  }
  s->map[s->map_count++].input = input;
  return true;
}

// One section of a group on its way into the table: read (or found in its
// input's map) in the sections' order, then scanned for where its entries
// start and hashed, which any thread may do, then entered.
struct section_scan {
  merge_section_info *s;
  const zorv_byte *bytes; // its contents, `total` of them readable
  zorv_byte *buffer;      // heap, when the contents were read rather than mapped
  zorv_size_type total;
  zorv_size_type end;     // where scanning stopped
  uint32_t *hashes;       // per entry, heap
  // Per entry, heap, when several tables share the group: 1 where the
  // entry's bytes were first seen, which puts it in the group's order.
  uint8_t *first;
  bool complete; // every entry scanned
  bool ok;       // false leaves the section unmerged
};

// Input bytes read from a map are not read again: they are given back.
void release_scan(section_scan &sc) {
  if (!sc.buffer && sc.bytes) _zorv_release_read_pages(sc.bytes, size_t(sc.s->sec->size));
  sc.bytes = nullptr;
  free(sc.buffer);
  free(sc.hashes);
  free(sc.first);
  sc.buffer = nullptr;
  sc.hashes = nullptr;
  sc.first = nullptr;
}

// The section's contents straight from its input's map, when they are
// stored there as they are; null otherwise.
const zorv_byte *mapped_contents(asection *sec) {
  zorv *owner = sec->owner;
  if (sec->compress_status != COMPRESS_SECTION_NONE || sec->mmapped || sec->filepos < 0 ||
      (sec->flags & (SEC_IN_MEMORY | SEC_CONSTRUCTOR)) != 0 ||
      owner->target->get_section_contents != _zorv_generic_get_section_contents)
    return nullptr;
  return _zorv_mapped_bytes(owner, ufile_ptr(sec->filepos), size_t(sec->size));
}

// Gets a section's contents, in the sections' order since reading may
// report; false leaves the section unmerged.
bool read_section(merge_hash_table *t, section_scan &sc) {
  asection *sec = sc.s->sec;
  uint32_t entsize = t->entsize;
  zorv_size_type size = sec->size;
  // A compressed input claims its expanded size: check it before allocating.
  if (_zorv_section_size_implausible(sec->owner, sec)) {
    _zorv_error_handler("error: %pB(%pA) is too large (%#lx bytes)", sec->owner, sec, long(size));
    return false;
  }
  t->input_seen += size;
  sec->rawsize = size;
  // A string section whose last unit is a terminator ends every string
  // inside it: its map serves as it is.
  if (const zorv_byte *mapped = mapped_contents(sec)) {
    bool terminated = true;
    for (uint32_t i = 0; t->strings && i < entsize && terminated; i++)
      terminated = mapped[size - entsize + i] == 0;
    if (terminated) {
      sc.bytes = mapped;
      sc.total = size;
      return true;
    }
  }
  // Zeros behind a string section end an unterminated last string.
  zorv_size_type pad = t->strings ? entsize : 0;
  zorv_size_type total = size + pad;
  auto *buffer = static_cast<zorv_byte *>(zorv_malloc(total));
  if (!buffer) return false;
  memset(buffer + size, 0, size_t(pad));
  zorv_byte *contents = buffer;
  if (!zorv_get_full_section_contents(sec->owner, sec, &contents) || contents != buffer) {
    if (contents && contents != buffer) free(contents);
    free(buffer);
    return false;
  }
  sc.bytes = sc.buffer = buffer;
  sc.total = total;
  return true;
}

// The length of a scanned section's entry `i`: the last entry ends where
// the scanning stopped, behind the sentinel when padding ended it.
uint32_t entry_len(const section_scan &sc, uint32_t i) {
  const merge_section_info *s = sc.s;
  zorv_size_type next = i + 1 < s->map_count ? zorv_size_type(s->map[i + 1].input) : sc.end;
  return uint32_t(next - s->map[i].input);
}

// Finds where each entry of a section read starts, with the sentinel that
// bounds every walk through the map, and hashes the entries. Any thread:
// it touches only the section's own records.
void scan_section(const merge_hash_table *t, section_scan &sc) {
  merge_section_info *s = sc.s;
  uint32_t entsize = t->entsize;
  zorv_size_type size = s->sec->size;
  const zorv_byte *buffer = sc.bytes;
  uint32_t capacity = 0;
  zorv_size_type ofs = 0;
  while (ofs < size) {
    zorv_size_type len;
    if (!t->strings) {
      len = entsize;
    } else if (entsize == 1) {
      auto *nul = static_cast<const zorv_byte *>(memchr(buffer + ofs, 0, size_t(sc.total - ofs)));
      len = zorv_size_type(nul - (buffer + ofs)) + 1;
    } else {
      zorv_size_type end = ofs;
      for (;; end += entsize) {
        const zorv_byte *unit = buffer + end;
        bool zero = true;
        for (uint32_t i = 0; i < entsize && zero; i++)
          zero = unit[i] == 0;
        if (zero) break;
      }
      len = end - ofs + entsize;
    }
    if (len > UINT32_MAX || !map_append(s, capacity, uint32_t(ofs))) break;
    ofs += len;
  }
  sc.complete = ofs >= size && map_append(s, capacity, uint32_t(size));
  if (sc.complete) s->map_count--;
  sc.end = ofs;
  uint32_t count = s->map_count;
  if (count == 0) return;
  if (sc.complete) {
    zorv_size_type keep = zorv_size_type(count) + 1;
    if (auto *shrunk =
            static_cast<merge_map_record *>(realloc(s->map, keep * sizeof(merge_map_record))))
      s->map = shrunk;
  }
  // One thread hashes each entry as it enters the one before it, a few
  // entries ahead: the hashing fills the wait for the slot.
  if (util_thread_count() < 2) return;
  sc.hashes = static_cast<uint32_t *>(malloc(size_t(count) * sizeof(uint32_t)));
  if (!sc.hashes) {
    sc.ok = false;
    return;
  }
  const merge_map_record *map = s->map;
  for (uint32_t i = 0; i < count; i++)
    sc.hashes[i] = hash_blob(buffer + map[i].input, entry_len(sc, i));
}

// Which of `shards` tables takes the entry of this hash: by its high bits,
// as the low ones pick its slot.
uint32_t shard_of(uint32_t hash, uint32_t shards) {
  return uint32_t(uint64_t(hash) * shards >> 32);
}

// Makes room in the group's order for `more` entries.
bool reserve_order(merge_hash_table *t, uint64_t more) {
  uint64_t wanted = uint64_t(t->table.count) + more;
  if (wanted <= t->order_capacity) return true;
  if (wanted > UINT32_MAX / 2) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  uint32_t grown = std::max({uint32_t(wanted), t->order_capacity * 2, initial_buckets});
  auto *order = static_cast<merge_hash_entry **>(
      zorv_realloc(t->order, zorv_size_type(grown) * sizeof(merge_hash_entry *)));
  if (!order) return false;
  t->order = order;
  t->order_capacity = grown;
  return true;
}

// Enters the entries of a scanned section into `t`, which puts those it
// sees first in the group's order; or, with several tables sharing the
// group, only those falling to table `shard` of `shards`, which marks the
// entries it saw first instead. Each slot is fetched a few entries ahead,
// when the entries not hashed yet are hashed. False when memory ran out for
// an entry: the others are entered all the same, so that which entries the
// group holds does not depend on how they were shared among tables.
bool enter_section(merge_hash_table *t, section_scan &sc, uint32_t shard, uint32_t shards) {
  merge_section_info *s = sc.s;
  uint32_t count = s->map_count;
  const uint32_t *hashes = sc.hashes;
  uint32_t ring[lookahead];
  auto hash_of = [&](uint32_t i) { return hashes ? hashes[i] : ring[i % lookahead]; };
  // Only entries hashed ahead are shared among tables.
  auto mine = [&](uint32_t i) { return shards == 1 || shard_of(hashes[i], shards) == shard; };
  auto fetch = [&](uint32_t i) {
    if (!hashes) ring[i % lookahead] = hash_blob(sc.bytes + s->map[i].input, entry_len(sc, i));
    if (mine(i)) table_prefetch(t, hash_of(i));
  };
  for (uint32_t i = 0; i < count && i < lookahead; i++)
    fetch(i);
  uint32_t max_alignment = uint32_t(1) << s->sec->alignment_power;
  bool entered = true;
  for (uint32_t done = 0; done < count; done++) {
    uint32_t hash = hash_of(done);
    if (done + lookahead < count) fetch(done + lookahead);
    if (!mine(done)) continue;
    // The largest power of two dividing the offset, within the section's alignment.
    uint32_t at = s->map[done].input;
    uint32_t alignment = max_alignment;
    if (at != 0 && (at & (~at + 1)) < alignment) alignment = at & (~at + 1);
    uint32_t known = t->table.count;
    // Room in the order comes first: an entry made must join it.
    merge_hash_entry *e = sc.first || reserve_order(t, 1)
                              ? table_lookup(t, sc.bytes + at, entry_len(sc, done), hash, alignment)
                              : nullptr;
    if (!e) {
      entered = false;
      continue;
    }
    merge_set_record_entry(s->map[done], e);
    if (t->table.count == known) continue;
    if (sc.first)
      sc.first[done] = 1;
    else
      t->order[known] = e;
  }
  return entered;
}

// A string entry with a number made of eight of its bytes: those ending
// `depth` bytes before its end, the nearer to the end the weightier, and
// zeros for bytes before its start. The entry's length rides along, so that
// only the bytes compared are read from the entry, and their place is known
// before the entry is touched.
struct tail_item {
  uint64_t key;
  merge_hash_entry *entry;
  uint32_t len;
};

// The item of an entry whose last `terminator` bytes are left out.
tail_item item_of(merge_hash_entry *e, uint32_t terminator) {
  return {0, e, e->len - terminator};
}

const zorv_byte *tail_end(const tail_item &it, uint32_t depth) {
  return merge_entry_bytes(it.entry) + it.len - depth;
}

uint64_t tail_chunk(const tail_item &it, uint32_t depth) {
  const zorv_byte *end = tail_end(it, depth);
  uint32_t left = it.len - depth;
  if (left >= 8) return zorv_get_le64(end - 8);
  uint64_t x = 0;
  for (uint32_t i = 0; i < left; i++)
    x |= uint64_t(end[int64_t(i) - left]) << (8 * (8 - left + i));
  return x;
}

// The order of the strings, both at least `depth` long and alike in their
// last `depth` bytes.
bool tail_less(const tail_item &a, const tail_item &b, uint32_t depth) {
  int c = compare_backwards(tail_end(a, depth), tail_end(b, depth), std::min(a.len, b.len) - depth);
  return c != 0 ? c < 0 : a.len < b.len;
}

// How many of the `n` bytes ending at `a_end` and at `b_end` are alike,
// counted from the end.
uint32_t common_tail(const zorv_byte *a_end, const zorv_byte *b_end, uint32_t n) {
  uint32_t k = 0;
  for (; n - k >= 8; k += 8) {
    uint64_t x = zorv_get_le64(a_end - k - 8), y = zorv_get_le64(b_end - k - 8);
    if (x != y) return k + uint32_t(std::countl_zero(x ^ y)) / 8;
  }
  while (k < n && a_end[-1 - int64_t(k)] == b_end[-1 - int64_t(k)])
    k++;
  return k;
}

// Items alike in their last `depth` bytes, still to be ordered.
struct tail_range {
  size_t begin, end;
  uint32_t depth;
};

// Ranges at most this long are ordered by comparing their strings.
constexpr size_t tail_compare_limit = 16;

// Orders the `pending` ranges on `stack` and the ranges they split into;
// the ranges index `items`, and the stack has room for every range that
// can be pending at once within them (half their items, and one).
void order_tail_ranges(tail_item *items, tail_range *stack, size_t pending) {
  // Eight bytes at a time from the end: a range is sorted by the number
  // made of them, and each run of equal numbers goes on with the next eight,
  // but for a string that ended within them, which comes first. A range
  // alike in all eight skips to the first byte where its strings differ.
  while (pending != 0) {
    tail_range r = stack[--pending];
    tail_item *begin = items + r.begin, *end = items + r.end;
    uint32_t depth = r.depth;
    if (r.end - r.begin <= tail_compare_limit) {
      std::sort(begin, end, [depth](const tail_item &a, const tail_item &b) {
        return tail_less(a, b, depth);
      });
      continue;
    }
    bool alike = true;
    // The bytes of the items a little ahead are fetched meanwhile.
    for (tail_item *it = begin; it != end; ++it) {
      if (end - it > ptrdiff_t(lookahead)) __builtin_prefetch(tail_end(it[lookahead], depth) - 8);
      it->key = tail_chunk(*it, depth);
      alike = alike && it->key == begin->key;
    }
    if (alike) {
      const zorv_byte *first = tail_end(*begin, depth);
      uint32_t common = begin->len - depth;
      for (tail_item *it = begin + 1; it != end; ++it) {
        if (end - it > ptrdiff_t(lookahead)) __builtin_prefetch(tail_end(it[lookahead], depth) - 8);
        common = common_tail(first, tail_end(*it, depth), std::min(common, it->len - depth));
      }
      // A string made of the common bytes alone is a tail of all the others.
      for (tail_item *it = begin; it != end; ++it)
        if (it->len - depth == common) {
          std::swap(*it, *begin++);
          break;
        }
      if (end - begin > 1)
        stack[pending++] = {size_t(begin - items), size_t(end - items), depth + common};
      continue;
    }
    std::sort(begin, end, [](const tail_item &a, const tail_item &b) { return a.key < b.key; });
    for (tail_item *run = begin; run != end;) {
      tail_item *run_end = run + 1;
      while (run_end != end && run_end->key == run->key)
        ++run_end;
      if (run_end - run > 1) {
        // Strings hold no zero unit, so at most one of them ends within
        // the eight bytes, with zeros standing for the bytes it lacks.
        tail_item *rest = std::partition(
            run, run_end, [depth](const tail_item &t) { return t.len - depth <= 8; });
        if (run_end - rest > 1)
          stack[pending++] = {size_t(rest - items), size_t(run_end - items), depth + 8};
      }
      run = run_end;
    }
  }
}

// Items of one group at least this many are ordered by several threads when
// the processor has them; fewer are ordered faster than threads start.
constexpr size_t tail_parallel_minimum = size_t(1) << 16;
// The ranges of the eight bytes at their ends the items are dealt into, a
// range to one thread at a time: many more than threads, so that the work
// evens out however unequal the ranges.
constexpr unsigned tail_buckets = 256;
constexpr unsigned tail_max_threads = 16;

// The range of the eight end bytes `key` falls into, by the keys that start
// ranges 1 and on.
unsigned tail_bucket(const uint64_t *starts, unsigned count, uint64_t key) {
  return unsigned(std::upper_bound(starts, starts + count, key) - starts);
}

// Orders `count` entries with up to `threads` threads, `items` having room
// for as many items. Every entry's key at depth 0 says where it belongs
// among ranges of keys; the items are dealt into those ranges in `entries`,
// and each range is then ordered on its own exactly as a whole group is. The
// entries hold distinct strings, whose order is total, and the order of the
// keys agrees with it: the ranges, one after the other, give the one order
// the group has, however the work was shared. False (the order then
// unchanged) when memory runs out.
bool order_tails_in_parallel(merge_hash_entry **entries, tail_item *items, size_t count,
                             uint32_t terminator, unsigned threads) {
  // Where the ranges start: keys of items spread over the group.
  constexpr size_t samples = 16 * tail_buckets;
  uint64_t sample[samples];
  for (size_t i = 0; i < samples; i++) {
    merge_hash_entry *e = entries[i * (count / samples)];
    sample[i] = tail_chunk(item_of(e, terminator), 0);
  }
  std::sort(sample, sample + samples);
  uint64_t starts[tail_buckets - 1];
  for (unsigned b = 1; b < tail_buckets; b++)
    starts[b - 1] = sample[b * (samples / tail_buckets)];

  // Each thread makes the items of a stretch of the entries and counts them
  // by range; then deals its stretch into `entries`, after the same range's
  // items of the stretches before it.
  size_t counts[tail_max_threads][tail_buckets];
  auto stretch = [&](unsigned t) {
    return std::pair<size_t, size_t>{count * t / threads, count * (t + 1) / threads};
  };
  // One item per stretch; the pool shares them out among its threads.
  auto run_threads = [&](auto work) {
    util_parallel_for(threads, [&](size_t t) { work(unsigned(t)); });
  };
  run_threads([&](unsigned t) {
    auto [begin, end] = stretch(t);
    std::fill(counts[t], counts[t] + tail_buckets, 0);
    for (size_t i = begin; i < end; i++) {
      if (end - i > lookahead) __builtin_prefetch(entries[i + lookahead]);
      items[i] = item_of(entries[i], terminator);
      items[i].key = tail_chunk(items[i], 0);
      counts[t][tail_bucket(starts, tail_buckets - 1, items[i].key)]++;
    }
  });
  size_t bucket_start[tail_buckets + 1] = {};
  size_t next[tail_max_threads][tail_buckets];
  size_t largest = 0;
  for (unsigned b = 0; b < tail_buckets; b++) {
    size_t at = bucket_start[b];
    for (unsigned t = 0; t < threads; t++) {
      next[t][b] = at;
      at += counts[t][b];
    }
    bucket_start[b + 1] = at;
    largest = std::max(largest, at - bucket_start[b]);
  }
  run_threads([&](unsigned t) {
    auto [begin, end] = stretch(t);
    for (size_t i = begin; i < end; i++)
      entries[next[t][tail_bucket(starts, tail_buckets - 1, items[i].key)]++] = items[i].entry;
  });

  // Then each thread orders one range after another, as long as any is left.
  tail_range *stacks[tail_max_threads] = {};
  bool have_memory = true;
  for (unsigned t = 0; t < threads; t++) {
    stacks[t] = static_cast<tail_range *>(zorv_malloc((largest / 2 + 1) * sizeof(tail_range)));
    have_memory = have_memory && stacks[t] != nullptr;
  }
  if (have_memory) {
    std::atomic<unsigned> next_bucket{0};
    run_threads([&](unsigned t) {
      for (unsigned b; (b = next_bucket.fetch_add(1, std::memory_order_relaxed)) < tail_buckets;) {
        size_t begin = bucket_start[b], end = bucket_start[b + 1];
        for (size_t i = begin; i < end; i++)
          items[i] = item_of(entries[i], terminator);
        if (end - begin > 1) {
          stacks[t][0] = {begin, end, 0};
          order_tail_ranges(items, stacks[t], 1);
        }
        for (size_t i = begin; i < end; i++)
          entries[i] = items[i].entry;
      }
    });
  } else {
    // The entries were dealt out already: back in their first order, which
    // the items kept.
    for (size_t i = 0; i < count; i++)
      entries[i] = items[i].entry;
  }
  for (tail_range *stack : stacks)
    free(stack);
  return have_memory;
}

} // namespace

bool merge_sort_tails(merge_hash_entry **entries, size_t count, uint32_t modulus,
                      uint32_t terminator) {
  if (count < 2) return true;
  auto *items = static_cast<tail_item *>(zorv_malloc(count * sizeof(tail_item)));
  if (!items) return false;
  // A length class first is left to one thread.
  unsigned threads = std::min(util_thread_count(), tail_max_threads);
  if (modulus == 0 && count >= tail_parallel_minimum && threads > 1) {
    bool ok = order_tails_in_parallel(entries, items, count, terminator, threads);
    free(items);
    return ok;
  }
  for (size_t i = 0; i < count; i++) {
    if (count - i > lookahead) __builtin_prefetch(entries[i + lookahead]);
    items[i] = item_of(entries[i], terminator);
    if (modulus) items[i].key = items[i].len % modulus;
  }

  // Pending ranges never overlap and hold two items or more.
  auto *stack = static_cast<tail_range *>(zorv_malloc((count / 2 + 1) * sizeof(tail_range)));
  if (!stack) {
    free(items);
    return false;
  }
  size_t pending = 0;
  if (modulus) {
    std::sort(items, items + count,
              [](const tail_item &a, const tail_item &b) { return a.key < b.key; });
    for (size_t i = 0; i < count;) {
      size_t j = i + 1;
      while (j < count && items[j].key == items[i].key)
        j++;
      if (j - i > 1) stack[pending++] = {i, j, 0};
      i = j;
    }
  } else {
    stack[pending++] = {0, count, 0};
  }
  order_tail_ranges(items, stack, pending);
  for (size_t i = 0; i < count; i++)
    entries[i] = items[i].entry;
  free(items);
  free(stack);
  return true;
}

namespace {

// Ordered entries of a group at least this many, all of one alignment, look
// for the strings they end on several threads; fewer are done faster by one.
constexpr size_t tail_share_minimum = size_t(1) << 16;
// Stretches of the order per thread, so that the work evens out.
constexpr unsigned tail_stretches_per_thread = 4;

// Whether entry `e` ends `host` where it may be stored, `host_alignment`
// being the host's.
bool is_tail_of(const merge_hash_entry *e, merge_hash_entry *host, uint32_t host_alignment) {
  return e->len < host->len && host_alignment >= e->alignment &&
         (host->len - e->len) % e->alignment == 0 &&
         memcmp(merge_entry_bytes(const_cast<merge_hash_entry *>(e)),
                merge_entry_bytes(host) + (host->len - e->len), e->len) == 0;
}

// Finds the tails among `count` ordered entries of one alignment, as the
// walk of share_tails down the order does, on several threads: each walks
// a stretch of the order from its top, with the entry above the stretch as
// its first host. An entry that ends a string that ends a second string
// ends that second one too, and of two strings ending one string, the one
// that comes first in the order ends the other; with one alignment
// throughout, the alignment's conditions agree as well. So an entry ends
// the first host of its stretch exactly when it ends the host the one walk
// has there, and each stretch decides as the one walk does. Only the tails
// at the top of a stretch, before its first string kept, may have been
// given a host that is a tail itself: those get that tail's host
// afterwards. Each tail gets alignment 0 and its host.
void find_tails_shared(merge_hash_entry **entries, size_t count, unsigned threads) {
  // No stretch is empty, whatever the thread count.
  size_t stretches = std::min(size_t(threads) * tail_stretches_per_thread, count / 16);
  // Stretch k is [bottom(k), bottom(k + 1)); the walk starts on the last entry.
  auto bottom = [&](size_t k) { return (count - 1) * k / stretches; };
  struct stretch {
    size_t top_tails;       // the tails at its top, given its first host
    merge_hash_entry *host; // what they are tails of, in the end
  };
  std::vector<stretch> at(stretches);
  // Every host's, read before any entry becomes a tail.
  const uint32_t alignment = entries[0]->alignment;
  util_parallel_for(stretches, [&](size_t k) {
    size_t begin = bottom(k), end = bottom(k + 1);
    merge_hash_entry *host = entries[end];
    bool top = true;
    size_t top_tails = 0;
    for (size_t i = end; i-- > begin;) {
      if (i >= begin + lookahead) __builtin_prefetch(entries[i - lookahead]);
      merge_hash_entry *e = entries[i];
      if (is_tail_of(e, host, alignment)) {
        e->host = host;
        e->alignment = 0;
        top_tails += top;
      } else {
        host = e;
        top = false;
      }
    }
    at[k].top_tails = top_tails;
  });
  // From the top down, each stretch's first host, or the string it ends.
  for (size_t k = stretches; k-- > 0;) {
    merge_hash_entry *first = entries[bottom(k + 1)];
    at[k].host = first;
    if (k + 1 < stretches && first->alignment == 0)
      at[k].host = first->host == entries[bottom(k + 2)] ? at[k + 1].host : first->host;
  }
  util_parallel_for(stretches, [&](size_t k) {
    size_t end = bottom(k + 1);
    for (size_t i = end; i-- > end - at[k].top_tails;)
      entries[i]->host = at[k].host;
  });
}

// The stretches a pass over `n` entries is shared in: several per thread
// when there are threads and entries enough, else one.
size_t stretches_for(size_t n) {
  unsigned threads = util_thread_count();
  return threads > 1 && n >= tail_share_minimum ? size_t(threads) * tail_stretches_per_thread : 1;
}

// Runs work(begin, end, k) for each of `stretches` stretches of `n` entries,
// on the pool.
template <typename F> void for_stretches(size_t n, size_t stretches, const F &work) {
  util_parallel_for(stretches, [&](size_t k) {
    work(n * k / stretches, n * (k + 1) / stretches, k);
  });
}

// Closes up the entries each stretch of `list` gathered at its start,
// `kept[k]` of them, keeping their order; returns how many there are.
size_t close_up(merge_hash_entry **list, size_t n, const std::vector<size_t> &kept) {
  size_t stretches = kept.size(), to = 0;
  for (size_t k = 0; k < stretches; k++) {
    size_t begin = n * k / stretches;
    if (to != begin) memmove(list + to, list + begin, kept[k] * sizeof(*list));
    to += kept[k];
  }
  return to;
}

// Gives the tails among `count` entries their offsets in their hosts':
// each reads only its tail and the host, which is stored.
void place_tails(merge_hash_entry **entries, size_t count) {
  for_stretches(count, stretches_for(count), [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; i++) {
      if (end - i > lookahead) __builtin_prefetch(entries[i + lookahead]);
      merge_hash_entry *e = entries[i];
      if (e->alignment != 0) continue;
      merge_hash_entry *h = e->host;
      e->alignment = h->alignment;
      e->merged_offset = h->merged_offset + h->len - e->len;
    }
  });
}

// Gathers the group's entries not stored inside others yet into `entries`;
// returns how many, and whether they share one alignment.
size_t gather_strings(merge_hash_table *t, merge_hash_entry **entries, bool *same_alignment) {
  uint32_t total = t->table.count;
  struct stretch {
    size_t kept;
    uint32_t alignment; // of its first entry kept
    bool alike;         // all of its entries kept have that alignment
  };
  std::vector<stretch> at(stretches_for(total));
  for_stretches(total, at.size(), [&](size_t begin, size_t end, size_t k) {
    size_t kept = begin;
    bool alike = true;
    for (size_t i = begin; i < end; i++) {
      if (end - i > lookahead) __builtin_prefetch(t->order[i + lookahead]);
      merge_hash_entry *e = t->order[i];
      if (e->alignment == 0) continue;
      if (kept != begin && e->alignment != entries[begin]->alignment) alike = false;
      entries[kept++] = e;
    }
    at[k] = {kept - begin, kept != begin ? entries[begin]->alignment : 0, alike};
  });
  std::vector<size_t> kept(at.size());
  uint32_t alignment = 0;
  *same_alignment = true;
  for (size_t k = 0; k < at.size(); k++) {
    kept[k] = at[k].kept;
    if (at[k].kept == 0) continue;
    if (!at[k].alike || (alignment != 0 && at[k].alignment != alignment)) *same_alignment = false;
    alignment = at[k].alignment;
  }
  return close_up(entries, total, kept);
}

// Gives the stored entries of the group's order their offsets, one after
// the other at their alignments, and drops the tails from the order;
// returns the end. Stretches of the order are placed by several threads
// when every stored entry has one alignment and a length it divides: each
// entry then starts where the one before it ends, and a stretch starts at
// the sum of the lengths before it.
zorv_size_type place_stored(merge_hash_table *t) {
  uint32_t total = t->table.count;
  size_t stretches = stretches_for(total);
  struct stretch {
    zorv_size_type bytes;
    uint32_t alignment; // of each stored entry, or 0 when they differ
  };
  std::vector<stretch> at(stretches);
  std::vector<zorv_size_type> start(stretches);
  if (stretches > 1) {
    for_stretches(total, stretches, [&](size_t begin, size_t end, size_t k) {
      zorv_size_type bytes = 0;
      uint32_t alignment = 1;
      for (size_t i = begin; i < end && alignment != 0; i++) {
        if (end - i > lookahead) __builtin_prefetch(t->order[i + lookahead]);
        const merge_hash_entry *e = t->order[i];
        if (e->alignment == 0) continue;
        if (bytes == 0) alignment = e->alignment;
        if (e->alignment != alignment || e->len % alignment != 0) alignment = 0;
        bytes += e->len;
      }
      at[k] = {bytes, alignment};
    });
    uint32_t alignment = 0;
    for (size_t k = 0; k < stretches && stretches > 1; k++) {
      if (at[k].bytes == 0) continue;
      if (at[k].alignment == 0 || (alignment != 0 && at[k].alignment != alignment)) stretches = 1;
      alignment = at[k].alignment;
    }
    if (stretches > 1) {
      for (size_t k = 1; k < stretches; k++)
        start[k] = start[k - 1] + at[k - 1].bytes;
    } else {
      start.assign(1, 0);
    }
  }
  std::vector<size_t> kept(stretches);
  std::vector<zorv_size_type> ends(stretches);
  for_stretches(total, stretches, [&](size_t begin, size_t end, size_t k) {
    zorv_size_type size = start[k];
    size_t stored = begin;
    for (size_t i = begin; i < end; i++) {
      if (end - i > lookahead) __builtin_prefetch(t->order[i + lookahead]);
      merge_hash_entry *e = t->order[i];
      if (e->alignment == 0) continue;
      size = align_up(size, e->alignment);
      e->merged_offset = size;
      size += e->len;
      t->order[stored++] = e;
    }
    kept[k] = stored - begin;
    ends[k] = size;
  });
  t->stored = uint32_t(close_up(t->order, total, kept));
  return ends.back();
}

// Stores strings that end another string inside it and gives the others
// their offsets; the representative's size becomes the end.
bool share_tails(merge_hash_table *t, merge_section_info *rep) {
  uint32_t entsize = t->entsize;
  auto **entries = static_cast<merge_hash_entry **>(
      zorv_malloc(zorv_size_type(t->table.count) * sizeof(merge_hash_entry *)));
  if (!entries) return false;
  bool same_alignment;
  size_t count = gather_strings(t, entries, &same_alignment);
  // The tails found gather at the end of `entries`, from here on.
  size_t first_tail = 0;
  if (count != 0) {
    uint32_t modulus =
        same_alignment && entries[0]->alignment > entsize ? entries[0]->alignment : 0;
    if (!merge_sort_tails(entries, count, modulus, entsize)) {
      free(entries);
      return false;
    }

    unsigned threads = util_thread_count();
    if (threads > 1 && same_alignment && count >= tail_share_minimum) {
      find_tails_shared(entries, count, threads);
      first_tail = 0;
    } else {
      merge_hash_entry *host = entries[count - 1];
      // Each tail goes to a place already read.
      first_tail = count;
      for (size_t i = count - 1; i-- > 0;) {
        if (i >= lookahead) __builtin_prefetch(entries[i - lookahead]);
        merge_hash_entry *e = entries[i];
        if (is_tail_of(e, host, host->alignment)) {
          e->host = host;
          e->alignment = 0;
          entries[--first_tail] = e;
        } else {
          host = e;
        }
      }
    }
  }

  // Stored entries get their offsets and tails leave the order, though not
  // the table; then the tails get theirs from their hosts, which lie in
  // `entries` from `first_tail` on (among the entries kept when their search
  // was shared).
  rep->sec->size = place_stored(t);
  place_tails(entries + first_tail, count - first_tail);
  free(entries);

  ZORV_ASSERT(rep->merged == nullptr);
  rep->merged = t;
  return true;
}

// Turns a section's map into output offsets and builds its index.
bool prepare_map(merge_section_info *s) {
  if (s->fast_state == merge_map_ready) return true;
  s->fast_state = 1;
  zorv_size_type raw = s->sec->rawsize;
  uint32_t shift = min_index_shift;
  if (s->map_count != 0) {
    zorv_size_type mean = raw / s->map_count;
    while (shift < max_index_shift && (zorv_size_type(1) << shift) < mean * 2)
      shift++;
  }
  zorv_size_type count = (raw >> shift) + 1;
  auto *low = static_cast<uint32_t *>(zorv_malloc(count * sizeof(uint32_t)));
  if (!low) return false;
  for (uint32_t i = 0; i < s->map_count; i++) {
    if (s->map_count - i > lookahead) __builtin_prefetch(merge_record_entry(s->map[i + lookahead]));
    merge_set_record_offset(s->map[i], merge_record_entry(s->map[i])->merged_offset);
  }
  merge_set_record_offset(s->map[s->map_count], 0);
  uint32_t idx = 0;
  for (zorv_size_type k = 0; k < count; k++) {
    zorv_size_type point = k << shift;
    while (idx < s->map_count && s->map[idx].input <= point)
      idx++;
    low[k] = idx;
  }
  s->low_bound = low;
  s->index_shift = shift;
  s->fast_state = merge_map_ready;
  return true;
}

// Drops a section from merging: its records go, the caller's pointer is
// cleared and the hook told.
void drop_section(zorv *output, merge_section_info *s, merge_remove_hook remove_hook) {
  free_map(s);
  *s->psecinfo = nullptr;
  if (remove_hook) remove_hook(output, s->sec);
}

// The most tables one group's entries are shared among.
constexpr uint32_t max_shards = 16;

// Makes the tables that share a large group's entries, one per thread;
// none (the group's own table takes its entries) otherwise.
bool make_shards(merge_hash_table *t) {
  // Made already, their slots went when the group was last recorded.
  for (uint32_t j = 0; j < t->shard_count; j++) {
    merge_hash_table *shard = t->shards[j];
    if (!shard->slots && !(shard->slots = alloc_slots(shard->nbuckets))) return false;
  }
  if (t->shard_count != 0) return true;
  uint32_t shards = std::min(util_thread_count(), max_shards);
  if (shards < 2 || t->input_total < merge_shared_minimum) return true;
  t->shards = static_cast<merge_hash_table **>(zorv_zmalloc(shards * sizeof(merge_hash_table *)));
  if (!t->shards) return false;
  for (uint32_t j = 0; j < shards; j++) {
    if (!(t->shards[j] = table_create(t->entsize, t->strings))) return false;
    t->shard_count = j + 1;
  }
  return true;
}

// Enters a batch's entries with the tables sharing the group, each on its
// own thread. Each table takes its entries from every section in order, so
// it sees them in the order the group's one table would, and marks those it
// saw first; the entries so marked then join the group's order section by
// section and, within one, by place: the order of first appearance, however
// the entries were shared. A section some of whose entries could not be
// entered is left unmerged, as with one table. False when memory runs out
// for the order, which every entry entered must join.
bool enter_shared(merge_hash_table *t, std::vector<section_scan> &batch) {
  uint32_t shards = t->shard_count;
  for (section_scan &sc : batch) {
    if (!sc.hashes) continue;
    sc.first = static_cast<uint8_t *>(zorv_zmalloc(sc.s->map_count));
    if (!sc.first) sc.ok = false;
  }
  for (uint32_t j = 0; j < shards; j++) {
    t->shards[j]->input_total = t->input_total;
    t->shards[j]->input_seen = t->input_seen;
  }
  // Per table, the sections it failed to enter entries of.
  std::vector<uint8_t> failed(size_t(shards) * batch.size());
  util_parallel_for(shards, [&](size_t j) {
    for (size_t k = 0; k < batch.size(); k++)
      if (batch[k].first && !enter_section(t->shards[j], batch[k], uint32_t(j), shards))
        failed[j * batch.size() + k] = 1;
  });
  for (size_t k = 0; k < batch.size(); k++)
    for (uint32_t j = 0; j < shards; j++)
      if (failed[j * batch.size() + k]) batch[k].ok = false;

  std::vector<uint64_t> at(batch.size() + 1);
  util_parallel_for(batch.size(), [&](size_t k) {
    const section_scan &sc = batch[k];
    at[k + 1] = sc.first ? std::count(sc.first, sc.first + sc.s->map_count, 1) : 0;
  });
  for (size_t k = 0; k < batch.size(); k++)
    at[k + 1] += at[k];
  if (!reserve_order(t, at.back())) return false;
  merge_hash_entry **order = t->order + t->table.count;
  util_parallel_for(batch.size(), [&](size_t k) {
    const section_scan &sc = batch[k];
    if (!sc.first) return;
    merge_hash_entry **next = order + at[k];
    for (uint32_t i = 0; i < sc.s->map_count; i++)
      if (sc.first[i]) *next++ = merge_record_entry(sc.s->map[i]);
  });
  t->table.count += uint32_t(at.back());
  return true;
}

// Reads, scans and enters the group's sections, a batch at a time, and
// drops those that cannot be merged. The sections are read in order, since
// reading may report, and their entries entered in order, which decides
// the merged contents; scanning and hashing them may go in any order.
bool record_sections(zorv *output, merge_group *g, merge_remove_hook remove_hook,
                     zorv_size_type *align) {
  merge_hash_table *t = g->merge_table;
  bool threads = util_thread_count() > 1;
  // Dropped sections leave the chain, so that its first section is always
  // one whose merged contents are written.
  merge_section_info **link = &g->chain;
  merge_section_info *tail = nullptr;
  std::vector<section_scan> batch;
  bool ok = true;
  while (ok && *link) {
    batch.clear();
    uint64_t bytes = 0;
    for (merge_section_info *s = *link;
         s && (batch.empty() || (threads && bytes < merge_batch_bytes)); s = s->next) {
      batch.push_back({});
      batch.back().s = s;
      bytes += s->sec->size;
    }
    for (section_scan &sc : batch)
      sc.ok = !(sc.s->sec->flags & SEC_EXCLUDE) && read_section(t, sc);
    util_parallel_for(batch.size(), [&](size_t k) {
      if (batch[k].ok) scan_section(t, batch[k]);
    });
    if (t->shard_count != 0) {
      ok = enter_shared(t, batch);
    } else {
      for (section_scan &sc : batch)
        if (sc.ok && sc.s->map_count != 0 && !enter_section(t, sc, 0, 1)) sc.ok = false;
    }
    for (section_scan &sc : batch) {
      release_scan(sc);
      merge_section_info *s = sc.s;
      if (!ok) continue;
      if (!sc.ok || !sc.complete) {
        *link = s->next;
        drop_section(output, s, remove_hook);
        continue;
      }
      if (*align != 0) {
        *align = zorv_size_type(1) << s->sec->alignment_power;
        if (s->sec->size % *align != 0) *align = 0;
      }
      tail = s;
      link = &s->next;
    }
  }
  g->chain_tail = tail;
  // Entries are only looked up while sections are recorded.
  free(t->slots);
  t->slots = nullptr;
  for (uint32_t j = 0; j < t->shard_count; j++) {
    merge_hash_table *shard = t->shards[j];
    free(shard->slots);
    shard->slots = nullptr;
  }
  return ok;
}

// Prepares the maps of the group's sections, on several threads when there
// are: each touches only its own section's records.
bool prepare_maps(merge_group *g) {
  std::vector<merge_section_info *> sections;
  for (merge_section_info *s = g->chain; s; s = s->next)
    sections.push_back(s);
  std::vector<uint8_t> prepared(sections.size());
  util_parallel_for(sections.size(), [&](size_t k) { prepared[k] = prepare_map(sections[k]); });
  if (std::count(prepared.begin(), prepared.end(), 0) != 0) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  return true;
}

bool merge_group_sections(zorv *output, merge_group *g, merge_remove_hook remove_hook) {
  merge_hash_table *t = g->merge_table;
  // A group's slots go once its sections are recorded.
  if (!t->slots && !(t->slots = alloc_slots(t->nbuckets))) return false;
  t->input_total = 0;
  t->input_seen = 0;
  for (merge_section_info *s = g->chain; s; s = s->next)
    if (!(s->sec->flags & SEC_EXCLUDE)) t->input_total += s->sec->size;
  if (!make_shards(t)) return false;
  zorv_size_type align = 1;
  if (!record_sections(output, g, remove_hook, &align)) return false;
  if (t->table.count == 0 || !g->chain) return true;

  merge_section_info *rep = g->chain;
  if (t->strings) {
    if (!share_tails(t, rep)) return false;
  } else {
    rep->sec->size = place_stored(t);
    rep->merged = t;
  }
  if (align != 0) rep->sec->size = align_up(rep->sec->size, align);

  for (merge_section_info *s = g->chain; s; s = s->next) {
    s->representative = rep->sec;
    if (!s->merged && s->sec->sec_info_type == SEC_INFO_TYPE_MERGE)
      s->sec->flags |= SEC_EXCLUDE | SEC_KEEP;
  }
  // Translation must not meet an unprepared map: without it every offset
  // into the group would be wrong, so a failure here fails the merge.
  return prepare_maps(g);
}

bool is_power_of_two(uint64_t x) {
  return x != 0 && (x & (x - 1)) == 0;
}

} // namespace

bool _zorv_add_merge_section(zorv *output, merge_group **groups, asection *sec, void **psecinfo) {
  // Shared objects are linked against, never merged into the output.
  if ((sec->owner->flags & FILE_DYNAMIC) || !(sec->flags & SEC_MERGE)) ZORV_FAIL();

  if (!(sec->flags & SEC_HAS_CONTENTS) || (sec->flags & SEC_EXCLUDE)) return true;
  // Offsets in the map are 32-bit.
  if (sec->size == 0 || sec->size > UINT32_MAX) return true;
  if (sec->entsize == 0 || sec->size % sec->entsize != 0) return true;
  // Relocated contents may not be compared as they are.
  if (sec->flags & SEC_RELOC) return true;
  unsigned int octets = zorv_octets_per_byte(sec->owner, sec);
  if (uint64_t(sec->alignment_power) * octets >= 32) return true;
  uint32_t align = uint32_t(1) << (sec->alignment_power * octets);
  if (sec->entsize < align && (!(sec->flags & SEC_STRINGS) || !is_power_of_two(sec->entsize)))
    return true;
  if (sec->entsize > align && sec->entsize % align != 0) return true;

  constexpr flagword kind = SEC_MERGE | SEC_STRINGS;
  merge_group *g;
  for (g = *groups; g; g = g->next) {
    if (!g->chain) continue;
    const asection *rep = g->chain->sec;
    if (((rep->flags ^ sec->flags) & kind) == 0 && rep->entsize == sec->entsize &&
        rep->alignment_power == sec->alignment_power && rep->output_section == sec->output_section)
      break;
  }
  if (!g) {
    g = static_cast<merge_group *>(zorv_zalloc(output, sizeof(merge_group)));
    if (!g) {
      *psecinfo = nullptr;
      return false;
    }
    g->merge_table = table_create(sec->entsize, (sec->flags & SEC_STRINGS) != 0);
    if (!g->merge_table) {
      *psecinfo = nullptr;
      return false;
    }
    g->next = *groups;
    *groups = g;
  }

  auto *s = static_cast<merge_section_info *>(zorv_zalloc(output, sizeof(merge_section_info)));
  if (!s) {
    *psecinfo = nullptr;
    return false;
  }
  s->sec = sec;
  s->psecinfo = psecinfo;
  s->group = g;
  if (g->chain_tail)
    g->chain_tail->next = s;
  else
    g->chain = s;
  g->chain_tail = s;
  *psecinfo = s;
  return true;
}

bool _zorv_merge_sections(zorv *output, zorv_link_info *, merge_group *groups,
                          merge_remove_hook remove_hook) {
  for (merge_group *g = groups; g; g = g->next) {
    if (!g->chain) continue;
    if (!merge_group_sections(output, g, remove_hook)) return false;
  }
  return true;
}

zorv_vma _zorv_merged_section_offset(zorv *, asection **psec, void *psecinfo, zorv_vma offset) {
  auto *s = static_cast<merge_section_info *>(psecinfo);
  if (!s) return offset;
  asection *sec = *psec;
  if (offset >= sec->rawsize) {
    if (offset > sec->rawsize)
      _zorv_error_handler("%pB: access beyond end of merged section (%ld)", sec->owner,
                          long(offset));
    return s->merged ? sec->size : 0;
  }
  // Maps are prepared when their group is merged; only a translation
  // before that comes here unprepared.
  if (s->fast_state != merge_map_ready && !prepare_map(s)) {
    ZORV_ASSERT_FAIL();
    return offset;
  }
  *psec = s->representative;
  uint32_t i = s->low_bound[offset >> s->index_shift];
  const merge_map_record *map = s->map;
  while (map[i].input <= offset)
    i++;
  --i;
  return merge_record_offset(map[i]) + (offset - map[i].input);
}

namespace {

// Merged bytes placed by one thread at a time, at least.
constexpr zorv_size_type place_chunk = zorv_size_type(1) << 20;

// Puts a representative's merged entries at their offsets in `dest`, which
// holds `span` bytes, with zeros between them and behind the last: the
// bytes the writer below gives the file. The entries are shared out among
// the threads by stretches of the order, each of which writes from the end
// of the entry before it, so that they write disjoint bytes. The offsets
// were given in this order within the span; false, with the bytes
// unfinished, when one is not: an internal inconsistency.
bool place_entries(const merge_hash_table *t, zorv_byte *dest, zorv_size_type span) {
  uint32_t stored = t->stored;
  size_t chunks = size_t(std::min<zorv_size_type>(span / place_chunk + 1, stored + 1));
  chunks = std::min<size_t>(chunks, size_t(util_thread_count()) * 4);
  std::vector<uint8_t> placed(chunks);
  util_parallel_for(chunks, [&](size_t c) {
    uint32_t begin = uint32_t(uint64_t(stored) * c / chunks);
    uint32_t end = uint32_t(uint64_t(stored) * (c + 1) / chunks);
    zorv_size_type at = 0;
    if (begin != 0) at = t->order[begin - 1]->merged_offset + t->order[begin - 1]->len;
    for (uint32_t i = begin; i < end; i++) {
      if (end - i > lookahead) __builtin_prefetch(t->order[i + lookahead]);
      const merge_hash_entry *e = t->order[i];
      if (e->merged_offset < at || e->merged_offset > span || e->len > span - e->merged_offset)
        return;
      memset(dest + at, 0, size_t(e->merged_offset - at));
      memcpy(dest + e->merged_offset, merge_entry_bytes(const_cast<merge_hash_entry *>(e)),
             e->len);
      at = e->merged_offset + e->len;
    }
    if (c + 1 == chunks) {
      if (at > span) return;
      memset(dest + at, 0, size_t(span - at));
    }
    placed[c] = 1;
  });
  return std::count(placed.begin(), placed.end(), 0) == 0;
}

// Makes the pages of `size` bytes of the mapped output at `bytes` present
// and writable in one request: faulted in by the threads writing them, the
// file system would take them one at a time, each thread waiting for the
// others. Only a hint; the writes fault in whatever it leaves.
void prefault_output(zorv_byte *bytes, zorv_size_type size) {
#ifdef MADV_POPULATE_WRITE
  uintptr_t begin = reinterpret_cast<uintptr_t>(bytes) & ~(_zorv_page_size - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(bytes) + uintptr_t(size);
  if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)bytes;
  (void)size;
#endif
}

// Where the entries go up to: the end of the last, or the section's end
// when that lies beyond.
zorv_size_type placed_span(const merge_hash_table *t, zorv_size_type end) {
  zorv_size_type last = 0;
  if (t->stored != 0) last = t->order[t->stored - 1]->merged_offset + t->order[t->stored - 1]->len;
  return std::max(last, end);
}

} // namespace

bool _zorv_write_merged_section(zorv *output, asection *sec, void *psecinfo) {
  auto *s = static_cast<merge_section_info *>(psecinfo);
  if (!s) return false;
  const merge_hash_table *t = s->merged;
  if (!t) return true;

  asection *os = sec->output_section;
  unsigned int octets = zorv_octets_per_byte(output, sec);
  zorv_byte *contents = nullptr;
  zorv_size_type position = 0;
  zorv_size_type limit = 0;
  const zorv_elf_section_header_hooks *hooks = _zorv_get_elf_section_header_hooks();
  if (zorv_get_flavour(output) == zorv_target_elf_flavour && hooks && hooks->get_offset &&
      hooks->get_offset(os) == ~uint64_t(0)) {
    // The output section is compressed when the file is closed: its bytes
    // are gathered in memory meanwhile.
    contents = hooks->get_contents ? hooks->get_contents(os) : nullptr;
    if (!contents) ZORV_FAIL();
    position = sec->output_offset * octets;
    limit = os->size * octets;
  } else {
    zorv_size_type where = sec->output_offset * octets;
    if (os->filepos < 0 || where > uint64_t(INT64_MAX - os->filepos)) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    if (zorv_seek(output, os->filepos + file_ptr(where), SEEK_SET) != 0) return false;
  }

  ZORV_ASSERT(s->sec == sec);
  ZORV_ASSERT(s->group->chain == s);

  // Where the output's bytes are at hand, the entries are put in place
  // directly; elsewhere they are written in order below.
  zorv_size_type span = placed_span(t, sec->size * octets);
  if (octets == 1) {
    zorv_byte *dest = nullptr;
    if (contents)
      dest = position <= limit && span <= limit - position ? contents + position : nullptr;
    else if (uint64_t(os->filepos) + sec->output_offset <= uint64_t(INT64_MAX))
      dest = _zorv_cache_output_bytes(output, ufile_ptr(os->filepos) + sec->output_offset, span);
    if (dest && !contents) prefault_output(dest, span);
    if (dest) {
      if (!place_entries(t, dest, span)) {
        ZORV_ASSERT_FAIL();
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      if (!contents) _zorv_cache_output_placed(output, span);
      return true;
    }
  }

  uint64_t shift = uint64_t(os->alignment_power) * octets;
  if (shift >= 63) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  zorv_size_type pad_len = os->alignment_power ? zorv_size_type(1) << shift : 16;
  auto *pad = static_cast<zorv_byte *>(zorv_zmalloc(pad_len));
  if (!pad) return false;
  // Written to the file, the entries are gathered first, so that the file
  // sees a few large writes rather than one per entry.
  zorv_byte *gather = nullptr;
  size_t gathered = 0;
  if (!contents) {
    gather = static_cast<zorv_byte *>(zorv_malloc(merge_write_gather));
    if (!gather) {
      free(pad);
      return false;
    }
  }
  auto flush = [&] {
    if (gathered == 0) return true;
    bool written = zorv_write(gather, gathered, output) == gathered;
    gathered = 0;
    return written;
  };

  auto emit = [&](const zorv_byte *bytes, zorv_size_type n) {
    if (n == 0) return true;
    if (contents) {
      if (position > limit || n > limit - position) {
        ZORV_ASSERT_FAIL();
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      memcpy(contents + position, bytes, size_t(n));
      position += n;
      return true;
    }
    if (n > merge_write_gather - gathered) {
      if (!flush()) return false;
      if (n > merge_write_gather) return zorv_write(bytes, n, output) == n;
    }
    memcpy(gather + gathered, bytes, size_t(n));
    gathered += size_t(n);
    return true;
  };
  auto emit_zeros = [&](zorv_size_type n) {
    ZORV_ASSERT(n <= pad_len);
    while (n > 0) {
      zorv_size_type chunk = n < pad_len ? n : pad_len;
      if (!emit(pad, chunk)) return false;
      n -= chunk;
    }
    return true;
  };

  bool ok = true;
  zorv_size_type offset = 0;
  for (uint32_t i = 0; i < t->stored && ok; i++) {
    merge_hash_entry *e = t->order[i];
    if (e->len == 0) continue;
    zorv_size_type start = align_up(offset, e->alignment);
    ok = emit_zeros(start - offset) && emit(merge_entry_bytes(e), e->len);
    offset = start + e->len;
  }
  zorv_size_type end = sec->size * octets;
  if (ok && offset < end) ok = emit_zeros(end - offset);
  if (ok) ok = flush();
  free(gather);
  free(pad);
  return ok;
}

void _zorv_merge_set_entry_allocator_for_testing(void *(*alloc)(arena *a, size_t n)) {
  entry_alloc = alloc ? alloc : arena_alloc;
}

void _zorv_merge_sections_free(merge_group *groups) {
  for (merge_group *g = groups; g; g = g->next) {
    for (merge_section_info *s = g->chain; s; s = s->next)
      free_map(s);
    if (g->merge_table) {
      table_free(g->merge_table);
      g->merge_table = nullptr;
    }
  }
}
