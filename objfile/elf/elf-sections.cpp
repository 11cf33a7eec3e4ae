// Sections from ELF section headers, and the ELF type and flags a new
// section gets from its name.
//
// Most section headers of an input become library sections. Some describe
// the file itself instead: the symbol table and its string table, the
// section-name table, the extended section indices of the symbols, the
// version tables; these become part of the file's ELF data. A relocation
// section is not a section of its own either: it is attached to the section
// it relocates. Because headers refer to each other (sh_link, sh_info), one
// header may have to be handled before another; a mark per index catches a
// file whose references go round in a circle.
//
// A section made by the library (not read from a file) gets its ELF type
// and flags from a table of special names (".bss" is SHT_NOBITS, ".text" is
// code, ...).
#include "objfile/elf/elf.h"

#include "objfile/core/compress.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Special section names

constexpr int32_t length_of(const char *s) {
  // The standard strlen is not constexpr in the language, so the tables below, which are constant
  // expressions, count their prefixes with this loop.
  int32_t n = 0;
  while (s[n] != '\0')
    ++n;
  return n;
}

// The suffix code says what may follow the prefix. With 0 the name must end there; with -2 it may
// end or go on with a dot, so ".bss" takes ".bss.x" but not ".bssx"; with -1 it may go on in other
// ways too. A positive code is a count of characters that must close the name, and such a row is
// written out by hand because its prefix length is not the length of its string.
constexpr elf_section_name_rule rule(const char *prefix, int32_t suffix, uint32_t type,
                                     uint64_t flags) {
  return {prefix, length_of(prefix), suffix, type, flags};
}
// The null prefix is what stops the matcher, which is given no row count; a table without this row
// would be read past its end.
constexpr elf_section_name_rule end_of_table = {nullptr, 0, 0, 0, 0};

constexpr uint64_t W = SHF_WRITE;
constexpr uint64_t A = SHF_ALLOC;
constexpr uint64_t X = SHF_EXECINSTR;
constexpr uint64_t T = SHF_TLS;
constexpr uint64_t E = SHF_EXCLUDE;

constexpr elf_section_name_rule special_sections_b[] = {
    rule(".bss", -2, SHT_NOBITS, W | A),
    end_of_table,
};

constexpr elf_section_name_rule special_sections_c[] = {
    rule(".comment", 0, SHT_PROGBITS, 0),
    rule(".ctf", 0, SHT_PROGBITS, 0),
    end_of_table,
};

// ".data1" needs a row of its own because the -2 of ".data" wants a dot or the end after the
// prefix. The ".debug" rows are exact, so a name such as ".debug_str" matches none of them.
constexpr elf_section_name_rule special_sections_d[] = {
    rule(".data", -2, SHT_PROGBITS, W | A),
    rule(".data1", 0, SHT_PROGBITS, W | A),
    rule(".debug", 0, SHT_PROGBITS, 0),
    rule(".debug_line", 0, SHT_PROGBITS, 0),
    rule(".debug_info", 0, SHT_PROGBITS, 0),
    rule(".debug_abbrev", 0, SHT_PROGBITS, 0),
    rule(".debug_aranges", 0, SHT_PROGBITS, 0),
    rule(".dynamic", 0, SHT_DYNAMIC, A),
    rule(".dynstr", 0, SHT_STRTAB, A),
    rule(".dynsym", 0, SHT_DYNSYM, A),
    end_of_table,
};

constexpr elf_section_name_rule special_sections_f[] = {
    rule(".fini", 0, SHT_PROGBITS, A | X),
    rule(".fini_array", -2, SHT_FINI_ARRAY, W | A),
    end_of_table,
};

// The exact ".gnu.version" row may stand before ".gnu.version_d" and ".gnu.version_r": for those
// names the character after its prefix is "_", the row is passed over, and the search reaches
// their own rows.
constexpr elf_section_name_rule special_sections_g[] = {
    rule(".gnu.linkonce.b", -2, SHT_NOBITS, W | A),
    rule(".gnu.linkonce.n", -2, SHT_NOBITS, W | A),
    rule(".gnu.linkonce.p", -2, SHT_PROGBITS, W | A),
    rule(".gnu.lto_", -1, SHT_PROGBITS, E),
    rule(".got", 0, SHT_PROGBITS, W | A),
    rule(".gnu_object_only", 0, SHT_GNU_OBJECT_ONLY, E),
    rule(".gnu.version", 0, SHT_GNU_versym, 0),
    rule(".gnu.version_d", 0, SHT_GNU_verdef, 0),
    rule(".gnu.version_r", 0, SHT_GNU_verneed, 0),
    rule(".gnu.liblist", 0, SHT_GNU_LIBLIST, A),
    rule(".gnu.conflict", 0, SHT_RELA, A),
    rule(".gnu.hash", 0, SHT_GNU_HASH, A),
    end_of_table,
};

constexpr elf_section_name_rule special_sections_h[] = {
    rule(".hash", 0, SHT_HASH, A),
    end_of_table,
};

constexpr elf_section_name_rule special_sections_i[] = {
    rule(".init", 0, SHT_PROGBITS, A | X),
    rule(".init_array", -2, SHT_INIT_ARRAY, W | A),
    rule(".interp", 0, SHT_PROGBITS, 0),
    end_of_table,
};

constexpr elf_section_name_rule special_sections_l[] = {
    rule(".line", 0, SHT_PROGBITS, 0),
    end_of_table,
};

// The matcher takes the first row that fits, so ".note.GNU-stack" has to stand before ".note": the
// -1 row would otherwise claim it and make it SHT_NOTE instead of SHT_PROGBITS.
constexpr elf_section_name_rule special_sections_n[] = {
    rule(".noinit", -2, SHT_NOBITS, W | A),
    rule(".note.GNU-stack", 0, SHT_PROGBITS, 0),
    rule(".note", -1, SHT_NOTE, 0),
    end_of_table,
};

// ".persistent.bss" has to come before ".persistent", whose -2 accepts a following dot and would
// give the section SHT_PROGBITS instead of SHT_NOBITS.
constexpr elf_section_name_rule special_sections_p[] = {
    rule(".persistent.bss", 0, SHT_NOBITS, W | A),
    rule(".persistent", -2, SHT_PROGBITS, W | A),
    rule(".preinit_array", -2, SHT_PREINIT_ARRAY, W | A),
    rule(".plt", 0, SHT_PROGBITS, A | X),
    end_of_table,
};

// ".rel" with -1 is last because it is a prefix of ".relr.dyn", ".rela" and ".relro_padding".
// Placed earlier, it would take all three for SHT_REL whenever the section does not use RELA. A
// new name that begins with ".rel" belongs above it.
constexpr elf_section_name_rule special_sections_r[] = {
    rule(".rodata", -2, SHT_PROGBITS, A),
    rule(".rodata1", 0, SHT_PROGBITS, A),
    rule(".relr.dyn", 0, SHT_RELR, A),
    rule(".rela", -1, SHT_RELA, 0),
    rule(".relro_padding", 0, SHT_NOBITS, W | A),
    rule(".rel", -1, SHT_REL, 0),
    end_of_table,
};

