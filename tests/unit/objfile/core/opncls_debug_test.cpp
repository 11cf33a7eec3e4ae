// Separate debug files: the CRC, the debug-link readers, the build id, the
// search for debug files with their checks, and the debug-link section of an
// output.
#include "tests/unit/objfile/elf/elf_fixture.h"

#include "objfile/core/opncls-debug.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace elf_fixture;

// Takes the bytes as unsigned char on purpose: a plain signed char 0xab would be promoted to
// ffffffab, and the three-byte buffer would keep just "ff". With it, "\xab\x05" becomes "ab05".
std::string hex(const std::string &bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// A riscv64 object whose only sections are the given ones (name and hex).
std::string object_yaml(const std::vector<std::pair<std::string, std::string>> &sections) {
  std::string y = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_RISCV
Sections:
)";
  // The build id section is written as SHT_NOTE and any other name as SHT_PROGBITS. The content is
  // quoted so that YAML takes an all-digit value such as "00" as text.
  for (const auto &[name, content] : sections)
    y += "  - Name: " + name + "\n    Type: " +
         (name == ".note.gnu.build-id" ? std::string("SHT_NOTE") : std::string("SHT_PROGBITS")) +
         "\n    Content: \"" + content + "\"\n";
  return y;
}

// Shifts the value out byte by byte, so the result is little-endian on any host, matching
// ELFDATA2LSB above: 0x12345678 gives 78 56 34 12.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = char(v >> (8 * i));
  return s;
}

// Lays out an ELF note: name size 4, descriptor size, type, the name "GNU" with its NUL, then the
// id. A 20-byte id makes 12 + 4 + 20 = 36 bytes. The length passed with "GNU\0" keeps the NUL,
// which a plain C string conversion would drop.
std::string build_id_note(const std::string &id, uint32_t type = 3) {
  return le32(4) + le32(uint32_t(id.size())) + le32(type) + std::string("GNU\0", 4) + id;
}

class DebugFiles : public ::testing::Test {
protected:
  // Builds the object from YAML and opens it again for reading. A failed open is recorded here
  // without stopping the test, so callers assert on the handle before they use it. Calling it
  // again with the same name, as the table loops do, writes to the same path.
  file_handle object(const std::string &name,
                     const std::vector<std::pair<std::string, std::string>> &sections) {
    std::string path = dir_.write(name, from_yaml(dir_, object_yaml(sections)));
    file_handle f = open_object(path);
    EXPECT_NE(f, nullptr);
    return f;
  }
  temp_dir dir_;
};

TEST(DebugCrc, StandardCheckValues) {
  struct {
    std::string data;
    uint32_t crc;
  } cases[] = {{"", 0}, {"123456789", 0xcbf43926u}, {"a", 0xe8b7be43u}};
  for (const auto &c : cases) {
    auto *p = reinterpret_cast<const unsigned char *>(c.data.data());
    EXPECT_EQ(zorv_calc_gnu_debuglink_crc32(0, p, c.data.size()), c.crc) << c.data;
  }
  // Continuing from an earlier value is the same as one pass.
  auto *p = reinterpret_cast<const unsigned char *>("123456789");
  // The first call covers "1234" and its result seeds the second, which covers "56789". A caller
  // can therefore feed a large file in blocks.
  EXPECT_EQ(zorv_calc_gnu_debuglink_crc32(zorv_calc_gnu_debuglink_crc32(0, p, 4), p + 4, 5),
            0xcbf43926u);
}

TEST_F(DebugFiles, DebugLinkContents) {
  // The name with its NUL fills 8 bytes, already a multiple of four, so the CRC follows with no
  // padding and the section has 12 bytes. Cutting it to 11 loses the last CRC byte.
  std::string twelve = std::string("a.debug\0", 8) + le32(0x12345678);
  struct {
    const char *name;
    std::string content;
    bool found;
  } cases[] = {
      {"12 bytes", twelve, true},
      {"11 bytes", twelve.substr(0, 11), false},
      {"name without NUL", std::string(12, 'x'), false},
      {"too short", std::string("a\0\0\0", 4), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    file_handle f = object("link.o", {{".gnu_debuglink", hex(c.content)}});
    ASSERT_NE(f, nullptr);
    uint32_t crc = 0;
    char *name = zorv_get_debug_link_info(f.get(), &crc);
    EXPECT_EQ(name != nullptr, c.found);
    if (name != nullptr) {
      EXPECT_STREQ(name, "a.debug");
      EXPECT_EQ(crc, 0x12345678u);
    }
    // The name belongs to the caller. In the rows where nothing is found it is null, which free
    // accepts.
    free(name);
  }

  file_handle f =
      object("alt.o", {{".gnu_debugaltlink", hex(std::string("sup.debug\0\xab\xcd\xef", 13))}});
  // The alternate link has no CRC: what follows the NUL of the name is the build id. Here 13 bytes
  // less the 10 of "sup.debug" and its NUL leave 3. The name and the id are separate allocations,
  // so both are freed.
  zorv_size_type len = 0;
  zorv_byte *id = nullptr;
  char *name = zorv_get_alt_debug_link_info(f.get(), &len, &id);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "sup.debug");
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(memcmp(id, "\xab\xcd\xef", 3), 0);
  free(name);
  free(id);
}

