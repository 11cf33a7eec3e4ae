// CTF archives: several dictionaries under names in one file or section.
//
// A link with per-compilation-unit dictionaries writes the shared ".ctf"
// dictionary and its children as an archive: a header of u64 words in host
// byte order (magic, data model, member count, name-table offset, data
// offset), a member table sorted by name, the members themselves (each a
// u64 length and a dictionary image, 8-byte aligned) and a table of names.
// An archive handle (`ctf_archive_t`) stands for such an archive or for a
// single dictionary, so that callers need not care which a file holds. An
// archive may come from anywhere: every count, offset, length and name in
// it is checked against the buffer before use.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ctf/ctf-impl.h"
#include "utility/hashtab.h"

// Turns a member name or a symbol into an open dictionary, and writes sets of dictionaries out as
// archives. Lookups by name reach ctf_dict_open_internal, which searches the member table, opens
// the image with ctf_bufopen and attaches the parent by going back through ctf_dict_open_cached.
// Iteration and symbol lookup in archives use that same cache, and the symbol caches borrow its
// references, so they have to be dropped along with it. An opened dictionary comes back with a
// reference for the caller to close, except from ctf_arc_symbol_next, whose iterator keeps it.
// Writing reserves the header first and fills it in last, when the offsets are known.
struct ctf_archive_t {
  int ctfi_is_archive;
  // Set for an image mapped by ctf_arc_map_fd: its first word is then the mapping's length, and
  // closing the handle unmaps it.
  int ctfi_unmap_on_close;
  // Set when the handle is not an archive; the handle owns one reference and drops it on closing.
  ctf_dict *ctfi_dict;
  ctf_archive *ctfi_archive; // the archive image, when is_archive
  size_t ctfi_archive_size;
  // Each entry owns its key and one reference to the dictionary.
  ctf_dynhash_t *ctfi_dicts; // member name -> opened dictionary
  // Borrowed from ctfi_dicts without a reference, so it is cleared when that table is flushed.
  ctf_dict *ctfi_crossdict_cache; // the first dictionary opened through the cache
  // Allocated at the first symbol lookup. A null slot means not asked yet, no_dict means no member
  // has a type for the symbol, and other values are borrowed from ctfi_dicts.
  ctf_dict **ctfi_symdicts;       // by symbol number
  ctf_dynhash_t *ctfi_symnamedicts; // by symbol name
  ctf_sect_t ctfi_symsect;
  int ctfi_symsect_little_endian; // -1 unknown
  ctf_sect_t ctfi_strsect;
  // The three owned blocks are released with free() once the handle has dropped its dictionaries,
  // so they have to come from malloc.
  void *ctfi_owned_symdata;
  void *ctfi_owned_strdata;
  void *ctfi_owned_ctfdata;
  void (*ctfi_close_fn)(ctf_archive_t *, void *);
  void *ctfi_close_arg;
  ctf_dynset_t *ctfi_cyclic; // members whose parents run in a cycle
};

