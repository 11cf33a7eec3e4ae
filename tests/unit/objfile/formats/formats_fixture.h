// Shared pieces of the memory-image format tests: a scratch directory, a
// writer that builds an output from a table of sections, and a log of the
// library's messages as they would be printed.
#pragma once

#include "objfile/core/zorv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace formats_fixture {

class temp_dir {
public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-fmt-XXXXXX").string();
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
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct file_closer {
  void operator()(zorv *zfile) const {
    if (zfile) zorv_close(zfile);
  }
};
using file_handle = std::unique_ptr<zorv, file_closer>;

// The library's messages, formatted with its own printf (so "%pB" is the
// file name).
struct message_log {
  static inline std::vector<std::string> lines;
  zorv_error_handler_type previous;
  message_log() : previous(zorv_set_error_handler(record)) {
    lines.clear();
    zorv_init();
    zorv_set_error_handler(record);
  }
  ~message_log() { zorv_set_error_handler(previous); }
  static int append(void *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *static_cast<std::string *>(stream) += buf;
    return n;
  }
  static void record(const char *fmt, va_list ap) {
    std::string text;
    _zorv_vprint(append, &text, fmt, ap);
    lines.push_back(text);
  }
};

// One section of an output to be written.
struct out_section {
  const char *name;
  zorv_vma lma;
  std::string bytes;
  flagword flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS;
  zorv_vma vma = ~zorv_vma(0); // same as lma unless given
};

// Writes an output of `target` at `path` with the sections (their contents
// set in table order) and start address; false when a step fails.
inline bool write_output(const char *target, const std::string &path,
                         const std::vector<out_section> &sections, zorv_vma start = 0) {
  zorv *zfile = zorv_openw(path.c_str(), target);
  if (!zfile) return false;
  if (!zorv_set_format(zfile, zorv_object)) {
    zorv_close(zfile);
    return false;
  }
  std::vector<asection *> made;
  for (const out_section &s : sections) {
    asection *sec = zorv_make_section_anyway_with_flags(zfile, s.name, s.flags);
    if (!sec) {
      zorv_close(zfile);
      return false;
    }
    sec->lma = s.lma;
    sec->vma = s.vma == ~zorv_vma(0) ? s.lma : s.vma;
    sec->size = s.bytes.size();
    made.push_back(sec);
  }
  zorv_set_start_address(zfile, start);
  bool ok = true;
  for (size_t i = 0; i < sections.size() && ok; ++i)
    if (!sections[i].bytes.empty())
      ok = zorv_set_section_contents(zfile, made[i], sections[i].bytes.data(), 0,
                                     sections[i].bytes.size());
  bool closed = zorv_close(zfile);
  return ok && closed;
}

// Opens `path` as `target` and recognises it; null when not recognised.
inline file_handle open_input(const std::string &path, const char *target) {
  zorv *zfile = zorv_openr(path.c_str(), target);
  if (!zfile) return nullptr;
  if (!zorv_check_format(zfile, zorv_object)) {
    zorv_close(zfile);
    return nullptr;
  }
  return file_handle(zfile);
}

// Runs the target's recogniser alone on `path` and returns the error it left
// (none when it recognised the file). Recognition through the library turns
// a lone candidate's failure into "file not recognized"; this shows why.
inline zorv_error_type raw_error(const std::string &path, const zorv_target *target) {
  zorv *zfile = zorv_openr(path.c_str(), target->name);
  if (!zfile) return zorv_get_error();
  zorv_clear_error();
  zorv_error_type error =
      target->check_format[zorv_object](zfile) ? zorv_error_none : zorv_get_error();
  zorv_close(zfile);
  return error;
}

inline std::string section_bytes(zorv *zfile, asection *sec) {
  std::string out(sec->size, '\0');
  if (!zorv_get_section_contents(zfile, sec, out.data(), 0, sec->size)) return "<failed>";
  return out;
}

inline std::string bytes_of(std::initializer_list<int> list) {
  std::string s;
  for (int b : list)
    s.push_back(char(b));
  return s;
}

inline std::string counting_bytes(size_t n, int first = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(char(first + int(i)));
  return s;
}

struct sym_spec {
  const char *name;
  int section; // index into the sections, or -1 absolute, -2 undefined, -3 common
  zorv_vma value;
  flagword flags;
};

// Writes an output of `target` with the sections and, as its symbol table,
// the symbols; each section is its own output section.
inline bool write_with_symbols(const char *target, const std::string &path,
                               const std::vector<out_section> &sections,
                               const std::vector<sym_spec> &syms) {
  zorv *zfile = zorv_openw(path.c_str(), target);
  if (!zfile || !zorv_set_format(zfile, zorv_object)) return false;
  std::vector<asection *> made;
  for (const out_section &s : sections) {
    asection *sec = zorv_make_section_anyway_with_flags(zfile, s.name, s.flags);
    sec->vma = sec->lma = s.lma;
    sec->size = s.bytes.size();
    sec->output_section = sec;
    made.push_back(sec);
  }
  auto *table = static_cast<asymbol **>(zorv_alloc(zfile, (syms.size() + 1) * sizeof(asymbol *)));
  for (size_t i = 0; i < syms.size(); ++i) {
    asymbol *sym = zfile->target->make_empty_symbol(zfile);
    sym->name = syms[i].name;
    sym->value = syms[i].value;
    sym->flags = syms[i].flags;
    sym->section = syms[i].section >= 0    ? made[size_t(syms[i].section)]
                   : syms[i].section == -1 ? zorv_abs_section_ptr
                   : syms[i].section == -2 ? zorv_und_section_ptr
                                           : zorv_com_section_ptr;
    table[i] = sym;
  }
  table[syms.size()] = nullptr;
  zorv_set_symtab(zfile, table, unsigned(syms.size()));
  bool ok = true;
  for (size_t i = 0; i < sections.size(); ++i)
    if (!sections[i].bytes.empty())
      ok = ok && zorv_set_section_contents(zfile, made[i], sections[i].bytes.data(), 0,
                                           sections[i].bytes.size());
  return zorv_close(zfile) && ok;
}

} // namespace formats_fixture
