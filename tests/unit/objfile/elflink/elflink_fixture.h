// Shared pieces of the ELF linker tests that work on real inputs: objects
// made at test time by clang-19 (C, C++) or llvm-mc-19 (assembly) for
// riscv64, opened through the RISC-V target; a link with a RISC-V ELF link
// hash table, its link record and callbacks that log what the library
// reports; the library's own messages as the user would read them.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace elflink_fixture {

using elf_fixture::file_handle;
using elf_fixture::have_tool;
using elf_fixture::message_capture;
using elf_fixture::run;
using elf_fixture::temp_dir;

inline std::string name_of(const zorv *zfile) {
  return zfile != nullptr ? zfile->filename : "-";
}

// Everything the callbacks were told, one line per call, in order.
inline std::vector<std::string> &link_log() {
  static std::vector<std::string> log;
  return log;
}

namespace detail {

inline int append(void *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[2048];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0)
    static_cast<std::string *>(stream)->append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
  return n;
}
inline std::string format(const char *fmt, va_list ap) {
  std::string text;
  _zorv_vprint(append, &text, fmt, ap);
  return text;
}
inline void error_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  link_log().push_back("printf:" + format(fmt, ap));
  va_end(ap);
}
inline void map_printf(const char *fmt, ...) {
  // "%!" takes a library name, a file and a symbol: why the library is needed.
  va_list ap;
  va_start(ap, fmt);
  if (std::string(fmt) == "%!") {
    const char *soname = va_arg(ap, const char *);
    zorv *file = va_arg(ap, zorv *);
    const char *symbol = va_arg(ap, const char *);
    link_log().push_back(std::string("map:") + soname + " (" + name_of(file) + ") " + symbol);
  } else {
    link_log().push_back("map:" + format(fmt, ap));
  }
  va_end(ap);
}
inline void multiple_definition(zorv_link_info *, zorv_link_hash_entry *h, zorv *file, asection *,
                                zorv_vma) {
  link_log().push_back("multiple_definition(" + std::string(h->root.string) + "," + name_of(file) +
                       ")");
}
inline void multiple_common(zorv_link_info *, zorv_link_hash_entry *h, zorv *file,
                            zorv_link_hash_type, zorv_vma size) {
  link_log().push_back("multiple_common(" + std::string(h->root.string) + "," + name_of(file) +
                       "," + std::to_string(size) + ")");
}
inline void warning_callback(zorv_link_info *, const char *warning, const char *symbol, zorv *file,
                             asection *, zorv_vma) {
  link_log().push_back(std::string("warning(") + warning + "," + (symbol ? symbol : "-") + "," +
                       name_of(file) + ")");
}
inline bool notice(zorv_link_info *, zorv_link_hash_entry *h, zorv_link_hash_entry *, zorv *file,
                   asection *, zorv_vma, flagword flags) {
  if (h == nullptr)
    link_log().push_back("notice(" + name_of(file) + "," + std::to_string(flags) + ")");
  return true;
}
inline bool add_archive_element(zorv_link_info *, zorv *member, const char *name, zorv **) {
  link_log().push_back("add_archive_element(" + name_of(member) + "," + name + ")");
  return true;
}

} // namespace detail

inline const zorv_link_callbacks logging_callbacks = [] {
  zorv_link_callbacks c{};
  c.add_archive_element = detail::add_archive_element;
  c.multiple_definition = detail::multiple_definition;
  c.multiple_common = detail::multiple_common;
  c.warning_callback = detail::warning_callback;
  c.notice = detail::notice;
  c.error_printf = detail::error_printf;
  c.info_printf = detail::error_printf;
  c.map_printf = detail::map_printf;
  return c;
}();

// ---------------------------------------------------------------------------
// Inputs

// A riscv64 object made from `source`: C by clang-19 (".c"), C++ by
// clang++-19 (".cpp"), assembly by llvm-mc-19 (".s"). Null (with a test
// failure) when the tool fails.
inline std::string compile(const temp_dir &dir, const std::string &source_name,
                           const std::string &source, const std::string &flags = "") {
  std::string src = dir.write(source_name, source);
  std::string obj = dir.path(source_name + ".o");
  std::string cmd;
  if (source_name.ends_with(".s"))
    cmd = "llvm-mc-19 -triple=riscv64-linux-gnu -filetype=obj " + flags + " -o '" + obj + "' '" +
          src + "' 2>&1";
  else if (source_name.ends_with(".cpp"))
    cmd = "clang++-19 --target=riscv64-linux-gnu " + flags + " -c -o '" + obj + "' '" + src +
          "' 2>&1";
  else
    cmd =
        "clang-19 --target=riscv64-linux-gnu " + flags + " -c -o '" + obj + "' '" + src + "' 2>&1";
  elf_fixture::command_result r = run(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  return obj;
}

// Opens an input through the RISC-V target and gives it a short name for
// messages.
inline file_handle open_input(const std::string &path, const std::string &name = "") {
  file_handle f = elf_fixture::open_object(path, "elf64-littleriscv");
  EXPECT_NE(f, nullptr) << path;
  if (f != nullptr && !name.empty()) zorv_set_filename(f.get(), name.c_str());
  return f;
}

// Compiles and opens in one step.
inline file_handle make_input(const temp_dir &dir, const std::string &name,
                              const std::string &source_name, const std::string &source,
                              const std::string &flags = "") {
  return open_input(compile(dir, source_name, source, flags), name);
}

inline bool have_tools() {
  return have_tool("clang-19") && have_tool("clang++-19") && have_tool("llvm-mc-19");
}

// ---------------------------------------------------------------------------
// A link

// An output of the RISC-V target with the back end's ELF link hash table,
// the link record and the logging callbacks; inputs are chained in the order
// they are added. The table of duplicate sections lives as long as the link.
struct test_link {
  file_handle output;
  zorv_link_info info{};
  elf_link_hash_table *htab = nullptr;
  zorv **tail = nullptr;

  explicit test_link(zorv_link_output_type type = zorv_link_output_executable,
                     const zorv_target *target = &riscv_elf64_vec) {
    link_log().clear();
    zorv_clear_error();
    zorv *out = _zorv_new_descriptor();
    out->target = target;
    zorv_set_filename(out, "out");
    output.reset(out);
    info.output_type = type;
    info.output_zorv = out;
    info.callbacks = &logging_callbacks;
    info.keep_memory = 1;
    info.max_cache_size = -1;
    info.elf_reserved_1 = -1;
    info.elf_reserved_2 = -1;
    info.elf_reserved_3 = -1;
    info.dynamic_undefined_weak = -1;
    info.hash = target->link_hash_table_create(out);
    EXPECT_NE(info.hash, nullptr);
    htab = reinterpret_cast<elf_link_hash_table *>(info.hash);
    tail = &info.input_zorvs;
    zorv_already_linked_table_init();
  }
  ~test_link() { zorv_already_linked_table_free(); }
  test_link(const test_link &) = delete;
  test_link &operator=(const test_link &) = delete;

  // Chains the input into the link and adds its symbols.
  bool add(zorv *zfile) {
    zfile->link.next = nullptr;
    *tail = zfile;
    tail = &zfile->link.next;
    return zorv_elf_link_add_symbols(zfile, &info);
  }

  elf_link_hash_entry *lookup(const char *name, bool follow = false) {
    return elf_link_hash_lookup(htab, name, false, false, follow);
  }
};

} // namespace elflink_fixture
