// Writing archives: member headers from the file system, the long-name
// table, the symbol map in its three forms, and the members themselves, all
// written in one pass when the archive descriptor is closed.
//
// The map has to give the header position of every member before any member
// is written, so positions are computed from the member sizes first; only
// then is anything written. A map whose positions do not fit 32 bits is
// written in the 64-bit form instead.
#include "objfile/core/archive.h"

#include "utility/strutil.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t copy_chunk = 0x800000; // members are copied 8 MiB at a time
// _zorv_compute_and_write_armap starts with room for this many symbols and doubles it when full.
constexpr size_t first_map_capacity = 1024;
constexpr char sysv_map_name[] = "/";
constexpr char sym64_map_name[] = "/SYM64/";
constexpr char bsd_map_name[] = "__.SYMDEF";

bool writable(const zorv *zfile) {
  return zfile->direction == write_direction || zfile->direction == both_direction;
}

// Copies `text` into a header field, padded with spaces or cut to `width`.
void fill_field(char *field, size_t width, const char *text) {
  // Archive header fields carry no terminating NUL, so exactly `width` bytes are written and the
  // field may be followed directly by the next one.
  size_t length = strlen(text);
  if (length > width) length = width;
  memcpy(field, text, length);
  memset(field + length, ' ', width - length);
}

size_t max_name_length(const zorv *archive) {
  // A target may allow fewer characters than the field holds, for instance to keep room for the
  // pad character, but never more.
  size_t n = archive->target->ar_max_namelen;
  return n < zorv_ar_name_size ? n : zorv_ar_name_size;
}

// The name a member is stored under: its base name, or its whole path when
// the archive keeps paths.
const char *stored_name(const zorv *archive, const char *path) {
  return (archive->flags & FILE_ARCHIVE_FULL_PATH) ? path : path_basename(path);
}

zorv_member_data *member_data_of(const zorv *member) {
  return static_cast<zorv_member_data *>(member->member_data);
}

// Records a failure about one member, keeping the reason already set when it
// can be recorded as an input error.
void set_member_error(zorv *member, zorv_error_type fallback) {
  zorv_error_type code = zorv_get_error();
  if (code == zorv_error_none || code > zorv_error_sorry) code = fallback;
  zorv_set_input_error(member, code);
}

// The header of a member that has none yet, from its file's status.
zorv_member_data *header_from_file_system(zorv *archive, zorv *member) {
  // Builds the header text with a blank name field; the caller fills the name in through the
  // target's truncate_member_name. Null means the reason has been set and nothing is left
  // allocated here.
  time_t date;
  long uid, gid;
  unsigned long mode;
  zorv_size_type size;
  if (member->flags & FILE_IN_MEMORY) {
    auto *bim = static_cast<const zorv_in_memory *>(member->stream);
    date = zorv_get_current_time(0);
    // A member in memory has no file status, so it takes the current user, group and time, and the
    // size of its buffer.
    uid = long(getuid());
    gid = long(getgid());
    mode = 0644;
    size = bim != nullptr ? bim->size : 0;
  } else {
    struct stat st;
    if (member->filename == nullptr || stat(member->filename, &st) != 0) {
      zorv_set_input_error(member, zorv_error_system_call);
      return nullptr;
    }
    date = zorv_get_current_time(st.st_mtime);
    uid = long(st.st_uid);
    gid = long(st.st_gid);
    mode = st.st_mode;
    size = zorv_size_type(st.st_size);
  }
  // Deterministic output must not depend on who builds or when, so whatever was gathered above is
  // replaced. The size is kept, since it describes the contents.
  if (archive->flags & FILE_DETERMINISTIC) {
    date = 0;
    uid = gid = 0;
    mode = 0644;
  }

  // One block holds the structure, the header text right after it and a final zero byte, so one
  // free releases all three.
  auto *data = static_cast<zorv_member_data *>(
      zorv_zmalloc(sizeof(zorv_member_data) + zorv_ar_header_size + 1));
  if (data == nullptr) return nullptr;
  char *h = reinterpret_cast<char *>(data + 1);
  data->header = h;
  memset(h, ' ', zorv_ar_header_size);
  _zorv_ar_spacepad(h + zorv_ar_date_offset, zorv_ar_date_size, "%-12ld", long(date));
  _zorv_ar_spacepad(h + zorv_ar_uid_offset, zorv_ar_uid_size, "%ld", uid);
  _zorv_ar_spacepad(h + zorv_ar_gid_offset, zorv_ar_gid_size, "%ld", gid);
  _zorv_ar_spacepad(h + zorv_ar_mode_offset, zorv_ar_mode_size, "%-8lo", long(mode));
  // The size is the one field that may not be cut, as readers use it to find the next member; the
  // others are simply shortened to their width.
  if (!_zorv_ar_sizepad(h + zorv_ar_size_offset, zorv_ar_size_size, size)) {
    free(data);
    zorv_set_input_error(member, zorv_error_file_too_big);
    return nullptr;
  }
  memcpy(h + zorv_ar_fmag_offset, zorv_ar_fmag, 2);
  data->data_size = size;
  // This points at the zero byte behind the header, so the name starts out as an empty string.
  data->name = h + zorv_ar_header_size;
  return data;
}

