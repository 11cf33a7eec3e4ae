// Dynamic hashes and sets: every table of the CTF library.
//
// A dynamic hash maps keys to values through separately allocated
// {key, value} pairs in the utility library's open-addressing table, and
// may own (free) its keys and values. A dynamic set stores its keys in the
// table's slots themselves; since the slot values 0 and 1 mean "empty" and
// "deleted" there, the keys 0 and 1 are stored under two stand-in values.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf-impl.h"
#include "utility/checked_alloc.h"
#include "utility/hashtab.h"

namespace {

struct ctf_helem_t {
  void *key; // the first word: every hash and equality function reads it
  void *value;
  ctf_dynhash_t *owner; // only when the hash frees keys or values
};

void *key_of(const void *entry) {
  return static_cast<const ctf_helem_t *>(entry)->key;
}

void ctf_dynhash_item_free(void *item) {
  auto *helem = static_cast<ctf_helem_t *>(item);
  if (helem->owner->key_free != nullptr && helem->key != nullptr)
    helem->owner->key_free(helem->key);
  if (helem->owner->value_free != nullptr && helem->value != nullptr)
    helem->owner->value_free(helem->value);
  free(helem);
}

void plain_free(void *item) {
  free(item);
}

void *calloc_checked(size_t count, size_t size) {
  return checked_calloc(count, size);
}

bool live(void *slot) {
  return slot != HASHTAB_EMPTY_ENTRY && slot != HASHTAB_DELETED_ENTRY;
}

// Dynamic-set keys 0 and 1 as stored in the slots.
constexpr uintptr_t set_key_0 = uintptr_t(-64);
constexpr uintptr_t set_key_1 = uintptr_t(-63);

void *set_encode(const void *key) {
  auto v = reinterpret_cast<uintptr_t>(key);
  if (v == 0) return reinterpret_cast<void *>(set_key_0);
  if (v == 1) return reinterpret_cast<void *>(set_key_1);
  return const_cast<void *>(key);
}

void *set_decode(void *slot) {
  auto v = reinterpret_cast<uintptr_t>(slot);
  if (v == set_key_0) return nullptr;
  if (v == set_key_1) return reinterpret_cast<void *>(uintptr_t{1});
  return slot;
}

} // namespace

uint32_t ctf_hash_string(const void *ptr) {
  return string_hash(key_of(ptr));
}

int ctf_hash_eq_string(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(key_of(a)), static_cast<const char *>(key_of(b))) == 0;
}

uint32_t ctf_hash_integer(const void *ptr) {
  return hashtab_pointer_hash_fn(key_of(ptr));
}

int ctf_hash_eq_integer(const void *a, const void *b) {
  return hashtab_pointer_equal_fn(key_of(a), key_of(b));
}

uint32_t ctf_hash_type_key(const void *ptr) {
  auto *k = static_cast<const ctf_link_type_key *>(key_of(ptr));
  return hashtab_pointer_hash(k->cltk_fp) +
         59 * hashtab_pointer_hash(reinterpret_cast<const void *>(k->cltk_idx));
}

int ctf_hash_eq_type_key(const void *a, const void *b) {
  auto *ka = static_cast<const ctf_link_type_key *>(key_of(a));
  auto *kb = static_cast<const ctf_link_type_key *>(key_of(b));
  return ka->cltk_fp == kb->cltk_fp && ka->cltk_idx == kb->cltk_idx;
}

uint32_t ctf_hash_type_id_key(const void *ptr) {
  return ctf_hash_type_key(ptr);
}

int ctf_hash_eq_type_id_key(const void *a, const void *b) {
  return ctf_hash_eq_type_key(a, b);
}

ctf_dynhash_t *ctf_dynhash_create_sized(unsigned long nelems, ctf_hash_fun hash_fun,
                                        ctf_hash_eq_fun eq_fun, ctf_hash_free_fun key_free,
                                        ctf_hash_free_fun value_free) {
  auto *dynhash = static_cast<ctf_dynhash_t *>(calloc(1, sizeof(ctf_dynhash_t)));
  if (dynhash == nullptr) return nullptr;
  hashtab_delete_fn del = plain_free;
  if (key_free != nullptr || value_free != nullptr) {
    dynhash->key_free = key_free;
    dynhash->value_free = value_free;
    del = ctf_dynhash_item_free;
  }
  dynhash->htab =
      hashtab_create_with_alloc(nelems, hash_fun, eq_fun, del, calloc_checked, free);
  if (dynhash->htab == nullptr) {
    free(dynhash);
    return nullptr;
  }
  return dynhash;
}

