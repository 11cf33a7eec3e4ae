// Merging of stabs debugging sections in a link.
//
// Every input's .stab entries get their strings from one link-wide string
// table, which the first linked .stabstr's stand-in section carries; header
// blocks (N_BINCL..N_EINCL) that repeat a version already seen collapse into
// one N_EXCL entry; entries describing code of removed sections can be dropped
// later. Writing compacts each .stab and renumbers its string offsets, and
// offsets into the input .stab sections are translated for relocations.
#include "objfile/core/zorv.h"
#include "objfile/elf/elf-target.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-relocate.h"
#include "objfile/elflink/elflink.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An entry is 12 bytes: a 4-byte string index at 0, a type byte at 4, a 2-byte description at 6
// and a 4-byte value at 8.
constexpr zorv_size_type stab_size = 12;
constexpr unsigned strdx_off = 0, type_off = 4, desc_off = 6, value_off = 8;

// Codes of the type byte that merging and discarding act on. N_BINCL opens a header block, N_EINCL
// closes it, and N_EXCL stands in for a block whose text was already emitted elsewhere.
constexpr unsigned N_FUN = 0x24, N_STSYM = 0x26, N_LCSYM = 0x28, N_BINCL = 0x82, N_EINCL = 0xa2,
                   N_EXCL = 0xc2;

// A removed entry's string index.
constexpr zorv_size_type removed = ~zorv_size_type(0);

// One distinct body of a header. Two bodies are the same version only when sum, length and bytes
// all agree; the sum and length come first so that most mismatches never reach the byte
// comparison.
struct stab_include_version {
  stab_include_version *next;
  uint64_t sum_chars;
  zorv_size_type num_chars;
  char *text;
};

// Keyed by the header's name, with one list node per differing body. `root` must stay the first
// member, because the table hands out pointers to it that are cast to this type.
struct stab_include_entry {
  zorv_hash_entry root;
  stab_include_version *versions;
};

// A change to be made to an N_BINCL entry when the section is written. It is recorded for kept
// blocks too, since both forms get the character sum as their value, which lets a reader pair an
// N_EXCL with its N_BINCL.
struct stab_excl_entry {
  stab_excl_entry *next;
  zorv_size_type offset; // of the N_BINCL entry in its section
  uint64_t value;        // the character sum
  unsigned type;         // N_BINCL (kept) or N_EXCL
};

// What merging learned about one input .stab, handed between the functions below as an opaque
// pointer. Both arrays are indexed by the entry's position in the input, not in the compacted
// output. `string_indexes` holds an index into the merged strings or `removed`; `cumulative_skips`
// holds the bytes removed before each entry.
struct stab_input_section_info {
  stab_excl_entry *excludes;
  zorv_size_type *cumulative_skips; // null until something is removed
  zorv_size_type *string_indexes;   // one per entry
};

