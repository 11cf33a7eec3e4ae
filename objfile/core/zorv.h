// The object-file library's shared records and its public interface.
//
// Every file the library touches -- an input object, an archive and its
// members, a shared library, the output -- is one descriptor (`zorv`). A
// descriptor reaches its format only through its target vector
// (`zorv_target`): a constant record of the format's properties followed by
// a fixed sequence of operations, one instance per format and byte order.
// Sections (`asection`), symbols (`asymbol`) and relocations (`arelent`, each
// pointing at a `reloc_howto_type`) are the generic shapes every format
// presents its contents in. Everything hanging off a descriptor comes from
// the descriptor's arena and is freed with it in one step.
//
// Errors are reported by return value (false, NULL, -1) with the reason left
// in the calling thread's error code (zorv_get_error), never by exceptions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>


// ---------------------------------------------------------------------------
// Basic types

using zorv_vma = uint64_t;        // a target address
using zorv_signed_vma = int64_t;  // a signed target address
using zorv_size_type = uint64_t;  // a size
using file_ptr = int64_t;         // a signed file offset
using ufile_ptr = uint64_t;       // an unsigned file offset
using flagword = uint32_t;        // flag word of sections and symbols
using zorv_byte = unsigned char;  // a byte of section contents
using symindex = unsigned long;   // an index into an archive's symbol map

struct zorv;
struct zorv_target;
struct zorv_arch_info;
struct zorv_iovec;
struct asection;
struct asymbol;
struct arelent;
struct reloc_howto_type;
struct zorv_hash_entry;
struct zorv_hash_table;
struct arena; // utility/arena.h

// Records of the linker layers, defined where they are built.
struct zorv_link_info;
struct zorv_link_hash_table;
struct zorv_link_hash_entry;
struct zorv_link_order;
struct zorv_link_callbacks;
struct flag_info;
struct orl;     // an archive map entry being written
struct alent;   // a line-number record
struct zorv_symbol_info;

// Relocation codes: the generic names formats map their relocations to.
// The full enumeration lives in reloc-codes.h.
enum zorv_reloc_code_real : int32_t;
using zorv_reloc_code_real_type = zorv_reloc_code_real;

// ---------------------------------------------------------------------------
// Error state

enum zorv_error_type : uint32_t {
  zorv_error_none = 0,
  zorv_error_system_call,
  zorv_error_invalid_target,
  zorv_error_wrong_format,
  zorv_error_wrong_object_format,
  zorv_error_invalid_operation,
  zorv_error_no_memory,
  zorv_error_no_symbols,
  zorv_error_no_map,
  zorv_error_no_more_members,
  zorv_error_malformed_archive,
  zorv_error_missing_dso,
  zorv_error_file_not_recognized,
  zorv_error_file_ambiguous,
  zorv_error_no_contents,
  zorv_error_nonrepresentable_section,
  zorv_error_no_debug_section,
  zorv_error_bad_value,
  zorv_error_file_truncated,
  zorv_error_file_too_big,
  zorv_error_sorry,
  zorv_error_on_input,
  zorv_error_invalid_code,
};

// The version text shared by the library's messages and the front end's
// version output.
extern const char zorv_version_string[];

using zorv_error_handler_type = void (*)(const char *fmt, va_list ap);
using zorv_assert_handler_type = void (*)(const char *fmt, const char *version, const char *file,
                                          int line);
using zorv_lock_fn = bool (*)(void *arg);
// A printf-like callback: (stream, format, ...) -> count printed or -1.
using zorv_print_callback = int (*)(void *stream, const char *fmt, ...);

zorv_error_type zorv_get_error();
void zorv_set_error(zorv_error_type code);
void zorv_set_input_error(zorv *input, zorv_error_type code);
void zorv_clear_error();
const char *zorv_error_message(zorv_error_type code);
void zorv_print_error(const char *text);
zorv_error_handler_type zorv_set_error_handler(zorv_error_handler_type handler);
zorv_assert_handler_type zorv_set_assert_handler(zorv_assert_handler_type handler);
void zorv_set_error_program_name(const char *name);
bool zorv_set_lock_hooks(zorv_lock_fn lock, zorv_lock_fn unlock, void *arg);

// ---------------------------------------------------------------------------
// Enumerations of the descriptor and target

