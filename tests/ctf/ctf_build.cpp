// ctf-build SCRIPT OUT: builds a dictionary with the CTF library's builders
// from a tab-separated script (one builder call a line, written by
// check_library.py from a ctfkit description) and writes its image to OUT,
// so that it can be compared byte for byte with ctfkit's canonical image.
//
//   base PATH | parent NAME COUNT (a parent of COUNT types) | cu NAME
//   int|float ROOT NAME FORMAT OFFSET BITS
//   ref KIND ROOT NAME TYPE            (KIND: pointer typedef volatile const restrict)
//   array ROOT CONTENTS INDEX COUNT
//   func ROOT RETURN VARARGS ARGS...
//   sou KIND ROOT NAME SIZE            (KIND: struct union; NAME "-" for none)
//   enum ROOT NAME | fwd ROOT NAME KIND | unknown ROOT NAME
//   slice ROOT TYPE FORMAT OFFSET BITS
//   member SOU NAME TYPE OFFSET | enumerator ENUM NAME VALUE
//   var NAME TYPE | obj NAME TYPE | funcsym NAME TYPE
//   write COMPRESS FOREIGN
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctf/ctf-api.h"
#include "ctf/ctf-format.h"

namespace {

std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, '\t')) out.push_back(field);
  return out;
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

const char *opt_name(const std::string &s) {
  return s == "-" ? nullptr : s.c_str();
}

unsigned long num(const std::string &s) {
  return std::stoul(s);
}

