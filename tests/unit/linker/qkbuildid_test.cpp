// Build-id and package-metadata notes: the styles and their sizes, the
// identifiers each style gives, the notes as written into a real ELF output
// (read back with llvm-readelf), and the failures that must not leave a
// made-up identifier behind.
#include "linker/qkbuildid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "linker/qk.h"
#include "linker/qkcallbacks.h"
#include "linker/qkelf.h"
#include "linker/qkmisc.h"
#include "tests/unit/objfile/elf/elf_fixture.h"
#include "tests/unit/objfile/elf/elf_out_fixture.h"
#include "utility/checked_alloc.h"

namespace {

using elf_fixture::run;
using elf_fixture::temp_dir;

TEST(BuildIdStyle, SizesOfEveryStyle) {
  struct size_case {
    const char *style;
    size_t size;
  };
  // A hex style is measured in pairs of digits, and a '-' or ':' between, before or after the
  // pairs adds nothing: 0x01:23-45 has three pairs and gives 3. A digit left without its partner,
  // as in 0x123 or 0x1:2, or a character that is no hex digit turns the whole size to 0. Style
  // names are matched with their case, so MD5 gives 0 as well.
  const size_case cases[] = {
      {"md5", 16},   {"sha1", 20},      {"uuid", 16},  {"0x0123456789abcdef", 8},
      {"0xABcd", 2}, {"0x01:23-45", 3}, {"0x-01:", 1}, {"0x", 0},
      {"0x:", 0},    {"0x123", 0},      {"0x12g4", 0}, {"0x1:2", 0},
      {"sha256", 0}, {"MD5", 0},        {"", 0},
  };
  for (const size_case &c : cases)
    EXPECT_EQ(compute_build_id_size(c.style), c.size) << c.style;

  // Validation and size are separate answers: "0x" is accepted here although its size above is 0,
  // so a style that passes may still give no bytes.
  EXPECT_TRUE(validate_build_id_style("0x"));
  EXPECT_TRUE(validate_build_id_style("uuid"));
  EXPECT_FALSE(validate_build_id_style("sha256"));
}

// A stand-in for the output's checksum routine: feeds "abc" in two pieces.
bool feed_abc(zorv *, void (*process)(const void *, size_t, void *), void *arg) {
  // The split is uneven on purpose of the digest state: it has to carry over from one call to the
  // next, or the results would not match the digests of the whole text "abc".
  process("a", 1, arg);
  process("bc", 2, arg);
  return true;
}
// Feeds nothing and returns false, so a digest style has no complete data to build an identifier
// from.
bool fail_checksum(zorv *, void (*)(const void *, size_t, void *), void *) {
  return false;
}

std::string hex(const unsigned char *bytes, size_t size) {
  std::string text;
  // Two digits and the closing NUL. The padding in %02x keeps the leading zero, so byte 0x0a
  // becomes "0a" and the text has exactly two characters for each byte.
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

TEST(BuildIdGenerate, DigestsAndHexBytes) {
  struct generate_case {
    const char *style;
    const char *expected;
  };
  // The first two rows are the well-known digests of "abc". The third takes its bytes from the
  // style text itself, so the fed data plays no part: the separators drop out and DEAD is compared
  // as lower-case dead.
  const generate_case cases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"0xDEAD-be:ef", "deadbeef"},
  };
  for (const generate_case &c : cases) {
    unsigned char id[32] = {};
    size_t size = compute_build_id_size(c.style);
    // The output may be null because feed_abc ignores its first argument. The buffer of 32 bytes
    // is larger than the largest size used here, 20 for sha1.
    ASSERT_TRUE(generate_build_id(nullptr, c.style, feed_abc, id, size)) << c.style;
    EXPECT_EQ(hex(id, size), c.expected) << c.style;
  }
}