enum zorv_format : uint32_t {
  zorv_unknown = 0,
  zorv_object = 1,
  zorv_archive = 2,
  zorv_core = 3,
  zorv_type_end = 4, // the number of formats; also marks an invalid value
};

enum zorv_direction : uint32_t {
  no_direction = 0,
  read_direction = 1,
  write_direction = 2,
  both_direction = 3,
};

enum zorv_flavour : uint32_t {
  zorv_target_unknown_flavour = 0,
  zorv_target_aout_flavour,
  zorv_target_coff_flavour,
  zorv_target_ecoff_flavour,
  zorv_target_xcoff_flavour,
  zorv_target_elf_flavour,
  zorv_target_tekhex_flavour,
  zorv_target_srec_flavour,
  zorv_target_verilog_flavour,
  zorv_target_ihex_flavour,
  zorv_target_som_flavour,
  zorv_target_msdos_flavour,
  zorv_target_evax_flavour,
  zorv_target_mmo_flavour,
  zorv_target_mach_o_flavour,
  zorv_target_pef_flavour,
  zorv_target_pef_xlib_flavour,
  zorv_target_sym_flavour,
};

enum zorv_endian : uint32_t { ZORV_ENDIAN_BIG = 0, ZORV_ENDIAN_LITTLE = 1, ZORV_ENDIAN_UNKNOWN = 2 };

enum zorv_architecture : uint32_t {
  zorv_arch_unknown = 0,
  zorv_arch_riscv = 63,
};

// File flags (zorv::flags).
enum : flagword {
  FILE_HAS_RELOCS = 0x1,
  FILE_EXEC = 0x2,
  FILE_HAS_LINENO = 0x4,
  FILE_HAS_DEBUG = 0x8,
  FILE_HAS_SYMS = 0x10,
  FILE_HAS_LOCALS = 0x20,
  FILE_DYNAMIC = 0x40,
  FILE_WP_TEXT = 0x80,
  FILE_D_PAGED = 0x100,
  FILE_RELAXABLE = 0x200,
  FILE_TRADITIONAL_FORMAT = 0x400,
  FILE_IN_MEMORY = 0x800,
  FILE_LINKER_CREATED = 0x1000,
  FILE_DETERMINISTIC = 0x2000,
  FILE_COMPRESS = 0x4000,
  FILE_DECOMPRESS = 0x8000,
  FILE_PLUGIN = 0x10000,
  FILE_COMPRESS_GABI = 0x20000,
  FILE_CONVERT_ELF_COMMON = 0x40000,
  FILE_USE_ELF_STT_COMMON = 0x80000,
  FILE_ARCHIVE_FULL_PATH = 0x100000,
  FILE_CLOSED_BY_CACHE = 0x200000,
  FILE_COMPRESS_ZSTD = 0x400000,
  FILE_NO_SECTION_HEADER = 0x800000,
};

enum zorv_lto_object_type : uint32_t {
  lto_non_object = 0,    // not decided
  lto_non_ir_object = 1, // no intermediate language
  lto_slim_ir_object = 2,
  lto_fat_ir_object = 3,
  lto_mixed_object = 4, // an object with a .gnu_object_only section
};

// ---------------------------------------------------------------------------
// Architecture records

struct zorv_arch_info {
  int32_t bits_per_word;
  int32_t bits_per_address;
  int32_t bits_per_byte;
  zorv_architecture arch;
  uint64_t mach;
  const char *arch_name;
  const char *printable_name;
  uint32_t section_align_power;
  bool the_default;
  const zorv_arch_info *(*compatible)(const zorv_arch_info *a, const zorv_arch_info *b);
  bool (*scan)(const zorv_arch_info *info, const char *text);
  void *(*fill)(zorv_size_type count, bool big_endian, bool code);
  const zorv_arch_info *next;
  int32_t max_reloc_offset_into_insn;
};

// ---------------------------------------------------------------------------
// I/O

struct zorv_iovec {
  file_ptr (*bread)(zorv *zfile, void *buf, file_ptr nbytes);
  file_ptr (*bwrite)(zorv *zfile, const void *buf, file_ptr nbytes);
  file_ptr (*btell)(zorv *zfile);
  int (*bseek)(zorv *zfile, file_ptr offset, int whence);
  int (*bclose)(zorv *zfile);
  int (*bflush)(zorv *zfile);
  int (*bstat)(zorv *zfile, struct stat *sb);
  // Maps a region; the address of `offset`, or (void *)-1 when impossible.
  void *(*bmmap)(zorv *zfile, void *addr, size_t len, int prot, int flags, file_ptr offset,
                 void **map_addr, size_t *map_len);
};

