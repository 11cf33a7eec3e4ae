// Feeds arbitrary bytes to the reading of compressed sections. The first
// byte picks the file (not ELF, or ELF of either class and byte order, with
// or without SHF_COMPRESSED on the section), the section's name and how a
// successfully read section is compressed again; the rest is the stored
// contents of the section. Recognising, preparing and expanding it must not
// crash, hang or read out of bounds; whatever expands must compress and
// expand back to the same bytes.
#include "objfile/core/zorv.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void quiet(const char *, va_list) {}

zorv_target make_target(bool big, bool elf) {
  zorv_target t{};
  t.name = "fuzz";
  t.flavour = elf ? zorv_target_elf_flavour : zorv_target_unknown_flavour;
  t.byteorder = t.header_byteorder = big ? ZORV_ENDIAN_BIG : ZORV_ENDIAN_LITTLE;
  t.zorv_getx64 = t.zorv_h_getx64 = big ? zorv_get_be64 : zorv_get_le64;
  t.zorv_getx32 = t.zorv_h_getx32 = big ? zorv_get_be32 : zorv_get_le32;
  t.zorv_getx16 = t.zorv_h_getx16 = big ? zorv_get_be16 : zorv_get_le16;
  t.zorv_putx64 = t.zorv_h_putx64 = big ? zorv_put_be64 : zorv_put_le64;
  t.zorv_putx32 = t.zorv_h_putx32 = big ? zorv_put_be32 : zorv_put_le32;
  t.zorv_putx16 = t.zorv_h_putx16 = big ? zorv_put_be16 : zorv_put_le16;
  t.write_contents[zorv_object] = [](zorv *) { return true; };
  t.close_and_cleanup = [](zorv *) { return true; };
  t.free_cached_info = _zorv_free_cached_info;
  t.new_section_hook = _zorv_generic_new_section_hook;
  t.get_section_contents = _zorv_generic_get_section_contents;
  t.set_section_contents = _zorv_generic_set_section_contents;
  t.make_empty_symbol = _zorv_generic_make_empty_symbol;
  return t;
}

// Index: elf * 4 + class64 * 2 + big.
const zorv_target targets[8] = {
    make_target(false, false), make_target(true, false), make_target(false, false),
    make_target(true, false),  make_target(false, true), make_target(true, true),
    make_target(false, true),  make_target(true, true),
};

const zorv_elf_hooks class_hooks = {
    .arch_size =
        [](const zorv_target *t) { return t == &targets[6] || t == &targets[7] ? 64 : 32; },
};

// The one flag word the section headers hold here.
uint64_t section_flags;
const zorv_elf_section_header_hooks header_hooks = {
    .get_flags = [](const asection *) { return section_flags; },
    .set_flags = [](asection *, uint64_t flags) { section_flags = flags; },
    .set_addralign = [](asection *, uint64_t) {},
    .get_offset = [](const asection *) -> uint64_t { return 0; },
    .get_contents = [](const asection *) -> zorv_byte * { return nullptr; },
    .converted_property_size = nullptr,
    .convert_property_contents = nullptr,
};

zorv *new_file(const zorv_target *target, zorv_direction direction) {
  zorv *zfile = _zorv_new_descriptor();
  if (!zfile) return nullptr;
  zfile->target = target;
  zfile->direction = direction;
  zfile->format = zorv_object;
  zorv_set_filename(zfile, "fuzz.o");
  return zfile;
}

// A file reading a private copy of the bytes from memory, followed by
// `padding` zeros.
zorv *memory_file(const zorv_target *target, const uint8_t *data, size_t size, size_t padding) {
  zorv *zfile = new_file(target, read_direction);
  if (!zfile) return nullptr;
  auto *bim = static_cast<zorv_in_memory *>(calloc(1, sizeof(zorv_in_memory)));
  size_t capacity = (size + padding + 127) / 128 * 128;
  bim->buffer = static_cast<zorv_byte *>(calloc(capacity ? capacity : 128, 1));
  if (size) memcpy(bim->buffer, data, size);
  bim->size = size + padding;
  zfile->stream = bim;
  zfile->iovec = &_zorv_memory_iovec;
  zfile->flags |= FILE_IN_MEMORY;
  return zfile;
}

