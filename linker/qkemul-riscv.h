// The four RISC-V ELF emulations.
//
// "elf64lriscv" (the default), "elf32lriscv", "elf64briscv" and "elf32briscv"
// differ only in word size, byte order and names, so they are one template.
// Each supplies the ELF emulation's hooks (qkelf.h) plus its own: defaults
// set before the options are read, the emulation's long options and -z
// keywords, the choice of one of 30 built-in scripts from the output kind and
// the layout options, and the hand-over of its settings to the RISC-V back
// end (gp relaxation, the ULEB128 check, the data-segment phase).
//
// Each emulation record is followed in memory by the emulation's RISC-V
// option record, which its option handler writes and the back end reads.
#pragma once

#include "linker/qkemul.h"
#include "objfile/riscv/elfnn-riscv.h"

// An emulation record and the option record that follows it.
struct qk_riscv_emulation {
  qk_emulation_type emulation;
  riscv_link_options options; // {relax_gp 1, check_uleb128 0} at start
};

extern qk_riscv_emulation qk_elf64lriscv;
extern qk_riscv_emulation qk_elf32lriscv;
extern qk_riscv_emulation qk_elf64briscv;
extern qk_riscv_emulation qk_elf32briscv;

// The records, as the emulation table lists them.
extern const qk_emulation_type &elf64lriscv_emulation;
extern const qk_emulation_type &elf32lriscv_emulation;
extern const qk_emulation_type &elf64briscv_emulation;
extern const qk_emulation_type &elf32briscv_emulation;

// --audit and --depaudit/-P of an emulation: names joined by the rpath
// separator, NULL when none was given.
struct riscv_emulation_lists {
  char *audit;
  char *depaudit;
};
riscv_emulation_lists *riscv_emulation_lists_of(const qk_emulation_type *emulation);

// The option codes of the emulations' long options.
enum : int {
  OPTION_BUILD_ID = 303,
  OPTION_EXCLUDE_LIBS = 304,
  OPTION_DISABLE_NEW_DTAGS = 377,
  OPTION_ENABLE_NEW_DTAGS = 378,
  OPTION_GROUP = 379,
  OPTION_EH_FRAME_HDR = 380,
  OPTION_NO_EH_FRAME_HDR = 381,
  OPTION_HASH_STYLE = 382,
  OPTION_PACKAGE_METADATA = 383,
  OPTION_AUDIT = 384,
  OPTION_COMPRESS_DEBUG = 385,
  OPTION_ROSEGMENT = 386,
  OPTION_NO_ROSEGMENT = 387,
  OPTION_RELAX_GP = 505,
  OPTION_NO_RELAX_GP = 506,
  OPTION_CHECK_ULEB128 = 507,
  OPTION_NO_CHECK_ULEB128 = 508,
};

// The 18 long options the emulations add to the option scanner's table.
inline constexpr int riscv_emulation_option_count = 18;
extern const util::option riscv_emulation_long_options[riscv_emulation_option_count + 1];

// The built-in scripts, in the order get_script tests for them.
enum riscv_script_variant : int {
  riscv_script_ur,                       // -Ur
  riscv_script_r,                        // -r
  riscv_script_n_text,                   // -N
  riscv_script_n_page,                   // -n
  riscv_script_pie_combreloc_sep_now_ro, // -pie -z combreloc -z separate-code -z relro -z now
                                         // --rosegment
  riscv_script_pie_combreloc_sep_now,    // -pie -z combreloc -z separate-code -z relro -z now
  riscv_script_pie_combreloc_relro_now,  // -pie -z combreloc -z relro -z now
  riscv_script_pie_combreloc_sep_ro,     // -pie -z combreloc -z separate-code --rosegment
  riscv_script_pie_combreloc_sep,        // -pie -z combreloc -z separate-code
  riscv_script_pie_combreloc,            // -pie -z combreloc
  riscv_script_pie_sep_ro,               // -pie -z separate-code --rosegment
  riscv_script_pie_sep,                  // -pie -z separate-code
  riscv_script_pie,                      // -pie
  riscv_script_shared_combreloc_sep_now_ro,
  riscv_script_shared_combreloc_sep_now,
  riscv_script_shared_combreloc_relro_now,
  riscv_script_shared_combreloc_sep_ro,
  riscv_script_shared_combreloc_sep,
  riscv_script_shared_combreloc,
  riscv_script_shared_sep_ro,
  riscv_script_shared_sep,
  riscv_script_shared,
  riscv_script_combreloc_sep_now,   // -z combreloc -z separate-code -z relro -z now
  riscv_script_combreloc_relro_now, // -z combreloc -z relro -z now
  riscv_script_combreloc_sep_ro,    // -z combreloc -z separate-code --rosegment
  riscv_script_combreloc_sep,       // -z combreloc -z separate-code
  riscv_script_combreloc,           // -z combreloc
  riscv_script_sep_ro,              // -z separate-code --rosegment
  riscv_script_sep,                 // -z separate-code
  riscv_script_default,             // normal executables
  riscv_script_count,
};

// The options a variant stands for, as its header comment names them
// ("-pie -z combreloc"); NULL for the default script.
const char *riscv_script_variant_options(riscv_script_variant variant);
// The variant the current settings select.
riscv_script_variant riscv_choose_script_variant();

// --exclude-libs: adds each name of a list separated by ',' or ':'.
void add_excluded_libs(const char *list);
