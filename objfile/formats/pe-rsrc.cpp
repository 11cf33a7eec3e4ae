// The final-link postscript of PE images and the merging of resource
// sections.
//
// Resources (icons, version information, string tables, manifests) live in
// ".rsrc" as a three-level tree: type, then name, then language, each level
// a directory table of named and numbered entries, the leaves pointing at
// the data. Every input brings its own tree; a link that concatenates the
// sections must rebuild them as one tree, with equal entries merged, for
// the loader to find anything past the first.
#include "objfile/core/linker.h"
#include "objfile/formats/pe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The tree

struct rsrc_dir;

// One resource's bytes, copied out of the section so that the tree doesn't depend on the buffer it
// was read from. The writer takes the length from `data`, so code that changes `data` has to keep
// `size` in step, as merge_strings does.
struct rsrc_leaf {
  uint32_t size = 0;
  uint32_t codepage = 0;
  std::vector<zorv_byte> data;
};

// A table row. `is_name` says whether `name` or `id` is the key. After a successful load_entry
// exactly one of `dir` and `leaf` is set, matching `is_dir`.
struct rsrc_entry {
  bool is_name = false;
  std::vector<uint16_t> name; // UTF-16 units
  uint32_t id = 0;
  bool is_dir = false;
  std::unique_ptr<rsrc_dir> dir;
  std::unique_ptr<rsrc_leaf> leaf;
};

// Rows are kept in two lists because a table stores its named rows ahead of its numbered ones,
// with a separate count for each. That also means one list holds a single kind of key, which
// compare_entries relies on.
struct rsrc_dir {
  uint32_t characteristics = 0, time = 0;
  uint16_t major = 0, minor = 0;
  std::vector<std::unique_ptr<rsrc_entry>> names, ids;
};

// A set's bytes with the bias of the addresses inside it.
struct rsrc_view {
  const zorv_byte *data;
  uint64_t size;
  uint64_t bias; // subtracted from name offsets without bit 31 and from leaf addresses
};

// The root is depth 0, so depths 0 to 8 are read and depth 9 is refused. An ordinary type, name,
// language tree needs depths 0 to 2.
constexpr unsigned max_depth = 8;

// The end of the tree at `off`, or past the data when anything in it lies
// outside; `depth` bounds the walk, so that a cycle ends it.
uint64_t scan_dir(const rsrc_view &v, uint64_t off, unsigned depth) {
  // One past the size is the failure value: callers test for a result greater than `v.size`, so an
  // end equal to the size still counts as valid.
  const uint64_t past = v.size + 1;
  // The bound on `off` has to come before the subtraction, which is unsigned and would wrap to a
  // huge number otherwise. The other range checks here follow the same order.
  if (depth > max_depth || off > v.size || v.size - off < 16) return past;
  const zorv_byte *t = v.data + off;
  uint64_t n = zorv_get_le16(t + 12) + zorv_get_le16(t + 14);
  uint64_t end = off + 16 + 8 * n;
  if (end > v.size) return past;
  uint64_t highest = end;
  for (uint64_t i = 0; i < n; ++i) {
    const zorv_byte *e = t + 16 + 8 * i;
    uint64_t name = zorv_get_le32(e), value = zorv_get_le32(e + 4);
    // Named rows come first, so the position in the table decides whether a row has a name. Bit 31
    // of the name word chooses the kind of offset instead: set means relative to the set, clear
    // means an address from which the bias is taken.
    if (i < zorv_get_le16(t + 12)) {
      uint64_t noff = name & 0x7fffffff;
      if (!(name & 0x80000000u)) {
        if (noff < v.bias) return past;
        noff -= v.bias;
      }
      if (noff >= v.size || v.size - noff < 2) return past;
      uint64_t len = zorv_get_le16(v.data + noff);
      if (len == 0 || len > 256 || v.size - noff - 2 < 2 * len) return past;
      highest = std::max(highest, noff + 2 + 2 * len);
    }
    // Bit 31 marks a subdirectory, whose offset counts from the start of the set and needs no
    // bias. Offset 0 is refused because it would be the root itself; longer cycles are stopped by
    // `depth`.
    if (value & 0x80000000u) {
      uint64_t sub = value & 0x7fffffff;
      if (sub == 0 || sub >= v.size) return past;
      uint64_t sub_end = scan_dir(v, sub, depth + 1);
      if (sub_end > v.size) return past;
      highest = std::max(highest, sub_end);
    } else {
      if (value > v.size || v.size - value < 16) return past;
      uint64_t addr = zorv_get_le32(v.data + value), size = zorv_get_le32(v.data + value + 4);
      highest = std::max(highest, value + 16);
      if (addr < v.bias) return past;
      // Both values are 32 bits wide, so the 64-bit sum can't wrap. With a bias of 0x5000 and a
      // view of 0x200 bytes, address 0x51f0 and size 0x20 give 0x210, which exceeds the view and
      // so reaches the caller as a failure.
      highest = std::max(highest, addr - v.bias + size);
    }
  }
  return highest;
}

