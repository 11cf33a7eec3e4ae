// Tests of the target list, target selection and the default operations.
#include "objfile/core/zorv.h"

#include "objfile/core/linker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A descriptor with no file behind it, of the given target.
struct scratch_file {
  // Owned by this struct from construction until the destructor closes it. Tests may assign its
  // target and flags directly in between.
  zorv *zfile;
  // Target and format are assigned straight to the descriptor, so no file is opened or recognised
  // first and the target's slots can be called at once.
  explicit scratch_file(const zorv_target *target) : zfile(_zorv_new_descriptor()) {
    zfile->target = target;
    zfile->format = zorv_object;
    zorv_set_filename(zfile, "scratch.o");
  }
  ~scratch_file() { zorv_close_all_done(zfile); }
};

// Sets or unsets an environment variable for one test.
struct env_setting {
  std::string name;
  std::string old;
  // Tells an unset variable from one set to an empty value. `old` is empty in both cases, so it
  // could not make that distinction alone.
  bool had;
  // The old value is copied into a string before the variable changes, because setenv and unsetenv
  // may invalidate the pointer getenv returned. A null value means the test wants the variable
  // unset, not empty.
  env_setting(const char *n, const char *value) : name(n) {
    const char *o = std::getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value != nullptr)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  // The environment belongs to the whole process, so the destructor puts back exactly what was
  // there, including absence. Running at scope end, it also covers a test that leaves early
  // through a failed ASSERT.
  ~env_setting() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// Resets the process-wide target list and default when the scope ends. Without it, a test that
// changes either would alter what later tests in the same process see, even after a failed ASSERT.
struct default_target_restorer {
  ~default_target_restorer() { _zorv_set_target_list_for_testing(nullptr, nullptr); }
};

// Order counts as well as content: row i is compared with entry i of both the public name list and
// the internal descriptor list. A new or moved target therefore needs its row at the same
// position.
TEST(Targets, ListHoldsTheSixteenTargetsWithTheirProperties) {
  struct row {
    const char *name;
    zorv_flavour flavour;
    zorv_endian order;
    flagword object_flags;
    flagword section_flags;
    char pad;
    unsigned max_namelen;
    unsigned priority;
    // Name of the same format in the other byte order, or null for a target that has no such
    // partner.
    const char *opposite;
  };
  constexpr auto elf = zorv_target_elf_flavour;
  constexpr auto L = ZORV_ENDIAN_LITTLE, B = ZORV_ENDIAN_BIG, U = ZORV_ENDIAN_UNKNOWN;
  const row rows[] = {
      {"elf64-littleriscv", elf, L, 0xcec1ff, 0x3c1a13f, '/', 15, 1, "elf64-bigriscv"},
      {"elf32-littleriscv", elf, L, 0xcec1ff, 0x3c1a13f, '/', 15, 1, "elf32-bigriscv"},
      {"elf32-bigriscv", elf, B, 0xcec1ff, 0x3c1a13f, '/', 15, 1, "elf32-littleriscv"},
      {"elf64-bigriscv", elf, B, 0xcec1ff, 0x3c1a13f, '/', 15, 1, "elf64-littleriscv"},
      {"pei-riscv64-little", zorv_target_coff_flavour, L, 0xc1bf, 0xea13f, '/', 15, 0, nullptr},
      {"elf64-little", elf, L, 0xcec1ff, 0x3c1a13f, '/', 15, 2, "elf64-big"},
      {"elf64-big", elf, B, 0xcec1ff, 0x3c1a13f, '/', 15, 2, "elf64-little"},
      {"elf32-little", elf, L, 0xcec1ff, 0x3c1a13f, '/', 15, 2, "elf32-big"},
      {"elf32-big", elf, B, 0xcec1ff, 0x3c1a13f, '/', 15, 2, "elf32-little"},
      {"srec", zorv_target_srec_flavour, U, 0x2, 0x173, ' ', 16, 0, nullptr},
      {"symbolsrec", zorv_target_srec_flavour, U, 0x12, 0x173, ' ', 16, 0, nullptr},
      {"verilog", zorv_target_verilog_flavour, U, 0x2, 0x173, ' ', 16, 0, nullptr},
      {"tekhex", zorv_target_tekhex_flavour, U, 0x12, 0x173, ' ', 16, 0, nullptr},
      {"binary", zorv_target_unknown_flavour, U, 0x2, 0x173, ' ', 16, 255, nullptr},
      {"ihex", zorv_target_ihex_flavour, U, 0, 0x103, ' ', 16, 0, nullptr},
      {"plugin", zorv_target_unknown_flavour, L, 0x1ff, 0x177, '/', 15, 255, nullptr},
  };

  // The caller gets a heap array ended by a null pointer and must free it. The free below releases
  // the array alone, not the names it points to.
  const char **names = zorv_target_list();
  ASSERT_NE(names, nullptr);
  size_t i = 0;
  for (; names[i] != nullptr; ++i) {
    // Checked before rows[i] is read, so a list longer than the table ends the test instead of
    // indexing past the last row.
    ASSERT_LT(i, std::size(rows));
    EXPECT_STREQ(names[i], rows[i].name);
  }
  // The loop above catches extra names; this catches missing ones, where the null came early.
  EXPECT_EQ(i, std::size(rows));
  free(names);

  // The second pass walks the descriptors themselves. It runs by the table's length, so the null
  // check inside must stay an ASSERT: a short list would otherwise be dereferenced at its
  // terminator.
  const zorv_target *const *list = _zorv_target_list();
  for (i = 0; i < std::size(rows); ++i) {
    const zorv_target *t = list[i];
    const row &r = rows[i];
    SCOPED_TRACE(r.name);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, r.name);
    EXPECT_EQ(t->flavour, r.flavour);
    EXPECT_EQ(t->byteorder, r.order);
    // Headers and data share one byte order in each of these targets, so a single column serves
    // both checks.
    EXPECT_EQ(t->header_byteorder, r.order);
    EXPECT_EQ(t->object_flags, r.object_flags);
    EXPECT_EQ(t->section_flags, r.section_flags);
    EXPECT_EQ(t->symbol_leading_char, 0);
    EXPECT_EQ(t->ar_pad_char, r.pad);
    EXPECT_EQ(t->ar_max_namelen, r.max_namelen);
    EXPECT_EQ(t->match_priority, r.priority);
    EXPECT_TRUE(t->keep_unused_section_symbols);
    // The partner is compared by name, which also shows that the pairs point at each other:
    // elf64-little names elf64-big, and the elf64-big row names elf64-little.
    if (r.opposite == nullptr)
      EXPECT_EQ(t->opposite_endian_target, nullptr);
    else
      EXPECT_STREQ(t->opposite_endian_target->name, r.opposite);
  }
  // Code that walks this list, such as the next test over the vector, has no count and stops at
  // this null.
  EXPECT_EQ(list[std::size(rows)], nullptr);
}