namespace {

// Stands in the symbol caches for "no member types this symbol".
char no_dict_marker;
// A private address that cannot equal a real dictionary. It may be compared but not dereferenced,
// so lookups test for it before using a cached pointer.
ctf_dict *const no_dict = reinterpret_cast<ctf_dict *>(&no_dict_marker);

// Copies instead of casting, because offsets taken from an archive need not be aligned for a
// 64-bit load.
uint64_t rd64(const void *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

const unsigned char *arc_bytes(const ctf_archive_t *arc) {
  return reinterpret_cast<const unsigned char *>(arc->ctfi_archive);
}

// Checks the archive header against the buffer.
bool archive_header_ok(const unsigned char *data, size_t size) {
  // The size test comes first because the reads below reach into the header. The member count is
  // compared with a quotient, since multiplying a count near 2^64 by the entry size would wrap and
  // pass. The last test lets later code compute size - names and size - ctfs without going below
  // zero.
  if (size < sizeof(ctf_archive)) return false;
  uint64_t ndicts = rd64(data + 16), names = rd64(data + 24), ctfs = rd64(data + 32);
  if (ndicts > (size - sizeof(ctf_archive)) / sizeof(ctf_archive_member_entry)) return false;
  return names <= size && ctfs <= size;
}

uint64_t arc_ndicts(const ctf_archive_t *arc) {
  return rd64(arc_bytes(arc) + 16);
}

// Does not check `i`; callers keep it below arc_ndicts, which archive_header_ok has fitted to the
// buffer.
ctf_archive_member_entry arc_entry(const ctf_archive_t *arc, uint64_t i) {
  ctf_archive_member_entry e;
  memcpy(&e, arc_bytes(arc) + sizeof(ctf_archive) + i * sizeof(e), sizeof(e));
  return e;
}

// The name of entry `i`, or null when it does not end inside the buffer.
const char *arc_entry_name(const ctf_archive_t *arc, uint64_t i) {
  // Compares against the space left instead of adding offsets that could wrap. With size 200 and
  // names 180, an offset of 20 is refused, while 19 leaves one byte, which must then be the
  // terminator.
  uint64_t names = rd64(arc_bytes(arc) + 24);
  uint64_t off = arc_entry(arc, i).name_offset;
  size_t size = arc->ctfi_archive_size;
  if (off >= size - names) return nullptr;
  auto *p = reinterpret_cast<const char *>(arc_bytes(arc) + names + off);
  if (memchr(p, '\0', size - names - off) == nullptr) return nullptr;
  return p;
}

// The image of entry `i`: its data after the length field and its size.
bool arc_entry_image(const ctf_archive_t *arc, uint64_t i, const unsigned char **data,
                     uint64_t *len) {
  // The offset is tested before it is subtracted, then eight bytes are required for the length
  // field. With size 1000 and ctfs 200, offset 792 leaves just that field, so the only length
  // accepted there is 8, an empty image; offset 793 fails.
  uint64_t ctfs = rd64(arc_bytes(arc) + 32);
  uint64_t off = arc_entry(arc, i).ctf_offset;
  size_t size = arc->ctfi_archive_size;
  if (off > size - ctfs || size - ctfs - off < 8) return false;
  uint64_t stored = rd64(arc_bytes(arc) + ctfs + off);
  // The stored length counts the length field itself.
  if (stored < 8 || stored - 8 > size - ctfs - off - 8) return false;
  *data = arc_bytes(arc) + ctfs + off + 8;
  *len = stored - 8;
  return true;
}

// Member names being opened, so that a member naming itself (or a cycle of
// members) as its parent is not chased for ever.
thread_local std::vector<std::pair<const ctf_archive_t *, std::string>> members_opening;

// When `name` is being opened further up, the members opened since then
// lead back to it: all of them are in a cycle of parents.
bool member_opening(ctf_archive_t *arc, const char *name) {
  // The handle is compared as well as the name, because opens of members in different archives on
  // one thread share this vector.
  size_t i = 0;
  while (i < members_opening.size() &&
         !(members_opening[i].first == arc && members_opening[i].second == name))
    i++;
  if (i == members_opening.size()) return false;
  // If the set cannot be created the cycle is still reported to the caller, but its members are
  // not recorded.
  if (arc->ctfi_cyclic == nullptr)
    arc->ctfi_cyclic = ctf_dynset_create(string_hash, string_equal, free);
  for (; arc->ctfi_cyclic != nullptr && i < members_opening.size(); i++)
    if (members_opening[i].first == arc) {
      // The set owns its strings, so each name is copied, and the copy is freed here when the
      // insertion fails.
      char *copy = strdup(members_opening[i].second.c_str());
      if (copy != nullptr && ctf_dynset_insert(arc->ctfi_cyclic, copy) < 0) free(copy);
    }
  return true;
}

// Gives the final answer for a member only after its parent has been opened, since that nested
// open is what records a cycle.
bool member_cyclic(const ctf_archive_t *arc, const char *name) {
  return arc->ctfi_cyclic != nullptr && ctf_dynset_exists(arc->ctfi_cyclic, name, nullptr);
}

// Opens entry `i`, which must be below the member count. The section given to ctf_bufopen points
// straight into the archive image.
ctf_dict *ctf_dict_open_by_offset(const ctf_archive_t *arc, const ctf_sect_t *symsect,
                                  const ctf_sect_t *strsect, uint64_t i, int *errp) {
  ctf_debug_printf("ctf_dict_open_by_offset(%lu): opening\n",
              static_cast<unsigned long>(arc_entry(arc, i).ctf_offset));
  const unsigned char *data;
  uint64_t len;
  if (!arc_entry_image(arc, i, &data, &len)) {
    ctf_set_open_errno(errp, ECTF_CORRUPT);
    return nullptr;
  }
  ctf_sect_t ctfsect{".ctf", data, size_t(len), 1};
  ctf_dict *fp = ctf_bufopen(&ctfsect, symsect, strsect, errp);
  if (fp == nullptr) return nullptr;
  uint64_t model = rd64(arc_bytes(arc) + 8);
  // A data model other than these two leaves the dictionary with the model ctf_bufopen gave it.
  if (model == CTF_MODEL_ILP32 || model == CTF_MODEL_LP64) ctf_model_set(fp, int(model));
  if (arc->ctfi_symsect_little_endian >= 0)
    ctf_symsect_endianness(fp, arc->ctfi_symsect_little_endian);
  return fp;
}

// Finds and opens one member, with its chain of parents, without looking for the member itself in
// the cache. A null name means ".ctf", and the caller owns the reference returned.
ctf_dict *ctf_dict_open_internal(const ctf_archive_t *arc, const ctf_sect_t *symsect,
                                 const ctf_sect_t *strsect, const char *name, int *errp) {
  auto *warc = const_cast<ctf_archive_t *>(arc);
  if (!arc->ctfi_is_archive) {
    if (name == nullptr || strcmp(name, ".ctf") == 0) {
      // Every open of a single-dictionary handle yields the same object, so the count goes up
      // instead of a new dictionary being built.
      arc->ctfi_dict->ctf_refcount++;
      arc->ctfi_dict->ctf_archive_owner = warc;
      return arc->ctfi_dict;
    }
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_ARNNAME));
  }
  if (name == nullptr) name = ".ctf";
  ctf_debug_printf("ctf_dict_open_internal(%s): opening\n", name);

