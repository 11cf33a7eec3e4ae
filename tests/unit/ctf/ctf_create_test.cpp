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

ctf_id_t add_int(ctf_dict *fp, const char *name, uint32_t bits, uint32_t offset = 0) {
  ctf_encoding_t en{CTF_INT_SIGNED, offset, bits};
  return ctf_add_integer(fp, CTF_ADD_ROOT, name, &en);
}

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

TEST(CtfCreate, BuilderErrors) {
  ctf_dict_ptr fp = create();
  ctf_dict *d = fp.get();
  ctf_id_t i = add_int(d, "int", 32);
  ctf_id_t st = ctf_add_struct(d, CTF_ADD_ROOT, "st");
  ctf_id_t fw = ctf_add_forward(d, CTF_ADD_ROOT, "fw", CTF_K_STRUCT);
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
         return ctf_add_integer(d, 2, "x", &en); }, EINVAL},
      {"encoding out of range", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         return ctf_add_integer(d, CTF_ADD_ROOT, "x", &wide_format); }, ECTF_SLICEOVERFLOW},
      {"pointer to nothing", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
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
         ctf_arinfo_t ar{i, fw, 2};
         return ctf_add_array(d, CTF_ADD_ROOT, &ar); }, ECTF_INCOMPLETE},
      {"function with bad flags", [](ctf_dict *d, ctf_id_t i, ctf_id_t, ctf_id_t) {
         ctf_funcinfo_t fi{i, 0, 2};
         return ctf_add_function(d, CTF_ADD_ROOT, &fi, nullptr); }, EINVAL},
      {"unknown over a defined name", [](ctf_dict *d, ctf_id_t, ctf_id_t, ctf_id_t) {
         return ctf_add_unknown(d, CTF_ADD_ROOT, "int"); }, ECTF_CONFLICT},
      {"member of a non-struct", [](ctf_dict *d, ctf_id_t i, ctf_id_t, ctf_id_t) {
         return ctf_id_t(ctf_add_member(d, i, "m", i)); }, ECTF_NOTSOU},
      {"enumerator of a non-enum", [](ctf_dict *d, ctf_id_t, ctf_id_t st, ctf_id_t) {
         return ctf_id_t(ctf_add_enumerator(d, st, "E", 1)); }, ECTF_NOTENUM},
      {"member of incomplete type placed automatically", [](ctf_dict *d, ctf_id_t i, ctf_id_t st,
                                                             ctf_id_t fw) {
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
  EXPECT_EQ(s, fwd);
  EXPECT_EQ(ctf_type_kind(d, s), CTF_K_STRUCT);
  EXPECT_EQ(ctf_member_count(d, s), 0);
  ASSERT_EQ(ctf_add_member(d, s, "c", c), 0);
  ASSERT_EQ(ctf_add_member(d, s, "i", i), 0);
  EXPECT_EQ(ctf_add_member(d, s, "i", c), -1);
  EXPECT_EQ(ctf_errno(d), ECTF_DUPLICATE);
  ctf_membinfo_t mi;
  ASSERT_EQ(ctf_member_info(d, s, "i", &mi), 0);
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
  EXPECT_EQ(ctf_lookup_enumerator(d, "A", &val), CTF_ERR);
  EXPECT_EQ(ctf_errno(d), ECTF_DUPLICATE);
  ASSERT_EQ(ctf_dict_set_flag(d, CTF_STRICT_NO_DUP_ENUMERATORS, 1), 0);
  EXPECT_EQ(ctf_add_enumerator(d, e1, "A", 3), -1);
  EXPECT_EQ(ctf_errno(d), ECTF_DUPLICATE);
  // Many enumerators: the buffer grows and the names stay right.
  for (int n = 0; n < 100; n++)
    ASSERT_EQ(ctf_add_enumerator(d, e1, ("N" + std::to_string(n)).c_str(), n), 0);
  EXPECT_STREQ(ctf_enum_name(d, e1, 57), "N57");
  size_t size;
  unsigned char *img = ctf_write_mem(d, &size, size_t(-1));
  ASSERT_NE(img, nullptr);
  ctf_dict_ptr re = open_image(std::vector<unsigned char>(img, img + size));
  free(img);
  ASSERT_NE(re, nullptr);
  EXPECT_STREQ(ctf_enum_name(re.get(), e1, 99), "N99");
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
  ASSERT_NE(ctf_add_pointer(d, CTF_ADD_NONROOT, i), CTF_ERR);
  EXPECT_EQ(d->ctf_pointer_to_len, 1280u);

  ctf_snapshot_id_t snap = ctf_snapshot(d);
  ctf_id_t later = add_int(d, "later", 16);
  ASSERT_EQ(ctf_add_variable(d, "v", later), 0);
  ASSERT_EQ(ctf_rollback(d, snap), 0);
  EXPECT_EQ(ctf_lookup_by_name(d, "later"), CTF_ERR);
  EXPECT_EQ(ctf_lookup_variable(d, "v"), CTF_ERR);
  EXPECT_EQ(d->ctf_typemax, snap.dtd_id);
  ASSERT_EQ(ctf_update(d), 0);
  EXPECT_EQ(ctf_rollback(d, snap), -1);
  EXPECT_EQ(ctf_errno(d), ECTF_OVERROLLBACK);
}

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
  ctf_id_t cpc = ctf_add_const(d, CTF_ADD_ROOT, pc);
  ctf_arinfo_t ar{pc, i, 4};
  ctf_id_t arr_ptrs = ctf_add_array(d, CTF_ADD_ROOT, &ar);
  ctf_funcinfo_t none{i, 0, 0};
  ctf_id_t f0 = ctf_add_function(d, CTF_ADD_ROOT, &none, nullptr);
  ctf_funcinfo_t only_var{i, 0, CTF_FUNC_VARARG};
  ctf_id_t fv = ctf_add_function(d, CTF_ADD_ROOT, &only_var, nullptr);
  ctf_id_t anon = ctf_add_struct(d, CTF_ADD_ROOT, nullptr);
  ctf_id_t fwd = ctf_add_forward(d, CTF_ADD_ROOT, "later", CTF_K_ENUM);
  ctf_id_t anon_td = ctf_add_typedef(d, CTF_ADD_ROOT, "x", i);
  ctf_encoding_t sen{0, 1, 3};
  ctf_id_t sl = ctf_add_slice(d, CTF_ADD_ROOT, i, &sen);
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
  EXPECT_EQ(ctf_type_reference(d, mi.ctm_type), dnode);
  EXPECT_EQ(ctf_type_kind(d, ctf_add_type(d, s, un)), CTF_K_UNION);
  ctf_id_t df = ctf_add_type(d, s, f);
  ctf_funcinfo_t dfi;
  ASSERT_EQ(ctf_func_type_info(d, df, &dfi), 0);
  EXPECT_EQ(dfi.ctc_argc, 0u);
  EXPECT_EQ(ctf_type_kind(d, dfi.ctc_return), CTF_K_INTEGER);
  EXPECT_EQ(ctf_add_type(d, s, fwd), other);

  // A struct of the same name and another size conflicts.
  ctf_dict_ptr src2 = create();
  ctf_id_t small_node = ctf_add_struct_sized(src2.get(), CTF_ADD_ROOT, "node", 8);
  drain(d);
  EXPECT_EQ(ctf_add_type(d, src2.get(), small_node), CTF_ERR);
  EXPECT_EQ(ctf_errno(d), ECTF_CONFLICT);
  EXPECT_FALSE(drain(d).empty());
}

} // namespace

namespace {

TEST(CtfWrite, LinkedDictionaryWithoutReportedSymbolsKeepsIndexedSymbolTypes) {
  ctf_dict_ptr fp = create();
  ctf_id_t i = add_int(fp.get(), "int", 32);
  ASSERT_EQ(ctf_add_objt_sym(fp.get(), "b", i), 0);
  ASSERT_EQ(ctf_add_objt_sym(fp.get(), "a", i), 0);
  fp->ctf_flags |= LCTF_LINKING; // as the link writes it, but no symbols came
  size_t size;
  unsigned char *img = ctf_write_mem(fp.get(), &size, size_t(-1));
  ASSERT_NE(img, nullptr);
  ctf_header_t h;
  memcpy(&h, img, sizeof(h));
  EXPECT_EQ(h.cth_funcoff - h.cth_objtoff, 8u);
  EXPECT_EQ(h.cth_funcidxoff - h.cth_objtidxoff, 8u);
  ctf_dict_ptr re = open_image(std::vector<unsigned char>(img, img + size));
  free(img);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(ctf_lookup_by_symbol_name(re.get(), "a"), i);
  EXPECT_EQ(ctf_lookup_by_symbol_name(re.get(), "b"), i);
}

} // namespace