// The length of a name stored after the header ("#1/length"), 0 for none.
zorv_size_type stored_name_length(const char *header) {
  // A digit must follow "#1/", so other names that begin alike count as ordinary ones.
  if (memcmp(header, "#1/", 3) != 0 || header[3] < '0' || header[3] > '9') return 0;
  zorv_size_type length = 0;
  // The digits end at the first other character or at the end of the name field: "#1/24" followed
  // by spaces gives 24.
  for (size_t i = 3; i < zorv_ar_name_size && header[i] >= '0' && header[i] <= '9'; ++i)
    length = length * 10 + zorv_size_type(header[i] - '0');
  return length;
}

// The header position of every map entry's member, with the members laid
// out from `first` on. False when a position reaches `limit`.
bool member_positions(const zorv *archive, const orl *map, unsigned int count, uint64_t first,
                      uint64_t limit, bool count_stored_names, uint64_t *positions) {
  // One forward pass over the members serves the whole map, which works because the entries are in
  // member order and those of one member are adjacent. _zorv_compute_and_write_armap builds them
  // that way.
  uint64_t position = first;
  unsigned int i = 0;
  for (zorv *member = archive->archive_head; member != nullptr && i < count;
       member = member->archive_next) {
    while (i < count && map[i].member == member) {
      // The limit is tested only where an entry needs the position, so members without symbols may
      // lie beyond it.
      if (position >= limit) return false;
      positions[i++] = position;
    }
    const zorv_member_data *data = member_data_of(member);
    uint64_t size = zorv_ar_header_size;
    // In a thin archive only the headers are stored, so each member takes up just its header.
    if (!archive->thin_archive && data != nullptr) {
      uint64_t body = data->data_size;
      if (count_stored_names) body += stored_name_length(data->header);
      // Member data is padded to an even length. With the 60-byte header, 13 bytes of data take 60
      // + 13 + 1 = 74, which is what the writing loop produces.
      size += body + (body & 1);
    }
    position += size;
  }
  // An entry whose member is not in the list, or is out of order, would stop the matching early;
  // the assertion reports that, and the loop below still gives the rest a defined value.
  ZORV_ASSERT(i == count);
  for (; i < count; ++i)
    positions[i] = position;
  return true;
}

// A map header: everything but the name, the date and the size is 0.
bool map_header(char *h, const char *name, long date, long uid, long gid, zorv_size_type size) {
  memset(h, ' ', zorv_ar_header_size);
  fill_field(h, zorv_ar_name_size, name);
  _zorv_ar_spacepad(h + zorv_ar_date_offset, zorv_ar_date_size, "%ld", date);
  _zorv_ar_spacepad(h + zorv_ar_uid_offset, zorv_ar_uid_size, "%ld", uid);
  _zorv_ar_spacepad(h + zorv_ar_gid_offset, zorv_ar_gid_size, "%ld", gid);
  _zorv_ar_spacepad(h + zorv_ar_mode_offset, zorv_ar_mode_size, "%-7lo", 0);
  // The size field is the only part that can fail, and it leaves the error set for the caller.
  if (!_zorv_ar_sizepad(h + zorv_ar_size_offset, zorv_ar_size_size, size)) return false;
  memcpy(h + zorv_ar_fmag_offset, zorv_ar_fmag, 2);
  return true;
}

// Writes the header and the body of a map that was built in memory.
bool write_map(zorv *archive, const char *header, const zorv_byte *body, zorv_size_type size) {
  return zorv_write(header, zorv_ar_header_size, archive) == zorv_ar_header_size &&
         zorv_write(body, size, archive) == size;
}

// Appends the names of the entries, each with its NUL.
zorv_byte *put_names(zorv_byte *p, const orl *map, unsigned int count) {
  // The names go out in map order without gaps, so the offsets counted in `stridx` while the map
  // was built match their places here.
  for (unsigned int i = 0; i < count; ++i) {
    size_t length = strlen(map[i].name) + 1;
    memcpy(p, map[i].name, length);
    p += length;
  }
  return p;
}

// The once-per-process note that a member needs a compiler plugin.
bool plugin_message_given = false;
void plugin_needed(zorv *member) {
  if (plugin_message_given) return;
  // The flag is shared by all archives written in this process, so later members that need a
  // plugin are passed over silently.
  plugin_message_given = true;
  _zorv_error_handler("%pB: plugin needed to handle lto object", member);
}

} // namespace

// ---------------------------------------------------------------------------
// Header fields

void _zorv_ar_spacepad(char *field, size_t width, const char *format, long value) {
  char buffer[20];
  // A text longer than the buffer is cut by snprintf but still terminated, and fill_field then
  // cuts it to the field.
  int n = snprintf(buffer, sizeof buffer, format, value);
  if (n < 0) buffer[0] = '\0';
  fill_field(field, width, buffer);
}

bool _zorv_ar_sizepad(char *field, size_t width, zorv_size_type size) {
  char buffer[24];
  // Ten digits are the most that fit a ten-character size field: 9999999999 is accepted,
  // 10000000000 is refused. Cutting the number instead would make readers look for the next member
  // in the wrong place.
  int n = snprintf(buffer, sizeof buffer, "%-10" PRIu64, uint64_t(size));
  if (n < 0 || size_t(n) > width) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  fill_field(field, width, buffer);
  return true;
}

// ---------------------------------------------------------------------------
// Writing the archive

