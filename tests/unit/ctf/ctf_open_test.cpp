// Opening images: header rules and record bounds map to their error codes,
// foreign-endian and old-version images are converted, and the symbol
// table ties symbols to their types.
#include <algorithm>
#include <gtest/gtest.h>

#include "tests/unit/ctf/ctf_test_util.h"

namespace {

// A small valid image: int, a pointer to it, a struct {int a; int *p;},
// an enum, a variable and two strings.
image_builder sample() {
  image_builder ib;
  // Each `str` result is the number a record later uses as a name, so the strings are added before
  // the records that refer to them.
  uint32_t n_int = ib.str("int"), n_s = ib.str("s"), n_a = ib.str("a"), n_p = ib.str("p"),
           n_e = ib.str("e"), n_one = ib.str("ONE"), n_v = ib.str("v");
  // Type IDs follow the order of these calls, 1 to 4. The tests below rely on those IDs and on the
  // byte size of each record, so inserting or reordering a record breaks their expectations.
  ib.integer(n_int, 32);                                              // 1
  ib.type(0, CTF_K_POINTER, 1, 0, 1);                                 // 2
  // Members are triples of name, bit offset and type: `a` at bit 0 with type 1, `p` at bit 64 with
  // type 2. The size is in bytes, so 16 covers both.
  ib.type(n_s, CTF_K_STRUCT, 1, 2, 16, {n_a, 0, 1, n_p, 64, 2});      // 3
  ib.type(n_e, CTF_K_ENUM, 1, 1, 4, {n_one, 1});                      // 4
  // Variables are pairs of name and type, so `v` has the struct, type 3.
  ib.vars = {n_v, 3};
  return ib;
}

TEST(CtfOpen, SampleOpensAndAnswers) {
  int err = 0;
  ctf_dict_ptr fp = open_image(sample().build(), &err);
  ASSERT_NE(fp, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(ctf_lookup_by_name(fp.get(), "int *"), 2u);
  EXPECT_EQ(ctf_lookup_by_name(fp.get(), "struct s"), 3u);
  EXPECT_EQ(ctf_lookup_variable(fp.get(), "v"), 3u);
  int64_t val;
  // The return value is the enum's type ID, and the enumerator's own value goes to `val`.
  EXPECT_EQ(ctf_lookup_enumerator(fp.get(), "ONE", &val), 4u);
  EXPECT_EQ(ctf_model_get(fp.get()), CTF_MODEL_LP64);
}

TEST(CtfOpen, NativeImageIsReadInPlaceForeignIsCopied) {
  // The image is held in a named vector so that its address can be compared with `ctf_buf` below.
  std::vector<unsigned char> img = sample().build();
  ctf_dict_ptr fp = open_image(img);
  ASSERT_NE(fp, nullptr);
  // `ctf_buf` is the body, which starts right after the header. Section offsets count from there
  // and not from the start of the image.
  EXPECT_EQ(fp->ctf_buf, img.data() + sizeof(ctf_header_t));
  EXPECT_EQ(fp->ctf_owned_image, nullptr);
}

// Each header rule and each record bound gives its error; nothing reads
// out of bounds (the sanitizer build checks that).
TEST(CtfOpen, CorruptImagesAreRefused) {
  using mutator = void (*)(std::vector<unsigned char> &);
  // `mutate` is a plain function pointer, so the lambdas in the table must not capture anything.
  // They read what they need from the image itself.
  struct corruption {
    const char *what;
    mutator mutate;
    int err;
    const char *message = nullptr; // the last queued message, when it matters
  } cases[] = {
      {"3 bytes", [](auto &img) { img.resize(3); }, ECTF_NOCTFBUF},
      {"zero magic", [](auto &img) { img[0] = img[1] = 0; }, ECTF_NOCTFBUF},
      {"short header", [](auto &img) { img.resize(51); }, ECTF_NOCTFBUF},
      {"version 5", [](auto &img) { img[2] = 5; }, ECTF_CTFVERS},
      {"version 0", [](auto &img) { img[2] = 0; }, ECTF_CTFVERS},
      {"flags 16", [](auto &img) { img[3] = 0x10; }, ECTF_FLAGS},
      {"string offset past the body", [](auto &img) { put32(img, 44, 0x10000); }, ECTF_CORRUPT},
      {"label offset past the body", [](auto &img) { put32(img, 16, 0x10000); }, ECTF_CORRUPT,
       "header offset exceeds CTF size"},
      // Past the body is past the type offset too: the sections overlap.
      {"variable offset past the body", [](auto &img) { put32(img, 36, 0x10000); }, ECTF_CORRUPT,
       "overlapping CTF sections"},
      {"type offset after string offset",
       [](auto &img) {
         // The header is 52 bytes, with the type offset at byte 40 and the string offset at byte
         // 44. Starting the types 4 bytes after the strings puts the two sections in the wrong
         // order.
         uint32_t stroff;
         memcpy(&stroff, img.data() + 44, 4);
         put32(img, 40, stroff + 4);
       },
       ECTF_CORRUPT},
      {"misaligned variable offset", [](auto &img) { put32(img, 36, 2); }, ECTF_CORRUPT},
      {"misaligned object offset",
       [](auto &img) {
         // The object offset is at byte 20. An offset of 1 is not a multiple of the 4-byte entries
         // the section holds.
         put32(img, 20, 1);
       },
       ECTF_CORRUPT},
      {"body overruns the section", [](auto &img) { img.resize(img.size() - 1); }, ECTF_CORRUPT},
      {"string table without final NUL", [](auto &img) { img.back() = 'x'; }, ECTF_CORRUPT},
      {"kind 15",
       [](auto &img) {
         // The first type record starts at 52 + typeoff. Skipping its 4-byte name gives the info
         // word, whose kind sits from bit 26 up, so this write also clears the root flag and the
         // count.
         uint32_t typeoff;
         memcpy(&typeoff, img.data() + 40, 4);
         put32(img, 52 + typeoff + 4, 15u << 26);
       },
       ECTF_CORRUPT},
      {"struct members past the type section",
       [](auto &img) {
         // The struct starts 16 + 12 = 28 bytes into the section. At 12 bytes a member, a count of
         // 200 asks for 2400 bytes, far more than the section has.
         uint32_t typeoff;
         memcpy(&typeoff, img.data() + 40, 4);
         // The struct is record 3: int (16 bytes), pointer (12), then it.
         put32(img, 52 + typeoff + 28 + 4, (CTF_K_STRUCT << 26) | 200);
       },
       ECTF_CORRUPT},
      {"enum data past the type section",
       [](auto &img) {
         // The struct takes 12 + 2 * 12 = 36 bytes, so the enum starts at 28 + 36 = 64. It is the
         // last record and holds one 8-byte enumerator, so a count of 2 runs just past the
         // section's end.
         uint32_t typeoff;
         memcpy(&typeoff, img.data() + 40, 4);
         put32(img, 52 + typeoff + 28 + 36 + 4, (CTF_K_ENUM << 26) | 2);
       },
       ECTF_CORRUPT},
  };
  for (const corruption &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own fresh image, so one case's change cannot hide another's.
    std::vector<unsigned char> img = sample().build();
    c.mutate(img);
    int err = 0;
    ctf_dict_ptr fp = open_image(img, &err);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(err, c.err) << ctf_errmsg(err);
    // A failed open returns no dictionary to ask, so its messages are read with a null one. This
    // is done for every case, so that messages left over do not reach the next.
    std::vector<std::string> msgs = drain(nullptr);
    if (c.message != nullptr) {
      // `back()` on an empty vector is undefined, so the test stops here if nothing was queued.
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.back(), c.message);
    }
  }
}

// Enumerators of every root-visible enum are identifiers, whether the enum
// has a name or not; a hidden enum's are not. The builders index the same
// way, so a dictionary answers alike before and after it is written.
TEST(CtfOpen, EnumeratorsOfAnonymousEnumsAreIndexed) {
  image_builder ib;
  uint32_t n_op = ib.str("OpCode"), n_move = ib.str("OP_MOVE"), n_add = ib.str("OP_ADD"),
           n_red = ib.str("RED"), n_hidden = ib.str("HIDDEN"), n_colour = ib.str("colour"),
           n_blue = ib.str("BLUE"), n_twice = ib.str("TWICE");
  ib.type(0, CTF_K_ENUM, 1, 2, 4, {n_move, 0, n_add, 1});   // 1: enum { OP_MOVE, OP_ADD }
  ib.type(n_op, CTF_K_TYPEDEF, 1, 0, 1);                     // 2: typedef ... OpCode
  // `TWICE` is defined here with value 1 and again in type 5 with value 2, which makes a lookup of
  // the bare name ambiguous.
  ib.type(0, CTF_K_ENUM, 1, 2, 4, {n_red, 7, n_twice, 1});   // 3: enum { RED = 7, TWICE }
  // The third argument is the root flag, and 0 makes this enum hidden.
  ib.type(0, CTF_K_ENUM, 0, 1, 4, {n_hidden, 3});            // 4: hidden enum { HIDDEN }
  ib.type(n_colour, CTF_K_ENUM, 1, 2, 4, {n_blue, 2, n_twice, 2}); // 5: enum colour
  std::vector<unsigned char> img = ib.build();
  ctf_dict_ptr opened = open_image(img);
  ASSERT_NE(opened, nullptr);

  // The same types through the builders, written and read back.
  ctf_dict_ptr built(ctf_dict_create(nullptr));
  ctf_dict *b = built.get();
  // The calls follow the order of the records above, so that the types get the same IDs 1 to 5 and
  // one table of expectations serves all the dictionaries.
  ctf_id_t e1 = ctf_add_enum(b, CTF_ADD_ROOT, nullptr);
  ctf_add_enumerator(b, e1, "OP_MOVE", 0);
  ctf_add_enumerator(b, e1, "OP_ADD", 1);
  ctf_add_typedef(b, CTF_ADD_ROOT, "OpCode", e1);
  ctf_id_t e3 = ctf_add_enum(b, CTF_ADD_ROOT, nullptr);
  ctf_add_enumerator(b, e3, "RED", 7);
  ctf_add_enumerator(b, e3, "TWICE", 1);
  ctf_id_t e4 = ctf_add_enum(b, CTF_ADD_NONROOT, nullptr);
  ctf_add_enumerator(b, e4, "HIDDEN", 3);
  ctf_id_t e5 = ctf_add_enum(b, CTF_ADD_ROOT, "colour");
  ctf_add_enumerator(b, e5, "BLUE", 2);
  ctf_add_enumerator(b, e5, "TWICE", 2);
  // If a call above failed or the order changed, the IDs would shift and the lookups below would
  // fail in confusing ways, so the last ID is checked first.
  ASSERT_EQ(e5, 5u);
  ctf_dict_ptr reread = write_and_reopen(b);
  ASSERT_NE(reread, nullptr);

  struct lookup_case {
    const char *name;
    ctf_id_t type; // CTF_ERR: refused with `err`
    int64_t value;
    int err;
  } cases[] = {
      {"OP_MOVE", 1, 0, 0}, {"OP_ADD", 1, 1, 0},   {"RED", 3, 7, 0},
      {"BLUE", 5, 2, 0},    {"HIDDEN", CTF_ERR, 0, ECTF_NOENUMNAM},
      {"TWICE", CTF_ERR, 0, ECTF_DUPLICATE}, // two root enums define it
  };
  // The same lookups run on the opened image, on the dictionary still held by the builders, and on
  // what was written and read back.
  for (ctf_dict *d : {opened.get(), b, reread.get()}) {
    for (const lookup_case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (d == b ? " (built)" : d == opened.get() ? "" : " (reread)"));
      // No row expects -1, so a lookup that returns the right type without storing a value is
      // noticed.
      int64_t val = -1;
      EXPECT_EQ(ctf_lookup_enumerator(d, c.name, &val), c.type);
      // A refused name has no value or type to compare, so only the error code is checked, and it
      // must be read before another call on `d` can change it.
      if (c.type == CTF_ERR) {
        EXPECT_EQ(ctf_errno(d), c.err);
        continue;
      }
      EXPECT_EQ(val, c.value);
      // An enumerator is also an identifier naming its enum.
      EXPECT_EQ(ctf_lookup_by_name(d, c.name), c.type);
    }
    // The typedef's name leads to the typedef itself, type 2, and not to the anonymous enum it
    // refers to.
    EXPECT_EQ(ctf_lookup_by_name(d, "OpCode"), 2u);
  }
}