TEST(BuildIdGenerate, FailuresAreReported) {
  unsigned char id[20] = {};
  EXPECT_FALSE(generate_build_id(nullptr, "md5", fail_checksum, id, 16));
  EXPECT_FALSE(generate_build_id(nullptr, "sha1", fail_checksum, id, 20));

  // A uuid needs 16 bytes. One source holds only 3 and the other does not exist, so a short read
  // has to fail just as an unopenable file does.
  temp_dir dir;
  const char *saved = build_id_random_source;
  std::string short_source = dir.write("short", "abc");
  std::string missing = dir.path("missing");
  build_id_random_source = short_source.c_str();
  EXPECT_FALSE(generate_build_id(nullptr, "uuid", feed_abc, id, 16));
  build_id_random_source = missing.c_str();
  EXPECT_FALSE(generate_build_id(nullptr, "uuid", feed_abc, id, 16));
  // The global only borrows a pointer into the local strings, so it has to be put back before they
  // go out of scope. The two calls below also need the usual source.
  build_id_random_source = saved;

  unsigned char first[16], second[16];
  ASSERT_TRUE(generate_build_id(nullptr, "uuid", feed_abc, first, 16));
  ASSERT_TRUE(generate_build_id(nullptr, "uuid", feed_abc, second, 16));
  EXPECT_NE(memcmp(first, second, 16), 0);
}

// An ELF output holding the notes, written to disk and read back.
class NotesTest : public ::testing::Test {
protected:
  // Destroyed only after TearDown has run, so the directory is still there when an open output is
  // closed.
  temp_dir dir;
  zorv *ofile = nullptr;
  std::string path;

  void SetUp() override {
    qk_settings_init(&link_callbacks);
    program_name = "qk";
  }
  // Handles tests that stop early too: ofile is null once a test has closed its output. The
  // options are passed to free, so a test may store only heap copies in them, as checked_strdup
  // makes.
  void TearDown() override {
    if (ofile != nullptr) quiet_close();
    link_info.output_zorv = nullptr;
    free(build_id_option);
    build_id_option = nullptr;
    free(package_metadata_option);
    package_metadata_option = nullptr;
  }

