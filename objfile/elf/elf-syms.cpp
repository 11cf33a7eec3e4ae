// Reading ELF symbols: raw symbol records, the conversion of a whole symbol
// table into the library's symbols, the dynamic symbols of a file that has
// lost its section headers, a small cache of local symbols for the linker,
// and the symbol printer.
//
// An ELF symbol table is an array of fixed-size records (16 bytes in ELF32,
// 24 in ELF64); entry 0 is a null symbol. A symbol names its section by
// index; an index too large for the 16-bit field is stored in a parallel
// SHT_SYMTAB_SHNDX section. Names are offsets into the string table the
// symbol table's sh_link names.
//
// A loaded executable or shared object finds its dynamic symbols without any
// section header: the dynamic segment (PT_DYNAMIC) gives the addresses of
// the symbol table, its strings and a hash table, and the number of symbols
// follows from the hash table (nchain of a System V .hash, or the end of the
// longest chain of a GNU hash table). Files stripped of their section
// headers are read that way.
#include "objfile/elf/elf.h"

#include "objfile/core/linker.h"
#include "objfile/elf/elfcode.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Reading regions of the file

// Whether [offset, offset + size) lies inside the file. When the file's size
// is not known, the region's last byte is read instead, so that nothing is
// allocated for a region that is not there.
bool region_in_file(zorv *zfile, uint64_t offset, uint64_t size) {
  if (offset > uint64_t(INT64_MAX) || size > uint64_t(INT64_MAX) - offset || size > SIZE_MAX) {
    zorv_set_error(zorv_error_file_truncated);
    return false;
  }
  ufile_ptr filesize = zorv_get_file_size(zfile);
  if (filesize != 0) {
    if (offset > filesize || size > filesize - offset) {
      zorv_set_error(zorv_error_file_truncated);
      return false;
    }
    return true;
  }
  if (size == 0) return true;
  unsigned char last;
  return zorv_seek(zfile, file_ptr(offset + size - 1), SEEK_SET) == 0 &&
         zorv_read(&last, 1, zfile) == 1;
}

// Bytes read or mapped for a while; released when it goes out of scope.
struct temporary_view {
  const void *data = nullptr;
  void *map_base = nullptr;
  size_t map_len = 0;

  temporary_view() = default;
  temporary_view(const temporary_view &) = delete;
  temporary_view &operator=(const temporary_view &) = delete;
  ~temporary_view() { _zorv_munmap_temporary(map_base, map_len); }
};

// Reads `size` bytes at `offset` into a temporary view, into `buffer` when
// one is given. The bytes of a file mapped whole are used where they are,
// or copied from there into the buffer.
bool read_temporary(zorv *zfile, uint64_t offset, uint64_t size, void *buffer,
                    temporary_view *view) {
  if (!region_in_file(zfile, offset, size)) return false;
  if (const zorv_byte *mapped = _zorv_mapped_bytes(zfile, ufile_ptr(offset), size_t(size))) {
    if (buffer != nullptr) {
      memcpy(buffer, mapped, size_t(size));
      view->data = buffer;
    } else {
      view->data = mapped;
    }
    return true;
  }
  if (zorv_seek(zfile, file_ptr(offset), SEEK_SET) != 0) return false;
  void *data = buffer;
  size_t length = size_t(size);
  bool ok = _zorv_mmap_read_temporary(&data, &length, &view->map_base, zfile, false);
  view->data = data;
  view->map_len = length;
  return ok;
}

// Reads `size` bytes at `offset` into memory that lives as long as the file.
zorv_byte *read_persistent(zorv *zfile, uint64_t offset, uint64_t size) {
  if (!region_in_file(zfile, offset, size)) return nullptr;
  if (zorv_seek(zfile, file_ptr(offset), SEEK_SET) != 0) return nullptr;
  return static_cast<zorv_byte *>(_zorv_map_readonly_persistent(zfile, size_t(size)));
}

bool multiply(uint64_t a, uint64_t b, uint64_t *product) {
  if (__builtin_mul_overflow(a, b, product)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  return true;
}

// The extended section indices of the table `symtab_hdr`, or null.
const Elf_Internal_Shdr *shndx_header_of(const elf_object_data *tdata,
                                         const Elf_Internal_Shdr *symtab_hdr) {
  for (const elf_shndx_list_entry *entry = tdata->symtab_shndx_list; entry != nullptr;
       entry = entry->next) {
    uint32_t link = entry->hdr.sh_link;
    if (link < tdata->num_sections && tdata->section_headers[link] == symtab_hdr)
      return &entry->hdr;
  }
  if (symtab_hdr == &tdata->symtab_hdr && tdata->symtab_shndx_list != nullptr)
    return &tdata->symtab_shndx_list->hdr;
  return nullptr;
}

// The `count` records of `size` bytes each from `offset`, where the file is
// mapped whole; null when they do not all lie there.
const zorv_byte *mapped_records(zorv *zfile, uint64_t offset, size_t count, size_t size) {
  uint64_t amount;
  if (__builtin_mul_overflow(uint64_t(count), uint64_t(size), &amount) ||
      offset > uint64_t(INT64_MAX) || amount > uint64_t(INT64_MAX) - offset || amount > SIZE_MAX)
    return nullptr;
  return _zorv_mapped_bytes(zfile, ufile_ptr(offset), size_t(amount));
}

} // namespace