// In the ".stabstr" row the string holds both parts: the first 5 characters are the prefix and the
// 3 after them the required ending. ".stab.indexstr" matches, while ".stabs" is too short for both
// parts.
constexpr elf_section_name_rule special_sections_s[] = {
    rule(".shstrtab", 0, SHT_STRTAB, 0),
    rule(".strtab", 0, SHT_STRTAB, 0),
    rule(".symtab", 0, SHT_SYMTAB, 0),
    // ".stab" + anything + "str".
    {".stabstr", 5, 3, SHT_STRTAB, 0},
    end_of_table,
};

constexpr elf_section_name_rule special_sections_t[] = {
    rule(".text", -2, SHT_PROGBITS, A | X),
    rule(".tbss", -2, SHT_NOBITS, W | A | T),
    rule(".tdata", -2, SHT_PROGBITS, W | A | T),
    end_of_table,
};

constexpr elf_section_name_rule special_sections_z[] = {
    rule(".zdebug_line", 0, SHT_PROGBITS, 0),
    rule(".zdebug_info", 0, SHT_PROGBITS, 0),
    rule(".zdebug_abbrev", 0, SHT_PROGBITS, 0),
    rule(".zdebug_aranges", 0, SHT_PROGBITS, 0),
    end_of_table,
};

} // namespace

// The index is the second character of the name minus 'b', so 'b' is entry 0 and 'z' entry 24. A
// null entry means that no generic rule starts with that letter. The order and the count of 25 are
// tied to the range check in the lookup below.
const elf_section_name_rule *const elf_special_sections_by_letter[25] = {
    special_sections_b, // 'b'
    special_sections_c, // 'c'
    special_sections_d, // 'd'
    nullptr,            // 'e'
    special_sections_f, // 'f'
    special_sections_g, // 'g'
    special_sections_h, // 'h'
    special_sections_i, // 'i'
    nullptr,            // 'j'
    nullptr,            // 'k'
    special_sections_l, // 'l'
    nullptr,            // 'm'
    special_sections_n, // 'n'
    nullptr,            // 'o'
    special_sections_p, // 'p'
    nullptr,            // 'q'
    special_sections_r, // 'r'
    special_sections_s, // 's'
    special_sections_t, // 't'
    nullptr,            // 'u'
    nullptr,            // 'v'
    nullptr,            // 'w'
    nullptr,            // 'x'
    nullptr,            // 'y'
    special_sections_z, // 'z'
};

// Returns the first row that fits the name, or null, so a more specific row must precede a broader
// one. For ".text.hot" and the row ".text", 3 characters match in the loop and "xt" by strncmp;
// the next character is a dot, which -2 accepts. `rela` matters just for SHT_REL rows with suffix
// -1.
const elf_section_name_rule *_zorv_elf_match_section_name_rule(const char *name,
                                                               const elf_section_name_rule *table,
                                                               unsigned int rela) {
  for (const elf_section_name_rule *row = table; row->prefix != nullptr; ++row) {
    int32_t len = row->prefix_length;
    // Most rows part from the name within its first three characters: those
    // are told apart here, the rest of the prefix by strncmp.
    int32_t k = 0;
    // A name shorter than three characters is not overrun: its terminating zero differs from every
    // prefix character, which ends the loop.
    while (k < len && k < 3 && name[k] == row->prefix[k])
      ++k;
    // Stopping short of both limits means a character differed. Reaching `len` first means a short
    // prefix matched whole, and the strncmp below then compares zero characters and succeeds.
    if (k < len && k < 3) continue;
    if (strncmp(name + k, row->prefix + k, size_t(len - k)) != 0) continue;
    int32_t suffix = row->suffix_length;
    if (suffix <= 0) {
      // The whole prefix has matched by now, so the name has at least `len` characters and this
      // reads at most its terminating zero.
      char next = name[len];
      if (next == '\0') return row;
      if (suffix == 0) continue;
      if (next == '.') return row;
      // -1 takes any continuation, except that a RELA section does not take
      // a REL row's ".relx"-like names.
      if (suffix == -1 && !(rela && row->sh_type == SHT_REL)) return row;
      continue;
    }
    size_t name_len = strlen(name);
    // The length test keeps the ending from overlapping the prefix, and keeps the pointer in the
    // strcmp from starting ahead of the name. For ".stabstr" itself, 8 >= 5 + 3 just holds.
    if (name_len >= size_t(len) + size_t(suffix) &&
        strcmp(name + name_len - size_t(suffix), row->prefix + len) == 0)
      return row;
  }
  return nullptr;
}

// The back end's own table is asked first, so its rules override the generic ones for the same
// name; a name it does not match still falls through to the table for its letter. Null means no
// rule, and the caller then leaves type and flags as they are.
const elf_section_name_rule *_zorv_elf_special_section_lookup(zorv *zfile, asection *sec) {
  const char *name = sec->name;
  if (name == nullptr) return nullptr;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->special_sections != nullptr)
    if (const elf_section_name_rule *r =
            _zorv_elf_match_section_name_rule(name, bed->special_sections, sec->use_rela))
      return r;
  // Keeps the table index within 0 to 24. A name of just "." is turned away here too, since its
  // second character is the terminating zero, which is below 'b'.
  if (name[0] != '.' || name[1] < 'b' || name[1] > 'z') return nullptr;
  const elf_section_name_rule *table = elf_special_sections_by_letter[name[1] - 'b'];
  if (table == nullptr) return nullptr;
  return _zorv_elf_match_section_name_rule(name, table, sec->use_rela);
}

uint32_t zorv_elf_get_default_section_type(flagword flags) {
  // A section that takes memory, or is common, but has nothing to load and no contents needs no
  // bytes in the file; everything else counts as SHT_PROGBITS.
  if ((flags & (SEC_ALLOC | SEC_IS_COMMON)) != 0 && (flags & (SEC_LOAD | SEC_HAS_CONTENTS)) == 0)
    return SHT_NOBITS;
  return SHT_PROGBITS;
}

// Gives a new section its ELF data, then runs the generic hook. ELF data that is already attached
// is kept, so a caller may attach its own beforehand; otherwise a zeroed block is allocated, in
// which type 0 and index 0 stand for not yet set. False means that the allocation or the generic
// hook failed.
bool _zorv_elf_new_section_hook(zorv *zfile, asection *sec) {
  auto *data = elf_section_data_of(sec);
  if (data == nullptr) {
    data = static_cast<elf_section_data *>(zorv_zalloc(zfile, sizeof(elf_section_data)));
    if (data == nullptr) return false;
    sec->format_data = data;
  }
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  // This has to come before the name lookup, which passes `use_rela` to the matcher to decide
  // whether a ".rel" row may take a longer name.
  sec->use_rela = bed->default_use_rela_p;

  // The type and flags of a section made by the library; a section read from
  // a file gets its header's values afterwards.
  if (bed->special_section_lookup != nullptr)
    if (const elf_section_name_rule *r = bed->special_section_lookup(zfile, sec)) {
      data->this_hdr.sh_type = r->sh_type;
      data->this_hdr.sh_flags = r->sh_flags;
    }
  return _zorv_generic_new_section_hook(zfile, sec);
}

