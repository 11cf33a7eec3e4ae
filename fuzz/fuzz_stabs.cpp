// Fuzzes the stabs line lookup with arbitrary .stab and .stabstr contents.
//
// Input: one byte of options (bit 0: big-endian target, bit 1: the
// "$GDB_SYMBOLS$"/"$GDB_STRINGS$" names), two bytes (little-endian) giving
// the length of the .stab contents, the .stab contents, and the .stabstr
// contents as the rest. The lookup is asked at every address the stabs name
// and just after it, so both the index search and the cached path run.
#include "objfile/core/zorv.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

zorv_target make_target(bool big_endian) {
  zorv_target t{};
  t.name = big_endian ? "fuzz-big" : "fuzz-little";
  t.byteorder = t.header_byteorder = big_endian ? ZORV_ENDIAN_BIG : ZORV_ENDIAN_LITTLE;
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

asection *add_section(zorv *zfile, const char *name, std::vector<uint8_t> &bytes) {
  asection *s = zorv_make_section_with_flags(zfile, name, SEC_HAS_CONTENTS | SEC_IN_MEMORY);
  if (s) {
    s->contents = bytes.data();
    s->size = bytes.size();
  }
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  uint8_t options = data[0];
  size_t stab_len = size_t(data[1]) | size_t(data[2]) << 8;
  data += 3;
  size -= 3;
  if (stab_len > size) stab_len = size;
  std::vector<uint8_t> stab(data, data + stab_len);
  std::vector<uint8_t> str(data + stab_len, data + size);

  bool big = options & 1;
  zorv *zfile = _zorv_new_descriptor();
  if (!zfile) return 0;
  zfile->target = big ? &big_target : &little_target;
  zfile->direction = read_direction;
  zfile->format = zorv_object;
  zorv_set_filename(zfile, "fuzz.o");
  bool gdb = options & 2;
  add_section(zfile, gdb ? "$GDB_SYMBOLS$" : ".stab", stab);
  add_section(zfile, gdb ? "$GDB_STRINGS$" : ".stabstr", str);
  asection *text = zorv_make_section(zfile, ".text");

  std::vector<zorv_vma> offsets = {0, ~zorv_vma(0)};
  for (size_t i = 0; i + 12 <= stab.size() && offsets.size() < 256; i += 12) {
    zorv_vma value = zorv_get_32(zfile, &stab[i + 8]);
    offsets.push_back(value);
    offsets.push_back(value + 5);
  }

  void *info = nullptr;
  for (zorv_vma offset : offsets) {
    bool found;
    const char *filename, *function;
    unsigned int line;
    if (!_zorv_stab_find_nearest_line(zfile, nullptr, text, offset, &found, &filename, &function,
                                      &line, &info))
      break;
    // Whatever was found must be readable text.
    if (found && filename) (void)strlen(filename);
    if (found && function) (void)strlen(function);
  }
  _zorv_stab_cleanup(zfile, info);
  zorv_close_all_done(zfile);
  return 0;
}
