// PE32+ images for 64-bit RISC-V ("pei-riscv64-little").
//
// A PE image is a COFF file behind an MS-DOS header and stub: the COFF file
// header, a 240-byte PE32+ optional header (image base, alignments, the data
// directory that points the loader at imports, resources, base relocations
// and debug data), a table of 40-byte section headers, the section data, and
// optionally COFF relocations, line numbers, an 18-byte-entry symbol table
// and a string table of long names. All fields are little-endian.
//
// The modules split the work as the format does: coffgen handles the COFF
// symbol, string and line-number tables in both directions, coff-link the
// link operations (duplicates, garbage collection, source lines); coffcode
// the section table, file layout and the writer's main line; peicode
// recognition and import-library members; peXXigen the PE headers, the
// checksum, the debug directory and private-data copying; pe-print the
// private-data printer; pe-rsrc the final-link postscript and resource
// merging; pe-backend the COFF back-end record.
#pragma once

#include "objfile/core/zorv.h"

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Sizes and constants of the on-disk records

inline constexpr unsigned pe_dos_size = 128;       // DOS header and stub
inline constexpr unsigned pe_filhsz = 152;         // DOS + PE magic + COFF file header
inline constexpr unsigned pe_aouthsz = 240;        // PE32+ optional header
inline constexpr unsigned pe_scnhsz = 40;          // section header
inline constexpr unsigned pe_symesz = 18;          // symbol and auxiliary entry
inline constexpr unsigned pe_relsz = 14;           // relocation entry
inline constexpr unsigned pe_linesz = 6;           // line-number entry
inline constexpr unsigned pe_filnmlen = 18;        // file name in an auxiliary entry
inline constexpr unsigned pe_max_sections = 32768; // largest section number
inline constexpr unsigned pe_num_dirs = 16;
inline constexpr uint16_t pe_machine_riscv64 = 0x5064;
inline constexpr unsigned long pe_mach_riscv64 = 164; // the rv64 architecture record
inline constexpr uint32_t pe_magic = 0x00004550;      // "PE\0\0"
inline constexpr uint16_t pe_dos_magic = 0x5a4d;      // "MZ"
inline constexpr uint16_t pe_opt_magic = 0x020b;      // PE32+

// File header characteristics.
enum : uint16_t {
  PE_F_RELFLG = 0x0001,
  PE_F_EXEC = 0x0002,
  PE_F_LNNO = 0x0004,
  PE_F_LSYMS = 0x0008,
  PE_F_LARGE_ADDRESS_AWARE = 0x0020,
  PE_F_DEBUG_STRIPPED = 0x0200,
  PE_F_DLL = 0x2000,
};

// Section characteristics.
enum : uint32_t {
  PE_SCN_DSECT = 0x00000001,
  PE_SCN_NOLOAD = 0x00000002,
  PE_SCN_GROUP = 0x00000004,
  PE_SCN_COPY = 0x00000010,
  PE_SCN_CNT_CODE = 0x00000020,
  PE_SCN_CNT_INITIALIZED_DATA = 0x00000040,
  PE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080,
  PE_SCN_LNK_OTHER = 0x00000100,
  PE_SCN_LNK_INFO = 0x00000200,
  PE_SCN_OVER = 0x00000400,
  PE_SCN_LNK_REMOVE = 0x00000800,
  PE_SCN_LNK_COMDAT = 0x00001000,
  PE_SCN_ALIGN_MASK = 0x00f00000,
  PE_SCN_LNK_NRELOC_OVFL = 0x01000000,
  PE_SCN_MEM_DISCARDABLE = 0x02000000,
  PE_SCN_MEM_NOT_CACHED = 0x04000000,
  PE_SCN_MEM_NOT_PAGED = 0x08000000,
  PE_SCN_MEM_SHARED = 0x10000000,
  PE_SCN_MEM_EXECUTE = 0x20000000,
  PE_SCN_MEM_READ = 0x40000000,
  PE_SCN_MEM_WRITE = 0x80000000,
};

