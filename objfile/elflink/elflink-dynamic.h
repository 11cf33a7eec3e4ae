// Dynamic sections, dynamic symbols and the sizing of a dynamic link.
//
// A link that makes or uses shared objects needs sections the inputs do
// not have: .interp names the program interpreter, .dynsym/.dynstr hold the
// symbols the dynamic loader resolves, .dynamic is the loader's table of
// contents (DT_* entries), and the back end adds its GOT, PLT and copy
// relocation areas. They all live in one input chosen for the purpose
// (`dynobj`). This module also answers the two questions every relocation
// asks (does a reference bind inside the output; is the symbol dynamic),
// decides the stack permissions of the output, lets the back end allocate
// PLT, GOT and copy relocations for each symbol, and appends to .dynamic
// every entry whose presence is known before addresses are assigned; the
// final link fills in their values.
#pragma once

#include "objfile/elflink/elflink.h"

// ---------------------------------------------------------------------------
// Dynamic sections and linker-made symbols

// The GOT sections (.rela.got, .got, .got.plt) and _GLOBAL_OFFSET_TABLE_;
// true at once when .got exists.
bool _zorv_elf_create_got_section(zorv *zfile, zorv_link_info *info);
// The generic PLT, GOT and copy-relocation sections of a dynamic link.
bool _zorv_elf_create_target_dynamic_sections(zorv *zfile, zorv_link_info *info);
// Defines a hidden linker-made symbol at the start of `section`; null on failure.
elf_link_hash_entry *_zorv_elf_define_linker_symbol(zorv *zfile, zorv_link_info *info,
                                                    asection *section, const char *name);

// A script assignment to `name` (PROVIDE when `provide`, hidden when `hidden`).
bool zorv_elf_record_link_assignment(zorv *output, zorv_link_info *info, const char *name,
                                     bool provide, bool hidden);
// A local symbol of `input` in .dynsym: 0 failure, 1 recorded, 2 its section is discarded.
int zorv_elf_link_record_local_dynamic_symbol(zorv_link_info *info, zorv *input,
                                              int64_t input_indx);
// Its dynamic index, or -1.
int64_t _zorv_elf_link_lookup_local_dynsym_index(zorv_link_info *info, zorv *input,
                                                 int64_t input_indx);
// The define_start_stop target operation for __start_/__stop_ and
// .startof./.sizeof. symbols; null when the symbol is not to be defined.
zorv_link_hash_entry *zorv_elf_define_start_stop(zorv_link_info *info, const char *name,
                                                 asection *section);
// Records a shared object as DT_NEEDED: -1 error, 0 added, 1 already there.
int zorv_elf_add_dt_needed_tag(zorv *zfile, zorv_link_info *info);
// In a PIE an undefined weak symbol without dynamic index is made dynamic.
bool _zorv_elf_link_record_pie_undefweak(zorv_link_info *info, elf_link_hash_entry *h);

// Whether references to `h` bind within the output; with `local_protected`
// set it is the test for calls (protected functions bind locally).
bool _zorv_elf_symbol_refs_local_p(elf_link_hash_entry *h, zorv_link_info *info,
                                   bool local_protected);
// Whether `h` is resolved by the dynamic loader.
bool _zorv_elf_dynamic_symbol_p(elf_link_hash_entry *h, zorv_link_info *info,
                                bool not_local_protected);
// Whether references to `h` bind within the output (SYMBOLIC_BIND).
bool elf_symbolic_bind(const elf_link_hash_entry *h, const zorv_link_info *info);

// Moves a copy-relocated variable into `dynbss`.
bool _zorv_elf_adjust_dynamic_copy(zorv_link_info *info, elf_link_hash_entry *h, asection *dynbss);

// The ".rela"/".rel" + name section of an input section in `dynobj`, made on
// first use and recorded in the section's ELF data; null on failure.
asection *_zorv_elf_make_dynamic_reloc_section(asection *sec, zorv *dynobj, unsigned int align,
                                               zorv *zfile, bool is_rela);
// The same without making it.
asection *_zorv_elf_get_dynamic_reloc_section(zorv *zfile, asection *sec, bool is_rela);

// Back-end defaults: section symbols in .dynsym, the index sections, the
// GOT entry size.
bool _zorv_elf_omit_section_dynsym_default(zorv *output, zorv_link_info *info, asection *section);
bool _zorv_elf_omit_section_dynsym_all(zorv *output, zorv_link_info *info, asection *section);
void _zorv_elf_init_1_index_section(zorv *output, zorv_link_info *info);
void _zorv_elf_init_2_index_sections(zorv *output, zorv_link_info *info);
zorv_vma _zorv_elf_default_got_entry_size(zorv *zfile, zorv_link_info *info, elf_link_hash_entry *h,
                                          zorv *input, uint64_t symndx);

// ---------------------------------------------------------------------------
// Sizing and .dynamic entries

// The traversal record of the sizing callbacks.
struct elf_info_failed {
  zorv_link_info *info;
  bool failed;
};

// Decides which symbols are dynamic, attaches versions, picks the stack
// permissions, lets the back end size PLT/GOT/copies and appends the known
// .dynamic entries. `interp` receives dynobj's .interp (or null).
bool zorv_elf_size_dynamic_sections(zorv *output, const char *soname, const char *rpath,
                                    const char *filter_shlib, const char *audit,
                                    const char *depaudit, const char *const *auxiliary_filters,
                                    zorv_link_info *info, asection **interp);
// Appends one {tag, value} to .dynamic.
bool _zorv_elf_add_dynamic_entry(zorv_link_info *info, int64_t tag, uint64_t value);
// The relocation-related entries and DT_TEXTREL (back ends' late sizing).
bool _zorv_elf_add_dynamic_tags(zorv *output, zorv_link_info *info, bool need_dynamic_reloc);
// Traversal callbacks of the sizing; `data` is an elf_info_failed.
bool _zorv_elf_fix_symbol_flags(elf_link_hash_entry *h, elf_info_failed *eif);
bool _zorv_elf_adjust_dynamic_symbol(elf_link_hash_entry *h, void *data);
// Makes an exported (or forced-dynamic) regular symbol dynamic unless the
// version script makes it local.
bool _zorv_elf_export_symbol(elf_link_hash_entry *h, void *data);
// `data` is the zorv_link_info.
bool _zorv_elf_maybe_set_textrel(elf_link_hash_entry *h, void *data);
bool elf_link_gc_sweep_symbol(elf_link_hash_entry *h, void *data);
// The input section of the entry's first dynamic relocation in a read-only
// output section; null when none.
asection *_zorv_elf_find_readonly_dynreloc(elf_link_hash_entry *h);
// The first thread-local output section, aligned for the whole TLS run.
asection *zorv_elf_link_find_tls_section(zorv *output, zorv_link_info *info);
// The merge_sections target operation: hands mergeable inputs to the merger.
bool _zorv_elf_merge_sections(zorv *output, zorv_link_info *info);
// Stack size from a legacy symbol, defaulting to `default_size`.
bool zorv_elf_stack_segment_size(zorv *output, zorv_link_info *info, const char *legacy_symbol,
                                 zorv_vma default_size);
bool _zorv_elf_size_group_sections(zorv_link_info *info);
bool _zorv_elf_strip_zero_sized_dynamic_sections(zorv_link_info *info);
