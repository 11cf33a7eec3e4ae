// The CTF library's public interface.
//
// CTF (Compact Type Format) carries the C types of a program in a small
// ".ctf" section. The library opens such sections (and files and archives
// of them) into dictionaries, answers questions about their types, variables
// and symbols, lets new types be added, and writes dictionaries back out.
// During a link the front end opens every input's CTF, adds it to one
// output dictionary, links the types after sections are mapped, lets the
// dictionary share the output's ELF string table and learn the output's
// symbol numbering, and writes the result into the output's ".ctf" section.
//
// Everything returns an error value (-1, CTF_ERR, a negative code, NULL)
// and keeps the reason as an error code in the dictionary or an out
// pointer: the system's errno values or the library's own codes 1000-1059.
// Messages are queued for the caller to drain and print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "objfile/core/zorv.h"

struct ctf_dict;      // a CTF dictionary
struct ctf_archive_t; // the CTF of one file: one dictionary or an archive of them
struct ctf_archive;   // a mapped archive file
struct ctf_iter_t;    // the state of an iteration, owned by the caller between calls
using ctf_next_t = ctf_iter_t;
using ctf_dict_t = ctf_dict;

// A type ID; CTF_ERR is the failure value of functions returning one.
using ctf_id_t = unsigned long;
inline constexpr ctf_id_t CTF_ERR = static_cast<ctf_id_t>(-1);

// The library's error codes.
enum : int {
  ECTF_FMT = 1000,
  ECTF_ZORVERR,
  ECTF_CTFVERS,
  ECTF_ZORV_AMBIGUOUS,
  ECTF_SYMTAB,
  ECTF_SYMBAD,
  ECTF_STRBAD,
  ECTF_CORRUPT,
  ECTF_NOCTFDATA,
  ECTF_NOCTFBUF,
  ECTF_NOSYMTAB, // 1010
  ECTF_NOPARENT,
  ECTF_DMODEL,
  ECTF_LINKADDEDLATE,
  ECTF_ZALLOC,
  ECTF_DECOMPRESS,
  ECTF_STRTAB,
  ECTF_BADNAME,
  ECTF_BADID,
  ECTF_NOTSOU,
  ECTF_NOTENUM, // 1020
  ECTF_NOTSUE,
  ECTF_NOTINTFP,
  ECTF_NOTARRAY,
  ECTF_NOTREF,
  ECTF_NAMELEN,
  ECTF_NOTYPE,
  ECTF_SYNTAX,
  ECTF_NOTFUNC,
  ECTF_NOFUNCDAT,
  ECTF_NOTDATA, // 1030
  ECTF_NOTYPEDAT,
  ECTF_NOLABEL,
  ECTF_NOLABELDATA,
  ECTF_NOTSUP,
  ECTF_NOENUMNAM,
  ECTF_NOMEMBNAM,
  ECTF_RDONLY,
  ECTF_DTFULL,
  ECTF_FULL,
  ECTF_DUPLICATE, // 1040
  ECTF_CONFLICT,
  ECTF_OVERROLLBACK,
  ECTF_COMPRESS,
  ECTF_ARCREATE,
  ECTF_ARNNAME,
  ECTF_SLICEOVERFLOW,
  ECTF_DUMPSECTUNKNOWN,
  ECTF_DUMPSECTCHANGED,
  ECTF_NOTYET,
  ECTF_INTERNAL, // 1050
  ECTF_NONREPRESENTABLE,
  ECTF_NEXT_END,
  ECTF_NEXT_WRONGFUN,
  ECTF_NEXT_WRONGFP,
  ECTF_FLAGS,
  ECTF_NEEDSZORV,
  ECTF_INCOMPLETE,
  ECTF_NONAME,
  ECTF_BADFLAG, // 1059
};
inline constexpr int ECTF_BASE = 1000;
inline constexpr int ECTF_NERR = 60;