// Every operation slot of every target holds an operation.
TEST(Targets, NoSlotIsEmpty) {
  using any_fn = void (*)();
  // The descriptor is treated as raw memory from its first operation to the member after its last
  // one. This holds as long as the members between these two offsets are function pointers or
  // arrays of them; a data member put there would be tested as a slot.
  constexpr size_t first = offsetof(zorv_target, zorv_getx64);
  constexpr size_t end = offsetof(zorv_target, opposite_endian_target);
  // Catches a member between the bounds whose size is not a multiple of a function pointer. A data
  // member of pointer size would still pass, so the layout rule above has to be kept by hand.
  static_assert((end - first) % sizeof(any_fn) == 0);
  for (const zorv_target *const *t = _zorv_target_vector; *t != nullptr; ++t) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(*t);
    for (size_t off = first; off < end; off += sizeof(any_fn)) {
      uintptr_t slot;
      // Copying the bytes out avoids reading the slot through an unrelated pointer type, which the
      // aliasing rules forbid.
      std::memcpy(&slot, bytes + off, sizeof slot);
      EXPECT_NE(slot, 0u) << (*t)->name << " slot at offset " << off;
    }
  }
}

// Unknown byte orders read big-endian; the swappers follow the data order.
TEST(Targets, SwappersFollowTheByteOrder) {
  // The first byte has its top bit set so that sign and order both show. Big-endian, 80 02 is
  // 0x8002, which as a signed 16-bit value is 0x8002 - 0x10000 = -0x7ffe. Little-endian, the same
  // two bytes give 0x0280, which stays positive.
  const unsigned char bytes[8] = {0x80, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  struct row {
    const zorv_target *target;
    uint64_t get16, get32;
    int64_t signed16;
  } rows[] = {
      {&riscv_elf64_vec, 0x0280, 0x04030280, 0x0280},
      {&riscv_elf32_be_vec, 0x8002, 0x80020304, -0x7ffe},
      {&srec_vec, 0x8002, 0x80020304, -0x7ffe},
      {&binary_vec, 0x8002, 0x80020304, -0x7ffe},
      {&plugin_vec, 0x0280, 0x04030280, 0x0280},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.target->name);
    EXPECT_EQ(r.target->zorv_getx16(bytes), r.get16);
    // The header readers are separate slots from the data readers, so a target that filled one set
    // with the wrong order would be caught here.
    EXPECT_EQ(r.target->zorv_h_getx16(bytes), r.get16);
    EXPECT_EQ(r.target->zorv_getx32(bytes), r.get32);
    EXPECT_EQ(r.target->zorv_getx_signed_16(bytes), r.signed16);
  }
}

