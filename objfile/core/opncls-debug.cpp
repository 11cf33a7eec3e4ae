// Separate debug files and build ids. Debugging information may live apart
// from the object: ".gnu_debuglink" names a file and its CRC-32,
// ".gnu_debugaltlink" a supplementary file and its build id, and the build id
// itself names a file under ".build-id/". The finders try a fixed list of
// places and verify each candidate before accepting it.
#include "objfile/core/opncls-debug.h"

#include "objfile/core/compress.h"
#include "utility/strutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each follow function pairs a getter, which takes a file name out of the object, with a check
// that judges one candidate path. The two share a void pointer: the getter leaves the expected CRC
// or build id there, and the check compares against it, so the getter has to succeed before any
// check runs. The search itself knows nothing of either and only builds paths. On the writing side
// a section is first created with a size derived from the name, and later filled with the name and
// the CRC of the finished debug file.
constexpr const char debuglink_name[] = ".gnu_debuglink";
constexpr const char debugaltlink_name[] = ".gnu_debugaltlink";
constexpr const char build_id_name[] = ".note.gnu.build-id";

// Entry n is what the CRC register becomes after byte n has been shifted out of it bit by bit,
// which lets the CRC advance a whole byte per lookup. Entry 128, for example, shifts down to 1 in
// seven steps and the eighth yields 0xedb88320.
struct crc_table {
  uint32_t entries[256];
  constexpr crc_table() : entries() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
  }
};
constexpr crc_table crc32_table;

// The copy comes from malloc because the path is handed to callers who own it as a plain heap
// string. Null means memory ran out.
char *heap_copy(const std::string &s) {
  auto *p = static_cast<char *>(malloc(s.size() + 1));
  if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The CRC of a whole file; false when it cannot be read.
bool file_crc(const char *name, uint32_t *crc) {
  FILE *f = fopen(name, "rb");
  if (f == nullptr) return false;
  unsigned char buf[8192];
  uint32_t value = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) != 0)
    value = zorv_calc_gnu_debuglink_crc32(value, buf, n);
  // A zero count from fread means either end of file or an error, so only ferror tells a complete
  // CRC from a partial one. An empty file succeeds with CRC 0.
  bool ok = ferror(f) == 0;
  fclose(f);
  *crc = value;
  return ok;
}

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The ".gnu_debuglink" size for a base name: the name, its NUL, padding to
// 4 and the CRC.
zorv_size_type debuglink_size(const char *name) {
  // "abc" gives 0 + 8 = 8: four bytes with the NUL, no padding, four of CRC. "abcd" gives 4 + 8 =
  // 12, since its NUL starts a new word that needs three bytes of padding.
  return (strlen(name) & ~size_t(3)) + 8;
}

// Reads a whole section into a heap buffer with the section's size.
zorv_byte *read_whole(zorv *zfile, asection *sec) {
  zorv_byte *contents = nullptr;
  if (!zorv_malloc_and_get_section(zfile, sec, &contents)) {
    free(contents);
    return nullptr;
  }
  return contents;
}

char *debuglink_name_of(zorv *zfile, void *data) {
  return zorv_get_debug_link_info(zfile, static_cast<uint32_t *>(data));
}
bool crc_matches(const char *name, void *data) {
  uint32_t crc;
  return file_crc(name, &crc) && crc == *static_cast<uint32_t *>(data);
}