ctf_dynhash_t *ctf_dynhash_create(ctf_hash_fun hash_fun, ctf_hash_eq_fun eq_fun,
                                  ctf_hash_free_fun key_free, ctf_hash_free_fun value_free) {
  return ctf_dynhash_create_sized(7, hash_fun, eq_fun, key_free, value_free);
}

int ctf_dynhash_insert(ctf_dynhash_t *hp, void *key, void *value) {
  ctf_helem_t probe{key, nullptr, nullptr};
  void **slot = hashtab_find_slot(hp->htab, &probe, HASHTAB_INSERT);
  if (slot == nullptr) return -ENOMEM;
  auto *helem = static_cast<ctf_helem_t *>(*slot);
  if (helem == nullptr) {
    helem = static_cast<ctf_helem_t *>(calloc(1, sizeof(ctf_helem_t)));
    if (helem == nullptr) {
      // The slot was counted as used; give it back as a deleted slot.
      *slot = HASHTAB_DELETED_ENTRY;
      hp->htab->n_deleted++;
      return -ENOMEM;
    }
    helem->key = key;
    helem->owner = hp;
    *slot = helem;
  } else {
    // The stored key stays; a new, distinct key and a replaced, distinct
    // value are freed. Inserting the same pointers again frees nothing.
    if (hp->key_free != nullptr && key != helem->key && key != nullptr) hp->key_free(key);
    if (hp->value_free != nullptr && helem->value != value && helem->value != nullptr)
      hp->value_free(helem->value);
  }
  helem->value = value;
  return 0;
}

void ctf_dynhash_remove(ctf_dynhash_t *hp, const void *key) {
  ctf_helem_t probe{const_cast<void *>(key), nullptr, nullptr};
  hashtab_remove(hp->htab, &probe);
}

void ctf_dynhash_empty(ctf_dynhash_t *hp) {
  hashtab_empty(hp->htab);
}

size_t ctf_dynhash_elements(const ctf_dynhash_t *hp) {
  return hashtab_count(hp->htab);
}

void *ctf_dynhash_lookup(const ctf_dynhash_t *hp, const void *key) {
  ctf_helem_t probe{const_cast<void *>(key), nullptr, nullptr};
  auto *helem = static_cast<ctf_helem_t *>(hashtab_find(hp->htab, &probe));
  return helem != nullptr ? helem->value : nullptr;
}

int ctf_dynhash_lookup_kv(const ctf_dynhash_t *hp, const void *key, const void **orig_key,
                          void **value) {
  ctf_helem_t probe{const_cast<void *>(key), nullptr, nullptr};
  auto *helem = static_cast<ctf_helem_t *>(hashtab_find(hp->htab, &probe));
  if (helem == nullptr) return 0;
  if (orig_key != nullptr) *orig_key = helem->key;
  if (value != nullptr) *value = helem->value;
  return 1;
}

void ctf_dynhash_iter(ctf_dynhash_t *hp, ctf_hash_iter_f fun, void *arg) {
  hashtab *t = hp->htab;
  for (size_t i = 0; i < t->size; i++)
    if (live(t->entries[i])) {
      auto *helem = static_cast<ctf_helem_t *>(t->entries[i]);
      fun(helem->key, helem->value, arg);
    }
}

void *ctf_dynhash_iter_find(ctf_dynhash_t *hp, ctf_hash_iter_find_f fun, void *arg) {
  hashtab *t = hp->htab;
  for (size_t i = 0; i < t->size; i++)
    if (live(t->entries[i])) {
      auto *helem = static_cast<ctf_helem_t *>(t->entries[i]);
      if (fun(helem->key, helem->value, arg)) return helem->key;
    }
  return nullptr;
}

