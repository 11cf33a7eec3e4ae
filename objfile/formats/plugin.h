// The plugin object format: files that hold only a compiler's intermediate
// language, read through compiler plugins.
//
// The "plugin" target recognises a file by asking the plugins whether they
// claim it; the symbols a claiming plugin describes become the file's symbol
// table, so archive maps, listings and archive searches see them. In a link
// the link editor registers its own recogniser and the target asks only
// that; other callers of the library name a plugin, or the program whose
// plugin directories are searched, and the library loads plugins itself.
//
// Also here: opening an input for a plugin (one descriptor number per input,
// one shared number for all members of an archive) and releasing it.
#pragma once

#include "objfile/core/zorv.h"
#include "objfile/formats/plugin-api.h"

// The link editor's recogniser: (file, known used) -> cleanup or NULL.
using zorv_plugin_recognizer = zorv_cleanup (*)(zorv *zfile, bool known_used);

void zorv_plugin_set_program_name(const char *program_name);
void zorv_plugin_set_plugin(const char *plugin_path);
void zorv_plugin_register_linker_object_p(zorv_plugin_recognizer recognizer);
// False without a registered recogniser; otherwise whether it claims the
// file, asked with known used false (the archive-map walk).
bool zorv_plugin_call_linker_object_p(zorv *zfile);

// Opens `zfile` (a file or an archive member) for a plugin: fills the
// name, descriptor number, offset and size of `file`. False on failure.
bool zorv_plugin_open_input(zorv *zfile, qk_plugin_input_file *file);
// Releases a descriptor number that zorv_plugin_open_input gave for
// `zfile` (or, with no file, closes it).
void zorv_plugin_close_file_descriptor(zorv *zfile, int fd);

// The target's operations.
zorv_cleanup zorv_plugin_object_p(zorv *zfile);
long zorv_plugin_get_symtab_upper_bound(zorv *zfile);
long zorv_plugin_canonicalize_symtab(zorv *zfile, asymbol **symbols);
asymbol *zorv_plugin_make_empty_symbol(zorv *zfile);
void zorv_plugin_get_symbol_info(zorv *zfile, asymbol *symbol, struct zorv_symbol_info *info);
bool zorv_plugin_copy_private_file_data(zorv *ifile, zorv *ofile);
bool zorv_plugin_copy_private_section_data(zorv *ifile, asection *isec, zorv *ofile,
                                           asection *osec, zorv_link_info *info);
bool zorv_plugin_copy_private_symbol_data(zorv *ifile, asymbol *isym, zorv *ofile,
                                          asymbol *osym);
bool zorv_plugin_print_private_file_data(zorv *zfile, void *stream);
char *zorv_plugin_core_file_failing_command(zorv *zfile);
int zorv_plugin_core_file_failing_signal(zorv *zfile);
int zorv_plugin_core_file_pid(zorv *zfile);
void zorv_plugin_print_symbol(zorv *zfile, void *stream, asymbol *symbol,
                              zorv_print_symbol_type how);
int zorv_plugin_sizeof_headers(zorv *zfile, zorv_link_info *info);