  // The binary search depends on the table being in strcmp order, as ctf_arc_write_fd leaves it.
  // Among ".ctf", "a.c" and "b.c", a search for "b.c" probes index 1, moves lo to 2 and finds it
  // there. Just the names probed are validated.
  uint64_t lo = 0, hi = arc_ndicts(arc), found = UINT64_MAX;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    const char *mname = arc_entry_name(arc, mid);
    if (mname == nullptr) return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_CORRUPT));
    int cmp = strcmp(name, mname);
    if (cmp == 0) {
      found = mid;
      break;
    }
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (found == UINT64_MAX) return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_ARNNAME));

  ctf_dict *fp = ctf_dict_open_by_offset(arc, symsect, strsect, found, errp);
  if (fp == nullptr) return nullptr;
  fp->ctf_archive_owner = warc;

  // A parent is sought when the child names one, has none attached and does not name itself.
  // member_opening comes last because it also records the cycle it finds. For members A, B and C
  // whose parents are B, C and A, opening A marks A and B when C asks for A; C stays parentless
  // because the call returned true.
  if ((fp->ctf_flags & LCTF_CHILD) && fp->ctf_parent_name != nullptr &&
      fp->ctf_parent_dict == nullptr && strcmp(fp->ctf_parent_name, name) != 0 &&
      !member_opening(warc, fp->ctf_parent_name)) {
    // The name is on the stack just while the parent is opened, since that call can re-enter this
    // function. The parent comes from the cache, so siblings share one, and it is opened with the
    // handle's own symbol and string sections, not those passed in here.
    members_opening.emplace_back(arc, name);
    int err = 0;
    ctf_dict *parent = ctf_dict_open_cached(warc, fp->ctf_parent_name, &err);
    members_opening.pop_back();
    // Tested after the nested open, which may just have marked this very member as part of a
    // cycle.
    if (parent != nullptr && member_cyclic(arc, name)) {
      ctf_dict_close(parent); // left parentless
    } else if (parent != nullptr) {
      if (ctf_parent_attach(fp, parent) < 0) {
        // The error code is read before the dictionary that holds it is closed.
        int perr = ctf_errno(fp);
        ctf_dict_close(parent);
        ctf_dict_close(fp);
        return static_cast<ctf_dict *>(ctf_set_open_errno(errp, perr));
      }
      // Drops the reference obtained for this call; the cache keeps its own.
      ctf_dict_close(parent);
    } else if (err != ECTF_ARNNAME) {
      // A parent that is not in the archive is no failure: the child is returned unattached. Other
      // errors while opening the parent make the child's open fail too.
      ctf_dict_close(fp);
      return static_cast<ctf_dict *>(ctf_set_open_errno(errp, err));
    }
  }
  return fp;
}

// The dictionaries in these tables are borrowed, so they are not closed here. Clearing the
// pointers lets the next lookup build new tables.
void free_sym_caches(ctf_archive_t *arc) {
  free(arc->ctfi_symdicts);
  arc->ctfi_symdicts = nullptr;
  ctf_dynhash_destroy(arc->ctfi_symnamedicts);
  arc->ctfi_symnamedicts = nullptr;
}

void ctf_dict_close_cached(void *fp) {
  ctf_dict_close(static_cast<ctf_dict *>(fp));
}

} // namespace

// Takes over `fp`, or the mapping when `unmap_on_close` is set, and releases it even when the
// handle cannot be allocated. Section descriptors are copied, but the data they point to is not.
ctf_archive_t *ctf_new_archive_internal(int is_archive, int unmap_on_close, ctf_archive *arc,
                                        ctf_dict *fp, const ctf_sect_t *symsect,
                                        const ctf_sect_t *strsect, int *errp) {
  auto *arci = static_cast<ctf_archive_t *>(calloc(1, sizeof(ctf_archive_t)));
  if (arci == nullptr) {
    if (!is_archive)
      ctf_dict_close(fp);
    else if (unmap_on_close)
      ctf_arc_unmap(arc);
    return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ENOMEM));
  }
  arci->ctfi_is_archive = is_archive;
  if (is_archive) {
    arci->ctfi_archive = arc;
    // A mapping made by ctf_arc_open holds its length in place of the magic.
    if (unmap_on_close) arci->ctfi_archive_size = size_t(rd64(arc));
  } else {
    arci->ctfi_dict = fp;
  }
  if (symsect != nullptr) arci->ctfi_symsect = *symsect;
  if (strsect != nullptr) arci->ctfi_strsect = *strsect;
  arci->ctfi_unmap_on_close = unmap_on_close;
  // calloc left this at zero, which would claim that the symbol table is big-endian.
  arci->ctfi_symsect_little_endian = -1;
  if (fp != nullptr) fp->ctf_archive_owner = arci;
  return arci;
}

namespace {

ctf_archive_t *new_archive_handle(const unsigned char *data, size_t size, int unmap_on_close,
                                  const ctf_sect_t *symsect, const ctf_sect_t *strsect,
                                  int *errp) {
  ctf_archive_t *arci = ctf_new_archive_internal(
      1, unmap_on_close, reinterpret_cast<ctf_archive *>(const_cast<unsigned char *>(data)),
      nullptr, symsect, strsect, errp);
  // The function above learns a size just from mappings. For a caller's buffer it has to be set
  // here, because the checks on names and images measure against it.
  if (arci != nullptr) arci->ctfi_archive_size = size;
  return arci;
}

// The size test allows the magic to be read. An image from ctf_arc_map_fd no longer passes, as its
// first word has become a length.
bool is_archive_buffer(const void *data, size_t size) {
  return data != nullptr && size > 8 && rd64(data) == CTFA_MAGIC;
}

} // namespace

