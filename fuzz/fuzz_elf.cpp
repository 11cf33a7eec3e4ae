// Runs the ELF object check of every ELF target over arbitrary bytes held
// in memory, and when a file is recognised reads what a user of the library
// would: every section's contents, every header's name, the string tables,
// the checksum feed, the symbols and dynamic symbols with their versions,
// the relocations of every section, the dynamic relocations, the synthetic
// PLT symbols and the nearest-line lookup; recognition of the bytes as a map
// of the file, and the symbols (all or some of them) and the relocations
// read ahead from a map, must give what is read the ordinary way. Notes are
// read by recognition itself. Nothing may crash, leak or read out of bounds.
#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"
#include "objfile/elf/elfcode.h"
#include "objfile/elflink/elflink-relocs.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

void quiet(const char *, va_list) {}

zorv *open_in_memory(const uint8_t *data, size_t size, const zorv_target *target) {
  zorv *zfile = _zorv_new_descriptor();
  if (zfile == nullptr) return nullptr;
  zfile->target = target;
  zfile->direction = read_direction;
  zorv_set_filename(zfile, "fuzz.o");
  auto *bim = static_cast<zorv_in_memory *>(calloc(1, sizeof(zorv_in_memory)));
  size_t capacity = (size + 127) / 128 * 128;
  bim->buffer = static_cast<zorv_byte *>(calloc(capacity ? capacity : 128, 1));
  if (size != 0) memcpy(bim->buffer, data, size);
  bim->size = size;
  zfile->stream = bim;
  zfile->iovec = &_zorv_memory_iovec;
  zfile->flags |= FILE_IN_MEMORY;
  return zfile;
}

void ignore(const void *, size_t, void *) {}

// A pointer array as big as the target asks for, or none.
std::vector<void *> pointer_array(long bound) {
  if (bound < 0 || size_t(bound) > (size_t(1) << 24)) return {};
  return std::vector<void *>(size_t(bound) / sizeof(void *) + 1, nullptr);
}

std::vector<asymbol *> read_symbols(zorv *zfile, bool dynamic) {
  const zorv_target *t = zfile->target;
  std::vector<void *> space =
      pointer_array(dynamic ? t->dynamic_symtab_upper_bound(zfile) : t->symtab_upper_bound(zfile));
  if (space.empty()) return {};
  auto **syms = reinterpret_cast<asymbol **>(space.data());
  long n =
      dynamic ? t->canonicalize_dynamic_symtab(zfile, syms) : t->canonicalize_symtab(zfile, syms);
  if (n < 0) return {};
  std::vector<asymbol *> out(syms, syms + n);
  out.push_back(nullptr);
  for (long i = 0; i < n; ++i) {
    bool hidden = false;
    t->get_symbol_version_string(zfile, syms[i], true, &hidden);
  }
  return out;
}

void read_tables(zorv *zfile) {
  const zorv_target *t = zfile->target;
  std::vector<asymbol *> syms = read_symbols(zfile, false);
  std::vector<asymbol *> dynsyms = read_symbols(zfile, true);
  asymbol **symtab = syms.empty() ? nullptr : syms.data();
  asymbol **dyntab = dynsyms.empty() ? nullptr : dynsyms.data();

  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_RELOC) != 0) {
      std::vector<void *> space = pointer_array(t->reloc_upper_bound(zfile, sec));
      if (!space.empty())
        t->canonicalize_reloc(zfile, sec, reinterpret_cast<arelent **>(space.data()), symtab);
    }
    const char *file = nullptr, *function = nullptr;
    unsigned line = 0, discriminator = 0;
    t->find_nearest_line(zfile, symtab, sec, sec->size / 2, &file, &function, &line,
                         &discriminator);
  }
  std::vector<void *> space = pointer_array(t->dynamic_reloc_upper_bound(zfile));
  if (!space.empty())
    t->canonicalize_dynamic_reloc(zfile, reinterpret_cast<arelent **>(space.data()), dyntab);
  asymbol *synthetic = nullptr;
  t->get_synthetic_symtab(zfile, long(syms.empty() ? 0 : syms.size() - 1), symtab,
                          long(dynsyms.empty() ? 0 : dynsyms.size() - 1), dyntab, &synthetic);
  free(synthetic);
}