std::unique_ptr<rsrc_dir> load_dir(const rsrc_view &v, uint64_t off, unsigned depth);

// Fills `out` from the 8-byte row at `e`, going down through load_dir when the row points to a
// subdirectory. It repeats the range checks of scan_dir because it runs on a view cut to the set's
// own size. On false, `out` may be half filled and the caller discards it.
bool load_entry(const rsrc_view &v, const zorv_byte *e, bool is_name, unsigned depth,
                rsrc_entry &out) {
  uint64_t name = zorv_get_le32(e), value = zorv_get_le32(e + 4);
  out.is_name = is_name;
  if (is_name) {
    uint64_t noff = name & 0x7fffffff;
    if (!(name & 0x80000000u)) {
      if (noff < v.bias) return false;
      noff -= v.bias;
    }
    if (noff >= v.size || v.size - noff < 2) return false;
    uint64_t len = zorv_get_le16(v.data + noff);
    if (v.size - noff - 2 < 2 * len) return false;
    for (uint64_t k = 0; k < len; ++k)
      out.name.push_back(uint16_t(zorv_get_le16(v.data + noff + 2 + 2 * k)));
  } else {
    out.id = uint32_t(name);
  }
  if (value & 0x80000000u) {
    out.is_dir = true;
    out.dir = load_dir(v, value & 0x7fffffff, depth + 1);
    return out.dir != nullptr;
  }
  if (value > v.size || v.size - value < 16) return false;
  // The leaf record holds address, size and codepage, then a fourth word that isn't kept;
  // write_dir puts zero there. The address is relative to the image, so the bias turns it into an
  // offset in this set: with a bias of 0x5200, address 0x5260 is offset 0x60.
  uint64_t addr = zorv_get_le32(v.data + value), size = zorv_get_le32(v.data + value + 4);
  if (addr < v.bias || addr - v.bias > v.size || v.size - (addr - v.bias) < size) return false;
  out.leaf = std::make_unique<rsrc_leaf>();
  out.leaf->size = uint32_t(size);
  out.leaf->codepage = uint32_t(zorv_get_le32(v.data + value + 8));
  out.leaf->data.assign(v.data + (addr - v.bias), v.data + (addr - v.bias) + size);
  return true;
}

// Builds the table at `off` and everything below it. Null means that the header or the row array
// doesn't fit, or that the tree is too deep.
std::unique_ptr<rsrc_dir> load_dir(const rsrc_view &v, uint64_t off, unsigned depth) {
  if (depth > max_depth || off > v.size || v.size - off < 16) return nullptr;
  const zorv_byte *t = v.data + off;
  auto dir = std::make_unique<rsrc_dir>();
  dir->characteristics = uint32_t(zorv_get_le32(t));
  dir->time = uint32_t(zorv_get_le32(t + 4));
  dir->major = uint16_t(zorv_get_le16(t + 8));
  dir->minor = uint16_t(zorv_get_le16(t + 10));
  unsigned nnames = unsigned(zorv_get_le16(t + 12)), nids = unsigned(zorv_get_le16(t + 14));
  // Checks the whole row array at once, so the two loops can form row pointers without testing
  // them one by one.
  if (v.size - off - 16 < 8 * uint64_t(nnames + nids)) return nullptr;
  // A failure leaves the rest of that list unread.
  for (unsigned i = 0; i < nnames; ++i) {
    auto e = std::make_unique<rsrc_entry>();
    if (!load_entry(v, t + 16 + 8 * i, true, depth, *e)) break;
    dir->names.push_back(std::move(e));
  }
  for (unsigned i = 0; i < nids; ++i) {
    auto e = std::make_unique<rsrc_entry>();
    if (!load_entry(v, t + 16 + 8 * (nnames + i), false, depth, *e)) break;
    dir->ids.push_back(std::move(e));
  }
  return dir;
}

// ---------------------------------------------------------------------------
// Ordering and merging