// The stream of a descriptor with FILE_IN_MEMORY.
struct zorv_in_memory {
  zorv_size_type size; // bytes of valid contents
  zorv_byte *buffer;   // capacity: size rounded up to a multiple of 128
};

// ---------------------------------------------------------------------------
// String hash tables

struct zorv_hash_entry {
  zorv_hash_entry *next; // next entry in the same bucket
  const char *string;    // the key
  uint64_t hash;         // full hash of the key
};

using zorv_hash_newfunc_type = zorv_hash_entry *(*)(zorv_hash_entry *entry,
                                                     zorv_hash_table *table, const char *string);

struct zorv_hash_table {
  zorv_hash_entry **table;        // the buckets
  zorv_hash_newfunc_type newfunc; // entry constructor
  arena *memory;                  // buckets, entries and copied keys
  uint32_t size;                  // number of buckets
  uint32_t count;                 // number of entries
  uint32_t entsize;               // size of the derived entry
  unsigned frozen : 1;            // no growth
  uint64_t changes;               // counts every change to the buckets or their chains
};

// A string table that hands out offsets and writes its strings in insertion order.
struct zorv_strtab_hash_entry {
  zorv_hash_entry root;
  int64_t index; // offset of the string, -1 until assigned
  zorv_strtab_hash_entry *next;
};

struct zorv_strtab_hash {
  zorv_hash_table table;
  uint64_t size;
  zorv_strtab_hash_entry *first;
  zorv_strtab_hash_entry *last;
  uint8_t length_field_size; // 0, 2 or 4
};

// ---------------------------------------------------------------------------
// Sections

// Section flags (asection::flags).
enum : flagword {
  SEC_NO_FLAGS = 0,
  SEC_ALLOC = 0x1,
  SEC_LOAD = 0x2,
  SEC_RELOC = 0x4,
  SEC_READONLY = 0x8,
  SEC_CODE = 0x10,
  SEC_DATA = 0x20,
  SEC_ROM = 0x40, // format-specific
  SEC_CONSTRUCTOR = 0x80,
  SEC_HAS_CONTENTS = 0x100,
  SEC_NEVER_LOAD = 0x200,
  SEC_THREAD_LOCAL = 0x400,
  SEC_ELF_HAS_GOT = 0x800, // format-specific
  SEC_IS_COMMON = 0x1000,
  SEC_DEBUGGING = 0x2000,
  SEC_IN_MEMORY = 0x4000,
  SEC_EXCLUDE = 0x8000,
  SEC_SORT_ENTRIES = 0x10000, // format-specific
  SEC_LINK_ONCE = 0x20000,
  SEC_LINK_DUPLICATES = 0xc0000,
  SEC_LINK_DUPLICATES_DISCARD = 0x0,
  SEC_LINK_DUPLICATES_ONE_ONLY = 0x40000,
  SEC_LINK_DUPLICATES_SAME_SIZE = 0x80000,
  SEC_LINK_DUPLICATES_SAME_CONTENTS = 0xc0000,
  SEC_LINKER_CREATED = 0x100000,
  SEC_KEEP = 0x200000,
  SEC_SMALL_DATA = 0x400000,
  SEC_MERGE = 0x800000,
  SEC_STRINGS = 0x1000000,
  SEC_GROUP = 0x2000000,
  SEC_COFF_SHARED_LIBRARY = 0x4000000, // format-specific bits 0x4000000..0x20000000
  SEC_ELF_REVERSE_COPY = 0x4000000,
  SEC_COFF_SHARED = 0x8000000,
  SEC_ELF_COMPRESS = 0x8000000,
  SEC_TIC54X_BLOCK = 0x10000000,
  SEC_ELF_RENAME = 0x10000000,
  SEC_TIC54X_CLINK = 0x20000000,
  SEC_MEP_VLIW = 0x20000000,
  SEC_ELF_OCTETS = 0x40000000,
  SEC_COFF_NOREAD = 0x80000000, // format-specific
  SEC_ELF_NOREAD = 0x80000000,
};

