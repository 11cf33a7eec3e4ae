// String hash tables and string tables.
//
// A table is an array of bucket chains. New entries go to the head of their
// bucket, so of two entries with the same key a lookup finds the newer one;
// the section table relies on that order to keep same-named sections apart,
// which is why growth moves runs of equal hash as one block. Buckets, entries
// and copied keys all come from the table's arena.
#include "objfile/core/hash.h"

#include <cstdlib>
#include <cstring>

#include "utility/arena.h"

namespace {

// The growth sizes: the largest prime below each power of two from 2^5 to 2^32.
constexpr uint32_t hash_size_primes[] = {
    31,       61,        127,       251,       509,        1021,       2039,
    4093,     8191,      16381,     32749,     65521,      131071,     262139,
    524287,   1048573,   2097143,   4194301,   8388593,    16777213,   33554393,
    67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u,
};

uint32_t hash_default_size = 4051;

// The smallest growth size above `n`, or 0 when there is none.
uint32_t next_hash_size(uint64_t n) {
  for (uint32_t p : hash_size_primes)
    if (p > n) return p;
  return 0;
}

zorv_hash_entry **alloc_buckets(zorv_hash_table *table, uint32_t size) {
  size_t bytes = size_t(size) * sizeof(zorv_hash_entry *);
  auto **buckets = static_cast<zorv_hash_entry **>(arena_alloc(table->memory, bytes));
  if (buckets) memset(buckets, 0, bytes);
  return buckets;
}

// Rehashes into the next larger size. The entries sharing a hash are moved
// as one block, in their order, so that same-key entries stay newest first.
// They are normally neighbours in their chain; should another entry have
// come between them, the block still gathers all of them, since pushing two
// separate blocks would turn their order around.
void grow(zorv_hash_table *table) {
  uint32_t newsize = next_hash_size(table->size);
  if (newsize == 0) {
    table->frozen = 1;
    return;
  }
  zorv_hash_entry **newtable = alloc_buckets(table, newsize);
  if (!newtable) {
    // The table keeps working, only with longer chains.
    table->frozen = 1;
    return;
  }
  for (uint32_t i = 0; i < table->size; i++) {
    while (zorv_hash_entry *head = table->table[i]) {
      zorv_hash_entry *end = head;
      table->table[i] = head->next;
      for (zorv_hash_entry **pp = &table->table[i]; *pp;) {
        zorv_hash_entry *e = *pp;
        if (e->hash == head->hash) {
          *pp = e->next;
          end->next = e;
          end = e;
        } else {
          pp = &e->next;
        }
      }
      uint32_t index = uint32_t(head->hash % newsize);
      end->next = newtable[index];
      newtable[index] = head;
    }
  }
  table->table = newtable;
  table->size = newsize;
  table->changes++;
}

// A string table's entry constructor.
zorv_hash_entry *strtab_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                     const char *string) {
  if (!entry) {
    entry =
        static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(zorv_strtab_hash_entry)));
    if (!entry) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, string);
  if (entry) {
    auto *ret = reinterpret_cast<zorv_strtab_hash_entry *>(entry);
    ret->index = -1;
    ret->next = nullptr;
  }
  return entry;
}

zorv_strtab_hash *stringtab_create(uint8_t prefix) {
  auto *table = static_cast<zorv_strtab_hash *>(zorv_malloc(sizeof(zorv_strtab_hash)));
  if (!table) return nullptr;
  if (!zorv_hash_table_init(&table->table, strtab_hash_newfunc, sizeof(zorv_strtab_hash_entry))) {
    free(table);
    return nullptr;
  }
  table->size = 0;
  table->first = nullptr;
  table->last = nullptr;
  table->length_field_size = prefix;
  return table;
}

} // namespace

namespace {

// Hashes the caller has announced for the strings at given addresses
// (zorv_hash_hints). A name looked up several times in one step, under
// forms the caller builds from one another, is then hashed once.
struct hash_hint {
  const char *string;
  uint64_t hash;
  size_t len;
};
thread_local hash_hint hints[zorv_hash_hints::capacity];
thread_local unsigned hint_count;

uint64_t hash_bytes(uint64_t hash, const unsigned char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned int c = s[i];
    hash += c + (uint64_t(c) << 17);
    hash ^= hash >> 2;
  }
  return hash;
}

uint64_t hash_finish(uint64_t hash, size_t len) {
  uint32_t len32 = uint32_t(len);
  hash += uint32_t(len32 + (len32 << 17));
  hash ^= hash >> 2;
  return hash;
}

} // namespace