// A lookup accepts either an exact target name or a configuration triplet. The failing rows mark
// the limits: case matters, a bare "riscv64" is too short to be a triplet, and "riscv32-none" has
// one dash where the accepted triplets have two or more. A "be" suffix selects the big-endian
// partner, and plain "riscv" means 32 bits.
TEST(Targets, LookupByNameAndTriplet) {
  struct row {
    const char *name;
    const char *target; // nullptr: unknown
  } rows[] = {
      {"elf64-littleriscv", "elf64-littleriscv"},
      {"binary", "binary"},
      {"plugin", "plugin"},
      {"riscv64-unknown-elf", "elf64-littleriscv"},
      {"riscv64-linux-gnu", "elf64-littleriscv"},
      {"riscv64be-unknown-elf", "elf64-bigriscv"},
      {"riscv32be-unknown-elf", "elf32-bigriscv"},
      {"riscvbe-unknown-elf", "elf32-bigriscv"},
      {"riscv-unknown-elf", "elf32-littleriscv"},
      {"riscv32-unknown-elf", "elf32-littleriscv"},
      {"riscv32-none", nullptr},
      {"riscv64", nullptr},
      {"ELF64-LITTLERISCV", nullptr},
      {"x86_64-linux-gnu", nullptr},
      {"", nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Clears what an earlier row left, so that the invalid_target check below can be met only by
    // this lookup.
    zorv_clear_error();
    const zorv_target *t = _zorv_lookup_target(r.name);
    if (r.target == nullptr) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(zorv_get_error(), zorv_error_invalid_target);
    } else {
      // Must be an ASSERT, since the next line reads through t.
      ASSERT_NE(t, nullptr);
      EXPECT_STREQ(t->name, r.target);
    }
  }
}

// One descriptor passes through the blocks in order, and each block starts from the state the last
// one left unless it resets it. The target_defaulted flag records whether the target came from the
// default rather than from a name.
TEST(Targets, FindTargetDefaultsAndEnvironment) {
  scratch_file f(&binary_vec);
  {
    // With no name and no variable set, the default target is chosen, stored in the descriptor and
    // flagged as defaulted.
    env_setting env("VEMOTARGET", nullptr);
    EXPECT_EQ(zorv_find_target(nullptr, f.zfile), &riscv_elf64_vec);
    EXPECT_EQ(f.zfile->target, &riscv_elf64_vec);
    EXPECT_TRUE(f.zfile->target_defaulted);
  }
  {
    env_setting env("VEMOTARGET", "default");
    // The previous block already left the default target and a set flag. Both are changed first,
    // or the checks below would pass even if the call did nothing.
    f.zfile->target = &binary_vec;
    f.zfile->target_defaulted = 0;
    EXPECT_EQ(zorv_find_target(nullptr, f.zfile), &riscv_elf64_vec);
    EXPECT_TRUE(f.zfile->target_defaulted);
  }
  {
    // A triplet works in the variable too. A target named this way counts as chosen, so the flag
    // set by the previous block is cleared.
    env_setting env("VEMOTARGET", "riscv32be-x-y");
    EXPECT_EQ(zorv_find_target(nullptr, f.zfile), &riscv_elf32_be_vec);
    EXPECT_FALSE(f.zfile->target_defaulted);
    // A name given by the caller wins over the environment.
    EXPECT_EQ(zorv_find_target("ihex", f.zfile), &ihex_vec);
    EXPECT_EQ(f.zfile->target, &ihex_vec);
  }
  // An unknown name leaves the descriptor's target alone.
  f.zfile->target_defaulted = 1;
  // The flag was set by hand just above, so finding it false afterwards shows that a failed lookup
  // still clears it, although the target stays ihex.
  zorv_clear_error();
  EXPECT_EQ(zorv_find_target("no-such-target", f.zfile), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_target);
  EXPECT_EQ(f.zfile->target, &ihex_vec);
  EXPECT_FALSE(f.zfile->target_defaulted);
  // Without a descriptor only the answer is given.
  EXPECT_EQ(zorv_find_target("srec", nullptr), &srec_vec);
}