TEST(CtfOpen, IndexLengthMismatchIsReported) {
  image_builder ib = sample();
  // Two object entries of 4 bytes make 8 bytes, while the index below has a single 4-byte name.
  // These are the two sizes in the expected message.
  ib.objts = {1, 1};
  ib.objtidx = {ib.str("x")};
  int err = 0;
  EXPECT_EQ(open_image(ib.build(), &err), nullptr);
  EXPECT_EQ(err, ECTF_CORRUPT);
  std::vector<std::string> msgs = drain(nullptr);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "Object index section is neither empty nor the same length as the "
                         "object section: 8 versus 4 bytes");
}

TEST(CtfOpen, CompressedImageInflatingShortIsCorrupt) {
  int err = 0;
  ctf_dict_ptr built(ctf_dict_create(&err));
  ctf_encoding_t en{CTF_INT_SIGNED, 0, 32};
  ctf_add_integer(built.get(), CTF_ADD_ROOT, "int", &en);
  size_t size;
  // The threshold 0 asks for compression whatever the size, whereas `size_t(-1)` in later tests
  // keeps the image uncompressed.
  unsigned char *img = ctf_write_mem(built.get(), &size, 0);
  ASSERT_NE(img, nullptr);
  // The caller owns the buffer that was returned, so it is copied into a vector and freed at once.
  std::vector<unsigned char> bytes(img, img + size);
  free(img);
  // The string length is the last header field, at byte 48, and the header is not compressed. The
  // body inflates to a 16-byte int record and the 5 bytes of "\0int\0", 21 in all. Adding 1 to the
  // length makes the header promise 22.
  uint32_t strlen;
  memcpy(&strlen, bytes.data() + 48, 4);
  put32(bytes, 48, strlen + 1);
  EXPECT_EQ(open_image(bytes, &err), nullptr);
  EXPECT_EQ(err, ECTF_CORRUPT);
  std::vector<std::string> msgs = drain(nullptr);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "zlib inflate short: got 21 of 22 bytes");
}

