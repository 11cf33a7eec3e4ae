/*
 * Checks how the temporary directory is chosen and how files are created in it. Environment cases
 * run in child processes that report through their exit status, so no case inherits another's
 * choice. The creation test runs in the parent and inspects names, type, size and mode on disk,
 * then unlinks and frees each result.
 */
#include "utility/tempfile.h"

#include "tests/unit/utility/scratch_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The directory is chosen once per process, so each choice is made in a child.
void expect_temp_dir(const char *tmpdir, const char *tmp, const char *temp,
                     const std::string &want) {
  EXPECT_EXIT(
      {
        auto set = [](const char *name, const char *value) {
          // A null value unsets the variable, which is a different case from setting it to an
          // empty string.
          if (value)
            setenv(name, value, 1);
          else
            unsetenv(name);
        };
        set("TMPDIR", tmpdir);
        set("TMP", tmp);
        set("TEMP", temp);
        const char *dir = temp_dir_path();
        if (want != dir) {
          // Status 1 means the wrong directory; status 2 below means a second call returned a
          // different pointer.
          fprintf(stderr, "got %s\n", dir);
          exit(1);
        }
        exit(temp_dir_path() == dir ? 0 : 2);
      },
      testing::ExitedWithCode(0), "")
      << (tmpdir ? tmpdir : "-") << " " << (tmp ? tmp : "-") << " " << (temp ? temp : "-");
}

// GoogleTest runs suites named *DeathTest first, so the parent has not yet chosen a directory that
// its forked children would inherit.
TEST(TempDirPathDeathTest, EnvironmentThenSystemPlaces) {
  scratch_dir a, b, c;
  std::string file = a.write("plain", "");
  std::string missing = a.path + "/missing";

  expect_temp_dir(a.path.c_str(), b.path.c_str(), c.path.c_str(), a.path + "/");
  expect_temp_dir(nullptr, b.path.c_str(), c.path.c_str(), b.path + "/");
  expect_temp_dir(file.c_str(), b.path.c_str(), c.path.c_str(), b.path + "/");
  expect_temp_dir(missing.c_str(), "", c.path.c_str(), c.path + "/");
  // The slash is appended even when the value already ends in one.
  expect_temp_dir((a.path + "/").c_str(), nullptr, nullptr, a.path + "//");
  // "/tmp/" is the first system place, and gets its own slash too.
  expect_temp_dir(nullptr, file.c_str(), missing.c_str(), "/tmp//");
}

TEST(TempFileCreate, NewEmptyPrivateFiles) {
  std::string dir = temp_dir_path();
  ASSERT_EQ(dir.back(), '/');

  char *first = temp_file_create(".o");
  char *second = temp_file_create(".o");
  char *bare = temp_file_create_prefixed("pre", nullptr);
  for (char *name : {first, second}) {
    std::string s = name;
    // The directory, "cc", six generated characters, then ".o".
    ASSERT_EQ(s.size(), dir.size() + 2 + 6 + 2) << s;
    EXPECT_EQ(s.substr(0, dir.size() + 2), dir + "cc");
    EXPECT_EQ(s.substr(s.size() - 2), ".o");
  }
  EXPECT_STRNE(first, second);
  EXPECT_EQ(std::string(bare).substr(0, dir.size() + 3), dir + "pre");
  EXPECT_EQ(strlen(bare), dir.size() + 3 + 6);

  for (char *name : {first, second, bare}) {
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(name);
    free(name);
  }
}

TEST(TempFileCreateDeathTest, FailureAborts) {
  scratch_dir d;
  std::string dir = d.path + "/gone";
  fs::create_directory(dir);
  // The child fixes its choice while the directory exists, then removes it, so creation is what
  // fails.
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.c_str(), 1);
        temp_dir_path();
        fs::remove(dir);
        temp_file_create(".o");
      },
      testing::KilledBySignal(SIGABRT),
      "^Cannot create temporary file in " + dir + "/: No such file or directory\n$");
}

} // namespace