// ---------------------------------------------------------------------------
// Symbol names

const char *zorv_elf_symbol_name(zorv *zfile, Elf_Internal_Shdr *symtab_hdr,
                                 const Elf_Internal_Sym *isym, asection *sym_sec) {
  elf_object_data *tdata = elf_tdata(zfile);
  uint32_t table = symtab_hdr->sh_link;
  uint64_t offset = isym->st_name;
  // A section symbol is named after its section.
  if (isym->st_name == 0 && ELF_ST_TYPE(isym->st_info) == STT_SECTION &&
      isym->st_shndx < tdata->num_sections && tdata->section_headers != nullptr &&
      tdata->section_headers[isym->st_shndx] != nullptr) {
    table = tdata->elf_header.e_shstrndx;
    offset = tdata->section_headers[isym->st_shndx]->sh_name;
  }
  const char *name =
      offset > UINT32_MAX ? nullptr : zorv_elf_string_from_section(zfile, table, uint32_t(offset));
  if (name == nullptr) return zorv_symbol_error_name;
  if (name[0] == '\0' && sym_sec != nullptr) return sym_sec->name;
  return name;
}

// ---------------------------------------------------------------------------
// Raw symbols

Elf_Internal_Sym *zorv_elf_get_elf_syms(zorv *zfile, Elf_Internal_Shdr *symtab_hdr, size_t count,
                                        size_t first, Elf_Internal_Sym *intsym_buf,
                                        void *extsym_buf, Elf_External_Sym_Shndx *extshndx_buf) {
  if (zorv_get_flavour(zfile) != zorv_target_elf_flavour)
    _zorv_abort("elf", 395,
                "Elf_Internal_Sym *zorv_elf_get_elf_syms(zorv *, Elf_Internal_Shdr *, size_t, "
                "size_t, Elf_Internal_Sym *, void *, Elf_External_Sym_Shndx *)");
  if (count == 0) return intsym_buf;

  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->dt_symtab_count != 0) {
    // Symbols rebuilt from the dynamic segment are handed out only as the
    // whole tail of the table.
    if (first > tdata->dt_symtab_count || count != tdata->dt_symtab_count - first) {
      zorv_set_error(zorv_error_invalid_operation);
      return nullptr;
    }
    return tdata->dt_symtab + first;
  }

  const Elf_Internal_Shdr *shndx_hdr = shndx_header_of(tdata, symtab_hdr);
  const elf_class_info *s = get_elf_backend_data(zfile)->s;
  uint64_t amount, start;
  if (!multiply(count, s->sizeof_sym, &amount) || !multiply(first, s->sizeof_sym, &start))
    return nullptr;
  if (uint64_t(symtab_hdr->sh_offset) > uint64_t(INT64_MAX) - start) {
    zorv_set_error(zorv_error_file_truncated);
    return nullptr;
  }
  temporary_view symbols;
  if (!read_temporary(zfile, uint64_t(symtab_hdr->sh_offset) + start, amount, extsym_buf, &symbols))
    return nullptr;

  temporary_view indices;
  if (shndx_hdr != nullptr && shndx_hdr->sh_size != 0) {
    uint64_t index_amount, index_start;
    if (!multiply(count, sizeof(Elf_External_Sym_Shndx), &index_amount) ||
        !multiply(first, sizeof(Elf_External_Sym_Shndx), &index_start))
      return nullptr;
    if (uint64_t(shndx_hdr->sh_offset) > uint64_t(INT64_MAX) - index_start) {
      zorv_set_error(zorv_error_file_truncated);
      return nullptr;
    }
    if (!read_temporary(zfile, uint64_t(shndx_hdr->sh_offset) + index_start, index_amount,
                        extshndx_buf, &indices))
      return nullptr;
  }

  Elf_Internal_Sym *result = intsym_buf;
  if (result == nullptr) {
    uint64_t bytes;
    if (!multiply(count, sizeof(Elf_Internal_Sym), &bytes)) return nullptr;
    result = static_cast<Elf_Internal_Sym *>(zorv_malloc(bytes));
    if (result == nullptr) return nullptr;
  }

  size_t swapped = s->swap_symbols_in(zfile, symbols.data, indices.data, count, result);
  if (swapped != count) {
    _zorv_error_handler("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section",
                        zfile, (unsigned long)(first + swapped));
    zorv_set_error(zorv_error_bad_value);
    if (intsym_buf == nullptr) free(result);
    return nullptr;
  }
  return result;
}

