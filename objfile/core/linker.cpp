// The link hash table and the generic linker's symbol reading.
//
// A link has one global symbol table, hung on the output file: an entry per
// symbol name that records what the link knows of the name so far -- nothing
// yet, referenced (strongly or weakly), defined (strongly or weakly), common
// (an uninitialised variable whose storage the linker allocates, the largest
// size winning), an alias of another name, or guarded by a warning that is
// printed when the name is used. Every input's symbols meet this table
// through one state machine, `_zorv_generic_link_add_one_symbol`: the kind
// of the incoming symbol picks a row, the entry's current type a column, and
// the cell names the action. Conflicts are not decided here; they are
// reported through the front end's callbacks, which decide whether the link
// fails.
//
// The table also keeps the list of undefined (and common) entries in the
// order they appeared; the archive pass walks an archive's symbol map
// against it to decide which members must be loaded, repeating while loaded
// members leave new undefined names behind.
#include "objfile/core/linker.h"

#include "objfile/core/archive.h"
#include "utility/arena.h"

#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Small helpers

bool is_common_section(const asection *section) {
  return (section->flags & SEC_IS_COMMON) != 0;
}

// The alignment power of a common symbol of `size` bytes: the smallest power
// of two that holds it, at most 16.
uint32_t common_alignment_power(zorv_size_type size) {
  uint32_t power = 0;
  while (power < 4 && (zorv_size_type(1) << power) < size)
    ++power;
  return power;
}