// Names the link editor already used for three of them.
inline constexpr int ctf_err_no_ctf_data = ECTF_NOCTFDATA;
inline constexpr int ctf_err_internal = ECTF_INTERNAL;
inline constexpr int ctf_err_end_of_iteration = ECTF_NEXT_END;

// ctf_link flags.
inline constexpr int ctf_link_share_duplicated = 1;
inline constexpr int ctf_link_empty_cu_mappings = 4;
inline constexpr int ctf_link_omit_variables = 8;
inline constexpr int ctf_link_relocatable = 16;

// Data models.
inline constexpr int CTF_MODEL_ILP32 = 1;
inline constexpr int CTF_MODEL_LP64 = 2;

// ctf_dict_set_flag flags.
inline constexpr int CTF_STRICT_NO_DUP_ENUMERATORS = 1;

// ctf_member_next flags.
inline constexpr int CTF_MN_RECURSE = 1;

// ctf_add_* root flags.
inline constexpr unsigned CTF_ADD_NONROOT = 0;
inline constexpr unsigned CTF_ADD_ROOT = 1;

// ctf_func_type_info flags.
inline constexpr uint32_t CTF_FUNC_VARARG = 1;

// A raw section handed to the opener.
struct ctf_sect_t {
  const char *cts_name;
  const void *cts_data;
  size_t cts_size;
  size_t cts_entsize;
};
using ctf_section_t = ctf_sect_t;

struct ctf_encoding_t {
  uint32_t cte_format;
  uint32_t cte_offset;
  uint32_t cte_bits;
};

struct ctf_arinfo_t {
  ctf_id_t ctr_contents;
  ctf_id_t ctr_index;
  uint32_t ctr_nelems;
};

struct ctf_funcinfo_t {
  ctf_id_t ctc_return;
  uint32_t ctc_argc;
  uint32_t ctc_flags;
};

struct ctf_membinfo_t {
  ctf_id_t ctm_type;
  unsigned long ctm_offset;
};

struct ctf_snapshot_id_t {
  unsigned long dtd_id;
  unsigned long snapshot_id;
};

// A symbol of the output as the link editor reports it to the CTF linker.
struct ctf_link_sym_t {
  const char *st_name; // NULL while the name is given by st_nameidx
  uint32_t st_nameidx; // offset of the name in the output's string table
  int st_nameidx_set;  // the name is still st_nameidx
  uint32_t st_symidx;  // the symbol's number in the output symbol table
  uint32_t st_shndx;   // its section index
  uint32_t st_type;    // ELF symbol type (the low four bits of st_info)
  uint32_t st_value;   // the low 32 bits of its value
};

// Hands out the strings of the output's string table one by one with their
// final offsets; NULL at the end.
using ctf_link_strtab_string_f = const char *(*)(uint32_t *offset, void *arg);

// Callback types of the iterate-with-callback forms.
using ctf_visit_f = int (*)(const char *name, ctf_id_t type, unsigned long offset, int depth,
                            void *arg);
using ctf_member_f = int (*)(const char *name, ctf_id_t membtype, unsigned long offset, void *arg);
using ctf_enum_f = int (*)(const char *name, int value, void *arg);
using ctf_variable_f = int (*)(const char *name, ctf_id_t type, void *arg);
using ctf_type_f = int (*)(ctf_id_t type, void *arg);
using ctf_type_all_f = int (*)(ctf_id_t type, int flag, void *arg);
using ctf_archive_member_f = int (*)(ctf_dict *fp, const char *name, void *arg);
using ctf_archive_raw_member_f = int (*)(const char *name, const void *content, size_t len,
                                         void *arg);

// ---------------------------------------------------------------------------
// Opening and closing

ctf_dict *ctf_bufopen(const ctf_sect_t *ctfsect, const ctf_sect_t *symsect,
                      const ctf_sect_t *strsect, int *errp);
ctf_dict *ctf_simple_open(const char *ctfsect, size_t ctfsect_size, const char *symsect,
                          size_t symsect_size, size_t symsect_entsize, const char *strsect,
                          size_t strsect_size, int *errp);