int kind_of(const std::string &s) {
  static const char *const names[] = {"unknown", "integer", "float",    "pointer", "array",
                                      "function", "struct", "union",    "enum",    "forward",
                                      "typedef",  "volatile", "const",  "restrict", "slice"};
  for (int i = 0; i < 15; i++)
    if (s == names[i]) return i;
  return -1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ctf-build SCRIPT OUT\n");
    return 2;
  }
  std::ifstream script(argv[1]);
  std::string line;
  ctf_dict *fp = nullptr, *parent = nullptr;
  std::vector<unsigned char> base;
  int err = 0;
  auto fail = [&](const std::string &what) {
    fprintf(stderr, "ctf-build: %s: %s\n", what.c_str(),
            ctf_errmsg(fp != nullptr ? ctf_errno(fp) : err));
    exit(1);
  };
  auto dict = [&]() {
    if (fp == nullptr && (fp = ctf_dict_create(&err)) == nullptr) fail("create");
    return fp;
  };
  while (std::getline(script, line)) {
    std::vector<std::string> f = split(line);
    if (f.empty()) continue;
    const std::string &op = f[0];
    ctf_id_t r = 0;
    if (op == "base") {
      base = read_file(f[1]);
      fp = ctf_simple_open(reinterpret_cast<const char *>(base.data()), base.size(), nullptr, 0, 0,
                           nullptr, 0, &err);
      if (fp == nullptr) fail("base");
    } else if (op == "parent") {
      if ((parent = ctf_dict_create(&err)) == nullptr) fail("parent");
      ctf_encoding_t en{CTF_INT_SIGNED, 0, 32};
      for (unsigned long i = 0; f.size() > 2 && i < num(f[2]); i++)
        if (ctf_add_integer(parent, CTF_ADD_ROOT, ("p" + std::to_string(i)).c_str(), &en) == CTF_ERR)
          fail("parent type");
      if (ctf_parent_attach(dict(), parent) < 0 || ctf_parent_name_set(fp, f[1].c_str()) < 0)
        fail("attach");
    } else if (op == "cu") {
      if (ctf_cu_name_set(dict(), f[1].c_str()) < 0) fail("cu");
    } else if (op == "int" || op == "float") {
      ctf_encoding_t en{uint32_t(num(f[3])), uint32_t(num(f[4])), uint32_t(num(f[5]))};
      r = op == "int" ? ctf_add_integer(dict(), uint32_t(num(f[1])), f[2].c_str(), &en)
                      : ctf_add_float(dict(), uint32_t(num(f[1])), f[2].c_str(), &en);
    } else if (op == "ref") {
      int kind = kind_of(f[1]);
      r = kind == CTF_K_TYPEDEF ? ctf_add_typedef(dict(), uint32_t(num(f[2])), f[3].c_str(), num(f[4]))
          : kind == CTF_K_POINTER ? ctf_add_pointer(dict(), uint32_t(num(f[2])), num(f[4]))
          : kind == CTF_K_VOLATILE ? ctf_add_volatile(dict(), uint32_t(num(f[2])), num(f[4]))
          : kind == CTF_K_CONST    ? ctf_add_const(dict(), uint32_t(num(f[2])), num(f[4]))
                                   : ctf_add_restrict(dict(), uint32_t(num(f[2])), num(f[4]));
    } else if (op == "array") {
      ctf_arinfo_t ar{num(f[2]), num(f[3]), uint32_t(num(f[4]))};
      r = ctf_add_array(dict(), uint32_t(num(f[1])), &ar);
    } else if (op == "func") {
      std::vector<ctf_id_t> args;
      for (size_t i = 4; i < f.size(); i++) args.push_back(num(f[i]));
      ctf_funcinfo_t fi{num(f[2]), uint32_t(args.size()), num(f[3]) ? CTF_FUNC_VARARG : 0u};
      r = ctf_add_function(dict(), uint32_t(num(f[1])), &fi, args.empty() ? nullptr : args.data());
    } else if (op == "sou") {
      r = kind_of(f[1]) == CTF_K_STRUCT
              ? ctf_add_struct_sized(dict(), uint32_t(num(f[2])), opt_name(f[3]), num(f[4]))
              : ctf_add_union_sized(dict(), uint32_t(num(f[2])), opt_name(f[3]), num(f[4]));
    } else if (op == "enum") {
      r = ctf_add_enum(dict(), uint32_t(num(f[1])), opt_name(f[2]));
    } else if (op == "fwd") {
      r = ctf_add_forward(dict(), uint32_t(num(f[1])), f[2].c_str(), uint32_t(kind_of(f[3])));
    } else if (op == "unknown") {
      r = ctf_add_unknown(dict(), uint32_t(num(f[1])), opt_name(f[2]));
    } else if (op == "slice") {
      ctf_encoding_t en{uint32_t(num(f[3])), uint32_t(num(f[4])), uint32_t(num(f[5]))};
      r = ctf_add_slice(dict(), uint32_t(num(f[1])), num(f[2]), &en);
    } else if (op == "member") {
      if (ctf_add_member_offset(dict(), num(f[1]), opt_name(f[2]), num(f[3]), num(f[4])) < 0)
        fail(line);
    } else if (op == "enumerator") {
      if (ctf_add_enumerator(dict(), num(f[1]), f[2].c_str(), int(std::stol(f[3]))) < 0)
        fail(line);
    } else if (op == "var") {
      if (ctf_add_variable(dict(), f[1].c_str(), num(f[2])) < 0) fail(line);
    } else if (op == "obj") {
      if (ctf_add_objt_sym(dict(), f[1].c_str(), num(f[2])) < 0) fail(line);
    } else if (op == "funcsym") {
      if (ctf_add_func_sym(dict(), f[1].c_str(), num(f[2])) < 0) fail(line);
    } else if (op == "write") {
      if (num(f[2]))
        setenv("VIVAVE_WRITE_FOREIGN_ENDIAN", "1", 1);
      else
        unsetenv("VIVAVE_WRITE_FOREIGN_ENDIAN");
      size_t size = 0;
      unsigned char *img = ctf_write_mem(dict(), &size, num(f[1]) ? 0 : static_cast<size_t>(-1));
      if (img == nullptr) fail("write");
      FILE *out = fopen(argv[2], "wb");
      fwrite(img, 1, size, out);
      fclose(out);
      free(img);
    } else {
      fprintf(stderr, "ctf-build: unknown line: %s\n", line.c_str());
      return 2;
    }
    if (r == CTF_ERR) fail(line);
  }
  ctf_dict_close(fp);
  ctf_dict_close(parent);
  return 0;
}
