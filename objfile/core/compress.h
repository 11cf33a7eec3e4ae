// Compressed sections.
//
// Debugging information is large and compresses well, so object files may
// store their debug sections compressed, in one of two forms:
//  - the legacy form: a section named ".zdebug_*" whose contents are "ZLIB",
//    the uncompressed size as 8 big-endian bytes, then zlib data;
//  - the ELF form: a section with SHF_COMPRESSED whose contents begin with an
//    ELF compression header (type, uncompressed size and alignment; 12 bytes
//    for ELF32, 24 for ELF64, in the file's byte order) naming zlib or zstd.
// A payload may hold several zlib streams one after another; they expand to
// the concatenation of their data.
//
// Readers never see the difference: a compressed input section is prepared
// once (its size becomes the uncompressed size, its stored size is kept in
// `compressed_size`) and zorv_get_full_section_contents expands it whenever
// its whole contents are asked for. On output a section is compressed in the
// form the file asks for, and kept uncompressed when compression would not
// make it smaller.
#pragma once

#include "objfile/core/zorv.h"

// The compression a front end asks for by name ("--compress-debug-sections=").
enum zorv_compression_type : uint32_t {
  COMPRESSION_NONE = 0,
  COMPRESSION_ZLIB_LEGACY = 2, // "ZLIB" and a .zdebug_ name
  COMPRESSION_ZLIB = 4,        // ELF compression header, zlib
  COMPRESSION_ZSTD = 8,        // ELF compression header, zstd
  COMPRESSION_UNKNOWN = 16,
};

// The states of asection::compress_status under the names this module uses.
inline constexpr unsigned SECTION_PLAIN = COMPRESS_SECTION_NONE;
// The in-memory contents are the compressed form, to be written as they are.
inline constexpr unsigned SECTION_COMPRESSED = COMPRESS_SECTION_DONE;
// Stored compressed; reading the whole contents expands them.
inline constexpr unsigned SECTION_DECOMPRESS_ZLIB = DECOMPRESS_SECTION_ZLIB;
inline constexpr unsigned SECTION_DECOMPRESS_ZSTD = DECOMPRESS_SECTION_ZSTD;

// ch_type of an ELF compression header.
inline constexpr unsigned zorv_ch_compress_none = 0;
inline constexpr unsigned zorv_ch_compress_zlib = 1;
inline constexpr unsigned zorv_ch_compress_zstd = 2;

// Sizes of the headers in front of compressed data.
inline constexpr int zorv_legacy_compression_header_size = 12;
inline constexpr int zorv_elf32_compression_header_size = 12;
inline constexpr int zorv_elf64_compression_header_size = 24;

// Option names, matched without regard to case; COMPRESSION_UNKNOWN for any
// other name.
zorv_compression_type zorv_compression_type_from_name(const char *name);
// "none", "zlib-gnu", "zlib" or "zstd"; NULL for any other value.
const char *zorv_compression_type_name(zorv_compression_type type);

// Reads the first bytes of a section and tells whether it is stored
// compressed. *header_size: 12 or 24 for an ELF header (-1 when that header
// is bad), 0 for the legacy form or an ELF section without SHF_COMPRESSED.
// *uncompressed_size: the size the header gives, else the section's size.
// *alignment_power: from the ELF header, else 0. *ch_type: from the ELF
// header, else zorv_ch_compress_none.
bool zorv_read_compression_header(zorv *zfile, asection *sec, int *header_size,
                                  zorv_size_type *uncompressed_size, unsigned int *alignment_power,
                                  unsigned int *ch_type);
// Checks the ELF compression header at `bytes` (at least 12 or 24 bytes, by
// the file's class) of a section with SHF_COMPRESSED: a known type and an
// alignment of 0 or a power of two. False for any other file or section.
bool _zorv_check_elf_compression_header(zorv *zfile, const zorv_byte *bytes, asection *sec,
                                        unsigned int *ch_type, zorv_size_type *size,
                                        unsigned int *alignment_power);
// Compressed, with a valid header and a nonzero uncompressed size.
bool zorv_is_section_compressed(zorv *zfile, asection *sec);
// Prepares a compressed input section for transparent decompression.
bool zorv_init_section_decompress_status(zorv *zfile, asection *sec);
// The whole contents of a section, uncompressed, into *buffer, or into a new
// heap block that the caller frees when *buffer is NULL. A section with
// nothing to read leaves *buffer NULL and succeeds.
bool zorv_get_full_section_contents(zorv *zfile, asection *sec, zorv_byte **buffer);
// Expands `in` into exactly `out_size` bytes at `out`.
bool _zorv_decompress_contents(bool zstd, const zorv_byte *in, zorv_size_type in_size,
                               zorv_byte *out, zorv_size_type out_size);
// Reads an input section and compresses it in memory.
bool zorv_init_section_compress_status(zorv *zfile, asection *sec);
// Compresses a section of an output file from a heap block it takes over.
bool zorv_compress_section(zorv *zfile, asection *sec, zorv_byte *contents);
// Compresses the section's in-memory contents (its size is the current
// size); the uncompressed size, or all ones on failure.
zorv_size_type zorv_compress_section_contents(zorv *zfile, asection *sec);
// Writes the compression header the file asks for in front of compressed data.
void zorv_update_compression_header(zorv *zfile, zorv_byte *contents, asection *sec);
// The size of the ELF compression header of a section with SHF_COMPRESSED
// (without a section: of the header the file asks for), else 0.
int zorv_compression_header_size(zorv *zfile, asection *sec);

// Copying a section from one file to another. The setup gives the section's
// name and size in the output: ".zdebug_" becomes ".debug_" when the output
// does not use the legacy form, ".debug_" becomes ".zdebug_" for a section
// compressed in the legacy form, and an ELF compression header or a property
// note changes size between ELF classes. The conversion rewrites the
// contents (*buffer, a heap block that may be replaced, of *size bytes) the
// same way.
bool zorv_convert_section_setup(zorv *ifile, asection *isec, zorv *ofile, const char **new_name,
                                zorv_size_type *new_size);
bool zorv_convert_section_contents(zorv *ifile, asection *isec, zorv *ofile, zorv_byte **buffer,
                                   zorv_size_type *size);

// What compressed and merged sections need of the ELF section headers,
// which the ELF format keeps in its own section data. The ELF format
// installs these hooks at start-up; until it has, ELF sections are treated as
// having no header flags (so only the legacy form is recognised).
struct zorv_elf_section_header_hooks {
  uint64_t (*get_flags)(const asection *sec); // sh_flags
  void (*set_flags)(asection *sec, uint64_t flags);
  void (*set_addralign)(asection *sec, uint64_t addralign);
  // sh_offset of an output section; all ones while the section waits to be
  // compressed at the end of the write.
  uint64_t (*get_offset)(const asection *sec);
  // The buffer of such an output section's contents (NULL when none).
  zorv_byte *(*get_contents)(const asection *sec);
  // Property notes (".note.gnu.property") converted between ELF classes.
  zorv_size_type (*converted_property_size)(zorv *ifile, zorv *ofile);
  bool (*convert_property_contents)(zorv *ifile, asection *isec, zorv *ofile, zorv_byte **buffer,
                                    zorv_size_type *size);
};
void _zorv_set_elf_section_header_hooks(const zorv_elf_section_header_hooks *hooks);
const zorv_elf_section_header_hooks *_zorv_get_elf_section_header_hooks();
