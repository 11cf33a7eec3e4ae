// Build-id and package-metadata notes.
//
// --build-id gives the output an ELF note ".note.gnu.build-id" whose
// descriptor identifies this particular output: a digest (MD5 or SHA-1) of
// the file as written, 16 random bytes, or bytes the user spelled in hex.
// --package-metadata gives it a ".note.package" note carrying a text
// (usually JSON naming the package the binary belongs to).
//
// Both notes are made as sections of one input file once the inputs are
// open, so the script places them like any other section; their bytes are
// written only after the rest of the output, because a digest needs the
// finished file. The ELF writer calls the two writers below at that point.
#pragma once

#include <cstddef>

#include "objfile/core/zorv.h"

// Descriptor size of a --build-id style: "md5" 16, "sha1" 20, "uuid" 16,
// "0x" followed by hex digit pairs (optionally separated by ':' or '-') one
// byte per pair; 0 for anything else (unrecognised).
size_t compute_build_id_size(const char *style);

// True for "md5", "sha1", "uuid" and any text beginning "0x".
bool validate_build_id_style(const char *style);

// The routine that feeds the whole output file, as written, to `process`.
using build_id_checksum_fn = bool (*)(zorv *zfile, void (*process)(const void *, size_t, void *),
                                      void *arg);

// Fills `id` (`size` bytes, which compute_build_id_size gave for `style`)
// with the identifier of `zfile`. False when the digest could not be
// computed or the random device gave fewer bytes than asked; `id` then holds
// no usable identifier. An unchecked style ends the process.
bool generate_build_id(zorv *zfile, const char *style, build_id_checksum_fn checksum_contents,
                       unsigned char *id, size_t size);

// Make the note sections in input `ifile` and register their writers with
// the output (link_info.output_zorv). False, with a warning where there is
// something to say, when the note is not made.
bool qkelf_setup_build_id(zorv *ifile);
bool qkelf_setup_package_metadata(zorv *ifile);

// The writers the ELF format calls once the output's contents are written.
// False only when the note could not be written into the file (or, for the
// build id, when no identifier could be computed).
bool qkelf_write_build_id(zorv *ofile);
bool qkelf_write_package_metadata(zorv *ofile);

// Where "uuid" reads its random bytes; tests point it elsewhere.
extern const char *build_id_random_source;
