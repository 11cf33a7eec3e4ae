// Builders, writer and reader together: dictionaries built here are written
// (plain, compressed, in the foreign byte order) and reopened, and every
// query must give back what was built.
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/unit/ctf/ctf_test_util.h"

namespace {

// Builds one dictionary holding a sample of many CTF type kinds, then asks it a fixed list of
// questions. build_all records the id of each sample type in a `built`, and check_all compares
// query results with those ids. The same check_all runs on the dictionary as built and on images
// written from it and reopened, so it also shows that type numbers survive the trip. The remaining
// tests use small dictionaries of their own to pin down the image layout, string offsets, very
// large structs and parent lookups.
struct built {
  ctf_dict_ptr fp;
  ctf_id_t int_t, char_t, long_t, float_t, ptr_char, const_char, ptr_const_char, arr3,
      func, vfunc, st, un, en, fwd, td, vol, restr, slice, unknown, ptr_arr;
};

// The checks here are EXPECT_*, since gtest's ASSERT_* cannot be used in a function that returns a
// value. Ids follow the order of the calls, and check_all compares the number of types with
// b.unknown, so a type added after that one would break the count.
built build_all() {
  built b;
  int err = 0;
  b.fp.reset(ctf_dict_create(&err));
  EXPECT_NE(b.fp, nullptr) << err;
  ctf_dict *fp = b.fp.get();
  ctf_encoding_t int_en{CTF_INT_SIGNED, 0, 32}, char_en{CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8},
      long_en{CTF_INT_SIGNED, 0, 64}, float_en{CTF_FP_SINGLE, 0, 32};
  b.int_t = ctf_add_integer(fp, CTF_ADD_ROOT, "int", &int_en);
  b.char_t = ctf_add_integer(fp, CTF_ADD_ROOT, "char", &char_en);
  b.long_t = ctf_add_integer(fp, CTF_ADD_ROOT, "long int", &long_en);
  b.float_t = ctf_add_float(fp, CTF_ADD_ROOT, "float", &float_en);
  b.ptr_char = ctf_add_pointer(fp, CTF_ADD_ROOT, b.char_t);
  b.const_char = ctf_add_const(fp, CTF_ADD_ROOT, b.char_t);
  b.ptr_const_char = ctf_add_pointer(fp, CTF_ADD_ROOT, b.const_char);
  // Element type, index type, count: three 4-byte ints give the 12 bytes that check_all expects.
  ctf_arinfo_t ar{b.int_t, b.long_t, 3};
  b.arr3 = ctf_add_array(fp, CTF_ADD_ROOT, &ar);
  b.ptr_arr = ctf_add_pointer(fp, CTF_ADD_ROOT, b.arr3);
  ctf_id_t args[2] = {b.int_t, b.ptr_char};
  ctf_funcinfo_t fi{b.int_t, 2, 0};
  b.func = ctf_add_function(fp, CTF_ADD_ROOT, &fi, args);
  // The same args array is passed, but a count of 1 takes just the int. The vararg flag supplies
  // the "..." in the expected name, "int (*) (int, ...)".
  ctf_funcinfo_t vfi{b.int_t, 1, CTF_FUNC_VARARG};
  b.vfunc = ctf_add_function(fp, CTF_ADD_ROOT, &vfi, args);
  b.st = ctf_add_struct(fp, CTF_ADD_ROOT, "s");
  EXPECT_EQ(ctf_add_member(fp, b.st, "c", b.char_t), 0);
  EXPECT_EQ(ctf_add_member(fp, b.st, "i", b.int_t), 0);
  // The pointer is created while the struct is still being filled, so the struct can refer to
  // itself. It is non-root and its id is not kept, yet it uses up a type number that the count in
  // check_all has to include.
  EXPECT_EQ(ctf_add_member(fp, b.st, "next", ctf_add_pointer(fp, CTF_ADD_NONROOT, b.st)), 0);
  b.un = ctf_add_union(fp, CTF_ADD_ROOT, "u");
  EXPECT_EQ(ctf_add_member(fp, b.un, "l", b.long_t), 0);
  // The 64 is there to be discarded: if it were honoured, the float would lie past the 8 bytes
  // that check_all expects for the union.
  EXPECT_EQ(ctf_add_member_offset(fp, b.un, "f", b.float_t, 64), 0);
  b.en = ctf_add_enum(fp, CTF_ADD_ROOT, "e");
  EXPECT_EQ(ctf_add_enumerator(fp, b.en, "RED", 1), 0);
  EXPECT_EQ(ctf_add_enumerator(fp, b.en, "GREEN", -7), 0);
  // A forward carries the kind it stands for, which is why its name reads "union later" and its
  // forwarded kind is CTF_K_UNION.
  b.fwd = ctf_add_forward(fp, CTF_ADD_ROOT, "later", CTF_K_UNION);
  b.td = ctf_add_typedef(fp, CTF_ADD_ROOT, "size_t", b.long_t);
  b.vol = ctf_add_volatile(fp, CTF_ADD_ROOT, b.int_t);
  b.restr = ctf_add_restrict(fp, CTF_ADD_ROOT, b.ptr_char);
  // The format is left 0 although check_all expects CTF_INT_SIGNED: a slice reports the format of
  // the int beneath it and adds its own offset 3 and width 5.
  ctf_encoding_t slice_en{0, 3, 5};
  b.slice = ctf_add_slice(fp, CTF_ADD_ROOT, b.int_t, &slice_en);
  b.unknown = ctf_add_unknown(fp, CTF_ADD_ROOT, "mystery");
  // Added in reverse name order, so that finding "alpha" first in a reopened image proves the
  // writer sorted them.
  EXPECT_EQ(ctf_add_variable(fp, "zeta", b.int_t), 0);
  EXPECT_EQ(ctf_add_variable(fp, "alpha", b.st), 0);
  EXPECT_EQ(ctf_add_objt_sym(fp, "counter", b.int_t), 0);
  EXPECT_EQ(ctf_add_func_sym(fp, "main", b.func), 0);
  return b;
}

// Every query on `fp` (the reopened dictionary) against `b` (as built).
void check_all(ctf_dict *fp, const built &b) {
  // A failed ASSERT_* below leaves just this function; the calling test carries on with its next
  // statement.
  char buf[256];
  struct name_case {
    ctf_id_t type;
    const char *text;
  } names[] = {
      {b.int_t, "int"},
      {b.ptr_char, "char *"},
      {b.ptr_const_char, "const char *"},
      {b.arr3, "int [3]"},
      {b.ptr_arr, "int (*)[3]"},
      {b.func, "int (*) (int, char *)"},
      {b.vfunc, "int (*) (int, ...)"},
      {b.st, "struct s"},
      {b.un, "union u"},
      {b.en, "enum e"},
      {b.fwd, "union later"},
      {b.td, "size_t"},
      {b.vol, "volatile int"},
      {b.restr, "char *restrict"},
      {b.slice, "int"},
      {b.unknown, "(nonrepresentable type mystery)"},
  };
  for (const name_case &c : names) {
    ASSERT_NE(ctf_type_name(fp, c.type, buf, sizeof(buf)), nullptr) << c.text;
    EXPECT_STREQ(buf, c.text);
  }

  // The plain kind query looks through a slice to its base type, and the unsliced one reports the
  // slice itself.
  EXPECT_EQ(ctf_type_kind(fp, b.slice), CTF_K_INTEGER);
  EXPECT_EQ(ctf_type_kind_unsliced(fp, b.slice), CTF_K_SLICE);
  EXPECT_EQ(ctf_type_kind_forwarded(fp, b.fwd), CTF_K_UNION);
  // The char takes byte 0, the int is aligned to byte 4 and the pointer to byte 8, which makes 16
  // bytes in total.
  EXPECT_EQ(ctf_type_size(fp, b.st), 16);
  EXPECT_EQ(ctf_type_size(fp, b.un), 8);
  EXPECT_EQ(ctf_type_size(fp, b.arr3), 12);
  EXPECT_EQ(ctf_type_size(fp, b.en), 4);
  EXPECT_EQ(ctf_type_size(fp, b.td), 8);
  EXPECT_EQ(ctf_type_align(fp, b.st), 1); // the first member's
  EXPECT_EQ(ctf_type_resolve(fp, b.td), b.long_t);

  ctf_encoding_t en;
  ASSERT_EQ(ctf_type_encoding(fp, b.slice, &en), 0);
  EXPECT_EQ(en.cte_format, CTF_INT_SIGNED);
  EXPECT_EQ(en.cte_offset, 3u);
  EXPECT_EQ(en.cte_bits, 5u);

  ctf_membinfo_t mi;
  ASSERT_EQ(ctf_member_info(fp, b.st, "i", &mi), 0);
  EXPECT_EQ(mi.ctm_type, b.int_t);
  // Member offsets are in bits: the char ends at bit 8 and the int's alignment moves it up to 32.
  // The pointer then follows at 64.
  EXPECT_EQ(mi.ctm_offset, 32u);
  ASSERT_EQ(ctf_member_info(fp, b.st, "next", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 64u);
  ASSERT_EQ(ctf_member_info(fp, b.un, "f", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 0u); // a union member's explicit offset is ignored
  EXPECT_EQ(ctf_member_count(fp, b.en), 2);

  int val = 0;
  EXPECT_EQ(ctf_enum_value(fp, b.en, "GREEN", &val), 0);
  EXPECT_EQ(val, -7);
  EXPECT_STREQ(ctf_enum_name(fp, b.en, 1), "RED");
  int64_t v64 = 0;
  EXPECT_EQ(ctf_lookup_enumerator(fp, "GREEN", &v64), b.en);
  EXPECT_EQ(v64, -7);

  ctf_funcinfo_t fi;
  ASSERT_EQ(ctf_func_type_info(fp, b.vfunc, &fi), 0);
  EXPECT_EQ(fi.ctc_argc, 1u);
  EXPECT_EQ(fi.ctc_flags, CTF_FUNC_VARARG);

  EXPECT_EQ(ctf_lookup_by_name(fp, "struct s"), b.st);
  // Lookup passes over qualifiers, so this finds the pointer to plain char and not
  // b.ptr_const_char.
  EXPECT_EQ(ctf_lookup_by_name(fp, "const char *"), b.ptr_char);
  EXPECT_EQ(ctf_lookup_by_name(fp, "long int"), b.long_t);
  EXPECT_EQ(ctf_lookup_by_name(fp, "size_t"), b.td);
  EXPECT_EQ(ctf_lookup_by_name(fp, "union later"), b.fwd);
  // A qualifier with no type name after it is a syntax error, not a failed search.
  EXPECT_EQ(ctf_lookup_by_name(fp, "volatile"), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp), ECTF_SYNTAX);

  EXPECT_EQ(ctf_lookup_variable(fp, "alpha"), b.st);
  EXPECT_EQ(ctf_lookup_variable(fp, "zeta"), b.int_t);
  EXPECT_EQ(ctf_lookup_by_symbol_name(fp, "counter"), b.int_t);
  EXPECT_EQ(ctf_lookup_by_symbol_name(fp, "main"), b.func);

  // Variables come back in name order; types in numbering order.
  ctf_next_t *it = nullptr;
  const char *vname;
  std::vector<std::string> vars;
  while (ctf_variable_next(fp, &it, &vname) != CTF_ERR) vars.emplace_back(vname);
  // Sorting first makes the comparison independent of the iteration order, since this function
  // also runs on a dictionary that was never written. The order in a written image is checked by
  // the round-trip test.
  std::sort(vars.begin(), vars.end());
  EXPECT_EQ(vars, (std::vector<std::string>{"alpha", "zeta"}));
  int ntypes = 0;
  ctf_id_t t, last = 0;
  // `it` can be reused because the variable loop ran to its end, which leaves it null. The final 1
  // asks for non-root types too; without it the hidden pointer behind "next" would be skipped and
  // the count would fall one short.
  while ((t = ctf_type_next(fp, &it, nullptr, 1)) != CTF_ERR) {
    EXPECT_GT(t, last);
    last = t;
    ntypes++;
  }
  EXPECT_EQ(ctf_errno(fp), ECTF_NEXT_END);
  // Ids start at 1 and rise strictly, so a count equal to the highest id means that no number was
  // skipped.
  EXPECT_EQ(ntypes, int(b.unknown)); // the last type added, no gaps
}

// Runs the queries with no writing involved, so a failure here points at the builders or the
// lookups and not at the image code.
TEST(CtfRoundTrip, BuiltDictionaryAnswersQueries) {
  built b = build_all();
  check_all(b.fp.get(), b);
}

TEST(CtfRoundTrip, WrittenAndReopenedAcrossThresholdsAndByteOrders) {
  // No image reaches a threshold of size_t(-1), so those rows stay uncompressed, while 0
  // compresses whatever is written. Each setting is paired with both byte orders.
  struct mode {
    size_t threshold;
    bool foreign;
  } modes[] = {{size_t(-1), false}, {0, false}, {size_t(-1), true}, {0, true}};
  for (const mode &m : modes) {
    SCOPED_TRACE(testing::Message() << "threshold " << m.threshold << " foreign " << m.foreign);
    built b = build_all();
    if (m.foreign)
      setenv("VIVAVE_WRITE_FOREIGN_ENDIAN", "", 1);
    else
      unsetenv("VIVAVE_WRITE_FOREIGN_ENDIAN");
    size_t size = 0;
    unsigned char *img = ctf_write_mem(b.fp.get(), &size, m.threshold);
    // Cleared before the first ASSERT can leave the test, so the setting does not leak into other
    // tests. The second write below also depends on this to come out in the native order.
    unsetenv("VIVAVE_WRITE_FOREIGN_ENDIAN");
    ASSERT_NE(img, nullptr) << ctf_errmsg(ctf_errno(b.fp.get()));
    std::vector<unsigned char> bytes(img, img + size);
    free(img);
    // Read in host order, so a foreign image shows the two bytes swapped: 0xdff2 becomes 0xf2df.
    // The flags at byte 3 are a single byte and read the same either way.
    uint16_t magic;
    memcpy(&magic, bytes.data(), 2);
    EXPECT_EQ(magic, m.foreign ? 0xf2df : 0xdff2);
    EXPECT_EQ(bytes[3] & CTF_F_COMPRESS, m.threshold == 0 ? CTF_F_COMPRESS : 0);
    int err = 0;
    ctf_dict_ptr re = open_image(bytes, &err);
    ASSERT_NE(re, nullptr) << ctf_errmsg(err);
    check_all(re.get(), b);
    // Written variables are in name order.
    ctf_next_t *it = nullptr;
    const char *vname;
    ASSERT_NE(ctf_variable_next(re.get(), &it, &vname), CTF_ERR);
    EXPECT_STREQ(vname, "alpha");
    // The iteration stopped after one step, so the iterator has to be released by hand; one that
    // runs to its end releases itself.
    ctf_next_destroy(it);
    // The dictionary written stays usable and writes again the same.
    size_t size2 = 0;
    unsigned char *img2 = ctf_write_mem(b.fp.get(), &size2, size_t(-1));
    ASSERT_NE(img2, nullptr);
    ctf_dict_ptr re2 = open_image(std::vector<unsigned char>(img2, img2 + size2));
    free(img2);
    ASSERT_NE(re2, nullptr);
    check_all(re2.get(), b);
  }
}

// Pins exact sizes: a 52-byte header, 16 bytes of types (a 12-byte record plus 4 bytes of integer
// encoding) and 5 bytes of strings, 73 in total. Section offsets count from the end of the header,
// so the strings begin at 52 + 16.
TEST(CtfRoundTrip, OneIntegerImageLayout) {
  int err = 0;
  ctf_dict_ptr fp(ctf_dict_create(&err));
  ctf_encoding_t en{CTF_INT_SIGNED, 0, 32};
  ASSERT_EQ(ctf_add_integer(fp.get(), CTF_ADD_ROOT, "int", &en), 1u);
  size_t size = 0;
  unsigned char *img = ctf_write_mem(fp.get(), &size, size_t(-1));
  ASSERT_NE(img, nullptr);
  ctf_header_t h;
  memcpy(&h, img, sizeof(h));
  EXPECT_EQ(h.cth_preamble.ctp_version, 4);
  EXPECT_EQ(h.cth_preamble.ctp_flags, 10);
  EXPECT_EQ(h.cth_typeoff, 0u);
  EXPECT_EQ(h.cth_stroff, 16u);
  EXPECT_EQ(h.cth_strlen, 5u); // NUL, "int", NUL
  EXPECT_EQ(size, 52u + 16 + 5);
  EXPECT_EQ(memcmp(img + 52 + 16, "\0int\0", 5), 0);
  free(img);
}

// The opened image has "int" at 1 and "long" at 5, ending at byte 10. Those offsets must not move,
// as existing types refer to them. New names go behind them in sorted order: "char" is added
// first, yet "bool" lands at 10 and "char" at 15, giving 20 bytes.
TEST(CtfRoundTrip, StringTableKeepsOldOffsetsAndAppendsSorted) {
  image_builder ib;
  uint32_t int_name = ib.str("int"), long_name = ib.str("long");
  ib.integer(int_name, 32);
  ib.integer(long_name, 64);
  ASSERT_EQ(int_name, 1u);
  ASSERT_EQ(long_name, 5u);
  ctf_dict_ptr fp = open_image(ib.build());
  ASSERT_NE(fp, nullptr);
  ctf_encoding_t en{0, 0, 8};
  ctf_id_t c = ctf_add_integer(fp.get(), CTF_ADD_ROOT, "char", &en);
  ctf_id_t bo = ctf_add_integer(fp.get(), CTF_ADD_ROOT, "bool", &en);
  ASSERT_NE(c, CTF_ERR);
  ASSERT_NE(bo, CTF_ERR);
  size_t size = 0;
  unsigned char *img = ctf_write_mem(fp.get(), &size, size_t(-1));
  ASSERT_NE(img, nullptr);
  ctf_header_t h;
  memcpy(&h, img, sizeof(h));
  ASSERT_EQ(h.cth_strlen, 20u);
  EXPECT_EQ(memcmp(img + 52 + h.cth_stroff, "\0int\0long\0bool\0char\0", 20), 0);
  ctf_dict_ptr re = open_image(std::vector<unsigned char>(img, img + size));
  free(img);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(ctf_lookup_by_name(re.get(), "bool"), bo);
  EXPECT_EQ(ctf_lookup_by_name(re.get(), "char"), c);
  EXPECT_EQ(ctf_lookup_by_name(re.get(), "long"), 2u);
}

// The sizes straddle the point where a member's bit offset outgrows 32 bits: 0x1fffffff bytes are
// 0xfffffff8 bits, while 0x20000000 bytes are exactly 2^32. The last size no longer fits in 32
// bits even as a byte count.
TEST(CtfRoundTrip, LargeStructsUseLargeMembers) {
  // The member form follows the struct's size, read back as written.
  for (size_t size : {size_t(0x1fffffff), size_t(0x20000000), size_t(0x100000000)}) {
    SCOPED_TRACE(size);
    int err = 0;
    ctf_dict_ptr fp(ctf_dict_create(&err));
    ctf_encoding_t en{CTF_INT_SIGNED, 0, 32};
    ctf_id_t i = ctf_add_integer(fp.get(), CTF_ADD_ROOT, "int", &en);
    ctf_id_t s = ctf_add_struct_sized(fp.get(), CTF_ADD_ROOT, "big", size);
    ASSERT_EQ(ctf_add_member_offset(fp.get(), s, "a", i, 0), 0);
    ASSERT_EQ(ctf_add_member_offset(fp.get(), s, "b", i, 0x8000), 0);
    size_t isize = 0;
    unsigned char *img = ctf_write_mem(fp.get(), &isize, size_t(-1));
    ASSERT_NE(img, nullptr);
    ctf_dict_ptr re = open_image(std::vector<unsigned char>(img, img + isize));
    free(img);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(size_t(ctf_type_size(re.get(), s)), size);
    ctf_membinfo_t mi;
    ASSERT_EQ(ctf_member_info(re.get(), s, "b", &mi), 0);
    EXPECT_EQ(mi.ctm_offset, 0x8000u);
    EXPECT_EQ(mi.ctm_type, i);
  }
}

TEST(CtfRoundTrip, ChildDictionaryFindsParentTypes) {
  int err = 0;
  ctf_dict_ptr parent(ctf_dict_create(&err));
  ctf_encoding_t en{CTF_INT_SIGNED, 0, 32};
  ctf_id_t pint = ctf_add_integer(parent.get(), CTF_ADD_ROOT, "int", &en);
  ctf_dict_ptr child(ctf_dict_create(&err));
  // The parent has to be attached before the pointer is added, because pint is an id that exists
  // in the parent alone.
  ASSERT_EQ(ctf_parent_attach(child.get(), parent.get()), 0);
  ctf_id_t cptr = ctf_add_pointer(child.get(), CTF_ADD_ROOT, pint);
  ASSERT_NE(cptr, CTF_ERR);
  // Types added to a child are numbered above 0x7fffffff, so an id by itself tells which of the
  // two dictionaries holds it.
  EXPECT_GT(cptr, 0x7fffffffu);
  EXPECT_EQ(ctf_lookup_by_name(child.get(), "int *"), cptr);
  // The child has no "int" of its own, so the search goes on to the parent and returns the
  // parent's id unchanged.
  EXPECT_EQ(ctf_lookup_by_name(child.get(), "int"), pint);
  char buf[32];
  EXPECT_STREQ(ctf_type_name(child.get(), cptr, buf, sizeof(buf)), "int *");
  EXPECT_EQ(ctf_type_size(child.get(), cptr), 8);
}

} // namespace