namespace {

// The records and extended indices of `count` symbols of the table from
// symbol `first`, where they lie in the file's map; false for anything but
// the plain case (a table of the file's own, all of it mapped).
bool mapped_symbols(zorv *zfile, const Elf_Internal_Shdr *symtab_hdr, size_t count, size_t first,
                    const zorv_byte **records, const zorv_byte **indices) {
  if (count == 0 || zorv_get_flavour(zfile) != zorv_target_elf_flavour) return false;
  const elf_object_data *tdata = elf_tdata(zfile);
  if (tdata == nullptr || tdata->dt_symtab_count != 0) return false;
  const elf_class_info *s = get_elf_backend_data(zfile)->s;
  // The start of record `first` of `size` bytes in a table at `offset`.
  auto start_of = [first](file_ptr offset, size_t size, uint64_t *start) {
    uint64_t skip;
    return offset >= 0 && !__builtin_mul_overflow(uint64_t(first), uint64_t(size), &skip) &&
           !__builtin_add_overflow(uint64_t(offset), skip, start);
  };
  uint64_t start;
  if (!start_of(symtab_hdr->sh_offset, s->sizeof_sym, &start)) return false;
  *records = mapped_records(zfile, start, count, s->sizeof_sym);
  if (*records == nullptr) return false;
  *indices = nullptr;
  const Elf_Internal_Shdr *shndx_hdr = shndx_header_of(tdata, symtab_hdr);
  if (shndx_hdr != nullptr && shndx_hdr->sh_size != 0) {
    if (!start_of(shndx_hdr->sh_offset, sizeof(Elf_External_Sym_Shndx), &start)) return false;
    *indices = mapped_records(zfile, start, count, sizeof(Elf_External_Sym_Shndx));
    if (*indices == nullptr) return false;
  }
  return true;
}

} // namespace

bool _zorv_elf_read_syms_ahead(zorv *zfile, const Elf_Internal_Shdr *symtab_hdr, size_t count,
                               size_t first, Elf_Internal_Sym *out) {
  // The same records swapped the same way as zorv_elf_get_elf_syms does.
  const zorv_byte *records, *indices;
  return mapped_symbols(zfile, symtab_hdr, count, first, &records, &indices) &&
         get_elf_backend_data(zfile)->s->swap_symbols_in(zfile, records, indices, count, out) ==
             count;
}

Elf_Internal_Sym *_zorv_elf_read_syms_ahead(zorv *zfile, const Elf_Internal_Shdr *symtab_hdr,
                                            size_t count, size_t first) {
  uint64_t bytes;
  if (count == 0 ||
      __builtin_mul_overflow(uint64_t(count), uint64_t(sizeof(Elf_Internal_Sym)), &bytes) ||
      bytes > SIZE_MAX)
    return nullptr;
  auto *result = static_cast<Elf_Internal_Sym *>(malloc(size_t(bytes)));
  if (result == nullptr) return nullptr;
  if (!_zorv_elf_read_syms_ahead(zfile, symtab_hdr, count, first, result)) {
    free(result);
    return nullptr;
  }
  return result;
}

