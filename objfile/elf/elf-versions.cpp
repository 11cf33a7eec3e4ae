// Reading the symbol-version tables of ELF shared objects, the version text
// of a symbol, and the hash functions of the dynamic hash tables.
//
// The definitions (.gnu.version_d) and needs (.gnu.version_r) are chains of
// records linked by byte offsets relative to each record, each with a chain
// of auxiliary records naming the versions. Every offset comes from the
// file, so each is checked against the end of the table before the record
// it leads to is read. Definitions end up in an array by version index, so
// that a symbol's index finds its definition at once; needs in an array
// linked in file order.
#include "objfile/elf/elf-versions.h"

#include "objfile/elf/elf.h"
#include "objfile/elf/elfcode.h"

#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// External records

template <std::endian E> struct verdef_external {
  packed_int<uint16_t, E> vd_version;
  packed_int<uint16_t, E> vd_flags;
  packed_int<uint16_t, E> vd_ndx;
  packed_int<uint16_t, E> vd_cnt;
  packed_int<uint32_t, E> vd_hash;
  packed_int<uint32_t, E> vd_aux;
  packed_int<uint32_t, E> vd_next;
};

template <std::endian E> struct verdaux_external {
  packed_int<uint32_t, E> vda_name;
  packed_int<uint32_t, E> vda_next;
};

template <std::endian E> struct verneed_external {
  packed_int<uint16_t, E> vn_version;
  packed_int<uint16_t, E> vn_cnt;
  packed_int<uint32_t, E> vn_file;
  packed_int<uint32_t, E> vn_aux;
  packed_int<uint32_t, E> vn_next;
};

template <std::endian E> struct vernaux_external {
  packed_int<uint32_t, E> vna_hash;
  packed_int<uint16_t, E> vna_flags;
  packed_int<uint16_t, E> vna_other;
  packed_int<uint32_t, E> vna_name;
  packed_int<uint32_t, E> vna_next;
};

template <std::endian E> struct versym_external {
  packed_int<uint16_t, E> vs_vers;
};

static_assert(sizeof(verdef_external<std::endian::little>) == elf_verdef_size);
static_assert(sizeof(verdaux_external<std::endian::little>) == elf_verdaux_size);
static_assert(sizeof(verneed_external<std::endian::little>) == elf_verneed_size);
static_assert(sizeof(vernaux_external<std::endian::little>) == elf_vernaux_size);
static_assert(sizeof(versym_external<std::endian::little>) == elf_versym_size);

template <typename R> R load(const void *bytes) {
  R r;
  memcpy(&r, bytes, sizeof r);
  return r;
}

template <typename R> void store(const R &r, void *bytes) {
  memcpy(bytes, &r, sizeof r);
}

// Runs fn.operator()<E>() for the byte order of the file's headers.
template <typename Fn> void by_order(const zorv *zfile, Fn &&fn) {
  if (zorv_header_big_endian(zfile))
    fn.template operator()<std::endian::big>();
  else
    fn.template operator()<std::endian::little>();
}

} // namespace

// ---------------------------------------------------------------------------
// Conversions

void zorv_elf_swap_verdef_in(zorv *zfile, const void *external, Elf_Internal_Verdef *internal) {
  by_order(zfile, [&]<std::endian E>() {
    auto x = load<verdef_external<E>>(external);
    internal->vd_version = x.vd_version;
    internal->vd_flags = x.vd_flags;
    internal->vd_ndx = x.vd_ndx;
    internal->vd_cnt = x.vd_cnt;
    internal->vd_hash = x.vd_hash;
    internal->vd_aux = x.vd_aux;
    internal->vd_next = x.vd_next;
  });
}

void zorv_elf_swap_verdef_out(zorv *zfile, const Elf_Internal_Verdef *internal, void *external) {
  by_order(zfile, [&]<std::endian E>() {
    verdef_external<E> x;
    put_field(x.vd_version, internal->vd_version);
    put_field(x.vd_flags, internal->vd_flags);
    put_field(x.vd_ndx, internal->vd_ndx);
    put_field(x.vd_cnt, internal->vd_cnt);
    put_field(x.vd_hash, internal->vd_hash);
    put_field(x.vd_aux, internal->vd_aux);
    put_field(x.vd_next, internal->vd_next);
    store(x, external);
  });
}