// Storage classes the format gives meaning to.
enum : uint8_t {
  C_NULL = 0,
  C_AUTO = 1,
  C_EXT = 2,
  C_STAT = 3,
  C_LABEL = 6,
  C_STRTAG = 10,
  C_UNTAG = 12,
  C_ENTAG = 15,
  C_BLOCK = 100,
  C_FCN = 101,
  C_EOS = 102,
  C_FILE = 103,
  C_SECTION = 104,
  C_WEAKEXT = 105,
  C_NT_WEAK = 105,
  C_EFCN = 255,
  C_HIDDEN = 106,
  C_LINE = 104,
  C_ALIAS = 105,
  C_THUMBEXT = 127,
};

// COMDAT selections.
enum : uint8_t {
  PE_COMDAT_NODUPLICATES = 1,
  PE_COMDAT_ANY = 2,
  PE_COMDAT_SAME_SIZE = 3,
  PE_COMDAT_EXACT_MATCH = 4,
  PE_COMDAT_ASSOCIATIVE = 5,
};

// COFF no-read: the library flag for a section without IMAGE_SCN_MEM_READ.
inline constexpr flagword SEC_COFF_NOREAD_BIT = 0x40000000;

// ---------------------------------------------------------------------------
// In-memory records

// A line-number entry: line 0 starts a function and names its symbol.
struct alent {
  union {
    asymbol *sym;
    zorv_vma offset;
  } u;
  uint32_t line_number;
};

struct combined_entry_type;

// A swapped-in symbol entry.
struct internal_syment {
  const char *name; // points into the string table, the file's pool or inline
  uint64_t value;
  int32_t scnum;
  uint16_t type;
  uint8_t sclass;
  uint8_t numaux;
};

// A swapped-in auxiliary entry. The 18 raw bytes are kept so that the writer
// can put back what it does not understand; the fields the code reads and
// fixes are decoded beside them.
struct internal_auxent {
  uint8_t raw[pe_symesz];
  combined_entry_type *tag; // when fix_tag
  combined_entry_type *end; // when fix_end
};

// One 18-byte entry of the native symbol table.
struct combined_entry_type {
  union {
    internal_syment syment;
    internal_auxent auxent;
  } u;
  uint64_t offset; // entry number assigned while writing
  uint8_t is_sym : 1;
  uint8_t fix_tag : 1;
  uint8_t fix_end : 1;
  uint8_t fix_scnlen : 1;
  uint8_t fix_value : 1; // value points to another entry (value_entry)
  uint8_t fix_line : 1;  // value is a line-number index
  combined_entry_type *value_entry;
  struct coff_symbol_type *symbol; // the symbol record of a symbol entry
};

// This target's symbol record.
struct coff_symbol_type {
  asymbol symbol;
  combined_entry_type *native;
  alent *lineno;
  bool done_lineno;
};

inline coff_symbol_type *coff_symbol_from(asymbol *sym) {
  if (sym == nullptr || sym->owner_file == nullptr) return nullptr;
  if (sym->owner_file->target->flavour != zorv_target_coff_flavour) return nullptr;
  return reinterpret_cast<coff_symbol_type *>(sym);
}

// The relocation entry in internal form.
struct internal_reloc {
  uint64_t r_vaddr;
  int64_t r_symndx;
  uint16_t r_type;
  uint32_t r_offset;
};

// PE32+ optional-header settings, 64-bit wide.
struct pe_data_dir {
  uint64_t virtual_address;
  int64_t size;
};
struct pe_opthdr {
  uint16_t magic;
  uint8_t major_linker_version, minor_linker_version;
  uint64_t size_of_code, size_of_initialized_data, size_of_uninitialized_data;
  uint64_t address_of_entry_point, base_of_code, image_base;
  uint64_t section_alignment, file_alignment;
  uint16_t major_os_version, minor_os_version, major_image_version, minor_image_version;
  uint16_t major_subsystem_version, minor_subsystem_version;
  uint32_t win32_version;
  uint64_t size_of_image, size_of_headers;
  uint32_t checksum;
  uint16_t subsystem, dll_characteristics;
  uint64_t stack_reserve, stack_commit, heap_reserve, heap_commit;
  uint32_t loader_flags, number_of_rva_and_sizes;
  pe_data_dir data_directory[pe_num_dirs];
};

