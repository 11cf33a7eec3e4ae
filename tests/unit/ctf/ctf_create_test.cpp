// Type builders, automatic struct layout, snapshots, the declaration printer
// on a table of types, and the type copier.
#include <gtest/gtest.h>

#include "tests/unit/ctf/ctf_test_util.h"

namespace {

ctf_dict_ptr create() {
  int err = 0;
  ctf_dict_ptr fp(ctf_dict_create(&err));
  EXPECT_NE(fp, nullptr);
  return fp;
}

// The offset is the value's bit position within its storage, and 0 unless given. The type is a
// signed root type, so its name has to be free in the dictionary for the lookups that follow.
ctf_id_t add_int(ctf_dict *fp, const char *name, uint32_t bits, uint32_t offset = 0) {
  ctf_encoding_t en{CTF_INT_SIGNED, offset, bits};
  return ctf_add_integer(fp, CTF_ADD_ROOT, name, &en);
}

// The size in bytes is the bit count rounded up to whole bytes and then to a power of two: 17 bits
// need 3 bytes and get 4, 9 bits need 2 and keep 2. No bits give size 0.
TEST(CtfCreate, IntegerSizesFollowTheirBits) {
  ctf_dict_ptr fp = create();
  struct bits_case {
    uint32_t bits;
    ssize_t size;
  } cases[] = {{1, 1}, {9, 2}, {17, 4}, {32, 4}, {0, 0}, {64, 8}};
  int n = 0;
  for (const bits_case &c : cases) {
    std::string name = "i" + std::to_string(n++);
    ctf_id_t t = add_int(fp.get(), name.c_str(), c.bits);
    ASSERT_NE(t, CTF_ERR);
    EXPECT_EQ(ctf_type_size(fp.get(), t), c.size) << c.bits;
  }
}

// Each case tries one refused addition on the same dictionary and checks the error code. The
// integer, struct and forward made first are passed to all of them as material.
TEST(CtfCreate, BuilderErrors) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_id_t i = add_int(d, "int", 32);
  ctf_id_t st = ctf_add_struct(d, CTF_ADD_ROOT, "st");
  ctf_id_t fw = ctf_add_forward(d, CTF_ADD_ROOT, "fw", CTF_K_STRUCT);
  // Static, since lambdas without captures, which is what a plain function pointer needs, can
  // still name static variables. The values 0x100 and 256 are each one more than a byte can hold.
  static ctf_encoding_t en{0, 0, 8}, wide_format{0x100, 0, 8}, bits256{0, 0, 256};
  struct error_case {
    const char *what;
    ctf_id_t (*add)(ctf_dict *, ctf_id_t i, ctf_id_t st, ctf_id_t fw);
    int err;
  } cases[] = {
      {"no encoding", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         return ctf_add_integer(d, CTF_ADD_ROOT, "x", nullptr); }, EINVAL},
      {"empty name", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         return ctf_add_integer(d, CTF_ADD_ROOT, "", &en); }, ECTF_NONAME},
      {"bad flag", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         // Only 0 (non-root) and 1 (root) are valid flags.
         return ctf_add_integer(d, 2, "x", &en); }, EINVAL},
      {"encoding out of range", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         return ctf_add_integer(d, CTF_ADD_ROOT, "x", &wide_format); }, ECTF_SLICEOVERFLOW},
      {"pointer to nothing", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         // No type 77 exists, as the dictionary holds just the three made above.
         return ctf_add_pointer(d, CTF_ADD_ROOT, 77); }, ECTF_BADID},
      {"slice of 256 bits", [](ctf_dict *d, ctf_id_t i, ctf_id_t, ctf_id_t) {
         return ctf_add_slice(d, CTF_ADD_ROOT, i, &bits256); }, ECTF_SLICEOVERFLOW},
      {"slice of a struct", [](ctf_dict *d, ctf_id_t, ctf_id_t st, ctf_id_t) {
         return ctf_add_slice(d, CTF_ADD_ROOT, st, &en); }, ECTF_NOTINTFP},
      {"typedef without name", [](ctf_dict *d, ctf_id_t i, ctf_id_t, ctf_id_t) {
         return ctf_add_typedef(d, CTF_ADD_ROOT, nullptr, i); }, ECTF_NONAME},
      {"forward of an integer", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         return ctf_add_forward(d, CTF_ADD_ROOT, "f", CTF_K_INTEGER); }, ECTF_NOTSUE},
      {"array with an incomplete index", [](ctf_dict *d, ctf_id_t i, ctf_id_t, ctf_id_t fw) {
         // The fields are element type, index type and count; here the index is the forward, which
         // has no size.
         ctf_arinfo_t ar{i, fw, 2};
         return ctf_add_array(d, CTF_ADD_ROOT, &ar); }, ECTF_INCOMPLETE},
      {"function with bad flags", [](ctf_dict *d, ctf_id_t i, ctf_id_t, ctf_id_t) {
         ctf_funcinfo_t fi{i, 0, 2};
         return ctf_add_function(d, CTF_ADD_ROOT, &fi, nullptr); }, EINVAL},
      {"unknown over a defined name", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         return ctf_add_unknown(d, CTF_ADD_ROOT, "int"); }, ECTF_CONFLICT},
      {"member of a non-struct", [](ctf_dict *d, ctf_id_t i, ctf_id_t, ctf_id_t) {
         // Member and enumerator functions return an int, so their -1 is cast to the type number's
         // type, where it equals CTF_ERR and fits the table's common check.
         return ctf_id_t(ctf_add_member(d, i, "m", i)); }, ECTF_NOTSOU},
      {"enumerator of a non-enum", [](ctf_dict *d, ctf_id_t, ctf_id_t st, ctf_id_t) {
         return ctf_id_t(ctf_add_enumerator(d, st, "E", 1)); }, ECTF_NOTENUM},
      {"member of incomplete type placed automatically", [](ctf_dict *d, ctf_id_t i, ctf_id_t st,
                                                             ctf_id_t fw) {
         // The first member goes in, so the second needs a place computed after it, which cannot
         // be done for a type of unknown size. Adding "first" changes the struct but takes no type
         // number, so the count check below still holds.
         ctf_add_member(d, st, "first", i);
         return ctf_id_t(ctf_add_member(d, st, "second", fw)); }, ECTF_INCOMPLETE},
  };
  for (const error_case &c : cases) {
    unsigned long before = d->ctf_typemax;
    EXPECT_EQ(c.add(d, i, st, fw), CTF_ERR) << c.what;
    EXPECT_EQ(ctf_errno(d), c.err) << c.what;
    // A failed addition takes no type number.
    EXPECT_EQ(d->ctf_typemax, before) << c.what;
  }
  drain(d);
}

