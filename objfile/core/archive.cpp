// Reading archives: recognition, the symbol maps, the long-name table,
// member headers, fetching members by position and walking them, the member
// cache, and the clean-up at close.
//
// Everything an archive says about itself -- sizes, name offsets, header
// positions -- is checked against the data actually read and, where the file
// size is known, against the file, before it is used: a bad archive gives
// one of the library's errors, never a read out of bounds.
#include "objfile/core/archive.h"

#include "objfile/core/linker.h"
#include "utility/hashtab.h"
#include "utility/strutil.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace {

// The count a failed zorv_read gives, as opposed to a short count, which means the data ended
// early.
constexpr zorv_size_type read_failed = zorv_size_type(-1);
// Positions in an archive are read as unsigned 64-bit numbers but file_ptr is signed. A larger
// value would turn negative in the cast, so 64-bit positions are compared with this bound first.
constexpr uint64_t max_file_ptr = uint64_t(std::numeric_limits<file_ptr>::max());

// A failed read leaves its own system-call error in place; anything else
// becomes `code`.
void set_error_unless_system_call(zorv_error_type code) {
  // The decision rests on the last error recorded, so this has to run before any other library
  // call can replace that error.
  if (zorv_get_error() != zorv_error_system_call) zorv_set_error(code);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An unsigned number in `text[0, length)` in the given base: leading spaces,
// then at least one digit; the number ends at the first other character.
// *used receives the characters consumed. False without a digit or when the
// number does not fit 64 bits.
bool parse_number(const char *text, size_t length, unsigned base, uint64_t *value,
                  size_t *used = nullptr) {
  size_t i = 0;
  while (i < length && text[i] == ' ')
    ++i;
  uint64_t v = 0;
  size_t start = i;
  // The digit test compares against '0' + base, which works for bases up to ten. In base 8 an '8'
  // ends the number rather than failing it.
  for (; i < length && text[i] >= '0' && text[i] < char('0' + base); ++i) {
    unsigned digit = unsigned(text[i] - '0');
    // The test runs before the multiplication, so v never wraps. In base 10 with v =
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes, while digit 6
    // lowers the quotient to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / base) return false;
    v = v * base + digit;
  }
  if (i == start) return false;
  *value = v;
  // The count includes the leading spaces, so callers can look at the character that ended the
  // number: "  12:" gives 4, the index of the colon.
  if (used != nullptr) *used = i;
  return true;
}

// Members start at even positions: 67 becomes 68, and 68 stays as it is.
file_ptr round_up_even(file_ptr position) {
  return position + (position & 1);
}

// The longest name a header of this archive's target holds.
size_t max_name_length(const zorv *archive) {
  // The target's limit is capped at the width of the header's name field, so searches for the end
  // of a name cannot run into the date field behind it.
  size_t n = archive->target->ar_max_namelen;
  return n < zorv_ar_name_size ? n : zorv_ar_name_size;
}

// ---------------------------------------------------------------------------
// The member cache: header position -> member descriptor.

struct member_cache_entry {
  file_ptr position;
  zorv *member;
};

// Only the low 32 bits of the position are hashed. Positions a multiple of 4 GiB apart collide,
// which is harmless because equality compares the full position.
uint32_t hash_member_entry(const void *entry) {
  return uint32_t(static_cast<const member_cache_entry *>(entry)->position);
}

// The key has the same type as the entries, so a lookup can pass a temporary entry with just the
// position filled in.
int equal_member_entry(const void *entry, const void *key) {
  return static_cast<const member_cache_entry *>(entry)->position ==
         static_cast<const member_cache_entry *>(key)->position;
}

// Closes the member of one cache slot; the slot is emptied first so that
// the member's own close does not look for it.
int close_cached_member(void **slot, void *cache) {
  // The member is taken out before the slot is cleared, because the entry cannot be reached
  // through the slot afterwards. Clearing parent_cache is what makes _zorv_archive_uncache_member
  // return early when the member is closed.
  zorv *member = static_cast<member_cache_entry *>(*slot)->member;
  hashtab_clear_slot(static_cast<hashtab *>(cache), slot);
  if (auto *data = static_cast<zorv_member_data *>(member->member_data))
    data->parent_cache = nullptr;
  zorv_close_all_done(member);
  // A nonzero result keeps the traversal going to the next slot.
  return 1;
}

// ---------------------------------------------------------------------------
// Files named by a thin archive.

// Opens a file that `archive` names (an outside member or a nested archive)
// with the archive's target unless that was only a default.
zorv *open_named_file(zorv *archive, const char *path) {
  // A null target name leaves the choice of target to the opening code, so the members of an
  // archive whose target was a default are not tied to that default.
  const char *target = archive->target_defaulted ? nullptr : archive->target->name;
  zorv *zfile = zorv_openr(path, target);
  if (zfile != nullptr) {
    zfile->lto_output = archive->lto_output;
    zfile->no_export = archive->no_export;
    // This link upwards is what closes_a_cycle follows, so it has to be set before the opened file
    // is itself examined as an archive.
    zfile->my_archive = archive;
  }
  return zfile;
}

// Whether opening `path` as a nested archive of `archive` would open an
// archive that is already being read on the way here: a thin archive that
// names itself, directly or through others, would otherwise be opened
// without end.
bool closes_a_cycle(const zorv *archive, const char *path) {
  // The walk goes from the archive outwards through my_archive. If a.a names b.a and b.a names
  // a.a, the second step starts at b.a, reaches a.a and reports the cycle. Names are compared both
  // as written and in canonical form, so another spelling of the same path is found too.
  for (const zorv *a = archive; a != nullptr; a = a->my_archive)
    if (a->filename != nullptr &&
        (filename_compare(a->filename, path) == 0 || filename_equal_canonical(a->filename, path)))
      return true;
  return false;
}

// The bits a member takes over from its archive; its remaining flags are kept.
constexpr flagword compression_flags = FILE_COMPRESS | FILE_DECOMPRESS | FILE_COMPRESS_GABI;

void copy_compression_flags(zorv *member, const zorv *archive) {
  member->flags = (member->flags & ~compression_flags) | (archive->flags & compression_flags);
}

// The member of `archive`'s nested archive `path` at header position `origin`.
zorv *nested_member(zorv *archive, const char *path, file_ptr origin, zorv_link_info *info) {
  // An archive that names itself under the same spelling is refused here, before the list search
  // and the longer walk in closes_a_cycle.
  if (filename_compare(path, archive->filename) == 0) {
    zorv_set_error(zorv_error_malformed_archive);
    return nullptr;
  }
  // Nested archives stay open on this list for the life of the outer archive, so several members
  // from one nested archive share one descriptor and its member cache.
  zorv *nested = archive->nested_archives;
  while (nested != nullptr && filename_compare(nested->filename, path) != 0)
    nested = nested->archive_next;
  if (nested == nullptr) {
    if (closes_a_cycle(archive, path)) {
      zorv_set_error(zorv_error_malformed_archive);
      return nullptr;
    }
    nested = open_named_file(archive, path);
    if (nested == nullptr) return nullptr;
    // The file is linked in before its format is checked. If it turns out not to be an archive, it
    // still belongs to the list and is closed with the outer archive, so the failure return below
    // has nothing to release.
    nested->archive_next = archive->nested_archives;
    archive->nested_archives = nested;
  }
  if (!zorv_check_format(nested, zorv_archive)) return nullptr;
  // The position is relative to the nested archive, and the member is cached there under it, not
  // in the outer archive.
  return _zorv_archive_member_at_filepos(nested, origin, info);
}

} // namespace