// The swapped-in COFF file header.
struct internal_filehdr {
  uint16_t magic; // Machine
  uint32_t nscns;
  uint32_t timdat;
  uint64_t symptr;
  uint64_t nsyms;
  uint16_t opthdr;
  uint16_t flags;
};

// A swapped-in section header.
struct internal_scnhdr {
  char name[9];
  uint64_t vaddr;
  uint64_t size;      // the size the section is given
  uint64_t virt_size; // VirtualSize
  uint64_t scnptr, relptr, lnnoptr;
  uint64_t nreloc, nlnno;
  uint32_t flags;
};

// Per-section data, made on demand from the file's pool.
struct coff_section_tdata {
  internal_reloc *relocs; // cached raw relocations
  bool keep_relocs;
  zorv_byte *contents;
  // Nearest-line cache: the walk's position, the function it was in, that
  // function's value and its base line.
  zorv_vma offset;
  unsigned i;
  const char *function;
  zorv_vma function_value;
  int line_base;
  bool saved_bias;
  zorv_signed_vma bias;
  // COMDAT.
  const char *comdat_name;
  int64_t comdat_symbol;
  // PE part.
  uint64_t virt_size;
  uint32_t pe_flags;
  bool has_pe;
};

struct pe_comdat_entry {
  int32_t scnum;
  flagword flags;
  const char *name;
  internal_syment sym;
  int64_t comdat_symbol; // -1 until found
  const char *comdat_name;
};

// The per-file PE private data.
struct pe_tdata {
  // COFF part.
  file_ptr sym_filepos;
  combined_entry_type *raw_syments; // the native table
  uint64_t raw_syment_count;
  uint32_t *conversion_table; // entry number -> symbol index
  coff_symbol_type *symbols;
  uint64_t symbol_count;
  file_ptr relocbase;
  bool long_section_names;
  bool long_names_used;
  bool keep_syms, keep_strings, keep_raw;
  bool symbols_read;
  bool symbols_failed; // the read finished with errors; it is not repeated
  const char *strings; // loaded string table, NUL-terminated one past its length
  uint64_t strings_len;
  zorv_byte *external_syms; // raw symbol bytes
  zorv_link_info *link_info;
  void *line_info; // stabs cache
  void *dwarf2_info;
  uint32_t timestamp;
  asection **section_by_number; // index: section number
  uint32_t section_by_number_size;
  pe_comdat_entry *comdat;
  uint32_t comdat_count;
  bool comdat_filled;
  uint32_t first_undefined;
  // PE part.
  pe_opthdr pe_opthdr;
  int32_t dll;
  int32_t has_reloc_section;
  int32_t dont_strip_reloc;
  zorv_byte dos_message[64];
  int32_t insert_timestamp;
  uint16_t real_flags;
  bool has_build_id;
};

inline pe_tdata *pe_data(const zorv *zfile) {
  return static_cast<pe_tdata *>(zfile->tdata);
}

coff_section_tdata *coff_section_data(zorv *zfile, asection *sec);
inline coff_section_tdata *coff_section_data_if(const asection *sec) {
  return static_cast<coff_section_tdata *>(sec->format_data);
}

// Whether a name is one of the debugging section names of this format.
bool pe_is_debug_section_name(const char *name, bool with_gnu_debuglink);

// ---------------------------------------------------------------------------
// The COFF back-end record: the constants and hooks of this COFF variant,
// one constant instance, reached through the target's back-end data.

struct coff_final_link_info; // the COFF final link is not part of this library