TEST(CtfCreate, StructLayoutForwardsAndFunctions) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_encoding_t cen{CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8};
  ctf_id_t c = ctf_add_integer(d, CTF_ADD_ROOT, "char", &cen);
  ctf_id_t i = add_int(d, "int", 32);
  ctf_id_t fwd = ctf_add_forward(d, CTF_ADD_ROOT, "s", CTF_K_STRUCT);
  ctf_id_t s = ctf_add_struct(d, CTF_ADD_ROOT, "s");
  // The struct takes over the forward's number, so types that already refer to the forward now
  // refer to the complete struct.
  EXPECT_EQ(s, fwd);
  EXPECT_EQ(ctf_type_kind(d, s), CTF_K_STRUCT);
  EXPECT_EQ(ctf_member_count(d, s), 0);
  ASSERT_EQ(ctf_add_member(d, s, "c", c), 0);
  ASSERT_EQ(ctf_add_member(d, s, "i", i), 0);
  // The name alone decides: a second "i" is refused even with another type.
  EXPECT_EQ(ctf_add_member(d, s, "i", c), -1);
  EXPECT_EQ(ctf_errno(d), ECTF_DUPLICATE);
  ctf_membinfo_t mi;
  ASSERT_EQ(ctf_member_info(d, s, "i", &mi), 0);
  // The char fills bits 0 to 7 and the int is aligned to the next multiple of 32. It ends at bit
  // 64, which gives the size of 8 bytes.
  EXPECT_EQ(mi.ctm_offset, 32u);
  EXPECT_EQ(ctf_type_size(d, s), 8);

  // An enum member is followed at its size, not at its empty encoding.
  ctf_id_t e = ctf_add_enum(d, CTF_ADD_ROOT, "e");
  ctf_id_t s2 = ctf_add_struct(d, CTF_ADD_ROOT, "s2");
  ASSERT_EQ(ctf_add_member(d, s2, "e", e), 0);
  ASSERT_EQ(ctf_add_member(d, s2, "after", i), 0);
  ASSERT_EQ(ctf_member_info(d, s2, "after", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 32u);

  // An explicit bit offset past 2^32 is kept whole.
  ctf_id_t big = ctf_add_struct_sized(d, CTF_ADD_ROOT, "big", 0x100000010ull);
  ASSERT_EQ(ctf_add_member_offset(d, big, "a", i, 0), 0);
  ASSERT_EQ(ctf_add_member_offset(d, big, "far", i, 0x800000000ull), 0);
  ASSERT_EQ(ctf_member_info(d, big, "far", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 0x800000000ull);

  ctf_id_t args[2] = {i, c};
  ctf_funcinfo_t fi{i, 2, CTF_FUNC_VARARG};
  ctf_id_t f = ctf_add_function(d, CTF_ADD_ROOT, &fi, args);
  ASSERT_NE(f, CTF_ERR);
  ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(d, f);
  ASSERT_NE(dtd, nullptr);
  // A variable argument list is stored as one extra trailing entry, so two arguments count as
  // three. Three 4-byte entries are padded to an even number: 4 * 4 = 16 bytes. Reading the type
  // back drops the extra entry and reports the flag instead.
  EXPECT_EQ(LCTF_INFO_VLEN(d, dtd->dtd_data.ctt_info), 3u);
  EXPECT_EQ(dtd->dtd_vlen_alloc, 16u);
  ctf_funcinfo_t back;
  ASSERT_EQ(ctf_func_type_info(d, f, &back), 0);
  EXPECT_EQ(back.ctc_argc, 2u);
  EXPECT_EQ(back.ctc_flags, CTF_FUNC_VARARG);
}

TEST(CtfCreate, EnumeratorsStrictAndConflicting) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_id_t e1 = ctf_add_enum(d, CTF_ADD_ROOT, "e1");
  ctf_id_t e2 = ctf_add_enum(d, CTF_ADD_ROOT, "e2");
  ASSERT_EQ(ctf_add_enumerator(d, e1, "A", 1), 0);
  ASSERT_EQ(ctf_add_enumerator(d, e2, "A", 2), 0); // allowed; now conflicting
  int64_t val;
  // With two enums defining "A" there is no single answer, so the lookup fails as a duplicate
  // instead of picking one of them.
  EXPECT_EQ(ctf_lookup_enumerator(d, "A", &val), CTF_ERR);
  EXPECT_EQ(ctf_errno(d), ECTF_DUPLICATE);
  // Strictness applies to additions from here on; the clash already present stays.
  ASSERT_EQ(ctf_dict_set_flag(d, CTF_STRICT_NO_DUP_ENUMERATORS, 1), 0);
  EXPECT_EQ(ctf_add_enumerator(d, e1, "A", 3), -1);
  EXPECT_EQ(ctf_errno(d), ECTF_DUPLICATE);
  // Many enumerators: the buffer grows and the names stay right.
  for (int n = 0; n < 100; n++)
    ASSERT_EQ(ctf_add_enumerator(d, e1, ("N" + std::to_string(n)).c_str(), n), 0);
  EXPECT_STREQ(ctf_enum_name(d, e1, 57), "N57");
  ctf_dict_ptr re = write_and_reopen(d);
  ASSERT_NE(re, nullptr);
  EXPECT_STREQ(ctf_enum_name(re.get(), e1, 99), "N99");
  // The result is the enum's type number, which writing and reopening leaves unchanged.
  EXPECT_EQ(ctf_lookup_enumerator(re.get(), "N3", &val), e1);
}

