// Shared pieces of the descriptor, I/O and file cache tests: a scratch
// directory, a target installed as the only entry of the target list, and
// a capture of the library's messages as the user would read them.
#pragma once

#include "objfile/core/zorv.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace io_fixture {

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end.
class temp_dir {
public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-io-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary directory";
    dir_ = buffer.data();
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &root() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string write(const std::string &name, const std::string &bytes) const {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

private:
  std::string dir_;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes 0, 1, 2, ... 255, 0, 1, ... so that every offset is recognisable.
inline std::string pattern_bytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++)
    s[i] = char(i & 0xff);
  return s;
}

// A target whose operations succeed and count how often they were called.
struct counters {
  int write_contents = 0;
  int close_and_cleanup = 0;
  int set_format = 0;
  bool write_ok = true;
  bool cleanup_ok = true;
  bool set_format_ok = true;
};
inline counters calls;

inline zorv_target make_target(const char *name,
                               zorv_flavour flavour = zorv_target_unknown_flavour) {
  zorv_target t{};
  t.name = name;
  t.flavour = flavour;
  t.byteorder = t.header_byteorder = ZORV_ENDIAN_LITTLE;
  t.object_flags = FILE_HAS_RELOCS | FILE_EXEC | FILE_HAS_SYMS | FILE_DYNAMIC | FILE_D_PAGED;
  for (unsigned f = zorv_unknown; f < zorv_type_end; f++) {
    t.set_format[f] = [](zorv *) {
      calls.set_format++;
      return calls.set_format_ok;
    };
    t.write_contents[f] = [](zorv *) {
      calls.write_contents++;
      return calls.write_ok;
    };
  }
  t.close_and_cleanup = [](zorv *) {
    calls.close_and_cleanup++;
    return calls.cleanup_ok;
  };
  t.free_cached_info = _zorv_free_cached_info;
  t.new_section_hook = [](zorv *, asection *) { return true; };
  return t;
}

inline const zorv_target test_target = make_target("test-io");

// Installs the given targets as the whole target list, the first being the
// default, for the lifetime of the object.
class target_scope {
public:
  explicit target_scope(std::vector<const zorv_target *> targets) : list_(std::move(targets)) {
    list_.push_back(nullptr);
    _zorv_set_target_list_for_testing(list_.data(), list_[0]);
    calls = counters{};
    zorv_clear_error();
  }
  target_scope() : target_scope({&test_target}) {}
  ~target_scope() { _zorv_set_target_list_for_testing(nullptr, nullptr); }
  target_scope(const target_scope &) = delete;
  target_scope &operator=(const target_scope &) = delete;

private:
  std::vector<const zorv_target *> list_;
};

// The library's messages, formatted by its own formatter, one per entry.
class message_capture {
public:
  message_capture() : previous_(zorv_set_error_handler(record)) { texts().clear(); }
  ~message_capture() { zorv_set_error_handler(previous_); }
  message_capture(const message_capture &) = delete;
  message_capture &operator=(const message_capture &) = delete;

  static std::vector<std::string> &texts() {
    static std::vector<std::string> t;
    return t;
  }

private:
  static int append(void *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buffer[1024];
    int n = vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    if (n > 0)
      static_cast<std::string *>(stream)->append(buffer,
                                                 std::min<size_t>(size_t(n), sizeof buffer - 1));
    return n;
  }
  static void record(const char *fmt, va_list ap) {
    std::string text;
    _zorv_vprint(append, &text, fmt, ap);
    texts().push_back(text);
  }
  zorv_error_handler_type previous_;
};

} // namespace io_fixture