void zorv_elf_swap_verdaux_in(zorv *zfile, const void *external, Elf_Internal_Verdaux *internal) {
  by_order(zfile, [&]<std::endian E>() {
    auto x = load<verdaux_external<E>>(external);
    internal->vda_name = x.vda_name;
    internal->vda_next = x.vda_next;
  });
}

void zorv_elf_swap_verdaux_out(zorv *zfile, const Elf_Internal_Verdaux *internal, void *external) {
  by_order(zfile, [&]<std::endian E>() {
    verdaux_external<E> x;
    put_field(x.vda_name, internal->vda_name);
    put_field(x.vda_next, internal->vda_next);
    store(x, external);
  });
}

void zorv_elf_swap_verneed_in(zorv *zfile, const void *external, Elf_Internal_Verneed *internal) {
  by_order(zfile, [&]<std::endian E>() {
    auto x = load<verneed_external<E>>(external);
    internal->vn_version = x.vn_version;
    internal->vn_cnt = x.vn_cnt;
    internal->vn_file = x.vn_file;
    internal->vn_aux = x.vn_aux;
    internal->vn_next = x.vn_next;
  });
}

void zorv_elf_swap_verneed_out(zorv *zfile, const Elf_Internal_Verneed *internal, void *external) {
  by_order(zfile, [&]<std::endian E>() {
    verneed_external<E> x;
    put_field(x.vn_version, internal->vn_version);
    put_field(x.vn_cnt, internal->vn_cnt);
    put_field(x.vn_file, internal->vn_file);
    put_field(x.vn_aux, internal->vn_aux);
    put_field(x.vn_next, internal->vn_next);
    store(x, external);
  });
}

void zorv_elf_swap_vernaux_in(zorv *zfile, const void *external, Elf_Internal_Vernaux *internal) {
  by_order(zfile, [&]<std::endian E>() {
    auto x = load<vernaux_external<E>>(external);
    internal->vna_hash = x.vna_hash;
    internal->vna_flags = x.vna_flags;
    internal->vna_other = x.vna_other;
    internal->vna_name = x.vna_name;
    internal->vna_next = x.vna_next;
  });
}

void zorv_elf_swap_vernaux_out(zorv *zfile, const Elf_Internal_Vernaux *internal, void *external) {
  by_order(zfile, [&]<std::endian E>() {
    vernaux_external<E> x;
    put_field(x.vna_hash, internal->vna_hash);
    put_field(x.vna_flags, internal->vna_flags);
    put_field(x.vna_other, internal->vna_other);
    put_field(x.vna_name, internal->vna_name);
    put_field(x.vna_next, internal->vna_next);
    store(x, external);
  });
}

void zorv_elf_swap_versym_in(zorv *zfile, const void *external, Elf_Internal_Versym *internal) {
  by_order(zfile, [&]<std::endian E>() {
    internal->vs_vers = load<versym_external<E>>(external).vs_vers;
  });
}

void zorv_elf_swap_versym_out(zorv *zfile, const Elf_Internal_Versym *internal, void *external) {
  by_order(zfile, [&]<std::endian E>() {
    versym_external<E> x;
    put_field(x.vs_vers, internal->vs_vers);
    store(x, external);
  });
}

// ---------------------------------------------------------------------------
// Hash functions

uint32_t zorv_elf_sysv_hash(const char *name) {
  uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
    h = (h << 4) + *p;
    // The top four bits are folded back in and cleared, so the result
    // never has more than 28 bits.
    uint32_t top = h & 0xf0000000;
    if (top != 0) h ^= top >> 24;
    h &= ~top;
  }
  return h & 0x0fffffff;
}

uint32_t zorv_elf_gnu_hash(const char *name) {
  uint32_t h = 5381;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p)
    h = h * 33 + *p;
  return h;
}

// ---------------------------------------------------------------------------
// Reading the tables