ctf_dict *ctf_open_from_buffers(const void *ctf_data, size_t ctf_size, const void *sym_data,
                                size_t sym_size, size_t sym_entsize, const void *str_data,
                                size_t str_size, int *errp);
// The writable dictionary; closing drops one reference.
ctf_dict *ctf_dict_create(int *errp);
ctf_dict *ctf_create(int *errp);
void ctf_dict_close(ctf_dict *fp);
void ctf_dict_close_compat(ctf_dict *fp);
void ctf_file_close(ctf_dict *fp);
void ctf_dict_ref(ctf_dict *fp);
int ctf_parent_attach(ctf_dict *fp, ctf_dict *pfp);
int ctf_parent_attach_unref(ctf_dict *fp, ctf_dict *pfp);
int ctf_import(ctf_dict *fp, ctf_dict *pfp);
ctf_dict *ctf_parent_of(ctf_dict *fp);
ctf_dict *ctf_parent_of_compat(ctf_dict *fp);
ctf_dict *ctf_parent_dict(ctf_dict *fp);
const char *ctf_parent_name_get(ctf_dict *fp);
int ctf_parent_name_set(ctf_dict *fp, const char *name);
const char *ctf_cu_name_get(ctf_dict *fp);
int ctf_cu_name_set(ctf_dict *fp, const char *name);
int ctf_model_get(ctf_dict *fp);
int ctf_model_set(ctf_dict *fp, int model);
void ctf_symsect_endianness(ctf_dict *fp, int little_endian);
ctf_archive_t *ctf_dict_archive(ctf_dict *fp);
ctf_sect_t ctf_dict_data_section(ctf_dict *fp);
ctf_sect_t ctf_dict_symtab_section(ctf_dict *fp);
ctf_sect_t ctf_dict_strtab_section(ctf_dict *fp);
void ctf_specific_set(ctf_dict *fp, void *data);
void *ctf_specific_get(ctf_dict *fp);
// The version the dictionary was opened as (2 after a version-1 upgrade).
int ctf_dict_version(ctf_dict *fp);

// Opening from object files, files and archives.
ctf_archive_t *ctf_zorvopen(zorv *zfile, int *errp);
ctf_archive_t *ctf_zorvopen_ctfsect(zorv *zfile, const ctf_sect_t *ctfsect, int *errp);
ctf_archive_t *ctf_fdopen(int fd, const char *filename, const char *target, int *errp);
ctf_archive_t *ctf_open_with_target(const char *filename, const char *target, int *errp);
ctf_archive_t *ctf_open(const char *filename, int *errp);

// ---------------------------------------------------------------------------
// Archives

int ctf_arc_write_fd(int fd, ctf_dict **fp, size_t nfp, const char **names, size_t threshold);
int ctf_arc_write(const char *file, ctf_dict **fp, size_t nfp, const char **names,
                  size_t threshold);
ctf_archive_t *ctf_arc_bufopen(const ctf_sect_t *ctfsect, const ctf_sect_t *symsect,
                               const ctf_sect_t *strsect, int *errp);
// Maps an archive file; ctf_arc_unmap releases the mapping. (ctf_open makes
// a handle of any file, archives included.)
ctf_archive *ctf_arc_open(const char *filename, int *errp);
void ctf_arc_unmap(ctf_archive *arc);
void ctf_arc_close(ctf_archive_t *arc);
ctf_dict *ctf_dict_open(const ctf_archive_t *arc, const char *name, int *errp);
ctf_dict *ctf_dict_open_named(const ctf_archive_t *arc, const char *name, int *errp);
ctf_dict *ctf_dict_open_with_sections(const ctf_archive_t *arc, const ctf_sect_t *symsect,
                                      const ctf_sect_t *strsect, const char *name, int *errp);
ctf_dict *ctf_dict_open_cached(ctf_archive_t *arc, const char *name, int *errp);
size_t ctf_archive_count(const ctf_archive_t *arc);
ctf_dict *ctf_archive_next(const ctf_archive_t *arc, ctf_next_t **it, const char **name,
                           int skip_parent, int *errp);
