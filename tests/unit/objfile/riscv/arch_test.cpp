// The RISC-V architecture records: names that select them, compatibility,
// mapping symbols and privileged specification classes.
#include "objfile/riscv/riscv-arch.h"

#include "objfile/core/zorv.h"

#include <gtest/gtest.h>

namespace {

TEST(RiscvArch, RecordsUseTheRiscvOperations) {
  for (const zorv_arch_info *ap = _zorv_archures_list[0]; ap != nullptr; ap = ap->next) {
    SCOPED_TRACE(ap->printable_name);
    EXPECT_EQ(ap->compatible, riscv_arch_compatible);
    EXPECT_EQ(ap->scan, riscv_arch_scan);
    EXPECT_EQ(ap->fill, zorv_default_arch_fill);
  }
}

TEST(RiscvArch, ScanAcceptsMachineNamesWithExtensions) {
  struct scan_case {
    const char *text;
    const zorv_arch_info *found; // the first record of the list that accepts it
  } cases[] = {
      {"riscv", &_zorv_riscv_arch},
      {"RISCV", &_zorv_riscv_arch},
      {"riscv:rv32", &_zorv_riscv_rv32_arch},
      {"riscv:rv64", &_zorv_riscv_rv64_arch},
      {"RISCV:RV32IMAC", &_zorv_riscv_rv32_arch}, // the printable name as a prefix
      {"riscv:rv64gc", &_zorv_riscv_rv64_arch},
      {"riscv:rv64imafdc_zicsr", &_zorv_riscv_rv64_arch},
      {"riscvrv32", &_zorv_riscv_rv32_arch}, // the default matching's colon-less form
      {"riscv:rv", nullptr},
      {"riscv:rv128", nullptr},
      {"riscv:", &_zorv_riscv_arch},
      {"riscv64", nullptr},
      {"rv64gc", nullptr},
  };
  for (const scan_case &c : cases)
    EXPECT_EQ(zorv_find_arch_by_name(c.text), c.found) << c.text;

  // The family record takes only what the default matching takes: a prefix
  // of its printable name is not enough.
  EXPECT_FALSE(riscv_arch_scan(&_zorv_riscv_arch, "riscv:rv64gc"));
  EXPECT_FALSE(riscv_arch_scan(&_zorv_riscv_arch, "riscvxyz"));
  EXPECT_TRUE(riscv_arch_scan(&_zorv_riscv_rv64_arch, "riscv:RV64X"));
  EXPECT_FALSE(riscv_arch_scan(&_zorv_riscv_rv64_arch, "riscv:rv6"));
}

TEST(RiscvArch, AnyTwoRiscvRecordsAreCompatible) {
  const zorv_arch_info *records[] = {&_zorv_riscv_arch, &_zorv_riscv_rv64_arch,
                                     &_zorv_riscv_rv32_arch};
  for (const zorv_arch_info *a : records)
    for (const zorv_arch_info *b : records)
      EXPECT_EQ(riscv_arch_compatible(a, b), a) << a->printable_name << " " << b->printable_name;
  EXPECT_EQ(riscv_arch_compatible(&_zorv_riscv_rv32_arch, &_zorv_default_arch_struct), nullptr);
  EXPECT_EQ(riscv_arch_compatible(&_zorv_default_arch_struct, &_zorv_riscv_rv32_arch), nullptr);
}

TEST(RiscvArch, MappingSymbols) {
  struct name_case {
    const char *name;
    bool mapping;
  } cases[] = {
      {"$x", true},   {"$d", true},   {"$xrv64i2p1", true}, {"$xrv", true},
      {"$xr", false}, {"$d1", false}, {"$x1", false},       {"$", false},
      {"", false},    {"x", false},   {"$a", false},        {"$xRV64", false},
  };
  for (const name_case &c : cases)
    EXPECT_EQ(riscv_elf_is_mapping_symbol(c.name), c.mapping) << c.name;
}

TEST(RiscvArch, PrivilegedSpecificationClasses) {
  struct version_case {
    unsigned major, minor, revision;
    riscv_spec_class result; // starting from none
  } cases[] = {
      {1, 12, 0, riscv_priv_spec_1p12},
      {1, 11, 0, riscv_priv_spec_1p11},
      {1, 10, 0, riscv_priv_spec_1p10},
      {1, 9, 1, riscv_priv_spec_1p9p1},
      {1, 9, 0, riscv_priv_spec_none},
      {1, 13, 0, riscv_priv_spec_none},
      {2, 0, 0, riscv_priv_spec_none},
      {1, 12, 1, riscv_priv_spec_none},
      {0, 0, 0, riscv_priv_spec_none},
      // The text is compared, so no number wraps into a known version.
      {1, 4294967295u, 4294967295u, riscv_priv_spec_none},
  };
  for (const version_case &c : cases) {
    riscv_spec_class spec = riscv_priv_spec_none;
    riscv_priv_spec_class(c.major, c.minor, c.revision, &spec);
    EXPECT_EQ(spec, c.result) << c.major << "." << c.minor << "." << c.revision;
  }
  // An unknown version leaves whatever the caller passed.
  riscv_spec_class spec = riscv_priv_spec_1p11;
  riscv_priv_spec_class(3, 1, 0, &spec);
  EXPECT_EQ(spec, riscv_priv_spec_1p11);
  EXPECT_EQ(int(riscv_priv_spec_none), 5);
  EXPECT_EQ(int(riscv_priv_spec_1p12), 9);
}

} // namespace
