// SFrame decoder and encoder: images built by the encoder and by hand, in
// both byte orders, checked field by field through the decoder.
#include "sframe/sframe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns small tables of functions and rows into SFrame images and compares what the decoder
// returns with the same tables. encode drives the encoder in its required order: create, then each
// FDE followed by its own FREs, then write, then free. raw_image and fde_bytes lay out bytes
// directly, for images with bad rows, an old version or no functions. The decoder struct holds a
// context for the length of a test, and view flattens that context into plain values that compare
// with ==.
struct fre_case {
  uint32_t start;
  std::vector<int32_t> offsets;
  unsigned size_code; // 0: 1 byte, 1: 2 bytes, 2: 4 bytes
};
struct fde_case {
  int32_t start;
  uint32_t size;
  // Selects the width of each row's start address, 1, 2 or 4 bytes for 0, 1 and 2. It is
  // independent of size_code, which sets the width of the offsets and can differ from row to row.
  unsigned fre_type;
  std::vector<fre_case> fres;
  unsigned fde_type = sframe_fde_type_pcinc;
  uint8_t rep_size = 0;
};

// Offsets are packed side by side in host byte order. Each value is cast to the width that
// size_code selects, so a case must pick a code wide enough: -1000 needs code 1, as a single byte
// would silently change it.
sframe_frame_row_entry make_fre(const fre_case &f, unsigned base_reg = 1) {
  sframe_frame_row_entry e{};
  e.fre_start_addr = f.start;
  e.fre_info = sframe_fre_create_info(base_reg, unsigned(f.offsets.size()), f.size_code, false);
  unsigned width = sframe_fre_offset_bytes(f.size_code);
  for (size_t i = 0; i < f.offsets.size(); ++i) {
    int32_t v = f.offsets[i];
    if (width == 1) {
      int8_t b = int8_t(v);
      memcpy(e.fre_offsets + i, &b, 1);
    } else if (width == 2) {
      int16_t h = int16_t(v);
      memcpy(e.fre_offsets + 2 * i, &h, 2);
    } else {
      memcpy(e.fre_offsets + 4 * i, &v, 4);
    }
  }
  return e;
}

// The image an encoder makes of `fdes`, copied out.
std::vector<char> encode(const std::vector<fde_case> &fdes, uint8_t abi = 3, int8_t fixed_fp = 0,
                         int8_t fixed_ra = 0) {
  int err = 0;
  sframe_encoder_ctx *enc = sframe_encoder_create(2, 0, abi, fixed_fp, fixed_ra, &err);
  EXPECT_NE(enc, nullptr);
  for (const fde_case &f : fdes) {
    // The count before the add is the index the new FDE gets. The FREs below must name that index,
    // which is in order of adding and not the sorted order of the finished image.
    uint32_t index = sframe_encoder_num_fdes(enc);
    EXPECT_EQ(sframe_encoder_add_fde(enc, f.start, f.size,
                                     sframe_fde_create_func_info(f.fre_type, f.fde_type),
                                     f.rep_size, uint32_t(f.fres.size())),
              0);
    for (const fre_case &r : f.fres) {
      sframe_frame_row_entry e = make_fre(r);
      EXPECT_EQ(sframe_encoder_add_fre(enc, index, &e), 0);
    }
  }
  size_t size = 0;
  char *image = sframe_encoder_write_sframe(enc, &size, &err);
  // The bytes are copied out before the encoder is freed, so no test depends on the image
  // outliving its encoder. A failed write gives an empty vector.
  std::vector<char> out;
  if (image != nullptr) out.assign(image, image + size);
  sframe_encoder_free(&enc);
  EXPECT_EQ(enc, nullptr);
  return out;
}

// Owns one decoding context and frees it at the end of the scope. A refused image leaves ctx null,
// so tests assert on ctx before they query it.
struct decoder {
  sframe_decoder_ctx *ctx = nullptr;
  int err = 0;
  explicit decoder(const std::vector<char> &image)
      : ctx(sframe_decode(image.data(), image.size(), &err)) {}
  ~decoder() { sframe_decoder_free(&ctx); }
};

// One function per FRE type, with sizes that call for that type: 40 fits 1-byte starts, 1000 needs
// 2 bytes and 70000 needs 4. The start addresses are out of order on purpose, so that the encoder
// has something to sort.
const std::vector<fde_case> &three_functions() {
  static const std::vector<fde_case> fdes = {
      {300, 40, 0, {{0, {16}, 0}, {4, {32, -8}, 0}, {20, {32, -8, -16}, 0}}},
      {100, 1000, 1, {{0, {8}, 0}, {300, {-1000, 1000}, 1}}},
      {200, 70000, 2, {{0, {100000, -4, -100000}, 2}}},
  };
  return fdes;
}