// The default is shared state that a null name and the name "default" both resolve to. The
// variable is kept unset because it would take precedence over the default when no name is given.
TEST(Targets, SetDefaultTargetChangesLaterDefaultedOpens) {
  default_target_restorer restore;
  env_setting env("VEMOTARGET", nullptr);
  // Naming the target that is already the default succeeds as well.
  EXPECT_TRUE(zorv_set_default_target("elf64-littleriscv"));
  EXPECT_TRUE(zorv_set_default_target("elf32-littleriscv"));
  EXPECT_EQ(_zorv_default_target(), &riscv_elf32_vec);
  // Both spellings of "no particular target" must follow the change, and neither needs a
  // descriptor.
  EXPECT_EQ(zorv_find_target(nullptr, nullptr), &riscv_elf32_vec);
  EXPECT_EQ(zorv_find_target("default", nullptr), &riscv_elf32_vec);
  // Triplets are accepted too; unknown names leave the default alone.
  EXPECT_TRUE(zorv_set_default_target("riscv64be-unknown-elf"));
  EXPECT_EQ(_zorv_default_target(), &riscv_elf64_be_vec);
  // The refusal is tried after a successful change, so the last check tells "left alone" from
  // "reset to the built-in default": it expects elf64-bigriscv, not elf64-littleriscv.
  EXPECT_FALSE(zorv_set_default_target("mips-unknown-elf"));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_target);
  EXPECT_EQ(_zorv_default_target(), &riscv_elf64_be_vec);
}

// Targets are offered in list order and the first non-zero answer ends the walk. The list has
// several big-endian targets, and elf32-bigriscv comes first among them, so getting it back fixes
// the direction as well.
TEST(Targets, IterateOverTargetsStopsAtTheFirstHit) {
  auto big = [](const zorv_target *t, void *) -> int { return t->byteorder == ZORV_ENDIAN_BIG; };
  EXPECT_EQ(zorv_iterate_over_targets(big, nullptr), &riscv_elf32_be_vec);
  auto named = [](const zorv_target *t, void *arg) -> int {
    return std::strcmp(t->name, static_cast<const char *>(arg)) == 0;
  };
  // A writable array is needed because the argument is passed as a plain void pointer, to which a
  // string literal does not convert.
  char tekhex[] = "tekhex";
  EXPECT_EQ(zorv_iterate_over_targets(named, tekhex), &tekhex_vec);
  char none[] = "none";
  EXPECT_EQ(zorv_iterate_over_targets(named, none), nullptr);
}

// The index is the flavour's numeric value, so the table must follow the enum's order. It holds 18
// names, for values 0 to 17; the death test below uses 18, the first value beyond it.
TEST(Targets, FlavourNames) {
  const char *names[] = {"unknown file format",
                         "a.out",
                         "COFF",
                         "ECOFF",
                         "XCOFF",
                         "ELF",
                         "Tekhex",
                         "Srec",
                         "Verilog",
                         "Ihex",
                         "SOM",
                         "MSDOS",
                         "Evax",
                         "mmo",
                         "MACH_O",
                         "PEF",
                         "PEF_XLIB",
                         "SYM"};
  for (unsigned i = 0; i < std::size(names); ++i)
    EXPECT_STREQ(zorv_flavour_name(zorv_flavour(i)), names[i]);
}

// An out-of-range flavour ends the process instead of returning a fallback text. The pattern
// leaves the line number open, so edits to the module do not break the test, but it does fix the
// module and function names.
TEST(TargetsDeathTest, FlavourBeyondTheTableIsAnInternalError) {
  EXPECT_EXIT(zorv_flavour_name(zorv_flavour(18)), testing::ExitedWithCode(1),
              "internal error, aborting at targets:[0-9]+ in zorv_flavour_name");
}

