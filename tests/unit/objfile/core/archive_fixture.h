// Shared pieces of the archive tests: running the LLVM tools that make and
// inspect fixtures, archives put together byte by byte, a probe that prints
// an archive's map and members the way llvm-nm-19 and llvm-ar-19 print them,
// and a made-up object format whose symbols the tests dictate.
#pragma once

#include "objfile/core/zorv.h"

#include "io_fixture.h"
#include "utility/strutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace archive_fixture {

using io_fixture::read_file;
using io_fixture::temp_dir;

// Runs a shell command; its standard output, and its exit status in *status.
inline std::string run(const std::string &command, int *status = nullptr) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return output;
}

// Runs a command that must succeed.
inline std::string run_ok(const std::string &command) {
  int status = 0;
  std::string output = run(command, &status);
  EXPECT_EQ(status, 0) << command;
  return output;
}

// A riscv64 object assembled from `source` as dir/name.
inline std::string assemble(const temp_dir &dir, const std::string &name,
                            const std::string &source) {
  std::string src = dir.write(name + ".s", source);
  std::string obj = dir.path(name);
  run_ok("clang-19 --target=riscv64-linux-gnu -c -o '" + obj + "' '" + src + "'");
  return obj;
}

// The "Archive map" block of `llvm-nm-19 --print-armap`, up to its blank line.
inline std::string nm_map(const std::string &archive) {
  std::istringstream in(run_ok("cd \"$(dirname '" + archive + "')\" && llvm-nm-19 --print-armap '" +
                               archive + "' 2>/dev/null"));
  std::string line, block;
  bool in_map = false;
  while (std::getline(in, line)) {
    if (line == "Archive map") in_map = true;
    if (!in_map) continue;
    if (line.empty()) break;
    block += line + "\n";
  }
  return block;
}

// `llvm-ar-19 t`, run in the archive's directory so that the members of a
// thin archive are listed as the archive names them.
inline std::string ar_list(const std::string &archive) {
  return run_ok("cd \"$(dirname '" + archive + "')\" && llvm-ar-19 t \"$(basename '" + archive +
                "')\"");
}

// One 60-byte member header; fields are given as text and padded.
inline std::string header(const std::string &name, const std::string &size,
                          const std::string &fmag = "`\n", const std::string &mode = "644",
                          const std::string &date = "0", const std::string &uid = "0",
                          const std::string &gid = "0") {
  auto field = [](const std::string &text, size_t width) {
    std::string f = text.substr(0, width);
    f.resize(width, ' ');
    return f;
  };
  return field(name, 16) + field(date, 12) + field(uid, 6) + field(gid, 6) + field(mode, 8) +
         field(size, 10) + fmag.substr(0, 2);
}

// An archive put together by hand: each member is a header with the given
// name field and the size of its data, the data, and a pad byte when odd.
struct raw_archive {
  std::string bytes;
  explicit raw_archive(const char *magic = "!<arch>\n") : bytes(magic) {}
  // The header position of the member added.
  size_t add(const std::string &name, const std::string &data) {
    return add_raw(header(name, std::to_string(data.size())), data);
  }
  size_t add_raw(const std::string &head, const std::string &data, bool pad = true) {
    size_t position = bytes.size();
    bytes += head + data;
    if (pad && data.size() % 2 != 0) bytes += '\n';
    return position;
  }
};

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = char(v >> (24 - 8 * i));
  return s;
}
inline std::string be64(uint64_t v) {
  return be32(uint32_t(v >> 32)) + be32(uint32_t(v));
}
inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = char(v >> (8 * i));
  return s;
}

// The name of an archive member as stored, whatever the member descriptor
// is called.
inline std::string member_name(const zorv *member) {
  auto *data = static_cast<const zorv_member_data *>(member->member_data);
  return data != nullptr ? data->name : "";
}

// The map the way llvm-nm-19 prints it: "Archive map", then "symbol in member".
inline std::string probe_map(zorv *archive) {
  std::string text = "Archive map\n";
  zorv_archive_symbol *entry = nullptr;
  for (symindex i = zorv_archive_next_symbol(archive, ZORV_NO_MORE_SYMBOLS, &entry);
       i != ZORV_NO_MORE_SYMBOLS; i = zorv_archive_next_symbol(archive, i, &entry)) {
    zorv *member = _zorv_archive_member_at_index(archive, i);
    text += std::string(entry->name) + " in " + (member ? member_name(member) : "?") + "\n";
  }
  return text;
}

// The members the way llvm-ar-19 t lists them, one name a line. The walk
// must end with "no more archived files".
inline std::string probe_members(zorv *archive) {
  std::string text;
  for (zorv *m = zorv_open_next_member(archive, nullptr); m != nullptr;
       m = zorv_open_next_member(archive, m))
    text += member_name(m) + "\n";
  EXPECT_EQ(zorv_get_error(), zorv_error_no_more_members);
  return text;
}

// The whole contents of a member.
inline std::string member_bytes(zorv *member) {
  std::string out;
  if (zorv_seek(member, 0, SEEK_SET) != 0) return "<seek failed>";
  char buffer[4096];
  for (;;) {
    zorv_size_type n = zorv_read(buffer, sizeof buffer, member);
    if (n == zorv_size_type(-1) || n == 0) break;
    out.append(buffer, size_t(n));
    if (n < sizeof buffer) break;
  }
  return out;
}