struct coff_format_record {
  // Swap-ins.
  void (*swap_aux_in)(const zorv_byte *ext, internal_auxent *in);
  bool (*swap_sym_in)(zorv *zfile, const zorv_byte *ext, internal_syment *in);
  void (*swap_lineno_in)(const zorv_byte *ext, uint32_t *addr, uint16_t *line);
  // Swap-outs.
  void (*swap_aux_out)(const internal_auxent *in, zorv_byte *ext);
  void (*swap_sym_out)(const internal_syment *in, zorv_byte *ext);
  void (*swap_lineno_out)(uint32_t addr, uint16_t line, zorv_byte *ext);
  void (*swap_reloc_out)(const internal_reloc *in, zorv_byte *ext);
  void (*swap_filehdr_out)(zorv *zfile, const internal_filehdr *in, zorv_byte *ext);
  void (*swap_aouthdr_out)(zorv *zfile, zorv_byte *ext);
  bool (*swap_scnhdr_out)(zorv *zfile, const internal_scnhdr *in, bool is_text, zorv_byte *ext);
  // Record sizes and limits.
  unsigned filhsz, aouthsz, scnhsz, symesz, auxesz, relsz, linesz, filnmlen;
  bool long_filenames;
  bool long_section_names; // the default of the per-file setting
  bool (*set_long_section_names)(zorv *zfile, bool enable);
  unsigned default_section_alignment_power;
  bool force_symnames_in_strings;
  unsigned debug_string_prefix_length;
  unsigned max_nscns;
  // Swap-ins of headers.
  void (*swap_filehdr_in)(const zorv_byte *ext, internal_filehdr *in);
  void (*swap_aouthdr_in)(const zorv_byte *ext, pe_opthdr *in);
  void (*swap_reloc_in)(const zorv_byte *ext, internal_reloc *in);
  // Reading hooks.
  bool (*bad_format_hook)(const internal_filehdr *fhdr);
  bool (*set_arch_mach_hook)(zorv *zfile);
  pe_tdata *(*mkobject_hook)(zorv *zfile, const internal_filehdr *fhdr, const pe_opthdr *opt);
  bool (*styp_to_sec_flags_hook)(zorv *zfile, const internal_scnhdr *hdr, const char *name,
                                 asection *sec, flagword *flags);
  void (*set_alignment_hook)(zorv *zfile, asection *sec, const internal_scnhdr *hdr);
  bool (*slurp_symbol_table)(zorv *zfile);
  bool (*symname_in_debug)(zorv *zfile, const internal_syment *sym);
  bool (*pointerize_aux_hook)(zorv *zfile, combined_entry_type *table, combined_entry_type *sym,
                              unsigned indaux, combined_entry_type *aux);
  bool (*print_aux)(zorv *zfile, FILE *file, combined_entry_type *table, combined_entry_type *sym,
                    combined_entry_type *aux, unsigned indaux);
  void (*reloc16_extra_cases)(zorv *zfile);
  int (*reloc16_estimate)(zorv *zfile);
  uint32_t (*classify_symbol)(zorv *zfile, const internal_syment *sym, const char *name);
  bool (*compute_section_file_positions)(zorv *zfile);
  bool (*start_final_link)(zorv *zfile, zorv_link_info *info);
  bool (*relocate_section)(zorv *zfile, zorv_link_info *info, zorv *input, asection *sec);
  const reloc_howto_type *(*rtype_to_howto)(zorv *zfile, unsigned type);
  bool (*adjust_symndx)(zorv *zfile, zorv_link_info *info, asection *sec, internal_reloc *rel);
  bool (*link_add_one_symbol)(zorv_link_info *info, zorv *zfile, const char *name, flagword flags,
                              asection *sec, zorv_vma value, const char *string, bool copy,
                              bool collect, zorv_link_hash_entry **entry_io);
  bool (*link_output_has_begun)(zorv *zfile, coff_final_link_info *info);
  bool (*final_link_postscript)(zorv *zfile, zorv_link_info *info);
  bool (*print_pdata)(zorv *zfile, void *stream);
};

// This target's record.
extern const coff_format_record pei_riscv64_backend;
inline const coff_format_record *coff_backend(const zorv *zfile) {
  return static_cast<const coff_format_record *>(zfile->target->backend_data);
}

