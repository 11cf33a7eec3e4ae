// Fuzzes the option scanner. Input: one byte of settings (bits 0-1: getopt,
// getopt_long, getopt_long_only; bit 2: opterr; bit 3: POSIXLY_CORRECT), then
// lines: the first is the short-option string, each further one an argument.
// The scan runs to its end over a fixed long-option table; messages go to
// /dev/null. Checked: optind stays within the array, optarg points into an
// argument, every call makes progress, the array stays a permutation of the
// arguments, and a permuting scan leaves only non-options behind optind.
#include "utility/getopt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int flag_a, flag_b;

const util::option long_table[] = {
    {"verbose", util::no_argument, nullptr, 'v'},
    {"version", util::no_argument, nullptr, 'V'},
    {"output", util::required_argument, nullptr, 'o'},
    {"color", util::optional_argument, nullptr, 'c'},
    {"flag-a", util::no_argument, &flag_a, 1},
    {"flag-b", util::required_argument, &flag_b, 2},
    {"map", util::required_argument, nullptr, 0x100},
    {"m", util::no_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

FILE *null_stream() {
  static FILE *f = std::fopen("/dev/null", "w");
  return f;
}

bool is_nonoption(const char *arg) {
  return arg[0] != '-' || arg[1] == '\0';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  unsigned settings = data[0];
  std::vector<std::string> lines(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '\n')
      lines.emplace_back();
    else
      lines.back() += static_cast<char>(data[i]);
  }
  if (lines.size() > 200) return 0;
  std::string optstring = lines[0];
  // Embedded NULs end an argument early, as they would in a real argv.
  std::vector<std::string> storage = {"prog"};
  storage.insert(storage.end(), lines.begin() + 1, lines.end());
  std::vector<char *> argv;
  for (std::string &s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  std::vector<char *> original(argv.begin(), argv.end() - 1);

  if (settings & 8)
    setenv("POSIXLY_CORRECT", "1", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  util::opterr = (settings & 4) != 0;
  util::optind = 0;
  FILE *saved_stderr = stderr;
  if (FILE *devnull = null_stream()) stderr = devnull;

  size_t budget = size + static_cast<size_t>(argc) + 2;
  int kind = settings & 3;
  for (;;) {
    if (budget-- == 0) __builtin_trap(); // no progress
    int index = -1;
    int c;
    if (kind == 0)
      c = util::getopt(argc, argv.data(), optstring.c_str());
    else if (kind == 1)
      c = util::getopt_long(argc, argv.data(), optstring.c_str(), long_table, &index);
    else
      c = util::getopt_long_only(argc, argv.data(), optstring.c_str(), long_table, &index);
    if (util::optind < 0 || util::optind > argc) __builtin_trap();
    if (index < -1 || index >= static_cast<int>(std::size(long_table)) - 1) __builtin_trap();
    if (util::optarg) {
      bool inside = false;
      for (int i = 1; i < argc; ++i) {
        const char *s = argv[static_cast<size_t>(i)];
        inside |= util::optarg >= s && util::optarg <= s + std::strlen(s);
      }
      if (!inside) __builtin_trap();
    }
    if (c == -1) break;
    if (c < 0 || (c > 255 && c != 0x100)) __builtin_trap();
  }
  stderr = saved_stderr;

  std::vector<char *> now(argv.begin(), argv.end() - 1);
  if (now[0] != original[0]) __builtin_trap();
  std::sort(now.begin(), now.end());
  std::sort(original.begin(), original.end());
  if (now != original) __builtin_trap();

  bool permuting = optstring.empty() || (optstring[0] != '+' && optstring[0] != '-');
  permuting &= !(settings & 8);
  bool has_dashdash = false;
  for (int i = 1; i < argc; ++i)
    has_dashdash |= std::strcmp(argv[static_cast<size_t>(i)], "--") == 0;
  if (permuting && !has_dashdash)
    for (int i = util::optind; i < argc; ++i)
      if (!is_nonoption(argv[static_cast<size_t>(i)])) __builtin_trap();
  return 0;
}
