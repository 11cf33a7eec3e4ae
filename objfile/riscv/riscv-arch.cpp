// The RISC-V architecture records and the small name tests of the back end.
//
// RISC-V has one family record that stands for the family as a whole (the
// default, 64-bit, machine 0) and one record per base word size: machine 164
// for RV64 and 132 for RV32, the machines the ELF back end gives files of
// each class. Any two RISC-V records are compatible here: whether an RV32
// and an RV64 file may meet in one link is the flag merge's decision, which
// can say why it refuses.
#include "objfile/riscv/riscv-arch.h"

#include "utility/chartab.h"

#include <cstdio>
#include <cstring>

namespace {

bool starts_ignoring_case(const char *text, const char *prefix) {
  for (; *prefix != 0; ++text, ++prefix)
    if (*text == 0 || char_tolower(*text) != char_tolower(*prefix)) return false;
  return true;
}

constexpr zorv_arch_info riscv_record(int32_t bits, uint64_t mach, const char *printable,
                                      bool the_default, const zorv_arch_info *next) {
  return {
      .bits_per_word = bits,
      .bits_per_address = bits,
      .bits_per_byte = 8,
      .arch = zorv_arch_riscv,
      .mach = mach,
      .arch_name = "riscv",
      .printable_name = printable,
      .section_align_power = 3,
      .the_default = the_default,
      .compatible = riscv_arch_compatible,
      .scan = riscv_arch_scan,
      .fill = zorv_default_arch_fill,
      .next = next,
      .max_reloc_offset_into_insn = 0,
  };
}

} // namespace

// The chain, default first: "riscv", "riscv:rv64", "riscv:rv32".
constinit const zorv_arch_info _zorv_riscv_rv32_arch =
    riscv_record(32, 132, "riscv:rv32", false, nullptr);
constinit const zorv_arch_info _zorv_riscv_rv64_arch =
    riscv_record(64, 164, "riscv:rv64", false, &_zorv_riscv_rv32_arch);
constinit const zorv_arch_info _zorv_riscv_arch =
    riscv_record(64, 0, "riscv", true, &_zorv_riscv_rv64_arch);

const zorv_arch_info *riscv_arch_compatible(const zorv_arch_info *a, const zorv_arch_info *b) {
  return a->arch == b->arch ? a : nullptr;
}

bool riscv_arch_scan(const zorv_arch_info *info, const char *name) {
  if (zorv_default_scan_arch(info, name)) return true;
  // The family record would otherwise take every "riscv..." text.
  return !info->the_default && starts_ignoring_case(name, info->printable_name);
}

bool riscv_elf_is_mapping_symbol(const char *name) {
  return std::strcmp(name, "$d") == 0 || std::strcmp(name, "$x") == 0 ||
         std::strncmp(name, "$xrv", 4) == 0;
}

void riscv_priv_spec_class(unsigned major, unsigned minor, unsigned revision,
                           riscv_spec_class *spec_class) {
  struct version {
    const char *text;
    riscv_spec_class spec;
  };
  static constexpr version versions[] = {
      {"1.9.1", riscv_priv_spec_1p9p1},
      {"1.10", riscv_priv_spec_1p10},
      {"1.11", riscv_priv_spec_1p11},
      {"1.12", riscv_priv_spec_1p12},
  };
  char text[36];
  if (revision != 0)
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, revision);
  else
    std::snprintf(text, sizeof text, "%u.%u", major, minor);
  for (const version &v : versions)
    if (std::strcmp(text, v.text) == 0) {
      *spec_class = v.spec;
      return;
    }
}
