// Separate debug files and build ids: reading an object's build id and its
// links to debug files, finding and verifying those files, and making the
// ".gnu_debuglink" section of an output.
#pragma once

#include "objfile/core/zorv.h"

// The CRC-32 (reflected 0xEDB88320) of `len` bytes, continuing from `crc`.
uint32_t zorv_calc_gnu_debuglink_crc32(uint32_t crc, const unsigned char *buf, size_t len);

// The file's build id from its ".note.gnu.build-id", cached; NULL when none.
const zorv_build_id *zorv_get_build_id(zorv *zfile);
// The ".gnu_debuglink" contents (heap, starting with the name) and its CRC.
char *zorv_get_debug_link_info(zorv *zfile, uint32_t *crc32_out);
// The ".gnu_debugaltlink" contents (heap, starting with the name) and, in a
// new heap block, the build id after the name.
char *zorv_get_alt_debug_link_info(zorv *zfile, zorv_size_type *buildid_len,
                                   zorv_byte **buildid_out);

using debug_name_getter = char *(*)(zorv *zfile, void *data);
using debug_file_check = bool (*)(const char *name, void *data);
// Tries the usual places of a separate debug file in order; the heap path of
// the first one `check` accepts, or NULL.
char *_zorv_find_separate_debug_file(zorv *zfile, const char *dir, bool include_dirs,
                                     debug_name_getter get_name, debug_file_check check,
                                     void *func_data);

char *zorv_follow_debuglink(zorv *zfile, const char *dir);
char *zorv_follow_debugaltlink(zorv *zfile, const char *dir);
char *zorv_follow_build_id_debuglink(zorv *zfile, const char *dir);

asection *zorv_create_debuglink_section(zorv *zfile, const char *filename);
bool zorv_fill_in_debuglink_section(zorv *zfile, asection *sect, const char *filename);
