// Archives: libraries of members behind one descriptor.
//
// An archive starts with "!<arch>\n" and is a row of members, each a 60-byte
// text header (name, date, owner, group, mode, size, end magic "`\n")
// followed by its data and a pad byte to the next even offset. A few members
// are special: a symbol map, which tells for every global symbol the header
// position of the member defining it, so that a link pulls in only members
// that it needs; and an extended name table, which holds the names too long
// for the header's 16-byte field. Maps come in three forms: the BSD one
// ("__.SYMDEF", integers in the target's header byte order, names by offset),
// the System V one ("/", big-endian 32-bit positions, names in order) and its
// 64-bit variant ("/SYM64/") for archives past 4 GiB. A thin archive
// ("!<thin>\n") stores only the headers: its members are files elsewhere,
// named relative to the archive, and may be members of further archives
// (nested archives).
//
// Reading opens each member as a descriptor of its own whose I/O is a window
// on the archive; the archive keeps the members it handed out in a cache by
// header position, so asking twice gives the same descriptor. Writing builds
// the map from the symbols of the object members and writes the map, the
// name table and the members in one pass when the archive is closed.
#pragma once

#include "objfile/core/zorv.h"

#include <ctime>

struct hashtab;

// The parsed header of an archive member (`zorv::member_data`): heap memory,
// one block holding the record, the header copy and a short name, freed with
// the member.
struct zorv_member_data {
  char *header;              // the 60 bytes of the member header
  zorv_size_type data_size;  // bytes of the member's data
  zorv_size_type extra_size; // length of a name stored after the header
  char *name;                // the member's name
  file_ptr origin;           // header position inside a nested archive; 0 for none
  void *parent_cache;        // the member cache of the archive that holds it
  file_ptr key;              // the member's key in that cache
};

// One entry of an archive's symbol map.
struct zorv_archive_symbol {
  const char *name;  // the symbol (in the archive's memory)
  file_ptr position; // header position of the member that defines it
};

// The format data of an archive descriptor (`zorv::tdata`), zeroed when made.
struct zorv_archive_data {
  file_ptr first_member_position; // after the magic, the map and the name table
  hashtab *member_cache;          // header position -> member descriptor
  zorv_archive_symbol *map_entries;
  symindex map_entry_count;
  char *extended_names; // the long-name table, NUL-separated
  zorv_size_type extended_names_size;
  // The writer's BSD map timestamp and the file position of its date field.
  int64_t map_timestamp;
  file_ptr map_date_position;
};

inline zorv_archive_data *zorv_archive_data_of(const zorv *archive) {
  return static_cast<zorv_archive_data *>(archive->tdata);
}

// A map entry being written.
struct orl {
  const char *name;      // the symbol (in the archive's memory)
  zorv *member;          // the member defining it
  zorv_size_type namidx; // offset of the name in the map's string area
};

// The layout of a member header.
inline constexpr size_t zorv_ar_header_size = 60;
inline constexpr size_t zorv_ar_name_size = 16;
inline constexpr size_t zorv_ar_date_offset = 16, zorv_ar_date_size = 12;
inline constexpr size_t zorv_ar_uid_offset = 28, zorv_ar_uid_size = 6;
inline constexpr size_t zorv_ar_gid_offset = 34, zorv_ar_gid_size = 6;
inline constexpr size_t zorv_ar_mode_offset = 40, zorv_ar_mode_size = 8;
inline constexpr size_t zorv_ar_size_offset = 48, zorv_ar_size_size = 10;
inline constexpr size_t zorv_ar_fmag_offset = 58;
inline constexpr char zorv_ar_magic[] = "!<arch>\n";
inline constexpr char zorv_ar_thin_magic[] = "!<thin>\n";
inline constexpr char zorv_ar_fmag[] = "`\n";
inline constexpr size_t zorv_ar_magic_size = 8;

// The index zorv_archive_next_symbol starts from and returns at the end.
inline constexpr symindex ZORV_NO_MORE_SYMBOLS = ~symindex(0);

// ---------------------------------------------------------------------------
// Reading

// check_format for archives: the magic, the map and the name table.
zorv_cleanup _zorv_archive_check_format(zorv *zfile);
// read_archive_map: whichever kind of map the archive has, or none.
bool _zorv_archive_read_map(zorv *zfile);
bool _zorv_read_bsd_map(zorv *zfile);
bool _zorv_read_sysv_map(zorv *zfile);
bool _zorv_read_sym64_map(zorv *zfile);
// read_extended_name_table.
bool _zorv_archive_read_extended_names(zorv *zfile);
// read_member_header: a zorv_member_data (heap) for the header at the
// current position, or NULL.
void *_zorv_archive_read_member_header(zorv *zfile);
zorv_member_data *_zorv_archive_parse_member_header(zorv *zfile);

