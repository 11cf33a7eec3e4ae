// Pieces shared by the link hash table tests: a link with a generic table on
// an output descriptor, callbacks that log what the library reports, and a
// tiny text object format ("FAKE") whose symbols are written as lines, so
// that inputs and archive members can be made without any real object
// format.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "section_fixture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace link_hash_fixture {

using section_fixture::file_handle;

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

// How the callbacks that answer do so.
struct callback_settings {
  bool notice_result = true;
  bool accept_member = true;
  zorv *substitute = nullptr; // handed back in place of an accepted member
};
inline callback_settings settings;

inline std::string entry_name(const zorv_link_hash_entry *h) {
  return h != nullptr ? h->root.string : "-";
}

inline bool add_archive_element(zorv_link_info *, zorv *member, const char *name,
                                zorv **substitute) {
  calls().push_back("add_archive_element(" + file_name(member) + "," + name + ")");
  if (settings.substitute != nullptr) *substitute = settings.substitute;
  return settings.accept_member;
}
inline void multiple_definition(zorv_link_info *, zorv_link_hash_entry *h, zorv *file, asection *,
                                zorv_vma) {
  calls().push_back("multiple_definition(" + entry_name(h) + "," + file_name(file) + ")");
}
inline void multiple_common(zorv_link_info *, zorv_link_hash_entry *h, zorv *file,
                            zorv_link_hash_type type, zorv_vma size) {
  calls().push_back("multiple_common(" + entry_name(h) + "," + file_name(file) + "," +
                    type_name(type) + "," + std::to_string(size) + ")");
}
inline void add_to_set(zorv_link_info *, zorv_link_hash_entry *h, zorv_reloc_code_real_type,
                       zorv *file, asection *, zorv_vma) {
  calls().push_back("add_to_set(" + entry_name(h) + "," + file_name(file) + ")");
}
inline void constructor_callback(zorv_link_info *, bool constructor, const char *name, zorv *,
                                 asection *, zorv_vma) {
  calls().push_back(std::string("constructor(") + name + "," + (constructor ? "I" : "D") + ")");
}
inline void warning_callback(zorv_link_info *, const char *warning, const char *symbol, zorv *file,
                             asection *, zorv_vma) {
  calls().push_back(std::string("warning(") + warning + "," + (symbol ? symbol : "-") + "," +
                    file_name(file) + ")");
}
inline bool notice(zorv_link_info *, zorv_link_hash_entry *h, zorv_link_hash_entry *target,
                   zorv *file, asection *, zorv_vma, flagword) {
  calls().push_back("notice(" + entry_name(h) + "," + entry_name(target) + "," + file_name(file) +
                    ")");
  return settings.notice_result;
}
// The printers log their format and, for a "%pB" directive, the file.
inline void info_printf(const char *format, ...) {
  std::string line = std::string("info:") + format;
  if (strstr(format, "%pB") != nullptr) {
    va_list ap;
    va_start(ap, format);
    line += "|" + file_name(va_arg(ap, zorv *));
    va_end(ap);
  }
  calls().push_back(line);
}

inline const zorv_link_callbacks logging_callbacks = [] {
  zorv_link_callbacks c{};
  c.add_archive_element = add_archive_element;
  c.multiple_definition = multiple_definition;
  c.multiple_common = multiple_common;
  c.add_to_set = add_to_set;
  c.constructor_callback = constructor_callback;
  c.warning_callback = warning_callback;
  c.notice = notice;
  c.error_printf = info_printf;
  c.info_printf = info_printf;
  c.map_printf = info_printf;
  return c;
}();

// ---------------------------------------------------------------------------
// The "FAKE" object format. Each line after the "FAKE" line is one symbol:
//   T name [value]    global definition in .text
//   V name [value]    weak definition in .text
//   U name            undefined reference
//   w name            weak undefined reference
//   C name size       common symbol
//   L name            local symbol in .text
//   K name            constructor (set element) in .text
//   I name target     indirect symbol: name stands for target
//   X text name       warning text about name

struct fake_symbols {
  asymbol **symbols;
  long count;
  int reads; // how often the symbol table was read
};

inline fake_symbols *fake_data(zorv *zfile) {
  return static_cast<fake_symbols *>(zfile->tdata);
}