// asection::compress_status
enum : unsigned {
  COMPRESS_SECTION_NONE = 0,
  COMPRESS_SECTION_DONE = 1,
  DECOMPRESS_SECTION_ZLIB = 2,
  DECOMPRESS_SECTION_ZSTD = 3,
};

// asection::sec_info_type
enum : unsigned {
  SEC_INFO_TYPE_NONE = 0,
  SEC_INFO_TYPE_STABS = 1,
  SEC_INFO_TYPE_MERGE = 2,
  SEC_INFO_TYPE_EH_FRAME = 3,
  SEC_INFO_TYPE_JUST_SYMS = 4,
  SEC_INFO_TYPE_TARGET = 5,
  SEC_INFO_TYPE_EH_FRAME_ENTRY = 6,
  SEC_INFO_TYPE_SFRAME = 7,
};

union zorv_section_map {
  zorv_link_order *link_order;
  asection *s;
  const char *linked_to_symbol_name;
};

struct asection {
  const char *name;
  asection *next;
  asection *prev;
  uint32_t id;
  uint32_t section_id;
  uint32_t index;
  flagword flags;

  // The second flag word.
  unsigned user_set_vma : 1;
  unsigned linker_mark : 1;
  unsigned linker_has_input : 1;
  unsigned gc_mark : 1;
  unsigned compress_status : 2;
  unsigned segment_mark : 1;
  unsigned sec_info_type : 3;
  unsigned use_rela : 1;
  unsigned mmapped : 1;
  unsigned alloced : 1;
  unsigned format_flag0 : 1;
  unsigned format_flag1 : 1;
  unsigned format_flag2 : 1;
  unsigned format_flag3 : 1;
  unsigned format_flag4 : 1;
  unsigned format_flag5 : 1;

  zorv_vma vma;
  zorv_vma lma;
  zorv_size_type size;
  zorv_size_type rawsize;
  zorv_size_type compressed_size;
  zorv_vma output_offset;
  asection *output_section;
  arelent *relocation;
  arelent **orelocation;
  uint32_t reloc_count;
  uint32_t alignment_power;
  file_ptr filepos;
  file_ptr rel_filepos;
  file_ptr line_filepos;
  void *userdata;
  zorv_byte *contents;
  alent *lineno;
  uint32_t lineno_count;
  uint32_t entsize;
  asection *kept_section;
  file_ptr moving_line_filepos;
  int32_t target_index;
  void *format_data;
  arelent *constructor_chain;
  zorv *owner;
  asymbol *symbol;
  asymbol **symbol_ptr_ptr;
  zorv_section_map map_head;
  zorv_section_map map_tail;
  asection *already_assigned;
};
using sec_ptr = asection *;

// The four standard sections shared by every file.
extern asection _zorv_std_section[4];
inline asection *const zorv_com_section_ptr = &_zorv_std_section[0];
inline asection *const zorv_und_section_ptr = &_zorv_std_section[1];
inline asection *const zorv_abs_section_ptr = &_zorv_std_section[2];
inline asection *const zorv_ind_section_ptr = &_zorv_std_section[3];
inline bool zorv_is_com_section(const asection *s) { return s == zorv_com_section_ptr; }
inline bool zorv_is_und_section(const asection *s) { return s == zorv_und_section_ptr; }
inline bool zorv_is_abs_section(const asection *s) { return s == zorv_abs_section_ptr; }
inline bool zorv_is_ind_section(const asection *s) { return s == zorv_ind_section_ptr; }
inline bool zorv_is_const_section(const asection *s) {
  return s >= _zorv_std_section && s < _zorv_std_section + 4;
}

// ---------------------------------------------------------------------------
// Symbols

