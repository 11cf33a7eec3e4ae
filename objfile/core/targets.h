// Target vectors and architecture records.
//
// A target is one object-file format in one byte order: a constant
// `zorv_target` of properties and operations. The library knows the sixteen
// targets of this program through one NULL-terminated list, searched in order
// by format recognition and by name lookup; a name that is not a target name
// may be a configuration triplet ("riscv64-unknown-elf"). Formats fill the
// slots they do not support with the shared default operations declared
// here, which set an error and return the failure value of their slot.
//
// The architecture records (`zorv_arch_info`) name a descriptor's processor
// family and machine; their API is declared at the end of this header.
#pragma once

#include "objfile/core/zorv.h"

// ---------------------------------------------------------------------------
// The sixteen targets, in search order.

extern const zorv_target riscv_elf64_vec;    // "elf64-littleriscv"
extern const zorv_target riscv_elf32_vec;    // "elf32-littleriscv"
extern const zorv_target riscv_elf32_be_vec; // "elf32-bigriscv"
extern const zorv_target riscv_elf64_be_vec; // "elf64-bigriscv"
extern const zorv_target riscv64_pei_vec;    // "pei-riscv64-little"
extern const zorv_target elf64_le_vec;       // "elf64-little"
extern const zorv_target elf64_be_vec;       // "elf64-big"
extern const zorv_target elf32_le_vec;       // "elf32-little"
extern const zorv_target elf32_be_vec;       // "elf32-big"
extern const zorv_target srec_vec;           // "srec"
extern const zorv_target symbolsrec_vec;     // "symbolsrec"
extern const zorv_target verilog_vec;        // "verilog"
extern const zorv_target tekhex_vec;         // "tekhex"
extern const zorv_target binary_vec;         // "binary"
extern const zorv_target ihex_vec;           // "ihex"
extern const zorv_target plugin_vec;         // "plugin"

// The number of targets of the list, without its NULL end.
inline constexpr unsigned zorv_target_count = 16;

// The compiled-in list, NULL-terminated.
extern const zorv_target *const _zorv_target_vector[zorv_target_count + 1];

// The list in force (the compiled-in one unless a test installed another),
// NULL-terminated.
const zorv_target *const *_zorv_target_list();
// The default target: the first entry of the default-vector list; NULL only
// when a test installed no default.
const zorv_target *_zorv_default_target();
// The associated targets, NULL-terminated (empty in this program).
const zorv_target *const *_zorv_associated_target_list();

// Replaces the target list and the default target, so that recognition can
// be exercised with made-up targets. A NULL list puts the compiled-in list
// and the compiled-in default back.
void _zorv_set_target_list_for_testing(const zorv_target *const *list,
                                       const zorv_target *default_target);

// ---------------------------------------------------------------------------
// Target selection

// The target of `name` (VEMOTARGET when NULL; the default for "default"),
// stored in `zfile` when one is given. NULL with error invalid zorv target
// for an unknown name.
const zorv_target *zorv_find_target(const char *name, zorv *zfile);
// Exact name, then configuration triplet; error invalid zorv target.
const zorv_target *_zorv_lookup_target(const char *name);
bool zorv_set_default_target(const char *name);
// A new NULL-terminated array of the target names in search order; the
// caller frees the array (not the names).
const char **zorv_target_list();
const zorv_target *zorv_iterate_over_targets(int (*predicate)(const zorv_target *, void *),
                                             void *arg);
const char *zorv_flavour_name(zorv_flavour flavour);
// The target of `name` as zorv_find_target gives it, with its data byte order,
// its leading symbol character and the printable architecture name that its
// name mentions (NULL when none); false for an unknown name.
bool zorv_get_target_info(const char *name, zorv *zfile, bool *is_bigendian, char *leading_char,
                          const char **def_target_arch);

// The compiler-plugin target tests used by format recognition: whether a
// target is the plugin target, and whether the library loaded plugins of
// its own (the plugin object format keeps that list).
bool zorv_plugin_target_p(const zorv_target *target);
bool zorv_plugin_has_loaded_plugins();

// ---------------------------------------------------------------------------
// Default operations
//
// Two of them fill slots of many types: they are objects that convert to a
// function pointer of whatever slot they are assigned to, and the function
// they give sets the error and returns the slot's failure value.

template <typename R, typename... A> using zorv_op_pointer = R (*)(A...);

// error invalid operation; NULL (false for boolean slots).
struct zorv_invalid_operation_null_op {
  template <typename R, typename... A> static R call(A...) {
    zorv_set_error(zorv_error_invalid_operation);
    return R();
  }
  template <typename R, typename... A> constexpr operator zorv_op_pointer<R, A...>() const {
    return &call<R, A...>;
  }
};
inline constexpr zorv_invalid_operation_null_op _zorv_invalid_operation_null{};

// error invalid operation; -1.
struct zorv_no_dynamic_upper_bound_op {
  template <typename... A> static long call(A...) {
    zorv_set_error(zorv_error_invalid_operation);
    return -1;
  }
  template <typename... A> constexpr operator zorv_op_pointer<long, A...>() const {
    return &call<A...>;
  }
};
inline constexpr zorv_no_dynamic_upper_bound_op _zorv_no_dynamic_upper_bound{};

void *_zorv_no_archive_read_member_header(zorv *zfile);
bool _zorv_invalid_operation_false(zorv *zfile, zorv_link_info *info);
zorv_cleanup _zorv_wrong_format(zorv *zfile);