uint64_t _zorv_hash_string(const char *string, size_t *lenp) {
  for (unsigned i = 0; i < hint_count; i++)
    if (hints[i].string == string) {
      if (lenp) *lenp = hints[i].len;
      return hints[i].hash;
    }
  const auto *s = reinterpret_cast<const unsigned char *>(string);
  uint64_t hash = 0;
  unsigned int c;
  while ((c = *s++) != 0) {
    hash += c + (uint64_t(c) << 17);
    hash ^= hash >> 2;
  }
  size_t len = size_t(s - reinterpret_cast<const unsigned char *>(string) - 1);
  if (lenp) *lenp = len;
  return hash_finish(hash, len);
}

zorv_hash_hints::zorv_hash_hints() : first_(hint_count) {}

zorv_hash_hints::~zorv_hash_hints() { hint_count = first_; }

void zorv_hash_hints::add(const char *string, uint64_t hash, size_t len) {
  if (hint_count < capacity) hints[hint_count++] = {string, hash, len};
}

zorv_versioned_hashes _zorv_hash_versioned(const char *name, size_t base_len, size_t name_len) {
  const auto *version = reinterpret_cast<const unsigned char *>(name + base_len + 2);
  const size_t version_len = name_len - base_len - 2;
  const uint64_t base = hash_bytes(0, reinterpret_cast<const unsigned char *>(name), base_len);
  const uint64_t one_at = hash_bytes(base, reinterpret_cast<const unsigned char *>("@"), 1);
  const uint64_t two_at = hash_bytes(one_at, reinterpret_cast<const unsigned char *>("@"), 1);
  return {hash_finish(hash_bytes(two_at, version, version_len), name_len),
          hash_finish(base, base_len),
          hash_finish(hash_bytes(one_at, version, version_len), name_len - 1)};
}

bool zorv_hash_table_init_with_size(zorv_hash_table *table, zorv_hash_newfunc_type newfunc,
                                    unsigned int entsize, unsigned int size) {
  if (size == 0) size = 1;
  table->memory = arena_create();
  if (!table->memory) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  table->table = alloc_buckets(table, size);
  if (!table->table) {
    arena_destroy(table->memory);
    table->memory = nullptr;
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  table->size = size;
  table->entsize = entsize;
  table->count = 0;
  table->frozen = 0;
  table->changes = 0;
  table->newfunc = newfunc;
  return true;
}

bool zorv_hash_table_init(zorv_hash_table *table, zorv_hash_newfunc_type newfunc,
                          unsigned int entsize) {
  return zorv_hash_table_init_with_size(table, newfunc, entsize, hash_default_size);
}

void zorv_hash_table_free(zorv_hash_table *table) {
  if (table->memory) arena_destroy(table->memory);
  table->memory = nullptr;
}

zorv_hash_entry *zorv_hash_lookup(zorv_hash_table *table, const char *string, bool create,
                                  bool copy) {
  if (!string) {
    ZORV_ASSERT(string != nullptr);
    return nullptr;
  }
  size_t len;
  uint64_t hash = _zorv_hash_string(string, &len);
  for (zorv_hash_entry *h = table->table[hash % table->size]; h; h = h->next)
    if (h->hash == hash && strcmp(h->string, string) == 0) return h;
  if (!create) return nullptr;
  if (copy) {
    char *n = static_cast<char *>(arena_alloc(table->memory, len + 1));
    if (!n) {
      zorv_set_error(zorv_error_no_memory);
      return nullptr;
    }
    memcpy(n, string, len + 1);
    string = n;
  }
  return zorv_hash_insert(table, string, hash);
}

zorv_hash_entry *zorv_hash_insert(zorv_hash_table *table, const char *string, uint64_t hash) {
  zorv_hash_entry *h = table->newfunc(nullptr, table, string);
  if (!h) return nullptr;
  h->string = string;
  h->hash = hash;
  uint32_t index = uint32_t(hash % table->size);
  h->next = table->table[index];
  table->table[index] = h;
  table->count++;
  table->changes++;
  if (!table->frozen && table->count > uint32_t(table->size * 3u) >> 2) grow(table);
  return h;
}

void zorv_hash_rename(zorv_hash_table *table, const char *string, zorv_hash_entry *ent) {
  zorv_hash_entry **pph = &table->table[ent->hash % table->size];
  while (*pph != ent) {
    if (!*pph) ZORV_FAIL();
    pph = &(*pph)->next;
  }
  *pph = ent->next;
  ent->string = string;
  ent->hash = _zorv_hash_string(string, nullptr);
  uint32_t index = uint32_t(ent->hash % table->size);
  ent->next = table->table[index];
  table->table[index] = ent;
  table->changes++;
}

void zorv_hash_replace(zorv_hash_table *table, zorv_hash_entry *old, zorv_hash_entry *nw) {
  for (zorv_hash_entry **pph = &table->table[old->hash % table->size]; *pph; pph = &(*pph)->next) {
    if (*pph == old) {
      *pph = nw;
      table->changes++;
      return;
    }
  }
  ZORV_FAIL();
}

void *zorv_hash_allocate(zorv_hash_table *table, unsigned int size) {
  void *ret = arena_alloc(table->memory, size);
  if (!ret && size != 0) zorv_set_error(zorv_error_no_memory);
  return ret;
}

zorv_hash_entry *zorv_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table, const char *) {
  if (!entry)
    entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(zorv_hash_entry)));
  return entry;
}

