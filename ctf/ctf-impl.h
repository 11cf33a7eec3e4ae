// The CTF library's records and the functions its modules share.
//
// An open dictionary (`ctf_dict`) reads its types from an image in host
// byte order and version-4 layout (older and foreign images are converted
// when opened), and keeps whatever was added since in dynamic records that
// the writer serialises together with the image's types. Every table is a
// dynamic hash or set over the utility library's open-addressing table.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ctf/ctf-api.h"
#include "ctf/ctf-format.h"

struct hashtab;
struct sha1_context;

// Loads and stores of image fields, which may lie at any alignment.
inline uint32_t ctf_rd32(const void *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint16_t ctf_rd16(const void *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
inline void ctf_wr32(void *p, uint32_t v) {
  __builtin_memcpy(p, &v, 4);
}

// ---------------------------------------------------------------------------
// Lists and iterators (ctf-util)

// An intrusive doubly linked list. As a head: l_prev is the last element and
// l_next the first; as the first member of an element: the neighbours.
struct ctf_list_t {
  ctf_list_t *l_prev;
  ctf_list_t *l_next;
};

template <typename T> T *ctf_list_next(T *elem) {
  return reinterpret_cast<T *>(reinterpret_cast<ctf_list_t *>(elem)->l_next);
}
template <typename T> T *ctf_list_first(const ctf_list_t *head) {
  return reinterpret_cast<T *>(head->l_next);
}

void ctf_list_append(ctf_list_t *lp, void *newp);
void ctf_list_prepend(ctf_list_t *lp, void *newp);
void ctf_list_delete(ctf_list_t *lp, void *existing);
int ctf_list_empty_p(const ctf_list_t *lp);
void ctf_list_splice(ctf_list_t *lp, ctf_list_t *append);

// One (key, value) pair of a sorted hash iteration's snapshot.
struct ctf_next_hkv_t {
  void *hkv_key;
  void *hkv_value;
};

// The state behind every iterator step. ctn_iter_fun names the operation
// that made it, so that passing it to another is refused.
struct ctf_iter_t {
  const void *ctn_iter_fun;
  uint64_t ctn_n;    // a position or count
  uint64_t ctn_size; // a limit
  uint64_t ctn_type; // the type being iterated
  const unsigned char *ctn_tp;
  uint32_t ctn_pos;
  uint64_t ctn_increment; // offset added to nested members
  uint64_t ctn_pending;   // a nested iteration to start on the next call
  ctf_iter_t *ctn_next;
  ctf_iter_t *ctn_next_inner;
  void *ctn_cursor; // a list cursor, or the snapshot of a sorted hash iteration
  const void *ctn_obj; // the dictionary, hash or archive being iterated
};

ctf_next_t *ctf_next_create();

using ctf_sort_f = int (*)(const void *a, const void *b, void *arg);
void ctf_qsort_r(void *base, size_t nmemb, size_t size, ctf_sort_f compar, void *arg);

char *ctf_str_append(char *s, const char *append);
char *ctf_str_append_noerr(char *s, const char *append);
char *ctf_sha1_fini(sha1_context *ctx, char *buf);
void *ctf_set_open_errno(int *errp, int error);

// ---------------------------------------------------------------------------
// Dynamic hashes and sets (ctf-hash)

using ctf_hash_fun = uint32_t (*)(const void *ptr);
using ctf_hash_eq_fun = int (*)(const void *a, const void *b);
using ctf_hash_free_fun = void (*)(void *);
using ctf_hash_iter_f = void (*)(void *key, void *value, void *arg);
using ctf_hash_iter_remove_f = int (*)(void *key, void *value, void *arg);
using ctf_hash_iter_find_f = int (*)(void *key, void *value, void *arg);
using ctf_hash_sort_f = int (*)(const ctf_next_hkv_t *, const ctf_next_hkv_t *, void *arg);

struct ctf_dynhash_t {
  hashtab *htab;
  ctf_hash_free_fun key_free;
  ctf_hash_free_fun value_free;
};
struct ctf_dynset_t; // the table itself

// The key of type mappings: a dictionary and a type index in it.
struct ctf_link_type_key {
  const void *cltk_fp;
  ctf_id_t cltk_idx;
};

uint32_t ctf_hash_string(const void *ptr);
int ctf_hash_eq_string(const void *a, const void *b);
uint32_t ctf_hash_integer(const void *ptr);
int ctf_hash_eq_integer(const void *a, const void *b);
uint32_t ctf_hash_type_key(const void *ptr);
int ctf_hash_eq_type_key(const void *a, const void *b);
uint32_t ctf_hash_type_id_key(const void *ptr);
int ctf_hash_eq_type_id_key(const void *a, const void *b);

ctf_dynhash_t *ctf_dynhash_create(ctf_hash_fun hash, ctf_hash_eq_fun eq, ctf_hash_free_fun key_free,
                                  ctf_hash_free_fun value_free);
ctf_dynhash_t *ctf_dynhash_create_sized(unsigned long nelems, ctf_hash_fun hash,
                                        ctf_hash_eq_fun eq, ctf_hash_free_fun key_free,
                                        ctf_hash_free_fun value_free);
int ctf_dynhash_insert(ctf_dynhash_t *hp, void *key, void *value);
void ctf_dynhash_remove(ctf_dynhash_t *hp, const void *key);
void ctf_dynhash_empty(ctf_dynhash_t *hp);
size_t ctf_dynhash_elements(const ctf_dynhash_t *hp);
void *ctf_dynhash_lookup(const ctf_dynhash_t *hp, const void *key);
int ctf_dynhash_lookup_kv(const ctf_dynhash_t *hp, const void *key, const void **orig_key,
                          void **value);
void ctf_dynhash_iter(ctf_dynhash_t *hp, ctf_hash_iter_f fun, void *arg);
void *ctf_dynhash_iter_find(ctf_dynhash_t *hp, ctf_hash_iter_find_f fun, void *arg);
void ctf_dynhash_iter_remove(ctf_dynhash_t *hp, ctf_hash_iter_remove_f fun, void *arg);
int ctf_dynhash_next(ctf_dynhash_t *h, ctf_next_t **it, void **key, void **value);
int ctf_dynhash_next_sorted(ctf_dynhash_t *h, ctf_next_t **it, void **key, void **value,
                            ctf_hash_sort_f sort_fun, void *sort_arg);
int ctf_dynhash_sort_by_name(const ctf_next_hkv_t *one, const ctf_next_hkv_t *two, void *unused);
void ctf_dynhash_destroy(ctf_dynhash_t *hp);
int ctf_dynhash_insert_type(ctf_dict *fp, ctf_dynhash_t *hp, uint32_t type, uint32_t name);
ctf_id_t ctf_dynhash_lookup_type(ctf_dynhash_t *hp, const char *key);

ctf_dynset_t *ctf_dynset_create(ctf_hash_fun hash, ctf_hash_eq_fun eq, ctf_hash_free_fun key_free);
int ctf_dynset_insert(ctf_dynset_t *hp, void *key);
void ctf_dynset_remove(ctf_dynset_t *hp, const void *key);
size_t ctf_dynset_elements(ctf_dynset_t *hp);
void ctf_dynset_destroy(ctf_dynset_t *hp);
void *ctf_dynset_lookup(ctf_dynset_t *hp, const void *key);
int ctf_dynset_exists(ctf_dynset_t *hp, const void *key, const void **orig_key);
void *ctf_dynset_lookup_any(ctf_dynset_t *hp);
int ctf_dynset_next(ctf_dynset_t *hp, ctf_next_t **it, void **key);

// ---------------------------------------------------------------------------
// Strings (ctf-string)

struct ctf_strs_t {
  const char *cts_strs;
  size_t cts_len;
};

struct ctf_strs_writable_t {
  char *cts_strs;
  size_t cts_len;
};

struct ctf_str_atom_ref {
  ctf_list_t caf_list;
  uint32_t *caf_ref;
};

struct ctf_str_atom_ref_movable {
  ctf_list_t caf_list;
  uint32_t *caf_ref;
  ctf_dynhash_t *caf_movable_refs;
};

inline constexpr int CTF_STR_ATOM_FREEABLE = 1;

struct ctf_str_atom {
  char *csa_str;
  ctf_list_t csa_refs;
  ctf_list_t csa_movable_refs;
  uint32_t csa_offset;
  uint32_t csa_external_offset;
  uint64_t csa_snapshot_id;
  int csa_flags;
};

const char *ctf_strraw_explicit(ctf_dict *fp, uint32_t name, ctf_strs_t *strtab);
const char *ctf_strraw(ctf_dict *fp, uint32_t name);
const char *ctf_strptr(ctf_dict *fp, uint32_t name);
const char *ctf_strptr_validate(ctf_dict *fp, uint32_t name);
int ctf_str_create_atoms(ctf_dict *fp);
void ctf_str_free_atoms(ctf_dict *fp);
uint32_t ctf_str_add(ctf_dict *fp, const char *str);
uint32_t ctf_str_add_ref(ctf_dict *fp, const char *str, uint32_t *ref);
uint32_t ctf_str_add_movable_ref(ctf_dict *fp, const char *str, uint32_t *ref);
int ctf_str_add_external(ctf_dict *fp, const char *str, uint32_t offset);
int ctf_str_move_refs(ctf_dict *fp, void *src, size_t len, void *dest);
void ctf_str_remove_ref(ctf_dict *fp, const char *str, uint32_t *ref);
void ctf_str_rollback(ctf_dict *fp, ctf_snapshot_id_t id);
const ctf_strs_writable_t *ctf_str_write_strtab(ctf_dict *fp);
// The interned copy of a string (made when new), or null without memory.
const char *ctf_str_intern(ctf_dict *fp, const char *str);

// ---------------------------------------------------------------------------
// Dictionaries (ctf-open)

// How one format version's type records are decoded.
struct ctf_version_ops {
  uint32_t (*info_kind)(uint32_t info);
  uint32_t (*info_root)(uint32_t info);
  uint32_t (*info_vlen)(uint32_t info);
  // Size and fixed-part length of the record at `tp`, which has at least
  // the short fixed part's bytes; the large form's bytes are the caller's
  // to check.
  void (*type_size)(const ctf_dict *fp, const unsigned char *tp, uint64_t *sizep,
                    size_t *incrementp);
  // Bytes of variable-length data, or -1 (error 1007) for a bad kind.
  ssize_t (*vlen_bytes)(ctf_dict *fp, unsigned long kind, uint64_t size, size_t vlen);
};
extern const ctf_version_ops ctf_version_ops_table[5];

struct ctf_model_t {
  const char *ctd_name;
  int ctd_code;
  size_t ctd_pointer;
  size_t ctd_char;
  size_t ctd_short;
  size_t ctd_int;
  size_t ctd_long;
};
extern const ctf_model_t ctf_models[2];

struct ctf_lookup_t {
  const char *ctl_prefix;
  size_t ctl_len;
  ctf_dynhash_t *ctl_hash;
};

// A type added to a dictionary: the record in its large form and the
// version-4 variable-length data (struct and union members always as
// ctf_lmember_t).
struct ctf_dyn_type_t {
  ctf_list_t dtd_list;
  uint32_t dtd_type;
  ctf_type_t dtd_data;
  size_t dtd_vlen_alloc;
  unsigned char *dtd_vlen;
};

struct ctf_dyn_var_t {
  ctf_list_t dvd_list;
  char *dvd_name;
  ctf_id_t dvd_type;
  unsigned long dvd_snapshots;
};

// A message queued for the caller.
struct ctf_err_warning_t {
  ctf_list_t cew_list;
  int cew_is_warning;
  char *cew_text;
};

// ctf_flags
inline constexpr uint32_t LCTF_CHILD = 0x1;
inline constexpr uint32_t LCTF_LINKING = 0x2;
inline constexpr uint32_t LCTF_STRICT_NO_DUP_ENUMERATORS = 0x4;

struct ctf_dict {
  // Image and format.
  const ctf_version_ops *ctf_ops;
  ctf_header_t *ctf_header;
  unsigned char ctf_open_flags;
  ctf_sect_t ctf_data_sect;
  ctf_sect_t ctf_ext_symtab;
  ctf_sect_t ctf_ext_strtab;
  int ctf_symtab_little_endian;
  const unsigned char *ctf_image;
  unsigned char *ctf_owned_image;
  const unsigned char *ctf_buf; // the body
  size_t ctf_body_size;
  void *ctf_mapped_data;
  size_t ctf_mapped_size;
  int ctf_format_version;
  const ctf_model_t *ctf_data_model;
  // Strings.
  ctf_strs_t ctf_strtabs[2];
  ctf_dynhash_t *ctf_provisional_strings;
  ctf_dynhash_t *ctf_str_atoms;
  ctf_dynhash_t *ctf_str_movable_refs;
  uint32_t ctf_str_prov_offset;
  ctf_strs_writable_t ctf_last_strtab;
  ctf_dynhash_t *ctf_ext_string_hash;
  // Types.
  unsigned long ctf_typemax;
  unsigned long ctf_static_types;
  uint32_t *ctf_type_offsets;
  uint32_t *ctf_pointer_to;
  size_t ctf_pointer_to_len;
  uint32_t *ctf_parent_pointer_to;
  size_t ctf_parent_pointer_to_len;
  size_t ctf_parent_pointer_to_typemax;
  ctf_dynhash_t *ctf_struct_names;
  ctf_dynhash_t *ctf_union_names;
  ctf_dynhash_t *ctf_enum_names;
  ctf_dynhash_t *ctf_ident_names;
  ctf_lookup_t ctf_name_prefixes[5];
  ctf_dynset_t *ctf_conflicting_enums;
  ctf_dynhash_t *ctf_dyn_type_hash; // type ID -> ctf_dyn_type_t
  ctf_list_t ctf_dyn_types;
  ctf_dynhash_t *ctf_dyn_var_hash; // name -> ctf_dyn_var_t
  ctf_list_t ctf_dyn_vars;
  unsigned long ctf_committed_max;
  unsigned long ctf_snapshot_count;
  unsigned long ctf_last_update_snapshot;
  const ctf_variable_t *ctf_static_vars;
  unsigned long ctf_static_nvars;
  char *ctf_lookup_scratch;
  size_t ctf_lookup_scratch_len;
  // Symbols.
  uint32_t *ctf_symtab_map; // symbol index -> offset of its type word, or -1
  unsigned long ctf_symtab_map_len;
  const uint32_t *ctf_objt_index_names;
  const uint32_t *ctf_func_index_names;
  uint32_t *ctf_objt_index_map;
  uint32_t *ctf_func_index_map;
  ctf_dynhash_t *ctf_objt_symhash;
  ctf_dynhash_t *ctf_func_symhash;
  size_t ctf_symhash_scanned;
  ctf_dynhash_t *ctf_objt_types; // name -> type of added data objects
  ctf_dynhash_t *ctf_func_types; // name -> type of added functions
  ctf_dynhash_t *ctf_linker_syms; // name -> ctf_link_sym_t
  ctf_link_sym_t **ctf_linker_sym_index;
  uint32_t ctf_dynsymmax;
  ctf_list_t ctf_pending_syms; // ctf_link_sym_item records
  // Relations and state.
  ctf_dict *ctf_parent_dict;
  int ctf_parent_unreferenced;
  const char *ctf_parent_label;
  const char *ctf_parent_name;
  char *ctf_owned_parent_name;
  uint32_t ctf_parent_max;
  const char *ctf_cu_name;
  char *ctf_owned_cu_name;
  uint32_t ctf_refcount;
  uint32_t ctf_flags;
  int ctf_errcode;
  ctf_archive_t *ctf_archive_owner;
  ctf_list_t ctf_messages;
  void *ctf_specific;
  // Type copying.
  ctf_dynhash_t *ctf_type_mapping;
  ctf_dynhash_t *ctf_add_processing;
  // Linking and deduplication; filled by the linker.
  uint32_t ctf_link_flags;
  ctf_dynhash_t *ctf_link_inputs;
  ctf_dynhash_t *ctf_link_outputs;
  ctf_dynhash_t *ctf_link_in_cu_mapping;
  ctf_dynhash_t *ctf_link_out_cu_mapping;
  ctf_dict *ctf_link_in_out;
  char *(*ctf_link_memb_name_changer)(ctf_dict *, const char *, void *);
  void *ctf_link_memb_name_changer_arg;
  int (*ctf_link_variable_filter)(ctf_dict *, const char *, ctf_id_t, void *);
  void *ctf_link_variable_filter_arg;
  ctf_dynset_t *ctf_dedup_atoms_alloc;
  ctf_dynset_t *ctf_dedup_atoms;
  void *ctf_dedup_state;
  // Frees ctf_dedup_state and the linker's per-dictionary state at close.
  void (*ctf_link_state_free)(ctf_dict *);
};

// The record accessors through the version's operations.
inline uint32_t LCTF_INFO_KIND(const ctf_dict *fp, uint32_t info) {
  return fp->ctf_ops->info_kind(info);
}
inline uint32_t LCTF_INFO_ISROOT(const ctf_dict *fp, uint32_t info) {
  return fp->ctf_ops->info_root(info);
}
inline uint32_t LCTF_INFO_VLEN(const ctf_dict *fp, uint32_t info) {
  return fp->ctf_ops->info_vlen(info);
}
inline bool LCTF_TYPE_ISPARENT(const ctf_dict *fp, ctf_id_t id) {
  return (fp->ctf_flags & LCTF_CHILD) == 0 || id <= fp->ctf_parent_max;
}
inline bool LCTF_TYPE_ISCHILD(const ctf_dict *fp, ctf_id_t id) {
  return (fp->ctf_flags & LCTF_CHILD) != 0 && id > fp->ctf_parent_max;
}
inline unsigned long LCTF_TYPE_TO_INDEX(const ctf_dict *fp, ctf_id_t id) {
  return id & fp->ctf_parent_max;
}
inline ctf_id_t LCTF_INDEX_TO_TYPE(const ctf_dict *fp, unsigned long index, bool child) {
  return child ? ((fp->ctf_parent_max + 1ul) | index) : index;
}

// A type record as read: the fixed part in its large form.
struct ctf_type_view {
  uint32_t ctt_name;
  uint32_t ctt_info;
  uint32_t ctt_size; // or ctt_type
  uint64_t size;     // the full size
  const unsigned char *vlen;  // variable-length data
  size_t vbytes;              // its length
  bool dynamic;               // an added type: members are ctf_lmember_t
};

ctf_dict *ctf_get_dict(ctf_dict *fp, ctf_id_t type);
void ctf_set_base(ctf_dict *fp, const ctf_header_t *hp, const unsigned char *base);
int ctf_set_errno(ctf_dict *fp, int err);
ctf_id_t ctf_set_typed_errno(ctf_dict *fp, int err);
int init_symtab(ctf_dict *fp, const ctf_header_t *hp, const ctf_sect_t *sp);
void ctf_elf32_to_link_sym(ctf_dict *fp, ctf_link_sym_t *dst, const void *src, uint32_t symidx);
void ctf_elf64_to_link_sym(ctf_dict *fp, ctf_link_sym_t *dst, const void *src, uint32_t symidx);
int ctf_symtab_skippable(const ctf_link_sym_t *sym);
void ctf_set_ctl_hashes(ctf_dict *fp);
ctf_dynhash_t *ctf_name_table(ctf_dict *fp, int kind);

// Byte order and versions (ctf-open).
void ctf_widen_header(unsigned char *hdr);
void ctf_flip_header(ctf_header_t *cth);
int ctf_flip_sections(ctf_dict *fp, const ctf_header_t *cth, unsigned char *buf, int to_foreign);

// Type records (ctf-types, ctf-lookup).
const unsigned char *ctf_lookup_by_id(ctf_dict **fpp, ctf_id_t type);
// The record of `type` in its dictionary (switched to through *fpp).
int ctf_type_view_get(ctf_dict **fpp, ctf_id_t type, ctf_type_view *tv);
ctf_dyn_type_t *ctf_dyn_type_lookup(ctf_dict *fp, ctf_id_t id);
ctf_dyn_type_t *ctf_dynamic_type(ctf_dict *fp, ctf_id_t id);
ctf_dyn_var_t *ctf_dyn_var_lookup(ctf_dict *fp, const char *name);
void ctf_dyn_type_delete(ctf_dict *fp, ctf_dyn_type_t *dtd);
void ctf_dyn_var_delete(ctf_dict *fp, ctf_dyn_var_t *dvd);
int ctf_dyn_var_insert(ctf_dict *fp, ctf_dyn_var_t *dvd);
int ctf_struct_member(ctf_dict *fp, ctf_lmember_t *dst, const ctf_type_view *tv, size_t n);
ctf_id_t ctf_lookup_variable_here(ctf_dict *fp, const char *name);
ctf_id_t ctf_lookup_by_sym_or_name(ctf_dict *fp, unsigned long symidx, const char *symname,
                                   int try_parent, int is_function);
unsigned long ctf_lookup_symbol_idx(ctf_dict *fp, const char *symname, int try_parent,
                                    int is_function);
const char *ctf_lookup_symbol_name(ctf_dict *fp, unsigned long symidx);
ctf_id_t ctf_add_variable_forced(ctf_dict *fp, const char *name, ctf_id_t ref);
int ctf_add_funcobjt_sym_forced(ctf_dict *fp, int is_function, const char *name, ctf_id_t id);
ctf_id_t ctf_add_reftype(ctf_dict *fp, uint32_t flag, ctf_id_t ref, uint32_t kind);
ctf_id_t ctf_add_encoded(ctf_dict *fp, uint32_t flag, const char *name, const ctf_encoding_t *ep,
                         uint32_t kind);
ctf_id_t ctf_add_type_toplevel(ctf_dict *dst_fp, ctf_dict *src_fp, ctf_id_t src_type);
void ctf_add_type_mapping(ctf_dict *src_fp, ctf_id_t src_type, ctf_dict *dst_fp,
                          ctf_id_t dst_type);
ctf_id_t ctf_type_mapping(ctf_dict *src_fp, ctf_id_t src_type, ctf_dict **dst_fp);

// Walk guard: resolution, sizing, member walks, visits, the declaration
// printer and the copier share one depth limit, one budget of steps and one
// budget of stack, so cyclic or pathological records give 1007 instead of
// unbounded recursion. An acyclic walk meets each type at most once on its
// way down, so the depth allowed is the number of types of the dictionaries
// it walks (`fp`, and `other` for walks over two), with their parents.
struct ctf_walk_guard {
  ctf_dict *fp;
  bool ok;
  ctf_walk_guard(ctf_dict *fp, ctf_id_t type, const ctf_dict *other = nullptr);
  ~ctf_walk_guard();
  ctf_walk_guard(const ctf_walk_guard &) = delete;
  ctf_walk_guard &operator=(const ctf_walk_guard &) = delete;
};
// The stack a recursive walk may use. An acyclic but very deep chain of
// types in a large hostile dictionary must fail rather than overflow the
// stack; real C nests far less (a level costs well under a kilobyte).
inline constexpr uintptr_t ctf_walk_stack_budget = uintptr_t{2} << 20;
inline constexpr uint64_t ctf_walk_step_limit = uint64_t{1} << 22;
// The number of types a walk in `fp` can meet: its own and its parent's.
unsigned long ctf_types_bound(const ctf_dict *fp);

// The 52-byte image a new dictionary starts from.
const unsigned char *ctf_empty_image(size_t *size);

// Serialisation (ctf-serialize).
unsigned char *ctf_serialize(ctf_dict *fp, size_t *bufsiz);

// Archives (ctf-archive).
ctf_archive_t *ctf_new_archive_internal(int is_archive, int unmap_on_close, ctf_archive *arc,
                                        ctf_dict *fp, const ctf_sect_t *symsect,
                                        const ctf_sect_t *strsect, int *errp);
void ctf_arc_close_internal(ctf_archive_t *arc);
const ctf_preamble_t *ctf_arc_bufpreamble(const ctf_sect_t *ctfsect);
// An archive file mapped from a descriptor the caller keeps (as ctf_arc_open
// maps one by name).
ctf_archive *ctf_arc_map_fd(int fd, const char *filename, int *errp);
// Hands the handle buffers to free when it closes (null ones leave the
// previous setting).
void ctf_arc_set_owned_sections(ctf_archive_t *arc, void *ctf_data, void *sym_data,
                                void *str_data);
void ctf_arc_set_close_callback(ctf_archive_t *arc, void (*fn)(ctf_archive_t *, void *),
                                void *arg);

// Errors, messages, debugging (ctf-error).
void ctf_queue_message(ctf_dict *fp, int is_warning, int err, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void ctf_err_warn(ctf_dict *fp, int is_warning, int err, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void ctf_queue_move_to_global(ctf_dict *fp);
void ctf_assert_failed(ctf_dict *fp, const char *file, size_t line, const char *exprstr);
#define ctf_assert(fp, expr)                                                                       \
  ((expr) ? true : (ctf_assert_failed((fp), __FILE__, (size_t)__LINE__, #expr), false))
void ctf_debug_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ctf_debug_init();
extern int ctf_debug_enabled;
extern int ctf_library_version;
void *ctf_mmap(size_t length, size_t offset, int fd);
void ctf_munmap(void *buf, size_t length);
ssize_t ctf_pread(int fd, void *buf, ssize_t count, off_t offset);
void ctf_free_err_warnings(ctf_list_t *list);