bool _zorv_archive_set_format(zorv *zfile) {
  // The zeroed structure comes from the descriptor's own memory, so it is not freed separately.
  void *data = zorv_zalloc(zfile, sizeof(zorv_archive_data));
  if (data == nullptr) return false;
  zfile->tdata = data;
  return true;
}

// The order of the steps matters: headers first, then the long-name table, because the map needs
// the sizes of both, and only then the output, as magic, map, name table and members. The date of
// the map is looked at last, when the file is complete.
bool _zorv_archive_write_contents(zorv *archive) {
  bool have_objects = false;
  for (zorv *member = archive->archive_head; member != nullptr; member = member->archive_next) {
    // A member still open for writing has no finished contents to copy.
    if (writable(member)) {
      zorv_set_input_error(member, zorv_error_invalid_operation);
      return false;
    }
    zorv_member_data *data = member_data_of(member);
    if (data == nullptr) {
      data = header_from_file_system(archive, member);
      if (data == nullptr) return false;
      // The header is attached before the name is set and stays with the member, so the later
      // steps find it through member_data_of.
      member->member_data = data;
      archive->target->truncate_member_name(archive, member->filename, data->header);
    } else if (data->extra_size != 0) {
      // A member read from an archive that stored its name after the
      // header: only its data is copied, so the size field says just that.
      if (!_zorv_ar_sizepad(data->header + zorv_ar_size_offset, zorv_ar_size_size,
                            data->data_size)) {
        zorv_set_input_error(member, zorv_error_file_too_big);
        return false;
      }
      // The old "#1/length" must go, or the name would still be taken as stored after the header.
      // The name step that follows works from a blank field.
      memset(data->header, ' ', zorv_ar_name_size);
    }
    // The format check stops at the first object file, since one is enough to decide that a map is
    // worth writing.
    if (archive->has_map && !have_objects && zorv_check_format(member, zorv_object))
      have_objects = true;
  }

  // The table is built now although it is written after the map, because its size shifts the
  // position of every member. Building it also completes the name fields of the headers.
  char *table = nullptr;
  zorv_size_type table_size = 0;
  const char *table_name = nullptr;
  if (!archive->target->build_extended_name_table(archive, &table, &table_size, &table_name))
    return false;

  if (zorv_seek(archive, 0, SEEK_SET) != 0) return false;
  const char *magic = archive->thin_archive ? zorv_ar_thin_magic : zorv_ar_magic;
  if (zorv_write(magic, zorv_ar_magic_size, archive) != zorv_ar_magic_size) return false;

  bool map_written = false;
  if (archive->has_map && have_objects) {
    zorv_size_type table_member = 0;
    // The room the table takes in the file: its header plus its text rounded up to even. With a
    // 60-byte header, 21 bytes of text give (21 + 60 + 1) & ~1 = 82, which is 60 + 22.
    if (table_size != 0) table_member = (table_size + zorv_ar_header_size + 1) & ~zorv_size_type(1);
    // The map writers take this length as an unsigned int, so a larger one is refused before the
    // cast.
    if (table_member > UINT_MAX) {
      zorv_set_error(zorv_error_file_too_big);
      return false;
    }
    if (!_zorv_compute_and_write_armap(archive, unsigned(table_member))) return false;
    map_written = true;
  }

  if (table_size != 0) {
    // The date, owner and mode fields of the table's header stay blank; only name, size and the
    // end mark are set.
    char h[zorv_ar_header_size];
    memset(h, ' ', sizeof h);
    fill_field(h, zorv_ar_name_size, table_name);
    if (!_zorv_ar_sizepad(h + zorv_ar_size_offset, zorv_ar_size_size,
                          (table_size + 1) & ~zorv_size_type(1)))
      return false;
    memcpy(h + zorv_ar_fmag_offset, zorv_ar_fmag, 2);
    if (zorv_write(h, sizeof h, archive) != sizeof h ||
        zorv_write(table, table_size, archive) != table_size)
      return false;
    // The size field above already counts this pad byte, unlike that of an ordinary member, whose
    // size is its exact length.
    if ((table_size & 1) && zorv_write("\n", 1, archive) != 1) return false;
  }

  for (zorv *member = archive->archive_head; member != nullptr; member = member->archive_next) {
    if (!archive->target->write_member_header(member, archive)) return false;
    // The data of a thin archive's members stays in their own files.
    if (archive->thin_archive) continue;

    // The length comes from the member's data, not from the header's size field, which for a BSD
    // 4.4 name also counts the name stored before the data.
    zorv_size_type remaining = member_data_of(member)->data_size;
    if (zorv_seek(member, 0, SEEK_SET) != 0) {
      set_member_error(member, zorv_error_system_call);
      return false;
    }
    // Small members get a buffer of their own size, and empty ones none, so a null pointer is an
    // error only when there is something to copy.
    void *buffer =
        remaining != 0 ? zorv_malloc(remaining < copy_chunk ? remaining : copy_chunk) : nullptr;
    if (remaining != 0 && buffer == nullptr) return false;
    const zorv_size_type size = remaining;
    while (remaining != 0) {
      zorv_size_type amount = remaining < copy_chunk ? remaining : copy_chunk;
      // A short read means the file has fewer bytes than its header promises, for example because
      // it shrank after its status was read. The archive cannot be completed then, since the
      // header is already written.
      if (zorv_read(buffer, amount, member) != amount) {
        set_member_error(member, zorv_error_file_truncated);
        free(buffer);
        return false;
      }
      if (zorv_write(buffer, amount, archive) != amount) {
        set_member_error(member, zorv_error_system_call);
        free(buffer);
        return false;
      }
      remaining -= amount;
    }
    free(buffer);
    // The padding follows the original length, as `remaining` is 0 by now. It keeps every header
    // at an even position, as member_positions assumed.
    if ((size & 1) && zorv_write("\n", 1, archive) != 1) return false;
  }

  if (map_written) {
    // A map that must carry a date later than the file's own (the BSD form)
    // may need its date rewritten once the file is complete.
    for (int tries = 0; tries < 5; ++tries) {
      // A true result means there is nothing more to do. After a rewrite the result is false, and
      // the date is checked again because the rewrite itself changes the file's time; five rounds
      // bound the loop.
      if (archive->target->update_map_timestamp(archive)) break;
      _zorv_error_handler("warning: writing archive was slow: rewriting timestamp");
    }
  }
  return true;
}