void ctf_dynhash_iter_remove(ctf_dynhash_t *hp, ctf_hash_iter_remove_f fun, void *arg) {
  hashtab *t = hp->htab;
  for (size_t i = 0; i < t->size; i++)
    if (live(t->entries[i])) {
      auto *helem = static_cast<ctf_helem_t *>(t->entries[i]);
      if (fun(helem->key, helem->value, arg)) hashtab_clear_slot(t, &t->entries[i]);
    }
}

namespace {

// One step over the live slots of a table; the iterator is created on the
// first call and freed at the end.
int table_next(hashtab *t, const void *obj, const void *fun, ctf_next_t **it, void **entry) {
  ctf_next_t *i = *it;
  if (i == nullptr) {
    if ((i = ctf_next_create()) == nullptr) return ENOMEM;
    i->ctn_iter_fun = fun;
    i->ctn_obj = obj;
    i->ctn_n = 0;
    *it = i;
  }
  if (i->ctn_iter_fun != fun) return ECTF_NEXT_WRONGFUN;
  if (i->ctn_obj != obj) return ECTF_NEXT_WRONGFP;
  while (i->ctn_n < t->size) {
    void *slot = t->entries[i->ctn_n++];
    if (live(slot)) {
      *entry = slot;
      return 0;
    }
  }
  ctf_next_destroy(i);
  *it = nullptr;
  return ECTF_NEXT_END;
}

} // namespace

int ctf_dynhash_next(ctf_dynhash_t *h, ctf_next_t **it, void **key, void **value) {
  void *entry = nullptr;
  int err = table_next(h->htab, h, reinterpret_cast<const void *>(ctf_dynhash_next), it, &entry);
  if (err != 0) return err;
  auto *helem = static_cast<ctf_helem_t *>(entry);
  if (key != nullptr) *key = helem->key;
  if (value != nullptr) *value = helem->value;
  return 0;
}

namespace {

struct sort_closure {
  ctf_hash_sort_f fun;
  void *arg;
};

int sort_trampoline(const void *a, const void *b, void *arg) {
  auto *c = static_cast<sort_closure *>(arg);
  return c->fun(static_cast<const ctf_next_hkv_t *>(a), static_cast<const ctf_next_hkv_t *>(b),
                c->arg);
}

} // namespace

int ctf_dynhash_next_sorted(ctf_dynhash_t *h, ctf_next_t **it, void **key, void **value,
                            ctf_hash_sort_f sort_fun, void *sort_arg) {
  if (sort_fun == nullptr) return ctf_dynhash_next(h, it, key, value);
  const void *self = reinterpret_cast<const void *>(ctf_dynhash_next_sorted);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    size_t els = ctf_dynhash_elements(h);
    if ((i = ctf_next_create()) == nullptr) return ENOMEM;
    auto *snapshot = static_cast<ctf_next_hkv_t *>(calloc(els == 0 ? 1 : els,
                                                          sizeof(ctf_next_hkv_t)));
    if (snapshot == nullptr) {
      free(i);
      return ENOMEM;
    }
    ctf_next_t *accum = nullptr;
    size_t n = 0;
    void *k = nullptr, *v = nullptr;
    int err;
    while ((err = ctf_dynhash_next(h, &accum, &k, &v)) == 0) {
      if (n < els) snapshot[n++] = {k, v};
    }
    if (err != ECTF_NEXT_END) {
      ctf_next_destroy(accum);
      free(snapshot);
      free(i);
      return err;
    }
    sort_closure closure{sort_fun, sort_arg};
    ctf_qsort_r(snapshot, n, sizeof(ctf_next_hkv_t), sort_trampoline, &closure);
    i->ctn_iter_fun = self;
    i->ctn_obj = h;
    i->ctn_cursor = snapshot;
    i->ctn_size = n;
    i->ctn_n = 0;
    *it = i;
  }
  if (i->ctn_iter_fun != self) return ECTF_NEXT_WRONGFUN;
  if (i->ctn_obj != h) return ECTF_NEXT_WRONGFP;
  if (i->ctn_n >= i->ctn_size) {
    ctf_next_destroy(i);
    *it = nullptr;
    return ECTF_NEXT_END;
  }
  auto *snapshot = static_cast<ctf_next_hkv_t *>(i->ctn_cursor);
  if (key != nullptr) *key = snapshot[i->ctn_n].hkv_key;
  if (value != nullptr) *value = snapshot[i->ctn_n].hkv_value;
  i->ctn_n++;
  return 0;
}

