// Source file, function and line of an address from DWARF 2-5 debugging
// information, for the link editor's messages ("file:line", "in function").
//
// Everything is lazy: loading reads .debug_info into one buffer; units are
// parsed one at a time as lookups need them; a unit's line program and DIE
// scan happen on the first lookup that touches it. Address lookups go through
// a 256-way trie of unit ranges and a per-unit function index sorted by low
// address with running maxima of the high ends.
#include "objfile/core/dwarf2.h"

#include "demangle/demangle.h"
#include "objfile/core/format.h"
#include "objfile/core/hash.h"
#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/core/opncls-debug.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "objfile/elf/elf-target.h"
#include "objfile/elf/elf.h"
#include "utility/hashtab.h"
#include "utility/splay_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The standard DWARF section names: {name, name of the compressed form}.
const dwarf_debug_section dwarf_debug_sections[] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_rnglists", ".zdebug_rnglists"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_str_offsets", ".zdebug_str_offsets"},
    {".debug_addr", ".zdebug_addr"},
    {".debug_line_str", ".zdebug_line_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {nullptr, nullptr},
};

namespace {

// Rows of the section-name table the reader uses.
enum debug_row {
  // These are indexes into dwarf_debug_sections, so the table and this list must change together,
  // and a table passed in by a caller must keep the same order. The two _alt rows name the same
  // sections as rows 3 and 15 but are read from the supplementary file.
  row_abbrev = 0,
  row_info = 3,
  row_info_alt = 4,
  row_line = 5,
  row_ranges = 11,
  row_rnglists = 12,
  row_str = 15,
  row_str_alt = 16,
  row_str_offsets = 17,
  row_addr = 18,
  row_line_str = 19,
};

// Standard constants.
enum : uint32_t {
  DW_TAG_entry_point = 0x03,
  DW_TAG_member = 0x0d,
  DW_TAG_compile_unit = 0x11,
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,

  DW_AT_location = 0x02,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13,
  DW_AT_comp_dir = 0x1b,
  DW_AT_abstract_origin = 0x31,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_external = 0x3f,
  DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_linkage_name = 0x6e,
  DW_AT_str_offsets_base = 0x72,
  DW_AT_addr_base = 0x73,
  DW_AT_MIPS_linkage_name = 0x2007,

  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_strx = 0x1a,
  DW_FORM_addrx = 0x1b,
  DW_FORM_ref_sup4 = 0x1c,
  DW_FORM_strp_sup = 0x1d,
  DW_FORM_data16 = 0x1e,
  DW_FORM_line_strp = 0x1f,
  DW_FORM_ref_sig8 = 0x20,
  DW_FORM_implicit_const = 0x21,
  DW_FORM_loclistx = 0x22,
  DW_FORM_rnglistx = 0x23,
  // The numbered strx and addrx forms must stay consecutive: the width of the index is computed
  // from the form's distance to the first one. DW_FORM_strx3 gives 0x27 - 0x25 + 1 = 3 bytes.
  DW_FORM_strx1 = 0x25,
  DW_FORM_strx2 = 0x26,
  DW_FORM_strx3 = 0x27,
  DW_FORM_strx4 = 0x28,
  DW_FORM_addrx1 = 0x29,
  DW_FORM_addrx2 = 0x2a,
  DW_FORM_addrx3 = 0x2b,
  DW_FORM_addrx4 = 0x2c,
  DW_FORM_GNU_ref_alt = 0x1f20,
  DW_FORM_GNU_strp_alt = 0x1f21,

  DW_OP_addr = 0x03,
  DW_OP_addrx = 0xa1,
  DW_OP_GNU_addr_index = 0xfb,

  DW_UT_compile = 1,
  DW_UT_type = 2,
  DW_UT_skeleton = 4,

  DW_LNS_copy = 1,
  DW_LNS_advance_pc = 2,
  DW_LNS_advance_line = 3,
  DW_LNS_set_file = 4,
  DW_LNS_set_column = 5,
  DW_LNS_negate_stmt = 6,
  DW_LNS_set_basic_block = 7,
  DW_LNS_const_add_pc = 8,
  DW_LNS_fixed_advance_pc = 9,
  DW_LNE_end_sequence = 1,
  DW_LNE_set_address = 2,
  DW_LNE_define_file = 3,
  DW_LNE_set_discriminator = 4,
  DW_LNE_HP_source_file_correlation = 0x80,

  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
  DW_LNCT_timestamp = 3,
  DW_LNCT_size = 4,
  DW_LNCT_MD5 = 5,