zorv_hash_entry *_zorv_stab_includes_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                             const char *string) {
  if (entry == nullptr) {
    entry = static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(stab_include_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, string);
  if (entry != nullptr) reinterpret_cast<stab_include_entry *>(entry)->versions = nullptr;
  return entry;
}

// Yields null when the link's hash table is not an ELF one, which callers take to mean that there
// is no stabs state to work on.
stab_link_info *link_stab_info(zorv_link_info *info) {
  if (info == nullptr || info->hash == nullptr || !is_elf_hash_table(info->hash)) return nullptr;
  return &elf_hash_table(info)->stab_info;
}

// Counts input entries: once merging has shrunk `size`, only `rawsize` still tells how many there
// were.
zorv_size_type entry_count(const asection *stabsec) {
  zorv_size_type raw = stabsec->rawsize != 0 ? stabsec->rawsize : stabsec->size;
  return raw / stab_size;
}

// The section's contents with one NUL past the end, so that any string that
// starts inside ends inside.
bool read_terminated(zorv *zfile, asection *sec, std::vector<zorv_byte> &buf) {
  zorv_size_type size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  zorv_byte *contents = nullptr;
  if (!zorv_malloc_and_get_section(zfile, sec, &contents)) {
    free(contents);
    return false;
  }
  // The buffer is one byte longer than the section, and entry_string subtracts that byte again
  // when it checks bounds.
  buf.assign(contents, contents + size);
  buf.push_back(0);
  free(contents);
  return true;
}

// Always returns false, so that a caller can report the entry at `offset` and fail in one
// statement.
bool bad_string_index(zorv *zfile, asection *stabsec, zorv_size_type offset) {
  _zorv_error_handler("%pB(%pA+%#lx): stabs entry has invalid string index", zfile, stabsec,
                      (unsigned long)offset);
  zorv_set_error(zorv_error_bad_value);
  return false;
}

// Rebuilds the table from the `removed` marks alone, so it can run again after more entries go.
// With entries 1 and 2 of four removed, the values are 0, 0, 12 and 24.
void record_skips(stab_input_section_info *secinfo, zorv_size_type count) {
  zorv_size_type skips = 0;
  for (zorv_size_type i = 0; i < count; ++i) {
    secinfo->cumulative_skips[i] = skips;
    if (secinfo->string_indexes[i] == removed) skips += stab_size;
  }
}

// The string of entry `sym` in a unit starting at `unit_start`, or null when
// it lies outside .stabstr.
const char *entry_string(zorv *zfile, const zorv_byte *sym, zorv_size_type unit_start,
                         const std::vector<zorv_byte> &strbuf) {
  zorv_size_type strx = zorv_get_32(zfile, sym + strdx_off);
  zorv_size_type at;
  // The sum is checked for wrapping first, as a huge index could otherwise land back inside the
  // buffer. An index equal to the section's size is refused too, although the added NUL is there.
  if (__builtin_add_overflow(unit_start, strx, &at) || at >= strbuf.size() - 1) return nullptr;
  return reinterpret_cast<const char *>(strbuf.data() + at);
}

} // namespace

