// Compressed sections: the header forms, transparent decompression of input
// sections, compression of output sections, and conversion between ELF
// classes. Payloads are made with zlib and zstd directly, and objects made
// by clang-19 -gz and expanded by llvm-objcopy-19 check both directions
// against an independent implementation.
#include "objfile/core/zorv.h"

#include "io_fixture.h"
#include "section_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using section_fixture::file_handle;
using section_fixture::memory_file;
using section_fixture::writable_memory_file;

// The bit of the ELF section flags that says the contents begin with an ELF compression header.
// The legacy form, marked by the letters ZLIB in the contents, does not use it, so most
// expectations mask with this bit to tell the two forms apart.
constexpr uint64_t shf_compressed = 0x800;

// ---------------------------------------------------------------------------
// ELF section headers as the hooks present them

struct header_fields {
  uint64_t flags = 0;
  uint64_t addralign = 0;
  uint64_t offset = 0;
  zorv_byte *contents = nullptr;
};

// Keyed by section address, with `operator[]` in the hooks creating a zeroed entry for a section
// nobody registered. Because an address can be used again after a file is closed, `make_input` and
// `make_output` overwrite the entry instead of relying on the default.
std::map<const asection *, header_fields> &headers() {
  static std::map<const asection *, header_fields> h;
  return h;
}

// Lambdas without captures convert to plain function pointers, so their state has to live in
// `headers()`. The two property hooks give different sizes, 1234 from the setup step and 4321 from
// the contents step, so that a test can tell which of them was called. The contents hook leaves
// the buffer pointer alone.
const zorv_elf_section_header_hooks test_hooks = {
    .get_flags = [](const asection *sec) { return headers()[sec].flags; },
    .set_flags = [](asection *sec, uint64_t flags) { headers()[sec].flags = flags; },
    .set_addralign = [](asection *sec, uint64_t align) { headers()[sec].addralign = align; },
    .get_offset = [](const asection *sec) { return headers()[sec].offset; },
    .get_contents = [](const asection *sec) { return headers()[sec].contents; },
    .converted_property_size = [](zorv *, zorv *) -> zorv_size_type { return 1234; },
    .convert_property_contents =
        [](zorv *, asection *, zorv *, zorv_byte **, zorv_size_type *size) {
          *size = 4321;
          return true;
        },
};

// Starts from the fixture's target and changes the name and the flavour, the latter being what
// makes a target an ELF one. Byte order comes from `make_target`, while the class is not stored
// here at all: `class_hooks` derives it from the address of the target.
zorv_target elf_target(bool big, const char *name) {
  zorv_target t = section_fixture::make_target(big);
  t.name = name;
  t.flavour = zorv_target_elf_flavour;
  return t;
}
// These objects are identified by address in `class_hooks`, so tests must pass pointers to them,
// as `target_of` does. A copy of a 64-bit target would be reported as 32-bit.
const zorv_target elf32_le_target = elf_target(false, "test-elf32-little");
const zorv_target elf32_be_target = elf_target(true, "test-elf32-big");
const zorv_target elf64_le_target = elf_target(false, "test-elf64-little");
const zorv_target elf64_be_target = elf_target(true, "test-elf64-big");
const zorv_target plain_target = section_fixture::make_target(false);

// The ELF class comes from the target, as the ELF format tells it.
const zorv_elf_hooks class_hooks = {
    .arch_size =
        [](const zorv_target *t) {
          // Every target other than the two 64-bit ones gets 32, the plain target included, so the
          // answer has a meaning only for targets of ELF flavour.
          return t == &elf64_le_target || t == &elf64_be_target ? 64 : 32;
        },
};

// Installs the hooks for the lifetime of the object.
class header_hooks_scope {
public:
  // The previous hooks are saved in the member initializers, which run before the body replaces
  // them. Clearing the table drops entries left by tests that call `make_input` without such a
  // scope, and clearing the error keeps an earlier failure from being read as a new one.
  header_hooks_scope()
      : previous_(_zorv_get_elf_section_header_hooks()), previous_class_(_zorv_get_elf_hooks()) {
    headers().clear();
    _zorv_set_elf_section_header_hooks(&test_hooks);
    _zorv_set_elf_hooks(&class_hooks);
    zorv_clear_error();
  }
  // Tests declare this object first, so it is destroyed last, after the files declared later in
  // the same scope. The hooks are therefore still installed while those files are being closed.
  ~header_hooks_scope() {
    _zorv_set_elf_section_header_hooks(previous_);
    _zorv_set_elf_hooks(previous_class_);
    headers().clear();
  }
  // A copy would put the previous hooks back twice, the first time while the original scope is
  // still in use.
  header_hooks_scope(const header_hooks_scope &) = delete;
  header_hooks_scope &operator=(const header_hooks_scope &) = delete;

private:
  const zorv_elf_section_header_hooks *previous_;
  const zorv_elf_hooks *previous_class_;
};

// The kind of file a case works on: not ELF, or ELF of a class and byte order.
enum class form { plain, elf32_le, elf32_be, elf64_le, elf64_be };

bool is_elf(form f) {
  return f != form::plain;
}
bool is_big(form f) {
  return f == form::elf32_be || f == form::elf64_be;
}
// Gives 32 for `form::plain` too. The helpers that depend on the width are used for ELF headers,
// so callers decide first whether the form is ELF.
int bits_of(form f) {
  return f == form::elf64_le || f == form::elf64_be ? 64 : 32;
}
// Returns the address of one of the namespace-level targets, never a copy, because the class hook
// compares addresses.
const zorv_target *target_of(form f) {
  switch (f) {
  case form::elf32_le:
    return &elf32_le_target;
  case form::elf32_be:
    return &elf32_be_target;
  case form::elf64_le:
    return &elf64_le_target;
  case form::elf64_be:
    return &elf64_be_target;
  default:
    return &plain_target;
  }
}

// ---------------------------------------------------------------------------
// Payloads made without the library

std::string zlib_data(const std::string &data) {
  // `len` goes in as the capacity and comes out as the number of bytes written. `compressBound`
  // gives the worst case, so the buffer cannot be too small, and the later resize cuts off the
  // unused rest, which would otherwise count as payload.
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &len,
                     reinterpret_cast<const Bytef *>(data.data()), data.size()),
            Z_OK);
  out.resize(len);
  return out;
}

std::string zstd_data(const std::string &data) {
  // As with zlib, the buffer is made for the worst case and then cut to the real length.
  // `ZSTD_compress` reports errors through the same return value as the length, so it has to pass
  // `ZSTD_isError` before it means anything.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t len = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  EXPECT_FALSE(ZSTD_isError(len));
  out.resize(len);
  return out;
}

// Checks that the data expands to exactly `size` bytes. Output that is too long makes `uncompress`
// fail for lack of room, and output that is too short shows up in the comparison of `len`, which
// holds the real length after the call.
std::string zlib_expand(const std::string &data, size_t size) {
  std::string out(size, '\0');
  uLongf len = size;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(out.data()), &len,
                       reinterpret_cast<const Bytef *>(data.data()), data.size()),
            Z_OK);
  EXPECT_EQ(len, size);
  return out;
}

std::string zstd_expand(const std::string &data, size_t size) {
  std::string out(size, '\0');
  size_t len = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  EXPECT_FALSE(ZSTD_isError(len));
  EXPECT_EQ(len, size);
  return out;
}

// Lays out the low `width` bytes of `value` and drops higher ones. For 0x1234 and width 4 the
// big-endian shifts are 24, 16, 8, 0, giving 00 00 12 34; the little-endian shifts are 0, 8, 16,
// 24, giving 34 12 00 00.
std::string bytes_of(uint64_t value, int width, bool big) {
  std::string s(size_t(width), '\0');
  for (int i = 0; i < width; i++) {
    int shift = 8 * (big ? width - 1 - i : i);
    s[size_t(i)] = char(value >> shift);
  }
  return s;
}

// The inverse of `bytes_of`, reading at `pos`. The caller must make sure that `pos + width` lies
// within the string.
uint64_t value_of(const std::string &s, size_t pos, int width, bool big) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) {
    int shift = 8 * (big ? width - 1 - i : i);
    // The cast to `uint8_t` comes first because `char` may be signed: a byte such as 0xf0 would
    // otherwise widen with all its upper bits set and spoil the bytes already gathered.
    v |= uint64_t(uint8_t(s[pos + size_t(i)])) << shift;
  }
  return v;
}

// Twelve bytes: four letters, then the expanded size in eight bytes, big-endian whatever the byte
// order of the file. A size of 100 gives ZLIB followed by seven zero bytes and 0x64. There is no
// room for an alignment, which is why tests expect alignment power 0 after reading this form.
std::string legacy_header(uint64_t size) {
  return "ZLIB" + bytes_of(size, 8, true);
}

// Type 1 is zlib and type 2 is zstd. The ELF32 header is three 4-byte words, 12 bytes in all. The
// ELF64 one has a reserved zero word after the type so that the two 8-byte fields fall on
// multiples of 8, which makes 24 bytes. Fields follow the byte order of the file, and in ELF32 a
// size or alignment above 32 bits would lose its upper half.
std::string elf_header(form f, uint32_t type, uint64_t size, uint64_t align) {
  bool big = is_big(f);
  if (bits_of(f) == 32)
    return bytes_of(type, 4, big) + bytes_of(size, 4, big) + bytes_of(align, 4, big);
  return bytes_of(type, 4, big) + bytes_of(0, 4, big) + bytes_of(size, 8, big) +
         bytes_of(align, 8, big);
}

