// Format recognition: deciding which target's object, archive or core format
// an open file is in, by letting each target try to parse it.
#pragma once

#include "objfile/core/zorv.h"

// The state of a descriptor saved around one recognition try, so that what a
// failed try attached can be thrown away and a kept try put back.
struct zorv_preserve {
  void *marker; // a 1-byte arena block; releasing it frees everything after it
  void *tdata;
  flagword flags;
  const zorv_iovec *iovec;
  void *stream;
  const zorv_arch_info *arch_info;
  zorv_build_id *build_id;
  zorv_cleanup cleanup; // of the try whose state this is; NULL before any try
  asection *sections;
  asection *section_last;
  uint32_t section_count;
  uint32_t section_id; // the library-wide next section id
  uint32_t symcount;
  bool read_only;
  zorv_vma start_address;
  zorv_hash_table section_table;
  // The saved table was empty and the tries go on using it: the descriptor
  // keeps it, and putting the saved state back only empties it again.
  bool section_table_shared;
};

// Recognises `zfile` as `format`. With `matching` given, it is set to NULL and,
// when several targets fit equally well, to a new NULL-terminated array of
// their names (the caller frees the array).
bool zorv_check_format_matches(zorv *zfile, zorv_format format, const char ***matching);
bool zorv_check_format(zorv *zfile, zorv_format format);
// Decides whether a recognised object carries intermediate language for a
// compiler plugin (zorv::lto_type).
void zorv_set_lto_type(zorv *zfile);
// Writes the contents of the file's object-only section (".gnu_object_only")
// to a new temporary file with the suffix ".obj-only.o" and returns its name
// (checked-malloc; the caller removes the file). NULL with the error set when
// there is no such section or it cannot be read or written.
char *zorv_extract_object_only_section(zorv *zfile);
const char *zorv_format_name(zorv_format format);

bool _zorv_preserve_save(zorv *zfile, zorv_preserve *preserve, zorv_cleanup cleanup);
void _zorv_preserve_reset(zorv *zfile, uint32_t section_id, zorv_preserve *preserve,
                          zorv_cleanup cleanup);
zorv_cleanup _zorv_preserve_restore(zorv *zfile, zorv_preserve *preserve);
void _zorv_preserve_finish(zorv *zfile, zorv_preserve *preserve);