TEST(Targets, GetTargetInfo) {
  // Each output starts with a value the call should replace, so an output that was never written
  // is noticed. Null may be passed for outputs the caller does not want.
  bool big = true;
  char leading = 'x';
  const char *arch = "x";
  EXPECT_TRUE(zorv_get_target_info("elf64-bigriscv", nullptr, &big, &leading, &arch));
  EXPECT_TRUE(big);
  EXPECT_EQ(leading, 0);
  EXPECT_EQ(arch, nullptr); // "bigriscv" names no architecture record
  // `big` is still true from the call above, so false here proves it was written again.
  EXPECT_TRUE(zorv_get_target_info("ihex", nullptr, &big, nullptr, nullptr));
  EXPECT_FALSE(big); // unknown byte order is not big

  // The part after the first '-' is cut back at each '-' until a printable
  // name ends with it (after a ':' or as the whole name).
  default_target_restorer restore;
  // Copies of a real target keep valid operations while their names are changed to exercise the
  // architecture search.
  zorv_target a = srec_vec, b = srec_vec, c = srec_vec;
  // For "obj-rv32-x" the search starts with "rv32-x", which ends no printable name. Cutting at the
  // last dash leaves "rv32", which follows the colon in "riscv:rv32". For "obj-riscv-y-z" two cuts
  // are needed to reach "riscv", a whole name.
  a.name = "obj-rv32-x";
  b.name = "obj-riscv-y-z";
  c.name = "obj-v32";
  const zorv_target *list[] = {&a, &b, &c, nullptr};
  _zorv_set_target_list_for_testing(list, &a);
  EXPECT_TRUE(zorv_get_target_info("obj-rv32-x", nullptr, nullptr, nullptr, &arch));
  EXPECT_STREQ(arch, "riscv:rv32");
  EXPECT_TRUE(zorv_get_target_info("obj-riscv-y-z", nullptr, nullptr, nullptr, &arch));
  EXPECT_STREQ(arch, "riscv");
  EXPECT_TRUE(zorv_get_target_info("obj-v32", nullptr, nullptr, nullptr, &arch));
  EXPECT_EQ(arch, nullptr); // "v32" is inside ":rv32", not after the ':'
  EXPECT_FALSE(zorv_get_target_info("nothing", nullptr, &big, &leading, &arch));
}

TEST(Targets, PluginPredicates) {
  EXPECT_TRUE(zorv_plugin_target_p(&plugin_vec));
  EXPECT_FALSE(zorv_plugin_target_p(&binary_vec));
  // No plugin was named and no program set: the library loaded none.
  EXPECT_FALSE(zorv_plugin_has_loaded_plugins());
}

