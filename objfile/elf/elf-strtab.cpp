// The string-table builder of ELF outputs: strings known by index while the
// output grows, laid out with shared tails at the end (see elf-strtab.h).
#include "objfile/elf/elf-strtab.h"

#include "objfile/core/hash.h"
#include "objfile/core/libzorv.h"
#include "objfile/core/zorvio.h"
#include "utility/strutil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t initial_capacity = 64;

bool finalised(const elf_strtab_builder *builder) {
  return builder->final_size != 0;
}

// Orders strings by their characters read from the end, so that a string
// and the strings it ends with lie next to each other, the shorter first.
// `length` holds strlen here.
bool tail_order(const elf_strtab_entry *a, const elf_strtab_entry *b) {
  size_t la = size_t(a->length), lb = size_t(b->length);
  const auto *sa = reinterpret_cast<const unsigned char *>(a->root.string) + la;
  const auto *sb = reinterpret_cast<const unsigned char *>(b->root.string) + lb;
  int c = compare_backwards(sa, sb, std::min(la, lb));
  return c != 0 ? c < 0 : la < lb;
}

} // namespace

zorv_hash_entry *_zorv_elf_strtab_new_entry(zorv_hash_entry *entry, zorv_hash_table *table,
                                            const char *string) {
  if (entry == nullptr) {
    entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(elf_strtab_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *e = reinterpret_cast<elf_strtab_entry *>(entry);
    e->u.index = size_t(-1);
    e->length = 0;
    e->refcount = 0;
  }
  return entry;
}

elf_strtab_builder *_zorv_elf_strtab_init() {
  auto *builder = static_cast<elf_strtab_builder *>(zorv_zmalloc(sizeof(elf_strtab_builder)));
  if (builder == nullptr) return nullptr;
  if (!zorv_hash_table_init(&builder->table, _zorv_elf_strtab_new_entry,
                            sizeof(elf_strtab_entry))) {
    free(builder);
    return nullptr;
  }
  builder->entry_count = 1;
  builder->capacity = initial_capacity;
  builder->final_size = 0;
  builder->entries =
      static_cast<elf_strtab_entry **>(zorv_malloc(initial_capacity * sizeof(elf_strtab_entry *)));
  if (builder->entries == nullptr) {
    zorv_hash_table_free(&builder->table);
    free(builder);
    return nullptr;
  }
  builder->entries[0] = nullptr;
  return builder;
}

void _zorv_elf_strtab_free(elf_strtab_builder *builder) {
  if (builder == nullptr) return;
  zorv_hash_table_free(&builder->table);
  free(builder->entries);
  free(builder);
}

size_t _zorv_elf_strtab_add(elf_strtab_builder *builder, const char *string, bool copy) {
  if (*string == '\0') return 0;
  ZORV_ASSERT(!finalised(builder));
  size_t length = strlen(string) + 1;
  if (length > size_t(INT32_MAX)) {
    // A length the entry cannot record; refusing keeps the table sound.
    ZORV_ASSERT_FAIL();
    zorv_set_error(zorv_error_bad_value);
    return elf_strtab_no_index;
  }
  auto *entry =
      reinterpret_cast<elf_strtab_entry *>(zorv_hash_lookup(&builder->table, string, true, copy));
  if (entry == nullptr) return elf_strtab_no_index;

  ++entry->refcount;
  if (entry->length != 0) return entry->u.index;

  if (builder->entry_count >= builder->capacity) {
    // The old array stays in place when it cannot grow, so the builder keeps
    // every index it handed out and its free routine releases it once.
    size_t grown = builder->capacity * 2;
    void *larger = nullptr;
    if (grown / 2 == builder->capacity && grown <= SIZE_MAX / sizeof(elf_strtab_entry *))
      larger = zorv_realloc(builder->entries, grown * sizeof(elf_strtab_entry *));
    else
      zorv_set_error(zorv_error_no_memory);
    if (larger == nullptr) {
      --entry->refcount;
      return elf_strtab_no_index;
    }
    builder->entries = static_cast<elf_strtab_entry **>(larger);
    builder->capacity = grown;
  }
  entry->length = int32_t(length);
  entry->u.index = builder->entry_count;
  builder->entries[builder->entry_count] = entry;
  return builder->entry_count++;
}

void _zorv_elf_strtab_addref(elf_strtab_builder *builder, size_t index) {
  if (index == 0 || index == elf_strtab_no_index) return;
  ZORV_ASSERT(!finalised(builder));
  if (index >= builder->entry_count) {
    ZORV_ASSERT_FAIL();
    return;
  }
  ++builder->entries[index]->refcount;
}

void _zorv_elf_strtab_delref(elf_strtab_builder *builder, size_t index) {
  if (index == 0 || index == elf_strtab_no_index) return;
  ZORV_ASSERT(!finalised(builder));
  if (index >= builder->entry_count || builder->entries[index]->refcount == 0) {
    ZORV_ASSERT_FAIL();
    return;
  }
  --builder->entries[index]->refcount;
}

uint32_t _zorv_elf_strtab_refcount(elf_strtab_builder *builder, size_t index) {
  if (index == 0 || index >= builder->entry_count) return 0;
  return builder->entries[index]->refcount;
}

void _zorv_elf_strtab_clear_refs(elf_strtab_builder *builder) {
  for (size_t i = 1; i < builder->entry_count; ++i)
    builder->entries[i]->refcount = 0;
}

elf_strtab_snapshot *_zorv_elf_strtab_save(elf_strtab_builder *builder) {
  size_t count = builder->entry_count;
  size_t size = offsetof(elf_strtab_snapshot, refcount) + count * sizeof(uint32_t);
  auto *snapshot = static_cast<elf_strtab_snapshot *>(zorv_malloc(size));
  if (snapshot == nullptr) return nullptr;
  snapshot->count = count;
  for (size_t i = 1; i < count; ++i)
    snapshot->refcount[i - 1] = builder->entries[i]->refcount;
  return snapshot;
}

void _zorv_elf_strtab_restore(elf_strtab_builder *builder, const elf_strtab_snapshot *snapshot) {
  size_t count = snapshot != nullptr ? snapshot->count : 1;
  ZORV_ASSERT(!finalised(builder));
  if (count > builder->entry_count) {
    ZORV_ASSERT_FAIL();
    return;
  }
  for (size_t i = 1; i < count; ++i)
    builder->entries[i]->refcount = snapshot->refcount[i - 1];
  // Strings added since stay in the hash table but are out of the table:
  // added again, they take a fresh index.
  for (size_t i = count; i < builder->entry_count; ++i) {
    builder->entries[i]->refcount = 0;
    builder->entries[i]->length = 0;
  }
  builder->entry_count = count;
}

zorv_size_type _zorv_elf_strtab_size(elf_strtab_builder *builder) {
  return finalised(builder) ? builder->final_size : builder->entry_count;
}

size_t _zorv_elf_strtab_count(elf_strtab_builder *builder) {
  return builder->entry_count;
}

zorv_size_type _zorv_elf_strtab_offset(elf_strtab_builder *builder, size_t index) {
  if (index == 0) return 0;
  if (index >= builder->entry_count || !finalised(builder)) {
    ZORV_ASSERT_FAIL();
    return 0;
  }
  elf_strtab_entry *entry = builder->entries[index];
  ZORV_ASSERT(entry->refcount > 0);
  if (entry->refcount > 0) --entry->refcount;
  return entry->u.offset;
}

const char *_zorv_elf_strtab_str(elf_strtab_builder *builder, size_t index,
                                 zorv_size_type *offset) {
  if (index == 0) return nullptr;
  if (index >= builder->entry_count || !finalised(builder)) {
    ZORV_ASSERT_FAIL();
    return nullptr;
  }
  elf_strtab_entry *entry = builder->entries[index];
  if (entry->refcount == 0) return nullptr;
  if (offset != nullptr) *offset = entry->u.offset;
  return entry->root.string;
}

void _zorv_elf_strtab_finalize(elf_strtab_builder *builder) {
  size_t count = builder->entry_count;
  // Without the sort array the table is still right, only without shared tails.
  auto **sorted = static_cast<elf_strtab_entry **>(
      zorv_malloc((count ? count : 1) * sizeof(elf_strtab_entry *)));
  size_t kept = 0;
  for (size_t i = 1; i < count; ++i) {
    elf_strtab_entry *entry = builder->entries[i];
    if (entry->refcount == 0) {
      entry->length = 0;
    } else if (sorted != nullptr) {
      --entry->length;
      sorted[kept++] = entry;
    }
  }

  if (sorted != nullptr && kept > 0) {
    std::sort(sorted, sorted + kept, tail_order);
    // From the longest string of each family down, so a tail always points
    // into the string that holds the whole family, never into another tail.
    elf_strtab_entry *host = sorted[kept - 1];
    ++host->length;
    for (size_t i = kept - 1; i-- > 0;) {
      elf_strtab_entry *entry = sorted[i];
      ++entry->length;
      size_t len = size_t(entry->length);
      size_t host_len = size_t(host->length);
      if (len < host_len &&
          memcmp(host->root.string + (host_len - len), entry->root.string, len - 1) == 0) {
        entry->u.suffix = host;
        entry->length = -entry->length;
      } else {
        host = entry;
      }
    }
  }
  free(sorted);

  zorv_size_type size = 1;
  for (size_t i = 1; i < count; ++i) {
    elf_strtab_entry *entry = builder->entries[i];
    if (entry->refcount != 0 && entry->length > 0) {
      entry->u.offset = size;
      size += zorv_size_type(entry->length);
    }
  }
  builder->final_size = size;

  // Hosts have their offsets now; every tail lies at the end of its host.
  for (size_t i = 1; i < count; ++i) {
    elf_strtab_entry *entry = builder->entries[i];
    if (entry->refcount != 0 && entry->length < 0) {
      elf_strtab_entry *host = entry->u.suffix;
      entry->u.offset =
          host->u.offset + zorv_size_type(host->length) - zorv_size_type(-entry->length);
    }
  }
}

bool _zorv_elf_strtab_emit(zorv *zfile, elf_strtab_builder *builder) {
  zorv_size_type written = 1;
  if (zorv_write("", 1, zfile) != 1) return false;
  for (size_t i = 1; i < builder->entry_count; ++i) {
    elf_strtab_entry *entry = builder->entries[i];
    // Every reference must have been turned into an offset by now.
    ZORV_ASSERT(entry->refcount == 0);
    if (entry->length <= 0) continue;
    zorv_size_type len = zorv_size_type(entry->length);
    if (zorv_write(entry->root.string, len, zfile) != len) return false;
    written += len;
  }
  ZORV_ASSERT(written == builder->final_size);
  return true;
}
