// A private directory for tests that work with real files, and the small
// file helpers they share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// A new directory under /tmp, removed with everything in it at the end.
struct scratch_dir {
  std::string path;
  scratch_dir() {
    char name[] = "/tmp/qk-test-XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;

  std::string operator/(const std::string &name) const { return path + "/" + name; }

  // Writes `text` to the entry `name`; returns its full name.
  std::string write(const std::string &name, const std::string &text) const {
    std::string full = *this / name;
    std::ofstream(full, std::ios::binary) << text;
    return full;
  }
};

inline std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