// The default operations, called through the slots they fill: each sets the
// stated error (or none) and returns its slot's value.
TEST(Targets, DefaultOperationsInTheirSlots) {
  // One default operation to try: which target's slot to call, how to call it, and what must come
  // back. Results are held as long so that counts, booleans and reduced pointers fit one table.
  struct row {
    const char *what;
    const zorv_target *target;
    std::function<long(zorv *)> call;
    long result;
    zorv_error_type error; // zorv_error_none: the code is left alone
  };
  const zorv_target *text_and_binary[] = {&srec_vec, &symbolsrec_vec, &tekhex_vec,
                                          &ihex_vec, &binary_vec,     &verilog_vec};
  // The eight targets whose flavour is not ELF. A new non-ELF target has to be added here by hand
  // to be covered by the rows built from this list.
  const zorv_target *non_elf[] = {&riscv64_pei_vec, &srec_vec,   &symbolsrec_vec, &tekhex_vec,
                                  &ihex_vec,        &binary_vec, &verilog_vec,    &plugin_vec};
  // Reduces a pointer to 0 or 1, since the rows care whether something was returned and not which
  // address.
  auto ptr = [](const void *p) { return p == nullptr ? 0L : 1L; };
  std::vector<row> rows;
  // These closures run after the loop has ended, so they reach the target through f->target. Using
  // t inside a closure that captures by reference would read a variable that no longer exists.
  for (const zorv_target *const *t = _zorv_target_vector; *t != nullptr; ++t) {
    rows.push_back({"check_format[unknown]", *t,
                    [&](zorv *f) { return ptr((void *)f->target->check_format[0](f)); }, 0,
                    zorv_error_wrong_format});
    rows.push_back({"set_format[unknown]", *t,
                    [](zorv *f) { return long(f->target->set_format[0](f)); }, 0,
                    zorv_error_invalid_operation});
    rows.push_back({"write_contents[unknown]", *t,
                    [](zorv *f) { return long(f->target->write_contents[0](f)); }, 0,
                    zorv_error_invalid_operation});
    rows.push_back({"set_private_flags", *t,
                    [](zorv *f) { return long(f->target->set_private_flags(f, 0x7)); }, 1,
                    zorv_error_none});
    // Verilog differs from the rest here: its discard_group refuses with an error, while the other
    // targets accept and do nothing visible.
    rows.push_back({"discard_group", *t,
                    [](zorv *f) { return long(f->target->discard_group(f, nullptr)); },
                    *t == &verilog_vec ? 0 : 1,
                    *t == &verilog_vec ? zorv_error_invalid_operation : zorv_error_none});
    if (*t != &riscv64_pei_vec)
      rows.push_back({"make_debug_symbol", *t,
                      [&](zorv *f) { return ptr(f->target->make_debug_symbol(f)); }, 0,
                      zorv_error_invalid_operation});
  }
  for (const zorv_target *t : text_and_binary) {
    // fmt is captured by value because the closure outlives the loop variable; the helper ptr can
    // be captured by reference because it lives until the test ends.
    for (int fmt : {zorv_archive, zorv_core})
      rows.push_back({"check_format[archive/core]", t,
                      [&, fmt](zorv *f) { return ptr((void *)f->target->check_format[fmt](f)); }, 0,
                      zorv_error_wrong_format});
    // 8 is the size of one pointer on a 64-bit host: room for the null that ends an empty
    // relocation list, not for any relocation.
    rows.push_back({"reloc_upper_bound", t,
                    [](zorv *f) { return f->target->reloc_upper_bound(f, nullptr); }, 8,
                    zorv_error_none});
    rows.push_back({"read_member_header", t,
                    [&](zorv *f) { return ptr(f->target->read_member_header(f)); }, 0,
                    zorv_error_invalid_operation});
    rows.push_back({"update_map_timestamp", t,
                    [](zorv *f) { return long(f->target->update_map_timestamp(f)); }, 0,
                    zorv_error_invalid_operation});
    rows.push_back({"core_file_failing_signal", t,
                    [](zorv *f) { return long(f->target->core_file_failing_signal(f)); }, 0,
                    zorv_error_invalid_operation});
  }
  for (const zorv_target *t : non_elf) {
    // A size query reports failure as -1, because 0 would be a valid answer. The canonicalize row
    // below returns 0 without touching the error code: an empty list, not a refusal.
    rows.push_back({"dynamic_symtab_upper_bound", t,
                    [](zorv *f) { return f->target->dynamic_symtab_upper_bound(f); }, -1,
                    zorv_error_invalid_operation});
    rows.push_back({"get_synthetic_symtab", t,
                    [](zorv *f) {
                      asymbol *ret = nullptr;
                      return f->target->get_synthetic_symtab(f, 0, nullptr, 0, nullptr, &ret);
                    },
                    -1, zorv_error_invalid_operation});
    rows.push_back({"canonicalize_dynamic_symtab", t,
                    [](zorv *f) { return f->target->canonicalize_dynamic_symtab(f, nullptr); }, 0,
                    zorv_error_none});
    rows.push_back(
        {"reloc_type_lookup", t,
         [&](zorv *f) { return ptr(f->target->reloc_type_lookup(f, zorv_reloc_code_real(0))); }, 0,
         zorv_error_invalid_operation});
    // The descriptor serves as both input and output, and the sections are null, so the row passes
    // only if the default succeeds without needing either section.
    rows.push_back({"init_private_section_data", t,
                    [](zorv *f) {
                      return long(
                          f->target->init_private_section_data(f, nullptr, f, nullptr, nullptr));
                    },
                    1, zorv_error_none});
  }
  // Formats treated as having no symbols: the table size is 0 without an error, but asking for
  // minisymbols fails. Even ".L1" is not a local label here, while srec and binary accept names
  // that start with a dot.
  for (const zorv_target *t : {&verilog_vec, &ihex_vec}) {
    rows.push_back({"symtab_upper_bound", t,
                    [](zorv *f) { return f->target->symtab_upper_bound(f); }, 0, zorv_error_none});
    rows.push_back({"read_minisymbols", t,
                    [](zorv *f) {
                      void *m = nullptr;
                      unsigned size = 0;
                      return f->target->read_minisymbols(f, false, &m, &size);
                    },
                    -1, zorv_error_invalid_operation});
    rows.push_back({"is_local_label_name", t,
                    [](zorv *f) { return long(f->target->is_local_label_name(f, ".L1")); }, 0,
                    zorv_error_none});
  }
  for (int fmt : {zorv_object, zorv_archive, zorv_core})
    rows.push_back({"verilog check_format", &verilog_vec,
                    [&, fmt](zorv *f) { return ptr((void *)f->target->check_format[fmt](f)); }, 0,
                    zorv_error_wrong_format});
  // The loop takes pointers to members, which works because these four slots share one function
  // type; a slot with another signature cannot join this list.
  for (auto slot : {&zorv_target::link_add_symbols, &zorv_target::final_link,
                    &zorv_target::gc_sections, &zorv_target::merge_sections})
    rows.push_back({"verilog link refusal", &verilog_vec,
                    [slot](zorv *f) { return long((f->target->*slot)(f, nullptr)); }, 0,
                    zorv_error_invalid_operation});
  // Writing a binary object that has no sections succeeds.
  rows.push_back({"binary write_contents[object]", &binary_vec,
                  [](zorv *f) { return long(f->target->write_contents[zorv_object](f)); }, 1,
                  zorv_error_none});
  rows.push_back({"plugin check_format[core]", &plugin_vec,
                  [&](zorv *f) { return ptr((void *)f->target->check_format[zorv_core](f)); }, 0,
                  zorv_error_wrong_format});
  rows.push_back({"plugin set_format[object]", &plugin_vec,
                  [](zorv *f) { return long(f->target->set_format[zorv_object](f)); }, 0,
                  zorv_error_invalid_operation});
  rows.push_back({"PE core_file_failing_command", &riscv64_pei_vec,
                  [&](zorv *f) { return ptr(f->target->core_file_failing_command(f)); }, 0,
                  zorv_error_invalid_operation});
  rows.push_back({"elf64-little merge_private_file_data", &elf64_le_vec,
                  [](zorv *f) { return long(f->target->merge_private_file_data(f, nullptr)); }, 1,
                  zorv_error_none});
  // The lookup fails even for a real RISC-V relocation name, because the generic ELF targets know
  // no machine's relocations by name.
  rows.push_back({"generic ELF reloc_name_lookup", &elf32_le_vec,
                  [&](zorv *f) { return ptr(f->target->reloc_name_lookup(f, "R_RISCV_32")); }, 0,
                  zorv_error_invalid_operation});
  rows.push_back({"srec is_target_special_symbol", &srec_vec,
                  [](zorv *f) { return long(f->target->is_target_special_symbol(f, nullptr)); }, 0,
                  zorv_error_none});
  rows.push_back({"tekhex is_group_section", &tekhex_vec,
                  [](zorv *f) { return long(f->target->is_group_section(f, nullptr)); }, 0,
                  zorv_error_none});
  rows.push_back({"binary group_name", &binary_vec,
                  [&](zorv *f) { return ptr(f->target->group_name(f, nullptr)); }, 0,
                  zorv_error_none});
  // Plugin accepts section garbage collection without doing anything that sets an error, in
  // contrast to the verilog refusal above.
  rows.push_back({"plugin gc_sections", &plugin_vec,
                  [](zorv *f) { return long(f->target->gc_sections(f, nullptr)); }, 1,
                  zorv_error_none});
  rows.push_back(
      {"PE lookup_section_flags without conditions", &riscv64_pei_vec,
       [](zorv *f) { return long(f->target->lookup_section_flags(nullptr, nullptr, nullptr)); }, 1,
       zorv_error_none});

  // Each row gets a fresh descriptor and a freshly seeded error code, so rows may be added or
  // reordered freely.
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.target->name) + " " + r.what);
    scratch_file f(r.target);
    zorv_set_error(zorv_error_bad_value); // a code no default sets
    EXPECT_EQ(r.call(f.zfile), r.result);
    // For a row that states no error, the seeded code must survive. This also fails an operation
    // that clears the code, which a comparison with "no error" would miss.
    EXPECT_EQ(zorv_get_error(), r.error == zorv_error_none ? zorv_error_bad_value : r.error);
  }
}