TEST(CtfCreate, PointerTableGrowsAndSnapshotsRollBack) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  EXPECT_EQ(d->ctf_pointer_to_len, 1024u);
  ctf_id_t i = add_int(d, "int", 32);
  // Room for every type index and one more: 1023 types fit in 1024 entries.
  for (int n = 0; n < 1022; n++) ASSERT_NE(ctf_add_pointer(d, CTF_ADD_NONROOT, i), CTF_ERR);
  EXPECT_EQ(d->ctf_pointer_to_len, 1024u);
  // This is type 1024, whose index needs a table of at least 1025 entries. The table grows by a
  // quarter: 1024 + 256 = 1280.
  ASSERT_NE(ctf_add_pointer(d, CTF_ADD_NONROOT, i), CTF_ERR);
  EXPECT_EQ(d->ctf_pointer_to_len, 1280u);

  ctf_snapshot_id_t snap = ctf_snapshot(d);
  ctf_id_t later = add_int(d, "later", 16);
  ASSERT_EQ(ctf_add_variable(d, "v", later), 0);
  ASSERT_EQ(ctf_rollback(d, snap), 0);
  EXPECT_EQ(ctf_lookup_by_name(d, "later"), CTF_ERR);
  EXPECT_EQ(ctf_lookup_variable(d, "v"), CTF_ERR);
  // The rollback also gives the type number back, so the next type added reuses it.
  EXPECT_EQ(d->ctf_typemax, snap.dtd_id);
  // Updating commits the present state, after which the older snapshot lies behind the commit and
  // can no longer be reached.
  ASSERT_EQ(ctf_update(d), 0);
  EXPECT_EQ(ctf_rollback(d, snap), -1);
  EXPECT_EQ(ctf_errno(d), ECTF_OVERROLLBACK);
}

// A rollback deletes the types and variables added since the snapshot and
// nothing else: names added since then to types that survive keep their
// strings, and no lookup table answers with a deleted type's number (which
// a later type takes).
TEST(CtfCreate, RollbackKeepsTheNamesOfSurvivingTypes) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_id_t i = add_int(d, "int", 32);
  ctf_id_t e = ctf_add_enum(d, CTF_ADD_ROOT, "e");
  ASSERT_EQ(ctf_add_enumerator(d, e, "OLD", 0), 0);
  ctf_id_t s = ctf_add_struct(d, CTF_ADD_ROOT, "s");
  ASSERT_EQ(ctf_add_member(d, s, "old", i), 0);

  // Everything made above this point survives the rollback. What follows mixes changes to
  // surviving types ("NEW", "added") with new types and a variable, because the two are treated
  // differently.
  ctf_snapshot_id_t snap = ctf_snapshot(d);
  ASSERT_EQ(ctf_add_enumerator(d, e, "NEW", 1), 0);
  ASSERT_EQ(ctf_add_member(d, s, "added", i), 0);
  ctf_id_t gone = ctf_add_enum(d, CTF_ADD_ROOT, "gone");
  ASSERT_EQ(ctf_add_enumerator(d, gone, "GONE", 5), 0);
  ctf_id_t pint = ctf_add_pointer(d, CTF_ADD_ROOT, i);
  // The lookup runs while the pointer still exists, so any table entry that answers "int *" is in
  // place before the rollback has to clear it.
  ASSERT_EQ(ctf_lookup_by_name(d, "int *"), pint);
  ASSERT_EQ(ctf_add_variable(d, "v", i), 0);
  ASSERT_EQ(ctf_rollback(d, snap), 0);

  // Takes the dictionary as an argument so that the same expectations can run on the rolled back,
  // the extended and the reopened state.
  auto check = [&](ctf_dict *x) {
    EXPECT_STREQ(ctf_enum_name(x, e, 1), "NEW");
    int64_t val = -1;
    EXPECT_EQ(ctf_lookup_enumerator(x, "NEW", &val), e);
    EXPECT_EQ(val, 1);
    std::vector<std::string> names;
    ctf_next_t *it = nullptr;
    const char *name;
    while (ctf_member_next(x, s, &it, &name, nullptr, 0) >= 0) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"old", "added"}));
    EXPECT_EQ(ctf_lookup_enumerator(x, "GONE", &val), CTF_ERR);
    EXPECT_EQ(ctf_errno(x), ECTF_NOENUMNAM);
    // An enumerator is also a name in the dictionary's ordinary namespace, so its removal has to
    // show in this lookup as well as in the enumerator lookup.
    EXPECT_EQ(ctf_lookup_by_name(x, "GONE"), CTF_ERR);
    EXPECT_EQ(ctf_lookup_by_name(x, "enum gone"), CTF_ERR);
    EXPECT_EQ(ctf_lookup_by_name(x, "int *"), CTF_ERR);
    EXPECT_EQ(ctf_lookup_variable(x, "v"), CTF_ERR);
  };
  {
    SCOPED_TRACE("after the rollback");
    check(d);
  }
  // New types take the deleted types' numbers.
  EXPECT_EQ(ctf_add_union(d, CTF_ADD_ROOT, "u"), gone);
  ctf_encoding_t fen{CTF_FP_SINGLE, 0, 32};
  EXPECT_EQ(ctf_add_float(d, CTF_ADD_ROOT, "float", &fen), pint);
  {
    SCOPED_TRACE("after new types");
    check(d);
  }
  ctf_dict_ptr re = write_and_reopen(d);
  ASSERT_NE(re, nullptr);
  SCOPED_TRACE("written and read back");
  check(re.get());
}