// ---------------------------------------------------------------------------
// coffgen: symbols, strings, line numbers, link support

const char *coff_load_string_table(zorv *zfile);
bool coff_read_symbols(zorv *zfile);
bool coff_slurp_symbol_table(zorv *zfile);
const char *coff_symbol_name(zorv *zfile, const internal_syment *sym, char *buf);
// Frees the raw symbols and strings after recognition unless kept.
void coff_free_raw(zorv *zfile);
// Frees them whatever the keep marks, when the file's data goes (not an
// import member's, which live in its buffer).
void coff_release_raw(zorv *zfile);
long coff_symtab_upper_bound(zorv *zfile);
long coff_canonicalize_symtab(zorv *zfile, asymbol **symbols);
asymbol *coff_make_empty_symbol(zorv *zfile);
asymbol *coff_make_debug_symbol(zorv *zfile);
void coff_get_symbol_info(zorv *zfile, asymbol *symbol, struct zorv_symbol_info *info);
void coff_print_symbol(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how);
bool coff_is_local_label_name(zorv *zfile, const char *name);
alent *coff_get_lineno(zorv *zfile, asymbol *symbol);
bool coff_find_nearest_line(zorv *zfile, asymbol **symbols, asection *sec, zorv_vma offset,
                            const char **filename, const char **function, unsigned int *line,
                            unsigned int *discriminator);
bool coff_find_inliner_info(zorv *zfile, const char **filename, const char **function,
                            unsigned int *line);
bool coff_free_cached_info(zorv *zfile);
bool coff_gc_sections(zorv *zfile, zorv_link_info *info);
const char *coff_group_name(zorv *zfile, const asection *sec);
bool coff_section_already_linked(zorv *zfile, asection *sec, zorv_link_info *info);
asection *coff_section_from_number(zorv *zfile, int32_t scnum);
void coff_section_number_reset(zorv *zfile);
internal_reloc *coff_load_relocs(zorv *zfile, asection *sec, bool cache, zorv_byte *external,
                                 bool require_internal, internal_reloc *internal);
long coff_reloc_upper_bound(zorv *zfile, asection *sec);
long coff_canonicalize_reloc(zorv *zfile, asection *sec, arelent **relocs, asymbol **symbols);
// Writer side.
bool coff_order_and_write_symbols(zorv *zfile, bool *string_table_written);
bool coff_write_empty_symbols_and_strings(zorv *zfile);
bool coff_emit_line_numbers(zorv *zfile);
bool coff_emit_relocs(zorv *zfile);
uint32_t pei_symbol_kind(zorv *zfile, const internal_syment *sym, const char *name);
bool pei_swap_symbol_in(zorv *zfile, const zorv_byte *ext, internal_syment *in);
// Frees the raw symbol buffers unless kept (the public name of coff_free_raw).
void coff_drop_symbol_buffers(zorv *zfile);
// Sets a symbol's storage class, making a native entry when it has none;
// error invalid operation for a symbol of another format.
bool coff_set_storage_class(zorv *zfile, asymbol *symbol, uint8_t sclass);
// Recognises a plain COFF object (no MZ header) of this machine.
zorv_cleanup coff_object_p_plain(zorv *zfile);
// The ".debug" section holding symbol names; NULL with error "symbol needs
// debug section" without one.
const char *coff_load_debug_names(zorv *zfile, zorv_size_type *size);

// ---------------------------------------------------------------------------
// coffcode: sections, layout and the writer

bool pei_new_section(zorv *zfile, asection *sec);
bool pei_place_sections(zorv *zfile);
bool pei_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                              zorv_size_type count);
int pei_sizeof_headers(zorv *zfile, zorv_link_info *info);
bool pei_write_contents(zorv *zfile);
bool pei_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach);
bool pei_section_flags_from_header(zorv *zfile, const internal_scnhdr *hdr, const char *name,
                                   asection *sec, flagword *flags_out);