// Returns true without touching `*psecinfo` when the pair cannot be merged; the section is then
// written unchanged. `*pstring_offset` carries the start of the next unit's strings from one call
// to the next, for .stab sections that share a .stabstr.
bool _zorv_link_section_stabs(zorv *file, zorv_link_info *info, asection *stabsec,
                              asection *stabstrsec, void **psecinfo,
                              zorv_size_type *pstring_offset) {
  // A size that is not a multiple of 12 cannot be split into entries, and relocated strings cannot
  // be merged by their present bytes.
  if (stabsec->size == 0 || stabstrsec->size == 0 || (stabsec->flags & SEC_HAS_CONTENTS) == 0 ||
      (stabstrsec->flags & SEC_HAS_CONTENTS) == 0 || stabsec->size % stab_size != 0 ||
      (stabstrsec->flags & SEC_RELOC) != 0)
    return true;
  if ((stabsec->output_section != nullptr && zorv_is_abs_section(stabsec->output_section)) ||
      (stabstrsec->output_section != nullptr && zorv_is_abs_section(stabstrsec->output_section)))
    return true;
  stab_link_info *sinfo = link_stab_info(info);
  if (sinfo == nullptr) return true;

  bool first = false;
  // The first mergeable section of the link sets up the shared state: the header table, the string
  // table and the section that stands for the merged strings.
  if (sinfo->stabstr == nullptr) {
    first = true;
    // `strings` is set only with `includes` ready, so that it alone tells
    // whether both need freeing.
    if (!zorv_hash_table_init(&sinfo->includes, _zorv_stab_includes_newfunc,
                              sizeof(stab_include_entry)))
      return false;
    zorv_strtab_hash *strings = _zorv_stringtab_init();
    if (strings == nullptr) {
      zorv_hash_table_free(&sinfo->includes);
      return false;
    }
    sinfo->strings = strings;
    if (_zorv_stringtab_add(sinfo->strings, "", true, true) < 0) return false;
    sinfo->stabstr = zorv_make_section_anyway_with_flags(
        file, ".stabstr", SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING | SEC_LINKER_CREATED);
    if (sinfo->stabstr == nullptr) return false;
  }

  // The index arrays below are sized from the header's size: nothing is
  // allocated for a section the file cannot hold.
  if (_zorv_section_size_implausible(stabsec->owner, stabsec) ||
      _zorv_section_size_implausible(stabstrsec->owner, stabstrsec))
    return false;
  zorv_size_type count = stabsec->size / stab_size;
  auto *secinfo =
      static_cast<stab_input_section_info *>(zorv_zalloc(file, sizeof(stab_input_section_info)));
  if (secinfo == nullptr) return false;
  zorv_size_type words;
  // `words` is the byte length of an array with one element per entry; it is used again for
  // `cumulative_skips` below.
  if (__builtin_mul_overflow(count, zorv_size_type(sizeof(zorv_size_type)), &words)) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  // The zero fill matters: the loop below reads an element before setting it, to see whether an
  // earlier header block has removed that entry.
  secinfo->string_indexes = static_cast<zorv_size_type *>(zorv_zalloc(file, words));
  if (secinfo->string_indexes == nullptr) return false;
  *psecinfo = secinfo;

  // Keeps the input size before `size` shrinks. Entry counts, later reads and offset translation
  // all depend on it.
  stabsec->rawsize = stabsec->size;
  std::vector<zorv_byte> stabbuf, strbuf;
  if (!read_terminated(file, stabsec, stabbuf) || !read_terminated(file, stabstrsec, strbuf))
    return false;

  zorv_size_type unit_start = 0;
  zorv_size_type next_unit = *pstring_offset;
  zorv_size_type skip = 0;
  // The whole link keeps a single unit header, the first one in its first merged section. Every
  // later header, in this section or another, is dropped.
  bool header_kept = !first;
  for (zorv_size_type i = 0; i < count; ++i) {
    const zorv_byte *sym = stabbuf.data() + i * stab_size;
    zorv_size_type *pstridx = &secinfo->string_indexes[i];
    if (*pstridx == removed) continue; // removed with an earlier header block

    unsigned type = sym[type_off];
    if (type == 0) {
      // A unit's strings start where the previous unit's ended.
      unit_start = next_unit;
      // A unit header's value is the length of its strings. Starting from 0, headers with 100 and
      // 40 put the units' strings at 0 and 100, and the next unit's at 140. This must be added
      // even when the header itself is dropped.
      next_unit += zorv_get_32(file, sym + value_off);
      if (header_kept) {
        *pstridx = removed;
        ++skip;
        continue;
      }
      header_kept = true;
    }

    const char *string = entry_string(file, sym, unit_start, strbuf);
    if (string == nullptr) return bad_string_index(file, stabsec, i * stab_size);
    // Equal strings share one index, whichever input they come from.
    int64_t index = _zorv_stringtab_add(sinfo->strings, string, true, true);
    if (index < 0) return false;
    *pstridx = zorv_size_type(index);

    if (type != N_BINCL) continue;

    // The characters of the block's own entries identify this version of
    // the header; file numbers after '(' differ between units and are left
    // out.
    std::string text;
    uint64_t sum = 0;
    unsigned nest = 0;
    // Walks to the N_EINCL that matches this N_BINCL. `nest` counts open inner blocks, whose
    // entries are left out because those blocks are matched on their own. A new unit header ends
    // an unclosed block.
    for (zorv_size_type j = i + 1; j < count; ++j) {
      const zorv_byte *incl = stabbuf.data() + j * stab_size;
      unsigned incl_type = incl[type_off];
      if (incl_type == 0) break;
      if (incl_type == N_EXCL) continue;
      if (incl_type == N_EINCL) {
        if (nest == 0) break;
        --nest;
      } else if (incl_type == N_BINCL) {
        ++nest;
      } else if (nest == 0) {
        const char *str = entry_string(file, incl, unit_start, strbuf);
        if (str == nullptr) return bad_string_index(file, stabsec, j * stab_size);
        for (; *str != '\0'; ++str) {
          if (text.size() == text.capacity()) text.reserve(text.size() + 32 * 1024);
          text.push_back(*str);
          // The cast to signed char gives the same sum on hosts where plain char is unsigned: byte
          // 0xE9 adds -23 everywhere.
          sum += uint64_t(int64_t(static_cast<signed char>(*str)));
          // "(1,2)" and "(7,2)" both add "(,2)" to the text, so the same header matches across
          // units that number their files differently.
          if (*str == '(') {
            while (str[1] >= '0' && str[1] <= '9')
              ++str;
          }
        }
      }
    }

    auto *incl_entry = reinterpret_cast<stab_include_entry *>(
        zorv_hash_lookup(&sinfo->includes, string, true, true));
    if (incl_entry == nullptr) return false;
    stab_include_version *version = incl_entry->versions;
    for (; version != nullptr; version = version->next)
      if (version->sum_chars == sum && version->num_chars == text.size() &&
          memcmp(version->text, text.data(), text.size()) == 0)
        break;

    auto *excl = static_cast<stab_excl_entry *>(zorv_alloc(file, sizeof(stab_excl_entry)));
    if (excl == nullptr) return false;
    // An offset in the input section, so it is valid only until the entries are compacted.
    excl->offset = i * stab_size;
    excl->value = sum;
    excl->type = version != nullptr ? N_EXCL : N_BINCL;
    excl->next = secinfo->excludes;
    secinfo->excludes = excl;

    if (version == nullptr) {
      // Keeps the narrowing to unsigned and the added 1 in the allocation below from wrapping.
      if (text.size() > UINT32_MAX / 2) {
        zorv_set_error(zorv_error_no_memory);
        return false;
      }
      auto *nv = static_cast<stab_include_version *>(
          zorv_hash_allocate(&sinfo->includes, sizeof(stab_include_version)));
      char *copy =
          static_cast<char *>(zorv_hash_allocate(&sinfo->includes, unsigned(text.size()) + 1));
      if (nv == nullptr || copy == nullptr) return false;
      memcpy(copy, text.data(), text.size());
      copy[text.size()] = '\0';
      nv->sum_chars = sum;
      nv->num_chars = text.size();
      nv->text = copy;
      nv->next = incl_entry->versions;
      incl_entry->versions = nv;
      // A new version keeps all its entries; only a repeat goes on to the removal below.
      continue;
    }

    // A version seen before: the block's own entries go, nested blocks and
    // exclusions inside it stay. The unit ends the block at the latest.
    nest = 0;
    // The same walk as above, now marking entries. A repeated block of N_BINCL, two entries and
    // N_EINCL loses three entries, 36 bytes; its N_BINCL stays and is written as N_EXCL. The outer
    // loop passes over the marked entries when it reaches them.
    for (zorv_size_type j = i + 1; j < count; ++j) {
      unsigned incl_type = stabbuf[j * stab_size + type_off];
      if (incl_type == 0) break;
      if (incl_type == N_EINCL) {
        if (nest == 0) {
          secinfo->string_indexes[j] = removed;
          ++skip;
          break;
        }
        --nest;
      } else if (incl_type == N_BINCL) {
        ++nest;
      } else if (incl_type == N_EXCL) {
        continue;
      } else if (nest == 0) {
        secinfo->string_indexes[j] = removed;
        ++skip;
      }
    }
  }
  *pstring_offset = next_unit;

  // `skip` counts entries, not bytes. A section left empty is excluded from the output.
  stabsec->size = (count - skip) * stab_size;
  if (stabsec->size == 0) stabsec->flags |= SEC_EXCLUDE | SEC_KEEP;
  stabstrsec->flags |= SEC_EXCLUDE | SEC_KEEP;
  sinfo->stabstr->size = _zorv_stringtab_size(sinfo->strings);

  // Without removals the array stays null, which tells the offset translation that nothing moved.
  if (skip != 0) {
    secinfo->cumulative_skips = static_cast<zorv_size_type *>(zorv_alloc(file, words));
    if (secinfo->cumulative_skips == nullptr) return false;
    record_skips(secinfo, count);
  }
  return true;
}