enum : flagword {
  SYM_NO_FLAGS = 0,
  SYM_LOCAL = 0x1,
  SYM_GLOBAL = 0x2,
  SYM_EXPORT = SYM_GLOBAL,
  SYM_DEBUGGING = 0x4,
  SYM_FUNCTION = 0x8,
  SYM_KEEP = 0x20,
  SYM_ELF_COMMON = 0x40,
  SYM_WEAK = 0x80,
  SYM_SECTION = 0x100,
  SYM_OLD_COMMON = 0x200,
  SYM_NOT_AT_END = 0x400,
  SYM_CONSTRUCTOR = 0x800,
  SYM_WARNING = 0x1000,
  SYM_INDIRECT = 0x2000,
  SYM_FILE = 0x4000,
  SYM_DYNAMIC = 0x8000,
  SYM_OBJECT = 0x10000,
  SYM_DEBUGGING_RELOC = 0x20000,
  SYM_THREAD_LOCAL = 0x40000,
  SYM_RELC = 0x80000,
  SYM_SRELC = 0x100000,
  SYM_SYNTHETIC = 0x200000, // made by the library, not read from a file (PLT entry names)
  SYM_IFUNC = 0x400000,
  SYM_UNIQUE = 0x800000,
  SYM_SECTION_USED = 0x1000000,
};

struct asymbol {
  zorv *owner_file;
  const char *name;
  zorv_vma value;
  flagword flags;
  asection *section;
  union {
    void *p;
    uint64_t i;
  } udata;
};

// The name of a symbol whose name could not be read: compared by address.
extern const char zorv_symbol_error_name[];

struct zorv_symbol_info {
  zorv_vma value;
  char type;
  const char *name;
  unsigned char stab_type;
  char stab_other;
  short stab_desc;
  const char *stab_name;
};

enum zorv_print_symbol_type : uint32_t {
  zorv_print_symbol_name = 0,
  zorv_print_symbol_more = 1,
  zorv_print_symbol_all = 2,
};

// ---------------------------------------------------------------------------
// Relocations

enum complain_overflow : uint32_t {
  complain_overflow_dont = 0,
  complain_overflow_bitfield = 1,
  complain_overflow_signed = 2,
  complain_overflow_unsigned = 3,
};

enum zorv_reloc_status_type : uint32_t {
  zorv_reloc_ok = 2,
  zorv_reloc_overflow = 3,
  zorv_reloc_outofrange = 4,
  zorv_reloc_continue = 5,
  zorv_reloc_notsupported = 6,
  zorv_reloc_other = 7,
  zorv_reloc_undefined = 8,
  zorv_reloc_dangerous = 9,
};

struct arelent {
  asymbol **sym_ptr_ptr;
  zorv_size_type address;
  zorv_vma addend;
  const reloc_howto_type *howto;
};

using zorv_reloc_special_fn = zorv_reloc_status_type (*)(zorv *zfile, arelent *reloc,
                                                          asymbol *symbol, void *data,
                                                          asection *input_section,
                                                          zorv *output_file, char **error_message);

struct reloc_howto_type {
  uint32_t type;
  unsigned size : 4;
  unsigned bitsize : 7;
  unsigned rightshift : 6;
  unsigned bitpos : 6;
  unsigned complain_on_overflow : 2;
  unsigned negate : 1;
  unsigned pc_relative : 1;
  unsigned partial_inplace : 1;
  unsigned pcrel_offset : 1;
  unsigned install_addend : 1;
  zorv_vma src_mask;
  zorv_vma dst_mask;
  zorv_reloc_special_fn special_function;
  const char *name;
};

// ---------------------------------------------------------------------------
// Target vectors

using zorv_cleanup = void (*)(zorv *zfile);

struct zorv_target {
  const char *name;
  zorv_flavour flavour;
  zorv_endian byteorder;
  zorv_endian header_byteorder;
  flagword object_flags;
  flagword section_flags;
  char symbol_leading_char;
  char ar_pad_char;
  uint8_t ar_max_namelen;
  uint8_t match_priority;
  bool keep_unused_section_symbols;

  // Section data swappers.
  uint64_t (*zorv_getx64)(const void *);
  int64_t (*zorv_getx_signed_64)(const void *);
  void (*zorv_putx64)(uint64_t, void *);
  uint64_t (*zorv_getx32)(const void *);
  int64_t (*zorv_getx_signed_32)(const void *);
  void (*zorv_putx32)(uint64_t, void *);
  uint64_t (*zorv_getx16)(const void *);
  int64_t (*zorv_getx_signed_16)(const void *);
  void (*zorv_putx16)(uint64_t, void *);
  // File header swappers.
  uint64_t (*zorv_h_getx64)(const void *);
  int64_t (*zorv_h_getx_signed_64)(const void *);
  void (*zorv_h_putx64)(uint64_t, void *);
  uint64_t (*zorv_h_getx32)(const void *);
  int64_t (*zorv_h_getx_signed_32)(const void *);
  void (*zorv_h_putx32)(uint64_t, void *);
  uint64_t (*zorv_h_getx16)(const void *);
  int64_t (*zorv_h_getx_signed_16)(const void *);
  void (*zorv_h_putx16)(uint64_t, void *);