TEST_F(DebugFiles, BuildId) {
  // The first byte differs from the other nineteen, so an id copied from the wrong offset would
  // not compare equal.
  std::string id20(20, '\x5a');
  id20[0] = '\xab';
  struct {
    const char *name;
    std::string note;
    bool found;
    // For a row that finds no id, zorv_error_none means that the error is not checked, not that
    // none must be set.
    zorv_error_type error;
  } cases[] = {
      {"valid", build_id_note(id20), true, zorv_error_none},
      {"35 bytes", build_id_note(id20).substr(0, 35), false, zorv_error_invalid_operation},
      {"type 1", build_id_note(id20, 1), false, zorv_error_none},
      {"descriptor past the section", le32(4) + le32(40) + le32(3) + std::string("GNU\0", 4) + id20,
       false, zorv_error_none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    file_handle f = object("id.o", {{".note.gnu.build-id", hex(c.note)}});
    ASSERT_NE(f, nullptr);
    // Clears what the previous row or the opening of the file may have left, so that the error
    // checked below comes from this call.
    zorv_set_error(zorv_error_none);
    const zorv_build_id *id = zorv_get_build_id(f.get());
    EXPECT_EQ(id != nullptr, c.found);
    if (id != nullptr) {
      ASSERT_EQ(id->size, 20u);
      EXPECT_EQ(memcmp(id->data, id20.data(), 20), 0);
      EXPECT_EQ(zorv_get_build_id(f.get()), id); // cached
    } else if (c.error != zorv_error_none) {
      EXPECT_EQ(zorv_get_error(), c.error);
    }
  }
  file_handle none = object("none.o", {{".text", "00"}});
  EXPECT_EQ(zorv_get_build_id(none.get()), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_no_debug_section);
}

TEST_F(DebugFiles, FollowDebugLinkChecksTheCrc) {
  namespace fs = std::filesystem;
  std::string debug_bytes = "debug contents";
  uint32_t crc = zorv_calc_gnu_debuglink_crc32(
      0, reinterpret_cast<const unsigned char *>(debug_bytes.data()), debug_bytes.size());
  // "prog.debug" and its NUL take 11 bytes, and one byte of padding brings the CRC to offset 12, a
  // multiple of four.
  std::string link = std::string("prog.debug\0\0", 12) + le32(crc);
  fs::create_directories(dir_.path("x/y/.debug"));
  fs::create_directories(dir_.path("dbg"));
  std::string prog =
      dir_.write("x/y/prog", from_yaml(dir_, object_yaml({{".gnu_debuglink", hex(link)}})));
  file_handle f = open_object(prog);
  ASSERT_NE(f, nullptr);
  // The search under the global debug directory appends the object's resolved directory, so the
  // expected path must be resolved too, or a temporary directory reached through a symbolic link
  // would not match.
  std::string canon_dir = fs::canonical(dir_.path("x/y")).string();

  // Nothing yet; then the candidates in order of preference.
  char *found = zorv_follow_debuglink(f.get(), dir_.path("dbg").c_str());
  EXPECT_EQ(found, nullptr);
  free(found);

  // The resolved directory starts with a slash, so it can be appended directly: the tree under dbg
  // mirrors the absolute path of the object.
  fs::create_directories(dir_.path("dbg") + canon_dir);
  struct {
    std::string path;
    std::string bytes;
  } steps[] = {
      {dir_.path("dbg") + canon_dir + "/prog.debug", debug_bytes},
      {dir_.path("x/y/.debug/prog.debug"), debug_bytes},
      {dir_.path("x/y/prog.debug"), "wrong contents"}, // a CRC mismatch is passed over
  };
  // Files from earlier steps stay in place, so each new one competes with them. The second step
  // wins over the first. In the third, prog.debug next to the object fails its CRC and the copy in
  // .debug is still the answer.
  std::string expected[] = {dir_.path("dbg") + canon_dir + "/prog.debug",
                            dir_.path("x/y/.debug/prog.debug"), dir_.path("x/y/.debug/prog.debug")};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].path);
    // The steps hold full paths while write takes a name inside the temporary directory, so the
    // directory prefix is cut off first.
    dir_.write(steps[i].path.substr(dir_.path("").size()), steps[i].bytes);
    found = zorv_follow_debuglink(f.get(), dir_.path("dbg").c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), expected[i]);
    free(found);
  }
}

