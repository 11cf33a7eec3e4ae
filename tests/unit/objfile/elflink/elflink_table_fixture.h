// Pieces shared by the tests of the ELF link hash table, the merge rules and
// archive member selection: an output with an ELF link hash table and the
// link record, callbacks that log what the library reports, inputs made by
// clang-19 at test time, and a small stand-in for the symbol adder that runs
// one ELF symbol through the merge rules and the generic machine the way an
// ELF input's symbols are added.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/elflink/elflink.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace elflink_table_fixture {

using elf_fixture::file_handle;
using elf_fixture::have_tool;
using elf_fixture::message_capture;
using elf_fixture::run;
using elf_fixture::temp_dir;

inline const char *type_name(unsigned type) {
  static const char *const names[] = {"new",     "undefined", "undefweak", "defined",
                                      "defweak", "common",    "indirect",  "warning"};
  return type < 8 ? names[type] : "?";
}

inline std::string file_name(const zorv *zfile) {
  return zfile != nullptr ? zfile->filename : "-";
}

// What the callbacks were told, one line per call.
inline std::vector<std::string> &calls() {
  static std::vector<std::string> log;
  return log;
}

inline bool accept_members = true;

inline bool add_archive_element(zorv_link_info *, zorv *member, const char *name, zorv **) {
  calls().push_back("add_archive_element(" + file_name(member) + "," + name + ")");
  return accept_members;
}
inline void multiple_definition(zorv_link_info *, zorv_link_hash_entry *h, zorv *file, asection *,
                                zorv_vma) {
  calls().push_back("multiple_definition(" + std::string(h->root.string) + "," + file_name(file) +
                    ")");
}
inline void multiple_common(zorv_link_info *, zorv_link_hash_entry *h, zorv *file,
                            zorv_link_hash_type type, zorv_vma size) {
  calls().push_back("multiple_common(" + std::string(h->root.string) + "," + file_name(file) + "," +
                    type_name(type) + "," + std::to_string(size) + ")");
}
inline bool notice(zorv_link_info *, zorv_link_hash_entry *, zorv_link_hash_entry *, zorv *,
                   asection *, zorv_vma, flagword) {
  return true;
}
inline void warning_callback(zorv_link_info *, const char *warning, const char *symbol, zorv *file,
                             asection *, zorv_vma) {
  calls().push_back(std::string("warning(") + warning + "," + (symbol ? symbol : "-") + "," +
                    file_name(file) + ")");
}
// The front end's printer: the text as formatted by the library's printer.
inline int append(void *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0)
    static_cast<std::string *>(stream)->append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
  return n;
}
inline void error_printf(const char *format, ...) {
  std::string text;
  va_list ap;
  va_start(ap, format);
  _zorv_vprint(append, &text, format, ap);
  va_end(ap);
  calls().push_back("printf:" + text);
}

inline const zorv_link_callbacks logging_callbacks = [] {
  zorv_link_callbacks c{};
  c.add_archive_element = add_archive_element;
  c.multiple_definition = multiple_definition;
  c.multiple_common = multiple_common;
  c.notice = notice;
  c.warning_callback = warning_callback;
  c.error_printf = error_printf;
  c.info_printf = error_printf;
  c.map_printf = error_printf;
  return c;
}();

// One link: an output descriptor of `target` with an ELF link hash table.
struct elf_test_link {
  file_handle output;
  zorv_link_info info{};
  elf_link_hash_table *htab = nullptr;

  // The generic ELF target by default, whose back end keeps every default
  // hook: a back end's own hooks expect the entries of its own table.
  // With `own_table` the target makes its table (a back end's larger one).
  explicit elf_test_link(const zorv_target *target = &elf64_le_vec, bool own_table = false) {
    calls().clear();
    accept_members = true;
    zorv_clear_error();
    zorv *out = _zorv_new_descriptor();
    out->target = target;
    zorv_set_filename(out, "out");
    output.reset(out);
    info.hash =
        own_table ? target->link_hash_table_create(out) : _zorv_elf_link_hash_table_create(out);
    htab = reinterpret_cast<elf_link_hash_table *>(info.hash);
    info.output_zorv = out;
    info.callbacks = &logging_callbacks;
    info.output_type = zorv_link_output_executable;
  }

  elf_link_hash_entry *lookup(const char *name, bool follow = false) {
    return elf_link_hash_lookup(htab, name, false, false, follow);
  }
  elf_link_hash_entry *make(const char *name) {
    return elf_link_hash_lookup(htab, name, true, true, false);
  }
};

// The objects the tests add symbols from: every one has .text, .data
// (writable), .rodata, .bss (allocated, not loaded) and .tbss.
inline const char *const sections_source = R"(
  .text
  nop
  .data
  .quad 0
  .section .rodata,"a"
  .quad 0
  .bss
  .zero 16
  .section .tbss,"awT",@nobits
  .zero 8
)";