// Needs the record made by merging and returns true only when it removed entries. `deleted_p`
// decides whether what an entry's value refers to is gone.
bool _zorv_discard_section_stabs(zorv *file, asection *stabsec, void *psecinfo,
                                 elf_deleted_test deleted_p, void *cookie) {
  zorv_size_type raw = stabsec->rawsize != 0 ? stabsec->rawsize : stabsec->size;
  if (raw == 0 || (stabsec->flags & SEC_HAS_CONTENTS) == 0 || raw % stab_size != 0 ||
      psecinfo == nullptr)
    return false;
  if (stabsec->output_section != nullptr && zorv_is_abs_section(stabsec->output_section))
    return false;
  auto *secinfo = static_cast<stab_input_section_info *>(psecinfo);

  std::vector<zorv_byte> stabbuf;
  if (!read_terminated(file, stabsec, stabbuf)) return false;
  zorv_size_type count = raw / stab_size;

  // A named N_FUN opens a function and one with string index 0 closes it. While `deleting`,
  // everything up to and including the closing entry goes; in a kept function everything stays.
  // Outside functions, only static variables are tested, one by one.
  enum { outside_function, kept_function, deleting } state = outside_function;
  zorv_size_type skip = 0;
  for (zorv_size_type i = 0; i < count; ++i) {
    zorv_size_type *pstridx = &secinfo->string_indexes[i];
    if (*pstridx == removed) continue;
    const zorv_byte *sym = stabbuf.data() + i * stab_size;
    unsigned type = sym[type_off];
    // The offset of the value field in the input section, before any compaction: 44 for entry 3.
    zorv_vma value_at = i * stab_size + value_off;
    bool remove = false;
    // The index is read from the input bytes, not from `string_indexes`, which holds merged
    // indexes. A closing entry survives only if its function was kept.
    if (type == N_FUN && zorv_get_32(file, sym + strdx_off) == 0) {
      // The end of a function.
      remove = state != kept_function;
      state = outside_function;
    } else if (type == N_FUN) {
      if (deleted_p(value_at, cookie)) {
        remove = true;
        state = deleting;
      } else {
        state = kept_function;
      }
    } else if (state == deleting) {
      remove = true;
    } else if (state == outside_function && (type == N_STSYM || type == N_LCSYM)) {
      remove = deleted_p(value_at, cookie);
    }
    if (remove) {
      *pstridx = removed;
      ++skip;
    }
  }
  if (skip == 0) return false;

  // Subtracts from the current size, which merging may already have reduced.
  stabsec->size -= skip * stab_size;
  if (stabsec->size == 0) stabsec->flags |= SEC_EXCLUDE | SEC_KEEP;
  if (secinfo->cumulative_skips == nullptr) {
    secinfo->cumulative_skips =
        static_cast<zorv_size_type *>(zorv_alloc(file, count * sizeof(zorv_size_type)));
    if (secinfo->cumulative_skips == nullptr) return false;
  }
  // The sums must cover the entries removed by merging as well as the new ones, so they are worked
  // out afresh.
  record_skips(secinfo, count);
  return true;
}

