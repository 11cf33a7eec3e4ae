// The ELF emulation: what every RISC-V emulation shares with ELF linking in
// general, without knowing about RISC-V.
//
// It reconciles page sizes after parsing, classifies shared libraries as they
// are loaded, prepares the output once all inputs are open (import library,
// build-id and package notes, GNU properties, .eh_frame_hdr, the exec-stack
// note of a relocatable link, the needed-library search), tells the ELF
// linker about script assignments and sizes the dynamic sections before
// allocation, opens -l libraries as shared objects, places orphan sections
// and maps sections to segments. The RISC-V emulations point their hook
// slots at these routines or call them with their own search parameters.
//
// Segment mapping (qkelf-segments.cpp) repeats the layout after allocation
// until it is stable: relaxation may change sizes, SHF_LINK_ORDER sections
// must follow the order of the sections they are linked to, and the number
// of program headers changes the room left for the headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linker/qklang.h"
#include "objfile/core/linker.h"

struct ctf_dict;
struct elf_strtab_builder;
struct elf_link_hash_table;
struct exp_node_type;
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

// ---------------------------------------------------------------------------
// Hooks of the emulation record

// The ELF defaults set before the options are read: property notes decide
// indirect external access and protected-data copies unless an option does.
void qkelf_before_parse();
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

// ---------------------------------------------------------------------------
// Routines the emulations call with their own parameters. The six search
// parameters say how DT_NEEDED libraries are looked for: the -L path, the
// host's own paths (native), Linux- and FreeBSD-style configuration files,
// the word size (for "$LIB") and the installation prefix.

void qkelf_before_plugin_all_symbols_read(bool use_libpath, bool native, bool is_linux,
                                          bool is_freebsd, int elfsize, const char *prefix);
void qkelf_after_open(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int elfsize,
                      const char *prefix);
// Finds and loads the libraries that loaded shared libraries name in their
// DT_NEEDED entries.
void qkelf_handle_dt_needed(elf_link_hash_table *htab, bool use_libpath, bool native, bool is_linux,
                            bool is_freebsd, int elfsize, const char *prefix);
void qkelf_before_allocation(char *audit, char *depaudit, const char *default_interpreter);

// Appends `name` to a list of names joined by the rpath separator, unless
// it already is an element; a NULL list becomes a copy of the name.
void qkelf_append_to_path_list(char **list, const char *name);
// Tells the ELF linker about every symbol a script assigns (statement walk
// and expression walk).
void qkelf_find_statement_assignment(lang_statement_union_type *statement);
void qkelf_find_exp_assignment(exp_node_type *exp);
bool qkelf_has_prefix(const char *text, const char *prefix);

// ---------------------------------------------------------------------------
// Segment mapping

// Maps sections to segments after allocation, relaxing and laying out
// again while anything changes; `need_layout` forces one more layout.
void map_segments(bool need_layout);

// One input section of an output section, in the order the mapping made
// them, for the SHF_LINK_ORDER sort.
struct qkelf_link_order_entry {
  lang_input_section_type *statement;
  uint32_t creation_index;
};

// An output-section statement's emul_data: this header, then `capacity`
// entries in the same heap block (released with free()).
struct alignas(8) qkelf_link_order_record {
  uint32_t capacity;
  uint32_t count;
  uint32_t ordered; // entries whose section has a linked-to section
};
inline qkelf_link_order_entry *qkelf_link_order_entries(qkelf_link_order_record *record) {
  return reinterpret_cast<qkelf_link_order_entry *>(record + 1);
}
// The first record holds room for this many entries; a full one doubles.
inline constexpr uint32_t qkelf_link_order_initial_capacity = 64;

// Adds the input sections of `list` to their output statements' records;
// `os` is the output statement of the list, or NULL at the top.
void qkelf_collect_link_order_sections(lang_statement_union_type *list,
                                       lang_output_section_statement_type *os);
// One step of map_segments: collects the records on the first call, then
// sorts the SHF_LINK_ORDER sections of every output section by the order of
// the sections they are linked to (within the runs one wildcard pattern
// matched). True when any section moved, so that layout must be redone.
bool qkelf_order_link_order_sections();
// Negative, 0 or positive as `a` goes before, with or after `b`.
int qkelf_compare_link_order(const qkelf_link_order_entry *a, const qkelf_link_order_entry *b);
// Whether the statement tree was scanned for link-order records; the scan
// runs once per link.
extern bool qkelf_link_order_collected;

// The state of the CTF string-table walk: the output's string table and
// the next index (0 means start).
struct qkelf_ctf_strtab_iter_state {
  elf_strtab_builder *strtab;
  size_t next_index;
};
// The next string still referenced in the table and its final offset, or
// NULL at the end (the walk then starts over).
const char *qkelf_ctf_strtab_iter(uint32_t *offset, void *state);
// A symbol's value as CTF keeps it: the low 32 bits, but 1 for a non-zero
// value whose low 32 bits are zero.
uint32_t qkelf_ctf_symbol_value(uint64_t value);

// ---------------------------------------------------------------------------
// Services of the ELF linker's dynamic-section module that the library does
// not offer yet; qkelf-interim.cpp stands in for them until it does.

// Records a script assignment to `name` in the ELF link hash table.
bool zorv_elf_record_link_assignment(zorv *output, zorv_link_info *info, const char *name,
                                     bool provide, bool hidden);
// Sizes the dynamic sections before allocation; *interp receives the
// .interp section when there is one.
bool zorv_elf_size_dynamic_sections(zorv *output, const char *soname, const char *rpath,
                                    const char *filter_shlib, const char *audit,
                                    const char *depaudit, const char *const *auxiliary_filters,
                                    zorv_link_info *info, asection **interp);
bool zorv_elf_size_dynsym_hash_dynstr(zorv *output, zorv_link_info *info);
// The first TLS output section, recorded in the ELF link hash table.
asection *zorv_elf_link_find_tls_section(zorv *output, zorv_link_info *info);