// An archive opened for reading and recognised; closed at the end.
struct open_archive {
  zorv *zfile = nullptr;
  explicit open_archive(const std::string &path, const char *target = nullptr) {
    zfile = zorv_openr(path.c_str(), target);
    if (zfile == nullptr) return;
    if (!zorv_check_format(zfile, zorv_archive)) {
      ADD_FAILURE() << path << ": " << zorv_error_message(zorv_get_error());
      zorv_close(zfile);
      zfile = nullptr;
    }
  }
  ~open_archive() {
    if (zfile != nullptr) zorv_close(zfile);
  }
  open_archive(const open_archive &) = delete;
  open_archive &operator=(const open_archive &) = delete;
};

// ---------------------------------------------------------------------------
// A made-up object format: a file is an object of it when it starts with
// the format's four-byte magic, and its symbols are what the test says for
// the file's name. Archives of it are read and written with the real
// archive operations.

struct fake_symbol {
  std::string name;
  flagword flags;     // SYM_GLOBAL, SYM_WEAK, SYM_LOCAL...
  char section = 'T'; // 'T' defined, 'U' undefined, 'C' common
};

struct fake_format {
  zorv_target target;
  std::string magic;                                       // the first bytes of its objects
  std::map<std::string, std::vector<fake_symbol>> symbols; // by base name of the file
};

inline std::vector<fake_format *> &fake_formats() {
  static std::vector<fake_format *> list;
  return list;
}

inline fake_format *fake_of(const zorv_target *t) {
  for (fake_format *f : fake_formats())
    if (&f->target == t) return f;
  return nullptr;
}

inline zorv_cleanup fake_check_object(zorv *zfile) {
  fake_format *f = fake_of(zfile->target);
  std::string head(f->magic.size(), '\0');
  if (zorv_read(head.data(), head.size(), zfile) != head.size() || head != f->magic) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  zfile->flags |= FILE_HAS_SYMS;
  return _zorv_no_cleanup;
}

inline const std::vector<fake_symbol> &fake_symbols_of(zorv *zfile) {
  static const std::vector<fake_symbol> none;
  fake_format *f = fake_of(zfile->target);
  auto it = f->symbols.find(path_basename(zfile->filename));
  return it != f->symbols.end() ? it->second : none;
}

inline long fake_symtab_upper_bound(zorv *zfile) {
  return long((fake_symbols_of(zfile).size() + 1) * sizeof(asymbol *));
}

inline long fake_canonicalize_symtab(zorv *zfile, asymbol **table) {
  const std::vector<fake_symbol> &list = fake_symbols_of(zfile);
  for (size_t i = 0; i < list.size(); ++i) {
    asymbol *s = _zorv_generic_make_empty_symbol(zfile);
    s->name = list[i].name.c_str();
    s->flags = list[i].flags;
    s->section = list[i].section == 'U'   ? zorv_und_section_ptr
                 : list[i].section == 'C' ? zorv_com_section_ptr
                                          : zorv_abs_section_ptr;
    table[i] = s;
  }
  table[list.size()] = nullptr;
  return long(list.size());
}

// Installs the formats (the first is the default) as the whole target list
// for the lifetime of the object.
class fake_target_scope {
public:
  explicit fake_target_scope(std::vector<fake_format *> formats) {
    fake_formats() = formats;
    for (fake_format *f : formats)
      list_.push_back(&f->target);
    list_.push_back(nullptr);
    _zorv_set_target_list_for_testing(list_.data(), list_[0]);
  }
  ~fake_target_scope() {
    _zorv_set_target_list_for_testing(nullptr, nullptr);
    fake_formats().clear();
  }
  fake_target_scope(const fake_target_scope &) = delete;
  fake_target_scope &operator=(const fake_target_scope &) = delete;

private:
  std::vector<const zorv_target *> list_;
};

// A fake format built on the generic little-endian ELF target's record, so
// that it has every archive operation.
inline void make_fake_format(fake_format &f, const char *name, const std::string &magic) {
  f.target = elf64_le_vec;
  f.target.name = name;
  f.target.opposite_endian_target = nullptr;
  f.magic = magic;
  f.target.check_format[zorv_object] = fake_check_object;
  f.target.check_format[zorv_core] = _zorv_wrong_format;
  f.target.symtab_upper_bound = fake_symtab_upper_bound;
  f.target.canonicalize_symtab = fake_canonicalize_symtab;
}

// The symbols `llvm-nm-19 -p -g` lists for an object, in symbol-table order.
inline std::vector<fake_symbol> nm_symbols(const std::string &object) {
  std::vector<fake_symbol> list;
  std::istringstream in(run_ok("llvm-nm-19 -p -g '" + object + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;)
      words.push_back(w);
    if (words.size() < 2) continue;
    const std::string &type = words[words.size() - 2];
    fake_symbol s{words.back(), SYM_GLOBAL, 'T'};
    if (type == "U") s.section = 'U';
    if (type == "C") s.section = 'C';
    if (type == "W" || type == "V" || type == "w" || type == "v") s.flags = SYM_WEAK;
    list.push_back(s);
  }
  return list;
}

} // namespace archive_fixture