// The FDE values and decoded FREs of every FDE, in image order.
struct fde_view {
  int32_t start;
  uint32_t size;
  uint8_t info;
  std::vector<std::pair<uint32_t, std::vector<int32_t>>> fres;
  // Lets whole vectors of views be compared in one EXPECT_EQ.
  bool operator==(const fde_view &) const = default;
};
std::vector<fde_view> view(sframe_decoder_ctx *ctx) {
  std::vector<fde_view> out;
  for (uint32_t i = 0; i < sframe_decoder_num_fdes(ctx); ++i) {
    fde_view v{};
    uint32_t n = 0;
    uint8_t rep = 0;
    EXPECT_EQ(sframe_decoder_get_fde(ctx, i, &n, &v.size, &v.start, &v.info, &rep), 0);
    for (uint32_t j = 0; j < n; ++j) {
      sframe_frame_row_entry e;
      EXPECT_EQ(sframe_decoder_get_fre(ctx, i, j, &e), 0);
      std::vector<int32_t> offs;
      int err = 0;
      // Offsets are collected in stored order: CFA, RA, FP. This holds only for images with no
      // fixed RA or FP offset. With a fixed RA, the second stored offset would be the FP and this
      // mapping would be wrong.
      offs.push_back(sframe_fre_cfa_offset(ctx, &e, &err));
      unsigned count = sframe_fre_info_offset_count(e.fre_info);
      if (count > 1) offs.push_back(sframe_fre_ra_offset(ctx, &e, &err));
      if (count > 2) offs.push_back(sframe_fre_fp_offset(ctx, &e, &err));
      v.fres.emplace_back(e.fre_start_addr, offs);
    }
    out.push_back(v);
  }
  return out;
}

uint32_t le32(const std::vector<char> &b, size_t off) {
  uint32_t v;
  // memcpy because the field need not be aligned inside a char buffer. The value is read in host
  // order.
  memcpy(&v, b.data() + off, 4);
  return v;
}

// A hand-made little-endian image: header fields and raw body bytes.
std::vector<char> raw_image(uint8_t version, uint8_t flags, uint32_t num_fdes, uint32_t num_fres,
                            const std::vector<unsigned char> &fdes_and_fres, uint32_t fre_len) {
  // Zeroing the header leaves both fixed offsets at 0, meaning not fixed. Counts and lengths are
  // taken from the caller unchecked, so they can disagree with the body.
  sframe_header h{};
  h.sfh_magic = sframe_magic;
  h.sfh_version = version;
  h.sfh_flags = flags;
  h.sfh_abi_arch = 3;
  h.sfh_num_fdes = num_fdes;
  h.sfh_num_fres = num_fres;
  h.sfh_fre_len = fre_len;
  h.sfh_fde_off = 0;
  // Section offsets count from the end of the header. An FDE takes 20 bytes, so the FREs start
  // right behind the table.
  h.sfh_fre_off = num_fdes * 20;
  std::vector<char> out(sizeof h);
  memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), fdes_and_fres.begin(), fdes_and_fres.end());
  return out;
}

std::vector<unsigned char> fde_bytes(int32_t start, uint32_t size, uint32_t fre_off,
                                     uint32_t num_fres, uint8_t info) {
  sframe_func_desc_entry e{};
  e.sfde_func_start = start;
  e.sfde_func_size = size;
  e.sfde_fre_off = fre_off;
  e.sfde_num_fres = num_fres;
  e.sfde_info = info;
  std::vector<unsigned char> out(sizeof e);
  memcpy(out.data(), &e, sizeof e);
  return out;
}

// ---------------------------------------------------------------------------