bool _zorv_elf_read_some_syms_ahead(zorv *zfile, const Elf_Internal_Shdr *symtab_hdr, size_t count,
                                    const unsigned char *wanted, Elf_Internal_Sym *out) {
  const zorv_byte *records, *indices;
  if (!mapped_symbols(zfile, symtab_hdr, count, 0, &records, &indices)) return false;
  const elf_class_info *s = get_elf_backend_data(zfile)->s;
  for (size_t i = 0; i < count; ++i) {
    if (wanted[i] == 0) continue;
    const zorv_byte *index =
        indices != nullptr ? indices + i * sizeof(Elf_External_Sym_Shndx) : nullptr;
    if (s->swap_symbols_in(zfile, records + i * s->sizeof_sym, index, 1, &out[i]) != 1)
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The linker's local-symbol cache

Elf_Internal_Sym *zorv_elf_local_symbol_cached(elf_link_sym_cache *cache, zorv *zfile,
                                               unsigned long index) {
  if (cache->ahead_file == zfile && index < cache->ahead_count && cache->ahead_present[index] != 0)
    return &cache->ahead[index];
  unsigned slot = unsigned(index & (elf_link_sym_cache_size - 1));
  if (cache->file == zfile && cache->indices[slot] == index) return &cache->syms[slot];

  // Read into a record of our own: a failed read must not leave a slot that
  // claims a symbol it does not hold. No buffers for the raw bytes: those of
  // a file mapped whole are then swapped where they lie.
  Elf_Internal_Sym isym;
  Elf_Internal_Sym *read = zorv_elf_get_elf_syms(zfile, &elf_tdata(zfile)->symtab_hdr, 1, index,
                                                 &isym, nullptr, nullptr);
  if (read == nullptr) return nullptr;

  if (cache->file != zfile) {
    for (unsigned long &i : cache->indices)
      i = ~0ul;
    cache->file = zfile;
  }
  cache->syms[slot] = *read;
  cache->indices[slot] = index;
  return &cache->syms[slot];
}

// ---------------------------------------------------------------------------
// Sections of symbols that have no section headers to name

namespace {

asection *section_by_name_or_made(zorv *zfile, const char *name, flagword flags) {
  asection *sec = zorv_get_section_by_name(zfile, name);
  if (sec != nullptr) return sec;
  return zorv_make_section_with_flags(zfile, name, flags);
}

} // namespace

asection *_zorv_elf_dynamic_symbol_section(zorv *zfile, const Elf_Internal_Sym *isym) {
  switch (ELF_ST_TYPE(isym->st_info)) {
  case STT_FUNC:
  case STT_GNU_IFUNC:
    return section_by_name_or_made(zfile, ".text", SEC_ALLOC | SEC_LOAD | SEC_CODE);
  case STT_TLS:
    return section_by_name_or_made(zfile, ".tdata",
                                   SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_THREAD_LOCAL);
  case STT_OBJECT:
    return section_by_name_or_made(zfile, ".data", SEC_ALLOC | SEC_LOAD | SEC_DATA);
  case STT_COMMON:
    return zorv_com_section_ptr;
  default:
    return zorv_abs_section_ptr;
  }
}

// ---------------------------------------------------------------------------
// Converting a symbol table

namespace {

// The section of a converted symbol, and its value as the library keeps it.
asection *section_of_symbol(zorv *zfile, const Elf_Internal_Sym *isym, zorv_vma *value,
                            bool *failed) {
  switch (isym->st_shndx) {
  case SHN_UNDEF:
    return zorv_und_section_ptr;
  case SHN_ABS:
    return zorv_abs_section_ptr;
  case SHN_COMMON: {
    // ELF keeps a common symbol's alignment in its value; the library
    // keeps its size there.
    *value = isym->st_size;
    if ((zfile->flags & FILE_PLUGIN) == 0) return zorv_com_section_ptr;
    // A plugin's commons go to a section of the file's own.
    asection *sec = section_by_name_or_made(zfile, "COMMON",
                                            SEC_ALLOC | SEC_IS_COMMON | SEC_KEEP | SEC_EXCLUDE);
    if (sec == nullptr) *failed = true;
    return sec;
  }
  default:
    break;
  }
  if (elf_tdata(zfile)->dt_symtab_count != 0) {
    asection *sec = _zorv_elf_dynamic_symbol_section(zfile, isym);
    if (sec == nullptr) *failed = true;
    return sec;
  }
  asection *sec = zorv_elf_index_to_section(zfile, isym->st_shndx);
  return sec != nullptr ? sec : zorv_abs_section_ptr;
}

flagword binding_flags(const Elf_Internal_Sym *isym) {
  switch (ELF_ST_BIND(isym->st_info)) {
  case STB_LOCAL:
    return SYM_LOCAL;
  case STB_GLOBAL:
    return isym->st_shndx != SHN_UNDEF && isym->st_shndx != SHN_COMMON ? SYM_GLOBAL : 0;
  case STB_WEAK:
    return SYM_WEAK;
  case STB_GNU_UNIQUE:
    return SYM_UNIQUE;
  default:
    return 0;
  }
}

flagword type_flags(const Elf_Internal_Sym *isym) {
  switch (ELF_ST_TYPE(isym->st_info)) {
  case STT_OBJECT:
    return SYM_OBJECT;
  case STT_FUNC:
    return SYM_FUNCTION;
  case STT_SECTION:
    return SYM_SECTION | SYM_DEBUGGING | SYM_SECTION_USED;
  case STT_FILE:
    return SYM_FILE | SYM_DEBUGGING;
  case STT_COMMON:
    return SYM_ELF_COMMON | SYM_OBJECT;
  case STT_TLS:
    return SYM_THREAD_LOCAL;
  case STT_RELC:
    return SYM_RELC;
  case STT_SRELC:
    return SYM_SRELC;
  case STT_GNU_IFUNC:
    return SYM_IFUNC;
  default:
    return 0;
  }
}

template <unsigned Bits> long slurp_symbol_table(zorv *zfile, asymbol **symptrs, bool dynamic) {
  constexpr uint64_t sizeof_sym = Bits == 64 ? 24 : 16;
  elf_object_data *tdata = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);

  Elf_Internal_Shdr *hdr;
  const Elf_Internal_Shdr *verhdr = nullptr;
  if (!dynamic) {
    hdr = &tdata->symtab_hdr;
  } else {
    hdr = &tdata->dynsymtab_hdr;
    if (tdata->dynversym_section != 0) verhdr = &tdata->dynversym_hdr;
    // Versions are read once; a second read would replace what the linker
    // may have added to them.
    bool defs =
        (tdata->dynverdef_section != 0 || tdata->dt_verdef != nullptr) && tdata->verdef == nullptr;
    bool needs =
        (tdata->dynverref_section != 0 || tdata->dt_verneed != nullptr) && tdata->verref == nullptr;
    if ((defs || needs) && !_zorv_elf_read_version_tables(zfile, false)) return -1;
  }

  // A file without section headers has only the dynamic symbols it rebuilt.
  bool from_segment = dynamic && tdata->dt_symtab_count != 0;
  uint64_t symcount = from_segment ? tdata->dt_symtab_count : hdr->sh_size / sizeof_sym;

  Elf_Internal_Sym *isymbuf = nullptr;
  elf_symbol *symbase = nullptr;
  temporary_view versions;
  if (symcount > 0) {
    isymbuf = zorv_elf_get_elf_syms(zfile, hdr, symcount, 0, nullptr, nullptr, nullptr);
    if (isymbuf == nullptr) return -1;
    // The raw array is ours to free unless it is the file's own.
    bool owned = !from_segment && isymbuf != reinterpret_cast<Elf_Internal_Sym *>(hdr->contents);
    struct release {
      Elf_Internal_Sym *p;
      bool owned;
      ~release() {
        if (owned) free(p);
      }
    } release_raw{isymbuf, owned};

    uint64_t bytes;
    if (!multiply(symcount, sizeof(elf_symbol), &bytes)) return -1;
    symbase = static_cast<elf_symbol *>(zorv_zalloc(zfile, bytes));
    if (symbase == nullptr) return -1;

    const zorv_byte *xver = nullptr;
    if (verhdr != nullptr) {
      uint64_t entries = verhdr->sh_size / elf_versym_size;
      if (entries != symcount) {
        _zorv_error_handler("%pB: version count (%ld) does not match symbol count (%ld)", zfile,
                            long(entries), long(symcount));
      } else if (verhdr->sh_size != 0) {
        if (!read_temporary(zfile, uint64_t(verhdr->sh_offset), verhdr->sh_size, nullptr,
                            &versions))
          return -1;
        xver = static_cast<const zorv_byte *>(versions.data);
      }
    }

    bool exec_or_dynamic = (zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0;
    for (uint64_t i = 1; i < symcount; ++i) {
      const Elf_Internal_Sym *isym = &isymbuf[i];
      elf_symbol *sym = &symbase[i - 1];
      sym->internal_elf_sym = *isym;
      sym->symbol.owner_file = zfile;
      if (from_segment)
        sym->symbol.name = tdata->dt_strtab + isym->st_name;
      else
        sym->symbol.name = zorv_elf_symbol_name(zfile, hdr, isym, nullptr);
      sym->symbol.value = isym->st_value;

      bool failed = false;
      asection *sec = section_of_symbol(zfile, isym, &sym->symbol.value, &failed);
      if (failed) return -1;
      sym->symbol.section = sec;
      // Executables and shared objects hold addresses; the library holds
      // offsets into sections.
      if (exec_or_dynamic) sym->symbol.value -= sec->vma;

      sym->symbol.flags |= binding_flags(isym) | type_flags(isym);
      if (dynamic) sym->symbol.flags |= SYM_DYNAMIC;

      if (from_segment && tdata->dt_versym != nullptr) {
        sym->version = uint16_t(zorv_get_16(zfile, tdata->dt_versym + 2 * i));
      } else if (xver != nullptr) {
        Elf_Internal_Versym iversym;
        zorv_elf_swap_versym_in(zfile, xver + elf_versym_size * i, &iversym);
        sym->version = iversym.vs_vers;
      }

      if (bed->symbol_read_hook != nullptr) bed->symbol_read_hook(zfile, &sym->symbol);
    }

    if (bed->symbol_table_read_hook != nullptr)
      bed->symbol_table_read_hook(zfile, symbase, (unsigned long)symcount);
  }

  long count = symcount > 0 ? long(symcount - 1) : 0;
  if (symptrs != nullptr) {
    for (long i = 0; i < count; ++i)
      symptrs[i] = &symbase[i].symbol;
    symptrs[count] = nullptr;
  }
  return count;
}

} // namespace

long zorv_elf64_slurp_symbol_table(zorv *zfile, asymbol **symptrs, bool dynamic) {
  return slurp_symbol_table<64>(zfile, symptrs, dynamic);
}
long zorv_elf32_slurp_symbol_table(zorv *zfile, asymbol **symptrs, bool dynamic) {
  return slurp_symbol_table<32>(zfile, symptrs, dynamic);
}

// ---------------------------------------------------------------------------
// Dynamic symbols from the dynamic segment

namespace {

// Machines whose DT_HASH words are 8 bytes in ELF64 files.
constexpr uint32_t EM_S390 = 22;
constexpr uint32_t EM_ALPHA = 0x9026;
constexpr uint32_t EM_S390_OLD = 0xa390;
// MIPS has a GNU hash table of its own with a translation table.
constexpr uint32_t EM_MIPS = 8;
constexpr uint32_t EM_MIPS_RS3_LE = 10;
constexpr int64_t DT_MIPS_XHASH = 0x70000036;

// What the dynamic segment names.
struct dynamic_tags {
  zorv_vma hash = 0;
  zorv_vma gnu_hash = 0;
  zorv_vma strtab = 0;
  zorv_vma symtab = 0;
  uint64_t strsz = 0;
  zorv_vma versym = 0;
  zorv_vma verdef = 0;
  zorv_vma verneed = 0;
  bool translated = false; // the GNU hash table is MIPS's, with its translation table
};

bool hash_words_are_64(const elf_backend_data *bed) {
  uint32_t machine = bed->elf_machine_code;
  return bed->s->elfclass == ELFCLASS64 &&
         (machine == EM_S390 || machine == EM_ALPHA || machine == EM_S390_OLD);
}

// The file offset of memory named by the dynamic segment.
bool offset_of(zorv *zfile, const Elf_Internal_Phdr *phdrs, zorv_vma vma, uint64_t size,
               file_ptr *offset, uint64_t *rest) {
  return _zorv_elf_dynamic_vma_to_offset(zfile, phdrs, elf_tdata(zfile)->elf_header.e_phnum, vma,
                                         size, offset, rest);
}

// Reads `size` bytes of the file at `offset` into `buf`.
bool read_at(zorv *zfile, file_ptr offset, void *buf, size_t size) {
  return region_in_file(zfile, uint64_t(offset), size) && zorv_seek(zfile, offset, SEEK_SET) == 0 &&
         zorv_read(buf, size, zfile) == size;
}

// The number of symbols of a GNU hash table: one more than the largest
// symbol index any chain reaches. `count` 0 with true: every bucket is empty.
bool count_from_gnu_hash(zorv *zfile, const Elf_Internal_Phdr *phdrs, const dynamic_tags &tags,
                         uint64_t *count) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  file_ptr header_at;
  zorv_byte header[16];
  if (!offset_of(zfile, phdrs, tags.gnu_hash, sizeof header, &header_at, nullptr) ||
      !read_at(zfile, header_at, header, sizeof header))
    return false;
  uint64_t nbuckets = zorv_get_32(zfile, header);
  uint64_t symoffset = zorv_get_32(zfile, header + 4);
  uint64_t bloom_words = zorv_get_32(zfile, header + 8);
  uint64_t bloom_size = bed->s->elfclass == ELFCLASS32 ? 4 : 8;

  uint64_t buckets_at = uint64_t(header_at) + sizeof header + bloom_words * bloom_size;
  if (buckets_at > uint64_t(INT64_MAX) || zorv_seek(zfile, file_ptr(buckets_at), SEEK_SET) != 0)
    return false;
  uint64_t *buckets = _zorv_elf_read_hash_words(zfile, nbuckets, 4);
  if (buckets == nullptr) return false;
  std::unique_ptr<uint64_t, decltype(&free)> buckets_owner(buckets, free);

  uint64_t largest = 0;
  bool any = false;
  for (uint64_t i = 0; i < nbuckets; ++i) {
    if (buckets[i] == 0) continue;
    if (buckets[i] < symoffset) return false;
    any = true;
    if (buckets[i] > largest) largest = buckets[i];
  }
  if (!any) {
    *count = 0;
    return true;
  }

  // The chain of the largest bucket is the last one in the table: it ends
  // at the first word with the low bit set.
  uint64_t chain_at = buckets_at + nbuckets * 4;
  uint64_t last = largest;
  uint64_t position = chain_at + (largest - symoffset) * 4;
  bool ended = false;
  while (!ended) {
    zorv_byte chunk[4096];
    if (position > uint64_t(INT64_MAX) || zorv_seek(zfile, file_ptr(position), SEEK_SET) != 0)
      return false;
    zorv_size_type got = zorv_read(chunk, sizeof chunk, zfile);
    if (got == zorv_size_type(-1) || got < 4) return false;
    for (zorv_size_type at = 0; at + 4 <= got; at += 4) {
      if ((zorv_get_32(zfile, chunk + at) & 1) != 0) {
        ended = true;
        break;
      }
      if (++last > UINT32_MAX) return false; // symbol indices are 32-bit
    }
    position += got & ~zorv_size_type(3);
  }

  // All chain words, and MIPS's translation of each to a symbol index.
  uint64_t length = last - symoffset + 1;
  uint64_t words = tags.translated ? 2 * length : length;
  if (zorv_seek(zfile, file_ptr(chain_at), SEEK_SET) != 0) return false;
  uint64_t *chains = _zorv_elf_read_hash_words(zfile, words, 4);
  if (chains == nullptr) return false;
  std::unique_ptr<uint64_t, decltype(&free)> chains_owner(chains, free);
  const uint64_t *translation = tags.translated ? chains + length : nullptr;

  // reach[j]: the largest symbol index met from chain entry j to the end of
  // its chain. Worked out from the back, so that chains sharing a tail are
  // not walked again.
  std::vector<uint64_t> reach(length);
  for (uint64_t j = length; j-- > 0;) {
    uint64_t index = translation != nullptr ? translation[j] : symoffset + j;
    bool chain_ends = (chains[j] & 1) != 0 || j + 1 == length;
    reach[j] = chain_ends || reach[j + 1] < index ? index : reach[j + 1];
  }
  uint64_t highest = 0;
  for (uint64_t i = 0; i < nbuckets; ++i)
    if (buckets[i] != 0 && reach[buckets[i] - symoffset] > highest)
      highest = reach[buckets[i] - symoffset];
  *count = highest + 1;
  return true;
}

bool rebuild_dynamic_symbols(zorv *zfile, const Elf_Internal_Phdr *dynamic,
                             const Elf_Internal_Phdr *phdrs) {
  elf_object_data *tdata = elf_tdata(zfile);
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const elf_class_info *s = bed->s;
  bool mips = bed->elf_machine_code == EM_MIPS || bed->elf_machine_code == EM_MIPS_RS3_LE;

  // The dynamic entries.
  if (dynamic->p_filesz < s->sizeof_dyn) return false;
  dynamic_tags tags;
  {
    temporary_view view;
    if (!read_temporary(zfile, dynamic->p_offset, dynamic->p_filesz, nullptr, &view)) return false;
    const auto *entries = static_cast<const zorv_byte *>(view.data);
    for (uint64_t at = 0; dynamic->p_filesz - at >= s->sizeof_dyn; at += s->sizeof_dyn) {
      Elf_Internal_Dyn dyn;
      s->swap_dyn_in(zfile, entries + at, &dyn);
      if (dyn.d_tag == DT_NULL) break;
      switch (dyn.d_tag) {
      case DT_HASH:
        tags.hash = dyn.d_un.d_ptr;
        break;
      case DT_STRTAB:
        tags.strtab = dyn.d_un.d_ptr;
        break;
      case DT_SYMTAB:
        tags.symtab = dyn.d_un.d_ptr;
        break;
      case DT_STRSZ:
        tags.strsz = dyn.d_un.d_val;
        break;
      case DT_SYMENT:
        if (dyn.d_un.d_val != s->sizeof_sym) return false;
        break;
      case DT_VERSYM:
        tags.versym = dyn.d_un.d_ptr;
        break;
      case DT_VERDEF:
        tags.verdef = dyn.d_un.d_ptr;
        break;
      case DT_VERNEED:
        tags.verneed = dyn.d_un.d_ptr;
        break;
      case DT_GNU_HASH:
        if (!mips) tags.gnu_hash = dyn.d_un.d_ptr;
        break;
      case DT_MIPS_XHASH:
        if (mips) {
          tags.gnu_hash = dyn.d_un.d_ptr;
          tags.translated = true;
        }
        break;
      default:
        break;
      }
    }
  }
  if ((tags.hash == 0 && tags.gnu_hash == 0) || tags.strtab == 0 || tags.symtab == 0 ||
      tags.strsz == 0)
    return false;

  // The strings, kept with the file.
  file_ptr at;
  if (!offset_of(zfile, phdrs, tags.strtab, tags.strsz, &at, nullptr)) return false;
  auto *strtab = reinterpret_cast<char *>(read_persistent(zfile, uint64_t(at), tags.strsz));
  if (strtab == nullptr) return false;
  if (strtab[tags.strsz - 1] != '\0') {
    _zorv_error_handler("%pB: DT_STRTAB table is corrupt", zfile);
    strtab[tags.strsz - 1] = '\0';
  }

  // How many symbols there are.
  uint64_t count = 0;
  if (tags.hash != 0) {
    unsigned word = hash_words_are_64(bed) ? 8 : 4;
    zorv_byte head[16];
    if (!offset_of(zfile, phdrs, tags.hash, 2 * word, &at, nullptr) ||
        !read_at(zfile, at, head, 2 * word))
      return false;
    count = word == 8 ? zorv_get_64(zfile, head + 8) : zorv_get_32(zfile, head + 4);
  } else if (!count_from_gnu_hash(zfile, phdrs, tags, &count)) {
    return false;
  }

  Elf_Internal_Sym *symtab = nullptr;
  zorv_byte *versym = nullptr;
  zorv_byte *verdef = nullptr;
  zorv_byte *verneed = nullptr;
  uint64_t verdef_size = 0;
  uint64_t verneed_size = 0;
  if (count != 0) {
    uint64_t amount, internal;
    if (!multiply(count, s->sizeof_sym, &amount) ||
        !multiply(count, sizeof(Elf_Internal_Sym), &internal))
      return false;
    if (!offset_of(zfile, phdrs, tags.symtab, amount, &at, nullptr)) return false;
    temporary_view raw;
    if (!read_temporary(zfile, uint64_t(at), amount, nullptr, &raw)) return false;
    symtab = static_cast<Elf_Internal_Sym *>(zorv_alloc(zfile, internal));
    if (symtab == nullptr) return false;
    const auto *ext = static_cast<const zorv_byte *>(raw.data);
    for (uint64_t i = 0; i < count; ++i)
      if (!s->swap_symbol_in(zfile, ext + i * s->sizeof_sym, nullptr, &symtab[i]) ||
          symtab[i].st_name >= tags.strsz) {
        zorv_set_error(zorv_error_invalid_operation);
        return false;
      }

    if (tags.versym != 0) {
      if (!offset_of(zfile, phdrs, tags.versym, 2 * count, &at, nullptr) ||
          (versym = read_persistent(zfile, uint64_t(at), 2 * count)) == nullptr)
        return false;
      // The definitions and needs run to an end the tables themselves mark:
      // what is left of their segment is read.
      if (tags.verdef != 0 &&
          (!offset_of(zfile, phdrs, tags.verdef, 0, &at, &verdef_size) ||
           (verdef = read_persistent(zfile, uint64_t(at), verdef_size)) == nullptr))
        return false;
      if (tags.verneed != 0 &&
          (!offset_of(zfile, phdrs, tags.verneed, 0, &at, &verneed_size) ||
           (verneed = read_persistent(zfile, uint64_t(at), verneed_size)) == nullptr))
        return false;
    }
  }

  tdata->dt_strtab = strtab;
  tdata->dt_strsz = tags.strsz;
  tdata->dt_symtab = symtab;
  tdata->dt_symtab_count = count;
  tdata->dt_versym = versym;
  tdata->dt_verdef = verdef;
  tdata->dt_verneed = verneed;
  tdata->dt_verdef_count = verdef_size / elf_verdef_size;
  tdata->dt_verneed_count = verneed_size / elf_verneed_size;
  return true;
}

} // namespace

bool _zorv_elf_dynamic_vma_to_offset(zorv *zfile, const Elf_Internal_Phdr *phdrs,
                                     unsigned int phnum, zorv_vma vma, uint64_t size,
                                     file_ptr *offset, uint64_t *rest) {
  (void)zfile;
  for (unsigned i = 0; phdrs != nullptr && i < phnum; ++i) {
    const Elf_Internal_Phdr *phdr = &phdrs[i];
    if (phdr->p_type != PT_LOAD) continue;
    uint64_t align = phdr->p_align != 0 ? phdr->p_align : 1;
    zorv_vma start = phdr->p_vaddr & ~(align - 1);
    zorv_vma end;
    if (__builtin_add_overflow(phdr->p_vaddr, phdr->p_filesz, &end) || vma < start) continue;
    if (size == 0) {
      // The rest of the segment's file image from vma.
      if (vma >= end) continue;
    } else {
      zorv_vma vma_end;
      if (__builtin_add_overflow(vma, size, &vma_end) || vma_end > end) continue;
    }
    // The address may lie before p_vaddr, in the part rounded down to the
    // alignment.
    uint64_t position;
    if (vma >= phdr->p_vaddr) {
      if (__builtin_add_overflow(phdr->p_offset, vma - phdr->p_vaddr, &position)) continue;
    } else {
      if (phdr->p_vaddr - vma > phdr->p_offset) continue;
      position = phdr->p_offset - (phdr->p_vaddr - vma);
    }
    if (position > uint64_t(INT64_MAX)) continue;
    *offset = file_ptr(position);
    if (rest != nullptr) *rest = end - vma;
    return true;
  }
  zorv_set_error(zorv_error_invalid_operation);
  return false;
}

uint64_t *_zorv_elf_read_hash_words(zorv *zfile, uint64_t number, unsigned int entsize) {
  ufile_ptr filesize = zorv_get_file_size(zfile);
  file_ptr position = zorv_tell(zfile);
  uint64_t size;
  if (filesize == 0 || position < 0 || __builtin_mul_overflow(number, entsize, &size) ||
      size > filesize || uint64_t(position) > filesize - size) {
    zorv_set_error(zorv_error_file_too_big);
    return nullptr;
  }
  auto *raw = static_cast<zorv_byte *>(zorv_malloc(size));
  if (raw == nullptr) return nullptr;
  std::unique_ptr<zorv_byte, decltype(&free)> raw_owner(raw, free);
  if (zorv_read(raw, size, zfile) != size) return nullptr;
  auto *words = static_cast<uint64_t *>(zorv_malloc(number * sizeof(uint64_t)));
  if (words == nullptr) return nullptr;
  for (uint64_t i = 0; i < number; ++i)
    words[i] = entsize == 8 ? zorv_get_64(zfile, raw + i * 8) : zorv_get_32(zfile, raw + i * 4);
  return words;
}

bool _zorv_elf_get_dynamic_symbols(zorv *zfile, Elf_Internal_Phdr *dynamic,
                                   Elf_Internal_Phdr *phdrs, size_t) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->bad_symtab || tdata->dt_strtab != nullptr) return true;
  file_ptr saved = zorv_tell(zfile);
  bool ok = rebuild_dynamic_symbols(zfile, dynamic, phdrs);
  if (zorv_seek(zfile, saved, SEEK_SET) != 0) ok = false;
  return ok;
}