// ---------------------------------------------------------------------------
// Reading regions

void *_zorv_malloc_and_read(zorv *zfile, zorv_size_type size, zorv_size_type count) {
  // The buffer may be larger than the data, which lets a caller ask for room for a terminator. The
  // bytes past count are not set here.
  ZORV_ASSERT(count <= size);
  ufile_ptr file_size = zorv_get_file_size(zfile);
  // A size taken from a damaged header is refused before memory is requested for it. A file size
  // of zero means the size is not known, and the read itself then has to detect the shortage.
  if (file_size != 0 && file_size < count) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  void *mem = zorv_malloc(size);
  if (mem == nullptr) return nullptr;
  if (zorv_read(mem, count, zfile) != count) {
    free(mem);
    return nullptr;
  }
  // The caller owns the block and releases it with free.
  return mem;
}

// Works like _zorv_malloc_and_read, but the block comes from the descriptor's own memory. It suits
// tables that must live as long as the archive, such as symbol names and the extended name table,
// and it is given back with zorv_release, not free.
void *_zorv_archive_read_into_pool(zorv *zfile, zorv_size_type size, zorv_size_type count) {
  ZORV_ASSERT(count <= size);
  ufile_ptr file_size = zorv_get_file_size(zfile);
  if (file_size != 0 && file_size < count) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  void *mem = zorv_alloc(zfile, size);
  if (mem == nullptr) return nullptr;
  if (zorv_read(mem, count, zfile) != count) {
    zorv_release(zfile, mem);
    return nullptr;
  }
  return mem;
}

// ---------------------------------------------------------------------------
// Recognition