bool _zorv_compute_and_write_armap(zorv *archive, unsigned int elength) {
  // A map member left over from an earlier write is not a member.
  while (archive->archive_head != nullptr && archive->archive_head->filename != nullptr &&
         strcmp(archive->archive_head->filename, bsd_map_name) == 0)
    archive->archive_head = archive->archive_head->archive_next;

  // The names copied into the archive's memory are given back at the end.
  void *mark = zorv_alloc(archive, 1);
  // Everything allocated from the archive after this one byte is released along with it, so
  // nothing that must outlive this function may be allocated there in between.
  if (mark == nullptr) return false;

  size_t capacity = first_map_capacity;
  // The map and the symbol array are ordinary heap blocks, freed on the single way out; that is
  // why errors below clear `ok` and leave the loops instead of returning.
  auto *map = static_cast<orl *>(zorv_malloc(capacity * sizeof(orl)));
  asymbol **symbols = nullptr;
  long symbols_room = 0;
  unsigned int count = 0;
  zorv_size_type stridx = 0;
  bool ok = map != nullptr;

  for (zorv *member = archive->archive_head; ok && member != nullptr;
       member = member->archive_next) {
    // Members that are not objects, or have no symbols, get no entries but still count in the
    // positions, which member_positions works out from the full list.
    if (!zorv_check_format(member, zorv_object) || !(member->flags & FILE_HAS_SYMS)) continue;
    if (member->lto_type == lto_slim_ir_object) plugin_needed(member);

    long storage = member->target->symtab_upper_bound(member);
    if (storage < 0) {
      ok = false;
      break;
    }
    // The symbol array is reused from member to member and replaced only when one needs more. It
    // is freed first rather than grown, because its old contents are no longer needed.
    if (storage > symbols_room) {
      free(symbols);
      symbols = static_cast<asymbol **>(zorv_malloc(zorv_size_type(storage)));
      symbols_room = symbols != nullptr ? storage : 0;
      if (symbols == nullptr) {
        ok = false;
        break;
      }
    }
    long symcount = storage != 0 ? member->target->canonicalize_symtab(member, symbols) : 0;
    // A negative count is a failure, while 0 just means that there is nothing to add.
    if (symcount < 0) {
      ok = false;
      break;
    }

    for (long i = 0; i < symcount; ++i) {
      const asymbol *sym = symbols[i];
      const asection *sec = sym->section;
      // The map lists what a member can supply to other files: global, weak, indirect and unique
      // symbols, and commons whatever their flags. Undefined symbols are dropped below, since they
      // are needs and not definitions.
      bool global = (sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_INDIRECT | SYM_UNIQUE)) != 0 ||
                    (sec != nullptr && (sec->flags & SEC_IS_COMMON) != 0);
      if (!global || sec == nullptr || zorv_is_und_section(sec)) continue;

      const char *name = sym->name;
      // These marker symbols also reveal a member holding only intermediate code when its type did
      // not say so.
      if (strcmp(name, "__gnu_lto_slim") == 0 || strcmp(name, "___gnu_lto_slim") == 0)
        plugin_needed(member);
      // Doubling keeps the number of copies small. On failure the old block is still valid and is
      // freed at the end.
      if (count == capacity) {
        capacity *= 2;
        auto *grown = static_cast<orl *>(zorv_realloc(map, capacity * sizeof(orl)));
        if (grown == nullptr) {
          ok = false;
          break;
        }
        map = grown;
      }
      size_t length = strlen(name);
      // The name is copied because free_cached_info is called on the member before the map is
      // written.
      auto *copy = static_cast<char *>(zorv_alloc(archive, length + 1));
      // The map writers take the total length of the names as an int, so it is checked before the
      // name is added. A failed allocation keeps its own error, while the other two cases are
      // reported as a file that is too big.
      if (copy == nullptr || count == UINT_MAX || stridx + length + 1 > INT_MAX) {
        if (copy != nullptr) zorv_set_error(zorv_error_file_too_big);
        ok = false;
        break;
      }
      memcpy(copy, name, length + 1);
      // The entry keeps the offset of its name before `stridx` moves past it: "foo" and then
      // "main" get 0 and 4, and the total becomes 9.
      map[count++] = {copy, member, stridx};
      stridx += length + 1;
    }
    if (ok && !member->target->free_cached_info(member)) ok = false;
  }

  // `elength` is the room for the long-name table, which the map's form needs to find the first
  // member. An empty map is written too.
  if (ok) ok = archive->target->write_archive_map(archive, elength, map, count, int(stridx));
  free(symbols);
  free(map);
  zorv_release(archive, mark);
  return ok;
}

