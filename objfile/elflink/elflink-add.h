// Adding an ELF input's symbols to the link.
//
// Every input the front end loads comes here once: an archive has members
// pulled for the symbols the link still needs; a relocatable object or a
// shared library has every global symbol entered into the ELF link hash
// table, resolved against what is there by the ELF merge rules. A shared
// library contributes more than symbols: its SONAME becomes the name of the
// DT_NEEDED entry the output will carry, its own DT_NEEDED and run-path
// entries tell the front end which further libraries to load, its symbol
// versions are kept with the names (x@@V for the default version of x, x@V
// for another), and a library given under --as-needed is entered
// tentatively: when none of its definitions satisfies a reference, the
// table is put back exactly as it was before the library was seen.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"

struct elf_link_hash_entry;
struct zorv_link_needed_list;

// The link_add_symbols operation of the ELF targets: archives through member
// selection, objects and shared libraries through the ELF merge rules; any
// other file fails with "invalid operation".
bool zorv_elf_link_add_symbols(zorv *zfile, zorv_link_info *info);

// Back-end defaults of the common-symbol slots and of notice_as_needed.
bool _zorv_elf_common_definition(Elf_Internal_Sym *sym);
unsigned int _zorv_elf_common_section_index(asection *section);
asection *_zorv_elf_common_section(asection *section);
// Tells the front end's notice callback about an as-needed library: action 0
// about to add it, 1 not needed (its symbols were taken back), 2 needed.
bool _zorv_elf_notice_as_needed(zorv *zfile, zorv_link_info *info, int action);

// The actions of notice_as_needed.
enum elf_notice_as_needed_action : int {
  notice_as_needed = 0,
  notice_not_needed = 1,
  notice_needed = 2,
};

// The ELF type under which a common symbol is written in a relocatable
// output (--elf-stt-common); only for relocatable links.
int elf_link_convert_common_type(zorv_link_info *info, int type);

// Whether `name` is on `list` before `stop` as named by a library that is
// itself needed (not as-needed, or recursively on the list).
bool elf_link_on_needed_list(const char *name, zorv_link_needed_list *list,
                             zorv_link_needed_list *stop);
// Records `zfile` as the first file that named `name` (first-definition
// table; only once it exists). Copies the name when asked.
void elf_link_add_to_first_hash(zorv *zfile, zorv_link_info *info, const char *name, bool copy);

// ---------------------------------------------------------------------------
// Dynamic sections and dynamic symbols, as adding symbols needs them

// Makes the linker's dynamic sections (once per link) in the file chosen to
// own them. False when the table is not ELF or a section cannot be made.
bool _zorv_elf_link_create_dynamic_sections(zorv *zfile, zorv_link_info *info);
// Gives the entry a provisional .dynsym index and its name a place in
// .dynstr, unless it has one or must stay local.
bool zorv_elf_link_record_dynamic_symbol(zorv_link_info *info, elf_link_hash_entry *h);
// Defines a hidden linker-made symbol at the start of `section`
// (elflink-dynamic.cpp); null on failure.
elf_link_hash_entry *_zorv_elf_define_linker_symbol(zorv *zfile, zorv_link_info *info,
                                                    asection *section, const char *name);