// A code point from the units at `i` and whether it was a surrogate pair.
uint32_t code_point(const std::vector<uint16_t> &s, size_t i, bool *pair) {
  uint16_t u = s[i];
  *pair = false;
  // A high surrogate counts as half of a pair only when a low one follows. Units d83d de00 give
  // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. A surrogate without its partner becomes U+FFFD
  // below.
  if (u >= 0xd800 && u <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
    *pair = true;
    return 0x10000 + ((uint32_t(u) - 0xd800) << 10) + (uint32_t(s[i + 1]) - 0xdc00);
  }
  if (u >= 0xd800 && u <= 0xdfff) return 0xfffd;
  return u;
}

// Orders names without regard to case, so names that differ in case alone compare equal and get
// merged. The folding is that of towlower and so depends on the current C locale. When one name is
// a prefix of the other, the shorter sorts first.
int compare_names(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    bool pa, pb;
    uint32_t ca = code_point(a, i, &pa), cb = code_point(b, i, &pb);
    if (pa != pb) return pa ? 1 : -1; // the single unit sorts first
    wint_t la = std::towlower(wint_t(ca)), lb = std::towlower(wint_t(cb));
    if (la != lb) return la < lb ? -1 : 1;
    // Both sides hold a pair here, so the low halves are skipped; read by themselves they would be
    // taken for lone surrogates.
    if (pa) ++i;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_entries(const rsrc_entry &a, const rsrc_entry &b) {
  if (a.is_name) return compare_names(a.name, b.name);
  // Widening to 64 bits before subtracting keeps the difference of two far-apart ids from
  // overflowing.
  int64_t d = int64_t(int32_t(a.id)) - int64_t(int32_t(b.id));
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Sorts the joined tree and folds equal entries together. `failed` stays set once a clash is
// found, but the sort goes on in the other lists, so a single run can report several clashes.
// `path` holds the ancestors of the list being sorted: empty at the type level, the type at the
// name level, type and name at the language level.
struct merger {
  zorv *zfile;
  bool failed = false;

  void failure(const std::string &text) {
    _zorv_error_handler("%pB: .rsrc merge failure: %s", zfile, text.c_str());
    // merge_output_resources looks for this error code after a false result, so it has to stay the
    // same in both places.
    zorv_set_error(zorv_error_file_truncated);
    failed = true;
  }

  static const char *type_name(uint32_t id) {
    switch (id) {
    case 1:
      return " (CURSOR)";
    case 2:
      return " (BITMAP)";
    case 3:
      return " (ICON)";
    case 4:
      return " (MENU)";
    case 5:
      return " (DIALOG)";
    case 6:
      return " (STRING)";
    case 7:
      return " (FONTDIR)";
    case 8:
      return " (FONT)";
    case 9:
      return " (ACCELERATOR)";
    case 10:
      return " (RCDATA)";
    case 11:
      return " (MESSAGETABLE)";
    case 12:
      return " (GROUP_CURSOR)";
    case 14:
      return " (GROUP_ICON)";
    case 16:
      return " (VERSION)";
    case 17:
      return " (DLGINCLUDE)";
    case 19:
      return " (PLUGPLAY)";
    case 20:
      return " (VXD)";
    case 21:
      return " (ANICURSOR)";
    case 22:
      return " (ANIICON)";
    case 23:
      return " (HTML)";
    case 24:
      return " (MANIFEST)";
    case 240:
      return " (DLGINIT)";
    case 241:
      return " (TOOLBAR)";
    default:
      return "";
    }
  }

  // Text for messages only. Names keep the low byte of each unit, and ids are printed in
  // hexadecimal, so type 24 reads "18 (MANIFEST)".
  static std::string entry_text(const rsrc_entry &e, bool is_type) {
    std::string s;
    if (e.is_name) {
      for (uint16_t u : e.name)
        s.push_back(char(u & 0xff));
      return s;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%x", e.id);
    s = buf;
    if (is_type) s += type_name(e.id);
    return s;
  }

  // "type: ... name: ... lang: ..." of a leaf reached through `path`.
  static std::string describe(const std::vector<const rsrc_entry *> &path, const rsrc_entry &lang) {
    if (path.size() < 2) return "";
    const rsrc_entry &type = *path[0], &name = *path[1];
    std::string s = "type: " + entry_text(type, true) + " name: " + entry_text(name, false);
    // A string table's id names a block of 16 strings, counted from 1. Block 7 covers (7 - 1) * 16
    // = 96 up to 7 * 16 - 1 = 111.
    if (!type.is_name && type.id == 6 && !name.is_name) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " (resource id range: %d - %d)", int((name.id - 1) * 16),
                    int(name.id * 16 - 1));
      s += buf;
    }
    return s + " lang: " + entry_text(lang, false);
  }

  // True for numeric name 1 directly under type 24, the one place where sort_list picks a winner
  // between two directories instead of joining them.
  static bool is_manifest_name(const std::vector<const rsrc_entry *> &path, const rsrc_entry &e) {
    return path.size() == 1 && !path[0]->is_name && path[0]->id == 24 && !e.is_name && e.id == 1;
  }
  // A manifest directory counts as the default when its sole entry is numeric language 0. It gives
  // way to one that isn't.
  static bool is_default_manifest_dir(const rsrc_entry &e) {
    return e.dir && e.dir->names.empty() && e.dir->ids.size() == 1 && e.dir->ids[0]->id == 0;
  }

  // Merges the string tables of two leaves into the first; false on a clash.
  bool merge_strings(const std::vector<const rsrc_entry *> &path, rsrc_leaf &a,
                     const rsrc_leaf &b) {
    // Cuts a block into its 16 slots, each a 16-bit count of UTF-16 units followed by the units.
    // Data that ends early gives empty slots, and a count that runs past the end is cut to what is
    // left, so `out` gets 16 items whatever the input.
    auto split = [](const rsrc_leaf &l, std::vector<std::vector<zorv_byte>> &out) {
      size_t at = 0;
      for (int i = 0; i < 16; ++i) {
        std::vector<zorv_byte> s;
        if (at + 2 <= l.data.size()) {
          size_t len = zorv_get_le16(l.data.data() + at);
          size_t bytes = std::min(2 * len, l.data.size() - at - 2);
          s.assign(l.data.begin() + long(at + 2), l.data.begin() + long(at + 2 + bytes));
          at += 2 + bytes;
        }
        out.push_back(std::move(s));
      }
    };
    std::vector<std::vector<zorv_byte>> sa, sb;
    split(a, sa);
    split(b, sb);
    for (int i = 0; i < 16; ++i) {
      // An empty slot takes the other side's string and identical strings collapse into one; two
      // different strings clash. The number reported comes from block and slot: block 7, slot 3 is
      // (7 - 1) * 16 + 3 = 99. `a` is still untouched when this returns false.
      if (sa[size_t(i)].empty()) {
        sa[size_t(i)] = sb[size_t(i)];
      } else if (!sb[size_t(i)].empty() && sa[size_t(i)] != sb[size_t(i)]) {
        if (path.size() >= 2 && !path[1]->is_name) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%d", int((path[1]->id - 1) * 16 + uint32_t(i)));
          failure(std::string("duplicate string resource: ") + buf);
        } else {
          zorv_set_error(zorv_error_file_truncated);
          failed = true;
        }
        return false;
      }
    }
    std::vector<zorv_byte> data;
    // Empty slots are written too, as a zero count, because a string's number follows from its
    // position in the block.
    for (const auto &s : sa) {
      data.push_back(zorv_byte((s.size() / 2) & 0xff));
      data.push_back(zorv_byte((s.size() / 2) >> 8));
      data.insert(data.end(), s.begin(), s.end());
    }
    a.data = std::move(data);
    a.size = uint32_t(a.data.size());
    return true;
  }

  void sort_dir(rsrc_dir &dir, std::vector<const rsrc_entry *> &path) {
    sort_list(dir.names, path);
    sort_list(dir.ids, path);
  }

  // Repeated bubble passes; equal entries are merged or dropped.
  void sort_list(std::vector<std::unique_ptr<rsrc_entry>> &list,
                 std::vector<const rsrc_entry *> &path) {
    bool swapped = true;
    // Adjacent entries are swapped only when strictly out of order, so equal ones stay in input
    // order and `a` comes from the earlier set. Passes repeat until one changes nothing, since
    // equal entries can be found only once they are neighbours.
    while (swapped && list.size() >= 2) {
      swapped = false;
      for (size_t i = 0; i + 1 < list.size();) {
        // These refer to the entries, not to the list slots, so they still name the same entries
        // after the pointers are swapped. `b` is gone once its slot is erased.
        rsrc_entry &a = *list[i], &b = *list[i + 1];
        int c = compare_entries(a, b);
        if (c > 0) {
          std::swap(list[i], list[i + 1]);
          swapped = true;
          ++i;
          continue;
        }
        if (c < 0) {
          ++i;
          continue;
        }
        // Equal entries.
        if (a.is_dir && b.is_dir) {
          if (is_manifest_name(path, a)) {
            bool da = is_default_manifest_dir(a), db = is_default_manifest_dir(b);
            if (!da && !db) {
              failure("multiple non-default manifests");
              return;
            }
            // Moves the non-default manifest into the slot that is kept, so the erase below drops
            // the default one. If both are defaults, the earlier stays.
            if (da && !db) std::swap(list[i], list[i + 1]);
            list.erase(list.begin() + long(i + 1));
            swapped = true;
            if (list.size() < 2) return;
            // `i` isn't advanced after an erase, so the kept entry is compared with its new
            // neighbour and a run of equal entries collapses in one pass.
            continue;
          }
          if (a.dir->characteristics != b.dir->characteristics) {
            failure("dirs with differing characteristics");
          } else if (a.dir->major != b.dir->major || a.dir->minor != b.dir->minor) {
            failure("differing directory versions");
          } else {
            // The children of `b` go behind those of `a`, which keeps input order for equal keys,
            // and the joined directory is then sorted one level down. This is the only way the
            // sort descends: a directory without an equal partner keeps its order from the input.
            for (auto &e : b.dir->names)
              a.dir->names.push_back(std::move(e));
            for (auto &e : b.dir->ids)
              a.dir->ids.push_back(std::move(e));
            path.push_back(&a);
            sort_dir(*a.dir, path);
            path.pop_back();
          }
          // `b` is dropped after a mismatch as well; `failed` already records the clash, and
          // erasing lets the pass continue.
          list.erase(list.begin() + long(i + 1));
          swapped = true;
          if (list.size() < 2) return;
          continue;
        }
        if (a.is_dir != b.is_dir) {
          failure("a directory matches a leaf");
          return;
        }
        // Two leaves.
        bool default_manifest = path.size() == 2 && !path[0]->is_name && path[0]->id == 24 &&
                                !path[1]->is_name && path[1]->id == 1 && !a.is_name && a.id == 0;
        if (default_manifest) {
          list.erase(list.begin() + long(i + 1));
          swapped = true;
          if (list.size() < 2) return;
          continue;
        }
        // String blocks of one language may come from several inputs with different slots in use,
        // so they are joined slot by slot where other duplicate leaves are an error.
        if (path.size() >= 1 && !path[0]->is_name && path[0]->id == 6) {
          if (!merge_strings(path, *a.leaf, *b.leaf)) return;
          list.erase(list.begin() + long(i + 1));
          swapped = true;
          if (list.size() < 2) return;
          continue;
        }
        if (path.size() < 2)
          failure("duplicate leaf");
        else
          failure("duplicate leaf: " + describe(path, a));
        return;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Writing the merged tree

struct layout {
  uint64_t tables = 0, leaves = 0, strings = 0, data = 0;
};

// Adds up the space that write_dir will use. The two must agree on sizes and rounding, since
// write_dir makes no bounds checks of its own.
void measure(const rsrc_dir &dir, layout &l) {
  l.tables += 16 + 8 * uint64_t(dir.names.size() + dir.ids.size());
  for (const auto *list : {&dir.names, &dir.ids})
    for (const auto &e : *list) {
      // The extra unit is the 16-bit length in front of the characters: a name of 3 units takes 8
      // bytes.
      if (e->is_name) l.strings += (e->name.size() + 1) * 2;
      if (e->is_dir) {
        if (e->dir) measure(*e->dir, l);
      } else if (e->leaf) {
        l.leaves += 16;
        // Each leaf's data starts on an 8-byte boundary. Leaves of 5 and 3 bytes measure 5, then 8
        // after rounding, then 11.
        l.data = (l.data + 7) & ~uint64_t(7);
        l.data += e->leaf->data.size();
      }
    }
}

// One cursor per region, all offsets from `out` and all moving forward only. `rva` is added just
// to the data addresses in leaf records, the one field written relative to the image.
struct writer_state {
  zorv_byte *out;
  uint64_t table_pos = 0, leaf_pos, string_pos, data_pos, rva;
};

// Writes a table and, depth first, everything beneath it. The caller must have placed the cursors
// at the region starts found by measure.
void write_dir(writer_state &w, const rsrc_dir &dir) {
  zorv_byte *t = w.out + w.table_pos;
  zorv_put_le32(dir.characteristics, t);
  // The time is written as zero whatever the inputs held.
  zorv_put_le32(0, t + 4);
  zorv_put_le16(dir.major, t + 8);
  zorv_put_le16(dir.minor, t + 10);
  zorv_put_le16(dir.names.size(), t + 12);
  zorv_put_le16(dir.ids.size(), t + 14);
  uint64_t entry = w.table_pos + 16;
  // The whole table is reserved before any child is written, so children land behind it. A root
  // with 3 rows takes 16 + 24 = 40 bytes, and its first subdirectory starts at 40, stored as
  // 0x80000028.
  w.table_pos = entry + 8 * uint64_t(dir.names.size() + dir.ids.size());
  for (const auto *list : {&dir.names, &dir.ids})
    for (const auto &e : *list) {
      zorv_byte *p = w.out + entry;
      entry += 8;
      if (e->is_name) {
        zorv_put_le32(0x80000000u | w.string_pos, p);
        zorv_put_le16(e->name.size(), w.out + w.string_pos);
        for (size_t k = 0; k < e->name.size(); ++k)
          zorv_put_le16(e->name[k], w.out + w.string_pos + 2 + 2 * k);
        w.string_pos += 2 + 2 * e->name.size();
      } else {
        zorv_put_le32(e->id, p);
      }
      if (e->is_dir) {
        // The link has to be stored before the recursive call, which moves `table_pos` past the
        // child.
        zorv_put_le32(0x80000000u | w.table_pos, p + 4);
        if (e->dir) write_dir(w, *e->dir);
      } else if (e->leaf) {
        zorv_put_le32(w.leaf_pos, p + 4);
        w.data_pos = (w.data_pos + 7) & ~uint64_t(7);
        zorv_byte *leaf = w.out + w.leaf_pos;
        zorv_put_le32(w.data_pos + w.rva, leaf);
        zorv_put_le32(e->leaf->data.size(), leaf + 4);
        zorv_put_le32(e->leaf->codepage, leaf + 8);
        zorv_put_le32(0, leaf + 12);
        if (!e->leaf->data.empty())
          std::memcpy(w.out + w.data_pos, e->leaf->data.data(), e->leaf->data.size());
        w.data_pos += e->leaf->data.size();
        w.leaf_pos += 16;
      }
    }
}

} // namespace

// Rebuilds `data`, which holds `nsets` trees back to back with the lengths in `set_sizes`, as a
// single tree of the same total size. `rva` is the image-relative address of `data`. With fewer
// than two sets there is nothing to do. After a false result from an early exit `data` is
// unchanged, but a clash found while sorting still leaves the rebuilt tree in it.
bool pei_merge_resources(zorv *zfile, zorv_byte *data, zorv_size_type size, uint64_t rva,
                         const zorv_size_type *set_sizes, unsigned nsets) {
  if (nsets < 2) return true;
  // Find each set's tree.
  std::vector<std::unique_ptr<rsrc_dir>> roots;
  uint64_t start = 0;
  for (unsigned k = 0; k < nsets; ++k) {
    if (start > size) {
      _zorv_error_handler("%pB: .rsrc merge failure: corrupt .rsrc section", zfile);
      zorv_set_error(zorv_error_file_truncated);
      return false;
    }
    // This view runs to the end of the section, not of the set, so a tree that spills into the
    // next set is told apart from one that is corrupt. The bias grows with `start` because leaf
    // addresses already reflect where the set was placed: `rva` 0x5000 and `start` 0x200 give
    // 0x5200.
    rsrc_view v{data + start, size - start, rva + start};
    uint64_t end = scan_dir(v, 0, 0);
    if (end > v.size) {
      _zorv_error_handler("%pB: .rsrc merge failure: corrupt .rsrc section", zfile);
      zorv_set_error(zorv_error_file_truncated);
      return false;
    }
    if (end > set_sizes[k]) {
      _zorv_error_handler("%pB: .rsrc merge failure: unexpected .rsrc size", zfile);
      zorv_set_error(zorv_error_file_truncated);
      return false;
    }
    rsrc_view bounded{data + start, std::min<uint64_t>(set_sizes[k], size - start), rva + start};
    auto root = load_dir(bounded, 0, 0);
    if (root == nullptr) {
      _zorv_error_handler("%pB: .rsrc merge failure: corrupt .rsrc section", zfile);
      zorv_set_error(zorv_error_file_truncated);
      return false;
    }
    roots.push_back(std::move(root));
    start += set_sizes[k];
  }

  rsrc_dir merged;
  // The root header is taken from the first set. There are at least two sets here, so `roots[0]`
  // exists.
  merged.characteristics = roots[0]->characteristics;
  merged.time = roots[0]->time;
  merged.major = roots[0]->major;
  merged.minor = roots[0]->minor;
  // Moving the entries leaves null pointers behind in `roots`, which must not be read again.
  for (auto &r : roots) {
    for (auto &e : r->names)
      merged.names.push_back(std::move(e));
    for (auto &e : r->ids)
      merged.ids.push_back(std::move(e));
  }
  merger m{zfile};
  std::vector<const rsrc_entry *> path;
  m.sort_dir(merged, path);

  // Measure first: a tree that does not fit leaves the contents unchanged.
  layout l;
  measure(merged, l);
  // Table and leaf regions are already multiples of 8, so rounding this one makes `data_start` a
  // multiple of 8 too. That is what lets measure round from zero and still match the padding
  // write_dir adds from `data_start`.
  l.strings = (l.strings + 7) & ~uint64_t(7);
  uint64_t data_start = l.tables + l.leaves + l.strings;
  if (data_start + l.data > size) {
    _zorv_error_handler("%pB: .rsrc merge failure: merged resources do not fit in %lu bytes", zfile,
                        (unsigned long)size);
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  // The tree is built in a separate zeroed buffer, so padding and the tail that merging frees up
  // come out as zeros when the full size is copied back.
  std::vector<zorv_byte> out(size, 0);
  writer_state w{out.data()};
  w.leaf_pos = l.tables;
  w.string_pos = l.tables + l.leaves;
  w.data_pos = data_start;
  w.rva = rva;
  write_dir(w, merged);
  std::memcpy(data, out.data(), size);
  return !m.failed;
}

// ---------------------------------------------------------------------------
// The postscript

void pei_sort_pdata(zorv_byte *data, zorv_size_type size) {
  // Records are 12 bytes, and a shorter remainder at the end stays where it is.
  size_t n = size / 12;
  std::vector<std::pair<uint32_t, size_t>> keys;
  for (size_t i = 0; i < n; ++i)
    keys.emplace_back(uint32_t(zorv_get_le32(data + 12 * i)), i);
  // The original index is the second half of the key, which gives std::sort a fixed order for
  // equal addresses. Begin addresses 0x3000, 0x1000, 0x3000 come out as records 1, 0, 2.
  std::sort(keys.begin(), keys.end());
  // Records are taken from a copy because writing them in place would overwrite ones still to be
  // moved.
  std::vector<zorv_byte> copy(data, data + n * 12);
  for (size_t i = 0; i < n; ++i)
    std::memcpy(data + 12 * i, copy.data() + 12 * keys[i].second, 12);
}

namespace {

// The address of a symbol present in the link, or false.
bool symbol_address(zorv_link_info *info, const char *name, uint64_t *addr, bool *exists) {
  zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, name, false, false, true);
  if (exists) *exists = h != nullptr;
  if (h == nullptr) return false;
  // Indirect and warning entries only refer to another entry, so the chain is followed to the one
  // that carries the definition.
  while (h->type == zorv_link_hash_indirect || h->type == zorv_link_hash_warning)
    h = h->u.i.link;
  if ((h->type != zorv_link_hash_defined && h->type != zorv_link_hash_defweak) ||
      h->u.def.section == nullptr || h->u.def.section->output_section == nullptr)
    return false;
  *addr = h->u.def.value + h->u.def.section->output_section->vma + h->u.def.section->output_offset;
  return true;
}

// A section that isn't absolute itself but was mapped to the absolute output section counts as
// dropped. The two special section kinds are exempt from that reading.
bool is_discarded(const asection *s) {
  return !zorv_is_abs_section(s) && s->output_section != nullptr &&
         zorv_is_abs_section(s->output_section) && s->sec_info_type != SEC_INFO_TYPE_MERGE &&
         s->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

void merge_output_resources(zorv *abfd, zorv_link_info *info) {
  asection *sec = zorv_get_section_by_name(abfd, ".rsrc");
  pe_tdata *pe = pe_data(abfd);
  if (sec == nullptr || pe == nullptr) return;
  zorv_size_type size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  if (size == 0) return;
  std::vector<zorv_byte> data(size);
  if (!zorv_get_section_contents(abfd, sec, data.data(), 0, size)) return;
  std::vector<zorv_size_type> sizes;
  // The sizes must be in the order in which the sections were laid out, since pei_merge_resources
  // finds each tree by adding them up. A dropped section is left out because its bytes aren't in
  // the output.
  for (zorv *in = info->input_zorvs; in != nullptr; in = in->link.next) {
    asection *r = zorv_get_section_by_name(in, ".rsrc");
    if (r == nullptr || is_discarded(r)) continue;
    if (r->size == 0) ZORV_ASSERT_FAIL();
    sizes.push_back(r->size);
  }
  if (sizes.size() < 2) return;
  // Leaf addresses are relative to the image base, so the section address has to be put in the
  // same terms.
  uint64_t rva = sec->vma - pe->pe_opthdr.image_base;
  if (pei_merge_resources(abfd, data.data(), size, rva, sizes.data(), unsigned(sizes.size())) ||
      zorv_get_error() == zorv_error_file_truncated) {
    zorv_set_section_contents(abfd, sec, data.data(), 0, size);
    sec->size = size;
    sec->rawsize = size;
  }
}

} // namespace

// Fills in the import, import address and TLS directory entries from linker symbols, then sorts
// .pdata and merges .rsrc. Both sections are read from `abfd` and written back, so their contents
// must be there before the call. A missing symbol makes the result false but doesn't stop the
// work, so one run reports all of them; failing to read or write .pdata returns at once.
bool pei_link_postscript(zorv *abfd, zorv_link_info *info) {
  pe_tdata *pe = pe_data(abfd);
  if (pe == nullptr || info->hash == nullptr) return false;
  pe_opthdr &opt = pe->pe_opthdr;
  uint64_t ib = opt.image_base;
  bool result = true;
  uint64_t a2, a4, a5, a6;
  if (zorv_link_hash_lookup(info->hash, ".idata$2", false, false, true) != nullptr) {
    // Relative to ImageBase like every other directory entry.
    if (symbol_address(info, ".idata$2", &a2, nullptr)) {
      opt.data_directory[1].virtual_address = a2 - ib;
    } else {
      _zorv_error_handler("%pB: unable to fill in DataDictionary[1] because .idata$2 is missing",
                          abfd);
      result = false;
    }
    if (symbol_address(info, ".idata$4", &a4, nullptr)) {
      // The size is the distance between two symbols. With an image base of 0x400000, `.idata$2`
      // at 0x406000 and `.idata$4` at 0x406028, the address is 0x6000 and the size 0x28.
      opt.data_directory[1].size = int64_t(a4 - ib - opt.data_directory[1].virtual_address);
    } else {
      _zorv_error_handler("%pB: unable to fill in DataDictionary[1] because .idata$4 is missing",
                          abfd);
      result = false;
    }
    if (symbol_address(info, ".idata$5", &a5, nullptr)) {
      opt.data_directory[12].virtual_address = a5 - ib;
    } else {
      _zorv_error_handler("%pB: unable to fill in DataDictionary[12] because .idata$5 is missing",
                          abfd);
      result = false;
    }
    if (symbol_address(info, ".idata$6", &a6, nullptr)) {
      opt.data_directory[12].size = int64_t(a6 - ib - opt.data_directory[12].virtual_address);
    } else {
      _zorv_error_handler("%pB: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE (12)] "
                          "because .idata$6 is missing",
                          abfd);
      result = false;
    }
  } else {
    uint64_t start, end;
    if (symbol_address(info, "__IAT_start__", &start, nullptr)) {
      if (symbol_address(info, "__IAT_end__", &end, nullptr)) {
        opt.data_directory[12].size = int64_t(end - start);
        // An empty table gets size zero and leaves the address as it was.
        if (end != start) opt.data_directory[12].virtual_address = start - ib;
      } else {
        _zorv_error_handler("%pB: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE(12)] "
                            "because .idata$6 is missing",
                            abfd);
        result = false;
      }
    }
  }
  // Targets that put an underscore before C names have one more in the symbol.
  const char *tls = abfd->target->symbol_leading_char == '_' ? "__tls_used" : "_tls_used";
  uint64_t tls_addr;
  bool tls_exists = false;
  bool tls_present = symbol_address(info, tls, &tls_addr, &tls_exists);
  // If the link doesn't know the symbol, the program has no TLS directory and the entry is left
  // alone. A symbol that is known but undefined is an error.
  if (tls_exists) {
    opt.data_directory[9].size = 40;
    if (tls_present) {
      opt.data_directory[9].virtual_address = tls_addr - ib;
    } else {
      _zorv_error_handler("%pB: unable to fill in DataDictionary[9] because __tls_used is missing",
                          abfd);
      result = false;
    }
  }

  // The exception table sorted by begin address; equal keys keep their order.
  asection *pdata = zorv_get_section_by_name(abfd, ".pdata");
  if (pdata != nullptr) {
    zorv_size_type size = pdata->rawsize != 0 ? pdata->rawsize : pdata->size;
    std::vector<zorv_byte> bytes(size);
    if (size != 0 && !zorv_get_section_contents(abfd, pdata, bytes.data(), 0, size)) return false;
    pei_sort_pdata(bytes.data(), size);
    // Only whole records are written back: of 40 bytes, the first 36. With less than one record
    // there is nothing to write.
    if (size / 12 != 0 && !zorv_set_section_contents(abfd, pdata, bytes.data(), 0, size / 12 * 12))
      return false;
  }

  // This returns nothing, so a resource clash shows up in the messages and the error code but not
  // in `result`.
  merge_output_resources(abfd, info);
  return result;
}