// Reads a section holding `data` the way a reader of inputs does. The
// expanded contents (heap) or NULL. The file may hold more than the section:
// a file far smaller than what a section expands to is taken as corrupt.
zorv_byte *expand(const zorv_target *target, bool elf_compressed, const char *name,
                  const uint8_t *data, size_t size, size_t padding, zorv_size_type *expanded_size) {
  zorv *zfile = memory_file(target, data, size, padding);
  if (!zfile) return nullptr;
  asection *sec = zorv_make_section_with_flags(zfile, name, SEC_HAS_CONTENTS | SEC_DEBUGGING);
  zorv_byte *buf = nullptr;
  if (sec) {
    sec->size = size;
    section_flags = elf_compressed ? 0x800 : 0;
    int header_size;
    zorv_size_type uncompressed;
    unsigned int alignment, ch_type;
    zorv_read_compression_header(zfile, sec, &header_size, &uncompressed, &alignment, &ch_type);
    zorv_is_section_compressed(zfile, sec);
    if (zorv_init_section_decompress_status(zfile, sec) &&
        zorv_get_full_section_contents(zfile, sec, &buf))
      *expanded_size = sec->size;
  }
  zorv_close_all_done(zfile);
  return buf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    _zorv_set_elf_hooks(&class_hooks);
    _zorv_set_elf_section_header_hooks(&header_hooks);
    return true;
  }();
  (void)initialised;
  if (size < 1) return 0;
  uint8_t mode = data[0];
  data++, size--;

  const zorv_target *target = &targets[mode & 7];
  bool elf_compressed = (mode & 8) != 0;
  const char *name = (mode & 16) ? ".debug_str" : ".zdebug_info";

  zorv_size_type expanded_size = 0;
  zorv_byte *expanded = expand(target, elf_compressed, name, data, size, 0, &expanded_size);

  // Whatever expanded goes round again: compressed as asked, read back.
  if (expanded && expanded_size) {
    zorv *out = new_file(target, write_direction);
    out->flags |= FILE_COMPRESS | ((mode & 32) ? FILE_COMPRESS_GABI : 0) |
                  ((mode & 64) ? FILE_COMPRESS_ZSTD : 0);
    asection *osec = zorv_make_section_with_flags(out, ".debug_info", SEC_HAS_CONTENTS);
    osec->size = expanded_size;
    osec->filepos = -1;
    section_flags = 0;
    auto *copy = static_cast<zorv_byte *>(malloc(size_t(expanded_size)));
    memcpy(copy, expanded, size_t(expanded_size));
    if (!zorv_compress_section(out, osec, copy)) abort();
    if (osec->compress_status == SECTION_COMPRESSED) {
      zorv_size_type again_size = 0;
      bool elf_form = (section_flags & 0x800) != 0;
      zorv_byte *again = expand(target, elf_form, ".zdebug_info", osec->contents, osec->size,
                                size_t(expanded_size), &again_size);
      if (!again || again_size != expanded_size || memcmp(again, expanded, expanded_size) != 0)
        abort();
      free(again);
    } else if (osec->size != expanded_size ||
               memcmp(osec->contents, expanded, expanded_size) != 0) {
      abort();
    }
    zorv_close_all_done(out);
  }
  free(expanded);

  // The expanders themselves, with an output size taken from the input.
  if (size >= 2) {
    size_t out_size = (size_t(data[0]) << 8 | data[1]) + 1;
    auto *out = static_cast<zorv_byte *>(malloc(out_size));
    _zorv_decompress_contents(false, data + 2, size - 2, out, out_size);
    _zorv_decompress_contents(true, data + 2, size - 2, out, out_size);
    free(out);
  }
  return 0;
}
