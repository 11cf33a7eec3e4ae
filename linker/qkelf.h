// The ELF emulation: what every RISC-V emulation shares with ELF linking in
// general, without knowing about RISC-V.
//
// It reconciles page sizes after parsing, classifies shared libraries as they
// are loaded, prepares the output once all inputs are open (import library,
// build-id and package notes, .eh_frame_hdr, the needed-library search),
// sizes the dynamic sections before allocation, opens -l libraries as shared
// objects, places orphan sections and maps sections to segments. The RISC-V
// emulations point their hook slots at these routines or call them with
// their own search parameters.
#pragma once

#include "linker/qklang.h"

struct ctf_dict;
struct elf_strtab_builder;
struct Elf_Internal_Sym;

// --build-id and --package-metadata: the style or JSON text, NULL when off.
extern char *build_id_option;
extern char *package_metadata_option;

// --exclude-libs: archive names whose members' symbols are not exported
// ("ALL" for every archive), newest first.
struct excluded_lib {
  excluded_lib *next;
  char *name;
};
extern excluded_lib *exclude_libs_list;

// Hooks of the emulation record.
void qkelf_after_parse();
void qkelf_before_place_orphans();
void qkelf_set_output_arch();
void qkelf_finish();
bool qkelf_open_dynamic_archive(const char *arch, const char *search_dir,
                                lang_input_statement_type *entry);
lang_output_section_statement_type *qkelf_place_orphan(asection *section, const char *name,
                                                       int constraint);
bool qkelf_recognized_file(lang_input_statement_type *entry);
bool qkelf_emit_ctf_early();
void qkelf_acquire_strings_for_ctf(ctf_dict *dict, elf_strtab_builder *strtab);
void qkelf_new_dynsym_for_ctf(ctf_dict *dict, int symbol_index, Elf_Internal_Sym *symbol);

// Routines the emulations call with their own parameters. The six search
// parameters say how DT_NEEDED libraries are looked for: the -L path, the
// host's own paths (native), Linux- and FreeBSD-style configuration files,
// the word size (for "$LIB") and the installation prefix.
void qkelf_before_plugin_all_symbols_read(bool use_libpath, bool native, bool is_linux,
                                          bool is_freebsd, int elfsize, const char *prefix);
void qkelf_after_open(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int elfsize,
                      const char *prefix);
void qkelf_before_allocation(char *audit, char *depaudit, const char *default_interpreter);
// Maps sections to segments after allocation, relaxing and laying out
// again while anything changes; `need_layout` forces one more layout.
void map_segments(bool need_layout);

// Appends `name` to a list of names joined by the rpath separator, unless
// it already is an element; a NULL list becomes a copy of the name.
void qkelf_append_to_path_list(char **list, const char *name);