  // A fresh output with a code section; the notes are made in the output
  // itself and stand for their own output sections.
  void open_output(const std::string &name) {
    path = dir.path(name);
    ofile = elf_out_fixture::create_output(path, "elf64-littleriscv");
    ASSERT_NE(ofile, nullptr);
    link_info.output_zorv = ofile;
    asection *text = zorv_make_section_anyway_with_flags(
        ofile, ".text", SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
    ASSERT_NE(text, nullptr);
    // Room for one RISC-V instruction, the four-byte nop that close() writes.
    zorv_set_section_size(text, 4);
  }
  static void place(asection *note) {
    // Has to run after the setup call that makes the note and before close(). It makes the note
    // its own output section at offset 0, which is what keeps it from counting as discarded.
    note->flags |= SEC_HAS_CONTENTS;
    note->output_section = note;
    note->output_offset = 0;
  }
  // Closes an output whose notes were never placed (they count as discarded).
  void quiet_close() {
    // Swallows the warnings about discarded notes. gtest allows one stderr capture at a time, so
    // this must not be called while a test is capturing.
    testing::internal::CaptureStderr();
    zorv_close(ofile);
    ofile = nullptr;
    testing::internal::GetCapturedStderr();
  }
  // Valid only while the output is open: both closing helpers set ofile to null, and this reads
  // through it.
  asection *build_id_note() { return elf_tdata(ofile)->output_part->build_id_section; }
  asection *package_note() { return elf_tdata(ofile)->output_part->package_note_section; }
  // Contents begin the output, so the notes must be made before.
  bool close() {
    static const unsigned char nop[4] = {0x13, 0, 0, 0};
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
    // function returns bool.
    EXPECT_TRUE(
        zorv_set_section_contents(ofile, zorv_get_section_by_name(ofile, ".text"), nop, 0, 4));
    bool ok = zorv_close(ofile);
    // Cleared whether or not the close succeeded, so TearDown does not close the same output
    // twice.
    ofile = nullptr;
    return ok;
  }
  std::string notes() { return run("llvm-readelf-19 -n " + path + " 2>&1").output; }
  static std::string build_id_of(const std::string &listing) {
    size_t at = listing.find("Build ID: ");
    if (at == std::string::npos) return "";
    size_t end = listing.find('\n', at);
    // Ten is the length of "Build ID: ". A listing without that text gives an empty string above,
    // which the test for discarded notes relies on.
    return listing.substr(at + 10, end - at - 10);
  }
  std::string link_with_build_id(const char *style, const std::string &name) {
    free(build_id_option);
    build_id_option = checked_strdup(style);
    open_output(name);
    // The order is fixed: setup creates the note, place() gives it a position, close() writes the
    // file, and only then can readelf see the identifier.
    EXPECT_TRUE(qkelf_setup_build_id(ofile));
    place(build_id_note());
    EXPECT_TRUE(close());
    return build_id_of(notes());
  }
};

TEST_F(NotesTest, EveryStyleGivesANoteReadelfUnderstands) {
  struct style_case {
    const char *style;
    size_t hex_digits;
    const char *exact;
  };
  // Each byte is printed as two digits, so the 20 bytes of sha1 give 40. Only the hex style has a
  // value known beforehand; readelf prints it in lower case, whatever the case of the option.
  const style_case cases[] = {
      {"sha1", 40, nullptr},
      {"md5", 32, nullptr},
      {"uuid", 32, nullptr},
      {"0x0123456789ABCDEF", 16, "0123456789abcdef"},
  };
  for (const style_case &c : cases) {
    SCOPED_TRACE(c.style);
    std::string id = link_with_build_id(c.style, std::string("out-") + c.style);
    EXPECT_EQ(id.size(), c.hex_digits) << notes();
    if (c.exact != nullptr) EXPECT_EQ(id, c.exact);
    std::string listing = notes();
    EXPECT_NE(listing.find("GNU"), std::string::npos);
    EXPECT_NE(listing.find("NT_GNU_BUILD_ID"), std::string::npos) << listing;
  }
}

TEST_F(NotesTest, DigestsRepeatAndRandomIdsDoNot) {
  // Both outputs have the same contents under different names, so equal digests show that the file
  // name does not enter them.
  EXPECT_EQ(link_with_build_id("sha1", "one"), link_with_build_id("sha1", "two"));
  EXPECT_EQ(link_with_build_id("md5", "three"), link_with_build_id("md5", "four"));
  EXPECT_NE(link_with_build_id("uuid", "five"), link_with_build_id("uuid", "six"));
}

TEST_F(NotesTest, NoRandomBytesMeansNoOutputId) {
  const char *saved = build_id_random_source;
  // Ten bytes where 16 are needed. Setup still succeeds, since the shortage is only reported when
  // the output is closed.
  std::string short_source = dir.write("short", "0123456789");
  build_id_random_source = short_source.c_str();
  build_id_option = checked_strdup("uuid");
  open_output("out");
  ASSERT_TRUE(qkelf_setup_build_id(ofile));
  place(build_id_note());
  // Set beforehand so that finding it false afterwards proves that the failed close cleared it.
  config.make_executable = true;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(close());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: cannot read 16 random bytes from " + short_source + " for --build-id\n");
  EXPECT_FALSE(config.make_executable);
  build_id_random_source = saved;
}

TEST_F(NotesTest, PackageMetadataNote) {
  package_metadata_option = checked_strdup("{a:1}");
  open_output("out");
  ASSERT_TRUE(qkelf_setup_package_metadata(ofile));
  asection *note = package_note();
  // Five characters: 16 bytes of header, the text and three NULs.
  EXPECT_EQ(note->size, 24u);
  EXPECT_EQ(note->flags, 0x10402bu);
  EXPECT_EQ(note->alignment_power, 2u);
  place(note);
  ASSERT_TRUE(close());
  std::string listing = notes();
  EXPECT_NE(listing.find("FDO"), std::string::npos) << listing;
  EXPECT_NE(listing.find("0x00000008\tUnknown note type: (0xcafe1a7e)"), std::string::npos)
      << listing;
  // The five text bytes 7b 61 3a 31 7d are {a:1}; with three NULs they make the description size
  // of 8 printed above.
  EXPECT_NE(listing.find("description data: 7b 61 3a 31 7d 00 00 00"), std::string::npos)
      << listing;
}

TEST_F(NotesTest, PackageSizesRoundTheTextDown) {
  struct package_case {
    const char *text;
    zorv_size_type size;
  };
  // The text length is rounded down to a multiple of 4, then 4 is added, after 16 bytes of header.
  // "abc" gives 0 + 4, so 20, and "abcd" gives 4 + 4, so 24. At least one NUL therefore always
  // follows the text.
  const package_case cases[] = {{"a", 20}, {"abc", 20}, {"abcd", 24}, {"abcdefgh", 28}};
  for (const package_case &c : cases) {
    free(package_metadata_option);
    package_metadata_option = checked_strdup(c.text);
    open_output(std::string("out-") + c.text);
    ASSERT_TRUE(qkelf_setup_package_metadata(ofile));
    EXPECT_EQ(package_note()->size, c.size) << c.text;
    quiet_close();
  }
}

TEST_F(NotesTest, SetupWarnings) {
  open_output("out");
  struct setup_case {
    const char *what;
    const char *build_id;
    const char *package;
    bool build_id_made;
    bool package_made;
    const char *expected;
  };
  // A missing option is treated differently by the two: a null build-id style draws the same
  // warning as a bad one, while null package text is passed over in silence and only empty text is
  // reported.
  const setup_case cases[] = {
      {"odd hex digits", "0x123", nullptr, false, false,
       "qk: warning: unrecognized --build-id style ignored\n"},
      {"empty package text", "md5", "", true, false,
       "qk: warning: --package-metadata is empty, ignoring\n"},
      {"nothing asked", nullptr, nullptr, false, false,
       "qk: warning: unrecognized --build-id style ignored\n"},
  };
  for (const setup_case &c : cases) {
    SCOPED_TRACE(c.what);
    free(build_id_option);
    free(package_metadata_option);
    build_id_option = c.build_id != nullptr ? checked_strdup(c.build_id) : nullptr;
    package_metadata_option = c.package != nullptr ? checked_strdup(c.package) : nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qkelf_setup_build_id(ofile), c.build_id_made);
    EXPECT_EQ(qkelf_setup_package_metadata(ofile), c.package_made);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }

  // Without an ELF output nothing can carry the notes.
  link_info.output_zorv = nullptr;
  free(build_id_option);
  build_id_option = checked_strdup("sha1");
  free(package_metadata_option);
  package_metadata_option = checked_strdup("x");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qkelf_setup_build_id(ofile));
  EXPECT_FALSE(qkelf_setup_package_metadata(ofile));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: warning: cannot create .note.gnu.build-id section, --build-id ignored\n"
            "qk: warning: cannot create .note.package section, --package-metadata ignored\n");
}

TEST_F(NotesTest, DiscardedNotesAreNotWritten) {
  build_id_option = checked_strdup("sha1");
  package_metadata_option = checked_strdup("{}");
  open_output("out");
  // The notes live in an input whose sections a script discarded.
  zorv *ifile = elf_out_fixture::create_output(dir.path("in.o"), "elf64-littleriscv");
  ASSERT_NE(ifile, nullptr);
  ASSERT_TRUE(qkelf_setup_build_id(ifile));
  ASSERT_TRUE(qkelf_setup_package_metadata(ifile));
  // The accessors look in ofile although setup was given ifile: the note sections are recorded
  // with the link's output, whichever file holds them. Pointing output_section at the absolute
  // section marks them as discarded.
  build_id_note()->output_section = zorv_abs_section_ptr;
  package_note()->output_section = zorv_abs_section_ptr;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(close());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: warning: .note.gnu.build-id section discarded, --build-id ignored\n"
            "qk: warning: .note.package section discarded, --package-metadata ignored\n");
  EXPECT_EQ(build_id_of(notes()), "");
  // Closed last, because the output refers to note sections that belong to this file until its own
  // close is done.
  zorv_close(ifile);
}

} // namespace