  DW_RLE_end_of_list = 0,
  DW_RLE_offset_pair = 4,
  DW_RLE_base_address = 5,
  DW_RLE_start_end = 6,
  DW_RLE_start_length = 7,
};

// An abbreviation's bucket is its number modulo this, so numbers 5 and 126 share bucket 5.
constexpr unsigned abbrev_hash_size = 121;
// Where separate and supplementary debug files are looked for.
constexpr const char *debug_dir = "/usr/local/lib/debug";
// Room in a new trie leaf. A full leaf is either split into a branch or replaced by one of twice
// the room.
constexpr unsigned trie_leaf_size = 16;
// Limit on a chain of DIE references. Without it, entries that refer to each other in a circle
// would recurse until the stack ran out.
constexpr int max_reference_depth = 100;

struct comp_unit;
struct dwarf2_debug;

// A list of address ranges whose first element is embedded in the owning unit or function; further
// elements are allocated from the file.
struct code_range {
  code_range *next;
  zorv_vma low;
  zorv_vma high; // exclusive; a first element with high 0 is an empty list
};

// One attribute of an abbreviation. implicit_const is -1 unless the form is
// DW_FORM_implicit_const, whose value is stored here and not in the DIE.
struct attr_spec {
  uint32_t name;
  uint32_t form;
  int64_t implicit_const;
};

// The shape shared by DIEs that name this number. The record comes from the file's memory and just
// its attribute array is on the heap, which is why free_abbrev_table frees the arrays alone.
struct abbrev_entry {
  uint32_t number;
  uint32_t tag;
  bool has_children;
  uint32_t num_attrs;
  attr_spec *attrs; // heap
  abbrev_entry *next;
};

using abbrev_table = abbrev_entry **; // abbrev_hash_size buckets

// Units that name the same offset in the abbreviation section share one parsed table through this
// cache.
struct abbrev_cache_entry {
  uint64_t offset;
  abbrev_table table;
};

void free_abbrev_table(abbrev_table abbrevs);

// Folds the upper half of the offset into the lower, so an offset below 4 GiB hashes to itself and
// 0x100000002 hashes to 3.
uint32_t abbrev_cache_hash(const void *entry) {
  uint64_t offset = static_cast<const abbrev_cache_entry *>(entry)->offset;
  return uint32_t(offset ^ (offset >> 32));
}
// Compares offsets alone, so a key on the stack with a null table is enough for a search.
int abbrev_cache_equal(const void *entry, const void *key) {
  return static_cast<const abbrev_cache_entry *>(entry)->offset ==
         static_cast<const abbrev_cache_entry *>(key)->offset;
}
// The cache owns its tables: deleting it is what releases the attribute arrays that units still
// point to, so units must not be scanned afterwards.
void abbrev_cache_free(void *entry) {
  auto *e = static_cast<abbrev_cache_entry *>(entry);
  free_abbrev_table(e->table);
  free(e);
}

// A unit's extent in the info buffer; overlapping spans compare equal, so a
// one-byte span finds the unit holding that byte.
struct unit_span {
  const zorv_byte *start;
  const zorv_byte *end;
};
// Treats spans as half open. [0,10) sorts before [10,20), while the probe [12,13) equals [10,20).
// This is a consistent order only while the spans stored in the tree do not overlap.
int unit_span_compare(splay_tree_key a, splay_tree_key b) {
  auto *x = reinterpret_cast<const unit_span *>(a);
  auto *y = reinterpret_cast<const unit_span *>(b);
  if (x->end <= y->start) return -1;
  if (x->start >= y->end) return 1;
  return 0;
}
// Releases the key alone. The unit stored as the value lives in the file's memory.
void unit_span_free(splay_tree_key key) {
  free(reinterpret_cast<unit_span *>(key));
}

// One decoded attribute value. The inner type is a struct and not a union, so a form may fill
// several members: signed constants set both sval and val, and a deferred string keeps its index
// in val until str is filled in.
struct dwarf2_attribute {
  uint32_t name;
  uint32_t form;
  struct {
    uint64_t val;
    int64_t sval;
    const char *str;
    struct {
      uint64_t size;
      const zorv_byte *data;
    } blk;
  } u;
};

// A row of the line table. Rows of a sequence are linked through prev from the highest address
// down to the lowest.
struct line_row {
  line_row *prev;
  zorv_vma address;
  char *filename;
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  // Position of the operation inside an instruction that holds several. It stays 0 when the header
  // allows one operation per instruction.
  uint8_t op_index;
  bool end_sequence;
};

// A run of rows closed by an end marker. It covers low_pc up to but not including the address of
// last_line. The lookup array is built on the first search that reaches the sequence.
struct row_sequence {
  zorv_vma low_pc;
  row_sequence *prev;
  line_row *last_line;
  line_row **line_info_lookup;
  size_t num_lines;
  // Place in the list before sorting, used as the last tie-break so that the order of equal
  // sequences is fixed.
  size_t position;
};

// A file named by the line header or by the line program. The name is not copied; it points into a
// section buffer of the debug file.
struct file_entry {
  const char *name;
  uint32_t dir;
  uint32_t time;
  uint32_t size;
};

// A decoded line table. The dirs and files arrays are on the heap and must be freed, while rows,
// row names and the sorted sequence array come from the owner's memory.
struct line_table {
  zorv *owner;
  uint32_t num_files;
  uint32_t num_dirs;
  uint32_t num_sequences;
  // Set for version 5 tables, which number directories and files from 0. Older tables number them
  // from 1 and use directory 0 for the compilation directory.
  bool use_dir_and_file_0;
  const char *comp_dir;
  const char **dirs;
  file_entry *files;
  row_sequence *sequences; // list, then array after sorting
  // The row below which the last out-of-order row was put. It serves as a hint, since rows that
  // arrive out of order tend to come in blocks.
  line_row *lcl_head;
};

// A function, entry point or inlined call. The file and caller_file strings are on the heap and
// are freed with the reader's state; the name points into a section buffer.
struct func_info {
  uint32_t tag;
  // Offset of the DIE from the start of its unit. The second pass of scan_unit_for_symbols uses it
  // to find the record made by the first.
  uint64_t unit_offset;
  // The nearest enclosing function, set for inlined calls. Following it from an inner call leads
  // outward through the callers.
  func_info *caller_func;
  char *caller_file;
  uint32_t caller_line;
  const char *name;
  // The name can be reported as it stands. While this is false, the lookup asks the ELF symbol
  // table for a name first.
  bool is_linkage;
  char *file;
  uint32_t line;
  code_range ranges;
  func_info *prev_func;
};

struct var_info {
  uint32_t tag;
  uint64_t unit_offset;
  const char *name;
  char *file;
  uint32_t line;
  zorv_vma addr;
  // True until the DIE proves to be external or to have a static address. Variables that keep it
  // are ignored by lookups.
  bool stack;
  var_info *prev_var;
};

// An entry of the sorted function index. After the table is built, high_addr is no longer the
// function's own end but the largest end among this entry and those before it.
struct lookup_funcinfo {
  func_info *function;
  zorv_vma low_addr;
  zorv_vma high_addr;
  size_t idx;
};

struct trie_range {
  comp_unit *unit;
  zorv_vma low;
  zorv_vma high;
};
struct trie_node {
  uint32_t num_room; // 0 for a branch
};
// A leaf with its ranges in the same block: the declared array has one element and the allocation
// adds room for the rest.
struct trie_leaf {
  trie_node head;
  uint32_t num_stored;
  trie_range ranges[1]; // num_room entries
};
struct trie_branch {
  trie_node head;
  trie_node *children[256];
};

// The sections and units of one file holding debug data. Buffers stay null until first needed.
// There is one such record for the main data and one for the supplementary file.
struct dwarf2_debug_file {
  zorv *zfile;
  asymbol **syms;
  // Where the next unit header starts. Moving this to the end of the buffer means that no further
  // units will be parsed.
  const zorv_byte *info_ptr;
  zorv_byte *info_buffer;
  zorv_size_type info_size;
  zorv_byte *abbrev_buffer;
  zorv_size_type abbrev_size;
  zorv_byte *line_buffer;
  zorv_size_type line_size;
  zorv_byte *str_buffer;
  zorv_size_type str_size;
  zorv_byte *str_offsets_buffer;
  zorv_size_type str_offsets_size;
  zorv_byte *addr_buffer;
  zorv_size_type addr_size;
  zorv_byte *line_str_buffer;
  zorv_size_type line_str_size;
  zorv_byte *ranges_buffer;
  zorv_size_type ranges_size;
  zorv_byte *rnglists_buffer;
  zorv_size_type rnglists_size;
  // Newest unit first. last_comp_unit is the oldest one, and prev_unit leads from it back towards
  // the newest.
  comp_unit *all_comp_units;
  // Units that had no address range when parsed. A trie search cannot find them, so address
  // lookups try them separately.
  comp_unit *all_comp_units_without_ranges;
  comp_unit *last_comp_unit;
  line_table *line_table;  // shared by units with line offset 0
  hashtab *abbrev_offsets; // abbrev_cache_entry by table offset
  trie_node *trie_root;
  splay_tree *comp_unit_tree; // comp_unit by unit_span
};

// A section whose vma is replaced for the length of a lookup: adj_vma is the laid-out address and
// saved_vma the one put back afterwards.
struct placed_section {
  asection *section;
  zorv_vma adj_vma;
  zorv_vma saved_vma;
};

// What the reader keeps for a file between calls, reached through the caller's pinfo. It is
// rebuilt when the file or the addresses of its sections change.
struct dwarf2_debug {
  const dwarf_debug_section *debug_sections;
  dwarf2_debug_file f;
  dwarf2_debug_file alt;
  // The innermost inlined call found by the last address lookup. _zorv_dwarf2_find_inliner_info
  // moves it outward by one caller per call.
  func_info *inliner_chain;
  // Section addresses at the time of loading, compared on later calls to notice a changed layout.
  zorv_vma *sec_vma;
  uint32_t sec_vma_count;
  // 0 before the layout has been computed, -1 when there is nothing to lay out, else the number of
  // placed sections. Loops from 0 to this value do nothing for -1.
  int adjusted_section_count;
  placed_section *adjusted_sections;
  uint32_t orig_id;
  // Stays false after a failed load, so a later call on an unchanged file gives up at once.
  bool info_loaded;
  // Set when f.zfile is a separate debug file opened here, and not the caller's own file.
  bool close_on_cleanup;
  zorv_hash_table *funcinfo_hash;
  zorv_hash_table *varinfo_hash;
  comp_unit *hash_units_head; // newest unit entered in the name tables
  uint32_t info_hash_count;   // lookups by symbol while the tables are off
  int info_hash_status;       // name_tables_off, _on or _disabled
};

// Lookups start with the tables off. Once they are disabled after a failure, they stay so until
// the state is rebuilt.
enum { name_tables_off = 0, name_tables_on = 1, name_tables_disabled = 2 };
// Lookups by symbol switch to name tables after this many calls.
constexpr uint32_t name_table_threshold = 100;

struct name_list_node {
  name_list_node *next;
  void *item; // func_info or var_info
};
// The hash entry must be the first member, since entries are cast between the two types.
struct name_entry {
  zorv_hash_entry root;
  name_list_node *head;
};

// One unit of the info section. Its header and first DIE are decoded when it is met; the line
// table, functions and variables follow when comp_unit_ensure_line_info is first called for it.
struct comp_unit {
  comp_unit *next_unit;
  comp_unit *next_unit_without_ranges;
  comp_unit *prev_unit;
  zorv *zfile;
  code_range arange;
  const char *name;
  abbrev_table abbrevs;
  uint32_t lang;
  const char *comp_dir;
  bool stmtlist;
  uint64_t line_offset;
  const zorv_byte *first_child_die_ptr;
  const zorv_byte *end_ptr;
  line_table *line_table;
  func_info *function_table;
  lookup_funcinfo *lookup_funcinfo_table;
  size_t number_of_functions;
  var_info *variable_table;
  dwarf2_debug *stash;
  dwarf2_debug_file *file;
  uint16_t version;
  uint8_t addr_size;
  uint8_t offset_size;
  // The compile unit's low address, to which entries of its range lists are relative until a list
  // names another base.
  zorv_vma base_address;
  // The unit's names have been entered in the name tables, so no function may be added to it from
  // then on.
  bool cached;
  // Set while one address lookup runs, so that a unit with several ranges in the same leaf is
  // tried once.
  bool mark;
  // Zero here and in dwarf_str_offset means that the base has not been seen. Indexed forms then
  // yield the bare index instead of the address or string.
  uint64_t dwarf_addr_offset;
  uint64_t dwarf_str_offset;
  // Sticky: once a unit's data has failed to decode, lookups skip it instead of repeating the work
  // and the messages.
  bool error;
  // Start of the unit including its header. References inside the unit count from here, not from
  // the first DIE.
  const zorv_byte *info_ptr_unit;
};

void dwarf_error(zorv_error_type code = zorv_error_bad_value) {
  zorv_set_error(code);
}

// ---------------------------------------------------------------------------
// Bounded readers: a field that does not fit reads as 0 and the position
// moves to the end.

uint64_t read_n(zorv *zfile, const zorv_byte *&p, const zorv_byte *end, unsigned n) {
  if (p > end || size_t(end - p) < n) {
    p = end;
    return 0;
  }
  uint64_t v = 0;
  switch (n) {
  case 1:
    v = *p;
    break;
  case 2:
    v = zorv_get_16(zfile, p);
    break;
  // There is no three-byte reader to call, so the bytes are joined by hand: 01 02 03 reads as
  // 0x010203 on a big-endian file and as 0x030201 on a little-endian one.
  case 3:
    v = zorv_big_endian(zfile) ? (uint64_t(p[0]) << 16 | uint64_t(p[1]) << 8 | p[2])
                               : (uint64_t(p[2]) << 16 | uint64_t(p[1]) << 8 | p[0]);
    break;
  case 4:
    v = zorv_get_32(zfile, p);
    break;
  case 8:
    v = zorv_get_64(zfile, p);
    break;
  default:
    break;
  }
  p += n;
  return v;
}

// Each byte gives seven bits, lowest first, and a set top bit means that more follow. E5 8E 26
// reads as 0x65 + (0x0e << 7) + (0x26 << 14) = 624485. At the end of the data the bits read so far
// are returned.
uint64_t read_uleb(const zorv_byte *&p, const zorv_byte *end) {
  uint64_t result = 0;
  unsigned shift = 0;
  while (p < end) {
    zorv_byte b = *p++;
    // Shifting by 64 or more is undefined, so surplus bits are dropped while their bytes are still
    // consumed.
    if (shift < 64) result |= uint64_t(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  return result;
}

// Like read_uleb, but bit 0x40 of the last byte is the sign and is copied into the bits above. The
// single byte 7f gives 0x7f and then, with the ones from bit 7 up, -1.
int64_t read_sleb(const zorv_byte *&p, const zorv_byte *end) {
  uint64_t result = 0;
  unsigned shift = 0;
  zorv_byte b = 0;
  while (p < end) {
    b = *p++;
    if (shift < 64) result |= uint64_t(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  if (shift < 64 && (b & 0x40)) result |= ~uint64_t(0) << shift;
  return int64_t(result);
}

// A NUL-terminated string inside [p, end); NULL when empty or unterminated.
const char *read_string(const zorv_byte *&p, const zorv_byte *end) {
  const zorv_byte *s = p;
  const void *nul = p < end ? memchr(p, 0, size_t(end - p)) : nullptr;
  if (!nul) {
    p = end;
    return nullptr;
  }
  p = static_cast<const zorv_byte *>(nul) + 1;
  // An empty string still moves the position past its NUL. The null result is what ends the
  // directory and file lists of older line headers.
  return *s ? reinterpret_cast<const char *>(s) : nullptr;
}

// Copies a string into a block the caller frees; null when memory runs out.
char *heap_string(const char *s) {
  size_t n = strlen(s) + 1;
  char *copy = static_cast<char *>(zorv_malloc(n));
  if (copy) memcpy(copy, s, n);
  return copy;
}

// Reads an address of the unit's size. Where the target sign-extends addresses, the four-byte
// value 0x80000000 becomes 0xffffffff80000000. Other sizes abort, which relies on stash_comp_unit
// letting through just 2, 4 and 8.
zorv_vma read_address(comp_unit *unit, const zorv_byte *&p, const zorv_byte *end) {
  zorv *zfile = unit->zfile;
  bool sign = zorv_get_flavour(zfile) == zorv_target_elf_flavour &&
              get_elf_backend_data(zfile)->sign_extend_vma;
  switch (unit->addr_size) {
  case 8:
    return read_n(zfile, p, end, 8);
  case 4: {
    uint64_t v = read_n(zfile, p, end, 4);
    return sign ? zorv_vma(int64_t(int32_t(uint32_t(v)))) : v;
  }
  case 2: {
    uint64_t v = read_n(zfile, p, end, 2);
    return sign ? zorv_vma(int64_t(int16_t(uint16_t(v)))) : v;
  }
  default:
    _zorv_abort(ZORV_SOURCE_MODULE, __LINE__, "read_address");
  }
}

// ---------------------------------------------------------------------------
// Section buffers

zorv_byte **section_buffer(dwarf2_debug_file *file, int row, zorv_size_type **size) {
  // Maps a row of the name table to the buffer that caches it. The alternative string row shares a
  // buffer with the plain one, as each of the two files has its own record.
  switch (row) {
  case row_abbrev:
    *size = &file->abbrev_size;
    return &file->abbrev_buffer;
  case row_line:
    *size = &file->line_size;
    return &file->line_buffer;
  case row_str:
  case row_str_alt:
    *size = &file->str_size;
    return &file->str_buffer;
  case row_str_offsets:
    *size = &file->str_offsets_size;
    return &file->str_offsets_buffer;
  case row_addr:
    *size = &file->addr_size;
    return &file->addr_buffer;
  case row_line_str:
    *size = &file->line_str_size;
    return &file->line_str_buffer;
  case row_ranges:
    *size = &file->ranges_size;
    return &file->ranges_buffer;
  case row_rnglists:
    *size = &file->rnglists_size;
    return &file->rnglists_buffer;
  // The two info rows arrive here.
  default:
    *size = &file->info_size;
    return &file->info_buffer;
  }
}

// Loads a section into *section_buffer on the first call and reuses it later, but checks `offset`
// against the size on each call. The uncompressed name is tried before the compressed one.
bool dwarf2_read_debug_section(zorv *zfile, const dwarf_debug_section *sec_row, asymbol **syms,
                               uint64_t offset, zorv_byte **section_buffer,
                               zorv_size_type *section_size) {
  const char *section_name = sec_row->uncompressed_name;
  if (*section_buffer == nullptr) {
    asection *msec = zorv_get_section_by_name(zfile, section_name);
    if (!msec) msec = zorv_get_section_by_name(zfile, sec_row->compressed_name);
    if (!msec) {
      _zorv_error_handler("DWARF error: can't find %s section.", section_name);
      dwarf_error();
      return false;
    }
    if (!(msec->flags & SEC_HAS_CONTENTS)) {
      _zorv_error_handler("DWARF error: section %s has no contents", section_name);
      dwarf_error(zorv_error_no_contents);
      return false;
    }
    // The size comes from the file, so it is tested before memory is asked for.
    if (_zorv_section_size_implausible(zfile, msec)) {
      _zorv_error_handler("DWARF error: section %s is too big", section_name);
      return false;
    }
    zorv_size_type amt =
        msec->rawsize && zfile->direction != write_direction && zfile->direction != both_direction
            ? msec->rawsize
            : msec->size;
    *section_size = amt;
    // One byte is added below, and for this value the sum would wrap to 0.
    if (amt == ~zorv_size_type(0)) {
      dwarf_error(zorv_error_no_memory);
      return false;
    }
    auto *contents = static_cast<zorv_byte *>(zorv_malloc(amt + 1));
    if (!contents) return false;
    bool ok;
    if (syms) {
      ok = zorv_read_relocated_section(zfile, msec, contents, syms) != nullptr;
    } else {
      zorv_byte *p = contents;
      ok = amt == 0 || zorv_get_full_section_contents(zfile, msec, &p);
    }
    if (!ok) {
      free(contents);
      return false;
    }
    // The extra byte ends a string that reaches the end of the section without a NUL, so callers
    // may treat a checked offset as the start of a terminated string.
    contents[amt] = 0;
    *section_buffer = contents;
  }
  // Offset 0 passes even for an empty section. Callers that go on to read data there must check
  // the size themselves.
  if (offset != 0 && offset >= *section_size) {
    _zorv_error_handler("DWARF error: offset (%lu) greater than or equal to %s size (%lu)",
                        (unsigned long)offset, section_name, (unsigned long)*section_size);
    dwarf_error();
    return false;
  }
  return true;
}

// Loads a section of the given file into its own cache, going through the file's symbols if it has
// them.
bool read_row(dwarf2_debug_file *file, const dwarf_debug_section *table, int row, uint64_t offset) {
  zorv_size_type *size;
  zorv_byte **buf = section_buffer(file, row, &size);
  return dwarf2_read_debug_section(file->zfile, &table[row], file->syms, offset, buf, size);
}

// ---------------------------------------------------------------------------
// Address trie and ranges

trie_node *alloc_trie_leaf(zorv *zfile, uint32_t room) {
  // The leaf type already holds one range, hence room - 1 more. The zeroed block starts with
  // nothing stored.
  auto *leaf = static_cast<trie_leaf *>(
      zorv_zalloc(zfile, sizeof(trie_leaf) + (room - 1) * sizeof(trie_range)));
  if (!leaf) return nullptr;
  leaf->head.num_room = room;
  return &leaf->head;
}

// Ranges that merely touch count as overlapping, so [10,20) and [20,30) can be merged into [10,30)
// in a leaf.
bool ranges_overlap(zorv_vma low1, zorv_vma high1, zorv_vma low2, zorv_vma high2) {
  if (low1 == low2 || high1 == high2) return true;
  if (low1 > low2) {
    std::swap(low1, low2);
    std::swap(high1, high2);
  }
  return low2 <= high1;
}

// The last address, inclusive, of the block that shares the first prefix_bits bits. With 8 bits
// and prefix 0x12 in the top byte it is 0x12ffffffffffffff. Zero bits are handled apart because a
// shift by 64 is undefined.
zorv_vma span_end(zorv_vma prefix, unsigned prefix_bits) {
  if (prefix_bits == 0) return ~zorv_vma(0);
  return prefix + ((zorv_vma(1) << (64 - prefix_bits)) - 1);
}

// Adds a range to the subtree at `node`, which covers the addresses starting with the given
// prefix. The result is the node to keep in place of the old one, since a full leaf is replaced by
// a larger leaf or by a branch; null means out of memory.
trie_node *addr_trie_insert(zorv *zfile, trie_node *node, zorv_vma prefix, unsigned prefix_bits,
                            comp_unit *unit, zorv_vma low, zorv_vma high) {
  if (node->num_room != 0) {
    auto *leaf = reinterpret_cast<trie_leaf *>(node);
    // A range that meets one of the same unit widens it and takes no new slot.
    for (uint32_t i = 0; i < leaf->num_stored; ++i) {
      trie_range &r = leaf->ranges[i];
      if (r.unit == unit && ranges_overlap(r.low, r.high, low, high)) {
        r.low = std::min(r.low, low);
        r.high = std::max(r.high, high);
        return node;
      }
    }
    if (leaf->num_stored == leaf->head.num_room) {
      bool split = false;
      if (prefix_bits < 64) {
        // Splitting helps just when some stored range leaves part of this block uncovered. Ranges
        // that span the whole block would be copied into all 256 children and fill them just the
        // same.
        zorv_vma last = span_end(prefix, prefix_bits);
        for (uint32_t i = 0; i < leaf->num_stored; ++i)
          if (leaf->ranges[i].low > prefix || leaf->ranges[i].high - 1 < last) split = true;
      }
      if (split) {
        // A zeroed node has num_room 0, which marks it as a branch. The stored ranges are inserted
        // again from the top, so each lands in the children it crosses.
        auto *branch = static_cast<trie_branch *>(zorv_zalloc(zfile, sizeof(trie_branch)));
        if (!branch) return nullptr;
        trie_node *b = &branch->head;
        for (uint32_t i = 0; i < leaf->num_stored; ++i) {
          b = addr_trie_insert(zfile, b, prefix, prefix_bits, leaf->ranges[i].unit,
                               leaf->ranges[i].low, leaf->ranges[i].high);
          if (!b) return nullptr;
        }
        return addr_trie_insert(zfile, b, prefix, prefix_bits, unit, low, high);
      }
      // Where a split gains nothing the leaf doubles, from 16 to 32 and so on. The old leaf is
      // left in the file's memory.
      trie_node *bigger = alloc_trie_leaf(zfile, leaf->head.num_room * 2);
      if (!bigger) return nullptr;
      auto *big = reinterpret_cast<trie_leaf *>(bigger);
      memcpy(big->ranges, leaf->ranges, leaf->num_stored * sizeof(trie_range));
      big->num_stored = leaf->num_stored;
      leaf = big;
      node = bigger;
    }
    leaf->ranges[leaf->num_stored++] = {unit, low, high};
    return node;
  }
  // In a branch the range is first cut to the addresses this node covers. Otherwise the child
  // indexes below would be taken from bits that belong to other branches. `last` is inclusive.
  auto *branch = reinterpret_cast<trie_branch *>(node);
  zorv_vma first = low, last = high - 1;
  if (prefix_bits > 0) {
    first = std::max(first, prefix);
    last = std::min(last, span_end(prefix, prefix_bits));
  }
  // The next eight address bits choose the child. With 48 bits already used the shift is 8, and
  // the range 0x1200 up to 0x1500 has its last address at 0x14ff, so it goes into children 0x12 to
  // 0x14.
  unsigned shift = 56 - prefix_bits;
  unsigned from = unsigned((first >> shift) & 0xff), to = unsigned((last >> shift) & 0xff);
  for (unsigned ch = from; ch <= to; ++ch) {
    trie_node *child = branch->children[ch];
    if (!child) {
      child = alloc_trie_leaf(zfile, trie_leaf_size);
      if (!child) return nullptr;
    }
    // The child is given the full range, not the cut one, and cuts it again for itself. Its return
    // value must be stored because the child may have been replaced.
    child = addr_trie_insert(zfile, child, prefix + (zorv_vma(ch) << shift), prefix_bits + 8, unit,
                             low, high);
    if (!child) return nullptr;
    branch->children[ch] = child;
  }
  return node;
}

// Records a range both in the trie, when one is given, and in the list of a unit or function.
// Empty ranges are dropped, as they hold no address.
bool comp_unit_add_range(comp_unit *unit, code_range *list, trie_node **trie_root, zorv_vma low,
                         zorv_vma high) {
  if (low == high) return true;
  if (trie_root) {
    trie_node *root = addr_trie_insert(unit->file->zfile, *trie_root, 0, 0, unit, low, high);
    if (!root) return false;
    *trie_root = root;
  }
  // The embedded first element is filled before any other is allocated, so a high of 0 there means
  // that the whole list is empty.
  if (list->high == 0) {
    list->low = low;
    list->high = high;
    list->next = nullptr;
    return true;
  }
  // A range that starts or ends exactly where a stored one stops extends it, so [10,20) and then
  // [20,30) remain one element. Overlapping ranges are kept as separate elements.
  for (code_range *r = list; r; r = r->next) {
    if (low == r->high) {
      r->high = high;
      return true;
    }
    if (high == r->low) {
      r->low = low;
      return true;
    }
  }
  // New elements go behind the first, which is part of its owner and cannot move.
  auto *r = static_cast<code_range *>(zorv_alloc(unit->file->zfile, sizeof(code_range)));
  if (!r) return false;
  r->low = low;
  r->high = high;
  r->next = list->next;
  list->next = r;
  return true;
}

// ---------------------------------------------------------------------------
// Abbreviations

abbrev_entry *lookup_abbrev(uint32_t number, abbrev_table abbrevs) {
  for (abbrev_entry *e = abbrevs[number % abbrev_hash_size]; e; e = e->next)
    if (e->number == number) return e;
  return nullptr;
}

// Frees the attribute arrays and clears their pointers; the entries and the bucket array belong to
// the file.
void free_abbrev_table(abbrev_table abbrevs) {
  for (unsigned i = 0; i < abbrev_hash_size; ++i)
    for (abbrev_entry *e = abbrevs[i]; e; e = e->next) {
      free(e->attrs);
      e->attrs = nullptr;
    }
}

// Returns the abbreviation table at `offset`, from the cache or parsed now. The cache owns the
// result, so callers do not free it. A table that could not be finished is not cached.
abbrev_table read_abbrevs(dwarf2_debug *stash, dwarf2_debug_file *file, uint64_t offset) {
  abbrev_cache_entry key{offset, nullptr};
  if (!file->abbrev_offsets) return nullptr;
  if (auto *hit = static_cast<abbrev_cache_entry *>(hashtab_find(file->abbrev_offsets, &key)))
    return hit->table;
  abbrev_table abbrevs = nullptr;
  if (!read_row(file, stash->debug_sections, row_abbrev, offset)) return nullptr;
  zorv *zfile = file->zfile;
  abbrevs =
      static_cast<abbrev_table>(zorv_zalloc(zfile, abbrev_hash_size * sizeof(abbrev_entry *)));
  if (!abbrevs) return nullptr;
  const zorv_byte *p = file->abbrev_buffer + offset;
  const zorv_byte *end = file->abbrev_buffer + file->abbrev_size;
  uint32_t number = uint32_t(read_uleb(p, end));
  while (number != 0) {
    auto *e = static_cast<abbrev_entry *>(zorv_zalloc(zfile, sizeof(abbrev_entry)));
    if (!e) {
      free_abbrev_table(abbrevs);
      return nullptr;
    }
    e->number = number;
    e->tag = uint32_t(read_uleb(p, end));
    e->has_children = read_n(zfile, p, end, 1) != 0;
    uint32_t room = 0;
    // Name and form are both read before the end test, because the list ends with a pair of zeros
    // and both must be consumed. An implicit constant follows its form directly and is read here
    // for the same reason.
    for (;;) {
      uint32_t name = uint32_t(read_uleb(p, end));
      uint32_t form = uint32_t(read_uleb(p, end));
      int64_t implicit = -1;
      if (form == DW_FORM_implicit_const) implicit = read_sleb(p, end);
      if (name == 0) break;
      // The array grows four slots at a time. If that fails, this entry's array is freed by hand,
      // since the entry is not in the table yet.
      if (e->num_attrs == room) {
        room += 4;
        auto *grown = static_cast<attr_spec *>(zorv_realloc(e->attrs, room * sizeof(attr_spec)));
        if (!grown) {
          free(e->attrs);
          e->attrs = nullptr;
          free_abbrev_table(abbrevs);
          return nullptr;
        }
        e->attrs = grown;
      }
      e->attrs[e->num_attrs++] = {name, form, implicit};
    }
    unsigned h = number % abbrev_hash_size;
    e->next = abbrevs[h];
    abbrevs[h] = e;
    // Tables without their terminating 0 end where the next one begins.
    if (p >= end) break;
    number = uint32_t(read_uleb(p, end));
    if (lookup_abbrev(number, abbrevs)) break;
  }
  // The table enters the cache after it has been parsed to its end.
  void **slot = hashtab_find_slot(file->abbrev_offsets, &key, HASHTAB_INSERT);
  auto *c =
      slot ? static_cast<abbrev_cache_entry *>(zorv_malloc(sizeof(abbrev_cache_entry))) : nullptr;
  if (!c) {
    // A reserved slot stays empty, which the table takes as free.
    free_abbrev_table(abbrevs);
    return nullptr;
  }
  c->offset = offset;
  c->table = abbrevs;
  *slot = c;
  return abbrevs;
}

// ---------------------------------------------------------------------------
// Attribute values

bool is_strx_form(uint32_t form) {
  return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
}
bool is_addrx_form(uint32_t form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}

// Tells whether u.val holds the attribute's value. DW_FORM_rnglistx is not in the list, so an
// index of that form is not mistaken for the offset of a range list.
bool dwarf2_form_is_integer(const dwarf2_attribute *attr) {
  switch (attr->form) {
  case DW_FORM_addr:
  case DW_FORM_data1:
  case DW_FORM_data2:
  case DW_FORM_data4:
  case DW_FORM_data8:
  case DW_FORM_sdata:
  case DW_FORM_udata:
  case DW_FORM_flag:
  case DW_FORM_flag_present:
  case DW_FORM_ref_addr:
  case DW_FORM_ref1:
  case DW_FORM_ref2:
  case DW_FORM_ref4:
  case DW_FORM_ref8:
  case DW_FORM_ref_udata:
  case DW_FORM_ref_sig8:
  case DW_FORM_sec_offset:
  case DW_FORM_implicit_const:
  case DW_FORM_addrx:
  case DW_FORM_addrx1:
  case DW_FORM_addrx2:
  case DW_FORM_addrx3:
  case DW_FORM_addrx4:
  case DW_FORM_GNU_ref_alt:
    return true;
  default:
    return false;
  }
}

// Tells whether u.str was meant to be filled; it may still be null for an empty or unreadable
// string.
bool dwarf2_form_is_string(const dwarf2_attribute *attr) {
  switch (attr->form) {
  case DW_FORM_string:
  case DW_FORM_strp:
  case DW_FORM_line_strp:
  case DW_FORM_strx:
  case DW_FORM_strx1:
  case DW_FORM_strx2:
  case DW_FORM_strx3:
  case DW_FORM_strx4:
  case DW_FORM_GNU_strp_alt:
    return true;
  default:
    return false;
  }
}

// The supplementary file named by ".gnu_debugaltlink", opened on first use.
bool open_alt_file(dwarf2_debug *stash) {
  dwarf2_debug_file *alt = &stash->alt;
  if (alt->zfile) return true;
  char *name = zorv_follow_debugaltlink(stash->f.zfile, debug_dir);
  if (!name) return false;
  zorv *zfile = zorv_openr(name, nullptr);
  free(name);
  if (!zfile) return false;
  if (!zorv_check_format(zfile, zorv_object)) {
    zorv_close(zfile);
    return false;
  }
  alt->zfile = zfile;
  // Symbols are optional. Without them the sections are read unrelocated.
  if (zorv_generic_link_read_symbols(zfile)) alt->syms = zfile->outsymbols;
  return true;
}

// Follows a string offset stored in the DIE into a string section. The position moves past the
// offset even when the section cannot be loaded, so the attributes after it still decode.
const char *read_indirect_string(comp_unit *unit, int row, zorv_byte **buffer, zorv_size_type *size,
                                 const zorv_byte *&p, const zorv_byte *end) {
  if (p > end || size_t(end - p) < unit->offset_size) {
    p = end;
    return nullptr;
  }
  uint64_t offset = read_n(unit->zfile, p, end, unit->offset_size);
  if (!dwarf2_read_debug_section(unit->file->zfile, &unit->stash->debug_sections[row],
                                 unit->file->syms, offset, buffer, size))
    return nullptr;
  const char *s = reinterpret_cast<const char *>(*buffer + offset);
  return *s ? s : nullptr;
}

// Finds a string by number: the entry in the offsets section gives its place in the string
// section. With base 8, offset size 4 and index 3 the entry lies at 8 + 3 * 4 = 20.
const char *dwarf2_string_by_index(comp_unit *unit, uint64_t index) {
  dwarf2_debug_file *file = unit->file;
  const dwarf_debug_section *table = unit->stash->debug_sections;
  if (!read_row(file, table, row_str, 0) || !read_row(file, table, row_str_offsets, 0))
    return nullptr;
  uint64_t scaled;
  uint64_t entry;
  // The index comes from the file, and a product that wrapped could slip under the size test
  // below.
  if (__builtin_mul_overflow(index, uint64_t(unit->offset_size), &scaled) ||
      __builtin_add_overflow(scaled, unit->dwarf_str_offset, &entry))
    return nullptr;
  if (entry > file->str_offsets_size || file->str_offsets_size - entry < unit->offset_size)
    return nullptr;
  const zorv_byte *p = file->str_offsets_buffer + entry;
  uint64_t str_offset =
      read_n(unit->zfile, p, file->str_offsets_buffer + file->str_offsets_size, unit->offset_size);
  if (str_offset >= file->str_size) return nullptr;
  const char *s = reinterpret_cast<const char *>(file->str_buffer + str_offset);
  return *s ? s : nullptr;
}

// The address at `index` in the unit's part of the address section: with base 8 and eight-byte
// addresses, index 2 is read at offset 24. A failure gives 0, which the caller cannot tell from a
// stored 0.
uint64_t dwarf2_read_indexed_address(comp_unit *unit, uint64_t index) {
  dwarf2_debug_file *file = unit->file;
  if (!read_row(file, unit->stash->debug_sections, row_addr, 0)) return 0;
  uint64_t scaled, offset;
  if (__builtin_mul_overflow(index, uint64_t(unit->addr_size), &scaled) ||
      __builtin_add_overflow(scaled, unit->dwarf_addr_offset, &offset))
    return 0;
  if (offset > file->addr_size || file->addr_size - offset < unit->addr_size) return 0;
  const zorv_byte *p = file->addr_buffer + offset;
  const zorv_byte *end = file->addr_buffer + file->addr_size;
  if (unit->addr_size == 4) return read_n(unit->zfile, p, end, 4);
  if (unit->addr_size == 8) return read_n(unit->zfile, p, end, 8);
  return 0;
}

// Describes a block inside the section buffer without copying it. One that does not fit gets null
// data and moves the position to the end.
const zorv_byte *read_block(zorv *zfile, dwarf2_attribute *attr, const zorv_byte *p,
                            const zorv_byte *end, uint64_t len) {
  if (p > end || uint64_t(end - p) < len) {
    attr->u.blk.size = 0;
    attr->u.blk.data = nullptr;
    return end;
  }
  (void)zfile;
  attr->u.blk.size = len;
  attr->u.blk.data = p;
  return p + len;
}

// Decodes one value of the given form and returns the position after it, or null on failure. An
// unknown form has to fail, since its length is unknown and the attributes behind it could not be
// found.
const zorv_byte *dwarf2_read_attribute_value(dwarf2_attribute *attr, uint32_t form,
                                             int64_t implicit_const, comp_unit *unit,
                                             const zorv_byte *p, const zorv_byte *end) {
  zorv *zfile = unit->zfile;
  attr->form = form;
  memset(&attr->u, 0, sizeof attr->u);
  // DW_FORM_flag_present takes no bytes, so it may stand at the very end of the data.
  if (p >= end && form != DW_FORM_flag_present) {
    _zorv_error_handler("DWARF error: info pointer extends beyond end of attributes");
    dwarf_error();
    return nullptr;
  }
  switch (form) {
  case DW_FORM_flag_present:
    attr->u.val = 1;
    break;
  // Version 2 stores this reference with the size of an address, later versions with the size of
  // an offset.
  case DW_FORM_ref_addr:
    if (unit->version >= 3) {
      attr->u.val = read_n(zfile, p, end, unit->offset_size);
      break;
    }
    [[fallthrough]];
  case DW_FORM_addr:
    attr->u.val = read_address(unit, p, end);
    break;
  case DW_FORM_GNU_ref_alt:
  case DW_FORM_sec_offset:
    attr->u.val = read_n(zfile, p, end, unit->offset_size);
    break;
  case DW_FORM_block2:
    p = read_block(zfile, attr, p, end, read_n(zfile, p, end, 2));
    break;
  case DW_FORM_block4:
    p = read_block(zfile, attr, p, end, read_n(zfile, p, end, 4));
    break;
  case DW_FORM_block1:
    p = read_block(zfile, attr, p, end, read_n(zfile, p, end, 1));
    break;
  case DW_FORM_block:
  case DW_FORM_exprloc: {
    uint64_t len = read_uleb(p, end);
    p = read_block(zfile, attr, p, end, len);
    break;
  }
  case DW_FORM_data16:
    p = read_block(zfile, attr, p, end, 16);
    break;
  case DW_FORM_data1:
  case DW_FORM_ref1:
  case DW_FORM_flag:
    attr->u.val = read_n(zfile, p, end, 1);
    break;
  case DW_FORM_data2:
  case DW_FORM_ref2:
    attr->u.val = read_n(zfile, p, end, 2);
    break;
  case DW_FORM_data4:
  case DW_FORM_ref4:
    attr->u.val = read_n(zfile, p, end, 4);
    break;
  case DW_FORM_data8:
  case DW_FORM_ref8:
  case DW_FORM_ref_sig8:
    attr->u.val = read_n(zfile, p, end, 8);
    break;
  case DW_FORM_string:
    attr->u.str = read_string(p, end);
    break;
  case DW_FORM_strp: {
    dwarf2_debug_file *f = unit->file;
    attr->u.str = read_indirect_string(unit, row_str, &f->str_buffer, &f->str_size, p, end);
    break;
  }
  case DW_FORM_line_strp: {
    dwarf2_debug_file *f = unit->file;
    attr->u.str =
        read_indirect_string(unit, row_line_str, &f->line_str_buffer, &f->line_str_size, p, end);
    break;
  }
  case DW_FORM_GNU_strp_alt: {
    // Strings of a supplementary file: only reachable when one is open.
    dwarf2_debug_file *alt = &unit->stash->alt;
    if (!open_alt_file(unit->stash)) {
      // The offset is consumed although its string cannot be had, so that the next attribute
      // starts at the right byte.
      read_n(zfile, p, end, unit->offset_size);
      attr->u.str = nullptr;
      break;
    }
    if (p > end || size_t(end - p) < unit->offset_size) {
      p = end;
      break;
    }
    uint64_t offset = read_n(zfile, p, end, unit->offset_size);
    if (!dwarf2_read_debug_section(alt->zfile, &unit->stash->debug_sections[row_str_alt], alt->syms,
                                   offset, &alt->str_buffer, &alt->str_size))
      break;
    attr->u.str = reinterpret_cast<const char *>(alt->str_buffer + offset);
    if (!*attr->u.str) attr->u.str = nullptr;
    break;
  }
  case DW_FORM_strx1:
  case DW_FORM_strx2:
  case DW_FORM_strx3:
  case DW_FORM_strx4:
  case DW_FORM_strx: {
    uint64_t index =
        form == DW_FORM_strx ? read_uleb(p, end) : read_n(zfile, p, end, form - DW_FORM_strx1 + 1);
    // Without a base the index is left in val and str stays null. stash_comp_unit puts such
    // attributes aside and resolves them after the unit's other attributes have been read.
    if (unit->dwarf_str_offset != 0)
      attr->u.str = dwarf2_string_by_index(unit, index);
    else
      attr->u.val = index;
    break;
  }
  case DW_FORM_addrx1:
  case DW_FORM_addrx2:
  case DW_FORM_addrx3:
  case DW_FORM_addrx4:
  case DW_FORM_addrx: {
    uint64_t index = form == DW_FORM_addrx ? read_uleb(p, end)
                                           : read_n(zfile, p, end, form - DW_FORM_addrx1 + 1);
    // The same rule as for strings: before the base is known, val holds the index and not an
    // address.
    attr->u.val = unit->dwarf_addr_offset != 0 ? dwarf2_read_indexed_address(unit, index) : index;
    break;
  }
  case DW_FORM_sdata:
    attr->u.sval = read_sleb(p, end);
    attr->u.val = uint64_t(attr->u.sval);
    break;
  case DW_FORM_udata:
  case DW_FORM_ref_udata:
  case DW_FORM_loclistx:
  case DW_FORM_rnglistx:
    attr->u.val = read_uleb(p, end);
    break;
  case DW_FORM_implicit_const:
    // The form becomes the ordinary signed one, so code after this sees a plain constant.
    attr->form = DW_FORM_sdata;
    attr->u.sval = implicit_const;
    attr->u.val = uint64_t(implicit_const);
    break;
  // The real form is stored in front of the value. A constant that would normally sit in the
  // abbreviation then follows it here.
  case DW_FORM_indirect: {
    uint32_t real = uint32_t(read_uleb(p, end));
    int64_t constant = 0;
    if (real == DW_FORM_implicit_const) constant = read_sleb(p, end);
    return dwarf2_read_attribute_value(attr, real, constant, unit, p, end);
  }
  default:
    _zorv_error_handler("DWARF error: invalid or unhandled FORM value: %#x", form);
    dwarf_error();
    return nullptr;
  }
  return p;
}

const zorv_byte *read_attribute(dwarf2_attribute *attr, const attr_spec *spec, comp_unit *unit,
                                const zorv_byte *p, const zorv_byte *end) {
  attr->name = spec->name;
  return dwarf2_read_attribute_value(attr, spec->form, spec->implicit_const, unit, p, end);
}

// ---------------------------------------------------------------------------
// Line tables

bool line_table_add_dir(line_table *table, const char *name, uint32_t, uint32_t, uint32_t) {
  // The array grows by five when the count is a multiple of five, that is at 0, 5, 10 and so on,
  // which saves a field for its capacity.
  if (table->num_dirs % 5 == 0) {
    auto *grown = static_cast<const char **>(
        zorv_realloc(table->dirs, (table->num_dirs + 5) * sizeof(const char *)));
    if (!grown) return false;
    table->dirs = grown;
  }
  table->dirs[table->num_dirs++] = name;
  return true;
}

// Appends a file and grows the array in the same steps as the directories. The name is not copied.
// Both functions share one signature so that line_header_read_entry_table can take either.
bool line_table_add_file(line_table *table, const char *name, uint32_t dir, uint32_t time,
                         uint32_t size) {
  if (table->num_files % 5 == 0) {
    auto *grown = static_cast<file_entry *>(
        zorv_realloc(table->files, (table->num_files + 5) * sizeof(file_entry)));
    if (!grown) return false;
    table->files = grown;
  }
  table->files[table->num_files++] = {name, dir, time, size};
  return true;
}

// Builds the full path of a file number as a heap string the caller frees. Numbers that name no
// file give "<unknown>", and null means out of memory.
char *line_table_file_path(line_table *table, uint64_t file) {
  if (!table->use_dir_and_file_0) {
    if (file == 0) return heap_string("<unknown>");
    // Older tables count from 1, so file 1 is element 0.
    --file;
  }
  if (file >= table->num_files) {
    _zorv_error_handler("DWARF error: mangled line number section (bad file number)");
    return heap_string("<unknown>");
  }
  const char *filename = table->files[file].name;
  if (!filename) return heap_string("<unknown>");
  if (filename[0] == '/') return heap_string(filename);

  const char *subdir = nullptr;
  const char *dir = nullptr;
  uint64_t dir_index = table->files[file].dir;
  // In an older table directory 0 stands for the compilation directory. It becomes an index beyond
  // the table, which leaves subdir null.
  if (!table->use_dir_and_file_0) dir_index = dir_index == 0 ? ~uint64_t(0) : dir_index - 1;
  if (dir_index < table->num_dirs) subdir = table->dirs[dir_index];
  // A relative directory lies below the compilation directory; an absolute one replaces it. With
  // "/src" as the latter, "lib" and "a.c" give "/src/lib/a.c", while "/inc" and "a.c" give
  // "/inc/a.c".
  if (!subdir || subdir[0] != '/') dir = table->comp_dir;
  if (!dir) {
    dir = subdir;
    subdir = nullptr;
  }
  if (!dir) return heap_string(filename);
  // The 2 covers one slash and the NUL. A subdirectory adds its own length and a second slash.
  size_t len = strlen(dir) + strlen(filename) + 2 + (subdir ? strlen(subdir) + 1 : 0);
  char *name = static_cast<char *>(zorv_malloc(len));
  if (!name) return nullptr;
  if (subdir)
    snprintf(name, len, "%s/%s/%s", dir, subdir, filename);
  else
    snprintf(name, len, "%s/%s", dir, filename);
  return name;
}

// Row order: address, then op index.
bool row_after(zorv_vma a1, uint8_t op1, zorv_vma a2, uint8_t op2) {
  return a1 > a2 || (a1 == a2 && op1 > op2);
}

// Adds a row and keeps the current sequence linked from high to low addresses. It replaces a row
// at the same place, starts a sequence after an end marker, appends at the top, inserts at the
// remembered place, or searches for the right one, in that order.
bool line_table_add_row(line_table *table, zorv_vma address, uint8_t op_index, const char *filename,
                        uint32_t line, uint32_t column, uint32_t discriminator, bool end_sequence) {
  auto *info = static_cast<line_row *>(zorv_zalloc(table->owner, sizeof(line_row)));
  if (!info) return false;
  info->address = address;
  info->op_index = op_index;
  info->line = line;
  info->column = column;
  info->discriminator = discriminator;
  info->end_sequence = end_sequence;
  // The row keeps its own copy, because the caller frees its file name when the program selects
  // another file.
  if (filename && filename[0]) {
    size_t n = strlen(filename) + 1;
    info->filename = static_cast<char *>(zorv_alloc(table->owner, n));
    if (!info->filename) return false;
    memcpy(info->filename, filename, n);
  }

  row_sequence *seq = table->sequences;
  if (seq && seq->last_line->address == address && seq->last_line->op_index == op_index &&
      seq->last_line->end_sequence == end_sequence) {
    // A later row at the same place replaces the earlier one.
    if (table->lcl_head == seq->last_line) table->lcl_head = info;
    info->prev = seq->last_line->prev;
    seq->last_line = info;
  } else if (!seq || seq->last_line->end_sequence) {
    // Sequence records are on the heap until line_table_sort_sequences copies them into an array
    // and frees them.
    seq = static_cast<row_sequence *>(zorv_malloc(sizeof(row_sequence)));
    if (!seq) return false;
    seq->low_pc = address;
    seq->prev = table->sequences;
    seq->last_line = info;
    seq->line_info_lookup = nullptr;
    seq->num_lines = 0;
    seq->position = 0;
    table->lcl_head = info;
    table->sequences = seq;
    table->num_sequences++;
  } else if (info->end_sequence ||
             row_after(address, op_index, seq->last_line->address, seq->last_line->op_index)) {
    // The usual case of rising addresses. An end marker goes on top whatever its address, so that
    // it closes the sequence.
    info->prev = seq->last_line;
    seq->last_line = info;
    if (!table->lcl_head) table->lcl_head = info;
  } else if (!row_after(address, op_index, table->lcl_head->address, table->lcl_head->op_index) &&
             (!table->lcl_head->prev || row_after(address, op_index, table->lcl_head->prev->address,
                                                  table->lcl_head->prev->op_index))) {
    // The new row belongs directly below the remembered one, so a block of rows in rising order is
    // placed without a search.
    info->prev = table->lcl_head->prev;
    table->lcl_head->prev = info;
    // The sequence now starts lower: without this, a block of rows that
    // arrives before a higher one could never be found.
    if (address < seq->low_pc) seq->low_pc = address;
  } else {
    // Walks down from the top until the new row lies between two neighbours. If none is lower, li2
    // ends as the lowest row and li1 as null.
    line_row *li2 = seq->last_line;
    line_row *li1 = li2->prev;
    while (li1) {
      if (!row_after(address, op_index, li2->address, li2->op_index) &&
          row_after(address, op_index, li1->address, li1->op_index))
        break;
      li2 = li1;
      li1 = li1->prev;
    }
    // Remembers the place for the next row of the block.
    table->lcl_head = li2;
    info->prev = table->lcl_head->prev;
    table->lcl_head->prev = info;
    if (address < seq->low_pc) seq->low_pc = address;
  }
  return true;
}

// Turns the list of sequences into an array sorted by low address and free of overlaps, as the
// binary search in lookup_address_in_line_info_table needs. The list nodes are freed on the way.
bool line_table_sort_sequences(line_table *table) {
  if (table->num_sequences == 0) return true;
  size_t n = table->num_sequences;
  auto *array = static_cast<row_sequence *>(zorv_alloc(table->owner, n * sizeof(row_sequence)));
  if (!array) return false;
  row_sequence *seq = table->sequences;
  for (size_t i = 0; i < n && seq; ++i) {
    row_sequence *prev = seq->prev;
    array[i] = *seq;
    array[i].prev = nullptr;
    array[i].position = i;
    free(seq);
    seq = prev;
  }
  table->sequences = nullptr;
  // Of sequences with the same start, the one reaching furthest comes first. The shorter ones then
  // count as nested and are dropped below.
  std::sort(array, array + n, [](const row_sequence &a, const row_sequence &b) {
    if (a.low_pc != b.low_pc) return a.low_pc < b.low_pc;
    if (a.last_line->address != b.last_line->address)
      return a.last_line->address > b.last_line->address;
    if (a.last_line->op_index != b.last_line->op_index)
      return a.last_line->op_index > b.last_line->op_index;
    return a.position < b.position;
  });
  // Example: [10,50), [20,40) and [30,70) become [10,50) and [50,70). The second lies inside the
  // first and goes; the third loses the part already covered.
  size_t kept = 1;
  zorv_vma last_high = array[0].last_line->address;
  for (size_t i = 1; i < n; ++i) {
    if (array[i].low_pc < last_high) {
      if (array[i].last_line->address <= last_high) continue; // nested
      array[i].low_pc = last_high;                            // trimmed
    }
    last_high = array[i].last_line->address;
    array[kept++] = array[i];
  }
  table->sequences = array;
  table->num_sequences = uint32_t(kept);
  return true;
}

// Releases the heap list of a table that is being given up. It must not be called after a
// successful sort, when the sequences are an array in the owner's memory.
void free_sequence_list(line_table *table) {
  row_sequence *seq = table->sequences;
  while (seq) {
    row_sequence *prev = seq->prev;
    free(seq);
    seq = prev;
  }
  table->sequences = nullptr;
  table->num_sequences = 0;
}

using entry_add_fn = bool (*)(line_table *, const char *, uint32_t, uint32_t, uint32_t);

// Reads a version 5 directory or file table. The table first describes the fields of an entry as
// pairs of content type and form, then gives the number of entries, then the entries themselves,
// which are passed one by one to `callback`.
bool line_header_read_entry_table(comp_unit *unit, const zorv_byte *&p, const zorv_byte *end,
                                  line_table *table, entry_add_fn callback) {
  unsigned format_count = unsigned(read_n(unit->zfile, p, end, 1));
  // The count is a single byte, so at most 255 pairs are stored.
  uint64_t formats[256][2];
  for (unsigned i = 0; i < format_count; ++i) {
    formats[i][0] = read_uleb(p, end);
    formats[i][1] = read_uleb(p, end);
  }
  uint64_t data_count = read_uleb(p, end);
  if (format_count == 0 && data_count != 0) {
    _zorv_error_handler("DWARF error: zero format count");
    dwarf_error();
    return false;
  }
  // The number of entries is the file's claim. One that exceeds the bytes left is refused before
  // the loop allocates for it.
  if (data_count > uint64_t(end - p)) {
    _zorv_error_handler("DWARF error: data count (%lx) larger than buffer size",
                        (unsigned long)data_count);
    dwarf_error();
    return false;
  }
  for (uint64_t d = 0; d < data_count; ++d) {
    const char *name = nullptr;
    uint64_t dir = 0, time = 0, size = 0;
    for (unsigned i = 0; i < format_count; ++i) {
      dwarf2_attribute attr;
      p = dwarf2_read_attribute_value(&attr, uint32_t(formats[i][1]), 0, unit, p, end);
      if (!p) return false;
      uint64_t *fld = nullptr;
      switch (formats[i][0]) {
      case DW_LNCT_path:
        if (attr.form == DW_FORM_string || attr.form == DW_FORM_line_strp ||
            is_strx_form(attr.form))
          name = attr.u.str;
        // A path is no number, so the integer handling after this switch is skipped. A path in
        // some other form leaves the name null.
        continue;
      case DW_LNCT_directory_index:
        fld = &dir;
        break;
      case DW_LNCT_timestamp:
        fld = &time;
        break;
      case DW_LNCT_size:
        fld = &size;
        break;
      case DW_LNCT_MD5:
        // The checksum was read to move past it and is not kept.
        continue;
      default:
        _zorv_error_handler("DWARF error: unknown format content type %lu",
                            (unsigned long)formats[i][0]);
        dwarf_error();
        return false;
      }
      switch (attr.form) {
      case DW_FORM_data1:
      case DW_FORM_data2:
      case DW_FORM_data4:
      case DW_FORM_data8:
      case DW_FORM_udata:
        *fld = attr.u.val;
        break;
      default:
        break;
      }
    }
    // Strings read through strx before the base is known are not names.
    if (name && is_strx_form(formats[0][1]) && unit->dwarf_str_offset == 0) name = nullptr;
    if (!callback(table, name, uint32_t(dir), uint32_t(time), uint32_t(size))) return false;
  }
  return true;
}

// Parses the line header at the unit's offset and runs its program. Each finished sequence also
// adds its address range to the unit and the trie, so decoding widens what later address lookups
// can find. Null on failure.
line_table *decode_line_info(comp_unit *unit) {
  dwarf2_debug_file *file = unit->file;
  zorv *zfile = unit->zfile;
  // The table at offset 0 is kept in the file record, so units that share it do not decode it
  // again.
  if (unit->line_offset == 0 && file->line_table) return file->line_table;
  if (!read_row(file, unit->stash->debug_sections, row_line, unit->line_offset)) return nullptr;
  if (file->line_size < 16) {
    _zorv_error_handler("DWARF error: line info section is too small (%ld)", (long)file->line_size);
    dwarf_error();
    return nullptr;
  }
  const zorv_byte *p = file->line_buffer + unit->line_offset;
  const zorv_byte *sec_end = file->line_buffer + file->line_size;
  uint64_t lh_length = read_n(zfile, p, sec_end, 4);
  unsigned offset_size = 4;
  // This value announces the 64-bit format: the real length follows in eight bytes, and offsets
  // are eight bytes wide.
  if (lh_length == 0xffffffff) {
    lh_length = read_n(zfile, p, sec_end, 8);
    offset_size = 8;
  } else if (lh_length == 0 && unit->addr_size == 8) {
    // A zero length in a unit with eight-byte addresses is read as another 64-bit layout, with the
    // length in the next four bytes.
    lh_length = read_n(zfile, p, sec_end, 4);
    offset_size = 8;
  }
  if (lh_length > uint64_t(sec_end - p)) {
    _zorv_error_handler("DWARF error: line info data is bigger (%#lx) than the space remaining in "
                        "the section (%#lx)",
                        (unsigned long)lh_length, (unsigned long)(sec_end - p));
    dwarf_error();
    return nullptr;
  }
  const zorv_byte *end = p + lh_length;
  unsigned version = unsigned(read_n(zfile, p, end, 2));
  if (version < 2 || version > 5) {
    _zorv_error_handler("DWARF error: unhandled .debug_line version %d", int(version));
    dwarf_error();
    return nullptr;
  }
  // Bytes of fixed fields still to come: the header length plus five single bytes, one more from
  // version 4 for the operations per instruction, and two more from version 5 for the address and
  // segment sizes.
  unsigned need = offset_size + (version >= 5 ? 8 : version >= 4 ? 6 : 5);
  if (p >= end || uint64_t(end - p) <= need) {
    _zorv_error_handler("DWARF error: ran out of room reading prologue");
    dwarf_error();
    return nullptr;
  }
  if (version >= 5) {
    // The address size given here is dropped; addresses in the program are read with the unit's
    // own size.
    read_n(zfile, p, end, 1);
    unsigned seg = unsigned(read_n(zfile, p, end, 1));
    if (seg != 0) {
      _zorv_error_handler("DWARF error: line info unsupported segment selector size %u", seg);
      dwarf_error();
      return nullptr;
    }
  }
  // The header length is not used, because the tables are parsed to their end and the program
  // starts right there.
  read_n(zfile, p, end, offset_size);
  unsigned min_inst = unsigned(read_n(zfile, p, end, 1));
  unsigned max_ops = 1;
  if (version >= 4) max_ops = unsigned(read_n(zfile, p, end, 1));
  // This is a divisor when the address advances, so 0 cannot be accepted.
  if (max_ops == 0) {
    _zorv_error_handler("DWARF error: invalid maximum operations per instruction");
    dwarf_error();
    return nullptr;
  }
  // The default statement flag is skipped, since rows here do not record whether they begin a
  // statement.
  read_n(zfile, p, end, 1);
  // Signed, so that a special opcode can step back: the byte 0xfb means -5.
  int line_base = int8_t(read_n(zfile, p, end, 1));
  unsigned line_range = unsigned(read_n(zfile, p, end, 1));
  unsigned opcode_base = unsigned(read_n(zfile, p, end, 1));
  // The opcode base is one more than the number of standard opcodes, and that many operand counts
  // follow.
  if (opcode_base == 0 || p + opcode_base - 1 >= end) {
    _zorv_error_handler("DWARF error: ran out of room reading opcodes");
    dwarf_error();
    return nullptr;
  }
  // Operand counts let the loop step over a standard opcode it does not know. The base is a single
  // byte, so the indexes stay below 255.
  unsigned char lengths[256];
  lengths[0] = 1;
  for (unsigned i = 1; i < opcode_base; ++i)
    lengths[i] = *p++;

  auto *table = static_cast<line_table *>(zorv_zalloc(zfile, sizeof(line_table)));
  if (!table) return nullptr;
  table->owner = zfile;
  table->comp_dir = unit->comp_dir;
  // Releases the heap parts of an unfinished table. The table record and its rows remain in the
  // file's memory.
  auto fail = [&]() -> line_table * {
    free_sequence_list(table);
    free(table->files);
    free(table->dirs);
    table->files = nullptr;
    table->dirs = nullptr;
    return nullptr;
  };

  if (version >= 5) {
    table->use_dir_and_file_0 = true;
    if (!line_header_read_entry_table(unit, p, end, table, line_table_add_dir) ||
        !line_header_read_entry_table(unit, p, end, table, line_table_add_file))
      return fail();
  } else {
    // Before version 5 the directories and then the files are plain lists, each ended by an empty
    // string.
    for (;;) {
      const char *dir = read_string(p, end);
      if (!dir) break;
      if (!line_table_add_dir(table, dir, 0, 0, 0)) return fail();
    }
    for (;;) {
      const char *name = read_string(p, end);
      if (!name) break;
      uint32_t dir = uint32_t(read_uleb(p, end));
      uint32_t time = uint32_t(read_uleb(p, end));
      uint32_t size = uint32_t(read_uleb(p, end));
      if (!line_table_add_file(table, name, dir, time, size)) return fail();
    }
  }

  // Each turn runs one sequence, starting with fresh registers and ending at its end marker.
  while (p < end) {
    zorv_vma address = 0;
    unsigned op_index = 0;
    // The file register starts at 1. A zero-based table holding only file 0
    // is common and valid (rows then name file 0 themselves), so a missing
    // file 1 gives no name rather than a bad-file-number message.
    uint32_t first_file = table->use_dir_and_file_0 ? 1 : 0;
    char *filename = table->num_files > first_file ? line_table_file_path(table, 1) : nullptr;
    uint32_t line = 1, column = 0, discriminator = 0;
    bool end_sequence = false;
    // Start values at the opposite extremes, so the first row sets both ends.
    zorv_vma low_pc = ~zorv_vma(0), high_pc = 0;
    // Moves the address by a number of operations. With 4 operations per instruction, index 3 and
    // a step of 2, q is 5: the address grows by one instruction and the index becomes 1.
    auto advance = [&](uint64_t adj) {
      if (max_ops == 1) {
        address += adj * min_inst;
      } else {
        uint64_t q = op_index + adj;
        address += (q / max_ops) * min_inst;
        op_index = unsigned(q % max_ops);
      }
    };
    auto add_row = [&]() {
      if (!line_table_add_row(table, address, uint8_t(op_index), filename, line, column,
                              discriminator, end_sequence))
        return false;
      // A discriminator applies to one row, so it goes back to 0 after use.
      discriminator = 0;
      low_pc = std::min(low_pc, address);
      high_pc = std::max(high_pc, address);
      return true;
    };
    bool failed = false;
    while (!end_sequence && !failed) {
      // At the end of the data an opcode 0 is supplied. Its case finds no bytes left and fails, so
      // a program without an end marker stops instead of looping.
      unsigned op = p < end ? *p++ : 0;
      if (op >= opcode_base) {
        if (line_range == 0) {
          failed = true;
          break;
        }
        // A special opcode moves address and line together and adds a row. With base 13, line base
        // -5 and range 14, opcode 75 gives 62: 62 / 14 advances the address by 4 operations, and
        // 62 % 14 = 6 moves the line by -5 + 6 = 1.
        unsigned adj = op - opcode_base;
        advance(adj / line_range);
        line += uint32_t(line_base + int(adj % line_range));
        if (!add_row()) failed = true;
        continue;
      }
      switch (op) {
      // An extended opcode is a 0, a length and a second opcode byte. The known ones are decoded
      // by their own operands, and the length is needed just for the one that is skipped.
      case 0: {
        uint64_t len = read_uleb(p, end);
        if (p >= end) {
          _zorv_error_handler("DWARF error: mangled line number section");
          dwarf_error();
          failed = true;
          break;
        }
        unsigned sub = *p++;
        switch (sub) {
        // The marker's row supplies the first address after the sequence, so the range from the
        // lowest to the highest row is already half open.
        case DW_LNE_end_sequence:
          end_sequence = true;
          if (!add_row() ||
              !comp_unit_add_range(unit, &unit->arange, &file->trie_root, low_pc, high_pc))
            failed = true;
          break;
        case DW_LNE_set_address:
          // An absolute address begins a new instruction, hence the index of 0.
          address = read_address(unit, p, end);
          op_index = 0;
          break;
        case DW_LNE_define_file: {
          const char *name = read_string(p, end);
          uint32_t dir = uint32_t(read_uleb(p, end));
          uint32_t time = uint32_t(read_uleb(p, end));
          uint32_t size = uint32_t(read_uleb(p, end));
          if (!line_table_add_file(table, name, dir, time, size)) failed = true;
          break;
        }
        case DW_LNE_set_discriminator:
          discriminator = uint32_t(read_uleb(p, end));
          break;
        case DW_LNE_HP_source_file_correlation:
          if (len == 0 || len - 1 > uint64_t(end - p))
            p = end;
          else
            p += len - 1;
          break;
        default:
          _zorv_error_handler("DWARF error: mangled line number section");
          dwarf_error();
          failed = true;
          break;
        }
        break;
      }
      case DW_LNS_copy:
        if (!add_row()) failed = true;
        break;
      case DW_LNS_advance_pc:
        advance(read_uleb(p, end));
        break;
      case DW_LNS_advance_line:
        // A negative step wraps as an unsigned number and still gives the right line: 10 with a
        // step of -3 becomes 7.
        line += uint32_t(read_sleb(p, end));
        break;
      case DW_LNS_set_file: {
        char *name = line_table_file_path(table, read_uleb(p, end));
        // Rows hold copies of the name, so the old string can go.
        free(filename);
        filename = name;
        break;
      }
      case DW_LNS_set_column:
        column = uint32_t(read_uleb(p, end));
        break;
      case DW_LNS_negate_stmt:
      case DW_LNS_set_basic_block:
        break;
      case DW_LNS_const_add_pc:
        if (line_range == 0) {
          failed = true;
          break;
        }
        // Advances the address as special opcode 255 would, but leaves the line alone and adds no
        // row. With base 13 and range 14 the step is 242 / 14 = 17.
        advance((255 - opcode_base) / line_range);
        break;
      case DW_LNS_fixed_advance_pc:
        // The operand is a plain byte distance and is not multiplied by the instruction length.
        address += read_n(zfile, p, end, 2);
        op_index = 0;
        break;
      default:
        // An opcode without a case here is skipped through its operand count from the header.
        for (unsigned i = 0; i < lengths[op]; ++i)
          read_uleb(p, end);
        break;
      }
    }
    // Freed before the failure test so that both ways out release it.
    free(filename);
    if (failed) return fail();
  }
  if (!line_table_sort_sequences(table)) return fail();
  if (unit->line_offset == 0) file->line_table = table;
  return table;
}

// Builds the array of rows for the binary search, once per sequence. The list runs downward, so
// the array is filled from its end and comes out in rising order.
bool build_line_info_table(line_table *table, row_sequence *seq) {
  if (seq->line_info_lookup) return true;
  size_t n = 0;
  for (line_row *r = seq->last_line; r; r = r->prev)
    ++n;
  auto **index = static_cast<line_row **>(zorv_alloc(table->owner, n * sizeof(line_row *)));
  if (!index) return false;
  size_t i = n;
  for (line_row *r = seq->last_line; r; r = r->prev)
    index[--i] = r;
  seq->line_info_lookup = index;
  seq->num_lines = n;
  return true;
}

// Searches first for the sequence that holds the address, then for the row inside it. The first
// search relies on the sequences being sorted and disjoint, the second on the rows being in rising
// order.
bool lookup_address_in_line_info_table(line_table *table, zorv_vma addr, const char **filename,
                                       uint32_t *linenumber, uint32_t *discriminator) {
  size_t low = 0, high = table->num_sequences;
  row_sequence *seq = nullptr;
  while (low < high) {
    size_t mid = (low + high) / 2;
    row_sequence *s = &table->sequences[mid];
    if (addr < s->low_pc)
      high = mid;
    else if (addr >= s->last_line->address)
      low = mid + 1;
    else {
      seq = s;
      break;
    }
  }
  if (!seq || !build_line_info_table(table, seq)) return false;
  low = 0;
  high = seq->num_lines;
  line_row *info = nullptr;
  // A row holds up to the start of the next: with rows at 10, 14 and 20, address 15 takes the row
  // at 14.
  while (low < high) {
    size_t mid = (low + high) / 2;
    line_row *r = seq->line_info_lookup[mid];
    if (addr < r->address)
      high = mid;
    else if (mid + 1 < seq->num_lines && addr >= seq->line_info_lookup[mid + 1]->address)
      low = mid + 1;
    else {
      info = r;
      break;
    }
  }
  // The closing row marks an end and names no source line, so it does not count as a match.
  if (info && !info->end_sequence && info != seq->last_line) {
    *filename = info->filename;
    *linenumber = info->line;
    if (discriminator) *discriminator = info->discriminator;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// DIE scan

bool scan_unit_for_symbols(comp_unit *unit);
bool comp_unit_ensure_line_info(comp_unit *unit);
comp_unit *stash_comp_unit(dwarf2_debug *stash, dwarf2_debug_file *file);

// Adds the ranges of the list at `offset` to `list` and the trie. Up to version 4 a list is pairs
// of addresses, from version 5 a series of tagged entries. It succeeds when the list's end entry
// is reached; ranges added before a failure stay.
bool comp_unit_read_range_list(comp_unit *unit, code_range *list, trie_node **trie_root,
                               uint64_t offset) {
  dwarf2_debug_file *file = unit->file;
  zorv *zfile = unit->zfile;
  zorv_vma base = unit->base_address;
  if (unit->version <= 4) {
    if (!read_row(file, unit->stash->debug_sections, row_ranges, 0)) return false;
    if (offset > file->ranges_size) return false;
    const zorv_byte *p = file->ranges_buffer + offset;
    const zorv_byte *end = file->ranges_buffer + file->ranges_size;
    // The largest address of the unit's size, 0xffffffff for four bytes. Eight bytes are handled
    // apart, as a shift by 64 is undefined.
    zorv_vma all_ones =
        unit->addr_size == 8 ? ~zorv_vma(0) : (zorv_vma(1) << (unit->addr_size * 8)) - 1;
    for (;;) {
      if (size_t(end - p) < 2u * unit->addr_size) return false;
      zorv_vma low = read_address(unit, p, end);
      zorv_vma high = read_address(unit, p, end);
      if (low == 0 && high == 0) return true;
      // A pair whose low part is all ones sets a new base for the pairs after it. The comparison
      // is masked because read_address may have sign-extended the value.
      if ((low & all_ones) == all_ones && (high & all_ones) != all_ones) {
        base = high;
        continue;
      }
      if (!comp_unit_add_range(unit, list, trie_root, base + low, base + high)) return false;
    }
  }
  if (!read_row(file, unit->stash->debug_sections, row_rnglists, 0)) return false;
  if (offset >= file->rnglists_size) return false;
  const zorv_byte *p = file->rnglists_buffer + offset;
  const zorv_byte *end = file->rnglists_buffer + file->rnglists_size;
  for (;;) {
    if (p >= end) return false;
    unsigned kind = *p++;
    zorv_vma low, high;
    switch (kind) {
    case DW_RLE_end_of_list:
      return true;
    case DW_RLE_base_address:
      if (size_t(end - p) < unit->addr_size) return false;
      base = read_address(unit, p, end);
      continue;
    case DW_RLE_offset_pair:
      // Both offsets are relative to the current base. They are read in separate statements
      // because their order in the data matters.
      low = base + read_uleb(p, end);
      high = base + read_uleb(p, end);
      break;
    case DW_RLE_start_end:
      if (size_t(end - p) < 2u * unit->addr_size) return false;
      low = read_address(unit, p, end);
      high = read_address(unit, p, end);
      break;
    case DW_RLE_start_length:
      if (size_t(end - p) < unit->addr_size) return false;
      low = read_address(unit, p, end);
      high = low + read_uleb(p, end);
      break;
    // An entry of another kind cannot be skipped, as its length is unknown, so the list is given
    // up.
    default:
      return false;
    }
    if (!comp_unit_add_range(unit, list, trie_root, low, high)) return false;
  }
  (void)zfile;
}

// The demangling style for a unit's language code. The callers here just ask whether it is 0, and
// then take a DIE's plain name as the symbol's own name. A code that is not listed gives the
// automatic style.
int dwarf2_language_demangle_style(uint32_t lang) {
  switch (lang) {
  case 0x01:
  case 0x02:
  case 0x05:
  case 0x06:
  case 0x07:
  case 0x09:
  case 0x0c:
  case 0x0f:
  case 0x12:
  case 0x1d:
  case 0x2c:
  case 0x2d:
  case 0x31:
  case 0x3e:
  case 0x3f:
  case 0x8001:
  case 0x8004:
  case 0x8006:
  case 0x8007:
  case 0x8765:
    return 0;
  case 0x03:
  case 0x0d:
  case 0x2e:
  case 0x2f:
    return DEMANGLE_STYLE_ADA;
  case 0x04:
  case 0x19:
  case 0x1a:
  case 0x21:
  case 0x2a:
  case 0x2b:
  case 0x3a:
    return DEMANGLE_STYLE_ITANIUM;
  case 0x0b:
    return DEMANGLE_STYLE_JAVA;
  case 0x13:
    return DEMANGLE_STYLE_D;
  case 0x1c:
  case 0x9000:
    return DEMANGLE_STYLE_RUST;
  default:
    return DEMANGLE_STYLE_AUTO;
  }
}

// Finds the unit that holds a DIE among the units parsed so far. Null may just mean that the unit
// has not been reached yet, so callers go on parsing and test again.
comp_unit *find_unit_containing(dwarf2_debug_file *file, const zorv_byte *die) {
  if (!file->comp_unit_tree) return nullptr;
  unit_span key{die, die + 1};
  splay_tree_node *n =
      splay_tree_lookup(file->comp_unit_tree, reinterpret_cast<splay_tree_key>(&key));
  return n ? reinterpret_cast<comp_unit *>(n->value) : nullptr;
}

// Follows a reference to another DIE and takes from it what the referring one lacks: name,
// declaring file and line. The target may lie in the same unit, in another unit or in the
// supplementary file. A name already found is kept unless a linkage name turns up.
bool dwarf2_read_referenced_die(comp_unit *unit, dwarf2_attribute *attr, int depth,
                                const char **name, bool *is_linkage, char **filename,
                                uint32_t *linenumber) {
  if (depth >= max_reference_depth) {
    _zorv_error_handler("DWARF error: abstract instance recursion detected");
    dwarf_error();
    return false;
  }
  dwarf2_debug_file *file = unit->file;
  uint64_t die_ref = attr->u.val;
  const zorv_byte *info_ptr;
  // This form counts from the start of the whole info section, so it may lead into another unit. A
  // 0 is taken as no reference.
  if (attr->form == DW_FORM_ref_addr) {
    if (die_ref == 0) return true;
    if (die_ref >= file->info_size) {
      _zorv_error_handler("DWARF error: invalid abstract instance DIE ref");
      dwarf_error();
      return false;
    }
    info_ptr = file->info_buffer + die_ref;
  } else if (attr->form == DW_FORM_GNU_ref_alt) {
    dwarf2_debug *stash = unit->stash;
    dwarf2_debug_file *alt = &stash->alt;
    bool had_info = alt->info_buffer != nullptr;
    if (!open_alt_file(stash) ||
        !dwarf2_read_debug_section(alt->zfile, &stash->debug_sections[row_info_alt], alt->syms,
                                   die_ref, &alt->info_buffer, &alt->info_size) ||
        die_ref >= alt->info_size) {
      _zorv_error_handler("DWARF error: unable to read alt ref %lu", (unsigned long)die_ref);
      dwarf_error();
      return false;
    }
    // The first load of the supplementary data also sets the place where its units are parsed
    // from. Doing this again later would parse the same units twice.
    if (!had_info) alt->info_ptr = alt->info_buffer;
    info_ptr = alt->info_buffer + die_ref;
    comp_unit *u = find_unit_containing(alt, info_ptr);
    // Parses further units of the supplementary file until one holds the DIE.
    while (!u) {
      comp_unit *next = stash_comp_unit(stash, alt);
      if (!next) break;
      if (info_ptr >= next->info_ptr_unit && info_ptr < next->end_ptr) u = next;
    }
    if (!u) {
      _zorv_error_handler("DWARF error: unable to locate abstract instance DIE ref %lu",
                          (unsigned long)die_ref);
      dwarf_error();
      return false;
    }
    // From here on the target's own unit is used: the abbreviations, the sizes and the string
    // bases of the referring unit do not fit its data.
    unit = u;
  } else {
    // The other forms count from the start of the unit's header, so 0 cannot be a DIE.
    size_t total = size_t(unit->end_ptr - unit->info_ptr_unit);
    if (die_ref == 0 || die_ref >= total) {
      _zorv_error_handler("DWARF error: invalid abstract instance DIE ref");
      dwarf_error();
      return false;
    }
    info_ptr = unit->info_ptr_unit + die_ref;
  }
  // When the reference leaves the current unit, its owner is looked up and, if need be, parsed
  // first.
  if (attr->form == DW_FORM_ref_addr &&
      (info_ptr < unit->info_ptr_unit || info_ptr >= unit->end_ptr)) {
    comp_unit *u = find_unit_containing(file, info_ptr);
    while (!u) {
      comp_unit *next = stash_comp_unit(unit->stash, file);
      if (!next) break;
      if (info_ptr >= next->info_ptr_unit && info_ptr < next->end_ptr) u = next;
    }
    if (!u) {
      _zorv_error_handler("DWARF error: unable to locate abstract instance DIE ref %lu",
                          (unsigned long)die_ref);
      dwarf_error();
      return false;
    }
    unit = u;
  }
  const zorv_byte *end = unit->end_ptr;
  uint32_t number = uint32_t(read_uleb(info_ptr, end));
  // A null entry has no attributes to take, which is not an error.
  if (number == 0) return true;
  abbrev_entry *abbrev = lookup_abbrev(number, unit->abbrevs);
  if (!abbrev) {
    _zorv_error_handler("DWARF error: could not find abbrev number %u", number);
    dwarf_error();
    return false;
  }
  for (uint32_t i = 0; i < abbrev->num_attrs; ++i) {
    dwarf2_attribute a;
    info_ptr = read_attribute(&a, &abbrev->attrs[i], unit, info_ptr, end);
    // A broken attribute ends the reading but keeps what was found before it.
    if (!info_ptr) break;
    switch (a.name) {
    case DW_AT_name:
      // The plain name is taken if none is known yet, while a linkage name below replaces whatever
      // is there.
      if (!*name && dwarf2_form_is_string(&a)) {
        *name = a.u.str;
        if (dwarf2_language_demangle_style(unit->lang) == 0) *is_linkage = true;
      }
      break;
    case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name:
      if (dwarf2_form_is_string(&a)) {
        *name = a.u.str;
        *is_linkage = true;
      }
      break;
    case DW_AT_specification:
      // The target may itself refer to a declaration, so the depth is passed on and counted.
      if (dwarf2_form_is_integer(&a) &&
          !dwarf2_read_referenced_die(unit, &a, depth + 1, name, is_linkage, filename, linenumber))
        return false;
      break;
    case DW_AT_decl_file:
      // The target's unit may not have its line table yet, and the file number means nothing
      // without it. For a unit that is being scanned the table is already set, so this returns at
      // once and starts no second scan.
      if (!comp_unit_ensure_line_info(unit)) return false;
      if (dwarf2_form_is_integer(&a) && unit->line_table) {
        free(*filename);
        *filename = line_table_file_path(unit->line_table, a.u.val);
      }
      break;
    case DW_AT_decl_line:
      if (dwarf2_form_is_integer(&a)) *linenumber = uint32_t(a.u.val);
      break;
    default:
      break;
    }
  }
  return true;
}

bool is_function_tag(uint32_t tag) {
  return tag == DW_TAG_subprogram || tag == DW_TAG_entry_point || tag == DW_TAG_inlined_subroutine;
}

// Walks the unit's DIEs twice: first to create a record per function and variable, then to fill in
// their attributes. The line table should be decoded before this, as file numbers are turned into
// paths here.
bool scan_unit_for_symbols(comp_unit *unit) {
  zorv *zfile = unit->zfile;
  const zorv_byte *info_ptr = unit->first_child_die_ptr;
  const zorv_byte *end = unit->end_ptr;
  // Kept across calls, so that a run of DIEs with the same missing number is reported once.
  static uint32_t last_missing_abbrev = 0;

  size_t stack_size = 32;
  // For each depth, the function whose DIE is open there, or null when the DIE is something else.
  auto **nested = static_cast<func_info **>(zorv_malloc(stack_size * sizeof(func_info *)));
  if (!nested) return false;
  nested[0] = nullptr;
  int level = 0;
  auto fail = [&]() {
    free(nested);
    return false;
  };

  // First pass: create the records in DIE order.
  while (level >= 0) {
    if (info_ptr >= end) return fail();
    uint64_t offset = uint64_t(info_ptr - unit->info_ptr_unit);
    uint32_t number = uint32_t(read_uleb(info_ptr, end));
    // A null entry closes a list of children. The one that closes the unit's top list brings the
    // level to -1 and ends the loop.
    if (number == 0) {
      --level;
      continue;
    }
    abbrev_entry *abbrev = lookup_abbrev(number, unit->abbrevs);
    if (!abbrev) {
      if (number != last_missing_abbrev) {
        _zorv_error_handler("DWARF error: could not find abbrev number %u", number);
        last_missing_abbrev = number;
      }
      dwarf_error();
      return fail();
    }
    func_info *func = nullptr;
    if (is_function_tag(abbrev->tag)) {
      func = static_cast<func_info *>(zorv_zalloc(zfile, sizeof(func_info)));
      if (!func) return fail();
      func->tag = abbrev->tag;
      func->unit_offset = offset;
      func->prev_func = unit->function_table;
      unit->function_table = func;
      unit->number_of_functions++;
      // A function added now would be absent from name tables that already cover this unit.
      ZORV_ASSERT(!unit->cached);
      // The caller is the nearest function further out. Levels that hold other DIEs, such as a
      // block between the two, are null and are passed over.
      if (func->tag == DW_TAG_inlined_subroutine)
        for (int i = level - 1; i >= 0; --i)
          if (nested[i]) {
            func->caller_func = nested[i];
            break;
          }
      nested[level] = func;
    } else {
      if (abbrev->tag == DW_TAG_variable || abbrev->tag == DW_TAG_member) {
        auto *var = static_cast<var_info *>(zorv_zalloc(zfile, sizeof(var_info)));
        if (!var) return fail();
        var->tag = abbrev->tag;
        // Assumed until the second pass finds the variable external or at a static address.
        var->stack = true;
        var->unit_offset = offset;
        var->prev_var = unit->variable_table;
        unit->variable_table = var;
      }
      nested[level] = nullptr;
    }
    // The values are read here just to reach the next DIE.
    for (uint32_t i = 0; i < abbrev->num_attrs; ++i) {
      dwarf2_attribute attr;
      info_ptr = read_attribute(&attr, &abbrev->attrs[i], unit, info_ptr, end);
      if (!info_ptr) return fail();
    }
    if (abbrev->has_children) {
      ++level;
      if (size_t(level) >= stack_size) {
        stack_size *= 2;
        auto **grown =
            static_cast<func_info **>(zorv_realloc(nested, stack_size * sizeof(func_info *)));
        if (!grown) return fail();
        nested = grown;
      }
      nested[level] = nullptr;
    }
  }

  // Reverse both tables into DIE order.
  auto reverse_funcs = [&]() {
    func_info *prev = nullptr;
    for (func_info *f = unit->function_table; f;) {
      func_info *next = f->prev_func;
      f->prev_func = prev;
      prev = f;
      f = next;
    }
    unit->function_table = prev;
  };
  auto reverse_vars = [&]() {
    var_info *prev = nullptr;
    for (var_info *v = unit->variable_table; v;) {
      var_info *next = v->prev_var;
      v->prev_var = prev;
      prev = v;
      v = next;
    }
    unit->variable_table = prev;
  };
  reverse_funcs();
  reverse_vars();

  // Second pass: fill in the attributes. Records are in DIE order, so the
  // one after the last found is almost always the next one wanted.
  info_ptr = unit->first_child_die_ptr;
  level = 0;
  func_info *last_func = nullptr;
  var_info *last_var = nullptr;
  while (level >= 0) {
    // The first pass has walked these same bytes to the end, so the position and abbreviation
    // tests made there are not repeated.
    uint64_t offset = uint64_t(info_ptr - unit->info_ptr_unit);
    uint32_t number = uint32_t(read_uleb(info_ptr, end));
    if (number == 0) {
      --level;
      continue;
    }
    abbrev_entry *abbrev = lookup_abbrev(number, unit->abbrevs);
    func_info *func = nullptr;
    var_info *var = nullptr;
    if (is_function_tag(abbrev->tag)) {
      func_info *f = last_func ? last_func->prev_func : unit->function_table;
      if (!f || f->unit_offset != offset)
        for (f = unit->function_table; f && f->unit_offset != offset; f = f->prev_func) {
        }
      if (!f) return fail();
      func = last_func = f;
    } else if (abbrev->tag == DW_TAG_variable || abbrev->tag == DW_TAG_member) {
      var_info *v = last_var ? last_var->prev_var : unit->variable_table;
      if (!v || v->unit_offset != offset)
        for (v = unit->variable_table; v && v->unit_offset != offset; v = v->prev_var) {
        }
      if (!v) return fail();
      var = last_var = v;
    }
    // Gathered first and combined after the loop, since the two attributes may come in either
    // order.
    zorv_vma low_pc = 0, high_pc = 0;
    bool high_pc_relative = false;
    for (uint32_t i = 0; i < abbrev->num_attrs; ++i) {
      dwarf2_attribute attr;
      info_ptr = read_attribute(&attr, &abbrev->attrs[i], unit, info_ptr, end);
      if (!info_ptr) return fail();
      if (func) {
        switch (attr.name) {
        case DW_AT_name:
          // A name found already, possibly a linkage name, is not replaced by the plain one.
          if (!func->name && dwarf2_form_is_string(&attr)) {
            func->name = attr.u.str;
            if (dwarf2_language_demangle_style(unit->lang) == 0) func->is_linkage = true;
          }
          break;
        case DW_AT_linkage_name:
        case DW_AT_MIPS_linkage_name:
          if (dwarf2_form_is_string(&attr)) {
            func->name = attr.u.str;
            func->is_linkage = true;
          }
          break;
        case DW_AT_low_pc:
          if (dwarf2_form_is_integer(&attr)) low_pc = attr.u.val;
          break;
        case DW_AT_high_pc:
          if (dwarf2_form_is_integer(&attr)) {
            high_pc = attr.u.val;
            // A high end that is not in address form is a length. With low 0x1000 and a constant
            // 0x40 the function ends at 0x1040.
            high_pc_relative = attr.form != DW_FORM_addr;
          }
          break;
        case DW_AT_ranges:
          // The ranges also go into the trie, so an address in one of them leads to this unit.
          if (dwarf2_form_is_integer(&attr) &&
              !comp_unit_read_range_list(unit, &func->ranges, &unit->file->trie_root, attr.u.val))
            return fail();
          break;
        case DW_AT_abstract_origin:
        case DW_AT_specification:
          // An inlined call or an out-of-class definition often has no name of its own and takes
          // it from the DIE it refers to.
          if (dwarf2_form_is_integer(&attr) &&
              !dwarf2_read_referenced_die(unit, &attr, 0, &func->name, &func->is_linkage,
                                          &func->file, &func->line))
            return fail();
          break;
        case DW_AT_decl_file:
          if (dwarf2_form_is_integer(&attr) && unit->line_table) {
            // The reference above may already have stored a path, which is released before this
            // one takes its place.
            free(func->file);
            func->file = line_table_file_path(unit->line_table, attr.u.val);
          }
          break;
        case DW_AT_decl_line:
          if (dwarf2_form_is_integer(&attr)) func->line = uint32_t(attr.u.val);
          break;
        case DW_AT_call_file:
          if (dwarf2_form_is_integer(&attr) && unit->line_table) {
            free(func->caller_file);
            func->caller_file = line_table_file_path(unit->line_table, attr.u.val);
          }
          break;
        case DW_AT_call_line:
          if (dwarf2_form_is_integer(&attr)) func->caller_line = uint32_t(attr.u.val);
          break;
        default:
          break;
        }
      } else if (var) {
        switch (attr.name) {
        case DW_AT_name:
          if (dwarf2_form_is_string(&attr)) var->name = attr.u.str;
          break;
        case DW_AT_decl_file:
          if (dwarf2_form_is_integer(&attr) && unit->line_table) {
            free(var->file);
            var->file = line_table_file_path(unit->line_table, attr.u.val);
          }
          break;
        case DW_AT_decl_line:
          if (dwarf2_form_is_integer(&attr)) var->line = uint32_t(attr.u.val);
          break;
        case DW_AT_external:
          if (dwarf2_form_is_integer(&attr) && attr.u.val != 0) var->stack = false;
          break;
        case DW_AT_specification:
          // A bad reference costs a variable its details but not the scan, whereas for a function
          // it fails the unit.
          if (dwarf2_form_is_integer(&attr) && attr.u.val != 0) {
            bool linkage = false;
            if (!dwarf2_read_referenced_die(unit, &attr, 0, &var->name, &linkage, &var->file,
                                            &var->line))
              _zorv_error_handler(
                  "DWARF error: could not find variable specification at offset 0x%lx",
                  (unsigned long)attr.u.val);
          }
          break;
        case DW_AT_location:
          switch (attr.form) {
          case DW_FORM_block:
          case DW_FORM_block1:
          case DW_FORM_block2:
          case DW_FORM_block4:
          case DW_FORM_exprloc:
            // An expression that begins with an address operator describes static storage. The
            // address is taken when it is the whole expression: one opcode byte plus one address.
            if (attr.u.blk.data && attr.u.blk.size > 0 && attr.u.blk.data[0] == DW_OP_addr) {
              var->stack = false;
              if (attr.u.blk.size == uint64_t(unit->addr_size) + 1) {
                const zorv_byte *q = attr.u.blk.data + 1;
                var->addr = read_address(unit, q, attr.u.blk.data + attr.u.blk.size);
              }
            } else if (attr.u.blk.data && attr.u.blk.size > 1 &&
                       (attr.u.blk.data[0] == DW_OP_addrx ||
                        attr.u.blk.data[0] == DW_OP_GNU_addr_index)) {
              // DWARF 5 producers name static addresses through .debug_addr.
              var->stack = false;
              const zorv_byte *q = attr.u.blk.data + 1;
              const zorv_byte *block_end = attr.u.blk.data + attr.u.blk.size;
              // The index must use up the rest of the block. With further operations behind it,
              // the value would not be the variable's address.
              uint64_t index = read_uleb(q, block_end);
              if (q == block_end && unit->dwarf_addr_offset != 0)
                var->addr = dwarf2_read_indexed_address(unit, index);
            }
            break;
          default:
            break;
          }
          break;
        default:
          break;
        }
      }
    }
    if (abbrev->has_children) ++level;
    // No high end means that the DIE gave no simple range. Its addresses, if it has any, came from
    // a range list.
    if (func && high_pc != 0) {
      if (high_pc_relative) high_pc += low_pc;
      if (!comp_unit_add_range(unit, &func->ranges, &unit->file->trie_root, low_pc, high_pc))
        return fail();
    }
  }
  // Back to newest first, the order in which build_lookup_funcinfo_table expects the functions
  // when it numbers them.
  reverse_funcs();
  reverse_vars();
  free(nested);
  return true;
}

// Makes the unit ready for lookups on first use: the line table first, then the DIE scan that
// depends on it. A unit without a line table offset, or one that fails either step, is marked bad
// and is not tried again.
bool comp_unit_ensure_line_info(comp_unit *unit) {
  if (unit->error) return false;
  if (unit->line_table) return true;
  if (!unit->stmtlist) {
    unit->error = true;
    return false;
  }
  unit->line_table = decode_line_info(unit);
  if (!unit->line_table) {
    unit->error = true;
    return false;
  }
  // A unit with nothing after its first DIE has no functions or variables to scan.
  if (unit->first_child_die_ptr < unit->end_ptr && !scan_unit_for_symbols(unit)) {
    unit->error = true;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Units

void handle_unit_attribute(comp_unit *unit, dwarf2_attribute *attr, uint32_t tag, zorv_vma *low,
                           zorv_vma *high, bool *high_relative, bool deferred, bool *failed) {
  // Stores one attribute of the unit's first DIE. `deferred` says that an indexed value has since
  // been resolved; its form still names the index, so the tests of the form are waived for it.
  switch (attr->name) {
  case DW_AT_name:
    if (dwarf2_form_is_string(attr)) unit->name = attr->u.str;
    break;
  case DW_AT_stmt_list:
    if (deferred || dwarf2_form_is_integer(attr)) {
      unit->stmtlist = true;
      unit->line_offset = attr->u.val;
    }
    break;
  case DW_AT_low_pc:
    if (deferred || dwarf2_form_is_integer(attr)) {
      *low = attr->u.val;
      // Range lists read after this point take it as their base.
      if (tag == DW_TAG_compile_unit) unit->base_address = *low;
    }
    break;
  case DW_AT_high_pc:
    if (deferred || dwarf2_form_is_integer(attr)) {
      *high = attr->u.val;
      *high_relative = attr->form != DW_FORM_addr;
    }
    break;
  case DW_AT_language:
    if (deferred || dwarf2_form_is_integer(attr)) unit->lang = uint32_t(attr->u.val);
    break;
  case DW_AT_comp_dir:
    if (!dwarf2_form_is_string(attr)) {
      _zorv_error_handler(
          "DWARF error: DW_AT_comp_dir attribute encountered with a non-string form");
      unit->comp_dir = nullptr;
      break;
    }
    {
      const char *comp_dir = attr->u.str;
      // "host.domain:/path" keeps only the path.
      if (comp_dir) {
        // The part up to the colon is cut when a dot stands right before the colon and a slash
        // right after it: "host.:/src" becomes "/src", while "/a:b" stays whole.
        const char *cp = strchr(comp_dir, ':');
        if (cp && cp != comp_dir && cp[-1] == '.' && cp[1] == '/') comp_dir = cp + 1;
      }
      unit->comp_dir = comp_dir;
    }
    break;
  case DW_AT_ranges:
    if ((deferred || dwarf2_form_is_integer(attr)) &&
        !comp_unit_read_range_list(unit, &unit->arange, &unit->file->trie_root, attr->u.val) &&
        !deferred)
      *failed = true;
    break;
  case DW_AT_str_offsets_base:
    unit->dwarf_str_offset = attr->u.val;
    break;
  case DW_AT_addr_base:
    unit->dwarf_addr_offset = attr->u.val;
    break;
  default:
    break;
  }
}

// Parses the next unit: its header and the attributes of its first DIE, but not its children. The
// unit is then entered in the tree, the lists and the trie. Null means the end of the data or a
// unit that cannot be read.
comp_unit *stash_comp_unit(dwarf2_debug *stash, dwarf2_debug_file *file) {
  const zorv_byte *p = file->info_ptr;
  const zorv_byte *end = file->info_buffer + file->info_size;
  zorv *zfile = file->zfile;
  // Giving up also moves to the end of the buffer. After a bad header the start of the next unit
  // is in doubt, so parsing stops for the whole file.
  auto stop = [&]() -> comp_unit * {
    file->info_ptr = end;
    return nullptr;
  };
  if (!p || p >= end) return nullptr;
  const zorv_byte *unit_start = p;
  uint64_t length = read_n(zfile, p, end, 4);
  unsigned offset_size = 4;
  // The same markers as in a line header: all ones puts an eight-byte length next, and a zero puts
  // a four-byte length next, both with eight-byte offsets.
  if (length == 0xffffffff) {
    offset_size = 8;
    length = read_n(zfile, p, end, 8);
  } else if (length == 0) {
    offset_size = 8;
    length = read_n(zfile, p, end, 4);
  }
  if (length == 0 || length > uint64_t(end - p)) return stop();
  // From here on reads are bounded by the unit and not by the section.
  const zorv_byte *unit_end = p + length;
  unsigned version = unsigned(read_n(zfile, p, unit_end, 2));
  if (version == 0) return stop();
  if (version < 2 || version > 5) {
    _zorv_error_handler("DWARF error: found dwarf version '%u', this reader only handles version "
                        "2, 3, 4 and 5 information",
                        version);
    dwarf_error();
    return stop();
  }
  unsigned unit_type = DW_UT_compile;
  unsigned addr_size;
  uint64_t abbrev_offset;
  // Version 5 adds a unit type and puts the address size before the abbreviation offset; older
  // versions have the two the other way round.
  if (version >= 5) {
    unit_type = unsigned(read_n(zfile, p, unit_end, 1));
    addr_size = unsigned(read_n(zfile, p, unit_end, 1));
    abbrev_offset = read_n(zfile, p, unit_end, offset_size);
  } else {
    abbrev_offset = read_n(zfile, p, unit_end, offset_size);
    addr_size = unsigned(read_n(zfile, p, unit_end, 1));
  }
  // A type unit carries an eight-byte signature and an offset, a skeleton unit an eight-byte
  // identifier. They are skipped to reach the first DIE.
  if (unit_type == DW_UT_type) {
    read_n(zfile, p, unit_end, 8);
    read_n(zfile, p, unit_end, offset_size);
  } else if (unit_type == DW_UT_skeleton) {
    read_n(zfile, p, unit_end, 8);
  }
  if (addr_size > 8) {
    _zorv_error_handler("DWARF error: found address size '%u', this reader can not handle sizes "
                        "greater than '%u'",
                        addr_size, 8u);
    dwarf_error();
    return stop();
  }
  // read_address aborts on other sizes, so they must be turned away here.
  if (addr_size != 2 && addr_size != 4 && addr_size != 8) {
    _zorv_error_handler("DWARF error: found address size '%u', this reader can only handle "
                        "address sizes '2', '4' and '8'",
                        addr_size);
    dwarf_error();
    return stop();
  }
  abbrev_table abbrevs = read_abbrevs(stash, file, abbrev_offset);
  if (!abbrevs) return stop();
  uint32_t number = uint32_t(read_uleb(p, unit_end));
  if (number == 0) return stop();
  abbrev_entry *abbrev = lookup_abbrev(number, abbrevs);
  if (!abbrev) {
    _zorv_error_handler("DWARF error: could not find abbrev number %u", number);
    dwarf_error();
    return stop();
  }
  auto *unit = static_cast<comp_unit *>(zorv_zalloc(zfile, sizeof(comp_unit)));
  if (!unit) return stop();
  unit->zfile = zfile;
  unit->version = uint16_t(version);
  unit->addr_size = uint8_t(addr_size);
  unit->offset_size = uint8_t(offset_size);
  unit->abbrevs = abbrevs;
  unit->end_ptr = unit_end;
  unit->stash = stash;
  unit->file = file;
  unit->info_ptr_unit = unit_start;

  // Indexed strings and addresses wait until their bases are known.
  struct deferred_attr {
    dwarf2_attribute attr;
  };
  deferred_attr *deferred = nullptr;
  size_t num_deferred = 0, room = 0;
  zorv_vma low = 0, high = 0;
  bool high_relative = false, failed = false;
  // Attributes are handled in the order they are stored. An indexed name may come before the
  // attribute that gives its base, so it has to wait.
  for (uint32_t i = 0; i < abbrev->num_attrs && !failed; ++i) {
    dwarf2_attribute attr;
    p = read_attribute(&attr, &abbrev->attrs[i], unit, p, unit_end);
    if (!p) {
      free(deferred);
      return stop();
    }
    if ((is_strx_form(attr.form) && unit->dwarf_str_offset == 0) ||
        (is_addrx_form(attr.form) && unit->dwarf_addr_offset == 0)) {
      if (num_deferred == room) {
        // Room grows from 0 to 200, then to 600, so a usual unit needs at most one allocation.
        room = room * 2 + 200;
        auto *grown =
            static_cast<deferred_attr *>(zorv_realloc(deferred, room * sizeof(deferred_attr)));
        if (!grown) {
          free(deferred);
          return stop();
        }
        deferred = grown;
      }
      deferred[num_deferred++].attr = attr;
      continue;
    }
    handle_unit_attribute(unit, &attr, abbrev->tag, &low, &high, &high_relative, false, &failed);
  }
  // The direct attributes have been handled, so a base given by the unit is known by now. Without
  // one, indexes count from the start of the section.
  for (size_t i = 0; i < num_deferred && !failed; ++i) {
    dwarf2_attribute &attr = deferred[i].attr;
    uint64_t index = attr.u.val;
    if (is_strx_form(attr.form))
      attr.u.str = dwarf2_string_by_index(unit, index);
    else
      attr.u.val = dwarf2_read_indexed_address(unit, index);
    handle_unit_attribute(unit, &attr, abbrev->tag, &low, &high, &high_relative, true, &failed);
  }
  free(deferred);
  if (failed) return stop();
  // Done after both loops because the low end may be the later attribute or one of the deferred
  // ones.
  if (high_relative) high += low;
  if (high != 0 && !comp_unit_add_range(unit, &unit->arange, &file->trie_root, low, high)) {
    unit->error = true;
    return stop();
  }
  // The position after the first DIE's attributes, where its children begin.
  unit->first_child_die_ptr = p;

  // Registration: units never overlap.
  if (!file->comp_unit_tree)
    file->comp_unit_tree = splay_tree_create(unit_span_compare, unit_span_free, nullptr);
  auto *span = static_cast<unit_span *>(zorv_malloc(sizeof(unit_span)));
  if (!span) return stop();
  span->start = unit_start;
  span->end = unit_end;
  // Two units over the same bytes would make the tree's answers ambiguous, so this is treated as
  // an internal error.
  if (span->end <= span->start ||
      splay_tree_lookup(file->comp_unit_tree, reinterpret_cast<splay_tree_key>(span))) {
    free(span);
    _zorv_abort(ZORV_SOURCE_MODULE, __LINE__, "stash_comp_unit");
  }
  splay_tree_insert(file->comp_unit_tree, reinterpret_cast<splay_tree_key>(span),
                    reinterpret_cast<splay_tree_value>(unit));
  // New units go to the front, and the former front gets a link back. Through these links
  // dwarf2_update_name_tables goes from older units to newer ones.
  unit->next_unit = file->all_comp_units;
  if (file->all_comp_units)
    file->all_comp_units->prev_unit = unit;
  else
    file->last_comp_unit = unit;
  file->all_comp_units = unit;
  // The unit may still gain ranges when its line table is decoded. The address lookup then takes
  // it off this list.
  if (unit->arange.high == 0) {
    unit->next_unit_without_ranges = file->all_comp_units_without_ranges;
    file->all_comp_units_without_ranges = unit;
  }
  // Moved on just when the unit is complete; the failure paths set it to the end instead.
  file->info_ptr = unit_end;
  return unit;
}

// ---------------------------------------------------------------------------
// Lookups

bool comp_unit_may_contain_address(comp_unit *unit, zorv_vma addr) {
  if (unit->error) return false;
  // Before the line table is decoded the ranges may be incomplete, so the answer has to be yes.
  if (unit->arange.high == 0 || !unit->line_table) return true;
  for (code_range *r = &unit->arange; r; r = r->next)
    if (addr >= r->low && addr < r->high) return true;
  return false;
}

// Builds the array that lookup_address_in_function_table searches, once per unit, sorted by low
// address. A unit without functions has no array and still succeeds.
bool build_lookup_funcinfo_table(comp_unit *unit) {
  if (unit->lookup_funcinfo_table || unit->number_of_functions == 0) return true;
  size_t n = unit->number_of_functions;
  auto *table = static_cast<lookup_funcinfo *>(zorv_malloc(n * sizeof(lookup_funcinfo)));
  if (!table) return false;
  // The list is newest first, so counting down gives the functions their numbers in DIE order.
  size_t i = n;
  for (func_info *f = unit->function_table; f && i > 0; f = f->prev_func) {
    --i;
    // Ranges are reduced to one span from the lowest start to the highest end. The search checks
    // the single ranges later.
    zorv_vma low = f->ranges.low, high = f->ranges.high;
    for (code_range *r = f->ranges.next; r; r = r->next) {
      low = std::min(low, r->low);
      high = std::max(high, r->high);
    }
    table[i] = {f, low, high, i};
  }
  std::sort(table, table + n, [](const lookup_funcinfo &a, const lookup_funcinfo &b) {
    if (a.low_addr != b.low_addr) return a.low_addr < b.low_addr;
    if (a.high_addr != b.high_addr) return a.high_addr < b.high_addr;
    return a.idx < b.idx;
  });
  // Replaces each end by the largest so far. For [10,100), [20,30) and [40,50) the ends all become
  // 100, so a search for 60 is not led past the first function by the shorter ones after it.
  zorv_vma running = table[0].high_addr;
  for (size_t k = 1; k < n; ++k) {
    running = std::max(running, table[k].high_addr);
    table[k].high_addr = running;
  }
  unit->lookup_funcinfo_table = table;
  return true;
}

// Finds the innermost function at an address: a binary search for the first entry that could hold
// it, then a walk over the entries that start at or below it. The shortest range that holds the
// address wins.
func_info *lookup_address_in_function_table(comp_unit *unit, zorv_vma addr) {
  if (unit->number_of_functions == 0 || !build_lookup_funcinfo_table(unit)) return nullptr;
  lookup_funcinfo *table = unit->lookup_funcinfo_table;
  size_t n = unit->number_of_functions;
  // The last entry carries the largest end of the whole table.
  if (table[n - 1].high_addr < addr) return nullptr;
  size_t low = 0, high = n, first = n;
  while (low < high) {
    size_t mid = (low + high) / 2;
    if (addr < table[mid].low_addr)
      high = mid;
    else if (addr >= table[mid].high_addr)
      low = mid + 1;
    else {
      // A hit is noted and the search goes on to the left, since an earlier function may enclose
      // the address too.
      first = mid;
      high = mid;
    }
  }
  func_info *best = nullptr;
  zorv_vma best_len = 0;
  size_t best_idx = 0;
  for (size_t k = first; k < n && table[k].low_addr <= addr; ++k) {
    func_info *f = table[k].function;
    for (code_range *r = &f->ranges; r; r = r->next) {
      if (!(addr >= r->low && addr < r->high)) continue;
      zorv_vma len = r->high - r->low;
      // With equal lengths the later DIE wins. An inlined call that fills its whole caller comes
      // after it, so the call is the one reported.
      if (!best || len < best_len || (len == best_len && table[k].idx > best_idx)) {
        best = f;
        best_len = len;
        best_idx = table[k].idx;
      }
    }
  }
  return best;
}

// Looks up function and line in one unit. Either is enough for success, so the caller must be
// ready for a null function or an unset line.
bool comp_unit_lookup_address(comp_unit *unit, zorv_vma addr, const char **filename,
                              func_info **function, uint32_t *linenumber, uint32_t *discriminator) {
  if (!comp_unit_ensure_line_info(unit)) return false;
  *function = lookup_address_in_function_table(unit, addr);
  // The starting point for _zorv_dwarf2_find_inliner_info. A function that is not inlined leaves
  // the chain as it was.
  if (*function && (*function)->tag == DW_TAG_inlined_subroutine)
    unit->stash->inliner_chain = *function;
  bool line = lookup_address_in_line_info_table(unit->line_table, addr, filename, linenumber,
                                                discriminator);
  return line || *function != nullptr;
}

// The debug name needs to occur just somewhere in the symbol's name, so "foo" matches "_foo" or a
// mangled form that contains it.
bool name_in_symbol(const char *name, const char *symbol_name) {
  return name && symbol_name && strstr(symbol_name, name) != nullptr;
}

// Finds where a symbol is declared. For a function, the shortest range around the address with a
// matching name is taken; for a variable the address must be equal. Records without a declaring
// file are passed over.
bool comp_unit_lookup_symbol(comp_unit *unit, asymbol *sym, zorv_vma addr, const char **filename,
                             uint32_t *linenumber) {
  if (!comp_unit_ensure_line_info(unit)) return false;
  if (sym->flags & SYM_FUNCTION) {
    func_info *best = nullptr;
    zorv_vma best_len = 0;
    for (func_info *f = unit->function_table; f; f = f->prev_func) {
      if (!f->file || !name_in_symbol(f->name, sym->name)) continue;
      for (code_range *r = &f->ranges; r; r = r->next)
        if (addr >= r->low && addr < r->high && (!best || r->high - r->low < best_len)) {
          best = f;
          best_len = r->high - r->low;
        }
    }
    if (best) {
      *filename = best->file;
      *linenumber = best->line;
      return true;
    }
    return false;
  }
  for (var_info *v = unit->variable_table; v; v = v->prev_var)
    if (v->addr == addr && !v->stack && v->file && name_in_symbol(v->name, sym->name)) {
      *filename = v->file;
      *linenumber = v->line;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------
// Name tables

zorv_hash_entry *name_entry_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                    const char *string) {
  // Creates a hash entry with room for the list head. The base part is set up first and then the
  // list is emptied.
  if (!entry) entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(name_entry)));
  if (!entry) return nullptr;
  entry = zorv_hash_newfunc(entry, table, string);
  if (entry) reinterpret_cast<name_entry *>(entry)->head = nullptr;
  return entry;
}

zorv_hash_table *create_name_table() {
  auto *table = static_cast<zorv_hash_table *>(zorv_malloc(sizeof(zorv_hash_table)));
  if (!table) return nullptr;
  if (!zorv_hash_table_init(table, name_entry_newfunc, sizeof(name_entry))) {
    free(table);
    return nullptr;
  }
  return table;
}

void free_name_table(zorv_hash_table *table) {
  if (!table) return;
  zorv_hash_table_free(table);
  free(table);
}

// Adds an item under a name. Several items may share it, with the newest at the head of the list.
// The nodes are allocated from the table and are not freed one by one.
bool insert_name(zorv_hash_table *table, const char *name, void *item) {
  auto *entry = reinterpret_cast<name_entry *>(zorv_hash_lookup(table, name, true, false));
  if (!entry) return false;
  auto *node = static_cast<name_list_node *>(zorv_hash_allocate(table, sizeof(name_list_node)));
  if (!node) return false;
  node->item = item;
  node->next = entry->head;
  entry->head = node;
  return true;
}

// Enters the names of units parsed since the last call, from the oldest new one to the newest, so
// hash_units_head is the newest unit covered. False means that memory ran out, and the caller then
// stops using the tables.
bool dwarf2_update_name_tables(dwarf2_debug *stash) {
  dwarf2_debug_file *file = &stash->f;
  if (stash->hash_units_head == file->all_comp_units) return true;
  comp_unit *unit =
      stash->hash_units_head ? stash->hash_units_head->prev_unit : file->last_comp_unit;
  for (; unit; unit = unit->prev_unit) {
    ZORV_ASSERT(stash->info_hash_status != name_tables_disabled);
    ZORV_ASSERT(!unit->cached);
    // A unit whose data is bad is skipped by every lookup alike.
    if (comp_unit_ensure_line_info(unit)) {
      for (func_info *f = unit->function_table; f; f = f->prev_func)
        if (f->name && !insert_name(stash->funcinfo_hash, f->name, f)) return false;
      for (var_info *v = unit->variable_table; v; v = v->prev_var)
        if (!v->stack && v->file && v->name && !insert_name(stash->varinfo_hash, v->name, v))
          return false;
    }
    // From now on the unit's function list must not grow.
    unit->cached = true;
    stash->hash_units_head = unit;
    if (unit == file->all_comp_units) break;
  }
  return true;
}

// Finds a symbol by its exact name, unlike comp_unit_lookup_symbol, which accepts a part of it. A
// miss here is therefore not final, and the caller goes on to search the units.
bool name_table_lookup(dwarf2_debug *stash, asymbol *sym, zorv_vma addr, const char **filename,
                       uint32_t *linenumber) {
  if (sym->flags & SYM_FUNCTION) {
    auto *entry = reinterpret_cast<name_entry *>(
        zorv_hash_lookup(stash->funcinfo_hash, sym->name, false, false));
    if (!entry) return false;
    func_info *best = nullptr;
    zorv_vma best_len = 0;
    for (name_list_node *n = entry->head; n; n = n->next) {
      auto *f = static_cast<func_info *>(n->item);
      for (code_range *r = &f->ranges; r; r = r->next)
        if (addr >= r->low && addr < r->high && (!best || r->high - r->low < best_len)) {
          best = f;
          best_len = r->high - r->low;
        }
    }
    if (!best) return false;
    *filename = best->file;
    *linenumber = best->line;
    return true;
  }
  auto *entry = reinterpret_cast<name_entry *>(
      zorv_hash_lookup(stash->varinfo_hash, sym->name, false, false));
  if (!entry) return false;
  for (name_list_node *n = entry->head; n; n = n->next) {
    auto *v = static_cast<var_info *>(n->item);
    if (v->addr == addr) {
      *filename = v->file;
      *linenumber = v->line;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Loading

zorv_vma effective_vma(const asection *s) {
  // During a link the address is the one the section has been given in the output; otherwise it is
  // the section's own.
  return s->output_section ? s->output_section->vma + s->output_offset : s->vma;
}

// The address the lookups give offset 0 of `s`. A relocatable object is
// looked up in its own terms, mid-link too: its sections where
// place_sections put them, at the sizes they were read with. The output's
// addresses would not do once relaxation has shrunk a section: its line
// table still spans the bytes as read, over the sections that follow it.
zorv_vma own_section_address(const zorv *zfile, const asection *s) {
  if (!(zfile->flags & (FILE_EXEC | FILE_DYNAMIC))) return s->vma;
  return effective_vma(s);
}

// Steps through the sections that hold unit data. The first call, with a null `after`, prefers the
// plain name, then the compressed one, then a link-once section; later calls take the next match
// in file order.
asection *dwarf2_next_info_section(zorv *zfile, const dwarf_debug_section *table, asection *after) {
  const char *name = table[row_info].uncompressed_name;
  const char *zname = table[row_info].compressed_name;
  auto matches = [&](asection *s) {
    return (s->flags & SEC_HAS_CONTENTS) &&
           (strcmp(s->name, name) == 0 || strcmp(s->name, zname) == 0 ||
            strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0);
  };
  if (!after) {
    asection *s = zorv_get_section_by_name(zfile, name);
    if (s && (s->flags & SEC_HAS_CONTENTS)) return s;
    s = zorv_get_section_by_name(zfile, zname);
    if (s && (s->flags & SEC_HAS_CONTENTS)) return s;
    for (s = zfile->sections; s; s = s->next)
      if ((s->flags & SEC_HAS_CONTENTS) && strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0) return s;
    return nullptr;
  }
  for (asection *s = after->next; s; s = s->next)
    if (matches(s)) return s;
  return nullptr;
}

bool is_info_section(const dwarf_debug_section *table, const asection *s) {
  return strcmp(s->name, table[row_info].uncompressed_name) == 0 ||
         strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0;
}

// Gives the sections of a relocatable object addresses that do not overlap. They commonly all
// start at 0, and an address could not tell them apart. The layout is computed once and put back
// on later calls; unset_sections must undo it after each use.
bool place_sections(zorv *zfile, dwarf2_debug *stash) {
  if (stash->adjusted_section_count != 0) {
    for (int i = 0; i < stash->adjusted_section_count; ++i)
      stash->adjusted_sections[i].section->vma = stash->adjusted_sections[i].adj_vma;
    return true;
  }
  zorv *dfile = stash->f.zfile && stash->f.zfile != zfile ? stash->f.zfile : nullptr;
  // The file's own sections are placed even mid-link: its debug information
  // is read and looked up in its own terms (see own_section_address).
  auto candidate = [&](asection *s, bool own) {
    if (own) return is_info_section(stash->debug_sections, s) || (s->flags & SEC_ALLOC) != 0;
    if (!(!s->output_section || s->output_section == s || (s->flags & SEC_DEBUGGING))) return false;
    return is_info_section(stash->debug_sections, s);
  };
  int count = 0;
  for (asection *s = zfile->sections; s; s = s->next)
    if (candidate(s, true)) ++count;
  if (dfile)
    for (asection *s = dfile->sections; s; s = s->next)
      if (candidate(s, false)) ++count;
  // With one section or none there is nothing to keep apart. The -1 records this, so the count is
  // not repeated.
  if (count <= 1) {
    stash->adjusted_section_count = -1;
  } else {
    auto *placed =
        static_cast<placed_section *>(zorv_malloc(size_t(count) * sizeof(placed_section)));
    if (!placed) return false;
    zorv_vma last_vma = 0, last_dwarf = 0;
    int i = 0;
    for (zorv *f : {zfile, dfile}) {
      if (!f) continue;
      for (asection *s = f->sections; s && i < count; s = s->next) {
        if (!candidate(s, f == zfile)) continue;
        bool info = is_info_section(stash->debug_sections, s);
        // Unit data and loaded sections are laid out in two separate spaces, each starting at 0.
        zorv_vma &running = info ? last_dwarf : last_vma;
        // Rounds up to the section's alignment: with power 4, 0x13 becomes (0x13 + 0xf) & ~0xf =
        // 0x20. Powers from 63 up are treated as no alignment, which keeps the shift in range.
        zorv_vma align = s->alignment_power < 63 ? zorv_vma(1) << s->alignment_power : 1;
        running = (running + align - 1) & ~(align - 1);
        // The present address is saved before it is overwritten.
        placed[i] = {s, running, s->vma};
        s->vma = running;
        running += s->rawsize ? s->rawsize : s->size;
        ++i;
      }
    }
    stash->adjusted_sections = placed;
    stash->adjusted_section_count = i;
  }
  if (dfile) {
    // The debug file's copies of the file's sections take their placement.
    asection *s = zfile->sections, *d = dfile->sections;
    // The two files are walked in step and sections are matched by position and name, up to the
    // first debugging section of the debug file.
    for (; s && d && !(d->flags & SEC_DEBUGGING); s = s->next, d = d->next)
      if (strcmp(s->name, d->name) == 0) {
        d->output_section = s->output_section;
        d->output_offset = s->output_offset;
        d->vma = s->vma;
      }
  }
  return true;
}

// Puts the original addresses back. It does nothing when no sections were placed.
void unset_sections(dwarf2_debug *stash) {
  for (int i = 0; i < stash->adjusted_section_count; ++i)
    stash->adjusted_sections[i].section->vma = stash->adjusted_sections[i].saved_vma;
}

// Tells whether the file still has the sections and addresses it was loaded with. If not,
// relocated contents and ranges no longer hold.
bool section_vma_same(zorv *zfile, const dwarf2_debug *stash) {
  if (stash->sec_vma_count != zfile->section_count) return false;
  uint32_t i = 0;
  for (asection *s = zfile->sections; s; s = s->next, ++i)
    if (i >= stash->sec_vma_count || stash->sec_vma[i] != effective_vma(s)) return false;
  return true;
}

// Frees the heap memory behind one debug file. Units, functions and rows were allocated from the
// file and are not freed here.
void free_file_buffers(dwarf2_debug_file *file) {
  for (comp_unit *u = file->all_comp_units; u; u = u->next_unit) {
    for (func_info *f = u->function_table; f; f = f->prev_func) {
      free(f->file);
      free(f->caller_file);
    }
    for (var_info *v = u->variable_table; v; v = v->prev_var)
      free(v->file);
    free(u->lookup_funcinfo_table);
    // The table kept in the file record may be shared by several units, so it is freed once, after
    // the loop.
    if (u->line_table && u->line_table != file->line_table) {
      free(u->line_table->files);
      free(u->line_table->dirs);
    }
  }
  if (file->line_table) {
    free(file->line_table->files);
    free(file->line_table->dirs);
  }
  if (file->abbrev_offsets) hashtab_delete(file->abbrev_offsets);
  if (file->comp_unit_tree) splay_tree_destroy(file->comp_unit_tree);
  free(file->info_buffer);
  free(file->abbrev_buffer);
  free(file->line_buffer);
  free(file->str_buffer);
  free(file->str_offsets_buffer);
  free(file->addr_buffer);
  free(file->line_str_buffer);
  free(file->ranges_buffer);
  free(file->rnglists_buffer);
}

// Releases what the state owns. The buffers go before the files are closed, because the units
// walked to find them were allocated from those files.
void cleanup_stash(dwarf2_debug *stash) {
  free_file_buffers(&stash->f);
  free_file_buffers(&stash->alt);
  free(stash->sec_vma);
  free(stash->adjusted_sections);
  if (stash->close_on_cleanup && stash->f.zfile) zorv_close(stash->f.zfile);
  if (stash->alt.zfile) zorv_close(stash->alt.zfile);
  free_name_table(stash->funcinfo_hash);
  free_name_table(stash->varinfo_hash);
}

// Makes the debug data ready and returns true if there is any. A state that fits the file and its
// section addresses is reused, and an outdated one is cleaned out and built again. With do_place
// the sections are left at their laid-out addresses for the caller to restore.
bool load_debug_info(zorv *zfile, const dwarf_debug_section *table, asymbol **symbols, void **pinfo,
                     bool do_place) {
  auto *stash = static_cast<dwarf2_debug *>(*pinfo);
  if (stash) {
    if (stash->orig_id == zfile->id && section_vma_same(zfile, stash)) {
      if (!stash->info_loaded) return false;
      if (do_place && !place_sections(zfile, stash)) return false;
      return true;
    }
    cleanup_stash(stash);
    // The block itself is used again, as *pinfo still points to it.
    memset(stash, 0, sizeof *stash);
  } else {
    stash = static_cast<dwarf2_debug *>(zorv_zalloc(zfile, sizeof(dwarf2_debug)));
    if (!stash) return false;
    *pinfo = stash;
  }
  // Set before the steps that can fail, so that a failed attempt is recognised on the next call by
  // info_loaded being false.
  stash->orig_id = zfile->id;
  stash->debug_sections = table;
  stash->f.zfile = zfile;
  stash->f.syms = symbols;
  uint32_t count = zfile->section_count;
  stash->sec_vma = static_cast<zorv_vma *>(zorv_malloc((count ? count : 1) * sizeof(zorv_vma)));
  if (!stash->sec_vma) return false;
  uint32_t i = 0;
  for (asection *s = zfile->sections; s && i < count; s = s->next, ++i)
    stash->sec_vma[i] = effective_vma(s);
  stash->sec_vma_count = i;
  stash->f.abbrev_offsets =
      hashtab_try_create(10, abbrev_cache_hash, abbrev_cache_equal, abbrev_cache_free);
  stash->alt.abbrev_offsets =
      hashtab_try_create(10, abbrev_cache_hash, abbrev_cache_equal, abbrev_cache_free);
  if (!stash->f.abbrev_offsets || !stash->alt.abbrev_offsets) return false;
  // The trie starts as a single leaf for the whole address space and grows branches as it fills.
  stash->f.trie_root = alloc_trie_leaf(zfile, trie_leaf_size);
  stash->alt.trie_root = alloc_trie_leaf(zfile, trie_leaf_size);
  if (!stash->f.trie_root || !stash->alt.trie_root) return false;

  zorv *debug_file = zfile;
  asection *msec = dwarf2_next_info_section(zfile, table, nullptr);
  if (!msec) {
    // The debug data may live in a separate file named by the build id or
    // the debug link.
    char *name = zorv_follow_build_id_debuglink(zfile, debug_dir);
    if (!name) name = zorv_follow_debuglink(zfile, debug_dir);
    if (!name) return false;
    zorv *dfile = zorv_openr(name, nullptr);
    free(name);
    if (!dfile) return false;
    dfile->flags |= FILE_DECOMPRESS;
    if (!zorv_check_format(dfile, zorv_object) ||
        !(msec = dwarf2_next_info_section(dfile, table, nullptr)) ||
        !zorv_generic_link_read_symbols(dfile)) {
      zorv_close(dfile);
      return false;
    }
    symbols = dfile->outsymbols;
    // Sections are read from the debug file from now on, while the addresses being looked up still
    // belong to the caller's file.
    stash->f.zfile = dfile;
    stash->f.syms = symbols;
    stash->close_on_cleanup = true;
    debug_file = dfile;
  }

  // Done before the contents are read, because relocation works with the sections' addresses at
  // that moment.
  if (do_place && !place_sections(zfile, stash)) return false;

  asection *second = dwarf2_next_info_section(debug_file, table, msec);
  if (!second) {
    if (!read_row(&stash->f, table, row_info, 0)) {
      unset_sections(stash);
      return false;
    }
  } else {
    // Several sections are joined into one buffer. The sizes are added up first, with a check for
    // overflow.
    zorv_size_type total = 0;
    for (asection *s = msec; s; s = dwarf2_next_info_section(debug_file, table, s)) {
      if (_zorv_section_size_implausible(debug_file, s) ||
          __builtin_add_overflow(total, s->size, &total)) {
        zorv_set_error(zorv_error_no_memory);
        unset_sections(stash);
        return false;
      }
    }
    auto *buf = static_cast<zorv_byte *>(zorv_malloc(total + 1));
    if (!buf) {
      unset_sections(stash);
      return false;
    }
    zorv_size_type at = 0;
    for (asection *s = msec; s; s = dwarf2_next_info_section(debug_file, table, s)) {
      // An empty section adds no bytes, so there is nothing to read for it.
      if (s->size == 0) continue;
      if (!zorv_read_relocated_section(debug_file, s, buf + at, symbols)) {
        free(buf);
        unset_sections(stash);
        return false;
      }
      at += s->size;
    }
    buf[total] = 0;
    stash->f.info_buffer = buf;
    stash->f.info_size = total;
  }
  // Unit parsing starts at the beginning of the buffer.
  stash->f.info_ptr = stash->f.info_buffer;
  stash->info_loaded = stash->f.info_size != 0;
  return stash->info_loaded;
}

} // namespace

// Looks up either a symbol, for its declaration, or an offset in a section, for its source line
// and function. Returns 0 for nothing, 1 when the debug data answered, and 2 when just a function
// name was found. The assertions keep the two kinds of call apart.
int _zorv_dwarf2_find_nearest_line_with_alt(
    zorv *zfile, const char *alt_filename, asymbol **symbols, asymbol *symbol, asection *section,
    zorv_vma offset, const char **filename_ptr, const char **functionname_ptr,
    unsigned int *linenumber_ptr, unsigned int *discriminator_ptr,
    const dwarf_debug_section *debug_sections, void **pinfo) {
  ZORV_ASSERT(!symbol || (!section && offset == 0 && !functionname_ptr));
  ZORV_ASSERT(symbol || (section && functionname_ptr));
  *filename_ptr = nullptr;
  if (functionname_ptr) *functionname_ptr = nullptr;
  *linenumber_ptr = 0;
  if (discriminator_ptr) *discriminator_ptr = 0;

  // Sections of executables and shared objects already have distinct addresses.
  bool do_place = !(zfile->flags & (FILE_EXEC | FILE_DYNAMIC));
  if (!load_debug_info(zfile, debug_sections, symbols, pinfo, do_place)) return 0;
  auto *stash = static_cast<dwarf2_debug *>(*pinfo);
  if (alt_filename && !stash->alt.zfile) {
    zorv *alt = zorv_openr(alt_filename, nullptr);
    if (!alt) return 0;
    if (!zorv_check_format(alt, zorv_object)) {
      zorv_set_error(zorv_error_wrong_format);
      zorv_close(alt);
      return 0;
    }
    stash->alt.zfile = alt;
  }

  bool do_line = symbol != nullptr;
  zorv_vma addr;
  if (do_line) {
    section = zorv_asymbol_section(symbol);
    addr = symbol->value;
  } else {
    addr = offset;
    // An offset in a data section has no line of its own. A symbol at exactly that offset turns
    // the request into a lookup of its declaration; a global one is preferred, else the last match
    // is used.
    if (symbols && !(section->flags & SEC_CODE)) {
      asymbol *found = nullptr;
      for (asymbol **tmp = symbols; *tmp; ++tmp) {
        asymbol *s = *tmp;
        if (s->owner_file == zfile && s->section == section && s->value == offset &&
            !(s->flags & SYM_SECTION)) {
          if (s->flags & SYM_GLOBAL) {
            found = s;
            break;
          }
          found = s;
        }
      }
      if (found && found->name) {
        do_line = true;
        symbol = found;
      }
    }
  }
  addr += own_section_address(zfile, section);

  int found = 0;
  func_info *function = nullptr;
  uint32_t line = 0;
  if (stash->f.info_size == 0) {
    unset_sections(stash);
    return 0;
  }
  stash->inliner_chain = nullptr;
  dwarf2_debug_file *file = &stash->f;

  if (do_line) {
    bool is_func = symbol->flags & SYM_FUNCTION;
    // The count is tested before it grows, so the first 100 lookups search the units and the next
    // one builds the tables. For a few lookups the tables would cost more than they save.
    if (stash->info_hash_status == name_tables_off &&
        stash->info_hash_count++ == name_table_threshold) {
      stash->funcinfo_hash = create_name_table();
      stash->varinfo_hash = create_name_table();
      if (stash->funcinfo_hash && stash->varinfo_hash && dwarf2_update_name_tables(stash))
        stash->info_hash_status = name_tables_on;
      else
        stash->info_hash_status = name_tables_disabled;
    } else if (stash->info_hash_status == name_tables_on && !dwarf2_update_name_tables(stash)) {
      // A table that misses some units must not be used further.
      stash->info_hash_status = name_tables_disabled;
    }
    if (stash->info_hash_status == name_tables_on &&
        name_table_lookup(stash, symbol, addr, filename_ptr, &line)) {
      *linenumber_ptr = line;
      unset_sections(stash);
      return 1;
    }
    // The range test is applied to functions alone, because a unit's ranges describe its code and
    // a variable lies elsewhere.
    for (comp_unit *u = file->all_comp_units; u && !found; u = u->next_unit)
      if ((!is_func || comp_unit_may_contain_address(u, addr)) &&
          comp_unit_lookup_symbol(u, symbol, addr, filename_ptr, &line))
        found = 1;
  } else {
    // Descends by one address byte per branch, highest byte first, until it reaches a leaf. A
    // missing child means that no unit has registered a range there.
    trie_node *node = file->trie_root;
    unsigned bits = 0;
    while (node && node->num_room == 0) {
      node = reinterpret_cast<trie_branch *>(node)->children[(addr >> (56 - bits)) & 0xff];
      bits += 8;
    }
    if (node) {
      auto *leaf = reinterpret_cast<trie_leaf *>(node);
      // Marks may be left from an earlier lookup, so they are cleared before the leaf is searched.
      for (uint32_t i = 0; i < leaf->num_stored; ++i)
        leaf->ranges[i].unit->mark = false;
      for (uint32_t i = 0; i < leaf->num_stored && !found; ++i) {
        trie_range &r = leaf->ranges[i];
        if (addr < r.low || addr >= r.high || r.unit->mark) continue;
        r.unit->mark = true;
        if (comp_unit_lookup_address(r.unit, addr, filename_ptr, &function, &line,
                                     discriminator_ptr))
          found = 1;
      }
    }
    // Units that had no ranges when parsed are tried next. pu points to the link itself, so a unit
    // that has gained ranges since can be taken out during the walk; the trie covers it from then
    // on.
    for (comp_unit **pu = &file->all_comp_units_without_ranges; *pu && !found;) {
      comp_unit *u = *pu;
      if (u->arange.high != 0) {
        *pu = u->next_unit_without_ranges;
        continue;
      }
      if (comp_unit_lookup_address(u, addr, filename_ptr, &function, &line, discriminator_ptr))
        found = 1;
      pu = &u->next_unit_without_ranges;
    }
  }

  // If the known units have no answer, new ones are parsed and tested one at a time. The place
  // reached is kept, so a later lookup continues from there.
  while (!found) {
    comp_unit *u = stash_comp_unit(stash, file);
    if (!u) break;
    if (do_line) {
      if ((!(symbol->flags & SYM_FUNCTION) || comp_unit_may_contain_address(u, addr)) &&
          comp_unit_lookup_symbol(u, symbol, addr, filename_ptr, &line))
        found = 1;
    } else if (comp_unit_may_contain_address(u, addr) &&
               comp_unit_lookup_address(u, addr, filename_ptr, &function, &line,
                                        discriminator_ptr)) {
      found = 1;
    }
  }
  *linenumber_ptr = line;

  if (functionname_ptr) {
    // A linkage name needs no help from the symbol table.
    if (function && function->is_linkage) {
      *functionname_ptr = function->name;
      if (!found) found = 2;
    } else if (!*functionname_ptr || (function && !function->is_linkage)) {
      // The symbol search may supply a file name just when the debug data gave none; a null
      // pointer keeps it from replacing a better one.
      const char **fname = *filename_ptr ? nullptr : filename_ptr;
      zorv *ffile = zfile;
      asection *fsec = section;
      asymbol **fsyms = symbols;
      // With a separate debug file, that file's symbols are searched, in its section of the same
      // name.
      if (stash->close_on_cleanup && stash->f.zfile != zfile) {
        // The debug file's section of the same name, with its symbols.
        asection *d = zorv_get_section_by_name(stash->f.zfile, section->name);
        if (d) {
          ffile = stash->f.zfile;
          fsec = d;
          fsyms = stash->f.syms;
        }
      }
      asymbol *fun = _zorv_elf_find_function(ffile, fsyms, fsec, offset, fname, functionname_ptr);
      if (!found && fun) found = 2;
      if (function && !function->is_linkage) {
        if (fun) {
          zorv_vma sec_vma = own_section_address(ffile, fun->section);
          // A symbol that starts exactly where the function does gives the better name, which is
          // kept in the record for later lookups.
          if (fun->value + sec_vma == function->ranges.low) function->name = *functionname_ptr;
        } else {
          *functionname_ptr = function->name;
        }
        // The name is settled now, so the next lookup of this function skips the symbol search.
        function->is_linkage = true;
      }
      if (fun && found == 0) found = 2;
    }
  }
  // The caller must see the sections at their own addresses again.
  unset_sections(stash);
  return found;
}

// The usual entry, without a named supplementary file. One that the debug data refers to is still
// opened when needed.
int _zorv_dwarf2_find_nearest_line(zorv *zfile, asymbol **symbols, asymbol *symbol,
                                   asection *section, zorv_vma offset, const char **filename_ptr,
                                   const char **functionname_ptr, unsigned int *linenumber_ptr,
                                   unsigned int *discriminator_ptr,
                                   const dwarf_debug_section *debug_sections, void **pinfo) {
  return _zorv_dwarf2_find_nearest_line_with_alt(zfile, nullptr, symbols, symbol, section, offset,
                                                 filename_ptr, functionname_ptr, linenumber_ptr,
                                                 discriminator_ptr, debug_sections, pinfo);
}

// Reports who called the inlined function found by the last address lookup, and moves one caller
// outward. Repeated calls walk the chain until false; a new lookup starts it afresh.
bool _zorv_dwarf2_find_inliner_info(zorv *, const char **filename_ptr,
                                    const char **functionname_ptr, unsigned int *linenumber_ptr,
                                    void **pinfo) {
  auto *stash = static_cast<dwarf2_debug *>(*pinfo);
  if (!stash) return false;
  func_info *func = stash->inliner_chain;
  if (func && func->caller_func) {
    *filename_ptr = func->caller_file;
    *functionname_ptr = func->caller_func->name;
    *linenumber_ptr = func->caller_line;
    stash->inliner_chain = func->caller_func;
    return true;
  }
  return false;
}

// The distance between function addresses in the debug data and in `symbols`, taken from the first
// function found in both. If the debug data says 0x401000 and the symbol 0x1000, the result is
// 0x400000. Units not parsed yet are not considered, and 0 also stands for no match.
zorv_signed_vma _zorv_dwarf2_find_symbol_bias(asymbol **symbols, void **pinfo) {
  auto *stash = pinfo ? static_cast<dwarf2_debug *>(*pinfo) : nullptr;
  if (!stash || !symbols) return 0;
  zorv_hash_table *table = create_name_table();
  if (!table) return 0;
  for (asymbol **s = symbols; *s; ++s)
    if (((*s)->flags & SYM_FUNCTION) && (*s)->section && (*s)->name &&
        !insert_name(table, (*s)->name, *s)) {
      free_name_table(table);
      return 0;
    }
  zorv_signed_vma result = 0;
  bool done = false;
  for (comp_unit *u = stash->f.all_comp_units; u && !done; u = u->next_unit) {
    comp_unit_ensure_line_info(u);
    for (func_info *f = u->function_table; f && !done; f = f->prev_func) {
      // A low address of 0 means that the function has no usable range, so it cannot give a
      // distance.
      if (!f->name || f->ranges.low == 0) continue;
      auto *entry = reinterpret_cast<name_entry *>(zorv_hash_lookup(table, f->name, false, false));
      if (!entry || !entry->head) continue;
      // The first symbol of that name, as the table was filled.
      name_list_node *n = entry->head;
      // insert_name puts new items in front, so the first symbol entered is the last node.
      while (n->next)
        n = n->next;
      auto *sym = static_cast<asymbol *>(n->item);
      result = zorv_signed_vma(f->ranges.low - (sym->value + sym->section->vma));
      done = true;
    }
  }
  free_name_table(table);
  return result;
}

// Releases what the state owns and zeroes it. The block stays allocated because *pinfo still
// points to it, and a second call finds nothing left to free.
void _zorv_dwarf2_cleanup_debug_info(zorv *zfile, void **pinfo) {
  if (!zfile || !pinfo) return;
  auto *stash = static_cast<dwarf2_debug *>(*pinfo);
  if (!stash) return;
  cleanup_stash(stash);
  memset(stash, 0, sizeof *stash);
}
