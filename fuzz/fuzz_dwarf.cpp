// Fuzzes the DWARF 2-5 line and function lookup with arbitrary debugging
// sections.
//
// Input: one byte of options (bit 0: big-endian target), then the contents
// of .debug_info, .debug_abbrev, .debug_line, .debug_str, .debug_line_str,
// .debug_str_offsets, .debug_addr, .debug_ranges and .debug_rnglists, each
// preceded by a two-byte little-endian length (the last takes what is left).
// Lookups are made at a spread of addresses of a code section and, by
// symbol, for a function and a data symbol, then the inliner chain is
// walked; the reader must never crash, hang, leak or read out of bounds.
#include "objfile/core/libzorv.h"
#include "objfile/core/zorv.h"
#include "objfile/elf/elf-target.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

zorv_target make_target(bool big_endian) {
  zorv_target t{};
  t.name = big_endian ? "fuzz-big" : "fuzz-little";
  t.byteorder = t.header_byteorder = big_endian ? ZORV_ENDIAN_BIG : ZORV_ENDIAN_LITTLE;
  t.zorv_getx64 = big_endian ? zorv_get_be64 : zorv_get_le64;
  t.zorv_putx64 = big_endian ? zorv_put_be64 : zorv_put_le64;
  t.zorv_getx32 = big_endian ? zorv_get_be32 : zorv_get_le32;
  t.zorv_putx32 = big_endian ? zorv_put_be32 : zorv_put_le32;
  t.zorv_getx16 = big_endian ? zorv_get_be16 : zorv_get_le16;
  t.zorv_putx16 = big_endian ? zorv_put_be16 : zorv_put_le16;
  t.close_and_cleanup = [](zorv *) { return true; };
  t.free_cached_info = _zorv_free_cached_info;
  t.new_section_hook = _zorv_generic_new_section_hook;
  t.get_section_contents = _zorv_generic_get_section_contents;
  t.make_empty_symbol = _zorv_generic_make_empty_symbol;
  return t;
}

const zorv_target little_target = make_target(false);
const zorv_target big_target = make_target(true);

const char *const section_names[] = {".debug_info", ".debug_abbrev",   ".debug_line",
                                     ".debug_str",  ".debug_line_str", ".debug_str_offsets",
                                     ".debug_addr", ".debug_ranges",   ".debug_rnglists"};
constexpr size_t section_total = sizeof section_names / sizeof section_names[0];

void quiet(const char *, va_list) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  bool big = data[0] & 1;
  ++data;
  --size;
  std::vector<std::vector<uint8_t>> contents(section_total);
  for (size_t i = 0; i < section_total; ++i) {
    size_t len = size;
    if (i + 1 < section_total) {
      if (size < 2) break;
      len = size_t(data[0]) | size_t(data[1]) << 8;
      data += 2;
      size -= 2;
      if (len > size) len = size;
    }
    contents[i].assign(data, data + len);
    data += len;
    size -= len;
  }
  if (contents[0].empty()) return 0;

  zorv_set_error_handler(quiet);
  zorv *zfile = _zorv_new_descriptor();
  if (!zfile) return 0;
  zfile->target = big ? &big_target : &little_target;
  zfile->direction = read_direction;
  zfile->format = zorv_object;
  zfile->flags = FILE_EXEC; // addresses as they are: no temporary placement
  zorv_set_filename(zfile, "fuzz.o");
  for (size_t i = 0; i < section_total; ++i) {
    if (contents[i].empty()) continue;
    asection *s = zorv_make_section_with_flags(zfile, section_names[i],
                                               SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_DEBUGGING);
    if (!s) continue;
    s->contents = contents[i].data();
    s->size = contents[i].size();
  }
  asection *text = zorv_make_section_with_flags(zfile, ".text", SEC_CODE | SEC_ALLOC);

  void *info = nullptr;
  const zorv_vma offsets[] = {0, 1, 4, 8, 0x10, 0x20, 0x100, 0x1000, 0x10000, ~zorv_vma(0)};
  for (zorv_vma offset : offsets) {
    const char *filename, *function;
    unsigned int line, discriminator;
    if (text)
      _zorv_dwarf2_find_nearest_line(zfile, nullptr, nullptr, text, offset, &filename, &function,
                                     &line, &discriminator, dwarf_debug_sections, &info);
    while (_zorv_dwarf2_find_inliner_info(zfile, &filename, &function, &line, &info)) {
    }
  }
  if (text) {
    asymbol *sym = zfile->target->make_empty_symbol(zfile);
    if (sym) {
      sym->name = "main";
      sym->section = text;
      sym->flags = SYM_GLOBAL | SYM_FUNCTION;
      for (zorv_vma value : {zorv_vma(0), zorv_vma(8)}) {
        sym->value = value;
        const char *filename;
        unsigned int line;
        _zorv_dwarf2_find_nearest_line(zfile, nullptr, sym, nullptr, 0, &filename, nullptr, &line,
                                       nullptr, dwarf_debug_sections, &info);
        sym->flags = SYM_GLOBAL | SYM_OBJECT;
      }
    }
  }
  _zorv_dwarf2_cleanup_debug_info(zfile, &info);
  zorv_close(zfile);
  return 0;
}
