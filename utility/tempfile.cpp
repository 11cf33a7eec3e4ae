// Temporary directory and file creation; see tempfile.h.
#include "utility/tempfile.h"

#include "utility/strutil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Picks a writable directory once, then creates uniquely named empty files in it. Both creation
// functions go through temp_dir_path, whose cached string stays owned here, while each returned
// file name belongs to the caller.
bool usable_dir(const char *dir) {
  struct stat st;
  return dir && access(dir, R_OK | W_OK | X_OK) == 0 && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

const char *temp_dir_path() {
  static char *dir;
  if (dir) return dir;
  // An unset variable yields null, which usable_dir rejects, so the search moves on to the next
  // candidate.
  const char *candidates[] = {getenv("TMPDIR"), getenv("TMP"), getenv("TEMP"),
                              "/tmp/",          "/var/tmp",    "/tmp"};
  const char *chosen = ".";
  for (const char *candidate : candidates) {
    if (usable_dir(candidate)) {
      chosen = candidate;
      break;
    }
  }
  // Always append the separator, even after one already there.
  dir = concat_strings(chosen, "/", nullptr);
  return dir;
}

char *temp_file_create_prefixed(const char *prefix, const char *suffix) {
  const char *dir = temp_dir_path();
  if (!prefix) prefix = "cc";
  if (!suffix) suffix = "";
  char *name = concat_strings(dir, prefix, "XXXXXX", suffix, nullptr);
  size_t suffix_length = strlen(suffix);
  int fd = -1;
  // mkstemps takes an int and uses it to find the X's before the suffix: ".o" passes 2, turning
  // "/tmp//ccXXXXXX.o" into a unique name in place.
  if (suffix_length <= INT_MAX)
    fd = mkstemps(name, static_cast<int>(suffix_length));
  else
    errno = ENAMETOOLONG;
  if (fd == -1) {
    fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, safe_strerror(errno));
    abort();
  }
  // Only the name is handed out, so the descriptor must not stay open.
  if (close(fd) != 0) abort();
  return name;
}

char *temp_file_create(const char *suffix) {
  return temp_file_create_prefixed(nullptr, suffix);
}