// Where a common symbol of `file` is to be allocated: "COMMON" of the file
// for the standard common section, a section of the same name in the file
// for another file's common section, else the section itself. Null when the
// section cannot be made.
asection *common_section_for(zorv *file, asection *section, bool set_alloc) {
  const char *name;
  if (zorv_is_com_section(section))
    name = "COMMON";
  else if (section->owner != file)
    name = section->name;
  else
    return section;
  if (file == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  asection *made = zorv_get_or_make_section(file, name);
  // The standard sections are shared by every file: their flags stay.
  if (made != nullptr && set_alloc && !zorv_is_const_section(made)) made->flags |= SEC_ALLOC;
  return made;
}

// The leading character that wrapping skips: the target's leading symbol
// character or the link's wrap character; 0 when `name` has none.
char wrap_prefix(const zorv *zfile, const zorv_link_info *info, const char *name) {
  char c = name[0];
  if (c == 0) return 0;
  if (zfile != nullptr && zfile->target != nullptr && c == zfile->target->symbol_leading_char)
    return c;
  if (c == info->wrap_char) return c;
  return 0;
}

bool in_wrap_hash(zorv_link_info *info, const char *name) {
  return zorv_hash_lookup(info->wrap_hash, name, false, false) != nullptr;
}

// Looks up prefix + middle + rest, the table keeping its own copy of a new
// name. Null also when the temporary name cannot be allocated.
zorv_link_hash_entry *lookup_joined(zorv_link_hash_table *table, char prefix, const char *middle,
                                    const char *rest, bool create, bool follow) {
  size_t mlen = strlen(middle);
  size_t rlen = strlen(rest);
  auto *buf = static_cast<char *>(zorv_malloc(rlen + mlen + 2));
  if (buf == nullptr) return nullptr;
  char *p = buf;
  if (prefix != 0) *p++ = prefix;
  memcpy(p, middle, mlen);
  memcpy(p + mlen, rest, rlen + 1);
  zorv_link_hash_entry *h = zorv_link_hash_lookup(table, buf, create, true, follow);
  free(buf);
  return h;
}

// ---------------------------------------------------------------------------
// The resolution table

// The kind of the incoming symbol.
enum link_row : uint8_t {
  ROW_UNDEF = 0,  // undefined reference
  ROW_UNDEFW = 1, // weak undefined reference
  ROW_DEF = 2,    // definition
  ROW_DEFW = 3,   // weak definition
  ROW_COMMON = 4, // common definition
  ROW_INDR = 5,   // indirect symbol: an alias of another name
  ROW_WARN = 6,   // warning attached to a name
  ROW_SET = 7,    // set element (constructor symbol)
};

enum link_action : uint8_t {
  ACT_UNDEFINED = 1,             // make the entry undefined
  ACT_UNDEFWEAK = 2,             // make it weak undefined
  ACT_DEFINE = 3,                // make it defined
  ACT_DEFINE_WEAK = 4,           // make it weak defined
  ACT_COMMON = 5,                // make it common
  ACT_REFERENCE = 6,             // mark a defined entry referenced
  ACT_COMMON_VS_DEFINED = 7,     // a common meets a definition: report
  ACT_DEFINE_OVER_COMMON = 8,    // a definition replaces a common: report, define
  ACT_NONE = 9,                  // nothing
  ACT_BIGGER_COMMON = 10,        // two commons: report, keep the larger
  ACT_MULTIPLE_DEFINITION = 11,  // report a multiple definition
  ACT_MULTIPLE_INDIRECT = 12,    // a definition or alias meets an alias
  ACT_INDIRECT = 13,             // make the entry an alias
  ACT_INDIRECT_OVER_COMMON = 14, // an alias replaces a common: report, alias
  ACT_SET = 15,                  // add a set element
  ACT_MAKE_WARNING = 16,         // put a warning entry in front
  ACT_WARN = 17,                 // give the warning now, or put it in front
  ACT_CYCLE = 18,                // go on with the linked entry
  ACT_REFERENCE_CYCLE = 19,      // mark referenced, go on with the linked entry
  ACT_WARN_CYCLE = 20,           // give a pending warning, go on with the linked entry
};

// Rows: incoming symbol; columns: the entry's type in enum order (new,
// undefined, undefweak, defined, defweak, common, indirect, warning).
constexpr link_action link_action_table[8][8] = {
    /* ROW_UNDEF */
    {ACT_UNDEFINED, ACT_NONE, ACT_UNDEFINED, ACT_REFERENCE, ACT_REFERENCE, ACT_NONE,
     ACT_REFERENCE_CYCLE, ACT_WARN_CYCLE},
    /* ROW_UNDEFW */
    {ACT_UNDEFWEAK, ACT_NONE, ACT_NONE, ACT_REFERENCE, ACT_REFERENCE, ACT_NONE, ACT_REFERENCE_CYCLE,
     ACT_WARN_CYCLE},
    /* ROW_DEF */
    {ACT_DEFINE, ACT_DEFINE, ACT_DEFINE, ACT_MULTIPLE_DEFINITION, ACT_DEFINE,
     ACT_DEFINE_OVER_COMMON, ACT_MULTIPLE_INDIRECT, ACT_CYCLE},
    /* ROW_DEFW */
    {ACT_DEFINE_WEAK, ACT_DEFINE_WEAK, ACT_DEFINE_WEAK, ACT_NONE, ACT_NONE, ACT_NONE, ACT_NONE,
     ACT_CYCLE},
    /* ROW_COMMON */
    {ACT_COMMON, ACT_COMMON, ACT_COMMON, ACT_COMMON_VS_DEFINED, ACT_COMMON, ACT_BIGGER_COMMON,
     ACT_REFERENCE_CYCLE, ACT_WARN_CYCLE},
    /* ROW_INDR */
    {ACT_INDIRECT, ACT_INDIRECT, ACT_INDIRECT, ACT_MULTIPLE_DEFINITION, ACT_INDIRECT,
     ACT_INDIRECT_OVER_COMMON, ACT_MULTIPLE_INDIRECT, ACT_CYCLE},
    /* ROW_WARN */
    {ACT_MAKE_WARNING, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_NONE},
    /* ROW_SET */
    {ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_CYCLE, ACT_CYCLE},
};

link_row choose_row(zorv_link_info *info, zorv *file, const char *name, flagword flags,
                    asection *section) {
  if (zorv_is_ind_section(section) || (flags & SYM_INDIRECT) != 0) return ROW_INDR;
  if ((flags & SYM_WARNING) != 0) return ROW_WARN;
  if ((flags & SYM_CONSTRUCTOR) != 0) return ROW_SET;
  if (zorv_is_und_section(section)) return (flags & SYM_WEAK) != 0 ? ROW_UNDEFW : ROW_UNDEF;
  if ((flags & SYM_WEAK) != 0) return ROW_DEFW;
  if (is_common_section(section)) {
    // A slim intermediate-language object has only this marker common; it
    // cannot be linked without the compiler plugin.
    if (!zorv_link_relocatable(info) && name != nullptr &&
        (strcmp(name, "__gnu_lto_slim") == 0 || strcmp(name, "___gnu_lto_slim") == 0))
      _zorv_error_handler("%pB: plugin needed to handle lto object", file);
    return ROW_COMMON;
  }
  return ROW_DEF;
}

// The file to name in a warning about `h`.
zorv *entry_file(zorv_link_hash_entry *h) {
  while (h != nullptr && h->type == zorv_link_hash_warning)
    h = h->u.i.link;
  if (h == nullptr) return nullptr;
  switch (h->type) {
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak:
    return h->u.undef.owner;
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
    return h->u.def.section->owner;
  case zorv_link_hash_common:
    return h->u.c.p->section->owner;
  default:
    return nullptr;
  }
}

// Reports a global constructor or destructor named by the collect
// convention: one or more '_', "GLOBAL_", a character c, 'I' or 'D', c.
void collect_constructor(zorv_link_info *info, zorv_link_hash_entry *h, zorv *file,
                         asection *section, zorv_vma value) {
  const char *name = h->root.string;
  const char *s = name;
  if (*s != '_') return;
  while (*s == '_')
    ++s;
  if (strncmp(s, "GLOBAL_", 7) != 0) return;
  s += 7;
  char c = s[0];
  if (c == 0 || (s[1] != 'I' && s[1] != 'D') || s[2] != c) return;
  info->callbacks->constructor_callback(info, s[1] == 'I', name, file, section, value);
}

// Whether making `h` an alias of `target` would close a chain of aliases (or
// of a warning and what it guards) back onto `h`. Lookups that follow links
// would never end on such a chain.
bool alias_makes_loop(zorv_link_hash_entry *h, zorv_link_hash_entry *target) {
  for (zorv_link_hash_entry *e = target; e != nullptr; e = e->u.i.link) {
    if (e == h) return true;
    if (e->type != zorv_link_hash_indirect && e->type != zorv_link_hash_warning) break;
  }
  return false;
}

// Puts a warning entry for `h`'s name in front of it.
bool make_warning(zorv_link_info *info, zorv_link_hash_entry *h, const char *string, bool copy,
                  zorv_link_hash_entry **entry_io) {
  zorv_hash_table *table = &info->hash->table;
  auto *sub =
      reinterpret_cast<zorv_link_hash_entry *>(table->newfunc(nullptr, table, h->root.string));
  if (sub == nullptr) return false;
  const char *text = string;
  if (copy && string != nullptr) {
    size_t len = strlen(string) + 1;
    if (len > UINT32_MAX) {
      zorv_set_error(zorv_error_no_memory);
      return false;
    }
    auto *w = static_cast<char *>(zorv_hash_allocate(table, unsigned(len)));
    if (w == nullptr) return false;
    memcpy(w, string, len);
    text = w;
  }
  // The base part, bucket link included, so the new entry can take h's place.
  memcpy(static_cast<void *>(sub), static_cast<const void *>(h), sizeof(zorv_link_hash_entry));
  sub->type = zorv_link_hash_warning;
  sub->u.i.link = h;
  sub->u.i.warning = text;
  zorv_hash_replace(table, &h->root, &sub->root);
  if (entry_io != nullptr) *entry_io = sub;
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// The table

zorv_hash_entry *_zorv_link_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                         const char *name) {
  if (entry == nullptr) {
    entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(zorv_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, name);
  if (entry != nullptr) {
    auto *h = reinterpret_cast<zorv_link_hash_entry *>(entry);
    h->type = zorv_link_hash_new;
    h->ref_by_regular = 0;
    h->ref_by_dynamic = 0;
    h->ref_as_real = 0;
    h->is_wrapper = 0;
    h->linker_defined = 0;
    h->script_defined = 0;
    h->relative_from_absolute = 0;
    memset(&h->u, 0, sizeof h->u);
  }
  return entry;
}

zorv_hash_entry *_zorv_generic_link_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                                 const char *name) {
  if (entry == nullptr) {
    entry = static_cast<zorv_hash_entry *>(
        zorv_hash_allocate(table, sizeof(zorv_generic_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _zorv_link_hash_newfunc(entry, table, name);
  if (entry != nullptr) {
    auto *h = reinterpret_cast<zorv_generic_link_hash_entry *>(entry);
    h->written = false;
    h->symbol = nullptr;
  }
  return entry;
}

namespace {

bool owns_link_hash_table(const zorv *output) {
  return output->link_output && output->link.hash != nullptr;
}

} // namespace

bool _zorv_link_hash_table_init(zorv_link_hash_table *table, zorv *output,
                                zorv_hash_newfunc_type newfunc, unsigned int entsize) {
  ZORV_ASSERT(!owns_link_hash_table(output));
  table->undefs = nullptr;
  table->undefs_tail = nullptr;
  table->hash_table_kind = zorv_link_generic_hash_table;
  _zorv_link_hash_forget_walk(table);
  if (!zorv_hash_table_init(&table->table, newfunc, entsize)) return false;
  table->hash_table_free = _zorv_generic_link_hash_table_free;
  output->link.hash = table;
  output->link_output = 1;
  return true;
}

zorv_link_hash_table *_zorv_generic_link_hash_table_create(zorv *output) {
  auto *table = static_cast<zorv_link_hash_table *>(zorv_malloc(sizeof(zorv_link_hash_table)));
  if (table == nullptr) return nullptr;
  if (!_zorv_link_hash_table_init(table, output, _zorv_generic_link_hash_newfunc,
                                  sizeof(zorv_generic_link_hash_entry))) {
    free(table);
    return nullptr;
  }
  return table;
}

void _zorv_generic_link_hash_table_free(zorv *output) {
  ZORV_ASSERT(owns_link_hash_table(output));
  zorv_link_hash_table *table = output->link.hash;
  if (table == nullptr) return;
  zorv_hash_table_free(&table->table);
  free(table);
  output->link.hash = nullptr;
  output->link_output = 0;
}

zorv_link_hash_entry *zorv_link_hash_lookup(zorv_link_hash_table *table, const char *name,
                                            bool create, bool copy, bool follow) {
  if (table == nullptr || name == nullptr) return nullptr;
  auto *h =
      reinterpret_cast<zorv_link_hash_entry *>(zorv_hash_lookup(&table->table, name, create, copy));
  if (h != nullptr && follow) {
    while (h->type == zorv_link_hash_indirect || h->type == zorv_link_hash_warning)
      h = h->u.i.link;
  }
  return h;
}

zorv_link_hash_entry *zorv_wrapped_link_hash_lookup(zorv *zfile, zorv_link_info *info,
                                                    const char *name, bool create, bool copy,
                                                    bool follow) {
  if (info->wrap_hash == nullptr || name == nullptr)
    return zorv_link_hash_lookup(info->hash, name, create, copy, follow);

  char prefix = wrap_prefix(zfile, info, name);
  const char *base = prefix != 0 ? name + 1 : name;

  if (in_wrap_hash(info, base)) {
    zorv_link_hash_entry *h = lookup_joined(info->hash, prefix, "__wrap_", base, create, follow);
    if (h != nullptr) h->is_wrapper = 1;
    return h;
  }

  constexpr size_t real_len = sizeof "__real_" - 1;
  if (strncmp(base, "__real_", real_len) == 0 && in_wrap_hash(info, base + real_len)) {
    zorv_link_hash_entry *h =
        lookup_joined(info->hash, prefix, "", base + real_len, create, follow);
    if (h != nullptr) h->ref_as_real = 1;
    return h;
  }

  return zorv_link_hash_lookup(info->hash, name, create, copy, follow);
}

bool zorv_link_name_is_wrapped(const zorv *zfile, zorv_link_info *info, const char *name) {
  if (info->wrap_hash == nullptr || name == nullptr) return false;
  char prefix = wrap_prefix(zfile, info, name);
  return in_wrap_hash(info, prefix != 0 ? name + 1 : name);
}

zorv_link_hash_entry *zorv_unwrap_link_hash_entry(zorv_link_info *info, zorv *zfile,
                                                  zorv_link_hash_entry *entry) {
  const char *name = entry->root.string;
  char prefix = wrap_prefix(zfile, info, name);
  const char *base = prefix != 0 ? name + 1 : name;
  constexpr size_t wrap_len = sizeof "__wrap_" - 1;
  if (strncmp(base, "__wrap_", wrap_len) != 0 || info->wrap_hash == nullptr ||
      !in_wrap_hash(info, base + wrap_len))
    return entry;
  // The unwrapped name keeps the prefix character in front. It is put
  // together in a buffer: the entry's name may be read-only.
  const char *rest = base + wrap_len;
  if (prefix == 0) return zorv_link_hash_lookup(info->hash, rest, false, false, false);
  size_t len = strlen(rest);
  auto *buf = static_cast<char *>(zorv_malloc(len + 2));
  if (buf == nullptr) return nullptr;
  buf[0] = prefix;
  memcpy(buf + 1, rest, len + 1);
  zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, buf, false, false, false);
  free(buf);
  return h;
}

void _zorv_link_hash_forget_walk(zorv_link_hash_table *table) {
  table->walk_order = nullptr;
  table->walk_buckets = nullptr;
  table->walk_count = 0;
  table->walk_capacity = 0;
  table->walk_changes = 0;
}

namespace {

// Prefetches the whole of an entry: the walk's callbacks read fields all
// over it.
void prefetch_entry(const zorv_hash_table *t, const zorv_hash_entry *p) {
  const char *at = reinterpret_cast<const char *>(p);
  for (uint32_t line = 0; line < t->entsize; line += 64)
    __builtin_prefetch(at + line);
}

// Calls `func` on the entry a bucket holds, or on the entry a warning entry
// stands in for.
bool visit(zorv_hash_entry *p, bool (*func)(zorv_link_hash_entry *entry, void *data), void *data) {
  auto *h = reinterpret_cast<zorv_link_hash_entry *>(p);
  if (h->type == zorv_link_hash_warning) h = h->u.i.link;
  return func(h, data);
}

// The walk down the chains from entry `p` of bucket `i` on, remembering
// the entries in `table`'s walk order when `record`, which is cleared when
// they do not fit. False when a callback stopped the walk.
bool walk_chains(zorv_link_hash_table *table, uint32_t i, zorv_hash_entry *p,
                 bool (*func)(zorv_link_hash_entry *entry, void *data), void *data,
                 bool &record) {
  // The first entry of a bucket a little ahead is fetched meanwhile, and
  // half as far ahead, that entry being near, the rest of it and the next
  // entry of its chain.
  constexpr uint32_t ahead = 16;
  zorv_hash_table *t = &table->table;
  uint32_t recorded = 0;
  for (;;) {
    for (; p != nullptr; p = p->next) {
      if (record) {
        if (recorded == table->walk_capacity) {
          record = false;
        } else {
          table->walk_order[recorded] = p;
          table->walk_buckets[recorded] = i;
          ++recorded;
        }
      }
      if (!visit(p, func, data)) return false;
    }
    if (++i >= t->size) break;
    if (t->size - i > ahead) __builtin_prefetch(t->table[i + ahead]);
    if (t->size - i > ahead / 2) {
      if (zorv_hash_entry *near = t->table[i + ahead / 2]) {
        __builtin_prefetch(reinterpret_cast<const char *>(near) + 64);
        __builtin_prefetch(near->next);
      }
    }
    p = t->table[i];
  }
  if (record) table->walk_count = recorded;
  return true;
}

// Room for a walk order of the table's entries, in the table's memory; an
// order outgrown is left there. False when memory is short (the walk then
// goes down the chains without one).
bool walk_room(zorv_link_hash_table *table) {
  zorv_hash_table *t = &table->table;
  if (t->count <= table->walk_capacity && table->walk_order != nullptr) return true;
  uint64_t capacity = uint64_t(t->count) + t->count / 4 + 16;
  if (capacity > UINT32_MAX) return false;
  auto *order = static_cast<zorv_hash_entry **>(
      arena_alloc(t->memory, size_t(capacity) * (sizeof(zorv_hash_entry *) + sizeof(uint32_t))));
  if (order == nullptr) return false;
  table->walk_order = order;
  table->walk_buckets = reinterpret_cast<uint32_t *>(order + capacity);
  table->walk_capacity = uint32_t(capacity);
  return true;
}

} // namespace

void zorv_link_hash_traverse(zorv_link_hash_table *table,
                             bool (*func)(zorv_link_hash_entry *entry, void *data), void *data) {
  // The walk of the generic table, bucket by bucket and down each chain.
  // A table is walked many times once it is loaded, every entry of it and
  // little else: the first whole walk after a change remembers the order
  // of the entries, and the next walks go down that array, whose entries
  // can be fetched well ahead, as long as nothing changes the table. A
  // callback that changes it sends the rest of the walk down the chains
  // from where it stands, just as the walk without the array would go on.
  constexpr uint32_t ahead = 12;
  zorv_hash_table *t = &table->table;
  // Entries the callback adds must not rehash the buckets under the walk.
  t->frozen = 1;
  uint64_t changes = t->changes;
  if (table->walk_order != nullptr && table->walk_changes == changes && changes != 0) {
    zorv_hash_entry **order = table->walk_order;
    uint32_t count = table->walk_count;
    for (uint32_t k = 0; k < count; k++) {
      if (count - k > ahead) prefetch_entry(t, order[k + ahead]);
      zorv_hash_entry *p = order[k];
      if (!visit(p, func, data)) break;
      if (t->changes != changes) {
        bool record = false;
        walk_chains(table, table->walk_buckets[k], p->next, func, data, record);
        break;
      }
    }
  } else if (t->size != 0) {
    bool record = walk_room(table);
    table->walk_changes = 0;
    if (walk_chains(table, 0, t->table[0], func, data, record) && record &&
        t->changes == changes)
      table->walk_changes = changes;
  }
  t->frozen = 0;
}
void zorv_link_add_to_undefs(zorv_link_hash_table *table, zorv_link_hash_entry *entry) {
  ZORV_ASSERT(entry->u.undef.next == nullptr);
  if (table->undefs_tail != nullptr) table->undefs_tail->u.undef.next = entry;
  if (table->undefs == nullptr) table->undefs = entry;
  table->undefs_tail = entry;
}

void zorv_link_repair_undef_list(zorv_link_hash_table *table) {
  zorv_link_hash_entry *prev = nullptr;
  zorv_link_hash_entry **link = &table->undefs;
  while (*link != nullptr) {
    zorv_link_hash_entry *h = *link;
    if (h->type == zorv_link_hash_new || h->type == zorv_link_hash_undefweak) {
      *link = h->u.undef.next;
      h->u.undef.next = nullptr;
      if (h == table->undefs_tail) {
        table->undefs_tail = prev;
        break;
      }
    } else {
      prev = h;
      link = &h->u.undef.next;
    }
  }
}

// ---------------------------------------------------------------------------
// Generic symbol reading

bool zorv_generic_link_read_symbols(zorv *zfile) {
  if (zfile->outsymbols != nullptr) return true;
  long bound = zfile->target->symtab_upper_bound(zfile);
  if (bound < 0) return false;
  auto **symbols = static_cast<asymbol **>(zorv_alloc(zfile, zorv_size_type(bound)));
  if (symbols == nullptr && bound != 0) return false;
  long count = zfile->target->canonicalize_symtab(zfile, symbols);
  if (count < 0) return false;
  if (uint64_t(count) > UINT32_MAX) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  zfile->outsymbols = symbols;
  zfile->symcount = uint32_t(count);
  return true;
}

void _zorv_generic_link_just_syms(asection *section, zorv_link_info *) {
  section->sec_info_type = SEC_INFO_TYPE_JUST_SYMS;
  section->output_section = zorv_abs_section_ptr;
  section->output_offset = section->vma;
}

void _zorv_generic_copy_link_hash_symbol_type(zorv *, zorv_link_hash_entry *,
                                              zorv_link_hash_entry *) {}

// ---------------------------------------------------------------------------
// Generic add-symbols

namespace {

bool takes_part_in_link(const asymbol *p) {
  constexpr flagword global_kinds =
      SYM_INDIRECT | SYM_WARNING | SYM_CONSTRUCTOR | SYM_GLOBAL | SYM_WEAK;
  return (p->flags & global_kinds) != 0 || zorv_is_und_section(p->section) ||
         zorv_is_ind_section(p->section) || is_common_section(p->section);
}

bool generic_link_add_object_symbols(zorv *zfile, zorv_link_info *info) {
  if (!zorv_generic_link_read_symbols(zfile)) return false;
  asymbol **pp = zfile->outsymbols;
  asymbol **ppend = pp + zfile->symcount;
  for (; pp < ppend; ++pp) {
    asymbol *p = *pp;
    if (p == nullptr || p->section == nullptr || !takes_part_in_link(p)) continue;

    // An indirect symbol is followed by the symbol it stands for; a warning
    // symbol, whose name is the warning text, by the symbol it warns about.
    const char *name = p->name;
    const char *string = name;
    bool has_next = pp + 1 < ppend && pp[1] != nullptr;
    if (((p->flags & SYM_INDIRECT) != 0 || zorv_is_ind_section(p->section)) && has_next) {
      ++pp;
      string = (*pp)->name;
    } else if ((p->flags & SYM_WARNING) != 0 && has_next) {
      ++pp;
      name = (*pp)->name;
    }

    zorv_link_hash_entry *h = nullptr;
    if (!_zorv_generic_link_add_one_symbol(info, zfile, name, p->flags, p->section, p->value,
                                           string, false, false, &h))
      return false;

    // A constructor symbol the link left alone is passed through by the
    // final link as it is.
    if ((p->flags & SYM_CONSTRUCTOR) != 0 && (h == nullptr || h->type == zorv_link_hash_new)) {
      p->udata.p = nullptr;
      continue;
    }
    // Choose the input symbol that stands for the entry in the output: a
    // definition over a reference, a real definition over a common.
    if (h != nullptr && info->output_zorv != nullptr &&
        info->output_zorv->target == zfile->target) {
      auto *gh = reinterpret_cast<zorv_generic_link_hash_entry *>(h);
      if (gh->symbol == nullptr ||
          (!zorv_is_und_section(p->section) &&
           (!is_common_section(p->section) || zorv_is_und_section(gh->symbol->section)))) {
        gh->symbol = p;
        if (is_common_section(p->section)) p->flags |= SYM_OLD_COMMON;
      }
    }
    p->udata.p = h;
  }
  return true;
}

} // namespace

bool _zorv_generic_link_add_symbols(zorv *zfile, zorv_link_info *info) {
  switch (zorv_get_format(zfile)) {
  case zorv_object:
    return generic_link_add_object_symbols(zfile, info);
  case zorv_archive:
    return zorv_generic_link_add_archive_symbols(zfile, info,
                                                 _zorv_generic_link_check_archive_element);
  default:
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }
}

// ---------------------------------------------------------------------------
// The archive pass

bool zorv_generic_link_add_archive_symbols(zorv *archive, zorv_link_info *info,
                                           zorv_archive_check_fn check) {
  if (!archive->has_map) {
    // An archive without members needs no index.
    if (zorv_open_next_member(archive, nullptr) == nullptr) return true;
    zorv_set_error(zorv_error_no_map);
    return false;
  }

  zorv_archive_data *data = zorv_archive_data_of(archive);
  if (data == nullptr || data->map_entry_count == 0) return true;
  symindex count = data->map_entry_count;
  const zorv_archive_symbol *map = data->map_entries;

  auto *included = static_cast<char *>(zorv_zmalloc(count));
  if (included == nullptr) return false;

  constexpr size_t imp_len = sizeof "__imp_" - 1;
  bool loop;
  do {
    loop = false;
    bool needed = false;
    bool have_last = false;
    file_ptr last = 0;
    zorv *member = nullptr;
    for (symindex i = 0; i < count; ++i) {
      if (included[i]) continue;
      const zorv_archive_symbol *arsym = &map[i];
      if (needed && have_last && arsym->position == last) {
        included[i] = 1;
        continue;
      }
      if (arsym->name == nullptr) goto error_return;

      zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, arsym->name, false, false, true);
      if (h == nullptr && info->auto_import && strncmp(arsym->name, "__imp_", imp_len) == 0)
        h = zorv_link_hash_lookup(info->hash, arsym->name + imp_len, false, false, true);
      if (h == nullptr) continue;
      // A weak reference never pulls a member in; it may be made strong later.
      if (h->type == zorv_link_hash_undefweak) continue;
      if (h->type != zorv_link_hash_undefined && h->type != zorv_link_hash_common) {
        included[i] = 1;
        continue;
      }

      if (!have_last || last != arsym->position) {
        member = _zorv_archive_member_at_filepos(archive, arsym->position, info);
        if (member == nullptr) goto error_return;
        if (!zorv_check_format(member, zorv_object)) goto error_return;
      }

      zorv_link_hash_entry *undefs_tail = info->hash->undefs_tail;
      needed = false;
      if (!check(member, info, h, arsym->name, &needed)) goto error_return;
      if (needed) {
        // The member's earlier map entries need no second look either.
        included[i] = 1;
        for (symindex j = i; j > 0 && map[j - 1].position == arsym->position; --j)
          included[j - 1] = 1;
        if (info->hash->undefs_tail != undefs_tail) loop = true;
      }
      last = arsym->position;
      have_last = true;
    }
  } while (loop);

  free(included);
  return true;

error_return:
  free(included);
  return false;
}

bool _zorv_generic_link_check_archive_element(zorv *member, zorv_link_info *info,
                                              zorv_link_hash_entry *, const char *, bool *needed) {
  *needed = false;
  if (!zorv_generic_link_read_symbols(member)) return false;

  asymbol **pp = member->outsymbols;
  asymbol **ppend = pp + member->symcount;
  for (; pp < ppend; ++pp) {
    asymbol *p = *pp;
    if (p == nullptr || p->section == nullptr) continue;
    if (!is_common_section(p->section) && (p->flags & (SYM_GLOBAL | SYM_INDIRECT | SYM_WEAK)) == 0)
      continue;

    zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, p->name, false, false, true);
    if (h == nullptr || (h->type != zorv_link_hash_undefined && h->type != zorv_link_hash_common))
      continue;

    if (!is_common_section(p->section) ||
        (h->type == zorv_link_hash_undefined && h->u.undef.owner == nullptr)) {
      // A real definition of something still wanted: load the member. The
      // front end may hand back another file to load in its place.
      *needed = true;
      zorv *loaded = member;
      if (!info->callbacks->add_archive_element(info, member, p->name, &loaded)) return false;
      return zorv_link_add_symbols(loaded, info);
    }

    // A common definition alone does not load the member: the reference
    // becomes a common of that size.
    zorv_size_type size = p->value + p->section->vma;
    if (h->type == zorv_link_hash_undefined) {
      zorv *owner = h->u.undef.owner;
      zorv_hash_table *table = &info->hash->table;
      auto *record = static_cast<zorv_link_hash_common_entry *>(
          zorv_hash_allocate(table, sizeof(zorv_link_hash_common_entry)));
      if (record == nullptr) return false;
      // The member is not loaded, so the section comes from the file of
      // the reference.
      const char *section_name = zorv_is_com_section(p->section) ? "COMMON" : p->section->name;
      asection *section = zorv_get_or_make_section(owner, section_name);
      if (section == nullptr) return false;
      if (!zorv_is_const_section(section)) section->flags |= SEC_ALLOC;
      record->alignment_power = common_alignment_power(size);
      record->section = section;
      h->type = zorv_link_hash_common;
      h->u.c.p = record;
      h->u.c.size = size;
    } else if (size > h->u.c.size) {
      h->u.c.size = size;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The resolution state machine

bool _zorv_generic_link_add_one_symbol(zorv_link_info *info, zorv *file, const char *name,
                                       flagword flags, asection *section, zorv_vma value,
                                       const char *string, bool copy, bool collect,
                                       zorv_link_hash_entry **entry_io) {
  if (section == nullptr) {
    ZORV_ASSERT_FAIL();
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  link_row row = choose_row(info, file, name, flags, section);
  zorv_link_hash_entry *inh = nullptr;
  if (row == ROW_INDR) {
    inh = zorv_wrapped_link_hash_lookup(file, info, string, true, copy, false);
    if (inh == nullptr) return false;
  }

  zorv_link_hash_entry *h;
  if (entry_io != nullptr && *entry_io != nullptr) {
    h = *entry_io;
  } else {
    if (row == ROW_UNDEF || row == ROW_UNDEFW)
      h = zorv_wrapped_link_hash_lookup(file, info, name, true, copy, false);
    else
      h = zorv_link_hash_lookup(info->hash, name, true, copy, false);
    if (h == nullptr) {
      if (entry_io != nullptr) *entry_io = nullptr;
      return false;
    }
  }

  if (info->notice_all || (info->notice_hash != nullptr && name != nullptr &&
                           zorv_hash_lookup(info->notice_hash, name, false, false) != nullptr)) {
    if (!info->callbacks->notice(info, h, inh, file, section, value, flags)) return false;
  }

  if (entry_io != nullptr) *entry_io = h;

  const zorv_link_callbacks *callbacks = info->callbacks;
  zorv_link_hash_table *table = info->hash;
  bool cycle;
  do {
    cycle = false;
    // A symbol assigned by the script in an early pass gives way to inputs.
    zorv_link_hash_type column = h->script_defined ? zorv_link_hash_undefined : h->type;
    link_action action = link_action_table[row][column];
    switch (action) {
    case ACT_NONE:
      break;

    case ACT_UNDEFINED:
      h->type = zorv_link_hash_undefined;
      h->u.undef.owner = file;
      zorv_link_add_to_undefs(table, h);
      break;

    case ACT_UNDEFWEAK:
      h->type = zorv_link_hash_undefweak;
      h->u.undef.owner = file;
      break;

    case ACT_DEFINE_OVER_COMMON:
      ZORV_ASSERT(h->type == zorv_link_hash_common);
      callbacks->multiple_common(info, h, file, zorv_link_hash_defined, 0);
      [[fallthrough]];
    case ACT_DEFINE:
    case ACT_DEFINE_WEAK:
      h->type = action == ACT_DEFINE_WEAK ? zorv_link_hash_defweak : zorv_link_hash_defined;
      h->u.def.section = section;
      h->u.def.value = value;
      h->linker_defined = 0;
      h->script_defined = 0;
      if (collect) collect_constructor(info, h, file, section, value);
      break;

    case ACT_COMMON: {
      if (h->type == zorv_link_hash_new) zorv_link_add_to_undefs(table, h);
      auto *record = static_cast<zorv_link_hash_common_entry *>(
          zorv_hash_allocate(&table->table, sizeof(zorv_link_hash_common_entry)));
      if (record == nullptr) return false;
      asection *common = common_section_for(file, section, true);
      if (common == nullptr) return false;
      record->alignment_power = common_alignment_power(value);
      record->section = common;
      h->type = zorv_link_hash_common;
      h->u.c.p = record;
      h->u.c.size = value;
      h->linker_defined = 0;
      h->script_defined = 0;
      break;
    }

    case ACT_REFERENCE:
      if (h->u.undef.next == nullptr && table->undefs_tail != h) h->u.undef.next = h;
      break;

    case ACT_COMMON_VS_DEFINED:
      callbacks->multiple_common(info, h, file, zorv_link_hash_common, value);
      break;

    case ACT_BIGGER_COMMON:
      ZORV_ASSERT(h->type == zorv_link_hash_common);
      callbacks->multiple_common(info, h, file, zorv_link_hash_common, value);
      if (value > h->u.c.size) {
        asection *common = common_section_for(file, section, false);
        if (common == nullptr) return false;
        h->u.c.size = value;
        h->u.c.p->alignment_power = common_alignment_power(value);
        h->u.c.p->section = common;
      }
      break;

    case ACT_MULTIPLE_DEFINITION:
      callbacks->multiple_definition(info, h, file, section, value);
      break;

    case ACT_MULTIPLE_INDIRECT:
      if (h->u.i.link == inh) break;
      // A definition or an alias replaces a weak definition behind an alias.
      if (h->u.i.link != nullptr && h->u.i.link->type == zorv_link_hash_defweak) {
        h = h->u.i.link;
        cycle = true;
        break;
      }
      callbacks->multiple_definition(info, h, file, section, value);
      break;

    case ACT_INDIRECT_OVER_COMMON:
      ZORV_ASSERT(h->type == zorv_link_hash_common);
      callbacks->multiple_common(info, h, file, zorv_link_hash_indirect, 0);
      [[fallthrough]];
    case ACT_INDIRECT: {
      if (alias_makes_loop(h, inh)) {
        _zorv_error_handler("%pB: indirect symbol `%s' to `%s' is a loop", file, name, string);
        zorv_set_error(zorv_error_invalid_operation);
        return false;
      }
      if (inh->type == zorv_link_hash_new) {
        inh->type = zorv_link_hash_undefined;
        inh->u.undef.owner = file;
        zorv_link_add_to_undefs(table, inh);
      }
      zorv_link_hash_type old_type = h->type;
      h->type = zorv_link_hash_indirect;
      h->u.i.link = inh;
      h->u.i.warning = nullptr;
      if (old_type != zorv_link_hash_new) {
        // Pass the existing reference on to the target.
        row = ROW_UNDEF;
        cycle = true;
      }
      break;
    }

    case ACT_SET:
      callbacks->add_to_set(info, h, ZORV_RELOC_CTOR, file, section, value);
      break;

    case ACT_WARN:
      if ((!info->lto_plugin_active && zorv_link_hash_referenced(table, h)) || h->ref_by_regular ||
          h->ref_by_dynamic) {
        zorv *owner = entry_file(h);
        callbacks->warning_callback(info, string, h->root.string, owner, nullptr, 0);
        if (info->gc_sections)
          callbacks->info_printf("%P: %pB: note: the message above does not take linker garbage "
                                 "collection into account\n",
                                 owner);
        break;
      }
      [[fallthrough]];
    case ACT_MAKE_WARNING:
      return make_warning(info, h, string, copy, entry_io);

    case ACT_WARN_CYCLE:
      // Give a pending warning once, at the first reference.
      if (h->u.i.warning != nullptr && (file == nullptr || (file->flags & FILE_PLUGIN) == 0)) {
        callbacks->warning_callback(info, h->u.i.warning, h->root.string, file, nullptr, 0);
        h->u.i.warning = nullptr;
      }
      [[fallthrough]];
    case ACT_CYCLE:
    case ACT_REFERENCE_CYCLE:
      if (action == ACT_REFERENCE_CYCLE && h->u.undef.next == nullptr && table->undefs_tail != h)
        h->u.undef.next = h;
      if (h->u.i.link == nullptr) {
        ZORV_ASSERT_FAIL();
        break;
      }
      h = h->u.i.link;
      cycle = true;
      break;
    }
  } while (cycle);

  return true;
}