// Converts a native image to the other byte order. It takes the image by value, so the caller's
// copy stays native.
std::vector<unsigned char> flip_image(std::vector<unsigned char> img) {
  ctf_header_t h;
  memcpy(&h, img.data(), sizeof(h));
  // The sections go first, because finding them needs the header's offsets in native order.
  // Flipping the header before this call would make those offsets unusable.
  EXPECT_EQ(ctf_flip_sections(nullptr, &h, img.data() + sizeof(h), 1), 0);
  ctf_flip_header(&h);
  memcpy(img.data(), &h, sizeof(h));
  return img;
}

TEST(CtfOpen, ForeignImageOpensLikeNative) {
  std::vector<unsigned char> native = sample().build();
  std::vector<unsigned char> foreign = flip_image(native);
  // The magic number is 0xdff2, which a little-endian host stores as f2 df. After the flip the
  // bytes stand the other way round.
  EXPECT_EQ(foreign[0], 0xdf);
  EXPECT_EQ(foreign[1], 0xf2);
  std::vector<unsigned char> before = foreign;
  int err = 0;
  ctf_dict_ptr fp = open_image(foreign, &err);
  ASSERT_NE(fp, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(foreign, before); // the caller's buffer is left alone
  ctf_membinfo_t mi;
  // Member records are converted word by word. Had the offset 64 been missed, it would read as
  // 0x40000000.
  ASSERT_EQ(ctf_member_info(fp.get(), 3, "p", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 64u);
  EXPECT_EQ(mi.ctm_type, 2u);
  EXPECT_EQ(ctf_lookup_variable(fp.get(), "v"), 3u);
  int val;
  EXPECT_EQ(ctf_enum_value(fp.get(), 4, "ONE", &val), 0);
  EXPECT_EQ(val, 1);
}

TEST(CtfOpen, ForeignImageWithBadKindFailsWithTwoMessages) {
  image_builder ib = sample();
  ib.type(0, CTF_K_POINTER, 1, 0, 1); // the last record, made kind 15 below
  std::vector<unsigned char> foreign = flip_image(ib.build());
  // The strings end the image and the 12-byte pointer record comes right before them. Its info
  // word is 4 bytes into the record, which is 8 bytes before the strings.
  size_t info_at = foreign.size() - ib.strs.size() - 8;
  // The image is already foreign, so the word is stored swapped and the reader sees kind 15 after
  // converting it.
  put32(foreign, info_at, __builtin_bswap32(15u << 26));
  int err = 0;
  EXPECT_EQ(open_image(foreign, &err), nullptr);
  EXPECT_EQ(err, ECTF_CORRUPT);
  std::vector<std::string> msgs = drain(nullptr);
  // The last two messages are compared in order, the kind check first and then the conversion that
  // gave up because of it. Both print the kind in hexadecimal, so 15 appears as f.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2], "detected invalid CTF kind: f");
  EXPECT_EQ(msgs.back(), "unhandled CTF kind in endianness conversion: f");
}

// A 40-byte header of versions 1 to 3 followed by a body.
std::vector<unsigned char> old_image(uint8_t version, uint32_t parname,
                                     const std::vector<unsigned char> &types,
                                     const std::string &strs, uint32_t varoff_pad = 0) {
  // The empty braces zero the fields not set below, so the label, object and function sections all
  // start at offset 0 and are empty.
  ctf_header_v2_t h{};
  h.cth_preamble = {CTF_MAGIC, version, 0};
  h.cth_parname = parname;
  h.cth_varoff = 0;
  // The variable section runs from 0 to `varoff_pad`, and the types and strings follow without
  // gaps. The body below must be appended in that same order.
  h.cth_typeoff = varoff_pad;
  h.cth_stroff = varoff_pad + uint32_t(types.size());
  h.cth_strlen = uint32_t(strs.size());
  std::vector<unsigned char> out(sizeof(h));
  memcpy(out.data(), &h, sizeof(h));
  // `resize` fills the new bytes with zeros, which become the variable section.
  out.resize(out.size() + varoff_pad);
  out.insert(out.end(), types.begin(), types.end());
  out.insert(out.end(), strs.begin(), strs.end());
  return out;
}

// Appends the low byte first, so 0x1234 becomes 34 12. The images built with it are therefore
// little-endian on any host.
void add16(std::vector<unsigned char> &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void add32(std::vector<unsigned char> &v, uint32_t x) {
  add16(v, uint16_t(x));
  add16(v, uint16_t(x >> 16));
}

TEST(CtfOpen, Version3HeaderIsWidened) {
  image_builder ib = sample();
  ib.version = 3;
  std::vector<unsigned char> v4 = ib.build();
  // Turn the 52-byte header into the 40-byte one; the variable section is
  // non-empty.
  ctf_header_t h;
  memcpy(&h, v4.data(), sizeof(h));
  // The old header lacks the compilation unit name and the two index offsets, 12 bytes in all. The
  // fields are filled by position, so this list must keep the struct's order.
  ctf_header_v2_t o{h.cth_preamble, h.cth_parlabel, h.cth_parname, h.cth_lbloff, h.cth_objtoff,
                    h.cth_funcoff, h.cth_varoff, h.cth_typeoff, h.cth_stroff, h.cth_strlen};
  std::vector<unsigned char> v3(sizeof(o));
  memcpy(v3.data(), &o, sizeof(o));
  // The body is copied unchanged. Its offsets count from the end of the header, so they stay right
  // although the header is shorter.
  v3.insert(v3.end(), v4.begin() + sizeof(h), v4.end());
  int err = 0;
  ctf_dict_ptr fp = open_image(v3, &err);
  ASSERT_NE(fp, nullptr) << ctf_errmsg(err);
  // The index offsets missing from the old header are both set to the variable offset. Each index
  // section then ends where it starts and is empty.
  EXPECT_EQ(fp->ctf_header->cth_objtidxoff, fp->ctf_header->cth_varoff);
  EXPECT_EQ(fp->ctf_header->cth_funcidxoff, fp->ctf_header->cth_varoff);
  // The old header has no field for this name, so none is reported.
  EXPECT_EQ(ctf_cu_name_get(fp.get()), nullptr);
  EXPECT_EQ(ctf_lookup_variable(fp.get(), "v"), 3u);
}

TEST(CtfOpen, Version1ImageIsUpgraded) {
  // int; a 70,000-byte struct {int a at bit 0; int *p at bit 64} (large in
  // version 1, 16-byte members); a function (int, int, int) -> int; a
  // pointer to int.
  std::string strs("\0int\0big\0a\0p\0", 13);
  // The string table has embedded NULs, so its length 13 is given explicitly; otherwise the string
  // would stop at the first one. The names start at 1 (`int`), 5 (`big`), 9 (`a`) and 11 (`p`).
  std::vector<unsigned char> t;
  // The version 1 info word has 16 bits: the kind from bit 11 up, the root flag in bit 10 and the
  // count in the low 10 bits. A root record with two members has 0x402 below its kind.
  auto info1 = [](uint32_t kind, uint32_t root, uint32_t vlen) {
    return uint16_t((kind << 11) | (root << 10) | vlen);
  };
  add32(t, 1), add16(t, info1(CTF_K_INTEGER, 1, 0)), add16(t, 4), add32(t, (1u << 24) | 32); // 1
  // 70000 does not fit 16 bits, so the size field holds 0xffff and the real size follows as a high
  // word, 0, and a low word, 70000.
  add32(t, 5), add16(t, info1(CTF_K_STRUCT, 1, 2)), add16(t, 0xffff), add32(t, 0),
      add32(t, 70000); // 2
  add32(t, 9), add16(t, 1), add16(t, 0), add32(t, 0), add32(t, 0);
  // The member's type 4 is the pointer defined last, so a reference may point forward. Its offset
  // is split like the size, into a high word of 0 and a low word of 64.
  add32(t, 11), add16(t, 4), add16(t, 0), add32(t, 0), add32(t, 64);
  add32(t, 0), add16(t, info1(CTF_K_FUNCTION, 1, 3)), add16(t, 1); // 3
  // Three 16-bit arguments take 6 bytes. The fourth halfword is padding that brings the next
  // record back to a 4-byte boundary.
  add16(t, 1), add16(t, 1), add16(t, 1), add16(t, 0);
  add32(t, 0), add16(t, info1(CTF_K_POINTER, 1, 0)), add16(t, 1); // 4
  int err = 0;
  ctf_dict_ptr fp = open_image(old_image(1, 0, t, strs), &err);
  ASSERT_NE(fp, nullptr) << ctf_errmsg(err);
  // The upgraded dictionary reports 2, which sets it apart from an image still in version 1.
  EXPECT_EQ(ctf_dict_version(fp.get()), 2);
  EXPECT_EQ(ctf_type_size(fp.get(), 2), 70000);
  ctf_membinfo_t mi;
  ASSERT_EQ(ctf_member_info(fp.get(), 2, "p", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 64u);
  EXPECT_EQ(mi.ctm_type, 4u);
  ctf_funcinfo_t fi;
  ASSERT_EQ(ctf_func_type_info(fp.get(), 3, &fi), 0);
  // The padding halfword must not be counted as a fourth argument.
  EXPECT_EQ(fi.ctc_argc, 3u);
  EXPECT_EQ(fi.ctc_return, 1u);
  EXPECT_EQ(ctf_lookup_by_name(fp.get(), "int *"), 4u);
  char buf[64];
  EXPECT_STREQ(ctf_type_name(fp.get(), 3, buf, sizeof(buf)), "int (*) (int, int, int)");

  // The same image in the other byte order reads the same.
  std::vector<unsigned char> img = old_image(1, 0, t, strs);
  // The swap is done by hand because `flip_image` copies a 52-byte header, while this image has
  // only 40 bytes of header.
  std::vector<unsigned char> swapped = img;
  auto sw32 = [&](size_t at) { std::reverse(swapped.begin() + long(at), swapped.begin() + long(at) + 4); };
  auto sw16 = [&](size_t at) { std::reverse(swapped.begin() + long(at), swapped.begin() + long(at) + 2); };
  // Only the 2-byte magic is swapped in the preamble. The version and flags are single bytes and
  // have no byte order.
  sw16(0);
  // The rest of the header is nine 4-byte words, from byte 4 to byte 36.
  for (size_t at = 4; at < 40; at += 4) sw32(at);
  size_t p = 40;
  // From here `p` steps through the records in the order they were added, and each field is
  // swapped at its own width. A change to the types above needs the same change here.
  sw32(p), sw16(p + 4), sw16(p + 6), sw32(p + 8); // int
  p += 12;
  sw32(p), sw16(p + 4), sw16(p + 6), sw32(p + 8), sw32(p + 12); // struct
  p += 16;
  for (int m = 0; m < 2; m++, p += 16) sw32(p), sw16(p + 4), sw16(p + 6), sw32(p + 8), sw32(p + 12);
  sw32(p), sw16(p + 4), sw16(p + 6);
  p += 8;
  // Three arguments and the padding halfword make four swaps, which leave `p` at the pointer
  // record.
  for (int a = 0; a < 4; a++, p += 2) sw16(p);
  sw32(p), sw16(p + 4), sw16(p + 6);
  ctf_dict_ptr ffp = open_image(swapped, &err);
  ASSERT_NE(ffp, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(ctf_type_size(ffp.get(), 2), 70000);
  ASSERT_EQ(ctf_member_info(ffp.get(), 2, "p", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 64u);
}

// In version 1 the word 0xffff announces a large size; in a record whose
// word is a type ID it names no type: the image is corrupt, whether the
// size words that follow would fit 32 bits or not.
TEST(CtfOpen, Version1TypeWordOfAllOnesIsCorrupt) {
  std::string strs("\0int\0", 5);
  // `high` and `low` are the words a large size would use. The pair 1, 0 would mean 4294967296,
  // too big for 32 bits, while 0, 4 would mean 4.
  struct case_ {
    uint32_t kind, high, low;
  } cases[] = {{CTF_K_POINTER, 1, 0}, {CTF_K_POINTER, 0, 4}, {CTF_K_TYPEDEF, 1, 0},
               {CTF_K_CONST, 0, 0}};
  for (const case_ &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " size words " << c.high << ", "
                                    << c.low);
    std::vector<unsigned char> t;
    add32(t, 1), add16(t, uint16_t((CTF_K_INTEGER << 11) | (1 << 10))), add16(t, 4),
        add32(t, (1u << 24) | 32);
    // This record has the layout of a large-size record, but for these kinds the halfword holding
    // 0xffff is the type referred to.
    add32(t, 0), add16(t, uint16_t((c.kind << 11) | (1 << 10))), add16(t, 0xffff);
    add32(t, c.high), add32(t, c.low);
    int err = 0;
    EXPECT_EQ(open_image(old_image(1, 0, t, strs), &err), nullptr);
    EXPECT_EQ(err, ECTF_CORRUPT) << ctf_errmsg(err);
    drain(nullptr);
  }
}

TEST(CtfOpen, UpgradedVersion1ChildRefusesAdditionsAndWriting) {
  std::string strs("\0int\0P\0", 7);
  std::vector<unsigned char> t;
  // In version 1 a child's own IDs have bit 15 set, so 0x8001 is the first type of the child. The
  // record is a pointer that refers to itself.
  add32(t, 1), add16(t, uint16_t((CTF_K_POINTER << 11) | (1 << 10))), add16(t, 0x8001);
  int err = 0;
  // The parent name offset 5 is the string "P". A non-zero parent name is what makes this image a
  // child.
  ctf_dict_ptr fp = open_image(old_image(1, 5, t, strs), &err);
  ASSERT_NE(fp, nullptr) << ctf_errmsg(err);
  // The 16-bit ID split survives the upgrade: IDs up to 0x7fff belong to the parent, and 0x8000
  // and above to the child.
  EXPECT_EQ(fp->ctf_parent_max, 0x7fffu);
  EXPECT_EQ(ctf_type_kind(fp.get(), 0x8001), CTF_K_POINTER);
  EXPECT_EQ(ctf_type_reference(fp.get(), 0x8001), 0x8001u); // type IDs keep their value
  ctf_encoding_t en{0, 0, 8};
  EXPECT_EQ(ctf_add_integer(fp.get(), CTF_ADD_ROOT, "c", &en), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_NOTSUP);
  size_t size;
  EXPECT_EQ(ctf_write_mem(fp.get(), &size, size_t(-1)), nullptr);
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_NOTSUP);
}

TEST(CtfOpen, Version2WithSymbolTableIsRefused) {
  // The smallest body will do here: no types and a string table of one NUL byte.
  std::vector<unsigned char> img = old_image(2, 0, {}, std::string(1, '\0'));
  unsigned char sym[24] = {};
  int err = 0;
  // Messages left by an earlier test would spoil the exact count below, so the queue is emptied
  // first.
  drain(nullptr);
  ctf_dict *fp = ctf_simple_open(reinterpret_cast<const char *>(img.data()), img.size(),
                                 reinterpret_cast<const char *>(sym), 24, 24, "", 1, &err);
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(err, ECTF_NOTSUP);
  EXPECT_EQ(drain(nullptr).size(), 1u);
}

TEST(CtfOpen, TypeCyclesAreErrorsNotHangs) {
  image_builder ib;
  uint32_t a = ib.str("a"), b = ib.str("b");
  // `a` refers to type 2 before that record exists. The builder writes the number as given, and
  // opening accepts it, so the cycles only show when a type is followed.
  ib.type(a, CTF_K_TYPEDEF, 1, 0, 2); // 1: a -> b
  ib.type(b, CTF_K_TYPEDEF, 1, 0, 1); // 2: b -> a
  ib.type(ib.str("self"), CTF_K_TYPEDEF, 1, 0, 3);      // 3: self -> self
  // The triple is element type, index type and element count, so this array has itself as both
  // element and index.
  ib.type(0, CTF_K_ARRAY, 1, 0, 0, {4, 4, 2});           // 4: array of itself
  ib.type(ib.str("u"), CTF_K_UNION, 1, 1, 4, {0, 0, 5}); // 5: union holding itself
  ctf_dict_ptr fp = open_image(ib.build());
  ASSERT_NE(fp, nullptr);
  for (ctf_id_t t : {1ul, 2ul, 3ul}) {
    EXPECT_EQ(ctf_type_resolve(fp.get(), t), CTF_ERR);
    EXPECT_EQ(ctf_errno(fp.get()), ECTF_CORRUPT);
  }
  std::vector<std::string> msgs = drain(fp.get());
  ASSERT_FALSE(msgs.empty());
  // Type 1 is resolved first in the loop, so its message is the oldest in the queue.
  EXPECT_EQ(msgs[0], "type 1 cycle detected");
  EXPECT_EQ(ctf_type_size(fp.get(), 4), -1);
  EXPECT_EQ(ctf_type_align(fp.get(), 4), -1);
  EXPECT_EQ(ctf_type_align(fp.get(), 5), -1);
  EXPECT_EQ(ctf_type_aname(fp.get(), 4), nullptr);
  EXPECT_EQ(ctf_errno(fp.get()), ECTF_CORRUPT);
  // The union's unnamed member is the union again, so recursing into it could go on without end.
  // The walk has to stop with an error, and the bound below catches one that stops only after a
  // very long run.
  ctf_next_t *it = nullptr;
  int n = 0;
  while (ctf_member_next(fp.get(), 5, &it, nullptr, nullptr, CTF_MN_RECURSE) >= 0) n++;
  EXPECT_LT(n, 1000);
}

TEST(CtfOpen, SymbolTableMapsPaddedEntries) {
  // Symbols: 0 null, 1 object "x", 2 function "f", 3 undefined object "u",
  // 4 object "y". The object section has entries for x and y.
  const char strtab[] = "\0x\0f\0u\0y";
  // Each row is a 64-bit ELF symbol of 24 bytes: the name at byte 0, the type at byte 4 and the
  // section index at byte 6. The rest, and the whole of symbol 0, stays zero.
  unsigned char syms[5][24] = {};
  auto sym = [&](int i, uint32_t name, uint8_t type, uint16_t shndx) {
    memcpy(syms[i], &name, 4);
    syms[i][4] = type;
    memcpy(syms[i] + 6, &shndx, 2);
  };
  // The names are offsets into `strtab`: 1, 3, 5 and 7. Type 1 is an object and 2 a function, and
  // section index 0 marks a symbol as undefined.
  sym(1, 1, 1, 1);
  sym(2, 3, 2, 1);
  sym(3, 5, 1, 0);
  sym(4, 7, 1, 2);
  image_builder ib = sample();
  ib.flags = CTF_F_NEWFUNCINFO;
  // Entries go to the defined objects in symbol order, so `x` takes the first, type 1, and `y` the
  // second, type 3. The undefined `u` between them uses no entry, or `y` would find nothing left.
  ib.objts = {1, 3};
  int err = 0;
  std::vector<unsigned char> img = ib.build();
  ctf_dict_ptr fp(ctf_simple_open(reinterpret_cast<const char *>(img.data()), img.size(),
                                  reinterpret_cast<const char *>(syms), sizeof(syms), 24, strtab,
                                  sizeof(strtab), &err));
  ASSERT_NE(fp, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(ctf_lookup_by_symbol(fp.get(), 1), 1u);
  EXPECT_EQ(ctf_lookup_by_symbol(fp.get(), 4), 3u);
  EXPECT_EQ(ctf_lookup_by_symbol(fp.get(), 3), CTF_ERR);
  EXPECT_EQ(ctf_lookup_by_symbol(fp.get(), 5), CTF_ERR); // past the table
  EXPECT_EQ(ctf_errno(fp.get()), EINVAL);
  EXPECT_EQ(ctf_lookup_by_symbol_name(fp.get(), "y"), 3u);
  // A symbol's name comes from the symbol table, so `f` has one even though the image holds no
  // type for it.
  EXPECT_STREQ(ctf_lookup_symbol_name(fp.get(), 2), "f");
  // The iterator starts null, and the last argument 0 asks for objects and not functions. `u` is
  // an object but has no type, so it is not returned.
  ctf_next_t *it = nullptr;
  const char *name;
  std::vector<std::string> seen;
  while (ctf_symbol_next(fp.get(), &it, &name, 0) != CTF_ERR) seen.emplace_back(name);
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
  // Written back, the symbol types survive as an indexed section.
  size_t size;
  unsigned char *out = ctf_write_mem(fp.get(), &size, size_t(-1));
  ASSERT_NE(out, nullptr);
  // The image is reopened without a symbol table, so the lookups below must find the names through
  // the written index.
  ctf_dict_ptr re = open_image(std::vector<unsigned char>(out, out + size));
  free(out);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(ctf_lookup_by_symbol_name(re.get(), "x"), 1u);
  EXPECT_EQ(ctf_lookup_by_symbol_name(re.get(), "y"), 3u);
}

TEST(CtfOpen, ParentAttachChecksModelAndDetaches) {
  int err = 0;
  ctf_dict_ptr child(ctf_dict_create(&err));
  // `parent` is a raw pointer because this test gives up its reference by hand below.
  ctf_dict *parent = ctf_dict_create(&err);
  ctf_dict_ptr other(ctf_dict_create(&err));
  ASSERT_EQ(ctf_model_set(other.get(), CTF_MODEL_ILP32), 0);
  EXPECT_EQ(ctf_parent_attach(child.get(), other.get()), -1);
  EXPECT_EQ(ctf_errno(child.get()), ECTF_DMODEL);
  // A refused attach must leave the child without a parent.
  EXPECT_EQ(ctf_parent_of(child.get()), nullptr);
  ASSERT_EQ(ctf_parent_attach(child.get(), parent), 0);
  EXPECT_EQ(parent->ctf_refcount, 2u);
  // No parent name was set on the child, so attaching supplies this default.
  EXPECT_STREQ(ctf_parent_name_get(child.get()), "PARENT");
  ctf_dict_close(parent); // the child still holds it
  // The count goes from 1 at creation to 2 on attach and back to 1 here. Reading `parent` is still
  // valid only because the child holds the last reference, which the next line drops, so it must
  // not be used after that.
  EXPECT_EQ(parent->ctf_refcount, 1u);
  ASSERT_EQ(ctf_parent_attach(child.get(), nullptr), 0); // detaching closes it
  EXPECT_EQ(ctf_parent_of(child.get()), nullptr);
  // A dictionary cannot be its own parent.
  EXPECT_EQ(ctf_parent_attach(child.get(), child.get()), -1);
  EXPECT_EQ(ctf_model_set(child.get(), 3), -1);
  EXPECT_EQ(ctf_errno(child.get()), EINVAL);
}

} // namespace