// The symbols read ahead from a map of the file are those the ordinary read
// gives, for the local part and for the whole table: the bytes stand for a
// map for the moment.
void compare_read_ahead(zorv *zfile, const uint8_t *data, size_t size) {
  elf_object_data *tdata = elf_tdata(zfile);
  Elf_Internal_Shdr *symtab = &tdata->symtab_hdr;
  size_t sizeof_sym = get_elf_backend_data(zfile)->s->sizeof_sym;
  if (size == 0 || symtab->sh_size == 0 || zfile->read_map != nullptr) return;
  zfile->read_map = data;
  zfile->read_map_size = size;
  auto same = [](const Elf_Internal_Sym *a, const Elf_Internal_Sym *b, size_t count) {
    for (size_t i = 0; i < count; ++i)
      if (a[i].st_name != b[i].st_name || a[i].st_value != b[i].st_value ||
          a[i].st_size != b[i].st_size || a[i].st_info != b[i].st_info ||
          a[i].st_other != b[i].st_other || a[i].st_shndx != b[i].st_shndx)
        return false;
    return true;
  };
  // The globals alone, from the first of them on, into a buffer of the
  // caller's, as the sorted buffers of kept groups read them.
  size_t total = size_t(symtab->sh_size / sizeof_sym);
  size_t first = std::min<size_t>(symtab->sh_info, total);
  if (total - first != 0 && total - first <= (size_t(1) << 20)) {
    std::vector<Elf_Internal_Sym> ahead(total - first);
    if (_zorv_elf_read_syms_ahead(zfile, symtab, total - first, first, ahead.data())) {
      Elf_Internal_Sym *own =
          zorv_elf_get_elf_syms(zfile, symtab, total - first, first, nullptr, nullptr, nullptr);
      if (own == nullptr || !same(ahead.data(), own, total - first)) abort();
      free(own);
    }
  }
  for (size_t count : {size_t(symtab->sh_info), total}) {
    if (count > (size_t(1) << 20)) continue;
    Elf_Internal_Sym *ahead = _zorv_elf_read_syms_ahead(zfile, symtab, count);
    Elf_Internal_Sym *own =
        zorv_elf_get_elf_syms(zfile, symtab, count, 0, nullptr, nullptr, nullptr);
    if (ahead != nullptr && (own == nullptr || !same(ahead, own, count))) abort();
    free(ahead);
    // Some of them: every third, from a place the input picks.
    std::vector<unsigned char> wanted(count);
    for (size_t i = size % 3; i < count; i += 3)
      wanted[i] = 1;
    std::vector<Elf_Internal_Sym> some(count);
    if (count != 0 && _zorv_elf_read_some_syms_ahead(zfile, symtab, count, wanted.data(),
                                                     some.data())) {
      for (size_t i = 0; i < count; ++i) {
        if (wanted[i] == 0) continue;
        Elf_Internal_Sym one;
        if (zorv_elf_get_elf_syms(zfile, symtab, 1, i, &one, nullptr, nullptr) == nullptr ||
            some[i].st_name != one.st_name || some[i].st_value != one.st_value ||
            some[i].st_size != one.st_size || some[i].st_info != one.st_info ||
            some[i].st_other != one.st_other || some[i].st_shndx != one.st_shndx)
          abort();
      }
    }
    free(own);
  }
  // The relocations of every section.
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if (sec->reloc_count == 0 || elf_section_data_of(sec) == nullptr ||
        elf_section_data_of(sec)->relocs != nullptr)
      continue;
    Elf_Internal_Rela *ahead = _zorv_elf_link_read_relocs_ahead(zfile, size, sec);
    if (ahead == nullptr) continue;
    Elf_Internal_Rela *own = _zorv_elf_link_read_relocs(zfile, sec, nullptr, nullptr, false);
    if (own == nullptr || memcmp(own, ahead, sec->reloc_count * sizeof(Elf_Internal_Rela)) != 0)
      abort();
    free(own);
    free(ahead);
  }
  zfile->read_map = nullptr;
  zfile->read_map_size = 0;
}