namespace {

// The bytes of one version table: from the dynamic segment (kept by the
// file) or read from its section (released here).
struct version_bytes {
  const zorv_byte *start = nullptr;
  uint64_t size = 0;
  uint64_t count = 0; // records the table says it has
  void *map_base = nullptr;
  size_t map_len = 0;

  version_bytes() = default;
  version_bytes(const version_bytes &) = delete;
  version_bytes &operator=(const version_bytes &) = delete;
  ~version_bytes() { _zorv_munmap_temporary(map_base, map_len); }

  // [at, at + record) lies inside the table.
  const zorv_byte *end_for(unsigned record) const { return start + (size - record); }
};

// Reads a version section whole into a temporary view.
bool read_section_bytes(zorv *zfile, const Elf_Internal_Shdr *hdr, version_bytes *out) {
  uint64_t offset = uint64_t(hdr->sh_offset);
  uint64_t size = hdr->sh_size;
  ufile_ptr filesize = zorv_get_file_size(zfile);
  if (size > SIZE_MAX || offset > uint64_t(INT64_MAX) ||
      (filesize != 0 && (offset > filesize || size > filesize - offset))) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  if (zorv_seek(zfile, file_ptr(offset), SEEK_SET) != 0) return false;
  void *data = nullptr;
  size_t length = size_t(size);
  if (!_zorv_mmap_read_temporary(&data, &length, &out->map_base, zfile, false)) {
    out->map_len = length;
    return false;
  }
  out->map_len = length;
  out->start = static_cast<const zorv_byte *>(data);
  out->size = size;
  return true;
}

// The string of a version record: from the dynamic segment's string table
// when the file's symbols come from there, else from the string section the
// table's header links to. NULL when there is none.
const char *version_string_at(zorv *zfile, const Elf_Internal_Shdr *hdr, uint64_t offset) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->dt_symtab_count != 0) {
    if (tdata->dt_strtab == nullptr || offset >= tdata->dt_strsz) return nullptr;
    return tdata->dt_strtab + offset;
  }
  if (hdr == nullptr || offset > UINT32_MAX) return nullptr;
  return zorv_elf_string_from_section(zfile, hdr->sh_link, uint32_t(offset));
}

template <typename T> T *alloc_records(zorv *zfile, uint64_t count) {
  uint64_t bytes;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes)) {
    zorv_set_error(zorv_error_file_too_big);
    return nullptr;
  }
  return static_cast<T *>(zorv_zalloc(zfile, bytes));
}

void invalid_entry(zorv *zfile, const char *message) {
  _zorv_error_handler(message, zfile);
  zorv_set_error(zorv_error_bad_value);
}

// Whether `step` bytes on from `at` stays at or before `end`.
bool step_within(const zorv_byte *at, uint64_t step, const zorv_byte *end) {
  return at <= end && step <= uint64_t(end - at);
}

// How many aux records a chain that starts at `first` really has: at most
// `count`, fewer when a record's next offset is 0 first; it stops (returning
// what it has) at a step that leaves the table, which the reader reports.
// Records are made for the chain as it is, not for the count a header
// claims, and a sound table holds its aux records side by side: `total`
// counts them over the table, and once it passes `limit` (chains sharing
// records) the result is all ones, before what is allocated outgrows the file.
constexpr uint64_t too_many_aux = ~uint64_t(0);
template <typename Aux, void (*swap_in)(zorv *, const void *, Aux *), uint64_t Aux::*next>
uint64_t aux_chain_length(zorv *zfile, const zorv_byte *first, unsigned count,
                          const zorv_byte *end, uint64_t *total, uint64_t limit) {
  uint64_t length = 0;
  const zorv_byte *at = first;
  while (length < count) {
    ++length;
    Aux aux;
    swap_in(zfile, at, &aux);
    if (aux.*next == 0 || !step_within(at, aux.*next, end)) break;
    at += aux.*next;
  }
  *total += length;
  return *total > limit ? too_many_aux : length;
}