// Picks the kind of handle by the leading magic: anything without it is opened as a single
// dictionary. An archive buffer is used in place, so it must outlive the handle unless it is
// handed over with ctf_arc_set_owned_sections.
ctf_archive_t *ctf_arc_bufopen(const ctf_sect_t *ctfsect, const ctf_sect_t *symsect,
                               const ctf_sect_t *strsect, int *errp) {
  if (ctfsect != nullptr && is_archive_buffer(ctfsect->cts_data, ctfsect->cts_size)) {
    auto *data = static_cast<const unsigned char *>(ctfsect->cts_data);
    if (!archive_header_ok(data, ctfsect->cts_size))
      return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ECTF_CORRUPT));
    return new_archive_handle(data, ctfsect->cts_size, 0, symsect, strsect, errp);
  }
  ctf_dict *fp = ctf_bufopen(ctfsect, symsect, strsect, errp);
  if (fp == nullptr) {
    // No dictionary exists to carry the message, so it goes to the global queue.
    ctf_queue_message(nullptr, 0, errp != nullptr ? *errp : 0, "ctf_arc_bufopen(): cannot open CTF");
    return nullptr;
  }
  return ctf_new_archive_internal(0, 0, nullptr, fp, symsect, strsect, errp);
}

// Maps an archive file from a descriptor, privately and writably: the magic
// word of the mapping is replaced by the mapping's length, which is all
// that unmapping it later needs.
ctf_archive *ctf_arc_map_fd(int fd, const char *filename, int *errp) {
  if (filename == nullptr) filename = "(unknown file)";
  struct stat s;
  if (fstat(fd, &s) < 0) {
    int err = errno;
    ctf_queue_message(nullptr, 0, err, "ctf_arc_open(): cannot stat %s", filename);
    return static_cast<ctf_archive *>(ctf_set_open_errno(errp, err));
  }
  size_t size = size_t(s.st_size);
  // Also catches an empty file, which mmap would refuse with a less helpful error.
  if (size < sizeof(ctf_archive)) {
    ctf_queue_message(nullptr, 0, ECTF_FMT, "ctf_arc_open(): %s: invalid magic number", filename);
    return static_cast<ctf_archive *>(ctf_set_open_errno(errp, ECTF_FMT));
  }
  // A private mapping can be written although the descriptor is read-only, and the change below
  // does not reach the file.
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    int err = errno;
    ctf_queue_message(nullptr, 0, err, "ctf_arc_open(): cannot read in %s", filename);
    return static_cast<ctf_archive *>(ctf_set_open_errno(errp, err));
  }
  auto *data = static_cast<unsigned char *>(map);
  if (rd64(data) != CTFA_MAGIC) {
    ctf_queue_message(nullptr, 0, ECTF_FMT, "ctf_arc_open(): %s: invalid magic number", filename);
    munmap(map, size);
    return static_cast<ctf_archive *>(ctf_set_open_errno(errp, ECTF_FMT));
  }
  if (!archive_header_ok(data, size)) {
    munmap(map, size);
    return static_cast<ctf_archive *>(ctf_set_open_errno(errp, ECTF_CORRUPT));
  }
  // The store has to follow the magic test because it overwrites that word. The header check does
  // not read it.
  uint64_t length = size;
  memcpy(data, &length, sizeof(length));
  return static_cast<ctf_archive *>(map);
}

ctf_archive *ctf_arc_open(const char *filename, int *errp) {
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ctf_queue_message(nullptr, 0, err, "ctf_arc_open(): cannot open %s", filename);
    return static_cast<ctf_archive *>(ctf_set_open_errno(errp, err));
  }
  ctf_archive *arc = ctf_arc_map_fd(fd, filename, errp);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  return arc;
}

void ctf_arc_unmap(ctf_archive *arc) {
  // Accepts just images from ctf_arc_map_fd; in any other archive the first word is the magic, not
  // a length.
  if (arc != nullptr) munmap(arc, size_t(rd64(arc)));
}

void ctf_arc_close_internal(ctf_archive_t *arc) {
  if (arc == nullptr) return;
  // Cached members first: they may refer to the archive's memory.
  ctf_dynhash_destroy(arc->ctfi_dicts);
  // Can follow the release of the members because the borrowed pointers are discarded without
  // being followed.
  free_sym_caches(arc);
  if (arc->ctfi_is_archive) {
    if (arc->ctfi_unmap_on_close) ctf_arc_unmap(arc->ctfi_archive);
  } else {
    ctf_dict_close(arc->ctfi_dict);
  }
  ctf_dynset_destroy(arc->ctfi_cyclic);
  // The section data goes after the dictionaries that were opened over it.
  free(arc->ctfi_owned_symdata);
  free(arc->ctfi_owned_strdata);
  free(arc->ctfi_owned_ctfdata);
  // Runs when the handle's resources are already released, so the callback may use the handle's
  // address but not what its fields point to.
  if (arc->ctfi_close_fn != nullptr) arc->ctfi_close_fn(arc, arc->ctfi_close_arg);
  free(arc);
}

void ctf_arc_close(ctf_archive_t *arc) {
  ctf_arc_close_internal(arc);
}

// Passes ownership of malloc'd blocks to the handle. Null leaves a field as it was, so the blocks
// can be given in separate calls, but each at most once, since an earlier pointer is not freed.
void ctf_arc_set_owned_sections(ctf_archive_t *arc, void *ctf_data, void *sym_data,
                                void *str_data) {
  if (ctf_data != nullptr) arc->ctfi_owned_ctfdata = ctf_data;
  if (sym_data != nullptr) arc->ctfi_owned_symdata = sym_data;
  if (str_data != nullptr) arc->ctfi_owned_strdata = str_data;
}

void ctf_arc_set_close_callback(ctf_archive_t *arc, void (*fn)(ctf_archive_t *, void *),
                                void *arg) {
  arc->ctfi_close_fn = fn;
  arc->ctfi_close_arg = arg;
}