  // Indexed by zorv_format.
  zorv_cleanup (*check_format[zorv_type_end])(zorv *zfile);
  bool (*set_format[zorv_type_end])(zorv *zfile);
  bool (*write_contents[zorv_type_end])(zorv *zfile);

  // Generic family.
  bool (*close_and_cleanup)(zorv *zfile);
  bool (*free_cached_info)(zorv *zfile);
  bool (*new_section_hook)(zorv *zfile, asection *sec);
  bool (*get_section_contents)(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                               zorv_size_type count);

  // Copy family.
  bool (*copy_private_file_data)(zorv *ifile, zorv *ofile);
  bool (*merge_private_file_data)(zorv *ifile, zorv_link_info *info);
  bool (*init_private_section_data)(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                    zorv_link_info *info);
  bool (*copy_private_section_data)(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                    zorv_link_info *info);
  bool (*copy_private_symbol_data)(zorv *ifile, asymbol *isym, zorv *ofile, asymbol *osym);
  bool (*copy_private_header_data)(zorv *ifile, zorv *ofile);
  bool (*set_private_flags)(zorv *zfile, flagword flags);
  bool (*print_private_file_data)(zorv *zfile, void *stream);

  // Core family.
  char *(*core_file_failing_command)(zorv *zfile);
  int (*core_file_failing_signal)(zorv *zfile);
  bool (*core_file_matches_executable)(zorv *core, zorv *exec);
  int (*core_file_pid)(zorv *zfile);

  // Archive family.
  bool (*read_archive_map)(zorv *zfile);
  bool (*read_extended_name_table)(zorv *zfile);
  bool (*build_extended_name_table)(zorv *zfile, char **tabloc, zorv_size_type *tablen,
                                    const char **name);
  void (*truncate_member_name)(zorv *zfile, const char *pathname, char *arhdr);
  bool (*write_archive_map)(zorv *arch, unsigned int elength, orl *map, unsigned int orl_count,
                            int stridx);
  void *(*read_member_header)(zorv *zfile);
  bool (*write_member_header)(zorv *member, zorv *archive);
  zorv *(*open_next_member)(zorv *archive, zorv *previous);
  zorv *(*member_at_index)(zorv *archive, symindex index);
  int (*stat_member)(zorv *member, struct stat *st);
  bool (*update_map_timestamp)(zorv *zfile);

  // Symbol family.
  long (*symtab_upper_bound)(zorv *zfile);
  long (*canonicalize_symtab)(zorv *zfile, asymbol **symbols);
  asymbol *(*make_empty_symbol)(zorv *zfile);
  void (*print_symbol)(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how);
  void (*get_symbol_info)(zorv *zfile, asymbol *symbol, zorv_symbol_info *info);
  const char *(*get_symbol_version_string)(zorv *zfile, asymbol *symbol, bool base_p,
                                           bool *hidden);
  bool (*is_local_label_name)(zorv *zfile, const char *name);
  bool (*is_target_special_symbol)(zorv *zfile, asymbol *symbol);
  alent *(*get_lineno)(zorv *zfile, asymbol *symbol);
  bool (*find_nearest_line)(zorv *zfile, asymbol **symbols, asection *sec, zorv_vma offset,
                            const char **filename, const char **function, unsigned int *line,
                            unsigned int *discriminator);
  bool (*find_nearest_line_with_alt)(zorv *zfile, const char *alt_filename, asymbol **symbols,
                                     asection *sec, zorv_vma offset, const char **filename,
                                     const char **function, unsigned int *line,
                                     unsigned int *discriminator);
  bool (*find_line)(zorv *zfile, asymbol **symbols, asymbol *symbol, const char **filename,
                    unsigned int *line);
  bool (*find_inliner_info)(zorv *zfile, const char **filename, const char **function,
                            unsigned int *line);
  asymbol *(*make_debug_symbol)(zorv *zfile);
  long (*read_minisymbols)(zorv *zfile, bool dynamic, void **minisyms, unsigned int *size);
  asymbol *(*minisymbol_to_symbol)(zorv *zfile, bool dynamic, const void *minisym, asymbol *sym);

