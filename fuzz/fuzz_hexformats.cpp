// Reads arbitrary bytes as each of the text memory-image formats (Intel hex,
// S-records with and without a symbol block, Tektronix hex): recognition,
// every section's contents and the symbol table must come back without
// crashing or reading out of bounds. A recognised file is also written back
// out in its own format, in memory.
#include "objfile/core/zorv.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void quiet(const char *, va_list) {}
void quiet_assert(const char *, const char *, const char *, int) {}

zorv *open_in_memory(const zorv_target *target, const uint8_t *data, size_t size) {
  zorv *zfile = _zorv_new_descriptor();
  if (zfile == nullptr) return nullptr;
  zfile->target = target;
  zfile->direction = read_direction;
  zorv_set_filename(zfile, "fuzz.hex");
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

// Copies the loadable sections of `ifile` to a new in-memory output.
void write_back(zorv *ifile) {
  zorv *ofile = _zorv_new_descriptor();
  if (ofile == nullptr) return;
  ofile->target = ifile->target;
  ofile->direction = no_direction;
  zorv_set_filename(ofile, "out.hex");
  if (!zorv_make_writable(ofile) || !zorv_set_format(ofile, zorv_object)) {
    zorv_close(ofile);
    return;
  }
  std::vector<std::pair<asection *, asection *>> pairs;
  for (asection *s = ifile->sections; s; s = s->next) {
    asection *o = zorv_make_section_anyway_with_flags(ofile, s->name, s->flags);
    if (!o) break;
    o->vma = s->vma;
    o->lma = s->lma;
    o->size = s->size;
    pairs.emplace_back(s, o);
  }
  for (auto [s, o] : pairs) {
    if (s->size == 0 || s->size > (1u << 20)) continue;
    std::vector<uint8_t> buf(s->size);
    if (zorv_get_section_contents(ifile, s, buf.data(), 0, s->size))
      zorv_set_section_contents(ofile, o, buf.data(), 0, s->size);
  }
  zorv_close(ofile);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    zorv_set_assert_handler(quiet_assert);
    return true;
  }();
  (void)initialised;

  for (const zorv_target *target : {&ihex_vec, &srec_vec, &symbolsrec_vec, &tekhex_vec}) {
    zorv *zfile = open_in_memory(target, data, size);
    if (zfile == nullptr) continue;
    if (zorv_check_format(zfile, zorv_object) && zfile->target == target) {
      for (asection *s = zfile->sections; s; s = s->next) {
        if (s->size > (1u << 20)) continue;
        std::vector<uint8_t> buf(s->size + 1);
        zorv_get_section_contents(zfile, s, buf.data(), 0, s->size);
      }
      long bound = target->symtab_upper_bound(zfile);
      if (bound > 0 && size_t(bound) < (1u << 24)) {
        std::vector<asymbol *> syms(size_t(bound) / sizeof(asymbol *) + 1);
        long n = target->canonicalize_symtab(zfile, syms.data());
        for (long i = 0; i < n; ++i)
          if (syms[size_t(i)]->name == nullptr) abort();
      }
      write_back(zfile);
    }
    zorv_close(zfile);
  }
  return 0;
}