// Reads the needs into `verref`; raises *free_index to the largest index
// they use.
bool read_version_needs(zorv *zfile, unsigned *free_index) {
  elf_object_data *tdata = elf_tdata(zfile);
  const char *const message = "%pB: .gnu.version_r invalid entry";
  const Elf_Internal_Shdr *hdr = nullptr;
  version_bytes bytes;

  if (tdata->dt_verneed != nullptr) {
    bytes.start = tdata->dt_verneed;
    bytes.count = tdata->dt_verneed_count;
    bytes.size = bytes.count * elf_verneed_size;
  } else {
    hdr = &tdata->dynverref_hdr;
    if (hdr->sh_info > hdr->sh_size / elf_verneed_size) {
      invalid_entry(zfile, message);
      return false;
    }
    if (hdr->sh_info == 0 || !read_section_bytes(zfile, hdr, &bytes)) return false;
    bytes.count = hdr->sh_info;
  }
  if (bytes.count == 0 || bytes.size < elf_verneed_size) return false;

  auto *verref = alloc_records<Elf_Internal_Verneed>(zfile, bytes.count);
  if (verref == nullptr) return false;
  tdata->verref = verref;

  auto fail = [&] {
    invalid_entry(zfile, message);
    tdata->verref = nullptr;
    tdata->verref_count = 0;
    return false;
  };

  const zorv_byte *end = bytes.end_for(elf_verneed_size);
  const zorv_byte *everneed = bytes.start;
  uint64_t read = bytes.count;
  uint64_t aux_total = 0;
  for (uint64_t i = 0; i < bytes.count; ++i) {
    Elf_Internal_Verneed *need = &verref[i];
    zorv_elf_swap_verneed_in(zfile, everneed, need);
    need->vn_owner = zfile;
    need->vn_file_name = version_string_at(zfile, hdr, need->vn_file);
    if (need->vn_file_name == nullptr) return fail();

    // Aux records are as large as need records, so the same end bounds them.
    if (!step_within(everneed, need->vn_aux, end)) return fail();
    const zorv_byte *evernaux = everneed + need->vn_aux;
    uint64_t chain = aux_chain_length<Elf_Internal_Vernaux, zorv_elf_swap_vernaux_in,
                                      &Elf_Internal_Vernaux::vna_next>(
        zfile, evernaux, need->vn_cnt, end, &aux_total, bytes.size / elf_vernaux_size);
    if (chain == too_many_aux) return fail();
    if (chain != 0) {
      need->vn_aux_list = alloc_records<Elf_Internal_Vernaux>(zfile, chain);
      if (need->vn_aux_list == nullptr) return false;
    }
    for (uint64_t j = 0; j < chain; ++j) {
      Elf_Internal_Vernaux *aux = &need->vn_aux_list[j];
      zorv_elf_swap_vernaux_in(zfile, evernaux, aux);
      aux->vna_name_string = version_string_at(zfile, hdr, aux->vna_name);
      if (aux->vna_name_string == nullptr) return fail();
      if (aux->vna_other > *free_index) *free_index = aux->vna_other;
      aux->vna_next_aux = nullptr;
      if (aux->vna_next == 0) {
        need->vn_cnt = uint16_t(j + 1);
        break;
      }
      if (j + 1 < need->vn_cnt) aux->vna_next_aux = aux + 1;
      if (!step_within(evernaux, aux->vna_next, end)) return fail();
      evernaux += aux->vna_next;
    }

    need->vn_next_need = nullptr;
    if (need->vn_next == 0) {
      // The count is of the needs read, this one included.
      read = i + 1;
      break;
    }
    // Needs from the dynamic segment are linked like those of a section, so
    // that a walk of the list sees all of them.
    if (i + 1 < bytes.count) need->vn_next_need = need + 1;
    if (!step_within(everneed, need->vn_next, end)) return fail();
    everneed += need->vn_next;
  }
  tdata->verref_count = uint32_t(read);
  return true;
}