  // Relocation family.
  long (*reloc_upper_bound)(zorv *zfile, asection *sec);
  long (*canonicalize_reloc)(zorv *zfile, asection *sec, arelent **relocs, asymbol **symbols);
  void (*set_reloc)(zorv *zfile, asection *sec, arelent **relocs, unsigned int count);
  const reloc_howto_type *(*reloc_type_lookup)(zorv *zfile, zorv_reloc_code_real_type code);
  const reloc_howto_type *(*reloc_name_lookup)(zorv *zfile, const char *name);

  // Write family.
  bool (*set_arch_mach)(zorv *zfile, zorv_architecture arch, unsigned long mach);
  bool (*set_section_contents)(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                               zorv_size_type count);

  // Link family.
  int (*sizeof_headers)(zorv *zfile, zorv_link_info *info);
  zorv_byte *(*get_relocated_section_contents)(zorv *zfile, zorv_link_info *info,
                                               zorv_link_order *link_order, zorv_byte *data,
                                               bool relocatable, asymbol **symbols);
  bool (*relax_section)(zorv *zfile, asection *sec, zorv_link_info *info, bool *again);
  zorv_link_hash_table *(*link_hash_table_create)(zorv *zfile);
  bool (*link_add_symbols)(zorv *zfile, zorv_link_info *info);
  void (*link_just_syms)(asection *sec, zorv_link_info *info);
  void (*copy_link_hash_symbol_type)(zorv *zfile, zorv_link_hash_entry *from,
                                     zorv_link_hash_entry *to);
  bool (*final_link)(zorv *zfile, zorv_link_info *info);
  bool (*link_split_section)(zorv *zfile, asection *sec);
  bool (*link_check_relocs)(zorv *zfile, zorv_link_info *info);
  bool (*gc_sections)(zorv *zfile, zorv_link_info *info);
  bool (*lookup_section_flags)(zorv_link_info *info, flag_info *flaginfo, asection *sec);
  bool (*merge_sections)(zorv *zfile, zorv_link_info *info);
  bool (*is_group_section)(zorv *zfile, const asection *sec);
  const char *(*group_name)(zorv *zfile, const asection *sec);
  bool (*discard_group)(zorv *zfile, asection *group);
  bool (*section_already_linked)(zorv *zfile, asection *sec, zorv_link_info *info);
  bool (*define_common_symbol)(zorv *zfile, zorv_link_info *info, zorv_link_hash_entry *h);
  void (*link_hide_symbol)(zorv *zfile, zorv_link_info *info, zorv_link_hash_entry *h);
  zorv_link_hash_entry *(*define_start_stop)(zorv_link_info *info, const char *name,
                                             asection *sec);

  // Dynamic family.
  long (*dynamic_symtab_upper_bound)(zorv *zfile);
  long (*canonicalize_dynamic_symtab)(zorv *zfile, asymbol **symbols);
  long (*get_synthetic_symtab)(zorv *zfile, long symcount, asymbol **symbols, long dynsymcount,
                               asymbol **dynsyms, asymbol **ret);
  long (*dynamic_reloc_upper_bound)(zorv *zfile);
  long (*canonicalize_dynamic_reloc)(zorv *zfile, arelent **relocs, asymbol **symbols);

  const zorv_target *opposite_endian_target;
  const void *backend_data;
};

// ---------------------------------------------------------------------------
// The descriptor

// A page-sized block of long-lived read-only mappings of a descriptor.
struct zorv_mmapped_entry {
  void *addr;
  size_t size;
};
struct zorv_mmapped {
  zorv_mmapped *next;
  uint32_t max_entry;
  uint32_t next_entry;
  zorv_mmapped_entry entries[1];
};

struct zorv_build_id {
  zorv_size_type size;
  zorv_byte data[1];
};

struct zorv {
  const char *filename;
  const zorv_target *target;
  void *stream;
  const zorv_iovec *iovec;
  zorv *lru_prev;
  zorv *lru_next;
  ufile_ptr where;
  // An input read through the file cache is mapped whole when it is first
  // opened: reads, seeks and tells then work on the map and `map_at`,
  // without a system call and whether or not the stream is open.
  const zorv_byte *read_map;
  ufile_ptr read_map_size;
  ufile_ptr map_at;
  int64_t mtime;
  uint32_t id;
  flagword flags;