// The member whose header is at `position`; `info` (may be NULL) lets an
// outside file of a thin archive that cannot be opened end the link.
zorv *_zorv_archive_member_at_filepos(zorv *archive, file_ptr position, zorv_link_info *info);
// member_at_index: the member of map entry `index`.
zorv *_zorv_archive_member_at_index(zorv *archive, symindex index);
// The first member when `previous` is NULL, else the one after it.
zorv *zorv_open_next_member(zorv *archive, zorv *previous);
zorv *_zorv_archive_open_next_member(zorv *archive, zorv *previous);
// stat_member: date, owner, group and mode from the header; size from it too.
int _zorv_generic_stat_member(zorv *member, struct stat *st);
// close_and_cleanup of every target.
bool _zorv_archive_close_and_cleanup(zorv *zfile);
void _zorv_archive_uncache_member(zorv *member);

// The member cache and the thin-member path rule on their own.
zorv *_zorv_archive_cache_lookup(zorv *archive, file_ptr position);
bool _zorv_archive_cache_add(zorv *archive, file_ptr position, zorv *member);
// `name` of a thin archive's member as a path usable from here: relative
// names are taken from the archive's directory. A heap string, NULL when
// memory runs out.
char *_zorv_archive_thin_member_path(const zorv *archive, const char *name);

// `count` bytes at the current position into a heap block, respectively a
// block of the file's memory, of `size` bytes.
void *_zorv_malloc_and_read(zorv *zfile, zorv_size_type size, zorv_size_type count);
void *_zorv_archive_read_into_pool(zorv *zfile, zorv_size_type size, zorv_size_type count);

// The map entry after `index` (ZORV_NO_MORE_SYMBOLS: the first) in *entry;
// its index, or ZORV_NO_MORE_SYMBOLS at the end.
symindex zorv_archive_next_symbol(zorv *archive, symindex index, zorv_archive_symbol **entry);
// The first of the members to write, chained through archive_next.
bool zorv_set_archive_head(zorv *archive, zorv *head);
// An empty member descriptor of `archive`.
zorv *_zorv_archive_new_member(zorv *archive);

// ---------------------------------------------------------------------------
// Writing

// set_format and write_contents for archives.
bool _zorv_archive_set_format(zorv *zfile);
bool _zorv_archive_write_contents(zorv *archive);
// Collects the global symbols of the object members and has the target write
// the map; `elength` is the size of the name-table member to follow.
bool _zorv_compute_and_write_armap(zorv *archive, unsigned int elength);
// write_archive_map: the map itself, from `count` entries whose names take
// `stridx` bytes with their NULs.
bool _zorv_write_sysv_map(zorv *archive, unsigned int elength, orl *map, unsigned int count,
                          int stridx);
bool _zorv_write_sym64_map(zorv *archive, unsigned int elength, orl *map, unsigned int count,
                           int stridx);
bool _zorv_write_bsd_map(zorv *archive, unsigned int elength, orl *map, unsigned int count,
                         int stridx);
// update_map_timestamp of the BSD form: true when nothing is left to do.
bool _zorv_update_map_timestamp(zorv *archive);

// build_extended_name_table: the table (in the archive's memory, NULL when
// no name needs it), its size and the name of its member.
bool _zorv_build_sysv_extended_names(zorv *archive, char **table, zorv_size_type *size,
                                     const char **name);
bool _zorv_build_bsd_extended_names(zorv *archive, char **table, zorv_size_type *size,
                                    const char **name);
bool _zorv_build_bsd44_names(zorv *archive, char **table, zorv_size_type *size, const char **name);
bool _zorv_build_extended_name_table(zorv *archive, bool trailing_slash, char **table,
                                     zorv_size_type *size);

// write_member_header: the member's stored header.
bool _zorv_archive_write_member_header(zorv *member, zorv *archive);
bool _zorv_bsd44_write_member_header(zorv *member, zorv *archive);

// truncate_member_name: fill the 16-byte name field of `header`.
void zorv_dont_truncate_arname(zorv *archive, const char *path, char *header);
void _zorv_truncate_arname(zorv *archive, const char *path, char *header);
void _zorv_truncate_arname_keep_dot_o(zorv *archive, const char *path, char *header);

// `path` relative to the directory of `reference`; the text lives in a
// buffer that the next call reuses.
const char *_zorv_archive_relative_path(const char *path, const char *reference);

// Header fields: `value` formatted into a 20-byte buffer and copied padded
// with spaces to `width` (cut when longer); the size form fails with error
// file too big instead of cutting.
void _zorv_ar_spacepad(char *field, size_t width, const char *format, long value);
bool _zorv_ar_sizepad(char *field, size_t width, zorv_size_type size);