TEST(SframeDecode, RejectsBadBuffersWithTheirCodes) {
  std::vector<char> good = encode(three_functions());
  ASSERT_FALSE(good.empty());
  // Every case alters a fresh copy of one valid image, so a refusal can only come from the field
  // that was changed.
  auto with = [&](size_t off, uint8_t byte) {
    std::vector<char> b = good;
    b[off] = char(byte);
    return b;
  };
  auto with32 = [&](size_t off, uint32_t v) {
    std::vector<char> b = good;
    memcpy(b.data() + off, &v, 4);
    return b;
  };
  // Code 2002 is for arguments that give no buffer at all, null or size 0; 2003 is for content
  // that does not hold together. The valid image is 128 bytes: 28 of header, 60 of FDEs and 40 of
  // FREs. So 1000 FDEs would need 20000 bytes, and an FDE offset of 1000 lies beyond the FRE
  // offset of 60.
  struct {
    const char *what;
    std::vector<char> image;
    size_t size;
    int code;
  } cases[] = {
      {"27 bytes", std::vector<char>(good.begin(), good.begin() + 27), 27, 2003},
      {"size 0", good, 0, 2002},
      {"bad magic", with(0, 0x00), good.size(), 2003},
      {"version 0", with(2, 0), good.size(), 2003},
      {"version 3", with(2, 3), good.size(), 2003},
      {"flags 4", with(3, 4), good.size(), 2003},
      {"fde offset above fre offset", with32(20, 1000), good.size(), 2003},
      {"more fdes than bytes", with32(8, 1000), good.size(), 2003},
      {"fre length past end", with32(16, 100000), good.size(), 2003},
      {"one byte short", good, good.size() - 1, 2003},
  };
  for (auto &c : cases) {
    int err = 0;
    sframe_decoder_ctx *ctx = sframe_decode(c.image.data(), c.size, &err);
    EXPECT_EQ(ctx, nullptr) << c.what;
    EXPECT_EQ(err, c.code) << c.what;
    // ctx is null here, and the free has to accept a pointer to a null context.
    sframe_decoder_free(&ctx);
  }
  int err = 0;
  EXPECT_EQ(sframe_decode(nullptr, 100, &err), nullptr);
  EXPECT_EQ(err, 2002);
  sframe_decoder_free(nullptr); // tolerated
}

