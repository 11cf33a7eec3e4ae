// Shared pieces of the PE fuzz targets: an in-memory input descriptor and
// the walk over everything the reader offers for one recognised file.
#pragma once

#include "fuzz_link_support.h"
#include "objfile/core/zorv.h"
#include "objfile/formats/pe.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pe_fuzz {

inline void quiet_assert(const char *, const char *, const char *, int) {}

inline void init() {
  static bool done = [] {
    zorv_init();
    zorv_set_error_handler(fuzz_link::quiet);
    zorv_set_assert_handler(quiet_assert);
    return true;
  }();
  (void)done;
}

// The input's own stream; an import member replaces it with the buffer of
// the object built, and the original is then the caller's to free.
inline zorv_in_memory *original_stream = nullptr;

inline void release_original() {
  if (original_stream != nullptr) {
    free(original_stream->buffer);
    free(original_stream);
    original_stream = nullptr;
  }
}

inline zorv *open_in_memory(const uint8_t *data, size_t size, const char *name) {
  zorv *zfile = fuzz_link::open_in_memory(data, size, &riscv64_pei_vec, name);
  if (zfile != nullptr) original_stream = static_cast<zorv_in_memory *>(zfile->stream);
  return zfile;
}

// Closes a descriptor; frees the original stream when recognition replaced it.
inline void close(zorv *zfile) {
  bool replaced = zfile->stream != original_stream;
  zorv_close(zfile);
  if (replaced) release_original();
  original_stream = nullptr;
}

inline FILE *sink() {
  static FILE *f = fopen("/dev/null", "w");
  return f;
}

// Sections, symbols, printing, relocations and line lookups of a file.
inline void walk(zorv *zfile) {
  const zorv_target *t = zfile->target;
  for (asection *s = zfile->sections; s; s = s->next) {
    if (s->size == 0 || s->size > (1u << 20)) continue;
    std::vector<uint8_t> buf(s->size);
    t->get_section_contents(zfile, s, buf.data(), 0, s->size);
  }
  std::vector<asymbol *> syms(1, nullptr);
  long bound = t->symtab_upper_bound(zfile);
  if (bound > 0 && size_t(bound) < (1u << 26)) {
    syms.resize(size_t(bound) / sizeof(asymbol *) + 1);
    long n = t->canonicalize_symtab(zfile, syms.data());
    for (long i = 0; i < n; ++i) {
      if (syms[size_t(i)]->name == nullptr) abort();
      t->print_symbol(zfile, sink(), syms[size_t(i)], zorv_print_symbol_all);
      struct zorv_symbol_info info;
      t->get_symbol_info(zfile, syms[size_t(i)], &info);
    }
    if (n < 0) syms.assign(1, nullptr);
  }
  for (asection *s = zfile->sections; s; s = s->next) {
    long rb = t->reloc_upper_bound(zfile, s);
    if (rb > 0 && size_t(rb) < (1u << 24)) {
      std::vector<arelent *> rels(size_t(rb) / sizeof(arelent *) + 1);
      t->canonicalize_reloc(zfile, s, rels.data(), syms.data());
    }
    const char *file, *fn;
    unsigned line, disc;
    for (zorv_vma off : {zorv_vma(0), zorv_vma(4), s->size / 2, s->size + 0x200})
      t->find_nearest_line(zfile, syms.data(), s, off, &file, &fn, &line, &disc);
    t->group_name(zfile, s);
  }
  t->print_private_file_data(zfile, sink());
}

} // namespace pe_fuzz