// The bound asks for one pointer and the canonical form fills it with null. The array starts out
// holding &dummy, so the final check proves that the terminator was really written even though the
// count is 0.
TEST(Targets, NoRelocationsCanonicalizesToAnEmptyList) {
  for (const zorv_target *t : {&binary_vec, &srec_vec, &plugin_vec}) {
    scratch_file f(t);
    arelent dummy{};
    arelent *relocs[1] = {&dummy};
    EXPECT_EQ(t->reloc_upper_bound(f.zfile, nullptr), long(sizeof(arelent *)));
    EXPECT_EQ(t->canonicalize_reloc(f.zfile, nullptr, relocs, nullptr), 0);
    EXPECT_EQ(relocs[0], nullptr);
  }
}

// With no leading character, a name starting with '.' is local, which includes ".text". With '_'
// as the leading character the mark becomes 'L', so "L12" turns local and ".L12" stops being so.
TEST(Targets, GenericLocalLabelsFollowTheLeadingCharacter) {
  zorv_target underscore = srec_vec;
  underscore.symbol_leading_char = '_';
  struct row {
    const zorv_target *target;
    const char *name;
    bool local;
  } rows[] = {
      {&srec_vec, ".L12", true},    {&srec_vec, ".text", true}, {&srec_vec, "L12", false},
      {&srec_vec, "main", false},   {&binary_vec, ".x", true},  {&underscore, "L12", true},
      {&underscore, ".L12", false},
  };
  for (const row &r : rows) {
    // The operation is given a descriptor and a name but no target, so the descriptor must carry
    // r.target for its leading character to be found.
    scratch_file f(r.target);
    EXPECT_EQ(r.target->is_local_label_name(f.zfile, r.name), r.local) << r.name;
  }
}