// Bypasses the cache for the member itself, so two calls for one archive member give two separate
// dictionaries.
ctf_dict *ctf_dict_open_with_sections(const ctf_archive_t *arc, const ctf_sect_t *symsect,
                                      const ctf_sect_t *strsect, const char *name, int *errp) {
  return ctf_dict_open_internal(arc, symsect, strsect, name, errp);
}

ctf_dict *ctf_dict_open(const ctf_archive_t *arc, const char *name, int *errp) {
  const ctf_sect_t *symsect = arc->ctfi_symsect.cts_data != nullptr ? &arc->ctfi_symsect : nullptr;
  const ctf_sect_t *strsect = arc->ctfi_strsect.cts_data != nullptr ? &arc->ctfi_strsect : nullptr;
  // A symbol table is only of use with its strings.
  if (strsect == nullptr) symsect = nullptr;
  return ctf_dict_open_internal(arc, symsect, strsect, name, errp);
}

ctf_dict *ctf_dict_open_named(const ctf_archive_t *arc, const char *name, int *errp) {
  return ctf_dict_open(arc, name, errp);
}

ctf_dict *ctf_dict_open_cached(ctf_archive_t *arc, const char *name, int *errp) {
  // Done before the lookup so that null and ".ctf" share one cache entry.
  if (name == nullptr) name = ".ctf";
  if (arc->ctfi_dicts == nullptr) {
    arc->ctfi_dicts = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, ctf_dict_close_cached);
    if (arc->ctfi_dicts == nullptr) return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ENOMEM));
  }
  if (auto *fp = static_cast<ctf_dict *>(ctf_dynhash_lookup(arc->ctfi_dicts, name))) {
    fp->ctf_refcount++;
    return fp;
  }
  // May re-enter this function for the parent, which then lands in the table before the child
  // does.
  ctf_dict *fp = ctf_dict_open(arc, name, errp);
  if (fp == nullptr) return nullptr;
  char *dupname = strdup(name);
  if (dupname == nullptr || ctf_dynhash_insert(arc->ctfi_dicts, dupname, fp) < 0) {
    free(dupname);
    ctf_dict_close(fp);
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ENOMEM));
  }
  // The reference from ctf_dict_open now belongs to the cache; this one is the caller's. The
  // dictionary therefore stays open after the caller closes it, until the cache is flushed or the
  // archive closed.
  fp->ctf_refcount++;
  if (arc->ctfi_crossdict_cache == nullptr) arc->ctfi_crossdict_cache = fp;
  return fp;
}

size_t ctf_archive_count(const ctf_archive_t *arc) {
  if (!arc->ctfi_is_archive) return 1;
  return size_t(arc_ndicts(arc));
}

// Returns one member a call, with a reference for the caller to close. Start with `*it` null; at
// the end, or when a member cannot be opened, the iterator is destroyed and `*it` is null again.
// `*name` points into the archive image.
ctf_dict *ctf_archive_next(const ctf_archive_t *arc, ctf_next_t **it, const char **name,
                           int skip_parent, int *errp) {
  const void *self = reinterpret_cast<const void *>(ctf_archive_next);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    if ((i = ctf_next_create()) == nullptr)
      return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ENOMEM));
    i->ctn_iter_fun = self;
    i->ctn_obj = arc;
    i->ctn_n = 0;
    *it = i;
  }
  // An iterator from another function or archive is refused but left intact, because it belongs to
  // a walk that may still be going on.
  if (i->ctn_iter_fun != self)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NEXT_WRONGFUN));
  if (i->ctn_obj != arc)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NEXT_WRONGFP));

  auto *warc = const_cast<ctf_archive_t *>(arc);
  if (!arc->ctfi_is_archive) {
    // A single dictionary counts as the parent, so skip_parent leaves nothing to return. The
    // counter makes the second call fall through to the end.
    if (i->ctn_n == 0 && !skip_parent) {
      i->ctn_n++;
      if (name != nullptr) *name = ".ctf";
      arc->ctfi_dict->ctf_refcount++;
      arc->ctfi_dict->ctf_archive_owner = warc;
      return arc->ctfi_dict;
    }
  } else {
    while (i->ctn_n < arc_ndicts(arc)) {
      // The index moves on before any test, so a skipped member is not visited again.
      const char *mname = arc_entry_name(arc, i->ctn_n++);
      if (mname == nullptr) {
        ctf_next_destroy(i);
        *it = nullptr;
        return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_CORRUPT));
      }
      if (skip_parent && strcmp(mname, ".ctf") == 0) continue;
      if (name != nullptr) *name = mname;
      ctf_dict *fp = ctf_dict_open_cached(warc, mname, errp);
      if (fp == nullptr) {
        ctf_next_destroy(i);
        *it = nullptr;
      }
      return fp;
    }
  }
  ctf_next_destroy(i);
  *it = nullptr;
  return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NEXT_END));
}

// A nonzero result from `func` stops the walk and is returned. The dictionary is closed after each
// call, so a callback that keeps it must take its own reference.
int ctf_archive_iter(const ctf_archive_t *arc, ctf_archive_member_f func, void *data) {
  ctf_next_t *it = nullptr;
  const char *name;
  int err = 0;
  ctf_dict *fp;
  while ((fp = ctf_archive_next(arc, &it, &name, 0, &err)) != nullptr) {
    int rc = func(fp, name, data);
    ctf_dict_close(fp);
    if (rc != 0) {
      // Needed just for an early stop; a walk that runs out destroys its own iterator.
      ctf_next_destroy(it);
      return rc;
    }
  }
  return err == ECTF_NEXT_END ? 0 : -1;
}