TEST_F(DebugFiles, FollowBuildIdComparesIds) {
  namespace fs = std::filesystem;
  std::string id(20, '\xef');
  id[0] = '\xab';
  id[1] = '\xcd';
  // The first id byte names the subdirectory and the other nineteen name the file: ab cd ef ef
  // gives .build-id/ab/cdefef and so on, 38 hex digits before ".debug".
  std::string rest;
  for (size_t i = 1; i < id.size(); ++i)
    rest += hex(id.substr(i, 1));
  file_handle f = object("p.o", {{".note.gnu.build-id", hex(build_id_note(id))}});
  ASSERT_NE(f, nullptr);
  std::string rel = ".build-id/ab/" + rest + ".debug";
  EXPECT_EQ(rest.substr(0, 4), "cdef");
  fs::create_directories(dir_.path("dbg/.build-id/ab"));

  // Differs from the wanted id in the last byte alone. The file sits at exactly the expected path,
  // so it can be refused only by comparing the ids.
  std::string other = id;
  other[19] = 0;
  dir_.write("dbg/" + rel,
             from_yaml(dir_, object_yaml({{".note.gnu.build-id", hex(build_id_note(other))}})));
  char *found = zorv_follow_build_id_debuglink(f.get(), dir_.path("dbg").c_str());
  EXPECT_EQ(found, nullptr);
  free(found);

  dir_.write("dbg/" + rel,
             from_yaml(dir_, object_yaml({{".note.gnu.build-id", hex(build_id_note(id))}})));
  found = zorv_follow_build_id_debuglink(f.get(), dir_.path("dbg").c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), dir_.path("dbg/" + rel));
  free(found);
}

TEST_F(DebugFiles, DebugLinkSectionOfAnOutput) {
  std::filesystem::create_directories(dir_.path("sub"));
  // Kept in a subdirectory so that the name read back at the end, "prog.dbg", shows that the
  // directory part is not stored.
  std::string debug = dir_.write("sub/prog.dbg", "0123456789");
  std::string out = dir_.path("out.o");
  zorv *ofile = zorv_openw(out.c_str(), "elf64-littleriscv");
  ASSERT_NE(ofile, nullptr);
  ASSERT_TRUE(zorv_set_format(ofile, zorv_object));
  EXPECT_EQ(zorv_create_debuglink_section(ofile, nullptr), nullptr);
  asection *sect = zorv_create_debuglink_section(ofile, debug.c_str());
  ASSERT_NE(sect, nullptr);
  EXPECT_EQ(sect->size, 16u); // "prog.dbg", NUL, padding to 12, the CRC
  EXPECT_EQ(sect->alignment_power, 2u);
  // One output can hold a single debug-link section, so asking for a second one is an error.
  EXPECT_EQ(zorv_create_debuglink_section(ofile, debug.c_str()), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  // Filling needs the debug file itself, because the CRC is taken from its contents. After this
  // failure the same section can still be filled.
  EXPECT_FALSE(zorv_fill_in_debuglink_section(ofile, sect, dir_.path("missing").c_str()));
  EXPECT_EQ(zorv_get_error(), zorv_error_system_call);
  ASSERT_TRUE(zorv_fill_in_debuglink_section(ofile, sect, debug.c_str()))
      << zorv_error_message(zorv_get_error());
  // The output has to be closed before it is opened again below, since the section is read back
  // from the finished file.
  ASSERT_TRUE(zorv_close(ofile));

  file_handle f = open_object(out);
  ASSERT_NE(f, nullptr);
  uint32_t crc = 0;
  char *name = zorv_get_debug_link_info(f.get(), &crc);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "prog.dbg");
  EXPECT_EQ(crc, zorv_calc_gnu_debuglink_crc32(
                     0, reinterpret_cast<const unsigned char *>("0123456789"), 10));
  free(name);
}

} // namespace