zorv_cleanup _zorv_archive_check_format(zorv *zfile) {
  char magic[zorv_ar_magic_size];
  if (zorv_read(magic, sizeof magic, zfile) != sizeof magic) {
    set_error_unless_system_call(zorv_error_wrong_format);
    return nullptr;
  }
  bool thin;
  if (memcmp(magic, zorv_ar_magic, sizeof magic) == 0)
    thin = false;
  else if (memcmp(magic, zorv_ar_thin_magic, sizeof magic) == 0)
    thin = true;
  else {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  // This is set before the map and name table are read, because the header parser consults it when
  // a name has the "/index:position" form.
  zfile->thin_archive = thin;

  // The block is zeroed, so there is no name table, no map and no member cache until the steps
  // below fill them in.
  auto *ardata = static_cast<zorv_archive_data *>(zorv_zalloc(zfile, sizeof(zorv_archive_data)));
  if (ardata == nullptr) return nullptr;
  zfile->tdata = ardata;
  ardata->first_member_position = zorv_ar_magic_size;

  // The order matters. The map reader starts right behind the magic and moves
  // first_member_position past the map; the name table reader seeks to that position and moves it
  // past the table. What remains is the position of the first ordinary member.
  if (!zfile->target->read_archive_map(zfile) || !zfile->target->read_extended_name_table(zfile)) {
    set_error_unless_system_call(zorv_error_wrong_format);
    // Everything this attempt stored in the descriptor is undone, so that no pointer to the
    // released data remains.
    zorv_release(zfile, ardata);
    zfile->tdata = nullptr;
    zfile->has_map = 0;
    zfile->thin_archive = 0;
    return nullptr;
  }

  // An archive picked without a target name may still hold another target's
  // objects: its first member tells, and makes this only a weak match.
  if (zfile->has_map && zfile->target_defaulted) {
    // The probed member is not entered in this archive's cache, and the caller's setting is
    // restored as soon as the member has been opened.
    unsigned saved = zfile->no_member_cache;
    zfile->no_member_cache = 1;
    zorv *first = zfile->target->open_next_member(zfile, nullptr);
    zfile->no_member_cache = saved;
    if (first != nullptr) {
      first->target_defaulted = 0;
      bool foreign = zorv_check_format(first, zorv_object) && first->target != zfile->target;
      zorv_close(first);
      // The error is recorded but the function still returns a match; the recorded error is what
      // marks the match as weak. An archive without any member, or whose first member is not an
      // object, is not marked.
      if (foreign) zorv_set_error(zorv_error_wrong_object_format);
    }
  }
  return _zorv_no_cleanup;
}

// ---------------------------------------------------------------------------
// Symbol maps

bool _zorv_archive_read_map(zorv *zfile) {
  char name[zorv_ar_name_size];
  zorv_size_type got = zorv_read(name, sizeof name, zfile);
  // At the end of the file -- or of the member holding this archive -- there
  // is nothing: no map.
  if (got == 0 || (got == read_failed && zorv_get_error() != zorv_error_system_call)) {
    zfile->has_map = 0;
    return true;
  }
  if (got != sizeof name) return false;
  // Only the name was needed to choose a reader. The map readers parse the complete header again,
  // so the position goes back to its start.
  if (zorv_seek(zfile, -file_ptr(sizeof name), SEEK_CUR) != 0) return false;

  if (memcmp(name, "__.SYMDEF       ", 16) == 0 || memcmp(name, "__.SYMDEF/      ", 16) == 0)
    return _zorv_read_bsd_map(zfile);
  if (memcmp(name, "#1/20           ", 16) == 0) {
    // A BSD map under a name stored after the header.
    file_ptr here = zorv_tell(zfile);
    // The length matches the 20 in "#1/20": that many bytes of name follow the header.
    char long_name[20];
    bool is_map =
        zorv_seek(zfile, here + file_ptr(zorv_ar_header_size), SEEK_SET) == 0 &&
        zorv_read(long_name, sizeof long_name, zfile) == sizeof long_name &&
        (memcmp(long_name, "__.SYMDEF SORTED", 16) == 0 || memcmp(long_name, "__.SYMDEF", 9) == 0);
    // The position is restored whether or not the name matched, since the BSD reader expects to
    // start at the header.
    if (zorv_seek(zfile, here, SEEK_SET) != 0) return false;
    if (is_map) return _zorv_read_bsd_map(zfile);
  }
  if (memcmp(name, "/               ", 16) == 0) return _zorv_read_sysv_map(zfile);
  if (memcmp(name, "/SYM64/         ", 16) == 0) return _zorv_read_sym64_map(zfile);
  // Some other member comes first. That is a valid archive without a map, so the result is still
  // success.
  zfile->has_map = 0;
  return true;
}

bool _zorv_read_bsd_map(zorv *zfile) {
  // Layout of the map: a 4-byte size of the entries, the entries of 8 bytes (name offset, member
  // position), a 4-byte size of the strings, then the strings. The numbers are in the target's
  // byte order, unlike those of the System V map.
  zorv_archive_data *ardata = zorv_archive_data_of(zfile);
  auto *header = static_cast<zorv_member_data *>(zfile->target->read_member_header(zfile));
  if (header == nullptr) return false;
  // When the map's name is stored after the header, the parser has already consumed it and taken
  // it off data_size, so both forms look alike from here.
  zorv_size_type size = header->data_size;
  free(header);

  // The two size fields alone take 8 bytes; this also keeps the subtraction of 8 below from
  // wrapping.
  if (size < 8) {
    zorv_set_error(zorv_error_malformed_archive);
    return false;
  }
  ufile_ptr file_size = zorv_get_file_size(zfile);
  if (file_size != 0 && file_size < size) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  // One byte more than the map, always NUL: a last name that runs to the end
  // of the map still ends.
  auto *raw = static_cast<zorv_byte *>(_zorv_archive_read_into_pool(zfile, size + 1, size));
  if (raw == nullptr) return false;
  raw[size] = 0;

  uint64_t entries_size = zfile->target->zorv_h_getx32(raw);
  // With a map of 44 bytes and entries_size 16, there are 2 entries, the strings start at raw + 24
  // and 44 - 16 - 8 = 20 bytes of them remain. The stored size of the strings is not read; their
  // extent follows from the map's size.
  if (entries_size > size - 8 || entries_size % 8 != 0) {
    zorv_release(zfile, raw);
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  symindex count = entries_size / 8;
  if (count > std::numeric_limits<size_t>::max() / sizeof(zorv_archive_symbol)) {
    zorv_release(zfile, raw);
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  auto *entries =
      static_cast<zorv_archive_symbol *>(zorv_alloc(zfile, count * sizeof(zorv_archive_symbol)));
  if (entries == nullptr) {
    zorv_release(zfile, raw);
    return false;
  }

  const zorv_byte *entry = raw + 4;
  const char *strings = reinterpret_cast<const char *>(raw + 4 + entries_size + 4);
  zorv_size_type strings_size = size - entries_size - 8;
  for (symindex i = 0; i < count; ++i, entry += 8) {
    uint64_t name_offset = zfile->target->zorv_h_getx32(entry);
    if (name_offset >= strings_size) {
      zorv_release(zfile, raw);
      zorv_set_error(zorv_error_malformed_archive);
      return false;
    }
    // The names are not copied. They point into raw, which therefore stays allocated with the
    // archive.
    entries[i].name = strings + name_offset;
    entries[i].position = file_ptr(zfile->target->zorv_h_getx32(entry + 4));
  }

  ardata->map_entries = entries;
  ardata->map_entry_count = count;
  // The read ended at the last byte of the map, so the next header is at this position or one
  // padding byte later.
  ardata->first_member_position = round_up_even(zorv_tell(zfile));
  zfile->has_map = 1;
  return true;
}

namespace {

// The System V map (4-byte count and positions) and its 64-bit form (8-byte):
// big-endian whatever the target.
bool read_sysv_map(zorv *zfile, unsigned width) {
  zorv_archive_data *ardata = zorv_archive_data_of(zfile);
  const bool wide = width == 8;
  auto *header = static_cast<zorv_member_data *>(zfile->target->read_member_header(zfile));
  if (header == nullptr) return false;
  zorv_size_type size = header->data_size;
  free(header);

  zorv_byte count_bytes[8];
  if (zorv_read(count_bytes, width, zfile) != width) return false;
  // The count field is as wide as the positions that follow it. Layout: count, positions, then the
  // names one after another in the same order, each ended by a NUL.
  uint64_t count = wide ? zorv_get_be64(count_bytes) : zorv_get_be32(count_bytes);

  // Keeps the products with 8 below 2^63, so comparing them with the size is reliable.
  constexpr uint64_t count_limit = uint64_t(1) << 60;
  ufile_ptr file_size = zorv_get_file_size(zfile);
  if (wide) {
    // The size is tested first so that size - 8 cannot wrap in the last test, which makes sure
    // that all positions fit in the map.
    if (size < 8 || (file_size != 0 && size > file_size) || count >= count_limit ||
        size - 8 < 8 * count) {
      zorv_set_error(zorv_error_malformed_archive);
      return false;
    }
  } else {
    if (count >= count_limit) {
      zorv_set_error(zorv_error_no_memory);
      return false;
    }
    if (size < 4 || size - 4 < 4 * count || (file_size != 0 && size > file_size)) {
      zorv_set_error(zorv_error_malformed_archive);
      return false;
    }
  }
  zorv_size_type positions_size = width * count;
  zorv_size_type strings_size = size - positions_size - width;
  // The strings, their terminator and the entries in one block of the
  // archive's memory.
  zorv_size_type strings_room = (strings_size + 1 + 7) & ~zorv_size_type(7);
  zorv_size_type block_size;
  // The block size comes from numbers in the file, so the multiplication and addition are checked
  // for overflow. A wrapped size would give a block too small for the entries written below.
  if (__builtin_mul_overflow(count, zorv_size_type(sizeof(zorv_archive_symbol)), &block_size) ||
      __builtin_add_overflow(block_size, strings_room, &block_size) ||
      strings_room < strings_size) {
    zorv_set_error(wide ? zorv_error_malformed_archive : zorv_error_no_memory);
    return false;
  }

  // The raw positions are needed only until they are converted, so they go to a temporary block;
  // the strings remain as the storage for the entry names.
  auto *positions =
      static_cast<zorv_byte *>(_zorv_malloc_and_read(zfile, positions_size, positions_size));
  if (positions == nullptr) return false;
  auto *strings =
      static_cast<char *>(_zorv_archive_read_into_pool(zfile, block_size, strings_size));
  if (strings == nullptr) {
    free(positions);
    return false;
  }
  strings[strings_size] = '\0';
  auto *entries = reinterpret_cast<zorv_archive_symbol *>(strings + strings_room);

  // Names carry no offsets in this map, so the i-th name is found by stepping over the ones before
  // it. With strings "foo\0bar\0" and three entries, the names start at 0, 4 and 8; offset 8 is
  // the added terminator, so the third name is empty.
  zorv_size_type at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t position = wide ? zorv_get_be64(positions + 8 * i) : zorv_get_be32(positions + 4 * i);
    if (position > max_file_ptr) {
      free(positions);
      zorv_release(zfile, strings);
      zorv_set_error(zorv_error_malformed_archive);
      return false;
    }
    entries[i].name = strings + at;
    entries[i].position = file_ptr(position);
    // A name that runs to the end of the strings leaves the rest of the
    // entries at the final terminator.
    if (at < strings_size) {
      at += strlen(strings + at) + 1;
      if (at > strings_size) at = strings_size;
    }
  }
  free(positions);

  ardata->map_entries = entries;
  ardata->map_entry_count = count;
  ardata->first_member_position = round_up_even(zorv_tell(zfile));
  if (zorv_seek(zfile, ardata->first_member_position, SEEK_SET) != 0) {
    // The entries share the block released here, so the map fields must not keep pointing into it.
    ardata->map_entries = nullptr;
    ardata->map_entry_count = 0;
    zorv_release(zfile, strings);
    return false;
  }
  zfile->has_map = 1;

  if (!wide) {
    // PE archives follow the map with a second map member; members start
    // after both.
    auto *next = static_cast<zorv_member_data *>(zfile->target->read_member_header(zfile));
    // A failed header read is no error here: the archive may simply end after its map.
    if (next != nullptr) {
      // The space tells a second map from the name table, whose header begins with "//". The raw
      // header is examined because the parsed name is empty in both cases. With a 60-byte header
      // and 45 bytes of data, 105 is rounded up to 106, the distance to the next header.
      if (next->header[0] == '/' && next->header[1] == ' ')
        ardata->first_member_position +=
            file_ptr((next->data_size + zorv_ar_header_size + 1) & ~zorv_size_type(1));
      free(next);
    }
  }
  return true;
}

} // namespace

bool _zorv_read_sysv_map(zorv *zfile) {
  return read_sysv_map(zfile, 4);
}

bool _zorv_read_sym64_map(zorv *zfile) {
  return read_sysv_map(zfile, 8);
}

// ---------------------------------------------------------------------------
// The extended name table

bool _zorv_archive_read_extended_names(zorv *zfile) {
  zorv_archive_data *ardata = zorv_archive_data_of(zfile);
  // The map reader may have left the file anywhere, for instance past a header it only looked at,
  // so the position is set explicitly.
  if (zorv_seek(zfile, ardata->first_member_position, SEEK_SET) != 0) return false;
  char name[zorv_ar_name_size];
  zorv_size_type got = zorv_read(name, sizeof name, zfile);
  if (got == read_failed && zorv_get_error() == zorv_error_system_call) return false;
  // Too few bytes for another header name means there is no table, which is not an error. A
  // system-call failure was handled just above.
  if (got != sizeof name) return true;
  if (zorv_seek(zfile, -file_ptr(sizeof name), SEEK_CUR) != 0) return false;
  if (memcmp(name, "ARFILENAMES/    ", 16) != 0 && memcmp(name, "//              ", 16) != 0)
    return true;

  auto *header = static_cast<zorv_member_data *>(zfile->target->read_member_header(zfile));
  if (header == nullptr) return false;
  zorv_size_type size = header->data_size;
  free(header);

  ufile_ptr file_size = zorv_get_file_size(zfile);
  // The largest size is refused because size + 1 would wrap to zero in the allocation below.
  if (size == zorv_size_type(-1) || (file_size != 0 && size > file_size)) {
    zorv_set_error(zorv_error_malformed_archive);
    return false;
  }
  auto *table = static_cast<char *>(_zorv_archive_read_into_pool(zfile, size + 1, size));
  if (table == nullptr) {
    if (zorv_get_error() != zorv_error_no_memory)
      set_error_unless_system_call(zorv_error_malformed_archive);
    return false;
  }
  // Entries end in "\n" (System V: "/\n"); a '\\' in a name stands for '/'.
  for (zorv_size_type i = 0; i < size; ++i) {
    if (table[i] == '\n') {
      table[i] = '\0';
      if (i > 0 && table[i - 1] == '/') table[i - 1] = '\0';
    } else if (table[i] == '\\') {
      table[i] = '/';
    }
  }
  // Ends a last name that has no newline.
  table[size] = '\0';
  ardata->extended_names = table;
  ardata->extended_names_size = size;
  // The table itself is passed over, so that walking the archive does not return it as a member.
  ardata->first_member_position = round_up_even(zorv_tell(zfile));
  return true;
}

// ---------------------------------------------------------------------------
// Member headers

zorv_member_data *_zorv_archive_parse_member_header(zorv *zfile) {
  char header[zorv_ar_header_size];
  // A walk over the archive ends here: at the end of the file the header cannot be read in full,
  // and the caller sees "no more members" instead of a format error.
  if (zorv_read(header, sizeof header, zfile) != sizeof header) {
    set_error_unless_system_call(zorv_error_no_more_members);
    return nullptr;
  }
  // The two fixed characters closing the header show that the position really is at a header
  // before its numbers are used.
  if (memcmp(header + zorv_ar_fmag_offset, zorv_ar_fmag, 2) != 0) {
    zorv_set_error(zorv_error_malformed_archive);
    return nullptr;
  }
  uint64_t size;
  if (!parse_number(header + zorv_ar_size_offset, zorv_ar_size_size, 10, &size)) {
    zorv_set_error(zorv_error_malformed_archive);
    return nullptr;
  }

  // The parser also runs while the archive is still being recognised, when the format may not be
  // set yet.
  const zorv_archive_data *ardata =
      zfile->format == zorv_archive ? zorv_archive_data_of(zfile) : nullptr;
  const size_t max_name = max_name_length(zfile);
  // Three forms of name follow: an offset into the extended name table, a length with the name
  // stored after the header, and a name in the header itself. The first needs a loaded table, so
  // the headers of the map and of the table, which also start with '/', take the last branch.
  const char *table_name = nullptr; // a name in the extended name table
  file_ptr origin = 0;
  zorv_size_type extra = 0;
  size_t name_length = 0;

  if ((header[0] == '/' || (header[0] == ' ' && memchr(header, '/', max_name) == nullptr)) &&
      ardata != nullptr && ardata->extended_names != nullptr) {
    uint64_t index;
    size_t used;
    // For "/18" the name starts at offset 18 of the table. The offset must lie inside the table;
    // the NUL behind the table then ends the name at the latest.
    if (!parse_number(header + 1, zorv_ar_name_size - 1, 10, &index, &used) ||
        index >= ardata->extended_names_size) {
      zorv_set_error(zorv_error_malformed_archive);
      return nullptr;
    }
    // In a thin archive "/index:position" names a member of a nested archive.
    if (zfile->thin_archive && 1 + used < zorv_ar_name_size && header[1 + used] == ':') {
      // For "/18:4096", used is 2, the colon is at index 3 and the position is parsed from index
      // 4. A nested position must lie behind the archive magic, so it is at least
      // zorv_ar_magic_size, and an origin of 0 can stand for "not nested".
      size_t from = 2 + used;
      uint64_t nested;
      if (!parse_number(header + from, zorv_ar_name_size - from, 10, &nested) ||
          nested < zorv_ar_magic_size || nested > max_file_ptr) {
        zorv_set_error(zorv_error_malformed_archive);
        return nullptr;
      }
      origin = file_ptr(nested);
    }
    table_name = ardata->extended_names + index;
  } else if (memcmp(header, "#1/", 3) == 0 && is_digit(header[3])) {
    uint64_t length;
    ufile_ptr file_size = zorv_get_file_size(zfile);
    // The stored name counts as part of the member's size, so it may not be longer than that; the
    // subtraction below relies on it.
    if (!parse_number(header + 3, zorv_ar_name_size - 3, 10, &length) || length > size ||
        (file_size != 0 && length > file_size)) {
      zorv_set_error(zorv_error_malformed_archive);
      return nullptr;
    }
    name_length = size_t(length);
    extra = length;
  } else {
    // The order of the searches matters. '/' is tried before a space, so "a b.o/" keeps its inner
    // space and gives 5 characters; a space ends the name only when there is no '/'. Without any
    // terminator the full permitted width is the name.
    const char *end = static_cast<const char *>(memchr(header, '\0', max_name));
    if (end == nullptr) end = static_cast<const char *>(memchr(header, '/', max_name));
    if (end == nullptr) end = static_cast<const char *>(memchr(header, ' ', max_name));
    name_length = end != nullptr ? size_t(end - header) : max_name;
  }

  // One block holds the structure, a copy of the header with a NUL behind it, and then the name
  // unless it lives in the name table. A single free releases all of it, and a table name remains
  // the archive's.
  size_t block_size = sizeof(zorv_member_data) + zorv_ar_header_size + 1;
  if (table_name == nullptr) block_size += name_length + 1;
  auto *data = static_cast<zorv_member_data *>(zorv_zmalloc(block_size));
  if (data == nullptr) return nullptr;
  data->header = reinterpret_cast<char *>(data + 1);
  memcpy(data->header, header, sizeof header);
  data->data_size = size;
  data->origin = origin;
  if (table_name != nullptr) {
    data->name = const_cast<char *>(table_name);
  } else {
    data->name = data->header + zorv_ar_header_size + 1;
    if (extra != 0) {
      if (zorv_read(data->name, extra, zfile) != extra) {
        free(data);
        set_error_unless_system_call(zorv_error_no_more_members);
        return nullptr;
      }
      // For a size of 120 and a name of 20 bytes, the contents are 100 bytes. The file position is
      // now behind the name, which is where those contents begin.
      data->data_size = size - extra;
      data->extra_size = extra;
    } else {
      memcpy(data->name, header, name_length);
    }
    data->name[name_length] = '\0';
  }
  return data;
}

// The form the target's table calls: it returns an untyped pointer, which callers cast back to
// zorv_member_data and free.
void *_zorv_archive_read_member_header(zorv *zfile) {
  return _zorv_archive_parse_member_header(zfile);
}

// ---------------------------------------------------------------------------
// The member cache

zorv *_zorv_archive_cache_lookup(zorv *archive, file_ptr position) {
  zorv_archive_data *ardata = zorv_archive_data_of(archive);
  if (archive->format != zorv_archive || ardata == nullptr || ardata->member_cache == nullptr)
    return nullptr;
  // Only the position takes part in hashing and comparison, so the key needs no member.
  member_cache_entry key{position, nullptr};
  auto *entry = static_cast<member_cache_entry *>(hashtab_find(ardata->member_cache, &key));
  return entry != nullptr ? entry->member : nullptr;
}

bool _zorv_archive_cache_add(zorv *archive, file_ptr position, zorv *member) {
  zorv_archive_data *ardata = zorv_archive_data_of(archive);
  if (archive->format != zorv_archive || ardata == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  if (ardata->member_cache == nullptr) {
    // The table is made on the first insertion, so an archive that is only recognised has none. It
    // gets no function to free entries, because they are in the archive's memory.
    ardata->member_cache = hashtab_try_create(16, hash_member_entry, equal_member_entry, nullptr);
    if (ardata->member_cache == nullptr) {
      zorv_set_error(zorv_error_no_memory);
      return false;
    }
  }
  auto *entry = static_cast<member_cache_entry *>(zorv_alloc(archive, sizeof(member_cache_entry)));
  if (entry == nullptr) return false;
  entry->position = position;
  entry->member = member;
  void **slot = hashtab_find_slot(ardata->member_cache, entry, HASHTAB_INSERT);
  if (slot == nullptr) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  *slot = entry;
  if (auto *data = static_cast<zorv_member_data *>(member->member_data)) {
    // The member remembers the table and its own key, so it can remove its entry when it is closed
    // before the archive.
    data->parent_cache = ardata->member_cache;
    data->key = position;
  }
  return true;
}

void _zorv_archive_uncache_member(zorv *member) {
  auto *data = static_cast<zorv_member_data *>(member->member_data);
  if (data == nullptr || data->parent_cache == nullptr) return;
  auto *cache = static_cast<hashtab *>(data->parent_cache);
  member_cache_entry key{data->key, nullptr};
  void **slot = hashtab_find_slot(cache, &key, HASHTAB_NO_INSERT);
  // The entry must name this very member. Anything else means that cache and member disagree, and
  // is reported as an internal error instead of removing another member's entry.
  if (slot != nullptr && static_cast<member_cache_entry *>(*slot)->member == member)
    hashtab_clear_slot(cache, slot);
  else
    ZORV_ASSERT_FAIL();
  data->parent_cache = nullptr;
}

// ---------------------------------------------------------------------------
// Fetching members

char *_zorv_archive_thin_member_path(const zorv *archive, const char *name) {
  size_t dir_length = 0;
  // Relative names are taken from the directory of the archive, not the current one: "lib/libx.a"
  // with "foo.o" gives "lib/foo.o", where dir_length 4 includes the slash. Absolute names are used
  // unchanged. The caller frees the result.
  if (name[0] != '/') {
    if (const char *slash = strrchr(archive->filename, '/'))
      dir_length = size_t(slash - archive->filename) + 1;
  }
  size_t name_length = strlen(name);
  auto *path = static_cast<char *>(zorv_malloc(dir_length + name_length + 1));
  if (path == nullptr) return nullptr;
  memcpy(path, archive->filename, dir_length);
  memcpy(path + dir_length, name, name_length + 1);
  return path;
}

zorv *_zorv_archive_member_at_filepos(zorv *archive, file_ptr position, zorv_link_info *info) {
  if (zorv *cached = _zorv_archive_cache_lookup(archive, position)) {
    // The archive's setting may have changed since the member was cached, so it is copied again.
    cached->no_export = archive->no_export;
    return cached;
  }
  if (position < 0) {
    zorv_set_error(zorv_error_malformed_archive);
    return nullptr;
  }
  if (zorv_seek(archive, position, SEEK_SET) != 0) return nullptr;
  auto *data = static_cast<zorv_member_data *>(archive->target->read_member_header(archive));
  if (data == nullptr) return nullptr;
  // Taken before anything else can move the file position. It lies behind a name stored after the
  // header as well, so it is where the contents begin in an ordinary archive, and where the next
  // header begins in a thin one.
  const file_ptr after_header = zorv_tell(archive);

  zorv *member;
  if (archive->thin_archive) {
    char *path = _zorv_archive_thin_member_path(archive, data->name);
    if (path == nullptr) {
      free(data);
      return nullptr;
    }
    if (data->origin > 0) {
      member = nested_member(archive, path, data->origin, info);
      free(path);
      // A nested member has its own header data from the nested archive, so the data parsed here
      // is no longer needed.
      free(data);
      if (member == nullptr) return nullptr;
      // The place in this archive, not in the nested one: _zorv_archive_open_next_member continues
      // the walk of the thin archive from it.
      member->proxy_origin = ufile_ptr(after_header);
      copy_compression_flags(member, archive);
      return member;
    }
    member = open_named_file(archive, path);
    // With link information at hand, a system-call failure is reported with the path, which must
    // happen before the path is freed. An open that failed without recording an error is given
    // one, so that callers do not see a null result with no reason.
    if (member == nullptr) {
      if (info != nullptr && zorv_get_error() == zorv_error_system_call)
        info->callbacks->error_printf("%F%P: %pB(%s): error opening thin archive member: %E\n",
                                      archive, path);
      else if (zorv_get_error() == zorv_error_none)
        zorv_set_error(zorv_error_malformed_archive);
      free(path);
      free(data);
      return nullptr;
    }
    free(path);
    member->proxy_origin = ufile_ptr(after_header);
  } else {
    // The data must lie within the archive.
    ufile_ptr file_size = zorv_get_file_size(archive);
    // The start is compared first, so that the subtraction cannot wrap. In a file of 1000 bytes
    // with contents starting at 900, a size of 100 is accepted and 101 is refused.
    if (file_size != 0 &&
        (ufile_ptr(after_header) > file_size || data->data_size > file_size - after_header)) {
      free(data);
      zorv_set_error(zorv_error_file_truncated);
      return nullptr;
    }
    member = _zorv_new_member_descriptor(archive);
    if (member == nullptr) {
      free(data);
      return nullptr;
    }
    // In an ordinary archive the contents and the place in the archive coincide. A thin archive's
    // member is a file of its own, so its branch sets only proxy_origin.
    member->origin = ufile_ptr(after_header);
    member->proxy_origin = ufile_ptr(after_header);
    if (zorv_set_filename(member, data->name) == nullptr) {
      free(data);
      zorv_close(member);
      return nullptr;
    }
  }

  // From here the member holds the header data. This must come before the cache insertion, which
  // records the table and key in it.
  member->member_data = data;
  copy_compression_flags(member, archive);
  member->link_input = archive->link_input;
  // Without the cache, a second request for this position makes another descriptor, and the
  // archive's close does not find this one through the cache.
  if (!archive->no_member_cache && !_zorv_archive_cache_add(archive, position, member)) {
    zorv_close(member);
    return nullptr;
  }
  return member;
}

zorv *_zorv_archive_member_at_index(zorv *archive, symindex index) {
  zorv_archive_data *ardata = zorv_archive_data_of(archive);
  if (archive->format != zorv_archive || ardata == nullptr || index >= ardata->map_entry_count) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  // Several symbols may share one position; while the cache is in use they all lead to the same
  // descriptor.
  return _zorv_archive_member_at_filepos(archive, ardata->map_entries[index].position, nullptr);
}

zorv *_zorv_archive_open_next_member(zorv *archive, zorv *previous) {
  zorv_archive_data *ardata = zorv_archive_data_of(archive);
  if (archive->format != zorv_archive || ardata == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  file_ptr position;
  if (previous == nullptr) {
    position = ardata->first_member_position;
  } else {
    auto *data = static_cast<zorv_member_data *>(previous->member_data);
    if (data == nullptr) {
      zorv_set_error(zorv_error_invalid_operation);
      return nullptr;
    }
    // proxy_origin is behind the previous header. A thin archive stores no contents, so the next
    // header follows directly; otherwise the contents and a padding byte for odd ends are skipped.
    // Contents at 68 with size 45 end at 113, so the next header is at 114.
    ufile_ptr next = previous->proxy_origin;
    if (!archive->thin_archive) {
      next += data->data_size;
      next += next & 1;
      // A huge size can wrap the sum around to an earlier position; without this test a walk could
      // go backwards and repeat members without end.
      if (next < previous->proxy_origin || next > max_file_ptr) {
        zorv_set_error(zorv_error_malformed_archive);
        return nullptr;
      }
    }
    position = file_ptr(next);
  }
  return _zorv_archive_member_at_filepos(archive, position, nullptr);
}

zorv *zorv_open_next_member(zorv *archive, zorv *previous) {
  if (archive->format != zorv_archive ||
      (archive->direction != read_direction && archive->direction != both_direction)) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  // The call goes through the target, since formats can differ in how they find the next member.
  return archive->target->open_next_member(archive, previous);
}

symindex zorv_archive_next_symbol(zorv *archive, symindex index, zorv_archive_symbol **entry) {
  zorv_archive_data *ardata =
      archive->format == zorv_archive ? zorv_archive_data_of(archive) : nullptr;
  if (!archive->has_map || ardata == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return ZORV_NO_MORE_SYMBOLS;
  }
  // The same value starts and ends an iteration: passing ZORV_NO_MORE_SYMBOLS asks for the first
  // entry, and getting it back means the end. An empty map ends at once, and *entry is written
  // only when an entry is returned.
  symindex next = index == ZORV_NO_MORE_SYMBOLS ? 0 : index + 1;
  if (next >= ardata->map_entry_count) return ZORV_NO_MORE_SYMBOLS;
  *entry = &ardata->map_entries[next];
  return next;
}

bool zorv_set_archive_head(zorv *archive, zorv *head) {
  // The head begins the chain through archive_next that _zorv_archive_close_and_cleanup walks for
  // an archive being written.
  archive->archive_head = head;
  return true;
}

zorv *_zorv_archive_new_member(zorv *archive) {
  return _zorv_new_member_descriptor(archive);
}

// ---------------------------------------------------------------------------
// Member status

int _zorv_generic_stat_member(zorv *member, struct stat *st) {
  auto *data = static_cast<zorv_member_data *>(member->member_data);
  if (data == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  const char *h = data->header;
  uint64_t date, uid, gid, mode;
  // The mode is octal, the other fields decimal: "100644" gives 33188. A blank field has no digit
  // and fails the call, in which case *st has not been touched.
  if (!parse_number(h + zorv_ar_date_offset, zorv_ar_date_size, 10, &date) ||
      !parse_number(h + zorv_ar_uid_offset, zorv_ar_uid_size, 10, &uid) ||
      !parse_number(h + zorv_ar_gid_offset, zorv_ar_gid_size, 10, &gid) ||
      !parse_number(h + zorv_ar_mode_offset, zorv_ar_mode_size, 8, &mode))
    return -1;
  memset(st, 0, sizeof *st);
  st->st_mtime = time_t(date);
  st->st_uid = uid_t(uid);
  st->st_gid = gid_t(gid);
  st->st_mode = mode_t(mode);
  // The size of the contents alone, without a name stored after the header.
  st->st_size = off_t(data->data_size);
  return 0;
}

// ---------------------------------------------------------------------------
// Close

bool _zorv_archive_close_and_cleanup(zorv *zfile) {
  const bool reading = zfile->direction == read_direction || zfile->direction == both_direction;
  const bool writing = zfile->direction == write_direction || zfile->direction == both_direction;

  if (zfile->format == zorv_archive && writing) {
    // The head is advanced before the member is closed, because the link to the next one is inside
    // the member.
    while (zorv *member = zfile->archive_head) {
      zfile->archive_head = member->archive_next;
      zorv_close_all_done(member);
    }
  }

  // Nested archives are opened for any archive try, whether or not it won.
  while (zorv *nested = zfile->nested_archives) {
    // Unlinked before closing, for the same reason as the members above.
    zfile->nested_archives = nested->archive_next;
    zorv_close(nested);
  }

  if (zfile->format == zorv_archive && reading) {
    zorv_archive_data *ardata = zorv_archive_data_of(zfile);
    if (ardata != nullptr && ardata->member_cache != nullptr) {
      // The callback clears slots while the table is being walked, so the traversal must not
      // resize it. The table is deleted only after its members are closed, since they are reached
      // through it.
      hashtab_traverse_no_shrink(ardata->member_cache, close_cached_member, ardata->member_cache);
      hashtab_delete(ardata->member_cache);
      ardata->member_cache = nullptr;
    }
    if (zfile->plugin_fd > 0) {
      close(zfile->plugin_fd);
      // Marks the descriptor as closed, so that a later pass does not close a number that may have
      // been reused.
      zfile->plugin_fd = -1;
    }
  }

  // This descriptor may itself be a member of another archive. Its entry there has to go, or a
  // later lookup at that position would return a closed descriptor.
  _zorv_archive_uncache_member(zfile);

  // A hash table is released only by the descriptor that is the output of a link, and through the
  // function stored in the table itself.
  if (zfile->link_output && zfile->link.hash != nullptr &&
      zfile->link.hash->hash_table_free != nullptr)
    zfile->link.hash->hash_table_free(zfile);
  return true;
}