// Text that compresses well.
std::string sample_text(size_t n) {
  // The text depends on nothing but `n`, and a shorter text is the beginning of a longer one. The
  // final resize cuts the last entry so that the length is exactly `n`, which the tests put into
  // headers.
  std::string s;
  for (size_t i = 0; s.size() < n; i++)
    s += "entry " + std::to_string(i % 97) + " of the string table; ";
  s.resize(n);
  return s;
}

// A xorshift generator, repeatable for a given seed, so whether the data compresses does not
// change from run to run. Such a generator stays at zero once its state is zero; adding 1 gives
// seed 0 a usable start.
std::string random_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : s) {
    // The comma operators keep the three steps in sequence, each working on the result of the one
    // before. `x` has 32 bits, so the left shifts drop what overflows.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x >> 24);
  }
  return s;
}

std::vector<uint8_t> to_vector(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Takes the length explicitly because section contents may hold zero bytes and carry no
// terminator.
std::string to_string(const zorv_byte *p, zorv_size_type n) {
  return std::string(reinterpret_cast<const char *>(p), size_t(n));
}

// An input file holding `stored` as the contents of one section at offset 0.
struct input_section {
  // The handle travels with the raw section pointer because the section was made on that file;
  // keeping the pair together keeps the file open for as long as a test uses the section.
  file_handle file;
  asection *sec;
};

input_section make_input(form f, const std::string &stored, const char *name = ".debug_info",
                         bool elf_compressed = false, flagword flags = SEC_HAS_CONTENTS) {
  // The file holds more than the section, as real objects do; a file much
  // smaller than what a section expands to is taken as corrupt.
  input_section in{memory_file(target_of(f), to_vector(stored + std::string(1024, '\0'))), nullptr};
  // SEC_DEBUGGING is added to whatever flags are given, since the sections under test stand for
  // debug sections.
  in.sec = zorv_make_section_with_flags(in.file.get(), name, flags | SEC_DEBUGGING);
  // The size covers `stored` alone and leaves out the 1024 zero bytes of padding behind it, so
  // payload lengths computed from the section are not disturbed by them.
  in.sec->size = stored.size();
  // A section may take the place of one freed before.
  headers()[in.sec] = header_fields{.flags = elf_compressed ? shf_compressed : 0};
  return in;
}

// A section of an output file with no contents written yet.
struct output_section {
  file_handle file;
  asection *sec;
};

output_section make_output(form f, flagword file_flags, zorv_size_type size,
                           uint32_t alignment_power = 0, const char *name = ".debug_info") {
  // The section gets a size but no contents, because `zorv_compress_section` takes the data as an
  // argument and refuses a section that already has some.
  output_section out{writable_memory_file(target_of(f)), nullptr};
  // Added to the flags the fixture set, not assigned over them. These flags choose the result:
  // FILE_COMPRESS alone asks for the legacy form, FILE_COMPRESS_GABI for an ELF header, and
  // FILE_COMPRESS_ZSTD for zstd within the latter.
  out.file->flags |= file_flags;
  out.sec = zorv_make_section_with_flags(out.file.get(), name, SEC_HAS_CONTENTS | SEC_DEBUGGING);
  out.sec->size = size;
  out.sec->alignment_power = alignment_power;
  // Resets an entry that an earlier section at the same address may have left, so that flags and
  // alignment found afterwards come from the library call under test.
  headers()[out.sec] = header_fields{};
  return out;
}

// Contents handed to the library have to come from `malloc`. When compression succeeds the tests
// leave the block to the section; when it is refused they free it themselves. At least one byte is
// requested because `malloc(0)` may return null, which would look like a missing buffer.
zorv_byte *heap_copy(const std::string &s) {
  auto *p = static_cast<zorv_byte *>(malloc(s.size() ? s.size() : 1));
  memcpy(p, s.data(), s.size());
  return p;
}

// The whole contents through the library, in a block it allocates.
std::string full_contents(zorv *zfile, asection *sec, bool *ok) {
  // Starting from null asks the library to allocate; a pointer that is not null would be filled in
  // place.
  zorv_byte *buf = nullptr;
  *ok = zorv_get_full_section_contents(zfile, sec, &buf);
  // An empty string can mean a failure or a section with nothing in it, and `ok` tells the two
  // apart. On success with no data the buffer stays null.
  if (!*ok || !buf) return {};
  // Mirrors how many bytes the library delivers: for a file that is not being written a nonzero
  // `rawsize` wins over `size`. With size 4 and rawsize 8, an input gives 8 bytes.
  zorv_size_type n = zfile->direction != write_direction && sec->rawsize ? sec->rawsize : sec->size;
  std::string s = to_string(buf, n);
  free(buf);
  return s;
}

// ---------------------------------------------------------------------------
// Names

TEST(CompressionNames, Table) {
  struct row {
    const char *name;
    zorv_compression_type type;
  };
  // Covers the two spellings of the ELF zlib form, names in mixed case, and near misses on both
  // sides: `zlib-gab` is a cut name and `zlibx` an extended one, so a match on a prefix would fail
  // here.
  const row rows[] = {
      {"none", COMPRESSION_NONE},      {"zlib-gnu", COMPRESSION_ZLIB_LEGACY},
      {"zlib", COMPRESSION_ZLIB},      {"zlib-gabi", COMPRESSION_ZLIB},
      {"ZLIB-GABI", COMPRESSION_ZLIB}, {"Zstd", COMPRESSION_ZSTD},
      {"NONE", COMPRESSION_NONE},      {"zlib-gab", COMPRESSION_UNKNOWN},
      {"zlibx", COMPRESSION_UNKNOWN},  {"", COMPRESSION_UNKNOWN},
      {"gzip", COMPRESSION_UNKNOWN},
  };
  for (const row &r : rows)
    EXPECT_EQ(zorv_compression_type_from_name(r.name), r.type) << r.name;

  // The reverse direction gives one name per type, so it does not undo every parse: `zlib-gabi` is
  // read as COMPRESSION_ZLIB, whose name is `zlib`.
  EXPECT_STREQ(zorv_compression_type_name(COMPRESSION_NONE), "none");
  EXPECT_STREQ(zorv_compression_type_name(COMPRESSION_ZLIB_LEGACY), "zlib-gnu");
  EXPECT_STREQ(zorv_compression_type_name(COMPRESSION_ZLIB), "zlib");
  EXPECT_STREQ(zorv_compression_type_name(COMPRESSION_ZSTD), "zstd");
  EXPECT_EQ(zorv_compression_type_name(COMPRESSION_UNKNOWN), nullptr);
  // A number outside the named types tested above has to give null as COMPRESSION_UNKNOWN does, so
  // callers must check before printing the result.
  EXPECT_EQ(zorv_compression_type_name(zorv_compression_type(1)), nullptr);
}

// ---------------------------------------------------------------------------
// Headers

TEST(CompressionHeader, Reading) {
  header_hooks_scope hooks;
  struct row {
    const char *what;
    form f;
    const char *name;
    bool elf_compressed;
    std::string stored;
    bool compressed;
    int header_size;
    int64_t uncompressed_size; // -1: the section's size
    unsigned alignment_power;
    unsigned ch_type;
    bool is_compressed;
  };
  const std::string payload(20, 'x');
  // A `.debug_str` may begin with text such as ZLIBRARY_PATH, so there a letter after ZLIB means
  // plain strings, while a real size, whose first byte is zero, still counts as a header. Other
  // section names get no such exception: the eight bytes RARY_PAT are then read as the big-endian
  // size 0x524152595f504154. A header size of 0 marks the legacy form and -1 an ELF header with an
  // unusable type or alignment.
  const row rows[] = {
      {"legacy", form::plain, ".zdebug_info", false, legacy_header(100) + payload, true, 0, 100, 0,
       0, true},
      {"legacy in an ELF section without the flag", form::elf64_le, ".zdebug_info", false,
       legacy_header(100) + payload, true, 0, 100, 0, 0, true},
      {"legacy of size 0", form::plain, ".zdebug_info", false, legacy_header(0) + payload, true, 0,
       0, 0, 0, false},
      {".debug_str beginning with ZLIB and a letter", form::plain, ".debug_str", false,
       "ZLIBRARY_PATH\0other\0", false, 0, -1, 0, 0, false},
      {".debug_str beginning with ZLIB and a size", form::plain, ".debug_str", false,
       legacy_header(64) + payload, true, 0, 64, 0, 0, true},
      {"another name beginning with ZLIB and a letter", form::plain, ".debug_line_str", false,
       "ZLIBRARY_PATH\0other\0", true, 0, 0x5241'5259'5f50'4154, 0, 0, true},
      {"plain", form::plain, ".debug_info", false, payload, false, 0, -1, 0, 0, false},
      {"shorter than a header", form::plain, ".zdebug_info", false, "ZLIB", false, 0, -1, 0, 0,
       false},
      {"ELF64 zstd", form::elf64_le, ".debug_info", true,
       elf_header(form::elf64_le, 2, 1000, 8) + payload, true, 24, 1000, 3, 2, true},
      {"ELF64 big-endian zlib", form::elf64_be, ".debug_info", true,
       elf_header(form::elf64_be, 1, 1000, 1) + payload, true, 24, 1000, 0, 1, true},
      {"ELF32 zlib", form::elf32_le, ".debug_info", true,
       elf_header(form::elf32_le, 1, 77, 4) + payload, true, 12, 77, 2, 1, true},
      {"ELF32 big-endian zstd, alignment 0", form::elf32_be, ".debug_info", true,
       elf_header(form::elf32_be, 2, 77, 0) + payload, true, 12, 77, 0, 2, true},
      {"ELF unknown type", form::elf64_le, ".debug_info", true,
       elf_header(form::elf64_le, 3, 1000, 8) + payload, true, -1, -1, 0, 3, false},
      {"ELF alignment not a power of two", form::elf32_le, ".debug_info", true,
       elf_header(form::elf32_le, 1, 1000, 6) + payload, true, -1, -1, 0, 1, false},
      {"ELF header cut short", form::elf64_le, ".debug_info", true, std::string(20, '\0'), false,
       24, -1, 0, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    input_section in = make_input(r.f, r.stored, r.name, r.elf_compressed);
    // No row expects 99 in any of the four results, so an output parameter the call forgot to set
    // is noticed.
    int header_size = 99;
    zorv_size_type size = 99;
    unsigned alignment_power = 99, ch_type = 99;
    EXPECT_EQ(zorv_read_compression_header(in.file.get(), in.sec, &header_size, &size,
                                           &alignment_power, &ch_type),
              r.compressed);
    EXPECT_EQ(header_size, r.header_size);
    // For -1 the expected size is the length of the stored bytes: when no usable header is found,
    // the section's own size is reported.
    EXPECT_EQ(size,
              r.uncompressed_size >= 0 ? zorv_size_type(r.uncompressed_size) : r.stored.size());
    EXPECT_EQ(alignment_power, r.alignment_power);
    EXPECT_EQ(ch_type, r.ch_type);
    // Stricter than the reader above. A legacy header of size 0 and an ELF header with an unknown
    // type are both reported as headers, yet the section does not count as compressed.
    EXPECT_EQ(zorv_is_section_compressed(in.file.get(), in.sec), r.is_compressed);
    // Asking about the header must not prepare the section for decompression; that is left to
    // `zorv_init_section_decompress_status`.
    EXPECT_EQ(in.sec->compress_status, SECTION_PLAIN);
  }
}

TEST(CompressionHeader, ReadsTheStoredBytesOfAPreparedSection) {
  header_hooks_scope hooks;
  std::string data = sample_text(300);
  input_section in = make_input(form::plain, legacy_header(300) + zlib_data(data), ".zdebug_info");
  ASSERT_TRUE(zorv_init_section_decompress_status(in.file.get(), in.sec));
  // After preparation ordinary reads give the expanded text, which has no header. The query
  // therefore has to look at the stored bytes, and it has to leave the status as it found it so
  // that later reads still expand.
  EXPECT_TRUE(zorv_is_section_compressed(in.file.get(), in.sec));
  EXPECT_EQ(in.sec->compress_status, SECTION_DECOMPRESS_ZLIB);
}

TEST(CompressionHeader, Size) {
  header_hooks_scope hooks;
  struct row {
    form f;
    bool elf_compressed;
    flagword file_flags;
    int with_section;
    int without_section;
  };
  // With a section the answer follows that section's own flag; without one it follows what the
  // file is asked to produce. The last row separates the two: a plain section in an ELF32 file
  // that compresses gives 0 with the section and 12 without. A file that is not ELF gives 0 in
  // both cases.
  const row rows[] = {
      {form::plain, true, FILE_COMPRESS_GABI, 0, 0},
      {form::elf32_le, false, 0, 0, 0},
      {form::elf32_le, true, 0, 12, 0},
      {form::elf64_be, true, FILE_COMPRESS_GABI, 24, 24},
      {form::elf32_be, false, FILE_COMPRESS_GABI, 0, 12},
  };
  for (const row &r : rows) {
    input_section in = make_input(r.f, "x", ".debug_info", r.elf_compressed);
    in.file->flags |= r.file_flags;
    EXPECT_EQ(zorv_compression_header_size(in.file.get(), in.sec), r.with_section);
    EXPECT_EQ(zorv_compression_header_size(in.file.get(), nullptr), r.without_section);
  }
}

// ---------------------------------------------------------------------------
// Decompression

TEST(DecompressContents, Streams) {
  const std::string a = sample_text(500), b = sample_text(77);
  const std::string za = zlib_data(a), zb = zlib_data(b);
  struct row {
    const char *what;
    bool zstd;
    std::string in;
    size_t out_size;
    bool ok;
    std::string expect; // when ok
  };
  // The output size must be met exactly. For zlib, streams may follow one another, so 500 and 77
  // bytes expand to 577 in one call, but a missing second stream is a failure and not a short
  // result.
  const row rows[] = {
      {"zlib", false, za, a.size(), true, a},
      {"zlib, two streams", false, za + zb, a.size() + b.size(), true, a + b},
      {"zlib, output shorter than promised", false, za, a.size() + 1, false, {}},
      {"zlib, output longer than room", false, za, a.size() - 1, false, {}},
      {"zlib, second stream missing", false, za, a.size() + b.size(), false, {}},
      {"zlib, corrupt", false, "\x78\x9c garbage", a.size(), false, {}},
      {"zlib, nothing", false, "", 10, false, {}},
      {"zstd", true, zstd_data(a), a.size(), true, a},
      {"zstd, output shorter than promised", true, zstd_data(a), a.size() + 1, false, {}},
      {"zstd, output longer than room", true, zstd_data(a), a.size() - 1, false, {}},
      {"zstd, corrupt", true, "\x28\xb5\x2f\xfd garbage", a.size(), false, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // One byte more than the call is told about, filled with 0xee, acts as a guard. It is checked
    // for failing rows as well, since a stream with more output than room is the case most likely
    // to run over.
    std::vector<zorv_byte> out(r.out_size + 1, 0xee);
    bool ok = _zorv_decompress_contents(r.zstd, reinterpret_cast<const zorv_byte *>(r.in.data()),
                                        r.in.size(), out.data(), r.out_size);
    EXPECT_EQ(ok, r.ok);
    if (r.ok) EXPECT_EQ(to_string(out.data(), r.out_size), r.expect);
    EXPECT_EQ(out[r.out_size], 0xee); // nothing written past the room given
  }
  // zlib counts in 32 bits.
  zorv_byte out[1];
  // 2^32 is one more than the largest count zlib's 32-bit fields can hold; cut to 32 bits it would
  // become 0. The buffer has a single byte, so the call has to refuse before it writes anything.
  EXPECT_FALSE(_zorv_decompress_contents(false, reinterpret_cast<const zorv_byte *>(za.data()),
                                         za.size(), out, zorv_size_type(1) << 32));
}

TEST(SectionDecompression, ReadsEveryForm) {
  header_hooks_scope hooks;
  const std::string data = sample_text(1000), tail = sample_text(333);
  struct row {
    const char *what;
    form f;
    bool elf_compressed;
    std::string stored;
    std::string expect;
    uint32_t alignment_power;
    unsigned status;
  };
  // The two-stream rows state one total, 1000 + 333 = 1333, in a single header in front of both
  // streams. The alignment column is the power of two of the header's value, so 16 becomes 4, and
  // the legacy form gives 0.
  const row rows[] = {
      {"legacy", form::plain, false, legacy_header(1000) + zlib_data(data), data, 0,
       SECTION_DECOMPRESS_ZLIB},
      {"legacy, two streams", form::plain, false,
       legacy_header(1333) + zlib_data(data) + zlib_data(tail), data + tail, 0,
       SECTION_DECOMPRESS_ZLIB},
      {"ELF32 zlib", form::elf32_le, true, elf_header(form::elf32_le, 1, 1000, 4) + zlib_data(data),
       data, 2, SECTION_DECOMPRESS_ZLIB},
      {"ELF32 big-endian zstd", form::elf32_be, true,
       elf_header(form::elf32_be, 2, 1000, 1) + zstd_data(data), data, 0, SECTION_DECOMPRESS_ZSTD},
      {"ELF64 zstd", form::elf64_le, true, elf_header(form::elf64_le, 2, 1000, 8) + zstd_data(data),
       data, 3, SECTION_DECOMPRESS_ZSTD},
      {"ELF64 big-endian zlib, two streams", form::elf64_be, true,
       elf_header(form::elf64_be, 1, 1333, 16) + zlib_data(data) + zlib_data(tail), data + tail, 4,
       SECTION_DECOMPRESS_ZLIB},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    input_section in = make_input(r.f, r.stored, ".zdebug_info", r.elf_compressed);
    // None of the rows expects 5, so the later check proves that preparation replaced the
    // section's alignment.
    in.sec->alignment_power = 5;
    ASSERT_TRUE(zorv_init_section_decompress_status(in.file.get(), in.sec));
    EXPECT_EQ(in.sec->size, r.expect.size());
    // From here on `size` means the expanded length, and the stored length survives only in
    // `compressed_size`, which the reader needs to fetch the payload.
    EXPECT_EQ(in.sec->compressed_size, r.stored.size());
    EXPECT_EQ(in.sec->alignment_power, r.alignment_power);
    EXPECT_EQ(in.sec->compress_status, r.status);

    bool ok;
    EXPECT_EQ(full_contents(in.file.get(), in.sec, &ok), r.expect);
    EXPECT_TRUE(ok);
    // Into the caller's buffer.
    std::vector<zorv_byte> mine(r.expect.size());
    // A pointer that is not null is a promise of enough room, here `size` bytes after preparation.
    // The pointer must come back unchanged, because `mine` still owns the block.
    zorv_byte *buf = mine.data();
    ASSERT_TRUE(zorv_get_full_section_contents(in.file.get(), in.sec, &buf));
    EXPECT_EQ(buf, mine.data());
    EXPECT_EQ(to_string(buf, mine.size()), r.expect);
    // The section readers built on it expand too.
    buf = nullptr;
    ASSERT_TRUE(zorv_malloc_and_get_section(in.file.get(), in.sec, &buf));
    EXPECT_EQ(to_string(buf, r.expect.size()), r.expect);
    free(buf);
    // Reading left the section as it was.
    EXPECT_EQ(in.sec->size, r.expect.size());
    EXPECT_EQ(in.sec->rawsize, 0u);
    // Each read expands the stored bytes afresh. If the status or sizes changed on the first read,
    // the second and third reads above would return something else.
    EXPECT_EQ(in.sec->compress_status, r.status);
  }
}

TEST(SectionDecompression, Refusals) {
  header_hooks_scope hooks;
  const std::string payload = zlib_data(sample_text(100));
  struct row {
    const char *what;
    form f;
    bool elf_compressed;
    std::string stored;
    void (*prepare)(asection *);
    zorv_error_type error;
  };
  // Three kinds of failure are kept apart: a section in the wrong state or too short for its
  // header is an invalid operation, a header that does not make sense is a wrong format, and a
  // size of 2^32, the first that 32 bits cannot hold, is a nonrepresentable section.
  const row rows[] = {
      {"raw size set", form::plain, false, legacy_header(100) + payload,
       [](asection *s) { s->rawsize = 10; }, zorv_error_invalid_operation},
      {"contents in memory", form::plain, false, legacy_header(100) + payload,
       [](asection *s) { s->contents = reinterpret_cast<zorv_byte *>(s); },
       zorv_error_invalid_operation},
      {"already prepared", form::plain, false, legacy_header(100) + payload,
       [](asection *s) { s->compress_status = SECTION_DECOMPRESS_ZLIB; },
       zorv_error_invalid_operation},
      {"shorter than its header", form::elf64_le, true, std::string(20, '\0'), nullptr,
       zorv_error_invalid_operation},
      {"legacy without ZLIB", form::plain, false, "ZLIQ" + payload, nullptr,
       zorv_error_wrong_format},
      {"ELF type 3", form::elf64_le, true, elf_header(form::elf64_le, 3, 100, 8) + payload, nullptr,
       zorv_error_wrong_format},
      {"ELF alignment 3", form::elf32_be, true, elf_header(form::elf32_be, 1, 100, 3) + payload,
       nullptr, zorv_error_wrong_format},
      {"legacy size beyond 32 bits", form::plain, false, legacy_header(uint64_t(1) << 32) + payload,
       nullptr, zorv_error_nonrepresentable_section},
      {"ELF64 size beyond 32 bits", form::elf64_le, true,
       elf_header(form::elf64_le, 1, uint64_t(1) << 32, 8) + payload, nullptr,
       zorv_error_nonrepresentable_section},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    input_section in = make_input(r.f, r.stored, ".zdebug_info", r.elf_compressed);
    if (r.prepare) r.prepare(in.sec);
    // Taken after `prepare`, so it records the state the call is given. A refusal must leave the
    // size and the status exactly like this.
    asection before = *in.sec;
    zorv_clear_error();
    EXPECT_FALSE(zorv_init_section_decompress_status(in.file.get(), in.sec));
    EXPECT_EQ(zorv_get_error(), r.error);
    EXPECT_EQ(in.sec->size, before.size);
    EXPECT_EQ(in.sec->compress_status, before.compress_status);
    // The row that sets contents uses the section's own address as a convenient pointer that is
    // not null. It was not allocated for contents, so it is taken away before the file is closed.
    in.sec->contents = nullptr;
  }
}

TEST(SectionDecompression, AlignmentBeyond62IsNotTaken) {
  header_hooks_scope hooks;
  std::string data = sample_text(100);
  input_section in = make_input(
      form::elf64_le, elf_header(form::elf64_le, 1, 100, uint64_t(1) << 63) + zlib_data(data),
      ".debug_info", true);
  // The header asks for 2^63, power 63, which is one beyond the limit. Preparation still succeeds,
  // and the power of 3 set here has to survive.
  in.sec->alignment_power = 3;
  ASSERT_TRUE(zorv_init_section_decompress_status(in.file.get(), in.sec));
  EXPECT_EQ(in.sec->alignment_power, 3u);
}

TEST(SectionDecompression, BadPayloadsFailWithBadValue) {
  header_hooks_scope hooks;
  const std::string data = sample_text(400);
  struct row {
    const char *what;
    form f;
    std::string stored;
  };
  // The data is 400 bytes long, so headers claiming 401 and 399 are wrong by one in either
  // direction. Both must fail, as a silent short or cut result would pass damaged debug
  // information on.
  const row rows[] = {
      {"zlib corrupt", form::plain, legacy_header(400) + "\x78\x9c" + std::string(100, 'q')},
      {"zlib one byte short", form::plain, legacy_header(401) + zlib_data(data)},
      {"zlib one byte over", form::plain, legacy_header(399) + zlib_data(data)},
      {"zstd one byte short", form::elf64_le,
       elf_header(form::elf64_le, 2, 401, 1) + zstd_data(data)},
      {"zstd one byte over", form::elf64_le,
       elf_header(form::elf64_le, 2, 399, 1) + zstd_data(data)},
      {"zstd corrupt", form::elf32_le,
       elf_header(form::elf32_le, 2, 400, 1) + std::string(60, '\x28')},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    input_section in = make_input(r.f, r.stored, ".zdebug_info", is_elf(r.f));
    // Preparation looks at the header, which is well formed in these rows, so it succeeds. The
    // fault in the payload comes out later, when the contents are read.
    ASSERT_TRUE(zorv_init_section_decompress_status(in.file.get(), in.sec));
    zorv_clear_error();
    zorv_byte *buf = nullptr;
    EXPECT_FALSE(zorv_get_full_section_contents(in.file.get(), in.sec, &buf));
    // On failure a block the library allocated for itself must not be handed out, so the caller
    // has nothing to free.
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    // A caller's buffer is kept.
    std::vector<zorv_byte> mine(in.sec->size);
    buf = mine.data();
    // The pointer is compared and not the bytes: a failed read may have written part of the
    // output, but it must not free or replace a buffer it does not own.
    EXPECT_FALSE(zorv_get_full_section_contents(in.file.get(), in.sec, &buf));
    EXPECT_EQ(buf, mine.data());
  }
}

TEST(SectionDecompression, ImplausibleSizeIsReported) {
  header_hooks_scope hooks;
  io_fixture::message_capture messages;
  // The header claims 1000000 bytes, 0xf4240 in the message, for a file of little more than a
  // kilobyte. The claim is rejected as implausible, with a message naming the file and the
  // section. The padding in `make_input` keeps the other tests clear of this check.
  std::string stored = legacy_header(1000000) + zlib_data(sample_text(100));
  input_section in = make_input(form::plain, stored, ".zdebug_info");
  ASSERT_TRUE(zorv_init_section_decompress_status(in.file.get(), in.sec));
  zorv_byte *buf = nullptr;
  EXPECT_FALSE(zorv_get_full_section_contents(in.file.get(), in.sec, &buf));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  EXPECT_EQ(messages.texts(),
            std::vector<std::string>{"error: mem.o(.zdebug_info) is too large (0xf4240 bytes)"});
}

TEST(SectionContents, NothingToReadGivesNoBuffer) {
  input_section in = make_input(form::plain, "");
  // Any pointer that is not null will do. It shows that the call itself sets the buffer to null,
  // and a caller who passed its own buffer must expect that for an empty section.
  zorv_byte *buf = reinterpret_cast<zorv_byte *>(&in);
  EXPECT_TRUE(zorv_get_full_section_contents(in.file.get(), in.sec, &buf));
  EXPECT_EQ(buf, nullptr);
}

TEST(SectionContents, PlainReadUsesTheRawSize) {
  input_section in = make_input(form::plain, "0123456789");
  // The raw size is larger than the size, so the two possible answers differ: 8 bytes are right,
  // and 4 would mean the wrong field was used.
  in.sec->size = 4;
  in.sec->rawsize = 8;
  bool ok;
  EXPECT_EQ(full_contents(in.file.get(), in.sec, &ok), "01234567");
  EXPECT_TRUE(ok);
}

// ---------------------------------------------------------------------------
// Compression

// Reads what a compressed output section holds: header fields and the
// payload expanded by zlib or zstd directly.
struct decoded {
  uint32_t type = 0; // 0 for the legacy form
  uint64_t size = 0;
  uint64_t addralign = 0;
  std::string data;
};

// Reads the header by fixed offsets instead of asking the library, so a mistake shared by the
// library's writer and reader cannot hide. `elf_form` has to come from the caller, since the bytes
// alone do not say which form to expect.
decoded decode(form f, bool elf_form, const std::string &stored) {
  decoded d;
  size_t header;
  if (!elf_form) {
    EXPECT_EQ(stored.substr(0, 4), "ZLIB");
    d.size = value_of(stored, 4, 8, true);
    header = 12;
  } else if (bits_of(f) == 32) {
    d.type = uint32_t(value_of(stored, 0, 4, is_big(f)));
    d.size = value_of(stored, 4, 4, is_big(f));
    d.addralign = value_of(stored, 8, 4, is_big(f));
    header = 12;
  } else {
    d.type = uint32_t(value_of(stored, 0, 4, is_big(f)));
    EXPECT_EQ(value_of(stored, 4, 4, is_big(f)), 0u);
    d.size = value_of(stored, 8, 8, is_big(f));
    d.addralign = value_of(stored, 16, 8, is_big(f));
    header = 24;
  }
  std::string payload = stored.substr(header);
  // Type 2 is zstd; type 1 and the 0 that stands for the legacy form both carry zlib data. The
  // size read from the header is used as the expected length, so a wrong one fails the expansion.
  d.data = d.type == 2 ? zstd_expand(payload, d.size) : zlib_expand(payload, d.size);
  return d;
}

TEST(SectionCompression, RoundTrip) {
  header_hooks_scope hooks;
  const std::string data = sample_text(5000);
  struct row {
    const char *what;
    form f;
    flagword flags;
    bool elf_form;
    uint32_t type;
    uint32_t alignment_power; // afterwards
    uint64_t addralign;       // of the ELF section afterwards
  };
  // Without FILE_COMPRESS_GABI the zstd flag has no effect, because the legacy header cannot name
  // an algorithm. In the ELF form the section takes the alignment of its new header, 4 bytes
  // (power 2) for ELF32 and 8 bytes (power 3) for ELF64.
  const row rows[] = {
      {"legacy", form::plain, FILE_COMPRESS, false, 0, 0, 0},
      {"legacy in ELF", form::elf64_le, FILE_COMPRESS, false, 0, 0, 0},
      {"legacy asks no zstd", form::elf64_le, FILE_COMPRESS | FILE_COMPRESS_ZSTD, false, 0, 0, 0},
      {"ELF32 zlib", form::elf32_le, FILE_COMPRESS | FILE_COMPRESS_GABI, true, 1, 2, 4},
      {"ELF32 big-endian zstd", form::elf32_be,
       FILE_COMPRESS | FILE_COMPRESS_GABI | FILE_COMPRESS_ZSTD, true, 2, 2, 4},
      {"ELF64 zlib", form::elf64_le, FILE_COMPRESS | FILE_COMPRESS_GABI, true, 1, 3, 8},
      {"ELF64 big-endian zstd", form::elf64_be,
       FILE_COMPRESS | FILE_COMPRESS_GABI | FILE_COMPRESS_ZSTD, true, 2, 3, 8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    output_section out = make_output(r.f, r.flags, data.size(), 4);
    // The copy belongs to the section once the call succeeds, so it is not freed here.
    ASSERT_TRUE(zorv_compress_section(out.file.get(), out.sec, heap_copy(data)));
    EXPECT_EQ(out.sec->compress_status, SECTION_COMPRESSED);
    EXPECT_LT(out.sec->size, data.size());
    EXPECT_NE(out.sec->flags & SEC_IN_MEMORY, 0u);
    EXPECT_EQ(out.sec->alignment_power, r.alignment_power);
    EXPECT_EQ(headers()[out.sec].flags & shf_compressed, r.elf_form ? shf_compressed : 0);
    EXPECT_EQ(headers()[out.sec].addralign, r.addralign);

    std::string stored = to_string(out.sec->contents, out.sec->size);
    decoded d = decode(r.f, r.elf_form, stored);
    EXPECT_EQ(d.type, r.type);
    EXPECT_EQ(d.size, data.size());
    // The section was made with power 4, and the data still needs 2^4 = 16 bytes once expanded. As
    // the section's own alignment now describes the header, that value is moved into the header.
    if (r.elf_form) EXPECT_EQ(d.addralign, 16u);
    EXPECT_EQ(d.data, data);

    // The whole contents of a compressed section are its stored form.
    bool ok;
    // For a compressed output, asking for the whole contents gives what will be written, header
    // included; it does not expand them again.
    EXPECT_EQ(full_contents(out.file.get(), out.sec, &ok), stored);
    EXPECT_TRUE(ok);

    // And an input holding those bytes reads back as the data.
    input_section in = make_input(r.f, stored, ".zdebug_info", r.elf_form);
    ASSERT_TRUE(zorv_init_section_decompress_status(in.file.get(), in.sec));
    // The full circle for alignment: the ELF header gives 16 back as power 4, while the legacy
    // form has lost it and gives 0.
    EXPECT_EQ(in.sec->alignment_power, r.elf_form ? 4u : 0u);
    EXPECT_EQ(full_contents(in.file.get(), in.sec, &ok), data);
  }
}

TEST(SectionCompression, IncompressibleDataStaysPlain) {
  header_hooks_scope hooks;
  // Ten bytes cannot shrink whatever the algorithm does, because the smallest header alone takes
  // 12.
  const std::string data = random_bytes(10, 7);
  const flagword flag_sets[] = {FILE_COMPRESS, FILE_COMPRESS | FILE_COMPRESS_GABI,
                                FILE_COMPRESS | FILE_COMPRESS_GABI | FILE_COMPRESS_ZSTD};
  for (form f : {form::plain, form::elf32_le, form::elf64_be}) {
    for (flagword flags : flag_sets) {
      SCOPED_TRACE(testing::Message() << int(f) << " " << flags);
      output_section out = make_output(f, flags, data.size(), 2);
      // The compressed bit is set beforehand together with an unrelated one. In an ELF file the
      // call has to clear the first and keep the second, leaving 1; in a plain file it must not
      // touch ELF flags at all, leaving 0x801.
      headers()[out.sec].flags = shf_compressed | 1;
      ASSERT_TRUE(zorv_compress_section(out.file.get(), out.sec, heap_copy(data)));
      EXPECT_EQ(out.sec->compress_status, SECTION_PLAIN);
      EXPECT_EQ(out.sec->size, data.size());
      EXPECT_EQ(out.sec->alignment_power, 2u);
      EXPECT_EQ(to_string(out.sec->contents, out.sec->size), data);
      EXPECT_EQ(headers()[out.sec].flags, is_elf(f) ? 1u : shf_compressed | 1);
    }
  }
}

// A section of an output file holding compressed contents in memory, as a
// copy of a compressed input would.
output_section compressed_in_memory(form f, flagword flags, const std::string &stored,
                                    bool elf_form) {
  // The size is that of the stored bytes, header included, and the alignment power is 0. The flag
  // set for `elf_form` is what tells the library to read an ELF header instead of looking for
  // ZLIB.
  output_section out = make_output(f, flags, stored.size());
  out.sec->contents = heap_copy(stored);
  out.sec->flags |= SEC_IN_MEMORY;
  if (elf_form) headers()[out.sec].flags = shf_compressed;
  return out;
}

TEST(SectionCompression, LegacyToElfMovesThePayload) {
  header_hooks_scope hooks;
  const std::string data = sample_text(3000);
  const std::string payload = zlib_data(data);
  for (form f : {form::elf32_le, form::elf64_be}) {
    SCOPED_TRACE(int(f));
    output_section out = compressed_in_memory(f, FILE_COMPRESS | FILE_COMPRESS_GABI,
                                              legacy_header(data.size()) + payload, false);
    // The return value is the length of the expanded data, not of what is stored afterwards, so
    // callers that need the stored length must take it from the section.
    EXPECT_EQ(zorv_compress_section_contents(out.file.get(), out.sec), data.size());
    EXPECT_EQ(out.sec->compress_status, SECTION_COMPRESSED);
    std::string stored = to_string(out.sec->contents, out.sec->size);
    size_t header = bits_of(f) == 32 ? 12 : 24;
    EXPECT_EQ(stored.substr(header), payload); // not recompressed
    decoded d = decode(f, true, stored);
    EXPECT_EQ(d.type, 1u);
    // The legacy header has no alignment to offer and the section was made with power 0, so the
    // new header says 2^0 = 1.
    EXPECT_EQ(d.addralign, 1u);
    EXPECT_EQ(d.data, data);
  }
}

TEST(SectionCompression, ElfToLegacyMovesThePayload) {
  header_hooks_scope hooks;
  const std::string data = sample_text(3000);
  const std::string payload = zlib_data(data);
  output_section out = compressed_in_memory(form::elf64_le, FILE_COMPRESS,
                                            elf_header(form::elf64_le, 1, 3000, 8) + payload, true);
  EXPECT_EQ(zorv_compress_section_contents(out.file.get(), out.sec), data.size());
  std::string stored = to_string(out.sec->contents, out.sec->size);
  // The header of 24 bytes gives way to one of 12 and the payload stays the same byte for byte, so
  // the contents have to move down as well as get a new header. The alignment of 8 is not recorded
  // in the legacy form.
  EXPECT_EQ(stored, legacy_header(3000) + payload);
  EXPECT_EQ(headers()[out.sec].flags & shf_compressed, 0u);
}

TEST(SectionCompression, ChangingTheAlgorithmRecompresses) {
  header_hooks_scope hooks;
  const std::string data = sample_text(3000);
  struct row {
    const char *what;
    flagword flags;
    std::string stored;
    uint32_t type_after;
  };
  const row rows[] = {
      {"zlib to zstd", FILE_COMPRESS | FILE_COMPRESS_GABI | FILE_COMPRESS_ZSTD,
       elf_header(form::elf64_le, 1, 3000, 2) + zlib_data(data), 2},
      {"zstd to zlib", FILE_COMPRESS | FILE_COMPRESS_GABI,
       elf_header(form::elf64_le, 2, 3000, 2) + zstd_data(data), 1},
      {"zstd to zstd", FILE_COMPRESS | FILE_COMPRESS_GABI | FILE_COMPRESS_ZSTD,
       elf_header(form::elf64_le, 2, 3000, 2) + zstd_data(data), 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    output_section out = compressed_in_memory(form::elf64_le, r.flags, r.stored, true);
    EXPECT_EQ(zorv_compress_section_contents(out.file.get(), out.sec), data.size());
    EXPECT_EQ(out.sec->compress_status, SECTION_COMPRESSED);
    decoded d = decode(form::elf64_le, true, to_string(out.sec->contents, out.sec->size));
    EXPECT_EQ(d.type, r.type_after);
    // The section itself has power 0, which would give 1. Finding 2 proves that the value was
    // carried over from the old header and not taken from the section.
    EXPECT_EQ(d.addralign, 2u); // the alignment the old header gave the data
    EXPECT_EQ(d.data, data);
  }
}

TEST(SectionCompression, CompressedDataThatWouldNotShrinkIsExpanded) {
  header_hooks_scope hooks;
  // Stored zlib data of random bytes is larger than the bytes themselves.
  const std::string data = random_bytes(200, 3);
  output_section out =
      compressed_in_memory(form::elf32_le, FILE_COMPRESS | FILE_COMPRESS_GABI,
                           elf_header(form::elf32_le, 1, 200, 2) + zlib_data(data), true);
  EXPECT_EQ(zorv_compress_section_contents(out.file.get(), out.sec), data.size());
  EXPECT_EQ(out.sec->compress_status, SECTION_PLAIN);
  // The data is plain again, so the section takes over the alignment the header held for it: 2
  // becomes power 1.
  EXPECT_EQ(out.sec->alignment_power, 1u);
  EXPECT_EQ(to_string(out.sec->contents, out.sec->size), data);
  EXPECT_EQ(headers()[out.sec].flags & shf_compressed, 0u);
}

TEST(SectionCompression, Refusals) {
  header_hooks_scope hooks;
  struct row {
    const char *what;
    bool writable;
    zorv_size_type size;
    bool buffer;
    void (*prepare)(asection *);
  };
  // The requirements for compressing an output section, broken one at a time: a file being
  // written, a size and a buffer, and no sign of earlier contents or compression.
  const row rows[] = {
      {"file not open for writing", false, 10, true, nullptr},
      {"size 0", true, 0, true, nullptr},
      {"no buffer", true, 10, false, nullptr},
      {"contents already", true, 10, true,
       [](asection *s) { s->contents = reinterpret_cast<zorv_byte *>(s); }},
      {"compressed size set", true, 10, true, [](asection *s) { s->compressed_size = 5; }},
      {"already compressed", true, 10, true,
       [](asection *s) { s->compress_status = SECTION_COMPRESSED; }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    output_section out = make_output(form::elf64_le, FILE_COMPRESS, r.size);
    if (!r.writable) out.file->direction = read_direction;
    if (r.prepare) r.prepare(out.sec);
    zorv_byte *contents = r.buffer ? heap_copy(sample_text(10)) : nullptr;
    zorv_clear_error();
    EXPECT_FALSE(zorv_compress_section(out.file.get(), out.sec, contents));
    EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
    // A refused call leaves the buffer with the caller. For the row without a buffer this is
    // `free(nullptr)`, which does nothing.
    free(contents);
    // Removes the made-up pointer of the one row that sets it, before the file is closed.
    out.sec->contents = nullptr;
  }
}

TEST(SectionCompression, FailureKeepsNoHalfMadeState) {
  header_hooks_scope hooks;
  // A legacy header whose payload is not zlib data cannot be expanded for
  // recompression with zstd.
  std::string stored = legacy_header(5000) + std::string(100, 'q');
  input_section in = make_input(form::elf64_le, stored);
  in.file->flags |= FILE_COMPRESS | FILE_COMPRESS_GABI | FILE_COMPRESS_ZSTD;
  in.sec->alignment_power = 3;
  zorv_clear_error();
  EXPECT_FALSE(zorv_init_section_compress_status(in.file.get(), in.sec));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  EXPECT_EQ(in.sec->contents, nullptr);
  EXPECT_EQ(in.sec->size, stored.size());
  EXPECT_EQ(in.sec->alignment_power, 3u);
  EXPECT_EQ(in.sec->compress_status, SECTION_PLAIN);
  EXPECT_EQ(in.sec->flags & SEC_IN_MEMORY, 0u);
}

TEST(SectionCompression, InputCompressedInMemory) {
  header_hooks_scope hooks;
  const std::string data = sample_text(2000);
  input_section in = make_input(form::elf64_le, data);
  in.file->flags |= FILE_COMPRESS | FILE_COMPRESS_GABI;
  ASSERT_TRUE(zorv_init_section_compress_status(in.file.get(), in.sec));
  EXPECT_EQ(in.sec->compress_status, SECTION_COMPRESSED);
  std::string stored = to_string(in.sec->contents, in.sec->size);
  EXPECT_EQ(decode(form::elf64_le, true, stored).data, data);
  bool ok;
  // Although the file is an input, the section now counts as compressed in memory, so a read
  // returns the stored form with its header and does not go back to the file.
  EXPECT_EQ(full_contents(in.file.get(), in.sec, &ok), stored);
  EXPECT_TRUE(ok);

  // A compressed section whose contents went away has nothing to give.
  zorv_byte *saved = in.sec->contents;
  in.sec->contents = nullptr;
  zorv_byte *buf = nullptr;
  EXPECT_FALSE(zorv_get_full_section_contents(in.file.get(), in.sec, &buf));
  // Put back so that the section holds its block again when the file is closed and when it is used
  // for the refusals below.
  in.sec->contents = saved;

  // The refusals: not readable, empty, already in memory.
  input_section again = make_input(form::elf64_le, data);
  again.file->flags |= FILE_COMPRESS;
  again.file->direction = write_direction;
  zorv_clear_error();
  EXPECT_FALSE(zorv_init_section_compress_status(again.file.get(), again.sec));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  // Readable again, so the refusals that follow are due to the section and no longer to the
  // direction of the file.
  again.file->direction = read_direction;
  EXPECT_FALSE(zorv_init_section_compress_status(again.file.get(), in.sec));
  again.sec->size = 0;
  EXPECT_FALSE(zorv_init_section_compress_status(again.file.get(), again.sec));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST(CompressionDeath, HeaderForAFileNotCompressing) {
  // The call ends the process, so it runs in a child, and the test checks the exit code and the
  // message on standard error. The file has no compression flags and therefore no header form to
  // write.
  EXPECT_EXIT(
      {
        output_section out = make_output(form::plain, 0, 100);
        zorv_byte header[12];
        zorv_update_compression_header(out.file.get(), header, out.sec);
      },
      testing::ExitedWithCode(1), "internal error");
}

// ---------------------------------------------------------------------------
// Copying between files

TEST(SectionCopy, Names) {
  header_hooks_scope hooks;
  struct row {
    const char *what;
    const char *name;
    flagword output_flags;
    unsigned status;
    bool legacy_contents;
    const char *expect;
  };
  // The name follows the form the contents will have in the output. The `.zdebug_` prefix belongs
  // to the legacy form: it is dropped when the contents are expanded or get an ELF header, and
  // added when they were compressed in the legacy form. The two rows with SECTION_COMPRESSED
  // differ in nothing but the contents, so the decision has to come from the ZLIB at their start.
  const row rows[] = {
      {"decompressing", ".zdebug_info", FILE_DECOMPRESS, SECTION_PLAIN, false, ".debug_info"},
      {"expanded on reading", ".zdebug_line", 0, SECTION_DECOMPRESS_ZLIB, false, ".debug_line"},
      {"ELF header wanted", ".zdebug_str", FILE_COMPRESS | FILE_COMPRESS_GABI, SECTION_PLAIN, false,
       ".debug_str"},
      {"legacy kept", ".zdebug_info", FILE_COMPRESS, SECTION_PLAIN, false, ".zdebug_info"},
      {"compressed in legacy form", ".debug_info", FILE_COMPRESS, SECTION_COMPRESSED, true,
       ".zdebug_info"},
      {"compressed in ELF form", ".debug_info", FILE_COMPRESS, SECTION_COMPRESSED, false,
       ".debug_info"},
      {"not compressed", ".debug_info", FILE_COMPRESS, SECTION_PLAIN, false, ".debug_info"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string stored = (r.legacy_contents ? legacy_header(100) : std::string(12, '\0')) + "xx";
    input_section in = make_input(form::elf64_le, stored, r.name);
    in.sec->compress_status = r.status;
    in.sec->contents = heap_copy(stored);
    output_section out = make_output(form::elf64_le, r.output_flags, 0);
    // Both an input and an output: the call may point it at another string, and leaves it as it is
    // when no renaming is needed.
    const char *name = r.name;
    zorv_size_type size = 0;
    EXPECT_TRUE(zorv_convert_section_setup(in.file.get(), in.sec, out.file.get(), &name, &size));
    EXPECT_STREQ(name, r.expect);
    // Both files are ELF64 in the same byte order, so there is no header to convert and a new name
    // must not affect the size.
    EXPECT_EQ(size, stored.size());
    // The block belongs to the test, so it is freed here and the pointer is cleared to keep the
    // section from holding a freed address.
    free(in.sec->contents);
    in.sec->contents = nullptr;
  }
}

TEST(SectionCopy, CompressionHeaderBetweenClassesAndByteOrders) {
  header_hooks_scope hooks;
  // The payload is zlib data even in the rows whose header says type 2. Conversion rewrites the
  // header alone and never expands the payload, so the mismatch has to go unnoticed.
  const std::string payload = zlib_data(sample_text(500));
  struct row {
    form from, to;
    uint32_t type;
  };
  const row rows[] = {
      {form::elf32_le, form::elf64_le, 1}, {form::elf64_le, form::elf32_be, 2},
      {form::elf32_be, form::elf64_be, 2}, {form::elf64_be, form::elf32_le, 1},
      {form::elf64_le, form::elf64_be, 1}, {form::elf32_be, form::elf32_le, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.from) << " to " << int(r.to));
    std::string stored = elf_header(r.from, r.type, 500, 16) + payload;
    input_section in = make_input(r.from, stored, ".debug_info", true);
    output_section out = make_output(r.to, 0, 0);
    const char *name = ".debug_info";
    zorv_size_type size = 0;
    ASSERT_TRUE(zorv_convert_section_setup(in.file.get(), in.sec, out.file.get(), &name, &size));
    std::string expect = elf_header(r.to, r.type, 500, 16) + payload;
    // The setup step has to announce the size the contents step will produce. From ELF32 to ELF64
    // the header grows from 12 to 24 bytes, so the total grows by 12; between byte orders of one
    // class it stays the same.
    EXPECT_EQ(size, expect.size());

    // Buffer and size are passed by address because a header of another length may need another
    // block. The test frees whatever pointer comes back, so the block it allocated must have been
    // released if it was replaced.
    zorv_byte *buf = heap_copy(stored);
    zorv_size_type buf_size = stored.size();
    ASSERT_TRUE(
        zorv_convert_section_contents(in.file.get(), in.sec, out.file.get(), &buf, &buf_size));
    EXPECT_EQ(to_string(buf, buf_size), expect);
    free(buf);
  }
}

TEST(SectionCopy, LeftAloneOrRefused) {
  header_hooks_scope hooks;
  const std::string payload = zlib_data(sample_text(500));
  // The same class and byte order, or a file that is not ELF: nothing changes.
  for (form to : {form::elf64_le, form::plain}) {
    std::string stored = elf_header(form::elf64_le, 1, 500, 1) + payload;
    input_section in = make_input(form::elf64_le, stored, ".debug_info", true);
    output_section out = make_output(to, 0, 0);
    zorv_byte *buf = heap_copy(stored);
    zorv_size_type size = stored.size();
    EXPECT_TRUE(zorv_convert_section_contents(in.file.get(), in.sec, out.file.get(), &buf, &size));
    EXPECT_EQ(to_string(buf, size), stored);
    free(buf);
  }
  // Sizes an ELF32 header cannot hold.
  {
    // 2^32 is the first size that does not fit the 4-byte size field of an ELF32 header; cut off,
    // it would be written as 0.
    std::string stored = elf_header(form::elf64_le, 1, uint64_t(1) << 32, 1) + payload;
    input_section in = make_input(form::elf64_le, stored, ".debug_info", true);
    output_section out = make_output(form::elf32_le, 0, 0);
    zorv_byte *buf = heap_copy(stored);
    zorv_size_type size = stored.size();
    zorv_clear_error();
    EXPECT_FALSE(zorv_convert_section_contents(in.file.get(), in.sec, out.file.get(), &buf, &size));
    EXPECT_EQ(zorv_get_error(), zorv_error_nonrepresentable_section);
    free(buf);
  }
  // A bad header.
  {
    // Type 7 is neither zlib nor zstd, so the header is rejected instead of being copied with an
    // unknown meaning.
    std::string stored = elf_header(form::elf32_le, 7, 500, 1) + payload;
    input_section in = make_input(form::elf32_le, stored, ".debug_info", true);
    output_section out = make_output(form::elf64_le, 0, 0);
    zorv_byte *buf = heap_copy(stored);
    zorv_size_type size = stored.size();
    EXPECT_FALSE(zorv_convert_section_contents(in.file.get(), in.sec, out.file.get(), &buf, &size));
    EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
    free(buf);
  }
  // Property notes are converted by the ELF format.
  {
    // These sections are recognised by name. The classes differ, yet no compression is involved,
    // and both steps pass the work to the hooks.
    input_section in = make_input(form::elf32_le, std::string(32, '\0'), ".note.gnu.property");
    output_section out = make_output(form::elf64_le, 0, 0);
    const char *name = ".note.gnu.property";
    zorv_size_type size = 0;
    EXPECT_TRUE(zorv_convert_section_setup(in.file.get(), in.sec, out.file.get(), &name, &size));
    EXPECT_EQ(size, 1234u);
    // A null buffer is enough because the test's hook changes the size and nothing else. Seeing
    // 4321 replace the 1234 from setup shows that the second hook ran.
    zorv_byte *buf = nullptr;
    EXPECT_TRUE(zorv_convert_section_contents(in.file.get(), in.sec, out.file.get(), &buf, &size));
    EXPECT_EQ(size, 4321u);
  }
}

// ---------------------------------------------------------------------------
// Objects made by the compiler

// The section headers of an ELF file, read and patched in place.
struct elf_image {
  // `sections` is a snapshot taken by the constructor, while `put` changes `bytes` and nothing
  // else. After patching, the snapshot still describes the old layout, so a new object has to be
  // built from the bytes to see the result.
  std::string bytes;
  bool is64 = false;
  bool big = false;
  struct section {
    std::string name;
    size_t header; // file offset of the section header
    uint32_t type;
    uint64_t flags, offset, size, addralign;
  };
  std::vector<section> sections;

  explicit elf_image(std::string b) : bytes(std::move(b)) {
    // Bytes 4 and 5 of an ELF file give the class and the byte order, where 2 means 64-bit and
    // big-endian. Both have to be known before the first call of `get` or `width`, which depend on
    // them.
    is64 = bytes[4] == 2;
    big = bytes[5] == 2;
    // The file header fields that locate the section table: its offset, the size and number of its
    // entries, and the index of the section holding the names. They sit at different places in the
    // two classes because addresses and offsets are wider in ELF64.
    uint64_t shoff = get(is64 ? 0x28 : 0x20, width());
    uint64_t shentsize = get(is64 ? 0x3a : 0x2e, 2);
    uint64_t shnum = get(is64 ? 0x3c : 0x30, 2);
    uint64_t shstrndx = get(is64 ? 0x3e : 0x32, 2);
    for (uint64_t i = 0; i < shnum; i++) {
      section s;
      s.header = size_t(shoff + i * shentsize);
      s.type = uint32_t(get(s.header + 4, 4));
      s.flags = get(s.header + 8, width());
      s.offset = get(s.header + offset_field(), width());
      s.size = get(s.header + size_field(), width());
      s.addralign = get(s.header + align_field(), width());
      // A header holds the name as an offset into the string table, which may be any section, so
      // it can be resolved only after all headers are read. Until then the offset is parked here
      // as decimal text.
      s.name = std::to_string(get(s.header, 4)); // resolved below
      sections.push_back(s);
    }
    // A reference into `sections`, valid because nothing is added to the vector any more. The
    // names overwritten in the loop below do not affect the `offset` it is used for.
    const section &strtab = sections.at(size_t(shstrndx));
    for (section &s : sections)
      s.name = bytes.c_str() + strtab.offset + std::stoul(s.name);
  }
  int width() const { return is64 ? 8 : 4; }
  size_t offset_field() const { return is64 ? 24 : 16; }
  size_t size_field() const { return is64 ? 32 : 20; }
  size_t align_field() const { return is64 ? 48 : 32; }
  uint64_t get(size_t pos, int n) const { return value_of(bytes, pos, n, big); }
  void put(size_t pos, int n, uint64_t v) { bytes.replace(pos, size_t(n), bytes_of(v, n, big)); }
  std::string contents(const section &s) const { return bytes.substr(s.offset, s.size); }
  // Returns the first match, or null when there is none. The pointer refers to this object's
  // vector and is valid only as long as the object lives.
  const section *find(const std::string &name) const {
    for (const section &s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  form kind() const {
    return is64 ? (big ? form::elf64_be : form::elf64_le) : (big ? form::elf32_be : form::elf32_le);
  }
};

// Enough debugging information for every debug section to be worth
// compressing.
std::string fixture_source() {
  std::string s;
  // Thirty rounds with numbered names give many types, fields and functions, so the strings and
  // the entries describing them are long and repetitive.
  for (int i = 0; i < 30; i++) {
    std::string n = std::to_string(i);
    s += "struct record_type_" + n + " { int field_alpha_" + n + "; long field_beta_" + n +
         "; const char *field_gamma_" + n + "; };\n";
    s += "int function_number_" + n + "(struct record_type_" + n +
         " *r, int count) { int total = 0; for (int k = 0; k < count; k++) total += "
         "r[k].field_alpha_" +
         n + " * " + n + "; return total; }\n";
  }
  return s;
}

void run(const std::string &command) {
  // A fatal assertion returns from `run` alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test too. Error output is merged into standard output so that the tool's message
  // appears in the log.
  ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
}

// Chosen to cover the four ELF forms: 64-bit and 32-bit little-endian, then 32-bit and 64-bit
// big-endian.
const char *const compiler_targets[] = {"riscv64-linux-gnu", "riscv32-unknown-elf",
                                        "mips-linux-gnu", "powerpc64-linux-gnu"};

// Every section that clang-19 -gz compressed reads back as the same section
// of the object built without -gz and of llvm-objcopy-19's expansion.
TEST(CompilerObjects, CompressedSectionsReadBackAsTheUncompressedBuild) {
  header_hooks_scope hooks;
  io_fixture::temp_dir dir;
  std::string src = dir.write("fixture.c", fixture_source());
  for (const char *target : compiler_targets) {
    std::string plain_o = dir.path(std::string(target) + "-plain.o");
    ASSERT_NO_FATAL_FAILURE(
        run(std::string("clang-19 --target=") + target + " -g -c " + src + " -o " + plain_o));
    elf_image plain(io_fixture::read_file(plain_o));
    for (const char *algorithm : {"zlib", "zstd"}) {
      SCOPED_TRACE(std::string(target) + " " + algorithm);
      std::string gz_o = dir.path(std::string(target) + "-" + algorithm + ".o");
      std::string expanded_o = dir.path(std::string(target) + "-" + algorithm + "-expanded.o");
      ASSERT_NO_FATAL_FAILURE(run(std::string("clang-19 --target=") + target +
                                  " -g -gz=" + algorithm + " -c " + src + " -o " + gz_o));
      ASSERT_NO_FATAL_FAILURE(
          run("llvm-objcopy-19 --decompress-debug-sections " + gz_o + " " + expanded_o));
      elf_image gz(io_fixture::read_file(gz_o));
      elf_image expanded(io_fixture::read_file(expanded_o));
      // The file holds the whole object, while sections are made by hand below for the compressed
      // ones, with position, size and flags taken from the section table.
      file_handle file = memory_file(target_of(gz.kind()), to_vector(gz.bytes), "gz.o");

      int compressed_sections = 0;
      for (const elf_image::section &s : gz.sections) {
        if (!(s.flags & shf_compressed)) continue;
        SCOPED_TRACE(s.name);
        compressed_sections++;
        asection *sec = zorv_make_section_anyway_with_flags(file.get(), s.name.c_str(),
                                                            SEC_HAS_CONTENTS | SEC_DEBUGGING);
        sec->filepos = file_ptr(s.offset);
        sec->size = s.size;
        // Has to be set before the section is examined, because the library learns through the
        // hook that an ELF compression header is present.
        headers()[sec].flags = s.flags;
        ASSERT_TRUE(zorv_is_section_compressed(file.get(), sec));
        ASSERT_TRUE(zorv_init_section_decompress_status(file.get(), sec));
        EXPECT_EQ(sec->compress_status, std::string(algorithm) == "zstd" ? SECTION_DECOMPRESS_ZSTD
                                                                         : SECTION_DECOMPRESS_ZLIB);
        const elf_image::section *ref = expanded.find(s.name);
        const elf_image::section *orig = plain.find(s.name);
        ASSERT_TRUE(ref && orig);
        // An ELF alignment of 0 means the same as 1, and power 0 cannot tell them apart, so 0 in
        // the reference is counted as 1.
        EXPECT_EQ(uint64_t(1) << sec->alignment_power, ref->addralign ? ref->addralign : 1);
        bool ok;
        std::string got = full_contents(file.get(), sec, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, expanded.contents(*ref));
        // Two independent references: the first shows agreement with another decoder, the second
        // that the data is what the compiler produces without compression.
        EXPECT_EQ(got, plain.contents(*orig));
      }
      // Guards against a test that passes because the loop skipped everything, for instance if the
      // compiler stopped compressing.
      EXPECT_GE(compressed_sections, 4);
    }
  }
}

// What the library compresses, patched into an object in place of the
// plain sections, is expanded by llvm-objcopy-19 to the original bytes.
TEST(CompilerObjects, ObjcopyExpandsWhatWeCompress) {
  header_hooks_scope hooks;
  io_fixture::temp_dir dir;
  std::string src = dir.write("fixture.c", fixture_source());
  for (const char *target : compiler_targets) {
    std::string plain_o = dir.path(std::string(target) + ".o");
    ASSERT_NO_FATAL_FAILURE(
        run(std::string("clang-19 --target=") + target + " -g -c " + src + " -o " + plain_o));
    elf_image plain(io_fixture::read_file(plain_o));
    for (bool zstd : {false, true}) {
      SCOPED_TRACE(std::string(target) + (zstd ? " zstd" : " zlib"));
      flagword flags = FILE_COMPRESS | FILE_COMPRESS_GABI | (zstd ? FILE_COMPRESS_ZSTD : 0);
      file_handle out = writable_memory_file(target_of(plain.kind()));
      out->flags |= flags;

      // Patching works on a copy while the loop reads the original. New contents are appended at
      // the end, so the header offsets in `plain.sections` stay correct for the copy.
      elf_image patched = plain;
      int compressed_sections = 0;
      for (const elf_image::section &s : plain.sections) {
        // `rfind` with position 0 looks at the start of the string alone, which makes this a
        // prefix test. Empty sections are left out because `zorv_compress_section` refuses size 0.
        if (s.name.rfind(".debug_", 0) != 0 || s.size == 0) continue;
        asection *sec = zorv_make_section_anyway_with_flags(out.get(), s.name.c_str(),
                                                            SEC_HAS_CONTENTS | SEC_DEBUGGING);
        sec->size = s.size;
        sec->alignment_power = zorv_log2(s.addralign);
        sec->filepos = -1; // placed when the file is closed
        headers()[sec].flags = s.flags;
        ASSERT_TRUE(zorv_compress_section(out.get(), sec, heap_copy(plain.contents(s))));
        // The section did not shrink and stays plain, so the object keeps the original bytes and
        // header for it.
        if (sec->compress_status != SECTION_COMPRESSED) continue;
        compressed_sections++;
        // The compression header of an ELF64 section needs an offset that is a multiple of 8; the
        // same padding serves ELF32, which needs 4. An image of 1001 bytes is filled up to 1008
        // before the contents are added.
        while (patched.bytes.size() % 8)
          patched.bytes.push_back('\0');
        uint64_t offset = patched.bytes.size();
        patched.bytes += to_string(sec->contents, sec->size);
        // Flags, offset, size and alignment have to change together. Without the flag the
        // compressed bytes would be taken for the data, and with the old offset the header would
        // be looked for in the plain bytes, which stay in the file unused.
        patched.put(s.header + 8, patched.width(), headers()[sec].flags);
        patched.put(s.header + patched.offset_field(), patched.width(), offset);
        patched.put(s.header + patched.size_field(), patched.width(), sec->size);
        patched.put(s.header + patched.align_field(), patched.width(), headers()[sec].addralign);
      }
      EXPECT_GE(compressed_sections, 4);

      std::string ours =
          dir.write(std::string(target) + (zstd ? "-zstd" : "-zlib") + ".o", patched.bytes);
      std::string back = ours + ".expanded";
      ASSERT_NO_FATAL_FAILURE(
          run("llvm-objcopy-19 --decompress-debug-sections " + ours + " " + back));
      elf_image expanded(io_fixture::read_file(back));
      // Goes through the original's debug sections, including empty ones and those left plain, so
      // it also shows that patching did not disturb their neighbours.
      for (const elf_image::section &s : plain.sections) {
        if (s.name.rfind(".debug_", 0) != 0) continue;
        const elf_image::section *e = expanded.find(s.name);
        ASSERT_NE(e, nullptr) << s.name;
        EXPECT_EQ(e->flags & shf_compressed, 0u) << s.name;
        EXPECT_EQ(expanded.contents(*e), plain.contents(s)) << s.name;
        // The patched header gave the section the alignment of the compression header. The
        // original value can come back only from the alignment field the library stored inside
        // that header.
        EXPECT_EQ(e->addralign, s.addralign) << s.name;
      }
    }
  }
}

} // namespace