bool coff_accept_headers(zorv *zfile, uint32_t nscns, const internal_filehdr *fhdr,
                         const pe_opthdr *opt, bool have_opt);
uint32_t pei_sec_to_styp_flags(const char *name, flagword flags);
// The 8-byte header name of a string-table offset: "/decimal" up to
// 9,999,999, else "//" and six base-64 digits.
void pe_long_section_name(uint64_t offset, char out[9]);

// ---------------------------------------------------------------------------
// peicode: recognition, import-library members, private data

zorv_cleanup pe_recognise_image(zorv *zfile);
bool pei_make_private_data(zorv *zfile);
// Fills a fresh PE private data record (on the file's pool) from headers.
pe_tdata *pei_mkobject_hook(zorv *zfile, const internal_filehdr *fhdr, const pe_opthdr *opt);
extern const zorv_byte pe_default_dos_stub[64];

// ---------------------------------------------------------------------------
// peXXigen: header swapping, checksum, debug directory, private data

void pei_swap_file_header_out(zorv *zfile, const internal_filehdr *in, zorv_byte out[pe_filhsz]);
void pei_swap_optional_header_out(zorv *zfile, zorv_byte out[pe_aouthsz]);
void pei_swap_optional_header_in(const zorv_byte *in, pe_opthdr *out);
// Reads `size` bytes of optional header at the file's position; false with
// error wrong format when they are not there.
bool pei_read_optional_header(zorv *zfile, uint16_t size, pe_opthdr *out);
// The 20-byte COFF file header.
void coff_swap_file_header_in(const zorv_byte *in, internal_filehdr *out);
// Writes the 40-byte header; false after a line-number overflow.
bool pei_swap_section_header_out(zorv *zfile, const internal_scnhdr *in, bool is_text,
                                 zorv_byte out[pe_scnhsz]);
bool pei_write_checksum(zorv *zfile);
// The image checksum of a buffer (for tests): sum with end-around carry plus length.
uint32_t pei_checksum_bytes(const zorv_byte *data, size_t len, uint32_t seed, size_t total);
void pei_find_build_id(zorv *zfile);

// A debug directory entry in internal form.
struct pe_debug_entry {
  uint32_t characteristics, time_date_stamp;
  uint16_t major_version, minor_version;
  uint32_t type, size_of_data, address_of_raw_data, pointer_to_raw_data;
};
// Public operations no path of the library uses: a bare 20-byte COFF file
// header, a 28-byte debug entry, an RSDS record written at a file position
// (its size, or 0), whether a range of a section can be read, and the
// printer of two-word exception tables.
unsigned coff_swap_plain_file_header_out(const internal_filehdr *in, zorv_byte out[20]);
unsigned pei_swap_debug_entry_out(const pe_debug_entry *in, zorv_byte out[28]);
unsigned pei_write_codeview(zorv *zfile, file_ptr where, const zorv_byte guid[16], uint32_t age,
                            const char *pdb);
bool section_range_readable(zorv *zfile, asection *sec, uint64_t offset, uint64_t size);
bool pei_print_two_word_pdata(zorv *zfile, void *stream);
bool pei_copy_private_file_data(zorv *ifile, zorv *ofile);
bool pei_copy_private_section_data(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                   zorv_link_info *info);
bool pei_print_private_file_data(zorv *zfile, void *stream);
bool pei_link_postscript(zorv *zfile, zorv_link_info *info);
// Resource merging: `data` (`size` bytes at image-relative address `rva`)
// holds `nsets` resource trees one after another, set k taking
// set_sizes[k] bytes; they are rebuilt in place as one sorted tree. False
// with a message and error file truncated when the sets are malformed or
// the merged tree does not fit (data unchanged) or entries clash (the tree
// is still written).
bool pei_merge_resources(zorv *zfile, zorv_byte *data, zorv_size_type size, uint64_t rva,
                         const zorv_size_type *set_sizes, unsigned nsets);
// Sorts 12-byte exception-table rows by their first word; equal keys keep
// their order.
void pei_sort_pdata(zorv_byte *data, zorv_size_type size);
