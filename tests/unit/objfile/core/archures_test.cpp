// Tests of the architecture records and their lookups.
#include "objfile/core/zorv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Owns one descriptor for the length of a scope: the constructor makes it and fills in target,
// format and name, and the destructor closes it. Pointers to zfile, such as those in the
// Compatibility table, are therefore good only while their scratch_file lives.
struct scratch_file {
  zorv *zfile;
  explicit scratch_file(const zorv_target *target = &riscv_elf64_vec)
      : zfile(_zorv_new_descriptor()) {
    zfile->target = target;
    zfile->format = zorv_object;
    zorv_set_filename(zfile, "scratch.o");
  }
  ~scratch_file() { zorv_close_all_done(zfile); }
};

TEST(Archures, RiscvFamilyChain) {
  // The list holds a single entry, the head of the family's chain. The other records are reached
  // through next, so a null second entry does not mean there is only one record.
  const zorv_arch_info *ap = _zorv_archures_list[0];
  ASSERT_EQ(ap, &_zorv_riscv_arch);
  EXPECT_EQ(_zorv_archures_list[1], nullptr);
  struct row {
    const char *printable;
    int bits;
    unsigned long mach;
    bool the_default;
  } rows[] = {
      {"riscv", 64, 0, true}, {"riscv:rv64", 64, 164, false}, {"riscv:rv32", 32, 132, false}};
  for (const row &r : rows) {
    // Fatal, because the checks below read through ap. A chain that is too short ends the test
    // here instead of dereferencing null.
    ASSERT_NE(ap, nullptr);
    SCOPED_TRACE(r.printable);
    EXPECT_STREQ(ap->printable_name, r.printable);
    EXPECT_STREQ(ap->arch_name, "riscv");
    EXPECT_EQ(ap->arch, zorv_arch_riscv);
    EXPECT_EQ(ap->bits_per_word, r.bits);
    EXPECT_EQ(ap->bits_per_address, r.bits);
    EXPECT_EQ(ap->bits_per_byte, 8);
    EXPECT_EQ(ap->mach, r.mach);
    EXPECT_EQ(ap->the_default, r.the_default);
    // Expected of each row alike, so the 32-bit record carries 3 just as the 64-bit ones do.
    EXPECT_EQ(ap->section_align_power, 3u);
    ap = ap->next;
  }
  // After three steps along next the chain must be used up, which catches a record added without a
  // row here.
  EXPECT_EQ(ap, nullptr);

  const char **names = zorv_arch_list();
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "riscv");
  EXPECT_STREQ(names[1], "riscv:rv64");
  EXPECT_STREQ(names[2], "riscv:rv32");
  EXPECT_EQ(names[3], nullptr);
  // The caller frees the array alone; the strings in it are not freed.
  free(names);
}

TEST(Archures, NewDescriptorsCarryTheUnknownRecord) {
  scratch_file f;
  const zorv_arch_info *u = zorv_get_arch_info(f.zfile);
  EXPECT_EQ(u, &_zorv_default_arch_struct);
  EXPECT_EQ(zorv_get_arch(f.zfile), zorv_arch_unknown);
  EXPECT_EQ(zorv_get_mach(f.zfile), 0u);
  // The fixture's target is riscv_elf64_vec, yet the width is 32: assigning target leaves the
  // descriptor on the unknown record, whose own values are reported.
  EXPECT_EQ(zorv_arch_bits_per_address(f.zfile), 32u);
  EXPECT_EQ(zorv_arch_bits_per_byte(f.zfile), 8u);
  EXPECT_STREQ(zorv_printable_arch_name(f.zfile), "unknown");
  EXPECT_EQ(u->section_align_power, 2u);
  EXPECT_TRUE(u->the_default);
}

