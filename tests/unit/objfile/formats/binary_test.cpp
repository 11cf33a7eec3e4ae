// Raw binary: the image layout by load address, and a blob read as a data
// section with its start, end and size symbols.
#include "formats_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace formats_fixture;

namespace {

// Checks the raw binary format in both directions, using real files in a scratch directory. The
// write tests pass section tables to write_output and compare the whole file, where a section's
// place is its load address minus the lowest loaded one. The read tests open a blob under the
// format's name and inspect the single section and three symbols made for it. The last test calls
// the recogniser directly on a file whose format was only assumed.
struct image_case {
  const char *what;
  std::vector<out_section> sections;
  std::string expected;
};

constexpr flagword loadable = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS;

TEST(binary_write, image_by_load_address) {
  // .b lies 0x2000 - 0x1000 = 0x1000 bytes after .a, so the 16 bytes of .a are followed by 0xff0
  // zeros of filling.
  std::string two = std::string(16, 'a') + std::string(0x1000 - 16, '\0') + "bbbb";
  const std::vector<image_case> cases = {
      {"gap between sections", {{".a", 0x1000, std::string(16, 'a')}, {".b", 0x2000, "bbbb"}}, two},
      {"set out of order", {{".b", 0x2000, "bbbb"}, {".a", 0x1000, std::string(16, 'a')}}, two},
      {"load address, not run address",
       {{".data", 0x104, "dd", loadable, 0x9000}, {".text", 0x100, "tt", loadable, 0x100}},
       std::string("tt\0\0dd", 6)},
      {"never-load and debugging sections add nothing and do not move the base",
       {{".nl", 0x10, "zz", loadable | SEC_NEVER_LOAD},
        {".debug", 0, "dbg", SEC_HAS_CONTENTS},
        {".t", 0x20, "t"}},
       "t"},
  };
  temp_dir dir;
  for (const image_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.path("out.bin");
    // The cases share one path, so the previous output is removed first. On the first pass there
    // is nothing to remove, and the result is ignored.
    unlink(path.c_str());
    ASSERT_TRUE(write_output("binary", path, c.sections));
    EXPECT_EQ(read_file(path), c.expected);
  }
}

TEST(binary_write, section_below_base_is_warned_about) {
  temp_dir dir;
  message_log log;
  std::string path = dir.path("out.bin");
  // Allocated but not loaded: it does not count for the base, yet lies below it.
  write_output("binary", path,
               {{".t", 0x100, "t"}, {".low", 0x10, "l", SEC_ALLOC | SEC_HAS_CONTENTS}});
  // The base is 0x100, from .t alone, which puts .low at 0x10 - 0x100 = -0xf0.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "warning: writing section `.low' at huge (ie negative) file offset");
  EXPECT_EQ(read_file(path), "t");
}

struct blob_case {
  const char *what;
  std::string contents;
};

TEST(binary_read, blob_and_symbols) {
  temp_dir dir;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // The symbol names come from the path as opened, so the blob must be opened by a short relative
  // path.
  ASSERT_EQ(chdir(dir.path("").c_str()), 0);
  mkdir("data", 0777);
  for (const blob_case &c : std::vector<blob_case>{{"ten bytes", "0123456789"}, {"empty", ""}}) {
    SCOPED_TRACE(c.what);
    std::ofstream("data/blob.bin", std::ios::binary) << c.contents;
    file_handle f = open_input("data/blob.bin", "binary");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->section_count, 1u);
    asection *sec = f->sections;
    EXPECT_STREQ(sec->name, ".data");
    EXPECT_EQ(sec->flags, flagword(0x123));
    EXPECT_EQ(sec->size, c.contents.size());
    EXPECT_EQ(section_bytes(f.get(), sec), c.contents);
    // Three symbol pointers and the closing null, at 8 bytes each.
    EXPECT_EQ(f->target->symtab_upper_bound(f.get()), 32);
    asymbol *syms[4];
    ASSERT_EQ(f->target->canonicalize_symtab(f.get(), syms), 3);
    EXPECT_STREQ(syms[0]->name, "_binary_data_blob_bin_start");
    EXPECT_EQ(syms[0]->value, 0u);
    EXPECT_EQ(syms[0]->section, sec);
    EXPECT_STREQ(syms[1]->name, "_binary_data_blob_bin_end");
    EXPECT_EQ(syms[1]->value, c.contents.size());
    EXPECT_EQ(syms[1]->section, sec);
    EXPECT_STREQ(syms[2]->name, "_binary_data_blob_bin_size");
    EXPECT_EQ(syms[2]->value, c.contents.size());
    // The size is a length, not a place in the section, so it is absolute and moving .data leaves
    // it unchanged.
    EXPECT_EQ(syms[2]->section, zorv_abs_section_ptr);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(syms[i]->flags, flagword(SYM_GLOBAL));
    EXPECT_EQ(syms[3], nullptr);
  }
  // Leaves the scratch directory before temp_dir's destructor removes it.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(binary_read, only_when_named) {
  temp_dir dir;
  std::string path = dir.write("blob", "anything");
  zorv *zfile = zorv_openr(path.c_str(), nullptr);
  ASSERT_TRUE(zfile);
  zfile->target = &binary_vec;
  // Marks the target as a default, not one the caller asked for. Raw binary could match any bytes,
  // so the recogniser must refuse here.
  zfile->target_defaulted = 1;
  zorv_clear_error();
  EXPECT_EQ(binary_vec.check_format[zorv_object](zfile), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
  zorv_close(zfile);
}

} // namespace