int ctf_archive_iter(const ctf_archive_t *arc, ctf_archive_member_f func, void *data);
int ctf_archive_raw_iter(const ctf_archive_t *arc, ctf_archive_raw_member_f func, void *data);
ctf_dict *ctf_arc_lookup_symbol(ctf_archive_t *arc, unsigned long symidx, ctf_id_t *typep,
                                int *errp);
ctf_dict *ctf_arc_lookup_symbol_name(ctf_archive_t *arc, const char *symname, ctf_id_t *typep,
                                     int *errp);
// The next typed symbol of any member: its type, its name and the member
// (which the iterator keeps open), CTF_ERR at the end (error 1052).
ctf_id_t ctf_arc_symbol_next(ctf_archive_t *arc, ctf_next_t **it, const char **name,
                             ctf_id_t *typep, ctf_dict **fpp, int *errp);
void ctf_arc_flush_caches(ctf_archive_t *arc);
void ctf_arc_symsect_endianness(ctf_archive_t *arc, int little_endian);

// ---------------------------------------------------------------------------
// Writing

unsigned char *ctf_write_mem(ctf_dict *fp, size_t *size, size_t threshold);
int ctf_compress_write(ctf_dict *fp, int fd, size_t threshold);
int ctf_compress_write_always(ctf_dict *fp, int fd);
int ctf_write_uncompressed(ctf_dict *fp, int fd);
int ctf_gzwrite(ctf_dict *fp, void *gzfile);

// ---------------------------------------------------------------------------
// Types

ctf_id_t ctf_type_resolve(ctf_dict *fp, ctf_id_t type);
ctf_id_t ctf_type_resolve_unsliced(ctf_dict *fp, ctf_id_t type);
int ctf_type_kind(ctf_dict *fp, ctf_id_t type);
int ctf_type_kind_unsliced(ctf_dict *fp, ctf_id_t type);
int ctf_type_kind_forwarded(ctf_dict *fp, ctf_id_t type);
ctf_id_t ctf_type_reference(ctf_dict *fp, ctf_id_t type);
ctf_id_t ctf_type_pointer(ctf_dict *fp, ctf_id_t type);
ssize_t ctf_type_size(ctf_dict *fp, ctf_id_t type);
ssize_t ctf_type_align(ctf_dict *fp, ctf_id_t type);
int ctf_type_encoding(ctf_dict *fp, ctf_id_t type, ctf_encoding_t *ep);
int ctf_array_info(ctf_dict *fp, ctf_id_t type, ctf_arinfo_t *arp);
int ctf_func_type_info(ctf_dict *fp, ctf_id_t type, ctf_funcinfo_t *fip);
int ctf_func_type_args(ctf_dict *fp, ctf_id_t type, uint32_t argc, ctf_id_t *argv);
const char *ctf_type_name_raw(ctf_dict *fp, ctf_id_t type);
char *ctf_type_aname_raw(ctf_dict *fp, ctf_id_t type);
char *ctf_type_aname(ctf_dict *fp, ctf_id_t type);
ssize_t ctf_type_lname(ctf_dict *fp, ctf_id_t type, char *buf, size_t len);
char *ctf_type_name(ctf_dict *fp, ctf_id_t type, char *buf, size_t len);
int ctf_type_cmp(ctf_dict *lfp, ctf_id_t ltype, ctf_dict *rfp, ctf_id_t rtype);
int ctf_type_compat(ctf_dict *lfp, ctf_id_t ltype, ctf_dict *rfp, ctf_id_t rtype);
int ctf_type_isparent(ctf_dict *fp, ctf_id_t id);
int ctf_type_ischild(ctf_dict *fp, ctf_id_t id);
int ctf_member_count(ctf_dict *fp, ctf_id_t type);
int ctf_member_info(ctf_dict *fp, ctf_id_t type, const char *name, ctf_membinfo_t *mip);
ssize_t ctf_member_next(ctf_dict *fp, ctf_id_t type, ctf_next_t **it, const char **name,
                        ctf_id_t *membtype, int flags);