void walk(zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    // What a reader of the file would read: the sections that have contents.
    zorv_byte *contents = nullptr;
    if ((sec->flags & SEC_HAS_CONTENTS) != 0 &&
        zorv_get_full_section_contents(zfile, sec, &contents))
      free(contents);
    zorv_elf_index_to_section(zfile, elf_section_data_of(sec)->this_idx);
    _zorv_elf_section_to_index(zfile, sec);
  }
  for (uint32_t i = 0; i < tdata->num_sections; ++i) {
    Elf_Internal_Shdr *hdr = tdata->section_headers[i];
    zorv_elf_string_from_section(zfile, tdata->elf_header.e_shstrndx, hdr->sh_name);
    zorv_elf_string_from_section(zfile, hdr->sh_link, 1);
  }
  get_elf_backend_data(zfile)->s->checksum_contents(zfile, ignore, nullptr);
  read_tables(zfile);
}

// Recognition of the same bytes standing for a map of the file: the same
// answer, and the same section table, as reading them record by record.
void compare_mapped_recognition(const zorv_target *target, zorv *read, bool recognised,
                                const uint8_t *data, size_t size) {
  zorv *zfile = open_in_memory(data, size, target);
  if (zfile == nullptr) return;
  zfile->format = zorv_object;
  zfile->flags |= FILE_DECOMPRESS;
  zfile->link_input = 1;
  zfile->read_map = data;
  zfile->read_map_size = size;
  bool mapped = target->check_format[zorv_object](zfile) != nullptr;
  if (mapped != recognised) abort();
  if (mapped) {
    const elf_object_data *a = elf_tdata(zfile), *b = elf_tdata(read);
    if (a->num_sections != b->num_sections) abort();
    for (unsigned i = 0; i < a->num_sections; ++i) {
      const Elf_Internal_Shdr *x = a->section_headers[i], *y = b->section_headers[i];
      if (x->sh_name != y->sh_name || x->sh_type != y->sh_type || x->sh_flags != y->sh_flags ||
          x->sh_addr != y->sh_addr || x->sh_offset != y->sh_offset || x->sh_size != y->sh_size ||
          x->sh_link != y->sh_link || x->sh_info != y->sh_info ||
          x->sh_addralign != y->sh_addralign || x->sh_entsize != y->sh_entsize)
        abort();
    }
    if (zfile->flags != read->flags) abort();
  }
  zfile->read_map = nullptr;
  zfile->read_map_size = 0;
  zorv_close(zfile);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    return true;
  }();
  (void)initialised;

  for (const zorv_target *target :
       {&riscv_elf64_vec, &riscv_elf32_vec, &riscv_elf32_be_vec, &riscv_elf64_be_vec, &elf64_le_vec,
        &elf64_be_vec, &elf32_le_vec, &elf32_be_vec}) {
    zorv *zfile = open_in_memory(data, size, target);
    if (zfile == nullptr) return 0;
    zfile->format = zorv_object;
    // Decompress debugging sections as a link would.
    zfile->flags |= FILE_DECOMPRESS;
    zfile->link_input = 1;
    bool recognised = target->check_format[zorv_object](zfile) != nullptr;
    compare_mapped_recognition(target, zfile, recognised, data, size);
    if (recognised) {
      compare_read_ahead(zfile, data, size);
      walk(zfile);
    }
    zorv_close(zfile);
  }
  return 0;
}