inline const char *arena_copy(zorv *zfile, const std::string &s) {
  auto *p = static_cast<char *>(zorv_alloc(zfile, s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

inline asymbol *fake_symbol(zorv *zfile, const std::string &name, flagword flags, asection *section,
                            zorv_vma value) {
  asymbol *sym = _zorv_generic_make_empty_symbol(zfile);
  sym->name = arena_copy(zfile, name);
  sym->flags = flags;
  sym->section = section;
  sym->value = value;
  return sym;
}

// Makes the symbols of `text` (the lines above, without the "FAKE" line)
// the symbol table of `zfile`.
inline bool parse_fake_symbols(zorv *zfile, const std::string &text) {
  std::vector<asymbol *> syms;
  asection *text_section = zorv_get_or_make_section(zfile, ".text");
  if (text_section == nullptr) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    if (kind.empty()) continue;
    zorv_vma value = b.empty() || kind == "I" || kind == "X" ? 0 : std::stoull(b);
    if (kind == "T") {
      syms.push_back(fake_symbol(zfile, a, SYM_GLOBAL, text_section, value));
    } else if (kind == "V") {
      syms.push_back(fake_symbol(zfile, a, SYM_WEAK, text_section, value));
    } else if (kind == "U") {
      syms.push_back(fake_symbol(zfile, a, 0, zorv_und_section_ptr, 0));
    } else if (kind == "w") {
      syms.push_back(fake_symbol(zfile, a, SYM_WEAK, zorv_und_section_ptr, 0));
    } else if (kind == "C") {
      syms.push_back(fake_symbol(zfile, a, SYM_GLOBAL, zorv_com_section_ptr, value));
    } else if (kind == "L") {
      syms.push_back(fake_symbol(zfile, a, SYM_LOCAL, text_section, value));
    } else if (kind == "K") {
      syms.push_back(fake_symbol(zfile, a, SYM_CONSTRUCTOR | SYM_GLOBAL, text_section, value));
    } else if (kind == "I") {
      syms.push_back(fake_symbol(zfile, a, SYM_INDIRECT | SYM_GLOBAL, zorv_ind_section_ptr, 0));
      syms.push_back(fake_symbol(zfile, b, 0, zorv_und_section_ptr, 0));
    } else if (kind == "X") {
      syms.push_back(fake_symbol(zfile, a, SYM_WARNING | SYM_GLOBAL, text_section, 0));
      syms.push_back(fake_symbol(zfile, b, 0, zorv_und_section_ptr, 0));
    } else {
      return false;
    }
  }
  auto *data = static_cast<fake_symbols *>(zorv_zalloc(zfile, sizeof(fake_symbols)));
  data->symbols = static_cast<asymbol **>(zorv_alloc(zfile, (syms.size() + 1) * sizeof(asymbol *)));
  for (size_t i = 0; i < syms.size(); i++)
    data->symbols[i] = syms[i];
  data->count = long(syms.size());
  zfile->tdata = data;
  zfile->flags |= FILE_HAS_SYMS;
  return true;
}

inline zorv_cleanup fake_object_p(zorv *zfile) {
  ufile_ptr size = zorv_get_file_size(zfile);
  if (size < 5 || size > 65536 || zorv_seek(zfile, 0, SEEK_SET) != 0) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  std::string text(size_t(size), '\0');
  if (zorv_read(text.data(), size, zfile) != size || text.compare(0, 5, "FAKE\n") != 0 ||
      !parse_fake_symbols(zfile, text.substr(5))) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  return _zorv_no_cleanup;
}

inline long fake_symtab_upper_bound(zorv *zfile) {
  fake_symbols *data = fake_data(zfile);
  return long(((data ? data->count : 0) + 1) * long(sizeof(asymbol *)));
}

inline long fake_canonicalize_symtab(zorv *zfile, asymbol **out) {
  fake_symbols *data = fake_data(zfile);
  if (data == nullptr) {
    out[0] = nullptr;
    return 0;
  }
  data->reads++;
  for (long i = 0; i < data->count; i++)
    out[i] = data->symbols[i];
  out[data->count] = nullptr;
  return data->count;
}

inline zorv_target make_fake_target(const char *name, char leading_char) {
  zorv_target t = section_fixture::make_target();
  t.name = name;
  t.symbol_leading_char = leading_char;
  t.ar_pad_char = '/';
  t.ar_max_namelen = 15;
  t.check_format[zorv_unknown] = _zorv_wrong_format;
  t.check_format[zorv_object] = fake_object_p;
  t.check_format[zorv_archive] = _zorv_archive_check_format;
  t.check_format[zorv_core] = _zorv_wrong_format;
  t.read_archive_map = _zorv_archive_read_map;
  t.read_extended_name_table = _zorv_archive_read_extended_names;
  t.read_member_header = _zorv_archive_read_member_header;
  t.open_next_member = _zorv_archive_open_next_member;
  t.member_at_index = _zorv_archive_member_at_index;
  // The library's close: archives and their members, and an output's link
  // hash table.
  t.close_and_cleanup = _zorv_archive_close_and_cleanup;
  t.symtab_upper_bound = fake_symtab_upper_bound;
  t.canonicalize_symtab = fake_canonicalize_symtab;
  t.link_hash_table_create = _zorv_generic_link_hash_table_create;
  t.link_add_symbols = _zorv_generic_link_add_symbols;
  return t;
}

inline const zorv_target fake_target = make_fake_target("fake", 0);
inline const zorv_target fake_underscore_target = make_fake_target("fake-underscore", '_');

// An input of the FAKE format held in memory, its symbols already read by
// its format.
inline file_handle fake_input(const char *name, const std::string &symbols,
                              const zorv_target *target = &fake_target) {
  std::string text = "FAKE\n" + symbols;
  file_handle f =
      section_fixture::memory_file(target, std::vector<uint8_t>(text.begin(), text.end()), name);
  EXPECT_NE(fake_object_p(f.get()), nullptr) << name;
  return f;
}

// One link: an output with a generic link hash table, the link record and
// logging callbacks.
struct test_link {
  file_handle output;
  zorv_link_info info{};

  explicit test_link(const zorv_target *target = &fake_target) {
    calls().clear();
    settings = callback_settings{};
    zorv_clear_error();
    output = section_fixture::new_file(target, write_direction, "out");
    info.hash = target->link_hash_table_create(output.get());
    info.output_zorv = output.get();
    info.callbacks = &logging_callbacks;
    info.output_type = zorv_link_output_executable;
  }

  zorv_link_hash_entry *lookup(const char *name, bool follow = false) {
    return zorv_link_hash_lookup(info.hash, name, false, false, follow);
  }

  // The entries on the undefined list, in order, as "name:type".
  std::vector<std::string> undefs() const {
    std::vector<std::string> out;
    for (zorv_link_hash_entry *h = info.hash->undefs; h != nullptr; h = h->u.undef.next) {
      out.push_back(std::string(h->root.string) + ":" + type_name(h->type));
      if (h == info.hash->undefs_tail) break;
    }
    return out;
  }
};

} // namespace link_hash_fixture