TEST(SframeEncode, SortsFdesAndKeepsEachFdeOnItsOwnFres) {
  std::vector<char> image = encode(three_functions());
  // 28 + 3 FDEs + FREs: 3 of type 0 (2+1, 2+2, 2+3), 2 of type 1 (3+1, 3+4), 1 of type 2 (5+12).
  size_t fre_bytes = 3 + 4 + 5 + 4 + 7 + 17;
  ASSERT_EQ(image.size(), 28 + 3 * 20 + fre_bytes);
  EXPECT_EQ(uint8_t(image[0]), 0xe2);
  EXPECT_EQ(uint8_t(image[1]), 0xde);
  EXPECT_EQ(image[2], 2);
  // The encoder was created with flags 0, so writing the image is what sets this sorted bit.
  // Searching by address depends on it.
  EXPECT_EQ(image[3] & 1, 1);
  EXPECT_EQ(le32(image, 16), fre_bytes);
  EXPECT_EQ(le32(image, 20), 0u);
  EXPECT_EQ(le32(image, 24), 60u);
  // FDE order 100, 200, 300; FREs stay 300's, 100's, 200's.
  struct {
    // Sorting moves only the FDEs, so each must carry its FRE offset along. Function 300 was added
    // first and its rows take 3+4+5 = 12 bytes, so 100 starts at 12. The rows of 100 take 4+7 =
    // 11, so 200 starts at 23.
    int32_t start;
    uint32_t fre_off;
    uint32_t num;
  } expect[] = {{100, 12, 2}, {200, 23, 1}, {300, 0, 3}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(int32_t(le32(image, 28 + 20 * i)), expect[i].start);
    EXPECT_EQ(le32(image, 28 + 20 * i + 8), expect[i].fre_off);
    EXPECT_EQ(le32(image, 28 + 20 * i + 12), expect[i].num);
  }

  decoder d(image);
  ASSERT_NE(d.ctx, nullptr) << d.err;
  std::vector<fde_view> got = view(d.ctx);
  std::vector<fde_view> want = {
      {100, 1000, 1, {{0, {8}}, {300, {-1000, 1000}}}},
      {200, 70000, 2, {{0, {100000, -4, -100000}}}},
      {300, 40, 0, {{0, {16}}, {4, {32, -8}}, {20, {32, -8, -16}}}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(sframe_decoder_header_size(d.ctx), 28u);
  EXPECT_EQ(sframe_decoder_abi_arch(d.ctx), 3);
  EXPECT_EQ(sframe_decoder_version(d.ctx), 2);
}

TEST(SframeEncode, BigEndianImageDecodesToItsLittleEndianTwin) {
  std::vector<char> le = encode(three_functions(), 2);
  std::vector<char> be = encode(three_functions(), 1);
  ASSERT_EQ(le.size(), be.size());
  EXPECT_EQ(uint8_t(be[0]), 0xde);
  EXPECT_EQ(uint8_t(be[1]), 0xe2);
  // The first FDE's start (100) and the FRE length, big-endian.
  EXPECT_EQ(uint8_t(be[28 + 3]), 100);
  EXPECT_EQ(uint8_t(be[28]), 0);
  // The FRE length is 40, below 256, so its lowest byte holds the whole value and must come last
  // in big-endian order.
  EXPECT_EQ(uint8_t(be[16 + 3]), le32(le, 16) & 0xff);
  // The 2-byte FRE start address 300 of FDE 100 (type 1) is big-endian.
  size_t fres = 28 + 60;
  // The 12 skips the rows of function 300, and the 4 skips the first row of function 100: 2 start
  // bytes, info and one offset. 300 is 0x012c.
  EXPECT_EQ(uint8_t(be[fres + 12 + 4]), 0x01);
  EXPECT_EQ(uint8_t(be[fres + 12 + 5]), 0x2c);

  std::vector<char> copy = be;
  decoder dl(le), db(be);
  ASSERT_NE(dl.ctx, nullptr);
  ASSERT_NE(db.ctx, nullptr) << db.err;
  EXPECT_EQ(view(db.ctx), view(dl.ctx));
  EXPECT_EQ(be, copy); // the caller's buffer is left alone
  // The ABI is not part of the view, so it is checked apart: decoding converts the byte order but
  // still reports the image's own ABI.
  EXPECT_EQ(sframe_decoder_abi_arch(db.ctx), 1);
}

TEST(SframeDecode, EveryCutOfAnImageIsRejectedInBothOrders) {
  for (uint8_t abi : {1, 3}) {
    std::vector<char> image = encode(three_functions(), abi);
    // Starts at 1 because size 0 has a different code, and stops one byte short of the full image,
    // the length that does decode.
    for (size_t n = 1; n < image.size(); ++n) {
      int err = 0;
      sframe_decoder_ctx *ctx = sframe_decode(image.data(), n, &err);
      EXPECT_EQ(ctx, nullptr) << "abi " << int(abi) << " size " << n;
      EXPECT_EQ(err, n < 28 ? 2003 : 2003);
      sframe_decoder_free(&ctx);
    }
  }
}

TEST(SframeDecode, VersionOneFdesOnlyThroughTheBasicQuery) {
  std::vector<unsigned char> body = fde_bytes(16, 8, 0, 1, 0);
  // Info 0x02 means one offset (the count sits in bits 1 to 4) of size code 0, so the row is 3
  // bytes long.
  body.insert(body.end(), {0, 0x02, 8}); // start 0, one 1-byte offset: 8
  std::vector<char> image = raw_image(1, 1, 1, 1, body, 3);
  decoder d(image);
  ASSERT_NE(d.ctx, nullptr) << d.err;
  uint32_t n = 0, size = 0;
  int32_t start = 0;
  uint8_t info = 0, rep = 0;
  // The full query also returns the repeat size and refuses version 1. The basic query has no such
  // output and works, but still refuses an index past the table or a null output.
  EXPECT_EQ(sframe_decoder_get_fde(d.ctx, 0, &n, &size, &start, &info, &rep), -1);
  EXPECT_EQ(sframe_decoder_get_fde_basic(d.ctx, 0, &n, &size, &start, &info), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(start, 16);
  EXPECT_EQ(sframe_decoder_get_fde_basic(d.ctx, 1, &n, &size, &start, &info), -1);
  EXPECT_EQ(sframe_decoder_get_fde_basic(d.ctx, 0, nullptr, &size, &start, &info), -1);
}

TEST(SframeDecode, BadFresAreRefusedWithoutStoppingTheProcess) {
  // In the info byte, 0x1e is a count of 15 and 0x62 is size code 3 with a count of 1. The
  // count-15 row does have its 15 bytes, so it is the count that is refused and not a cut. A row
  // must start below the function size: 8 in a function of 8 bytes is already outside.
  struct {
    const char *what;
    uint8_t fde_info;
    std::vector<unsigned char> fres;
    uint32_t func_size;
  } cases[] = {
      {"offset count 15", 0, {0, 0x1e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 8},
      {"offset size 3", 0, {0, 0x62, 1}, 8},
      {"fre type 3", 3, {0, 0, 0, 0, 0, 0x02, 1}, 8},
      {"start past function", 0, {8, 0x02, 1}, 8},
      {"start 1 in empty function", 0, {1, 0x02, 1}, 0},
      {"offsets cut off", 0, {0, 0x06}, 8},
  };
  for (auto &c : cases) {
    std::vector<unsigned char> body = fde_bytes(0, c.func_size, 0, 1, c.fde_info);
    body.insert(body.end(), c.fres.begin(), c.fres.end());
    std::vector<char> image = raw_image(2, 1, 1, 1, body, uint32_t(c.fres.size()));
    decoder d(image);
    // Decoding succeeds for all of these images: in host byte order, bad rows come to light only
    // when a row is asked for.
    ASSERT_NE(d.ctx, nullptr) << c.what;
    sframe_frame_row_entry e{};
    // A marker value, to prove that a failed lookup leaves the caller's entry untouched.
    e.fre_info = 0xaa;
    EXPECT_EQ(sframe_decoder_get_fre(d.ctx, 0, 0, &e), -1) << c.what;
    EXPECT_EQ(sframe_find_fre(d.ctx, 0, &e), -1) << c.what;
    EXPECT_EQ(e.fre_info, 0xaa) << c.what;
  }
  // Decoding one FRE directly: an invalid info byte copies nothing.
  const char bad[] = {0, 0x1e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sframe_frame_row_entry e{};
  size_t len = 0;
  EXPECT_EQ(sframe_decode_fre(bad, &e, 0, &len), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(sframe_decode_fre(bad, &e, 3, &len), -1);
  // The start is 0x1234 with its low byte first. Info 0x22 is one offset of size code 1, so the
  // length is 2+1+2 = 5.
  const char good[] = {0x34, 0x12, 0x22, 5, 6}; // one 2-byte offset
  EXPECT_EQ(sframe_decode_fre(good, &e, 1, &len), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(e.fre_start_addr, 0x1234u);
}

TEST(SframeDecode, ForeignWalkRefusesFreTypeThree) {
  // A big-endian image of one FDE with FRE type 3: the walk cannot size its FREs.
  std::vector<char> image = encode({{0, 8, 0, {{0, {8}, 0}}}}, 1);
  ASSERT_FALSE(image.empty());
  // Byte 16 of an FDE is its info byte. Being a single byte, it can be patched without regard to
  // byte order. Here the decode itself fails, because converting an image means stepping through
  // its rows.
  image[28 + 16] = 3;
  int err = 0;
  EXPECT_EQ(sframe_decode(image.data(), image.size(), &err), nullptr);
  EXPECT_EQ(err, 2003);
}

TEST(SframeDecode, OffsetGettersFollowTheFixedOffsets) {
  // These rows never enter an image. Each image below only supplies the fixed offsets of its
  // header, where 0 means not fixed.
  sframe_frame_row_entry three = make_fre({0, {16, -8, -16}, 0});
  sframe_frame_row_entry two = make_fre({0, {16, -24}, 1});
  sframe_frame_row_entry none = make_fre({0, {}, 0});
  // A fixed offset comes from the header and takes no slot in the row. With RA fixed at -8, the
  // row {16, -24} gives CFA 16, RA -8 and FP -24. With nothing fixed, -24 is the RA and the FP is
  // missing, code 2011. A failed getter returns -1, which could also be a real offset, so only err
  // tells them apart.
  struct {
    int8_t fixed_fp, fixed_ra;
    const sframe_frame_row_entry *fre;
    int32_t cfa, ra, fp;
    int cfa_err, ra_err, fp_err;
  } cases[] = {
      {0, 0, &three, 16, -8, -16, 0, 0, 0},
      {0, -8, &two, 16, -8, -24, 0, 0, 0},   // RA fixed: FP is offset 1
      {0, 0, &two, 16, -24, -1, 0, 0, 2011}, // RA not fixed: FP would be offset 2
      {-16, -8, &none, -1, -8, -16, 2011, 0, 0},
      {0, 0, &none, -1, -1, -1, 2011, 2011, 2011},
  };
  for (auto &c : cases) {
    std::vector<char> image = encode({{0, 8, 0, {{0, {8}, 0}}}}, 3, c.fixed_fp, c.fixed_ra);
    decoder d(image);
    ASSERT_NE(d.ctx, nullptr);
    EXPECT_EQ(sframe_decoder_fixed_fp_offset(d.ctx), c.fixed_fp);
    EXPECT_EQ(sframe_decoder_fixed_ra_offset(d.ctx), c.fixed_ra);
    // Starting from a nonzero value shows that a successful call resets err to 0.
    int err = 99;
    EXPECT_EQ(sframe_fre_cfa_offset(d.ctx, c.fre, &err), c.cfa);
    EXPECT_EQ(err, c.cfa_err);
    err = 0;
    EXPECT_EQ(sframe_fre_ra_offset(d.ctx, c.fre, &err), c.ra);
    EXPECT_EQ(err, c.ra_err);
    err = 0;
    EXPECT_EQ(sframe_fre_fp_offset(d.ctx, c.fre, &err), c.fp);
    EXPECT_EQ(err, c.fp_err);
  }
  // Invalid and missing entries.
  sframe_frame_row_entry bad = three;
  bad.fre_info = 0x1e;
  int err = 0;
  // A null context does not matter here, because the entry is checked first.
  EXPECT_EQ(sframe_fre_cfa_offset(nullptr, &bad, &err), -1);
  EXPECT_EQ(err, 2007);
  err = 0;
  // A bad entry also yields true, so the result means something only when err is 0.
  EXPECT_TRUE(sframe_fre_ra_mangled(nullptr, &bad, &err));
  EXPECT_EQ(err, 2007);
  err = 0;
  EXPECT_EQ(sframe_fre_base_reg_id(nullptr, &err), 255);
  EXPECT_EQ(err, 2007);
  err = 0;
  EXPECT_EQ(sframe_fre_base_reg_id(&three, &err), 1);
  sframe_frame_row_entry mangled = three;
  // The top bit of the info byte marks a mangled return address.
  mangled.fre_info |= 0x80;
  EXPECT_TRUE(sframe_fre_ra_mangled(nullptr, &mangled, &err));
  EXPECT_FALSE(sframe_fre_ra_mangled(nullptr, &three, &err));
  err = 0;
  EXPECT_EQ(sframe_decoder_unsupported_query(nullptr, 7, &err), 0);
  EXPECT_EQ(err, 2002);
}

TEST(SframeDecode, FindFreCoversEachPcWithItsRow) {
  std::vector<fde_case> fdes = {
      {4000, 70000, 2, {{0, {100000}, 2}}},
      {1000, 40, 0, {{0, {16}, 0}, {4, {32}, 0}, {20, {48}, 0}}},
      {2000, 1000, 1, {{0, {8}, 0}, {300, {-1000}, 1}}},
      // Rows repeating every 16 bytes.
      {100000, 64, 0, {{0, {1}, 0}, {8, {2}, 0}}, sframe_fde_type_pcmask, 16},
      // The first row starts after the function does.
      {200000, 16, 0, {{4, {7}, 0}}},
  };
  std::vector<char> image = encode(fdes);
  decoder d(image);
  ASSERT_NE(d.ctx, nullptr);
  // A row covers addresses from its own start up to the next row's start, or to the end of the
  // function, which is itself outside: 1039 is found and 1040 is not. An address before the first
  // row, such as 200000, has no row even though it is inside the function.
  struct {
    // For the repeating function, the distance from its start is taken modulo 16. 100025 gives 25
    // % 16 = 9, the row at 8 with CFA 2; 100020 gives 4, the row at 0 with CFA 1.
    int32_t pc;
    int result;
    int32_t cfa;
  } cases[] = {
      {999, -1, 0},     {1000, 0, 16},    {1003, 0, 16},  {1004, 0, 32},     {1019, 0, 32},
      {1020, 0, 48},    {1039, 0, 48},    {1040, -1, 0},  {2000, 0, 8},      {2299, 0, 8},
      {2300, 0, -1000}, {2999, 0, -1000}, {3000, -1, 0},  {4000, 0, 100000}, {73999, 0, 100000},
      {100000, 0, 1},   {100007, 0, 1},   {100008, 0, 2}, {100025, 0, 2},    {100020, 0, 1},
      {200000, -1, 0},  {200004, 0, 7},   {200015, 0, 7}, {-5, -1, 0},
  };
  for (auto &c : cases) {
    sframe_frame_row_entry e{};
    EXPECT_EQ(sframe_find_fre(d.ctx, c.pc, &e), c.result) << "pc " << c.pc;
    if (c.result == 0) {
      int err = 0;
      EXPECT_EQ(sframe_fre_cfa_offset(d.ctx, &e, &err), c.cfa) << "pc " << c.pc;
    }
  }
  // An unsorted section cannot be searched.
  std::vector<char> unsorted = image;
  // Byte 3 holds the flags. Clearing it drops the sorted bit while the FDEs stay where they are.
  unsorted[3] = 0;
  decoder u(unsorted);
  ASSERT_NE(u.ctx, nullptr);
  sframe_frame_row_entry e;
  EXPECT_EQ(sframe_find_fre(u.ctx, 100, &e), -1);
}

TEST(SframeEncode, CreateAndAddRefuseWhatCannotBeWritten) {
  int err = 0;
  EXPECT_EQ(sframe_encoder_create(1, 0, 3, 0, 0, &err), nullptr);
  EXPECT_EQ(err, 2000);
  sframe_encoder_ctx *enc = sframe_encoder_create(2, 0, 3, 0, 0, &err);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(sframe_encoder_version(enc), 2);
  EXPECT_EQ(sframe_encoder_header_size(enc), 28u);
  EXPECT_EQ(sframe_encoder_abi_arch(nullptr), 0);
  EXPECT_EQ(sframe_encoder_num_fdes(nullptr), 0u);

  // FDEs but no FRE: nothing can be written.
  ASSERT_EQ(sframe_encoder_add_fde(enc, 0, 0, 0, 0, 0), 0);
  // A nonzero start value shows that a failed write sets the size to 0.
  size_t size = 7;
  EXPECT_EQ(sframe_encoder_write_sframe(enc, &size, &err), nullptr);
  EXPECT_EQ(err, 2003);
  EXPECT_EQ(size, 0u);

  // A start must lie below the function size, except that an empty function may have a row at 0.
  // That accepted row is the only one this encoder ever gets.
  struct {
    const char *what;
    uint32_t fde;
    sframe_frame_row_entry fre;
    int result;
  } cases[] = {
      {"start 1 in an empty function", 0, make_fre({1, {8}, 0}), -1},
      {"start 0 in an empty function", 0, make_fre({0, {8}, 0}), 0},
      {"no such FDE", 1, make_fre({0, {8}, 0}), -1},
  };
  for (auto &c : cases)
    EXPECT_EQ(sframe_encoder_add_fre(enc, c.fde, &c.fre), c.result) << c.what;
  sframe_frame_row_entry bad = make_fre({0, {8}, 0});
  bad.fre_info = 0x1e;
  EXPECT_EQ(sframe_encoder_add_fre(enc, 0, &bad), -1);
  bad.fre_info = 0x62;
  EXPECT_EQ(sframe_encoder_add_fre(enc, 0, &bad), -1);
  EXPECT_EQ(sframe_encoder_add_fre(enc, 0, nullptr), -1);
  // FRE type 3 and a start address that does not fit a 1-byte field.
  ASSERT_EQ(sframe_encoder_add_fde(enc, 0, 100, 3, 0, 0), 0);
  // The row itself is valid and starts inside the function, so the refusal comes from FRE type 3,
  // which has no start address width.
  EXPECT_EQ(sframe_encoder_add_fre(enc, 1, &cases[1].fre), -1);
  ASSERT_EQ(sframe_encoder_add_fde(enc, 0, 1000, 0, 0, 0), 0);
  // 300 is inside the 1000-byte function but above 255, the most a type 0 start can hold.
  sframe_frame_row_entry wide = make_fre({300, {8}, 0});
  EXPECT_EQ(sframe_encoder_add_fre(enc, 2, &wide), -1);

  EXPECT_EQ(sframe_encoder_write_sframe(enc, &size, nullptr), nullptr);
  char *image = sframe_encoder_write_sframe(enc, &size, &err);
  ASSERT_NE(image, nullptr);
  // Three FDEs and one row of 3 bytes: the refused rows left nothing behind.
  EXPECT_EQ(size, 28u + 3 * 20 + 3);
  sframe_encoder_free(&enc);
  // The first free set enc to null, which makes a second one harmless.
  sframe_encoder_free(&enc);
  sframe_encoder_free(nullptr);
}

TEST(SframeEncode, TablesGrowPastSixtyFourEntries) {
  std::vector<fde_case> fdes;
  for (int i = 0; i < 70; ++i) {
    // Starts run down from 7000 to 100, so sorting has to reverse the whole table. With 70 FDEs
    // and 140 rows, both tables grow beyond 64 entries.
    fde_case f{70 * 100 - i * 100, 100, 0, {}};
    for (int j = 0; j < 2; ++j)
      f.fres.push_back({uint32_t(j * 10), {i, j}, 0});
    fdes.push_back(f);
  }
  std::vector<char> image = encode(fdes);
  // A row is 4 bytes: start, info and two 1-byte offsets.
  ASSERT_EQ(image.size(), 28u + 70 * 20 + 140 * 4);
  decoder d(image);
  ASSERT_NE(d.ctx, nullptr);
  ASSERT_EQ(sframe_decoder_num_fdes(d.ctx), 70u);
  std::vector<fde_view> got = view(d.ctx);
  for (int k = 0; k < 70; ++k) {
    int i = 69 - k; // sorted ascending: the last added comes first
    EXPECT_EQ(got[k].start, 70 * 100 - i * 100);
    ASSERT_EQ(got[k].fres.size(), 2u);
    // The first offset is the number of the FDE that the row was added to, so a row attached to
    // the wrong function after growing or sorting would show up here.
    EXPECT_EQ(got[k].fres[1], (std::pair<uint32_t, std::vector<int32_t>>{10, {i, 1}}));
  }
}

TEST(SframeFormat, SmallHelpers) {
  // Both sides of each limit. A size that needs more than 32 bits also gives 0, so a result of 0
  // alone does not prove that the size fits one byte.
  struct {
    uint64_t size;
    unsigned type;
  } sizes[] = {{0, 0},     {255, 0},        {256, 1},        {65535, 1},
               {65536, 2}, {0xffffffff, 2}, {0x100000000, 0}};
  for (auto &c : sizes)
    EXPECT_EQ(sframe_fre_type_for_size(c.size), c.type) << c.size;
  // The FRE type sits in the low four bits and the FDE type above them: type 1 shifted by 4, plus
  // 2, is 0x12.
  EXPECT_EQ(sframe_fde_create_func_info(2, 1), 0x12);
  EXPECT_EQ(sframe_fde_create_func_info(1, 0), 0x01);
  EXPECT_EQ(sframe_fre_start_addr_size(0), 1u);
  EXPECT_EQ(sframe_fre_start_addr_size(1), 2u);
  EXPECT_EQ(sframe_fre_start_addr_size(2), 4u);
  EXPECT_EQ(sframe_fre_start_addr_size(3), 0u);
}

TEST(SframeDecode, EmptySectionDecodesWithNoFdes) {
  std::vector<char> image = raw_image(2, 1, 0, 0, {}, 0);
  decoder d(image);
  ASSERT_NE(d.ctx, nullptr);
  EXPECT_EQ(sframe_decoder_num_fdes(d.ctx), 0u);
  sframe_frame_row_entry e;
  EXPECT_EQ(sframe_find_fre(d.ctx, 0, &e), -1);
  EXPECT_EQ(sframe_decoder_get_fre(d.ctx, 0, 0, &e), -1);
  EXPECT_EQ(sframe_decoder_num_fdes(nullptr), 0u);
  // Its big-endian form passes the walk too.
  std::vector<char> be = image;
  // Swapping the magic is enough to change the byte order, because every other multi-byte field of
  // this empty image is zero.
  std::swap(be[0], be[1]);
  decoder b(be);
  EXPECT_NE(b.ctx, nullptr) << b.err;
}

} // namespace

namespace {

// The switch is read at the first decode of a process, so each case runs in
// a fresh child.
TEST(SframeDebugDeathTest, TracesOnlyWhenSframeDebugWasSet) {
  // The threadsafe style runs the test program anew for each child. A plain fork would inherit a
  // switch already read by earlier decodes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A big-endian image, so that the trace includes the walk over the rows: 20 bytes of FDEs and 3
  // bytes of FREs.
  std::vector<char> image = encode({{0, 8, 0, {{0, {8}, 0}}}}, 1);
  ASSERT_EQ(image.size(), 28u + 20 + 3);
  EXPECT_EXIT(
      {
        setenv("SFRAME_DEBUG", "", 1);
        int err = 0;
        sframe_decoder_ctx *d = sframe_decode(image.data(), image.size(), &err);
        sframe_debug_printf("done %d\n", d != nullptr);
        sframe_decoder_free(&d);
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^sframe_decode: magic=0xe2de version=2 flags=1\noffset_size =  1\n20 total fidx size\n3 "
      "total fre bytes\ndone 1\n$");
  EXPECT_EXIT(
      {
        unsetenv("SFRAME_DEBUG");
        int err = 0;
        sframe_decoder_ctx *d = sframe_decode(image.data(), image.size(), &err);
        sframe_debug_printf("done %d\n", d != nullptr);
        sframe_decoder_free(&d);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

} // namespace