// ---------------------------------------------------------------------------
// Printing

void zorv_elf_print_symbol(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how) {
  auto *file = static_cast<FILE *>(stream);
  const char *name = symbol->name == zorv_symbol_error_name ? "<corrupt>" : symbol->name;
  switch (how) {
  case zorv_print_symbol_name:
    fputs(name, file);
    return;
  case zorv_print_symbol_more:
    fputs("elf ", file);
    zorv_print_vma(zfile, file, symbol->value);
    fprintf(file, " %x", unsigned(symbol->flags));
    return;
  case zorv_print_symbol_all:
    break;
  }

  const char *section_name = symbol->section != nullptr ? symbol->section->name : "(*none*)";
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const char *last = nullptr;
  if (bed->print_symbol_section_name != nullptr)
    last = bed->print_symbol_section_name(zfile, stream, symbol);
  if (last == nullptr) {
    last = name;
    zorv_print_symbol_value_and_flags(zfile, file, symbol);
  }
  fprintf(file, " %s\t", section_name);

  const Elf_Internal_Sym &isym = reinterpret_cast<const elf_symbol *>(symbol)->internal_elf_sym;
  bool common = symbol->section != nullptr && (symbol->section->flags & SEC_IS_COMMON) != 0;
  zorv_print_vma(zfile, file, common ? isym.st_value : isym.st_size);

  bool hidden;
  if (const char *version = zorv_elf_symbol_version_string(zfile, symbol, true, &hidden)) {
    if (hidden) {
      fprintf(file, " (%s)", version);
      // The name in parentheses and the padding fill eleven columns.
      for (size_t pad = strlen(version); pad < 10; ++pad)
        putc(' ', file);
    } else {
      fprintf(file, "  %-11s", version);
    }
  }

  switch (isym.st_other) {
  case 0:
    break;
  case 1:
    fputs(" .internal", file);
    break;
  case 2:
    fputs(" .hidden", file);
    break;
  case 3:
    fputs(" .protected", file);
    break;
  default:
    fprintf(file, " 0x%02x", unsigned(isym.st_other));
    break;
  }
  fprintf(file, " %s", last == zorv_symbol_error_name ? "<corrupt>" : last);
}

// ---------------------------------------------------------------------------
// Import libraries

long _zorv_elf_filter_import_library_symbols(zorv *zfile, zorv_link_info *info, asymbol **symbols,
                                             long count) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  long kept = 0;
  for (long i = 0; i < count; ++i) {
    asymbol *sym = symbols[i];
    bool global;
    if (bed->symbol_is_global != nullptr)
      global = bed->symbol_is_global(zfile, sym);
    else
      global = (sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_UNIQUE)) != 0 ||
               zorv_is_und_section(sym->section) || (sym->section->flags & SEC_IS_COMMON) != 0;
    if (!global || info->hash == nullptr) continue;
    zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, sym->name, false, false, false);
    if (h == nullptr) continue;
    if (h->type != zorv_link_hash_defined && h->type != zorv_link_hash_defweak) continue;
    // What the linker or a script defined is not the library's to export.
    if (h->linker_defined || h->script_defined) continue;
    symbols[kept++] = sym;
  }
  symbols[kept] = nullptr;
  return kept;
}