int ctf_dynhash_sort_by_name(const ctf_next_hkv_t *one, const ctf_next_hkv_t *two, void *) {
  return strcmp(static_cast<const char *>(one->hkv_key), static_cast<const char *>(two->hkv_key));
}

void ctf_dynhash_destroy(ctf_dynhash_t *hp) {
  if (hp == nullptr) return;
  hashtab_delete(hp->htab);
  free(hp);
}

int ctf_dynhash_insert_type(ctf_dict *fp, ctf_dynhash_t *hp, uint32_t type, uint32_t name) {
  if (type == 0) return EINVAL;
  const char *str = ctf_strptr_validate(fp, name);
  if (str == nullptr) return -ctf_last_error(fp);
  if (str[0] == '\0') return 0;
  int err = ctf_dynhash_insert(hp, const_cast<char *>(str),
                               reinterpret_cast<void *>(uintptr_t{type}));
  if (err != 0) {
    ctf_set_errno(fp, -err);
    return err;
  }
  return 0;
}

ctf_id_t ctf_dynhash_lookup_type(ctf_dynhash_t *hp, const char *key) {
  void *value = nullptr;
  if (ctf_dynhash_lookup_kv(hp, key, nullptr, &value)) return reinterpret_cast<uintptr_t>(value);
  return 0;
}

// ---------------------------------------------------------------------------
// Sets

ctf_dynset_t *ctf_dynset_create(ctf_hash_fun hash_fun, ctf_hash_eq_fun eq_fun,
                                ctf_hash_free_fun key_free) {
  return reinterpret_cast<ctf_dynset_t *>(
      hashtab_create_with_alloc(7, hash_fun, eq_fun, key_free, calloc_checked, free));
}

static hashtab *set_table(ctf_dynset_t *hp) {
  return reinterpret_cast<hashtab *>(hp);
}

int ctf_dynset_insert(ctf_dynset_t *hp, void *key) {
  hashtab *t = set_table(hp);
  void *stored = set_encode(key);
  void **slot = hashtab_find_slot(t, stored, HASHTAB_INSERT);
  if (slot == nullptr) return -ENOMEM;
  if (live(*slot) && t->delete_fn != nullptr && *slot != stored) t->delete_fn(*slot);
  *slot = stored;
  return 0;
}

void ctf_dynset_remove(ctf_dynset_t *hp, const void *key) {
  hashtab_remove(set_table(hp), set_encode(key));
}

size_t ctf_dynset_elements(ctf_dynset_t *hp) {
  return hashtab_count(set_table(hp));
}

void ctf_dynset_destroy(ctf_dynset_t *hp) {
  if (hp != nullptr) hashtab_delete(set_table(hp));
}

void *ctf_dynset_lookup(ctf_dynset_t *hp, const void *key) {
  void **slot = hashtab_find_slot(set_table(hp), set_encode(key), HASHTAB_NO_INSERT);
  return slot != nullptr ? set_decode(*slot) : nullptr;
}

int ctf_dynset_exists(ctf_dynset_t *hp, const void *key, const void **orig_key) {
  void **slot = hashtab_find_slot(set_table(hp), set_encode(key), HASHTAB_NO_INSERT);
  if (slot == nullptr) return 0;
  if (orig_key != nullptr) *orig_key = set_decode(*slot);
  return 1;
}

void *ctf_dynset_lookup_any(ctf_dynset_t *hp) {
  hashtab *t = set_table(hp);
  for (size_t i = 0; i < t->size; i++)
    if (live(t->entries[i])) return set_decode(t->entries[i]);
  return nullptr;
}

int ctf_dynset_next(ctf_dynset_t *hp, ctf_next_t **it, void **key) {
  void *entry = nullptr;
  int err = table_next(set_table(hp), hp, reinterpret_cast<const void *>(ctf_dynset_next), it,
                       &entry);
  if (err != 0) return err;
  if (key != nullptr) *key = set_decode(entry);
  return 0;
}