TEST(Archures, DefaultScan) {
  struct row {
    const zorv_arch_info *info;
    const char *text;
    // What this one record answers for the text, with no walk along the chain. "riscv:rv64" is
    // thus false for the default record and true for the rv64 one. Case is ignored and the colon
    // may be missing, but trailing characters, as in "riscv:rv64gc", spoil the match.
    bool accepted;
  } rows[] = {
      {&_zorv_riscv_arch, "riscv", true},
      {&_zorv_riscv_arch, "RISCV", true},
      {&_zorv_riscv_arch, "riscv:riscv", true}, // family, ':', printable name
      {&_zorv_riscv_arch, "riscvRiscv", true},
      {&_zorv_riscv_arch, "riscv:", true}, // the family alone names the default
      {&_zorv_riscv_arch, "riscv:rv64", false},
      {&_zorv_riscv_arch, "riscv99", false},
      {&_zorv_riscv_arch, "riscv:68020", false}, // another family's processor
      {&_zorv_riscv_arch, "x86", false},
      {&_zorv_riscv_rv64_arch, "riscv:rv64", true},
      {&_zorv_riscv_rv64_arch, "RISCV:RV64", true},
      {&_zorv_riscv_rv64_arch, "riscvrv64", true},
      {&_zorv_riscv_rv64_arch, "riscv", false},
      {&_zorv_riscv_rv64_arch, "riscv:", false},
      {&_zorv_riscv_rv64_arch, "riscv:rv32", false},
      {&_zorv_riscv_rv64_arch, "riscv:rv64gc", false},
      {&_zorv_riscv_rv32_arch, "riscvrv32", true},
      {&_zorv_default_arch_struct, "unknown", true},
      {&_zorv_default_arch_struct, "UNKNOWN", true},
  };
  for (const row &r : rows)
    EXPECT_EQ(zorv_default_scan_arch(r.info, r.text), r.accepted)
        << r.info->printable_name << " / " << r.text;
}

TEST(Archures, FindByName) {
  EXPECT_EQ(zorv_find_arch_by_name("riscv"), &_zorv_riscv_arch);
  EXPECT_EQ(zorv_find_arch_by_name("riscv:rv32"), &_zorv_riscv_rv32_arch);
  EXPECT_EQ(zorv_find_arch_by_name("RISCVRV64"), &_zorv_riscv_rv64_arch);
  // The processor part is not enough by itself: the printable name is "riscv:rv64", and the family
  // has to come first.
  EXPECT_EQ(zorv_find_arch_by_name("rv64"), nullptr);
  EXPECT_EQ(zorv_find_arch_by_name("unknown"), nullptr); // not in the list
}

TEST(Archures, SetArchMachAndLookups) {
  struct row {
    unsigned arch;
    unsigned long mach;
    // Also decides which branch the loop takes: null means that setting must fail and the lookup
    // must find nothing. Machine 0 finds the family's default record, while an unlisted machine
    // such as 7 does not fall back to it.
    const zorv_arch_info *record; // nullptr: none
  } rows[] = {
      {zorv_arch_riscv, 0, &_zorv_riscv_arch},
      {zorv_arch_riscv, 164, &_zorv_riscv_rv64_arch},
      {zorv_arch_riscv, 132, &_zorv_riscv_rv32_arch},
      {zorv_arch_riscv, 7, nullptr},
      {zorv_arch_unknown, 0, nullptr},
      {2, 1, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.arch << ":" << r.mach);
    // A new descriptor for each row, so that a record set by an earlier row cannot show up in the
    // arch_info checks.
    scratch_file f;
    // Cleared first so that the bad_value expected below can only come from this row's calls.
    zorv_clear_error();
    bool ok = zorv_default_set_arch_mach(f.zfile, zorv_architecture(r.arch), r.mach);
    EXPECT_EQ(ok, r.record != nullptr);
    EXPECT_EQ(zorv_lookup_arch(zorv_architecture(r.arch), r.mach), r.record);
    if (r.record != nullptr) {
      EXPECT_EQ(f.zfile->arch_info, r.record);
      EXPECT_STREQ(zorv_printable_arch_mach(zorv_architecture(r.arch), r.mach),
                   r.record->printable_name);
    } else {
      EXPECT_EQ(f.zfile->arch_info, &_zorv_default_arch_struct);
      EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
      EXPECT_STREQ(zorv_printable_arch_mach(zorv_architecture(r.arch), r.mach), "UNKNOWN!");
    }
    // Holds for both branches: a pair without a record still gives 1.
    EXPECT_EQ(zorv_arch_mach_octets_per_byte(zorv_architecture(r.arch), r.mach), 1u);
  }
  // The write-family slot of "binary" is this operation.
  scratch_file b(&binary_vec);
  EXPECT_TRUE(binary_vec.set_arch_mach(b.zfile, zorv_arch_riscv, 132));
  EXPECT_EQ(zorv_get_arch_info(b.zfile), &_zorv_riscv_rv32_arch);
  // Installs the record directly instead of finding it by family and machine, replacing the rv32
  // record set through the target just before.
  zorv_set_arch_info(b.zfile, &_zorv_riscv_rv64_arch);
  EXPECT_EQ(zorv_get_mach(b.zfile), 164u);
}