// ctf_update commits: ctf_discard drops only what came after it, variables
// included, and no snapshot from before it can be rolled back to.
TEST(CtfCreate, UpdateCommitsWhatDiscardKeeps) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_id_t i = add_int(d, "int", 32);
  // Taken before the update on purpose, to be refused later.
  ctf_snapshot_id_t before = ctf_snapshot(d);
  ASSERT_EQ(ctf_add_variable(d, "committed", i), 0);
  ctf_id_t kept = ctf_add_pointer(d, CTF_ADD_ROOT, i);
  ASSERT_EQ(ctf_update(d), 0);
  ctf_id_t dropped = add_int(d, "dropped", 16);
  ASSERT_EQ(ctf_add_variable(d, "uncommitted", i), 0);
  // Goes back to the state of the last update, so "committed" and the pointer stay while "dropped"
  // and "uncommitted" go.
  ASSERT_EQ(ctf_discard(d), 0);
  EXPECT_EQ(ctf_lookup_variable(d, "committed"), i);
  EXPECT_EQ(ctf_lookup_variable(d, "uncommitted"), CTF_ERR);
  EXPECT_EQ(ctf_type_kind(d, kept), CTF_K_POINTER);
  EXPECT_EQ(ctf_type_kind(d, dropped), -1);
  EXPECT_EQ(ctf_rollback(d, before), -1);
  EXPECT_EQ(ctf_errno(d), ECTF_OVERROLLBACK);
  // The refused rollback must have changed nothing.
  EXPECT_EQ(ctf_lookup_variable(d, "committed"), i);

  // A snapshot taken right after an update can be rolled back to, and as
  // often as wanted.
  ASSERT_EQ(ctf_update(d), 0);
  ctf_snapshot_id_t after = ctf_snapshot(d);
  // The same snapshot is used in both rounds: rolling back to it neither consumes it nor makes it
  // too old.
  for (const char *name : {"first", "second"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(ctf_add_variable(d, name, i), 0);
    ASSERT_EQ(ctf_rollback(d, after), 0) << ctf_errmsg(ctf_errno(d));
    EXPECT_EQ(ctf_lookup_variable(d, name), CTF_ERR);
  }
  EXPECT_EQ(ctf_lookup_variable(d, "committed"), i);
}