int ctf_archive_raw_iter(const ctf_archive_t *arc, ctf_archive_raw_member_f func, void *data) {
  // A single dictionary has no stored member image to hand out. Errors are returned as negated
  // codes here, unlike the plain -1 of ctf_archive_iter.
  if (!arc->ctfi_is_archive) return -EINVAL;
  for (uint64_t i = 0; i < arc_ndicts(arc); i++) {
    const char *name = arc_entry_name(arc, i);
    const unsigned char *image;
    uint64_t len;
    if (name == nullptr || !arc_entry_image(arc, i, &image, &len)) return -ECTF_CORRUPT;
    int rc = func(name, image, size_t(len) + 8, data);
    if (rc != 0) return rc;
  }
  return 0;
}

void ctf_arc_flush_caches(ctf_archive_t *arc) {
  // The symbol caches go first, as they point at dictionaries the next line may free. Dictionaries
  // that a caller still holds survive through their own references.
  free_sym_caches(arc);
  ctf_dynhash_destroy(arc->ctfi_dicts);
  arc->ctfi_dicts = nullptr;
  arc->ctfi_crossdict_cache = nullptr;
}

void ctf_arc_symsect_endianness(ctf_archive_t *arc, int little_endian) {
  // Stored as 0 or 1 to keep -1 for unknown. In an archive this affects members opened from now
  // on; those in the cache keep their setting until it is flushed.
  arc->ctfi_symsect_little_endian = little_endian != 0;
  if (!arc->ctfi_is_archive) ctf_symsect_endianness(arc->ctfi_dict, little_endian);
}

const ctf_preamble_t *ctf_arc_bufpreamble(const ctf_sect_t *ctfsect) {
  if (ctfsect == nullptr || ctfsect->cts_data == nullptr) return nullptr;
  auto *data = static_cast<const unsigned char *>(ctfsect->cts_data);
  if (is_archive_buffer(data, ctfsect->cts_size)) {
    if (!archive_header_ok(data, ctfsect->cts_size)) return nullptr;
    uint64_t ctfs = rd64(data + 32);
    if (ctfs > ctfsect->cts_size - 8 - sizeof(ctf_preamble_t)) return nullptr;
    // Steps over the length field of the member at the start of the data area. That is the one
    // written first, which need not be the first in the sorted table.
    return reinterpret_cast<const ctf_preamble_t *>(data + ctfs + 8);
  }
  if (ctfsect->cts_size < sizeof(ctf_preamble_t)) return nullptr;
  return static_cast<const ctf_preamble_t *>(ctfsect->cts_data);
}

// ---------------------------------------------------------------------------
// Symbols across the members of an archive

namespace {

// Looks up by name when `symname` is set and by number otherwise. The dictionary returned carries
// a reference for the caller; failure is shown by the null result, as `*typep` is not written on
// every failing path.
ctf_dict *ctf_arc_lookup_sym_or_name(ctf_archive_t *arc, unsigned long symidx, const char *symname,
                                     ctf_id_t *typep, int *errp) {
  if (!arc->ctfi_is_archive) {
    ctf_id_t type = symname != nullptr ? ctf_lookup_by_symbol_name(arc->ctfi_dict, symname)
                                       : ctf_lookup_by_symbol(arc->ctfi_dict, symidx);
    if (type == CTF_ERR) {
      ctf_set_open_errno(errp, ctf_errno(arc->ctfi_dict));
      return nullptr;
    }
    if (typep != nullptr) *typep = type;
    arc->ctfi_dict->ctf_refcount++;
    return arc->ctfi_dict;
  }
  if (arc->ctfi_symsect.cts_data == nullptr || arc->ctfi_symsect.cts_size == 0 ||
      arc->ctfi_symsect.cts_entsize == 0)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NOSYMTAB));

  // This count bounds symidx as an index into ctfi_symdicts: 240 bytes of 24-byte symbols give 10,
  // so 0 to 9 are valid.
  size_t nsyms = arc->ctfi_symsect.cts_size / arc->ctfi_symsect.cts_entsize;
  if (symname == nullptr && symidx >= nsyms)
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, EINVAL));
  if (arc->ctfi_symdicts == nullptr) {
    // Asks for at least one element, because calloc of zero may return null and look like a lack
    // of memory.
    arc->ctfi_symdicts = static_cast<ctf_dict **>(calloc(nsyms == 0 ? 1 : nsyms, sizeof(ctf_dict *)));
    if (arc->ctfi_symdicts == nullptr)
      return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ENOMEM));
  }
  if (arc->ctfi_symnamedicts == nullptr) {
    // Keys are freed with the table, but there is no release function for the values, which are
    // borrowed.
    arc->ctfi_symnamedicts = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, nullptr);
    if (arc->ctfi_symnamedicts == nullptr)
      return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ENOMEM));
  }

  auto ask = [&](ctf_dict *fp) -> ctf_id_t {
    return symname != nullptr ? ctf_lookup_by_symbol_name(fp, symname)
                              : ctf_lookup_by_symbol(fp, symidx);
  };
  ctf_dict *cached = symname != nullptr
                         ? static_cast<ctf_dict *>(ctf_dynhash_lookup(arc->ctfi_symnamedicts, symname))
                         : arc->ctfi_symdicts[symidx];
  if (cached == no_dict) {
    if (typep != nullptr) *typep = CTF_ERR;
    return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NOTYPEDAT));
  }
  if (cached != nullptr) {
    // The cache records which member answered, not the type, so that member is asked again. Should
    // it fail now, the full walk below is tried.
    ctf_id_t type = ask(cached);
    if (type != CTF_ERR) {
      if (typep != nullptr) *typep = type;
      cached->ctf_refcount++;
      return cached;
    }
  }

  ctf_next_t *it = nullptr;
  int err = 0;
  ctf_dict *fp;
  while ((fp = ctf_archive_next(arc, &it, nullptr, 0, &err)) != nullptr) {
    ctf_id_t type = ask(fp);
    if (type != CTF_ERR) {
      ctf_next_destroy(it);
      // Caching is best effort: without memory for the name, the next lookup simply walks the
      // members again. The walk's reference passes to the caller, while the cached pointer relies
      // on the one held by ctfi_dicts.
      if (symname != nullptr) {
        char *dupname = strdup(symname);
        if (dupname != nullptr && ctf_dynhash_insert(arc->ctfi_symnamedicts, dupname, fp) < 0)
          free(dupname);
      } else {
        arc->ctfi_symdicts[symidx] = fp;
      }
      if (typep != nullptr) *typep = type;
      return fp;
    }
    // Read before closing. Having no type for the symbol moves the search to the next member; any
    // other error ends it.
    int ferr = ctf_errno(fp);
    ctf_dict_close(fp);
    if (ferr != ECTF_NOTYPEDAT) {
      ctf_next_destroy(it);
      return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ferr));
    }
  }
  // A walk cut short proves nothing about the remaining members, so no_dict is stored just after a
  // complete one.
  if (err != ECTF_NEXT_END) return static_cast<ctf_dict *>(ctf_set_open_errno(errp, err));
  if (symname != nullptr) {
    char *dupname = strdup(symname);
    if (dupname != nullptr && ctf_dynhash_insert(arc->ctfi_symnamedicts, dupname, no_dict) < 0)
      free(dupname);
  } else {
    arc->ctfi_symdicts[symidx] = no_dict;
  }
  if (typep != nullptr) *typep = CTF_ERR;
  return static_cast<ctf_dict *>(ctf_set_open_errno(errp, ECTF_NOTYPEDAT));
}

} // namespace