// ---------------------------------------------------------------------------
// The three maps

bool _zorv_write_sysv_map(zorv *archive, unsigned int elength, orl *map, unsigned int count,
                          int stridx) {
  // A four-byte count, four bytes for each position, then the names. One symbol "main" needs 4 + 4
  // + 5 = 13 bytes, padded to 14.
  zorv_size_type map_size = 4 + 4 * zorv_size_type(count) + zorv_size_type(stridx);
  const bool pad = map_size & 1;
  map_size += pad;

  // The extra element keeps the request above zero bytes for an empty map, so null can only mean
  // failure.
  auto *positions = static_cast<uint64_t *>(zorv_malloc((count + 1) * sizeof(uint64_t)));
  if (positions == nullptr) return false;
  // The first member comes after the magic, the map with its header, and the long-name table.
  uint64_t first = zorv_ar_magic_size + zorv_ar_header_size + map_size + elength;
  if (!member_positions(archive, map, count, first, uint64_t(1) << 32, false, positions)) {
    free(positions);
    // The wider map is laid out afresh, because its larger size moves all the members. Nothing has
    // been written yet, so the switch leaves no trace in the file.
    return _zorv_write_sym64_map(archive, elength, map, count, stridx);
  }

  char h[zorv_ar_header_size];
  long date = (archive->flags & FILE_DETERMINISTIC) ? 0 : long(time(nullptr));
  auto *body = static_cast<zorv_byte *>(zorv_zmalloc(map_size));
  bool ok = body != nullptr && map_header(h, sysv_map_name, date, 0, 0, map_size);
  if (ok) {
    zorv_byte *p = body;
    // The count and the positions are big-endian whatever the target's byte order.
    zorv_put_be32(count, p);
    p += 4;
    for (unsigned int i = 0; i < count; ++i, p += 4)
      zorv_put_be32(positions[i], p);
    put_names(p, map, count); // the pad byte is already 0
    ok = write_map(archive, h, body, map_size);
  }
  free(body);
  free(positions);
  return ok;
}

bool _zorv_write_sym64_map(zorv *archive, unsigned int elength, orl *map, unsigned int count,
                           int stridx) {
  // The same layout as the 32-bit form with eight-byte numbers, rounded up to a multiple of 8: one
  // symbol "main" needs 8 + 8 + 5 = 21 bytes, padded to 24.
  zorv_size_type map_size = 8 + 8 * zorv_size_type(count) + zorv_size_type(stridx);
  map_size = (map_size + 7) & ~zorv_size_type(7);

  auto *positions = static_cast<uint64_t *>(zorv_malloc((count + 1) * sizeof(uint64_t)));
  if (positions == nullptr) return false;
  uint64_t first = zorv_ar_magic_size + zorv_ar_header_size + map_size + elength;
  // The positions are computed again from the start, since `first` depends on the size of this
  // wider map.
  member_positions(archive, map, count, first, UINT64_MAX, false, positions);

  char h[zorv_ar_header_size];
  long date = (archive->flags & FILE_DETERMINISTIC) ? 0 : long(zorv_get_current_time(0));
  auto *body = static_cast<zorv_byte *>(zorv_zmalloc(map_size));
  bool ok = body != nullptr && map_header(h, sym64_map_name, date, 0, 0, map_size);
  if (ok) {
    zorv_byte *p = body;
    zorv_put_be64(count, p);
    p += 8;
    for (unsigned int i = 0; i < count; ++i, p += 8)
      zorv_put_be64(positions[i], p);
    put_names(p, map, count); // the padding is already 0
    ok = write_map(archive, h, body, map_size);
  }
  free(body);
  free(positions);
  return ok;
}

