// Writing an ELF file when its descriptor is closed.
//
// After the layout (elf-layout.h) has fixed the headers and the contents of
// the sections were written, the close of an ELF output writes the rest, in
// an order that matters: the relocation sections, then the sections whose
// place was left open (a debug section is compressed only now, when all of
// it is known, and a compressed one may change its name), the section
// names, the contents held by headers, .shstrtab, the back end's last word,
// the section headers and file header, and last the notes that digest the
// whole finished file (build id, package metadata).
//
// A file written without a link (a copy of an object, say) also gets its
// symbol table here: locals first, then globals, with sh_info at the first
// global, and one symbol per section for relocations to refer to.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

struct elf_strtab_builder;

// The write_contents operations of ELF objects and core files.
bool _zorv_elf_write_object_contents(zorv *zfile);
bool _zorv_elf_write_core_contents(zorv *zfile);

// Back-end defaults: the file header of a new output; its adjustment once
// the program headers are known (a PIE not based at 0 is ET_EXEC); the last
// step before the headers are written (EI_OSABI).
bool _zorv_elf_default_init_file_header(zorv *zfile, zorv_link_info *info);
bool _zorv_elf_default_modify_headers(zorv *zfile, zorv_link_info *info);
bool _zorv_elf_final_write_processing(zorv *zfile);

// Builds .symtab of a file written without a link into symtab_hdr.contents
// (and the extended indices into their header); the filled .strtab builder
// is handed back through `strtab` for the layout to place and emit.
bool _zorv_elf_write_symbol_table(zorv *zfile, elf_strtab_builder **strtab, bool relocatable,
                                  zorv_link_info *info);

// Orders the output symbols (locals, then globals; a symbol per section)
// and gives each its index in its user-data word. Returns the number of
// locals through *local_count and of all symbols through *count.
bool _zorv_elf_order_output_symbols(zorv *zfile, unsigned int *local_count, unsigned int *count);

// The .symtab index of a symbol of an output relocation; -1 (error "no
// symbols") when it has none.
int _zorv_elf_symbol_index_of(zorv *zfile, asymbol **sym_ref);

// The ".zdebug" form of a ".debug" name, in the file's arena; NULL when
// memory runs out.
char *_zorv_elf_zdebug_name(zorv *zfile, const char *name);

// Places the headers the layout left open (offset -1) from next_file_pos
// on, compressing debug sections and naming them, then .shstrtab and the
// section header table.
bool _zorv_elf_place_deferred_sections(zorv *zfile);
