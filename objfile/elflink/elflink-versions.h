// Symbol versioning in a link.
//
// Every dynamic symbol carries a version: one the output defines (a node of
// the version script, or a default version named after the output) or one
// of a shared library it binds to. While the dynamic sections are sized this
// module attaches each symbol to its version-script node, hides what the
// script makes local, and builds .gnu.version_d (the versions the output
// defines) and .gnu.version_r (the versions it needs from each library,
// with glibc's GLIBC_ABI_DT_RELR marker when relative relocations are
// packed). .gnu.version itself is filled when the symbols are written.
#pragma once

#include "objfile/elflink/elflink-dynamic.h"
#include "objfile/elflink/elflink-outsyms.h"

// The traversal record of the version-need collection: `vers` is the next
// version index to hand out.
struct elf_find_verdep_info {
  zorv_link_info *info;
  uint32_t vers;
  bool failed;
};

// Marks the exact global patterns that name a versioned definition (P@V or
// P@@V), attaches every entry to its version (_zorv_elf_link_assign_sym_version)
// and, unless undefined versions are allowed, reports every exact pattern
// that named nothing ("%s: undefined version: %s") and fails with bad value.
bool _zorv_elf_link_assign_versions(zorv *output, zorv_link_info *info);

// Traversal callback; `data` is an elf_info_failed.
bool _zorv_elf_link_assign_sym_version(elf_link_hash_entry *h, void *data);

// Finds the script node named `version` for the versioned entry `h`;
// *hide tells whether the node's local patterns make it local.
bool _zorv_elf_link_hide_versioned_symbol(zorv_link_info *info, elf_link_hash_entry *h,
                                          const char *version, elf_version_node **node, bool *hide);
// Hides `h` when the script makes it local; true when it did.
bool _zorv_elf_link_hide_sym_by_version(zorv_link_info *info, elf_link_hash_entry *h);

// Builds .gnu.version_d in dynobj (or excludes it) and sets the output's
// definition count. The base definition is named `soname`, or the output
// file's base name when it is null.
bool _zorv_elf_link_size_version_definitions(zorv *output, zorv_link_info *info,
                                             const char *soname);

// Traversal callback; `data` is an elf_find_verdep_info.
bool _zorv_elf_link_find_version_dependencies(elf_link_hash_entry *h, void *data);
// Adds the version names (null-terminated list) as needs of libc.so.*.
bool _zorv_elf_link_add_libc_version_dependency(elf_find_verdep_info *rinfo,
                                                const char *const *version_names);
// GLIBC_ABI_DT_RELR when relative relocations are packed.
bool _zorv_elf_link_add_dt_relr_dependency(elf_find_verdep_info *rinfo);

// Collects the version needs (traversal above, then the libc needs) and
// builds .gnu.version_r in dynobj (or excludes it); sets the output's need
// count.
bool _zorv_elf_link_size_version_needs(zorv *output, zorv_link_info *info);

// elf_link_check_versioned_symbol is declared in elflink-outsyms.h.