// Kept outside the test because the callback below is a plain function pointer and cannot capture
// a local vector. It outlives each test and has to be cleared before use.
std::vector<std::string> relax_printed;
// Stores the format itself without expanding it, so the check compares the raw directives and the
// variable arguments are never read.
void record_error_printf(const char *fmt, ...) {
  relax_printed.emplace_back(fmt);
}

// For an executable the generic relaxation succeeds and clears `again`, asking for no further
// pass. For a relocatable link it reports the conflict. The recording callback returns to its
// caller, so the second call is judged by its message and not by its result.
TEST(Targets, GenericRelaxRefusesRelocatableLinks) {
  std::vector<std::string> &printed = relax_printed;
  printed.clear();
  zorv_link_callbacks callbacks{};
  callbacks.error_printf = record_error_printf;
  zorv_link_info info{};
  info.callbacks = &callbacks;
  scratch_file f(&srec_vec);

  bool again = true;
  info.output_type = zorv_link_output_executable;
  EXPECT_TRUE(srec_vec.relax_section(f.zfile, nullptr, &info, &again));
  EXPECT_FALSE(again);
  EXPECT_TRUE(printed.empty());

  info.output_type = zorv_link_output_relocatable;
  again = true;
  srec_vec.relax_section(f.zfile, nullptr, &info, &again);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "%P%F: --relax and -r may not be used together\n");
}

TEST(Targets, SectionFlagConditionsAreRefusedWithAMessage) {
  // Static, so the handler lambda can use it without a capture; a lambda with captures would not
  // convert to the handler's function pointer type.
  static std::vector<std::string> messages;
  messages.clear();
  auto previous =
      zorv_set_error_handler([](const char *fmt, va_list) { messages.emplace_back(fmt); });
  // What counts is that the conditions pointer is not null: that call is refused with a message,
  // while null conditions are accepted silently. Hence exactly one message is expected from the
  // two calls.
  alignas(8) unsigned char conditions[64] = {};
  EXPECT_FALSE(_zorv_generic_lookup_section_flags(
      nullptr, reinterpret_cast<flag_info *>(conditions), nullptr));
  EXPECT_TRUE(_zorv_generic_lookup_section_flags(nullptr, nullptr, nullptr));
  // Restored before the ASSERT, which could otherwise leave the test's handler installed for later
  // tests.
  zorv_set_error_handler(previous);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "INPUT_SECTION_FLAGS are not supported");
}

TEST(Targets, GenericElfTargetsHaveTheConstructorHowtoFor32BitFiles) {
  scratch_file f(&elf32_le_vec);
  // The "unknown" architecture has 32-bit addresses.
  const reloc_howto_type *howto = elf32_le_vec.reloc_type_lookup(f.zfile, ZORV_RELOC_CTOR);
  ASSERT_NE(howto, nullptr);
  EXPECT_STREQ(howto->name, "VRT32");
  // The target is the same as before; only the architecture recorded in the descriptor changes.
  // The constructor howto is then no longer offered, so the answer depends on the file's
  // architecture and not on the target alone.
  ASSERT_TRUE(zorv_default_set_arch_mach(f.zfile, zorv_arch_riscv, 164));
  EXPECT_EQ(elf32_le_vec.reloc_type_lookup(f.zfile, ZORV_RELOC_CTOR), nullptr);
}

} // namespace