  // The state word.
  unsigned format : 3;           // zorv_format
  unsigned direction : 2;        // zorv_direction
  unsigned last_io : 2;          // 0 seek (or none), 1 read, 2 write, 3 seek forced
  unsigned cacheable : 1;
  unsigned read_map_tried : 1;
  unsigned target_defaulted : 1;
  unsigned opened_once : 1;
  unsigned mtime_set : 1;
  unsigned no_export : 1;
  unsigned output_begun : 1;
  unsigned has_map : 1;
  unsigned thin_archive : 1;
  unsigned no_member_cache : 1;
  unsigned selective_search : 1;
  unsigned link_output : 1;
  unsigned link_input : 1;
  unsigned plugin_state : 2;     // 0 not asked, 1/2 claimed by a plugin, 3 not claimed
  unsigned lto_output : 1;
  unsigned read_only : 1;
  unsigned lto_type : 3;         // zorv_lto_object_type
  unsigned in_format_check : 1;

  zorv *plugin_dummy;
  ufile_ptr origin;
  ufile_ptr proxy_origin;
  zorv_hash_table section_table;
  asection *sections;
  asection *section_last;
  asection *object_only_section;
  uint32_t section_count;
  int32_t plugin_fd;
  uint32_t plugin_fd_opens;
  int32_t archive_pass;
  uint64_t alloc_size;
  zorv_vma start_address;
  asymbol **outsymbols;
  uint32_t symcount;
  uint32_t dynsymcount;
  const zorv_arch_info *arch_info;
  ufile_ptr size;
  void *member_data;
  zorv *my_archive;
  zorv *archive_next;
  zorv *archive_head;
  zorv *nested_archives;
  union {
    zorv *next;                 // inputs: the next input file of the link
    zorv_link_hash_table *hash; // the output: its link hash table
  } link;
  void *tdata;
  void *usrdata;
  arena *memory;
  zorv_build_id *build_id;
  zorv_mmapped *mmapped;
};

inline const char *zorv_get_filename(const zorv *zfile) { return zfile->filename; }
inline zorv_format zorv_get_format(const zorv *zfile) { return zorv_format(zfile->format); }
inline flagword zorv_get_file_flags(const zorv *zfile) { return zfile->flags; }
inline bool zorv_big_endian(const zorv *zfile) { return zfile->target->byteorder == ZORV_ENDIAN_BIG; }
inline bool zorv_little_endian(const zorv *zfile) {
  return zfile->target->byteorder == ZORV_ENDIAN_LITTLE;
}
inline bool zorv_header_big_endian(const zorv *zfile) {
  return zfile->target->header_byteorder == ZORV_ENDIAN_BIG;
}
inline zorv_flavour zorv_get_flavour(const zorv *zfile) { return zfile->target->flavour; }
inline bool zorv_is_thin_archive(const zorv *zfile) { return zfile->thin_archive; }
inline unsigned int zorv_count_sections(const zorv *zfile) { return zfile->section_count; }

// Reads through the target's data swappers.
inline uint64_t zorv_get_64(const zorv *zfile, const void *p) { return zfile->target->zorv_getx64(p); }
inline uint64_t zorv_get_32(const zorv *zfile, const void *p) { return zfile->target->zorv_getx32(p); }
inline uint64_t zorv_get_16(const zorv *zfile, const void *p) { return zfile->target->zorv_getx16(p); }
inline void zorv_put_64(const zorv *zfile, uint64_t v, void *p) { zfile->target->zorv_putx64(v, p); }
inline void zorv_put_32(const zorv *zfile, uint64_t v, void *p) { zfile->target->zorv_putx32(v, p); }
inline void zorv_put_16(const zorv *zfile, uint64_t v, void *p) { zfile->target->zorv_putx16(v, p); }

// ---------------------------------------------------------------------------
// The library's operations, one header per module.
#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/core/zorvio.h"
#include "objfile/core/cache.h"
#include "objfile/core/targets.h"
#include "objfile/core/format.h"
#include "objfile/core/section.h"
#include "objfile/core/syms.h"
#include "objfile/core/reloc.h"
#include "objfile/core/hash.h"
#include "objfile/core/archive.h"
#include "objfile/core/compress.h"
#include "objfile/core/merge.h"