// Reads the definitions into `verdef`, making room for a default version
// when asked.
bool read_version_definitions(zorv *zfile, bool make_default_version, unsigned *free_index) {
  elf_object_data *tdata = elf_tdata(zfile);
  const char *const message = "%pB: .gnu.version_d invalid entry";
  const Elf_Internal_Shdr *hdr = nullptr;
  version_bytes bytes;

  if (tdata->dt_verdef != nullptr) {
    bytes.start = tdata->dt_verdef;
    bytes.count = tdata->dt_verdef_count;
    bytes.size = bytes.count * elf_verdef_size;
  } else {
    hdr = &tdata->dynverdef_hdr;
    if (hdr->sh_size < elf_verdef_size) {
      invalid_entry(zfile, message);
      return false;
    }
    if (!read_section_bytes(zfile, hdr, &bytes)) return false;
    bytes.count = hdr->sh_info;
  }
  // Not even one definition fits: nothing may be read.
  if (bytes.size < elf_verdef_size) {
    invalid_entry(zfile, message);
    return false;
  }

  const zorv_byte *end_def = bytes.end_for(elf_verdef_size);
  const zorv_byte *end_aux = bytes.end_for(elf_verdaux_size);

  // First pass: the highest index, which sizes the array.
  unsigned highest = 0;
  const zorv_byte *everdef = bytes.start;
  for (uint64_t i = 0; i < bytes.count; ++i) {
    Elf_Internal_Verdef def;
    zorv_elf_swap_verdef_in(zfile, everdef, &def);
    unsigned index = def.vd_ndx & VERSYM_VERSION;
    if (index == 0) {
      invalid_entry(zfile, message);
      return false;
    }
    if (index > highest) highest = index;
    if (def.vd_next == 0) break;
    if (!step_within(everdef, def.vd_next, end_def)) {
      invalid_entry(zfile, message);
      return false;
    }
    everdef += def.vd_next;
  }

  if (make_default_version) {
    highest = (*free_index > highest ? *free_index : highest) + 1;
    *free_index = highest;
  } else if (highest == 0) {
    return false;
  }

  auto *verdef = alloc_records<Elf_Internal_Verdef>(zfile, highest);
  if (verdef == nullptr) return false;
  tdata->verdef = verdef;
  tdata->verdef_count = highest;

  auto fail = [&] {
    invalid_entry(zfile, message);
    tdata->verdef = nullptr;
    tdata->verdef_count = 0;
    return false;
  };

  // Second pass: each definition into its slot.
  everdef = bytes.start;
  uint64_t aux_total = 0;
  for (uint64_t i = 0; i < bytes.count; ++i) {
    Elf_Internal_Verdef def;
    zorv_elf_swap_verdef_in(zfile, everdef, &def);
    unsigned index = def.vd_ndx & VERSYM_VERSION;
    if (index == 0 || index > highest) return fail();
    Elf_Internal_Verdef *rec = &verdef[index - 1];
    rec->vd_version = def.vd_version;
    rec->vd_flags = def.vd_flags;
    rec->vd_ndx = def.vd_ndx;
    rec->vd_cnt = def.vd_cnt;
    rec->vd_hash = def.vd_hash;
    rec->vd_aux = def.vd_aux;
    rec->vd_next = def.vd_next;
    rec->vd_owner = zfile;
    rec->vd_aux_list = nullptr;

    if (!step_within(everdef, rec->vd_aux, end_aux)) return fail();
    const zorv_byte *everdaux = everdef + rec->vd_aux;
    uint64_t chain = aux_chain_length<Elf_Internal_Verdaux, zorv_elf_swap_verdaux_in,
                                      &Elf_Internal_Verdaux::vda_next>(
        zfile, everdaux, rec->vd_cnt, end_aux, &aux_total, bytes.size / elf_verdaux_size);
    if (chain == too_many_aux) return fail();
    if (chain != 0) {
      rec->vd_aux_list = alloc_records<Elf_Internal_Verdaux>(zfile, chain);
      if (rec->vd_aux_list == nullptr) return false;
    }
    for (uint64_t j = 0; j < chain; ++j) {
      Elf_Internal_Verdaux *aux = &rec->vd_aux_list[j];
      zorv_elf_swap_verdaux_in(zfile, everdaux, aux);
      aux->vda_name_string = version_string_at(zfile, hdr, aux->vda_name);
      if (aux->vda_name_string == nullptr) return fail();
      aux->vda_next_aux = nullptr;
      if (aux->vda_next == 0) {
        rec->vd_cnt = uint16_t(j + 1);
        break;
      }
      if (j + 1 < rec->vd_cnt) aux->vda_next_aux = aux + 1;
      if (!step_within(everdaux, aux->vda_next, end_aux)) return fail();
      everdaux += aux->vda_next;
    }
    rec->vd_name_string =
        rec->vd_aux_list != nullptr ? rec->vd_aux_list[0].vda_name_string : nullptr;

    rec->vd_next_def = nullptr;
    if (rec->vd_next == 0) break;
    if (index < highest) rec->vd_next_def = rec + 1;
    if (!step_within(everdef, rec->vd_next, end_def)) return fail();
    everdef += rec->vd_next;
  }
  return true;
}

} // namespace