// ---------------------------------------------------------------------------
// Offsets across relaxation's cuts

namespace {

// The shift in force at `offset`: that of the last entry at or below it.
zorv_size_type shift_at(const elf_relax_shift *shifts, uint32_t count, zorv_vma offset) {
  const elf_relax_shift *end = shifts + count;
  // upper_bound finds the first entry beyond `offset`, so the one before it is in force. The
  // entries must therefore be sorted by `at`. With entries (4, 2) and (10, 6), offset 3 gives 0,
  // offset 9 gives 2 and offset 10 gives 6.
  const elf_relax_shift *next = std::upper_bound(
      shifts, end, offset, [](zorv_vma v, const elf_relax_shift &s) { return v < s.at; });
  return next == shifts ? 0 : next[-1].delta;
}

} // namespace

// Turns an offset in the section as it is now into the offset the same byte had when the section
// was read. A section without recorded cuts has no table, and its offsets come back unchanged.
zorv_vma _zorv_elf_offset_as_read(const asection *sec, zorv_vma offset) {
  const elf_section_data *data = elf_section_data_of(sec);
  if (data == nullptr || data->relax_shift_count == 0) return offset;
  return offset + shift_at(data->relax_shifts, data->relax_shift_count, offset);
}

// Folds one more round of cuts into the section's shift table. The pieces must be sorted by offset
// and must not overlap, and their offsets count in the section as it stood just before this round,
// not as it was read. When false is returned the old table is still whole, because nothing is
// stored until the new one is complete and has room.
bool _zorv_elf_record_section_cuts(zorv *zfile, asection *sec, const elf_section_cut *pieces,
                                   size_t count) {
  elf_section_data *data = elf_section_data_of(sec);
  if (data == nullptr || count == 0) return true;
  // With `before[i]` the bytes of the pieces ahead of piece i, and `now[i]`
  // where the byte after piece i lies once they are gone: an offset r after
  // the cuts was r + before[n] before them, n being the number of pieces
  // with now[] <= r; and that offset lies a further old shift on in the
  // section as read. The shifts change only at the now[] and where the old
  // shifts' offsets went.
  std::vector<zorv_size_type> before(count + 1, 0);
  // For pieces of 2 bytes at 4 and 4 bytes at 10, `before` becomes 0, 2, 6 and `now` becomes 4, 8.
  // Offset 7 after the cuts has one entry of `now` at or below it, so it was 7 + 2 = 9; offset 8
  // has two, so it was 8 + 6 = 14.
  std::vector<zorv_vma> now(count);
  for (size_t i = 0; i < count; i++) {
    now[i] = pieces[i].offset - before[i];
    before[i + 1] = before[i] + pieces[i].count;
  }
  // Where an offset before the cuts lies after them; a byte that was cut
  // goes where the piece was.
  auto moved = [&](zorv_vma v) {
    // Finds the last piece that starts at or before `v`. With the pieces above, 15 lies past the
    // second piece and moves to 15 - 2 - 4 = 9, while 11 lies inside it and moves to 11 - 2 - 1 =
    // 8, where that piece was. The min is what stops a cut byte at that place.
    const elf_section_cut *after = std::upper_bound(
        pieces, pieces + count, v, [](zorv_vma x, const elf_section_cut &p) { return x < p.offset; });
    size_t i = size_t(after - pieces);
    if (i == 0) return v;
    const elf_section_cut &p = pieces[i - 1];
    return v - before[i - 1] - std::min<zorv_vma>(v - p.offset, p.count);
  };

  std::vector<zorv_vma> points(now);
  for (uint32_t k = 0; k < data->relax_shift_count; k++)
    points.push_back(moved(data->relax_shifts[k].at));
  // Several old shifts can fall inside one piece and so land on the same point. Sorting and
  // removing repeats leaves one entry per offset, in the ascending order that shift_at's binary
  // search relies on.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  std::vector<elf_relax_shift> merged;
  merged.reserve(points.size());
  for (zorv_vma r : points) {
    size_t n = size_t(std::upper_bound(now.begin(), now.end(), r) - now.begin());
    // The old table is keyed by offsets before this round, so `r` has to be taken back by the
    // bytes just cut before looking there. With the pieces above and an old entry (8, 3), the
    // points are 4, 6 and 8; they look up 6, 8 and 14, and the merged table is (4, 2), (6, 5), (8,
    // 9).
    zorv_vma earlier = r + before[n];
    zorv_size_type delta =
        before[n] + shift_at(data->relax_shifts, data->relax_shift_count, earlier);
    // An entry is stored just where the shift changes. Ahead of the first entry shift_at already
    // answers 0, so a leading zero shift is left out as well.
    if (merged.empty() ? delta != 0 : delta != merged.back().delta) merged.push_back({r, delta});
  }

  if (merged.size() > data->relax_shift_room) {
    // At least doubling the room keeps repeated rounds from allocating each time. The limit keeps
    // both the room and its size in bytes within 32 bits.
    size_t room = std::max(merged.size(), 2 * size_t(data->relax_shift_room));
    if (room > UINT32_MAX / sizeof(elf_relax_shift)) return false;
    auto *grown = static_cast<elf_relax_shift *>(zorv_alloc(zfile, room * sizeof(elf_relax_shift)));
    if (grown == nullptr) return false;
    // Nothing has to be copied from the old array: `merged` already contains what it said,
    // combined with the new cuts.
    data->relax_shifts = grown;
    data->relax_shift_room = uint32_t(room);
  }
  std::copy(merged.begin(), merged.end(), data->relax_shifts);
  data->relax_shift_count = uint32_t(merged.size());
  return true;
}

// ---------------------------------------------------------------------------
// Index mapping

asection *zorv_elf_index_to_section(zorv *zfile, unsigned int index) {
  elf_object_data *tdata = elf_tdata(zfile);
  // Answers null for an index out of range and before the headers are there. A valid index can
  // also give null, since a header kept in the file's ELF data, such as the section-name table,
  // may have no library section.
  if (tdata == nullptr || tdata->section_headers == nullptr || index >= tdata->num_sections)
    return nullptr;
  Elf_Internal_Shdr *hdr = tdata->section_headers[index];
  return hdr != nullptr ? hdr->owner_section : nullptr;
}