// `contents` holds the whole input section and is compacted in place, so its bytes are changed on
// return. A section without a merge record is written as it stands.
bool _zorv_write_section_stabs(zorv *output, zorv_link_info *info, asection *stabsec,
                               void **psecinfo, zorv_byte *contents) {
  if ((stabsec->flags & SEC_EXCLUDE) != 0 || stabsec->output_section == nullptr) return true;
  auto *secinfo = static_cast<stab_input_section_info *>(*psecinfo);
  unsigned int opb = zorv_octets_per_byte(output, stabsec);
  if (secinfo == nullptr)
    return zorv_set_section_contents(output, stabsec->output_section, contents,
                                     file_ptr(stabsec->output_offset * opb), stabsec->size);

  zorv *input = stabsec->owner;
  // These changes use input offsets and must be made before the loop below moves any entry.
  for (stab_excl_entry *e = secinfo->excludes; e != nullptr; e = e->next) {
    zorv_put_32(input, e->value, contents + e->offset + value_off);
    contents[e->offset + type_off] = zorv_byte(e->type);
  }

  stab_link_info *sinfo = link_stab_info(info);
  zorv_size_type count = entry_count(stabsec);
  zorv_byte *to = contents;
  for (zorv_size_type i = 0; i < count; ++i) {
    zorv_size_type index = secinfo->string_indexes[i];
    if (index == removed) continue;
    const zorv_byte *from = contents + i * stab_size;
    // `to` never passes `from`, so moving entries forward in order overwrites nothing still to be
    // read.
    if (to != from) memmove(to, from, stab_size);
    zorv_put_32(input, index, to + strdx_off);
    if (to[type_off] == 0) {
      // The one unit header left describes the whole merged section.
      ZORV_ASSERT(to == contents);
      // The header's value becomes the length of all merged strings, so every input must have been
      // merged before the first section is written.
      if (sinfo != nullptr && sinfo->strings != nullptr)
        zorv_put_32(input, _zorv_stringtab_size(sinfo->strings), to + value_off);
      // The description holds the number of entries after the header: an output section of 1200
      // bytes gives 99.
      zorv_put_16(input, stabsec->output_section->size / stab_size - 1, to + desc_off);
    }
    to += stab_size;
  }
  // The entries kept must add up to the size that merging and discarding computed.
  ZORV_ASSERT(zorv_size_type(to - contents) == stabsec->size);

  return zorv_set_section_contents(output, stabsec->output_section, contents,
                                   file_ptr(stabsec->output_offset * opb), stabsec->size);
}