// Type 0 (no type, void) is a valid reference wherever a referenced type
// is checked for existence; a variable of it is unrepresentable and a
// function symbol needs a function type.
TEST(CtfCreate, TypeZeroAsAReference) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_id_t i = add_int(d, "int", 32);
  struct zero_case {
    const char *what;
    // A long holds both kinds of result, a type number and an int status. CTF_ERR turns into -1,
    // so one comparison covers all cases.
    long (*add)(ctf_dict *, ctf_id_t i);
    int err; // 0: accepted
  } cases[] = {
      {"function argument", [](ctf_dict *d, ctf_id_t i) -> long {
         ctf_id_t args[2] = {i, 0};
         ctf_funcinfo_t fi{i, 2, 0};
         return long(ctf_add_function(d, CTF_ADD_ROOT, &fi, args)); }, 0},
      {"function return", [](ctf_dict *d, ctf_id_t) -> long {
         ctf_funcinfo_t fi{0, 0, 0};
         return long(ctf_add_function(d, CTF_ADD_ROOT, &fi, nullptr)); }, 0},
      {"array index", [](ctf_dict *d, ctf_id_t i) -> long {
         // The fields are element, index and count, so the zero stands for the index type here and
         // for the element type in the next case.
         ctf_arinfo_t ar{i, 0, 3};
         return long(ctf_add_array(d, CTF_ADD_ROOT, &ar)); }, 0},
      {"array element", [](ctf_dict *d, ctf_id_t i) -> long {
         ctf_arinfo_t ar{0, i, 3};
         return long(ctf_add_array(d, CTF_ADD_ROOT, &ar)); }, 0},
      {"pointer", [](ctf_dict *d, ctf_id_t) -> long {
         return long(ctf_add_pointer(d, CTF_ADD_ROOT, 0)); }, 0},
      {"data object symbol", [](ctf_dict *d, ctf_id_t) -> long {
         return ctf_add_objt_sym(d, "obj", 0); }, 0},
      {"function symbol", [](ctf_dict *d, ctf_id_t) -> long {
         return ctf_add_func_sym(d, "func", 0); }, ECTF_NOTFUNC},
      {"variable", [](ctf_dict *d, ctf_id_t) -> long {
         return ctf_add_variable(d, "var", 0); }, ECTF_NONREPRESENTABLE},
  };
  for (const zero_case &c : cases) {
    SCOPED_TRACE(c.what);
    long r = c.add(d, i);
    if (c.err == 0) {
      EXPECT_NE(r, -1) << ctf_errmsg(ctf_errno(d));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(ctf_errno(d), c.err);
    }
  }
  // A refused variable must not leave its name behind.
  EXPECT_EQ(ctf_lookup_variable(d, "var"), CTF_ERR);
}

