/*
 * Checks string joining, format length estimates, error texts, file name and path functions, the
 * processor clock and two low-level searching and comparing helpers. Results that own memory pass
 * through take, which copies and frees them in one step. Path tests work in a scratch_dir or an
 * install_tree and build their expected values on the canonical directory, since the temporary
 * directory may itself be reached through a link. Tests that change the working directory, or
 * depend on a value cached for the whole process, run in a child through EXPECT_EXIT.
 */
#include "utility/strutil.h"

#include "tests/unit/utility/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable (or unsets it for null) for one scope.
struct env_override {
  std::string name;
  std::string old;
  // Tells an unset variable from one set to an empty string, which old alone could not do.
  bool had;
  env_override(const char *n, const char *value) : name(n) {
    const char *o = getenv(n);
    had = o != nullptr;
    // Copied, because the text getenv points to may be changed or lost by the setenv below.
    if (had) old = o;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~env_override() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// Accepts null too, which appears as "(null)", so an unexpected null fails a comparison instead of
// crashing.
std::string take(char *s) {
  std::string r = s ? s : "(null)";
  free(s);
  return r;
}

void touch(const std::string &name, mode_t mode) {
  FILE *f = fopen(name.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // fopen creates files under the umask and without execute permission, so the wanted mode is set
  // explicitly.
  chmod(name.c_str(), mode);
}

// format_length_estimate takes a va_list; this wrapper lets the tests pass ordinary arguments.
size_t estimate(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  size_t n = format_length_estimate(format, ap);
  va_end(ap);
  return n;
}

TEST(Concat, PiecesUpToTheNullArgument) {
  EXPECT_EQ(take(concat_strings("a", "", "bc", nullptr)), "abc");
  // A null first argument is already the end of the list, which gives an empty string and not
  // null.
  EXPECT_EQ(take(concat_strings(nullptr, nullptr)), "");
  // The length leaves out the terminator: 2 + 0 + 3 = 5.
  EXPECT_EQ(concat_length("ab", "", "cde", nullptr), 5u);
  EXPECT_EQ(concat_length(nullptr, nullptr), 0u);

  char buffer[16];
  // Filled with another letter, so a missing terminator after "xyz" would show.
  memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(concat_into(buffer, "x", "yz", nullptr), buffer);
  EXPECT_STREQ(buffer, "xyz");

  // The old string may be a piece of the new one.
  char *s = concat_strings("dir", nullptr);
  // s is both the string to be freed and the first piece. The new string must be complete before
  // the old one is released.
  s = concat_strings_freeing(s, s, "/", "file", nullptr);
  EXPECT_EQ(take(s), "dir/file");

  // No buffer has been set yet, so there is nowhere to write and the result is null.
  EXPECT_EQ(concat_into_static_buffer("q", nullptr), nullptr);
  char static_buffer[8];
  concat_static_buffer = static_buffer;
  EXPECT_EQ(concat_into_static_buffer("p", "q", nullptr), static_buffer);
  EXPECT_STREQ(static_buffer, "pq");
  // The global would otherwise keep pointing at a local array after the test ends.
  concat_static_buffer = nullptr;
}

TEST(FormatLengthEstimate, CountsEachConversion) {
  // The estimate is the format's length plus 1, plus 30 for a conversion, plus the length of a
  // string argument: 5 + 1 + 30 + 30 + 1 = 67. It is an upper bound, not the exact length.
  EXPECT_EQ(estimate("%s-%d", "x", 42), 67u);
  EXPECT_EQ(estimate("plain"), 6u);
  EXPECT_EQ(estimate("%%"), 3u + 30);
  EXPECT_EQ(estimate("%f", 1.0), 3u + 338);
  EXPECT_EQ(estimate("%Lf", 1.0L), 4u + 4962);
  // Widths and precisions count, given or taken from arguments (by magnitude).
  EXPECT_EQ(estimate("%-+ #012.7d", 1), 12u + 12 + 7 + 30);
  // The width and precision are arguments of their own and must be fetched before the value. A
  // negative width means left alignment, so -10 counts as 10.
  EXPECT_EQ(estimate("%*.*d", -10, 5, 1), 6u + 10 + 5 + 30);
  // A precision limits how far a string is read, so the precision 3 is added and the string is not
  // measured.
  EXPECT_EQ(estimate("%.3s", "not necessarily terminated"), 5u + 3 + 30);
  // A null string must not be read. It counts as six characters, the length of "(null)".
  EXPECT_EQ(estimate("%s", static_cast<const char *>(nullptr)), 3u + 30 + 6);
}

TEST(FormatLengthEstimate, LongModifierOnFloatingStillMeansDouble) {
  // %lf takes a double: the string after it must still be found and
  // measured, and the estimate grows by 338, not 4962.
  EXPECT_EQ(estimate("%lf|%s", 2.5, "hello"), 7u + 338 + 30 + 5);
  EXPECT_EQ(estimate("%Le|%s", 2.5L, "hello"), 7u + 4962 + 30 + 5);
  // The same care for integer sizes: the string comes last, so its 3 characters are found only if
  // the three arguments before it were fetched correctly.
  EXPECT_EQ(estimate("%lld %hhd %zu %s", 1LL, 2, size_t{3}, "abc"), 17u + 4 * 30 + 3);
}

TEST(CheckedFormat, MatchesSnprintfEvenForLongConversions) {
  // got is already formatted. The lambda formats the same arguments with snprintf as the
  // reference.
  auto check = [](const std::string &got, const char *format, auto... args) {
    // With a null buffer and size 0, snprintf just returns the length, without the terminator. The
    // string therefore gets one byte more for the second call and is cut back afterwards.
    int n = snprintf(nullptr, 0, format, args...);
    std::string want(static_cast<size_t>(n) + 1, '\0');
    snprintf(want.data(), want.size(), format, args...);
    want.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, want) << format;
  };
  check(take(checked_format("%s-%d", "x", 42)), "%s-%d", "x", 42);
  // The largest double has 309 digits before the point. With sign, point and six decimals that is
  // 317 characters, within the 338 counted for the conversion.
  check(take(checked_format("%f", -DBL_MAX)), "%f", -DBL_MAX);
  check(take(checked_format("%lf", DBL_MAX)), "%lf", DBL_MAX);
  check(take(checked_format("%Lf", -LDBL_MAX)), "%Lf", -LDBL_MAX);
  // The explicit precision makes the number 402 characters long, and "|tail" must still follow it
  // whole.
  check(take(checked_format("%.400f|%s", 1.0 / 3, "tail")), "%.400f|%s", 1.0 / 3, "tail");
  check(take(checked_format("%#o %lx %p", 8u, ~0ul, static_cast<void *>(nullptr))), "%#o %lx %p",
        8u, ~0ul, static_cast<void *>(nullptr));
  // %a is measured like the other floating conversions; a long text from a
  // conversion the estimate cannot know still comes out whole.
  check(take(checked_format("%La|%s", LDBL_MAX, "x")), "%La|%s", LDBL_MAX, "x");
  // %m prints the text for the current errno and takes no argument, so checked_format must not
  // disturb errno before it has formatted.
  errno = EHOSTUNREACH;
  std::string m = take(checked_format("%m%m%m"));
  EXPECT_EQ(m,
            std::string(strerror(EHOSTUNREACH)) + strerror(EHOSTUNREACH) + strerror(EHOSTUNREACH));
}

TEST(SafeStrerror, SystemTextOrUndocumented) {
  EXPECT_STREQ(safe_strerror(ENOENT), "No such file or directory");
  EXPECT_STREQ(safe_strerror(123456), "undocumented error #123456");
  // The smallest int, written as a difference because 2147483648 does not fit in an int. The minus
  // sign must appear in the text.
  EXPECT_STREQ(safe_strerror(-2147483647 - 1), "undocumented error #-2147483648");
}

TEST(FileName, ComparisonsAndHash) {
  EXPECT_EQ(filename_compare("a", "a"), 0);
  EXPECT_LT(filename_compare("A", "a"), 0); // case matters
  EXPECT_EQ(filename_ncompare("abc", "abd", 2), 0);
  EXPECT_NE(filename_ncompare("abc", "abd", 3), 0);
  EXPECT_EQ(filename_equal("x/y", "x/y"), 1);
  EXPECT_EQ(filename_equal("x/y", "x/Y"), 0);

  // r = r * 67 + c - 113 over the lower-cased bytes, backslash read as '/'.
  EXPECT_EQ(filename_hash(""), 0u);
  // From 0, 'a' (97) gives 97 - 113 = -16, then 'b' (98) gives -16 * 67 + 98 - 113 = -1087. In 32
  // unsigned bits that is 4294966209.
  EXPECT_EQ(filename_hash("ab"), 4294966209u);
  // The hash ignores case although the comparison does not. That is allowed: equal names still
  // hash alike, and names differing in case merely collide.
  EXPECT_EQ(filename_hash("Ab"), filename_hash("aB"));
  EXPECT_EQ(filename_hash("a\\b"), filename_hash("a/b"));
  EXPECT_NE(filename_hash("ab"), filename_hash("ba"));
}

// The POSIX form splits at '/' alone. The DOS form also splits at a backslash and after a drive
// letter, and "1:x" stays whole because a digit is no drive letter. A path ending in a separator
// has an empty base name.
TEST(PathBasename, TextAfterTheLastSeparator) {
  struct {
    const char *path, *posix, *dos;
  } cases[] = {
      {"/a/b/", "", ""},     {"c", "c", "c"},       {"/usr/lib/x.o", "x.o", "x.o"},
      {"a\\b", "a\\b", "b"}, {"c:x", "c:x", "x"},   {"C:\\dir\\f", "C:\\dir\\f", "f"},
      {"", "", ""},          {"1:x", "1:x", "1:x"},
  };
  for (auto &c : cases) {
    // The plain function must behave like the POSIX one on the system these tests run on.
    EXPECT_STREQ(path_basename(c.path), c.posix) << c.path;
    EXPECT_STREQ(path_basename_posix(c.path), c.posix) << c.path;
    EXPECT_STREQ(path_basename_dos(c.path), c.dos) << c.path;
  }
}

// A run of slashes stays with the piece before it, and a leading run is a piece of its own, so
// joining the pieces gives back the path exactly.
TEST(PathSplitComponents, PiecesKeepTheirSlashRuns) {
  struct {
    const char *path;
    std::vector<std::string> want;
  } cases[] = {
      {"/usr//lib/x", {"/", "usr//", "lib/", "x"}},
      {"usr/lib", {"usr/", "lib"}},
      {"/", {"/"}},
      {"a", {"a"}},
      {"//a//", {"//", "a//"}},
  };
  for (auto &c : cases) {
    int count = -1;
    char **v = path_split_components(c.path, &count);
    ASSERT_NE(v, nullptr) << c.path;
    std::vector<std::string> got;
    // The array ends with a null pointer. The pieces and the array are separate allocations, so
    // each piece is freed before the array.
    for (char **p = v; *p; ++p) {
      got.emplace_back(*p);
      free(*p);
    }
    free(v);
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(count, static_cast<int>(c.want.size())) << c.path;
  }
  int count = 99;
  // An empty path has no pieces: the result is null and the caller's count is left as it was.
  EXPECT_EQ(path_split_components("", &count), nullptr);
  EXPECT_EQ(count, 99);
  char **v = path_split_components("a/b", nullptr); // the count is optional
  ASSERT_NE(v, nullptr);
  for (char **p = v; *p; ++p)
    free(*p);
  free(v);
}

TEST(CanonicalPath, ResolvesLinksAndKeepsUnresolvableNames) {
  scratch_dir dir;
  std::string real = take(canonical_path(dir.path.c_str()));
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  // The link leads to target, ".." goes back to the scratch directory, the link is followed again
  // and "." changes nothing.
  EXPECT_EQ(take(canonical_path((dir / "link/../link/.").c_str())), real + "/target");
  // A name that cannot be resolved comes back unchanged as a new string, so the caller frees the
  // result in both cases.
  EXPECT_EQ(take(canonical_path("/no/such/qk/file")), "/no/such/qk/file");

  // The names differ in the link and in the trailing slash, yet lead to the same directory.
  EXPECT_EQ(filename_equal_canonical((dir / "link").c_str(), (dir / "target/").c_str()), 1);
  EXPECT_EQ(filename_equal_canonical((dir / "link").c_str(), dir.path.c_str()), 0);

  // Deeper than 1024 bytes: the result is not cut to a fixed-size buffer.
  std::string deep = dir.path;
  // Six levels of 201 characters add 1206 to the path, while no single name passes the usual limit
  // of 255.
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(200, static_cast<char>('a' + i));
    fs::create_directory(deep);
  }
  fs::create_directory_symlink(deep, dir / "deep");
  std::string resolved = take(canonical_path((dir / "deep").c_str()));
  EXPECT_GT(resolved.size(), 1200u);
  // The scratch directory's own prefix is replaced by its canonical form; the rest must match in
  // full.
  EXPECT_EQ(resolved, real + deep.substr(dir.path.size()));
}

// An installation tree: <dir>/opt/x/bin/prog (executable), a link to that
// bin directory, and decoys on PATH that are not executable regular files.
struct install_tree : scratch_dir {
  // The canonical form of path, used in expected values wherever the function under test resolves
  // links.
  std::string real;
  install_tree() {
    fs::create_directories(*this / "opt/x/bin");
    fs::create_directories(*this / "usr/local/bin");
    // Here prog is itself a directory, so a search that looked at the name or the execute bit
    // alone would wrongly accept it.
    fs::create_directories(*this / "decoy/dir/prog");
    touch(*this / "opt/x/bin/prog", 0755);
    touch(*this / "usr/local/bin/prog", 0755);
    touch(*this / "decoy/prog", 0644);
    fs::create_directory_symlink(*this / "opt/x/bin", *this / "ln");
    char *r = canonical_path(path.c_str());
    real = r;
    free(r);
  }
};

TEST(MakeRelocatedPrefix, FollowsTheProgram) {
  install_tree t;
  const char *bin = "/usr/local/bin", *plugins = "/usr/local/lib/plugins";
  // The two prefixes share /usr/local. One ".." undoes the remaining "bin", then "lib/plugins"
  // follows, all attached to the directory where the program really is. The ".." stays in the
  // result and is not simplified.
  EXPECT_EQ(take(make_relocated_prefix((t / "opt/x/bin/prog").c_str(), bin, plugins)),
            t.real + "/opt/x/bin/../lib/plugins");
  // A bin prefix without a trailing '/' never equals the program's directory.
  std::string installed_bin = t.real + "/usr/local/bin";
  std::string installed_lib = t.real + "/usr/local/lib/plugins";
  std::string program = installed_bin + "/prog";
  EXPECT_EQ(
      take(make_relocated_prefix(program.c_str(), installed_bin.c_str(), installed_lib.c_str())),
      t.real + "/usr/local/bin/../lib/plugins");
  // With it, the program runs from where it was installed.
  EXPECT_EQ(
      make_relocated_prefix(program.c_str(), (installed_bin + "/").c_str(), installed_lib.c_str()),
      nullptr);
  // Nothing shared by the bin prefix and the prefix, or a missing argument.
  EXPECT_EQ(make_relocated_prefix(program.c_str(), "/usr/bin", "lib/plugins"), nullptr);
  EXPECT_EQ(make_relocated_prefix(nullptr, bin, plugins), nullptr);
  EXPECT_EQ(make_relocated_prefix(program.c_str(), nullptr, plugins), nullptr);
  EXPECT_EQ(make_relocated_prefix(program.c_str(), bin, nullptr), nullptr);
  EXPECT_EQ(make_relocated_prefix(program.c_str(), "", plugins), nullptr);

  // Links in the program's path are resolved, unless asked not to.
  std::string linked = t / "ln/prog";
  // ln leads to opt/x/bin, so the resolved result starts there. The variant below keeps ln as
  // written and so is compared with t.path, not t.real.
  EXPECT_EQ(take(make_relocated_prefix(linked.c_str(), bin, plugins)),
            t.real + "/opt/x/bin/../lib/plugins");
  EXPECT_EQ(take(make_relocated_prefix_ignore_links(linked.c_str(), bin, plugins)),
            t.path + "/ln/../lib/plugins");
}

TEST(MakeRelocatedPrefix, SearchesPathForABareName) {
  install_tree t;
  // Skipped on PATH: a directory named prog, a file that cannot be run, and
  // an element that is not there at all.
  std::string search =
      t / "nowhere" + ":" + t / "decoy/dir" + ":" + t / "decoy" + ":" + t / "opt/x/bin/";
  // Restores PATH when the test ends, so later tests see the original value.
  env_override path("PATH", search.c_str());
  EXPECT_EQ(take(make_relocated_prefix("prog", "/usr/local/bin", "/usr/local/lib/plugins")),
            t.real + "/opt/x/bin/../lib/plugins");
}

// The empty element is the one between the two colons, and the child's working directory holds
// prog. Exit code 2 means the setup failed and 1 means a wrong result, so a failure shows which
// part went wrong.
TEST(MakeRelocatedPrefixDeathTest, EmptyPathElementIsTheCurrentDirectory) {
  install_tree t;
  // Runs in a child: it changes directory.
  EXPECT_EXIT(
      {
        if (chdir((t / "opt/x/bin").c_str()) != 0) exit(2);
        setenv("PATH", "/nonexistent-qk::/bin", 1);
        char *r = make_relocated_prefix("prog", "/usr/local/bin", "/usr/local/lib/plugins");
        exit(r && std::string(r) == t.real + "/opt/x/bin/../lib/plugins" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The directory is remembered for the life of the process, so each case needs a fresh child. The
// child always stands in "real", and PWD is believed only if it is absolute and names that same
// directory; exit code 3 reports that the second call gave a different pointer.
TEST(CurrentDirCachedDeathTest, PwdOrGetcwd) {
  scratch_dir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  std::string alias = dir / "alias";
  std::string real = take(canonical_path((dir / "real").c_str()));
  struct {
    const char *pwd; // null: unset
    std::string want;
  } cases[] = {
      {alias.c_str(), alias},    // names this directory: kept as spelt
      {nullptr, real},           // unset: getcwd
      {"/", real},               // another directory
      {"real", real},            // not absolute
      {"/no/such/qk/dir", real}, // cannot be examined
  };
  for (auto &c : cases) {
    EXPECT_EXIT(
        {
          if (chdir((dir / "real").c_str()) != 0) exit(2);
          if (c.pwd)
            setenv("PWD", c.pwd, 1);
          else
            unsetenv("PWD");
          const char *first = current_dir_cached();
          if (!first || c.want != first) exit(1);
          // Kept: later changes to PWD do not matter.
          setenv("PWD", "/", 1);
          exit(current_dir_cached() == first ? 0 : 3);
        },
        testing::ExitedWithCode(0), "")
        << (c.pwd ? c.pwd : "(unset)");
  }
}

TEST(CurrentDirCachedDeathTest, FailureIsRemembered) {
  scratch_dir dir;
  fs::create_directory(dir / "gone");
  // Removing the current directory makes getcwd fail with ENOENT, and with PWD unset there is no
  // other source. errno is cleared between the calls, so the second one must report the remembered
  // error again.
  EXPECT_EXIT(
      {
        if (chdir((dir / "gone").c_str()) != 0 || rmdir((dir / "gone").c_str()) != 0) exit(2);
        unsetenv("PWD");
        errno = 0;
        if (current_dir_cached() != nullptr || errno != ENOENT) exit(1);
        errno = 0;
        exit(current_dir_cached() == nullptr && errno == ENOENT ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(UnlinkIfPlainFile, OnlyFilesAndLinks) {
  scratch_dir dir;
  touch(dir / "file", 0644);
  touch(dir / "target", 0644);
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);

  // The result is 0 when the entry was removed and 1 when it was left alone or did not exist.
  EXPECT_EQ(unlink_if_plain_file((dir / "file").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir / "file"));
  // Removes the link itself; the file it points to must stay.
  EXPECT_EQ(unlink_if_plain_file((dir / "link").c_str()), 0);
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_EQ(unlink_if_plain_file((dir / "sub").c_str()), 1);
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  // A fifo can be unlinked like a file, so it survives only because its type is checked first.
  EXPECT_EQ(unlink_if_plain_file((dir / "fifo").c_str()), 1);
  EXPECT_TRUE(fs::exists(dir / "fifo"));
  EXPECT_EQ(unlink_if_plain_file((dir / "missing").c_str()), 1);
}

TEST(ProcessCpuTime, GrowsWithWork) {
  int64_t before = process_cpu_time();
  EXPECT_GE(before, 0);
  // volatile keeps the compiler from dropping the loop, whose result is not used.
  volatile double sink = 0;
  while (process_cpu_time() - before < 20000)
    for (int i = 0; i < 100000; ++i)
      sink = sink + std::sqrt(static_cast<double>(i));
  EXPECT_GE(process_cpu_time() - before, 20000);
}

struct search_context {
  int calls;
  int scale; // elements are stored divided by this
};

// The key comes first and the element second, and the element alone is scaled, so swapped
// arguments would give wrong answers. The two comparisons give -1, 0 or 1 without the overflow a
// subtraction could cause.
int compare_scaled(const void *key, const void *element, void *argument) {
  auto *context = static_cast<search_context *>(argument);
  ++context->calls;
  int k = *static_cast<const int *>(key);
  int e = *static_cast<const int *>(element) * context->scale;
  return (k > e) - (k < e);
}

TEST(BsearchWithArg, FindsEveryElementAndNothingElse) {
  search_context context = {0, 10};
  int empty_key = 5;
  // With no elements the base may be null, and the comparison must not be called at all.
  EXPECT_EQ(bsearch_with_arg(&empty_key, nullptr, 0, sizeof(int), compare_scaled, &context),
            nullptr);
  EXPECT_EQ(context.calls, 0);

  // Sizes 1 to 9 cover odd and even halving steps.
  for (int n = 1; n <= 9; ++n) {
    std::vector<int> a;
    for (int i = 0; i < n; ++i)
      a.push_back(i * 2 + 1); // 1, 3, 5, ... scaled to 10, 30, 50, ...
    // Steps of 5 test values below the first element, on and between elements, and above the last,
    // which is 20 * n - 10.
    for (int key = 0; key <= 20 * n; key += 5) {
      void *found =
          bsearch_with_arg(&key, a.data(), a.size(), sizeof(int), compare_scaled, &context);
      // Element i stands for 20 * i + 10. Key 30 leaves 10 and has quotient 1, so it must be found
      // at a[1], which holds 3.
      bool present = key % 20 == 10 && key / 20 < n;
      if (present)
        EXPECT_EQ(found, &a[static_cast<size_t>(key / 20)]) << n << " " << key;
      else
        EXPECT_EQ(found, nullptr) << n << " " << key;
    }
  }
}

// Backward comparison: against the byte-by-byte definition, for strings
// that differ at every distance from the end (inside and across eight-byte
// steps), with bytes above 0x7f, and equal ones.
TEST(CompareBackwards, MatchesByteByByte) {
  // Walks from the last byte towards the front and decides at the first difference, comparing as
  // unsigned so that 0xff is the largest value.
  auto reference = [](const std::string &a, const std::string &b, size_t n) {
    for (size_t k = 1; k <= n; ++k) {
      unsigned char ca = a[a.size() - k], cb = b[b.size() - k];
      if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
  };
  std::string base = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The lengths lie around multiples of eight, where whole steps and the remaining bytes meet.
  for (size_t len : {0, 1, 7, 8, 9, 16, 17, 36}) {
    std::string a = base.substr(0, len);
    for (size_t at = 0; at < len; ++at) {
      // One value is below and the other above every character of base, so both signs occur at
      // each position.
      for (unsigned char c : {(unsigned char)0x01, (unsigned char)0xff}) {
        std::string b = a;
        b[at] = char(c);
        for (const auto &[x, y] : {std::pair{a, b}, std::pair{b, a}}) {
          // The function takes pointers just past the last byte and reads downwards from there.
          const auto *xe = reinterpret_cast<const unsigned char *>(x.data()) + x.size();
          const auto *ye = reinterpret_cast<const unsigned char *>(y.data()) + y.size();
          EXPECT_EQ(compare_backwards(xe, ye, len), reference(x, y, len)) << len << " " << at;
        }
      }
    }
    const auto *ae = reinterpret_cast<const unsigned char *>(a.data()) + a.size();
    // Also covers length 0, for which the loops above do nothing.
    EXPECT_EQ(compare_backwards(ae, ae, len), 0);
  }
  // Only the last n bytes count.
  std::string longer = "XXXXXXXXXXtail-of-a-string", shorter = "tail-of-a-string";
  EXPECT_EQ(
      compare_backwards(reinterpret_cast<const unsigned char *>(longer.data()) + longer.size(),
                        reinterpret_cast<const unsigned char *>(shorter.data()) + shorter.size(),
                        shorter.size()),
      0);
}

} // namespace