TEST(Archures, OctetsPerByte) {
  scratch_file f;
  ASSERT_TRUE(zorv_default_set_arch_mach(f.zfile, zorv_arch_riscv, 0));
  // Value-initialised, so flags is the only field that is not zero when the section is passed on.
  asection sec{};
  sec.flags = SEC_ELF_OCTETS;
  EXPECT_EQ(zorv_octets_per_byte(f.zfile, &sec), 1u);
  // A null section is accepted and gives the same answer as the flagged one.
  EXPECT_EQ(zorv_octets_per_byte(f.zfile, nullptr), 1u);
  scratch_file u(&srec_vec); // unknown architecture
  EXPECT_EQ(zorv_octets_per_byte(u.zfile, &sec), 1u);
}

TEST(Archures, Compatibility) {
  scratch_file riscv, rv64, rv32, unknown, unknown_binary, unknown_plugin;
  zorv_set_arch_info(riscv.zfile, &_zorv_riscv_arch);
  zorv_set_arch_info(rv64.zfile, &_zorv_riscv_rv64_arch);
  zorv_set_arch_info(rv32.zfile, &_zorv_riscv_rv32_arch);
  unknown_binary.zfile->target = &binary_vec;
  unknown_plugin.zfile->plugin_state = 2;
  struct row {
    const char *what;
    zorv *a, *b;
    // When false, an unknown side yields null, except that a side with binary_vec as its target or
    // with plugin_state set to 2 gives way to the known side's record. When true, a plain unknown
    // side gives way as well.
    bool accept_unknowns;
    const zorv_arch_info *result;
  } rows[] = {
      // The RISC-V records' own operation: the first record, any machines.
      {"default and rv64: the first", riscv.zfile, rv64.zfile, false, &_zorv_riscv_arch},
      {"rv64 and default: the first", rv64.zfile, riscv.zfile, false, &_zorv_riscv_rv64_arch},
      {"different word sizes: the first", rv64.zfile, rv32.zfile, false, &_zorv_riscv_rv64_arch},
      {"unknown refused", unknown.zfile, rv32.zfile, false, nullptr},
      {"unknown accepted", rv32.zfile, unknown.zfile, true, &_zorv_riscv_rv32_arch},
      {"binary takes the other's", unknown_binary.zfile, rv32.zfile, false, &_zorv_riscv_rv32_arch},
      {"claimed by a plugin", rv64.zfile, unknown_plugin.zfile, false, &_zorv_riscv_rv64_arch},
  };
  for (const row &r : rows)
    EXPECT_EQ(zorv_arch_get_compatible(r.a, r.b, r.accept_unknowns), r.result) << r.what;

  // The default operation: same family and word size, the larger machine.
  struct default_row {
    const char *what;
    // These are bare records, so no target or plugin state plays a part. Machines 0 and 164 give
    // the rv64 record in either order, unlike the RISC-V operation above, which keeps the first.
    // Machines 164 and 132 share a family but differ in word size, 64 against 32, and give null.
    const zorv_arch_info *a, *b, *result;
  } default_rows[] = {
      {"default and rv64: larger machine", &_zorv_riscv_arch, &_zorv_riscv_rv64_arch,
       &_zorv_riscv_rv64_arch},
      {"rv64 and default: larger machine", &_zorv_riscv_rv64_arch, &_zorv_riscv_arch,
       &_zorv_riscv_rv64_arch},
      {"tie: the first", &_zorv_riscv_rv64_arch, &_zorv_riscv_rv64_arch, &_zorv_riscv_rv64_arch},
      {"different word sizes", &_zorv_riscv_rv64_arch, &_zorv_riscv_rv32_arch, nullptr},
      {"different families", &_zorv_riscv_arch, &_zorv_default_arch_struct, nullptr},
  };
  for (const default_row &r : default_rows)
    EXPECT_EQ(zorv_default_compatible(r.a, r.b), r.result) << r.what;
}

TEST(Archures, DefaultFillAndInvalidEntry) {
  auto *block = static_cast<unsigned char *>(zorv_default_arch_fill(37, true, true));
  // Fatal, since the loop reads all 37 bytes of the block.
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 37; ++i)
    EXPECT_EQ(block[i], 0) << i;
  // The block belongs to the caller and is released with free.
  free(block);

  scratch_file f;
  // Without this, an error left by an earlier call could satisfy the check below; the null result
  // alone does not show that the error was set.
  zorv_clear_error();
  EXPECT_EQ(zorv_arch_invalid_operation(f.zfile), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

} // namespace