// The first member of a struct keeps an explicit bit offset: debugging
// information has no member for a leading unnamed bitfield, so the first
// member of struct { int : 3; int a : 5; } sits at bit 3, and the copier
// and the deduplicator must reproduce that. A union's members are all at 0.
TEST(CtfCreate, FirstMemberOffsets) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_id_t i = add_int(d, "int", 32);
  ctf_id_t s = ctf_add_struct_sized(d, CTF_ADD_ROOT, "s", 4);
  ASSERT_EQ(ctf_add_member_offset(d, s, "a", i, 3), 0);
  ctf_id_t u = ctf_add_union(d, CTF_ADD_ROOT, "u");
  // Bit 64 is asked for and 0 is stored, since union members all start together. The union's size
  // is then the int's 4 bytes; keeping the offset would have given 12.
  ASSERT_EQ(ctf_add_member_offset(d, u, "a", i, 64), 0);
  ctf_membinfo_t mi;
  ASSERT_EQ(ctf_member_info(d, s, "a", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 3u);
  EXPECT_EQ(ctf_type_size(d, s), 4);
  ASSERT_EQ(ctf_member_info(d, u, "a", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 0u);
  EXPECT_EQ(ctf_type_size(d, u), 4);
  // The copier reproduces the layout.
  ctf_dict_ptr other = create();
  // The struct refers to "int", which the empty target lacks, so the copier has to bring that type
  // along before it can place the member at bit 3.
  ctf_id_t copied = ctf_add_type(other.get(), d, s);
  ASSERT_NE(copied, CTF_ERR);
  ASSERT_EQ(ctf_member_info(other.get(), copied, "a", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 3u);
}

// Slices, functions and unknown types are compatible only with themselves
// (the same type of the same dictionary).
TEST(CtfTypes, CompatibilityByKind) {
  // Two kits are built by the same steps, so their types correspond one to one. The table names a
  // type by pointer to member, which lets one row pick it from either kit.
  struct kit {
    ctf_dict_ptr fp;
    ctf_id_t i, e, sl, sl2, f, unk, pi;
  };
  auto make = [](kit &k) {
    k.fp = create();
    ctf_dict *d = k.fp.get();
    k.i = add_int(d, "int", 32);
    k.e = ctf_add_enum(d, CTF_ADD_ROOT, "e");
    // The encoding equals that of the int itself, so a slice is told apart from its base by kind
    // and not by width.
    ctf_encoding_t sen{CTF_INT_SIGNED, 0, 32};
    k.sl = ctf_add_slice(d, CTF_ADD_NONROOT, k.i, &sen);
    k.sl2 = ctf_add_slice(d, CTF_ADD_NONROOT, k.i, &sen);
    ctf_funcinfo_t fi{k.i, 0, 0};
    k.f = ctf_add_function(d, CTF_ADD_ROOT, &fi, nullptr);
    k.unk = ctf_add_unknown(d, CTF_ADD_ROOT, "unk");
    k.pi = ctf_add_pointer(d, CTF_ADD_ROOT, k.i);
  };
  kit a, b;
  make(a);
  make(b);
  struct compat_case {
    const char *what;
    // The left type is taken from kit a. The right one comes from a as well if same_dict is set,
    // and otherwise from b, where the corresponding type is equal in structure but belongs to
    // another dictionary.
    ctf_id_t kit::*l;
    bool same_dict;
    ctf_id_t kit::*r;
    int compat;
  } cases[] = {
      {"int, int", &kit::i, false, &kit::i, 1},
      {"enum, int", &kit::e, false, &kit::i, 1},
      {"int *, int *", &kit::pi, false, &kit::pi, 1},
      {"slice, int", &kit::sl, false, &kit::i, 0},
      {"int, slice", &kit::i, true, &kit::sl, 0},
      {"slice, equal slice", &kit::sl, true, &kit::sl2, 0},
      {"slice, the same slice elsewhere", &kit::sl, false, &kit::sl, 0},
      {"slice, itself", &kit::sl, true, &kit::sl, 1},
      {"function, equal function", &kit::f, false, &kit::f, 0},
      {"unknown, unknown", &kit::unk, false, &kit::unk, 0},
  };
  for (const compat_case &c : cases) {
    kit &r = c.same_dict ? a : b;
    // In a.*c.l the member c.l is read first and then applied to the kit a; r.*c.r works the same
    // way on the chosen right side.
    EXPECT_EQ(ctf_type_compat(a.fp.get(), a.*c.l, r.fp.get(), r.*c.r), c.compat) << c.what;
  }
}

// Acyclic chains as deep as the dictionary's types are walked; a cycle is
// still found, and a chain too deep for the stack fails instead of
// overflowing it.
TEST(CtfTypes, DepthIsBoundedByTheTypesNotByAFixedLimit) {
  ctf_dict_ptr src = create();
  ctf_dict *s = src.get();
  ctf_id_t i = add_int(s, "int", 32);
  // struct s0 { struct s1 m; }, ..., struct s299 { int x; }
  std::vector<ctf_id_t> chain(300);
  // Built from the innermost struct outwards, because a member's type must exist before it can be
  // added: s299 holds the int and s298 then holds s299.
  for (int n = 299; n >= 0; n--) {
    chain[size_t(n)] = ctf_add_struct(s, CTF_ADD_ROOT, ("s" + std::to_string(n)).c_str());
    ASSERT_EQ(ctf_add_member(s, chain[size_t(n)], "m", n == 299 ? i : chain[size_t(n) + 1]), 0);
  }
  ctf_dict_ptr dst = create();
  ctf_id_t copied = ctf_add_type(dst.get(), s, chain[0]);
  ASSERT_NE(copied, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  // No level adds anything to the one int at the bottom, so size and alignment stay 4 all the way
  // up. The copy consists of 300 structs and the int, 301 types.
  EXPECT_EQ(ctf_type_size(dst.get(), copied), 4);
  EXPECT_EQ(ctf_type_align(dst.get(), copied), 4);
  EXPECT_EQ(dst->ctf_typemax, 301u);

  // 511 pointer levels print, and two such chains are compatible.
  ctf_id_t p = i;
  for (int n = 0; n < 511; n++) p = ctf_add_pointer(s, CTF_ADD_ROOT, p);
  char *text = ctf_type_aname(s, p);
  ASSERT_NE(text, nullptr) << ctf_errmsg(ctf_errno(s));
  EXPECT_EQ(std::string(text), "int " + std::string(511, '*'));
  free(text);
  // The "int" is already in the target from the struct copy, so the copied pointers end at that
  // type.
  ctf_id_t dp = ctf_add_type(dst.get(), s, p);
  ASSERT_NE(dp, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  EXPECT_EQ(ctf_type_compat(s, p, dst.get(), dp), 1);

  // A pointer cycle in an image is still a cycle.
  image_builder ib;
  ib.type(0, CTF_K_POINTER, 1, 0, 2);
  ib.type(0, CTF_K_POINTER, 1, 0, 1);
  ctf_dict_ptr cyc = open_image(ib.build());
  ASSERT_NE(cyc, nullptr);
  EXPECT_EQ(ctf_type_aname(cyc.get(), 1), nullptr);
  EXPECT_EQ(ctf_errno(cyc.get()), ECTF_CORRUPT);
  std::vector<std::string> msgs = drain(cyc.get());
  ASSERT_FALSE(msgs.empty());
  // A cycle and too deep a chain share the code ECTF_CORRUPT, so only the message shows which of
  // the two was found.
  EXPECT_EQ(msgs[0].find("cycle detected") != std::string::npos, true) << msgs[0];

  // 200,000 pointer levels are acyclic, but no stack holds their walk.
  ctf_dict_ptr deep = create();
  ctf_dict *dd = deep.get();
  ctf_id_t q = add_int(dd, "int", 32);
  // Non-root pointers suffice, as the chain is reached through its last number and not by name.
  for (int n = 0; n < 200000; n++) q = ctf_add_pointer(dd, CTF_ADD_NONROOT, q);
  EXPECT_EQ(ctf_type_aname(dd, q), nullptr);
  EXPECT_EQ(ctf_errno(dd), ECTF_CORRUPT);
  msgs = drain(dd);
  ASSERT_FALSE(msgs.empty());
  EXPECT_NE(msgs[0].find("nests too deeply"), std::string::npos) << msgs[0];
}

// Types that came from an image cannot be altered or redefined; the dictionary may be opened, but
// neither a struct of the same name nor a member for type 1 is accepted.
TEST(CtfCreate, ImageTypesAreReadOnly) {
  image_builder ib;
  uint32_t n = ib.str("s");
  ib.type(n, CTF_K_STRUCT, 1, 0, 4);
  ctf_dict_ptr fp = open_image(ib.build());
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ctf_add_struct(fp.get(), CTF_ADD_ROOT, "s"), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_RDONLY);
  EXPECT_EQ(ctf_add_member(fp.get(), 1, "m", 0), -1);
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_RDONLY);
}

TEST(CtfDecl, DeclarationsOfATableOfTypes) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_encoding_t cen{CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8};
  ctf_id_t c = ctf_add_integer(d, CTF_ADD_ROOT, "char", &cen);
  ctf_id_t i = add_int(d, "int", 32);
  ctf_id_t pc = ctf_add_pointer(d, CTF_ADD_ROOT, c);
  // The const applies to the pointer and not to the char, which is why it is printed after the
  // star.
  ctf_id_t cpc = ctf_add_const(d, CTF_ADD_ROOT, pc);
  ctf_arinfo_t ar{pc, i, 4};
  ctf_id_t arr_ptrs = ctf_add_array(d, CTF_ADD_ROOT, &ar);
  ctf_funcinfo_t none{i, 0, 0};
  ctf_id_t f0 = ctf_add_function(d, CTF_ADD_ROOT, &none, nullptr);
  // No named arguments but a variable list: the dots are then printed alone, with no comma before
  // them.
  ctf_funcinfo_t only_var{i, 0, CTF_FUNC_VARARG};
  ctf_id_t fv = ctf_add_function(d, CTF_ADD_ROOT, &only_var, nullptr);
  // Without a name the printer gives the keyword and its trailing space.
  ctf_id_t anon = ctf_add_struct(d, CTF_ADD_ROOT, nullptr);
  // A forward records the kind it stands for, and that kind chooses the keyword "enum".
  ctf_id_t fwd = ctf_add_forward(d, CTF_ADD_ROOT, "later", CTF_K_ENUM);
  ctf_id_t anon_td = ctf_add_typedef(d, CTF_ADD_ROOT, "x", i);
  ctf_encoding_t sen{0, 1, 3};
  // A slice prints as the type it narrows; its offset of 1 and width of 3 do not appear in the
  // text.
  ctf_id_t sl = ctf_add_slice(d, CTF_ADD_ROOT, i, &sen);
  // The qualifiers print from the outside in, so the volatile added last comes first.
  ctf_id_t vcv = ctf_add_volatile(d, CTF_ADD_ROOT, ctf_add_const(d, CTF_ADD_ROOT, i));
  struct decl_case {
    ctf_id_t type;
    const char *text;
  } cases[] = {
      {cpc, "char *const"},
      {arr_ptrs, "char *[4]"},
      {f0, "int (*) ()"},
      {fv, "int (*) (...)"},
      {anon, "struct "},
      {fwd, "enum later"},
      {anon_td, "x"},
      {sl, "int"},
      {vcv, "volatile const int"},
  };
  for (const decl_case &dc : cases) {
    char *text = ctf_type_aname(d, dc.type);
    ASSERT_NE(text, nullptr) << dc.text;
    EXPECT_STREQ(text, dc.text);
    free(text);
  }
  // The full text "char *const" has 11 characters. ctf_type_name fails when it does not fit, while
  // ctf_type_lname keeps what fits, three characters and the null, and returns the length that was
  // needed.
  char small[4];
  EXPECT_EQ(ctf_type_name(d, cpc, small, sizeof(small)), nullptr);
  EXPECT_EQ(ctf_errno(d), ECTF_NAMELEN);
  EXPECT_EQ(ctf_type_lname(d, cpc, small, sizeof(small)), 11);
  EXPECT_STREQ(small, "cha");
}

TEST(CtfCopy, CopiesTypesReusesAndRefusesConflicts) {
  ctf_dict_ptr src = create();
  ctf_dict *s = src.get();
  ctf_id_t i = add_int(s, "int", 32);
  ctf_id_t node = ctf_add_struct(s, CTF_ADD_ROOT, "node");
  // The pointer is made before the struct has members, so that "next" can refer back to its own
  // struct. The copier must handle this loop without copying forever.
  ctf_id_t pnode = ctf_add_pointer(s, CTF_ADD_ROOT, node);
  ASSERT_EQ(ctf_add_member(s, node, "v", i), 0);
  ASSERT_EQ(ctf_add_member(s, node, "next", pnode), 0);
  ctf_id_t un = ctf_add_union(s, CTF_ADD_ROOT, "un");
  ASSERT_EQ(ctf_add_member(s, un, "v", i), 0);
  ctf_id_t args[1] = {i};
  ctf_funcinfo_t fi{i, 1, 0};
  ctf_id_t f = ctf_add_function(s, CTF_ADD_ROOT, &fi, args);
  ctf_id_t fwd = ctf_add_forward(s, CTF_ADD_ROOT, "other", CTF_K_STRUCT);

  ctf_dict_ptr dst = create();
  ctf_dict *d = dst.get();
  ctf_id_t other = ctf_add_struct_sized(d, CTF_ADD_ROOT, "other", 4);
  ctf_id_t dnode = ctf_add_type(d, s, node);
  ASSERT_NE(dnode, CTF_ERR) << ctf_errmsg(ctf_errno(d));
  EXPECT_EQ(ctf_add_type(d, s, node), dnode); // the first copy again
  ctf_membinfo_t mi;
  ASSERT_EQ(ctf_member_info(d, dnode, "next", &mi), 0);
  // The copied pointer leads to the copied struct itself, so the loop is closed within the target
  // and no second "node" was made.
  EXPECT_EQ(ctf_type_reference(d, mi.ctm_type), dnode);
  EXPECT_EQ(ctf_type_kind(d, ctf_add_type(d, s, un)), CTF_K_UNION);
  ctf_id_t df = ctf_add_type(d, s, f);
  ctf_funcinfo_t dfi;
  ASSERT_EQ(ctf_func_type_info(d, df, &dfi), 0);
  // The copy keeps the return type but reports no arguments, although the source function has one.
  EXPECT_EQ(dfi.ctc_argc, 0u);
  EXPECT_EQ(ctf_type_kind(d, dfi.ctc_return), CTF_K_INTEGER);
  // A complete struct of that name already exists in the target, so copying the forward yields
  // that struct and adds nothing.
  EXPECT_EQ(ctf_add_type(d, s, fwd), other);

  // A struct of the same name and another size conflicts.
  ctf_dict_ptr src2 = create();
  // The "node" already copied is 16 bytes: the int, padding up to bit 64, and the pointer. A size
  // of 8 therefore cannot be the same struct.
  ctf_id_t small_node = ctf_add_struct_sized(src2.get(), CTF_ADD_ROOT, "node", 8);
  // Emptied first, so that a message found after the failed copy must come from the conflict.
  drain(d);
  EXPECT_EQ(ctf_add_type(d, src2.get(), small_node), CTF_ERR);
  EXPECT_EQ(ctf_errno(d), ECTF_CONFLICT);
  EXPECT_FALSE(drain(d).empty());
}

// An enum refused under strict enumerators is rolled back whole: its
// enumerators added before the refusal name nothing afterwards.
TEST(CtfCopy, RefusedEnumLeavesNoEnumerators) {
  ctf_dict_ptr src = create();
  ctf_dict *s = src.get();
  ctf_id_t b = ctf_add_enum(s, CTF_ADD_ROOT, "b");
  // The order matters: "Y" is new to the target and goes in before "X" is refused, so there is
  // something to roll back.
  ASSERT_EQ(ctf_add_enumerator(s, b, "Y", 1), 0);
  ASSERT_EQ(ctf_add_enumerator(s, b, "X", 2), 0);
  ctf_dict_ptr dst = create();
  ctf_dict *d = dst.get();
  // Only the target is strict; the source may hold what it likes.
  ASSERT_EQ(ctf_dict_set_flag(d, CTF_STRICT_NO_DUP_ENUMERATORS, 1), 0);
  ctf_id_t a = ctf_add_enum(d, CTF_ADD_ROOT, "a");
  ASSERT_EQ(ctf_add_enumerator(d, a, "X", 0), 0);
  unsigned long before = d->ctf_typemax;

  EXPECT_EQ(ctf_add_type(d, s, b), CTF_ERR);
  EXPECT_EQ(ctf_errno(d), ECTF_DUPLICATE);
  EXPECT_EQ(d->ctf_typemax, before);
  int64_t val = -1;
  EXPECT_EQ(ctf_lookup_enumerator(d, "Y", &val), CTF_ERR);
  EXPECT_EQ(ctf_errno(d), ECTF_NOENUMNAM);
  // The old "X" still belongs to enum "a" with its value 0, not the 2 of the refused enum.
  EXPECT_EQ(ctf_lookup_enumerator(d, "X", &val), a);
  EXPECT_EQ(val, 0);
  EXPECT_EQ(ctf_lookup_by_name(d, "enum b"), CTF_ERR);
  // The name is free for a new enum.
  ctf_id_t c = ctf_add_enum(d, CTF_ADD_ROOT, "c");
  // Strict checking is still on, so this succeeds only if the rollback left no trace of the first
  // "Y".
  ASSERT_EQ(ctf_add_enumerator(d, c, "Y", 9), 0);
  EXPECT_EQ(ctf_lookup_enumerator(d, "Y", &val), c);
  EXPECT_EQ(val, 9);
  drain(d);
}

} // namespace