bool _zorv_generic_update_map_timestamp(zorv *zfile);
bool _zorv_generic_merge_private_file_data(zorv *ifile, zorv_link_info *info);
bool _zorv_generic_copy_private_file_data(zorv *ifile, zorv *ofile);
bool _zorv_generic_set_private_flags(zorv *zfile, flagword flags);
bool _zorv_generic_copy_private_section_data(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                             zorv_link_info *info);
bool _zorv_generic_print_private_file_data(zorv *zfile, void *stream);
bool _zorv_generic_copy_private_symbol_data(zorv *ifile, asymbol *isym, zorv *ofile, asymbol *osym);
bool _zorv_generic_init_private_section_data(zorv *ifile, asection *isec, zorv *ofile, asection *osec,
                                             zorv_link_info *info);

long _zorv_no_symbols_upper_bound(zorv *zfile);
long _zorv_no_symbols_canonicalize_symtab(zorv *zfile, asymbol **symbols);
void _zorv_no_symbols_print_symbol(zorv *zfile, void *stream, asymbol *symbol,
                                   zorv_print_symbol_type how);
void _zorv_no_symbols_get_symbol_info(zorv *zfile, asymbol *symbol, struct zorv_symbol_info *info);
bool _zorv_no_symbols_is_local_label_name(zorv *zfile, const char *name);
bool _zorv_generic_is_local_label_name(zorv *zfile, const char *name);
bool _zorv_generic_is_target_special_symbol(zorv *zfile, asymbol *symbol);

long _zorv_no_relocs_upper_bound(zorv *zfile, asection *sec);
long _zorv_no_relocs_canonicalize(zorv *zfile, asection *sec, arelent **relocs, asymbol **symbols);
void _zorv_no_relocs_set(zorv *zfile, asection *sec, arelent **relocs, unsigned int count);

char *_zorv_no_core_file_failing_command(zorv *zfile);
int _zorv_no_core_file_failing_signal(zorv *zfile);
int _zorv_no_core_file_pid(zorv *zfile);
bool _zorv_no_core_file_matches_executable(zorv *core, zorv *exec);

void _zorv_no_cleanup(zorv *zfile);
void _zorv_empty_hook(zorv *zfile);

bool _zorv_generic_relax_section(zorv *zfile, asection *sec, zorv_link_info *info, bool *again);
bool _zorv_generic_gc_sections(zorv *zfile, zorv_link_info *info);
bool _zorv_generic_merge_sections(zorv *zfile, zorv_link_info *info);
bool _zorv_generic_lookup_section_flags(zorv_link_info *info, flag_info *flaginfo, asection *sec);
bool _zorv_generic_is_group_section(zorv *zfile, const asection *sec);
const char *_zorv_generic_group_name(zorv *zfile, const asection *sec);
bool _zorv_generic_discard_group(zorv *zfile, asection *group);

// Stubs that no target uses.
int _zorv_zero_int(zorv *zfile);
long _zorv_zero_long(zorv *zfile);
uint64_t _zorv_zero_vma(zorv *zfile);
void _zorv_empty_hook2(zorv *zfile, void *data);

// ---------------------------------------------------------------------------
// Architecture records

// The family list: the first record of each family chain, NULL-terminated.
extern const zorv_arch_info *const _zorv_archures_list[];
// The record of every descriptor until a format sets its architecture.
extern const zorv_arch_info _zorv_default_arch_struct;

// The RISC-V family: the default record "riscv", then "riscv:rv64", "riscv:rv32".
extern const zorv_arch_info _zorv_riscv_arch;
extern const zorv_arch_info _zorv_riscv_rv64_arch;
extern const zorv_arch_info _zorv_riscv_rv32_arch;

void zorv_set_arch_info(zorv *zfile, const zorv_arch_info *arg);
bool zorv_default_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach);
const zorv_arch_info *zorv_get_arch_info(const zorv *zfile);
zorv_architecture zorv_get_arch(const zorv *zfile);
unsigned long zorv_get_mach(const zorv *zfile);
unsigned int zorv_arch_bits_per_address(const zorv *zfile);
unsigned int zorv_arch_bits_per_byte(const zorv *zfile);
const char *zorv_printable_arch_name(const zorv *zfile);
unsigned int zorv_octets_per_byte(const zorv *zfile, const asection *sec);
const zorv_arch_info *zorv_arch_get_compatible(const zorv *zfile, const zorv *bfile,
                                               bool accept_unknowns);

const zorv_arch_info *zorv_lookup_arch(zorv_architecture arch, unsigned long machine);
unsigned int zorv_arch_mach_octets_per_byte(zorv_architecture arch, unsigned long machine);
const char *zorv_printable_arch_mach(zorv_architecture arch, unsigned long machine);
const zorv_arch_info *zorv_find_arch_by_name(const char *string);
// A new NULL-terminated heap array of every record's printable name; the
// caller frees the array (not the names). NULL when memory runs out.
const char **zorv_arch_list();

const zorv_arch_info *zorv_default_compatible(const zorv_arch_info *a, const zorv_arch_info *b);
bool zorv_default_scan_arch(const zorv_arch_info *info, const char *string);
void *zorv_default_arch_fill(zorv_size_type count, bool big_endian, bool code);
// The unused entry: error invalid operation; NULL.
const zorv_arch_info *zorv_arch_invalid_operation(const zorv *zfile);