unsigned int _zorv_elf_section_to_index(zorv *zfile, asection *sec) {
  // Index 0 is the reserved null header, so a recorded 0 means the section has no index of its own
  // yet, and the special sections are tried next.
  if (elf_section_data *data = elf_section_data_of(sec); data != nullptr && data->this_idx != 0)
    return data->this_idx;
  unsigned int index;
  if (zorv_is_abs_section(sec))
    index = SHN_ABS;
  else if ((sec->flags & SEC_IS_COMMON) != 0)
    index = SHN_COMMON;
  else if (zorv_is_und_section(sec))
    index = SHN_UNDEF;
  else
    index = SHN_NOT_REPRESENTABLE;

  const elf_backend_data *bed = get_elf_backend_data(zfile);
  // The back end is shown the generic answer and may replace it, even when there is one. It is
  // asked before the error is set, so a section that it alone can represent raises no error.
  if (bed->section_index_hook != nullptr) {
    unsigned int answer = index;
    if (bed->section_index_hook(zfile, sec, &answer)) return answer;
  }
  if (index == SHN_NOT_REPRESENTABLE) zorv_set_error(zorv_error_nonrepresentable_section);
  return index;
}

// ---------------------------------------------------------------------------
// One section from one header

namespace {

bool starts_with(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Whether the section lies in the segment, by the rule used for load
// addresses.
bool section_in_segment(const Elf_Internal_Shdr *hdr, const Elf_Internal_Phdr *phdr) {
  // A thread-local section can lie in a PT_LOAD or PT_TLS segment and in no other kind; any other
  // section can lie in neither PT_TLS nor PT_PHDR.
  bool tls = (hdr->sh_flags & SHF_TLS) != 0;
  if (tls ? phdr->p_type != PT_LOAD && phdr->p_type != PT_TLS
          : phdr->p_type == PT_TLS || phdr->p_type == PT_PHDR)
    return false;
  if (hdr->sh_type != SHT_NOBITS) {
    // File space is compared just for sections that have bytes in the file. Each bound is checked
    // by subtraction after an order test, because adding offset and size from a damaged file could
    // wrap. For a segment with offset 0x1000 and file size 0x200, a section at 0x1180 is 0x180
    // into it, so 0x80 bytes fit and 0x81 do not.
    uint64_t offset = uint64_t(hdr->sh_offset);
    if (offset < phdr->p_offset) return false;
    uint64_t into = offset - phdr->p_offset;
    if (into > phdr->p_filesz || hdr->sh_size > phdr->p_filesz - into) return false;
  }
  if ((hdr->sh_flags & SHF_ALLOC) != 0) {
    uint64_t size = tls && hdr->sh_type == SHT_NOBITS && phdr->p_type != PT_TLS ? 0 : hdr->sh_size;
    // The same test on addresses, for allocated sections. An empty section lying exactly at the
    // segment's end still counts as inside.
    if (hdr->sh_addr < phdr->p_vaddr) return false;
    uint64_t into = hdr->sh_addr - phdr->p_vaddr;
    if (into > phdr->p_memsz || size > phdr->p_memsz - into) return false;
  }
  return true;
}

// Whether the segment's memory image holds all of the section.
bool segment_memory_holds(const Elf_Internal_Phdr *phdr, const Elf_Internal_Shdr *hdr) {
  if (hdr->sh_addr < phdr->p_vaddr) return false;
  uint64_t into = hdr->sh_addr - phdr->p_vaddr;
  return into <= phdr->p_memsz && hdr->sh_size <= phdr->p_memsz - into;
}

// Gives an allocated section of a file with program headers the load
// address its segment says. False when there is nothing to go by: the load
// address stays the address and nothing more is done for the section.
bool set_load_address(zorv *zfile, asection *sec, const Elf_Internal_Shdr *hdr,
                      unsigned int octets) {
  elf_object_data *tdata = elf_tdata(zfile);
  const Elf_Internal_Phdr *phdrs = tdata->program_headers;
  uint32_t count = tdata->elf_header.e_phnum;

  // Without physical addresses in several loaded segments there is nothing
  // to go by.
  bool any_paddr = false;
  unsigned loads = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (phdrs[i].p_paddr != 0) any_paddr = true;
    if (phdrs[i].p_type == PT_LOAD && phdrs[i].p_memsz != 0) ++loads;
  }
  // Physical addresses that are all zero are ambiguous once there are several loaded segments,
  // since all would start at 0. With one loaded segment, or none, zero is taken at its word.
  if (!any_paddr && loads > 1) return false;

  for (uint32_t i = 0; i < count; ++i) {
    const Elf_Internal_Phdr *phdr = &phdrs[i];
    // A thread-local section takes its load address from PT_TLS and not from the PT_LOAD that may
    // cover it as well. PT_TLS passes here for other sections too, but section_in_segment turns
    // those away.
    bool candidate =
        (phdr->p_type == PT_LOAD && (hdr->sh_flags & SHF_TLS) == 0) || phdr->p_type == PT_TLS;
    if (!candidate || !section_in_segment(hdr, phdr)) continue;
    // A section with bytes in the file is placed by its distance into the segment's file image:
    // physical address 0x8000, segment offset 0x1000 and section offset 0x1200 give 0x8200. One
    // without contents takes no file space, so its distance in memory is used instead. Both
    // results are in octets until divided.
    if ((sec->flags & SEC_LOAD) != 0)
      sec->lma = (phdr->p_paddr + uint64_t(hdr->sh_offset) - phdr->p_offset) / octets;
    else
      sec->lma = (phdr->p_paddr + hdr->sh_addr - phdr->p_vaddr) / octets;
    // Without this break a later segment that also matches would overwrite the load address.
    if (segment_memory_holds(phdr, hdr)) break;
  }
  return true;
}

} // namespace

