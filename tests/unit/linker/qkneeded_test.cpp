// The pieces of the DT_NEEDED search that do not need a link: the sysroot
// prefix of path lists, the $ORIGIN and $LIB tokens, and the ld.so.conf
// reader (includes relative to the including file, cycles that end).
#include "linker/qkneeded.h"

#include "linker/qk.h"
#include "linker/qkmain.h"
#include "utility/strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string take(char *text) {
  std::string s = text;
  free(text);
  return s;
}

struct needed_test : testing::Test {
  std::filesystem::path dir;
  const char *saved_sysroot = qk_sysroot;
  char saved_separator = config.rpath_separator;
  bool saved_verbose = command_line.verbose;

  void SetUp() override {
    char pattern[] = "/tmp/qkneeded-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    config.rpath_separator = ':';
    command_line.verbose = false;
  }
  void TearDown() override {
    qk_sysroot = saved_sysroot;
    config.rpath_separator = saved_separator;
    command_line.verbose = saved_verbose;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string write(const std::string &name, const std::string &text) {
    std::filesystem::path p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
};

TEST_F(needed_test, SysrootGoesInFrontOfAbsoluteElementsOnly) {
  struct row {
    const char *sysroot;
    const char *path;
    const char *expected;
  } rows[] = {
      {"/sr", "/a:/b", "/sr/a:/sr/b"}, {"/sr", "rel:/abs", "rel:/sr/abs"},
      {"/sr", "a::/b", "a::/sr/b"},    {"/sr", "", ""},
      {nullptr, "/a:b", "/a:b"},       {"", "/a", "/a"},
  };
  for (const row &r : rows) {
    qk_sysroot = r.sysroot;
    EXPECT_EQ(take(qkelf_add_sysroot(r.path)), r.expected) << r.path;
  }
}

TEST_F(needed_test, OriginAndLibTokensExpand) {
  std::string cwd = current_dir_cached();
  struct row {
    const char *candidate;
    const char *origin;
    int elfsize;
    std::string expected;
  } rows[] = {
      {"$ORIGIN/../lib/libx.so", "/x/y/libz.so", 64, "/x/y/../lib/libx.so"},
      {"${ORIGIN}/libx.so", "/x/y/libz.so", 64, "/x/y/libx.so"},
      {"/p/$LIB/libx.so", "/x/libz.so", 64, "/p/lib64/libx.so"},
      {"/p/${LIB}/libx.so", "/x/libz.so", 32, "/p/lib/libx.so"},
      {"$ORIGIN/$LIB/libx.so", "/o/libz.so", 32, "/o/lib/libx.so"},
      // A relative origin is taken from the current directory.
      {"$ORIGIN/libx.so", "sub/libz.so", 64, cwd + "/sub/libx.so"},
      // Unknown tokens, tokens with more text before the "/", and $ORIGIN
      // without a file to take it from stay as they are.
      {"/p/$PLATFORM/libx.so", "/x/libz.so", 64, "/p/$PLATFORM/libx.so"},
      {"/p/$ORIGINAL/libx.so", "/x/libz.so", 64, "/p/$ORIGINAL/libx.so"},
      {"$ORIGIN/libx.so", nullptr, 64, "$ORIGIN/libx.so"},
      {"/p/$", "/x/libz.so", 64, "/p/$"},
  };
  for (const row &r : rows)
    EXPECT_EQ(take(qkelf_expand_search_tokens(r.candidate, r.origin, r.elfsize)), r.expected)
        << r.candidate;
}

TEST_F(needed_test, LdSoConfListsDirectoriesAndFollowsIncludes) {
  std::string long_dir = "/" + std::string(300, 'd');
  std::string main = write("etc/ld.so.conf", "# system libraries\n"
                                             "/usr/lib64/   # trailing comment\n"
                                             "  include conf.d/*.conf\n"
                                             "/opt/lib=libc6\n" +
                                                 long_dir + "\n/\n\t\n/last");
  // Included files are read in glob order; one includes the main file
  // again, which must not loop.
  write("etc/conf.d/a.conf", "/a/dir//\ninclude ../ld.so.conf\n");
  write("etc/conf.d/b.conf", "\tinclude /nonexistent/*.conf\n/b\n");
  qkelf_ld_so_conf info{nullptr, 0, 0};
  ASSERT_TRUE(qkelf_parse_ld_so_conf(&info, main.c_str()));
  ASSERT_NE(info.path, nullptr);
  EXPECT_EQ(std::string(info.path), "/usr/lib64:/a/dir:/b:/opt/lib:" + long_dir + ":/:/last");
  EXPECT_EQ(info.len, strlen(info.path));
  free(info.path);

  qkelf_ld_so_conf none{nullptr, 0, 0};
  EXPECT_FALSE(qkelf_parse_ld_so_conf(&none, (dir / "missing.conf").c_str()));
  EXPECT_EQ(none.path, nullptr);
}

TEST_F(needed_test, SelfIncludingConfigEnds) {
  std::string conf = write("loop.conf", "/one\ninclude loop.conf\ninclude *.conf\n/two\n");
  qkelf_ld_so_conf info{nullptr, 0, 0};
  ASSERT_TRUE(qkelf_parse_ld_so_conf(&info, conf.c_str()));
  EXPECT_EQ(std::string(info.path), "/one:/two");
  free(info.path);
}

} // namespace
