// Shared pieces of the ELF tests: files made at test time (by the compiler,
// by yaml2obj from a description, or by hand), descriptors opened on them,
// the library's messages as the user reads them, and a test back end that
// differs from the generic one in the fields a test needs.
#pragma once

#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"
#include "objfile/elf/elfcode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace elf_fixture {

inline const char *const yaml2obj = "/usr/lib/llvm-19/bin/yaml2obj";

// A directory of its own, removed with everything in it at the end.
class temp_dir {
public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-elf-XXXXXX").string();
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

struct command_result {
  int status;
  std::string output;
};

// Runs a shell command and collects what it prints on standard output.
inline command_result run(const std::string &command) {
  command_result r{-1, {}};
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
    r.output.append(buf, n);
  r.status = pclose(pipe);
  return r;
}

inline bool have_tool(const std::string &name) {
  return run("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// The bytes yaml2obj makes of a description.
inline std::string from_yaml(const temp_dir &dir, const std::string &yaml) {
  std::string in = dir.write("input.yaml", yaml);
  std::string out = dir.path("from-yaml.o");
  command_result r = run(std::string(yaml2obj) + " " + in + " -o " + out + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output << yaml;
  std::string bytes = read_file(out);
  std::filesystem::remove(out);
  return bytes;
}

// A file of the given bytes that the test may change.
struct patchable {
  std::string bytes;
  void put(size_t offset, uint64_t value, int width, bool big_endian) {
    for (int i = 0; i < width; ++i) {
      int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
      bytes.at(offset + size_t(i)) = char((value >> shift) & 0xff);
    }
  }
  uint64_t get(size_t offset, int width, bool big_endian) const {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
      v |= uint64_t(uint8_t(bytes.at(offset + size_t(i)))) << shift;
    }
    return v;
  }
};

// ---------------------------------------------------------------------------
// Descriptors

struct file_closer {
  void operator()(zorv *zfile) const { zorv_close(zfile); }
};
using file_handle = std::unique_ptr<zorv, file_closer>;

// Opens `path` for reading with the named target, nothing recognised yet.
inline file_handle open_for_reading(const std::string &path, const char *target = nullptr) {
  return file_handle(zorv_openr(path.c_str(), target));
}

// Runs one target's object check directly, as recognition would, and
// returns whether it recognised the file.
inline bool check_object(zorv *zfile, const zorv_target *target) {
  zfile->target = target;
  zfile->format = zorv_object;
  zorv_clear_error();
  if (zorv_seek(zfile, 0, SEEK_SET) != 0) return false;
  return target->check_format[zorv_object](zfile) != nullptr;
}

// Opens and recognises through the target list in force.
inline file_handle open_object(const std::string &path, const char *target = nullptr) {
  file_handle f = open_for_reading(path, target);
  if (f == nullptr) return f;
  if (!zorv_check_format(f.get(), zorv_object)) return nullptr;
  return f;
}

// The library's sections of a file by name (the first of each name).
inline std::map<std::string, asection *> sections_by_name(zorv *zfile) {
  std::map<std::string, asection *> m;
  for (asection *s = zfile->sections; s != nullptr; s = s->next)
    m.emplace(s->name, s);
  return m;
}

// ---------------------------------------------------------------------------
// Messages

class message_capture {
public:
  message_capture() : previous_(zorv_set_error_handler(handler)) { texts().clear(); }
  ~message_capture() { zorv_set_error_handler(previous_); }
  message_capture(const message_capture &) = delete;
  message_capture &operator=(const message_capture &) = delete;

  const std::vector<std::string> &messages() const { return texts(); }
  void clear() { texts().clear(); }

private:
  static std::vector<std::string> &texts() {
    static std::vector<std::string> t;
    return t;
  }
  static int append(void *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    static_cast<std::string *>(stream)->append(
        buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
    return n;
  }
  static void handler(const char *fmt, va_list ap) {
    std::string text;
    _zorv_vprint(append, &text, fmt, ap);
    texts().push_back(text);
  }
  zorv_error_handler_type previous_;
};

// ---------------------------------------------------------------------------
// Targets

// A copy of a generic ELF target with its own back-end record, which a test
// changes before use. The target list in force can be replaced by it alone.
struct test_target {
  elf_backend_data backend;
  zorv_target target;

  explicit test_target(const zorv_target &base)
      : backend(*static_cast<const elf_backend_data *>(base.backend_data)), target(base) {
    target.name = "test-elf";
    target.backend_data = &backend;
  }
};

class target_list_scope {
public:
  explicit target_list_scope(const zorv_target *only) : list_{only, nullptr} {
    _zorv_set_target_list_for_testing(list_, only);
  }
  ~target_list_scope() { _zorv_set_target_list_for_testing(nullptr, nullptr); }
  target_list_scope(const target_list_scope &) = delete;
  target_list_scope &operator=(const target_list_scope &) = delete;

private:
  const zorv_target *list_[2];
};

// The generic target of a class and byte order.
inline const zorv_target *generic_target(int bits, bool big_endian) {
  if (bits == 64) return big_endian ? &elf64_be_vec : &elf64_le_vec;
  return big_endian ? &elf32_be_vec : &elf32_le_vec;
}

// ---------------------------------------------------------------------------
// What llvm-readobj says about a file's section headers

struct section_header_view {
  unsigned index = 0;
  std::string name;
  uint64_t type = 0;
  uint64_t flags = 0;
  uint64_t address = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t link = 0;
  uint64_t info = 0;
  uint64_t align = 0;
  uint64_t entsize = 0;
};

// The number in parentheses at the end of a line, e.g. "Type: SHT_PROGBITS (0x1)".
inline uint64_t trailing_number(const std::string &line) {
  size_t open = line.rfind('(');
  return std::strtoull(line.c_str() + open + 1, nullptr, 0);
}

inline std::vector<section_header_view> read_section_headers(const std::string &path) {
  command_result r = run("llvm-readobj-19 --sections " + path);
  EXPECT_EQ(r.status, 0);
  std::vector<section_header_view> result;
  std::istringstream in(r.output);
  std::string line;
  section_header_view cur;
  auto value = [](const std::string &l) {
    size_t colon = l.find(':');
    return std::strtoull(l.c_str() + colon + 1, nullptr, 0);
  };
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string l = line.substr(start);
    if (l.rfind("Index:", 0) == 0) {
      cur = section_header_view{};
      cur.index = unsigned(value(l));
    } else if (l.rfind("Name:", 0) == 0) {
      std::string rest = l.substr(6);
      size_t paren = rest.rfind(" (");
      cur.name = paren == std::string::npos ? rest : rest.substr(0, paren);
    } else if (l.rfind("Type:", 0) == 0) {
      cur.type = trailing_number(l);
    } else if (l.rfind("Flags [", 0) == 0) {
      cur.flags = trailing_number(l);
    } else if (l.rfind("Address:", 0) == 0) {
      cur.address = value(l);
    } else if (l.rfind("Offset:", 0) == 0) {
      cur.offset = value(l);
    } else if (l.rfind("Size:", 0) == 0) {
      cur.size = value(l);
    } else if (l.rfind("Link:", 0) == 0) {
      cur.link = value(l);
    } else if (l.rfind("Info:", 0) == 0) {
      cur.info = value(l);
    } else if (l.rfind("AddressAlignment:", 0) == 0) {
      cur.align = value(l);
    } else if (l.rfind("EntrySize:", 0) == 0) {
      cur.entsize = value(l);
      result.push_back(cur);
    }
  }
  return result;
}

} // namespace elf_fixture