ctf_dict *ctf_arc_lookup_symbol(ctf_archive_t *arc, unsigned long symidx, ctf_id_t *typep,
                                int *errp) {
  return ctf_arc_lookup_sym_or_name(arc, symidx, nullptr, typep, errp);
}

ctf_dict *ctf_arc_lookup_symbol_name(ctf_archive_t *arc, const char *symname, ctf_id_t *typep,
                                     int *errp) {
  // The index is ignored as long as `symname` is not null; with null this would become a lookup of
  // symbol 0.
  return ctf_arc_lookup_sym_or_name(arc, 0, symname, typep, errp);
}

// Nests two iterations: ctn_next walks the members and ctn_next_inner the symbols of the current
// one. Two members A and B give A's data objects, A's functions, B's data objects, then B's
// functions. The caller must not close `*fpp`, which is held until the walk leaves that member.
ctf_id_t ctf_arc_symbol_next(ctf_archive_t *arc, ctf_next_t **it, const char **name,
                             ctf_id_t *typep, ctf_dict **fpp, int *errp) {
  const void *self = reinterpret_cast<const void *>(ctf_arc_symbol_next);
  ctf_next_t *i = *it;
  if (i == nullptr) {
    if ((i = ctf_next_create()) == nullptr) {
      ctf_set_open_errno(errp, ENOMEM);
      return CTF_ERR;
    }
    i->ctn_iter_fun = self;
    i->ctn_obj = arc;
    *it = i;
  }
  if (i->ctn_iter_fun != self || i->ctn_obj != arc) {
    ctf_set_open_errno(errp, i->ctn_iter_fun != self ? ECTF_NEXT_WRONGFUN : ECTF_NEXT_WRONGFP);
    return CTF_ERR;
  }
  // ctn_cursor: the member being walked (one reference held); ctn_pos: 0
  // for its data objects, 1 for its functions.
  for (;;) {
    auto *fp = static_cast<ctf_dict *>(i->ctn_cursor);
    if (fp == nullptr) {
      int err = 0;
      fp = ctf_archive_next(arc, &i->ctn_next, nullptr, 0, &err);
      if (fp == nullptr) {
        // Reached at the normal end and when a member fails to open; the code in `err` tells the
        // two apart.
        ctf_next_destroy(i);
        *it = nullptr;
        ctf_set_open_errno(errp, err);
        return CTF_ERR;
      }
      i->ctn_cursor = fp;
      i->ctn_pos = 0;
    }
    ctf_id_t type = ctf_symbol_next(fp, &i->ctn_next_inner, name, int(i->ctn_pos));
    if (type != CTF_ERR) {
      if (typep != nullptr) *typep = type;
      if (fpp != nullptr) *fpp = fp;
      return type;
    }
    if (ctf_errno(fp) != ECTF_NEXT_END) {
      ctf_set_open_errno(errp, ctf_errno(fp));
      ctf_dict_close(fp);
      // Cleared so that the iterator does not keep a pointer whose reference has just been
      // dropped.
      i->ctn_cursor = nullptr;
      ctf_next_destroy(i);
      *it = nullptr;
      return CTF_ERR;
    }
    if (i->ctn_pos == 0) {
      // The same member is walked again, this time for its functions.
      i->ctn_pos = 1;
      continue;
    }
    ctf_dict_close(fp);
    i->ctn_cursor = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Repeats until every byte is out, since write may accept fewer than asked or be interrupted. A
// result of zero sets no errno, so EIO is supplied for callers that report it.
bool write_all(int fd, const void *data, size_t len) {
  auto *p = static_cast<const unsigned char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

// Like write_all, but leaves the file position alone, which lets ctf_arc_write_fd patch a length
// and carry on appending.
bool pwrite_all(int fd, const void *data, size_t len, off_t off) {
  auto *p = static_cast<const unsigned char *>(data);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= size_t(n);
    off += n;
  }
  return true;
}

} // namespace

// Writes from offset 0 of a seekable descriptor, which it does not truncate. Returns 0 or a
// positive error code, and queues messages on the first dictionary, or globally when there is
// none. With no dictionaries it still writes an archive, one with no members.
int ctf_arc_write_fd(int fd, ctf_dict **fp, size_t nfp, const char **names, size_t threshold) {
  ctf_dict *msgfp = nfp > 0 ? fp[0] : nullptr;
  const size_t headersz = sizeof(ctf_archive) + nfp * sizeof(ctf_archive_member_entry);
  ctf_debug_printf("Writing CTF archive with %lu files\n", static_cast<unsigned long>(nfp));
  ctf_debug_printf("headersz is %lu\n", static_cast<unsigned long>(headersz));
  // errno is passed as an argument, so it is captured before queueing the message can change it.
  auto fail = [&](int err, const char *msg) {
    ctf_queue_message(msgfp, 0, err, "%s", msg);
    return err;
  };

  // Zeros hold the header's place until the offsets are known, so a file abandoned midway does not
  // carry the magic.
  std::vector<unsigned char> header(headersz, 0);
  if (lseek(fd, 0, SEEK_SET) < 0 || !write_all(fd, header.data(), header.size()))
    return fail(errno, "ctf_arc_write(): cannot extend file while writing");

  std::string nametbl;
  std::vector<ctf_archive_member_entry> entries(nfp);
  for (size_t i = 0; i < nfp; i++) {
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0)
      return fail(errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    uint64_t zero = 0;
    if (!write_all(fd, &zero, 8))
      return fail(errno, "ctf_arc_write(): cannot write CTF file to archive");
    if (ctf_compress_write(fp[i], fd, threshold) != 0) {
      int err = ctf_errno(fp[i]);
      // A failure without a code becomes EIO, as returning 0 would mean success.
      return fail(err != 0 ? err : EIO, "ctf_arc_write(): cannot write CTF file to archive");
    }
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < 0)
      return fail(errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    // Covers the length field too, as arc_entry_image expects. A member starting at 72 with a
    // 101-byte image ends at 181 and gets length 109.
    uint64_t length = uint64_t(end - start);
    if (!pwrite_all(fd, &length, 8, start))
      return fail(errno, "ctf_arc_write(): cannot write CTF file to archive");
    // Rounds up to a multiple of eight: 181 becomes 184, so three bytes of padding follow. At most
    // seven are needed, which the eight-byte `zero` covers.
    off_t aligned = (end + 7) & ~off_t{7};
    if (aligned != end && !write_all(fd, &zero, size_t(aligned - end)))
      return fail(errno, "ctf_arc_write(): cannot write CTF file to archive");
    // The name's offset is taken before the name is appended. The data offset is relative to
    // headersz, the value stored as the header's data offset.
    entries[i] = {nametbl.size(), uint64_t(start) - headersz};
    nametbl.append(names[i]);
    nametbl.push_back('\0');
  }

  // Just the table is sorted, with the comparison the binary search uses; the images stay in the
  // order they were written.
  std::sort(entries.begin(), entries.end(),
            [&](const ctf_archive_member_entry &a, const ctf_archive_member_entry &b) {
              return strcmp(nametbl.c_str() + a.name_offset, nametbl.c_str() + b.name_offset) < 0;
            });

  off_t nameoffs = lseek(fd, 0, SEEK_CUR);
  if (nameoffs < 0)
    return fail(errno, "ctf_arc_write(): cannot get current file position in archive");
  if (!write_all(fd, nametbl.data(), nametbl.size()))
    return fail(errno, "ctf_arc_write(): cannot write name table to archive");

  ctf_archive hdr{CTFA_MAGIC, nfp > 0 ? uint64_t(ctf_model_get(fp[0])) : 0, nfp,
                  uint64_t(nameoffs), headersz};
  memcpy(header.data(), &hdr, sizeof(hdr));
  // Skipped when empty, because the vector's data pointer may then be null.
  if (nfp > 0) memcpy(header.data() + sizeof(hdr), entries.data(), nfp * sizeof(entries[0]));
  if (!pwrite_all(fd, header.data(), header.size(), 0))
    return fail(errno, "ctf_arc_write(): cannot write archive header");
  return 0;
}

int ctf_arc_write(const char *file, ctf_dict **fp, size_t nfp, const char **names,
                  size_t threshold) {
  ctf_dict *msgfp = nfp > 0 ? fp[0] : nullptr;
  // An existing file is emptied at once, so its old contents are lost even when writing fails
  // later.
  int fd = open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    ctf_queue_message(msgfp, 0, err, "ctf_arc_write(): cannot create %s", file);
    return err;
  }
  int err = ctf_arc_write_fd(fd, fp, nfp, names, threshold);
  // close can report a write error that had been delayed. It replaces the result just when nothing
  // failed earlier.
  if (close(fd) < 0 && err == 0) {
    err = errno;
    ctf_queue_message(msgfp, 0, err, "ctf_arc_write(): cannot close after writing to archive");
  }
  // Keeps a partly written archive from being left behind.
  if (err != 0) unlink(file);
  return err;
}
