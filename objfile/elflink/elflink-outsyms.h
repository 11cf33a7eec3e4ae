// The output symbol table of an ELF link, and the global symbols in it.
//
// .symtab is built in two steps. While the final link runs, each symbol is
// staged: its name goes into the output's string-table builder and its
// record into a staging array of the link hash table. Only when all are in
// is the string table laid out (suffix sharing changes the offsets) and the
// staged records written in one piece with their final name offsets. The
// locals of the inputs come first (staged while each input is relocated),
// then the section symbols, then the link's global symbols, which this
// module stages in two traversals of the link hash table: first the globals
// that became local, then the rest. A global that is also dynamic is written
// into .dynsym with its .hash chain and .gnu.version entry on the way.
//
// This module also writes the import library: a relocatable object that
// other links use to resolve against the output's exported symbols.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elf/elf.h"
#include "objfile/elflink/elflink-final.h"
#include "objfile/elflink/elflink.h"

#include <cstdint>

// The closure of the two traversals over the global symbols.
struct elf_extsym_pass_info {
  bool failed;
  bool localsyms;     // the local pass: only symbols forced local
  bool file_sym_done; // the synthetic STT_FILE symbol was staged
  elf_final_link_info *flinfo;
};

// Stages one symbol: 1 staged, 0 error, any other value of the back end's
// output_symbol_hook (2: leave the symbol out) passed through. `h` is the
// symbol's hash entry, NULL for a local.
int elf_link_add_output_symbol(elf_final_link_info *flinfo, const char *name, Elf_Internal_Sym *sym,
                               asection *input_sec, elf_link_hash_entry *h);
// The same with the untyped record pointer the back-end hooks pass around
// (the type of elf_output_symbol_fn).
int elf_link_output_symbol_fn(void *flinfo, const char *name, Elf_Internal_Sym *sym,
                              asection *input_sec, elf_link_hash_entry *h);

// Link-hash traversal callback: stages one global (or forced-local) symbol
// and writes its .dynsym entry. `data` is an elf_extsym_pass_info; false
// stops the traversal with `failed` set.
bool elf_link_output_extsym(zorv_link_hash_entry *bh, void *data);

// False, with "too many sections" and error "nonrepresentable section on
// output", when a symbol's section index cannot be written in .dynsym (it
// has no extended-index table).
bool elf_check_dynsym_index(zorv *output, Elf_Internal_Sym *sym);

// Writes the staged symbols after .symtab's current contents, with their
// final name offsets. The string table must be finalised.
bool elf_link_write_staged_symbols(elf_final_link_info *flinfo);

// Writes info->out_implib_zorv from the output's symbol table.
bool elf_link_write_import_library(zorv *output, zorv_link_info *info);

// A service of symbol versioning in the link that the global pass calls;
// until that module is in the library, the weak form in
// elflink-outsyms-interim.cpp stands in for it.

// Whether an undefined symbol that shared objects reference is defined, at
// the base or first version, by another shared object of the link.
bool elf_link_check_versioned_symbol(zorv_link_info *info, const elf_backend_data *bed,
                                     elf_link_hash_entry *h);