bool _zorv_elf_read_version_tables(zorv *zfile, bool make_default_version) {
  elf_object_data *tdata = elf_tdata(zfile);
  unsigned free_index = 0;

  if ((tdata->dynverref_section != 0 || tdata->dt_verneed != nullptr) &&
      !read_version_needs(zfile, &free_index))
    return false;

  if (tdata->dynverdef_section != 0 || tdata->dt_verdef != nullptr) {
    if (!read_version_definitions(zfile, make_default_version, &free_index)) return false;
  } else if (make_default_version) {
    free_index = free_index < 3 ? 3 : free_index + 1;
    auto *verdef = alloc_records<Elf_Internal_Verdef>(zfile, free_index);
    if (verdef == nullptr) return false;
    tdata->verdef = verdef;
    tdata->verdef_count = free_index;
  }

  if (make_default_version) {
    // The object's own name stands for the versions of its unversioned symbols.
    const char *name = tdata->dt_name;
    if (name == nullptr) {
      tdata->verdef = nullptr;
      tdata->verdef_count = 0;
      return false;
    }
    Elf_Internal_Verdef *def = &tdata->verdef[free_index - 1];
    def->vd_version = VER_DEF_CURRENT;
    def->vd_flags = 0;
    def->vd_ndx = uint16_t(free_index);
    def->vd_cnt = 1;
    def->vd_owner = zfile;
    def->vd_name_string = name;
    def->vd_next_def = nullptr;
    def->vd_aux_list = alloc_records<Elf_Internal_Verdaux>(zfile, 1);
    if (def->vd_aux_list == nullptr) return false;
    def->vd_aux_list[0].vda_name_string = name;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The version of a symbol

const char *zorv_elf_symbol_version_string(zorv *zfile, asymbol *symbol, bool show_base,
                                           bool *hidden) {
  *hidden = false;
  if (zorv_get_flavour(zfile) != zorv_target_elf_flavour || elf_tdata(zfile) == nullptr)
    return nullptr;
  elf_object_data *tdata = elf_tdata(zfile);
  bool from_sections = tdata->dynversym_section != 0 &&
                       (tdata->dynverdef_section != 0 || tdata->dynverref_section != 0);
  bool from_segment =
      tdata->dt_versym != nullptr && (tdata->dt_verdef != nullptr || tdata->dt_verneed != nullptr);
  if (!from_sections && !from_segment) return nullptr;

  unsigned version = reinterpret_cast<const elf_symbol *>(symbol)->version;
  *hidden = (version & VERSYM_HIDDEN) != 0;
  version &= VERSYM_VERSION;

  if (version == VER_NDX_LOCAL) return "";
  if (version == VER_NDX_GLOBAL &&
      (tdata->verdef_count == 0 || tdata->verdef[0].vd_flags == VER_FLG_BASE))
    return show_base ? "Base" : "";
  if (version <= tdata->verdef_count) {
    const char *name = tdata->verdef[version - 1].vd_name_string;
    if (!show_base && name != nullptr && symbol->name != nullptr && strcmp(name, symbol->name) == 0)
      return "";
    return name;
  }

  // An index past the definitions is one the file needs; those are hidden.
  const char *found = nullptr;
  for (const Elf_Internal_Verneed *need = tdata->verref; need != nullptr; need = need->vn_next_need)
    for (const Elf_Internal_Vernaux *aux = need->vn_aux_list; aux != nullptr;
         aux = aux->vna_next_aux)
      if (aux->vna_other == version) {
        *hidden = true;
        found = aux->vna_name_string;
      }
  return found != nullptr ? found : "<corrupt>";
}