bool _zorv_write_bsd_map(zorv *archive, unsigned int elength, orl *map, unsigned int count,
                         int stridx) {
  zorv_archive_data *ardata = zorv_archive_data_of(archive);
  // The timestamp recorded below lives in the archive's own data, so that must have been set up by
  // now.
  if (ardata == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  const zorv_size_type strings_size = zorv_size_type(stridx) + (stridx & 1);
  // The body is a four-byte length of the pairs, eight bytes for each symbol, a four-byte length
  // of the names, and the names padded to even. One symbol "main" needs 4 + 8 + 4 + 6 = 22 bytes.
  const zorv_size_type map_size = 8 * zorv_size_type(count) + strings_size + 8;

  auto *positions = static_cast<uint64_t *>(zorv_malloc((count + 1) * sizeof(uint64_t)));
  if (positions == nullptr) return false;
  uint64_t first = zorv_ar_magic_size + zorv_ar_header_size + map_size + elength;
  // Names stored after the headers are counted here, because the BSD 4.4 header writer adds them
  // to the member's size.
  if (!member_positions(archive, map, count, first, uint64_t(1) << 32, true, positions)) {
    free(positions);
    return _zorv_write_sym64_map(archive, elength, map, count, stridx);
  }

  long uid = 0, gid = 0;
  int64_t timestamp = 0;
  if (!(archive->flags & FILE_DETERMINISTIC)) {
    struct stat st;
    time_t mtime = zorv_stat(archive, &st) == 0 ? st.st_mtime : 0;
    // The map must not look older than the archive itself, so it is dated a minute ahead to cover
    // the time the writing takes. _zorv_update_map_timestamp checks whether that was enough.
    timestamp = int64_t(zorv_get_current_time(mtime)) + 60;
    uid = long(getuid());
    gid = long(getgid());
  }
  ardata->map_timestamp = timestamp;
  // The map is the first member, so its date field lies at a fixed place right after the magic,
  // where it can later be overwritten.
  ardata->map_date_position = zorv_ar_magic_size + zorv_ar_date_offset;

  char h[zorv_ar_header_size];
  auto *body = static_cast<zorv_byte *>(zorv_zmalloc(map_size));
  bool ok = body != nullptr && map_header(h, bsd_map_name, long(timestamp), uid, gid, map_size);
  if (ok) {
    const zorv_target *t = archive->target;
    zorv_byte *p = body;
    // The numbers use the target's header byte order, unlike those of the other two maps. The
    // first one is the length of the pairs in bytes, not their count.
    t->zorv_h_putx32(8 * uint64_t(count), p);
    p += 4;
    for (unsigned int i = 0; i < count; ++i, p += 8) {
      // Positions that do not fit were caught above.
      if (positions[i] >= uint64_t(1) << 32) {
        zorv_set_error(zorv_error_file_truncated);
        ok = false;
        break;
      }
      // Each pair is the offset of the name in the string area and the header position of the
      // member that defines it.
      t->zorv_h_putx32(map[i].namidx, p);
      t->zorv_h_putx32(positions[i], p + 4);
    }
    if (ok) {
      t->zorv_h_putx32(strings_size, p);
      put_names(p + 4, map, count); // the pad byte is already 0
      ok = write_map(archive, h, body, map_size);
    }
  }
  free(body);
  free(positions);
  return ok;
}

// Returns false only after it has rewritten the date, which asks the caller to check once more. A
// failure to read the time or write the date is reported but returns true, as the archive is
// otherwise complete and trying again is left out.
bool _zorv_update_map_timestamp(zorv *archive) {
  zorv_archive_data *ardata = zorv_archive_data_of(archive);
  if ((archive->flags & FILE_DETERMINISTIC) || ardata == nullptr) return true;

  // Buffered output has to reach the file first, or the time read below would be older than the
  // final one.
  zorv_flush(archive);
  struct stat st;
  if (zorv_stat(archive, &st) != 0) {
    zorv_print_error("Reading archive file mod timestamp");
    return true;
  }
  if (int64_t(st.st_mtime) <= ardata->map_timestamp) return true;
  // A date derived from SOURCE_DATE_EPOCH is meant to be reproducible, so it stays even though the
  // file is newer.
  if (getenv("SOURCE_DATE_EPOCH") != nullptr &&
      ardata->map_timestamp == int64_t(zorv_get_current_time(0)) + 60)
    return true;

  ardata->map_timestamp = int64_t(st.st_mtime) + 60;
  // The text fills the field exactly and has no NUL, so the write replaces the date and nothing
  // after it.
  char date[zorv_ar_date_size];
  _zorv_ar_spacepad(date, sizeof date, "%ld", long(ardata->map_timestamp));
  if (zorv_seek(archive, ardata->map_date_position, SEEK_SET) != 0 ||
      zorv_write(date, sizeof date, archive) != sizeof date) {
    zorv_print_error("Writing updated armap timestamp");
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Long names

const char *_zorv_archive_relative_path(const char *path, const char *reference) {
  // The result lives in this buffer until the next call, which overwrites or moves it. Callers
  // must use it up before asking for another path.
  static char *buffer = nullptr;
  char *real_path = canonical_path(path);
  char *real_reference = canonical_path(reference);
  // When a path cannot be made canonical, it is compared as it was given.
  const char *p = real_path != nullptr ? real_path : path;
  const char *r = real_reference != nullptr ? real_reference : reference;

  // Drop the leading directories the two have in common.
  size_t common = 0;
  // The common part ends just after a slash, so "lib/abc" and "lib/abd" share only "lib/", not
  // "lib/ab".
  for (size_t i = 0; p[i] != '\0' && p[i] == r[i]; ++i)
    if (p[i] == '/') common = i + 1;
  // Each slash left in the reference is a directory to climb out of. From "/w/out/x.a" to
  // "/w/sub/a.o" the common part is "/w/", one slash remains, and the result is "../sub/a.o".
  size_t ups = 0;
  for (const char *c = r + common; *c != '\0'; ++c)
    if (*c == '/') ++ups;

  size_t rest = strlen(p + common);
  char *grown = static_cast<char *>(zorv_realloc(buffer, 3 * ups + rest + 1));
  const char *result = nullptr;
  // If the buffer cannot grow, the old one is kept for later calls and null is returned.
  if (grown != nullptr) {
    buffer = grown;
    char *out = buffer;
    for (size_t i = 0; i < ups; ++i, out += 3)
      memcpy(out, "../", 3);
    memcpy(out, p + common, rest + 1);
    result = buffer;
  }
  free(real_path);
  free(real_reference);
  return result;
}

namespace {

// The name by which a member of a thin archive is found: its own file, or
// the archive it is a member of.
const char *thin_member_file(const zorv *member) {
  // A normal archive contains the member's bytes, so the file to open is that archive. Members of
  // another thin archive are files of their own.
  if (member->my_archive != nullptr && !member->my_archive->thin_archive)
    return member->my_archive->filename;
  return member->filename;
}

// The name a member of a thin archive gets in the table: relative to the
// archive when both are relative. NULL when memory runs out.
const char *thin_table_name(const zorv *archive, const char *file) {
  // With one of the two absolute, a relative path between them would depend on the current
  // directory, so the name is kept as given.
  if (file[0] != '/' && archive->filename[0] != '/')
    return _zorv_archive_relative_path(file, archive->filename);
  return file;
}

// Points the header's name field at table offset `offset`.
void refer_to_table(const zorv *archive, zorv *member, zorv_size_type offset) {
  char text[48];
  char pad = archive->target->ar_pad_char;
  zorv_member_data *data = member_data_of(member);
  if (archive->thin_archive && member->my_archive != nullptr && !member->my_archive->thin_archive) {
    // A member of a nested archive: the table names the archive, and the
    // position of the member's header in it follows.
    uint64_t header = member->origin - zorv_ar_header_size - data->extra_size;
    snprintf(text, sizeof text, "%c%" PRIu64 ":%" PRIu64, pad, uint64_t(offset), header);
  } else {
    snprintf(text, sizeof text, "%c%" PRIu64, pad, uint64_t(offset));
  }
  // With pad character "/", offset 18 gives "/18", or "/18:1234" for a member whose header lies at
  // 1234 in a nested archive.
  fill_field(data->header, zorv_ar_name_size, text);
}

} // namespace

bool _zorv_build_extended_name_table(zorv *archive, bool trailing_slash, char **table,
                                     zorv_size_type *size) {
  *table = nullptr;
  *size = 0;
  // Works in two passes that must choose the same names: the first adds up the lengths, the second
  // fills a table of exactly that size. A change to a test in one pass needs its match in the
  // other.
  const size_t max_name = max_name_length(archive);
  const char pad = archive->target->ar_pad_char;
  const bool traditional = (archive->flags & FILE_TRADITIONAL_FORMAT) != 0;
  const size_t entry_end = trailing_slash ? 2 : 1; // "/\n" or "\n"

  // First pass: the table's size; names that fit go into their headers.
  zorv_size_type total = 0;
  const char *previous = nullptr;
  for (zorv *member = archive->archive_head; member != nullptr; member = member->archive_next) {
    zorv_member_data *data = member_data_of(member);
    if (data == nullptr) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
    if (archive->thin_archive) {
      const char *file = thin_member_file(member);
      // Neighbours from the same file share one entry, as members of one nested archive do. Only
      // the directly preceding file is compared, so the same file further on gets an entry again.
      if (previous != nullptr && strcmp(file, previous) == 0) continue;
      // The file name is remembered, not the name for the table, because the latter may sit in the
      // buffer that _zorv_archive_relative_path reuses.
      previous = file;
      const char *name = thin_table_name(archive, file);
      if (name == nullptr) return false;
      total += strlen(name) + entry_end;
      continue;
    }
    const char *name = stored_name(archive, member->filename);
    size_t length = strlen(name);
    // The traditional format has no long names, so the name is cut here and never reaches the
    // table.
    if (traditional && length > max_name) length = max_name;
    if (length > max_name) {
      total += length + entry_end;
      continue;
    }
    char *h = data->header;
    // A header taken over from another archive may still refer to that archive's name table, so a
    // name that now fits is written in directly.
    if (strncmp(name, h, length) != 0 || (length < zorv_ar_name_size && h[length] != pad)) {
      memcpy(h, name, length);
      if (length < max_name || (length == max_name && length < zorv_ar_name_size)) h[length] = pad;
    }
  }
  // When every name fits, the table stays null with size 0, and the caller writes no member for
  // it.
  if (total == 0) return true;

  // The table belongs to the archive's memory, so the caller does not free it. The extra byte is
  // for a NUL that `size` does not count.
  char *out = static_cast<char *>(zorv_alloc(archive, total + 1));
  if (out == nullptr) return false;

  // Second pass: the entries, and the headers that refer to them.
  zorv_size_type offset = 0, previous_offset = 0;
  previous = nullptr;
  for (zorv *member = archive->archive_head; member != nullptr; member = member->archive_next) {
    const char *name;
    if (archive->thin_archive) {
      const char *file = thin_member_file(member);
      if (previous != nullptr && strcmp(file, previous) == 0) {
        // The entry was written for the member before, so only the header needs to be filled in,
        // with that entry's offset.
        refer_to_table(archive, member, previous_offset);
        continue;
      }
      previous = file;
      name = thin_table_name(archive, file);
      if (name == nullptr) return false;
    } else {
      name = stored_name(archive, member->filename);
      size_t length = strlen(name);
      if (length <= max_name || traditional) continue;
    }
    size_t length = strlen(name);
    memcpy(out + offset, name, length);
    // The length grows with each end character, so it covers the whole entry when it is added to
    // the offset. With a trailing slash, "a_long_member_name.o" takes 22 bytes, and the next entry
    // starts 22 further on.
    if (trailing_slash) out[offset + length++] = '/';
    out[offset + length++] = '\n';
    refer_to_table(archive, member, offset);
    previous_offset = offset;
    offset += length;
  }
  // Checks that both passes agreed; a larger second pass would have written past the table.
  ZORV_ASSERT(offset == total);
  out[total] = '\0';
  *table = out;
  *size = total;
  return true;
}

bool _zorv_build_sysv_extended_names(zorv *archive, char **table, zorv_size_type *size,
                                     const char **name) {
  *name = "//";
  return _zorv_build_extended_name_table(archive, true, table, size);
}

bool _zorv_build_bsd_extended_names(zorv *archive, char **table, zorv_size_type *size,
                                    const char **name) {
  *name = "ARFILENAMES/";
  return _zorv_build_extended_name_table(archive, false, table, size);
}

bool _zorv_build_bsd44_names(zorv *archive, char **table, zorv_size_type *size, const char **name) {
  *table = nullptr;
  *size = 0;
  *name = nullptr;
  // Builds no table at all: a long name goes right after its member's header, and the name field
  // only tells its length. _zorv_bsd44_write_member_header writes the name itself.
  const size_t max_name = max_name_length(archive);
  for (zorv *member = archive->archive_head; member != nullptr; member = member->archive_next) {
    zorv_member_data *data = member_data_of(member);
    if (data == nullptr) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
    const char *base = path_basename(member->filename);
    size_t length = strlen(base);
    // Names with a space are stored this way even when short, because spaces also pad the field
    // and the end of the name would be lost.
    if (length > max_name || strchr(base, ' ') != nullptr) {
      char text[32];
      // The length is rounded up to a multiple of 4, so a name of 21 characters gives "#1/24".
      snprintf(text, sizeof text, "#1/%zu", (length + 3) & ~size_t(3));
      fill_field(data->header, zorv_ar_name_size, text);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Member headers

bool _zorv_archive_write_member_header(zorv *member, zorv *archive) {
  const zorv_member_data *data = member_data_of(member);
  if (data == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  return zorv_write(data->header, zorv_ar_header_size, archive) == zorv_ar_header_size;
}

bool _zorv_bsd44_write_member_header(zorv *member, zorv *archive) {
  zorv_member_data *data = member_data_of(member);
  if (data == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  zorv_size_type stored = stored_name_length(data->header);
  // The name field decides the form, so _zorv_build_bsd44_names must have run over the members
  // before this.
  if (stored == 0) return _zorv_archive_write_member_header(member, archive);

  const char *base = path_basename(member->filename);
  size_t length = strlen(base);
  zorv_size_type padded = (length + 3) & ~zorv_size_type(3);
  // The length announced in the name field must match the bytes written here, as readers skip that
  // many to reach the data.
  ZORV_ASSERT(stored == padded);
  // The size field covers the name and the data, while `data_size` stays the length of the data
  // alone, which the copying loop relies on.
  if (!_zorv_ar_sizepad(data->header + zorv_ar_size_offset, zorv_ar_size_size,
                        data->data_size + padded))
    return false;
  static const char zeros[4] = {};
  // At most three zero bytes fill the name up to its rounded length.
  return zorv_write(data->header, zorv_ar_header_size, archive) == zorv_ar_header_size &&
         zorv_write(base, length, archive) == length &&
         zorv_write(zeros, padded - length, archive) == padded - length;
}

// ---------------------------------------------------------------------------
// Name fields

void zorv_dont_truncate_arname(zorv *archive, const char *path, char *header) {
  // The traditional format knows no name table, so there a long name has to be cut after all.
  if (archive->flags & FILE_TRADITIONAL_FORMAT) {
    _zorv_truncate_arname(archive, path, header);
    return;
  }
  if (path == nullptr) ZORV_FAIL();
  const char *name = stored_name(archive, path);
  size_t length = strlen(name);
  size_t max_name = max_name_length(archive);
  // A longer name is left for the extended name table.
  if (length > max_name) return;
  memcpy(header, name, length);
  // The pad character marks the end of the name. A name of the maximum length gets it too if the
  // field has a byte left, as with 15 characters in a field of 16.
  if (length < max_name || (length == max_name && length < zorv_ar_name_size))
    header[length] = archive->target->ar_pad_char;
}

void _zorv_truncate_arname(zorv *archive, const char *path, char *header) {
  if (path == nullptr) ZORV_FAIL();
  const char *name = path_basename(path);
  size_t length = strlen(name);
  size_t max_name = max_name_length(archive);
  // What is cut is lost, so two members with the same beginning end up with the same name.
  if (length > max_name) length = max_name;
  memcpy(header, name, length);
  if (length < max_name) header[length] = archive->target->ar_pad_char;
}

void _zorv_truncate_arname_keep_dot_o(zorv *archive, const char *path, char *header) {
  if (path == nullptr) ZORV_FAIL();
  const char *name = path_basename(path);
  size_t length = strlen(name);
  size_t max_name = max_name_length(archive);
  if (length > max_name) {
    memcpy(header, name, max_name);
    // The suffix is put over the last two characters that fit, so the member is still recognizable
    // as an object file. With a maximum of 15, "extremely_long_name.o" becomes "extremely_lon.o".
    if (max_name >= 2 && name[length - 2] == '.' && name[length - 1] == 'o') {
      header[max_name - 2] = '.';
      header[max_name - 1] = 'o';
    }
    length = max_name;
  } else {
    memcpy(header, name, length);
  }
  // The test is against the field's width, not the target's maximum, so a name cut to a shorter
  // maximum is still followed by the pad character.
  if (length < zorv_ar_name_size) header[length] = archive->target->ar_pad_char;
}