// Makes the library section for one header, working out its flags, addresses, alignment, notes and
// compression in that order. `index` is recorded as the section's own ELF index, which
// _zorv_elf_section_to_index later answers with.
bool _zorv_elf_make_section_from_shdr(zorv *zfile, Elf_Internal_Shdr *hdr, const char *name,
                                      unsigned int index) {
  // Headers are reached both directly and through references from others, so a second request for
  // the same one must succeed without making a second section.
  if (hdr->owner_section != nullptr) return true;

  asection *sec = zorv_make_section_anyway(zfile, name);
  if (sec == nullptr) return false;
  // Set before the header is copied, so that the section's own copy names its owner too. From here
  // on zorv_elf_index_to_section finds the section.
  hdr->owner_section = sec;
  elf_section_data *data = elf_section_data_of(sec);
  data->this_hdr = *hdr;
  data->this_idx = index;
  sec->filepos = hdr->sh_offset;

  flagword flags = SEC_NO_FLAGS;
  // Two cases: ".bss" (SHT_NOBITS, write and alloc) ends with SEC_ALLOC alone. ".text"
  // (SHT_PROGBITS, alloc and exec) ends with contents, alloc, load, read-only and code. SEC_DATA
  // goes just to loaded sections that are not code.
  if (hdr->sh_type != SHT_NOBITS) flags |= SEC_HAS_CONTENTS;
  if (hdr->sh_type == SHT_GROUP) flags |= SEC_GROUP;
  if ((hdr->sh_flags & SHF_ALLOC) != 0) {
    flags |= SEC_ALLOC;
    if (hdr->sh_type != SHT_NOBITS) flags |= SEC_LOAD;
  }
  if ((hdr->sh_flags & SHF_WRITE) == 0) flags |= SEC_READONLY;
  if ((hdr->sh_flags & SHF_EXECINSTR) != 0)
    flags |= SEC_CODE;
  else if ((flags & SEC_LOAD) != 0)
    flags |= SEC_DATA;
  if ((hdr->sh_flags & SHF_MERGE) != 0) {
    flags |= SEC_MERGE;
    sec->entsize = uint32_t(hdr->sh_entsize);
  }
  if ((hdr->sh_flags & SHF_STRINGS) != 0) {
    flags |= SEC_STRINGS;
    sec->entsize = uint32_t(hdr->sh_entsize);
  }
  if ((hdr->sh_flags & SHF_TLS) != 0) flags |= SEC_THREAD_LOCAL;
  if ((hdr->sh_flags & SHF_EXCLUDE) != 0) flags |= SEC_EXCLUDE;

  elf_object_data *tdata = elf_tdata(zfile);
  // These two flag bits lie in the range ELF leaves to the operating system, so they are believed
  // for certain OS ABI values alone. The second is also accepted from a file that names no OS ABI.
  unsigned char osabi = tdata->elf_header.e_ident[EI_OSABI];
  if ((osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) && (hdr->sh_flags & SHF_GNU_RETAIN) != 0)
    tdata->gnu_osabi_features |= elf_gnu_osabi_retain;
  if ((osabi == ELFOSABI_NONE || osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) &&
      (hdr->sh_flags & SHF_GNU_MBIND) != 0)
    tdata->gnu_osabi_features |= elf_gnu_osabi_mbind;

  // Debugging information by name.
  bool one_octet_per_byte = false;
  // Names are consulted for unallocated sections alone. SEC_DEBUGGING and SEC_ELF_OCTETS together
  // are what the compression step at the end requires, so ".line", ".stab" and ".gdb_index", which
  // get the first alone, are never expanded or compressed there.
  if ((flags & SEC_ALLOC) == 0 && name[0] == '.') {
    if (starts_with(name, ".debug") || starts_with(name, ".gnu.debuglto_.debug_") ||
        starts_with(name, ".gnu.linkonce.wi.") || starts_with(name, ".zdebug")) {
      flags |= SEC_DEBUGGING | SEC_ELF_OCTETS;
    } else if (starts_with(name, ".gnu.build.attributes") || starts_with(name, ".note.gnu")) {
      flags |= SEC_ELF_OCTETS;
      one_octet_per_byte = true;
    } else if (starts_with(name, ".line") || starts_with(name, ".stab") ||
               strcmp(name, ".gdb_index") == 0) {
      flags |= SEC_DEBUGGING;
    }
  }

  // Stored early so that the octet query is made on a section that already carries its flags; the
  // complete set is stored again further down, after the link-once flags are added.
  sec->flags = flags;
  unsigned int octets = one_octet_per_byte ? 1 : zorv_octets_per_byte(zfile, sec);
  // The header counts octets while the library counts bytes of the target: at 2 octets per byte,
  // address 0x200 becomes 0x100. The fallback to 1 avoids a division by zero.
  if (octets == 0) octets = 1;
  sec->vma = hdr->sh_addr / octets;
  // Provisional: set_load_address replaces it when the file's program headers say where the
  // section is loaded.
  sec->lma = sec->vma;
  if (!zorv_set_section_size(sec, hdr->sh_size)) return false;
  unsigned int power = 0;
  // The power is the position of the lowest set bit: alignment 16 gives 4, and a value that is not
  // a power of two, such as 24, gives 3. Zero is kept apart because the builtin is undefined for
  // it; it means no constraint, thus power 0.
  if (hdr->sh_addralign != 0) power = unsigned(__builtin_ctzll(hdr->sh_addralign));
  if (power > 62) return false;
  sec->alignment_power = power;

  // A section that belongs to a group is not marked link-once as well; the group decides then
  // whether duplicates are dropped.
  if (starts_with(name, ".gnu.linkonce") && data->next_in_group == nullptr &&
      data->sec_group == nullptr)
    flags |= SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD;

  if (!zorv_set_section_flags(sec, flags)) return false;
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->section_flags_hook != nullptr && !bed->section_flags_hook(hdr)) return false;

  if (hdr->sh_type == SHT_NOTE && hdr->sh_size != 0) {
    zorv_byte *contents = nullptr;
    // The contents are held just while the notes are parsed and are released below. Failing to get
    // them fails the section, unlike failing to parse them.
    if (!_zorv_elf_mmap_section_contents(zfile, sec, &contents)) return false;
    // A note that cannot be parsed leaves the file usable.
    if (contents != nullptr)
      zorv_elf_parse_notes(zfile, reinterpret_cast<char *>(contents), size_t(hdr->sh_size),
                           hdr->sh_offset, size_t(hdr->sh_addralign));
    _zorv_elf_munmap_section_contents(sec, contents);
  }

  if ((sec->flags & SEC_ALLOC) != 0 && tdata->program_headers != nullptr &&
      !set_load_address(zfile, sec, hdr, octets))
    return true;

  // Compressed debugging sections: expanded when read, or compressed, as the
  // file asks.
  constexpr flagword debug_contents = SEC_DEBUGGING | SEC_HAS_CONTENTS | SEC_ELF_OCTETS;
  // All three flags are required. SEC_DEBUGGING was given above to unallocated sections alone, so
  // the early return for allocated ones just before this does not bypass work meant for them.
  if ((sec->flags & debug_contents) == debug_contents) {
    int header_size = 0;
    zorv_size_type uncompressed = 0;
    unsigned int align_power = 0;
    unsigned int ch_type = 0;
    bool compressed = zorv_read_compression_header(zfile, sec, &header_size, &uncompressed,
                                                   &align_power, &ch_type);
    if ((zfile->flags & FILE_DECOMPRESS) != 0 && compressed) {
      if (!zorv_init_section_decompress_status(zfile, sec)) {
        _zorv_error_handler("%pB: unable to decompress section %s", zfile, name);
        return false;
      }
      if (zfile->link_input && name[1] == 'z') {
        // ".zdebug_info" is read as ".debug_info".
        size_t len = strlen(name);
        // The new name is one character shorter, so `len` bytes hold it with its terminating zero.
        // For ".zdebug_info" `len` is 12: the dot, then 11 bytes copied from after the "z", the
        // last of them the zero.
        auto *new_name = static_cast<char *>(zorv_alloc(zfile, len));
        if (new_name == nullptr) return false;
        new_name[0] = '.';
        memcpy(new_name + 1, name + 2, len - 1);
        zorv_rename_section(sec, new_name);
      }
    } else if ((zfile->flags & FILE_COMPRESS) != 0 && sec->size != 0 && header_size >= 0 &&
               uncompressed != 0) {
      // `wanted` is compared with the type found in the compression header: 0 unless
      // FILE_COMPRESS_GABI is set, then 1 (zlib), or 2 (zstd) if that is asked for as well. A
      // section already compressed as wanted is left alone; one of type 1 in a file that asks for
      // 2 is compressed anew.
      unsigned int wanted = 0;
      if ((zfile->flags & FILE_COMPRESS_GABI) != 0)
        wanted = (zfile->flags & FILE_COMPRESS_ZSTD) != 0 ? 2 : 1;
      if ((!compressed || ch_type != wanted) && !zorv_init_section_compress_status(zfile, sec)) {
        _zorv_error_handler("%pB: unable to compress section %s", zfile, name);
        return false;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// What a header describes

namespace {

// Keeps a header in one of the file's own copies; the table entry points
// there from now on.
void keep_header(elf_object_data *tdata, unsigned int index, Elf_Internal_Shdr *copy) {
  *copy = *tdata->section_headers[index];
  // A pointer to the header taken before this call still points to the old one. What is set later,
  // such as `owner_section`, goes to the copy, so code that needs it must fetch the header from
  // the table again.
  tdata->section_headers[index] = copy;
}

// Fetches the header from the table at the time of the call, so after keep_header the section
// becomes the owner of the file's copy and not of the replaced header.
bool make_section(zorv *zfile, unsigned int index, const char *name) {
  return _zorv_elf_make_section_from_shdr(zfile, elf_tdata(zfile)->section_headers[index], name,
                                          index);
}

// The index of sh_link references, made the first time a reader needs it.
// Types and links of headers do not change in ways that matter to its
// users, which still check each header they are led to.
elf_header_links *header_links(zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->header_links != nullptr) return tdata->header_links;
  uint32_t count = tdata->num_sections;
  auto *links = static_cast<elf_header_links *>(zorv_zalloc(zfile, sizeof(elf_header_links)));
  auto *first = static_cast<uint32_t *>(zorv_zalloc(zfile, uint64_t(count) * sizeof(uint32_t)));
  auto *next = static_cast<uint32_t *>(zorv_zalloc(zfile, uint64_t(count) * sizeof(uint32_t)));
  if (links == nullptr || first == nullptr || next == nullptr) return nullptr;
  // Going downwards and putting each header at the front leaves every chain in ascending order. If
  // headers 3 and 7 both link to 5, then first[5] is 3, next[3] is 7 and next[7] is 0. Index 0 is
  // never entered, so 0 can end a chain. For the same reason `first_dynsym` ends as the lowest
  // such index.
  for (uint32_t j = count - 1; j >= 1; --j) {
    const Elf_Internal_Shdr *hdr = tdata->section_headers[j];
    if (hdr->sh_link < count) {
      next[j] = first[hdr->sh_link];
      first[hdr->sh_link] = j;
    }
    if (hdr->sh_type == SHT_DYNSYM) links->first_dynsym = j;
  }
  links->first = first;
  links->next = next;
  // Stored once the arrays are complete, so after a failed allocation the next caller starts again
  // instead of finding half an index.
  tdata->header_links = links;
  return links;
}

enum class symtab_kind { normal, dynamic };

// SHT_SYMTAB and SHT_DYNSYM.
bool symbol_table_from_header(zorv *zfile, unsigned int index, const char *name, symtab_kind kind) {
  elf_object_data *tdata = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  Elf_Internal_Shdr *hdr = tdata->section_headers[index];
  // A reference to the field for the chosen kind, which is also where the table is recorded below.
  // 0 means that no table of this kind has been accepted yet.
  uint32_t &known = kind == symtab_kind::normal ? tdata->symtab_section : tdata->dynsymtab_section;

  if (known == index) return true;
  if (hdr->sh_entsize != bed->s->sizeof_sym) return false;
  // sh_info is the number of local symbols, which come first in the table, so they must fit in it:
  // with 24-byte symbols an sh_info of 5 needs at least 120 bytes. The product is taken in 64 bits
  // so that it cannot wrap. An empty table passes but is not recorded as the file's symbol table.
  if (uint64_t(hdr->sh_info) * hdr->sh_entsize > hdr->sh_size) {
    if (hdr->sh_size != 0) return false;
    // An empty table has no locals either.
    hdr->sh_info = 0;
    return true;
  }
  if (known != 0) {
    _zorv_error_handler(kind == symtab_kind::normal
                            ? "%pB: warning: multiple symbol tables detected - ignoring the table "
                              "in section %u"
                            : "%pB: warning: multiple dynamic symbol tables detected - ignoring "
                              "the table in section %u",
                        zfile, index);
    return true;
  }

  // Recorded before anything else is read, because callers compare this field after the call:
  // string_table_from_header to see whose strings it holds, relocations_from_header to see whether
  // its link is the symbol table.
  known = index;
  zfile->flags |= FILE_HAS_SYMS;
  if (kind == symtab_kind::dynamic) {
    // The header has to be moved first, so that make_section sets the owner in `dynsymtab_hdr` and
    // not in the replaced header.
    keep_header(tdata, index, &tdata->dynsymtab_hdr);
    return make_section(zfile, index, name);
  }

  keep_header(tdata, index, &tdata->symtab_hdr);
  // The static symbol table is normally file data alone. It becomes a section as well when it is
  // allocated in a dynamic file, since it is then part of the memory image.
  if ((tdata->symtab_hdr.sh_flags & SHF_ALLOC) != 0 && (zfile->flags & FILE_DYNAMIC) != 0 &&
      !make_section(zfile, index, name))
    return false;

  // Its extended section indices.
  for (elf_shndx_list_entry *entry = tdata->symtab_shndx_list; entry != nullptr;
       entry = entry->next)
    if (entry->hdr.sh_link == index) return true;
  auto is_its_index_table = [&](unsigned int i) {
    const Elf_Internal_Shdr *h = tdata->section_headers[i];
    return h->sh_type == SHT_SYMTAB_SHNDX && h->sh_link == index;
  };
  // The index table refers to the symbol table and not the other way round, so it has to be
  // searched for: first among the later headers, then among the earlier ones. An entry already in
  // the list ends the matter above.
  for (unsigned int i = index + 1; i < tdata->num_sections; ++i)
    if (is_its_index_table(i)) return zorv_elf_section_from_header(zfile, i);
  for (unsigned int i = 1; i < index; ++i)
    if (is_its_index_table(i)) return zorv_elf_section_from_header(zfile, i);
  return true;
}

bool string_table_from_header(zorv *zfile, unsigned int index, const char *name) {
  elf_object_data *tdata = elf_tdata(zfile);
  Elf_Internal_Shdr *hdr = tdata->section_headers[index];
  if (hdr->owner_section != nullptr) return true;

  // The section-name table is kept as file data with no library section.
  if (index == tdata->elf_header.e_shstrndx) {
    keep_header(tdata, index, &tdata->shstrtab_hdr);
    return true;
  }
  // The strings of the static symbol table become file data alone, while those of the dynamic one
  // below also become a section.
  auto strtab_of_symtab = [&] {
    keep_header(tdata, index, &tdata->strtab_hdr);
    return true;
  };
  auto strtab_of_dynsym = [&] {
    keep_header(tdata, index, &tdata->dynstrtab_hdr);
    return make_section(zfile, index, name);
  };
  if (tdata->symtab_section != 0 && tdata->symtab_hdr.sh_link == index) return strtab_of_symtab();
  if (tdata->dynsymtab_section != 0 && tdata->dynsymtab_hdr.sh_link == index)
    return strtab_of_dynsym();

  // Perhaps a symbol table not seen yet names it.
  if (tdata->symtab_section == 0 || tdata->dynsymtab_section == 0) {
    elf_header_links *links = header_links(zfile);
    if (links == nullptr) return false;
    for (uint32_t i = links->first[index]; i != 0; i = links->next[i]) {
      // The links index can be out of date, because dynamic_from_header may have repaired a link
      // since it was built. The header itself decides.
      if (tdata->section_headers[i]->sh_link != index) continue;
      // A string table that names itself as its link would ask for its own header again, so it is
      // refused before the recursion.
      if (i == index) return false;
      if (!zorv_elf_section_from_header(zfile, i)) return false;
      if (tdata->symtab_section == i) return strtab_of_symtab();
      if (tdata->dynsymtab_section == i) return strtab_of_dynsym();
    }
  }
  return make_section(zfile, index, name);
}

// SHT_REL, SHT_RELA and SHT_RELR: the relocations of another section, or a
// section of its own.
bool relocations_from_header(zorv *zfile, unsigned int index, const char *name) {
  elf_object_data *tdata = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  Elf_Internal_Shdr *hdr = tdata->section_headers[index];
  uint32_t num_sections = tdata->num_sections;

  // A SHT_RELR entry is one address-sized word, thus 8 bytes in a 64-bit file.
  uint64_t entsize = hdr->sh_type == SHT_REL    ? bed->s->sizeof_rel
                     : hdr->sh_type == SHT_RELA ? bed->s->sizeof_rela
                                                : bed->s->arch_size / 8u;
  if (hdr->sh_entsize != entsize) return false;

  // A link out of range is reported but not fatal: the section stays readable as plain contents,
  // with its relocations attached to nothing.
  if (hdr->sh_link >= num_sections) {
    _zorv_error_handler("%pB: invalid link %u for reloc section %s (index %u)", zfile, hdr->sh_link,
                        name, index);
    return make_section(zfile, index, name);
  }
  uint32_t link_type = tdata->section_headers[hdr->sh_link]->sh_type;
  // The symbol table has to be read before the tests below, because `symtab_section` is 0 until
  // then and every relocation section would look as if it used some other table.
  if ((link_type == SHT_SYMTAB || link_type == SHT_DYNSYM) &&
      !zorv_elf_section_from_header(zfile, hdr->sh_link))
    return false;

  // Relocations are attached just when they use the file's static symbol table and name a valid
  // section that does not hold relocations itself. In an object file ".rela.text" is attached to
  // ".text"; an allocated ".rela.dyn" in a program belongs to the image and stays a section, as do
  // compressed ones and SHT_RELR.
  bool ordinary =
      ((zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0 && (hdr->sh_flags & SHF_ALLOC) != 0) ||
      (hdr->sh_flags & SHF_COMPRESSED) != 0 || hdr->sh_type == SHT_RELR || hdr->sh_link == 0 ||
      hdr->sh_link != tdata->symtab_section || hdr->sh_info == 0 || hdr->sh_info >= num_sections ||
      tdata->section_headers[hdr->sh_info]->sh_type == SHT_REL ||
      tdata->section_headers[hdr->sh_info]->sh_type == SHT_RELA;
  if (ordinary) return make_section(zfile, index, name);

  // The target may come later in the file, so it is made now. If its header yields no library
  // section, there is nothing to attach to and the read fails.
  if (!zorv_elf_section_from_header(zfile, hdr->sh_info)) return false;
  asection *target = zorv_elf_index_to_section(zfile, hdr->sh_info);
  if (target == nullptr) return false;
  elf_section_data *target_data = elf_section_data_of(target);
  // REL and RELA have separate slots, so a section can have one of each; it is a second one of the
  // same kind that counts as secondary.
  elf_section_reloc_data &slot = hdr->sh_type == SHT_REL ? target_data->rel : target_data->rela;

  if (slot.hdr != nullptr) {
    // A second relocation section for the same section.
    if (bed->init_secondary_reloc_section != nullptr &&
        bed->init_secondary_reloc_section(zfile, hdr, name, index))
      target_data->has_secondary_relocs = true;
    else
      _zorv_error_handler(
          "%pB: warning: secondary relocation section '%s' for section %pA found - ignoring", zfile,
          name, target);
    return true;
  }

  // Unlike the symbol tables, this header has no fixed place in the file's data, so its copy is
  // allocated. The slot and the table share it; `hdr` still points to the old header, whose values
  // are the same.
  auto *copy = static_cast<Elf_Internal_Shdr *>(zorv_alloc(zfile, sizeof(Elf_Internal_Shdr)));
  if (copy == nullptr) return false;
  *copy = *hdr;
  slot.hdr = copy;
  tdata->section_headers[index] = copy;

  // 240 bytes of 24-byte entries are 10 relocations, times the number of internal relocations the
  // back end makes from each. They are added to the count already there, which may come from the
  // other slot.
  uint64_t entries = hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
  uint64_t total = target->reloc_count + entries * bed->s->int_rels_per_ext_rel;
  // A count past what the field holds cannot be right; readers then find it
  // disagreeing with the headers instead of wrapping to a small number.
  target->reloc_count = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
  target->flags |= SEC_RELOC;
  // Just the count and the file position are noted here; the relocations themselves are not read.
  target->relocation = nullptr;
  target->rel_filepos = hdr->sh_offset;
  // Overrides the back end's default that the new-section hook set. An empty RELA section is no
  // evidence of what the target uses, so it leaves the default alone.
  if (hdr->sh_type == SHT_RELA && hdr->sh_size != 0) target->use_rela = 1;
  zfile->flags |= FILE_HAS_RELOCS;
  return true;
}

bool dynamic_from_header(zorv *zfile, unsigned int index, const char *name) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (!make_section(zfile, index, name)) return false;
  Elf_Internal_Shdr *hdr = tdata->section_headers[index];
  if (hdr->sh_link >= tdata->num_sections) {
    zorv_architecture arch = zorv_get_arch(zfile);
    // i386 and SPARC files may order sections this way.
    return (arch == 8 || arch == 5) && (hdr->sh_link == SHN_BEFORE || hdr->sh_link == SHN_AFTER);
  }
  Elf_Internal_Shdr *link = tdata->section_headers[hdr->sh_link];
  if (link == nullptr) return false;
  // The link is put right, not refused, so that names in the dynamic section can still be looked
  // up. Where no dynamic symbol table exists to copy the link from, it is left as it is.
  if (link->sh_type != SHT_STRTAB) {
    // Repair: the dynamic section's strings are the dynamic symbols' strings.
    uint32_t repaired = 0;
    bool found = false;
    if (tdata->dynsymtab_section != 0) {
      repaired = tdata->dynsymtab_hdr.sh_link;
      found = true;
    } else {
      // The dynamic symbol table may not have been read yet, so its raw header is found through
      // the index, without making its section.
      elf_header_links *links = header_links(zfile);
      if (links == nullptr) return false;
      if (links->first_dynsym != 0) {
        repaired = tdata->section_headers[links->first_dynsym]->sh_link;
        found = true;
      }
    }
    if (found) {
      hdr->sh_link = repaired;
      // make_section has already copied the header into the section, so both copies need the new
      // link or they would disagree.
      if (hdr->owner_section != nullptr)
        elf_section_data_of(hdr->owner_section)->this_hdr.sh_link = repaired;
    }
  }
  return true;
}

// Sends a header to the handler for its type. It is called with the circle mark of `index` set,
// and the handlers reach other headers through the public function, so that each of those gets its
// own mark.
bool section_from_header(zorv *zfile, unsigned int index) {
  elf_object_data *tdata = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  Elf_Internal_Shdr *hdr = tdata->section_headers[index];

  const char *name =
      zorv_elf_string_from_section(zfile, tdata->elf_header.e_shstrndx, hdr->sh_name);
  // A name that cannot be read fails the header before its type is looked at, even for types that
  // make no section.
  if (name == nullptr) return false;

  switch (hdr->sh_type) {
  case SHT_NULL:
  case SHT_SHLIB:
    return true;

  case SHT_PROGBITS:
  case SHT_HASH:
  case SHT_NOTE:
  case SHT_NOBITS:
  case SHT_INIT_ARRAY:
  case SHT_FINI_ARRAY:
  case SHT_PREINIT_ARRAY:
  case SHT_GNU_HASH:
  case SHT_GNU_LIBLIST:
  case SHT_GROUP: // members are linked once all sections exist
    return make_section(zfile, index, name);

  case SHT_DYNAMIC:
    return dynamic_from_header(zfile, index, name);

  case SHT_SYMTAB:
    return symbol_table_from_header(zfile, index, name, symtab_kind::normal);

  case SHT_DYNSYM:
    return symbol_table_from_header(zfile, index, name, symtab_kind::dynamic);

  case SHT_SYMTAB_SHNDX: {
    // This type can be asked for both directly and by its symbol table, so an entry for this index
    // means it is done. The symbol table finds its entry by the sh_link in the kept header.
    for (elf_shndx_list_entry *entry = tdata->symtab_shndx_list; entry != nullptr;
         entry = entry->next)
      if (entry->ndx == index) return true;
    auto *entry =
        static_cast<elf_shndx_list_entry *>(zorv_zalloc(zfile, sizeof(elf_shndx_list_entry)));
    if (entry == nullptr) return false;
    entry->ndx = index;
    entry->next = tdata->symtab_shndx_list;
    tdata->symtab_shndx_list = entry;
    keep_header(tdata, index, &entry->hdr);
    return true;
  }

  case SHT_STRTAB:
    return string_table_from_header(zfile, index, name);

  case SHT_REL:
  case SHT_RELA:
  case SHT_RELR:
    return relocations_from_header(zfile, index, name);

  case SHT_GNU_verdef:
    // sh_info is the number of version definitions. With none the section index stays unset,
    // although the header is still kept and the section made; the needed versions below are
    // treated alike.
    if (hdr->sh_info != 0) tdata->dynverdef_section = index;
    keep_header(tdata, index, &tdata->dynverdef_hdr);
    return make_section(zfile, index, name);

  case SHT_GNU_verneed:
    if (hdr->sh_info != 0) tdata->dynverref_section = index;
    keep_header(tdata, index, &tdata->dynverref_hdr);
    return make_section(zfile, index, name);

  case SHT_GNU_versym:
    // A version entry is a 16-bit number, so no other entry size can be read.
    if (hdr->sh_entsize != 2) return false;
    tdata->dynversym_section = index;
    keep_header(tdata, index, &tdata->dynversym_hdr);
    return make_section(zfile, index, name);

  default:
    break;
  }

  // The section is made first, and the parser is given the header from the table, which by then
  // has its owner. The attribute type can be the back end's own as well as the GNU one.
  if (hdr->sh_type == SHT_GNU_ATTRIBUTES || hdr->sh_type == bed->obj_attrs_section_type) {
    if (!make_section(zfile, index, name)) return false;
    _zorv_elf_parse_attributes(zfile, tdata->section_headers[index]);
    return true;
  }

  // Types the generic code does not know: the back end's first.
  if (bed->section_from_header != nullptr && bed->section_from_header(zfile, hdr, name, index))
    return true;
  // An unknown type in the operating system's range is kept as plain contents unless the file says
  // it needs special handling; one in the application range is kept unless it is allocated. The
  // processor types in between are accepted by the back end or not at all.
  if (hdr->sh_type >= SHT_LOOS && hdr->sh_type <= SHT_HIOS) {
    if ((hdr->sh_flags & SHF_OS_NONCONFORMING) == 0) return make_section(zfile, index, name);
  } else if (hdr->sh_type >= SHT_LOUSER) {
    if ((hdr->sh_flags & SHF_ALLOC) == 0) return make_section(zfile, index, name);
  }
  _zorv_error_handler("%pB: unknown type [%#x] section `%s'", zfile, hdr->sh_type, name);
  return false;
}

} // namespace

bool zorv_elf_section_from_header(zorv *zfile, unsigned int index) {
  elf_object_data *tdata = elf_tdata(zfile);
  // This bound is what lets the handlers index the header table with their own `index` unchecked.
  // References read from a file that is damaged end here too.
  if (index >= tdata->num_sections) return false;
  if (tdata->section_being_created[index]) {
    _zorv_error_handler("%pB: warning: loop in section dependencies detected", zfile);
    return false;
  }
  tdata->section_being_created[index] = 1;
  bool result = section_from_header(zfile, index);
  // Cleared on failure as well as on success: the mark means in progress, not done. A later
  // request for the same header runs its handler again, which has to recognise finished work by
  // itself.
  tdata->section_being_created[index] = 0;
  return result;
}