char *debugaltlink_name_of(zorv *zfile, void *) {
  zorv_size_type len = 0;
  zorv_byte *id = nullptr;
  char *name = zorv_get_alt_debug_link_info(zfile, &len, &id);
  free(id);
  return name;
}
bool can_open(const char *name, void *) {
  FILE *f = fopen(name, "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// The bytes ab cd ef give ".build-id/ab/cdef.debug": the first byte names a directory and the rest
// the file. The id stored through data belongs to the descriptor and is not freed here.
char *build_id_name_of(zorv *zfile, void *data) {
  const zorv_build_id *id = zorv_get_build_id(zfile);
  if (id == nullptr) return nullptr;
  *static_cast<const zorv_build_id **>(data) = id;
  static const char hex[] = "0123456789abcdef";
  std::string name = ".build-id/";
  for (zorv_size_type i = 0; i < id->size; ++i) {
    name += hex[id->data[i] >> 4];
    name += hex[id->data[i] & 15];
    if (i == 0) name += '/';
  }
  name += ".debug";
  return heap_copy(name);
}
bool build_id_matches(const char *name, void *data) {
  const zorv_build_id *want = *static_cast<const zorv_build_id **>(data);
  zorv *candidate = zorv_fopen(name, nullptr, "r", -1);
  if (candidate == nullptr) return false;
  bool match = false;
  if (zorv_check_format(candidate, zorv_object)) {
    const zorv_build_id *got = zorv_get_build_id(candidate);
    // Lengths are compared first so that memcmp stays within both ids. This must happen before the
    // candidate is closed, because its id goes away with it.
    match = got != nullptr && got->size == want->size &&
            memcmp(got->data, want->data, size_t(want->size)) == 0;
  }
  zorv_close(candidate);
  return match;
}

} // namespace

uint32_t zorv_calc_gnu_debuglink_crc32(uint32_t crc, const unsigned char *buf, size_t len) {
  // The register is inverted on entry and again on return, so a later call undoes the previous
  // call's final inversion. Feeding a file in pieces, starting from 0, thus gives the same result
  // as one call over all of it.
  crc = ~crc;
  for (size_t i = 0; i < len; ++i)
    crc = crc32_table.entries[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

const zorv_build_id *zorv_get_build_id(zorv *zfile) {
  if (zfile->build_id != nullptr && zfile->build_id->size != 0) return zfile->build_id;
  asection *sect = zorv_get_section_by_name(zfile, build_id_name);
  if (sect == nullptr || (sect->flags & SEC_HAS_CONTENTS) == 0) {
    zorv_set_error(zorv_error_no_debug_section);
    return nullptr;
  }
  zorv_size_type size = sect->size;
  if (size < 36) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  zorv_byte *contents = read_whole(zfile, sect);
  if (contents == nullptr) return nullptr;
  size = sect->rawsize > sect->size ? sect->rawsize : sect->size;
  if (size <= 12) {
    free(contents);
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  const zorv_target *t = zfile->target;
  uint64_t namesz = t->zorv_h_getx32(contents);
  uint64_t descsz = t->zorv_h_getx32(contents + 4);
  uint64_t type = t->zorv_h_getx32(contents + 8);
  const zorv_build_id *result = nullptr;
  // An ELF note holds three 4-byte words, the name and then the descriptor. Type 3 under the name
  // "GNU" is a build id, which starts at 12 + 4 = 16; a 20-byte id therefore needs 36 bytes. The
  // lengths are held in 64 bits, so the sum cannot wrap.
  if (type == 3 && namesz == 4 && memcmp(contents + 12, "GNU", 3) == 0 && descsz != 0 &&
      descsz <= 0x7ffffffe && size >= 12 + 4 + descsz) {
    auto *id =
        static_cast<zorv_build_id *>(zorv_alloc(zfile, offsetof(zorv_build_id, data) + descsz));
    if (id != nullptr) {
      id->size = descsz;
      memcpy(id->data, contents + 16, size_t(descsz));
      zfile->build_id = id;
      result = id;
    }
  }
  free(contents);
  return result;
}

char *zorv_get_debug_link_info(zorv *zfile, uint32_t *crc32_out) {
  asection *sect = zorv_get_section_by_name(zfile, debuglink_name);
  if (sect == nullptr || (sect->flags & SEC_HAS_CONTENTS) == 0 || sect->size < 8) return nullptr;
  zorv_byte *contents = read_whole(zfile, sect);
  if (contents == nullptr) return nullptr;
  zorv_size_type size = sect->size;
  size_t len = strnlen(reinterpret_cast<char *>(contents), size_t(size));
  // This rounds the offset just past the NUL up to a multiple of 4: a 3-byte name puts the CRC at
  // 4, a 4-byte name at 8. The section has at least 8 bytes here, so size - 4 below cannot wrap.
  zorv_size_type crc_at = (zorv_size_type(len) + 4) & ~zorv_size_type(3);
  if (len >= size || crc_at > size - 4) {
    free(contents);
    return nullptr;
  }
  *crc32_out = uint32_t(zorv_get_32(zfile, contents + crc_at));
  return reinterpret_cast<char *>(contents);
}

char *zorv_get_alt_debug_link_info(zorv *zfile, zorv_size_type *buildid_len,
                                   zorv_byte **buildid_out) {
  asection *sect = zorv_get_section_by_name(zfile, debugaltlink_name);
  if (sect == nullptr || (sect->flags & SEC_HAS_CONTENTS) == 0 || sect->size < 8) return nullptr;
  zorv_byte *contents = read_whole(zfile, sect);
  if (contents == nullptr) return nullptr;
  zorv_size_type size = sect->size;
  size_t len = strnlen(reinterpret_cast<char *>(contents), size_t(size));
  if (len >= size) {
    free(contents);
    return nullptr;
  }
  zorv_size_type id_len = size - len - 1;
  // At least one byte is requested, so a null result means failure even when nothing follows the
  // name.
  auto *id = static_cast<zorv_byte *>(malloc(id_len != 0 ? size_t(id_len) : 1));
  if (id == nullptr) {
    free(contents);
    zorv_set_error(zorv_error_no_memory);
    return nullptr;
  }
  memcpy(id, contents + len + 1, size_t(id_len));
  *buildid_len = id_len;
  *buildid_out = id;
  return reinterpret_cast<char *>(contents);
}

char *_zorv_find_separate_debug_file(zorv *zfile, const char *dir, bool include_dirs,
                                     debug_name_getter get_name, debug_file_check check,
                                     void *func_data) {
  if (dir == nullptr) dir = ".";
  if (zfile->filename == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  char *name = get_name(zfile, func_data);
  if (name == nullptr) return nullptr;
  if (name[0] == '\0') {
    free(name);
    zorv_set_error(zorv_error_no_debug_section);
    return nullptr;
  }
  std::string debug_name = name;
  free(name);

  std::string own_dir;
  if (include_dirs) {
    const char *slash = strrchr(zfile->filename, '/');
    if (slash != nullptr) own_dir.assign(zfile->filename, size_t(slash - zfile->filename) + 1);
  }
  std::string canon_dir;
  if (char *canon = canonical_path(zfile->filename)) {
    const char *slash = strrchr(canon, '/');
    if (slash != nullptr) canon_dir.assign(canon, size_t(slash - canon) + 1);
    free(canon);
  }

  // A name that carries its own directories, such as a build id path, goes directly below the
  // debug root instead of below the object's directory.
  const std::string middle = include_dirs ? canon_dir : std::string("/");
  std::string given = dir;
  size_t dirlen = given.size();
  // With "/opt/dbg" and an object in "/usr/bin/", the leading slash of the object's directory
  // already separates the two, giving "/opt/dbg/usr/bin/". Without include_dirs the slash is added
  // here, giving "/opt/dbg/".
  bool add_slash = dirlen > 1 && given.back() != '/';
  if (include_dirs) {
    if (add_slash && (canon_dir.empty() || canon_dir[0] != '/')) given += '/';
    given += canon_dir;
  } else if (add_slash) {
    given += '/';
  }
  // The order decides which file wins. For /bin/ls and "ls.debug" it is /bin/ls.debug,
  // /bin/.debug/ls.debug, /usr/lib/debug/bin/ls.debug, /usr/lib/debug/usr/bin/ls.debug, and last
  // the caller's directory.
  const std::string candidates[] = {
      own_dir + debug_name,
      own_dir + ".debug/" + debug_name,
      "/usr/lib/debug" + middle + debug_name,
      "/usr/lib/debug/usr" + middle + debug_name,
      given + debug_name,
  };
  for (const std::string &c : candidates)
    if (check(c.c_str(), func_data)) return heap_copy(c);
  return nullptr;
}

char *zorv_follow_debuglink(zorv *zfile, const char *dir) {
  uint32_t crc = 0;
  return _zorv_find_separate_debug_file(zfile, dir, true, debuglink_name_of, crc_matches, &crc);
}

char *zorv_follow_debugaltlink(zorv *zfile, const char *dir) {
  return _zorv_find_separate_debug_file(zfile, dir, true, debugaltlink_name_of, can_open, nullptr);
}

char *zorv_follow_build_id_debuglink(zorv *zfile, const char *dir) {
  const zorv_build_id *id = nullptr;
  return _zorv_find_separate_debug_file(zfile, dir, false, build_id_name_of, build_id_matches, &id);
}

asection *zorv_create_debuglink_section(zorv *zfile, const char *filename) {
  if (zfile == nullptr || filename == nullptr ||
      zorv_get_section_by_name(zfile, debuglink_name) != nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  asection *sect = zorv_make_section_with_flags(zfile, debuglink_name,
                                                SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING);
  if (sect == nullptr) return nullptr;
  // The size is settled before the CRC is known, so the later fill has to be given a file whose
  // base name needs the same size.
  sect->size = debuglink_size(base_name(filename));
  sect->alignment_power = 2;
  return sect;
}

bool zorv_fill_in_debuglink_section(zorv *zfile, asection *sect, const char *filename) {
  if (zfile == nullptr || sect == nullptr || filename == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  uint32_t crc;
  if (!file_crc(filename, &crc)) {
    zorv_set_error(zorv_error_system_call);
    return false;
  }
  const char *name = base_name(filename);
  size_t size = size_t(debuglink_size(name));
  // Zero filling supplies both the NUL and the padding, leaving only the name and the last four
  // bytes to write. For "abc" the CRC lands at 8 - 4 = 4, exactly where the reader looks for it.
  std::string contents(size, '\0');
  memcpy(contents.data(), name, strlen(name));
  zorv_put_32(zfile, crc, contents.data() + size - 4);
  return zorv_set_section_contents(zfile, sect, contents.data(), 0, zorv_size_type(size));
}