int ctf_member_iter(ctf_dict *fp, ctf_id_t type, ctf_member_f func, void *arg);
const char *ctf_enum_next(ctf_dict *fp, ctf_id_t type, ctf_next_t **it, int *val);
int ctf_enum_iter(ctf_dict *fp, ctf_id_t type, ctf_enum_f func, void *arg);
const char *ctf_enum_name(ctf_dict *fp, ctf_id_t type, int value);
int ctf_enum_value(ctf_dict *fp, ctf_id_t type, const char *name, int *valp);
ctf_id_t ctf_type_next(ctf_dict *fp, ctf_next_t **it, int *flag, int want_hidden);
int ctf_type_iter(ctf_dict *fp, ctf_type_f func, void *arg);
int ctf_type_iter_all(ctf_dict *fp, ctf_type_all_f func, void *arg);
ctf_id_t ctf_variable_next(ctf_dict *fp, ctf_next_t **it, const char **name);
int ctf_variable_iter(ctf_dict *fp, ctf_variable_f func, void *arg);
int ctf_type_visit(ctf_dict *fp, ctf_id_t type, ctf_visit_f func, void *arg);
ctf_id_t ctf_lookup_by_rawname(ctf_dict *fp, int kind, const char *name);

// ---------------------------------------------------------------------------
// Lookups

ctf_id_t ctf_lookup_by_name(ctf_dict *fp, const char *name);
ctf_id_t ctf_lookup_variable(ctf_dict *fp, const char *name);
ctf_id_t ctf_lookup_enumerator(ctf_dict *fp, const char *name, int64_t *enum_value);
ctf_id_t ctf_lookup_enumerator_next(ctf_dict *fp, const char *name, ctf_next_t **it,
                                    int64_t *val);
ctf_id_t ctf_lookup_by_symbol(ctf_dict *fp, unsigned long symidx);
ctf_id_t ctf_lookup_by_symbol_name(ctf_dict *fp, const char *symname);
int ctf_func_info(ctf_dict *fp, unsigned long symidx, ctf_funcinfo_t *fip);
int ctf_func_args(ctf_dict *fp, unsigned long symidx, uint32_t argc, ctf_id_t *argv);
ctf_id_t ctf_symbol_next(ctf_dict *fp, ctf_next_t **it, const char **name, int functions);

// ---------------------------------------------------------------------------
// Creation

ctf_id_t ctf_add_integer(ctf_dict *fp, uint32_t flag, const char *name, const ctf_encoding_t *ep);
ctf_id_t ctf_add_float(ctf_dict *fp, uint32_t flag, const char *name, const ctf_encoding_t *ep);
ctf_id_t ctf_add_pointer(ctf_dict *fp, uint32_t flag, ctf_id_t ref);
ctf_id_t ctf_add_volatile(ctf_dict *fp, uint32_t flag, ctf_id_t ref);
ctf_id_t ctf_add_const(ctf_dict *fp, uint32_t flag, ctf_id_t ref);
ctf_id_t ctf_add_restrict(ctf_dict *fp, uint32_t flag, ctf_id_t ref);
ctf_id_t ctf_add_typedef(ctf_dict *fp, uint32_t flag, const char *name, ctf_id_t ref);
ctf_id_t ctf_add_slice(ctf_dict *fp, uint32_t flag, ctf_id_t ref, const ctf_encoding_t *ep);
ctf_id_t ctf_add_array(ctf_dict *fp, uint32_t flag, const ctf_arinfo_t *arp);
int ctf_set_array(ctf_dict *fp, ctf_id_t type, const ctf_arinfo_t *arp);
ctf_id_t ctf_add_function(ctf_dict *fp, uint32_t flag, const ctf_funcinfo_t *ctc,
                          const ctf_id_t *argv);