// Call this after every .stab section is written: it frees the string table, whose size the unit
// header needs. A second call finds no table and returns true without writing.
bool _zorv_write_stab_strings(zorv *output, zorv_link_info *info) {
  stab_link_info *sinfo = link_stab_info(info);
  if (sinfo == nullptr || sinfo->stabstr == nullptr || sinfo->strings == nullptr) return true;
  asection *stabstr = sinfo->stabstr;
  if (stabstr->output_section == nullptr || zorv_is_abs_section(stabstr->output_section) ||
      (stabstr->flags & SEC_EXCLUDE) != 0)
    return true;

  unsigned int opb = zorv_octets_per_byte(output, stabstr->output_section);
  // Refuses to write strings that would run past the end of their output section.
  if (stabstr->output_offset * opb + stabstr->size > stabstr->output_section->size * opb) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  if (zorv_seek(output, stabstr->output_section->filepos + file_ptr(stabstr->output_offset * opb),
                SEEK_SET) != 0)
    return false;
  if (!_zorv_stringtab_emit(output, sinfo->strings)) return false;

  _zorv_stab_link_info_free(sinfo);
  return true;
}

// `strings` doubles as the sign that both tables exist, so clearing it makes a repeated call do
// nothing.
void _zorv_stab_link_info_free(stab_link_info *sinfo) {
  if (sinfo->strings == nullptr) return;
  _zorv_stringtab_free(sinfo->strings);
  sinfo->strings = nullptr;
  zorv_hash_table_free(&sinfo->includes);
}

// Maps an offset in the input .stab to its place after compaction, or to -1 when its entry was
// removed. With entries 1 and 2 gone, offset 44 in entry 3 becomes 44 - 24 = 20.
zorv_vma _zorv_stab_section_offset(asection *stabsec, void *psecinfo, zorv_vma offset) {
  auto *secinfo = static_cast<stab_input_section_info *>(psecinfo);
  if (secinfo == nullptr) return offset;
  // Offsets at or past the end keep their distance from it: with 120 bytes cut to 84, offset 120
  // becomes 84. This also keeps the index below inside the arrays.
  if (offset >= stabsec->rawsize) return offset - stabsec->rawsize + stabsec->size;
  if (secinfo->cumulative_skips == nullptr) return offset;
  zorv_size_type i = offset / stab_size;
  if (secinfo->string_indexes[i] == removed) return zorv_vma(-1);
  return offset - secinfo->cumulative_skips[i];
}