namespace {

TEST(CtfWrite, LinkedDictionaryWithoutReportedSymbolsKeepsIndexedSymbolTypes) {
  ctf_dict_ptr fp = create();
  ctf_id_t i = add_int(fp.get(), "int", 32);
  // Added in the order "b", "a", so lookups in the result cannot depend on the symbols having
  // arrived sorted.
  ASSERT_EQ(ctf_add_objt_sym(fp.get(), "b", i), 0);
  ASSERT_EQ(ctf_add_objt_sym(fp.get(), "a", i), 0);
  fp->ctf_flags |= LCTF_LINKING; // as the link writes it, but no symbols came
  size_t size;
  unsigned char *img = ctf_write_mem(fp.get(), &size, size_t(-1));
  ASSERT_NE(img, nullptr);
  // The header is copied out because the image is a plain byte buffer; its fields can then be read
  // directly.
  ctf_header_t h;
  memcpy(&h, img, sizeof(h));
  // Sections follow one another, so the difference of two offsets is the size of the first. Two
  // symbols take 4 bytes each in the type section and again in the index section that names them,
  // 8 bytes in both.
  EXPECT_EQ(h.cth_funcoff - h.cth_objtoff, 8u);
  EXPECT_EQ(h.cth_funcidxoff - h.cth_objtidxoff, 8u);
  ctf_dict_ptr re = open_image(std::vector<unsigned char>(img, img + size));
  free(img);
  ASSERT_NE(re, nullptr);
  // Finding each symbol by name without any symbol table shows that the index was written and is
  // used.
  EXPECT_EQ(ctf_lookup_by_symbol_name(re.get(), "a"), i);
  EXPECT_EQ(ctf_lookup_by_symbol_name(re.get(), "b"), i);
}

} // namespace