ctf_id_t ctf_add_struct(ctf_dict *fp, uint32_t flag, const char *name);
ctf_id_t ctf_add_union(ctf_dict *fp, uint32_t flag, const char *name);
ctf_id_t ctf_add_struct_sized(ctf_dict *fp, uint32_t flag, const char *name, size_t size);
ctf_id_t ctf_add_union_sized(ctf_dict *fp, uint32_t flag, const char *name, size_t size);
ctf_id_t ctf_add_enum(ctf_dict *fp, uint32_t flag, const char *name);
ctf_id_t ctf_add_enum_encoded(ctf_dict *fp, uint32_t flag, const char *name,
                              const ctf_encoding_t *ep);
ctf_id_t ctf_add_forward(ctf_dict *fp, uint32_t flag, const char *name, uint32_t kind);
ctf_id_t ctf_add_unknown(ctf_dict *fp, uint32_t flag, const char *name);
int ctf_add_enumerator(ctf_dict *fp, ctf_id_t enid, const char *name, int value);
int ctf_add_member(ctf_dict *fp, ctf_id_t souid, const char *name, ctf_id_t type);
int ctf_add_member_offset(ctf_dict *fp, ctf_id_t souid, const char *name, ctf_id_t type,
                          unsigned long bit_offset);
int ctf_add_member_encoded(ctf_dict *fp, ctf_id_t souid, const char *name, ctf_id_t type,
                           unsigned long bit_offset, const ctf_encoding_t encoding);
int ctf_add_variable(ctf_dict *fp, const char *name, ctf_id_t ref);
int ctf_add_objt_sym(ctf_dict *fp, const char *name, ctf_id_t id);
int ctf_add_func_sym(ctf_dict *fp, const char *name, ctf_id_t id);
ctf_id_t ctf_add_type(ctf_dict *dst_fp, ctf_dict *src_fp, ctf_id_t src_type);
ctf_snapshot_id_t ctf_snapshot(ctf_dict *fp);
int ctf_update(ctf_dict *fp);
int ctf_rollback(ctf_dict *fp, ctf_snapshot_id_t id);
int ctf_discard(ctf_dict *fp);

// ---------------------------------------------------------------------------
// Linking

int ctf_link_add_input(ctf_dict *fp, ctf_archive_t *arc, const char *name);
// Maps the input named `from` to the output CU `to`: the inputs mapped to one
// output CU are linked into one unit before the main link.
int ctf_link_add_cu_mapping(ctf_dict *fp, const char *from, const char *to);
void ctf_link_set_memb_name_changer(ctf_dict *fp,
                                    char *(*changer)(ctf_dict *, const char *, void *), void *arg);
int ctf_link_set_variable_filter(ctf_dict *fp,
                                 int (*filter)(ctf_dict *, const char *, ctf_id_t, void *),
                                 void *arg);
int ctf_link(ctf_dict *fp, int flags);
int ctf_link_associate_strtab(ctf_dict *fp, ctf_link_strtab_string_f add_string, void *arg);
int ctf_link_add_symbol(ctf_dict *fp, ctf_link_sym_t *sym);
int ctf_link_shuffle_symbols(ctf_dict *fp);
// A heap image of the link result (the caller frees it), or NULL.
unsigned char *ctf_link_write(ctf_dict *fp, size_t *size, size_t threshold);

// ---------------------------------------------------------------------------
// Errors, queued messages and support

int ctf_errno(ctf_dict *fp);
int ctf_last_error(ctf_dict *fp);
const char *ctf_errmsg(int code);
const char *ctf_error_text(int code);
// The next queued message of `fp` (the global queue for NULL), which the
// caller frees; NULL at the end, with error 1052.
char *ctf_drain_warnings(ctf_dict *fp, ctf_next_t **it, int *is_warning, int *errp);
int ctf_version(int version);
void ctf_debug_set(int debug);
int ctf_debug_get();
int ctf_dict_set_flag(ctf_dict *fp, uint64_t flag, int set);
int ctf_dict_get_flag(ctf_dict *fp, uint64_t flag);
void ctf_next_destroy(ctf_next_t *it);
ctf_next_t *ctf_next_copy(ctf_next_t *it);