void zorv_hash_traverse(zorv_hash_table *table, bool (*func)(zorv_hash_entry *, void *),
                        void *info) {
  // Entries the callback adds must not rehash the buckets under the walk.
  table->frozen = 1;
  bool go_on = true;
  for (uint32_t i = 0; go_on && i < table->size; i++)
    for (zorv_hash_entry *p = table->table[i]; go_on && p; p = p->next)
      go_on = func(p, info);
  table->frozen = 0;
}

void zorv_hash_set_default_size(unsigned long request) {
  if (request > 0x4000000) request = 0x4000000;
  uint64_t floor = request == 0 ? 0 : request - 1;
  hash_default_size = next_hash_size(floor);
}

zorv_strtab_hash *_zorv_stringtab_init() {
  return stringtab_create(0);
}

zorv_strtab_hash *_zorv_stringtab_init_with_prefix(bool wide) {
  return stringtab_create(wide ? 4 : 2);
}

void _zorv_stringtab_free(zorv_strtab_hash *table) {
  zorv_hash_table_free(&table->table);
  free(table);
}

int64_t _zorv_stringtab_add(zorv_strtab_hash *tab, const char *str, bool hash, bool copy) {
  zorv_strtab_hash_entry *entry;
  if (hash) {
    entry =
        reinterpret_cast<zorv_strtab_hash_entry *>(zorv_hash_lookup(&tab->table, str, true, copy));
    if (!entry) return -1;
  } else {
    entry = static_cast<zorv_strtab_hash_entry *>(
        zorv_hash_allocate(&tab->table, sizeof(zorv_strtab_hash_entry)));
    if (!entry) return -1;
    if (copy) {
      size_t len = strlen(str) + 1;
      char *n = static_cast<char *>(arena_alloc(tab->table.memory, len));
      if (!n) {
        zorv_set_error(zorv_error_no_memory);
        return -1;
      }
      memcpy(n, str, len);
      str = n;
    }
    entry->root.next = nullptr;
    entry->root.string = str;
    entry->root.hash = 0;
    entry->index = -1;
    entry->next = nullptr;
  }

  if (entry->index == -1) {
    entry->index = int64_t(tab->size + tab->length_field_size);
    tab->size += strlen(str) + 1 + tab->length_field_size;
    if (tab->first)
      tab->last->next = entry;
    else
      tab->first = entry;
    tab->last = entry;
  }
  return entry->index;
}

uint64_t _zorv_stringtab_size(zorv_strtab_hash *tab) {
  return tab->size;
}

bool _zorv_stringtab_emit(zorv *zfile, zorv_strtab_hash *tab) {
  for (zorv_strtab_hash_entry *entry = tab->first; entry; entry = entry->next) {
    const char *str = entry->root.string;
    size_t len = strlen(str) + 1;
    if (tab->length_field_size != 0) {
      unsigned char buf[4];
      // A length the field cannot hold would make the table unreadable.
      if ((tab->length_field_size == 2 && len > 0xffff) || uint64_t(len) > 0xffffffffu) {
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      if (tab->length_field_size == 4)
        zorv_put_32(zfile, len, buf);
      else
        zorv_put_16(zfile, len, buf);
      if (zorv_write(buf, tab->length_field_size, zfile) != tab->length_field_size) return false;
    }
    if (zorv_write(str, len, zfile) != len) return false;
  }
  return true;
}