// A riscv64 object compiled from `source` (assembly or C, by the suffix of
// `source_name`) and opened under the short name `name`, read through the
// generic ELF target.
inline file_handle make_object(const temp_dir &dir, const std::string &name,
                               const std::string &source_name, const std::string &source,
                               const std::string &flags = "") {
  std::string src = dir.write(source_name, source);
  std::string obj = dir.path(name);
  elf_fixture::command_result r = run("clang-19 --target=riscv64-linux-gnu " + flags + " -c -o '" +
                                      obj + "' '" + src + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  file_handle f = elf_fixture::open_object(obj, "elf64-little");
  EXPECT_NE(f, nullptr) << name;
  if (f != nullptr) zorv_set_filename(f.get(), name.c_str());
  return f;
}

inline asection *section_of(zorv *zfile, const char *name) {
  asection *s = zorv_get_section_by_name(zfile, name);
  EXPECT_NE(s, nullptr) << name;
  return s;
}

// One symbol as an ELF input presents it.
struct sym_spec {
  unsigned bind = STB_GLOBAL;
  unsigned type = STT_NOTYPE;
  unsigned visibility = STV_DEFAULT;
  const char *section = nullptr; // null: undefined; "*COM*": common
  zorv_vma value = 0;
  uint64_t size = 0;
};

struct add_result {
  bool ok = false;
  bool skip = false;
  zorv *override = nullptr;
  elf_link_hash_entry *h = nullptr; // as the merge returned it
  Elf_Internal_Sym sym{};
  asection *sec = nullptr;
  zorv_vma value = 0;
};

// Runs one symbol of `file` through the merge rules and, unless they say
// skip, through the generic machine; then records on the entry what an ELF
// input's symbols record (type, size, visibility, who defined or referenced
// it).
inline add_result add_symbol(elf_test_link &link, zorv *file, const char *name,
                             const sym_spec &spec) {
  add_result r;
  r.sym.st_info = ELF_ST_INFO(spec.bind, spec.type);
  r.sym.st_other = static_cast<unsigned char>(spec.visibility);
  r.sym.st_size = spec.size;
  r.sym.st_value = spec.value;
  if (spec.section == nullptr)
    r.sec = zorv_und_section_ptr;
  else if (std::string(spec.section) == "*COM*")
    r.sec = zorv_com_section_ptr;
  else
    r.sec = section_of(file, spec.section);
  r.value = zorv_is_com_section(r.sec) ? spec.size : spec.value;

  zorv *oldfile = nullptr;
  bool oldweak = false;
  unsigned int oldalign = 0;
  bool type_change_ok = false, size_change_ok = false, matched = false;
  r.ok = _zorv_elf_merge_symbol(file, &link.info, name, &r.sym, &r.sec, &r.value, &r.h, &oldfile,
                                &oldweak, &oldalign, &r.skip, &r.override, &type_change_ok,
                                &size_change_ok, &matched);
  if (!r.ok || r.skip) return r;

  flagword flags = spec.bind == STB_WEAK ? SYM_WEAK : SYM_GLOBAL;
  zorv_link_hash_entry *entry = nullptr;
  r.ok = _zorv_generic_link_add_one_symbol(&link.info, r.override ? r.override : file, name, flags,
                                           r.sec, r.value, nullptr, false, false, &entry);
  if (!r.ok) return r;
  elf_link_hash_entry *h = elf_follow_link(elf_entry(entry));
  const bool dynamic = (file->flags & FILE_DYNAMIC) != 0;
  const bool common = zorv_is_com_section(r.sec);
  const bool definition = !zorv_is_und_section(r.sec) && !common;
  if (spec.type != STT_NOTYPE && (definition || common || h->type == STT_NOTYPE))
    h->type = spec.type;
  if (definition && spec.size != 0) h->size = spec.size;
  if (common) h->size = r.value;
  if (!dynamic) {
    // A common symbol of a regular object defines it too.
    if (definition || common) {
      h->regular_definition = 1;
      if (h->shared_definition) {
        h->shared_definition = 0;
        h->shared_reference = 1;
      }
    } else {
      h->regular_reference = 1;
    }
  } else {
    if (definition && r.override == nullptr)
      h->shared_definition = 1;
    else
      h->shared_reference = 1;
  }
  elf_link_merge_st_other(file, h, spec.visibility, r.sec, definition, dynamic);
  h->non_elf = 0;
  return r;
}

// The front end's printer, as far as these messages need it: %P is the
// program name, %F and %X only mark the severity, %pB a file, %pA a section,
// %pT a symbol name.
inline std::vector<std::string> &front_end_lines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void front_end_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    char c = *++p;
    if (c == '\0') break;
    if (c == 'P') {
      out += "qk";
    } else if (c == 'F' || c == 'X') {
    } else if (c == 'p') {
      char k = *++p;
      if (k == 'B') {
        zorv *f = va_arg(ap, zorv *);
        out += f != nullptr ? f->filename : "(null)";
      } else if (k == 'A') {
        asection *s = va_arg(ap, asection *);
        out += s != nullptr ? s->name : "(null)";
      } else {
        const char *t = va_arg(ap, const char *);
        out += t != nullptr ? t : "(null)";
      }
    } else if (c == 's') {
      const char *t = va_arg(ap, const char *);
      out += t != nullptr ? t : "(null)";
    } else if (c == 'd') {
      out += std::to_string(va_arg(ap, int));
    } else {
      out += c;
    }
  }
  va_end(ap);
  front_end_lines().push_back(out);
}
inline const zorv_link_callbacks front_end_callbacks = [] {
  zorv_link_callbacks c = logging_callbacks;
  c.error_printf = front_end_printf;
  c.info_printf = front_end_printf;
  c.map_printf = front_end_printf;
  return c;
}();

} // namespace elflink_table_fixture
